// What the tests of the agent and client programs share: the paths of the programs, a running
// agent that has printed its server properties, and a fixture that isolates the network.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace qrx_test {

// How long a test waits for a program to do anything before it fails.
constexpr std::chrono::seconds kProgramWait{20};

inline ProcClock::time_point program_deadline() {
    return deadline_after(kProgramWait);
}

const std::string &agent_path();
const std::string &client_path();

// The words joined by spaces, for failure messages.
std::string joined(const std::vector<std::string> &words);

// The string member name of a flat JSON object of strings (a server's properties), "" if none.
std::string json_string_member(const std::string &json, const std::string &name);

// An agent started with -S and the given arguments; ready once it printed its properties.
class RunningAgent {
  public:
    // args are the agent's arguments after argv[0]; they must open a server first.
    bool start(const std::vector<std::string> &args, const ChildOptions &opt = {});
    // SIGTERM and the exit; true on status 0.
    bool stop();
    ChildProcess &process() { return proc_; }
    const std::string &properties() const { return properties_; }
    int port() const { return port_; }
    std::string url() const { return "TCP:127.0.0.1:" + std::to_string(port_); }
    std::string agent_id() const { return json_string_member(properties_, "AgentID"); }

  private:
    ChildProcess proc_;
    std::string properties_;
    int port_ = 0;
};

// Every test of the programs runs them in a network namespace of its own: the programs' UDP
// discovery uses its fixed port there, and nothing they send can leave the machine.
class ProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!net_.ok())
            GTEST_SKIP() << "no private network namespace: " << net_.why();
    }
    IsolatedNetwork net_;
};

} // namespace qrx_test
