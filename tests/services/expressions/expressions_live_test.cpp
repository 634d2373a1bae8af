// The evaluator on a live, stopped process through the real context layer and the ELF/DWARF
// reader, the way a breakpoint condition is evaluated: evaluate_expression on the thread with
// the top frame, address 0 and load 1, then value_to_boolean. The debuggee is this test program;
// the globals below hold their initial values in it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "services/debug/safe_events.h"
#include "services/elf/elf_live_support.h"
#include "services/elf/elf_map.h"
#include "services/expressions/expression_value.h"
#include "services/expressions/expressions.h"
#include "services/symbols/symbols_elf.h"
#include "services/symbols/symbols_mux.h"
#include "system/linux/linux_test_support.h"
#include "system/linux/proc_maps.h"

extern "C" {
struct ExprLiveNode {
    int i;
    ExprLiveNode *next;
};
ExprLiveNode expr_live_node = {1000, &expr_live_node};
int expr_live_array[3] = {5, 6, 7};
}

namespace {

// The debuggee's main thread is in pause() (system call 34 on x86-64).
bool waits_in_pause(pid_t pid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/syscall", static_cast<int>(pid));
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return false;
    int nr = -1;
    const bool got = fscanf(f, "%d", &nr) == 1;
    fclose(f);
    return got && nr == 34;
}

class ExpressionsLiveTest : public elf_live::LiveTest {
  protected:
    void SetUp() override {
        elf_live::LiveTest::SetUp();
        symbols_mux_reset();
        add_symbols_reader(&elf_reader_symbol_reader);
        expression_set_access(nullptr);
        pid = lxtest::spawn_debuggee({"sleepers", "0"}, false);
        children().push_back(pid);
        // Attach only once the debuggee waits in its pause(): before that it may not have
        // exec'd, or the loader may not have relocated the pointers the conditions follow.
        ASSERT_TRUE(lxtest::run_until([&] { return waits_in_pause(pid); }));
        thread = attach_stopped(pid);
        ASSERT_NE(thread, nullptr);
    }
    void TearDown() override {
        elf_reader_reset_state();
        symbols_mux_reset();
        elf_live::LiveTest::TearDown();
    }
    pid_t pid = 0;
    DebugContext *thread = nullptr;
};

TEST_F(ExpressionsLiveTest, BreakpointConditions) {
    struct Case {
        const char *text;
        int truth;
    } cases[] = {
        {"expr_live_node.i == 1000 && expr_live_node.next->next != 0", 1},
        {"expr_live_node.i == 999", 0},
        {"&expr_live_node == expr_live_node.next", 1},
        {"expr_live_array[2] * 2 + sizeof expr_live_array == 26", 1},
        {"expr_live_array[0] + expr_live_array[1] > 11", 0},
        {"(char)expr_live_node.i == -24", 1},
    };
    for (const Case &c : cases) {
        Value v;
        ASSERT_EQ(evaluate_expression(thread, STACK_TOP_FRAME, 0, c.text, 1, &v), 0)
            << c.text << ": " << errno_to_str(errno);
        int b = -1;
        ASSERT_EQ(value_to_boolean(&v, &b), 0) << c.text << ": " << errno_to_str(errno);
        EXPECT_EQ(b, c.truth) << c.text;
    }
    // The value of a global is the debuggee's, read through the context layer.
    Value v;
    ASSERT_EQ(evaluate_expression(thread, STACK_NO_FRAME, 0, "expr_live_array[1]", 1, &v), 0)
        << errno_to_str(errno);
    int64_t n = 0;
    ASSERT_EQ(value_to_signed(&v, &n), 0);
    EXPECT_EQ(n, 6);
    EXPECT_EQ(v.size, 4u);
    // A condition that does not parse or names nothing is an error, not a truth value.
    EXPECT_EQ(evaluate_expression(thread, STACK_TOP_FRAME, 0, "expr_live_nosuch == 1", 1, &v), -1);
    EXPECT_NE(std::string(errno_to_str(errno)).find("Undefined identifier"), std::string::npos);
    EXPECT_EQ(evaluate_expression(thread, STACK_TOP_FRAME, 0, "expr_live_node.i ==", 1, &v), -1);
}

} // namespace
