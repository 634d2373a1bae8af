// Sizes, array lengths and lower bounds of the ELF/DWARF reader's symbols. Every product is
// overflow-checked ("Invalid object size"), a negative element count counts as 0, and walks
// along type chains stop after 256 entries (ERR_INV_DWARF), so hostile debug data or a client's
// cast to a huge pseudo array cannot wrap a size or hang the agent.
#include "services/symbols/symbols_elf_sizes.h"

#include <elf.h>

#include <cerrno>
#include <cstring>

#include "framework/context.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_attrs.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/elf/elf.h"
#include "services/elf/elf_symbols.h"
#include "framework/loc_expr.h"
#include "services/symbols/symbols_elf.h"
#include "services/symbols/symbols_elf_location.h"
#include "services/symbols/symbols_lib.h"
#include "services/symbols/symbols_elf_names.h"
#include "services/symbols/symbols_elf_tables.h"
#include "services/symbols/symbols_elf_types.h"
#include "services/symbols/symbols_mux.h"
#include "system/linux/linux_memory.h"

namespace {

// Checked as depth > max_depth in get_object_size and in symbol_size. The two counts are separate:
// symbol_size starts the DIE walk from 0 again.
constexpr unsigned max_depth = 256;
constexpr uint16_t at_byte_size = 0x0b;
constexpr uint16_t at_bit_size = 0x0d;
constexpr uint16_t at_lower_bound = 0x22;
constexpr uint16_t at_upper_bound = 0x2f;
constexpr uint16_t at_count = 0x37;
constexpr uint16_t at_bit_stride = 0x2e;
constexpr uint16_t at_gnat_descriptive_type = 0x2302;
constexpr uint16_t tag_subrange_type = 0x21;

// Raises instead of returning, so it suits code that runs under a trap. pseudo_size, which returns
// its errors, reports the same text through fail_text.
[[noreturn]] void invalid_size() {
    str_exception(ERR_INV_DWARF, "Invalid object size");
}

uint64_t mul_checked(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r))
        invalid_size();
    return r;
}

// The bound used when the debug data gives none: 1 for the language codes listed, 0 for other
// codes and for a DIE without a unit. It affects lengths as well as indexes: an upper bound of 10
// means 10 elements counted from 1 but 11 counted from 0.
int default_lower_bound(const ObjectInfo *obj) {
    if (obj == nullptr || obj->unit == nullptr)
        return 0;
    switch (obj->unit->language) {
    case 3:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 13:
    case 14:
    case 15:
        return 1;
    }
    return 0;
}

// With these forms the property's value locates another DIE and is not the number itself, so the
// form must be tested before the value is used as a number.
bool is_reference_form(uint16_t form) {
    switch (form) {
    case DW_FORM_ref_addr:
    case DW_FORM_ref1:
    case DW_FORM_ref2:
    case DW_FORM_ref4:
    case DW_FORM_ref8:
    case DW_FORM_ref_udata:
    case 0x02:
        return true;
    }
    return false;
}

// The argument that a bound or size expression gets for its containing object: the pointer's
// value when var_obj is a pointer, else the object's address. Raises.
uint64_t containing_object_argument(ObjectInfo *var_obj) {
    ElfReaderSymbol *s = nullptr;
    elf_object2symbol(nullptr, var_obj, &s);
    int type_class = TYPE_CLASS_UNKNOWN;
    if (get_symbol_type_class(symbol_of(s), &type_class) < 0)
        exception(errno);
    uint64_t arg = 0;
    if (type_class == TYPE_CLASS_POINTER) {
        void *value = nullptr;
        size_t size = 0;
        int big_endian = 0;
        if (get_symbol_value(symbol_of(s), &value, &size, &big_endian) < 0)
            exception(errno);
        if (size > 8)
            invalid_size();
        const uint8_t *b = static_cast<const uint8_t *>(value);
        // Bytes are taken from the most significant down: the little-endian bytes 34 12 are read
        // as 12, then 34, and give 0x1234.
        for (size_t i = 0; i < size; i++)
            arg = (arg << 8) | b[big_endian ? i : size - 1 - i];
        return arg;
    }
    if (get_symbol_address(symbol_of(s), &arg) < 0)
        exception(errno);
    return arg;
}

