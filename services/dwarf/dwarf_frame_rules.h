// Frame rules to location commands: the last step of a call-frame lookup (dwarf_frame.h). Turns
// the rule table that holds at an address into the reader's results: the frame-address (CFA)
// sequence in dwarf_stack_trace_fp and one StackTracingCommands record per recoverable register
// of the caller in dwarf_stack_trace_regs, the caller's PC first. DWARF expressions inside CFA
// and register rules become the same commands.
//
// Commands produced (framework/loc_expr.h): 1 number, 2 register, 3 frame address, 4 read memory,
// 5 add, 6 subtract, 9 and, 10 or, 13 to 16 unsigned compares, 17 shift left, 28 converted
// register (TriCore's CFA register). An offset(N) rule of register D becomes
// [3] [1 N] [5] [4 size of D]; a CFA rule register R + N becomes [2 R] [1 N] [5]; a CFA
// expression gets no [3] in front, a register's expression does.
//
// Dispatch thread only; the scratch list and the result records are module state reused by
// every lookup.
#pragma once

#include <cstdint>

#include "services/dwarf/dwarf_frame.h"

// Reads the reader state and frame_regs and fills the result variables. Raises ERR_INV_DWARF
// "Invalid .debug_frame" for a CFA rule that was never defined or an impossible rule kind.
// (Declared with the reader as generate_commands.)

// Builds the sequence of one column rule (D: destination, S: source of a same-value rule) and
// appends it to the register results; nothing is stored for an empty sequence or a NULL D.
void generate_register_commands(RegisterRule rule, RegisterDefinition *dst,
                                RegisterDefinition *src);

// Appends the commands of the DWARF expression at pos (length len) of the frame section to the
// scratch list. Raises ERR_UNSUPPORTED "Unsupported DWARF expression op" (logged with the
// opcode) for an operation that has no command, the lookup's error with "Cannot read DWARF frame
// info" for a register without definition, and the mapping's error with "Cannot get object
// run-time address" for DW_OP_addr.
void add_dwarf_expression_commands(uint64_t pos, uint64_t len);
