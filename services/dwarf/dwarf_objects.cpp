// DWARF object attributes (the summary the cache keeps of each entry), DWARF 1 inline types,
// default types, and the public-name table.
#include "services/dwarf/dwarf_objects.h"

#include <cstring>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/dwarf/dwarf_forms.h"
#include "services/dwarf/dwarf_io.h"
#include "services/elf/elf.h"
#include "services/elf/elf_symbols.h"

namespace {

// The entry's DW_AT_high_pc was an offset from its low PC.
bool high_pc_offset;

// Block and expression forms carry the expression itself, while the forms here carry a constant, a
// section offset or an index, which for a location means a list whose entries hold only for parts
// of the code. Callers turn a true result into DOIF_need_frame.
bool is_list_form(uint16_t form) {
    switch (form) {
    case DW_FORM_data1:
    case DW_FORM_data2:
    case DW_FORM_data4:
    case DW_FORM_data8:
    case DW_FORM_sec_offset:
    case DW_FORM_data16:
    case DW_FORM_loclistx:
        return true;
    default:
        return false;
    }
}

// Guards the PC attributes in object_info_attribute. Objects of these kinds keep their low_pc and
// high_pc as they are; an index range made by read_subscript_data, for one, holds its low bound
// and the bound's size there.
bool is_base_or_pseudo(const ObjectInfo *obj) {
    return obj->tag == DW_TAG_base_type || dwarf_is_pseudo_tag(obj->tag);
}

// With no current unit the answer is false, so attribute codes then take their later meaning
// rather than the DWARF 1 one.
bool reading_dwarf1() {
    const UnitDescriptor *u = dio_get_unit();
    return u != nullptr && u->version == 1;
}

// A pseudo object's ID: the address of the bytes it stands for.
uint64_t id_of_bytes(const uint8_t *p) {
    // p must point into the data of the section being read, since the ID is the section address
    // plus the offset of p. With the section at 0x1000, a byte at offset 0x20 gets ID 0x1020.
    ElfSection *section = dio_get_section();
    return section->address +
           static_cast<uint64_t>(p - static_cast<const uint8_t *>(section->data));
}

// The ID a reference value stands for: DWARF 1 references are raw section offsets.
uint64_t ref_id(uint16_t form, uint64_t value) {
    // Object IDs are section address plus offset, so a raw FORM_REF value of 0x40 in a section at
    // 0x1000 becomes 0x1040. Values of other forms are used unchanged.
    return form == FORM_REF ? value + dio_get_section()->address : value;
}

ObjectInfo *new_pseudo(uint64_t id, uint16_t tag, ObjectInfo *type, CompUnit *unit) {
    ObjectInfo *o = add_object_info(id);
    // A zero tag means the object was just made. When the same bytes are read again, the object
    // filled in the first time is returned untouched, so pointers to it stay valid and nothing is
    // built twice.
    if (o->tag == 0) {
        o->tag = tag;
        o->type = type;
        o->unit = unit;
        // A pseudo object has no entry of its own in the section to read children from, so it is
        // marked as loaded from the start.
        o->flags |= DOIF_children_loaded;
    }
    return o;
}

// The ID comes from the place of the code bytes, not from the code, so two attributes naming the
// same fundamental type get two objects, each with the same type_code.
ObjectInfo *fund_type(const uint8_t *code_bytes, uint16_t code, CompUnit *unit) {
    ObjectInfo *o = add_object_info(id_of_bytes(code_bytes));
    if (o->tag == 0) {
        o->tag = TAG_fund_type;
        o->type_code = code;
        o->unit = unit;
        o->flags |= DOIF_children_loaded;
    }
    return o;
}

// The offset is relative to the section, as in ref_id. The target may not have been read yet: the
// object is created by ID and a reference is recorded, with no object named to take over its
// facts.
ObjectInfo *user_def_type(uint64_t offset) {
    ObjectInfo *o = add_object_info(offset + dio_get_section()->address);
    add_object_reference(o, nullptr);
    return o;
}

// Modifier bytes apply from the last (innermost) to the first.
ObjectInfo *apply_modifiers(const uint8_t *p, uint64_t cnt, ObjectInfo *type, CompUnit *unit) {
    // Each modifier wraps the type built so far, and its own byte gives the wrapper's ID. For
    // bytes 1, 2 before type T, the 2 is applied first and makes a reference to T, then the 1
    // makes a pointer to that reference, which is returned. With cnt 0 the type comes back
    // unchanged.
    for (uint64_t i = cnt; i > 0; i--) {
        switch (p[i - 1]) {
        case 1:
            type = new_pseudo(id_of_bytes(p + i - 1), TAG_mod_pointer, type, unit);
            break;
        case 2:
            type = new_pseudo(id_of_bytes(p + i - 1), TAG_mod_reference, type, unit);
            break;
        case 3:
        // Codes 3 and 4 are accepted but add no object, so the result is the type they modify.
        case 4:
            break;
        default:
            dio_error("Invalid type modifier code");
        }
    }
    return type;
}

// DWARF 1 modified types: modifier bytes, then a 2-byte fundamental type code or a 4-byte
// reference. A block too short for its type code is refused before anything is read.
void read_mod_fund_type(ObjectInfo *obj, uint16_t form) {
    const uint8_t *p;
    uint64_t n;
    dio_chk_block(form, &p, &n);
    if (n < 2)
        dio_error("Invalid size of modified type attribute");
    // The type code is the last two bytes of the block and everything before it is modifiers: a
    // 4-byte block has modifiers at 0 and 1 and the code at 2. The read goes through the section's
    // file because the value is in the file's byte order.
    uint16_t code = elf_read_int<uint16_t>(dio_get_section()->file, p + n - 2);
    obj->type = apply_modifiers(p, n - 2, fund_type(p + n - 2, code, obj->unit), obj->unit);
}

void read_mod_user_def_type(ObjectInfo *obj, uint16_t form) {
    const uint8_t *p;
    uint64_t n;
    dio_chk_block(form, &p, &n);
    if (n < 4)
        dio_error("Invalid size of modified type attribute");
    uint32_t ref = elf_read_int<uint32_t>(dio_get_section()->file, p + n - 4);
    // Same layout as read_mod_fund_type with a 4-byte tail, so a block of exactly 4 bytes has no
    // modifiers and obj->type becomes the referenced object itself.
    obj->type = apply_modifiers(p, n - 4, user_def_type(ref), obj->unit);
}

// Resolves the reference in one of three ways: through the alternate file, through a type unit's
// signature, or as an ordinary reference within reach of the current section. The value must
// already be in dio_form_data, as it is after dio_read_attribute.
void read_type_attribute(ObjectInfo *obj, uint16_t form) {
    ObjectInfo *type = obj->type;
    if (form == DW_FORM_GNU_ref_alt) {
        type = find_alt_object_info(dio_form_data);
    } else if (form == DW_FORM_ref_sig8) {
        CompUnit *tu = find_type_unit(dio_form_data);
        if (tu != nullptr) {
            ElfSection *section = tu->desc.section;
            // The type's offset counts from the start of its unit, so the ID is the section
            // address plus unit offset plus type offset: 0x1000 + 0x200 + 0x1d gives 0x121d. The
            // lookup uses the cache of the type unit's own file, not the current one.
            type =
                find_object_in_hash(static_cast<DwarfCache *>(tu->file->dwarf_cache), section,
                                    tu->desc.unit_offset + section->address + tu->desc.type_offset);
        }
        // type started as obj->type, so this raises when the signature led to no object and no
        // earlier attribute had set a type.
        if (type == nullptr)
            dio_error("Invalid type unit reference");
    } else {
        dio_chk_ref(form);
        type = add_object_info(ref_id(form, dio_form_data));
    }
    obj->type = type;
    // Passing no second object makes this a plain use of the type; read_reference passes obj
    // because there the facts must be carried over.
    add_object_reference(type, nullptr);
}

// A reference to another object whose facts this object takes over once both are read.
void read_reference(ObjectInfo *obj, uint16_t form, bool alt_allowed) {
    ObjectInfo *target;
    if (alt_allowed && form == DW_FORM_GNU_ref_alt) {
        target = find_alt_object_info(dio_form_data);
    } else {
        dio_chk_ref(form);
        target = add_object_info(ref_id(form, dio_form_data));
    }
    add_object_reference(target, obj);
}

// Reads one array bound at the cursor and leaves the cursor just after it. A block bound is a
// 2-byte length and that many bytes, and value then holds the address of the bytes within the
// section data. A constant bound is 8 bytes in a 64-bit file, otherwise 4 bytes sign-extended, so
// 0xFFFFFFFF is stored as -1.
void read_bound(bool block, uint64_t *value, uint64_t *size) {
    if (block) {
        uint16_t len = dio_read_u2();
        *value = reinterpret_cast<uintptr_t>(dio_get_data_ptr());
        dio_skip(len);
        *size = len;
    } else if (dio_get_section()->file->elf64) {
        *value = dio_read_u8();
        *size = 8;
    } else {
        *value = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(dio_read_u4())));
        *size = 4;
    }
}

