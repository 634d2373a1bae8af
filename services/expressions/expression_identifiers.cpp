/*
 * Turns names, "$" names, symbol and register ids, field selections and dereferences into Value
 * records while an expression is being parsed. qualified_name consumes the tokens and passes each
 * name to identifier, which asks the registered callbacks, then the "$" names, then the symbol
 * layer; a symbol found becomes a Value in sym2value, a register in reg2value. op_field, op_deref
 * and resolve_ref_type later rewrite such a Value in place into a member or the object pointed to.
 * These steps share the parser's current token and the expression_context, expression_frame and
 * expression_addr globals, which have to be set beforehand. Locations are evaluated and registers
 * read only in EXPR_MODE_NORMAL; the other modes work out types and leave addresses or bytes at
 * zero. Failures mostly leave by exception, so a caller does not get a half-built Value back.
 */
#include "services/expressions/expression_identifiers.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/loc_expr.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/expressions/expression_parser.h"
#include "services/expressions/expressions.h"
#include "services/symbols/symbols_lib.h"
#include "services/symbols/symbols_mux.h"
#include "system/linux/linux_context.h"
#include "system/linux/linux_memory.h"

namespace {

// A growable array: id_callback_cnt entries are in use and id_callback_max slots are allocated, so
// the count never exceeds the maximum.
ExpressionIdentifierCallBack *id_callbacks;
unsigned id_callback_cnt;
unsigned id_callback_max;

// Candidate flags that tell overloads apart, and among them the kinds of composite types that
// must match when some candidates are variables.
constexpr uint32_t OVERLOAD_FLAGS = 0xF0C001A4u;
constexpr uint32_t COMPOSITE_KIND_FLAGS = 0xC00180u;

// A failed call into the symbol or context layers: its code and message go with the text. A
// data-cache miss stays a bare miss, so that the transaction runs again.
[[noreturn]] void fail(int err, const char *text) {
    // Callers pass errno, and a layer that failed without setting it would otherwise raise an
    // error whose code means success.
    if (err == 0)
        err = ERR_OTHER;
    if (get_error_code(err) == ERR_CACHE_MISS)
        exception(ERR_CACHE_MISS);
    // The text goes through "%s" so that a percent sign in it is not taken as a format directive.
    error(err, "%s", text);
}

// The next type of a chain walk (what t is defined from), or NULL at its end: no type, or a type
// that is its own type. A chain longer than EXPR_MAX_TYPE_STEPS is a cycle in the debug data.
Symbol *next_type(Symbol *t, unsigned *steps, const char *text = "Cannot retrieve symbol type") {
    // The step counter belongs to the caller, must start at 0 for each walk, and is shared by all
    // steps of that walk.
    Symbol *n = nullptr;
    if (get_symbol_type(t, &n) < 0)
        fail(errno, text);
    if (n == t)
        return nullptr;
    // Only a real move to another type is counted, so a chain of exactly EXPR_MAX_TYPE_STEPS moves
    // still passes and the next move raises the error.
    if (n != nullptr && ++*steps > EXPR_MAX_TYPE_STEPS)
        error(ERR_INV_EXPRESSION, "%s", text);
    return n;
}

// Copies the text of the current token, so that it can be kept while the parser moves on. It has
// to be called before next_sy, which replaces the token.
char *token_text() {
    const char *s = static_cast<const char *>(text_val.bytes);
    return tmp_strdup(s != nullptr ? s : "");
}

// The text of a string argument: its bytes up to the first zero or its size, never beyond.
const char *value_text(Value *v) {
    // The value may so far be only an address or a location, so it is loaded before its bytes are
    // looked at.
    load_value(v);
    const char *s = static_cast<const char *>(v->bytes);
    if (s == nullptr)
        return "";
    return tmp_strndup(s, strnlen(s, v->size));
}

// The number of bits that pieces cover: a piece without a bit size counts its bytes.
uint64_t piece_bits(const LocationPiece *p, unsigned cnt) {
    // Two pieces, one of 3 bits and one of 2 bytes without a bit size, give 3 + 16 = 19.
    uint64_t bits = 0;
    for (unsigned i = 0; i < cnt; i++)
        bits += p[i].bit_size != 0 ? static_cast<uint64_t>(p[i].bit_size) : p[i].size * 8;
    return bits;
}

// Fits bytes assembled from pieces to size (cut, or widened with zeros at the high end of the
// number) and, for an integer, copies the top covered bit into every higher bit.
void *fit_piece_bytes(const void *src, size_t src_size, uint64_t size, int big_endian,
                      uint64_t covered, int type_class) {
    // One byte is allocated even for size 0, so that the result is a real pointer.
    uint8_t *out = static_cast<uint8_t *>(tmp_alloc_zero(size == 0 ? 1 : size));
    const uint8_t *in = static_cast<const uint8_t *>(src);
    const size_t n = src_size < size ? src_size : size;
    // The low-order bytes are the ones kept, and in big-endian order they stand at the end.
    // Widening 12 34 to four bytes gives 00 00 12 34 there, while little-endian 34 12 becomes 34
    // 12 00 00; cutting drops bytes at the opposite end from the ones kept.
    if (big_endian)
        memcpy(out + size - n, in + src_size - n, n);
    else
        memcpy(out, in, n);
    // Sign extension. With 12 covered bits in 2 bytes, the number 0x800 has its top bit 11 set, so
    // bits 12 to 15 are set too and the result is 0xF800. Other type classes keep their zeros, and
    // a fully covered number has nothing to fill.
    if (type_class == TYPE_CLASS_INTEGER && covered > 0 && covered < size * 8) {
        // Bit 0 is the least significant bit of the number: in a 4-byte big-endian value it lies
        // in byte 3, and bit 31 lies in byte 0.
        auto byte_of = [&](uint64_t bit) { return big_endian ? size - 1 - bit / 8 : bit / 8; };
        const uint64_t top = covered - 1;
        if ((out[byte_of(top)] >> (top % 8)) & 1) {
            for (uint64_t b = covered; b < size * 8; b++)
                out[byte_of(b)] |= static_cast<uint8_t>(1u << (b % 8));
        }
    }
    return out;
}

// The byte order from a symbol's flags, or -1 when they say none.
int flags_byte_order(Symbol *sym) {
    uint32_t flags = 0;
    // A missing symbol counts as one that says nothing, so callers can pass a type that may be
    // NULL.
    if (sym == nullptr)
        return -1;
    if (get_symbol_flags(sym, &flags) < 0)
        fail(errno, "Cannot retrieve symbol flags");
    if (flags & SYM_FLAG_BIG_ENDIAN)
        return 1;
    if (flags & SYM_FLAG_LITTLE_ENDIAN)
        return 0;
    return -1;
}

// The first symbol that states an order decides: first, then second, then the expression context.
// With no context either, the answer is 0, little-endian.
int context_byte_order(Symbol *first, Symbol *second) {
    int order = flags_byte_order(first);
    if (order < 0)
        order = flags_byte_order(second);
    if (order < 0)
        order = expression_context != nullptr ? expression_context->big_endian : 0;
    return order;
}

// A location result as the value: an address on the stack puts it in memory; pieces stay in
// location, and a single piece of constant bytes or of one whole register of the value's context
// becomes the bytes or register_def.
void apply_location(Value *v, LocationExpressionState *state, int big_endian) {
    // The top of the stack wins: pieces are looked at only when the stack is empty.
    if (state->stack_depth > 0) {
        v->address = state->value_stack[state->stack_depth - 1];
        v->in_memory = 1;
    } else {
        // A piece that is an implicit pointer is left alone, because op_deref needs its level,
        // which bytes or a register could not express.
        if (state->piece_count == 1 && state->piece_list[0].implicit_pointer_level == 0) {
            const LocationPiece *p = state->piece_list;
            if (p->value_bytes != nullptr) {
                // A bit size is rounded up to whole bytes: 12 bits take (12 + 7) / 8 = 2.
                const uint64_t size = p->bit_size != 0 ? (p->bit_size + 7u) / 8u : p->size;
                uint8_t *buf = static_cast<uint8_t *>(tmp_alloc_zero(size == 0 ? 1 : size));
                // A constant shorter than the piece leaves zeros after it, and a longer one is
                // cut, so neither buffer is overrun.
                memcpy(buf, p->value_bytes, p->value_size < size ? p->value_size : size);
                set_value(v, buf, size, big_endian);
            } else if (p->reg != nullptr && p->reg->size == p->size && p->bit_size == 0 &&
                       state->context == v->context) {
                // op_field relies on register_def to select register fields of a value that is not
                // a composite. A part of a register, or a register of another context, keeps only
                // its piece in location.
                v->register_def = p->reg;
            }
        }
        v->location = state;
    }
    v->big_endian = big_endian;
}

// Searches the children of type for the field: named children in order (variant parts and
// variants at once, recursively), then the unnamed reference-class children (anonymous members
// and bases), each at its own address. *obj is the address of the object that holds type (an
// offset from 0 when the object is not in target memory) and becomes the holder of the field.
// *steps counts the descents of the whole search: a type with two anonymous members of its own
// type would otherwise be searched along 2^depth paths.
bool find_field(int mode, Symbol *type, const char *name, const char *id, uint64_t *obj,
                Symbol **field, unsigned *steps) {
    if (++*steps > EXPR_MAX_TYPE_STEPS)
        error(ERR_SYM_NOT_FOUND, "Invalid field name or ID");
    Symbol **children = nullptr;
    int cnt = 0;
    if (get_symbol_children(type, &children, &cnt) < 0)
        fail(errno, "Cannot retrieve field list");
    for (int i = 0; i < cnt; i++) {
        Symbol *c = children[i];
        int sym_class = 0;
        if (get_symbol_class(c, &sym_class) < 0)
            fail(errno, "Cannot retrieve field symbol class");
        // Variants add no address of their own, so obj is passed down as it is, unlike for the
        // anonymous members below.
        if (sym_class == SYM_CLASS_VARIANT_PART || sym_class == SYM_CLASS_VARIANT) {
            if (find_field(mode, c, name, id, obj, field, steps))
                return true;
            continue;
        }
        // With an id, names are not compared at all, and name may then be NULL.
        if (id != nullptr) {
            const char *cid = symbol2id(c);
            if (cid != nullptr && strcmp(cid, id) == 0) {
                *field = c;
                return true;
            }
            continue;
        }
        char *n = nullptr;
        if (get_symbol_name(c, &n) < 0)
            fail(errno, "Cannot retrieve field name");
        if (n != nullptr && strcmp(n, name) == 0) {
            *field = c;
            return true;
        }
    }
    // The second pass runs only after all named children failed to match, so a type's own member
    // hides one of the same name in a base or an anonymous member.
    for (int i = 0; i < cnt; i++) {
        Symbol *c = children[i];
        int sym_class = 0;
        char *n = nullptr;
        if (get_symbol_class(c, &sym_class) < 0)
            fail(errno, "Cannot retrieve field symbol class");
        if (sym_class != SYM_CLASS_REFERENCE)
            continue;
        if (get_symbol_name(c, &n) < 0)
            fail(errno, "Cannot retrieve field name");
        // Named children were already compared above; descending into them would find fields that
        // belong to a member and not to this type.
        if (n != nullptr)
            continue;
        // The descent works on a copy, so a branch without the field leaves *obj intact for the
        // next sibling.
        uint64_t addr = *obj;
        if (mode == EXPR_MODE_NORMAL) {
            // The holder's address is the first argument of the location expression. For an object
            // at 0x1000 with a base at offset 8, addr becomes 0x1008, and the fields of that base
            // are then measured from there.
            uint64_t args[2] = {*obj, 0};
            LocationExpressionState *s = evaluate_symbol_location(c, args, 2, nullptr);
            // The search below needs one plain address; an anonymous member described by pieces
            // has none.
            if (s->stack_depth != 1)
                error(ERR_OTHER, "Cannot evaluate symbol address");
            addr = s->value_stack[0];
        }
        Symbol *t = nullptr;
        if (get_symbol_type(c, &t) < 0)
            fail(errno, "Cannot retrieve symbol type");
        if (t == nullptr)
            continue;
        // On success addr may already have been moved further by a deeper level, so it is the
        // address of the innermost holder that goes back to the caller.
        if (find_field(mode, t, name, id, &addr, field, steps)) {
            *obj = addr;
            return true;
        }
    }
    return false;
}

// The register fields of a register value: a row of the value's location context whose parent
// is the value's register.
void register_field(int mode, Value *v, const char *name, const char *id) {
    // An id names its register completely, so the parent of the current value is not checked here.
    if (id != nullptr) {
        DebugContext *ctx = nullptr;
        int frame = STACK_TOP_FRAME;
        RegisterDefinition *def = nullptr;
        if (id2register(id, &ctx, &frame, &def) < 0)
            fail(errno, "Unknown register");
        // A frame that is still STACK_TOP_FRAME after the lookup is replaced by the frame in which
        // the expression is evaluated.
        reg2value(mode, ctx, frame == STACK_TOP_FRAME ? expression_frame : frame, def, v);
        return;
    }
    // The context and the parent register are taken out of v first, because reg2value starts by
    // clearing v.
    DebugContext *ctx = v->location != nullptr ? v->location->context : v->context;
    RegisterDefinition *parent = v->register_def;
    // The definitions form an array that ends at the row without a name.
    for (RegisterDefinition *d = ctx != nullptr ? get_reg_definitions(ctx) : nullptr;
         d != nullptr && d->name != nullptr; d++) {
        if (d->parent == parent && strcmp(d->name, name) == 0) {
            // expression_frame numbers a frame of expression_context and means nothing in another
            // context, hence STACK_NO_FRAME there.
            reg2value(mode, ctx, ctx == expression_context ? expression_frame : STACK_NO_FRAME, d,
                      v);
            return;
        }
    }
    error(ERR_INV_EXPRESSION, "Unknown register: %s", name);
}

// "$relocate(address, text, text)": the current token is the "(".
int relocate(int mode, Value *v) {
    Value args[3] = {};
    unsigned cnt = 0;
    next_sy();
    // An empty argument list is accepted; the address is then 0 and both texts are empty.
    if (text_sy != ')') {
        for (;;) {
            // Checked before the next argument is parsed, so a fourth one raises the error instead
            // of being written past args.
            if (cnt == 3)
                error(ERR_INV_EXPRESSION, "Too many arguments");
            args[cnt] = Value{};
            args[cnt].context = expression_context;
            conditional_expression(mode, &args[cnt]);
            cnt++;
            if (text_sy != ',')
                break;
            next_sy();
        }
    }
    if (text_sy != ')')
        error(ERR_INV_EXPRESSION, "Missing ')'");
    next_sy();
    const uint64_t addr = cnt > 0 ? to_uns(mode, &args[0]) : 0;
    // Outside normal evaluation only the type matters: the result is a pointer-class word and no
    // symbol is looked up.
    if (mode != EXPR_MODE_NORMAL) {
        v->type_class = TYPE_CLASS_POINTER;
        set_ctx_word_value(v, addr);
        v->type_class = TYPE_CLASS_POINTER;
        return SYM_CLASS_VALUE;
    }
    const char *a = cnt > 1 ? value_text(&args[1]) : "";
    const char *b = cnt > 2 ? value_text(&args[2]) : "";
    // The arguments are packed into the name itself. Address 0x1F00 with the texts "a" and "b"
    // gives "$relocate:a:b:1F00", in upper-case hexadecimal without a prefix.
    const char *name = tmp_printf("$relocate:%s:%s:%" PRIX64, a, b, addr);
    Symbol *sym = nullptr;
    // The lookup is given no frame and address 0, so the place where the expression is evaluated
    // plays no part beyond its context.
    if (find_symbol_by_name(expression_context, STACK_NO_FRAME, 0, name, &sym) < 0)
        fail(errno, "Cannot read symbol data");
    sym2value(mode, sym, v);
    return SYM_CLASS_VALUE;
}

// Names that begin with "$": registers up the ancestors, "$thread", "$relocate(...)". -1 when
// none of them.
int dollar_name(int mode, const char *name, Value *v) {
    // The search starts at the expression's own context, so its register hides one of the same
    // name in an ancestor.
    for (DebugContext *c = expression_context; c != nullptr; c = c->parent) {
        for (RegisterDefinition *d = get_reg_definitions(c); d != nullptr && d->name != nullptr;
             d++) {
            // Register names are stored without the "$", which name + 1 skips.
            if (strcmp(d->name, name + 1) == 0) {
                reg2value(mode, c, c == expression_context ? expression_frame : STACK_NO_FRAME, d,
                          v);
                return SYM_CLASS_REFERENCE;
            }
        }
    }
    // Tested after the registers, so a register called "thread" takes precedence.
    if (strcmp(name, "$thread") == 0) {
        v->type_class = TYPE_CLASS_ARRAY;
        // The size counts the terminating zero: an id of 4 characters becomes an array of 5 bytes.
        set_value(v, expression_context->id, strlen(expression_context->id) + 1, 0);
        v->is_constant = 1;
        return SYM_CLASS_VALUE;
    }
    // The parser has already moved past the name, so text_sy is the token after it. Without a "("
    // the name goes on to the ordinary symbol lookup.
    if (strcmp(name, "$relocate") == 0 && text_sy == '(')
        return relocate(mode, v);
    return -1;
}

// Among several candidates: the one whose flags differ least from wanted in OVERLOAD_FLAGS.
Symbol *choose_overload(Symbol **list, unsigned cnt, unsigned wanted) {
    // Counts the variables and references in the whole list. One is enough to switch on the
    // stricter composite-kind test for the candidates after the first.
    unsigned values = 0;
    for (unsigned i = 0; i < cnt; i++) {
        int sym_class = 0;
        if (get_symbol_class(list[i], &sym_class) < 0)
            fail(errno, "Cannot retrieve symbol class");
        if (sym_class == SYM_CLASS_VALUE || sym_class == SYM_CLASS_REFERENCE)
            values++;
    }
    // For a type, the flags include those of the whole chain it is defined from, so a typedef is
    // judged like the type behind it.
    auto flags_of = [](Symbol *s) {
        uint32_t f = 0;
        if (get_all_symbol_flags(s, &f) < 0)
            fail(errno, "Cannot get symbol flags");
        return f;
    };
    Symbol *best = list[0];
    // The miss is the number of differing bits within the mask: if wanted and the candidate differ
    // by 0x84, the miss is 2. Differences outside the mask cost nothing.
    int best_miss = __builtin_popcount((wanted ^ flags_of(best)) & OVERLOAD_FLAGS);
    for (unsigned i = 1; i < cnt; i++) {
        const uint32_t f = flags_of(list[i]);
        if (values > 0 && ((f ^ wanted) & COMPOSITE_KIND_FLAGS) != 0)
            continue;
        const int miss = __builtin_popcount((wanted ^ f) & OVERLOAD_FLAGS);
        // The comparison is strict, so on a tie the candidate that came earlier in the list stays.
        if (miss < best_miss) {
            best = list[i];
            best_miss = miss;
        }
    }
    return best;
}

} // namespace

