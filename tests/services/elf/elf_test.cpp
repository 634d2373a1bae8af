// The ELF file cache: header checks against readelf, lookups by name and identity, invalidation,
// listeners, crafted bad files, special files, and the debug-info and DWZ file search.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <set>

#include "elf_test_support.h"
#include "framework/events.h"
#include "services/elf/elf_sections.h"
#include "services/elf/elf_symbols.h"

using namespace elf_test;

namespace {

// Each test opens ELF files through elf_open and compares the returned record with readelf's
// output, with the values ElfBuilder wrote, or with an expected error text. Inputs are build
// fixtures, copies of them in a TempDir, or crafted images that are patched after build(). The
// record cache, the path map and the listeners outlive a single test, so the fixture resets the
// map around each test and invalidates the cache at the end. Failures arrive as a null record plus
// a value in errno, which has to be read before another call overwrites it.
class ElfCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ini_events_queue();
        elf_set_path_map(nullptr);
    }
    void TearDown() override {
        // A failed ASSERT returns from the test body and skips cleanup written at its end, but
        // TearDown still runs. Resetting the map here keeps a test that stops early from
        // redirecting the next one's debug-file search.
        elf_set_path_map(nullptr);
        elf_invalidate(); // temporary files are gone by now: their records go too
    }
};

// Translates the type name readelf prints, which lacks the SHT_ prefix, into its number. A name
// missing from the table gives 0xFFFFFFFF, so the comparison in the caller fails and prints the
// name instead of passing unnoticed.
unsigned section_type(const std::string &name) {
    static const std::map<std::string, unsigned> types = {{"NULL", SHT_NULL},
                                                          {"PROGBITS", SHT_PROGBITS},
                                                          {"SYMTAB", SHT_SYMTAB},
                                                          {"STRTAB", SHT_STRTAB},
                                                          {"RELA", SHT_RELA},
                                                          {"HASH", SHT_HASH},
                                                          {"DYNAMIC", SHT_DYNAMIC},
                                                          {"NOTE", SHT_NOTE},
                                                          {"NOBITS", SHT_NOBITS},
                                                          {"REL", SHT_REL},
                                                          {"DYNSYM", SHT_DYNSYM},
                                                          {"INIT_ARRAY", SHT_INIT_ARRAY},
                                                          {"FINI_ARRAY", SHT_FINI_ARRAY},
                                                          {"GROUP", SHT_GROUP},
                                                          {"GNU_HASH", SHT_GNU_HASH},
                                                          {"VERSYM", SHT_GNU_versym},
                                                          {"VERNEED", SHT_GNU_verneed},
                                                          {"VERDEF", SHT_GNU_verdef},
                                                          {"X86_64_UNWIND", SHT_X86_64_UNWIND},
                                                          {"PREINIT_ARRAY", SHT_PREINIT_ARRAY}};
    auto it = types.find(name);
    return it != types.end() ? it->second : ~0u;
}

// Same scheme for the PT_ types: a segment name missing from the table gives 0xFFFFFFFF and shows
// up as a mismatch.
unsigned segment_type(const std::string &name) {
    static const std::map<std::string, unsigned> types = {{"NULL", PT_NULL},
                                                          {"LOAD", PT_LOAD},
                                                          {"DYNAMIC", PT_DYNAMIC},
                                                          {"INTERP", PT_INTERP},
                                                          {"NOTE", PT_NOTE},
                                                          {"PHDR", PT_PHDR},
                                                          {"TLS", PT_TLS},
                                                          {"GNU_EH_FRAME", PT_GNU_EH_FRAME},
                                                          {"GNU_STACK", PT_GNU_STACK},
                                                          {"GNU_RELRO", PT_GNU_RELRO},
                                                          {"GNU_PROPERTY", PT_GNU_PROPERTY}};
    auto it = types.find(name);
    return it != types.end() ? it->second : ~0u;
}

// ORs the bit of each letter in readelf's flag column, so "AX" gives 2 | 4 = 6. Letters without an
// entry add nothing, so a caller must mask the other side with the same ten letters before
// comparing.
uint32_t section_flags(const std::string &letters) {
    static const std::map<char, uint32_t> bits = {
        {'W', SHF_WRITE},   {'A', SHF_ALLOC},     {'X', SHF_EXECINSTR},  {'M', SHF_MERGE},
        {'S', SHF_STRINGS}, {'I', SHF_INFO_LINK}, {'L', SHF_LINK_ORDER}, {'G', SHF_GROUP},
        {'T', SHF_TLS},     {'C', SHF_COMPRESSED}};
    uint32_t f = 0;
    for (char c : letters)
        f |= bits.count(c) != 0 ? bits.at(c) : 0;
    return f;
}

