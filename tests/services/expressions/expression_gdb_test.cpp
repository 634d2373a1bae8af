// The whole evaluator on a live process against gdb: the fixture expr_prog is started without
// address randomisation, stopped on its spinning line under the real context layer with the
// ELF/DWARF symbol reader, and separately run to a breakpoint on that line under gdb; a table of
// expressions is evaluated by both and compared by value (and by size where C and this
// evaluator agree on it). Also the loader's data ("$loader_brk", "$loader_state") against the
// loader's debug structure as gdb reads it, and a breakpoint condition as Breakpoints evaluates
// it (top frame, no address, loaded, then value_to_boolean).
//
// Intended differences from gdb, which the table therefore leaves out:
// - "||" and "&&" give an operand's value, not 0 or 1 (3 && 5 is 5);
// - "-" leaves an unsigned value unchanged (-1u is 1);
// - integer arithmetic is done in 8 bytes (INT_MIN - 1 is -2147483649, UINT_MAX + 1 is 2^32), so
//   the sizes of computed results are 8;
// - escapes take exactly three digits ("\0" is an error, "\000" the zero character);
// - only a lowercase "0x" starts a hexadecimal literal;
// - a negative shift count shifts the other way (4 << -1 is 2);
// - a pointer compares with another pointer as a signed 64-bit number;
// - "sizeof" gives a size_t (8 bytes), where gdb gives an int;
// - the thread is stopped somewhere on the line, so "$rip" lies within the line's code, where gdb
//   stops at its first instruction.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/personality.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../elf/elf_live_support.h"
#include "../elf/elf_test_support.h"
#include "framework/context.h"
#include "framework/errors.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf_expr_transform.h"
#include "services/elf/elf.h"
#include "services/elf/elf_loader.h"
#include "services/elf/elf_map.h"
#include "services/expressions/expression_identifiers.h"
#include "services/expressions/expressions.h"
#include "services/symbols/symbols_lib.h"
#include "services/symbols/symbols_mux.h"
#include "system/linux/linux_context.h"
#include "system/linux/linux_test_support.h"
#include "system/linux/proc_maps.h"

namespace {

// The line of the fixture's source that holds the marker comment.
int stop_line() {
    std::ifstream in(std::string(QRX_SOURCE_DIR) + "/tests/fixtures/expr_prog.c");
    std::string l;
    for (int n = 1; std::getline(in, l); n++) {
        if (l.find("/* stop here */") != std::string::npos)
            return n;
    }
    return 0;
}

// CPU ticks the process has used (utime + stime of /proc/PID/stat).
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long ticks = 0;
    for (int n = 3; fields >> field; n++) {
        if (n == 14 || n == 15)
            ticks += std::stol(field);
    }
    return ticks;
}

// gdb's answers at the fixture's stop line, one per command ("" when gdb printed nothing for
// it, for example an error).
std::vector<std::string> gdb_answers(const std::string &exe, const std::vector<std::string> &cmds) {
    std::string cmd = "gdb -nx -batch -ex 'set disable-randomization on' -ex 'break expr_prog.c:" +
                      std::to_string(stop_line()) + "' -ex run";
    for (size_t k = 0; k < cmds.size(); k++)
        cmd += " -ex 'echo @@" + std::to_string(k) + "\\n' -ex '" + cmds[k] + "'";
    cmd += " -ex 'echo @@end\\n' -ex kill '" + exe + "' 2>&1";
    std::vector<std::string> out(cmds.size());
    int current = -1;
    for (const std::string &l : elf_test::lines(elf_test::run(cmd))) {
        if (l.rfind("@@", 0) == 0) {
            current = l == "@@end" ? -1 : std::stoi(l.substr(2));
            continue;
        }
        if (current >= 0 && l.rfind('$', 0) == 0 && l.find(" = ") != std::string::npos)
            out[current] = l.substr(l.find(" = ") + 3);
    }
    return out;
}