// A number from at most 8 bytes in the given byte order.
uint64_t bytes_to_number(const uint8_t *b, size_t size, int big_endian) {
    // Eight bytes fill the result, and a ninth would shift the leading one out. Size 0 gives 0
    // without reading b.
    if (size > 8)
        invalid_size();
    uint64_t n = 0;
    for (size_t i = 0; i < size; i++)
        n = (n << 8) | b[big_endian ? i : size - 1 - i];
    return n;
}

// The current value of the variable a reference-form attribute names, in the reader's frame.
struct ReferenceValue {
    // Handed on to the named variable as its containing object; NULL when the attribute is the
    // length of a string type.
    ObjectInfo *var_obj;
    ObjectInfo *obj;
    // Points to a local of the caller, so the structure must not be kept after the evaluation
    // returns.
    const PropertyValue *prop;
    uint64_t value;
};

// Reference values nest (a bound names a variable whose size has a bound that names ...); a
// deeper nesting is a loop in the debug data.
constexpr unsigned max_reference_nesting = 16;
// Shared by all nested evaluations and changed without a lock, which relies on the dispatch-thread
// rule in the header.
unsigned reference_nesting;

// Reads the variable in steps: find its DIE, make a symbol of it, evaluate its location, then
// fetch the bytes and turn them into a number. Failures are raised; the callers, which go through
// elf_save_symbols_state, see them as a negative result with errno.
void evaluate_reference_num_prop(void *arg) {
    ReferenceValue *r = static_cast<ReferenceValue *>(arg);
    // Ties the count to the scope of one evaluation. The check precedes the increment, so a
    // refused entry leaves the count unchanged. Sixteen evaluations can be active at once; the
    // seventeenth raises.
    struct Nesting {
        Nesting() {
            if (reference_nesting >= max_reference_nesting)
                str_exception(ERR_INV_DWARF, "Variable references nest too deep");
            reference_nesting++;
        }
        ~Nesting() { reference_nesting--; }
    } nesting;
    // The property names its own section when the reference leads out of the DIE's section;
    // otherwise the value is looked up in the section of the DIE's unit.
    ElfSection *sec = r->prop->section != nullptr ? r->prop->section : r->obj->unit->desc.section;
    ObjectInfo *ref = sec != nullptr ? find_object(sec, r->prop->value) : nullptr;
    if (ref == nullptr)
        str_exception(ERR_INV_DWARF, "Invalid debug info entry reference");
    ElfReaderSymbol *s = nullptr;
    elf_object2symbol(r->var_obj, ref, &s);
    LocationInfo *info = nullptr;
    if (elf_reader_get_location_info(symbol_of(s), &info) < 0)
        exception(errno);
    // The containing object is the one argument that can be supplied here, so a location that
    // wants more cannot be evaluated.
    if (info->args_cnt > 1)
        location_expression_error();
    uint64_t args[1] = {0};
    if (info->args_cnt == 1)
        args[0] = containing_object_argument(r->var_obj);
    DebugContext *ctx = s->ctx;
    StackFrame *frame = nullptr;
    // Without a frame the pointer stays NULL and the location is evaluated on the context alone.
    if (s->frame != STACK_NO_FRAME && symbols_get_frame_info(ctx, s->frame, &frame) < 0)
        exception(errno);
    LocationExpressionState *st =
        evaluate_location_expression(ctx, frame, info->value_cmds, info->value_cmds_cnt, args,
                                     static_cast<unsigned>(info->args_cnt));
    void *value = nullptr;
    size_t size = 0;
    if (st->piece_count > 0) {
        read_location_pieces(ctx, frame, st->piece_list, st->piece_count, info->big_endian, &value,
                             &size);
    } else {
        // Without pieces the expression must leave exactly one value, which is used as the
        // variable's address.
        if (st->stack_depth != 1)
            location_expression_error();
        uint64_t n = 0;
        // The variable's size may itself depend on a reference, which leads back into this
        // function; reference_nesting bounds that recursion.
        if (elf_reader_get_symbol_size(symbol_of(s), &n) < 0)
            exception(errno);
        if (n > 8)
            invalid_size();
        size = static_cast<size_t>(n);
        // A size of 0 still gets a one-byte buffer but reads no memory, and the result is then 0.
        value = tmp_alloc(size == 0 ? 1 : size);
        if (size > 0 && context_read_mem(ctx, st->value_stack[0], value, size) < 0)
            exception(errno);
    }
    r->value = bytes_to_number(static_cast<const uint8_t *>(value), size, info->big_endian);
}