// readelf serves as the independent oracle: its tables are parsed by the support helpers and
// compared field by field with the record. The fixtures are expected to be 64-bit little-endian
// x86-64 files.
TEST_F(ElfCacheTest, HeadersAgreeWithReadelf) {
    for (const std::string &name : all_fixtures()) {
        SCOPED_TRACE(name);
        std::string path = fixture(name.c_str());
        ElfFile *file = elf_open(path.c_str());
        ASSERT_NE(file, nullptr) << error_text();
        EXPECT_EQ(file->elf64, 1);
        EXPECT_EQ(file->big_endian, 0);
        EXPECT_EQ(file->machine, EM_X86_64);
        // Only the object file is relocatable and only the two named programs have a fixed
        // address. The other fixtures, the position-independent programs and the separate debug
        // file among them, are expected to be ET_DYN like a shared library.
        EXPECT_EQ(file->type, name == "elf_object.o"                        ? ET_REL
                              : name == "elf_nopie" || name == "elf_static" ? ET_EXEC
                                                                            : ET_DYN);

        std::vector<ReadelfSection> sections = readelf_sections(path);
        // The count includes the null section 0, which readelf prints as a row of eight fields
        // without a name. This must be an ASSERT, because the loop below uses readelf's index to
        // address the record's array.
        ASSERT_EQ(sections.size(), file->section_cnt);
        for (const ReadelfSection &r : sections) {
            SCOPED_TRACE(r.name);
            const ElfSection *s = file->sections + r.index;
            EXPECT_EQ(s->index, r.index);
            // A null name is treated as empty, since comparing a std::string with a null pointer
            // is undefined.
            EXPECT_EQ(s->name != nullptr ? s->name : "", r.name);
            EXPECT_EQ(s->type, section_type(r.type)) << r.type;
            // The mask holds the same letters section_flags knows, so flag bits it can't translate
            // drop out of both sides of the comparison.
            EXPECT_EQ(s->flags & section_flags("WAXMSILGTC"), section_flags(r.flags)) << r.flags;
            EXPECT_EQ(s->address, r.address);
            EXPECT_EQ(s->offset, r.offset);
            EXPECT_EQ(s->entry_size, r.entry_size);
            EXPECT_EQ(s->link, r.link);
            EXPECT_EQ(s->info, r.info);
            if (s->flags & SHF_COMPRESSED) {
                // readelf reports the bytes in the file, with the compression header counted,
                // while the record keeps only the stream behind it. With a 24-byte Elf64_Chdr, a
                // size of 1024 in readelf means a compressed_size of 1000, and the stream starts
                // 24 bytes after the section offset.
                EXPECT_EQ(s->compressed_size + sizeof(Elf64_Chdr), r.size);
                EXPECT_EQ(s->compressed_offset, r.offset + sizeof(Elf64_Chdr));
                EXPECT_EQ(s->compression_type, static_cast<uint32_t>(ELFCOMPRESS_ZLIB));
            } else if (!s->compressed) {
                // Size and alignment are compared only for sections stored plainly. A section
                // marked compressed without SHF_COMPRESSED matches neither branch, so just its
                // common fields above are checked.
                EXPECT_EQ(s->size, r.size);
                EXPECT_EQ(s->alignment, r.alignment);
            }
        }

        std::vector<ReadelfSegment> segments = readelf_segments(path);
        ASSERT_EQ(segments.size(), file->pheader_cnt);
        for (size_t i = 0; i < segments.size(); i++) {
            const ReadelfSegment &r = segments[i];
            const ElfProgramHeader &p = file->pheaders[i];
            EXPECT_EQ(p.type, segment_type(r.type)) << r.type;
            EXPECT_EQ(p.offset, r.offset);
            EXPECT_EQ(p.address, r.address);
            EXPECT_EQ(p.physical_address, r.physical);
            EXPECT_EQ(p.file_size, r.file_size);
            EXPECT_EQ(p.mem_size, r.mem_size);
            EXPECT_EQ(p.alignment, r.alignment);
            // Rebuilds the flags in readelf's spelling, where execute is "E". readelf leaves a
            // blank for a missing flag and readelf_segments joins the pieces, so flags of 5 (read
            // and execute), printed as "R E", compare as "RE".
            std::string flags = std::string(p.flags & PF_R ? "R" : "") +
                                (p.flags & PF_W ? "W" : "") + (p.flags & PF_X ? "E" : "");
            EXPECT_EQ(flags, r.flags);
        }
    }
}

// The file is opened through the symlink first, so the record can get the real path as its name
// only by resolving the link. The name that was asked for is then kept as an alias.
TEST_F(ElfCacheTest, SymlinksAndHardLinksShareOneRecord) {
    TempDir dir;
    std::string real = dir.write("real", read_file(fixture("elf_pie")));
    std::string link = dir.file("link");
    std::string hard = dir.file("hard");
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    // The global qualifier is needed because the local string named link hides the function.
    ASSERT_EQ(::link(real.c_str(), hard.c_str()), 0);

    ElfFile *by_link = elf_open(link.c_str());
    ASSERT_NE(by_link, nullptr) << error_text();
    EXPECT_EQ(std::string(by_link->name), real);
    ASSERT_EQ(by_link->alias_cnt, 1u);
    EXPECT_EQ(std::string(by_link->aliases[0]), link);
    EXPECT_EQ(elf_open(real.c_str()), by_link);
    EXPECT_EQ(elf_open(link.c_str()), by_link);

    EXPECT_EQ(elf_open(hard.c_str()), by_link); // same device, inode and mtime
    // The count is two although five opens were made: repeating a known alias or the real name
    // adds no entry. The hard link isn't resolved to the first path, so its lookup has to succeed
    // by the identity of the file.
    ASSERT_EQ(by_link->alias_cnt, 2u);
    EXPECT_EQ(std::string(by_link->aliases[1]), hard);
}

// A failed open is remembered under its path just as a record is. The order of steps matters: the
// file is created between two lookups, so the second failure can come only from the cache.
TEST_F(ElfCacheTest, MissingFileIsAnsweredFromTheCache) {
    TempDir dir;
    std::string path = dir.file("later");
    EXPECT_EQ(elf_open(path.c_str()), nullptr);
    EXPECT_EQ(get_error_code(errno), ENOENT);
    // The file appears, but the cached answer stands until the cache is invalidated.
    dir.write("later", read_file(fixture("elf_pie")));
    EXPECT_EQ(elf_open(path.c_str()), nullptr);
    EXPECT_EQ(get_error_code(errno), ENOENT);
    elf_invalidate();
    EXPECT_NE(elf_open(path.c_str()), nullptr) << error_text();
}

