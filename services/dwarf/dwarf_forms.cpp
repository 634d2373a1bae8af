// DWARF attribute form decoding, string tables, index forms and unit base attributes.
#include "services/dwarf/dwarf_forms.h"

#include <cinttypes>
#include <cstring>

#include "framework/errors.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_io.h"
#include "services/elf/elf.h"
#include "services/elf/elf_sections.h"

namespace {

// Decodes one attribute value at the reader's position into the shared dio_form_* results: a
// number, a pointer to raw bytes, their size, and the section a relocated value refers to.
// dio_read_attribute clears these results and dispatches on the form. The functions that fetch a
// block, a section pointer or a unit base use what it left, so they must run before the next
// attribute is read. Index forms go through tables whose section and base
// dio_read_unit_base_offsets stores in the unit, so those base attributes have to be handled
// before the forms that depend on them.
void clear_results() {
    dio_form_data = 0;
    dio_form_data_addr = nullptr;
    dio_form_data_size = 0;
    dio_form_section = nullptr;
}

// Loads a string table; a load failure keeps its code under the given message.
void load_string_table(ElfSection *table, const char *what) {
    if (elf_load(table) == 0)
        return;
    // The code is saved at once, because later library calls may overwrite errno.
    int err = errno;
    if (what != nullptr) {
        str_exception(err, what);
    }
    str_fmt_exception(err, "Cannot read %s section",
                      table->name != nullptr ? table->name : "(unnamed)");
}

// The string at value in a string table: the relocation target when the offset was relocated,
// else the file's section of that name, found once and kept in the reader's record.
void resolve_string(ElfSection *target, ElfSection **slot, ElfFile *file, const char *name,
                    const char *load_msg, uint64_t value, const char *bad) {
    // A relocated offset names its own table and bypasses the cached slot, so the slot only ever
    // holds the section found by name.
    ElfSection *table = target;
    if (table == nullptr) {
        if (*slot == nullptr)
            *slot = dio_find_section(file, name);
        table = *slot;
        load_string_table(table, load_msg);
    } else {
        load_string_table(table, nullptr);
    }
    // The value carries the table's address, so it is taken off first. A value below that address
    // wraps to a huge offset, which the bounds check then rejects.
    const uint64_t offset = value - table->address;
    // A table without data counts as empty, so every offset into it is refused before the pointer
    // is formed.
    const uint64_t size = table->data != nullptr ? table->size : 0;
    if (offset >= size)
        dio_error(bad);
    const uint8_t *p = static_cast<const uint8_t *>(table->data) + offset;
    // The search stops at the end of the section, so a string with no zero byte raises instead of
    // being read past the table.
    const void *nul = memchr(p, 0, size - offset);
    if (nul == nullptr)
        dio_error(bad);
    dio_form_data_addr = p;
    // The size includes the terminating zero: "abc" gives 4.
    dio_form_data_size = static_cast<uint64_t>(static_cast<const uint8_t *>(nul) - p) + 1;
}

// Reads the string offset from the attribute, then picks the table by form. The numeric result is
// the offset as read, while the text is reached through dio_form_data_addr.
void read_strp(uint16_t form) {
    ElfSection *target = nullptr;
    const uint64_t value = dio_read_address_x(&target, dio_section_ref_size());
    ElfFile *file = dio_get_section()->file;
    if (form == DW_FORM_GNU_strp_alt) {
        // The alternate form points into the companion DWZ file, so both the section lookup and
        // the cached slot belong to that file rather than to the one being read.
        ElfFile *dwz = file->dwz_file;
        if (dwz == nullptr)
            dio_error("Cannot open DWZ file");
        resolve_string(target, &dio_file_data(dwz)->debug_str, dwz, ".debug_str",
                       "Cannot read .debug_str section", value, "Invalid FORM_STRP_ALT attribute");
    } else if (form == DW_FORM_line_strp) {
        resolve_string(target, &dio_file_data(file)->debug_line_str, file, ".debug_line_str",
                       "Cannot read .debug_line_str section", value,
                       "Invalid FORM_LINE_STRP attribute");
    } else {
        resolve_string(target, &dio_file_data(file)->debug_str, file, ".debug_str",
                       "Cannot read .debug_str section", value, "Invalid FORM_STRP attribute");
    }
    dio_form_data = value;
}

// base + index * size, or UINT64_MAX (beyond any section) on overflow.
uint64_t table_offset(uint64_t base, uint64_t index, unsigned size) {
    // With base 8, index 3 and size 4 the entry is at 20. A wrapped sum could land on a valid but
    // unrelated entry, so overflow yields an offset that no section contains.
    uint64_t off;
    if (__builtin_mul_overflow(index, uint64_t{size}, &off) ||
        __builtin_add_overflow(off, base, &off)) {
        return UINT64_MAX;
    }
    return off;
}

// Takes two steps: the index selects an entry in the unit's string offsets table, and that entry
// is the offset of the text in .debug_str. The unit's table must already be known, else this
// raises.
void read_strx(uint64_t index) {
    const UnitDescriptor *u = dio_get_unit();
    if (u == nullptr || u->str_offsets_section == nullptr)
        dio_error("Invalid FORM_STRX attribute");
    const unsigned size = dio_section_ref_size();
    ElfSection *target = nullptr;
    // The entry may itself be relocated, in which case target names the string table that
    // resolve_string must use.
    const uint64_t value = dio_read_table_entry(
        u->str_offsets_section, table_offset(u->str_offsets_base, index, size), size, &target);
    ElfFile *file = dio_get_section()->file;
    resolve_string(target, &dio_file_data(file)->debug_str, file, ".debug_str",
                   "Cannot read .debug_str section", value, "Invalid FORM_STRX attribute");
    dio_form_data = value;
}

// The address is fetched from the unit's address table, not from the attribute's bytes, so
// dio_form_data_addr stays null. A relocated entry also sets dio_form_section.
void read_addrx(uint64_t index) {
    const UnitDescriptor *u = dio_get_unit();
    if (u == nullptr || u->addr_section == nullptr)
        dio_error("Invalid FORM_ADDRX attribute");
    const unsigned size = dio_address_size();
    dio_form_data = dio_read_table_entry(u->addr_section, table_offset(u->addr_base, index, size),
                                         size, &dio_form_section);
    dio_form_data_size = size;
}

void read_listx(uint16_t form, uint64_t index) {
    const UnitDescriptor *u = dio_get_unit();
    const bool loc = form == DW_FORM_loclistx;
    ElfSection *section = u == nullptr ? nullptr : loc ? u->loclists_section : u->rnglists_section;
    const uint64_t base = u == nullptr ? 0 : loc ? u->loclists_base : u->rnglists_base;
    const uint32_t cnt = u == nullptr ? 0 : loc ? u->loclists_cnt : u->rnglists_cnt;
    // The index is checked against the table's entry count as well as for a known section. Without
    // a current unit, section is null and the form is refused.
    if (section == nullptr || index >= cnt)
        dio_error(loc ? "Invalid FORM_LOCLISTX attribute" : "Invalid FORM_RNGLISTX attribute");
    const unsigned size = u->dwarf64 ? 8 : 4;
    const uint64_t entry =
        dio_read_table_entry(section, table_offset(base, index, size), size, nullptr);
    // Entries are relative to the table's base, not to the section start. With base 12, index 2
    // and 4-byte entries, the entry is read at offset 20; if it holds 64, the result is 76.
    dio_form_data = entry + base;
    dio_form_data_size = size;
}

// Unit-relative references must stay inside the unit once its size is known.
void check_unit_ref(uint16_t attr, uint64_t value) {
    const UnitDescriptor *u = dio_get_unit();
    // While the unit size is still 0 there is no limit to compare with, so the reference is
    // accepted unchecked.
    if (u == nullptr || u->unit_size == 0)
        return;
    // A sibling reference may equal the unit size, since the last entry's sibling position is the
    // end of the unit. For a size of 0x100, 0xff passes for any attribute, but 0x100 only for
    // DW_AT_sibling.
    if (value < u->unit_size || (attr == DW_AT_sibling && value == u->unit_size))
        return;
    dio_error("Invalid REF attribute value");
}

void read_data(uint16_t attr, unsigned size) {
    // The pointer has to be taken before the value is read, because reading moves the position. It
    // lets dio_chk_block hand out fixed-size data as raw bytes.
    dio_form_data_addr = dio_get_data_ptr();
    dio_form_data_size = size;
    // These attributes can hold an offset or address that the linker would fill in. When the
    // section has relocations, they are read through the relocating reader, which also reports the
    // target section; other attributes are plain numbers.
    const bool relocated = attr == DW_AT_stmt_list || attr == DW_AT_high_pc || attr == DW_AT_ranges;
    if (relocated && dio_get_section()->relocation != nullptr) {
        dio_form_data = dio_read_address_x(&dio_form_section, size);
        return;
    }
    switch (size) {
    case 1:
        dio_form_data = dio_read_u1();
        break;
    case 2:
        dio_form_data = dio_read_u2();
        break;
    case 4:
        dio_form_data = dio_read_u4();
        break;
    // Callers pass only 1, 2, 4 or 8, so this branch is the 8-byte case.
    default:
        dio_form_data = dio_read_u8();
        break;
    }
}

// Records where the block starts and steps over it without copying. The numeric result stays 0,
// and the pointer refers to the reader's own data.
void read_block(uint64_t len) {
    dio_form_data_addr = dio_get_data_ptr();
    dio_skip(len);
    dio_form_data_size = len;
}

} // namespace

