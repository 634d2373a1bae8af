// Conditional breakpoint hits per second on a spinning loop (breakpoints_prog spin: bp_tick once
// per iteration), with a condition that never holds, so every hit is evaluated and the thread
// goes on:
//   agent      this build's agent over the protocol, Condition "bp_count < 0" on bp_tick
//   gdbserver  gdb driving gdbserver (over a pipe) with "break bp_tick if bp_count < 0", with
//              "set breakpoint condition-evaluation target" and then "host"
//   ptrace     the floor: a bare loop of int3 trap, PC back, restore, single-step, re-arm,
//              continue, in this process
// Each run counts the loop's iterations (bp_count read through /proc/<pid>/mem) over a fixed
// window once the hits are flowing, and prints hits/s with the ratios to gdbserver's target-side
// figure and to the floor. Every side runs on the same CPUs: the two idlest ones, then the idlest
// one alone (where each hand-off is a context switch rather than a wake-up on another CPU, and the
// figures vary much less from run to run).
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/cpu_placement.h"
#include "tests/support/process.h"
#include "tests/support/protocol_client.h"

namespace {

using qrx_test::Clock;
using qrx_test::json_quote;

// The counting window; "agent SECONDS" sets a longer one, for tracing the agent meanwhile.
std::chrono::duration<double> window = std::chrono::seconds(2);

struct Fixture {
    qrx_test::ChildProcess proc;
    pid_t pid = -1;
    uint64_t tick = 0, count = 0;
    bool start() {
        if (!proc.start(qrx_test::build_path("tests/fixtures/breakpoints_prog"),
                        {"breakpoints_prog", "spin"}))
            return false;
        std::string rest;
        if (!proc.wait_line("READY ", &rest, Clock::now() + qrx_test::kWait))
            return false;
        std::istringstream in(rest);
        std::string t, c;
        in >> pid >> t >> c;
        tick = strtoull(t.c_str(), nullptr, 16);
        count = strtoull(c.c_str(), nullptr, 16);
        return true;
    }
    int read_byte(uint64_t addr) const {
        std::string path = "/proc/" + std::to_string(pid) + "/mem";
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        uint8_t b = 0;
        int r = -1;
        if (fd >= 0) {
            if (pread(fd, &b, 1, static_cast<off_t>(addr)) == 1)
                r = b;
            close(fd);
        }
        return r;
    }
    pid_t tracer() const {
        std::string path = "/proc/" + std::to_string(pid) + "/status";
        FILE *st = fopen(path.c_str(), "re");
        pid_t t = 0;
        if (st != nullptr) {
            char line[256];
            while (fgets(line, sizeof(line), st) != nullptr) {
                if (strncmp(line, "TracerPid:", 10) == 0)
                    t = static_cast<pid_t>(atoi(line + 10));
            }
            fclose(st);
        }
        return t;
    }
    long read_count() const {
        std::string path = "/proc/" + std::to_string(pid) + "/mem";
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        long v = -1;
        if (fd >= 0) {
            if (pread(fd, &v, sizeof(v), static_cast<off_t>(count)) != sizeof(v))
                v = -1;
            close(fd);
        }
        return v;
    }
};

// Iterations per second over the window, once the loop has made some progress.
double rate(const Fixture &f) {
    long first = f.read_count();
    const auto warm = Clock::now() + std::chrono::seconds(5);
    while (f.read_count() < first + 100 && Clock::now() < warm)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    long a = f.read_count();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(window);
    long b = f.read_count();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return a < 0 || b < 0 ? 0 : (b - a) / s;
}

double agent_rate() {
    qrx_test::AgentUnderTest agent;
    if (!agent.start())
        return 0;
    Fixture f;
    if (!f.start())
        return 0;
    qrx_test::ProtocolClient c;
    if (!c.connect(agent.port()))
        return 0;
    std::string p = "P" + std::to_string(f.pid);
    c.call("Processes", "attach", {json_quote(p)});
    c.call("Breakpoints", "add",
           {"{\"ID\":\"b\",\"Enabled\":true,\"Location\":" + json_quote(std::to_string(f.tick)) +
            ",\"Condition\":\"bp_count < 0\"}"});
    c.call("RunControl", "resume", {json_quote(p + "." + std::to_string(f.pid)), "0", "1"});
    double r = rate(f);
    c.call("RunControl", "terminate", {json_quote(p)});
    f.proc.wait_exit(Clock::now() + qrx_test::kWait);
    return r;
}

double gdbserver_rate(const char *evaluation) {
    Fixture f;
    if (!f.start())
        return 0;
    std::string remote = "target remote | gdbserver - --attach " + std::to_string(f.pid);
    qrx_test::ChildProcess gdb;
    std::string mode = std::string("set breakpoint condition-evaluation ") + evaluation;
    if (!gdb.start("/usr/bin/gdb",
                   {"gdb", "-batch", "-nx", "-ex", "set confirm off", "-ex", "set sysroot /", "-ex",
                    remote, "-ex", mode, "-ex", "break bp_tick if bp_count < 0", "-ex", "continue",
                    qrx_test::build_path("tests/fixtures/breakpoints_prog")}))
        return 0;
    // Measured once gdb has planted the breakpoint (after the prologue) and continued.
    const auto deadline = Clock::now() + qrx_test::kWait;
    bool planted = false;
    while (!planted && Clock::now() < deadline) {
        for (uint64_t a = f.tick; a < f.tick + 16 && !planted; a++)
            planted = f.read_byte(a) == 0xCC;
        if (!planted)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    double r = planted ? rate(f) : 0;
    // gdbserver is gdb's child: ending gdb alone would leave it tracing the fixture, whose exit
    // its parent (this program) would then never see.
    pid_t tracer = f.tracer();
    kill(f.pid, SIGKILL);
    if (tracer > 0)
        kill(tracer, SIGKILL);
    gdb.kill_now();
    return r;
}

double ptrace_rate() {
    Fixture f;
    if (!f.start())
        return 0;
    pid_t pid = f.pid;
    int st = 0;
    if (ptrace(PTRACE_ATTACH, pid, 0, 0) < 0 || waitpid(pid, &st, 0) != pid)
        return 0;
    errno = 0;
    long word = ptrace(PTRACE_PEEKTEXT, pid, f.tick, 0);
    long trap = (word & ~0xFFL) | 0xCC;
    ptrace(PTRACE_POKETEXT, pid, f.tick, trap);
    ptrace(PTRACE_CONT, pid, 0, 0);
    long hits = 0;
    auto t0 = Clock::now();
    const auto end = t0 + std::chrono::duration_cast<Clock::duration>(window);
    while (Clock::now() < end) {
        if (waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st))
            break;
        user_regs_struct regs;
        ptrace(PTRACE_GETREGS, pid, 0, &regs);
        regs.rip -= 1;
        ptrace(PTRACE_SETREGS, pid, 0, &regs);
        ptrace(PTRACE_POKETEXT, pid, f.tick, word);
        ptrace(PTRACE_SINGLESTEP, pid, 0, 0);
        waitpid(pid, &st, 0);
        ptrace(PTRACE_POKETEXT, pid, f.tick, trap);
        ptrace(PTRACE_CONT, pid, 0, 0);
        hits++;
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    kill(pid, SIGKILL);
    ptrace(PTRACE_DETACH, pid, 0, 0);
    f.proc.wait_exit(Clock::now() + qrx_test::kWait);
    return hits / s;
}

// Every side bound to cpus (this process and all it starts).
void run_placement(const std::vector<int> &cpus) {
    if (!cpus.empty())
        qrx_bench::bind_process(0, qrx_bench::cpu_set_of(cpus));
    printf("conditional hits/s (condition never true, one thread) on CPU%s",
           cpus.size() == 1 ? "" : "s");
    for (int c : cpus)
        printf(" %d", c);
    printf(":\n");
    double floor = ptrace_rate();
    printf("  ptrace floor         %10.0f\n", floor);
    double target = gdbserver_rate("target");
    printf("  gdbserver target     %10.0f\n", target);
    double host = gdbserver_rate("host");
    printf("  gdbserver host       %10.0f\n", host);
    double agent = agent_rate();
    printf("  agent                %10.0f  (%.2f x gdbserver target, %.0f%% of the floor)\n", agent,
           target > 0 ? agent / target : 0, floor > 0 ? 100 * agent / floor : 0);
}

} // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    // "agent": the agent's figure alone, for profiling the agent while it runs.
    if (argc > 1 && strcmp(argv[1], "agent") == 0) {
        if (argc > 2 && atof(argv[2]) > 0)
            window = std::chrono::duration<double>(atof(argv[2]));
        printf("  agent                %10.0f\n", agent_rate());
        return 0;
    }
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof(allowed), &allowed);
    std::vector<int> cpus = qrx_bench::idlest_cpus(allowed, 2);
    run_placement(cpus);
    if (cpus.size() > 1) {
        cpus.resize(1);
        run_placement(cpus);
    }
    return 0;
}
