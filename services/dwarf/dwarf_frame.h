// Call frame information reader: for one link-time code address of an ELF file, finds the Frame
// Description Entry (FDE) that covers it in the file's ".debug_frame" and ".eh_frame" sections,
// runs the instructions of its Common Information Entry (CIE) and of the FDE up to the address,
// and turns the rule table that holds there into location commands (dwarf_frame_rules.h): one
// sequence that computes the frame address (CFA) and one per register of the caller that can be
// recovered. Where no entry covers an address of a section named ".plt", the rules are made up
// for the machines whose PLT stubs are known.
//
// Each frame section gets a sorted FDE index on its first search, kept in the section's record
// of the DWARF cache (DwarfFrameSection) for the cache's lifetime.
//
// Dispatch thread only; module state, not re-entrant. Malformed data raises exceptions
// (framework/trap.h): ERR_INV_DWARF (0x20015) with a text that names the frame section and the
// offset, ERR_EOF past a section's end, ERR_UNSUPPORTED for an expression operation that has no
// location command. The caller runs the reader under a trap.
#pragma once

#include <cstdint>
#include <type_traits>

#include "framework/cpudefs.h"
#include "framework/loc_expr.h"

struct DebugContext;
struct ElfFile;
struct ElfSection;

// A frame-address or register rule as location commands: reg is the register it recovers (NULL
// for the frame address); cmds points at cmds_max items held in the same allocation.
struct StackTracingCommands {
    RegisterDefinition *reg;
    unsigned cmds_cnt;
    unsigned cmds_max;
    LocationExpressionCommand *cmds;
};
static_assert(std::is_trivially_destructible_v<StackTracingCommands>);

// Results of the last get_dwarf_stack_frame_info, owned by the reader and overwritten by the
// next call.
extern StackTracingCommands *dwarf_stack_trace_fp;    // cmds_cnt 0: no information found
extern StackTracingCommands **dwarf_stack_trace_regs; // the caller's PC first when it has a rule
extern unsigned dwarf_stack_trace_regs_cnt;
extern uint64_t dwarf_stack_trace_addr; // link-time range over which the rules hold
extern uint64_t dwarf_stack_trace_size;
// Set when the CIE of the entry found carries the 'S' augmentation: the frame was interrupted
// by a signal, so its caller (the interrupted code) is to be looked up at its PC itself, not at
// PC - 1 as a return address would be.
extern int dwarf_stack_trace_signal_frame;

// Searches the frame sections that the DWARF cache lists (".debug_frame" first, then
// ".eh_frame"), of file's separate debug file first and then of file itself, for addr; section is
// the section of file that holds addr, or NULL. Stops at the first section that gives a result.
// Raises on malformed data; an error while a section's FDE index is built leaves no index, so a
// later search builds it again.
void get_dwarf_stack_frame_info(DebugContext *ctx, ElfFile *file, ElfSection *section,
                                uint64_t addr);

// Calls into modules that are not part of this layer. NULL slots raise the error noted.
struct DwarfFrameHooks {
    // The run-time address of a link-time address of file (sec: the section it is relocated
    // against, or NULL) in ctx's memory map: 0, or -1 with errno. Needed by DW_OP_addr in CFA and
    // register expressions. NULL: ERR_INV_ADDRESS "Cannot get object run-time address".
    int (*map_to_run_time_address)(DebugContext *ctx, ElfFile *file, ElfSection *sec, uint64_t addr,
                                   uint64_t *res);
};
// Every non-NULL slot replaces the current one; the record is copied. NULL empties every slot.
void dwarf_frame_set_hooks(const DwarfFrameHooks *hooks);

// Bounds on what one entry may ask for: register columns (a rule table holds at most
// DWARF_FRAME_MAX_COLUMN + 1 columns) and DW_CFA_remember_state depth.
#define DWARF_FRAME_MAX_COLUMN 1024u
#define DWARF_FRAME_MAX_REMEMBER 64u

// --- Shared by the modules of the call frame reader only ---

// One entry of the FDE index of a frame section.
struct FrameInfoRange {
    uint32_t sect_idx; // section the start is relocated against (relocatable files), else 0
    uint64_t addr;     // link-time start
    uint64_t size;
    uint64_t offs; // of the FDE's length field in the frame section
};

// Rule kinds of a register column.
enum RegisterRuleKind : uint32_t {
    RULE_UNDEFINED = 0,
    RULE_OFFSET = 1,     // saved at CFA + offset
    RULE_SAME_VALUE = 2, // unchanged
    RULE_REGISTER = 3,   // held in register number
    RULE_EXPRESSION = 4, // saved at the address the expression computes (CFA pushed first)
    RULE_VAL_OFFSET = 5, // the value CFA + offset
    RULE_VAL_EXPRESSION = 6,
};
// CFA rule kinds.
#define CFA_RULE_NONE 0
#define CFA_RULE_REGISTER 1   // register plus offset
#define CFA_RULE_EXPRESSION 4 // expression

struct RegisterRule {
    uint32_t kind;
    int32_t number;    // offset (kinds 1, 5), register (3), expression length (4, 6)
    uint64_t expr_pos; // offset of the expression in the frame section (4, 6)
};

struct FrameRules {
    uint32_t cfa_kind;
    int32_t cfa_offset; // or the expression length
    uint32_t cfa_register;
    uint64_t cfa_expr_pos;
    RegisterRule *regs;
    unsigned regs_cnt;
    unsigned regs_max;
};

// The reader state of the frame section being searched.
struct FrameReaderState {
    DebugContext *ctx;
    ElfSection *section;      // the frame section
    ElfSection *text_section; // the code section, or NULL
    RegisterNumbering numbering;
    int eh_frame;
    // From the current CIE.
    uint8_t version;
    uint8_t address_size;
    uint8_t segment_size;
    uint32_t code_alignment;
    int32_t data_alignment;
    uint32_t return_address_register;
    const char *cie_aug;
    uint8_t lsda_encoding;
    uint8_t prh_encoding;
    uint8_t addr_encoding;
    int signal_frame; // 'S' in the augmentation
    uint64_t cie_pos; // ~0: none read yet
    uint64_t fde_aug_length;
    uint64_t fde_aug_pos;
    ElfSection *loc_section; // what the last decoded pointer was relocated against
    uint64_t location;
};

// The reader state and the table being built.
FrameReaderState *dwarf_frame_state();
FrameRules *dwarf_frame_regs();
// Column n of a table, appending columns with the machine's default rules up to n (and to the
// machine's column count) when the table is shorter. Raises "Invalid register column in Call
// Frame Information" for n above DWARF_FRAME_MAX_COLUMN.
RegisterRule *get_reg(FrameRules *table, unsigned n);

// Turns the finished table into the result variables (dwarf_frame_rules.cpp).
void generate_commands();
// Empties the register results before a search.
void dwarf_frame_clear_results();
// The run-time address of a link-time address, through the hook.
uint64_t dwarf_frame_run_time_address(ElfSection *sec, uint64_t addr);