// Adds a callback to the end of the list, growing it by eight slots when full (0, 8, 16 and so
// on). identifier asks the callbacks in this order and stops at the first that accepts, so the
// order of registration is the order of precedence. A callback added twice is stored twice.
void add_identifier_callback(ExpressionIdentifierCallBack cb) {
    if (id_callback_cnt == id_callback_max) {
        id_callback_max += 8;
        id_callbacks = static_cast<ExpressionIdentifierCallBack *>(
            loc_realloc(id_callbacks, sizeof(ExpressionIdentifierCallBack) * id_callback_max));
    }
    id_callbacks[id_callback_cnt++] = cb;
}

// Forgets the callbacks but keeps the array and its capacity, so later registrations fill the same
// slots again.
void expression_identifiers_reset() {
    id_callback_cnt = 0;
}

// Gives the context layer a hook through which it can register identifier callbacks; the other
// hooks stay zero.
void ini_expression_identifiers() {
    ContextLayerHooks hooks = {};
    hooks.add_identifier_callback = add_identifier_callback;
    context_layer_set_hooks(&hooks);
}

// Collects the flags of a symbol and, for a type, of every type it is defined from, plus
// EXPR_TYPE_MARKER. A typedef with flag 0x4 on a type with flag 0x80 gives 0x84 and the marker. It
// reports failure by -1 and errno instead of an exception; *flags may then hold a partial result
// and must not be used.
int get_all_symbol_flags(Symbol *sym, uint32_t *flags) {
    int sym_class = 0;
    if (get_symbol_flags(sym, flags) < 0)
        return -1;
    if (get_symbol_class(sym, &sym_class) < 0)
        return -1;
    if (sym_class != SYM_CLASS_TYPE)
        return 0;
    Symbol *t = sym;
    // The walk is written out here because next_type raises an exception, while this function has
    // to return its errors.
    for (unsigned steps = 0;; steps++) {
        Symbol *n = nullptr;
        if (get_symbol_type(t, &n) < 0)
            return -1;
        if (n == nullptr || n == t)
            break;
        if (steps >= EXPR_MAX_TYPE_STEPS) {
            set_errno(ERR_OTHER, "Cannot get symbol type");
            return -1;
        }
        uint32_t f = 0;
        if (get_symbol_flags(n, &f) < 0)
            return -1;
        *flags |= f;
        t = n;
    }
    *flags |= EXPR_TYPE_MARKER;
    return 0;
}

