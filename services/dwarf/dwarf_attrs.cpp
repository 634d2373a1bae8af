// DWARF attribute values and object address ranges.
#include "services/dwarf/dwarf_attrs.h"

#include <cinttypes>
#include <cstring>

#include "framework/errors.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/dwarf/dwarf_forms.h"
#include "services/dwarf/dwarf_io.h"
#include "services/dwarf/dwarf_loclists.h"
#include "services/elf/elf.h"
#include "services/elf/elf_map.h"

// Tags and attributes used here that dwarf.h does not define.
#define DW_TAG_imported_declaration 0x08
#define DW_TAG_label 0x0a
#define DW_TAG_member 0x0d
#define DW_TAG_reference_type 0x10
#define DW_TAG_ptr_to_member_type 0x1f
#define DW_TAG_rvalue_reference_type 0x42
#define DW_TAG_GNU_call_site 0x4109
#define DW_AT_byte_size 0x0b
#define DW_AT_import 0x18
#define DW_AT_string_length 0x19
#define DW_AT_lower_bound 0x22
#define DW_AT_upper_bound 0x2f
#define DW_AT_count 0x37
#define DW_AT_data_member_location 0x38
#define DW_AT_frame_base 0x40
#define DW_AT_use_location 0x4a

namespace {

// Links followed before an attribute counts as absent: a DW_AT_specification, DW_AT_abstract_origin
// or DW_AT_extension chain that loops (crafted or broken debug information) would otherwise never
// end.
constexpr unsigned MAX_LINKS = 64;

// What one entry read found: the wanted attribute and the links.
struct Search {
    // The attribute to look for in this entry; for a member location in a version 1 unit it
    // differs from the attribute the caller asked for.
    uint16_t attr;
    bool found;
    uint16_t form;
    uint64_t data;
    const uint8_t *data_addr;
    uint64_t data_size;
    ElfSection *section;
    uint16_t link_form[3]; // DW_AT_specification, _abstract_origin, _extension; 0 when absent
    uint64_t link[3];
};

Search *search; // the read in progress (entries are read one at a time, never nested)

// Keeps the wanted attribute and notes the links in the same pass, so that following a link needs
// no second read of the entry. The wanted attribute is tested first: a caller asking for
// DW_AT_specification itself gets its value, and it is not recorded as a link.
void property_callback(uint16_t tag, uint16_t attr, uint16_t form) {
    (void)tag;
    if (attr == 0)
        return;
    Search *s = search;
    if (attr == s->attr) {
        s->found = true;
        s->form = form;
        s->data = dio_form_data;
        s->data_addr = dio_form_data_addr;
        s->data_size = dio_form_data_size;
        s->section = dio_form_section;
        return;
    }
    const int k = attr == DW_AT_specification     ? 0
                  : attr == DW_AT_abstract_origin ? 1
                  : attr == DW_AT_extension       ? 2
                                                  : -1;
    if (k >= 0) {
        s->link_form[k] = form;
        s->link[k] = dio_form_data;
    }
}

// Reads the entry of obj (in section, of unit) with the attribute as filter.
void read_entry(Search *s, CompUnit *unit, ElfSection *section, uint64_t id) {
    // The callback has no argument for a context, so the search is passed through the file-level
    // pointer, which is put back on success and on error alike. An id is an address within the
    // section's range, while the reader wants an offset: with section->address 0x1000, id 0x1040
    // is read at offset 0x40.
    Search *saved = search;
    search = s;
    Trap trap;
    const bool ok = trap_run(&trap, [&] {
        dio_enter_section(&unit->desc, section, id - section->address);
        dio_read_entry(property_callback, s->attr);
    });
    // The trap exists so that the section is left and the pointer restored even when the read
    // raises; the error is raised again afterwards.
    dio_exit_section();
    search = saved;
    if (!ok)
        exception(trap.error);
}

bool is_pseudo_tag(uint16_t tag) {
    return dwarf_is_pseudo_tag(tag);
}

// Gives v a value that was not read from an entry. DW_FORM_udata with no data pointer makes
// get_numeric_property_value return v->value as it stands.
void set_made_up(PropertyValue *v, uint64_t n) {
    v->form = DW_FORM_udata;
    v->value = n;
}

// The byte size by fundamental type code. Codes 10 to 12 depend on the ELF class, 8 for a 64-bit
// file and 4 for a 32-bit file or an object without a unit. Code 13 takes the unit's address size,
// or 0 without a unit. Codes not listed, 16 and 19 among them, raise ERR_INV_DWARF.
uint64_t fund_type_size(const ObjectInfo *obj) {
    const unsigned code = obj->type_code;
    switch (code) {
    case 1:
    case 2:
    case 3:
        return 1;
    case 4:
    case 5:
    case 6:
        return 2;
    case 7:
    case 8:
    case 9:
    case 14:
    case 21:
        return 4;
    case 10:
    case 11:
    case 12:
        return obj->unit != nullptr && obj->unit->file->elf64 ? 8 : 4;
    case 13:
        return obj->unit != nullptr ? obj->unit->desc.address_size : 0;
    case 15:
    case 17:
        return 8;
    case 18:
        return 16;
    case 20:
        return 0;
    default:
        str_exception(ERR_INV_DWARF, "Invalid fundamental type code");
    }
}

// Pseudo objects have no entry of their own to read, so their properties are computed from the
// ObjectInfo fields. A combination not handled here raises ERR_SYM_NOT_FOUND instead of reporting
// the attribute as absent through a return value.
void read_pseudo_property(ObjectInfo *obj, uint16_t attr, PropertyValue *v) {
    if (obj->tag == TAG_fund_type && attr == DW_AT_byte_size) {
        set_made_up(v, fund_type_size(obj));
        return;
    }
    if (obj->tag == TAG_index_range && (attr == DW_AT_lower_bound || attr == DW_AT_upper_bound)) {
        const unsigned format = obj->type_code;
        const bool low = attr == DW_AT_lower_bound;
        // The format code tells for each bound whether it is a block or a number. Format 6 gives a
        // block for the lower bound and a number for the upper one; format 5 gives the reverse.
        const bool block =
            low ? (format == 2 || format == 3 || format == 6 || format == 7) : (format & 1) != 0;
        // An index range reuses the address fields: low_pc holds the lower bound and high_pc the
        // size of its block. For a block bound the value is a pointer stored as an integer, which
        // is why it is cast back below.
        const uint64_t value = low ? obj->low_pc : obj->high_bound;
        const uint64_t size = low ? obj->high_pc : obj->high_bound_size;
        if (block) {
            v->form = DW_FORM_block2;
            v->data = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(value));
            v->size = size;
        } else {
            set_made_up(v, value);
        }
        return;
    }
    if ((obj->tag == TAG_mod_pointer || obj->tag == TAG_mod_reference) && attr == DW_AT_byte_size &&
        obj->unit != nullptr) {
        set_made_up(v, obj->unit->desc.address_size);
        return;
    }
    exception(ERR_SYM_NOT_FOUND);
}

