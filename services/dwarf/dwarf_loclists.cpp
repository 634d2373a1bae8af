// Location-list selection and evaluation of location-like attributes.
#include "services/dwarf/dwarf_loclists.h"

#include <cerrno>
#include <cstring>

#include "framework/errors.h"
#include "framework/loc_expr.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_attrs.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/dwarf/dwarf_io.h"
#include "services/elf/elf.h"
#include "services/elf/elf_map.h"

// These two attributes are offsets into an object rather than complete locations, so evaluate_step
// puts addresses from the caller on the stack before the expression runs.
#define DW_AT_data_member_location 0x38
#define DW_AT_use_location 0x4a

namespace {

// Shared by all evaluations. Members are NULL until dwarf_set_evaluation_hooks fills them, so each
// use tests for that first.
DwarfEvaluationHooks hooks;

// The list being built: the first entry goes through the caller's pointer, later ones follow
// the tail.
struct ListBuild {
    // Its object, attribute and form are copied into each entry.
    PropertyValue *value;
    CompUnit *unit;
    // Still NULL after reading when no entry applied, which dwarf_get_expression_list reports as
    // an error.
    DwarfExpressionEntry *first;
    DwarfExpressionEntry *last;
};

// Appends an entry at the tail, so the list keeps the order of the section. The expression bytes
// are referenced, not copied. The entry is zeroed, and an address and size of 0 mean that it
// applies everywhere; add_ranged fills them in for a limited range.
DwarfExpressionEntry *new_entry(ListBuild *b, ElfSection *section, const uint8_t *expr,
                                size_t size) {
    DwarfExpressionEntry *e =
        static_cast<DwarfExpressionEntry *>(tmp_alloc_zero(sizeof(DwarfExpressionEntry)));
    e->object = b->value->object;
    e->section = section;
    e->expr = expr;
    e->expr_size = size;
    e->attr = b->value->attr;
    e->form = b->value->form;
    if (b->last == nullptr) {
        b->first = e;
    } else {
        b->last->next = e;
    }
    b->last = e;
    return e;
}

// An entry for the link-time range [start, start + size) when its start maps into the process;
// entries of code that is not loaded are left out.
void add_ranged(ListBuild *b, ElfSection *code, uint64_t start, uint64_t size, const uint8_t *expr,
                size_t expr_size) {
    // An address that came without a section is taken to lie in the unit's code section.
    ElfSection *sec = code != nullptr ? code : b->unit->code_section;
    // Failure of the mapping is recognised by errno alone, so a value left by an earlier call must
    // be cleared first.
    errno = 0;
    const uint64_t addr = elf_map_to_run_time_address(b->value->context, b->unit->file, sec, start);
    if (errno != 0)
        return;
    // The entry records the section being read, where the expression bytes are, not the code
    // section of the range.
    DwarfExpressionEntry *e = new_entry(b, dio_get_section(), expr, expr_size);
    e->addr = addr;
    e->size = size;
}

// The expression at the position: a length and the bytes.
const uint8_t *read_expr(uint64_t len, size_t *size) {
    // Taken before the skip, which moves the position past the bytes.
    const uint8_t *p = dio_get_data_ptr();
    dio_skip(len);
    *size = len;
    return p;
}

// The largest address of the given size, such as 0xFFFFFFFF for 4. Eight bytes are handled apart
// because shifting a 64-bit value by 64 is undefined.
uint64_t all_ones(unsigned size) {
    return size >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * size)) - 1;
}

