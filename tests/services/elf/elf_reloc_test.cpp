// Relocation of values in relocatable files: whole debug sections of object files relocated value
// by value and compared with readelf's relocated dumps (x86-64 RELA, i386 REL, ld -r
// combinations, clang's objects for the other machines), the PPC64 function descriptors of the
// symbol index, the types of every machine on crafted files, and bad relocation tables.
#include <sys/stat.h>

#include <optional>
#include <vector>

#include "elf_test_support.h"
#include "framework/context.h"
#include "framework/events.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/elf/elf_reloc.h"
#include "services/elf/elf_sections.h"
#include "services/elf/elf_symbols.h"

using namespace elf_test;

namespace {

class ElfRelocTest : public ::testing::Test {
  protected:
    void SetUp() override { ini_events_queue(); }
    void TearDown() override { elf_invalidate(); }
};

// Runs body under a trap; returns the raised code (0 when it completed), the text in *msg.
template <typename Body> int trapped(Body &&body, std::string *msg = nullptr) {
    Trap trap;
    if (trap_run(&trap, body))
        return 0;
    if (msg != nullptr)
        *msg = errno_to_str(trap.error);
    return get_error_code(trap.error);
}

// Values as readers hold them: host byte order, w bytes.
uint64_t load_host(const uint8_t *p, size_t w) {
    uint8_t b8 = 0;
    uint16_t b16 = 0;
    uint32_t b32 = 0;
    uint64_t b64 = 0;
    switch (w) {
    case 1:
        memcpy(&b8, p, 1);
        return b8;
    case 2:
        memcpy(&b16, p, 2);
        return b16;
    case 4:
        memcpy(&b32, p, 4);
        return b32;
    default:
        memcpy(&b64, p, 8);
        return b64;
    }
}

void store_host(uint8_t *p, uint64_t v, size_t w) {
    const uint8_t b8 = static_cast<uint8_t>(v);
    const uint16_t b16 = static_cast<uint16_t>(v);
    const uint32_t b32 = static_cast<uint32_t>(v);
    switch (w) {
    case 1:
        memcpy(p, &b8, 1);
        break;
    case 2:
        memcpy(p, &b16, 2);
        break;
    case 4:
        memcpy(p, &b32, 4);
        break;
    default:
        memcpy(p, &v, 8);
        break;
    }
}

uint64_t load_file_order(const uint8_t *p, size_t w, bool big) {
    uint64_t v = 0;
    for (size_t i = 0; i < w; i++)
        v |= uint64_t{p[i]} << (8 * (big ? w - 1 - i : i));
    return v;
}

void store_file_order(uint8_t *p, uint64_t v, size_t w, bool big) {
    for (size_t i = 0; i < w; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * (big ? w - 1 - i : i)));
}

// ---------------------------------------------------------------------------------------------
// The oracle: readelf -r (entries, elf_test_support.h) and readelf -R (relocated contents).

// The bytes of `readelf -R`: after "  0x%08x " come up to four groups of 8 hex digits.
Bytes relocated_dump(const std::string &path, unsigned index) {
    Bytes out;
    const std::string cmd = "readelf -R " + std::to_string(index) + " '" + path + "' 2>/dev/null";
    for (const std::string &line : lines(run(cmd))) {
        if (line.rfind("  0x", 0) != 0 || line.size() < 13)
            continue;
        std::string digits;
        for (char ch : line.substr(13, 36)) {
            if (ch != ' ')
                digits += ch;
        }
        for (size_t i = 0; i + 1 < digits.size(); i += 2)
            out.push_back(static_cast<uint8_t>(hex(digits.substr(i, 2))));
    }
    return out;
}

// The width of the value a relocation type completes, from the bit count that ends its ABI name
// (R_X86_64_PC32, R_X86_64_32S, R_RISCV_SET6, R_AARCH64_ABS64...).
size_t value_width(const std::string &type) {
    size_t end = type.find_last_of("0123456789");
    size_t begin = type.find_last_not_of("0123456789", end);
    int bits = atoi(type.substr(begin + 1, end - begin).c_str());
    return static_cast<size_t>((bits + 7) / 8);
}

const ReadelfSection *find_section(const std::vector<ReadelfSection> &sections,
                                   const std::string &name) {
    for (const ReadelfSection &s : sections) {
        if (s.name == name)
            return &s;
    }
    return nullptr;
}

struct ObjectFixture {
    const char *name;
    bool needs_clang; // built only where clang is found
};

