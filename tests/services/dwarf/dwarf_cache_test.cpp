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

// The type-signature hash is sized from .debug_types sections that loaded: a declared size
// that fails its checks fails the cache before anything is sized from it, and one whose old
// bucket count (size / 101 in 32 bits) would have been 0 cannot divide by zero.
TEST_F(DwarfCacheTest, TypeSignatureHashIsSizedFromLoadedSections) {
    const uint64_t signature = 0x1122334455667788;
    const std::vector<Abbrev> abbrevs = {
        {1, DW_TAG_type_unit, true, {}},
        {2,
         DW_TAG_base_type,
         false,
         {{DW_AT_name, DW_FORM_string}, {DW_AT_encoding, DW_FORM_data1}}},
        {3, DW_TAG_compile_unit, true, {{DW_AT_name, DW_FORM_string}}},
        {4, DW_TAG_variable, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_type, DW_FORM_ref_sig8}}},
    };
    // The type entry follows the 23-byte header and the one-byte unit entry.
    const Bytes types =
        type_unit_v4(Buf().uleb(1).uleb(2).str("int").u1(5).uleb(0).b, signature, 24);
    const Bytes info = unit_v4(Buf().uleb(3).str("a.c").uleb(4).str("v").u8(signature).uleb(0).b);
    const Bytes other_types =
        type_unit_v4(Buf().uleb(1).uleb(2).str("long").u1(5).uleb(0).b, signature + 1, 24);
    struct Case {
        const char *what;
        CraftedFile::Packing packing;
        uint64_t declared_size; // of the second .debug_types section; 0: its true size
        uint64_t file_size;     // sh_size of the first .debug_types section; 0: its true size
        const char *error;      // NULL: the reference finds the type
    };
    const Case cases[] = {
        {"plain sections", CraftedFile::Plain, 0, 0, nullptr},
        {"compressed sections", CraftedFile::Compressed, 0, 0, nullptr},
        {"sizes summing to 101 << 32 (a hash of 0 buckets)", CraftedFile::Compressed,
         (uint64_t{101} << 32) - types.size(), 0, "Corrupted compressed section"},
        {"256 GiB declared", CraftedFile::Compressed, uint64_t{256} << 30, 0,
         "Corrupted compressed section"},
        {"section beyond the end of the file", CraftedFile::Plain, 0, uint64_t{1} << 40,
         "extends beyond the end of the file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CraftedFile f;
        f.add(".debug_types", types)
            .add(".debug_types", other_types, c.packing, c.declared_size)
            .add(".debug_info", info)
            .add(".debug_abbrev", abbrev_table(abbrevs));
        elf_test::ElfBuilder eb = f.builder();
        Bytes bytes = eb.build();
        if (c.file_size != 0)
            eb.patch_section(bytes, 1, 5, c.file_size);
        ElfFile *file = elf_open(dir.write("t" + std::to_string(n++), bytes).c_str());
        ASSERT_NE(file, nullptr) << errno_to_str(errno);
        DwarfCache *cache = nullptr;
        std::string error = trapped([&] { cache = get_dwarf_cache(file); });
        if (c.error != nullptr) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            DwarfCache *failed = static_cast<DwarfCache *>(file->dwarf_cache);
            ASSERT_NE(failed, nullptr);
            EXPECT_EQ(failed->type_signatures, nullptr); // nothing sized before the check
            continue;
        }
        ASSERT_NE(cache, nullptr) << error;
        EXPECT_EQ(cache->type_signatures_size, 239u);
        ObjectInfo *v = find_in_units(cache, "v");
        ASSERT_NE(v, nullptr);
        ASSERT_NE(v->type, nullptr);
        EXPECT_STREQ(v->type->name, "int");
    }
}

