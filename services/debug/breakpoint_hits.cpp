// Breakpoint hits: deciding at the stop, conditions and value compares in the passes, hit counts,
// StopGroup and Temporary, the step over a software breakpoint, and the eventpoint API.
#include "services/debug/breakpoint_hits.h"

#include <cerrno>
#include <cstring>

#include "framework/cache.h"
#include "framework/channel.h"
#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/streams.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/debug/breakpoint_instances.h"
#include "services/debug/breakpoint_locations.h"
#include "services/debug/context_query_service.h"
#include "services/debug/run_ctrl_ops.h"
#include "services/debug/safe_events.h"
#include "system/linux/linux_memory.h"

namespace {

// The first step counts as retry 1 (see skip_breakpoint), so a thread that does not leave its
// address is stepped 100 times in all: once, and then 99 more while the counter climbs from 1 to
// 100. After that the step-over is given up with a trace line.
constexpr int SKIP_RETRIES_MAX = 100;

inline BreakpointHitCount *link_bp2hc(LINK *l) {
    return link_owner(BreakpointHitCount, link_bp, l);
}
inline BreakpointHitCount *link_ctx2hc(LINK *l) {
    return link_owner(BreakpointHitCount, link_ctx, l);
}

// Unlinks the counter from both its lists before freeing it, so a loop that frees counters must
// read the list head again each time instead of keeping a next pointer.
void free_hit_count(BreakpointHitCount *hc) {
    list_remove(&hc->link_bp);
    list_remove(&hc->link_ctx);
    loc_free(hc);
}

// One counter stands for one pair of breakpoint and group. It is found by a linear walk of the
// breakpoint's list, or made with count 1 and linked both there and in the group's extension, so
// that whichever of the two goes first can free it.
BreakpointHitCount *count_hit(BreakpointRecord *bp, DebugContext *grp) {
    for (LINK *l = bp->link_hits.next; l != &bp->link_hits; l = l->next) {
        BreakpointHitCount *hc = link_bp2hc(l);
        if (hc->ctx == grp) {
            hc->count++;
            return hc;
        }
    }
    auto *hc = static_cast<BreakpointHitCount *>(loc_alloc_zero(sizeof(BreakpointHitCount)));
    hc->ctx = grp;
    hc->count = 1;
    list_add_first(&hc->link_bp, &bp->link_hits);
    list_add_first(&hc->link_ctx, &bp_ext(grp)->link_hits);
    return hc;
}

// The list is an array of strings closed by a null pointer. A null text, such as a context without
// a name, matches nothing.
bool list_has(char **list, const char *text) {
    if (text == nullptr)
        return false;
    for (char **p = list; *p != nullptr; p++) {
        if (strcmp(*p, text) == 0)
            return true;
    }
    return false;
}

// How the hits of one stop are decided: wait for a pass, or at once; with conditions to
// evaluate at once when nothing else makes them wait.
struct HitDecision {
    // Once set it stays set for the whole stop: one hit that has to wait makes the request's other
    // entries wait with it.
    bool wait;
    bool conditions;
};

// Adds a hit to the request and updates the decision for the stop. An entry is added even when the
// hit turns out not to apply; it then simply keeps triggered at 0, or is judged again by
// evaluate_condition in the pass.
void add_entry(EvaluationRequest *req, DebugContext *thread, BreakpointRecord *bp,
               BreakInstruction *bi, HitDecision *d) {
    for (int i = 0; i < req->condition_cnt; i++) {
        ConditionEvaluation *e = &req->conditions[i];
        // A cancelled entry is no duplicate: its thread has run since, so a new hit at the same
        // place is a separate one.
        if (e->ctx == thread && e->bp == bp && e->bi == bi && !e->cancelled)
            return;
    }
    if (req->condition_cnt == req->condition_max) {
        // Growing may move the array, so a pointer to an entry must not be kept across a call that
        // can add one.
        req->condition_max += 4;
        req->conditions = static_cast<ConditionEvaluation *>(
            loc_realloc(req->conditions, sizeof(ConditionEvaluation) * req->condition_max));
    }
    ConditionEvaluation *e = &req->conditions[req->condition_cnt++];
    *e = ConditionEvaluation{thread, bp, bi, 0, 0, 0};
    // This reference keeps the thread's context alive while the entry exists; release_entries
    // gives it back.
    context_lock(thread);
    if (d->wait || !bp->enabled || bp->client_cnt == 0 || !check_context_ids_condition(bp, thread))
        return;
    // StopGroup, Temporary and value compares need the pass's finishing steps; a Condition alone
    // can be evaluated at the stop.
    if (bp->stop_group != nullptr || bp->temporary || bi->prev_value != nullptr) {
        d->wait = true;
        return;
    }
    if (bp->condition != nullptr) {
        d->conditions = true;
        return;
    }
    // Reached only by a plain hit that passed the filters; done_condition_evaluation needs nothing
    // more to count it.
    e->triggered = 1;
}

// An instance can carry references from several groups. Only those of the request's own group are
// taken, so a hit is counted for the group whose thread stopped.
void add_refs_of(EvaluationRequest *req, DebugContext *thread, BreakInstruction *bi,
                 HitDecision *d) {
    for (int i = 0; i < bi->refs_cnt; i++) {
        if (bi->refs[i].ctx == req->ctx)
            add_entry(req, thread, bi->refs[i].bp, bi, d);
    }
}

// Turns the stop into an exception stop with a readable reason. The context owns its exception
// text, so the old one is freed before the copy is stored.
void set_exception(DebugContext *ctx, int err, const char *what) {
    int e = set_errno(err, what);
    ctx->pending_intercept = 1;
    ctx->stopped_by_exception = 1;
    loc_free(ctx->exception_text);
    ctx->exception_text = loc_strdup(errno_to_str(e));
}

// The canonical instance of a one-byte execution breakpoint at the thread's PC, or NULL.
int instance_at_pc(DebugContext *ctx, BreakInstruction **bi) {
    *bi = nullptr;
    uint64_t pc = 0;
    if (get_PC(ctx, &pc) < 0)
        return -1;
    // Instances in memory are filed under their canonical context and address, so the PC must be
    // translated before the lookup. Finding nothing is a success with a null instance; -1 means
    // that the PC could not be read or translated.
    DebugContext *cctx = nullptr;
    uint64_t caddr = 0;
    if (context_get_canonical_addr(ctx, pc, &cctx, &caddr, nullptr, nullptr) < 0)
        return -1;
    *bi = find_instruction(cctx, 0, caddr, 1, CTX_BP_ACCESS_INSTRUCTION);
    return 0;
}

void safe_restore_breakpoint(void *arg);

// Leaves errno as it was, whatever is_all_stopped does to it.
bool stop_group_stopped(DebugContext *ctx) {
    int saved = errno;
    bool r = is_all_stopped(ctx) != 0;
    errno = saved;
    return r;
}

// Lifts the breakpoint and starts one single step. It runs for the first attempt, and again from
// safe_restore_breakpoint when a step left the thread where it was.
void safe_skip_breakpoint(void *arg) {
    auto *ctx = static_cast<DebugContext *>(arg);
    ContextExtensionBP *e = bp_ext(ctx);
    // Posted before any early return or failure, so the restore follows on every path. It is the
    // restore that clears stepping_over, lowers skip_cnt and drops the thread reference.
    post_safe_event(ctx, safe_restore_breakpoint, ctx);
    // Tells the restore that no step has run yet; without this a retry would see the value left by
    // the step before.
    e->step_started = 0;
    if (ctx->exited || ctx->exiting || is_intercepted(ctx))
        return;
    BreakInstruction *bi = e->stepping_over;
    int err = 0;
    // The instance may already be out of memory, lifted by an earlier attempt or by another thread
    // that is stepping over it.
    if (bi->planted && remove_instruction(bi) < 0)
        err = errno;
    if (err == 0) {
        if (safe_context_single_step(ctx) < 0)
            err = errno;
        else
            e->step_started = 1;
    }
    // The thread could not be moved past the breakpoint. It is left stopped with an exception, and
    // the breakpoint marks are cleared so that the stop is not taken for a hit.
    if (err != 0) {
        ctx->signal = 0;
        ctx->stopped = 1;
        ctx->stopped_by_breakpoint = 0;
        ctx->hardware_hits = nullptr;
        set_exception(ctx, err, "Cannot step over breakpoint");
    }
}

// Ends a step-over, or repeats it. When the step ran but the PC still translates to the
// breakpoint's place, the instruction has not been passed, and putting the breakpoint back now
// would only trap the thread again.
void safe_restore_breakpoint(void *arg) {
    auto *ctx = static_cast<DebugContext *>(arg);
    ContextExtensionBP *e = bp_ext(ctx);
    BreakInstruction *bi = e->stepping_over;
    // Only a step that really ran can have left the thread on the breakpoint; without one
    // (the thread was intercepted meanwhile, or exited) the step-over simply ends.
    if (e->step_started && !ctx->exiting && ctx->stopped && !ctx->stopped_by_exception) {
        uint64_t pc = 0;
        DebugContext *cctx = nullptr;
        uint64_t caddr = 0;
        if (get_PC(ctx, &pc) == 0 &&
            context_get_canonical_addr(ctx, pc, &cctx, &caddr, nullptr, nullptr) == 0 &&
            cctx == bi->cb.ctx && caddr == bi->cb.address) {
            if (e->skip_retries < SKIP_RETRIES_MAX) {
                e->skip_retries++;
                // This call posts a new restore, so returning here leaves stepping_over, skip_cnt
                // and the thread reference in force for the next round.
                safe_skip_breakpoint(ctx);
                return;
            }
            print_trace(LOG_ALWAYS, "Skip breakpoint error: wrong PC %#lx",
                        static_cast<unsigned long>(pc));
        }
    }
    e->stepping_over = nullptr;
    e->skip_retries = 0;
    e->step_started = 0;
    bi->skip_cnt--;
    // Several threads may be stepping over the same instance, and only the last to finish puts it
    // back. An instance that lost its validity or its references meanwhile, is planted already, or
    // whose memory context is going away, is left alone.
    if (bi->skip_cnt == 0 && bi->valid && bi->refs_cnt > 0 && !bi->planted &&
        !bi->cb.ctx->exiting && !bi->cb.ctx->exited) {
        // Removal cleared saved_size, so the size from before the lift is handed over; otherwise
        // the replanting would look like a status change.
        replant_lifted_instruction(bi, e->lifted_size);
    }
    // Comes last because it may drop the final reference to the thread.
    context_unlock(ctx);
}

// Gives back the thread references but keeps the array itself, which the next hits of the group
// reuse.
void release_entries(EvaluationRequest *req) {
    for (int i = 0; i < req->condition_cnt; i++)
        context_unlock(req->conditions[i].ctx);
    req->condition_cnt = 0;
}

} // namespace