const ObjectFixture object_fixtures[] = {
    {"elf_object.o", false},
    {"elf_reloc_x86_64.o", false},
    {"elf_reloc_i386.o", false},
    {"elf_reloc_ld_x86_64.o", false},
    {"elf_reloc_ld_i386.o", false},
    {"elf_reloc_aarch64-linux-gnu.o", true},
    {"elf_reloc_arm-linux-gnueabi.o", true},
    {"elf_reloc_powerpc-linux-gnu.o", true},
    {"elf_reloc_powerpc64-linux-gnu.o", true},
    {"elf_reloc_powerpc64le-linux-gnu.o", true},
    {"elf_reloc_riscv64-linux-gnu.o", true},
    {"elf_reloc_sparc-linux-gnu.o", true},
};

bool fixture_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Relocates every value that a relocation section targets in one section, the way a reader
// would (read the value, relocate it, use it), and checks the destination section of each.
void relocate_like_a_reader(ElfFile *file, const std::map<unsigned, unsigned> &symbol_sections,
                            const ReadelfSection &target, const std::vector<ReadelfReloc> &relocs,
                            Bytes *out, std::vector<std::pair<uint64_t, size_t>> *tls) {
    SCOPED_TRACE(target.name);
    ElfSection *sec = file->sections + target.index;
    ASSERT_EQ(elf_load(sec), 0) << error_text();
    ASSERT_NE(sec->relocation, nullptr);
    const uint8_t *orig = static_cast<const uint8_t *>(sec->data);
    *out = Bytes(orig, orig + sec->size);
    const bool big = file->big_endian != 0;
    for (size_t i = 0; i < relocs.size(); i++) {
        const uint64_t off = relocs[i].offset;
        if (i > 0 && relocs[i - 1].offset == off)
            continue; // one value, already relocated with all its entries
        size_t last = i;
        while (last + 1 < relocs.size() && relocs[last + 1].offset == off)
            last++;
        const size_t w = value_width(relocs[i].type);
        SCOPED_TRACE(relocs[i].type + " at " + std::to_string(off));
        ASSERT_LE(off + w, sec->size);
        uint8_t buf[8] = {};
        store_host(buf, load_file_order(orig + off, w, big), w);
        ElfSection *dst = nullptr;
        std::string msg;
        const int error = trapped([&] { drl_relocate(sec, off, buf, w, &dst); }, &msg);
        if (relocs[i].type.find("DTPOFF") != std::string::npos) {
            // A thread-local offset is no link-time address: refused, and left to the caller.
            EXPECT_NE(msg.find("Unsupported relocation type"), std::string::npos) << msg;
            tls->push_back({off, w});
            continue;
        }
        ASSERT_EQ(error, 0) << msg;
        store_file_order(out->data() + off, load_host(buf, w), w, big);

        const uint64_t info = relocs[last].info;
        const unsigned sym = static_cast<unsigned>(file->elf64 ? info >> 32 : info >> 8);
        const unsigned expected = symbol_sections.count(sym) != 0 ? symbol_sections.at(sym) : 0;
        EXPECT_EQ(dst != nullptr ? dst->index : 0u, expected);
    }
}

TEST_F(ElfRelocTest, RelocatedSectionsAgreeWithReadelf) {
    for (const ObjectFixture &fx : object_fixtures) {
        const std::string path = fixture(fx.name);
        SCOPED_TRACE(fx.name);
        if (fx.needs_clang && !fixture_exists(path)) {
            printf("skipping %s: not built (no clang)\n", fx.name);
            continue;
        }
        ElfFile *file = elf_open(path.c_str());
        ASSERT_NE(file, nullptr) << error_text();
        ASSERT_EQ(file->type, ET_REL);
        const std::vector<ReadelfSection> sections = readelf_sections(path);
        // Symbol number -> defining section, for the symbols of the file's .symtab.
        std::map<unsigned, unsigned> symbol_sections;
        auto symbols = readelf_symbols(path);
        for (const ReadelfSymbol &s : symbols[".symtab"]) {
            if (!s.ndx.empty() && isdigit(static_cast<unsigned char>(s.ndx[0])))
                symbol_sections[s.num] = static_cast<unsigned>(atoi(s.ndx.c_str()));
        }
        int checked = 0;
        for (const auto &[rel_name, relocs] : readelf_relocs(path)) {
            const ReadelfSection *rel = find_section(sections, rel_name);
            ASSERT_NE(rel, nullptr) << rel_name;
            const ReadelfSection *found = nullptr;
            for (const ReadelfSection &s : sections) {
                if (s.index == rel->info)
                    found = &s;
            }
            ASSERT_NE(found, nullptr) << rel_name;
            const ReadelfSection &target = *found;
            if (target.name.rfind(".debug_", 0) != 0 && target.name != ".eh_frame")
                continue; // code and data: no reader relocates them
            Bytes got;
            std::vector<std::pair<uint64_t, size_t>> tls;
            relocate_like_a_reader(file, symbol_sections, target, relocs, &got, &tls);
            if (HasFatalFailure())
                return;
            const Bytes expected = relocated_dump(path, target.index);
            ASSERT_EQ(got.size(), expected.size()) << target.name;
            for (const auto &[off, w] : tls)
                std::copy_n(expected.begin() + static_cast<ptrdiff_t>(off), w,
                            got.begin() + static_cast<ptrdiff_t>(off));
            for (size_t k = 0; k < got.size(); k++) {
                ASSERT_EQ(got[k], expected[k]) << target.name << " differs at offset " << k;
            }
            checked++;
        }
        EXPECT_GE(checked, 2) << "debug sections with relocations";
    }
}

