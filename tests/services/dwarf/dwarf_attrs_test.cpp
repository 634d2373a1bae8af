// Attribute values (links, defaults, forms newer producers emit, link cycles), object ranges
// from .debug_ranges and .debug_rnglists, and location lists from .debug_loc and
// .debug_loclists, on crafted units of a small executable (addresses map to themselves).
#include "dwarf_test_support.h"
#include "framework/loc_expr.h"
#include "framework/myalloc.h"
#include "services/dwarf/dwarf_attrs.h"
#include "services/dwarf/dwarf_loclists.h"
#include "services/dwarf/dwarf_ranges.h"

using namespace dwarf_test;

namespace {

// These are the code numbers of the DWARF standard. Expected error texts spell an attribute as
// such a number in hex, so 0x38 and 0x0b appear again in the case table of the first test.
#define TAG_member 0x0d
#define TAG_label 0x0a
#define AT_byte_size 0x0b
#define AT_data_member_location 0x38
#define AT_use_location 0x4a

// Fixture that turns crafted section bytes into a file on disk and opens it as a DwarfCache. gtest
// makes a new fixture object for each test, so the directory and the file counter are not shared
// between tests.
class DwarfAttrsTest : public ::testing::Test {
  protected:
    void SetUp() override { ini_events_queue(); }
    // The evaluation hooks outlive a test unless they are reset here, and Evaluation starts by
    // expecting the error given when none are set. Members such as dir are destroyed after this
    // returns, so the files' directory object still exists during elf_invalidate.
    void TearDown() override {
        dwarf_reset_evaluation_hooks();
        elf_invalidate();
    }
    elf_test::TempDir dir;
    // Number of files written so far in this test. It goes into the file name, so a test that
    // loops over cases gives each case its own path: f0, f1 and so on from build, r0, r1 from
    // ObjectRanges.
    int n = 0;
    // Writes the crafted file and opens its cache. A failure is recorded with the error text but
    // the test runs on, because a gtest ASSERT cannot be used in a function that returns a value;
    // callers must check for NULL before they use the result.
    DwarfCache *build(const CraftedFile &f) {
        std::string error;
        DwarfCache *c = open_cache(f.write(dir, "f" + std::to_string(n++)), &error);
        EXPECT_NE(c, nullptr) << error;
        return c;
    }
    // One unit with the given entry bytes and an aranges section: the unit-index range holding
    // addr, or NULL.
    CompUnitAddrRange *index_range(const std::vector<Abbrev> &abbrevs, const Bytes &entry,
                                   const Bytes &aranges, uint64_t addr) {
        DwarfCache *cache = build(CraftedFile()
                                      .add(".debug_info", unit_v4(entry))
                                      .add(".debug_abbrev", abbrev_table(abbrevs))
                                      .add(".debug_aranges", aranges));
        // The range limits are inclusive, so passing addr twice looks up one address. NULL means
        // either that the cache did not open, which build has already reported, or that no range
        // holds addr.
        return cache != nullptr ? find_comp_unit_addr_range(cache, nullptr, addr, addr) : nullptr;
    }
};

// Depth-first search below parent for an entry by name. Each child is tested before its own
// children, the parent itself is not tested, and the first match wins, so a name a test looks up
// should occur once in its unit. Entries without a name are passed over but still searched.
ObjectInfo *named(ObjectInfo *parent, const char *name) {
    for (ObjectInfo *c = get_dwarf_children(parent); c != nullptr; c = c->sibling) {
        if (c->name != nullptr && strcmp(c->name, name) == 0)
            return c;
        if (ObjectInfo *x = named(c, name))
            return x;
    }
    return nullptr;
}

// Reads an attribute: "" and the value, or the error text.
std::string read_attr(ObjectInfo *obj, uint16_t attr, PropertyValue *v) {
    // The read needs no debug context or stack frame, hence nullptr and -1. When the result is not
    // empty, v must not be used.
    return trapped([&] { read_dwarf_object_property(nullptr, -1, obj, attr, v); });
}

// Reads attributes that are present, absent with a default, absent without one, or reached through
// a link to another entry, and checks both the form and the value reported for them.
TEST_F(DwarfAttrsTest, LinksDefaultsAndForms) {
    // The first number is the code the entry bytes below start with, and the bool says whether the
    // entry has children. Codes 1, 2, 4 and 13 have them, so each such entry must be closed by a
    // uleb(0) after its last child, or the following entries would land at the wrong level.
    std::vector<Abbrev> abbrevs = {
        {1, DW_TAG_compile_unit, true, {{DW_AT_name, DW_FORM_string}}},
        {2, DW_TAG_union_type, true, {{DW_AT_name, DW_FORM_string}}},
        {3, TAG_member, false, {{DW_AT_name, DW_FORM_string}}},
        {4, DW_TAG_structure_type, true, {{DW_AT_name, DW_FORM_string}}},
        {5, DW_TAG_typedef, false, {{DW_AT_name, DW_FORM_string}}},
        {6,
         TAG_member,
         false,
         {{DW_AT_name, DW_FORM_string}, {DW_AT_external, DW_FORM_flag_present}}},
        {7,
         DW_TAG_variable,
         false,
         {{DW_AT_name, DW_FORM_string},
          {DW_AT_declaration, DW_FORM_flag_present},
          {DW_AT_const_value, DW_FORM_data1}}},
        {8,
         DW_TAG_variable,
         false,
         {{DW_AT_name, DW_FORM_string}, {DW_AT_specification, DW_FORM_ref4}}},
        {9,
         TAG_member,
         false,
         {{DW_AT_name, DW_FORM_string}, {AT_data_member_location, DW_FORM_data1}}},
        {10, DW_TAG_pointer_type, false, {{DW_AT_name, DW_FORM_string}}},
        {11, TAG_label, false, {{DW_AT_name, DW_FORM_string}}},
        {12,
         DW_TAG_variable,
         false,
         {{DW_AT_name, DW_FORM_string}, {DW_AT_abstract_origin, DW_FORM_ref4}}},
        {13,
         DW_TAG_structure_type,
         true,
         {{DW_AT_name, DW_FORM_string}, {AT_byte_size, DW_FORM_data1}}},
    };
    Buf e;
    // Offset of the next entry from the start of the unit, which is what DW_FORM_ref4 holds. A
    // version 4 unit header takes 11 bytes: length 4, version 2, abbreviation offset 4, address
    // size 1. The first entry, "a.c", takes 5 bytes, so "U" lies at 16.
    auto off = [&] { return static_cast<uint32_t>(11 + e.size()); };
    e.uleb(1).str("a.c");
    // A union member without a location reads as offset 0. The same omission in the structure S on
    // the next line is an error, since a structure member has no such default.
    e.uleb(2).str("U").uleb(3).str("um").uleb(0);
    e.uleb(4).str("S").uleb(3).str("sm").uleb(0);
    // E holds only a type and an external member, nothing that takes room in an object, so its
    // missing byte size reads as 0. S has an ordinary member, so there the missing size is an
    // error.
    e.uleb(4).str("E").uleb(5).str("T").uleb(6).str("st").uleb(0);
    const uint32_t decl = off();
    // "def" has neither a constant value nor a declaration flag of its own. Both are expected to
    // read through its specification link as those of "decl": 5 and 1.
    e.uleb(7).str("decl").u1(5);
    e.uleb(8).str("def").u4(decl);
    // c1 -> c2 -> c1: a DW_AT_specification cycle; o1 -> o1: a DW_AT_abstract_origin naming itself.
    const uint32_t c1 = off();
    // Each of these entries takes 8 bytes: code 1, name with its terminator 3, reference 4. With
    // c1 at 59, c1 + 8 is 67, where c2 starts. Changing the name's length would break the link.
    e.uleb(8).str("c1").u4(c1 + 8);
    e.uleb(8).str("c2").u4(c1);
    const uint32_t o1 = off();
    e.uleb(12).str("o1").u4(o1);
    // K states its size, 16, and k its offset, 8, so both are read in the form they are stored in.
    // k is used again below for the address calculation.
    e.uleb(13).str("K").u1(16).uleb(9).str("k").u1(8).uleb(0);
    // A pointer without a byte size takes the unit's address size, 8, and a label without one has
    // size 0.
    e.uleb(10).str("p");
    e.uleb(11).str("L");
    e.uleb(0);
    DwarfCache *cache = build(
        CraftedFile().add(".debug_info", unit_v4(e.b)).add(".debug_abbrev", abbrev_table(abbrevs)));
    ASSERT_NE(cache, nullptr);
    ObjectInfo *cu = cache->units->unit_object;
    // One read per row. The form and value columns count only when error is ""; rows that expect
    // an error leave them 0.
    struct Case {
        const char *object;
        uint16_t attr;
        const char *error; // substring, or "" for success
        uint16_t form;
        uint64_t value;
    } cases[] = {
        {"um", AT_data_member_location, "", DW_FORM_udata, 0},
        {"sm", AT_data_member_location, "Cannot read symbol attribute 0x38 at 0x", 0, 0},
        {"S", AT_byte_size, "Cannot read symbol attribute 0x0b", 0, 0},
        {"E", AT_byte_size, "", DW_FORM_udata, 0},
        {"K", AT_byte_size, "", DW_FORM_data1, 16},
        {"p", AT_byte_size, "", DW_FORM_udata, 8},
        {"L", AT_byte_size, "", DW_FORM_udata, 0},
        {"decl", DW_AT_declaration, "", DW_FORM_flag_present, 1},
        {"st", DW_AT_external, "", DW_FORM_flag_present, 1},
        {"def", DW_AT_const_value, "", DW_FORM_data1, 5},
        {"def", DW_AT_declaration, "", DW_FORM_flag_present, 1},
        {"c1", DW_AT_const_value, "Cannot read symbol attribute 0x1c", 0, 0},
        {"o1", DW_AT_const_value, "Cannot read symbol attribute 0x1c", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.object) + " attribute " + std::to_string(c.attr));
        ObjectInfo *obj = named(cu, c.object);
        ASSERT_NE(obj, nullptr);
        PropertyValue v;
        const std::string err = read_attr(obj, c.attr, &v);
        // After an error there is no value to compare, so the row ends here. For the link cycles
        // c1 and o1, getting an error at all also shows that following the links stops.
        if (*c.error != 0) {
            EXPECT_NE(err.find(c.error), std::string::npos) << err;
            continue;
        }
        ASSERT_EQ(err, "");
        EXPECT_EQ(v.form, c.form);
        EXPECT_EQ(get_numeric_property_value(&v), c.value);
    }
    // A constant member offset is added to the containing object's address.
    ObjectInfo *k = named(cu, "k");
    ASSERT_NE(k, nullptr);
    PropertyValue v;
    // The one argument is the address of the object that contains the member: 0x1000 + 8 gives
    // 0x1008. The result is reported as DW_FORM_udata, not as the DW_FORM_data1 of the stored
    // offset, because it is now a computed address.
    const uint64_t base = 0x1000;
    EXPECT_EQ(trapped([&] {
                  read_and_evaluate_dwarf_object_property_with_args(
                      nullptr, -1, k, AT_data_member_location, &base, 1, &v);
              }),
              "");
    EXPECT_EQ(v.value, 0x1008u);
    EXPECT_EQ(v.form, DW_FORM_udata);
    // With no argument there is no address to add the offset to, and the call must fail instead of
    // returning the bare offset 8.
    const std::string err = trapped([&] {
        read_and_evaluate_dwarf_object_property_with_args(nullptr, -1, k, AT_data_member_location,
                                                          nullptr, 0, &v);
    });
    EXPECT_NE(err.find("Invalid address of containing object"), std::string::npos) << err;
}

