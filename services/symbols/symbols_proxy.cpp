/*
 * Answers symbol queries by asking the peer at the other end of a channel and keeping its replies
 * as records in a cache per channel. A query looks up its record; if the answer is not there yet,
 * it sends a command, parks the client and gives up this pass, and the repeated query finds what
 * the reply handler stored. Symbols handed out are short-lived handles that point to such records,
 * so dropping a record and freeing it are separate steps. Context and memory-map events, a delayed
 * cleanup and the closing of a channel decide when records go.
 */
#include "services/symbols/symbols_proxy.h"

#include <cerrno>
#include <cstring>

#include "framework/cache.h"
#include "framework/channel.h"
#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/json.h"
#include "framework/link.h"
#include "framework/loc_expr.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/trap.h"
#include "services/debug/memory_map_service.h"
#include "services/debug/safe_events.h"
#include "services/symbols/line_numbers_service.h"
#include "services/symbols/symbols_commands.h"
#include "services/symbols/symbols_mux.h"
#include "services/symbols/symbols_proxy_records.h"

using namespace proxy_records;

namespace {

// Declared ahead of its definition at the end because handle() stores its address, while the table
// itself needs the addresses of the query functions defined in between.
extern SymbolReader proxy_reader_symbol_reader;

// An empty list is a head linked to itself, so these three are usable before any initialisation
// code has run.
LINK caches = {&caches, &caches};
LINK flush_rc = {&flush_rc, &flush_rc};
LINK flush_mm = {&flush_mm, &flush_mm};
// Indexed by the FLUSH_ list number. set_flush and drop_record change a count together with the
// link, so that trim can size its work without walking the list.
unsigned flush_cnt[3];
// Counts allocations, not cached entries: a dropped record stays in the count until free_record
// runs for it.
unsigned records_alive;
unsigned locks_held; // run-control locks of the requests in flight
bool listeners_added;
// A cleanup event is queued. symbols_cleanup_delayed says that a cache was used since then, which
// makes that event queue itself again instead of trimming.
bool symbols_cleanup_posted;
bool symbols_cleanup_delayed;

// The pending-next state of the last search.
Record *find_next_rec;
// Index of the next ID to return from find_next_rec->ids. It starts at 1 because the search itself
// hands out entry 0.
int find_next_pos;

// What a Symbol pointer from this reader really points to. It lives in temporary memory and a new
// one is made for each result, so two handles of one symbol have different addresses; compare
// their IDs instead.
struct ProxySymbol {
    SymbolReader *reader;
    Record *rec;
};

#define all2cache(l) link_owner(SymbolsCache, link_all, l)
#define flush2rec(l) link_owner(Record, link_flush, l)

} // namespace

namespace proxy_records {

// Drops the four low address bits, which alignment tends to make equal and which would otherwise
// leave buckets unused: a context at 0x1000 gives 0x100, one at 0x1010 gives 0x101.
unsigned long ctx_hash(const DebugContext *ctx) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(ctx) / 16);
}

// Adds up the bytes, so texts with the same letters share a bucket: "ab" and "ba" both sum to 195
// in ASCII. Callers must still compare the whole text. Null hashes like the empty text, to 0.
unsigned text_hash(const char *s) {
    unsigned long h = 0;
    for (; s != nullptr && *s != 0; s++)
        h += static_cast<unsigned char>(*s);
    return static_cast<unsigned>(h % BUCKETS);
}

// Null equals null alone: a search without a scope is a different search from one whose scope ID
// is the empty text.
bool same_text(const char *a, const char *b) {
    return a == nullptr || b == nullptr ? a == b : strcmp(a, b) == 0;
}

// --- Freeing and dropping. ---

void free_commands(StackTracingCommands *c) {
    // Register rules are optional, so the arrays of free_frame_info may hold null entries.
    if (c == nullptr)
        return;
    SymbolsCommandList l = {c->cmds, c->cmds_cnt, c->cmds_max};
    symbols_free_commands(&l);
    loc_free(c);
}

// Releases what the frame description owns but not the struct itself, which is embedded in the
// record. The final memset leaves null pointers and zero counts, so a second call finds nothing to
// free.
void free_frame_info(StackTracingInfo *info) {
    free_commands(info->fp);
    for (int i = 0; i < info->reg_cnt; i++)
        free_commands(info->regs[i]);
    loc_free(info->regs);
    for (int i = 0; i < info->param_cnt; i++) {
        StackTracingCallParam *p = info->params[i];
        SymbolsCommandList l = {p->cmds, p->cmds_cnt, p->cmds_max};
        symbols_free_commands(&l);
        loc_free(p);
    }
    loc_free(info->params);
    for (int i = 0; i < info->sub_cnt; i++) {
        StackTracingInlinedSubroutine *s = info->subs[i];
        loc_free(s->sym_id);
        // The area's texts are declared const for readers, yet the record owns them; the cast is
        // there just to free them.
        loc_free(const_cast<char *>(s->area.file));
        loc_free(const_cast<char *>(s->area.directory));
        loc_free(s);
    }
    loc_free(info->subs);
    memset(info, 0, sizeof(*info));
}

void free_location(LocationInfo *loc) {
    SymbolsCommandList l = {loc->value_cmds, loc->value_cmds_cnt, loc->value_cmds_max};
    symbols_free_commands(&l);
    loc_free(loc->discr_lst);
    memset(loc, 0, sizeof(*loc));
}

// What a "getContext" reply gave a symbol record.
void clear_symbol_reply(Record *r) {
    if (r->owner != nullptr)
        context_unlock(r->owner);
    r->owner = nullptr;
    for (char **p :
         {&r->type_id, &r->base_type_id, &r->index_type_id, &r->container_id, &r->name}) {
        loc_free(*p);
        *p = nullptr;
    }
    loc_free(const_cast<char *>(r->props.linkage_name));
    r->props = SymbolProperties{};
    r->has_size = r->has_length = r->has_lower_bound = 0;
    r->size = r->length = 0;
    r->lower_bound = 0;
    r->policy = r->sym_class = r->type_class = 0;
    r->flags = 0;
    // Zero would be taken for a frame number, so the neutral value has to be set explicitly.
    r->frame = STACK_NO_FRAME;
    release_error_report(r->error);
    r->error = nullptr;
    r->ctx_valid = 0;
    r->stale = 0;
}

// Final release, reached from the posted event or from finish_reply. For a symbol,
// clear_symbol_reply has already nulled the name and the error, so the general releases further
// down do not free them twice.
void free_record(Record *r) {
    cache_dispose(&r->cache);
    if (r->table == T_SYMBOL)
        clear_symbol_reply(r);
    release_error_report(r->error);
    release_error_report(r->children_error);
    release_error_report(r->file_error);
    if (r->ctx != nullptr)
        context_unlock(r->ctx);
    loc_free(r->id);
    loc_free(r->name);
    loc_free(r->children);
    loc_free(r->array_id);
    loc_free(r->scope_id);
    loc_free(r->ids);
    loc_free(const_cast<char *>(r->file.file_name));
    free_frame_info(&r->frame_info);
    loc_free(r->isa);
    free_location(&r->loc);
    r->magic = 0;
    records_alive--;
    loc_free(r);
}

