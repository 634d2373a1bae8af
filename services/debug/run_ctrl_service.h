// The RunControl service: front ends list processes and threads, read their properties and run
// state, and suspend, resume, step, terminate and detach them. A thread is, as clients see it,
// either running or intercepted (stopped and reported suspended); every other stop is internal
// and the synchronisation pass (services/debug/safe_events.h) resumes it unseen.
//
// Wire form of the service "RunControl" (arguments are JSON values each followed by a zero byte;
// replies are R, token, the error, the results, end of message):
//   getContext id                -> error, context object or null
//   getChildren parent ("" top)  -> error (none), array of IDs
//   getState id                  -> error, suspended, PC (decimal text or "0"), reason, state
//   getMinState id               -> error, suspended, reason, state (the PC is never read)
//   getISA id address            -> error, {"Addr","Size","Alignment","MaxInstrSize",
//                                   ["DefISA"],["ISA"]} or null
//   resume id mode count [params]-> error; params: {"RangeStart","RangeEnd","StepIntoHidden"}
//   suspend id                   -> error
//   terminate id / detach id     -> error, sent before anything is terminated or detached
// Events: contextAdded [ctx], contextChanged [ctx], contextRemoved [id], contextSuspended id pc
// reason state, containerSuspended id pc reason state [ids], contextResumed id,
// containerResumed [ids], contextException id text, contextStateChanged id.
//
// The agent also sends "ContextProxy" "clear" id on every stop to peers that list exactly the
// service "ContextProxy", and takes one run-control lock per such peer between its "lock" and
// "unlock" events (or its close). Peers that do not list the service cannot lock.
//
// Dispatch thread only.
#pragma once

#include <cstdint>
#include <type_traits>

#include "framework/context.h"
#include "framework/link.h"

struct BreakpointRecord;
struct Channel;
struct CodeArea;
struct ErrorReport;
struct Protocol;
struct QRXBroadcastGroup;

// ResumeMode: the number is also the bit of CanResume and CanCount.
enum ResumeMode {
    ResumeModeResume = 0,
    ResumeModeStepOver = 1,
    ResumeModeStepInto = 2,
    ResumeModeStepOverLine = 3,
    ResumeModeStepIntoLine = 4,
    ResumeModeStepOut = 5,
    ResumeModeReverseResume = 6,
    ResumeModeReverseStepOver = 7,
    ResumeModeReverseStepInto = 8,
    ResumeModeReverseStepOverLine = 9,
    ResumeModeReverseStepIntoLine = 10,
    ResumeModeReverseStepOut = 11,
    ResumeModeStepOverRange = 12,
    ResumeModeStepIntoRange = 13,
    ResumeModeReverseStepOverRange = 14,
    ResumeModeReverseStepIntoRange = 15,
    ResumeModeUntilActive = 16,
    ResumeModeReverseUntilActive = 17,
    ResumeModeDetach = 18,
    ResumeModeTerminate = 19,
    ResumeModeSkipPrologue = 20,
};
#define RESUME_MODE_MAX ResumeModeSkipPrologue

// RunControl's area in every context (zero at creation). The stepping machine owns the step
// fields; the synchronisation pass owns the interception fields.
struct RunCtrlContextInfo {
    int awaiting_stop;      // run control asked it to stop and counts it in the pass
    int intercepted;        // stopped and reported to clients as suspended
    int group_stop_request; // run-control group: stop and intercept every thread of it
    int reverse_direction;  // run-control group: plain resumes use mode 6
    int stepping_mode;      // the ResumeMode being carried out; 0 when not stepping
    int step_cycles;        // stops seen since the current step began
    int reverse_line_count;
    int steps_left;
    int into_hidden;
    int in_marked_stop_group;         // the stop group has a queued safe event
    DebugContext *stop_group_context; // filled by the safe-event pass
    int ctx_lock_count;               // run_ctrl_ctx_lock count
    uint64_t range_start;             // step range, end exclusive
    uint64_t range_end;
    uint64_t anchor_frame_address;
    uint64_t return_bp_address;
    BreakpointRecord *return_bp; // the step eventpoint, or NULL
    char *anchor_func_id;        // loc_ heap or NULL
    char *out_of_func_id;        // loc_ heap or NULL
    int anchor_inline_level;
    int anchor_frame_known;
    int range_is_hidden;
    CodeArea *line_area;            // loc_ heap (freed through the free_code_area hook)
    ErrorReport *step_error_report; // the last failed step, reported as StepError
    const char *step_stop_reason;   // "Step", "Active" or "Suspended" (not owned)
    Channel *stepping_channel;      // locked while the step lasts
    int next_resume_mode;
    int safe_step_active;    // safe_context_single_step is under way
    int stop_given_up;       // the pass could not stop it and no longer waits
    uint64_t cached_pc;      // PC read at this stop; 0 when not read
    int pc_error;            // ERR_OTHER: not read yet
    int state_event_pending; // contextStateChanged scheduled (holds a reference)
    char *custom_state_name; // loc_ heap or NULL
    char **hit_bp_ids;       // loc_ heap strings, NULL-terminated
    unsigned hit_bp_count;
    unsigned hit_bp_capacity; // grows by 8
    int skip_prologue_request;
    LINK report_link; // in the report lists of the pass
};
static_assert(std::is_trivially_destructible_v<RunCtrlContextInfo>);

