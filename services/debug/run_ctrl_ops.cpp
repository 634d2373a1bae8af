// Run-control operations on the RunControl record: resume, release, suspend, terminate, detach,
// error stops, the PC and custom state names.
#include "services/debug/run_ctrl_ops.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "framework/channel.h"
#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/streams.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/debug/run_ctrl_service.h"
#include "services/debug/safe_events.h"
#include "system/linux/linux_run_ctrl.h"

namespace {

// Turns requests to run, stop or end a context into marks on its RunControl record and leaves
// resuming and reporting to the safe-event pass. Resuming checks the request, rewrites the step
// fields and releases the whole run-control group; suspending walks down to the contexts with
// state and marks them. Terminate and detach wait as safe events holding a context reference, then
// end in the same release path. A new step must first clear the old one through cancel_step_mode.
// A delayed state event also holds a reference, dropped when it fires or is cancelled.
unsigned long state_event_delay_us = 500000;

bool is_reverse_mode(int mode) {
    return (mode >= ResumeModeReverseResume && mode <= ResumeModeReverseStepOut) ||
           mode == ResumeModeReverseStepOverRange || mode == ResumeModeReverseStepIntoRange ||
           mode == ResumeModeReverseUntilActive;
}

// Frees the ID strings but keeps the array and its capacity for the next hit. Slot 0 becomes NULL
// so that the list stays terminated when empty; an array that was never allocated is left alone.
void free_hit_bp_ids(RunCtrlContextInfo *ext) {
    for (unsigned i = 0; i < ext->hit_bp_count; i++)
        loc_free(ext->hit_bp_ids[i]);
    if (ext->hit_bp_ids != nullptr)
        ext->hit_bp_ids[0] = nullptr;
    ext->hit_bp_count = 0;
}

void add_hit_bp_id(RunCtrlContextInfo *ext, const char *id) {
    for (unsigned i = 0; i < ext->hit_bp_count; i++) {
        if (strcmp(ext->hit_bp_ids[i], id) == 0)
            return;
    }
    // Room is needed for the new ID and the terminating NULL. With capacity 8, a count of 6 still
    // fits (slots 6 and 7), while a count of 7 needs 9 slots and grows the array to 16.
    if (ext->hit_bp_capacity < ext->hit_bp_count + 2) {
        ext->hit_bp_capacity += 8;
        ext->hit_bp_ids = static_cast<char **>(
            loc_realloc(ext->hit_bp_ids, sizeof(char *) * ext->hit_bp_capacity));
    }
    ext->hit_bp_ids[ext->hit_bp_count++] = loc_strdup(id);
    ext->hit_bp_ids[ext->hit_bp_count] = nullptr;
}

int suspend_thread(DebugContext *ctx, DebugContext *trigger, const char *bp_id, int skip_prologue,
                   bool by_breakpoint) {
    RunCtrlContextInfo *ext = run_ctrl_ext(ctx);
    if (ctx->exited)
        return 0;
    // Only the thread that hit the breakpoint records its ID; others in the tree are stopped
    // without one. An intercepted thread keeps the list it was reported with.
    if (by_breakpoint && !ext->intercepted && bp_id != nullptr && ctx == trigger)
        add_hit_bp_id(ext, bp_id);
    // A stopped thread needs no stop request: marking it and posting the pass is enough. With
    // skip_prologue the mark is skip_prologue_request instead of pending_intercept, so no
    // immediate interception is asked for.
    if (ctx->stopped) {
        if (ext->intercepted)
            return 0;
        if (!by_breakpoint)
            ctx->pending_intercept = 1;
        else if (skip_prologue)
            ext->skip_prologue_request = 1;
        else
            ctx->pending_intercept = 1;
        run_ctrl_post_pass();
        return 0;
    }
    if (ctx->exiting)
        return 0;
    if (!by_breakpoint || !skip_prologue)
        ctx->pending_intercept = 1;
    else
        ext->skip_prologue_request = 1;
    // The mark is set before the stop is requested, so it survives a failing context_stop. With
    // safe_step_active set no request is made; that flag is cleared when the thread's next stop is
    // handled.
    if (!ext->safe_step_active && context_stop(ctx) < 0)
        return -1;
    return 0;
}

int suspend_tree(DebugContext *ctx, DebugContext *trigger, const char *bp_id, int skip_prologue,
                 bool by_breakpoint) {
    if (ctx->exited)
        return 0;
    if (context_has_state(ctx))
        return suspend_thread(ctx, trigger, bp_id, skip_prologue, by_breakpoint);
    for (LINK *l = ctx->children.next; l != &ctx->children; l = l->next) {
        DebugContext *child = cldl2ctxp(l);
        if (!child->exited)
            suspend_tree(child, trigger, bp_id, skip_prologue, by_breakpoint);
    }
    return 0;
}

// Runs as the delayed event of set_context_state_name and owns the reference taken there. An
// exited or intercepted context gets no event, but the reference is dropped in either case, and
// last, because the context may not outlive it.
void notify_state_change(void *arg) {
    auto *ctx = static_cast<DebugContext *>(arg);
    RunCtrlContextInfo *ext = run_ctrl_ext(ctx);
    if (!ctx->exited && !ext->intercepted)
        send_event_context_state_changed(ctx);
    ext->state_event_pending = 0;
    context_unlock(ctx);
}

// Terminate or detach of one context, and of its children when it cannot do it itself.
void end_context_tree(DebugContext *ctx, int mode) {
    if (ctx->exited)
        return;
    RunCtrlContextInfo *ext = run_ctrl_ext(ctx);
    bool can = context_can_resume(ctx, mode) != 0;
    // An intercepted context that cannot take a terminate itself is still released, with
    // stepping_mode 0. In the remaining cases the request is passed on to the children.
    if (can || (mode == ResumeModeTerminate && ext->intercepted)) {
        // This call zeroes stepping_mode, so it must come before the new mode is stored; the
        // release comes last so that the pass it posts finds the mode in place.
        cancel_step_mode(ctx);
        ctx->pending_intercept = 0;
        ext->stepping_mode = can ? mode : 0;
        resume_context_tree(ctx);
        return;
    }
    for (LINK *l = ctx->children.next; l != &ctx->children; l = l->next)
        end_context_tree(cldl2ctxp(l), mode);
}

int queue_end(DebugContext *ctx, SafeEventCallback callback) {
    if (ctx == nullptr) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    if (ctx->exited) {
        errno = ERR_ALREADY_EXITED;
        return -1;
    }
    context_lock(ctx);
    post_safe_event(ctx, callback, ctx);
    return 0;
}

// Carries the first error found during the parse; it is handed on as arg through both callbacks,
// so nested instances share it.
struct StatusCheck {
    const char *error; // temporary memory
};

void status_member(InputStream *inp, const char *name, void *arg);

void status_instance(InputStream *inp, void *arg) {
    if (json_peek(inp) == '{')
        json_read_struct(inp, status_member, arg);
    else
        json_skip_object(inp);
}

// Recurses through status_instance for the elements of Instances, so an error nested in an
// instance is found too. Other members and values of an unexpected type are skipped, since a value
// must be consumed before the next member can be read.
void status_member(InputStream *inp, const char *name, void *arg) {
    auto *st = static_cast<StatusCheck *>(arg);
    if (strcmp(name, "Error") == 0 && json_peek(inp) == '"') {
        char *text = json_read_alloc_string(inp);
        if (st->error == nullptr && text != nullptr)
            st->error = tmp_strdup(text);
        loc_free(text);
    } else if (strcmp(name, "Instances") == 0 && json_peek(inp) == '[') {
        json_read_array(inp, status_instance, arg);
    } else {
        json_skip_object(inp);
    }
}

} // namespace

