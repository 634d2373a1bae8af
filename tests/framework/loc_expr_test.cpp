// The location-expression evaluator on plain bytes: a fake target whose memory is a byte array
// and whose registers are two register buffers (the thread's and an outer frame's copy).
#include "framework/loc_expr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/event_loop_helper.h"
#include "framework/myalloc.h"
#include "framework/trap.h"

namespace {

using Cmd = LocationExpressionCommand;

// Nonzero on purpose for the tests: a small number such as 8 is then an unreadable address, and an
// address of 0 in an expected piece can mean that the piece has no memory address at all.
constexpr uint64_t MEM_BASE = 0x1000;

// Everything the fake callbacks can touch. Valid addresses run from MEM_BASE to MEM_BASE + 63, and
// both register buffers are indexed by the offset in a RegisterDefinition, so a register has the
// same place in the thread's buffer and in the outer frame's.
struct FakeTarget {
    uint8_t mem[64];
    uint8_t thread_regs[REGISTER_BUFFER_SIZE];
    uint8_t frame_regs[REGISTER_BUFFER_SIZE];
    int mem_reads;
};

// One shared instance. The callbacks reach it directly and ignore their first argument, and
// SetUp() zeroes and refills it, so a store made by one test is not seen by the next.
FakeTarget target;

// The order of the conditions matters: the first keeps addr - MEM_BASE from wrapping, and the
// second keeps the final subtraction from wrapping. Nothing is added to addr, so a huge address or
// size cannot overflow into the valid range. Example: addr 0x103E with size 4 gives offset 62,
// which leaves 2 bytes, and 4 > 2 fails. Size 0 exactly at the end is accepted.
bool mem_range(uint64_t addr, size_t size) {
    return addr >= MEM_BASE && addr - MEM_BASE <= sizeof(target.mem) &&
           size <= sizeof(target.mem) - (addr - MEM_BASE);
}

// Returns 0, or -1 with the reason in errno and buf untouched. The error tables expect this EFAULT
// to come out as the code of the whole evaluation, so the value set here must stay in step with
// them.
int fake_read_mem(void *, DebugContext *, uint64_t addr, void *buf, size_t size) {
    target.mem_reads++;
    if (!mem_range(addr, size)) {
        errno = EFAULT;
        return -1;
    }
    memcpy(buf, target.mem + (addr - MEM_BASE), size);
    return 0;
}

// Same contract as the read: the range is checked before anything is copied, so a failed store
// leaves the memory as it was.
int fake_write_mem(void *, DebugContext *, uint64_t addr, const void *buf, size_t size) {
    if (!mem_range(addr, size)) {
        errno = EFAULT;
        return -1;
    }
    memcpy(target.mem + (addr - MEM_BASE), buf, size);
    return 0;
}

// Picks the buffer for a register access. A null frame counts as the thread itself, like the top
// frame; a frame with top_frame zero gets the separate copy, which lets a test see where a store
// ended up.
uint8_t *regs_of(StackFrame *frame) {
    return frame == nullptr || frame->top_frame ? target.thread_regs : target.frame_regs;
}

// def->offset places the register in the buffer, and offset counts bytes inside the register. This
// callback always succeeds, so a range error in a register test has to come from the evaluator's
// own checks.
int fake_read_reg(void *, DebugContext *, StackFrame *frame, RegisterDefinition *def, size_t offset,
                  size_t size, uint8_t *buf) {
    memcpy(buf, regs_of(frame) + def->offset + offset, size);
    return 0;
}

int fake_write_reg(void *, DebugContext *, StackFrame *frame, RegisterDefinition *def,
                   size_t offset, size_t size, const uint8_t *buf) {
    memcpy(regs_of(frame) + def->offset + offset, buf, size);
    return 0;
}

// The evaluator's whole view of the target: each test run passes this table. data is null because
// the callbacks work on the global target.
const LocationAccess fake_access = {
    .read_mem = fake_read_mem,
    .write_mem = fake_write_mem,
    .read_reg = fake_read_reg,
    .write_reg = fake_write_reg,
    .data = nullptr,
};

// The second and third initializers are the register's place and width in bytes, and the sixth
// holds its flags. The four definitions occupy bytes 0-7, 8-11, 16-19 and 32-47, so a store to one
// cannot disturb another.
RegisterDefinition r8 = {"r8",    0,       8, 0,       0,       0,      nullptr,
                         nullptr, nullptr, 0, nullptr, nullptr, nullptr};
RegisterDefinition r4 = {"r4",    8,       4, 1,       1,       0,      nullptr,
                         nullptr, nullptr, 0, nullptr, nullptr, nullptr};
// The one register with its most significant byte first. It shows whether the evaluator swaps
// bytes by the register's own order and not by the order of the result.
RegisterDefinition rbe = {
    "rbe", 16, 4, 2, 2, REGDEF_BIG_ENDIAN, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr};
// Sixteen bytes do not fit a uint64_t stack slot, so reading this register as a number has to fail
// with ERR_INV_DATA_SIZE.
RegisterDefinition r16 = {"r16",   32,      16, 3,       3,       0,      nullptr,
                          nullptr, nullptr, 0,  nullptr, nullptr, nullptr};

Cmd num(uint64_t v) {
    return {.cmd = LOC_CMD_NUMBER, .args = {.num = v}};
}
// For commands without an operand. The error table also uses it to make codes that the evaluator
// must reject: 0, 26 and 29.
Cmd op(uint32_t code) {
    return {.cmd = code, .args = {.num = 0}};
}
Cmd reg(uint32_t code, RegisterDefinition *def) {
    return {.cmd = code, .args = {.reg = def}};
}
// size is in bytes and be selects the byte order of the access, independent of the order of any
// register.
Cmd mem(uint32_t code, uint64_t size, int be) {
    return {.cmd = code, .args = {.mem = {.size = size, .big_endian = be}}};
}
Cmd arg(uint32_t code, unsigned index) {
    return {.cmd = code, .args = {.arg_no = index}};
}
// offs and bits count bits, not bytes. The place depends on what is passed: a value makes a
// constant piece, a def makes a register piece, and with neither the evaluator takes a memory
// address from its stack.
Cmd piece(uint32_t offs, uint32_t bits, RegisterDefinition *def = nullptr,
          const uint8_t *value = nullptr, size_t value_size = 0) {
    Cmd c = {.cmd = LOC_CMD_PIECE, .args = {.num = 0}};
    c.args.piece.value = value;
    c.args.piece.value_size = value_size;
    c.args.piece.reg = def;
    c.args.piece.bit_offs = offs;
    c.args.piece.bit_size = bits;
    return c;
}
// The function is called by the evaluator in the middle of the run and works on the same state;
// nullptr is used to provoke the error for a program without function.
Cmd program(LocationProgramFunction func) {
    Cmd c = {.cmd = LOC_CMD_PROGRAM, .args = {.num = 0}};
    c.args.loc.func = func;
    return c;
}

// Builds a LocationPiece field by field.
struct PieceBuilder {
    // Starts out zeroed by pb(), so a row names just the fields that matter and the others compare
    // equal to 0 or null.
    LocationPiece p;
    // Returns the builder itself so that calls can be chained, as the other setters do.
    PieceBuilder &at(uint64_t v) {
        p.address = v;
        return *this;
    }
    PieceBuilder &in(RegisterDefinition *v) {
        p.reg = v;
        return *this;
    }
    PieceBuilder &constant(const uint8_t *v) {
        p.value_bytes = v;
        return *this;
    }
    PieceBuilder &bytes(uint64_t v) {
        p.size = v;
        return *this;
    }
    PieceBuilder &bit_offset(int v) {
        p.bit_offset = v;
        return *this;
    }
    PieceBuilder &bits(int v) {
        p.bit_size = v;
        return *this;
    }
    PieceBuilder &pointer(int v) {
        p.implicit_pointer_level = v;
        return *this;
    }
    PieceBuilder &optimized(int v) {
        p.optimized_away = v;
        return *this;
    }
    PieceBuilder &value_size(size_t v) {
        p.value_size = v;
        return *this;
    }
    // Lets a finished chain stand directly where a LocationPiece is expected, as in the piece
    // vectors of the test tables. It returns a copy, so the temporary builder may die afterwards.
    operator LocationPiece() const { return p; }
};
PieceBuilder pb() {
    return PieceBuilder{LocationPiece{}};
}

// The outcome of a run: the error text (empty on success), the error code and the state.
struct Outcome {
    // After an error raised by the evaluator, state is still null. Tests therefore assert that
    // error is empty before they look into the state.
    std::string error;
    int code;
    LocationExpressionState *state;
};

// Runs body under a trap and turns a raised error into plain data. The body gets the outcome by
// reference, so it can store its result there; when trap_run() reports failure, the code and text
// are filled in from trap.error. On success they stay 0 and empty.
template <typename Body> Outcome trapped(Body &&body) {
    Outcome o = {"", 0, nullptr};
    Trap trap;
    if (!trap_run(&trap, [&] { body(o); })) {
        o.code = get_error_code(trap.error);
        o.error = errno_to_str(trap.error);
    }
    return o;
}

// The evaluator works on the vectors' own storage, not on copies made here. A store to an argument
// inside the array is therefore visible in the caller's args, and stopped_at can be compared with
// the address of an element in the caller's cmds. Without args the evaluator gets a null array and
// count 0.
Outcome run(const std::vector<Cmd> &cmds, StackFrame *frame = nullptr,
            std::vector<uint64_t> *args = nullptr) {
    return trapped([&](Outcome &o) {
        o.state = loc_expr_evaluate(&fake_access, nullptr, frame, cmds.data(),
                                    static_cast<unsigned>(cmds.size()),
                                    args != nullptr ? args->data() : nullptr,
                                    args != nullptr ? static_cast<unsigned>(args->size()) : 0);
    });
}

// Copies the live part of the stack, bottom first, so the last element is the top. Slots between
// stack_depth and the capacity are left out.
std::vector<uint64_t> stack_of(const LocationExpressionState *s) {
    return std::vector<uint64_t>(s->value_stack, s->value_stack + s->stack_depth);
}

class LocExprTest : public ::testing::Test {
  protected:
    StackFrame top = {};
    StackFrame outer = {};

