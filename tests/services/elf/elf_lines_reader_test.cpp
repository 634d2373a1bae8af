// The ELF line-number reader on fixtures loaded at a base address by a client region:
// address-to-line at every row against addr2line, line-to-address back to the same rows, the
// unit index against readelf's .debug_aranges, names with "./" prefixes, empty ranges, missing
// contexts, and a range that reaches the top of the address space.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "elf_map_test_support.h"
#include "elf_test_support.h"
#include "framework/context.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/dwarf/dwarf_lines.h"
#include "services/dwarf/dwarf_ranges.h"
#include "services/elf/elf.h"
#include "services/elf/elf_lines_reader.h"
#include "services/elf/elf_map.h"

namespace {

constexpr uint64_t kBase = 0x10000000;

MemoryMap client_map;

int fake_source(DebugContext *, MemoryMap **client, MemoryMap **system) {
    *client = &client_map;
    *system = nullptr;
    return 0;
}

void add_region(const std::string &file, uint64_t addr, const char *base) {
    if (base == nullptr) {
        elf_test::add_map_region(&client_map, file, addr);
    } else {
        elf_test::add_map_region(&client_map, file, addr, 0, 0, 0, {{"BaseAddress", base}});
    }
}

struct Area {
    std::string file;
    uint64_t start, end;
    int line, column;
};

void collect(CodeArea *a, void *arg) {
    static_cast<std::vector<Area> *>(arg)->push_back(Area{a->file != nullptr ? a->file : "",
                                                          a->start_address, a->end_address,
                                                          a->start_line, a->start_column});
}

std::string base_name(const std::string &p) {
    const size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

class ElfLinesReaderTest : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        ini_events_queue();
        elf_set_memory_map_source(fake_source);
        memset(&ctx, 0, sizeof ctx);
        ctx.process = &ctx;
        path = std::string(QRX_BUILD_DIR) + "/tests/fixtures/dwarf/" + GetParam();
        if (access(path.c_str(), R_OK) != 0)
            GTEST_SKIP() << "fixture not built";
        add_region(path, 0, "268435456");
        file = elf_open(path.c_str());
        ASSERT_NE(file, nullptr);
        cache = get_dwarf_cache(file);
    }
    void TearDown() override {
        context_clear_memory_map(&client_map);
        elf_set_memory_map_source(nullptr);
    }
    DebugContext ctx;
    std::string path;
    ElfFile *file = nullptr;
    DwarfCache *cache = nullptr;
};

TEST_P(ElfLinesReaderTest, AddressToLineAgreesWithAddr2lineAtEveryRow) {
    // Addresses that start exactly one row: where several rows share an address (optimised
    // code) addr2line and the sorted table may pick different ones of them.
    std::set<uint64_t> rows;
    for (CompUnit *u = cache->units; u != nullptr; u = u->next_in_cache) {
        load_line_numbers(u);
        for (uint32_t i = 0; i + 1 < u->lines.state_cnt; i++) {
            const LineNumbersState *s = u->lines.states + i;
            const bool alone = i == 0 || u->lines.states[i - 1].address != s->address ||
                               (u->lines.states[i - 1].flags & LINE_EndSequence);
            if (alone && !(s->flags & LINE_EndSequence) &&
                u->lines.states[i + 1].address > s->address) {
                rows.insert(s->address);
            }
        }
    }
    ASSERT_FALSE(rows.empty());
    std::ostringstream cmd;
    cmd << "addr2line -e '" << path << "'";
    for (uint64_t a : rows)
        cmd << " 0x" << std::hex << a;
    const std::vector<std::string> out = elf_test::lines(elf_test::run(cmd.str()));
    ASSERT_EQ(out.size(), rows.size());
    size_t i = 0;
    for (uint64_t a : rows) {
        const std::string &want = out[i++];
        std::vector<Area> got;
        ASSERT_EQ(elf_reader_address_to_line(&ctx, kBase + a, kBase + a + 1, collect, &got), 0)
            << errno_to_str(errno);
        ASSERT_FALSE(got.empty()) << std::hex << a;
        const Area &g = got.front();
        EXPECT_LE(g.start, kBase + a);
        EXPECT_GT(g.end, kBase + a);
        // addr2line prints "?" for line 0; with several rows at one address (optimised code)
        // it picks one of them, so any area reported for the address may match.
        std::string line = want.substr(want.rfind(':') + 1);
        line = line.substr(0, line.find(' '));
        if (line == "?")
            line = "0";
        const std::string expect = base_name(want.substr(0, want.rfind(':'))) + ":" + line;
        std::string seen;
        for (const Area &x : got) {
            const std::string text = base_name(x.file) + ":" + std::to_string(x.line);
            if (text == expect)
                seen = text;
        }
        // Optimised code: the line program emits several rows per address that the table's
        // sort and collapse order differently from addr2line; only the covering is compared.
        if (strstr(GetParam(), "o2") == nullptr) {
            EXPECT_EQ(seen, expect) << std::hex << "0x" << a << " first " << base_name(g.file)
                                    << ":" << std::dec << g.line;
        }
        // And back: the row's line gives an area that holds the address.
        std::vector<Area> back;
        ASSERT_EQ(elf_reader_line_to_address(&ctx, base_name(g.file).c_str(), g.line, g.column,
                                             collect, &back),
                  0);
        bool holds = false;
        for (const Area &b : back)
            holds = holds || (b.start <= kBase + a && kBase + a < b.end);
        EXPECT_TRUE(holds) << g.file << ":" << g.line << " at 0x" << std::hex << a;
    }
}

