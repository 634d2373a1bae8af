// The Breakpoints service: records, the attribute merge, ownership by channels, the commands,
// the events and the status object.
#include "services/debug/breakpoints_service.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "framework/channel.h"
#include "framework/context.h"
#include "framework/errors.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/debug/breakpoint_hits.h"
#include "services/debug/breakpoint_instances.h"
#include "services/debug/breakpoint_locations.h"
#include "services/debug/memory_map_service.h"
#include "services/debug/run_ctrl_service.h"
#include "services/symbols/path_map_service.h"
#include "system/linux/linux_context.h"
#include "system/linux/linux_memory.h"
#include "system/linux/linux_run_ctrl.h"

// Keeps one list of breakpoint records, each of which several channels, and the debugger itself as
// the null channel, can own together. Client commands and create_breakpoint meet in
// add_breakpoint, which merges the attribute list into the record, links an owner entry, asks for
// re-evaluation through replant_breakpoint and announces the result. Each attribute is held as raw
// JSON text, which clients read back, and known ones also as typed fields, so both must change
// together. A record that loses its last owner stays listed until its instances are gone, and
// command lookups skip it meanwhile. ini_breakpoints_service must run first, because a zero-filled
// list head is not yet an empty list.
LINK breakpoints;

namespace {

constexpr char BREAKPOINTS[] = "Breakpoints";
constexpr unsigned ID2BP_HASH_SIZE = 4095;
constexpr unsigned INP2BR_HASH_SIZE = 511;

bool ini_done = false;
// Bucket heads of circular lists, keyed by breakpoint ID. Records that come in through
// breakpoints_append_record are not entered here, so a lookup by ID does not find them.
LINK id2bp[ID2BP_HASH_SIZE];
// Owner entries by channel. The same entry is also linked into its record's link_clients, so both
// links must be removed before it is freed.
LINK inp2br[INP2BR_HASH_SIZE];
// Stays null when the first initialization passes no group. Events then go to no client, but the
// listeners inside the debugger are still called.
QRXBroadcastGroup *broadcast_group = nullptr;

struct ListenerEntry {
    BreakpointEventListener *listener;
    void *client_data;
};
// An array that loc_realloc may move when it grows, so no pointer into it may be held across a
// call that can add a listener.
ListenerEntry *listeners = nullptr;
unsigned listener_cnt = 0;
unsigned listener_max = 0;

inline BreakpointRecord *link_id2bp(LINK *l) {
    return link_owner(BreakpointRecord, link_id, l);
}
inline BreakpointClient *link_inp2br(LINK *l) {
    return link_owner(BreakpointClient, link_inp, l);
}
// A BreakpointClient has two links, and the conversion must match the list being walked: this one
// is for a record's link_clients, link_inp2br for the channel buckets.
inline BreakpointClient *link_bp2br(LINK *l) {
    return link_owner(BreakpointClient, link_bp, l);
}

// For short IDs the shifted term stays 0 and the hash is the plain byte sum: "ab" gives 97 + 98 =
// 195, and "ba" lands in the same bucket. Lookups therefore still have to compare the whole ID.
unsigned id_hash(const char *id) {
    uint32_t h = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(id); *p != 0; p++)
        h = h + *p + (h >> 16);
    return h % ID2BP_HASH_SIZE;
}

unsigned channel_hash(Channel *c) {
    // The low four address bits are dropped because they vary little between heap blocks. The null
    // channel falls into bucket 0, which real channels can share, so every walk of a bucket
    // compares the channel too.
    return (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c)) >> 4) % INP2BR_HASH_SIZE;
}

// --- Attribute parsing. ---

// Reads one known attribute's text from a byte stream; the whole text must be the value.
struct TextReader {
    ByteArrayInputStream buf;
    InputStream *inp;
    explicit TextReader(const char *text) {
        // strlen leaves out the terminating zero, so the end-of-stream marker follows directly
        // after the last character, which is what end() tests for.
        inp = create_byte_array_input_stream(&buf, text, strlen(text));
    }
    void end() { json_test_char(inp, MARKER_EOS); }
};

void read_string_field(const char *text, char **field) {
    // The old string is released and the field cleared before parsing. If the read raises, the
    // field is null and does not point to freed memory.
    loc_free(*field);
    *field = nullptr;
    TextReader r(text);
    *field = json_read_alloc_string(r.inp);
    r.end();
}

void read_array_field(const char *text, char ***field) {
    // The array goes with a single loc_free, here and in reset_field; its strings are not freed
    // one by one.
    loc_free(*field);
    *field = nullptr;
    TextReader r(text);
    int cnt = 0;
    *field = json_read_alloc_string_array(r.inp, &cnt);
    r.end();
}

void read_int_field(const char *text, int *field) {
    TextReader r(text);
    *field = static_cast<int>(json_read_int64(r.inp));
    r.end();
}

void read_bool_field(const char *text, int *field) {
    TextReader r(text);
    *field = json_read_boolean(r.inp);
    r.end();
}

