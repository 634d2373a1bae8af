// DWARF unit address index: one table of link-time address ranges for a whole file, each tagged
// with its unit, sorted and merged so that a binary search finds the unit that covers an
// address. Built at the end of building the DWARF cache (or, by get_dwarf_unit_index, before
// the object tree) from .debug_aranges where a unit has it, else from the units' own ranges,
// else from their line tables. Dispatch thread only.
#pragma once

#include <cstdint>

struct CompUnit;
struct DwarfCache;
struct ElfSection;
struct ObjectInfo;

// One range, in an array owned by the DwarfCache.
struct CompUnitAddrRange {
    CompUnit *unit;
    uint32_t section; // section index; 0: not tied to a section
    uint64_t addr;    // link-time start
    uint64_t size;
};

// Builds the cache's table (the cache calls it at the end of its build); primary is the primary
// information section. Raises "segment descriptors are not supported", "invalid .debug_aranges
// section" and the reader's errors, which fail the cache; broken set sizes and other versions
// are logged and skipped.
void load_addr_ranges(DwarfCache *cache, ElfSection *primary);

// The steps of load_addr_ranges, for a cache that builds the table from summaries of the units'
// children instead of their objects (the unit index of get_dwarf_unit_index), in this order:
// the .debug_aranges sets; for each unit object, its own ranges (or its line table's), true
// when its direct children's ranges count as well; those of each such child; sorting and
// merging. Raise as load_addr_ranges.
void load_aranges(DwarfCache *cache, ElfSection *primary);
bool add_unit_addr_ranges(DwarfCache *cache, ObjectInfo *unit_object);
void add_child_addr_ranges(DwarfCache *cache, ObjectInfo *child);
void finish_addr_ranges(DwarfCache *cache);

// Appends a range (cut at the top of the address space; empty ones are dropped).
void add_addr_range(DwarfCache *cache, ElfSection *section, CompUnit *unit, uint64_t start,
                    uint64_t size);
// Appends every range of the object.
void add_object_addr_ranges(DwarfCache *cache, ObjectInfo *obj);

// Start, then section index, then the ID of the unit's unit object.
int addr_ranges_comparator(const void *x, const void *y);

// The first range overlapping [first, last] (both inclusive), or NULL. section (may be NULL)
// filters by section once the table has section indexes: the section itself when it belongs
// to the cache's file, else the file's section of the same name.
CompUnitAddrRange *find_comp_unit_addr_range(DwarfCache *cache, ElfSection *section, uint64_t first,
                                             uint64_t last);
