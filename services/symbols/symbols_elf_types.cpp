/*
 * Answers the debugger's type questions about a symbol: its type and class, base, index type,
 * children, container, flags and properties. A query unwraps the Symbol to its ElfReaderSymbol and
 * branches on what stands behind it: a DIE (obj), an ELF table entry (tbl), or neither, in which
 * case base, length and dimension describe a made-up symbol. DIE branches call elf_unpack_symbol
 * before they read the DIE, then follow type links through own_type and get_original_type. The DIE
 * walks run inside trapped, which turns a raised error into errno and -1. Made-up symbols built by
 * one query are recognised by the others from their field pattern, so those patterns must stay in
 * step.
 */
#include "services/symbols/symbols_elf_types.h"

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
#include "services/symbols/symbols_elf.h"
#include "services/symbols/symbols_elf_names.h"
#include "services/symbols/symbols_elf_tables.h"
#include "services/symbols/symbols_mux.h"
#include "system/linux/linux_memory.h"

namespace {

// Bounds the loops that follow type links, so that DWARF whose types refer to each other in a
// circle ends in an error, not an endless loop. The container query uses it to limit its walk over
// base links too.
constexpr unsigned max_type_chain = 256;
constexpr uint16_t at_discr = 0x15;
constexpr uint16_t ate_boolean = 2; // DW_ATE_boolean
constexpr uint16_t ft_boolean = 21; // DWARF 1 FT_boolean

// Raises instead of returning, so get_original_type and get_object_type_class, which can reach it,
// have to run under a Trap.
[[noreturn]] void chain_too_long() {
    str_exception(ERR_INV_DWARF, "Type chain is too long");
}

// Entries whose type is the type of the data or code they describe.
bool has_own_type(uint16_t tag) {
    switch (tag) {
    case 0x03:
    case 0x05:
    case 0x06:
    case 0x07:
    case 0x0c:
    case 0x0d:
    case 0x11:
    case 0x14:
    case 0x18:
    case 0x1c:
    case 0x1d:
    case 0x27:
    case 0x28:
    case 0x2e:
    case 0x34:
        return true;
    }
    return false;
}

// Typedefs, subranges and qualifiers: they stand for the type they name.
bool is_modifier(uint16_t tag) {
    switch (tag) {
    case 0x16:
    case 0x21:
    case 0x26:
    case 0x2d:
    case 0x2f:
    case 0x35:
    case 0x37:
    case 0x40:
        return true;
    }
    return false;
}

// Finds the entry that the discriminant attribute of a variant part refers to. A missing or
// unreadable attribute gives NULL, which own_type then reports as no type.
ObjectInfo *discr_object(ObjectInfo *variant_part) {
    PropertyValue v = {};
    Trap trap;
    if (!trap_run(&trap, [&] {
            read_dwarf_object_property(elf_sym_ctx(), elf_sym_frame(), variant_part, at_discr, &v);
        }))
        return nullptr;
    // The reference may carry its own section; without one, the value is looked up in the section
    // of the unit that holds the variant part.
    ElfSection *sec = v.section != nullptr ? v.section : variant_part->unit->desc.section;
    return sec != nullptr ? find_object(sec, v.value) : nullptr;
}

// Step 1 of the underlying type: the entry a DIE's own type is.
ObjectInfo *own_type(ObjectInfo *obj) {
    for (unsigned i = 0; obj != nullptr; i++) {
        if (i > max_type_chain)
            chain_too_long();
        // The link can be NULL, as for a function that returns nothing; callers take that as "no
        // type".
        if (has_own_type(obj->tag))
            return obj->type;
        if (obj->tag == 0x0a || obj->tag == 0x19)
            return nullptr;
        // Any other tag but 0x33 is taken to be a type already, so the entry is its own answer.
        if (obj->tag != 0x33)
            return obj;
        if (obj->type != nullptr)
            return obj->type;
        // A variant part without a type takes that of its discriminant: if the attribute leads to
        // a member (0x0d), the next round returns that member's type.
        obj = discr_object(obj);
    }
    return nullptr;
}

// Maps a DWARF base type encoding to a type class. Boolean (2) counts as an enumeration, which
// fits the two constants elf_reader_get_symbol_children lists for it. Encoding 5 gives INTEGER and
// 7 gives CARDINAL; an unlisted encoding gives UNKNOWN.
int base_type_class(uint16_t encoding) {
    switch (encoding) {
    case 1:
        return TYPE_CLASS_POINTER;
    case 2:
        return TYPE_CLASS_ENUMERATION;
    case 3:
        return TYPE_CLASS_COMPLEX;
    case 4:
    case 9:
        return TYPE_CLASS_REAL;
    case 5:
    case 6:
    case 0x0d:
        return TYPE_CLASS_INTEGER;
    case 7:
    case 8:
    case 0x0e:
    case 0x10:
        return TYPE_CLASS_CARDINAL;
    }
    return TYPE_CLASS_UNKNOWN;
}

// The same mapping for DWARF 1 fundamental type codes, which are numbered differently: boolean is
// 21 here, not 2, and again becomes an enumeration.
int fund_type_class(uint16_t code) {
    switch (code) {
    case 3:
    case 6:
    case 9:
    case 12:
    case 20:
        return TYPE_CLASS_CARDINAL;
    case 13:
        return TYPE_CLASS_POINTER;
    case 14:
    case 15:
    case 16:
        return TYPE_CLASS_REAL;
    case 21:
        return TYPE_CLASS_ENUMERATION;
    case 1:
    case 2:
    case 4:
    case 5:
    case 7:
    case 8:
    case 10:
    case 11:
        return TYPE_CLASS_INTEGER;
    }
    return TYPE_CLASS_UNKNOWN;
}

// Runs body under a Trap and returns 0, or -1 with errno set to the raised error. An early return
// from body counts as success, so a body that fails without raising has to pass its result out
// through a captured variable such as rc.
template <typename Body> int trapped(Body &&body) {
    Trap trap;
    if (trap_run(&trap, body))
        return 0;
    errno = trap.error;
    return -1;
}

// Starts a made-up symbol in zeroed temporary memory, so obj, tbl and base are NULL until the
// caller sets them. It takes over ctx and frame from the symbol it is derived from; the caller
// sets the class.
ElfReaderSymbol *derived_symbol(const ElfReaderSymbol *from) {
    ElfReaderSymbol *s = static_cast<ElfReaderSymbol *>(tmp_alloc_zero(sizeof(ElfReaderSymbol)));
    s->reader = &elf_reader_symbol_reader;
    s->ctx = from->ctx;
    s->frame = from->frame;
    return s;
}

} // namespace