// The element type of a DWARF 1 array: one DWARF 1 attribute and its value.
void read_element_type(ObjectInfo *obj) {
    // DWARF 1 packs the attribute and its form into two bytes, with the form in the low four bits:
    // 0x0055 splits into attribute 5 and form 5. A form of 0 or above DW_FORM_string is refused
    // before dio_read_attribute tries to read a value with it.
    uint16_t code = dio_read_u2();
    uint16_t attr = code >> 4;
    uint16_t form = code & 0xF;
    if (form == 0 || form > DW_FORM_string)
        dio_fmt_error("Invalid FORM code 0x%04x", form);
    dio_read_attribute(attr, form);
    // Only the four type attributes may describe an element type. Each case sets obj->type, so the
    // array object's type is its element type.
    switch (attr) {
    case DW_AT_fund_type:
        dio_chk_data(form);
        obj->type = fund_type(dio_form_data_addr, static_cast<uint16_t>(dio_form_data), obj->unit);
        break;
    case DW_AT_mod_fund_type:
        read_mod_fund_type(obj, form);
        break;
    case DW_AT_user_def_type:
        read_type_attribute(obj, form);
        break;
    case DW_AT_mod_u_d_type:
        read_mod_user_def_type(obj, form);
        break;
    default:
        dio_error("Invalid array element type format");
    }
}