bool is_addr_form(uint16_t form) {
    return form == DW_FORM_addr || form == DW_FORM_addrx || form == DW_FORM_addrx1 ||
           form == DW_FORM_addrx2 || form == DW_FORM_addrx3 || form == DW_FORM_addrx4;
}

// FORM_REF and the alternate and supplementary forms have codes outside the run from
// DW_FORM_ref_addr to DW_FORM_ref_udata, so they are listed one by one. DW_FORM_ref_sig8 is not
// among them: take_value hands it out as bytes.
bool is_reference_value_form(uint16_t form) {
    return form == FORM_REF || (form >= DW_FORM_ref_addr && form <= DW_FORM_ref_udata) ||
           form == DW_FORM_GNU_ref_alt || form == DW_FORM_ref_sup4 || form == DW_FORM_ref_sup8;
}

// Forms whose value the reader leaves complete in dio_form_data, so take_value needs no byte
// pointer for them.
bool is_number_form(uint16_t form) {
    return form == DW_FORM_sdata || form == DW_FORM_udata || form == DW_FORM_sec_offset ||
           form == DW_FORM_implicit_const || form == DW_FORM_loclistx || form == DW_FORM_rnglistx;
}

// Forms handed out as a pointer and a size. The fixed-size constants DW_FORM_data1 to
// DW_FORM_data8 belong here too; get_numeric_property_value turns their bytes into a number in the
// file's byte order.
bool is_bytes_form(uint16_t form) {
    switch (form) {
    case DW_FORM_block1:
    case DW_FORM_block2:
    case DW_FORM_block4:
    case DW_FORM_block:
    case DW_FORM_data1:
    case DW_FORM_data2:
    case DW_FORM_data4:
    case DW_FORM_data8:
    case DW_FORM_string:
    case DW_FORM_strp:
    case DW_FORM_flag:
    case DW_FORM_exprloc:
    case DW_FORM_data16:
    case DW_FORM_line_strp:
    case DW_FORM_ref_sig8:
    case DW_FORM_GNU_strp_alt:
    case DW_FORM_strp_sup:
    case DW_FORM_strx:
    case DW_FORM_strx1:
    case DW_FORM_strx2:
    case DW_FORM_strx3:
    case DW_FORM_strx4:
        return true;
    default:
        return false;
    }
}