// An attribute that needs its containing object's address, evaluated with it.
struct VariableValue {
    // Context and frame are copied from the reader's state before elf_save_symbols_state is
    // called, so that the callback can bind them again.
    DebugContext *ctx;
    int frame;
    ObjectInfo *var_obj;
    ObjectInfo *obj;
    uint16_t attr;
    uint64_t value;
};

void evaluate_variable_num_prop(void *arg) {
    VariableValue *v = static_cast<VariableValue *>(arg);
    // Must come first: containing_object_argument takes no context or frame of its own, so the
    // state has to be bound before it is called.
    if (elf_bind_search_state(v->ctx, v->frame, 0) < 0)
        exception(errno);
    uint64_t object = containing_object_argument(v->var_obj);
    PropertyValue p = {};
    read_and_evaluate_dwarf_object_property_with_args(v->ctx, v->frame, v->obj, v->attr, &object, 1,
                                                      &p);
    v->value = get_numeric_property_value(&p);
}

// One numeric attribute of a DIE, evaluated with the reader's state: 1 with the value, 0 with
// errno when it is absent or cannot be computed here. A reference names a variable whose current
// value it is; a value that needs the containing object's address gets it from var_obj.
int get_variable_num_prop(ObjectInfo *var_obj, ObjectInfo *obj, uint16_t attr, int64_t *value) {
    PropertyValue v = {};
    Trap trap;
    bool found = false;
    if (!trap_run(&trap, [&] {
            found =
                find_and_evaluate_dwarf_object_property(elf_sym_ctx(), elf_sym_frame(), obj, attr, &v);
        })) {
        // The attribute's expression asked for its containing object. It is evaluated a second
        // time with that object's address as argument; without a var_obj the error goes to the
        // caller.
        if (get_error_code(trap.error) == ERR_INV_CONT_OBJ && var_obj != nullptr) {
            VariableValue vv = {elf_sym_ctx(), elf_sym_frame(), var_obj, obj, attr, 0};
            if (elf_save_symbols_state(evaluate_variable_num_prop, &vv) < 0)
                return 0;
            *value = static_cast<int64_t>(vv.value);
            return 1;
        }
        errno = trap.error;
        return 0;
    }
    if (!found) {
        // Absence gets its own code because num_prop and get_array_index_length treat it as a
        // normal case and raise other errors.
        errno = ERR_SYM_NOT_FOUND;
        return 0;
    }
    // Has to be tested before the numeric conversion below, which would otherwise work on the
    // position of a DIE instead of the variable's value.
    if (is_reference_form(v.form)) {
        ReferenceValue r = {var_obj, obj, &v, 0};
        if (elf_save_symbols_state(evaluate_reference_num_prop, &r) < 0)
            return 0;
        *value = static_cast<int64_t>(r.value);
        return 1;
    }
    if (!trap_run(&trap, [&] { *value = static_cast<int64_t>(get_numeric_property_value(&v)); })) {
        errno = trap.error;
        return 0;
    }
    return 1;
}

// As above, raising every failure but absence.
bool num_prop(ObjectInfo *var_obj, ObjectInfo *obj, uint16_t attr, int64_t *value) {
    if (get_variable_num_prop(var_obj, obj, attr, value))
        return true;
    // On absence *value is left as it was. get_array_index_length relies on this when it presets
    // the default lower bound.
    if (get_error_code(errno) == ERR_SYM_NOT_FOUND)
        return false;
    exception(errno);
}

// Gives the length of an array indexed by an enumeration: one element for each child DIE, so three
// children give 3. The cap keeps the int from overflowing.
int child_count(ObjectInfo *obj) {
    int n = 0;
    for (ObjectInfo *c = get_dwarf_children(obj); c != nullptr && n < INT32_MAX; c = c->sibling)
        n++;
    return n;
}

