// Values of the expression evaluator: the Value record every grammar level works on, the three
// callback types through which other modules add names of their own, and the operations that
// create, load and convert values.
//
// Byte order: the evaluator keeps the values it computes in the host's order (little-endian,
// big_endian 0). A value read from a big-endian target is reversed into a new buffer before it
// is read as a number; symbol, register_def, location and overloads are then cleared, because
// the bytes no longer mirror the target.
//
// Memory: everything a Value points to is temporary memory (tmp_ pool), valid until the dispatch
// turn ends. A Value is zero-filled before use.
//
// Errors: the internal operations raise exceptions (framework/trap.h) to the evaluator's trap;
// the value_to_ functions run under a trap of their own and return 0, or -1 with errno. No value
// above EXPR_MAX_VALUE_SIZE bytes is ever loaded or allocated: such a load fails with "Value is
// too large", and the mode 1 and 2 conversions read such a value as 0 without allocating.
//
// Dispatch thread only, inside a data-cache transaction when target memory is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "framework/loc_expr.h"

struct DebugContext;
struct RegisterDefinition;
struct Symbol;
struct Value;

// Evaluation modes, passed down every grammar function and to the callbacks.
#define EXPR_MODE_NORMAL 0 // evaluate: read the target, compute values
#define EXPR_MODE_TYPE 1   // types only: every number reads as 0, the target is not touched
#define EXPR_MODE_SKIP 2   // parse only

// The largest value the evaluator loads or builds: 16 MiB, the cap of the location evaluator
// (LOC_EXPR_MAX_VALUE_SIZE).
#define EXPR_MAX_VALUE_SIZE (uint64_t{16} * 1024 * 1024)

// Resolves a name the symbol readers do not know (for example "$printf"). The evaluator has
// zero-filled v and set v->context before the call. Nonzero when the name was recognised and v
// filled (usually with set_value); 0 lets the lookup go on. May raise.
typedef int (*ExpressionIdentifierCallBack)(DebugContext *ctx, int frame, char *name, Value *v);
// Called instead of an injected call when a value whose call_handler is set is followed by a
// parenthesised argument list. In mode 0 the arguments are already loaded. Fills result.
typedef void (*ExpressionFunctionCallBack)(int mode, Value *result, Value *args, unsigned args_cnt);
// Called for ".name" or "->name" on a value whose field_handler is set; replaces v with the
// field.
typedef void (*ExpressionFieldCallBack)(int mode, Value *v, const char *name);

struct Value {
    Symbol *symbol;                    // the variable, function or field the value was read from
    Symbol *type;                      // NULL for computed results without a type symbol
    int type_class;                    // TypeClass (services/symbols/symbols_mux.h)
    void *bytes;                       // the value, or NULL while in target memory or in a location
    RegisterDefinition *register_def;  // the value is exactly this whole register
    LocationExpressionState *location; // the evaluated location, when made of pieces
    uint64_t address;                  // target address when in_memory is set
    uint64_t size;                     // bytes
    int in_memory;                     // lives in target memory at address; bytes not loaded yet
    int is_constant;                   // literal, or computed from constants only
    int big_endian;                    // byte order of bytes (and of the memory at address)
    int is_function;                   // the value is the address of the function symbol
    int32_t binary_scale;              // fixed-point binary scale of the type, 0 none
    int32_t decimal_scale;             // fixed-point decimal scale of the type, 0 none
    uint32_t bit_stride;               // bit stride of a packed array type, 0 none
    Symbol **overloads;    // all candidates of an overloaded name ending with NULL, or NULL
    DebugContext *context; // the context the value belongs to
    ExpressionFunctionCallBack call_handler; // makes the value callable without injecting a call
    ExpressionFieldCallBack field_handler;   // resolves ".name" on the value
};
static_assert(std::is_trivially_copyable_v<Value>, "values are zero-filled and copied whole");

// Resets v to a plain value of size bytes: a copy of data, or zeros when data is NULL. Clears
// symbol, register_def, location, in_memory, address, is_function, both handlers, overloads and
// the three scales; keeps type, type_class, is_constant and context. Raises "Value is too large"
// above EXPR_MAX_VALUE_SIZE.
void set_value(Value *v, const void *data, size_t size, int big_endian);

// Conversions in mode 0, each under its own trap: 0, or -1 with errno. value_to_boolean is the
// signed conversion compared with zero; value_to_address the unsigned conversion.
int value_to_boolean(Value *v, int *res);
int value_to_signed(Value *v, int64_t *res);
int value_to_unsigned(Value *v, uint64_t *res);
int value_to_address(Value *v, uint64_t *res);
int value_to_double(Value *v, double *res);

// --- Internal to the evaluator modules: these raise.

// Signed and unsigned 64-bit readings of integers, cardinals (fixed-point: decimal scale, then
// binary scale), pointers, enumerations, reals (truncated) and, for to_uns, arrays in memory
// (their address), member pointers and unknown classes. Other classes fail with "Operation is not
// applicable for the value type" (ERR_INV_EXPRESSION). In mode 1 and 2, and for size 0, the
// reading is 0 (a value in memory then gets zero bytes and is no longer in memory).
int64_t to_int(int mode, Value *v);
uint64_t to_uns(int mode, Value *v);
double to_double(int mode, Value *v);
// Real and imaginary part: a complex value's halves; any other number and 0.
double to_r_double(int mode, Value *v);
double to_i_double(int mode, Value *v);

// Plain values (set_value with host-order bytes). An integer of size 1, 2, 4 or 8 (any other
// size gives zero bytes); a real of size 4 or 8; a context-word-sized integer; a boolean typed
// as bool_type describes.
void set_int_value(Value *v, size_t size, uint64_t n);
void set_fp_value(Value *v, size_t size, double n);
void set_ctx_word_value(Value *v, uint64_t n);
void set_bool_value(Value *v, int n);

// Brings the value's bytes into host memory: reads target memory (the memory space must allow
// reads while running, or its stop group be stopped, else "Cannot read memory if not stopped";
// "Can't read variable value" on a failed read), or assembles a location's pieces and sign-
// extends them to the type's size. No bytes and no location: ERR_OTHER "Has no value".
void load_value(Value *v);
// Loads v and, when it is big-endian, turns it into host order (see the top of this file).
void host_order_value(Value *v);

// Whether the type class counts as a number (integer, cardinal, real, enumeration, complex), and
// whether an integer or cardinal value carries a fixed-point scale.
int is_number(Value *v);
int is_scaled(Value *v);

// The standard "bool" result type of the scope: a type of class enumeration with a nonzero size;
// otherwise "int" of class integer; otherwise none (class integer, context word size).
void get_bool_type(Symbol **type, int *type_class, size_t *size);

// How values reach the target's memory and registers: location_target_access (the real
// debuggee) unless a test or fuzz target installs another record. NULL restores the default.
void expression_set_access(const LocationAccess *access);
const LocationAccess *expression_access();
