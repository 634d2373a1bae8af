/*
 * Answers line queries from a cache kept for each channel and filled by commands to the channel's
 * peer. A query looks for an entry with the same symbols group and arguments; on a miss it creates
 * one, sends the command and parks the running cache client on the entry. The reply handler stores
 * areas or an error and wakes the client, whose repeated query then finds the entry filled.
 * Context, memory map and channel close events take entries out of the cache, but an entry whose
 * command is in flight stays allocated until its reply, because the reply handler holds a pointer
 * to it.
 */
#include "services/symbols/line_numbers_proxy.h"

#include <cerrno>
#include <cstring>

#include "framework/cache.h"
#include "framework/channel.h"
#include "framework/context.h"
#include "framework/errors.h"
#include "framework/json.h"
#include "framework/link.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/trap.h"
#include "services/debug/memory_map_service.h"
#include "services/symbols/symbols_proxy.h"

namespace {

constexpr char LINE_NUMBERS[] = "LineNumbers";
constexpr uint32_t MAGIC = 0x19873654;
constexpr unsigned BUCKETS = 2047;

struct LineCache {
    uint32_t magic;
    LINK link_all;
    Channel *channel; // locked with "LineNumbers" while the cache exists
    LINK buckets[BUCKETS];
    // Taken once when the cache is created; while it is 0, queries on this channel end with no
    // areas and create no entries.
    int service_available;
};

struct LineEntry {
    uint32_t magic;
    LINK link_bucket;
    DataCache cache;     // transactions parked on the entry
    DebugContext *group; // the symbols group, referenced while the entry lives
    char *file;          // source query: heap copy; NULL for an address query
    int line;
    int column;
    uint64_t addr0;
    uint64_t addr1;
    // Set from sending the command until reply_handler clears it. It decides both whether a query
    // must wait and whether drop_entry may release the entry.
    ReplyHandlerInfo *pending;
    ErrorReport *error;
    ProxyCodeAreas areas;
    // Set once the entry has left its bucket; it tells reply_handler to free the entry.
    int disposed;
};

// Linked to itself, which is the empty list, so the loops over it end at once before the first
// cache exists.
LINK caches = {&caches, &caches};
bool listeners_added = false;
unsigned entries_alive = 0;   // allocated, disposed ones waiting for their reply included
unsigned entries_pending = 0; // with a command in flight

#define all2cache(l) link_owner(LineCache, link_all, l)
#define bucket2entry(l) link_owner(LineEntry, link_bucket, l)

// A stable number for a context's identity.
unsigned long ctx_hash(const DebugContext *ctx) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(ctx) / 16);
}

unsigned source_bucket(const DebugContext *grp, const char *file, int line, int column) {
    unsigned long h = ctx_hash(grp);
    for (const char *p = file; *p != 0; p++)
        h += static_cast<unsigned char>(*p);
    h += static_cast<unsigned long>(line) + static_cast<unsigned long>(column);
    return static_cast<unsigned>(h % BUCKETS);
}

// Only the low 32 bits of addr0 count and addr1 is left out, so ranges with the same start share a
// bucket and query tells them apart by comparing both addresses.
unsigned address_bucket(const DebugContext *grp, uint64_t addr0) {
    return static_cast<unsigned>((ctx_hash(grp) + static_cast<uint32_t>(addr0)) % BUCKETS);
}

// The entry must already be out of its bucket and have no command in flight, since neither is
// checked here.
void free_entry(LineEntry *e) {
    cache_dispose(&e->cache);
    loc_free(e->file);
    release_error_report(e->error);
    proxy_free_code_areas(&e->areas);
    context_unlock(e->group);
    e->magic = 0;
    entries_alive--;
    loc_free(e);
}

// Takes the entry out of its bucket; it is freed now unless its command is in flight (the reply
// handler frees it then).
void drop_entry(LineEntry *e) {
    list_remove(&e->link_bucket);
    list_init(&e->link_bucket);
    e->disposed = 1;
    // With nothing pending no reply will come to free the entry, so its release has to be arranged
    // here.
    if (e->pending == nullptr)
        proxy_free_later([](void *arg) { free_entry(static_cast<LineEntry *>(arg)); }, e);
}

template <typename Match> void drop_matching(LineCache *c, Match &&match) {
    for (unsigned i = 0; i < BUCKETS; i++) {
        LINK *head = &c->buckets[i];
        for (LINK *l = head->next; l != head;) {
            LineEntry *e = bucket2entry(l);
            // Step on before the drop: drop_entry links the entry to itself, so following its link
            // afterwards would never reach the head.
            l = l->next;
            if (match(e))
                drop_entry(e);
        }
    }
}

