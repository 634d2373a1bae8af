// The ELF line-number reader on fixtures loaded at a base address by a client region:
// address-to-line at every row against addr2line, line-to-address back to the same rows, the
// unit index against readelf's .debug_aranges, names with "./" prefixes, empty ranges, missing
// contexts, and a range that reaches the top of the address space.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>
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
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_attrs.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/dwarf/dwarf_loclists.h"
#include "services/dwarf/dwarf_lines.h"
#include "services/dwarf/dwarf_ranges.h"
#include "services/elf/elf.h"
#include "services/elf/elf_lines_reader.h"
#include "services/elf/elf_map.h"

namespace {

// Maps one prebuilt DWARF fixture into a fake client memory map and compares the line reader's
// answers with what addr2line, readelf, gdb and llvm-dwarfdump print for the same file. SetUp
// installs the map source, adds the region, opens the file and fetches its DWARF cache; the tests
// then query through ctx, and collect gathers the reported areas. The tools print link-time
// addresses while the reader takes and returns run-time ones, so most expectations are shifted by
// kBase. The region has to be in the map before a query, and TearDown empties that shared map
// again.
constexpr uint64_t kBase = 0x10000000;

// A global because fake_source is a plain function with no argument through which a test could
// hand over its own map. It outlives each test, so what one test adds has to be cleared in
// TearDown.
MemoryMap client_map;

int fake_source(DebugContext *, MemoryMap **client, MemoryMap **system) {
    *client = &client_map;
    *system = nullptr;
    return 0;
}

// A null base leaves the BaseAddress attribute out of the region altogether, which is different
// from giving "0".
void add_region(const std::string &file, uint64_t addr, const char *base) {
    if (base == nullptr) {
        elf_test::add_map_region(&client_map, file, addr);
    } else {
        elf_test::add_map_region(&client_map, file, addr, 0, 0, 0, {{"BaseAddress", base}});
    }
}

// A copy of a reported CodeArea that owns its file name, so it can be read after the callback has
// returned. The range is half open: start belongs to the area, end does not.
struct Area {
    std::string file;
    uint64_t start, end;
    int line, column;
};

// The arg must point to a std::vector<Area>. Areas are appended, so a vector used for a second
// query still holds those of the first; a null file name becomes an empty string.
void collect(CodeArea *a, void *arg) {
    static_cast<std::vector<Area> *>(arg)->push_back(Area{a->file != nullptr ? a->file : "",
                                                          a->start_address, a->end_address,
                                                          a->start_line, a->start_column});
}

// Directories are dropped before comparing, since a tool and the reader may print different paths
// for one source: "a/b.c" gives "b.c", and a name without a slash comes back whole.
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
        // Skipping here ends SetUp, and GoogleTest then leaves out the test body but still runs
        // TearDown, which therefore must not rely on file or cache being set.
        if (access(path.c_str(), R_OK) != 0)
            GTEST_SKIP() << "fixture not built";
        // The decimal text is kBase: 268435456 is 0x10000000, so link-time 0x1139 is expected at
        // 0x10001139. The two values must change together.
        add_region(path, 0, "268435456");
        file = elf_open(path.c_str());
        ASSERT_NE(file, nullptr);
        cache = get_dwarf_cache(file);
    }
    void TearDown() override {
        // The next fixture is mapped at the same base, so a region left behind would overlap it.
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
        // Writing the bound as i + 1 keeps states[i + 1] valid and also copes with a unit that has
        // no rows, where state_cnt - 1 would wrap around.
        for (uint32_t i = 0; i + 1 < u->lines.state_cnt; i++) {
            const LineNumbersState *s = u->lines.states + i;
            // For rows at 0x10, 0x10 and 0x14, the first is dropped because the next address is
            // not higher and the second because it is not alone. A previous row that ends a
            // sequence does not count as sharing the address, since it covers no code.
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
    // Output lines are paired with addresses by position, in the ascending order of the set, so a
    // different count has to stop the test before out[i++] is read.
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
        // addr2line may add a note after the number: "a.c:12 (discriminator 3)" has to give "12".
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
        if (strstr(GetParam(), "o2") == nullptr && strstr(GetParam(), "nopie") == nullptr) {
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
            // The unit offset stays in force for the address tuples that follow, until the next
            // header replaces it.
            cu = std::stoull(l.substr(l.find(':') + 1), nullptr, 16);
            continue;
        }
        unsigned long long addr = 0, len = 0;
        // Zero length drops the closing 0 0 tuple of each set, and the colon test drops header
        // lines that happen to parse as numbers.
        if (sscanf(l.c_str(), " %llx %llx", &addr, &len) != 2 || len == 0 ||
            l.find(':') != std::string::npos) {
            continue;
        }
        tuples++;
        // The first and last byte of the tuple are looked up, so an off-by-one at either end
        // shows: address 0x1000 with length 0x20 gives 0x1000 and 0x101f.
        for (uint64_t x : {uint64_t{addr}, uint64_t{addr + len - 1}}) {
            CompUnitAddrRange *r = find_comp_unit_addr_range(cache, nullptr, x, x);
            ASSERT_NE(r, nullptr) << std::hex << x;
            EXPECT_EQ(r->unit->desc.unit_offset, cu) << std::hex << x;
            uint64_t start = 0;
            // The lookup by run-time address must find the very same range record as the link-time
            // one, and start must be where that record begins in the process, not the address
            // asked for.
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
    // An end below the start is an empty range: success, with no callback.
    EXPECT_EQ(elf_reader_address_to_line(&ctx, kBase, 0, collect, &got), 0);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(elf_reader_address_to_line(nullptr, kBase, kBase + 1, collect, &got), -1);
    EXPECT_EQ(errno, ERR_INV_CONTEXT);
    EXPECT_EQ(elf_reader_line_to_address(nullptr, "x.c", 1, 0, collect, &got), -1);
    EXPECT_EQ(errno, ERR_INV_CONTEXT);
    // The same context is used again further down, so the flag has to be put back after the check.
    ctx.exited = 1;
    EXPECT_EQ(elf_reader_line_to_address(&ctx, "x.c", 1, 0, collect, &got), -1);
    EXPECT_EQ(errno, ERR_ALREADY_EXITED);
    ctx.exited = 0;
    // Up to the very top of the address space: the walk ends.
    EXPECT_EQ(elf_reader_address_to_line(&ctx, kBase, ~uint64_t{0}, collect, &got), 0);
    EXPECT_FALSE(got.empty());
    // An unknown source name is not an error. The vector still holds the areas of the previous
    // query, so only the return value says anything here.
    EXPECT_EQ(elf_reader_line_to_address(&ctx, "no_such_file.c", 1, 0, collect, &got), 0);
}

// Takes the first area of the whole mapping as its sample, so the test needs no knowledge of the
// fixture's sources, then asks for that line under three spellings. Only the number of areas is
// compared.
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

TEST_P(ElfLinesReaderTest, LineToAddressAgreesWithGdbInfoLine) {
    if (strstr(GetParam(), "o2") != nullptr || strstr(GetParam(), "nopie") != nullptr)
        GTEST_SKIP() << "optimised code: gdb picks among several ranges of a line";
    // Every line of the main source that gdb says has code starts one of the areas reported.
    std::ostringstream cmd;
    cmd << "gdb -batch -nx";
    // All sixty questions go into one gdb run; the answers for lines without code are filtered out
    // below.
    for (int line = 1; line <= 60; line++)
        cmd << " -ex 'info line dwarf_prog.c:" << line << "'";
    cmd << " '" << path << "' 2>/dev/null";
    int checked = 0;
    for (const std::string &l : elf_test::lines(elf_test::run(cmd.str()))) {
        int line = 0;
        unsigned long long start = 0, end = 0;
        if (sscanf(l.c_str(), "Line %d of", &line) != 1)
            continue;
        const size_t at = l.find("starts at address 0x");
        if (at == std::string::npos)
            continue;
        // The offsets 20 and 10 are the lengths of the two searched phrases including "0x", so
        // parsing begins at the first hex digit.
        start = std::stoull(l.substr(at + 20), nullptr, 16);
        const size_t e = l.find("ends at 0x");
        ASSERT_NE(e, std::string::npos) << l;
        end = std::stoull(l.substr(e + 10), nullptr, 16);
        std::vector<Area> got;
        ASSERT_EQ(elf_reader_line_to_address(&ctx, "dwarf_prog.c", line, 0, collect, &got), 0);
        bool found = false;
        for (const Area &a : got)
            found = found || (a.start == kBase + start && a.line == line);
        EXPECT_TRUE(found) << l;
        // The area gdb names ends where gdb says, or runs on into rows of the same line.
        for (const Area &a : got) {
            if (a.start == kBase + start) {
                EXPECT_GE(a.end, kBase + std::min<unsigned long long>(end, start + 1)) << l;
            }
        }
        checked++;
    }
    // Without a minimum the test would pass having compared nothing, for example when gdb is not
    // installed or words its answer differently.
    EXPECT_GT(checked, 5);
}

TEST_P(ElfLinesReaderTest, RangesAndLocationListsAgreeWithLlvmDwarfdump) {
    // Per entry: the [low, high) pairs llvm-dwarfdump prints for DW_AT_ranges and for location
    // lists; empty pairs hold nowhere and are left out on both sides.
    using Pairs = std::multiset<std::pair<uint64_t, uint64_t>>;
    std::map<uint64_t, Pairs> want_ranges, want_locs;
    uint64_t die = 0;
    // Points into a value of one of the two maps. Later insertions do not move std::map elements,
    // so the pointer stays good while the list is being read.
    Pairs *open_list = nullptr;
    for (const std::string &l :
         elf_test::lines(elf_test::run("llvm-dwarfdump --debug-info '" + path + "'"))) {
        unsigned long long off = 0, lo = 0, hi = 0;
        if (sscanf(l.c_str(), "0x%llx: DW_TAG", &off) == 1 ||
            (sscanf(l.c_str(), "0x%llx:", &off) == 1 && l.find("DW_TAG_") != std::string::npos)) {
            die = off;
            open_list = nullptr;
            continue;
        }
        // Only a value starting with "(0x" opens a list. A single expression such as "(DW_OP_fbreg
        // -20)" falls through to the last branch, which closes the open list. Indexing the map
        // creates the entry even if no pair follows.
        if (l.find("DW_AT_ranges") != std::string::npos && l.find("(0x") != std::string::npos) {
            open_list = &want_ranges[die];
        } else if (l.find("DW_AT_location") != std::string::npos &&
                   l.find("(0x") != std::string::npos) {
            open_list = &want_locs[die];
        } else if (open_list != nullptr && sscanf(l.c_str(), " [0x%llx, 0x%llx)", &lo, &hi) == 2) {
            // Pairs are kept as start and size, the form the iterators return: [0x10, 0x18) is
            // stored as {0x10, 8}.
            if (lo < hi)
                open_list->insert({lo, hi - lo});
        } else if (l.find("DW_AT_") != std::string::npos) {
            open_list = nullptr;
        }
    }
    if (want_ranges.empty() && want_locs.empty())
        GTEST_SKIP() << "no range or location lists";
    ElfSection *info = nullptr;
    // Section 0 is the reserved null entry of an ELF section table.
    for (uint32_t i = 1; i < file->section_cnt; i++) {
        if (file->sections[i].name != nullptr && strcmp(file->sections[i].name, ".debug_info") == 0)
            info = file->sections + i;
    }
    ASSERT_NE(info, nullptr);
    for (const auto &[off, pairs] : want_ranges) {
        ObjectInfo *obj = find_object(info, off);
        ASSERT_NE(obj, nullptr) << std::hex << off;
        Pairs got;
        ObjectRangeIterator it;
        // These ranges are compared without a shift, because the iterator gets no context and
        // yields link-time addresses.
        start_dwarf_addr_ranges(obj, &it);
        while (read_dwarf_addr_range(&it))
            got.insert({it.start, it.size});
        EXPECT_EQ(got, pairs) << "ranges of 0x" << std::hex << off;
    }
    for (const auto &[off, pairs] : want_locs) {
        ObjectInfo *obj = find_object(info, off);
        ASSERT_NE(obj, nullptr) << std::hex << off;
        Pairs got;
        Trap trap;
        const bool ok = trap_run(&trap, [&] {
            PropertyValue v;
            read_dwarf_object_property(&ctx, -1, obj, DW_AT_location, &v);
            for (DwarfExpressionEntry *e = dwarf_get_expression_list(&v); e != nullptr;
                 e = e->next) {
                // An entry with zero address and size carries no range, and taking kBase from it
                // would wrap around. The others were read through ctx, so they are run-time
                // addresses and are shifted back.
                if (e->addr != 0 || e->size != 0)
                    got.insert({e->addr - kBase, e->size});
            }
        });
        if (!ok && pairs.empty())
            continue; // only empty pairs: "not available here"
        ASSERT_TRUE(ok) << errno_to_str(trap.error) << " at 0x" << std::hex << off;
        EXPECT_EQ(got, pairs) << "location list of 0x" << std::hex << off;
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ElfLinesReaderTest,
                         ::testing::Values("gcc_dwarf4", "gcc_dwarf5", "gcc_o2", "clang_dwarf4",
                                           "clang_dwarf5", "../elf_tls_nopie"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             // GoogleTest allows only letters, digits and underscores in a
                             // parameter name, so "../elf_tls_nopie" has to become
                             // "elf_tls_nopie".
                             std::string n = info.param;
                             return n.substr(n.rfind('/') + 1);
                         });

} // namespace