// The number of elements of one array dimension; a negative count is 0.
uint64_t get_array_index_length(ObjectInfo *var_obj, ObjectInfo *index) {
    // An explicit count wins over the bounds. Without it the length comes from the upper bound,
    // and without that from an enumeration, if there is one.
    int64_t count = 0;
    if (num_prop(var_obj, index, at_count, &count))
        return count < 0 ? 0 : static_cast<uint64_t>(count);
    int64_t upper = 0;
    if (!get_variable_num_prop(var_obj, index, at_upper_bound, &upper)) {
        int err = errno;
        // A bound that exists but cannot be computed must not look like a missing one, which would
        // give length 0. The error code is kept and the text replaced.
        if (get_error_code(err) != ERR_SYM_NOT_FOUND)
            str_exception(get_error_code(err), "Cannot get array upper bound");
        // The enumeration may be the type of the index or the index entry itself. An index with
        // neither, such as that of an array declared without a length, has 0 elements.
        ObjectInfo *t = index->type;
        return t != nullptr && t->tag == DW_TAG_enumeration_type
                   ? static_cast<uint64_t>(child_count(t))
               : index->tag == DW_TAG_enumeration_type ? static_cast<uint64_t>(child_count(index))
                                                       : 0;
    }
    int64_t lower = default_lower_bound(index);
    num_prop(var_obj, index, at_lower_bound, &lower);
    // Computed in 128 bits because the difference of two 64-bit bounds can overflow. Bounds 0 and
    // 9 give 10; lower 0 with upper -1 gives 0, an empty array.
    __int128 n = static_cast<__int128>(upper) - lower + 1;
    if (n <= 0)
        return 0;
    // Lower 0 with upper INT64_MAX would give 2^63 elements, one more than is accepted.
    if (n > static_cast<__int128>(INT64_MAX))
        invalid_size();
    return static_cast<uint64_t>(n);
}

// Tags of entries that cover code: get_object_size takes their size from low_pc and high_pc.
bool is_code_scope(uint16_t tag) {
    switch (tag) {
    case 0x06:
    case 0x0b:
    case 0x11:
    case 0x14:
    case 0x1d:
    case 0x1e:
    case 0x22:
    case 0x25:
    case 0x2e:
    case 0x32:
    case 0x3c:
        return true;
    }
    return false;
}

// Tags that borrow the size of their type when they have none of their own. A subrange (0x21), for
// example, is as large as its base type.
bool follows_type(uint16_t tag) {
    switch (tag) {
    case 0x05:
    case 0x07:
    case 0x0c:
    case 0x0d:
    case 0x16:
    case 0x18:
    case 0x1c:
    case 0x21:
    case 0x26:
    case 0x27:
    case 0x28:
    case 0x2f:
    case 0x34:
    case 0x35:
    case 0x37:
    case 0x40:
        return true;
    }
    return false;
}

// The DIE that a reference attribute names. An absent attribute, a read error and a missing
// section all give NULL, so the caller cannot tell them apart.
ObjectInfo *ref_prop(ObjectInfo *obj, uint16_t attr) {
    PropertyValue v = {};
    Trap trap;
    bool found = false;
    if (!trap_run(&trap,
                  [&] { found = find_dwarf_object_property(elf_sym_ctx(), -1, obj, attr, &v); }) ||
        !found)
        return nullptr;
    ElfSection *sec = v.section != nullptr ? v.section : obj->unit->desc.section;
    return sec != nullptr ? find_object(sec, v.value) : nullptr;
}

// Declared ahead because this function and read_string_length call each other; depth is passed
// through both so that a loop across them still ends.
bool get_object_size(ObjectInfo *var_obj, ObjectInfo *obj, unsigned dimension, uint64_t *bytes,
                     uint64_t *bits, unsigned depth);

