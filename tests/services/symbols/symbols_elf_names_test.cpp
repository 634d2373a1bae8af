// Lookup by name and in scope on the elf_pie fixture (and its copy with a separate debug file)
// mapped into a fake process at a known base: the DIEs found against llvm-dwarfdump --name, the
// designed order of DIE and ELF candidates, scope walks at an address inside a function, pseudo
// types, "$relocate:" names and misses.
#include "services/symbols/symbols_elf_names.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "framework/context.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/elf/elf.h"
#include "services/elf/elf_map.h"
#include "services/elf/elf_symbols.h"
#include "services/symbols/symbols_elf.h"
#include "services/symbols/symbols_elf_tables.h"
#include "services/symbols/symbols_mux.h"
#include "symbols_test_support.h"

namespace {

using symtest::base;
using symtest::dwarfdump_offsets;

class SymbolsElfNamesTest : public symtest::MappedProgramTest {
  protected:
    void SetUp() override {
        MappedProgramTest::SetUp();
        file = elf_open(program.c_str());
    }
    // Every result of a search by name, best first.
    std::vector<ElfReaderSymbol *> all(uint64_t ip, const char *name, int *error = nullptr) {
        std::vector<ElfReaderSymbol *> out;
        Symbol *s = nullptr;
        if (elf_reader_find_symbol_by_name(&ctx, STACK_NO_FRAME, ip, name, &s) < 0) {
            if (error != nullptr)
                *error = get_error_code(errno);
            return out;
        }
        out.push_back(elf_symbol_of(s));
        while (elf_reader_symbol_reader.find_next_symbol(&s) == 0)
            out.push_back(elf_symbol_of(s));
        return out;
    }
    uint64_t run_time(const char *name) {
        uint64_t a = 0;
        elf_for_each_symbol_named(file, name, [&](const ElfSymbolInfo *info) {
            return elf_symbol_address(&ctx, info, &a) == 0;
        });
        return a;
    }
    ElfFile *file = nullptr;
};

TEST_P(SymbolsElfNamesTest, GlobalsWithoutPosition) {
    for (const char *name : {"fixture_counter", "fixture_add", "fixture_text", "main"}) {
        SCOPED_TRACE(name);
        std::vector<uint64_t> oracle = dwarfdump_offsets(pie, name);
        ASSERT_EQ(oracle.size(), 1u);
        std::vector<ElfReaderSymbol *> got = all(0, name);
        // The DIE first, then the ELF symbol of the same name: a DIE outranks a table entry.
        ASSERT_EQ(got.size(), 2u);
        ASSERT_NE(got[0]->obj, nullptr);
        EXPECT_EQ(got[0]->obj->id, oracle[0]);
        EXPECT_TRUE(got[0]->has_location);
        EXPECT_EQ(got[1]->obj, nullptr);
        ASSERT_NE(got[1]->tbl, nullptr);
        EXPECT_EQ(got[1]->tbl->type, static_cast<uint32_t>(SHT_SYMTAB));
        // The tables name this DIE's own code or data.
        EXPECT_EQ(got[0]->weak, 0);
    }
    // A static function: its DIE and its local ELF symbol.
    std::vector<ElfReaderSymbol *> st = all(0, "fixture_static");
    ASSERT_FALSE(st.empty());
    EXPECT_EQ(st[0]->obj->id, dwarfdump_offsets(pie, "fixture_static").at(0));
}

TEST_P(SymbolsElfNamesTest, ScopeWalkAtAnAddressInsideAFunction) {
    const uint64_t ip = run_time("fixture_add") + 4;
    ASSERT_GT(ip, base);
    for (const char *param : {"a", "b"}) {
        SCOPED_TRACE(param);
        std::vector<uint64_t> oracle = dwarfdump_offsets(pie, param);
        ASSERT_EQ(oracle.size(), 1u);
        std::vector<ElfReaderSymbol *> got = all(ip, param);
        ASSERT_FALSE(got.empty());
        ASSERT_NE(got[0]->obj, nullptr);
        EXPECT_EQ(got[0]->obj->id, oracle[0]);
        EXPECT_EQ(got[0]->level, 3u) << "a parameter of a function of the unit";
    }
    // Outside the function its parameters are not in scope.
    int error = 0;
    EXPECT_TRUE(all(run_time("main") + 4, "a", &error).empty());
    EXPECT_EQ(error, ERR_SYM_NOT_FOUND);

    // In a scope symbol: the function's own children.
    Symbol *func = nullptr;
    ASSERT_EQ(elf_reader_find_symbol_by_name(&ctx, STACK_NO_FRAME, 0, "fixture_add", &func), 0);
    Symbol *b = nullptr;
    ASSERT_EQ(elf_reader_find_symbol_in_scope(&ctx, STACK_NO_FRAME, 0, func, "b", &b), 0);
    EXPECT_EQ(elf_symbol_of(b)->obj->id, dwarfdump_offsets(pie, "b").at(0));
    EXPECT_EQ(elf_reader_find_symbol_in_scope(&ctx, STACK_NO_FRAME, 0, func, "x", &b), -1);
    EXPECT_EQ(get_error_code(errno), ERR_SYM_NOT_FOUND);
}

TEST_P(SymbolsElfNamesTest, PseudoNamesAndMisses) {
    struct Case {
        const char *name;
        uint32_t index, size, type_class;
    };
    const Case std_types[] = {
        {"uint32_t", 4, 4, TYPE_CLASS_CARDINAL},
        {"int64_t", 9, 8, TYPE_CLASS_INTEGER},
        {"float64_t", 13, 8, TYPE_CLASS_REAL},
    };
    for (const Case &c : std_types) {
        SCOPED_TRACE(c.name);
        if (!dwarfdump_offsets(pie, c.name).empty())
            continue; // the program's own type is found instead
        std::vector<ElfReaderSymbol *> got = all(0, c.name);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]->sym_class, SYM_CLASS_TYPE);
        EXPECT_EQ(got[0]->obj, nullptr);
        EXPECT_EQ(got[0]->index, c.index);
        EXPECT_EQ(got[0]->pseudo_size, c.size);
        EXPECT_EQ(got[0]->dimension, c.type_class);
    }
    int error = 0;
    EXPECT_TRUE(all(0, "no_such_fixture_name", &error).empty());
    EXPECT_EQ(error, ERR_SYM_NOT_FOUND);
    Symbol *s = reinterpret_cast<Symbol *>(1);
    EXPECT_EQ(elf_reader_find_symbol_by_name(nullptr, STACK_NO_FRAME, 0, "main", &s), -1);
    EXPECT_EQ(get_error_code(errno), ERR_INV_CONTEXT);
}