void free_record_event(void *arg) {
    free_record(static_cast<Record *>(arg));
}

// A symbol record can wait for two replies at once, "getContext" and "getChildren"; the other
// kinds use just the first field. While either is set, a reply handler still holds the record's
// address.
bool in_flight(const Record *r) {
    return r->pending != nullptr || r->pending_children != nullptr;
}

void drop_record(Record *r);

void drop_arrays(Record *sym) {
    // drop_record unlinks the array record from this same list, since an array is chained to its
    // parent through link_bucket. That is what makes the loop advance and end.
    while (!list_is_empty(&sym->arrays)) {
        Record *a = bucket2rec(sym->arrays.next);
        // The parent may be freed before the array record is, so the back pointer is cut first.
        a->parent = nullptr;
        drop_record(a);
    }
}

// Takes r out of its bucket and flush list and marks it disposed. It is freed from a posted
// event (handles given out in this turn stay readable), or by its reply when one is in flight.
void drop_record(Record *r) {
    // A second drop would post a second free of the same record.
    if (r->disposed)
        return;
    list_remove(&r->link_bucket);
    list_init(&r->link_bucket);
    if (r->flush != FLUSH_NONE) {
        list_remove(&r->link_flush);
        flush_cnt[r->flush]--;
        r->flush = FLUSH_NONE;
    }
    r->disposed = 1;
    // The cache may be freed while this record still lives, as channel_closed does. Null tells
    // linked_symbol and symbol_channel not to use it.
    r->owner_cache = nullptr;
    // The next find_next_symbol then reports no more symbols instead of reading a record that is
    // about to be freed.
    if (find_next_rec == r)
        find_next_rec = nullptr;
    if (r->table == T_SYMBOL)
        drop_arrays(r);
    if (!in_flight(r))
        post_event(free_record_event, r);
}

// Moves the record to the tail of the given list, even when it is on that list already. The lists
// are thereby ordered by use, with the longest unused records at the head, where trim starts.
void set_flush(Record *r, int list) {
    if (r->flush != FLUSH_NONE) {
        list_remove(&r->link_flush);
        flush_cnt[r->flush]--;
    }
    r->flush = list;
    if (list != FLUSH_NONE) {
        list_add_last(&r->link_flush, list == FLUSH_RC ? &flush_rc : &flush_mm);
        flush_cnt[list]++;
    }
}

// --- Caches and the cleanup. ---

void symbols_cleanup_event(void *);

void post_cleanup() {
    symbols_cleanup_posted = true;
    symbols_cleanup_delayed = false;
    post_event_with_delay(symbols_cleanup_event, nullptr, CLEANUP_DELAY_US);
}

// Works on part of the excess in each pass, which spreads the load: with CLEANUP_KEEP + 100
// records it visits 100 / 2 + 1 = 51, and with CLEANUP_KEEP or fewer it visits one. Skipped
// records count as visited too, so a pass may drop fewer than that.
void trim(LINK *list, int which) {
    const unsigned n = flush_cnt[which];
    unsigned k = n > CLEANUP_KEEP ? (n - CLEANUP_KEEP) / 2 + 1 : 1;
    for (LINK *l = list->next; l != list && k > 0; k--) {
        Record *r = flush2rec(l);
        // Step on before dropping, because drop_record unlinks r. Its array records go with it,
        // but they are on no flush list, so l stays valid.
        l = l->next;
        // Dropping a record that clients wait for would make their repeated query miss and ask the
        // peer again.
        if (r->cache.wait_list_cnt == 0 && !in_flight(r))
            drop_record(r);
    }
}

void cleanup_pass() {
    trim(&flush_rc, FLUSH_RC);
    trim(&flush_mm, FLUSH_MM);
}

void symbols_cleanup_event(void *) {
    symbols_cleanup_posted = false;
    // The cache was used during the last interval, so the trim waits for another one. With uses at
    // 0 and at half an interval, the event at 1 only reposts itself, and the trim comes at 2 if
    // nothing else happened.
    if (symbols_cleanup_delayed) {
        post_cleanup();
        return;
    }
    cleanup_pass();
    // With both lists empty the event stops repeating; the next call of get_symbols_cache starts
    // it again.
    if (!list_is_empty(&flush_rc) || !list_is_empty(&flush_mm))
        post_cleanup();
}

// The cache of the channel being served (created by the first query). Raises without one.
SymbolsCache *get_symbols_cache() {
    Channel *ch = cache_channel();
    if (ch == nullptr)
        str_exception(ERR_OTHER, "Symbols cache: illegal cache access");
    if (is_channel_closed(ch))
        exception(ERR_CHANNEL_CLOSED);
    // Each access either starts the cleanup timer or marks the running one as delayed, so that
    // trimming waits for a quiet period.
    if (!symbols_cleanup_posted)
        post_cleanup();
    else
        symbols_cleanup_delayed = true;
    for (LINK *l = caches.next; l != &caches; l = l->next) {
        SymbolsCache *c = all2cache(l);
        if (c->channel == ch)
            return c;
    }
    auto *c = static_cast<SymbolsCache *>(loc_alloc_zero(sizeof(SymbolsCache)));
    c->magic = CACHE_MAGIC;
    c->channel = ch;
    for (auto &table : c->tables)
        for (LINK &b : table)
            list_init(&b);
    // The peer's service list is consulted once, here, and the result holds for the life of the
    // cache.
    c->service_available = proxy_peer_offers(ch, SYMBOLS);
    // The cache compares and uses the channel pointer later, so it keeps the channel alive;
    // channel_closed gives the lock back.
    channel_lock_with_msg(ch, SYMBOLS);
    list_add_last(&c->link_all, &caches);
    return c;
}

// Makes a zeroed record and links it where later lookups will find it. An array record goes into
// no bucket: its caller has to chain it to the parent symbol. Callers check that they can send
// before coming here, because a record without request or answer would pass for an empty result.
Record *new_record(SymbolsCache *c, int table, unsigned bucket, DebugContext *ctx, int flush) {
    auto *r = static_cast<Record *>(loc_alloc_zero(sizeof(Record)));
    records_alive++;
    r->magic = magics[table];
    r->table = table;
    r->owner_cache = c;
    r->frame = STACK_NO_FRAME;
    list_init(&r->arrays);
    list_init(&r->link_flush);
    if (table == T_ARRAY)
        list_init(&r->link_bucket);
    else
        list_add_last(&r->link_bucket, &c->tables[table][bucket]);
    r->ctx = ctx;
    // The context is part of the search key and is compared by address, so it must not be freed
    // and its address reused while the record exists.
    if (ctx != nullptr)
        context_lock(ctx);
    set_flush(r, flush);
    return r;
}