    void SetUp() override {
        loop_helper::drain();
        memset(&target, 0, sizeof(target));
        // Fills byte i with 0x10 + i, so a value tells which address it was read from: 0x12 is the
        // byte at MEM_BASE + 2, and the last byte is 0x4F.
        for (size_t i = 0; i < sizeof(target.mem); i++)
            target.mem[i] = static_cast<uint8_t>(0x10 + i);
        // This flag sends register access to thread_regs. The outer frame keeps it at zero and so
        // uses frame_regs, which stay all zero until a test writes to them.
        top.top_frame = 1;
        top.frame_address = 0x7000;
        outer.frame_number = 1;
        // As a little-endian number this is 0x0807060504030201. Byte n holds n + 1, which makes
        // partial reads easy to recognise.
        const uint8_t r8_bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
        memcpy(target.thread_regs + r8.offset, r8_bytes, 8);
        // Most significant byte first, so the register's value is 0x12345678.
        const uint8_t rbe_bytes[] = {0x12, 0x34, 0x56, 0x78};
        memcpy(target.thread_regs + rbe.offset, rbe_bytes, 4);
        // Least significant byte first, so the register's value is 0xDDCCBBAA.
        const uint8_t r4_bytes[] = {0xAA, 0xBB, 0xCC, 0xDD};
        memcpy(target.thread_regs + r4.offset, r4_bytes, 4);
    }
    void TearDown() override { loop_helper::drain(); }
};

// stack is the complete expected stack after the run, bottom first, not just its top.
struct ValueRow {
    const char *name;
    std::vector<Cmd> cmds;
    std::vector<uint64_t> stack;
};

TEST_F(LocExprTest, EveryCommandProducesItsValue) {
    // Binary commands take the deeper value as the left operand: 8, 3, SUB gives 5. A run that
    // ends with exactly two values adds them, while three stay as they are. Shift counts are taken
    // modulo 64, so 65 shifts by 1. For the converted register, 0xDDCCBBAA contributes 0xC0000 <<
    // 12 = 0xC0000000 and 0xBBAA << 6 = 0x2EEA80, together 0xC02EEA80.
    const ValueRow rows[] = {
        {"number", {num(42)}, {42}},
        {"subtract", {num(8), num(3), op(LOC_CMD_SUB)}, {5}},
        {"subtract wraps", {num(0), num(1), op(LOC_CMD_SUB)}, {~uint64_t{0}}},
        {"add wraps", {num(~uint64_t{0}), num(2), op(LOC_CMD_ADD)}, {1}},
        {"multiply", {num(6), num(7), op(LOC_CMD_MUL)}, {42}},
        {"divide unsigned", {num(~uint64_t{0}), num(2), op(LOC_CMD_DIV)}, {~uint64_t{0} / 2}},
        {"and", {num(0xF0F0), num(0xFF00), op(LOC_CMD_AND)}, {0xF000}},
        {"or", {num(0xF0F0), num(0x0F00), op(LOC_CMD_OR)}, {0xFFF0}},
        {"xor", {num(0xFF), num(0x0F), op(LOC_CMD_XOR)}, {0xF0}},
        {"not", {num(0), op(LOC_CMD_NOT)}, {~uint64_t{0}}},
        {"ge equal", {num(3), num(3), op(LOC_CMD_GE)}, {1}},
        {"gt is unsigned", {num(~uint64_t{0}), num(1), op(LOC_CMD_GT)}, {1}},
        {"le", {num(4), num(3), op(LOC_CMD_LE)}, {0}},
        {"lt is unsigned", {num(1), num(~uint64_t{0}), op(LOC_CMD_LT)}, {1}},
        {"shift left masks the count", {num(1), num(65), op(LOC_CMD_SHL)}, {2}},
        {"shift right is logical", {num(~uint64_t{0}), num(60), op(LOC_CMD_SHR)}, {0xF}},
        {"two values are added", {num(2), num(3)}, {5}},
        {"three values stay", {num(1), num(2), num(3)}, {1, 2, 3}},
        {"no commands", {}, {}},
        {"read memory little-endian",
         {num(MEM_BASE + 2), mem(LOC_CMD_READ_MEMORY, 4, 0)},
         {0x15141312}},
        {"read memory big-endian", {num(MEM_BASE + 2), mem(LOC_CMD_READ_MEMORY, 2, 1)}, {0x1213}},
        {"pieces to value without pieces reads memory",
         {num(MEM_BASE), mem(LOC_CMD_PIECES_TO_VALUE, 1, 0)},
         {0x10}},
        {"register", {reg(LOC_CMD_REGISTER, &r8)}, {0x0807060504030201}},
        {"big-endian register", {reg(LOC_CMD_REGISTER, &rbe)}, {0x12345678}},
        {"converted register",
         {reg(LOC_CMD_REGISTER_CONVERTED, &r4)},
         {((0xDDCCBBAAull & 0xF0000) << 12) | ((0xDDCCBBAAull & 0xFFFF) << 6)}},
        {"frame address", {op(LOC_CMD_FRAME_ADDRESS)}, {0x7000}},
    };
    for (const ValueRow &row : rows) {
        Outcome o = run(row.cmds, &top);
        // Has to be an ASSERT: after an error the state is null and the next lines would
        // dereference it.
        ASSERT_EQ(o.error, "") << row.name;
        EXPECT_EQ(stack_of(o.state), row.stack) << row.name;
        // A plain value must end up on the stack alone, without leaving a piece behind.
        EXPECT_EQ(o.state->piece_count, 0u) << row.name;
    }
}

// with_frame false runs the expression with a null frame, which is how the missing-frame errors
// are provoked.
struct ErrorRow {
    const char *name;
    std::vector<Cmd> cmds;
    bool with_frame;
    int code;
    const char *text; // NULL: only the code is checked
};

TEST_F(LocExprTest, BadExpressionsRaiseTheirError) {
    const char *invalid = "Invalid location expression";
    // The wide reads each break one condition for a read of more than 8 bytes: it must be the last
    // command, its address must be the sole stack value, no piece may exist yet, and the size must
    // stay within the limit. Argument index 0xFFFFFFFF is the value at which index + 1 would wrap
    // to 0 in 32 bits. The last row joins two 8-byte pieces, and 16 bytes do not fit one number.
    const ErrorRow rows[] = {
        {"division by zero",
         {num(8), num(0), op(LOC_CMD_DIV)},
         true,
         ERR_OTHER,
         "Division by zero in location expression"},
        {"underflow of a binary operation", {op(LOC_CMD_ADD)}, true, ERR_OTHER, invalid},
        {"underflow with one operand", {num(1), op(LOC_CMD_MUL)}, true, ERR_OTHER, invalid},
        {"underflow of not", {op(LOC_CMD_NOT)}, true, ERR_OTHER, invalid},
        {"code 0", {op(0)}, true, ERR_OTHER, invalid},
        {"code 26", {op(26)}, true, ERR_OTHER, invalid},
        {"code 29", {op(29)}, true, ERR_OTHER, invalid},
        {"argument without arguments", {arg(LOC_CMD_ARGUMENT, 0)}, true, ERR_OTHER, invalid},
        {"argument index far beyond",
         {num(1), arg(LOC_CMD_SET_ARGUMENT, 0xFFFFFFFFu)},
         true,
         ERR_OTHER,
         invalid},
        {"set argument without value", {arg(LOC_CMD_SET_ARGUMENT, 0)}, true, ERR_OTHER, invalid},
        {"register without frame",
         {reg(LOC_CMD_REGISTER, &r8)},
         false,
         ERR_INV_CONTEXT,
         "Invalid stack frame"},
        {"missing register",
         {reg(LOC_CMD_REGISTER, nullptr)},
         true,
         ERR_INV_CONTEXT,
         "Invalid register"},
        {"register wider than 8 bytes",
         {reg(LOC_CMD_REGISTER, &r16)},
         true,
         ERR_INV_DATA_SIZE,
         nullptr},
        {"frame address without frame",
         {op(LOC_CMD_FRAME_ADDRESS)},
         false,
         ERR_INV_CONTEXT,
         "Invalid stack frame"},
        {"unreadable memory", {num(8), mem(LOC_CMD_READ_MEMORY, 4, 0)}, true, EFAULT, nullptr},
        {"read of memory without address",
         {mem(LOC_CMD_READ_MEMORY, 4, 0)},
         true,
         ERR_OTHER,
         invalid},
        {"wide read not last",
         {num(MEM_BASE), mem(LOC_CMD_READ_MEMORY, 16, 0), num(1)},
         true,
         ERR_INV_DATA_SIZE,
         nullptr},
        {"wide read with two values",
         {num(1), num(MEM_BASE), mem(LOC_CMD_READ_MEMORY, 16, 0)},
         true,
         ERR_INV_DATA_SIZE,
         nullptr},
        {"wide read after a piece",
         {num(MEM_BASE), piece(0, 8), num(MEM_BASE), mem(LOC_CMD_READ_MEMORY, 16, 0)},
         true,
         ERR_INV_DATA_SIZE,
         nullptr},
        {"wide read beyond the value limit",
         {num(MEM_BASE), mem(LOC_CMD_READ_MEMORY, uint64_t{1} << 40, 0)},
         true,
         ERR_INV_DATA_SIZE,
         nullptr},
        {"write of more than 8 bytes",
         {num(MEM_BASE), num(1), mem(LOC_CMD_WRITE_MEMORY, 9, 0)},
         true,
         ERR_INV_DATA_SIZE,
         nullptr},
        {"write memory with one operand",
         {num(1), mem(LOC_CMD_WRITE_MEMORY, 4, 0)},
         true,
         ERR_OTHER,
         invalid},
        {"write register without value",
         {reg(LOC_CMD_WRITE_REGISTER, &r8)},
         true,
         ERR_OTHER,
         invalid},
        {"write register without frame",
         {num(1), reg(LOC_CMD_WRITE_REGISTER, &r8)},
         false,
         ERR_INV_CONTEXT,
         "Invalid stack frame"},
        {"memory piece without address", {piece(0, 32)}, true, ERR_OTHER, invalid},
        {"constant piece shorter than its bits",
         {piece(0, 32, nullptr, reinterpret_cast<const uint8_t *>("ab"), 2)},
         true,
         ERR_OTHER,
         invalid},
        {"program without function", {program(nullptr)}, true, ERR_OTHER, invalid},
        {"pieces wider than one number",
         {num(MEM_BASE), piece(0, 64), num(MEM_BASE), piece(0, 64),
          mem(LOC_CMD_PIECES_TO_VALUE, 8, 0)},
         true,
         ERR_INV_DATA_SIZE,
         nullptr},
    };
    for (const ErrorRow &row : rows) {
        Outcome o = run(row.cmds, row.with_frame ? &top : nullptr);
        // EXPECT rather than ASSERT, so one wrong row does not hide the results of the rows after
        // it.
        EXPECT_EQ(o.code, row.code) << row.name << ": " << o.error;
        // A message on a code other than ERR_OTHER is followed by the code's own text.
        if (row.text != nullptr) {
            EXPECT_TRUE(o.error.starts_with(row.text)) << row.name << ": " << o.error;
        }
    }
}

TEST_F(LocExprTest, ArgumentsAreReadAndStored) {
    std::vector<uint64_t> args = {10, 20};
    // Trace: argument 1 pushes 20, then 5 is pushed, and the store into argument 0 pops the 5
    // again. What remains is 20.
    Outcome o = run({arg(LOC_CMD_ARGUMENT, 1), num(5), arg(LOC_CMD_SET_ARGUMENT, 0)}, &top, &args);
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(stack_of(o.state), std::vector<uint64_t>{20});
    EXPECT_EQ(args[0], 5u) << "an index inside the array stores in place";

    // An index beyond the array replaces it by a zero-filled copy that keeps the old values.
    o = run({num(7), arg(LOC_CMD_SET_ARGUMENT, 3)}, &top, &args);
    ASSERT_EQ(o.error, "");
    // Index 3 needs four entries, so the count grows from 2 to index + 1.
    ASSERT_EQ(o.state->argument_count, 4u);
    // This is the 5 stored by the first run, not the initial 10: the copy is made from the array
    // as it is now.
    EXPECT_EQ(o.state->arguments[0], 5u);
    EXPECT_EQ(o.state->arguments[1], 20u);
    EXPECT_EQ(o.state->arguments[2], 0u);
    EXPECT_EQ(o.state->arguments[3], 7u);
    // The evaluator was given just a pointer and a count, so it cannot resize the caller's vector;
    // the grown array is reachable through the state alone.
    EXPECT_EQ(args.size(), 2u);
}

TEST_F(LocExprTest, StoresReachRegistersAndMemory) {
    Outcome o = run({num(0x1122334455667788), reg(LOC_CMD_WRITE_REGISTER, &r8)}, &top);
    ASSERT_EQ(o.error, "");
    // The store consumes its value, so nothing is left on the stack.
    EXPECT_EQ(o.state->stack_depth, 0u);
    // The register is little-endian, so its first byte is the lowest one of 0x1122334455667788.
    EXPECT_EQ(target.thread_regs[r8.offset], 0x88);
    // The top frame's registers are the thread's own, so the frame has no copy to announce.
    EXPECT_FALSE(top.has_register_data);

    // An outer frame stores into its own copy and says so.
    o = run({num(0xA1B2C3D4), reg(LOC_CMD_WRITE_REGISTER, &rbe)}, &outer);
    ASSERT_EQ(o.error, "");
    // 0xA1B2C3D4 in the order of rbe, most significant byte first. The search is in frame_regs
    // because outer does not have top_frame set.
    const uint8_t be[] = {0xA1, 0xB2, 0xC3, 0xD4};
    EXPECT_EQ(memcmp(target.frame_regs + rbe.offset, be, 4), 0);
    EXPECT_TRUE(outer.has_register_data);

    // A memory write takes two values: the address is pushed first and the value lies on top of
    // it. Two writes in one expression also show that the first leaves the stack clean for the
    // second.
    o = run({num(MEM_BASE + 4), num(0x0102), mem(LOC_CMD_WRITE_MEMORY, 2, 1), num(MEM_BASE + 8),
             num(0x0304), mem(LOC_CMD_WRITE_MEMORY, 2, 0)},
            &top);
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.state->stack_depth, 0u);
    // Bytes 4 and 5 hold 0x0102 in big-endian order, bytes 8 and 9 hold 0x0304 in little-endian
    // order. The 0x16 and 0x17 between them are the initial contents and prove that neither write
    // ran past its 2 bytes.
    const uint8_t written[] = {0x01, 0x02, 0x16, 0x17, 0x04, 0x03};
    EXPECT_EQ(memcmp(target.mem + 4, written, sizeof(written)), 0);
}

