// The expression evaluator: the scope of one evaluation, evaluate_script and the grammar levels
// from the conditional operator down to the unary operators and casts.
//
// Arithmetic on signed numbers is done in unsigned 64-bit arithmetic, so that the wrap-around the
// evaluator gives (INT64_MIN - 1, a left shift into the sign bit) is defined; INT64_MIN / -1 is
// INT64_MIN and INT64_MIN % -1 is 0 instead of a trap.
#include "services/expressions/expressions.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "framework/context.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/expressions/expression_identifiers.h"
#include "services/expressions/expression_lexer.h"
#include "services/expressions/expression_parser.h"
#include "services/expressions/expression_types.h"
#include "services/symbols/symbols_mux.h"
#include "system/linux/linux_memory.h"

// These four globals are the scope of the current evaluation. evaluate_expression fills the first
// three before parsing and leaves them in place on return, so a caller that goes straight to
// evaluate_script must have set them itself. They are plain globals, so an evaluation started
// inside another one replaces the scope of the outer one.
DebugContext *expression_context;
int expression_frame;
uint64_t expression_addr;
// Cleared at the start of every evaluate_script run, so its value describes the latest evaluation
// and must be read before the next one starts.
int expression_has_func_call;

namespace {

// Both members are null until expressions_set_hooks installs them. A null function_call turns an
// injected call into an error, while a null dispose_function_calls just skips the cleanup.
ExpressionsHooks hooks;

// Every nesting (parentheses, branches, indexes, arguments, chains of prefix operators) costs the
// recursive descent stack; a text from a client may nest without end, so the depth is bounded
// far below what the dispatch thread's stack holds.
constexpr int MAX_NESTING = 1000;
// The number of NestingLevel objects alive now. Only their constructor and destructor change it.
int nesting;

// Scope guard held by conditional_expression and lazy_unary_expression for as long as they run.
// With one level for the conditional, one per prefix operator and one for the operand, 998 prefix
// operators before a literal are accepted and 999 are refused.
struct NestingLevel {
    NestingLevel() {
        // The test comes before the increment: when a constructor raises, no destructor runs for
        // the object, so a level already counted would never be given back.
        if (nesting >= MAX_NESTING)
            error(ERR_INV_EXPRESSION, "Expression is nested too deeply");
        nesting++;
    }
    ~NestingLevel() { nesting--; }
    NestingLevel(const NestingLevel &) = delete;
    NestingLevel &operator=(const NestingLevel &) = delete;
};

// --- Operand classes.

bool is_integral(Value *v) {
    // A fixed-point integer or cardinal is left out because its stored number is not its value
    // until the scale is applied, so bit operations and shifts on it would have no meaning.
    // Pointers are not integral either.
    return ((v->type_class == TYPE_CLASS_INTEGER || v->type_class == TYPE_CLASS_CARDINAL) &&
            !is_scaled(v)) ||
           v->type_class == TYPE_CLASS_ENUMERATION;
}

void check_integral(Value *v) {
    if (!is_integral(v))
        error(ERR_INV_EXPRESSION, "Integral types expected");
}

void check_numeric(Value *v) {
    if (!is_number(v))
        error(ERR_INV_EXPRESSION, "Numeric types expected");
}

bool is_real_or_scaled(Value *v) {
    // A scaled number may have a fraction, so the arithmetic levels compute it as a double and
    // give a real result.
    return v->type_class == TYPE_CLASS_REAL || is_scaled(v);
}

bool is_pointer_or_array(Value *v) {
    return v->type_class == TYPE_CLASS_POINTER || v->type_class == TYPE_CLASS_ARRAY;
}

// --- Results. Plain values: set_value clears what ties a value to the target.

void int_result(Value *v, int type_class, uint64_t n, int is_constant) {
    // The operands must be read before this call when v is one of them, since v is overwritten
    // here. The result has 8 bytes whatever the operand sizes, so a sum of two 4-byte integers
    // does not wrap at 32 bits.
    v->type = nullptr;
    v->type_class = type_class;
    v->is_constant = is_constant;
    set_int_value(v, 8, n);
}

// A real result of 8 bytes, typed with the scope's "float" or "double" of that size.
void real_result(Value *v, double d, int is_constant) {
    Symbol *type = nullptr;
    v->type = nullptr;
    size_t size = 0;
    // The size test matters because the two names have target-defined sizes; a type of another
    // size would not match the 8 bytes stored below. With no match the result stays a real without
    // a type symbol.
    if ((get_std_type("float", TYPE_CLASS_REAL, &type, &size) && size == 8) ||
        (get_std_type("double", TYPE_CLASS_REAL, &type, &size) && size == 8))
        v->type = type;
    v->type_class = TYPE_CLASS_REAL;
    v->is_constant = is_constant;
    set_fp_value(v, 8, d);
}

// A complex result of two doubles, typed "complex float" or "complex double" when one of them
// has 16 bytes.
void complex_result(Value *v, double re, double im, int is_constant) {
    Symbol *type = nullptr;
    size_t size = 0;
    v->type = nullptr;
    if ((get_std_type("complex float", TYPE_CLASS_COMPLEX, &type, &size) && size == 16) ||
        (get_std_type("complex double", TYPE_CLASS_COMPLEX, &type, &size) && size == 16))
        v->type = type;
    v->type_class = TYPE_CLASS_COMPLEX;
    v->is_constant = is_constant;
    // Real part first, in host order, which is why set_value gets big_endian 0.
    double parts[2] = {re, im};
    set_value(v, parts, 16, 0);
}

void bool_result(Value *v, int b, int is_constant) {
    // set_bool_value supplies the type and size; the constant flag is set here because set_value
    // keeps whatever it finds.
    v->is_constant = is_constant;
    set_bool_value(v, b);
}

// The text of an array value for string comparison and concatenation: its bytes up to the first
// zero byte or its size.
size_t string_length(Value *v) {
    // Loading here also serves the callers: after this call v->bytes is host memory, and both
    // compare_strings and the concatenation in additive read it directly.
    load_value(v);
    const void *z = memchr(v->bytes, 0, static_cast<size_t>(v->size));
    return z != nullptr ? static_cast<size_t>(static_cast<const char *>(z) -
                                              static_cast<const char *>(v->bytes))
                        : static_cast<size_t>(v->size);
}

int compare_strings(Value *x, Value *y) {
    size_t nx = string_length(x);
    size_t ny = string_length(y);
    // Only the common length is compared, so neither buffer is read past its text. When that part
    // is equal the shorter text sorts first: "ab" against "abc" compares two bytes and then gives
    // -1.
    int r = memcmp(x->bytes, y->bytes, nx < ny ? nx : ny);
    if (r != 0)
        return r;
    return nx < ny ? -1 : nx > ny ? 1 : 0;
}

void next_expect(int sy, const char *msg) {
    // Checks the current symbol and then moves past it. On a mismatch the lexer has not moved.
    if (text_sy != sy)
        error(ERR_INV_EXPRESSION, "%s", msg);
    next_sy();
}

// The pointer type to type, through the readers' pointer and array types (length 0).
Symbol *pointer_type(Symbol *type, const char *msg) {
    Symbol *ptr = nullptr;
    if (get_array_symbol(type, 0, &ptr) < 0)
        error(errno, "%s", msg);
    return ptr;
}

uint64_t symbol_size(Symbol *sym, const char *msg) {
    uint64_t size = 0;
    if (get_symbol_size(sym, &size) < 0)
        error(errno, "%s", msg);
    return size;
}

int symbol_type_class(Symbol *sym, const char *msg) {
    int type_class = 0;
    if (get_symbol_type_class(sym, &type_class) < 0)
        error(errno, "%s", msg);
    return type_class;
}

// The byte order of an object of a type with these flags, else of the context.
int flags_byte_order(uint32_t flags, int *found) {
    // The return value 0 stands both for an explicit little-endian flag and for no flag at all, so
    // callers must look at found to tell them apart. If both flags were set, big-endian would win.
    if ((flags & SYM_FLAG_BIG_ENDIAN) != 0) {
        *found = 1;
        return 1;
    }
    if ((flags & SYM_FLAG_LITTLE_ENDIAN) != 0) {
        *found = 1;
        return 0;
    }
    *found = 0;
    return 0;
}

int context_big_endian() {
    // Without a context the answer is little-endian, the host's own order.
    return expression_context != nullptr ? expression_context->big_endian : 0;
}

// --- Binary levels.

void bitwise(int mode, int op, Value *v, Value *x) {
    // In skip mode the operands were parsed but need not carry a class, so the class checks below
    // would reject valid text.
    if (mode == EXPR_MODE_SKIP)
        return;
    check_integral(v);
    check_integral(x);
    // Taken now, because int_result overwrites v together with its constant flag. The result is
    // constant only when both operands are.
    int is_constant = v->is_constant && x->is_constant;
    uint64_t a = 0;
    uint64_t b = 0;
    int type_class = TYPE_CLASS_INTEGER;
    // One cardinal operand makes the whole operation and its result unsigned; otherwise both sides
    // are read sign-extended and the result is a signed integer.
    if (v->type_class == TYPE_CLASS_CARDINAL || x->type_class == TYPE_CLASS_CARDINAL) {
        type_class = TYPE_CLASS_CARDINAL;
        v->type_class = TYPE_CLASS_CARDINAL; // a narrower signed left side reads zero-extended
        a = to_uns(mode, v);
        b = to_uns(mode, x);
    } else {
        a = static_cast<uint64_t>(to_int(mode, v));
        b = static_cast<uint64_t>(to_int(mode, x));
    }
    uint64_t r = op == '&' ? a & b : op == '|' ? a | b : a ^ b;
    int_result(v, type_class, mode == EXPR_MODE_NORMAL ? r : 0, is_constant);
}

// 1 for ==, and the comparison for the relational operators: negative, 0 or positive.
int compare_values(int mode, bool relational, Value *v, Value *x) {
    if (v->type_class == TYPE_CLASS_ARRAY && x->type_class == TYPE_CLASS_ARRAY) {
        // The texts are in target memory or not loaded, and only the boolean type of the result
        // matters in this mode, so nothing is read.
        if (mode != EXPR_MODE_NORMAL)
            return 0;
        return compare_strings(v, x);
    }
    // A number that is not complex takes part with imaginary part 0, so 3 equals the complex value
    // 3+0i. Relational operators do not take this path, as complex numbers have no order.
    if (!relational &&
        (v->type_class == TYPE_CLASS_COMPLEX || x->type_class == TYPE_CLASS_COMPLEX)) {
        double vr = to_r_double(mode, v);
        double vi = to_i_double(mode, v);
        double xr = to_r_double(mode, x);
        double xi = to_i_double(mode, x);
        return vr == xr && vi == xi ? 0 : 1;
    }
    if (is_real_or_scaled(v) || is_real_or_scaled(x)) {
        double a = to_double(mode, v);
        double b = to_double(mode, x);
        // With a NaN on either side all three tests fail and the code 2 comes out. compare then
        // finds != true and ==, <, >, <= and >= false, as IEEE arithmetic requires.
        return a < b ? -1 : a > b ? 1 : a == b ? 0 : 2; // 2: unordered (NaN)
    }
    // One cardinal side makes an ordering unsigned, as in C: for an 8-byte signed -1 and an
    // unsigned 1 the left side reads as 2^64-1, so -1 < 1u is false. Equality goes on to the
    // signed readings below.
    if (relational &&
        (v->type_class == TYPE_CLASS_CARDINAL || x->type_class == TYPE_CLASS_CARDINAL)) {
        uint64_t a = to_uns(mode, v);
        uint64_t b = to_uns(mode, x);
        return a < b ? -1 : a > b ? 1 : 0;
    }
    int64_t a = to_int(mode, v);
    int64_t b = to_int(mode, x);
    return a < b ? -1 : a > b ? 1 : 0;
}

void compare(int mode, int op, Value *v, Value *x) {
    if (mode == EXPR_MODE_SKIP)
        return;
    // Read before bool_result replaces v with the outcome.
    int is_constant = v->is_constant && x->is_constant;
    bool relational = op != SY_EQU && op != SY_NEQ;
    int c = compare_values(mode, relational, v, x);
    int r = 0;
    switch (op) {
    case SY_EQU:
        r = c == 0;
        break;
    case SY_NEQ:
        // Any nonzero code counts as different, including the 1 from complex operands and the 2
        // for unordered reals.
        r = c != 0;
        break;
    case '<':
        r = c == -1;
        break;
    case '>':
        r = c == 1;
        break;
    case SY_LEQ:
        r = c == -1 || c == 0;
        break;
    case SY_GEQ:
        r = c == 1 || c == 0;
        break;
    default:
        break;
    }
    bool_result(v, mode == EXPR_MODE_NORMAL ? r : 0, is_constant);
}

void shift(int mode, int op, Value *v, Value *x) {
    if (mode == EXPR_MODE_SKIP)
        return;
    check_integral(v);
    check_integral(x);
    int is_constant = v->is_constant && x->is_constant;
    // The direction is a variable because a negative signed count reverses it below: 16 << -2
    // becomes 16 >> 2, which is 4.
    bool left = op == SY_SHL;
    unsigned count = 0;
    if (x->type_class == TYPE_CLASS_CARDINAL) {
        // The count is reduced modulo 64, since a C++ shift by the full width or more is
        // undefined. A shift by 64 therefore leaves the value unchanged, and 1 << 65 gives 2.
        count = static_cast<unsigned>(to_uns(mode, x) % 64);
    } else {
        int64_t n = to_int(mode, x);
        if (n < 0) {
            left = !left;
            // The subtraction is done unsigned so that INT64_MIN has a defined magnitude: it gives
            // 2^63, which is 0 modulo 64.
            count = static_cast<unsigned>((0 - static_cast<uint64_t>(n)) % 64);
        } else {
            count = static_cast<unsigned>(static_cast<uint64_t>(n) % 64);
        }
    }
    // The class of the result follows the left operand alone, unlike the other integer operators,
    // where a cardinal on either side decides. Here a is shifted logically, with zeros coming in
    // from the left.
    if (v->type_class == TYPE_CLASS_CARDINAL) {
        uint64_t a = to_uns(mode, v);
        int_result(v, TYPE_CLASS_CARDINAL, left ? a << count : a >> count, is_constant);
    } else {
        int64_t a = to_int(mode, v);
        // The left shift works on the unsigned pattern so that bits may move into or past the sign
        // bit. The right shift works on the signed number and copies the sign: -8 >> 1 is -4.
        uint64_t r = left ? static_cast<uint64_t>(a) << count : static_cast<uint64_t>(a >> count);
        int_result(v, TYPE_CLASS_INTEGER, r, is_constant);
    }
}

// The element size of a pointer or array value's type.
uint64_t element_size(Value *v) {
    Symbol *base = nullptr;
    uint64_t size = 0;
    // A value without a type, a type without a base and a base of size 0, such as an incomplete
    // type, all end in the same error. Going on with size 0 would turn every offset into 0.
    if (v->type == nullptr || get_symbol_base_type(v->type, &base) < 0 || base == nullptr ||
        get_symbol_size(base, &size) < 0 || size == 0) {
        error(ERR_INV_EXPRESSION, "Unknown pointer base type size");
    }
    return size;
}

// Pointer arithmetic: ptr is the pointer or array operand, n the number. The result is a pointer
// of the pointer type's size; an array becomes a pointer to its element type.
void pointer_arithmetic(int mode, bool sub, Value *ptr, Value *n, Value *v) {
    // v may be the same record as ptr, as it is for p + 1, so everything needed from both operands
    // is read before the first write to v.
    int is_constant = ptr->is_constant && n->is_constant;
    uint64_t esize = element_size(ptr);
    Symbol *type = ptr->type;
    // The array's own type cannot be the result type. Its element type is looked up and a pointer
    // to that is built, so adding 1 to an int[10] gives an int pointer rather than an array.
    if (ptr->type_class == TYPE_CLASS_ARRAY) {
        Symbol *base = nullptr;
        if (get_symbol_base_type(ptr->type, &base) < 0 || base == nullptr ||
            get_array_symbol(base, 0, &type) < 0 || type == nullptr)
            error(ERR_INV_EXPRESSION, "Cannot cast to pointer");
    }
    uint64_t size = 0;
    if (get_symbol_size(type, &size) < 0)
        error(ERR_INV_EXPRESSION, "Cannot cast to pointer");
    // For an array in memory to_uns gives its address, so the elements are not loaded.
    uint64_t a = to_uns(mode, ptr);
    // The number counts elements, not bytes: with p at 0x1000 and 4-byte elements, p - 3 gives b =
    // 12 and r = 0xff4. Product and sum wrap modulo 2^64.
    uint64_t b = to_uns(mode, n) * esize;
    uint64_t r = sub ? a - b : a + b;
    v->type = type;
    v->type_class = TYPE_CLASS_POINTER;
    v->is_constant = is_constant;
    set_int_value(v, static_cast<size_t>(size), mode == EXPR_MODE_NORMAL ? r : 0);
}

void additive(int mode, int op, Value *v, Value *x) {
    if (mode == EXPR_MODE_SKIP)
        return;
    // A function operand becomes a bare number, its address, before the operand kinds are tested.
    // Without a type there is no element size, so adding 4 to a function moves the address by 4
    // bytes.
    for (Value *o : {v, x}) {
        if (o->is_function) {
            o->type_class = TYPE_CLASS_CARDINAL;
            o->type = nullptr;
        }
    }
    int is_constant = v->is_constant && x->is_constant;
    // Two arrays are joined as text, so "ab" + "cd" gives 5 bytes: the four letters and a closing
    // zero. The other operators on two arrays end in the numeric check below.
    if (op == '+' && v->type_class == TYPE_CLASS_ARRAY && x->type_class == TYPE_CLASS_ARRAY) {
        v->type = nullptr;
        v->is_constant = is_constant;
        if (mode != EXPR_MODE_NORMAL) {
            // No text is read in this mode, so the length is not known and an array of size 0
            // stands for the result.
            set_value(v, nullptr, 0, 0);
            return;
        }
        size_t nv = string_length(v);
        size_t nx = string_length(x);
        // Added in 64 bits and tested before the buffer is allocated; the 1 is for the closing
        // zero, which tmp_alloc_zero has already written.
        if (static_cast<uint64_t>(nv) + nx + 1 > EXPR_MAX_VALUE_SIZE)
            str_exception(ERR_OTHER, "Value is too large");
        auto *p = static_cast<char *>(tmp_alloc_zero(nv + nx + 1));
        memcpy(p, v->bytes, nv);
        memcpy(p + nv, x->bytes, nx);
        v->type_class = TYPE_CLASS_ARRAY;
        set_value(v, p, nv + nx + 1, 0);
        return;
    }
    if (is_pointer_or_array(v) && is_number(x)) {
        pointer_arithmetic(mode, op == '-', v, x, v);
        return;
    }
    // Only + may have the pointer on the right; 5 - p goes on to check_numeric and fails. The
    // number is copied out because v is about to receive the result.
    if (op == '+' && is_number(v) && is_pointer_or_array(x)) {
        Value n = *v;
        pointer_arithmetic(mode, false, x, &n, v);
        return;
    }
    // Pointers do not count as numbers, so what pointer_arithmetic did not take, such as the
    // difference of two pointers, stops here with an error.
    check_numeric(v);
    check_numeric(x);
    if (v->type_class == TYPE_CLASS_COMPLEX || x->type_class == TYPE_CLASS_COMPLEX) {
        double re = op == '+' ? to_r_double(mode, v) + to_r_double(mode, x)
                              : to_r_double(mode, v) - to_r_double(mode, x);
        double im = op == '+' ? to_i_double(mode, v) + to_i_double(mode, x)
                              : to_i_double(mode, v) - to_i_double(mode, x);
        complex_result(v, re, im, is_constant);
        return;
    }
    if (!is_real_or_scaled(v) && !is_real_or_scaled(x)) {
        // As in C, one cardinal makes the sum unsigned: 3u - 5 is 2^64-2. The addition itself is
        // done on unsigned 64-bit patterns in both cases, so signed overflow wraps instead of
        // being undefined.
        bool card = v->type_class == TYPE_CLASS_CARDINAL || x->type_class == TYPE_CLASS_CARDINAL;
        uint64_t a = card ? to_uns(mode, v) : static_cast<uint64_t>(to_int(mode, v));
        uint64_t b = card ? to_uns(mode, x) : static_cast<uint64_t>(to_int(mode, x));
        int_result(v, card ? TYPE_CLASS_CARDINAL : TYPE_CLASS_INTEGER, op == '+' ? a + b : a - b,
                   is_constant);
        return;
    }
    double a = to_double(mode, v);
    double b = to_double(mode, x);
    real_result(v, op == '+' ? a + b : a - b, is_constant);
}

void multiplicative(int mode, int op, Value *v, Value *x) {
    if (mode == EXPR_MODE_SKIP)
        return;
    // Pointers and arrays are refused here, since no operator of this level is defined for them.
    check_numeric(v);
    check_numeric(x);
    int is_constant = v->is_constant && x->is_constant;
    if (v->type_class == TYPE_CLASS_COMPLEX || x->type_class == TYPE_CLASS_COMPLEX) {
        if (op == '%')
            error(ERR_INV_EXPRESSION, "Invalid type");
        double a = to_r_double(mode, v);
        double b = to_i_double(mode, v);
        double c = to_r_double(mode, x);
        double d = to_i_double(mode, x);
        if (op == '*') {
            // (a+bi)(c+di). For (1+2i)*(3+4i) the parts are 3-8 = -5 and 4+6 = 10.
            complex_result(v, a * c - b * d, a * d + b * c, is_constant);
        } else {
            // Multiplies above and below by the conjugate of the divisor: (1+2i)/(3+4i) has q = 25
            // and gives 0.44 and 0.08. A zero divisor raises no error; with finite operands both
            // parts become NaN.
            double q = c * c + d * d;
            complex_result(v, (a * c + b * d) / q, (b * c - a * d) / q, is_constant);
        }
        return;
    }
    if (!is_real_or_scaled(v) && !is_real_or_scaled(x)) {
        bool card = v->type_class == TYPE_CLASS_CARDINAL || x->type_class == TYPE_CLASS_CARDINAL;
        uint64_t r = 0;
        if (card) {
            uint64_t a = to_uns(mode, v);
            uint64_t b = to_uns(mode, x);
            // Raised in normal mode only. In type mode every number reads as 0, so sizeof applied
            // to a quotient would otherwise fail for any divisor.
            if (op != '*' && b == 0 && mode == EXPR_MODE_NORMAL)
                error(ERR_INV_EXPRESSION, "Dividing by zero");
            // The b == 0 case can be reached only outside normal mode; it gives 0 so that the host
            // does not execute a division by zero.
            r = op == '*' ? a * b : b == 0 ? 0 : op == '/' ? a / b : a % b;
        } else {
            int64_t a = to_int(mode, v);
            int64_t b = to_int(mode, x);
            if (op != '*' && b == 0 && mode == EXPR_MODE_NORMAL)
                error(ERR_INV_EXPRESSION, "Dividing by zero");
            if (op == '*') {
                // Multiplied as unsigned numbers, where overflow wraps; the low 64 bits are the
                // same as for a signed product.
                r = static_cast<uint64_t>(a) * static_cast<uint64_t>(b);
            } else if (b == 0) {
                r = 0;
            } else if (b == -1) {
                // The quotient that does not fit (INT64_MIN / -1) wraps to INT64_MIN; the
                // remainder of a division by -1 is 0.
                r = op == '/' ? 0 - static_cast<uint64_t>(a) : 0;
            } else {
                r = static_cast<uint64_t>(op == '/' ? a / b : a % b);
            }
        }
        int_result(v, card ? TYPE_CLASS_CARDINAL : TYPE_CLASS_INTEGER, r, is_constant);
        return;
    }
    if (op == '%')
        error(ERR_INV_EXPRESSION, "Invalid type");
    double a = to_double(mode, v);
    double b = to_double(mode, x);
    // No test for zero here: the division follows IEEE rules and gives an infinity or NaN.
    real_result(v, op == '*' ? a * b : a / b, is_constant);
}

// Applies .* and ->*: v is the object or the pointer to it, x the pointer to member. The outcome
// is not loaded; v becomes a reference to target memory that later steps can read, take the
// address of or cast.
void member_pointer(int mode, int op, Value *v, Value *x) {
    if (mode == EXPR_MODE_SKIP)
        return;
    int type_class = 0;
    // The class is taken from the type symbol of x, not from x->type_class, because the same type
    // symbol is needed below for the location and the member's type.
    if (x->type == nullptr || get_symbol_type_class(x->type, &type_class) < 0 ||
        type_class != TYPE_CLASS_MEMBER_PTR)
        error(ERR_INV_EXPRESSION, "Invalid type: pointer to member expected");
    if (x->size == 0 && x->symbol != nullptr)
        x->size = symbol_size(x->symbol, "Cannot retrieve symbol size");
    uint64_t address = 0;
    if (mode == EXPR_MODE_NORMAL) {
        uint64_t obj = 0;
        // For .* the left side is the object itself and must live in memory, so its address is
        // used. For ->* the left side is a pointer and its value is the object's address.
        if (op == SY_PM_D) {
            if (!v->in_memory)
                error(ERR_INV_EXPRESSION, "L-value expected");
            obj = v->address;
        } else {
            obj = to_uns(mode, v);
        }
        // The location of a member pointer type is computed from two inputs in this order: the
        // object's address, then the value of the member pointer. It must leave exactly one
        // number, the address of the member.
        uint64_t args[2] = {obj, to_uns(mode, x)};
        LocationExpressionState *state = evaluate_symbol_location(x->type, args, 2, nullptr);
        if (state->stack_depth != 1)
            error(ERR_INV_EXPRESSION, "Cannot evaluate symbol address");
        address = state->value_stack[0];
    }
    Symbol *mp_type = x->type;
    Symbol *base = nullptr;
    if (get_symbol_base_type(mp_type, &base) < 0 || base == nullptr)
        error(ERR_INV_EXPRESSION, "Cannot get pointed type");
    int base_class = symbol_type_class(base, "Cannot get pointed type class");
    uint64_t size = symbol_size(base, "Cannot retrieve field size");
    uint32_t flags = 0;
    int found = 0;
    int big_endian = 0;
    // The byte order comes from the first source that states one: the member pointer type, then
    // the member's own type, then the context.
    if (get_symbol_flags(mp_type, &flags) == 0)
        big_endian = flags_byte_order(flags, &found);
    if (!found && get_symbol_flags(base, &flags) == 0)
        big_endian = flags_byte_order(flags, &found);
    if (!found)
        big_endian = context_big_endian();
    // v is wiped only now because its address or value was still needed above. In type mode the
    // address stays 0, but type, class and size are right, which is enough for sizeof.
    memset(v, 0, sizeof(*v));
    v->context = expression_context;
    v->type = base;
    v->type_class = base_class;
    v->size = size;
    v->in_memory = 1;
    v->address = address;
    v->big_endian = big_endian;
}

// --- Unary operators and casts.

void negate(int mode, Value *v) {
    if (mode == EXPR_MODE_SKIP)
        return;
    check_numeric(v);
    int is_constant = v->is_constant;
    // Reals, complex numbers and unscaled integers keep their type and size, so a 4-byte -x is
    // still a 4-byte value. Enumerations and scaled numbers change type, since the negated number
    // need not belong to the old one.
    switch (v->type_class) {
    case TYPE_CLASS_REAL: {
        size_t size = static_cast<size_t>(v->size);
        double d = to_double(mode, v);
        set_fp_value(v, size, -d);
        break;
    }
    case TYPE_CLASS_COMPLEX: {
        size_t size = static_cast<size_t>(v->size);
        double re = to_r_double(mode, v);
        double im = to_i_double(mode, v);
        // 8 bytes means two floats, which must be narrowed again before storing.
        if (size == 8) {
            float parts[2] = {static_cast<float>(-re), static_cast<float>(-im)};
            set_value(v, parts, 8, 0);
        } else {
            double parts[2] = {-re, -im};
            set_value(v, parts, 16, 0);
        }
        break;
    }
    case TYPE_CLASS_ENUMERATION: {
        int64_t n = to_int(mode, v);
        v->type = nullptr;
        v->type_class = TYPE_CLASS_INTEGER;
        // The negative of an enumerator need not be an enumerator, so the result is a plain
        // integer of the context's word size.
        set_ctx_word_value(v, 0 - static_cast<uint64_t>(n));
        break;
    }
    case TYPE_CLASS_INTEGER:
        if (is_scaled(v)) {
            real_result(v, -to_double(mode, v), is_constant);
        } else {
            size_t size = static_cast<size_t>(v->size);
            int64_t n = to_int(mode, v);
            // Negated as unsigned, so the lowest number of a size maps to itself: for 4 bytes, the
            // negative of -2^31 is cut back to the pattern 0x80000000.
            set_int_value(v, size, 0 - static_cast<uint64_t>(n));
        }
        break;
    case TYPE_CLASS_CARDINAL:
        if (is_scaled(v))
            real_result(v, -to_double(mode, v), is_constant);
        break; // an unscaled cardinal stays as it is
    default:
        break;
    }
    v->is_constant = is_constant;
}

void complement(int mode, Value *v) {
    if (mode == EXPR_MODE_SKIP)
        return;
    check_integral(v);
    size_t size = static_cast<size_t>(v->size);
    int64_t n = to_int(mode, v);
    // Type, class and size are kept, so the inverted 64-bit pattern is cut to the operand's size:
    // a one-byte 0x0f becomes 0xf0.
    set_int_value(v, size, ~static_cast<uint64_t>(n));
}

void address_of(int mode, Value *v) {
    // A function value already is the function's address, so & on it changes nothing.
    if (mode == EXPR_MODE_SKIP || v->is_function)
        return;
    // A value without a type gives a pointer without a type.
    Symbol *type = v->type != nullptr ? pointer_type(v->type, "Cannot get pointer type") : nullptr;
    if (mode == EXPR_MODE_TYPE) {
        v->type = type;
        v->type_class = TYPE_CLASS_POINTER;
        v->is_constant = 0;
        set_value(v, nullptr, 0, 0);
        return;
    }
    // The plain case: the address is known from reading the variable, so the value itself is not
    // loaded.
    if (v->in_memory) {
        uint64_t address = v->address;
        v->type = type;
        v->type_class = TYPE_CLASS_POINTER;
        v->is_constant = 0;
        set_ctx_word_value(v, address);
        return;
    }
    RegisterDefinition *reg = v->register_def;
    // A register mapped to memory has an address although the value carries none. Address 0 means
    // it is not mapped, and then the value's location is tried.
    if (reg != nullptr && reg->memory_address != 0) {
        DebugContext *mem_ctx =
            reg->memory_context != nullptr ? id2ctx(reg->memory_context) : expression_context;
        v->type = type;
        v->type_class = TYPE_CLASS_POINTER;
        // Constant because the address comes from the register definition, not from target state.
        v->is_constant = 1;
        set_ctx_word_value(v, reg->memory_address);
        if (mem_ctx != nullptr && mem_ctx != expression_context) {
            // The address belongs to another memory space: keep it as the implicit value of a
            // location in that context.
            auto *loc = static_cast<LocationExpressionState *>(
                tmp_alloc_zero(sizeof(LocationExpressionState)));
            auto *piece = static_cast<LocationPiece *>(tmp_alloc_zero(sizeof(LocationPiece)));
            loc->context = mem_ctx;
            // The piece points at the bytes set just above instead of copying them; both are
            // temporary memory of the same dispatch turn.
            piece->value_bytes = static_cast<const uint8_t *>(v->bytes);
            piece->value_size = static_cast<size_t>(v->size);
            piece->size = v->size;
            loc->piece_list = piece;
            loc->piece_count = 1;
            loc->piece_capacity = 1;
            v->location = loc;
        }
        return;
    }
    if (v->location != nullptr && v->location->piece_count > 0) {
        LocationExpressionState *loc = v->location;
        // A value kept in registers or pieces has no address to give. Each piece is marked one
        // pointer level deeper instead, and the array case of cast takes such a level off again.
        // The change is made in the location record itself, so other copies of the value that
        // share it see it too.
        for (unsigned i = 0; i < loc->piece_count; i++)
            loc->piece_list[i].implicit_pointer_level++;
        v->type = type;
        v->type_class = TYPE_CLASS_POINTER;
        // bytes and size are dropped because they held the object, and reading them as the
        // pointer's value would give a wrong address.
        v->bytes = nullptr;
        v->size = 0;
        v->symbol = nullptr;
        v->register_def = nullptr;
        return;
    }
    error(ERR_INV_EXPRESSION, "Invalid '&': the value has no address");
}

void size_of(int mode, Value *v) {
    uint64_t size = 0;
    Symbol *type = nullptr;
    bool paren = false;
    LexerMark mark;
    // Taken before anything is consumed, so that an attempt to read a type name can be undone.
    lexer_mark(&mark);
    if (text_sy == '(') {
        next_sy();
        paren = true;
        if (type_name(mode, &type)) {
            next_expect(')', "')' expected");
        } else {
            // The mark makes '(' the current symbol again, whatever type_name has consumed, and
            // next_sy steps past it to the operand.
            lexer_reset(&mark);
            next_sy();
        }
    } else if (!type_name(mode, &type)) {
        type = nullptr;
    }
    if (type != nullptr) {
        if (mode != EXPR_MODE_SKIP)
            size = symbol_size(type, "Cannot retrieve symbol size");
    } else {
        Value x{};
        // The operand is evaluated for its type only, so sizeof(*p) works whatever p holds and
        // does not read the target.
        unary_expression(mode == EXPR_MODE_NORMAL ? EXPR_MODE_TYPE : mode, &x);
        if (paren)
            next_expect(')', "')' expected");
        size = x.size;
        if (mode != EXPR_MODE_SKIP && size == 0 && x.symbol != nullptr)
            size = symbol_size(x.symbol, "Cannot retrieve symbol size");
    }
    // The operand was parsed into a separate record, and v receives nothing but the size, as a
    // constant without a symbol.
    memset(v, 0, sizeof(*v));
    v->context = expression_context;
    v->type_class = TYPE_CLASS_CARDINAL;
    v->is_constant = 1;
    size_t st_size = 0;
    // Typed as the scope's own size_t when it has one; otherwise the result is an untyped cardinal
    // of the context's word size.
    if (get_std_type("size_t", TYPE_CLASS_CARDINAL, &type, &st_size)) {
        v->type = type;
        set_int_value(v, st_size, size);
    } else {
        set_ctx_word_value(v, size);
    }
}

bool reinterpretable(int t) {
    // Classes whose bytes can be given another of these classes without conversion when the size
    // is the same. Reals are missing: an integer 3 and a real 3.0 have different bits.
    return t == TYPE_CLASS_UNKNOWN || t == TYPE_CLASS_CARDINAL || t == TYPE_CLASS_INTEGER ||
           t == TYPE_CLASS_POINTER || t == TYPE_CLASS_COMPOSITE || t == TYPE_CLASS_ENUMERATION;
}

void cast(int mode, Symbol *type, Value *v) {
    if (mode == EXPR_MODE_SKIP)
        return;
    int type_class = symbol_type_class(type, "Cannot retrieve symbol type class");
    uint64_t size = symbol_size(type, "Cannot retrieve symbol size");
    if (type_class == TYPE_CLASS_POINTER && size == 0)
        error(ERR_OTHER, "Context does not support memory access");
    // A value in memory cast to a type of the same size is only relabelled. It stays in memory, so
    // its address can still be taken, and nothing is read. Changing between integer and real is
    // not accepted here, since that needs a conversion of the bits.
    if (v->in_memory && v->size == size &&
        ((type_class != TYPE_CLASS_UNKNOWN && reinterpretable(type_class) &&
          reinterpretable(v->type_class)) ||
         (type_class == TYPE_CLASS_REAL && v->type_class == TYPE_CLASS_REAL))) {
        v->type = type;
        v->type_class = type_class;
        return;
    }
    int is_constant = v->is_constant;
    switch (type_class) {
    case TYPE_CLASS_UNKNOWN:
        error(ERR_INV_EXPRESSION, "Unknown type class");
    case TYPE_CLASS_CARDINAL:
    case TYPE_CLASS_POINTER: {
        // The number is cut to the size of the target type: casting 300 to a one-byte cardinal
        // stores 44. The result is a plain value without symbol or address.
        uint64_t n = to_uns(mode, v);
        set_int_value(v, static_cast<size_t>(size), n);
        break;
    }
    case TYPE_CLASS_INTEGER:
    case TYPE_CLASS_ENUMERATION: {
        int64_t n = to_int(mode, v);
        set_int_value(v, static_cast<size_t>(size), static_cast<uint64_t>(n));
        break;
    }
    case TYPE_CLASS_REAL: {
        // Converts the number rather than its bits, so an integer 3 becomes 3.0.
        double d = to_double(mode, v);
        set_fp_value(v, static_cast<size_t>(size), d);
        Symbol *std = nullptr;
        size_t std_size = 0;
        if ((get_std_type("float", TYPE_CLASS_REAL, &std, &std_size) && std_size == size) ||
            (get_std_type("double", TYPE_CLASS_REAL, &std, &std_size) && std_size == size))
            type = std;
        break;
    }
    case TYPE_CLASS_ARRAY:
        // A pointer is cast to an array by following it: the result is the memory it points to,
        // seen as an array of the new type.
        if (v->type_class == TYPE_CLASS_POINTER) {
            LocationExpressionState *loc = v->location;
            if (loc != nullptr && loc->piece_count == 1 &&
                loc->piece_list[0].implicit_pointer_level > 0) {
                // A pointer made by & on a value without an address cannot be followed. Taking one
                // level off its single piece gives back the object that & started from.
                loc->piece_list[0].implicit_pointer_level--;
            } else {
                uint64_t address = to_uns(mode, v);
                // v is rebuilt as a reference to target memory. The pointer's own bytes, symbol
                // and register must go, or they would be taken for the array's contents.
                memset(v, 0, sizeof(*v));
                v->context = expression_context;
                v->in_memory = 1;
                v->address = address;
                v->size = size;
                v->big_endian = context_big_endian();
            }
        } else if (!v->in_memory) {
            // A source that is not a pointer must be in memory, because the array is then laid
            // over the same address with its new size.
            error(ERR_INV_EXPRESSION, "Invalid type cast: illegal source type");
        }
        v->size = size;
        break;
    default:
        error(ERR_INV_EXPRESSION, "Invalid type cast: illegal destination type");
    }
    v->type = type;
    v->type_class = type_class;
    v->is_constant = is_constant;
}

// "~" followed by the name of a composite type: the destructor of that type.
bool destructor_name(int mode, Value *v) {
    // Skip mode does no lookup: the name is then parsed as an ordinary operand and complement does
    // nothing with it.
    if (text_sy != SY_NAME || mode == EXPR_MODE_SKIP)
        return false;
    const char *name = static_cast<const char *>(text_val.bytes);
    Value scope{};
    // Looked up in type mode, so the question whether the name is a type does not touch the
    // target. On a false return the lexer has not moved, and lazy_unary_expression goes on to
    // treat ~ as the bitwise operator.
    int cls = identifier(EXPR_MODE_TYPE, nullptr, name, EXPR_TYPE_MARKER, &scope);
    int type_class = 0;
    if (cls != SYM_CLASS_TYPE || scope.type == nullptr ||
        get_symbol_type_class(scope.type, &type_class) < 0 || type_class != TYPE_CLASS_COMPOSITE)
        return false;
    char *dtor = tmp_strdup2("~", name);
    // The composite type serves as the scope of the lookup, so for a type Foo the name "~Foo" is
    // searched inside Foo.
    if (identifier(mode, &scope, dtor, 0, v) < 0)
        error(ERR_INV_EXPRESSION, "Undefined identifier '%s'", dtor);
    next_sy();
    return true;
}

} // namespace

