// The safe-event pass, the synchronisation pass and the run-control locks.
//
// Invariants:
//  1. run_safe_events_posted counts run_safe_events events posted and not yet run;
//     sync_run_state_event_posted counts synchronisation passes posted and not yet completed or
//     failed (a pass that dies of an error is counted down too, so later passes still report).
//  2. Every queued safe event holds one run-control lock and one context reference, dropped
//     exactly once after its callback ran (or raised).
//  3. safe_event_pid_count is the number of contexts with awaiting_stop set.
//  4. A transaction lock (run_ctrl_transaction_lock) is released exactly once, when its
//     data-cache transaction ends by any path.
//  5. Nothing is reported while a run-control lock is held or another pass is due.
#include "services/debug/safe_events.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "framework/cache.h"
#include "framework/channel.h"
#include "framework/context.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/debug/run_ctrl_ops.h"
#include "services/debug/run_ctrl_service.h"
#include "system/linux/linux_context.h"
#include "system/linux/linux_run_ctrl.h"

namespace {

// Counted in ticks of tick_us by stop_all_timer_cnt. With the default tick of 1,000,000
// microseconds, a thread that does not stop is warned about after about 10 seconds and given up
// after about 20.
constexpr int TIMER_WARN_TICK = 10;
constexpr int TIMER_GIVE_UP_TICK = 20;
// Tested with <= in run_ctrl_post_pass, so that function adds a pass while 0 to 3 are posted and
// can bring the count to 4 at most.
constexpr int MAX_POSTED = 3;

// Node of a first-in, first-out queue. The queue frees the node but not arg, which stays the
// business of the callback and the poster.
struct SafeEvent {
    DebugContext *ctx;
    SafeEventCallback callback;
    void *arg;
    SafeEvent *next;
};

// While this is above zero a pass resumes nothing and reports nothing. The step back to zero posts
// the pass that does both.
int run_ctrl_lock_cnt = 0;
int run_safe_events_posted = 0;
int sync_run_state_event_posted = 0;
int safe_event_pid_count = 0;
int stop_all_timer_cnt = 0;
int stop_all_timer_posted = 0;
SafeEvent *safe_event_list = nullptr;
SafeEvent *safe_event_last = nullptr;
int safe_event_active = 0;
// Data-cache clients that need threads at rest wait on this, and run_safe_events notifies it.
DataCache safe_events_cache;
// Report lists, linked through report_link: p0 holds threads to be reported one by one, p1 those
// stopped by a user request, which can share one container event, and p2 those already reported in
// this pass.
LINK p0 = {&p0, &p0};
LINK p1 = {&p1, &p1};
LINK p2 = {&p2, &p2};
unsigned long tick_us = 1000000;
// Transactions that hold a run-control lock (a pointer: no global destructor).
std::vector<unsigned> *transaction_locks = nullptr;
// The running pass has counted itself down (invariant 1).
bool pass_counted_down = false;

void run_safe_events(void *);
void sync_run_state_event(void *);

// The count must rise with each post, because run_safe_events uses it to let only the last of
// several posted passes do the work.
void post_run_safe_events() {
    run_safe_events_posted++;
    post_event(run_safe_events, nullptr);
}

DebugContext *rc_group(DebugContext *ctx) {
    return context_get_group(ctx, CONTEXT_GROUP_RUN_CONTROL);
}

const char *ctx_name(DebugContext *ctx) {
    return ctx->name != nullptr ? ctx->name : ctx->id;
}

// One tick of waiting. It posts another pass rather than acting itself, so the stop requests are
// made again with the higher count and the limits are tested there.
void stop_all_timer(void *) {
    stop_all_timer_cnt++;
    stop_all_timer_posted = 0;
    post_run_safe_events();
}

// With stop_given_up set, request_group_stops skips this context. The queue can then move on
// although the thread still runs, instead of waiting for a stop that may not come.
void give_up(DebugContext *c, const char *reason) {
    RunCtrlContextInfo *ext = run_ctrl_ext(c);
    print_trace(LOG_ALWAYS, "Cannot stop '%s': %s", ctx_name(c), reason);
    cancel_step_mode(c);
    ext->safe_step_active = 0;
    ext->stop_given_up = 1;
}

// Drops what post_safe_event took. The run-control lock goes last, since releasing the final one
// posts the pass that lets threads run again.
void free_node(SafeEvent *node) {
    context_unlock(node->ctx);
    loc_free(node);
    run_ctrl_unlock();
}

// Marks only the group contexts that have a queued event; request_group_stops then copies the mark
// from each group to its members. Contexts of queued events are also reached through the queue
// itself, because their reference can outlast their place in the context list.
void mark_stop_groups() {
    safe_event_pid_count = 0;
    for (SafeEvent *e = safe_event_list; e != nullptr; e = e->next) {
        RunCtrlContextInfo *ext = run_ctrl_ext(e->ctx);
        ext->stop_group_context = nullptr;
        ext->in_marked_stop_group = 0;
    }
    for (LINK *l = context_root.next; l != &context_root; l = l->next) {
        DebugContext *ctx = ctxl2ctxp(l);
        RunCtrlContextInfo *ext = run_ctrl_ext(ctx);
        ext->stop_group_context = context_get_group(ctx, CONTEXT_GROUP_STOP);
        ext->in_marked_stop_group = 0;
    }
    for (SafeEvent *e = safe_event_list; e != nullptr; e = e->next) {
        DebugContext *grp = context_get_group(e->ctx, CONTEXT_GROUP_STOP);
        run_ctrl_ext(e->ctx)->stop_group_context = grp;
        if (grp != nullptr)
            run_ctrl_ext(grp)->in_marked_stop_group = 1;
    }
}

void request_group_stops() {
    for (LINK *l = context_root.next; l != &context_root; l = l->next) {
        DebugContext *c = ctxl2ctxp(l);
        RunCtrlContextInfo *ext = run_ctrl_ext(c);
        // The flag is cleared here and the count was zeroed in mark_stop_groups, so both are
        // rebuilt together. Keeping either from the last pass would break the match between them.
        ext->awaiting_stop = 0;
        DebugContext *grp = ext->stop_group_context;
        ext->in_marked_stop_group = grp != nullptr ? run_ctrl_ext(grp)->in_marked_stop_group : 0;
        if (c->exited || c->exiting || ext->stop_given_up || c->stopped || !context_has_state(c))
            continue;
        if (!ext->safe_step_active && !ext->in_marked_stop_group)
            continue;
        if (stop_all_timer_cnt >= TIMER_GIVE_UP_TICK) {
            give_up(c, "timeout");
            continue;
        }
        // A context in a custom state gets only 2 ticks before it is given up, and the state name
        // serves as the logged reason.
        if (stop_all_timer_cnt >= 2 && ext->custom_state_name != nullptr) {
            give_up(c, tmp_strdup(ext->custom_state_name));
            continue;
        }
        if (stop_all_timer_cnt == TIMER_WARN_TICK) {
            print_trace(LOG_ALWAYS, "Warning: waiting too long for context %s to %s", c->id,
                        ext->safe_step_active ? "finish single step" : "stop");
        }
        // A thread in a safe single step is expected to stop by itself, so up to tick 9 it is only
        // counted and context_stop is not called. From tick 10 on it is asked to stop like the
        // others. A failed request gives the thread up at once.
        if ((ext->safe_step_active && stop_all_timer_cnt < TIMER_WARN_TICK) ||
            context_stop(c) == 0) {
            ext->awaiting_stop = 1;
            safe_event_pid_count++;
        } else {
            give_up(c, tmp_strdup(errno_to_str(errno)));
        }
    }
}

void clear_marks() {
    for (LINK *l = context_root.next; l != &context_root; l = l->next)
        run_ctrl_ext(ctxl2ctxp(l))->in_marked_stop_group = 0;
}

// Runs events in order until the queue is empty, the head's group is not marked, or a stop is
// still awaited. In the last two cases it returns, and a posted pass, a timer tick or the last
// awaited stop continues the work.
void run_queue() {
    while (safe_event_list != nullptr) {
        SafeEvent *head = safe_event_list;
        // An event added by a callback behind other events gets no pass of its own, and its group
        // may not have been marked by this one. Running it now could find threads of that group
        // still running, so a fresh pass marks the group first.
        if (!run_ctrl_ext(head->ctx)->in_marked_stop_group) {
            if (run_safe_events_posted == 0)
                post_run_safe_events();
            return;
        }
        if (safe_event_pid_count > 0) {
            // One timer at a time: a second one would advance the tick count twice as fast and
            // shorten the limits.
            if (!stop_all_timer_posted) {
                stop_all_timer_posted = 1;
                post_event_with_delay(stop_all_timer, nullptr, tick_us);
            }
            return;
        }
        // The node leaves the queue before its callback runs, so a callback that posts another
        // event finds a consistent list, and posts a new pass if this was the last node.
        safe_event_list = head->next;
        if (safe_event_list == nullptr) {
            safe_event_last = nullptr;
            // With the queue empty no group is to be kept at rest any more.
            clear_marks();
        }
        if (head->callback != nullptr) {
            safe_event_active = 1;
            // An exception in a callback is logged and goes no further. The node is still freed
            // below, so its lock and reference are dropped and the events behind it still run.
            Trap trap;
            if (!trap_run(&trap, [&] { head->callback(head->arg); })) {
                print_trace(LOG_ALWAYS, "Unhandled exception in \"safe\" event dispatch: %d %s",
                            trap.error, errno_to_str(trap.error));
            }
            safe_event_active = 0;
        }
        free_node(head);
    }
}

// Several posts collapse into one: with three posted, the first two only count down and the third
// does the work, seeing the state left by all that came before.
void run_safe_events(void *) {
    run_safe_events_posted--;
    if (run_safe_events_posted > 0)
        return;
    // No lock means no queued event, since each holds one, so threads may run again. The
    // synchronisation pass is posted as its own event and tests the lock again when it starts.
    if (run_ctrl_lock_cnt == 0) {
        sync_run_state_event_posted++;
        post_event(sync_run_state_event, nullptr);
        return;
    }
    if (safe_event_list == nullptr)
        return;
    mark_stop_groups();
    request_group_stops();
    // Nothing is awaited, so the time limits start afresh for the next wait and a pending tick is
    // withdrawn.
    if (safe_event_pid_count == 0) {
        stop_all_timer_cnt = 0;
        if (stop_all_timer_posted) {
            cancel_event(stop_all_timer, nullptr, 0);
            stop_all_timer_posted = 0;
        }
    }
    run_queue();
    // Sent even when events remain queued, so being woken does not prove that the queue is empty.
    // Waiters must test their condition again.
    cache_notify(&safe_events_cache);
}

DebugContext *report_owner(LINK *l) {
    return run_ctrl_report_owner(l);
}

// The resume failed: an abandon on a miss, else an error stop. True when the step failed.
bool resume_failed(DebugContext *c) {
    int err = errno;
    if (cache_miss_count() > 0 || get_error_code(err) == ERR_CACHE_MISS)
        exception(ERR_CACHE_MISS);
    resume_error(c, err);
    return true;
}

bool lock_taken() {
    return run_ctrl_lock_cnt > 0;
}

// Brings back the starting state of a pass. This must bear repeating, because a pass abandoned on
// a cache miss runs again from the top.
void reset_contexts() {
    stop_all_timer_cnt = 0;
    safe_event_pid_count = 0;
    for (LINK *l = context_root.next; l != &context_root; l = l->next) {
        DebugContext *ctx = ctxl2ctxp(l);
        RunCtrlContextInfo *ext = run_ctrl_ext(ctx);
        ext->cached_pc = 0;
        ext->pc_error = ERR_OTHER;
        ext->awaiting_stop = 0;
        if (context_has_state(ctx)) {
            // Cleared for every group here; decide and step_failed set it again for the groups
            // that must stay stopped.
            run_ctrl_ext(rc_group(ctx))->group_stop_request = 0;
        } else if (!ctx->exited && (ext->stepping_mode == ResumeModeDetach ||
                                    ext->stepping_mode == ResumeModeTerminate)) {
            // A context without run state does not come to a stop that decide could act on, so its
            // detach or terminate is carried out here. A cache miss leaves stepping_mode set for
            // the repeated pass, while any other failure is logged and the request dropped.
            int mode = ext->stepping_mode;
            if (context_resume(ctx, mode, 0, 0) < 0) {
                int err = errno;
                if (cache_miss_count() > 0 || get_error_code(err) == ERR_CACHE_MISS)
                    exception(ERR_CACHE_MISS);
                print_trace(LOG_ALWAYS, "Cannot resume context %s: %s", ctx->id, errno_to_str(err));
            }
            ext->stepping_mode = 0;
        }
    }
}

// The first open channel whose peer offers "Symbols", else the last open channel, else NULL.
Channel *symbols_channel() {
    Channel *last = nullptr;
    for (LINK *l = channel_root.next; l != &channel_root; l = l->next) {
        Channel *c = chanlink2channelp(l);
        if (is_channel_closed(c))
            continue;
        for (int i = 0; i < c->peer_service_cnt; i++) {
            if (strcmp(c->peer_service_list[i], "Symbols") == 0)
                return c;
        }
        last = c;
    }
    return last;
}

// Ends the step but keeps the error for the stop report. The group stop request makes
// resume_threads mark the stopped thread for interception instead of resuming it, and stop the
// rest of its group too.
void step_failed(DebugContext *c, int err) {
    RunCtrlContextInfo *ext = run_ctrl_ext(c);
    release_error_report(ext->step_error_report);
    ext->step_error_report = get_error_report(err);
    cancel_step_mode(c);
    run_ctrl_ext(rc_group(c))->group_stop_request = 1;
}

void run_step_cycles(DebugContext *c) {
    const RunControlHooks *hooks = run_control_hooks();
    if (hooks->step_cycles == nullptr) {
        step_failed(c, ERR_UNSUPPORTED);
        return;
    }
    if (hooks->step_cycles(c) == 0)
        return;
    int err = errno;
    if (cache_miss_count() > 0 || get_error_code(err) == ERR_CACHE_MISS)
        exception(ERR_CACHE_MISS);
    step_failed(c, err);
}

// Chooses next_resume_mode for each stopped thread without resuming any. This needs a full walk
// before resume_threads, as a thread late in the list can still request a stop for a group whose
// earlier threads were already looked at.
void decide() {
    for (LINK *l = context_root.next; l != &context_root; l = l->next) {
        DebugContext *c = ctxl2ctxp(l);
        RunCtrlContextInfo *ext = run_ctrl_ext(c);
        if (c->exited)
            continue;
        // One intercepted thread, or one about to be, holds its whole run-control group:
        // resume_threads then stops the members that still run.
        if (c->pending_intercept || ext->intercepted) {
            run_ctrl_ext(rc_group(c))->group_stop_request = 1;
            continue;
        }
        if (!c->stopped)
            continue;
        if (ext->stepping_mode == 0 && !ext->skip_prologue_request) {
            ext->next_resume_mode = ResumeModeResume;
            continue;
        }
        // A prologue skip asked for outside a step becomes a step of its own: old step state is
        // cancelled, the symbols channel is locked for its duration, and the switch below runs its
        // first cycles.
        if (ext->stepping_mode == 0) {
            Channel *ch = symbols_channel();
            cancel_step_mode(c);
            release_error_report(ext->step_error_report);
            ext->step_error_report = nullptr;
            if (ch != nullptr) {
                ext->stepping_channel = ch;
                channel_lock_with_msg(ch, "RunControl");
            }
            ext->stepping_mode = ResumeModeSkipPrologue;
            ext->step_stop_reason = nullptr;
            ext->range_start = ext->range_end = 0;
            ext->steps_left = 1;
            ext->into_hidden = 0;
            ext->range_is_hidden = 0;
        }
        switch (ext->stepping_mode) {
        // These modes need no step cycles and go to context_resume as they are.
        case ResumeModeReverseResume:
        case ResumeModeDetach:
        case ResumeModeTerminate:
            ext->next_resume_mode = ext->stepping_mode;
            break;
        default:
            run_step_cycles(c);
            break;
        }
    }
}

// Resumes the stopped threads that run on: plain ones first, then the stepping ones. True when
// a resume failed.
bool resume_threads() {
    bool failed = false;
    LINK stepping = {&stepping, &stepping};
    std::vector<DebugContext *> steppers;
    // The lock is tested before each thread, because something called during a resume may take it.
    // The threads not yet reached then stay stopped until a later pass.
    for (LINK *l = context_root.next; l != &context_root && !lock_taken(); l = l->next) {
        DebugContext *c = ctxl2ctxp(l);
        RunCtrlContextInfo *ext = run_ctrl_ext(c);
        if (c->exited || ext->intercepted || !context_has_state(c))
            continue;
        if (run_ctrl_ext(rc_group(c))->group_stop_request) {
            c->pending_intercept = 1;
            // A running member is asked to stop and counted, so that its stop posts the next pass.
            // One already awaited is not counted twice.
            if (!c->stopped && !c->exiting && context_stop(c) == 0 && !ext->awaiting_stop) {
                ext->awaiting_stop = 1;
                safe_event_pid_count++;
            }
            continue;
        }
        if (!c->stopped || c->pending_intercept || ext->ctx_lock_count > 0)
            continue;
        if (check_step_breakpoint(c) < 0) {
            failed = resume_failed(c);
            continue;
        }
        if (ext->next_resume_mode != 0) {
            steppers.push_back(c);
            continue;
        }
        DebugContext *grp = rc_group(c);
        int mode = run_ctrl_ext(grp)->reverse_direction ? ResumeModeReverseResume : 0;
        if (context_resume(c, mode, 0, 0) < 0)
            failed = resume_failed(c);
    }
    for (DebugContext *c : steppers) {
        if (lock_taken())
            break;
        RunCtrlContextInfo *ext = run_ctrl_ext(c);
        if (context_resume(c, ext->next_resume_mode, ext->range_start, ext->range_end) < 0)
            failed = resume_failed(c);
    }
    return failed;
}

// PCs are read here, before cache_exit, while a cache miss can still abandon and repeat the pass.
// A container event carries a single PC, so with three threads in p1 only the first is read; each
// thread in p0 has its own event and needs its own.
void collect() {
    list_init(&p0);
    list_init(&p1);
    bool first_p1 = true;
    for (LINK *l = context_root.next; l != &context_root; l = l->next) {
        DebugContext *c = ctxl2ctxp(l);
        if (!c->stopped || !c->pending_intercept)
            continue;
        RunCtrlContextInfo *ext = run_ctrl_ext(c);
        const char *reason = run_ctrl_stop_reason(c);
        bool read_pc = true;
        if (strcmp(reason, REASON_USER_REQUEST) == 0) {
            list_add_last(&ext->report_link, &p1);
            read_pc = first_p1;
            first_p1 = false;
        } else {
            list_add_last(&ext->report_link, &p0);
        }
        if (read_pc && ext->cached_pc == 0 && ext->pc_error == ERR_OTHER)
            get_current_pc(c);
    }
}

// Empties p0 first, one event per thread, then p1. With A, B and C in p1, A is the subject of one
// container event and B and C are passed as the others; a lone A gets a plain contextSuspended.
void report() {
    std::vector<DebugContext *> others;
    while (!list_is_empty(&p0) || !list_is_empty(&p1)) {
        bool container = false;
        LINK *l = nullptr;
        if (!list_is_empty(&p0)) {
            l = p0.next;
        } else {
            l = p1.next;
            container = p1.next->next != &p1;
        }
        DebugContext *ctx = report_owner(l);
        list_remove(l);
        list_add_last(l, &p2);
        // The suspended event carries the state as well, so a scheduled state change event would
        // only repeat it.
        run_ctrl_cancel_state_event(ctx);
        if (!container) {
            send_event_context_suspended(ctx);
            continue;
        }
        others.clear();
        while (!list_is_empty(&p1)) {
            LINK *o = p1.next;
            DebugContext *other = report_owner(o);
            list_remove(o);
            list_add_last(o, &p2);
            run_ctrl_cancel_state_event(other);
            others.push_back(other);
        }
        send_event_container_suspended(ctx, others.data(), static_cast<int>(others.size()));
    }
}

// Threads of one stop group suspended together are reported together: while a stop that run
// control requested for a thread to be intercepted is still on its way, the group's "Suspended"
// reports wait for it (its stop, or its exit, posts the next pass).
bool suspend_outstanding() {
    for (LINK *l = p1.next; l != &p1; l = l->next) {
        DebugContext *grp = context_get_group(report_owner(l), CONTEXT_GROUP_STOP);
        for (LINK *k = context_root.next; k != &context_root; k = k->next) {
            DebugContext *x = ctxl2ctxp(k);
            if (x->pending_intercept && !x->stopped && !x->exiting && !x->exited &&
                context_has_state(x) && context_get_group(x, CONTEXT_GROUP_STOP) == grp &&
                linux_ext(x)->sigstop_posted) {
                return true;
            }
        }
    }
    return false;
}

void sync_pass_body() {
    pass_counted_down = false;
    if (!lock_taken()) {
        reset_contexts();
        decide();
        // A failed resume leaves a thread whose error stop is still to be handled. Another pass is
        // posted only if no awaited stop, held lock or backlog of four passes stands in the way.
        if (resume_threads() && safe_event_pid_count == 0 && !lock_taken() &&
            run_safe_events_posted < 4) {
            post_run_safe_events();
        }
    }
    collect();
    // Up to here the pass can be abandoned and repeated. What follows changes client-visible state
    // and sends events, which must happen once.
    cache_exit();
    sync_run_state_event_posted--;
    pass_counted_down = true;
    if (run_safe_events_posted > 0 || sync_run_state_event_posted > 0 || lock_taken())
        return;
    // Returning here leaves pending_intercept set, so the next pass collects these threads again
    // and nothing is lost. Threads in p0 wait along with those in p1.
    if (suspend_outstanding())
        return;
    list_init(&p2);
    // All threads are marked intercepted before the first event is sent, so no event goes out
    // while another thread of the batch still counts as pending.
    for (LINK *l = context_root.next; l != &context_root; l = l->next) {
        DebugContext *c = ctxl2ctxp(l);
        if (!c->stopped || !c->pending_intercept)
            continue;
        cancel_step_mode(c);
        run_ctrl_ext(c)->intercepted = 1;
        c->pending_intercept = 0;
    }
    report();
    // Listeners are called from a copy, so the walk does not depend on report_link while they run.
    std::vector<DebugContext *> reported;
    for (LINK *l = p2.next; l != &p2; l = l->next)
        reported.push_back(report_owner(l));
    list_init(&p2);
    for (DebugContext *c : reported)
        run_ctrl_notify_intercepted(c);
}

void sync_run_state_cache_client(void *) {
    Trap trap;
    if (trap_run(&trap, sync_pass_body))
        return;
    // A pass stopped by a cache miss will run again and stays counted. Counting it down here would
    // let another pass report too early, and the repeat would count down a second time.
    bool miss = get_error_code(trap.error) == ERR_CACHE_MISS && cache_miss_count() > 0;
    if (!miss && !pass_counted_down) {
        // A pass that dies is over: count it down so that later passes still report.
        sync_run_state_event_posted--;
        pass_counted_down = true;
    }
    exception(trap.error);
}

// Runs the pass as a data-cache client, which is what allows its reads to miss and the pass to be
// repeated.
void sync_run_state_event(void *) {
    cache_enter(sync_run_state_cache_client, nullptr, nullptr, 0);
}

void transaction_listener(int event) {
    if (event != CACHE_TRANSACTION_ENDED || transaction_locks == nullptr)
        return;
    unsigned id = cache_transaction_id();
    for (size_t i = 0; i < transaction_locks->size(); i++) {
        if ((*transaction_locks)[i] == id) {
            transaction_locks->erase(transaction_locks->begin() + static_cast<long>(i));
            run_ctrl_unlock();
            return;
        }
    }
}

// The vector's existence also records that the listener is registered, so repeated calls do not
// add it twice.
void ini_once() {
    if (transaction_locks != nullptr)
        return;
    transaction_locks = new std::vector<unsigned>();
    add_cache_transaction_listener(transaction_listener);
}

} // namespace