TEST_F(LocExprTest, CallPointStopsEvaluation) {
    // Kept in a named vector because stopped_at points into it and is compared after the run. If
    // evaluation went on past the call point, the stack would hold 1 + 2 = 3 instead of 1.
    std::vector<Cmd> cmds = {num(1), op(LOC_CMD_CALL_POINT), num(2), op(LOC_CMD_ADD)};
    Outcome o = run(cmds, &top);
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.state->stopped_at, &cmds[1]);
    EXPECT_EQ(stack_of(o.state), std::vector<uint64_t>{1});
}

TEST_F(LocExprTest, PieceCommandsDescribeTheirPlace) {
    static const uint8_t constant[] = {0xEF, 0xBE, 0xAD, 0xDE};
    struct Row {
        const char *name;
        Cmd cmd;
        LocationPiece want;
    };
    // A piece with offset 0 and a whole number of bytes is given in size, with bit_size 0; the
    // others keep bit_size. For memory, whole bytes of the offset move into the address: offset 16
    // becomes address + 2 and bit offset 0, yet the length stays 32 bits. A register has no
    // address to move, so offset 12 stays 12. A constant keeps its full value_size of 4 although
    // the piece covers 2 bytes.
    const Row rows[] = {
        {"bit field", piece(3, 5), pb().at(MEM_BASE).bit_offset(3).bits(5)},
        {"byte-aligned bit offset", piece(16, 32), pb().at(MEM_BASE + 2).bit_offset(0).bits(32)},
        {"whole bytes", piece(0, 32), pb().at(MEM_BASE).bytes(4)},
        {"register", piece(0, 32, &r8), pb().in(&r8).bytes(4)},
        {"register bits keep their offset", piece(12, 4, &r8), pb().in(&r8).bit_offset(12).bits(4)},
        {"constant", piece(0, 16, nullptr, constant, sizeof(constant)),
         pb().constant(constant).bytes(2).value_size(sizeof(constant))},
    };
    for (const Row &row : rows) {
        // An address is pushed for every row, also where the piece does not need it, so that the
        // depth check below can tell whether the command consumed it.
        Outcome o = run({num(MEM_BASE), row.cmd}, &top);
        ASSERT_EQ(o.error, "") << row.name;
        ASSERT_EQ(o.state->piece_count, 1u) << row.name;
        const LocationPiece &p = o.state->piece_list[0];
        EXPECT_EQ(p.address, row.want.address) << row.name;
        EXPECT_EQ(p.reg, row.want.reg) << row.name;
        EXPECT_EQ(p.value_bytes, row.want.value_bytes) << row.name;
        EXPECT_EQ(p.size, row.want.size) << row.name;
        EXPECT_EQ(p.bit_offset, row.want.bit_offset) << row.name;
        EXPECT_EQ(p.bit_size, row.want.bit_size) << row.name;
        // A register or constant piece leaves the address on the stack.
        EXPECT_EQ(o.state->stack_depth, row.want.address == 0 ? 1u : 0u) << row.name;
    }

    // A wide dereference is the memory itself.
    Outcome o = run({num(MEM_BASE + 8), mem(LOC_CMD_READ_MEMORY, 16, 0)}, &top);
    ASSERT_EQ(o.error, "");
    // Sixteen bytes cannot be a stack value, so the address is popped and turned into a piece that
    // covers the memory.
    EXPECT_EQ(o.state->stack_depth, 0u);
    ASSERT_EQ(o.state->piece_count, 1u);
    EXPECT_EQ(o.state->piece_list[0].address, MEM_BASE + 8);
    EXPECT_EQ(o.state->piece_list[0].size, 16u);

    // Many pieces grow the list; two 4-byte pieces make one 8-byte number.
    o = run({num(MEM_BASE), piece(0, 32), num(MEM_BASE + 8), piece(0, 32),
             mem(LOC_CMD_PIECES_TO_VALUE, 8, 0)},
            &top);
    ASSERT_EQ(o.error, "");
    // Turning pieces into a number uses them up. Bytes 0x10 to 0x13 come first and so form the low
    // half, 0x18 to 0x1B the high half: 0x1B1A191813121110.
    EXPECT_EQ(o.state->piece_count, 0u);
    EXPECT_EQ(stack_of(o.state), std::vector<uint64_t>{0x1B1A191813121110});
}

