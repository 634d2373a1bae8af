// The architecture-neutral register and frame layer: RegisterDefinition rows and their lookups,
// register access on a StackFrame (the top frame goes to the thread's register cache, outer frames
// to the frame's saved copy), the PC helpers and the FrameID and RegisterID formats.
// Dispatch thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct CodeArea;
struct DebugContext;

// Bytes of a thread's register buffer. The layout is the machine's: machine/x86_64/regset.h
// defines it and asserts this size.
#define REGISTER_BUFFER_SIZE 1456

// RegisterDefinition::flags. The low byte holds the value attributes, the high byte the
// bit-numbering attributes.
#define REGDEF_BIG_ENDIAN 0x0001
#define REGDEF_FLOAT 0x0002
#define REGDEF_NO_READ 0x0004
#define REGDEF_NO_WRITE 0x0008
#define REGDEF_READ_ONCE 0x0010
#define REGDEF_WRITE_ONCE 0x0020
#define REGDEF_SIDE_EFFECTS 0x0040
#define REGDEF_VOLATILE 0x0080
#define REGDEF_LEFT_TO_RIGHT 0x0100
#define REGDEF_FIRST_BIT_ONE 0x0200

struct NamedRegisterValue {
    const uint8_t *value; // the register's size in bytes
    const char *name;
    const char *description;
};

// One row of a register table; a row whose name is NULL ends the table.
struct RegisterDefinition {
    const char *name;
    uint64_t offset;             // in the register buffer
    uint64_t size;               // bytes; 0 for group and bit-field rows
    int16_t dwarf_id;            // -1 for none
    int16_t eh_frame_id;         // -1 for none
    uint16_t flags;              // REGDEF_*
    const int *bits;             // bit numbers ended by -1 (bit-field rows), or NULL
    RegisterDefinition *parent;  // the group or register this row belongs to, or NULL
    NamedRegisterValue **values; // NULL-terminated, or NULL
    uint64_t memory_address;     // memory-mapped registers; 0 otherwise
    const char *memory_context;  // ContextID of that memory, or NULL
    const char *role;            // or NULL
    const char *description;     // or NULL
};
static_assert(std::is_trivially_destructible_v<RegisterDefinition>);

// How a register number from debug information is to be read.
#define REGNUM_DWARF 1
#define REGNUM_EH_FRAME 2
#define ELF_MACHINE_386 3
#define ELF_MACHINE_X86_64 62
struct RegisterNumbering {
    uint16_t machine; // ELF machine
    uint8_t os_abi;
    uint8_t fp_abi; // left 0
    uint8_t elf64;
    uint8_t big_endian;
    uint8_t id_type; // REGNUM_*
};

// FrameNumber: 0 is the innermost frame, counting outwards.
#define STACK_NO_FRAME (-1)
#define STACK_TOP_FRAME (-2)
#define STACK_BOTTOM_FRAME (-3)

// Frame records are created, cached and freed by the StackTrace service.
struct StackFrame {
    int frame_number;
    int top_frame; // frame 0 of a stopped thread: its registers are the thread's own
    int walked;
    int has_register_data;
    int inlined_depth;
    CodeArea *code_area;    // loc_ heap or NULL
    char *function_id;      // loc_ heap or NULL
    DebugContext *context;  // the thread
    uint64_t frame_address; // the frame's CFA, 0 when unknown
    // loc_ heap: REGISTER_BUFFER_SIZE register bytes, then as many validity bytes (0xFF known),
    // or NULL.
    uint8_t *register_copy;
};
static_assert(std::is_trivially_destructible_v<StackFrame>);

// The register table of a thread (context_has_state), NULL for other contexts.
RegisterDefinition *get_reg_definitions(DebugContext *ctx);
// The row of a debug-information register number; i386 numbers (machine 3) are translated
// first. NULL with errno ("Invalid register ID") for another ID type, a number without row, or a
// context that is not a thread. When rows share a number the last one wins.
RegisterDefinition *get_reg_by_id(DebugContext *ctx, unsigned id,
                                  const RegisterNumbering *numbering);
// The software breakpoint instruction and its size.
const uint8_t *get_break_instruction(DebugContext *ctx, size_t *size);