// The length of a string type: DW_AT_string_length (pieces, bytes, or one value that is the
// length or, when computed, the address of the length), else DW_AT_byte_size. Raises.
uint64_t read_string_length(ObjectInfo *type, unsigned depth) {
    constexpr uint16_t at_string_length = 0x19;
    PropertyValue v = {};
    Trap trap;
    if (!trap_run(&trap, [&] {
            read_and_evaluate_dwarf_object_property(elf_sym_ctx(), elf_sym_frame(), type,
                                                    at_string_length, &v);
        })) {
        // Absence alone leads to the byte size. Any other error is raised, since falling back
        // would report a wrong length.
        if (get_error_code(trap.error) != ERR_SYM_NOT_FOUND)
            exception(trap.error);
        int64_t n = 0;
        if (!num_prop(nullptr, type, at_byte_size, &n))
            str_exception(ERR_INV_DWARF, "Unknown length of a string type");
        return static_cast<uint64_t>(n);
    }
    if (is_reference_form(v.form)) {
        ReferenceValue r = {nullptr, type, &v, 0};
        if (elf_save_symbols_state(evaluate_reference_num_prop, &r) < 0)
            exception(errno);
        return r.value;
    }
    const uint8_t *bytes = nullptr;
    size_t size = 0;
    if (v.pieces != nullptr) {
        StackFrame *frame = nullptr;
        if (v.frame != STACK_NO_FRAME && symbols_get_frame_info(v.context, v.frame, &frame) < 0)
            exception(errno);
        void *value = nullptr;
        read_location_pieces(v.context, frame, v.pieces, v.piece_cnt, v.big_endian, &value, &size);
        bytes = static_cast<const uint8_t *>(value);
    } else if (v.form != FORM_EVALUATED && v.data != nullptr) {
        bytes = v.data;
        size = v.size;
    } else {
        // One value: the length itself, or the address where it is stored.
        uint64_t n = 0, nbits = 0;
        // When the value belongs to another DIE, that DIE's size tells how wide the stored length
        // is. Otherwise the width is the type's byte size or, without one, the unit's address
        // size.
        if (v.object != nullptr && v.object != type) {
            if (!get_object_size(nullptr, v.object, 0, &n, &nbits, depth + 1))
                str_exception(ERR_INV_DWARF, "Unknown object size");
        } else {
            int64_t b = 0;
            n = num_prop(nullptr, type, at_byte_size, &b) ? static_cast<uint64_t>(b)
                                                          : type->unit->desc.address_size;
        }
        // The buffer below holds 8 bytes, and n is used both as read size and as index into it.
        if (n > 8)
            str_exception(ERR_INV_DWARF, "Unknown object size");
        uint8_t *buf = static_cast<uint8_t *>(tmp_alloc_zero(8));
        // An evaluated value is the address of the length, so the length is read from memory
        // there.
        if (v.form == FORM_EVALUATED) {
            if (n > 0 && context_read_mem(v.context, v.value, buf, n) < 0)
                exception(errno);
        } else {
            // The value is the length itself. It is laid out in the property's byte order so that
            // the conversion at the end suits both cases: 5 in four big-endian bytes becomes 00 00
            // 00 05 and is read back as 5.
            for (unsigned i = 0; i < n; i++)
                buf[v.big_endian ? n - 1 - i : i] = static_cast<uint8_t>(v.value >> (8 * i));
        }
        // Clears the unused bits of the most significant byte, which is first in big-endian order
        // and last otherwise. A 12-bit length occupies 2 bytes, and the mask 0x0f keeps the low 4
        // bits of the upper one.
        if (nbits % 8 != 0 && n > 0)
            buf[v.big_endian ? 0 : n - 1] &= static_cast<uint8_t>((1u << (nbits % 8)) - 1);
        bytes = buf;
        size = static_cast<size_t>(n);
    }
    return bytes_to_number(bytes, size, v.big_endian);
}

