// Sizes, bounds and type classes on units from the DWARF emitter, for what compilers here do not
// make: a Fortran array (lower bound 1 by default), DW_AT_count, an element count whose size
// overflows, and a typedef chain that loops.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "../dwarf/dwarf_test_support.h"
#include "framework/errors.h"
#include "services/symbols/symbols_elf.h"
#include "services/symbols/symbols_elf_sizes.h"
#include "services/symbols/symbols_elf_types.h"
#include "services/symbols/symbols_mux.h"

namespace {

using dwarf_test::Abbrev;
using dwarf_test::Buf;
using elf_test::Bytes;

// Codes start at 1 because an abbreviation code of 0 ends a list of children in DWARF.
enum : uint64_t { CU = 1, BASE, ARRAY, COUNTED, BOUNDED, TYPEDEF, CONST, VAR };

// Forms: string 0x08, data1 0x0b, data8 0x07, ref4 0x13.
const std::vector<Abbrev> abbrevs = {
    {CU, 0x11, true, {{0x03, 0x08}, {0x13, 0x0b}}},
    {BASE, 0x24, false, {{0x03, 0x08}, {0x0b, 0x0b}, {0x3e, 0x0b}}},
    {ARRAY, 0x01, true, {{0x49, 0x13}}},
    {COUNTED, 0x21, false, {{0x37, 0x07}}},
    {BOUNDED, 0x21, false, {{0x2f, 0x0b}}},
    {TYPEDEF, 0x16, false, {{0x03, 0x08}, {0x49, 0x13}}},
    {CONST, 0x26, false, {{0x49, 0x13}}},
    {VAR, 0x34, false, {{0x03, 0x08}, {0x49, 0x13}}},
};

// 4 bytes of length, 2 of version, 4 of abbreviation offset and 1 of address size. References of
// form ref4 count from the start of the unit, header included.
constexpr uint32_t header = 11; // DWARF 4 unit header

// Entries of a unit; refs are patched once every target's offset is known.
struct Unit {
    Buf e;
    // Offset the next entry will have within its unit: 11 for the first one.
    uint32_t here() const { return header + static_cast<uint32_t>(e.size()); }
    // Reserves four bytes and returns their position in e, for put4. This position leaves out the
    // header, unlike here(), so the two kinds of number must not be mixed.
    size_t ref() {
        size_t at = e.size();
        e.u4(0);
        return at;
    }
};

Bytes c_unit() {
    Unit u;
    u.e.uleb(CU).str("c.c").u1(0x0c); // C99
    // The unit entry takes 1 + 4 + 1 = 6 bytes, so int lands at 11 + 6 = 17.
    uint32_t int_off = u.here();
    u.e.uleb(BASE).str("int").u1(4).u1(5);
    uint32_t big_off = u.here();
    u.e.uleb(ARRAY);
    // The placeholder is appended while the arguments are evaluated, so it exists by the time put4
    // overwrites it.
    u.e.put4(u.ref(), int_off);
    // Times 4 this is 2^64 + 4, which would wrap to a plausible size of 4 in 64 bits. The final
    // zero closes the array's children.
    u.e.uleb(COUNTED).u8(0x4000000000000001ull).u1(0);
    uint32_t small_off = u.here();
    u.e.uleb(ARRAY);
    u.e.put4(u.ref(), int_off);
    // No lower bound is written, so the language decides: from 0 to 9 gives 10 elements, 40 bytes.
    u.e.uleb(BOUNDED).u1(9).u1(0);
    uint32_t a_off = u.here();
    u.e.uleb(TYPEDEF).str("A");
    // The target is not placed yet, so the position is kept and filled in once the const entry's
    // offset is known.
    size_t a_ref = u.ref();
    uint32_t b_off = u.here();
    u.e.uleb(CONST);
    u.e.put4(u.ref(), a_off);
    // Closes the loop: A refers to the const entry, which refers back to A.
    u.e.put4(a_ref, b_off);
    u.e.uleb(VAR).str("big");
    u.e.put4(u.ref(), big_off);
    u.e.uleb(VAR).str("loop");
    u.e.put4(u.ref(), a_off);
    u.e.uleb(VAR).str("small");
    u.e.put4(u.ref(), small_off);
    // Ends the children of the unit entry, whose abbreviation says it has some.
    u.e.u1(0);
    return dwarf_test::unit_v4(u.e.b);
}

Bytes fortran_unit() {
    Unit u;
    u.e.uleb(CU).str("f.f").u1(0x07); // Fortran 77
    uint32_t int_off = u.here();
    u.e.uleb(BASE).str("integer").u1(4).u1(5);
    uint32_t arr_off = u.here();
    u.e.uleb(ARRAY);
    u.e.put4(u.ref(), int_off);
    // The lower bound is again left out; with Fortran's default of 1, an upper bound of 10 gives
    // 10 - 1 + 1 = 10 elements.
    u.e.uleb(BOUNDED).u1(10).u1(0);
    u.e.uleb(VAR).str("fv");
    u.e.put4(u.ref(), arr_off);
    u.e.u1(0);
    return dwarf_test::unit_v4(u.e.b);
}

class SymbolsElfCraftedTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ini_events_queue();
        elf_reader_reset_state();
        Bytes info = c_unit();
        Bytes f = fortran_unit();
        // Appending the second unit leaves its references valid, since they are relative to their
        // own unit. Both units share one abbreviation table.
        info.insert(info.end(), f.begin(), f.end());
        std::string path = dwarf_test::CraftedFile()
                               .add(".debug_info", info)
                               .add(".debug_abbrev", dwarf_test::abbrev_table(abbrevs))
                               .write(dir, "crafted");
        std::string error;
        cache = dwarf_test::open_cache(path, &error);
        // A fatal failure in SetUp keeps the test body from running, so tests can use cache
        // without a check.
        ASSERT_NE(cache, nullptr) << error;
    }
    void TearDown() override {
        elf_reader_reset_state();
        elf_invalidate();
    }
    // Looks only at the direct children of each unit and takes the first match. Array and const
    // entries carry no name, hence the null test before strcmp. A miss fails the test but returns
    // null, so names must exist in one of the units.
    ElfReaderSymbol *var(const char *name) {
        for (CompUnit *u = cache->units; u != nullptr; u = u->next_in_cache)
            for (ObjectInfo *c = get_dwarf_children(u->unit_object); c != nullptr; c = c->sibling)
                if (c->name != nullptr && strcmp(c->name, name) == 0) {
                    ElfReaderSymbol *s = nullptr;
                    elf_object2symbol(nullptr, c, &s);
                    return s;
                }
        ADD_FAILURE() << name;
        return nullptr;
    }
    // Length and bounds are asked of the array type, while size can be asked of the variable
    // itself.
    ElfReaderSymbol *type_of(ElfReaderSymbol *s) {
        Symbol *t = nullptr;
        EXPECT_EQ(elf_reader_get_symbol_type(symbol_of(s), &t), 0) << errno_to_str(errno);
        return elf_symbol_of(t);
    }
    elf_test::TempDir dir;
    DwarfCache *cache = nullptr;
};

