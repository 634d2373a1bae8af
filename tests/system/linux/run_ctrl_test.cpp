// Stop and resume on real debuggees: suspending a running multithreaded process, single steps
// against gdb's stepi, detach, terminate, signal delivery, the trap flag, the stop-request
// bookkeeping and the profiler's sampling timer.
#include "system/linux/linux_run_ctrl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <signal.h>
#include <sys/ptrace.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "system/linux/linux_memory.h"
#include "system/linux/run_ctrl_fixture.h"

namespace {

using rcfix::sym;

class RunCtrlTest : public rcfix::RunCtrlFixtureTest {
  protected:
    void TearDown() override {
        run_ctrl_reset_hooks();
        rcfix::RunCtrlFixtureTest::TearDown();
    }

    long read_long(DebugContext *ctx, uint64_t addr) {
        long v = 0;
        EXPECT_EQ(context_read_mem(ctx, addr, &v, sizeof(v)), 0) << errno_to_str(errno);
        return v;
    }

    bool all_stopped(DebugContext *prs) {
        for (DebugContext *t : live_threads(prs)) {
            if (!t->stopped)
                return false;
        }
        return true;
    }
};

TEST_F(RunCtrlTest, SuspendAndResumeAMultithreadedProcess) {
    DebugContext *prs = nullptr;
    DebugContext *main = start_stopped({"spin", "3"}, &prs);
    ASSERT_NE(main, nullptr);
    ASSERT_EQ(live_threads(prs).size(), 4u);
    // Everything runs, then every thread is asked to stop.
    for (DebugContext *t : live_threads(prs)) {
        if (t->stopped) {
            ASSERT_EQ(context_continue(t), 0) << t->id;
        }
    }
    for (DebugContext *t : live_threads(prs)) {
        ASSERT_FALSE(t->stopped) << t->id;
        ASSERT_EQ(context_stop(t), 0);
    }
    ASSERT_TRUE(lxtest::run_until([&] { return all_stopped(prs); }));
    for (DebugContext *t : live_threads(prs)) {
        EXPECT_EQ(t->signal, SIGSTOP) << t->id;
        EXPECT_STREQ(context_suspend_reason(t), REASON_USER_REQUEST) << t->id;
        EXPECT_EQ(linux_ext(t)->sigstop_posted, 0) << t->id;
    }
    long before = read_long(main, sym("fixture_counter"));

    // Resumed, they run on: the counter grows between two suspensions.
    for (DebugContext *t : live_threads(prs))
        ASSERT_EQ(context_continue(t), 0) << t->id;
    // On a loaded machine the threads may not have been scheduled yet: let them run a little
    // (memory of a running process can be read) before they are stopped again.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (read_long(main, sym("fixture_counter")) == before &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (DebugContext *t : live_threads(prs)) {
        EXPECT_FALSE(t->stopped);
        EXPECT_EQ(context_continue(t), 0) << "a running thread is left alone";
        EXPECT_FALSE(t->exiting);
        EXPECT_EQ(linux_ext(t)->sample_timer_posted, 1) << "no profiler: the idle check is queued";
        ASSERT_EQ(context_stop(t), 0);
    }
    ASSERT_TRUE(lxtest::run_until([&] { return all_stopped(prs); }));
    EXPECT_GT(read_long(main, sym("fixture_counter")), before);
    for (DebugContext *t : live_threads(prs))
        EXPECT_EQ(linux_ext(t)->sample_timer_posted, 0) << "a stop drops the queued check";
}

TEST_F(RunCtrlTest, StopRequestsAreCountedAndCheckedAfterFour) {
    DebugContext *prs = nullptr;
    DebugContext *main = start_stopped({"loop"}, &prs);
    ASSERT_NE(main, nullptr);
    LinuxContextExtension *ext = linux_ext(main);
    ASSERT_EQ(context_continue(main), 0);

    // While a SIGSTOP is outstanding, further requests only count.
    ASSERT_EQ(context_stop(main), 0);
    EXPECT_EQ(ext->sigstop_posted, 1);
    for (int i = 2; i <= 4; i++) {
        ASSERT_EQ(context_stop(main), 0);
        EXPECT_EQ(ext->stop_requests, i);
    }
    // The fifth looks at /proc: the task is there, so the SIGSTOP is sent again.
    ASSERT_EQ(context_stop(main), 0);
    EXPECT_EQ(ext->stop_requests, 1);
    EXPECT_EQ(ext->sigstop_posted, 1);
    ASSERT_TRUE(lxtest::run_until([&] { return main->stopped; }));
    EXPECT_EQ(main->signal, SIGSTOP);
    EXPECT_EQ(ext->stop_requests, 0);

    // A task that is gone: its stop requests end it as "Exited".
    kill(ext->pid, SIGKILL);
    EXPECT_EQ(run_to_exit(prs), 128 + SIGKILL);
}

