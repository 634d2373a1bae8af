// Helpers of the ELF tests: a tiny ELF emitter for crafted files (32/64-bit, either byte order),
// temporary directories, the fixtures of the build, and running the binutils oracles.
#pragma once

#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "services/elf/elf.h"
#include "tests/support/process.h"

namespace elf_test {

using Bytes = std::vector<uint8_t>;

inline std::string fixture(const char *name) {
    return std::string(QRX_BUILD_DIR) + "/tests/fixtures/" + name;
}

// The standard output of a shell command (the oracles: readelf, nm, objcopy, and gdb, which is
// why not through popen: see sigchld_block.h).
inline std::string run(const std::string &cmd) {
    return qrx_test::shell_output(cmd);
}

inline std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

inline std::vector<std::string> words(const std::string &line) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (true) {
        pos = line.find_first_not_of(" \t", pos);
        if (pos == std::string::npos)
            break;
        size_t end = line.find_first_of(" \t", pos);
        if (end == std::string::npos)
            end = line.size();
        out.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

// A directory under /tmp removed with everything in it at the end of the test.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/qrx_elf_XXXXXX";
        path_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
    }
    ~TempDir() {
        if (!path_.empty())
            run("rm -rf '" + path_ + "'");
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    std::string write(const std::string &name, const Bytes &bytes) const {
        std::string p = file(name);
        FILE *f = fopen(p.c_str(), "wb");
        EXPECT_NE(f, nullptr) << p;
        if (f != nullptr) {
            if (!bytes.empty())
                fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
        }
        return p;
    }

  private:
    std::string path_;
};

inline Bytes read_file(const std::string &path) {
    Bytes b;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return b;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        b.insert(b.end(), buf, buf + n);
    fclose(f);
    return b;
}

// The text of the error an ELF call left in errno.
inline std::string error_text() {
    return errno_to_str(errno);
}

// A zlib stream of the bytes, made by zlib itself (level 0 gives stored blocks).
inline Bytes zlib_compress(const Bytes &data, int level = 6) {
    uLongf n = compressBound(data.size());
    Bytes out(n);
    EXPECT_EQ(compress2(out.data(), &n, data.data(), data.size(), level), Z_OK);
    out.resize(n);
    return out;
}

// The body of a ".zdebug" section: "ZLIB", the inflated size (8 bytes, big-endian), the stream.
inline Bytes zdebug_body(uint64_t size, const Bytes &zlib) {
    Bytes b = {'Z', 'L', 'I', 'B'};
    for (int i = 7; i >= 0; i--)
        b.push_back(static_cast<uint8_t>(size >> (i * 8)));
    b.insert(b.end(), zlib.begin(), zlib.end());
    return b;
}

// Builds ELF files section by section. Section data is laid out after the ELF header, then the
// program headers, then the section header table; ".shstrtab" is appended as the last section.
struct ElfBuilder {
    bool elf64 = true;
    bool big = false;
    uint16_t type = ET_EXEC;
    uint16_t machine = EM_X86_64;
    uint32_t flags = 0;

    struct Section {
        std::string name;
        uint32_t type = SHT_PROGBITS;
        uint64_t flags = 0;
        uint64_t address = 0;
        uint32_t link = 0;
        uint32_t info = 0;
        uint64_t align = 1;
        uint64_t entry_size = 0;
        Bytes data;
        uint64_t size = 0; // sh_size when data is empty (SHT_NOBITS, or a size beyond the data)
    };
    std::vector<Section> sections{Section{}};
    std::vector<Elf64_Phdr> pheaders;

    // Where build() put things, for tests that patch the bytes afterwards.
    uint64_t shoff = 0;
    uint64_t phoff = 0;
    std::vector<uint64_t> offsets;

    uint32_t add(Section s) {
        sections.push_back(std::move(s));
        return static_cast<uint32_t>(sections.size() - 1);
    }
    uint32_t add(const std::string &name, uint32_t stype, Bytes data, uint64_t sflags = 0) {
        Section s;
        s.name = name;
        s.type = stype;
        s.flags = sflags;
        s.data = std::move(data);
        return add(std::move(s));
    }

    // Integers in the file's byte order.
    void put(Bytes &b, uint64_t v, int n) const {
        for (int i = 0; i < n; i++) {
            int shift = big ? (n - 1 - i) * 8 : i * 8;
            b.push_back(static_cast<uint8_t>(v >> shift));
        }
    }
    void put_at(Bytes &b, size_t at, uint64_t v, int n) const {
        Bytes tmp;
        put(tmp, v, n);
        std::copy(tmp.begin(), tmp.end(), b.begin() + static_cast<ptrdiff_t>(at));
    }
    int word() const { return elf64 ? 8 : 4; }