void dio_read_attribute(uint16_t attr, uint16_t form) {
    // Not every form sets all four results, so values left by the previous attribute must not show
    // through.
    clear_results();
    ElfSection *section = dio_get_section();
    switch (form) {
    case DW_FORM_addr:
        dio_form_data_size = dio_address_size();
        dio_form_data = dio_read_address(&dio_form_section);
        return;
    // The 4-byte value is stored as it stands, with no unit offset, section address or range
    // check, unlike the DW_FORM_ref forms below.
    case FORM_REF:
        dio_form_data = dio_read_u4();
        dio_form_data_size = 4;
        return;
    case DW_FORM_block1:
        read_block(dio_read_u1());
        return;
    case DW_FORM_block2:
        read_block(dio_read_u2());
        return;
    case DW_FORM_block4:
        read_block(dio_read_u4());
        return;
    case DW_FORM_block:
    case DW_FORM_exprloc:
        read_block(dio_read_u8leb128());
        return;
    case DW_FORM_data1:
        read_data(attr, 1);
        return;
    case DW_FORM_data2:
        read_data(attr, 2);
        return;
    case DW_FORM_data4:
        read_data(attr, 4);
        return;
    case DW_FORM_data8:
        read_data(attr, 8);
        return;
    case DW_FORM_flag:
        dio_form_data_addr = dio_get_data_ptr();
        dio_form_data = dio_read_u1();
        dio_form_data_size = 1;
        return;
    case DW_FORM_sdata:
        dio_form_data = static_cast<uint64_t>(dio_read_s8leb128());
        dio_form_data_size = 8;
        return;
    case DW_FORM_udata:
        dio_form_data = dio_read_u8leb128();
        dio_form_data_size = 8;
        return;
    case DW_FORM_string: {
        const uint8_t *p = dio_get_data_ptr();
        uint64_t start = dio_get_pos();
        dio_read_string();
        dio_form_data_addr = p;
        // The size is the distance the reader moved, so it is measured from the position saved
        // before the string was read.
        dio_form_data_size = dio_get_pos() - start;
        return;
    }
    case DW_FORM_strp:
    case DW_FORM_line_strp:
    case DW_FORM_GNU_strp_alt:
        read_strp(form);
        return;
    case DW_FORM_ref_addr:
        dio_form_data_size = dio_ref_address_size();
        // The section's address is added so that these references share one numbering with the
        // unit-relative ones below.
        dio_form_data =
            dio_read_address_x(&dio_form_section, dio_ref_address_size()) + section->address;
        return;
    case DW_FORM_ref1:
    case DW_FORM_ref2:
    case DW_FORM_ref4:
    case DW_FORM_ref8:
    case DW_FORM_ref_udata: {
        uint64_t v = form == DW_FORM_ref1   ? dio_read_u1()
                     : form == DW_FORM_ref2 ? dio_read_u2()
                     : form == DW_FORM_ref4 ? dio_read_u4()
                     : form == DW_FORM_ref8 ? dio_read_u8()
                                            : dio_read_u8leb128();
        // The check runs on the raw unit-relative value, before the unit offset and section
        // address are added.
        check_unit_ref(attr, v);
        const UnitDescriptor *u = dio_get_unit();
        // A value of 0x2a in a unit at offset 0x100 of a section with address 0 gives 0x12a.
        dio_form_data = v + (u != nullptr ? u->unit_offset : 0) + section->address;
        dio_form_data_size = dio_address_size();
        return;
    }
    case DW_FORM_GNU_ref_alt:
        dio_form_data_size = dio_section_ref_size();
        dio_form_data =
            dio_read_address_x(&dio_form_section, dio_section_ref_size()) + section->address;
        return;
    case DW_FORM_sec_offset:
        // Keeping the pointer as well as the number lets the same attribute be taken as a section
        // pointer or, through dio_chk_block, as raw bytes.
        dio_form_data_addr = dio_get_data_ptr();
        dio_form_data_size = dio_section_ref_size();
        dio_form_data = dio_read_address_x(&dio_form_section, dio_section_ref_size());
        return;
    // The form's presence is the value: no bytes are consumed and the size stays 0.
    case DW_FORM_flag_present:
        dio_form_data = 1;
        dio_form_data_addr = dio_get_data_ptr();
        return;
    // Sixteen bytes do not fit the 64-bit number, which stays 0; callers must use the pointer and
    // size.
    case DW_FORM_data16:
        dio_form_data_addr = dio_get_data_ptr();
        dio_skip(16);
        dio_form_data_size = 16;
        return;
    // The 8 bytes are a type signature, not an offset, so no unit or section base is added.
    case DW_FORM_ref_sig8:
        dio_form_data_addr = dio_get_data_ptr();
        dio_form_data = dio_read_u8();
        dio_form_data_size = 8;
        return;
    case DW_FORM_strx:
        // The argument is read first, so the position is already past the attribute when the table
        // lookup starts. The other index forms work the same way and differ only in how the index
        // is stored.
        read_strx(dio_read_u8leb128());
        return;
    case DW_FORM_strx1:
        read_strx(dio_read_u1());
        return;
    case DW_FORM_strx2:
        read_strx(dio_read_u2());
        return;
    case DW_FORM_strx3:
        read_strx(dio_read_u3());
        return;
    case DW_FORM_strx4:
        read_strx(dio_read_u4());
        return;
    case DW_FORM_addrx:
        read_addrx(dio_read_u8leb128());
        return;
    case DW_FORM_addrx1:
        read_addrx(dio_read_u1());
        return;
    case DW_FORM_addrx2:
        read_addrx(dio_read_u2());
        return;
    case DW_FORM_addrx3:
        read_addrx(dio_read_u3());
        return;
    case DW_FORM_addrx4:
        read_addrx(dio_read_u4());
        return;
    case DW_FORM_loclistx:
    case DW_FORM_rnglistx:
        read_listx(form, dio_read_u8leb128());
        return;
    default:
        dio_fmt_error("Invalid FORM code 0x%04x", form);
    }
}

