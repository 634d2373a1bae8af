// Names, symbol values and member access of the expression evaluator on a fake symbol reader: the
// lookup order (resolvers before registers and symbols, the built-in names), the choice among
// overloads, member access into anonymous unions and bases, bit fields read from bytes, pointers,
// data locations, and type cycles in the debug data, which must end with an error, never hang.
// The fake process has no memory: values in target memory are checked by their address without
// loading them, and values with bytes come from constant-value locations.
#include "services/expressions/expression_identifiers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "framework/context.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/loc_expr.h"
#include "framework/myalloc.h"
#include "services/expressions/expressions.h"
#include "services/symbols/symbols_mux.h"

namespace {

SymbolReader fake_reader_table;
DebugContext fake_ctx;

// One symbol of the fake debug data.
struct FakeSym {
    SymbolReader *reader = &fake_reader_table; // every reader's record begins with its table
    std::string name;                          // "" for anonymous members and bases
    int sym_class = SYM_CLASS_TYPE;
    int type_class = TYPE_CLASS_UNKNOWN; // of a type; values take their type's
    FakeSym *type = nullptr;             // a value's type; a type's definition (NULL: itself)
    FakeSym *base = nullptr;             // pointer and array base type
    uint64_t size = 0;                   // of a type; values take their type's
    uint32_t flags = 0;
    std::vector<FakeSym *> children;
    SymbolProperties props = {};
    // The location: none, an address, a member offset from the owner's address (with an
    // optional bit piece), constant bytes, or a data location (the owner's address plus num).
    enum { NONE, ADDRESS, MEMBER, BYTES, DATA } loc = NONE;
    uint64_t num = 0;
    uint32_t bit_offs = 0, bit_size = 0;
    std::vector<uint8_t> bytes;
    int error = 0; // nonzero: the reader fails searches for this name with it
};

std::deque<FakeSym> syms;       // every symbol of the test
std::vector<FakeSym *> globals; // what searches by name find, in order
std::vector<FakeSym *> pending; // the candidates find_next_symbol still has

FakeSym *of(const Symbol *s) {
    return reinterpret_cast<FakeSym *>(const_cast<Symbol *>(s));
}
Symbol *sym(FakeSym *s) {
    return reinterpret_cast<Symbol *>(s);
}

int found(const std::vector<FakeSym *> &list, const char *name, Symbol **out) {
    pending.clear();
    for (FakeSym *s : list) {
        if (s->name != name)
            continue;
        if (s->error != 0) {
            errno = s->error;
            return -1;
        }
        pending.push_back(s);
    }
    if (pending.empty()) {
        errno = ERR_SYM_NOT_FOUND;
        return -1;
    }
    *out = sym(pending.front());
    pending.erase(pending.begin());
    return 0;
}

int fake_by_name(DebugContext *, int, uint64_t, const char *name, Symbol **out) {
    return found(globals, name, out);
}
int fake_in_scope(DebugContext *, int, uint64_t, Symbol *scope, const char *name, Symbol **out) {
    return found(scope != nullptr ? of(scope)->children : globals, name, out);
}
int fake_next(Symbol **out) {
    if (pending.empty()) {
        errno = ERR_SYM_NOT_FOUND;
        return -1;
    }
    *out = sym(pending.front());
    pending.erase(pending.begin());
    return 0;
}
const char *fake_symbol2id(const Symbol *s) {
    for (size_t i = 0; i < syms.size(); i++) {
        if (&syms[i] == of(s))
            return tmp_printf("F%zu", i);
    }
    errno = ERR_INV_CONTEXT;
    return nullptr;
}
int fake_id2symbol(const char *id, Symbol **out) {
    if (id[0] != 'F') {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    *out = sym(&syms.at(std::stoul(id + 1)));
    return 0;
}
int fake_class(const Symbol *s, int *c) {
    *c = of(s)->sym_class;
    return 0;
}
int fake_type(const Symbol *s, Symbol **t) {
    FakeSym *f = of(s);
    *t = f->type != nullptr ? sym(f->type) : f->sym_class == SYM_CLASS_TYPE ? sym(f) : nullptr;
    return 0;
}
// Values and typedefs take their type's class and size; a cycle of typedefs has neither.
FakeSym *defining(FakeSym *f) {
    for (int i = 0; i < 8 && f->type != nullptr; i++)
        f = f->type;
    return f;
}
int fake_type_class(const Symbol *s, int *c) {
    *c = defining(of(s))->type_class;
    return 0;
}
int fake_size(const Symbol *s, uint64_t *size) {
    *size = defining(of(s))->size;
    return 0;
}
int fake_name(const Symbol *s, char **name) {
    *name = of(s)->name.empty() ? nullptr : tmp_strdup(of(s)->name.c_str());
    return 0;
}
int fake_base(const Symbol *s, Symbol **b) {
    *b = of(s)->base != nullptr ? sym(of(s)->base) : nullptr;
    return 0;
}
int fake_children(const Symbol *s, Symbol ***list, int *cnt) {
    FakeSym *f = defining(of(s));
    *cnt = static_cast<int>(f->children.size());
    // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of symbol pointers
    *list = static_cast<Symbol **>(tmp_alloc(sizeof(Symbol *) * (f->children.size() + 1)));
    for (size_t i = 0; i < f->children.size(); i++)
        (*list)[i] = sym(f->children[i]);
    return 0;
}
int fake_flags(const Symbol *s, uint32_t *flags) {
    *flags = of(s)->flags;
    return 0;
}
int fake_props(const Symbol *s, SymbolProperties *p) {
    *p = of(s)->props;
    return 0;
}
int fake_frame(const Symbol *, DebugContext **ctx, int *frame) {
    *ctx = &fake_ctx;
    *frame = STACK_NO_FRAME;
    return 0;
}
int fake_location(const Symbol *s, LocationInfo **out) {
    FakeSym *f = of(s);
    if (f->loc == FakeSym::NONE) {
        errno = ERR_SYM_NOT_FOUND;
        return -1;
    }
    LocationInfo *info = static_cast<LocationInfo *>(tmp_alloc_zero(sizeof(LocationInfo)));
    auto *c = static_cast<LocationExpressionCommand *>(
        tmp_alloc_zero(sizeof(LocationExpressionCommand) * 4));
    unsigned n = 0;
    switch (f->loc) {
    case FakeSym::ADDRESS:
        c[n].cmd = LOC_CMD_NUMBER;
        c[n++].args.num = f->num;
        break;
    case FakeSym::MEMBER:
    case FakeSym::DATA:
        info->args_cnt = 1;
        c[n].cmd = LOC_CMD_ARGUMENT;
        c[n++].args.arg_no = 0;
        c[n].cmd = LOC_CMD_NUMBER;
        c[n++].args.num = f->num;
        c[n++].cmd = LOC_CMD_ADD;
        if (f->bit_size != 0) {
            c[n].cmd = LOC_CMD_PIECE;
            c[n].args.piece.bit_offs = f->bit_offs;
            c[n++].args.piece.bit_size = f->bit_size;
        }
        break;
    case FakeSym::BYTES:
        c[n].cmd = LOC_CMD_PIECE;
        c[n].args.piece.value = f->bytes.data();
        c[n].args.piece.value_size = f->bytes.size();
        c[n++].args.piece.bit_size = static_cast<uint32_t>(f->bytes.size() * 8);
        break;
    case FakeSym::NONE:
        break;
    }
    info->value_cmds = c;
    info->value_cmds_cnt = n;
    *out = info;
    return 0;
}

// Pointer (length 0) and array types made on the fly, as readers make them for casts.
int fake_array_symbol(const Symbol *s, uint64_t length, Symbol **out) {
    syms.emplace_back();
    FakeSym *a = &syms.back();
    a->type_class = length == 0 ? TYPE_CLASS_POINTER : TYPE_CLASS_ARRAY;
    a->base = of(s);
    a->size = length == 0 ? 8 : length * defining(of(s))->size;
    *out = sym(a);
    return 0;
}
int fake_length(const Symbol *s, uint64_t *length) {
    FakeSym *f = defining(of(s));
    const uint64_t elem = f->base != nullptr ? defining(f->base)->size : 0;
    *length = elem != 0 ? f->size / elem : 0;
    return 0;
}
int fake_lower_bound(const Symbol *, int64_t *value) {
    *value = 0;
    return 0;
}
int fake_none(const Symbol *, Symbol **out) {
    *out = nullptr;
    return 0;
}
int fake_unsupported() {
    errno = ERR_UNSUPPORTED;
    return -1;
}

class ExpressionIdentifiersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ini_events_queue();
        symbols_mux_reset();
        expression_identifiers_reset();
        syms.clear();
        globals.clear();
        pending.clear();
        memset(&fake_ctx, 0, sizeof fake_ctx);
        strcpy(fake_ctx.id, "P12.13");
        fake_ctx.process = &fake_ctx;
        fake_ctx.stopped = 1;
        fake_reader_table = SymbolReader{};
        SymbolReader &r = fake_reader_table;
        r.find_symbol_by_name = fake_by_name;
        r.find_symbol_in_scope = fake_in_scope;
        r.find_next_symbol = fake_next;
        r.symbol2id = fake_symbol2id;
        r.id2symbol = fake_id2symbol;
        r.get_symbol_class = fake_class;
        r.get_symbol_type = fake_type;
        r.get_symbol_type_class = fake_type_class;
        r.get_symbol_name = fake_name;
        r.get_symbol_size = fake_size;
        r.get_symbol_base_type = fake_base;
        r.get_symbol_children = fake_children;
        r.get_symbol_flags = fake_flags;
        r.get_symbol_props = fake_props;
        r.get_symbol_frame = fake_frame;
        r.get_location_info = fake_location;
        r.get_array_symbol = fake_array_symbol;
        r.get_symbol_length = fake_length;
        r.get_symbol_lower_bound = fake_lower_bound;
        r.get_symbol_index_type = fake_none;
        r.get_symbol_container = fake_none;
        r.find_symbol_by_addr = [](DebugContext *, int, uint64_t, Symbol **) {
            return fake_unsupported();
        };
        r.enumerate_symbols = [](DebugContext *, int, EnumerateSymbolsCallBack, void *) {
            return 0;
        };
        r.get_symbol_update_policy = [](const Symbol *, DebugContext **owner, int *policy) {
            *owner = &fake_ctx;
            *policy = UPDATE_ON_MEMORY_MAP_CHANGES;
            return 0;
        };
        r.is_plt_section = [](DebugContext *, uint64_t) -> uint64_t { return 0; };
        r.get_funccall_info = [](const Symbol *, const Symbol **, unsigned, FunctionCallInfo **) {
            return fake_unsupported();
        };
        r.get_stack_tracing_info = [](DebugContext *, uint64_t, StackTracingInfo **info) {
            *info = nullptr;
            return 0;
        };
        r.get_symbol_file_info = [](DebugContext *, uint64_t, SymbolFileInfo **info) {
            *info = nullptr;
            return 0;
        };
        r.get_context_isa = [](DebugContext *, uint64_t, const char **, uint64_t *, uint64_t *) {
            return 0;
        };
        r.reader_is_valid = [](DebugContext *, uint64_t) { return 1; };
        add_symbols_reader(&fake_reader_table);
        build_types();
    }
    void TearDown() override {
        symbols_mux_reset();
        expression_identifiers_reset();
    }

