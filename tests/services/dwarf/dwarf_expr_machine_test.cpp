// The location-expression machine on byte strings over a fake target: one table per group of
// operations, each case the code, the run's setting and the stack, pieces or exact error it must
// end with.
#include "services/dwarf/dwarf_expr_machine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "dwarf_expr_fake_target.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf_expr_types.h"

namespace {

using namespace expr_test;

// All 64 bits set: the stack slot for -1 when read as signed, and the largest value when read as
// unsigned.
constexpr uint64_t ONES = ~uint64_t{0};

// A case either leaves a stack (with tags when given) or fails with a text and code.
struct Case {
    // The error code defaults to ERR_INV_DWARF, so a failing row names a code just when it expects
    // another. A row that must succeed but needs its own options passes nullptr and 0 to reach the
    // last parameter; check() ignores that 0.
    Case(const char *name_, std::string code_, std::vector<uint64_t> stack_ = {},
         std::vector<uint8_t> tags_ = {}, const char *error_ = nullptr,
         int code_of_error_ = ERR_INV_DWARF, RunOptions opts_ = {})
        : name(name_), code(std::move(code_)), stack(std::move(stack_)), tags(std::move(tags_)),
          error(error_), code_of_error(code_of_error_), opts(std::move(opts_)) {}
    const char *name;
    // The expression as hex digits; check() turns it into bytes with hex().
    std::string code;
    std::vector<uint64_t> stack;
    // Expected type class of each slot, in the order of the stack. Left empty, the tags are not
    // compared at all.
    std::vector<uint8_t> tags;
    // Null means the run must succeed. Otherwise this is the exact message expected, and stack and
    // tags are not looked at.
    const char *error;
    int code_of_error;
    RunOptions opts;
};

// Runs one row and compares its outcome. A failed ASSERT leaves just this function, so check_all()
// still goes on to the rows that follow, and the trace names the row that failed.
void check(const Case &c) {
    SCOPED_TRACE(c.name);
    Result r = run(hex(c.code), c.opts);
    if (c.error != nullptr) {
        ASSERT_EQ(r.rc, -1);
        EXPECT_EQ(r.message, c.error);
        EXPECT_EQ(r.error, c.code_of_error);
        return;
    }
    ASSERT_EQ(r.rc, 0) << r.message;
    EXPECT_EQ(r.stack, c.stack);
    if (!c.tags.empty()) {
        EXPECT_EQ(r.tags, c.tags);
    }
    // A row that succeeds must also end without pieces. Expressions that name a register or build
    // a piece therefore can't stand in these tables; their tests call run() and look at piece_list
    // themselves.
    EXPECT_EQ(r.state->piece_count, 0u);
}

void check_all(const std::vector<Case> &cases) {
    for (const Case &c : cases)
        check(c);
}

// Options for a run in the given stack frame; the tests use -1 for a run that has no frame.
RunOptions frame(int f) {
    RunOptions o;
    o.frame = f;
    return o;
}
RunOptions addr_size(int n) {
    RunOptions o;
    o.address_size = n;
    return o;
}
RunOptions big_endian() {
    RunOptions o;
    o.big_endian = true;
    return o;
}

// The bit pattern of a double, which is how a slot tagged TYPE_CLASS_REAL holds its value. Copying
// the bytes keeps the bits as they are, where a cast would convert the number.
uint64_t dbl(double d) {
    uint64_t v = 0;
    memcpy(&v, &d, 8);
    return v;
}

// A packed location list (0xFE) with its entries: start, size, code.
struct Entry {
    uint64_t start;
    // Length of the code range from start; 0 makes the entry match whatever the program counter
    // is.
    uint64_t size;
    std::string code;
};
// Builds the list as fe, a two-byte total length, the entries and a zero length that ends them.
// Each entry is a two-byte length, then start and size as ULEB, then the code. For {0x1000, 0x100,
// "31"} the entry is 80 20 80 02 31 with length 05 00, and the total is 7 + 2 = 9.
std::string packed(const std::vector<Entry> &entries) {
    std::string body;
    for (const Entry &e : entries) {
        // Lengths are taken from hex(entry), because the string itself holds two digits for each
        // byte.
        std::string entry = uleb_hex(e.start) + uleb_hex(e.size) + e.code;
        body += le_hex(hex(entry).size(), 2) + entry;
    }
    // The terminator is part of the body, so the total length written below counts it.
    body += "0000";
    return "fe" + le_hex(hex(body).size(), 2) + body;
}

class MachineTest : public ExprTest {};

// Each constant form must give both the 64-bit value and its class: signed operands are
// sign-extended and tagged INTEGER, unsigned ones CARDINAL. For consts, 80 7f gives the 14 bits
// 0x3f80, whose top bit is set, so the value is 0x3f80 - 0x4000 = -128.
TEST_F(MachineTest, ConstantsAndTags) {
    RunOptions caller;
    // This slot is on the stack before the code runs. It lies below what the code pushes and has
    // no known type, which is the tag the caller row expects to find unchanged.
    caller.initial_stack = {7};
    check_all({
        {"lit", "35", {5}, {TYPE_CLASS_CARDINAL}},
        {"const1u", "08 ff", {255}, {TYPE_CLASS_CARDINAL}},
        {"const1s", "09 ff", {ONES}, {TYPE_CLASS_INTEGER}},
        {"const2u", "0a 34 12", {0x1234}, {TYPE_CLASS_CARDINAL}},
        {"const2s", "0b 00 80", {0xffffffffffff8000}, {TYPE_CLASS_INTEGER}},
        {"const4u", "0c 78 56 34 12", {0x12345678}},
        {"const4s", "0d fe ff ff ff", {ONES - 1}, {TYPE_CLASS_INTEGER}},
        {"const8u", "0e 01 02 03 04 05 06 07 08", {0x0807060504030201}},
        {"const8s", "0f ff ff ff ff ff ff ff ff", {ONES}, {TYPE_CLASS_INTEGER}},
        {"constu", "10 e5 8e 26", {624485}, {TYPE_CLASS_CARDINAL}},
        {"consts", "11 80 7f", {static_cast<uint64_t>(-128)}, {TYPE_CLASS_INTEGER}},
        {"big-endian operands", "0a 12 34", {0x1234}, {}, nullptr, 0, big_endian()},
        {"DWARF 1 constant atom", "04 fe ff ff ff", {ONES - 1}, {}, nullptr, 0, addr_size(4)},
        {"caller slots keep tag 0",
         "31",
         {7, 1},
         {TYPE_CLASS_UNKNOWN, TYPE_CLASS_CARDINAL},
         nullptr,
         0,
         caller},
        {"truncated fixed operand", "0a 12", {}, {}, "Invalid command"},
        {"truncated LEB", "10 80", {}, {}, "Invalid command"},
        {"overlong LEB keeps the low bits", "10 81 80 80 80 80 80 80 80 80 80 80 00", {1}},
        {"empty expression", "", {}, {}, "location expression size = 0"},
        {"address size 3",
         "04 01 02 03",
         {},
         {},
         "Invalid address size",
         ERR_INV_DWARF,
         addr_size(3)},
        {"unknown op", "03 00", {}, {}, "Unsupported location expression op 0x03", ERR_UNSUPPORTED},
    });
}

// Tags must travel with their values through each reordering. Pick counts from 0 at the top, so
// index 2 of 1 2 3 copies the 1; rot moves the top below the next two. The dup loop jumps from
// offset 5 back to 1 and pushes on each round, so it ends at the stack limit and not at the
// operation limit.
TEST_F(MachineTest, StackOperations) {
    check_all({
        {"dup", "09 ff 12", {ONES, ONES}, {TYPE_CLASS_INTEGER, TYPE_CLASS_INTEGER}},
        {"drop", "31 32 13", {1}},
        {"over",
         "09 ff 32 14",
         {ONES, 2, ONES},
         {TYPE_CLASS_INTEGER, TYPE_CLASS_CARDINAL, TYPE_CLASS_INTEGER}},
        {"pick", "31 32 33 15 02", {1, 2, 3, 1}},
        {"swap", "09 ff 32 16", {2, ONES}, {TYPE_CLASS_CARDINAL, TYPE_CLASS_INTEGER}},
        {"rot",
         "31 32 09 fd 17",
         {static_cast<uint64_t>(-3), 1, 2},
         {TYPE_CLASS_INTEGER, TYPE_CLASS_CARDINAL, TYPE_CLASS_CARDINAL}},
        {"drop on empty", "13", {}, {}, "Invalid location expression stack"},
        {"pick too deep", "31 32 15 02", {}, {}, "Invalid location expression stack"},
        {"pick 255", "31 15 ff", {}, {}, "Invalid location expression stack"},
        {"rot of two", "31 32 17", {}, {}, "Invalid location expression stack"},
        {"dup loop", "30 12 2f fc ff", {}, {}, "Invalid location expression stack"},
    });
}

// Division, remainder and comparisons take the slots as unsigned whatever their tags: -7 / 2 is
// 0xfffffffffffffff9 / 2 = 0x7ffffffffffffffc, remainder 1. Abs and shra do look at the sign bit.
// Shift counts differ too: shl by 65 acts as a shift by 1, while shra by 64 leaves just copies of
// the sign. A result takes the tag of the lower operand, s1.
TEST_F(MachineTest, ArithmeticIsUnsigned) {
    check_all({
        {"minus wraps", "31 32 1c", {ONES}},
        {"lt", "31 32 2d", {1}},
        {"-1 is the largest number", "09 ff 30 2d", {0}},
        {"div", "09 f9 32 1b", {0x7ffffffffffffffc}},
        {"mod", "09 f9 32 1d", {1}},
        {"div by zero", "31 30 1b", {}, {}, "Division by zero in location expression"},
        {"mod by zero", "31 30 1d", {}, {}, "Division by zero in location expression"},
        {"abs", "09 f9 19", {7}, {TYPE_CLASS_INTEGER}},
        {"abs of the smallest number", "0f 00 00 00 00 00 00 00 80 19", {0x8000000000000000}},
        {"neg", "37 1f", {static_cast<uint64_t>(-7)}},
        {"not", "30 20", {ONES}},
        {"plus", "31 32 22", {3}},
        {"DWARF 1 add", "31 32 07", {3}},
        {"plus_uconst", "35 23 80 01", {133}},
        {"mul", "33 35 1e", {15}},
        {"and", "3f 35 1a", {5}},
        {"or", "31 32 21", {3}},
        {"xor", "33 31 27", {2}},
        {"shl modulo 64", "31 08 41 24", {2}},
        {"shr is logical", "09 80 34 25", {0x0ffffffffffffff8}},
        {"shra", "09 80 34 26", {static_cast<uint64_t>(-8)}},
        {"shra by 64, negative", "09 80 08 40 26", {ONES}},
        {"shra by 64, positive", "37 08 40 26", {0}},
        {"eq", "33 33 29", {1}},
        {"ne", "33 33 2e", {0}},
        {"ge", "30 09 ff 2a", {0}},
        {"gt", "09 ff 30 2b", {1}},
        {"le", "30 30 2c", {1}},
        {"compare result is cardinal", "09 ff 09 ff 29", {1}, {TYPE_CLASS_CARDINAL}},
        {"result keeps s1's tag", "09 ff 31 22", {0}, {TYPE_CLASS_INTEGER}},
        {"binary on one value", "31 22", {}, {}, "Invalid location expression stack"},
    });
}

// The offset is a signed two-byte number counted from the end of the operand. In 30 2f 01 00 31
// the operand ends at 4, so the target is 5, the end of the code, which is allowed; 6 is not. The
// skip 2f fd ff goes from 3 back to 0 and pushes nothing, so the limit on operations is what stops
// it.
TEST_F(MachineTest, Jumps) {
    check_all({
        {"skip 0", "30 2f 00 00", {0}},
        {"skip to the end", "30 2f 01 00 31", {0}},
        {"skip past the end", "30 2f 02 00 31", {}, {}, "Invalid command"},
        {"skip before the start", "2f fc ff", {}, {}, "Invalid command"},
        {"skip back forever", "2f fd ff", {}, {}, "Location expression is too complex"},
        {"bra not taken ignores its target", "30 28 10 00", {}},
        {"bra taken checks its target", "31 28 10 00", {}, {}, "Invalid command"},
        {"bra taken", "31 28 01 00 32 33", {3}},
        {"bra not taken", "30 28 01 00 32 33", {2, 3}},
        {"bra on empty stack", "28 00 00", {}, {}, "Invalid location expression stack"},
        {"truncated offset", "2f 00", {}, {}, "Invalid command"},
        // lit3; loop: lit1 minus; dup; bra loop -> counts down to 0.
        {"counted loop", "33 31 1c 12 28 fa ff", {0}},
    });
}

// A breg adds its signed offset to the register: 78 is -8, so register 6 of frame 1, 0x106, gives
// 0xfe. The register and value forms instead describe where the object is or what it holds, so an
// ordinary operation after them is an error.
TEST_F(MachineTest, RegistersAndMustBeLast) {
    RunOptions no_frame = frame(-1);
    RunOptions args;
    // Arguments of the evaluation; push_object_address pushes this one.
    args.args = {0x55};
    check_all({
        {"breg leaves an address", "76 78", {0xfe}, {}, nullptr, 0, frame(1)},
        {"bregx", "92 06 08", {0x10e}, {}, nullptr, 0, frame(1)},
        {"DWARF 1 base-register atom",
         "02 06 00 00 00",
         {0x106},
         {},
         nullptr,
         0,
         [] {
             // This atom needs a frame to read the register from and also an address size of 4,
             // which makes its operand four bytes long.
             RunOptions o = frame(1);
             o.address_size = 4;
             return o;
         }()},
        {"breg without a frame", "70 00", {}, {}, "Invalid stack frame", ERR_INV_CONTEXT, no_frame},
        {"unknown register", "90 11", {}, {}, "Invalid register ID", ERR_OTHER},
        {"reg then more", "53 30", {}, {}, "OP_reg* must be last instruction"},
        {"regx then more", "90 07 30", {}, {}, "OP_regx must be last instruction"},
        {"DWARF 1 register atom then more",
         "01 03 00 00 00 30",
         {},
         {},
         "OP_reg must be last instruction",
         ERR_INV_DWARF,
         addr_size(4)},
        {"implicit_value then more",
         "9e 01 aa 30",
         {},
         {},
         "OP_implicit_value must be last instruction"},
        {"stack_value then more", "3a 9f 30", {}, {}, "OP_stack_value must be last instruction"},
        {"call_frame_cfa", "9c", {0x7100}, {}, nullptr, 0, frame(1)},
        {"call_frame_cfa without a frame",
         "9c",
         {},
         {},
         "Stack frame address not available",
         ERR_INV_ADDRESS,
         no_frame},
        {"push_object_address", "97", {0x55}, {}, nullptr, 0, args},
    });
    // The same operation without arguments has no object address to push, and fails with a code of
    // its own.
    Result r = run(hex("97"));
    EXPECT_EQ(r.error, ERR_INV_CONT_OBJ);
}

// A register operation at the end of the code becomes one piece of the register's full size, here
// 8 bytes. With explicit piece operations the given sizes count instead, so 54 93 04 55 93 04 is
// four bytes from each of two registers.
TEST_F(MachineTest, RegisterPieces) {
    Result r = run(hex("53"));
    ASSERT_EQ(r.rc, 0) << r.message;
    ASSERT_EQ(r.state->piece_count, 1u);
    // The piece points at the target's own register definition, so the addresses are compared and
    // not the contents.
    EXPECT_EQ(r.state->piece_list[0].reg, &target().defs[3]);
    EXPECT_EQ(r.state->piece_list[0].size, 8u);

    r = run(hex("54 93 04 55 93 04"));
    ASSERT_EQ(r.rc, 0) << r.message;
    ASSERT_EQ(r.state->piece_count, 2u);
    EXPECT_EQ(r.state->piece_list[0].reg, &target().defs[4]);
    EXPECT_EQ(r.state->piece_list[1].reg, &target().defs[5]);
    EXPECT_EQ(r.state->piece_list[1].size, 4u);

    r = run(hex("01 07 00 00 00"), addr_size(4));
    ASSERT_EQ(r.rc, 0) << r.message;
    ASSERT_EQ(r.state->piece_count, 1u);
    EXPECT_EQ(r.state->piece_list[0].reg, &target().defs[7]);
}

TEST_F(MachineTest, PiecesAndImplicitValues) {
    // A piece with no location before it stands for bytes that exist nowhere, and it still takes
    // up its 4 bytes in the object.
    Result r = run(hex("93 04"));
    ASSERT_EQ(r.rc, 0) << r.message;
    ASSERT_EQ(r.state->piece_count, 1u);
    EXPECT_TRUE(r.state->piece_list[0].optimized_away);
    EXPECT_EQ(r.state->piece_list[0].size, 4u);

    // A memory piece's bit offset moves its whole bytes into the address.
    r = run(hex("0a 00 11 9d 03 14"));
    ASSERT_EQ(r.rc, 0) << r.message;
    ASSERT_EQ(r.state->piece_count, 1u);
    // The operands are a size of 3 bits and an offset of 20. As 20 = 2 * 8 + 4, the address moves
    // on by 2 to 0x1102 and 4 bits are left over.
    EXPECT_EQ(r.state->piece_list[0].address, 0x1102u);
    EXPECT_EQ(r.state->piece_list[0].bit_offset, 4);
    EXPECT_EQ(r.state->piece_list[0].bit_size, 3);

    // A register piece keeps its bit offset.
    r = run(hex("53 9d 03 14"));
    ASSERT_EQ(r.rc, 0) << r.message;
    // A register has no address to move on, so the whole 20 stays here.
    EXPECT_EQ(r.state->piece_list[0].bit_offset, 20);
    EXPECT_EQ(r.state->piece_list[0].reg, &target().defs[3]);

    r = run(hex("0a 00 11 93 04 0a 10 11 93 02"));
    ASSERT_EQ(r.rc, 0) << r.message;
    ASSERT_EQ(r.state->piece_count, 2u);
    EXPECT_EQ(r.state->piece_list[0].address, 0x1100u);
    EXPECT_EQ(r.state->piece_list[1].address, 0x1110u);
    EXPECT_EQ(r.state->piece_list[1].size, 2u);
    // Each piece operation takes its address off the stack, so nothing is left after the last one.
    EXPECT_TRUE(r.stack.empty());

    r = run(hex("9e 03 aa bb cc"));
    ASSERT_EQ(r.rc, 0) << r.message;
    ASSERT_EQ(r.state->piece_count, 1u);
    EXPECT_EQ(r.state->piece_list[0].size, 3u);
    EXPECT_EQ(Bytes(r.state->piece_list[0].value_bytes, r.state->piece_list[0].value_bytes + 3),
              hex("aa bb cc"));

    struct StackValue {
        RunOptions opts;
        std::string bytes;
    };
    // stack_value turns the top slot into literal bytes, as many as the address size and in the
    // target's byte order. Here that makes the 10 into 00 00 00 0a.
    RunOptions be = big_endian();
    be.address_size = 4;
    for (const StackValue &c : std::vector<StackValue>{
             {{}, "0a 00 00 00 00 00 00 00"}, {addr_size(4), "0a 00 00 00"}, {be, "00 00 00 0a"}}) {
        r = run(hex("3a 9f"), c.opts);
        ASSERT_EQ(r.rc, 0) << r.message;
        ASSERT_EQ(r.state->piece_count, 1u);
        const LocationPiece &p = r.state->piece_list[0];
        EXPECT_EQ(Bytes(p.value_bytes, p.value_bytes + p.size), hex(c.bytes));
    }

    // The operand promises three bytes and the code has two.
    r = run(hex("9e 03 aa bb"));
    EXPECT_EQ(r.message, "Invalid command");
    // A piece of size 0 and a jump from 5 back to 0 add pieces without end. The run stops at the
    // limit on pieces, which is reported with the same message as a full stack.
    r = run(hex("93 00 2f fb ff"));
    EXPECT_EQ(r.message, "Invalid location expression stack");
}

// In the fake memory read here each byte equals the low byte of its address, so the expected
// values show which bytes were read and in what order. The two-byte DWARF 1 read is sign-extended:
// fe ff becomes -2. The xderef forms take an address space from below the address and leave a
// single value.
TEST_F(MachineTest, Memory) {
    RunOptions be = big_endian();
    check_all({
        {"deref", "0a 10 10 06", {0x1716151413121110}, {TYPE_CLASS_CARDINAL}},
        {"deref of the address size", "0a 10 10 06", {0x13121110}, {}, nullptr, 0, addr_size(4)},
        {"deref_size", "0a 10 10 94 02", {0x1110}},
        {"deref_size big-endian", "0a 10 10 94 02", {0x1011}, {}, nullptr, 0, be},
        {"deref_size 0", "0a 10 10 94 00", {0}},
        {"deref_size 9", "0a 10 10 94 09", {}, {}, "Invalid data size"},
        {"deref_size 255", "0a 10 10 94 ff", {}, {}, "Invalid data size"},
        {"deref of 16-byte addresses",
         "0a 10 10 06",
         {},
         {},
         "Invalid address size",
         ERR_INV_DWARF,
         addr_size(16)},
        {"xderef", "30 0a 10 10 18", {0x1716151413121110}},
        {"xderef_size", "30 0a 10 10 95 01", {0x10}},
        {"xderef_size 9", "30 0a 10 10 95 09", {}, {}, "Invalid data size"},
        {"DWARF 1 two-byte deref", "0a fe 10 05", {ONES - 1}},
    });
    // An address the target can't read must keep the memory error, EFAULT, and not turn into an
    // error about the expression.
    Result r = run(hex("0a 00 20 06"));
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.error, EFAULT);
}

