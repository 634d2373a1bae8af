// DWARF attribute values and object address ranges. The DWARF cache keeps only a summary of
// each entry; this module reads one attribute again from the entry's bytes, follows
// DW_AT_specification, DW_AT_abstract_origin and DW_AT_extension (into a DWZ file too) until it
// finds it, supplies the defaults producers leave out, and turns addresses into run-time
// addresses of a debug context. It also walks the address ranges of an object (low and high PC,
// .debug_ranges, .debug_rnglists) and reads .debug_addr entries.
//
// Dispatch thread only. Errors raise exceptions (framework/trap.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct CompUnit;
struct DebugContext;
struct ElfSection;
struct LocationPiece;
struct ObjectInfo;

// Form of a value evaluated into a number or pieces.
#define FORM_EVALUATED 0xFF

// One attribute value; the caller owns it, the readers zero it first.
struct PropertyValue {
    DebugContext *context; // or NULL: addresses are then mapped as for no process
    int frame;             // stack frame, -1 for none
    ObjectInfo *object;
    uint16_t attr;
    uint16_t form;       // the form found; DW_FORM_udata for made-up values; FORM_EVALUATED
    uint64_t value;      // constant, reference, offset, or run-time address
    const uint8_t *data; // the value's bytes in the section (blocks, strings, fixed data)
    size_t size;
    int big_endian;
    ElfSection *section;   // the section the value was relocated into, or NULL
    LocationPiece *pieces; // filled by evaluation (temporary memory)
    uint32_t piece_cnt;
};
static_assert(std::is_trivially_destructible_v<PropertyValue>);

// Fills value with the attribute of the object, found along its DW_AT_specification,
// DW_AT_abstract_origin and DW_AT_extension links (at most 64 links; a link back to an object
// already visited ends the search) or made up by the defaults. Raises ERR_SYM_NOT_FOUND "Cannot
// read symbol attribute 0x%02x at 0x%lx" when it is absent without default, and the reader's
// errors.
void read_dwarf_object_property(DebugContext *ctx, int frame, ObjectInfo *obj, uint16_t attr,
                                PropertyValue *value);

// As read_dwarf_object_property, but an attribute that is absent without default answers false
// instead of raising (lookups that expect absence pay no exception); other errors still raise.
bool find_dwarf_object_property(DebugContext *ctx, int frame, ObjectInfo *obj, uint16_t attr,
                                PropertyValue *value);

// Reads, then evaluates the location-like forms with args on the expression stack
// (dwarf_evaluate_expression, dwarf_loclists.h).
void read_and_evaluate_dwarf_object_property_with_args(DebugContext *ctx, int frame,
                                                       ObjectInfo *obj, uint16_t attr,
                                                       const uint64_t *args, unsigned arg_cnt,
                                                       PropertyValue *value);
inline void read_and_evaluate_dwarf_object_property(DebugContext *ctx, int frame, ObjectInfo *obj,
                                                    uint16_t attr, PropertyValue *value) {
    read_and_evaluate_dwarf_object_property_with_args(ctx, frame, obj, attr, nullptr, 0, value);
}

// As read_and_evaluate_dwarf_object_property, false when the attribute is absent (see
// find_dwarf_object_property).
bool find_and_evaluate_dwarf_object_property(DebugContext *ctx, int frame, ObjectInfo *obj,
                                             uint16_t attr, PropertyValue *value);

// The value as an unsigned number: "Constant DWARF attribute value expected" for evaluated
// pieces, "Invalid size of DWARF attribute value" for data above 8 bytes.
uint64_t get_numeric_property_value(const PropertyValue *value);

// The address at entry index of the unit's .debug_addr table ("Missing AT_addr_base" without
// one); *section gets the section it was relocated into (may be NULL). The cursor is untouched.
uint64_t read_dwarf_addr_section(CompUnit *unit, uint64_t index, ElfSection **section);

// Iterator over the link-time address ranges of an object; zeroed by the start call. It keeps
// its own position in the list section and enters the section anew on every call, so other
// reads may happen between calls.
struct ObjectRangeIterator {
    ObjectInfo *object;
    CompUnit *unit;
    ElfSection *list_section; // .debug_ranges or .debug_rnglists entered, or NULL
    uint64_t list_pos;
    ElfSection *base_section;
    uint64_t base;
    uint16_t version;
    ElfSection *section; // outputs of the last range
    uint64_t start;
    uint64_t size;
    int done;
};
static_assert(std::is_trivially_destructible_v<ObjectRangeIterator>);

void start_dwarf_addr_ranges(ObjectInfo *obj, ObjectRangeIterator *it);
// 1 with the next range in it, 0 when there are no more. Raises "Invalid .debug_rnglists
// section" (ERR_OTHER) and the reader's errors.
int read_dwarf_addr_range(ObjectRangeIterator *it);