TEST_F(RunCtrlTest, SingleStepsFollowTheSamePathAsGdb) {
    constexpr int STEPS = 1000;
    std::string out = rcfix::run_gdb(
        {"step"}, {"run", "set $i = 0", "while $i < " + std::to_string(STEPS), "stepi",
                   "printf \"STEPPC %lx\\n\", $pc", "set $i = $i + 1", "end"});
    std::vector<uint64_t> expected = rcfix::tagged_values(out, "STEPPC");
    ASSERT_EQ(expected.size(), static_cast<size_t>(STEPS)) << out.substr(0, 2000);

    DebugContext *prs = nullptr;
    DebugContext *main = start_stopped({"step"}, &prs);
    ASSERT_NE(main, nullptr);
    std::vector<uint64_t> pcs;
    for (int i = 0; i < STEPS; i++) {
        ASSERT_EQ(context_single_step(main), 0) << i;
        EXPECT_EQ(linux_ext(main)->stepping, 1);
        ASSERT_TRUE(lxtest::run_until([&] { return main->stopped; })) << i;
        ASSERT_STREQ(context_suspend_reason(main), REASON_STEP) << i;
        pcs.push_back(pc_of(main));
    }
    EXPECT_EQ(pcs, expected);
}

TEST_F(RunCtrlTest, TrapFlagIsClearedBeforeContinue) {
    DebugContext *prs = nullptr;
    DebugContext *main = start_stopped({"loop"}, &prs);
    ASSERT_NE(main, nullptr);
    RegisterDefinition *eflags = lxtest::reg(main, "eflags");
    uint32_t flags = 0;
    ASSERT_EQ(context_read_reg(main, eflags, 0, 4, &flags), 0);
    flags |= 0x100;
    ASSERT_EQ(context_write_reg(main, eflags, 0, 4, &flags), 0);
    ASSERT_EQ(context_continue(main), 0);
    // With the flag left set the thread would stop with SIGTRAP after one instruction.
    ASSERT_EQ(context_stop(main), 0);
    ASSERT_TRUE(lxtest::run_until([&] { return main->stopped; }));
    EXPECT_EQ(main->signal, SIGSTOP);
    ASSERT_EQ(context_read_reg(main, eflags, 0, 4, &flags), 0);
    EXPECT_EQ(flags & 0x100, 0u);
}

TEST_F(RunCtrlTest, SignalsAreDeliveredOrDroppedAsConfigured) {
    DebugContext *prs = nullptr;
    DebugContext *main = start_stopped({"loop"}, &prs);
    ASSERT_NE(main, nullptr);
    // SIGWINCH and SIGURG are ignored by default, so delivering them is harmless.
    sigset_set(&main->pending_signals, SIGWINCH, 1);
    sigset_set(&main->pending_signals, SIGURG, 1);
    sigset_set(&main->dont_pass_signals, SIGURG, 1);
    ASSERT_LT(SIGURG, SIGWINCH);
    ASSERT_EQ(context_continue(main), 0);
    EXPECT_FALSE(sigset_get(&main->pending_signals, SIGURG)) << "not to be passed: dropped";
    EXPECT_FALSE(sigset_get(&main->pending_signals, SIGWINCH)) << "delivered";
    sigset_clear(&main->dont_pass_signals);
}

TEST_F(RunCtrlTest, DetachLeavesTheProcessRunning) {
    DebugContext *prs = nullptr;
    DebugContext *main = start_stopped({"loop"}, &prs);
    ASSERT_NE(main, nullptr);
    int pid = linux_ext(prs)->pid;

    // A pending signal is delivered first, and the thread is stopped again to be detached.
    sigset_set(&main->pending_signals, SIGWINCH, 1);
    ASSERT_EQ(context_resume(prs, RM_DETACH, 0, 0), 0);
    EXPECT_TRUE(linux_ext(main)->detach_requested);
    EXPECT_TRUE(main->exiting);
    EXPECT_FALSE(main->exited) << "nothing is detached before run control resumes the threads";
    ASSERT_EQ(context_continue(main), 0);
    EXPECT_FALSE(main->exited);
    EXPECT_EQ(linux_ext(main)->sigstop_posted, 1);
    ASSERT_TRUE(lxtest::run_until([&] { return main->stopped; }));
    EXPECT_EQ(main->signal, SIGSTOP) << lxtest::kinds_of(main->id);
    // Told to leave its loop (set only now, or it could exit before the SIGSTOP arrives).
    long quit = 1;
    ASSERT_EQ(context_write_mem(main, sym("fixture_quit"), &quit, sizeof(int)), 0);

    // Nothing pending, no SIGSTOP outstanding: this resume detaches.
    ASSERT_EQ(context_continue(main), 0);
    EXPECT_TRUE(main->exited);
    EXPECT_TRUE(prs->exited);
    // Untraced, it runs its loop to the end and exits normally.
    EXPECT_EQ(lxtest::exit_status(pid), 3);
}

