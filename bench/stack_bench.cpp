// A 162-frame stack trace of a generated -g C++ program (bench/dwarf_bench_gen.py --chain: a
// call chain over 48 units, .debug_info about 30 MB, built on first use into
// /tmp/qrx_stack_bench), stopped in pause() at the chain's end. One copy of the program serves
// every run:
//   AgentCold     a fresh agent attaches through Processes; "getChildren" plus "getContext" of
//                 every frame, timed from the first request to the last reply; the counter
//                 attach_s is the attach before it (the request to the stop event), in which
//                 the agent looks "main" up for its eventpoint and so builds the program's
//                 DWARF cache
//   AgentWarm     the same agent and attach; the trace dropped by a resume and a suspend at the
//                 same place (not timed), the symbol and file caches kept; the same requests
//   GdbNative     `gdb -batch -p PID -ex bt`, the whole run (attach, symbols, bt, detach); the
//                 counter bt_s is the bt alone as gdb's Python timed it
//   Gdbserver     `gdbserver --attach` and gdb's `target remote` + bt, the whole gdb run; bt_s
//                 as above
// After the runs the ratios of gdb's times to the agent's are printed. The machine is shared and
// noisy: compare ratios.
//
// QRX_BENCH_STACK names another program built the same way.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/generated_program.h"
#include "bench/loopback_port.h"
#include "tests/support/process.h"
#include "tests/support/protocol_client.h"