TEST_F(DwarfAttrsTest, IndexFormsReadAsTheirValues) {
    // DWARF 5 with .debug_str_offsets and .debug_addr: strx1 is a string, addrx an address.
    std::vector<Abbrev> abbrevs = {
        {1,
         DW_TAG_compile_unit,
         true,
         {{DW_AT_name, DW_FORM_string},
          {DW_AT_str_offsets_base, DW_FORM_sec_offset},
          {DW_AT_addr_base, DW_FORM_sec_offset}}},
        {2,
         DW_TAG_subprogram,
         false,
         {{DW_AT_name, DW_FORM_strx1},
          {DW_AT_low_pc, DW_FORM_addrx},
          {DW_AT_high_pc, DW_FORM_data4}}},
    };
    // The empty string fills offset 0 with its terminator, so "fn" starts at offset 1.
    Buf str;
    str.str("").str("fn");
    Buf offs;
    // The length 12 counts what follows it: version 2, padding 2 and two 4-byte offsets. Entry 1
    // holds offset 1, the place of "fn" in .debug_str.
    offs.u4(12).u2(5).u2(0).u4(0).u4(1);
    Buf addr;
    // The length 20 counts version 2, address size 1, segment size 1 and two 8-byte addresses.
    // Index 0 is 0x4000 and index 1 is 0x5000.
    addr.u4(20).u2(5).u1(8).u1(0).u8(0x4000).u8(0x5000);
    Buf e;
    // Both bases are 8 because each of the two section headers takes 8 bytes; a base points at
    // entry 0, not at the header.
    e.uleb(1).str("a.c").u4(8).u4(8);
    // Name index 1 is "fn" and address index 1 is 0x5000. The high PC has a constant form, so it
    // is a length: the function covers 0x5000 up to but not including 0x5020, which holds the
    // 0x5010 looked up below.
    e.uleb(2).u1(1).uleb(1).u4(0x20);
    e.uleb(0);
    DwarfCache *cache = build(CraftedFile()
                                  .add(".debug_info", unit_v5(e.b))
                                  .add(".debug_abbrev", abbrev_table(abbrevs))
                                  .add(".debug_str", str.b)
                                  .add(".debug_str_offsets", offs.b)
                                  .add(".debug_addr", addr.b));
    ASSERT_NE(cache, nullptr);
    ObjectInfo *fn = named(cache->units->unit_object, "fn");
    ASSERT_NE(fn, nullptr);
    PropertyValue v;
    ASSERT_EQ(read_attr(fn, DW_AT_name, &v), "");
    // The form stays the one in the file, while data already points at the string itself, not at
    // its index.
    EXPECT_EQ(v.form, DW_FORM_strx1);
    ASSERT_NE(v.data, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char *>(v.data), "fn");
    ASSERT_EQ(read_attr(fn, DW_AT_low_pc, &v), "");
    EXPECT_EQ(v.form, DW_FORM_addrx);
    EXPECT_EQ(v.value, 0x5000u);
    ElfSection *s = nullptr;
    // Reads index 0 directly, an entry the function does not use, so a wrong base cannot hide
    // behind the one index tested above.
    EXPECT_EQ(read_dwarf_addr_section(cache->units, 0, &s), 0x4000u);
    // The index finds the function through its addrx low PC.
    CompUnitAddrRange *r = find_comp_unit_addr_range(cache, nullptr, 0x5010, 0x5010);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->unit, cache->units);
}