// Stores what the search found; false when the form gives no value (then the attribute counts
// as absent).
bool take_value(const Search *s, CompUnit *unit, PropertyValue *v) {
    const uint16_t form = s->form;
    v->form = form;
    if (is_addr_form(form)) {
        v->section = s->section;
        // Failure of the mapping is recognized by errno and not by the returned address, so an
        // older errno value has to be cleared first or it would be taken for a failure.
        errno = 0;
        const uint64_t a = elf_map_to_run_time_address(v->context, unit->file, s->section, s->data);
        if (errno != 0)
            str_exception(errno, "Cannot get object run-time address");
        v->value = a;
    } else if (is_reference_value_form(form)) {
        v->section = s->section;
        v->value = s->data;
    } else if (is_number_form(form)) {
        v->value = s->data;
    } else if (form == DW_FORM_flag_present) {
        // The presence of the attribute is the whole value, so the 1 is supplied here.
        v->value = 1;
    } else if (is_bytes_form(form)) {
        v->data = s->data_addr;
        v->size = s->data_size;
    } else {
        v->form = 0;
        return false;
    }
    return true;
}

// The .debug_info section of a DWZ file.
ElfSection *dwz_info_section(ElfFile *dwz) {
    ElfSection *hit = nullptr;
    // Entry 0 of an ELF section table is reserved, so the scan starts at 1. The loop runs on after
    // a hit to detect a second section of that name, which raises an error because references
    // could not be resolved unambiguously. Without a match the result is NULL.
    for (uint32_t i = 1; i < dwz->section_cnt; i++) {
        ElfSection *sec = dwz->sections + i;
        if (sec->name != nullptr && strcmp(sec->name, ".debug_info") == 0) {
            if (hit != nullptr)
                str_exception(ERR_INV_DWARF, "More than one .debug_info section in DWZ file");
            hit = sec;
        }
    }
    return hit;
}

// Where the search goes on after a link: the object and its unit and section. False when no
// link is left.
bool follow_link(const Search *s, CompUnit **unit, ElfSection **section, uint64_t *id) {
    static const char *const invalid[] = {"Invalid AT_specification attribute",
                                          "Invalid AT_abstract_origin attribute"};
    // At most one link is followed per entry, in the order specification, abstract origin,
    // extension. An entry with both a specification and an abstract origin therefore continues at
    // the specification.
    for (int k = 0; k < 3; k++) {
        const uint16_t form = s->link_form[k];
        if (form == 0)
            continue;
        if (form == DW_FORM_GNU_ref_alt) {
            ElfFile *dwz = (*unit)->file->dwz_file;
            if (dwz == nullptr)
                str_exception(ERR_INV_DWARF, "Cannot open DWZ file");
            get_dwarf_cache(dwz);
            ElfSection *info = dwz_info_section(dwz);
            // The link was read relative to the current section's address and has to be rebased to
            // the other file's section. With a section address of 0x1000, a link of 0x1240 and an
            // info address of 0x5000, the target is looked up at 0x5240.
            ObjectInfo *target =
                info == nullptr
                    ? nullptr
                    : find_object(info, s->link[k] - (*section)->address + info->address);
            if (target == nullptr || target->unit == nullptr)
                str_exception(ERR_INV_DWARF, "Invalid DWZ file reference");
            *unit = target->unit;
            *section = info;
            *id = target->id;
            return true;
        }
        dio_chk_ref(form);
        if (k == 2) {
            // An extension continues at the offset with the same unit.
            *id = s->link[k];
            return true;
        }
        ObjectInfo *target = find_object(*section, s->link[k]);
        // The target's unit has to lie in the section being searched, because the caller goes on
        // reading with this unit and the unchanged section. k is 0 or 1 here, as extensions have
        // returned above, so it stays within the two messages.
        if (target == nullptr || target->unit == nullptr ||
            target->unit->desc.section != *section) {
            str_exception(ERR_INV_DWARF, invalid[k]);
        }
        *unit = target->unit;
        *id = target->id;
        return true;
    }
    return false;
}