// A real object of a machine without relocation tables: its values are refused, not read raw.
TEST_F(ElfRelocTest, ObjectOfAnUnknownMachine) {
    const std::string path = fixture("elf_reloc_mips-linux-gnu.o");
    if (!fixture_exists(path))
        GTEST_SKIP() << "not built (no clang)";
    ElfFile *file = elf_open(path.c_str());
    ASSERT_NE(file, nullptr) << error_text();
    auto relocs = readelf_relocs(path);
    ASSERT_FALSE(relocs[".rel.debug_info"].empty());
    const std::vector<ReadelfSection> sections = readelf_sections(path);
    const ReadelfSection *info = find_section(sections, ".debug_info");
    ASSERT_NE(info, nullptr);
    ElfSection *sec = file->sections + info->index;
    ASSERT_EQ(elf_load(sec), 0) << error_text();
    uint8_t buf[4] = {};
    std::string msg;
    EXPECT_EQ(
        trapped([&] { drl_relocate(sec, relocs[".rel.debug_info"][0].offset, buf, 4, nullptr); },
                &msg),
        ERR_INV_FORMAT);
    EXPECT_NE(msg.find("Unsupported ELF machine code"), std::string::npos) << msg;
}

// ELFv1 function descriptors in .opd of an object file hold code addresses only once their
// relocations are applied; the symbol index of .text must find each function at its code.
TEST_F(ElfRelocTest, Ppc64DescriptorsOfAnObjectFile) {
    const std::string path = fixture("elf_reloc_powerpc64-linux-gnu.o");
    if (!fixture_exists(path))
        GTEST_SKIP() << "not built (no clang)";
    ElfFile *file = elf_open(path.c_str());
    ASSERT_NE(file, nullptr) << error_text();
    ASSERT_NE(file->opd_section_index, 0u);
    const std::vector<ReadelfSection> sections = readelf_sections(path);
    const ReadelfSection *text = find_section(sections, ".text");
    ASSERT_NE(text, nullptr);
    std::map<uint64_t, uint64_t> code_of; // descriptor offset -> code offset (the addend)
    auto relocs = readelf_relocs(path);
    for (const ReadelfReloc &r : relocs[".rela.opd"]) {
        if (r.type == "R_PPC64_ADDR64" && r.rest.size() == 4 && r.rest[1] == ".text")
            code_of[r.offset] = hex(r.rest[3]);
    }
    int found = 0;
    auto symbols = readelf_symbols(path);
    for (const ReadelfSymbol &s : symbols[".symtab"]) {
        if (s.type != "FUNC" || s.ndx != std::to_string(file->opd_section_index))
            continue;
        SCOPED_TRACE(s.name);
        ASSERT_EQ(code_of.count(s.value), 1u);
        ElfSymbolInfo info;
        ASSERT_EQ(trapped([&] {
                      elf_find_symbol_by_address(file->sections + text->index, code_of[s.value],
                                                 &info);
                  }),
                  0);
        EXPECT_STREQ(info.name, s.name.c_str());
        found++;
    }
    EXPECT_GE(found, 3);
}

// ---------------------------------------------------------------------------------------------
// Crafted relocatable files. Sections: 1 .debug_abbrev at 0x1000, 2 .data at 0x2000, 3 the
// target .debug_info at 0x300 (16 bytes), 4 .strtab, 5 .symtab, 6 the relocation section.
// Symbols: 1 section symbol of .debug_abbrev (S = 0x1000), 2 "a" in .data at 0x10 (S = 0x2010),
// 3 "b" in .data at 4 (S = 0x2004), 4 "abs" absolute 0x5000, 5 "common", 6 "undef".

enum : uint32_t { SYM_ABBREV = 1, SYM_A, SYM_B, SYM_ABS, SYM_COMMON, SYM_UNDEF };
enum : uint32_t { SEC_ABBREV = 1, SEC_DATA, SEC_TARGET, SEC_STRTAB, SEC_SYMTAB, SEC_REL };
constexpr uint64_t TARGET_ADDRESS = 0x300;
constexpr size_t TARGET_SIZE = 16;