// In a lazy cache, only IDs where the reader's walk of a unit meets an entry give objects:
// find_object, a public-names set and a type reference that point into the middle of an entry
// read nothing, and above all make no unit of the bytes there. The member name "\x01m" is what
// makes that matter: read from its first byte it is abbreviation 1, a unit entry named "m".
TEST_F(DwarfCacheTest, LazyLookupsTakeOnlyEntryStarts) {
    const std::vector<Abbrev> abbrevs = {
        {1, DW_TAG_compile_unit, true, {{DW_AT_name, DW_FORM_string}}},
        {2,
         DW_TAG_structure_type,
         true,
         {{DW_AT_name, DW_FORM_string}, {DW_AT_sibling, DW_FORM_ref4}}},
        {3, 0x0d /* DW_TAG_member */, false, {{DW_AT_name, DW_FORM_string}}},
        {4, DW_TAG_variable, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_type, DW_FORM_ref4}}},
        {5,
         DW_TAG_variable,
         false,
         {{DW_AT_name, DW_FORM_string}, {DW_AT_const_value, DW_FORM_block4}}},
    };
    const uint32_t header = 11;
    Buf e;
    e.uleb(1).str("a.c");
    const uint32_t st = header + static_cast<uint32_t>(e.size());
    e.uleb(2).str("s");
    const size_t sibling_at = e.size();
    e.u4(0);
    const uint32_t m1 = header + static_cast<uint32_t>(e.size());
    e.uleb(3).str("\x01m");
    const uint32_t m2 = header + static_cast<uint32_t>(e.size());
    e.uleb(3).str("b");
    e.uleb(0);
    const uint32_t after = header + static_cast<uint32_t>(e.size());
    e.put4(sibling_at, after);
    const uint32_t inside = m1 + 1; // the 0x01 of the first member's name
    e.uleb(4).str("v").u4(inside);
    // Padding that makes the section big enough to be read lazily.
    e.uleb(5).str("pad").u4(0x40000).bytes(Bytes(0x40000, 0));
    e.uleb(0);
    const Bytes info = unit_v4(e.b);
    ASSERT_GT(info.size(), 0x3FFFFu);
    Buf pub;
    pub.u4(0).u2(2).u4(0).u4(static_cast<uint32_t>(info.size()));
    pub.u4(inside).str("m").u4(m2).str("b").u4(0);
    pub.put4(0, static_cast<uint32_t>(pub.size() - 4));
    std::string error;
    DwarfCache *cache = build(CraftedFile()
                                  .add(".debug_info", info)
                                  .add(".debug_abbrev", abbrev_table(abbrevs))
                                  .add(".debug_pubnames", pub.b),
                              &error);
    ASSERT_NE(cache, nullptr) << error;
    ASSERT_EQ(cache->lazy, 1u);
    auto unit_cnt = [&] {
        int k = 0;
        for (CompUnit *u = cache->units; u != nullptr; u = u->next_in_cache)
            k++;
        return k;
    };
    EXPECT_EQ(unit_cnt(), 1);
    ElfSection *section = cache->units->desc.section;
    ObjectInfo *s = find_object(section, st);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->flags & DOIF_children_loaded, 0u);

    // The reference into the member stays unread, as it would in a cache read completely.
    ObjectInfo *v = find_in_units(cache, "v");
    ASSERT_NE(v, nullptr);
    ASSERT_NE(v->type, nullptr);
    EXPECT_EQ(v->type->tag, 0);

    // Public names: the member named at its start is listed, the made-up "m" is not.
    PubNamesTable *t = &cache->pub_names;
    uint32_t b_record = find_pub_name(t, "b");
    ASSERT_NE(b_record, 0u);
    EXPECT_EQ(t->records[b_record].object->id, m2);
    for (uint32_t i = find_pub_name(t, "m"); i != 0; i = t->records[i].next)
        EXPECT_STRNE(t->records[i].object->name, "m");

    // Every ID of the structure: objects only at entry starts, nothing read elsewhere.
    for (uint32_t id = st + 1; id < after; id++) {
        SCOPED_TRACE(id);
        ObjectInfo *o = find_object(section, id);
        if (id == m1 || id == m2) {
            ASSERT_NE(o, nullptr);
            EXPECT_EQ(o->tag, 0x0d);
            EXPECT_EQ(o->id, id);
            continue;
        }
        EXPECT_EQ(o, nullptr);
        ObjectInfo *h = find_object_in_hash(cache, section, id);
        EXPECT_TRUE(h == nullptr || h->tag == 0);
    }
    EXPECT_EQ(find_object(section, after - 1), nullptr); // the null entry ending the members
    EXPECT_EQ(unit_cnt(), 1);
    ObjectInfo *c = get_dwarf_children(s);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->id, m1);
    ASSERT_NE(c->sibling, nullptr);
    EXPECT_EQ(c->sibling->id, m2);
    EXPECT_EQ(c->sibling->sibling, nullptr);
    EXPECT_EQ(unit_cnt(), 1);
}

} // namespace
