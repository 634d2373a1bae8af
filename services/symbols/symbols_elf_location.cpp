/*
 * Turns a symbol into a list of location commands that, when run, yield its address or value.
 * location_of answers symbols that carry their own address or constant, then hands the rest to
 * die_location for debug entries or to elf_location for symbol table and PLT entries. Both append
 * to one LocationInfo through add_location_command, so the order of calls here is the order of
 * evaluation. Each DWARF expression added can also narrow the code range for which the result
 * holds. Helpers raise exceptions; location_of turns those from the two locators into -1 with
 * errno.
 */
#include "services/symbols/symbols_elf_location.h"

#include <elf.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "framework/context.h"
#include "framework/errors.h"
#include "framework/loc_expr.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_attrs.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/dwarf/dwarf_expr_machine.h"
#include "services/dwarf/dwarf_expr_transform.h"
#include "services/dwarf/dwarf_forms.h"
#include "services/dwarf/dwarf_loclists.h"
#include "services/elf/elf.h"
#include "services/elf/elf_loader.h"
#include "services/elf/elf_map.h"
#include "services/elf/elf_symbols.h"
#include "services/symbols/symbols_elf.h"
#include "services/symbols/symbols_elf_names.h"
#include "services/symbols/symbols_elf_sizes.h"
#include "services/symbols/symbols_elf_tables.h"
#include "services/symbols/symbols_elf_types.h"
#include "services/symbols/symbols_mux.h"