// DWARF 1 subscript data: index ranges chained as the array's children, and the element type.
void read_subscript_data(ObjectInfo *obj, uint16_t form) {
    const uint8_t *p;
    uint64_t n;
    dio_chk_block(form, &p, &n);
    ElfSection *section = dio_get_section();
    // The block is walked with the shared cursor, so the position after the attribute is saved
    // here and put back at the end; without that the reader would continue from the wrong place in
    // the entry.
    const uint64_t after = dio_get_pos();
    const uint64_t start = static_cast<uint64_t>(p - static_cast<const uint8_t *>(section->data));
    const uint64_t end = start + n;
    dio_set_pos(start);
    ObjectInfo *last = nullptr;
    while (dio_get_pos() < end) {
        const uint64_t entry = dio_get_pos();
        const uint8_t format = dio_read_u1();
        // Formats 0 to 7 are index ranges. Those up to 3 have a 2-byte fundamental type code, 4 to
        // 7 a 4-byte type reference. Formats 2, 3, 6 and 7 have a block as low bound, and the odd
        // ones a block as high bound. In a 32-bit file, format 0 takes 1 + 2 + 4 + 4 = 11 bytes.
        if (format <= 7) {
            ObjectInfo *index_type;
            if (format <= 3) {
                // The pointer is taken before the code is read, as the type's ID must be the
                // address of the code and not of the byte after it.
                const uint8_t *code = dio_get_data_ptr();
                index_type = fund_type(code, dio_read_u2(), obj->unit);
            } else {
                index_type = user_def_type(dio_read_u4());
            }
            ObjectInfo tmp{};
            ObjectInfo *s = add_object_info(entry + section->address);
            // If this range was built by an earlier read, its bounds must still be read to move
            // the cursor past them, but they go into a scratch object so that the existing one and
            // its place in the sibling chain stay as they are.
            ObjectInfo *dst = s->tag == 0 ? s : &tmp;
            read_bound(format == 2 || format == 3 || format == 6 || format == 7, &dst->low_pc,
                       &dst->high_pc);
            read_bound(format & 1, &dst->high_bound, &dst->high_bound_size);
            if (dst == s) {
                s->tag = TAG_index_range;
                // For an index range, type is the type of the index and type_code the format byte,
                // which tells later readers whether each bound is a constant or a block.
                s->type = index_type;
                s->type_code = format;
                s->unit = obj->unit;
                s->parent = obj;
                s->flags |= DOIF_children_loaded;
                if (last != nullptr) {
                    last->sibling = s;
                } else {
                    obj->children = s;
                }
                last = s;
            }
        } else if (format == 8) {
            read_element_type(obj);
        } else {
            dio_error("Invalid array subscription format");
        }
        // Checked after each entry, because a single entry can start inside the block and run over
        // its end into the bytes of the next attribute.
        if (dio_get_pos() > end)
            dio_error("Invalid array subscription format");
    }
    dio_set_pos(after);
}