int program_pushes(LocationExpressionState *s) {
    // Grows the stack like a DWARF program would and leaves one more value.
    unsigned cap = s->stack_capacity + 8;
    // A program may replace the evaluator's stack, provided it updates pointer and capacity
    // together. The memory comes from tmp_alloc() and is not freed here.
    auto *stack = static_cast<uint64_t *>(tmp_alloc(sizeof(uint64_t) * cap));
    // Only the live entries are copied. The capacity grew by 8, so there is room for the push
    // below.
    memcpy(stack, s->value_stack, sizeof(uint64_t) * s->stack_depth);
    s->value_stack = stack;
    s->stack_capacity = cap;
    // The flags exist while a program runs; the test checks that they are gone again after the
    // run.
    EXPECT_NE(s->slot_flags, nullptr);
    // Pushes the program's size so that the test can see in the result that the size reached the
    // program: with size 9 on top of a 1, the following ADD gives 10.
    s->value_stack[s->stack_depth++] = s->program_size;
    return 0;
}

int program_fails(LocationExpressionState *) {
    // A location program reports failure by returning -1 with the code in errno. The evaluator is
    // expected to raise this very code.
    errno = ERR_INV_DWARF;
    return -1;
}

int program_breaks_the_stack(LocationExpressionState *s) {
    // Claims one entry more than the stack can hold and still reports success, so the evaluator
    // has to check the depth after the call rather than rely on the return value.
    s->stack_depth = s->stack_capacity + 1;
    return 0;
}