struct Entry {
    uint64_t offset;
    uint32_t sym;
    uint32_t type;
    int64_t addend = 0;
};

struct Crafted {
    uint16_t machine = EM_X86_64;
    bool elf64 = true;
    bool big = false;
    bool rela = true;
    uint16_t file_type = ET_REL;
    std::vector<Entry> entries;
    Bytes target = Bytes(TARGET_SIZE, 0); // contents of the target section, file byte order
    std::optional<uint64_t> entry_size;   // sh_entsize of the relocation section
    std::optional<uint64_t> rel_size;     // sh_size of the relocation section (a short one)
    std::optional<uint32_t> link;         // sh_link of the relocation section
};

Bytes build(const Crafted &c) {
    ElfBuilder b;
    b.elf64 = c.elf64;
    b.big = c.big;
    b.machine = c.machine;
    b.type = c.file_type;
    b.flags = c.machine == EM_PPC64 ? 2 : 0; // ELFv2: no .opd needed
    ElfBuilder::Section abbrev;
    abbrev.name = ".debug_abbrev";
    abbrev.address = 0x1000;
    abbrev.data = Bytes(16, 0);
    b.add(abbrev);
    ElfBuilder::Section data;
    data.name = ".data";
    data.flags = SHF_ALLOC | SHF_WRITE;
    data.address = 0x2000;
    data.data = Bytes(32, 0);
    b.add(data);
    ElfBuilder::Section target;
    target.name = ".debug_info";
    target.address = TARGET_ADDRESS;
    target.data = c.target;
    b.add(target);
    StrTab str;
    const Bytes syms = b.symbols({
        b.symbol(0, 0, 0, ELF64_ST_INFO(STB_LOCAL, STT_SECTION), SEC_ABBREV),
        b.symbol(str.add("a"), 0x10, 4, ELF64_ST_INFO(STB_GLOBAL, STT_OBJECT), SEC_DATA),
        b.symbol(str.add("b"), 0x4, 4, ELF64_ST_INFO(STB_GLOBAL, STT_OBJECT), SEC_DATA),
        b.symbol(str.add("abs"), 0x5000, 0, ELF64_ST_INFO(STB_GLOBAL, STT_NOTYPE), SHN_ABS),
        b.symbol(str.add("common"), 4, 4, ELF64_ST_INFO(STB_GLOBAL, STT_OBJECT), SHN_COMMON),
        b.symbol(str.add("undef"), 0, 0, ELF64_ST_INFO(STB_GLOBAL, STT_NOTYPE), SHN_UNDEF),
    });
    EXPECT_EQ(b.add_symbols(".symtab", SHT_SYMTAB, str.data, syms), SEC_SYMTAB);
    ElfBuilder::Section rel;
    rel.name = c.rela ? ".rela.debug_info" : ".rel.debug_info";
    rel.type = c.rela ? SHT_RELA : SHT_REL;
    rel.link = c.link.value_or(SEC_SYMTAB);
    rel.info = SEC_TARGET;
    const int w = b.word();
    for (const Entry &e : c.entries) {
        if (c.rela) {
            Bytes r = b.rela(e.offset, e.sym, e.type, e.addend);
            rel.data.insert(rel.data.end(), r.begin(), r.end());
            continue;
        }
        b.put(rel.data, e.offset, w);
        b.put(rel.data, c.elf64 ? (uint64_t{e.sym} << 32 | e.type) : (e.sym << 8 | (e.type & 0xFF)),
              w);
    }
    rel.entry_size = c.entry_size.value_or(static_cast<uint64_t>(w) * (c.rela ? 3 : 2));
    if (c.rel_size) {
        rel.data.resize(*c.rel_size);
    }
    EXPECT_EQ(b.add(rel), SEC_REL);
    return b.build();
}

// A crafted file, opened, with its target section loaded.
struct Opened {
    TempDir dir;
    ElfFile *file = nullptr;
    ElfSection *target = nullptr;
};

void open_crafted(const Crafted &c, Opened *o) {
    o->file = elf_open(o->dir.write("r.o", build(c)).c_str());
    ASSERT_NE(o->file, nullptr) << error_text();
    o->target = o->file->sections + SEC_TARGET;
    ASSERT_EQ(elf_load(o->target), 0) << error_text();
}

// Relocates the w bytes at offset of the target into a buffer: the section's value, or `value`
// when given (a value some other relocation already changed).
struct Result {
    int error = 0;
    std::string msg;
    uint64_t value = 0;
    uint32_t dst = 0;
};

