// The location-expression evaluator: runs a list of LocationExpressionCommand records (built by
// the symbol reader, the call-frame reader and the expression evaluator) on a small stack machine
// for a context and stack frame. The result is a value, or a list of LocationPiece records that
// say where the value lives; values are read and written through such pieces.
//
// The evaluator reaches registers and memory only through a LocationAccess record, so it can run
// on plain bytes; the functions without an access argument use location_target_access, the real
// debuggee (defined in system/linux/linux_target_access.cpp, with the Linux context layer).
//
// Dispatch thread only. Every error is raised as an exception (framework/trap.h); results, states
// and scratch buffers are temporary memory (tmp_ pool) and need no cleanup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "framework/cpudefs.h"

struct DebugContext;
struct LocationExpressionState;

// Command codes. 0, 26 and codes above 28 are invalid.
enum LocationCommandCode : uint32_t {
    LOC_CMD_NUMBER = 1,        // args.num
    LOC_CMD_REGISTER = 2,      // args.reg: push a register's value (at most 8 bytes)
    LOC_CMD_FRAME_ADDRESS = 3, // push the frame's CFA
    LOC_CMD_READ_MEMORY = 4,   // args.mem: dereference the top value
    LOC_CMD_ADD = 5,           // binary operations: a is below the top, b the top
    LOC_CMD_SUB = 6,           // a - b
    LOC_CMD_MUL = 7,
    LOC_CMD_DIV = 8, // unsigned; b = 0 raises "Division by zero in location expression"
    LOC_CMD_AND = 9,
    LOC_CMD_OR = 10,
    LOC_CMD_XOR = 11,
    LOC_CMD_NOT = 12, // unary
    LOC_CMD_GE = 13,  // unsigned compares, giving 1 or 0
    LOC_CMD_GT = 14,
    LOC_CMD_LE = 15,
    LOC_CMD_LT = 16,
    LOC_CMD_SHL = 17,                // a << (b & 63)
    LOC_CMD_SHR = 18,                // a >> (b & 63), logical
    LOC_CMD_ARGUMENT = 19,           // args.arg_no: push an argument
    LOC_CMD_PROGRAM = 20,            // args.loc: run a location program on the stack
    LOC_CMD_CALL_POINT = 21,         // stop here (state->stopped_at)
    LOC_CMD_WRITE_REGISTER = 22,     // args.reg: pop into a register
    LOC_CMD_WRITE_MEMORY = 23,       // args.mem: pop value b and address a, store b at a
    LOC_CMD_PIECE = 24,              // args.piece
    LOC_CMD_PIECES_TO_VALUE = 25,    // args.mem: combine the pieces into one number
    LOC_CMD_SET_ARGUMENT = 27,       // args.arg_no: pop into an argument
    LOC_CMD_REGISTER_CONVERTED = 28, // args.reg: as LOC_CMD_REGISTER, then converted (see .cpp)
};

// Runs a location program (a DWARF expression) on the state's stack. 0, or -1 with errno; it
// catches its own exceptions.
typedef int (*LocationProgramFunction)(LocationExpressionState *state);

struct LocationExpressionCommand {
    uint32_t cmd; // LocationCommandCode
    union {
        uint64_t num;
        RegisterDefinition *reg;
        struct {
            uint64_t size;
            int big_endian;
        } mem;
        unsigned arg_no;
        struct {
            LocationProgramFunction func;
            const RegisterNumbering *numbering;
            const uint8_t *code;
            size_t code_size;
            int addr_size;
        } loc;
        // A piece of the value: in a register (reg), in the constant bytes value[0, value_size),
        // or, with neither, in memory at the address popped from the stack.
        struct {
            const uint8_t *value;
            size_t value_size;
            RegisterDefinition *reg;
            uint32_t bit_offs;
            uint32_t bit_size;
        } piece;
    } args;
};
static_assert(std::is_trivially_copyable_v<LocationExpressionCommand>);

// Where (part of) a value lives.
struct LocationPiece {
    int optimized_away;
    uint64_t address;           // memory pieces; the target word of an implicit pointer
    RegisterDefinition *reg;    // register pieces, or NULL
    const uint8_t *value_bytes; // constant pieces, or NULL
    uint64_t size;              // bytes, used when bit_size is 0
    int bit_offset;
    int bit_size; // 0: size whole bytes
    int implicit_pointer_level;
    size_t value_size; // bytes available at value_bytes
};
static_assert(std::is_trivially_destructible_v<LocationPiece>);

