// The evaluators on a real debuggee: the frame crawler's frames against gdb's backtrace, and a
// location expression that reads registers and memory of a stopped thread.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/loc_expr.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "machine/x86_64/stack_crawl.h"
#include "system/linux/linux_memory.h"
#include "system/linux/run_ctrl_fixture.h"

namespace {

using rcfix::sym;

// Both the gdb command list and the crawl loop run to this count, so the two PC lists can be
// compared element by element.
constexpr int FRAMES = 5; // fixture_stop, fixture_f3, fixture_f2, fixture_f1, main

// Owns each StackFrame a test makes through new_frame, so a test body can return early on a failed
// ASSERT and TearDown still releases them.
class TargetAccessTest : public rcfix::RunCtrlFixtureTest {
  protected:
    std::vector<StackFrame *> frames;

    void TearDown() override {
        for (StackFrame *f : frames) {
            // The register copy is released separately with loc_free, while the frame itself came
            // from new.
            loc_free(f->register_copy);
            delete f;
        }
        rcfix::RunCtrlFixtureTest::TearDown();
    }

    StackFrame *new_frame(DebugContext *thread, int n) {
        auto *f = new StackFrame();
        f->frame_number = n;
        f->top_frame = n == 0;
        f->context = thread;
        // Registered at once, before a crawl can fail, so no frame is left without an owner.
        frames.push_back(f);
        return f;
    }

    uint64_t frame_pc(StackFrame *f) {
        uint64_t pc = 0;
        // A failed read doesn't stop the test: it is reported here and 0 is returned, which then
        // shows up as a mismatch in the caller's comparison.
        EXPECT_EQ(read_reg_value(f, get_PC_definition(f->context), &pc), 0) << errno_to_str(errno);
        return pc;
    }
};

TEST_F(TargetAccessTest, CrawledFramesMatchGdbBacktrace) {
    std::vector<std::string> cmds = {"run"};
    for (int i = 0; i < FRAMES; i++) {
        cmds.push_back("frame " + std::to_string(i));
        // $pc is evaluated in the frame selected just before, and the tag lets the values be
        // picked out of gdb's other output.
        cmds.push_back("printf \"FRAMEPC %lx\\n\", $pc");
    }
    std::string out = rcfix::run_gdb({"chain"}, cmds);
    std::vector<uint64_t> expected = rcfix::tagged_values(out, "FRAMEPC");
    ASSERT_EQ(expected.size(), static_cast<size_t>(FRAMES)) << out;

    DebugContext *prs = nullptr;
    DebugContext *main = start_stopped({"chain"}, &prs);
    ASSERT_NE(main, nullptr);
    std::vector<uint64_t> pcs;
    StackFrame *f = new_frame(main, 0);
    pcs.push_back(frame_pc(f));
    // Each pass crawls from f to its caller, then makes that caller the next f. Four crawls from
    // frame 0 give five PCs.
    for (int n = 1; n < FRAMES; n++) {
        StackFrame *caller = new_frame(main, n);
        ASSERT_EQ(crawl_stack_frame(f, caller), 0) << n;
        // A zero result isn't enough, since a crawl that finds no caller is recognised by the
        // missing register copy.
        ASSERT_NE(caller->register_copy, nullptr) << "no caller found for frame " << n - 1;
        EXPECT_NE(f->frame_address, 0u);
        pcs.push_back(frame_pc(caller));
        f = caller;
    }
    // These are absolute addresses, so they match only if the program is loaded at the same place
    // in both runs.
    EXPECT_EQ(pcs, expected);
}

TEST_F(TargetAccessTest, LocationExpressionReadsTheStoppedThread) {
    DebugContext *prs = nullptr;
    DebugContext *main = start_stopped({"chain"}, &prs);
    ASSERT_NE(main, nullptr);
    StackFrame *top = new_frame(main, 0);
    StackFrame *caller = new_frame(main, 1);
    ASSERT_EQ(crawl_stack_frame(top, caller), 0);

    // [rbp + 8], the return address of fixture_stop, is frame 1's PC; fixture_counter holds 3.
    RegisterDefinition *rbp = lxtest::reg(main, "rbp");
    // Works as a stack program: push rbp, push 8, add, then replace the sum with the 8 bytes
    // stored there. With rbp at 0x1000 it reads 0x1008. This relies on fixture_stop using rbp as
    // its frame pointer.
    LocationExpressionCommand cmds[] = {
        {.cmd = LOC_CMD_REGISTER, .args = {.reg = rbp}},
        {.cmd = LOC_CMD_NUMBER, .args = {.num = 8}},
        {.cmd = LOC_CMD_ADD, .args = {.num = 0}},
        {.cmd = LOC_CMD_READ_MEMORY, .args = {.mem = {.size = 8, .big_endian = 0}}},
    };
    Trap trap;
    LocationExpressionState *state = nullptr;
    // Errors raised inside the lambda end up in trap.error and make trap_run return false.
    ASSERT_TRUE(trap_run(&trap, [&] {
        state = evaluate_location_expression(main, top, cmds, 4, nullptr, 0);
    })) << errno_to_str(trap.error);
    ASSERT_EQ(state->stack_depth, 1u);
    EXPECT_EQ(state->value_stack[0], frame_pc(caller));

    LocationPiece piece = {};
    piece.address = sym("fixture_counter");
    piece.size = 8;
    void *value = nullptr;
    size_t size = 0;
    ASSERT_TRUE(
        trap_run(&trap, [&] { read_location_pieces(main, top, &piece, 1, 0, &value, &size); }));
    // Checked first because the memcpy below takes 8 bytes from value.
    ASSERT_EQ(size, 8u);
    long counter = 0;
    memcpy(&counter, value, 8);
    EXPECT_EQ(counter, 3);

    // Written through the piece, read back from memory.
    long v = 77;
    ASSERT_TRUE(trap_run(&trap, [&] { write_location_pieces(main, top, &piece, 1, 0, &v, 8); }));
    long back = 0;
    // Reads through the context instead of the piece, so a fault shared by piece reads and writes
    // can't hide.
    ASSERT_EQ(context_read_mem(main, sym("fixture_counter"), &back, 8), 0);
    EXPECT_EQ(back, 77);

    // An unreadable address raises the target's error.
    piece.address = 8;
    // Address 8 lies in the lowest page, which Linux normally leaves unmapped, so the read has to
    // fail.
    EXPECT_FALSE(
        trap_run(&trap, [&] { read_location_pieces(main, top, &piece, 1, 0, &value, &size); }));
    EXPECT_NE(trap.error, 0);
}

} // namespace