bool is_type_or_subprogram(uint16_t tag) {
    return tag == DW_TAG_class_type || tag == DW_TAG_enumeration_type ||
           tag == DW_TAG_structure_type || tag == DW_TAG_typedef || tag == DW_TAG_union_type ||
           tag == DW_TAG_subprogram || tag == 0x2f /* template type parameter */;
}

// The target of an imported declaration, or NULL when it cannot be found.
ObjectInfo *imported_target(ObjectInfo *decl) {
    PropertyValue v{};
    Trap trap;
    // No context and frame -1 suffice, since a reference is stored without being mapped to a
    // run-time address. A read error is trapped and becomes "not found", so one bad declaration
    // does not end the size query.
    if (!trap_run(&trap, [&] { read_dwarf_object_property(nullptr, -1, decl, DW_AT_import, &v); }))
        return nullptr;
    // A reference into the DWZ file is turned down, because the lookup below searches the
    // declaration's own section.
    if (!is_reference_value_form(v.form) || v.form == DW_FORM_GNU_ref_alt || decl->unit == nullptr)
        return nullptr;
    return find_object(decl->unit->desc.section, v.value);
}

// Whether an aggregate without DW_AT_byte_size has size 0: no children, or only nested types,
// subprograms and static members (after following imported declarations).
bool aggregate_is_empty(ObjectInfo *obj) {
    for (ObjectInfo *c = get_dwarf_children(obj); c != nullptr; c = c->sibling) {
        ObjectInfo *x = c;
        // Imports may lead to further imports. The count ends a cycle: once n reaches MAX_LINKS, x
        // becomes NULL.
        for (unsigned n = 0; x != nullptr && x->tag == DW_TAG_imported_declaration; n++)
            x = n < MAX_LINKS ? imported_target(x) : nullptr;
        // An unresolved import might stand for a data member, so the aggregate does not count as
        // empty. Its size then stays absent instead of being reported as 0.
        if (x == nullptr)
            return false;
        if (is_type_or_subprogram(x->tag))
            continue;
        // A member flagged DOIF_external is a static one and takes no room in the object.
        if (x->tag == DW_TAG_member && (x->flags & DOIF_external))
            continue;
        return false;
    }
    return true;
}

// The defaults of absent attributes; false when there is none.
bool default_value(ObjectInfo *obj, uint16_t attr, PropertyValue *v) {
    // Members of a union start at offset 0, so a missing location has a definite value there. In a
    // structure or class a missing location stays absent.
    if (attr == DW_AT_data_member_location && obj->tag == DW_TAG_member) {
        ObjectInfo *parent = get_dwarf_parent(obj);
        if (parent != nullptr && parent->tag == DW_TAG_union_type) {
            set_made_up(v, 0);
            return true;
        }
        return false;
    }
    if (attr != DW_AT_byte_size)
        return false;
    switch (obj->tag) {
    case DW_TAG_pointer_type:
    case DW_TAG_reference_type:
    case DW_TAG_ptr_to_member_type:
    case DW_TAG_rvalue_reference_type:
    case TAG_mod_pointer:
    case TAG_mod_reference:
        if (obj->unit == nullptr)
            return false;
        set_made_up(v, obj->unit->desc.address_size);
        return true;
    case DW_TAG_structure_type:
    case DW_TAG_union_type:
    case DW_TAG_class_type:
        // Size 0 is claimed only for an aggregate shown to have no data; for others the missing
        // size is reported as absent.
        if (!aggregate_is_empty(obj))
            return false;
        set_made_up(v, 0);
        return true;
    case DW_TAG_label:
        set_made_up(v, 0);
        return true;
    default:
        return false;
    }
}

