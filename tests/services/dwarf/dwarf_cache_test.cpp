// The DWARF cache and object summaries: lazy subtrees read on demand, lookups by ID and parents,
// DWZ files (and links to the file itself or between two files refused without locking), the
// attribute rules (high PC offsets, default types, references), and the public-name table.
#include "dwarf_test_support.h"
#include "services/dwarf/dwarf_objects.h"

using namespace dwarf_test;

namespace {

class DwarfCacheTest : public ::testing::Test {
  protected:
    void SetUp() override { ini_events_queue(); }
    void TearDown() override { elf_invalidate(); }
    elf_test::TempDir dir;
    int n = 0;
    DwarfCache *build(const CraftedFile &f, std::string *error) {
        return open_cache(f.write(dir, "f" + std::to_string(n++)), error);
    }
};

ObjectInfo *child_named(ObjectInfo *parent, const char *name) {
    for (ObjectInfo *c = get_dwarf_children(parent); c != nullptr; c = c->sibling) {
        if (c->name != nullptr && strcmp(c->name, name) == 0)
            return c;
    }
    return nullptr;
}

ObjectInfo *find_in_units(DwarfCache *cache, const char *name) {
    for (CompUnit *u = cache->units; u != nullptr; u = u->next_in_cache) {
        if (u->unit_object->tag != DW_TAG_compile_unit)
            continue;
        if (ObjectInfo *o = child_named(u->unit_object, name))
            return o;
    }
    return nullptr;
}

TEST_F(DwarfCacheTest, LazySubtreesAreReadOnDemand) {
    if (!have_fixture("gcc_big"))
        GTEST_SKIP() << "fixture not built";
    std::string error;
    DwarfCache *cache = open_cache(fixture("gcc_big"), &error);
    ASSERT_NE(cache, nullptr) << error;
    EXPECT_EQ(cache->lazy, 1u);
    CompUnit *unit = cache->units;
    ObjectInfo *st = nullptr;
    for (ObjectInfo *c = unit->unit_object->children; c != nullptr; c = c->sibling) {
        if (c->tag == DW_TAG_structure_type && c->name != nullptr && strcmp(c->name, "big777") == 0)
            st = c;
    }
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->flags & DOIF_children_loaded, 0u);
    // The member right after the structure's own entry: found by ID, read alone.
    ElfSection *section = unit->desc.section;
    ObjectInfo *first = nullptr;
    for (uint64_t id = st->id + 1; id < st->id + 64 && first == nullptr; id++)
        first = find_object(section, id);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->tag, 0x0d); // DW_TAG_member
    EXPECT_STREQ(first->name, "a");
    EXPECT_EQ(get_dwarf_parent(first), st);
    ObjectInfo *c = get_dwarf_children(st);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c, first);
    EXPECT_NE(st->flags & DOIF_children_loaded, 0u);
    int members = 0;
    for (; c != nullptr; c = c->sibling)
        members++;
    EXPECT_EQ(members, 10);
    EXPECT_EQ(find_object(section, st->id + 100000000), nullptr);
}

TEST_F(DwarfCacheTest, DwzFileIsLockedAndResolved) {
    if (!have_fixture("dwz/prog_a"))
        GTEST_SKIP() << "fixture not built";
    std::string error;
    DwarfCache *cache = open_cache(fixture("dwz/prog_a"), &error);
    ASSERT_NE(cache, nullptr) << error;
    ElfFile *dwz = cache->file->dwz_file;
    ASSERT_NE(dwz, nullptr);
    EXPECT_EQ(dwz->lock_cnt, 1);
    ASSERT_NE(dwz->dwarf_cache, nullptr);
    // A second program sharing the DWZ file locks it once more.
    DwarfCache *other = open_cache(fixture("dwz/prog_b"), &error);
    ASSERT_NE(other, nullptr) << error;
    EXPECT_EQ(other->file->dwz_file, dwz);
    EXPECT_EQ(dwz->lock_cnt, 2);
    // Names and types that live in the DWZ file, through DW_FORM_GNU_strp_alt and
    // DW_FORM_GNU_ref_alt.
    CompUnit *cu = nullptr;
    for (CompUnit *u = cache->units; u != nullptr; u = u->next_in_cache) {
        if (u->unit_object->tag == DW_TAG_compile_unit)
            cu = u;
    }
    ASSERT_NE(cu, nullptr);
    ASSERT_NE(cu->producer, nullptr);
    EXPECT_EQ(std::string(cu->producer).rfind("GNU C", 0), 0u) << cu->producer;
    ObjectInfo *shape_area = find_in_units(cache, "shape_area");
    ASSERT_NE(shape_area, nullptr);
    ASSERT_NE(shape_area->type, nullptr);
    EXPECT_STREQ(shape_area->type->name, "int");
    EXPECT_EQ(shape_area->type->unit->file, dwz);
}

