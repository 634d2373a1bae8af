// The reader's ELF symbol-table side on the ELF fixtures mapped into a fake process at a known
// base: symbol addresses against nm, the program file behind a debug file whose name is not
// the program's, and the has-location test of external declarations through it.
#include "services/symbols/symbols_elf_tables.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>

#include "framework/context.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/elf/elf.h"
#include "services/elf/elf_map.h"
#include "services/elf/elf_symbols.h"
#include "services/symbols/symbols_elf.h"
#include "symbols_test_support.h"

namespace {

using symtest::base;
using symtest::nm_value;

class SymbolsElfTablesTest : public symtest::MappedProcessTest {
  protected:
    void SetUp() override {
        MappedProcessTest::SetUp();
        pie = elf_test::fixture("elf_pie");
        split = elf_test::fixture("elf_split");
        if (access(split.c_str(), R_OK) != 0)
            GTEST_SKIP() << "fixture not built";
    }
    // The first symbol of that name in file's tables.
    bool find(ElfFile *file, const char *name, ElfSymbolInfo *out) {
        return elf_for_each_symbol_named(file, name, [&](const ElfSymbolInfo *info) {
            *out = *info;
            return true;
        });
    }
    std::string pie, split;
};

TEST_F(SymbolsElfTablesTest, SymbolAddressesMatchNm) {
    map(pie);
    ElfFile *file = elf_open(pie.c_str());
    ASSERT_NE(file, nullptr);
    struct Case {
        const char *name;
        const char *error; // NULL: nm's value plus the base
    };
    const Case cases[] = {
        {"fixture_add", nullptr},
        {"fixture_counter", nullptr},
        {"fixture_text", nullptr},
        {"fixture_static", nullptr},
        {"fixture_weak", nullptr},
        {"fixture_tls", "Cannot get address of ELF symbol: wrong symbol type"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ElfSymbolInfo info;
        ASSERT_TRUE(find(file, c.name, &info));
        uint64_t a = 0;
        int rc = elf_symbol_address(&ctx, &info, &a);
        if (c.error == nullptr) {
            ASSERT_EQ(rc, 0) << errno_to_str(errno);
            EXPECT_EQ(a, base + nm_value(pie, c.name));
            EXPECT_TRUE(elf_symbol_has_address(&info));
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(errno_to_str(errno), c.error);
        }
    }
    ElfSymbolInfo missing;
    EXPECT_FALSE(find(file, "no_such_fixture_symbol", &missing));

    // Records the tables hold without a name hash entry, or other types.
    struct Bad {
        const char *name;
        void (*change)(ElfSymbolInfo *info);
        const char *error;
    };
    const Bad bad[] = {
        {"undefined",
         [](ElfSymbolInfo *i) {
             i->section_index = SHN_UNDEF;
             i->section = nullptr;
         },
         "Cannot get address of ELF symbol: the symbol is undefined"},
        {"common",
         [](ElfSymbolInfo *i) {
             i->section_index = SHN_COMMON;
             i->section = nullptr;
         },
         "Cannot get address of ELF symbol: the symbol is a common block"},
        {"indirect", [](ElfSymbolInfo *i) { i->type = STT_GNU_IFUNC; },
         "Cannot get address of ELF symbol: indirect symbol"},
        {"section", [](ElfSymbolInfo *i) { i->type = STT_SECTION; },
         "Cannot get address of ELF symbol: wrong symbol type"},
        {"untyped outside its section",
         [](ElfSymbolInfo *i) {
             i->type = STT_NOTYPE;
             i->value = i->section->address + i->section->size + 1;
         },
         "Cannot get address of ELF symbol: wrong symbol type"},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.name);
        ElfSymbolInfo info;
        ASSERT_TRUE(find(file, "fixture_add", &info));
        b.change(&info);
        uint64_t a = 0;
        EXPECT_EQ(elf_symbol_address(&ctx, &info, &a), -1);
        EXPECT_STREQ(errno_to_str(errno), b.error);
    }
    // An absolute symbol is its value, unmapped.
    ElfSymbolInfo abs;
    ASSERT_TRUE(find(file, "fixture_add", &abs));
    abs.section_index = SHN_ABS;
    abs.section = nullptr;
    abs.value = 0x1234;
    uint64_t a = 0;
    ASSERT_EQ(elf_symbol_address(&ctx, &abs, &a), 0);
    EXPECT_EQ(a, 0x1234u);
}

TEST_F(SymbolsElfTablesTest, DebugFileFindsItsProgramThroughTheMap) {
    ElfFile *program = elf_open(split.c_str());
    ASSERT_NE(program, nullptr);
    ElfFile *dbg = get_dwarf_file(program);
    ASSERT_NE(dbg, program) << "the debug link must find elf_split.sym";
    ASSERT_TRUE(dbg->debug_info_file);
    // Not mapped, and not named "<program>.debug": there is no program file.
    unmap();
    EXPECT_EQ(elf_program_file(&ctx, dbg), nullptr);
    map(split);
    EXPECT_EQ(elf_program_file(&ctx, dbg), program);
    EXPECT_EQ(elf_program_file(&ctx, program), program);
}

TEST_F(SymbolsElfTablesTest, ExternalDeclarationsHaveLocationThroughTheProgram) {
    ElfFile *program = elf_open(split.c_str());
    ASSERT_NE(program, nullptr);
    ElfFile *dbg = get_dwarf_file(program);
    CompUnit *unit = nullptr;
    Trap trap;
    ASSERT_TRUE(trap_run(&trap, [&] { unit = get_dwarf_cache(dbg)->units; }))
        << errno_to_str(trap.error);
    ASSERT_NE(unit, nullptr);
    map(split);
    struct Case {
        const char *name;
        int has_location;
    };
    const Case cases[] = {
        {"fixture_counter", 1},      // a defined global
        {"fixture_add", 1},          // a defined global function
        {"fixture_hidden_total", 0}, // local binding
        {"fixture_weak", 0},         // weak binding
        {"puts", 0},                 // undefined here
        {"fixture_tls", 0},          // thread-local, and the context has no state
        {"no_such_fixture_name", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An external declaration of that name in the debug file's unit.
        ObjectInfo decl = {};
        decl.tag = DW_TAG_variable;
        decl.flags = DOIF_external | DOIF_declaration;
        decl.name = c.name;
        decl.unit = unit;
        EXPECT_EQ(elf_external_has_location(&ctx, &decl), c.has_location);
        ElfReaderSymbol sym = {};
        sym.obj = &decl;
        sym.ctx = &ctx;
        EXPECT_EQ(elf_symbol_has_location(&sym), c.has_location);
    }
}

} // namespace
