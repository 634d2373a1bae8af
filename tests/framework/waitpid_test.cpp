// The waitpid watcher on real children: exits, deaths by signal, waitpid errors, ptrace stops
// with automatic re-arming, detaching, and the listener table.
#include "framework/waitpid.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "framework/asyncreq.h"
#include "framework/errors.h"
#include "framework/event_loop_helper.h"
#include "framework/events.h"
#include "framework/mdep.h"
#include "framework/trace.h"

namespace {

struct Report {
    int pid;
    int exited;
    int exit_code;
    int signal;
    int event_code;
    int syscall;
    bool operator==(const Report &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Report &r) {
    return os << "{pid " << r.pid << ", exited " << r.exited << ", code " << r.exit_code
              << ", signal " << r.signal << ", event " << r.event_code << ", syscall " << r.syscall
              << "}";
}

// What the test does when a report for its pid arrives; returns whether the loop should stop.
typedef bool (*OnReport)(const Report &r);

int watched_pid = 0;
OnReport on_report = nullptr;
std::vector<Report> reports;

// Registered once: records reports for the pid under test and lets the test react to them.
void recorder(int pid, int exited, int exit_code, int signal, int event_code, int syscall, void *) {
    if (pid != watched_pid)
        return;
    Report r = {pid, exited, exit_code, signal, event_code, syscall};
    reports.push_back(r);
    if (on_report == nullptr || on_report(r))
        cancel_event_loop();
}

// A forked child, killed and reaped at the end of the test unless the watcher reaped it.
struct Child {
    pid_t pid = -1;
    ~Child() {
        if (pid <= 0)
            return;
        kill(pid, SIGKILL);
        // Reaps it if the watcher did not; ECHILD otherwise.
        waitpid(pid, nullptr, __WALL | WNOHANG);
    }
};

// Forks a child that runs body and then _exit(code). Only async-signal-safe calls in the child.
template <typename Body> pid_t fork_child(Body body, int code) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(code);
    }
    return pid;
}

// A child that asks to be traced, stops itself with SIGSTOP and, once continued, exits.
pid_t fork_traced_child(int code) {
    return fork_child(
        [] {
            if (ptrace(PTRACE_TRACEME, 0, 0, 0) != 0)
                _exit(99);
            raise(SIGSTOP);
        },
        code);
}

class WaitpidTest : public ::testing::Test {
  protected:
    void SetUp() override {
        static bool done = false;
        loop_helper::drain();
        if (!done) {
            done = true;
            ini_mdep();
            ini_trace();
            ini_asyncreq();
            ASSERT_EQ(add_waitpid_listener(recorder, nullptr), 0);
        }
        reports.clear();
        on_report = nullptr;
        watched_pid = 0;
    }
    void TearDown() override { watched_pid = 0; }

    // Watches pid and runs the loop until a report handler stops it.
    bool watch(pid_t pid) {
        watched_pid = pid;
        EXPECT_EQ(add_waitpid_process(pid), 0);
        return loop_helper::run_loop();
    }
};

TEST_F(WaitpidTest, ExitIsReportedWithItsCode) {
    Child child;
    child.pid = fork_child([] {}, 7);
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(watch(child.pid));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], (Report{child.pid, 1, 7, 0, 0, 0}));
    errno = 0;
    EXPECT_EQ(waitpid(child.pid, nullptr, __WALL | WNOHANG), -1) << "the watcher reaps the child";
    EXPECT_EQ(errno, ECHILD);
    child.pid = -1;
}

TEST_F(WaitpidTest, DeathBySignalIsReportedWithTheSignal) {
    Child child;
    child.pid = fork_child(
        [] {
            for (;;)
                pause();
        },
        0);
    ASSERT_GT(child.pid, 0);
    watched_pid = child.pid;
    ASSERT_EQ(add_waitpid_process(child.pid), 0);
    ASSERT_EQ(kill(child.pid, SIGKILL), 0);
    ASSERT_TRUE(loop_helper::run_loop());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], (Report{child.pid, 1, 0, SIGKILL, 0, 0}));
    child.pid = -1;
}

TEST_F(WaitpidTest, WaitpidErrorIsReportedAsAnExitWithTheErrno) {
    // The parent of this process is not its child: waitpid fails with ECHILD.
    ASSERT_TRUE(watch(getppid()));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], (Report{getppid(), 1, ECHILD, 0, 0, 0}));
}

TEST_F(WaitpidTest, PidsThatNameNoSingleProcessAreRefused) {
    for (int pid : {0, -1, -getpid()}) {
        errno = 0;
        EXPECT_EQ(add_waitpid_process(pid), -1) << pid;
        EXPECT_EQ(errno, EINVAL) << pid;
    }
}

