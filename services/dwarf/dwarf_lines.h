// DWARF line-number tables: the line program of one unit (DWARF 1 .line, or .debug_line of
// DWARF 2 to 5) turned into a file table, the line states sorted by address (address-to-line
// queries), an index of the same states sorted by file, line and column (line-to-address
// queries), and a cache-wide hash of file names. A unit's program is parsed once, on first need.
// Dispatch thread only.
#pragma once

#include <cstdint>
#include <type_traits>

struct CompUnit;
struct ElfSection;

// One file of a unit's line table. Entries are copied into the table, so an index is a
// position in it.
struct LineFileEntry {
    const char *name; // in the section's string data, or NULL
    const char *dir;  // the unit's compilation directory when the program gives none
    uint32_t mtime;   // low 32 bits of the modification time
    uint64_t size;
    uint8_t md5[16];             // DWARF 5 only
    uint32_t name_hash;          // calc_file_name_hash(name)
    LineFileEntry *next_in_hash; // the cache's file-name hash
    CompUnit *unit;
    uint32_t state_cnt; // states that refer to this file
    uint32_t same_as;   // index of the first earlier file of the unit that is the same file
};
static_assert(std::is_trivially_destructible_v<LineFileEntry>);

#define LINE_IsStmt 0x01
#define LINE_BasicBlock 0x02
#define LINE_PrologueEnd 0x04
#define LINE_EpilogueBegin 0x08
#define LINE_EndSequence 0x10

#define LINE_FILE_NONE 0xFFFFFFFFu

// One row of a line table.
struct LineNumbersState {
    uint64_t address; // link-time
    char *file_name;  // cached full name: left NULL here; set and owned by the ELF line reader
    uint32_t section; // index of the section the address was relocated into, 0 when unknown
    uint32_t rank;    // position of the state in the unit's position index
    uint32_t file;    // index in the unit's file table
    uint32_t line;    // 0 for code of no source line
    uint16_t column;
    uint8_t flags; // LINE_*
    uint8_t isa;
    uint8_t op_index;
    uint8_t discriminator;
};
static_assert(std::is_trivially_destructible_v<LineNumbersState>);

// The line-table data of a unit (inside its CompUnit); zero until loaded.
struct LineTableData {
    uint32_t file_cnt, file_max;
    LineFileEntry *files;
    uint32_t dir_cnt, dir_max;
    const char **dirs; // entry 0 of DWARF 2 to 4 tables is NULL
    uint32_t state_cnt, state_max;
    LineNumbersState *states; // sorted by address once loaded
    LineNumbersState **index; // the same states sorted by file, line, column, section, address
    uint8_t loaded;
};
static_assert(std::is_trivially_destructible_v<LineTableData>);

// Buckets of the cache-wide file-name hash.
#define LINE_FILE_HASH_SIZE 251

// Parses the unit's line program once; does nothing when the unit has no line program or is
// loaded already. Raises on errors (ERR_INV_DWARF "Invalid line number info version", "Segment
// selectors not supported", "Address size > 8 not supported", "Invalid line info header",
// "Invalid line info op code", "Invalid line info op size", and the reader's errors), leaving the
// unit unloaded and empty, so that a later call tries again.
void load_line_numbers(CompUnit *unit);

// Hash of the last component of a path (after the last '/' or '\\'); 0 for NULL, "" and a name
// ending in '/'. Shared with the ELF line-number reader.
uint32_t calc_file_name_hash(const char *name);

// Frees a unit's line-table data and clears it (the DWARF cache calls it when it is freed).
void free_line_numbers(CompUnit *unit);
