// The section reader and form decoding on crafted DWARF: bad units, abbreviations, forms and
// lengths give their errors with the section and offset named; good forms decode (the
// DWARF 5 index forms, flag_present, implicit constants); the cursor's first error sticks.
#include <cinttypes>

#include "dwarf_test_support.h"
#include "services/dwarf/dwarf_forms.h"
#include "services/dwarf/dwarf_io.h"

using namespace dwarf_test;

namespace {

// The reader's calls take no handle, so a section entered in a test stays current after a trap
// cuts the read short. TearDown therefore leaves the section first and then invalidates the ELF
// files, so that the next test starts without either.
class DwarfIoTest : public ::testing::Test {
  protected:
    void SetUp() override { ini_events_queue(); }
    void TearDown() override {
        dio_exit_section();
        elf_invalidate();
    }
    elf_test::TempDir dir;
    // Number of the next file. It grows with each build, so a test that builds several times
    // writes "f0", "f1" and so on and does not overwrite a file it has already opened.
    int n = 0;
    // Builds a file from the sections and returns its cache or the error text.
    DwarfCache *build(const CraftedFile &f, std::string *error) {
        return open_cache(f.write(dir, "f" + std::to_string(n++)), error);
    }
};

// A compile unit with a name, and a child variable with a type reference.
const std::vector<Abbrev> kAbbrevs = {
    {1, DW_TAG_compile_unit, true, {{DW_AT_name, DW_FORM_string}, {DW_AT_language, DW_FORM_data1}}},
    {2, DW_TAG_variable, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_type, DW_FORM_ref4}}},
    {3, DW_TAG_base_type, false, {{DW_AT_name, DW_FORM_string}}},
};

// Offsets assume the 11-byte DWARF 4 header. The unit entry takes 7 bytes (code, "cu.c" with its
// NUL, language) and ends at 0x12. The variable takes another 7 (code, "v" with its NUL, 4-byte
// reference) and ends at 0x19, where the base type starts. Changing a name's length here moves
// that offset, and the reference has to follow.
Bytes good_entries() {
    Buf b;
    b.uleb(1).str("cu.c").u1(DW_LANG_C99);
    b.uleb(2).str("v").u4(0x19); // the base type below, unit-relative
    b.uleb(3).str("int");
    b.uleb(0);
    return b.b;
}

TEST_F(DwarfIoTest, GoodUnitReads) {
    std::string error;
    DwarfCache *cache = build(CraftedFile()
                                  .add(".debug_info", unit_v4(good_entries()))
                                  .add(".debug_abbrev", abbrev_table(kAbbrevs)),
                              &error);
    ASSERT_NE(cache, nullptr) << error;
    // The unit entry comes with the cache; its children are asked for separately through
    // get_dwarf_children.
    ObjectInfo *cu = cache->units->unit_object;
    EXPECT_STREQ(cu->name, "cu.c");
    ObjectInfo *v = get_dwarf_children(cu);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->name, "v");
    ASSERT_NE(v->type, nullptr);
    EXPECT_STREQ(v->type->name, "int");
    // The unit starts at offset 0 of the section, so the unit-relative reference 0x19 and the
    // object's id are the same number.
    EXPECT_EQ(v->type->id, 0x19u);
}

// One malformed input: the raw sections to write and the text expected in the error. An empty str
// means that the file gets no .debug_str section at all, which is itself one of the cases.
struct BadCase {
    const char *what;
    Bytes info;
    Bytes abbrev;
    Bytes str;
    const char *error; // text the error must contain
    int code;
};

Bytes entries(std::initializer_list<Bytes> parts) {
    Buf b;
    for (const Bytes &p : parts)
        b.bytes(p);
    return b.b;
}

// The entry for abbreviation 1 of kAbbrevs, 7 bytes long. That abbreviation announces children, so
// bytes put after it are read as child entries.
Bytes cu_entry() {
    return Buf().uleb(1).str("cu.c").u1(DW_LANG_C99).b;
}

