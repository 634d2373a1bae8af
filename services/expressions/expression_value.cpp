// Values of the expression evaluator: creation, loading and conversion to numbers.
#include "services/expressions/expression_value.h"

#include <cmath>
#include <cstring>

#include "framework/context.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/debug/safe_events.h"
#include "services/expressions/expression_parser.h"
#include "services/expressions/expression_types.h"
#include "services/symbols/symbols_mux.h"
#include "system/linux/linux_memory.h"

namespace {

// Target access behind memory reads and location pieces, shared by the whole evaluator. It starts
// as the real target and is never null, so callers use it without a check.
const LocationAccess *value_access = &location_target_access;

// Raised wherever a value's class or size has no reading of the requested kind. It does not
// return, so switch branches that end in it need no break or result.
[[noreturn]] void not_applicable() {
    error(ERR_INV_EXPRESSION, "Operation is not applicable for the value type");
}

[[noreturn]] void too_large() {
    str_exception(ERR_OTHER, "Value is too large");
}

// A failed call into the context or symbol layers: its code with the message, except a data-cache
// miss, which reaches the transaction as it is.
[[noreturn]] void fail(int code, const char *msg) {
    if (get_error_code(code) == ERR_CACHE_MISS)
        exception(ERR_CACHE_MISS);
    str_exception(code, msg);
}

// A value's own context wins over the one the expression is evaluated in; the result is null when
// neither is set, and callers have to handle that.
DebugContext *value_context(const Value *v) {
    return v->context != nullptr ? v->context : expression_context;
}

// The raw number in host order: signed or unsigned reading of 1, 2, 4 or 8 bytes.
uint64_t raw_number(const Value *v, bool is_signed) {
    // The bytes must already be loaded and in host order, because they are copied out without any
    // swapping. With size 1 and byte 0xFF, the signed reading yields 0xFFFFFFFFFFFFFFFF (-1) and
    // the unsigned one 255.
    const auto *p = static_cast<const uint8_t *>(v->bytes);
    switch (v->size) {
    case 1: {
        uint8_t x = p[0];
        return is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(x))) : x;
    }
    case 2: {
        uint16_t x;
        memcpy(&x, p, 2);
        return is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(x))) : x;
    }
    case 4: {
        uint32_t x;
        memcpy(&x, p, 4);
        return is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(x))) : x;
    }
    case 8: {
        uint64_t x;
        memcpy(&x, p, 8);
        return x;
    }
    default:
        not_applicable();
    }
}

double raw_real(const Value *v) {
    if (v->size == 4) {
        float f;
        memcpy(&f, v->bytes, 4);
        return f;
    }
    if (v->size == 8) {
        double d;
        memcpy(&d, v->bytes, 8);
        return d;
    }
    not_applicable();
}