// How the evaluator reaches the target. Each slot returns 0, or -1 with errno.
struct LocationAccess {
    int (*read_mem)(void *data, DebugContext *ctx, uint64_t addr, void *buf, size_t size);
    int (*write_mem)(void *data, DebugContext *ctx, uint64_t addr, const void *buf, size_t size);
    // Bytes [offset, offset + size) of a register of frame, or of the thread ctx itself when
    // frame is NULL.
    int (*read_reg)(void *data, DebugContext *ctx, StackFrame *frame, RegisterDefinition *def,
                    size_t offset, size_t size, uint8_t *buf);
    // Writes the top frame (or ctx when frame is NULL) to the thread, an outer frame to its copy.
    int (*write_reg)(void *data, DebugContext *ctx, StackFrame *frame, RegisterDefinition *def,
                     size_t offset, size_t size, const uint8_t *buf);
    void *data;
};

// The real debuggee: context_read_mem, context_write_mem, read_reg_bytes and write_reg_bytes on
// frames, context_read_reg and context_write_reg without one.
extern const LocationAccess location_target_access;

// The evaluation state, allocated zeroed in temporary memory by each evaluation.
struct LocationExpressionState {
    DebugContext *context;
    StackFrame *frame; // or NULL
    uint64_t *arguments;
    unsigned argument_count;
    // Set only while a location program (LOC_CMD_PROGRAM) runs; the program's own fields.
    const uint8_t *program;
    size_t program_position;
    size_t program_size;
    const RegisterNumbering *numbering;
    int address_size;
    // The location program's client operation, or NULL: called with an opcode the program's
    // machine does not know; it reads its operands at program_position and works on the stack.
    void (*machine_operation)(LocationExpressionState *state, uint8_t op);
    const LocationExpressionCommand *stopped_at; // the call point that ended evaluation, or NULL
    LocationPiece *piece_list;                   // temporary memory
    unsigned piece_count;
    unsigned piece_capacity;
    unsigned stack_depth;
    unsigned stack_capacity;
    uint64_t *value_stack; // temporary memory
    uint8_t *slot_flags;   // one byte per stack slot while a program runs
    int big_endian;        // byte order of the result, set by a location program
    const LocationAccess *access;
};
static_assert(std::is_trivially_destructible_v<LocationExpressionState>);

// Bounds on what one evaluation may build. Commands, stack values, pieces, argument slots, the
// bytes of a value read or written through pieces, and nested evaluations (a location program
// that evaluates again).
#define LOC_EXPR_MAX_COMMANDS 65536u
#define LOC_EXPR_MAX_STACK 4096u
#define LOC_EXPR_MAX_PIECES 4096u
#define LOC_EXPR_MAX_ARGUMENTS 1024u
#define LOC_EXPR_MAX_VALUE_SIZE (16u * 1024 * 1024)
#define LOC_EXPR_MAX_NESTING 8

// Runs the commands. The result is value_stack with stack_depth values (normally one), or
// piece_list with piece_count pieces and an empty stack, or a stop at a call point (stopped_at).
// A command count of 0 gives an empty stack. args may be NULL when args_cnt is 0;
// LOC_CMD_SET_ARGUMENT stores into it (or into a larger temporary copy, state->arguments).
LocationExpressionState *loc_expr_evaluate(const LocationAccess *access, DebugContext *ctx,
                                           StackFrame *frame, const LocationExpressionCommand *cmds,
                                           unsigned cnt, uint64_t *args, unsigned args_cnt);
// The value held by pieces: *size bytes at *value (temporary memory). With buf, memory pieces are
// read from buf at their address taken as an offset (the value of an enclosing object that is
// not in target memory) instead of from the target.
void loc_expr_read_pieces(const LocationAccess *access, DebugContext *ctx, StackFrame *frame,
                          const LocationPiece *pieces, unsigned cnt, int big_endian,
                          const void *buf, size_t buf_size, void **value, size_t *size);
// Writes size bytes of value through the pieces.
void loc_expr_write_pieces(const LocationAccess *access, DebugContext *ctx, StackFrame *frame,
                           const LocationPiece *pieces, unsigned cnt, int big_endian,
                           const void *value, size_t size);

// The same on the real debuggee (location_target_access).
LocationExpressionState *evaluate_location_expression(DebugContext *ctx, StackFrame *frame,
                                                      const LocationExpressionCommand *cmds,
                                                      unsigned cnt, uint64_t *args,
                                                      unsigned args_cnt);
void read_location_pieces(DebugContext *ctx, StackFrame *frame, const LocationPiece *pieces,
                          unsigned cnt, int big_endian, void **value, size_t *size);
void read_location_pieces_local(DebugContext *ctx, StackFrame *frame, const LocationPiece *pieces,
                                unsigned cnt, int big_endian, const void *buf, size_t buf_size,
                                void **value, size_t *size);
void write_location_pieces(DebugContext *ctx, StackFrame *frame, const LocationPiece *pieces,
                           unsigned cnt, int big_endian, const void *value, size_t size);

// Raises ERR_OTHER "Invalid location expression".
[[noreturn]] void location_expression_error();
