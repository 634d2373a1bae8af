// The StackTrace service and stack walking. A thread's trace lives in its context extension; the
// frames are a heap array grown by FRAME_GROWTH records, with a parallel byte per frame saying
// whether the frame was unwound by a signal-frame rule (its caller was interrupted, not called,
// and is looked up at its PC rather than one byte before).
#include "services/debug/stack_trace_service.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/cache.h"
#include "framework/channel.h"
#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/json.h"
#include "framework/loc_expr.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "machine/x86_64/stack_crawl.h"
#include "services/debug/memory_map_service.h"
#include "services/debug/registers_service.h"
#include "services/debug/safe_events.h"
#include "services/dwarf/dwarf_expr_machine.h"
#include "services/dwarf/dwarf_loclists.h"
#include "services/elf/elf_lines_reader.h"
#include "services/symbols/line_numbers_service.h"
#include "services/symbols/symbols_lib.h"
#include "services/symbols/symbols_mux.h"

struct InfoCache;

struct StackTrace {
    int inlined;  // inlined frame level of client views
    int complete; // the outermost frame was found, or unwinding could not go on
    int frame_cnt;
    int frame_max;
    StackFrame *frames;    // loc_ heap, frame_max records
    uint8_t *signal_frame; // loc_ heap, frame_max bytes
    InfoCache *info_cache; // a memory space's copies of stack-tracing information, or NULL
    // Frame 0 is walked (its frame address and the frames inlined at its PC are known) but its
    // caller's registers are not read yet: the next build that needs the caller reads them first.
    int caller_pending;
};
static_assert(std::is_trivially_destructible_v<StackTrace>);

// Looking the rules of an address up walks the unit's debug-information entries for inlined
// subroutines and call sites, which costs far more than the walk itself; the answers hold until
// the memory map changes, so a trace rebuilt after a resume reuses them. One copy owns its
// commands and strings; info is its view in the reader's form.
struct CachedInfo {
    uint64_t end = 0; // the answer holds for [key, end)
    bool none = false;
    std::deque<std::vector<LocationExpressionCommand>> cmds;
    std::deque<std::string> strings;
    std::deque<StackTracingCommands> rules;
    std::vector<StackTracingCommands *> regs;
    std::deque<StackTracingCallParam> params;
    std::vector<StackTracingCallParam *> param_ptrs;
    std::deque<StackTracingInlinedSubroutine> subs;
    std::vector<StackTracingInlinedSubroutine *> sub_ptrs;
    StackTracingInfo info = {};
};

struct InfoCache {
    std::map<uint64_t, std::unique_ptr<CachedInfo>> entries;
};