// The RunControl area of a context created after ini_run_ctrl_service.
RunCtrlContextInfo *run_ctrl_ext(DebugContext *ctx);
// The context whose report_link is l.
DebugContext *run_ctrl_report_owner(LINK *l);

// Listeners of interception (both slots optional).
struct RunControlEventListener {
    void (*context_intercepted)(DebugContext *ctx, void *client_data); // just reported suspended
    void (*context_released)(DebugContext *ctx, void *client_data);    // resumed, or exited
};
// Appends the pair (registration order; the array grows by 8).
void add_run_control_event_listener(RunControlEventListener *listener, void *client_data);
// Removes the first entry with that table.
void rem_run_control_event_listener(RunControlEventListener *listener);

// What run control asks of services built later. Every slot is optional; NULL is as noted.
struct RunControlHooks {
    // The console: suspend command execution at the first run-control lock, resume it after the
    // last (NULL: there is no console).
    void (*cmdline_suspend)();
    void (*cmdline_resume)();
    // Diagnostics: nonzero for a process started by runTest (NULL: none is).
    int (*is_test_process)(DebugContext *ctx);
    // Breakpoints: a thread stopped by a breakpoint or a hardware hit (NULL: no breakpoints, the
    // thread is reported as it stopped).
    void (*evaluate_breakpoint)(DebugContext *ctx);
    // Breakpoints: the status JSON of a breakpoint (heap text the caller frees), read by
    // check_step_breakpoint (NULL: the step eventpoint is taken as planted).
    char *(*get_breakpoint_status)(BreakpointRecord *bp);
    // Breakpoints: removes a step eventpoint (NULL: none can exist).
    void (*destroy_eventpoint)(BreakpointRecord *bp);
    // Stepping machine: the step cycles of one stopped stepping thread in the synchronisation
    // pass. 0, or -1 with errno; ERR_CACHE_MISS abandons the pass, any other error fails the
    // step (StepError). NULL: every step fails with ERR_UNSUPPORTED.
    int (*step_cycles)(DebugContext *ctx);
    // Stepping machine: frees a line_area it made (NULL: none is ever made).
    void (*free_code_area)(CodeArea *area);
};
// Every non-NULL slot replaces the current one; the record is copied.
void run_control_set_hooks(const RunControlHooks *hooks);
const RunControlHooks *run_control_hooks();
// Tests: empties every slot.
void run_control_reset_hooks();

// CanResume bits of a context (0x303F for a Linux thread, 0x1 for a process).
unsigned run_ctrl_can_resume_bits(DebugContext *ctx);
// The stop reason text of an intercepted context.
const char *run_ctrl_stop_reason(DebugContext *ctx);

// Event writers, to every channel of the broadcast group.
void send_event_context_suspended(DebugContext *ctx);
void send_event_container_suspended(DebugContext *ctx, DebugContext **others, int cnt);
void send_event_context_resumed(DebugContext *ctx);
void send_event_container_resumed(DebugContext **ctxs, int cnt);
void send_event_context_state_changed(DebugContext *ctx);

// Calls context_intercepted / context_released of every listener.
void run_ctrl_notify_intercepted(DebugContext *ctx);
void run_ctrl_notify_released(DebugContext *ctx);

// Registers the nine commands on p. The first call also registers the context listener, the
// channel open and close listeners, the context and channel areas, the seven comparators and the
// context layer's RunControl hooks; it must come after ini_context_query_service and before
// ini_contexts. bcg carries the events.
void ini_run_ctrl_service(Protocol *p, QRXBroadcastGroup *bcg);
// Registers the context layer's RunControl hooks again (tests that emptied them).
void run_ctrl_set_context_layer_hooks();
