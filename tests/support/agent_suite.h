// A fixture for end-to-end tests through one real agent that a whole test suite shares: the agent
// in a private network namespace, a typed protocol client per test, and the debuggee copies the
// test starts. D is the debuggee record: `proc` (a ChildProcess), `attached`, `start(args)`,
// `process_id()` and `thread_id()`. At the end of each test the agent terminates the copies it
// traces and the test kills the others.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/protocol_client.h"

namespace qrx_test {

// Bytes of a process's memory through /proc/<pid>/mem ("" when unreadable).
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

// The suite's agent and the per-test client. A suite whose agent takes options hides
// SetUpTestSuite with one that calls start_suite_agent with them. A derived SetUp that goes on
// after AgentSuiteBase::SetUp returns when that skipped the test or failed it.
class AgentSuiteBase : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { start_suite_agent({}); }
    static void start_suite_agent(const std::vector<std::string> &options) {
        net_ = new IsolatedNetwork();
        if (!net_->ok())
            return;
        agent_ = new AgentUnderTest();
        agent_->start(options);
    }
    // The agent ends cleanly, with nothing a sanitizer build would report (leaks included).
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
    // Every test ends what it started; the agent must have survived it.
    void TearDown() override {
        if (agent_ != nullptr && agent_->port() > 0) {
            EXPECT_TRUE(agent_->process().running()) << agent_->process().describe();
        }
    }

    inline static IsolatedNetwork *net_ = nullptr;
    inline static AgentUnderTest *agent_ = nullptr;
    ProtocolClient client_;
};

template <typename D> class AgentSuite : public AgentSuiteBase {
  protected:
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
        AgentSuiteBase::TearDown();
    }

    // A started copy, or NULL (a failure) when it did not start.
    D *started(const std::vector<std::string> &args) {
        debuggees_.push_back(std::make_unique<D>());
        D *d = debuggees_.back().get();
        if (!d->start(args)) {
            ADD_FAILURE() << "fixture did not start: " << d->proc.describe();
            return nullptr;
        }
        return d;
    }
    // Has the agent attach d; true once its main thread is intercepted.
    bool attach(D *d) {
        Reply r = client_.call("Processes", "attach", {json_quote(d->process_id())});
        d->attached = true;
        EXPECT_TRUE(r.ok() && error_code(r.fields[0]) == 0) << r.describe();
        EXPECT_TRUE(wait_thread_suspended(client_, d->thread_id(), nullptr, Clock::now() + kWait))
            << d->thread_id();
        return !::testing::Test::HasFailure();
    }

    std::vector<std::unique_ptr<D>> debuggees_;
};

} // namespace qrx_test