// Evaluates the location expression of a symbol and returns its state, which holds either
// addresses on the stack or pieces. Callers pass the address of the containing object as the first
// argument for a member, and no arguments for a free-standing symbol. big_endian may be NULL when
// the byte order is of no interest.
LocationExpressionState *evaluate_symbol_location(Symbol *sym, uint64_t *args, unsigned args_cnt,
                                                  int *big_endian) {
    LocationInfo *info = nullptr;
    if (get_location_info(sym, &info) < 0)
        fail(errno, "Cannot get symbol location information");
    // Both start as the expression's own context and frame and are passed by address, so
    // get_symbol_frame can replace them with those the symbol belongs to.
    DebugContext *ctx = expression_context;
    int frame = expression_frame;
    if (get_symbol_frame(sym, &ctx, &frame) < 0)
        fail(errno, "Cannot get stack frame info");
    // Stays NULL for a symbol that needs no frame; the expression is then evaluated without one.
    StackFrame *info_frame = nullptr;
    if (frame != STACK_NO_FRAME && symbols_get_frame_info(ctx, frame, &info_frame) < 0)
        fail(errno, "Cannot get stack frame info");
    if (big_endian != nullptr)
        *big_endian = info->big_endian;
    return evaluate_location_expression(ctx, info_frame, info->value_cmds, info->value_cmds_cnt,
                                        args, args_cnt);
}