Result relocate_at(Opened *o, uint64_t offset, size_t w, std::optional<uint64_t> value = {},
                   DebugContext *ctx = nullptr) {
    Result r;
    uint8_t buf[8] = {};
    const uint8_t *p = static_cast<const uint8_t *>(o->target->data) + offset;
    uint64_t v = value                       ? *value
                 : offset + w <= TARGET_SIZE ? load_file_order(p, w, o->file->big_endian)
                                             : 0;
    store_host(buf, v, w);
    ElfSection *dst = nullptr;
    int run_time = -1;
    r.error = trapped(
        [&] { drl_relocate_in_context(ctx, o->target, offset, buf, w, &dst, &run_time); }, &r.msg);
    r.value = load_host(buf, w);
    r.dst = dst != nullptr ? dst->index : 0;
    if (r.error == 0) {
        EXPECT_EQ(run_time, 0);
    }
    return r;
}

struct TypeCase {
    const char *name;
    uint16_t machine;
    bool elf64, big, rela;
    uint32_t type, sym;
    int64_t addend;
    size_t width;                  // of the value read and relocated (at offset 8)
    uint64_t stored;               // the value in the section at offset 8, file byte order
    std::optional<uint64_t> value; // the caller's value when it differs from the stored one
    uint64_t expected;
    uint32_t dst;
};

// S: abbrev 0x1000, a 0x2010, b 0x2004, abs 0x5000. P = 0x300 + 8 = 0x308.
// One case per row reads better than one field per line.
// clang-format off
const TypeCase type_cases[] = {
    {"x86-64 64", EM_X86_64, true, false, true, R_X86_64_64, SYM_A, 0x20, 8, 0, {}, 0x2030,
     SEC_DATA},
    {"x86-64 PC32", EM_X86_64, true, false, true, R_X86_64_PC32, SYM_A, -4, 4, 0, {}, 0x1D04,
     SEC_DATA},
    {"x86-64 32 against a section symbol", EM_X86_64, true, false, true, R_X86_64_32, SYM_ABBREV,
     0x20, 4, 0, {}, 0x1020, SEC_ABBREV},
    {"x86-64 32S absolute", EM_X86_64, true, false, true, R_X86_64_32S, SYM_ABS, 1, 4, 0, {},
     0x5001, 0},
    {"x86-64 PC64", EM_X86_64, true, false, true, R_X86_64_PC64, SYM_A, 0, 8, 0, {}, 0x1D08,
     SEC_DATA},
    {"x86-64 none", EM_X86_64, true, false, true, R_X86_64_NONE, SYM_A, 5, 4, 0x77, {}, 0x77, 0},
    {"x86-64 symbol 0", EM_X86_64, true, false, true, R_X86_64_32, 0, 0x44, 4, 0, {}, 0x44, 0},
    // REL: the addend is the section's value at the place, whatever the caller holds.
    {"i386 32", EM_386, false, false, false, R_386_32, SYM_A, 0, 4, 0x30, 0x40, 0x2040,
     SEC_DATA},
    {"i386 PC32", EM_386, false, false, false, R_386_PC32, SYM_A, 0, 4,
     0xFFFFFFFC, {}, 0x1D04, SEC_DATA},
    {"i386 32 RELA, negative addend", EM_386, false, false, true, R_386_32, SYM_A,
     -0x10, 4, 0, {}, 0x2000, SEC_DATA},
    {"ARM ABS16", EM_ARM, false, false, false, R_ARM_ABS16, SYM_A, 0, 2, 2, {}, 0x2012,
     SEC_DATA},
    {"ARM REL32", EM_ARM, false, false, false, R_ARM_REL32, SYM_A, 0, 4, 0, {}, 0x1D08,
     SEC_DATA},
    {"ARM big-endian ABS32", EM_ARM, false, true, false, R_ARM_ABS32, SYM_A, 0, 4, 0x01020304,
     {}, 0x01022314, SEC_DATA},
    {"AArch64 ABS16", EM_AARCH64, true, false, true, R_AARCH64_ABS16, SYM_ABS, 0x10, 2, 0, {},
     0x5010, 0},
    {"AArch64 PREL64", EM_AARCH64, true, false, true, R_AARCH64_PREL64, SYM_A, 8, 8, 0, {},
     0x1D10, SEC_DATA},
    {"AArch64 PREL16", EM_AARCH64, true, false, true, R_AARCH64_PREL16, SYM_A, 0, 2, 0, {},
     0x1D08, SEC_DATA},
    {"PowerPC REL32", EM_PPC, false, true, true, R_PPC_REL32, SYM_A, 0, 4, 0, {}, 0x1D08,
     SEC_DATA},
    {"PowerPC UADDR32", EM_PPC, false, true, true, R_PPC_UADDR32, SYM_ABBREV, 4, 4, 0, {},
     0x1004, SEC_ABBREV},
    // A 32-bit field's implicit addend is those 32 bits, not 64 bits that run into the next field.
    {"PPC64 big-endian ADDR32 REL", EM_PPC64, true, true, false, R_PPC64_ADDR32, SYM_A, 0, 4,
     0x40, {}, 0x2050, SEC_DATA},
    {"PPC64 ADDR64 REL", EM_PPC64, true, true, false, R_PPC64_ADDR64, SYM_A, 0, 8, 0x40, {},
     0x2050, SEC_DATA},
    {"MicroBlaze 32", EM_MICROBLAZE, false, true, true, 1, SYM_A, 1, 4, 0, {}, 0x2011, SEC_DATA},
    {"MicroBlaze type 9 keeps the value", EM_MICROBLAZE, false, true, true, 9, SYM_A, 1, 8,
     0x1122, {}, 0x1122, 0},
    {"MicroBlaze type 30 keeps the value", EM_MICROBLAZE, false, true, true, 30, SYM_A, 1, 4,
     0x33, {}, 0x33, 0},
    {"SPARC UA32", EM_SPARC, false, true, true, R_SPARC_UA32, SYM_A, 1, 4, 0, {}, 0x2011,
     SEC_DATA},
    {"RISC-V SET8", EM_RISCV, true, false, true, R_RISCV_SET8, SYM_ABS, 0x1234, 1, 0, {}, 0x34,
     0},
    {"RISC-V SET16", EM_RISCV, true, false, true, R_RISCV_SET16, SYM_ABS, 0x1234, 2, 0, {},
     0x6234, 0},
    {"RISC-V SET32", EM_RISCV, true, false, true, R_RISCV_SET32, SYM_A, 0, 4, 0, {}, 0x2010,
     SEC_DATA},
    {"RISC-V 32_PCREL", EM_RISCV, true, false, true, R_RISCV_32_PCREL, SYM_A, 0, 4, 0, {},
     0x1D08, SEC_DATA},
    {"RISC-V ADD8 wraps", EM_RISCV, true, false, true, R_RISCV_ADD8, SYM_A, 1, 1, 0xF0, {}, 0x01,
     SEC_DATA},
    {"RISC-V SUB64", EM_RISCV, true, false, true, R_RISCV_SUB64, SYM_B, 0, 8, 0x10000, {},
     0xDFFC, SEC_DATA},
    {"RISC-V SET6 keeps the high bits", EM_RISCV, true, false, true, R_RISCV_SET6, SYM_ABS, 3, 1,
     0xC5, {}, 0xC3, 0},
    {"RISC-V SUB6 keeps the high bits", EM_RISCV, true, false, true, R_RISCV_SUB6, SYM_B, 1, 1,
     0x4A, {}, 0x45, SEC_DATA},
    // RISC-V REL: the addend is the caller's value.
    {"RISC-V 32 REL", EM_RISCV, true, false, false, R_RISCV_32, SYM_A, 0, 4, 0x30, 0x40, 0x2050,
     SEC_DATA},
};
// clang-format on