TEST_F(RunCtrlTest, TerminateEndsTheProcessAndReportsTheExit) {
    DebugContext *prs = nullptr;
    DebugContext *main = start_stopped({"loop"}, &prs);
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(context_can_resume(main, RM_TERMINATE));
    ASSERT_EQ(context_resume(main, RM_TERMINATE, 0, 0), 0);
    EXPECT_TRUE(main->exiting);
    EXPECT_TRUE(linux_ext(prs)->kill_sent);
    EXPECT_EQ(run_to_exit(prs), 128 + SIGKILL);
    EXPECT_TRUE(main->exited);
}

TEST_F(RunCtrlTest, TerminateAtAPtraceEventStopStillKills) {
    DebugContext *prs = launch({"spin", "1"});
    ASSERT_NE(prs, nullptr);
    // The main thread stops at the clone event of its pthread_create.
    DebugContext *main = nullptr;
    ASSERT_TRUE(drive(
        prs,
        [&](DebugContext *t) {
            if (linux_ext(t)->event_code == CONTEXT_EVENT_CLONE)
                main = t;
            return t == main;
        },
        [&] { return main != nullptr; }));
    keep(main);
    ASSERT_EQ(context_resume(main, RM_TERMINATE, 0, 0), 0);
    EXPECT_TRUE(linux_ext(prs)->kill_sent) << "SIGKILL went with the resume";
    EXPECT_EQ(run_to_exit(prs), 128 + SIGKILL);
}

TEST_F(RunCtrlTest, TerminateOfAVanishedProcessIsNotAnError) {
    DebugContext *prs = nullptr;
    DebugContext *main = start_stopped({"loop"}, &prs);
    ASSERT_NE(main, nullptr);
    int pid = linux_ext(prs)->pid;
    // Killed behind the layer's back while stopped: the resume finds the task gone or dying.
    kill(pid, SIGKILL);
    ASSERT_EQ(context_resume(main, RM_TERMINATE, 0, 0), 0);
    EXPECT_TRUE(main->exiting);
    EXPECT_EQ(run_to_exit(prs), 128 + SIGKILL);
    EXPECT_TRUE(main->exited);
}

TEST_F(RunCtrlTest, ModesAndReasons) {
    DebugContext *prs = nullptr;
    DebugContext *main = start_stopped({"loop"}, &prs);
    ASSERT_NE(main, nullptr);
    struct Row {
        int mode;
        bool thread;
        bool process;
    };
    const Row rows[] = {{RM_RESUME, true, true},  {RM_STEP_INTO, true, false},
                        {RM_DETACH, false, true}, {RM_TERMINATE, true, false},
                        {1, false, false},        {17, false, false}};
    for (const Row &r : rows) {
        EXPECT_EQ(context_can_resume(main, r.mode) != 0, r.thread) << r.mode;
        EXPECT_EQ(context_can_resume(prs, r.mode) != 0, r.process) << r.mode;
    }
    errno = 0;
    EXPECT_EQ(context_resume(main, 5, 0, 0), -1);
    EXPECT_EQ(errno, ERR_UNSUPPORTED);
    EXPECT_TRUE(main->stopped) << "a refused mode leaves the thread as it was";

    // The stop reason of each kind of stop.
    LinuxContextExtension *ext = linux_ext(main);
    EXPECT_STREQ(context_suspend_reason(main), REASON_USER_REQUEST);
    int saved_signal = main->signal;
    main->signal = SIGSEGV;
    EXPECT_STREQ(context_suspend_reason(main), "Signal 11");
    main->signal = saved_signal;
    ext->event_code = CONTEXT_EVENT_CLONE;
    EXPECT_STREQ(context_suspend_reason(main), "Event: clone");
    ext->event_code = 42;
    EXPECT_STREQ(context_suspend_reason(main), "Event: unknown");
    ext->event_code = CONTEXT_EVENT_NONE;
    ext->end_of_step = 1;
    EXPECT_STREQ(context_suspend_reason(main), REASON_STEP);
    ext->end_of_step = 0;
}

int profiler_on(DebugContext *) {
    return 1;
}

TEST_F(RunCtrlTest, ConfiguredProfilerStopsRunningThreadsForSamples) {
    DebugContext *prs = nullptr;
    DebugContext *main = start_stopped({"loop"}, &prs);
    ASSERT_NE(main, nullptr);
    RunCtrlHooks h = {};
    h.profiler_sst_is_enabled = profiler_on;
    run_ctrl_set_hooks(&h);
    ASSERT_EQ(context_continue(main), 0);
    EXPECT_EQ(linux_ext(main)->sample_timer_posted, 1);
    // The first check comes 40 ms after the resume and asks for a sampling stop.
    ASSERT_TRUE(lxtest::run_until([&] { return main->stopped; }, 5000));
    EXPECT_EQ(main->signal, SIGSTOP);
    EXPECT_EQ(linux_ext(main)->sample_requested, 0) << "the stop took the sample";
    EXPECT_EQ(linux_ext(main)->sample_timer_posted, 0);
}

} // namespace