// The sub-expression is evaluated in the calling frame: from frame 0 register 5 gives 0x105, from
// frame 1 it gives 0x205. It must come down to exactly one value, so two values, none, or two
// 8-byte pieces are refused.
TEST_F(MachineTest, EntryValue) {
    RunOptions no_frame = frame(-1);
    check_all({
        {"register of the caller", "a3 01 55", {0x105}, {TYPE_CLASS_CARDINAL}},
        {"breg of the caller", "a3 02 75 01", {0x106}},
        {"value keeps its tag", "a3 02 09 ff", {ONES}, {TYPE_CLASS_INTEGER}},
        {"from frame 1", "a3 01 55", {0x205}, {}, nullptr, 0, frame(1)},
        {"two values", "a3 02 30 31", {}, {}, "Invalid OP_entry_value expression"},
        {"no value", "a3 02 30 13", {}, {}, "Invalid OP_entry_value expression"},
        {"16-byte pieces", "a3 06 55 93 08 56 93 08", {}, {}, "Invalid OP_entry_value expression"},
        {"empty sub-expression", "a3 00", {}, {}, "location expression size = 0"},
        {"length past the end", "a3 05 30", {}, {}, "Invalid command"},
        {"without a frame", "a3 01 55", {}, {}, "No such stack frame", ERR_INV_CONTEXT, no_frame},
        {"then more code", "a3 01 55 23 01", {0x106}},
    });

    // Each entry value nests one evaluation: the machine allows LOC_EXPR_MAX_NESTING in all.
    std::string code = "30";
    // The outermost run counts as a level too. LOC_EXPR_MAX_NESTING - 1 wrappers are therefore the
    // deepest code that still works, and one more must fail.
    for (int depth = 1; depth < LOC_EXPR_MAX_NESTING + 1; depth++) {
        // Wraps the code so far in another entry value, with its length in bytes as the operand:
        // 30 becomes a3 01 30, then a3 03 a3 01 30.
        code = "a3" + uleb_hex(hex(code).size()) + code;
        Result r = run(hex(code));
        if (depth < LOC_EXPR_MAX_NESTING) {
            EXPECT_EQ(r.rc, 0) << depth << ": " << r.message;
        } else {
            EXPECT_EQ(r.message, "Location expression is too complex") << depth;
        }
    }

    // From here on the target has no frames to offer, so this comes after the cases that read
    // registers of a caller.
    reset_target(false);
    check({"frames not available", "a3 01 55", {}, {}, "No such stack frame", ERR_INV_CONTEXT});
}

