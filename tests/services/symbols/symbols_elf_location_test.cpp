// Location information of the ELF/DWARF reader on compiled fixtures mapped into a fake process at
// a known base: the command lists of globals, functions, static locals, members, bit fields,
// members of base classes found through "this", enumerators, a pointer-to-member type, ELF-only
// symbols and PLT entries, with gdb (info address, ptype/o, p) and objdump as the oracles.
#include "services/symbols/symbols_elf_location.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "framework/context.h"
#include "framework/errors.h"
#include "framework/loc_expr.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf_expr_transform.h"
#include "services/dwarf/dwarf_expr_machine.h"
#include "services/dwarf/dwarf_loclists.h"
#include "services/elf/elf.h"
#include "services/elf/elf_loader.h"
#include "services/elf/elf_symbols.h"
#include "services/symbols/symbols_elf.h"
#include "services/symbols/symbols_elf_names.h"
#include "services/symbols/symbols_elf_tables.h"
#include "services/symbols/symbols_lib.h"
#include "services/symbols/symbols_mux.h"
#include "symbols_test_support.h"

namespace {

using symtest::base;

// gdb's answers on the file alone (link-time addresses).
std::string gdb(const std::string &file, const std::vector<std::string> &commands) {
    std::string cmd = "gdb -nx -batch";
    for (const std::string &c : commands)
        cmd += " -ex '" + c + "'";
    return elf_test::run(cmd + " '" + file + "' 2>&1");
}

// The last hexadecimal number of gdb's "info address NAME" line, 0 when it names none.
uint64_t gdb_address(const std::string &file, const std::string &name) {
    std::smatch m;
    std::string out = gdb(file, {"info address " + name});
    static const std::regex re("at address 0x([0-9a-f]+)");
    return std::regex_search(out, m, re) ? std::stoull(m[1], nullptr, 16) : 0;
}

// The symbol reader registered as at start-up, and dropped with every hook it set.
class LocationTestBase : public symtest::MappedProcessTest {
  protected:
    void SetUp() override {
        MappedProcessTest::SetUp();
        symbols_mux_reset();
        symbols_lib_reset();
        ini_symbols_lib();
        ini_dwarf_expressions();
    }
    void TearDown() override {
        symbols_mux_reset();
        symbols_lib_reset();
        elf_loader_reset_hooks();
        dwarf_expr_reset_hooks();
        dwarf_reset_evaluation_hooks();
        MappedProcessTest::TearDown();
    }
};

class SymbolsElfLocationTest : public LocationTestBase,
                               public ::testing::WithParamInterface<const char *> {
  protected:
    void SetUp() override {
        LocationTestBase::SetUp();
        path = elf_test::fixture(GetParam());
        file = elf_open(path.c_str());
        if (file == nullptr)
            GTEST_SKIP() << "fixture not built";
        map(path);
    }
    // The best DIE match of name at ip (0: no position).
    ElfReaderSymbol *die(const char *name, uint64_t ip = 0) {
        Symbol *s = nullptr;
        if (elf_reader_find_symbol_by_name(&ctx, STACK_NO_FRAME, ip, name, &s) < 0) {
            ADD_FAILURE() << name << ": " << errno_to_str(errno);
            return nullptr;
        }
        for (;;) {
            if (elf_symbol_of(s)->obj != nullptr)
                return elf_symbol_of(s);
            if (elf_reader_symbol_reader.find_next_symbol(&s) < 0) {
                ADD_FAILURE() << name << ": no DIE";
                return nullptr;
            }
        }
    }
    LocationInfo *location(ElfReaderSymbol *s) {
        LocationInfo *info = nullptr;
        EXPECT_EQ(elf_reader_get_location_info(symbol_of(s), &info), 0) << errno_to_str(errno);
        return info;
    }
    ElfReaderSymbol *member(const char *type, const char *name) {
        ElfReaderSymbol *t = die(type);
        if (t == nullptr)
            return nullptr;
        Symbol *m = nullptr;
        if (elf_reader_find_symbol_in_scope(&ctx, STACK_NO_FRAME, 0, symbol_of(t), name, &m) < 0) {
            ADD_FAILURE() << type << "::" << name << ": " << errno_to_str(errno);
            return nullptr;
        }
        return elf_symbol_of(m);
    }
    bool in_bss(const char *name) {
        bool bss = false;
        elf_for_each_symbol_named(file, name, [&](const ElfSymbolInfo *i) {
            bss = i->section != nullptr && i->section->name != nullptr &&
                  strcmp(i->section->name, ".bss") == 0;
            return true;
        });
        return bss;
    }
    std::string path;
    ElfFile *file = nullptr;
};

// The bit position of a member from its commands: owner address, then "+ n" and a piece.
uint64_t member_bits(const LocationInfo *info) {
    uint64_t bits = 0;
    for (unsigned i = 0; i < info->value_cmds_cnt; i++) {
        const LocationExpressionCommand &c = info->value_cmds[i];
        if (c.cmd == LOC_CMD_NUMBER)
            bits += 8 * c.args.num;
        else if (c.cmd == LOC_CMD_PIECE)
            bits += c.args.piece.bit_offs;
    }
    return bits;
}

TEST_P(SymbolsElfLocationTest, GlobalsAndFunctionsEqualGdb) {
    struct Case {
        const char *name;     // reader's name
        const char *gdb_name; // gdb's
        bool function;
    };
    const Case cases[] = {
        {"derived_obj", "derived_obj", false},
        {"bits_obj", "bits_obj", false},
        {"color_obj", "color_obj", false},
        {"member_ptr", "member_ptr", false},
        {"main", "main", true},
        {"work", "work", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t oracle = gdb_address(path, c.gdb_name);
        ASSERT_NE(oracle, 0u);
        ElfReaderSymbol *s = die(c.name);
        ASSERT_NE(s, nullptr);
        LocationInfo *info = location(s);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->args_cnt, 0);
        EXPECT_EQ(info->code_size, 0u);
        EXPECT_EQ(info->big_endian, 0);
        ASSERT_EQ(info->value_cmds_cnt, 1u);
        // A variable's DW_OP_addr runs as a program (the transformer relocated it), except that
        // an external variable of a position-independent file is taken from the ".bss" symbol
        // that a copy relocation would have made; a function is its low PC as a number.
        EXPECT_EQ(info->value_cmds[0].cmd,
                  c.function || in_bss(c.name) ? LOC_CMD_NUMBER : LOC_CMD_PROGRAM);
        uint64_t a = 0;
        ASSERT_EQ(get_symbol_address(symbol_of(s), &a), 0) << errno_to_str(errno);
        EXPECT_EQ(a, oracle + base);

        // The ELF symbol of the same name gives the same address as a number.
        ElfSymbolInfo found = {};
        const char *linkage = elf_linkage_name(s->obj);
        ASSERT_NE(linkage, nullptr);
        bool have = elf_for_each_symbol_named(file, linkage, [&](const ElfSymbolInfo *i) {
            found = *i;
            return true;
        });
        ASSERT_TRUE(have);
        ElfReaderSymbol *e = nullptr;
        elf_qrx_symbol(&ctx, &found, &e);
        info = location(e);
        ASSERT_NE(info, nullptr);
        ASSERT_EQ(info->value_cmds_cnt, 1u);
        EXPECT_EQ(info->value_cmds[0].cmd, LOC_CMD_NUMBER);
        EXPECT_EQ(info->value_cmds[0].args.num, oracle + base);
    }
}

TEST_P(SymbolsElfLocationTest, StaticLocalAndLocals) {
    uint64_t work = gdb_address(path, "work");
    uint64_t calls = gdb_address(path, "work::calls");
    ASSERT_NE(work, 0u);
    ASSERT_NE(calls, 0u);
    // Inside the function, its static local is found there and lives at gdb's address.
    ElfReaderSymbol *s = die("calls", work + base + 4);
    ASSERT_NE(s, nullptr);
    uint64_t a = 0;
    ASSERT_EQ(get_symbol_address(symbol_of(s), &a), 0) << errno_to_str(errno);
    EXPECT_EQ(a, calls + base);
    // An automatic variable needs a frame, which a search without one does not give: the
    // transformer's error, with the record still handed out.
    ElfReaderSymbol *total = die("total", work + base + 4);
    ASSERT_NE(total, nullptr);
    LocationInfo *info = nullptr;
    EXPECT_EQ(elf_reader_get_location_info(symbol_of(total), &info), -1);
    EXPECT_NE(info, nullptr);
    EXPECT_EQ(get_symbol_address(symbol_of(total), &a), -1);
}

TEST_P(SymbolsElfLocationTest, MembersAndBitFieldsEqualGdbLayout) {
    // gdb's "byte: bit" or "byte" column of ptype/o, per member.
    std::map<std::string, uint64_t> layout;
    static const std::regex row(
        R"(/\*\s+(\d+)(?::\s*(\d+))?\s+\|\s+\d+\s+\*/.*?(\w+)(?:\s*:\s*\d+)?;)");
    for (const std::string type : {"struct Bits", "struct Derived"}) {
        for (const std::string &l : elf_test::lines(gdb(path, {"ptype/o " + type}))) {
            std::smatch m;
            if (std::regex_search(l, m, row))
                layout[type.substr(7) + "::" + m[3].str()] =
                    8 * std::stoull(m[1]) + (m[2].matched ? std::stoull(m[2]) : 0);
        }
    }
    struct Case {
        const char *type, *name;
        bool bit_field;
    };
    const Case cases[] = {
        {"Bits", "a", true}, {"Bits", "b", true}, {"Bits", "c", false},
        {"Bits", "d", true}, {"Bits", "e", true}, {"Derived", "d", false},
    };
    for (const Case &c : cases) {
        std::string key = std::string(c.type) + "::" + c.name;
        SCOPED_TRACE(key);
        ASSERT_EQ(layout.count(key), 1u);
        ElfReaderSymbol *m = member(c.type, c.name);
        ASSERT_NE(m, nullptr);
        LocationInfo *info = location(m);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->args_cnt, 1);
        ASSERT_GE(info->value_cmds_cnt, 1u);
        EXPECT_EQ(info->value_cmds[0].cmd, LOC_CMD_ARGUMENT);
        EXPECT_EQ(info->value_cmds[0].args.arg_no, 0u);
        EXPECT_EQ(member_bits(info), layout[key]);
        const LocationExpressionCommand &last = info->value_cmds[info->value_cmds_cnt - 1];
        EXPECT_EQ(last.cmd, c.bit_field ? LOC_CMD_PIECE : LOC_CMD_ADD);
        if (c.bit_field) {
            EXPECT_EQ(last.args.piece.value, nullptr);
        }
        uint64_t offset = 0;
        EXPECT_EQ(get_symbol_offset(symbol_of(m), &offset), c.bit_field ? -1 : 0);
        if (!c.bit_field) {
            EXPECT_EQ(8 * offset, layout[key]);
        }
    }
}