// Splits the last value into a section and an offset within it. For example, 0x1040 with a section
// at address 0x1000 gives 0x40. With no section to use, the value is passed on unchanged.
void dio_read_section_pointer(uint16_t form, ElfSection **section, uint64_t *offset,
                              ElfSection *def) {
    ElfSection *chosen;
    if (form == DW_FORM_sec_offset || form == DW_FORM_addr) {
        // A section found through relocation wins over the caller's default.
        chosen = dio_form_section != nullptr ? dio_form_section : def;
    } else if (dio_is_data_form(form)) {
        chosen = def;
    } else {
        dio_error("FORM_DATA expected");
    }
    *section = chosen;
    *offset = chosen != nullptr ? dio_form_data - chosen->address : dio_form_data;
}

bool dio_is_flag_form(uint16_t form) {
    // One-byte data is accepted as a flag alongside the two flag forms.
    return form == DW_FORM_data1 || form == DW_FORM_flag || form == DW_FORM_flag_present;
}

bool dio_is_ref_form(uint16_t form) {
    // The range relies on the standard's consecutive codes from ref_addr to ref_udata. Signature
    // and alternate-file references have codes outside it and are not accepted.
    return form == FORM_REF || (form >= DW_FORM_ref_addr && form <= DW_FORM_ref_udata);
}