// Step 4 of the request pattern for a record that does not exist yet.
void check_can_ask(SymbolsCache *c) {
    if (is_channel_closed(c->channel))
        str_exception(ERR_SYM_NOT_FOUND, "Channel is closed");
    if (!c->service_available)
        str_exception(ERR_SYM_NOT_FOUND, "Symbols service not available");
}

// The channel on which a symbol record asks its questions; "Symbol not found" without one.
Channel *symbol_channel(const Record *r) {
    // The record's own channel is used, not the one being served. The served one must merely
    // exist, because there has to be a client to park for the reply.
    if (cache_channel() == nullptr || r->owner_cache == nullptr ||
        is_channel_closed(r->owner_cache->channel))
        exception(ERR_SYM_NOT_FOUND);
    return r->owner_cache->channel;
}

// Sends a command for r: the run-control lock is held until the reply handler runs, which the
// protocol calls exactly once (with ERR_CHANNEL_CLOSED when the channel goes first).
OutputStream *start_command(Channel *ch, const char *cmd, ReplyHandlerCB cb, Record *r,
                            ReplyHandlerInfo **pending) {
    run_ctrl_lock();
    locks_held++;
    *pending = protocol_send_command(ch, SYMBOLS, cmd, cb, r);
    return &ch->out;
}

// In the protocol a zero byte ends each argument, so arguments are written in order, one call
// each, between start_command and end_command.
void arg_string(OutputStream *out, const char *s) {
    json_write_string(out, s);
    write_stream(out, 0);
}

void arg_uint64(OutputStream *out, uint64_t n) {
    json_write_uint64(out, n);
    write_stream(out, 0);
}

// Closes the message and parks the client on the record. Nothing after this call runs in the
// current pass: the repeated query finds the record with its answer and goes past the sending
// branch.
[[noreturn]] void end_command(OutputStream *out, Record *r) {
    write_stream(out, MARKER_EOM);
    cache_wait(&r->cache);
}

// The reply's common end: the error kept as a report, the parked clients woken, the record
// freed when it was dropped meanwhile, the run-control lock released.
void finish_reply(Record *r, int error, ErrorReport **slot) {
    // The slot holds one report, and the first error wins; overwriting it would leak the earlier
    // report.
    if (error != 0 && *slot == nullptr)
        *slot = get_error_report(error);
    cache_notify_later(&r->cache);
    // Must follow the notification, which still uses the record's cache entry. A record dropped
    // with two requests out is freed by whichever reply comes last.
    if (r->disposed && !in_flight(r))
        free_record(r);
    locks_held--;
    run_ctrl_unlock();
}

void end_field(InputStream *inp) {
    json_test_char(inp, 0);
}

// A list of symbol IDs: an array, one string (empty: none) or null, as one heap block.
char **read_id_list(InputStream *inp, int *cnt) {
    *cnt = 0;
    // An array, or null, goes to the JSON reader, whose result is likewise released with a single
    // loc_free.
    if (json_peek(inp) != '"')
        return json_read_alloc_string_array(inp, cnt);
    char *s = json_read_alloc_string(inp);
    if (s == nullptr || *s == 0) {
        loc_free(s);
        return nullptr;
    }
    const size_t n = strlen(s) + 1;
    // Two pointers followed by the text, so that one loc_free of the result releases both. With
    // 8-byte pointers the ID "abc" takes 2 * 8 + 4 = 20 bytes: the pointer to the text, the
    // closing null, then the four bytes.
    auto **block = static_cast<char **>(loc_alloc(2 * sizeof(char *) + n));
    char *text = reinterpret_cast<char *>(block + 2);
    memcpy(text, s, n);
    loc_free(s);
    block[0] = text;
    block[1] = nullptr;
    *cnt = 1;
    return block;
}

// A peer's command list. Writes to registers or memory and call points have no place in a
// location or a frame rule that the agent only reads: they are refused.
void read_commands(InputStream *inp, SymbolsCommandList *list, int *reg_error) {
    symbols_read_commands(inp, list, reg_error);
    for (unsigned i = 0; i < list->cnt; i++) {
        // Copied out because the list is freed before the message with this number is formatted.
        const uint32_t cmd = list->cmds[i].cmd;
        if (cmd == LOC_CMD_CALL_POINT || cmd == LOC_CMD_WRITE_REGISTER ||
            cmd == LOC_CMD_WRITE_MEMORY) {
            symbols_free_commands(list);
            str_fmt_exception(ERR_JSON_SYNTAX, "Location command %u is not accepted from a peer",
                              cmd);
        }
    }
}

ProxySymbol *handle(Record *r) {
    auto *s = static_cast<ProxySymbol *>(tmp_alloc_zero(sizeof(ProxySymbol)));
    s->reader = &proxy_reader_symbol_reader;
    s->rec = r;
    return s;
}

Record *rec_of(const Symbol *sym) {
    return reinterpret_cast<const ProxySymbol *>(sym)->rec;
}

// The symbol record of id in c, made when missing (nothing is sent).
Record *symbol_record(SymbolsCache *c, const char *id) {
    const unsigned b = text_hash(id);
    LINK *head = &c->tables[T_SYMBOL][b];
    for (LINK *l = head->next; l != head; l = l->next) {
        Record *r = bucket2rec(l);
        if (strcmp(r->id, id) == 0) {
            // Same list as before, but now at its tail: looking a symbol up counts as use and
            // keeps it from the next trim.
            set_flush(r, r->flush);
            return r;
        }
    }
    // Starts on the memory-map list, as the update policy is unknown until the "getContext" reply;
    // context_reply moves the record if need be.
    Record *r = new_record(c, T_SYMBOL, b, nullptr, FLUSH_MM);
    r->id = loc_strdup(id);
    return r;
}

// A handle for an ID named by r's answers: looked up in r's own cache, so that stored answers
// need no channel.
Symbol *linked_symbol(const Record *r, const char *id) {
    SymbolsCache *c = r->owner_cache != nullptr ? r->owner_cache : get_symbols_cache();
    return reinterpret_cast<Symbol *>(handle(symbol_record(c, id)));
}

// --- Symbols: "getContext", "getChildren", "getArrayType". ---

