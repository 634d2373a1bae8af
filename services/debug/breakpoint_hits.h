// Breakpoint hits, conditions, skipping and eventpoints. When a thread stops at a planted
// instance run control asks whether the stop is a hit that stops the thread: the context filters,
// the Condition, the value change of a watchpoint, the hit count against IgnoreCount, StopGroup
// and Temporary decide. Plain hits are decided at once; the others wait for the next re-planting
// pass (breakpoint_locations.h). An eventpoint gets its callback instead of a stop. Before a
// thread that stands on a software breakpoint resumes, the breakpoint is lifted, the thread
// single-stepped over it and the breakpoint put back.
//
// Dispatch thread only.
#pragma once

#include <cstdint>

#include "framework/link.h"
#include "services/debug/breakpoints_service.h"

struct BreakInstruction;
struct DebugContext;
struct EvaluationRequest;

// One pending hit of a thread.
struct ConditionEvaluation {
    DebugContext *ctx; // the thread (a reference held)
    BreakpointRecord *bp;
    BreakInstruction *bi;
    int triggered;
    int stop;
    int cancelled;
};

// How often a breakpoint was hit in one breakpoint group.
struct BreakpointHitCount {
    LINK link_bp;
    LINK link_ctx;
    DebugContext *ctx; // the group context
    uint32_t count;
};

// Run control: a thread stopped by a breakpoint or a hardware hit.
void evaluate_breakpoint(DebugContext *ctx);
// The context layer, before it resumes a thread: 1 when a step-over took the thread over, 0 when
// none is needed, -1 with errno.
int skip_breakpoint(DebugContext *ctx, int single_step);
int is_skipping_breakpoint(DebugContext *ctx);

// Eventpoints: never listed, never reported; callback(thread, arg) runs on each hit past
// IgnoreCount instead of a suspension.
BreakpointRecord *create_eventpoint(const char *location, DebugContext *ctx,
                                    EventpointCallback callback, void *arg);
BreakpointRecord *create_eventpoint_ext(BreakpointAttribute *attrs, DebugContext *ctx,
                                        EventpointCallback callback, void *arg);
void destroy_eventpoint(BreakpointRecord *bp);

// The sum of bp's hit counts in group grp.
uint32_t breakpoint_hit_count(BreakpointRecord *bp, DebugContext *grp);
// Frees every hit count of a record, or of a group context.
void free_breakpoint_hit_counts(BreakpointRecord *bp);
void free_context_hit_counts(DebugContext *grp);

// Used by the pass: whether the hit applies to the thread.
int check_context_ids_condition(BreakpointRecord *bp, DebugContext *thread);
// Evaluates entry index of req on the current cache channel.
void evaluate_condition(EvaluationRequest *req, int index);
// Applies the triggered entries of req (hit counts, callbacks, suspensions).
void done_condition_evaluation(EvaluationRequest *req);
// After the pass: StopGroup and Temporary of the stopping entries, then the entries are dropped.
void finish_condition_evaluation(EvaluationRequest *req);
// Drops every entry of req, releasing the thread references.
void clear_condition_evaluations(EvaluationRequest *req);

// Context listener slot: a resumed thread cancels its pending hits.
void breakpoints_context_started(DebugContext *ctx, void *client_data);