    Bytes symbol(uint32_t name, uint64_t value, uint64_t size, uint8_t info, uint16_t shndx,
                 uint8_t other = 0) const {
        Bytes b;
        if (elf64) {
            put(b, name, 4);
            b.push_back(info);
            b.push_back(other);
            put(b, shndx, 2);
            put(b, value, 8);
            put(b, size, 8);
        } else {
            put(b, name, 4);
            put(b, value, 4);
            put(b, size, 4);
            b.push_back(info);
            b.push_back(other);
            put(b, shndx, 2);
        }
        return b;
    }
    // A symbol table: the null symbol, then the given entries.
    Bytes symbols(std::initializer_list<Bytes> entries) const {
        Bytes b = symbol(0, 0, 0, 0, 0);
        for (const Bytes &e : entries)
            b.insert(b.end(), e.begin(), e.end());
        return b;
    }
    // Adds a string table and a symbol table linked to it; returns the symbol table's index.
    uint32_t add_symbols(const std::string &name, uint32_t stype, const Bytes &strings, Bytes syms,
                         uint64_t sflags = 0) {
        uint32_t str =
            add(stype == SHT_DYNSYM ? ".dynstr" : ".strtab", SHT_STRTAB, strings, sflags);
        Section s;
        s.name = name;
        s.type = stype;
        s.flags = sflags;
        s.link = str;
        s.info = 1;
        s.entry_size = elf64 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
        s.data = std::move(syms);
        return add(std::move(s));
    }
    Bytes rela(uint64_t offset, uint32_t sym, uint32_t rtype, int64_t addend) const {
        Bytes b;
        put(b, offset, word());
        put(b, elf64 ? (uint64_t{sym} << 32 | rtype) : (uint64_t{sym} << 8 | (rtype & 0xFF)),
            word());
        put(b, static_cast<uint64_t>(addend), word());
        return b;
    }
    // A compression header followed by the given zlib bytes.
    Bytes compressed(uint32_t ch_type, uint64_t ch_size, uint64_t ch_align,
                     const Bytes &zlib) const {
        Bytes b;
        put(b, ch_type, 4);
        if (elf64) {
            put(b, 0, 4);
            put(b, ch_size, 8);
            put(b, ch_align, 8);
        } else {
            put(b, ch_size, 4);
            put(b, ch_align, 4);
        }
        b.insert(b.end(), zlib.begin(), zlib.end());
        return b;
    }

    Bytes build() {
        const int w = word();
        const size_t ehsize = elf64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
        const size_t phentsize = elf64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
        const size_t shentsize = elf64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);

        std::vector<Section> all = sections;
        Section names;
        names.name = ".shstrtab";
        names.type = SHT_STRTAB;
        names.data.push_back(0);
        std::vector<uint32_t> name_offsets;
        for (Section &s : all) {
            if (s.name.empty()) {
                name_offsets.push_back(0);
                continue;
            }
            name_offsets.push_back(static_cast<uint32_t>(names.data.size()));
            names.data.insert(names.data.end(), s.name.begin(), s.name.end());
            names.data.push_back(0);
        }
        name_offsets.push_back(static_cast<uint32_t>(names.data.size()));
        names.data.insert(names.data.end(), names.name.begin(), names.name.end());
        names.data.push_back(0);
        all.push_back(names);

        phoff = pheaders.empty() ? 0 : ehsize;
        Bytes out(ehsize + pheaders.size() * phentsize, 0);
        offsets.assign(all.size(), 0);
        for (size_t i = 1; i < all.size(); i++) {
            while (out.size() % 8 != 0)
                out.push_back(0);
            offsets[i] = out.size();
            out.insert(out.end(), all[i].data.begin(), all[i].data.end());
        }
        while (out.size() % 8 != 0)
            out.push_back(0);
        shoff = out.size();
        for (size_t i = 0; i < all.size(); i++) {
            const Section &s = all[i];
            uint64_t size = s.data.empty() ? s.size : s.data.size();
            put(out, name_offsets[i], 4);
            put(out, s.type, 4);
            put(out, s.flags, w);
            put(out, s.address, w);
            put(out, i == 0 ? 0 : offsets[i], w);
            put(out, size, w);
            put(out, s.link, 4);
            put(out, s.info, 4);
            put(out, s.align, w);
            put(out, s.entry_size, w);
        }