void read_context_member(InputStream *inp, const char *name, void *arg) {
    auto *r = static_cast<Record *>(arg);
    // Frees the previous text first, so a member that comes twice keeps its last value and does
    // not leak the first.
    auto text = [&](char **field) {
        loc_free(*field);
        *field = nullptr;
        *field = json_read_alloc_string(inp);
    };
    if (strcmp(name, "OwnerID") == 0) {
        char *id = json_read_alloc_string(inp);
        // The reply names its owner by ID. An ID that matches no context here leaves the owner
        // null, which context_reply turns into an error.
        DebugContext *owner = id != nullptr ? id2ctx(id) : nullptr;
        loc_free(id);
        if (r->owner != nullptr)
            context_unlock(r->owner);
        r->owner = owner;
        if (owner != nullptr)
            context_lock(owner);
    } else if (strcmp(name, "Name") == 0) {
        text(&r->name);
    } else if (strcmp(name, "UpdatePolicy") == 0) {
        r->policy = static_cast<int>(json_read_long(inp));
    } else if (strcmp(name, "Class") == 0) {
        r->sym_class = static_cast<int>(json_read_long(inp));
    } else if (strcmp(name, "TypeClass") == 0) {
        r->type_class = static_cast<int>(json_read_long(inp));
    } else if (strcmp(name, "TypeID") == 0) {
        text(&r->type_id);
    } else if (strcmp(name, "BaseTypeID") == 0) {
        text(&r->base_type_id);
    } else if (strcmp(name, "IndexTypeID") == 0) {
        text(&r->index_type_id);
    } else if (strcmp(name, "ContainerID") == 0) {
        text(&r->container_id);
    } else if (strcmp(name, "Size") == 0) {
        r->size = json_read_uint64(inp);
        r->has_size = 1;
    } else if (strcmp(name, "Length") == 0) {
        r->length = json_read_uint64(inp);
        r->has_length = 1;
    } else if (strcmp(name, "LowerBound") == 0) {
        r->lower_bound = json_read_int64(inp);
        r->has_lower_bound = 1;
    } else if (strcmp(name, "BinaryScale") == 0) {
        r->props.binary_scale = static_cast<int32_t>(json_read_long(inp));
    } else if (strcmp(name, "DecimalScale") == 0) {
        r->props.decimal_scale = static_cast<int32_t>(json_read_long(inp));
    } else if (strcmp(name, "BitStride") == 0) {
        r->props.bit_stride = static_cast<uint32_t>(json_read_ulong(inp));
    } else if (strcmp(name, "LocalEntryOffset") == 0) {
        r->props.local_entry_offset = static_cast<uint32_t>(json_read_ulong(inp));
    } else if (strcmp(name, "LinkageName") == 0) {
        char *s = const_cast<char *>(r->props.linkage_name);
        text(&s);
        r->props.linkage_name = s;
    } else if (strcmp(name, "Flags") == 0) {
        r->flags = static_cast<uint32_t>(json_read_ulong(inp));
    } else if (strcmp(name, "Frame") == 0) {
        r->frame = static_cast<int>(json_read_long(inp));
    } else {
        json_skip_object(inp);
    }
}

void context_reply(Channel *ch, void *arg, int error) {
    auto *r = static_cast<Record *>(arg);
    r->pending = nullptr;
    error = read_reply(ch, error, [&](InputStream *inp) {
        json_read_struct(inp, read_context_member, r);
        end_field(inp);
        if (r->owner == nullptr)
            return static_cast<int>(ERR_INV_CONTEXT);
        return r->owner->exited ? static_cast<int>(ERR_ALREADY_EXITED) : 0;
    });
    // Set after a failure too: the error is then the stored answer, and repeated queries raise it
    // without asking the peer again.
    r->ctx_valid = 1;
    // The answer depends on the execution state, so it belongs on the list that flush_exe_state
    // walks. A dropped record must stay off the lists, since finish_reply may free it right after
    // this.
    if (r->policy != 0 && !r->disposed)
        set_flush(r, FLUSH_RC);
    finish_reply(r, error, &r->error);
}

// The symbol's record once its "getContext" reply is there; raises its error.
Record *symbol_props(const Symbol *sym, int mode) {
    Record *r = rec_of(sym);
    if (r->pending != nullptr)
        cache_wait(&r->cache);
    // A stale answer is refetched just for size and length queries, and just for types whose
    // extent can change as the program runs: arrays, composites and unknown classes. Other queries
    // keep using the stored reply, so a name lookup costs no new request after each step.
    if (r->ctx_valid && r->stale && mode != PROPS_OTHER &&
        (r->type_class == TYPE_CLASS_UNKNOWN || r->type_class == TYPE_CLASS_ARRAY ||
         r->type_class == TYPE_CLASS_COMPOSITE)) {
        // The owner has to be stopped for a new answer; is_ctx_stopped leaves the reason in errno.
        if (r->owner != nullptr && !is_ctx_stopped(r->owner))
            exception(errno);
        // Resets ctx_valid, which leads straight into the request below.
        clear_symbol_reply(r);
    }
    if (!r->ctx_valid) {
        Channel *ch = symbol_channel(r);
        OutputStream *out = start_command(ch, "getContext", context_reply, r, &r->pending);
        arg_string(out, r->id);
        end_command(out, r);
    }
    if (r->error != nullptr)
        exception(set_error_report_errno(r->error));
    return r;
}

// Has its own pending field, valid flag and error slot, so it cannot disturb a "getContext" on the
// same record. As there, a failure counts as an answer and is kept.
void children_reply(Channel *ch, void *arg, int error) {
    auto *r = static_cast<Record *>(arg);
    r->pending_children = nullptr;
    error = read_reply(ch, error, [&](InputStream *inp) {
        loc_free(r->children);
        r->children = read_id_list(inp, &r->children_cnt);
        end_field(inp);
        return 0;
    });
    r->children_valid = 1;
    finish_reply(r, error, &r->children_error);
}

void array_reply(Channel *ch, void *arg, int error) {
    auto *r = static_cast<Record *>(arg);
    r->pending = nullptr;
    error = read_reply(ch, error, [&](InputStream *inp) {
        loc_free(r->array_id);
        r->array_id = json_read_alloc_string(inp);
        end_field(inp);
        // A reply without error but with no ID would leave nothing to build a symbol from, so it
        // is stored as an error.
        return r->array_id == nullptr ? static_cast<int>(ERR_INV_CONTEXT) : 0;
    });
    finish_reply(r, error, &r->error);
}

// --- Searches. ---

// The instruction address and frame a search is made for.
void get_symbol_ip(DebugContext *ctx, int *frame, uint64_t *ip) {
    if (*frame == STACK_NO_FRAME)
        return;
    if (*frame == 0 || *frame == STACK_TOP_FRAME) {
        if (!is_ctx_stopped(ctx))
            exception(errno);
        const int top = symbols_get_top_frame(ctx);
        if (top < 0)
            exception(errno);
        *frame = top;
    } else {
        StackFrame *info = nullptr;
        if (symbols_get_frame_info(ctx, *frame, &info) < 0)
            exception(errno);
        *frame = info->frame_number;
    }
    if (symbols_frame_pc(ctx, *frame, ip) < 0)
        exception(errno);
}