TEST_P(SymbolsElfLocationTest, BaseClassMembersThroughThis) {
    uint64_t get = gdb_address(path, "Derived::get");
    ASSERT_NE(get, 0u);
    ElfReaderSymbol *cls = die("Derived");
    ASSERT_NE(cls, nullptr);
    for (const char *name : {"b0", "b1", "m", "d"}) {
        SCOPED_TRACE(name);
        std::string out = gdb(path, {std::string("p (long)&((Derived*)0)->") + name});
        uint64_t oracle = std::stoull(out.substr(out.find('=') + 1));
        // From the class to the member: per base class its offset and argument 0 again, then
        // the member's own offset from argument 0.
        ElfReaderSymbol *m = member("Derived", name);
        ASSERT_NE(m, nullptr);
        LocationInfo path_info = {};
        Trap trap;
        bool found = false;
        ASSERT_TRUE(trap_run(&trap, [&] {
            found = add_member_location(&path_info, cls->obj, m->obj);
        })) << errno_to_str(trap.error);
        ASSERT_TRUE(found);
        EXPECT_EQ(member_bits(&path_info), 8 * oracle);
        unsigned steps = 0;
        for (unsigned k = 0; k < path_info.value_cmds_cnt; k++)
            steps += path_info.value_cmds[k].cmd == LOC_CMD_SET_ARGUMENT;
        // b0 and b1 are two bases down (Mid, Base), m one, d none.
        EXPECT_EQ(steps, name[0] == 'b' ? 2u : name[0] == 'm' ? 1u : 0u);

        // Found through "this" inside the member function, the member needs the frame that
        // holds "this": without one, the error says so and the record is still handed out.
        Symbol *s = nullptr;
        if (elf_reader_find_symbol_by_name(&ctx, STACK_NO_FRAME, get + base + 1, name, &s) == 0 &&
            elf_symbol_of(s)->this_obj != nullptr) {
            LocationInfo *info = nullptr;
            EXPECT_EQ(elf_reader_get_location_info(s, &info), -1);
            EXPECT_STREQ(errno_to_str(errno), "Cannot evaluate location of 'this' pointer");
            EXPECT_NE(info, nullptr);
        }
    }
}

