// Traps: nesting, the code in the trap and in errno, message codes, and the exit of an exception
// that nothing catches.
#include "framework/trap.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <string>

#include "framework/errors.h"
#include "framework/event_loop_helper.h"
#include "framework/trace.h"

namespace {

class TrapTest : public ::testing::Test {
  protected:
    void SetUp() override { loop_helper::drain(); }
};

TEST_F(TrapTest, InnerTrapCatchesAndOuterBodyContinues) {
    Trap outer;
    Trap inner;
    int inner_result = -1;
    bool outer_continued = false;
    int outer_result = trap_run(&outer, [&] {
        inner_result = trap_run(&inner, [&] { exception(ERR_INV_CONTEXT); });
        EXPECT_EQ(inner.error, ERR_INV_CONTEXT);
        EXPECT_EQ(errno, ERR_INV_CONTEXT);
        EXPECT_TRUE(trap_active());
        outer_continued = true;
    });
    EXPECT_EQ(inner_result, 0);
    EXPECT_EQ(outer_result, 1);
    EXPECT_EQ(outer.error, 0);
    EXPECT_TRUE(outer_continued);
    EXPECT_FALSE(trap_active());
}

TEST_F(TrapTest, ExceptionFromNestedTrapBodyReachesOnlyTheInnermost) {
    // The outer trap sees the code the inner handler raises anew, not the first one.
    Trap outer;
    Trap inner;
    int r = trap_run(&outer, [&] {
        if (!trap_run(&inner, [&] { exception(ERR_EOF); }))
            exception(ERR_PROTOCOL);
    });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(inner.error, ERR_EOF);
    EXPECT_EQ(outer.error, ERR_PROTOCOL);
    EXPECT_FALSE(trap_active());
}

TEST_F(TrapTest, CompletedTrapLeavesTheChainAsItWas) {
    Trap a;
    Trap b;
    EXPECT_EQ(trap_run(&a,
                       [&] {
                           EXPECT_EQ(trap_run(&b, [] {}), 1);
                           EXPECT_TRUE(trap_active());
                       }),
              1);
    EXPECT_EQ(b.error, 0);
    EXPECT_FALSE(trap_active());
}

TEST_F(TrapTest, MessageExceptionsCarryTextAndCode) {
    Trap t;
    ASSERT_EQ(trap_run(&t, [] { str_exception(ERR_INV_ADDRESS, "Bad pointer"); }), 0);
    EXPECT_GE(t.error, ERR_MESSAGE_MIN);
    EXPECT_LE(t.error, ERR_MESSAGE_MAX);
    EXPECT_EQ(errno, t.error);
    EXPECT_EQ(get_error_code(t.error), ERR_INV_ADDRESS);
    std::string text = errno_to_str(t.error);
    EXPECT_NE(text.find("Bad pointer"), std::string::npos) << text;
    EXPECT_NE(text.find("Invalid address"), std::string::npos) << text;

    // A formatted message far past the 256-byte first attempt is kept whole.
    std::string long_arg(1000, 'm');
    ASSERT_EQ(
        trap_run(&t, [&] { str_fmt_exception(ERR_INV_NUMBER, "%s:%d", long_arg.c_str(), 7); }), 0);
    EXPECT_EQ(get_error_code(t.error), ERR_INV_NUMBER);
    text = errno_to_str(t.error);
    EXPECT_NE(text.find(long_arg + ":7"), std::string::npos) << text;
}

TEST_F(TrapTest, UnhandledExceptionLogsAndExitsWithTheCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        int code;
        int status;
        const char *text;
    };
    const Case cases[] = {
        {ERR_INV_CONTEXT, ERR_INV_CONTEXT & 0xff, "Unhandled exception 131088: Invalid context\\."},
        {EINVAL, EINVAL, "Unhandled exception 22: Invalid argument\\."},
        // Low byte 0 must still report failure.
        {0x20100, 1, "Unhandled exception 131328: "},
    };
    for (const Case &c : cases) {
        EXPECT_EXIT(
            {
                open_log_file("-");
                exception(c.code);
            },
            ::testing::ExitedWithCode(c.status), c.text);
    }
    // A message code ends the same way, with its text; its status is the slot's low byte.
    auto slot_status = [](int status) {
        return WIFEXITED(status) && WEXITSTATUS(status) >= (ERR_MESSAGE_MIN & 0xff) &&
               WEXITSTATUS(status) <= (ERR_MESSAGE_MAX & 0xff);
    };
    EXPECT_EXIT(
        {
            open_log_file("-");
            str_exception(ERR_INV_ADDRESS, "No memory at 0x10");
        },
        slot_status, "Unhandled exception 1311[0-9][0-9]: No memory at 0x10");
}

} // namespace
