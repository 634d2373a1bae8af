// The stack-sampling profiler class: samplers per (configuration, thread), the PC and stack
// buckets, the posted stack walk and the "Data" words of a read.
//
// Invariants of a StackSampler:
//  1. It is on its thread's list from configure until dispose; a disposed sampler is on no list
//     and has no channel.
//  2. busy is set from the moment a walk is posted until that walk ends; while it is set the
//     sampler holds a reference to its thread, and a disposed sampler is freed by the walk.
//  3. post_lock is set while the run-control lock taken when the walk was posted is held; the
//     walk's first run trades it for the exactly-once lock of its transaction.
//  4. data_words is the number of words the next read delivers: 3 plus the stack length for
//     every PC record.
#include "services/debug/profiler_sst.h"

#include <algorithm>
#include <cstring>

#include "framework/cache.h"
#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/json.h"
#include "framework/base64.h"
#include "framework/link.h"
#include "framework/myalloc.h"
#include "framework/streams.h"
#include "framework/trap.h"
#include "services/debug/profiler_service.h"
#include "services/debug/safe_events.h"
#include "services/debug/stack_trace_service.h"
#include "system/linux/linux_context.h"
#include "system/linux/linux_run_ctrl.h"

namespace {

constexpr unsigned BUCKETS = 511;
constexpr unsigned PC_RECORDS_GROWTH = 64;

struct SamplerStackRecord {
    SamplerStackRecord *next;
    unsigned cnt;
    // cnt addresses follow the record in the same allocation.
    uint64_t *addrs() { return reinterpret_cast<uint64_t *>(this + 1); }
};

struct SamplerPcRecord {
    uint64_t pc;
    SamplerStackRecord *stk;
    int count;
};

struct PcBucket {
    SamplerPcRecord *recs;
    unsigned cnt;
    unsigned max;
};

struct StackSampler {
    LINK link;
    DebugContext *ctx;
    Channel *channel;
    unsigned frame_cnt;
    PcBucket pc_buckets[BUCKETS];
    size_t data_words;
    SamplerStackRecord *stk_buckets[BUCKETS];
    int stop_requested;
    uint64_t pc;
    int disposed;
    int busy;
    int post_lock;
};

struct SamplerContextRecord {
    LINK samplers;
};

size_t ext_offset;
bool initialised = false;

// The return addresses of the sample being built, in temporary memory.
uint64_t *stk_buf;
size_t stk_buf_pos;

StackSampler *link2sampler(LINK *l) {
    return link_owner(StackSampler, link, l);
}

LINK *sampler_list(DebugContext *ctx) {
    LINK *l = &context_ext<SamplerContextRecord>(ctx, ext_offset)->samplers;
    if (l->next == nullptr)
        list_init(l);
    return l;
}

unsigned pc_bucket(uint64_t pc) {
    return static_cast<uint32_t>(pc >> 4) % BUCKETS;
}

unsigned stack_bucket(const uint64_t *addrs, size_t n) {
    uint32_t h = 0;
    for (size_t i = 0; i < n; i++)
        h = (h + static_cast<uint32_t>(addrs[i] >> 4)) % BUCKETS;
    return h;
}

void discard_samples(StackSampler *s) {
    for (PcBucket &b : s->pc_buckets) {
        loc_free(b.recs);
        b = PcBucket{};
    }
    s->data_words = 0;
    for (SamplerStackRecord *&head : s->stk_buckets) {
        while (head != nullptr) {
            SamplerStackRecord *next = head->next;
            loc_free(head);
            head = next;
        }
    }
}

SamplerStackRecord *find_stack(StackSampler *s, const uint64_t *addrs, size_t n) {
    SamplerStackRecord *&head = s->stk_buckets[stack_bucket(addrs, n)];
    for (SamplerStackRecord *r = head; r != nullptr; r = r->next) {
        if (r->cnt == n && memcmp(r->addrs(), addrs, n * sizeof(uint64_t)) == 0)
            return r;
    }
    auto *r = static_cast<SamplerStackRecord *>(
        loc_alloc(sizeof(SamplerStackRecord) + n * sizeof(uint64_t)));
    r->cnt = static_cast<unsigned>(n);
    memcpy(r->addrs(), addrs, n * sizeof(uint64_t));
    r->next = head;
    head = r;
    return r;
}

void record_sample(StackSampler *s, uint64_t pc, SamplerStackRecord *stk) {
    PcBucket &b = s->pc_buckets[pc_bucket(pc)];
    for (unsigned i = 0; i < b.cnt; i++) {
        if (b.recs[i].pc == pc && b.recs[i].stk == stk) {
            b.recs[i].count++;
            return;
        }
    }
    if (b.cnt == b.max) {
        b.max += PC_RECORDS_GROWTH;
        b.recs =
            static_cast<SamplerPcRecord *>(loc_realloc(b.recs, b.max * sizeof(SamplerPcRecord)));
    }
    b.recs[b.cnt++] = SamplerPcRecord{pc, stk, 1};
    s->data_words += 3 + (stk != nullptr ? stk->cnt : 0);
}

void free_sampler(StackSampler *s) {
    discard_samples(s);
    loc_free(s);
}

// Ends a walk (invariant 2): records the sample built in stk_buf when asked, or frees a sampler
// disposed meanwhile.
void end_walk(StackSampler *s, bool sample) {
    DebugContext *ctx = s->ctx;
    s->busy = 0;
    if (s->disposed) {
        free_sampler(s);
    } else if (sample && !s->stop_requested) {
        SamplerStackRecord *stk = stk_buf_pos > 0 ? find_stack(s, stk_buf, stk_buf_pos) : nullptr;
        record_sample(s, s->pc, stk);
    }
    context_unlock(ctx);
}

// Steps of the walk up to the end of the transaction; true when a sample is to be recorded.
bool walk_stack(StackSampler *s) {
    if (s->disposed || s->frame_cnt < 2)
        return false;
    DebugContext *ctx = s->ctx;
    // A thread that exits or is gone must not be stopped: its ID may by now name another task.
    if (ctx->exited || ctx->exiting)
        return false;
    if (!ctx->stopped) {
        s->stop_requested = 1;
        if (context_stop(ctx) < 0)
            s->stop_requested = 0;
        return false;
    }
    if (get_PC(ctx, &s->pc) < 0)
        return false;
    RegisterDefinition *pc_def = get_PC_definition(ctx);
    if (pc_def == nullptr)
        return true;
    int f = get_prev_frame(ctx, STACK_TOP_FRAME);
    StackFrame *info = nullptr;
    uint64_t ip = 0;
    if (f < 0 || get_frame_info(ctx, f, &info) < 0 || read_reg_value(info, pc_def, &ip) < 0)
        return true;
    // FrameCnt comes from a client: the walk is bounded, and the size computed in size_t.
    size_t max_addrs = std::min<size_t>(s->frame_cnt, PROFILER_SST_MAX_FRAMES) - 1;
    stk_buf = static_cast<uint64_t *>(tmp_alloc(max_addrs * sizeof(uint64_t)));
    stk_buf[stk_buf_pos++] = ip;
    while (stk_buf_pos < max_addrs) {
        f = get_prev_frame(ctx, f);
        if (f < 0 || get_frame_info(ctx, f, &info) < 0 || read_reg_value(info, pc_def, &ip) < 0)
            break;
        stk_buf[stk_buf_pos++] = ip;
    }
    return true;
}

void add_sample_cache_client(void *args) {
    StackSampler *s = *static_cast<StackSampler **>(args);
    // The lock of the transaction is released exactly once however the transaction ends; the
    // lock taken at posting is handed over on the first run (invariant 3).
    run_ctrl_transaction_lock();
    if (s->post_lock) {
        s->post_lock = 0;
        run_ctrl_unlock();
    }
    stk_buf = nullptr;
    stk_buf_pos = 0;
    bool sample = false;
    try {
        sample = walk_stack(s);
        cache_exit();
    } catch (const ErrorException &e) {
        // A miss re-runs the walk from the start; any other error ends it without a sample.
        if (e.error() != ERR_CACHE_MISS)
            end_walk(s, false);
        throw;
    }
    end_walk(s, sample);
}

void add_sample_event(void *arg) {
    auto *s = static_cast<StackSampler *>(arg);
    // A disposed sampler has no channel: the walk then runs on none (invariant 1).
    cache_enter(add_sample_cache_client, s->channel, &s, sizeof s);
}

void post_walk(StackSampler *s) {
    if (s->busy)
        return;
    s->busy = 1;
    context_lock(s->ctx);
    run_ctrl_lock();
    s->post_lock = 1;
    post_event(add_sample_event, s);
}

// --- The class operations. ---

char *profiler_capabilities(DebugContext *) {
    return loc_strdup("\"StackTraces\":{}");
}

void profiler_dispose(void *instance) {
    auto *s = static_cast<StackSampler *>(instance);
    list_remove(&s->link);
    discard_samples(s);
    s->disposed = 1;
    s->channel = nullptr;
    if (!s->busy)
        free_sampler(s);
}

void *profiler_configure(void *instance, DebugContext *ctx, const ProfilerParams *params) {
    auto *s = static_cast<StackSampler *>(instance);
    if (params->frame_cnt == 0) {
        if (s != nullptr)
            profiler_dispose(s);
        return nullptr;
    }
    if (s != nullptr) {
        discard_samples(s);
    } else {
        s = static_cast<StackSampler *>(loc_alloc_zero(sizeof(StackSampler)));
        list_add_last(&s->link, sampler_list(ctx));
        s->ctx = ctx;
        s->channel = params->channel;
    }
    // MaxSamples is kept by the service but not used here: the number of samples is not limited.
    s->frame_cnt = params->frame_cnt;
    return s;
}

void write_word(JsonWriteBinaryState *st, uint64_t v, size_t size) {
    uint8_t b[8];
    for (size_t i = 0; i < size; i++)
        b[i] = static_cast<uint8_t>(v >> (8 * i));
    json_write_binary_data(st, b, size);
}

void profiler_read(void *instance, OutputStream *out) {
    auto *s = static_cast<StackSampler *>(instance);
    write_string(out, "{\"Format\":\"StackTraces\"");
    RegisterDefinition *pc_def = get_PC_definition(s->ctx);
    if (s->data_words > 0 && pc_def != nullptr && pc_def->size > 0 && pc_def->size <= 8) {
        size_t size = pc_def->size;
        write_string(out, ",\"AddrSize\":");
        json_write_ulong(out, size);
        write_string(out, ",\"Data\":");
        JsonWriteBinaryState st;
        json_write_binary_start(&st, out, s->data_words * size);
        for (const PcBucket &b : s->pc_buckets) {
            for (unsigned i = 0; i < b.cnt; i++) {
                const SamplerPcRecord &r = b.recs[i];
                unsigned n = r.stk != nullptr ? r.stk->cnt : 0;
                write_word(&st, static_cast<uint64_t>(r.count), size);
                write_word(&st, n + 1, size);
                write_word(&st, r.pc, size);
                for (unsigned k = 0; k < n; k++)
                    write_word(&st, r.stk->addrs()[k], size);
            }
        }
        json_write_binary_end(&st);
    }
    write_stream(out, '}');
    discard_samples(s);
}

const ProfilerClass profiler_class = {
    .capabilities = profiler_capabilities,
    .configure = profiler_configure,
    .read = profiler_read,
    .dispose = profiler_dispose,
};

// --- Listeners. ---

void event_context_created(DebugContext *ctx, void *) {
    sampler_list(ctx);
}

void event_context_stopped(DebugContext *ctx, void *) {
    LINK *list = sampler_list(ctx);
    for (LINK *l = list->next; l != list; l = l->next) {
        StackSampler *s = link2sampler(l);
        if (!s->stop_requested)
            continue;
        s->stop_requested = 0;
        post_walk(s);
    }
}

// The service disposes samplers when their thread exits; one left at disposal goes too.
void event_context_disposed(DebugContext *ctx, void *) {
    LINK *list = sampler_list(ctx);
    while (!list_is_empty(list))
        profiler_dispose(link2sampler(list->next));
}

const ContextEventListener context_listener = {
    .context_created = event_context_created,
    .context_exited = nullptr,
    .context_stopped = event_context_stopped,
    .context_started = nullptr,
    .context_changed = nullptr,
    .context_disposed = event_context_disposed,
};

} // namespace

