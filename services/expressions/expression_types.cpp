// Type names with abstract declarators, the scope's standard types, primary expressions with the
// typing of literals, and the postfix operators.
#include "services/expressions/expression_types.h"

#include <cstring>
#include <string>

#include "framework/context.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/expressions/expression_identifiers.h"
#include "services/expressions/expression_lexer.h"
#include "services/expressions/expression_parser.h"
#include "services/expressions/expressions.h"
#include "services/symbols/symbols_mux.h"

namespace {

// The most candidates of one name get_std_type looks at.
constexpr int STD_TYPE_CANDIDATES = 64;

const char *token_name() {
    return static_cast<const char *>(text_val.bytes);
}

bool is_name(const char *word) {
    return text_sy == SY_NAME && strcmp(token_name(), word) == 0;
}

// Leading words of a type name and the SymbolFlags they ask for.
struct TypeKeyword {
    const char *word;
    uint32_t flags;
    bool needs_name;
};
constexpr TypeKeyword type_keywords[] = {
    {"const", SYM_FLAG_CONST_TYPE, false},  {"volatile", SYM_FLAG_VOLATILE_TYPE, false},
    {"struct", SYM_FLAG_STRUCT_TYPE, true}, {"class", SYM_FLAG_CLASS_TYPE, true},
    {"union", SYM_FLAG_UNION_TYPE, true},   {"enum", SYM_FLAG_ENUM_TYPE, true},
};

const TypeKeyword *type_keyword() {
    if (text_sy != SY_NAME)
        return nullptr;
    for (const TypeKeyword &k : type_keywords) {
        if (is_name(k.word))
            return &k;
    }
    return nullptr;
}

// The text of the template arguments from "<" to the matching ">", rebuilt from the tokens;
// false when a token cannot be part of a type name.
bool template_text(std::string *name) {
    // The current token must be "<", so depth is 1 when the loop condition is first tested; on
    // success the token after the matching ">" is current. Blanks in the source do not matter: for
    // Map<int,Vec<char> > the text "<int, Vec<char> >" is appended to Map. On false some tokens
    // are already consumed, and type_name rewinds the lexer.
    int depth = 0;
    int prev = 0;
    do {
        int sy = text_sy;
        switch (sy) {
        case '<':
            depth++;
            *name += '<';
            break;
        case '>':
            if (prev == '>')
                *name += ' ';
            *name += '>';
            depth--;
            break;
        case '&':
        case '(':
        case ')':
        case '*':
        case '[':
        case ']':
        case '{':
        case '}':
            *name += static_cast<char>(sy);
            break;
        case ',':
            *name += ", ";
            break;
        case SY_VAL: {
            if ((text_val_flags & LIT_FLAG_STR) != 0 || text_val.type_class == TYPE_CLASS_REAL)
                return false;
            // Arguments come out in decimal whatever their spelling: 0x10 becomes 16 and 'A'
            // becomes 65. The conversion works on a copy, which leaves the current token as read.
            Value n = text_val;
            *name += tmp_printf("%lu", static_cast<unsigned long>(to_uns(EXPR_MODE_NORMAL, &n)));
            break;
        }
        case SY_NAME:
            if (prev == '&' || prev == '*' || prev == SY_NAME)
                *name += ' ';
            *name += token_name();
            break;
        case SY_SCOPE:
            *name += "::";
            break;
        default:
            return false;
        }
        prev = sy;
        next_sy();
    } while (depth > 0);
    return true;
}

// Applies the declarator levels to type.
Symbol *apply_levels(Symbol *type, const uint64_t *levels, int cnt) {
    // Each level wraps the result of the one before, so the first entry is nearest to the base
    // type. For int *[3] the levels are pointer, 3: first a pointer to int, then an array of 3 of
    // those.
    for (int i = 0; i < cnt; i++) {
        Symbol *t = nullptr;
        if (get_array_symbol(type, levels[i], &t) < 0 || t == nullptr) {
            error(errno != 0 ? errno : ERR_INV_EXPRESSION, "%s",
                  levels[i] == TYPE_LEVEL_POINTER ? "Cannot create pointer type"
                                                  : "Cannot create array type");
        }
        type = t;
    }
    return type;
}

void add_level(uint64_t *levels, int *cnt, uint64_t level) {
    if (*cnt >= EXPR_MAX_TYPE_LEVELS)
        error(ERR_BUFFER_OVERFLOW, "Type expression is too long");
    levels[(*cnt)++] = level;
}

// Levels are joined in the order pointers, arrays, parenthesised part, since what stands inside
// the parentheses applies to the type built outside them. int (*)[3] gives 3, pointer, which is a
// pointer to an array of 3, while int *[3] gives pointer, 3, which is an array of 3 pointers.
int read_declarator(int mode, uint64_t *levels, int depth) {
    int cnt = 0;
    while (text_sy == '*') {
        add_level(levels, &cnt, TYPE_LEVEL_POINTER);
        next_sy();
    }
    uint64_t inner[EXPR_MAX_TYPE_LEVELS];
    int inner_cnt = 0;
    if (text_sy == '(') {
        // Each nesting holds at least one level or fails, so the depth is bounded by the levels.
        if (depth >= EXPR_MAX_TYPE_LEVELS)
            error(ERR_BUFFER_OVERFLOW, "Type expression is too long");
        next_sy();
        inner_cnt = read_declarator(mode, inner, depth + 1);
        if (text_sy != ')')
            error(ERR_INV_EXPRESSION, "')' expected");
        next_sy();
    }
    uint64_t arrays[EXPR_MAX_TYPE_LEVELS];
    int array_cnt = 0;
    while (text_sy == '[') {
        next_sy();
        if (text_sy != SY_VAL || (text_val_flags & LIT_FLAG_STR) != 0)
            error(ERR_INV_EXPRESSION, "Number expected");
        Value n = text_val;
        int64_t len = to_int(EXPR_MODE_NORMAL, &n);
        // A skipped part is read for its tokens alone, so a length below 1 raises nothing there
        // and is stored as 1 further down.
        if (mode != EXPR_MODE_SKIP && len < 1)
            error(ERR_INV_EXPRESSION, "Positive number expected");
        next_sy();
        if (text_sy != ']')
            error(ERR_INV_EXPRESSION, "']' expected");
        next_sy();
        if (cnt + array_cnt >= EXPR_MAX_TYPE_LEVELS)
            error(ERR_BUFFER_OVERFLOW, "Type expression is too long");
        arrays[array_cnt++] = len < 1 ? 1 : static_cast<uint64_t>(len);
    }
    // The last dimension is the innermost, hence the reverse order: [2][3] is stored as 3, 2, an
    // array of 3 wrapped in an array of 2.
    for (int i = array_cnt; i > 0; i--)
        add_level(levels, &cnt, arrays[i - 1]);
    for (int i = 0; i < inner_cnt; i++)
        add_level(levels, &cnt, inner[i]);
    return cnt;
}

// A literal carries no sign, so only the upper bound matters: 127 for 1 byte, 32767 for 2. size
// must not be 0, or the shift count would wrap; get_std_type passes over types of size 0.
bool fits_signed(uint64_t n, size_t size) {
    return size >= 8 ? n <= static_cast<uint64_t>(INT64_MAX)
                     : n <= (uint64_t{1} << (size * 8 - 1)) - 1;
}
// Sizes of 8 and more are decided before the shift, because shifting a 64-bit value by 64 is
// undefined.
bool fits_unsigned(uint64_t n, size_t size) {
    return size >= 8 || n <= (uint64_t{1} << (size * 8)) - 1;
}

// The literal typed with the scope's standard types.
bool try_type(Value *v, const char *name, int type_class, uint64_t n, bool is_signed) {
    // v is written only after every check has passed, so on false integer_literal can try the next
    // type with the literal intact.
    Symbol *type = nullptr;
    size_t size = 0;
    if (!get_std_type(name, type_class, &type, &size))
        return false;
    if (is_signed ? !fits_signed(n, size) : !fits_unsigned(n, size))
        return false;
    int cls = TYPE_CLASS_UNKNOWN;
    if (get_symbol_type_class(type, &cls) < 0)
        return false;
    v->type = type;
    v->type_class = cls;
    set_int_value(v, size, n);
    return true;
}

void integer_literal(Value *v, unsigned flags) {
    Value raw = *v;
    uint64_t n = to_uns(EXPR_MODE_NORMAL, &raw);
    bool u = (flags & LIT_FLAG_U) != 0;
    bool l = (flags & LIT_FLAG_L) != 0;
    // A character beyond the signed range of its type falls through to the number types: with a
    // 1-byte char, 'a' (97) becomes char, but '\377' (255) becomes int.
    if ((flags & LIT_FLAG_CHAR) != 0 &&
        try_type(v, l ? "wchar_t" : "char", TYPE_CLASS_UNKNOWN, n, true))
        return;
    if (!u && !l && try_type(v, "int", TYPE_CLASS_INTEGER, n, true))
        return;
    // Hexadecimal and octal literals may turn unsigned without a suffix, decimal ones may not.
    // With a 4-byte int and an 8-byte long int, 0xFFFFFFFF is too large for int and becomes
    // unsigned int, while 4294967295 skips this step and becomes long int.
    if (!l && (u || (flags & LIT_FLAG_RADIX) != 0) &&
        try_type(v, "unsigned int", TYPE_CLASS_CARDINAL, n, false))
        return;
    if (!u && try_type(v, "long int", TYPE_CLASS_INTEGER, n, true))
        return;
    // The result is ignored: when no candidate exists or fits, the literal keeps the class and
    // size the lexer gave it and has no type.
    try_type(v, "long unsigned int", TYPE_CLASS_CARDINAL, n, false);
}

void real_literal(Value *v, unsigned flags) {
    Symbol *type = nullptr;
    size_t size = 0;
    // If the scope has no such type, the lexer's 4-byte or 8-byte value stays as it is, without a
    // type.
    if (!get_std_type((flags & LIT_FLAG_F) != 0 ? "float" : "double", TYPE_CLASS_REAL, &type,
                      &size))
        return;
    double d = to_double(EXPR_MODE_NORMAL, v);
    v->type = type;
    set_fp_value(v, size, d);
}

// A string literal becomes an array of the scope's "char" or "wchar_t".
void string_literal(Value *v, unsigned flags) {
    size_t elem = (flags & LIT_FLAG_L) != 0 ? 4 : 1;
    Symbol *type = nullptr;
    size_t size = 0;
    if (!get_std_type(elem == 4 ? "wchar_t" : "char", TYPE_CLASS_UNKNOWN, &type, &size))
        return;
    uint64_t cnt = v->size / elem;
    Symbol *array = nullptr;
    if (get_array_symbol(type, cnt, &array) < 0 || array == nullptr)
        return;
    // The scope's element can differ in width from the lexer's: with a 2-byte wchar_t, L"ab"
    // shrinks from 12 bytes to 3 elements of 2 bytes, terminator included.
    if (size != elem) {
        if (cnt * size > EXPR_MAX_VALUE_SIZE)
            str_exception(ERR_OTHER, "Value is too large");
        auto *p = static_cast<uint8_t *>(tmp_alloc_zero(static_cast<size_t>(cnt * size)));
        const auto *q = static_cast<const uint8_t *>(v->bytes);
        size_t n = size < elem ? size : elem;
        for (uint64_t i = 0; i < cnt; i++)
            memcpy(p + i * size, q + i * elem, n); // low bytes first
        set_value(v, p, static_cast<size_t>(cnt * size), 0);
    }
    v->type = array;
}

// The text of a string literal as a name: a wide string is converted to UTF-8.
const char *literal_name(const Value *v, unsigned flags) {
    if ((flags & LIT_FLAG_L) == 0)
        return static_cast<const char *>(v->bytes);
    // Three bytes per code are enough, as literal_char yields at most 0xFFF. The code 0xE9, for
    // example, becomes the bytes C3 A9.
    std::string s;
    const auto *p = static_cast<const uint8_t *>(v->bytes);
    for (uint64_t i = 0; i + 4 <= v->size; i += 4) {
        uint32_t c = 0;
        memcpy(&c, p + i, 4);
        if (c == 0)
            break;
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else if (c < 0x800) {
            s += static_cast<char>(0xC0 | (c >> 6));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            s += static_cast<char>(0xE0 | ((c >> 12) & 0x0F));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return tmp_strdup(s.c_str());
}

void no_type_usage(int sym_class) {
    if (sym_class == SYM_CLASS_TYPE)
        error(ERR_INV_EXPRESSION, "Illegal usage of a type in expression");
}

void primary_expression(int mode, Value *v) {
    memset(v, 0, sizeof(*v));
    v->context = expression_context;
    switch (text_sy) {
    case '(':
        next_sy();
        conditional_expression(mode, v);
        while (text_sy == ',') {
            next_sy();
            conditional_expression(mode, v);
        }
        if (text_sy != ')')
            error(ERR_INV_EXPRESSION, "Missing ')'");
        next_sy();
        return;
    case SY_VAL: {
        *v = text_val;
        // The flags must be saved before next_sy, which clears them while reading ahead to see
        // whether "::" follows.
        unsigned flags = text_val_flags;
        next_sy();
        if ((flags & LIT_FLAG_STR) != 0 && text_sy == SY_SCOPE) {
            // A string before "::" names a scope, so it is looked up as a type or namespace, even
            // when the expression is skipped. The names after it are then read in that scope.
            const char *name = literal_name(v, flags);
            Value scope{};
            if (identifier(EXPR_MODE_TYPE, nullptr, name, EXPR_TYPE_MARKER, &scope) < 0)
                error(ERR_INV_EXPRESSION, "Undefined identifier '%s'", name);
            next_sy();
            no_type_usage(qualified_name(mode, &scope, 0, v));
            return;
        }
        if (mode == EXPR_MODE_SKIP)
            return;
        if ((flags & LIT_FLAG_STR) != 0)
            string_literal(v, flags);
        else if (v->type_class == TYPE_CLASS_REAL)
            real_literal(v, flags);
        else
            integer_literal(v, flags);
        return;
    }
    case SY_NAME:
    case SY_ID:
        no_type_usage(qualified_name(mode, nullptr, 0, v));
        return;
    case SY_SCOPE: {
        next_sy();
        // This scope holds a context but no symbol. Passing a scope at all keeps resolvers and
        // registers out of the lookup, so ::name is sought in the symbol readers only.
        Value scope{};
        scope.context = expression_context;
        no_type_usage(qualified_name(mode, &scope, 0, v));
        return;
    }
    default:
        error(ERR_INV_EXPRESSION, "Syntax error");
    }
}

int byte_order_of(Symbol *type) {
    uint32_t flags = 0;
    if (get_symbol_flags(type, &flags) < 0)
        error(errno, "Cannot retrieve symbol flags");
    if ((flags & SYM_FLAG_BIG_ENDIAN) != 0)
        return 1;
    if ((flags & SYM_FLAG_LITTLE_ENDIAN) != 0)
        return 0;
    return expression_context != nullptr ? expression_context->big_endian : 0;
}

[[noreturn]] void invalid_index() {
    error(ERR_INV_EXPRESSION, "Invalid index");
}

// Bits [offs, offs + bits) of the value's bytes, in its byte order, into a zeroed element.
void copy_stride_bits(Value *v, uint64_t offs, uint64_t bits, uint64_t elem_size, int elem_class) {
    auto *dst = static_cast<uint8_t *>(tmp_alloc_zero(static_cast<size_t>(elem_size)));
    const auto *src = static_cast<const uint8_t *>(v->bytes);
    uint64_t n = bits < elem_size * 8 ? bits : elem_size * 8;
    for (uint64_t k = 0; k < n; k++) {
        uint64_t s = offs + k;
        bool bit;
        // Big-endian bits are counted from the top of each byte and right-aligned in the element.
        // With 1-byte elements, a stride of 4 and offs 4, the byte 0xAB gives 0x0B here; the
        // little-endian branch counts from the bottom and gives 0x0A.
        if (v->big_endian) {
            bit = (src[s / 8] >> (7 - s % 8)) & 1;
            if (bit)
                dst[(elem_size * 8 - n + k) / 8] |=
                    static_cast<uint8_t>(0x80 >> ((elem_size * 8 - n + k) % 8));
        } else {
            bit = (src[s / 8] >> (s % 8)) & 1;
            if (bit)
                dst[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
        }
    }
    // The highest copied bit is the sign and fills the rest of the element: the 4-bit value 0x0A
    // has bit 3 set and becomes 0xFA, which is -6.
    if (elem_class == TYPE_CLASS_INTEGER && n > 0 && n < elem_size * 8 && !v->big_endian) {
        bool sign = (dst[(n - 1) / 8] >> ((n - 1) % 8)) & 1;
        if (sign) {
            for (uint64_t k = n; k < elem_size * 8; k++)
                dst[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
        }
    }
    v->bytes = dst;
}

void index_value(int mode, Value *v, Value *idx) {
    if (v->type_class != TYPE_CLASS_POINTER && v->type_class != TYPE_CLASS_ARRAY)
        error(ERR_INV_EXPRESSION, "Array or pointer expected");
    if (v->type == nullptr)
        error(ERR_INV_EXPRESSION, "Value type is unknown");
    Symbol *elem = nullptr;
    if (get_symbol_base_type(v->type, &elem) < 0)
        error(errno, "Cannot get array element type");
    if (elem == nullptr)
        error(ERR_INV_EXPRESSION, "Array element type is unknown");
    int elem_class = 0;
    if (get_symbol_type_class(elem, &elem_class) < 0)
        error(errno, "Cannot get type class of the array element");
    uint64_t elem_size = 0;
    // A function has no size to ask for, so elem_size stays 0 and every index into a function
    // pointer yields the same address.
    if (elem_class != TYPE_CLASS_FUNCTION && get_symbol_size(elem, &elem_size) < 0)
        error(errno, "Cannot get array element size");
    bool is_array = v->type_class == TYPE_CLASS_ARRAY;
    if (!is_array) {
        LocationExpressionState *loc = v->location;
        // An implicit pointer has no target address to compute with, so one level of indirection
        // is taken off its piece instead. The bytes are dropped because they belong to the
        // pointer, not to the object.
        if (loc != nullptr && loc->piece_count == 1 &&
            loc->piece_list[0].implicit_pointer_level > 0) {
            loc->piece_list[0].implicit_pointer_level--;
            v->bytes = nullptr;
        } else {
            // The address must be taken before bytes and location are cleared, since the pointer's
            // value comes from them. From here on v describes target memory, in the byte order of
            // the element type.
            uint64_t address = to_uns(mode, v);
            int big_endian = byte_order_of(elem);
            v->bytes = nullptr;
            v->location = nullptr;
            v->in_memory = 1;
            v->address = address;
            v->big_endian = big_endian;
        }
        v->is_constant = 0;
    }
    if (mode == EXPR_MODE_NORMAL) {
        int64_t i = to_int(mode, idx);
        int64_t lower = 0;
        // An array may start at an index other than 0: with lower bound 1, a[3] is the element at
        // n = 2. Pointers count from 0 and accept negative indexes.
        if (is_array) {
            if (get_symbol_lower_bound(v->type, &lower) < 0)
                error(errno, "Cannot get array lower bound");
            if (i < lower)
                invalid_index();
        }
        // Unsigned wrap-around carries negative pointer indexes: p[-1] with 4-byte elements gives
        // n = 2^64 - 1 and offs = 2^64 - 4, and adding that to the address steps back 4 bytes.
        uint64_t n = static_cast<uint64_t>(i) - static_cast<uint64_t>(lower);
        if (v->bit_stride == 0) {
            uint64_t offs = n * elem_size;
            if (v->in_memory) {
                v->address += offs;
            } else {
                // In the check below, the division rules out an offs that has wrapped, and the sum
                // then catches the end. With 16 bytes of 4-byte elements, n = 4 passes the first
                // test but fails the second, as 16 + 4 > 16.
                load_value(v);
                // A value in host bytes is indexed only within its bytes.
                if ((elem_size != 0 && n > v->size / elem_size) || offs + elem_size > v->size)
                    invalid_index();
                v->bytes = static_cast<uint8_t *>(v->bytes) + offs;
            }
        } else {
            // Packed elements need not start on a byte boundary, so the whole value is loaded and
            // the element's bits are copied out. With 4 bytes and a stride of 4, n = 7 ends at bit
            // 32 and passes, while n = 8 is rejected.
            uint64_t stride = v->bit_stride;
            load_value(v);
            uint64_t bits = v->size * 8;
            if (n > bits / stride || n * stride + stride > bits)
                invalid_index();
            copy_stride_bits(v, n * stride, stride, elem_size, elem_class);
        }
    }
    v->type = elem;
    v->type_class = elem_class;
    v->size = elem_size;
    // The element is not the symbol, register or location the array came from, so those links are
    // cut. The array's bit_stride is cleared before set_value_props looks at the element's own
    // type.
    v->symbol = nullptr;
    v->register_def = nullptr;
    v->location = nullptr;
    v->bit_stride = 0;
    v->overloads = nullptr;
    set_value_props(v);
}

void call_value(int mode, Value *v) {
    next_sy(); // "("
    // expressions_function_call reads the arguments itself and has to leave ")" current for the
    // check at the end. A skipped call takes the other branch even without a handler, so its
    // arguments are parsed and nothing is called.
    if (v->call_handler == nullptr && mode != EXPR_MODE_SKIP) {
        expressions_function_call(mode, v);
    } else {
        Value *args = nullptr;
        unsigned cnt = 0;
        unsigned max = 0;
        if (text_sy != ')') {
            for (;;) {
                // tmp_realloc may move the array, so the pointer to an argument is taken after
                // growing and must not be kept for the next round.
                if (cnt == max) {
                    max = max == 0 ? 8 : max * 2;
                    args = static_cast<Value *>(tmp_realloc(args, max * sizeof(Value)));
                }
                Value *a = args + cnt++;
                memset(a, 0, sizeof(*a));
                a->context = expression_context;
                conditional_expression(mode, a);
                if (text_sy != ',')
                    break;
                next_sy();
            }
        }
        if (mode == EXPR_MODE_SKIP) {
            memset(v, 0, sizeof(*v));
            v->context = expression_context;
        } else {
            if (mode == EXPR_MODE_NORMAL) {
                for (unsigned i = 0; i < cnt; i++)
                    load_value(args + i);
            }
            // Checked before the handler runs, so a call without its closing parenthesis never
            // reaches the handler.
            if (text_sy != ')')
                error(ERR_INV_EXPRESSION, "')' expected");
            ExpressionFunctionCallBack handler = v->call_handler;
            handler(mode, v, args, cnt);
        }
    }
    if (text_sy != ')')
        error(ERR_INV_EXPRESSION, "')' expected");
    next_sy();
}

} // namespace

int get_std_type(const char *name, int type_class, Symbol **type, size_t *size) {
    if (expression_context == nullptr)
        return 0;
    Symbol *sym = nullptr;
    if (find_symbol_by_name(expression_context, expression_frame, expression_addr, name, &sym) <
        0) {
        // A miss must end the transaction, so that it runs again with the data: a type not
        // found now would give the literal another type than it has.
        if (get_error_code(errno) == ERR_CACHE_MISS)
            exception(errno);
        return 0;
    }
    // Other symbols can share the name, so the walk passes over candidates that are not types, are
    // of another class or have no size.
    for (int i = 0; i < STD_TYPE_CANDIDATES && sym != nullptr; i++) {
        int sym_class = 0;
        int cls = 0;
        uint64_t sz = 0;
        if (get_symbol_class(sym, &sym_class) == 0 && sym_class == SYM_CLASS_TYPE &&
            get_symbol_type_class(sym, &cls) == 0 && (type_class == 0 || cls == type_class) &&
            get_symbol_size(sym, &sz) == 0 && sz != 0) {
            if (type != nullptr)
                *type = sym;
            if (size != nullptr)
                *size = static_cast<size_t>(sz);
            return 1;
        }
        if (find_next_symbol(&sym) < 0) {
            if (get_error_code(errno) == ERR_CACHE_MISS)
                exception(errno);
            break;
        }
    }
    return 0;
}

int type_expression(int mode, uint64_t *levels) {
    return read_declarator(mode, levels, 0);
}

// Returns 1 with the type set and its tokens consumed, or 0 with the lexer back at the mark, so
// that the caller can read the same text as an expression. The name is resolved even in skip mode,
// because whether it is a type decides how the text is read.
int type_name(int mode, Symbol **type) {
    LexerMark mark;
    lexer_mark(&mark);
    uint32_t wanted = 0;
    const TypeKeyword *keyword = nullptr;
    for (const TypeKeyword *k; (k = type_keyword()) != nullptr;) {
        wanted |= k->flags;
        if (k->needs_name)
            keyword = k;
        next_sy();
        if (k->needs_name && text_sy != SY_NAME && text_sy != SY_ID)
            error(ERR_INV_EXPRESSION, "Identifier expected");
    }
    Value v{};
    v.context = expression_context;
    std::string name;
    int sym_class = -1;
    if (text_sy == SY_ID) {
        Symbol *sym = nullptr;
        // An ID that names no symbol is filtered out before qualified_name, so it leads back to
        // the caller instead of raising an undefined identifier.
        if (id2symbol(token_name(), &sym) < 0) {
            lexer_reset(&mark);
            return 0;
        }
        name = token_name();
        sym_class = qualified_name(EXPR_MODE_TYPE, nullptr, wanted | EXPR_TYPE_MARKER, &v);
    } else if (text_sy == SY_NAME) {
        while (text_sy == SY_NAME) {
            if (!name.empty())
                name += ' ';
            name += token_name();
            next_sy();
        }
        if (text_sy == '<' && !template_text(&name)) {
            lexer_reset(&mark);
            return 0;
        }
        sym_class =
            identifier(EXPR_MODE_TYPE, nullptr, name.c_str(), wanted | EXPR_TYPE_MARKER, &v);
        // identifier leaves "::" unread, so nested names continue here. The scope is a copy
        // because the next lookup overwrites v.
        if (sym_class >= 0 && text_sy == SY_SCOPE) {
            next_sy();
            Value scope = v;
            sym_class = qualified_name(EXPR_MODE_TYPE, &scope, wanted | EXPR_TYPE_MARKER, &v);
        }
    } else {
        lexer_reset(&mark);
        return 0;
    }
    if (sym_class != SYM_CLASS_TYPE || v.type == nullptr) {
        // After struct, class, union or enum the text cannot be an expression, so a failed lookup
        // is final. const and volatile do not set keyword, so with them alone the lexer is still
        // rewound.
        if (keyword != nullptr)
            error(ERR_INV_EXPRESSION, "Type '%s' not found", name.c_str());
        lexer_reset(&mark);
        return 0;
    }
    uint64_t levels[EXPR_MAX_TYPE_LEVELS];
    // The declarator is read in every mode to consume its tokens, but in skip mode no pointer or
    // array type is created.
    int cnt = type_expression(mode, levels);
    *type = mode == EXPR_MODE_SKIP ? v.type : apply_levels(v.type, levels, cnt);
    return 1;
}

void postfix_expression(int mode, Value *v) {
    primary_expression(mode, v);
    for (;;) {
        // Runs before each operator and once more after the last, so both the operators and the
        // caller get the object instead of the reference to it.
        if (mode != EXPR_MODE_SKIP)
            resolve_ref_type(mode, v);
        switch (text_sy) {
        case '[': {
            next_sy();
            Value idx{};
            idx.context = expression_context;
            conditional_expression(mode, &idx);
            if (text_sy != ']')
                error(ERR_INV_EXPRESSION, "']' expected");
            next_sy();
            if (mode != EXPR_MODE_SKIP)
                index_value(mode, v, &idx);
            continue;
        }
        case '(':
            call_value(mode, v);
            continue;
        case '.':
            next_sy();
            op_field(mode, v);
            continue;
        case SY_REF:
            next_sy();
            // p->x is handled as (*p).x. The object reached may itself be a reference, hence the
            // second resolution before the field is looked up.
            op_deref(mode, v);
            resolve_ref_type(mode, v);
            op_field(mode, v);
            continue;
        default:
            break;
        }
        break;
    }
    // A name with a call handler stands for a function and not for a value, so it is accepted only
    // when a call follows.
    if (v->call_handler != nullptr && mode != EXPR_MODE_SKIP)
        error(ERR_INV_EXPRESSION, "'(' expected");
}