// A range as start and length, not start and end. The comparison and the stream operator below let
// EXPECT_EQ compare whole vectors and print them in hex on a mismatch.
struct Range {
    uint64_t start, size;
    bool operator==(const Range &o) const { return start == o.start && size == o.size; }
};
std::ostream &operator<<(std::ostream &os, const Range &r) {
    return os << std::hex << "[0x" << r.start << ", +0x" << r.size << ")";
}

// Collects the ranges of one entry. The vector is filled from inside the trapped call, so ranges
// read before an error are kept: the unknown entry kind case wants {0x1000, 4} as well as the
// error text.
std::vector<Range> ranges_of(ObjectInfo *obj, std::string *error) {
    std::vector<Range> out;
    *error = trapped([&] {
        ObjectRangeIterator it;
        start_dwarf_addr_ranges(obj, &it);
        while (read_dwarf_addr_range(&it))
            out.push_back(Range{it.start, it.size});
    });
    return out;
}

// Code 2 is a function with a range list, code 3 one with a low PC and a length. The unit's low PC
// is the base that list offsets are added to until the list sets another.
std::vector<Abbrev> range_abbrevs(uint16_t ranges_form) {
    return {
        {1,
         DW_TAG_compile_unit,
         true,
         {{DW_AT_name, DW_FORM_string},
          {DW_AT_low_pc, DW_FORM_addr},
          {DW_AT_high_pc, DW_FORM_data4}}},
        {2, DW_TAG_subprogram, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_ranges, ranges_form}}},
        {3,
         DW_TAG_subprogram,
         false,
         {{DW_AT_name, DW_FORM_string},
          {DW_AT_low_pc, DW_FORM_addr},
          {DW_AT_high_pc, DW_FORM_data4}}}};
}

