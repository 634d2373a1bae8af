// Run control of the Linux context layer: asking a thread to stop (tkill SIGSTOP), continuing,
// single-stepping, detaching and terminating, the profiler's sampling timer of running threads,
// and the stop-reason text of a stopped thread. The stops these cause are reported by the stop
// handling of linux_context.cpp. Dispatch thread only.
#pragma once

#include <cstdint>

struct DebugContext;

// ResumeMode values that this layer carries out.
#define RM_RESUME 0
#define RM_STEP_INTO 2
#define RM_DETACH 18
#define RM_TERMINATE 19

// Asks a thread to stop. A thread that already has a SIGSTOP outstanding only counts the
// request; the fifth request without a stop looks at /proc and either marks the thread gone
// ("Exited", "Zombie") or sends SIGSTOP again. 0, or -1 with errno.
int context_stop(DebugContext *ctx);
// RM_RESUME and RM_STEP_INTO and RM_TERMINATE for threads, RM_DETACH for processes (the threads
// detach when they are next resumed). The range arguments are unused here. 0, or -1 with errno
// (ERR_UNSUPPORTED for other modes).
int context_resume(DebugContext *ctx, int mode, uint64_t range_start, uint64_t range_end);
// Nonzero when context_resume accepts the mode for ctx.
int context_can_resume(DebugContext *ctx, int mode);
// Continues a stopped thread with the signal it is due (or detaches it when that was asked and
// nothing is due); a thread that is not stopped is left alone. The trap flag is cleared first. 0, or -1 with errno; a task that is gone
// (ESRCH) is not an error: it is marked exiting and its exit arrives through waitpid.
int context_continue(DebugContext *ctx);
// Single-steps a stopped thread (continues it instead when a detach is pending). 0, or -1.
int context_single_step(DebugContext *ctx);
// The stop reason of a stopped thread: REASON_STEP, REASON_USER_REQUEST, "Signal %d" or
// "Event: %s". Formatted texts live in a module buffer until the next call.
const char *context_suspend_reason(DebugContext *ctx);

// Services that run control asks, registered at start-up (every slot optional).
struct RunCtrlHooks {
    // Breakpoints: starts a step over a planted breakpoint at the PC: 1 when it took the thread
    // over (the caller must not resume it), 0 when none is needed, -1 with errno. NULL: 0.
    int (*skip_breakpoint)(DebugContext *ctx, int single_step);
    // Profiler: nonzero when the thread has a stack sampler. NULL: none has.
    int (*profiler_sst_is_enabled)(DebugContext *ctx);
};
// Every non-NULL slot replaces the current one; the record is copied.
void run_ctrl_set_hooks(const RunCtrlHooks *hooks);
// Tests: empties every slot.
void run_ctrl_reset_hooks();

// Registers the sampling-timer hook with the context layer. Start-up, after ini_contexts.
void ini_linux_run_ctrl();

// Delays of the profiler's sampling check of a running thread, in microseconds: the first
// check after a resume, and the next ones while no stack sampler is configured.
#define RUN_CTRL_SAMPLE_FIRST_US 40000
#define RUN_CTRL_SAMPLE_IDLE_US 400000
