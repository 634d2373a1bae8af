// Section loading: read and mapped sections, empty and SHT_NOBITS sections, ranges beyond the
// file, compressed sections (SHF_COMPRESSED and .zdebug) against binutils and crafted damage,
// the relocation section of a section, and reopening a closed descriptor.
#include <sys/stat.h>
#include <sys/time.h>
#include <zlib.h>

#include "elf_test_support.h"
#include "framework/events.h"
#include "framework/inflate.h"
#include "services/elf/elf_sections.h"

using namespace elf_test;
using namespace std::string_literals;

namespace {

// Each test gets a fresh fixture object. Files opened in a test body are dropped by elf_invalidate
// in TearDown, so an ElfFile or ElfSection pointer must not outlive its test. A TempDir local to
// the body goes out of scope before TearDown runs.
class ElfSectionsTest : public ::testing::Test {
  protected:
    void SetUp() override { ini_events_queue(); }
    void TearDown() override { elf_invalidate(); }
};

// Gives repeatable bytes that depend on position, so a load from a wrong offset shows up. Seed 1
// starts 0, 16, 32, 49: for i = 3, (393 + 1) >> 3 is 49. Nearby seeds differ only at some
// positions: at i = 2, seed 1 gives 263 >> 3 = 32 and seed 2 gives 264 >> 3 = 33.
Bytes pattern(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>((i * 131 + seed) >> 3);
    return b;
}

// Copies what a load left in the section. A null data pointer gives an empty vector even when size
// is not zero, as with SHT_NOBITS, so such a section is not dereferenced.
Bytes contents(const ElfSection *s) {
    const uint8_t *p = static_cast<const uint8_t *>(s->data);
    return p != nullptr ? Bytes(p, p + s->size) : Bytes();
}

TEST_F(ElfSectionsTest, ReadMappedEmptyAndNobitsSections) {
    TempDir dir;
    ElfBuilder b;
    // The two sizes sit on either side of the limit: exactly ELF_MAP_THRESHOLD bytes are still
    // read into memory, and one byte more is mapped. mmap_addr tells the two apart below.
    uint32_t read = b.add(".read", SHT_PROGBITS, pattern(ELF_MAP_THRESHOLD, 1));
    uint32_t mapped = b.add(".mapped", SHT_PROGBITS, pattern(ELF_MAP_THRESHOLD + 1, 2));
    uint32_t empty = b.add(".empty", SHT_PROGBITS, {});
    ElfBuilder::Section bss;
    bss.name = ".bss";
    bss.type = SHT_NOBITS;
    bss.flags = SHF_ALLOC | SHF_WRITE;
    bss.size = 0x1000;
    uint32_t nobits = b.add(bss);
    Bytes file_bytes = b.build();
    // Field 4 is the section's file offset and field 5, used in later tests, its size. The patch
    // has to follow build(), which yields both the bytes and the offset of .read.
    b.patch_section(file_bytes, nobits, 4, b.offsets[read]); // over bytes of another section
    ElfFile *file = elf_open(dir.write("f", file_bytes).c_str());
    ASSERT_NE(file, nullptr) << error_text();

    ElfSection *r = file->sections + read;
    ASSERT_EQ(elf_load(r), 0) << error_text();
    EXPECT_EQ(r->mmap_addr, nullptr);
    EXPECT_EQ(contents(r), pattern(ELF_MAP_THRESHOLD, 1));

    ElfSection *m = file->sections + mapped;
    ASSERT_EQ(elf_load(m), 0) << error_text();
    ASSERT_NE(m->mmap_addr, nullptr);
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // Guards the next check. mmap takes only page-aligned file offsets, so data must point offset
    // % page bytes into the mapping: with 4096-byte pages, offset 0x11234 puts data at mmap_addr +
    // 0x234. A section that happened to start on a page boundary would not exercise this.
    EXPECT_NE(m->offset % page, 0u);
    EXPECT_EQ(static_cast<uint8_t *>(m->data),
              static_cast<uint8_t *>(m->mmap_addr) + m->offset % page);
    EXPECT_EQ(contents(m), pattern(ELF_MAP_THRESHOLD + 1, 2));

    ElfSection *e = file->sections + empty;
    EXPECT_EQ(elf_load(e), 0);
    EXPECT_EQ(e->data, nullptr);

    ElfSection *n = file->sections + nobits;
    EXPECT_EQ(elf_load(n), 0);
    EXPECT_EQ(n->data, nullptr); // no bytes, whatever its offset points at
    // The size survives although data is null, so code using a loaded section cannot take a
    // nonzero size as proof that there are bytes.
    EXPECT_EQ(n->size, 0x1000u);

    // A second load succeeds and keeps the same buffer, so pointers into data taken after the
    // first load stay valid.
    void *before = r->data;
    EXPECT_EQ(elf_load(r), 0); // loaded once
    EXPECT_EQ(r->data, before);
}

TEST_F(ElfSectionsTest, RangesBeyondTheFileAreErrors) {
    TempDir dir;
    struct Case {
        const char *what;
        int field;
        uint64_t value;
    };
    // Each value breaks one header field of a 64-byte section. The last one checks for wraparound:
    // 2^64 - 9 plus 64 wraps to 55, which a plain offset + size comparison with the file size
    // would accept. The 64 MiB size matters because touching mapped pages past the end of a file
    // raises SIGBUS instead of returning an error.
    const Case cases[] = {
        {"size past the end", 5, 4096},
        {"large size past the end (would be mapped)", 5, 64u << 20},
        {"offset past the end", 4, 1u << 20},
        {"offset and size overflowing", 4, ~uint64_t{0} - 8},
    };
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ElfBuilder b;
        uint32_t s = b.add(".data", SHT_PROGBITS, pattern(64, 3));
        Bytes bytes = b.build();
        b.patch_section(bytes, s, c.field, c.value);
        ElfFile *file = elf_open(dir.write("f" + std::to_string(k++), bytes).c_str());
        // A bad section range does not stop the file from opening; the error comes only when that
        // section is loaded.
        ASSERT_NE(file, nullptr) << error_text();
        EXPECT_EQ(elf_load(file->sections + s), -1);
        EXPECT_EQ(get_error_code(errno), ERR_INV_FORMAT);
        EXPECT_NE(error_text().find("Section .data extends beyond the end of the file"),
                  std::string::npos)
            << error_text();
        // After a failed load neither pointer may be set, or a caller could take the section for a
        // loaded one.
        EXPECT_EQ(file->sections[s].data, nullptr);
        EXPECT_EQ(file->sections[s].mmap_addr, nullptr);
    }
}

