// The RunControl service: its commands, events, context listener slots, the ContextProxy
// exchange and the context-query comparators of the context tree.
#include "services/debug/run_ctrl_service.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "framework/cache.h"
#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/json.h"
#include "framework/link.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/signames.h"
#include "framework/trace.h"
#include "services/debug/context_query_service.h"
#include "services/debug/run_ctrl_ops.h"
#include "services/debug/safe_events.h"
#include "system/linux/linux_context.h"
#include "system/linux/linux_memory.h"
#include "system/linux/linux_run_ctrl.h"

namespace {

// Answers clients' queries and orders about contexts and tells them of run-state changes. A
// command reads all its arguments, looks the context up by ID, calls the run-control operations
// and writes one reply; state, ISA and suspend requests do this in a cache client that works first
// and replies after cache_exit. In the other direction, context listener slots update the
// per-context record, broadcast events and post the safe-event pass. The record lies at an offset
// that ini_run_ctrl_service reserves, so that call must come before any use of it. Hooks are
// optional and are tested before use.
const char RUN_CONTROL[] = "RunControl";
const char CONTEXT_PROXY[] = "ContextProxy";

QRXBroadcastGroup *broadcast_group = nullptr;
size_t context_extension_offset = 0;
int channel_extension_offset = 0;
bool initialized = false;
RunControlHooks hooks;

struct ListenerEntry {
    RunControlEventListener *listener;
    void *client_data;
};
ListenerEntry *listeners = nullptr;
unsigned listener_cnt = 0;
unsigned listener_max = 0;

// Each channel carries its own flag in its extension space, so one channel can add at most one
// run-control lock and its close can undo exactly that one.
int *proxy_lock_held(Channel *c) {
    return reinterpret_cast<int *>(reinterpret_cast<char *>(c) + channel_extension_offset);
}

// An unnamed context goes by its ID, so the ParentName and AncestorName comparators can match it
// by ID as well.
const char *ctx_name(DebugContext *ctx) {
    return ctx->name != nullptr ? ctx->name : ctx->id;
}

void write_reply_head(OutputStream *out, const char *token, int error) {
    write_stringz(out, "R");
    write_stringz(out, token);
    write_errno(out, error);
}

void write_event_head(OutputStream *out, const char *name) {
    write_stringz(out, "E");
    write_stringz(out, RUN_CONTROL);
    write_stringz(out, name);
}

// Writes ",\"name\":" (the comma only after the first member).
void member(OutputStream *out, int *cnt, const char *name) {
    if ((*cnt)++ > 0)
        write_stream(out, ',');
    json_write_string(out, name);
    write_stream(out, ':');
}

void group_member(OutputStream *out, int *cnt, DebugContext *ctx, const char *name, int kind) {
    DebugContext *grp = context_get_group(ctx, kind);
    if (grp == nullptr)
        return;
    member(out, cnt, name);
    json_write_string(out, grp->id);
}

// Builds the description sent by getContext, contextAdded and contextChanged. Members that do not
// apply are left out instead of being sent empty, so the running cnt decides where a comma goes.
void write_context(OutputStream *out, DebugContext *ctx) {
    int cnt = 0;
    write_stream(out, '{');
    member(out, &cnt, "ID");
    json_write_string(out, ctx->id);
    if (ctx->parent != nullptr) {
        member(out, &cnt, "ParentID");
        json_write_string(out, ctx->parent->id);
    }
    if (ctx->creator != nullptr) {
        member(out, &cnt, "CreatorID");
        json_write_string(out, ctx->creator->id);
    }
    member(out, &cnt, "ProcessID");
    DebugContext *prs = context_get_group(ctx, CONTEXT_GROUP_MEMORY);
    json_write_string(out, prs != nullptr ? prs->id : nullptr);
    if (ctx->name != nullptr) {
        member(out, &cnt, "Name");
        json_write_string(out, ctx->name);
    }
    member(out, &cnt, "CanSuspend");
    json_write_boolean(out, 1);
    unsigned bits = run_ctrl_can_resume_bits(ctx);
    member(out, &cnt, "CanResume");
    json_write_ulong(out, bits);
    member(out, &cnt, "CanCount");
    // Bit numbers are mode numbers, and modes 0 and 6 take no count: 0x303B in CanResume gives
    // 0x303A in CanCount.
    json_write_ulong(out, bits & ~0x41u);
    member(out, &cnt, context_has_state(ctx) ? "HasState" : "IsContainer");
    json_write_boolean(out, 1);
    member(out, &cnt, "WordSize");
    json_write_ulong(out, context_word_size(ctx));
    // Bit i of register_access stands for names[i], so the array must keep the order of the flags:
    // a value of 5 gives rd-running and rd-stop.
    if (ctx->register_access != 0) {
        static const char *const names[] = {"rd-running", "wr-running", "rd-stop", "wr-stop"};
        member(out, &cnt, "RegAccessTypes");
        write_stream(out, '[');
        int n = 0;
        for (unsigned i = 0; i < 4; i++) {
            if ((ctx->register_access & (1u << i)) == 0)
                continue;
            if (n++ > 0)
                write_stream(out, ',');
            json_write_string(out, names[i]);
        }
        write_stream(out, ']');
    }
    if (context_can_resume(ctx, ResumeModeTerminate)) {
        member(out, &cnt, "CanTerminate");
        json_write_boolean(out, 1);
    }
    if (context_can_resume(ctx, ResumeModeDetach)) {
        member(out, &cnt, "CanDetach");
        json_write_boolean(out, 1);
    }
    group_member(out, &cnt, ctx, "RCGroup", CONTEXT_GROUP_RUN_CONTROL);
    group_member(out, &cnt, ctx, "BPGroup", CONTEXT_GROUP_BREAKPOINT);
    group_member(out, &cnt, ctx, "SymbolsGroup", CONTEXT_GROUP_SYMBOLS);
    group_member(out, &cnt, ctx, "CPUGroup", CONTEXT_GROUP_CPU);
    if (hooks.is_test_process != nullptr && hooks.is_test_process(ctx)) {
        member(out, &cnt, "DiagnosticTestProcess");
        json_write_boolean(out, 1);
    }
    if (ctx->big_endian) {
        member(out, &cnt, "BigEndian");
        json_write_boolean(out, 1);
    }
    const char **names = nullptr;
    const char **values = nullptr;
    int extra = 0;
    // Values are written as they are, without quoting, so they must already be JSON text. A NULL
    // value drops its property, and a failed call adds none.
    if (context_get_extra_properties(ctx, &names, &values, &extra) == 0) {
        for (int i = 0; i < extra; i++) {
            if (values[i] == nullptr)
                continue;
            member(out, &cnt, names[i]);
            write_string(out, values[i]);
        }
    }
    write_stream(out, '}');
}

// The slot takes its own reference of the report.
void write_report(OutputStream *out, ErrorReport *report) {
    write_error_object(out, set_error_report_errno(report));
}

// An intercepted context gets the details of its stop, a running one at most its StateName, so an
// empty object is a normal result. with_pc_error is false when no PC was read for this reply, as
// pc_error could then be left over from an earlier read.
void write_state(OutputStream *out, DebugContext *ctx, bool with_pc_error) {
    RunCtrlContextInfo *ext = run_ctrl_ext(ctx);
    int cnt = 0;
    write_stream(out, '{');
    if (ext->intercepted) {
        // A step that ended with its own error or reason already explains the stop, so the signal
        // behind it is left out.
        if (ext->step_error_report == nullptr && ext->step_stop_reason == nullptr &&
            ctx->signal != 0) {
            member(out, &cnt, "Signal");
            json_write_long(out, ctx->signal);
            const char *name = signal_name(ctx->signal);
            const char *desc = signal_description(ctx->signal);
            if (name != nullptr) {
                member(out, &cnt, "SignalName");
                json_write_string(out, name);
            }
            if (desc != nullptr) {
                member(out, &cnt, "SignalDescription");
                json_write_string(out, desc);
            }
        }
        if (ext->hit_bp_count > 0) {
            member(out, &cnt, "BPs");
            write_stream(out, '[');
            for (unsigned i = 0; i < ext->hit_bp_count; i++) {
                if (i > 0)
                    write_stream(out, ',');
                json_write_string(out, ext->hit_bp_ids[i]);
            }
            write_stream(out, ']');
        }
        if (with_pc_error && ext->pc_error != 0) {
            member(out, &cnt, "PCError");
            write_error_object(out, ext->pc_error);
        }
        if (ext->step_error_report != nullptr) {
            member(out, &cnt, "StepError");
            write_report(out, ext->step_error_report);
        }
        if (ctx->stopped_by_call) {
            member(out, &cnt, "FuncCall");
            json_write_boolean(out, 1);
        }
    } else if (ext->custom_state_name != nullptr) {
        member(out, &cnt, "StateName");
        json_write_string(out, ext->custom_state_name);
    }
    write_stream(out, '}');
}

// The events' stream; NULL while no channel is a member, so that a session with none (a GDB
// client alone) does not build the events of every step for no one.
OutputStream *bcg_out() {
    if (broadcast_group == nullptr || list_is_empty(&broadcast_group->channels))
        return nullptr;
    return &broadcast_group->out;
}

// Sends a one-element array holding the full description or, with object false, the ID alone, as
// for a removed context.
void send_context_event(const char *name, DebugContext *ctx, bool object) {
    OutputStream *out = bcg_out();
    if (out == nullptr)
        return;
    write_event_head(out, name);
    write_stream(out, '[');
    if (object)
        write_context(out, ctx);
    else
        json_write_string(out, ctx->id);
    write_stream(out, ']');
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void send_event_context_exception(DebugContext *ctx) {
    OutputStream *out = bcg_out();
    if (out == nullptr)
        return;
    const char *text = ctx->exception_text;
    char buf[256];
    // The first source that exists wins: the context's own text, then without a signal the suspend
    // reason, else a text built from the signal. That text prefers the description to the name,
    // and with neither it is just the number, such as "Signal 40".
    if (text == nullptr && ctx->signal < 1) {
        text = context_suspend_reason(ctx);
    } else if (text == nullptr) {
        const char *desc = signal_description(ctx->signal);
        if (desc == nullptr)
            desc = signal_name(ctx->signal);
        if (desc != nullptr)
            snprintf(buf, sizeof(buf), "Signal %d: %s", ctx->signal, desc);
        else
            snprintf(buf, sizeof(buf), "Signal %d", ctx->signal);
        text = buf;
    }
    write_event_head(out, "contextException");
    json_write_string(out, ctx->id);
    write_stream(out, 0);
    json_write_string(out, text);
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

// Shared by contextSuspended and containerSuspended, which differ in what follows. The PC comes
// from the record and is not read here, so get_current_pc must have run for this stop before the
// event is sent.
void write_suspended_args(OutputStream *out, DebugContext *ctx) {
    json_write_string(out, ctx->id);
    write_stream(out, 0);
    json_write_uint64(out, run_ctrl_ext(ctx)->cached_pc);
    write_stream(out, 0);
    json_write_string(out, run_ctrl_stop_reason(ctx));
    write_stream(out, 0);
    write_state(out, ctx, true);
    write_stream(out, 0);
}

bool peer_offers(Channel *c, const char *service) {
    for (int i = 0; i < c->peer_service_cnt; i++) {
        if (strcmp(c->peer_service_list[i], service) == 0)
            return true;
    }
    return false;
}

// Consumes the rest of a message including its end marker. The end of the stream ends the loop
// too, or it would spin on a channel that delivers no more data.
void skip_to_end(InputStream *inp) {
    for (;;) {
        int ch = read_stream(inp);
        if (ch == MARKER_EOM || ch == MARKER_EOS)
            return;
    }
}

void context_proxy_reply(Channel *c, void *, int error) {
    if (error == 0)
        skip_to_end(&c->inp);
}

// Goes out at each stop of a context, to connected peers that offer the service. The reply is read
// only to take it off the stream.
void send_context_proxy_clear(DebugContext *ctx) {
    for (LINK *l = channel_root.next; l != &channel_root; l = l->next) {
        Channel *c = chanlink2channelp(l);
        if (is_channel_closed(c) || c->state != ChannelStateConnected ||
            !peer_offers(c, CONTEXT_PROXY)) {
            continue;
        }
        protocol_send_command(c, CONTEXT_PROXY, "clear", context_proxy_reply, nullptr);
        json_write_string(&c->out, ctx->id);
        write_stream(&c->out, 0);
        write_stream(&c->out, MARKER_EOM);
    }
}

// Used by both the unlock event and the channel close. The flag keeps run_ctrl_lock and
// run_ctrl_unlock paired when an unlock arrives twice or the channel closes after unlocking.
void proxy_unlock(Channel *c) {
    int *held = proxy_lock_held(c);
    if (!*held)
        return;
    *held = 0;
    run_ctrl_unlock();
}

// A peer that does not offer ContextProxy has no business freezing run control for everyone:
// its events are read and ignored.
void event_proxy_lock(Channel *c) {
    // The message is read before any early return; unread bytes would be taken for the start of
    // the next message.
    skip_to_end(&c->inp);
    int *held = proxy_lock_held(c);
    if (!peer_offers(c, CONTEXT_PROXY) || *held)
        return;
    *held = 1;
    run_ctrl_lock();
}

void event_proxy_unlock(Channel *c) {
    skip_to_end(&c->inp);
    if (peer_offers(c, CONTEXT_PROXY))
        proxy_unlock(c);
}

void channel_opened(Channel *c) {
    add_event_handler(c, CONTEXT_PROXY, "lock", event_proxy_lock);
    add_event_handler(c, CONTEXT_PROXY, "unlock", event_proxy_unlock);
}

// A step ordered by a lost client is ended, which also gives back the lock on c. Its ContextProxy
// lock is dropped as well, or run control would stay frozen for the other clients.
void channel_closed(Channel *c) {
    for (LINK *l = context_root.next; l != &context_root; l = l->next) {
        DebugContext *ctx = ctxl2ctxp(l);
        if (run_ctrl_ext(ctx)->stepping_channel == c)
            cancel_step_mode(ctx);
    }
    proxy_unlock(c);
}

// --- Context listener slots. ---

void event_context_created(DebugContext *ctx, void *) {
    send_context_event("contextAdded", ctx, true);
    run_ctrl_safe_event_check(ctx);
}

void event_context_changed(DebugContext *ctx, void *) {
    send_context_event("contextChanged", ctx, true);
    run_ctrl_safe_event_check(ctx);
}

// The order matters: step bookkeeping first, then breakpoint evaluation, which may mark threads
// through suspend_by_breakpoint, and the pass last, so that it is posted with the marks in place.
void event_context_stopped(DebugContext *ctx, void *) {
    RunCtrlContextInfo *ext = run_ctrl_ext(ctx);
    ext->safe_step_active = 0;
    ext->stop_given_up = 0;
    // While stepping, a stop is one more cycle of the same step. Otherwise the outcome of an
    // earlier step is dropped, or run_ctrl_stop_reason could give it as the reason for this stop.
    if (ext->stepping_mode != 0) {
        ext->step_cycles++;
    } else {
        release_error_report(ext->step_error_report);
        ext->step_error_report = nullptr;
        ext->step_stop_reason = nullptr;
    }
    send_context_proxy_clear(ctx);
    if ((ctx->stopped_by_breakpoint || ctx->hardware_hits != nullptr) &&
        hooks.evaluate_breakpoint != nullptr) {
        hooks.evaluate_breakpoint(ctx);
    }
    run_ctrl_awaited_stop(ctx);
    if (ctx->stopped_by_exception)
        send_event_context_exception(ctx);
    run_ctrl_post_pass();
}

// A context that starts running while still marked intercepted has its whole group released, so
// that the records and the clients follow the real state.
void event_context_started(DebugContext *ctx, void *) {
    if (run_ctrl_ext(ctx)->intercepted)
        resume_context_tree(ctx);
    run_ctrl_safe_event_check(ctx);
}

void free_hit_ids(RunCtrlContextInfo *ext) {
    for (unsigned i = 0; i < ext->hit_bp_count; i++)
        loc_free(ext->hit_bp_ids[i]);
    ext->hit_bp_count = 0;
    if (ext->hit_bp_ids != nullptr)
        ext->hit_bp_ids[0] = nullptr;
}

// An intercepted context is released without a contextResumed: run-control listeners are told,
// while clients get contextRemoved. The exit also goes to run_ctrl_awaited_stop, as a stop would.
void event_context_exited(DebugContext *ctx, void *) {
    RunCtrlContextInfo *ext = run_ctrl_ext(ctx);
    ext->safe_step_active = 0;
    cancel_step_mode(ctx);
    if (ext->intercepted) {
        ext->intercepted = 0;
        ext->skip_prologue_request = 0;
        free_hit_ids(ext);
        run_ctrl_notify_released(ctx);
    }
    send_context_event("contextRemoved", ctx, false);
    run_ctrl_cancel_state_event(ctx);
    run_ctrl_awaited_stop(ctx);
    // Reports of its stop group may wait for this thread's stop, which will not come now.
    run_ctrl_post_pass();
}

// Frees what the record still owns. cancel_step_mode keeps the step error report, so that is
// released separately, and the ID array goes here because emptying the list leaves it allocated.
void event_context_disposed(DebugContext *ctx, void *) {
    RunCtrlContextInfo *ext = run_ctrl_ext(ctx);
    cancel_step_mode(ctx);
    release_error_report(ext->step_error_report);
    ext->step_error_report = nullptr;
    loc_free(ext->custom_state_name);
    ext->custom_state_name = nullptr;
    free_hit_ids(ext);
    loc_free(ext->hit_bp_ids);
    ext->hit_bp_ids = nullptr;
    ext->hit_bp_capacity = 0;
}

const ContextEventListener context_listener = {
    .context_created = event_context_created,
    .context_exited = event_context_exited,
    .context_stopped = event_context_stopped,
    .context_started = event_context_started,
    .context_changed = event_context_changed,
    .context_disposed = event_context_disposed,
};

// --- Commands. ---

// IDs longer than the buffer are cut to 255 characters.
void read_id_arg(InputStream *inp, char *id, size_t size) {
    json_read_string(inp, id, size);
    json_test_char(inp, 0);
}

// Not found: ERR_INV_CONTEXT; exited: ERR_ALREADY_EXITED.
int find_context(const char *id, DebugContext **res) {
    DebugContext *ctx = id2ctx(id);
    *res = ctx;
    if (ctx == nullptr)
        return ERR_INV_CONTEXT;
    if (ctx->exited)
        return ERR_ALREADY_EXITED;
    return 0;
}

// The whole message is read before the reply is started. On error the context slot is still sent,
// as null.
void command_get_context(const char *token, Channel *c) {
    char id[CONTEXT_ID_SIZE];
    read_id_arg(&c->inp, id, sizeof(id));
    json_test_char(&c->inp, MARKER_EOM);
    DebugContext *ctx = nullptr;
    int err = find_context(id, &ctx);
    OutputStream *out = &c->out;
    write_reply_head(out, token, err);
    if (err == 0)
        write_context(out, ctx);
    else
        write_string(out, "null");
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

// An empty ID lists the contexts without a parent. An unknown ID gives an empty list and no error,
// and exited contexts are left out in both cases.
void command_get_children(const char *token, Channel *c) {
    char id[CONTEXT_ID_SIZE];
    read_id_arg(&c->inp, id, sizeof(id));
    json_test_char(&c->inp, MARKER_EOM);
    OutputStream *out = &c->out;
    write_reply_head(out, token, 0);
    write_stream(out, '[');
    int cnt = 0;
    auto add = [&](DebugContext *ctx) {
        if (ctx->exited)
            return;
        if (cnt++ > 0)
            write_stream(out, ',');
        json_write_string(out, ctx->id);
    };
    if (id[0] == 0) {
        for (LINK *l = context_root.next; l != &context_root; l = l->next) {
            DebugContext *ctx = ctxl2ctxp(l);
            if (ctx->parent == nullptr)
                add(ctx);
        }
    } else {
        DebugContext *parent = id2ctx(id);
        if (parent != nullptr) {
            for (LINK *l = parent->children.next; l != &parent->children; l = l->next)
                add(cldl2ctxp(l));
        }
    }
    write_stream(out, ']');
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

// Handed to cache_enter by address and size, so it holds its text in place instead of pointing to
// it; the client looks the context up again by ID.
struct StateArgs {
    char token[256];
    char id[CONTEXT_ID_SIZE];
    int min; // getMinState
};

// Serves both getState and getMinState. The PC is fetched before cache_exit and the reply is
// written after it. Unlike find_context, it also refuses a context without state, with
// ERR_INV_CONTEXT.
void get_state_client(void *arg) {
    auto *args = static_cast<StateArgs *>(arg);
    DebugContext *ctx = id2ctx(args->id);
    int err = 0;
    if (ctx == nullptr || !context_has_state(ctx))
        err = ERR_INV_CONTEXT;
    else if (ctx->exited)
        err = ERR_ALREADY_EXITED;
    RunCtrlContextInfo *ext = err == 0 ? run_ctrl_ext(ctx) : nullptr;
    // The PC is read afresh only for a full request on an intercepted context; a running one is
    // reported with PC 0.
    if (err == 0 && ext->intercepted && !args->min)
        get_current_pc(ctx);
    Channel *c = cache_channel();
    cache_exit();
    if (c == nullptr || is_channel_closed(c))
        return;
    OutputStream *out = &c->out;
    write_reply_head(out, args->token, err);
    // An error reply keeps the slot layout of a good one: suspended flag, PC (not for
    // getMinState), reason and state details.
    if (err != 0) {
        write_string(out, "false");
        write_stream(out, 0);
        if (!args->min) {
            json_write_string(out, "0");
            write_stream(out, 0);
        }
        write_string(out, "null");
        write_stream(out, 0);
        write_string(out, "null");
        write_stream(out, 0);
        write_stream(out, MARKER_EOM);
        return;
    }
    json_write_boolean(out, ext->intercepted);
    write_stream(out, 0);
    if (!args->min) {
        // The PC goes out as a decimal string here, 0x1000 as "4096", unlike in the suspended
        // events. The largest 64-bit value has 20 digits, so 32 bytes are enough.
        char pc[32];
        snprintf(pc, sizeof(pc), "%llu",
                 static_cast<unsigned long long>(ext->intercepted ? ext->cached_pc : 0));
        json_write_string(out, pc);
        write_stream(out, 0);
    }
    if (ext->intercepted)
        json_write_string(out, run_ctrl_stop_reason(ctx));
    else
        write_string(out, "null");
    write_stream(out, 0);
    write_state(out, ctx, !args->min);
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

// Parses the whole message before entering the cache, so that the client can work from args alone.
// A token longer than 255 characters is cut.
void start_state_client(const char *token, Channel *c, int min) {
    StateArgs args = {};
    read_id_arg(&c->inp, args.id, sizeof(args.id));
    json_test_char(&c->inp, MARKER_EOM);
    snprintf(args.token, sizeof(args.token), "%s", token);
    args.min = min;
    cache_enter(get_state_client, c, &args, sizeof(args));
}

void command_get_state(const char *token, Channel *c) {
    start_state_client(token, c, 0);
}

void command_get_min_state(const char *token, Channel *c) {
    start_state_client(token, c, 1);
}

struct IsaArgs {
    char token[256];
    char id[CONTEXT_ID_SIZE];
    uint64_t addr;
};

void get_isa_client(void *arg) {
    auto *args = static_cast<IsaArgs *>(arg);
    DebugContext *ctx = nullptr;
    int err = find_context(args->id, &ctx);
    ContextISA isa = {};
    // The error is saved right after the call, before cache_exit or the channel code can change
    // errno.
    if (err == 0 && context_get_isa(ctx, args->addr, &isa) < 0)
        err = errno;
    Channel *c = cache_channel();
    cache_exit();
    if (c == nullptr || is_channel_closed(c))
        return;
    OutputStream *out = &c->out;
    write_reply_head(out, args->token, err);
    if (err != 0) {
        write_string(out, "null");
    } else {
        int cnt = 0;
        write_stream(out, '{');
        member(out, &cnt, "Addr");
        json_write_uint64(out, isa.addr);
        member(out, &cnt, "Size");
        json_write_uint64(out, isa.size);
        member(out, &cnt, "Alignment");
        json_write_ulong(out, isa.alignment);
        member(out, &cnt, "MaxInstrSize");
        json_write_ulong(out, isa.max_instruction_size);
        if (isa.default_isa != nullptr) {
            member(out, &cnt, "DefISA");
            json_write_string(out, isa.default_isa);
        }
        if (isa.isa != nullptr) {
            member(out, &cnt, "ISA");
            json_write_string(out, isa.isa);
        }
        write_stream(out, '}');
    }
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void command_get_isa(const char *token, Channel *c) {
    IsaArgs args = {};
    read_id_arg(&c->inp, args.id, sizeof(args.id));
    args.addr = json_read_uint64(&c->inp);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    snprintf(args.token, sizeof(args.token), "%s", token);
    cache_enter(get_isa_client, c, &args, sizeof(args));
}

// Zeroed by command_resume before parsing, so a parameter that was not sent counts as a range
// bound of 0 or a cleared flag.
struct ResumeParams {
    uint64_t range_start;
    uint64_t range_end;
    int into_hidden;
    int unsupported;
};

// An unknown parameter is not ignored: it sets unsupported, and the whole command is then refused.
// Its value is still skipped so that the rest of the message can be read.
void read_resume_param(InputStream *inp, const char *name, void *arg) {
    auto *p = static_cast<ResumeParams *>(arg);
    if (strcmp(name, "RangeStart") == 0) {
        p->range_start = json_read_uint64(inp);
    } else if (strcmp(name, "RangeEnd") == 0) {
        p->range_end = json_read_uint64(inp);
    } else if (strcmp(name, "StepIntoHidden") == 0) {
        p->into_hidden = json_read_boolean(inp);
    } else {
        json_skip_object(inp);
        p->unsupported = 1;
    }
}

// Counts beyond an int are as good as endless; negative ones stay invalid.
int clamp_count(long count) {
    // 3000000000 in a 64-bit long becomes INT_MAX, and -7 becomes -1; a bare cast could turn a
    // huge count into a small or negative one. 0 passes through, and continue_debug_context
    // refuses both 0 and -1 with EINVAL.
    if (count > INT_MAX)
        return INT_MAX;
    return count < 0 ? -1 : static_cast<int>(count);
}

void command_resume(const char *token, Channel *c) {
    char id[CONTEXT_ID_SIZE];
    read_id_arg(&c->inp, id, sizeof(id));
    long mode = json_read_long(&c->inp);
    json_test_char(&c->inp, 0);
    long count = json_read_long(&c->inp);
    json_test_char(&c->inp, 0);
    ResumeParams params = {};
    if (peek_stream(&c->inp) != MARKER_EOM) {
        json_read_struct(&c->inp, read_resume_param, &params);
        json_test_char(&c->inp, 0);
    }
    json_test_char(&c->inp, MARKER_EOM);

    int err = 0;
    DebugContext *ctx = id2ctx(id);
    // The first failing test gives the reply's error, and the tests come before anything is
    // changed. mode is range-checked before the shift, which would be undefined for a negative or
    // too large value.
    if (params.unsupported) {
        err = ERR_UNSUPPORTED;
    } else if (ctx == nullptr) {
        err = ERR_INV_CONTEXT;
    } else if (mode < 0 || mode > RESUME_MODE_MAX ||
               (run_ctrl_can_resume_bits(ctx) & (1u << mode)) == 0) {
        err = EINVAL;
    } else if (continue_debug_context(ctx, c, static_cast<int>(mode), clamp_count(count),
                                      params.range_start, params.range_end) < 0) {
        err = errno;
    } else if (params.into_hidden && context_has_state(ctx)) {
        // Set after the call because continue_debug_context resets into_hidden. The pass that acts
        // on the step has only been posted by then, so it still finds the flag.
        run_ctrl_ext(ctx)->into_hidden = 1;
    }
    write_reply_head(&c->out, token, err);
    write_stream(&c->out, MARKER_EOM);
}

struct SuspendArgs {
    char token[256];
    char id[CONTEXT_ID_SIZE];
};

// Success means that the interception was requested, not that the threads have stopped; the
// suspended event follows later.
void suspend_client(void *arg) {
    auto *args = static_cast<SuspendArgs *>(arg);
    DebugContext *ctx = nullptr;
    int err = find_context(args->id, &ctx);
    if (err == 0 && run_ctrl_ext(ctx)->intercepted)
        err = ERR_ALREADY_STOPPED;
    if (err == 0 && suspend_debug_context(ctx) < 0)
        err = errno;
    Channel *c = cache_channel();
    cache_exit();
    if (c == nullptr || is_channel_closed(c))
        return;
    write_reply_head(&c->out, args->token, err);
    write_stream(&c->out, MARKER_EOM);
}

void command_suspend(const char *token, Channel *c) {
    SuspendArgs args = {};
    read_id_arg(&c->inp, args.id, sizeof(args.id));
    json_test_char(&c->inp, MARKER_EOM);
    snprintf(args.token, sizeof(args.token), "%s", token);
    cache_enter(suspend_client, c, &args, sizeof(args));
}

// Success means that the operation was queued as a safe event, not that the process has ended or
// been detached; op sets errno when it refuses.
void end_command(const char *token, Channel *c, int (*op)(DebugContext *)) {
    char id[CONTEXT_ID_SIZE];
    read_id_arg(&c->inp, id, sizeof(id));
    json_test_char(&c->inp, MARKER_EOM);
    DebugContext *ctx = nullptr;
    int err = find_context(id, &ctx);
    if (err == 0 && op(ctx) < 0)
        err = errno;
    write_reply_head(&c->out, token, err);
    write_stream(&c->out, MARKER_EOM);
}

void command_terminate(const char *token, Channel *c) {
    end_command(token, c, terminate_debug_context);
}

void command_detach(const char *token, Channel *c) {
    end_command(token, c, detach_debug_context);
}

// --- Comparators. ---

int cmp_has_state(DebugContext *ctx, const char *value) {
    // Only "true" and "1" ask for contexts with state. Another value, such as "yes", matches those
    // without.
    bool want = strcmp(value, "true") == 0 || strcmp(value, "1") == 0;
    return want == (context_has_state(ctx) != 0);
}

int cmp_parent_id(DebugContext *ctx, const char *value) {
    return ctx->parent != nullptr && strcmp(ctx->parent->id, value) == 0;
}

int cmp_parent_name(DebugContext *ctx, const char *value) {
    return ctx->parent != nullptr && strcmp(ctx_name(ctx->parent), value) == 0;
}

// Starts at the parent, so a context is not its own ancestor; the walk ends above the root, whose
// parent is NULL.
int cmp_ancestor_id(DebugContext *ctx, const char *value) {
    for (DebugContext *a = ctx->parent; a != nullptr; a = a->parent) {
        if (strcmp(a->id, value) == 0)
            return 1;
    }
    return 0;
}

int cmp_ancestor_name(DebugContext *ctx, const char *value) {
    for (DebugContext *a = ctx->parent; a != nullptr; a = a->parent) {
        if (strcmp(ctx_name(a), value) == 0)
            return 1;
    }
    return 0;
}

int cmp_creator_id(DebugContext *ctx, const char *value) {
    return ctx->creator != nullptr && strcmp(ctx->creator->id, value) == 0;
}

// The process is the context's memory group, the same source as ProcessID in write_context, so a
// query matches the ID clients were given.
int cmp_process_id(DebugContext *ctx, const char *value) {
    DebugContext *prs = context_get_group(ctx, CONTEXT_GROUP_MEMORY);
    return prs != nullptr && strcmp(prs->id, value) == 0;
}

} // namespace

// The record lies in the context's extension space at the offset reserved at start-up, so this
// must not be called before ini_run_ctrl_service has set that offset.
RunCtrlContextInfo *run_ctrl_ext(DebugContext *ctx) {
    return context_ext<RunCtrlContextInfo>(ctx, context_extension_offset);
}

// The inverse of run_ctrl_ext, starting from report_link. With a context at 0x1000, an extension
// offset of 0x200 and the link 0x10 into the record, l is 0x1210, and subtracting both offsets
// gives 0x1000.
DebugContext *run_ctrl_report_owner(LINK *l) {
    return reinterpret_cast<DebugContext *>(reinterpret_cast<char *>(l) -
                                            offsetof(RunCtrlContextInfo, report_link) -
                                            context_extension_offset);
}

// Grows the array in steps of 8. Listeners are called in the order they were added, and one added
// twice is called twice.
void add_run_control_event_listener(RunControlEventListener *listener, void *client_data) {
    if (listener_cnt == listener_max) {
        listener_max += 8;
        listeners = static_cast<ListenerEntry *>(
            loc_realloc(listeners, sizeof(ListenerEntry) * listener_max));
    }
    listeners[listener_cnt++] = {listener, client_data};
}

void rem_run_control_event_listener(RunControlEventListener *listener) {
    for (unsigned i = 0; i < listener_cnt; i++) {
        if (listeners[i].listener != listener)
            continue;
        // Closes the gap and keeps the order: removing entry 1 of 4 moves entries 2 and 3 down.
        // Only the first match is removed.
        memmove(listeners + i, listeners + i + 1, sizeof(ListenerEntry) * (listener_cnt - i - 1));
        listener_cnt--;
        return;
    }
}

// The array and the count are read anew for each listener, so a callback that adds one, which may
// move the array, does not leave the loop with an old address.
void run_ctrl_notify_intercepted(DebugContext *ctx) {
    for (unsigned i = 0; i < listener_cnt; i++) {
        RunControlEventListener *l = listeners[i].listener;
        if (l->context_intercepted != nullptr)
            l->context_intercepted(ctx, listeners[i].client_data);
    }
}

void run_ctrl_notify_released(DebugContext *ctx) {
    for (unsigned i = 0; i < listener_cnt; i++) {
        RunControlEventListener *l = listeners[i].listener;
        if (l->context_released != nullptr)
            l->context_released(ctx, listeners[i].client_data);
    }
}

// Merges instead of replacing: a NULL slot leaves the installed hook in place, so several callers
// can each fill their own slots. Hooks are removed only all together, by run_control_reset_hooks.
void run_control_set_hooks(const RunControlHooks *h) {
// A slot has to be listed below to be installable; one missing from the list would be dropped
// without an error.
#define QRX_HOOK(slot)                                                                             \
    if (h->slot != nullptr)                                                                        \
        hooks.slot = h->slot;
    QRX_HOOK(cmdline_suspend)
    QRX_HOOK(cmdline_resume)
    QRX_HOOK(is_test_process)
    QRX_HOOK(evaluate_breakpoint)
    QRX_HOOK(get_breakpoint_status)
    QRX_HOOK(destroy_eventpoint)
    QRX_HOOK(step_cycles)
    QRX_HOOK(free_code_area)
#undef QRX_HOOK
}

const RunControlHooks *run_control_hooks() {
    return &hooks;
}

void run_control_reset_hooks() {
    hooks = {};
}

// Sets bit m for each mode m that the context layer accepts. Detach and terminate are not asked
// for here, as write_context reports them as CanDetach and CanTerminate.
unsigned run_ctrl_can_resume_bits(DebugContext *ctx) {
    unsigned bits = 0;
    for (int m = 0; m <= RESUME_MODE_MAX; m++) {
        if (m == ResumeModeDetach || m == ResumeModeTerminate)
            continue;
        if (context_can_resume(ctx, m))
            bits |= 1u << m;
    }
    if (context_has_state(ctx)) {
        // With StepInto available, further step modes are offered too: 0x303A sets modes 1, 3, 4,
        // 5, 12 and 13. In reverse, 0xCE80 sets modes 7, 9, 10, 11, 14 and 15.
        if (bits & (1u << ResumeModeStepInto))
            bits |= 0x303A;
        if (bits & (1u << ResumeModeReverseStepInto))
            bits |= 0xCE80;
    } else {
        // A container keeps at most modes 0 and 6, so 0x7F becomes 0x41.
        bits &= 0x41;
    }
    return bits;
}

// The first reason present wins: breakpoint hits, the exception text, a step error, a step's own
// reason, then the context layer's non-empty reason, with the user request as fallback. The result
// may point into the context or its record, so it must not be kept across a later stop or release.
const char *run_ctrl_stop_reason(DebugContext *ctx) {
    RunCtrlContextInfo *ext = run_ctrl_ext(ctx);
    if (ext->hit_bp_count > 0)
        return REASON_BREAKPOINT;
    if (ctx->exception_text != nullptr)
        return ctx->exception_text;
    if (ext->step_error_report != nullptr)
        return errno_to_str(set_error_report_errno(ext->step_error_report));
    if (ext->step_stop_reason != nullptr)
        return ext->step_stop_reason;
    if (context_has_state(ctx)) {
        const char *reason = context_suspend_reason(ctx);
        if (reason != nullptr && *reason != 0)
            return reason;
    }
    return REASON_USER_REQUEST;
}

void send_event_context_suspended(DebugContext *ctx) {
    OutputStream *out = bcg_out();
    if (out == nullptr)
        return;
    write_event_head(out, "contextSuspended");
    write_suspended_args(out, ctx);
    write_stream(out, MARKER_EOM);
}

// The leading arguments describe ctx alone. others must not contain ctx, because its ID is already
// put first in the list.
void send_event_container_suspended(DebugContext *ctx, DebugContext **others, int cnt) {
    OutputStream *out = bcg_out();
    if (out == nullptr)
        return;
    write_event_head(out, "containerSuspended");
    write_suspended_args(out, ctx);
    write_stream(out, '[');
    json_write_string(out, ctx->id);
    for (int i = 0; i < cnt; i++) {
        write_stream(out, ',');
        json_write_string(out, others[i]->id);
    }
    write_stream(out, ']');
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void send_event_context_resumed(DebugContext *ctx) {
    OutputStream *out = bcg_out();
    if (out == nullptr)
        return;
    write_event_head(out, "contextResumed");
    json_write_string(out, ctx->id);
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void send_event_container_resumed(DebugContext **ctxs, int cnt) {
    OutputStream *out = bcg_out();
    if (out == nullptr)
        return;
    write_event_head(out, "containerResumed");
    write_stream(out, '[');
    for (int i = 0; i < cnt; i++) {
        if (i > 0)
            write_stream(out, ',');
        json_write_string(out, ctxs[i]->id);
    }
    write_stream(out, ']');
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

// Carries the ID alone; clients learn the new name from StateName in a getState reply.
void send_event_context_state_changed(DebugContext *ctx) {
    OutputStream *out = bcg_out();
    if (out == nullptr)
        return;
    write_event_head(out, "contextStateChanged");
    json_write_string(out, ctx->id);
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

// Gives the context layer its way back into run control: breakpoint stops, state names and the
// test for interception come in through these slots.
void run_ctrl_set_context_layer_hooks() {
    ContextLayerHooks layer = {};
    layer.is_intercepted = is_intercepted;
    layer.set_context_state_name = set_context_state_name;
    layer.suspend_by_breakpoint = suspend_by_breakpoint;
    context_layer_set_hooks(&layer);
}

// Can be called again for further protocols: the shared part runs once, so a later bcg is ignored,
// while the commands are added to the p of each call. A NULL p sets up events and hooks but no
// commands.
void ini_run_ctrl_service(Protocol *p, QRXBroadcastGroup *bcg) {
    if (!initialized) {
        initialized = true;
        broadcast_group = bcg;
        add_context_event_listener(&context_listener, nullptr);
        add_channel_close_listener(channel_closed);
        add_channel_open_listener(channel_opened);
        // Until these two offsets are set, run_ctrl_ext would address the start of the context
        // itself and proxy_lock_held that of the channel.
        context_extension_offset = context_extension(sizeof(RunCtrlContextInfo));
        channel_extension_offset = channel_extension(sizeof(int));
        add_context_query_comparator("HasState", cmp_has_state);
        add_context_query_comparator("ParentID", cmp_parent_id);
        add_context_query_comparator("ParentName", cmp_parent_name);
        add_context_query_comparator("AncestorID", cmp_ancestor_id);
        add_context_query_comparator("AncestorName", cmp_ancestor_name);
        add_context_query_comparator("CreatorID", cmp_creator_id);
        add_context_query_comparator("ProcessID", cmp_process_id);
    }
    run_ctrl_set_context_layer_hooks();
    if (p == nullptr)
        return;
    add_command_handler(p, RUN_CONTROL, "getContext", command_get_context);
    add_command_handler(p, RUN_CONTROL, "getChildren", command_get_children);
    add_command_handler(p, RUN_CONTROL, "getState", command_get_state);
    add_command_handler(p, RUN_CONTROL, "getMinState", command_get_min_state);
    add_command_handler(p, RUN_CONTROL, "getISA", command_get_isa);
    add_command_handler(p, RUN_CONTROL, "resume", command_resume);
    add_command_handler(p, RUN_CONTROL, "suspend", command_suspend);
    add_command_handler(p, RUN_CONTROL, "terminate", command_terminate);
    add_command_handler(p, RUN_CONTROL, "detach", command_detach);
}
