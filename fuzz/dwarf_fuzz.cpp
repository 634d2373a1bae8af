// Arbitrary DWARF sections in an ELF file, read the way the symbol readers read them: the cache
// of units and objects built, every object tree walked with its children read on demand, parents
// and objects looked up by ID, the public names listed and every line table loaded.
//
// Input: records of debug sections (elf_input.h: dwarf_input_elf), stored, compressed in either
// form with true or declared sizes, and .debug_info stretched past the size at which the cache
// reads lazily. The sections are written into a small ELF64 file, which is opened, walked,
// removed and dropped from the ELF cache after each input.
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
#include "services/elf/elf_sections.h"

namespace {

using fuzz_input::dwarf_input_elf;
using fuzz_input::elf_input_close;
using fuzz_input::elf_input_open;
using fuzz_input::trapped;

// Bounds the work per input: a crafted tree may hold many objects.
constexpr unsigned kMaxObjects = 20000;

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
    std::vector<uint8_t> elf = dwarf_input_elf(data, size);
    ElfFile *file = elf_input_open(elf.data(), elf.size());
    if (file != nullptr) {
        DwarfCache *cache = nullptr;
        trapped([&] { cache = get_dwarf_cache(file); });
        if (cache != nullptr)
            walk_cache(cache);
        // The sections the cache does not read (".zdebug" ones among them) are inflated too.
        for (uint32_t i = 1; i < file->section_cnt; i++)
            elf_load(file->sections + i);
    }
    elf_input_close();
    return 0;
}
