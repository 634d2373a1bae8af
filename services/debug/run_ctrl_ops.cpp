// Terminate and detach through the context layer. Nothing in this build resumes threads, so
// every thread of a debugged process is stopped (an attached process stays at its first stop):
// the threads are handed their resume mode and continued here at once. A thread that runs keeps
// the mode and acts on it when it is next continued.

#include "services/debug/run_ctrl_ops.h"

#include <cerrno>

#include "framework/context.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "system/linux/linux_context.h"
#include "system/linux/linux_run_ctrl.h"

namespace {

int check_context(DebugContext *ctx) {
    if (ctx == nullptr) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    if (ctx->exited) {
        errno = ERR_ALREADY_EXITED;
        return -1;
    }
    return 0;
}

// Each live child of ctx, with the first failure kept.
template <typename Fn> int each_child(DebugContext *ctx, Fn fn) {
    int rc = 0;
    int err = 0;
    for (LINK *l = ctx->children.next; l != &ctx->children;) {
        DebugContext *child = cldl2ctxp(l);
        l = l->next; // a continued thread may leave the list
        if (child->exited)
            continue;
        if (fn(child) < 0 && rc == 0) {
            rc = -1;
            err = errno;
        }
    }
    errno = err;
    return rc;
}

int terminate_tree(DebugContext *ctx) {
    if (context_can_resume(ctx, RM_TERMINATE))
        return context_resume(ctx, RM_TERMINATE, 0, 0);
    return each_child(ctx, terminate_tree);
}

int detach_tree(DebugContext *ctx) {
    if (!context_can_resume(ctx, RM_DETACH))
        return each_child(ctx, detach_tree);
    if (context_resume(ctx, RM_DETACH, 0, 0) < 0)
        return -1;
    // The threads detach when they are next continued.
    return each_child(ctx, [](DebugContext *thread) {
        return thread->stopped ? context_continue(thread) : 0;
    });
}

// A thread continued with SIGKILL stops once more at its exit event, and nothing else in this
// build would continue it: it would stay a traced task that never dies. Continued from a posted
// event, outside the stop handling that reports it.
void continue_killed_thread(void *arg) {
    DebugContext *ctx = static_cast<DebugContext *>(arg);
    if (!ctx->exited && ctx->stopped)
        context_continue(ctx);
    context_unlock(ctx);
}

void killed_thread_stopped(DebugContext *ctx, void *) {
    if (!context_has_state(ctx) || !ctx->exiting || ctx->process == nullptr ||
        !linux_ext(ctx->process)->kill_sent)
        return;
    context_lock(ctx);
    post_event(continue_killed_thread, ctx);
}

const ContextEventListener killed_thread_listener = {
    .context_created = nullptr,
    .context_exited = nullptr,
    .context_stopped = killed_thread_stopped,
    .context_started = nullptr,
    .context_changed = nullptr,
    .context_disposed = nullptr,
};

} // namespace

int terminate_debug_context(DebugContext *ctx) {
    static bool listening = false;
    if (!listening) {
        add_context_event_listener(&killed_thread_listener, nullptr);
        listening = true;
    }
    if (check_context(ctx) < 0)
        return -1;
    return terminate_tree(ctx);
}

int detach_debug_context(DebugContext *ctx) {
    if (check_context(ctx) < 0)
        return -1;
    return detach_tree(ctx);
}