namespace {

constexpr uint16_t tag_label = 0x0a;
constexpr uint16_t tag_member = 0x0d;
constexpr uint16_t tag_inheritance = 0x1c;
constexpr uint16_t tag_ptr_to_member_type = 0x1f;
constexpr uint16_t tag_variant = 0x19;
constexpr uint16_t tag_variant_part = 0x33;
constexpr uint16_t tag_dwarf_procedure = 0x36;
constexpr uint16_t tag_packed_type = 0x2d;
constexpr uint16_t tag_restrict_type = 0x37;
constexpr uint16_t tag_shared_type = 0x40;

constexpr uint16_t at_byte_size = 0x0b;
constexpr uint16_t at_bit_offset = 0x0c;
constexpr uint16_t at_bit_size = 0x0d;
constexpr uint16_t at_discr = 0x15;
constexpr uint16_t at_discr_value = 0x16;
constexpr uint16_t at_data_member_location = 0x38;
constexpr uint16_t at_discr_list = 0x3d;
constexpr uint16_t at_use_location = 0x4a;
constexpr uint16_t at_entry_pc = 0x52;
// Counts bits from the start of the containing object, while at_bit_offset counts from the most
// significant bit of the storage unit; add_member_location_command therefore handles the two on
// separate paths.
constexpr uint16_t at_data_bit_offset = 0x6b;

constexpr uint8_t op_plus_uconst = 0x23;

// Inheritance paths longer than this are cycles in the debug data: not found.
constexpr unsigned max_inheritance_depth = 64;
// The largest constant value built from DW_AT_const_value; the size comes from the debug data.
constexpr uint64_t max_constant_size = uint64_t{16} * 1024 * 1024;
// Type chains (typedefs, qualifiers) longer than this loop.
constexpr unsigned max_type_chain = 256;

// The boundary between the two error styles: an exception raised in body becomes errno and -1, and
// a normal end becomes 0.
template <typename Body> int trapped(Body &&body) {
    Trap trap;
    if (trap_run(&trap, body))
        return 0;
    errno = trap.error;
    return -1;
}

// An error value can stand for a code with text attached, so the code is extracted before it is
// compared.
bool is_not_found(int err) {
    return get_error_code(err) == ERR_SYM_NOT_FOUND;
}

// Reads one attribute with the bound context and frame: false when it is absent, raising every
// other failure.
bool read_attr(ObjectInfo *obj, uint16_t attr, PropertyValue *v) {
    *v = PropertyValue{};
    Trap trap;
    bool found = false;
    if (trap_run(&trap, [&] {
            found = find_dwarf_object_property(elf_sym_ctx(), elf_sym_frame(), obj, attr, v);
        }))
        return found;
    // Absence can arrive as a false result or as a raised ERR_SYM_NOT_FOUND; callers see false for
    // both.
    if (is_not_found(trap.error))
        return false;
    exception(trap.error);
}

// Leaves *value untouched when the attribute is absent, so callers set their default first.
bool read_num_attr(ObjectInfo *obj, uint16_t attr, uint64_t *value) {
    PropertyValue v;
    if (!read_attr(obj, attr, &v))
        return false;
    *value = get_numeric_property_value(&v);
    return true;
}

// Runs body; a raised error other than absence is raised again as text with its own code, and
// absence as absent_code with absent_text (absent_text NULL: raised unchanged).
template <typename Body>
void rewrap(const char *text, int absent_code, const char *absent_text, Body &&body) {
    Trap trap;
    if (trap_run(&trap, body))
        return;
    if (is_not_found(trap.error)) {
        if (absent_text != nullptr)
            str_exception(absent_code, absent_text);
        // Raising the error value unchanged keeps its not-found code, so a trap further out can
        // still recognise absence.
        exception(trap.error);
    }
    // Only the code of the first error survives; its own text is replaced by text, which tells
    // which step failed.
    str_exception(get_error_code(trap.error), text);
}

// Constants; DW_FORM_sec_offset is a location-list offset here.
bool is_constant_form(uint16_t form) {
    return dio_is_data_form(form) && form != DW_FORM_sec_offset;
}

bool is_location_form(uint16_t form) {
    switch (form) {
    case DW_FORM_block1:
    case DW_FORM_block2:
    case DW_FORM_block4:
    case DW_FORM_block:
    case DW_FORM_exprloc:
    case DW_FORM_sec_offset:
    case DW_FORM_loclistx:
        return true;
    }
    return false;
}

bool is_qualifier(uint16_t tag) {
    switch (tag) {
    case DW_TAG_typedef:
    case DW_TAG_const_type:
    case DW_TAG_volatile_type:
    case tag_packed_type:
    case tag_restrict_type:
    case tag_shared_type:
        return true;
    }
    return false;
}

// The attribute's value is a DIE ID, looked up in the section the reader reported or, when it
// reported none, in the section of obj's own unit. NULL when the attribute is absent or no section
// is known.
ObjectInfo *ref_attr(ObjectInfo *obj, uint16_t attr) {
    PropertyValue v;
    if (!read_attr(obj, attr, &v))
        return nullptr;
    ElfSection *sec = v.section != nullptr ? v.section : obj->unit->desc.section;
    return sec != nullptr ? find_object(sec, v.value) : nullptr;
}

int address_size_of(const ObjectInfo *obj) {
    return obj->unit != nullptr ? obj->unit->desc.address_size : 8;
}

void add_number(LocationInfo *info, uint64_t n) {
    add_location_command(info, LOC_CMD_NUMBER)->args.num = n;
}

void add_argument(LocationInfo *info, unsigned n) {
    add_location_command(info, LOC_CMD_ARGUMENT)->args.arg_no = n;
}

// Stores the pointer, not a copy, so bytes must live as long as info does.
void add_value_piece(LocationInfo *info, const uint8_t *bytes, size_t size, uint32_t bits) {
    LocationExpressionCommand *c = add_location_command(info, LOC_CMD_PIECE);
    c->args.piece.value = bytes;
    c->args.piece.value_size = size;
    c->args.piece.bit_size = bits;
}

// The first n bytes of a 64-bit value in little-endian order, as a value piece of 8n bits.
void add_word_piece(LocationInfo *info, uint64_t value, size_t n) {
    // At least one byte is allocated, so a zero-sized value still has a valid pointer.
    uint8_t *buf = static_cast<uint8_t *>(tmp_alloc_zero(n == 0 ? 1 : n));
    // Stops at 8 because a larger shift of a 64-bit value is undefined; further bytes stay zero.
    // For example, 0x1234 with n = 4 gives 34 12 00 00.
    for (size_t i = 0; i < n && i < 8; i++)
        buf[i] = static_cast<uint8_t>(value >> (8 * i));
    add_value_piece(info, buf, n, static_cast<uint32_t>(8 * n));
}

// Offsets and sizes of pieces are 32-bit here; a larger number from the debug data is refused
// rather than cut to a wrong but plausible one.
uint32_t bit_field(uint64_t v) {
    if (v > UINT32_MAX)
        str_exception(ERR_INV_DWARF, "Invalid bit field");
    return static_cast<uint32_t>(v);
}

// The size of a member's type in bytes and bits: "Unknown field size" when it has none.
void field_type_size(ObjectInfo *member, uint64_t *bytes, uint64_t *bits) {
    if (member->type == nullptr || !elf_get_object_size(nullptr, member->type, 0, bytes, bits))
        str_exception(ERR_INV_DWARF, "Unknown field size");
}

// The run-time low PC of a DIE, raising when it cannot be mapped.
uint64_t run_time_low_pc(ObjectInfo *obj) {
    PropertyValue v;
    read_dwarf_object_property(elf_sym_ctx(), elf_sym_frame(), obj, DW_AT_low_pc, &v);
    return get_numeric_property_value(&v);
}

// Ends an iteration over the files of a context however the walk ends.
struct FileWalk {
    DebugContext *ctx;
    ~FileWalk() { elf_list_done(ctx); }
};

// The copy of an external variable of a shared object that the executable's copy relocation made:
// a global object in some ".bss" with the variable's linkage name.
bool find_bss_copy(ObjectInfo *def, uint64_t *address) {
    const char *name = elf_linkage_name(def);
    DebugContext *ctx = elf_sym_ctx();
    if (name == nullptr || ctx == nullptr)
        return false;
    bool found = false;
    int err = 0;
    {
        // The inner block ends the walk before a saved error is raised below, so the exception
        // never leaves with the file list still open.
        FileWalk walk{ctx};
        for (ElfFile *f = elf_list_first(ctx, 0, ~uint64_t(0)); f != nullptr && !found;
             f = elf_list_next(ctx)) {
            elf_for_each_symbol_named(f, name, [&](const ElfSymbolInfo *info) {
                if (info->bind != STB_GLOBAL || info->type != STT_OBJECT ||
                    info->section == nullptr || info->section->name == nullptr ||
                    strcmp(info->section->name, ".bss") != 0 || !elf_symbol_has_address(info))
                    return false;
                if (elf_symbol_address(ctx, info, address) < 0)
                    err = errno;
                // Set even when the address lookup failed: the match ends the search, and the
                // saved err is raised after the walk.
                found = true;
                return true;
            });
        }
        // A walk that ends without a match and with errno set counts as failed. errno is read
        // before the destructor of walk calls elf_list_done, which could change it.
        if (!found && errno != 0)
            err = errno;
    }
    if (err != 0)
        exception(err);
    return found;
}

// Declared ahead because die_location and location_of call each other. depth counts these hops,
// and die_location turns to the symbol table only at depth 0, which ends the recursion.
int location_of(ElfReaderSymbol *s, LocationInfo *info, unsigned depth);

// A data member reached through a member function's "this": the pointer's value into argument 0,
// then the path from the pointed-to class to the member.
void this_member_location(ElfReaderSymbol *s, ObjectInfo *def, LocationInfo *info) {
    Trap trap;
    if (trap_run(&trap, [&] {
            // this_obj must have a pointer type with a known target; anything else means the
            // symbol does not fit this path and gives ERR_INV_CONTEXT.
            ObjectInfo *ptr = get_original_type(s->this_obj);
            if (ptr == nullptr ||
                (ptr->tag != DW_TAG_pointer_type && ptr->tag != TAG_mod_pointer) ||
                ptr->type == nullptr)
                exception(ERR_INV_CONTEXT);
            PropertyValue v;
            read_dwarf_object_property(elf_sym_ctx(), elf_sym_frame(), s->this_obj, DW_AT_location,
                                       &v);
            add_dwarf_location_command(info, &v);
            // The expression just added tells where the pointer is kept, in a register or in
            // memory. This command loads the pointer itself, with the address size of its unit.
            LocationExpressionCommand *c = add_location_command(info, LOC_CMD_PIECES_TO_VALUE);
            c->args.mem.size = static_cast<uint64_t>(address_size_of(s->this_obj));
            c->args.mem.big_endian = info->big_endian;
            // Member commands start from argument 0, so the loaded pointer has to be put there
            // before add_member_location appends the path.
            add_location_command(info, LOC_CMD_SET_ARGUMENT)->args.arg_no = 0;
            ObjectInfo *cls = get_original_type(ptr->type);
            if (cls == nullptr || !add_member_location(info, cls, def))
                exception(ERR_INV_CONTEXT);
        }))
        return;
    if (is_not_found(trap.error))
        str_exception(ERR_OTHER, "Location attribute not found");
    str_exception(get_error_code(trap.error), "Cannot evaluate location of 'this' pointer");
}

// A pointer-to-member type: argument 1 (the pointer-to-member value) and argument 0 (the object
// address), then DW_AT_use_location, or their sum when there is none.
void member_pointer_location(ObjectInfo *type, LocationInfo *info) {
    // The order matters to a DW_AT_use_location expression, which expects the member pointer value
    // to be pushed first and the object address on top of it.
    add_argument(info, 1);
    add_argument(info, 0);
    // Tells whoever evaluates the commands that two arguments have to be supplied.
    info->args_cnt = 2;
    Trap trap;
    if (trap_run(&trap, [&] {
            PropertyValue v;
            read_dwarf_object_property(elf_sym_ctx(), elf_sym_frame(), type, at_use_location, &v);
            add_dwarf_location_command(info, &v);
        }))
        return;
    if (is_not_found(trap.error)) {
        // Without an expression the member pointer is a plain offset: value 0x10 on an object at
        // 0x7000 gives 0x7010.
        add_location_command(info, LOC_CMD_ADD);
        return;
    }
    str_exception(get_error_code(trap.error), "Cannot read member location expression");
}

ObjectInfo *member_pointer_type(ObjectInfo *def) {
    ObjectInfo *t = def;
    // The count bounds a chain that loops. If it runs out, t is still a qualifier and the result
    // is NULL.
    for (unsigned i = 0; t != nullptr && is_qualifier(t->tag) && i < max_type_chain; i++)
        t = t->type;
    return t != nullptr && t->tag == tag_ptr_to_member_type ? t : nullptr;
}

bool is_integral_class(int type_class) {
    return type_class == TYPE_CLASS_CARDINAL || type_class == TYPE_CLASS_INTEGER ||
           type_class == TYPE_CLASS_ENUMERATION;
}

// DW_AT_const_value as one value piece of the definition's size, in the info's byte order.
void constant_location(ElfReaderSymbol *s, ObjectInfo *def, LocationInfo *info) {
    PropertyValue v;
    read_dwarf_object_property(elf_sym_ctx(), elf_sym_frame(), def, DW_AT_const_value, &v);
    uint64_t bytes = 0, bits = 0;
    // The size decides how much is allocated below, so an unknown or oversized one is refused
    // first.
    if (!elf_get_object_size(s->var_obj, def, 0, &bytes, &bits) || bytes > max_constant_size)
        str_exception(ERR_INV_DWARF, "Unknown object size");
    bool numeric = is_constant_form(v.form) || v.data == nullptr;
    // A block of exactly the right size is used in place, in the byte order it is stored in.
    if (!numeric && v.size == bytes) {
        add_value_piece(info, v.data, v.size, static_cast<uint32_t>(8 * v.size));
        return;
    }
    uint8_t *buf = static_cast<uint8_t *>(tmp_alloc_zero(bytes == 0 ? 1 : bytes));
    const uint8_t *src = nullptr;
    size_t src_size = 0;
    // True when the source bytes have been put in little-endian order and must be reversed at the
    // end for a big-endian info.
    bool convert = numeric;
    uint8_t word[8];
    if (numeric) {
        uint64_t n = get_numeric_property_value(&v);
        for (int i = 0; i < 8; i++)
            word[i] = static_cast<uint8_t>(n >> (8 * i));
        src = word;
        src_size = sizeof word;
    } else {
        src = v.data;
        src_size = v.size;
        int type_class = TYPE_CLASS_UNKNOWN;
        get_object_type_class(def, &type_class);
        // A big-endian integer of another size is turned low byte first, so that the copy below
        // drops or pads its high end. For example, 00 00 12 34 for a 2-byte object becomes 34 12
        // 00 00, is cut to 34 12, and is reversed to 12 34 for a big-endian info.
        if (v.big_endian && is_integral_class(type_class)) {
            uint8_t *swapped = static_cast<uint8_t *>(tmp_alloc(src_size == 0 ? 1 : src_size));
            for (size_t i = 0; i < src_size; i++)
                swapped[i] = src[src_size - 1 - i];
            src = swapped;
            convert = true;
        }
    }
    // A source shorter than the object leaves the rest of buf zero; a longer one is cut to the
    // object's size.
    memcpy(buf, src, std::min<uint64_t>(src_size, bytes));
    // Clears the bits above the object's width. With bits = 11 and bytes = 2 the mask is 7, which
    // keeps 3 bits of buf[1]. This has to come before the reversal, while the last byte still
    // holds the high bits of a converted value.
    if (bits % 8 != 0 && bytes > 0)
        buf[bytes - 1] &= static_cast<uint8_t>((1u << (bits % 8)) - 1);
    if (convert && info->big_endian)
        std::reverse(buf, buf + bytes);
    // The width in bits wins when it is known, so a bit-field constant yields a piece narrower
    // than its bytes.
    add_value_piece(info, buf, bytes, static_cast<uint32_t>(bits != 0 ? bits : 8 * bytes));
}

bool is_code_symbol(const ElfReaderSymbol *s) {
    return s->sym_class == SYM_CLASS_FUNCTION || s->sym_class == SYM_CLASS_COMP_UNIT ||
           s->sym_class == SYM_CLASS_BLOCK;
}

// The address of a function, unit or block without a location: DW_AT_entry_pc, else its low PC.
bool code_address(ObjectInfo *def, uint64_t *address) {
    Trap trap;
    if (trap_run(&trap, [&] {
            PropertyValue v;
            read_dwarf_object_property(elf_sym_ctx(), elf_sym_frame(), def, at_entry_pc, &v);
            *address = get_numeric_property_value(&v);
        }))
        return true;
    // An entry address that is absent or cannot be mapped falls through to the low PC; other
    // errors are raised.
    if (!is_not_found(trap.error) && get_error_code(trap.error) != ERR_INV_ADDRESS)
        exception(trap.error);
    // With DW_AT_ranges the low PC may be only a base for the ranges and not the place where the
    // code starts, so it is not used.
    if (!(def->flags & DOIF_low_pc) || (def->flags & DOIF_ranges))
        return false;
    *address = run_time_low_pc(def);
    return true;
}

// The cases are tried in order and the first that applies returns. Constants, members and copied
// variables are tested before the plain location attribute, which is read last.
void die_location(ElfReaderSymbol *s, LocationInfo *info, unsigned depth) {
    ObjectInfo *obj = s->obj;
    if (obj->tag == tag_variant) {
        // A variant has no place of its own: the answer is the list of discriminant values that
        // select it, and no command is added.
        read_discriminant_values(obj, &info->discr_lst, &info->discr_cnt);
        return;
    }
    if (obj->tag == tag_variant_part) {
        // A variant part is located through the member that holds its discriminant.
        obj = ref_attr(obj, at_discr);
        if (obj == nullptr)
            str_exception(ERR_OTHER, "Discriminant value not available");
    }
    ObjectInfo *def = elf_find_definition(obj);
    // Set before any command is built, because constant_location and the loading of "this" read
    // the byte order from info.
    info->big_endian =
        def->unit != nullptr && def->unit->file != nullptr && def->unit->file->big_endian;
    if (!(def->flags & DOIF_external) && s->this_obj != nullptr) {
        this_member_location(s, def, info);
        return;
    }
    if (ObjectInfo *ptm = member_pointer_type(def)) {
        member_pointer_location(ptm, info);
        return;
    }
    if (def->tag != DW_TAG_inlined_subroutine) {
        PropertyValue cv;
        if (read_attr(def, DW_AT_const_value, &cv)) {
            constant_location(s, def, info);
            return;
        }
        if (def->tag == tag_member || def->tag == tag_inheritance) {
            // A member's location is relative to its object, so the evaluator must supply the
            // object's address as argument 0.
            info->args_cnt = 1;
            rewrap("Cannot read member location expression", ERR_OTHER,
                   "Member location info not available",
                   [&] { add_member_location_command(info, def); });
            return;
        }
        if (def->tag == tag_label && (def->flags & DOIF_low_pc) && !(def->flags & DOIF_ranges)) {
            add_number(info, run_time_low_pc(def));
            return;
        }
        if (def->tag == DW_TAG_variable && (def->flags & DOIF_external) && def->unit != nullptr &&
            def->unit->file != nullptr && def->unit->file->type == ET_DYN) {
            uint64_t a = 0;
            // Tried before DW_AT_location, which would give the variable's place in the shared
            // object, while a program with a copy relocation uses the copy in the executable.
            if (find_bss_copy(def, &a)) {
                add_number(info, a);
                return;
            }
        }
    }
    // A DWARF procedure may carry a location attribute, but that is an expression for others to
    // call and not the place of an object, so it is refused before the flags are tested.
    if (def->tag == tag_dwarf_procedure)
        str_exception(ERR_OTHER, "No object location info found in DWARF data");
    if (!(def->flags & (DOIF_location | DOIF_data_location))) {
        uint64_t a = 0;
        if (is_code_symbol(s)) {
            if (code_address(def, &a)) {
                add_number(info, a);
                return;
            }
        } else {
            ElfReaderSymbol *elf = nullptr;
            if (depth == 0 && elf_map_to_sym_table(def, &elf)) {
                // location_of reports by result and errno; the error is raised again here because
                // this code runs inside trapped.
                if (location_of(elf, info, depth + 1) < 0)
                    exception(errno);
                return;
            }
        }
        str_exception(ERR_OTHER, "No object location info found in DWARF data");
    }
    PropertyValue v;
    read_dwarf_object_property(elf_sym_ctx(), elf_sym_frame(), def,
                               (def->flags & DOIF_location) ? DW_AT_location : DW_AT_data_location,
                               &v);
    add_dwarf_location_command(info, &v);
}

// An indirect function resolved through its GOT slot in some file of the context: the word there.
bool resolve_ifunc(const char *name, uint64_t *address) {
    DebugContext *ctx = elf_sym_ctx();
    int err = 0;
    bool found = false;
    {
        FileWalk walk{ctx};
        for (ElfFile *f = elf_list_first(ctx, 0, ~uint64_t(0)); f != nullptr && !found;
             f = elf_list_next(ctx)) {
            uint64_t got = 0;
            if (elf_find_got_entry(f, name, &got) < 0) {
                err = errno;
                break;
            }
            // Zero means that this file has no GOT entry for the name; the next file may have one.
            if (got == 0)
                continue;
            // Cleared first so that a value left by an earlier call is not taken for a failure of
            // the mapping.
            errno = 0;
            uint64_t run = elf_map_to_run_time_address(ctx, f, nullptr, got);
            if (errno != 0 || run == 0)
                continue;
            found = elf_read_memory_word(ctx, f, run, address) == 0;
        }
        if (!found && err == 0 && errno != 0)
            err = errno;
    }
    if (err != 0)
        exception(err);
    return found;
}

void elf_location(ElfReaderSymbol *s, LocationInfo *info) {
    if (s->tbl == nullptr)
        str_exception(ERR_OTHER, "Object does not have location information");
    ElfFile *file = s->tbl->file;
    info->big_endian = file->big_endian;
    // For example, index 2 in a section at 0x1000 with a header of 16 bytes and entries of 16
    // bytes is at 0x1000 + 16 + 2 * 16 = 0x1030, which is then mapped to a run-time address.
    if (s->tbl->type != SHT_SYMTAB && s->tbl->type != SHT_DYNSYM) {
        // A PLT entry: the header, then entries of dimension bytes.
        uint64_t a = s->tbl->address + s->pseudo_size + uint64_t(s->index) * s->dimension;
        errno = 0;
        uint64_t run = elf_map_to_run_time_address(elf_sym_ctx(), file, s->tbl, a);
        if (errno != 0)
            exception(errno);
        add_number(info, run);
        return;
    }
    ElfSymbolInfo sym;
    unpack_elf_symbol_info(s->tbl, s->index, &sym);
    // The symbol's own value is the address of the resolver, not of the function it picks, so the
    // GOT is asked first. If that finds nothing, the resolver's address is given by the general
    // case below.
    if (sym.type == STT_GNU_IFUNC && sym.name != nullptr) {
        uint64_t a = 0;
        if (resolve_ifunc(sym.name, &a)) {
            add_number(info, a);
            return;
        }
    } else if (sym.type == STT_TLS) {
        // The value of a thread-local symbol is an offset in the TLS block of its file, so the
        // thread's base for that file is added.
        add_number(info, get_tls_address(elf_sym_ctx(), file) + sym.value);
        return;
    }
    if (elf_symbol_has_address(&sym)) {
        uint64_t a = 0;
        if (elf_symbol_address(elf_sym_ctx(), &sym, &a) < 0)
            exception(errno);
        add_number(info, a);
        return;
    }
    // A symbol without an address is answered by its value. add_word_piece writes the low byte
    // first, so the byte order of the file no longer applies.
    info->big_endian = 0;
    add_word_piece(info, sym.value, file->elf64 ? 8 : 4);
}

int location_of(ElfReaderSymbol *s, LocationInfo *info, unsigned depth) {
    // A SYM_CLASS_VALUE symbol is left out because its address field holds the constant itself,
    // which is handled below.
    if (s->has_address && s->sym_class != SYM_CLASS_VALUE) {
        add_number(info, s->address);
        return 0;
    }
    if (s->sym_class == SYM_CLASS_VALUE && s->obj == nullptr) {
        if (s->base != nullptr) {
            uint64_t size = 0;
            if (get_symbol_size(symbol_of(s->base), &size) < 0)
                return -1;
            // The constant is chosen by index and takes the size of its base type, cut to 8 bytes
            // because it comes from a 64-bit number.
            add_word_piece(info, elf_constant_value(s->index), std::min<uint64_t>(size, 8));
            return 0;
        }
        if (s->has_address) {
            add_word_piece(info, s->address, std::min<uint64_t>(s->size, 8));
            return 0;
        }
    }
    // A type without a debug entry is refused here, as it would otherwise reach elf_location and
    // be treated as a table entry.
    if (s->sym_class == SYM_CLASS_TYPE && s->obj == nullptr) {
        set_errno(ERR_OTHER, "Wrong object kind");
        return -1;
    }
    if (elf_unpack_symbol(s) < 0)
        return -1;
    return trapped([&] {
        if (s->obj != nullptr)
            die_location(s, info, depth);
        else
            elf_location(s, info);
    });
}

// Unsigned or signed LEB128 from [*p, end); raises when it runs past the end.
uint64_t read_leb(const uint8_t **p, const uint8_t *end, bool is_signed) {
    uint64_t v = 0;
    unsigned shift = 0;
    for (;;) {
        if (*p >= end)
            str_exception(ERR_INV_DWARF, "Invalid discriminant list");
        uint8_t b = *(*p)++;
        // Digits beyond 64 bits are dropped, but their bytes are still consumed so that the next
        // entry starts at the right place.
        if (shift < 64)
            v |= uint64_t(b & 0x7f) << shift;
        shift += 7;
        if (!(b & 0x80)) {
            // Bit 0x40 of the last byte is the sign. The bytes 80 7F give 16256 unsigned; signed,
            // the bits from 14 up are filled with ones, which makes it -128.
            if (is_signed && shift < 64 && (b & 0x40))
                v |= ~uint64_t(0) << shift;
            return v;
        }
    }
}

} // namespace

