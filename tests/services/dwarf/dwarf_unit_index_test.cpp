// The unit index that the first address lookup builds without the object tree: on every
// fixture it holds the units and the index of the full cache, and the cache it completes into
// is the full one; files and entries it does not cover fall back to the full build, errors of
// the unit headers are the full build's, and an error deeper in the information waits for the
// full build.
#include "dwarf_test_support.h"
#include "services/dwarf/dwarf_lines.h"
#include "services/dwarf/dwarf_ranges.h"

#include <sstream>

using namespace dwarf_test;

namespace {

std::string text(const char *s) {
    return s != nullptr ? s : "(null)";
}

uint32_t index_of(const ElfSection *s) {
    return s != nullptr ? s->index : 0;
}

// The units as the line-number reader and the index see them, newest first.
std::vector<std::string> dump_units(DwarfCache *cache) {
    std::vector<std::string> out;
    for (CompUnit *u = cache->units; u != nullptr; u = u->next_in_cache) {
        const UnitDescriptor &d = u->desc;
        std::ostringstream os;
        os << std::hex << u->unit_object->id << " tag " << u->unit_object->tag << " pseudo "
           << u->pseudo_base << " v" << d.version << "/" << unsigned{d.unit_type} << " at "
           << d.unit_offset << "+" << d.unit_size << " as" << unsigned{d.address_size} << " lines "
           << index_of(u->line_section) << ":" << u->line_offset << " code "
           << index_of(u->code_section) << " lang " << u->language << " lists " << d.rnglists_cnt
           << "/" << d.loclists_cnt << " " << text(u->producer) << " " << text(u->comp_dir)
           << " flags " << (u->unit_object->flags & DOIF_aranges);
        out.push_back(os.str());
    }
    return out;
}

std::vector<std::string> dump_index(DwarfCache *cache) {
    std::vector<std::string> out;
    std::ostringstream head;
    head << "max " << cache->addr_ranges_max_size << " sections " << cache->addr_ranges_sections;
    out.push_back(head.str());
    for (uint32_t i = 0; i < cache->addr_ranges_cnt; i++) {
        const CompUnitAddrRange &r = cache->addr_ranges[i];
        std::ostringstream os;
        os << std::hex << r.unit->unit_object->id << " " << r.section << " " << r.addr << "+"
           << r.size;
        out.push_back(os.str());
    }
    return out;
}

void dump_tree(ObjectInfo *o, std::vector<std::string> *out) {
    for (; o != nullptr; o = o->sibling) {
        std::ostringstream os;
        os << std::hex << o->id << " " << o->tag << " " << text(o->name) << " " << o->flags << " "
           << o->low_pc << " " << o->high_pc << " " << (o->type != nullptr ? o->type->id : 0) << " "
           << (o->definition != nullptr ? o->definition->id : 0);
        out->push_back(os.str());
        dump_tree(get_dwarf_children(o), out);
    }
}

// Every object reachable from the units, read down to the leaves, and the public names.
std::vector<std::string> dump_objects(DwarfCache *cache) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < cache->file->section_cnt; i++)
        dump_tree(cache->sections[i].first_unit, &out);
    const PubNamesTable &t = cache->pub_names;
    for (uint32_t i = 1; i < t.record_cnt; i++) {
        std::ostringstream os;
        os << "pub " << std::hex << t.records[i].object->id << " " << t.records[i].next;
        out.push_back(os.str());
    }
    return out;
}

class DwarfUnitIndexTest : public ::testing::Test {
  protected:
    void SetUp() override { ini_events_queue(); }
    elf_test::TempDir dir;
    int n = 0;
    std::string copy(const std::string &path) {
        std::string to = dir.file("c" + std::to_string(n++));
        elf_test::run("cp '" + path + "' '" + to + "'");
        return to;
    }
    // The full cache of one copy against the index, then the completed cache, of another.
    void expect_same_as_full(const std::string &path, bool units_only) {
        ElfFile *full_file = elf_open(copy(path).c_str());
        ElfFile *file = elf_open(copy(path).c_str());
        ASSERT_TRUE(full_file != nullptr && file != nullptr);
        DwarfCache *full = nullptr;
        DwarfCache *index = nullptr;
        ASSERT_EQ(trapped([&] { full = get_dwarf_cache(full_file); }), "");
        ASSERT_EQ(trapped([&] { index = get_dwarf_unit_index(file); }), "");
        EXPECT_EQ(index->units_only, units_only ? 1 : 0);
        EXPECT_EQ(dump_units(index), dump_units(full));
        EXPECT_EQ(dump_index(index), dump_index(full));
        // A lookup reads one unit's line table before the rest is built.
        CompUnit *first = index->units;
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(trapped([&] { load_line_numbers(first); }), "");
        const uint32_t rows = first->lines.state_cnt;
        DwarfCache *completed = nullptr;
        ASSERT_EQ(trapped([&] { completed = get_dwarf_cache(file); }), "");
        EXPECT_EQ(completed, index);
        EXPECT_EQ(completed->units_only, 0);
        EXPECT_EQ(completed->units, first);
        EXPECT_EQ(first->lines.state_cnt, rows);
        EXPECT_EQ(completed->lazy, full->lazy);
        EXPECT_EQ(dump_units(completed), dump_units(full));
        EXPECT_EQ(dump_index(completed), dump_index(full));
        EXPECT_EQ(dump_objects(completed), dump_objects(full));
    }
};

