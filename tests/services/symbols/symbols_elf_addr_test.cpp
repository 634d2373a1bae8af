// Lookup by address on the elf_pie fixture (and its copy with a separate debug file) mapped into a
// fake process at a known base: the subprogram llvm-dwarfdump --lookup names at starts and middles
// of functions, static data, every PLT entry objdump -d -j .plt lists (name and size), the PLT
// header, and addresses no file maps.
#include "services/symbols/symbols_elf_addr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <sstream>
#include <string>

#include "framework/errors.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/elf/elf.h"
#include "services/symbols/symbols_elf.h"
#include "services/symbols/symbols_mux.h"
#include "symbols_test_support.h"

namespace {

using symtest::base;
using symtest::nm_value;

// The subprogram entry llvm-dwarfdump finds at a link-time address, or 0.
uint64_t dwarfdump_subprogram(const std::string &file, uint64_t link) {
    // The address is link-time, as the tool reads the file and knows nothing of the load base.
    std::ostringstream cmd;
    cmd << "llvm-dwarfdump --lookup=0x" << std::hex << link << " '" << file << "'";
    // A matching line starts with the entry's offset, as in "0x0000002e: DW_TAG_subprogram", and
    // the text before the colon is parsed as hex. The first match wins.
    for (const std::string &l : elf_test::lines(elf_test::run(cmd.str())))
        if (l.find("DW_TAG_subprogram") != std::string::npos)
            return std::stoull(l.substr(0, l.find(':')), nullptr, 16);
    return 0;
}

// objdump's .plt entries: link-time address -> label.
std::map<uint64_t, std::string> objdump_plt(const std::string &file) {
    std::map<uint64_t, std::string> out;
    for (const std::string &l :
         elf_test::lines(elf_test::run("objdump -d -j .plt '" + file + "'"))) {
        // Only label lines such as "0000000000001020 <puts@plt>:" hold both marks. Instruction
        // lines that mention a target in angle brackets have no ">:" and are skipped.
        size_t lt = l.find(" <"), gt = l.find(">:");
        if (lt == std::string::npos || gt == std::string::npos)
            continue;
        // With " <" at 16 and ">:" at 26 the label starts at 18 and is 26 - 16 - 2 = 8 characters
        // long, "puts@plt".
        out[std::stoull(l.substr(0, lt), nullptr, 16)] = l.substr(lt + 2, gt - lt - 2);
    }
    return out;
}

class SymbolsElfAddrTest : public symtest::MappedProgramTest {
  protected:
    // Returns null when the lookup fails, and only then writes *error, so a caller's preset value
    // survives a success.
    ElfReaderSymbol *at(uint64_t addr, int *error = nullptr) {
        Symbol *s = nullptr;
        if (elf_reader_find_symbol_by_addr(&ctx, STACK_NO_FRAME, addr, &s) < 0) {
            if (error != nullptr)
                *error = get_error_code(errno);
            return nullptr;
        }
        return elf_symbol_of(s);
    }
    // A failed name lookup is recorded as a non-fatal failure and gives "", so the caller's
    // comparison still runs.
    std::string name(ElfReaderSymbol *s) {
        char *n = nullptr;
        EXPECT_EQ(elf_reader_get_symbol_name(symbol_of(s), &n), 0) << errno_to_str(errno);
        return n != nullptr ? n : "";
    }
};

TEST_P(SymbolsElfAddrTest, FunctionsAtStartsAndMiddles) {
    for (const char *func : {"fixture_add", "fixture_static", "fixture_weak", "main"}) {
        const uint64_t start = nm_value(pie, func);
        ASSERT_NE(start, 0u) << func;
        for (uint64_t off : {0, 1, 5}) {
            SCOPED_TRACE(std::string(func) + "+" + std::to_string(off));
            // The oracle must be nonzero at every offset, so each function listed here has to be
            // longer than 5 bytes.
            uint64_t oracle = dwarfdump_subprogram(pie, start + off);
            ASSERT_NE(oracle, 0u);
            ElfReaderSymbol *s = at(base + start + off);
            ASSERT_NE(s, nullptr) << errno_to_str(errno);
            ASSERT_NE(s->obj, nullptr);
            // An entry's id is compared with the offset dwarfdump prints, which tells apart
            // entries that share a name.
            EXPECT_EQ(s->obj->id, oracle);
            EXPECT_EQ(s->sym_class, SYM_CLASS_FUNCTION);
            EXPECT_EQ(name(s), func);
        }
    }
    // One result only.
    Symbol *next = nullptr;
    // Takes no context or address: it continues the last lookup made through at(), so no other
    // lookup may come between.
    EXPECT_EQ(elf_reader_symbol_reader.find_next_symbol(&next), -1);
}

TEST_P(SymbolsElfAddrTest, StaticDataIsFoundThroughItsTypeSize) {
    const uint64_t counter = nm_value(pie, "fixture_counter");
    // Offset 3 is past the variable's first byte, so matching the start address alone would not
    // find it.
    for (uint64_t off : {0, 3}) {
        SCOPED_TRACE(off);
        ElfReaderSymbol *s = at(base + counter + off);
        ASSERT_NE(s, nullptr) << errno_to_str(errno);
        EXPECT_EQ(name(s), "fixture_counter");
    }
}

TEST_P(SymbolsElfAddrTest, PltEntriesAsObjdumpListsThem) {
    std::map<uint64_t, std::string> plt = objdump_plt(pie);
    ASSERT_GE(plt.size(), 2u);
    // The map is ordered by address, so its first label is the lowest one, the header. That is why
    // at least two labels are required above.
    uint64_t header = plt.begin()->first;
    for (const auto &[link, label] : plt) {
        SCOPED_TRACE(label);
        if (link == header) {
            // The header is no entry.
            int error = 0;
            EXPECT_EQ(at(base + link + 4, &error), nullptr);
            EXPECT_EQ(error, ERR_SYM_NOT_FOUND);
            // The result is the mapped start of the section rather than a flag, and it is given
            // for the header too, though no symbol is found there.
            EXPECT_EQ(elf_reader_is_plt_section(&ctx, base + link + 4), base + header);
            continue;
        }
        // First, middle and last byte of a 16-byte entry; offset 16 would already belong to the
        // next one.
        for (uint64_t off : {0, 8, 15}) {
            ElfReaderSymbol *s = at(base + link + off);
            ASSERT_NE(s, nullptr) << errno_to_str(errno);
            EXPECT_EQ(name(s), label);
            EXPECT_EQ(s->dimension, 16u) << "entry size";
            EXPECT_EQ(s->sym_class, SYM_CLASS_FUNCTION);
            EXPECT_EQ(elf_reader_is_plt_section(&ctx, base + link + off), base + header);
        }
    }
    EXPECT_EQ(elf_reader_is_plt_section(&ctx, base + nm_value(pie, "main")), 0u);
}

TEST_P(SymbolsElfAddrTest, UnmappedAddresses) {
    int error = 0;
    EXPECT_EQ(at(0x10, &error), nullptr);
    EXPECT_EQ(error, ERR_SYM_NOT_FOUND);
    EXPECT_EQ(elf_reader_is_plt_section(&ctx, 0x10), 0u);
    Symbol *s = nullptr;
    // Called directly because at() can only pass the fixture's own context.
    EXPECT_EQ(elf_reader_find_symbol_by_addr(nullptr, STACK_NO_FRAME, base, &s), -1);
    EXPECT_EQ(get_error_code(errno), ERR_INV_CONTEXT);
}

TEST_P(SymbolsElfAddrTest, EnumerateWithoutFrameListsNothing) {
    int calls = 0;
    // The lambda captures nothing so that it converts to a plain function pointer; the counter
    // travels through args.
    auto cb = [](void *args, Symbol *) { ++*static_cast<int *>(args); };
    EXPECT_EQ(elf_reader_enumerate_symbols(&ctx, STACK_NO_FRAME, cb, &calls), 0);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(elf_reader_enumerate_symbols(nullptr, STACK_NO_FRAME, cb, &calls), -1);
    EXPECT_EQ(get_error_code(errno), ERR_INV_CONTEXT);
    // A frame of a context that is not a stopped thread: the context layer's error.
    EXPECT_EQ(elf_reader_enumerate_symbols(&ctx, 0, cb, &calls), -1);
    // The counter is never reset, so zero here covers all three calls.
    EXPECT_EQ(calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, SymbolsElfAddrTest, ::testing::Values("elf_pie", "elf_split"));

} // namespace