// Truncation toward zero without the undefined behaviour of an out-of-range conversion: NaN
// reads 0, values beyond the range read as its nearest end.
int64_t real_to_int(double d) {
    if (std::isnan(d))
        return 0;
    // The bound is 2^63 itself because INT64_MAX has no exact double. The lower bound is tested
    // with a strict comparison since -2^63 is exact and converts normally.
    if (d >= 9223372036854775808.0)
        return INT64_MAX;
    if (d < -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<int64_t>(d);
}
uint64_t real_to_uns(double d) {
    if (std::isnan(d))
        return 0;
    if (d >= 18446744073709551616.0)
        return UINT64_MAX;
    // Negative numbers go through the signed conversion and keep its two's complement bits: -1.5
    // truncates to -1 and is returned as 0xFFFFFFFFFFFFFFFF.
    if (d < 0)
        return static_cast<uint64_t>(real_to_int(d));
    return static_cast<uint64_t>(d);
}

// Fixed-point integers: decimal scale, then binary scale (shift counts modulo 64). The loops end
// early: a product that has reached 0 stays 0.
uint64_t apply_scales(uint64_t n, bool is_signed, int32_t d, int32_t b) {
    // Products wrap modulo 2^64, while each negative step divides and drops the remainder: 157
    // with a decimal scale of -2 becomes 15, then 1.
    if (d > 0) {
        for (int32_t i = 0; i < d && n != 0; i++)
            n *= 10;
    } else if (d < 0) {
        // The count is widened before it is negated, since negating the smallest int32_t would
        // overflow.
        for (int64_t i = 0; i < -static_cast<int64_t>(d) && n != 0; i++)
            n = is_signed ? static_cast<uint64_t>(static_cast<int64_t>(n) / 10) : n / 10;
    }
    if (b > 0) {
        n <<= (static_cast<unsigned>(b) % 64);
    } else if (b < 0) {
        unsigned s = static_cast<unsigned>(-static_cast<int64_t>(b) % 64);
        // The signed shift keeps the sign and rounds down, unlike the division above, which rounds
        // toward zero: -24 with a binary scale of -4 gives -2, where 24 gives 1.
        n = is_signed ? static_cast<uint64_t>(static_cast<int64_t>(n) >> s) : n >> s;
    }
    return n;
}

// Floating-point counterpart of apply_scales that keeps the fraction: a raw 24 with a binary scale
// of -4 gives 1.5 here and 1 there. The loops stop at zero or infinity, which further steps would
// not change, so huge scales cost little.
double apply_scales_fp(double x, int32_t d, int32_t b) {
    if (b > 0) {
        for (int32_t i = 0; i < b && std::isfinite(x) && x != 0; i++)
            x *= 2;
    } else if (b < 0) {
        for (int64_t i = 0; i < -static_cast<int64_t>(b) && x != 0; i++)
            x /= 2;
    }
    if (d > 0) {
        for (int32_t i = 0; i < d && std::isfinite(x) && x != 0; i++)
            x *= 10;
    } else if (d < 0) {
        for (int64_t i = 0; i < -static_cast<int64_t>(d) && x != 0; i++)
            x /= 10;
    }
    return x;
}

// Modes 1 and 2 and empty values: a value in memory gets zero bytes (when it is within the cap:
// a larger one stays as it is, nothing is allocated for it).
void zero_reading(Value *v) {
    // Clearing in_memory makes later loads find these bytes instead of reading the target. A value
    // that is not in memory keeps its bytes or location untouched.
    if (v->in_memory && v->size <= EXPR_MAX_VALUE_SIZE) {
        v->bytes = tmp_alloc_zero(static_cast<size_t>(v->size));
        v->in_memory = 0;
    }
}

// The access flags are taken from the context that owns the memory, for example the process of a
// thread, and from the context itself only when it has no such group.
bool readable_while_running(DebugContext *ctx) {
    DebugContext *mem = context_get_group(ctx, CONTEXT_GROUP_MEMORY);
    uint32_t access = mem != nullptr ? mem->memory_access : ctx->memory_access;
    return (access & MEM_ACCESS_RD_RUNNING) != 0;
}

// Bit k (0 the least significant) of a value of size bytes in the given byte order.
uint8_t *bit_byte(uint8_t *p, size_t size, uint64_t k, int big_endian) {
    // In a 4-byte value, bit 10 lies in byte 1 when little-endian and in byte 2 when big-endian;
    // its position inside that byte is 10 % 8 = 2 either way.
    size_t i = static_cast<size_t>(k / 8);
    return big_endian ? p + size - 1 - i : p + i;
}

// Brings a value just read from pieces to the size of its type, then copies the sign bit of the
// piece data into the bits above it. Widening has to come first so that the added bytes are filled
// too: a single byte 0xF0 read for a 4-byte integer type becomes F0 00 00 00, then F0 FF FF FF,
// which is -16.
void sign_extend_pieces(Value *v) {
    const LocationExpressionState *loc = v->location;
    uint64_t bits = 0;
    for (unsigned i = 0; i < loc->piece_count; i++) {
        const LocationPiece *piece = loc->piece_list + i;
        // A piece with a bit size counts by it; others count as whole bytes.
        bits += piece->bit_size != 0 ? static_cast<uint64_t>(piece->bit_size) : piece->size * 8;
    }
    if (v->type != nullptr) {
        uint64_t type_size = 0;
        if (get_symbol_size(v->type, &type_size) < 0)
            fail(errno, "Cannot retrieve value type size");
        if (type_size > EXPR_MAX_VALUE_SIZE)
            too_large();
        if (type_size > v->size) {
            auto *p = static_cast<uint8_t *>(tmp_alloc_zero(static_cast<size_t>(type_size)));
            // In big-endian order the most significant bytes come first, so the padding goes in
            // front of the data.
            size_t offs = v->big_endian ? static_cast<size_t>(type_size - v->size) : 0;
            memcpy(p + offs, v->bytes, static_cast<size_t>(v->size));
            v->bytes = p;
            v->size = type_size;
        }
    }
    // Other classes keep the zero padding. The test for zero bits also protects the subtraction
    // below, and a value whose pieces fill it has nothing left to extend.
    if (v->type_class != TYPE_CLASS_INTEGER || bits == 0 || bits >= v->size * 8)
        return;
    auto *p = static_cast<uint8_t *>(v->bytes);
    uint64_t top = bits - 1;
    // With 12 bits in a 2-byte little-endian value, top is 11, which is bit 3 of byte 1; the loop
    // then sets or clears bits 12 to 15 to match it.
    bool set = (*bit_byte(p, v->size, top, v->big_endian) >> (top % 8)) & 1;
    for (uint64_t k = bits; k < v->size * 8; k++) {
        uint8_t *b = bit_byte(p, v->size, k, v->big_endian);
        uint8_t m = static_cast<uint8_t>(1u << (k % 8));
        *b = set ? (*b | m) : (*b & static_cast<uint8_t>(~m));
    }
}

} // namespace