        Bytes h;
        h.insert(h.end(), {0x7F, 'E', 'L', 'F', static_cast<uint8_t>(elf64 ? 2 : 1),
                           static_cast<uint8_t>(big ? 2 : 1), 1, 0});
        h.resize(EI_NIDENT, 0);
        put(h, type, 2);
        put(h, machine, 2);
        put(h, EV_CURRENT, 4);
        put(h, 0x1000, w); // entry
        put(h, phoff, w);
        put(h, shoff, w);
        put(h, flags, 4);
        put(h, ehsize, 2);
        put(h, phentsize, 2);
        put(h, pheaders.size(), 2);
        put(h, shentsize, 2);
        put(h, all.size(), 2);
        put(h, all.size() - 1, 2);
        std::copy(h.begin(), h.end(), out.begin());

        for (size_t i = 0; i < pheaders.size(); i++) {
            const Elf64_Phdr &p = pheaders[i];
            Bytes b;
            // The fields are word-sized but for type and flags; ELF64 moves flags after type.
            put(b, p.p_type, 4);
            if (elf64)
                put(b, p.p_flags, 4);
            for (uint64_t v : {p.p_offset, p.p_vaddr, p.p_paddr, p.p_filesz, p.p_memsz})
                put(b, v, w);
            if (!elf64)
                put(b, p.p_flags, 4);
            put(b, p.p_align, w);
            std::copy(b.begin(), b.end(),
                      out.begin() + static_cast<ptrdiff_t>(phoff + i * phentsize));
        }
        return out;
    }

    // Offsets of ELF header fields in the built file.
    size_t off_shoff() const { return elf64 ? 0x28 : 0x20; }
    size_t off_phentsize() const { return elf64 ? 0x36 : 0x2A; }
    size_t off_phnum() const { return elf64 ? 0x38 : 0x2C; }
    size_t off_shentsize() const { return elf64 ? 0x3A : 0x2E; }
    size_t off_shnum() const { return elf64 ? 0x3C : 0x30; }
    // Offset of a field of section header i: 0 name, 1 type, 2 flags, 3 address, 4 offset,
    // 5 size, 6 link, 7 info, 8 alignment, 9 entry size.
    size_t off_section_field(uint32_t i, int field) const {
        static const int off64[] = {0, 4, 8, 16, 24, 32, 40, 44, 48, 56};
        static const int off32[] = {0, 4, 8, 12, 16, 20, 24, 28, 32, 36};
        return shoff + uint64_t{i} * (elf64 ? 64 : 40) + (elf64 ? off64 : off32)[field];
    }
    int section_field_width(int field) const {
        return field == 0 || field == 1 || field == 6 || field == 7 ? 4 : word();
    }
    void patch_section(Bytes &file, uint32_t i, int field, uint64_t v) const {
        put_at(file, off_section_field(i, field), v, section_field_width(field));
    }
};

// A string table under construction; offset 0 is the empty string.
struct StrTab {
    Bytes data{0};
    uint32_t add(const std::string &s) {
        uint32_t off = static_cast<uint32_t>(data.size());
        data.insert(data.end(), s.begin(), s.end());
        data.push_back(0);
        return off;
    }
};

// What readelf says, parsed: the oracles of the section, symbol and segment tests.
inline uint64_t hex(const std::string &s) {
    return strtoull(s.c_str(), nullptr, 16);
}

struct ReadelfSection {
    unsigned index = 0;
    std::string name, type, flags;
    uint64_t address = 0, offset = 0, size = 0, entry_size = 0;
    unsigned link = 0, info = 0;
    uint64_t alignment = 0;
};

// `readelf -S -W`: fields are read from the right, since the name and the flags may be empty.
inline std::vector<ReadelfSection> readelf_sections(const std::string &path) {
    std::vector<ReadelfSection> out;
    for (const std::string &line : lines(run("readelf -S -W '" + path + "' 2>/dev/null"))) {
        size_t open = line.find('[');
        size_t close = line.find(']');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        std::string nr = line.substr(open + 1, close - open - 1);
        if (nr.find_first_not_of(" 0123456789") != std::string::npos)
            continue;
        std::vector<std::string> t = words(line.substr(close + 1));
        if (t.size() < 8)
            continue; // section 0 has neither a name nor flags
        ReadelfSection s;
        s.index = static_cast<unsigned>(atoi(nr.c_str()));
        size_t k = t.size();
        s.alignment = strtoull(t[--k].c_str(), nullptr, 10);
        s.info = static_cast<unsigned>(atoi(t[--k].c_str()));
        s.link = static_cast<unsigned>(atoi(t[--k].c_str()));
        const std::string &f = t[--k];
        if (f.find_first_not_of("0123456789abcdef") != std::string::npos) {
            s.flags = f;
            --k;
        }
        s.entry_size = hex(t[k]);
        s.size = hex(t[--k]);
        s.offset = hex(t[--k]);
        s.address = hex(t[--k]);
        s.type = t[--k];
        s.name = k > 0 ? t[0] : "";
        out.push_back(s);
    }
    return out;
}

