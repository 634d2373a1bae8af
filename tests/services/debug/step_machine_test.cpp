// Table tests of the stepping machine over a mock world: frames, line areas, symbols, the
// loader's range, a PLT range, the modes the context layer accepts and the step eventpoints are
// plain data here, reached through StepMachineOps. A miss can be injected at any query.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "services/debug/run_ctrl_ops.h"
#include "services/debug/run_ctrl_service.h"
#include "services/debug/step_machine.h"
#include "services/symbols/symbols_mux.h"
#include "tests/services/debug/run_ctrl_test_support.h"

namespace {

struct MockArea {
    uint64_t start, end;
    int line;
    const char *file;
    int prologue_end;
};

struct MockFrame {
    uint64_t fp, pc;
    int depth;
    const char *func;
    const MockArea *call_site; // the CodeArea of an inlined frame, or NULL
};

struct MockSym {
    uint64_t addr, size;
    const char *name;
    int sym_class;
};

// The world the machine sees. One at a time (the ops are plain functions).
struct World {
    std::vector<MockFrame> frames;
    std::vector<MockArea> areas;
    std::vector<MockSym> syms;
    uint64_t loader_start = 0, loader_size = 0;
    uint64_t plt_start = 0, plt_end = 0;
    unsigned accepted = 1u << ResumeModeStepInto; // as the Linux layer: only mode 2 among steps
    std::vector<int> tried;
    int inlined_level = 0;
    int level_set = -1;
    // Misses: the query numbered miss_at (counting from 1) misses once.
    int queries = 0;
    int miss_at = 0;
    unsigned misses = 0;
    // Step eventpoints: their addresses by record.
    std::map<BreakpointRecord *, uint64_t> live;
    int created = 0;
    StackFrame records[16] = {};
    CodeArea sites[16] = {};
    char tokens[64] = {};
};

World *world = nullptr;

bool query_misses() {
    if (++world->queries != world->miss_at)
        return false;
    world->misses++;
    errno = ERR_CACHE_MISS;
    return true;
}

CodeArea to_code_area(const MockArea &a) {
    CodeArea c = {};
    c.file = a.file;
    c.directory = "/src";
    c.start_address = a.start;
    c.end_address = a.end;
    c.start_line = a.line;
    c.prologue_end = a.prologue_end;
    return c;
}

int frame_index(int frame) {
    return frame == STACK_TOP_FRAME ? 0 : frame;
}

int mock_get_frame_info(DebugContext *ctx, int frame, StackFrame **info) {
    if (query_misses())
        return -1;
    int n = frame_index(frame);
    if (n < 0 || n >= static_cast<int>(world->frames.size())) {
        errno = set_errno(ERR_INV_CONTEXT, "No such stack frame");
        return -1;
    }
    const MockFrame &f = world->frames[n];
    StackFrame *r = &world->records[n];
    *r = {};
    r->frame_number = n;
    r->top_frame = n == 0;
    r->inlined_depth = f.depth;
    r->context = ctx;
    r->frame_address = f.fp;
    r->function_id = const_cast<char *>(f.func);
    if (f.call_site != nullptr) {
        world->sites[n] = to_code_area(*f.call_site);
        r->code_area = &world->sites[n];
    }
    *info = r;
    return 0;
}

int mock_get_prev_frame(DebugContext *, int frame) {
    if (query_misses())
        return -1;
    int n = frame_index(frame);
    if (n + 1 >= static_cast<int>(world->frames.size())) {
        errno = set_errno(ERR_OTHER, "No previous stack frame");
        return -1;
    }
    return n + 1;
}

int mock_read_frame_pc(StackFrame *frame, uint64_t *pc) {
    *pc = world->frames[frame - world->records].pc;
    return 0;
}

int mock_address_to_line(DebugContext *, uint64_t a0, uint64_t a1, LineNumbersCallBack cb,
                         void *arg) {
    if (query_misses())
        return -1;
    for (const MockArea &a : world->areas) {
        if (a.start < a1 && a0 < a.end) {
            CodeArea c = to_code_area(a);
            cb(&c, arg);
        }
    }
    return 0;
}

int mock_find_symbol_by_addr(DebugContext *, int, uint64_t addr, Symbol **sym) {
    if (query_misses())
        return -1;
    for (MockSym &s : world->syms) {
        if (addr >= s.addr && addr < s.addr + (s.size > 0 ? s.size : 1)) {
            *sym = reinterpret_cast<Symbol *>(&s);
            return 0;
        }
    }
    errno = ERR_SYM_NOT_FOUND;
    return -1;
}

const MockSym *msym(const Symbol *s) {
    return reinterpret_cast<const MockSym *>(s);
}

SymbolFileInfo file_info;

int mock_get_symbol_file_info(DebugContext *, uint64_t addr, SymbolFileInfo **info) {
    if (query_misses())
        return -1;
    *info = nullptr;
    if (addr >= world->loader_start && addr < world->loader_start + world->loader_size) {
        file_info = {world->loader_start, world->loader_size, "ld-linux-x86-64.so.2", 0, 1};
        *info = &file_info;
    }
    return 0;
}

uint64_t mock_is_plt_section(DebugContext *, uint64_t addr) {
    if (query_misses())
        return 0;
    return addr >= world->plt_start && addr < world->plt_end ? world->plt_start : 0;
}

int mock_context_can_resume(DebugContext *, int mode) {
    world->tried.push_back(mode);
    return (world->accepted >> mode) & 1;
}

BreakpointRecord *mock_create(DebugContext *, uint64_t addr) {
    auto *bp = reinterpret_cast<BreakpointRecord *>(&world->tokens[world->created++ % 64]);
    world->live[bp] = addr;
    return bp;
}

void mock_destroy(BreakpointRecord *bp) {
    EXPECT_EQ(world->live.erase(bp), 1u) << "an eventpoint destroyed twice or never made";
}

void mock_free_code_area(CodeArea *area) {
    free_code_area(area);
}

const StepMachineOps mock_ops = {
    .get_current_pc =
        [](DebugContext *ctx) {
            RunCtrlContextInfo *ext = run_ctrl_ext(ctx);
            ext->cached_pc = world->frames.empty() ? 0 : world->frames[0].pc;
            ext->pc_error = 0;
        },
    .get_top_frame = [](DebugContext *) { return 0; },
    .get_prev_frame = mock_get_prev_frame,
    .get_frame_info = mock_get_frame_info,
    .get_inlined_frame_level = [](DebugContext *) { return world->inlined_level; },
    .set_inlined_frame_level = [](DebugContext *, int level) { world->level_set = level; },
    .read_frame_pc = mock_read_frame_pc,
    .address_to_line = mock_address_to_line,
    .find_symbol_by_addr = mock_find_symbol_by_addr,
    .get_symbol_class =
        [](const Symbol *s, int *c) {
            *c = msym(s)->sym_class;
            return 0;
        },
    .get_symbol_size =
        [](const Symbol *s, uint64_t *size) {
            *size = msym(s)->size;
            return 0;
        },
    .get_symbol_address =
        [](const Symbol *s, uint64_t *addr) {
            *addr = msym(s)->addr;
            return 0;
        },
    .get_symbol_name =
        [](const Symbol *s, char **name) {
            *name = const_cast<char *>(msym(s)->name);
            return 0;
        },
    .get_symbol_file_info = mock_get_symbol_file_info,
    .is_plt_section = mock_is_plt_section,
    .context_can_resume = mock_context_can_resume,
    .cache_miss_count = [] { return world->misses; },
    .create_step_eventpoint = mock_create,
    .destroy_eventpoint = mock_destroy,
};

// Two lines of the caller, the callee's two lines, a line-0 stretch and the functions.
const MockArea kLine10 = {0x1000, 0x1010, 10, "a.c", 0};
const MockArea kLine11 = {0x1010, 0x1020, 11, "a.c", 0};
const MockArea kLine0 = {0x1020, 0x1030, 0, "a.c", 0};
const MockArea kLine12 = {0x1030, 0x1040, 12, "a.c", 0};
const MockArea kLeaf20 = {0x2000, 0x2008, 20, "a.c", 0};
const MockArea kLeaf21 = {0x2008, 0x2010, 21, "a.c", 0};
const MockSym kCaller = {0x0ff0, 0x60, "caller", SYM_CLASS_FUNCTION};
const MockSym kLeaf = {0x2000, 0x10, "leaf", SYM_CLASS_FUNCTION};

class StepMachineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        rctest::init_services();
        saved_hooks_ = *run_control_hooks();
        RunControlHooks h = {};
        h.destroy_eventpoint = mock_destroy;
        h.free_code_area = mock_free_code_area;
        run_control_set_hooks(&h);
        world = &w_;
        step_machine_set_ops(&mock_ops);
        process_ = create_context("Pstep");
        thread_ = create_context("Pstep.1");
        thread_->parent = process_;
        thread_->process = process_;
        thread_->stopped = 1;
        ext_ = run_ctrl_ext(thread_);
        w_.areas = {kLine10, kLine11, kLine0, kLine12, kLeaf20, kLeaf21};
        w_.syms = {kCaller, kLeaf};
        in_caller();
    }
    void TearDown() override {
        cancel_step_mode(thread_);
        EXPECT_TRUE(w_.live.empty()) << "a step eventpoint outlived its step";
        loc_free(thread_);
        loc_free(process_);
        step_machine_set_ops(nullptr);
        run_control_reset_hooks();
        run_control_set_hooks(&saved_hooks_);
        world = nullptr;
    }

    void in_caller(uint64_t pc = 0x1000) { w_.frames = {{0x7000, pc, 0, "caller", nullptr}}; }
    // Called from the caller's line 11 into the leaf.
    void in_leaf(uint64_t pc = 0x2000) {
        w_.frames = {{0x6fe0, pc, 0, "leaf", nullptr}, {0x7000, 0x1014, 0, "caller", nullptr}};
    }
    void begin(int mode) {
        cancel_step_mode(thread_);
        ext_->stepping_mode = mode;
        ext_->steps_left = 1;
        ext_->step_stop_reason = nullptr;
    }
    // One machine run at the top frame's PC; the thread stopped before it unless first.
    int cycle() {
        ext_->cached_pc = w_.frames[0].pc;
        ext_->pc_error = 0;
        return update_step_machine_state(thread_);
    }
    int stop_and_cycle() {
        ext_->step_cycles++;
        return cycle();
    }
    uint64_t bp_address() const { return w_.live.empty() ? 0 : w_.live.begin()->second; }

    World w_;
    RunControlHooks saved_hooks_ = {};
    DebugContext *process_ = nullptr;
    DebugContext *thread_ = nullptr;
    RunCtrlContextInfo *ext_ = nullptr;
};