// Covers the two ways a record can go stale: being flagged as changed while the file on disk is
// untouched, and having the contents of the file replaced.
TEST_F(ElfCacheTest, ChangedRecordsAreNeverReturned) {
    TempDir dir;
    std::string path = dir.write("prog", read_file(fixture("elf_pie")));
    std::string hard = dir.file("hard");
    ASSERT_EQ(::link(path.c_str(), hard.c_str()), 0);
    ElfFile *old_file = elf_open(path.c_str());
    ASSERT_NE(old_file, nullptr);

    // Marked changed (as the aging check does), the record answers neither its name nor the
    // identity of the file, even where device, inode and mtime still match.
    old_file->changed = 1;
    // The hard link's path has not been opened before, so this lookup can't be answered by name.
    // Without the test of the changed flag, the identity match would hand back the old record.
    ElfFile *by_identity = elf_open(hard.c_str());
    ASSERT_NE(by_identity, nullptr);
    EXPECT_NE(by_identity, old_file);
    ElfFile *by_name = elf_open(path.c_str());
    EXPECT_NE(by_name, old_file);
    // The original path must now lead to the record made through the hard link, so one file
    // doesn't end up with two live records.
    EXPECT_EQ(by_name, by_identity);

    // A file replaced on disk is disposed by invalidation and read afresh.
    dir.write("prog", read_file(fixture("libelf_fixture.so")));
    // Writing with fopen mode "wb" truncates the existing file and keeps its inode, so device and
    // inode alone can't reveal the replacement.
    elf_invalidate();
    ElfFile *fresh = elf_open(path.c_str());
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->type, ET_DYN);
    // The size is the telling check: the old program and the new library are both ET_DYN, so the
    // type would match even for a stale record.
    EXPECT_EQ(fresh->size, static_cast<int64_t>(read_file(path).size()));
}

// The counters live at namespace scope because the listeners are lambdas without captures and stay
// registered after the test that added them. They must not refer to a test's local variables.
int open_calls;
int close_calls;
// Kept for comparing addresses only. Once invalidation has disposed of the record, this pointer
// must not be dereferenced.
ElfFile *last_closed;

TEST_F(ElfCacheTest, ListenersSeeOpensAndDisposals) {
    // Nothing here removes a listener, so running the test again in the same process would add a
    // second pair and double the counts, giving 4 opens where 2 are expected.
    static bool added = false;
    if (!added) {
        elf_add_open_listener([](ElfFile *) { open_calls++; });
        elf_add_close_listener([](ElfFile *f) {
            close_calls++;
            last_closed = f;
        });
        added = true;
    }
    TempDir dir;
    std::string path = dir.write("prog", read_file(fixture("elf_nopie")));
    // Reset just before the first open, since the listeners also count opens and disposals made by
    // other tests once they are registered.
    open_calls = close_calls = 0;
    ElfFile *file = elf_open(path.c_str());
    ASSERT_NE(file, nullptr);
    elf_open(path.c_str());
    EXPECT_EQ(open_calls, 2); // also for a record found in the cache
    unlink(path.c_str());
    elf_invalidate();
    // Exactly one disposal is expected: this file is unlinked, and records of earlier tests'
    // temporary files were already dropped in their TearDown.
    EXPECT_EQ(close_calls, 1);
    EXPECT_EQ(last_closed, file);
}

// The files hold one byte each, so elf_ino has to work for files that aren't ELF at all. Zero is
// the answer for a missing file, which is why a number for an existing file must differ from it.
TEST_F(ElfCacheTest, PseudoInodesFollowTheFileNotTheName) {
    TempDir dir;
    std::string a = dir.write("a", {1});
    std::string b = dir.write("b", {2});
    std::string link = dir.file("link_to_a");
    ASSERT_EQ(symlink(a.c_str(), link.c_str()), 0);
    uint64_t na = elf_ino(a.c_str());
    EXPECT_NE(na, 0u);
    EXPECT_EQ(elf_ino(a.c_str()), na);
    EXPECT_EQ(elf_ino(link.c_str()), na);
    EXPECT_NE(elf_ino(b.c_str()), na);
    EXPECT_EQ(elf_ino(dir.file("missing").c_str()), 0u);
}

// A small valid file: .text (1), .strtab (2), .symtab (3) with one function.
ElfBuilder small_elf() {
    // The builder starts with the null section already in place, so the first section added gets
    // index 1. Later tests patch by these fixed indexes, and a change in the order of the add
    // calls would break them.
    ElfBuilder b;
    ElfBuilder::Section text;
    text.name = ".text";
    text.flags = SHF_ALLOC | SHF_EXECINSTR;
    text.address = 0x1000;
    text.data = Bytes(32, 0x90);
    b.add(text);
    StrTab str;
    // StrTab reserves offset 0 for the empty string, so "f" gets offset 1. The symbol covers
    // 0x1000 to 0x100F, the first half of the 32-byte .text, and the final 1 is the index of that
    // section.
    Bytes f = b.symbol(str.add("f"), 0x1000, 16, ELF64_ST_INFO(STB_GLOBAL, STT_FUNC), 1);
    // add_symbols adds the string table first and links the symbol table to it, which gives
    // indexes 2 and 3. The symbol table is 48 bytes long: the null symbol and f, 24 bytes each.
    b.add_symbols(".symtab", SHT_SYMTAB, str.data, b.symbols({f}));
    return b;
}

