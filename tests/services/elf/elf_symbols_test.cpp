// Symbol tables: decoding against readelf, name hashes, address lookups against nm, the
// per-processor fixups, and the GOT and PLT helpers against readelf -r.
#include <set>

#include "elf_test_support.h"
#include "framework/events.h"
#include "framework/trap.h"
#include "services/elf/elf_sections.h"
#include "services/elf/elf_symbols.h"

using namespace elf_test;

namespace {

// Every test runs with a freshly initialised event queue. The tests never close the ElfFile they
// open: the only cleanup is the elf_invalidate call in TearDown, which runs even when an ASSERT_
// ends a test early.
class ElfSymbolsTest : public ::testing::Test {
  protected:
    void SetUp() override { ini_events_queue(); }
    void TearDown() override { elf_invalidate(); }
};

// Runs body under a trap; returns the error (0 when it completed).
template <typename Body> int trapped(Body &&body) {
    // trap_run gives nonzero when body ran to its end and zero when an error was raised inside it,
    // so only the zero case reads trap.error. The body is passed as a callable so that tests can
    // wrap a single call in a lambda and compare the code with 0 or ERR_INV_FORMAT.
    Trap trap;
    return trap_run(&trap, body) ? 0 : get_error_code(trap.error);
}

std::string type_name(uint8_t t) {
    static const std::map<uint8_t, std::string> names = {
        {STT_NOTYPE, "NOTYPE"},   {STT_OBJECT, "OBJECT"},  {STT_FUNC, "FUNC"},
        {STT_SECTION, "SECTION"}, {STT_FILE, "FILE"},      {STT_COMMON, "COMMON"},
        {STT_TLS, "TLS"},         {STT_GNU_IFUNC, "IFUNC"}};
    // The "?" fallback turns a type missing from the map into a plain mismatch in the comparison
    // with readelf, where at() alone would throw.
    return names.count(t) != 0 ? names.at(t) : "?";
}

std::string bind_name(uint8_t b) {
    static const std::map<uint8_t, std::string> names = {{STB_LOCAL, "LOCAL"},
                                                         {STB_GLOBAL, "GLOBAL"},
                                                         {STB_WEAK, "WEAK"},
                                                         {STB_GNU_UNIQUE, "UNIQUE"}};
    return names.count(b) != 0 ? names.at(b) : "?";
}

// Gives the spelling readelf uses in its Ndx column. The reserved values must be tested before the
// fallback, otherwise SHN_ABS would come out as "65521" and never match "ABS".
std::string ndx_name(uint32_t n) {
    if (n == SHN_UNDEF)
        return "UND";
    if (n == SHN_ABS)
        return "ABS";
    if (n == SHN_COMMON)
        return "COM";
    return std::to_string(n);
}

const char *vis_name(uint64_t other) {
    static const char *names[] = {"DEFAULT", "INTERNAL", "HIDDEN", "PROTECTED"};
    // Visibility sits in the low two bits of st_other. The mask drops the processor-specific bits
    // above them and keeps the index inside the four names: 0x62 & 3 is 2, "HIDDEN".
    return names[other & 3];
}

// Takes readelf's output as the reference and checks each field of each symbol it lists, in both
// directions: the tables that elf_open found must be in the output, and the output must hold no
// further ones.
TEST_F(ElfSymbolsTest, SymbolsAgreeWithReadelf) {
    for (const std::string &name : all_fixtures()) {
        SCOPED_TRACE(name);
        std::string path = fixture(name.c_str());
        ElfFile *file = elf_open(path.c_str());
        ASSERT_NE(file, nullptr) << error_text();
        auto tables = readelf_symbols(path);
        size_t seen = 0;
        // Section 0 is the reserved null section, so the scan starts at 1. Sections without
        // symbols have a symbol_cnt of 0 and are passed over.
        for (uint32_t i = 1; i < file->section_cnt; i++) {
            ElfSection *table = file->sections + i;
            if (table->symbol_cnt == 0)
                continue;
            SCOPED_TRACE(table->name);
            // This must come before the operator[] below, which would insert an empty entry for an
            // unknown name instead of reporting it.
            ASSERT_EQ(tables.count(table->name), 1u);
            const std::vector<ReadelfSymbol> &rows = tables[table->name];
            ASSERT_EQ(rows.size(), table->symbol_cnt);
            seen++;
            for (const ReadelfSymbol &r : rows) {
                ElfSymbolInfo info;
                // Decoding may raise an error instead of returning one. Under the trap this shows
                // up as a failed assertion that carries the trace of the fixture and table.
                ASSERT_EQ(trapped([&] { unpack_elf_symbol_info(table, r.num, &info); }), 0);
                EXPECT_EQ(info.sym_section, table);
                EXPECT_EQ(info.sym_index, r.num);
                EXPECT_EQ(info.value, r.value) << r.name;
                EXPECT_EQ(info.size, r.size) << r.name;
                EXPECT_EQ(type_name(info.type), r.type) << r.name;
                EXPECT_EQ(bind_name(info.bind), r.bind) << r.name;
                EXPECT_EQ(vis_name(info.other), r.vis) << r.name;
                EXPECT_EQ(ndx_name(info.section_index), r.ndx) << r.name;
                std::string expected = r.name;
                if (table->type == SHT_DYNSYM)
                    expected = expected.substr(0, expected.find('@'));
                EXPECT_EQ(std::string(info.name != nullptr ? info.name : ""), expected);
                // Index 0 (undefined) and the reserved values such as SHN_ABS name no real
                // section, so the decoded section pointer must be null for them.
                if (info.section_index >= 1 && info.section_index < file->section_cnt) {
                    EXPECT_EQ(info.section, file->sections + info.section_index);
                } else {
                    EXPECT_EQ(info.section, nullptr);
                }
            }
        }
        // Catches a table that readelf lists but the loop above never met, for example one whose
        // symbol_cnt was wrongly left at 0.
        EXPECT_EQ(seen, tables.size());
    }
}

// Walks the name hash of a table for a name; returns the symbol indexes met that compare equal.
std::vector<uint32_t> hash_lookup(ElfSection *table, const char *name) {
    std::vector<uint32_t> found;
    // A table without a hash would make the modulo below divide by zero.
    if (table->symbol_hash_size == 0)
        return found;
    // Buckets and links hold symbol indexes, and 0 ends a chain. That works because symbol 0 is
    // the reserved null symbol and is never entered.
    uint32_t i = table->symbol_hash[calc_symbol_name_hash(name) % table->symbol_hash_size];
    for (; i != 0; i = table->symbol_hash_next[i]) {
        ElfSymbolInfo info;
        unpack_elf_symbol_info(table, i, &info);
        // A chain also holds other names that fell into the same bucket, so each entry is
        // compared. The walk goes on after a match, because several symbols may share one name.
        if (cmp_symbol_names(info.name, name) == 0)
            found.push_back(i);
    }
    return found;
}

// Looks up the name of each symbol in turn and requires its own index among the hits exactly when
// the symbol should have been entered. This catches missing entries as well as ones that do not
// belong in the hash.
TEST_F(ElfSymbolsTest, NameHashFindsEveryEnteredSymbol) {
    for (const std::string &name : all_fixtures()) {
        SCOPED_TRACE(name);
        ElfFile *file = elf_open(fixture(name.c_str()).c_str());
        ASSERT_NE(file, nullptr) << error_text();
        for (uint32_t t = 1; t < file->section_cnt; t++) {
            ElfSection *table = file->sections + t;
            if (table->symbol_cnt == 0)
                continue;
            // The hash has one bucket per symbol, counting the null symbol.
            ASSERT_EQ(table->symbol_hash_size, table->symbol_cnt);
            for (uint32_t i = 0; i < table->symbol_cnt; i++) {
                ElfSymbolInfo info;
                unpack_elf_symbol_info(table, i, &info);
                // Nameless symbols, undefined ones and STT_FILE entries stay out of the hash. The
                // null symbol is covered by the same rule, as its section index is 0.
                bool entered =
                    info.name != nullptr && info.section_index != 0 && info.type != STT_FILE;
                std::vector<uint32_t> hits;
                if (info.name != nullptr)
                    hits = hash_lookup(table, info.name);
                // The test is for this very index, not just for some hit: a local name used by two
                // symbols must yield both of them.
                bool found = std::find(hits.begin(), hits.end(), i) != hits.end();
                EXPECT_EQ(found, entered) << (info.name != nullptr ? info.name : "(none)");
                // Chains run from the highest index down.
                for (size_t k = 1; k < hits.size(); k++)
                    EXPECT_LT(hits[k], hits[k - 1]);
            }
        }
    }
    ElfFile *pie = elf_open(fixture("elf_pie").c_str());
    ElfSection *symtab = nullptr;
    for (uint32_t t = 1; t < pie->section_cnt; t++) {
        if (pie->sections[t].type == SHT_SYMTAB)
            symtab = pie->sections + t;
    }
    ASSERT_NE(symtab, nullptr);
    // The plain name and the name with its default version must reach the same single entry, which
    // needs both the hash and the comparison to ignore the "@@" part.
    EXPECT_EQ(hash_lookup(symtab, "fixture_add").size(), 1u);
    EXPECT_EQ(hash_lookup(symtab, "fixture_add@@FIXTURE_1.0").size(), 1u);
    EXPECT_EQ(hash_lookup(symtab, "fixture_absent").size(), 0u);
}

TEST_F(ElfSymbolsTest, NameHashAndComparisonRules) {
    struct Case {
        const char *x;
        const char *y;
        bool same;
    };
    // A default version ("@@") is ignored, but a single '@' is significant. Spaces next to
    // punctuation do not count, while a space between two letters does, so "f (int)" equals
    // "f(int)" but "a b" differs from "ab".
    const Case cases[] = {
        {"fixture", "fixture", true},
        {"puts@@GLIBC_2.2.5", "puts", true},
        {"puts", "puts@@GLIBC_2.2.5", true},
        {"puts@GLIBC_2.2.5", "puts", false},
        {"operator []", "operator[]", true},
        {"f (int)", "f(int)", true},
        {"S {lambda}", "S{lambda}", true},
        {"a b", "ab", false},
        {"abc", "abd", false},
        {"", "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << " vs " << c.y);
        EXPECT_EQ(cmp_symbol_names(c.x, c.y) == 0, c.same);
        EXPECT_EQ(cmp_symbol_names(c.y, c.x) == 0, c.same);
        // Names that compare equal must hash alike, because a lookup picks its bucket by hash
        // before it compares anything. The reverse is not required: different names may collide,
        // so nothing is checked for them.
        if (c.same) {
            EXPECT_EQ(calc_symbol_name_hash(c.x), calc_symbol_name_hash(c.y));
        }
    }
    EXPECT_LT(cmp_symbol_names("abc", "abd"), 0);
    EXPECT_GT(cmp_symbol_names("abd", "abc"), 0);
    // Ordering follows the first difference: the terminator of the shorter name is 0 and sorts
    // before '@'.
    EXPECT_LT(cmp_symbol_names("puts", "puts@V"), 0);
    // As a signed char 0x80 is -128, which is below the terminator of "a". An unsigned comparison
    // would turn the result round.
    EXPECT_LT(cmp_symbol_names("a\x80", "a"), 0); // signed characters
    EXPECT_EQ(calc_symbol_name_hash(""), 0u);
    // Each step shifts the hash left by four bits and adds the character: 0x70, 0x772, 0x7789,
    // 0x778FE, 0x779054, 0x77905A6. Six characters leave the top four bits clear, so this value
    // does not exercise the folding step that longer names need.
    EXPECT_EQ(calc_symbol_name_hash("printf"), 0x077905A6u); // the System V ELF hash
}

struct NmSymbol {
    std::string name;
    char type;
    uint64_t address;
};

// Runs nm in its portable format, where a line reads name, type letter, value and, if known, size.
std::vector<NmSymbol> nm_symbols(const std::string &path) {
    std::vector<NmSymbol> out;
    for (const std::string &line : lines(run("nm -P --defined-only '" + path + "' 2>/dev/null"))) {
        std::vector<std::string> t = words(line);
        // Drops lines that do not fit that layout: those with fewer than three words, or whose
        // second word is not a single type letter.
        if (t.size() < 3 || t[1].size() != 1)
            continue;
        out.push_back({t[0], t[1][0], hex(t[2])});
    }
    return out;
}

// Finds the section with code that holds an address, with the end excluded. SHT_NOBITS sections
// are passed over because they have no bytes in the file. Null means that the address is in no
// such section, and the caller then skips the symbol.
ElfSection *exec_section_at(ElfFile *file, uint64_t address) {
    for (uint32_t i = 1; i < file->section_cnt; i++) {
        ElfSection *s = file->sections + i;
        if ((s->flags & SHF_EXECINSTR) != 0 && s->type != SHT_NOBITS && address >= s->address &&
            address < s->address + s->size) {
            return s;
        }
    }
    return nullptr;
}

TEST_F(ElfSymbolsTest, AddressLookupsAgreeWithNm) {
    for (const char *name :
         {"elf_pie", "elf_nopie", "elf_static", "libelf_fixture.so", "elf_dwarf5"}) {
        SCOPED_TRACE(name);
        std::string path = fixture(name);
        ElfFile *file = elf_open(path.c_str());
        ASSERT_NE(file, nullptr) << error_text();
        std::vector<NmSymbol> syms = nm_symbols(path);
        // Several symbols can share an address, and a lookup returns only one of them. Collecting
        // all names per address lets the check below accept any alias instead of depending on the
        // order of nm's output.
        std::map<uint64_t, std::set<std::string>> names_at;
        for (const NmSymbol &s : syms)
            names_at[s.address].insert(s.name);
        size_t checked = 0;
        for (const NmSymbol &s : syms) {
            // Keeps text and weak symbols. Weak ones may also lie in data or have no place in a
            // section with code; the section search below then filters them out.
            if (std::string("TtWw").find(s.type) == std::string::npos)
                continue;
            ElfSection *sec = exec_section_at(file, s.address);
            if (sec == nullptr)
                continue;
            ElfSymbolInfo info;
            ASSERT_EQ(trapped([&] { elf_find_symbol_by_address(sec, s.address, &info); }), 0);
            ASSERT_NE(info.sym_section, nullptr) << s.name;
            EXPECT_EQ(info.value, s.address) << s.name;
            EXPECT_EQ(names_at[s.address].count(info.name != nullptr ? info.name : ""), 1u)
                << s.name;
            checked++;
        }
        // Without this the test would pass with nothing checked, for instance if nm were not
        // installed and its output came back empty.
        EXPECT_GT(checked, 5u);

        // Walking the index of .text visits every entry in address order.
        ElfSection *text = nullptr;
        for (uint32_t i = 1; i < file->section_cnt; i++) {
            if (strcmp(file->sections[i].name, ".text") == 0)
                text = file->sections + i;
        }
        ASSERT_NE(text, nullptr);
        ElfSymbolInfo info;
        // The index is sorted, so its entry 0 has the lowest address. The lookup answers with the
        // last entry at that address, which need not be entry 0.
        elf_find_symbol_by_address(text, text->symbol_addr[0].address, &info);
        ASSERT_NE(info.sym_section, nullptr);
        const uint32_t start = info.index_position; // the last entry at the lowest address
        uint32_t steps = 1;
        uint64_t last = info.value;
        while (true) {
            // Stepping past the last entry clears sym_section, and this ends the loop.
            elf_next_symbol_by_address(&info);
            if (info.sym_section == nullptr)
                break;
            EXPECT_GE(info.value, last);
            last = info.value;
            steps++;
        }
        // The walk counts its starting entry and all entries after it. With 10 entries of which
        // three share the lowest address, start is 2 and steps must be 8.
        EXPECT_EQ(steps, text->symbol_addr_cnt - start);
    }
}

// .text at 0x1000 (0x100 bytes) with a, b and c (b and c at one address), an IFUNC, and d with
// a gap after it; in the given class and byte order.
struct LookupFile {
    // Keeps the builder together with the section indexes it handed out, so that a test can find
    // the same sections in the file once it is opened.
    ElfBuilder b;
    uint32_t text = 0;
    uint32_t symtab = 0;
};

LookupFile lookup_file(bool elf64, bool big, uint16_t type = ET_EXEC,
                       uint16_t machine = EM_X86_64) {
    LookupFile f;
    f.b.elf64 = elf64;
    f.b.big = big;
    f.b.type = type;
    f.b.machine = machine;
    ElfBuilder::Section text;
    text.name = ".text";
    text.flags = SHF_ALLOC | SHF_EXECINSTR;
    // In a relocatable file sections have no address yet and symbol values are offsets into their
    // section. Both this address and the base of the symbols below must therefore be 0 for ET_REL.
    text.address = type == ET_REL ? 0 : 0x1000;
    text.data = Bytes(0x100, 0xCC);
    f.text = f.b.add(text);
    StrTab str;
    const uint64_t base = type == ET_REL ? 0 : 0x1000;
    const uint8_t func = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC);
    // A symbol table must begin with a null entry, so "a" gets index 1.
    Bytes syms = f.b.symbol(0, 0, 0, 0, 0);
    auto add = [&](Bytes e) { syms.insert(syms.end(), e.begin(), e.end()); };
    add(f.b.symbol(str.add("a"), base + 0x00, 0x10, func, static_cast<uint16_t>(f.text)));
    add(f.b.symbol(str.add("b"), base + 0x10, 0x10, func, static_cast<uint16_t>(f.text)));
    add(f.b.symbol(str.add("c"), base + 0x10, 0x10, func, static_cast<uint16_t>(f.text)));
    add(f.b.symbol(str.add("resolver"), base + 0x40, 0x10, ELF64_ST_INFO(STB_GLOBAL, STT_GNU_IFUNC),
                   static_cast<uint16_t>(f.text)));
    add(f.b.symbol(str.add("d"), base + 0x80, 4, func, static_cast<uint16_t>(f.text)));
    // An absolute symbol whose value could be mistaken for an offset in .text. It belongs to no
    // section, so lookups and walks over .text must not return it.
    add(f.b.symbol(str.add("elsewhere"), 0x50, 4, func, SHN_ABS));
    f.symtab = f.b.add_symbols(".symtab", SHT_SYMTAB, str.data, syms);
    return f;
}

TEST_F(ElfSymbolsTest, AddressLookupEdges) {
    TempDir dir;
    int k = 0;
    for (bool elf64 : {true, false}) {
        for (uint16_t type : {uint16_t{ET_EXEC}, uint16_t{ET_REL}}) {
            SCOPED_TRACE(testing::Message() << "elf64 " << elf64 << " type " << type);
            // The byte order is tied to the class: 64-bit files are little-endian and 32-bit ones
            // big-endian, so two builds per file type cover both classes and both orders.
            LookupFile f = lookup_file(elf64, !elf64, type);
            ElfFile *file = elf_open(dir.write("l" + std::to_string(k++), f.b.build()).c_str());
            ASSERT_NE(file, nullptr) << error_text();
            ElfSection *text = file->sections + f.text;
            const uint64_t base = text->address;
            struct Probe {
                uint64_t offset;
                const char *name; // NULL: no symbol
            };
            // A lookup takes the nearest indexed symbol at or below the address and ignores its
            // size: "c" ends at 0x20 but still answers for 0x3F and 0x45. Where "b" and "c" share
            // 0x10, the later one wins. Only the end of the section stops "d", so 0xFF finds it
            // and 0x100 finds nothing.
            const Probe probes[] = {
                {0x00, "a"}, {0x0F, "a"}, {0x10, "c"},
                {0x3F, "c"}, {0x45, "c"},                   // IFUNC not indexed
                {0x80, "d"}, {0xFF, "d"}, {0x100, nullptr}, // gap, then the end
            };
            for (const Probe &p : probes) {
                ElfSymbolInfo info;
                elf_find_symbol_by_address(text, base + p.offset, &info);
                // EXPECT_STREQ treats two null pointers as equal, so a miss must leave a null name
                // and not an empty string.
                EXPECT_STREQ(info.name, p.name) << "offset " << p.offset;
            }
            // With a base of 0 the subtraction would wrap round to the highest address, so only
            // the linked file can be probed below its section.
            if (base > 0) {
                ElfSymbolInfo below;
                elf_find_symbol_by_address(text, base - 1, &below);
                EXPECT_EQ(below.sym_section, nullptr);
            }
            ElfSymbolInfo info;
            elf_find_symbol_by_address(text, base, &info);
            // The entry at the base is the first of the index, so stepping back has nowhere to go
            // and must clear the result.
            elf_prev_symbol_by_address(&info);
            EXPECT_EQ(info.sym_section, nullptr);
            std::string order;
            elf_find_symbol_by_address(text, base, &info);
            for (; info.sym_section != nullptr; elf_next_symbol_by_address(&info))
                order += info.name;
            // The walk shows "b" although a lookup at its address gives "c", and it shows neither
            // "resolver" nor "elsewhere".
            EXPECT_EQ(order, "abcd");
            // Going back from "d" lands on the later of the two symbols that share an address.
            elf_find_symbol_by_address(text, base + 0x80, &info);
            elf_prev_symbol_by_address(&info);
            EXPECT_STREQ(info.name, "c");
        }
    }
}

TEST_F(ElfSymbolsTest, ArmThumbAndSectionSymbols) {
    TempDir dir;
    ElfBuilder b;
    b.elf64 = false;
    b.machine = EM_ARM;
    ElfBuilder::Section text;
    text.name = ".text";
    text.flags = SHF_ALLOC | SHF_EXECINSTR;
    text.address = 0x8000;
    text.data = Bytes(0x100, 0);
    uint32_t ti = b.add(text);
    StrTab str;
    Bytes syms = b.symbol(0, 0, 0, 0, 0);
    auto add = [&](Bytes e) { syms.insert(syms.end(), e.begin(), e.end()); };
    const uint16_t t = static_cast<uint16_t>(ti);
    add(b.symbol(str.add("thumb_func"), 0x8001, 8, ELF32_ST_INFO(STB_GLOBAL, STT_FUNC), t));
    add(b.symbol(str.add("tfunc"), 0x8011, 8, ELF32_ST_INFO(STB_GLOBAL, 13), t));
    add(b.symbol(str.add("thumb_data"), 0x8020, 4, ELF32_ST_INFO(STB_GLOBAL, 15), t));
    add(b.symbol(str.add("odd_object"), 0x8031, 4, ELF32_ST_INFO(STB_GLOBAL, STT_OBJECT), t));
    // A section symbol has no name of its own. It takes the name of its section only when its
    // value is the section's start, as 0x8000 is here; the next one, at 0x8004, must stay
    // nameless.
    add(b.symbol(0, 0x8000, 0, ELF32_ST_INFO(STB_LOCAL, STT_SECTION), t));
    add(b.symbol(0, 0x8004, 0, ELF32_ST_INFO(STB_LOCAL, STT_SECTION), t)); // not at the start
    uint32_t si = b.add_symbols(".symtab", SHT_SYMTAB, str.data, syms);
    ElfFile *file = elf_open(dir.write("arm", b.build()).c_str());
    ASSERT_NE(file, nullptr) << error_text();
    ElfSection *table = file->sections + si;
    struct Expect {
        uint32_t index;
        const char *name;
        uint8_t type;
        uint64_t value;
        uint8_t thumb;
    };
    // For functions bit 0 of the value marks Thumb code: 0x8001 decodes to 0x8000 with thumb set.
    // Types 13 and 15 are reported as plain STT_FUNC and STT_OBJECT, also with thumb set. An
    // ordinary object keeps its odd value, since there the bit is part of the address.
    const Expect expects[] = {
        {1, "thumb_func", STT_FUNC, 0x8000, 1},   {2, "tfunc", STT_FUNC, 0x8010, 1},
        {3, "thumb_data", STT_OBJECT, 0x8020, 1}, {4, "odd_object", STT_OBJECT, 0x8031, 0},
        {5, ".text", STT_SECTION, 0x8000, 0},     {6, nullptr, STT_SECTION, 0x8004, 0},
    };
    for (const Expect &e : expects) {
        SCOPED_TRACE(e.index);
        ElfSymbolInfo info;
        unpack_elf_symbol_info(table, e.index, &info);
        EXPECT_STREQ(info.name, e.name);
        EXPECT_EQ(info.type, e.type);
        EXPECT_EQ(info.value, e.value);
        EXPECT_EQ(info.thumb, e.thumb);
    }
    ElfSymbolInfo info;
    elf_find_symbol_by_address(file->sections + ti, 0x8010, &info);
    EXPECT_STREQ(info.name, "tfunc"); // indexed at its address without the Thumb bit
}

TEST_F(ElfSymbolsTest, NamesAreBoundedByTheirStringTable) {
    TempDir dir;
    ElfBuilder b;
    // "ok" starts at offset 1 and the open-ended name at offset 4, which are the name offsets
    // given to the two symbols below.
    Bytes str = {0, 'o', 'k', 0, 'r', 'u', 'n', 's', 'o', 'n'}; // the last name has no end
    Bytes syms = b.symbols({b.symbol(1, 0x10, 0, ELF64_ST_INFO(STB_GLOBAL, STT_OBJECT), SHN_ABS),
                            b.symbol(4, 0x20, 0, ELF64_ST_INFO(STB_GLOBAL, STT_OBJECT), SHN_ABS)});
    uint32_t si = b.add_symbols(".symtab", SHT_SYMTAB, str, syms);
    ElfFile *file = elf_open(dir.write("names", b.build()).c_str());
    ASSERT_NE(file, nullptr) << error_text();
    ElfSymbolInfo info;
    unpack_elf_symbol_info(file->sections + si, 1, &info);
    EXPECT_STREQ(info.name, "ok");
    unpack_elf_symbol_info(file->sections + si, 2, &info);
    // Only the name is lost when its string runs off the table; the other fields are still
    // decoded, and no error is raised.
    EXPECT_EQ(info.name, nullptr);
    EXPECT_EQ(info.value, 0x20u);
    // The table holds the null entry and two symbols, so index 3 is the first one past its end.
    EXPECT_EQ(trapped([&] { unpack_elf_symbol_info(file->sections + si, 3, &info); }),
              ERR_INV_FORMAT);

    // A stride below the entry size: the last strides hold no whole entry.
    file->sections[si].entry_size = 17; // 72 bytes: strides 0-3, but entry 3 would end at 75
    EXPECT_EQ(trapped([&] { unpack_elf_symbol_info(file->sections + si, 3, &info); }),
              ERR_INV_FORMAT);
    // Entry 2 starts at 34 and ends at 58, inside the 72 bytes, so the narrow stride alone is no
    // error.
    EXPECT_EQ(trapped([&] { unpack_elf_symbol_info(file->sections + si, 2, &info); }), 0);
}

TEST_F(ElfSymbolsTest, Ppc64FunctionDescriptors) {
    TempDir dir;
    ElfBuilder b;
    b.big = true;
    b.machine = EM_PPC64;
    b.flags = 1; // ELFv1
    ElfBuilder::Section text;
    text.name = ".text";
    text.flags = SHF_ALLOC | SHF_EXECINSTR;
    text.address = 0x10000000;
    text.data = Bytes(0x100, 0);
    uint32_t ti = b.add(text);
    ElfBuilder::Section opd;
    opd.name = ".opd";
    opd.flags = SHF_ALLOC | SHF_WRITE;
    opd.address = 0x20000;
    b.put(opd.data, 0x10000010, 8); // descriptor of f: code address, TOC, environment
    b.put(opd.data, 0x30000, 8);
    b.put(opd.data, 0, 8);
    uint32_t oi = b.add(opd);
    StrTab str;
    Bytes syms = b.symbol(0, 0, 0, 0, 0);
    auto add = [&](Bytes e) { syms.insert(syms.end(), e.begin(), e.end()); };
    // This symbol points at the descriptor in .opd, not at code. Its code address has to be read
    // from the descriptor's first eight bytes, which give 0x10000010.
    add(b.symbol(str.add("f"), 0x20000, 24, ELF64_ST_INFO(STB_GLOBAL, STT_NOTYPE),
                 static_cast<uint16_t>(oi)));
    add(b.symbol(str.add(".f"), 0x10000010, 0x20, ELF64_ST_INFO(STB_GLOBAL, STT_FUNC),
                 static_cast<uint16_t>(ti)));
    // An untyped symbol that lies directly in the code section, with no descriptor. It is still
    // expected from address lookups.
    add(b.symbol(str.add("g"), 0x10000040, 0x20, ELF64_ST_INFO(STB_GLOBAL, STT_NOTYPE),
                 static_cast<uint16_t>(ti)));
    // .opd is 24 bytes long and this descriptor would start at offset 0x14, or 20. Its eight-byte
    // code address would end at 28, so it cannot be read.
    add(b.symbol(str.add("broken"), 0x20014, 24, ELF64_ST_INFO(STB_GLOBAL, STT_FUNC),
                 static_cast<uint16_t>(oi)));
    uint32_t si = b.add_symbols(".symtab", SHT_SYMTAB, str.data, syms);
    ElfFile *file = elf_open(dir.write("ppc", b.build()).c_str());
    ASSERT_NE(file, nullptr) << error_text();
    EXPECT_EQ(file->opd_section_index, oi);
    ElfSymbolInfo info;
    unpack_elf_symbol_info(file->sections + si, 1, &info);
    EXPECT_EQ(info.type, STT_FUNC); // a descriptor is a function
    elf_find_symbol_by_address(file->sections + ti, 0x10000010, &info);
    EXPECT_STREQ(info.name, "f"); // the descriptor, not the dot symbol
    elf_find_symbol_by_address(file->sections + ti, 0x10000050, &info);
    EXPECT_STREQ(info.name, "g");
    // The descriptor that reaches past .opd's end is left out of the index.
    for (uint32_t i = 0; i < file->sections[ti].symbol_addr_cnt; i++) {
        EXPECT_NE(file->sections[ti].symbol_addr[i].index, 4u);
    }
}

TEST_F(ElfSymbolsTest, RiscvLocalLabelsAreNotIndexed) {
    TempDir dir;
    ElfBuilder b;
    b.type = ET_REL;
    b.machine = EM_RISCV;
    ElfBuilder::Section text;
    text.name = ".text";
    text.flags = SHF_ALLOC | SHF_EXECINSTR;
    text.data = Bytes(0x20, 0);
    uint32_t ti = b.add(text);
    StrTab str;
    Bytes x = b.symbol(str.add("x"), 0, 0x20, ELF64_ST_INFO(STB_GLOBAL, STT_FUNC),
                       static_cast<uint16_t>(ti));
    // The label at 4 is nearer to the probed address 8 than "x" at 0. The lookup below can answer
    // "x" only if the label was left out of the index.
    Bytes l = b.symbol(str.add(".L0"), 4, 0, ELF64_ST_INFO(STB_LOCAL, STT_NOTYPE),
                       static_cast<uint16_t>(ti));
    b.add_symbols(".symtab", SHT_SYMTAB, str.data, b.symbols({x, l}));
    ElfFile *file = elf_open(dir.write("rv.o", b.build()).c_str());
    ASSERT_NE(file, nullptr) << error_text();
    ElfSymbolInfo info;
    elf_find_symbol_by_address(file->sections + ti, 8, &info);
    EXPECT_STREQ(info.name, "x");
    EXPECT_EQ(file->sections[ti].symbol_addr_cnt, 1u);
}

TEST_F(ElfSymbolsTest, GotAndPltAgreeWithReadelf) {
    for (const char *name : {"libelf_fixture.so", "elf_pie", "elf_nopie"}) {
        SCOPED_TRACE(name);
        std::string path = fixture(name);
        ElfFile *file = elf_open(path.c_str());
        ASSERT_NE(file, nullptr) << error_text();
        auto relocs = readelf_relocs(path);
        // Keeps the first relocation of each symbol, reading .rela.dyn before .rela.plt. The order
        // matters for a symbol that appears more than once, because elf_find_got_entry is expected
        // to return that first slot.
        std::map<std::string, uint64_t> first_slot;
        for (const char *section : {".rela.dyn", ".rela.plt"}) {
            for (const ReadelfReloc &r : relocs[section]) {
                // Relocations without a symbol have an empty name and cannot be looked up.
                if (!r.name.empty() && first_slot.count(r.name) == 0)
                    first_slot[r.name] = r.offset;
            }
        }
        ASSERT_FALSE(first_slot.empty());
        for (const auto &[sym, slot] : first_slot) {
            uint64_t address = 1;
            ASSERT_EQ(elf_find_got_entry(file, sym.c_str(), &address), 0) << error_text();
            EXPECT_EQ(address, slot) << sym;
        }
        // An unknown name is not an error: the call returns 0 and sets the address to 0. Starting
        // from 1 shows that the output was really written.
        uint64_t none = 1;
        EXPECT_EQ(elf_find_got_entry(file, "fixture_absent", &none), 0);
        EXPECT_EQ(none, 0u);

        const std::vector<ReadelfReloc> &plt = relocs[".rela.plt"];
        ASSERT_FALSE(plt.empty());
        // The section only serves to name the file, so the first one will do.
        ElfSection *any = file->sections + 1;
        // Runs one past the last relocation on purpose. That index must give success with no
        // symbol and an addend of 0, and the starting value of 7 shows that the addend is really
        // reset.
        for (uint32_t n = 0; n <= plt.size(); n++) {
            ElfSymbolInfo info;
            int64_t addend = 7;
            ASSERT_EQ(elf_find_plt_dynsym(any, n, &info, &addend), 0) << error_text();
            if (n == plt.size()) {
                EXPECT_EQ(info.sym_section, nullptr);
                EXPECT_EQ(addend, 0);
            } else {
                EXPECT_EQ(std::string(info.name != nullptr ? info.name : ""), plt[n].name);
                EXPECT_EQ(addend, plt[n].addend);
                EXPECT_EQ(info.sym_section->type, static_cast<uint32_t>(SHT_DYNSYM));
            }
        }
    }
}

TEST_F(ElfSymbolsTest, RelocationEntrySizesAreNeverDividedBy) {
    TempDir dir;
    // A 64-bit relocation entry with addend takes 24 bytes. A size of 0 would be a division by
    // zero when counting entries, and 8 is too small to hold an entry.
    for (uint64_t entry_size : {uint64_t{0}, uint64_t{8}}) {
        SCOPED_TRACE(entry_size);
        ElfBuilder b;
        b.type = ET_DYN;
        StrTab str;
        Bytes v =
            b.symbol(str.add("value"), 0x4000, 4, ELF64_ST_INFO(STB_GLOBAL, STT_OBJECT), SHN_ABS);
        uint32_t ds = b.add_symbols(".dynsym", SHT_DYNSYM, str.data, b.symbols({v}), SHF_ALLOC);
        for (const char *name : {".rela.dyn", ".rela.plt"}) {
            ElfBuilder::Section rela;
            rela.name = name;
            rela.type = SHT_RELA;
            rela.flags = SHF_ALLOC;
            rela.link = ds;
            rela.entry_size = entry_size;
            // The relocation refers to symbol 1, "value", which is also the name looked up. An
            // empty answer below thus comes from the entry size and not from a name that is
            // absent.
            rela.data = b.rela(0x3FC0, 1, R_X86_64_GLOB_DAT, 0);
            b.add(rela);
        }
        ElfFile *file = elf_open(dir.write("r" + std::to_string(entry_size), b.build()).c_str());
        ASSERT_NE(file, nullptr) << error_text();
        uint64_t address = 1;
        EXPECT_EQ(elf_find_got_entry(file, "value", &address), 0);
        EXPECT_EQ(address, 0u);
        ElfSymbolInfo info;
        int64_t addend = 1;
        EXPECT_EQ(elf_find_plt_dynsym(file->sections + 1, 0, &info, &addend), 0);
        EXPECT_EQ(info.sym_section, nullptr);
    }
}

TEST_F(ElfSymbolsTest, PltEntrySizes) {
    TempDir dir;
    struct Case {
        uint16_t machine;
        bool gott;
        uint32_t first, each;
    };
    // A first size of 0 marks a machine for which the call must fail. MIPS and PPC appear twice
    // because their layout also depends on the gott flag.
    const Case cases[] = {
        {EM_386, false, 16, 16},   {EM_X86_64, false, 16, 16}, {EM_MIPS, true, 24, 8},
        {EM_MIPS, false, 32, 16},  {EM_PPC, true, 32, 32},     {EM_PPC, false, 72, 12},
        {EM_PPC64, false, 24, 24}, {EM_ARM, false, 20, 12},    {EM_AARCH64, false, 0, 0},
    };
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "machine " << c.machine << " gott " << c.gott);
        ElfBuilder b;
        b.machine = c.machine;
        b.flags = c.machine == EM_PPC64 ? 2 : 0;
        StrTab str;
        // Only the symbol's name varies: a symbol called __GOTT_BASE__ is what sets file->gott
        // when the file is opened.
        Bytes g = b.symbol(str.add(c.gott ? "__GOTT_BASE__" : "other"), 0, 0,
                           ELF64_ST_INFO(STB_GLOBAL, STT_OBJECT), SHN_ABS);
        b.add_symbols(".symtab", SHT_SYMTAB, str.data, b.symbols({g}));
        ElfFile *file = elf_open(dir.write("m" + std::to_string(k++), b.build()).c_str());
        ASSERT_NE(file, nullptr) << error_text();
        EXPECT_EQ(file->gott, c.gott ? 1u : 0u);
        uint32_t first = 0, each = 0;
        if (c.first == 0) {
            // The failure is reported by the return value together with a message, so both are
            // checked.
            EXPECT_EQ(elf_get_plt_entry_size(file, &first, &each), -1);
            EXPECT_NE(error_text().find("Unknown PLT entry size"), std::string::npos)
                << error_text();
        } else {
            ASSERT_EQ(elf_get_plt_entry_size(file, &first, &each), 0);
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(each, c.each);
        }
    }
}

} // namespace