// With no mode accepted every chain is tried in full and the step fails "Unsupported command";
// with only the last of its chain accepted, that one is chosen.
TEST_F(StepMachineTest, FallbackChains) {
    const struct {
        int mode, reverse_line_count;
        std::vector<int> chain;
    } cases[] = {
        {1, 0, {1, 2}},
        {2, 0, {2}},
        {3, 0, {3, 12, 1, 13, 2}},
        {4, 0, {4, 13, 2}},
        {7, 0, {7, 8}},
        {8, 0, {8}},
        {9, 0, {9, 14, 7, 15, 8}},
        {9, 1, {14, 7, 15, 8}},
        {9, 2, {12, 1, 13, 2}},
        {10, 0, {10, 15, 8}},
        {10, 2, {13, 2}},
        {12, 0, {12, 1, 13, 2}},
        {13, 0, {13, 2}},
        {14, 0, {14, 7, 15, 8}},
        {15, 0, {15, 8}},
        {20, 0, {20, 2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " count " +
                     std::to_string(c.reverse_line_count));
        for (bool accept_last : {false, true}) {
            begin(c.mode);
            ext_->range_start = 0x1000;
            ext_->range_end = 0x1010;
            ext_->reverse_line_count = c.reverse_line_count;
            w_.accepted = accept_last ? 1u << c.chain.back() : 0;
            w_.tried.clear();
            // Skip prologue goes on only where the function starts in the line.
            w_.syms = {{0x1000, 0x60, "caller", SYM_CLASS_FUNCTION}};
            int r = cycle();
            EXPECT_EQ(w_.tried, c.chain);
            if (accept_last) {
                EXPECT_EQ(r, 0);
                EXPECT_EQ(ext_->next_resume_mode, c.chain.back());
            } else {
                EXPECT_EQ(r, -1);
                EXPECT_EQ(get_error_code(errno), ERR_UNSUPPORTED);
            }
            EXPECT_EQ(ext_->step_stop_reason, nullptr);
        }
    }
}

// Mode 2 steps until the PC leaves the instruction it began at; a jump to itself goes on.
TEST_F(StepMachineTest, InstructionStep) {
    begin(ResumeModeStepInto);
    ASSERT_EQ(cycle(), 0);
    EXPECT_EQ(ext_->next_resume_mode, ResumeModeStepInto);
    EXPECT_EQ(ext_->range_start, 0x1000u);
    EXPECT_EQ(ext_->range_end, 0x1001u);
    ASSERT_EQ(stop_and_cycle(), 0);
    EXPECT_EQ(ext_->step_stop_reason, nullptr);
    in_caller(0x1003);
    ASSERT_EQ(stop_and_cycle(), 0);
    EXPECT_STREQ(ext_->step_stop_reason, "Step");
}

// Mode 1 at a call: the thread steps into the callee, the frame changes, one eventpoint goes to
// the return address in the anchor frame (kept when the same cycle runs again, as after the
// re-planting pass), the thread runs to it and the step ends there.
TEST_F(StepMachineTest, StepOverACallPlantsAtTheReturnAddress) {
    in_caller(0x1010);
    begin(ResumeModeStepOver);
    ASSERT_EQ(cycle(), 0);
    EXPECT_EQ(ext_->next_resume_mode, ResumeModeStepInto);
    in_leaf();
    ASSERT_EQ(stop_and_cycle(), 0);
    EXPECT_EQ(ext_->next_resume_mode, ResumeModeResume);
    EXPECT_EQ(bp_address(), 0x1014u);
    ASSERT_EQ(cycle(), 0);
    EXPECT_EQ(ext_->next_resume_mode, ResumeModeResume);
    EXPECT_EQ(w_.created, 1);
    in_caller(0x1014);
    ASSERT_EQ(stop_and_cycle(), 0);
    EXPECT_STREQ(ext_->step_stop_reason, "Step");
    EXPECT_TRUE(w_.live.empty());
}

// Mode 3 over line 11, which calls the leaf: single steps inside the line, an eventpoint over
// the call, and the end at the first address of the next real line. Line 11 split into two
// areas of the same line goes on unless the texts differ; none equals only none.
TEST_F(StepMachineTest, LineStepOver) {
    in_caller(0x1010);
    begin(ResumeModeStepOverLine);
    ASSERT_EQ(cycle(), 0);
    EXPECT_EQ(ext_->range_start, 0x1010u);
    EXPECT_EQ(ext_->range_end, 0x1020u);
    EXPECT_EQ(ext_->next_resume_mode, ResumeModeStepInto);
    in_caller(0x1012);
    ASSERT_EQ(stop_and_cycle(), 0);
    EXPECT_EQ(ext_->next_resume_mode, ResumeModeStepInto);
    in_leaf();
    ASSERT_EQ(stop_and_cycle(), 0);
    EXPECT_EQ(bp_address(), 0x1014u);
    in_caller(0x1014);
    ASSERT_EQ(stop_and_cycle(), 0);
    EXPECT_EQ(ext_->next_resume_mode, ResumeModeStepInto);
    EXPECT_TRUE(w_.live.empty());
    in_caller(0x1030); // past the line-0 stretch straight to line 12
    ASSERT_EQ(stop_and_cycle(), 0);
    EXPECT_STREQ(ext_->step_stop_reason, "Step");
    ASSERT_NE(ext_->line_area, nullptr);
    EXPECT_EQ(ext_->line_area->start_line, 12);

    static char same_text[] = "a.c";
    const struct {
        const char *file;
        bool goes_on;
    } splits[] = {{"a.c", true}, {same_text, true}, {"b.c", false}, {nullptr, false}};
    for (const auto &s : splits) {
        SCOPED_TRACE(s.file != nullptr ? s.file : "(none)");
        w_.areas = {{0x1010, 0x1018, 11, "a.c", 0}, {0x1018, 0x1020, 11, s.file, 0}};
        in_caller(0x1010);
        begin(ResumeModeStepOverLine);
        ASSERT_EQ(cycle(), 0);
        in_caller(0x1018);
        ASSERT_EQ(stop_and_cycle(), 0);
        EXPECT_EQ(ext_->step_stop_reason == nullptr, s.goes_on);
        if (s.goes_on) {
            EXPECT_EQ(ext_->range_start, 0x1018u);
        }
    }
    // Both without a file.
    w_.areas = {{0x1010, 0x1018, 11, nullptr, 0}, {0x1018, 0x1020, 11, nullptr, 0}};
    in_caller(0x1010);
    begin(ResumeModeStepOverLine);
    ASSERT_EQ(cycle(), 0);
    in_caller(0x1018);
    ASSERT_EQ(stop_and_cycle(), 0);
    EXPECT_EQ(ext_->step_stop_reason, nullptr);
}

// Mode 4 into the leaf: its first line is the prologue (the function starts in it), so the step
// goes on to the leaf's second line. A line step where there is no line information ends after
// one instruction.
TEST_F(StepMachineTest, LineStepIntoStopsPastThePrologue) {
    in_caller(0x1010);
    begin(ResumeModeStepIntoLine);
    ASSERT_EQ(cycle(), 0);
    in_leaf(0x2000);
    ASSERT_EQ(stop_and_cycle(), 0);
    EXPECT_EQ(ext_->step_stop_reason, nullptr);
    EXPECT_EQ(ext_->range_start, 0x2000u);
    EXPECT_EQ(ext_->range_end, 0x2008u);
    in_leaf(0x2008);
    ASSERT_EQ(stop_and_cycle(), 0);
    EXPECT_STREQ(ext_->step_stop_reason, "Step");

    for (int mode : {ResumeModeStepOverLine, ResumeModeStepIntoLine}) {
        in_caller(0x5000);
        begin(mode);
        ASSERT_EQ(cycle(), 0);
        EXPECT_EQ(ext_->range_end, 0x5001u);
        in_caller(0x5002);
        ASSERT_EQ(stop_and_cycle(), 0);
        EXPECT_STREQ(ext_->step_stop_reason, "Step");
    }
}

// Leaving line 11 into code without lines: the PIC thunk and the loader run through as one
// hidden range unless StepIntoHidden; a PLT entry is stepped through either way; other code
// without lines ends the step.
TEST_F(StepMachineTest, HiddenRanges) {
    w_.syms.push_back({0x3000, 4, "__x86.get_pc_thunk.bx", SYM_CLASS_FUNCTION});
    w_.syms.push_back({0x3100, 0, "__i686.get_pc_thunk.bx", SYM_CLASS_FUNCTION});
    w_.loader_start = 0x40000;
    w_.loader_size = 0x1000;
    w_.plt_start = 0x500;
    w_.plt_end = 0x600;
    const struct {
        uint64_t pc;
        int into_hidden;
        bool hidden;
        uint64_t start, end;
    } cases[] = {
        {0x3000, 0, true, 0x3000, 0x3004}, {0x3000, 1, false, 0, 0},
        {0x3100, 0, true, 0x3100, 0x3101}, {0x40010, 0, true, 0x40000, 0x41000},
        {0x40010, 1, false, 0, 0},         {0x510, 0, true, 0x510, 0x511},
        {0x510, 1, true, 0x510, 0x511},    {0x9000, 0, false, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.pc) + " into " + std::to_string(c.into_hidden));
        in_caller(0x1010);
        begin(ResumeModeStepOverLine);
        ext_->into_hidden = c.into_hidden;
        ASSERT_EQ(cycle(), 0);
        // A jump, not a call: the frame stays the caller's.
        in_caller(c.pc);
        ASSERT_EQ(stop_and_cycle(), 0);
        EXPECT_EQ(ext_->range_is_hidden != 0, c.hidden);
        if (c.hidden) {
            EXPECT_EQ(ext_->step_stop_reason, nullptr);
            EXPECT_EQ(ext_->range_start, c.start);
            EXPECT_EQ(ext_->range_end, c.end);
            // The line the step began in is kept for the end of the hidden range.
            ASSERT_NE(ext_->line_area, nullptr);
            EXPECT_EQ(ext_->line_area->start_line, 11);
        } else {
            EXPECT_STREQ(ext_->step_stop_reason, "Step");
        }
    }
}

