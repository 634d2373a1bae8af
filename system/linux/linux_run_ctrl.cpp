// Stop and resume of Linux threads with ptrace and tkill.
//
// Invariants, per thread (LinuxContextExtension):
//  1. sigstop_posted is set from a successful tkill(SIGSTOP) until the SIGSTOP stop arrives
//     (the stop handler clears it); while it is set no further SIGSTOP is sent.
//  2. A thread with detach_requested is detached by the first continue that finds no SIGSTOP
//     outstanding and no signal pending; before that it is continued with its signal and stopped
//     again with SIGSTOP, so that it comes back to be detached.
//  3. sample_timer_posted is set exactly while prof_sample_event is queued for the thread; every
//     path that clears it cancels the event (a stop, the thread's exit).
//  4. After every successful resume request the thread's waitpid is re-armed.
#include "system/linux/linux_run_ctrl.h"

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/trace.h"
#include "machine/x86_64/hw_breakpoints.h"
#include "system/linux/linux_context.h"
#include "system/linux/linux_memory.h"
#include "system/linux/linux_sys.h"

namespace {

#define EFLAGS_TF 0x100

RunCtrlHooks hooks;
char reason_buf[128];

unsigned long ctx_addr(DebugContext *ctx) {
    return reinterpret_cast<unsigned long>(ctx);
}

// tkill with errno read right after the call: 0 or the error.
int send_tkill(int tid, int sig) {
    long rc = syscall(SYS_tkill, tid, sig);
    int err = errno;
    return rc < 0 ? err : 0;
}

void set_state_name(DebugContext *ctx, const char *name) {
    const ContextLayerHooks *layer = context_layer_hooks();
    if (layer->set_context_state_name != nullptr)
        layer->set_context_state_name(ctx, name);
}

// The task is gone: it stays a context until waitpid reports its exit.
void mark_gone(DebugContext *ctx, const char *state) {
    set_state_name(ctx, state);
    ctx->exiting = 1;
}

void prof_sample_event(void *arg);

void post_sample_timer(DebugContext *ctx, unsigned long delay_us) {
    linux_ext(ctx)->sample_timer_posted = 1;
    post_event_with_delay(prof_sample_event, ctx, delay_us);
}

void cancel_sample_timer(DebugContext *ctx) {
    cancel_event(prof_sample_event, ctx, 0);
}

int profiler_enabled(DebugContext *ctx) {
    return hooks.profiler_sst_is_enabled != nullptr && hooks.profiler_sst_is_enabled(ctx);
}

void prof_sample_event(void *arg) {
    auto *ctx = static_cast<DebugContext *>(arg);
    LinuxContextExtension *ext = linux_ext(ctx);
    ext->sample_timer_posted = 0;
    if (ctx->exiting)
        return;
    if (profiler_enabled(ctx)) {
        ext->sample_requested = 1;
        context_stop(ctx);
        return;
    }
    post_sample_timer(ctx, RUN_CTRL_SAMPLE_IDLE_US);
}

// Before a thread resumes: arms its debug registers, then lets Breakpoints step it over a
// planted breakpoint at its PC. 1 when that took the thread over, 0 to go on, -1 with errno.
int prepare_resume(DebugContext *ctx, int single_step) {
    int step = 0;
    if (cpu_bp_on_resume(ctx, &step) < 0)
        return -1;
    if (hooks.skip_breakpoint == nullptr)
        return 0;
    return hooks.skip_breakpoint(ctx, single_step);
}

// The signal the thread is due at this resume; signals the user chose not to pass are dropped.
int signal_to_deliver(DebugContext *ctx) {
    if (linux_ext(ctx)->event_code != CONTEXT_EVENT_NONE)
        return 0;
    int sig = 0;
    while (sigset_get_next(&ctx->pending_signals, &sig)) {
        if (!sigset_get(&ctx->dont_pass_signals, sig))
            return sig;
        sigset_set(&ctx->pending_signals, sig, 0);
        sig = 0; // the set changed: walk it again from the start
    }
    return 0;
}

RegisterDefinition *flags_row(DebugContext *ctx) {
    static RegisterDefinition *row = nullptr;
    if (row == nullptr) {
        for (RegisterDefinition *r = get_reg_definitions(ctx); r != nullptr && r->name != nullptr;
             r++) {
            if (strcmp(r->name, "eflags") == 0) {
                row = r;
                break;
            }
        }
    }
    return row;
}

// A step that was interrupted, or a register written by a client, may have left the trap flag
// set; a continued thread would then stop after one instruction.
int clear_trap_flag(DebugContext *ctx) {
    RegisterDefinition *def = flags_row(ctx);
    if (def == nullptr)
        return 0;
    uint32_t flags = 0;
    if (context_read_reg(ctx, def, 0, sizeof(flags), &flags) < 0)
        return -1;
    if ((flags & EFLAGS_TF) == 0)
        return 0;
    flags &= ~static_cast<uint32_t>(EFLAGS_TF);
    return context_write_reg(ctx, def, 0, sizeof(flags), &flags);
}

// A resume whose register flush or ptrace request failed. ESRCH means the task is gone, which is
// not an error: its exit arrives through waitpid.
int resume_failed(DebugContext *ctx, const char *request, int err) {
    LinuxContextExtension *ext = linux_ext(ctx);
    int code = get_error_code(err);
    bool killed = ctx->process != nullptr && linux_ext(ctx->process)->kill_sent;
    if (!(code == ESRCH && killed)) {
        print_trace(LOG_ALWAYS, "error: ptrace(%s, ...) failed: ctx %#lx, id %s, error %d %s",
                    request, ctx_addr(ctx), ctx->id, code, errno_to_str(err));
    }
    if (code == ESRCH) {
        ctx->exiting = 1;
        if (ext->regs_dirty != nullptr)
            memset(ext->regs_dirty, 0, REGISTER_BUFFER_SIZE);
        send_context_started_event(ctx);
        context_add_waitpid(ext->pid);
        return 0;
    }
    errno = err;
    return -1;
}

// After PTRACE_DETACH the thread is no longer ours: it leaves the model.
void thread_detached(DebugContext *ctx) {
    LinuxContextExtension *ext = linux_ext(ctx);
    DebugContext *prs = ctx->parent;
    // The agent started this process, so it still reaps its exit.
    if (prs != nullptr && (ext->attach_mode & CONTEXT_ATTACH_SELF) != 0 &&
        linux_ext(prs)->pid == ext->pid) {
        context_add_waitpid(ext->pid);
    }
    context_thread_exited(ctx);
}

void layer_cancel_sample_timer(DebugContext *ctx) {
    cancel_sample_timer(ctx);
}

} // namespace