TEST_F(DwarfAttrsTest, ObjectRanges) {
    struct Case {
        const char *what;
        int version;
        Bytes list; // at offset 0 of .debug_ranges, after the 12-byte header of .debug_rnglists
        std::vector<Range> want;
        const char *error;
    };
    // In .debug_ranges a pair whose first address has all bits set is no range: its second address
    // becomes the new base.
    const uint64_t ones = ~uint64_t{0};
    // The first list, with base 0x1000: (0x10, 0x20) gives 0x1010 with size 0x10, (0x40, 0x30) and
    // (0x50, 0x50) give nothing, the base becomes 0x5000, (0, 8) gives 0x5000 with size 8, and (0,
    // 0) ends the list. In the second, kind 4 is a pair of offsets, 5 a new base, 6 start and end,
    // 7 start and length, 0 the end.
    std::vector<Case> cases = {
        {"pairs after the unit base; (-1, X) sets the base; reversed and empty pairs skipped",
         4,
         Buf()
             .u8(0x10)
             .u8(0x20)
             .u8(0x40)
             .u8(0x30)
             .u8(0x50)
             .u8(0x50)
             .u8(ones)
             .u8(0x5000)
             .u8(0)
             .u8(8)
             .u8(0)
             .u8(0)
             .b,
         {{0x1010, 0x10}, {0x5000, 8}},
         ""},
        {"offset_pair with equal offsets, start_end, start_length 0 skipped",
         5,
         Buf()
             .u1(4)
             .uleb(0x10)
             .uleb(0x10)
             .u1(4)
             .uleb(0x10)
             .uleb(0x20)
             .u1(6)
             .u8(0x2000)
             .u8(0x2010)
             .u1(7)
             .u8(0x3000)
             .uleb(0)
             .u1(7)
             .u8(0x3000)
             .uleb(8)
             .u1(5)
             .u8(0x7000)
             .u1(4)
             .uleb(0)
             .uleb(2)
             .u1(0)
             .b,
         {{0x1010, 0x10}, {0x2000, 0x10}, {0x3000, 8}, {0x7000, 2}},
         ""},
        {"unknown entry kind",
         5,
         Buf().u1(4).uleb(0).uleb(4).u1(9).b,
         {{0x1000, 4}},
         "Invalid .debug_rnglists section"},
        {"list running off the section",
         4,
         Buf().u8(0x10).u8(0x20).u8(0x30).b,
         {{0x1010, 0x10}},
         "End of file"},
    };
    // Builds a unit for each case with two functions: "r", whose ranges come from the list under
    // test, and "empty", whose length is 0.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Buf e;
        e.uleb(1).str("a.c").u8(0x1000).u4(0x100);
        // The attribute is an offset from the start of the section. .debug_ranges has no header,
        // so its list is at 0; in .debug_rnglists the list follows a 12-byte header.
        e.uleb(2).str("r").u4(c.version < 5 ? 0 : 12);
        e.uleb(3).str("empty").u8(0x100).u4(0);
        e.uleb(0);
        CraftedFile f;
        f.add(".debug_info", c.version < 5 ? unit_v4(e.b) : unit_v5(e.b))
            .add(".debug_abbrev", abbrev_table(range_abbrevs(DW_FORM_sec_offset)));
        if (c.version < 5) {
            f.add(".debug_ranges", c.list);
        } else {
            Buf l;
            // The length field does not count its own 4 bytes: 8 more header bytes (version 2,
            // address size 1, segment size 1, offset count 4) plus the list.
            l.u4(static_cast<uint32_t>(8 + c.list.size())).u2(5).u1(8).u1(0).u4(0).bytes(c.list);
            f.add(".debug_rnglists", l.b);
        }
        std::string path = f.write(dir, "r" + std::to_string(n++));
        std::string error;
        // Opened directly and not through build, which would record a failure where a broken list
        // is expected to make opening fail.
        DwarfCache *cache = open_cache(path, &error);
        if (*c.error != 0 && cache == nullptr) {
            // The index is built with the cache, so a broken list fails the cache.
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        ASSERT_NE(cache, nullptr) << error;
        ObjectInfo *r = named(cache->units->unit_object, "r");
        ASSERT_NE(r, nullptr);
        std::vector<Range> got = ranges_of(r, &error);
        EXPECT_EQ(got, c.want);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        ObjectInfo *empty = named(cache->units->unit_object, "empty");
        ASSERT_NE(empty, nullptr);
        // A low PC with length 0 must give no range at all, not a range of size 0.
        EXPECT_TRUE(ranges_of(empty, &error).empty());
    }
}

// --- Location lists ---

std::vector<Abbrev> loc_abbrevs(uint16_t form) {
    // The form decides what DW_AT_location holds: DW_FORM_sec_offset points into a location list
    // section, DW_FORM_exprloc carries the expression inside the entry. Code 3 has its expression
    // inside the entry in either case. The unit's low PC serves as the base address of the lists.
    return {{1,
             DW_TAG_compile_unit,
             true,
             {{DW_AT_name, DW_FORM_string}, {DW_AT_low_pc, DW_FORM_addr}}},
            {2, DW_TAG_variable, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_location, form}}},
            {3,
             DW_TAG_variable,
             false,
             {{DW_AT_name, DW_FORM_string}, {AT_use_location, DW_FORM_exprloc}}}};
}

