// Memory reads of a stopped debuggee (registers_prog bench 64, built with the tests), three ways,
// in one run:
//   Agent/<size>    Memory get of 4 KiB, 1 MiB and 64 MiB against this build's agent over TCP
//                   loopback (the debuggee attached through Processes), and Agent8/10000: one
//                   8-byte get per iteration;
//   BareTcp/<size>  a bare TCP round trip on loopback with the same request and reply sizes: a
//                   thread answers each request with that many bytes;
//   Gdbserver/<size> gdb's "dump binary memory" through gdbserver 127.0.0.1:PORT attached to a
//                   second copy, timed inside gdb; Gdbserver8: 10,000 8-byte reads in gdb's
//                   Python, per read.
// Throughput is bytes_per_second; compare the ways by their ratios (the machine is shared).
// Every process the benchmark starts is ended. Run: build/default/bench/memory_bench.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "bench/agent_side.h"

namespace {

using qrx_test::json_quote;

constexpr size_t kMiB = 1 << 20;

using Copy = qrx_bench::MemoryCopy;

// A lean protocol client for the timed gets: it sends the command and scans the reply as it
// arrives, skipping raw binary blocks without copying them (the typed client of the tests decodes
// every message again from its start whenever more bytes come, which would dominate here).
class LeanClient {
  public:
    ~LeanClient() {
        if (fd_ >= 0)
            close(fd_);
    }
    // Connects, reads the agent's Hello and offers ZeroCopy, so data come as raw blocks.
    bool connect_to(int port) {
        fd_ = qrx_bench::connect_loopback(port);
        if (fd_ < 0 || !read_message(nullptr))
            return false;
        const char hello_bytes[] = "E\0Locator\0Hello\0[\"ZeroCopy\"]\0\3\1";
        std::string hello(hello_bytes, sizeof(hello_bytes) - 1);
        return write_all(hello);
    }
    // One command (fields without their zero bytes); true once its reply has come, *reply_size
    // the reply's bytes on the wire.
    bool call(const std::vector<std::string> &fields, size_t *reply_size) {
        std::string m;
        for (const std::string &f : fields)
            m += f + std::string(1, '\0');
        m += "\3\1";
        if (!write_all(m))
            return false;
        std::string want = std::string("R\0", 2) + fields[1] + std::string(1, '\0');
        for (;;) {
            std::string head;
            size_t n = 0;
            if (!read_message(&head, &n))
                return false;
            if (head.compare(0, want.size(), want) == 0) {
                *reply_size = n;
                return true;
            }
        }
    }

  private:
    bool write_all(const std::string &s) {
        size_t done = 0;
        while (done < s.size()) {
            ssize_t r = write(fd_, s.data() + done, s.size() - done);
            if (r <= 0)
                return false;
            done += static_cast<size_t>(r);
        }
        return true;
    }
    int next() {
        if (pos_ == len_) {
            ssize_t r = read(fd_, buf_, sizeof(buf_));
            if (r <= 0)
                return -1;
            pos_ = 0;
            len_ = static_cast<size_t>(r);
        }
        return static_cast<unsigned char>(buf_[pos_++]);
    }
    // Reads one message; its first decoded bytes (up to 64, raw blocks excluded) go to *head.
    bool read_message(std::string *head, size_t *size = nullptr) {
        size_t total = 0;
        for (;;) {
            int ch = next();
            if (ch < 0)
                return false;
            total++;
            if (ch != 3) {
                if (head != nullptr && head->size() < 64)
                    head->push_back(static_cast<char>(ch));
                continue;
            }
            int code = next();
            if (code == 1)
                break;
            if (code != 3)
                continue; // an escaped 3, or the end of the stream seen by the next read
            size_t block = 0;
            for (int shift = 0; shift < 35; shift += 7) {
                int b = next();
                if (b < 0)
                    return false;
                block |= static_cast<size_t>(b & 0x7f) << shift;
                if ((b & 0x80) == 0)
                    break;
            }
            total += block;
            while (block > 0) {
                if (pos_ == len_ && next() >= 0)
                    pos_--;
                size_t take = len_ - pos_ < block ? len_ - pos_ : block;
                if (take == 0)
                    return false;
                pos_ += take;
                block -= take;
            }
        }
        if (size != nullptr)
            *size = total;
        return true;
    }
    int fd_ = -1;
    char buf_[1 << 20];
    size_t pos_ = 0;
    size_t len_ = 0;
};

// The agent with one attached, intercepted copy; made once, for every Agent benchmark.
struct AgentSide {
    qrx_bench::AgentConnection conn;
    LeanClient lean;
    Copy copy;
    std::string id;
    std::string why;
    bool ready = false;
    unsigned long token = 0;

