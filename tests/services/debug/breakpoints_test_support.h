// Shared fixture of the end-to-end Breakpoints tests: the real agent in a private network
// namespace, typed protocol clients, and copies of the fixture program breakpoints_prog started
// by the test and attached through Processes. /proc/<pid>/mem, objdump and gdb are the oracles.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/agent_suite.h"
#include "tests/support/process.h"
#include "tests/support/protocol_client.h"

namespace bptest {

using qrx_test::Clock;
using qrx_test::Event;
using qrx_test::Json;
using qrx_test::json_quote;
using qrx_test::kWait;
using qrx_test::ProtocolClient;
using qrx_test::Reply;

constexpr int kErrOther = 0x20001;
constexpr int kErrInvContext = 0x20010;

// The error of a reply field as the agent's own code; 0 for none.
inline int err_of(const std::string &field) {
    return qrx_test::error_code(field);
}

using qrx_test::proc_mem;

// Output of a shell command (gdb among them: not through popen, see sigchld_block.h).
inline std::string run_output(const std::string &cmd) {
    return qrx_test::shell_output(cmd);
}

inline std::string fixture_path() {
    return qrx_test::build_path("tests/fixtures/breakpoints_prog");
}

// A copy of breakpoints_prog with the numbers of its READY line.
struct Debuggee {
    qrx_test::ChildProcess proc;
    pid_t pid = -1;
    uint64_t tick = 0, count = 0, watched = 0, bits = 0, quit = 0, hole = 0;
    bool attached = false;

    bool start(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {"breakpoints_prog"};
        argv.insert(argv.end(), args.begin(), args.end());
        if (!proc.start(fixture_path(), argv))
            return false;
        std::string rest;
        if (!proc.wait_line("READY ", &rest, Clock::now() + kWait))
            return false;
        std::istringstream in(rest);
        std::string t, c, w, b, q, h;
        in >> pid >> t >> c >> w >> b >> q >> h;
        quit = strtoull(q.c_str(), nullptr, 16);
        hole = strtoull(h.c_str(), nullptr, 16);
        tick = strtoull(t.c_str(), nullptr, 16);
        count = strtoull(c.c_str(), nullptr, 16);
        watched = strtoull(w.c_str(), nullptr, 16);
        bits = strtoull(b.c_str(), nullptr, 16);
        return pid == proc.pid();
    }
    std::string process_id() const { return "P" + std::to_string(pid); }
    std::string thread_id() const { return process_id() + "." + std::to_string(pid); }
};

class BreakpointsTest : public qrx_test::AgentSuite<Debuggee> {
  protected:
    // Started and attached; returns once its main thread is intercepted.
    Debuggee *attached(const std::vector<std::string> &args) {
        Debuggee *d = started(args);
        return d != nullptr && attach(d) ? d : nullptr;
    }
    // The next stop of that thread; other events stay queued.
    bool wait_suspended(const std::string &thread, Event *got,
                        Clock::time_point deadline = Clock::now() + kWait) {
        return qrx_test::wait_thread_suspended(client_, thread, got, deadline);
    }
    void resume(const std::string &id) {
        Reply r = client_.call("RunControl", "resume", {json_quote(id), "0", "1"});
        ASSERT_TRUE(r.ok()) << r.describe();
        ASSERT_EQ(err_of(r.fields[0]), 0) << r.describe();
    }
    Reply call(const std::string &name, const std::vector<std::string> &args = {}) {
        return client_.call("Breakpoints", name, args);
    }
    // Adds a breakpoint; the reply must be clean.
    void add(const std::string &bp) {
        Reply r = call("add", {bp});
        ASSERT_TRUE(r.ok()) << r.describe();
        ASSERT_EQ(err_of(r.fields[0]), 0) << r.describe();
    }
    // The status object as the agent wrote it, for failure messages.
    std::string raw_status(const std::string &id) {
        Reply r = call("getStatus", {json_quote(id)});
        return r.fields.size() > 1 ? r.fields[1] : r.describe();
    }
    Json status(const std::string &id) {
        Reply r = call("getStatus", {json_quote(id)});
        return r.json(1);
    }
    // Waits until the status of id satisfies pred (status events or polling getStatus).
    template <typename Pred> bool wait_status(const std::string &id, Pred pred, Json *out) {
        const auto deadline = Clock::now() + kWait;
        while (Clock::now() < deadline) {
            Json s = status(id);
            if (pred(s)) {
                if (out != nullptr)
                    *out = s;
                return true;
            }
            Event e;
            client_.wait_event("Breakpoints", "status", &e,
                               Clock::now() + std::chrono::milliseconds(200));
        }
        return false;
    }
    // The first instance of a status once it is planted or shows an error.
    Json settled_instance(const std::string &id) {
        Json s;
        bool ok = wait_status(
            id,
            [](const Json &st) {
                const Json &i = st["Instances"][0];
                return i.valid() && (i.has("BreakpointType") || i.has("Error"));
            },
            &s);
        EXPECT_TRUE(ok) << "status of " << id << " never settled: " << raw_status(id);
        return s["Instances"][0];
    }
    // Memory get of size bytes as a string (empty on an error).
    std::string mem_get(const std::string &ctx, uint64_t addr, size_t size) {
        Reply r =
            client_.call("Memory", "get",
                         {json_quote(ctx), std::to_string(addr), "1", std::to_string(size), "0"});
        if (!r.ok() || err_of(r.fields[1]) != 0)
            return "";
        return r.json(0).bytes();
    }
    // The first byte objdump lists for the instruction at addr.
    static int objdump_byte(uint64_t addr) {
        char range[96];
        snprintf(range, sizeof(range), "--start-address=0x%llx --stop-address=0x%llx",
                 static_cast<unsigned long long>(addr), static_cast<unsigned long long>(addr + 1));
        std::string out = run_output("objdump -d " + std::string(range) + " " + fixture_path());
        char want[32];
        snprintf(want, sizeof(want), "%llx:", static_cast<unsigned long long>(addr));
        size_t pos = out.find(want);
        if (pos == std::string::npos)
            return -1;
        return static_cast<int>(strtol(out.c_str() + pos + strlen(want), nullptr, 16));
    }

};

} // namespace bptest
