// Arbitrary DWARF sections in an ELF file, read the way the symbol readers read them: the cache
// of units and objects built, every object tree walked with its children read on demand, parents
// and objects looked up by ID, the public names listed and every line table loaded; for each
// object its attribute values (along its links), its address ranges and its location lists, and
// the unit address index searched. The index is first built without the object tree
// (get_dwarf_unit_index) and checked against the one the completed tree gives.
//
// Input: records of debug sections (elf_input.h: dwarf_input_elf), stored, compressed in either
// form with true or declared sizes, and .debug_info stretched past the size at which the cache
// reads lazily. The sections are written into a small ELF64 file, which is opened, walked,
// removed and dropped from the ELF cache after each input.
#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/myalloc.h"
#include "framework/trap.h"
#include "fuzz/elf_input.h"
#include "services/dwarf/dwarf_attrs.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/dwarf/dwarf_loclists.h"
#include "services/dwarf/dwarf_ranges.h"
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

// Attribute values, ranges and location lists of one object.
void read_values(ObjectInfo *obj) {
    static const uint16_t attrs[] = {0x02, 0x03, 0x0b, 0x11, 0x12, 0x1c, 0x38, 0x3c, 0x3f, 0x40,
                                     0x49, 0x55, 0x6e};
    for (uint16_t a : attrs) {
        trapped([&] {
            PropertyValue v;
            read_dwarf_object_property(nullptr, -1, obj, a, &v);
            if (v.data != nullptr && v.size <= 8)
                get_numeric_property_value(&v);
            if (a == 0x02 || a == 0x40) {
                for (DwarfExpressionEntry *e = dwarf_get_expression_list(&v); e != nullptr;
                     e = e->next) {
                    if (e->expr_size != 0 && e->expr == nullptr)
                        abort();
                }
            }
        });
    }
    trapped([&] {
        ObjectRangeIterator it;
        start_dwarf_addr_ranges(obj, &it);
        for (unsigned n = 0; n < 1000 && read_dwarf_addr_range(&it); n++) {
            if (it.size == 0)
                abort();
        }
    });
}

void walk(ObjectInfo *obj, unsigned *budget) {
    // Iterative over siblings, recursive over children: depth is bounded by the reader.
    for (; obj != nullptr && *budget > 0; obj = obj->sibling) {
        (*budget)--;
        if (*budget % 4 == 0)
            read_values(obj);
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
    // The unit index: sorted, and every search answer overlaps what was asked.
    for (uint32_t i = 0; i < cache->addr_ranges_cnt; i++) {
        const CompUnitAddrRange *r = cache->addr_ranges + i;
        if (r->size == 0 || (i > 0 && r->addr < r[-1].addr))
            abort();
        for (uint64_t x : {r->addr, r->addr + (r->size - 1), r->addr - 1}) {
            CompUnitAddrRange *hit = find_comp_unit_addr_range(cache, nullptr, x, x);
            if (hit != nullptr && (x < hit->addr || x - hit->addr >= hit->size))
                abort();
        }
    }
    const PubNamesTable *t = &cache->pub_names;
    for (uint32_t i = 1; i < t->record_cnt; i++) {
        if (t->records[i].object == nullptr || t->records[i].object->name == nullptr)
            abort();
    }
}

// The unit index built before the object tree against the one the completed tree gives: the
// same ranges; and when the index cannot be had, no cache can. Returns the full cache or NULL.
DwarfCache *check_unit_index(ElfFile *file) {
    DwarfCache *index = nullptr;
    trapped([&] { index = get_dwarf_unit_index(file); });
    const bool partial = index != nullptr && index->units_only;
    std::vector<CompUnitAddrRange> ranges;
    uint64_t max_size = 0;
    uint32_t sections = 0;
    if (partial) {
        ranges.assign(index->addr_ranges, index->addr_ranges + index->addr_ranges_cnt);
        max_size = index->addr_ranges_max_size;
        sections = index->addr_ranges_sections;
    }
    DwarfCache *cache = nullptr;
    trapped([&] { cache = get_dwarf_cache(file); });
    if (index == nullptr && cache != nullptr)
        abort();
    if (!partial || cache == nullptr)
        return cache;
    ElfSection *primary = nullptr;
    for (uint32_t i = 1; i < file->section_cnt && primary == nullptr; i++) {
        ElfSection *sec = file->sections + i;
        if (sec->size != 0 && sec->type != SHT_NOBITS && sec->name != nullptr &&
            strcmp(sec->name, ".debug_info") == 0) {
            primary = sec;
        }
    }
    CompUnitAddrRange *kept = cache->addr_ranges;
    const uint32_t kept_cnt = cache->addr_ranges_cnt;
    const uint32_t kept_max = cache->addr_ranges_max;
    cache->addr_ranges = nullptr;
    cache->addr_ranges_cnt = cache->addr_ranges_max = cache->addr_ranges_sections = 0;
    cache->addr_ranges_max_size = 0;
    Trap trap;
    if (!trap_run(&trap, [&] { load_addr_ranges(cache, primary); }))
        abort();
    if (cache->addr_ranges_cnt != ranges.size() || cache->addr_ranges_max_size != max_size ||
        cache->addr_ranges_sections != sections) {
        abort();
    }
    for (size_t i = 0; i < ranges.size(); i++) {
        const CompUnitAddrRange &a = ranges[i];
        const CompUnitAddrRange &b = cache->addr_ranges[i];
        if (a.unit != b.unit || a.section != b.section || a.addr != b.addr || a.size != b.size)
            abort();
    }
    loc_free(cache->addr_ranges);
    cache->addr_ranges = kept;
    cache->addr_ranges_cnt = kept_cnt;
    cache->addr_ranges_max = kept_max;
    return cache;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> elf = dwarf_input_elf(data, size);
    ElfFile *file = elf_input_open(elf.data(), elf.size());
    if (file != nullptr) {
        DwarfCache *cache = check_unit_index(file);
        if (cache != nullptr)
            walk_cache(cache);
        // The sections the cache does not read (".zdebug" ones among them) are inflated too.
        for (uint32_t i = 1; i < file->section_cnt; i++)
            elf_load(file->sections + i);
    }
    elf_input_close();
    return 0;
}
