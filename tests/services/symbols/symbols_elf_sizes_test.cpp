// Sizes, lengths and bounds: the fixture's globals against gdb's sizeof and nm -S, arrays of the
// fixture, pseudo types built on them (with products that overflow), and the error kinds.
#include "services/symbols/symbols_elf_sizes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>

#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "services/symbols/symbols_elf.h"
#include "services/symbols/symbols_elf_names.h"
#include "services/symbols/symbols_elf_types.h"
#include "services/symbols/symbols_mux.h"
#include "symbols_test_support.h"

namespace {

// gdb's answer to "p sizeof(EXPR)" on file.
uint64_t gdb_sizeof(const std::string &file, const std::string &expr) {
    // The expression goes inside shell quotes, so neither argument may contain a single quote.
    // Errors go to /dev/null, so an expression gdb cannot evaluate shows up only as output without
    // a result.
    std::string out =
        elf_test::run("gdb -nx -batch -ex 'p sizeof(" + expr + ")' '" + file + "' 2>/dev/null");
    // gdb prints a line such as "$1 = 4"; the number starts two characters after the match.
    // Without a match the result is 0, which callers must not take for a size.
    size_t eq = out.find("= ");
    return eq == std::string::npos ? 0 : std::stoull(out.substr(eq + 2));
}

// nm -S's size of a symbol.
uint64_t nm_size(const std::string &file, const std::string &sym) {
    // A line with a size has four fields: value, size, type and name. Undefined symbols and
    // symbols without a size have fewer, so the chained extraction fails and the line is skipped.
    for (const std::string &l : elf_test::lines(elf_test::run("nm -S '" + file + "'"))) {
        std::istringstream in(l);
        std::string a, sz, t, n;
        if (in >> a >> sz >> t >> n && n == sym)
            return std::stoull(sz, nullptr, 16);
    }
    return 0;
}

// The helpers return values, so they check with EXPECT: gtest's ASSERT macros work only in
// functions returning void. A failed lookup is reported, and the test then goes on.
class SymbolsElfSizesTest : public symtest::MappedProgramTest {
  protected:
    ElfReaderSymbol *type_of(ElfReaderSymbol *s) {
        Symbol *t = nullptr;
        EXPECT_EQ(elf_reader_get_symbol_type(symbol_of(s), &t), 0) << errno_to_str(errno);
        return t != nullptr ? elf_symbol_of(t) : nullptr;
    }
    ElfReaderSymbol *array_of(ElfReaderSymbol *s, uint64_t n) {
        Symbol *a = nullptr;
        EXPECT_EQ(elf_reader_symbol_reader.get_array_symbol(symbol_of(s), n, &a), 0);
        return elf_symbol_of(a);
    }
    uint64_t size(ElfReaderSymbol *s) {
        uint64_t v = 0;
        EXPECT_EQ(elf_reader_get_symbol_size(symbol_of(s), &v), 0) << errno_to_str(errno);
        return v;
    }
    // Expects the size call to fail and copies the message at once, before another call can change
    // errno.
    std::string size_error(ElfReaderSymbol *s) {
        uint64_t v = 0;
        EXPECT_EQ(elf_reader_get_symbol_size(symbol_of(s), &v), -1);
        return errno_to_str(errno);
    }
};

TEST_P(SymbolsElfSizesTest, GlobalsAgainstGdbAndNm) {
    for (const char *name : {"fixture_counter", "fixture_text"}) {
        SCOPED_TRACE(name);
        uint64_t oracle = gdb_sizeof(pie, name);
        // Zero means gdb gave no answer, so the comparisons below would have nothing to check
        // against.
        ASSERT_NE(oracle, 0u);
        ElfReaderSymbol *s = global(name);
        EXPECT_EQ(size(s), oracle);
        EXPECT_EQ(size(type_of(s)), oracle);
    }
    // A function's size is its code's, as nm -S gives it.
    EXPECT_EQ(size(global("fixture_add")), nm_size(pie, "fixture_add"));
}

TEST_P(SymbolsElfSizesTest, ArrayLengthsAndBounds) {
    ElfReaderSymbol *text = type_of(global("fixture_text"));
    ASSERT_NE(text, nullptr);
    uint64_t len = 0;
    // Starts at -1 so that the expected bound of 0 proves the call wrote it.
    int64_t low = -1;
    ASSERT_EQ(elf_reader_get_symbol_length(symbol_of(text), &len), 0) << errno_to_str(errno);
    // An element count equals sizeof only when each element is one byte, as this array's must be.
    EXPECT_EQ(len, gdb_sizeof(pie, "fixture_text"));
    ASSERT_EQ(elf_reader_get_symbol_lower_bound(symbol_of(text), &low), 0);
    EXPECT_EQ(low, 0);
    // Not arrays.
    ElfReaderSymbol *counter = global("fixture_counter");
    EXPECT_EQ(elf_reader_get_symbol_length(symbol_of(counter), &len), -1);
    EXPECT_STREQ(errno_to_str(errno), "Wrong object kind");
    EXPECT_EQ(elf_reader_get_symbol_length(symbol_of(global("fixture_add")), &len), -1);
    EXPECT_STREQ(errno_to_str(errno), "Wrong object kind");
}

TEST_P(SymbolsElfSizesTest, PseudoTypes) {
    ElfReaderSymbol *int_type = type_of(global("fixture_counter"));
    ASSERT_NE(int_type, nullptr);
    // Five elements of a 4-byte int make 20 bytes, while the length below stays at 5 elements.
    EXPECT_EQ(size(array_of(int_type, 5)), 20u);
    uint64_t len = 0;
    ASSERT_EQ(elf_reader_get_symbol_length(symbol_of(array_of(int_type, 5)), &len), 0);
    EXPECT_EQ(len, 5u);
    // A pointer-like pseudo type takes its unit's address size.
    EXPECT_EQ(size(array_of(int_type, 0)), 8u);
    // Arrays of arrays multiply; a product past 64 bits is refused, not wrapped.
    EXPECT_EQ(size(array_of(array_of(int_type, 3), 4)), 48u);
    // 2^62 elements of 4 bytes make 2^64, which would wrap to 0 in 64 bits.
    EXPECT_EQ(size_error(array_of(int_type, uint64_t{1} << 62)),
              "Invalid object size. Error reading DWARF data");
    // The inner array is 2^32 * 4 = 2^34 bytes and fits; only the outer product, 2^66, overflows.
    // The check must therefore hold at each level of nesting.
    EXPECT_EQ(size_error(array_of(array_of(int_type, uint64_t{1} << 32), uint64_t{1} << 32)),
              "Invalid object size. Error reading DWARF data");
    // The type of a function has no size.
    ElfReaderSymbol *ftype = type_of(global("fixture_add"));
    ASSERT_NE(ftype, nullptr);
    EXPECT_EQ(size_error(ftype), "Size of function type is not defined");
}

TEST_P(SymbolsElfSizesTest, ElfOnlyAndPlt) {
    Symbol *s = nullptr;
    ASSERT_EQ(elf_reader_find_symbol_by_name(&ctx, STACK_NO_FRAME, 0, "fixture_add", &s), 0);
    // Takes the second result of the search just made, so no other search may come between the two
    // calls.
    ASSERT_EQ(elf_reader_symbol_reader.find_next_symbol(&s), 0);
    ASSERT_NE(elf_symbol_of(s)->tbl, nullptr) << "the second match is the ELF symbol";
    EXPECT_EQ(size(elf_symbol_of(s)), nm_size(pie, "fixture_add"));
    ElfReaderSymbol plt = {};
    plt.reader = &elf_reader_symbol_reader;
    plt.sym_class = SYM_CLASS_FUNCTION;
    plt.tbl = elf_symbol_of(s)->tbl; // any section that is not a symbol table stands for .plt
    plt.dimension = 16;
    // The section is copied so that its type can be changed without touching the real one in the
    // opened file. With the new type, the expected size is the record's dimension, 16, and not
    // that of a symbol table entry.
    ElfSection fake_plt = *plt.tbl;
    fake_plt.type = 1; // SHT_PROGBITS
    plt.tbl = &fake_plt;
    EXPECT_EQ(size(&plt), 16u);
    // With no DIE, table, base or stored size there is nothing to derive a size from, and the call
    // must fail instead of returning 0.
    ElfReaderSymbol none = {};
    none.reader = &elf_reader_symbol_reader;
    none.sym_class = SYM_CLASS_REFERENCE;
    EXPECT_EQ(size_error(&none), "Debug info not available");
}

// Runs each test once per program. elf_split has its debug data in a separate file, so the same
// answers are required across the debug link.
INSTANTIATE_TEST_SUITE_P(Programs, SymbolsElfSizesTest, ::testing::Values("elf_pie", "elf_split"));

} // namespace