namespace {

constexpr char STACK_TRACE[] = "StackTrace";
constexpr int FRAME_GROWTH = 32;
// "getChildren" lists at most this many frames above the top one.
constexpr int CHILDREN_LIMIT = 1000;

size_t trace_offset = 0;
bool initialized = false;

// set_errno returns the message code: the frame functions fail with -1.
int fail(int no, const char *msg) {
    set_errno(no, msg);
    return -1;
}

StackTrace *trace_of(DebugContext *ctx) {
    return context_ext<StackTrace>(ctx, trace_offset);
}

// Frees what a frame record owns and zeroes it; errno is kept.
void free_frame(StackFrame *f) {
    int err = errno;
    if (f->code_area != nullptr) {
        loc_free(f->code_area->directory);
        loc_free(f->code_area->file);
        loc_free(f->code_area);
    }
    loc_free(f->register_copy);
    loc_free(f->function_id);
    *f = StackFrame{};
    errno = err;
}

// Appends a copy of f (its heap data passes to the trace) with frame number = its index.
void append_frame(StackTrace *st, const StackFrame *f) {
    if (st->frame_cnt == st->frame_max) {
        st->frame_max += FRAME_GROWTH;
        st->frames = static_cast<StackFrame *>(
            loc_realloc(st->frames, sizeof(StackFrame) * static_cast<size_t>(st->frame_max)));
        st->signal_frame = static_cast<uint8_t *>(
            loc_realloc(st->signal_frame, static_cast<size_t>(st->frame_max)));
    }
    int n = st->frame_cnt++;
    st->frames[n] = *f;
    st->frames[n].frame_number = n;
    st->signal_frame[n] = 0;
}

void drop_trace(StackTrace *st) {
    for (int i = 0; i < st->frame_cnt; i++)
        free_frame(&st->frames[i]);
    st->frame_cnt = 0;
    st->complete = 0;
    st->caller_pending = 0;
}

CodeArea *copy_code_area(const CodeArea *a) {
    auto *c = static_cast<CodeArea *>(loc_alloc(sizeof(CodeArea)));
    *c = *a;
    c->directory = a->directory != nullptr ? loc_strdup(a->directory) : nullptr;
    c->file = a->file != nullptr ? loc_strdup(a->file) : nullptr;
    return c;
}

// Whether a row takes part in register dumps and loop checks: a readable value of its own.
bool is_value_row(const RegisterDefinition *r) {
    return r->size != 0 && r->bits == nullptr && (r->flags & REGDEF_NO_READ) == 0;
}

// Register rules of DW_CFA_expression form start by pushing the frame address, as DWARF has it,
// and the evaluator adds the two values an expression that ignores it leaves (glibc's
// __restore_rt rules read the interrupted registers relative to SP alone), which would make
// garbage of the caller's registers. Where the commands after that push never reach below their
// own values and leave exactly one, the push is skipped: the result is the same value DWARF
// means. 1 when the first command is to be skipped, else 0.
unsigned unused_frame_address(const LocationExpressionCommand *cmds, unsigned cnt) {
    if (cnt < 2 || cmds[0].cmd != LOC_CMD_FRAME_ADDRESS)
        return 0;
    unsigned depth = 0;
    for (unsigned i = 1; i < cnt; i++) {
        switch (cmds[i].cmd) {
        case LOC_CMD_NUMBER:
        case LOC_CMD_REGISTER:
        case LOC_CMD_FRAME_ADDRESS:
        case LOC_CMD_ARGUMENT:
        case LOC_CMD_REGISTER_CONVERTED:
            depth++;
            break;
        case LOC_CMD_READ_MEMORY:
        case LOC_CMD_NOT:
            if (depth < 1)
                return 0;
            break;
        case LOC_CMD_ADD:
        case LOC_CMD_SUB:
        case LOC_CMD_MUL:
        case LOC_CMD_DIV:
        case LOC_CMD_AND:
        case LOC_CMD_OR:
        case LOC_CMD_XOR:
        case LOC_CMD_GE:
        case LOC_CMD_GT:
        case LOC_CMD_LE:
        case LOC_CMD_LT:
        case LOC_CMD_SHL:
        case LOC_CMD_SHR:
            if (depth < 2)
                return 0;
            depth--;
            break;
        default:
            return 0;
        }
    }
    return depth == 1 ? 1 : 0;
}

// The bytes a rule yields in frame (temporary memory), or NULL when the register stays unknown.
uint8_t *read_saved_reg(StackFrame *frame, RegisterDefinition *reg,
                        const LocationExpressionCommand *cmds, unsigned cnt, size_t *size) {
    uint8_t *res = nullptr;
    unsigned skip = unused_frame_address(cmds, cnt);
    Trap trap;
    trap_run(&trap, [&] {
        LocationExpressionState *s = evaluate_location_expression(
            frame->context, frame, cmds + skip, cnt - skip, nullptr, 0);
        if (s->stack_depth == 1) {
            size_t n = reg->size;
            auto *b = static_cast<uint8_t *>(tmp_alloc_zero(n == 0 ? 1 : n));
            uint64_t v = s->value_stack[0];
            bool be = (reg->flags & REGDEF_BIG_ENDIAN) != 0;
            for (size_t j = 0; j < n && j < 8; j++)
                b[be ? n - 1 - j : j] = static_cast<uint8_t>(v >> (8 * j));
            res = b;
            *size = n;
        } else if (s->stack_depth == 0 && s->piece_count > 0) {
            void *value = nullptr;
            size_t n = 0;
            read_location_pieces(s->context, frame, s->piece_list, s->piece_count, s->big_endian,
                                 &value, &n);
            res = static_cast<uint8_t *>(value);
            *size = n;
        }
    });
    return res;
}

// Stores what a rule yields into target; raises when the store fails.
void store_saved_reg(StackFrame *from, StackFrame *target, RegisterDefinition *reg,
                     const LocationExpressionCommand *cmds, unsigned cnt) {
    if (reg == nullptr)
        return;
    size_t size = 0;
    uint8_t *bytes = read_saved_reg(from, reg, cmds, cnt, &size);
    if (bytes == nullptr)
        return;
    if (size > reg->size)
        size = reg->size;
    if (write_reg_bytes(target, reg, 0, size, bytes) < 0)
        exception(errno);
    target->has_register_data = 1;
}

// Whether rule i stores the same register by the same commands as an earlier rule: the return
// address column comes as the program counter's rule and again as the rule of its own register,
// and every rule reads the frame being walked, never the caller it fills, so a repeat would only
// read the same memory again (once per frame of every walk, on every stepping cycle).
bool repeats_earlier_rule(const StackTracingInfo *info, int i) {
    const StackTracingCommands *rule = info->regs[i];
    for (int j = 0; j < i; j++) {
        const StackTracingCommands *e = info->regs[j];
        if (e != nullptr && e->reg == rule->reg && e->cmds_cnt == rule->cmds_cnt &&
            (rule->cmds_cnt == 0 ||
             memcmp(e->cmds, rule->cmds, sizeof(LocationExpressionCommand) * rule->cmds_cnt) == 0))
            return true;
    }
    return false;
}

// The address a frame's unwinding rules are looked up at.
uint64_t lookup_address(StackTrace *st, int idx, uint64_t pc) {
    StackFrame *frame = &st->frames[idx];
    if (frame->top_frame || pc == 0)
        return pc;
    StackFrame *callee = &st->frames[idx - 1];
    if (callee->walked)
        return st->signal_frame[idx - 1] ? pc : pc - 1;
    // The callee was found by the crawler: a return address just past the end of a function
    // that ends with a call belongs to that function's last byte.
    Symbol *sym = nullptr;
    int sym_class = SYM_CLASS_UNKNOWN;
    uint64_t size = 0;
    uint64_t addr = 0;
    if (find_symbol_by_addr(frame->context, STACK_NO_FRAME, pc - 1, &sym) == 0 &&
        get_symbol_class(sym, &sym_class) == 0 && sym_class == SYM_CLASS_FUNCTION &&
        get_symbol_size(sym, &size) == 0 && size != 0 && get_symbol_address(sym, &addr) == 0 &&
        addr != 0 && addr + size > addr && pc >= addr + size)
        return pc - 1;
    return pc;
}

// --- Copies of stack-tracing information, per memory space. ---

// Entries a memory space keeps before it starts afresh.
constexpr size_t INFO_CACHE_MAX = 8192;

// Commands that point at bytes the reader owns (location programs, constant pieces) are not
// copied: such answers are asked again each time.
bool copyable_commands(const LocationExpressionCommand *cmds, unsigned cnt) {
    for (unsigned i = 0; i < cnt; i++) {
        if (cmds[i].cmd == LOC_CMD_PROGRAM || cmds[i].cmd == LOC_CMD_PIECE)
            return false;
    }
    return true;
}

bool copyable_info(const StackTracingInfo *info) {
    if (info->fp != nullptr && !copyable_commands(info->fp->cmds, info->fp->cmds_cnt))
        return false;
    for (int i = 0; i < info->reg_cnt; i++) {
        if (info->regs[i] != nullptr &&
            !copyable_commands(info->regs[i]->cmds, info->regs[i]->cmds_cnt))
            return false;
    }
    for (int i = 0; i < info->param_cnt; i++) {
        if (info->params[i] != nullptr &&
            !copyable_commands(info->params[i]->cmds, info->params[i]->cmds_cnt))
            return false;
    }
    return true;
}

LocationExpressionCommand *copy_commands(CachedInfo *c, const LocationExpressionCommand *cmds,
                                         unsigned cnt) {
    c->cmds.emplace_back(cmds, cmds + cnt);
    return c->cmds.back().data();
}

const char *copy_string(CachedInfo *c, const char *s) {
    if (s == nullptr)
        return nullptr;
    c->strings.emplace_back(s);
    return c->strings.back().c_str();
}

StackTracingCommands *copy_rule(CachedInfo *c, const StackTracingCommands *r) {
    StackTracingCommands copy = *r;
    copy.cmds = copy_commands(c, r->cmds, r->cmds_cnt);
    copy.cmds_max = r->cmds_cnt;
    c->rules.push_back(copy);
    return &c->rules.back();
}

std::unique_ptr<CachedInfo> copy_info(const StackTracingInfo *info) {
    auto c = std::make_unique<CachedInfo>();
    if (info == nullptr) {
        c->none = true;
        return c;
    }
    c->info = *info;
    c->info.fp = info->fp != nullptr ? copy_rule(c.get(), info->fp) : nullptr;
    for (int i = 0; i < info->reg_cnt; i++)
        c->regs.push_back(info->regs[i] != nullptr ? copy_rule(c.get(), info->regs[i]) : nullptr);
    for (int i = 0; i < info->param_cnt; i++) {
        StackTracingCallParam *p = info->params[i];
        if (p == nullptr)
            continue;
        StackTracingCallParam copy = *p;
        copy.cmds = copy_commands(c.get(), p->cmds, p->cmds_cnt);
        copy.cmds_max = p->cmds_cnt;
        c->params.push_back(copy);
        c->param_ptrs.push_back(&c->params.back());
    }
    for (int i = 0; i < info->sub_cnt; i++) {
        StackTracingInlinedSubroutine copy = *info->subs[i];
        copy.sym_id = const_cast<char *>(copy_string(c.get(), copy.sym_id));
        copy.area.directory = copy_string(c.get(), copy.area.directory);
        copy.area.file = copy_string(c.get(), copy.area.file);
        c->subs.push_back(copy);
        c->sub_ptrs.push_back(&c->subs.back());
    }
    c->info.regs = c->regs.data();
    c->info.reg_cnt = static_cast<int>(c->regs.size());
    c->info.params = c->param_ptrs.data();
    c->info.param_cnt = static_cast<int>(c->param_ptrs.size());
    c->info.subs = c->sub_ptrs.data();
    c->info.sub_cnt = static_cast<int>(c->sub_ptrs.size());
    return c;
}

void drop_info_cache(DebugContext *mem) {
    StackTrace *st = trace_of(mem);
    delete st->info_cache;
    st->info_cache = nullptr;
}

// get_stack_tracing_info through the memory space's copies.
int cached_stack_tracing_info(DebugContext *ctx, uint64_t addr, StackTracingInfo **info) {
    DebugContext *mem = context_get_group(ctx, CONTEXT_GROUP_MEMORY);
    if (mem == nullptr)
        return get_stack_tracing_info(ctx, addr, info);
    StackTrace *ms = trace_of(mem);
    if (ms->info_cache != nullptr) {
        auto &m = ms->info_cache->entries;
        auto it = m.upper_bound(addr);
        if (it != m.begin()) {
            --it;
            if (addr < it->second->end) {
                *info = it->second->none ? nullptr : &it->second->info;
                return 0;
            }
        }
    }
    unsigned misses = cache_miss_count();
    if (get_stack_tracing_info(ctx, addr, info) < 0)
        return -1;
    if (cache_miss_count() != misses || (*info != nullptr && !copyable_info(*info)))
        return 0;
    uint64_t start = addr;
    uint64_t end = addr + 1;
    if (*info != nullptr && (*info)->size != 0 && addr >= (*info)->addr &&
        addr - (*info)->addr < (*info)->size) {
        start = (*info)->addr;
        end = start + (*info)->size;
    }
    if (end <= start)
        return 0;
    if (ms->info_cache == nullptr)
        ms->info_cache = new InfoCache();
    auto &m = ms->info_cache->entries;
    if (m.size() >= INFO_CACHE_MAX)
        m.clear();
    // Copies never overlap: one whose range meets the new one gives way.
    auto it = m.lower_bound(start);
    if (it != m.begin() && std::prev(it)->second->end > start)
        --it;
    while (it != m.end() && it->first < end)
        it = m.erase(it);
    std::unique_ptr<CachedInfo> c = copy_info(*info);
    c->end = end;
    if (*info != nullptr)
        *info = &c->info;
    m.emplace(start, std::move(c));
    return 0;
}

// Undoes a failed walk of frame idx: the frames appended since there were entry_cnt go, and the
// frame loses what the walk found. errno is kept.
void undo_walk(StackTrace *st, int idx, int entry_cnt) {
    int err = errno;
    while (st->frame_cnt > entry_cnt)
        free_frame(&st->frames[--st->frame_cnt]);
    StackFrame *frame = &st->frames[idx];
    frame->frame_address = 0;
    frame->inlined_depth = 0;
    frame->walked = 0;
    loc_free(frame->function_id);
    frame->function_id = nullptr;
    errno = err;
}

// The stack-tracing information of frame idx at its PC (NULL: none, nothing to walk), and that
// address. 0, or -1 with errno.
int frame_info_at(StackTrace *st, int idx, StackTracingInfo **info, uint64_t *addr) {
    *info = nullptr;
    StackFrame *frame = &st->frames[idx];
    RegisterDefinition *pc_def = get_PC_definition(frame->context);
    uint64_t pc = 0;
    if (pc_def == nullptr || read_reg_value(frame, pc_def, &pc) < 0) {
        if (!frame->top_frame)
            return 0;
        if (pc_def == nullptr)
            set_errno(ERR_OTHER, "No program counter");
        return -1;
    }
    *addr = lookup_address(st, idx, pc);
    return cached_stack_tracing_info(frame->context, *addr, info);
}

// Fills down with the caller's registers of frame idx, already walked, by the rules of info at
// addr; raises on failure.
void read_caller(StackTrace *st, int idx, const StackTracingInfo *info, uint64_t addr,
                 StackFrame *down) {
    StackFrame *frame = &st->frames[idx];
    down->context = frame->context;
    for (int i = 0; i < info->reg_cnt; i++) {
        StackTracingCommands *rule = info->regs[i];
        if (rule != nullptr && !repeats_earlier_rule(info, i))
            store_saved_reg(frame, down, rule->reg, rule->cmds, rule->cmds_cnt);
    }
    if (!frame->top_frame) {
        for (int i = 0; i < info->param_cnt; i++) {
            StackTracingCallParam *p = info->params[i];
            if (p != nullptr && p->code_addr == addr)
                store_saved_reg(frame, frame, p->reg, p->cmds, p->cmds_cnt);
        }
    }
    if (cache_miss_count() > 0)
        exception(ERR_CACHE_MISS);
}

// Walks frame idx from the stack-tracing information: its frame address, the frames of the
// functions inlined there appended, and, with_caller, down filled with its caller (else the
// trace's caller_pending is set, for frame 0). 0 (also when nothing was walked), or -1 with
// errno: then down is empty and the frames appended here are gone.
int get_next_stack_frame(StackTrace *st, int idx, StackFrame *down, bool with_caller = true) {
    *down = StackFrame{};
    const int entry_cnt = st->frame_cnt;
    StackFrame *frame = &st->frames[idx];
    DebugContext *ctx = frame->context;
    uint64_t addr = 0;
    StackTracingInfo *info = nullptr;
    if (frame_info_at(st, idx, &info, &addr) < 0)
        return -1;
    if (info == nullptr)
        return 0;

    Trap trap;
    StackFrame rec = {};
    int ok = trap_run(&trap, [&] {
        const StackTracingCommands *fp = info->fp;
        LocationExpressionState *s =
            evaluate_location_expression(ctx, frame, fp != nullptr ? fp->cmds : nullptr,
                                         fp != nullptr ? fp->cmds_cnt : 0, nullptr, 0);
        if (s->stack_depth != 1)
            str_exception(ERR_OTHER, "Invalid stack trace expression");
        frame->frame_address = s->value_stack[0];

        int k = info->sub_cnt;
        if (k > 0) {
            frame->inlined_depth = k;
            std::vector<uint8_t> buf;
            for (int i = 0; i < k; i++) {
                StackTracingInlinedSubroutine *sub = info->subs[k - i - 1];
                StackFrame *last = &st->frames[st->frame_cnt - 1];
                rec = StackFrame{};
                rec.context = ctx;
                rec.frame_address = st->frames[idx].frame_address;
                for (RegisterDefinition *r = get_reg_definitions(ctx); r->name != nullptr; r++) {
                    if (r->dwarf_id < 0 || r->size == 0)
                        continue;
                    if (buf.size() < r->size)
                        buf.resize(r->size);
                    if (read_reg_bytes(last, r, 0, r->size, buf.data()) < 0)
                        continue;
                    if (write_reg_bytes(&rec, r, 0, r->size, buf.data()) < 0)
                        exception(errno);
                    rec.has_register_data = 1;
                }
                rec.walked = 1;
                rec.inlined_depth = k - i - 1;
                rec.code_area = copy_code_area(&sub->area);
                loc_free(last->function_id);
                last->function_id = sub->sym_id != nullptr ? loc_strdup(sub->sym_id) : nullptr;
                append_frame(st, &rec);
                rec = StackFrame{};
            }
        }
        frame = &st->frames[idx];
        if (with_caller)
            read_caller(st, idx, info, addr, down);
        else if (cache_miss_count() > 0)
            exception(ERR_CACHE_MISS);
        frame->walked = 1;
        st->signal_frame[idx] = info->signal_frame != 0;
    });
    if (ok) {
        st->caller_pending = with_caller ? 0 : 1;
        return 0;
    }
    int err = trap.error;
    free_frame(&rec);
    free_frame(down);
    errno = err;
    undo_walk(st, idx, entry_cnt);
    return -1;
}

// The record of frame 0 (the thread's own registers) in an empty trace.
void add_top_frame(StackTrace *st, DebugContext *ctx) {
    if (st->frame_cnt != 0)
        return;
    StackFrame top = {};
    top.top_frame = 1;
    top.context = ctx;
    append_frame(st, &top);
}

// Fills down with the caller of frame 0 when create_top_frame left it pending. 0, or -1 with errno:
// then frame 0 is unwalked again, as after a failed walk.
int read_pending_caller(StackTrace *st, StackFrame *down) {
    *down = StackFrame{};
    st->caller_pending = 0;
    uint64_t addr = 0;
    StackTracingInfo *info = nullptr;
    int err = 0;
    if (frame_info_at(st, 0, &info, &addr) < 0) {
        err = errno;
    } else if (info == nullptr) {
        // The walk found information for this PC; it is gone only if the memory map changed.
        err = set_errno(ERR_OTHER, "No stack tracing information");
    } else {
        Trap trap;
        if (trap_run(&trap, [&] { read_caller(st, 0, info, addr, down); }))
            return 0;
        err = trap.error;
    }
    free_frame(down);
    errno = err;
    undo_walk(st, 0, 1);
    return -1;
}

// Frame 0 of ctx walked, its caller left for later when the stack-tracing information covers
// its PC; else (the crawler finds a frame address and the caller together) as
// create_stack_trace(ctx, 1).
StackTrace *create_top_frame(DebugContext *ctx) {
    StackTrace *st = trace_of(ctx);
    if (st->complete || st->caller_pending || st->frame_cnt >= 2)
        return st;
    add_top_frame(st, ctx);
    StackFrame none = {};
    if (get_next_stack_frame(st, 0, &none, false) == 0 && st->caller_pending)
        return st;
    if (cache_miss_count() > 0) {
        errno = ERR_CACHE_MISS;
        return nullptr;
    }
    return create_stack_trace(ctx, 1);
}

void log_frame_registers(StackFrame *f) {
    print_trace(LOG_STACK, "Frame %d", f->frame_number);
    for (RegisterDefinition *r = get_reg_definitions(f->context); r->name != nullptr; r++) {
        uint64_t v = 0;
        if (!is_value_row(r) || (r->flags & REGDEF_READ_ONCE) != 0 || r->size > 8)
            continue;
        if (read_reg_value(f, r, &v) == 0)
            print_trace(LOG_STACK, "  %-8s %16llx", r->name, static_cast<unsigned long long>(v));
    }
}

// Whether down repeats cur: every row down knows is known alike in cur.
bool same_registers(StackFrame *down, StackFrame *cur) {
    std::vector<uint8_t> a;
    std::vector<uint8_t> b;
    for (RegisterDefinition *r = get_reg_definitions(cur->context); r->name != nullptr; r++) {
        if (r->size == 0)
            continue;
        a.resize(r->size);
        b.resize(r->size);
        if (read_reg_bytes(down, r, 0, r->size, a.data()) < 0)
            continue;
        if (read_reg_bytes(cur, r, 0, r->size, b.data()) < 0 || a != b)
            return false;
    }
    return true;
}

} // namespace