// The operand is a symbol name ended by a zero byte, and the symbol's bytes become the value. An
// empty symbol gives 0, and nine bytes don't fit a slot.
TEST_F(MachineTest, SymbolValue) {
    target().symbols["@S1"] = hex("34 12");
    target().symbols["@S9"] = hex("01 02 03 04 05 06 07 08 09");
    target().symbols["@S0"] = {};
    check_all({
        {"value", "fd 40 53 31 00", {0x1234}, {TYPE_CLASS_CARDINAL}},
        {"then more code", "fd 40 53 31 00 23 01", {0x1235}},
        {"empty value", "fd 40 53 30 00", {0}},
        {"unterminated", "fd 40 53 31", {}, {}, "Invalid command"},
        {"unknown symbol", "fd 40 53 32 00", {}, {}, "Symbol not found", ERR_SYM_NOT_FOUND},
        {"9 bytes", "fd 40 53 39 00", {}, {}, "Invalid data size"},
    });
    // The symbol has a byte order of its own: the run is still little-endian, yet 34 12 now reads
    // as 0x3412.
    target().symbols_big_endian = 1;
    check({"big-endian value", "fd 40 53 31 00", {0x3412}});
    // This takes the symbol reader away, and so it must follow the lookups above.
    reset_target(true, false);
    check({"no symbol reader",
           "fd 40 53 31 00",
           {},
           {},
           "Symbol reader is not available",
           ERR_UNSUPPORTED});
}