    FakeSym *add(FakeSym s) {
        syms.push_back(std::move(s));
        return &syms.back();
    }
    FakeSym *type(const char *name, int type_class, uint64_t size, uint32_t flags = 0) {
        FakeSym s;
        s.name = name;
        s.type_class = type_class;
        s.size = size;
        s.flags = flags;
        return add(s);
    }
    FakeSym *member(FakeSym *owner, const char *name, FakeSym *t, uint64_t offset,
                    uint32_t bit_offs = 0, uint32_t bit_size = 0) {
        FakeSym s;
        s.name = name;
        s.sym_class = SYM_CLASS_REFERENCE;
        s.type = t;
        s.loc = FakeSym::MEMBER;
        s.num = offset;
        s.bit_offs = bit_offs;
        s.bit_size = bit_size;
        s.flags = SYM_FLAG_MEMBER;
        FakeSym *m = add(s);
        owner->children.push_back(m);
        return m;
    }
    // A global variable at an address, or with constant bytes.
    FakeSym *global(const char *name, FakeSym *t, uint64_t addr, std::vector<uint8_t> bytes = {}) {
        FakeSym s;
        s.name = name;
        s.sym_class = SYM_CLASS_REFERENCE;
        s.type = t;
        s.num = addr;
        s.loc = bytes.empty() ? FakeSym::ADDRESS : FakeSym::BYTES;
        s.bytes = std::move(bytes);
        FakeSym *g = add(s);
        globals.push_back(g);
        return g;
    }