void expressions_set_hooks(const ExpressionsHooks *h) {
    // Only the members that are set are taken over, so modules can install their hooks in separate
    // calls. A null member does not remove a hook; expressions_reset_hooks does that.
    if (h->function_call != nullptr)
        hooks.function_call = h->function_call;
    if (h->dispose_function_calls != nullptr)
        hooks.dispose_function_calls = h->dispose_function_calls;
}

void expressions_reset_hooks() {
    hooks = ExpressionsHooks{};
}

void expressions_function_call(int mode, Value *v) {
    // Evaluation without a module that injects calls is allowed; it fails only when an expression
    // reaches a call.
    if (hooks.function_call == nullptr)
        str_exception(ERR_OTHER, "Cannot inject a function call");
    hooks.function_call(mode, v);
}

// Parses prefix operators, casts and sizeof, then hands over to postfix_expression. Operators are
// applied after the recursive call returns, so the one nearest the operand works first: in -*p the
// pointer is followed and then the result negated. The size may still be 0 on return;
// unary_expression fills it in.
void lazy_unary_expression(int mode, Value *v) {
    NestingLevel level;
    switch (text_sy) {
    case '!': {
        next_sy();
        unary_expression(mode, v);
        // Without this return the class check would run on an operand that was parsed but not
        // evaluated.
        if (mode == EXPR_MODE_SKIP)
            return;
        check_integral(v);
        int is_constant = v->is_constant;
        bool_result(v, to_int(mode, v) == 0, is_constant);
        return;
    }
    case '~':
        next_sy();
        // Tried first, because ~Foo names a destructor while ~x inverts a number, and only the
        // lookup of the name can tell them apart.
        if (destructor_name(mode, v))
            return;
        unary_expression(mode, v);
        complement(mode, v);
        return;
    case '+':
        next_sy();
        unary_expression(mode, v);
        return;
    case '-':
        next_sy();
        unary_expression(mode, v);
        negate(mode, v);
        return;
    case '*':
        next_sy();
        unary_expression(mode, v);
        op_deref(mode, v);
        return;
    case '&':
        next_sy();
        unary_expression(mode, v);
        address_of(mode, v);
        return;
    case SY_SIZEOF:
        next_sy();
        size_of(mode, v);
        return;
    case '(': {
        LexerMark mark;
        lexer_mark(&mark);
        next_sy();
        Symbol *type = nullptr;
        // Both conditions are needed for a cast: a type name and the closing parenthesis right
        // after it. Anything else is rewound to '(' and read as an expression.
        if (type_name(mode, &type) && text_sy == ')') {
            next_sy();
            unary_expression(mode, v);
            cast(mode, type, v);
            return;
        }
        lexer_reset(&mark);
        postfix_expression(mode, v);
        return;
    }
    default:
        postfix_expression(mode, v);
        return;
    }
}

