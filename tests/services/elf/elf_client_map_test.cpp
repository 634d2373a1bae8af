// Client regions sent with MemoryMap "set" over the protocol, as the ELF layer expands them for
// a live process: a file placed by "BaseAddress", a malformed "KernelModule" that must expand to
// nothing without ending the agent, and the cached expansion of the run-time conversions
// following a new "set"; the loader's debug structure of a process stopped at its exec.
#include <gtest/gtest.h>

#include <string>

#include "elf_test_support.h"
#include "framework/context.h"
#include "framework/myalloc.h"
#include "services/debug/run_ctrl_test_support.h"
#include "services/elf/elf.h"
#include "services/elf/elf_loader.h"
#include "services/elf/elf_map.h"

namespace {

using rctest::q;

class ElfClientMapTest : public rctest::RunCtrlTest {
  protected:
    void SetUp() override {
        rctest::RunCtrlTest::SetUp();
        ini_elf_map();
    }
    void TearDown() override {
        if (peer != nullptr)
            peer->call("MemoryMap", "set", {q(""), "null"});
        loc_free(list.regions);
        rctest::RunCtrlTest::TearDown();
    }
    // The regions of the process that name file.
    std::vector<MemoryRegion> regions_of(DebugContext *prs, const std::string &file) {
        std::vector<MemoryRegion> out;
        EXPECT_EQ(elf_get_map(prs, 0, ~uint64_t{0}, &list), 0);
        for (uint32_t i = 0; i < list.region_cnt; i++) {
            if (list.regions[i].file_name != nullptr && file == list.regions[i].file_name)
                out.push_back(list.regions[i]);
        }
        return out;
    }
    MemoryMap list{};
};

TEST_F(ElfClientMapTest, ClientRegionsFromSetExpandForTheProcess) {
    DebugContext *prs = attach_debuggee({"sleepers", "0"}, 1);
    ASSERT_NE(prs, nullptr);
    const std::string pie = elf_test::fixture("elf_pie");
    ElfFile *file = elf_open(pie.c_str());
    ASSERT_NE(file, nullptr);
    const ElfProgramHeader *load = nullptr;
    for (uint32_t i = 0; i < file->pheader_cnt && load == nullptr; i++) {
        if (file->pheaders[i].type == 1 && file->pheaders[i].mem_size != 0)
            load = file->pheaders + i;
    }
    ASSERT_NE(load, nullptr);
    auto region = [&](const std::string &attrs) {
        return "[{\"FileName\":" + q(pie) + "," + attrs + "}]";
    };
    for (uint64_t base : {uint64_t{0x400000}, uint64_t{0x800000}}) {
        SCOPED_TRACE(base);
        rctest::Msg r = peer->call("MemoryMap", "set",
                                   {q(""), region("\"BaseAddress\":" + std::to_string(base))});
        ASSERT_FALSE(r.empty());
        std::vector<MemoryRegion> got = regions_of(prs, file->name);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0].addr, base + load->address);
        // The conversion sees each new map, cached or not.
        errno = 0;
        EXPECT_EQ(elf_map_to_run_time_address(prs, file, nullptr, load->address + 8),
                  base + load->address + 8);
        EXPECT_EQ(errno, 0);
    }
    // A client's malformed attribute: that region expands to nothing, the system map stays.
    peer->call("MemoryMap", "set", {q(""), region("\"KernelModule\":1")});
    EXPECT_TRUE(regions_of(prs, file->name).empty());
    EXPECT_GT(list.region_cnt, 0u);
    errno = 0;
    elf_map_to_run_time_address(prs, file, nullptr, load->address);
    EXPECT_NE(errno, 0); // a position-independent file no region maps
}

TEST_F(ElfClientMapTest, DebugStructureIsZeroAtExec) {
    // Stopped at its exec the loader has not run: DT_DEBUG is still 0, which ends the search.
    DebugContext *prs = launch({"spin", "0"});
    ASSERT_NE(prs, nullptr);
    ElfFile *file = nullptr;
    EXPECT_EQ(elf_get_debug_structure_address(prs, &file), 0u);
    ASSERT_NE(file, nullptr);
    EXPECT_NE(std::string(file->name).find("run_ctrl_prog"), std::string::npos) << file->name;
}

} // namespace
