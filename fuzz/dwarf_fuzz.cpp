// Arbitrary DWARF sections in an ELF file, read the way the symbol readers read them: the cache
// of units and objects built, every object tree walked with its children read on demand, parents
// and objects looked up by ID, the public names listed and every line table loaded.
//
// Input: records of [section number (1 byte)][length (4 bytes, little-endian)][bytes]; the
// numbers name the debug sections below (taken modulo their count). The sections are written
// into a small ELF64 file (elf_input.h), which is opened, walked, removed and dropped from the ELF
// cache after each input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/elf_input.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/dwarf/dwarf_lines.h"
#include "services/elf/elf.h"

namespace {

using fuzz_input::elf_input_close;
using fuzz_input::elf_input_open;
using fuzz_input::trapped;

const char *const kSections[] = {
    ".debug_info",        ".debug_abbrev", ".debug_str",   ".debug_line",     ".debug_line_str",
    ".debug_str_offsets", ".debug_addr",   ".debug_types", ".debug_rnglists", ".debug_loclists",
    ".debug_pubnames",    ".debug",        ".line",
};
constexpr size_t kSectionCnt = sizeof(kSections) / sizeof(kSections[0]);
// Bounds the work per input: a crafted tree may hold many objects.
constexpr unsigned kMaxObjects = 20000;

void put(std::vector<uint8_t> &b, uint64_t v, int n) {
    for (int i = 0; i < n; i++)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::vector<uint8_t>
make_elf(const std::vector<std::pair<std::string, std::vector<uint8_t>>> &secs) {
    std::vector<uint8_t> names{0};
    std::vector<uint32_t> name_off;
    for (const auto &s : secs) {
        name_off.push_back(static_cast<uint32_t>(names.size()));
        names.insert(names.end(), s.first.begin(), s.first.end());
        names.push_back(0);
    }
    const uint32_t shstr_name = static_cast<uint32_t>(names.size());
    const char *shstrtab = ".shstrtab";
    names.insert(names.end(), shstrtab, shstrtab + strlen(shstrtab) + 1);
    std::vector<uint8_t> out(64, 0);
    std::vector<uint64_t> offsets;
    for (const auto &s : secs) {
        offsets.push_back(out.size());
        out.insert(out.end(), s.second.begin(), s.second.end());
    }
    const uint64_t names_off = out.size();
    out.insert(out.end(), names.begin(), names.end());
    while (out.size() % 8 != 0)
        out.push_back(0);
    const uint64_t shoff = out.size();
    const uint16_t shnum = static_cast<uint16_t>(secs.size() + 2);
    out.insert(out.end(), 64, 0); // section 0
    auto header = [&](uint32_t name, uint32_t type, uint64_t off, uint64_t size) {
        put(out, name, 4);
        put(out, type, 4);
        put(out, 0, 8);
        put(out, 0, 8);
        put(out, off, 8);
        put(out, size, 8);
        put(out, 0, 4);
        put(out, 0, 4);
        put(out, 1, 8);
        put(out, 0, 8);
    };
    for (size_t i = 0; i < secs.size(); i++)
        header(name_off[i], 1 /* SHT_PROGBITS */, offsets[i], secs[i].second.size());
    header(shstr_name, 3 /* SHT_STRTAB */, names_off, names.size());
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
    memcpy(out.data(), ident, sizeof ident);
    std::vector<uint8_t> h;
    put(h, 2, 2);  // ET_EXEC
    put(h, 62, 2); // EM_X86_64
    put(h, 1, 4);  // EV_CURRENT
    put(h, 0, 8);  // entry
    put(h, 0, 8);  // phoff
    put(h, shoff, 8);
    put(h, 0, 4);  // flags
    put(h, 64, 2); // ehsize
    put(h, 56, 2); // phentsize
    put(h, 0, 2);  // phnum
    put(h, 64, 2); // shentsize
    put(h, shnum, 2);
    put(h, shnum - 1, 2);
    memcpy(out.data() + 16, h.data(), h.size());
    return out;
}

void walk(ObjectInfo *obj, unsigned *budget) {
    // Iterative over siblings, recursive over children: depth is bounded by the reader.
    for (; obj != nullptr && *budget > 0; obj = obj->sibling) {
        (*budget)--;
        ObjectInfo *children = nullptr;
        trapped([&] { children = get_dwarf_children(obj); });
        if (children != nullptr)
            walk(children, budget);
    }
}

void walk_cache(DwarfCache *cache) {
    unsigned budget = kMaxObjects;
    for (CompUnit *u = cache->units; u != nullptr; u = u->next_in_cache) {
        if (u->unit_object == nullptr)
            continue;
        walk(u->unit_object, &budget);
        ObjectInfo *obj = u->unit_object;
        ElfSection *section = u->desc.section;
        if (section != nullptr) {
            for (uint64_t id = obj->id; id < obj->id + 64; id += 7) {
                trapped([&] {
                    ObjectInfo *o = find_object(section, id);
                    if (o != nullptr)
                        get_dwarf_parent(o);
                });
            }
        }
        trapped([&] { load_line_numbers(u); });
    }
    const PubNamesTable *t = &cache->pub_names;
    for (uint32_t i = 1; i < t->record_cnt; i++) {
        if (t->records[i].object == nullptr || t->records[i].object->name == nullptr)
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> secs;
    size_t pos = 0;
    while (pos + 5 <= size && secs.size() < 32) {
        const char *name = kSections[data[pos] % kSectionCnt];
        uint32_t len;
        memcpy(&len, data + pos + 1, 4);
        pos += 5;
        if (len > size - pos)
            len = static_cast<uint32_t>(size - pos);
        secs.emplace_back(name, std::vector<uint8_t>(data + pos, data + pos + len));
        pos += len;
    }
    std::vector<uint8_t> elf = make_elf(secs);
    ElfFile *file = elf_input_open(elf.data(), elf.size());
    if (file != nullptr) {
        DwarfCache *cache = nullptr;
        trapped([&] { cache = get_dwarf_cache(file); });
        if (cache != nullptr)
            walk_cache(cache);
    }
    elf_input_close();
    return 0;
}