// Like a real location program it catches its own exceptions.
int program_recurses(LocationExpressionState *s) {
    // A command that calls this same function again, so the recursion has no end of its own and
    // stops only when the evaluator refuses to nest deeper.
    Cmd again = program(program_recurses);
    Trap trap;
    if (!trap_run(&trap, [&] {
            loc_expr_evaluate(s->access, s->context, s->frame, &again, 1, nullptr, 0);
        })) {
        // Hands the error caught at this level to the evaluator one level up, which raises it
        // again. In this way the message from the deepest level passes through all the nested runs
        // to the test.
        errno = trap.error;
        return -1;
    }
    return 0;
}

TEST_F(LocExprTest, LocationProgramsWorkOnTheSameStack) {
    Cmd prog = program(program_pushes);
    // Reaches the program as program_size, which program_pushes() puts on the stack.
    prog.args.loc.code_size = 9;
    Outcome o = run({num(1), prog, op(LOC_CMD_ADD)}, &top);
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(stack_of(o.state), std::vector<uint64_t>{10});
    // The program's fields are valid only while it runs; the evaluator has to reset them before it
    // goes on to the next command.
    EXPECT_EQ(o.state->program, nullptr);
    EXPECT_EQ(o.state->slot_flags, nullptr);

    o = run({program(program_fails)}, &top);
    EXPECT_EQ(o.code, ERR_INV_DWARF);
    o = run({num(1), program(program_breaks_the_stack)}, &top);
    // The bad depth must be caught before any later use of the stack, which would read past its
    // end.
    EXPECT_EQ(o.error, "Invalid location expression");

    // A program that evaluates again and again ends at the nesting limit, not in a crash.
    o = run({program(program_recurses)}, &top);
    EXPECT_EQ(o.error, "Location expressions nested too deeply");
    o = run({num(3)}, &top);
    EXPECT_EQ(o.error, "") << "the nesting count is restored after the error";
}