// A file with one SHF_COMPRESSED section holding the given section bytes.
struct CompressedFile {
    // The builder is kept next to the bytes it built, so a test can still call patch_section on
    // them afterwards.
    ElfBuilder b;
    uint32_t index = 0;
    Bytes bytes;
};

// Neither ch_type nor ch_size is checked against the stream here, which lets callers declare sizes
// and types that do not match it.
CompressedFile compressed_file(bool elf64, bool big, uint32_t ch_type, uint64_t ch_size,
                               const Bytes &zlib) {
    CompressedFile f;
    f.b.elf64 = elf64;
    f.b.big = big;
    ElfBuilder::Section s;
    s.name = ".debug_info";
    s.flags = SHF_COMPRESSED;
    // The class and byte order must be set before this call: the compression header takes 12 bytes
    // in ELF32 and 24 in ELF64, and its fields follow the file's byte order.
    s.data = f.b.compressed(ch_type, ch_size, 1, zlib);
    f.index = f.b.add(s);
    f.bytes = f.b.build();
    return f;
}

TEST_F(ElfSectionsTest, CompressedSections) {
    TempDir dir;
    const Bytes data = pattern(5000, 9);
    const Bytes z = zlib_compress(data);
    // Returns a copy of the good stream with one byte replaced, so the cases do not affect each
    // other.
    auto with = [&](size_t at, uint8_t v) {
        Bytes x = z;
        x[at] = v;
        return x;
    };
    struct Case {
        const char *what;
        uint32_t ch_type;
        uint64_t ch_size;
        Bytes zlib;
        const char *error; // NULL: inflates to data
    };
    // Damage starts at index 2 to leave the two zlib header bytes intact; otherwise the header
    // checks would reject the stream before any deflate data was decoded.
    Bytes garbage = z;
    for (size_t i = 2; i < garbage.size(); i += 3)
        garbage[i] ^= 0x5A;
    // Stored blocks: a changed data byte still decodes, and only the trailer's sum tells.
    const Bytes stored = zlib_compress(data, 0);
    Bytes stored_flipped = stored;
    // Skips the 2-byte zlib header and the 5-byte header of the first stored block, so this hits
    // data byte 100 and turns 0x66 into 0x62. A smaller index could hit the block's length fields
    // and fail for another reason.
    stored_flipped[2 + 5 + 100] ^= 0x04;
    Bytes trailer_flipped = z;
    trailer_flipped.back() ^= 0x01;
    // A zlib header read as a big-endian number must be a multiple of 31. 0x789C is 31 * 996, so
    // FLG 9d fails. 0x78BB is 31 * 997 and passes, leaving its dictionary bit 0x20 as the only
    // reason to refuse it. Six bytes hold just the header and the trailer. Deflate expands at most
    // about 1032 to 1, so 1033 times the input is impossible. 0xFFFFFFF0 still fits the 32-bit
    // ch_size of ELF32.
    const Case cases[] = {
        {"zlib header 78 9c", ELFCOMPRESS_ZLIB, data.size(), z, nullptr},
        {"not deflate (CMF 79)", ELFCOMPRESS_ZLIB, data.size(), with(0, 0x79),
         "Unsupported compression type"},
        {"bad header check (FLG 9d)", ELFCOMPRESS_ZLIB, data.size(), with(1, 0x9D),
         "Corrupted compressed section"},
        {"preset dictionary", ELFCOMPRESS_ZLIB, data.size(), with(1, 0xBB),
         "Corrupted compressed section"},
        {"compressed size 6", ELFCOMPRESS_ZLIB, data.size(), Bytes(z.begin(), z.begin() + 6),
         "Corrupted compressed section"},
        {"zstd", 2, data.size(), z, "Corrupted compressed section"},
        {"declared size beyond any expansion", ELFCOMPRESS_ZLIB, z.size() * 1033, z,
         "Corrupted compressed section"},
        {"declared size never allocated", ELFCOMPRESS_ZLIB, uint64_t{0xFFFFFFF0}, z,
         "Corrupted compressed section"},
        {"stream shorter than declared", ELFCOMPRESS_ZLIB, data.size() + 1, z,
         "Corrupted compressed section"},
        {"stream longer than declared", ELFCOMPRESS_ZLIB, data.size() - 1, z,
         "Corrupted compressed section"},
        {"trailer cut", ELFCOMPRESS_ZLIB, data.size(), Bytes(z.begin(), z.end() - 2),
         "Corrupted compressed section"},
        {"damaged stream", ELFCOMPRESS_ZLIB, data.size(), garbage, "Corrupted compressed section"},
        {"stored blocks", ELFCOMPRESS_ZLIB, data.size(), stored, nullptr},
        {"stored data byte changed", ELFCOMPRESS_ZLIB, data.size(), stored_flipped,
         "Corrupted compressed section"},
        {"trailer sum changed", ELFCOMPRESS_ZLIB, data.size(), trailer_flipped,
         "Corrupted compressed section"},
    };
    int k = 0;
    // The cases run once as ELF64 little-endian and once as ELF32 big-endian, which covers both
    // header layouts and the byte swapping.
    for (bool elf64 : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message()
                         << c.what << (elf64 ? " (ELF64)" : " (ELF32 big-endian)"));
            CompressedFile f = compressed_file(elf64, !elf64, c.ch_type, c.ch_size, c.zlib);
            ElfFile *file = elf_open(dir.write("z" + std::to_string(k++), f.bytes).c_str());
            ASSERT_NE(file, nullptr) << error_text();
            ElfSection *s = file->sections + f.index;
            // The section already reports its inflated size before loading. It is the declared
            // value, even where no stream could produce it, so it proves nothing until elf_load
            // succeeds.
            EXPECT_EQ(s->size, c.ch_size);
            if (c.error == nullptr) {
                ASSERT_EQ(elf_load(s), 0) << error_text();
                EXPECT_EQ(contents(s), data);
                continue;
            }
            // The second attempt shows that a failed load leaves no half-done state behind: it
            // must fail with the same error again, not return 0 as for a section already loaded.
            for (int attempt = 0; attempt < 2; attempt++) {
                EXPECT_EQ(elf_load(s), -1);
                EXPECT_EQ(get_error_code(errno), ERR_INV_DWARF);
                EXPECT_NE(error_text().find(c.error), std::string::npos) << error_text();
                EXPECT_EQ(s->data, nullptr);
            }
        }
    }

    // Compressed bytes that reach beyond the file.
    CompressedFile f = compressed_file(true, false, ELFCOMPRESS_ZLIB, data.size(), z);
    // Only the size in the section header grows, to 1 MiB; the compression header and stream stay
    // good. The file still opens, and the load must report the range rather than a corrupted
    // stream.
    f.b.patch_section(f.bytes, f.index, 5, 1u << 20);
    ElfFile *file = elf_open(dir.write("far", f.bytes).c_str());
    ASSERT_NE(file, nullptr) << error_text();
    EXPECT_EQ(elf_load(file->sections + f.index), -1);
    EXPECT_NE(error_text().find("extends beyond the end of the file"), std::string::npos)
        << error_text();
}