std::vector<BadCase> bad_cases() {
    std::vector<BadCase> v;
    Bytes abbrevs = abbrev_table(kAbbrevs);
    {
        Bytes u = unit_v4(good_entries());
        // The 6 bytes cut are the base type entry (code and "int" with its NUL, 5 bytes) and the
        // closing null entry.
        u.resize(u.size() - 6); // the length still claims the whole unit
        v.push_back({"truncated unit", u, abbrevs, {}, "Unit extends beyond", ERR_EOF});
    }
    // The table defines codes 1 to 3, so 9 after a well-formed unit entry has no definition.
    v.push_back({"unknown abbreviation code",
                 unit_v4(entries({cu_entry(), Buf().uleb(9).b})),
                 abbrevs,
                 {},
                 "Invalid abbreviation code",
                 ERR_INV_DWARF});
    // One above 0xFFFFFF. The other side of the limit is covered in AbbreviationSectionLookup,
    // where 0xFFFFFF itself is accepted.
    v.push_back({"abbreviation code above 0xFFFFFF",
                 unit_v4(Buf().uleb(0x1000000).b),
                 abbrev_table({{0x1000000, DW_TAG_compile_unit, false, {}}}),
                 {},
                 "Invalid abbreviation table",
                 ERR_INV_DWARF});
    // The two definitions are identical, yet a repeated code is still an error and not a harmless
    // duplicate.
    v.push_back({"abbreviation code twice",
                 unit_v4(cu_entry()),
                 abbrev_table({kAbbrevs[0], kAbbrevs[0]}),
                 {},
                 "Invalid abbreviation table",
                 ERR_INV_DWARF});
    // The entry's bytes do not fit this abbreviation, but that does not matter: the error expected
    // is about the table.
    v.push_back({"attribute code above 0xFFFF",
                 unit_v4(cu_entry()),
                 abbrev_table({{1, DW_TAG_compile_unit, false, {{0x10000, DW_FORM_data1}}}}),
                 {},
                 "Invalid abbreviation table",
                 ERR_INV_DWARF});
    {
        Abbrev a{1, DW_TAG_compile_unit, false, {{DW_AT_location, DW_FORM_block1}}};
        // The block claims 200 bytes and a single one follows.
        v.push_back({"block past the end",
                     unit_v4(Buf().uleb(1).u1(200).u1(0).b),
                     abbrev_table({a}),
                     {},
                     "past the end",
                     ERR_EOF});
        Abbrev w{1, DW_TAG_compile_unit, false, {{DW_AT_location, DW_FORM_exprloc}}};
        // A length that would wrap the position round to the unit's start.
        v.push_back({"block length that wraps",
                     unit_v4(Buf().uleb(1).uleb(0xFFFFFFFFFFFFFFF0ull).u1(0).b),
                     abbrev_table({w}),
                     {},
                     "past the end",
                     ERR_EOF});
        // The same in a DWARF 5 unit, where the first entry is skipped by form sizes first.
        v.push_back({"skipped block length that wraps",
                     unit_v5(Buf().uleb(1).uleb(0xFFFFFFFFFFFFFFF0ull).u1(0).b),
                     abbrev_table({w}),
                     {},
                     "past the end",
                     ERR_EOF});
    }
    {
        Abbrev a{1, DW_TAG_compile_unit, false, {{DW_AT_name, DW_FORM_string}}};
        // Both characters belong to the string and the section ends after them, so the search for
        // the NUL runs into the end.
        Bytes u = unit_v4(Buf().uleb(1).u1('x').u1('y').b);
        v.push_back({"string without NUL", u, abbrev_table({a}), {}, "past the end", ERR_EOF});
        Abbrev s{1, DW_TAG_compile_unit, false, {{DW_AT_name, DW_FORM_strp}}};
        // "abc" with its NUL fills offsets 0 to 3, so 4 is the first offset outside the section.
        v.push_back({"strp at the end of .debug_str", unit_v4(Buf().uleb(1).u4(4).b),
                     abbrev_table({s}), Buf().str("abc").b, "Invalid FORM_STRP attribute",
                     ERR_INV_DWARF});
        // Offset 1 lies inside the section, so a range check alone would pass; the string "bc"
        // still has no NUL before the section ends.
        v.push_back({"strp into a string without NUL", unit_v4(Buf().uleb(1).u4(1).b),
                     abbrev_table({s}), Bytes{'a', 'b', 'c'}, "Invalid FORM_STRP attribute",
                     ERR_INV_DWARF});
        // The offset is 0, which would be valid in any non-empty string section, so it is the
        // section's absence that is reported.
        v.push_back({"strp without .debug_str",
                     unit_v4(Buf().uleb(1).u4(0).b),
                     abbrev_table({s}),
                     {},
                     "Section .debug_str not found",
                     ERR_INV_DWARF});
    }
    {
        Abbrev a{1, DW_TAG_compile_unit, false, {{DW_AT_name, DW_FORM_indirect}}};
        // An indirect form takes the real form from the entry. Naming itself there is refused as
        // an invalid form, which keeps the decoding to a single step of indirection.
        v.push_back({"indirect naming indirect",
                     unit_v4(Buf().uleb(1).uleb(DW_FORM_indirect).b),
                     abbrev_table({a}),
                     {},
                     "Invalid FORM code 0x0016",
                     ERR_INV_DWARF});
        Abbrev b{1, DW_TAG_compile_unit, false, {{DW_AT_name, 0x7f}}};
        // No value follows the code, since the size of an unknown form cannot be known; the error
        // has to come from the form and not from a failed read.
        v.push_back({"unknown form",
                     unit_v4(Buf().uleb(1).b),
                     abbrev_table({b}),
                     {},
                     "Invalid FORM code 0x007f",
                     ERR_INV_DWARF});
    }
    // The unit is 25 bytes long, far short of 0x400. The reference is unit-relative, so the unit's
    // own size is the limit.
    v.push_back({"reference beyond the unit",
                 unit_v4(entries({cu_entry(), Buf().uleb(2).str("v").u4(0x400).b})),
                 abbrevs,
                 {},
                 "Invalid REF attribute value",
                 ERR_INV_DWARF});
    {
        Abbrev a{1, DW_TAG_compile_unit, false, {{DW_AT_low_pc, DW_FORM_addrx}}};
        // The index is 0 here and in the next two cases, the first slot of any table. What fails
        // is finding the table, not the range of the index.
        v.push_back({"addrx without .debug_addr",
                     unit_v5(Buf().uleb(1).uleb(0).b),
                     abbrev_table({a}),
                     {},
                     "Invalid FORM_ADDRX attribute",
                     ERR_INV_DWARF});
        Abbrev s{1, DW_TAG_compile_unit, false, {{DW_AT_name, DW_FORM_strx1}}};
        v.push_back({"strx without string offsets",
                     unit_v5(Buf().uleb(1).u1(0).b),
                     abbrev_table({s}),
                     {},
                     "Invalid FORM_STRX attribute",
                     ERR_INV_DWARF});
        Abbrev r{1, DW_TAG_compile_unit, false, {{DW_AT_ranges, DW_FORM_rnglistx}}};
        v.push_back({"rnglistx without a list table",
                     unit_v5(Buf().uleb(1).uleb(0).b),
                     abbrev_table({r}),
                     {},
                     "Invalid FORM_RNGLISTX attribute",
                     ERR_INV_DWARF});
    }
    {
        // A sibling that points back at the entry itself would read it for ever.
        Abbrev cu{1, DW_TAG_compile_unit, true, {}};
        Abbrev st{2, DW_TAG_structure_type, true, {{DW_AT_sibling, DW_FORM_ref4}}};
        // The unit entry has no attributes and takes the one byte at 11, so the structure entry
        // starts at 12, which is the 0xc given as its own sibling.
        v.push_back({"sibling pointing backwards",
                     unit_v4(Buf().uleb(1).uleb(2).u4(0xc).uleb(0).uleb(0).b),
                     abbrev_table({cu, st}),
                     {},
                     "Invalid sibling reference",
                     ERR_INV_DWARF});
    }
    {
        Abbrev cu{1, DW_TAG_compile_unit, true, {}};
        Abbrev st{2, DW_TAG_structure_type, true, {}};
        Buf b;
        b.uleb(1);
        // Neither abbreviation has attributes, so each code is a whole entry that opens one more
        // level, and no null entry closes any of them. The 600 levels must exceed the reader's
        // nesting limit; if that limit is raised above them, this count has to grow too.
        for (int i = 0; i < 600; i++)
            b.uleb(2);
        v.push_back({"entries nested too deeply",
                     unit_v4(b.b),
                     abbrev_table({cu, st}),
                     {},
                     "nested too deeply",
                     ERR_INV_DWARF});
    }
    {
        Abbrev cu{1, DW_TAG_compile_unit, true, {}};
        // Code 1 comes twice, so the second unit entry is read as a child of the first.
        v.push_back({"unit entry inside a unit",
                     unit_v4(Buf().uleb(1).uleb(1).uleb(0).uleb(0).b),
                     abbrev_table({cu}),
                     {},
                     "Invalid unit entry inside a unit",
                     ERR_INV_DWARF});
    }
    // Code 3 is defined and its entry is well formed, but its tag is a base type, which cannot
    // open a unit.
    v.push_back({"first entry not a unit entry",
                 unit_v4(Buf().uleb(3).str("int").uleb(0).b),
                 abbrevs,
                 {},
                 "Invalid unit",
                 ERR_INV_DWARF});
    {
        Abbrev a{1, DW_TAG_compile_unit, false, {{DW_AT_type, DW_FORM_ref_sig8}}};
        // The signature 42 belongs to no type unit in the file, so there is nothing to resolve it
        // to.
        v.push_back({"type signature without type units",
                     unit_v4(Buf().uleb(1).u8(42).b),
                     abbrev_table({a}),
                     {},
                     "Invalid type unit reference",
                     ERR_INV_DWARF});
    }
    return v;
}