// Appends one zeroed command and returns it for the caller to fill in. Growth moves the array, so
// the pointer must not be used after the next call.
LocationExpressionCommand *add_location_command(LocationInfo *info, uint32_t code) {
    if (info->value_cmds_cnt >= info->value_cmds_max) {
        if (info->value_cmds_max >= LOC_EXPR_MAX_COMMANDS)
            str_exception(ERR_INV_DWARF, "Location expression is too large");
        unsigned max = info->value_cmds_max + 4;
        auto *cmds = static_cast<LocationExpressionCommand *>(
            tmp_alloc_zero(sizeof(LocationExpressionCommand) * max));
        if (info->value_cmds_cnt > 0)
            memcpy(cmds, info->value_cmds,
                   sizeof(LocationExpressionCommand) * info->value_cmds_cnt);
        info->value_cmds = cmds;
        info->value_cmds_max = max;
    }
    LocationExpressionCommand *c = info->value_cmds + info->value_cmds_cnt++;
    // Needed although new arrays are zeroed: member_path winds the count back, so this slot may
    // hold an abandoned command.
    memset(c, 0, sizeof *c);
    c->cmd = code;
    return c;
}

void add_dwarf_location_command(LocationInfo *info, PropertyValue *value) {
    ObjectInfo *obj = value->object;
    DwarfExpressionEntry *e = dwarf_get_expression_list(value);
    if (e == nullptr)
        str_exception(ERR_OTHER, "Object is not available at this location in the code");
    dwarf_transform_expression(elf_sym_ctx(), value->frame, e);
    // A size of 0 in info means that no range is recorded yet, so the first expression sets it.
    // Later ones cut it to the overlap: 0x1000 to 0x1100 with 0x1080 to 0x1280 leaves 0x1080 with
    // size 0x80. An entry of size 0 leaves the range alone.
    if (info->code_size == 0) {
        info->code_addr = e->addr;
        info->code_size = e->size;
    } else if (e->size != 0) {
        uint64_t start = std::max(info->code_addr, e->addr);
        uint64_t end = std::min(info->code_addr + info->code_size, e->addr + e->size);
        info->code_addr = start;
        info->code_size = end > start ? end - start : 0;
    }
    // An expression that only adds a constant, the common form of a member offset, becomes two
    // plain commands: the bytes 23 08 give the number 8 and an add. The value to add to must
    // already have been pushed.
    if (e->expr_size > 0 && e->expr[0] == op_plus_uconst) {
        const uint8_t *p = e->expr + 1;
        const uint8_t *end = e->expr + e->expr_size;
        uint64_t n = 0;
        unsigned shift = 0;
        for (;;) {
            if (p >= end)
                str_exception(ERR_INV_DWARF, "Invalid DW_OP_plus_uconst operand");
            uint8_t b = *p++;
            if (shift < 64)
                n |= uint64_t(b & 0x7f) << shift;
            shift += 7;
            if (!(b & 0x80))
                break;
        }
        // The short form holds only if the operand ends the expression; otherwise the whole of it,
        // first operation included, goes to the program command below.
        if (p == end) {
            add_number(info, n);
            add_location_command(info, LOC_CMD_ADD);
            return;
        }
    }
    LocationExpressionCommand *c = add_location_command(info, LOC_CMD_PROGRAM);
    c->args.loc.func = evaluate_vm_expression;
    // Register numbers in the expression are read by the numbering of the unit it came from;
    // without a unit there is none to give.
    c->args.loc.numbering =
        obj != nullptr && obj->unit != nullptr ? &obj->unit->reg_numbering : nullptr;
    c->args.loc.code = e->expr;
    c->args.loc.code_size = e->expr_size;
    c->args.loc.addr_size = obj != nullptr ? address_size_of(obj) : 8;
}