// For these attributes evaluate_property also evaluates fixed-size constant forms, which it leaves
// as plain values for sizes and bounds.
bool is_location_attr(uint16_t attr) {
    return attr == DW_AT_location || attr == DW_AT_string_length || attr == DW_AT_frame_base ||
           attr == DW_AT_use_location;
}

bool is_block_or_list_form(uint16_t form) {
    return form == DW_FORM_block1 || form == DW_FORM_block2 || form == DW_FORM_block4 ||
           form == DW_FORM_block || form == DW_FORM_sec_offset || form == DW_FORM_loclistx;
}

bool is_const_data_form(uint16_t form) {
    return form == DW_FORM_data1 || form == DW_FORM_data2 || form == DW_FORM_data4 ||
           form == DW_FORM_data8;
}

// The largest address of an address size: the base-address selection mark of .debug_ranges.
uint64_t all_ones(unsigned size) {
    // A 64-bit value shifted by 64 is undefined in C++, so sizes of 8 and more are answered
    // without a shift. Size 4 gives 0xffffffff.
    return size >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * size)) - 1;
}

// The object's code section (objects with a low PC), else its unit's.
ElfSection *code_section_of(const ObjectInfo *obj) {
    // Pseudo objects are sent to the unit's section, since they do not describe code of their own.
    if ((obj->flags & DOIF_low_pc) && !dwarf_is_pseudo_tag(obj->tag) && obj->code_section != nullptr)
        return obj->code_section;
    return obj->unit != nullptr ? obj->unit->code_section : nullptr;
}

[[noreturn]] void bad_rnglists() {
    str_exception(ERR_OTHER, "Invalid .debug_rnglists section");
}

// One range of a list: true when a range was yielded, false at the end of the list.
bool next_list_range(ObjectRangeIterator *it) {
    CompUnit *unit = it->unit;
    const unsigned size = unit->desc.address_size;
    for (;;) {
        ElfSection *s0 = nullptr, *s1 = nullptr;
        uint64_t start = 0, end = 0;
        bool have = false;
        if (it->version < 5) {
            const uint64_t x = dio_read_address_x(&s0, size);
            const uint64_t y = dio_read_address_x(&s1, size);
            if (x == 0 && y == 0)
                return false;
            // An all-ones first address makes the second one the base for the entries that follow.
            // It is kept in the iterator because it must last across calls.
            if (x == all_ones(size)) {
                it->base = y;
                it->base_section = s1;
                continue;
            }
            // The two offsets are compared before the base is added. With base 0x1000, the pair
            // 0x10 and 0x30 gives start 0x1010 and size 0x20.
            have = x < y;
            start = it->base + x;
            end = it->base + y;
        } else {
            const uint8_t kind = dio_read_u1();
            // Kind 0 ends the list; 1 and 5 set the base; 2 and 3 take addresses from the address
            // table by index; 4 holds offsets from the base; 6 and 7 hold the addresses
            // themselves. Kinds 3 and 7 give a length where 2 and 6 give an end address. An
            // unknown kind has to raise, because its operand sizes are not known and the next
            // entry could not be found.
            switch (kind) {
            case 0:
                return false;
            case 1:
                it->base = read_dwarf_addr_section(unit, dio_read_u8leb128(), &it->base_section);
                continue;
            case 2:
                start = read_dwarf_addr_section(unit, dio_read_u8leb128(), &s0);
                end = read_dwarf_addr_section(unit, dio_read_u8leb128(), &s1);
                have = start < end;
                break;
            case 3: {
                start = read_dwarf_addr_section(unit, dio_read_u8leb128(), &s0);
                const uint64_t len = dio_read_u8leb128();
                // A zero length, or one that carries the end past 64 bits, makes the entry count
                // as no range.
                have = len != 0 && !__builtin_add_overflow(start, len, &end);
                break;
            }
            case 4: {
                const uint64_t a = dio_read_u8leb128();
                const uint64_t b = dio_read_u8leb128();
                have = a < b;
                start = it->base + a;
                end = it->base + b;
                s0 = it->base_section;
                break;
            }
            case 5:
                it->base = dio_read_address_x(&it->base_section, size);
                continue;
            case 6:
                start = dio_read_address_x(&s0, size);
                end = dio_read_address_x(&s1, size);
                have = start < end;
                break;
            case 7: {
                start = dio_read_address_x(&s0, size);
                const uint64_t len = dio_read_u8leb128();
                have = len != 0 && !__builtin_add_overflow(start, len, &end);
                break;
            }
            default:
                bad_rnglists();
            }
        }
        if (!have)
            continue;
        // The section comes from the start address, then the end address, then the base, and last
        // from the object or its unit. It can still be NULL when none of these has one.
        ElfSection *sec = s0 != nullptr ? s0 : s1;
        if (sec == nullptr)
            sec = it->base_section;
        if (sec == nullptr)
            sec = code_section_of(it->object);
        it->section = sec;
        it->start = start;
        it->size = end - start;
        return true;
    }
}

} // namespace

