// Steps per second on the stepping fixture (step_O0 spin: a two-line loop, forever):
//   ptrace     the floor: PTRACE_SINGLESTEP and waitpid in a loop, in this process
//   gdbserver  gdb -batch driving gdbserver 127.0.0.1:PORT --attach, `stepi N` and `next N`
//   agent      this build's agent over the protocol: resume mode 2 with count 1 until its
//              contextSuspended, N times; mode 2 with count N once; mode 3 (line step over) with
//              count 1, N times
// gdb's figures are timed by gdb's Python around the command alone. Every side runs on the same two CPUs, the idlest ones just before the run; the figures are from one
// run and their ratios are what to compare.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/cpu_placement.h"
#include "bench/loopback_port.h"
#include "tests/support/process.h"
#include "tests/support/protocol_client.h"

namespace {

using qrx_test::Clock;
using qrx_test::json_quote;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Fixture {
    qrx_test::ChildProcess proc;
    pid_t pid = -1;
    bool start() {
        if (!proc.start(qrx_test::build_path("tests/fixtures/step_O0"), {"step_O0", "spin"}))
            return false;
        std::string rest;
        if (!proc.wait_line("READY ", &rest, Clock::now() + qrx_test::kWait))
            return false;
        pid = atoi(rest.c_str());
        return pid > 0;
    }
    void end() {
        kill(pid, SIGKILL);
        proc.wait_exit(Clock::now() + qrx_test::kWait);
    }
};

double ptrace_rate(int n) {
    Fixture f;
    if (!f.start())
        return 0;
    int st = 0;
    if (ptrace(PTRACE_ATTACH, f.pid, 0, 0) < 0 || waitpid(f.pid, &st, 0) != f.pid)
        return 0;
    auto t0 = Clock::now();
    int done = 0;
    for (; done < n; done++) {
        if (ptrace(PTRACE_SINGLESTEP, f.pid, 0, 0) < 0 || waitpid(f.pid, &st, 0) != f.pid ||
            !WIFSTOPPED(st))
            break;
    }
    double s = seconds_since(t0);
    ptrace(PTRACE_DETACH, f.pid, 0, 0);
    f.end();
    return done == n ? n / s : 0;
}

// Seconds that gdb's Python measured around `command`, in a gdb -batch session attached through
// gdbserver; negative on failure.
double gdb_seconds(const std::string &command) {
    Fixture f;
    if (!f.start())
        return -1;
    int port = qrx_bench::free_loopback_port();
    std::string where = "127.0.0.1:" + std::to_string(port);
    qrx_test::ChildProcess server;
    if (port == 0 || !server.start("/usr/bin/gdbserver",
                                   {"gdbserver", where, "--attach", std::to_string(f.pid)})) {
        f.end();
        return -1;
    }
    // gdbserver says where it listens on standard error once it is ready.
    bool ready = server.wait_error("Listening on port", Clock::now() + qrx_test::kWait);
    qrx_test::ChildResult r;
    if (ready) {
        r = qrx_test::run_child(
            "/usr/bin/gdb",
            {"gdb", "-batch", "-nx", "-ex", "set confirm off", "-ex", "set sysroot /", "-ex",
             "target remote " + where, "-ex", "python import time; t0 = time.perf_counter()",
             "-ex", command, "-ex",
             "python print('SECONDS %f' % (time.perf_counter() - t0))", "-ex", "kill",
             qrx_test::build_path("tests/fixtures/step_O0")},
            "", std::chrono::seconds(600));
    }
    server.kill_now();
    f.end();
    size_t at = r.out.find("SECONDS ");
    return at == std::string::npos ? -1 : atof(r.out.c_str() + at + 8);
}

// Steps per second of gdb's `command n` (stepi or next, each step one round trip).
double gdb_rate(const char *command, int n) {
    double s = gdb_seconds(std::string(command) + " " + std::to_string(n));
    return s > 0 ? n / s : 0;
}

struct AgentSide {
    qrx_test::AgentUnderTest agent;
    Fixture f;
    qrx_test::ProtocolClient c;
    std::string thread;
    bool start() {
        if (!agent.start() || !f.start() || !c.connect(agent.port()))
            return false;
        std::string p = "P" + std::to_string(f.pid);
        thread = p + "." + std::to_string(f.pid);
        qrx_test::Reply r = c.call("Processes", "attach", {json_quote(p)});
        return r.ok() &&
               qrx_test::wait_thread_suspended(c, thread, nullptr, Clock::now() + qrx_test::kWait);
    }
    // One resume in mode with count, until its stop; false when it did not stop as a step.
    bool step(int mode, int count) {
        qrx_test::Reply r = c.call("RunControl", "resume",
                                   {json_quote(thread), std::to_string(mode), std::to_string(count)});
        qrx_test::Event e;
        return r.ok() && qrx_test::error_code(r.fields[0]) == 0 &&
               qrx_test::wait_thread_suspended(c, thread, &e, Clock::now() + qrx_test::kWait) &&
               e.json(2).text == "Step";
    }
    ~AgentSide() {
        if (f.pid > 0) {
            c.call("RunControl", "terminate", {json_quote("P" + std::to_string(f.pid))});
            f.proc.wait_exit(Clock::now() + qrx_test::kWait);
        }
    }
};

// Steps per second: n resumes of mode with count 1, or one resume with count n.
double agent_rate(int mode, int n, bool one_resume) {
    AgentSide a;
    if (!a.start())
        return 0;
    auto t0 = Clock::now();
    if (one_resume) {
        if (!a.step(mode, n))
            return 0;
    } else {
        for (int i = 0; i < n; i++) {
            if (!a.step(mode, 1))
                return 0;
        }
    }
    return n / seconds_since(t0);
}

void row(const char *name, double v, double peer, double floor) {
    printf("  %-28s %10.0f", name, v);
    if (peer > 0)
        printf("  (%.2f x gdbserver", v / peer);
    if (floor > 0)
        printf(", %.0f%% of the floor", 100 * v / floor);
    printf("%s\n", peer > 0 ? ")" : "");
}

} // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    int n = argc > 1 ? atoi(argv[1]) : 20000;
    if (n <= 0)
        n = 20000;
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof(allowed), &allowed);
    std::vector<int> cpus = qrx_bench::idlest_cpus(allowed, 2);
    if (!cpus.empty())
        qrx_bench::bind_process(0, qrx_bench::cpu_set_of(cpus));
    printf("steps/s on CPUs");
    for (int c : cpus)
        printf(" %d", c);
    printf(" (%d steps):\n", n);
    double floor = ptrace_rate(n);
    row("ptrace floor", floor, 0, 0);
    double gdb_stepi = gdb_rate("stepi", n);
    row("gdbserver stepi", gdb_stepi, 0, floor);
    row("agent mode 2, count 1", agent_rate(2, n, false), gdb_stepi, floor);
    row("agent mode 2, count N", agent_rate(2, n, true), gdb_stepi, floor);
    printf("line steps/s:\n");
    int lines = std::max(n / 20, 50);
    double gdb_next = gdb_rate("next", lines);
    row("gdbserver next", gdb_next, 0, 0);
    row("agent mode 3, count 1", agent_rate(3, lines, false), gdb_next, 0);
    return 0;
}