// Mode 4 inside a hidden range whose caller is in the range too: the machine plants at the
// caller's PC and runs; the same cycle run again keeps that eventpoint.
TEST_F(StepMachineTest, HiddenRangePlantsAtACallerInsideIt) {
    w_.loader_start = 0x40000;
    w_.loader_size = 0x1000;
    in_caller(0x1010);
    begin(ResumeModeStepIntoLine);
    ASSERT_EQ(cycle(), 0);
    in_caller(0x40010);
    ASSERT_EQ(stop_and_cycle(), 0);
    ASSERT_TRUE(ext_->range_is_hidden);
    w_.frames = {{0x6f00, 0x40800, 0, "fixup", nullptr},
                 {0x6f80, 0x40020, 0, "resolve", nullptr},
                 {0x7000, 0x1014, 0, "caller", nullptr}};
    ASSERT_EQ(stop_and_cycle(), 0);
    EXPECT_EQ(bp_address(), 0x40020u);
    EXPECT_EQ(ext_->next_resume_mode, ResumeModeResume);
    ASSERT_EQ(cycle(), 0);
    EXPECT_EQ(w_.created, 1);
    EXPECT_EQ(bp_address(), 0x40020u);
}

// Mode 5: an eventpoint at the caller's PC; returning into the middle of a real line ends the
// step, returning into line-0 code steps on through it. The outermost frame cannot be left.
TEST_F(StepMachineTest, StepOut) {
    const struct {
        uint64_t ret;
        bool line_zero;
    } cases[] = {{0x1014, false}, {0x1024, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ret);
        in_leaf(0x2008);
        w_.frames[1].pc = c.ret;
        begin(ResumeModeStepOut);
        ASSERT_EQ(cycle(), 0);
        EXPECT_EQ(bp_address(), c.ret);
        EXPECT_EQ(ext_->next_resume_mode, ResumeModeResume);
        EXPECT_STREQ(ext_->anchor_func_id, "caller");
        EXPECT_STREQ(ext_->out_of_func_id, "leaf");
        in_caller(c.ret);
        ASSERT_EQ(stop_and_cycle(), 0);
        if (!c.line_zero) {
            EXPECT_STREQ(ext_->step_stop_reason, "Step");
            continue;
        }
        EXPECT_EQ(ext_->step_stop_reason, nullptr);
        EXPECT_EQ(ext_->next_resume_mode, ResumeModeStepInto);
        EXPECT_EQ(ext_->range_start, 0x1020u);
        in_caller(0x1030);
        ASSERT_EQ(stop_and_cycle(), 0);
        EXPECT_STREQ(ext_->step_stop_reason, "Step");
    }
    in_caller();
    begin(ResumeModeStepOut);
    EXPECT_EQ(cycle(), -1);
    EXPECT_NE(std::string(errno_to_str(errno)).find("Cannot step out"), std::string::npos)
        << errno_to_str(errno);
    EXPECT_NE(std::string(errno_to_str(errno)).find("No previous stack frame"), std::string::npos);
}