TEST_F(ElfRelocTest, TypesOfEveryMachine) {
    for (const TypeCase &tc : type_cases) {
        SCOPED_TRACE(tc.name);
        Crafted c;
        c.machine = tc.machine;
        c.elf64 = tc.elf64;
        c.big = tc.big;
        c.rela = tc.rela;
        c.entries = {{8, tc.sym, tc.type, tc.addend}};
        ElfBuilder order;
        order.big = tc.big;
        order.put_at(c.target, 8, tc.stored, static_cast<int>(tc.width));
        if (tc.width <= 4)
            c.target[12] = 0x11; // a neighbour that no addend of the value may take in
        Opened o;
        open_crafted(c, &o);
        if (HasFatalFailure())
            return;
        Result r = relocate_at(&o, 8, tc.width, tc.value);
        ASSERT_EQ(r.error, 0) << r.msg;
        EXPECT_EQ(r.value, tc.expected) << std::hex << r.value;
        EXPECT_EQ(r.dst, tc.dst);
        elf_invalidate();
    }
}

TEST_F(ElfRelocTest, EntriesAtOneOffsetApplyInTableOrder) {
    // A RISC-V length: value + a - b.
    Crafted c;
    c.machine = EM_RISCV;
    c.entries = {{4, SYM_A, R_RISCV_ADD32}, {4, SYM_B, R_RISCV_SUB32}, {8, SYM_ABS, R_RISCV_32}};
    ElfBuilder().put_at(c.target, 4, 0x100, 4);
    Opened o;
    open_crafted(c, &o);
    ASSERT_FALSE(HasFatalFailure());
    Result r = relocate_at(&o, 4, 4);
    ASSERT_EQ(r.error, 0) << r.msg;
    EXPECT_EQ(r.value, 0x100u + 0x2010 - 0x2004);
    EXPECT_EQ(r.dst, SEC_DATA);
    // Between and past the entries nothing applies.
    for (uint64_t off : {0, 6, 12}) {
        r = relocate_at(&o, off, 2, 0x1234);
        ASSERT_EQ(r.error, 0) << r.msg;
        EXPECT_EQ(r.value, 0x1234u);
        EXPECT_EQ(r.dst, 0u);
    }
}