// One location list entry cut down to what the cases compare. Every crafted expression is a single
// byte, and a different byte in each entry of a list shows which expression came with which
// addresses.
struct Entry2 {
    uint64_t addr, size;
    uint8_t op;
    bool operator==(const Entry2 &o) const {
        return addr == o.addr && size == o.size && op == o.op;
    }
};
std::ostream &operator<<(std::ostream &os, const Entry2 &e) {
    return os << std::hex << "0x" << e.addr << "+0x" << e.size << " op 0x" << int(e.op);
}

// Parses crafted lists of both section formats and compares the resulting entries, their order
// included.
TEST_F(DwarfAttrsTest, LocationLists) {
    struct Case {
        const char *what;
        int version;
        Bytes list;
        std::vector<Entry2> want;
        const char *error;
    };
    const uint64_t ones = ~uint64_t{0};
    // The first list, with base 0x1000: (0x10, 0x20) with byte 0x50 gives 0x1010 with size 0x10,
    // the empty pair with 0x51 is dropped, and the base becomes 0x8000 by a pair that has no
    // expression after it. Then (0, 4) with 0x52 gives 0x8000 with size 4. In .debug_loclists kind
    // 5 is the default location, unlike in .debug_rnglists, and is expected as address 0 and size
    // 0.
    std::vector<Case> cases = {
        {".debug_loc: base selection changes later entries; an empty pair is dropped",
         4,
         Buf()
             .u8(0x10)
             .u8(0x20)
             .u2(1)
             .u1(0x50)
             .u8(0x30)
             .u8(0x30)
             .u2(1)
             .u1(0x51)
             .u8(ones)
             .u8(0x8000)
             .u8(0)
             .u8(4)
             .u2(1)
             .u1(0x52)
             .u8(0)
             .u8(0)
             .b,
         {{0x1010, 0x10, 0x50}, {0x8000, 4, 0x52}},
         ""},
        {".debug_loc: only an empty pair",
         4,
         Buf().u8(0x30).u8(0x30).u2(1).u1(0x51).u8(0).u8(0).b,
         {},
         "Object is not available at this location in the code"},
        {".debug_loc: start above end",
         4,
         Buf().u8(0x40).u8(0x30).u2(1).u1(0x51).u8(0).u8(0).b,
         {},
         "Invalid .debug_loc section"},
        {".debug_loclists: default location kept beside ranged entries",
         5,
         Buf()
             .u1(4)
             .uleb(0)
             .uleb(8)
             .uleb(1)
             .u1(0x50)
             .u1(4)
             .uleb(9)
             .uleb(9)
             .uleb(1)
             .u1(0x53)
             .u1(5)
             .uleb(1)
             .u1(0x51)
             .u1(8)
             .u8(0x9000)
             .uleb(2)
             .uleb(1)
             .u1(0x52)
             .u1(0)
             .b,
         {{0x1000, 8, 0x50}, {0, 0, 0x51}, {0x9000, 2, 0x52}},
         ""},
        {".debug_loclists: unknown kind",
         5,
         Buf().u1(0x20).b,
         {},
         "Invalid .debug_loclists section"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Buf e;
        e.uleb(1).str("a.c").u8(0x1000);
        // As with the range lists, 12 skips the .debug_loclists header, while .debug_loc starts
        // with the list itself.
        e.uleb(2).str("v").u4(c.version < 5 ? 0 : 12);
        e.uleb(0);
        CraftedFile f;
        f.add(".debug_info", c.version < 5 ? unit_v4(e.b) : unit_v5(e.b))
            .add(".debug_abbrev", abbrev_table(loc_abbrevs(DW_FORM_sec_offset)));
        if (c.version < 5) {
            f.add(".debug_loc", c.list);
        } else {
            Buf l;
            l.u4(static_cast<uint32_t>(8 + c.list.size())).u2(5).u1(8).u1(0).u4(0).bytes(c.list);
            f.add(".debug_loclists", l.b);
        }
        DwarfCache *cache = build(f);
        ASSERT_NE(cache, nullptr);
        ObjectInfo *v = named(cache->units->unit_object, "v");
        ASSERT_NE(v, nullptr);
        std::vector<Entry2> got;
        // Both steps run inside the trap, reading the attribute and then walking the list it
        // points to, since a broken list is an error to compare and not a crash. The entries are
        // copied into got while pv is still alive.
        const std::string err = trapped([&] {
            PropertyValue pv;
            read_dwarf_object_property(nullptr, -1, v, DW_AT_location, &pv);
            // An expression that is not exactly one byte long is recorded as 0, a value no case
            // expects, so a wrongly read length shows up as a mismatch.
            for (DwarfExpressionEntry *x = dwarf_get_expression_list(&pv); x != nullptr;
                 x = x->next)
                got.push_back(
                    Entry2{x->addr, x->size, x->expr_size == 1 ? x->expr[0] : uint8_t{0}});
        });
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
        // The entries are compared only when no error is expected.
        if (*c.error == 0) {
            EXPECT_EQ(got, c.want);
        }
    }
}

// The transformer and machine stand-ins: the expression's one byte is the number of values the
// machine leaves on the stack.
void fake_transform(DebugContext *, int, DwarfExpressionEntry *) {}
// Pushes as many values as the first program byte says: 1 leaves 0x42, 2 leaves 0x42 and 0x43. It
// starts at the current stack depth, so arguments already pushed stay below the new values. The
// return value 0 reports success.
int fake_evaluate(LocationExpressionState *s) {
    const unsigned n = s->program[0];
    for (unsigned i = 0; i < n; i++)
        s->value_stack[s->stack_depth++] = 0x42 + i;
    return 0;
}

// Evaluates expressions held in the entries themselves, first without hooks and then with the two
// functions above. The order matters, as the "not available" check needs the hooks still unset.
TEST_F(DwarfAttrsTest, Evaluation) {
    Buf e;
    e.uleb(1).str("a.c").u8(0x1000);
    // Each expression is a length of 1 and one byte, which fake_evaluate takes as the number of
    // values to push: 1 for "one" and "use", 2 for "two".
    e.uleb(2).str("one").uleb(1).u1(1);
    e.uleb(2).str("two").uleb(1).u1(2);
    e.uleb(3).str("use").uleb(1).u1(1);
    e.uleb(0);
    DwarfCache *cache =
        build(CraftedFile()
                  .add(".debug_info", unit_v4(e.b))
                  .add(".debug_abbrev", abbrev_table(loc_abbrevs(DW_FORM_exprloc))));
    ASSERT_NE(cache, nullptr);
    ObjectInfo *cu = cache->units->unit_object;
    // Looks up the entry by name and returns the error text, or "" when v holds the result. Frame
    // -1 means no stack frame.
    auto eval = [&](const char *name, uint16_t attr, int frame, const uint64_t *args, unsigned cnt,
                    PropertyValue *v) {
        return trapped([&] {
            read_and_evaluate_dwarf_object_property_with_args(nullptr, frame, named(cu, name), attr,
                                                              args, cnt, v);
        });
    };
    PropertyValue v;
    // A single expression needs no list section.
    ASSERT_EQ(read_attr(named(cu, "one"), DW_AT_location, &v), "");
    DwarfExpressionEntry *x = nullptr;
    ASSERT_EQ(trapped([&] { x = dwarf_get_expression_list(&v); }), "");
    ASSERT_NE(x, nullptr);
    // Address 0 with size 0 marks a location that is not tied to a range of code, the same as the
    // default location in the list test.
    EXPECT_EQ(x->addr, 0u);
    EXPECT_EQ(x->size, 0u);
    EXPECT_EQ(x->next, nullptr);
    // Without the transformer and machine, and without frames.
    EXPECT_NE(eval("one", DW_AT_location, -1, nullptr, 0, &v).find("not available"),
              std::string::npos);
    // Frame 0 asks for a real frame, which cannot exist without a debug context. The error names
    // the frame although the hooks are also still unset.
    EXPECT_NE(eval("one", DW_AT_location, 0, nullptr, 0, &v).find("No such stack frame"),
              std::string::npos);
    DwarfEvaluationHooks hooks{};
    hooks.transform_expression = fake_transform;
    hooks.evaluate = fake_evaluate;
    dwarf_set_evaluation_hooks(&hooks);
    ASSERT_EQ(eval("one", DW_AT_location, -1, nullptr, 0, &v), "");
    // The form tells the caller that the value was computed by the expression and is not stored in
    // the file; 0x42 is the single value left on the stack.
    EXPECT_EQ(v.form, FORM_EVALUATED);
    EXPECT_EQ(v.value, 0x42u);
    EXPECT_NE(
        eval("two", DW_AT_location, -1, nullptr, 0, &v).find("Invalid DWARF expression stack"),
        std::string::npos);
    // A use location takes two arguments, so the call below that passes only the first must be
    // refused before anything is evaluated.
    const uint64_t args[2] = {7, 9};
    EXPECT_NE(
        eval("use", AT_use_location, -1, args, 1, &v).find("Invalid address of containing object"),
        std::string::npos);
    // Two arguments pushed, then one value from the machine: three left is a bad stack.
    EXPECT_NE(eval("use", AT_use_location, -1, args, 2, &v).find("Invalid DWARF expression stack"),
              std::string::npos);
}

} // namespace

