// Evaluations of a local variable of a stopped debuggee (expr_prog loop, built with the tests:
// the parameter n of loop_steps), in one run:
//   AgentEvaluate   Expressions "evaluate" of the variable's local-variable ID against this
//                   build's agent over TCP loopback, one round trip per iteration;
//   GdbPrint        gdb's `print n` through gdbserver attached to a second copy, timed inside
//                   gdb's Python, per print; gdb keeps registers and memory of a stopped target,
//                   so after the first print it asks gdbserver nothing;
//   GdbPrintFlushed the same with `flushregs` before each print, so that every print reads the
//                   registers and the variable's memory through gdbserver again, as every
//                   evaluate of the agent reads them from the debuggee.
// Compare them by their ratios (the machine is shared). Every process the benchmark starts is
// ended. Run: build/default/bench/expressions_service_bench.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "bench/agent_side.h"

namespace {

using Clock = std::chrono::steady_clock;
using qrx_test::json_quote;

constexpr int kPrints = 2000;

std::string fixture() {
    return qrx_bench::fixture_path("expr_prog");
}

// A copy of the fixture spinning in loop_steps. "ready" comes just before the loop; the copy is
// given a moment to reach it (a thread still in the C library has no n to print).
struct Copy {
    qrx_test::ChildProcess proc;
    bool start() {
        std::string rest;
        if (!proc.start(fixture(), {"expr_prog", "loop"}) ||
            !proc.wait_line("ready", &rest, Clock::now() + std::chrono::seconds(30)))
            return false;
        usleep(100000);
        return true;
    }
};

struct AgentSide {
    qrx_bench::AgentConnection conn;
    Copy copy;
    std::string local_id;
    std::string why;
    bool attached = false;
    bool ready = false;

    AgentSide() {
        if (!conn.start({"-l", "0"})) {
            why = conn.why;
            return;
        }
        if (!copy.start()) {
            why = "fixture did not start";
            return;
        }
        attached = conn.attach(copy.proc.pid());
        if (!attached) {
            why = conn.why;
            return;
        }
        std::string thread =
            "P" + std::to_string(copy.proc.pid()) + "." + std::to_string(copy.proc.pid());
        qrx_test::Reply r = conn.client.call("Expressions", "getChildren", {json_quote(thread)});
        if (r.json(1).items.size() != 1) {
            why = "no local variable n: " + r.describe();
            return;
        }
        local_id = r.json(1)[0].text;
        ready = true;
    }
    ~AgentSide() { conn.end(copy.proc, attached); }
};

void BM_AgentEvaluate(benchmark::State &state) {
    AgentSide *s = qrx_bench::ready_side<AgentSide>(state);
    if (s == nullptr)
        return;
    for (auto _ : state) {
        qrx_test::Reply r =
            s->conn.client.call("Expressions", "evaluate", {json_quote(s->local_id)});
        if (!r.ok() || r.json(0).bytes().size() != 8) {
            state.SkipWithError("evaluate failed");
            break;
        }
    }
}

// gdb against a fresh gdbserver attached to a fresh copy: the seconds per print that gdb's
// Python measured over kPrints prints of n in loop_steps's frame, or a negative value.
double gdb_per_print(bool flush) {
    Copy copy;
    if (!copy.start())
        return -1;
    qrx_test::ChildProcess server;
    std::string why;
    int port = qrx_bench::start_gdbserver(server, true, {std::to_string(copy.proc.pid())}, &why);
    if (port == 0) {
        copy.proc.kill_now();
        return -1;
    }
    std::string loop = std::string("python\nimport time\nt0 = time.perf_counter()\nfor k in range(") +
                       std::to_string(kPrints) + "):\n" +
                       (flush ? "    gdb.execute('flushregs', to_string=True)\n" : "") +
                       "    gdb.execute('print n', to_string=True)\n"
                       "print('ELAPSED %.9f' % (time.perf_counter() - t0))\nend\n";
    std::string script = "/tmp/qrx_expr_bench_" + std::to_string(getpid()) + ".gdb";
    FILE *f = fopen(script.c_str(), "w");
    if (f == nullptr)
        return -1;
    fputs(loop.c_str(), f);
    fclose(f);
    qrx_test::ChildResult r = qrx_test::run_child(
        "/usr/bin/gdb",
        {"gdb", "-batch", "-nx", "-ex", "set pagination off", "-ex",
         "target remote 127.0.0.1:" + std::to_string(port), "-ex", "frame function loop_steps",
         "-x", script, "-ex", "kill", fixture()},
        "", std::chrono::seconds(600));
    unlink(script.c_str());
    server.kill_now();
    copy.proc.kill_now();
    double s = qrx_bench::gdb_elapsed(r.out);
    return s < 0 ? s : s / kPrints;
}

void gdb_bench(benchmark::State &state, bool flush) {
    for (auto _ : state) {
        double s = gdb_per_print(flush);
        if (s < 0) {
            state.SkipWithError("gdb or gdbserver failed");
            break;
        }
        state.SetIterationTime(s);
    }
}

void BM_GdbPrint(benchmark::State &state) {
    gdb_bench(state, false);
}

void BM_GdbPrintFlushed(benchmark::State &state) {
    gdb_bench(state, true);
}

BENCHMARK(BM_AgentEvaluate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GdbPrint)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GdbPrintFlushed)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete qrx_bench::shared_side<AgentSide>();
    return 0;
}