// Locks nest: the console is suspended only on the step from 0 to 1, before the count rises.
void run_ctrl_lock() {
    if (run_ctrl_lock_cnt == 0) {
        const RunControlHooks *hooks = run_control_hooks();
        if (hooks->cmdline_suspend != nullptr)
            hooks->cmdline_suspend();
    }
    run_ctrl_lock_cnt++;
}

// After two locks the first unlock only counts down to 1; the second resumes the console and posts
// a pass. An unmatched unlock is logged and leaves the count at zero, as a negative count would
// cancel a later lock.
void run_ctrl_unlock() {
    if (run_ctrl_lock_cnt <= 0) {
        print_trace(LOG_ALWAYS, "error: run control unlock without a lock held");
        run_ctrl_lock_cnt = 0;
        return;
    }
    if (--run_ctrl_lock_cnt > 0)
        return;
    const RunControlHooks *hooks = run_control_hooks();
    if (hooks->cmdline_resume != nullptr)
        hooks->cmdline_resume();
    post_run_safe_events();
}

void run_ctrl_transaction_lock() {
    ini_once();
    unsigned id = cache_transaction_id();
    if (id == 0) {
        print_trace(LOG_ALWAYS, "error: transaction lock outside a data-cache transaction");
        return;
    }
    // A transaction holds at most one lock however often it asks, which matches the single release
    // in transaction_listener.
    for (unsigned held : *transaction_locks) {
        if (held == id)
            return;
    }
    transaction_locks->push_back(id);
    run_ctrl_lock();
}

