// The waitpid watcher on real children: exits, deaths by signal, waitpid errors, ptrace stops
// with automatic re-arming, detaching and re-arming after a resume, the listener table, statuses
// that share one SIGCHLD or came before their registration, children nobody registered, and
// SIGCHLD left unblocked.
#include "framework/waitpid.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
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

// Tests that follow several pids at once see every report here first.
WaitpidListener also_to = nullptr;

// Registered once: records reports for the pid under test and lets the test react to them.
void recorder(int pid, int exited, int exit_code, int signal, int event_code, int syscall, void *) {
    if (also_to != nullptr)
        also_to(pid, exited, exit_code, signal, event_code, syscall, nullptr);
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

// Waits until the state letter of pid is one of states (or the process is gone, or 10 s have
// passed); returns the last letter seen.
char wait_state(pid_t pid, const char *states) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char state = proc_state(pid);
    while ((state == 0 || strchr(states, state) == nullptr) && proc_state(pid) != 0 &&
           std::chrono::steady_clock::now() < deadline) {
        usleep(1000);
        state = proc_state(pid);
    }
    return state;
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
    ASSERT_EQ(wait_state(child.pid, "Z"), 'Z') << "the detached child was reaped or never exited";

    on_report = nullptr;
    reports.clear();
    ASSERT_TRUE(watch(child.pid));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], (Report{child.pid, 1, 5, 0, 0, 0}));
    child.pid = -1;
}

// The first stop is detached; the stop of the single step that follows is continued with the
// watcher waiting on by itself, to the exit.
bool detach_then_continue(const Report &r) {
    if (r.exited)
        return true;
    if (r.signal == SIGSTOP) {
        detach_waitpid_process();
        return true;
    }
    EXPECT_EQ(ptrace(PTRACE_CONT, r.pid, 0, 0), 0) << strerror(errno);
    return false;
}

// A detached task that is single-stepped and re-armed without a poll: its stop is reported
// whether it comes after the re-arm or before it (its SIGCHLD still pending, no round run yet).
TEST_F(WaitpidTest, ReArmedTaskIsReportedWhetherItsStopComesBeforeOrAfter) {
    for (bool stop_first : {false, true}) {
        SCOPED_TRACE(stop_first ? "stop before the re-arm" : "stop after the re-arm");
        reports.clear();
        Child child;
        child.pid = fork_traced_child(4);
        ASSERT_GT(child.pid, 0);
        on_report = detach_then_continue;
        ASSERT_TRUE(watch(child.pid));
        ASSERT_EQ(ptrace(PTRACE_SINGLESTEP, child.pid, 0, 0), 0) << strerror(errno);
        if (stop_first) {
            ASSERT_EQ(wait_state(child.pid, "t"), 't');
        }
        ASSERT_EQ(rearm_waitpid_process(child.pid), 0);
        ASSERT_TRUE(loop_helper::run_loop());
        const std::vector<Report> expected = {
            {child.pid, 0, 0, SIGSTOP, 0, 0},
            {child.pid, 0, 0, SIGTRAP, 0, 0},
            {child.pid, 1, 4, 0, 0, 0},
        };
        EXPECT_EQ(reports, expected);
        child.pid = -1;
    }
}