// The list takes the program counter off the stack and runs the first entry whose range holds it.
// b4 24 is 0x34 + (0x24 << 7) = 0x1234, inside the second range; 80 20 is 0x1000, the first
// address of the first one; 80 a0 01 is 0x5000, in neither. The malformed rows check each length
// against what encloses it: list against code, entry against list, fields against entry.
TEST_F(MachineTest, PackedList) {
    std::string list = packed({{0x1000, 0x100, "31"}, {0x1200, 0x100, "32"}});
    check_all({
        {"second entry", "10 b4 24" + list, {2}},
        {"first entry", "10 80 20" + list, {1}},
        {"no entry",
         "10 80 a0 01" + list,
         {},
         {},
         "Object is not available at this location in the code",
         ERR_OTHER},
        {"size 0 matches anything",
         "10 80 a0 01" + packed({{0x1000, 0x10, "31"}, {0, 0, "33"}}),
         {3}},
        {"code after the list", "10 80 20" + list + "23 05", {6}},
        {"no program counter", list, {}, {}, "Invalid location expression stack"},
        {"total length past the end", "30 fe 20 00 00 00", {}, {}, "Invalid command"},
        {"entry past the list", "30 fe 04 00 09 00 00 00", {}, {}, "Invalid command"},
        {"entry fields past the entry", "30 fe 05 00 01 00 80 00 00", {}, {}, "Invalid command"},
        {"no terminator", "30 fe 02 00", {}, {}, "Invalid command"},
        {"entry fails",
         "10 80 20" + packed({{0x1000, 0x100, "1b"}}),
         {},
         {},
         "Invalid location expression stack"},
    });

    // The code end of the whole expression is back in the state after a failing entry.
    Bytes code = hex("10 80 20" + packed({{0x1000, 0x100, "1b"}}) + "30");
    // The trailing 30 puts the end of the code beyond the end of the entry, so a program_size
    // still set for the entry would show up as a different number.
    Result r = run(code);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.state->program_size, code.size());

    // An entry that makes a register piece ends with the pieces of the whole expression.
    r = run(hex("10 80 20" + packed({{0x1000, 0x100, "53"}}) + "93 08"));
    ASSERT_EQ(r.rc, 0) << r.message;
    ASSERT_EQ(r.state->piece_count, 1u);
    EXPECT_EQ(r.state->piece_list[0].reg, &target().defs[3]);

    // A list whose entry is another list nests one level each.
    std::string nested = "30";
    // Each round puts a program counter in front of a new list. Start and size of 0 match any
    // counter, so each level is entered until the nesting limit stops the run.
    for (int i = 0; i < LOC_EXPR_MAX_NESTING + 1; i++)
        nested = "30" + packed({{0, 0, nested}});
    r = run(hex(nested));
    EXPECT_EQ(r.message, "Location expression is too complex");
}