// Skip prologue steps while the PC is in the function's first line, at most 50 cycles.
TEST_F(StepMachineTest, SkipPrologue) {
    const struct {
        MockArea area;
        int cycles;
        bool goes_on;
    } cases[] = {
        {{0x0ff0, 0x1000, 9, "a.c", 0}, 0, true},  {{0x0ff0, 0x1000, 9, "a.c", 1}, 0, false},
        {{0x0ff0, 0x1000, 0, "a.c", 0}, 0, true},  {{0x0ff8, 0x1000, 9, "a.c", 0}, 0, false},
        {{0x0ff0, 0x1000, 9, "a.c", 0}, 49, true}, {{0x0ff0, 0x1000, 9, "a.c", 0}, 50, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.area.line) + "/" + std::to_string(c.area.prologue_end) + "/" +
                     std::to_string(c.cycles));
        w_.areas = {c.area};
        in_caller(0x0ff8);
        begin(ResumeModeSkipPrologue);
        ext_->step_cycles = c.cycles;
        ASSERT_EQ(cycle(), 0);
        if (c.goes_on) {
            EXPECT_EQ(ext_->step_stop_reason, nullptr);
            EXPECT_EQ(ext_->next_resume_mode, ResumeModeStepInto);
        } else {
            EXPECT_STREQ(ext_->step_stop_reason, "Suspended");
        }
    }
    w_.areas.clear();
    in_caller(0x0ff8);
    begin(ResumeModeSkipPrologue);
    ASSERT_EQ(cycle(), 0);
    EXPECT_STREQ(ext_->step_stop_reason, "Suspended");
}