TEST_F(WaitpidTest, ReArmOfAPidNeverAddedAsksTheKernel) {
    // The parent of this process is no child: only a poll can tell (ECHILD).
    watched_pid = getppid();
    ASSERT_EQ(rearm_waitpid_process(getppid()), 0);
    ASSERT_TRUE(loop_helper::run_loop());
    EXPECT_EQ(reports, (std::vector<Report>{{getppid(), 1, ECHILD, 0, 0, 0}}));
    errno = 0;
    EXPECT_EQ(rearm_waitpid_process(0), -1);
    EXPECT_EQ(errno, EINVAL);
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

// Children that block on a pipe until the test closes its write end, then run body and exit with
// code: the test decides when their statuses come, and makes them come together.
struct Gate {
    int fds[2] = {-1, -1};
    Gate() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    ~Gate() {
        close(fds[0]);
        open_all();
    }
    template <typename Body> pid_t fork_held(Body body, int code) {
        int rd = fds[0], wr = fds[1];
        return fork_child(
            [rd, wr, body] {
                close(wr);
                char c;
                while (read(rd, &c, 1) < 0 && errno == EINTR) {
                }
                body();
            },
            code);
    }
    void open_all() {
        if (fds[1] >= 0)
            close(fds[1]);
        fds[1] = -1;
    }
};

// Collects every report of a set of pids; stops the loop once each has exited.
std::vector<pid_t> collected_pids;
std::vector<Report> collected;
void collector(int pid, int exited, int exit_code, int signal, int event_code, int syscall,
               void *) {
    bool ours = false;
    for (pid_t p : collected_pids)
        ours = ours || p == pid;
    if (!ours)
        return;
    Report r = {pid, exited, exit_code, signal, event_code, syscall};
    collected.push_back(r);
    if (!exited) {
        EXPECT_EQ(ptrace(PTRACE_CONT, pid, 0, 0), 0) << strerror(errno);
    }
    int done = 0;
    for (pid_t p : collected_pids) {
        for (const Report &c : collected)
            done += c.pid == p && c.exited;
    }
    if (done == static_cast<int>(collected_pids.size()))
        cancel_event_loop();
}

class WaitpidSharedSignalTest : public WaitpidTest {
  protected:
    void SetUp() override {
        WaitpidTest::SetUp();
        collected_pids.clear();
        collected.clear();
        also_to = collector;
    }
    void TearDown() override {
        also_to = nullptr;
        collected_pids.clear();
        WaitpidTest::TearDown();
    }
    // The reports of pid, in order.
    static std::vector<Report> of(pid_t pid) {
        std::vector<Report> out;
        for (const Report &r : collected) {
            if (r.pid == pid)
                out.push_back(r);
        }
        return out;
    }
};

// Two traced children stop before the loop runs again, and later exit together: each SIGCHLD
// stands for two statuses, and neither may be lost.
TEST_F(WaitpidSharedSignalTest, StatusesSharingOneSignalAreAllReported) {
    Gate gate;
    Child a, b;
    auto stop_self = [] {
        if (ptrace(PTRACE_TRACEME, 0, 0, 0) != 0)
            _exit(99);
        raise(SIGSTOP);
    };
    a.pid = gate.fork_held(stop_self, 11);
    b.pid = gate.fork_held(stop_self, 12);
    ASSERT_GT(a.pid, 0);
    ASSERT_GT(b.pid, 0);
    collected_pids = {a.pid, b.pid};
    ASSERT_EQ(add_waitpid_process(a.pid), 0);
    ASSERT_EQ(add_waitpid_process(b.pid), 0);
    gate.open_all();
    ASSERT_EQ(wait_state(a.pid, "tT"), 't');
    ASSERT_EQ(wait_state(b.pid, "tT"), 't');
    ASSERT_TRUE(loop_helper::run_loop());
    for (const Child *c : {&a, &b}) {
        const std::vector<Report> expected = {{c->pid, 0, 0, SIGSTOP, 0, 0},
                                              {c->pid, 1, c == &a ? 11 : 12, 0, 0, 0}};
        EXPECT_EQ(of(c->pid), expected);
    }
    a.pid = b.pid = -1;
}

// More children than one event handles end together: the rest of the statuses is handled by the
// events that follow, none is lost.
TEST_F(WaitpidSharedSignalTest, ManyChildrenEndingTogetherAreAllReported) {
    Gate gate;
    std::vector<Child> children(150);
    for (size_t i = 0; i < children.size(); i++) {
        children[i].pid = gate.fork_held([] {}, static_cast<int>(i % 100));
        ASSERT_GT(children[i].pid, 0);
        collected_pids.push_back(children[i].pid);
        ASSERT_EQ(add_waitpid_process(children[i].pid), 0);
    }
    gate.open_all();
    for (const Child &c : children)
        ASSERT_EQ(wait_state(c.pid, "Z"), 'Z');
    ASSERT_TRUE(loop_helper::run_loop());
    for (size_t i = 0; i < children.size(); i++) {
        EXPECT_EQ(of(children[i].pid),
                  (std::vector<Report>{{children[i].pid, 1, static_cast<int>(i % 100), 0, 0, 0}}));
        children[i].pid = -1;
    }
}

// A status that is there before the registration, and the ECHILD of a task that is no child,
// reach the listeners from the loop, not from inside add_waitpid_process.
TEST_F(WaitpidSharedSignalTest, StatusAtRegistrationIsReportedFromTheLoop) {
    Child zombie, stopped;
    zombie.pid = fork_child([] {}, 6);
    stopped.pid = fork_traced_child(8);
    ASSERT_GT(zombie.pid, 0);
    ASSERT_GT(stopped.pid, 0);
    ASSERT_EQ(wait_state(zombie.pid, "Z"), 'Z');
    ASSERT_EQ(wait_state(stopped.pid, "tT"), 't');
    struct Case {
        pid_t pid;
        std::vector<Report> expected;
    } cases[] = {
        {zombie.pid, {{zombie.pid, 1, 6, 0, 0, 0}}},
        {stopped.pid, {{stopped.pid, 0, 0, SIGSTOP, 0, 0}, {stopped.pid, 1, 8, 0, 0, 0}}},
        {getppid(), {{getppid(), 1, ECHILD, 0, 0, 0}}},
    };
    for (const Case &c : cases) {
        collected_pids = {c.pid};
        collected.clear();
        ASSERT_EQ(add_waitpid_process(c.pid), 0);
        EXPECT_TRUE(collected.empty()) << "reported from inside add_waitpid_process: " << c.pid;
        ASSERT_TRUE(loop_helper::run_loop());
        EXPECT_EQ(collected, c.expected);
    }
    zombie.pid = stopped.pid = -1;
}

// A child nobody registered keeps its status for its own waitpid, even while it is the first one
// the kernel offers; the registered children beside it are still reported, then and later. A
// traced child that stops before its registration (as a clone does before its creator's event
// is seen) is reported once registered.
TEST_F(WaitpidSharedSignalTest, UnregisteredChildrenAreLeftAlone) {
    Gate gate;
    Child own, traced, watched, later;
    own.pid = gate.fork_held([] {}, 21);
    traced.pid = gate.fork_held(
        [] {
            if (ptrace(PTRACE_TRACEME, 0, 0, 0) != 0)
                _exit(99);
            raise(SIGSTOP);
        },
        22);
    watched.pid = gate.fork_held([] {}, 23);
    ASSERT_GT(own.pid, 0);
    ASSERT_GT(traced.pid, 0);
    ASSERT_GT(watched.pid, 0);
    collected_pids = {watched.pid};
    ASSERT_EQ(add_waitpid_process(watched.pid), 0);
    gate.open_all();
    ASSERT_EQ(wait_state(own.pid, "Z"), 'Z');
    ASSERT_EQ(wait_state(traced.pid, "tT"), 't');
    ASSERT_TRUE(loop_helper::run_loop());
    EXPECT_EQ(collected, (std::vector<Report>{{watched.pid, 1, 23, 0, 0, 0}}));
    watched.pid = -1;

    // Another registered child ends while the unclaimed statuses are still there.
    later.pid = fork_child([] {}, 24);
    ASSERT_GT(later.pid, 0);
    collected_pids = {later.pid};
    collected.clear();
    ASSERT_EQ(add_waitpid_process(later.pid), 0);
    ASSERT_TRUE(loop_helper::run_loop());
    EXPECT_EQ(collected, (std::vector<Report>{{later.pid, 1, 24, 0, 0, 0}}));
    later.pid = -1;

    int status = 0;
    EXPECT_EQ(waitpid(own.pid, &status, WNOHANG), own.pid) << "the watcher reaped it";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 21) << status;
    own.pid = -1;
    EXPECT_EQ(proc_state(traced.pid), 't');

    collected_pids = {traced.pid};
    collected.clear();
    ASSERT_EQ(add_waitpid_process(traced.pid), 0);
    ASSERT_TRUE(loop_helper::run_loop());
    const std::vector<Report> expected = {{traced.pid, 0, 0, SIGSTOP, 0, 0},
                                          {traced.pid, 1, 22, 0, 0, 0}};
    EXPECT_EQ(collected, expected);
    traced.pid = -1;
}

