// The DWARF expression transformer: turns a location attribute (one expression or a location
// list) of a debug context and frame into one self-contained expression that the
// location-expression machine (dwarf_expr_machine.h) runs without debug information, with the
// range of code addresses where it holds. Link-time addresses become run-time addresses,
// references to other entries (calls, implicit pointers, variable values) are replaced by what
// they name, frame-base offsets and parameter references by the frame base and the callers'
// call-site values, thread-local offsets by addresses and type references by base-type
// encodings and sizes.
//
// The agent's private operations, as written here and run by the machine:
//   0xFD symbol value: the byte 0xFD, a SymbolID text and a zero byte.
//   0xFE packed location list, after DW_OP_bregx of the PC register with offset 0 (which pushes
//        the PC the list pops): 0xFE, a 2-byte total length of what follows up to and including
//        the terminator, then per entry a 2-byte entry length (of what follows it), the entry's
//        run-time start (ULEB), its size (ULEB; 0: everywhere) and its rewritten expression,
//        then a 2-byte 0 terminator. Lengths are in the unit's byte order. A size-0 entry is
//        the last entry written.
//   0xFF implicit-pointer offset: the byte 0xFF and a ULEB byte offset.
//
// Bounds: 16 nested rewrites (calls, implicit pointers, frame bases, entry values) and
// DWARF_EXPR_MAX_OPERATIONS input operations per transformation, else ERR_INV_DWARF "Location
// expression is too complex"; sizes and branch offsets that do not fit their 16-bit fields, an
// entry-value length of 2^21 or more and an output above 1 MB raise ERR_INV_DWARF "Location
// expression is too large".
//
// Dispatch thread only. Errors raise exceptions (framework/trap.h).
#pragma once

#include <cstdint>

struct DebugContext;
struct DwarfExpressionEntry;
struct ElfSection;
struct ObjectInfo;

// Rewrites the list that starts at first. On return, and also when it raises, first holds the
// validity range (addr, size; size 0: everywhere) and the output bytes (expr, expr_size:
// temporary memory); its object, section, attr, form and next are cleared. frame is -1 for none.
void dwarf_transform_expression(DebugContext *ctx, int frame, DwarfExpressionEntry *first);

// 1 when addr lies in one of the object's link-time address ranges, else 0 (also when reading
// them fails). With section, a range counts only when its own section, or the unit's code
// section for a range without one, is that section.
int dwarf_check_in_range(ObjectInfo *obj, ElfSection *section, uint64_t addr);

// Fills the evaluation hooks of dwarf_loclists.h with the transformer and the machine.
void ini_dwarf_expressions();