// The fields of a record by attribute name; the reset is the zero value.
enum FieldKind { FIELD_ID, FIELD_STRING, FIELD_ARRAY, FIELD_INT, FIELD_BOOL, FIELD_UINT };
// The kind decides the C type through which field_of reaches the offset: char * for strings, char
// ** for arrays, int for both integers and booleans, uint32_t for FIELD_UINT. Nothing checks this,
// so an entry with the wrong kind would overwrite neighbouring fields.
struct KnownAttribute {
    const char *name;
    FieldKind kind;
    size_t offset;
};
#define BP_FIELD(name, kind, field)                                                                \
    { name, kind, offsetof(BreakpointRecord, field) }
// The merge, the reset and the release of a record all work from this table, so a new typed
// attribute needs an entry here and no further code if its kind exists. Attributes that are not
// listed are still stored and sent back to clients as text.
const KnownAttribute known_attributes[] = {
    BP_FIELD("ID", FIELD_ID, id),
    BP_FIELD("BreakpointType", FIELD_STRING, type),
    BP_FIELD("Location", FIELD_STRING, location),
    BP_FIELD("AccessMode", FIELD_INT, access_mode),
    BP_FIELD("Size", FIELD_INT, size),
    BP_FIELD("Condition", FIELD_STRING, condition),
    BP_FIELD("ContextIds", FIELD_ARRAY, context_ids),
    BP_FIELD("ContextNames", FIELD_ARRAY, context_names),
    BP_FIELD("ContextQuery", FIELD_STRING, ctx_query),
    BP_FIELD("StopGroup", FIELD_ARRAY, stop_group),
    BP_FIELD("Temporary", FIELD_BOOL, temporary),
    BP_FIELD("SkipPrologue", FIELD_BOOL, skip_prologue),
    BP_FIELD("LineOffset", FIELD_INT, line_offset),
    BP_FIELD("File", FIELD_STRING, file),
    BP_FIELD("Line", FIELD_INT, line),
    BP_FIELD("Column", FIELD_INT, column),
    BP_FIELD("IgnoreCount", FIELD_UINT, ignore_count),
    BP_FIELD("Enabled", FIELD_BOOL, enabled),
};
#undef BP_FIELD

const KnownAttribute *find_known(const char *name) {
    for (const KnownAttribute &k : known_attributes) {
        if (strcmp(k.name, name) == 0)
            return &k;
    }
    // Null means an attribute the service does not interpret. It is kept as text only.
    return nullptr;
}

template <typename T> T *field_of(BreakpointRecord *bp, const KnownAttribute *k) {
    return reinterpret_cast<T *>(reinterpret_cast<char *>(bp) + k->offset);
}

// Raises when the text is not a value of the expected kind. set_breakpoint_attributes runs it in a
// trap, so one bad attribute does not stop the merge.
void parse_field(BreakpointRecord *bp, const KnownAttribute *k, const char *text) {
    switch (k->kind) {
    case FIELD_ID: {
        bp->id[0] = 0;
        TextReader r(text);
        json_read_string(r.inp, bp->id, sizeof(bp->id));
        r.end();
        break;
    }
    case FIELD_STRING:
        read_string_field(text, field_of<char *>(bp, k));
        break;
    case FIELD_ARRAY:
        read_array_field(text, field_of<char **>(bp, k));
        break;
    case FIELD_INT:
        // A separate flag tells an explicit LineOffset of 0 from a missing one, since line_offset
        // is 0 in both cases. reset_field clears the two together.
        if (field_of<int>(bp, k) == &bp->line_offset)
            bp->line_offset_set = 1;
        read_int_field(text, field_of<int>(bp, k));
        break;
    case FIELD_BOOL:
        read_bool_field(text, field_of<int>(bp, k));
        break;
    case FIELD_UINT: {
        TextReader r(text);
        *field_of<uint32_t>(bp, k) = static_cast<uint32_t>(json_read_uint64(r.inp));
        r.end();
        break;
    }
    }
}

// Also the way free_record releases strings and arrays. Pointers are nulled after the free, so
// resetting a field twice does no harm.
void reset_field(BreakpointRecord *bp, const KnownAttribute *k) {
    switch (k->kind) {
    case FIELD_ID:
        bp->id[0] = 0;
        break;
    case FIELD_STRING:
        loc_free(*field_of<char *>(bp, k));
        *field_of<char *>(bp, k) = nullptr;
        break;
    case FIELD_ARRAY:
        loc_free(*field_of<char **>(bp, k));
        *field_of<char **>(bp, k) = nullptr;
        break;
    case FIELD_INT:
    case FIELD_BOOL:
        *field_of<int>(bp, k) = 0;
        // Booleans share this branch, but the address comparison matches line_offset alone.
        if (field_of<int>(bp, k) == &bp->line_offset)
            bp->line_offset_set = 0;
        break;
    case FIELD_UINT:
        *field_of<uint32_t>(bp, k) = 0;
        break;
    }
}

void free_attribute(BreakpointAttribute *a) {
    loc_free(a->name);
    loc_free(a->value);
    loc_free(a);
}

// --- Events. ---

