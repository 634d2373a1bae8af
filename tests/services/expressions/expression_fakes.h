// A fake symbol reader and fake target memory for the expression evaluator's tests and its fuzz
// target: a scope of named types (the standard types, a struct, an enum, typedefs that may loop)
// answered by one SymbolReader table, pointer and array types made on request, and a block of
// memory at a fixed address read through a LocationAccess record.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "framework/context.h"
#include "framework/errors.h"
#include "framework/loc_expr.h"
#include "framework/myalloc.h"
#include "services/expressions/expression_value.h"
#include "services/symbols/symbols_mux.h"

namespace expr_fake {

struct FakeSymbol {
    SymbolReader *reader; // first, as every reader's symbol record
    const char *name;
    int sym_class;
    int type_class;
    uint64_t size;
    FakeSymbol *type; // the type a typedef or variable is defined from; NULL: itself
    FakeSymbol *base; // the element or pointed type
    uint64_t length;
    int64_t lower;
    uint32_t flags;
    uint32_t bit_stride;
    FakeSymbol *children[4]; // members of a struct, in order
    int child_cnt;
    int has_location; // variables: at address location; members: at owner + location
    uint64_t location;
};

constexpr int MAX_SYMBOLS = 64;
// Steps along a typedef chain before the reader reports a broken chain (as a real reader of
// crafted data would).
constexpr int MAX_CHAIN = 16;

struct Scope {
    FakeSymbol *symbols[MAX_SYMBOLS]; // the named symbols, found by name
    int count;
    FakeSymbol *owned[2 * MAX_SYMBOLS]; // every record made for the scope, freed by install
    int owned_count;
    DebugContext *ctx; // the context of every symbol's location
};

inline Scope *scope() {
    static Scope s;
    return &s;
}

inline int fail(int err) {
    errno = err;
    return -1;
}

inline FakeSymbol *fake(const Symbol *sym) {
    return reinterpret_cast<FakeSymbol *>(const_cast<Symbol *>(sym));
}

// The symbol a typedef chain ends at, or NULL for a chain that loops.
inline FakeSymbol *resolve(FakeSymbol *s) {
    for (int i = 0; i < MAX_CHAIN; i++) {
        if (s->type == nullptr || s->type == s)
            return s;
        s = s->type;
    }
    return nullptr;
}

inline int find_by_name(DebugContext *, int, uint64_t, const char *name, Symbol **sym);

inline SymbolReader *reader() {
    static SymbolReader r = {
        .find_symbol_by_name = find_by_name,
        .find_symbol_in_scope =
            [](DebugContext *ctx, int frame, uint64_t ip, Symbol *, const char *name,
               Symbol **sym) { return find_by_name(ctx, frame, ip, name, sym); },
        .find_symbol_by_addr = [](DebugContext *, int, uint64_t,
                                  Symbol **) { return fail(ERR_SYM_NOT_FOUND); },
        .find_next_symbol = [](Symbol **) { return fail(ERR_SYM_NOT_FOUND); },
        .enumerate_symbols = [](DebugContext *, int, EnumerateSymbolsCallBack,
                                void *) { return 0; },
        .symbol2id = [](const Symbol *) -> const char * {
            errno = ERR_UNSUPPORTED;
            return nullptr;
        },
        .id2symbol = [](const char *, Symbol **) { return fail(ERR_INV_CONTEXT); },
        .get_symbol_class =
            [](const Symbol *sym, int *c) {
                *c = fake(sym)->sym_class;
                return 0;
            },
        .get_symbol_type =
            [](const Symbol *sym, Symbol **type) {
                FakeSymbol *s = fake(sym);
                *type = reinterpret_cast<Symbol *>(s->type != nullptr ? s->type : s);
                return 0;
            },
        .get_symbol_type_class =
            [](const Symbol *sym, int *c) {
                FakeSymbol *s = resolve(fake(sym));
                if (s == nullptr)
                    return fail(ERR_INV_DWARF);
                *c = s->type_class;
                return 0;
            },
        .get_symbol_update_policy =
            [](const Symbol *, DebugContext **owner, int *policy) {
                *owner = nullptr;
                *policy = UPDATE_ON_MEMORY_MAP_CHANGES;
                return 0;
            },
        .get_symbol_name =
            [](const Symbol *sym, char **name) {
                *name = const_cast<char *>(fake(sym)->name);
                return 0;
            },
        .get_symbol_size =
            [](const Symbol *sym, uint64_t *size) {
                FakeSymbol *s = resolve(fake(sym));
                if (s == nullptr)
                    return fail(ERR_INV_DWARF);
                *size = s->size;
                return 0;
            },
        .get_symbol_base_type =
            [](const Symbol *sym, Symbol **base) {
                FakeSymbol *s = resolve(fake(sym));
                if (s == nullptr)
                    return fail(ERR_INV_DWARF);
                *base = reinterpret_cast<Symbol *>(s->base);
                return 0;
            },
        .get_symbol_index_type = [](const Symbol *, Symbol **) { return fail(ERR_UNSUPPORTED); },
        .get_symbol_container = [](const Symbol *, Symbol **) { return fail(ERR_UNSUPPORTED); },
        .get_symbol_length =
            [](const Symbol *sym, uint64_t *length) {
                FakeSymbol *s = resolve(fake(sym));
                if (s == nullptr)
                    return fail(ERR_INV_DWARF);
                *length = s->length;
                return 0;
            },
        .get_symbol_lower_bound =
            [](const Symbol *sym, int64_t *value) {
                FakeSymbol *s = resolve(fake(sym));
                if (s == nullptr)
                    return fail(ERR_INV_DWARF);
                *value = s->lower;
                return 0;
            },
        .get_symbol_children =
            [](const Symbol *sym, Symbol ***children, int *count) {
                FakeSymbol *s = resolve(fake(sym));
                if (s == nullptr)
                    return fail(ERR_INV_DWARF);
                *children = reinterpret_cast<Symbol **>(s->children);
                *count = s->child_cnt;
                return 0;
            },
        .get_symbol_flags =
            [](const Symbol *sym, uint32_t *flags) {
                *flags = fake(sym)->flags;
                return 0;
            },
        .get_symbol_props =
            [](const Symbol *sym, SymbolProperties *props) {
                memset(props, 0, sizeof(*props));
                props->bit_stride = fake(sym)->bit_stride;
                return 0;
            },
        .get_symbol_frame =
            [](const Symbol *, DebugContext **ctx, int *frame) {
                *ctx = scope()->ctx;
                *frame = -1;
                return 0;
            },
        .get_array_symbol =
            [](const Symbol *sym, uint64_t length, Symbol **ptr) {
                FakeSymbol *base = fake(sym);
                FakeSymbol *r = static_cast<FakeSymbol *>(tmp_alloc_zero(sizeof(FakeSymbol)));
                r->reader = reader();
                r->name = "";
                r->sym_class = SYM_CLASS_TYPE;
                r->base = base;
                if (length == 0) {
                    r->type_class = TYPE_CLASS_POINTER;
                    r->size = 8;
                } else {
                    FakeSymbol *e = resolve(base);
                    if (e == nullptr)
                        return fail(ERR_INV_DWARF);
                    r->type_class = TYPE_CLASS_ARRAY;
                    r->length = length;
                    // An array larger than the address space has no size.
                    if (e->size != 0 && length > UINT64_MAX / e->size)
                        return fail(ERR_INV_DATA_SIZE);
                    r->size = length * e->size;
                }
                *ptr = reinterpret_cast<Symbol *>(r);
                return 0;
            },
        .is_plt_section = [](DebugContext *, uint64_t) -> uint64_t { return 0; },
        .get_location_info =
            [](const Symbol *sym, LocationInfo **info) {
                FakeSymbol *s = fake(sym);
                if (!s->has_location)
                    return fail(ERR_SYM_NOT_FOUND);
                auto *i = static_cast<LocationInfo *>(tmp_alloc_zero(sizeof(LocationInfo)));
                auto *cmds = static_cast<LocationExpressionCommand *>(
                    tmp_alloc_zero(3 * sizeof(LocationExpressionCommand)));
                unsigned n = 0;
                if (s->sym_class == SYM_CLASS_TYPE) {
                    // A member pointer type: the object's address plus the member offset.
                    cmds[n].cmd = LOC_CMD_ARGUMENT;
                    cmds[n++].args.arg_no = 0;
                    cmds[n].cmd = LOC_CMD_ARGUMENT;
                    cmds[n++].args.arg_no = 1;
                    cmds[n++].cmd = LOC_CMD_ADD;
                    i->args_cnt = 2;
                } else {
                    bool member = s->sym_class == SYM_CLASS_REFERENCE;
                    if (member) {
                        cmds[n].cmd = LOC_CMD_ARGUMENT;
                        cmds[n++].args.arg_no = 0;
                    }
                    cmds[n].cmd = LOC_CMD_NUMBER;
                    cmds[n++].args.num = s->location;
                    if (member)
                        cmds[n++].cmd = LOC_CMD_ADD;
                    i->args_cnt = member ? 1 : 0;
                }
                i->value_cmds = cmds;
                i->value_cmds_cnt = n;
                i->value_cmds_max = 3;
                *info = i;
                return 0;
            },
        .get_funccall_info = [](const Symbol *, const Symbol **, unsigned,
                                FunctionCallInfo **) { return fail(ERR_UNSUPPORTED); },
        .get_stack_tracing_info =
            [](DebugContext *, uint64_t, StackTracingInfo **info) {
                *info = nullptr;
                return 0;
            },
        .get_symbol_file_info =
            [](DebugContext *, uint64_t, SymbolFileInfo **info) {
                *info = nullptr;
                return 0;
            },
        .get_context_isa =
            [](DebugContext *, uint64_t ip, const char **isa, uint64_t *addr, uint64_t *size) {
                *isa = nullptr;
                *addr = ip;
                *size = 1;
                return 0;
            },
        .reader_is_valid = [](DebugContext *, uint64_t) { return 1; },
        .index = 0,
    };
    return &r;
}

inline int find_by_name(DebugContext *, int, uint64_t, const char *name, Symbol **sym) {
    Scope *sc = scope();
    for (int i = 0; i < sc->count; i++) {
        if (sc->symbols[i]->name != nullptr && strcmp(sc->symbols[i]->name, name) == 0) {
            *sym = reinterpret_cast<Symbol *>(sc->symbols[i]);
            return 0;
        }
    }
    return fail(ERR_SYM_NOT_FOUND);
}

// A record of the scope, freed by the next install.
inline FakeSymbol *new_symbol() {
    Scope *sc = scope();
    auto *s = static_cast<FakeSymbol *>(loc_alloc_zero(sizeof(FakeSymbol)));
    s->reader = reader();
    if (sc->owned_count < 2 * MAX_SYMBOLS)
        sc->owned[sc->owned_count++] = s;
    return s;
}

// A named type of the scope.
inline FakeSymbol *add_type(const char *name, int type_class, uint64_t size, uint32_t flags = 0) {
    Scope *sc = scope();
    FakeSymbol *s = new_symbol();
    s->name = name;
    s->sym_class = SYM_CLASS_TYPE;
    s->type_class = type_class;
    s->size = size;
    s->flags = flags;
    if (sc->count < MAX_SYMBOLS)
        sc->symbols[sc->count++] = s;
    return s;
}

inline Symbol *sym(FakeSymbol *s) {
    return reinterpret_cast<Symbol *>(s);
}

// A variable of the scope at a target address.
inline FakeSymbol *add_var(const char *name, FakeSymbol *type, uint64_t address) {
    FakeSymbol *v = add_type(name, 0, 0);
    v->sym_class = SYM_CLASS_VALUE;
    v->type = type;
    v->has_location = 1;
    v->location = address;
    return v;
}

// A member of a struct at an offset; name NULL for an anonymous member.
inline FakeSymbol *add_member(FakeSymbol *owner, const char *name, FakeSymbol *type,
                              uint64_t offset) {
    FakeSymbol *m = new_symbol();
    m->name = name;
    m->sym_class = SYM_CLASS_REFERENCE;
    m->type = type;
    m->has_location = 1;
    m->location = offset;
    if (owner->child_cnt < 4)
        owner->children[owner->child_cnt++] = m;
    return m;
}

inline FakeSymbol *pointer_to(FakeSymbol *base) {
    FakeSymbol *p = new_symbol();
    p->name = "";
    p->sym_class = SYM_CLASS_TYPE;
    p->type_class = TYPE_CLASS_POINTER;
    p->size = 8;
    p->base = base;
    return p;
}

// The standard types of x86-64 C, an enum, two typedefs that name each other, a struct S {int a;
// int b;} with the variable g at 0x1000 and the pointer p at 0x1030, and a struct C whose
// anonymous member is a C itself (with the variable c at 0x1000), the member pointer type
// "int S::*" and "complex double".
inline void add_standard_types() {
    add_type("char", TYPE_CLASS_INTEGER, 1);
    add_type("wchar_t", TYPE_CLASS_INTEGER, 4);
    FakeSymbol *int_type = add_type("int", TYPE_CLASS_INTEGER, 4);
    add_type("unsigned int", TYPE_CLASS_CARDINAL, 4);
    add_type("long int", TYPE_CLASS_INTEGER, 8);
    add_type("unsigned long int", TYPE_CLASS_CARDINAL, 8);
    add_type("long unsigned int", TYPE_CLASS_CARDINAL, 8);
    add_type("unsigned char", TYPE_CLASS_CARDINAL, 1);
    add_type("short", TYPE_CLASS_INTEGER, 2);
    add_type("float", TYPE_CLASS_REAL, 4);
    add_type("double", TYPE_CLASS_REAL, 8);
    add_type("size_t", TYPE_CLASS_CARDINAL, 8);
    FakeSymbol *s = add_type("S", TYPE_CLASS_COMPOSITE, 8, SYM_FLAG_STRUCT_TYPE);
    add_member(s, "a", int_type, 0);
    add_member(s, "b", int_type, 4);
    add_var("g", s, 0x1000);
    add_var("p", pointer_to(s), 0x1030);
    FakeSymbol *c = add_type("C", TYPE_CLASS_COMPOSITE, 4, SYM_FLAG_STRUCT_TYPE);
    add_member(c, "x", int_type, 0);
    add_member(c, nullptr, c, 0);
    add_var("c", c, 0x1000);
    FakeSymbol *mp = add_type("int S::*", TYPE_CLASS_MEMBER_PTR, 8);
    mp->base = int_type;
    mp->has_location = 1;
    add_type("complex double", TYPE_CLASS_COMPLEX, 16);
    add_type("E", TYPE_CLASS_ENUMERATION, 4, SYM_FLAG_ENUM_TYPE);
    add_type("T<int, char*>", TYPE_CLASS_INTEGER, 2);
    FakeSymbol *a = add_type("loop_a", TYPE_CLASS_INTEGER, 4, SYM_FLAG_TYPEDEF);
    FakeSymbol *b = add_type("loop_b", TYPE_CLASS_INTEGER, 4, SYM_FLAG_TYPEDEF);
    a->type = b;
    b->type = a;
    add_var("loop", a, 0x1000);
}

// Registers the reader with an empty or a standard scope; locations are evaluated in ctx.
inline void install(bool standard_types, DebugContext *ctx = nullptr) {
    symbols_mux_reset();
    Scope *sc = scope();
    for (int i = 0; i < sc->owned_count; i++)
        loc_free(sc->owned[i]);
    sc->owned_count = 0;
    sc->count = 0;
    sc->ctx = ctx;
    add_symbols_reader(reader());
    if (standard_types)
        add_standard_types();
}

// Target memory: size bytes at base; reads outside fail with ERR_INV_ADDRESS.
struct Memory {
    uint64_t base;
    uint8_t *bytes;
    size_t size;
};

inline Memory *memory() {
    static Memory m;
    return &m;
}

inline int read_mem(void *, DebugContext *, uint64_t addr, void *buf, size_t size) {
    Memory *m = memory();
    if (addr < m->base || addr - m->base > m->size || size > m->size - (addr - m->base))
        return fail(ERR_INV_ADDRESS);
    memcpy(buf, m->bytes + (addr - m->base), size);
    return 0;
}

inline int no_write(void *, DebugContext *, uint64_t, const void *, size_t) {
    return fail(ERR_UNSUPPORTED);
}

inline int no_regs(void *, DebugContext *, StackFrame *, RegisterDefinition *, size_t, size_t,
                   uint8_t *) {
    return fail(ERR_UNSUPPORTED);
}

inline int no_reg_write(void *, DebugContext *, StackFrame *, RegisterDefinition *, size_t, size_t,
                        const uint8_t *) {
    return fail(ERR_UNSUPPORTED);
}

inline const LocationAccess *access() {
    static const LocationAccess a = {
        .read_mem = read_mem,
        .write_mem = no_write,
        .read_reg = no_regs,
        .write_reg = no_reg_write,
        .data = nullptr,
    };
    return &a;
}

// A process context whose memory may be read while it runs, so that no stop is needed.
inline DebugContext *context(const char *id) {
    DebugContext *ctx = create_context(id);
    ctx->memory_access = MEM_ACCESS_RD_RUNNING | MEM_ACCESS_RD_STOP;
    ctx->process = ctx;
    return ctx;
}

} // namespace expr_fake