void unary_expression(int mode, Value *v) {
    lazy_unary_expression(mode, v);
    // A value read from a symbol may arrive without its size. It is settled here because the
    // conversions read a value of size 0 as 0.
    if (mode != EXPR_MODE_SKIP && v->size == 0 && v->symbol != nullptr)
        v->size = symbol_size(v->symbol, "Cannot retrieve symbol size");
}

void pm_expression(int mode, Value *v) {
    unary_expression(mode, v);
    while (text_sy == SY_PM_D || text_sy == SY_PM_R) {
        // The operator must be saved before next_sy replaces text_sy. The same holds at every
        // level below that accepts several operators.
        int op = text_sy;
        next_sy();
        Value x{};
        unary_expression(mode, &x);
        member_pointer(mode, op, v, &x);
    }
}

void multiplicative_expression(int mode, Value *v) {
    pm_expression(mode, v);
    while (text_sy == '*' || text_sy == '/' || text_sy == '%') {
        int op = text_sy;
        next_sy();
        Value x{};
        pm_expression(mode, &x);
        multiplicative(mode, op, v, &x);
    }
}

// Each binary level reads its operands with the next tighter level and folds them into v from left
// to right, so 10 - 3 - 2 is (10 - 3) - 2 = 5. The right operand gets a fresh zeroed record in
// every round.
void additive_expression(int mode, Value *v) {
    multiplicative_expression(mode, v);
    while (text_sy == '+' || text_sy == '-') {
        int op = text_sy;
        next_sy();
        Value x{};
        multiplicative_expression(mode, &x);
        additive(mode, op, v, &x);
    }
}