void add_member_location_command(LocationInfo *info, ObjectInfo *member) {
    uint64_t n = 0;
    // Here the bit offset counts from the start of the object, so the object's address is the base
    // of the piece and no byte offset is added.
    if (read_num_attr(member, at_data_bit_offset, &n)) {
        add_argument(info, 0);
        uint64_t bits = 0;
        // The width comes from the first source that has it: the member's bit size, its byte size,
        // then the size of its type.
        if (!read_num_attr(member, at_bit_size, &bits)) {
            uint64_t bytes = 0;
            if (read_num_attr(member, at_byte_size, &bytes)) {
                bits = bytes * 8;
            } else {
                // A type that gives its size in bytes only sizes the piece in whole bytes.
                field_type_size(member, &bytes, &bits);
                if (bits == 0)
                    bits = bytes * 8;
            }
        }
        LocationExpressionCommand *c = add_location_command(info, LOC_CMD_PIECE);
        c->args.piece.bit_offs = bit_field(n);
        c->args.piece.bit_size = bit_field(bits);
        return;
    }
    PropertyValue v;
    bool present = false;
    rewrap("Cannot read AT_data_member_location", 0, nullptr,
           [&] { present = read_attr(member, at_data_member_location, &v); });
    add_argument(info, 0);
    // A member without an offset, as is usual in a union, stays at the object's address.
    if (present) {
        if (is_constant_form(v.form)) {
            add_number(info, get_numeric_property_value(&v));
            add_location_command(info, LOC_CMD_ADD);
        } else if (is_location_form(v.form)) {
            // The expression works on the object address that argument 0 has just pushed.
            add_dwarf_location_command(info, &v);
        } else {
            str_fmt_exception(ERR_OTHER, "Invalid AT_data_member_location form 0x%04x", v.form);
        }
    }
    uint64_t bit_size = 0;
    // Without a bit size the member is not a bit field, and the address computed so far is the
    // answer.
    if (!read_num_attr(member, at_bit_size, &bit_size))
        return;
    LocationExpressionCommand *c = add_location_command(info, LOC_CMD_PIECE);
    c->args.piece.bit_size = bit_field(bit_size);
    uint64_t bit_offset = 0;
    if (!read_num_attr(member, at_bit_offset, &bit_offset))
        return;
    if (member->unit != nullptr && member->unit->file != nullptr &&
        member->unit->file->big_endian) {
        c->args.piece.bit_offs = bit_field(bit_offset);
        return;
    }
    // DWARF 2 counts the offset from the most significant bit of the storage unit.
    uint64_t bytes = 0, bits = 0;
    // The storage unit is the member's own byte size when given, else the size of its type.
    if (!read_num_attr(member, at_byte_size, &bytes))
        field_type_size(member, &bytes, &bits);
    // For a 4-byte unit, bit offset 3 and bit size 5, this gives 32 - 3 - 5 = 24 from the low end.
    // The wide signed type lets inconsistent input show up as a negative number instead of
    // wrapping round.
    __int128 offs = static_cast<__int128>(bytes) * 8 - bit_offset - bit_size;
    if (offs < 0 || offs > UINT32_MAX)
        str_exception(ERR_INV_DWARF, "Invalid bit field");
    c->args.piece.bit_offs = static_cast<uint32_t>(offs);
}