// The message is searched for as a substring, so a case may give only the stable part of the text.
// The code is compared with what get_error_code makes of errno.
struct BadFile {
    const char *what;
    Bytes bytes;
    const char *message; // expected in the error text
    int code;
};

// Most cases copy one valid image and damage a single property, so the intended check is the one
// that rejects it. Where one field takes effect only together with another, both are patched.
std::vector<BadFile> bad_headers() {
    std::vector<BadFile> cases;
    ElfBuilder b = small_elf();
    // build() has to run before any patching, because it fills in the section offsets and the
    // header table position that the patch helpers use.
    Bytes good = b.build();
    auto patched = [&](size_t at, uint64_t v, int n) {
        Bytes x = good;
        b.put_at(x, at, v, n);
        return x;
    };
    cases.push_back(
        {"four bytes", {0x7F, 'E', 'L', 'F'}, "Unexpected end of file", ERR_INV_FORMAT});
    cases.push_back(
        {"not ELF", patched(3, 'G', 1), "Unsupported ELF identification code", ERR_INV_FORMAT});
    cases.push_back({"data encoding 3", patched(EI_DATA, 3, 1), "Invalid ELF data encoding ID",
                     ERR_INV_FORMAT});
    cases.push_back({"class 3", patched(EI_CLASS, 3, 1), "Invalid ELF class ID", ERR_INV_FORMAT});
    // Offset 16 is the two-byte file type, directly after the identification bytes; the four-byte
    // version follows at 20, behind the two-byte machine.
    cases.push_back({"core file", patched(16, ET_CORE, 2), "Invalid ELF type ID", ERR_INV_FORMAT});
    cases.push_back({"version 2", patched(20, 2, 4), "Unsupported ELF version", ERR_INV_FORMAT});
    // (The error report's format language takes the apostrophe of "table's" as a quote.)
    cases.push_back({"no section headers", patched(b.off_shoff(), 0, 8),
                     "Invalid section header table", ERR_INV_FORMAT});
    // The table starts inside the file but has only 8 bytes left, while its five headers need 5 *
    // 64 = 320. The next case keeps the start and raises the count instead: 4000 * 64 = 256000
    // bytes.
    cases.push_back({"section headers past the end", patched(b.off_shoff(), good.size() - 8, 8),
                     "Section header table extends beyond the end of the file", ERR_INV_FORMAT});
    cases.push_back({"section count past the end", patched(b.off_shnum(), 4000, 2),
                     "Section header table extends beyond the end of the file", ERR_INV_FORMAT});
    cases.push_back({"section entry size 0", patched(b.off_shentsize(), 0, 2),
                     "Invalid section header entry size", ERR_INV_FORMAT});
    // The small file has no program headers, so the count is raised to 1 to give the bad entry
    // size an entry to apply to. 57 is one more than the size of Elf64_Phdr.
    Bytes ph = patched(b.off_phnum(), 1, 2);
    b.put_at(ph, b.off_phentsize(), 57, 2);
    cases.push_back({"program header entry too large", ph, "Invalid program header entry size",
                     ERR_INV_FORMAT});
    Bytes ph_far = patched(b.off_phnum(), 1000, 2);
    // With no program headers the builder writes a table offset of 0, so a plausible one is set
    // here: 64, right behind the ELF header. The 1000 entries of 56 bytes then run far past the
    // end.
    b.put_at(ph_far, b.elf64 ? 0x20 : 0x1C, 64, 8);
    cases.push_back({"program headers past the end", ph_far,
                     "Program header table extends beyond the end of the file", ERR_INV_FORMAT});

    // build() appends .shstrtab to its own copy of the list, so b.sections doesn't contain it. Its
    // index in the file is therefore the size of that list, here 4.
    const uint32_t shstrtab = static_cast<uint32_t>(b.sections.size());
    Bytes names_size = good;
    b.patch_section(names_size, shstrtab, 5, 0);
    cases.push_back({"name table size 0", names_size, "Invalid ELF string pool offset or size",
                     ERR_INV_FORMAT});
    Bytes names_far = good;
    b.patch_section(names_far, shstrtab, 5, 1u << 30);
    cases.push_back({"name table past the end", names_far, "Invalid ELF string pool offset or size",
                     ERR_INV_FORMAT});

    const uint32_t symtab = 3;
    Bytes sym_far = good;
    b.patch_section(sym_far, symtab, 5,
                    uint64_t{1} << 40); // a hash of 2^35 buckets, never allocated
    cases.push_back({"symbol table past the end", sym_far, "extends beyond the end of the file",
                     ERR_INV_FORMAT});
    Bytes sym_es0 = good;
    b.patch_section(sym_es0, symtab, 9, 0);
    cases.push_back({"symbol entry size 0", sym_es0, "Invalid ELF symbol index", ERR_INV_FORMAT});
    Bytes sym_es_big = good;
    // The table stays 48 bytes long, so with a stride of 48 entry 1 would start exactly at its
    // end.
    b.patch_section(sym_es_big, symtab, 9, 48); // stride beyond the table for entry 1
    cases.push_back(
        {"symbol stride past the table", sym_es_big, "Invalid ELF symbol index", ERR_INV_FORMAT});
    Bytes sym_link = good;
    b.patch_section(sym_link, symtab, 6, 99);
    cases.push_back(
        {"symbol string table index", sym_link, "Invalid symbol section", ERR_INV_FORMAT});
    Bytes sym_name = good;
    // Skips the null symbol to reach the name field, the first four bytes of f's entry. 0x7777 is
    // far outside the three-byte string table.
    b.put_at(sym_name, b.offsets[symtab] + sizeof(Elf64_Sym), 0x7777, 4);
    cases.push_back(
        {"symbol name offset", sym_name, "Invalid ELF string pool index", ERR_INV_FORMAT});

    // Adding a section moves everything behind it, so this case builds a new file instead of
    // patching the good image. Its 10 bytes of data can't hold the 24-byte compression header that
    // the flag promises.
    ElfBuilder c = small_elf();
    ElfBuilder::Section z;
    z.name = ".debug_info";
    z.flags = SHF_COMPRESSED;
    z.data = Bytes(10, 0);
    c.add(z);
    cases.push_back({"compression header too small", c.build(), "Invalid compressed section header",
                     ERR_INV_FORMAT});
    return cases;
}