// Gives the type beneath all typedefs, subranges and qualifiers. For a variable whose type is a
// typedef of a const int, own_type yields the typedef and the loop takes two more hops, to the
// const entry and then to int.
ObjectInfo *get_original_type(ObjectInfo *obj) {
    ObjectInfo *t = own_type(obj);
    // A modifier that names no type, such as a const void, ends the walk and is returned itself.
    // The result may therefore still be a modifier, with a NULL type.
    for (unsigned i = 0; t != nullptr && is_modifier(t->tag) && t->type != nullptr; i++) {
        if (i > max_type_chain)
            chain_too_long();
        t = t->type;
    }
    return t;
}

// Follows type links until a tag decides the class. *type_class is written only on a decision: a
// NULL obj or an unlisted tag leaves it alone, so the caller must preset it, as
// elf_reader_get_symbol_type_class does with UNKNOWN.
void get_object_type_class(ObjectInfo *obj, int *type_class) {
    for (unsigned i = 0; obj != nullptr; i++) {
        if (i > max_type_chain)
            chain_too_long();
        switch (obj->tag) {
        case 0x01:
        case 0x12:
            *type_class = TYPE_CLASS_ARRAY;
            return;
        case 0x02:
        case 0x13:
        case 0x17:
        case 0x38:
            *type_class = TYPE_CLASS_COMPOSITE;
            return;
        // Function entries are classed by their tag before their type link is looked at; following
        // it would give the class of the return type.
        case 0x03:
        case 0x06:
        case 0x14:
        case 0x15:
        case 0x1d:
        case 0x2e:
            *type_class = TYPE_CLASS_FUNCTION;
            return;
        case 0x04:
        case 0x28:
            *type_class = TYPE_CLASS_ENUMERATION;
            return;
        case 0x0f:
        case 0x10:
        case 0x42:
        case TAG_mod_pointer:
        case TAG_mod_reference:
            *type_class = TYPE_CLASS_POINTER;
            return;
        case 0x1f:
            *type_class = TYPE_CLASS_MEMBER_PTR;
            return;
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
        case 0x2d:
        case 0x2f:
        case 0x34:
        case 0x35:
        case 0x37:
        case 0x40:
            // Data entries and modifiers take the class of the type they name. With none named, as
            // for const void, the class is UNKNOWN.
            if (obj->type == nullptr) {
                *type_class = TYPE_CLASS_UNKNOWN;
                return;
            }
            obj = obj->type;
            // This continues the for loop, not the switch, so the hop is counted against
            // max_type_chain.
            continue;
        case 0x24:
            *type_class = base_type_class(obj->type_code);
            return;
        case TAG_fund_type:
            *type_class = fund_type_class(obj->type_code);
            return;
        }
        return;
    }
}