TEST_F(DwarfIoTest, BadUnitsGiveDesignedErrors) {
    // The checks are EXPECT and not ASSERT, so one failing case does not hide the rest; the case's
    // name goes into each message.
    for (const BadCase &c : bad_cases()) {
        CraftedFile f;
        f.add(".debug_info", c.info).add(".debug_abbrev", c.abbrev);
        if (!c.str.empty())
            f.add(".debug_str", c.str);
        std::string error;
        DwarfCache *cache = build(f, &error);
        EXPECT_EQ(cache, nullptr) << c.what;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
        // Besides its own text, the message must name a debug section, which tells a user where in
        // the file the damage is.
        EXPECT_NE(error.find("section .debug_"), std::string::npos) << c.what << ": " << error;
        (void)c.code;
    }
}

TEST_F(DwarfIoTest, ErrorCodesAndStoredBuildError) {
    CraftedFile f;
    Bytes u = unit_v4(good_entries());
    u.resize(u.size() - 6);
    f.add(".debug_info", u).add(".debug_abbrev", abbrev_table(kAbbrevs));
    // Opened directly and not through build, because both requests below have to go to the same
    // ElfFile.
    ElfFile *file = elf_open(f.write(dir, "trunc").c_str());
    ASSERT_NE(file, nullptr);
    Trap t1, t2;
    // trap_run returns false when the body raised an error, so ASSERT_FALSE here demands a
    // failure.
    ASSERT_FALSE(trap_run(&t1, [&] { get_dwarf_cache(file); }));
    EXPECT_EQ(get_error_code(t1.error), ERR_EOF);
    std::string first = errno_to_str(t1.error);
    // The second request raises the stored error without reading the file again.
    ASSERT_FALSE(trap_run(&t2, [&] { get_dwarf_cache(file); }));
    EXPECT_EQ(errno_to_str(t2.error), first);
    EXPECT_EQ(get_error_code(t2.error), ERR_EOF);
}