TEST_F(DwarfCacheTest, DwzLinksToItselfOrEachOtherAreRefused) {
    Bytes info = unit_v4(Buf().uleb(1).str("x.c").uleb(0).b);
    Bytes abbrev = abbrev_table({{1, DW_TAG_compile_unit, true, {{DW_AT_name, DW_FORM_string}}}});
    auto link = [](const std::string &path) {
        Buf b;
        b.str(path).u4(0x12345678);
        return b.b;
    };
    std::string self = dir.file("self");
    CraftedFile()
        .add(".debug_info", info)
        .add(".debug_abbrev", abbrev)
        .add(".gnu_debugaltlink", link(self))
        .write(dir, "self");
    std::string a = dir.file("a"), b = dir.file("b");
    CraftedFile()
        .add(".debug_info", info)
        .add(".debug_abbrev", abbrev)
        .add(".gnu_debugaltlink", link(b))
        .write(dir, "a");
    CraftedFile()
        .add(".debug_info", info)
        .add(".debug_abbrev", abbrev)
        .add(".gnu_debugaltlink", link(a))
        .write(dir, "b");
    for (const std::string &path : {self, a}) {
        ElfFile *file = elf_open(path.c_str());
        ASSERT_NE(file, nullptr);
        ASSERT_NE(file->dwz_file_name, nullptr) << path;
        for (int attempt = 0; attempt < 3; attempt++) {
            std::string error = trapped([&] { get_dwarf_cache(file); });
            EXPECT_NE(error.find("Cannot open DWZ file"), std::string::npos) << error;
        }
        EXPECT_EQ(file->dwz_file, nullptr);
        EXPECT_EQ(file->lock_cnt, 0);
    }
    EXPECT_EQ(elf_open(b.c_str())->lock_cnt, 0);
    // A DWZ file that cannot be opened is not locked either, and fails with its open error.
    CraftedFile()
        .add(".debug_info", info)
        .add(".debug_abbrev", abbrev)
        .add(".gnu_debugaltlink", link(a))
        .write(dir, "c");
    ElfFile *c = elf_open(dir.file("c").c_str());
    ASSERT_NE(c, nullptr);
    unlink(a.c_str());
    elf_invalidate();
    std::string error = trapped([&] { get_dwarf_cache(c); });
    EXPECT_NE(error.find("Cannot open DWZ file"), std::string::npos) << error;
    EXPECT_EQ(c->dwz_file, nullptr);
}