// A round reads the SIGCHLD of a re-armed task's stop while the task is not armed yet: here the
// round that reports another child's exit, beside a traced task that stops before its
// registration (as a new clone does). The re-arm then asks the kernel, and no stop is lost.
TEST_F(WaitpidSharedSignalTest, ReArmAfterARoundTookItsSignalFindsTheStop) {
    Child stepped, late, other;
    stepped.pid = fork_traced_child(31);
    ASSERT_GT(stepped.pid, 0);
    on_report = detach_on_stop;
    ASSERT_TRUE(watch(stepped.pid));

    late.pid = fork_traced_child(32);
    // After the others, which would hold the gate open.
    Gate gate;
    other.pid = gate.fork_held([] {}, 33);
    ASSERT_GT(late.pid, 0);
    ASSERT_GT(other.pid, 0);
    ASSERT_EQ(ptrace(PTRACE_SINGLESTEP, stepped.pid, 0, 0), 0) << strerror(errno);
    watched_pid = other.pid;
    on_report = nullptr;
    ASSERT_EQ(add_waitpid_process(other.pid), 0);
    gate.open_all();
    ASSERT_EQ(wait_state(stepped.pid, "t"), 't');
    ASSERT_EQ(wait_state(late.pid, "tT"), 't');
    ASSERT_EQ(wait_state(other.pid, "Z"), 'Z');
    ASSERT_TRUE(loop_helper::run_loop());
    ASSERT_EQ(reports.back(), (Report{other.pid, 1, 33, 0, 0, 0}));
    other.pid = -1;

    // The late task first, to its exit: its own signals come and go while the stepped task's
    // status still waits.
    watched_pid = 0;
    collected_pids = {late.pid};
    ASSERT_EQ(add_waitpid_process(late.pid), 0);
    ASSERT_TRUE(loop_helper::run_loop());
    EXPECT_EQ(of(late.pid), (std::vector<Report>{{late.pid, 0, 0, SIGSTOP, 0, 0},
                                                 {late.pid, 1, 32, 0, 0, 0}}));
    late.pid = -1;

    // No SIGCHLD is to come for the stepped task's stop: only the re-arm's poll finds it.
    collected_pids = {stepped.pid};
    ASSERT_EQ(rearm_waitpid_process(stepped.pid), 0);
    ASSERT_TRUE(loop_helper::run_loop());
    EXPECT_EQ(of(stepped.pid), (std::vector<Report>{{stepped.pid, 0, 0, SIGTRAP, 0, 0},
                                                    {stepped.pid, 1, 31, 0, 0, 0}}));
    stepped.pid = -1;
}

// In a fresh process whose SIGCHLD reaches some thread, the watcher refuses to start with a
// message instead of missing every stop: 0 when it did.
int start_with_sigchld_unblocked(bool in_other_thread) {
    ini_mdep();
    ini_trace();
    ini_events_queue();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    std::atomic<bool> ready{false}, done{false};
    std::thread other;
    if (in_other_thread) {
        other = std::thread([&] {
            pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            ready = true;
            while (!done)
                usleep(1000);
        });
        while (!ready)
            usleep(1000);
    } else {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
    errno = 0;
    int rc = add_waitpid_process(getpid());
    std::string msg = errno_to_str(errno);
    done = true;
    if (other.joinable())
        other.join();
    if (rc != -1)
        return 1;
    if (msg.find("SIGCHLD is not blocked in thread") == std::string::npos)
        return 2;
    return 0;
}

TEST(WaitpidDeathTest, UnblockedSigchldIsAnErrorAtStart) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (bool other : {false, true}) {
        EXPECT_EXIT(_exit(start_with_sigchld_unblocked(other)), ::testing::ExitedWithCode(0), "")
            << (other ? "another thread" : "the calling thread");
    }
}

} // namespace
