// Typed stack values: encoding groups and the value rules of the typed operations.
#include "services/dwarf/dwarf_expr_types.h"

#include <cmath>
#include <cstring>

#include "framework/errors.h"
#include "framework/trap.h"

namespace {

// Turns raw operand, register or memory bits into tagged 64-bit stack slots, and converts slots
// from one type to another. Each typed operation sorts the base-type encoding into a group, then
// trims, sign-extends or widens the bits to suit and picks the tag. Real values are held as the
// bits of an IEEE double, so a 4-byte float is widened when it enters a slot. Combinations that an
// operation rejects raise ERR_INV_DWARF with the operation's name. No state is kept between calls.
double bits_to_double(uint64_t bits) {
    double d = 0;
    memcpy(&d, &bits, sizeof(d));
    return d;
}

uint64_t double_to_bits(double d) {
    uint64_t bits = 0;
    memcpy(&bits, &d, sizeof(bits));
    return bits;
}

// The low 32 bits taken as an IEEE single, widened to the equal double.
uint64_t single_to_double_bits(uint64_t v) {
    auto low = static_cast<uint32_t>(v);
    float f = 0;
    memcpy(&f, &low, sizeof(f));
    return double_to_bits(static_cast<double>(f));
}

bool whole_size(uint64_t size) {
    return size == 1 || size == 2 || size == 4 || size == 8;
}

// Never returns, which lets the switches below end in a default branch that yields no value.
[[noreturn]] void unsupported(const char *op) {
    str_fmt_exception(ERR_INV_DWARF, "Unsupported type in %s", op);
}

// A floating value of size bytes as double bits; other sizes raise for op.
uint64_t floating_bits(uint64_t v, uint64_t size, const char *op) {
    if (size == 4)
        return single_to_double_bits(v);
    if (size != 8)
        unsupported(op);
    return v;
}

} // namespace

DwarfEncodingGroup dwarf_encoding_group(uint64_t encoding) {
    switch (encoding) {
    case 1:
    case 7:
    case 8:
    case 14:
    case 16:
        return ENCODING_UNSIGNED;
    case 2:
        return ENCODING_BOOLEAN;
    case 4:
    case 9:
        return ENCODING_FLOATING;
    case 5:
    case 6:
    case 13:
        return ENCODING_SIGNED;
    default:
        return ENCODING_UNSUPPORTED;
    }
}

uint64_t dwarf_keep_low_bytes(uint64_t v, uint64_t size) {
    // A size of 8 would shift a 64-bit one by 64, which is undefined, so full-width values leave
    // early. With size 2 the mask is 0xffff and 0x12345 becomes 0x2345.
    if (size > 7)
        return v;
    return v & ((uint64_t{1} << (size * 8)) - 1);
}

uint64_t dwarf_sign_extend(uint64_t v, uint64_t size) {
    if (size > 7)
        return v;
    // Size 0 has no sign bit, and size * 8 - 1 would wrap to an impossible shift count.
    if (size == 0)
        return 0;
    uint64_t sign = uint64_t{1} << (size * 8 - 1);
    // Stray high bits must go first, or they would survive the xor. With size 1, 0x1f0 is cut to
    // 0xf0, the xor with 0x80 gives 0x70, and subtracting 0x80 gives 0xfffffffffffffff0, which is
    // -16.
    v = dwarf_keep_low_bytes(v, size);
    // (v ^ sign) - sign copies the sign bit upwards in unsigned arithmetic.
    return (v ^ sign) - sign;
}

uint64_t dwarf_double_to_u64(double d) {
    // Values in (-1, 0) truncate to 0, which is representable.
    if (std::isnan(d) || d <= -1.0)
        return 0;
    // The limit is 2^64, which a double holds exactly; UINT64_MAX itself would round up to it.
    // Casting a value this large would be undefined.
    if (d >= 18446744073709551616.0)
        return UINT64_MAX;
    return static_cast<uint64_t>(d);
}

