// Shared fixture of the symbol reader tests: a fake process whose memory map is a client map the
// test fills (files of the build's fixtures at a chosen base), set up and dropped around each
// test, and llvm-dwarfdump's answer for a name.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "../elf/elf_map_test_support.h"
#include "../elf/elf_test_support.h"
#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/events.h"
#include "services/elf/elf.h"
#include "services/elf/elf_map.h"
#include "services/symbols/symbols_elf.h"
#include "services/symbols/symbols_elf_names.h"

namespace symtest {

constexpr uint64_t base = 0x400000;

inline MemoryMap &client_map() {
    static MemoryMap map;
    return map;
}

inline int fake_source(DebugContext *, MemoryMap **client, MemoryMap **system) {
    *client = &client_map();
    *system = nullptr;
    return 0;
}

class MappedProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ini_events_queue();
        elf_set_memory_map_source(fake_source);
        memset(&ctx, 0, sizeof ctx);
        ctx.process = &ctx;
        elf_reader_reset_state();
    }
    void TearDown() override {
        elf_reader_reset_state();
        context_clear_memory_map(&client_map());
        elf_set_memory_map_source(nullptr);
        elf_invalidate();
    }
    // The process maps only file, at base.
    void map(const std::string &file) {
        context_clear_memory_map(&client_map());
        elf_test::add_map_region(&client_map(), file, 0, 0, 0, 0, {{"BaseAddress", "4194304"}});
    }
    void unmap() { context_clear_memory_map(&client_map()); }
    DebugContext ctx;
};

// A MappedProcessTest whose process maps the program the parameter names: elf_pie, or elf_split
// (its copy with a separate debug file); the oracles read elf_pie, with the same code and debug
// data.
class MappedProgramTest : public MappedProcessTest,
                          public ::testing::WithParamInterface<const char *> {
  protected:
    void SetUp() override {
        MappedProcessTest::SetUp();
        pie = elf_test::fixture("elf_pie");
        program = elf_test::fixture(GetParam());
        if (elf_open(program.c_str()) == nullptr)
            GTEST_SKIP() << "fixture not built";
        map(program);
    }
    // The symbol of a global found by name with no frame.
    ElfReaderSymbol *global(const char *name) {
        Symbol *s = nullptr;
        EXPECT_EQ(elf_reader_find_symbol_by_name(&ctx, STACK_NO_FRAME, 0, name, &s), 0) << name;
        return s != nullptr ? elf_symbol_of(s) : nullptr;
    }
    std::string pie;     // the oracles' file
    std::string program; // the mapped program
};

// The offsets of the entries llvm-dwarfdump finds for a name, in its order.
inline std::vector<uint64_t> dwarfdump_offsets(const std::string &file, const std::string &name) {
    std::vector<uint64_t> out;
    for (const std::string &l :
         elf_test::lines(elf_test::run("llvm-dwarfdump --name='" + name + "' '" + file + "'"))) {
        if (l.rfind("0x", 0) == 0 && l.find(": DW_TAG_") != std::string::npos)
            out.push_back(std::stoull(l.substr(0, l.find(':')), nullptr, 16));
    }
    return out;
}

// nm's value of a symbol of file, 0 when nm lists none.
inline uint64_t nm_value(const std::string &file, const std::string &sym) {
    for (const std::string &l : elf_test::lines(elf_test::run("nm '" + file + "'"))) {
        std::istringstream in(l);
        std::string a, t, n;
        if (in >> a >> t >> n && n == sym)
            return std::stoull(a, nullptr, 16);
    }
    return 0;
}

} // namespace symtest