// Walks the caches of all channels, because each channel may hold its own answers for the same
// group.
void flush_group(DebugContext *grp) {
    if (grp == nullptr)
        return;
    for (LINK *l = caches.next; l != &caches; l = l->next)
        drop_matching(all2cache(l), [&](LineEntry *e) { return e->group == grp; });
}

void ctx_created_or_exited(DebugContext *ctx, void *) {
    // Only a context that is its own symbols group flushes; a mere member of a group leaves the
    // answers in place.
    if (context_get_group(ctx, CONTEXT_GROUP_SYMBOLS) == ctx)
        flush_group(ctx);
}

void flush_of(DebugContext *ctx, void *) {
    flush_group(context_get_group(ctx, CONTEXT_GROUP_SYMBOLS));
}

// The unmapped range is ignored and the whole group is flushed, as source queries are not keyed by
// address.
void code_unmapped(DebugContext *ctx, uint64_t, uint64_t, void *arg) {
    flush_of(ctx, arg);
}

void channel_closed(Channel *ch) {
    for (LINK *l = caches.next; l != &caches; l = l->next) {
        LineCache *c = all2cache(l);
        if (c->channel != ch)
            continue;
        // Entries still waiting for a reply survive this. They hold no pointer to the cache, and
        // dropping them unlinks them from its buckets, so the cache can be freed below.
        drop_matching(c, [](LineEntry *) { return true; });
        list_remove(&c->link_all);
        c->magic = 0;
        channel_unlock_with_msg(ch, LINE_NUMBERS);
        loc_free(c);
        // A channel has at most one cache, and the loop must not go on from the link just freed.
        return;
    }
}

const ContextEventListener context_listener = {
    .context_created = ctx_created_or_exited,
    .context_exited = ctx_created_or_exited,
    .context_stopped = nullptr,
    .context_started = nullptr,
    .context_changed = flush_of,
    .context_disposed = nullptr,
};

MemoryMapEventListener memory_map_listener = {
    .module_loaded = flush_of,
    .code_section_unmapped = code_unmapped,
    .module_unloaded = flush_of,
    .mapping_changed = flush_of,
};

LineCache *get_line_cache(Channel *ch) {
    // Caches are removed only by channel_closed, so none may be created for a channel that has
    // closed already.
    if (is_channel_closed(ch))
        exception(ERR_CHANNEL_CLOSED);
    for (LINK *l = caches.next; l != &caches; l = l->next) {
        LineCache *c = all2cache(l);
        if (c->channel == ch)
            return c;
    }
    auto *c = static_cast<LineCache *>(loc_alloc_zero(sizeof(LineCache)));
    c->magic = MAGIC;
    c->channel = ch;
    for (LINK &b : c->buckets)
        list_init(&b);
    c->service_available = proxy_peer_offers(ch, LINE_NUMBERS);
    channel_lock_with_msg(ch, LINE_NUMBERS);
    list_add_last(&c->link_all, &caches);
    return c;
}

void reply_handler(Channel *ch, void *arg, int error) {
    auto *e = static_cast<LineEntry *>(arg);
    // Cleared before the reading, which can raise, so that the entry counts as answered on every
    // path.
    e->pending = nullptr;
    entries_pending--;
    Trap trap;
    if (error == 0 && !trap_run(&trap, [&] {
            // The peer's error replaces the local one, yet the areas and the end of message are
            // still read, so the whole reply is consumed.
            error = read_errno(&ch->inp);
            proxy_read_code_areas(&ch->inp, &e->areas);
            json_test_char(&ch->inp, 0);
            json_test_char(&ch->inp, MARKER_EOM);
        }))
        error = trap.error;
    if (error != 0) {
        e->error = get_error_report(error);
        // A failed reply keeps no areas: every later query raises the error.
        proxy_free_code_areas(&e->areas);
    }
    cache_notify_later(&e->cache);
    // A disposed entry is in no bucket, so a client that repeats its query does not find it and
    // asks the peer anew.
    if (e->disposed)
        free_entry(e);
}

[[noreturn]] void raise_stored(const LineEntry *e) {
    const int err = set_error_report_errno(e->error);
    if (e->file != nullptr)
        str_fmt_exception(err, "Text position '%s:%d' not found", e->file, e->line);
    str_fmt_exception(err, "Text position not found for address %#lx..%#lx",
                      static_cast<unsigned long>(e->addr0), static_cast<unsigned long>(e->addr1));
}

