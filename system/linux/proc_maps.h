// The memory map of a Linux process from /proc/<pid>/maps: each line is read whole and the lines
// are folded into MemoryMap regions (framework/context.h). A file's consecutive mappings merge
// into one region, and the anonymous memory that follows a file's data in memory becomes its
// BSS. Dispatch thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/context.h"

// Parses maps text fed in pieces of any size; every line is read whole, and a line longer than
// PROC_MAPS_LINE_MAX bytes is cut there (its path is cut at 4095 characters anyway). A line that
// does not parse ends the map: everything after it is ignored. Regions are appended to map, and
// only regions appended by this parser are merged with.
#define PROC_MAPS_LINE_MAX 8192
struct ProcMapsParser {
    MemoryMap *map;
    uint32_t first;   // index of the first region this parser appended
    std::string line; // the line being collected
    bool cut;         // the current line has been cut: skip to its end
    bool ended;       // a line did not parse
};
void proc_maps_begin(ProcMapsParser *p, MemoryMap *map);
void proc_maps_feed(ProcMapsParser *p, const char *data, size_t size);
// Parses a last line without newline.
void proc_maps_end(ProcMapsParser *p);

// Appends the regions of the context's process. 0, or -1 with errno when /proc/<pid>/maps cannot
// be opened or read (the regions read before a read error stay in the map).
int context_get_memory_map(DebugContext *ctx, MemoryMap *map);