// Reads a DWARF 5 list up to its end entry. Each entry starts with a kind byte: some kinds change
// the base, one has no range, and the others yield a range that is followed by the expression.
void read_loclists(ListBuild *b, uint64_t base, ElfSection *base_sec) {
    CompUnit *unit = b->unit;
    const unsigned asize = unit->desc.address_size;
    for (;;) {
        const uint8_t kind = dio_read_u1();
        ElfSection *s0 = nullptr, *s1 = nullptr;
        uint64_t start = 0, end = 0;
        bool have = false;
        switch (kind) {
        case 0:
            return;
        case 1:
            // Replaces the base address and its section for the offset pairs that follow; no
            // expression comes with it.
            base = read_dwarf_addr_section(unit, dio_read_u8leb128(), &base_sec);
            continue;
        case 2:
        case 7:
            if (kind == 2) {
                start = read_dwarf_addr_section(unit, dio_read_u8leb128(), &s0);
                end = read_dwarf_addr_section(unit, dio_read_u8leb128(), &s1);
            } else {
                start = dio_read_address_x(&s0, asize);
                end = dio_read_address_x(&s1, asize);
            }
            // An empty range must not become an entry, since size 0 would read as everywhere.
            have = start < end;
            break;
        case 3:
        case 8: {
            start = kind == 3 ? read_dwarf_addr_section(unit, dio_read_u8leb128(), &s0)
                              : dio_read_address_x(&s0, asize);
            const uint64_t len = dio_read_u8leb128();
            have = len != 0;
            end = start + len;
            break;
        }
        case 4: {
            const uint64_t a = dio_read_u8leb128();
            const uint64_t c = dio_read_u8leb128();
            // The offsets are relative to the current base: base 0x1000 with 0x10 and 0x18 gives
            // 0x1010 to 0x1018, size 8.
            have = a < c;
            start = base + a;
            end = base + c;
            s0 = base_sec;
            break;
        }
        case 5: {
            size_t n;
            const uint8_t *e = read_expr(dio_read_u8leb128(), &n);
            // An expression without a range: address and size stay 0, so it applies everywhere.
            new_entry(b, dio_get_section(), e, n);
            continue;
        }
        case 6:
            base = dio_read_address_x(&base_sec, asize);
            continue;
        default:
            str_exception(ERR_OTHER, "Invalid .debug_loclists section");
        }
        size_t n;
        // Read even when the range is dropped, because the next entry begins after these bytes.
        const uint8_t *e = read_expr(dio_read_u8leb128(), &n);
        if (have)
            add_ranged(b, s0, start, end - start, e, n);
    }
}

// Reads a list of the older format: pairs of addresses, each followed by a two-byte length and an
// expression. Two special pairs, the end and the base selection, have no expression and must be
// recognised before the length is read.
void read_loc(ListBuild *b, uint64_t base, ElfSection *base_sec) {
    const unsigned asize = b->unit->desc.address_size;
    for (;;) {
        ElfSection *s0 = nullptr, *s1 = nullptr;
        const uint64_t x = dio_read_address_x(&s0, asize);
        const uint64_t y = dio_read_address_x(&s1, asize);
        if (x == 0 && y == 0)
            return;
        // A first value with all bits set, 0xFFFFFFFF for 4-byte addresses, makes the second value
        // the new base for the pairs after it.
        if (x == all_ones(asize)) {
            base = y;
            base_sec = s1;
            continue;
        }
        if (x > y)
            dio_error("Invalid .debug_loc section");
        size_t n;
        const uint8_t *e = read_expr(dio_read_u2(), &n);
        // An empty range (gcc emits them) holds nowhere; as size 0 it would read as everywhere.
        if (x == y)
            continue;
        // With base 0x400000, the pair 0x10 and 0x30 gives address 0x400010 and size 0x20. The
        // section found for the start address takes precedence over that of the base.
        add_ranged(b, s0 != nullptr ? s0 : base_sec, base + x, y - x, e, n);
    }
}

// The data forms keep the offset as bytes that must be decoded first; the other list forms already
// have it in the value field.
uint64_t list_offset(const PropertyValue *v) {
    switch (v->form) {
    case DW_FORM_data1:
    case DW_FORM_data2:
    case DW_FORM_data4:
    case DW_FORM_data8:
        if (v->data == nullptr || v->size == 0)
            str_exception(ERR_INV_DWARF, "Invalid format of location expression");
        return get_numeric_property_value(v);
    default:
        return v->value;
    }
}

