// Steps per second on the stepping fixture (step_O0 spin: a two-line loop, forever):
//   ptrace     the floor: PTRACE_SINGLESTEP and waitpid in a loop, in this process
//   gdbserver  gdb -batch driving gdbserver 127.0.0.1:PORT --attach, `stepi N` and `next N`
//   agent      an agent over the protocol: resume mode 2 with count 1 until its
//              contextSuspended, N times; mode 2 with count N once; mode 3 (line step over) with
//              count 1, N times
// gdb's figures are timed by gdb's Python around the command alone. Every side runs on the same
// CPUs: first the two idlest ones just before the run, then the idlest one alone (where every
// hand-off between the processes is a context switch instead of a wake-up on the other CPU). The
// figures are from one run and their ratios are what to compare.
//
// Every side starts inside the loop. Every agent step is checked against the loop's own
// instruction sequence, recorded beforehand with PTRACE_SINGLESTEP and PTRACE_GETREGS: a count-1
// step must stop at the instruction that follows its start, a count-N step N instructions on,
// and a line step at another instruction of the loop. A side that fails the check reports 0.
//
// step_bench [N] [--no-peers] [--agent LABEL=PATH]...: the agents to compare (default: this
// build's); their rows alternate in the order given, so old and new binaries share one quiet
// moment. --no-peers leaves out the floor and gdbserver (to profile the agent alone).
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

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

std::string fixture_path() {
    return qrx_test::build_path("tests/fixtures/step_O0");
}

struct Fixture {
    qrx_test::ChildProcess proc;
    pid_t pid = -1;
    bool start() {
        if (!proc.start(fixture_path(), {"step_O0", "spin"}))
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

// The instruction sequence of spin_loop's loop: the PC each of its instructions steps to.
struct Loop {
    uint64_t start = 0, end = 0; // spin_loop's addresses (the fixture is not PIE)
    uint64_t head = 0;           // the loop's first instruction, where its jump goes back to
    std::map<uint64_t, uint64_t> next;
    bool inside(uint64_t pc) const { return pc >= start && pc < end; }
    // The PC n instructions after pc, 0 when pc is not one of the loop's.
    uint64_t after(uint64_t pc, long n) const {
        for (long i = 0; i < n; i++) {
            auto it = next.find(pc);
            if (it == next.end())
                return 0;
            pc = it->second;
        }
        return pc;
    }
};

// spin_loop's range from nm -S, and its loop stepped with ptrace: up to the jump back, then once
// round from the head.
bool record_loop(Loop *loop) {
    qrx_test::ChildResult nm = qrx_test::run_child("/usr/bin/nm", {"nm", "-S", fixture_path()}, "",
                                                   std::chrono::seconds(30));
    size_t at = nm.out.find(" spin_loop\n");
    if (at == std::string::npos)
        return false;
    size_t line = nm.out.rfind('\n', at);
    unsigned long long addr = 0, size = 0;
    char kind = 0;
    if (sscanf(nm.out.c_str() + (line == std::string::npos ? 0 : line + 1), "%llx %llx %c", &addr,
               &size, &kind) != 3 ||
        size == 0) {
        return false;
    }
    loop->start = addr;
    loop->end = addr + size;
    Fixture f;
    if (!f.start())
        return false;
    int st = 0;
    bool ok = ptrace(PTRACE_ATTACH, f.pid, 0, 0) == 0 && waitpid(f.pid, &st, 0) == f.pid;
    uint64_t prev = 0;
    bool round = false;
    for (int i = 0; ok && i < 1000000; i++) {
        user_regs_struct regs = {};
        if (ptrace(PTRACE_GETREGS, f.pid, 0, &regs) < 0) {
            ok = false;
            break;
        }
        uint64_t pc = regs.rip;
        if (round && pc == loop->head)
            break;
        if (round)
            loop->next[prev] = pc;
        if (!round && loop->inside(prev) && loop->inside(pc) && pc < prev) {
            round = true;
            loop->head = pc;
        }
        prev = pc;
        ok = ptrace(PTRACE_SINGLESTEP, f.pid, 0, 0) == 0 && waitpid(f.pid, &st, 0) == f.pid &&
             WIFSTOPPED(st);
    }
    if (ok && round)
        loop->next[prev] = loop->head;
    ptrace(PTRACE_DETACH, f.pid, 0, 0);
    f.end();
    return ok && round;
}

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
// gdb first runs the fixture to the loop's head, as the other sides start inside the loop.
double gdb_seconds(const std::string &command, const Loop &loop) {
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
             "target remote " + where, "-ex", "tbreak *" + std::to_string(loop.head), "-ex",
             "continue", "-ex", "python import time; t0 = time.perf_counter()",
             "-ex", command, "-ex",
             "python print('SECONDS %f' % (time.perf_counter() - t0))", "-ex", "kill",
             fixture_path()},
            "", std::chrono::seconds(600));
    }
    server.kill_now();
    f.end();
    size_t at = r.out.find("SECONDS ");
    return at == std::string::npos ? -1 : atof(r.out.c_str() + at + 8);
}

