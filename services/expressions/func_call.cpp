// Injected function calls. A record goes: created (the first evaluation reaches the call) ->
// started (registers saved, thread resumed, evaluation waiting) -> finished (the return
// eventpoint ran: registers restored, thread being suspended) -> intercepted (run control
// reported the stop; the evaluation runs again and takes the result) -> committed and disposed.
//
// Invariants:
//  1. A record holds saved registers (saved_cnt > 0) exactly while the thread runs or stands in
//     the called function; every way out of that state writes them back first, so a failed
//     set-up never leaves a thread with a lowered stack pointer and clobbered registers.
//  2. A record is disposed only once its registers are back (saved_cnt == 0) and its evaluation
//     has ended (committed), or at once at the end of an evaluation that never started it.
//  3. A record whose thread exits while it runs the call fails at once (nothing returns to the
//     eventpoint); its evaluation runs again and takes the error.
//  4. The return eventpoint is bound to the calling thread, and a hit whose stack pointer does
//     not lie above the return-address slot is the callee (or something it called) passing the
//     return address, not the return: it is ignored.
#include "services/expressions/func_call.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "framework/cache.h"
#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/link.h"
#include "framework/loc_expr.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "machine/x86_64/call_sequence.h"
#include "services/debug/breakpoint_hits.h"
#include "services/debug/registers_service.h"
#include "services/debug/run_ctrl_ops.h"
#include "services/debug/safe_events.h"
#include "services/debug/stack_trace_service.h"
#include "services/expressions/expression_parser.h"
#include "services/expressions/expression_value.h"
#include "services/expressions/expressions.h"
#include "services/symbols/symbols_lib.h"
#include "services/symbols/symbols_mux.h"
#include "system/linux/linux_memory.h"