StackTrace *create_stack_trace(DebugContext *ctx, int n) {
    StackTrace *st = trace_of(ctx);
    if (n < 0)
        n = 0;
    if (n > STACK_TRACE_MAX_FRAMES - 1)
        n = STACK_TRACE_MAX_FRAMES - 1;
    if (st->complete || st->frame_cnt >= n + 1)
        return st;
    add_top_frame(st, ctx);
    print_trace(LOG_STACK, "Stack trace, ctx %s, max_frames %d", ctx->id, n + 1);
    while (st->frame_cnt < n + 1) {
        const bool pending = st->caller_pending != 0;
        const int ci = pending ? 0 : st->frame_cnt - 1;
        if ((log_mode & LOG_STACK) != 0)
            log_frame_registers(&st->frames[ci]);
        StackFrame down = {};
        if ((pending ? read_pending_caller(st, &down) : get_next_stack_frame(st, ci, &down)) < 0) {
            if (cache_miss_count() > 0)
                break;
            print_trace(LOG_STACK, "Stack trace error: %s", errno_to_str(errno));
        }
        StackFrame *cur = &st->frames[ci];
        if (!cur->walked) {
            print_trace(LOG_STACK, "  *** frame info not available ***");
            free_frame(&down);
            down.context = ctx;
            if (crawl_stack_frame(cur, &down) < 0) {
                free_frame(&down);
                if (cache_miss_count() > 0)
                    break;
                print_trace(LOG_STACK, "  crawl error: %s", errno_to_str(errno));
                st->complete = 1;
                break;
            }
            // The crawler stores through write_reg_bytes, which leaves the flag alone.
            if (down.register_copy != nullptr)
                down.has_register_data = 1;
        }
        print_trace(LOG_STACK, "  cfa      %16llx",
                    static_cast<unsigned long long>(cur->frame_address));
        // A caller without a program counter is no frame: an undefined return address marks
        // the outermost frame (the C library's _start), whatever else its rules recover.
        RegisterDefinition *pc_def = get_PC_definition(ctx);
        if (!down.has_register_data || pc_def == nullptr ||
            read_reg_value(&down, pc_def, nullptr) < 0) {
            free_frame(&down);
            st->complete = 1;
            break;
        }
        if (st->frame_cnt > 1 &&
            cur->frame_address == st->frames[st->frame_cnt - 2].frame_address &&
            same_registers(&down, cur)) {
            free_frame(&down);
            st->complete = 1;
            break;
        }
        append_frame(st, &down);
    }
    if (cache_miss_count() > 0) {
        errno = ERR_CACHE_MISS;
        return nullptr;
    }
    return st;
}