TEST_F(ElfCacheTest, BadHeadersGiveClearErrors) {
    TempDir dir;
    // The unpatched file must open first; otherwise the cases below could be failing for a reason
    // they all share.
    ASSERT_NE(elf_open(dir.write("good", small_elf().build()).c_str()), nullptr) << error_text();
    int n = 0;
    for (const BadFile &c : bad_headers()) {
        SCOPED_TRACE(c.what);
        // Every case gets its own file name, because a failed open is cached and a reused path
        // could answer with the error of the previous case.
        std::string path = dir.write("bad" + std::to_string(n++), c.bytes);
        EXPECT_EQ(elf_open(path.c_str()), nullptr);
        EXPECT_EQ(get_error_code(errno), c.code);
        EXPECT_NE(error_text().find(c.message), std::string::npos) << error_text();
        // The stored error answers again, from the cache.
        EXPECT_EQ(elf_open(path.c_str()), nullptr);
        EXPECT_NE(error_text().find(c.message), std::string::npos) << error_text();
    }
}

// Cuts the file at each length from 0 to one byte short of complete. The section header table
// comes last in a built file, so even the longest cut damages it.
TEST_F(ElfCacheTest, EveryTruncationFailsCleanly) {
    TempDir dir;
    Bytes good = small_elf().build();
    for (size_t cut = 0; cut < good.size(); cut++) {
        std::string path =
            dir.write("cut" + std::to_string(cut),
                      Bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(cut)));
        ElfFile *file = elf_open(path.c_str());
        if (file == nullptr) {
            // A particular message isn't required, since it depends on where the cut falls, but a
            // failure must leave some text. For a file that does open, the result of elf_load is
            // ignored: an error is acceptable there, a crash is not.
            EXPECT_FALSE(error_text().empty());
            continue;
        }
        // Whatever opened must also walk cleanly.
        for (uint32_t i = 1; i < file->section_cnt; i++)
            elf_load(file->sections + i);
    }
}

// The same damage is judged by file type. An ET_EXEC file still opens, with an empty hash for the
// dynamic symbols, while for ET_DYN the whole open fails.
TEST_F(ElfCacheTest, BrokenDynamicSymbolsAreToleratedOnlyOutsideSharedObjects) {
    TempDir dir;
    for (uint16_t type : {uint16_t{ET_EXEC}, uint16_t{ET_DYN}}) {
        ElfBuilder b = small_elf();
        b.type = type;
        Bytes named = b.symbol(1, 0x1000, 0, ELF64_ST_INFO(STB_GLOBAL, STT_FUNC), 1);
        // .dynstr and .dynsym follow the three sections of the small file, so the returned index
        // is 5. The symbol's name offset 1 selects "g".
        uint32_t index = b.add_symbols(".dynsym", SHT_DYNSYM, {0, 'g', 0}, b.symbols({named}));
        Bytes bytes = b.build();
        b.patch_section(bytes, index, 6, 99); // no such string table
        std::string path = dir.write("dyn" + std::to_string(type), bytes);
        ElfFile *file = elf_open(path.c_str());
        if (type == ET_EXEC) {
            ASSERT_NE(file, nullptr) << error_text();
            EXPECT_EQ(file->sections[index].symbol_hash_size, 0u);
            EXPECT_NE(file->sections[3].symbol_hash_size, 0u); // .symtab still hashed
        } else {
            EXPECT_EQ(file, nullptr);
            EXPECT_NE(error_text().find("Invalid symbol section"), std::string::npos)
                << error_text();
        }
    }
}

TEST_F(ElfCacheTest, SpecialFilesAreRejectedWithoutBlocking) {
    TempDir dir;
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto start = std::chrono::steady_clock::now();
    // The explicit std::string is needed for the loop's list to have one element type. The three
    // paths are a FIFO, a character device and a directory.
    for (const std::string &path : {fifo, std::string("/dev/null"), dir.path()}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(elf_open(path.c_str()), nullptr);
        EXPECT_EQ(get_error_code(errno), ERR_INV_FORMAT);
        EXPECT_NE(error_text().find("Not a regular file"), std::string::npos) << error_text();
    }
    // Opening a FIFO for reading normally waits for a writer, and there is none here. The limit
    // catches a slow refusal; an open that really blocked would hang the test instead of reaching
    // this line.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    struct stat st;
    // The lower-level open has to refuse the FIFO as well, so callers that use it directly don't
    // block either.
    EXPECT_EQ(elf_open_file(fifo.c_str(), &st), -1);
}

