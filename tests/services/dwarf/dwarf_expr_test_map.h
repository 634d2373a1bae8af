// Settings the transformer tests share: the PC register with and without a DWARF number (which
// decides whether lists may be packed), and a process memory map holding one file at a base
// address, the way a loaded position-independent file is seen.
#pragma once

#include <string>

#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/myalloc.h"

namespace expr_test {

inline RegisterDefinition pc_register(const char *name, int dwarf_id) {
    RegisterDefinition d = {};
    d.name = name;
    d.size = 8;
    d.dwarf_id = dwarf_id;
    return d;
}

// The map holds one region: the file at path, its BaseAddress base. The region array is kept.
inline void map_file_at(MemoryMap *map, const std::string &path, uint64_t base) {
    context_clear_memory_map(map);
    if (map->regions == nullptr) {
        map->region_max = 1;
        map->regions = static_cast<MemoryRegion *>(loc_alloc_zero(sizeof(MemoryRegion)));
    }
    map->region_cnt = 1;
    MemoryRegion *r = map->regions;
    r->file_name = loc_strdup(path.c_str());
    auto *a = static_cast<MemoryRegionAttribute *>(loc_alloc_zero(sizeof(MemoryRegionAttribute)));
    a->name = loc_strdup("BaseAddress");
    a->value = loc_strdup(std::to_string(base).c_str());
    r->attrs = a;
}

inline void free_map(MemoryMap *map) {
    context_clear_memory_map(map);
    loc_free(map->regions);
    *map = {};
}

} // namespace expr_test
