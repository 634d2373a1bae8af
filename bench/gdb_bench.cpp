// The GDB server against gdbserver on the same work, in one run, each side on a fresh copy of
// the same fixture:
//   Dump/<server>    gdb's "dump binary memory" of 64 MiB (registers_prog bench 64, attached),
//                    timed inside gdb;
//   Stepi/<server>   5,000 "stepi" in gdb's Python on run_ctrl_prog spin 0 stopped in its loop,
//                    per step;
//   RawM/<server>    the same 64 MiB read by a bare socket client with m packets of 0x1ff0
//                    bytes in no-ack mode: what the server costs without gdb's own decoding.
// <server> is Agent (this build's agent -g, the copy attached through the protocol) or
// Gdbserver (gdbserver 127.0.0.1:PORT). Compare the two by their ratio: the machine is shared.
// Every side runs on the same CPUs: the two idlest ones, then the idlest one alone (where each
// hand-off is a context switch rather than a wake-up on another CPU).
// Every process the benchmark starts is ended. Run: build/default/bench/gdb_bench.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/agent_side.h"
#include "bench/cpu_placement.h"
#include "tests/support/process.h"
#include "tests/support/protocol_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using qrx_bench::fixture_path;
using qrx_test::json_quote;

constexpr size_t kMiB = 1 << 20;
constexpr size_t kDumpSize = 64 * kMiB;
constexpr int kSteps = 5000;
constexpr size_t kChunk = 0x1ff0; // fits both servers' packet sizes

// One server with a debuggee stopped under it, at PORT on 127.0.0.1.
class Side {
  public:
    virtual ~Side() = default;
    int port = 0;
    uint64_t addr = 0; // the 64 MiB mapping of the memory fixture
    std::string why;
    // gdb's last command: the agent ends its debuggee itself; gdbserver's, started by it, would
    // run on after a detach.
    const char *last_command = "detach";
};

// The agent with -g, the debuggee attached (memory fixture) or started and run into its spin
// loop (stepping fixture) through the protocol.
class AgentSide : public Side {
  public:
    explicit AgentSide(bool memory) {
        port = qrx_bench::free_loopback_port();
        if (!conn_.start({"-l", "0", "-g", std::to_string(port)})) {
            why = conn_.why;
            port = 0;
            return;
        }
        bool ok = memory ? attach_memory() : start_spinner();
        if (!ok)
            port = 0;
    }
    ~AgentSide() override {
        if (!spinner_.empty()) {
            conn_.client.call("RunControl", "terminate", {json_quote(spinner_)});
            // The process started through the protocol is no child of ours: wait for it to go.
            pid_t pid = atoi(spinner_.c_str() + 1);
            auto deadline = Clock::now() + std::chrono::seconds(10);
            while (kill(pid, 0) == 0 && Clock::now() < deadline)
                usleep(10000);
            if (kill(pid, 0) == 0)
                kill(pid, SIGKILL);
        }
        conn_.end(copy_.proc, copy_attached_);
    }

  private:
    bool attach_memory() {
        if (!copy_.start()) {
            why = "fixture did not start";
            return false;
        }
        addr = copy_.addr;
        copy_attached_ = true;
        if (!conn_.attach(copy_.pid)) {
            why = conn_.why;
            return false;
        }
        return true;
    }
    // Started stopped, run to main (where run control stops a process it started), resumed past
    // its int3 into the spin loop and suspended there.
    bool start_spinner() {
        std::string path = fixture_path("run_ctrl_prog");
        qrx_test::ProtocolClient &client = conn_.client;
        qrx_test::Reply r =
            client.call("Processes", "start",
                        {json_quote(""), json_quote(path),
                         "[" + json_quote(path) + ",\"spin\",\"0\"]", "null", "true"});
        spinner_ = r.json(1)["ID"].text;
        if (spinner_.empty()) {
            why = "fixture did not start: " + r.describe();
            return false;
        }
        std::string thread = spinner_ + "." + spinner_.substr(1);
        auto deadline = Clock::now() + std::chrono::seconds(30);
        for (const char *stop : {"entry", "main"}) {
            if (!qrx_test::wait_thread_suspended(client, thread, nullptr, deadline)) {
                why = std::string("no stop at ") + stop;
                return false;
            }
            client.call("RunControl", "resume", {json_quote(thread), "0", "1"});
        }
        // Past main it reaches its int3 and spins at once: a moment later it is in the loop.
        usleep(200000);
        client.events().clear();
        client.call("RunControl", "suspend", {json_quote(spinner_)});
        if (!qrx_test::wait_thread_suspended(client, thread, nullptr, deadline)) {
            why = "no stop in the spin loop";
            return false;
        }
        return true;
    }
    qrx_bench::AgentConnection conn_;
    qrx_bench::MemoryCopy copy_;
    bool copy_attached_ = false;
    std::string spinner_; // the stepping fixture's process ID
};

