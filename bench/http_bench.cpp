// Round trips of one small command (Locator "sync") against a real agent on 127.0.0.1, over an
// HTTP keep-alive connection ("/qrx/c/<token>/Locator/sync") and over the plain TCP protocol, in
// one run of one agent. Each iteration does one round trip of each, timed apart, so both see the
// same machine load; the counters give round trips per second of each and the ratio of the HTTP
// round trip's time to the TCP one's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/loopback_port.h"

namespace {

using Clock = std::chrono::steady_clock;

pid_t agent_pid = -1;
int http_port = 0;
int tcp_port = 0;

std::string agent_path() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return "agent";
    std::string self(buf, static_cast<size_t>(n));
    return self.substr(0, self.rfind('/')) + "/../main/agent";
}

// Reads into buf until it holds text (searching from 'from'); false on end or error.
bool read_until(int s, std::string *buf, const std::string &text, size_t from = 0) {
    while (buf->find(text, from) == std::string::npos) {
        char tmp[8192];
        ssize_t n = recv(s, tmp, sizeof(tmp), 0);
        if (n <= 0)
            return false;
        buf->append(tmp, static_cast<size_t>(n));
    }
    return true;
}

// One HTTP response: its head, then Content-Length bytes.
bool read_http(int s, std::string *buf) {
    if (!read_until(s, buf, "\n\n"))
        return false;
    size_t head = buf->find("\n\n") + 2;
    size_t at = buf->find("Content-Length: ");
    if (at == std::string::npos || at > head)
        return false;
    size_t len = static_cast<size_t>(atol(buf->c_str() + at + 16));
    while (buf->size() < head + len) {
        char tmp[8192];
        ssize_t n = recv(s, tmp, sizeof(tmp), 0);
        if (n <= 0)
            return false;
        buf->append(tmp, static_cast<size_t>(n));
    }
    buf->erase(0, head + len);
    return true;
}

bool start_agent() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    std::string path = agent_path();
    agent_pid = fork();
    if (agent_pid == 0) {
        dup2(out[1], 1);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, 2);
        execl(path.c_str(), "agent", "-S", "-s", "HTTP:127.0.0.1:0", "-s", "TCP:127.0.0.1:0",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string line;
    char ch;
    while (line.find('\n') == std::string::npos && read(out[0], &ch, 1) == 1)
        line += ch;
    close(out[0]);
    size_t at = line.find("\"Port\":\"");
    size_t id_at = line.find("\"AgentID\":\"");
    if (at == std::string::npos || id_at == std::string::npos)
        return false;
    http_port = atoi(line.c_str() + at + 8);
    const std::string agent_id = line.substr(id_at + 11, line.find('"', id_at + 11) - id_at - 11);
    // The TCP server's port, from the agent's own peer records.
    int s = qrx_bench::connect_loopback(http_port);
    if (s < 0)
        return false;
    std::string buf;
    bool ok = qrx_bench::send_all(s, "GET /qrx/c/0/Locator/getPeers HTTP/1.1\r\n\r\n") &&
              read_until(s, &buf, "\n]\n");
    close(s);
    // Discovery lists the agents of the whole machine: the record wanted is this agent's.
    for (at = buf.find("{\"ID\":\"TCP:127.0.0.1:"); ok && at != std::string::npos;
         at = buf.find("{\"ID\":\"TCP:127.0.0.1:", at + 1)) {
        std::string peer = buf.substr(at, buf.find('}', at) - at);
        if (peer.find("\"AgentID\":\"" + agent_id + "\"") != std::string::npos) {
            tcp_port = atoi(peer.c_str() + 21);
            break;
        }
    }
    return http_port > 0 && tcp_port > 0;
}

void stop_agent() {
    if (agent_pid <= 0)
        return;
    kill(agent_pid, SIGTERM);
    waitpid(agent_pid, nullptr, 0);
    agent_pid = -1;
}

void BM_SyncRoundTrip_HttpVsTcp(benchmark::State &state) {
    int h = qrx_bench::connect_loopback(http_port);
    int t = qrx_bench::connect_loopback(tcp_port);
    std::string hbuf, tbuf;
    // The TCP side exchanges Hello first.
    const std::string hello("E\0Locator\0Hello\0[\"Locator\"]\0\3\1", 30);
    if (h < 0 || t < 0 || !qrx_bench::send_all(t, hello) || !read_until(t, &tbuf, std::string("\3\1", 2))) {
        state.SkipWithError("cannot connect to the agent");
        return;
    }
    tbuf.clear();
    const std::string http_req =
        "GET /qrx/c/1/Locator/sync HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
    const std::string eom("\3\1", 2);
    unsigned long token = 0;
    double http_s = 0, tcp_s = 0;
    long n = 0;
    for (auto _ : state) {
        auto a = Clock::now();
        if (!qrx_bench::send_all(h, http_req) || !read_http(h, &hbuf)) {
            state.SkipWithError("HTTP round trip failed");
            break;
        }
        // The channel also carries the Locator's events (peers come and go on the machine):
        // the round trip ends with the reply of this command's own token.
        const std::string tok = std::to_string(++token);
        const std::string tcp_req =
            std::string("C\0", 2) + tok + std::string("\0Locator\0sync\0\3\1", 16);
        const std::string reply = std::string("R\0", 2) + tok + std::string("\0", 1);
        auto b = Clock::now();
        if (!qrx_bench::send_all(t, tcp_req) || !read_until(t, &tbuf, reply) ||
            !read_until(t, &tbuf, eom, tbuf.find(reply))) {
            state.SkipWithError("TCP round trip failed");
            break;
        }
        auto c = Clock::now();
        tbuf.erase(0, tbuf.find(eom, tbuf.find(reply)) + 2);
        http_s += std::chrono::duration<double>(b - a).count();
        tcp_s += std::chrono::duration<double>(c - b).count();
        n++;
    }
    close(h);
    close(t);
    if (n > 0 && http_s > 0 && tcp_s > 0) {
        state.counters["http_rt_per_s"] = static_cast<double>(n) / http_s;
        state.counters["tcp_rt_per_s"] = static_cast<double>(n) / tcp_s;
        state.counters["http_over_tcp_time"] = http_s / tcp_s;
    }
}

BENCHMARK(BM_SyncRoundTrip_HttpVsTcp)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (!start_agent()) {
        fprintf(stderr, "http_bench: cannot start the agent at %s\n", agent_path().c_str());
        stop_agent();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stop_agent();
    return 0;
}