// ---- reading and writing values through pieces

struct PieceOutcome {
    // error is empty on success. After an error bytes stays empty, because the copy is made only
    // once the read has returned.
    std::string error;
    std::vector<uint8_t> bytes;
};

// With buf null the memory pieces are read through fake_access; with a buffer their addresses are
// offsets into it. The frame matters only for register pieces and may be null otherwise.
PieceOutcome read_pieces(const std::vector<LocationPiece> &pieces, int big_endian,
                         StackFrame *frame = nullptr, const void *buf = nullptr,
                         size_t buf_size = 0) {
    PieceOutcome r;
    Outcome o = trapped([&](Outcome &) {
        void *value = nullptr;
        size_t size = 0;
        loc_expr_read_pieces(&fake_access, nullptr, frame, pieces.data(),
                             static_cast<unsigned>(pieces.size()), big_endian, buf, buf_size,
                             &value, &size);
        // Copies the result into a vector, so the tests can compare it without caring how long the
        // evaluator's buffer lives.
        r.bytes.assign(static_cast<uint8_t *>(value), static_cast<uint8_t *>(value) + size);
    });
    r.error = o.error;
    return r;
}

// Returns the error text, empty on success. What was written is checked by looking into target,
// since the call itself yields no result.
std::string write_pieces(const std::vector<LocationPiece> &pieces, int big_endian,
                         const std::vector<uint8_t> &value, StackFrame *frame = nullptr) {
    return trapped([&](Outcome &) {
               loc_expr_write_pieces(&fake_access, nullptr, frame, pieces.data(),
                                     static_cast<unsigned>(pieces.size()), big_endian, value.data(),
                                     value.size());
           })
        .error;
}

// A piece is described either in whole bytes, with bit_size left at 0, or in bits. Rows with a bit
// field pass size 0 and give the length in bit_size.
LocationPiece mem_piece(uint64_t addr, uint64_t size, int bit_offset = 0, int bit_size = 0) {
    return pb().at(addr).bytes(size).bit_offset(bit_offset).bits(bit_size);
}