    // int; struct S { union { int x; float f; }; int a; int x; } with an unnamed base B { int
    // b; } after them; a bit-field record; pointers.
    void build_types() {
        int_t = type("int", TYPE_CLASS_INTEGER, 4);
        globals.push_back(int_t);
        FakeSym *flt = type("float", TYPE_CLASS_REAL, 4);
        FakeSym *u = type("", TYPE_CLASS_COMPOSITE, 4, SYM_FLAG_UNION_TYPE);
        member(u, "x", int_t, 0);
        member(u, "f", flt, 0);
        FakeSym *b = type("B", TYPE_CLASS_COMPOSITE, 4, SYM_FLAG_STRUCT_TYPE);
        member(b, "b", int_t, 0);
        s_t = type("S", TYPE_CLASS_COMPOSITE, 16, SYM_FLAG_STRUCT_TYPE);
        member(s_t, "", u, 0);
        member(s_t, "a", int_t, 4);
        member(s_t, "x", int_t, 8);
        member(s_t, "", b, 12);
        // A static member: no member flag, an address of its own.
        FakeSym st;
        st.name = "st";
        st.sym_class = SYM_CLASS_REFERENCE;
        st.type = int_t;
        st.loc = FakeSym::ADDRESS;
        st.num = 0x9000;
        s_t->children.push_back(add(st));
        // struct Bits { unsigned lo : 3; int level : 5; } in one byte, then an int.
        FakeSym *uns = type("unsigned int", TYPE_CLASS_CARDINAL, 4);
        bits_t = type("Bits", TYPE_CLASS_COMPOSITE, 8, SYM_FLAG_STRUCT_TYPE);
        member(bits_t, "lo", uns, 0, 0, 3);
        member(bits_t, "level", int_t, 0, 3, 5);
        member(bits_t, "n", int_t, 4);
        ptr_s = type("", TYPE_CLASS_POINTER, 8);
        ptr_s->base = s_t;
    }