void read_unit_attribute(ObjectInfo *obj, uint16_t attr, uint16_t form) {
    CompUnit *unit = obj->unit;
    switch (attr) {
    case DW_AT_stmt_list: {
        DwarfCache *cache = dwarf_current_cache();
        // The default section for the line table offset depends on the DWARF version, since
        // version 1 line data has a section of its own.
        ElfSection *def = reading_dwarf1() ? cache->line_v1_section : cache->line_section;
        dio_read_section_pointer(form, &unit->line_section, &unit->line_offset, def);
        break;
    }
    case DW_AT_language:
        dio_chk_data(form);
        unit->language = static_cast<uint16_t>(dio_form_data);
        break;
    case DW_AT_comp_dir:
        dio_chk_string(form);
        unit->comp_dir = reinterpret_cast<const char *>(dio_form_data_addr);
        break;
    case DW_AT_producer:
        dio_chk_string(form);
        unit->producer = reinterpret_cast<const char *>(dio_form_data_addr);
        break;
    case DW_AT_base_types: {
        dio_chk_ref(form);
        ObjectInfo *o = add_object_info(ref_id(form, dio_form_data));
        // The referenced entry may not have been read yet and then has no unit, so one is created
        // for it. An object that already has a unit is used with that unit, which keeps one
        // CompUnit for it.
        unit->base_types = o->unit != nullptr ? o->unit : create_comp_unit(o);
        break;
    }
    default:
        break;
    }
}

// Attributes whose codes DWARF 1 used and later versions reserved.
bool dwarf1_attribute(ObjectInfo *obj, uint16_t attr, uint16_t form) {
    switch (attr) {
    case DW_AT_fund_type:
        dio_chk_data(form);
        obj->type = fund_type(dio_form_data_addr, static_cast<uint16_t>(dio_form_data), obj->unit);
        return true;
    case DW_AT_mod_fund_type:
        read_mod_fund_type(obj, form);
        return true;
    case DW_AT_user_def_type:
        read_type_attribute(obj, form);
        return true;
    case DW_AT_mod_u_d_type:
        read_mod_user_def_type(obj, form);
        return true;
    case DW_AT_subscr_data:
        read_subscript_data(obj, form);
        return true;
    case DW_AT_private:
    case DW_AT_protected:
    case DW_AT_public:
        // In string form the mere presence of the attribute sets the access flag; in flag form the
        // value must be nonzero. A zero flag sets nothing but still counts as handled.
        if (form == DW_FORM_string || (dio_is_flag_form(form) && dio_form_data != 0)) {
            obj->flags |= attr == DW_AT_private     ? DOIF_private
                          : attr == DW_AT_protected ? DOIF_protected
                                                    : DOIF_public;
        }
        return true;
    default:
        return false;
    }
}

bool has_named_default_types(uint16_t language) {
    switch (language) {
    case DW_LANG_C89:
    case DW_LANG_C:
    case DW_LANG_C_plus_plus:
    case DW_LANG_C99:
    case DW_LANG_C_plus_plus_03:
    case DW_LANG_C_plus_plus_11:
    case DW_LANG_C11:
    case DW_LANG_C_plus_plus_14:
        return true;
    default:
        return false;
    }
}

// The unit's default type n (0 "void" with code 20, 1 "char" with code 1), made on first use.
ObjectInfo *default_type(CompUnit *unit, unsigned n) {
    ObjectInfo *o = add_object_info(dwarf_pseudo_id(unit, n));
    if (o->tag == 0) {
        o->tag = TAG_fund_type;
        o->type_code = n == 0 ? 20 : 1;
        o->unit = unit;
        o->flags |= DOIF_children_loaded;
        if (has_named_default_types(unit->language))
            o->name = n == 0 ? "void" : "char";
    }
    return o;
}

