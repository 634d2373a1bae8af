// The location helpers on symbols of a fake reader whose LocationInfo each case chooses:
// addresses, member offsets, registers and values, with the exact error texts.
#include "services/symbols/symbols_lib.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/loc_expr.h"
#include "framework/myalloc.h"
#include "services/symbols/symbols_mux.h"
#include "support/channel_pair.h"

namespace {

// What the fake reader gives for its one symbol.
struct FakeLocation {
    // The cases fill this struct by position, so the order of the fields matters: {{...}, 1, 0x10}
    // means one argument and a code size of 0x10. A new field belongs at the end.
    std::vector<LocationExpressionCommand> cmds;
    int args_cnt = 0;
    uint64_t code_size = 0;
    int big_endian = 0;
    // In bytes. The default equals the length of the constant used below, so a case for a 4-byte
    // object need not set it.
    uint64_t size = 4;
    // An error number; when it is not 0, fake_location fails with it and ignores the other fields.
    int location_error = 0;
};

// Passed around as a Symbol through casts in sym() and loc_of(), which have to agree on this
// layout. loc is borrowed, so the location must outlive the calls made with the symbol.
struct FakeSymbol {
    SymbolReader *reader;
    FakeLocation *loc;
};

// One object for the whole run: SetUp refills it in place, so the address kept by the symbols
// stays the same.
SymbolReader fake_reader;
alignas(8) char fake_ctx_storage[8];
// Only the address is used here, to recognize the context again; there is no real context behind
// it.
DebugContext *const fake_ctx = reinterpret_cast<DebugContext *>(fake_ctx_storage);

const FakeLocation *loc_of(const Symbol *sym) {
    return reinterpret_cast<const FakeSymbol *>(sym)->loc;
}

// Reports the fake context without a frame, and the Registers test expects exactly this pair back.
int fake_frame(const Symbol *, DebugContext **ctx, int *frame) {
    *ctx = fake_ctx;
    *frame = STACK_NO_FRAME;
    return 0;
}

int fake_location(const Symbol *sym, LocationInfo **info) {
    const FakeLocation *l = loc_of(sym);
    // Follows the readers' convention of -1 with the reason in errno, and leaves info untouched.
    if (l->location_error != 0) {
        errno = l->location_error;
        return -1;
    }
    // Zeroed, so the fields that are not set below read as 0 or null.
    LocationInfo *i = static_cast<LocationInfo *>(tmp_alloc_zero(sizeof(LocationInfo)));
    i->code_size = l->code_size;
    i->args_cnt = l->args_cnt;
    i->big_endian = l->big_endian;
    i->value_cmds_cnt = static_cast<unsigned>(l->cmds.size());
    // The extra element keeps the request above zero bytes when a case has no commands.
    i->value_cmds = static_cast<LocationExpressionCommand *>(
        tmp_alloc(sizeof(LocationExpressionCommand) * (l->cmds.size() + 1)));
    // An empty vector may give a null data pointer, which memcpy must not be handed even for zero
    // bytes.
    if (!l->cmds.empty())
        memcpy(i->value_cmds, l->cmds.data(), sizeof(LocationExpressionCommand) * l->cmds.size());
    *info = i;
    return 0;
}

int fake_size(const Symbol *sym, uint64_t *size) {
    *size = loc_of(sym)->size;
    return 0;
}

RegisterDefinition make_rax() {
    RegisterDefinition r = {};
    r.name = "rax";
    // In bytes, so a piece must have 64 bits to cover the register; the 32-bit pieces below are
    // half of it.
    r.size = 8;
    return r;
}
RegisterDefinition rax = make_rax();
const uint8_t constant[4] = {0x78, 0x56, 0x34, 0x12};

LocationExpressionCommand number(uint64_t n) {
    LocationExpressionCommand c = {};
    c.cmd = LOC_CMD_NUMBER;
    c.args.num = n;
    return c;
}
LocationExpressionCommand op(uint32_t code) {
    LocationExpressionCommand c = {};
    c.cmd = code;
    return c;
}
LocationExpressionCommand argument(unsigned n) {
    LocationExpressionCommand c = {};
    c.cmd = LOC_CMD_ARGUMENT;
    c.args.arg_no = n;
    return c;
}
// With neither a register nor a value the piece lies in memory, at the address the command before
// it put on the stack. Sizes mix units: bit_size counts bits, value_size bytes, so the 4 here goes
// with 32 bits.
LocationExpressionCommand piece(RegisterDefinition *reg, const uint8_t *value, uint32_t bits,
                                uint32_t bit_offs = 0) {
    LocationExpressionCommand c = {};
    c.cmd = LOC_CMD_PIECE;
    c.args.piece.reg = reg;
    c.args.piece.value = value;
    c.args.piece.value_size = value != nullptr ? 4 : 0;
    c.args.piece.bit_size = bits;
    c.args.piece.bit_offs = bit_offs;
    return c;
}

// A location program that leaves one piece of the kind its code byte names: 0 optimized away,
// 1 an implicit pointer.
int special_piece(LocationExpressionState *s) {
    // Does the evaluator's work by hand: it allocates the list and sets capacity and count to the
    // one piece, since a piece is described only by what stands in this list.
    s->piece_list = static_cast<LocationPiece *>(tmp_alloc_zero(sizeof(LocationPiece)));
    s->piece_capacity = 1;
    s->piece_count = 1;
    s->piece_list->size = 8;
    // The first code byte selects the flag, so one function serves both optimized_code and
    // implicit_code.
    if (s->program[0] == 0)
        s->piece_list->optimized_away = 1;
    else
        s->piece_list->implicit_pointer_level = 1;
    return 0;
}
const uint8_t optimized_code[1] = {0};
const uint8_t implicit_code[1] = {1};
LocationExpressionCommand special(const uint8_t *code) {
    LocationExpressionCommand c = {};
    c.cmd = LOC_CMD_PROGRAM;
    c.args.loc.func = special_piece;
    // Only the pointer is stored, which is why the two code arrays are globals that outlive the
    // commands.
    c.args.loc.code = code;
    c.args.loc.code_size = 1;
    return c;
}

class SymbolsLibTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test_dispatch_init();
        // Clears readers left from earlier before the fake one is added, so that symbols here meet
        // no other reader.
        symbols_mux_reset();
        // Drops callbacks a previous test may have set; those not assigned below stay null, so the
        // helpers under test have to manage with these three.
        fake_reader = SymbolReader{};
        fake_reader.get_symbol_frame = fake_frame;
        fake_reader.get_location_info = fake_location;
        fake_reader.get_symbol_size = fake_size;
        add_symbols_reader(&fake_reader);
    }
    // The mux is shared by the whole process, so the fake reader is taken out again after each
    // test.
    void TearDown() override { symbols_mux_reset(); }
    // The symbol lives in temporary memory and is not freed here. It points at the caller's
    // location instead of copying it.
    Symbol *sym(FakeLocation *l) {
        FakeSymbol *s = static_cast<FakeSymbol *>(tmp_alloc_zero(sizeof(FakeSymbol)));
        s->reader = &fake_reader;
        s->loc = l;
        return reinterpret_cast<Symbol *>(s);
    }
};