int continue_debug_context(DebugContext *ctx, Channel *channel, int mode, int count,
                           uint64_t range_start, uint64_t range_end) {
    RunCtrlContextInfo *ext = run_ctrl_ext(ctx);
    bool has_state = context_has_state(ctx) != 0;
    if (ctx->exited) {
        errno = ERR_ALREADY_EXITED;
        return -1;
    }
    if (has_state && !ext->intercepted) {
        errno = ERR_ALREADY_RUNNING;
        return -1;
    }
    if (count < 1) {
        errno = EINVAL;
        return -1;
    }
    DebugContext *grp = context_get_group(ctx, CONTEXT_GROUP_RUN_CONTROL);
    if (grp != nullptr)
        run_ctrl_ext(grp)->reverse_direction = is_reverse_mode(mode) ? 1 : 0;
    if (has_state) {
        // Zeroes the step fields, so it has to precede the assignments below. It leaves
        // step_error_report alone, which is why the old report is released separately.
        cancel_step_mode(ctx);
        release_error_report(ext->step_error_report);
        ext->step_error_report = nullptr;
        // Plain resumes, detach and terminate are not steps and lock no channel. The lock taken
        // here is undone by cancel_step_mode.
        if (mode != ResumeModeResume && mode != ResumeModeReverseResume &&
            mode != ResumeModeDetach && mode != ResumeModeTerminate && channel != nullptr) {
            ext->stepping_channel = channel;
            channel_lock_with_msg(channel, "RunControl");
        }
        ext->step_stop_reason = nullptr;
        ext->stepping_mode = mode;
        ext->steps_left = count;
        ext->into_hidden = 0;
        ext->range_is_hidden = 0;
        ext->range_start = range_start;
        ext->range_end = range_end;
    }
    resume_context_tree(ctx);
    return 0;
}

