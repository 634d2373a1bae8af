// Location information on units from the DWARF emitter, for what compilers here do not make or
// what must fail cleanly: member location forms (constant, expression, invalid), DWARF 2 and
// DWARF 4 bit fields, constants (numbers, blocks, a 32 MiB type, a big-endian file), variants
// and their discriminant lists (signed and unsigned, bad kinds, truncated), inheritance that
// loops, and the sizes and bounds that need locations (a bound naming a variable, one naming the
// variable it bounds, string lengths, sizes from pieces).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "../dwarf/dwarf_test_support.h"
#include "framework/errors.h"
#include "framework/loc_expr.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf_expr_machine.h"
#include "services/dwarf/dwarf_expr_transform.h"
#include "services/dwarf/dwarf_loclists.h"
#include "services/symbols/symbols_elf.h"
#include "services/symbols/symbols_elf_sizes.h"
#include "services/symbols/symbols_elf_types.h"
#include "services/symbols/symbols_elf_location.h"
#include "services/symbols/symbols_mux.h"

namespace {

using dwarf_test::Abbrev;
using dwarf_test::Buf;
using elf_test::Bytes;

enum : uint64_t {
    CU = 1,
    BASE,
    BIG,
    STRUCT,
    M_CONST,
    M_STRING,
    M_EXPR,
    M_BITS2,
    M_DBO,
    INHERIT,
    V_CONST2,
    V_BLOCK,
    V_HUGE,
    PART,
    PART_NONE,
    VARIANT_VALUE,
    VARIANT_LIST,
    ARRAY,
    SUB_REF,
    V_TYPED,
    STRING_LEN,
    STRING_SIZE,
    STRING_NONE,
    V_PIECES,
    V_LOCATED,
};

// Forms: string 0x08, data1 0x0b, data2 0x05, data4 0x06, ref4 0x13, block1 0x0a, exprloc 0x18.
const std::vector<Abbrev> abbrevs = {
    {CU, 0x11, true, {{0x03, 0x08}, {0x13, 0x0b}}},
    {BASE, 0x24, false, {{0x03, 0x08}, {0x0b, 0x0b}, {0x3e, 0x0b}}},
    {BIG, 0x24, false, {{0x03, 0x08}, {0x0b, 0x06}, {0x3e, 0x0b}}},
    {STRUCT, 0x13, true, {{0x03, 0x08}, {0x0b, 0x0b}}},
    {M_CONST, 0x0d, false, {{0x03, 0x08}, {0x49, 0x13}, {0x38, 0x0b}}},
    {M_STRING, 0x0d, false, {{0x03, 0x08}, {0x49, 0x13}, {0x38, 0x08}}},
    {M_EXPR, 0x0d, false, {{0x03, 0x08}, {0x49, 0x13}, {0x38, 0x18}}},
    {M_BITS2,
     0x0d,
     false,
     {{0x03, 0x08}, {0x49, 0x13}, {0x0b, 0x0b}, {0x0d, 0x0b}, {0x0c, 0x0b}, {0x38, 0x0b}}},
    {M_DBO, 0x0d, false, {{0x03, 0x08}, {0x49, 0x13}, {0x6b, 0x0b}, {0x0d, 0x0b}}},
    {INHERIT, 0x1c, false, {{0x49, 0x13}, {0x38, 0x0b}}},
    {V_CONST2, 0x34, false, {{0x03, 0x08}, {0x49, 0x13}, {0x1c, 0x05}}},
    {V_BLOCK, 0x34, false, {{0x03, 0x08}, {0x49, 0x13}, {0x1c, 0x0a}}},
    {V_HUGE, 0x34, false, {{0x03, 0x08}, {0x49, 0x13}, {0x1c, 0x0b}}},
    {PART, 0x33, true, {{0x15, 0x13}}},
    {PART_NONE, 0x33, true, {}},
    {VARIANT_VALUE, 0x19, false, {{0x16, 0x0b}}},
    {VARIANT_LIST, 0x19, false, {{0x3d, 0x0a}}},
    {ARRAY, 0x01, true, {{0x49, 0x13}}},
    {SUB_REF, 0x21, false, {{0x2f, 0x13}}},
    {V_TYPED, 0x34, false, {{0x03, 0x08}, {0x49, 0x13}}},
    {STRING_LEN, 0x12, false, {{0x19, 0x18}}},
    {STRING_SIZE, 0x12, false, {{0x0b, 0x0b}}},
    {STRING_NONE, 0x12, false, {}},
    {V_PIECES, 0x34, false, {{0x03, 0x08}, {0x02, 0x18}}},
    {V_LOCATED, 0x34, false, {{0x03, 0x08}, {0x49, 0x13}, {0x02, 0x18}}},
};

constexpr uint32_t header = 11; // DWARF 4 unit header

// Entries with named targets; references are patched once every label is placed.
struct Unit {
    Buf e;
    std::map<std::string, uint32_t> labels;
    std::vector<std::pair<size_t, std::string>> refs;
    Unit &label(const std::string &l) {
        labels[l] = header + static_cast<uint32_t>(e.size());
        return *this;
    }
    Unit &ref(const std::string &l) {
        refs.emplace_back(e.size(), l);
        e.u4(0);
        return *this;
    }
    Bytes done() {
        for (auto &[at, l] : refs)
            e.put4(at, labels.at(l));
        return dwarf_test::unit_v4(e.b);
    }
};

Bytes crafted_unit() {
    Unit u;
    u.e.uleb(CU).str("c.c").u1(0x0c);
    u.label("int").e.uleb(BASE).str("int").u1(4).u1(5);
    u.label("uint").e.uleb(BASE).str("unsigned int").u1(4).u1(8);
    u.label("huge").e.uleb(BIG).str("huge").u4(0x2000000).u1(8);
    // struct S { int a @4; bad @"x"; int e @(plus_uconst 12); 3-bit field at DWARF 2 offset
    // 29 of its 4-byte unit @8; 5-bit field at bit 70 };
    u.label("S").e.uleb(STRUCT).str("S").u1(16);
    u.e.uleb(M_CONST).str("a");
    u.ref("int").e.u1(4);
    u.e.uleb(M_STRING).str("bad");
    u.ref("int").e.str("x");
    u.e.uleb(M_EXPR).str("e");
    u.ref("int").e.u1(2).u1(0x23).u1(12);
    u.e.uleb(M_BITS2).str("f2");
    u.ref("uint").e.u1(4).u1(3).u1(29).u1(8);
    u.e.uleb(M_DBO).str("f4");
    u.ref("uint").e.u1(70).u1(5);
    u.e.u1(0);
    // struct L : L {}; the base class of itself.
    u.label("L").e.uleb(STRUCT).str("L").u1(4);
    u.e.uleb(INHERIT);
    u.ref("L").e.u1(0);
    u.e.u1(0);
    // struct D : S (at 8) { }.
    u.label("D").e.uleb(STRUCT).str("D").u1(24);
    u.e.uleb(INHERIT);
    u.ref("S").e.u1(8);
    u.e.u1(0);
    // Constants.
    u.e.uleb(V_CONST2).str("c_num");
    u.ref("int").e.u2(0x1234);
    u.e.uleb(V_BLOCK).str("c_block");
    u.ref("int").e.u1(4).u1(1).u1(2).u1(3).u1(4);
    u.e.uleb(V_BLOCK).str("c_short");
    u.ref("int").e.u1(2).u1(0xaa).u1(0xbb);
    u.e.uleb(V_HUGE).str("c_huge");
    u.ref("huge").e.u1(1);
    // A variant record: struct R { int tag; variant part on tag { ... } }.
    u.e.uleb(STRUCT).str("R").u1(8);
    u.label("tag").e.uleb(M_CONST).str("tag");
    u.ref("int").e.u1(0);
    u.label("part").e.uleb(PART);
    u.ref("tag");
    u.label("v_value").e.uleb(VARIANT_VALUE).u1(9);
    // label 3, range 5..7, label -1 (signed: the discriminant is an int)
    u.label("v_list").e.uleb(VARIANT_LIST).u1(7).u1(0).u1(3).u1(1).u1(5).u1(7).u1(0).u1(0x7f);
    u.label("v_bad").e.uleb(VARIANT_LIST).u1(2).u1(2).u1(1);
    u.label("v_trunc").e.uleb(VARIANT_LIST).u1(2).u1(1).u1(5);
    u.e.u1(0);
    u.label("part_none").e.uleb(PART_NONE);
    u.e.u1(0);
    u.e.u1(0);
    // int arr[n9 + 1], where n9 is a constant 9; strings sized three ways; a variable of pieces.
    u.label("n9").e.uleb(V_HUGE).str("n9");
    u.ref("int").e.u1(9);
    u.label("arr_t").e.uleb(ARRAY);
    u.ref("int");
    u.e.uleb(SUB_REF);
    u.ref("n9");
    u.e.u1(0);
    u.e.uleb(V_TYPED).str("arr");
    u.ref("arr_t");
    u.label("s5").e.uleb(STRING_LEN).u1(2).u1(0x35).u1(0x9f); // DW_OP_lit5 DW_OP_stack_value
    u.label("s16").e.uleb(STRING_SIZE).u1(16);
    u.label("s0").e.uleb(STRING_NONE);
    u.e.uleb(V_TYPED).str("str5");
    u.ref("s5");
    u.e.uleb(V_TYPED).str("str16");
    u.ref("s16");
    u.e.uleb(V_TYPED).str("str0");
    u.ref("s0");
    // lit1 stack_value piece 2, lit1 stack_value bit_piece 3 0: 2 bytes and 3 bits.
    u.e.uleb(V_PIECES).str("pieces").u1(9).u1(0x31).u1(0x9f).u1(0x93).u1(2).u1(0x31).u1(0x9f);
    u.e.u1(0x9d).u1(3).u1(0);
    // int selfref[selfref + 1]: the bound names the variable whose size it decides.
    u.label("loop_t").e.uleb(ARRAY);
    u.ref("int");
    u.e.uleb(SUB_REF);
    u.ref("selfref");
    u.e.u1(0);
    u.label("selfref").e.uleb(V_LOCATED).str("selfref");
    u.ref("loop_t").e.u1(9).u1(0x03).u8(0x1000); // DW_OP_addr 0x1000
    u.e.u1(0);
    return u.done();
}

class SymbolsElfLocationCraftedTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ini_events_queue();
        elf_reader_reset_state();
        ini_dwarf_expressions();
        std::string path = dwarf_test::CraftedFile()
                               .add(".debug_info", crafted_unit())
                               .add(".debug_abbrev", dwarf_test::abbrev_table(abbrevs))
                               .write(dir, "crafted");
        std::string error;
        cache = dwarf_test::open_cache(path, &error);
        ASSERT_NE(cache, nullptr) << error;
    }
    void TearDown() override {
        elf_reader_reset_state();
        dwarf_expr_reset_hooks();
        dwarf_reset_evaluation_hooks();
        elf_invalidate();
    }
    // The first entry of that name, depth first.
    ObjectInfo *named(const char *name, ObjectInfo *from = nullptr) {
        if (from == nullptr)
            from = cache->units->unit_object;
        for (ObjectInfo *c = get_dwarf_children(from); c != nullptr; c = c->sibling) {
            if (c->name != nullptr && strcmp(c->name, name) == 0)
                return c;
            if (ObjectInfo *d = named(name, c))
                return d;
        }
        return nullptr;
    }
    ObjectInfo *variant(int n) {
        ObjectInfo *part = named("tag")->sibling;
        ObjectInfo *v = get_dwarf_children(part);
        while (n-- > 0 && v != nullptr)
            v = v->sibling;
        return v;
    }
    // Location of a DIE's symbol: the error text ("" on success) and the record.
    std::string locate(ObjectInfo *obj, LocationInfo **info) {
        ElfReaderSymbol *s = nullptr;
        elf_object2symbol(nullptr, obj, &s);
        *info = nullptr;
        int rc = elf_reader_get_location_info(symbol_of(s), info);
        EXPECT_NE(*info, nullptr);
        return rc == 0 ? "" : errno_to_str(errno);
    }
    elf_test::TempDir dir;
    DwarfCache *cache = nullptr;
};