// Resolves one name, inside scope if given and globally otherwise, and returns the symbol class,
// or -1 when the name is not found. Any other failure raises an exception. v is cleared before
// scope is read, so the two must not be the same object.
int identifier(int mode, Value *scope, const char *name, unsigned wanted, Value *v) {
    *v = Value{};
    v->context = expression_context;
    Symbol *sym = nullptr;
    int rc = 0;
    if (scope != nullptr) {
        Symbol *s = nullptr;
        int sym_class = 0;
        // A function is searched as itself. For other scopes the type is preferred, and the symbol
        // serves only when there is no type.
        if (scope->symbol != nullptr && get_symbol_class(scope->symbol, &sym_class) == 0 &&
            sym_class == SYM_CLASS_FUNCTION)
            s = scope->symbol;
        if (s == nullptr)
            s = scope->type != nullptr ? scope->type : scope->symbol;
        rc = find_symbol_in_scope(expression_context, expression_frame, expression_addr, s, name,
                                  &sym);
    } else {
        // The callbacks get a copy, so name is unchanged for the lookups that follow them.
        char *cb_name = tmp_strdup(name);
        for (unsigned i = 0; i < id_callback_cnt; i++) {
            // The first callback that accepts the name ends the search. One that declines may
            // already have written to v, so v is cleared again before the next step.
            if (id_callbacks[i](expression_context, expression_frame, cb_name, v))
                return SYM_CLASS_VALUE;
            *v = Value{};
            v->context = expression_context;
        }
        // Tested only after the callbacks, which can thus answer a name without a context; the
        // lookups below cannot.
        if (expression_context == nullptr)
            exception(ERR_INV_CONTEXT);
        if (name[0] == '$') {
            // A negative result means that the "$" name is not a special one, and it is then
            // looked up as a symbol under its full name.
            const int r = dollar_name(mode, name, v);
            if (r >= 0)
                return r;
        }
        rc = find_symbol_by_name(expression_context, expression_frame, expression_addr, name, &sym);
    }
    if (rc < 0) {
        // Saved at once, before another call can change errno.
        const int err = errno;
        if (get_error_code(err) != ERR_SYM_NOT_FOUND)
            fail(err, "Cannot read symbol data");
        // The test debuggee's own symbols (find_test_symbol) never resolve here: that stub finds
        // nothing, and the agent's test debuggee is no part of the services layer.
        return -1;
    }
    // Every candidate of the name, in the readers' order.
    unsigned cnt = 1;
    unsigned max = 8;
    // An array of symbol pointers, NULL-terminated when it becomes the overloads.
    Symbol **list = static_cast<Symbol **>(
        tmp_alloc(sizeof(list[0]) * max)); // NOLINT(bugprone-sizeof-expression)
    list[0] = sym;
    // find_next_symbol takes no key and goes on from the lookup just made, so all candidates are
    // gathered before sym2value calls the symbol layer again.
    for (;;) {
        Symbol *next = nullptr;
        if (find_next_symbol(&next) < 0 || next == nullptr)
            break;
        // Grows one entry early to keep room for the terminating NULL: with 8 slots the list is
        // enlarged when 7 are used.
        if (cnt + 1 >= max) {
            max *= 2;
            list = static_cast<Symbol **>(
                tmp_realloc(list, sizeof(list[0]) * max)); // NOLINT(bugprone-sizeof-expression)
        }
        list[cnt++] = next;
    }
    if (cnt == 1)
        return sym2value(mode, sym, v);
    // sym2value clears v, so the overloads can be attached only after it. A name with a single
    // candidate leaves overloads NULL.
    const int res = sym2value(mode, choose_overload(list, cnt, wanted), v);
    list[cnt] = nullptr;
    v->overloads = list;
    return res;
}