// All inputs of a search. Fields that a table does not use are passed as 0 or null, and
// search_matches compares address, name and scope just for the tables that have them.
struct SearchKey {
    int table;
    DebugContext *ctx;
    int frame;
    uint64_t ip;
    uint64_t addr;
    const char *name;
    const char *scope_id;
};

void search_reply(Channel *ch, void *arg, int error) {
    auto *r = static_cast<Record *>(arg);
    r->pending = nullptr;
    error = read_reply(ch, error, [&](InputStream *inp) {
        loc_free(r->ids);
        r->ids = read_id_list(inp, &r->ids_cnt);
        end_field(inp);
        return 0;
    });
    finish_reply(r, error, &r->error);
}

bool search_matches(const Record *r, const SearchKey &k) {
    return r->ctx == k.ctx && r->frame == k.frame && r->ip == k.ip &&
           (k.table != T_ADDR || r->addr == k.addr) &&
           ((k.table != T_NAME && k.table != T_SCOPE) || same_text(r->name, k.name)) &&
           (k.table != T_SCOPE || same_text(r->scope_id, k.scope_id));
}

// The search record of the key in c, or NULL; *bucket gets its bucket.
Record *find_search_record(SymbolsCache *c, const SearchKey &k, unsigned *bucket) {
    // Frame, address and scope are left out of the hash and told apart by search_matches. A
    // context at 0x1000, ip 0x20 and name "ab" give 256 + 32 + 195 = 483 before the modulo. A new
    // record must go into exactly this bucket or later lookups miss it.
    unsigned long h = ctx_hash(k.ctx) + k.ip;
    if (k.table == T_NAME || k.table == T_SCOPE) {
        for (const char *p = k.name; p != nullptr && *p != 0; p++)
            h += static_cast<unsigned char>(*p);
    }
    *bucket = static_cast<unsigned>(h % BUCKETS);
    LINK *head = &c->tables[k.table][*bucket];
    for (LINK *l = head->next; l != head; l = l->next) {
        if (search_matches(bucket2rec(l), k))
            return bucket2rec(l);
    }
    return nullptr;
}

// False, with errno as check_can_ask would raise it, when a search of k can only fail because
// no record holds it and none can be asked for: a peer without the Symbols service is asked on
// every conditional breakpoint hit, and a miss there is no exception.
bool search_possible(SymbolsCache *c, const SearchKey &k) {
    unsigned b = 0;
    if (find_search_record(c, k, &b) != nullptr)
        return true;
    if (is_channel_closed(c->channel)) {
        set_errno(ERR_SYM_NOT_FOUND, "Channel is closed");
        return false;
    }
    if (!c->service_available) {
        set_errno(ERR_SYM_NOT_FOUND, "Symbols service not available");
        return false;
    }
    return true;
}

// The search record of the key in c with its answer; raises its error, or "Symbol not found" for
// no results.
Record *search_in(SymbolsCache *c, const SearchKey &k) {
    unsigned b = 0;
    Record *r = find_search_record(c, k, &b);
    if (r == nullptr) {
        // Comes before new_record, so that a refused request leaves no record behind that would
        // look like a search with no hits.
        check_can_ask(c);
        // An answer made for an instruction address goes out of date when the context moves on;
        // one without an address holds until the memory map changes.
        const int policy = k.ip != 0 ? UPDATE_ON_EXE_STATE_CHANGES : UPDATE_ON_MEMORY_MAP_CHANGES;
        r = new_record(c, k.table, b, k.ctx, policy != 0 ? FLUSH_RC : FLUSH_MM);
        r->policy = policy;
        r->frame = k.frame;
        r->ip = k.ip;
        r->addr = k.addr;
        // The key's texts belong to the caller and may be gone when the query is repeated, so the
        // record keeps its own copies.
        r->name = k.name != nullptr ? loc_strdup(k.name) : nullptr;
        r->scope_id = k.scope_id != nullptr ? loc_strdup(k.scope_id) : nullptr;
        const char *id = k.frame == STACK_NO_FRAME ? k.ctx->id : frame2id(k.ctx, k.frame);
        // Indexed by table number, so the order must follow the T_ constants.
        static const char *const commands[] = {nullptr, "findByName", "findByAddr", "findInScope",
                                               "list"};
        OutputStream *out =
            start_command(c->channel, commands[k.table], search_reply, r, &r->pending);
        arg_string(out, id);
        // The arguments differ by command: "list" takes the ID alone, "findByAddr" the ID and
        // address, "findByName" the ID, ip and name, and "findInScope" the ID, ip, scope ID and
        // name.
        if (k.table == T_ADDR) {
            arg_uint64(out, k.addr);
        } else if (k.table != T_LIST) {
            arg_uint64(out, k.ip);
            if (k.table == T_SCOPE)
                arg_string(out, k.scope_id);
            arg_string(out, k.name);
        }
        end_command(out, r);
    }
    if (r->pending != nullptr)
        cache_wait(&r->cache);
    if (r->error != nullptr) {
        // A failed search stays cached with its error, so the same question fails again without a
        // new request until the record is dropped.
        const int err = set_error_report_errno(r->error);
        if (k.table == T_NAME || k.table == T_SCOPE)
            str_fmt_exception(err, "Symbol '%s' not found", k.name != nullptr ? k.name : "");
        exception(err);
    }
    return r;
}

// search_in on the cache of the transaction's channel.
Record *search(const SearchKey &k) {
    return search_in(get_symbols_cache(), k);
}

// A hit: the first ID's symbol; the rest wait for find_next_symbol.
void first_hit(Record *r, Symbol **sym) {
    if (r->ids_cnt == 0)
        exception(ERR_SYM_NOT_FOUND);
    *sym = linked_symbol(r, r->ids[0]);
    // Set after linked_symbol has succeeded, so a failed search leaves no continuation behind.
    find_next_rec = r;
    find_next_pos = 1;
}

// A search by name, within scope_id or everywhere (none): its first hit, or -1 with the error
// when the channel's cache cannot make it (no peer, or no Symbols service there).
int find_first_by_name(DebugContext *ctx, int frame, uint64_t ip, int type, const char *name,
                       const char *scope_id, Symbol **sym) {
    *sym = nullptr;
    // A new search ends the previous one, even if it then fails; otherwise find_next_symbol would
    // go on with old hits.
    find_next_rec = nullptr;
    if (cache_channel() == nullptr) {
        errno = ERR_SYM_NOT_FOUND;
        return -1;
    }
    bool possible = true;
    int rc = trapped([&] {
        get_symbol_ip(ctx, &frame, &ip);
        const SearchKey k = {type, ctx, frame, ip, 0, name, scope_id};
        SymbolsCache *c = get_symbols_cache();
        // Asked first so that the expected miss returns -1 with errno set and raises nothing.
        possible = search_possible(c, k);
        if (possible)
            first_hit(search_in(c, k), sym);
    });
    return rc < 0 || !possible ? -1 : 0;
}