// The operand is an offset in bytes into the object described so far. Pieces that lie wholly
// before it are dropped, the one it falls into is cut, and the implicit pointer level goes up by
// one. With no piece yet, a plain address is moved instead: 0x1100 + 8 = 0x1108.
TEST_F(MachineTest, PointerOffset) {
    Result r = run(hex("0a 00 11 ff 08"));
    ASSERT_EQ(r.rc, 0) << r.message;
    ASSERT_EQ(r.state->piece_count, 1u);
    EXPECT_EQ(r.state->piece_list[0].address, 0x1108u);
    EXPECT_EQ(r.state->piece_list[0].implicit_pointer_level, 1);

    r = run(hex("0a 00 11 93 04 0a 10 11 93 04 ff 06"));
    ASSERT_EQ(r.rc, 0) << r.message;
    ASSERT_EQ(r.state->piece_count, 1u);
    const LocationPiece *p = &r.state->piece_list[0];
    // Offset 6 drops the first four-byte piece and goes 2 bytes into the second. The address stays
    // at 0x1110, and the cut is kept as 16 bits skipped and 16 bits left.
    EXPECT_EQ(p->address, 0x1110u);
    EXPECT_EQ(p->bit_offset, 16);
    EXPECT_EQ(p->bit_size, 16);
    EXPECT_EQ(p->implicit_pointer_level, 1);

    // Cut at a piece boundary: the kept piece is a byte piece again.
    r = run(hex("0a 00 11 93 04 0a 10 11 93 04 ff 04"));
    ASSERT_EQ(r.rc, 0) << r.message;
    ASSERT_EQ(r.state->piece_count, 1u);
    p = &r.state->piece_list[0];
    EXPECT_EQ(p->address, 0x1110u);
    EXPECT_EQ(p->bit_size, 0);
    EXPECT_EQ(p->size, 4u);

    // A pending implicit value is closed first.
    r = run(hex("9e 04 01 02 03 04 ff 02"));
    ASSERT_EQ(r.rc, 0) << r.message;
    ASSERT_EQ(r.state->piece_count, 1u);
    p = &r.state->piece_list[0];
    EXPECT_NE(p->value_bytes, nullptr);
    EXPECT_EQ(p->bit_offset, 16);
    EXPECT_EQ(p->bit_size, 16);
    EXPECT_EQ(p->implicit_pointer_level, 1);

    // The offset must be less than the total size: 4 into a four-byte object leaves nothing to
    // point at. The huge offset has all 64 bits set, so it would wrap if it were counted in bits
    // or added to a size.
    check_all({
        {"offset past the pieces",
         "0a 00 11 93 04 ff 04",
         {},
         {},
         "Invalid size of implicit value"},
        {"huge offset",
         "0a 00 11 93 04 ff ff ff ff ff ff ff ff ff ff 01",
         {},
         {},
         "Invalid size of implicit value"},
        {"nothing to point at", "ff 00", {}, {}, "Invalid location expression stack"},
    });
}

