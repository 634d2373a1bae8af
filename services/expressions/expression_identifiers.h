// Names as values for the expression evaluator: the resolvers that other modules register for
// names of their own, register names, the built-in names "$thread" and "$relocate(...)", lookups
// in the symbol readers with qualified names and the choice among overloads, the value of a
// symbol read from its location, registers as values, member access, dereferencing and
// references.
//
// Errors are raised through error() (services/expressions/expression_parser.h) or as the failed
// call's own exception; all of them end at evaluate_script's trap. Every walk along a chain of
// types or into nested members stops after EXPR_MAX_TYPE_STEPS steps with the text the walk
// reports for a failed step ("Cannot retrieve symbol type", "Invalid field name or ID"), so a
// cycle in debug data (A -> B -> A) cannot hang the dispatch thread.
//
// Dispatch thread only, during an evaluation (the scope is expression_context, expression_frame
// and expression_addr).
#pragma once

#include <cstdint>

#include "services/expressions/expression_value.h"

struct DebugContext;
struct RegisterDefinition;
struct Symbol;

// The longest chain of types (typedefs, qualifiers, definitions) or of nested anonymous members
// and bases that one walk follows.
#define EXPR_MAX_TYPE_STEPS 256

// Added to the flags of a type symbol by get_all_symbol_flags; in wanted flags it asks for a
// type (or a scope: a namespace, a class).
#define EXPR_TYPE_MARKER 0xF0000000u

// Appends a resolver; resolvers are asked in registration order before anything else for plain
// names (not in a scope). The table grows by 8.
void add_identifier_callback(ExpressionIdentifierCallBack cb);

// Looks name up: without scope the resolvers, then registers ("$" and a register name, in the
// expression context and then each of its ancestors), "$thread", "$relocate(...)" (the current
// token must be the "("; its arguments are read), then the symbol readers; in a scope value only
// the readers, in that scope. v is zero-filled first. Returns the SymbolClass found (2 for a
// register, 1 for a resolver or a built-in name), or -1 when nothing was found. wanted are the
// SymbolFlags that choose among several candidates (EXPR_TYPE_MARKER prefers types).
int identifier(int mode, Value *scope, const char *name, unsigned wanted, Value *v);
// Reads a name (280), "~" and a name in a scope, or an identifier by ID (265: a RegisterID or a
// SymbolID), and any chain of "::" and further names, from the current token on; the token after
// the last name is current on return. Undefined names raise "Undefined identifier '%s'".
// Returns as identifier. In mode 2 only the tokens are read, unless wanted asks for a type (cast
// type names are resolved even when skipped).
int qualified_name(int mode, Value *scope, unsigned wanted, Value *v);

// The value of sym (its class is returned): variables and constants from their location (in
// target memory, in pieces, in one register or in constant bytes), functions as pointers to
// themselves (is_function), types and other symbols as themselves.
int sym2value(int mode, Symbol *sym, Value *v);
// A register (or a list of bits of a register) of ctx in frame as a value; read in mode 0.
void reg2value(int mode, DebugContext *ctx, int frame, RegisterDefinition *def, Value *v);
// Fixed-point scales (integers and cardinals) and bit stride (arrays) from v's type chain.
void set_value_props(Value *v);
// Follows the data locations of v's type chain (SYM_FLAG_INDIRECT) for a value in memory.
void check_hidden_redirection(Value *v);

// Member access after "." or "->": the current token is the field (a name or an identifier by
// ID); it is read, with the token after it. v becomes the field.
void op_field(int mode, Value *v);
// "*" and the first half of "->": v becomes the object a pointer points to (or an array's first
// element).
void op_deref(int mode, Value *v);
// Dereferences v when its type is a reference (SYM_FLAG_REFERENCE along its type chain).
void resolve_ref_type(int mode, Value *v);

// The flags of sym; for a type, also those of every type it is defined from, and
// EXPR_TYPE_MARKER. 0, or -1 with errno.
int get_all_symbol_flags(Symbol *sym, uint32_t *flags);
// Runs sym's location commands in its context and frame with args (args_cnt values, may be 0).
// Raises "Cannot get symbol location information" and "Cannot get stack frame info" (with the
// failed call's code) and the location evaluator's own errors. *big_endian (may be NULL) gets
// the location's byte order.
LocationExpressionState *evaluate_symbol_location(Symbol *sym, uint64_t *args, unsigned args_cnt,
                                                  int *big_endian);

// Start-up: hands add_identifier_callback to the context layer, which registers its resolver of
// "$loader_brk" and "$loader_state" when it starts. Before ini_contexts.
void ini_expression_identifiers();
// Tests: forgets every resolver.
void expression_identifiers_reset();