namespace {

// Searches cls and then its bases, depth first, appending the commands for each step. For an
// object at 0x1000, a base at 16 and a member at 8 in it, the first step makes 0x1010 the new
// argument 0 and the second gives 0x1018.
bool member_path(LocationInfo *info, ObjectInfo *cls, ObjectInfo *member, unsigned depth) {
    if (depth > max_inheritance_depth || cls == nullptr)
        return false;
    ObjectInfo *parent = get_dwarf_parent(member);
    // cls may be a mere declaration while the member belongs to the full definition, so both are
    // compared with the parent.
    if (parent == cls || (parent != nullptr && parent == elf_find_definition(cls))) {
        add_member_location_command(info, member);
        return true;
    }
    ObjectInfo *def = elf_find_definition(cls);
    for (ObjectInfo *c = get_dwarf_children(def); c != nullptr; c = c->sibling) {
        if (c->tag != tag_inheritance)
            continue;
        unsigned mark = info->value_cmds_cnt;
        add_member_location_command(info, c);
        // The base's address replaces argument 0, so the commands of the next level start from the
        // base and not from the derived object.
        add_location_command(info, LOC_CMD_SET_ARGUMENT)->args.arg_no = 0;
        ObjectInfo *base = c->type != nullptr ? get_original_type(c->type) : nullptr;
        if (member_path(info, base, member, depth + 1))
            return true;
        // Drops the commands of a base that does not lead to the member, so the next base starts
        // from the same point.
        info->value_cmds_cnt = mark;
    }
    return false;
}

} // namespace