int resume_context_tree(DebugContext *ctx) {
    if (!context_has_state(ctx)) {
        for (LINK *l = ctx->children.next; l != &ctx->children; l = l->next) {
            DebugContext *child = cldl2ctxp(l);
            if (!child->exited)
                resume_context_tree(child);
        }
        return 0;
    }
    if (!run_ctrl_ext(ctx)->intercepted)
        return 0;
    DebugContext *grp = context_get_group(ctx, CONTEXT_GROUP_RUN_CONTROL);
    // The group is collected first because the number released decides between the two resumed
    // events.
    std::vector<DebugContext *> released;
    for (LINK *l = context_root.next; l != &context_root; l = l->next) {
        DebugContext *c = ctxl2ctxp(l);
        RunCtrlContextInfo *ext = run_ctrl_ext(c);
        if (!ext->intercepted || context_get_group(c, CONTEXT_GROUP_RUN_CONTROL) != grp)
            continue;
        ext->intercepted = 0;
        ext->skip_prologue_request = 0;
        free_hit_bp_ids(ext);
        run_ctrl_notify_released(c);
        released.push_back(c);
    }
    if (released.size() == 1)
        send_event_context_resumed(released[0]);
    else if (released.size() > 1)
        send_event_container_resumed(released.data(), static_cast<int>(released.size()));
    // Withdraws a contextStateChanged still waiting from before the interception. This may drop a
    // context reference, so it comes after the events have used the pointers.
    for (DebugContext *c : released)
        run_ctrl_cancel_state_event(c);
    run_ctrl_post_pass();
    return 0;
}

int suspend_debug_context(DebugContext *ctx) {
    return suspend_tree(ctx, nullptr, nullptr, 0, false);
}

int suspend_by_breakpoint(DebugContext *ctx, DebugContext *trigger, const char *bp_id,
                          int skip_prologue) {
    return suspend_tree(ctx, trigger, bp_id, skip_prologue, true);
}

int terminate_debug_context(DebugContext *ctx) {
    return queue_end(ctx, event_terminate);
}

int detach_debug_context(DebugContext *ctx) {
    return queue_end(ctx, event_detach);
}