TEST_F(ElfSectionsTest, ZdebugSections) {
    TempDir dir;
    const Bytes data = pattern(3000, 5);
    const Bytes z = zlib_compress(data, 9);
    ElfBuilder b;
    uint32_t zi = b.add(".zdebug_info", SHT_PROGBITS, zdebug_body(data.size(), z));
    Bytes stored = zlib_compress(data, 0);
    // Data byte 7 of the first stored block, after the 2-byte zlib header and the 5-byte block
    // header. The stream still decodes, so only the checksum can reveal the change.
    stored[2 + 5 + 7] ^= 0x20;
    uint32_t damaged = b.add(".zdebug_str", SHT_PROGBITS, zdebug_body(data.size(), stored));
    // At 13 bytes this is longer than the 12-byte .zdebug header (the magic and an 8-byte size),
    // so it is the magic that decides, not the length. "ZLIB" does occur, but at offset 3, and
    // must count only at the start.
    uint32_t plain =
        b.add(".zdebug_line", SHT_PROGBITS, {'N', 'O', 'T', 'Z', 'L', 'I', 'B', 0, 0, 0, 0, 1, 2});
    ElfFile *file = elf_open(dir.write("zd", b.build()).c_str());
    ASSERT_NE(file, nullptr) << error_text();
    ElfSection *s = file->sections + zi;
    EXPECT_EQ(s->compressed, 1);
    EXPECT_EQ(s->size, data.size());
    ASSERT_EQ(elf_load(s), 0) << error_text();
    EXPECT_EQ(contents(s), data);
    ElfSection *p = file->sections + plain;
    EXPECT_EQ(p->compressed, 0); // no "ZLIB" magic: loaded as it is
    ASSERT_EQ(elf_load(p), 0);
    EXPECT_EQ(p->size, 13u);
    ElfSection *d = file->sections + damaged;
    EXPECT_EQ(elf_load(d), -1);
    EXPECT_NE(error_text().find("Corrupted compressed section"), std::string::npos) << error_text();
    EXPECT_EQ(d->data, nullptr);
}