// One command as text: "1:12", "19:0", "24:bit_offs/bit_size", "5".
std::string commands(const LocationInfo *info) {
    std::string out;
    for (unsigned i = 0; i < info->value_cmds_cnt; i++) {
        const LocationExpressionCommand &c = info->value_cmds[i];
        if (!out.empty())
            out += " ";
        out += std::to_string(c.cmd);
        if (c.cmd == LOC_CMD_NUMBER)
            out += ":" + std::to_string(c.args.num);
        else if (c.cmd == LOC_CMD_ARGUMENT || c.cmd == LOC_CMD_SET_ARGUMENT)
            out += ":" + std::to_string(c.args.arg_no);
        else if (c.cmd == LOC_CMD_PIECE)
            out += ":" + std::to_string(c.args.piece.bit_offs) + "/" +
                   std::to_string(c.args.piece.bit_size);
    }
    return out;
}

TEST_F(SymbolsElfLocationCraftedTest, MemberForms) {
    struct Case {
        const char *name;
        std::string cmds;  // on success
        std::string error; // else
    };
    const Case cases[] = {
        {"a", "19:0 1:4 5", ""},
        {"e", "19:0 1:12 5", ""},        // DW_OP_plus_uconst 12 alone
        {"f2", "19:0 1:8 5 24:0/3", ""}, // 32 - 29 - 3: the low bits
        {"f4", "19:0 24:70/5", ""},      // DW_AT_data_bit_offset
        {"bad", "", "Cannot read member location expression"},
    };
    // The member's own commands say which form was wrong.
    LocationInfo direct = {};
    EXPECT_EQ(dwarf_test::trapped([&] { add_member_location_command(&direct, named("bad")); }),
              "Invalid AT_data_member_location form 0x0008");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ObjectInfo *m = named(c.name);
        ASSERT_NE(m, nullptr);
        LocationInfo *info = nullptr;
        std::string err = locate(m, &info);
        if (!c.error.empty()) {
            EXPECT_EQ(err.find(c.error), 0u) << err;
            EXPECT_EQ(get_error_code(errno), ERR_OTHER);
            continue;
        }
        ASSERT_EQ(err, "");
        EXPECT_EQ(commands(info), c.cmds);
        EXPECT_EQ(info->args_cnt, 1);
        EXPECT_EQ(info->code_size, 0u);
    }
}