int get_frame_info(DebugContext *ctx, int frame, StackFrame **info) {
    if (!is_ctx_stopped(ctx))
        return -1;
    StackTrace *st = trace_of(ctx);
    if (frame == STACK_TOP_FRAME)
        frame = 0;
    if (frame == STACK_BOTTOM_FRAME) {
        if (create_stack_trace(ctx, CHILDREN_LIMIT) == nullptr)
            return -1;
        if (!st->complete)
            return fail(ERR_INV_CONTEXT, "No such stack frame");
        frame = st->frame_cnt - 1;
    } else if (frame < 0 || frame >= STACK_TRACE_MAX_FRAMES) {
        return fail(ERR_INV_CONTEXT, "No such stack frame");
    } else if (frame == 0 ? create_top_frame(ctx) == nullptr
                          : create_stack_trace(ctx, frame + 1) == nullptr) {
        return -1;
    }
    if (frame < 0 || frame >= st->frame_cnt)
        return fail(ERR_INV_CONTEXT, "No such stack frame");
    *info = &st->frames[frame];
    return 0;
}

int get_top_frame(DebugContext *ctx) {
    if (!is_ctx_stopped(ctx))
        return STACK_TOP_FRAME;
    return 0;
}

int get_bottom_frame(DebugContext *ctx) {
    if (!is_ctx_stopped(ctx))
        return STACK_BOTTOM_FRAME;
    StackTrace *st = create_stack_trace(ctx, CHILDREN_LIMIT);
    if (st == nullptr)
        return STACK_BOTTOM_FRAME;
    return st->frame_cnt - 1;
}

