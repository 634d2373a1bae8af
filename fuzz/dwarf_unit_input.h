// A tiny writer of one DWARF 4 unit for the expression fuzz target and bench: LEB128 numbers,
// strings, blocks, abbreviations and the unit header whose length is patched at the end.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "fuzz/elf_input.h"

namespace fuzz_input {

inline void put_uleb(InputBytes &b, uint64_t v) {
    do {
        uint8_t c = v & 0x7f;
        v >>= 7;
        b.push_back(static_cast<uint8_t>(c | (v != 0 ? 0x80 : 0)));
    } while (v != 0);
}

inline void put_str(InputBytes &b, const char *s) {
    b.insert(b.end(), s, s + strlen(s) + 1);
}

// A ULEB length and the bytes.
inline void put_block(InputBytes &b, const uint8_t *p, size_t n) {
    put_uleb(b, n);
    b.insert(b.end(), p, p + n);
}

// One abbreviation: code, tag, children flag, (attribute, form) pairs. end_abbrevs closes the
// table.
inline void put_abbrev(InputBytes &b, unsigned code, unsigned tag, bool children,
                       std::initializer_list<std::pair<unsigned, unsigned>> attrs) {
    put_uleb(b, code);
    put_uleb(b, tag);
    b.push_back(children ? 1 : 0);
    for (auto [a, f] : attrs) {
        put_uleb(b, a);
        put_uleb(b, f);
    }
    b.push_back(0);
    b.push_back(0);
}
inline void end_abbrevs(InputBytes &b) {
    b.push_back(0);
}

// A DWARF 4 unit header with 8-byte addresses; end_unit patches its length.
inline InputBytes begin_unit() {
    InputBytes info;
    input_put(info, 0, 4);
    input_put(info, 4, 2);
    input_put(info, 0, 4);
    info.push_back(8);
    return info;
}
inline void end_unit(InputBytes &info) {
    auto len = static_cast<uint32_t>(info.size() - 4);
    memcpy(info.data(), &len, 4);
}

} // namespace fuzz_input