// Inline levels: frames 0 and 1 share the anchor's frame address; frame 0 is the function
// inlined at the call site of line 11.
TEST_F(StepMachineTest, InlineLevels) {
    const MockArea site = kLine11;
    const MockArea other_site = kLine12;
    auto inlined = [&](const MockArea *at) {
        w_.frames = {{0x7000, 0x1018, 1, "inl", nullptr}, {0x7000, 0x1018, 0, "caller", at}};
    };
    // Entering the inlined function at the line's own call site: a line step over goes on (it
    // is part of the line), a line step into ends one level deeper.
    const struct {
        int mode;
        const MockArea *at;
        bool goes_on;
        int level;
    } cases[] = {
        {ResumeModeStepOverLine, &site, true, 0},
        {ResumeModeStepOverLine, &other_site, false, 0},
        {ResumeModeStepIntoLine, &site, false, 1},
        {ResumeModeStepIntoLine, &other_site, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " at line " + std::to_string(c.at->line));
        in_caller(0x1010);
        begin(c.mode);
        ASSERT_EQ(cycle(), 0);
        inlined(c.at);
        ASSERT_EQ(stop_and_cycle(), 0);
        EXPECT_EQ(ext_->step_stop_reason == nullptr, c.goes_on);
        EXPECT_EQ(ext_->anchor_inline_level, c.level);
    }

    // Step out of an inlined function whose caller is inlined too: the step goes on in the
    // same function and line, and ends once the top frame is the caller's.
    w_.frames = {{0x7000, 0x1018, 2, "inner", nullptr},
                 {0x7000, 0x1018, 1, "mid", &site},
                 {0x7000, 0x1018, 0, "caller", nullptr}};
    begin(ResumeModeStepOut);
    ASSERT_EQ(cycle(), 0);
    EXPECT_EQ(ext_->step_stop_reason, nullptr);
    EXPECT_EQ(ext_->next_resume_mode, ResumeModeStepInto);
    EXPECT_EQ(ext_->anchor_inline_level, 1);
    EXPECT_TRUE(w_.live.empty());
    w_.frames = {{0x7000, 0x101c, 1, "mid", &site}, {0x7000, 0x101c, 0, "caller", nullptr}};
    ASSERT_EQ(stop_and_cycle(), 0);
    EXPECT_STREQ(ext_->step_stop_reason, "Step");
}