// gdbserver attached to a memory copy, or running the stepping fixture (which gdb then runs to
// its int3).
class GdbserverSide : public Side {
  public:
    explicit GdbserverSide(bool memory) {
        last_command = "kill";
        std::vector<std::string> args;
        if (memory) {
            if (!copy_.start()) {
                why = "fixture did not start";
                return;
            }
            addr = copy_.addr;
            args = {std::to_string(copy_.pid)};
        } else {
            args = {fixture_path("run_ctrl_prog"), "spin", "0"};
        }
        port = qrx_bench::start_gdbserver(server_, memory, args, &why);
    }
    ~GdbserverSide() override {
        server_.kill_now();
        copy_.proc.kill_now();
    }

  private:
    qrx_test::ChildProcess server_;
    qrx_bench::MemoryCopy copy_;
};

std::unique_ptr<Side> make_side(bool agent, bool memory) {
    if (agent)
        return std::make_unique<AgentSide>(memory);
    return std::make_unique<GdbserverSide>(memory);
}

// gdb against the side with the commands before the timed one; the seconds gdb's Python
// measured around the timed command, or a negative value.
double gdb_timed(Side *side, const std::vector<std::string> &before, const std::string &timed) {
    std::vector<std::string> argv = {"gdb",
                                     "-batch",
                                     "-nx",
                                     "-ex",
                                     "set pagination off",
                                     "-ex",
                                     "set remotetimeout 30",
                                     "-ex",
                                     "target remote 127.0.0.1:" + std::to_string(side->port)};
    for (const std::string &c : before) {
        argv.push_back("-ex");
        argv.push_back(c);
    }
    std::string cmd = timed;
    for (size_t at; (at = cmd.find("ADDR")) != std::string::npos;)
        cmd.replace(at, 4, std::to_string(side->addr));
    for (const std::string &c : {std::string(qrx_bench::kGdbClockStart), cmd,
                                 std::string(qrx_bench::kGdbClockPrint),
                                 std::string(side->last_command)}) {
        argv.push_back("-ex");
        argv.push_back(c);
    }
    qrx_test::ChildResult r =
        qrx_test::run_child("/usr/bin/gdb", argv, "", std::chrono::seconds(900));
    double s = qrx_bench::gdb_elapsed(r.out);
    if (s < 0)
        side->why = "gdb: " + r.describe().substr(0, 400);
    return s;
}

void BM_Dump(benchmark::State &state, bool agent) {
    for (auto _ : state) {
        std::unique_ptr<Side> side = make_side(agent, true);
        if (side->port == 0) {
            state.SkipWithError(side->why.c_str());
            break;
        }
        double s = gdb_timed(side.get(), {},
                             "dump binary memory /dev/null ADDR ADDR+" + std::to_string(kDumpSize));
        if (s < 0) {
            state.SkipWithError(side->why.c_str());
            break;
        }
        state.SetIterationTime(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDumpSize));
}

void BM_Stepi(benchmark::State &state, bool agent) {
    // gdbserver starts the fixture at its entry: run it to its int3, in the loop's function.
    std::vector<std::string> before;
    if (!agent)
        before.push_back("continue");
    std::string loop = "python exec('for i in range(" + std::to_string(kSteps) +
                       "): gdb.execute(\"stepi\", to_string=True)')";
    for (auto _ : state) {
        std::unique_ptr<Side> side = make_side(agent, false);
        if (side->port == 0) {
            state.SkipWithError(side->why.c_str());
            break;
        }
        double s = gdb_timed(side.get(), before, loop);
        if (s < 0) {
            state.SkipWithError(side->why.c_str());
            break;
        }
        state.SetIterationTime(s / kSteps);
    }
}

