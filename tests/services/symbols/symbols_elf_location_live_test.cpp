// Locations on a live process attached through the real context layer: the DIE of the program's
// __thread variable and the ELF symbols of it and of a dlopen'ed library's __thread variable give
// the addresses the debuggee prints, and gdb's "p &var" on a second copy laid out the same way
// (no address randomisation) agrees; a C library function without DWARF is where gdb places it,
// and an indirect function resolves through its GOT slot to an implementation gdb names.
#include <fcntl.h>
#include <poll.h>
#include <sys/personality.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "framework/context.h"
#include "framework/errors.h"
#include "framework/loc_expr.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/debug/safe_events.h"
#include "services/dwarf/dwarf_expr_transform.h"
#include "services/dwarf/dwarf_expr_machine.h"
#include "services/dwarf/dwarf_loclists.h"
#include "services/elf/elf.h"
#include "services/elf/elf_loader.h"
#include "services/elf/elf_map.h"
#include "services/elf/elf_symbols.h"
#include "services/elf/elf_live_support.h"
#include "services/elf/elf_test_support.h"
#include "services/symbols/symbols_elf.h"
#include "services/symbols/symbols_elf_location.h"
#include "services/symbols/symbols_elf_tables.h"
#include "services/symbols/symbols_lib.h"
#include "services/symbols/symbols_mux.h"
#include "system/linux/linux_test_support.h"
#include "system/linux/proc_maps.h"