// The reverse and until-active modes, which the Linux layer never accepts, as designed.
TEST_F(StepMachineTest, ReverseAndUntilActive) {
    for (int mode : {ResumeModeUntilActive, ResumeModeReverseUntilActive}) {
        begin(mode);
        ASSERT_EQ(cycle(), 0);
        EXPECT_STREQ(ext_->step_stop_reason, "Active");
    }
    // A context that is not active continues until it is, when the layer can.
    const struct {
        int mode;
        unsigned accepted;
        int want;
    } inactive[] = {{3, 1u << 16, 16}, {9, 1u << 17, 17}, {3, 0, -1}};
    for (const auto &c : inactive) {
        begin(c.mode);
        w_.accepted = c.accepted;
        ext_->cached_pc = 0;
        ext_->pc_error = ERR_NOT_ACTIVE;
        int r = update_step_machine_state(thread_);
        if (c.want < 0) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(errno, ERR_NOT_ACTIVE);
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(ext_->next_resume_mode, c.want);
        }
    }
    // Reverse over a call: the eventpoint goes one byte before the caller's PC, run backwards.
    w_.accepted = 1u << ResumeModeReverseStepInto;
    in_caller(0x1014);
    begin(ResumeModeReverseStepOver);
    ASSERT_EQ(cycle(), 0);
    EXPECT_EQ(ext_->next_resume_mode, ResumeModeReverseStepInto);
    in_leaf(0x2004);
    ASSERT_EQ(stop_and_cycle(), 0);
    EXPECT_EQ(bp_address(), 0x1013u);
    EXPECT_EQ(ext_->next_resume_mode, ResumeModeReverseResume);
    // Back in the same frame but in another function than where the range began: mode 8.
    w_.syms.push_back({0x1100, 0x20, "other", SYM_CLASS_FUNCTION});
    in_caller(0x1104);
    ASSERT_EQ(stop_and_cycle(), 0);
    EXPECT_EQ(ext_->next_resume_mode, ResumeModeReverseStepInto);
    // A reverse line step that reaches the middle of the previous line counts it and goes on to
    // its start; at the start of a line it ends.
    w_.accepted = 1u << ResumeModeReverseStepInto;
    in_caller(0x1014);
    begin(ResumeModeReverseStepOverLine);
    ASSERT_EQ(cycle(), 0);
    in_caller(0x1008);
    ASSERT_EQ(stop_and_cycle(), 0);
    EXPECT_EQ(ext_->reverse_line_count, 1);
    EXPECT_EQ(ext_->range_start, 0x1001u);
    in_caller(0x1010);
    begin(ResumeModeReverseStepOverLine);
    ASSERT_EQ(cycle(), 0);
    in_caller(0x1000);
    ASSERT_EQ(stop_and_cycle(), 0);
    EXPECT_STREQ(ext_->step_stop_reason, "Step");
}

