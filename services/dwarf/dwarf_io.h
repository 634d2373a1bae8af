// DWARF section reader: the one place where debug-section bytes become numbers, strings, unit
// headers, abbreviation tables and debug information entries. It is a cursor over one loaded
// ELF section at a time (module state, dispatch thread only), with the byte order of the file
// and the address and offset widths of the unit being read. Single attribute values are decoded
// by form in dwarf_forms.h.
//
// Errors raise exceptions (framework/trap.h). The cursor never moves past the end of its
// section, and its first error sticks: every later read, skip or move on the same cursor raises
// that error again until the cursor enters a section anew or leaves it. Error texts name the
// section and the offset at which the cursor stopped. Reading past the end raises 0x20009
// (ERR_EOF); format errors raise 0x20015 (ERR_INV_DWARF); an address size other than 1, 2, 4
// or 8 raises 0x2000F (ERR_INV_DATA_SIZE).
#pragma once

#include <cstdint>
#include <type_traits>

struct ElfFile;
struct ElfSection;

// One attribute of an abbreviation: its name, form and, for DW_FORM_implicit_const, value.
struct DioAttrSpec {
    uint16_t attr;
    uint16_t form;
    int64_t implicit_const; // DW_FORM_implicit_const only
};

// One abbreviation; immutable once built, freed with its file.
struct DioAbbreviation {
    uint16_t tag;
    uint8_t has_children;
    uint32_t attr_cnt;
    DioAttrSpec *specs; // attr_cnt entries, allocated with the record
};

// An abbreviation table. Codes below slot_cnt are found by direct indexing; a table whose codes
// are sparse (a few abbreviations with very high codes) keeps the codes beyond the dense range in
// a sorted side array, so that a table costs memory in proportion to its bytes.
struct DioAbbrevTable {
    DioAbbreviation **slots; // indexed by code; NULL for unused codes
    uint32_t slot_cnt;
    uint32_t sparse_cnt;
    uint32_t *sparse_codes; // ascending
    DioAbbreviation **sparse;
};
static_assert(std::is_trivially_destructible_v<DioAbbrevTable>);

// One unit header as the reader needs it. Embedded in the CompUnit of the DWARF cache.
struct UnitDescriptor {
    ElfSection *section; // .debug_info, .debug_types or DWARF 1 .debug
    uint16_t version;    // 1 for a DWARF 1 unit
    uint8_t dwarf64;     // 64-bit DWARF format
    uint8_t unit_type;   // DW_UT_* of a version 5 header; 0 before version 5
    uint8_t address_size;
    uint64_t unit_offset; // section offset of the header
    // Length including the initial length field; 0 while unknown (DWARF 1, until the unit
    // entry's sibling attribute is read).
    uint64_t unit_size;
    uint64_t abbrev_offset; // as read (relocated)
    uint64_t dwo_id;
    uint64_t type_signature;
    uint64_t type_offset;          // relative to the unit
    const DioAbbrevTable *abbrevs; // owned by the file's reader record; NULL for DWARF 1
    ElfSection *str_offsets_section;
    uint64_t str_offsets_base;
    ElfSection *addr_section;
    uint64_t addr_base;
    ElfSection *loclists_section;
    uint64_t loclists_base;
    uint32_t loclists_cnt; // offset count of the .debug_loclists header (set by the cache)
    ElfSection *rnglists_section;
    uint64_t rnglists_base;
    uint32_t rnglists_cnt;
};
static_assert(std::is_trivially_destructible_v<UnitDescriptor>);

// Called at the start of an entry as (tag, 0, 2) for no children or (tag, 0, 3) for children
// (DWARF 1 entries always give 2), once per attribute after its value was decoded into the
// result variables (with the form actually used), and at the end as (tag, 0, 0).
typedef void (*DioEntryCallBack)(uint16_t tag, uint16_t attr, uint16_t form);

// Filters of dio_read_entry: 0 passes every attribute, with start and end calls; any other value
// passes only that attribute, DIO_FILTER_BASES passes the four unit base attributes, and both
// pass DW_AT_abstract_origin, DW_AT_specification, DW_AT_extension and attribute 0x2b always,
// without start and end calls. Attributes not passed on are skipped by their form's size.
// DIO_FILTER_CODE passes DW_AT_sibling and the code attributes (DW_AT_low_pc, DW_AT_high_pc,
// DW_AT_ranges) besides those four, with start and end calls.
#define DIO_FILTER_ALL 0
#define DIO_FILTER_BASES 0xFFFF
#define DIO_FILTER_CODE 0xFFFE

