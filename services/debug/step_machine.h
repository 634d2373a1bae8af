// The stepping machine: every ResumeMode that the context layer cannot run itself (instruction
// step over, line steps, step out, range steps, skip prologue, until active and their reverse
// twins) is carried out as a sequence of cycles. Each time a stepping thread stops, and once when
// its step begins, the synchronisation pass runs the step cycles for it: the machine looks at the
// PC, the stack frames, the line areas and the symbols and either ends the step (it sets
// step_stop_reason) or chooses how the thread runs next (next_resume_mode, the step range, and
// possibly a step eventpoint at a return address). Between cycles the thread is never reported.
//
// The machine reaches frames, line areas, symbols, eventpoints and the context layer only through
// the StepMachineOps record, so that it runs over mock data in tests; the real record goes to
// the StackTrace service, the symbol and line multiplexers, the Breakpoints service's eventpoints
// and the Linux context layer.
//
// Mode classes (values of stepping_mode): reverse 7, 8, 9, 10, 11, 14, 15, 17; over 1, 3, 7, 9,
// 12, 14, 20; out 5, 11; into-line 4, 10. The fallback chains of a mode (first accepted by
// context_can_resume wins): 1: 1, 2. 3: 3, 12, 1, 13, 2. 4: 4, 13, 2. 7: 7, 8. 9: 9, 14, 7, 15,
// 8. 10: 10, 15, 8. 12: 12, 1, 13, 2. 13: 13, 2. 14: 14, 7, 15, 8. 15: 15, 8. 20: 20, 2. On Linux
// only 2 is accepted among them: every step runs as single instructions plus step eventpoints.
//
// Dispatch thread only, inside the data-cache transaction of the synchronisation pass. Any query
// may miss data (ERR_CACHE_MISS); the pass is then run again from its start with the fields the
// machine had already stored, so everything stored before a miss is safe to store again.
#pragma once

#include <cstdint>

#include "services/elf/elf_lines_reader.h"

struct BreakpointRecord;
struct DebugContext;
struct StackFrame;
struct Symbol;
struct SymbolFileInfo;

// What the machine calls. Every slot must be set; step_machine_set_ops(NULL) restores the real
// record.
struct StepMachineOps {
    // Reads the PC into cached_pc, or its error into pc_error (run_ctrl_ops' get_current_pc).
    void (*get_current_pc)(DebugContext *ctx);
    // The StackTrace layer (services/debug/stack_trace_service.h).
    int (*get_top_frame)(DebugContext *ctx);
    int (*get_prev_frame)(DebugContext *ctx, int frame);
    int (*get_frame_info)(DebugContext *ctx, int frame, StackFrame **info);
    int (*get_inlined_frame_level)(DebugContext *ctx);
    void (*set_inlined_frame_level)(DebugContext *ctx, int level);
    // The PC of a frame: read_reg_value with the PC definition. 0, or -1 with errno.
    int (*read_frame_pc)(StackFrame *frame, uint64_t *pc);
    // The line-number registry and the symbol multiplexer.
    int (*address_to_line)(DebugContext *ctx, uint64_t addr0, uint64_t addr1,
                           LineNumbersCallBack callback, void *arg);
    int (*find_symbol_by_addr)(DebugContext *ctx, int frame, uint64_t addr, Symbol **sym);
    int (*get_symbol_class)(const Symbol *sym, int *sym_class);
    int (*get_symbol_size)(const Symbol *sym, uint64_t *size);
    int (*get_symbol_address)(const Symbol *sym, uint64_t *address);
    int (*get_symbol_name)(const Symbol *sym, char **name);
    int (*get_symbol_file_info)(DebugContext *ctx, uint64_t addr, SymbolFileInfo **info);
    uint64_t (*is_plt_section)(DebugContext *ctx, uint64_t addr);
    // The context layer.
    int (*context_can_resume)(DebugContext *ctx, int mode);
    // Misses recorded in the current run of the transaction.
    unsigned (*cache_miss_count)();
    // The step eventpoint at addr bound to ctx ({"Enabled": true, "Location": "%#lx",
    // "Service": "RunControl"}, a hit callback that does nothing), and its removal.
    BreakpointRecord *(*create_step_eventpoint)(DebugContext *ctx, uint64_t addr);
    void (*destroy_eventpoint)(BreakpointRecord *bp);
};

// Copies ops (NULL: the real record).
void step_machine_set_ops(const StepMachineOps *ops);

// One machine cycle of a stepping thread. 0 with step_stop_reason set (the step is done) or with
// next_resume_mode (and the range of a range mode) chosen; or -1 with errno: ERR_CACHE_MISS when
// data was missing (the transaction is to be re-run), any other error fails the step.
int update_step_machine_state(DebugContext *ctx);

// Nonzero when area is the first line of the function holding pc: its PrologueEnd flag is clear
// and the function symbol at pc (class function, size not 0) starts inside the area. Any failure
// gives 0.
int is_function_prologue(DebugContext *ctx, uint64_t pc, CodeArea *area);

// Line-number callbacks. update_step_machine_code_area (arg: the thread) keeps a heap copy of the
// first area reported in line_area and ignores later ones; get_machine_code_area (arg: a
// CodeArea **) points it at a temporary copy of each area reported, so the last one wins.
void update_step_machine_code_area(CodeArea *area, void *arg);
void get_machine_code_area(CodeArea *area, void *arg);
// Frees a heap copy made by update_step_machine_code_area (NULL is allowed).
void free_code_area(CodeArea *area);

// The step cycles of one stopped stepping thread in the synchronisation pass (RunControlHooks
// step_cycles): ends the step when the stepping channel has closed, else runs the machine with
// that channel as the transaction's default channel until the thread is to be resumed or the
// step (all of its count) is over, which requests the interception of its run-control group.
// 0, or -1 with errno as update_step_machine_state.
int step_machine_cycles(DebugContext *ctx);

// Fills RunControlHooks step_cycles and free_code_area. Start-up, after ini_run_ctrl_service.
void ini_step_machine();