// --- The bare client: m packets in no-ack mode. ---

class RawRsp {
  public:
    ~RawRsp() { close_socket(); }
    void close_socket() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    bool connect_to(int port) {
        fd_ = qrx_bench::connect_loopback(port);
        if (fd_ < 0)
            return false;
        std::string r;
        return ask("QStartNoAckMode", &r) && r == "OK" && ask("Hg0", &r) && r == "OK";
    }
    // One packet; its reply's data in *reply.
    bool ask(const std::string &data, std::string *reply) {
        unsigned sum = 0;
        for (char ch : data)
            sum += static_cast<uint8_t>(ch);
        char tail[8];
        snprintf(tail, sizeof(tail), "#%02x", sum & 0xff);
        std::string p = "$" + data + tail;
        if (write(fd_, p.data(), p.size()) != static_cast<ssize_t>(p.size()))
            return false;
        for (;;) {
            size_t dollar = buf_.find('$');
            size_t hash = dollar == std::string::npos ? std::string::npos : buf_.find('#', dollar);
            if (hash != std::string::npos && buf_.size() >= hash + 3) {
                reply->assign(buf_, dollar + 1, hash - dollar - 1);
                buf_.erase(0, hash + 3);
                return true;
            }
            char tmp[65536];
            ssize_t n = read(fd_, tmp, sizeof(tmp));
            if (n <= 0)
                return false;
            buf_.append(tmp, static_cast<size_t>(n));
        }
    }

  private:
    int fd_ = -1;
    std::string buf_;
};

void BM_RawM(benchmark::State &state, bool agent) {
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<Side> side = make_side(agent, true);
        RawRsp raw;
        if (side->port == 0 || !raw.connect_to(side->port)) {
            state.SkipWithError(side->port == 0 ? side->why.c_str() : "no connection");
            break;
        }
        state.ResumeTiming();
        std::string reply;
        char req[64];
        for (size_t done = 0; done < kDumpSize; done += kChunk) {
            size_t n = kDumpSize - done < kChunk ? kDumpSize - done : kChunk;
            snprintf(req, sizeof(req), "m%llx,%zx",
                     static_cast<unsigned long long>(side->addr + done), n);
            if (!raw.ask(req, &reply) || reply.size() != 2 * n) {
                state.SkipWithError("m failed");
                break;
            }
        }
        state.PauseTiming();
        raw.close_socket();
        side.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDumpSize));
}

} // namespace

BENCHMARK_CAPTURE(BM_Dump, Agent, true)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_Dump, Gdbserver, false)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_Stepi, Agent, true)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_Stepi, Gdbserver, false)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_RawM, Agent, true)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_RawM, Gdbserver, false)->Iterations(1)->UseRealTime();

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof(allowed), &allowed);
    std::vector<int> cpus = qrx_bench::idlest_cpus(allowed, 2);
    // Each placement in a child of its own (the benchmark library runs its list once per
    // process), bound with all it starts (servers, gdb, fixtures) to cpus.
    auto run_on = [](const std::vector<int> &on) {
        printf("every side on CPU%s", on.size() == 1 ? "" : "s");
        for (int c : on)
            printf(" %d", c);
        printf(":\n");
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            if (!on.empty())
                qrx_bench::bind_process(0, qrx_bench::cpu_set_of(on));
            benchmark::RunSpecifiedBenchmarks();
            fflush(nullptr);
            _exit(0);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            fprintf(stderr, "gdb_bench: the run on these CPUs failed\n");
            return false;
        }
        return true;
    };
    bool ok = run_on(cpus);
    if (cpus.size() > 1) {
        cpus.resize(1);
        ok = run_on(cpus) && ok;
    }
    benchmark::Shutdown();
    return ok ? 0 : 1;
}