// The size of a DIE from the first dimension on: true with bytes (and bits for bit-sized
// entries, else 0), false when the debug data tells none.
bool get_object_size(ObjectInfo *var_obj, ObjectInfo *obj, unsigned dimension, uint64_t *bytes,
                     uint64_t *bits, unsigned depth) {
    if (depth > max_depth)
        str_exception(ERR_INV_DWARF, "Type chain is too long");
    *bits = 0;
    // Done before any attribute is read, because the size is stated on the definition and not on a
    // declaration.
    obj = elf_find_definition(obj);
    // Strings must be handled before the byte size is looked at: next to DW_AT_string_length that
    // attribute gives the width of the stored length, not the size of the string.
    if (obj->tag == DW_TAG_string_type) {
        *bytes = read_string_length(obj, depth);
        return true;
    }
    // A size attribute covers the whole object, so it does not apply once leading dimensions have
    // been stripped off.
    if (dimension == 0) {
        int64_t v = 0;
        if (num_prop(var_obj, obj, at_byte_size, &v)) {
            *bytes = static_cast<uint64_t>(v);
            return true;
        }
        // Bits are rounded up to whole bytes: 12 bits give 2 bytes, with the exact 12 left in
        // *bits.
        if (num_prop(var_obj, obj, at_bit_size, &v)) {
            *bits = static_cast<uint64_t>(v);
            *bytes = (*bits + 7) / 8;
            return true;
        }
    }
    if (obj->tag == DW_TAG_array_type) {
        uint64_t count = 1;
        unsigned n = 0;
        // Multiplies the lengths from the given dimension on. For int a[3][4] with 4-byte
        // elements, dimension 0 gives 12 * 4 = 48 bytes and dimension 1 gives 4 * 4 = 16. n counts
        // children of any tag, as dimension_child does, so both agree on what a dimension number
        // means.
        for (ObjectInfo *c = get_dwarf_children(obj); c != nullptr; c = c->sibling, n++) {
            if (n >= dimension &&
                (c->tag == tag_subrange_type || c->tag == DW_TAG_enumeration_type))
                count = mul_checked(count, get_array_index_length(var_obj, c));
        }
        int64_t stride = 0;
        // A stride in bits replaces the element size: 10 elements of 3 bits take 30 bits, or 4
        // bytes. Adding the remainder test instead of 7 avoids an overflow near the top of the
        // range.
        if (num_prop(var_obj, obj, at_bit_stride, &stride)) {
            *bits = mul_checked(count, static_cast<uint64_t>(stride));
            *bytes = *bits / 8 + (*bits % 8 != 0);
            return true;
        }
        if (obj->type == nullptr)
            return false;
        uint64_t eb = 0, ebits = 0;
        // The element is sized as a whole, from its own dimension 0, even if it is an array too.
        if (!get_object_size(var_obj, obj->type, 0, &eb, &ebits, depth + 1))
            return false;
        *bytes = mul_checked(count, eb);
        if (ebits != 0)
            *bits = mul_checked(count, ebits);
        return true;
    }
    if (follows_type(obj->tag)) {
        return obj->type != nullptr &&
               get_object_size(var_obj, obj->type, 0, bytes, bits, depth + 1);
    }
    if (is_code_scope(obj->tag)) {
        // Scattered ranges have no single length, and a reversed pair would wrap. With low_pc
        // 0x1000 and high_pc 0x1040 the size is 0x40.
        if (!(obj->flags & DOIF_low_pc) || (obj->flags & DOIF_ranges) || obj->high_pc < obj->low_pc)
            return false;
        *bytes = obj->high_pc - obj->low_pc;
        return true;
    }
    // A structure gets here at dimension 0 after both size attributes proved absent; the size is
    // then taken from the type that the GNAT attribute refers to.
    if (obj->tag == DW_TAG_structure_type) {
        ObjectInfo *d = ref_prop(obj, at_gnat_descriptive_type);
        return d != nullptr && get_object_size(var_obj, d, 0, bytes, bits, depth + 1);
    }
    return false;
}

// Bridge between the two error styles: the DIE helpers raise, while the reader's entry points
// return -1 with errno.
template <typename Body> int trapped(Body &&body) {
    Trap trap;
    if (trap_run(&trap, body))
        return 0;
    errno = trap.error;
    return -1;
}

int fail_text(int code, const char *text) {
    set_errno(code, text);
    return -1;
}

// Declared ahead because it and pseudo_size call each other; both pass depth + 1, which bounds a
// loop in the base chain.
int symbol_size(ElfReaderSymbol *s, uint64_t *size, unsigned depth);

// Pseudo types and constants: sizes from what they are built on.
int pseudo_size(ElfReaderSymbol *s, uint64_t *size, unsigned depth) {
    // A value is as large as its type when it has one; otherwise the size stored in the symbol
    // counts.
    if (s->sym_class == SYM_CLASS_VALUE) {
        if (s->base != nullptr)
            return symbol_size(s->base, size, depth + 1);
        *size = s->size;
        return 0;
    }
    if (s->base == nullptr) {
        *size = s->pseudo_size;
        return 0;
    }
    // Tested before the length, because a type built on a function has neither an address size nor
    // an element size to report.
    if (s->base->sym_class == SYM_CLASS_FUNCTION)
        return fail_text(ERR_OTHER, "Size of function type is not defined");
    // Length 0 marks a pointer. Its size is the address size of the first DIE found along the base
    // chain, then the context's word size, then 8.
    if (s->length == 0) {
        for (ElfReaderSymbol *b = s->base; b != nullptr; b = b->base) {
            if (b->obj != nullptr && b->obj->unit != nullptr) {
                *size = b->obj->unit->desc.address_size;
                return 0;
            }
        }
        *size = s->ctx != nullptr ? context_word_size(s->ctx) : 8;
        return 0;
    }
    uint64_t elem = 0;
    if (symbol_size(s->base, &elem, depth + 1) < 0)
        return -1;
    // With length 10 and a 4-byte base the size is 40. The check is made here and not by
    // mul_checked because that one raises, and this function returns its errors.
    if (__builtin_mul_overflow(elem, s->length, size))
        return fail_text(ERR_INV_DWARF, "Invalid object size");
    return 0;
}