namespace {

using qrx_test::AgentUnderTest;
using qrx_test::Clock;
using qrx_test::json_quote;
using qrx_test::ProtocolClient;
using qrx_test::Reply;

constexpr int kChainFrames = 156; // + pause, chain_wait, main and three C library start-up frames

std::string bench_program() {
    return qrx_bench::generated_program("QRX_BENCH_STACK", "/tmp/qrx_stack_bench",
                                        "--chain " + std::to_string(kChainFrames), "48",
                                        "stack_bench");
}

std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The program waiting in pause() at the end of its chain; lives for the whole run.
struct Debuggee {
    qrx_test::ChildProcess proc;
    pid_t pid = -1;
    bool start() {
        if (!proc.start(bench_program(), {"prog", "wait"}))
            return false;
        std::string rest;
        if (!proc.wait_line("READY ", &rest, Clock::now() + std::chrono::seconds(60)))
            return false;
        pid = atoi(rest.c_str());
        return wait_untraced();
    }
    // Back in pause() with no tracer.
    bool wait_untraced() {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        std::string status = "/proc/" + std::to_string(pid) + "/status";
        std::string sc = "/proc/" + std::to_string(pid) + "/syscall";
        while (slurp(status).find("TracerPid:\t0\n") == std::string::npos ||
               slurp(sc).rfind("34 ", 0) != 0) {
            if (Clock::now() >= deadline)
                return false;
            usleep(1000);
        }
        return true;
    }
    std::string process_id() const { return "P" + std::to_string(pid); }
    std::string thread_id() const { return process_id() + "." + std::to_string(pid); }
};

Debuggee *debuggee = nullptr;

Debuggee *the_debuggee() {
    if (debuggee == nullptr) {
        debuggee = new Debuggee();
        if (!debuggee->start())
            fprintf(stderr, "stack_bench: the program did not start: %s\n",
                    debuggee->proc.describe().c_str());
    }
    return debuggee;
}

// An agent attached to the debuggee through Processes.
struct Session {
    AgentUnderTest agent;
    ProtocolClient client;
    Debuggee *d = nullptr;
    bool start(Debuggee *dbg) {
        d = dbg;
        if (!agent.start() || !client.connect(agent.port()))
            return false;
        Reply r = client.call("Processes", "attach", {json_quote(d->process_id())});
        return r.ok() && qrx_test::error_code(r.fields[0]) == 0 && wait_suspended();
    }
    bool wait_suspended() {
        qrx_test::Event e;
        while (client.wait_event("RunControl", "contextSuspended", &e)) {
            if (e.json(0).text == d->thread_id())
                return true;
        }
        return false;
    }
    // "getChildren" and "getContext" of every frame; the frame count, or -1.
    int trace() {
        Reply r = client.call("StackTrace", "getChildren", {json_quote(d->thread_id())});
        if (!r.ok() || qrx_test::error_code(r.fields[0]) != 0) {
            fprintf(stderr, "stack_bench: getChildren: %s\n", r.describe().c_str());
            return -1;
        }
        std::vector<std::string> tokens;
        for (const qrx_test::Json &id : r.json(1).items)
            tokens.push_back(
                client.send("StackTrace", "getContext", {"[" + json_quote(id.text) + "]"}));
        for (const std::string &t : tokens) {
            Reply c = client.reply(t);
            if (!c.ok() || c.fields.size() < 2 || qrx_test::error_code(c.fields[1]) != 0 ||
                !c.json(0)[0].has("IP")) {
                fprintf(stderr, "stack_bench: getContext: %s\n", c.describe().c_str());
                return -1;
            }
        }
        return static_cast<int>(tokens.size());
    }
    bool resume_and_stop() {
        Reply r = client.call("RunControl", "resume", {json_quote(d->thread_id()), "0", "1"});
        if (!r.ok() || qrx_test::error_code(r.fields[0]) != 0)
            return false;
        r = client.call("RunControl", "suspend", {json_quote(d->thread_id())});
        return r.ok() && qrx_test::error_code(r.fields[0]) == 0 && wait_suspended();
    }
    void detach() {
        client.call("RunControl", "detach", {json_quote(d->process_id())});
        client.close();
        agent.stop();
        d->wait_untraced();
    }
};

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Mean seconds per iteration of each run, for the ratios.
double agent_cold = 0, agent_warm = 0, gdb_native = 0, gdb_remote = 0;
double agent_attach = 0; // the cold run's attach (agent start excluded)

void BM_AgentCold(benchmark::State &state) {
    Debuggee *d = the_debuggee();
    double total = 0, attach_total = 0;
    int frames = 0;
    for (auto _ : state) {
        Session s;
        auto ta = Clock::now();
        if (!s.start(d)) {
            state.SkipWithError("agent or attach failed");
            break;
        }
        attach_total += seconds_since(ta);
        auto t0 = Clock::now();
        frames = s.trace();
        double t = seconds_since(t0);
        s.detach();
        if (frames < 0) {
            state.SkipWithError("stack trace failed");
            break;
        }
        state.SetIterationTime(t);
        total += t;
    }
    state.counters["frames"] = frames;
    if (state.iterations() > 0) {
        agent_cold = total / static_cast<double>(state.iterations());
        agent_attach = attach_total / static_cast<double>(state.iterations());
        state.counters["attach_s"] = agent_attach;
    }
}

void BM_AgentWarm(benchmark::State &state) {
    Debuggee *d = the_debuggee();
    Session s;
    if (!s.start(d) || s.trace() < 0) {
        state.SkipWithError("agent or attach failed");
        return;
    }
    double total = 0;
    int frames = 0;
    for (auto _ : state) {
        if (!s.resume_and_stop()) {
            state.SkipWithError("resume or suspend failed");
            break;
        }
        auto t0 = Clock::now();
        frames = s.trace();
        double t = seconds_since(t0);
        if (frames < 0) {
            state.SkipWithError("stack trace failed");
            break;
        }
        state.SetIterationTime(t);
        total += t;
    }
    s.detach();
    state.counters["frames"] = frames;
    if (state.iterations() > 0)
        agent_warm = total / static_cast<double>(state.iterations());
}

// gdb's run with the target commands before bt: the whole run's seconds and the bt's as gdb's
// Python measured it; false when gdb gave no backtrace of the whole chain.
bool gdb_bt(const std::vector<std::string> &target, double *whole, double *bt) {
    std::vector<std::string> argv = {"gdb", "-batch", "-nx", "-ex", "set pagination off"};
    argv.insert(argv.end(), target.begin(), target.end());
    for (const char *cmd : {"python import time; t0 = time.perf_counter()", "bt",
                            "python print('ELAPSED %.9f' % (time.perf_counter() - t0))"}) {
        argv.push_back("-ex");
        argv.push_back(cmd);
    }
    auto t0 = Clock::now();
    qrx_test::ChildResult r =
        qrx_test::run_child("/usr/bin/gdb", argv, "", std::chrono::seconds(600));
    *whole = seconds_since(t0);
    size_t at = r.out.find("ELAPSED ");
    if (at == std::string::npos || r.out.find("chain0") == std::string::npos)
        return false;
    *bt = strtod(r.out.c_str() + at + 8, nullptr);
    return true;
}

void BM_GdbNative(benchmark::State &state) {
    Debuggee *d = the_debuggee();
    double total = 0, bt_total = 0;
    for (auto _ : state) {
        double whole = 0, bt = 0;
        bool ok = gdb_bt({"-p", std::to_string(d->pid)}, &whole, &bt);
        d->wait_untraced();
        if (!ok) {
            state.SkipWithError("gdb failed");
            break;
        }
        state.SetIterationTime(whole);
        total += whole;
        bt_total += bt;
    }
    if (state.iterations() > 0) {
        gdb_native = total / static_cast<double>(state.iterations());
        state.counters["bt_s"] = bt_total / static_cast<double>(state.iterations());
    }
}

void BM_Gdbserver(benchmark::State &state) {
    Debuggee *d = the_debuggee();
    double total = 0, bt_total = 0;
    for (auto _ : state) {
        int port = qrx_bench::free_loopback_port();
        qrx_test::ChildProcess server;
        qrx_test::ChildOptions opt;
        opt.input_pipe = false;
        if (!server.start("/usr/bin/gdbserver",
                          {"gdbserver", "--once", "--attach", "127.0.0.1:" + std::to_string(port),
                           std::to_string(d->pid)},
                          opt) ||
            !server.wait_error("Listening on port", Clock::now() + std::chrono::seconds(30))) {
            state.SkipWithError("gdbserver failed");
            break;
        }
        double whole = 0, bt = 0;
        bool ok =
            gdb_bt({bench_program(), "-ex", "target remote 127.0.0.1:" + std::to_string(port)},
                   &whole, &bt);
        server.wait_exit(Clock::now() + std::chrono::seconds(30));
        if (server.running())
            server.kill_now();
        d->wait_untraced();
        if (!ok) {
            state.SkipWithError("gdb through gdbserver failed");
            break;
        }
        state.SetIterationTime(whole);
        total += whole;
        bt_total += bt;
    }
    if (state.iterations() > 0) {
        gdb_remote = total / static_cast<double>(state.iterations());
        state.counters["bt_s"] = bt_total / static_cast<double>(state.iterations());
    }
}

} // namespace

BENCHMARK(BM_AgentCold)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentWarm)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GdbNative)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gdbserver)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (agent_cold > 0 && agent_warm > 0) {
        printf("cold: gdb -p / agent %.1fx, gdbserver / agent %.1fx\n", gdb_native / agent_cold,
               gdb_remote / agent_cold);
        printf("warm: gdb -p / agent %.1fx, gdbserver / agent %.1fx\n", gdb_native / agent_warm,
               gdb_remote / agent_warm);
        const double whole = agent_attach + agent_cold;
        printf("attach + cold trace %.3f s: gdb -p / agent %.1fx, gdbserver / agent %.1fx\n", whole,
               gdb_native / whole, gdb_remote / whole);
    }
    if (debuggee != nullptr) {
        debuggee->proc.kill_now();
        delete debuggee;
    }
    return 0;
}