TEST_F(LocExprTest, PiecesCombineIntoOneValue) {
    static const uint8_t constant[] = {0xC1, 0xC2};
    struct Row {
        const char *name;
        std::vector<LocationPiece> pieces;
        int big_endian;
        std::vector<uint8_t> bytes;
    };
    // In the little-endian bit row the first piece fills bits 0-2 with 1, 0, 0 and the second
    // fills bits 3-7 with 1, 0, 0, 0, 1, so bits 0, 3 and 7 are set: 0x89. In the big-endian row
    // the bytes are 0x1F 0x20, whose top 12 bits are 0x1F2, stored as 01 F2. The 4-byte register
    // in an 8-byte piece is padded with zeros on its high side. An implicit pointer yields its
    // address as 8 bytes.
    const Row rows[] = {
        {"two memory pieces, first piece first",
         {mem_piece(MEM_BASE, 4), mem_piece(MEM_BASE + 8, 4)},
         0,
         {0x10, 0x11, 0x12, 0x13, 0x18, 0x19, 0x1A, 0x1B}},
        // 0x13 = 0b00010011: bits 1..3 are 1, 0, 0; 0x10: bits 4..8 (across into 0x11) are
        // 1, 0, 0, 0, 1.
        {"little-endian bit pieces",
         {mem_piece(MEM_BASE + 3, 0, 1, 3), mem_piece(MEM_BASE, 0, 4, 5)},
         0,
         {0x89}},
        // Big-endian: 12 bits are aligned to the end of 2 bytes, bits counted from the top.
        {"big-endian bit pieces", {mem_piece(MEM_BASE + 0x0F, 0, 0, 12)}, 1, {0x01, 0xF2}},
        {"register piece", {pb().in(&r8).bytes(2)}, 0, {0x01, 0x02}},
        {"register bits", {pb().in(&r8).bit_offset(8).bits(8)}, 0, {0x02}},
        {"big-endian register into a big-endian result",
         {pb().in(&rbe).bytes(4)},
         1,
         {0x12, 0x34, 0x56, 0x78}},
        {"big-endian register into a little-endian result",
         {pb().in(&rbe).bytes(4)},
         0,
         {0x78, 0x56, 0x34, 0x12}},
        {"small register ends a wider big-endian piece",
         {pb().in(&r4).bytes(8)},
         1,
         {0, 0, 0, 0, 0xDD, 0xCC, 0xBB, 0xAA}},
        {"constant", {pb().constant(constant).bytes(2).value_size(2)}, 0, {0xC1, 0xC2}},
        {"implicit pointer", {pb().at(0x1122).pointer(1)}, 0, {0x22, 0x11, 0, 0, 0, 0, 0, 0}},
        {"big-endian implicit pointer",
         {pb().at(0x1122).pointer(1)},
         1,
         {0, 0, 0, 0, 0, 0, 0x11, 0x22}},
        {"no pieces", {}, 0, {}},
    };
    for (const Row &row : rows) {
        // The top frame is passed, so register pieces read the values that SetUp() put into
        // thread_regs.
        PieceOutcome r = read_pieces(row.pieces, row.big_endian, &top);
        ASSERT_EQ(r.error, "") << row.name;
        EXPECT_EQ(r.bytes, row.bytes) << row.name;
    }

    // From a local buffer: addresses are offsets into it.
    const uint8_t local[] = {0xA0, 0xA1, 0xA2, 0xA3};
    // No frame is needed here: the piece is neither a register nor target memory. Offset 1 with
    // size 2 selects the second and third byte.
    PieceOutcome r = read_pieces({mem_piece(1, 2)}, 0, nullptr, local, sizeof(local));
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.bytes, (std::vector<uint8_t>{0xA1, 0xA2}));
}

TEST_F(LocExprTest, BadPiecesRaiseTheirError) {
    const uint8_t local[] = {0xA0, 0xA1, 0xA2, 0xA3};
    static const uint8_t constant[] = {0xC1};
    const char *outside = "Cannot get symbol value: invalid location expression";
    struct Row {
        const char *name;
        std::vector<LocationPiece> pieces;
        // True reads from the 4-byte local buffer instead of the fake memory.
        bool local;
        const char *text;
        int code;
    };
    // The limits are missed by little: bits 30 to 33 of a 32-bit register, bits 4 to 11 of a
    // 1-byte constant, and bytes 2 to 5 of a 4-byte buffer. A size of 1 << 62 would wrap in 64
    // bits when multiplied by 8. Two pieces that are each within the limit must still fail when
    // their sum exceeds it. Address 8 lies below MEM_BASE, so there the error is the callback's
    // EFAULT.
    const Row rows[] = {
        {"optimized away",
         {pb().optimized(1).bytes(4)},
         false,
         "Cannot get symbol value: optimized away",
         ERR_OTHER},
        {"implicit pointer of level 2",
         {pb().pointer(2)},
         false,
         "Cannot get symbol value: implicit pointer",
         ERR_OTHER},
        {"implicit pointer with a register",
         {pb().in(&r8).pointer(1)},
         false,
         "Cannot get symbol value: implicit pointer",
         ERR_OTHER},
        {"offset beyond the local buffer", {mem_piece(5, 1)}, true, outside, ERR_OTHER},
        {"piece running past the local buffer", {mem_piece(2, 4)}, true, outside, ERR_OTHER},
        {"bits past the register",
         {pb().in(&r4).bit_offset(30).bits(4)},
         false,
         "Invalid location expression",
         ERR_OTHER},
        {"bits past the constant",
         {pb().constant(constant).bit_offset(4).bits(8).value_size(1)},
         false,
         "Invalid location expression",
         ERR_OTHER},
        {"negative bit size",
         {pb().at(MEM_BASE).bits(-8)},
         false,
         "Invalid location expression",
         ERR_OTHER},
        {"size beyond the limit",
         {mem_piece(MEM_BASE, uint64_t{1} << 62)},
         false,
         nullptr,
         ERR_INV_DATA_SIZE},
        {"sizes that add up beyond the limit",
         {mem_piece(MEM_BASE, LOC_EXPR_MAX_VALUE_SIZE), mem_piece(MEM_BASE, 1)},
         false,
         nullptr,
         ERR_INV_DATA_SIZE},
        {"unreadable memory", {mem_piece(8, 4)}, false, nullptr, EFAULT},
    };
    for (const Row &row : rows) {
        // Calls the evaluator directly because read_pieces() keeps just the text, and here the
        // error code is checked too.
        Outcome o = trapped([&](Outcome &) {
            void *value = nullptr;
            size_t size = 0;
            loc_expr_read_pieces(&fake_access, nullptr, &top, row.pieces.data(),
                                 static_cast<unsigned>(row.pieces.size()), 0,
                                 row.local ? local : nullptr, row.local ? sizeof(local) : 0, &value,
                                 &size);
        });
        EXPECT_EQ(o.code, row.code) << row.name << ": " << o.error;
        // A message on a code other than ERR_OTHER is followed by the code's own text.
        if (row.text != nullptr) {
            EXPECT_TRUE(o.error.starts_with(row.text)) << row.name << ": " << o.error;
        }
    }
}