void shift_expression(int mode, Value *v) {
    additive_expression(mode, v);
    while (text_sy == SY_SHL || text_sy == SY_SHR) {
        int op = text_sy;
        next_sy();
        Value x{};
        additive_expression(mode, &x);
        shift(mode, op, v, &x);
    }
}

void relational_expression(int mode, Value *v) {
    shift_expression(mode, v);
    while (text_sy == '<' || text_sy == '>' || text_sy == SY_LEQ || text_sy == SY_GEQ) {
        int op = text_sy;
        next_sy();
        Value x{};
        shift_expression(mode, &x);
        compare(mode, op, v, &x);
    }
}

void equality_expression(int mode, Value *v) {
    relational_expression(mode, v);
    while (text_sy == SY_EQU || text_sy == SY_NEQ) {
        int op = text_sy;
        next_sy();
        Value x{};
        relational_expression(mode, &x);
        compare(mode, op, v, &x);
    }
}

// Comparisons bind tighter than the bit operators, as in C: a & b == c is a & (b == c).
void and_expression(int mode, Value *v) {
    equality_expression(mode, v);
    while (text_sy == '&') {
        next_sy();
        Value x{};
        equality_expression(mode, &x);
        bitwise(mode, '&', v, &x);
    }
}

void exclusive_or_expression(int mode, Value *v) {
    and_expression(mode, v);
    while (text_sy == '^') {
        next_sy();
        Value x{};
        and_expression(mode, &x);
        bitwise(mode, '^', v, &x);
    }
}