// For these tags a missing DW_AT_type carries meaning: a pointer without a type is a pointer to
// void, and a subprogram without one returns nothing. Tags not listed keep a null type, apart from
// the string type handled in object_info_finish.
bool gets_void_type(uint16_t tag) {
    switch (tag) {
    case DW_TAG_entry_point:
    case DW_TAG_global_subroutine:
    case DW_TAG_pointer_type:
    case DW_TAG_subroutine:
    case DW_TAG_subroutine_type:
    case DW_TAG_inlined_subroutine:
    case DW_TAG_const_type:
    case DW_TAG_subprogram:
    case DW_TAG_volatile_type:
    case TAG_mod_pointer:
        return true;
    default:
        return false;
    }
}

// --- Public names ---

bool same_text(const char *x, const char *y) {
    if (x == nullptr || y == nullptr)
        return x == y;
    return strcmp(x, y) == 0;
}

bool same_object_name(const ObjectInfo *x, const ObjectInfo *y) {
    if (!same_text(x->name, y->name))
        return false;
    // Base types also need the same encoding, so two with equal names but different type_code
    // values are both kept.
    return x->tag != DW_TAG_base_type || x->type_code == y->type_code;
}

constexpr uint32_t PUB_FLAGS_MASK = 0x1fd05ff;

// Decides whether two objects from different places stand for the same named thing. Two structures
// S, each inside a namespace a of its own unit, compare equal: the namespaces match by name, the
// walk goes up to the two units, and there the names of the structures decide.
bool pub_equal(ObjectInfo *x, ObjectInfo *y) {
    if (x->tag != y->tag || ((x->flags ^ y->flags) & PUB_FLAGS_MASK) != 0)
        return false;
    ObjectInfo *px = get_dwarf_parent(x);
    ObjectInfo *py = get_dwarf_parent(y);
    if (px == py)
        return same_object_name(x, y);
    // The walk ends in false as soon as the parents differ in tag or one chain runs out, so an
    // object inside a namespace does not match one placed directly in a unit.
    while (px != nullptr && py != nullptr && px->tag == py->tag) {
        if (px->tag != DW_TAG_namespace)
            return same_object_name(x, y);
        if (!same_text(px->name, py->name))
            return false;
        px = get_dwarf_parent(px);
        py = get_dwarf_parent(py);
    }
    return false;
}

// Types, enumerators and variables tend to be repeated in many units, so one record is enough for
// equal ones. Objects with other tags, functions among them, get a record each even when their
// names are equal.
bool checks_duplicates(uint16_t tag) {
    switch (tag) {
    case DW_TAG_class_type:
    case DW_TAG_enumeration_type:
    case DW_TAG_structure_type:
    case DW_TAG_typedef:
    case DW_TAG_union_type:
    case DW_TAG_base_type:
    case DW_TAG_enumerator:
    case DW_TAG_variable:
    case DW_TAG_interface_type:
        return true;
    default:
        return false;
    }
}

// Forgets every listed object (a broken public-names section was read in part).
void clear_pub_names(PubNamesTable *t) {
    // Records start at 1. Taking the mark off lets add_namespace list these objects again in its
    // full walk; the arrays keep their size and are reused.
    for (uint32_t i = 1; i < t->record_cnt; i++)
        t->records[i].object->flags &= ~DOIF_pub_mark;
    memset(t->buckets, 0, sizeof(uint32_t) * t->bucket_cnt);
    t->record_cnt = 1;
}