// The traced child stops itself, then is continued with exit tracing on: the watcher waits again
// after each stop by itself, and the stops carry their signal and ptrace event.
bool continue_traced(const Report &r) {
    if (r.exited)
        return true;
    if (r.signal == SIGSTOP) {
        EXPECT_EQ(ptrace(PTRACE_SETOPTIONS, r.pid, 0, PTRACE_O_TRACEEXIT), 0) << strerror(errno);
    }
    EXPECT_EQ(ptrace(PTRACE_CONT, r.pid, 0, 0), 0) << strerror(errno);
    return false;
}

TEST_F(WaitpidTest, TracedStopsAreDecodedAndWaitedForAgain) {
    Child child;
    child.pid = fork_traced_child(3);
    ASSERT_GT(child.pid, 0);
    on_report = continue_traced;
    ASSERT_TRUE(watch(child.pid));
    const std::vector<Report> expected = {
        {child.pid, 0, 0, SIGSTOP, 0, 0},
        {child.pid, 0, 0, SIGTRAP, PTRACE_EVENT_EXIT, 0},
        {child.pid, 1, 3, 0, 0, 0},
    };
    EXPECT_EQ(reports, expected);
    child.pid = -1;
}

bool detach_on_stop(const Report &r) {
    if (!r.exited)
        detach_waitpid_process();
    return true;
}

// The state letter of /proc/<pid>/stat, or 0 when the process is gone.
char proc_state(pid_t pid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return 0;
    char buf[512] = {};
    size_t len = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    const char *paren = strrchr(buf, ')');
    if (len == 0 || paren == nullptr || paren[1] != ' ')
        return 0;
    return paren[2];
}

TEST_F(WaitpidTest, DetachedPidIsNotWaitedForUntilAddedAgain) {
    Child child;
    child.pid = fork_traced_child(5);
    ASSERT_GT(child.pid, 0);
    on_report = detach_on_stop;
    ASSERT_TRUE(watch(child.pid));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], (Report{child.pid, 0, 0, SIGSTOP, 0, 0}));

    // Nobody waits now: once continued, the child stays a zombie instead of being reaped.
    ASSERT_EQ(ptrace(PTRACE_CONT, child.pid, 0, 0), 0) << strerror(errno);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char state = proc_state(child.pid);
    while (state != 'Z' && state != 0 && std::chrono::steady_clock::now() < deadline) {
        usleep(1000);
        state = proc_state(child.pid);
    }
    ASSERT_EQ(state, 'Z') << "the detached child was reaped or never exited";

    on_report = nullptr;
    reports.clear();
    ASSERT_TRUE(watch(child.pid));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], (Report{child.pid, 1, 5, 0, 0, 0}));
    child.pid = -1;
}

// Slot fillers: each records its position when called for the pid under test.
std::vector<int> filler_calls;
int filler_positions[WAITPID_MAX_LISTENERS + 1];
void filler(int pid, int, int, int, int, int, void *data) {
    if (pid == watched_pid)
        filler_calls.push_back(*static_cast<int *>(data));
}

TEST_F(WaitpidTest, ListenersRunInOrderAndTheTableIsBounded) {
    static bool filled = false;
    if (filled)
        GTEST_SKIP() << "the listener table was filled earlier in this process";
    filled = true;
    // The recorder holds the first slot; fill the others. Their registrations are permanent,
    // which is harmless: they only record.
    int registered = 0;
    for (int i = 1; i <= WAITPID_MAX_LISTENERS; i++)
        filler_positions[i] = i;
    for (int i = 1; i < WAITPID_MAX_LISTENERS; i++) {
        if (add_waitpid_listener(filler, &filler_positions[i]) == 0)
            registered++;
    }
    EXPECT_EQ(registered, WAITPID_MAX_LISTENERS - 1);
    errno = 0;
    EXPECT_EQ(add_waitpid_listener(filler, &filler_positions[WAITPID_MAX_LISTENERS]), -1);
    EXPECT_EQ(std::string(errno_to_str(errno)), "Too many waitpid listeners");

    // The recorder stops the loop, but every listener of the pass still runs, in order.
    filler_calls.clear();
    ASSERT_TRUE(watch(getppid()));
    std::vector<int> expected;
    for (int i = 1; i < WAITPID_MAX_LISTENERS; i++)
        expected.push_back(i);
    EXPECT_EQ(filler_calls, expected);
    EXPECT_EQ(reports.size(), 1u);
}

} // namespace
