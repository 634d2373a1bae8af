// DWARF cache: the in-memory index of the debug information of one ElfFile. Every compilation,
// partial and type unit is a CompUnit; every entry read is an ObjectInfo linked into a tree;
// per-section hashes map section offsets to objects, and per-section tables of units are sorted
// by offset. Built on first use of a file from .debug_types, .debug_info and DWARF 1 .debug
// through the section reader (dwarf_io.h). In sections above 0x3FFFF bytes the children of
// aggregate types, subroutine types and subprograms are read on demand. A DWZ file named by
// .gnu_debugaltlink gets a cache of its own, built first and always read completely.
//
// Dispatch thread only. Caches live until their ElfFile is disposed (the cache's ELF close
// listener frees them); objects only grow and are never freed singly.
#pragma once

#include <cstdint>
#include <type_traits>

#include "framework/cpudefs.h"
#include "services/dwarf/dwarf_io.h"
#include "services/dwarf/dwarf_lines.h"

struct CompUnit;
struct ErrorReport;
struct CompUnitAddrRange; // the unit address index (dwarf_ranges.h)

// Object flags.
#define DOIF_declaration 0x1
#define DOIF_external 0x2
#define DOIF_artificial 0x4
#define DOIF_specification 0x8
#define DOIF_abstract_origin 0x10
#define DOIF_extension 0x20
#define DOIF_private 0x40
#define DOIF_protected 0x80
#define DOIF_public 0x100
#define DOIF_children_loaded 0x200
#define DOIF_ranges 0x400
#define DOIF_aranges 0x800
#define DOIF_find_mark 0x4000 // references of this object are to be resolved
#define DOIF_pub_mark 0x8000  // listed in the public-name table
#define DOIF_low_pc 0x10000
#define DOIF_need_frame 0x20000
#define DOIF_mips_linkage_name 0x40000
#define DOIF_linkage_name 0x80000
#define DOIF_dwarf1_data_location 0x100000
#define DOIF_optional 0x200000
#define DOIF_location 0x400000
#define DOIF_data_location 0x800000
#define DOIF_const_value 0x1000000
#define DOIF_unresolved 0x2000000
#define DOIF_inlined 0x4000000

// One debug information entry, or a pseudo object. Allocated zeroed in blocks of 128.
//
// ID: the section offset plus the address of the section (0 for ordinary debug sections), or a
// pseudo ID (at or above the complement of the cache's pseudo counter) for the default types.
struct ObjectInfo {
    uint64_t id;
    ObjectInfo *hash_next;
    ObjectInfo *sibling;    // next object of the parent; for unit objects the section's next unit
    ObjectInfo *children;   // first child; valid once DOIF_children_loaded is set
    ObjectInfo *parent;     // NULL for unit objects and objects read alone (get_dwarf_parent)
    ObjectInfo *definition; // the object that completes this declaration or abstract instance
    uint16_t tag;           // DWARF tag or TAG_* pseudo tag; 0 while the entry is unread
    uint32_t flags;         // DOIF_*
    CompUnit *unit;
    ObjectInfo *type;
    const char *name; // in the section's string data, or NULL
    union {
        ElfSection *code_section; // objects with a low PC: where the relocated low PC points
        uint16_t type_code;       // type objects: fundamental type code or base-type encoding
    };
    uint64_t low_pc;  // low PC; the low bound of a DWARF 1 subscript range
    uint64_t high_pc; // high PC, the ranges offset (DOIF_ranges), or a subscript's low bound size
    uint64_t high_bound;
    uint64_t high_bound_size;
};
static_assert(std::is_trivially_destructible_v<ObjectInfo>);

// Pseudo objects (TAG_fund_type and the other tags from 0x2000 to 0x20FF) have no entry of their
// own; vendor tags (0x4080 and up, the GNU call sites among them) are real entries with
// attributes and children.
inline bool dwarf_is_pseudo_tag(uint16_t tag) {
    return tag >= 0x2000 && tag <= 0x20FF;
}

// One unit. Heap record, zeroed at creation; freed with the cache.
struct CompUnit {
    ObjectInfo *unit_object;
    ElfFile *file;
    ElfSection *code_section; // of the unit's relocated low PC, or NULL
    const char *producer;
    uint16_t language;
    UnitDescriptor desc; // copied from the reader's after the unit entry
    RegisterNumbering reg_numbering;
    ElfSection *line_section; // DW_AT_stmt_list
    uint64_t line_offset;
    const char *comp_dir;
    LineTableData lines;
    CompUnit *base_types; // DW_AT_base_types
    CompUnit *next_in_signature_hash;
    uint64_t pseudo_base;
    CompUnit *next_in_cache; // every unit of the cache, for freeing
};
static_assert(std::is_trivially_destructible_v<CompUnit>);

// Per section header of the file.
struct DwarfSectionTable {
    ObjectInfo *first_unit; // unit objects chained through their sibling links
    ObjectInfo **hash;
    uint32_t hash_size;
    // Offsets of the section map to buckets by (id - hash_base) / hash_div, so that neighbours
    // share a bucket and chains stay short and local; other IDs (pseudo IDs) are hashed.
    uint64_t hash_base;
    uint64_t hash_div;
    uint32_t unit_cnt;
    CompUnit **units; // sorted by unit object ID
};

// One call frame section; the word and the index belong to the call frame information reader,
// which fills them on first use.
struct DwarfFrameSection {
    uint32_t word;
    ElfSection *section;
    void *index;
    uint32_t index_cnt;
    uint32_t index_max;
    DwarfFrameSection *next;
};