    // Evaluates text in the fake process without loading; "" on success, else the error text.
    std::string eval(const char *text, Value *v, int load = 0) {
        *v = Value{};
        if (evaluate_expression(&fake_ctx, STACK_NO_FRAME, 0, text, load, v) == 0)
            return "";
        return errno_to_str(errno);
    }
    int64_t number(const char *text) {
        Value v;
        EXPECT_EQ(eval(text, &v, 1), "") << text;
        int64_t n = 0;
        EXPECT_EQ(value_to_signed(&v, &n), 0) << text;
        return n;
    }

    FakeSym *int_t = nullptr, *s_t = nullptr, *bits_t = nullptr, *ptr_s = nullptr;
};

std::vector<uint8_t> le32(uint32_t n) {
    return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
            static_cast<uint8_t>(n >> 24)};
}

int shadow_callback(DebugContext *, int, char *name, Value *v) {
    if (strcmp(name, "shadow") != 0 && strcmp(name, "$rsp") != 0)
        return 0;
    v->type_class = TYPE_CLASS_INTEGER;
    const int32_t n = 42;
    set_value(v, &n, sizeof n, 0);
    return 1;
}
int declining_callback(DebugContext *, int, char *, Value *v) {
    // Leaves a mark that a later resolver must not see.
    v->size = 99;
    return 0;
}

TEST_F(ExpressionIdentifiersTest, LookupOrderAndBuiltInNames) {
    global("shadow", int_t, 0, le32(7));
    global("plain", int_t, 0, le32(5));
    global("$named", int_t, 0, le32(6));
    global("$relocate:a:bc:1F", int_t, 0, le32(31));
    add_identifier_callback(declining_callback);
    add_identifier_callback(shadow_callback);
    struct Row {
        const char *text;
        int64_t value;
    } rows[] = {
        {"shadow", 42}, // the resolver shadows the variable of the same name
        {"plain", 5},   // a name no resolver knows goes on to the readers
        {"$named", 6},  // not a register: the readers are asked
        {"$relocate(0x1f, \"a\", \"bc\")", 31},
        {"$relocate(0x1f, \"a\", \"bc\") + 1", 32},
        {"sizeof $relocate(0x10)", 8}, // outside mode 0: a pointer, nothing looked up
        {"0 && nope", 0},              // a skipped operand's names are not looked up
        {"1 || nope", 1},
        {"1 ? 2 : nope", 2},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(number(r.text), r.value);
    }
    // "$thread": the context's ID and its terminating zero.
    Value v;
    ASSERT_EQ(eval("$thread", &v, 1), "");
    EXPECT_EQ(v.type_class, TYPE_CLASS_ARRAY);
    ASSERT_EQ(v.size, 7u);
    EXPECT_EQ(memcmp(v.bytes, "P12.13", 7), 0);
    EXPECT_TRUE(v.is_constant);
}