// The entry of the DWARF readers: a value of 1 to 8 bytes held in a 64-bit integer.
TEST_F(ElfRelocTest, ValuesHeldInAWord) {
    Crafted c;
    c.machine = EM_RISCV;
    c.entries = {{4, SYM_A, R_RISCV_ADD32}, {4, SYM_B, R_RISCV_SUB32}, {8, SYM_ABS, R_RISCV_SET8}};
    Opened o;
    open_crafted(c, &o);
    ASSERT_FALSE(HasFatalFailure());
    uint64_t v = 0x100;
    ElfSection *to = nullptr;
    ASSERT_EQ(trapped([&] { elf_relocate(o.target, 4, 4, &v, &to); }), 0);
    EXPECT_EQ(v, 0x10Cu);
    ASSERT_NE(to, nullptr);
    EXPECT_EQ(to->index, SEC_DATA);
    v = 0xFF; // SET8 keeps the value within its one byte
    ASSERT_EQ(trapped([&] { elf_relocate(o.target, 8, 1, &v, nullptr); }), 0);
    EXPECT_EQ(v, 0u);
    std::string msg;
    EXPECT_EQ(trapped([&] { elf_relocate(o.target, 4, 9, &v, &to); }, &msg), ERR_INV_FORMAT);
    EXPECT_NE(msg.find("Invalid relocation record"), std::string::npos) << msg;
}

struct LogToFile {
    TempDir dir;
    std::string path = dir.file("log");
    int saved_mode = log_mode;
    bool was_stderr = log_file == stderr;
    LogToFile() {
        log_mode |= LOG_ELF;
        open_log_file(path.c_str());
    }
    ~LogToFile() {
        open_log_file(was_stderr ? "-" : nullptr);
        log_mode = saved_mode;
    }
    size_t count(const std::string &needle) {
        fflush(log_file);
        const Bytes b = read_file(path);
        const std::string text(b.begin(), b.end());
        size_t n = 0;
        for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
            n++;
        return n;
    }
};

TEST_F(ElfRelocTest, UnorderedEntriesAreSearchedRunByRun) {
    Crafted c;
    c.entries = {{0, SYM_ABS, R_X86_64_32, 1},
                 {8, SYM_ABS, R_X86_64_32, 2},
                 {4, SYM_ABS, R_X86_64_32, 3},
                 {12, SYM_ABS, R_X86_64_32, 4}};
    Opened o;
    open_crafted(c, &o);
    ASSERT_FALSE(HasFatalFailure());
    LogToFile log;
    const std::pair<uint64_t, uint64_t> expected[] = {
        {4, 0x5003}, {8, 0x5002}, {0, 0x5001}, {12, 0x5004}};
    for (const auto &[off, value] : expected) {
        Result r = relocate_at(&o, off, 4);
        ASSERT_EQ(r.error, 0) << r.msg;
        EXPECT_EQ(r.value, value) << off;
    }
    EXPECT_EQ(o.file->sections[SEC_REL].reloc_run_cnt, 2u);
    EXPECT_EQ(log.count("ELF relocations are not ordered"), 1u);
}

TEST_F(ElfRelocTest, LinkedFilesAreNotChanged) {
    // In an executable r_offset is an address and symbol values are addresses; the value stays
    // as linked, whatever the machine, and the symbol's section is still reported.
    for (uint16_t machine : {EM_X86_64, EM_MIPS}) {
        SCOPED_TRACE(machine);
        Crafted c;
        c.machine = machine;
        c.file_type = ET_EXEC;
        c.entries = {{TARGET_ADDRESS + 8, SYM_A, R_X86_64_64}};
        Opened o;
        open_crafted(c, &o);
        ASSERT_FALSE(HasFatalFailure());
        Result r = relocate_at(&o, 8, 8, 0xABCD);
        ASSERT_EQ(r.error, 0) << r.msg;
        EXPECT_EQ(r.value, 0xABCDu);
        EXPECT_EQ(r.dst, SEC_DATA);
        EXPECT_EQ(relocate_at(&o, TARGET_ADDRESS + 8, 8, 0).dst, 0u);
        elf_invalidate();
    }
}

