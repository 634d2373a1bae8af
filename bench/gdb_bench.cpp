// The GDB server against gdbserver on the same work, in one run, each side on a fresh copy of
// the same fixture:
//   Dump/<server>    gdb's "dump binary memory" of 64 MiB (registers_prog bench 64, attached),
//                    timed inside gdb;
//   Stepi/<server>   5,000 "stepi" in gdb's Python on run_ctrl_prog spin 0 stopped in its loop,
//                    per step;
//   RawM/<server>    the same 64 MiB read by a bare socket client with m packets of 0x1ff0
//                    bytes in no-ack mode: what the server costs without gdb's own decoding.
// <server> is Agent (this build's agent -g, the copy attached through the protocol), the LABEL of
// an --agent LABEL=PATH (another build's agent, in the same place), or Gdbserver (gdbserver
// 127.0.0.1:PORT). Each work runs on every server before the next work starts, so that the
// servers meet the same moments of a shared machine: compare them by their ratios.
// Beside the times: gdb_us and server_us (Stepi, per step) and gdb_s and server_s (Dump, RawM,
// the whole read), the CPU time gdb and every thread of the server used around the timed part.
// Every side runs on the same CPUs: the two idlest ones, then the idlest one alone (where each
// hand-off is a context switch rather than a wake-up on another CPU).
// Every process the benchmark starts is ended.
// Run: build/default/bench/gdb_bench [--agent LABEL=PATH]... [--steps N] [--gdb-log FILE]
//      [benchmark options]
// --gdb-log appends gdb's remote protocol log ("set debug remote 1", with timestamps) of every
// gdb run to FILE, with the steps' output shown rather than captured: packets per step.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
int steps = 5000;                // --steps
const char *gdb_log = nullptr;   // --gdb-log
constexpr size_t kChunk = 0x1ff0; // fits both servers' packet sizes