// Looks for the attribute in the object's entry, then in the entries its links lead to, and last
// among the defaults. Returns false when nothing is found, but errors in the debug data are
// raised, and so is a missing property of a pseudo object. The record v is cleared first, so
// nothing from an earlier use survives.
bool find_dwarf_object_property(DebugContext *ctx, int frame, ObjectInfo *obj, uint16_t attr,
                                PropertyValue *v) {
    memset(v, 0, sizeof *v);
    v->context = ctx;
    v->frame = frame;
    v->object = obj;
    v->attr = attr;
    if (obj->unit != nullptr)
        v->big_endian = obj->unit->file->big_endian;
    if (is_pseudo_tag(obj->tag)) {
        read_pseudo_property(obj, attr, v);
        return true;
    }
    // Without a unit or a section there is no entry to read, and the defaults are not tried
    // either.
    CompUnit *unit = obj->unit;
    if (unit == nullptr || unit->desc.section == nullptr)
        return false;
    ElfSection *section = unit->desc.section;
    uint64_t id = obj->id;
    struct Place {
        ElfSection *section;
        // One slot more than MAX_LINKS, for the starting entry: up to 65 entries are read and 64
        // links followed. The count is tested right after each store, so the index never exceeds
        // 64.
        uint64_t id;
    } visited[MAX_LINKS + 1];
    unsigned visited_cnt = 0;
    for (;;) {
        // A fresh search for each entry, or links of the previous entry would be taken for links
        // of this one.
        Search s{};
        // Version 1 units keep a member's position in DW_AT_location. The choice is made again for
        // each entry, as a link may lead to a unit of another version. v->attr keeps the attribute
        // the caller asked for.
        s.attr =
            attr == DW_AT_data_member_location && unit->desc.version == 1 ? DW_AT_location : attr;
        read_entry(&s, unit, section, id);
        if (s.found && take_value(&s, unit, v))
            return true;
        v->form = 0;
        visited[visited_cnt++] = Place{section, id};
        if (visited_cnt > MAX_LINKS || !follow_link(&s, &unit, &section, &id))
            break;
        bool again = false;
        // Ends the search as soon as a link returns to an entry already read. The section is
        // compared as well as the id, because sections of two files may use the same ids.
        for (unsigned i = 0; i < visited_cnt; i++)
            again = again || (visited[i].section == section && visited[i].id == id);
        if (again)
            break;
    }
    // The defaults go by the original object's tag, not by that of the last entry reached.
    return default_value(obj, attr, v);
}