TEST_F(DwarfUnitIndexTest, FixturesGiveTheFullCachesUnitsIndexAndObjects) {
    struct Case {
        const char *fixture;
        bool units_only; // false: the file is one the index leaves to the full build
    };
    const Case cases[] = {
        {"gcc_dwarf4", true},    {"gcc_dwarf5", true},      {"gcc_o2", true},
        {"gcc_o2_dwarf4", true}, {"gcc_gz", true},          {"gcc_big", true},
        {"gcc_param_ref", true}, {"gcc_pubnames", true},    {"gcc_object4.o", true},
        {"gcc_object5.o", true}, {"clang_dwarf4", true},    {"clang_dwarf5", true},
        {"clang_o2", true},      {"clang_o2_dwarf4", true}, {"clang_gz", true},
        {"gcc_types4", false},   {"gcc_types5", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture);
        if (!have_fixture(c.fixture)) {
            ADD_FAILURE() << "fixture not built";
            continue;
        }
        expect_same_as_full(fixture(c.fixture), c.units_only);
    }
}

TEST_F(DwarfUnitIndexTest, ObjectLookupsCompleteTheCacheFirst) {
    if (!have_fixture("gcc_dwarf4"))
        GTEST_SKIP() << "fixture not built";
    ElfFile *full_file = elf_open(copy(fixture("gcc_dwarf4")).c_str());
    DwarfCache *full = get_dwarf_cache(full_file);
    ObjectInfo *full_first = get_dwarf_children(full->units->unit_object);
    ASSERT_NE(full_first, nullptr);
    struct Case {
        const char *name;
        ObjectInfo *(*lookup)(DwarfCache *index, uint64_t child_id);
    };
    const Case cases[] = {
        {"children of a unit entry",
         [](DwarfCache *index, uint64_t) { return get_dwarf_children(index->units->unit_object); }},
        {"object by ID", [](DwarfCache *index, uint64_t id) {
             return find_object(index->units->desc.section, id);
         }}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ElfFile *file = elf_open(copy(fixture("gcc_dwarf4")).c_str());
        DwarfCache *index = get_dwarf_unit_index(file);
        ASSERT_EQ(index->units_only, 1);
        ObjectInfo *o = c.lookup(index, full_first->id);
        EXPECT_EQ(index->units_only, 0);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->id, full_first->id);
        EXPECT_EQ(dump_objects(index), dump_objects(full));
    }
}

TEST_F(DwarfUnitIndexTest, DwzFileIsLeftToTheFullBuild) {
    if (!have_fixture("dwz/prog_a"))
        GTEST_SKIP() << "fixture not built";
    ElfFile *file = elf_open(fixture("dwz/prog_a").c_str());
    ASSERT_NE(file, nullptr);
    DwarfCache *index = nullptr;
    ASSERT_EQ(trapped([&] { index = get_dwarf_unit_index(file); }), "");
    EXPECT_EQ(index->units_only, 0);
    EXPECT_EQ(get_dwarf_cache(file), index);
}

// Crafted units: a unit entry without code, so that its direct children's ranges count.
struct Crafted {
    const char *name;
    std::vector<Abbrev> abbrevs;
    Bytes entries; // after the unit entry (abbreviation 1), offsets from the unit's start
    bool units_only;
};

constexpr size_t kHeader = 11;   // DWARF 4 unit header
constexpr size_t kUnitEntry = 5; // abbreviation 1 with "a.c"

Abbrev unit_abbrev() {
    return {1, DW_TAG_compile_unit, true, {{DW_AT_name, DW_FORM_string}}};
}

