// Run-control operations: resume a context in a ResumeMode, release an intercepted run-control
// group and report it resumed, request interception of a context (or of every thread below it,
// also on a breakpoint hit), terminate and detach context trees as safe events, turn a refused
// resume into an error stop, read the PC into the RunControl record, and keep a context's custom
// state name with its delayed contextStateChanged event.
//
// None of them resumes a thread directly: they change the RunControl record and post the
// safe-event pass, whose synchronisation pass then resumes or intercepts the threads.
// Dispatch thread only.
#pragma once

#include <cstdint>

struct Channel;
struct DebugContext;

// Resumes ctx (a process: its intercepted threads) in mode, count times, with the step range
// [range_start, range_end) of the range modes. channel (may be NULL) orders a step and is
// locked while it lasts. 0, or -1 with errno: ERR_ALREADY_EXITED, ERR_ALREADY_RUNNING for a
// thread that is not intercepted, EINVAL for a count below 1.
int continue_debug_context(DebugContext *ctx, Channel *channel, int mode, int count,
                           uint64_t range_start, uint64_t range_end);
// Releases the interception of ctx's run-control group (a process: of each child) and sends
// contextResumed, or containerResumed for several; posts the pass. Returns 0.
int resume_context_tree(DebugContext *ctx);
// Asks run control to intercept ctx (a process: each live thread); it is reported later. 0, or
// -1 with the context layer's error when the stop request of a thread failed (the thread stays
// marked and is intercepted at its next stop).
int suspend_debug_context(DebugContext *ctx);
// The same for a breakpoint hit: the breakpoint ID (may be NULL) goes into the BPs of trigger;
// with skip_prologue the thread is first stepped past the prologue.
int suspend_by_breakpoint(DebugContext *ctx, DebugContext *trigger, const char *bp_id,
                          int skip_prologue);
// Terminate the process tree of ctx, or detach the debugger from it, once its stop group is
// stopped (a safe event). 0, or -1 with errno ERR_INV_CONTEXT (NULL) or ERR_ALREADY_EXITED.
int terminate_debug_context(DebugContext *ctx);
int detach_debug_context(DebugContext *ctx);

// The context layer refused to resume ctx with error: logged, and a thread becomes an error
// stop reported suspended with "Cannot resume" (or "Cannot continue stepping") and the error.
void resume_error(DebugContext *ctx, int error);
// Reads the PC into cached_pc, or its error into pc_error.
void get_current_pc(DebugContext *ctx);

int is_intercepted(DebugContext *ctx);
int get_stepping_mode(DebugContext *ctx);
// The NULL-terminated IDs of the breakpoints that stopped an intercepted ctx, or NULL.
char **get_context_breakpoint_ids(DebugContext *ctx);
// The stop reason of an intercepted ctx; otherwise its custom state name, or "Running".
const char *get_context_state_name(DebugContext *ctx);
// Sets (a copy) or clears the custom state name of a running context; one contextStateChanged
// follows 500 ms after the last change.
void set_context_state_name(DebugContext *ctx, const char *name);
// Tests: the delay of contextStateChanged in microseconds (500000 by default).
void run_ctrl_set_state_event_delay(unsigned long delay_us);

// The queued safe events of the terminate and detach commands (ctx holds the extra reference
// that they drop).
void event_terminate(void *ctx);
void event_detach(void *ctx);

// Ends any step of ctx: unlocks the stepping channel, destroys the step eventpoint, frees the
// anchor data and zeroes the step fields; step_error_report and step_stop_reason are kept.
void cancel_step_mode(DebugContext *ctx);
// 0 when ctx has no step eventpoint or its status shows no error; else -1 with errno set to the
// status's "Error" text (ERR_OTHER) or to the JSON error of a malformed status.
int check_step_breakpoint(DebugContext *ctx);
// Cancels a scheduled contextStateChanged of ctx and drops the reference it held.
void run_ctrl_cancel_state_event(DebugContext *ctx);