void inclusive_or_expression(int mode, Value *v) {
    exclusive_or_expression(mode, v);
    while (text_sy == '|') {
        next_sy();
        Value x{};
        exclusive_or_expression(mode, &x);
        bitwise(mode, '|', v, &x);
    }
}

void logical_and_expression(int mode, Value *v) {
    inclusive_or_expression(mode, v);
    while (text_sy == SY_AND) {
        // The left side is read as a number before the lexer moves on, because it decides how the
        // right side is parsed. In type and skip mode it reads as 0, so the right side is then
        // only parsed.
        int64_t c = to_int(mode, v);
        int left_constant = v->is_constant;
        next_sy();
        Value x{};
        if (c != 0) {
            // The result is the right operand itself, not a boolean: 5 && 7 gives 7, and 0 && 7
            // leaves the 0 of the left side in v.
            inclusive_or_expression(mode, &x);
            // The left side decided that x is the result, so a result that rests on a variable is
            // not constant even if x is.
            if (!left_constant)
                x.is_constant = 0;
            *v = x;
        } else {
            // Still parsed, so that the lexer moves past it, but without reading the target or
            // computing anything.
            inclusive_or_expression(EXPR_MODE_SKIP, &x);
        }
    }
}

void conditional_expression(int mode, Value *v) {
    NestingLevel level;
    logical_and_expression(mode, v);
    while (text_sy == SY_OR) {
        // Mirror image of &&: a nonzero left side is the result as it stands, so 5 || 7 gives 5,
        // and the right side is evaluated only when the left one is 0.
        int64_t c = to_int(mode, v);
        int left_constant = v->is_constant;
        next_sy();
        Value x{};
        if (c == 0) {
            logical_and_expression(mode, &x);
            if (!left_constant)
                x.is_constant = 0;
            *v = x;
        } else {
            logical_and_expression(EXPR_MODE_SKIP, &x);
        }
    }
    if (text_sy == '?') {
        int64_t c = to_int(mode, v);
        int cond_constant = v->is_constant;
        next_sy();
        Value x{};
        Value y{};
        // Both branches are parsed, but at most one is evaluated. In type mode c reads as 0, so
        // the type comes from the branch after the colon. The branches are not brought to a common
        // type: 1 ? 2 : 3.0 gives the integer 2.
        conditional_expression(c != 0 ? mode : EXPR_MODE_SKIP, &x);
        if (text_sy != ':')
            error(ERR_INV_EXPRESSION, "Missing ':'");
        next_sy();
        // The recursion makes the operator group to the right: a ? b : c ? d : e is a ? b : (c ? d
        // : e).
        conditional_expression(c == 0 ? mode : EXPR_MODE_SKIP, &y);
        *v = c != 0 ? x : y;
        if (!cond_constant)
            v->is_constant = 0;
    }
}