int proxy_find_symbol_by_name(DebugContext *ctx, int frame, uint64_t ip, const char *name,
                              Symbol **sym) {
    return find_first_by_name(ctx, frame, ip, T_NAME, name, nullptr, sym);
}

int proxy_find_symbol_in_scope(DebugContext *ctx, int frame, uint64_t ip, Symbol *scope,
                               const char *name, Symbol **sym) {
    return find_first_by_name(ctx, frame, ip, T_SCOPE, name,
                              scope != nullptr ? rec_of(scope)->id : nullptr, sym);
}

int proxy_find_symbol_by_addr(DebugContext *ctx, int frame, uint64_t addr, Symbol **sym) {
    *sym = nullptr;
    find_next_rec = nullptr;
    return trapped([&] {
        // Without a frame the address itself serves as ip, which makes the search follow the
        // execution state unless the address is 0. With a frame, get_symbol_ip replaces it by the
        // frame's program counter.
        uint64_t ip = addr;
        get_symbol_ip(ctx, &frame, &ip);
        first_hit(search({T_ADDR, ctx, frame, ip, addr, nullptr, nullptr}), sym);
    });
}

int proxy_find_next_symbol(Symbol **sym) {
    *sym = nullptr;
    Record *r = find_next_rec;
    if (r == nullptr || find_next_pos >= r->ids_cnt) {
        find_next_rec = nullptr;
        errno = ERR_SYM_NOT_FOUND;
        return -1;
    }
    const char *id = r->ids[find_next_pos++];
    // find_next_rec is cleared when its record is dropped, so r still has its cache here and
    // building the handle needs no channel.
    return trapped([&] { *sym = linked_symbol(r, id); });
}

int proxy_enumerate_symbols(DebugContext *ctx, int frame, EnumerateSymbolsCallBack callback,
                            void *args) {
    Record *r = nullptr;
    if (trapped([&] {
            uint64_t ip = 0;
            get_symbol_ip(ctx, &frame, &ip);
            r = search({T_LIST, ctx, frame, ip, 0, nullptr, nullptr});
        }) < 0)
        return -1;
    // The callback runs outside the trap, so an exception from it goes to the caller. If it causes
    // r to be dropped, r and its IDs stay readable, because the free is posted for a later event.
    for (int i = 0; i < r->ids_cnt; i++) {
        Symbol *sym = nullptr;
        if (trapped([&] { sym = linked_symbol(r, r->ids[i]); }) < 0)
            return -1;
        callback(args, sym);
    }
    return 0;
}

// --- IDs and per-symbol queries. ---

const char *proxy_symbol2id(const Symbol *sym) {
    return rec_of(sym)->id;
}

// Makes a handle without asking the peer whether the ID exists. A wrong ID shows up as an error in
// the first property query on the symbol.
int proxy_id2symbol(const char *id, Symbol **sym) {
    *sym = nullptr;
    return trapped(
        [&] { *sym = reinterpret_cast<Symbol *>(handle(symbol_record(get_symbols_cache(), id))); });
}

int proxy_get_symbol_class(const Symbol *sym, int *sym_class) {
    return trapped([&] { *sym_class = symbol_props(sym, PROPS_OTHER)->sym_class; });
}

int proxy_get_symbol_type_class(const Symbol *sym, int *type_class) {
    return trapped([&] { *type_class = symbol_props(sym, PROPS_OTHER)->type_class; });
}

int proxy_get_symbol_name(const Symbol *sym, char **name) {
    // Hands out the record's own string, not a copy: the caller must not free it or keep it past
    // the current event. It is null when the reply had no name.
    return trapped([&] { *name = symbol_props(sym, PROPS_OTHER)->name; });
}

int proxy_get_symbol_flags(const Symbol *sym, uint32_t *flags) {
    return trapped([&] { *flags = symbol_props(sym, PROPS_OTHER)->flags; });
}

int proxy_get_symbol_frame(const Symbol *sym, DebugContext **ctx, int *frame) {
    return trapped([&] {
        Record *r = symbol_props(sym, PROPS_OTHER);
        *ctx = r->owner;
        *frame = r->frame;
    });
}

int proxy_get_symbol_props(const Symbol *sym, SymbolProperties *props) {
    *props = SymbolProperties{};
    return trapped([&] { *props = symbol_props(sym, PROPS_OTHER)->props; });
}

int proxy_get_symbol_update_policy(const Symbol *sym, DebugContext **owner, int *policy) {
    return trapped([&] {
        Record *r = symbol_props(sym, PROPS_OTHER);
        if (r->owner == nullptr)
            exception(ERR_INV_CONTEXT);
        *owner = r->owner;
        *policy = r->policy;
    });
}

// Common part of the queries that lead from one symbol to another. A missing ID is no error: the
// result is 0 with a null symbol.
int linked(const Symbol *sym, char *Record::*field, Symbol **out) {
    *out = nullptr;
    return trapped([&] {
        Record *r = symbol_props(sym, PROPS_OTHER);
        const char *id = r->*field;
        if (id != nullptr)
            *out = linked_symbol(r, id);
    });
}

int proxy_get_symbol_type(const Symbol *sym, Symbol **type) {
    *type = nullptr;
    return trapped([&] {
        Record *r = symbol_props(sym, PROPS_OTHER);
        // No type ID means success with a null type. A type that names itself gets the caller's
        // own handle back, which saves a lookup.
        if (r->type_id == nullptr)
            return;
        *type = strcmp(r->type_id, r->id) == 0 ? const_cast<Symbol *>(sym)
                                               : linked_symbol(r, r->type_id);
    });
}

int proxy_get_symbol_base_type(const Symbol *sym, Symbol **out) {
    return linked(sym, &Record::base_type_id, out);
}

int proxy_get_symbol_index_type(const Symbol *sym, Symbol **out) {
    return linked(sym, &Record::index_type_id, out);
}

int proxy_get_symbol_container(const Symbol *sym, Symbol **out) {
    return linked(sym, &Record::container_id, out);
}

int proxy_get_symbol_size(const Symbol *sym, uint64_t *size) {
    return trapped([&] {
        // PROPS_SIZE, like PROPS_LENGTH below, lets symbol_props refetch a stale answer; the other
        // queries pass PROPS_OTHER and accept it.
        Record *r = symbol_props(sym, PROPS_SIZE);
        if (!r->has_size)
            str_exception(ERR_OTHER, "Debug info not available");
        *size = r->size;
    });
}

int proxy_get_symbol_length(const Symbol *sym, uint64_t *length) {
    return trapped([&] {
        Record *r = symbol_props(sym, PROPS_LENGTH);
        if (!r->has_length)
            exception(ERR_INV_CONTEXT);
        *length = r->length;
    });
}

int proxy_get_symbol_lower_bound(const Symbol *sym, int64_t *value) {
    return trapped([&] {
        Record *r = symbol_props(sym, PROPS_LENGTH);
        if (!r->has_lower_bound)
            exception(ERR_INV_CONTEXT);
        *value = r->lower_bound;
    });
}