int get_prev_frame(DebugContext *ctx, int frame) {
    if (frame == STACK_TOP_FRAME) {
        if (!is_ctx_stopped(ctx))
            return STACK_TOP_FRAME;
        frame = 0;
    }
    if (frame < 0 || frame >= STACK_TRACE_MAX_FRAMES - 1)
        return fail(ERR_OTHER, "No previous stack frame");
    StackTrace *st = create_stack_trace(ctx, frame + 2);
    if (st == nullptr)
        return -1;
    if (frame + 1 >= st->frame_cnt)
        return fail(ERR_OTHER, "No previous stack frame");
    return frame + 1;
}

int get_next_frame(DebugContext *ctx, int frame) {
    if (frame == STACK_BOTTOM_FRAME) {
        frame = get_bottom_frame(ctx);
        if (frame == STACK_BOTTOM_FRAME)
            return STACK_BOTTOM_FRAME;
    }
    if (frame <= 0)
        return fail(ERR_OTHER, "No next stack frame");
    return frame - 1;
}

int get_cached_frame_info(DebugContext *ctx, int frame, StackFrame **info) {
    if (ctx == nullptr || !context_has_state(ctx))
        return fail(ERR_INV_CONTEXT, nullptr);
    if (!is_ctx_stopped(ctx))
        return fail(ERR_IS_RUNNING, nullptr);
    StackTrace *st = trace_of(ctx);
    if (frame == STACK_TOP_FRAME)
        frame = 0;
    else if (frame == STACK_BOTTOM_FRAME)
        frame = st->complete ? st->frame_cnt - 1 : -1;
    if (frame < 0 || frame >= st->frame_cnt)
        return fail(ERR_INV_CONTEXT, "No such stack frame");
    *info = &st->frames[frame];
    return 0;
}