// Keeps only this thread from being resumed. Passes still run, and other threads may be resumed
// and reported.
void run_ctrl_ctx_lock(DebugContext *ctx) {
    run_ctrl_ext(ctx)->ctx_lock_count++;
}

void run_ctrl_ctx_unlock(DebugContext *ctx) {
    RunCtrlContextInfo *ext = run_ctrl_ext(ctx);
    if (ext->ctx_lock_count <= 0) {
        print_trace(LOG_ALWAYS, "error: context %s unlocked without a lock held", ctx->id);
        ext->ctx_lock_count = 0;
        return;
    }
    if (--ext->ctx_lock_count == 0)
        post_run_safe_events();
}

// The lock and the reference are taken before the node is linked, so threads stay at rest and the
// context stays valid until the callback has run. Only the first event posts a pass; later ones
// are reached by run_queue. A null callback is allowed and just brings the group to a stop.
void post_safe_event(DebugContext *ctx, SafeEventCallback callback, void *arg) {
    auto *node = static_cast<SafeEvent *>(loc_alloc_zero(sizeof(SafeEvent)));
    node->ctx = ctx;
    node->callback = callback;
    node->arg = arg;
    run_ctrl_lock();
    context_lock(ctx);
    if (safe_event_list == nullptr) {
        post_run_safe_events();
        safe_event_list = node;
    } else {
        safe_event_last->next = node;
    }
    safe_event_last = node;
}