// When it returns false, the number of commands in info is what it was before the call. Errors in
// the debug data are raised.
bool add_member_location(LocationInfo *info, ObjectInfo *cls, ObjectInfo *member) {
    return member_path(info, cls, member, 0);
}

// A variant with neither a value nor a list gives NULL and 0, which in DWARF marks the default
// variant.
void read_discriminant_values(ObjectInfo *variant, DiscriminantRange **ranges, unsigned *count) {
    *ranges = nullptr;
    *count = 0;
    uint64_t value = 0;
    bool found = false;
    rewrap("Cannot read discriminant value", 0, nullptr,
           [&] { found = read_num_attr(variant, at_discr_value, &value); });
    if (found) {
        auto *r = static_cast<DiscriminantRange *>(tmp_alloc_zero(sizeof(DiscriminantRange)));
        // A single value is kept as a range whose two ends are equal.
        r->x = r->y = static_cast<int64_t>(value);
        *ranges = r;
        *count = 1;
        return;
    }
    PropertyValue v;
    bool listed = false;
    int type_class = TYPE_CLASS_UNKNOWN;
    rewrap("Cannot read discriminant list", 0, nullptr, [&] {
        listed = read_attr(variant, at_discr_list, &v);
        // The discriminant's type is taken from the enclosing variant part, since the list does
        // not say whether its numbers are signed.
        ObjectInfo *part = get_dwarf_parent(variant);
        ObjectInfo *type = part != nullptr ? get_original_type(part) : nullptr;
        if (listed && type != nullptr)
            get_object_type_class(type, &type_class);
    });
    if (!listed)
        return;
    bool is_signed = type_class == TYPE_CLASS_INTEGER;
    const uint8_t *p = v.data;
    // A list without data makes end equal to p, so the loop does not run and the result stays
    // empty.
    const uint8_t *end = p != nullptr ? p + v.size : p;
    unsigned max = 0;
    DiscriminantRange *list = nullptr;
    while (p < end) {
        // Each entry starts with a kind byte: 0 is followed by one number, 1 by the two ends of a
        // range. The bytes 00 05 01 0A 14 give 5 to 5 and 10 to 20.
        uint8_t kind = *p++;
        DiscriminantRange r = {};
        if (kind == 0) {
            r.x = r.y = static_cast<int64_t>(read_leb(&p, end, is_signed));
        } else if (kind == 1) {
            r.x = static_cast<int64_t>(read_leb(&p, end, is_signed));
            r.y = static_cast<int64_t>(read_leb(&p, end, is_signed));
        } else {
            str_exception(ERR_UNSUPPORTED, "Unsupported discriminant type");
        }
        // The array grows by doubling from 4, and *ranges is set again after each entry because
        // growth moves it.
        if (*count >= max) {
            max = max == 0 ? 4 : max * 2;
            auto *grown =
                static_cast<DiscriminantRange *>(tmp_alloc_zero(sizeof(DiscriminantRange) * max));
            if (*count > 0)
                memcpy(grown, list, sizeof(DiscriminantRange) * *count);
            list = grown;
        }
        list[(*count)++] = r;
        *ranges = list;
    }
}

