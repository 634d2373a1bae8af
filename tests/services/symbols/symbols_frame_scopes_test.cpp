// Symbols bound to outer frames of a live process (tests/fixtures/frame_scopes.cpp attached
// through the Linux context layer while it spins, its trace built by the StackTrace module),
// against gdb on a second run of the same program (no PIE, so static addresses agree):
//   - enumerate_symbols at the caller of the spinning function and at its caller: the names of
//     gdb's `info scope` at their call lines, as sets;
//   - binding: an automatic parameter found at frame 1 is bound to frame 1 and reads its value
//     there; a static local found at frame 1 is frame-independent (frame -1) at gdb's address;
//   - a local and the members of "this" at frame 2, at the addresses the program prints;
//   - the variable-length array's length and size (gdb `ptype` and `p sizeof`).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "services/elf/elf_test_support.h"
#include "services/symbols/live_symbols_test_support.h"
#include "system/linux/linux_memory.h"
#include "tests/support/process.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string symbol_name(Symbol *sym) {
    char *name = nullptr;
    if (get_symbol_name(sym, &name) < 0 || name == nullptr)
        return "";
    return name;
}

void collect_name(void *args, Symbol *sym) {
    const std::string name = symbol_name(sym);
    if (!name.empty()) // gdb lists no nameless (artificial) entries either
        static_cast<std::set<std::string> *>(args)->insert(name);
}

// gdb's output for the commands, on its own run of the program stopped in scopes_wait and
// moved up to scopes_vla.
std::string gdb_run(const std::string &prog, const std::vector<std::string> &commands) {
    std::string cmd = "gdb -batch -nx -ex 'set debuginfod enabled off' -ex 'break scopes_wait'"
                      " -ex run -ex up";
    for (const std::string &c : commands)
        cmd += " -ex '" + c + "'";
    return elf_test::run(cmd + " -ex kill '" + prog + "' 2>&1");
}

// The names of `info scope` lines "Symbol NAME is ...".
std::set<std::string> scope_names(const std::string &out) {
    std::set<std::string> names;
    for (const std::string &l : elf_test::lines(out)) {
        std::vector<std::string> w = elf_test::words(l);
        if (w.size() >= 3 && w[0] == "Symbol" && w[2] == "is")
            names.insert(w[1]);
    }
    return names;
}

class FrameScopes : public live_symbols::LiveSymbolsTest {
  protected:
    void SetUp() override {
        live_symbols::LiveSymbolsTest::SetUp();
        prog = elf_test::fixture("frame_scopes");
        if (access(prog.c_str(), X_OK) != 0)
            GTEST_SKIP() << "fixture not built";
    }
    // The frame whose function is name (looked up at its PC, minus 1 above frame 0), or -1.
    int frame_of(DebugContext *t, const char *name) {
        const int bottom = get_bottom_frame(t);
        for (int n = 0; n <= bottom; n++) {
            StackFrame *f = nullptr;
            uint64_t ip = 0;
            if (get_frame_info(t, n, &f) < 0 || read_reg_value(f, get_PC_definition(t), &ip) < 0)
                return -1;
            Symbol *sym = nullptr;
            if (find_symbol_by_addr(t, STACK_NO_FRAME, n == 0 ? ip : ip - 1, &sym) == 0 &&
                symbol_name(sym) == name)
                return n;
        }
        return -1;
    }
    Symbol *find(DebugContext *t, int frame, const char *name) {
        Symbol *sym = nullptr;
        EXPECT_EQ(find_symbol_by_name(t, frame, 0, name, &sym), 0)
            << name << " at frame " << frame << ": " << errno_to_str(errno);
        return sym;
    }
    uint64_t address(Symbol *sym) {
        uint64_t a = 0;
        EXPECT_EQ(get_symbol_address(sym, &a), 0)
            << symbol_name(sym) << ": " << errno_to_str(errno);
        return a;
    }
    // The symbol's value as an integer of size bytes read at its address.
    int64_t value(DebugContext *t, Symbol *sym, size_t size) {
        const uint64_t a = address(sym);
        int64_t v = 0;
        EXPECT_EQ(context_read_mem(t, a, &v, size), 0) << errno_to_str(errno);
        if (size == 4)
            v = static_cast<int32_t>(v);
        return v;
    }
    std::string prog;
    // Once attached, the Linux fixture's teardown kills and reaps it; before, its destructor.
    qrx_test::ChildProcess debuggee;
};

