// `agent -t` runs the built-in test debuggee instead of the agent: it prints nothing, runs its
// call chain in the main thread while 4 threads loop, joins them and exits with status 0.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "main/programs.h"
#include "tests/support/process.h"

namespace {

using namespace qrx_test;

TEST(TestDebuggee, AgentWithMinusTRunsItAndExitsWithZero) {
    // Any leading option word whose second letter is t, also after other options.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"agent", "-t"}, {"agent", "-tx"}, {"agent", "-d", "-t"}}) {
        std::string arg = args.back();
        ChildResult r = run_child(agent_path(), args, "", std::chrono::seconds(20));
        EXPECT_TRUE(r.finished) << arg;
        EXPECT_EQ(r.exit_code(), 0) << arg << ": " << r.describe();
        EXPECT_EQ(r.out, "") << arg;
        EXPECT_EQ(r.err, "") << arg;
    }
}

} // namespace