void event_terminate(void *arg) {
    auto *ctx = static_cast<DebugContext *>(arg);
    end_context_tree(ctx, ResumeModeTerminate);
    context_unlock(ctx);
}

void event_detach(void *arg) {
    auto *ctx = static_cast<DebugContext *>(arg);
    end_context_tree(ctx, ResumeModeDetach);
    context_unlock(ctx);
}

// Makes the failed resume look like a new stop by exception: pending_intercept asks the pass to
// intercept the thread, and run_ctrl_stop_reason finds the text in exception_text. A container has
// no state to stop, so it is only logged.
void resume_error(DebugContext *ctx, int error) {
    print_trace(LOG_ALWAYS, "Cannot resume context %s: %s", ctx->id, errno_to_str(error));
    if (!context_has_state(ctx))
        return;
    RunCtrlContextInfo *ext = run_ctrl_ext(ctx);
    int err =
        set_errno(error, ext->return_bp != nullptr ? "Cannot continue stepping" : "Cannot resume");
    ctx->signal = 0;
    ctx->stopped = 1;
    ctx->stopped_by_breakpoint = 0;
    ctx->hardware_hits = nullptr;
    ctx->pending_intercept = 1;
    ctx->stopped_by_exception = 1;
    loc_free(ctx->exception_text);
    ctx->exception_text = loc_strdup(errno_to_str(err));
}

void get_current_pc(DebugContext *ctx) {
    RunCtrlContextInfo *ext = run_ctrl_ext(ctx);
    ext->cached_pc = 0;
    ext->pc_error = 0;
    RegisterDefinition *def = get_PC_definition(ctx);
    if (def == nullptr) {
        ext->pc_error = set_errno(ERR_OTHER, "Program counter register not found");
        return;
    }
    // A running thread's registers can be read only if register_access allows it; otherwise the
    // caller finds ERR_IS_RUNNING in pc_error and cached_pc stays 0.
    if ((ctx->register_access & REG_ACCESS_RD_RUNNING) == 0 && !ctx->stopped &&
        context_has_state(ctx)) {
        ext->pc_error = ERR_IS_RUNNING;
        return;
    }
    uint8_t buf[8] = {};
    size_t size = def->size < sizeof(buf) ? def->size : sizeof(buf);
    if (context_read_reg(ctx, def, 0, size, buf) < 0) {
        ext->pc_error = errno;
        return;
    }
    bool big = (def->flags & REGDEF_BIG_ENDIAN) != 0;
    uint64_t pc = 0;
    // Builds the value from its lowest byte up. Little-endian bytes 78 56 34 12 give 0x12345678;
    // in big-endian order the same PC is stored 12 34 56 78, and i = 0 picks buf[3] = 0x78.
    for (size_t i = 0; i < size; i++)
        pc |= static_cast<uint64_t>(buf[big ? size - 1 - i : i]) << (8 * i);
    ext->cached_pc = pc;
}

int is_intercepted(DebugContext *ctx) {
    return run_ctrl_ext(ctx)->intercepted;
}

int get_stepping_mode(DebugContext *ctx) {
    return run_ctrl_ext(ctx)->stepping_mode;
}

// Hands out the record's own array; its strings are freed when the context is released, so callers
// must not keep them.
char **get_context_breakpoint_ids(DebugContext *ctx) {
    RunCtrlContextInfo *ext = run_ctrl_ext(ctx);
    return ext->intercepted && ext->hit_bp_count > 0 ? ext->hit_bp_ids : nullptr;
}

const char *get_context_state_name(DebugContext *ctx) {
    RunCtrlContextInfo *ext = run_ctrl_ext(ctx);
    if (ext->intercepted)
        return run_ctrl_stop_reason(ctx);
    return ext->custom_state_name != nullptr ? ext->custom_state_name : "Running";
}