// The size of a variable without a size of its own from the pieces its location gives: the
// bytes of pieces without a bit size plus the bits of the others, rounded up.
bool pieces_size(ElfReaderSymbol *s, uint64_t *size) {
    if (!(s->obj->flags & DOIF_location))
        return false;
    uint64_t bytes = 0, bits = 0;
    bool found = false;
    Trap trap;
    // The result of the trap is ignored on purpose of the fallback chain in symbol_size: found is
    // set last, so a failed read leaves it false and the partial sums unused.
    trap_run(&trap, [&] {
        PropertyValue v = {};
        read_and_evaluate_dwarf_object_property(elf_sym_ctx(), elf_sym_frame(), s->obj,
                                                DW_AT_location, &v);
        for (uint32_t i = 0; i < v.piece_cnt; i++) {
            if (v.pieces[i].bit_size != 0)
                bits += static_cast<uint64_t>(v.pieces[i].bit_size);
            else
                bytes += v.pieces[i].size;
        }
        found = v.piece_cnt > 0;
    });
    // One piece of 8 bytes and one of 4 bits give 8 + (4 + 7) / 8 = 9 bytes.
    if (found)
        *size = bytes + (bits + 7) / 8;
    return found;
}

int symbol_size(ElfReaderSymbol *s, uint64_t *size, unsigned depth) {
    *size = 0;
    if (depth > max_depth)
        return fail_text(ERR_INV_DWARF, "Type chain is too long");
    if (s->has_size) {
        *size = s->size;
        return 0;
    }
    // Symbols with neither a DIE nor a symbol table, that is pseudo types and constants, are sized
    // from their base.
    if (s->obj == nullptr && s->tbl == nullptr &&
        (s->sym_class == SYM_CLASS_VALUE || s->sym_class == SYM_CLASS_TYPE) &&
        (s->base != nullptr || s->sym_class == SYM_CLASS_TYPE || s->has_address))
        return pseudo_size(s, size, depth);
    if (s->obj != nullptr) {
        if (elf_unpack_symbol(s) < 0)
            return -1;
        bool found = false;
        // The bit count is dropped here, since *size is in bytes and already rounded up.
        if (trapped([&] {
                uint64_t bits = 0;
                found = get_object_size(s->var_obj, s->obj, s->dimension, size, &bits, 0);
            }) < 0)
            return -1;
        if (found)
            return 0;
        // For a variable whose DIE tells no size, the pieces of its location are tried first, then
        // the matching entry of the ELF symbol table.
        if (s->sym_class == SYM_CLASS_REFERENCE && pieces_size(s, size))
            return 0;
        ElfReaderSymbol *elf = nullptr;
        if (s->sym_class == SYM_CLASS_REFERENCE && elf_map_to_sym_table(s->obj, &elf))
            return symbol_size(elf, size, depth + 1);
        return fail_text(ERR_INV_DWARF, "Object has no size attribute");
    }
    if (s->tbl == nullptr)
        return fail_text(ERR_OTHER, "Debug info not available");
    // Here the dimension field holds the size of the entry and has nothing to do with arrays.
    if (s->tbl->type != SHT_SYMTAB && s->tbl->type != SHT_DYNSYM) {
        *size = s->dimension; // a PLT entry
        return 0;
    }
    ElfSymbolInfo info;
    if (trapped([&] { unpack_elf_symbol_info(s->tbl, s->index, &info); }) < 0)
        return -1;
    if (info.type == STT_GNU_IFUNC)
        return fail_text(ERR_OTHER, "Size not available: indirect symbol");
    // A symbol without an address has a plain value, which is as wide as an address of the file's
    // class: 8 bytes in a 64-bit file, else 4.
    if (!elf_symbol_has_address(&info)) {
        *size = s->tbl->file->elf64 ? 8 : 4;
        return 0;
    }
    *size = info.size;
    return 0;
}

