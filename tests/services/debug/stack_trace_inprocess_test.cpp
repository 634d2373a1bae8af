// The frame functions of the StackTrace module on a real stopped thread (this test program as
// the scripted debuggee, attached through the Linux context layer): the caller and callee
// numbering at both ends of the trace, frames that were never built, threads that run and
// contexts without run state; and which events drop a thread's trace and which drop the memory
// space's copies of stack-tracing answers, seen through a reader that counts the lookups.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <string>
#include <vector>

#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "services/debug/memory_map_service.h"
#include "services/symbols/live_symbols_test_support.h"

namespace {

// The ELF/DWARF reader with its stack-tracing lookups counted; registered ahead of the reader
// itself, so that it answers every address the reader takes.
SymbolReader counting;
int tracing_calls = 0;
int counted_tracing(DebugContext *ctx, uint64_t addr, StackTracingInfo **info) {
    tracing_calls++;
    return elf_reader_symbol_reader.get_stack_tracing_info(ctx, addr, info);
}

std::string error_text() {
    return errno_to_str(errno);
}

// errno's text begins with the message (the code's own text follows it).
testing::AssertionResult says(const char *message) {
    const std::string text = error_text();
    if (text.rfind(message, 0) == 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "errno says \"" << text << "\"";
}

class StackTraceInProcess : public live_symbols::LiveSymbolsTest {
  protected:
    void SetUp() override {
        counting = elf_reader_symbol_reader;
        counting.get_stack_tracing_info = counted_tracing;
        live_symbols::LiveSymbolsTest::SetUp();
        tracing_calls = 0;
    }
    SymbolReader *first_reader() override { return &counting; }
    // The main thread of a "sleepers 0" debuggee, stopped in its pause(); NULL on failure.
    DebugContext *stopped_thread() {
        pid_t pid = lxtest::spawn_debuggee({"sleepers", "0"}, false);
        return pid > 0 && live_symbols::wait_in_syscall(pid, SYS_pause) ? stop(pid) : nullptr;
    }
    // IP and FP of every frame of a complete trace, built afresh.
    std::vector<std::pair<uint64_t, uint64_t>> frames(DebugContext *t) {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        const int bottom = get_bottom_frame(t);
        EXPECT_GE(bottom, 2) << error_text();
        for (int n = 0; n <= bottom; n++) {
            StackFrame *f = nullptr;
            if (get_cached_frame_info(t, n, &f) < 0) {
                ADD_FAILURE() << "frame " << n << ": " << error_text();
                break;
            }
            uint64_t ip = 0;
            read_reg_value(f, get_PC_definition(t), &ip);
            out.emplace_back(ip, f->frame_address);
        }
        return out;
    }
};

TEST_F(StackTraceInProcess, CallerAndCalleeNumbersAtBothEnds) {
    DebugContext *t = stopped_thread();
    ASSERT_NE(t, nullptr);
    StackFrame *f = nullptr;
    // Nothing is built before the first frame function that builds.
    EXPECT_EQ(get_cached_frame_info(t, STACK_TOP_FRAME, &f), -1);
    EXPECT_TRUE(says("No such stack frame"));
    EXPECT_EQ(get_prev_frame(t, STACK_TOP_FRAME), 1) << error_text();
    ASSERT_EQ(get_cached_frame_info(t, 1, &f), 0) << error_text();
    StackFrame *top = nullptr;
    ASSERT_EQ(get_cached_frame_info(t, STACK_TOP_FRAME, &top), 0);
    StackFrame *zero = nullptr;
    ASSERT_EQ(get_cached_frame_info(t, 0, &zero), 0);
    EXPECT_EQ(top, zero);
    EXPECT_TRUE(top->top_frame);
    // The bottom is known only once the trace is complete.
    EXPECT_EQ(get_cached_frame_info(t, STACK_BOTTOM_FRAME, &f), -1);
    EXPECT_TRUE(says("No such stack frame"));
    const int bottom = get_bottom_frame(t);
    ASSERT_GE(bottom, 2) << "main, the C library's start and _start are below the wait";
    StackFrame *last = nullptr;
    ASSERT_EQ(get_cached_frame_info(t, STACK_BOTTOM_FRAME, &last), 0) << error_text();
    ASSERT_EQ(get_cached_frame_info(t, bottom, &f), 0);
    EXPECT_EQ(f, last);
    EXPECT_EQ(get_cached_frame_info(t, bottom + 1, &f), -1);
    EXPECT_TRUE(says("No such stack frame"));

    struct Case {
        const char *what;
        int (*fn)(DebugContext *, int);
        int frame;
        int want; // -1: the error below
        const char *error;
    };
    const Case cases[] = {
        {"prev of the top", get_prev_frame, STACK_TOP_FRAME, 1, nullptr},
        {"prev of 0", get_prev_frame, 0, 1, nullptr},
        {"prev above the bottom", get_prev_frame, bottom - 1, bottom, nullptr},
        {"prev of the bottom", get_prev_frame, bottom, -1, "No previous stack frame"},
        {"prev of no frame", get_prev_frame, STACK_NO_FRAME, -1, "No previous stack frame"},
        {"prev of the bottom mark", get_prev_frame, STACK_BOTTOM_FRAME, -1,
         "No previous stack frame"},
        {"prev at the frame cap", get_prev_frame, STACK_TRACE_MAX_FRAMES - 1, -1,
         "No previous stack frame"},
        {"next of 1", get_next_frame, 1, 0, nullptr},
        {"next of the bottom", get_next_frame, bottom, bottom - 1, nullptr},
        {"next of the bottom mark", get_next_frame, STACK_BOTTOM_FRAME, bottom - 1, nullptr},
        {"next of 0", get_next_frame, 0, -1, "No next stack frame"},
        {"next of the top mark", get_next_frame, STACK_TOP_FRAME, -1, "No next stack frame"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        errno = 0;
        EXPECT_EQ(k.fn(t, k.frame), k.want);
        if (k.error != nullptr) {
            EXPECT_TRUE(says(k.error));
        }
    }

    // Contexts without run state, and a thread that runs.
    EXPECT_EQ(get_cached_frame_info(nullptr, 0, &f), -1);
    EXPECT_EQ(errno, ERR_INV_CONTEXT);
    EXPECT_EQ(get_cached_frame_info(prs, 0, &f), -1);
    EXPECT_EQ(errno, ERR_INV_CONTEXT);
    lxtest::resume(t);
    ASSERT_FALSE(is_ctx_stopped(t));
    EXPECT_EQ(get_cached_frame_info(t, 0, &f), -1);
    EXPECT_EQ(errno, ERR_IS_RUNNING);
    EXPECT_EQ(get_top_frame(t), STACK_TOP_FRAME);
    EXPECT_EQ(get_prev_frame(t, STACK_TOP_FRAME), STACK_TOP_FRAME);
    EXPECT_EQ(get_bottom_frame(t), STACK_BOTTOM_FRAME);
    EXPECT_EQ(get_next_frame(t, STACK_BOTTOM_FRAME), STACK_BOTTOM_FRAME);
    EXPECT_EQ(get_frame_info(t, 0, &f), -1);
}

TEST_F(StackTraceInProcess, EventsDropTracesAndCopiedAnswers) {
    DebugContext *t = stopped_thread();
    ASSERT_NE(t, nullptr);
    const std::vector<std::pair<uint64_t, uint64_t>> first = frames(t);
    const int lookups = tracing_calls;
    ASSERT_GT(lookups, 0) << "the reader gave the trace's rules";
    struct Case {
        const char *what;
        void (*event)(DebugContext *t, DebugContext *prs);
        bool trace_dropped;
        bool answers_dropped;
    };
    const Case cases[] = {
        {"context changed", [](DebugContext *c, DebugContext *) { send_context_changed_event(c); },
         true, false},
        {"mapping changed",
         [](DebugContext *, DebugContext *p) { memory_map_event_mapping_changed(p); }, true, true},
        {"module loaded",
         [](DebugContext *, DebugContext *p) { memory_map_event_module_loaded(p); }, false, true},
        {"module unloaded",
         [](DebugContext *, DebugContext *p) { memory_map_event_module_unloaded(p); }, false, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        k.event(t, prs);
        StackFrame *f = nullptr;
        EXPECT_EQ(get_cached_frame_info(t, 1, &f) < 0, k.trace_dropped);
        // A kept trace is built again from the reader's answers or from the copies.
        send_context_changed_event(t);
        const int before = tracing_calls;
        EXPECT_EQ(frames(t), first);
        const int asked = tracing_calls - before;
        if (k.answers_dropped) {
            EXPECT_EQ(asked, lookups);
        } else {
            // Answers holding reader-owned commands are never copied; the others are.
            EXPECT_LT(asked, lookups);
        }
    }
}

// The top frame asked for alone (what a stepping cycle asks) leaves its caller to be read later:
// the trace built on from it, by the bottom or by the caller's number, is the trace built at once.
TEST_F(StackTraceInProcess, TopFrameAloneThenTheTraceBuiltOn) {
    DebugContext *t = stopped_thread();
    ASSERT_NE(t, nullptr);
    const std::vector<std::pair<uint64_t, uint64_t>> whole = frames(t);
    ASSERT_GE(whole.size(), 3u);
    for (bool by_bottom : {true, false}) {
        SCOPED_TRACE(by_bottom ? "then the bottom" : "then the caller");
        send_context_changed_event(t);
        StackFrame *top = nullptr;
        ASSERT_EQ(get_frame_info(t, STACK_TOP_FRAME, &top), 0) << error_text();
        EXPECT_EQ(top->frame_address, whole[0].second);
        if (by_bottom) {
            EXPECT_EQ(frames(t), whole);
            continue;
        }
        ASSERT_EQ(get_prev_frame(t, 0), 1) << error_text();
        StackFrame *caller = nullptr;
        ASSERT_EQ(get_cached_frame_info(t, 1, &caller), 0) << error_text();
        uint64_t ip = 0;
        ASSERT_EQ(read_reg_value(caller, get_PC_definition(t), &ip), 0) << error_text();
        EXPECT_EQ(ip, whole[1].first);
        EXPECT_EQ(caller->frame_address, whole[1].second);
        EXPECT_EQ(frames(t), whole);
    }
}

} // namespace