bool dio_is_addr_form(uint16_t form) {
    // The fixed-size address index codes are consecutive, but DW_FORM_addrx is not next to them
    // and needs its own test.
    return form == DW_FORM_addr || form == DW_FORM_addrx ||
           (form >= DW_FORM_addrx1 && form <= DW_FORM_addrx4);
}

bool dio_is_data_form(uint16_t form) {
    switch (form) {
    case DW_FORM_data1:
    case DW_FORM_data2:
    case DW_FORM_data4:
    case DW_FORM_data8:
    case DW_FORM_sdata:
    case DW_FORM_udata:
    case DW_FORM_sec_offset:
    case DW_FORM_implicit_const:
        return true;
    default:
        return false;
    }
}

bool dio_is_string_form(uint16_t form) {
    switch (form) {
    case DW_FORM_string:
    case DW_FORM_strp:
    case DW_FORM_strx:
    case DW_FORM_line_strp:
    case DW_FORM_strx1:
    case DW_FORM_strx2:
    case DW_FORM_strx3:
    case DW_FORM_strx4:
    case DW_FORM_GNU_strp_alt:
        return true;
    default:
        return false;
    }
}

void dio_chk_flag(uint16_t form) {
    if (!dio_is_flag_form(form))
        dio_error("FORM_FLAG expected");
}