int proxy_get_symbol_children(const Symbol *sym, Symbol ***children, int *count) {
    *children = nullptr;
    *count = 0;
    return trapped([&] {
        // The context reply comes first: its error is raised before "getChildren" is ever sent,
        // and a first query may thus be repeated twice.
        Record *r = symbol_props(sym, PROPS_OTHER);
        if (r->pending_children != nullptr)
            cache_wait(&r->cache);
        if (!r->children_valid) {
            Channel *ch = symbol_channel(r);
            OutputStream *out =
                start_command(ch, "getChildren", children_reply, r, &r->pending_children);
            arg_string(out, r->id);
            end_command(out, r);
        }
        if (r->children_error != nullptr)
            exception(set_error_report_errno(r->children_error));
        // An array of pointers: the element size is the pointer's.
        auto **buf = static_cast<Symbol **>(
            tmp_alloc_zero(sizeof(Symbol *) * // NOLINT(bugprone-sizeof-expression)
                           (static_cast<size_t>(r->children_cnt) + 1)));
        for (int i = 0; i < r->children_cnt; i++)
            buf[i] = linked_symbol(r, r->children[i]);
        *children = buf;
        *count = r->children_cnt;
    });
}

// Array types are cached per element type, one record for each length asked for, in a list on the
// symbol's record. They go when that symbol is dropped, since an array type means nothing without
// its element type.
int proxy_get_array_symbol(const Symbol *sym, uint64_t length, Symbol **ptr) {
    *ptr = nullptr;
    return trapped([&] {
        Record *s = rec_of(sym);
        Record *a = nullptr;
        for (LINK *l = s->arrays.next; l != &s->arrays; l = l->next) {
            if (bucket2rec(l)->length == length) {
                a = bucket2rec(l);
                break;
            }
        }
        if (a == nullptr) {
            // Checked before the record is made, for two reasons: a refused request leaves no
            // empty record in the list, and s->owner_cache is known to be non-null for the next
            // line.
            Channel *ch = symbol_channel(s);
            a = new_record(s->owner_cache, T_ARRAY, 0, nullptr, FLUSH_NONE);
            a->parent = s;
            a->length = length;
            list_add_last(&a->link_bucket, &s->arrays);
            OutputStream *out = start_command(ch, "getArrayType", array_reply, a, &a->pending);
            arg_string(out, s->id);
            arg_uint64(out, length);
            end_command(out, a);
        }
        if (a->pending != nullptr)
            cache_wait(&a->cache);
        if (a->error != nullptr)
            exception(set_error_report_errno(a->error));
        *ptr = linked_symbol(s, a->array_id);
    });
}

int proxy_get_funccall_info(const Symbol *, const Symbol **, unsigned, FunctionCallInfo **info) {
    *info = nullptr;
    set_errno(ERR_OTHER, "get_funccall_info() is not supported yet by QRX server");
    return -1;
}

} // namespace proxy_records

namespace {
// --- Flushing on events. ---

bool lies_in(DebugContext *x, DebugContext *c, DebugContext *g) {
    return x != nullptr &&
           (x == c || (g != nullptr && context_get_group(x, CONTEXT_GROUP_SYMBOLS) == g));
}

// Also true for a symbol whose reply is still out or that was never asked for: its owner is
// unknown, so it cannot be matched to a context and is dropped to be sure.
bool symbol_unusable(const Record *r) {
    return !r->ctx_valid || r->error != nullptr || r->owner == nullptr || r->owner->exited;
}

template <typename Visit> void each_record(Visit &&visit) {
    for (LINK *l = caches.next; l != &caches; l = l->next) {
        SymbolsCache *c = all2cache(l);
        for (auto &table : c->tables) {
            for (LINK &head : table) {
                // The next link is read before the visit, so the visitor may drop the record it is
                // given but no other record of that bucket.
                for (LINK *x = head.next; x != &head;) {
                    Record *r = bucket2rec(x);
                    x = x->next;
                    visit(r);
                }
            }
        }
    }
}

// Dropping a symbol record drops its array types, which are not in the buckets: the walk over a
// bucket stays valid because only the visited record leaves it.
void flush_context(DebugContext *ctx) {
    DebugContext *grp = context_get_group(ctx, CONTEXT_GROUP_SYMBOLS);
    each_record([&](Record *r) {
        // A symbol belongs to the owner named in its reply, as its ctx field is null; the other
        // records carry the context they were asked for.
        if (r->table == T_SYMBOL ? symbol_unusable(r) || lies_in(r->owner, ctx, grp)
                                 : lies_in(r->ctx, ctx, grp))
            drop_record(r);
    });
}

// Runs on each start and stop, so it walks just the records that depend on the execution state.
// Searches of this context are dropped, while symbols are merely marked stale: most of their
// answers still hold, and symbol_props refetches when a size or length is wanted.
void flush_exe_state(DebugContext *ctx) {
    for (LINK *l = flush_rc.next; l != &flush_rc;) {
        Record *r = flush2rec(l);
        l = l->next;
        if (r->table == T_SYMBOL) {
            if (symbol_unusable(r))
                drop_record(r);
            else if (r->policy == UPDATE_ON_EXE_STATE_CHANGES && r->owner == ctx)
                r->stale = 1;
        } else if (r->table >= T_NAME && r->table <= T_LIST) {
            if (r->policy == UPDATE_ON_EXE_STATE_CHANGES && r->ctx == ctx)
                drop_record(r);
        }
    }
}

void on_context_event(DebugContext *ctx, void *) {
    flush_context(ctx);
}

void on_exe_state(DebugContext *ctx, void *) {
    flush_exe_state(ctx);
}

void on_code_unmapped(DebugContext *ctx, uint64_t, uint64_t, void *) {
    // The address range is ignored: records do not say which section they came from, so the whole
    // group is flushed.
    flush_context(ctx);
}

void channel_closed(Channel *ch) {
    for (LINK *l = caches.next; l != &caches; l = l->next) {
        SymbolsCache *c = all2cache(l);
        if (c->channel != ch)
            continue;
        for (auto &table : c->tables) {
            for (LINK &head : table) {
                // Each drop takes the record at the head off this list, which ends the loop.
                // Records with a request out outlive the cache and are freed by their replies;
                // drop_record has already cut their pointer to it.
                while (!list_is_empty(&head))
                    drop_record(bucket2rec(head.next));
            }
        }
        list_remove(&c->link_all);
        c->magic = 0;
        channel_unlock_with_msg(ch, SYMBOLS);
        loc_free(c);
        return;
    }
}

// Starting and stopping touch the execution-state records alone. Creation, exit and a change of
// the context can alter which symbols exist, so they flush the whole group.
const ContextEventListener context_listener = {
    .context_created = on_context_event,
    .context_exited = on_context_event,
    .context_stopped = on_exe_state,
    .context_started = on_exe_state,
    .context_changed = on_context_event,
    .context_disposed = nullptr,
};

MemoryMapEventListener memory_map_listener = {
    .module_loaded = on_context_event,
    .code_section_unmapped = on_code_unmapped,
    .module_unloaded = on_context_event,
    .mapping_changed = on_context_event,
};

SymbolReader proxy_reader_symbol_reader = {
    .find_symbol_by_name = proxy_find_symbol_by_name,
    .find_symbol_in_scope = proxy_find_symbol_in_scope,
    .find_symbol_by_addr = proxy_find_symbol_by_addr,
    .find_next_symbol = proxy_find_next_symbol,
    .enumerate_symbols = proxy_enumerate_symbols,
    .symbol2id = proxy_symbol2id,
    .id2symbol = proxy_id2symbol,
    .get_symbol_class = proxy_get_symbol_class,
    .get_symbol_type = proxy_get_symbol_type,
    .get_symbol_type_class = proxy_get_symbol_type_class,
    .get_symbol_update_policy = proxy_get_symbol_update_policy,
    .get_symbol_name = proxy_get_symbol_name,
    .get_symbol_size = proxy_get_symbol_size,
    .get_symbol_base_type = proxy_get_symbol_base_type,
    .get_symbol_index_type = proxy_get_symbol_index_type,
    .get_symbol_container = proxy_get_symbol_container,
    .get_symbol_length = proxy_get_symbol_length,
    .get_symbol_lower_bound = proxy_get_symbol_lower_bound,
    .get_symbol_children = proxy_get_symbol_children,
    .get_symbol_flags = proxy_get_symbol_flags,
    .get_symbol_props = proxy_get_symbol_props,
    .get_symbol_frame = proxy_get_symbol_frame,
    .get_array_symbol = proxy_get_array_symbol,
    .is_plt_section = proxy_is_plt_section,
    .get_location_info = proxy_get_location_info,
    .get_funccall_info = proxy_get_funccall_info,
    .get_stack_tracing_info = proxy_get_stack_tracing_info,
    .get_symbol_file_info = proxy_get_symbol_file_info,
    .get_context_isa = proxy_get_context_isa,
    .reader_is_valid = proxy_reader_is_valid,
    .index = 0,
};

} // namespace

