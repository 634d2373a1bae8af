// Shared fixture of the end-to-end Memory, MemoryMap and Registers tests: the real agent in a
// private network namespace, a typed protocol client, and copies of the fixture program
// registers_prog started by the test and attached through Processes, so that RunControl
// intercepts them. /proc of the debuggee is the oracle.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/agent_suite.h"
#include "tests/support/process.h"
#include "tests/support/protocol_client.h"

namespace memtest {

using qrx_test::Clock;
using qrx_test::Event;
using qrx_test::Json;
using qrx_test::json_base64;
using qrx_test::json_quote;
using qrx_test::kWait;
using qrx_test::ProtocolClient;
using qrx_test::Reply;

constexpr int kErrInvDataSize = 0x2000f;
constexpr int kErrInvContext = 0x20010;
constexpr int kErrUnsupported = 0x20017;

// The error of a reply field as the agent's own code; 0 for none.
inline int err_of(const std::string &field) {
    return qrx_test::error_code(field);
}

using qrx_test::proc_mem;

inline std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The state letter of a process in /proc/<pid>/stat.
inline char proc_state(pid_t pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t pos = stat.rfind(')');
    return pos == std::string::npos || pos + 2 >= stat.size() ? 0 : stat[pos + 2];
}

template <typename Cond> bool eventually(Cond cond) {
    const auto deadline = Clock::now() + kWait;
    while (!cond()) {
        if (Clock::now() >= deadline)
            return false;
        usleep(2000);
    }
    return true;
}

// A copy of registers_prog in one of its modes, with the numbers of its READY line.
struct Debuggee {
    qrx_test::ChildProcess proc;
    std::vector<uint64_t> values; // the READY line's numbers after the pid
    pid_t pid = -1;
    bool attached = false; // traced by the agent

    bool start(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {"registers_prog"};
        argv.insert(argv.end(), args.begin(), args.end());
        if (!proc.start(qrx_test::build_path("tests/fixtures/registers_prog"), argv))
            return false;
        std::string rest;
        if (!proc.wait_line("READY ", &rest, Clock::now() + kWait))
            return false;
        std::istringstream in(rest);
        in >> pid;
        std::string word;
        while (in >> word)
            values.push_back(strtoull(word.c_str(), nullptr, 16));
        return pid == proc.pid();
    }
    std::string process_id() const { return "P" + std::to_string(pid); }
    std::string thread_id() const { return process_id() + "." + std::to_string(pid); }
};

class AgentTest : public qrx_test::AgentSuite<Debuggee> {
  protected:
    // Starts a copy and has the agent attach it; returns once its thread is intercepted.
    Debuggee *attached(const std::vector<std::string> &args) {
        Debuggee *d = started(args);
        return d != nullptr && attach(d) ? d : nullptr;
    }
    // The thread's stop; other events stay queued.
    bool wait_suspended(const std::string &thread) {
        return qrx_test::wait_thread_suspended(client_, thread, nullptr, Clock::now() + kWait);
    }
    void resume(const std::string &thread) {
        Reply r = client_.call("RunControl", "resume", {json_quote(thread), "0", "1"});
        ASSERT_TRUE(r.ok()) << r.describe();
        ASSERT_EQ(err_of(r.fields[0]), 0) << r.describe();
    }
    // Memory get: the data, the error field and the ranges.
    Reply mem_get(const std::string &id, uint64_t addr, const std::string &size, int mode = 0) {
        return client_.call(
            "Memory", "get",
            {json_quote(id), std::to_string(addr), "8", size, std::to_string(mode)});
    }
    Reply mem_set(const std::string &id, uint64_t addr, const std::string &bytes, int mode = 0) {
        return client_.call("Memory", "set",
                            {json_quote(id), std::to_string(addr), "8",
                             std::to_string(bytes.size()), std::to_string(mode),
                             json_base64(bytes)});
    }
    // Removes the queued events of that service and name; their count.
    size_t drop_events(const std::string &service, const std::string &name) {
        auto &q = client_.events();
        size_t n = 0;
        for (auto it = q.begin(); it != q.end();) {
            if (it->service == service && it->name == name) {
                it = q.erase(it);
                n++;
            } else {
                ++it;
            }
        }
        return n;
    }

};

} // namespace memtest