class ExpressionLiveTest : public elf_live::LiveTest {
  protected:
    void SetUp() override {
        elf_live::LiveTest::SetUp();
        symbols_mux_reset();
        symbols_lib_reset();
        ini_symbols_lib();
        ini_dwarf_expressions();
        ContextLayerHooks h{};
        h.elf_get_debug_structure_address = elf_get_debug_structure_address;
        context_layer_set_hooks(&h);
        expression_identifiers_reset();
        add_identifier_callback(expression_identifier_callback);
        lxtest::set_auto_resume(false);
    }
    void TearDown() override {
        elf_live::LiveTest::TearDown();
        expression_identifiers_reset();
        symbols_mux_reset();
        symbols_lib_reset();
    }
    // Starts the fixture without address randomisation, waits for its "ready" line and until it
    // has spun for a while (so that it is on its stop line), attaches and returns the stopped
    // thread, or NULL.
    DebugContext *start(const char *name) {
        exe = elf_test::fixture(name);
        if (access(exe.c_str(), X_OK) != 0)
            return nullptr;
        std::string line;
        pid = launch(exe, {}, true, &line);
        if (pid < 0 || line != "ready\n")
            return nullptr;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        const long start_ticks = cpu_ticks(pid);
        while (cpu_ticks(pid) < start_ticks + 3 && std::chrono::steady_clock::now() < deadline) {
            pollfd none{-1, 0, 0};
            poll(&none, 1, 5);
        }
        return attach_stopped(pid);
    }
    // Evaluates text in the stopped thread's top frame; "" or the error text.
    std::string eval(DebugContext *thread, const std::string &text, Value *v, int load = 1) {
        *v = Value{};
        if (evaluate_expression(thread, STACK_TOP_FRAME, 0, text.c_str(), load, v) == 0)
            return "";
        return errno_to_str(errno);
    }
    std::string exe;
    pid_t pid = 0;
};

// How a row is compared: as a signed or an unsigned number, or as a real.
enum Kind { SIGNED, UNSIGNED, REAL };
struct Row {
    const char *text;
    Kind kind;
    bool same_size; // the value's size is C's (gdb's sizeof of the expression)
};

const Row rows[] = {
    // Integer limits, and 64-bit wrap-around, which both sides do in the same type.
    {"lmin", SIGNED, true},
    {"lmax", SIGNED, true},
    {"imin", SIGNED, true},
    {"umax", UNSIGNED, true},
    {"ulmax", UNSIGNED, true},
    {"smin", SIGNED, true},
    {"cmin", SIGNED, true},
    {"ucmax", UNSIGNED, true},
    {"lmax + 1", SIGNED, true},
    {"lmin - 1", SIGNED, true},
    {"ulmax + 1", UNSIGNED, true},
    {"lmin >> 63", SIGNED, true},
    {"ulmax >> 63", UNSIGNED, true},
    {"-7 / 2", SIGNED, false},
    {"-7 % 2", SIGNED, false},
    {"i * 3 - 1", SIGNED, false},
    // Pointers and their arithmetic, a list walked through them.
    {"p", UNSIGNED, true},
    {"p + 1", UNSIGNED, true},
    {"p->value", SIGNED, true},
    {"p->next->value", SIGNED, true},
    {"p->next->next->value", SIGNED, true},
    {"(*p).next == &nodes[1]", SIGNED, false},
    {"p->next->next->next == 0", SIGNED, false},
    {"&nodes[2]", UNSIGNED, true},
    {"nodes[1].next", UNSIGNED, true},
    {"text[1]", SIGNED, true},
    {"*text", SIGNED, true},
    // Casts.
    {"(char)300", SIGNED, true},
    {"(unsigned char)-1", UNSIGNED, true},
    {"(short int)70000", SIGNED, true},
    {"(long int)imin", SIGNED, true},
    {"(unsigned int)imin", UNSIGNED, true},
    {"(int)d", SIGNED, true},
    {"(int)f", SIGNED, true},
    {"(double)i / 2", REAL, true},
    {"(long unsigned int)p", UNSIGNED, true},
    // sizeof.
    {"sizeof(struct shape)", UNSIGNED, false},
    {"sizeof(struct node *)", UNSIGNED, false},
    {"sizeof shape.name", UNSIGNED, false},
    {"sizeof(grid)", UNSIGNED, false},
    {"sizeof grid[0]", UNSIGNED, false},
    {"sizeof(long int)", UNSIGNED, false},
    // Struct members: an anonymous union, bit fields, an array member.
    {"shape.kind", SIGNED, true},
    {"shape.radius", SIGNED, true},
    {"shape.side", REAL, true},
    {"shape.flag", UNSIGNED, false},
    {"shape.level", SIGNED, false},
    {"shape.mode", UNSIGNED, false},
    {"shape.name[0]", SIGNED, true},
    {"&shape.name[3]", UNSIGNED, true},
    // 2-D arrays.
    {"grid[2][3]", SIGNED, true},
    {"grid[1][0] + grid[0][3]", SIGNED, false},
    {"*(grid[1] + 3)", SIGNED, true},
    {"&grid[1][2]", UNSIGNED, true},
    // Enums.
    {"color", SIGNED, true},
    {"color == BLUE", SIGNED, false},
    {"GREEN + 1", SIGNED, false},
    {"(int)RED", SIGNED, true},
    // Reals.
    {"d * 2", REAL, true},
    {"f + 1", REAL, false},
    {"d > f", SIGNED, false},
};