// Attribute summaries on a crafted C unit.
TEST_F(DwarfCacheTest, AttributeRules) {
    std::vector<Abbrev> abbrevs = {
        {1,
         DW_TAG_compile_unit,
         true,
         {{DW_AT_name, DW_FORM_string}, {DW_AT_language, DW_FORM_data1}}},
        // low PC then high PC as an offset, and the other way round
        {2,
         DW_TAG_subprogram,
         false,
         {{DW_AT_name, DW_FORM_string},
          {DW_AT_low_pc, DW_FORM_addr},
          {DW_AT_high_pc, DW_FORM_data1}}},
        {3,
         DW_TAG_subprogram,
         false,
         {{DW_AT_name, DW_FORM_string},
          {DW_AT_high_pc, DW_FORM_data1},
          {DW_AT_low_pc, DW_FORM_addr}}},
        {4,
         DW_TAG_subprogram,
         false,
         {{DW_AT_name, DW_FORM_string},
          {DW_AT_ranges, DW_FORM_sec_offset},
          {DW_AT_low_pc, DW_FORM_addr},
          {DW_AT_high_pc, DW_FORM_data1}}},
        {5, DW_TAG_pointer_type, false, {}},
        {6, DW_TAG_enumeration_type, true, {{DW_AT_name, DW_FORM_string}}},
        {7, DW_TAG_enumerator, false, {{DW_AT_name, DW_FORM_string}}},
        // a declaration and its definition through DW_AT_specification
        {8,
         DW_TAG_variable,
         false,
         {{DW_AT_name, DW_FORM_string},
          {DW_AT_declaration, DW_FORM_flag_present},
          {DW_AT_external, DW_FORM_flag}}},
        {9,
         DW_TAG_variable,
         false,
         {{DW_AT_specification, DW_FORM_ref4}, {DW_AT_location, DW_FORM_exprloc}}},
    };
    Buf e;
    e.uleb(1).str("a.c").u1(DW_LANG_C99);
    e.uleb(2).str("f").u8(0x1000).u1(0x10);
    e.uleb(3).str("g").u1(0x10).u8(0x2000);
    e.uleb(4).str("h").u4(0x40).u8(0x3000).u1(0x10);
    const size_t p1 = 11 + e.size();
    e.uleb(5);
    e.uleb(5);
    e.uleb(6).str("colour").uleb(7).str("RED").uleb(0);
    const size_t decl = 11 + e.size();
    e.uleb(8).str("counter").u1(1);
    e.uleb(9).u4(static_cast<uint32_t>(decl)).uleb(1).u1(0x9c);
    e.uleb(0);
    std::string error;
    DwarfCache *cache = build(
        CraftedFile().add(".debug_info", unit_v4(e.b)).add(".debug_abbrev", abbrev_table(abbrevs)),
        &error);
    ASSERT_NE(cache, nullptr) << error;
    ObjectInfo *cu = cache->units->unit_object;
    ObjectInfo *f = child_named(cu, "f");
    ObjectInfo *g = child_named(cu, "g");
    ObjectInfo *h = child_named(cu, "h");
    ASSERT_TRUE(f && g && h);
    EXPECT_EQ(f->high_pc, 0x1010u);
    EXPECT_EQ(g->high_pc, 0x2010u);
    EXPECT_NE(h->flags & DOIF_ranges, 0u);
    EXPECT_EQ(h->high_pc, 0x40u); // the ranges offset; the high PC is ignored
    // Both pointer types point to the unit's one "void".
    ObjectInfo *ptr1 = find_object(cache->units->desc.section, p1);
    ASSERT_NE(ptr1, nullptr);
    ObjectInfo *ptr2 = ptr1->sibling;
    ASSERT_NE(ptr2, nullptr);
    ASSERT_NE(ptr1->type, nullptr);
    EXPECT_EQ(ptr1->type, ptr2->type);
    EXPECT_STREQ(ptr1->type->name, "void");
    EXPECT_EQ(ptr1->type->tag, TAG_fund_type);
    ObjectInfo *colour = child_named(cu, "colour");
    ASSERT_NE(colour, nullptr);
    ObjectInfo *red = get_dwarf_children(colour);
    ASSERT_NE(red, nullptr);
    EXPECT_EQ(red->type, colour);
    ObjectInfo *declared = child_named(cu, "counter");
    ASSERT_NE(declared, nullptr);
    EXPECT_NE(declared->flags & DOIF_declaration, 0u);
    ObjectInfo *def = declared->definition;
    ASSERT_NE(def, nullptr);
    EXPECT_STREQ(def->name, "counter");
    EXPECT_NE(def->flags & DOIF_external, 0u);
    EXPECT_EQ(def->flags & (DOIF_declaration | DOIF_find_mark), 0u);
    // Public names: the declaration has a definition and is left out; the definition has no
    // parent link of its own kind and the names of the unit are in.
    PubNamesTable *t = &cache->pub_names;
    int found = 0;
    for (uint32_t i = find_pub_name(t, "colour"); i != 0; i = t->records[i].next)
        found += strcmp(t->records[i].object->name, "colour") == 0;
    EXPECT_EQ(found, 1);
    EXPECT_NE(find_pub_name(t, "RED"), 0u);
}