TEST_F(ElfSectionsTest, TrailerSumMatchesZlib) {
    // Runs of 0xFF give the largest sums; the lengths cross the reduction interval of 5552.
    for (size_t n : {0, 1, 3, 4, 5551, 5552, 5553, 11104, 100001}) {
        SCOPED_TRACE(n);
        for (uint8_t fill : {0xFF, 0x5A}) {
            Bytes b(n, fill);
            // Adler-32 starts from 1, so the sum of zero bytes is 1. That is the value expected
            // for n = 0.
            const uint32_t expect = static_cast<uint32_t>(adler32(1, b.data(), n));
            EXPECT_EQ(inflate_adler32(b.data(), n), expect);
            const size_t half = n / 2;
            // Passing the first half's sum as the start value must give the sum of the whole. For
            // n = 100001 the parts are 50000 and 50001 bytes; for n = 1 the first part is empty.
            EXPECT_EQ(inflate_adler32(b.data() + half, n - half, inflate_adler32(b.data(), half)),
                      expect);
        }
    }
}

// Every byte of the compressed data of real compressed debug files, changed alone: each load
// either fails with a designed error or gives exactly what zlib inflates from the same bytes,
// and zlib accepts exactly the streams the loader accepts.
TEST_F(ElfSectionsTest, ChangedCompressedBytesFailOrMatchZlib) {
    TempDir dir;
    for (const char *name : {"elf_gz", "elf_zdebug", "dwarf/gcc_gz"}) {
        SCOPED_TRACE(name);
        const Bytes original = read_file(fixture(name));
        ElfFile *file = elf_open(fixture(name).c_str());
        ASSERT_NE(file, nullptr) << error_text();
        // Plain copies of the numbers, taken because the loop below calls elf_invalidate after
        // each change and must not go back to file for them. The offset is that of the zlib stream
        // itself, as it is handed straight to uncompress2.
        struct Stream {
            uint32_t index;
            uint64_t offset;
            uint64_t size;
            uint64_t inflated;
        };
        std::vector<Stream> streams;
        for (uint32_t i = 1; i < file->section_cnt; i++) {
            const ElfSection *s = file->sections + i;
            if (s->compressed)
                streams.push_back({i, s->compressed_offset, s->compressed_size, s->size});
        }
        // Keeps the test from passing without checking anything should a fixture lose its
        // compressed sections.
        ASSERT_GE(streams.size(), 3u);
        const std::string path = dir.file("changed");
        for (const Stream &z : streams) {
            // The unchanged stream loads and gives zlib's bytes, so the comparison below is
            // not vacuous whatever the fixture's bytes happen to be.
            {
                Bytes expected(z.inflated);
                uLongf out_size = z.inflated;
                uLong in_size = z.size;
                ASSERT_EQ(uncompress2(expected.data(), &out_size, original.data() + z.offset,
                                      &in_size),
                          Z_OK);
                ElfFile *f = elf_open(fixture(name).c_str());
                ASSERT_NE(f, nullptr) << error_text();
                ElfSection *s = f->sections + z.index;
                ASSERT_EQ(elf_load(s), 0) << error_text();
                EXPECT_TRUE(contents(s) == expected) << s->name;
            }
            for (uint64_t at = 0; at < z.size; at++) {
                // One bit, as a media fault would change it, and the whole byte.
                for (uint8_t mask : {static_cast<uint8_t>(1u << (at % 8)), uint8_t{0xFF}}) {
                    Bytes changed = original;
                    changed[z.offset + at] ^= mask;
                    Bytes expected(z.inflated);
                    uLongf out_size = z.inflated;
                    uLong in_size = z.size;
                    // uncompress2 also returns Z_OK for a stream that ends early and only lowers
                    // out_size. The loader refuses such a stream, so the size has to match before
                    // zlib counts as accepting it.
                    const bool zlib_ok = uncompress2(expected.data(), &out_size,
                                                     changed.data() + z.offset, &in_size) == Z_OK &&
                                         out_size == z.inflated;
                    dir.write("changed", changed);
                    ElfFile *f = elf_open(path.c_str());
                    ASSERT_NE(f, nullptr) << error_text();
                    ElfSection *s = f->sections + z.index;
                    const int r = elf_load(s);
                    const std::string error = r == 0 ? "" : error_text();
                    if (r == 0) {
                        // The unary plus promotes the uint8_t mask to int, so the message shows a
                        // number instead of a character.
                        EXPECT_TRUE(zlib_ok) << s->name << " byte " << at << " ^ " << +mask;
                        EXPECT_TRUE(contents(s) == expected)
                            << s->name << " byte " << at << " ^ " << +mask;
                    } else {
                        EXPECT_FALSE(zlib_ok) << s->name << " byte " << at << " ^ " << +mask;
                        EXPECT_TRUE(error.find("Corrupted compressed section") !=
                                        std::string::npos ||
                                    error.find("Unsupported compression type") != std::string::npos)
                            << s->name << " byte " << at << ": " << error;
                        EXPECT_EQ(s->data, nullptr);
                    }
                    // The next pass writes other bytes to the same path. Unlinking makes that a
                    // new file instead of an overwrite of the one f was opened on, and
                    // elf_invalidate drops f before the path is opened again.
                    unlink(path.c_str());
                    elf_invalidate();
                }
            }
        }
    }
}