void set_context_state_name(DebugContext *ctx, const char *name) {
    RunCtrlContextInfo *ext = run_ctrl_ext(ctx);
    const char *old = ext->custom_state_name;
    // Nothing is done when the name stays the same, NULL to NULL included. That also covers a
    // caller passing back the current pointer, which the loc_free below would invalidate.
    if (name == nullptr ? old == nullptr : old != nullptr && strcmp(old, name) == 0)
        return;
    loc_free(ext->custom_state_name);
    ext->custom_state_name = name != nullptr ? loc_strdup(name) : nullptr;
    if (ext->intercepted)
        return;
    // The new reference is taken first, as cancelling drops the one held by the old event.
    // Cancelling and posting again restarts the delay: changes at 0 and 300 ms give one event at
    // 800 ms with the default.
    context_lock(ctx);
    run_ctrl_cancel_state_event(ctx);
    ext->state_event_pending = 1;
    post_event_with_delay(notify_state_change, ctx, state_event_delay_us);
}

// The pending flag and the reference go together: without the check, a call with no event
// scheduled would drop a reference that was not taken for it.
void run_ctrl_cancel_state_event(DebugContext *ctx) {
    RunCtrlContextInfo *ext = run_ctrl_ext(ctx);
    if (!ext->state_event_pending)
        return;
    cancel_event(notify_state_change, ctx, 0);
    ext->state_event_pending = 0;
    context_unlock(ctx);
}

void run_ctrl_set_state_event_delay(unsigned long delay_us) {
    state_event_delay_us = delay_us;
}

void cancel_step_mode(DebugContext *ctx) {
    RunCtrlContextInfo *ext = run_ctrl_ext(ctx);
    const RunControlHooks *hooks = run_control_hooks();
    if (ext->stepping_channel != nullptr) {
        channel_unlock_with_msg(ext->stepping_channel, "RunControl");
        ext->stepping_channel = nullptr;
    }
    // The pointer is cleared even when no hook is installed to destroy the object, here and for
    // line_area, so a second call finds nothing to do.
    if (ext->return_bp != nullptr) {
        if (hooks->destroy_eventpoint != nullptr)
            hooks->destroy_eventpoint(ext->return_bp);
        ext->return_bp = nullptr;
    }
    if (ext->line_area != nullptr) {
        if (hooks->free_code_area != nullptr)
            hooks->free_code_area(ext->line_area);
        ext->line_area = nullptr;
    }
    loc_free(ext->anchor_func_id);
    loc_free(ext->out_of_func_id);
    ext->anchor_func_id = ext->out_of_func_id = nullptr;
    ext->step_cycles = 0;
    ext->reverse_line_count = 0;
    ext->steps_left = 0;
    ext->into_hidden = 0;
    ext->range_is_hidden = 0;
    ext->range_start = ext->range_end = 0;
    ext->anchor_frame_address = 0;
    ext->return_bp_address = 0;
    ext->anchor_inline_level = 0;
    ext->anchor_frame_known = 0;
    ext->next_resume_mode = 0;
    ext->stepping_mode = 0;
}

int check_step_breakpoint(DebugContext *ctx) {
    RunCtrlContextInfo *ext = run_ctrl_ext(ctx);
    const RunControlHooks *hooks = run_control_hooks();
    if (ext->return_bp == nullptr || hooks->get_breakpoint_status == nullptr)
        return 0;
    char *status = hooks->get_breakpoint_status(ext->return_bp);
    if (status == nullptr)
        return 0;
    StatusCheck st = {nullptr};
    ByteArrayInputStream buf;
    InputStream *inp = create_byte_array_input_stream(&buf, status, strlen(status));
    Trap trap;
    // Malformed JSON ends the parse through the trap, so control comes back here and status is
    // freed on both paths.
    bool ok = trap_run(&trap, [&] {
        if (json_peek(inp) == '{')
            json_read_struct(inp, status_member, &st);
        else
            json_skip_object(inp);
    });
    loc_free(status);
    if (!ok) {
        errno = trap.error;
        return -1;
    }
    if (st.error != nullptr) {
        errno = set_errno(ERR_OTHER, st.error);
        return -1;
    }
    return 0;
}
