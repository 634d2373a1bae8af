// The debug context model: records, references, extensions, listeners and IDs.
#include "framework/context.h"

#include <cassert>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/cpudefs.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/trace.h"

// Keeps debug context records alive by reference counting and passes their state changes to
// registered listeners. create_context makes a zeroed record with a count of 0, the send functions
// set its flags and run the listeners, and the context_unlock that drops the last reference posts
// dispose_ctx, which notifies the listeners and frees the record. Extensions share the record's
// allocation, so they must be reserved before the first context is created. Full names and IDs are
// returned in static buffers that the next call of the same function overwrites.
LINK context_root = {&context_root, &context_root};

namespace {

struct ListenerEntry {
    const ContextEventListener *listener;
    void *client_data;
};

constexpr unsigned LISTENER_GROWTH = 8;
constexpr size_t FULL_NAME_GROWTH = 256;
constexpr size_t PID_ID_SIZE = 64;
constexpr size_t EXT_ALIGN = 8;

ListenerEntry *listeners = nullptr;
unsigned listener_cnt = 0;
unsigned listener_max = 0;

// Total size of the record with every extension reserved so far. Fixed once a context exists.
size_t context_size = (sizeof(DebugContext) + EXT_ALIGN - 1) & ~(EXT_ALIGN - 1);
bool layout_fixed = false;

char *full_name_buf = nullptr;
size_t full_name_max = 0;
size_t full_name_pos = 0;

char pid_id_buf[PID_ID_SIZE];

DebugContext *cpu_group = nullptr;

// Selects one callback field of a listener, so a single loop can deliver every kind of event.
typedef ContextEventCallBack ContextEventListener::*ListenerSlot;

// Walks the listeners in registration order. The count is read again after every call, so a
// listener registered from inside a callback is called in this same pass.
void notify_listeners(DebugContext *ctx, ListenerSlot slot) {
    for (unsigned i = 0; i < listener_cnt; i++) {
        // The array is indexed afresh on each pass, because a callback that registers a listener
        // can make loc_realloc move it.
        const ContextEventListener *listener = listeners[i].listener;
        if (listener == nullptr)
            continue;
        ContextEventCallBack callback = listener->*slot;
        if (callback != nullptr)
            callback(ctx, listeners[i].client_data);
    }
}

// A notification with event_notification set to 1 while it runs.
void notify_marked(DebugContext *ctx, ListenerSlot slot) {
    ctx->event_notification = 1;
    notify_listeners(ctx, slot);
    ctx->event_notification = 0;
}

void dispose_ctx(void *arg) {
    auto *ctx = static_cast<DebugContext *>(arg);
    assert(ctx->ref_count == 0);
    // A child holds a reference to its parent, so a parent is disposed only after its children.
    // The link is removed and the pointer cleared before that reference is dropped.
    if (ctx->parent != nullptr) {
        list_remove(&ctx->sibling_link);
        DebugContext *parent = ctx->parent;
        ctx->parent = nullptr;
        context_unlock(parent);
    }
    if (ctx->creator != nullptr) {
        DebugContext *creator = ctx->creator;
        ctx->creator = nullptr;
        context_unlock(creator);
    }
    // Listeners see parent and creator already NULL, but the ID, name and extension data are still
    // readable. This must come before the frees below.
    notify_marked(ctx, &ContextEventListener::context_disposed);
    list_remove(&ctx->context_link);
    sigset_clear(&ctx->pending_signals);
    sigset_clear(&ctx->dont_stop_signals);
    sigset_clear(&ctx->dont_pass_signals);
    loc_free(ctx->name);
    loc_free(ctx->exception_text);
    loc_free(ctx);
}

void full_name_append(const char *text, size_t len) {
    if (full_name_pos + len + 1 > full_name_max) {
        size_t need = full_name_pos + len + 1;
        // Rounds up to a multiple of 256, terminator included: a need of 257 gives (257 + 255) /
        // 256 * 256 = 512.
        full_name_max = (need + FULL_NAME_GROWTH - 1) / FULL_NAME_GROWTH * FULL_NAME_GROWTH;
        full_name_buf = static_cast<char *>(loc_realloc(full_name_buf, full_name_max));
    }
    memcpy(full_name_buf + full_name_pos, text, len);
    full_name_pos += len;
    full_name_buf[full_name_pos] = 0;
}

// Recurses to the topmost ancestor first, so names come out from the root down. A context without
// a name adds only its slash.
void full_name_add(DebugContext *ctx) {
    if (ctx->parent != nullptr)
        full_name_add(ctx->parent);
    full_name_append("/", 1);
    const char *name = ctx->name;
    if (name == nullptr)
        return;
    // Quotes keep a slash inside a name apart from the separators: parent "a" with child "b/c"
    // gives /a/"b/c".
    bool quote = strchr(name, '/') != nullptr;
    if (quote)
        full_name_append("\"", 1);
    full_name_append(name, strlen(name));
    if (quote)
        full_name_append("\"", 1);
}

// Reads a decimal number that fits a pid; advances *p past the digits. False without digits or
// on overflow.
bool read_pid(const char **p, int *res) {
    const char *s = *p;
    long long v = 0;
    if (*s < '0' || *s > '9')
        return false;
    while (*s >= '0' && *s <= '9') {
        v = v * 10 + (*s++ - '0');
        // Checked after each digit, so v cannot overflow however long the input is. 2147483648 is
        // rejected and *p stays where it was.
        if (v > INT_MAX)
            return false;
    }
    *p = s;
    *res = static_cast<int>(v);
    return true;
}

} // namespace