TEST_F(LocExprTest, WritesGoThroughThePieces) {
    // Two memory pieces of 4 bytes.
    ASSERT_EQ(write_pieces({mem_piece(MEM_BASE, 4), mem_piece(MEM_BASE + 8, 4)}, 0,
                           {1, 2, 3, 4, 5, 6, 7, 8}),
              "");
    // The fifth byte is the initial contents at offset 4 and shows that the write stopped at the
    // end of the piece; the 0x1C below does the same for offset 12.
    const uint8_t first[] = {1, 2, 3, 4, 0x14};
    const uint8_t second[] = {5, 6, 7, 8, 0x1C};
    EXPECT_EQ(memcmp(target.mem, first, sizeof(first)), 0);
    EXPECT_EQ(memcmp(target.mem + 8, second, sizeof(second)), 0);

    // A bit field is merged into the bytes around it: 3 bits from bit 2 of 0x20 (0b00100000).
    ASSERT_EQ(write_pieces({mem_piece(MEM_BASE + 0x10, 0, 2, 3)}, 0, {0x7}), "");
    // The value 0x7 shifted to bit 2 is 0x1C. Merged with the old 0x20 this gives 0x3C, so bit 5,
    // which lies outside the field, survives.
    EXPECT_EQ(target.mem[0x10], 0x20 | 0x1C);

    // A value shorter than the pieces leaves the rest unchanged.
    ASSERT_EQ(write_pieces({mem_piece(MEM_BASE + 0x18, 4)}, 0, {0xEE}), "");
    // Just the first byte comes from the 1-byte value; 0x29 to 0x2B are the initial contents.
    const uint8_t partial[] = {0xEE, 0x29, 0x2A, 0x2B};
    EXPECT_EQ(memcmp(target.mem + 0x18, partial, sizeof(partial)), 0);

    // A big-endian value takes the pieces' bits from its end.
    ASSERT_EQ(write_pieces({mem_piece(MEM_BASE + 0x20, 2)}, 1, {0xAA, 0xBB, 0xCC}), "");
    // The piece holds 2 of the 3 value bytes. In big-endian order the low end is the last byte, so
    // 0xBB 0xCC is stored and the leading 0xAA is dropped.
    EXPECT_EQ(target.mem[0x20], 0xBB);
    EXPECT_EQ(target.mem[0x21], 0xCC);

    // A register of an outer frame goes to the frame's copy in the register's own byte order.
    ASSERT_EQ(write_pieces({pb().in(&rbe).bytes(4)}, 0, {0x78, 0x56, 0x34, 0x12}, &outer), "");
    // The value bytes 78 56 34 12 mean 0x12345678 in little-endian order. The register is
    // big-endian, so they have to be stored reversed.
    const uint8_t be[] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(memcmp(target.frame_regs + rbe.offset, be, 4), 0);
    EXPECT_TRUE(outer.has_register_data);
    // Part of a register: the other bytes keep their values.
    ASSERT_EQ(write_pieces({pb().in(&r8).bytes(2)}, 0, {0xFE, 0xFF}, &top), "");
    // A 2-byte piece of a little-endian register covers its two low bytes, which come first in the
    // buffer.
    const uint8_t r8_bytes[] = {0xFE, 0xFF, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(memcmp(target.thread_regs + r8.offset, r8_bytes, 8), 0);
    // Writing to the thread's own registers must not mark the frame as having a copy.
    EXPECT_FALSE(top.has_register_data);

    static const uint8_t constant[] = {1, 2};
    struct Row {
        const char *name;
        LocationPiece piece;
        // Compared in full by the loop below, not as a prefix, so these messages must come without
        // any added text.
        const char *text;
    };
    // None of these pieces can take a value, each for a different reason. The last one asks for
    // bits 31 and 32 of a 32-bit register and so misses the limit by a single bit.
    const Row rows[] = {
        {"optimized away", pb().optimized(1).bytes(1), "Cannot set symbol value: optimized away"},
        {"implicit pointer", pb().pointer(1), "Cannot set symbol value: implicit pointer"},
        {"constant", pb().constant(constant).bytes(2).value_size(2),
         "Cannot write to a constant value"},
        {"bits past the register", pb().in(&r4).bit_offset(31).bits(2),
         "Invalid location expression"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(write_pieces({row.piece}, 0, {0, 0}), row.text) << row.name;
}

} // namespace