// Result variables of the last decoded value.
extern uint64_t dio_entry_pos;            // section offset of the entry being read
extern uint64_t dio_form_data;            // the value as an integer
extern const uint8_t *dio_form_data_addr; // the value's bytes in the section, or NULL
extern uint64_t dio_form_data_size;       // their count (strings with the NUL), or the width
extern ElfSection *dio_form_section;      // where a relocation made the value point, or NULL

// Loads the section (elf_load) and makes it current at offset, which may equal the size but not
// exceed it ("Invalid offset in '%s' section"). With a unit the widths are the unit's, without
// one 8 for an ELF64 file and 4 for an ELF32 file.
void dio_enter_section(UnitDescriptor *unit, ElfSection *section, uint64_t offset);
void dio_exit_section();

uint64_t dio_get_pos();
void dio_set_pos(uint64_t pos);
void dio_skip(uint64_t count);
const uint8_t *dio_get_data_ptr(); // the byte at the position
ElfSection *dio_get_section();
UnitDescriptor *dio_get_unit();
uint8_t dio_address_size();
uint8_t dio_ref_address_size();
uint8_t dio_section_ref_size();
void dio_read(void *buf, uint64_t count);

uint8_t dio_read_u1();
uint16_t dio_read_u2();
uint32_t dio_read_u3();
uint32_t dio_read_u4();
uint64_t dio_read_u8();
// LEB128: the 32-bit forms keep the low 32 bits of a longer value. An unterminated number
// leaves the position at the end of the section and raises ERR_EOF.
uint32_t dio_read_uleb128();
int32_t dio_read_sleb128();
uint64_t dio_read_u8leb128();
int64_t dio_read_s8leb128();

// Reads a 1-, 2-, 4- or 8-byte value; relocated through elf_relocate when the section has a
// relocation section, which names the target section (else *target is NULL).
uint64_t dio_read_address_x(ElfSection **target, unsigned size);
uint64_t dio_read_address(ElfSection **target); // with the current address size

// A NUL-terminated string in place (valid while the file is cached); moves past the NUL. An
// empty string gives NULL.
const char *dio_read_string();

// Reads the unit header at the position into desc (zeroed first), parses its abbreviation
// table, and reads every entry of the unit with callback and filter 0.
void dio_read_unit(UnitDescriptor *desc, DioEntryCallBack callback);
// Reads the unit header at the position into desc (zeroed first) and parses its abbreviation
// table and base offsets, as dio_read_unit does, leaving the position at the unit's first entry
// for the caller to read.
void dio_start_unit(UnitDescriptor *desc);
// Reads only the header at the position into desc (zeroed first) and leaves the position just
// after it. The unit's end (unit offset + size) is checked against the section.
void dio_read_unit_header(UnitDescriptor *desc);
// Reads one entry: 1 when an entry was read, 0 for a null entry (end of a sibling chain, or
// DWARF 1 padding). callback may be NULL.
int dio_read_entry(DioEntryCallBack callback, uint16_t filter);

// DW_TAG_compile_unit, DW_TAG_partial_unit and DW_TAG_type_unit: the entries that begin a unit.
bool dio_is_unit_tag(uint16_t tag);

// The file's single section of that name: "Section %s not found" when there is none, "More than
// one %s section in a file" when there are several (ERR_INV_DWARF).
ElfSection *dio_find_section(ElfFile *file, const char *name);

// Reads a size-byte value at offset of another section without moving the cursor: the
// excursion of the index forms into .debug_str_offsets, .debug_addr and the list tables.
// "Invalid offset in '%s' section" when offset is beyond the section, ERR_EOF when the value
// runs past its end; relocated like dio_read_address_x.
uint64_t dio_read_table_entry(ElfSection *section, uint64_t offset, unsigned size,
                              ElfSection **target);

// Raise ERR_INV_DWARF (or code) with a message that names the cursor's section and position;
// the error sticks to the cursor. msg is never a format.
[[noreturn]] void dio_error(const char *msg);
[[noreturn]] void dio_code_error(int code, const char *msg);
[[noreturn]] void dio_fmt_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// --- Shared by the modules of the DWARF reader only ---

// The reader's record of a file: the string sections once found. Created on first need and
// freed by the reader's ELF close listener with the file's abbreviation tables.
struct DioFileData {
    ElfSection *debug_str;
    ElfSection *debug_line_str;
    ElfSection *debug_abbrev;
};
DioFileData *dio_file_data(ElfFile *file);