// Runs through the four combinations of class and byte order. The expected values are the same
// each time, so a field read at the wrong width, offset or byte order shows as a mismatch.
TEST_F(ElfCacheTest, OtherClassesAndByteOrders) {
    TempDir dir;
    for (bool elf64 : {false, true}) {
        for (bool big : {false, true}) {
            SCOPED_TRACE(testing::Message() << "elf64 " << elf64 << " big " << big);
            ElfBuilder b;
            b.elf64 = elf64;
            b.big = big;
            b.machine = EM_PPC;
            b.type = ET_DYN;
            ElfBuilder::Section s;
            s.name = ".data";
            s.flags = SHF_ALLOC | SHF_WRITE;
            s.address = 0x10020;
            s.align = 4;
            s.data = {1, 2, 3, 4, 5};
            b.add(s);
            Elf64_Phdr p{};
            p.p_type = PT_LOAD;
            p.p_flags = PF_R | PF_W;
            // The offset, both addresses and both sizes differ from one another, so swapped fields
            // would be noticed. This matters because ELF32 stores the flags after the sizes and
            // ELF64 stores them right after the type.
            p.p_offset = 0x40;
            p.p_vaddr = 0x10000;
            p.p_paddr = 0x20000;
            p.p_filesz = 0x30;
            p.p_memsz = 0x50;
            p.p_align = 0x1000;
            b.pheaders.push_back(p);
            std::string path = dir.write(std::to_string(elf64) + std::to_string(big), b.build());
            ElfFile *file = elf_open(path.c_str());
            ASSERT_NE(file, nullptr) << error_text();
            EXPECT_EQ(file->elf64, elf64);
            EXPECT_EQ(file->big_endian, big);
            EXPECT_EQ(file->machine, EM_PPC);
            EXPECT_EQ(file->entry_address, 0x1000u);
            // The null section, .data and the .shstrtab that build() appends.
            ASSERT_EQ(file->section_cnt, 3u);
            ElfSection *data = file->sections + 1;
            EXPECT_STREQ(data->name, ".data");
            EXPECT_EQ(data->address, 0x10020u);
            EXPECT_EQ(data->flags, static_cast<uint32_t>(SHF_ALLOC | SHF_WRITE));
            EXPECT_EQ(data->alignment, 4u);
            // The data pointer is read only after elf_load has reported success with 0. The
            // contents are plain bytes and must come back unchanged whatever the file's byte
            // order.
            ASSERT_EQ(elf_load(data), 0);
            EXPECT_EQ(
                Bytes(static_cast<uint8_t *>(data->data), static_cast<uint8_t *>(data->data) + 5),
                Bytes({1, 2, 3, 4, 5}));
            ASSERT_EQ(file->pheader_cnt, 1u);
            EXPECT_EQ(file->pheaders[0].address, 0x10000u);
            EXPECT_EQ(file->pheaders[0].physical_address, 0x20000u);
            EXPECT_EQ(file->pheaders[0].mem_size, 0x50u);
            EXPECT_EQ(file->pheaders[0].flags, static_cast<uint32_t>(PF_R | PF_W));
        }
    }
}

TEST_F(ElfCacheTest, ManySectionHeaders) {
    TempDir dir;
    ElfBuilder b;
    for (int i = 1; i < 130; i++) {
        ElfBuilder::Section s;
        s.name = ".s" + std::to_string(i);
        s.address = static_cast<uint64_t>(i) * 0x100;
        s.data = {static_cast<uint8_t>(i)};
        b.add(s);
    }
    ElfFile *file = elf_open(dir.write("many", b.build()).c_str());
    ASSERT_NE(file, nullptr) << error_text();
    // 129 added sections, the null section in front and .shstrtab at the end make 131. Names and
    // addresses are derived from the index, so a header read from the wrong slot gives a wrong
    // value.
    ASSERT_EQ(file->section_cnt, 131u);
    for (uint32_t i = 1; i < 130; i++) {
        EXPECT_EQ(std::string(file->sections[i].name), ".s" + std::to_string(i));
        EXPECT_EQ(file->sections[i].address, i * 0x100u);
    }
    EXPECT_STREQ(file->sections[130].name, ".shstrtab");
}

// The flags value selects the rule: 1 requires an .opd section, 2 forbids one, and 3 is accepted
// with the section present.
TEST_F(ElfCacheTest, Ppc64FunctionDescriptorSections) {
    TempDir dir;
    struct Case {
        uint32_t flags;
        bool opd;
        const char *error;
    };
    const Case cases[] = {
        {1, true, nullptr},  {1, false, "PPC64 ELFv1 file must contain an OPD section"},
        {2, false, nullptr}, {2, true, "PPC64 ELFv2 file should not contain an OPD section"},
        {3, true, nullptr},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(n);
        ElfBuilder b;
        b.big = true;
        b.machine = EM_PPC64;
        b.flags = c.flags;
        if (c.opd)
            b.add(".opd", SHT_PROGBITS, Bytes(24, 0), SHF_ALLOC | SHF_WRITE);
        ElfFile *file = elf_open(dir.write("ppc" + std::to_string(n++), b.build()).c_str());
        if (c.error == nullptr) {
            ASSERT_NE(file, nullptr) << error_text();
            // .opd is the first section added, so its index is 1. Zero can stand for "none"
            // because section 0 is the null section.
            EXPECT_EQ(file->opd_section_index, c.opd ? 1u : 0u);
        } else {
            EXPECT_EQ(file, nullptr);
            EXPECT_NE(error_text().find(c.error), std::string::npos) << error_text();
        }
    }
}

// The path map of the debug-file tests: the system debug directory moves under a test directory.
std::string debug_root;
// Replaces the 14-character prefix, so with a root of /tmp/x/root the path
// /usr/lib/debug/.build-id/ab/cd.debug becomes /tmp/x/root/.build-id/ab/cd.debug. Other paths, and
// every path while the root is empty, come back unchanged. A mapped result points into a static
// string and is valid only until the next mapped call.
const char *map_debug_dir(const char *path) {
    static std::string mapped;
    const std::string prefix = "/usr/lib/debug";
    if (debug_root.empty() || strncmp(path, prefix.c_str(), prefix.size()) != 0)
        return path;
    mapped = debug_root + (path + prefix.size());
    return mapped.c_str();
}