size_t context_extension(size_t size) {
    if (layout_fixed) {
        print_trace(LOG_ALWAYS, "context_extension(%zu) called after the first context was created",
                    size);
        fprintf(stderr, "context_extension: called after the first context was created\n");
        abort();
    }
    size_t offset = context_size;
    // Rounding the size up keeps the next offset aligned: a 13-byte extension advances the total
    // by 16.
    context_size += (size + EXT_ALIGN - 1) & ~(EXT_ALIGN - 1);
    return offset;
}

// The ID is cut to CONTEXT_ID_SIZE - 1 characters. The caller still has to take the first
// reference and link the record into its lists.
DebugContext *create_context(const char *id) {
    layout_fixed = true;
    auto *ctx = static_cast<DebugContext *>(loc_alloc_zero(context_size));
    size_t len = strnlen(id, CONTEXT_ID_SIZE - 1);
    memcpy(ctx->id, id, len);
    ctx->id[len] = 0;
    list_init(&ctx->children);
    // Self-linked links make removal safe for records that were never put in a list.
    list_init(&ctx->sibling_link);
    list_init(&ctx->context_link);
    return ctx;
}

void context_lock(DebugContext *ctx) {
    // A new record may be locked at count 0, but an exited one at count 0 is already due for
    // disposal and must not be revived.
    assert(ctx->ref_count > 0 || !ctx->exited);
    ctx->ref_count++;
}

void context_unlock(DebugContext *ctx) {
    if (ctx->ref_count <= 0) {
        print_trace(LOG_ALWAYS, "context_unlock: reference count of %s is already %d", ctx->id,
                    ctx->ref_count);
        assert(ctx->ref_count > 0);
        return;
    }
    if (--ctx->ref_count == 0)
        post_event(dispose_ctx, ctx);
}

void add_context_event_listener(const ContextEventListener *listener, void *client_data) {
    if (listener_cnt == listener_max) {
        listener_max += LISTENER_GROWTH;
        listeners = static_cast<ListenerEntry *>(
            loc_realloc(listeners, sizeof(ListenerEntry) * listener_max));
    }
    // Only the pointer is stored, so the listener structure must stay valid as long as events can
    // be sent.
    listeners[listener_cnt].listener = listener;
    listeners[listener_cnt].client_data = client_data;
    listener_cnt++;
}

void send_context_created_event(DebugContext *ctx) {
    notify_marked(ctx, &ContextEventListener::context_created);
}

void send_context_changed_event(DebugContext *ctx) {
    notify_marked(ctx, &ContextEventListener::context_changed);
}

void send_context_stopped_event(DebugContext *ctx) {
    notify_marked(ctx, &ContextEventListener::context_stopped);
}