// The public-name table: objects by calc_symbol_name_hash(name) % bucket_cnt. Record 0 is
// never used; a bucket or next of 0 is empty.
struct PubNamesRecord {
    uint32_t next;
    ObjectInfo *object;
};
struct PubNamesTable {
    uint32_t bucket_cnt;
    uint32_t *buckets;
    uint32_t record_cnt;
    uint32_t record_max;
    PubNamesRecord *records;
};

#define DWARF_CACHE_MAGIC 0x34625490

struct DwarfCache {
    uint32_t magic; // DWARF_CACHE_MAGIC while the record lives, 0 once freed
    ElfFile *file;
    ErrorReport *error;          // of a failed build
    ElfSection *line_v1_section; // ".line"
    ElfSection *line_section;    // ".debug_line"
    ElfSection *loc_section;
    ElfSection *loclists_section;
    ElfSection *rnglists_section;
    ElfSection *ranges_section;
    DwarfSectionTable *sections; // one per section header
    void *object_blocks;
    uint32_t object_block_used;
    uint64_t pseudo_counter;
    // The unit address index (filled by the unit address index module).
    CompUnitAddrRange *addr_ranges;
    uint64_t addr_ranges_max_size;
    uint32_t addr_ranges_cnt;
    uint32_t addr_ranges_max;
    uint32_t addr_ranges_sections;
    PubNamesTable pub_names;
    DwarfFrameSection *frame_sections; // .debug_frame sections first, then .eh_frame
    LineFileEntry **file_names;        // LINE_FILE_HASH_SIZE buckets, or NULL
    uint8_t all_lines_loaded;          // set by the ELF line-number reader
    CompUnit **type_signatures;
    uint32_t type_signatures_size;
    uint32_t lazy;   // set once the children of some object were left unread
    CompUnit *units; // every unit, newest first
    // Set while the record holds only what get_dwarf_unit_index builds; get_dwarf_cache
    // completes it.
    uint8_t units_only;
    // Set while the record holds only its call frame sections (get_dwarf_frame_sections);
    // get_dwarf_unit_index and get_dwarf_cache build the rest into the same record.
    uint8_t frames_only;
};
static_assert(std::is_trivially_destructible_v<DwarfCache>);

// The cache of a file (normally the one get_dwarf_file gives): built on the first call, the
// same record afterwards. Raises the error of a failed build on every call; raises "Cannot open
// DWZ file" (with the open error, or ERR_INV_DWARF when the DWZ file is the file itself or names
// a DWZ file of its own) without building anything.
DwarfCache *get_dwarf_cache(ElfFile *file);

// The cache of a file for lookups that need only its units: every CompUnit with its unit
// entry's facts (header, producer, language, directory, line table position, code section),
// the per-section unit tables (find_comp_unit), the unit address index and the units' line
// tables (load_line_numbers), all as get_dwarf_cache would have them. When the full cache is not
// built yet and the file is plain DWARF 2-5 in .debug_info (no type units, no DWZ file), the
// record holds only those (units_only set): unit objects have no children, and no other object,
// public name or reference is read until get_dwarf_cache completes the same record, keeping
// those CompUnits, their line tables and the index. For any other file, or when the unit entries
// cannot be read this way, it is get_dwarf_cache(file). Raises as get_dwarf_cache; an error in
// the rest of the information is raised once get_dwarf_cache builds it. find_object and
// get_dwarf_children complete such a record before they read anything.
DwarfCache *get_dwarf_unit_index(ElfFile *file);

// The call frame sections of a file (.debug_frame first, then .eh_frame), with the indexes the
// call frame information reader keeps in them, without reading any debug information entry: a
// file's record is made with these, and building its cache later keeps them. Never raises, not
// even the error of a failed build, which does not concern call frames. Owned by the cache.
DwarfFrameSection *get_dwarf_frame_sections(ElfFile *file);

// The object at an ID of a .debug_info or .debug_types section, reading it from its unit when
// the cache is lazy; NULL when there is none or it cannot be read.
ObjectInfo *find_object(ElfSection *section, uint64_t id);

// The first child of an object, reading the subtree on first use; raises read errors.
ObjectInfo *get_dwarf_children(ObjectInfo *object);

// The parent of an object, found on demand; NULL for unit objects.
ObjectInfo *get_dwarf_parent(ObjectInfo *object);

// The object at an offset of the DWZ file's .debug_info (DW_FORM_GNU_ref_alt) of the cache
// being read. Raises "Cannot open DWZ file", "Invalid DWZ file reference", "More than one
// .debug_info section in DWZ file".
ObjectInfo *find_alt_object_info(uint64_t offset);

// The unit of a section that holds an ID, or NULL.
CompUnit *find_comp_unit(ElfSection *section, uint64_t id);

// The ID of a unit's default "void" (0) and "char" (1) types.
inline uint64_t dwarf_pseudo_id(const CompUnit *unit, unsigned n) {
    return ~unit->pseudo_base - n;
}

// --- Shared by the modules of the DWARF reader only ---

// The state of the cache while it reads entries.
DwarfCache *dwarf_current_cache();
ElfSection *dwarf_current_section();
CompUnit *dwarf_current_unit();
// Finds or creates the object at an ID of the section being read ("Invalid entry reference"
// for an ID outside it that is not a pseudo ID).
ObjectInfo *add_object_info(uint64_t id);
// Looks an ID up in a section's hash without reading anything.
ObjectInfo *find_object_in_hash(DwarfCache *cache, ElfSection *section, uint64_t id);
// Queues a reference: the target is read if it is not yet, and a referrer (or NULL) takes over
// what the target tells once both are read.
void add_object_reference(ObjectInfo *target, ObjectInfo *referrer);
// Creates the CompUnit of a unit object (or of a DW_AT_base_types target).
CompUnit *create_comp_unit(ObjectInfo *unit_object);
// The type unit of a signature, or NULL.
CompUnit *find_type_unit(uint64_t signature);