// Reads a chain of sets, each a header naming a unit followed by pairs of object offset and name,
// ended by a zero offset. Errors are raised to load_pub_names, which then drops what was
// collected.
void read_pub_names_section(DwarfCache *cache, ElfSection *sec, ElfSection *primary) {
    PubNamesTable *t = &cache->pub_names;
    dio_enter_section(nullptr, sec, 0);
    while (dio_get_pos() < sec->size) {
        uint64_t length = dio_read_u4();
        // A first length of 0xFFFFFFFF marks the 64-bit format: the real length follows in 8
        // bytes, and the offsets in this set are 8 bytes wide instead of 4.
        const bool is64 = length == 0xFFFFFFFF;
        const unsigned width = is64 ? 8 : 4;
        if (is64)
            length = dio_read_u8();
        const uint64_t after_length = dio_get_pos();
        // Comparing with the remaining bytes, rather than adding length to the position, keeps a
        // huge 64-bit length from wrapping round and passing the test.
        if (length > sec->size - after_length)
            dio_code_error(ERR_EOF, "Public names set extends beyond the end of the section");
        const uint64_t next = after_length + length;
        // A set of another version is skipped whole by its length, and reading goes on with the
        // next one.
        if (dio_read_u2() != 2) {
            dio_set_pos(next);
            continue;
        }
        ElfSection *target = nullptr;
        const uint64_t unit_offset = dio_read_address_x(&target, width);
        const uint64_t unit_length = dio_read_address_x(nullptr, width);
        ElfSection *info = target != nullptr ? target : primary;
        // unit_offset includes the section address. An offset below that address wraps to a very
        // large rel and fails the first test, and the second makes sure the unit ends inside the
        // section. With size 0x500 and rel 0x400, unit_length may be at most 0x100.
        const uint64_t rel = unit_offset - info->address;
        if (rel > info->size || unit_length > info->size - rel)
            dio_fmt_error("Invalid unit size in %s section", sec->name);
        while (true) {
            const uint64_t object_offset = dio_read_address_x(nullptr, width);
            if (object_offset == 0)
                break;
            if (object_offset >= unit_length)
                dio_fmt_error("Invalid object offset in %s section", sec->name);
            const char *name = dio_read_string();
            // Looking the object up may read entries: the cursor is taken back afterwards.
            const uint64_t pos = dio_get_pos();
            dio_exit_section();
            ObjectInfo *o = find_object(info, unit_offset + object_offset);
            dio_enter_section(nullptr, sec, pos);
            // A pair is used only if the object found really has that name and is not listed yet.
            // Others are passed over without an error; load_pub_names walks the units afterwards
            // in any case.
            if (o != nullptr && name != nullptr && same_text(o->name, name) &&
                (o->flags & DOIF_pub_mark) == 0) {
                add_pub_name(t, o);
            }
        }
        dio_set_pos(next);
    }
    dio_exit_section();
}

} // namespace

void object_info_begin(ObjectInfo *obj) {
    (void)obj;
    // The flag is shared by the three object_info calls, so this one must come before the
    // attributes of each entry. Otherwise an offset-style high PC of the previous entry could make
    // object_info_finish add a low PC to an address.
    high_pc_offset = false;
}

