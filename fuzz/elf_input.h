// The input file of the ELF and DWARF fuzz targets: each input is written to one file of a
// private directory, opened through the ELF cache, and afterwards removed and dropped from the
// cache, so records never pile up. The DWARF targets build that file from records of debug
// sections (dwarf_input_elf).
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "framework/events.h"
#include "framework/inflate.h"
#include "framework/trap.h"
#include "services/elf/elf.h"

namespace fuzz_input {

// Runs body under a trap: a raised error is an expected answer to bad input.
template <typename Body> void trapped(Body &&body) {
    Trap trap;
    trap_run(&trap, body);
}

// The path of the input file, in a private directory made on first use.
inline const char *elf_input_path() {
    static char dir[] = "/tmp/qrx_elf_input_XXXXXX";
    static char path[sizeof dir + 8];
    if (path[0] == 0) {
        ini_events_queue();
        if (mkdtemp(dir) == nullptr)
            abort();
        snprintf(path, sizeof path, "%s/input", dir);
        atexit([] { rmdir(dir); }); // empty again after every input
    }
    return path;
}

// Writes the bytes to the input file and opens it; NULL when the reader refuses the file. The
// file stays until elf_input_close, since the reader may reopen it.
inline ElfFile *elf_input_open(const uint8_t *data, size_t size) {
    const char *path = elf_input_path();
    FILE *f = fopen(path, "wbe");
    if (f == nullptr)
        abort();
    if (size > 0 && fwrite(data, 1, size, f) != size)
        abort();
    fclose(f);
    return elf_open(path);
}

// Removes the input file and drops it from the ELF cache.
inline void elf_input_close() {
    unlink(elf_input_path());
    elf_invalidate();
}

// --- DWARF sections of an input ---
//
// Records of [kind (1 byte)][length (4 bytes, little-endian)][bytes]. The kind's bits:
//   0-3  the debug section (taken modulo the count of dwarf_input_sections);
//   4    .debug_info only: a filler unit of 256 KiB is appended (its abbreviation at the end of
//        .debug_abbrev), so that a small input makes the cache read its units lazily;
//   5-6  0 or 3 stored as they are, 1 SHF_COMPRESSED, 2 the ".zdebug" form;
//   7    compressed only: the bytes are the zlib stream itself, after an 8-byte declared size;
//        otherwise they are wrapped in a stream of stored blocks and declared with their size.

inline const char *const dwarf_input_sections[] = {
    ".debug_info",        ".debug_abbrev", ".debug_str",   ".debug_line",     ".debug_line_str",
    ".debug_str_offsets", ".debug_addr",   ".debug_types", ".debug_rnglists", ".debug_loclists",
    ".debug_pubnames",    ".debug",        ".line",
};
constexpr size_t dwarf_input_section_cnt =
    sizeof(dwarf_input_sections) / sizeof(dwarf_input_sections[0]);
constexpr size_t dwarf_input_max_sections = 32;
constexpr uint32_t dwarf_input_filler_size = 0x40000;

using InputBytes = std::vector<uint8_t>;

struct InputSection {
    std::string name;
    InputBytes bytes;
    uint64_t flags = 0; // sh_flags
};

inline void input_put(InputBytes &b, uint64_t v, int n, bool big_endian = false) {
    for (int i = 0; i < n; i++)
        b.push_back(static_cast<uint8_t>(v >> (8 * (big_endian ? n - 1 - i : i))));
}

// A zlib stream of stored blocks holding the bytes.
inline InputBytes zlib_stored(const InputBytes &data) {
    InputBytes z = {0x78, 0x01};
    size_t pos = 0;
    do {
        const size_t n = data.size() - pos < 0xFFFF ? data.size() - pos : 0xFFFF;
        z.push_back(pos + n == data.size() ? 1 : 0);
        input_put(z, n, 2);
        input_put(z, ~n & 0xFFFF, 2);
        z.insert(z.end(), data.begin() + static_cast<ptrdiff_t>(pos),
                 data.begin() + static_cast<ptrdiff_t>(pos + n));
        pos += n;
    } while (pos < data.size());
    input_put(z, inflate_adler32(data.data(), data.size()), 4, true);
    return z;
}

// Packs one record's bytes as the kind says; bytes the record lacks count as zero.
inline InputSection pack_section(uint8_t kind, std::string name, InputBytes bytes) {
    const unsigned packing = (kind >> 5) & 3;
    if (packing != 1 && packing != 2)
        return InputSection{std::move(name), std::move(bytes), 0};
    uint64_t size = bytes.size();
    InputBytes stream;
    if ((kind & 0x80) != 0) {
        size = 0;
        for (size_t i = 0; i < 8 && i < bytes.size(); i++)
            size |= uint64_t{bytes[i]} << (8 * i);
        stream.assign(bytes.begin() + static_cast<ptrdiff_t>(bytes.size() < 8 ? bytes.size() : 8),
                      bytes.end());
    } else {
        stream = zlib_stored(bytes);
    }
    InputBytes out;
    if (packing == 2) {
        out = {'Z', 'L', 'I', 'B'};
        input_put(out, size, 8, true);
        out.insert(out.end(), stream.begin(), stream.end());
        return InputSection{".z" + name.substr(1), std::move(out), 0};
    }
    input_put(out, 1, 4); // ELFCOMPRESS_ZLIB
    input_put(out, 0, 4);
    input_put(out, size, 8);
    input_put(out, 1, 8);
    out.insert(out.end(), stream.begin(), stream.end());
    return InputSection{std::move(name), std::move(out), 0x800 /* SHF_COMPRESSED */};
}

// Appends the filler unit to info and its abbreviation to abbrev: one unit entry whose only
// attribute is a block of dwarf_input_filler_size bytes, cheap to skip.
inline void add_filler_unit(InputBytes &info, InputBytes &abbrev) {
    const uint64_t abbrev_offset = abbrev.size();
    for (uint8_t b : {1, 0x11, 0, 0x81, 0x40, 0x04, 0, 0, 0}) // code 1: compile unit, 0x2001 block4
        abbrev.push_back(b);
    input_put(info, 2 + 4 + 1 + 1 + 4 + dwarf_input_filler_size, 4);
    input_put(info, 4, 2);
    input_put(info, abbrev_offset, 4);
    info.push_back(8);
    info.push_back(1);
    input_put(info, dwarf_input_filler_size, 4);
    info.resize(info.size() + dwarf_input_filler_size, 0);
}

// A small ELF64 x86-64 executable holding the sections, then ".shstrtab".
inline InputBytes input_elf(const std::vector<InputSection> &secs) {
    InputBytes names{0};
    std::vector<uint32_t> name_off;
    for (const InputSection &s : secs) {
        name_off.push_back(static_cast<uint32_t>(names.size()));
        names.insert(names.end(), s.name.begin(), s.name.end());
        names.push_back(0);
    }
    const uint32_t shstr_name = static_cast<uint32_t>(names.size());
    const char *shstrtab = ".shstrtab";
    names.insert(names.end(), shstrtab, shstrtab + strlen(shstrtab) + 1);
    InputBytes out(64, 0);
    std::vector<uint64_t> offsets;
    for (const InputSection &s : secs) {
        offsets.push_back(out.size());
        out.insert(out.end(), s.bytes.begin(), s.bytes.end());
    }
    const uint64_t names_off = out.size();
    out.insert(out.end(), names.begin(), names.end());
    while (out.size() % 8 != 0)
        out.push_back(0);
    const uint64_t shoff = out.size();
    const uint16_t shnum = static_cast<uint16_t>(secs.size() + 2);
    out.insert(out.end(), 64, 0); // section 0
    auto header = [&](uint32_t name, uint32_t type, uint64_t flags, uint64_t off, uint64_t size) {
        input_put(out, name, 4);
        input_put(out, type, 4);
        input_put(out, flags, 8);
        input_put(out, 0, 8);
        input_put(out, off, 8);
        input_put(out, size, 8);
        input_put(out, 0, 4);
        input_put(out, 0, 4);
        input_put(out, 1, 8);
        input_put(out, 0, 8);
    };
    for (size_t i = 0; i < secs.size(); i++)
        header(name_off[i], 1 /* SHT_PROGBITS */, secs[i].flags, offsets[i], secs[i].bytes.size());
    header(shstr_name, 3 /* SHT_STRTAB */, 0, names_off, names.size());
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
    memcpy(out.data(), ident, sizeof ident);
    // The header after e_ident: {value, width} in field order.
    const std::pair<uint64_t, int> fields[] = {
        {2, 2},          {62, 2},    {1, 4}, // ET_EXEC, EM_X86_64, EV_CURRENT
        {0, 8},          {0, 8},             // entry, phoff
        {shoff, 8},      {0, 4},             // shoff, flags
        {64, 2},         {56, 2},    {0, 2}, // ehsize, phentsize, phnum
        {64, 2},         {shnum, 2},         // shentsize, shnum
        {shnum - 1u, 2},                     // shstrndx
    };
    InputBytes h;
    for (const auto &[value, width] : fields)
        input_put(h, value, width);
    memcpy(out.data() + 16, h.data(), h.size());
    return out;
}

// One record of an input, its section named, and the filler unit added where asked for.
struct InputRecord {
    uint8_t kind;
    std::string name;
    InputBytes bytes;
};

inline std::vector<InputRecord> dwarf_input_records(const uint8_t *data, size_t size) {
    std::vector<InputRecord> records;
    size_t pos = 0;
    bool filler = false;
    while (pos + 5 <= size && records.size() < dwarf_input_max_sections) {
        const uint8_t kind = data[pos];
        uint32_t len;
        memcpy(&len, data + pos + 1, 4);
        pos += 5;
        if (len > size - pos)
            len = static_cast<uint32_t>(size - pos);
        records.push_back({kind, dwarf_input_sections[(kind & 0x0F) % dwarf_input_section_cnt],
                           InputBytes(data + pos, data + pos + len)});
        filler |= (kind & 0x10) != 0 && records.back().name == ".debug_info";
        pos += len;
    }
    if (filler) {
        // The first .debug_abbrev takes the filler's abbreviation, as the reader uses it.
        size_t abbrev = records.size();
        for (size_t i = records.size(); i-- > 0;) {
            if (records[i].name == ".debug_abbrev")
                abbrev = i;
        }
        if (abbrev == records.size())
            records.push_back({0, ".debug_abbrev", {}});
        for (InputRecord &r : records) {
            if ((r.kind & 0x10) != 0 && r.name == ".debug_info")
                add_filler_unit(r.bytes, records[abbrev].bytes);
        }
    }
    return records;
}

// The ELF file of the records, with extra sections appended as they are.
inline InputBytes dwarf_input_elf(std::vector<InputRecord> records,
                                  std::vector<InputSection> extra = {}) {
    std::vector<InputSection> secs;
    for (InputRecord &r : records)
        secs.push_back(pack_section(r.kind, std::move(r.name), std::move(r.bytes)));
    for (InputSection &s : extra)
        secs.push_back(std::move(s));
    return input_elf(secs);
}

inline InputBytes dwarf_input_elf(const uint8_t *data, size_t size) {
    return dwarf_input_elf(dwarf_input_records(data, size));
}

} // namespace fuzz_input
