// The stepping machine and the step cycles of the synchronisation pass.
//
// One cycle (update_step_machine_state) runs these steps; the names are the labels the code
// jumps between:
//   guards, PC, first-cycle reset, class work (over, out, into-line), then
//   ANCHOR  record the frame and line the step starts in;
//   WALK    look up the stack (at most 10000 frames) for the anchor frame, to PLANT at its PC;
//   PLANT   keep one step eventpoint at a return address and let the thread run to it;
//   GENERIC decide from the top frame against the anchor (inline levels), then SWITCH per mode;
//   LINE    line steps: the step range is the line, hidden ranges run through as one range;
//   DECIDE  the first mode of the fallback chain that the context layer accepts;
//   DONE    the step is over ("Step").
// Invariants:
//  1. At most one step eventpoint per thread: return_bp, at return_bp_address.
//  2. line_area, anchor_func_id and out_of_func_id are heap copies owned by the thread's record;
//     every path that replaces one frees the old copy, and on a failure the old area is put back.
//  3. Nothing a cycle stores before a miss breaks when the cycle runs again from the start.
#include "services/debug/step_machine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "framework/cache.h"
#include "framework/channel.h"
#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "services/debug/breakpoint_hits.h"
#include "services/debug/breakpoints_service.h"
#include "services/debug/run_ctrl_ops.h"
#include "services/debug/run_ctrl_service.h"
#include "services/debug/stack_trace_service.h"
#include "services/symbols/line_numbers_service.h"
#include "services/symbols/symbols_lib.h"
#include "services/symbols/symbols_mux.h"
#include "system/linux/linux_run_ctrl.h"

