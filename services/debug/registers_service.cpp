// The Registers service. get, set, getm and setm run as data-cache clients that take the
// transaction's run-control lock first (released exactly once when the transaction ends); their
// locations and data are heap data of the command that the client frees on every path but a
// postponement.
#include "services/debug/registers_service.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "framework/base64.h"
#include "framework/cache.h"
#include "framework/channel.h"
#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/trap.h"
#include "services/debug/safe_events.h"

namespace {

constexpr char REGISTERS[] = "Registers";
constexpr unsigned LISTENER_GROWTH = 8;

// NULL until ini_registers_service runs; flush_notifications still calls the listeners then, but
// sends no events.
QRXBroadcastGroup *broadcast_group = nullptr;
RegistersHooks hooks = {};

struct ListenerEntry {
    RegistersEventListener *listener;
    void *client_data;
};
// A loc_realloc array, so adding an entry may move it. flush_notifications therefore walks it by
// index and fetches the entry afresh in each round instead of keeping a pointer across callbacks.
ListenerEntry *listeners = nullptr;
unsigned listener_cnt = 0;
unsigned listener_max = 0;

// One queued change. ctx, frame and def form the key by which send_event_register_changed drops
// duplicates; id is only the text sent to clients. The entry owns a context reference and the
// string, and flush_notifications gives both back whether or not the event is sent.
struct Notification {
    DebugContext *ctx; // holds a reference until the flush
    int frame;
    RegisterDefinition *def;
    char *id; // loc_ heap
};
// In queue order; made once and never freed (no global object with a destructor).
std::vector<Notification> *notifications = nullptr;
// Set by send_event_register_definitions_changed and cleared at the end of the flush. While it is
// set, the flush discards the queued per-register entries, whose rows may belong to the old
// tables.
int notify_definitions_changed = 0;

// --- Frames: the StackTrace service through its hooks, the top frame alone without it. ---

StackFrame top_frame_record;

int get_top_frame(DebugContext *ctx) {
    if (hooks.get_top_frame != nullptr)
        return hooks.get_top_frame(ctx);
    if (!is_ctx_stopped(ctx))
        return STACK_TOP_FRAME;
    return 0;
}

// Without a hook the result points at the one static top_frame_record, which the next call
// overwrites, so it must not be kept. Callers read errno after -1; for a running thread that is
// whatever is_ctx_stopped left there.
int get_frame_info(DebugContext *ctx, int frame, StackFrame **info) {
    if (hooks.get_frame_info != nullptr)
        return hooks.get_frame_info(ctx, frame, info);
    if (frame != 0 && frame != STACK_TOP_FRAME) {
        set_errno(ERR_OTHER, "No such stack frame");
        return -1;
    }
    if (!is_ctx_stopped(ctx))
        return -1;
    top_frame_record = StackFrame{};
    top_frame_record.frame_number = 0;
    top_frame_record.top_frame = 1;
    top_frame_record.context = ctx;
    *info = &top_frame_record;
    return 0;
}

// --- Events and notifications. ---

void write_event_head(OutputStream *out, const char *name) {
    write_stringz(out, "E");
    write_stringz(out, REGISTERS);
    write_stringz(out, name);
}

void flush_notifications() {
    // Definition changes are announced before the queue is drained, so listeners and clients drop
    // what they know of the old tables first. However many changes were reported since the last
    // flush, they give one contextChanged.
    if (notify_definitions_changed) {
        for (unsigned i = 0; i < listener_cnt; i++) {
            ListenerEntry &e = listeners[i];
            if (e.listener != nullptr && e.listener->register_definitions_changed != nullptr)
                e.listener->register_definitions_changed(e.client_data);
        }
        if (broadcast_group != nullptr) {
            OutputStream *out = &broadcast_group->out;
            write_event_head(out, "contextChanged");
            write_stream(out, 0);
            write_stream(out, MARKER_EOM);
        }
    }
    while (notifications != nullptr && !notifications->empty()) {
        // The entry is copied out and erased before any listener runs. A listener may report
        // another change, which appends to this vector and could move its storage; the loop runs
        // until the queue is empty and so picks that entry up too.
        Notification n = notifications->front();
        notifications->erase(notifications->begin());
        // Entries of an exited context are dropped silently. Reading n.ctx is valid even then,
        // because the queue's reference is released only below.
        if (!notify_definitions_changed && !n.ctx->exited) {
            for (unsigned i = 0; i < listener_cnt; i++) {
                ListenerEntry &e = listeners[i];
                if (e.listener != nullptr && e.listener->register_changed != nullptr)
                    e.listener->register_changed(n.ctx, n.frame, n.def, e.client_data);
            }
            if (broadcast_group != nullptr) {
                OutputStream *out = &broadcast_group->out;
                write_event_head(out, "registerChanged");
                json_write_string(out, n.id);
                write_stream(out, 0);
                write_stream(out, MARKER_EOM);
            }
        }
        context_unlock(n.ctx);
        loc_free(n.id);
    }
    // Cleared only after the loop, which tests the flag for each entry it takes out.
    notify_definitions_changed = 0;
}

void transaction_listener(int event) {
    if (event == CACHE_TRANSACTION_ENDED)
        flush_notifications();
}

// --- Register objects. ---

void member(OutputStream *out, int *cnt, const char *name) {
    // cnt holds the number of members written so far, so the comma comes before each member but
    // the first. The caller starts it at 0 for each object.
    if ((*cnt)++ > 0)
        write_stream(out, ',');
    json_write_string(out, name);
    write_stream(out, ':');
}

// A false property is left out altogether, so a client must take a missing member as false.
// Readable and Writeable are derived from the inverse flags REGDEF_NO_READ and REGDEF_NO_WRITE.
void bool_member(OutputStream *out, int *cnt, const char *name, bool on) {
    if (!on)
        return;
    member(out, cnt, name);
    json_write_boolean(out, 1);
}

// Describes the register from its definition alone; no register value is read, so it can run after
// the transaction has ended. ID repeats the caller's text instead of being built again.
void write_register(OutputStream *out, const char *id, DebugContext *ctx, int frame,
                    RegisterDefinition *def) {
    int cnt = 0;
    write_stream(out, '{');
    member(out, &cnt, "ID");
    json_write_string(out, id);
    member(out, &cnt, "ParentID");
    // The parent is the enclosing register if there is one, else the stack frame for a caller
    // frame, else the thread. A top-level register of frame 2 thus names frame 2 as its parent,
    // while the same register in frame 0 names the context.
    if (def->parent != nullptr)
        json_write_string(out, register2id(ctx, frame, def->parent));
    else if (frame > 0)
        json_write_string(out, frame2id(ctx, frame));
    else
        json_write_string(out, ctx->id);
    DebugContext *mem = context_get_group(ctx, CONTEXT_GROUP_MEMORY);
    if (mem != nullptr) {
        member(out, &cnt, "ProcessID");
        json_write_string(out, mem->id);
    }
    member(out, &cnt, "Name");
    json_write_string(out, def->name);
    if (def->size != 0) {
        member(out, &cnt, "Size");
        json_write_uint64(out, def->size);
    }
    if (def->dwarf_id >= 0) {
        member(out, &cnt, "DwarfID");
        json_write_long(out, def->dwarf_id);
    }
    if (def->eh_frame_id >= 0) {
        member(out, &cnt, "EhFrameID");
        json_write_long(out, def->eh_frame_id);
    }
    unsigned f = def->flags;
    bool_member(out, &cnt, "BigEndian", (f & REGDEF_BIG_ENDIAN) != 0);
    bool_member(out, &cnt, "Float", (f & REGDEF_FLOAT) != 0);
    bool_member(out, &cnt, "Readable", (f & REGDEF_NO_READ) == 0);
    bool_member(out, &cnt, "Writeable", (f & REGDEF_NO_WRITE) == 0);
    bool_member(out, &cnt, "ReadOnce", (f & REGDEF_READ_ONCE) != 0);
    bool_member(out, &cnt, "WriteOnce", (f & REGDEF_WRITE_ONCE) != 0);
    bool_member(out, &cnt, "Volatile", (f & REGDEF_VOLATILE) != 0);
    bool_member(out, &cnt, "SideEffects", (f & REGDEF_SIDE_EFFECTS) != 0);
    bool_member(out, &cnt, "LeftToRight", (f & REGDEF_LEFT_TO_RIGHT) != 0);
    if ((f & REGDEF_FIRST_BIT_ONE) != 0) {
        member(out, &cnt, "FirstBit");
        json_write_long(out, 1);
    }
    if (def->bits != nullptr) {
        member(out, &cnt, "Bits");
        write_stream(out, '[');
        // The bit list ends at the first negative number, and the values list below at the first
        // NULL pointer. A table without its terminator would be read past its end.
        for (int i = 0; def->bits[i] >= 0; i++) {
            if (i > 0)
                write_stream(out, ',');
            json_write_long(out, def->bits[i]);
        }
        write_stream(out, ']');
    }
    if (def->values != nullptr) {
        member(out, &cnt, "Values");
        write_stream(out, '[');
        for (int i = 0; def->values[i] != nullptr; i++) {
            NamedRegisterValue *v = def->values[i];
            if (i > 0)
                write_stream(out, ',');
            write_string(out, "{\"Value\":");
            // Each named value is stored in as many bytes as the register itself, so def->size is
            // also the length to send here.
            json_write_binary(out, v->value, def->size);
            if (v->name != nullptr) {
                write_string(out, ",\"Name\":");
                json_write_string(out, v->name);
            }
            if (v->description != nullptr) {
                write_string(out, ",\"Description\":");
                json_write_string(out, v->description);
            }
            write_stream(out, '}');
        }
        write_stream(out, ']');
    }
    if (def->memory_address != 0) {
        member(out, &cnt, "MemoryAddress");
        json_write_uint64(out, def->memory_address);
    }
    if (def->memory_context != nullptr) {
        member(out, &cnt, "MemoryContext");
        json_write_string(out, def->memory_context);
    }
    if (def->role != nullptr) {
        member(out, &cnt, "Role");
        json_write_string(out, def->role);
    } else if (def == get_PC_definition(ctx)) {
        member(out, &cnt, "Role");
        json_write_string(out, "PC");
    }
    if (def->description != nullptr) {
        member(out, &cnt, "Description");
        json_write_string(out, def->description);
    }
    if (def->size != 0) {
        // Only the nearest sized ancestor is consulted.
        RegisterDefinition *a = def->parent;
        while (a != nullptr && a->size == 0)
            a = a->parent;
        // Offset is given only if the register lies wholly inside that ancestor. With an ancestor
        // at offset 16 of size 8, a register at 20 of size 4 passes (4 <= 8 - 4) and gets Offset
        // 4; one of size 8 at 20 fails and gets none. Comparing differences instead of sums keeps
        // the test from wrapping.
        if (a != nullptr && def->offset >= a->offset && def->offset - a->offset <= a->size &&
            def->size <= a->size - (def->offset - a->offset)) {
            member(out, &cnt, "Offset");
            json_write_uint64(out, def->offset - a->offset);
        }
    }
    write_stream(out, '}');
}

// --- Commands. ---

struct IdArgs {
    char token[256];
    char id[256];
};

void write_reply_head(OutputStream *out, const char *token, int err) {
    write_stringz(out, "R");
    write_stringz(out, token);
    write_errno(out, err);
}

// The reply channel after cache_exit, or NULL when it has closed.
Channel *end_transaction() {
    // The channel is fetched while the transaction still exists. cache_exit then ends it, which
    // also flushes the queued notifications, so a client must call this before it writes the first
    // byte of its reply.
    Channel *c = cache_channel();
    cache_exit();
    return c == nullptr || is_channel_closed(c) ? nullptr : c;
}

void get_context_cache_client(void *arg) {
    auto *args = static_cast<IdArgs *>(arg);
    DebugContext *ctx = nullptr;
    int frame = STACK_TOP_FRAME;
    RegisterDefinition *def = nullptr;
    // The error is saved at once, because ending the transaction runs other code that may change
    // errno.
    int err = id2register(args->id, &ctx, &frame, &def) < 0 ? errno : 0;
    Channel *c = end_transaction();
    if (c == nullptr)
        return;
    write_reply_head(&c->out, args->token, err);
    if (err == 0)
        write_register(&c->out, args->id, ctx, frame, def);
    else
        write_string(&c->out, "null");
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

void get_children_cache_client(void *arg) {
    auto *args = static_cast<IdArgs *>(arg);
    DebugContext *ctx = nullptr;
    int frame = STACK_TOP_FRAME;
    RegisterDefinition *parent = nullptr;
    int err = 0;
    // The ID is tried as a register, then as a frame, then as a context. For the last two parent
    // stays NULL, which selects the top-level rows. If ctx ends up NULL there are no definitions,
    // and the reply is an empty array without an error.
    if (id2register(args->id, &ctx, &frame, &parent) < 0) {
        parent = nullptr;
        if (id2frame(args->id, &ctx, &frame) < 0) {
            frame = STACK_TOP_FRAME;
            ctx = id2ctx(args->id);
        }
    }
    std::vector<RegisterDefinition *> rows;
    RegisterDefinition *defs = ctx != nullptr ? get_reg_definitions(ctx) : nullptr;
    StackFrame *info = nullptr;
    if (defs != nullptr && frame != STACK_TOP_FRAME && get_frame_info(ctx, frame, &info) < 0)
        err = errno;
    if (defs != nullptr && err == 0) {
        // Only caller frames are filtered. The top frame has its registers in the context itself,
        // so all its rows are listed.
        bool outer = frame >= 0 && info != nullptr && !info->top_frame;
        for (RegisterDefinition *r = defs; r->name != nullptr; r++) {
            if (r->parent != parent)
                continue;
            // A read without a buffer only asks whether the frame has a value for the row; rows it
            // can't supply are left out. Rows of size 0 have no value to test and are kept, as
            // they serve as parents of other rows.
            if (outer && r->size != 0 && read_reg_value(info, r, nullptr) < 0)
                continue;
            rows.push_back(r);
        }
    }
    std::vector<char *> ids;
    for (RegisterDefinition *r : rows)
        ids.push_back(register2id(ctx, frame, r));
    Channel *c = end_transaction();
    if (c == nullptr)
        return;
    OutputStream *out = &c->out;
    write_reply_head(out, args->token, err);
    write_stream(out, '[');
    for (size_t i = 0; i < ids.size(); i++) {
        if (i > 0)
            write_stream(out, ',');
        json_write_string(out, ids[i]);
    }
    write_stream(out, ']');
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

// The whole message is parsed before the transaction starts, so a malformed one raises its error
// here and the client never runs. The client doesn't touch the input stream.
void start_id_client(const char *token, Channel *c, CacheClient client) {
    IdArgs args = {};
    json_read_string(&c->inp, args.id, sizeof(args.id));
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    snprintf(args.token, sizeof(args.token), "%s", token);
    cache_enter(client, c, &args, sizeof(args));
}

void command_get_context(const char *token, Channel *c) {
    start_id_client(token, c, get_context_cache_client);
}

void command_get_children(const char *token, Channel *c) {
    start_id_client(token, c, get_children_cache_client);
}

// One element of the getm and setm arguments, or the register of get and set.
struct Location {
    // Parsing fills only id, offset and size. ctx, frame, def and frame_info are set by
    // check_location on each run of the client and mean nothing before that.
    char id[256];
    DebugContext *ctx;
    int frame;
    RegisterDefinition *def;
    StackFrame *frame_info; // NULL for the top frame
    uint64_t offset;        // the range within the register
    uint64_t size;
};

// What a command hands to its client: its locations and data, owned by the transaction.
struct RegCommand {
    char token[256];
    std::vector<Location> locs;
    std::vector<uint8_t> data;
    bool multi; // getm or setm
};

struct RegArgs {
    // Arguments are handed to cache_enter as an address and a byte count, which can't carry the
    // vectors of RegCommand, so only the pointer goes through. Ownership of the command passes to
    // the client with it.
    RegCommand *cmd;
};

// Frees the command on every path of the client but a postponement, which keeps it for the
// next run.
template <typename Body> void with_command(RegCommand *cmd, Body &&body) {
    try {
        body();
    } catch (const ErrorException &e) {
        // Only ERR_CACHE_MISS with a nonzero cache_miss_count() is a postponement: the client will
        // run again with the same pointer, so deleting the command would leave it dangling. Any
        // other error ends the command, and keeping it would leak.
        if (e.error() != ERR_CACHE_MISS || cache_miss_count() == 0)
            delete cmd;
        throw;
    }
    // A return inside the body leaves only the lambda, so the early exit for a closed channel also
    // arrives here and frees the command.
    delete cmd;
}

// The access check of one register: 0 or the error. write: the write form.
int check_location(Location *loc, bool write, bool multi, size_t set_size) {
    // Reset on every run, since after a postponement the same Location is checked again and a
    // frame record from the earlier run may no longer be valid.
    loc->frame_info = nullptr;
    if (id2register(loc->id, &loc->ctx, &loc->frame, &loc->def) < 0)
        return errno;
    DebugContext *ctx = loc->ctx;
    uint64_t row = loc->def->size;
    // The order of the checks decides which error the client sees. set on a caller frame fails
    // here, even for an exited thread, whereas setm reports this only after the state and range
    // checks, so a bad range in a caller frame gives ERR_INV_DATA_SIZE.
    if (write && !multi && loc->frame > 0)
        return ERR_INV_CONTEXT;
    if (ctx->exited)
        return ERR_ALREADY_EXITED;
    uint32_t stop_bit = write ? REG_ACCESS_WR_STOP : REG_ACCESS_RD_STOP;
    uint32_t run_bit = write ? REG_ACCESS_WR_RUNNING : REG_ACCESS_RD_RUNNING;
    if ((ctx->register_access & stop_bit) != 0)
        check_all_stopped(ctx);
    // A running thread is refused unless its register_access has the running bit for this
    // direction. The errno left by is_ctx_stopped is kept as the code, and only the message text
    // is added.
    if ((ctx->register_access & run_bit) == 0 && context_has_state(ctx) && !is_ctx_stopped(ctx)) {
        if (multi)
            return set_fmt_errno(errno, "Cannot %s register if not stopped",
                                 write ? "write" : "read");
        return set_errno(errno, write ? "Cannot write register if not stopped"
                                      : "Cannot read register if not stopped");
    }
    // Checked in 64 bits: offset + size must not wrap past the register's end.
    if (multi && (loc->offset > row || loc->size > row - loc->offset))
        return ERR_INV_DATA_SIZE;
    // set may carry fewer bytes than the register holds: 4 bytes for a register of 8 are accepted
    // and written from offset 0, while 9 bytes are refused.
    if (!multi && write && set_size > row)
        return ERR_INV_DATA_SIZE;
    if (write && multi && loc->frame > 0)
        return ERR_INV_CONTEXT;
    // Only reads from caller frames need a frame record. For the others frame_info stays NULL,
    // which makes read_location go to the context directly.
    if (!write && loc->frame > 0 && get_frame_info(ctx, loc->frame, &loc->frame_info) < 0)
        return errno;
    return 0;
}

// Fetches one checked range into p, which must have room for loc->size bytes. Returns 0 or the
// errno. The overload further down, which takes an InputStream, parses a location instead.
int read_location(Location *loc, uint8_t *p) {
    int r = loc->frame_info != nullptr
                ? read_reg_bytes(loc->frame_info, loc->def, loc->offset, loc->size, p)
                : context_read_reg(loc->ctx, loc->def, loc->offset, loc->size, p);
    return r < 0 ? errno : 0;
}

void reg_read_cache_client(void *arg) {
    RegCommand *cmd = static_cast<RegArgs *>(arg)->cmd;
    with_command(cmd, [&] {
        run_ctrl_transaction_lock();
        int err = 0;
        std::vector<uint8_t> out_buf;
        // All locations are checked before the first read, so one bad element makes getm fail
        // without reading anything. A cache miss restarts the whole body, which is harmless as
        // out_buf is local and built anew.
        for (Location &loc : cmd->locs) {
            err = check_location(&loc, false, cmd->multi, 0);
            if (err != 0)
                break;
        }
        if (err == 0 && !cmd->multi) {
            // The reply is the buffer as filled when an error came: the row's size once known.
            Location &loc = cmd->locs[0];
            loc.offset = 0;
            loc.size = loc.def->size;
        }
        if (err == 0) {
            size_t total = 0;
            for (Location &loc : cmd->locs)
                total += loc.size;
            // The total is bounded, as check_location has limited each size to that of its
            // register. Ranges of 4 and 8 bytes reserve 12, and the second is read in at position
            // 4. If that read fails, the reply still has 12 bytes, the last 8 being zeros from
            // resize unless the read filled some.
            out_buf.reserve(total);
            for (Location &loc : cmd->locs) {
                size_t at = out_buf.size();
                out_buf.resize(at + loc.size);
                err = read_location(&loc, out_buf.data() + at);
                if (err != 0)
                    break;
            }
        } else if (!cmd->multi && cmd->locs[0].def != nullptr) {
            // A get whose register was found but may not be read still replies with zeros of the
            // register's size beside the error. A getm that fails its checks replies with no
            // bytes.
            out_buf.resize(cmd->locs[0].def->size);
        }
        Channel *c = end_transaction();
        if (c == nullptr)
            return;
        write_reply_head(&c->out, cmd->token, err);
        json_write_binary(&c->out, out_buf.data(), out_buf.size());
        write_stream(&c->out, 0);
        write_stream(&c->out, MARKER_EOM);
    });
}

void reg_write_cache_client(void *arg) {
    RegCommand *cmd = static_cast<RegArgs *>(arg)->cmd;
    with_command(cmd, [&] {
        run_ctrl_transaction_lock();
        int err = 0;
        // Writing starts only when every location has passed, so a setm with one bad element
        // changes no register.
        for (Location &loc : cmd->locs) {
            err = check_location(&loc, true, cmd->multi, cmd->data.size());
            if (err != 0)
                break;
        }
        if (err == 0 && cmd->multi) {
            // Short data would make the walk read past its end: refused before any write.
            uint64_t need = 0;
            // Ranges of 4 and 8 bytes need 12: with 10 bytes of data the command is refused, with
            // 16 the last 4 are ignored.
            for (Location &loc : cmd->locs)
                need += loc.size;
            if (need > cmd->data.size())
                err = ERR_INV_DATA_SIZE;
        }
        if (err == 0 && !cmd->multi) {
            Location &loc = cmd->locs[0];
            // A set with empty data succeeds without writing and without a notification.
            if (!cmd->data.empty()) {
                if (context_write_reg(loc.ctx, loc.def, 0, cmd->data.size(), cmd->data.data()) < 0)
                    err = errno;
                else
                    send_event_register_changed(loc.id);
            }
        } else if (err == 0) {
            size_t pos = 0;
            for (Location &loc : cmd->locs) {
                // An empty range takes no data, writes nothing and reports no change.
                if (loc.size == 0)
                    continue;
                if (context_write_reg(loc.ctx, loc.def, loc.offset, loc.size,
                                      cmd->data.data() + pos) < 0) {
                    err = errno;
                    // Ranges written before the failing one stay written, and their notifications
                    // stay queued, so clients learn of a partial setm through events as well as
                    // the error.
                    break;
                }
                send_event_register_changed(loc.id);
                pos += loc.size;
            }
        }
        Channel *c = end_transaction();
        if (c == nullptr)
            return;
        write_reply_head(&c->out, cmd->token, err);
        write_stream(&c->out, MARKER_EOM);
    });
}

void read_location_item(InputStream *inp, void *arg) {
    auto *st = static_cast<std::pair<Location *, int> *>(arg);
    Location *loc = st->first;
    // The counter in st picks the field by position: ID, offset, size; further elements are
    // skipped. Fields that the client leaves out keep the zeros of Location{}, so an element
    // holding an ID alone is an empty range.
    switch (st->second++) {
    case 0:
        json_read_string(inp, loc->id, sizeof(loc->id));
        break;
    case 1:
        loc->offset = json_read_uint64(inp);
        break;
    case 2:
        loc->size = json_read_uint64(inp);
        break;
    default:
        json_skip_object(inp);
        break;
    }
}

void read_location(InputStream *inp, void *arg) {
    auto *locs = static_cast<std::vector<Location> *>(arg);
    locs->push_back(Location{});
    // The pointer into the vector holds only until the next push_back, which comes after this
    // element has been read completely.
    std::pair<Location *, int> st(&locs->back(), 0);
    json_read_array(inp, read_location_item, &st);
}

// Parses the arguments of get, set, getm or setm; the command is freed when parsing fails.
RegCommand *read_command(const char *token, Channel *c, bool multi, bool with_data) {
    auto *cmd = new RegCommand();
    cmd->multi = multi;
    snprintf(cmd->token, sizeof(cmd->token), "%s", token);
    // Parse errors are raised as exceptions from deep inside the JSON reader. The trap catches
    // them so that the command can be deleted, and the same error is then raised again for the
    // caller.
    Trap trap;
    if (!trap_run(&trap, [&] {
            InputStream *inp = &c->inp;
            if (multi) {
                json_read_array(inp, read_location, &cmd->locs);
            } else {
                cmd->locs.push_back(Location{});
                json_read_string(inp, cmd->locs[0].id, sizeof(cmd->locs[0].id));
            }
            json_test_char(inp, 0);
            if (with_data) {
                size_t size = 0;
                char *data = json_read_alloc_binary(inp, &size);
                if (data != nullptr)
                    cmd->data.assign(data, data + size);
                // Freed before the next json_test_char, which may raise an error and would then
                // leak the buffer; cmd->data already has its own copy.
                loc_free(data);
                json_test_char(inp, 0);
            }
            json_test_char(inp, MARKER_EOM);
        })) {
        delete cmd;
        exception(trap.error);
    }
    return cmd;
}

// Only the writing commands carry data, so write also tells read_command to expect it. Once
// cache_enter is called, the client is responsible for freeing the command.
void start_command(const char *token, Channel *c, bool multi, bool write) {
    RegArgs args = {read_command(token, c, multi, write)};
    cache_enter(write ? reg_write_cache_client : reg_read_cache_client, c, &args, sizeof(args));
}

void command_get(const char *token, Channel *c) {
    start_command(token, c, false, false);
}

void command_set(const char *token, Channel *c) {
    start_command(token, c, false, true);
}

void command_getm(const char *token, Channel *c) {
    start_command(token, c, true, false);
}

void command_setm(const char *token, Channel *c) {
    start_command(token, c, true, true);
}

void skip_member(InputStream *inp, const char *, void *) {
    json_skip_object(inp);
}

void command_search(const char *token, Channel *c) {
    char id[256];
    // The arguments are consumed to the end of the message although the answer is always
    // ERR_UNSUPPORTED; otherwise the next command would be read from the middle of this one.
    json_read_string(&c->inp, id, sizeof(id));
    json_test_char(&c->inp, 0);
    json_read_struct(&c->inp, skip_member, nullptr);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    write_reply_head(&c->out, token, ERR_UNSUPPORTED);
    write_string(&c->out, "null");
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

} // namespace

void add_registers_event_listener(RegistersEventListener *listener, void *client_data) {
    // Count and capacity both start at 0, so the first call allocates 8 entries and the ninth
    // extends the array to 16.
    if (listener_cnt == listener_max) {
        listener_max += LISTENER_GROWTH;
        listeners = static_cast<ListenerEntry *>(
            loc_realloc(listeners, sizeof(ListenerEntry) * listener_max));
    }
    listeners[listener_cnt++] = ListenerEntry{listener, client_data};
}

void send_event_register_changed(const char *id) {
    DebugContext *ctx = nullptr;
    int frame = STACK_TOP_FRAME;
    RegisterDefinition *def = nullptr;
    if (id2register(id, &ctx, &frame, &def) < 0)
        return;
    if (notifications == nullptr)
        notifications = new std::vector<Notification>();
    // The queue is short-lived, so a linear search is enough. A register written several times in
    // one transaction is reported once, with the ID text of the first report.
    for (const Notification &n : *notifications) {
        if (n.ctx == ctx && n.frame == frame && n.def == def)
            return;
    }
    const char *text = id;
    if (frame >= 0 && frame == get_top_frame(ctx))
        text = register2id(ctx, STACK_TOP_FRAME, def);
    // The reference keeps ctx usable until the flush, even if the thread exits first. The text is
    // duplicated because the entry outlives the caller's string.
    context_lock(ctx);
    notifications->push_back(Notification{ctx, frame, def, loc_strdup(text)});
    if (cache_transaction_id() == 0)
        flush_notifications();
}

void send_event_register_definitions_changed() {
    // IDs are invalidated at once, not at the flush, as the rest of the transaction may already
    // build IDs from the new tables. The queue is left alone here; the flush empties it and
    // releases its references.
    invalidate_register_ids();
    notify_definitions_changed = 1;
    if (cache_transaction_id() == 0)
        flush_notifications();
}

// The slots are copied one by one, so h need not outlive the call, and a caller may fill one slot
// without disturbing the other. A slot once set can't be returned to NULL this way.
void registers_set_hooks(const RegistersHooks *h) {
    if (h->get_frame_info != nullptr)
        hooks.get_frame_info = h->get_frame_info;
    if (h->get_top_frame != nullptr)
        hooks.get_top_frame = h->get_top_frame;
}

void ini_registers_service(Protocol *p, QRXBroadcastGroup *bcg) {
    // The function may be called for several protocols, but one transaction listener serves them
    // all. The broadcast group is shared too: events go to the one passed last.
    static bool listening = false;
    if (!listening) {
        listening = true;
        add_cache_transaction_listener(transaction_listener);
    }
    broadcast_group = bcg;
    add_command_handler(p, REGISTERS, "getContext", command_get_context);
    add_command_handler(p, REGISTERS, "getChildren", command_get_children);
    add_command_handler(p, REGISTERS, "get", command_get);
    add_command_handler(p, REGISTERS, "set", command_set);
    add_command_handler(p, REGISTERS, "getm", command_getm);
    add_command_handler(p, REGISTERS, "setm", command_setm);
    add_command_handler(p, REGISTERS, "search", command_search);
}