TEST_F(DwarfIoTest, AbbreviationSectionLookup) {
    std::string error;
    EXPECT_EQ(build(CraftedFile().add(".debug_info", unit_v4(good_entries())), &error), nullptr);
    EXPECT_NE(error.find("Section .debug_abbrev not found"), std::string::npos) << error;
    Bytes a = abbrev_table(kAbbrevs);
    // Even two identical sections are refused; the reader does not quietly take the first.
    EXPECT_EQ(build(CraftedFile()
                        .add(".debug_info", unit_v4(good_entries()))
                        .add(".debug_abbrev", a)
                        .add(".debug_abbrev", a),
                    &error),
              nullptr);
    EXPECT_NE(error.find("More than one .debug_abbrev section"), std::string::npos) << error;
    // The highest code the table takes, alone in a table: indexed without a 16M-slot array.
    Abbrev big{0xFFFFFF, DW_TAG_compile_unit, false, {{DW_AT_name, DW_FORM_string}}};
    DwarfCache *cache = build(CraftedFile()
                                  .add(".debug_info", unit_v4(Buf().uleb(0xFFFFFF).str("x").b))
                                  .add(".debug_abbrev", abbrev_table({big})),
                              &error);
    ASSERT_NE(cache, nullptr) << error;
    EXPECT_STREQ(cache->units->unit_object->name, "x");
}