// Parses a name, a symbol or register id, or a chain of them joined by "::", and leaves the value
// of the last part in v. Each part becomes the scope in which the next name is looked up. The
// result is the symbol class of the last part, and the current token is the one after it.
int qualified_name(int mode, Value *scope, unsigned wanted, Value *v) {
    // Skipped text is normally not looked up, so an unknown name there is no error. With
    // EXPR_TYPE_MARKER in wanted the lookup is made even then, and an undefined name raises the
    // error.
    const bool lookup = mode != EXPR_MODE_SKIP || (wanted & EXPR_TYPE_MARKER) != 0;
    for (;;) {
        int res = SYM_CLASS_VALUE;
        // "~" belongs to a name only after a scope, as in "A::~A"; without a scope it is rejected
        // here.
        if (text_sy == SY_NAME || (text_sy == '~' && scope != nullptr)) {
            const bool destructor = text_sy == '~';
            if (destructor) {
                next_sy();
                if (text_sy != SY_NAME)
                    error(ERR_INV_EXPRESSION, "Identifier expected");
            }
            char *name = token_text();
            // The lookup uses the spelling with the tilde, so "A::~A" searches A for "~A".
            if (destructor)
                name = tmp_strdup2("~", name);
            next_sy();
            if (lookup) {
                // The next token is already known here. A name followed by "::" only serves as a
                // scope, so it is resolved in type mode, without evaluating its location, and
                // types are favoured among its overloads.
                res = text_sy == SY_SCOPE
                          ? identifier(EXPR_MODE_TYPE, scope, name, wanted | EXPR_TYPE_MARKER, v)
                          : identifier(mode, scope, name, wanted, v);
                if (res < 0)
                    error(ERR_INV_EXPRESSION, "Undefined identifier '%s'", name);
            } else {
                *v = Value{};
                v->context = expression_context;
            }
        } else if (text_sy == SY_ID) {
            char *id = token_text();
            next_sy();
            *v = Value{};
            v->context = expression_context;
            // Unlike names, ids are left unresolved in skip mode even when the type marker is
            // wanted.
            if (mode != EXPR_MODE_SKIP) {
                DebugContext *ctx = nullptr;
                int frame = STACK_TOP_FRAME;
                RegisterDefinition *def = nullptr;
                Symbol *sym = nullptr;
                // The id is tried as a register first and as a symbol second; the error reported
                // at the end is the one from the symbol lookup.
                if (id2register(id, &ctx, &frame, &def) == 0) {
                    reg2value(mode, ctx, frame == STACK_TOP_FRAME ? expression_frame : frame, def,
                              v);
                    res = SYM_CLASS_REFERENCE;
                } else if (id2symbol(id, &sym) == 0) {
                    res = sym2value(text_sy == SY_SCOPE ? EXPR_MODE_TYPE : mode, sym, v);
                } else {
                    // A cache miss is passed on bare, as in fail; the other errors carry the id in
                    // their text.
                    if (get_error_code(errno) == ERR_CACHE_MISS)
                        exception(ERR_CACHE_MISS);
                    error(errno, "Symbol not found: %s", id);
                }
            }
        } else {
            error(ERR_INV_EXPRESSION, "Identifier expected");
        }
        if (text_sy != SY_SCOPE)
            return res;
        next_sy();
        // The scope needs its own copy, because v is cleared and refilled by the next part of the
        // name.
        Value *s = static_cast<Value *>(tmp_alloc(sizeof(Value)));
        *s = *v;
        scope = s;
    }
}

// Builds the Value of a symbol and returns its class. Variables get a location or an address,
// functions become pointer values, and any other class, such as a type, stands for itself.
int sym2value(int mode, Symbol *sym, Value *v) {
    *v = Value{};
    v->context = expression_context;
    int sym_class = 0;
    Symbol *type = nullptr;
    int type_class = 0;
    if (get_symbol_class(sym, &sym_class) < 0)
        fail(errno, "Cannot retrieve symbol class");
    if (get_symbol_type(sym, &type) < 0)
        fail(errno, sym_class == SYM_CLASS_FUNCTION ? "Cannot get function type"
                                                    : "Cannot retrieve symbol type");
    if (get_symbol_type_class(sym, &type_class) < 0)
        fail(errno, "Cannot retrieve symbol type class");
    v->type = type;
    v->type_class = type_class;
    switch (sym_class) {
    case SYM_CLASS_VALUE:
    case SYM_CLASS_REFERENCE:
    case SYM_CLASS_COMP_UNIT: {
        // The size lets a value in memory be read before unary_expression would set it (p->next).
        uint64_t size = 0;
        // A failure is tolerated here: the size stays 0, and check_hidden_redirection and op_deref
        // ask again when they need it.
        if (get_symbol_size(sym, &size) == 0)
            v->size = size;
        if (mode != EXPR_MODE_NORMAL) {
            // Without evaluation the value still counts as an object in memory, at address 0, so
            // that the type rules for such objects apply.
            v->in_memory = 1;
        } else {
            int big_endian = 0;
            LocationExpressionState *state = evaluate_symbol_location(sym, nullptr, 0, &big_endian);
            apply_location(v, state, big_endian);
        }
        v->is_constant = sym_class == SYM_CLASS_VALUE;
        // Needs type and type_class, which were set above.
        set_value_props(v);
        break;
    }
    case SYM_CLASS_FUNCTION: {
        uint64_t addr = 0;
        // The address is asked for only in normal mode; otherwise the pointer value is 0.
        if (mode == EXPR_MODE_NORMAL && get_symbol_address(sym, &addr) < 0)
            fail(errno, "Cannot retrieve symbol address");
        v->type_class = TYPE_CLASS_POINTER;
        set_ctx_word_value(v, addr);
        // Set on both sides of set_ctx_word_value, so the class is pointer whatever that call does
        // to it.
        v->type_class = TYPE_CLASS_POINTER;
        v->is_function = 1;
        break;
    }
    default: {
        // The value's type is the symbol itself and not the type it is defined from.
        v->type = sym;
        LocationInfo *info = nullptr;
        // A location is optional for these symbols, so failing to get one is not an error.
        if (mode == EXPR_MODE_NORMAL && get_location_info(sym, &info) == 0 && info != nullptr &&
            info->value_cmds_cnt > 0) {
            int big_endian = 0;
            LocationExpressionState *state = evaluate_symbol_location(sym, nullptr, 0, &big_endian);
            apply_location(v, state, big_endian);
        }
        break;
    }
    }
    v->symbol = sym;
    // Runs after v->symbol is set, because the redirection may need the symbol to find the size.
    if (sym_class == SYM_CLASS_REFERENCE && mode == EXPR_MODE_NORMAL)
        check_hidden_redirection(v);
    return sym_class;
}

