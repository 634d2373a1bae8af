// ELF files of a process memory map, and link-time / run-time address conversion. The client
// map (sent by debugger clients) and the system map of a process describe mappings as plain
// regions, regions naming a section, regions naming a file and its load address, or regions
// naming a kernel module; elf_get_map turns them into one list of concrete regions for an
// address range. On that list the addresses of a file (symbol values, DWARF addresses) become
// run-time addresses of a debug context and back, and the unit that covers a run-time range is
// found.
//
// Dispatch thread only.
#pragma once

#include <cstdint>

#include "framework/context.h"

struct CompUnitAddrRange;
struct ElfFile;
struct ElfSection;

// The maps of a process: the client map first, then the system map (either may be NULL); 0, or
// -1 with errno. memory_map_get of the MemoryMap service unless tests set another source (NULL
// restores it).
typedef int (*ElfMemoryMapSource)(DebugContext *ctx, MemoryMap **client, MemoryMap **system);
void elf_set_memory_map_source(ElfMemoryMapSource source);
// Whether maps come from the MemoryMap service, whose changes arrive as memory-map events (a test
// source may change without them): caches of map-derived results are kept only then.
bool elf_memory_maps_announce_changes();
// The two maps of a process context through the current source.
int elf_memory_maps(DebugContext *ctx, MemoryMap **client, MemoryMap **system);

// Fills list (count set to 0 first) with the concrete regions of ctx's process that overlap the
// inclusive range [addr0, addr1]; 0, or -1 with errno of the map source. ctx may be a thread or
// NULL (no regions). The regions are shallow: their strings point into the source maps and the
// files, valid until those change; never free them with context_clear_memory_map. A malformed
// "KernelModule" or "BaseAddress" attribute makes its region expand to nothing (logged).
int elf_get_map(DebugContext *ctx, uint64_t addr0, uint64_t addr1, MemoryMap *list);

// The cached or newly opened file a region names, or NULL. The first error of such a file whose
// code is not ERR_INV_FORMAT is stored in *error when *error is 0 (error may be NULL). No open
// listeners are called.
ElfFile *elf_open_memory_region_file(MemoryRegion *r, int *error);

// A cached or mapped file with that identity (mtime 0: any unchanged one); NULL with errno.
ElfFile *elf_open_inode(DebugContext *ctx, uint64_t dev, uint64_t ino, int64_t mtime);

// Iteration over the distinct files mapped in a range. elf_list_first starts a new (nested)
// iteration, always ended by elf_list_done; NULL with errno 0 at the end, or the error that
// stopped the walk. The listed flag is per file: a nested elf_list_first clears it for all.
ElfFile *elf_list_first(DebugContext *ctx, uint64_t addr0, uint64_t addr1);
ElfFile *elf_list_next(DebugContext *ctx);
MemoryRegion *elf_list_region(DebugContext *ctx);
void elf_list_done(DebugContext *ctx);
// Frees iterations left open (the aging run calls it).
void elf_list_free_all();

// Whether the region maps that segment of the file.
bool is_p_header_region(ElfFile *file, const struct ElfProgramHeader *p, const MemoryRegion *r);

// A segment's file size as the region's image has it, or 0 (for separate debug-info files,
// whose segments have no contents).
uint64_t get_pheader_file_size(ElfFile *file, const struct ElfProgramHeader *p,
                               const MemoryRegion *r);

// Run-time address of a in region r; 0 with errno ERR_INV_ADDRESS when r does not map it.
uint64_t elf_run_time_address_in_region(DebugContext *ctx, MemoryRegion *r, ElfFile *file,
                                        ElfSection *sec, uint64_t a);

// Run-time address of link-time address a of file (section, when given, restricts the match):
// errno 0 with the address; exactly one region must map it, else an executable (ET_EXEC) maps to
// itself and any other file fails with 0 and ERR_INV_ADDRESS "Invalid memory map, cannot compute
// run-time address". The expansion of the whole map is kept per process until a memory-map
// event, the process's end or the disposal of a file (once ini_elf_map registered for them).
uint64_t elf_map_to_run_time_address(DebugContext *ctx, ElfFile *file, ElfSection *sec, uint64_t a);

// Link-time address of run-time address a; *file (its debug-info file when debug is set) and
// *sec (may be NULL) get where it is, or NULL. errno 0 unless the map could not be read.
uint64_t elf_map_to_link_time_address(DebugContext *ctx, uint64_t a, int debug, ElfFile **file,
                                      ElfSection **sec);

// The unit address range that covers part of the run-time range [addr0, addr1], or NULL; *start
// (may be NULL) gets the run-time start of the range. Raises real file errors and DWARF errors.
CompUnitAddrRange *elf_find_unit(DebugContext *ctx, uint64_t addr0, uint64_t addr1,
                                 uint64_t *start);

// As elf_find_unit, for callers that use only the unit's header facts and its line table: the
// files' caches may hold only their units and the unit index (get_dwarf_unit_index).
CompUnitAddrRange *elf_find_line_unit(DebugContext *ctx, uint64_t addr0, uint64_t addr1,
                                      uint64_t *start);

// Registers the listeners that keep the cached expansion of elf_map_to_run_time_address valid.
void ini_elf_map();

// One address-sized word of target memory in the file's byte order; 0, or -1 with errno.
int elf_read_memory_word(DebugContext *ctx, ElfFile *file, uint64_t address, uint64_t *value);