std::string gdb_print(const Row &r) {
    switch (r.kind) {
    case SIGNED:
        return std::string("print/d (") + r.text + ")";
    case UNSIGNED:
        return std::string("print/u (") + r.text + ")";
    case REAL:
        break;
    }
    return std::string("print (double)(") + r.text + ")";
}

TEST_F(ExpressionLiveTest, ValuesMatchGdb) {
    DebugContext *thread = start("expr_prog");
    if (thread == nullptr)
        GTEST_SKIP() << "fixture not built or not started";
    std::vector<std::string> cmds;
    for (const Row &r : rows) {
        cmds.push_back(gdb_print(r));
        cmds.push_back(std::string("print sizeof(") + r.text + ")");
    }
    cmds.push_back("print/x $rip");
    const std::vector<std::string> want = gdb_answers(exe, cmds);
    for (size_t k = 0; k < std::size(rows); k++) {
        const Row &r = rows[k];
        SCOPED_TRACE(r.text);
        const std::string &answer = want[2 * k];
        ASSERT_FALSE(answer.empty()) << "gdb gave no value";
        Value v;
        ASSERT_EQ(eval(thread, r.text, &v), "");
        switch (r.kind) {
        case SIGNED: {
            int64_t n = 0;
            ASSERT_EQ(value_to_signed(&v, &n), 0);
            EXPECT_EQ(n, std::stoll(answer));
            break;
        }
        case UNSIGNED: {
            uint64_t n = 0;
            ASSERT_EQ(value_to_unsigned(&v, &n), 0);
            EXPECT_EQ(n, std::stoull(answer));
            break;
        }
        case REAL: {
            double x = 0;
            ASSERT_EQ(value_to_double(&v, &x), 0);
            EXPECT_DOUBLE_EQ(x, std::stod(answer));
            break;
        }
        }
        if (r.same_size) {
            EXPECT_EQ(v.size, std::stoull(want[2 * k + 1]));
        }
    }
    // "$rip": within the code of the stop line, whose start is where gdb stopped.
    Value v;
    ASSERT_EQ(eval(thread, "$rip", &v), "");
    uint64_t rip = 0;
    ASSERT_EQ(value_to_unsigned(&v, &rip), 0);
    EXPECT_EQ(v.size, 8u);
    const std::string &gdb_rip = want[2 * std::size(rows)];
    ASSERT_FALSE(gdb_rip.empty());
    const uint64_t line_start = std::stoull(gdb_rip, nullptr, 16);
    uint64_t pc = 0;
    ASSERT_EQ(get_PC(thread, &pc), 0);
    EXPECT_EQ(rip, pc);
    // The same register of frame 0 read through the frame record.
    Value frame0;
    ASSERT_EQ(evaluate_expression(thread, 0, 0, "$rip", 1, &frame0), 0) << errno_to_str(errno);
    uint64_t rip0 = 0;
    ASSERT_EQ(value_to_unsigned(&frame0, &rip0), 0);
    EXPECT_EQ(rip0, pc);
    ASSERT_NE(frame0.location, nullptr);
    EXPECT_NE(frame0.location->frame, nullptr);
    EXPECT_GE(rip, line_start);
    EXPECT_LT(rip, line_start + 64);
}

TEST_F(ExpressionLiveTest, RegistersAndTheirFields) {
    DebugContext *thread = start("expr_prog");
    if (thread == nullptr)
        GTEST_SKIP() << "fixture not built or not started";
    auto number = [&](const char *text) {
        Value v;
        EXPECT_EQ(eval(thread, text, &v), "") << text;
        uint64_t n = 0;
        EXPECT_EQ(value_to_unsigned(&v, &n), 0) << text;
        return n;
    };
    // Flag bits of eflags, by name alone and as fields of the register, gathered from its bits.
    const uint64_t eflags = number("$eflags");
    struct {
        const char *text;
        uint64_t value;
    } rows[] = {
        {"$eflags.cf", eflags & 1},        {"$eflags.zf", (eflags >> 6) & 1},
        {"$zf", (eflags >> 6) & 1},        {"$eflags.iopl", (eflags >> 12) & 3},
        {"$eflags.if", (eflags >> 9) & 1}, {"$rsp & 0xf", number("$rsp") & 0xf},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(number(r.text), r.value);
    }
    // An element view of a vector register holds its bytes.
    Value whole, part;
    ASSERT_EQ(eval(thread, "$xmm1", &whole), "");
    ASSERT_EQ(eval(thread, "$xmm1.w32.f2", &part), "");
    ASSERT_EQ(whole.size, 16u);
    ASSERT_EQ(part.size, 4u);
    EXPECT_EQ(memcmp(static_cast<uint8_t *>(whole.bytes) + 8, part.bytes, 4), 0);
    // A register by its RegisterID, and an unknown field of a register.
    const char *id = register2id(thread, STACK_NO_FRAME, whole.register_def);
    ASSERT_NE(id, nullptr);
    Value by_id;
    ASSERT_EQ(eval(thread, std::string("${") + id + "}", &by_id), "");
    EXPECT_EQ(by_id.register_def, whole.register_def);
    Value v;
    EXPECT_NE(eval(thread, "$eflags.nope", &v).find("Unknown register: nope"), std::string::npos);
    // A resolver shadows registers and variables of the same name.
    add_identifier_callback([](DebugContext *, int, char *name, Value *out) {
        if (strcmp(name, "$rip") != 0 && strcmp(name, "i") != 0)
            return 0;
        out->type_class = TYPE_CLASS_CARDINAL;
        const uint64_t n = 42;
        set_value(out, &n, sizeof n, 0);
        return 1;
    });
    EXPECT_EQ(number("$rip"), 42u);
    EXPECT_EQ(number("i + 1"), 43u);
    EXPECT_EQ(number("$rsp & 0xf"), rows[5].value);
}