// One server with a debuggee stopped under it, at PORT on 127.0.0.1.
class Side {
  public:
    virtual ~Side() = default;
    virtual pid_t server_pid() const = 0;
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
    // program: the agent binary ("" for this build's).
    AgentSide(bool memory, const std::string &program) {
        port = qrx_bench::free_loopback_port();
        if (!conn_.start({"-l", "0", "-g", std::to_string(port)}, program)) {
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
    pid_t server_pid() const override { return conn_.agent.pid(); }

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
    pid_t server_pid() const override { return server_.pid(); }

  private:
    qrx_test::ChildProcess server_;
    qrx_bench::MemoryCopy copy_;
};

// A server the works run on: an agent binary ("" for this build's), or gdbserver.
struct Server {
    std::string label;
    bool agent;
    std::string program;
};

std::unique_ptr<Side> make_side(const Server &server, bool memory) {
    if (server.agent)
        return std::make_unique<AgentSide>(memory, server.program);
    return std::make_unique<GdbserverSide>(memory);
}

// What gdb's Python measured around the timed command: the seconds, gdb's own CPU seconds
// and the server's (every thread); seconds < 0 when gdb printed none.
struct GdbTimes {
    double seconds = -1;
    double gdb_cpu = 0;
    double server_cpu = 0;
};

// Ends the timed command, a Python one: printed only when every gdb command in it succeeded,
// since gdb -batch goes on after a failed command and would time the failure.
constexpr const char *kTimedOk = "print('TIMED OK')";

// gdb against the side with the commands before the timed one, which must print kTimedOk.
GdbTimes gdb_timed(Side *side, const std::vector<std::string> &before, const std::string &timed) {
    std::vector<std::string> argv = {"gdb", "-batch", "-nx", "-ex", "set pagination off", "-ex",
                                     "set remotetimeout 30"};
    if (gdb_log != nullptr) {
        for (const char *c : {"set debug timestamp on", "set debug remote 1"}) {
            argv.push_back("-ex");
            argv.push_back(c);
        }
    }
    argv.push_back("-ex");
    argv.push_back("target remote 127.0.0.1:" + std::to_string(side->port));
    for (const std::string &c : before) {
        argv.push_back("-ex");
        argv.push_back(c);
    }
    std::string cmd = timed;
    for (size_t at; (at = cmd.find("ADDR")) != std::string::npos;)
        cmd.replace(at, 4, std::to_string(side->addr));
    // The server's CPU from its /proc schedstat files, read by gdb's Python just outside the
    // timed command, and gdb's own from its process time.
    std::string server_cpu = "sum(int(open(f).read().split()[0]) for f in glob.glob('/proc/" +
                             std::to_string(side->server_pid()) + "/task/*/schedstat'))";
    std::string start = std::string(qrx_bench::kGdbClockStart) +
                        "; import glob; c0 = time.process_time(); s0 = " + server_cpu;
    std::string print = "python print('CPU %.9f %.9f' % (time.process_time() - c0, (" +
                        server_cpu + " - s0) / 1e9))";
    for (const std::string &c : {start, cmd, std::string(qrx_bench::kGdbClockPrint), print,
                                 std::string(side->last_command)}) {
        argv.push_back("-ex");
        argv.push_back(c);
    }
    qrx_test::ChildResult r =
        qrx_test::run_child("/usr/bin/gdb", argv, "", std::chrono::seconds(900));
    if (gdb_log != nullptr) {
        if (FILE *f = fopen(gdb_log, "a")) {
            fprintf(f, "=== gdb: %s\n", timed.c_str());
            fputs(r.out.c_str(), f);
            fputs(r.err.c_str(), f);
            fclose(f);
        }
    }
    GdbTimes t;
    t.seconds = qrx_bench::gdb_elapsed(r.out);
    size_t at = r.out.find("CPU ");
    if (at == std::string::npos ||
        sscanf(r.out.c_str() + at, "CPU %lf %lf", &t.gdb_cpu, &t.server_cpu) != 2 ||
        r.out.find("TIMED OK") == std::string::npos)
        t.seconds = -1;
    if (t.seconds < 0)
        side->why = "gdb: " + r.describe().substr(0, 400);
    return t;
}

void BM_Dump(benchmark::State &state, const Server &server) {
    for (auto _ : state) {
        std::unique_ptr<Side> side = make_side(server, true);
        if (side->port == 0) {
            state.SkipWithError(side->why.c_str());
            break;
        }
        GdbTimes t = gdb_timed(side.get(), {},
                               "python gdb.execute('dump binary memory /dev/null ADDR ADDR+" +
                                   std::to_string(kDumpSize) + "'); " + kTimedOk);
        if (t.seconds < 0) {
            state.SkipWithError(side->why.c_str());
            break;
        }
        state.SetIterationTime(t.seconds);
        state.counters["gdb_s"] = t.gdb_cpu;
        state.counters["server_s"] = t.server_cpu;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDumpSize));
}

void BM_Stepi(benchmark::State &state, const Server &server) {
    // gdbserver starts the fixture at its entry: run it to its int3, in the loop's function.
    std::vector<std::string> before;
    if (!server.agent)
        before.push_back("continue");
    // With a log the steps print, so that gdb's protocol log is not captured with them.
    std::string loop = "python exec('for i in range(" + std::to_string(steps) +
                       "): gdb.execute(\"stepi\", to_string=" +
                       (gdb_log != nullptr ? "False" : "True") + ")'); " + kTimedOk;
    for (auto _ : state) {
        std::unique_ptr<Side> side = make_side(server, false);
        if (side->port == 0) {
            state.SkipWithError(side->why.c_str());
            break;
        }
        GdbTimes t = gdb_timed(side.get(), before, loop);
        if (t.seconds < 0) {
            state.SkipWithError(side->why.c_str());
            break;
        }
        state.SetIterationTime(t.seconds / steps);
        state.counters["gdb_us"] = t.gdb_cpu / steps * 1e6;
        state.counters["server_us"] = t.server_cpu / steps * 1e6;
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

// Whether the hex reply to an m of n bytes at offset done of the memory copy holds the
// fixture's bytes, sampled at its first, middle and last byte so the check stays out of the
// figure.
bool reply_holds_copy(const std::string &reply, size_t done, size_t n) {
    for (size_t i : {size_t{0}, n / 2, n - 1}) {
        unsigned v = 0;
        if (sscanf(reply.c_str() + 2 * i, "%2x", &v) != 1 ||
            v != qrx_bench::MemoryCopy::byte_at(done + i))
            return false;
    }
    return true;
}

void BM_RawM(benchmark::State &state, const Server &server) {
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<Side> side = make_side(server, true);
        RawRsp raw;
        if (side->port == 0 || !raw.connect_to(side->port)) {
            state.SkipWithError(side->port == 0 ? side->why.c_str() : "no connection");
            break;
        }
        double cpu0 = qrx_bench::process_cpu_ns(side->server_pid());
        state.ResumeTiming();
        std::string reply;
        char req[64];
        const char *failed = nullptr;
        for (size_t done = 0; done < kDumpSize && failed == nullptr; done += kChunk) {
            size_t n = kDumpSize - done < kChunk ? kDumpSize - done : kChunk;
            snprintf(req, sizeof(req), "m%llx,%zx",
                     static_cast<unsigned long long>(side->addr + done), n);
            if (!raw.ask(req, &reply) || reply.size() != 2 * n)
                failed = "m failed";
            else if (!reply_holds_copy(reply, done, n))
                failed = "m answered other bytes than the fixture's";
        }
        if (failed != nullptr) {
            // The library allows no timing calls after the error.
            state.SkipWithError(failed);
            break;
        }
        state.PauseTiming();
        state.counters["server_s"] = (qrx_bench::process_cpu_ns(side->server_pid()) - cpu0) / 1e9;
        raw.close_socket();
        side.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDumpSize));
}

// --- The loopback's floor: a bare exchange of the same sizes, no server behind it. ---

// Reads exactly n bytes from fd; false when the peer has gone.
bool recv_exactly(int fd, char *buf, size_t n) {
    while (n > 0) {
        ssize_t r = recv(fd, buf, n, 0);
        if (r <= 0)
            return false;
        buf += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// rounds round trips of a request_size-byte request and a reply_size-byte reply between this
// process and a forked echo process on the same CPUs, over TCP on 127.0.0.1 without Nagle's
// delay, as gdb and a server exchange packets. The seconds and the CPU seconds of each side;
// seconds < 0 on a failure.
struct EchoTimes {
    double seconds = -1;
    double client_cpu = 0;
    double server_cpu = 0;
};

EchoTimes loopback_echo(size_t request_size, size_t reply_size, int rounds) {
    EchoTimes t;
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (listener >= 0)
            close(listener);
        return t;
    }
    pid_t echo = fork();
    if (echo == 0) {
        int fd = accept(listener, nullptr, nullptr);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        std::vector<char> in(request_size), out(reply_size, '0');
        while (recv_exactly(fd, in.data(), in.size()) &&
               qrx_bench::send_all(fd, out.data(), out.size())) {
        }
        _exit(0);
    }
    close(listener);
    if (echo < 0)
        return t;
    int fd = qrx_bench::connect_loopback(ntohs(a.sin_port));
    std::vector<char> req(request_size, '0'), reply(reply_size);
    double server0 = qrx_bench::process_cpu_ns(echo);
    double client0 = qrx_bench::process_cpu_ns(getpid());
    auto t0 = Clock::now();
    bool ok = fd >= 0;
    for (int i = 0; ok && i < rounds; i++)
        ok = qrx_bench::send_all(fd, req.data(), req.size()) &&
             recv_exactly(fd, reply.data(), reply.size());
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    t.client_cpu = (qrx_bench::process_cpu_ns(getpid()) - client0) / 1e9;
    t.server_cpu = (qrx_bench::process_cpu_ns(echo) - server0) / 1e9;
    if (fd >= 0)
        close(fd);
    int status = 0;
    waitpid(echo, &status, 0);
    if (ok)
        t.seconds = s;
    return t;
}

// Small packets, as a step's: the time of one round trip, and the CPU each side spends on it.
void BM_LoopbackRoundTrip(benchmark::State &state) {
    constexpr int kRounds = 20000;
    for (auto _ : state) {
        EchoTimes t = loopback_echo(16, 6, kRounds);
        if (t.seconds < 0) {
            state.SkipWithError("no loopback connection");
            break;
        }
        state.SetIterationTime(t.seconds / kRounds);
        state.counters["client_us"] = t.client_cpu / kRounds * 1e6;
        state.counters["server_us"] = t.server_cpu / kRounds * 1e6;
    }
}

// The raw client's m exchange (request, and the reply of 0x1ff0 bytes in hex) for the 64 MiB:
// what RawM would read with a server that costs nothing.
void BM_LoopbackM(benchmark::State &state) {
    const int rounds = static_cast<int>((kDumpSize + kChunk - 1) / kChunk);
    for (auto _ : state) {
        EchoTimes t = loopback_echo(strlen("$m7ffff7a00000,1ff0#00"), 2 * kChunk + 4, rounds);
        if (t.seconds < 0) {
            state.SkipWithError("no loopback connection");
            break;
        }
        state.SetIterationTime(t.seconds);
        state.counters["server_s"] = t.server_cpu;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDumpSize));
}

} // namespace

