// DWARF attribute form decoding: one value at the position of the section reader (dwarf_io.h),
// by form, for DWARF versions 1 to 5 and the GNU forms of DWZ files, into the reader's result
// variables. Resolves string offsets in .debug_str and .debug_line_str, the DWARF 5 index forms
// through .debug_str_offsets, .debug_addr and the list offset tables, and the unit base
// attributes that locate those tables. Also the form-class checks with which the DWARF cache and
// the attribute readers validate what they are given. Dispatch thread only; errors raise
// (ERR_INV_DWARF unless said otherwise) and name the section and offset.
#pragma once

#include <cstdint>

struct ElfSection;

// Decodes one value of form at the position. attr matters for DW_AT_sibling (a unit-relative
// reference may then equal the unit size) and for DW_AT_stmt_list, DW_AT_high_pc and
// DW_AT_ranges (data forms go through the relocation step). DW_FORM_indirect and
// DW_FORM_implicit_const are the entry reader's and fail here with "Invalid FORM code 0x%04x".
void dio_read_attribute(uint16_t attr, uint16_t form);

// The last value as a section and an offset in it, for DW_FORM_sec_offset, DW_FORM_addr (the
// relocation target when there is one, else def) and the data forms (always def). Other forms
// raise "FORM_DATA expected".
void dio_read_section_pointer(uint16_t form, ElfSection **section, uint64_t *offset,
                              ElfSection *def);

// Form-class checks: raise "FORM_FLAG expected", "FORM_REF expected" and so on when the form is
// not of the class.
bool dio_is_flag_form(uint16_t form);
bool dio_is_ref_form(uint16_t form);
bool dio_is_addr_form(uint16_t form);
bool dio_is_data_form(uint16_t form);
bool dio_is_string_form(uint16_t form);
void dio_chk_flag(uint16_t form);
void dio_chk_ref(uint16_t form);
void dio_chk_addr(uint16_t form);
void dio_chk_data(uint16_t form);
void dio_chk_string(uint16_t form);
// Also hands back the value's bytes and their count.
void dio_chk_block(uint16_t form, const uint8_t **bytes, uint64_t *size);

// The entry callback with which dio_read_unit reads a version 5 unit's base attributes
// (DW_AT_str_offsets_base, DW_AT_addr_base, DW_AT_rnglists_base, DW_AT_loclists_base) into the
// reader's current unit descriptor.
void dio_read_unit_base_offsets(uint16_t tag, uint16_t attr, uint16_t form);