TEST_P(SymbolsElfLocationTest, EnumeratorsAndMemberPointers) {
    for (const char *name : {"Red", "Green", "Blue"}) {
        SCOPED_TRACE(name);
        std::string out = gdb(path, {std::string("p (int)") + name});
        uint64_t oracle = std::stoull(out.substr(out.find('=') + 1));
        ElfReaderSymbol *s = die(name);
        ASSERT_NE(s, nullptr);
        LocationInfo *info = location(s);
        ASSERT_NE(info, nullptr);
        ASSERT_EQ(info->value_cmds_cnt, 1u);
        const LocationExpressionCommand &c = info->value_cmds[0];
        ASSERT_EQ(c.cmd, LOC_CMD_PIECE);
        ASSERT_EQ(c.args.piece.value_size, 4u);
        EXPECT_EQ(c.args.piece.bit_size, 32u);
        const uint8_t want[4] = {static_cast<uint8_t>(oracle), 0, 0, 0};
        EXPECT_EQ(memcmp(c.args.piece.value, want, 4), 0);
        void *value = nullptr;
        size_t size = 0;
        int big_endian = -1;
        ASSERT_EQ(get_symbol_value(symbol_of(s), &value, &size, &big_endian), 0)
            << errno_to_str(errno);
        EXPECT_EQ(size, 4u);
        EXPECT_EQ(big_endian, 0);
        EXPECT_EQ(memcmp(value, want, 4), 0);
    }
    // The type of member_ptr is a pointer to a data member: the object address and the
    // pointer's value from the caller, combined by DW_AT_use_location (gcc: DW_OP_plus).
    ElfReaderSymbol *v = die("member_ptr");
    ASSERT_NE(v, nullptr);
    Symbol *type = nullptr;
    ASSERT_EQ(get_symbol_type(symbol_of(v), &type), 0);
    LocationInfo *info = location(elf_symbol_of(type));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->args_cnt, 2);
    ASSERT_EQ(info->value_cmds_cnt, 3u);
    EXPECT_EQ(info->value_cmds[0].cmd, LOC_CMD_ARGUMENT);
    EXPECT_EQ(info->value_cmds[0].args.arg_no, 1u);
    EXPECT_EQ(info->value_cmds[1].cmd, LOC_CMD_ARGUMENT);
    EXPECT_EQ(info->value_cmds[1].args.arg_no, 0u);
    EXPECT_EQ(info->value_cmds[2].cmd, LOC_CMD_PROGRAM);
    uint64_t args[2] = {0x1000, 0x10};
    LocationExpressionState *st = nullptr;
    Trap trap;
    ASSERT_TRUE(trap_run(&trap, [&] {
        st = evaluate_location_expression(&ctx, nullptr, info->value_cmds, info->value_cmds_cnt,
                                          args, 2);
    })) << errno_to_str(trap.error);
    ASSERT_EQ(st->stack_depth, 1u);
    EXPECT_EQ(st->value_stack[0], 0x1010u);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SymbolsElfLocationTest,
                         ::testing::Values("loc_dwarf4", "loc_dwarf5", "loc_o2_dwarf4",
                                           "loc_o2_dwarf5"));