TEST_F(ExpressionIdentifiersTest, LookupErrors) {
    FakeSym *broken = global("broken", int_t, 0);
    broken->error = ERR_INV_DWARF;
    struct Row {
        const char *text;
        const char *error; // a part of the message
    } rows[] = {
        {"nope", "Undefined identifier 'nope'"},
        {"broken", "Cannot read symbol data"},
        {"broken", "Error reading DWARF data"}, // the reader's own message follows
        {"$relocate(1, \"a\", \"b\", \"c\")", "Too many arguments"},
        {"$relocate(1, \"a\"", "Missing ')'"},
        {"$relocate(1, \"a\", \"b\")", "Cannot read symbol data"},
        {"${nosuchid}", "Symbol not found: nosuchid"},
        {"$nosuchregister", "Undefined identifier '$nosuchregister'"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        Value v;
        EXPECT_NE(eval(r.text, &v).find(r.error), std::string::npos) << eval(r.text, &v);
    }
}

TEST_F(ExpressionIdentifiersTest, DataCacheMissesStayMisses) {
    // A reader whose data is not there yet: the evaluation ends with the bare miss, so that the
    // transaction runs again, whether the name is plain or names a member's owner.
    global("later", int_t, 0)->error = ERR_CACHE_MISS;
    for (const char *text : {"later", "later + 1", "later.a", "1 + later"}) {
        SCOPED_TRACE(text);
        Value v;
        errno = 0;
        EXPECT_EQ(evaluate_expression(&fake_ctx, STACK_NO_FRAME, 0, text, 1, &v), -1);
        EXPECT_EQ(errno, ERR_CACHE_MISS);
    }
}

TEST_F(ExpressionIdentifiersTest, QualifiedNamesAndIDs) {
    FakeSym *ns = type("ns", TYPE_CLASS_UNKNOWN, 0);
    ns->sym_class = SYM_CLASS_NAMESPACE;
    globals.push_back(ns);
    FakeSym *inner = add(FakeSym{});
    inner->name = "inner";
    inner->sym_class = SYM_CLASS_REFERENCE;
    inner->type = int_t;
    inner->loc = FakeSym::BYTES;
    inner->bytes = le32(77);
    ns->children.push_back(inner);
    EXPECT_EQ(number("ns::inner"), 77);
    // The same variable by its SymbolID.
    const std::string id = symbol2id(sym(inner));
    EXPECT_EQ(number(("${" + id + "}").c_str()), 77);
    EXPECT_EQ(number(("${" + id + "} * 2").c_str()), 154);
    Value v;
    EXPECT_NE(eval("ns::missing", &v).find("Undefined identifier 'missing'"), std::string::npos);
    EXPECT_NE(eval("ns::", &v).find("Identifier expected"), std::string::npos);
}

TEST_F(ExpressionIdentifiersTest, OverloadChoice) {
    // A struct tag and a variable of the same name: a plain name means the variable even though
    // the type comes first; the struct keyword asks for the type.
    FakeSym *tag_t = type("tag", TYPE_CLASS_COMPOSITE, 24, SYM_FLAG_STRUCT_TYPE);
    globals.push_back(tag_t);
    FakeSym *tag_v = global("tag", int_t, 0, le32(3));
    Value v;
    ASSERT_EQ(eval("tag", &v, 1), "");
    EXPECT_EQ(of(v.symbol), tag_v);
    ASSERT_NE(v.overloads, nullptr);
    EXPECT_EQ(of(v.overloads[0]), tag_t);
    EXPECT_EQ(of(v.overloads[1]), tag_v);
    EXPECT_EQ(v.overloads[2], nullptr);
    EXPECT_EQ(number("sizeof(struct tag)"), 24);
    // A variable before a union type of the same name: "union" finds the union; "struct" must
    // not take the union for the struct it asks for, though it matches better than the
    // variable.
    global("utag", int_t, 0, le32(4));
    FakeSym *utag_t = type("utag", TYPE_CLASS_COMPOSITE, 12, SYM_FLAG_UNION_TYPE);
    globals.push_back(utag_t);
    EXPECT_EQ(number("sizeof(union utag)"), 12);
    EXPECT_NE(eval("sizeof(struct utag)", &v).find("Type 'utag' not found"), std::string::npos)
        << eval("sizeof(struct utag)", &v);
    // Two functions that differ from the wanted flags equally: the earlier one stays.
    FakeSym *f1 = add(FakeSym{});
    f1->name = "fn";
    f1->sym_class = SYM_CLASS_FUNCTION;
    f1->loc = FakeSym::ADDRESS;
    f1->num = 0x1000;
    f1->flags = SYM_FLAG_EXTERNAL | SYM_FLAG_CONST_TYPE;
    FakeSym *f2 = add(*f1);
    f2->num = 0x2000;
    f2->flags = SYM_FLAG_EXTERNAL | SYM_FLAG_VOLATILE_TYPE;
    FakeSym *f3 = add(*f1);
    f3->num = 0x3000;
    f3->flags = SYM_FLAG_EXTERNAL;
    globals.push_back(f1);
    globals.push_back(f2);
    ASSERT_EQ(eval("fn", &v), "");
    EXPECT_EQ(of(v.symbol), f1);
    // A third with no mismatching bit wins over both.
    globals.push_back(f3);
    ASSERT_EQ(eval("fn", &v), "");
    EXPECT_EQ(of(v.symbol), f3);
    EXPECT_TRUE(v.is_function);
}

TEST_F(ExpressionIdentifiersTest, MemberAccess) {
    // s in target memory at 0x1000: fields keep their addresses; t with constant bytes: data
    // members are read from those bytes, a static member stays in target memory.
    global("s", s_t, 0x1000);
    std::vector<uint8_t> t_bytes;
    for (uint32_t n : {11u, 22u, 33u, 44u}) {
        std::vector<uint8_t> w = le32(n);
        t_bytes.insert(t_bytes.end(), w.begin(), w.end());
    }
    global("t", s_t, 0, t_bytes);
    global("ps", ptr_s, 0, {0x00, 0x20, 0, 0, 0, 0, 0, 0});
    FakeSym *ref_s = type("", TYPE_CLASS_POINTER, 8, SYM_FLAG_REFERENCE);
    ref_s->base = s_t;
    global("rs", ref_s, 0, {0x00, 0x70, 0, 0, 0, 0, 0, 0});
    struct Row {
        const char *text;
        uint64_t address;
    } in_memory[] = {
        {"s.a", 0x1004},   {"s.x", 0x1008}, // the named x, before the anonymous union's
        {"s.f", 0x1000},                    // inside the anonymous union
        {"s.b", 0x100C},                    // inside the unnamed base
        {"ps->a", 0x2004}, {"(*ps).b", 0x200C},
        {"rs.a", 0x7004},                    // a reference is dereferenced before the member access
        {"s.st", 0x9000},  {"t.st", 0x9000}, // of an object held in bytes too
        {"&s.b", 0},
    };
    for (const Row &r : in_memory) {
        SCOPED_TRACE(r.text);
        Value v;
        ASSERT_EQ(eval(r.text, &v), "");
        if (r.address == 0) {
            uint64_t addr = 0;
            EXPECT_EQ(value_to_address(&v, &addr), 0);
            EXPECT_EQ(addr, 0x100Cu);
            continue;
        }
        EXPECT_TRUE(v.in_memory);
        EXPECT_EQ(v.address, r.address);
        EXPECT_EQ(v.size, 4u);
    }
    struct NumRow {
        const char *text;
        int64_t value;
    } from_bytes[] = {{"t.x", 33}, {"t.a", 22}, {"t.b", 44}, {"t.a + t.b", 66}};
    for (const NumRow &r : from_bytes) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(number(r.text), r.value);
    }
    Value v;
    EXPECT_NE(eval("s.nope", &v).find("Invalid field name or ID"), std::string::npos);
    EXPECT_NE(eval("t.a.b", &v).find("Composite type expected"), std::string::npos);
    EXPECT_NE(eval("s.", &v).find("Field name expected"), std::string::npos);
    EXPECT_NE(eval("*t", &v).find("Array or pointer type expected"), std::string::npos);
}