// Steps per second of gdb's `command n` (stepi or next, each step one round trip).
double gdb_rate(const char *command, int n, const Loop &loop) {
    double s = gdb_seconds(std::string(command) + " " + std::to_string(n), loop);
    return s > 0 ? n / s : 0;
}

struct AgentSide {
    qrx_test::ChildProcess agent;
    Fixture f;
    qrx_test::ProtocolClient c;
    std::string thread;
    uint64_t pc = 0; // where the thread is stopped
    std::string why;
    // Starts `path -s TCP:127.0.0.1:0 -S`, attaches the fixture and waits for its stop inside
    // the loop (an attach may come before the fixture got there).
    bool start(const std::string &path, const Loop &loop) {
        std::string props;
        if (!agent.start(path, {"agent", "-s", "TCP:127.0.0.1:0", "-S"}) ||
            !agent.wait_line("Server-Properties: ", &props, Clock::now() + qrx_test::kWait)) {
            why = "the agent did not start: " + agent.describe();
            return false;
        }
        int port = atoi(qrx_test::Json::parse(props)["Port"].text.c_str());
        if (port <= 0 || !f.start() || !c.connect(port)) {
            why = "no fixture or no connection";
            return false;
        }
        std::string p = "P" + std::to_string(f.pid);
        thread = p + "." + std::to_string(f.pid);
        qrx_test::Reply r = c.call("Processes", "attach", {json_quote(p)});
        qrx_test::Event e;
        if (!r.ok() ||
            !qrx_test::wait_thread_suspended(c, thread, &e, Clock::now() + qrx_test::kWait)) {
            why = "attach failed: " + r.describe();
            return false;
        }
        pc = e.json(1).as_uint();
        auto deadline = Clock::now() + qrx_test::kWait;
        while (loop.next.count(pc) == 0) {
            if (Clock::now() > deadline ||
                !c.call("RunControl", "resume", {json_quote(thread), "0", "1"}).ok() ||
                !c.call("RunControl", "suspend", {json_quote(thread)}).ok() ||
                !qrx_test::wait_thread_suspended(c, thread, &e, deadline)) {
                why = "the fixture did not reach spin_loop's loop";
                return false;
            }
            pc = e.json(1).as_uint();
        }
        c.events().clear();
        return true;
    }
    // One resume in mode with count, until its stop; false when it did not stop as a step. The
    // new PC goes to pc.
    bool step(int mode, int count) {
        qrx_test::Reply r = c.call("RunControl", "resume",
                                   {json_quote(thread), std::to_string(mode), std::to_string(count)});
        qrx_test::Event e;
        auto t0 = Clock::now();
        bool ok = r.ok() && qrx_test::error_code(r.fields[0]) == 0 &&
                  qrx_test::wait_thread_suspended(c, thread, &e, Clock::now() + qrx_test::kWait) &&
                  e.json(2).text == "Step";
        // The contextResumed events would pile up in the client's queue, which every wait scans.
        c.events().clear();
        if (!ok)
            why = "resume " + std::to_string(mode) + " failed: " + r.describe() + " / " +
                  e.describe() + " after " + std::to_string(seconds_since(t0)) + " s";
        pc = ok ? e.json(1).as_uint() : 0;
        return ok;
    }
    ~AgentSide() {
        if (f.pid > 0) {
            c.call("RunControl", "terminate", {json_quote("P" + std::to_string(f.pid))});
            f.proc.wait_exit(Clock::now() + qrx_test::kWait);
        }
    }
};

