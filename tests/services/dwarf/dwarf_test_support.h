// Helpers of the DWARF tests: the fixtures of the build, a tiny DWARF emitter (abbreviations,
// entries, line programs) that writes crafted ELF files, and the structured dumps of the cache
// and of llvm-dwarfdump that the differential tests compare.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/events.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/elf/elf.h"
#include "services/elf/elf_test_support.h"

namespace dwarf_test {

using elf_test::Bytes;

inline std::string fixture(const std::string &name) {
    return std::string(QRX_BUILD_DIR) + "/tests/fixtures/dwarf/" + name;
}

inline bool have_fixture(const std::string &name) {
    return access(fixture(name).c_str(), R_OK) == 0;
}

// Little-endian byte builder with LEB128.
struct Buf {
    Bytes b;
    Buf &u1(uint64_t v) {
        b.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    Buf &u2(uint64_t v) { return n(v, 2); }
    Buf &u4(uint64_t v) { return n(v, 4); }
    Buf &u8(uint64_t v) { return n(v, 8); }
    Buf &n(uint64_t v, int k) {
        for (int i = 0; i < k; i++)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Buf &uleb(uint64_t v) {
        do {
            uint8_t c = v & 0x7F;
            v >>= 7;
            b.push_back(static_cast<uint8_t>(c | (v != 0 ? 0x80 : 0)));
        } while (v != 0);
        return *this;
    }
    Buf &sleb(int64_t v) {
        bool more = true;
        while (more) {
            uint8_t c = v & 0x7F;
            v >>= 7;
            more = !((v == 0 && (c & 0x40) == 0) || (v == -1 && (c & 0x40) != 0));
            b.push_back(static_cast<uint8_t>(c | (more ? 0x80 : 0)));
        }
        return *this;
    }
    Buf &str(const std::string &s) {
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
        return *this;
    }
    Buf &bytes(const Bytes &x) {
        b.insert(b.end(), x.begin(), x.end());
        return *this;
    }
    size_t size() const { return b.size(); }
    void put4(size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
};

// One abbreviation: code, tag, children flag and (attribute, form[, implicit constant]).
struct Abbrev {
    uint64_t code;
    uint64_t tag;
    bool children;
    std::vector<std::vector<int64_t>> attrs;
};

inline Bytes abbrev_table(const std::vector<Abbrev> &list) {
    Buf b;
    for (const Abbrev &a : list) {
        b.uleb(a.code).uleb(a.tag).u1(a.children ? 1 : 0);
        for (const auto &s : a.attrs) {
            b.uleb(static_cast<uint64_t>(s[0])).uleb(static_cast<uint64_t>(s[1]));
            if (s.size() > 2)
                b.sleb(s[2]);
        }
        b.uleb(0).uleb(0);
    }
    b.uleb(0);
    return b.b;
}

// A DWARF 4 (or 2, 3) unit: header, then the given entry bytes; the length is filled in.
inline Bytes unit_v4(const Bytes &entries, uint16_t version = 4, uint32_t abbrev_offset = 0) {
    Buf b;
    b.u4(0).u2(version).u4(abbrev_offset).u1(8).bytes(entries);
    b.put4(0, static_cast<uint32_t>(b.size() - 4));
    return b.b;
}

inline Bytes unit_v5(const Bytes &entries, uint8_t unit_type = DW_UT_compile) {
    Buf b;
    b.u4(0).u2(5).u1(unit_type).u1(8).u4(0).bytes(entries);
    b.put4(0, static_cast<uint32_t>(b.size() - 4));
    return b.b;
}

// A DWARF 4 type unit (.debug_types): header with signature and the offset of its type (from
// the start of the unit), then the given entry bytes; the length is filled in.
inline Bytes type_unit_v4(const Bytes &entries, uint64_t signature, uint32_t type_offset) {
    Buf b;
    b.u4(0).u2(4).u4(0).u1(8).u8(signature).u4(type_offset).bytes(entries);
    b.put4(0, static_cast<uint32_t>(b.size() - 4));
    return b.b;
}

// A crafted file: named debug sections in an ELF64 executable, stored as they are or compressed
// by zlib, either as SHF_COMPRESSED sections or in the ".zdebug" form (the name is then given
// as ".zdebug_..."). A declared size other than 0 replaces the true inflated size.
struct CraftedFile {
    enum Packing { Plain, Compressed, Zdebug };
    struct Section {
        std::string name;
        Bytes data;
        Packing packing = Plain;
        uint64_t declared_size = 0;
    };
    std::vector<Section> sections;
    CraftedFile &add(const std::string &name, const Bytes &data, Packing packing = Plain,
                     uint64_t declared_size = 0) {
        sections.push_back(Section{name, data, packing, declared_size});
        return *this;
    }
    elf_test::ElfBuilder builder() const {
        elf_test::ElfBuilder eb;
        for (const Section &s : sections) {
            const uint64_t size = s.declared_size != 0 ? s.declared_size : s.data.size();
            if (s.packing == Plain) {
                eb.add(s.name, SHT_PROGBITS, s.data);
            } else if (s.packing == Zdebug) {
                eb.add(s.name, SHT_PROGBITS,
                       elf_test::zdebug_body(size, elf_test::zlib_compress(s.data)));
            } else {
                eb.add(s.name, SHT_PROGBITS,
                       eb.compressed(ELFCOMPRESS_ZLIB, size, 1, elf_test::zlib_compress(s.data)),
                       SHF_COMPRESSED);
            }
        }
        return eb;
    }
    std::string write(const elf_test::TempDir &dir, const std::string &name) const {
        return dir.write(name, builder().build());
    }
};

// Runs a body under a trap; returns "" on success, else the error text.
template <typename Body> std::string trapped(Body &&body) {
    Trap trap;
    if (trap_run(&trap, body))
        return "";
    return errno_to_str(trap.error);
}

// The cache of a file, or the build error's text.
inline DwarfCache *open_cache(const std::string &path, std::string *error) {
    ElfFile *file = elf_open(path.c_str());
    if (file == nullptr) {
        *error = errno_to_str(errno);
        return nullptr;
    }
    DwarfCache *cache = nullptr;
    *error = trapped([&] { cache = get_dwarf_cache(file); });
    return cache;
}

// --- Structured dumps ---

struct Entry {
    uint64_t offset = 0;
    int depth = 0;
    std::string tag;
    std::string name; // "?" when the oracle cannot tell
    bool operator==(const Entry &o) const {
        return offset == o.offset && depth == o.depth && tag == o.tag &&
               (name == "?" || o.name == "?" || name == o.name);
    }
};

inline std::ostream &operator<<(std::ostream &os, const Entry &e) {
    return os << std::hex << "0x" << e.offset << std::dec << " d" << e.depth << " " << e.tag << " '"
              << e.name << "'";
}

struct UnitHeader {
    std::string section;
    uint64_t offset = 0;
    unsigned version = 0;
    bool operator==(const UnitHeader &o) const {
        return section == o.section && offset == o.offset && version == o.version;
    }
};

inline std::ostream &operator<<(std::ostream &os, const UnitHeader &u) {
    return os << u.section << "@0x" << std::hex << u.offset << std::dec << " v" << u.version;
}

std::string tag_name(uint16_t tag);

} // namespace dwarf_test
