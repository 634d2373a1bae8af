// The function-call sequence builder for x86 and x86-64: completes a FunctionCallInfo with the
// location commands (framework/loc_expr.h) that call a function of the debuggee with integer,
// pointer, array and enumeration arguments, following the System V calling conventions:
//   - x86-64: the first six such arguments in rdi, rsi, rdx, rcx, r8, r9; the rest on the stack,
//     the first nearest the new stack pointer, each in 8-byte slots;
//   - x86: every argument on the stack, in 4-byte slots;
//   - the current PC written as the return address just below the arguments, the stack pointer
//     moved there, a call point (LOC_CMD_CALL_POINT), then the read of the return register.
// The stack-argument area is padded to a multiple of stack_alignment, so that a caller that
// aligns the stack pointer down to stack_alignment (after skipping red_zone_size bytes) before
// running the commands enters the function with the stack the ABI requires.
//
// The symbol queries go to the symbol reader through the hook record below.
//
// Dispatch thread only; module state, not re-entrant.
#pragma once

#include <cstdint>
#include <type_traits>

#include "framework/cpudefs.h"
#include "framework/loc_expr.h"

struct DebugContext;
struct Symbol; // the symbol reader's record; opaque here

// Symbol classes and type classes that the builder tells apart.
#define CALLSEQ_SYM_CLASS_FUNCTION 3
#define CALLSEQ_SYM_CLASS_TYPE 4

struct FunctionCallInfo {
    // Filled by the symbol reader.
    RegisterNumbering numbering; // of the function's file
    DebugContext *ctx;
    Symbol *func;
    Symbol **args; // types of the actual arguments; entries may be NULL
    unsigned args_cnt;
    // Filled by get_function_call_location_expression; arrays in temporary memory.
    LocationExpressionCommand *cmds;
    unsigned cmds_cnt;
    RegisterDefinition **saveregs; // to save before the call and restore after it
    unsigned saveregs_cnt;
    RegisterDefinition *stack_pointer;
    int stack_alignment;
    unsigned red_zone_size;
};
static_assert(std::is_trivially_destructible_v<FunctionCallInfo>);

// Builds the sequence. Actual argument k is read as argument value k + 2 of the evaluator
// (values 0 and 1, the function and return addresses, are the caller's). 0, or -1 with errno:
// ERR_OTHER with "Invalid function symbol", "Unsupported ABI code", "Don't know stack pointer
// register", "Don't know instruction pointer register", "Don't know function return value
// register", "Unsupported argument type" or "Unsupported return type"; errors of the symbol
// queries pass through. On failure the record may be partly filled.
int get_function_call_location_expression(FunctionCallInfo *info);

// The symbol reader's queries (each 0, or -1 with errno). A NULL slot fails the build with
// ERR_OTHER "Func call injection info not available".
struct CallSequenceSymbolHooks {
    int (*get_symbol_class)(const Symbol *sym, int *sym_class);
    int (*get_symbol_type)(const Symbol *sym, Symbol **type);
    int (*get_symbol_base_type)(const Symbol *sym, Symbol **base);
    int (*get_symbol_children)(const Symbol *sym, Symbol ***children, int *count);
    int (*get_symbol_size)(const Symbol *sym, uint64_t *size);
    int (*get_symbol_type_class)(const Symbol *sym, int *type_class);
};
// Every non-NULL slot replaces the current one; the record is copied. NULL empties every slot.
void call_sequence_set_symbol_hooks(const CallSequenceSymbolHooks *hooks);