// Types are given inline as an encoding and a size. A constant adds the length of its bytes, f5
// puts the register number first, and f6 puts the number of bytes to read first. Encodings that
// have a class here are 02 boolean, 04 float, 05 signed and 07 unsigned.
TEST_F(MachineTest, TypedOperations) {
    RunOptions caller;
    caller.initial_stack = {5};
    set_reg(0, 1, 0xfffffffe);
    // The upper half is filled so that a four-byte read which failed to cut it off would not give
    // 127.
    set_reg(0, 2, 0xabcd00000000007f);
    set_reg(0, 3, ONES);
    // The bits of the float 1.5. A four-byte float is widened when it is pushed, so the row
    // expects the bits of the double 1.5.
    set_reg(0, 5, 0x3fc00000);
    std::string d25 = "f4 04 08 08 " + le_hex(dbl(2.5), 8);
    // NaN and the values outside the integer range below need fixed results, since converting them
    // with a plain C++ cast is undefined: NaN gives 0, the others stop at the nearest limit of the
    // destination type.
    std::string d_nan = "f4 04 08 08 " + le_hex(0x7ff8000000000000, 8);
    std::string d_big = "f4 04 08 08 " + le_hex(dbl(1e300), 8);
    std::string d_small = "f4 04 08 08 " + le_hex(dbl(-1e300), 8);
    std::string d_neg = "f4 04 08 08 " + le_hex(dbl(-5.0), 8);
    std::string d_zero = "f4 04 08 08 " + le_hex(dbl(0.0), 8);
    const char *ct = "Unsupported type in OP_const_type";
    // Conversion needs to know what the source bits mean, so a slot that came from the caller
    // without a class is refused with the same text as an unsupported destination.
    const char *cv = "Unsupported type in OP_convert";
    check_all({
        {"float constant", "f4 04 04 04 00 00 c0 3f", {dbl(1.5)}, {TYPE_CLASS_REAL}},
        {"double constant", d25, {dbl(2.5)}, {TYPE_CLASS_REAL}},
        {"DWARF 5 const_type form", "a4 07 01 01 ff", {255}, {TYPE_CLASS_CARDINAL}},
        {"signed constant", "f4 05 02 02 fe ff", {ONES - 1}, {TYPE_CLASS_INTEGER}},
        {"constant size differs", "f4 07 04 02 01 00", {}, {}, ct},
        {"3-byte signed constant", "f4 05 03 03 01 02 03", {}, {}, ct},
        {"generic encoding", "f4 00 01 01 00", {}, {}, ct},
        {"encoding 17", "f4 11 01 01 00", {}, {}, ct},
        {"16-byte float",
         "f4 04 10 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
         {},
         {},
         ct},
        {"constant bytes past the end", "f4 07 04 04 01 02", {}, {}, "Invalid command"},
        {"regval signed", "f5 01 05 04", {ONES - 1}, {TYPE_CLASS_INTEGER}},
        {"regval signed ignores high bytes", "f5 02 05 04", {127}, {TYPE_CLASS_INTEGER}},
        {"regval unsigned", "f5 03 07 02", {0xffff}, {TYPE_CLASS_CARDINAL}},
        {"regval float", "f5 05 04 04", {dbl(1.5)}, {TYPE_CLASS_REAL}},
        {"regval float of 3 bytes", "f5 05 04 03", {}, {}, "Unsupported type in OP_regval_type"},
        {"regval unsupported encoding", "f5 03 03 02", {ONES}, {TYPE_CLASS_CARDINAL}},
        {"deref boolean", "0a 40 10 f6 01 02 01", {1}, {TYPE_CLASS_CARDINAL}},
        {"deref signed", "0a ff 10 f6 01 05 01", {ONES}, {TYPE_CLASS_INTEGER}},
        {"deref reads min(size, type size)", "0a 10 10 f6 04 07 02", {0x1110}},
        {"deref of 16 bytes", "0a 10 10 f6 10 07 10", {}, {}, "Invalid data size"},
        {"deref unsupported", "0a 10 10 f6 01 03 01", {}, {}, "Unsupported type in OP_deref_type"},
        {"deref size 0", "0a 10 10 f6 00 05 04", {0}, {TYPE_CLASS_INTEGER}},
        {"xderef_type", "30 0a 10 10 a7 02 07 02", {0x1110}},
        {"xderef_type of one value",
         "0a 10 10 a7 02 07 02",
         {},
         {},
         "Invalid location expression stack"},
        {"convert to unsigned char", "0a ff 01 f7 07 01", {0xff}, {TYPE_CLASS_CARDINAL}},
        {"convert to signed char", "0a ff 01 f7 05 01", {ONES}, {TYPE_CLASS_INTEGER}},
        {"DWARF 5 convert form", "0a ff 01 a8 05 01", {ONES}, {TYPE_CLASS_INTEGER}},
        {"signed to double", "09 ff f7 04 08", {dbl(-1.0)}, {TYPE_CLASS_REAL}},
        {"unsigned to double",
         "0e ff ff ff ff ff ff ff ff f7 04 08",
         {dbl(18446744073709551616.0)}},
        {"to boolean", "32 f7 02 01", {1}},
        {"double to unsigned", d25 + "f7 07 08", {2}, {TYPE_CLASS_CARDINAL}},
        {"double to signed", d25 + "f7 05 08", {2}, {TYPE_CLASS_INTEGER}},
        {"double to boolean", d25 + "f7 02 01", {1}},
        {"zero to boolean", d_zero + "f7 02 01", {0}},
        {"double stays double", d25 + "f7 04 04", {dbl(2.5)}, {TYPE_CLASS_REAL}},
        {"NaN to signed", d_nan + "f7 05 08", {0}},
        {"NaN to unsigned", d_nan + "f7 07 08", {0}},
        {"huge to signed saturates", d_big + "f7 05 08", {0x7fffffffffffffff}},
        {"tiny to signed saturates", d_small + "f7 05 08", {0x8000000000000000}},
        {"huge to unsigned saturates", d_big + "f7 07 08", {ONES}},
        {"negative to unsigned", d_neg + "f7 07 08", {0}},
        {"caller's untagged slot", "f7 07 01", {}, {}, cv, ERR_INV_DWARF, caller},
        {"generic type", "31 f7 00 00", {}, {}, cv},
        {"unsupported destination", "31 f7 03 08", {}, {}, cv},
        {"convert on empty stack", "f7 07 01", {}, {}, "Invalid location expression stack"},
    });
}