namespace {

class SymbolsElfLocationLiveTest : public elf_live::LiveTest,
                                   public ::testing::WithParamInterface<const char *> {
  protected:
    void SetUp() override {
        elf_live::LiveTest::SetUp();
        symbols_mux_reset();
        symbols_lib_reset();
        ini_symbols_lib();
        ini_dwarf_expressions();
        exe = elf_test::fixture(GetParam());
        lib = elf_test::fixture("libelf_tls.so");
        if (access(exe.c_str(), X_OK) != 0)
            GTEST_SKIP() << "fixture not built";
    }
    void TearDown() override {
        elf_live::LiveTest::TearDown();
        symbols_mux_reset();
        symbols_lib_reset();
        elf_reader_reset_state();
        elf_loader_reset_hooks();
        dwarf_expr_reset_hooks();
        dwarf_reset_evaluation_hooks();
    }
    // Starts a copy without address randomisation and reads the line of addresses it prints.
    pid_t launch(std::map<std::string, uint64_t> *out) {
        std::string line;
        pid_t pid = elf_live::LiveTest::launch(exe, {lib, "once"}, true, &line);
        *out = elf_live::parse_addresses(line);
        return pid;
    }
    // The address a location gives in thread ctx.
    uint64_t address_of(Symbol *sym) {
        uint64_t a = 0;
        EXPECT_EQ(get_symbol_address(sym, &a), 0) << errno_to_str(errno);
        return a;
    }
    // The ELF-only symbol of name in file, for thread.
    Symbol *elf_symbol(DebugContext *thread, const std::string &path, const char *name) {
        ElfFile *file = elf_open(path.c_str());
        if (file == nullptr)
            return nullptr;
        ElfSymbolInfo found = {};
        bool have = elf_for_each_symbol_named(file, name, [&](const ElfSymbolInfo *i) {
            found = *i;
            return i->type == STT_TLS;
        });
        if (!have)
            return nullptr;
        ElfReaderSymbol *s = nullptr;
        elf_qrx_symbol(thread, &found, &s);
        return symbol_of(s);
    }
    std::string exe, lib;
};

TEST_P(SymbolsElfLocationLiveTest, ThreadLocalVariablesEqualTheProcess) {
    std::map<std::string, uint64_t> printed;
    pid_t pid = launch(&printed);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(printed.count("tls"), 1u);
    ASSERT_EQ(printed.count("libtls"), 1u);

    // gdb on a second copy with the same layout.
    std::map<std::string, uint64_t> other;
    pid_t peer = launch(&other);
    ASSERT_GT(peer, 0);
    ASSERT_EQ(other["tls"], printed["tls"]) << "layouts differ";
    std::string out = elf_test::run("gdb -nx -batch -p " + std::to_string(peer) +
                                    " -ex 'p &tls_prog_var' -ex 'p &tls_lib_var'" +
                                    " -ex 'info address puts' 2>&1");
    std::vector<uint64_t> gdb_addrs;
    static const std::regex addr(R"(\(int \*\) (0x[0-9a-f]+))");
    for (std::sregex_iterator it(out.begin(), out.end(), addr), end; it != end; ++it)
        gdb_addrs.push_back(std::stoull((*it)[1], nullptr, 16));
    ASSERT_EQ(gdb_addrs.size(), 2u) << out;
    EXPECT_EQ(gdb_addrs[0], printed["tls"]);
    EXPECT_EQ(gdb_addrs[1], printed["libtls"]);

    DebugContext *ctx = nullptr;
    DebugContext *thread = attach_stopped(pid, &ctx);
    ASSERT_NE(thread, nullptr);

    // The DIE: found at the stopped thread's top frame, where its TLS block is known.
    Symbol *die = nullptr;
    ASSERT_EQ(find_symbol_by_name(thread, 0, 0, "tls_prog_var", &die), 0) << errno_to_str(errno);
    while (get_symbol_object(die) == nullptr)
        ASSERT_EQ(find_next_symbol(&die), 0);
    LocationInfo *die_info = nullptr;
    ASSERT_EQ(get_location_info(die, &die_info), 0) << errno_to_str(errno);
    EXPECT_EQ(die_info->args_cnt, 0);
    EXPECT_EQ(address_of(die), printed["tls"]);

    // The ELF symbols: command 1 with the module's TLS block plus the symbol's value.
    struct Case {
        const std::string *path;
        const char *name;
        const char *key;
    };
    const Case cases[] = {{&exe, "tls_prog_var", "tls"}, {&lib, "tls_lib_var", "libtls"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Symbol *s = elf_symbol(thread, *c.path, c.name);
        ASSERT_NE(s, nullptr);
        LocationInfo *info = nullptr;
        ASSERT_EQ(get_location_info(s, &info), 0) << errno_to_str(errno);
        ASSERT_EQ(info->value_cmds_cnt, 1u);
        EXPECT_EQ(info->value_cmds[0].cmd, LOC_CMD_NUMBER);
        EXPECT_EQ(info->value_cmds[0].args.num, printed[c.key]);
        // On the process there is no thread: the loader's error, with the record handed out.
        Symbol *p = elf_symbol(ctx, *c.path, c.name);
        ASSERT_NE(p, nullptr);
        info = nullptr;
        EXPECT_EQ(get_location_info(p, &info), -1);
        EXPECT_NE(info, nullptr);
    }

    // The C library, which the program calls without DWARF of its own: a function is its
    // run-time address, and an indirect function the implementation its GOT slot holds once
    // called (the program has called strcmp).
    std::string libc;
    {
        std::istringstream maps(elf_test::run("cat /proc/" + std::to_string(pid) + "/maps"));
        std::string line;
        while (libc.empty() && std::getline(maps, line)) {
            size_t at = line.find('/');
            if (at != std::string::npos && line.find("/libc.so.6") != std::string::npos)
                libc = line.substr(at);
        }
    }
    ASSERT_FALSE(libc.empty());
    static const std::regex puts_at(
        R"(Symbol "puts" is (?:at|a function at address) (0x[0-9a-f]+))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, puts_at)) << out;
    auto libc_symbol = [&](const char *name, unsigned type) -> Symbol * {
        ElfFile *file = elf_open(libc.c_str());
        ElfSymbolInfo found = {};
        bool have =
            file != nullptr && elf_for_each_symbol_named(file, name, [&](const ElfSymbolInfo *i) {
                found = *i;
                return i->type == type && i->section_index != 0;
            });
        if (!have)
            return nullptr;
        ElfReaderSymbol *s = nullptr;
        elf_qrx_symbol(ctx, &found, &s);
        return symbol_of(s);
    };
    Symbol *puts_sym = libc_symbol("puts", STT_FUNC);
    ASSERT_NE(puts_sym, nullptr);
    LocationInfo *info = nullptr;
    ASSERT_EQ(get_location_info(puts_sym, &info), 0) << errno_to_str(errno);
    ASSERT_EQ(info->value_cmds_cnt, 1u);
    EXPECT_EQ(info->value_cmds[0].args.num, std::stoull(m[1], nullptr, 16));

    Symbol *ifunc = libc_symbol("strcmp", STT_GNU_IFUNC);
    ASSERT_NE(ifunc, nullptr);
    ASSERT_EQ(get_location_info(ifunc, &info), 0) << errno_to_str(errno);
    ASSERT_EQ(info->value_cmds_cnt, 1u);
    EXPECT_EQ(info->value_cmds[0].cmd, LOC_CMD_NUMBER);
    char hex[32];
    snprintf(hex, sizeof hex, "0x%llx",
             static_cast<unsigned long long>(info->value_cmds[0].args.num));
    std::string named = elf_test::run("gdb -nx -batch -p " + std::to_string(peer) +
                                      " -ex 'info symbol " + hex + "' 2>&1");
    EXPECT_NE(named.find("strcmp"), std::string::npos) << named;
    EXPECT_NE(named.find("libc.so.6"), std::string::npos) << named;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SymbolsElfLocationLiveTest,
                         ::testing::Values("elf_tls_pie", "elf_tls_nopie", "elf_tls_clang"));

} // namespace