// The step state after each cycle of a scenario, to compare runs.
struct Outcome {
    int r, next, reason_set, hidden;
    uint64_t start, end, bp;
    int line;
    bool operator==(const Outcome &) const = default;
};

// Every query of a scenario in turn misses once; the cycle that missed is run again from the
// start (as the re-run pass does) and every cycle ends as in the clean run, with one eventpoint
// at most and nothing leaked.
TEST_F(StepMachineTest, MissMidwayRerunsFromTheStart) {
    const struct {
        int mode;
        std::vector<std::vector<MockFrame>> stops;
    } scenarios[] = {
        {ResumeModeStepOverLine,
         {{{0x7000, 0x1010, 0, "caller", nullptr}},
          {{0x6fe0, 0x2000, 0, "leaf", nullptr}, {0x7000, 0x1014, 0, "caller", nullptr}},
          {{0x7000, 0x1014, 0, "caller", nullptr}},
          {{0x7000, 0x1030, 0, "caller", nullptr}}}},
        {ResumeModeStepOut,
         {{{0x6fe0, 0x2008, 0, "leaf", nullptr}, {0x7000, 0x1024, 0, "caller", nullptr}},
          {{0x7000, 0x1024, 0, "caller", nullptr}},
          {{0x7000, 0x1030, 0, "caller", nullptr}}}},
        {ResumeModeStepIntoLine,
         {{{0x7000, 0x1010, 0, "caller", nullptr}},
          {{0x6fe0, 0x2000, 0, "leaf", nullptr}, {0x7000, 0x1014, 0, "caller", nullptr}},
          {{0x6fe0, 0x2008, 0, "leaf", nullptr}, {0x7000, 0x1014, 0, "caller", nullptr}}}},
        // Through the PIC thunk, a hidden range, back into the line and on to the next.
        {ResumeModeStepOverLine,
         {{{0x7000, 0x1010, 0, "caller", nullptr}},
          {{0x7000, 0x3000, 0, "caller", nullptr}},
          {{0x7000, 0x3002, 0, "caller", nullptr}},
          {{0x7000, 0x1014, 0, "caller", nullptr}},
          {{0x7000, 0x1030, 0, "caller", nullptr}}}},
        // The same through the dynamic loader.
        {ResumeModeStepOverLine,
         {{{0x7000, 0x1010, 0, "caller", nullptr}},
          {{0x7000, 0x40010, 0, "caller", nullptr}},
          {{0x7000, 0x40020, 0, "caller", nullptr}},
          {{0x7000, 0x1014, 0, "caller", nullptr}},
          {{0x7000, 0x1030, 0, "caller", nullptr}}}},
    };
    w_.syms.push_back({0x3000, 4, "__x86.get_pc_thunk.bx", SYM_CLASS_FUNCTION});
    w_.loader_start = 0x40000;
    w_.loader_size = 0x1000;
    for (const auto &sc : scenarios) {
        auto run = [&](int miss_at, bool *missed) {
            std::vector<Outcome> out;
            w_.queries = 0;
            w_.miss_at = miss_at;
            begin(sc.mode);
            for (size_t i = 0; i < sc.stops.size(); i++) {
                w_.frames = sc.stops[i];
                if (i > 0)
                    ext_->step_cycles++;
                w_.misses = 0;
                int r = cycle();
                if (r < 0 && errno == ERR_CACHE_MISS) {
                    *missed = true;
                    EXPECT_LE(w_.live.size(), 1u);
                    w_.misses = 0;
                    r = cycle();
                }
                EXPECT_LE(w_.live.size(), 1u);
                out.push_back({r, ext_->next_resume_mode, ext_->step_stop_reason != nullptr,
                               ext_->range_is_hidden, ext_->range_start, ext_->range_end,
                               bp_address(),
                               ext_->line_area != nullptr ? ext_->line_area->start_line : -1});
            }
            return out;
        };
        bool missed = false;
        const std::vector<Outcome> clean = run(0, &missed);
        const int queries = w_.queries;
        ASSERT_GT(queries, 0);
        ASSERT_EQ(clean.back().reason_set, 1) << "scenario of mode " << sc.mode << " ends a step";
        for (int k = 1; k <= queries; k++) {
            SCOPED_TRACE("mode " + std::to_string(sc.mode) + " miss at query " + std::to_string(k));
            missed = false;
            EXPECT_TRUE(run(k, &missed) == clean);
            EXPECT_TRUE(missed);
        }
    }
}