uint32_t breakpoint_hit_count(BreakpointRecord *bp, DebugContext *grp) {
    uint32_t n = 0;
    for (LINK *l = bp->link_hits.next; l != &bp->link_hits; l = l->next) {
        BreakpointHitCount *hc = link_bp2hc(l);
        if (hc->ctx == grp)
            n += hc->count;
    }
    return n;
}

void free_breakpoint_hit_counts(BreakpointRecord *bp) {
    while (!list_is_empty(&bp->link_hits))
        free_hit_count(link_bp2hc(bp->link_hits.next));
}

void free_context_hit_counts(DebugContext *grp) {
    LINK *head = &bp_ext(grp)->link_hits;
    while (!list_is_empty(head))
        free_hit_count(link_ctx2hc(head->next));
}

// Filters that are not set let the hit through, and those that are set must all accept it. The
// breakpoint's own context may be the thread or its memory group, while IDs and names may match
// either the thread or its process.
int check_context_ids_condition(BreakpointRecord *bp, DebugContext *thread) {
    DebugContext *prs = thread->process;
    if (bp->ctx != nullptr && bp->ctx != thread &&
        bp->ctx != context_get_group(thread, CONTEXT_GROUP_MEMORY)) {
        return 0;
    }
    if (bp->context_ids != nullptr && !list_has(bp->context_ids, thread->id) &&
        (prs == nullptr || prs == thread || !list_has(bp->context_ids, prs->id))) {
        return 0;
    }
    if (bp->context_names != nullptr && !list_has(bp->context_names, thread->name) &&
        (prs == nullptr || !list_has(bp->context_names, prs->name))) {
        return 0;
    }
    // run_context_query gets only the thread and works on the query parsed just before, so the two
    // calls belong together. A query that does not parse makes the hit not apply.
    if (bp->ctx_query != nullptr &&
        (parse_context_query(bp->ctx_query) < 0 || !run_context_query(thread))) {
        return 0;
    }
    return 1;
}