int is_safe_event() {
    return safe_event_active;
}

// Unlike is_safe_event, this also covers waiting events. The active flag is still needed, because
// the queue is already empty while the last callback runs.
int is_safe_event_queued() {
    return safe_event_list != nullptr || safe_event_active;
}

// The flag is set before the resume so that a stop request made meanwhile already waits for the
// step. It is taken back if the resume fails, since no stop would follow.
int safe_context_single_step(DebugContext *ctx) {
    RunCtrlContextInfo *ext = run_ctrl_ext(ctx);
    ext->safe_step_active = 1;
    int r = context_resume(ctx, ResumeModeStepInto, 0, 0);
    if (r < 0)
        ext->safe_step_active = 0;
    return r;
}

// The first running thread found is enough: an event with no callback stops the whole group, and
// the caller waits for the notification. Threads that were given up are passed over, or the caller
// would wait for a stop that is no longer expected.
void check_all_stopped(DebugContext *ctx) {
    DebugContext *grp = context_get_group(ctx, CONTEXT_GROUP_STOP);
    for (LINK *l = context_root.next; l != &context_root; l = l->next) {
        DebugContext *c = ctxl2ctxp(l);
        if (c->stopped || c->exited || c->exiting || run_ctrl_ext(c)->stop_given_up ||
            !context_has_state(c) || context_get_group(c, CONTEXT_GROUP_STOP) != grp) {
            continue;
        }
        post_safe_event(ctx, nullptr, nullptr);
        cache_wait(&safe_events_cache);
    }
}