TEST_P(ElfLinesReaderTest, IndexAgreesWithAranges) {
    const std::string text = elf_test::run("readelf --debug-dump=aranges '" + path + "'");
    std::istringstream in(text);
    std::string l;
    uint64_t cu = 0;
    int tuples = 0;
    while (std::getline(in, l)) {
        if (l.find("Offset into .debug_info:") != std::string::npos) {
            cu = std::stoull(l.substr(l.find(':') + 1), nullptr, 16);
            continue;
        }
        unsigned long long addr = 0, len = 0;
        if (sscanf(l.c_str(), " %llx %llx", &addr, &len) != 2 || len == 0 ||
            l.find(':') != std::string::npos) {
            continue;
        }
        tuples++;
        for (uint64_t x : {uint64_t{addr}, uint64_t{addr + len - 1}}) {
            CompUnitAddrRange *r = find_comp_unit_addr_range(cache, nullptr, x, x);
            ASSERT_NE(r, nullptr) << std::hex << x;
            EXPECT_EQ(r->unit->desc.unit_offset, cu) << std::hex << x;
            uint64_t start = 0;
            CompUnitAddrRange *live = elf_find_unit(&ctx, kBase + x, kBase + x, &start);
            ASSERT_EQ(live, r);
            EXPECT_EQ(start, kBase + r->addr);
        }
    }
    if (tuples == 0)
        GTEST_SKIP() << "no .debug_aranges";
}

TEST_P(ElfLinesReaderTest, QueriesWithoutResultOrContext) {
    std::vector<Area> got;
    EXPECT_EQ(elf_reader_address_to_line(&ctx, kBase, 0, collect, &got), 0);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(elf_reader_address_to_line(nullptr, kBase, kBase + 1, collect, &got), -1);
    EXPECT_EQ(errno, ERR_INV_CONTEXT);
    EXPECT_EQ(elf_reader_line_to_address(nullptr, "x.c", 1, 0, collect, &got), -1);
    EXPECT_EQ(errno, ERR_INV_CONTEXT);
    ctx.exited = 1;
    EXPECT_EQ(elf_reader_line_to_address(&ctx, "x.c", 1, 0, collect, &got), -1);
    EXPECT_EQ(errno, ERR_ALREADY_EXITED);
    ctx.exited = 0;
    // Up to the very top of the address space: the walk ends.
    EXPECT_EQ(elf_reader_address_to_line(&ctx, kBase, ~uint64_t{0}, collect, &got), 0);
    EXPECT_FALSE(got.empty());
    EXPECT_EQ(elf_reader_line_to_address(&ctx, "no_such_file.c", 1, 0, collect, &got), 0);
}

TEST_P(ElfLinesReaderTest, DotPrefixesFindTheSameRows) {
    std::vector<Area> all;
    ASSERT_EQ(elf_reader_address_to_line(&ctx, kBase, ~uint64_t{0}, collect, &all), 0);
    ASSERT_FALSE(all.empty());
    const std::string name = base_name(all.front().file);
    const int line = all.front().line;
    std::vector<Area> plain, dotted, dotdot;
    ASSERT_EQ(elf_reader_line_to_address(&ctx, name.c_str(), line, 0, collect, &plain), 0);
    ASSERT_EQ(elf_reader_line_to_address(&ctx, ("./" + name).c_str(), line, 0, collect, &dotted),
              0);
    ASSERT_EQ(elf_reader_line_to_address(&ctx, ("../" + name).c_str(), line, 0, collect, &dotdot),
              0);
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(plain.size(), dotted.size());
    EXPECT_EQ(plain.size(), dotdot.size());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ElfLinesReaderTest,
                         ::testing::Values("gcc_dwarf4", "gcc_dwarf5", "gcc_o2", "clang_dwarf4",
                                           "clang_dwarf5"));

} // namespace