std::string text(int err) {
    return errno_to_str(err);
}

const char no_object_address[] = "Cannot get object address: the object ";

// A plain address is returned only for an object that is whole and in memory; each other case must
// fail with the text that says why.
TEST_F(SymbolsLibTest, Addresses) {
    struct Case {
        const char *name;
        FakeLocation loc;
        uint64_t address; // when error is NULL
        const char *error;
    };
    // The cases keep c_str() pointers into these strings, so the strings have to be declared first
    // and live as long as the table.
    const std::string reg = std::string(no_object_address) + "is located in a register";
    const std::string cst = std::string(no_object_address) + "is a constant value";
    const std::string bits = std::string(no_object_address) + "is a bit field";
    const std::string gone = std::string(no_object_address) + "is optimized away";
    // The first row is evaluated: 0x1000 and 0x20 are pushed and added, giving 0x1020. A piece of
    // 3 bits at bit offset 5 has no byte address and is refused, and the implicit pointer is
    // refused with the same text.
    const Case cases[] = {
        {"an address on the stack",
         {{number(0x1000), number(0x20), op(LOC_CMD_ADD)}},
         0x1020,
         nullptr},
        {"a memory piece", {{number(0x2000), piece(nullptr, nullptr, 32)}}, 0x2000, nullptr},
        {"a register", {{piece(&rax, nullptr, 64)}}, 0, reg.c_str()},
        {"a constant", {{piece(nullptr, constant, 32)}}, 0, cst.c_str()},
        {"a bit field", {{number(0x2000), piece(nullptr, nullptr, 3, 5)}}, 0, bits.c_str()},
        {"optimized away", {{special(optimized_code)}}, 0, gone.c_str()},
        {"an implicit pointer", {{special(implicit_code)}}, 0, bits.c_str()},
        {"several pieces: the first one names the reason",
         {{piece(&rax, nullptr, 32), number(0x10), piece(nullptr, nullptr, 32)}},
         0,
         reg.c_str()},
        {"relative to the owner",
         {{argument(0), number(16), op(LOC_CMD_ADD)}, 1},
         0,
         "Object location is relative to owner address"},
        {"no value at all", {{}}, 0, "Object does not have memory address"},
        // (two values are added by the evaluator: an address and its offset)
        {"three values",
         {{number(1), number(2), number(3)}},
         0,
         "Object does not have memory address"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The table is const and sym() takes a pointer to a changeable location, so each round
        // works on its own copy, which lives until the round ends.
        FakeLocation l = c.loc;
        uint64_t a = 0;
        int rc = get_symbol_address(sym(&l), &a);
        if (c.error == nullptr) {
            ASSERT_EQ(rc, 0) << text(errno);
            EXPECT_EQ(a, c.address);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(get_error_code(errno), ERR_OTHER);
            // One side is a std::string, so the texts are compared, not the pointers.
            EXPECT_EQ(text(errno), c.error);
        }
    }
}

TEST_F(SymbolsLibTest, MemberOffsets) {
    struct Case {
        const char *name;
        FakeLocation loc;
        bool ok;
    };
    // The accepted form is exactly argument 0, a number and an addition, with one argument and no
    // code range. Each failing row departs from it in one respect.
    const Case cases[] = {
        {"owner address plus 16", {{argument(0), number(16), op(LOC_CMD_ADD)}, 1}, true},
        {"no owner argument", {{argument(0), number(16), op(LOC_CMD_ADD)}, 0}, false},
        {"valid only in a code range",
         {{argument(0), number(16), op(LOC_CMD_ADD)}, 1, 0x10},
         false},
        {"subtraction", {{argument(0), number(16), op(LOC_CMD_SUB)}, 1}, false},
        {"a fourth command",
         {{argument(0), number(16), op(LOC_CMD_ADD), op(LOC_CMD_NOT)}, 1},
         false},
        {"only the argument", {{argument(0)}, 1}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeLocation l = c.loc;
        uint64_t off = 0;
        int rc = get_symbol_offset(sym(&l), &off);
        if (c.ok) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(off, 16u);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(text(errno), "Object does not have member offset");
        }
    }
    // The member's address needs its owner's.
    FakeLocation member = {{argument(0), number(16), op(LOC_CMD_ADD)}, 1};
    uint64_t a = 0;
    EXPECT_EQ(get_symbol_address(sym(&member), &a), -1);
    EXPECT_EQ(text(errno), "Object location is relative to owner address");
}

TEST_F(SymbolsLibTest, Registers) {
    // 64 bits are the full 8 bytes of the register, the only form that counts as being located in
    // it.
    FakeLocation whole = {{piece(&rax, nullptr, 64)}};
    DebugContext *ctx = nullptr;
    int frame = 0;
    RegisterDefinition *def = nullptr;
    ASSERT_EQ(get_symbol_register(sym(&whole), &ctx, &frame, &def), 0);
    EXPECT_EQ(def, &rax);
    // Context and frame are the ones fake_frame reports, so the caller learns whose register to
    // read.
    EXPECT_EQ(ctx, fake_ctx);
    EXPECT_EQ(frame, STACK_NO_FRAME);

    const FakeLocation others[] = {
        {{piece(&rax, nullptr, 32)}},                           // part of the register
        {{piece(&rax, nullptr, 64), piece(&rax, nullptr, 64)}}, // two pieces
        {{number(0x1000)}},                                     // memory
        {{piece(nullptr, constant, 32)}},                       // a constant
    };
    for (const FakeLocation &o : others) {
        FakeLocation l = o;
        EXPECT_EQ(get_symbol_register(sym(&l), &ctx, &frame, &def), -1);
        EXPECT_EQ(text(errno), "Symbol is not located in a register");
    }
}

TEST_F(SymbolsLibTest, Values) {
    FakeLocation c = {{piece(nullptr, constant, 32)}};
    c.big_endian = 0;
    void *value = nullptr;
    size_t size = 0;
    // Starts at -1 so that the 0 expected below shows the byte order was really written.
    int be = -1;
    ASSERT_EQ(get_symbol_value(sym(&c), &value, &size, &be), 0) << text(errno);
    ASSERT_EQ(size, 4u);
    EXPECT_EQ(memcmp(value, constant, 4), 0);
    EXPECT_EQ(be, 0);

    // A size from debug data beyond the value cap is refused before anything is allocated.
    FakeLocation huge = {{number(0x1000)}};
    // 2 to the power of 40 bytes. The location itself is a valid address, so the size is the only
    // reason to refuse; the uint64_t matters because an int cannot be shifted that far.
    huge.size = uint64_t{1} << 40;
    EXPECT_EQ(get_symbol_value(sym(&huge), &value, &size, &be), -1);
    EXPECT_EQ(text(errno), "Value is too large");

    // Three numbers are needed to make the expression invalid, because the evaluator would add two
    // of them into one address.
    FakeLocation two = {{number(1), number(2), number(3)}};
    EXPECT_EQ(get_symbol_value(sym(&two), &value, &size, &be), -1);
    EXPECT_EQ(text(errno), "Invalid location expression");

    FakeLocation relative = {{argument(0)}, 1};
    EXPECT_EQ(get_symbol_value(sym(&relative), &value, &size, &be), -1);
    EXPECT_EQ(text(errno), "Object location is relative to owner address");

    // The reader's own failure passes through unchanged.
    FakeLocation missing = {};
    // The commands stay empty, but the fake reader fails before looking at them, so the error seen
    // is its own.
    missing.location_error = ERR_SYM_NOT_FOUND;
    EXPECT_EQ(get_symbol_value(sym(&missing), &value, &size, &be), -1);
    EXPECT_EQ(get_error_code(errno), ERR_SYM_NOT_FOUND);
}

} // namespace
