// Typed stack values of the location-expression machine: the type tag each stack slot carries,
// the groups of base-type encodings, and the value rules of the typed operations (const_type,
// regval_type, deref_type, convert) once the machine has decoded their operands. The
// expression transformer has already replaced every type reference by a base-type encoding and
// a byte size, so nothing here needs debug information.
//
// Dispatch thread only. Errors raise ERR_INV_DWARF with the texts named below.
#pragma once

#include <cstddef>
#include <cstdint>

// Type tag of a stack slot (one byte per slot in LocationExpressionState::slot_flags).
enum TypeClass : uint8_t {
    TYPE_CLASS_UNKNOWN = 0, // slots pushed by the caller before the machine ran
    TYPE_CLASS_CARDINAL = 1,
    TYPE_CLASS_INTEGER = 2,
    TYPE_CLASS_REAL = 3, // the slot holds the bits of an IEEE double
    TYPE_CLASS_POINTER = 4,
    TYPE_CLASS_ARRAY = 5,
    TYPE_CLASS_COMPOSITE = 6,
    TYPE_CLASS_ENUMERATION = 7,
};

// What a base-type encoding (DW_ATE_*) means to the typed operations.
enum DwarfEncodingGroup {
    ENCODING_UNSUPPORTED, // 0, 3, 10, 11, 12, 15 and everything above 16
    ENCODING_UNSIGNED,    // 1 address, 7 unsigned, 8 unsigned char, 14 unsigned fixed, 16 UTF
    ENCODING_BOOLEAN,     // 2
    ENCODING_FLOATING,    // 4 float, 9 imaginary float
    ENCODING_SIGNED,      // 5 signed, 6 signed char, 13 signed fixed
};
DwarfEncodingGroup dwarf_encoding_group(uint64_t encoding);

// A typed value: the 64-bit slot contents and its tag.
struct TypedValue {
    uint64_t value;
    uint8_t tag;
};

// The low 8 * size bits (size 7 or less; larger sizes leave v unchanged, size 0 gives 0).
uint64_t dwarf_keep_low_bytes(uint64_t v, uint64_t size);
// v sign-extended from bit 8 * size - 1 (size 7 or less; larger sizes leave v unchanged, size 0
// gives 0).
uint64_t dwarf_sign_extend(uint64_t v, uint64_t size);

// const_type: size bytes, already assembled into bits in the target's byte order. Raises
// "Unsupported type in OP_const_type" unless const_size == size, the encoding is supported and
// the size is 1, 2, 4 or 8 (4 or 8 for floating types).
TypedValue dwarf_typed_const(uint64_t encoding, uint64_t size, uint64_t const_size, uint64_t bits);
// regval_type on a register value. "Unsupported type in OP_regval_type" for a floating type
// whose size is neither 4 nor 8.
TypedValue dwarf_typed_regval(uint64_t reg_value, uint64_t encoding, uint64_t size);
// deref_type on read_size bytes read (read_size = min(operand, size), already assembled).
// "Unsupported type in OP_deref_type".
TypedValue dwarf_typed_deref(uint64_t bits, uint64_t read_size, uint64_t encoding, uint64_t size);
// convert. "Unsupported type in OP_convert" for a source tag that is not an integer or real, or
// an unsupported destination (the generic type included).
TypedValue dwarf_typed_convert(TypedValue src, uint64_t encoding, uint64_t size);

// Double to integer without undefined behaviour: NaN gives 0, values out of range saturate.
uint64_t dwarf_double_to_u64(double d);
int64_t dwarf_double_to_i64(double d);