// Returns the symbol's type in *type. A result of 0 with *type NULL means that the symbol has no
// type; only failures give -1.
int elf_reader_get_symbol_type(const Symbol *sym, Symbol **type) {
    ElfReaderSymbol *s = elf_symbol_of(sym);
    *type = nullptr;
    if (s->obj == nullptr) {
        // A type is its own type; a function without DIE has none.
        if (s->sym_class == SYM_CLASS_TYPE)
            *type = symbol_of(s);
        else if (s->sym_class == SYM_CLASS_VALUE && s->base != nullptr)
            *type = symbol_of(s->base);
        return 0;
    }
    if (elf_unpack_symbol(s) < 0)
        return -1;
    if (s->sym_class == SYM_CLASS_FUNCTION) {
        // A function symbol with has_size set reports no type here, yet
        // elf_reader_get_symbol_type_class answers FUNCTION for it from the same field.
        if (s->has_size)
            return 0;
        // The function's type: its base type is the return type, its children the parameters.
        ElfReaderSymbol *f = derived_symbol(s);
        // A type without obj whose base is a function is the pattern by which the class, base type
        // and children queries recognise a function type.
        f->sym_class = SYM_CLASS_TYPE;
        f->base = s;
        f->var_obj = s->var_obj;
        *type = symbol_of(f);
        return 0;
    }
    ObjectInfo *t = nullptr;
    if (trapped([&] {
            ObjectInfo *o = s->obj;
            // A modifier yields the type it names, one hop only, since own_type would hand back
            // the modifier itself. So a typedef T of struct S gives S, and asking S gives S again.
            t = is_modifier(o->tag) ? o->type : own_type(o);
            // The entry itself is not exchanged for its definition, which keeps the comparison
            // with s->obj below valid.
            if (t != nullptr && t != o)
                t = elf_find_definition(t);
        }) < 0)
        return -1;
    if (t == nullptr)
        return 0;
    if (t == s->obj) {
        *type = symbol_of(s);
        return 0;
    }
    ElfReaderSymbol *r = nullptr;
    elf_object2symbol(s->var_obj, t, &r);
    *type = symbol_of(r);
    return 0;
}

// Works from the most specific evidence to the least: a symbol with its own size, made-up values
// and types, the DIE, and last the ELF table entry. Where nothing decides, the answer is UNKNOWN
// with a result of 0.
int elf_reader_get_symbol_type_class(const Symbol *sym, int *type_class) {
    ElfReaderSymbol *s = elf_symbol_of(sym);
    *type_class = TYPE_CLASS_UNKNOWN;
    if (s->has_size) {
        *type_class = TYPE_CLASS_FUNCTION;
        return 0;
    }
    // A made-up value has the class of the type in its base; one that has just an address counts
    // as a pointer.
    if (s->obj == nullptr && s->sym_class == SYM_CLASS_VALUE && s->tbl == nullptr) {
        if (s->base != nullptr)
            return elf_reader_get_symbol_type_class(symbol_of(s->base), type_class);
        if (s->has_address)
            *type_class = TYPE_CLASS_POINTER;
        return 0;
    }
    if (s->obj == nullptr && s->sym_class == SYM_CLASS_TYPE && s->tbl == nullptr) {
        // The fields of a made-up type encode its class. A base that is a function makes a
        // function type; any other base with length 4 makes an array, and with length 0 a pointer.
        // Without a base, dimension holds the class itself, as elf_reader_get_symbol_index_type
        // stores it.
        if (s->base != nullptr)
            *type_class = s->base->sym_class == SYM_CLASS_FUNCTION ? TYPE_CLASS_FUNCTION
                          : s->length != 0                         ? TYPE_CLASS_ARRAY
                                                                   : TYPE_CLASS_POINTER;
        else
            *type_class = static_cast<int>(s->dimension);
        return 0;
    }
    if (s->obj != nullptr) {
        if (elf_unpack_symbol(s) < 0)
            return -1;
        return trapped([&] { get_object_type_class(s->obj, type_class); });
    }
    if (s->tbl == nullptr)
        return 0;
    if (s->tbl->type != SHT_SYMTAB && s->tbl->type != SHT_DYNSYM) {
        *type_class = TYPE_CLASS_FUNCTION; // a PLT entry
        return 0;
    }
    ElfSymbolInfo info;
    if (trapped([&] { unpack_elf_symbol_info(s->tbl, s->index, &info); }) < 0)
        return -1;
    // An untyped symbol counts as a function only when it lies in an executable section. The NULL
    // test comes before the flags are read because a symbol can have an address without a section.
    // Data symbols stay UNKNOWN.
    if (info.type == STT_FUNC || info.type == STT_GNU_IFUNC ||
        (info.type == STT_NOTYPE && elf_symbol_has_address(&info) && info.section != nullptr &&
         (info.section->flags & SHF_EXECINSTR)))
        *type_class = TYPE_CLASS_FUNCTION;
    return 0;
}