// Separates attributes that refer to a list from those that hold the expression itself. The
// constant forms count as list references, as DWARF 2 and 3 use them for section offsets.
bool is_list_form(uint16_t form) {
    return form == DW_FORM_data1 || form == DW_FORM_data2 || form == DW_FORM_data4 ||
           form == DW_FORM_data8 || form == DW_FORM_sec_offset || form == DW_FORM_loclistx;
}

struct EvalArgs {
    PropertyValue *value;
    const uint64_t *args;
    unsigned arg_cnt;
    // Set as the last step of evaluate_step, so it is valid only when the call succeeded.
    LocationExpressionState *state;
};

// The part of an evaluation that can raise. It builds the state, pushes the starting values and
// runs the program. The single untyped argument lets it be passed to the save_symbols_state hook
// or to run_plain.
void evaluate_step(void *arg) {
    EvalArgs *a = static_cast<EvalArgs *>(arg);
    PropertyValue *v = a->value;
    CompUnit *unit = v->object->unit;
    LocationExpressionState *s =
        static_cast<LocationExpressionState *>(tmp_alloc_zero(sizeof(LocationExpressionState)));
    s->stack_capacity = 8;
    s->value_stack = static_cast<uint64_t *>(tmp_alloc_zero(sizeof(uint64_t) * 8));
    s->slot_flags = static_cast<uint8_t *>(tmp_alloc_zero(8));
    s->context = v->context;
    // A frame of -1 means that the value is evaluated without a stack frame, and the hook is then
    // not needed.
    if (v->frame != -1) {
        if (hooks.get_frame_info == nullptr)
            str_exception(ERR_INV_CONTEXT, "No such stack frame");
        if (hooks.get_frame_info(v->context, v->frame, &s->frame) < 0)
            exception(errno);
    }
    s->address_size = unit->desc.address_size;
    s->numbering = &unit->reg_numbering;
    s->arguments = const_cast<uint64_t *>(a->args);
    s->argument_count = a->arg_cnt;
    if (v->attr == DW_AT_data_member_location) {
        if (a->arg_cnt < 1)
            str_exception(ERR_INV_CONT_OBJ, "Invalid address of containing object");
        s->value_stack[s->stack_depth++] = a->args[0];
    } else if (v->attr == DW_AT_use_location) {
        if (a->arg_cnt < 2)
            str_exception(ERR_INV_CONT_OBJ, "Invalid address of containing object");
        // args[0] is pushed last and so is on top of the stack when the expression starts.
        s->value_stack[s->stack_depth++] = a->args[1];
        s->value_stack[s->stack_depth++] = a->args[0];
    }
    DwarfExpressionEntry *first = dwarf_get_expression_list(v);
    if (hooks.transform_expression == nullptr || hooks.evaluate == nullptr)
        str_exception(ERR_UNSUPPORTED, "DWARF expression evaluation is not available");
    hooks.transform_expression(v->context, v->frame, first);
    // Read after the transform hook has run, so a change it makes to the entry takes effect.
    s->program = first->expr;
    s->program_size = first->expr_size;
    if (hooks.evaluate(s) < 0)
        exception(errno);
    a->state = s;
}

// Takes the place of the save_symbols_state hook when none is set, and reports in the same way: 0
// for success, -1 when the function raised.
void run_plain(void (*fn)(void *), void *arg, int *result) {
    Trap trap;
    *result = trap_run(&trap, [&] { fn(arg); }) ? 0 : -1;
}

} // namespace

