// Location command lists in JSON: the flat written form of every command code, reading it back,
// and the malformed forms a client may send (each a clean exception that frees what was read).
#include "services/symbols/symbols_commands.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/loc_expr.h"
#include "framework/myalloc.h"
#include "framework/streams.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf_expr_machine.h"
#include "support/channel_pair.h"
#include "support/test_streams.h"

namespace {

// Runs the writer over an in-memory stream and returns the JSON text. The second argument is null,
// so nothing written here can depend on a context.
std::string written(const LocationExpressionCommand *cmds, unsigned cnt) {
    return stream_test::write_to_string(
        [&](OutputStream *out) { symbols_write_commands(out, nullptr, cmds, cnt); });
}

// Reads text as one list; the error code of the exception, 0 when it read.
int read_text(const std::string &text, SymbolsCommandList *list, int *reg_error) {
    // The stream reads through this buffer, so both stay in scope until the trap has finished.
    ByteArrayInputStream buf;
    InputStream *inp = create_byte_array_input_stream(&buf, text.data(), text.size());
    Trap trap;
    // A raised exception lands back here as false, with its code in trap.error. The list is filled
    // through the pointer, so whatever was read remains with the caller, who must free it.
    if (trap_run(&trap, [&] { symbols_read_commands(inp, list, reg_error); }))
        return 0;
    return get_error_code(trap.error);
}

// Clearing the whole command leaves unset arguments as null or 0, which the written forms below
// rely on: a piece given only a bit size comes out as [24,0,32,null,null].
LocationExpressionCommand cmd(uint32_t code) {
    LocationExpressionCommand c;
    memset(&c, 0, sizeof(c));
    c.cmd = code;
    return c;
}

// All the tests read into the one list_, so a test that reads a second time must first free what
// the list holds. TearDown frees the last one, including a list that is still empty.
class CommandList : public ::testing::Test {
  protected:
    void SetUp() override { test_dispatch_init(); }
    void TearDown() override { symbols_free_commands(&list_); }
    SymbolsCommandList list_ = {};
    int reg_error_ = 0;
};

TEST_F(CommandList, EveryCodeInItsFlatForm) {
    static const uint8_t program[] = {0x91, 0x10}; // DW_OP_fbreg 16
    static const uint8_t value[] = {0x2a, 0, 0};
    static const RegisterNumbering numbering = {62, 3, 0, 1, 0, 1};
    LocationExpressionCommand number = cmd(LOC_CMD_NUMBER);
    // Stored as an unsigned 64-bit number, yet expected back as -5: the writer treats the value as
    // signed.
    number.args.num = static_cast<uint64_t>(-5);
    LocationExpressionCommand read = cmd(LOC_CMD_READ_MEMORY);
    read.args.mem = {8, 1};
    LocationExpressionCommand arg = cmd(LOC_CMD_ARGUMENT);
    arg.args.arg_no = 2;
    LocationExpressionCommand prog = cmd(LOC_CMD_PROGRAM);
    prog.args.loc = {evaluate_vm_expression, &numbering, program, sizeof(program), 8};
    LocationExpressionCommand piece = cmd(LOC_CMD_PIECE);
    // Three bytes cover the 24 bits exactly. In the text the order is code, bit offset, bit size,
    // register, value, giving 24, 0, 24, null and the bytes in base64.
    piece.args.piece = {value, sizeof(value), nullptr, 0, 24};
    LocationExpressionCommand memory_piece = cmd(LOC_CMD_PIECE);
    memory_piece.args.piece.bit_size = 32;
    const struct {
        LocationExpressionCommand c;
        const char *text;
    } cases[] = {
        {number, "[1,-5]"},
        {cmd(LOC_CMD_FRAME_ADDRESS), "[3]"},
        {read, "[4,8,true]"},
        {cmd(LOC_CMD_ADD), "[5]"},
        {arg, "[19,2]"},
        {prog, R"([20,"kRA=",{"Machine":62,"ABI":3,"ELF64":true,"RegIdType":1,"AddrSize":8,)"
               R"("BigEndian":false}])"},
        {cmd(LOC_CMD_CALL_POINT), "[21]"},
        {piece, R"([24,0,24,null,"KgAA"])"},
        {memory_piece, "[24,0,32,null,null]"},
        // A register outside any context's table has no ID.
        {cmd(LOC_CMD_REGISTER), "[2,null]"},
    };
    for (const auto &k : cases) {
        const std::string text = written(&k.c, 1);
        EXPECT_EQ(text, k.text);
        // Read back and written again, the text is the same (registers aside, which only a
        // live context resolves).
        if (k.c.cmd == LOC_CMD_REGISTER)
            continue;
        // Drops the list of the previous round; in the first round it is still the empty one from
        // the fixture.
        symbols_free_commands(&list_);
        ASSERT_EQ(read_text(text, &list_, &reg_error_), 0) << text;
        ASSERT_EQ(list_.cnt, 1u);
        EXPECT_EQ(written(list_.cmds, list_.cnt), text);
    }
    // A null pointer and an empty list have different texts, and a count of 0 gives [] even though
    // the pointer is valid.
    EXPECT_EQ(written(nullptr, 0), "null");
    EXPECT_EQ(written(&number, 0), "[]");
}

TEST_F(CommandList, ReadsBackRunnableCommands) {
    ASSERT_EQ(
        read_text(R"([1,40,1,2,5,20,"MCI=",{"AddrSize":8,"Extra":[1,{}]}])", &list_, &reg_error_),
        0);
    // Nothing separates the commands, so the reader must know how many operands follow each code:
    // 1,40 then 1,2 then 5 alone then 20 with its two. The unknown "Extra" parameter is skipped
    // along with its nested value.
    ASSERT_EQ(list_.cnt, 4u);
    EXPECT_EQ(list_.cmds[3].args.loc.func, evaluate_vm_expression);
    EXPECT_EQ(list_.cmds[3].args.loc.code_size, 2u);
    EXPECT_EQ(list_.cmds[3].args.loc.addr_size, 8);
    // 40 + 2, then the program DW_OP_lit0 DW_OP_plus: the whole list runs to 42.
    LocationExpressionState *s = nullptr;
    Trap trap;
    ASSERT_TRUE(trap_run(&trap, [&] {
        // The first three commands leave 42 on the stack. The program continues on that same
        // stack, pushing 0 and adding it, so one entry remains. No command needs a context or a
        // frame, hence the null arguments.
        s = evaluate_location_expression(nullptr, nullptr, list_.cmds, list_.cnt, nullptr, 0);
    })) << errno_to_str(trap.error);
    ASSERT_EQ(s->stack_depth, 1u);
    EXPECT_EQ(s->value_stack[0], 42u);
    EXPECT_EQ(reg_error_, 0);

    // null and [] are told apart.
    symbols_free_commands(&list_);
    ASSERT_EQ(read_text("null", &list_, &reg_error_), 0);
    EXPECT_EQ(list_.cmds, nullptr);
    // No free is needed before this read, as null left no commands behind.
    ASSERT_EQ(read_text("[]", &list_, &reg_error_), 0);
    EXPECT_NE(list_.cmds, nullptr);
    EXPECT_EQ(list_.cnt, 0u);
}

TEST_F(CommandList, UnresolvedRegistersAreKeptAsTheFirstError) {
    // A register that cannot be resolved does not stop the reading: all three commands arrive,
    // with null registers, and reg_error_ keeps the error of the first one, "nonsense".
    ASSERT_EQ(
        read_text(R"([2,"nonsense",24,0,64,"R0.P999999",null,22,"R1.P1"])", &list_, &reg_error_),
        0);
    ASSERT_EQ(list_.cnt, 3u);
    EXPECT_EQ(list_.cmds[0].args.reg, nullptr);
    EXPECT_EQ(list_.cmds[1].args.piece.reg, nullptr);
    EXPECT_STREQ(errno_to_str(reg_error_), "Malformed register ID");
    // An error already kept is not replaced.
    symbols_free_commands(&list_);
    reg_error_ = ERR_INV_DWARF;
    ASSERT_EQ(read_text(R"([2,"nonsense"])", &list_, &reg_error_), 0);
    EXPECT_EQ(reg_error_, ERR_INV_DWARF);
}

TEST_F(CommandList, MalformedListsRaiseAndKeepNothing) {
    std::string many = "[";
    // The loop includes the limit itself, so the list holds SYMBOLS_MAX_COMMANDS + 1 commands.
    // Code 3 takes no operands, so each number is one command.
    for (unsigned i = 0; i <= SYMBOLS_MAX_COMMANDS; i++)
        many += i == 0 ? "3" : ",3";
    many += "]";
    const struct {
        const char *what;
        std::string text;
        int error; // 0: any error
    } cases[] = {
        {"a piece value shorter than its bits", R"([24,0,32,null,"KgAA"])", ERR_JSON_SYNTAX},
        {"a command cut short", "[1]", ERR_JSON_SYNTAX},
        {"a program cut short", R"([20,"MCI="])", ERR_JSON_SYNTAX},
        {"program parameters that are no object", R"([20,"MCI=",7])", ERR_JSON_SYNTAX},
        {"a code that is no number", R"(["1",2])", ERR_JSON_SYNTAX},
        {"a list that is no array", "{}", ERR_JSON_SYNTAX},
        {"a list that is a number", "7", ERR_JSON_SYNTAX},
        {"a bad binary value", R"([20,"%%",{}])", 0},
        {"an unterminated array", "[1,2,", ERR_JSON_SYNTAX},
        {"more commands than the evaluator runs", many, ERR_BUFFER_OVERFLOW},
    };
    for (const auto &c : cases) {
        // list_ goes from case to case without a free, because each failed read has to leave it
        // empty.
        const int err = read_text(c.text, &list_, &reg_error_);
        EXPECT_NE(err, 0) << c.what;
        if (c.error != 0) {
            EXPECT_EQ(err, c.error) << c.what;
        }
        // This matters most where commands were read before the failure: "[1,2," has a complete
        // number command before the text ends, and the oversized list has many.
        EXPECT_EQ(list_.cmds, nullptr) << c.what;
        EXPECT_EQ(list_.cnt, 0u) << c.what;
    }
}

} // namespace