int64_t dwarf_double_to_i64(double d) {
    if (std::isnan(d))
        return 0;
    if (d >= 9223372036854775808.0)
        return INT64_MAX;
    // The comparison is strict because -2^63 is representable and can go through the cast, whereas
    // +2^63 above is already out of range.
    if (d < -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<int64_t>(d);
}

TypedValue dwarf_typed_const(uint64_t encoding, uint64_t size, uint64_t const_size, uint64_t bits) {
    const char *op = "OP_const_type";
    if (const_size != size || encoding < 1 || encoding > 16)
        unsupported(op);
    switch (dwarf_encoding_group(encoding)) {
    case ENCODING_UNSIGNED:
    case ENCODING_BOOLEAN:
        if (!whole_size(size))
            unsupported(op);
        return {dwarf_keep_low_bytes(bits, size), TYPE_CLASS_CARDINAL};
    case ENCODING_FLOATING:
        return {floating_bits(bits, size, op), TYPE_CLASS_REAL};
    case ENCODING_SIGNED:
        if (!whole_size(size))
            unsupported(op);
        return {dwarf_sign_extend(bits, size), TYPE_CLASS_INTEGER};
    default:
        unsupported(op);
    }
}

// Unlike the other typed operations, an unsupported encoding does not raise here: the whole
// register value is kept as a cardinal.
TypedValue dwarf_typed_regval(uint64_t reg_value, uint64_t encoding, uint64_t size) {
    switch (dwarf_encoding_group(encoding)) {
    case ENCODING_UNSIGNED:
    case ENCODING_BOOLEAN:
        return {dwarf_keep_low_bytes(reg_value, size), TYPE_CLASS_CARDINAL};
    case ENCODING_FLOATING:
        return {floating_bits(reg_value, size, "OP_regval_type"), TYPE_CLASS_REAL};
    case ENCODING_SIGNED:
        return {dwarf_sign_extend(reg_value, size), TYPE_CLASS_INTEGER};
    default:
        return {reg_value, TYPE_CLASS_CARDINAL};
    }
}

TypedValue dwarf_typed_deref(uint64_t bits, uint64_t read_size, uint64_t encoding, uint64_t size) {
    const char *op = "OP_deref_type";
    switch (dwarf_encoding_group(encoding)) {
    case ENCODING_UNSIGNED:
        return {bits, TYPE_CLASS_CARDINAL};
    case ENCODING_BOOLEAN:
        return {bits != 0 ? 1u : 0u, TYPE_CLASS_CARDINAL};
    case ENCODING_FLOATING:
        return {floating_bits(bits, size, op), TYPE_CLASS_REAL};
    case ENCODING_SIGNED:
        // The sign bit comes from the bytes really read, not from the type's size: one byte 0x80
        // read for a 4-byte signed type gives -128.
        return {dwarf_sign_extend(bits, read_size), TYPE_CLASS_INTEGER};
    default:
        unsupported(op);
    }
}

TypedValue dwarf_typed_convert(TypedValue src, uint64_t encoding, uint64_t size) {
    const char *op = "OP_convert";
    bool real = false;
    switch (src.tag) {
    case TYPE_CLASS_CARDINAL:
    case TYPE_CLASS_INTEGER:
    case TYPE_CLASS_POINTER:
    case TYPE_CLASS_ENUMERATION:
        break;
    case TYPE_CLASS_REAL:
        real = true;
        break;
    default:
        unsupported(op);
    }
    double d = real ? bits_to_double(src.value) : 0;
    switch (dwarf_encoding_group(encoding)) {
    case ENCODING_UNSIGNED:
        if (real)
            return {dwarf_double_to_u64(d), TYPE_CLASS_CARDINAL};
        return {dwarf_keep_low_bytes(src.value, size), TYPE_CLASS_CARDINAL};
    case ENCODING_BOOLEAN:
        if (real)
            return {d != 0 ? 1u : 0u, TYPE_CLASS_CARDINAL};
        return {src.value != 0 ? 1u : 0u, TYPE_CLASS_CARDINAL};
    case ENCODING_FLOATING:
        if (real)
            return {src.value, TYPE_CLASS_REAL};
        // The tag decides how the same bits are read: all ones becomes -1.0 from an integer slot,
        // but about 1.8e19 from a cardinal, pointer or enumeration slot.
        if (src.tag == TYPE_CLASS_INTEGER)
            return {double_to_bits(static_cast<double>(static_cast<int64_t>(src.value))),
                    TYPE_CLASS_REAL};
        return {double_to_bits(static_cast<double>(src.value)), TYPE_CLASS_REAL};
    case ENCODING_SIGNED:
        if (real)
            return {static_cast<uint64_t>(dwarf_double_to_i64(d)), TYPE_CLASS_INTEGER};
        return {dwarf_sign_extend(src.value, size), TYPE_CLASS_INTEGER};
    default:
        unsupported(op);
    }
}