TEST_F(SymbolsElfCraftedTest, BoundsByLanguage) {
    struct Case {
        const char *name;
        uint64_t size, length;
        int64_t lower;
    };
    const Case cases[] = {
        {"small", 40, 10, 0}, // C: upper bound 9, lower 0
        {"fv", 40, 10, 1},    // Fortran: upper bound 10, lower 1
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ElfReaderSymbol *v = var(c.name);
        uint64_t size = 0, length = 0;
        // Starts at -1 so that the 0 expected for C must have been written by the call.
        int64_t lower = -1;
        ASSERT_EQ(elf_reader_get_symbol_size(symbol_of(v), &size), 0) << errno_to_str(errno);
        EXPECT_EQ(size, c.size);
        ASSERT_EQ(elf_reader_get_symbol_length(symbol_of(type_of(v)), &length), 0)
            << errno_to_str(errno);
        EXPECT_EQ(length, c.length);
        ASSERT_EQ(elf_reader_get_symbol_lower_bound(symbol_of(type_of(v)), &lower), 0);
        EXPECT_EQ(lower, c.lower);
    }
}

TEST_F(SymbolsElfCraftedTest, HostileSizesAndChainsFailCleanly) {
    // 2^62 + 1 elements of 4 bytes: the product does not fit.
    ElfReaderSymbol *big = var("big");
    uint64_t size = 0, length = 0;
    // The overflow has to be reported as an error; a wrapped product must not come back as a size.
    EXPECT_EQ(elf_reader_get_symbol_size(symbol_of(big), &size), -1);
    EXPECT_STREQ(errno_to_str(errno), "Invalid object size. Error reading DWARF data");
    // DW_AT_count itself is still readable.
    ASSERT_EQ(elf_reader_get_symbol_length(symbol_of(type_of(big)), &length), 0);
    // The count is returned without being multiplied by the element size, so nothing overflows
    // here.
    EXPECT_EQ(length, 0x4000000000000001ull);

    // typedef A -> const A: every walk along the chain ends with an error.
    ElfReaderSymbol *loop = var("loop");
    // Type class, size and base type are each asked separately, since each has to get past the
    // typedef and const entries. A walk without a limit would hang the test instead of failing it.
    int tc = 0;
    EXPECT_EQ(elf_reader_get_symbol_type_class(symbol_of(loop), &tc), -1);
    EXPECT_EQ(get_error_code(errno), ERR_INV_DWARF);
    EXPECT_EQ(elf_reader_get_symbol_size(symbol_of(loop), &size), -1);
    EXPECT_EQ(get_error_code(errno), ERR_INV_DWARF);
    Symbol *base = nullptr;
    EXPECT_EQ(elf_reader_get_symbol_base_type(symbol_of(loop), &base), -1);
    EXPECT_EQ(get_error_code(errno), ERR_INV_DWARF);
}

} // namespace