void expression_set_access(const LocationAccess *access) {
    // The pointer is kept, not a copy, so the object must stay alive until another one is set.
    // Null restores the real target.
    value_access = access != nullptr ? access : &location_target_access;
}

const LocationAccess *expression_access() {
    return value_access;
}

// Turns the value into a plain one with its own buffer, cutting every tie to a symbol, register,
// location or memory. The type, type class and context are not touched, so the caller must set
// them to match the new bytes.
void set_value(Value *v, const void *data, size_t size, int big_endian) {
    if (size > EXPR_MAX_VALUE_SIZE)
        too_large();
    v->symbol = nullptr;
    v->register_def = nullptr;
    v->location = nullptr;
    v->in_memory = 0;
    v->address = 0;
    v->is_function = 0;
    v->call_handler = nullptr;
    v->field_handler = nullptr;
    v->overloads = nullptr;
    // The scales go as well; otherwise a number that has already been scaled would be scaled again
    // at its next reading.
    v->binary_scale = 0;
    v->decimal_scale = 0;
    v->bit_stride = 0;
    v->big_endian = big_endian;
    v->size = size;
    // The data is copied into a fresh buffer, so callers may pass the address of a local, as
    // set_int_value does. Null data leaves the bytes zero.
    v->bytes = tmp_alloc_zero(size);
    if (data != nullptr && size > 0)
        memcpy(v->bytes, data, size);
}

// Makes the bytes available in the value's own byte order. Memory is tried first, then bytes
// already present, then location pieces, so a second call reads nothing from the target.
void load_value(Value *v) {
    if (v->in_memory) {
        DebugContext *ctx = value_context(v);
        if (ctx == nullptr)
            exception(ERR_INV_CONTEXT);
        // Memory that cannot be read while running requires the whole context to be stopped first.
        if (!readable_while_running(ctx) && !is_all_stopped(ctx))
            fail(errno, "Cannot read memory if not stopped");
        // Checked before allocating, because the size may come from the debugged program's types.
        if (v->size > EXPR_MAX_VALUE_SIZE)
            too_large();
        void *buf = tmp_alloc_zero(static_cast<size_t>(v->size));
        if (v->size > 0 && value_access->read_mem(value_access->data, ctx, v->address, buf,
                                                  static_cast<size_t>(v->size)) < 0) {
            fail(errno, "Can't read variable value");
        }
        v->bytes = buf;
        v->in_memory = 0;
        return;
    }
    if (v->bytes != nullptr)
        return;
    if (v->location == nullptr)
        str_exception(ERR_OTHER, "Has no value");
    LocationExpressionState *loc = v->location;
    void *bytes = nullptr;
    size_t size = 0;
    loc_expr_read_pieces(value_access, loc->context, loc->frame, loc->piece_list, loc->piece_count,
                         v->big_endian, nullptr, 0, &bytes, &size);
    v->bytes = bytes;
    v->size = size;
    // Needs the bytes and size just stored, and may replace both, so the size can differ from the
    // one before loading.
    sign_extend_pieces(v);
}