// A client operation for opcode 0xfa: reads a ULEB operand and pushes twice its value; with
// operand 0 it raises, with operand 1 it moves the position past the end, with 2 it runs the
// whole program again.
void client(LocationExpressionState *s, uint8_t op) {
    EXPECT_EQ(op, 0xfa);
    // One byte is enough, because the operands in the tests are below 0x80.
    uint64_t v = s->program[s->program_position++];
    if (v == 0)
        str_exception(ERR_OTHER, "client says no");
    if (v == 1) {
        // The machine has to check the position again when the client returns; the expected result
        // is Invalid command.
        s->program_position = s->program_size + 1;
        return;
    }
    if (v == 2) {
        // Rewinding a copy leaves the position of the running evaluation alone. The copy meets the
        // same opcode and calls this function again, so it is the nesting limit that ends the
        // recursion, and its error is raised anew at each level on the way out.
        LocationExpressionState copy = *s;
        copy.program_position = 0;
        if (evaluate_vm_expression(&copy) < 0)
            exception(errno);
        return;
    }
    // A push fills the first free slot with both the value and its tag and then raises the depth.
    // Without the tag, a later conversion would find a stale class or none.
    s->value_stack[s->stack_depth] = 2 * v;
    s->slot_flags[s->stack_depth] = TYPE_CLASS_CARDINAL;
    s->stack_depth++;
}

