// The symbol multiplexer: every source of symbol information (the ELF/DWARF reader, the reader
// that asks the client) implements one SymbolReader table, and every user of symbols calls the
// functions below, never a reader. Per-symbol calls go to the reader that made the symbol, name
// searches ask every reader in registration order, address queries go to the one reader that
// serves the address.
//
// Every function returns 0, or -1 with errno set to an error code, unless said otherwise; a
// data-cache miss shows as ERR_CACHE_MISS so that the running data-cache client is run again.
// Records that readers hand out (symbols, lists, location records) are temporary memory: valid
// until the dispatch turn ends; a symbol outlives it only as its SymbolID text.
//
// SymbolID: "@M", the reader's registry index as one digit, ".", then the reader's own ID.
//
// Dispatch thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "machine/x86_64/call_sequence.h" // FunctionCallInfo
#include "services/dwarf/dwarf_frame.h"   // StackTracingCommands
#include "services/elf/elf_lines_reader.h"

struct DebugContext;
struct LocationExpressionCommand;
struct RegisterDefinition;
struct RegisterNumbering;
struct StackFrame;

// Opaque handle. Every reader's symbol record begins with a pointer to its own SymbolReader.
struct Symbol;

// SymbolClass
#define SYM_CLASS_UNKNOWN 0
#define SYM_CLASS_VALUE 1
#define SYM_CLASS_REFERENCE 2
#define SYM_CLASS_FUNCTION 3
#define SYM_CLASS_TYPE 4
#define SYM_CLASS_COMP_UNIT 5
#define SYM_CLASS_BLOCK 6
#define SYM_CLASS_NAMESPACE 7
#define SYM_CLASS_VARIANT_PART 8
#define SYM_CLASS_VARIANT 9

// TypeClass
#define TYPE_CLASS_UNKNOWN 0
#define TYPE_CLASS_CARDINAL 1
#define TYPE_CLASS_INTEGER 2
#define TYPE_CLASS_REAL 3
#define TYPE_CLASS_POINTER 4
#define TYPE_CLASS_ARRAY 5
#define TYPE_CLASS_COMPOSITE 6
#define TYPE_CLASS_ENUMERATION 7
#define TYPE_CLASS_FUNCTION 8
#define TYPE_CLASS_MEMBER_PTR 9
#define TYPE_CLASS_COMPLEX 10

// SymbolUpdatePolicy
#define UPDATE_ON_MEMORY_MAP_CHANGES 0
#define UPDATE_ON_EXE_STATE_CHANGES 1

// SymbolFlags
#define SYM_FLAG_PARAMETER 0x1u
#define SYM_FLAG_TYPEDEF 0x2u
#define SYM_FLAG_CONST_TYPE 0x4u
#define SYM_FLAG_PACKET_TYPE 0x8u
#define SYM_FLAG_SUBRANGE_TYPE 0x10u
#define SYM_FLAG_VOLATILE_TYPE 0x20u
#define SYM_FLAG_RESTRICT_TYPE 0x40u
#define SYM_FLAG_UNION_TYPE 0x80u
#define SYM_FLAG_CLASS_TYPE 0x100u
#define SYM_FLAG_INTERFACE_TYPE 0x200u
#define SYM_FLAG_SHARED_TYPE 0x400u
#define SYM_FLAG_REFERENCE 0x800u
#define SYM_FLAG_BIG_ENDIAN 0x1000u
#define SYM_FLAG_LITTLE_ENDIAN 0x2000u
#define SYM_FLAG_OPTIONAL 0x4000u
#define SYM_FLAG_EXTERNAL 0x8000u
#define SYM_FLAG_VARARG 0x10000u
#define SYM_FLAG_ARTIFICIAL 0x20000u
#define SYM_FLAG_TYPE_PARAMETER 0x40000u
#define SYM_FLAG_PRIVATE 0x80000u
#define SYM_FLAG_PROTECTED 0x100000u
#define SYM_FLAG_PUBLIC 0x200000u
#define SYM_FLAG_ENUM_TYPE 0x400000u
#define SYM_FLAG_STRUCT_TYPE 0x800000u
#define SYM_FLAG_STRING_TYPE 0x1000000u
#define SYM_FLAG_INHERITANCE 0x2000000u
#define SYM_FLAG_BOOL_TYPE 0x4000000u
#define SYM_FLAG_INDIRECT 0x8000000u
#define SYM_FLAG_RVALUE 0x10000000u
#define SYM_FLAG_MEMBER 0x20000000u

// The caller zeroes it; a reader sets what it knows.
struct SymbolProperties {
    int32_t binary_scale;
    int32_t decimal_scale;
    uint32_t bit_stride;
    uint32_t local_entry_offset;
    const char *linkage_name; // or NULL
};

struct DiscriminantRange {
    int64_t x;
    int64_t y;
};