void object_info_attribute(ObjectInfo *obj, uint16_t attr, uint16_t form) {
    // There is no return here: a unit's name and PC range are stored by the common switch below,
    // like those of other objects.
    if (dio_is_unit_tag(obj->tag))
        read_unit_attribute(obj, attr, form);
    if (reading_dwarf1() && dwarf1_attribute(obj, attr, form))
        return;
    switch (attr) {
    case DW_AT_location:
        obj->flags |= DOIF_location;
        // A parameter is taken to need a frame whatever its form; other objects only when the
        // location is a list.
        if (obj->tag == DW_TAG_formal_parameter || is_list_form(form))
            obj->flags |= DOIF_need_frame;
        break;
    case DW_AT_name:
        dio_chk_string(form);
        // A name of size 1 or less has no characters before its terminator. It leaves obj->name
        // unset, so the object counts as unnamed in the public-name table.
        if (dio_form_data_size > 1)
            obj->name = reinterpret_cast<const char *>(dio_form_data_addr);
        break;
    case DW_AT_low_pc:
        if (is_base_or_pseudo(obj))
            break;
        dio_chk_addr(form);
        obj->low_pc = dio_form_data;
        obj->code_section = dio_form_section;
        obj->flags |= DOIF_low_pc;
        break;
    case DW_AT_high_pc:
        // Once DW_AT_ranges was seen, high_pc holds the range list value and must not be replaced.
        // In the opposite order DW_AT_ranges overwrites the high PC, so the result does not depend
        // on which comes first.
        if ((obj->flags & DOIF_ranges) || is_base_or_pseudo(obj))
            break;
        // An address in any of the address forms (addrx included) is an address; a constant is
        // an offset from the low PC.
        if (dio_is_addr_form(form)) {
            if (dio_form_section != nullptr)
                obj->code_section = dio_form_section;
            high_pc_offset = false;
        } else {
            dio_chk_data(form);
            high_pc_offset = true;
        }
        obj->high_pc = dio_form_data;
        break;
    case 0x19:
    case 0x22:
    case 0x2a:
    case 0x2f:
    case 0x38:
    case 0x40:
    case 0x46:
    case 0x48:
    case 0x4a:
    case 0x4d:
        // With these codes only the list form matters; with other forms the attribute leaves no
        // trace in the object.
        if (is_list_form(form))
            obj->flags |= DOIF_need_frame;
        break;
    case DW_AT_const_value:
        obj->flags |= DOIF_const_value;
        break;
    case DW_AT_inline:
        dio_chk_data(form);
        // The low bit is set in values 1 (inlined) and 3 (declared inline and inlined), but not in
        // 2, which is declared inline without being inlined.
        if (dio_form_data & 1)
            obj->flags |= DOIF_inlined;
        break;
    case DW_AT_is_optional:
        dio_chk_flag(form);
        if (dio_form_data != 0)
            obj->flags |= DOIF_optional;
        break;
    case DW_AT_abstract_origin:
        read_reference(obj, form, true);
        obj->flags |= DOIF_abstract_origin;
        break;
    case DW_AT_accessibility:
        dio_chk_data(form);
        obj->flags |= dio_form_data == 1   ? DOIF_public
                      : dio_form_data == 2 ? DOIF_protected
                      : dio_form_data == 3 ? DOIF_private
                                           : 0;
        break;
    case DW_AT_artificial:
        dio_chk_flag(form);
        if (dio_form_data != 0)
            obj->flags |= DOIF_artificial;
        break;
    case DW_AT_declaration:
        dio_chk_flag(form);
        if (dio_form_data != 0)
            obj->flags |= DOIF_declaration;
        break;
    case DW_AT_encoding:
        // type_code has other uses in other objects, such as the fundamental type code or the
        // format of an index range, so an encoding is stored only for base types.
        if (obj->tag == DW_TAG_base_type) {
            dio_chk_data(form);
            obj->type_code = static_cast<uint16_t>(dio_form_data);
        }
        break;
    case DW_AT_external:
        dio_chk_flag(form);
        if (dio_form_data != 0)
            obj->flags |= DOIF_external;
        break;
    case DW_AT_specification:
        read_reference(obj, form, true);
        obj->flags |= DOIF_specification;
        break;
    case DW_AT_type:
        read_type_attribute(obj, form);
        break;
    case DW_AT_data_location:
        if (reading_dwarf1()) {
            obj->flags |= DOIF_dwarf1_data_location;
        } else {
            obj->flags |= DOIF_data_location;
            if (is_list_form(form))
                obj->flags |= DOIF_need_frame;
        }
        break;
    case DW_AT_extension:
        read_reference(obj, form, false);
        obj->flags |= DOIF_extension;
        break;
    case DW_AT_ranges:
        if (is_base_or_pseudo(obj))
            break;
        if (form != DW_FORM_rnglistx)
            dio_chk_data(form);
        // high_pc doubles as the place of the range list value. Whoever reads it must test
        // DOIF_ranges first to know whether it is an address.
        obj->high_pc = dio_form_data;
        obj->flags |= DOIF_ranges;
        break;
    case DW_AT_linkage_name:
        obj->flags |= DOIF_linkage_name;
        break;
    case DW_AT_MIPS_linkage_name:
        obj->flags |= DOIF_mips_linkage_name;
        break;
    default:
        break;
    }
}

void object_info_finish(ObjectInfo *obj) {
    // This has to wait until all attributes are read, since the low PC may come after the high PC.
    // A low PC of 0x1000 with an offset of 0x40 gives 0x1040. With DOIF_ranges set, high_pc is not
    // a PC and nothing is added.
    if (high_pc_offset && (obj->flags & DOIF_low_pc) && !(obj->flags & DOIF_ranges))
        obj->high_pc += obj->low_pc;
    if (obj->type == nullptr && obj->unit != nullptr) {
        if (gets_void_type(obj->tag)) {
            obj->type = default_type(obj->unit, 0);
        } else if (obj->tag == DW_TAG_string_type) {
            obj->type = default_type(obj->unit, 1);
        }
    }
}