namespace {

// Sets errno and returns -1 without raising. Inside a trapped body the result has to go into rc,
// because trapped itself still returns 0 then.
int wrong_kind() {
    set_errno(ERR_OTHER, "Wrong object kind");
    return -1;
}

// Used like wrong_kind, but for a question that fits the symbol while the DIE or type link that
// would answer it is absent.
int no_debug_info() {
    set_errno(ERR_OTHER, "Debug info not available");
    return -1;
}

// A symbol for a DIE, bound like every new symbol, keeping the asker's var_obj.
Symbol *die_symbol(const ElfReaderSymbol *asker, ObjectInfo *obj) {
    ElfReaderSymbol *r = nullptr;
    elf_object2symbol(asker->var_obj, obj, &r);
    return symbol_of(r);
}

// Children are handed out in an array that grows by 16 entries.
struct ChildList {
    Symbol **items = nullptr;
    int count = 0;
    int max = 0;
    // The first call allocates through tmp_realloc with a NULL array; the 17th child grows it from
    // 16 to 32 entries. With no child added, items stays NULL and count 0, which is what the
    // children query then returns.
    void add(Symbol *s) {
        if (count == max) {
            max += 16;
            items = static_cast<Symbol **>(tmp_realloc(items, sizeof(Symbol *) * max));
        }
        items[count++] = s;
    }
};

} // namespace

// Goes one level down: from an array to its next dimension or its element, from a function or
// function type to the return type, from a pointer to its target.
int elf_reader_get_symbol_base_type(const Symbol *sym, Symbol **base_type) {
    ElfReaderSymbol *s = elf_symbol_of(sym);
    *base_type = nullptr;
    if (s->obj == nullptr && s->sym_class == SYM_CLASS_TYPE) {
        ElfReaderSymbol *b = s->base;
        if (b == nullptr)
            return wrong_kind();
        if (b->sym_class == SYM_CLASS_FUNCTION) {
            // A function that names no return type fails with "Debug info not available", so a
            // void function has no base type.
            if (b->obj == nullptr || b->obj->type == nullptr)
                return no_debug_info();
            if (elf_unpack_symbol(b) < 0)
                return -1;
            return trapped([&] { *base_type = die_symbol(b, elf_find_definition(b->obj->type)); });
        }
        // A type over a reference is the pattern elf_reader_get_symbol_flags reports as VARARG;
        // nothing is known of the type beneath it.
        if (b->sym_class == SYM_CLASS_REFERENCE)
            return no_debug_info();
        *base_type = symbol_of(b);
        return 0;
    }
    if (s->obj == nullptr)
        return s->base != nullptr ? wrong_kind() : no_debug_info();
    if (elf_unpack_symbol(s) < 0)
        return -1;
    if (s->sym_class == SYM_CLASS_FUNCTION) {
        if (s->obj->type == nullptr)
            return no_debug_info();
        return trapped([&] { *base_type = die_symbol(s, elf_find_definition(s->obj->type)); });
    }
    // Carries failures that are set inside the body without being raised; trapped reports only
    // raised ones.
    int rc = 0;
    if (trapped([&] {
            ObjectInfo *t = get_original_type(s->obj);
            if (t == nullptr) {
                rc = no_debug_info();
                return;
            }
            if (t->tag == DW_TAG_array_type) {
                // The next dimension of a multi-dimensional array is the same array type.
                unsigned n = 0;
                // The children of an array type are its dimensions, and s->dimension is the
                // zero-based one this symbol stands at. For int a[2][3], dimension 0 finds the
                // first child, which has a sibling, so the result is the same DIE at dimension 1.
                // There the second child has no sibling, and the result is int.
                ObjectInfo *c = get_dwarf_children(t);
                for (; c != nullptr && n < s->dimension; c = c->sibling)
                    n++;
                if (c != nullptr && c->sibling != nullptr) {
                    ElfReaderSymbol *next = nullptr;
                    elf_object2symbol(s->var_obj, t, &next);
                    next->dimension = s->dimension + 1;
                    *base_type = symbol_of(next);
                    return;
                }
            }
            // Reached for types with nothing beneath them, such as a plain base type, and for a
            // modifier that names no type.
            if (t->type == nullptr) {
                rc = wrong_kind();
                return;
            }
            *base_type = die_symbol(s, elf_find_definition(t->type));
        }) < 0)
        return -1;
    return rc;
}

