// The stack-sampling profiler against its own baselines, on tests/fixtures/profiler_prog with the
// agent and the program bound to the CPUs idle the longest before the runs (the same on every
// side):
//   SamplesPerSecond/T  T threads spinning in the split loop, each configured with FrameCnt 1;
//                       samples read over a 3 s window, per thread and second (the sampling stop
//                       comes 40 ms after each resume: about 25 is the ceiling)
//   RunTime/M           a fixed CPU-bound run ("work" mode, one thread): M 0 untraced, 1 attached
//                       and resumed, 2 profiled with FrameCnt 1, 3 profiled with FrameCnt 16;
//                       timed from the start gate to the exit
// After the runs the ratios of the run times to the untraced one are printed. The machine is
// shared and noisy: compare ratios.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/cpu_placement.h"
#include "tests/support/process.h"
#include "tests/support/protocol_client.h"

namespace {

using qrx_test::AgentUnderTest;
using qrx_test::Clock;
using qrx_test::json_quote;
using qrx_test::ProtocolClient;
using qrx_test::Reply;

constexpr long kWorkRounds = 10000;

std::string fixture() {
    return std::string(QRX_BUILD_DIR) + "/tests/fixtures/profiler_prog";
}

cpu_set_t agent_cpus, prog_cpus;

void place_once() {
    static bool done = false;
    if (done)
        return;
    done = true;
    cpu_set_t all;
    sched_getaffinity(0, sizeof(all), &all);
    std::vector<int> cpus = qrx_bench::idlest_cpus(all, 5);
    if (cpus.size() < 2) {
        agent_cpus = prog_cpus = all;
        return;
    }
    agent_cpus = qrx_bench::cpu_set_of({cpus[0]});
    prog_cpus = qrx_bench::cpu_set_of(std::vector<int>(cpus.begin() + 1, cpus.end()));
}

std::vector<int> tasks(pid_t pid) {
    std::vector<int> ids;
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (d == nullptr)
        return ids;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.')
            ids.push_back(atoi(e->d_name));
    }
    closedir(d);
    return ids;
}

// The agent, a client and one copy of the fixture; attach() makes the agent trace it.
struct Session {
    AgentUnderTest agent;
    ProtocolClient client;
    qrx_test::ChildProcess prog;
    pid_t pid = -1;
    bool ok = false;

    bool start(const std::vector<std::string> &args, bool with_agent) {
        place_once();
        if (with_agent) {
            if (!agent.start() || !client.connect(agent.port()))
                return false;
            qrx_bench::bind_process(agent.pid(), agent_cpus);
        }
        std::vector<std::string> argv = {"profiler_prog"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string rest;
        if (!prog.start(fixture(), argv) ||
            !prog.wait_line("READY ", &rest, Clock::now() + qrx_test::kWait))
            return false;
        pid = atoi(rest.c_str());
        qrx_bench::bind_process(pid, prog_cpus);
        return ok = true;
    }
    std::string process_id() const { return "P" + std::to_string(pid); }
    std::string thread_id(int tid) const { return process_id() + "." + std::to_string(tid); }
    bool attach() {
        Reply r = client.call("Processes", "attach", {json_quote(process_id())});
        qrx_test::Event e;
        while (client.wait_event("RunControl", "contextSuspended", &e)) {
            if (e.json(0).text == thread_id(pid))
                return r.ok();
        }
        return false;
    }
    bool configure(int frame_cnt) {
        for (int tid : tasks(pid)) {
            Reply r = client.call(
                "Profiler", "configure",
                {json_quote(thread_id(tid)), "{\"FrameCnt\":" + std::to_string(frame_cnt) + "}"});
            if (!r.ok())
                return false;
        }
        return true;
    }
    bool resume() {
        return client.call("RunControl", "resume", {json_quote(process_id()), "0", "1"}).ok();
    }
    // The samples counted by the reads of every thread.
    uint64_t read_samples() {
        uint64_t n = 0;
        for (int tid : tasks(pid)) {
            Reply r = client.call("Profiler", "read", {json_quote(thread_id(tid))});
            for (const qrx_test::Json &v : r.json(1).items) {
                std::string b = v["Data"].bytes();
                for (size_t i = 0; i + 16 <= b.size();) {
                    uint64_t w[2] = {};
                    memcpy(w, b.data() + i, 16);
                    n += w[0];
                    i += 8 * (2 + w[1]);
                }
            }
        }
        return n;
    }
    ~Session() {
        if (ok && agent.port() > 0)
            client.call("RunControl", "terminate", {json_quote(process_id())});
        if (prog.running() && !prog.wait_exit(Clock::now() + qrx_test::kWait))
            prog.kill_now();
    }
};

void BM_SamplesPerSecond(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    Session s;
    if (!s.start({"spin", std::to_string(threads)}, true) || !s.attach() || !s.configure(1) ||
        !s.resume()) {
        state.SkipWithError("could not start, attach or configure the fixture");
        return;
    }
    s.read_samples();
    double rate = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        uint64_t n = s.read_samples();
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        rate = static_cast<double>(n) / secs / threads;
        state.SetIterationTime(secs);
    }
    state.counters["samples_per_s_per_thread"] = rate;
}
BENCHMARK(BM_SamplesPerSecond)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

std::map<int, double> run_times;

void BM_RunTime(benchmark::State &state) {
    const int mode = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::string gate = "/tmp/qrx_profiler_bench_gate_" + std::to_string(getpid());
        unlink(gate.c_str());
        Session s;
        if (!s.start({"work", std::to_string(kWorkRounds), "1", gate}, mode > 0) ||
            (mode > 0 &&
             (!s.attach() || (mode > 1 && !s.configure(mode == 2 ? 1 : 16)) || !s.resume()))) {
            state.SkipWithError("could not start, attach or configure the fixture");
            unlink(gate.c_str());
            return;
        }
        auto t0 = Clock::now();
        FILE *f = fopen(gate.c_str(), "w");
        if (f != nullptr)
            fclose(f);
        bool done = s.prog.wait_exit(Clock::now() + std::chrono::seconds(120));
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        unlink(gate.c_str());
        if (!done) {
            state.SkipWithError("the run did not end");
            return;
        }
        s.ok = false;
        state.SetIterationTime(secs);
        run_times[mode] = secs;
    }
}
BENCHMARK(BM_RunTime)
    ->DenseRange(0, 3)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const char *names[] = {"untraced", "attached", "FrameCnt 1", "FrameCnt 16"};
    if (run_times.count(0)) {
        for (const auto &[mode, secs] : run_times)
            printf("run time %-12s %.3f s  ratio to untraced %.3f\n", names[mode], secs,
                   secs / run_times[0]);
    }
    return 0;
}