// Collects the hits of a stopped thread, first the instance at its PC and then its hardware hits,
// and either settles them here or leaves the whole request to a pass.
void evaluate_breakpoint(DebugContext *ctx) {
    DebugContext *grp = context_get_group(ctx, CONTEXT_GROUP_BREAKPOINT);
    if (grp == nullptr)
        return;
    EvaluationRequest *req = get_evaluation_request(grp);
    // With a pass posted, active or running, the entries may already be in use by it, so a new hit
    // joins them instead of being decided here.
    HitDecision d = {req->posted || req->active || is_pass_client_running(), false};
    // Entries below this index belong to earlier hits; only those from here on come from this
    // stop.
    int first = req->condition_cnt;
    if (ctx->stopped_by_breakpoint) {
        BreakInstruction *bi = nullptr;
        if (instance_at_pc(ctx, &bi) < 0) {
            set_exception(ctx, errno, "Cannot evaluate breakpoint");
        } else if (bi != nullptr) {
            add_refs_of(req, ctx, bi, &d);
        }
    }
    for (ContextBreakpoint **h = ctx->hardware_hits; h != nullptr && *h != nullptr; h++)
        add_refs_of(req, ctx, cb2bi(*h), &d);
    if (req->condition_cnt == first && !req->posted && !req->active)
        return;
    // A hit whose Condition is false lets the thread go on without a re-planting pass.
    if (!d.wait && d.conditions && !evaluate_conditions_at_stop(req, first))
        d.wait = true;
    if (d.wait) {
        queue_evaluation_request(req);
        return;
    }
    // finish_condition_evaluation is not needed on this path, because a hit with StopGroup or
    // Temporary that applies has already forced the wait.
    done_condition_evaluation(req);
    // With a pass pending, the changed status is left for that pass to report.
    for (int i = 0; i < req->condition_cnt; i++) {
        BreakpointRecord *bp = req->conditions[i].bp;
        if (bp->status_changed && !is_replant_pending())
            notify_breakpoint_status(bp);
    }
    release_entries(req);
}