namespace {

// .debug_aranges sets: a set of version 2 for the unit at offset 0 with the given tuples.
Bytes aranges_set(const std::vector<std::pair<uint64_t, uint64_t>> &tuples, uint16_t version = 2,
                  uint32_t unit = 0) {
    // Builds one complete set. The 12-byte header gets 4 bytes of padding so that the tuples start
    // at 16, a multiple of the tuple size of two 8-byte addresses. The caller supplies the closing
    // (0, 0) tuple.
    Buf b;
    b.u4(0).u2(version).u4(unit).u1(8).u1(0).u4(0); // header, padded to 16
    for (const auto &t : tuples)
        b.u8(t.first).u8(t.second);
    // The length is known only once the tuples are in place, so it is patched over the 0 written
    // first; it leaves out its own 4 bytes.
    b.put4(0, static_cast<uint32_t>(b.size() - 4));
    return b.b;
}

// Checks how the sets of two units become one index, and which range a lookup returns when
// several, or none, overlap the query.
TEST_F(DwarfAttrsTest, UnitIndexMergesAndSearches) {
    // Two units; the first unit's tuples: two adjacent ranges, a (0, 0) in the middle, a range
    // far away, one that would wrap past the top, and one large range that makes the largest
    // size big. A set of version 3 for the second unit is skipped.
    std::vector<Abbrev> abbrevs = {{1, DW_TAG_compile_unit, false, {{DW_AT_name, DW_FORM_string}}}};
    Buf e1;
    e1.uleb(1).str("a.c");
    Buf e2;
    e2.uleb(1).str("b.c");
    Bytes info = unit_v4(e1.b);
    // The second unit starts where the first ends: 11 bytes of header and 5 of entry, so at 16.
    // The aranges sets name their unit by this offset.
    const uint32_t second = static_cast<uint32_t>(info.size());
    Bytes u2 = unit_v4(e2.b);
    info.insert(info.end(), u2.begin(), u2.end());
    const uint64_t top = ~uint64_t{0} - 0xFF; // 0xFFFFFFFFFFFFFF00
    Bytes ar = aranges_set({{0x1000, 0x10},
                            {0x1010, 0x10},
                            {0, 0},
                            {0x9000, 0x10},
                            {top, 0x1000},
                            {0x100000, 0x200000},
                            {0, 0}});
    // If this set were read, the second unit would also cover 0x1000 to 0x10ff, and the lookup
    // from 0x1028 would find it instead of nothing.
    Bytes skipped = aranges_set({{0x1000, 0x100}, {0, 0}}, 3, second);
    Bytes other = aranges_set({{0x1018, 0x10}, {0, 0}}, 2, second);
    // The skipped set lies between two that are read, so the reader must step over it by its
    // length to reach the last one.
    ar.insert(ar.end(), skipped.begin(), skipped.end());
    ar.insert(ar.end(), other.begin(), other.end());
    DwarfCache *cache = build(CraftedFile()
                                  .add(".debug_info", info)
                                  .add(".debug_abbrev", abbrev_table(abbrevs))
                                  .add(".debug_aranges", ar));
    ASSERT_NE(cache, nullptr);
    CompUnit *a = nullptr, *b = nullptr;
    // Tells the units apart by their offset, so the test does not depend on their order in the
    // cache's list.
    for (CompUnit *u = cache->units; u != nullptr; u = u->next_in_cache)
        (u->desc.unit_offset == 0 ? a : b) = u;
    ASSERT_TRUE(a != nullptr && b != nullptr);
    // The query limits are inclusive. A NULL unit means that nothing may be found, and start and
    // size are then not compared.
    struct Case {
        uint64_t first, last;
        CompUnit *unit;
        uint64_t start, size;
    } cases[] = {
        {0x1000, 0x1000, a, 0x1000, 0x20}, // adjacent ranges merged
        {0x101f, 0x101f, a, 0x1000, 0x20}, // the lower start wins over the other unit's range
        {0x1020, 0x1027, b, 0x1018, 0x10}, // only the other unit's range reaches here
        {0x1028, 0x8fff, nullptr, 0, 0},
        {0x9000, 0x9000, a, 0x9000, 0x10}, // after a (0, 0) in the middle of the set
        {0x0fff, 0x1000, a, 0x1000, 0x20}, // a range overlapping the end of the query
        {0x150000, 0x150000, a, 0x100000, 0x200000},
        // The top range is cut at the top of the address space; searching near it must not wrap
        // start + largest size round to a small number.
        {~uint64_t{0}, ~uint64_t{0}, a, top, 0x100},
        {top + 0x80, top + 0x80, a, top, 0x100},
        {top - 1, top - 1, nullptr, 0, 0},
    };
    // Comparing start and size as well as the unit shows how the ranges were merged or cut, for
    // instance that 0x1000 and 0x1010 with size 0x10 each became one range of 0x20.
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << std::hex << "[0x" << c.first << ", 0x" << c.last << "]");
        CompUnitAddrRange *r = find_comp_unit_addr_range(cache, nullptr, c.first, c.last);
        if (c.unit == nullptr) {
            EXPECT_EQ(r, nullptr);
            continue;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->unit, c.unit);
        EXPECT_EQ(r->addr, c.start);
        EXPECT_EQ(r->size, c.size);
    }
    // The flag on the unit entry records that the unit's ranges came from .debug_aranges.
    EXPECT_NE(a->unit_object->flags & DOIF_aranges, 0u);
}

