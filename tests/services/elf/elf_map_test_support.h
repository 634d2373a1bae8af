// Helpers of the memory-map tests: regions appended to a MemoryMap the way the MemoryMap service
// keeps them (strings and attributes on the loc_ heap, freed by context_clear_memory_map).
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "framework/context.h"
#include "framework/myalloc.h"

namespace elf_test {

// Appends a region; the strings are copied. attrs are (name, JSON text) pairs, in order.
inline MemoryRegion *
add_map_region(MemoryMap *map, const std::string &file, uint64_t addr, uint64_t size = 0,
               uint64_t offs = 0, uint64_t fsize = 0,
               const std::vector<std::pair<const char *, const char *>> &attrs = {},
               const char *sect = nullptr) {
    if (map->region_cnt == map->region_max) {
        map->region_max = map->region_max == 0 ? 8 : map->region_max * 2;
        map->regions = static_cast<MemoryRegion *>(
            loc_realloc(map->regions, sizeof(MemoryRegion) * map->region_max));
    }
    MemoryRegion *r = map->regions + map->region_cnt++;
    memset(r, 0, sizeof *r);
    r->file_name = loc_strdup(file.c_str());
    r->addr = addr;
    r->size = size;
    r->file_offs = offs;
    r->file_size = fsize;
    if (sect != nullptr)
        r->sect_name = loc_strdup(sect);
    for (auto it = attrs.rbegin(); it != attrs.rend(); ++it) {
        MemoryRegionAttribute *a =
            static_cast<MemoryRegionAttribute *>(loc_alloc_zero(sizeof(MemoryRegionAttribute)));
        a->name = loc_strdup(it->first);
        a->value = loc_strdup(it->second);
        a->next = r->attrs;
        r->attrs = a;
    }
    return r;
}

} // namespace elf_test