// A step from `from` (one of the loop's instructions) that stopped at `to` does not match the
// loop: mode 2 stops count instructions on, mode 3 at another instruction of the loop.
bool wrong_stop(const Loop &loop, int mode, int count, uint64_t from, uint64_t to) {
    if (mode == 2)
        return loop.after(from, count) != to;
    return to == from || loop.next.count(to) == 0;
}

// Steps per second; per step, the CPU time in microseconds of the agent (every thread of it) and
// of the bench's client, and how many times the agent, the client and the fixture were switched
// in (each a wake-up, or a context switch on one CPU).
struct Rate {
    double per_s = 0;
    double agent_us = 0;
    double client_us = 0;
    double agent_runs = 0;
    double client_runs = 0;
    double fixture_runs = 0;
};

// n resumes of mode with count 1, or one resume with count n; 0 when a stop was not where the
// loop's sequence says.
Rate agent_rate(const std::string &path, const Loop &loop, int mode, int n, bool one_resume) {
    AgentSide a;
    if (!a.start(path, loop)) {
        fprintf(stderr, "step_bench: %s\n", a.why.c_str());
        return {};
    }
    int count = one_resume ? n : 1;
    int resumes = one_resume ? 1 : n;
    std::vector<uint64_t> stops;
    stops.reserve(static_cast<size_t>(resumes) + 1);
    stops.push_back(a.pc);
    qrx_bench::Sched agent0 = qrx_bench::sched_of(a.agent.pid());
    qrx_bench::Sched client0 = qrx_bench::sched_of(getpid(), gettid());
    qrx_bench::Sched fixture0 = qrx_bench::sched_of(a.f.pid);
    auto t0 = Clock::now();
    for (int i = 0; i < resumes; i++) {
        if (!a.step(mode, count)) {
            fprintf(stderr, "step_bench: %s (from %#llx)\n", a.why.c_str(),
                    static_cast<unsigned long long>(stops.back()));
            return {};
        }
        stops.push_back(a.pc);
    }
    double s = seconds_since(t0);
    qrx_bench::Sched agent1 = qrx_bench::sched_of(a.agent.pid());
    qrx_bench::Sched client1 = qrx_bench::sched_of(getpid(), gettid());
    qrx_bench::Sched fixture1 = qrx_bench::sched_of(a.f.pid);
    for (size_t i = 1; i < stops.size(); i++) {
        if (wrong_stop(loop, mode, count, stops[i - 1], stops[i])) {
            fprintf(stderr, "step_bench: mode %d count %d from %#llx stopped at %#llx\n", mode,
                    count, static_cast<unsigned long long>(stops[i - 1]),
                    static_cast<unsigned long long>(stops[i]));
            return {};
        }
    }
    return {n / s,
            (agent1.ns - agent0.ns) / 1000 / n,
            (client1.ns - client0.ns) / 1000 / n,
            (agent1.runs - agent0.runs) / n,
            (client1.runs - client0.runs) / n,
            (fixture1.runs - fixture0.runs) / n};
}

// Round trips per second of a command that does nothing to the thread (RunControl getState of the
// stopped thread): the protocol's own share of a count-1 step.
double agent_round_trips(const std::string &path, const Loop &loop, int n) {
    AgentSide a;
    if (!a.start(path, loop))
        return 0;
    auto t0 = Clock::now();
    for (int i = 0; i < n; i++) {
        if (!a.c.call("RunControl", "getState", {json_quote(a.thread)}).ok())
            return 0;
    }
    return n / seconds_since(t0);
}