// Returns at least one entry or raises, so callers need not test for NULL. The entries are in
// temporary memory and must not be kept beyond it.
DwarfExpressionEntry *dwarf_get_expression_list(PropertyValue *v) {
    ListBuild b{};
    b.value = v;
    b.unit = v->object->unit;
    if (b.unit == nullptr)
        str_exception(ERR_INV_DWARF, "Invalid format of location expression");
    // The attribute holds the expression itself, which gives a single entry without a range.
    if (!is_list_form(v->form)) {
        if (v->data == nullptr || v->size == 0)
            str_exception(ERR_INV_DWARF, "Invalid format of location expression");
        return new_entry(&b, b.unit->desc.section, v->data, v->size);
    }
    const uint64_t offset = list_offset(v);
    DwarfCache *cache = get_dwarf_cache(b.unit->file);
    const ObjectInfo *uo = b.unit->unit_object;
    // Offsets in the list are relative to the unit's low_pc. Without one the base is 0, and the
    // pairs count as plain addresses until the list sets a base.
    const uint64_t base = uo != nullptr && (uo->flags & DOIF_low_pc) ? uo->low_pc : 0;
    ElfSection *base_sec = uo != nullptr && (uo->flags & DOIF_low_pc) ? uo->code_section : nullptr;
    const bool v5 = b.unit->desc.version >= 5;
    ElfSection *list = v5 ? cache->loclists_section : cache->loc_section;
    if (list == nullptr) {
        str_exception(ERR_INV_DWARF,
                      v5 ? "Missing .debug_loclists section" : "Missing .debug_loc section");
    }
    // The trap makes sure that the section is left on both paths; the error is raised again only
    // after that.
    Trap trap;
    const bool ok = trap_run(&trap, [&] {
        dio_enter_section(&b.unit->desc, list, offset);
        if (v5) {
            read_loclists(&b, base, base_sec);
        } else {
            read_loc(&b, base, base_sec);
        }
    });
    dio_exit_section();
    if (!ok)
        exception(trap.error);
    // Happens when the list is empty or when none of its ranges is mapped in the process.
    if (b.first == nullptr)
        str_exception(ERR_OTHER, "Object is not available at this location in the code");
    return b.first;
}

// Replaces the attribute's contents with the result: a single value or a list of pieces. Up to the
// check of r nothing in v is overwritten here, so a failed evaluation leaves the original data and
// form in place.
void dwarf_evaluate_expression(PropertyValue *v, const uint64_t *args, unsigned arg_cnt) {
    EvalArgs a{v, args, arg_cnt, nullptr};
    int r;
    if (hooks.save_symbols_state != nullptr) {
        r = hooks.save_symbols_state(evaluate_step, &a);
    } else {
        run_plain(evaluate_step, &a, &r);
    }
    if (r < 0)
        exception(errno);
    LocationExpressionState *s = a.state;
    v->data = nullptr;
    v->value = 0;
    v->size = 0;
    v->form = FORM_EVALUATED;
    v->big_endian = s->numbering != nullptr ? s->numbering->big_endian : 0;
    // A location made of pieces must leave the stack empty; v->value then stays 0 and the result
    // is in the pieces.
    if (s->piece_count != 0) {
        if (s->stack_depth != 0)
            str_exception(ERR_INV_DWARF, "Invalid DWARF expression stack");
        v->pieces = s->piece_list;
        v->piece_cnt = s->piece_count;
        return;
    }
    // Otherwise exactly one value must remain. An empty stack has no result, and extra values mean
    // a malformed expression.
    if (s->stack_depth != 1)
        str_exception(ERR_INV_DWARF, "Invalid DWARF expression stack");
    v->value = s->value_stack[0];
}

void dwarf_set_evaluation_hooks(const DwarfEvaluationHooks *h) {
    // NULL members are passed over, so several callers can each set their own hooks. Passing NULL
    // does not remove a hook; only dwarf_reset_evaluation_hooks does.
    if (h->save_symbols_state != nullptr)
        hooks.save_symbols_state = h->save_symbols_state;
    if (h->get_frame_info != nullptr)
        hooks.get_frame_info = h->get_frame_info;
    if (h->transform_expression != nullptr)
        hooks.transform_expression = h->transform_expression;
    if (h->evaluate != nullptr)
        hooks.evaluate = h->evaluate;
}

void dwarf_reset_evaluation_hooks() {
    // Until hooks are set again, dwarf_evaluate_expression raises an error, while
    // dwarf_get_expression_list keeps working because it uses none.
    hooks = DwarfEvaluationHooks{};
}