void host_order_value(Value *v) {
    load_value(v);
    if (!v->big_endian)
        return;
    // Reverses into a new buffer and leaves the old one as it was. The extra byte keeps the
    // request above zero for an empty value.
    auto *p = static_cast<uint8_t *>(tmp_alloc(static_cast<size_t>(v->size) + 1));
    const auto *q = static_cast<const uint8_t *>(v->bytes);
    for (uint64_t i = 0; i < v->size; i++)
        p[i] = q[v->size - 1 - i];
    v->bytes = p;
    v->big_endian = 0;
    // A swapped copy no longer mirrors what is in the target, so its origins are dropped. A
    // little-endian value returns earlier and keeps them.
    v->symbol = nullptr;
    v->register_def = nullptr;
    v->location = nullptr;
    v->overloads = nullptr;
}

// Complex values count as numbers here although to_int, to_uns and to_double reject them;
// to_r_double and to_i_double read their parts.
int is_number(Value *v) {
    switch (v->type_class) {
    case TYPE_CLASS_INTEGER:
    case TYPE_CLASS_CARDINAL:
    case TYPE_CLASS_REAL:
    case TYPE_CLASS_ENUMERATION:
    case TYPE_CLASS_COMPLEX:
        return 1;
    default:
        return 0;
    }
}

int is_scaled(Value *v) {
    return (v->type_class == TYPE_CLASS_INTEGER || v->type_class == TYPE_CLASS_CARDINAL) &&
           (v->binary_scale != 0 || v->decimal_scale != 0);
}

namespace {
// The 64-bit reading of to_int (is_signed) and to_uns: the classes both accept, and those only the
// unsigned reading takes (arrays in memory, member pointers, unknown classes).
uint64_t read_integer(int mode, Value *v, bool is_signed) {
    // Outside normal mode no target data is read and the number is 0, even for classes that would
    // raise an error below.
    if (mode != EXPR_MODE_NORMAL || v->size == 0) {
        zero_reading(v);
        return 0;
    }
    switch (v->type_class) {
    case TYPE_CLASS_INTEGER:
    case TYPE_CLASS_CARDINAL: {
        bool s = v->type_class == TYPE_CLASS_INTEGER;
        host_order_value(v);
        return apply_scales(raw_number(v, s), s, v->decimal_scale, v->binary_scale);
    }
    case TYPE_CLASS_ENUMERATION:
        host_order_value(v);
        return raw_number(v, true);
    case TYPE_CLASS_REAL:
        // Tested before loading, so an unsupported width fails without a target read; raw_real
        // tests again because loading from pieces can change the size.
        if (v->size != 4 && v->size != 8)
            not_applicable();
        host_order_value(v);
        return is_signed ? static_cast<uint64_t>(real_to_int(raw_real(v)))
                         : real_to_uns(raw_real(v));
    case TYPE_CLASS_ARRAY:
        if (is_signed || !v->in_memory)
            not_applicable();
        // An array reads as the address of its first element, without loading it. Once loaded it
        // has no address to give and the reading fails.
        return v->address;
    case TYPE_CLASS_MEMBER_PTR:
    case TYPE_CLASS_UNKNOWN:
        if (is_signed)
            not_applicable();
        [[fallthrough]];
    case TYPE_CLASS_POINTER:
        host_order_value(v);
        return raw_number(v, false);
    default:
        not_applicable();
    }
}
} // namespace

int64_t to_int(int mode, Value *v) {
    return static_cast<int64_t>(read_integer(mode, v, true));
}

uint64_t to_uns(int mode, Value *v) {
    return read_integer(mode, v, false);
}

double to_double(int mode, Value *v) {
    if (mode != EXPR_MODE_NORMAL || v->size == 0) {
        zero_reading(v);
        return 0;
    }
    switch (v->type_class) {
    case TYPE_CLASS_REAL:
        if (v->size != 4 && v->size != 8)
            not_applicable();
        host_order_value(v);
        return raw_real(v);
    case TYPE_CLASS_INTEGER:
    case TYPE_CLASS_CARDINAL: {
        bool s = v->type_class == TYPE_CLASS_INTEGER;
        host_order_value(v);
        uint64_t n = raw_number(v, s);
        double x = s ? static_cast<double>(static_cast<int64_t>(n)) : static_cast<double>(n);
        return apply_scales_fp(x, v->decimal_scale, v->binary_scale);
    }
    case TYPE_CLASS_ENUMERATION:
        // Enumerations convert through the signed reading and pointers through the unsigned one,
        // so a pointer with its top bit set stays positive.
        return static_cast<double>(to_int(mode, v));
    case TYPE_CLASS_POINTER:
        return static_cast<double>(to_uns(mode, v));
    default:
        not_applicable();
    }
}