// Lists parameter types for a function type, the two constants for a boolean, and otherwise the
// child entries of the underlying type. Having no children is a success with a NULL array and a
// count of 0.
int elf_reader_get_symbol_children(const Symbol *sym, Symbol ***children, int *count) {
    ElfReaderSymbol *s = elf_symbol_of(sym);
    *children = nullptr;
    *count = 0;
    ChildList list;
    if (s->obj == nullptr) {
        if (s->sym_class != SYM_CLASS_TYPE || s->base == nullptr ||
            s->base->sym_class != SYM_CLASS_FUNCTION)
            return 0;
        ElfReaderSymbol *f = s->base;
        if (f->obj == nullptr) {
            errno = ERR_SYM_NOT_FOUND;
            return -1;
        }
        if (elf_unpack_symbol(f) < 0)
            return -1;
        int rc = trapped([&] {
            for (ObjectInfo *c = get_dwarf_children(f->obj); c != nullptr; c = c->sibling) {
                // A function DIE also holds entries that are no parameters, such as its local
                // variables; they are not part of the type.
                if (c->tag != DW_TAG_formal_parameter && c->tag != 0x18)
                    continue;
                Symbol *param = die_symbol(f, c);
                if (c->tag == 0x18) {
                    // A variable argument list has no type entry, so it is represented by a type
                    // without obj whose base is the parameter's symbol. The flags query recognises
                    // it by that base.
                    ElfReaderSymbol *va =
                        static_cast<ElfReaderSymbol *>(tmp_alloc_zero(sizeof(ElfReaderSymbol)));
                    va->reader = &elf_reader_symbol_reader;
                    va->sym_class = SYM_CLASS_TYPE;
                    va->frame = STACK_NO_FRAME;
                    va->ctx = f->ctx;
                    va->base = elf_symbol_of(param);
                    list.add(symbol_of(va));
                    continue;
                }
                Symbol *type = nullptr;
                // What goes in the list is the parameter's type, not the parameter. Failures are
                // raised again so that the outer trap ends the loop, and the caller gets -1 with
                // no partial list.
                if (elf_reader_get_symbol_type(param, &type) < 0)
                    exception(errno);
                if (type == nullptr)
                    str_exception(ERR_INV_DWARF, "Invalid function arguments info");
                list.add(type);
            }
        });
        if (rc < 0)
            return -1;
    } else {
        if (elf_unpack_symbol(s) < 0)
            return -1;
        int rc = trapped([&] {
            ObjectInfo *parent = s->obj;
            // Units and entries tagged 0x33 or 0x19 list their own children. Anything else is
            // first reduced to its underlying type, so a variable of a struct type lists the
            // members of the struct.
            if (parent->tag != 0x33 && parent->tag != DW_TAG_compile_unit && parent->tag != 0x19) {
                parent = get_original_type(parent);
                if (parent == nullptr)
                    return;
                if (parent->tag == DW_TAG_base_type || parent->tag == TAG_fund_type) {
                    // A boolean has its two constants as children; other base types none.
                    bool boolean = parent->tag == DW_TAG_base_type
                                       ? parent->type_code == ate_boolean
                                       : parent->type_code == ft_boolean;
                    if (boolean) {
                        Symbol *constants[2];
                        ElfReaderSymbol *type = elf_symbol_of(die_symbol(s, parent));
                        int n = elf_boolean_constants(s->ctx, type, constants);
                        for (int i = 0; i < n; i++)
                            list.add(constants[i]);
                    }
                    return;
                }
                // A declaration may lack the children its definition has, so the definition is the
                // one listed.
                parent = elf_find_definition(parent);
            }
            // The walk goes on from c, not from the definition found for it, because a definition
            // may sit in another sibling chain.
            for (ObjectInfo *c = get_dwarf_children(parent); c != nullptr; c = c->sibling)
                list.add(die_symbol(s, elf_find_definition(c)));
        });
        if (rc < 0)
            return -1;
    }
    *children = list.items;
    *count = list.count;
    return 0;
}

namespace {

// Gives the flags that follow from the tag alone, or from tag and type code for booleans. Two tags
// set a pair: 0x18 is a vararg and also a parameter, and 0x42 is an rvalue and also a reference,
// so a test for the general flag matches them too.
uint32_t tag_flags(const ObjectInfo *obj) {
    switch (obj->tag) {
    case 0x02:
        return SYM_FLAG_CLASS_TYPE;
    case 0x04:
        return SYM_FLAG_ENUM_TYPE;
    case 0x05:
        return SYM_FLAG_PARAMETER;
    case 0x0d:
        return SYM_FLAG_MEMBER;
    case 0x10:
    case TAG_mod_reference:
        return SYM_FLAG_REFERENCE;
    case 0x12:
        return SYM_FLAG_STRING_TYPE;
    case 0x13:
        return SYM_FLAG_STRUCT_TYPE;
    case 0x16:
        return SYM_FLAG_TYPEDEF;
    case 0x17:
        return SYM_FLAG_UNION_TYPE;
    case 0x18:
        return SYM_FLAG_VARARG | SYM_FLAG_PARAMETER;
    case 0x1c:
        return SYM_FLAG_INHERITANCE;
    case 0x21:
        return SYM_FLAG_SUBRANGE_TYPE;
    case 0x24:
        return obj->type_code == ate_boolean ? SYM_FLAG_BOOL_TYPE : 0;
    case 0x26:
        return SYM_FLAG_CONST_TYPE;
    case 0x2d:
        return SYM_FLAG_PACKET_TYPE;
    case 0x2f:
        return SYM_FLAG_TYPE_PARAMETER;
    case 0x35:
        return SYM_FLAG_VOLATILE_TYPE;
    case 0x37:
        return SYM_FLAG_RESTRICT_TYPE;
    case 0x38:
        return SYM_FLAG_INTERFACE_TYPE;
    case 0x40:
        return SYM_FLAG_SHARED_TYPE;
    case 0x42:
        return SYM_FLAG_RVALUE | SYM_FLAG_REFERENCE;
    case TAG_fund_type:
        return obj->type_code == ft_boolean ? SYM_FLAG_BOOL_TYPE : 0;
    }
    return 0;
}

// A constant attribute of the entry itself, or -1 when it has none.
int64_t own_constant(ObjectInfo *obj, uint16_t attr) {
    int64_t value = -1;
    Trap trap;
    // The result of trap_run is not looked at: an error leaves value at -1, so an unreadable
    // attribute counts as absent.
    trap_run(&trap, [&] {
        PropertyValue v = {};
        if (find_dwarf_object_property(elf_sym_ctx(), -1, obj, attr, &v))
            value = static_cast<int64_t>(get_numeric_property_value(&v));
    });
    return value;
}

constexpr uint16_t at_endianity = 0x65;

} // namespace