TEST_F(DwarfCacheTest, DefaultTypeNamesFollowTheLanguage) {
    std::vector<Abbrev> abbrevs = {
        {1, DW_TAG_compile_unit, true, {{DW_AT_language, DW_FORM_data1}}},
        {2, DW_TAG_pointer_type, false, {}},
        {3, DW_TAG_string_type, false, {}},
    };
    for (auto [language, void_name, char_name] :
         {std::make_tuple(DW_LANG_C, "void", "char"), std::make_tuple(0x0e, "", "")}) {
        Buf e;
        e.uleb(1).u1(language).uleb(2).uleb(3).uleb(0);
        std::string error;
        DwarfCache *cache = build(CraftedFile()
                                      .add(".debug_info", unit_v4(e.b))
                                      .add(".debug_abbrev", abbrev_table(abbrevs)),
                                  &error);
        ASSERT_NE(cache, nullptr) << error;
        ObjectInfo *p = get_dwarf_children(cache->units->unit_object);
        ASSERT_TRUE(p != nullptr && p->sibling != nullptr);
        ASSERT_TRUE(p->type != nullptr && p->sibling->type != nullptr);
        EXPECT_EQ(p->type->type_code, 20);
        EXPECT_EQ(p->sibling->type->type_code, 1);
        EXPECT_STREQ(p->type->name != nullptr ? p->type->name : "", void_name);
        EXPECT_STREQ(p->sibling->type->name != nullptr ? p->sibling->type->name : "", char_name);
        EXPECT_EQ(p->type->id, dwarf_pseudo_id(cache->units, 0));
    }
}

TEST_F(DwarfCacheTest, PublicNamesOfFixtures) {
    for (const char *name : {"gcc_dwarf4", "gcc_pubnames", "clang_dwarf5"}) {
        if (!have_fixture(name))
            continue;
        std::string error;
        DwarfCache *cache = open_cache(fixture(name), &error);
        ASSERT_NE(cache, nullptr) << error;
        PubNamesTable *t = &cache->pub_names;
        // "struct shape" is defined in both units at file scope: it is listed once.
        for (const char *pub : {"shape_area", "count_shapes", "main", "shape", "global_counter"}) {
            int cnt = 0;
            for (uint32_t i = find_pub_name(t, pub); i != 0; i = t->records[i].next) {
                ObjectInfo *o = t->records[i].object;
                // A function's declaration in the other unit is listed too.
                if (strcmp(o->name, pub) == 0 && o->tag != DW_TAG_typedef &&
                    (o->flags & DOIF_declaration) == 0) {
                    cnt++;
                }
                EXPECT_NE(o->flags & DOIF_pub_mark, 0u);
            }
            EXPECT_EQ(cnt, 1) << name << " " << pub;
        }
    }
}

TEST_F(DwarfCacheTest, BrokenPublicNamesAreIgnored) {
    Bytes info = unit_v4(Buf().uleb(1).str("x.c").uleb(2).str("var").uleb(0).b);
    Bytes abbrev = abbrev_table({{1, DW_TAG_compile_unit, true, {{DW_AT_name, DW_FORM_string}}},
                                 {2, DW_TAG_variable, false, {{DW_AT_name, DW_FORM_string}}}});
    Buf pub; // one good entry with a wrong name, then one past the unit's length
    pub.u4(0).u2(2).u4(0).u4(static_cast<uint32_t>(info.size()));
    pub.u4(0x10).str("other").u4(0x1000).str("var").u4(0);
    pub.put4(0, static_cast<uint32_t>(pub.size() - 4));
    std::string error;
    DwarfCache *cache = build(CraftedFile()
                                  .add(".debug_info", info)
                                  .add(".debug_abbrev", abbrev)
                                  .add(".debug_pubnames", pub.b),
                              &error);
    ASSERT_NE(cache, nullptr) << error;
    PubNamesTable *t = &cache->pub_names;
    uint32_t i = find_pub_name(t, "var");
    ASSERT_NE(i, 0u);
    EXPECT_STREQ(t->records[i].object->name, "var");
    EXPECT_EQ(t->records[i].next == 0 ||
                  strcmp(t->records[t->records[i].next].object->name, "var") != 0,
              true);
    EXPECT_EQ(find_pub_name(t, "other") == 0 ||
                  strcmp(t->records[find_pub_name(t, "other")].object->name, "other") != 0,
              true);
}

} // namespace