void profiler_sst_add(DebugContext *ctx) {
    sampler_list(ctx);
    add_profiler(ctx, &profiler_class);
}

int profiler_sst_is_enabled(DebugContext *ctx) {
    return initialised && !list_is_empty(sampler_list(ctx));
}

void profiler_sst_sample(DebugContext *ctx, uint64_t pc) {
    LINK *list = sampler_list(ctx);
    for (LINK *l = list->next; l != list; l = l->next) {
        StackSampler *s = link2sampler(l);
        if (s->frame_cnt == 1) {
            record_sample(s, pc, nullptr);
        } else {
            s->pc = pc;
            post_walk(s);
        }
    }
}

void profiler_sst_reset(DebugContext *ctx) {
    LINK *list = sampler_list(ctx);
    for (LINK *l = list->next; l != list; l = l->next)
        discard_samples(link2sampler(l));
}

void ini_profiler_sst() {
    if (initialised)
        return;
    initialised = true;
    ext_offset = context_extension(sizeof(SamplerContextRecord));
    add_context_event_listener(&context_listener, nullptr);
    ContextLayerHooks layer_hooks = {};
    layer_hooks.profiler_sst_add = profiler_sst_add;
    layer_hooks.profiler_sst_sample = profiler_sst_sample;
    context_layer_set_hooks(&layer_hooks);
    static const RunCtrlHooks run_ctrl_hooks = {
        .skip_breakpoint = nullptr,
        .profiler_sst_is_enabled = profiler_sst_is_enabled,
    };
    run_ctrl_set_hooks(&run_ctrl_hooks);
}
