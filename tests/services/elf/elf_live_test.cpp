// The ELF layer on live processes attached through the real context layer: the expanded map
// against /proc/PID/maps, link-time and run-time conversions against the addresses the
// debuggee prints and nm, a shared object mapped twice (dlmopen), and the loader's debug
// structure against the DT_DEBUG value the debuggee read from _DYNAMIC.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/personality.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "elf_live_support.h"
#include "elf_test_support.h"
#include "framework/context.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/elf/elf.h"
#include "services/elf/elf_loader.h"
#include "services/elf/elf_map.h"
#include "system/linux/linux_test_support.h"
#include "system/linux/proc_maps.h"

namespace {

uint64_t nm_address(const std::string &file, const std::string &sym) {
    for (const std::string &l : elf_test::lines(elf_test::run("nm '" + file + "'"))) {
        std::istringstream in(l);
        std::string a, t, n;
        if (in >> a >> t >> n && n == sym)
            return std::stoull(a, nullptr, 16);
    }
    return 0;
}

class ElfLiveTest : public elf_live::LiveTest, public ::testing::WithParamInterface<const char *> {
  protected:
    void SetUp() override {
        elf_live::LiveTest::SetUp();
        exe = elf_test::fixture(GetParam());
        lib = elf_test::fixture("libelf_tls.so");
        if (access(exe.c_str(), X_OK) != 0)
            GTEST_SKIP() << "fixture not built";
    }
    // Starts a copy of the fixture (with its address space laid out the same on every run when
    // fixed, as setarch -R does) and reads its line of addresses; the pid, or -1.
    pid_t launch(bool twice, bool fixed, std::map<std::string, uint64_t> *out) {
        std::string line;
        pid_t pid = elf_live::LiveTest::launch(exe, {lib, twice ? "twice" : "once"}, fixed, &line);
        *out = elf_live::parse_addresses(line);
        return pid;
    }
    // Starts the fixture, reads its line of addresses and attaches.
    DebugContext *start(bool twice, bool fixed = false) {
        pid = launch(twice, fixed, &printed);
        if (pid < 0)
            return nullptr;
        return lxtest::attach(pid, 0);
    }
    std::string exe, lib;
    std::map<std::string, uint64_t> printed;
    pid_t pid = 0;
};

TEST_P(ElfLiveTest, MapAndConversionsMatchTheProcess) {
    DebugContext *ctx = start(false);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(printed.count("main"), 1u);
    // Every regular file /proc lists is in the expanded map, at the same addresses.
    std::set<std::string> proc_files, map_files;
    std::set<std::pair<uint64_t, std::string>> proc_starts;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string l;
    while (std::getline(maps, l)) {
        std::istringstream in(l);
        std::string range, perms, off, dev, ino, path;
        in >> range >> perms >> off >> dev >> ino >> path;
        if (path.empty() || path[0] != '/')
            continue;
        proc_files.insert(path);
        proc_starts.insert({std::stoull(range.substr(0, range.find('-')), nullptr, 16), path});
    }
    MemoryMap list{};
    ASSERT_EQ(elf_get_map(ctx, 0, ~uint64_t{0}, &list), 0);
    for (uint32_t i = 0; i < list.region_cnt; i++) {
        map_files.insert(list.regions[i].file_name);
        // A region starts where /proc shows a mapping of its file (repair only moves later
        // regions of a file, never the first).
        if (i == 0 || strcmp(list.regions[i - 1].file_name, list.regions[i].file_name) != 0) {
            EXPECT_EQ(proc_starts.count({list.regions[i].addr, list.regions[i].file_name}), 1u)
                << list.regions[i].file_name;
        }
    }
    EXPECT_EQ(map_files, proc_files);
    // Conversions against the printed addresses and nm.
    ElfFile *file = elf_open(exe.c_str());
    ASSERT_NE(file, nullptr);
    for (const char *sym : {"main", "prog_global"}) {
        SCOPED_TRACE(sym);
        const uint64_t link = nm_address(exe, sym);
        ASSERT_NE(link, 0u);
        const uint64_t want = printed[strcmp(sym, "main") == 0 ? "main" : "global"];
        errno = 0;
        EXPECT_EQ(elf_map_to_run_time_address(ctx, file, nullptr, link), want);
        EXPECT_EQ(errno, 0);
        ElfFile *back = nullptr;
        EXPECT_EQ(elf_map_to_link_time_address(ctx, want, 0, &back, nullptr), link);
        EXPECT_EQ(back, file);
    }
    // The loader's debug structure is the one DT_DEBUG holds.
    ElfFile *examined = nullptr;
    EXPECT_EQ(elf_get_debug_structure_address(ctx, &examined), printed["debug"]);
    EXPECT_NE(printed["debug"], 0u);
    EXPECT_EQ(examined, file);
    // The library's TLS block: the symbol reader's steps are not there yet.
    ElfFile *so = elf_open(lib.c_str());
    ASSERT_NE(so, nullptr);
    Trap trap;
    EXPECT_FALSE(trap_run(&trap, [&] { get_tls_address(lxtest::thread(pid), so); }));
    EXPECT_NE(std::string(errno_to_str(trap.error)).find("Cannot find loader symbol: link_map"),
              std::string::npos);
    loc_free(list.regions);
}

TEST_P(ElfLiveTest, SharedObjectMappedTwiceHasNoSingleRunTimeAddress) {
    DebugContext *ctx = start(true);
    ASSERT_NE(ctx, nullptr);
    ElfFile *so = elf_open(lib.c_str());
    ASSERT_NE(so, nullptr);
    errno = 0;
    EXPECT_EQ(elf_map_to_run_time_address(ctx, so, nullptr, nm_address(lib, "lib_global")), 0u);
    EXPECT_STREQ(errno_to_str(errno),
                 "Invalid memory map, cannot compute run-time address. Invalid address");
    // The executable still maps to one place.
    ElfFile *file = elf_open(exe.c_str());
    ASSERT_NE(file, nullptr);
    errno = 0;
    EXPECT_EQ(elf_map_to_run_time_address(ctx, file, nullptr, nm_address(exe, "main")),
              printed["main"]);
}

// gdb cannot attach to a process this test traces, so it reads a second copy of the fixture
// stopped at the same point; with address-space randomisation off for both, the loader lands at
// the same address in each and so does its debug structure.
TEST_P(ElfLiveTest, DebugStructureAgreesWithGdbOnASecondCopy) {
    DebugContext *ctx = start(false, true);
    ASSERT_NE(ctx, nullptr);
    std::map<std::string, uint64_t> other;
    const pid_t copy = launch(false, true, &other);
    ASSERT_GT(copy, 0);
    ASSERT_EQ(other["main"], printed["main"]) << "the two copies are not laid out alike";
    const std::string out = elf_test::run("gdb -batch -nx -p " + std::to_string(copy) +
                                          " -ex 'p &_r_debug' 2>/dev/null");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\$1 = \([^)]*\) (0x[0-9a-f]+))")))
        << out;
    const uint64_t gdb_debug = std::stoull(m[1].str(), nullptr, 16);
    ElfFile *examined = nullptr;
    EXPECT_EQ(elf_get_debug_structure_address(ctx, &examined), gdb_debug);
    EXPECT_EQ(gdb_debug, other["debug"]);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ElfLiveTest,
                         ::testing::Values("elf_tls_pie", "elf_tls_nopie", "elf_tls_clang"));

} // namespace