void wait_safe_events_done() {
    if (safe_event_list != nullptr)
        cache_wait(&safe_events_cache);
}

namespace {
void set_state_errno(DebugContext *ctx) {
    const char *state = run_ctrl_ext(ctx)->custom_state_name;
    if (state != nullptr)
        errno = set_fmt_errno(ERR_OTHER, "Context %s state: %s", ctx_name(ctx), state);
    else
        errno = ERR_IS_RUNNING;
}
} // namespace

// On 0, errno tells why: no context or one without run state, already exited, or running, with the
// custom state named if there is one.
int is_ctx_stopped(DebugContext *ctx) {
    if (ctx == nullptr) {
        errno = ERR_INV_CONTEXT;
        return 0;
    }
    if (ctx->stopped)
        return 1;
    if (ctx->exited) {
        errno = ERR_ALREADY_EXITED;
        return 0;
    }
    if (!context_has_state(ctx)) {
        errno = ERR_INV_CONTEXT;
        return 0;
    }
    set_state_errno(ctx);
    return 0;
}

// A thread that was given up but still runs makes this return 0, although check_all_stopped passes
// over it. errno describes the first running thread found.
int is_all_stopped(DebugContext *ctx) {
    DebugContext *grp = context_get_group(ctx, CONTEXT_GROUP_STOP);
    for (LINK *l = context_root.next; l != &context_root; l = l->next) {
        DebugContext *c = ctxl2ctxp(l);
        if (!context_has_state(c) || context_get_group(c, CONTEXT_GROUP_STOP) != grp ||
            c->stopped || c->exited || c->exiting) {
            continue;
        }
        set_state_errno(c);
        return 0;
    }
    return 1;
}