struct LocationInfo {
    uint64_t code_addr; // the location holds for [code_addr, code_addr + code_size)
    uint64_t code_size; // 0: at any address
    int big_endian;
    int args_cnt; // values the caller pushes before the commands run (1: the owner's address)
    LocationExpressionCommand *value_cmds;
    unsigned value_cmds_cnt;
    unsigned value_cmds_max;
    DiscriminantRange *discr_lst;
    unsigned discr_cnt;
};
static_assert(std::is_trivially_destructible_v<LocationInfo>);

struct StackTracingCallParam {
    uint64_t code_addr;
    uint64_t code_size;
    RegisterDefinition *reg;
    unsigned cmds_cnt;
    unsigned cmds_max;
    LocationExpressionCommand *cmds;
};

struct StackTracingInlinedSubroutine {
    char *sym_id; // SymbolID of the inlined function, or NULL
    CodeArea area;
};

struct StackTracingInfo {
    uint64_t addr;
    uint64_t size;            // 0: no range
    StackTracingCommands *fp; // may be NULL
    StackTracingCommands **regs;
    int reg_cnt;
    StackTracingCallParam **params;
    int param_cnt;
    StackTracingInlinedSubroutine **subs;
    int sub_cnt;
    // Nonzero when the CIE of the rules carries 'S': this is a signal frame, and the frame it
    // unwinds to was interrupted, not calling; look that frame up at its PC, not at PC - 1.
    int signal_frame;
};

struct SymbolFileInfo {
    uint64_t addr;
    uint64_t size;
    const char *file_name; // or NULL
    int file_error;        // 0 for none
    int dyn_loader;
};

typedef void (*EnumerateSymbolsCallBack)(void *args, Symbol *sym);

// The table of one symbol source. Every slot must be set (a reader that cannot answer a query
// fails it with a documented error); reader_is_valid is asked only when several readers are
// registered. index is written by add_symbols_reader.
struct SymbolReader {
    int (*find_symbol_by_name)(DebugContext *ctx, int frame, uint64_t ip, const char *name,
                               Symbol **sym);
    int (*find_symbol_in_scope)(DebugContext *ctx, int frame, uint64_t ip, Symbol *scope,
                                const char *name, Symbol **sym);
    int (*find_symbol_by_addr)(DebugContext *ctx, int frame, uint64_t addr, Symbol **sym);
    int (*find_next_symbol)(Symbol **sym);
    int (*enumerate_symbols)(DebugContext *ctx, int frame, EnumerateSymbolsCallBack callback,
                             void *args);
    const char *(*symbol2id)(const Symbol *sym); // NULL with errno
    int (*id2symbol)(const char *id, Symbol **sym);
    int (*get_symbol_class)(const Symbol *sym, int *sym_class);
    int (*get_symbol_type)(const Symbol *sym, Symbol **type);
    int (*get_symbol_type_class)(const Symbol *sym, int *type_class);
    int (*get_symbol_update_policy)(const Symbol *sym, DebugContext **owner, int *policy);
    int (*get_symbol_name)(const Symbol *sym, char **name);
    int (*get_symbol_size)(const Symbol *sym, uint64_t *size);
    int (*get_symbol_base_type)(const Symbol *sym, Symbol **base_type);
    int (*get_symbol_index_type)(const Symbol *sym, Symbol **index_type);
    int (*get_symbol_container)(const Symbol *sym, Symbol **container);
    int (*get_symbol_length)(const Symbol *sym, uint64_t *length);
    int (*get_symbol_lower_bound)(const Symbol *sym, int64_t *value);
    int (*get_symbol_children)(const Symbol *sym, Symbol ***children, int *count);
    int (*get_symbol_flags)(const Symbol *sym, uint32_t *flags);
    int (*get_symbol_props)(const Symbol *sym, SymbolProperties *props);
    int (*get_symbol_frame)(const Symbol *sym, DebugContext **ctx, int *frame);
    int (*get_array_symbol)(const Symbol *sym, uint64_t length, Symbol **ptr);
    // Nonzero when addr lies in a PLT section; 0 otherwise and on errors.
    uint64_t (*is_plt_section)(DebugContext *ctx, uint64_t addr);
    int (*get_location_info)(const Symbol *sym, LocationInfo **info);
    int (*get_funccall_info)(const Symbol *func, const Symbol **args, unsigned args_cnt,
                             FunctionCallInfo **info);
    // Success with *info NULL: no information.
    int (*get_stack_tracing_info)(DebugContext *ctx, uint64_t addr, StackTracingInfo **info);
    int (*get_symbol_file_info)(DebugContext *ctx, uint64_t addr, SymbolFileInfo **info);
    int (*get_context_isa)(DebugContext *ctx, uint64_t ip, const char **isa, uint64_t *range_addr,
                           uint64_t *range_size);
    // Nonzero when this reader serves addr in ctx.
    int (*reader_is_valid)(DebugContext *ctx, uint64_t addr);
    unsigned index;
};

// Appends the table (it must live as long as the program) and writes its index. At most ten
// readers: the SymbolID holds the index as one digit; an eleventh is a fatal error.
void add_symbols_reader(SymbolReader *reader);

// The reader that made sym.
SymbolReader *symbol_reader_of(const Symbol *sym);

