// Breakpoint location evaluation and the re-planting passes. For every breakpoint-group context
// (a process) the passes decide which instances each breakpoint has there: they evaluate the
// locations (source lines through the line-number registry, address expressions through the
// expression evaluator), then plant, remove and free the instances. Requests are batched per
// group; a pass runs as one data-cache client per group while the groups are stopped and holds
// one run-control lock from its first request to its end. The same passes evaluate the pending
// conditions of breakpoint hits (breakpoint_hits.h).
//
// Dispatch thread only.
#pragma once

#include <cstdint>

struct BreakInstruction;
struct BreakpointRecord;
struct ConditionEvaluation;
struct DebugContext;
struct Value;

// Up to 8 named breakpoints, or 9: all of them.
struct LocationEvaluationRequest {
    BreakpointRecord *bp_list[8];
    int bp_cnt;
};

// One per breakpoint-group context, zero-filled at creation, freed when the group is disposed.
struct EvaluationRequest {
    DebugContext *ctx;
    int posted; // queued for the next pass (holds a reference on ctx)
    int active; // in the running pass (holds a reference on ctx)
    LocationEvaluationRequest loc_posted;
    LocationEvaluationRequest loc_active;
    ConditionEvaluation *conditions;
    int condition_cnt;
    int condition_max; // grows by 4
};

// Queues a re-evaluation of bp (NULL: of every breakpoint) for ctx's breakpoint group.
void post_location_evaluation_request(DebugContext *ctx, BreakpointRecord *bp);
// Asks for bp's re-evaluation wherever it may apply, and where it has instances.
void replant_breakpoint(BreakpointRecord *bp);
// The group's request, made when missing.
EvaluationRequest *get_evaluation_request(DebugContext *grp);
// Queues the request of grp for the next pass (locking run control when no pass was pending).
void queue_evaluation_request(EvaluationRequest *req);
// Evaluates at once, while the thread's stop group is stopped, the conditions of the hits from
// entry first on (the caller made sure that nothing else makes them wait for a pass). 1 when
// they are decided; 0 when they must go to a pass (the group is not stopped, a client is
// running, or the evaluation met data that is not ready).
int evaluate_conditions_at_stop(EvaluationRequest *req, int first);
// Whether a pass is requested or running.
int is_replant_pending();
// Whether a pass client is running.
int is_pass_client_running();
// Whether the thread passes the context filters of bp for a location (its group).
int check_context_ids_location(BreakpointRecord *bp, DebugContext *grp);
// Tests and diagnostics: 1 when no pass is pending and no request is queued.
int breakpoints_idle();

// Whether a Condition holds for a stopped thread (evaluated in its top frame); a value without
// data counts as true. 0, or -1 with errno (ERR_CACHE_MISS: the pass runs again).
int breakpoint_condition_value(DebugContext *ctx, const char *text, int *result);

// Whether a Location is a plain integer literal: "0", decimal digits without a leading zero (at
// most 19) or "0x" and 1 to 16 hex digits; *address is its value, the address the expression
// evaluator gives it in any scope. Anything else (suffixes, octal, blanks) is for the evaluator.
bool plain_location_address(const char *text, uint64_t *address);

// Text from a client or a debuggee as it goes into an error message: quotes and braces, which
// error formats give a meaning, are escaped. Temporary memory.
const char *breakpoint_message_text(const char *text);

// Context listener handlers.
void breakpoints_context_created(DebugContext *ctx, void *client_data);
void breakpoints_context_exited(DebugContext *ctx, void *client_data);
void breakpoints_context_changed(DebugContext *ctx, void *client_data);
void breakpoints_context_disposed(DebugContext *ctx, void *client_data);
// Memory-map listener slots that re-evaluate the process.
void breakpoints_memory_map_changed(DebugContext *ctx, void *client_data);