void proxy_reader_ini_symbols_lib() {
    // Listeners are added once even if this is called again; a second registration would run each
    // flush twice.
    if (!listeners_added) {
        listeners_added = true;
        add_context_event_listener(&context_listener, nullptr);
        add_memory_map_event_listener(&memory_map_listener, nullptr);
        add_channel_close_listener(channel_closed);
    }
    // Only records of closed channels could remain here; every cache dropped its own at close.
    list_init(&flush_rc);
    list_init(&flush_mm);
    flush_cnt[FLUSH_RC] = flush_cnt[FLUSH_MM] = 0;
    add_symbols_reader(&proxy_reader_symbol_reader);
}

int proxy_peer_offers(Channel *ch, const char *service) {
    for (int i = 0; i < ch->peer_service_cnt; i++) {
        if (strcmp(ch->peer_service_list[i], service) == 0)
            return 1;
    }
    return 0;
}

// Replaces the contents of areas, so the struct must be zeroed or hold an earlier result. The
// texts are owned by a separate list because several areas can share one pointer: files "a.c",
// null, null give three areas pointing to a single stored text.
void proxy_read_code_areas(InputStream *inp, ProxyCodeAreas *areas) {
    proxy_free_code_areas(areas);
    struct Reader {
        static void keep(ProxyCodeAreas *a, const char *text) {
            if (text == nullptr)
                return;
            // Capacity goes 0, 16, 32, 64 and so on, doubling each time, while the area buffer
            // below grows by 8.
            if (a->text_cnt == a->text_max) {
                a->text_max = a->text_max == 0 ? 16 : a->text_max * 2;
                a->texts = static_cast<char **>(
                    loc_realloc(a->texts, sizeof(char *) * a->text_max)); // NOLINT
            }
            a->texts[a->text_cnt++] = const_cast<char *>(text);
        }
        static void element(InputStream *in, void *arg) {
            auto *a = static_cast<ProxyCodeAreas *>(arg);
            // Limits how much memory a peer's reply can claim.
            if (a->cnt == MAX_CODE_AREAS)
                exception(ERR_BUFFER_OVERFLOW);
            if (a->cnt == a->max) {
                a->max += 8;
                a->buf = static_cast<CodeArea *>(loc_realloc(a->buf, sizeof(CodeArea) * a->max));
            }
            CodeArea area;
            // Reading an area can fail after some of its texts were allocated. The trap lets them
            // be recorded first, so that proxy_free_code_areas finds them, and then the error is
            // raised again.
            Trap trap;
            const bool ok = trap_run(&trap, [&] { read_code_area(in, &area); });
            keep(a, area.file);
            keep(a, area.directory);
            if (!ok)
                exception(trap.error);
            // A missing file or directory means the same as in the area before. That one was
            // completed in the same way, so a value carries over a whole run of areas. In the
            // first area a missing text stays null.
            if (a->cnt > 0) {
                const CodeArea &prev = a->buf[a->cnt - 1];
                if (area.file == nullptr)
                    area.file = prev.file;
                if (area.directory == nullptr)
                    area.directory = prev.directory;
            }
            a->buf[a->cnt++] = area;
        }
    };
    json_read_array(inp, Reader::element, areas);
}

// Frees the texts through their own list and not through the areas, where a shared text would be
// freed more than once. The struct is left zeroed, ready for another read.
void proxy_free_code_areas(ProxyCodeAreas *areas) {
    for (unsigned i = 0; i < areas->text_cnt; i++)
        loc_free(areas->texts[i]);
    loc_free(areas->texts);
    loc_free(areas->buf);
    memset(areas, 0, sizeof(*areas));
}

// Runs free_fn from a later event, so that pointers given out in the current one stay readable
// until it ends.
void proxy_free_later(void (*free_fn)(void *arg), void *arg) {
    post_event(free_fn, arg);
}

// Includes records that were dropped but not yet freed, so the count falls only after the posted
// events or the outstanding replies have run.
unsigned symbols_proxy_record_count() {
    return records_alive;
}

// Nonzero selects the list of records that depend on the execution state, zero the memory-map
// list. Array records are on neither.
unsigned symbols_proxy_flush_list_size(int exe_state_list) {
    return flush_cnt[exe_state_list ? FLUSH_RC : FLUSH_MM];
}

// Goes up with each command sent and down with each reply handled, so it is 0 when no request is
// out.
unsigned symbols_proxy_locks_held() {
    return locks_held;
}

// Trims at once, without waiting for the timer and without changing its state.
void symbols_proxy_cleanup_pass() {
    cleanup_pass();
}