// Puts the object at the head of its bucket's chain, so newer records are found first. The mark is
// set but not tested here: callers test it, or an object whose tag has no duplicate check could be
// listed twice.
void add_pub_name(PubNamesTable *t, ObjectInfo *obj) {
    if (obj->name == nullptr || t->bucket_cnt == 0)
        return;
    obj->flags |= DOIF_pub_mark;
    uint32_t *bucket = t->buckets + calc_symbol_name_hash(obj->name) % t->bucket_cnt;
    if (checks_duplicates(obj->tag)) {
        for (uint32_t i = *bucket; i != 0; i = t->records[i].next) {
            if (pub_equal(t->records[i].object, obj))
                return;
        }
    }
    if (t->record_cnt == t->record_max) {
        // Grows by half plus one, for example from 16 to 25 records. Growing may move the records,
        // but bucket points into the separate buckets array and stays valid. Links are indexes, so
        // they survive the move too.
        t->record_max = t->record_max + t->record_max / 2 + 1;
        t->records = static_cast<PubNamesRecord *>(
            loc_realloc(t->records, sizeof(PubNamesRecord) * t->record_max));
    }
    // The old head becomes the next of the new record. Index 0 ends a chain, which is why
    // record_cnt starts at 1 and zeroed buckets are empty.
    t->records[t->record_cnt] = PubNamesRecord{*bucket, obj};
    *bucket = t->record_cnt++;
}

// Lists the named children of a unit or namespace and goes down into nested namespaces. Members of
// classes and locals of functions are not visited. A child with a separate definition object is
// left out.
void add_namespace(PubNamesTable *t, ObjectInfo *obj) {
    for (ObjectInfo *c = get_dwarf_children(obj); c != nullptr; c = c->sibling) {
        if (c->name != nullptr && c->definition == nullptr && (c->flags & DOIF_pub_mark) == 0)
            add_pub_name(t, c);
        // Enumerators are listed whether or not the enumeration has a name or was listed already,
        // as they can be looked up without naming it.
        if (c->tag == DW_TAG_enumeration_type) {
            for (ObjectInfo *e = get_dwarf_children(c); e != nullptr; e = e->sibling) {
                if (e->name != nullptr && (e->flags & DOIF_pub_mark) == 0)
                    add_pub_name(t, e);
            }
        }
        if (c->tag == DW_TAG_namespace)
            add_namespace(t, c);
    }
}

// Returns the index of the first record in the name's bucket, or 0 for none. Different names can
// share a bucket, so the caller must follow next until 0 and compare the name of each object.
uint32_t find_pub_name(const PubNamesTable *t, const char *name) {
    if (t->bucket_cnt == 0 || name == nullptr)
        return 0;
    return t->buckets[calc_symbol_name_hash(name) % t->bucket_cnt];
}

void free_pub_names(PubNamesTable *t) {
    loc_free(t->buckets);
    loc_free(t->records);
    *t = PubNamesTable{};
}

void load_pub_names(DwarfCache *cache, ElfSection *primary) {
    PubNamesTable *t = &cache->pub_names;
    ElfFile *file = cache->file;
    // Sized from the section to keep chains short: 15100 bytes give 100 + 16 = 116 buckets. The
    // added 16 keeps the count above zero even for a tiny section, which the modulo in
    // add_pub_name needs.
    t->bucket_cnt = static_cast<uint32_t>(primary->size / 151 + 16);
    t->buckets = static_cast<uint32_t *>(loc_alloc_zero(sizeof(uint32_t) * t->bucket_cnt));
    t->record_max = t->bucket_cnt;
    t->records = static_cast<PubNamesRecord *>(loc_alloc(sizeof(PubNamesRecord) * t->record_max));
    t->record_cnt = 1;
    // The sections of public names are only a head start, so an error in them must not stop the
    // loading. The trap catches it, and the walk over the units below fills the table.
    Trap trap;
    if (!trap_run(&trap, [&] {
            for (uint32_t i = 1; i < file->section_cnt; i++) {
                ElfSection *sec = file->sections + i;
                if (sec->name != nullptr && sec->size != 0 &&
                    (strcmp(sec->name, ".debug_pubnames") == 0 ||
                     strcmp(sec->name, ".debug_pubtypes") == 0)) {
                    read_pub_names_section(cache, sec, primary);
                }
            }
        })) {
        // The error left read_pub_names_section between entering and leaving its section, so it is
        // left here.
        dio_exit_section();
        print_trace(LOG_ELF, "Ignoring broken public names sections: %s.",
                    errno_to_str(trap.error));
        clear_pub_names(t);
    }
    // Runs after success as well as failure. Objects marked by the sections are skipped, so this
    // adds what they did not mention, and each named unit itself.
    for (uint32_t i = 0; i < file->section_cnt; i++) {
        for (ObjectInfo *u = cache->sections[i].first_unit; u != nullptr; u = u->sibling) {
            add_namespace(t, u);
            if (u->name != nullptr && (u->flags & DOIF_pub_mark) == 0)
                add_pub_name(t, u);
        }
    }
}