void write_breakpoint_properties(OutputStream *out, BreakpointRecord *bp) {
    write_stream(out, '{');
    for (BreakpointAttribute *a = bp->attrs; a != nullptr; a = a->next) {
        if (a != bp->attrs)
            write_stream(out, ',');
        json_write_string(out, a->name);
        write_stream(out, ':');
        // The value goes out unquoted and unescaped because it already is JSON text, as
        // json_read_object returned it. Writing it with json_write_string would turn numbers and
        // objects into strings.
        write_string(out, a->value);
    }
    write_stream(out, '}');
}

void write_breakpoint_status(OutputStream *out, BreakpointRecord *bp) {
    // Instances take precedence: a record that has some reports them even when bp->error is set
    // too. With neither, the status is an empty object.
    if (bp->instruction_cnt > 0) {
        write_string(out, "{\"Instances\":[");
        write_breakpoint_instances(out, bp);
        write_string(out, "]}");
    } else if (bp->error != nullptr) {
        write_string(out, "{\"Error\":");
        // The stored report is turned into the current errno first, since errno_to_str works from
        // an error code and not from a report.
        int err = set_error_report_errno(bp->error);
        json_write_string(out, errno_to_str(err));
        write_stream(out, '}');
    } else {
        write_string(out, "{}");
    }
}

void event_header(OutputStream *out, const char *name) {
    write_stringz(out, "E");
    write_stringz(out, BREAKPOINTS);
    write_stringz(out, name);
}

// The slot is a member pointer, so one loop serves all four events, and listeners may leave slots
// null. The array is indexed anew on every round, so a callback may add a listener even if that
// moves the array; the new one is then called in the same round.
template <typename Slot> void call_listeners(Slot slot, BreakpointRecord *bp) {
    for (unsigned i = 0; i < listener_cnt; i++) {
        auto fn = listeners[i].listener->*slot;
        if (fn != nullptr)
            fn(bp, listeners[i].client_data);
    }
}

// With a channel, this replays an existing record to that client alone. With null, it announces a
// new record to the broadcast group and, further down, to the internal listeners, which must not
// take a replay for a creation.
void send_event_context_added(Channel *c, BreakpointRecord *bp) {
    OutputStream *out = c != nullptr                 ? &c->out
                        : broadcast_group != nullptr ? &broadcast_group->out
                                                     : nullptr;
    if (out != nullptr) {
        event_header(out, "contextAdded");
        write_stream(out, '[');
        write_breakpoint_properties(out, bp);
        write_stream(out, ']');
        write_stream(out, 0);
        write_stream(out, MARKER_EOM);
    }
    if (c == nullptr)
        call_listeners(&BreakpointEventListener::breakpoint_created, bp);
}

void send_event_context_changed(BreakpointRecord *bp) {
    if (broadcast_group != nullptr) {
        OutputStream *out = &broadcast_group->out;
        event_header(out, "contextChanged");
        write_stream(out, '[');
        write_breakpoint_properties(out, bp);
        write_stream(out, ']');
        write_stream(out, 0);
        write_stream(out, MARKER_EOM);
    }
    call_listeners(&BreakpointEventListener::breakpoint_changed, bp);
}

void send_event_context_removed(BreakpointRecord *bp) {
    if (broadcast_group != nullptr) {
        OutputStream *out = &broadcast_group->out;
        event_header(out, "contextRemoved");
        write_stream(out, '[');
        // Removal sends just the ID, while the added and changed events carry the full property
        // object.
        json_write_string(out, bp->id);
        write_stream(out, ']');
        write_stream(out, 0);
        write_stream(out, MARKER_EOM);
    }
    call_listeners(&BreakpointEventListener::breakpoint_deleted, bp);
}

void send_event_breakpoint_status(Channel *c, BreakpointRecord *bp) {
    OutputStream *out = c != nullptr                 ? &c->out
                        : broadcast_group != nullptr ? &broadcast_group->out
                                                     : nullptr;
    if (out != nullptr) {
        event_header(out, "status");
        json_write_string(out, bp->id);
        write_stream(out, 0);
        write_breakpoint_status(out, bp);
        write_stream(out, 0);
        write_stream(out, MARKER_EOM);
    }
    if (c == nullptr)
        call_listeners(&BreakpointEventListener::breakpoint_status_changed, bp);
}

// --- Records and owners. ---

void free_record(BreakpointRecord *bp) {
    // The event has to come first: it writes bp->id, which the resets below clear, and listeners
    // still see a complete record. A record without an ID was not announced under one and goes
    // silently.
    if (bp->id[0] != 0)
        send_event_context_removed(bp);
    free_breakpoint_hit_counts(bp);
    list_remove(&bp->link_all);
    // A null link means the record was never hashed, as with those from breakpoints_append_record.
    // Removing such a link would follow a null pointer.
    if (bp->link_id.next != nullptr)
        list_remove(&bp->link_id);
    if (bp->ctx != nullptr)
        context_unlock(bp->ctx);
    release_error_report(bp->error);
    for (const KnownAttribute &k : known_attributes)
        reset_field(bp, &k);
    free_breakpoint_attributes(bp->attrs);
    loc_free(bp);
}