TEST_F(FrameScopes, OuterFramesAgainstGdb) {
    ASSERT_TRUE(debuggee.start(prog, {"frame_scopes"}));
    std::string rest;
    ASSERT_TRUE(debuggee.wait_line("READY ", &rest, Clock::now() + std::chrono::seconds(30)));
    const std::vector<std::string> ready = elf_test::words(rest);
    ASSERT_EQ(ready.size(), 2u) << rest;
    const uint64_t counter = strtoull(ready[1].c_str(), nullptr, 16);
    DebugContext *t = stop(debuggee.pid());
    ASSERT_NE(t, nullptr);
    // Stopped in the spin loop, the waiting function is frame 0 and its caller frame 1; a stop
    // still on the way back from printing READY puts C library frames below them.
    const int vla_frame = frame_of(t, "scopes_vla");
    ASSERT_GT(vla_frame, 0);
    const int step_frame = vla_frame + 1;
    ASSERT_EQ(frame_of(t, "step"), step_frame); // Counter::step

    const std::string gdb =
        gdb_run(prog, {"ptype vla", "p sizeof(vla)", "info scope frame_scopes.cpp:41",
                       "echo ---\\n", "info scope frame_scopes.cpp:47"});
    const size_t split = gdb.find("---\n");
    ASSERT_NE(split, std::string::npos) << gdb;
    const std::set<std::string> gdb_vla_scope = scope_names(gdb.substr(0, split));
    const std::set<std::string> gdb_step_scope = scope_names(gdb.substr(split));
    ASSERT_FALSE(gdb_vla_scope.empty()) << gdb;

    // enumerate_symbols at each frame: gdb's scope of the call line.
    for (auto [frame, want] : {std::pair{vla_frame, gdb_vla_scope}, {step_frame, gdb_step_scope}}) {
        SCOPED_TRACE(testing::Message() << "frame " << frame);
        std::set<std::string> names;
        ASSERT_EQ(enumerate_symbols(t, frame, collect_name, &names), 0) << errno_to_str(errno);
        EXPECT_EQ(names, want);
    }

    // Binding at frame 1: the automatic parameter to its frame, the static local to none.
    Symbol *n = find(t, vla_frame, "n");
    ASSERT_NE(n, nullptr);
    DebugContext *bound = nullptr;
    int bound_frame = 0;
    ASSERT_EQ(get_symbol_frame(n, &bound, &bound_frame), 0);
    EXPECT_EQ(bound, t);
    EXPECT_EQ(bound_frame, vla_frame);
    EXPECT_EQ(value(t, n, 4), 7);
    Symbol *calls = find(t, vla_frame, "calls");
    ASSERT_NE(calls, nullptr);
    ASSERT_EQ(get_symbol_frame(calls, &bound, &bound_frame), 0);
    EXPECT_EQ(bound_frame, STACK_NO_FRAME);
    const size_t at = gdb.find("Symbol calls is in static storage at address 0x");
    ASSERT_NE(at, std::string::npos) << gdb;
    EXPECT_EQ(address(calls), elf_test::hex(gdb.substr(gdb.find("0x", at))));
    EXPECT_EQ(value(t, calls, 4), 1);

    // Frame 2: a local, "this" and its members.
    Symbol *doubled = find(t, step_frame, "doubled");
    ASSERT_NE(doubled, nullptr);
    EXPECT_EQ(value(t, doubled, 4), 8);
    Symbol *self = find(t, step_frame, "this");
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(static_cast<uint64_t>(value(t, self, 8)), counter);
    Symbol *base = find(t, step_frame, "base");
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(address(base), counter);
    EXPECT_EQ(value(t, base, 4), 3);
    Symbol *total = find(t, step_frame, "total");
    ASSERT_NE(total, nullptr);
    EXPECT_EQ(address(total), counter + 8);
    // Not in scope at frame 1, where no "this" is.
    Symbol *none = nullptr;
    EXPECT_EQ(find_symbol_by_name(t, vla_frame, 0, "total", &none), -1);

    // The variable-length array: gdb's "type = int [7]" and "$2 = 28".
    ASSERT_NE(gdb.find("type = int [7]"), std::string::npos) << gdb;
    ASSERT_NE(gdb.find("= 28\n"), std::string::npos) << gdb;
    Symbol *vla = find(t, vla_frame, "vla");
    ASSERT_NE(vla, nullptr);
    Symbol *type = nullptr;
    ASSERT_EQ(get_symbol_type(vla, &type), 0) << errno_to_str(errno);
    uint64_t length = 0;
    ASSERT_EQ(get_symbol_length(type, &length), 0) << errno_to_str(errno);
    EXPECT_EQ(length, 7u);
    uint64_t size = 0;
    ASSERT_EQ(get_symbol_size(vla, &size), 0) << errno_to_str(errno);
    EXPECT_EQ(size, 28u);
    ASSERT_EQ(get_symbol_size(type, &size), 0) << errno_to_str(errno);
    EXPECT_EQ(size, 28u);
}

} // namespace