// Combines the DWARF summary flags, the tag's flags and a byte order. A symbol known only from an
// ELF table can get no flag but EXTERNAL.
int elf_reader_get_symbol_flags(const Symbol *sym, uint32_t *flags) {
    ElfReaderSymbol *s = elf_symbol_of(sym);
    *flags = 0;
    if (s->obj == nullptr && s->tbl == nullptr) {
        if (s->sym_class == SYM_CLASS_TYPE && s->base != nullptr &&
            s->base->sym_class == SYM_CLASS_REFERENCE)
            *flags = SYM_FLAG_VARARG;
        return 0;
    }
    if (elf_unpack_symbol(s) < 0)
        return -1;
    if (s->obj == nullptr) {
        if (s->tbl->type != SHT_SYMTAB && s->tbl->type != SHT_DYNSYM)
            return 0; // a PLT entry
        ElfSymbolInfo info;
        if (trapped([&] { unpack_elf_symbol_info(s->tbl, s->index, &info); }) < 0)
            return -1;
        // Symbols of other bindings, such as local ones, keep flags of 0.
        if (info.bind == STB_GLOBAL || info.bind == STB_WEAK)
            *flags = SYM_FLAG_EXTERNAL;
        return 0;
    }
    ObjectInfo *o = s->obj;
    // The DWARF cache's summary of the entry's attributes.
    static const struct {
        uint32_t doif;
        uint32_t flag;
    } attr_flags[] = {
        {DOIF_external, SYM_FLAG_EXTERNAL},      {DOIF_artificial, SYM_FLAG_ARTIFICIAL},
        {DOIF_private, SYM_FLAG_PRIVATE},        {DOIF_protected, SYM_FLAG_PROTECTED},
        {DOIF_public, SYM_FLAG_PUBLIC},          {DOIF_optional, SYM_FLAG_OPTIONAL},
        {DOIF_data_location, SYM_FLAG_INDIRECT},
    };
    uint32_t f = 0;
    for (const auto &a : attr_flags)
        if (o->flags & a.doif)
            f |= a.flag;
    f |= tag_flags(o);
    if (o->tag == 0x05 || o->tag == 0x24 || o->tag == 0x27 || o->tag == 0x34) {
        // The attribute overrides the file's byte order: 1 means big and 2 means little endian.
        // Any other value, including the -1 for "none", falls through to the default below.
        int64_t e = own_constant(o, at_endianity);
        if (e == 1)
            f |= SYM_FLAG_BIG_ENDIAN;
        else if (e == 2)
            f |= SYM_FLAG_LITTLE_ENDIAN;
    }
    // Values, references and types thus end up with exactly one of the two byte order flags.
    // Functions get no default. Without a unit or file the order is taken as little endian.
    if (!(f & (SYM_FLAG_BIG_ENDIAN | SYM_FLAG_LITTLE_ENDIAN)) &&
        (s->sym_class == SYM_CLASS_VALUE || s->sym_class == SYM_CLASS_REFERENCE ||
         s->sym_class == SYM_CLASS_TYPE)) {
        bool big = o->unit != nullptr && o->unit->file != nullptr && o->unit->file->big_endian;
        f |= big ? SYM_FLAG_BIG_ENDIAN : SYM_FLAG_LITTLE_ENDIAN;
    }
    *flags = f;
    return 0;
}