// Drops one ownership and may free the record itself, so callers must not rely on bp afterwards
// unless they know that other owners remain.
void release_owner(BreakpointClient *br) {
    BreakpointRecord *bp = br->bp;
    bp->client_cnt--;
    list_remove(&br->link_inp);
    list_remove(&br->link_bp);
    loc_free(br);
    // Asked for even if other owners remain; with none left, it is what lets the instances be
    // taken out.
    replant_breakpoint(bp);
    // The record can go at once only when no pass is requested or running, because a pass may
    // still refer to it. Even then notify_breakpoint_status keeps it while it has instances.
    if (bp->client_cnt == 0 && !is_replant_pending())
        notify_breakpoint_status(bp);
}

void release_channel_owners(Channel *c) {
    LINK *bucket = &inp2br[channel_hash(c)];
    LINK *l = bucket->next;
    while (l != bucket) {
        BreakpointClient *br = link_inp2br(l);
        // Step on before the release, which unlinks and frees the current entry.
        l = l->next;
        if (br->channel == c)
            release_owner(br);
    }
}

// Also returns records without owners. add_breakpoint needs that, so that a breakpoint set again
// while its old instances are still being removed gets its record back instead of a second one
// with the same ID.
BreakpointRecord *find_breakpoint(const char *id) {
    LINK *bucket = &id2bp[id_hash(id)];
    for (LINK *l = bucket->next; l != bucket; l = l->next) {
        BreakpointRecord *bp = link_id2bp(l);
        if (strcmp(bp->id, id) == 0)
            return bp;
    }
    return nullptr;
}

// Lookup for the commands: a record without owners counts as not found.
BreakpointRecord *find_owned(const char *id) {
    BreakpointRecord *bp = find_breakpoint(id);
    return bp != nullptr && bp->client_cnt > 0 ? bp : nullptr;
}

BreakpointClient *find_client(BreakpointRecord *bp, Channel *c) {
    for (LINK *l = bp->link_clients.next; l != &bp->link_clients; l = l->next) {
        BreakpointClient *br = link_bp2br(l);
        if (br->channel == c)
            return br;
    }
    return nullptr;
}

// --- Reading breakpoint objects. ---

struct AttrListBuilder {
    BreakpointAttribute *first;
    BreakpointAttribute **last;
};

void read_breakpoint_property(InputStream *inp, const char *name, void *arg) {
    auto *b = static_cast<AttrListBuilder *>(arg);
    auto *a = static_cast<BreakpointAttribute *>(loc_alloc_zero(sizeof(BreakpointAttribute)));
    a->name = loc_strdup(name);
    *b->last = a;
    b->last = &a->next;
    a->value = json_read_object(inp);
}

// Reads one breakpoint object; the list is freed if the read raises.
BreakpointAttribute *read_breakpoint_object(InputStream *inp) {
    AttrListBuilder b = {nullptr, nullptr};
    b.last = &b.first;
    Trap trap;
    if (!trap_run(&trap, [&] { json_read_struct(inp, read_breakpoint_property, &b); })) {
        free_breakpoint_attributes(b.first);
        // Raised again after the cleanup, so the caller still sees the protocol error.
        exception(trap.error);
    }
    return b.first;
}

// Adds (or adopts) the breakpoint of one object; the attribute list is freed on a failure.
void add_breakpoint_object(Channel *c, InputStream *inp) {
    BreakpointAttribute *attrs = read_breakpoint_object(inp);
    // Ownership of the list passes to add_breakpoint, which either moves the nodes into the record
    // or frees them.
    add_breakpoint(c, attrs);
}

void command_set_array_cb(InputStream *inp, void *arg) {
    add_breakpoint_object(static_cast<Channel *>(arg), inp);
}