// One query for either direction (file NULL: by address).
int query(DebugContext *ctx, const char *file, int line, int column, uint64_t addr0, uint64_t addr1,
          LineNumbersCallBack callback, void *arg) {
    Channel *ch = cache_channel();
    if (ch == nullptr)
        return 0;
    Trap trap;
    LineEntry *found = nullptr;
    if (!trap_run(&trap, [&] {
            DebugContext *grp = context_get_group(ctx, CONTEXT_GROUP_SYMBOLS);
            if (grp == nullptr)
                grp = ctx;
            LineCache *c = get_line_cache(ch);
            if (!c->service_available)
                return;
            const unsigned b = file != nullptr ? source_bucket(grp, file, line, column)
                                               : address_bucket(grp, addr0);
            LINK *head = &c->buckets[b];
            for (LINK *l = head->next; l != head; l = l->next) {
                LineEntry *e = bucket2entry(l);
                if (e->group != grp)
                    continue;
                // Both kinds of query share the buckets; whether file is NULL keeps an address
                // entry from answering a source query.
                if (file != nullptr
                        ? e->file != nullptr && e->line == line && e->column == column &&
                              strcmp(e->file, file) == 0
                        : e->file == nullptr && e->addr0 == addr0 && e->addr1 == addr1) {
                    found = e;
                    break;
                }
            }
            if (found != nullptr) {
                // The wait comes first, because error and areas mean nothing until the reply is
                // stored.
                if (found->pending != nullptr)
                    cache_wait(&found->cache);
                if (found->error != nullptr)
                    raise_stored(found);
                return;
            }
            auto *e = static_cast<LineEntry *>(loc_alloc_zero(sizeof(LineEntry)));
            e->magic = MAGIC;
            entries_alive++;
            e->group = grp;
            context_lock(grp);
            e->file = file != nullptr ? loc_strdup(file) : nullptr;
            e->line = line;
            e->column = column;
            e->addr0 = addr0;
            e->addr1 = addr1;
            // Linked before the command is sent, so that flushes and repeated queries can find the
            // entry while it is in flight.
            list_add_last(&e->link_bucket, head);
            OutputStream *out = &ch->out;
            if (file != nullptr) {
                e->pending =
                    protocol_send_command(ch, LINE_NUMBERS, "mapToMemory", reply_handler, e);
                // The group's ID is sent, not that of the context asked about, so one answer
                // serves every context of the group.
                json_write_string(out, grp->id);
                write_stream(out, 0);
                json_write_string(out, file);
                write_stream(out, 0);
                json_write_long(out, line);
                write_stream(out, 0);
                json_write_long(out, column);
            } else {
                e->pending =
                    protocol_send_command(ch, LINE_NUMBERS, "mapToSource", reply_handler, e);
                json_write_string(out, grp->id);
                write_stream(out, 0);
                json_write_uint64(out, addr0);
                write_stream(out, 0);
                json_write_uint64(out, addr1);
            }
            write_stream(out, 0);
            write_stream(out, MARKER_EOM);
            entries_pending++;
            cache_wait(&e->cache);
        }))
        return -1;
    // The callbacks run outside the trap: an exception of theirs is the caller's own.
    if (found != nullptr) {
        // The areas belong to the entry, so a callback must copy what it wants to keep.
        for (unsigned i = 0; i < found->areas.cnt; i++)
            callback(&found->areas.buf[i], arg);
    }
    return 0;
}

int proxy_line_to_address(DebugContext *ctx, const char *file, int line, int column,
                          LineNumbersCallBack callback, void *arg) {
    // A NULL file would make query treat the call as an address query.
    if (file == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return query(ctx, file, line, column, 0, 0, callback, arg);
}

int proxy_address_to_line(DebugContext *ctx, uint64_t addr0, uint64_t addr1,
                          LineNumbersCallBack callback, void *arg) {
    return query(ctx, nullptr, 0, 0, addr0, addr1, callback, arg);
}

LineNumbersReader line_numbers_reader = {
    .line_to_address = proxy_line_to_address,
    .address_to_line = proxy_address_to_line,
    .index = 0,
};

} // namespace

void proxy_reader_ini_line_numbers_lib(void (*add)(LineNumbersReader *reader)) {
    // The guard covers only the listeners; the reader is added on every call.
    if (!listeners_added) {
        listeners_added = true;
        add_context_event_listener(&context_listener, nullptr);
        add_memory_map_event_listener(&memory_map_listener, nullptr);
        add_channel_close_listener(channel_closed);
    }
    add(&line_numbers_reader);
}

unsigned line_numbers_proxy_entry_count() {
    return entries_alive;
}

unsigned line_numbers_proxy_pending_count() {
    return entries_pending;
}