struct ReadelfSymbol {
    unsigned num = 0;
    uint64_t value = 0, size = 0;
    std::string type, bind, vis, ndx, name;
};

// `readelf -s -W`, per table name. Names are as printed: readelf adds the version of a dynamic
// symbol ("puts@GLIBC_2.2.5") from the version table.
inline std::map<std::string, std::vector<ReadelfSymbol>> readelf_symbols(const std::string &path) {
    std::map<std::string, std::vector<ReadelfSymbol>> out;
    std::string table;
    for (const std::string &line : lines(run("readelf -s -W '" + path + "' 2>/dev/null"))) {
        if (line.rfind("Symbol table '", 0) == 0) {
            table = line.substr(14, line.find('\'', 14) - 14);
            out[table];
            continue;
        }
        std::vector<std::string> t = words(line);
        if (t.size() < 7 || t[0].back() != ':' || t[0] == "Num:")
            continue;
        ReadelfSymbol s;
        s.num = static_cast<unsigned>(atoi(t[0].c_str()));
        s.value = hex(t[1]);
        s.size = strtoull(t[2].c_str(), nullptr, 0);
        s.type = t[3];
        s.bind = t[4];
        s.vis = t[5];
        s.ndx = t[6];
        if (t.size() > 7)
            s.name = t[7];
        out[table].push_back(s);
    }
    return out;
}

// One row of `readelf -r -W`.
struct ReadelfReloc {
    uint64_t offset = 0;
    uint64_t info = 0;
    std::string type;
    std::vector<std::string> rest; // symbol value, name, '+', addend as printed
    std::string name;              // the symbol name without its version, or empty
    int64_t addend = 0;            // the printed addend of a row that names a symbol
};

// The relocation entries of every relocation section, by section name.
inline std::map<std::string, std::vector<ReadelfReloc>> readelf_relocs(const std::string &path) {
    std::map<std::string, std::vector<ReadelfReloc>> out;
    std::string section;
    for (const std::string &line : lines(run("readelf -r -W '" + path + "' 2>/dev/null"))) {
        if (line.rfind("Relocation section '", 0) == 0) {
            section = line.substr(20, line.find('\'', 20) - 20);
            continue;
        }
        std::vector<std::string> t = words(line);
        if (section.empty() || t.size() < 3 || t[2].rfind("R_", 0) != 0 ||
            t[0].find_first_not_of("0123456789abcdef") != std::string::npos) {
            continue;
        }
        ReadelfReloc r;
        r.offset = hex(t[0]);
        r.info = hex(t[1]);
        r.type = t[2];
        r.rest.assign(t.begin() + 3, t.end());
        if (r.rest.size() >= 4) { // value name + addend
            r.name = r.rest[1].substr(0, r.rest[1].find('@'));
            r.addend = strtoll(r.rest[3].c_str(), nullptr, 16) * (r.rest[2] == "-" ? -1 : 1);
        }
        out[section].push_back(r);
    }
    return out;
}

struct ReadelfSegment {
    std::string type, flags;
    uint64_t offset = 0, address = 0, physical = 0, file_size = 0, mem_size = 0, alignment = 0;
};

inline std::vector<ReadelfSegment> readelf_segments(const std::string &path) {
    std::vector<ReadelfSegment> out;
    bool in_table = false;
    for (const std::string &line : lines(run("readelf -l -W '" + path + "' 2>/dev/null"))) {
        if (line.find("Program Headers:") != std::string::npos) {
            in_table = true;
            continue;
        }
        if (!in_table)
            continue;
        if (line.find("Section to Segment") != std::string::npos)
            break;
        std::vector<std::string> t = words(line);
        if (t.size() < 8 || t[1].rfind("0x", 0) != 0)
            continue;
        ReadelfSegment s;
        s.type = t[0];
        s.offset = hex(t[1]);
        s.address = hex(t[2]);
        s.physical = hex(t[3]);
        s.file_size = hex(t[4]);
        s.mem_size = hex(t[5]);
        s.alignment = hex(t.back());
        for (size_t i = 6; i + 1 < t.size(); i++)
            s.flags += t[i];
        out.push_back(s);
    }
    return out;
}

// The fixtures of the build that the file tests walk.
inline const std::vector<std::string> &all_fixtures() {
    static const std::vector<std::string> names = {
        "elf_dwarf4",        "elf_dwarf5",   "elf_gz",          "elf_zdebug",
        "elf_static",        "elf_pie",      "elf_nopie",       "elf_object.o",
        "libelf_fixture.so", "elf_stripped", "elf_stripped.dbg"};
    return names;
}

} // namespace elf_test