int main(int argc, char **argv) {
    // Our options first; the rest are the benchmark library's.
    std::vector<Server> servers = {{"Agent", true, ""}};
    int kept = 1;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (strcmp(arg, "--agent") == 0 && i + 1 < argc) {
            std::string label_path = argv[++i];
            size_t eq = label_path.find('=');
            if (eq == std::string::npos || eq == 0 || eq + 1 == label_path.size()) {
                fprintf(stderr, "gdb_bench: --agent takes LABEL=PATH, not %s\n",
                        label_path.c_str());
                return 2;
            }
            servers.push_back({label_path.substr(0, eq), true, label_path.substr(eq + 1)});
        } else if (strcmp(arg, "--steps") == 0 && i + 1 < argc && atoi(argv[i + 1]) > 0) {
            steps = atoi(argv[++i]);
        } else if (strcmp(arg, "--gdb-log") == 0 && i + 1 < argc) {
            gdb_log = argv[++i];
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    servers.push_back({"Gdbserver", false, ""});
    // Work by work, every server in turn, then the loopback's floor for that work (none for
    // the dump, where gdb's own decoding sets the pace).
    using Work = void (*)(benchmark::State &, const Server &);
    using Floor = void (*)(benchmark::State &);
    const struct {
        const char *name;
        Work work;
        Floor floor;
    } works[] = {{"Dump", BM_Dump, nullptr},
                 {"Stepi", BM_Stepi, BM_LoopbackRoundTrip},
                 {"RawM", BM_RawM, BM_LoopbackM}};
    for (const auto &w : works) {
        for (const Server &server : servers) {
            auto *b = benchmark::RegisterBenchmark(
                (std::string("BM_") + w.name + "/" + server.label).c_str(), w.work, server);
            b->Iterations(1);
            if (w.work == BM_RawM)
                b->UseRealTime();
            else
                b->UseManualTime();
        }
        if (w.floor != nullptr) {
            const char *name = w.floor == BM_LoopbackM ? "BM_RawM/Loopback" : "BM_RoundTrip/Loopback";
            benchmark::RegisterBenchmark(name, w.floor)->Iterations(1)->UseManualTime();
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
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