void read_dwarf_object_property(DebugContext *ctx, int frame, ObjectInfo *obj, uint16_t attr,
                                PropertyValue *v) {
    if (!find_dwarf_object_property(ctx, frame, obj, attr, v))
        str_fmt_exception(ERR_SYM_NOT_FOUND, "Cannot read symbol attribute 0x%02x at 0x%" PRIx64,
                          attr, obj->id);
}

namespace {

// The evaluation step of read_and_evaluate_dwarf_object_property_with_args, on a value read.
void evaluate_property(uint16_t attr, const uint64_t *args, unsigned arg_cnt, PropertyValue *v) {
    // Decides from the attribute and the form whether the value is an expression or location list
    // to evaluate or is already final. DW_FORM_exprloc is evaluated for every attribute; the other
    // forms depend on the kind of attribute.
    const uint16_t form = v->form;
    bool evaluate = form == DW_FORM_exprloc;
    if (is_location_attr(attr)) {
        evaluate = evaluate || is_block_or_list_form(form) || is_const_data_form(form) ||
                   form == DW_FORM_data16;
    } else if (attr == DW_AT_byte_size || attr == DW_AT_lower_bound || attr == DW_AT_upper_bound ||
               attr == DW_AT_count) {
        // Constant sizes and bounds are left as read, so the caller gets the number through
        // get_numeric_property_value.
        evaluate = evaluate || is_block_or_list_form(form);
    } else if (attr == DW_AT_data_member_location) {
        // A constant member location is an offset from the containing object, whose address the
        // caller passes as args[0]. With args[0] 0x7000 and offset 16 the result is 0x7010.
        if (is_const_data_form(form) || form == DW_FORM_sdata || form == DW_FORM_udata ||
            form == DW_FORM_implicit_const) {
            if (arg_cnt < 1)
                str_exception(ERR_INV_CONT_OBJ, "Invalid address of containing object");
            const uint64_t offset = get_numeric_property_value(v);
            v->value = args[0] + offset;
            v->form = DW_FORM_udata;
            // The data pointer has to be cleared, since get_numeric_property_value prefers the
            // bytes to v->value and would return the bare offset.
            v->data = nullptr;
            v->size = 0;
            return;
        }
        evaluate = evaluate || is_block_or_list_form(form);
    }
    if (evaluate)
        dwarf_evaluate_expression(v, args, arg_cnt);
}

} // namespace

void read_and_evaluate_dwarf_object_property_with_args(DebugContext *ctx, int frame,
                                                       ObjectInfo *obj, uint16_t attr,
                                                       const uint64_t *args, unsigned arg_cnt,
                                                       PropertyValue *v) {
    read_dwarf_object_property(ctx, frame, obj, attr, v);
    evaluate_property(attr, args, arg_cnt, v);
}

bool find_and_evaluate_dwarf_object_property(DebugContext *ctx, int frame, ObjectInfo *obj,
                                             uint16_t attr, PropertyValue *v) {
    if (!find_dwarf_object_property(ctx, frame, obj, attr, v))
        return false;
    // No arguments are passed, so a constant member location raises ERR_INV_CONT_OBJ here; such
    // attributes need the variant that takes arguments.
    evaluate_property(attr, nullptr, 0, v);
    return true;
}

// Bytes take precedence over v->value when a data pointer is set. They are zero-extended, so a
// single byte 0xff gives 255, and a size of 0 gives 0. A value in pieces or of more than 8 bytes
// raises ERR_INV_DWARF.
uint64_t get_numeric_property_value(const PropertyValue *v) {
    if (v->pieces != nullptr)
        str_exception(ERR_INV_DWARF, "Constant DWARF attribute value expected");
    if (v->data == nullptr)
        return v->value;
    if (v->size > 8)
        str_exception(ERR_INV_DWARF, "Invalid size of DWARF attribute value");
    uint64_t n = 0;
    for (size_t i = 0; i < v->size; i++) {
        // Visits the bytes from the most significant one down. Little-endian bytes 34 12 are taken
        // as 12, then 34, and give 0x1234.
        const size_t k = v->big_endian ? i : v->size - 1 - i;
        n = (n << 8) | v->data[k];
    }
    return n;
}