namespace {

constexpr uint16_t at_binary_scale = 0x5b;
constexpr uint16_t at_decimal_scale = 0x5c;
constexpr uint16_t at_bit_stride_ = 0x2e;
constexpr uint16_t at_containing_type = 0x1d;

// The entry a reference attribute of obj names; NULL when absent, raises when unreadable.
ObjectInfo *reference(ObjectInfo *obj, uint16_t attr) {
    PropertyValue v = {};
    Trap trap;
    bool found = false;
    if (!trap_run(&trap,
                  [&] { found = find_dwarf_object_property(elf_sym_ctx(), -1, obj, attr, &v); })) {
        // Only "not found" counts as absent; any other read error is raised again for the caller's
        // trap.
        if (get_error_code(trap.error) == ERR_SYM_NOT_FOUND)
            return nullptr;
        exception(trap.error);
    }
    if (!found)
        return nullptr;
    ElfSection *sec = v.section != nullptr ? v.section : obj->unit->desc.section;
    ObjectInfo *r = sec != nullptr ? find_object(sec, v.value) : nullptr;
    // A reference that leads to no entry raises, so a NULL result means solely that the attribute
    // is absent.
    if (r == nullptr)
        str_exception(ERR_INV_DWARF, "Invalid debug info entry reference");
    return r;
}

} // namespace

// Returns the type that indexes an array, string or pointer. Where DWARF has no entry for it, an
// unsigned type is made up.
int elf_reader_get_symbol_index_type(const Symbol *sym, Symbol **index_type) {
    ElfReaderSymbol *s = elf_symbol_of(sym);
    *index_type = nullptr;
    if (s->obj == nullptr && s->sym_class == SYM_CLASS_TYPE && s->base != nullptr) {
        if (s->base->sym_class != SYM_CLASS_TYPE)
            return wrong_kind();
        ElfReaderSymbol *t =
            static_cast<ElfReaderSymbol *>(tmp_alloc_zero(sizeof(ElfReaderSymbol)));
        t->reader = &elf_reader_symbol_reader;
        t->sym_class = SYM_CLASS_TYPE;
        t->frame = STACK_NO_FRAME;
        t->ctx = s->ctx != nullptr ? context_get_group(s->ctx, CONTEXT_GROUP_SYMBOLS) : nullptr;
        // With no base set, dimension carries the class, which elf_reader_get_symbol_type_class
        // reads back. The size is the context's word size, or 8 without a context.
        t->dimension = TYPE_CLASS_CARDINAL;
        t->pseudo_size = s->ctx != nullptr ? context_word_size(s->ctx) : 8;
        *index_type = symbol_of(t);
        return 0;
    }
    if (s->obj == nullptr || s->sym_class == SYM_CLASS_FUNCTION)
        return wrong_kind();
    if (elf_unpack_symbol(s) < 0)
        return -1;
    int rc = 0;
    if (trapped([&] {
            ObjectInfo *t = get_original_type(s->obj);
            if (t == nullptr) {
                rc = no_debug_info();
                return;
            }
            if (t->tag == DW_TAG_array_type) {
                // Each child of the array type describes the index of one dimension. For int
                // a[2][3] at dimension 1, the loop stops at the second child. Running out of
                // children means the symbol's dimension does not exist in this array.
                unsigned n = 0;
                ObjectInfo *c = get_dwarf_children(t);
                for (; c != nullptr && n < s->dimension; c = c->sibling)
                    n++;
                if (c == nullptr) {
                    rc = wrong_kind();
                    return;
                }
                *index_type = die_symbol(s, c);
                return;
            }
            if (t->tag == DW_TAG_string_type) {
                ElfReaderSymbol *p =
                    static_cast<ElfReaderSymbol *>(tmp_alloc_zero(sizeof(ElfReaderSymbol)));
                p->reader = &elf_reader_symbol_reader;
                p->sym_class = SYM_CLASS_TYPE;
                p->frame = STACK_NO_FRAME;
                p->ctx = context_get_group(elf_sym_ctx(), CONTEXT_GROUP_SYMBOLS);
                p->dimension = TYPE_CLASS_CARDINAL;
                // Here the size comes from the unit that describes the string, not from the
                // context's word size.
                p->pseudo_size = t->unit != nullptr ? t->unit->desc.address_size : 8;
                *index_type = symbol_of(p);
                return;
            }
            rc = wrong_kind();
        }) < 0)
        return -1;
    return rc;
}