namespace {
// A complex value is two equal halves, real then imaginary: two floats in 8 bytes or two doubles
// in 16. Part selects the half, 0 or 1.
double complex_part(int mode, Value *v, size_t part) {
    if (mode != EXPR_MODE_NORMAL || v->size == 0) {
        zero_reading(v);
        return 0;
    }
    if (v->size != 8 && v->size != 16)
        not_applicable();
    host_order_value(v);
    const auto *p = static_cast<const uint8_t *>(v->bytes);
    if (v->size == 8) {
        float f;
        memcpy(&f, p + part * 4, 4);
        return f;
    }
    double d;
    memcpy(&d, p + part * 8, 8);
    return d;
}
} // namespace

double to_r_double(int mode, Value *v) {
    if (v->type_class == TYPE_CLASS_COMPLEX)
        return complex_part(mode, v, 0);
    return to_double(mode, v);
}

double to_i_double(int mode, Value *v) {
    if (v->type_class == TYPE_CLASS_COMPLEX)
        return complex_part(mode, v, 1);
    // An ordinary number has an imaginary part of 0, returned without loading the value.
    if (!is_number(v))
        not_applicable();
    return 0;
}

void set_int_value(Value *v, size_t size, uint64_t n) {
    // With size 2 and n 0x1234 the bytes are 34 12, and higher bits of n are dropped. Sizes other
    // than these four yield zero bytes.
    if (size == 1 || size == 2 || size == 4 || size == 8)
        set_value(v, &n, size, 0); // host order: the low bytes come first
    else
        set_value(v, nullptr, size, 0);
}

void set_fp_value(Value *v, size_t size, double n) {
    if (size == 4) {
        float f = static_cast<float>(n);
        set_value(v, &f, 4, 0);
    } else if (size == 8) {
        set_value(v, &n, 8, 0);
    } else {
        set_value(v, nullptr, size, 0);
    }
}

void set_ctx_word_value(Value *v, uint64_t n) {
    DebugContext *ctx = value_context(v);
    // The context is looked up before set_int_value runs; with none available the word is taken as
    // 8 bytes.
    set_int_value(v, ctx != nullptr ? context_word_size(ctx) : 8, n);
}

void get_bool_type(Symbol **type, int *type_class, size_t *size) {
    // Tries the scope's bool, then its int, and finally a word-sized integer without a type
    // symbol, so a class and a size are set in every case.
    if (get_std_type("bool", TYPE_CLASS_ENUMERATION, type, size)) {
        *type_class = TYPE_CLASS_ENUMERATION;
        return;
    }
    *type_class = TYPE_CLASS_INTEGER;
    if (get_std_type("int", TYPE_CLASS_INTEGER, type, size))
        return;
    *type = nullptr;
    *size = expression_context != nullptr ? context_word_size(expression_context) : 8;
}

void set_bool_value(Value *v, int n) {
    Symbol *type = nullptr;
    int type_class = 0;
    size_t size = 0;
    get_bool_type(&type, &type_class, &size);
    v->type = type;
    v->type_class = type_class;
    set_int_value(v, size, n != 0 ? 1 : 0);
}

namespace {
// One conversion in mode 0 under a trap of its own.
template <typename T, typename F> int convert(Value *v, T *res, F f) {
    // The result goes to the caller only after the conversion has succeeded; on an error *res
    // keeps its old value and -1 is returned. The value itself may already have been loaded or
    // swapped by then.
    Trap trap{};
    T r{};
    if (!trap_run(&trap, [&] { r = f(v); }))
        return -1;
    *res = r;
    return 0;
}
} // namespace

int value_to_boolean(Value *v, int *res) {
    return convert(v, res, [](Value *x) { return to_int(EXPR_MODE_NORMAL, x) != 0 ? 1 : 0; });
}

int value_to_signed(Value *v, int64_t *res) {
    return convert(v, res, [](Value *x) { return to_int(EXPR_MODE_NORMAL, x); });
}

int value_to_unsigned(Value *v, uint64_t *res) {
    return convert(v, res, [](Value *x) { return to_uns(EXPR_MODE_NORMAL, x); });
}

int value_to_address(Value *v, uint64_t *res) {
    // Uses the unsigned reading, so an array in memory gives its address here, while
    // value_to_signed fails for it.
    return value_to_unsigned(v, res);
}

int value_to_double(Value *v, double *res) {
    return convert(v, res, [](Value *x) { return to_double(EXPR_MODE_NORMAL, x); });
}