TEST_F(DwarfAttrsTest, UnitWithoutRangesTakesThemFromItsLineTable) {
    // No low PC, no ranges, no aranges: the index holds the spans between line rows.
    std::vector<Abbrev> abbrevs = {
        {1,
         DW_TAG_compile_unit,
         false,
         {{DW_AT_name, DW_FORM_string}, {DW_AT_stmt_list, DW_FORM_sec_offset}}}};
    Buf e;
    // The line program is at offset 0 of .debug_line.
    e.uleb(1).str("a.c").u4(0);
    // A version 4 line program: one file, rows at 0x2000 and 0x2010, end at 0x2020.
    Buf prog;
    // An extended opcode is written as 0, a length and the opcode. The length 9 covers the opcode
    // and its 8-byte address. The copy then emits the row at 0x2000.
    prog.u1(0).uleb(9).u1(DW_LNE_set_address).u8(0x2000).u1(DW_LNS_copy);
    prog.u1(DW_LNS_advance_pc).uleb(0x10).u1(DW_LNS_advance_line).sleb(1).u1(DW_LNS_copy);
    // Moves on to 0x2020 and ends the sequence there. That address is the first one past the code,
    // so it closes the last span without belonging to it.
    prog.u1(DW_LNS_advance_pc).uleb(0x10).u1(0).uleb(1).u1(DW_LNE_end_sequence);
    Buf hdr;
    // Minimum instruction length, operations per instruction, default statement flag, line base,
    // line range and opcode base. The opcode base 13 means that exactly 12 operand counts must
    // follow, one for each standard opcode.
    hdr.u1(1).u1(1).u1(1).u1(static_cast<uint8_t>(-5)).u1(14).u1(13);
    for (int n : {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1})
        hdr.u1(static_cast<uint64_t>(n));
    // The first 0 ends an empty directory list. The one file has directory, time and size 0, and
    // the last 0 ends the file list.
    hdr.u1(0).str("a.c").uleb(0).uleb(0).uleb(0).u1(0);
    Buf line;
    // The header length counts only the bytes after its own field, which is exactly hdr, so the
    // program begins right behind it. The total length is patched in once everything has been
    // added.
    line.u4(0).u2(4).u4(static_cast<uint32_t>(hdr.size())).bytes(hdr.b).bytes(prog.b);
    line.put4(0, static_cast<uint32_t>(line.size() - 4));
    DwarfCache *cache = build(CraftedFile()
                                  .add(".debug_info", unit_v4(e.b))
                                  .add(".debug_abbrev", abbrev_table(abbrevs))
                                  .add(".debug_line", line.b));
    ASSERT_NE(cache, nullptr);
    CompUnitAddrRange *r = find_comp_unit_addr_range(cache, nullptr, 0x2018, 0x2018);
    ASSERT_NE(r, nullptr);
    // The spans 0x2000 to 0x2010 and 0x2010 to 0x2020 touch and must come back as one range, so a
    // lookup in the second reports the start of the first.
    EXPECT_EQ(r->addr, 0x2000u);
    EXPECT_EQ(r->size, 0x20u);
    EXPECT_EQ(find_comp_unit_addr_range(cache, nullptr, 0x2020, 0x2020), nullptr);
}