TEST_P(SymbolsElfNamesTest, LoaderFieldsNeedALinkMapType) {
    // The fixture's DWARF has no "link_map": the loader hook says so.
    symbols_mux_reset();
    add_symbols_reader(&elf_reader_symbol_reader);
    void *fields[4] = {};
    EXPECT_EQ(elf_loader_link_map_fields(&ctx, 0, fields), -1);
    EXPECT_EQ(get_error_code(errno), ERR_SYM_NOT_FOUND);
    symbols_mux_reset();
}

TEST_P(SymbolsElfNamesTest, RelocateNames) {
    ElfSection *text = nullptr;
    for (uint32_t i = 1; i < file->section_cnt; i++)
        if (file->sections[i].name != nullptr && strcmp(file->sections[i].name, ".text") == 0)
            text = file->sections + i;
    ASSERT_NE(text, nullptr);
    char hex[32];
    snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(text->address + 0x10));
    const std::string by_base = std::string("$relocate:") + GetParam() + ":.text:" + hex;
    const std::string by_path = "$relocate:" + program + ":.text:" + hex;
    const std::string no_section = std::string("$relocate:") + GetParam() + "::" + hex;
    for (const std::string &name : {by_base, by_path, no_section}) {
        SCOPED_TRACE(name);
        std::vector<ElfReaderSymbol *> got = all(0, name.c_str());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]->sym_class, SYM_CLASS_VALUE);
        EXPECT_TRUE(got[0]->has_address);
        EXPECT_EQ(got[0]->address, base + text->address + 0x10);
        EXPECT_EQ(got[0]->size, 8u);
    }
    for (const std::string &bad : {std::string("$relocate:other_file:.text:10"),
                                   std::string("$relocate:") + GetParam() + ":.nosuch:10",
                                   std::string("$relocate:") + GetParam()}) {
        SCOPED_TRACE(bad);
        int error = 0;
        EXPECT_TRUE(all(0, bad.c_str(), &error).empty());
        EXPECT_EQ(error, ERR_SYM_NOT_FOUND);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, SymbolsElfNamesTest, ::testing::Values("elf_pie", "elf_split"));

} // namespace