void row(const std::string &name, double v, double peer, double floor, const Rate &cpu = {}) {
    printf("  %-36s %10.0f", name.c_str(), v);
    if (cpu.agent_us > 0)
        printf("  us/step: agent %5.1f, client %5.1f; runs/step: agent %.2f, client %.2f, "
               "fixture %.2f;",
               cpu.agent_us, cpu.client_us, cpu.agent_runs, cpu.client_runs, cpu.fixture_runs);
    if (peer > 0)
        printf("  (%.2f x gdbserver", v / peer);
    if (floor > 0)
        printf(", %.0f%% of the floor", 100 * v / floor);
    printf("%s\n", peer > 0 ? ")" : "");
}

struct Agent {
    std::string label;
    std::string path;
};

// peers: also the ptrace floor and gdbserver (without them the agent rows are for profiling).
void run_placement(const std::vector<int> &cpus, const std::vector<Agent> &agents, const Loop &loop,
                   int n, bool peers) {
    if (!cpus.empty())
        qrx_bench::bind_process(0, qrx_bench::cpu_set_of(cpus));
    printf("steps/s on CPU%s", cpus.size() == 1 ? "" : "s");
    for (int c : cpus)
        printf(" %d", c);
    printf(" (%d steps):\n", n);
    double floor = peers ? ptrace_rate(n) : 0;
    double gdb_stepi = peers ? gdb_rate("stepi", n, loop) : 0;
    if (peers) {
        row("ptrace floor", floor, 0, 0);
        row("gdbserver stepi", gdb_stepi, 0, floor);
    }
    for (const Agent &a : agents) {
        Rate r = agent_rate(a.path, loop, 2, n, false);
        row(a.label + " mode 2, count 1", r.per_s, gdb_stepi, floor, r);
    }
    for (const Agent &a : agents) {
        Rate r = agent_rate(a.path, loop, 2, n, true);
        row(a.label + " mode 2, count N", r.per_s, gdb_stepi, floor, r);
    }
    for (const Agent &a : agents)
        row(a.label + " getState round trips", agent_round_trips(a.path, loop, n), 0, 0);
    printf("line steps/s:\n");
    int lines = std::max(n / 20, 50);
    double gdb_next = peers ? gdb_rate("next", lines, loop) : 0;
    if (peers)
        row("gdbserver next", gdb_next, 0, 0);
    for (const Agent &a : agents) {
        Rate r = agent_rate(a.path, loop, 3, lines, false);
        row(a.label + " mode 3, count 1", r.per_s, gdb_next, 0, r);
    }
}

} // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    int n = 20000;
    std::vector<Agent> agents;
    bool peers = true;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--no-peers") == 0) {
            peers = false;
        } else if (strcmp(argv[i], "--agent") == 0 && i + 1 < argc) {
            std::string label_path = argv[++i];
            size_t eq = label_path.find('=');
            if (eq == std::string::npos || eq == 0 || eq + 1 == label_path.size()) {
                fprintf(stderr, "step_bench: --agent takes LABEL=PATH, not %s\n", label_path.c_str());
                return 2;
            }
            agents.push_back({label_path.substr(0, eq), label_path.substr(eq + 1)});
        } else if (atoi(argv[i]) > 0) {
            n = atoi(argv[i]);
        } else {
            fprintf(stderr, "usage: step_bench [N] [--no-peers] [--agent LABEL=PATH]...\n");
            return 2;
        }
    }
    if (agents.empty())
        agents.push_back({"agent", qrx_test::build_path("main/agent")});
    Loop loop;
    if (!record_loop(&loop)) {
        fprintf(stderr, "step_bench: cannot record spin_loop's instructions with ptrace\n");
        return 1;
    }
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof(allowed), &allowed);
    std::vector<int> cpus = qrx_bench::idlest_cpus(allowed, 2);
    run_placement(cpus, agents, loop, n, peers);
    if (cpus.size() > 1) {
        cpus.resize(1);
        run_placement(cpus, agents, loop, n, peers);
    }
    return 0;
}