TEST_F(ExpressionIdentifiersTest, BitFieldsFromBytes) {
    // lo = 5 (bits 0-2), level = -3 (bits 3-7: 0b11101), n = 9.
    global("r", bits_t, 0, {0xED, 0, 0, 0, 9, 0, 0, 0});
    EXPECT_EQ(number("r.lo"), 5);
    EXPECT_EQ(number("r.level"), -3); // sign-extended from its five bits
    EXPECT_EQ(number("r.n"), 9);
    Value v;
    ASSERT_EQ(eval("r.level", &v, 1), "");
    EXPECT_EQ(v.size, 4u);
}

TEST_F(ExpressionIdentifiersTest, FieldOutsideItsObjectIsRefused) {
    // Debug data that puts a member past the end of an object held in bytes.
    FakeSym *small = type("Small", TYPE_CLASS_COMPOSITE, 4, SYM_FLAG_STRUCT_TYPE);
    member(small, "far", int_t, 0x10000);
    global("sm", small, 0, le32(1));
    Value v;
    EXPECT_NE(eval("sm.far", &v).find("Invalid location expression"), std::string::npos);
}

TEST_F(ExpressionIdentifiersTest, DataLocationAndScales) {
    // A type whose objects are reached through a data location: the address moves.
    FakeSym *ind = type("Ind", TYPE_CLASS_INTEGER, 4, SYM_FLAG_INDIRECT);
    ind->loc = FakeSym::DATA;
    ind->num = 0x100;
    global("indirect", ind, 0x3000);
    Value v;
    ASSERT_EQ(eval("indirect", &v), "");
    EXPECT_TRUE(v.in_memory);
    EXPECT_EQ(v.address, 0x3100u);
    // A fixed-point type found along a typedef chain.
    FakeSym *fixed = type("fixed", TYPE_CLASS_INTEGER, 4);
    fixed->props.binary_scale = -2;
    FakeSym *alias = type("alias", TYPE_CLASS_INTEGER, 4, SYM_FLAG_TYPEDEF);
    alias->type = fixed;
    global("q", alias, 0, le32(10));
    ASSERT_EQ(eval("q", &v, 1), "");
    EXPECT_EQ(v.binary_scale, -2);
    EXPECT_EQ(number("q"), 2); // 10 >> 2
}