TEST_F(DwarfAttrsTest, ShortArangesSetDoesNotReadTheNextOne) {
    // A set whose length ends inside its own header is skipped to its end; the next set is read.
    std::vector<Abbrev> abbrevs = {{1, DW_TAG_compile_unit, false, {{DW_AT_name, DW_FORM_string}}}};
    Buf e;
    e.uleb(1).str("a.c");
    // The short set takes 6 bytes; the next set's tuples start at offset 32, the next multiple
    // of twice the address size after its 12-byte header.
    Buf ar;
    // A length of 2 covers just the version, so the set ends at offset 6, before its unit offset
    // and address size.
    ar.u4(2).u2(2);
    const size_t at = ar.size();
    ar.u4(0).u2(2).u4(0).u1(8).u1(0);
    // The header runs from 6 to 18 and the padding from 18 to 32. The alignment counts from the
    // start of the section; counted from the start of the set, the tuples would be at 22.
    while (ar.size() < 32)
        ar.u1(0);
    ar.u8(0x3000).u8(0x10).u8(0).u8(0);
    // The length is measured from this set's own start: the section has 64 bytes, so it is 64 - 6
    // - 4 = 54.
    ar.put4(at, static_cast<uint32_t>(ar.size() - at - 4));
    CompUnitAddrRange *r = index_range(abbrevs, e.b, ar.b, 0x3008);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->addr, 0x3000u);
}

} // namespace

namespace {

// Producers whose aranges tuples follow the set header directly: a unit whose producer begins
// with "IAR " is read without the alignment padding, every other one with it. A tuple read from
// the wrong offset gives a different address, so the lookup at 0x4008 fails.
TEST_F(DwarfAttrsTest, IarProducerReadsTuplesWithoutPadding) {
    // The match is on the exact text "IAR " at the start of the name: case counts and so does the
    // space, while nothing needs to follow it.
    const struct {
        const char *producer; // nullptr: the unit names none
        bool padded;
    } cases[] = {
        {"IAR ANSI C/C++ Compiler V9.30", false},
        {"IAR ", false},
        {"GNU C17 12.2.0", true},
        {"IARcc 1.0", true}, // no space after the name
        {"iar ANSI C", true},
        {nullptr, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.producer != nullptr ? c.producer : "(no producer)");
        // Made anew for each case, because a case with a producer adds an attribute to it.
        std::vector<Abbrev> abbrevs = {
            {1, DW_TAG_compile_unit, false, {{DW_AT_name, DW_FORM_string}}}};
        Buf e;
        e.uleb(1).str("a.c");
        // The attribute goes after the name in the abbreviation and its string after the name in
        // the entry; the two orders must agree, since the entry bytes carry no tags of their own.
        if (c.producer != nullptr) {
            abbrevs[0].attrs.push_back({DW_AT_producer, DW_FORM_string});
            e.str(c.producer);
        }
        Buf ar;
        ar.u4(0).u2(2).u4(0).u1(8).u1(0); // 12 bytes of header
        // The tuples begin at 16 with this padding and at 12 without it.
        if (c.padded)
            ar.u4(0);
        ar.u8(0x4000).u8(0x10).u8(0).u8(0);
        ar.put4(0, static_cast<uint32_t>(ar.size() - 4));
        CompUnitAddrRange *r = index_range(abbrevs, e.b, ar.b, 0x4008);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->addr, 0x4000u);
        EXPECT_EQ(r->size, 0x10u);
        // Confirms that the range was taken from the crafted set: the unit has no low PC, range
        // list or line table to supply one.
        EXPECT_NE(r->unit->unit_object->flags & DOIF_aranges, 0u);
    }
}

} // namespace