void set_inlined_frame_level(DebugContext *ctx, int level) {
    trace_of(ctx)->inlined = level;
}

int get_inlined_frame_level(DebugContext *ctx) {
    return trace_of(ctx)->inlined;
}

namespace {

// --- Listeners. ---

void reset_trace(DebugContext *ctx, void *) {
    if (!context_has_state(ctx))
        return;
    StackTrace *st = trace_of(ctx);
    drop_trace(st);
    st->inlined = 0;
}

void dispose_trace(DebugContext *ctx, void *) {
    StackTrace *st = trace_of(ctx);
    drop_info_cache(ctx);
    drop_trace(st);
    loc_free(st->frames);
    loc_free(st->signal_frame);
    *st = StackTrace{};
}

ContextEventListener context_listener = {
    .context_created = nullptr,
    .context_exited = reset_trace,
    .context_stopped = nullptr,
    .context_started = reset_trace,
    .context_changed = reset_trace,
    .context_disposed = dispose_trace,
};

void register_changed(DebugContext *ctx, int, RegisterDefinition *, void *) {
    if (context_has_state(ctx))
        drop_trace(trace_of(ctx));
}

RegistersEventListener registers_listener = {
    .register_changed = register_changed,
    .register_definitions_changed = nullptr,
};

void module_changed(DebugContext *ctx, void *) {
    DebugContext *mem = context_get_group(ctx, CONTEXT_GROUP_MEMORY);
    if (mem != nullptr)
        drop_info_cache(mem);
}

void mapping_changed(DebugContext *ctx, void *) {
    module_changed(ctx, nullptr);
    if (ctx->memory_access == 0 || context_get_group(ctx, CONTEXT_GROUP_MEMORY) != ctx)
        return;
    for (LINK *l = context_root.next; l != &context_root; l = l->next) {
        DebugContext *t = ctxl2ctxp(l);
        if (t->exited || !context_has_state(t) || context_get_group(t, CONTEXT_GROUP_MEMORY) != ctx)
            continue;
        drop_trace(trace_of(t));
    }
}

MemoryMapEventListener memory_map_listener = {
    .module_loaded = module_changed,
    .code_section_unmapped = nullptr,
    .module_unloaded = module_changed,
    .mapping_changed = mapping_changed,
};

// --- Commands. ---

void write_reply_head(OutputStream *out, const char *token, int err) {
    write_stringz(out, "R");
    write_stringz(out, token);
    write_errno(out, err);
}

// The reply channel after cache_exit, or NULL when it has closed.
Channel *end_transaction() {
    Channel *c = cache_channel();
    cache_exit();
    return c == nullptr || is_channel_closed(c) ? nullptr : c;
}

void member(OutputStream *out, int *cnt, const char *name) {
    if ((*cnt)++ > 0)
        write_stream(out, ',');
    json_write_string(out, name);
    write_stream(out, ':');
}

void write_frame(OutputStream *out, const char *id, StackTrace *st, int n) {
    StackFrame *f = &st->frames[n];
    DebugContext *ctx = f->context;
    int cnt = 0;
    write_stream(out, '{');
    member(out, &cnt, "ID");
    json_write_string(out, id);
    member(out, &cnt, "ParentID");
    json_write_string(out, ctx->id);
    DebugContext *mem = context_get_group(ctx, CONTEXT_GROUP_MEMORY);
    if (mem != nullptr) {
        member(out, &cnt, "ProcessID");
        json_write_string(out, mem->id);
    }
    member(out, &cnt, "Index");
    json_write_long(out, n);
    if (st->complete) {
        member(out, &cnt, "Level");
        json_write_long(out, st->frame_cnt - n - 1);
    }
    if (f->top_frame) {
        member(out, &cnt, "TopFrame");
        json_write_boolean(out, 1);
    }
    if (f->walked) {
        member(out, &cnt, "Walk");
        json_write_boolean(out, 1);
    }
    if (f->frame_address != 0) {
        member(out, &cnt, "FP");
        json_write_uint64(out, f->frame_address);
    }
    if (f->inlined_depth != 0) {
        member(out, &cnt, "Inlined");
        json_write_long(out, f->inlined_depth);
    }
    if (f->function_id != nullptr) {
        member(out, &cnt, "FuncID");
        json_write_string(out, f->function_id);
    }
    if (f->code_area != nullptr) {
        member(out, &cnt, "CodeArea");
        write_code_area(out, f->code_area, nullptr);
    }
    RegisterDefinition *pc_def = get_PC_definition(ctx);
    uint64_t v = 0;
    if (pc_def != nullptr && read_reg_value(f, pc_def, &v) == 0) {
        member(out, &cnt, "IP");
        json_write_uint64(out, v);
    }
    if (pc_def != nullptr && n + 1 < st->frame_cnt &&
        read_reg_value(&st->frames[n + 1], pc_def, &v) == 0) {
        member(out, &cnt, "RP");
        json_write_uint64(out, v);
    }
    write_stream(out, '}');
}

// What a command hands to its client; owned by the transaction, freed on every path of the
// client but a postponement.
struct TraceCommand {
    char token[256];
    std::vector<std::string> ids;
    int64_t start;
    int64_t end;
};

struct TraceArgs {
    TraceCommand *cmd;
};

template <typename Body> void with_command(TraceCommand *cmd, Body &&body) {
    try {
        body();
    } catch (const ErrorException &e) {
        if (e.error() != ERR_CACHE_MISS || cache_miss_count() == 0)
            delete cmd;
        throw;
    }
    delete cmd;
}

void get_context_cache_client(void *arg) {
    TraceCommand *cmd = static_cast<TraceArgs *>(arg)->cmd;
    with_command(cmd, [&] {
        struct Item {
            StackTrace *st;
            int frame;
        };
        std::vector<Item> items;
        int err = 0;
        for (const std::string &id : cmd->ids) {
            DebugContext *ctx = nullptr;
            int frame = 0;
            if (id2frame(id.c_str(), &ctx, &frame) < 0) {
                err = errno;
                break;
            }
            if (!is_ctx_stopped(ctx)) {
                err = errno;
                break;
            }
            if (frame < 0 || frame >= STACK_TRACE_MAX_FRAMES) {
                set_errno(ERR_INV_CONTEXT, "No such stack frame");
                err = errno;
                break;
            }
            StackTrace *st = create_stack_trace(ctx, frame + 1);
            if (st == nullptr) {
                err = errno;
                break;
            }
            if (frame >= st->frame_cnt) {
                set_errno(ERR_INV_CONTEXT, "No such stack frame");
                err = errno;
                break;
            }
            items.push_back(Item{st, frame});
        }
        Channel *c = end_transaction();
        if (c == nullptr)
            return;
        OutputStream *out = &c->out;
        write_stringz(out, "R");
        write_stringz(out, cmd->token);
        write_stream(out, '[');
        for (size_t i = 0; i < cmd->ids.size(); i++) {
            if (i > 0)
                write_stream(out, ',');
            if (i < items.size())
                write_frame(out, cmd->ids[i].c_str(), items[i].st, items[i].frame);
            else
                write_string(out, "null");
        }
        write_stream(out, ']');
        write_stream(out, 0);
        write_errno(out, err);
        write_stream(out, MARKER_EOM);
    });
}

// The stopped thread a children command names: NULL with err 0 for an ID that names no thread,
// NULL with err set for a thread that is not stopped.
DebugContext *children_context(const char *id, int *err) {
    *err = 0;
    DebugContext *ctx = id2ctx(id);
    if (ctx == nullptr || !context_has_state(ctx))
        return nullptr;
    if (!is_ctx_stopped(ctx)) {
        *err = errno;
        return nullptr;
    }
    return ctx;
}

void write_frame_ids(Channel *c, const char *token, int err, DebugContext *ctx,
                     const std::vector<int> &frames) {
    OutputStream *out = &c->out;
    write_reply_head(out, token, err);
    if (ctx == nullptr) {
        write_string(out, "null");
    } else {
        write_stream(out, '[');
        for (size_t i = 0; i < frames.size(); i++) {
            if (i > 0)
                write_stream(out, ',');
            json_write_string(out, frame2id(ctx, frames[i]));
        }
        write_stream(out, ']');
    }
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void get_children_cache_client(void *arg) {
    TraceCommand *cmd = static_cast<TraceArgs *>(arg)->cmd;
    with_command(cmd, [&] {
        int err = 0;
        DebugContext *ctx = children_context(cmd->ids[0].c_str(), &err);
        std::vector<int> frames;
        if (ctx != nullptr) {
            StackTrace *st = create_stack_trace(ctx, CHILDREN_LIMIT);
            if (st == nullptr) {
                err = errno;
                ctx = nullptr;
            } else {
                int last = st->frame_cnt - 1;
                if (last > CHILDREN_LIMIT)
                    last = CHILDREN_LIMIT;
                for (int n = last; n >= st->inlined && n >= 0; n--)
                    frames.push_back(n);
            }
        }
        Channel *c = end_transaction();
        if (c != nullptr)
            write_frame_ids(c, cmd->token, err, ctx, frames);
    });
}

// a + b, saturated to the int64_t range.
int64_t add_saturated(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

void get_children_range_cache_client(void *arg) {
    TraceCommand *cmd = static_cast<TraceArgs *>(arg)->cmd;
    with_command(cmd, [&] {
        int err = 0;
        DebugContext *ctx = children_context(cmd->ids[0].c_str(), &err);
        std::vector<int> frames;
        if (ctx != nullptr) {
            // The bounds are the client's: computed in 64 bits, a start before the top frame
            // begins at frame 0, and no trace grows past its frame limit.
            int64_t level = trace_of(ctx)->inlined;
            int64_t lo = add_saturated(level, cmd->start);
            int64_t hi = add_saturated(level, cmd->end);
            if (lo < 0)
                lo = 0;
            StackTrace *st = nullptr;
            if (cmd->end >= cmd->start && hi >= 0) {
                int64_t want = hi < STACK_TRACE_MAX_FRAMES ? hi : STACK_TRACE_MAX_FRAMES - 1;
                st = create_stack_trace(ctx, static_cast<int>(want));
                if (st == nullptr) {
                    err = errno;
                    ctx = nullptr;
                }
            }
            if (st != nullptr) {
                for (int64_t n = lo; n <= hi && n < st->frame_cnt; n++)
                    frames.push_back(static_cast<int>(n));
            }
        }
        Channel *c = end_transaction();
        if (c != nullptr)
            write_frame_ids(c, cmd->token, err, ctx, frames);
    });
}

void read_id(InputStream *inp, void *arg) {
    auto *ids = static_cast<std::vector<std::string> *>(arg);
    char *s = json_read_alloc_string(inp);
    ids->emplace_back(s != nullptr ? s : "");
    loc_free(s);
}

// Parses the arguments of a command (the parse frees the command when it fails) and starts its
// client.
template <typename Parse>
void start_command(const char *token, Channel *c, CacheClient client, Parse &&parse) {
    auto *cmd = new TraceCommand();
    snprintf(cmd->token, sizeof(cmd->token), "%s", token);
    Trap trap;
    if (!trap_run(&trap, [&] {
            parse(&c->inp, cmd);
            json_test_char(&c->inp, MARKER_EOM);
        })) {
        delete cmd;
        exception(trap.error);
    }
    TraceArgs args = {cmd};
    cache_enter(client, c, &args, sizeof(args));
}

void read_context_id(InputStream *inp, TraceCommand *cmd) {
    read_id(inp, &cmd->ids);
    json_test_char(inp, 0);
}

void command_get_context(const char *token, Channel *c) {
    start_command(token, c, get_context_cache_client, [](InputStream *inp, TraceCommand *cmd) {
        json_read_array(inp, read_id, &cmd->ids);
        json_test_char(inp, 0);
    });
}

void command_get_children(const char *token, Channel *c) {
    start_command(token, c, get_children_cache_client, read_context_id);
}

void command_get_children_range(const char *token, Channel *c) {
    start_command(token, c, get_children_range_cache_client,
                  [](InputStream *inp, TraceCommand *cmd) {
                      read_context_id(inp, cmd);
                      cmd->start = json_read_int64(inp);
                      json_test_char(inp, 0);
                      cmd->end = json_read_int64(inp);
                      json_test_char(inp, 0);
                  });
}

} // namespace

void stack_trace_set_hooks() {
    SymbolsMuxHooks mux = {};
    mux.get_frame_info = get_frame_info;
    mux.get_top_frame = get_top_frame;
    symbols_mux_set_hooks(&mux);
    RegistersHooks regs = {};
    regs.get_frame_info = get_frame_info;
    regs.get_top_frame = get_top_frame;
    registers_set_hooks(&regs);
    DwarfExprHooks expr = {};
    expr.get_prev_frame = get_prev_frame;
    expr.get_frame_info = get_frame_info;
    dwarf_expr_set_hooks(&expr);
    DwarfEvaluationHooks eval = {};
    eval.get_frame_info = get_frame_info;
    dwarf_set_evaluation_hooks(&eval);
    stack_crawl_set_plt_lookup(is_plt_section);
}

void ini_stack_trace_service(Protocol *proto, QRXBroadcastGroup *) {
    if (!initialized) {
        initialized = true;
        trace_offset = context_extension(sizeof(StackTrace));
        add_context_event_listener(&context_listener, nullptr);
        add_registers_event_listener(&registers_listener, nullptr);
        add_memory_map_event_listener(&memory_map_listener, nullptr);
        stack_trace_set_hooks();
    }
    add_command_handler(proto, STACK_TRACE, "getContext", command_get_context);
    add_command_handler(proto, STACK_TRACE, "getChildren", command_get_children);
    add_command_handler(proto, STACK_TRACE, "getChildrenRange", command_get_children_range);
}
