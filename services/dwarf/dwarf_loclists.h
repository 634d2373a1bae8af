// Location-list selection: turns a location-like attribute (one expression, or an offset into
// .debug_loc or .debug_loclists) into the list of candidate expressions with the run-time code
// range where each holds, and evaluates an attribute's expression for a context and frame
// through the expression transformer and machine, reached through the hooks below.
//
// Dispatch thread only. Errors raise exceptions (framework/trap.h); entries are temporary memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct DebugContext;
struct ElfSection;
struct LocationExpressionState;
struct ObjectInfo;
struct PropertyValue;
struct StackFrame;

struct DwarfExpressionEntry {
    uint64_t addr; // run-time start of the code range; addr and size both 0: everywhere
    uint64_t size;
    ObjectInfo *object;
    ElfSection *section; // holds the expression bytes
    const uint8_t *expr;
    size_t expr_size;
    uint16_t attr;
    uint16_t form;
    DwarfExpressionEntry *next;
};
static_assert(std::is_trivially_destructible_v<DwarfExpressionEntry>);

// The entries of the value's expression or list, in list order. Raises ERR_INV_DWARF "Invalid
// format of location expression", "Missing .debug_loclists section", "Missing .debug_loc
// section", "Invalid .debug_loc section"; ERR_OTHER "Invalid .debug_loclists section" and
// "Object is not available at this location in the code" (no entry maps into the process).
// Empty ranges are dropped in both list forms.
DwarfExpressionEntry *dwarf_get_expression_list(PropertyValue *value);

// Evaluates the value's expression with args (DW_AT_data_member_location pushes args[0],
// DW_AT_use_location args[1] then args[0]) and stores the result into the value: form
// FORM_EVALUATED with the number in value->value, or the pieces. Raises ERR_INV_CONT_OBJ for too
// few arguments, ERR_INV_DWARF "Invalid DWARF expression stack", and what the hooks raise.
void dwarf_evaluate_expression(PropertyValue *value, const uint64_t *args, unsigned arg_cnt);

// The services evaluation goes through. Every slot is optional; the empty forms are:
//   save_symbols_state NULL: the step runs under a plain trap;
//   get_frame_info NULL: a frame other than -1 fails with ERR_INV_CONTEXT "No such stack frame";
//   transform_expression or evaluate NULL: ERR_UNSUPPORTED "DWARF expression evaluation is not
//   available".
struct DwarfEvaluationHooks {
    // Runs fn(arg), keeping the symbol reader's state across it; 0, or -1 with errno.
    int (*save_symbols_state)(void (*fn)(void *), void *arg);
    // The frame record of frame n of ctx; 0, or -1 with errno.
    int (*get_frame_info)(DebugContext *ctx, int frame, StackFrame **info);
    // Rewrites the first entry into one self-contained expression (its expr and expr_size);
    // raises on errors.
    void (*transform_expression)(DebugContext *ctx, int frame, DwarfExpressionEntry *first);
    // Runs state->program; 0, or -1 with errno.
    int (*evaluate)(LocationExpressionState *state);
};
// Every non-NULL slot replaces the current one. The record is copied.
void dwarf_set_evaluation_hooks(const DwarfEvaluationHooks *hooks);
// Tests: empties every slot.
void dwarf_reset_evaluation_hooks();