int evaluate_script(int mode, const char *s, int load, Value *v) {
    expression_has_func_call = 0;
    Trap trap{};
    // Everything that may raise runs inside the trap, so errors from any grammar level end up in
    // trap.error and the caller gets a return code. After a failure v may be partly filled and
    // must not be used.
    int ok = trap_run(&trap, [&] {
        if (s == nullptr || *s == 0)
            str_exception(ERR_INV_EXPRESSION, "Empty expression");
        lexer_start(s);
        do {
            next_sy();
            // Each part of a comma list starts from an empty record, so the value of the last part
            // is the result and the earlier ones are evaluated and dropped.
            memset(v, 0, sizeof(*v));
            v->context = expression_context;
            conditional_expression(mode, v);
        } while (text_sy == ',');
        // The grammar stops at the first symbol it cannot use, so text left over here, as in "1
        // 2", is an error and not silently ignored.
        if (text_sy != SY_END)
            error(ERR_INV_EXPRESSION, "Illegal characters at the end of expression");
        if (load && mode == EXPR_MODE_NORMAL)
            load_value(v);
    });
    // Runs after success as well as after failure. A cache miss is the exception: the state of
    // injected calls is then left in place.
    if (get_error_code(trap.error) != ERR_CACHE_MISS && hooks.dispose_function_calls != nullptr)
        hooks.dispose_function_calls();
    if (!ok) {
        // Set after the hook has run, so that nothing the hook does to errno can hide the error of
        // the evaluation.
        errno = trap.error;
        return -1;
    }
    return 0;
}

int evaluate_expression(DebugContext *ctx, int frame, uint64_t addr, const char *text, int load,
                        Value *v) {
    // The scope must be complete before parsing starts, since name lookup, byte order and word
    // size all depend on it.
    expression_context = ctx;
    expression_frame = frame;
    expression_addr = addr;
    return evaluate_script(EXPR_MODE_NORMAL, text, load, v);
}