int context_stop(DebugContext *ctx) {
    LinuxContextExtension *ext = linux_ext(ctx);
    print_trace(LOG_CONTEXT, "context:%s suspending ctx %#lx, id %s",
                ctx->pending_intercept ? "" : " temporary", ctx_addr(ctx), ctx->id);
    if (ext->stop_requests > 3) {
        int prs_pid = ctx->parent != nullptr ? linux_ext(ctx->parent)->pid : ext->pid;
        char state = linux_task_state(prs_pid, ext->pid);
        if (state == 0) {
            mark_gone(ctx, "Exited");
            return 0;
        }
        if (state == 'Z') {
            mark_gone(ctx, "Zombie");
            return 0;
        }
        ext->stop_requests = 0;
        ext->sigstop_posted = 0;
        print_trace(LOG_ALWAYS, "error: waiting too long to stop %s, stat %c", ctx->id, state);
    } else if (ext->sigstop_posted) {
        ext->stop_requests++;
        return 0;
    }
    int err = send_tkill(ext->pid, SIGSTOP);
    if (err == 0) {
        ext->sigstop_posted = 1;
        ext->stop_requests++;
        return 0;
    }
    if (err == ESRCH) {
        mark_gone(ctx, "Exited");
        return 0;
    }
    print_trace(LOG_ALWAYS, "error: tkill(SIGSTOP) failed: ctx %#lx, id %s, error %d %s",
                ctx_addr(ctx), ctx->id, err, errno_to_str(err));
    errno = err;
    return -1;
}

int context_continue(DebugContext *ctx) {
    LinuxContextExtension *ext = linux_ext(ctx);
    // ptrace refuses a running task with ESRCH, which would count it as gone.
    if (!ctx->stopped || ctx->exited)
        return 0;
    int sig = 0;
    if (sigset_get(&ctx->pending_signals, SIGKILL)) {
        sig = SIGKILL;
    } else {
        int skip = prepare_resume(ctx, 0);
        if (skip != 0)
            return skip < 0 ? -1 : 0;
        sig = signal_to_deliver(ctx);
    }
    print_trace(LOG_CONTEXT, "context: resuming ctx %#lx, id %s, with signal %d", ctx_addr(ctx),
                ctx->id, sig);

    bool detach =
        ext->detach_requested && !ext->sigstop_posted && sigset_is_empty(&ctx->pending_signals);
    const char *request = detach ? "PTRACE_DETACH" : "PTRACE_CONT";
    if (clear_trap_flag(ctx) < 0 || flush_regs(ctx) < 0)
        return resume_failed(ctx, request, errno);
    if (sig == SIGKILL && ext->event_code != CONTEXT_EVENT_NONE) {
        // At a ptrace event stop the kernel ignores the signal argument of the resume, so the
        // thread would run on; SIGKILL is sent directly instead (it ends a stopped task too).
        if (ctx->process != nullptr)
            linux_ext(ctx->process)->kill_sent = 1;
        send_tkill(ext->pid, SIGKILL);
    }
    int err = 0;
    linux_ptrace(detach ? PTRACE_DETACH : PTRACE_CONT, ext->pid, 0, static_cast<uint64_t>(sig),
                 &err);
    if (err != 0)
        return resume_failed(ctx, request, err);

    if (sig != 0)
        sigset_set(&ctx->pending_signals, sig, 0);
    if (sig == SIGKILL) {
        if (ctx->process != nullptr)
            linux_ext(ctx->process)->kill_sent = 1;
        ctx->exiting = 1;
    }
    send_context_started_event(ctx);
    if (detach) {
        thread_detached(ctx);
        return 0;
    }
    context_rearm_waitpid(ext->pid);
    if (ext->detach_requested && !ext->sigstop_posted) {
        if (send_tkill(ext->pid, SIGSTOP) == 0)
            ext->sigstop_posted = 1;
    } else if (!ctx->exiting && !ext->sample_timer_posted) {
        post_sample_timer(ctx, RUN_CTRL_SAMPLE_FIRST_US);
    }
    return 0;
}