// Takes the scale or bit stride from the nearest type in the chain that has one. A typedef with no
// scale on a type with binary scale -4 gives -4. At most one of the three fields ends up nonzero;
// all are cleared first because v may have carried those of another type.
void set_value_props(Value *v) {
    v->binary_scale = 0;
    v->decimal_scale = 0;
    v->bit_stride = 0;
    const bool array = v->type_class == TYPE_CLASS_ARRAY;
    const bool number = v->type_class == TYPE_CLASS_INTEGER || v->type_class == TYPE_CLASS_CARDINAL;
    if (!array && !number)
        return;
    unsigned steps = 0;
    for (Symbol *t = v->type; t != nullptr; t = next_type(t, &steps)) {
        SymbolProperties props = {};
        if (get_symbol_props(t, &props) < 0)
            fail(errno, "Cannot get symbol properties");
        if (array && props.bit_stride != 0) {
            v->bit_stride = props.bit_stride;
            return;
        }
        if (number && props.binary_scale != 0) {
            v->binary_scale = props.binary_scale;
            return;
        }
        if (number && props.decimal_scale != 0) {
            v->decimal_scale = props.decimal_scale;
            return;
        }
    }
}

// Follows types whose data lies elsewhere than the object itself. For each type in the chain
// flagged SYM_FLAG_INDIRECT, the location expression is given the current address and yields the
// real one: a descriptor at 0x2000 may lead to 0x5000, from which a further flagged type would
// continue.
void check_hidden_redirection(Value *v) {
    unsigned steps = 0;
    // in_memory is tested at every step, since a result made of pieces takes the value out of
    // memory and leaves no address to redirect.
    for (Symbol *t = v->type; t != nullptr && v->in_memory; t = next_type(t, &steps)) {
        uint32_t flags = 0;
        if (get_symbol_flags(t, &flags) < 0)
            fail(errno, "Cannot retrieve symbol flags");
        if ((flags & SYM_FLAG_INDIRECT) == 0)
            continue;
        LocationInfo *info = nullptr;
        if (get_location_info(t, &info) < 0) {
            // A flagged type without location information ends the walk, and the address reached
            // so far stands.
            if (get_error_code(errno) == ERR_SYM_NOT_FOUND)
                return;
            fail(errno, "Cannot get symbol data location information");
        }
        DebugContext *ctx = expression_context;
        int frame = expression_frame;
        StackFrame *info_frame = nullptr;
        if (get_symbol_frame(t, &ctx, &frame) < 0 ||
            (frame != STACK_NO_FRAME && symbols_get_frame_info(ctx, frame, &info_frame) < 0))
            fail(errno, "Cannot get stack frame info");
        uint64_t args[1] = {v->address};
        LocationExpressionState *state = evaluate_location_expression(
            ctx, info_frame, info->value_cmds, info->value_cmds_cnt, args, 1);
        if (state->stack_depth > 0) {
            v->address = state->value_stack[state->stack_depth - 1];
        } else {
            v->location = state;
            v->in_memory = 0;
            // As in apply_location, only a piece that is one whole register becomes register_def.
            if (state->piece_count == 1 && state->piece_list[0].reg != nullptr &&
                state->piece_list[0].reg->size == state->piece_list[0].size &&
                state->piece_list[0].bit_size == 0)
                v->register_def = state->piece_list[0].reg;
        }
        v->big_endian = info->big_endian;
        // The size has to be fetched while the symbol is still attached; the symbol is dropped
        // next, as its own location no longer describes the value.
        if (v->size == 0 && v->symbol != nullptr && get_symbol_size(v->symbol, &v->size) < 0)
            fail(errno, "Cannot retrieve symbol size");
        v->symbol = nullptr;
    }
}

