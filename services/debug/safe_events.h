// Safe events, intercepts and run-control locks. After every change that may let threads run,
// the safe-event pass decides which stopped threads run on, which are intercepted (reported
// suspended), and when queued work that needs a whole stop group at rest may run:
//  - the synchronisation pass, a data-cache transaction, resumes stopped threads in the mode the
//    stepping machine chose, stops and intercepts the run-control groups that asked for it, and
//    sends contextSuspended and containerSuspended;
//  - safe events: callbacks that run once every thread of a context's stop group is stopped,
//    retried every second, with a warning at the 10th tick and "timeout" at the 20th;
//  - the run-control lock, a counter that holds the pass back, and the per-context lock that
//    keeps one stopped thread stopped;
//  - the stop tests other services use before they touch a thread.
// Dispatch thread only.
#pragma once

struct DebugContext;

typedef void (*SafeEventCallback)(void *arg);

// A global count: while it is held no stopped thread is resumed and nothing is reported. The
// first lock suspends the console, the last unlock resumes it and posts the pass. An unlock at 0
// is refused with an error line.
void run_ctrl_lock();
void run_ctrl_unlock();
// A run-control lock held by the running data-cache transaction and released exactly once when
// it ends, by cache_exit or by any error, however often the transaction is re-run. Only inside
// a data-cache client.
void run_ctrl_transaction_lock();
// A count on one context: while positive the pass leaves that stopped thread stopped.
void run_ctrl_ctx_lock(DebugContext *ctx);
void run_ctrl_ctx_unlock(DebugContext *ctx);

// Queues callback(arg) (callback may be NULL) to run once every thread of ctx's stop group is
// stopped. Holds a run-control lock and a reference to ctx until it ran.
void post_safe_event(DebugContext *ctx, SafeEventCallback callback, void *arg);
// Nonzero while a safe-event callback runs.
int is_safe_event();
// Nonzero while a safe event is queued or runs.
int is_safe_event_queued();
// Single-steps ctx (mode 2) while the rest of its stop group stays stopped; for safe-event
// callbacks. The context layer's result.
int safe_context_single_step(DebugContext *ctx);

// For data-cache clients: returns when every thread of ctx's stop group is stopped; otherwise
// queues an empty safe event and abandons the client (ERR_CACHE_MISS) until the events have run.
void check_all_stopped(DebugContext *ctx);
// Abandons the running client until the queued safe events have run, when any are queued.
void wait_safe_events_done();
// 1 when ctx is a stopped thread; else 0 with errno (ERR_INV_CONTEXT, ERR_ALREADY_EXITED,
// ERR_IS_RUNNING, or "Context %s state: %s" for a custom state name).
int is_ctx_stopped(DebugContext *ctx);
// 1 when every thread of ctx's stop group is stopped, exiting or exited; else 0 with errno.
int is_all_stopped(DebugContext *ctx);
// 1 when no safe event is queued, no lock is held, no pass is posted and no context is locked.
int is_run_ctrl_idle();

// Posts run_safe_events when no run-control lock is held and at most 3 are posted.
void run_ctrl_post_pass();
// The created, changed and started listener slots: keeps the marked stop groups at rest while
// safe events wait for them.
void run_ctrl_safe_event_check(DebugContext *ctx);
// The stopped and exited slots: a stop that the pass waited for has come.
void run_ctrl_awaited_stop(DebugContext *ctx);

// Tests: the retry tick in microseconds (1000000 by default).
void run_ctrl_set_safe_event_tick(unsigned long tick_us);