// Judges one entry in the order filters, Condition, value compare; each step runs only if the one
// before left the hit standing. An evaluation error counts as a hit, so that the thread stops and
// the user sees the error.
void evaluate_condition(EvaluationRequest *req, int index) {
    ConditionEvaluation *e = &req->conditions[index];
    BreakpointRecord *bp = e->bp;
    BreakInstruction *bi = e->bi;
    DebugContext *thread = e->ctx;
    int err = 0;
    bool counts = true;
    if (e->cancelled || !bp->enabled || bp->client_cnt == 0 ||
        !check_context_ids_condition(bp, thread)) {
        counts = false;
    } else {
        if (bp->condition != nullptr) {
            int value = 0;
            if (breakpoint_condition_value(thread, bp->condition, &value) < 0)
                err = errno;
            else
                counts = value != 0;
        }
        if (err == 0 && counts && bi->prev_value != nullptr) {
            size_t n = static_cast<size_t>(bi->cb.length);
            if (context_read_mem(thread, bi->cb.address, bi->new_value, n) < 0) {
                err = errno;
            } else if (bi->bit_size == 0) {
                counts = memcmp(bi->prev_value, bi->new_value, n) != 0;
            } else {
                counts = false;
                // Compares only the watched bits, numbered from the low bit of the first byte.
                // With bit_offs 6 and bit_size 4 these are bits 6 and 7 of byte 0 and bits 0 and 1
                // of byte 1. Bits beyond the bytes read are ignored.
                for (int b = bi->bit_offs; b < bi->bit_offs + bi->bit_size && !counts; b++) {
                    size_t byte = static_cast<size_t>(b / 8);
                    if (byte < n)
                        counts = ((bi->prev_value[byte] ^ bi->new_value[byte]) >> (b % 8)) & 1;
                }
            }
        }
        // A cache miss is not a failed condition. It is raised before anything is recorded in the
        // entry.
        if (err != 0 && get_error_code(err) == ERR_CACHE_MISS)
            exception(err);
    }
    Channel *c = cache_channel();
    // When the channel has closed, an error says nothing about the condition, so it is dropped and
    // the hit does not trigger.
    if (err == 0 || (c != nullptr && is_channel_closed(c))) {
        if (counts && err == 0)
            e->triggered = 1;
        err = 0;
    } else {
        e->triggered = 1;
    }
    if (cache_miss_count() == 0) {
        ErrorReport *report = get_error_report(err);
        // The new report is either released here or handed over to the instance. The status is
        // marked as changed only if the error differs from the last one.
        if (compare_error_reports(report, bi->condition_error)) {
            release_error_report(report);
        } else {
            release_error_report(bi->condition_error);
            bi->condition_error = report;
            bp->status_changed = 1;
        }
    }
}

