// The location-expression machine: runs the self-contained DWARF byte code that the expression
// transformer writes (DWARF 2 to 5 operations, the GNU typed and entry-value operations, the
// DWARF 1 location atoms and the private operations below) on the caller's
// LocationExpressionState. It is the location-program function of LOC_CMD_PROGRAM.
//
// Registers and memory are reached only through the state's access record (NULL: the real
// debuggee), register numbers through the reg_by_id hook, frames and symbol values through the
// hooks below, so the machine runs on plain bytes.
//
// Bounds: one outermost evaluation and everything nested in it (entry values, packed lists,
// client operations, symbol values) may run DWARF_EXPR_MAX_OPERATIONS operations and nest
// LOC_EXPR_MAX_NESTING deep, else ERR_INV_DWARF "Location expression is too complex"; the stack
// and the piece list are bounded by LOC_EXPR_MAX_STACK and LOC_EXPR_MAX_PIECES ("Invalid
// location expression stack"); a memory read or symbol value above 8 bytes is ERR_INV_DWARF
// "Invalid data size".
//
// Dispatch thread only; not reentrant except through the nested paths above.
#pragma once

#include <cstddef>
#include <cstdint>

struct DebugContext;
struct ElfFile;
struct LocationExpressionState;
struct ObjectInfo;
struct RegisterDefinition;
struct RegisterNumbering;
struct StackFrame;

// Private operations of the agent's location expressions (formats in dwarf_expr_transform.h).
#define OP_PRIVATE_SYMBOL_VALUE 0xFD   // SymbolID text and a zero byte: the symbol's value
#define OP_PRIVATE_PACKED_LIST 0xFE    // pops the PC and runs the list entry that holds it
#define OP_PRIVATE_POINTER_OFFSET 0xFF // ULEB byte offset: an implicit pointer's target offset

#define DWARF_EXPR_MAX_OPERATIONS 1000000u

// Runs state->program[program_position, program_size) on the state's stack. The caller fills
// context, frame (may be NULL), arguments, program, program_size (position 0), numbering, address
// size, machine_operation (NULL: none), access (NULL: the debuggee), the stack (may be empty;
// slot_flags may be NULL, then every caller slot gets tag 0) and the piece list. On return the
// stack and pieces hold the result (pieces when piece_count is not 0), program_position where
// evaluation stopped. 0, or -1 with errno; the stack and pieces keep what was made before a
// failure.
int evaluate_vm_expression(LocationExpressionState *state);

// Services of later layers that the machine and the transformer call. An empty slot raises:
//   reg_by_id: get_reg_by_id (a real thread);
//   get_prev_frame, get_frame_info: ERR_INV_CONTEXT "No such stack frame";
//   symbol_value, object_symbol_id: ERR_UNSUPPORTED "Symbol reader is not available";
//   pc_definition: get_PC_definition (NULL for a NULL context);
//   frame_pc: the PC register of get_frame_info's record (read_reg_value);
//   tls_address: get_tls_address (services/elf/elf_loader.h).
struct DwarfExprHooks {
    RegisterDefinition *(*reg_by_id)(DebugContext *ctx, unsigned id,
                                     const RegisterNumbering *numbering);
    // The caller's frame number of frame (-1: none); -1 with errno when there is none.
    int (*get_prev_frame)(DebugContext *ctx, int frame);
    // The frame record of frame n; 0, or -1 with errno.
    int (*get_frame_info)(DebugContext *ctx, int frame, StackFrame **info);
    // The current value of the symbol with that SymbolID: *size bytes at *value (temporary
    // memory), big-endian when *big_endian. 0, or -1 with errno.
    int (*symbol_value)(DebugContext *ctx, StackFrame *frame, const char *id, void **value,
                        size_t *size, int *big_endian);
    // The SymbolID text (temporary memory) of the debug-information entry object of ctx, for
    // DW_OP_GNU_variable_value. NULL with errno.
    const char *(*object_symbol_id)(DebugContext *ctx, int frame, ObjectInfo *object);
    RegisterDefinition *(*pc_definition)(DebugContext *ctx);
    // The program counter of frame n; 0, or -1 with errno.
    int (*frame_pc)(DebugContext *ctx, int frame, uint64_t *pc);
    // The address of the thread-local block of file in thread ctx; raises when it is unknown.
    uint64_t (*tls_address)(DebugContext *ctx, ElfFile *file);
};
// Every non-NULL slot replaces the current one. The record is copied.
void dwarf_expr_set_hooks(const DwarfExprHooks *hooks);
// Tests: empties every slot.
void dwarf_expr_reset_hooks();
// The current slots (never NULL).
const DwarfExprHooks *dwarf_expr_hooks();