void reply_empty(const char *token, Channel *c) {
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    write_errno(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

void command_set(const char *token, Channel *c) {
    // Replaces the channel's whole set: its old ownerships go first, and breakpoints that the new
    // array does not name stay only as far as others own them.
    release_channel_owners(c);
    // Tells this client about the breakpoints that still have owners, before its own are added.
    // Records it alone owned now have client_cnt 0 and are skipped.
    for (LINK *l = breakpoints.next; l != &breakpoints; l = l->next) {
        BreakpointRecord *bp = link_all2bp(l);
        if (bp->client_cnt == 0 || bp->id[0] == 0)
            continue;
        send_event_context_added(c, bp);
        send_event_breakpoint_status(c, bp);
    }
    // Each object takes effect as soon as it is parsed, so new breakpoints are announced while the
    // rest of the array is still unread.
    json_read_array(&c->inp, command_set_array_cb, c);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    reply_empty(token, c);
}

// Serves both "add" and "change". add_breakpoint merges into a record with that ID if there is
// one, and either command makes the channel an owner.
void command_add(const char *token, Channel *c) {
    add_breakpoint_object(c, &c->inp);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    reply_empty(token, c);
}

void set_enabled(BreakpointRecord *bp, int enabled) {
    // p ends at the link that holds the "Enabled" node or, if there is none, at the null link
    // ending the list, where a new node can be stored directly.
    BreakpointAttribute **p = &bp->attrs;
    while (*p != nullptr && strcmp((*p)->name, "Enabled") != 0)
        p = &(*p)->next;
    // A breakpoint without "Enabled" is disabled, yet disabling it still records the attribute.
    if (bp->enabled == enabled && *p != nullptr)
        return;
    bp->enabled = enabled;
    const char *text = enabled ? "true" : "false";
    if (*p == nullptr) {
        *p = static_cast<BreakpointAttribute *>(loc_alloc_zero(sizeof(BreakpointAttribute)));
        (*p)->name = loc_strdup("Enabled");
    }
    // The text is replaced along with the field, because getProperties and the changed event write
    // the text and would otherwise show the old state.
    loc_free((*p)->value);
    (*p)->value = loc_strdup(text);
    replant_breakpoint(bp);
    send_event_context_changed(bp);
}

struct IdArrayArgs {
    Channel *c;
    int op; // 0 enable, 1 disable, 2 remove
};

void command_id_array_cb(InputStream *inp, void *arg) {
    auto *a = static_cast<IdArrayArgs *>(arg);
    char id[256];
    json_read_string(inp, id, sizeof(id));
    BreakpointRecord *bp = find_owned(id);
    // Unknown or ownerless IDs are passed over, and the command still replies without an error.
    if (bp == nullptr)
        return;
    // Removing gives up this channel's ownership and leaves other owners alone. Enabling and
    // disabling change the shared record for all owners, and the channel need not be one of them.
    if (a->op == 2) {
        BreakpointClient *br = find_client(bp, a->c);
        if (br != nullptr)
            release_owner(br);
    } else {
        set_enabled(bp, a->op == 0);
    }
}

void command_id_array(const char *token, Channel *c, int op) {
    IdArrayArgs a = {c, op};
    json_read_array(&c->inp, command_id_array_cb, &a);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    reply_empty(token, c);
}

void command_enable(const char *token, Channel *c) {
    command_id_array(token, c, 0);
}
void command_disable(const char *token, Channel *c) {
    command_id_array(token, c, 1);
}
void command_remove(const char *token, Channel *c) {
    command_id_array(token, c, 2);
}

void command_get_ids(const char *token, Channel *c) {
    json_test_char(&c->inp, MARKER_EOM);
    OutputStream *out = &c->out;
    write_stringz(out, "R");
    write_stringz(out, token);
    write_errno(out, 0);
    write_stream(out, '[');
    // A flag is needed for the commas because the first records of the list may be skipped.
    bool first = true;
    for (LINK *l = breakpoints.next; l != &breakpoints; l = l->next) {
        BreakpointRecord *bp = link_all2bp(l);
        if (bp->client_cnt == 0 || bp->id[0] == 0)
            continue;
        if (!first)
            write_stream(out, ',');
        first = false;
        json_write_string(out, bp->id);
    }
    write_stream(out, ']');
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

// Consumes the request up to its end marker. The callers do this before they write, so a malformed
// request raises before any part of a reply has gone out.
void read_id_argument(Channel *c, char *id, size_t size) {
    json_read_string(&c->inp, id, size);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
}

void command_get_properties_or_status(const char *token, Channel *c, bool status) {
    char id[256];
    read_id_argument(c, id, sizeof(id));
    BreakpointRecord *bp = find_owned(id);
    OutputStream *out = &c->out;
    write_stringz(out, "R");
    write_stringz(out, token);
    write_errno(out, bp == nullptr ? ERR_INV_CONTEXT : 0);
    // The reply keeps its shape on an error: the result field is still there, as null after the
    // error.
    if (bp == nullptr)
        write_string(out, "null");
    else if (status)
        write_breakpoint_status(out, bp);
    else
        write_breakpoint_properties(out, bp);
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void command_get_properties(const char *token, Channel *c) {
    command_get_properties_or_status(token, c, false);
}
void command_get_status(const char *token, Channel *c) {
    command_get_properties_or_status(token, c, true);
}

// Writes the comma first, so another member must already be in the object; in getCapabilities that
// is "ID".
void write_true_member(OutputStream *out, const char *name) {
    write_stream(out, ',');
    json_write_string(out, name);
    write_string(out, ":true");
}

void command_get_capabilities(const char *token, Channel *c) {
    char id[256];
    read_id_argument(c, id, sizeof(id));
    // An empty ID asks for the capabilities in general. It is answered without an error, but
    // without AccessMode, which depends on a context.
    DebugContext *ctx = id[0] != 0 ? id2ctx(id) : nullptr;
    OutputStream *out = &c->out;
    write_stringz(out, "R");
    write_stringz(out, token);
    if (id[0] != 0 && ctx == nullptr) {
        write_errno(out, ERR_INV_CONTEXT);
        write_string(out, "null");
    } else {
        write_errno(out, 0);
        write_string(out, "{\"ID\":");
        json_write_string(out, id);
        for (const char *name :
             {"BreakpointType", "Location", "FileLine", "FileMapping", "IgnoreCount", "Condition"})
            write_true_member(out, name);
        if (ctx != nullptr) {
            write_string(out, ",\"AccessMode\":");
            // Bit 0x10 is hidden from the client and bit 4 is reported whatever the context layer
            // says. A mask of 0x13 becomes 0x3 and is sent as 7.
            json_write_long(out, (context_get_supported_bp_access_types(ctx) & ~0x10) | 4);
        }
        for (const char *name : {"ContextIds", "ContextNames", "ContextQuery", "StopGroup",
                                 "ClientData", "Temporary", "SkipPrologue", "LineOffset"})
            write_true_member(out, name);
        write_stream(out, '}');
    }
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

// Owner entries hold the bare channel pointer, so they must go when the channel closes. Otherwise
// iterate_breakpoint_channels would hand out a dead channel.
void channel_close_listener(Channel *c) {
    release_channel_owners(c);
}

// The owners of that channel's breakpoints (NULL: those of create_breakpoint) that name a File
// look again where their lines are.
void event_path_map_changed(Channel *c, void *) {
    LINK *bucket = &inp2br[channel_hash(c)];
    for (LINK *l = bucket->next; l != bucket; l = l->next) {
        BreakpointClient *br = link_inp2br(l);
        if (br->channel == c && br->bp->file != nullptr)
            replant_breakpoint(br->bp);
    }
}

// A vfork parent that stops with vfork-done has its memory to itself again.
void event_context_stopped(DebugContext *ctx, void *) {
    if (ctx->process != nullptr && linux_ext(ctx)->event_code == CONTEXT_EVENT_VFORK_DONE)
        breakpoints_vfork_done(ctx->process);
}

const ContextEventListener context_listener = {
    .context_created = breakpoints_context_created,
    .context_exited = breakpoints_context_exited,
    .context_stopped = event_context_stopped,
    .context_started = breakpoints_context_started,
    .context_changed = breakpoints_context_changed,
    .context_disposed = breakpoints_context_disposed,
};

MemoryMapEventListener memory_map_listener = {
    .module_loaded = breakpoints_memory_map_changed,
    .code_section_unmapped = breakpoints_code_unmapped,
    .module_unloaded = breakpoints_memory_map_changed,
    .mapping_changed = breakpoints_memory_map_changed,
};

} // namespace

// Accepts null for an empty list. The next pointer is saved first because free_attribute releases
// the node.
void free_breakpoint_attributes(BreakpointAttribute *attrs) {
    while (attrs != nullptr) {
        BreakpointAttribute *next = attrs->next;
        free_attribute(attrs);
        attrs = next;
    }
}

int set_breakpoint_attributes(BreakpointRecord *bp, BreakpointAttribute *new_attrs) {
    BreakpointAttribute *old = bp->attrs;
    BreakpointAttribute **tail = &bp->attrs;
    bp->attrs = nullptr;
    // This points to a node of the attribute list, and the merge may free that node.
    bp->unsupported = nullptr;
    int changes = 0;
    while (new_attrs != nullptr) {
        BreakpointAttribute *a = new_attrs;
        new_attrs = a->next;
        a->next = nullptr;
        BreakpointAttribute **p = &old;
        while (*p != nullptr && strcmp((*p)->name, a->name) != 0)
            p = &(*p)->next;
        if (*p != nullptr) {
            BreakpointAttribute *o = *p;
            *p = o->next;
            o->next = nullptr;
            // Compared as text, so a value that is merely written differently counts as a change.
            // For equal text the old node stays, the new one is freed, and the typed field needs
            // no parsing.
            if (strcmp(o->value, a->value) == 0) {
                *tail = o;
                tail = &o->next;
                free_attribute(a);
                continue;
            }
            free_attribute(o);
        }
        *tail = a;
        tail = &a->next;
        changes++;
        const KnownAttribute *k = find_known(a->name);
        if (k != nullptr) {
            Trap trap;
            // A value that cannot be parsed does not undo the merge: the attribute stays in the
            // list and is shown to clients, and the first one that fails is remembered in
            // unsupported.
            if (!trap_run(&trap, [&] { parse_field(bp, k, a->value); }) &&
                bp->unsupported == nullptr) {
                bp->unsupported = a;
            }
        }
    }
    // What remains in old was not named by the new list. Those attributes are gone, so their typed
    // fields return to zero.
    while (old != nullptr) {
        BreakpointAttribute *o = old;
        old = o->next;
        const KnownAttribute *k = find_known(o->name);
        if (k != nullptr)
            reset_field(bp, k);
        free_attribute(o);
        changes++;
    }
    return changes;
}

// Takes over attrs in every case: the nodes end up in the record or are freed, also when it
// raises. A null channel stands for the debugger's own ownership.
BreakpointRecord *add_breakpoint(Channel *c, BreakpointAttribute *attrs) {
    BreakpointAttribute *id_attr = attrs;
    while (id_attr != nullptr && strcmp(id_attr->name, "ID") != 0)
        id_attr = id_attr->next;
    // The ID is checked and parsed before any record is touched, so a bad request leaves the
    // existing breakpoints as they were.
    if (id_attr == nullptr) {
        free_breakpoint_attributes(attrs);
        str_exception(ERR_OTHER, "Breakpoint must have an ID");
    }
    char id[256];
    Trap trap;
    if (!trap_run(&trap, [&] {
            TextReader r(id_attr->value);
            json_read_string(r.inp, id, sizeof(id));
            r.end();
        })) {
        free_breakpoint_attributes(attrs);
        exception(trap.error);
    }
    BreakpointRecord *bp = find_breakpoint(id);
    int changed = 0;
    if (bp != nullptr) {
        changed = set_breakpoint_attributes(bp, attrs);
        if (changed)
            bp->attrs_changed = 1;
    } else {
        bp = static_cast<BreakpointRecord *>(loc_alloc_zero(sizeof(BreakpointRecord)));
        // The heads must be set up by hand, because an empty list links to itself and zero-filled
        // memory does not.
        list_init(&bp->link_clients);
        list_init(&bp->link_hits);
        list_add_last(&bp->link_all, &breakpoints);
        set_breakpoint_attributes(bp, attrs);
        // The merge wrote the ID field; the hash key is the ID as read above.
        snprintf(bp->id, sizeof(bp->id), "%s", id);
        list_add_last(&bp->link_id, &id2bp[id_hash(bp->id)]);
    }
    BreakpointClient *br = find_client(bp, c);
    // A channel owns a record at most once. Setting the same breakpoint again only merges, and
    // with unchanged attributes it causes neither an event nor a re-evaluation.
    if (br != nullptr) {
        if (changed) {
            replant_breakpoint(bp);
            send_event_context_changed(bp);
        }
        return bp;
    }
    // Read before the count goes up, to choose the event. If A adds "b1", contextAdded is sent; if
    // B then adds it with the same attributes, nothing is; with another Line, contextChanged. A
    // record taken back after losing its owners counts as added, since clients could not see it.
    int had_clients = bp->client_cnt > 0;
    br = static_cast<BreakpointClient *>(loc_alloc_zero(sizeof(BreakpointClient)));
    br->channel = c;
    br->bp = bp;
    list_add_last(&br->link_inp, &inp2br[channel_hash(c)]);
    list_add_last(&br->link_bp, &bp->link_clients);
    bp->client_cnt++;
    replant_breakpoint(bp);
    if (!had_clients)
        send_event_context_added(nullptr, bp);
    else if (changed)
        send_event_context_changed(bp);
    return bp;
}

// For an owned record this sends a pending status change; for one without owners it is the point
// where the record is freed, once no instances are left. Callers must therefore treat bp as
// possibly gone.
void notify_breakpoint_status(BreakpointRecord *bp) {
    if (bp->client_cnt > 0) {
        if (bp->status_changed) {
            if (bp->id[0] != 0)
                send_event_breakpoint_status(nullptr, bp);
            // Cleared for records without an ID as well, although no event is sent for them.
            bp->status_changed = 0;
        }
        return;
    }
    if (bp->instruction_cnt == 0)
        free_record(bp);
}

// For records made elsewhere. They must come zero-filled from the loc_alloc family, since
// free_record tests link_id.next for null and ends with loc_free. The owner count is left to the
// caller.
void breakpoints_append_record(BreakpointRecord *bp) {
    list_init(&bp->link_clients);
    list_init(&bp->link_hits);
    list_add_last(&bp->link_all, &breakpoints);
}

// The null channel does not count, so a breakpoint owned only through create_breakpoint gives 0.
int breakpoint_has_channel_owner(BreakpointRecord *bp) {
    for (LINK *l = bp->link_clients.next; l != &bp->link_clients; l = l->next) {
        if (link_bp2br(l)->channel != nullptr)
            return 1;
    }
    return 0;
}

void iterate_breakpoint_channels(BreakpointRecord *bp, void (*callback)(Channel *c, void *arg),
                                 void *arg) {
    // The walk reads the next link after the callback returns, so the callback must not release
    // this record's owners.
    for (LINK *l = bp->link_clients.next; l != &bp->link_clients; l = l->next) {
        BreakpointClient *br = link_bp2br(l);
        if (br->channel != nullptr)
            callback(br->channel, arg);
    }
}

void release_breakpoint_owners(BreakpointRecord *bp) {
    while (bp->id[0] != 0 && !list_is_empty(&bp->link_clients))
        release_owner(link_bp2br(bp->link_clients.next));
}

// Only the pointer is stored, so the listener must live until it is removed. Room grows by 8
// entries at a time.
void add_breakpoint_event_listener(BreakpointEventListener *listener, void *client_data) {
    if (listener_cnt == listener_max) {
        listener_max += 8;
        listeners = static_cast<ListenerEntry *>(
            loc_realloc(listeners, sizeof(ListenerEntry) * listener_max));
    }
    listeners[listener_cnt++] = {listener, client_data};
}

void rem_breakpoint_event_listener(BreakpointEventListener *listener) {
    for (unsigned i = 0; i < listener_cnt; i++) {
        if (listeners[i].listener == listener) {
            // Closes the gap and keeps the calling order. Removing entry 1 of 5 moves 5 - 1 - 1 =
            // 3 entries down.
            memmove(listeners + i, listeners + i + 1,
                    sizeof(ListenerEntry) * (listener_cnt - i - 1));
            listener_cnt--;
            return;
        }
    }
}

void iterate_breakpoints(IterateBreakpointsCallBack callback, void *arg) {
    LINK *l = breakpoints.next;
    while (l != &breakpoints) {
        BreakpointRecord *bp = link_all2bp(l);
        // Taken before the callback, which may free the record it is given. Records without owners
        // or without an ID are passed too.
        l = l->next;
        callback(bp, arg);
    }
}

// This is the record's own list and not a copy: callers must not free it, and nodes may vanish at
// the next merge.
BreakpointAttribute *get_breakpoint_attributes(BreakpointRecord *bp) {
    return bp->attrs;
}

// The ID is shared with the clients' breakpoints. If a client already set one with this ID, its
// record is merged with attrs and gains the null channel as another owner.
BreakpointRecord *create_breakpoint(BreakpointAttribute *attrs) {
    return add_breakpoint(nullptr, attrs);
}

// Takes over attrs as the full new set, so leaving an attribute out removes it. Unlike
// add_breakpoint it leaves the ownership alone.
void change_breakpoint_attributes(BreakpointRecord *bp, BreakpointAttribute *attrs) {
    if (set_breakpoint_attributes(bp, attrs) == 0)
        return;
    bp->attrs_changed = 1;
    replant_breakpoint(bp);
    if (bp->id[0] != 0)
        send_event_context_changed(bp);
}

char *get_breakpoint_status(BreakpointRecord *bp) {
    ByteArrayOutputStream buf;
    OutputStream *out = create_byte_array_output_stream(&buf);
    write_breakpoint_status(out, bp);
    // The zero byte makes the returned buffer a C string; the size is not passed on.
    write_stream(out, 0);
    char *data = nullptr;
    size_t size = 0;
    get_byte_array_output_stream_data(&buf, &data, &size);
    return data;
}

// Undoes create_breakpoint only. Channels that own the same record keep it, and without an
// ownership of the null channel nothing happens.
void delete_breakpoint(BreakpointRecord *bp) {
    BreakpointClient *br = find_client(bp, nullptr);
    if (br != nullptr)
        release_owner(br);
}

// Connects the context layer and the two run-control parts to the breakpoint code. Each table
// starts zero-filled, so a slot that is not named here stays null.
void breakpoints_set_hooks() {
    ContextLayerHooks layer = {};
    layer.check_breakpoints_on_memory_read = check_breakpoints_on_memory_read;
    layer.check_breakpoints_on_memory_write = check_breakpoints_on_memory_write;
    layer.is_breakpoint_address = is_breakpoint_address;
    layer.unplant_breakpoints = unplant_breakpoints;
    layer.clone_breakpoints_on_process_fork = clone_breakpoints_on_process_fork;
    layer.invalidate_breakpoints_on_process_exec = invalidate_breakpoints_on_process_exec;
    layer.rollback_breakpoints_on_memory_write = rollback_breakpoints_on_memory_write;
    layer.create_eventpoint = create_eventpoint;
    layer.destroy_eventpoint = destroy_eventpoint;
    context_layer_set_hooks(&layer);
    RunControlHooks rc = {};
    rc.evaluate_breakpoint = evaluate_breakpoint;
    rc.get_breakpoint_status = get_breakpoint_status;
    rc.destroy_eventpoint = destroy_eventpoint;
    run_control_set_hooks(&rc);
    RunCtrlHooks lrc = {};
    lrc.skip_breakpoint = skip_breakpoint;
    run_ctrl_set_hooks(&lrc);
}

// May be called once per protocol. The shared state is set up the first time only, so the
// broadcast group of the first call stays in use, while the commands are registered for each
// protocol.
void ini_breakpoints_service(Protocol *p, QRXBroadcastGroup *bcg) {
    if (!ini_done) {
        ini_done = true;
        // The list heads come before the listeners, because the handlers walk these lists and
        // would follow null links.
        list_init(&breakpoints);
        for (LINK &l : id2bp)
            list_init(&l);
        for (LINK &l : inp2br)
            list_init(&l);
        add_context_event_listener(&context_listener, nullptr);
        add_memory_map_event_listener(&memory_map_listener, nullptr);
        add_path_map_change_callback(event_path_map_changed, nullptr);
        add_channel_close_listener(channel_close_listener);
        ini_breakpoint_instances();
        breakpoints_set_hooks();
        broadcast_group = bcg;
    }
    add_command_handler(p, BREAKPOINTS, "set", command_set);
    add_command_handler(p, BREAKPOINTS, "add", command_add);
    add_command_handler(p, BREAKPOINTS, "change", command_add);
    add_command_handler(p, BREAKPOINTS, "enable", command_enable);
    add_command_handler(p, BREAKPOINTS, "disable", command_disable);
    add_command_handler(p, BREAKPOINTS, "remove", command_remove);
    add_command_handler(p, BREAKPOINTS, "getIDs", command_get_ids);
    add_command_handler(p, BREAKPOINTS, "getProperties", command_get_properties);
    add_command_handler(p, BREAKPOINTS, "getStatus", command_get_status);
    add_command_handler(p, BREAKPOINTS, "getCapabilities", command_get_capabilities);
}