// Searches. A NULL context fails with ERR_INV_CONTEXT. Matches after the first come from
// find_next_symbol, within the same dispatch turn.
int find_symbol_by_name(DebugContext *ctx, int frame, uint64_t ip, const char *name, Symbol **sym);
// With a scope symbol only its own reader is asked.
int find_symbol_in_scope(DebugContext *ctx, int frame, uint64_t ip, Symbol *scope, const char *name,
                         Symbol **sym);
// Frame -1 chooses the reader by addr, 0 and -2 by the PC of the stopped thread, others by the
// frame's PC minus 1; the chosen reader gets the caller's own arguments.
int find_symbol_by_addr(DebugContext *ctx, int frame, uint64_t addr, Symbol **sym);
int find_next_symbol(Symbol **sym);
// As find_symbol_by_addr, frame -1 choosing by address 0. No reader: success, no callback.
int enumerate_symbols(DebugContext *ctx, int frame, EnumerateSymbolsCallBack callback, void *args);

// IDs. The text of symbol2id is temporary memory, as long as the reader's part needs (NULL with
// errno). id2symbol fails with ERR_INV_CONTEXT for a text that is not a SymbolID of a registered
// reader.
const char *symbol2id(const Symbol *sym);
int id2symbol(const char *id, Symbol **sym);
// The same two, under the names readers use for other readers' symbols.
const char *symbols_mux_symbol2id(const Symbol *sym);
int symbols_mux_id2symbol(const char *id, Symbol **sym);

// Per-symbol calls: the slot of the symbol's own reader, its result unchanged.
int get_symbol_class(const Symbol *sym, int *sym_class);
int get_symbol_type(const Symbol *sym, Symbol **type);
int get_symbol_type_class(const Symbol *sym, int *type_class);
int get_symbol_update_policy(const Symbol *sym, DebugContext **owner, int *policy);
int get_symbol_name(const Symbol *sym, char **name);
int get_symbol_size(const Symbol *sym, uint64_t *size);
int get_symbol_base_type(const Symbol *sym, Symbol **base_type);
int get_symbol_index_type(const Symbol *sym, Symbol **index_type);
int get_symbol_container(const Symbol *sym, Symbol **container);
int get_symbol_length(const Symbol *sym, uint64_t *length);
int get_symbol_lower_bound(const Symbol *sym, int64_t *value);
int get_symbol_children(const Symbol *sym, Symbol ***children, int *count);
int get_symbol_flags(const Symbol *sym, uint32_t *flags);
int get_symbol_props(const Symbol *sym, SymbolProperties *props);
int get_symbol_frame(const Symbol *sym, DebugContext **ctx, int *frame);
int get_array_symbol(const Symbol *sym, uint64_t length, Symbol **ptr);
int get_location_info(const Symbol *sym, LocationInfo **info);
int get_funccall_info(const Symbol *func, const Symbol **args, unsigned args_cnt,
                      FunctionCallInfo **info);

// Address queries, answered by the reader that serves the address.
// The start of the PLT section holding addr, or 0 (none, or errno ERR_CACHE_MISS while choosing;
// errno is not cleared).
uint64_t is_plt_section(DebugContext *ctx, uint64_t addr);
// Success with *info NULL: no reader, or no unwinding data for addr.
int get_stack_tracing_info(DebugContext *ctx, uint64_t addr, StackTracingInfo **info);
// Defaults: no ISA, the range [ip, ip + 1).
int get_context_isa(DebugContext *ctx, uint64_t ip, const char **isa, uint64_t *range_addr,
                    uint64_t *range_size);
// Every reader is asked; the first record wins, else the gravest error (ENOENT ranks below other
// errors, ERR_INV_FORMAT below ENOENT), else success with *info NULL.
int get_symbol_file_info(DebugContext *ctx, uint64_t addr, SymbolFileInfo **info);

// What the multiplexer and the readers need of the StackTrace service, which fills the slot
// when it is built. NULL: only the top frame exists (frames other than -1, 0 and -2 fail with
// ERR_INV_CONTEXT "No such stack frame").
struct SymbolsMuxHooks {
    int (*get_frame_info)(DebugContext *ctx, int frame, StackFrame **info);
    // 0 when ctx is stopped, else STACK_TOP_FRAME with errno set. NULL: is_ctx_stopped decides.
    int (*get_top_frame)(DebugContext *ctx);
};
// Every non-NULL slot replaces the current one.
void symbols_mux_set_hooks(const SymbolsMuxHooks *hooks);
// The program counter that selects scopes for frame of ctx: frame 0 and -2 the stopped thread's
// PC, another frame its PC minus 1 (0 stays 0). Not for frame -1. 0, or -1 with errno.
int symbols_frame_pc(DebugContext *ctx, int frame, uint64_t *pc);
// The frame record through the hook (or the top frame of a stopped thread).
int symbols_get_frame_info(DebugContext *ctx, int frame, StackFrame **info);

// The number of the top frame of ctx: 0 when stopped, else -1 with errno.
int symbols_get_top_frame(DebugContext *ctx);

// Tests: forgets every reader and the pending search, empties the hooks.
void symbols_mux_reset();