// A DWARF 5 unit in the forms clang emits: strx1 names through .debug_str_offsets, addrx low
// PCs through .debug_addr, flag_present flags, an implicit constant, data16 and an attribute
// given through DW_FORM_indirect.
TEST_F(DwarfIoTest, Dwarf5IndexFormsAndFlags) {
    // The name's index precedes the base it is relative to, so a reader that takes the attributes
    // strictly in order meets the index first. The language has its value in the abbreviation and
    // takes no bytes in the entry.
    Abbrev cu{1,
              DW_TAG_compile_unit,
              true,
              {{DW_AT_name, DW_FORM_strx1},
               {DW_AT_str_offsets_base, DW_FORM_sec_offset},
               {DW_AT_addr_base, DW_FORM_sec_offset},
               {DW_AT_low_pc, DW_FORM_addrx},
               {DW_AT_language, DW_FORM_implicit_const, DW_LANG_C11}}};
    // The 16-byte value comes last, so its width decides where the next entry starts; a wrong
    // width would misplace the null entry that ends the children.
    Abbrev fn{2,
              DW_TAG_subprogram,
              false,
              {{DW_AT_name, DW_FORM_strx1},
               {DW_AT_external, DW_FORM_flag_present},
               {DW_AT_declaration, DW_FORM_indirect},
               {DW_AT_low_pc, DW_FORM_addrx1},
               {DW_AT_high_pc, DW_FORM_data4},
               {0x2000, DW_FORM_data16}}};
    Buf str;
    // "unit.c" with its NUL takes 7 bytes, so "func" starts at 7, the second offset in the table
    // below.
    str.str("unit.c").str("func");
    Buf offsets; // header, then the two offsets
    // The length 12 counts what follows it: version 2, padding 2 and two 4-byte offsets. The
    // offsets start 8 bytes into the section, which is the base the unit entry gives.
    offsets.u4(12).u2(5).u2(0).u4(0).u4(7);
    Buf addr; // header, then two addresses
    // The length 20 is version 2, address size 1, segment selector size 1 and two 8-byte
    // addresses. This header is 8 bytes as well, so the address base is also 8.
    addr.u4(20).u2(5).u1(8).u1(0).u8(0x1000).u8(0x2000);
    Buf e;
    // In order: code 1, name index 0, the two bases, and low PC index 0, which selects 0x1000.
    e.uleb(1).u1(0).u4(8).u4(8).uleb(0);
    // Code 2 and name index 1. The external flag takes no bytes, and the indirect declaration
    // takes just its form code. Then come low PC index 1, which selects 0x2000, and the size 0x40.
    e.uleb(2).u1(1).uleb(DW_FORM_flag_present).u1(1).u4(0x40);
    for (int i = 0; i < 16; i++)
        e.u1(i);
    e.uleb(0);
    std::string error;
    DwarfCache *cache = build(CraftedFile()
                                  .add(".debug_info", unit_v5(e.b))
                                  .add(".debug_abbrev", abbrev_table({cu, fn}))
                                  .add(".debug_str", str.b)
                                  .add(".debug_str_offsets", offsets.b)
                                  .add(".debug_addr", addr.b),
                              &error);
    ASSERT_NE(cache, nullptr) << error;
    CompUnit *unit = cache->units;
    EXPECT_STREQ(unit->unit_object->name, "unit.c");
    EXPECT_EQ(unit->language, DW_LANG_C11);
    EXPECT_EQ(unit->unit_object->low_pc, 0x1000u);
    ObjectInfo *f = get_dwarf_children(unit->unit_object);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->name, "func");
    // flag_present reads as true: external and declaration are set.
    EXPECT_EQ(f->flags & (DOIF_external | DOIF_declaration), DOIF_external | DOIF_declaration);
    EXPECT_EQ(f->low_pc, 0x2000u);
    EXPECT_EQ(f->high_pc, 0x2040u); // data form: an offset from the low PC
}

