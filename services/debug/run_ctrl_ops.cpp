// Terminate and detach through the context layer. Nothing else in this build resumes threads
// (an attached process stays at its first stop), so these operations carry their threads to
// the end themselves: each thread gets its resume mode and is continued when stopped, or asked
// to stop when it runs; and every later stop of a thread that is being terminated or detached
// (the exit event that a killed thread reports, the stop that a pending detach asks for) is
// continued too, until the thread has gone.

#include "services/debug/run_ctrl_ops.h"

#include <cerrno>

#include "framework/context.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "system/linux/linux_run_ctrl.h"

namespace {

bool listener_added = false;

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

// Continues a stopped thread, or asks a running one to stop so that it is continued then.
int carry_on(DebugContext *thread) {
    return thread->stopped ? context_continue(thread) : context_stop(thread);
}

void continue_exiting(void *arg) {
    DebugContext *ctx = static_cast<DebugContext *>(arg);
    if (!ctx->exited && ctx->stopped && ctx->exiting)
        context_continue(ctx);
    context_unlock(ctx);
}

// After the stop has been announced to every listener.
void event_context_stopped(DebugContext *ctx, void *) {
    if (!context_has_state(ctx) || !ctx->exiting)
        return;
    context_lock(ctx);
    post_event(continue_exiting, ctx);
}

const ContextEventListener listener = {
    .context_created = nullptr,
    .context_exited = nullptr,
    .context_stopped = event_context_stopped,
    .context_started = nullptr,
    .context_changed = nullptr,
    .context_disposed = nullptr,
};

void add_listener() {
    if (listener_added)
        return;
    listener_added = true;
    add_context_event_listener(&listener, nullptr);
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
    if (!context_can_resume(ctx, RM_TERMINATE))
        return each_child(ctx, terminate_tree);
    // A stopped thread is continued with SIGKILL now; a running one gets it at its stop.
    if (context_resume(ctx, RM_TERMINATE, 0, 0) < 0)
        return -1;
    ctx->exiting = 1;
    return ctx->stopped ? 0 : context_stop(ctx);
}

int detach_tree(DebugContext *ctx) {
    if (!context_can_resume(ctx, RM_DETACH))
        return each_child(ctx, detach_tree);
    if (context_resume(ctx, RM_DETACH, 0, 0) < 0)
        return -1;
    // The threads detach when they are next continued.
    return each_child(ctx, carry_on);
}

} // namespace

int terminate_debug_context(DebugContext *ctx) {
    if (check_context(ctx) < 0)
        return -1;
    add_listener();
    return terminate_tree(ctx);
}

int detach_debug_context(DebugContext *ctx) {
    if (check_context(ctx) < 0)
        return -1;
    add_listener();
    return detach_tree(ctx);
}
