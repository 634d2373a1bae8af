// Memory maps of processes and the MemoryMap service.
#include "services/debug/memory_map_service.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "framework/cache.h"
#include "framework/channel.h"
#include "framework/context.h"
#include "framework/errors.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/trap.h"
#include "services/debug/context_query_service.h"
#include "system/linux/linux_context.h"
#include "system/linux/proc_maps.h"

namespace {

// Keeps two memory maps per process, one read from the operating system and one assembled from
// regions that clients send, and serves both over the MemoryMap service. memory_map_get_original
// reads the OS map on demand and caches it until one of the memory_map_event functions drops it.
// The maps of the set command wait in client_map_list, and update_context_client_map filters them
// into the process records when that list or a context changes. Changes then pass through the
// memory_map_event functions, which drop the cached OS map before they call the listeners.
constexpr char MEMORY_MAP[] = "MemoryMap";
constexpr uint32_t MAP_GROWTH = 8;
constexpr unsigned LISTENER_GROWTH = 8;

// Per-process record in every context's extension area; only a process's own is used.
struct MemoryMapRecord {
    int valid;          // the OS map is current
    ErrorReport *error; // failure of the last OS read, kept until the next read
    MemoryMap os_map;
    MemoryMap client_map;
    MemoryMapOverrideHook hook;
};
static_assert(std::is_trivially_destructible_v<MemoryMapRecord>);

// One client map: per channel and map ID, in creation order.
struct ClientMap {
    LINK link;
    char *id;      // loc_ heap, may be empty
    MemoryMap map; // the regions as the client sent them
    Channel *channel;
};
// These structures come from loc_alloc_zero and go back through loc_free, so a member with a
// destructor would never have it run.
static_assert(std::is_trivially_destructible_v<ClientMap>);

struct ListenerEntry {
    MemoryMapEventListener *listener;
    void *client_data;
};

size_t ext_offset = 0;
bool initialised = false;
QRXBroadcastGroup *broadcast_group = nullptr;
// An empty list is a head linked to itself, which is the end test of the loops below.
LINK client_map_list = {&client_map_list, &client_map_list};
ListenerEntry *listeners = nullptr;
unsigned listener_cnt = 0;
unsigned listener_max = 0;
MemoryMapHooks hooks = {};

MemoryMapRecord *rec(DebugContext *ctx) {
    return context_ext<MemoryMapRecord>(ctx, ext_offset);
}

ClientMap *link2cm(LINK *l) {
    return link_owner(ClientMap, link, l);
}

// A process is a context that leads its own memory group. Threads share the map of their leader,
// so their own records stay unused.
bool is_process(DebugContext *ctx) {
    return context_get_group(ctx, CONTEXT_GROUP_MEMORY) == ctx;
}

// Clearing deals with the regions and the array is released here. The reset to an empty map lets
// the structure be filled or freed again.
void map_free(MemoryMap *map) {
    context_clear_memory_map(map);
    loc_free(map->regions);
    *map = MemoryMap{};
}

// The returned pointer holds only until the next map_add on the same map, because growing may move
// the array. The zero fill matters as well: a region whose reading stops halfway is then still fit
// to be freed.
MemoryRegion *map_add(MemoryMap *map) {
    if (map->region_cnt == map->region_max) {
        map->region_max += MAP_GROWTH;
        map->regions = static_cast<MemoryRegion *>(
            loc_realloc(map->regions, sizeof(MemoryRegion) * map->region_max));
    }
    MemoryRegion *r = &map->regions[map->region_cnt++];
    memset(r, 0, sizeof(*r));
    return r;
}

char *dup_or_null(const char *s) {
    return s != nullptr ? loc_strdup(s) : nullptr;
}

// Makes a deep copy, so a process's client map survives when the ClientMap it came from is
// replaced or freed. The channel is recorded in the copy, and region_eq uses it later.
void region_copy(MemoryRegion *dst, const MemoryRegion *src, Channel *channel) {
    dst->addr = src->addr;
    dst->size = src->size;
    dst->file_offs = src->file_offs;
    dst->file_size = src->file_size;
    dst->bss = src->bss;
    dst->flags = src->flags;
    dst->valid = src->valid;
    dst->file_name = dup_or_null(src->file_name);
    dst->sect_name = dup_or_null(src->sect_name);
    dst->query = dup_or_null(src->query);
    dst->region_id = dup_or_null(src->region_id);
    MemoryRegionAttribute **tail = &dst->attrs;
    for (const MemoryRegionAttribute *a = src->attrs; a != nullptr; a = a->next) {
        auto *n =
            static_cast<MemoryRegionAttribute *>(loc_alloc_zero(sizeof(MemoryRegionAttribute)));
        n->name = loc_strdup(a->name);
        n->value = loc_strdup(a->value);
        *tail = n;
        // Appending through the tail pointer keeps the attribute order of the source; region_eq
        // compares the lists position by position and would otherwise report a change each time.
        tail = &n->next;
    }
    dst->source_channel = channel;
}

// NULL equals only NULL, so a field that was left out differs from one sent as an empty string.
bool str_eq(const char *x, const char *y) {
    if (x == nullptr || y == nullptr)
        return x == y;
    return strcmp(x, y) == 0;
}

// What makes two client regions the same for the change test (not the ID, not the file size).
bool region_eq(const MemoryRegion *x, const MemoryRegion *y, Channel *channel) {
    if (x->addr != y->addr || x->size != y->size || x->file_offs != y->file_offs ||
        x->bss != y->bss || x->flags != y->flags || x->valid != y->valid ||
        !str_eq(x->file_name, y->file_name) || !str_eq(x->sect_name, y->sect_name) ||
        !str_eq(x->query, y->query) || y->source_channel != channel) {
        return false;
    }
    const MemoryRegionAttribute *a = x->attrs;
    const MemoryRegionAttribute *b = y->attrs;
    for (; a != nullptr && b != nullptr; a = a->next, b = b->next) {
        if (strcmp(a->name, b->name) != 0 || strcmp(a->value, b->value) != 0)
            return false;
    }
    return a == nullptr && b == nullptr;
}

void write_changed_event(DebugContext *ctx) {
    if (broadcast_group == nullptr)
        return;
    OutputStream *out = &broadcast_group->out;
    write_stringz(out, "E");
    write_stringz(out, MEMORY_MAP);
    write_stringz(out, "changed");
    json_write_string(out, ctx->id);
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

// The changed event goes out only when a valid map is dropped. Several changes in a row thus send
// one event, until somebody reads the map again. Pointers into os_map regions obtained earlier are
// dead after this call.
void drop_cached_map(DebugContext *ctx) {
    if (ctx->exited || !is_process(ctx))
        return;
    MemoryMapRecord *r = rec(ctx);
    if (!r->valid)
        return;
    context_clear_memory_map(&r->os_map);
    r->valid = 0;
    write_changed_event(ctx);
}

// Calls slot of every listener; the count is read again after each call.
template <typename Call> void notify_listeners(Call &&call) {
    // Indexing the global array anew each time matters, because a callback may add a listener and
    // so move the array. A listener added that way is called in the same round.
    for (unsigned i = 0; i < listener_cnt; i++) {
        if (listeners[i].listener != nullptr)
            call(listeners[i].listener, listeners[i].client_data);
    }
}

// Recomputes the client map of a live process from the client maps that apply to it.
void update_context_client_map(DebugContext *ctx) {
    DebugContext *grp = context_get_group(ctx, CONTEXT_GROUP_SYMBOLS);
    if (grp == nullptr)
        return;
    std::string full = context_full_name(grp);
    std::vector<std::pair<const MemoryRegion *, Channel *>> kept;
    for (LINK *l = client_map_list.next; l != &client_map_list; l = l->next) {
        ClientMap *cm = link2cm(l);
        // A client map with an empty ID applies to all processes. Otherwise the ID must equal the
        // ID, the full name or the plain name of the symbols group leader.
        if (cm->id[0] != 0 && strcmp(cm->id, grp->id) != 0 && full != cm->id &&
            (grp->name == nullptr || strcmp(cm->id, grp->name) != 0)) {
            continue;
        }
        for (uint32_t i = 0; i < cm->map.region_cnt; i++) {
            const MemoryRegion *r = &cm->map.regions[i];
            // A region without a ContextQuery has a NULL query here, which is the empty query and
            // matches.
            if (context_query(ctx, r->query))
                kept.emplace_back(r, cm->channel);
        }
    }
    MemoryMap *map = &rec(ctx)->client_map;
    // Different counts make same false at once, so the loop never indexes past the regions the
    // process has. Two empty maps are equal and cause no event.
    bool same = kept.size() == map->region_cnt;
    for (size_t k = 0; same && k < kept.size(); k++)
        same = region_eq(kept[k].first, &map->regions[k], kept[k].second);
    if (same)
        return;
    // The kept pointers refer to regions in client_map_list and not in this map, so clearing first
    // does not harm them.
    context_clear_memory_map(map);
    for (const auto &[r, channel] : kept)
        region_copy(map_add(map), r, channel);
    // Sent after the copy is complete, so listeners that ask for the map see the new regions. The
    // OS map is dropped along with it and read again on the next request.
    memory_map_event_mapping_changed(ctx);
}

void update_all_client_maps() {
    for (LINK *l = context_root.next; l != &context_root; l = l->next) {
        DebugContext *ctx = ctxl2ctxp(l);
        if (!ctx->exited && is_process(ctx))
            update_context_client_map(ctx);
    }
}

void event_context_changed(DebugContext *ctx, void *) {
    if (!ctx->exited && is_process(ctx))
        update_context_client_map(ctx);
}

// Nothing is announced here, the record just gives up what it owns. There is no process test, so a
// thread's empty record takes the same path.
void event_context_disposed(DebugContext *ctx, void *) {
    MemoryMapRecord *r = rec(ctx);
    map_free(&r->os_map);
    map_free(&r->client_map);
    release_error_report(r->error);
    r->error = nullptr;
    r->valid = 0;
}

const ContextEventListener context_listener = {
    .context_created = event_context_changed,
    .context_exited = nullptr,
    .context_stopped = nullptr,
    .context_started = nullptr,
    .context_changed = event_context_changed,
    .context_disposed = event_context_disposed,
};

void free_client_map(ClientMap *cm) {
    list_remove(&cm->link);
    map_free(&cm->map);
    loc_free(cm->id);
    loc_free(cm);
}

void channel_closed(Channel *c) {
    bool freed = false;
    for (LINK *l = client_map_list.next; l != &client_map_list;) {
        ClientMap *cm = link2cm(l);
        // The step to the next link comes before the free, which would take the link away with its
        // ClientMap.
        l = l->next;
        if (cm->channel == c) {
            free_client_map(cm);
            freed = true;
        }
    }
    // One pass after the loop covers all maps the channel had, so a process gets at most one
    // change however many of them applied to it.
    if (freed)
        update_all_client_maps();
}

// --- Reading regions of "set". ---

void read_region_member(InputStream *inp, const char *name, void *arg) {
    auto *r = static_cast<MemoryRegion *>(arg);
    auto str = [&](char **field) {
        // Freeing first keeps a member sent twice from leaking its earlier value. The field is set
        // to NULL before the read because the read can raise, and map_free would then free the old
        // string a second time.
        loc_free(*field);
        *field = nullptr;
        *field = json_read_alloc_string(inp);
    };
    if (strcmp(name, "Addr") == 0) {
        r->addr = json_read_uint64(inp);
    } else if (strcmp(name, "Size") == 0) {
        r->size = json_read_uint64(inp);
    } else if (strcmp(name, "Offs") == 0) {
        r->file_offs = json_read_uint64(inp);
    } else if (strcmp(name, "BSS") == 0) {
        r->bss = json_read_boolean(inp);
    } else if (strcmp(name, "Flags") == 0) {
        r->flags = static_cast<uint32_t>(json_read_ulong(inp));
    } else if (strcmp(name, "FileName") == 0) {
        str(&r->file_name);
    } else if (strcmp(name, "SectionName") == 0) {
        str(&r->sect_name);
    } else if (strcmp(name, "ContextQuery") == 0) {
        str(&r->query);
    } else if (strcmp(name, "ID") == 0) {
        str(&r->region_id);
    } else {
        // Kept verbatim, newest first, so they come out in reverse order of arrival.
        char *value = json_read_object(inp);
        auto *a =
            static_cast<MemoryRegionAttribute *>(loc_alloc_zero(sizeof(MemoryRegionAttribute)));
        a->name = loc_strdup(name);
        a->value = value;
        a->next = r->attrs;
        r->attrs = a;
    }
}

void read_map_item(InputStream *inp, void *arg) {
    MemoryRegion *r = map_add(static_cast<MemoryMap *>(arg));
    // A non-object element raises the reader's error; the region stays empty and is freed with
    // the map.
    json_read_struct(inp, read_region_member, r);
}

// Replaces the client map this channel has under the given ID. The whole message is read into a
// local map first, so a malformed one changes nothing: the trap frees what was read and raises the
// error again.
void command_set(const char *token, Channel *c) {
    char id[256];
    MemoryMap map = {};
    Trap trap;
    if (!trap_run(&trap, [&] {
            json_read_string(&c->inp, id, sizeof(id));
            json_test_char(&c->inp, 0);
            json_read_array(&c->inp, read_map_item, &map);
            json_test_char(&c->inp, 0);
            json_test_char(&c->inp, MARKER_EOM);
        })) {
        map_free(&map);
        exception(trap.error);
    }
    ClientMap *found = nullptr;
    for (LINK *l = client_map_list.next; l != &client_map_list; l = l->next) {
        ClientMap *cm = link2cm(l);
        // The channel is part of the key, so two clients may use the same ID, and neither can
        // replace the other's map.
        if (cm->channel == c && strcmp(cm->id, id) == 0) {
            found = cm;
            break;
        }
    }
    bool touched = true;
    if (found != nullptr) {
        // An existing entry always loses its old regions. With new ones it keeps its place in the
        // list, with an empty array it is removed, so sending [] is the way to delete a map.
        map_free(&found->map);
        if (map.region_cnt == 0) {
            free_client_map(found);
            map_free(&map);
        } else {
            // Plain assignment hands the region array over to the entry. The local map must not be
            // freed afterwards.
            found->map = map;
        }
    } else if (map.region_cnt > 0) {
        auto *cm = static_cast<ClientMap *>(loc_alloc_zero(sizeof(ClientMap)));
        cm->id = loc_strdup(id);
        cm->channel = c;
        cm->map = map;
        list_add_last(&cm->link, &client_map_list);
    } else {
        map_free(&map);
        // An empty array for an ID that does not exist changes nothing, so the pass over all
        // processes is skipped.
        touched = false;
    }
    // Runs before the reply is written, so changed events caused by this command are written ahead
    // of its answer.
    if (touched)
        update_all_client_maps();
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    write_errno(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

// --- "get". ---

struct GetArgs {
    char token[256];
    char id[256];
};

void get_cache_client(void *arg) {
    auto *args = static_cast<GetArgs *>(arg);
    MemoryMap *client_map = nullptr;
    MemoryMap *os_map = nullptr;
    int err = 0;
    DebugContext *ctx = id2ctx(args->id);
    // The ID may name any context of the process: a thread's ID is answered with the map of its
    // memory group.
    DebugContext *mem = ctx != nullptr ? context_get_group(ctx, CONTEXT_GROUP_MEMORY) : nullptr;
    if (mem == nullptr)
        err = ERR_INV_CONTEXT;
    else if (memory_map_get(mem, &client_map, &os_map) < 0)
        err = errno;
    // The channel is fetched while the cache transaction is open, and output starts only after
    // cache_exit. By then everything the reply needs is in local variables.
    Channel *c = cache_channel();
    cache_exit();
    if (c == nullptr || is_channel_closed(c))
        return;
    OutputStream *out = &c->out;
    write_stringz(out, "R");
    write_stringz(out, args->token);
    write_errno(out, err);
    if (err != 0) {
        write_string(out, "null");
    } else {
        write_stream(out, '[');
        int cnt = 0;
        // Client regions come before OS regions in one array, and the shared counter puts a comma
        // between the two groups. The NULL test covers an override hook that leaves out one of the
        // maps.
        for (MemoryMap *m : {client_map, os_map}) {
            for (uint32_t i = 0; m != nullptr && i < m->region_cnt; i++) {
                if (cnt++ > 0)
                    write_stream(out, ',');
                write_map_region(out, &m->regions[i]);
            }
        }
        write_stream(out, ']');
    }
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void command_get(const char *token, Channel *c) {
    GetArgs args = {};
    json_read_string(&c->inp, args.id, sizeof(args.id));
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    // The token goes into the argument block because get_cache_client receives nothing but that
    // block.
    snprintf(args.token, sizeof(args.token), "%s", token);
    cache_enter(get_cache_client, c, &args, sizeof(args));
}

// Called only from the first ini_memory_map_service, so memory_map_set_hooks has to supply the
// function before that; a hook set later would not register anything.
void path_map_listener_added() {
    if (hooks.add_path_map_event_listener != nullptr)
        hooks.add_path_map_event_listener(memory_map_path_map_changed, nullptr);
}

} // namespace

void add_memory_map_event_listener(MemoryMapEventListener *listener, void *client_data) {
    if (listener_cnt == listener_max) {
        listener_max += LISTENER_GROWTH;
        listeners = static_cast<ListenerEntry *>(
            loc_realloc(listeners, sizeof(ListenerEntry) * listener_max));
    }
    // Only the pointer is stored, so the listener must stay alive. The same one added twice is
    // called twice.
    listeners[listener_cnt++] = ListenerEntry{listener, client_data};
}

// Returns pointers into the process record, not copies. A failed read is cached like a good one:
// while the record is valid, each call reports the stored error without asking the system again,
// and the client map is withheld too.
int memory_map_get_original(DebugContext *ctx, MemoryMap **client_map, MemoryMap **os_map) {
    if (ctx == nullptr || !is_process(ctx)) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    MemoryMapRecord *r = rec(ctx);
    if (!r->valid) {
        // The leftovers of an incomplete or dropped read are cleared first, so the new read starts
        // from an empty map and no old error remains.
        context_clear_memory_map(&r->os_map);
        release_error_report(r->error);
        r->error = nullptr;
        if (context_get_memory_map(ctx, &r->os_map) < 0)
            r->error = get_error_report(errno);
        // A map read in a transaction that has missed data is read again next time.
        r->valid = cache_miss_count() == 0;
    }
    if (r->error != nullptr) {
        set_error_report_errno(r->error);
        return -1;
    }
    *client_map = &r->client_map;
    *os_map = &r->os_map;
    return 0;
}

int memory_map_get(DebugContext *ctx, MemoryMap **client_map, MemoryMap **os_map) {
    if (memory_map_get_original(ctx, client_map, os_map) < 0)
        return -1;
    MemoryMapRecord *r = rec(ctx);
    // The hook runs only after the original maps were found and may redirect both pointers. A hook
    // that needs the originals has to call memory_map_get_original, as memory_map_get would enter
    // the hook again.
    if (r->hook != nullptr)
        return r->hook(ctx, client_map, os_map);
    return 0;
}

int memory_map_override(DebugContext *ctx, MemoryMapOverrideHook hook) {
    MemoryMapRecord *r = rec(ctx);
    // Passing NULL removes the hook. A second hook is refused even if it is the same function, so
    // a replacement needs a removal first.
    if (hook != nullptr && r->hook != nullptr) {
        set_errno(ERR_OTHER, "Only one memory map extension is allowed per debug context");
        return -1;
    }
    r->hook = hook;
    return 0;
}

void memory_map_event_module_loaded(DebugContext *ctx) {
    // Dropping comes before the listeners in all four event functions, so a listener that reads
    // the map gets a fresh one. An exited context or a thread has nothing dropped, but its
    // listeners are still called.
    drop_cached_map(ctx);
    notify_listeners([&](MemoryMapEventListener *l, void *data) {
        if (l->module_loaded != nullptr)
            l->module_loaded(ctx, data);
    });
}

void memory_map_event_code_section_ummapped(DebugContext *ctx, uint64_t addr, uint64_t size) {
    drop_cached_map(ctx);
    notify_listeners([&](MemoryMapEventListener *l, void *data) {
        if (l->code_section_unmapped != nullptr)
            l->code_section_unmapped(ctx, addr, size, data);
    });
}

void memory_map_event_module_unloaded(DebugContext *ctx) {
    drop_cached_map(ctx);
    notify_listeners([&](MemoryMapEventListener *l, void *data) {
        if (l->module_unloaded != nullptr)
            l->module_unloaded(ctx, data);
    });
}

void memory_map_event_mapping_changed(DebugContext *ctx) {
    drop_cached_map(ctx);
    notify_listeners([&](MemoryMapEventListener *l, void *data) {
        if (l->mapping_changed != nullptr)
            l->mapping_changed(ctx, data);
    });
}

void memory_map_path_map_changed(Channel *, void *) {
    for (LINK *l = context_root.next; l != &context_root; l = l->next) {
        DebugContext *ctx = ctxl2ctxp(l);
        if (ctx->exited || !is_process(ctx))
            continue;
        MemoryMapRecord *r = rec(ctx);
        // Only processes that currently hold regions are told. One whose OS map was never read and
        // that has no client regions has nothing derived from the old path map.
        if (r->client_map.region_cnt > 0 ||
            (r->valid && r->error == nullptr && r->os_map.region_cnt > 0)) {
            memory_map_event_mapping_changed(ctx);
        }
    }
}

void memory_map_set_hooks(const MemoryMapHooks *h) {
    // An empty slot leaves the function set earlier in place.
    if (h->add_path_map_event_listener != nullptr)
        hooks.add_path_map_event_listener = h->add_path_map_event_listener;
}

void write_map_region(OutputStream *out, MemoryRegion *r) {
    write_stream(out, '{');
    int cnt = 0;
    auto member = [&](const char *name) {
        if (cnt++ > 0)
            write_stream(out, ',');
        json_write_string(out, name);
        write_stream(out, ':');
    };
    // A zero is written only if its valid bit says it is known. Regions read by set have no such
    // bits, so an address of 0 is left out: size 4096 and flags 5 give {"Size":4096,"Flags":5}.
    if (r->addr != 0 || (r->valid & MM_VALID_ADDR) != 0) {
        member("Addr");
        json_write_uint64(out, r->addr);
    }
    if (r->size != 0 || (r->valid & MM_VALID_SIZE) != 0) {
        member("Size");
        json_write_uint64(out, r->size);
    }
    member("Flags");
    json_write_ulong(out, r->flags);
    // Section, offset, file size and BSS describe a place in a file, so without a file name none
    // of them is written.
    if (r->file_name != nullptr) {
        member("FileName");
        json_write_string(out, r->file_name);
        if (r->sect_name != nullptr) {
            member("SectionName");
            json_write_string(out, r->sect_name);
        }
        if (r->file_offs != 0 || (r->valid & MM_VALID_FILE_OFFS) != 0) {
            member("Offs");
            json_write_uint64(out, r->file_offs);
        }
        if (r->file_size != 0 || (r->valid & MM_VALID_FILE_SIZE) != 0) {
            member("FileSize");
            json_write_uint64(out, r->file_size);
        }
        if (r->bss) {
            member("BSS");
            json_write_boolean(out, 1);
        }
    }
    if (r->query != nullptr) {
        member("ContextQuery");
        json_write_string(out, r->query);
    }
    if (r->region_id != nullptr) {
        member("ID");
        json_write_string(out, r->region_id);
    }
    for (MemoryRegionAttribute *a = r->attrs; a != nullptr; a = a->next) {
        member(a->name);
        // The value is JSON text as it was received. It goes out raw, since json_write_string
        // would quote it again.
        write_string(out, a->value);
    }
    write_stream(out, '}');
}

void memory_map_set_context_layer_hooks() {
    ContextLayerHooks h = {};
    h.memory_map_event_module_loaded = memory_map_event_module_loaded;
    h.memory_map_event_module_unloaded = memory_map_event_module_unloaded;
    h.memory_map_event_mapping_changed = memory_map_event_mapping_changed;
    context_layer_set_hooks(&h);
}

void ini_memory_map_service(Protocol *p, QRXBroadcastGroup *bcg) {
    if (!initialised) {
        initialised = true;
        // The offset must be known before the context listener is registered, because its
        // callbacks reach the record through rec.
        ext_offset = context_extension(sizeof(MemoryMapRecord));
        add_context_event_listener(&context_listener, nullptr);
        path_map_listener_added();
        add_channel_close_listener(channel_closed);
        memory_map_set_context_layer_hooks();
        // The group of the first call is kept for changed events. Later calls only add the two
        // commands to their protocol, and their bcg is ignored.
        broadcast_group = bcg;
    }
    add_command_handler(p, MEMORY_MAP, "get", command_get);
    add_command_handler(p, MEMORY_MAP, "set", command_set);
}