// Bytes [offset, offset + size) of a register in a frame. 0, or -1 with errno: ERR_INV_CONTEXT for
// a NULL frame or definition or an outer frame without copy, ERR_INV_DATA_SIZE past the
// register's size, "Value of register %s is unknown in frame %d" for bytes not known.
int read_reg_bytes(StackFrame *frame, RegisterDefinition *def, size_t offset, size_t size,
                   uint8_t *buf);
// Writes the top frame through context_write_reg, an outer frame into its copy (allocated on the
// first write, for thread frames only).
int write_reg_bytes(StackFrame *frame, RegisterDefinition *def, size_t offset, size_t size,
                    const uint8_t *buf);
// Registers of at most 8 bytes as unsigned numbers in the row's byte order. value may be NULL
// (only readability is checked). "Invalid register", "Invalid stack frame", ERR_INV_DATA_SIZE.
int read_reg_value(StackFrame *frame, RegisterDefinition *def, uint64_t *value);
// An outer frame also gets has_register_data set.
int write_reg_value(StackFrame *frame, RegisterDefinition *def, uint64_t value);

// The instruction pointer of a thread through its PC row.
int get_PC(DebugContext *ctx, uint64_t *value);
int set_PC(DebugContext *ctx, uint64_t value);
uint64_t get_regs_PC(DebugContext *ctx); // 0 on failure, with errno
int set_regs_PC(DebugContext *ctx, uint64_t value);

// FrameID "FP<frame>.<ContextID>" in temporary memory.
char *frame2id(DebugContext *ctx, int frame);
// 0, or -1 with ERR_INV_CONTEXT unless the text is a FrameID of a live thread.
int id2frame(const char *id, DebugContext **ctx, int *frame);
// RegisterID "R<row>.<ContextID>" for a negative frame, else "R<row>@<frame>.<ContextID>", in
// temporary memory; <row> is the row's index in the context's table. NULL with errno
// ("Invalid register ID") when def is not a row of that table.
char *register2id(DebugContext *ctx, int frame, RegisterDefinition *def);
// Outputs start as NULL, NULL and STACK_TOP_FRAME. 0, or -1 with errno: "Malformed register ID",
// ERR_INV_CONTEXT (unknown context), ERR_ALREADY_EXITED, "Context has no registers",
// "Invalid register ID".
int id2register(const char *id, DebugContext **ctx, int *frame, RegisterDefinition **def);
// The same syntax without lookups: *ctx_id points into id after the dot; frame STACK_TOP_FRAME
// when absent. -1 with errno ERR_OTHER for a malformed text.
int id2reg_num(const char *id, const char **ctx_id, int *frame, unsigned *index);

// The tables have changed: every context recounts the rows on its next ID lookup.
void invalidate_register_ids();
// Hook for machines whose register rows have child references; nothing to do here.
void create_reg_children_refs(RegisterDefinition *defs);

// Around single steps. Mode 0: steps use PTRACE_SINGLESTEP. Both return 0.
int cpu_enable_stepping_mode(DebugContext *ctx, uint32_t *mode);
int cpu_disable_stepping_mode(DebugContext *ctx);

// Registers the disassemblers on the CPU context, through the hook below.
void ini_cpu_disassembler(DebugContext *cpu);
// Set at start-up by the module that registers the "386" and "X86_64" disassemblers on a
// context; while it is NULL (no disassembler in the program) ini_cpu_disassembler does nothing.
void cpudefs_set_disassembler_hook(void (*add_disassembler)(DebugContext *ctx));
// Reserves the layer's context extension and builds the register table (ini_cpudefs_mdep).
// Start-up, before the first context; a second call does nothing.
void ini_cpudefs();

// --- Provided by the machine layer (machine/x86_64).

// Builds the register table once and returns it; later calls return the same table.
RegisterDefinition *ini_cpudefs_mdep();
// The PC row of a thread's table, NULL for other contexts.
RegisterDefinition *get_PC_definition(DebugContext *ctx);
// Translates an i386 register number and looks it up under the x86-64 numbering of that type.
RegisterDefinition *get_386_reg_by_id(DebugContext *ctx, int id_type, unsigned id);