    AgentSide() {
        if (!conn.start({"-l", "0"})) {
            why = conn.why;
            return;
        }
        if (!copy.start()) {
            why = "fixture did not start";
            return;
        }
        id = "P" + std::to_string(copy.pid);
        ready = conn.attach(copy.pid);
        if (!ready)
            why = conn.why;
        else if (!lean.connect_to(conn.agent.port()))
            why = "lean client", ready = false;
    }
    ~AgentSide() { conn.end(copy.proc, ready); }
    // One Memory get; false when it failed.
    bool get(uint64_t addr, size_t size) {
        size_t n = 0;
        return lean.call({"C", std::to_string(++token), "Memory", "get", json_quote(id),
                          std::to_string(addr), "8", std::to_string(size), "0"},
                         &n) &&
               n > size;
    }
};

void BM_Agent(benchmark::State &state) {
    AgentSide *s = qrx_bench::ready_side<AgentSide>(state);
    if (s == nullptr)
        return;
    size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        if (!s->get(s->copy.addr, size)) {
            state.SkipWithError("Memory get failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_Agent8(benchmark::State &state) {
    AgentSide *s = qrx_bench::ready_side<AgentSide>(state);
    if (s == nullptr)
        return;
    uint64_t at = 0;
    for (auto _ : state) {
        if (!s->get(s->copy.addr + at, 8)) {
            state.SkipWithError("Memory get failed");
            break;
        }
        at = (at + 8) % (64 * kMiB);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 8));
}

// The same round trip without memory access or run-control lock: Memory getContext.
void BM_AgentGetContext(benchmark::State &state) {
    AgentSide *s = qrx_bench::ready_side<AgentSide>(state);
    if (s == nullptr)
        return;
    for (auto _ : state) {
        size_t n = 0;
        if (!s->lean.call(
                {"C", std::to_string(++s->token), "Memory", "getContext", json_quote(s->id)}, &n)) {
            state.SkipWithError("Memory getContext failed");
            break;
        }
    }
}

// --- The bare TCP round trip: a thread answers each request with the reply's size in bytes. ---

bool read_full(int fd, char *p, size_t n) {
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool write_full(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t r = write(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The request: a Memory get command's size on the wire, ending in the reply size it asks for.
constexpr size_t kRequest = 64;

void BM_BareTcp(benchmark::State &state) {
    size_t size = static_cast<size_t>(state.range(0));
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(ls, 1) != 0 ||
        getsockname(ls, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(ls);
        state.SkipWithError("no loopback socket");
        return;
    }
    std::thread server([ls] {
        int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        std::string req(kRequest, '\0');
        std::string reply;
        while (read_full(fd, req.data(), kRequest)) {
            size_t n = strtoull(req.c_str(), nullptr, 10);
            if (reply.size() < n)
                reply.assign(n, 'x');
            if (!write_full(fd, reply.data(), n))
                break;
        }
        close(fd);
    });
    int fd = qrx_bench::connect_loopback(ntohs(a.sin_port));
    if (fd < 0) {
        state.SkipWithError("no connection");
        shutdown(ls, SHUT_RDWR); // wakes the server's accept, which would wait for ever
        server.join();
        close(ls);
        return;
    }
    std::string req(kRequest, '\0');
    snprintf(req.data(), kRequest, "%zu", size);
    std::string buf(size, '\0');
    for (auto _ : state) {
        if (!write_full(fd, req.data(), kRequest) || !read_full(fd, buf.data(), size)) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    close(fd);
    server.join();
    close(ls);
}

// --- gdb through gdbserver on a second copy. ---

// Runs gdb against a fresh gdbserver attached to a fresh copy with the timed commands; the
// seconds that gdb's Python measured around them, or a negative value.
double gdb_timed(const std::string &timed) {
    Copy copy;
    if (!copy.start())
        return -1;
    qrx_test::ChildProcess server;
    std::string why;
    int port = qrx_bench::start_gdbserver(server, true, {std::to_string(copy.pid)}, &why);
    if (port == 0) {
        copy.proc.kill_now();
        return -1;
    }
    std::string addr = std::to_string(copy.addr);
    std::string cmd = timed;
    for (size_t at; (at = cmd.find("ADDR")) != std::string::npos;)
        cmd.replace(at, 4, addr);
    qrx_test::ChildResult r = qrx_test::run_child(
        "/usr/bin/gdb",
        {"gdb", "-batch", "-nx", "-ex", "set pagination off", "-ex",
         "target remote 127.0.0.1:" + std::to_string(port), "-ex", qrx_bench::kGdbClockStart, "-ex",
         cmd, "-ex", qrx_bench::kGdbClockPrint, "-ex", "kill"},
        "", std::chrono::seconds(600));
    server.kill_now();
    copy.proc.kill_now();
    return qrx_bench::gdb_elapsed(r.out);
}

void BM_Gdbserver(benchmark::State &state) {
    size_t size = static_cast<size_t>(state.range(0));
    std::string dump = "dump binary memory /dev/null ADDR ADDR+" + std::to_string(size);
    for (auto _ : state) {
        double s = gdb_timed(dump);
        if (s < 0) {
            state.SkipWithError("gdb or gdbserver failed");
            break;
        }
        state.SetIterationTime(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_Gdbserver8(benchmark::State &state) {
    const int reads = 10000;
    // gdb's -ex takes one line: the loop goes on one line with exec.
    std::string loop = "python inf = gdb.selected_inferior(); exec('for i in range(" +
                       std::to_string(reads) + "): inf.read_memory(ADDR + 8 * i, 8)')";
    for (auto _ : state) {
        double s = gdb_timed(loop);
        if (s < 0) {
            state.SkipWithError("gdb or gdbserver failed");
            break;
        }
        state.SetIterationTime(s / reads);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 8));
}

} // namespace

BENCHMARK(BM_Agent)->Arg(4096)->Arg(kMiB)->Arg(64 * kMiB)->UseRealTime();
BENCHMARK(BM_Agent8)->Iterations(10000)->UseRealTime();
BENCHMARK(BM_AgentGetContext)->Iterations(10000)->UseRealTime();
BENCHMARK(BM_BareTcp)->Arg(4096)->Arg(kMiB)->Arg(64 * kMiB)->UseRealTime();
BENCHMARK(BM_BareTcp)->Name("BareTcp8")->Arg(8)->Iterations(10000)->UseRealTime();
BENCHMARK(BM_Gdbserver)->Arg(4096)->Arg(kMiB)->Iterations(3)->UseManualTime();
BENCHMARK(BM_Gdbserver)->Arg(64 * kMiB)->Iterations(1)->UseManualTime();
BENCHMARK(BM_Gdbserver8)->Iterations(1)->UseManualTime();

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete qrx_bench::shared_side<AgentSide>();
    return 0;
}