TEST_F(ExpressionLiveTest, BreakpointCondition) {
    DebugContext *thread = start("expr_prog");
    if (thread == nullptr)
        GTEST_SKIP() << "fixture not built or not started";
    struct {
        const char *text;
        int truth;
    } conditions[] = {
        {"i == 7 && p->next != 0", 1},
        {"i == 1000 && p->next != 0", 0},
        {"p->next->next->next", 0},
        {"shape.level < 0", 1},
    };
    for (const auto &c : conditions) {
        SCOPED_TRACE(c.text);
        Value v;
        ASSERT_EQ(eval(thread, c.text, &v), "");
        int truth = -1;
        ASSERT_EQ(value_to_boolean(&v, &truth), 0);
        EXPECT_EQ(truth != 0, c.truth != 0);
    }
    Value v;
    EXPECT_NE(eval(thread, "no_such_variable == 1", &v).find("Undefined identifier"),
              std::string::npos);
}

TEST_F(ExpressionLiveTest, LoaderDataMatchesGdb) {
    DebugContext *thread = start("expr_prog");
    if (thread == nullptr)
        GTEST_SKIP() << "fixture not built or not started";
    const std::vector<std::string> want =
        gdb_answers(exe, {"print/u (unsigned long)&_r_debug",
                          "print/u *(unsigned long *)((char *)&_r_debug + 16)",
                          "print/u *(unsigned long *)((char *)&_r_debug + 24)"});
    for (const std::string &w : want)
        ASSERT_FALSE(w.empty()) << "gdb does not know _r_debug";
    const uint64_t r_debug = std::stoull(want[0]);
    struct {
        const char *name;
        uint64_t offset;
        const std::string &value;
    } names[] = {{"$loader_brk", 16, want[1]}, {"$loader_state", 24, want[2]}};
    for (const auto &n : names) {
        SCOPED_TRACE(n.name);
        Value v;
        ASSERT_EQ(eval(thread, n.name, &v, 0), "");
        EXPECT_TRUE(v.in_memory);
        EXPECT_EQ(v.address, r_debug + n.offset);
        EXPECT_EQ(v.size, 8u);
        EXPECT_EQ(v.type_class, TYPE_CLASS_POINTER);
        ASSERT_EQ(eval(thread, n.name, &v, 1), "");
        uint64_t value = 0;
        ASSERT_EQ(value_to_unsigned(&v, &value), 0);
        EXPECT_EQ(value, std::stoull(n.value));
    }
    // The loader's breakpoint is code of the loader.
    Value v;
    ASSERT_EQ(eval(thread, "$loader_brk != 0", &v), "");
    int truth = 0;
    ASSERT_EQ(value_to_boolean(&v, &truth), 0);
    EXPECT_EQ(truth, 1);
}

TEST_F(ExpressionLiveTest, LoaderDataOfAProgramWithoutLoaderIsAnError) {
    DebugContext *thread = start("expr_bare");
    if (thread == nullptr)
        GTEST_SKIP() << "fixture not built or not started";
    for (const char *name : {"$loader_brk", "$loader_state"}) {
        SCOPED_TRACE(name);
        Value v;
        const std::string err = eval(thread, name, &v);
        EXPECT_NE(err.find("Cannot access loader data"), std::string::npos) << err;
    }
    // Other names still go on to the symbol reader.
    Value v;
    ASSERT_EQ(eval(thread, "i", &v), "");
    int64_t n = 0;
    ASSERT_EQ(value_to_signed(&v, &n), 0);
    EXPECT_EQ(n, 7);
}

} // namespace