// Direct cursor checks on a loaded section: widths, LEB128, sticky errors, the error text.
TEST_F(DwarfIoTest, CursorReadsAndStickyError) {
    Buf data;
    // These fields take 1, 2, 3, 4 and 8 bytes, so the 2-byte value starts at offset 1, where the
    // test enters the section again further down.
    data.u1(0x7f).u2(0x1234).n(0x563412, 3).u4(0xdeadbeef).u8(0x0102030405060708ull);
    // 0x80 has the continuation bit set and promises another byte, but the section ends there.
    data.uleb(624485).sleb(-123456).str("").str("abc").u1(0x80); // last: unterminated
    CraftedFile f;
    f.add(".debug_blob", data.b);
    ElfFile *file = elf_open(f.write(dir, "blob").c_str());
    ASSERT_NE(file, nullptr);
    ElfSection *sec = nullptr;
    // Section 0 is the reserved null entry of an ELF section table, so the search starts at 1.
    for (uint32_t i = 1; i < file->section_cnt; i++) {
        if (file->sections[i].name != nullptr && strcmp(file->sections[i].name, ".debug_blob") == 0)
            sec = file->sections + i;
    }
    ASSERT_NE(sec, nullptr);
    std::string text = trapped([&] {
        dio_enter_section(nullptr, sec, 0);
        EXPECT_EQ(dio_address_size(), 8);
        EXPECT_EQ(dio_read_u1(), 0x7f);
        EXPECT_EQ(dio_read_u2(), 0x1234);
        EXPECT_EQ(dio_read_u3(), 0x563412u);
        EXPECT_EQ(dio_read_u4(), 0xdeadbeefu);
        EXPECT_EQ(dio_read_u8(), 0x0102030405060708ull);
        EXPECT_EQ(dio_read_u8leb128(), 624485u);
        EXPECT_EQ(dio_read_s8leb128(), -123456);
        // An empty string comes back as a null pointer, not as "", so callers must be ready for
        // null.
        EXPECT_EQ(dio_read_string(), nullptr);
        EXPECT_STREQ(dio_read_string(), "abc");
        // This read raises the error the checks below examine, so nothing may be added after it in
        // this body.
        dio_read_u8leb128();
    });
    EXPECT_NE(text.find("section .debug_blob, offset 0x"), std::string::npos) << text;
    EXPECT_EQ(dio_get_pos(), sec->size); // an unterminated number stops at the end
    // The first error sticks: a valid move and read raise it again.
    std::string again = trapped([&] {
        dio_set_pos(0);
        dio_read_u1();
    });
    // The whole text must match, offset included: the error raised again describes the place of
    // the first failure, not the position just set.
    EXPECT_EQ(again, text);
    // Entering anew clears it; entering beyond the end fails.
    EXPECT_EQ(trapped([&] {
                  dio_enter_section(nullptr, sec, 1);
                  EXPECT_EQ(dio_read_u2(), 0x1234);
              }),
              "");
    std::string beyond = trapped([&] { dio_enter_section(nullptr, sec, sec->size + 1); });
    EXPECT_NE(beyond.find("Invalid offset in '.debug_blob' section"), std::string::npos);
    EXPECT_NE(trapped([&] {
                  // Entering again is needed here and in the next check, or an error left by the
                  // step before could be raised in place of the expected one.
                  dio_enter_section(nullptr, sec, 0);
                  dio_skip(sec->size + 1);
              }).find("past the end"),
              std::string::npos);
    EXPECT_NE(trapped([&] {
                  dio_enter_section(nullptr, sec, 0);
                  // 3 is not an address width the reader accepts.
                  dio_read_address_x(nullptr, 3);
              }).find("Invalid data size"),
              std::string::npos);
}

