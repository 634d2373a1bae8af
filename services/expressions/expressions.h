// The expression evaluator: C-like expression text parsed by recursive descent and computed in
// one pass into a Value, in the scope of a debug context, a stack frame and a code address.
// Breakpoint conditions, the Expressions service and identifier callbacks call it.
//
// Every grammar function takes the mode (EXPR_MODE_*) and an out Value; an operand it will not
// use is parsed in mode 2. All errors are exceptions caught by evaluate_script's trap; messages
// raised through error() carry the column prefix and ERR_INV_EXPRESSION unless they report a
// failed call into the symbol or context layers, which keeps that call's code.
//
// Dispatch thread only, inside a data-cache transaction.
#pragma once

#include <cstdint>

#include "services/expressions/expression_value.h"

struct DebugContext;

// Evaluates text in mode 0 for ctx, frame (0 and up, -1 none, -2 the top frame) and, without a
// frame, the code address addr that selects the scope (0: none). With load nonzero the result's
// bytes are loaded. 0, or -1 with errno; when data is not ready yet errno is ERR_CACHE_MISS and
// the transaction runs again from the start with the same inputs.
int evaluate_expression(DebugContext *ctx, int frame, uint64_t addr, const char *text, int load,
                        Value *v);
// The same in the scope already set, in any mode (the Expressions service uses 1 to create and 0
// to evaluate). A NULL or empty text fails with "Empty expression" (no column prefix).
int evaluate_script(int mode, const char *text, int load, Value *v);

// Grammar levels, lowest precedence first.
void conditional_expression(int mode, Value *v);
void logical_and_expression(int mode, Value *v);
void inclusive_or_expression(int mode, Value *v);
void exclusive_or_expression(int mode, Value *v);
void and_expression(int mode, Value *v);
void equality_expression(int mode, Value *v);
void relational_expression(int mode, Value *v);
void shift_expression(int mode, Value *v);
void additive_expression(int mode, Value *v);
void multiplicative_expression(int mode, Value *v);
void pm_expression(int mode, Value *v);
void unary_expression(int mode, Value *v);
void lazy_unary_expression(int mode, Value *v);

// What the evaluator needs of injected function calls, which fill the slots when they are built.
struct ExpressionsHooks {
    // A "(" after a value without call_handler, outside mode 2: the current token is the first
    // one after the "("; the slot parses the arguments, leaves the current token at the ")" and
    // fills v with the result. NULL: the call fails with "Cannot inject a function call"
    // (ERR_OTHER).
    void (*function_call)(int mode, Value *v);
    // The end of evaluate_script, unless the evaluation ended with a cache miss: disposes of the
    // call records of this transaction that are no longer needed. NULL: nothing to do.
    void (*dispose_function_calls)();
};
// The call branch of postfix_expression: runs the function_call slot, or raises ERR_OTHER
// "Cannot inject a function call" when it is empty.
void expressions_function_call(int mode, Value *v);
// Every non-NULL slot replaces the current one.
void expressions_set_hooks(const ExpressionsHooks *hooks);
// Tests: empties every slot.
void expressions_reset_hooks();