// Takes the hex digits after "Build ID: " (10 characters) in readelf's note listing. A file
// without a build ID, or one readelf can't read, gives an empty string.
std::string build_id(const std::string &path) {
    for (const std::string &line : lines(run("readelf -n '" + path + "' 2>/dev/null"))) {
        size_t pos = line.find("Build ID: ");
        if (pos != std::string::npos)
            return words(line.substr(pos + 10))[0];
    }
    return "";
}

TEST_F(ElfCacheTest, DebugFileFoundByDebugLink) {
    ElfFile *stripped = elf_open(fixture("elf_stripped").c_str());
    ASSERT_NE(stripped, nullptr) << error_text();
    EXPECT_EQ(stripped->debug_info_file, 0);
    ASSERT_NE(stripped->debug_info_file_name, nullptr);
    EXPECT_EQ(std::string(stripped->debug_info_file_name), fixture("elf_stripped.dbg"));
    // elf_open only records the name of the debug file; get_dwarf_file opens it. It returns its
    // argument when there is no usable debug file, so the inequality is what shows success.
    ElfFile *debug = get_dwarf_file(stripped);
    ASSERT_NE(debug, stripped);
    EXPECT_EQ(debug->debug_info_file, 1);
    EXPECT_EQ(std::string(debug->name), fixture("elf_stripped.dbg"));

    // A link that names the file's own base name is looked for only in the .debug directory.
    ElfFile *self = elf_open(fixture("selflink/elf_selflink").c_str());
    ASSERT_NE(self, nullptr) << error_text();
    ASSERT_NE(self->debug_info_file_name, nullptr);
    // Beside the program, the link's name would lead back to the stripped program itself.
    EXPECT_EQ(std::string(self->debug_info_file_name), fixture("selflink/.debug/elf_selflink"));

    // A file with its debug information is its own DWARF file.
    ElfFile *full = elf_open(fixture("elf_pie").c_str());
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(get_dwarf_file(full), full);
}

TEST_F(ElfCacheTest, DebugFileFoundByBuildIdBeforeTheLink) {
    std::string id = build_id(fixture("elf_stripped"));
    // The first two digits name a directory and the rest name the file, so an ID of abcdef is
    // looked up as .build-id/ab/cdef.debug. Both parts must be non-empty.
    ASSERT_GT(id.size(), 2u);
    TempDir dir;
    debug_root = dir.file("root");
    std::string id_dir = debug_root + "/.build-id/" + id.substr(0, 2);
    // TempDir::write doesn't create parent directories, so the path has to exist before the file
    // is written.
    run("mkdir -p '" + id_dir + "'");
    std::string by_id =
        dir.write("root/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug",
                  read_file(fixture("elf_stripped.dbg")));
    // The copy keeps its debug link, and the linked file is beside it too.
    std::string prog = dir.write("prog", read_file(fixture("elf_stripped")));
    dir.write("elf_stripped.dbg", read_file(fixture("elf_stripped.dbg")));
    // The map must be in place before elf_open, because the debug file's name is already chosen
    // when that call returns.
    elf_set_path_map(map_debug_dir);
    ElfFile *file = elf_open(prog.c_str());
    ASSERT_NE(file, nullptr) << error_text();
    ASSERT_NE(file->debug_info_file_name, nullptr);
    EXPECT_EQ(std::string(file->debug_info_file_name), by_id);
    ElfFile *debug = get_dwarf_file(file);
    EXPECT_EQ(std::string(debug->name), by_id);
    EXPECT_EQ(debug->debug_info_file, 1);
    debug_root.clear();
}

TEST_F(ElfCacheTest, DebugFileFallbackAndNonRegularCandidates) {
    TempDir dir;
    // The link names a FIFO: it is skipped without blocking, and "<name>.debug" is found.
    std::string prog = dir.write("prog", read_file(fixture("elf_stripped")));
    ASSERT_EQ(mkfifo(dir.file("elf_stripped.dbg").c_str(), 0600), 0);
    std::string fallback = dir.write("prog.debug", read_file(fixture("elf_stripped.dbg")));
    ElfFile *file = elf_open(prog.c_str());
    ASSERT_NE(file, nullptr) << error_text();
    ASSERT_NE(file->debug_info_file_name, nullptr);
    EXPECT_EQ(std::string(file->debug_info_file_name), fallback);

    // No candidate at all: the file is its own DWARF file.
    std::string lone = dir.write("lone", read_file(fixture("elf_stripped")));
    ElfFile *alone = elf_open(lone.c_str());
    ASSERT_NE(alone, nullptr);
    // The FIFO named by the debug link is still in this directory, so being alone here also means
    // that a non-regular candidate isn't accepted when nothing else is found.
    EXPECT_EQ(alone->debug_info_file_name, nullptr);
    EXPECT_EQ(get_dwarf_file(alone), alone);

    // A debug-info file that fails to open leaves errno set and gives the file itself.
    dir.write("broken", read_file(fixture("elf_stripped")));
    dir.write("broken.debug", {'n', 'o', 't', ' ', 'e', 'l', 'f'});
    ElfFile *broken = elf_open(dir.file("broken").c_str());
    ASSERT_NE(broken, nullptr);
    // Cleared so that an older error can't satisfy the check below. The returned pointer is the
    // same as for a file without a debug file, and only errno tells the two apart.
    errno = 0;
    EXPECT_EQ(get_dwarf_file(broken), broken);
    // The broken candidate is a regular file, so it was accepted by name during elf_open. Its
    // contents are judged only when get_dwarf_file opens it.
    EXPECT_EQ(get_error_code(errno), ERR_INV_FORMAT);
}