TEST_F(SymbolsElfLocationCraftedTest, BaseClassPathsAndLoops) {
    // A member of the base class: the inheritance offset, argument 0 again, the member.
    LocationInfo info = {};
    bool found = false;
    ASSERT_EQ(
        dwarf_test::trapped([&] { found = add_member_location(&info, named("D"), named("a")); }),
        "");
    ASSERT_TRUE(found);
    EXPECT_EQ(commands(&info), "19:0 1:8 5 27:0 19:0 1:4 5");

    // A class that is its own base: the search gives up as not found and drops what it tried.
    LocationInfo loop = {};
    ASSERT_EQ(
        dwarf_test::trapped([&] { found = add_member_location(&loop, named("L"), named("a")); }),
        "");
    EXPECT_FALSE(found);
    EXPECT_EQ(loop.value_cmds_cnt, 0u);
}

TEST_F(SymbolsElfLocationCraftedTest, Constants) {
    struct Case {
        const char *name;
        Bytes value;
        std::string error;
    };
    const Case cases[] = {
        {"c_num", {0x34, 0x12, 0, 0}, ""},
        {"c_block", {1, 2, 3, 4}, ""},       // a block of the type's size, as it is
        {"c_short", {0xaa, 0xbb, 0, 0}, ""}, // a shorter block, zero-filled
        {"c_huge", {}, "Unknown object size"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LocationInfo *info = nullptr;
        std::string err = locate(named(c.name), &info);
        if (!c.error.empty()) {
            EXPECT_EQ(err.find(c.error), 0u) << err;
            EXPECT_EQ(get_error_code(errno), ERR_INV_DWARF);
            continue;
        }
        ASSERT_EQ(err, "");
        ASSERT_EQ(info->value_cmds_cnt, 1u);
        const LocationExpressionCommand &p = info->value_cmds[0];
        ASSERT_EQ(p.cmd, LOC_CMD_PIECE);
        EXPECT_EQ(p.args.piece.bit_size, 32u);
        ASSERT_EQ(p.args.piece.value_size, c.value.size());
        EXPECT_EQ(Bytes(p.args.piece.value, p.args.piece.value + 4), c.value);
    }
}

TEST_F(SymbolsElfLocationCraftedTest, Discriminants) {
    struct Case {
        int variant;
        std::vector<std::pair<int64_t, int64_t>> ranges;
        std::string error;
    };
    const Case cases[] = {
        {0, {{9, 9}}, ""},
        {1, {{3, 3}, {5, 7}, {-1, -1}}, ""},
        {2, {}, "Unsupported discriminant type"},
        {3, {}, "Invalid discriminant list"}, // a range without its high value
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.variant);
        ObjectInfo *v = variant(c.variant);
        ASSERT_NE(v, nullptr);
        LocationInfo *info = nullptr;
        std::string err = locate(v, &info);
        if (!c.error.empty()) {
            EXPECT_EQ(err.find(c.error), 0u) << err;
            continue;
        }
        ASSERT_EQ(err, "");
        EXPECT_EQ(info->value_cmds_cnt, 0u);
        std::vector<std::pair<int64_t, int64_t>> got;
        for (unsigned i = 0; i < info->discr_cnt; i++)
            got.emplace_back(info->discr_lst[i].x, info->discr_lst[i].y);
        EXPECT_EQ(got, c.ranges);
    }
    // A variant part stands for its discriminant member; without DW_AT_discr it has none.
    LocationInfo *info = nullptr;
    ASSERT_EQ(locate(named("tag")->sibling, &info), "");
    EXPECT_EQ(commands(info), "19:0 1:0 5");
    ObjectInfo *part_none = named("tag")->sibling->sibling;
    ASSERT_NE(part_none, nullptr);
    EXPECT_EQ(locate(part_none, &info), "Discriminant value not available");
}