// Finds the entry that encloses the symbol: the class of a member, the function or unit of a
// variable, or the class a pointer to member belongs to.
int elf_reader_get_symbol_container(const Symbol *sym, Symbol **container) {
    ElfReaderSymbol *s = elf_symbol_of(sym);
    *container = nullptr;
    ElfReaderSymbol *holder = s;
    // A made-up type has no DIE, so its base links are followed to the first symbol that has one:
    // a pointer to a pointer to S takes two hops to S. Other symbols without a DIE stop at once,
    // and the query fails.
    for (unsigned i = 0; holder != nullptr && holder->obj == nullptr && i < max_type_chain; i++)
        holder = s->sym_class == SYM_CLASS_TYPE ? holder->base : nullptr;
    if (holder == nullptr || holder->obj == nullptr)
        return no_debug_info();
    if (elf_unpack_symbol(holder) < 0)
        return -1;
    ObjectInfo *obj = holder->obj;
    ObjectInfo *result = nullptr;
    int rc = 0;
    if (trapped([&] {
            ObjectInfo *t = s->sym_class == SYM_CLASS_TYPE ? get_original_type(obj) : nullptr;
            // The container of a pointer to member is the class it points into, not the scope it
            // was declared in. An absent attribute and an unreadable one both end in the same
            // error.
            if (t != nullptr && t->tag == 0x1f) {
                ObjectInfo *c = nullptr;
                Trap inner;
                if (!trap_run(&inner, [&] { c = reference(t, at_containing_type); }) ||
                    c == nullptr)
                    str_exception(ERR_INV_DWARF, "Invalid AT_containing_type attribute");
                result = c;
                return;
            }
            ObjectInfo *parent = get_dwarf_parent(obj);
            if (parent != nullptr && parent->tag != DW_TAG_compile_unit) {
                result = parent;
                return;
            }
            if (parent != nullptr) {
                // A definition at unit level belongs where its declaration is.
                ObjectInfo *link = obj;
                // A method defined outside its class has the unit as parent, but its specification
                // names the declaration inside the class, so the class is the result. An abstract
                // origin is followed first, because the specification may be on that entry and not
                // on obj.
                if (obj->flags & DOIF_abstract_origin) {
                    ObjectInfo *o = reference(link, DW_AT_abstract_origin);
                    if (o != nullptr)
                        link = o;
                }
                if (link->flags & DOIF_specification) {
                    ObjectInfo *o = reference(link, DW_AT_specification);
                    if (o != nullptr)
                        link = o;
                }
                // If no link was followed, or the linked entry has no parent, the unit stays the
                // container.
                ObjectInfo *p = link != obj ? get_dwarf_parent(link) : nullptr;
                result = p != nullptr ? p : parent;
                return;
            }
            if (obj->tag >= 0x2000 && obj->tag <= 0x20FF && obj->unit != nullptr) {
                result = obj->unit->unit_object;
                return;
            }
            // A unit has nothing around it: the result is 0 with *container NULL. Other entries
            // without a parent are an error.
            if (obj->tag != DW_TAG_compile_unit)
                rc = wrong_kind();
        }) < 0)
        return -1;
    if (rc < 0 || result == nullptr)
        return rc;
    ElfReaderSymbol *c = nullptr;
    elf_object2symbol(nullptr, result, &c);
    *container = symbol_of(c);
    return 0;
}

// Fills in scales, bit stride and linkage name. Symbols with a base and types without a DIE keep
// the cleared defaults and succeed.
int elf_reader_get_symbol_props(const Symbol *sym, SymbolProperties *props) {
    ElfReaderSymbol *s = elf_symbol_of(sym);
    *props = SymbolProperties{};
    if (s->base != nullptr || (s->obj == nullptr && s->sym_class == SYM_CLASS_TYPE))
        return 0;
    if (elf_unpack_symbol(s) < 0)
        return -1;
    if (s->obj == nullptr)
        return 0;
    return trapped([&] {
        ObjectInfo *o = s->obj;
        // Reads a number if the attribute exists and leaves *out alone otherwise, which is why v
        // is set to 0 before each use. The inner Trap absorbs only "not found"; other errors go on
        // to the outer trapped and fail the query, unlike in own_constant.
        auto constant = [&](uint16_t attr, int64_t *out) {
            Trap t;
            int64_t v = 0;
            bool found = false;
            if (trap_run(&t, [&] {
                    PropertyValue pv = {};
                    found = find_dwarf_object_property(elf_sym_ctx(), elf_sym_frame(), o, attr, &pv);
                    if (found)
                        v = static_cast<int64_t>(get_numeric_property_value(&pv));
                })) {
                if (found)
                    *out = v;
            } else if (get_error_code(t.error) != ERR_SYM_NOT_FOUND) {
                exception(t.error);
            }
        };
        int64_t v = 0;
        if (o->tag == DW_TAG_base_type) {
            v = 0;
            constant(at_binary_scale, &v);
            props->binary_scale = static_cast<int32_t>(v);
            v = 0;
            constant(at_decimal_scale, &v);
            props->decimal_scale = static_cast<int32_t>(v);
        } else if (o->tag == DW_TAG_array_type) {
            v = 0;
            constant(at_bit_stride_, &v);
            props->bit_stride = static_cast<uint32_t>(v);
        }
        const char *linkage = elf_linkage_name(o);
        // elf_linkage_name falls back to the plain name, so an equal string says nothing new and
        // is dropped. For a C function main both are "main" and no linkage name is set; a C++
        // function f with linkage name _Z1fv gets one.
        if (linkage != nullptr && (o->name == nullptr || strcmp(linkage, o->name) != 0))
            props->linkage_name = linkage;
    });
}
