// Type names and the innermost level of the expression grammar: type names with abstract
// declarators (for casts and sizeof), primary expressions with the typing of literals by the
// scope's standard types, and the postfix operators for indexing, calls and member access.
//
// Errors are raised through error() (services/expressions/expression_parser.h). Dispatch thread
// only, during an evaluation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "services/expressions/expression_value.h"

struct Symbol;

// The most declarator levels type_expression reads.
#define EXPR_MAX_TYPE_LEVELS 64

// A declarator level: a pointer level, or an array level of that length (at least 1).
#define TYPE_LEVEL_POINTER 0

// 1 when the tokens at the current position form a type name: the type is returned in *type and
// the tokens are consumed. 0 when they do not: nothing is consumed that the caller cannot read
// again as an expression. A keyword (struct, class, union, enum) whose name is no type raises
// "Type '%s' not found".
int type_name(int mode, Symbol **type);
// Reads an abstract declarator into levels: TYPE_LEVEL_POINTER or an array length per level, in
// the order they apply to the base type. Returns the number of levels; more than
// EXPR_MAX_TYPE_LEVELS raise "Type expression is too long" (ERR_BUFFER_OVERFLOW).
int type_expression(int mode, uint64_t *levels);
// A primary expression followed by any number of postfix operators.
void postfix_expression(int mode, Value *v);
// 1 when a type symbol of that name exists in the scope, of type_class (0: any) and with a
// nonzero size; *type and *size are then set (either may be NULL). 0 otherwise.
int get_std_type(const char *name, int type_class, Symbol **type, size_t *size);