TEST_F(ExpressionIdentifiersTest, TypeCyclesEndWithAnError) {
    // typedef A -> B -> A, a struct that holds itself anonymously, a pointer typedef cycle.
    FakeSym *a = type("A", TYPE_CLASS_INTEGER, 4, SYM_FLAG_TYPEDEF);
    FakeSym *b = type("B", TYPE_CLASS_INTEGER, 4, SYM_FLAG_TYPEDEF);
    a->type = b;
    b->type = a;
    global("cyc", a, 0, le32(1));
    FakeSym *c = type("C", TYPE_CLASS_COMPOSITE, 4, SYM_FLAG_STRUCT_TYPE);
    FakeSym *d = type("D", TYPE_CLASS_COMPOSITE, 4, SYM_FLAG_STRUCT_TYPE);
    member(c, "", d, 0);
    member(d, "", c, 0);
    global("loop", c, 0x4000);
    FakeSym *e = type("E", TYPE_CLASS_COMPOSITE, 4, SYM_FLAG_STRUCT_TYPE);
    member(e, "", e, 0);
    member(e, "", e, 0);
    global("twice", e, 0x5000);
    FakeSym *pa = type("PA", TYPE_CLASS_POINTER, 8, SYM_FLAG_TYPEDEF);
    FakeSym *pb = type("PB", TYPE_CLASS_POINTER, 8, SYM_FLAG_TYPEDEF);
    pa->type = pb;
    pb->type = pa;
    pa->base = int_t;
    global("pcyc", pa, 0, {0, 0x10, 0, 0, 0, 0, 0, 0});
    struct Row {
        const char *text;
        const char *error;
    } rows[] = {
        {"cyc", "Cannot retrieve symbol type"},
        {"cyc + 1", "Cannot retrieve symbol type"},
        {"loop.zz", "Invalid field name or ID"},
        {"twice.zz", "Invalid field name or ID"}, // two ways into itself at every level
        {"pcyc[0]", "Cannot retrieve symbol type"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        Value v;
        EXPECT_NE(eval(r.text, &v, 1).find(r.error), std::string::npos) << eval(r.text, &v, 1);
    }
}

} // namespace