void dio_chk_ref(uint16_t form) {
    if (!dio_is_ref_form(form))
        dio_error("FORM_REF expected");
}

void dio_chk_addr(uint16_t form) {
    if (!dio_is_addr_form(form))
        dio_error("FORM_ADDR expected");
}

void dio_chk_data(uint16_t form) {
    if (!dio_is_data_form(form))
        dio_error("FORM_DATA expected");
}

void dio_chk_string(uint16_t form) {
    if (!dio_is_string_form(form))
        dio_error("FORM_STRING expected");
}

// Accepts only forms for which dio_read_attribute recorded a pointer to the bytes. The LEB128
// forms sdata and udata leave it null and are refused. The outputs are written only after the form
// has passed.
void dio_chk_block(uint16_t form, const uint8_t **bytes, uint64_t *size) {
    switch (form) {
    case DW_FORM_block2:
    case DW_FORM_block4:
    case DW_FORM_data2:
    case DW_FORM_data4:
    case DW_FORM_data8:
    case DW_FORM_block:
    case DW_FORM_block1:
    case DW_FORM_data1:
    case DW_FORM_sec_offset:
    case DW_FORM_exprloc:
    case DW_FORM_data16:
        break;
    default:
        dio_error("FORM_BLOCK expected");
    }
    *bytes = dio_form_data_addr;
    *size = dio_form_data_size;
}

// Stores a table base in the current unit for the later index forms. It works on the results of
// the attribute just read, so it must directly follow dio_read_attribute; other attributes return
// without changing the unit.
void dio_read_unit_base_offsets(uint16_t tag, uint16_t attr, uint16_t form) {
    (void)tag;
    const char *name;
    switch (attr) {
    case DW_AT_str_offsets_base:
        name = ".debug_str_offsets";
        break;
    case DW_AT_addr_base:
        name = ".debug_addr";
        break;
    case DW_AT_rnglists_base:
        name = ".debug_rnglists";
        break;
    case DW_AT_loclists_base:
        name = ".debug_loclists";
        break;
    default:
        return;
    }
    UnitDescriptor *u = dio_get_unit();
    ElfSection *found = dio_find_section(dio_get_section()->file, name);
    ElfSection *section;
    if (form == DW_FORM_sec_offset || form == DW_FORM_addr) {
        // In relocated input the target section is the exact table meant, while a lookup by name
        // can only supply the file's section of that name.
        section = dio_form_section != nullptr ? dio_form_section : found;
    } else if (dio_is_data_form(form)) {
        section = found;
    } else {
        dio_error("FORM_DATA expected");
    }
    // The stored base is relative to the section, as table_offset and the table reads expect.
    const uint64_t base = dio_form_data - section->address;
    switch (attr) {
    case DW_AT_str_offsets_base:
        u->str_offsets_section = section;
        u->str_offsets_base = base;
        break;
    case DW_AT_addr_base:
        u->addr_section = section;
        u->addr_base = base;
        break;
    case DW_AT_rnglists_base:
        u->rnglists_section = section;
        u->rnglists_base = base;
        break;
    // The first switch has already returned for other attributes, so only DW_AT_loclists_base
    // reaches this branch.
    default:
        u->loclists_section = section;
        u->loclists_base = base;
        break;
    }
}