namespace {

struct FuncCallState {
    LINK link_all;
    unsigned id; // data-cache transaction
    int pos;     // text position after "("
    int started;
    int intercepted;
    int committed;
    int finished;
    DebugContext *ctx; // locked for the record's lifetime
    uint64_t ret_addr;
    uint64_t func_addr;
    uint64_t ret_slot; // stack address of the pushed return address
    DataCache cache;
    BreakpointRecord *bp;
    ErrorReport *error;
    std::vector<uint8_t> ret_value;
    int ret_big_endian;
    std::vector<LocationExpressionCommand> ret_cmds;
    RegisterDefinition *sp_def;
    std::vector<RegisterDefinition *> regs;
    std::vector<uint8_t> reg_data;
    unsigned saved_cnt;
};

LINK func_call_state;
bool list_ready = false;
int wait_flag = 0;
unsigned record_cnt = 0;

LINK *records() {
    if (!list_ready) {
        list_init(&func_call_state);
        list_ready = true;
    }
    return &func_call_state;
}

FuncCallState *link2state(LINK *l) {
    return link_owner(FuncCallState, link_all, l);
}

[[noreturn]] void funccall_error(const char *reason) {
    int err = set_errno(ERR_OTHER, reason);
    str_exception(err, "Cannot inject a function call");
}

void free_state(FuncCallState *s) {
    list_remove(&s->link_all);
    if (s->bp != nullptr)
        destroy_eventpoint(s->bp);
    context_unlock(s->ctx);
    release_error_report(s->error);
    cache_dispose(&s->cache);
    record_cnt--;
    delete s;
}

void set_state_error(FuncCallState *s, int err) {
    release_error_report(s->error);
    s->error = get_error_report(err);
}

// Writes every saved register back and sends its registerChanged; the saved count becomes 0.
// The first failure is returned (0: all written); the others are still tried.
int restore_registers(FuncCallState *s) {
    int err = 0;
    size_t offs = 0;
    for (unsigned i = 0; i < s->saved_cnt; i++) {
        RegisterDefinition *def = s->regs[i];
        if (context_write_reg(s->ctx, def, 0, def->size, s->reg_data.data() + offs) < 0 &&
            err == 0)
            err = errno;
        offs += def->size;
        const char *id = register2id(s->ctx, STACK_TOP_FRAME, def);
        if (id != nullptr)
            send_event_register_changed(id);
    }
    s->saved_cnt = 0;
    return err;
}

// The set-up failed after the registers were saved: nothing will ever fire to restore them, so
// they go back at once and the eventpoint goes; then the failure is raised.
[[noreturn]] void abort_setup(FuncCallState *s, int err) {
    if (s->bp != nullptr) {
        destroy_eventpoint(s->bp);
        s->bp = nullptr;
    }
    restore_registers(s);
    s->started = 0;
    exception(err);
}

FuncCallState *find_state(unsigned id, int pos) {
    LINK *head = records();
    for (LINK *l = head->next; l != head; l = l->next) {
        FuncCallState *s = link2state(l);
        if (s->id == id && s->pos == pos)
            return s;
    }
    return nullptr;
}

// The frame record of the thread's top frame, which the call commands read and write.
StackFrame *top_frame(DebugContext *ctx) {
    StackFrame *frame = nullptr;
    if (get_frame_info(ctx, STACK_TOP_FRAME, &frame) < 0)
        exception(errno);
    return frame;
}

// The return eventpoint: the thread came back from the called function.
void funcccall_breakpoint(DebugContext *ctx, void *arg) {
    auto *s = static_cast<FuncCallState *>(arg);
    if (ctx != s->ctx || s->saved_cnt == 0)
        return;
    uint64_t sp = 0;
    if (context_read_reg(ctx, s->sp_def, 0, sizeof(sp) < s->sp_def->size ? sizeof(sp)
                                                                          : s->sp_def->size,
                         &sp) == 0 &&
        sp <= s->ret_slot)
        return; // still inside the callee
    ctx->stopped_by_call = 1;
    Trap trap{};
    if (!trap_run(&trap, [&] {
            if (!s->intercepted && !s->ret_cmds.empty()) {
                StackFrame *top = top_frame(ctx);
                LocationExpressionState *st = evaluate_location_expression(
                    ctx, top, s->ret_cmds.data(), static_cast<unsigned>(s->ret_cmds.size()),
                    nullptr, 0);
                if (st->piece_count > 0) {
                    void *val = nullptr;
                    size_t size = 0;
                    read_location_pieces(ctx, top, st->piece_list, st->piece_count,
                                         s->ret_big_endian, &val, &size);
                    s->ret_value.assign(static_cast<uint8_t *>(val),
                                        static_cast<uint8_t *>(val) + size);
                } else if (st->stack_depth > 0) {
                    uint64_t n = st->value_stack[st->stack_depth - 1];
                    s->ret_value.resize(8);
                    for (int i = 0; i < 8; i++)
                        s->ret_value[s->ret_big_endian ? 7 - i : i] =
                            static_cast<uint8_t>(n >> (8 * i));
                }
            }
        }))
        set_state_error(s, trap.error);
    // The registers go back even when the return value could not be read.
    int err = restore_registers(s);
    if (err != 0)
        set_state_error(s, err);
    if (!s->intercepted) {
        s->finished = 1;
        suspend_debug_context(ctx);
        return;
    }
    if (s->committed) {
        if (s->error != nullptr)
            print_trace(LOG_ALWAYS, "Cannot restore state: %s",
                  errno_to_str(set_error_report_errno(s->error)));
        free_state(s);
    }
}

std::vector<Value> parse_arguments(int mode) {
    std::vector<Value> args;
    if (text_sy == ')')
        return args;
    for (;;) {
        Value a{};
        a.context = expression_context;
        conditional_expression(mode, &a);
        args.push_back(a);
        if (text_sy != ',')
            break;
        next_sy();
    }
    return args;
}

uint64_t read_reg_u64(DebugContext *ctx, RegisterDefinition *def) {
    uint64_t v = 0;
    size_t n = def->size < sizeof(v) ? def->size : sizeof(v);
    if (context_read_reg(ctx, def, 0, n, &v) < 0)
        exception(errno);
    return v;
}

void write_reg_u64(FuncCallState *s, RegisterDefinition *def, uint64_t v) {
    size_t n = def->size < sizeof(v) ? def->size : sizeof(v);
    uint8_t buf[64] = {};
    memcpy(buf, &v, n);
    if (def->size > n && def->size <= sizeof(buf))
        n = def->size;
    if (context_write_reg(s->ctx, def, 0, n, buf) < 0)
        abort_setup(s, errno);
}

// Mode 0, record not started: saves the registers, builds the frame and resumes the thread.
void start_call(FuncCallState *s, Symbol *func, std::vector<Value> &args) {
    DebugContext *ctx = s->ctx;
    RegisterDefinition *pc = get_PC_definition(ctx);
    if (pc == nullptr)
        funccall_error("Don't know instruction pointer register");
    s->ret_addr = read_reg_u64(ctx, pc);
    LINK *head = records();
    for (LINK *l = head->next; l != head; l = l->next) {
        FuncCallState *o = link2state(l);
        if (o != s && o->ctx == ctx && o->started && !o->finished && o->ret_addr == s->ret_addr)
            funccall_error("Recursive invocation");
    }
    std::vector<const Symbol *> types(args.size());
    for (size_t i = 0; i < args.size(); i++)
        types[i] = args[i].type;
    FunctionCallInfo *info = nullptr;
    if (get_funccall_info(func, types.empty() ? nullptr : types.data(),
                          static_cast<unsigned>(types.size()), &info) < 0)
        exception(errno);
    if (info == nullptr || info->stack_pointer == nullptr)
        str_exception(ERR_OTHER, "Func call injection info not available");

    // Save the registers the information lists, in order, into one buffer.
    size_t total = 0;
    for (unsigned i = 0; i < info->saveregs_cnt; i++)
        total += info->saveregs[i]->size;
    s->regs.assign(info->saveregs, info->saveregs + info->saveregs_cnt);
    s->reg_data.assign(total, 0);
    size_t offs = 0;
    for (unsigned i = 0; i < info->saveregs_cnt; i++) {
        RegisterDefinition *def = info->saveregs[i];
        if (context_read_reg(ctx, def, 0, def->size, s->reg_data.data() + offs) < 0)
            exception(errno); // nothing written yet: nothing to restore
        offs += def->size;
    }
    s->saved_cnt = info->saveregs_cnt;
    s->sp_def = info->stack_pointer;
    s->ret_big_endian = info->numbering.big_endian;

    uint64_t sp = read_reg_u64(ctx, info->stack_pointer) - info->red_zone_size;
    std::vector<uint64_t> values;
    values.push_back(s->func_addr);
    values.push_back(s->ret_addr);
    for (Value &a : args) {
        uint64_t n = 0;
        Trap trap{};
        if (!trap_run(&trap, [&] {
                switch (a.type_class) {
                case TYPE_CLASS_INTEGER:
                case TYPE_CLASS_CARDINAL:
                case TYPE_CLASS_POINTER:
                case TYPE_CLASS_ENUMERATION:
                    n = to_uns(EXPR_MODE_NORMAL, &a);
                    return;
                default:
                    break;
                }
                if (a.in_memory) {
                    n = a.address;
                    return;
                }
                // A string or a structure held by the host: a copy on the stack, 8-aligned.
                load_value(&a);
                sp = (sp - a.size) & ~uint64_t{7};
                if (a.size > 0 &&
                    context_write_mem(ctx, sp, a.bytes, static_cast<size_t>(a.size)) < 0)
                    exception(errno);
                n = sp;
            }))
            abort_setup(s, trap.error);
        values.push_back(n);
    }
    // The callee must enter with the stack the ABI requires (SSE spills use aligned moves); the
    // call sequence pads its argument area to keep that alignment.
    if (info->stack_alignment > 1)
        sp &= ~static_cast<uint64_t>(info->stack_alignment - 1);
    write_reg_u64(s, info->stack_pointer, sp);
    s->started = 1;

    LocationExpressionState *st = nullptr;
    Trap trap{};
    if (!trap_run(&trap, [&] {
            st = evaluate_location_expression(ctx, top_frame(ctx), info->cmds, info->cmds_cnt,
                                              values.data(),
                                              static_cast<unsigned>(values.size()));
        }))
        abort_setup(s, trap.error);
    if (st->stopped_at == nullptr) {
        restore_registers(s);
        s->finished = 1;
        return;
    }
    if (st->stopped_at->cmd != LOC_CMD_CALL_POINT || st->stack_depth != 0) {
        Trap t{};
        trap_run(&t, [] { funccall_error("Invalid SFT instruction"); });
        abort_setup(s, t.error);
    }
    Trap setup{};
    if (!trap_run(&setup, [&] {
            s->ret_slot = read_reg_u64(ctx, info->stack_pointer);
            char loc[32];
            snprintf(loc, sizeof(loc), "%#" PRIx64, s->ret_addr);
            s->bp = create_eventpoint(loc, ctx, funcccall_breakpoint, s);
            // The return register is restored afterwards; 0 also tells a variadic callee that no
            // vector registers carry arguments (%al).
            RegisterNumbering dwarf = info->numbering;
            dwarf.id_type = REGNUM_DWARF;
            RegisterDefinition *ret = get_reg_by_id(ctx, 0, &dwarf);
            if (ret != nullptr)
                write_reg_u64(s, ret, 0);
            write_reg_u64(s, pc, s->func_addr);
            ctx->stopped_by_breakpoint = 0;
            const LocationExpressionCommand *end = info->cmds + info->cmds_cnt;
            s->ret_cmds.assign(st->stopped_at + 1, end);
            if (continue_debug_context(ctx, cache_channel(), 0, 1, 0, 0) < 0)
                exception(errno);
        }))
        abort_setup(s, setup.error);
    wait_flag = 1;
    cache_wait(&s->cache);
}

// A function known only by its ELF symbol takes its type from the debug information that
// describes the code at its address: glibc's snprintf, for one, is an alias of the __snprintf
// its debug file names. Data-cache misses go up so that the request runs again.
Symbol *typed_function(DebugContext *ctx, Symbol *func, uint64_t addr) {
    Symbol *res = nullptr;
    if (get_symbol_base_type(func, &res) == 0)
        return func;
    Symbol *alt = nullptr;
    if (find_symbol_by_addr(ctx, STACK_TOP_FRAME, addr, &alt) < 0) {
        if (errno == ERR_CACHE_MISS)
            exception(errno);
        return func;
    }
    int sym_class = 0;
    uint64_t alt_addr = 0;
    if (get_symbol_class(alt, &sym_class) < 0 || sym_class != SYM_CLASS_FUNCTION ||
        get_symbol_address(alt, &alt_addr) < 0 || alt_addr != addr ||
        get_symbol_base_type(alt, &res) < 0)
        return func;
    return alt;
}

// The call branch of postfix_expression; the current token is the first one after "(".
void function_call(int mode, Value *v) {
    DebugContext *ctx = expression_context;
    if (ctx == nullptr || !context_has_state(ctx))
        funccall_error("Context is not a thread");
    if (is_safe_event())
        funccall_error("Called from safe event handler");
    const unsigned id = cache_transaction_id();
    const int pos = sy_pos;
    FuncCallState *s = find_state(id, pos);
    if (s != nullptr && s->started && !s->intercepted) {
        wait_flag = 1;
        cache_wait(&s->cache);
    }
    if (s == nullptr) {
        s = new FuncCallState{};
        s->id = id;
        s->pos = pos;
        s->ctx = ctx;
        context_lock(ctx);
        list_add_first(&s->link_all, records());
        record_cnt++;
    }

    Symbol *func = nullptr;
    if (v->is_function) {
        func = v->symbol;
    } else if (v->type_class == TYPE_CLASS_POINTER && v->type != nullptr) {
        if (get_symbol_base_type(v->type, &func) < 0)
            error(errno, "Cannot retrieve symbol base type");
    }
    int type_class = 0;
    if (func != nullptr && get_symbol_type_class(func, &type_class) < 0)
        error(errno, "Cannot retrieve symbol type class");
    if (func == nullptr || type_class != TYPE_CLASS_FUNCTION)
        error(ERR_INV_EXPRESSION, "Invalid '()': not a function");
    if (get_symbol_address(func, &s->func_addr) < 0)
        error(errno, "Cannot retrieve function address");
    func = typed_function(ctx, func, s->func_addr);

    std::vector<Value> args = parse_arguments(s->started ? EXPR_MODE_SKIP : mode);

    Symbol *res = nullptr;
    if (get_symbol_base_type(func, &res) < 0)
        error(errno, "Cannot retrieve function return type");
    int res_class = 0;
    uint64_t res_size = 0;
    if (res != nullptr && get_symbol_type_class(res, &res_class) < 0)
        error(errno, "Cannot retrieve function return type class");
    if (res != nullptr && get_symbol_size(res, &res_size) < 0)
        error(errno, "Cannot retrieve function return value size");
    expression_has_func_call = 1;
    DebugContext *vctx = v->context;
    *v = Value{};
    v->context = vctx;
    v->type = res;
    v->type_class = res_class;
    if (mode != EXPR_MODE_NORMAL) {
        set_value(v, nullptr, static_cast<size_t>(res_size), 0);
        return;
    }
    if (!s->started)
        start_call(s, func, args);
    if (s->error != nullptr)
        exception(set_error_report_errno(s->error));
    // The return register is wider than most return types: the value keeps the type's size
    // (the low-order bytes), so that a negative int does not read as a large 64-bit number.
    std::vector<uint8_t> bytes(static_cast<size_t>(res_size), 0);
    size_t n = s->ret_value.size() < bytes.size() ? s->ret_value.size() : bytes.size();
    if (n > 0) {
        size_t from = s->ret_big_endian ? s->ret_value.size() - n : 0;
        size_t to = s->ret_big_endian ? bytes.size() - n : 0;
        memcpy(bytes.data() + to, s->ret_value.data() + from, n);
    }
    set_value(v, bytes.empty() ? nullptr : bytes.data(), bytes.size(), s->ret_big_endian);
    v->type = res;
    v->type_class = res_class;
}

// The thread ended while it ran a call (the callee exited, or the process was killed): nothing
// will ever return to the eventpoint, so the waiting evaluation would wait for good, holding its
// channel's queue. Its call fails now, and there are no registers left to restore.
void context_exited(DebugContext *ctx, void *) {
    LINK *head = records();
    LINK *l = head->next;
    while (l != head) {
        FuncCallState *s = link2state(l);
        l = l->next;
        if (s->ctx != ctx || !s->started || s->finished)
            continue;
        s->saved_cnt = 0;
        s->finished = 1;
        if (s->error == nullptr)
            s->error = get_error_report(
                set_errno(ERR_ALREADY_EXITED, "Context exited during injected function call"));
        if (s->committed) {
            free_state(s);
            continue;
        }
        s->intercepted = 1;
        cache_notify_later(&s->cache);
    }
}

const ContextEventListener context_listener = {
    .context_created = nullptr,
    .context_exited = context_exited,
    .context_stopped = nullptr,
    .context_started = nullptr,
    .context_changed = nullptr,
    .context_disposed = nullptr,
};

void dispose_function_calls() {
    const unsigned id = cache_transaction_id();
    LINK *head = records();
    LINK *l = head->next;
    while (l != head) {
        FuncCallState *s = link2state(l);
        l = l->next;
        if (s->id != id)
            continue;
        s->committed = 1;
        if (s->saved_cnt == 0)
            free_state(s);
    }
}

} // namespace

void context_intercepted(DebugContext *ctx, void *) {
    LINK *head = records();
    for (LINK *l = head->next; l != head; l = l->next) {
        FuncCallState *s = link2state(l);
        // A record not started yet (a later call of the same expression, reached while an earlier
        // one runs) has nothing to do with this stop.
        if (s->ctx != ctx || s->intercepted || !s->started)
            continue;
        s->intercepted = 1;
        if (!s->finished && s->error == nullptr) {
            int err = set_errno(ERR_OTHER, "Intercepted while executing injected function call");
            s->error = get_error_report(err);
        }
        cache_notify_later(&s->cache);
    }
}

int func_call_take_wait() {
    int w = wait_flag;
    wait_flag = 0;
    return w;
}

unsigned func_call_record_count() {
    return record_cnt;
}

void ini_func_calls() {
    records();
    add_context_event_listener(&context_listener, nullptr);
    ExpressionsHooks h = {};
    h.function_call = function_call;
    h.dispose_function_calls = dispose_function_calls;
    expressions_set_hooks(&h);
}