int context_single_step(DebugContext *ctx) {
    LinuxContextExtension *ext = linux_ext(ctx);
    if (ext->detach_requested)
        return context_continue(ctx);
    int skip = prepare_resume(ctx, 1);
    if (skip != 0)
        return skip < 0 ? -1 : 0;
    if (!ctx->stopped)
        return 0;
    print_trace(LOG_CONTEXT, "context: single step ctx %#lx, id %s", ctx_addr(ctx), ctx->id);
    uint32_t mode = 0;
    cpu_enable_stepping_mode(ctx, &mode);
    int err = 0;
    if (flush_regs(ctx) < 0)
        err = errno;
    else
        linux_ptrace(mode != 0 ? PTRACE_CONT : PTRACE_SINGLESTEP, ext->pid, 0, 0, &err);
    if (err != 0) {
        if (get_error_code(err) != ESRCH && ctx->stopped)
            cpu_disable_stepping_mode(ctx);
        return resume_failed(ctx, "PTRACE_SINGLESTEP", err);
    }
    ext->stepping = 1;
    send_context_started_event(ctx);
    context_rearm_waitpid(ext->pid);
    return 0;
}

int context_resume(DebugContext *ctx, int mode, uint64_t range_start, uint64_t range_end) {
    (void)range_start;
    (void)range_end;
    switch (mode) {
    case RM_RESUME:
        return context_continue(ctx);
    case RM_STEP_INTO:
        return context_single_step(ctx);
    case RM_DETACH: {
        DebugContext *prs = ctx->process != nullptr ? ctx->process : ctx;
        print_trace(LOG_CONTEXT, "context: detach ctx %#lx, id %s", ctx_addr(prs), prs->id);
        const ContextLayerHooks *layer = context_layer_hooks();
        if (layer->unplant_breakpoints != nullptr)
            layer->unplant_breakpoints(prs);
        prs->exiting = 1;
        linux_ext(prs)->detach_requested = 1;
        for (LINK *l = prs->children.next; l != &prs->children; l = l->next) {
            DebugContext *thread = cldl2ctxp(l);
            if (thread->exited)
                continue;
            thread->exiting = 1;
            linux_ext(thread)->detach_requested = 1;
        }
        return 0;
    }
    case RM_TERMINATE:
        sigset_set(&ctx->pending_signals, SIGKILL, 1);
        return context_continue(ctx);
    default:
        errno = ERR_UNSUPPORTED;
        return -1;
    }
}

int context_can_resume(DebugContext *ctx, int mode) {
    switch (mode) {
    case RM_RESUME:
        return 1;
    case RM_STEP_INTO:
    case RM_TERMINATE:
        return context_has_state(ctx) ? 1 : 0;
    case RM_DETACH:
        return context_has_state(ctx) ? 0 : 1;
    default:
        return 0;
    }
}

const char *context_suspend_reason(DebugContext *ctx) {
    LinuxContextExtension *ext = linux_ext(ctx);
    if (ext->end_of_step)
        return REASON_STEP;
    if (ext->event_code == CONTEXT_EVENT_NONE) {
        if (ctx->signal == SIGTRAP || ctx->signal == SIGSTOP)
            return REASON_USER_REQUEST;
        snprintf(reason_buf, sizeof(reason_buf), "Signal %d", ctx->signal);
        return reason_buf;
    }
    snprintf(reason_buf, sizeof(reason_buf), "Event: %s", context_event_name(ext->event_code));
    return reason_buf;
}

void run_ctrl_set_hooks(const RunCtrlHooks *h) {
    if (h->skip_breakpoint != nullptr)
        hooks.skip_breakpoint = h->skip_breakpoint;
    if (h->profiler_sst_is_enabled != nullptr)
        hooks.profiler_sst_is_enabled = h->profiler_sst_is_enabled;
}

void run_ctrl_reset_hooks() {
    hooks = {};
}

void ini_linux_run_ctrl() {
    ContextLayerHooks layer = {};
    layer.cancel_sample_timer = layer_cancel_sample_timer;
    context_layer_set_hooks(&layer);
}
