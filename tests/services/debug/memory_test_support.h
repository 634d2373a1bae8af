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

// The error of a reply field as the agent's own code (the POSIX code of a system error, else
// 0x20000 plus "Code"); 0 for none.
inline int err_of(const std::string &field) {
    if (field.empty())
        return 0;
    Json e = Json::parse(field);
    if (e.is_null())
        return 0;
    if (e.has("AltCode"))
        return static_cast<int>(e["AltCode"].as_int());
    return 0x20000 + static_cast<int>(e["Code"].as_int());
}

// Bytes of the debuggee's memory through /proc/<pid>/mem ("" when unreadable).
inline std::string proc_mem(pid_t pid, uint64_t addr, size_t size) {
    std::string path = "/proc/" + std::to_string(pid) + "/mem";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string buf(size, '\0');
    ssize_t n = pread(fd, buf.data(), size, static_cast<off_t>(addr));
    close(fd);
    return n == static_cast<ssize_t>(size) ? buf : "";
}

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

class AgentTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        net_ = new qrx_test::IsolatedNetwork();
        if (!net_->ok())
            return;
        agent_ = new qrx_test::AgentUnderTest();
        agent_->start();
    }
    static void TearDownTestSuite() {
        if (agent_ != nullptr && agent_->process().running()) {
            EXPECT_TRUE(agent_->stop()) << agent_->process().describe();
            EXPECT_EQ(agent_->process().err().find("Sanitizer"), std::string::npos)
                << agent_->process().err();
        }
        delete agent_;
        agent_ = nullptr;
        delete net_;
        net_ = nullptr;
    }
    void SetUp() override {
        if (!net_->ok())
            GTEST_SKIP() << "no private network namespace: " << net_->why();
        ASSERT_GT(agent_->port(), 0) << agent_->why();
        ASSERT_TRUE(client_.connect(agent_->port()));
    }
    void TearDown() override {
        // A traced debuggee is reaped by the agent first: it ends it, then the test reaps it.
        for (auto &d : debuggees_) {
            if (!d->proc.running())
                continue;
            if (!d->attached) {
                d->proc.kill_now();
                continue;
            }
            client_.call("RunControl", "terminate", {json_quote(d->process_id())});
            if (!d->proc.wait_exit(Clock::now() + kWait))
                d->proc.kill_now();
        }
        if (agent_ != nullptr && agent_->port() > 0) {
            EXPECT_TRUE(agent_->process().running()) << agent_->process().describe();
        }
    }

    // Starts a copy and has the agent attach it; returns once its thread is intercepted.
    Debuggee *attached(const std::vector<std::string> &args) {
        debuggees_.push_back(std::make_unique<Debuggee>());
        Debuggee *d = debuggees_.back().get();
        if (!d->start(args)) {
            ADD_FAILURE() << "fixture did not start: " << d->proc.describe();
            return nullptr;
        }
        return attach(d) ? d : nullptr;
    }
    bool attach(Debuggee *d) {
        Reply r = client_.call("Processes", "attach", {json_quote(d->process_id())});
        d->attached = true;
        EXPECT_TRUE(r.ok() && err_of(r.fields[0]) == 0) << r.describe();
        EXPECT_TRUE(wait_suspended(d->thread_id())) << d->thread_id();
        return !::testing::Test::HasFailure();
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

    inline static qrx_test::IsolatedNetwork *net_ = nullptr;
    inline static qrx_test::AgentUnderTest *agent_ = nullptr;
    ProtocolClient client_;
    std::vector<std::unique_ptr<Debuggee>> debuggees_;
};

} // namespace memtest