namespace {

// The walk gives up below STACK_TRACE_MAX_FRAMES (16384), so a very deep stack ends in the generic
// decision rather than at the trace's own limit.
constexpr int kWalkMaxFrames = 10000;
constexpr int kSkipPrologueMaxCycles = 50;

// Reads the PC out of the frame's saved registers, so for a caller frame the result is the address
// execution returns to. A NULL frame and a context without a PC definition give the same
// ERR_OTHER.
int real_read_frame_pc(StackFrame *frame, uint64_t *pc) {
    RegisterDefinition *def = frame != nullptr ? get_PC_definition(frame->context) : nullptr;
    if (def == nullptr) {
        errno = set_errno(ERR_OTHER, "Program counter register not found");
        return -1;
    }
    return read_reg_value(frame, def, pc);
}

// The step eventpoint's hit only stops the thread, which brings it back to the machine.
void step_machine_breakpoint(DebugContext *, void *) {}

// Puts one attribute in front of the list. Name and value are copied, so the caller may pass a
// stack buffer, as the location text is.
BreakpointAttribute *new_attribute(const char *name, const char *value, BreakpointAttribute *next) {
    auto *a = static_cast<BreakpointAttribute *>(loc_alloc_zero(sizeof(BreakpointAttribute)));
    a->name = loc_strdup(name);
    a->value = loc_strdup(value);
    a->next = next;
    return a;
}

// Attribute values are JSON text, hence the quotes inside the strings: address 0x401136 becomes
// "0x401136" with its quotes. Each attribute goes in front of the last, so the finished list reads
// Enabled, Location, Service.
BreakpointRecord *real_create_step_eventpoint(DebugContext *ctx, uint64_t addr) {
    static const char *const attr_list[] = {"Enabled", "Location", "Service"};
    char location[32];
    snprintf(location, sizeof(location), "\"%#lx\"", static_cast<unsigned long>(addr));
    BreakpointAttribute *attrs = new_attribute(attr_list[2], "\"RunControl\"", nullptr);
    attrs = new_attribute(attr_list[1], location, attrs);
    attrs = new_attribute(attr_list[0], "true", attrs);
    return create_eventpoint_ext(attrs, ctx, step_machine_breakpoint, nullptr);
}

int real_context_can_resume(DebugContext *ctx, int mode) {
    return context_can_resume(ctx, mode);
}

const StepMachineOps real_ops = {
    .get_current_pc = get_current_pc,
    .get_top_frame = get_top_frame,
    .get_prev_frame = get_prev_frame,
    .get_frame_info = get_frame_info,
    .get_inlined_frame_level = get_inlined_frame_level,
    .set_inlined_frame_level = set_inlined_frame_level,
    .read_frame_pc = real_read_frame_pc,
    .address_to_line = address_to_line,
    .find_symbol_by_addr = find_symbol_by_addr,
    .get_symbol_class = get_symbol_class,
    .get_symbol_size = get_symbol_size,
    .get_symbol_address = get_symbol_address,
    .get_symbol_name = get_symbol_name,
    .get_symbol_file_info = get_symbol_file_info,
    .is_plt_section = is_plt_section,
    .context_can_resume = real_context_can_resume,
    .cache_miss_count = cache_miss_count,
    .create_step_eventpoint = real_create_step_eventpoint,
    .destroy_eventpoint = destroy_eventpoint,
};

// The machine's queries go through this table, which step_machine_set_ops can replace. The table
// is shared by all threads, not kept per step.
StepMachineOps ops = real_ops;

// The top frame as the last machine run read it. The end of a step uses it instead of reading
// the frame again: that read could miss after the run had changed the anchor level and the line,
// and the run again would then not end where the first one did.
struct TopFrameSeen {
    DebugContext *ctx;
    uint64_t frame_address;
    int depth;
};
// A NULL ctx means the current run has not read the top frame. update_step_machine_state clears it
// on entry and generic fills it in, so finish can tell a fresh read from one left by another
// thread.
TopFrameSeen top_seen = {nullptr, 0, 0};

bool is_reverse(int m) {
    return (m >= 7 && m <= 11) || m == 14 || m == 15 || m == 17;
}

// These modes go to over_class, which compares the top frame with the anchor and runs a deeper
// call through by an eventpoint at its return.
bool is_over_class(int m) {
    return m == 1 || m == 3 || m == 7 || m == 9 || m == 12 || m == 14 || m == 20;
}

bool is_out_class(int m) {
    return m == ResumeModeStepOut || m == ResumeModeReverseStepOut;
}

bool is_into_line_class(int m) {
    return m == ResumeModeStepIntoLine || m == ResumeModeReverseStepIntoLine;
}

char *dup_text(const char *s) {
    return s != nullptr ? loc_strdup(s) : nullptr;
}

// The struct copy first shares the strings with the source, then both are replaced by heap copies.
// The result therefore outlives the source and must be released with free_code_area.
CodeArea *copy_area(const CodeArea *area) {
    auto *c = static_cast<CodeArea *>(loc_alloc(sizeof(CodeArea)));
    *c = *area;
    c->file = dup_text(area->file);
    c->directory = dup_text(area->directory);
    return c;
}

// Two missing texts count as equal here, so two areas without a directory can still be the same
// line. same_id below takes the opposite view: an ID that is missing matches nothing.
bool same_text(const char *a, const char *b) {
    return a == b || (a != nullptr && b != nullptr && strcmp(a, b) == 0);
}

// Addresses are left out on purpose of the comparison: a line whose code lies in two pieces, say
// 0x100-0x110 and 0x140-0x148, counts as one line, and a step goes on from one piece into the
// other.
bool same_line(const CodeArea *a, const CodeArea *b) {
    return a->start_line == b->start_line && same_text(a->file, b->file) &&
           same_text(a->directory, b->directory);
}

bool same_id(const char *a, const char *b) {
    return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

// Several helpers answer plain false or 0 when a lookup fails, which hides a miss from their
// callers. Asking the miss count afterwards separates "no" from "not known yet"; miss_fail then
// makes the cycle fail so that it can run again.
bool missed() {
    return ops.cache_miss_count() != 0;
}

int miss_fail() {
    errno = ERR_CACHE_MISS;
    return -1;
}

// One run of the machine over one thread.
struct Step {
    DebugContext *ctx;
    RunCtrlContextInfo *ext;
    uint64_t pc;
    int m;
    bool rev;
};

// The end is exclusive: with a range of 0x1000 to 0x1004, address 0x1004 is already outside.
bool in_range(const Step &s, uint64_t addr) {
    return addr >= s.ext->range_start && addr < s.ext->range_end;
}

void set_range(Step &s, uint64_t start, uint64_t end) {
    s.ext->range_start = start;
    s.ext->range_end = end;
}

void record_anchor(Step &s, const StackFrame *frame) {
    s.ext->anchor_frame_known = 1;
    s.ext->anchor_inline_level = frame->inlined_depth;
    s.ext->anchor_frame_address = frame->frame_address;
}

// The old text is freed before the new one is copied, so text must not point into the slot being
// replaced.
void replace_text(char **slot, const char *text) {
    loc_free(*slot);
    *slot = dup_text(text);
}

// The address is cleared with the pointer because plant compares it to decide whether an
// eventpoint can be kept.
void drop_return_bp(RunCtrlContextInfo *ext) {
    if (ext->return_bp == nullptr)
        return;
    ops.destroy_eventpoint(ext->return_bp);
    ext->return_bp = nullptr;
    ext->return_bp_address = 0;
}

// The end of a step is reported through step_stop_reason, not the return value: 0 is also returned
// when the thread has to run on. run_cycles tells the two apart by the reason.
int done(Step &s) {
    s.ext->step_stop_reason = REASON_STEP;
    return 0;
}

// Mode 6 (reverse run to the eventpoint) or 0, while a step eventpoint waits for the thread.
int run_to_return_bp(Step &s) {
    s.ext->next_resume_mode =
        s.rev && s.ext->reverse_line_count < 2 ? ResumeModeReverseResume : ResumeModeResume;
    return 0;
}

// Stops at 0, the level of the function that was not inlined.
void decrement_level(RunCtrlContextInfo *ext) {
    if (ext->anchor_inline_level > 0)
        ext->anchor_inline_level--;
}

// The last area address_to_line reports for [addr0, addr1) into *area (NULL: none).
int last_area(Step &s, uint64_t addr0, uint64_t addr1, CodeArea **area) {
    *area = nullptr;
    // get_machine_code_area overwrites the result for each area reported, so the last one remains.
    // It lies in temporary memory and must not be kept in the thread's record.
    return ops.address_to_line(s.ctx, addr0, addr1, get_machine_code_area, area);
}

// The function symbol at addr (class function, size not 0) with its address and size.
bool function_at(DebugContext *ctx, uint64_t addr, uint64_t *start, uint64_t *size) {
    // A failed lookup, a symbol that is not a function and a zero size all give false, and so does
    // a miss. Callers that act on false have to check missed() first.
    Symbol *sym = nullptr;
    int sym_class = 0;
    if (ops.find_symbol_by_addr(ctx, -1, addr, &sym) < 0 || sym == nullptr)
        return false;
    if (ops.get_symbol_class(sym, &sym_class) < 0 || sym_class != SYM_CLASS_FUNCTION)
        return false;
    if (ops.get_symbol_size(sym, size) < 0 || *size == 0)
        return false;
    return ops.get_symbol_address(sym, start) == 0;
}

// The address of the symbol at addr found for frame, or false.
bool symbol_address_at(Step &s, int frame, uint64_t addr, uint64_t *address) {
    Symbol *sym = nullptr;
    return ops.find_symbol_by_addr(s.ctx, frame, addr, &sym) == 0 && sym != nullptr &&
           ops.get_symbol_address(sym, address) == 0;
}

int generic(Step &s);

// Tries modes from the most capable to the simplest and leaves the last one tried in
// next_resume_mode, on which the switches below depend. With nothing accepted, StepOverLine goes
// through StepOverLine, StepOverRange, StepOver, StepIntoRange and StepInto, then fails with
// ERR_UNSUPPORTED.
int decide(Step &s) {
    RunCtrlContextInfo *ext = s.ext;
    auto attempt = [&](int k) {
        ext->next_resume_mode = k;
        return ops.context_can_resume(s.ctx, k) != 0;
    };
    int m = s.m;
    if (ext->reverse_line_count < 2) {
        ext->next_resume_mode = m;
        // The mode itself is offered only while the count is 0. At count 1 a reverse line step
        // works on a range whose start the machine has raised, so it must go on as a range step.
        if (ext->reverse_line_count == 0 && attempt(m))
            return 0;
        if ((m == ResumeModeStepOverLine && attempt(ResumeModeStepOverRange)) ||
            (m == ResumeModeStepIntoLine && attempt(ResumeModeStepIntoRange)) ||
            (m == ResumeModeReverseStepOverLine && attempt(ResumeModeReverseStepOverRange)) ||
            (m == ResumeModeReverseStepIntoLine && attempt(ResumeModeReverseStepIntoRange))) {
            return 0;
        }
    } else if ((m == ResumeModeReverseStepOverLine && attempt(ResumeModeStepOverRange)) ||
               (m == ResumeModeReverseStepIntoLine && attempt(ResumeModeStepIntoRange))) {
        return 0;
    }
    // Selects on the last mode tried, not on s.m, so a line mode that fell back to a range mode
    // above continues from that range mode.
    switch (ext->next_resume_mode) {
    case ResumeModeStepOver:
    case ResumeModeSkipPrologue:
        if (attempt(ResumeModeStepInto))
            return 0;
        break;
    case ResumeModeReverseStepOver:
        if (attempt(ResumeModeReverseStepInto))
            return 0;
        break;
    case ResumeModeStepOverRange:
        if (attempt(ResumeModeStepOver) || attempt(ResumeModeStepIntoRange))
            return 0;
        break;
    case ResumeModeReverseStepOverRange:
        if (attempt(ResumeModeReverseStepOver) || attempt(ResumeModeReverseStepIntoRange))
            return 0;
        break;
    default:
        break;
    }
    // A second switch is needed because the first may have ended on an into-range mode, which
    // still has the plain instruction step left to try.
    switch (ext->next_resume_mode) {
    case ResumeModeStepIntoRange:
        if (attempt(ResumeModeStepInto))
            return 0;
        break;
    case ResumeModeReverseStepIntoRange:
        if (attempt(ResumeModeReverseStepInto))
            return 0;
        break;
    default:
        break;
    }
    errno = ERR_UNSUPPORTED;
    return -1;
}

// Arranges for the thread to run until it returns into frame. A PC of 0 gives no place for an
// eventpoint, so the generic decision takes over.
int plant(Step &s, StackFrame *frame) {
    RunCtrlContextInfo *ext = s.ext;
    uint64_t addr = 0;
    if (ops.read_frame_pc(frame, &addr) < 0)
        return -1;
    if (addr == 0)
        return generic(s);
    int mode = ResumeModeResume;
    if (s.rev && ext->reverse_line_count < 2) {
        // Going backwards, the target is the byte before the return address, which belongs to the
        // call instruction: a return address of 0x401005 puts the eventpoint at 0x401004.
        addr -= 1;
        mode = ResumeModeReverseResume;
    }
    ext->next_resume_mode = mode;
    // An eventpoint already at this address is kept, as when a cycle runs again. One at another
    // address is removed first, so the thread has at most one.
    if (ext->return_bp != nullptr) {
        if (ext->return_bp_address == addr)
            return 0;
        drop_return_bp(ext);
    }
    BreakpointRecord *bp = ops.create_step_eventpoint(s.ctx, addr);
    if (bp == nullptr) {
        // A failure must carry an error, so a missing errno is filled in here.
        if (errno == 0)
            errno = ERR_OTHER;
        return -1;
    }
    ext->return_bp = bp;
    ext->return_bp_address = addr;
    return 0;
}

// Goes from frame t towards the outermost frame, comparing frame addresses with the anchor's. The
// check starts at the caller of t, because the callers have already found that t itself does not
// match.
int walk(Step &s, int t) {
    for (int i = 0; i < kWalkMaxFrames; i++) {
        t = ops.get_prev_frame(s.ctx, t);
        // The end of the stack and a miss both give a negative frame number. Only a miss may fail
        // the cycle; at the real end the anchor is gone and the generic decision applies.
        if (t < 0)
            return missed() ? miss_fail() : generic(s);
        StackFrame *frame = nullptr;
        if (ops.get_frame_info(s.ctx, t, &frame) < 0)
            return -1;
        if (frame->frame_address == s.ext->anchor_frame_address)
            return plant(s, frame);
    }
    return generic(s);
}

// The step starts in the frame the client sees, not always in frame 0: the l innermost inlined
// frames are skipped. With t = 0 and l = 1 the anchor is frame 1, and its function, line and
// inline depth become the reference for later cycles.
int anchor(Step &s, int t) {
    RunCtrlContextInfo *ext = s.ext;
    int l = ops.get_inlined_frame_level(s.ctx);
    StackFrame *frame = nullptr;
    if (ops.get_frame_info(s.ctx, t + l, &frame) < 0)
        return -1;
    replace_text(&ext->anchor_func_id, frame->function_id);
    if (frame->code_area != nullptr && ext->line_area == nullptr)
        ext->line_area = copy_area(frame->code_area);
    record_anchor(s, frame);
    return generic(s);
}

// The hidden ranges a line step runs through as one range unless StepIntoHidden: the PIC thunk
// and the dynamic loader. 1 when the range was set, 0 when there is none, -1 on a miss.
// The range is stored only once no query has missed: a run again after a miss must find the
// range the step had, or it would take the PC as inside a range it never entered.
int hidden_range(Step &s) {
    Symbol *sym = nullptr;
    char *name = nullptr;
    uint64_t addr = 0;
    uint64_t start = 0, end = 0;
    if (ops.find_symbol_by_addr(s.ctx, -1, s.pc, &sym) == 0 && sym != nullptr &&
        ops.get_symbol_name(sym, &name) == 0 && name != nullptr &&
        (strcmp(name, "__i686.get_pc_thunk.bx") == 0 ||
         strcmp(name, "__x86.get_pc_thunk.bx") == 0) &&
        ops.get_symbol_address(sym, &addr) == 0) {
        uint64_t size = 0;
        bool sized = ops.get_symbol_size(sym, &size) == 0 && size > 0;
        // A thunk of unknown size is covered by a range of one address at the PC, so the check is
        // made again as soon as the PC moves.
        start = sized ? addr : s.pc;
        end = sized ? addr + size : s.pc + 1;
    } else {
        SymbolFileInfo *info = nullptr;
        if (ops.get_symbol_file_info(s.ctx, s.pc, &info) == 0 && info != nullptr &&
            info->dyn_loader) {
            start = info->addr;
            end = info->addr + info->size;
        } else {
            return missed() ? -1 : 0;
        }
    }
    // Checked even though a range was found: a miss on the size alone would otherwise store the
    // one-address range in place of the whole thunk.
    if (missed())
        return -1;
    set_range(s, start, end);
    s.ext->range_is_hidden = 1;
    return 1;
}

// A new line was reached at pc: whether the step goes on over it.
int line_new_area(Step &s, CodeArea *old) {
    RunCtrlContextInfo *ext = s.ext;
    ext->line_area = nullptr;
    if (ops.address_to_line(s.ctx, s.pc, s.pc + 1, update_step_machine_code_area, s.ctx) < 0) {
        // Freeing the partly filled result could change errno, so the lookup's error is kept
        // across it.
        int err = errno;
        free_code_area(ext->line_area);
        ext->line_area = old;
        errno = err;
        return -1;
    }
    CodeArea *area = ext->line_area;
    if (area == nullptr) {
        // is_plt_section answers 0 both for "no" and for a failure, so errno is cleared first and
        // tested afterwards.
        errno = 0;
        if (ops.is_plt_section(s.ctx, s.pc) != 0) {
            // A PLT entry has no line of its own. The old line stays the reference and the step
            // goes on one address at a time until the code behind the entry is reached.
            ext->line_area = old;
            set_range(s, s.pc, s.pc + 1);
            ext->range_is_hidden = 1;
            return decide(s);
        }
        if (errno != 0) {
            ext->line_area = old;
            return -1;
        }
        free_code_area(old);
        return done(s);
    }
    if (area->start_line == 0) {
        set_range(s, area->start_address, area->end_address);
        free_code_area(area);
        ext->line_area = old;
    } else if (same_line(area, old)) {
        free_code_area(old);
        // A reverse step ends at the first address of the line it has backed into. Anywhere else
        // in the same line it goes on.
        if (s.rev && ext->reverse_line_count > 0 && s.pc == area->start_address)
            return done(s);
        set_range(s, area->start_address, area->end_address);
    } else {
        // A miss makes the answer 0, which would end the step inside a prologue. It is therefore
        // checked before old is freed, while the old state can still be restored.
        int prologue = is_function_prologue(s.ctx, s.pc, area);
        if (missed()) {
            free_code_area(area);
            ext->line_area = old;
            return miss_fail();
        }
        free_code_area(old);
        // A prologue is not a place to stop: its range is run through, so a step into a function
        // ends on the line after it.
        if (!prologue) {
            if (!s.rev)
                return done(s);
            switch (ext->reverse_line_count) {
            case 0:
                if (s.pc == area->start_address)
                    return done(s);
                ext->reverse_line_count = 1;
                break;
            case 1:
                ext->reverse_line_count = 2;
                break;
            default:
                return done(s);
            }
        }
        set_range(s, area->start_address, area->end_address);
    }
    // Raising the start puts the line's first address outside the range, so arriving there brings
    // the thread back here to be judged. For 0x1010-0x1020 the range becomes 0x1011-0x1020.
    // Without this a reverse range step would run past the line's start.
    if (s.rev && ext->reverse_line_count >= 1)
        ext->range_start++;
    return decide(s);
}

// The first cycle sets the range from the line the anchor recorded, or looks the line up when the
// frame had none; code without a line gets a range of one address. Later cycles go on while the PC
// is in the range and look at the line again once it has left.
int line_step(Step &s) {
    RunCtrlContextInfo *ext = s.ext;
    if (ext->step_cycles == 0) {
        if (ext->line_area == nullptr &&
            ops.address_to_line(s.ctx, s.pc, s.pc + 1, update_step_machine_code_area, s.ctx) < 0) {
            return -1;
        }
        if (ext->line_area == nullptr)
            set_range(s, s.pc, s.pc + 1);
        else
            set_range(s, ext->line_area->start_address, ext->line_area->end_address);
        return decide(s);
    }
    if (in_range(s, s.pc))
        return decide(s);
    // The step began in code without line information, so there is no line to compare with and
    // leaving the range is enough to end it.
    CodeArea *old = ext->line_area;
    if (old == nullptr)
        return done(s);
    if (!ext->into_hidden) {
        int hidden = hidden_range(s);
        if (hidden < 0)
            return miss_fail();
        if (hidden > 0)
            return decide(s);
    }
    return line_new_area(s, old);
}

int step_out_line_zero(Step &s) {
    CodeArea *area = nullptr;
    if (last_area(s, s.pc, s.pc + 1, &area) < 0)
        return -1;
    if (area != nullptr && area->start_line == 0) {
        set_range(s, area->start_address, area->end_address);
        bool fwd = s.m == ResumeModeStepOut;
        int first = fwd ? ResumeModeStepIntoRange : ResumeModeReverseStepIntoRange;
        int second = fwd ? ResumeModeStepInto : ResumeModeReverseStepInto;
        for (int k : {first, second}) {
            s.ext->next_resume_mode = k;
            if (ops.context_can_resume(s.ctx, k))
                return 0;
        }
    }
    return done(s);
}

int skip_prologue(Step &s) {
    // Bounds the search: from the 50th cycle on the step ends even if the prologue has not been
    // left.
    if (s.ext->step_cycles >= kSkipPrologueMaxCycles) {
        s.ext->step_stop_reason = REASON_USER_REQUEST;
        return 0;
    }
    CodeArea *area = nullptr;
    if (last_area(s, s.pc, s.pc + 1, &area) < 0)
        return -1;
    if (area == nullptr || (area->start_line != 0 && !is_function_prologue(s.ctx, s.pc, area))) {
        // is_function_prologue also answers 0 on a miss, so that 0 must not be taken as the end of
        // the prologue.
        if (missed())
            return miss_fail();
        s.ext->step_stop_reason = REASON_USER_REQUEST;
        return 0;
    }
    return decide(s);
}

int switch_mode(Step &s) {
    RunCtrlContextInfo *ext = s.ext;
    switch (s.m) {
    case ResumeModeResume:
    case ResumeModeReverseResume: {
        int m = s.m;
        // The mode is stored after the cancel, so that nothing the cancel does to next_resume_mode
        // can replace it.
        cancel_step_mode(s.ctx);
        ext->next_resume_mode = m;
        return 0;
    }
    case ResumeModeStepOver:
    case ResumeModeStepInto:
    case ResumeModeReverseStepOver:
    case ResumeModeReverseStepInto:
        // The range is the single address of the starting instruction. A thread that stops at the
        // same PC is stepped again, and the step is over once the PC differs.
        if (ext->step_cycles == 0) {
            set_range(s, s.pc, s.pc + 1);
            return decide(s);
        }
        return in_range(s, s.pc) ? decide(s) : done(s);
    case ResumeModeStepOverLine:
    case ResumeModeStepIntoLine:
    case ResumeModeReverseStepOverLine:
    case ResumeModeReverseStepIntoLine:
        return line_step(s);
    case ResumeModeStepOut:
    case ResumeModeReverseStepOut:
        return step_out_line_zero(s);
    case ResumeModeStepOverRange:
    case ResumeModeStepIntoRange:
    case ResumeModeReverseStepOverRange:
    case ResumeModeReverseStepIntoRange:
        // The range is used as it stands in the record. The first cycle goes on even when the PC
        // lies outside it; only later ones end the step for that.
        if (ext->step_cycles > 0 && !in_range(s, s.pc))
            return done(s);
        return decide(s);
    case ResumeModeUntilActive:
    case ResumeModeReverseUntilActive:
        // Reaching this point means the PC could be read, because update_step_machine_state
        // handles a context that is not active earlier. The wait is therefore over.
        ext->step_stop_reason = REASON_ACTIVE;
        return 0;
    case ResumeModeSkipPrologue:
        return skip_prologue(s);
    default:
        errno = ERR_UNSUPPORTED;
        return -1;
    }
}

// Decides whether a step ends because of a change of inline level or function, which the PC range
// alone cannot show. Control gets here when there is no call left to run through, so the return
// eventpoint is dropped first. Cases not settled here pass to switch_mode.
int generic(Step &s) {
    RunCtrlContextInfo *ext = s.ext;
    drop_return_bp(ext);
    if (!ext->anchor_frame_known)
        return switch_mode(s);
    StackFrame *f = nullptr;
    if (ops.get_frame_info(s.ctx, STACK_TOP_FRAME, &f) < 0)
        return -1;
    // Frames sharing one frame address are numbered from the innermost, so the frame at the
    // anchor's level is d - level. With d = 2 and level = 1 that is frame 1.
    const int d = f->inlined_depth;
    const int level = ext->anchor_inline_level;
    top_seen = {s.ctx, f->frame_address, d};
    // In another frame, or with fewer inlined levels than the anchor had, there is no matching
    // frame to compare, and the mode's own rules decide.
    if (f->frame_address != ext->anchor_frame_address || d < level)
        return switch_mode(s);
    // f may move when g is built: take what is needed of it first.
    const bool left_out_of_func =
        ext->out_of_func_id != nullptr && !same_id(f->function_id, ext->out_of_func_id);
    StackFrame *g = f;
    if (level < d && ops.get_frame_info(s.ctx, d - level, &g) < 0)
        return -1;
    // Compares the line at the anchor's level, not the innermost one: while inlined code runs,
    // this tells whether the outer function is still on the line of the call. Two missing areas
    // count as the same.
    const bool same_area =
        ext->line_area != nullptr
            ? g->code_area != nullptr && g->code_area->start_line == ext->line_area->start_line
            : g->code_area == nullptr;
    const bool same_func = ext->anchor_func_id != nullptr
                               ? same_id(g->function_id, ext->anchor_func_id)
                               : g->function_id == nullptr;
    if (is_out_class(s.m)) {
        // The thread is still inside code inlined into the anchor's function. The step out ends
        // once the function being left is no longer on top exactly one level deeper; while the
        // outer line and function are unchanged, it goes on by single steps.
        if (level < d) {
            if (level == d - 1 && left_out_of_func)
                return done(s);
            if (same_func && same_area) {
                bool back = s.rev && ext->reverse_line_count < 2;
                int k = back ? ResumeModeReverseStepOver : ResumeModeStepOver;
                if (!ops.context_can_resume(s.ctx, k))
                    k = back ? ResumeModeReverseStepInto : ResumeModeStepInto;
                ext->next_resume_mode = k;
                return 0;
            }
            if (!same_func)
                decrement_level(ext);
            return done(s);
        }
        if (!same_func) {
            // The anchor's inlined function has itself been left, so the level shown at the stop
            // moves one outwards.
            decrement_level(ext);
            return done(s);
        }
    } else if (s.m == ResumeModeStepOverLine || s.m == ResumeModeReverseStepOverLine) {
        if (!same_func) {
            decrement_level(ext);
            return done(s);
        }
        // The outer function has moved to another line although inlined code is on top, so the
        // line step has ended. On the same line the inlined call is stepped over like a real one.
        if (level < d && !same_area)
            return done(s);
    } else if (s.m == ResumeModeStepIntoLine || s.m == ResumeModeReverseStepIntoLine) {
        if (level < d) {
            // The outer line is unchanged, so an inlined call was entered. Raising the level by
            // one shows just the next function: with level 0 and d = 2 the stop is shown at level
            // 1, not at the innermost.
            if (same_area)
                ext->anchor_inline_level++;
            return done(s);
        }
        if (!same_func) {
            decrement_level(ext);
            return done(s);
        }
    }
    return switch_mode(s);
}

// While the PC is in the range no frame is needed. Outside it, the anchor's frame address means
// the step is still in its function or has come back to it; another address means a call, which is
// run through by an eventpoint, or a frame that was left.
int over_class(Step &s, int t) {
    RunCtrlContextInfo *ext = s.ext;
    if (ext->step_cycles == 0)
        return anchor(s, t);
    if (in_range(s, s.pc))
        return generic(s);
    StackFrame *frame = nullptr;
    if (ops.get_frame_info(s.ctx, t, &frame) < 0)
        return -1;
    if (frame->frame_address == ext->anchor_frame_address) {
        uint64_t at_pc = 0, at_start = 0;
        // Going backwards, an equal frame address is not enough: if the PC and the range start
        // belong to different symbols, the thread has entered another function and takes one
        // reverse instruction step.
        if (s.rev && symbol_address_at(s, t, s.pc, &at_pc) &&
            symbol_address_at(s, t, ext->range_start, &at_start) && at_pc != at_start) {
            ext->next_resume_mode = ResumeModeReverseStepInto;
            return 0;
        }
        return generic(s);
    }
    if (ext->return_bp != nullptr)
        return run_to_return_bp(s);
    if (s.rev) {
        uint64_t start = 0, size = 0;
        CodeArea *last = nullptr;
        // Checks whether the PC is inside the function's last line area, past its first address.
        // For a function at 0x1000 of size 0x40 the area containing 0x103f is looked up; if it is
        // 0x1038-0x1040, a PC of 0x103c is stepped back one instruction before the stack is
        // walked.
        if (function_at(s.ctx, s.pc, &start, &size) &&
            last_area(s, start + size - 1, start + size, &last) == 0 && last != nullptr &&
            last->start_address < s.pc && s.pc < last->end_address) {
            if (missed())
                return miss_fail();
            ext->next_resume_mode = ResumeModeReverseStepInto;
            return 0;
        }
        if (missed())
            return miss_fail();
    }
    return walk(s, t);
}

// The first cycle anchors the step in the caller of the frame the client sees, and remembers the
// function being left. It then goes on into the common part, which runs to the anchor frame or, if
// that shares the top frame's address, decides by inline level.
int out_class(Step &s, int t) {
    RunCtrlContextInfo *ext = s.ext;
    if (ext->step_cycles == 0) {
        int l = ops.get_inlined_frame_level(s.ctx);
        int c = ops.get_prev_frame(s.ctx, t + l);
        // The outermost frame has no caller, so the step fails, while a miss lets the cycle run
        // again.
        if (c < 0) {
            if (missed())
                return miss_fail();
            errno = set_errno(errno, "Cannot step out");
            return -1;
        }
        StackFrame *frame = nullptr;
        if (ops.get_frame_info(s.ctx, t + l, &frame) < 0)
            return -1;
        // The function ID is copied before the next get_frame_info, because building more frames
        // may move the records.
        replace_text(&ext->out_of_func_id, frame->function_id);
        if (ops.get_frame_info(s.ctx, c, &frame) < 0)
            return -1;
        replace_text(&ext->anchor_func_id, frame->function_id);
        record_anchor(s, frame);
        if (frame->code_area == nullptr)
            return plant(s, frame);
        if (ext->line_area == nullptr)
            ext->line_area = copy_area(frame->code_area);
    }
    StackFrame *frame = nullptr;
    if (ops.get_frame_info(s.ctx, t, &frame) < 0)
        return -1;
    // An eventpoint still waiting is reused; otherwise the stack is searched for the anchor. Equal
    // addresses mean the function was inlined or the return has happened.
    if (frame->frame_address != ext->anchor_frame_address)
        return ext->return_bp != nullptr ? run_to_return_bp(s) : walk(s, t);
    return generic(s);
}

int into_line_class(Step &s, int t) {
    RunCtrlContextInfo *ext = s.ext;
    if (ext->step_cycles == 0)
        return anchor(s, t);
    // Inside a hidden range, a call whose caller is also in the range is run through to its return
    // address, instead of being stepped instruction by instruction.
    if (ext->range_is_hidden && in_range(s, s.pc)) {
        int c = ops.get_prev_frame(s.ctx, t);
        if (c < 0)
            return missed() ? miss_fail() : generic(s);
        StackFrame *frame = nullptr;
        uint64_t caller_pc = 0;
        if (ops.get_frame_info(s.ctx, c, &frame) < 0 || ops.read_frame_pc(frame, &caller_pc) < 0)
            return -1;
        if (in_range(s, caller_pc))
            return plant(s, frame);
    }
    return generic(s);
}

} // namespace

// The table is copied whole, so the argument need not outlive the call, but members left NULL stay
// NULL. Passing NULL restores the real functions.
void step_machine_set_ops(const StepMachineOps *o) {
    ops = o != nullptr ? *o : real_ops;
}

// Runs one cycle. A result of 0 means either that next_resume_mode says how to run the thread or
// that step_stop_reason is set; -1 leaves the error in errno.
int update_step_machine_state(DebugContext *ctx) {
    RunCtrlContextInfo *ext = run_ctrl_ext(ctx);
    top_seen.ctx = nullptr;
    // A thread that cannot be examined, or is already to be intercepted, has no use for a step, so
    // the step is cancelled without an error.
    if (!context_has_state(ctx) || ctx->exited || ctx->pending_intercept) {
        cancel_step_mode(ctx);
        return 0;
    }
    Step s = {ctx, ext, 0, ext->stepping_mode, is_reverse(ext->stepping_mode)};
    if (ext->cached_pc == 0 && ext->pc_error == ERR_OTHER)
        ops.get_current_pc(ctx);
    if (ext->pc_error != 0) {
        // A stopped context that is not active has no PC to step from. It is first run until it
        // becomes active, if the context layer supports that.
        if (ctx->stopped && get_error_code(ext->pc_error) == ERR_NOT_ACTIVE) {
            ext->next_resume_mode = s.rev ? ResumeModeReverseUntilActive : ResumeModeUntilActive;
            if (ops.context_can_resume(ctx, ext->next_resume_mode))
                return 0;
        }
        errno = ext->pc_error;
        return -1;
    }
    s.pc = ext->cached_pc;
    // Clears what an earlier step recorded. After a miss in the first cycle this runs again, so
    // the anchor is rebuilt from nothing.
    if (ext->step_cycles == 0) {
        free_code_area(ext->line_area);
        ext->line_area = nullptr;
        loc_free(ext->anchor_func_id);
        loc_free(ext->out_of_func_id);
        ext->anchor_func_id = ext->out_of_func_id = nullptr;
        ext->anchor_inline_level = 0;
        ext->anchor_frame_address = 0;
        ext->anchor_frame_known = 0;
    }
    int t = ops.get_top_frame(ctx);
    if (t < 0)
        return -1;
    if (s.m >= 1 && s.m <= RESUME_MODE_MAX) {
        if (is_over_class(s.m))
            return over_class(s, t);
        if (is_out_class(s.m))
            return out_class(s, t);
        if (is_into_line_class(s.m))
            return into_line_class(s, t);
    }
    return generic(s);
}

// True when the function containing pc starts inside area. With a function at 0x1000, area
// 0x1000-0x100c is its prologue and area 0x100c-0x1020 is not. An area flagged prologue_end is
// excluded even if the function starts in it.
int is_function_prologue(DebugContext *ctx, uint64_t pc, CodeArea *area) {
    if (area == nullptr || area->prologue_end)
        return 0;
    uint64_t start = 0, size = 0;
    if (!function_at(ctx, pc, &start, &size))
        return 0;
    return start >= area->start_address && start < area->end_address;
}

// Keeps the first area reported, unlike get_machine_code_area, which keeps the last. The caller
// must have set line_area to NULL to receive a new one.
void update_step_machine_code_area(CodeArea *area, void *arg) {
    RunCtrlContextInfo *ext = run_ctrl_ext(static_cast<DebugContext *>(arg));
    if (ext->line_area == nullptr)
        ext->line_area = copy_area(area);
}

void get_machine_code_area(CodeArea *area, void *arg) {
    auto *c = static_cast<CodeArea *>(tmp_alloc(sizeof(CodeArea)));
    *c = *area;
    c->file = area->file != nullptr ? tmp_strdup(area->file) : nullptr;
    c->directory = area->directory != nullptr ? tmp_strdup(area->directory) : nullptr;
    *static_cast<CodeArea **>(arg) = c;
}

// Meant for areas made by copy_area, whose strings are heap copies; areas from
// get_machine_code_area are temporary memory and must not come here.
void free_code_area(CodeArea *area) {
    if (area == nullptr)
        return;
    loc_free(const_cast<char *>(area->file));
    loc_free(const_cast<char *>(area->directory));
    loc_free(area);
}

namespace {

// The step is over for this stop: ends it (the last of its count) and asks for the interception
// of the run-control group. The top frame is taken from the machine's own read when it made one,
// else read before anything is stored, so that a miss re-runs the cycle unchanged.
int finish(DebugContext *ctx, bool last) {
    // With last false the interception was already pending, so the remaining count is left as it
    // is and only the view and the group stop are set up.
    RunCtrlContextInfo *ext = run_ctrl_ext(ctx);
    int depth = top_seen.depth;
    uint64_t frame_address = top_seen.frame_address;
    if (ext->anchor_frame_known && top_seen.ctx != ctx) {
        StackFrame *f = nullptr;
        if (ops.get_frame_info(ctx, STACK_TOP_FRAME, &f) < 0)
            return -1;
        depth = f->inlined_depth;
        frame_address = f->frame_address;
    }
    if (last) {
        ext->steps_left = 0;
        ctx->pending_intercept = 1;
    }
    if (ext->anchor_frame_known) {
        // In another frame all inlined levels are skipped, which shows the function that was
        // really called. In the anchor's frame the view goes to the anchor's level: depth 2 with
        // level 1 skips one frame. A level above the depth leaves the view unchanged.
        if (frame_address != ext->anchor_frame_address)
            ops.set_inlined_frame_level(ctx, depth);
        else if (ext->anchor_inline_level <= depth)
            ops.set_inlined_frame_level(ctx, depth - ext->anchor_inline_level);
    }
    DebugContext *grp = context_get_group(ctx, CONTEXT_GROUP_RUN_CONTROL);
    if (grp != nullptr)
        run_ctrl_ext(grp)->group_stop_request = 1;
    return 0;
}

// Repeats cycles while steps of the count finish without the thread running, and returns once it
// has to run or the last step is over. Each repeat lowers steps_left, so the loop ends.
int run_cycles(DebugContext *ctx) {
    RunCtrlContextInfo *ext = run_ctrl_ext(ctx);
    for (;;) {
        if (update_step_machine_state(ctx) < 0)
            return -1;
        if (ext->step_stop_reason == nullptr)
            return ctx->pending_intercept ? finish(ctx, false) : 0;
        if (ext->steps_left <= 1)
            return finish(ctx, true);
        // The next step of the count starts at once from the same PC.
        ext->steps_left--;
        // Zero cycles make the next pass reset the record and take a new anchor from the current
        // frame.
        ext->step_cycles = 0;
        ext->reverse_line_count = 0;
        ext->step_stop_reason = nullptr;
    }
}

} // namespace

// A step whose client channel has closed is cancelled. Otherwise that channel is the cache's
// default one during the cycles and is cleared on success and failure alike, with errno kept
// across the call for the caller.
int step_machine_cycles(DebugContext *ctx) {
    RunCtrlContextInfo *ext = run_ctrl_ext(ctx);
    if (ext->stepping_channel != nullptr && is_channel_closed(ext->stepping_channel)) {
        cancel_step_mode(ctx);
        return 0;
    }
    ops.get_current_pc(ctx);
    cache_set_def_channel(ext->stepping_channel);
    int r = run_cycles(ctx);
    int err = errno;
    cache_set_def_channel(nullptr);
    errno = err;
    return r;
}

// Gives run control its way into this module; hooks not set here stay zero.
void ini_step_machine() {
    RunControlHooks hooks = {};
    hooks.step_cycles = step_machine_cycles;
    hooks.free_code_area = free_code_area;
    run_control_set_hooks(&hooks);
}
