// $printf over the wire: a breakpoint condition that calls it on every hit of the fixture's loop
// prints to the DPrintf stream of the channel that planted the breakpoint, read back through
// Streams; the condition's value (0) never stops the thread.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/services/debug/breakpoints_test_support.h"

namespace bptest {
namespace {

class DPrintfE2eTest : public BreakpointsTest {};

TEST_F(DPrintfE2eTest, ConditionPrintsToTheChannelsStream) {
    Debuggee *d = attached({"loop"});
    ASSERT_NE(d, nullptr);
    Reply open = client_.call("DPrintf", "open", {"{}"});
    ASSERT_TRUE(open.ok()) << open.describe();
    std::string stream = open.json(1).text;
    ASSERT_EQ(stream.rfind("VS", 0), 0u) << open.describe();
    Reply connect = client_.call("Streams", "connect", {json_quote(stream)});
    ASSERT_EQ(err_of(connect.fields[0]), 0) << connect.describe();
    add("{\"ID\":\"print\",\"Enabled\":true,\"Location\":" + json_quote(std::to_string(d->tick)) +
        ",\"Condition\":" + json_quote("$printf(\"tick %d %s|\", 7, \"ok\")") + "}");
    settled_instance("print");
    resume(d->thread_id());
    // Every hit prints once; the thread keeps running.
    std::string text;
    const auto deadline = Clock::now() + kWait;
    while (text.size() < 3 * std::string("tick 7 ok|").size() && Clock::now() < deadline) {
        Reply r = client_.call("Streams", "read", {json_quote(stream), "1000"});
        ASSERT_TRUE(r.ok()) << r.describe();
        text += qrx_test::json_unbase64(r.fields[0]);
    }
    ASSERT_GE(text.size(), 30u) << text;
    for (size_t i = 0; i + 10 <= text.size(); i += 10)
        EXPECT_EQ(text.substr(i, 10), "tick 7 ok|") << text;
    // The loop counter still grows: the condition's 0 stopped nothing.
    auto count = [&] {
        std::string b = proc_mem(d->pid, d->count, 8);
        long v = 0;
        if (b.size() == 8)
            memcpy(&v, b.data(), 8);
        return v;
    };
    long before = count();
    const auto until = Clock::now() + kWait;
    while (count() < before + 30 && Clock::now() < until)
        usleep(2000);
    EXPECT_GE(count(), before + 30);
    call("remove", {R"(["print"])"});
}

} // namespace
} // namespace bptest
