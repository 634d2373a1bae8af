// The set-up that the benchmarks timing the agent against gdbserver share: this build's agent in a
// private network namespace with the tests' protocol client, a fixture copy attached through
// Processes, the 64 MiB memory copy of registers_prog, gdbserver started and listening on a port
// of 127.0.0.1, and the seconds gdb's Python printed around a timed command.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bench/loopback_port.h"
#include "tests/support/process.h"
#include "tests/support/protocol_client.h"

namespace qrx_bench {

// A fixture built with the tests.
inline std::string fixture_path(const char *name) {
    return std::string(QRX_BUILD_DIR) + "/tests/fixtures/" + name;
}

// A copy of registers_prog with 64 MiB mapped: its pid and the mapping's address.
struct MemoryCopy {
    qrx_test::ChildProcess proc;
    pid_t pid = -1;
    uint64_t addr = 0;
    bool start() {
        if (!proc.start(fixture_path("registers_prog"), {"registers_prog", "bench", "64"}))
            return false;
        std::string rest;
        if (!proc.wait_line("READY ", &rest,
                            std::chrono::steady_clock::now() + std::chrono::seconds(30)))
            return false;
        std::istringstream in(rest);
        std::string a;
        in >> pid >> a;
        addr = strtoull(a.c_str(), nullptr, 16);
        return pid == proc.pid();
    }
    // The byte at offset in the mapping, as the fixture fills it.
    static uint8_t byte_at(uint64_t offset) { return static_cast<uint8_t>(offset * 7 + 1); }
};

// The agent in a private network namespace (its discovery stays off the machine's network) and a
// protocol client connected to it. After a false start, why says what failed.
struct AgentConnection {
    qrx_test::IsolatedNetwork net;
    qrx_test::AgentUnderTest agent;
    qrx_test::ProtocolClient client;
    std::string why;

    // program: another agent binary than this build's ("" for this build's).
    bool start(const std::vector<std::string> &args, const std::string &program = "") {
        if (!net.ok()) {
            why = "no private network namespace: " + net.why();
            return false;
        }
        if (!agent.start(args, program) || !client.connect(agent.port())) {
            why = "agent: " + agent.why();
            return false;
        }
        return true;
    }
    // Has the agent attach process pid; true once its main thread is intercepted.
    bool attach(pid_t pid) {
        std::string id = "P" + std::to_string(pid);
        client.call("Processes", "attach", {qrx_test::json_quote(id)});
        if (!qrx_test::wait_thread_suspended(client, id + "." + std::to_string(pid), nullptr,
                                             std::chrono::steady_clock::now() +
                                                 std::chrono::seconds(30))) {
            why = "not intercepted";
            return false;
        }
        return true;
    }
    // Has the agent terminate the attached copy proc and waits for it to end; kills it when it
    // lingers, and stops the agent.
    void end(qrx_test::ChildProcess &proc, bool attached) {
        if (attached) {
            client.call("RunControl", "terminate",
                        {qrx_test::json_quote("P" + std::to_string(proc.pid()))});
            proc.wait_exit(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        }
        proc.kill_now();
        agent.stop();
    }
};

// Starts gdbserver with args after its "127.0.0.1:PORT" (a fixture and its arguments, or the pid
// to attach; attach puts --attach first) and waits until it listens. The port, or 0 with why
// set. A probe connection would be taken as the debugger, so the listening socket is looked
// for in /proc/net/tcp.
inline int start_gdbserver(qrx_test::ChildProcess &server, bool attach,
                           const std::vector<std::string> &args, std::string *why) {
    int port = free_loopback_port();
    if (port == 0) {
        *why = "no free loopback port";
        return 0;
    }
    std::vector<std::string> argv = {"gdbserver"};
    if (attach)
        argv.push_back("--attach");
    argv.push_back("127.0.0.1:" + std::to_string(port));
    argv.insert(argv.end(), args.begin(), args.end());
    qrx_test::ChildOptions opt;
    opt.input_pipe = false;
    if (!server.start("/usr/bin/gdbserver", argv, opt)) {
        *why = "gdbserver did not start";
        return 0;
    }
    char want[32];
    snprintf(want, sizeof(want), ":%04X 00000000:0000 0A", port);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        bool up = false;
        FILE *f = fopen("/proc/net/tcp", "r");
        char line[512];
        while (f != nullptr && fgets(line, sizeof(line), f) != nullptr)
            up = up || strstr(line, want) != nullptr;
        if (f != nullptr)
            fclose(f);
        if (up)
            return port;
        if (!server.running())
            break;
        usleep(20000);
    }
    *why = "gdbserver does not listen: " + server.describe();
    return 0;
}

// gdb's Python around a timed command: the line that starts the clock and the one that prints
// "ELAPSED <seconds>", for gdb_elapsed to find.
inline constexpr char kGdbClockStart[] = "python import time; t0 = time.perf_counter()";
inline constexpr char kGdbClockPrint[] =
    "python print('ELAPSED %.9f' % (time.perf_counter() - t0))";

// The seconds of gdb's "ELAPSED" line in out, or a negative value when there is none.
inline double gdb_elapsed(const std::string &out) {
    size_t at = out.find("ELAPSED ");
    return at == std::string::npos ? -1 : strtod(out.c_str() + at + 8, nullptr);
}

// One T for the whole program, made on first use; main deletes it at its end (T's destructor
// ends what it started), since the benchmarks of a run share it.
template <typename T> T *shared_side() {
    static T *side = new T();
    return side;
}

// shared_side<T>(), or NULL once state is skipped with T's why because T is not ready.
template <typename T> T *ready_side(benchmark::State &state) {
    T *side = shared_side<T>();
    if (side->ready)
        return side;
    state.SkipWithError(side->why.c_str());
    return nullptr;
}

} // namespace qrx_bench