uint64_t read_dwarf_addr_section(CompUnit *unit, uint64_t index, ElfSection **section) {
    const UnitDescriptor *d = &unit->desc;
    if (d->addr_section == nullptr)
        str_exception(ERR_INV_DWARF, "Missing AT_addr_base");
    const unsigned size = d->address_size;
    // The entry lies at index times the address size, past the unit's base: index 3 with size 8
    // and base 8 is offset 32.
    uint64_t off;
    if (__builtin_mul_overflow(index, uint64_t{size}, &off) ||
        __builtin_add_overflow(off, d->addr_base, &off)) {
        // On overflow the largest offset is used, since a wrapped one could be small and name an
        // unrelated entry.
        off = UINT64_MAX;
    }
    ElfSection *target = nullptr;
    const uint64_t a = dio_read_table_entry(d->addr_section, off, size, &target);
    if (section != nullptr)
        *section = target;
    return a;
}

// Sets the iterator up for one of three courses: finished at once, the single range from low to
// high PC, or a range list. A NULL list_section with done at 0 marks the single range, so
// read_dwarf_addr_range must not be called before this has run.
void start_dwarf_addr_ranges(ObjectInfo *obj, ObjectRangeIterator *it) {
    memset(it, 0, sizeof *it);
    it->object = obj;
    it->unit = obj->unit;
    if (it->unit == nullptr || dwarf_is_pseudo_tag(obj->tag)) {
        it->done = 1;
        return;
    }
    it->version = it->unit->desc.version;
    if (!(obj->flags & DOIF_ranges))
        return;
    // List offsets count from the unit's low PC until an entry in the list sets another base.
    // Without a low PC the base stays 0.
    ObjectInfo *u = it->unit->unit_object;
    if (u != nullptr && (u->flags & DOIF_low_pc)) {
        it->base = u->low_pc;
        it->base_section = u->code_section;
    }
    DwarfCache *cache = static_cast<DwarfCache *>(it->unit->file->dwarf_cache);
    ElfSection *list = cache == nullptr  ? nullptr
                       : it->version < 5 ? cache->ranges_section
                                         : cache->rnglists_section;
    // An object that refers to a list gets no ranges at all when the section is not there; its PC
    // fields are not used as a substitute.
    if (list == nullptr) {
        it->done = 1;
        return;
    }
    it->list_section = list;
    // For an object with DOIF_ranges, high_pc holds the position of its list and not an address.
    it->list_pos = obj->high_pc;
}

// Returns 1 with section, start and size filled in, or 0 at the end, and then 0 on further calls.
// Errors in the list are raised.
int read_dwarf_addr_range(ObjectRangeIterator *it) {
    if (it->done)
        return 0;
    ObjectInfo *obj = it->object;
    if (it->list_section == nullptr) {
        // Set before the fields are examined, so the single range is handed out once and the next
        // call returns 0.
        it->done = 1;
        if ((obj->flags & DOIF_low_pc) && obj->high_pc > obj->low_pc) {
            it->start = obj->low_pc;
            it->size = obj->high_pc - obj->low_pc;
        } else if ((obj->flags & DOIF_low_pc) && obj->tag == DW_TAG_GNU_call_site) {
            // A call site has an address but no extent, so it is given one byte to make a
            // non-empty range.
            it->start = obj->low_pc;
            it->size = 1;
        } else {
            return 0;
        }
        it->section = code_section_of(obj);
        return 1;
    }
    bool got = false;
    Trap trap;
    const bool ok = trap_run(&trap, [&] {
        // The section is entered afresh on each call and the position kept in the iterator, so the
        // caller may read other debug data between two ranges.
        dio_enter_section(&it->unit->desc, it->list_section, it->list_pos);
        got = next_list_range(it);
        it->list_pos = dio_get_pos();
    });
    dio_exit_section();
    if (!ok) {
        // Marked as finished before the error goes on, so a later call returns 0 instead of
        // running into the same bad entry again.
        it->done = 1;
        exception(trap.error);
    }
    if (!got) {
        it->done = 1;
        it->list_section = nullptr;
        return 0;
    }
    return 1;
}