// The step cycles of the pass: count 3 makes three steps, one after the other from the same
// stop, before one interception; the inline level is set from the anchor at the end.
TEST_F(StepMachineTest, StepCyclesCountAndFinish) {
    begin(ResumeModeStepInto);
    ext_->steps_left = 3;
    uint64_t pc = 0x1000;
    in_caller(pc);
    ASSERT_EQ(step_machine_cycles(thread_), 0);
    int stops = 0;
    while (!thread_->pending_intercept && stops < 10) {
        in_caller(++pc);
        ext_->step_cycles++;
        stops++;
        ASSERT_EQ(step_machine_cycles(thread_), 0);
        if (!thread_->pending_intercept) {
            EXPECT_EQ(ext_->next_resume_mode, ResumeModeStepInto);
        }
    }
    EXPECT_EQ(stops, 3);
    EXPECT_STREQ(ext_->step_stop_reason, "Step");
    EXPECT_EQ(ext_->steps_left, 0);
    EXPECT_TRUE(run_ctrl_ext(thread_)->group_stop_request);
    thread_->pending_intercept = 0;
    ext_->group_stop_request = 0;

    // A line step into that ends one inline level deeper sets the client's view to it. Each
    // query of that last cycle, the end's own frame read included, misses once in turn: the
    // missed cycle has stored nothing that keeps it from running again.
    in_caller(0x1010);
    begin(ResumeModeStepIntoLine);
    ASSERT_EQ(step_machine_cycles(thread_), 0);
    w_.frames = {{0x7000, 0x1018, 1, "inl", nullptr}, {0x7000, 0x1018, 0, "caller", &kLine11}};
    ext_->step_cycles++;
    for (int k = 1;; k++) {
        ASSERT_LT(k, 100);
        w_.queries = 0;
        w_.misses = 0;
        w_.miss_at = k;
        int r = step_machine_cycles(thread_);
        if (w_.misses == 0) {
            ASSERT_EQ(r, 0);
            break;
        }
        ASSERT_EQ(r, -1);
        EXPECT_EQ(errno, ERR_CACHE_MISS);
        EXPECT_FALSE(thread_->pending_intercept) << "query " << k;
        EXPECT_EQ(ext_->steps_left, 1);
    }
    w_.miss_at = 0;
    EXPECT_TRUE(thread_->pending_intercept);
    EXPECT_EQ(w_.level_set, 0);
    thread_->pending_intercept = 0;
    ext_->group_stop_request = 0;

    // A thread to be intercepted ends its step at once.
    in_caller(0x1010);
    begin(ResumeModeStepOverLine);
    thread_->pending_intercept = 1;
    ASSERT_EQ(step_machine_cycles(thread_), 0);
    EXPECT_EQ(ext_->stepping_mode, 0);
    EXPECT_TRUE(ext_->group_stop_request);
    thread_->pending_intercept = 0;
    ext_->group_stop_request = 0;
}

} // namespace