struct BadCase {
    const char *name;
    Crafted file;
    uint64_t offset;
    size_t width;
    bool with_context;
    int code;
    const char *msg;
};

Crafted with(std::vector<Entry> entries) {
    Crafted c;
    c.entries = std::move(entries);
    return c;
}

std::vector<BadCase> bad_cases() {
    const Entry ok{8, SYM_A, R_X86_64_32};
    std::vector<BadCase> v;
    auto add = [&](const char *name, Crafted c, int code, const char *msg, size_t width = 4,
                   uint64_t offset = 8, bool ctx = false) {
        v.push_back({name, std::move(c), offset, width, ctx, code, msg});
    };
    Crafted c = with({ok});
    c.entry_size = 0;
    add("entry size 0", c, ERR_INV_FORMAT, "Invalid sh_entsize");
    c = with({ok, ok});
    c.entry_size = 16; // 48 bytes: 3 entries of 16, each shorter than a RELA entry
    add("entry size below an entry", c, ERR_INV_FORMAT, "Invalid sh_entsize");
    c = with({ok});
    c.entry_size = 24;
    c.rel_size = 20;
    add("size not a multiple of the entry size", c, ERR_INV_FORMAT, "Invalid sh_entsize");
    c = with({ok});
    c.link = 99;
    add("link past the section table", c, ERR_INV_FORMAT, "Invalid relocation section link");
    c = with({ok});
    c.link = 0;
    add("link to the null section", c, ERR_INV_FORMAT, "Invalid ELF symbol index");
    add("symbol index past the table", with({{8, 99, R_X86_64_32}}), ERR_INV_FORMAT,
        "Invalid ELF symbol index");
    add("undefined symbol", with({{8, SYM_UNDEF, R_X86_64_32}}), ERR_INV_FORMAT,
        "Invalid relocation record");
    add("common symbol", with({{8, SYM_COMMON, R_X86_64_32}}), ERR_INV_FORMAT,
        "Common relocation record unsupported");
    add("common symbol in a context", with({{8, SYM_COMMON, R_X86_64_32}}), ERR_OTHER,
        "the symbol is a common block", 4, 8, true);
    add("unknown type", with({{8, SYM_A, R_X86_64_PLT32}}), ERR_INV_FORMAT,
        "Unsupported relocation type 4");
    add("4-byte value in a 2-byte buffer", with({ok}), ERR_INV_FORMAT, "Invalid relocation record",
        2);
    c = with({ok});
    c.machine = EM_MIPS;
    c.elf64 = false;
    c.rela = false;
    add("machine without relocation tables", c, ERR_INV_FORMAT, "Unsupported ELF machine code");
    c = with({{14, SYM_A, R_386_32}});
    c.machine = EM_386;
    c.elf64 = false;
    c.rela = false;
    add("REL addend past the section's end", c, ERR_INV_FORMAT, "Invalid relocation record", 4, 14);
    return v;
}

TEST_F(ElfRelocTest, BadRelocationTablesAreErrors) {
    DebugContext ctx{};
    for (const BadCase &bc : bad_cases()) {
        SCOPED_TRACE(bc.name);
        Opened o;
        open_crafted(bc.file, &o);
        if (HasFatalFailure())
            return;
        // Twice: a failure leaves nothing half-built behind.
        for (int pass = 0; pass < 2; pass++) {
            Result r = relocate_at(&o, bc.offset, bc.width, {}, bc.with_context ? &ctx : nullptr);
            EXPECT_EQ(r.error, bc.code) << r.msg;
            EXPECT_NE(r.msg.find(bc.msg), std::string::npos) << r.msg;
        }
        // The file itself stays usable.
        EXPECT_EQ(elf_load(o.file->sections + SEC_ABBREV), 0) << error_text();
        elf_invalidate();
    }
}

// Entries that point past the section, or at other values, never disturb the value asked for.
TEST_F(ElfRelocTest, StrayEntriesAreNotApplied) {
    Opened o;
    open_crafted(with({{8, SYM_ABS, R_X86_64_32, 1}, {0x10000, 99, 250}, {~uint64_t{0}, 0, 1}}),
                 &o);
    ASSERT_FALSE(HasFatalFailure());
    Result r = relocate_at(&o, 8, 4);
    ASSERT_EQ(r.error, 0) << r.msg;
    EXPECT_EQ(r.value, 0x5001u);
}

} // namespace