TEST_F(ElfSectionsTest, CompressedFixturesMatchBinutils) {
    TempDir dir;
    for (const char *name : {"elf_gz", "elf_zdebug"}) {
        SCOPED_TRACE(name);
        ElfFile *file = elf_open(fixture(name).c_str());
        ASSERT_NE(file, nullptr) << error_text();
        std::string plain = dir.file(std::string(name) + ".plain");
        // The whole file is decompressed once by objcopy, and the sections of this plain copy then
        // serve as the reference for the loader.
        run("objcopy --decompress-debug-sections '" + fixture(name) + "' '" + plain + "'");
        int checked = 0;
        for (uint32_t i = 1; i < file->section_cnt; i++) {
            ElfSection *s = file->sections + i;
            if (!s->compressed)
                continue;
            // ".zdebug_line" and ".debug_line" both become ".debug_line" once decompressed.
            std::string debug_name = std::string(".debug_") + (strchr(s->name + 1, '_') + 1);
            std::string dump = dir.file("dump");
            // Removes the dump of the previous section, so that it cannot pass for this one's if
            // objcopy writes nothing.
            unlink(dump.c_str());
            std::string cmd = "objcopy --dump-section '";
            // Builds objcopy --dump-section '.debug_line=DUMP' 'PLAIN' 'SCRATCH'. Without an
            // output name objcopy would rewrite the plain copy in place, hence the scratch file.
            // The last quote carries the s suffix because the elements of the list must share one
            // type.
            for (const std::string &part :
                 {debug_name, "=" + dump, "' '" + plain, "' '" + dir.file("scratch"), "'"s}) {
                cmd += part;
            }
            run(cmd);
            Bytes expected = read_file(dump);
            ASSERT_FALSE(expected.empty()) << debug_name;
            ASSERT_EQ(elf_load(s), 0) << error_text();
            EXPECT_EQ(contents(s), expected) << s->name;
            checked++;
        }
        EXPECT_GE(checked, 3);
    }
}