TEST_F(DwarfUnitIndexTest, CraftedChildrenGiveTheFullIndex) {
    const Abbrev code = {2,
                         DW_TAG_subprogram,
                         false,
                         {{DW_AT_low_pc, DW_FORM_addr}, {DW_AT_high_pc, DW_FORM_data1}}};
    const Abbrev decl_with_ranges = {
        3,
        DW_TAG_subprogram,
        false,
        {{DW_AT_declaration, DW_FORM_flag_present}, {DW_AT_ranges, DW_FORM_sec_offset}}};
    const Abbrev spec = {4, DW_TAG_subprogram, false, {{DW_AT_specification, DW_FORM_ref4}}};
    const Abbrev origin = {5, DW_TAG_subprogram, false, {{DW_AT_abstract_origin, DW_FORM_ref4}}};
    const Abbrev plain = {6, DW_TAG_subprogram, false, {{DW_AT_declaration, DW_FORM_flag_present}}};
    // A namespace without a sibling attribute, holding a function with code and children.
    const Abbrev space = {7, DW_TAG_namespace, true, {{DW_AT_name, DW_FORM_string}}};
    const Abbrev nested = {
        8, DW_TAG_subprogram, true, {{DW_AT_low_pc, DW_FORM_addr}, {DW_AT_high_pc, DW_FORM_data1}}};
    const Abbrev param = {9, DW_TAG_formal_parameter, false, {}};
    const Abbrev code_with_spec = {10,
                                   DW_TAG_subprogram,
                                   false,
                                   {{DW_AT_specification, DW_FORM_ref4},
                                    {DW_AT_low_pc, DW_FORM_addr},
                                    {DW_AT_high_pc, DW_FORM_data1}}};
    const size_t base = kHeader + kUnitEntry;
    std::vector<Crafted> cases;
    {
        // Functions with code, one whose DW_AT_specification is a plain declaration.
        Buf e;
        e.uleb(2).u8(0x1000).u1(0x20);
        const size_t decl = base + e.size();
        e.uleb(6);
        e.uleb(10).u4(static_cast<uint32_t>(decl)).u8(0x2000).u1(0x10);
        cases.push_back({"code and a plain declaration link",
                         {unit_abbrev(), code, plain, code_with_spec},
                         e.b,
                         true});
    }
    {
        // The definition has no code of its own but takes DOIF_ranges from its declaration in
        // a namespace: the full build reads the range list at offset 0 for it, so the unit
        // gets a range that no direct child has.
        Buf e;
        e.uleb(7).str("ns");
        const size_t decl = base + e.size();
        e.uleb(3).u4(0).uleb(0);
        e.uleb(4).u4(static_cast<uint32_t>(decl));
        cases.push_back({"declaration link lends ranges",
                         {unit_abbrev(), decl_with_ranges, spec, space},
                         e.b,
                         false});
    }
    {
        // An abstract origin whose own origin has code: found through the chain.
        Buf e;
        const size_t far = base + e.size();
        e.uleb(2).u8(0x3000).u1(0x8);
        const size_t mid = base + e.size();
        e.uleb(5).u4(static_cast<uint32_t>(far));
        e.uleb(5).u4(static_cast<uint32_t>(mid));
        cases.push_back({"origin chain lends code", {unit_abbrev(), code, origin}, e.b, false});
    }
    {
        // Origins that loop lend nothing and end.
        Buf e;
        const size_t a = base + e.size();
        e.uleb(5).u4(static_cast<uint32_t>(a + 5));
        e.uleb(5).u4(static_cast<uint32_t>(a));
        e.uleb(2).u8(0x4000).u1(0x8);
        cases.push_back({"origin loop", {unit_abbrev(), code, origin}, e.b, true});
    }
    {
        // Children skipped entry by entry: the nested function's code is not the unit's child.
        Buf e;
        e.uleb(7).str("ns").uleb(8).u8(0x5000).u1(0x10).uleb(9).uleb(9).uleb(0).uleb(0);
        e.uleb(2).u8(0x6000).u1(0x10);
        cases.push_back({"nested children without siblings",
                         {unit_abbrev(), code, space, nested, param},
                         e.b,
                         true});
    }
    {
        // A namespace whose sibling points into its first child: the full build reads that
        // child whole and takes the entry after it for the unit's next child.
        const Abbrev space_with_sibling = {
            11,
            DW_TAG_namespace,
            true,
            {{DW_AT_name, DW_FORM_string}, {DW_AT_sibling, DW_FORM_ref4}}};
        Buf e;
        e.uleb(11).str("ns");
        const size_t sib = e.size();
        e.u4(0);
        const size_t child = base + e.size();
        e.put4(sib, static_cast<uint32_t>(child + 3));
        e.uleb(2).u8(0x1000).u1(0x10);
        e.uleb(2).u8(0x8000).u1(0x10);
        cases.push_back(
            {"sibling inside a child", {unit_abbrev(), code, space_with_sibling}, e.b, true});
    }
    Buf ranges;
    ranges.u8(0x7000).u8(0x7040).u8(0).u8(0);
    for (const Crafted &c : cases) {
        SCOPED_TRACE(c.name);
        Buf e;
        e.uleb(1).str("a.c").bytes(c.entries).uleb(0);
        const std::string path = CraftedFile()
                                     .add(".debug_info", unit_v4(e.b))
                                     .add(".debug_abbrev", abbrev_table(c.abbrevs))
                                     .add(".debug_ranges", ranges.b)
                                     .write(dir, "f" + std::to_string(n++));
        expect_same_as_full(path, c.units_only);
    }
}