class SymbolsElfPltLocationTest : public LocationTestBase {};

TEST_F(SymbolsElfPltLocationTest, PltEntriesAndNonAddressSymbols) {
    std::string pie = elf_test::fixture("elf_pie");
    ElfFile *file = elf_open(pie.c_str());
    if (file == nullptr)
        GTEST_SKIP() << "fixture not built";
    map(pie);
    // Every entry objdump lists in .plt is found by address and located at its start.
    static const std::regex entry("^([0-9a-f]+) <(\\w+)@plt>:");
    int seen = 0;
    for (const std::string &l :
         elf_test::lines(elf_test::run("objdump -d -j .plt '" + pie + "'"))) {
        std::smatch m;
        if (!std::regex_search(l, m, entry))
            continue;
        SCOPED_TRACE(l);
        uint64_t at = std::stoull(m[1], nullptr, 16) + base;
        Symbol *s = nullptr;
        ASSERT_EQ(elf_reader_symbol_reader.find_symbol_by_addr(&ctx, STACK_NO_FRAME, at + 3, &s), 0)
            << errno_to_str(errno);
        LocationInfo *info = nullptr;
        ASSERT_EQ(elf_reader_get_location_info(s, &info), 0) << errno_to_str(errno);
        ASSERT_EQ(info->value_cmds_cnt, 1u);
        EXPECT_EQ(info->value_cmds[0].cmd, LOC_CMD_NUMBER);
        EXPECT_EQ(info->value_cmds[0].args.num, at);
        seen++;
    }
    EXPECT_GT(seen, 0);

    // A symbol that denotes no address (the source file's STT_FILE entry) is its value, as 8
    // little-endian bytes of an ELF64 file; an undefined one has no address.
    bool file_sym = false, undefined = false;
    for (uint32_t i = 1; i < file->section_cnt; i++) {
        ElfSection *tbl = file->sections + i;
        if (tbl->type != SHT_SYMTAB)
            continue;
        for (uint32_t n = 1; n < tbl->size / sizeof(Elf64_Sym); n++) {
            ElfSymbolInfo info;
            Trap trap;
            if (!trap_run(&trap, [&] { unpack_elf_symbol_info(tbl, n, &info); }))
                continue;
            ElfReaderSymbol *s = nullptr;
            elf_qrx_symbol(&ctx, &info, &s);
            LocationInfo *loc = nullptr;
            if (info.type == STT_FILE && !file_sym) {
                file_sym = true;
                ASSERT_EQ(elf_reader_get_location_info(symbol_of(s), &loc), 0);
                ASSERT_EQ(loc->value_cmds_cnt, 1u);
                EXPECT_EQ(loc->value_cmds[0].cmd, LOC_CMD_PIECE);
                EXPECT_EQ(loc->value_cmds[0].args.piece.bit_size, 64u);
                EXPECT_EQ(loc->value_cmds[0].args.piece.value_size, 8u);
            } else if (info.section_index == SHN_UNDEF && info.type == STT_FUNC && !undefined) {
                undefined = true;
                EXPECT_EQ(elf_reader_get_location_info(symbol_of(s), &loc), -1);
                EXPECT_STREQ(errno_to_str(errno),
                             "Cannot get address of ELF symbol: the symbol is undefined");
                EXPECT_NE(loc, nullptr);
            }
        }
    }
    EXPECT_TRUE(file_sym);
    EXPECT_TRUE(undefined);
}

} // namespace