TEST_F(ElfSectionsTest, RelocationSectionOfASection) {
    const std::string path = fixture("elf_object.o");
    ElfFile *file = elf_open(path.c_str());
    ASSERT_NE(file, nullptr) << error_text();
    // The expected links come from readelf's listing, where info is the target section's index.
    // The count check keeps the first entry when several relocation sections name the same target.
    std::map<unsigned, unsigned> reloc_of; // target section -> first REL/RELA section naming it
    for (const ReadelfSection &r : readelf_sections(path)) {
        if ((r.type == "RELA" || r.type == "REL") && reloc_of.count(r.info) == 0)
            reloc_of[r.info] = r.index;
    }
    ASSERT_TRUE(reloc_of.count(1) != 0) << ".text has relocations";
    for (uint32_t i = 1; i < file->section_cnt; i++) {
        ElfSection *s = file->sections + i;
        SCOPED_TRACE(s->name);
        // Every section is loaded, whatever its type, before its link is checked. Relocation
        // sections themselves must have no link.
        ASSERT_EQ(elf_load(s), 0) << error_text();
        if (s->type == SHT_RELA || s->type == SHT_REL) {
            EXPECT_EQ(s->relocation, nullptr);
        } else if (reloc_of.count(i) != 0) {
            ASSERT_NE(s->relocation, nullptr);
            EXPECT_EQ(s->relocation->index, reloc_of[i]);
        } else {
            EXPECT_EQ(s->relocation, nullptr);
        }
    }
    // Index 0 is the reserved null section in ELF, so it can stand for "not found" here.
    uint32_t debug_info = 0;
    for (uint32_t i = 1; i < file->section_cnt; i++) {
        if (strcmp(file->sections[i].name, ".debug_info") == 0)
            debug_info = i;
    }
    ASSERT_NE(debug_info, 0u);
    EXPECT_STREQ(file->sections[debug_info].relocation->name, ".rela.debug_info");
}