// Builds the Value of a register: its class, size and location in every mode, and its bytes only
// in normal mode. A register defined as a list of bits of another one is assembled bit by bit from
// the register that holds them. v is cleared first, so ctx and def have to be read from it before
// the call.
void reg2value(int mode, DebugContext *ctx, int frame, RegisterDefinition *def, Value *v) {
    *v = Value{};
    v->context = expression_context;
    v->big_endian = (def->flags & REGDEF_BIG_ENDIAN) != 0;
    v->register_def = def;
    v->type_class = (def->flags & REGDEF_FLOAT) ? TYPE_CLASS_REAL : TYPE_CLASS_CARDINAL;
    // The register the bytes come from, and the bit numbers of that register when def is a list
    // of bits of another one (each level's list indexes the bits of its parent).
    RegisterDefinition *root = def;
    unsigned nbits = 0;
    int *bits = nullptr;
    if (def->bits != nullptr) {
        // A bit list ends at its first negative entry.
        while (def->bits[nbits] >= 0)
            nbits++;
        bits = static_cast<int *>(tmp_alloc(sizeof(int) * (nbits + 1)));
        memcpy(bits, def->bits, sizeof(int) * nbits);
        root = def->parent != nullptr ? def->parent : def;
        // Rewrites the bit numbers one level at a time until they refer to the root. If def lists
        // bits 0 and 1 and its parent lists bits 8 and 9 of a third register, the result is bits 8
        // and 9 of that register.
        while (root->bits != nullptr && root->parent != nullptr) {
            unsigned len = 0;
            while (root->bits[len] >= 0)
                len++;
            for (unsigned i = 0; i < nbits; i++) {
                // A number outside the parent's list would index past its end, so it raises an
                // error.
                if (bits[i] < 0 || static_cast<unsigned>(bits[i]) >= len)
                    str_fmt_exception(ERR_OTHER, "Invalid bit list of register %s", def->name);
                bits[i] = root->bits[bits[i]];
            }
            root = root->parent;
        }
    }
    const bool be = (root->flags & REGDEF_BIG_ENDIAN) != 0;
    const bool ltr = (root->flags & REGDEF_LEFT_TO_RIGHT) != 0;
    // When exactly one of the two flags is set, the bits within each byte are numbered the other
    // way round. XOR with 7 reverses them and keeps the byte: bit 0 becomes 7, and bit 10 becomes
    // 13.
    const int flip = be != ltr ? 7 : 0;
    LocationExpressionState *loc =
        static_cast<LocationExpressionState *>(tmp_alloc_zero(sizeof(LocationExpressionState)));
    loc->context = ctx;
    loc->access = &location_target_access;
    if (bits == nullptr) {
        v->size = def->size;
        loc->piece_list = static_cast<LocationPiece *>(tmp_alloc_zero(sizeof(LocationPiece)));
        loc->piece_list->reg = def;
        loc->piece_list->size = def->size;
        loc->piece_count = loc->piece_capacity = 1;
    } else {
        // Rounded up to whole bytes: 9 bits take 2.
        v->size = (nbits + 7) / 8;
        // The extra element keeps the allocation nonempty when the bit list is empty.
        loc->piece_list =
            static_cast<LocationPiece *>(tmp_alloc_zero(sizeof(LocationPiece) * (nbits + 1)));
        for (unsigned i = 0; i < nbits; i++) {
            loc->piece_list[i].reg = root;
            loc->piece_list[i].bit_offset = bits[i] ^ flip;
            loc->piece_list[i].bit_size = 1;
        }
        loc->piece_count = loc->piece_capacity = nbits;
    }
    v->location = loc;
    v->bytes = tmp_alloc_zero(v->size == 0 ? 1 : v->size);
    // By now v has its type, size, location and zeroed bytes, which is all that the other modes
    // need; the target is not touched for them.
    if (mode != EXPR_MODE_NORMAL || v->size == 0)
        return;
    if (ctx->exited)
        exception(ERR_ALREADY_EXITED);
    const uint64_t root_size = root->size;
    uint8_t *buf = static_cast<uint8_t *>(tmp_alloc_zero(root_size == 0 ? 1 : root_size));
    // Registers with a memory address, and contexts without a state of their own, do not depend on
    // a stopped thread and are read in the other branch.
    if (root->memory_address == 0 && context_has_state(ctx)) {
        if ((ctx->register_access & REG_ACCESS_RD_RUNNING) == 0 && !ctx->stopped)
            str_exception(ERR_IS_RUNNING, "Cannot read CPU register");
        // A numbered frame or the bottom frame is read through its frame information; for other
        // frame values the register is read from the context directly.
        if (frame >= 0 || frame == STACK_BOTTOM_FRAME) {
            StackFrame *info = nullptr;
            if (symbols_get_frame_info(ctx, frame, &info) < 0)
                exception(errno);
            if (read_reg_bytes(info, root, 0, root_size, buf) < 0)
                exception(errno);
            // The frame is kept with the location, so its pieces stay tied to the frame the bytes
            // came from.
            loc->frame = info;
        } else if (context_read_reg(ctx, root, 0, root_size, buf) < 0) {
            exception(errno);
        }
    } else {
        // Without a memory address and without a state there are no stack frames, so only
        // STACK_NO_FRAME makes sense.
        if (root->memory_address == 0 && frame != STACK_NO_FRAME)
            str_exception(ERR_INV_CONTEXT, "Invalid stack frame ID");
        if (context_read_reg(ctx, root, 0, root_size, buf) < 0)
            exception(errno);
    }
    if (bits == nullptr) {
        memcpy(v->bytes, buf, v->size);
        return;
    }
    uint8_t *out = static_cast<uint8_t *>(v->bytes);
    for (unsigned i = 0; i < nbits; i++) {
        // The stored offset already includes the flip. Bit i of the result is bit n of the root:
        // for bits 8 and 9 with buf[1] equal to 0x02, only bit 9 is set, so out[0] becomes 0x02. A
        // bit beyond the register reads as 0.
        const unsigned n = static_cast<unsigned>(loc->piece_list[i].bit_offset);
        if (n / 8 < root_size && ((buf[n / 8] >> (n % 8)) & 1))
            out[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
}

// Replaces v by one of its fields, chosen by name or id. The current token is the field, and it is
// consumed in skip mode as well, so that parsing stays in step.
void op_field(int mode, Value *v) {
    if (text_sy != SY_NAME && text_sy != SY_ID)
        error(ERR_INV_EXPRESSION, "Field name expected");
    const bool by_id = text_sy == SY_ID;
    char *text = token_text();
    next_sy();
    if (mode == EXPR_MODE_SKIP)
        return;
    const char *name = by_id ? nullptr : text;
    const char *id = by_id ? text : nullptr;
    // A value with its own handler resolves field names itself; ids still take the ordinary way.
    if (v->field_handler != nullptr && !by_id) {
        v->field_handler(mode, v, name);
        return;
    }
    if (v->type_class != TYPE_CLASS_COMPOSITE) {
        if (v->register_def == nullptr)
            error(ERR_INV_EXPRESSION, "Composite type expected");
        register_field(mode, v, name, id);
        return;
    }
    // For an object outside memory the search starts at 0, so the addresses computed for its
    // members are offsets into its bytes.
    uint64_t obj = v->in_memory ? v->address : 0;
    Symbol *field = nullptr;
    unsigned steps = 0;
    if (v->type == nullptr || !find_field(mode, v->type, name, id, &obj, &field, &steps))
        error(ERR_SYM_NOT_FOUND, "Invalid field name or ID");
    LocationExpressionState *state = nullptr;
    int loc_big_endian = 0;
    if (mode == EXPR_MODE_NORMAL) {
        // obj is now the address of the part that directly holds the field, as find_field left it.
        uint64_t args[2] = {obj, 0};
        state = evaluate_symbol_location(field, args, 2, &loc_big_endian);
    }
    int sym_class = 0;
    Symbol *ftype = nullptr;
    if (get_symbol_class(field, &sym_class) < 0)
        fail(errno, "Cannot retrieve symbol class");
    if (get_symbol_type(field, &ftype) < 0)
        fail(errno, sym_class == SYM_CLASS_FUNCTION ? "Cannot get function type"
                                                    : "Cannot retrieve symbol type");
    // These described the containing object and would be wrong for the field.
    v->register_def = nullptr;
    v->symbol = nullptr;
    v->overloads = nullptr;
    v->type = ftype;
    if (sym_class == SYM_CLASS_FUNCTION) {
        uint64_t addr = 0;
        if (mode == EXPR_MODE_NORMAL) {
            if (state->stack_depth == 0)
                error(ERR_OTHER, "Invalid symbol location expression");
            addr = state->value_stack[state->stack_depth - 1];
        }
        v->type_class = TYPE_CLASS_POINTER;
        set_ctx_word_value(v, addr);
        v->type_class = TYPE_CLASS_POINTER;
        v->type = ftype;
        v->is_function = 1;
        v->symbol = field;
        return;
    }
    uint32_t flags = 0;
    if (get_symbol_flags(field, &flags) < 0)
        fail(errno, "Cannot retrieve symbol flags");
    // A data member of an object held in bytes (or in pieces) is read from the loaded bytes at its
    // offset, which must lie within them; a field without the member flag (a static member) has
    // its own address in target memory.
    const bool local = !v->in_memory && (flags & SYM_FLAG_MEMBER) != 0;
    if (local && mode == EXPR_MODE_NORMAL)
        load_value(v);
    int type_class = 0;
    // The field's size is held apart for now, because v->size still has to be the size of the
    // containing object for the reads and the bounds check below.
    uint64_t size = 0;
    if (get_symbol_type_class(field, &type_class) < 0)
        fail(errno, "Cannot retrieve symbol type class");
    if (get_symbol_size(field, &size) < 0)
        fail(errno, "Cannot retrieve field size");
    if (mode == EXPR_MODE_NORMAL) {
        if (state->piece_count > 0) {
            void *bytes = nullptr;
            size_t got = 0;
            // Pieces of a local object are taken from its loaded bytes, the others from the
            // target.
            if (local)
                read_location_pieces_local(state->context, state->frame, state->piece_list,
                                           state->piece_count, loc_big_endian, v->bytes, v->size,
                                           &bytes, &got);
            else
                read_location_pieces(state->context, state->frame, state->piece_list,
                                     state->piece_count, loc_big_endian, &bytes, &got);
            // Brings a bit field to the full width of its type. A signed field of 5 bits in a
            // 4-byte integer has 5 covered bits, so 0x1F becomes 0xFFFFFFFF, which is -1.
            void *fitted =
                fit_piece_bytes(bytes, got, size, loc_big_endian,
                                piece_bits(state->piece_list, state->piece_count), type_class);
            v->type_class = type_class;
            set_value(v, fitted, size, loc_big_endian);
        } else {
            if (state->stack_depth == 0)
                error(ERR_OTHER, "Invalid location expression");
            const uint64_t at = state->value_stack[state->stack_depth - 1];
            const int order = context_byte_order(field, ftype);
            if (local) {
                // The offset is tested first so that the subtraction cannot wrap. In an object of
                // 8 bytes, a 4-byte field at offset 6 fails because 4 is more than 8 - 6 = 2.
                if (at > v->size || size > v->size - at)
                    error(ERR_OTHER, "Invalid location expression");
                const uint8_t *src = static_cast<const uint8_t *>(v->bytes) + at;
                v->type_class = type_class;
                set_value(v, src, size, order);
            } else {
                // Only the address is recorded; with bytes NULL the field is still to be read from
                // memory.
                v->address = at;
                v->in_memory = 1;
                v->bytes = nullptr;
                v->big_endian = order;
            }
        }
    } else {
        v->in_memory = 1;
        v->bytes = nullptr;
        v->address = 0;
    }
    v->type = ftype;
    v->type_class = type_class;
    v->size = size;
    // The location of the containing object gives way to that of the field, or to NULL when
    // nothing was evaluated.
    v->location = state;
    if (sym_class == SYM_CLASS_REFERENCE && mode == EXPR_MODE_NORMAL)
        check_hidden_redirection(v);
    set_value_props(v);
}

// Turns a pointer into the object it points to, or an array into its first element, changing v in
// place. In skip mode v stays as it is.
void op_deref(int mode, Value *v) {
    if (mode == EXPR_MODE_SKIP)
        return;
    if (v->type_class != TYPE_CLASS_POINTER && v->type_class != TYPE_CLASS_ARRAY)
        error(ERR_INV_EXPRESSION, "Array or pointer type expected");
    Symbol *base = nullptr;
    if (v->type != nullptr && get_symbol_base_type(v->type, &base) < 0)
        fail(errno, "Cannot retrieve symbol type");
    if (base == nullptr)
        error(ERR_OTHER, "Array or pointer base type is unknown");
    // An array keeps its address, bytes and location, since its first element starts where it
    // does; only the type, size and properties change below.
    if (v->type_class == TYPE_CLASS_POINTER) {
        LocationExpressionState *loc = v->location;
        if (loc != nullptr && loc->piece_count == 1 &&
            loc->piece_list[0].implicit_pointer_level > 0) {
            // An implicit pointer: the object is the location one level down.
            LocationExpressionState *copy =
                static_cast<LocationExpressionState *>(tmp_alloc(sizeof(LocationExpressionState)));
            *copy = *loc;
            // The state and its piece are copied before the level is lowered, because other copies
            // of this Value may point to the same location.
            copy->piece_list = static_cast<LocationPiece *>(tmp_alloc(sizeof(LocationPiece)));
            *copy->piece_list = loc->piece_list[0];
            copy->piece_list->implicit_pointer_level--;
            v->location = copy;
            v->bytes = nullptr;
            v->in_memory = 0;
        } else {
            // A size left at 0 is filled in first, as the pointer's own bytes are about to be
            // read.
            if (v->size == 0 && v->symbol != nullptr && get_symbol_size(v->symbol, &v->size) < 0)
                fail(errno, "Cannot retrieve symbol size");
            // The pointer is read before any field of v is overwritten, since reading it depends
            // on them.
            const uint64_t addr = to_uns(mode, v);
            v->address = addr;
            v->in_memory = 1;
            v->bytes = nullptr;
            v->location = nullptr;
            v->is_constant = 0;
            const int order = flags_byte_order(base);
            v->big_endian = order >= 0                      ? order
                            : expression_context != nullptr ? expression_context->big_endian
                                                            : 0;
        }
        // What was known about the pointer itself does not hold for the object it points to.
        v->symbol = nullptr;
        v->register_def = nullptr;
        v->call_handler = nullptr;
        v->field_handler = nullptr;
        v->overloads = nullptr;
        v->is_function = 0;
    }
    v->type = base;
    if (get_symbol_type_class(base, &v->type_class) < 0)
        fail(errno, "Cannot retrieve symbol type class");
    // A function has no size to ask for, so it is set to 0 instead of raising an error.
    if (v->type_class == TYPE_CLASS_FUNCTION)
        v->size = 0;
    else if (get_symbol_size(base, &v->size) < 0)
        fail(errno, "Cannot retrieve symbol size");
    set_value_props(v);
}

// Replaces a value of reference type by the object it refers to. The chain is walked so that a
// typedef of a reference is recognised too; plain pointers and values without a type are left
// alone.
void resolve_ref_type(int mode, Value *v) {
    if (v->type_class != TYPE_CLASS_POINTER || v->type == nullptr)
        return;
    unsigned steps = 0;
    for (Symbol *t = v->type; t != nullptr; t = next_type(t, &steps)) {
        uint32_t flags = 0;
        if (get_symbol_flags(t, &flags) < 0)
            fail(errno, "Cannot retrieve symbol flags");
        if (flags & SYM_FLAG_REFERENCE) {
            // op_deref changes v->type, so the walk has to end here, and at most one level is
            // removed.
            op_deref(mode, v);
            return;
        }
    }
}