// Counts each triggered hit of a thread that is still alive, then lets the callback or a
// suspension act on it.
void done_condition_evaluation(EvaluationRequest *req) {
    for (int i = 0; i < req->condition_cnt; i++) {
        ConditionEvaluation *e = &req->conditions[i];
        if (e->ctx->exiting || e->ctx->exited || !e->triggered)
            continue;
        BreakpointRecord *bp = e->bp;
        BreakpointHitCount *hc = count_hit(bp, req->ctx);
        bp->status_changed = 1;
        // The current hit is already in the count. With IgnoreCount 2, hits 1 and 2 end here and
        // hit 3 goes on.
        if (hc->count <= bp->ignore_count)
            continue;
        if (bp->event_cb != nullptr) {
            DebugContext *thread = e->ctx;
            bp->event_cb(thread, bp->event_arg);
            continue; // the callback may have added entries (and moved the array)
        }
        // Marks the entry for finish_condition_evaluation. With a StopGroup the suspensions are
        // made there too, so the hitting thread is not suspended here.
        e->stop = 1;
        if (bp->stop_group == nullptr)
            suspend_by_breakpoint(e->ctx, e->ctx, bp->id, bp->skip_prologue);
    }
}

void finish_condition_evaluation(EvaluationRequest *req) {
    for (int i = 0; i < req->condition_cnt; i++) {
        // A copy, so that its values stay good even if a call below adds entries and moves the
        // array.
        ConditionEvaluation e = req->conditions[i];
        if (!e.stop)
            continue;
        if (e.bp->stop_group != nullptr) {
            for (char **p = e.bp->stop_group; *p != nullptr; p++) {
                // An ID that names no context now is passed over; the remaining ones are still
                // suspended.
                DebugContext *c = id2ctx(*p);
                if (c != nullptr)
                    suspend_by_breakpoint(c, e.ctx, e.bp->id, e.bp->skip_prologue);
            }
        }
        if (e.bp->temporary)
            release_breakpoint_owners(e.bp);
    }
    release_entries(req);
}

void clear_condition_evaluations(EvaluationRequest *req) {
    release_entries(req);
}

// Flags the entries instead of removing them, so the indexes a pass is working with stay valid.
// Outside a pass there is nothing to cancel, since hits decided at the stop have already been
// released.
void breakpoints_context_started(DebugContext *ctx, void *) {
    DebugContext *grp = context_get_group(ctx, CONTEXT_GROUP_BREAKPOINT);
    if (grp == nullptr)
        return;
    EvaluationRequest *req = bp_ext(grp)->request;
    if (req == nullptr || (!req->posted && !req->active))
        return;
    for (int i = 0; i < req->condition_cnt; i++) {
        if (req->conditions[i].ctx == ctx)
            req->conditions[i].cancelled = 1;
    }
}

