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
// Every process the benchmark starts is ended. Run: build/default/bench/gdb_bench.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "bench/loopback_port.h"
#include "tests/support/process.h"
#include "tests/support/protocol_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using qrx_test::json_quote;

constexpr size_t kMiB = 1 << 20;
constexpr size_t kDumpSize = 64 * kMiB;
constexpr int kSteps = 5000;
constexpr size_t kChunk = 0x1ff0; // fits both servers' packet sizes

std::string fixture(const char *name) {
    return std::string(QRX_BUILD_DIR) + "/tests/fixtures/" + name;
}

// A copy of registers_prog with 64 MiB mapped: its pid and the mapping's address.
struct MemCopy {
    qrx_test::ChildProcess proc;
    pid_t pid = -1;
    uint64_t addr = 0;
    bool start() {
        if (!proc.start(fixture("registers_prog"), {"registers_prog", "bench", "64"}))
            return false;
        std::string rest;
        if (!proc.wait_line("READY ", &rest, Clock::now() + std::chrono::seconds(30)))
            return false;
        std::istringstream in(rest);
        std::string a;
        in >> pid >> a;
        addr = strtoull(a.c_str(), nullptr, 16);
        return pid == proc.pid();
    }
};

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
        if (!net_.ok()) {
            why = "no private network namespace: " + net_.why();
            return;
        }
        port = qrx_bench::free_loopback_port();
        if (!agent_.start({"-l", "0", "-g", std::to_string(port)}) ||
            !client_.connect(agent_.port())) {
            why = "agent: " + agent_.why();
            port = 0;
            return;
        }
        bool ok = memory ? attach_memory() : start_spinner();
        if (!ok)
            port = 0;
    }
    ~AgentSide() override {
        if (!id_.empty()) {
            client_.call("RunControl", "terminate", {json_quote(id_)});
            // The process started through the protocol is no child of ours: wait for it to go.
            pid_t pid = atoi(id_.c_str() + 1);
            auto deadline = Clock::now() + std::chrono::seconds(10);
            while (kill(pid, 0) == 0 && Clock::now() < deadline)
                usleep(10000);
            if (copy_.pid != pid && kill(pid, 0) == 0)
                kill(pid, SIGKILL);
        }
        copy_.proc.wait_exit(Clock::now() + std::chrono::seconds(10));
        copy_.proc.kill_now();
        agent_.stop();
    }

  private:
    bool attach_memory() {
        if (!copy_.start()) {
            why = "fixture did not start";
            return false;
        }
        addr = copy_.addr;
        id_ = "P" + std::to_string(copy_.pid);
        client_.call("Processes", "attach", {json_quote(id_)});
        std::string thread = id_ + "." + id_.substr(1);
        if (!qrx_test::wait_thread_suspended(client_, thread, nullptr,
                                             Clock::now() + std::chrono::seconds(30))) {
            why = "not intercepted";
            return false;
        }
        return true;
    }
    // Started stopped, resumed past its int3 into the spin loop, suspended there.
    bool start_spinner() {
        std::string path = fixture("run_ctrl_prog");
        qrx_test::Reply r =
            client_.call("Processes", "start",
                         {json_quote(""), json_quote(path),
                          "[" + json_quote(path) + ",\"spin\",\"0\"]", "null", "true"});
        id_ = r.json(1)["ID"].text;
        if (id_.empty()) {
            why = "fixture did not start: " + r.describe();
            return false;
        }
        std::string thread = id_ + "." + id_.substr(1);
        auto deadline = Clock::now() + std::chrono::seconds(30);
        // Each stop on its way (entry, main, the int3) is resumed until it runs.
        std::string stat = "/proc/" + id_.substr(1) + "/stat";
        while (Clock::now() < deadline) {
            client_.call("RunControl", "resume", {json_quote(thread), "0", "1"});
            usleep(100000);
            char buf[512] = {};
            FILE *f = fopen(stat.c_str(), "r");
            size_t n = f != nullptr ? fread(buf, 1, sizeof(buf) - 1, f) : 0;
            if (f != nullptr)
                fclose(f);
            const char *paren = strrchr(buf, ')');
            if (n > 0 && paren != nullptr && paren[1] == ' ' && paren[2] != 't')
                break;
        }
        usleep(200000);
        client_.events().clear();
        client_.call("RunControl", "suspend", {json_quote(id_)});
        if (!qrx_test::wait_thread_suspended(client_, thread, nullptr, deadline)) {
            why = "no stop in the spin loop";
            return false;
        }
        return true;
    }
    qrx_test::IsolatedNetwork net_;
    qrx_test::AgentUnderTest agent_;
    qrx_test::ProtocolClient client_;
    MemCopy copy_;
    std::string id_;
};

// gdbserver attached to a memory copy, or running the stepping fixture (which gdb then runs to
// its int3).
class GdbserverSide : public Side {
  public:
    explicit GdbserverSide(bool memory) {
        port = qrx_bench::free_loopback_port();
        last_command = "kill";
        qrx_test::ChildOptions opt;
        opt.input_pipe = false;
        std::vector<std::string> argv = {"gdbserver", "127.0.0.1:" + std::to_string(port)};
        if (memory) {
            if (!copy_.start()) {
                why = "fixture did not start";
                port = 0;
                return;
            }
            addr = copy_.addr;
            argv.insert(argv.begin() + 1, "--attach");
            argv.push_back(std::to_string(copy_.pid));
        } else {
            argv.push_back(fixture("run_ctrl_prog"));
            argv.push_back("spin");
            argv.push_back("0");
        }
        if (!server_.start("/usr/bin/gdbserver", argv, opt)) {
            why = "gdbserver did not start";
            port = 0;
        }
        // Wait until it listens; a probe connection would be taken as the debugger, so the
        // listening socket is looked for in /proc/net/tcp.
        char want[32];
        snprintf(want, sizeof(want), ":%04X 00000000:0000 0A", port);
        auto deadline = Clock::now() + std::chrono::seconds(10);
        bool up = false;
        while (port != 0 && !up && Clock::now() < deadline) {
            FILE *f = fopen("/proc/net/tcp", "r");
            char line[512];
            while (f != nullptr && fgets(line, sizeof(line), f) != nullptr)
                up = up || strstr(line, want) != nullptr;
            if (f != nullptr)
                fclose(f);
            if (!up)
                usleep(20000);
        }
        if (!up) {
            why = "gdbserver does not listen";
            port = 0;
        }
    }
    ~GdbserverSide() override {
        server_.kill_now();
        copy_.proc.kill_now();
    }

  private:
    qrx_test::ChildProcess server_;
    MemCopy copy_;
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
    for (const std::string &c : {std::string("python import time; t0 = time.perf_counter()"), cmd,
                                 std::string("python print('ELAPSED %.9f' % "
                                             "(time.perf_counter() - t0))"),
                                 std::string(side->last_command)}) {
        argv.push_back("-ex");
        argv.push_back(c);
    }
    qrx_test::ChildResult r =
        qrx_test::run_child("/usr/bin/gdb", argv, "", std::chrono::seconds(900));
    size_t at = r.out.find("ELAPSED ");
    if (at == std::string::npos) {
        side->why = "gdb: " + r.describe().substr(0, 400);
        return -1;
    }
    return strtod(r.out.c_str() + at + 8, nullptr);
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
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
            return false;
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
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

BENCHMARK_MAIN();