// The underlying type of a symbol's DIE, for lengths and bounds.
int array_type_of(ElfReaderSymbol *s, ObjectInfo **type) {
    // Pseudo types have no DIE to inspect; the length and lower-bound functions answer for them
    // before they call this.
    if (s->sym_class == SYM_CLASS_FUNCTION || (s->obj == nullptr && s->base != nullptr))
        return fail_text(ERR_OTHER, "Wrong object kind");
    if (elf_unpack_symbol(s) < 0)
        return -1;
    if (s->obj == nullptr)
        return fail_text(ERR_OTHER, "Debug info not available");
    ObjectInfo *t = nullptr;
    if (trapped([&] { t = get_original_type(s->obj); }) < 0)
        return -1;
    if (t == nullptr)
        return fail_text(ERR_OTHER, "Debug info not available");
    *type = t;
    return 0;
}

// Counts children of any tag, like the loop in get_object_size. NULL when the array has no child
// at that position.
ObjectInfo *dimension_child(ObjectInfo *array, unsigned dimension) {
    unsigned n = 0;
    for (ObjectInfo *c = get_dwarf_children(array); c != nullptr; c = c->sibling, n++)
        if (n == dimension)
            return c;
    return nullptr;
}

} // namespace

bool elf_get_object_size(ObjectInfo *var_obj, ObjectInfo *obj, unsigned dimension, uint64_t *bytes,
                         uint64_t *bits) {
    return get_object_size(var_obj, obj, dimension, bytes, bits, 0);
}

int elf_reader_get_symbol_size(const Symbol *sym, uint64_t *size) {
    return symbol_size(elf_symbol_of(sym), size, 0);
}

int elf_reader_get_symbol_length(const Symbol *sym, uint64_t *length) {
    ElfReaderSymbol *s = elf_symbol_of(sym);
    *length = 0;
    if (s->obj == nullptr && s->sym_class == SYM_CLASS_TYPE && s->base != nullptr) {
        // An array or pointer built on something that is not a type, such as a function, has no
        // length. A pointer, stored with length 0, counts as one element.
        if (s->base->sym_class != SYM_CLASS_TYPE)
            return fail_text(ERR_OTHER, "Wrong object kind");
        *length = s->length == 0 ? 1 : s->length;
        return 0;
    }
    ObjectInfo *t = nullptr;
    if (array_type_of(s, &t) < 0)
        return -1;
    if (t->tag == DW_TAG_array_type) {
        return trapped([&] {
            ObjectInfo *c = nullptr;
            // Reports one dimension and not the product: int a[3][4] gives 3 at dimension 0 and 4
            // at dimension 1.
            c = dimension_child(t, s->dimension);
            if (c == nullptr)
                str_exception(ERR_OTHER, "Wrong object kind");
            *length = get_array_index_length(s->var_obj, c);
        });
    }
    // For a string the length equals the size get_object_size reports, so its elements are single
    // bytes.
    if (t->tag == DW_TAG_string_type)
        return trapped([&] { *length = read_string_length(t, 0); });
    return fail_text(ERR_OTHER, "Wrong object kind");
}

int elf_reader_get_symbol_lower_bound(const Symbol *sym, int64_t *value) {
    ElfReaderSymbol *s = elf_symbol_of(sym);
    *value = 0;
    // Pseudo arrays and pointers start at 0, which *value already holds.
    if (s->obj == nullptr && s->sym_class == SYM_CLASS_TYPE && s->base != nullptr)
        return s->base->sym_class == SYM_CLASS_TYPE ? 0 : fail_text(ERR_OTHER, "Wrong object kind");
    ObjectInfo *t = nullptr;
    if (array_type_of(s, &t) < 0)
        return -1;
    if (t->tag == DW_TAG_string_type)
        return 0;
    if (t->tag != DW_TAG_array_type)
        return fail_text(ERR_OTHER, "Wrong object kind");
    return trapped([&] {
        ObjectInfo *c = dimension_child(t, s->dimension);
        if (c == nullptr)
            str_exception(ERR_OTHER, "Wrong object kind");
        // The language default applies when the bound is absent; a bound that cannot be computed
        // raises and makes the call fail.
        if (!num_prop(s->var_obj, c, at_lower_bound, value))
            *value = default_lower_bound(t);
    });
}