bool elf_map_to_sym_table(ObjectInfo *obj, ElfReaderSymbol **sym) {
    *sym = nullptr;
    // The lookup below may change the shared list of found symbols, which a caller may still be
    // walking, so it is put back whether or not the lookup raised.
    ElfReaderSymbol *saved = elf_find_symbol_list();
    Trap trap;
    // The result of the trap is ignored on purpose: an error here counts as no symbol found, and
    // die_location then reports that there is no location.
    trap_run(&trap, [&] {
        if (obj->unit == nullptr)
            return;
        ElfFile *program = elf_program_file(elf_sym_ctx(), obj->unit->file);
        const char *name = elf_linkage_name(obj);
        if (program == nullptr || name == nullptr)
            return;
        bool globals = (obj->flags & DOIF_external) != 0;
        ElfSymbolInfo last = {};
        bool found = false;
        elf_for_each_symbol_named(program, name, [&](const ElfSymbolInfo *info) {
            // An external object matches only global or weak symbols; otherwise a local symbol of
            // the same name could be taken for it. Other objects accept a symbol of any binding.
            if (globals && info->bind != STB_GLOBAL && info->bind != STB_WEAK)
                return false;
            last = *info;
            found = true;
            // Returning false goes on to the next symbol, so the last match is the one used.
            return false;
        });
        if (found)
            elf_qrx_symbol(elf_sym_ctx(), &last, sym);
    });
    elf_set_find_symbol_list(saved);
    return *sym != nullptr;
}

int elf_reader_get_location_info(const Symbol *sym, LocationInfo **info) {
    // The record is handed out before the work starts, so after a failure *info points to a record
    // that may be only partly filled.
    LocationInfo *li = static_cast<LocationInfo *>(tmp_alloc_zero(sizeof(LocationInfo)));
    *info = li;
    return location_of(elf_symbol_of(sym), li, 0);
}