// The stop state is cleared before the callbacks run, so they see the context as running. Pointers
// taken earlier from exception_text are invalid afterwards.
void send_context_started_event(DebugContext *ctx) {
    ctx->stopped = 0;
    ctx->stopped_by_breakpoint = 0;
    ctx->stopped_by_exception = 0;
    ctx->stopped_by_call = 0;
    ctx->hardware_hits = nullptr;
    loc_free(ctx->exception_text);
    ctx->exception_text = nullptr;
    // Counted up and down instead of set and cleared, so a start sent from inside another
    // notification leaves the outer mark in place.
    ctx->event_notification++;
    notify_listeners(ctx, &ContextEventListener::context_started);
    ctx->event_notification--;
}

void send_context_exited_event(DebugContext *ctx) {
    // A second exit would drop the living context's reference twice.
    assert(!ctx->exited);
    ctx->exiting = 0;
    ctx->exited = 1;
    ctx->event_notification = 1;
    ctx->pending_intercept = 0;
    notify_listeners(ctx, &ContextEventListener::context_exited);
    ctx->event_notification = 0;
    // Gives up the reference held while the context was alive. It comes last because the listeners
    // above still need the record.
    context_unlock(ctx);
}

const char *context_full_name(DebugContext *ctx) {
    full_name_pos = 0;
    full_name_append("", 0);
    full_name_add(ctx);
    return full_name_buf;
}

const char *context_state_name(DebugContext *ctx) {
    if (ctx->exited)
        return "exited";
    if (ctx->stopped)
        return "stopped";
    return "running";
}

// pid2id(12, 0) gives "P12" and pid2id(12, 7) gives "P7.12".
const char *pid2id(int pid, int parent) {
    if (parent == 0) {
        snprintf(pid_id_buf, sizeof(pid_id_buf), "P%d", pid);
    } else {
        snprintf(pid_id_buf, sizeof(pid_id_buf), "P%d.%d", parent, pid);
    }
    return pid_id_buf;
}

// Reverses pid2id: "P7.12" returns 12 with *parent 7, and "P12" returns 12 with *parent 0.
// Malformed IDs such as "P7." or "P7x" return 0 and leave *parent at 0.
int id2pid(const char *id, int *parent) {
    if (parent != nullptr)
        *parent = 0;
    const char *p = id;
    int a = 0;
    if (p == nullptr || *p++ != 'P' || !read_pid(&p, &a))
        return 0;
    if (*p == 0)
        return a;
    int b = 0;
    if (*p++ != '.' || !read_pid(&p, &b) || *p != 0)
        return 0;
    if (parent != nullptr)
        *parent = a;
    return b;
}

DebugContext *context_get_group(DebugContext *ctx, int kind) {
    switch (kind) {
    case CONTEXT_GROUP_RUN_CONTROL:
        return ctx;
    case CONTEXT_GROUP_CPU:
        if (cpu_group == nullptr) {
            // Created on first request and shared by all contexts. This also fixes the record
            // layout, like any other create_context call.
            cpu_group = create_context("CPU");
            // The one reference is never released: the CPU context lives as long as the agent.
            cpu_group->ref_count = 1;
            ini_cpu_disassembler(cpu_group);
        }
        return cpu_group;
    default:
        return ctx->process;
    }
}

// Frees what the regions own but keeps the regions array itself, so the map can be refilled.
void context_clear_memory_map(MemoryMap *map) {
    for (uint32_t i = 0; i < map->region_cnt; i++) {
        MemoryRegion *r = &map->regions[i];
        loc_free(r->file_name);
        loc_free(r->sect_name);
        loc_free(r->query);
        loc_free(r->region_id);
        while (r->attrs != nullptr) {
            MemoryRegionAttribute *attr = r->attrs;
            r->attrs = attr->next;
            loc_free(attr->name);
            loc_free(attr->value);
            loc_free(attr);
        }
    }
    // Zeroing removes the freed pointers from the slots. The check keeps memset away from an empty
    // map, whose array may be NULL.
    if (map->region_cnt > 0)
        memset(map->regions, 0, sizeof(MemoryRegion) * map->region_cnt);
    map->region_cnt = 0;
}

void ini_contexts() {
    ini_cpudefs();
    init_contexts_sys_dep();
}