// DWARF 1: a .debug section needs no abbreviations; a unit's size comes from its sibling.
Bytes v1_entry(uint16_t tag, std::initializer_list<std::pair<uint16_t, Bytes>> attrs) {
    // DWARF 1 entries describe themselves: a length, a tag, then attribute words that hold both
    // name and form, with the form in the low four bits. 0x0038, for example, is form 8, a string.
    // The caller passes the values already encoded to match.
    Buf body;
    body.u2(tag);
    for (const auto &a : attrs)
        body.u2(a.first).bytes(a.second);
    Buf e;
    // The length counts its own 4 bytes, hence the + 4.
    e.u4(body.size() + 4).bytes(body.b);
    return e.b;
}

TEST_F(DwarfIoTest, Dwarf1Units) {
    // attribute words: sibling 0x0012 (ref), name 0x0038 (string), fund type 0x0055 (data2),
    // mod fund type 0x0063 (block2).
    Bytes var = v1_entry(0x0034, {{0x0038, Buf().str("p").b},
                                  {0x0063, Buf().u2(3).u1(1).u2(7).b}}); // pointer to code 7
    Bytes cu_body_end;
    // The sibling is written as 0 for now, because its value depends on the sizes of both entries.
    // It comes first so that its place is fixed: length 4, tag 2 and attribute word 2 put it at
    // offset 8.
    Bytes cu = v1_entry(0x0011, {{0x0012, Buf().u4(0).b}, {0x0038, Buf().str("one.c").b}});
    // The sibling of the unit entry is the end of the unit: after the entry, the variable and a
    // null entry.
    uint32_t end = static_cast<uint32_t>(cu.size() + var.size() + 4);
    Buf unit;
    // A null entry is a bare length of 4, covering nothing but itself.
    unit.bytes(cu).bytes(var).u4(4);
    unit.put4(8, end);
    std::string error;
    DwarfCache *cache = build(CraftedFile().add(".debug", unit.b), &error);
    ASSERT_NE(cache, nullptr) << error;
    CompUnit *u = cache->units;
    EXPECT_EQ(u->desc.version, 1);
    EXPECT_EQ(u->desc.unit_size, end);
    EXPECT_STREQ(u->unit_object->name, "one.c");
    ObjectInfo *p = get_dwarf_children(u->unit_object);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->name, "p");
    ASSERT_NE(p->type, nullptr);
    // The modifier byte becomes a pointer type object of its own, whose type is the fundamental
    // type with code 7.
    EXPECT_EQ(p->type->tag, TAG_mod_pointer);
    ASSERT_NE(p->type->type, nullptr);
    EXPECT_EQ(p->type->type->tag, TAG_fund_type);
    EXPECT_EQ(p->type->type->type_code, 7);

    // No sibling on the unit entry.
    Buf nosib;
    // Without a sibling the reader has nothing to take the unit's size from, so the unit is
    // refused.
    nosib.bytes(v1_entry(0x0011, {{0x0038, Buf().str("two.c").b}}));
    EXPECT_EQ(build(CraftedFile().add(".debug", nosib.b), &error), nullptr);
    EXPECT_NE(error.find("Missing compilation unit sibling attribute"), std::string::npos) << error;

    // A modified type block too short for its fundamental type code.
    Bytes shortvar = v1_entry(0x0034, {{0x0063, Buf().u2(1).u1(1).b}});
    Bytes cu2 = v1_entry(0x0011, {{0x0012, Buf().u4(0).b}});
    Buf unit2;
    unit2.bytes(cu2).bytes(shortvar).u4(4);
    // Taken after the null entry is appended, so the size is the true end of the unit, 27. With a
    // valid sibling in place, the short block is what gets reported.
    unit2.put4(8, static_cast<uint32_t>(unit2.size()));
    EXPECT_EQ(build(CraftedFile().add(".debug", unit2.b), &error), nullptr);
    EXPECT_NE(error.find("Invalid size of modified type attribute"), std::string::npos) << error;
}

} // namespace