int reopen_calls;

TEST_F(ElfSectionsTest, ReopenedFileMustBeUnchanged) {
    // The listener is added once per process. If the test were repeated in the same process, a
    // second registration would count each reopening twice and break the check for exactly 1.
    static bool added = false;
    if (!added) {
        elf_add_open_listener([](ElfFile *) { reopen_calls++; });
        added = true;
    }
    TempDir dir;
    ElfBuilder b;
    // Three sections are needed because a loaded section is not loaded again: each elf_load below
    // must use one not yet loaded to get as far as the closed descriptor.
    uint32_t s1 = b.add(".one", SHT_PROGBITS, pattern(100, 1));
    uint32_t s2 = b.add(".two", SHT_PROGBITS, pattern(100, 2));
    uint32_t s3 = b.add(".three", SHT_PROGBITS, pattern(100, 3));
    std::string path = dir.write("f", b.build());
    ElfFile *file = elf_open(path.c_str());
    ASSERT_NE(file, nullptr) << error_text();

    // Closed but unchanged: reopened, with the open listeners told.
    close(file->fd);
    // The descriptor number must be reset as well as closed. A stale number would look open, and
    // could by then belong to another file.
    file->fd = -1;
    // Reset after elf_open, so that only calls made during the following load are counted.
    reopen_calls = 0;
    ASSERT_EQ(elf_load(file->sections + s1), 0) << error_text();
    EXPECT_GE(file->fd, 0);
    EXPECT_EQ(reopen_calls, 1);

    // Closed and touched: the file fails for good.
    close(file->fd);
    file->fd = -1;
    struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
    // Only the timestamps change while the contents stay the same, so a different modification
    // time alone is enough to refuse the file.
    ASSERT_EQ(utimes(path.c_str(), times), 0);
    EXPECT_EQ(elf_load(file->sections + s2), -1);
    EXPECT_NE(error_text().find("Invalid file mtime"), std::string::npos) << error_text();
    // A different section fails in the same way, so the refusal holds for the whole file and not
    // just for the section that first met it. The descriptor also stays at -1 afterwards.
    EXPECT_EQ(elf_load(file->sections + s3), -1);
    EXPECT_NE(error_text().find("Invalid file mtime"), std::string::npos) << error_text();
    EXPECT_EQ(file->fd, -1);
}

} // namespace