int skip_breakpoint(DebugContext *ctx, int single_step) {
    (void)single_step;
    ContextExtensionBP *e = bp_ext(ctx);
    if (e->stepping_over != nullptr ||
        (!ctx->stopped_by_breakpoint && ctx->hardware_hits == nullptr) || ctx->exiting ||
        ctx->exited) {
        return 0;
    }
    BreakInstruction *bi = nullptr;
    if (instance_at_pc(ctx, &bi) < 0)
        return -1;
    // An instance with a planting error has nothing in memory to step over, so the thread may
    // resume directly.
    if (bi == nullptr || bi->planting_error != nullptr)
        return 0;
    // Keeps the breakpoint out of memory until each thread stepping over it is done;
    // safe_restore_breakpoint lowers it again.
    bi->skip_cnt++;
    e->stepping_over = bi;
    e->skip_retries = 1;
    // Removing the instance clears its saved_size, and the restore needs the old value.
    e->lifted_size = bi->saved_size;
    // The thread must outlive the posted events; the matching unlock is at the end of
    // safe_restore_breakpoint.
    context_lock(ctx);
    // With the rest of the stop group already at rest and no safe event ahead of it, the lift
    // and the step start at once. The restore's safe event is posted before the step and holds
    // a run-control lock, so no other thread of the group resumes until the breakpoint is back.
    if (!is_safe_event_queued() && stop_group_stopped(ctx)) {
        safe_skip_breakpoint(ctx);
        return 1;
    }
    post_safe_event(ctx, safe_skip_breakpoint, ctx);
    return 1;
}

int is_skipping_breakpoint(DebugContext *ctx) {
    return bp_ext(ctx)->stepping_over != nullptr;
}

BreakpointRecord *create_eventpoint(const char *location, DebugContext *ctx,
                                    EventpointCallback callback, void *arg) {
    ByteArrayOutputStream buf;
    OutputStream *out = create_byte_array_output_stream(&buf);
    // Attribute values are JSON text, so the location is written as a quoted and escaped string,
    // and the zero byte after it makes the buffer a C string. The attribute then takes over the
    // buffer.
    json_write_string(out, location);
    write_stream(out, 0);
    char *text = nullptr;
    size_t size = 0;
    get_byte_array_output_stream_data(&buf, &text, &size);
    auto *enabled = static_cast<BreakpointAttribute *>(loc_alloc_zero(sizeof(BreakpointAttribute)));
    enabled->name = loc_strdup("Enabled");
    enabled->value = loc_strdup("true");
    auto *loc = static_cast<BreakpointAttribute *>(loc_alloc_zero(sizeof(BreakpointAttribute)));
    loc->name = loc_strdup("Location");
    loc->value = text;
    enabled->next = loc;
    return create_eventpoint_ext(enabled, ctx, callback, arg);
}

BreakpointRecord *create_eventpoint_ext(BreakpointAttribute *attrs, DebugContext *ctx,
                                        EventpointCallback callback, void *arg) {
    auto *bp = static_cast<BreakpointRecord *>(loc_alloc_zero(sizeof(BreakpointRecord)));
    // Stands for an owning client: with a count of 0 the hit checks would treat the breakpoint as
    // not applying.
    bp->client_cnt = 1;
    if (ctx != nullptr) {
        bp->ctx = ctx;
        context_lock(ctx);
    }
    // Set before the breakpoint can be planted, so that its first hit already finds the callback.
    bp->event_cb = callback;
    bp->event_arg = arg;
    breakpoints_append_record(bp);
    set_breakpoint_attributes(bp, attrs);
    bp->id[0] = 0; // an eventpoint is never reachable by ID, whatever its attributes say
    replant_breakpoint(bp);
    return bp;
}

void destroy_eventpoint(BreakpointRecord *bp) {
    // From here on, pending hits that are still to be evaluated no longer apply.
    bp->client_cnt = 0;
    replant_breakpoint(bp);
    // With no instance and no pass to come, nothing else would ever free the record.
    if (bp->instruction_cnt == 0 && !is_replant_pending())
        notify_breakpoint_status(bp);
}