int is_run_ctrl_idle() {
    if (safe_event_list != nullptr || run_ctrl_lock_cnt > 0 || run_safe_events_posted > 0 ||
        sync_run_state_event_posted > 0) {
        return 0;
    }
    for (LINK *l = context_root.next; l != &context_root; l = l->next) {
        if (run_ctrl_ext(ctxl2ctxp(l))->ctx_lock_count > 0)
            return 0;
    }
    return 1;
}

// Nothing is posted under a lock, because the last unlock posts a pass anyway.
void run_ctrl_post_pass() {
    if (run_ctrl_lock_cnt == 0 && run_safe_events_posted <= MAX_POSTED)
        post_run_safe_events();
}

// Draws a thread into a wait already under way, so that queued callbacks do not run while it
// moves. The awaiting_stop test keeps it from being counted twice.
void run_ctrl_safe_event_check(DebugContext *ctx) {
    if (safe_event_list == nullptr && !safe_event_active)
        return;
    RunCtrlContextInfo *ext = run_ctrl_ext(ctx);
    if (!context_has_state(ctx) || !ext->in_marked_stop_group || ctx->exiting)
        return;
    if (!ctx->stopped && !ext->safe_step_active)
        context_stop(ctx);
    if (!ext->awaiting_stop) {
        ext->awaiting_stop = 1;
        safe_event_pid_count++;
    }
}

// A stop that was not counted is ignored. With two awaited, the first brings the count to 1 and
// the second to 0, which posts the pass that runs the queue without waiting for the timer.
void run_ctrl_awaited_stop(DebugContext *ctx) {
    RunCtrlContextInfo *ext = run_ctrl_ext(ctx);
    if (!ext->awaiting_stop)
        return;
    ext->awaiting_stop = 0;
    if (--safe_event_pid_count <= 0) {
        safe_event_pid_count = 0;
        post_run_safe_events();
    }
}

// Applies from the next timer armed. The limits scale with it: at 1000 microseconds a stuck thread
// is given up after about 20 milliseconds.
void run_ctrl_set_safe_event_tick(unsigned long us) {
    tick_us = us;
}
