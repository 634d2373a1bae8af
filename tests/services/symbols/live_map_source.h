// A memory-map source for the ELF layer (elf_set_memory_map_source) in tests on live processes
// attached through the Linux context layer: the process's OS map as the context layer reads it,
// no client map. The map is kept between calls; live_map_clear frees it.
#pragma once

#include "framework/context.h"
#include "system/linux/proc_maps.h"

namespace live_map {

inline MemoryMap &map() {
    static MemoryMap m;
    return m;
}

inline int source(DebugContext *ctx, MemoryMap **client, MemoryMap **system) {
    context_clear_memory_map(&map());
    if (context_get_memory_map(ctx, &map()) < 0)
        return -1;
    *client = nullptr;
    *system = &map();
    return 0;
}

inline void clear() {
    context_clear_memory_map(&map());
}

} // namespace live_map