TEST_F(ElfCacheTest, LibcDebugFileFoundByBuildId) {
    std::string libc = run("gcc -print-file-name=libc.so.6");
    // The command's output ends in a newline, which would otherwise become part of the path. If
    // gcc doesn't find the library it prints the bare name, which realpath normally can't resolve,
    // and the test is skipped.
    libc = libc.substr(0, libc.find('\n'));
    char *real = realpath(libc.c_str(), nullptr);
    if (real == nullptr)
        GTEST_SKIP() << "no libc.so.6";
    // Copied before the free below, because realpath with a null buffer returns memory the caller
    // owns.
    libc = real;
    free(real);
    std::string id = build_id(libc);
    std::string expected =
        "/usr/lib/debug/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
    struct stat st;
    if (id.size() < 3 || stat(expected.c_str(), &st) != 0)
        GTEST_SKIP() << "libc6-dbg is not installed";
    ElfFile *file = elf_open(libc.c_str());
    ASSERT_NE(file, nullptr) << error_text();
    ASSERT_NE(file->debug_info_file_name, nullptr);
    EXPECT_EQ(std::string(file->debug_info_file_name), expected);
    ElfFile *debug = get_dwarf_file(file);
    ASSERT_NE(debug, file) << error_text();
    EXPECT_EQ(debug->debug_info_file, 1);
}

TEST_F(ElfCacheTest, DwzFileFromTheAltLink) {
    TempDir dir;
    // One zero byte is enough: opening the referring file only records the name of the DWZ file,
    // so this file has to exist but needn't be valid ELF.
    std::string dwz = dir.write("common.dwz", {0});
    struct Case {
        const char *what;
        Bytes link;
        std::string expected;
    };
    // Builds the section body: the name, a zero byte if wanted, then two non-zero bytes. Without
    // the terminator there is no zero in the whole section, so the end of the name can't be found.
    auto text = [](const std::string &s, bool terminated) {
        Bytes b(s.begin(), s.end());
        if (terminated)
            b.push_back(0);
        b.insert(b.end(), {0xAB, 0xCD}); // the build ID that follows is not used
        return b;
    };
    // A relative name is reduced to its last component and looked for beside the referring file,
    // which is why "../elsewhere/common.dwz" still finds the local copy. An absolute name is used
    // as it stands. An empty expected string means that no DWZ file is recorded.
    const Case cases[] = {
        {"relative name beside the file", text("common.dwz", true), dwz},
        {"directory part dropped", text("../elsewhere/common.dwz", true), dwz},
        {"absolute name", text(dwz, true), dwz},
        {"missing file", text("missing.dwz", true), ""},
        {"unterminated name", text("common.dwz", false), ""},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ElfBuilder b;
        b.add(".gnu_debugaltlink", SHT_PROGBITS, c.link);
        ElfFile *file = elf_open(dir.write("f" + std::to_string(n++), b.build()).c_str());
        ASSERT_NE(file, nullptr) << error_text();
        EXPECT_EQ(file->dwz_file_name != nullptr ? file->dwz_file_name : "", c.expected);
    }
}

TEST_F(ElfCacheTest, DebugFileSearchReadsOnlyInsideItsSections) {
    TempDir dir;
    // This directory isn't created, so the redirected search finds nothing there and debug files
    // installed on the machine can't affect the result.
    debug_root = dir.file("root");
    elf_set_path_map(map_debug_dir);
    struct Case {
        const char *what;
        Bytes note;
    };
    ElfBuilder b;
    // Writes the three 4-byte words of a note header, then the raw remainder. The sizes are given
    // separately from the bytes, so a note can claim more than it holds. The outer builder serves
    // only to write little-endian integers.
    auto note = [&](uint32_t namesz, uint32_t descsz, const Bytes &rest) {
        Bytes n;
        b.put(n, namesz, 4);
        b.put(n, descsz, 4);
        b.put(n, NT_GNU_BUILD_ID, 4);
        n.insert(n.end(), rest.begin(), rest.end());
        return n;
    };
    // The first note claims 200 descriptor bytes and has 2. The second has a name size 16 short of
    // 2^31, where signed 32-bit sums of sizes come close to overflowing. The third gives no digits
    // to build a path from, and the last ends after 5 of the 12 header bytes.
    const Case cases[] = {
        {"descriptor past the section", note(4, 200, {'G', 'N', 'U', 0, 1, 2})},
        {"name past the section", note(0x7FFFFFF0, 2, {'G', 'N', 'U', 0})},
        {"empty descriptor", note(4, 0, {'G', 'N', 'U', 0})},
        {"header cut short", Bytes{4, 0, 0, 0, 20}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ElfBuilder f;
        f.add(".note.gnu.build-id", SHT_NOTE, c.note, SHF_ALLOC);
        f.add(".gnu_debuglink", SHT_PROGBITS, {'x', 'y', 'z'}); // unterminated
        ElfFile *file = elf_open(dir.write("n" + std::to_string(n++), f.build()).c_str());
        // Damaged notes and links mustn't fail the open itself; they only leave the file without a
        // debug-file name. The debug link can't supply one either, as its three bytes have no
        // terminator.
        ASSERT_NE(file, nullptr) << error_text();
        EXPECT_EQ(file->debug_info_file_name, nullptr);
    }
    debug_root.clear();
}

} // namespace