TEST_F(MachineTest, ClientOperation) {
    RunOptions with_client;
    with_client.client = client;
    check_all({
        {"no client", "fa 05", {}, {}, "Unsupported location expression op 0xfa", ERR_UNSUPPORTED},
        {"client pushes", "fa 05 23 01", {11}, {}, nullptr, 0, with_client},
        {"client raises", "fa 00", {}, {}, "client says no", ERR_OTHER, with_client},
        {"client moves past the end",
         "fa 01",
         {},
         {},
         "Invalid command",
         ERR_INV_DWARF,
         with_client},
        {"client recurses",
         "fa 02",
         {},
         {},
         "Location expression is too complex",
         ERR_INV_DWARF,
         with_client},
    });
}

TEST_F(MachineTest, OperationBudgetSpansNestedRuns) {
    // Each entry value runs 400,000 operations: three of them exceed the budget of one
    // evaluation.
    std::string loop = "10 a0 8d 06 31 1c 12 28 fa ff"; // constu 100000; lit1 minus; dup; bra
    // constu 100000 starts a loop of four operations, hence the 400,000. The branch goes from
    // offset 10 back to 4, the lit1, and leaves 0 as the one value an entry value needs.
    std::string one = "a3" + uleb_hex(hex(loop).size()) + loop;
    Result r = run(hex(one));
    EXPECT_EQ(r.rc, 0) << r.message;
    // The 13 between the copies drops the finished value, so the stack stays small and the
    // operation count is what makes this run fail.
    r = run(hex(one + "13" + one + "13" + one));
    EXPECT_EQ(r.message, "Location expression is too complex");
    // The next evaluation starts with a full budget.
    r = run(hex(one));
    EXPECT_EQ(r.rc, 0) << r.message;
}

// The piece takes the 2 off the stack, and the division then finds one value where it needs two.
// What came before the failure stays readable in the state: the 1, the piece, and a position just
// past the opcode that failed.
TEST_F(MachineTest, FailureKeepsWhatWasMade) {
    Result r = run(hex("31 32 93 04 1b"));
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.stack, std::vector<uint64_t>{1});
    EXPECT_EQ(r.state->piece_count, 1u);
    EXPECT_EQ(r.state->program_position, 5u);
}

} // namespace