TEST_F(DwarfUnitIndexTest, UnitEntriesThatAddObjectsFallBack) {
    // A unit entry with a sibling or a type reference would read other entries.
    const std::vector<Abbrev> abbrevs = {
        {1,
         DW_TAG_compile_unit,
         true,
         {{DW_AT_name, DW_FORM_string}, {DW_AT_sibling, DW_FORM_ref4}}},
        {2, DW_TAG_base_type, false, {{DW_AT_name, DW_FORM_string}}},
    };
    Buf e;
    e.uleb(1).str("a.c").u4(0).uleb(2).str("int").uleb(0);
    Bytes info = unit_v4(e.b);
    const uint32_t end = static_cast<uint32_t>(info.size());
    for (int i = 0; i < 4; i++)
        info[kHeader + kUnitEntry + i] = static_cast<uint8_t>(end >> (8 * i));
    const std::string path = CraftedFile()
                                 .add(".debug_info", info)
                                 .add(".debug_abbrev", abbrev_table(abbrevs))
                                 .write(dir, "sibling");
    expect_same_as_full(path, false);
}

TEST_F(DwarfUnitIndexTest, HeaderErrorsAreTheFullBuilds) {
    const std::vector<Abbrev> abbrevs = {unit_abbrev()};
    Buf e;
    e.uleb(1).str("a.c").uleb(0);
    struct Case {
        const char *name;
        Bytes info;
    };
    Bytes long_unit = unit_v4(e.b);
    long_unit[0] = 0x40; // runs past the section
    Bytes version = unit_v4(e.b);
    version[4] = 9;
    const Case cases[] = {{"unit past the end", long_unit}, {"unknown version", version}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CraftedFile f =
            CraftedFile().add(".debug_info", c.info).add(".debug_abbrev", abbrev_table(abbrevs));
        ElfFile *full_file = elf_open(f.write(dir, "full" + std::to_string(n)).c_str());
        ElfFile *file = elf_open(f.write(dir, "index" + std::to_string(n++)).c_str());
        ASSERT_TRUE(full_file != nullptr && file != nullptr);
        const std::string expected = trapped([&] { get_dwarf_cache(full_file); });
        EXPECT_NE(expected, "");
        EXPECT_EQ(trapped([&] { get_dwarf_unit_index(file); }), expected);
        EXPECT_EQ(trapped([&] { get_dwarf_unit_index(file); }), expected);
    }
}

TEST_F(DwarfUnitIndexTest, ErrorOutsideTheCodeAttributesWaitsForTheFullBuild) {
    // A function's name is a string offset past its section: the index, which reads only the
    // code attributes, is built; the full build then fails, and from then on both fail with
    // its error.
    const std::vector<Abbrev> abbrevs = {
        unit_abbrev(),
        {2,
         DW_TAG_subprogram,
         false,
         {{DW_AT_name, DW_FORM_strp},
          {DW_AT_low_pc, DW_FORM_addr},
          {DW_AT_high_pc, DW_FORM_data1}}},
    };
    Buf e;
    e.uleb(1).str("a.c").uleb(2).u4(0x1000).u8(0x1000).u1(0x10).uleb(0);
    const std::string path = CraftedFile()
                                 .add(".debug_info", unit_v4(e.b))
                                 .add(".debug_abbrev", abbrev_table(abbrevs))
                                 .add(".debug_str", Buf().str("f").b)
                                 .write(dir, "deep");
    ElfFile *file = elf_open(path.c_str());
    ASSERT_NE(file, nullptr);
    DwarfCache *index = nullptr;
    ASSERT_EQ(trapped([&] { index = get_dwarf_unit_index(file); }), "");
    EXPECT_EQ(index->units_only, 1);
    ASSERT_EQ(index->addr_ranges_cnt, 1u);
    EXPECT_EQ(index->addr_ranges[0].addr, 0x1000u);
    const std::string error = trapped([&] { get_dwarf_cache(file); });
    EXPECT_NE(error, "");
    EXPECT_EQ(trapped([&] { get_dwarf_cache(file); }), error);
    EXPECT_EQ(trapped([&] { get_dwarf_unit_index(file); }), error);
}

} // namespace