// Sizes and lengths that need another variable's value or a location: an upper bound that
// names a variable, string lengths from DW_AT_string_length or DW_AT_byte_size, and a variable
// whose only size is that of the pieces its location gives.
TEST_F(SymbolsElfLocationCraftedTest, ReferenceBoundsStringLengthsAndPieceSizes) {
    auto symbol = [&](const char *name) {
        ElfReaderSymbol *s = nullptr;
        elf_object2symbol(nullptr, named(name), &s);
        return symbol_of(s);
    };
    auto type = [&](const char *name) {
        Symbol *t = nullptr;
        EXPECT_EQ(elf_reader_get_symbol_type(symbol(name), &t), 0) << errno_to_str(errno);
        return t;
    };
    struct Case {
        const char *name;
        uint64_t size, length;
        std::string error;
    };
    const Case cases[] = {
        {"arr", 40, 10, ""},
        {"str5", 5, 5, ""},
        {"str16", 16, 16, ""},
        {"str0", 0, 0, "Unknown length of a string type"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t size = 0, length = 0;
        int size_rc = elf_reader_get_symbol_size(symbol(c.name), &size);
        std::string size_err = size_rc < 0 ? errno_to_str(errno) : "";
        int length_rc = elf_reader_get_symbol_length(type(c.name), &length);
        std::string length_err = length_rc < 0 ? errno_to_str(errno) : "";
        if (!c.error.empty()) {
            EXPECT_EQ(size_err.find(c.error), 0u) << size_err;
            EXPECT_EQ(length_err.find(c.error), 0u) << length_err;
            continue;
        }
        ASSERT_EQ(size_err, "");
        ASSERT_EQ(length_err, "");
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(length, c.length);
    }
    uint64_t size = 0;
    ASSERT_EQ(elf_reader_get_symbol_size(symbol("pieces"), &size), 0) << errno_to_str(errno);
    EXPECT_EQ(size, 3u);
    // A bound that needs the size it bounds: an error, not an endless descent.
    EXPECT_EQ(elf_reader_get_symbol_size(symbol("selfref"), &size), -1);
    EXPECT_EQ(get_error_code(errno), ERR_INV_DWARF) << errno_to_str(errno);
}

// A big-endian file: constants are pieces in the file's byte order, whether the debug data gives
// them as a number or as a big-endian block of an integer type, and a DWARF 2 bit offset counts
// from the most significant bit as it is.
TEST(SymbolsElfLocationBigEndian, ConstantsAndBitFields) {
    ini_events_queue();
    elf_reader_reset_state();
    // Abbreviations: unit, base type, enumeration with enumerators, a constant block, a
    // structure with a DWARF 2 bit field.
    const std::vector<Abbrev> be_abbrevs = {
        {1, 0x11, true, {{0x03, 0x08}}},
        {2, 0x24, false, {{0x03, 0x08}, {0x0b, 0x0b}, {0x3e, 0x0b}}},
        {3, 0x04, true, {{0x03, 0x08}, {0x0b, 0x0b}, {0x49, 0x13}}},
        {4, 0x28, false, {{0x03, 0x08}, {0x1c, 0x0b}}},
        {5, 0x34, false, {{0x03, 0x08}, {0x49, 0x13}, {0x1c, 0x0a}}},
        {6, 0x13, true, {{0x03, 0x08}, {0x0b, 0x0b}}},
        {7,
         0x0d,
         false,
         {{0x03, 0x08}, {0x49, 0x13}, {0x0b, 0x0b}, {0x0d, 0x0b}, {0x0c, 0x0b}, {0x38, 0x0b}}},
    };
    Bytes e;
    auto u1 = [&](uint8_t v) { e.push_back(v); };
    auto u4 = [&](uint32_t v) {
        for (int i = 3; i >= 0; i--)
            e.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto str = [&](const char *t) { e.insert(e.end(), t, t + strlen(t) + 1); };
    u4(0); // length, patched below
    e.push_back(0);
    e.push_back(4); // version 4, big-endian
    u4(0);          // abbreviation offset
    u1(8);
    u1(1);
    str("be.c");
    const uint32_t int_off = static_cast<uint32_t>(e.size());
    u1(2);
    str("int");
    u1(4);
    u1(5);
    u1(3);
    str("E");
    u1(4);
    u4(int_off);
    u1(4);
    str("Two");
    u1(2);
    u1(0);
    u1(5);
    str("c_block");
    u4(int_off);
    u1(4);
    u1(0);
    u1(0);
    u1(0);
    u1(7);
    u1(6);
    str("B");
    u1(4);
    u1(7);
    str("f");
    u4(int_off);
    u1(4);  // byte size
    u1(3);  // bit size
    u1(29); // bit offset from the most significant bit
    u1(0);  // member location
    u1(0);
    u1(0);
    const uint32_t len = static_cast<uint32_t>(e.size() - 4);
    for (int i = 0; i < 4; i++)
        e[i] = static_cast<uint8_t>(len >> (8 * (3 - i)));

    elf_test::TempDir dir;
    elf_test::ElfBuilder eb = dwarf_test::CraftedFile()
                                  .add(".debug_info", e)
                                  .add(".debug_abbrev", dwarf_test::abbrev_table(be_abbrevs))
                                  .builder();
    eb.big = true;
    std::string path = dir.write("big", eb.build());
    std::string error;
    DwarfCache *cache = dwarf_test::open_cache(path, &error);
    ASSERT_NE(cache, nullptr) << error;
    auto find = [&](const char *name) -> ObjectInfo * {
        std::vector<ObjectInfo *> todo = {cache->units->unit_object};
        while (!todo.empty()) {
            ObjectInfo *o = todo.back();
            todo.pop_back();
            for (ObjectInfo *c = get_dwarf_children(o); c != nullptr; c = c->sibling) {
                if (c->name != nullptr && strcmp(c->name, name) == 0)
                    return c;
                todo.push_back(c);
            }
        }
        return nullptr;
    };
    struct Case {
        const char *name;
        Bytes value;
    };
    const Case cases[] = {{"Two", {0, 0, 0, 2}}, {"c_block", {0, 0, 0, 7}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ObjectInfo *obj = find(c.name);
        ASSERT_NE(obj, nullptr);
        ElfReaderSymbol *s = nullptr;
        elf_object2symbol(nullptr, obj, &s);
        LocationInfo *info = nullptr;
        ASSERT_EQ(elf_reader_get_location_info(symbol_of(s), &info), 0) << errno_to_str(errno);
        EXPECT_EQ(info->big_endian, 1);
        ASSERT_EQ(info->value_cmds_cnt, 1u);
        const LocationExpressionCommand &p = info->value_cmds[0];
        ASSERT_EQ(p.cmd, LOC_CMD_PIECE);
        EXPECT_EQ(p.args.piece.bit_size, 32u);
        ASSERT_EQ(p.args.piece.value_size, 4u);
        EXPECT_EQ(Bytes(p.args.piece.value, p.args.piece.value + 4), c.value);
    }
    ObjectInfo *f = find("f");
    ASSERT_NE(f, nullptr);
    ElfReaderSymbol *s = nullptr;
    elf_object2symbol(nullptr, f, &s);
    LocationInfo *info = nullptr;
    ASSERT_EQ(elf_reader_get_location_info(symbol_of(s), &info), 0) << errno_to_str(errno);
    EXPECT_EQ(commands(info), "19:0 1:0 5 24:29/3");
    elf_reader_reset_state();
    elf_invalidate();
}

} // namespace
