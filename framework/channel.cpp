// The channel layer: channel records and extensions, listeners, the client connection registry,
// lock diagnostics, broadcast groups, transports by name and the server URL syntax.
#include "framework/channel.h"

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "framework/channel_pipe.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/json.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/shutdown.h"
#include "framework/trace.h"
#include "framework/trap.h"

// Carries a channel from allocation through open and close while transports do the actual I/O. A
// transport allocates the record, fills in its operations and links it into channel_root;
// channel_start hands it control, and a close comes back through channel_close_done, which tells
// the listeners before the protocol is let go. The open and close notifications also enter and
// remove the channel's embedded client entry in client_connection_root. Broadcast membership and
// lock records hang off the channel until channel_free. The lists, counters and listener arrays
// are plain globals without locking, which is why everything has to stay on one thread.
LINK channel_root = {&channel_root, &channel_root};
LINK channel_server_root = {&channel_server_root, &channel_server_root};
LINK client_connection_root = {&client_connection_root, &client_connection_root};

namespace {

// Listener arrays grow by this many entries.
constexpr unsigned LISTENER_STEP = 8;
// Lock records of closed channels are checked this often; the third check reports them.
constexpr unsigned long LOCK_CHECK_DELAY_US = 2000000;
// splice_block of a broadcast group moves at most this many bytes per call.
constexpr size_t BROADCAST_SPLICE_MAX = 1024;
// Transport names are at most this long in a server URL.
constexpr int URL_TRANSPORT_MAX = 15;
// Each unit of a peer's congestion level defers a flush by this much.
constexpr unsigned long CONGESTION_DELAY_US = 2500;

// One lock message held on a channel (diagnostics only).
struct ChannelLock {
    LINK link;       // in Channel::locks
    const char *msg; // matched by pointer, not by text
    unsigned cnt;
    // Goes up by one per check, so a record seen for the first time on a closed channel has 0
    // here, and the check that finds 2 is the one that reports it.
    unsigned timer; // checks seen while the channel was closed
};
#define link2lock(l) link_owner(ChannelLock, link, l)

struct ChannelTransport {
    char *transportname;
    ChannelServerCreate create;
    ChannelConnect connect;
};

struct ClientListener {
    ClientConnectionListener *func;
    void *args;
};

// A growable array of listeners of one kind.
template <typename T> struct ListenerArray {
    // The instances below are globals and so start zeroed: the first add finds cnt == max == 0 and
    // allocates 8 entries, the ninth grows the array to 16. Growth may move the array, so the
    // notify loops index items afresh on each turn instead of keeping a pointer across calls.
    T *items;
    unsigned cnt;
    unsigned max;

    void add(T item) {
        if (cnt == max) {
            max += LISTENER_STEP;
            items = static_cast<T *>(loc_realloc(items, max * sizeof(T)));
        }
        items[cnt++] = item;
    }
};

ListenerArray<ChannelCreateListener> create_listeners;
ListenerArray<ChannelOpenListener> open_listeners;
ListenerArray<ChannelCloseListener> close_listeners;
ListenerArray<ClientListener> client_listeners;

ChannelTransport *channel_transport = nullptr;
unsigned channel_transport_cnt = 0;

// Total bytes reserved behind each Channel record. It must not change once a channel exists,
// because a record allocated earlier would be too short for the new area; channel_created guards
// this.
int extension_size = 0;
int channel_created = 0;
// 1 while a lock_timer_event is pending, so that at most one check is queued however many locks
// are recorded.
int lock_timer_posted = 0;
int lock_diagnostics = 0;

void trigger_channel_shutdown(ShutdownInfo *obj);
// Starts as stopped because both lists are empty at load time. The trigger only asks for closes;
// the record returns to stopped when the last channel and server have been unlinked, which may be
// after the trigger has returned.
ShutdownInfo channel_shutdown = {trigger_channel_shutdown, nullptr, SHUTDOWN_STATE_STOPPED, {}};

const char *peer_name(Channel *c) {
    return c->peer_name != nullptr ? c->peer_name : "";
}

unsigned long addr_of(const void *p) {
    return reinterpret_cast<unsigned long>(p);
}

void update_shutdown_state() {
    if (list_is_empty(&channel_root) && list_is_empty(&channel_server_root)) {
        shutdown_set_stopped(&channel_shutdown);
    } else {
        shutdown_set_normal(&channel_shutdown);
    }
}

// Every change of the channel and server lists decides again whether the layer is stopped.
void list_add_and_update(LINK *link, LINK *root) {
    list_add_last(link, root);
    update_shutdown_state();
}

void list_remove_and_update(LINK *link) {
    list_remove(link);
    update_shutdown_state();
}

// The shutdown request closes every open channel and then every server. The next element is
// taken before each call, since a close may unlink the element.
void trigger_channel_shutdown(ShutdownInfo *) {
    LINK *l = channel_root.next;
    while (l != &channel_root) {
        Channel *c = chanlink2channelp(l);
        l = l->next;
        if (!is_channel_closed(c))
            channel_close(c);
    }
    l = channel_server_root.next;
    while (l != &channel_server_root) {
        ChannelServer *s = servlink2channelserverp(l);
        l = l->next;
        s->close(s);
    }
}

// ---- lock diagnostics ----

ChannelLock *find_lock(Channel *c, const char *msg) {
    for (LINK *l = c->locks.next; l != &c->locks; l = l->next) {
        if (link2lock(l)->msg == msg)
            return link2lock(l);
    }
    return nullptr;
}

// Frees the diagnostic records only. It does not release the channel locks that they describe.
void free_locks(Channel *c) {
    while (!list_is_empty(&c->locks)) {
        ChannelLock *lk = link2lock(c->locks.next);
        list_remove(&lk->link);
        loc_free(lk);
    }
}

// Counts checks only for closed channels, since holding a lock on an open one is normal. A lock
// still held at the third check is logged, and again at each later check until it is released. The
// event posts itself again only if it saw such a lock; otherwise it clears lock_timer_posted so
// that the next new lock record can start it.
void lock_timer_event(void *) {
    int seen = 0;
    for (LINK *l = channel_root.next; l != &channel_root; l = l->next) {
        Channel *c = chanlink2channelp(l);
        if (list_is_empty(&c->locks) || !is_channel_closed(c))
            continue;
        for (LINK *m = c->locks.next; m != &c->locks; m = m->next) {
            ChannelLock *lk = link2lock(m);
            assert(lk->cnt > 0);
            if (lk->timer > 1) {
                print_trace(LOG_ALWAYS, "Invalid channel lock: %s, count %u", lk->msg, lk->cnt);
            }
            lk->timer++;
            seen = 1;
        }
    }
    if (seen) {
        post_event_with_delay(lock_timer_event, nullptr, LOCK_CHECK_DELAY_US);
    } else {
        lock_timer_posted = 0;
    }
}

// ---- client connections of channels ----

Channel *channel_of_client(ClientConnection *cc) {
    // Valid only for an entry embedded in a Channel, since the address is computed back from the
    // client field. Entries registered by other servers must not be given these lock functions.
    return link_owner(Channel, client, cc);
}
void channel_client_lock(ClientConnection *cc) {
    channel_lock(channel_of_client(cc));
}
void channel_client_unlock(ClientConnection *cc) {
    channel_unlock(channel_of_client(cc));
}

// ---- broadcast groups ----

QRXBroadcastGroup *group_of(OutputStream *out) {
    return link_owner(QRXBroadcastGroup, out, out);
}

bool broadcast_ok(Channel *c) {
    // Tests the bit numbered by the state: Connected is 4, so 1 << 4 = 0x10 lies in the 0x70 mask,
    // while HelloSent (0x04) and Disconnected (0x80) do not.
    return ((1u << c->state) & BROADCAST_OK_STATES) != 0;
}

// Calls send(channel) for every member of g in a broadcast state.
template <typename Send> void each_broadcast_member(QRXBroadcastGroup *g, Send &&send) {
    for (LINK *l = g->channels.next; l != &g->channels; l = l->next) {
        Channel *c = bclink2channelp(l);
        if (broadcast_ok(c))
            send(c);
    }
}

// Hands the bytes gathered in the window to every member in a broadcast state.
void broadcast_flush_window(QRXBroadcastGroup *g) {
    size_t n = static_cast<size_t>(g->out.cur - g->buf);
    if (n == 0)
        return;
    each_broadcast_member(
        g, [&](Channel *c) { write_block_stream(&c->out, reinterpret_cast<char *>(g->buf), n); });
    g->out.cur = g->buf;
}

// The group of a broadcast stream, its window already handed on, so that what comes next keeps
// its place after the bytes gathered before.
QRXBroadcastGroup *flushed_group(OutputStream *out) {
    QRXBroadcastGroup *g = group_of(out);
    // Catches a stream that is not part of a live group; the last broadcast_group_unlock clears
    // the magic before it frees the memory.
    assert(g->magic == QRX_BROADCAST_MAGIC);
    broadcast_flush_window(g);
    return g;
}

void write_all(OutputStream *out, int value) {
    // flushed_group is evaluated as an argument, so the window reaches the members before the walk
    // that writes value begins.
    each_broadcast_member(flushed_group(out), [&](Channel *c) { write_stream(&c->out, value); });
}

void write_block_all(OutputStream *out, const char *bytes, size_t size) {
    each_broadcast_member(flushed_group(out),
                          [&](Channel *c) { write_block_stream(&c->out, bytes, size); });
}

// What is read from fd can be consumed only once but is needed by many members, so it goes through
// a local buffer. A call may move less than asked: for size 3000 it returns at most 1024, and the
// caller has to call again for the rest. A return of 0 means end of file with nothing written, and
// -1 leaves errno from the read.
ssize_t splice_block_all(OutputStream *out, int fd, size_t size, off_t *offset) {
    char buf[BROADCAST_SPLICE_MAX];
    if (size > sizeof(buf))
        size = sizeof(buf);
    // With an offset, pread leaves the file position alone and *offset is advanced by the bytes
    // read; without one, read moves the file position itself.
    ssize_t rd = offset != nullptr ? pread(fd, buf, size, *offset) : read(fd, buf, size);
    if (rd < 0)
        return -1;
    if (offset != nullptr)
        *offset += rd;
    if (rd > 0)
        write_block_all(out, buf, static_cast<size_t>(rd));
    return rd;
}

// ---- transports ----

ChannelTransport *find_transport(const char *name) {
    // The first match wins, so a second registration under the same name is never reached. The
    // comparison is case-sensitive; channel_peer_from_url upper-cases the transport name for this
    // reason.
    for (unsigned i = 0; i < channel_transport_cnt; i++) {
        if (strcmp(channel_transport[i].transportname, name) == 0)
            return &channel_transport[i];
    }
    return nullptr;
}

// The error for a name that no transport serves. The socket transport's names get a message of
// their own, since they are missing only when that module was not started.
int unknown_transport_error(const char *name) {
    if (strcmp(name, "TCP") == 0 || strcmp(name, "SSL") == 0 || strcmp(name, "UNIX") == 0) {
        return set_fmt_errno(ERR_INV_TRANSPORT, "Transport %s is not available", name);
    }
    return ERR_INV_TRANSPORT;
}

void add_prop(PeerServer *ps, const char *name, const char *value) {
    // The property list is given heap copies, and nothing here frees them, so literals and
    // borrowed strings can be passed in.
    peer_server_addprop(ps, loc_strdup(name), loc_strdup(value));
}

void add_prop_n(PeerServer *ps, const char *name, size_t name_len, const char *value,
                size_t value_len) {
    peer_server_addprop(ps, loc_strndup(name, name_len), loc_strndup(value, value_len));
}

} // namespace

// ---- channels ----

int channel_extension(int size) {
    assert(!channel_created);
    assert(size >= 0);
    // Rounds the start of each area up to a multiple of 8. With reservations of 5 and then 12
    // bytes, the first area starts at sizeof(Channel) + 0 and the second at sizeof(Channel) + 8,
    // leaving extension_size at 20.
    extension_size = (extension_size + 7) & ~7;
    int offset = extension_size + static_cast<int>(sizeof(Channel));
    extension_size += size;
    return offset;
}

Channel *channel_alloc() {
    // From here on channel_extension asserts, because the size of the record is now fixed.
    channel_created = 1;
    Channel *c = static_cast<Channel *>(
        loc_alloc_zero(sizeof(Channel) + static_cast<size_t>(extension_size)));
    list_init(&c->chanlink);
    list_init(&c->bclink);
    list_init(&c->locks);
    return c;
}

void channel_free(Channel *c) {
    // Runs first, while the record and its extension areas are still whole.
    protocol_channel_deleted(c);
    channel_clear_broadcast_group(c);
    // A channel that was never listed still has the self-linked chanlink from channel_alloc and is
    // skipped. A listed one must be unlinked before the free, or channel_root would keep pointing
    // into released memory.
    if (!list_is_empty(&c->chanlink))
        channel_list_remove(c);
    free_locks(c);
    loc_free(c);
}

void channel_list_add(Channel *c) {
    list_add_and_update(&c->chanlink, &channel_root);
}

void channel_list_remove(Channel *c) {
    list_remove_and_update(&c->chanlink);
}

void channel_server_list_add(ChannelServer *s) {
    list_add_and_update(&s->servlink, &channel_server_root);
}

void channel_server_list_remove(ChannelServer *s) {
    list_remove_and_update(&s->servlink);
}

void channel_start(Channel *c) {
    print_trace(LOG_PROTOCOL, "Starting channel %#lx %s", addr_of(c), peer_name(c));
    assert(c->protocol != nullptr);
    assert(c->state == ChannelStateStartWait);
    // Set before start_comm, so that anything the transport handles within that call already finds
    // a state in which the peer's Hello is recognised.
    c->state = ChannelStateStarted;
    c->start_comm(c);
}

void channel_close(Channel *c) {
    print_trace(LOG_PROTOCOL, "Closing channel %#lx %s", addr_of(c), peer_name(c));
    if (c->close != nullptr) {
        c->close(c, 0);
        return;
    }
    // Channels without a close operation (HTTP sessions, one side of a proxy) are closed here
    // the way a transport would close them, so that their listeners and owner still hear of it.
    if (c->state == ChannelStateDisconnected)
        return;
    print_trace(LOG_PROTOCOL, "Channel %#lx %s has no close operation", addr_of(c), peer_name(c));
    c->state = ChannelStateDisconnected;
    channel_close_done(c);
}

void channel_close_done(Channel *c) {
    assert(c->state == ChannelStateDisconnected);
    // The listeners run while c->protocol is still set. The release comes after them, either in
    // the disconnected callback or below.
    notify_channel_closed(c);
    if (c->disconnected != nullptr) {
        c->disconnected(c);
    } else {
        print_trace(LOG_PROTOCOL, "channel %#lx disconnected", addr_of(c));
        // A channel that was never started has no Protocol.
        if (c->protocol != nullptr)
            protocol_release(c->protocol);
    }
    // Written after the disconnected callback has returned, so that callback must not free the
    // channel record while it runs.
    c->protocol = nullptr;
}

void channel_handle_message(Channel *c) {
    Trap trap;
    // trap_run yields true when the handler finished normally. Otherwise the exception's code is
    // in trap.error, and it is passed to the transport's close, which channel_close could not do
    // because it always closes with error 0.
    if (trap_run(&trap, [&] {
            if (c->receive != nullptr) {
                c->receive(c);
            } else {
                handle_protocol_message(c);
            }
        })) {
        return;
    }
    print_trace(LOG_ALWAYS, "Exception in message handler: %s", errno_to_str(trap.error));
    if (c->close != nullptr) {
        c->close(c, trap.error);
    } else {
        channel_close(c);
    }
}

void channel_lock(Channel *c) {
    c->lock(c);
}

void channel_unlock(Channel *c) {
    c->unlock(c);
}

void channel_lock_with_msg(Channel *c, const char *msg) {
    // The real lock is taken whether or not diagnostics are on; the record below is only
    // bookkeeping beside it.
    channel_lock(c);
    if (!lock_diagnostics || msg == nullptr)
        return;
    // Repeated locks with the same message pointer share one record, so the matching unlock must
    // pass that very pointer and not merely equal text.
    ChannelLock *lk = find_lock(c, msg);
    if (lk != nullptr) {
        lk->cnt++;
        return;
    }
    lk = static_cast<ChannelLock *>(loc_alloc_zero(sizeof(ChannelLock)));
    lk->msg = msg;
    lk->cnt = 1;
    list_add_first(&lk->link, &c->locks);
    if (!lock_timer_posted) {
        lock_timer_posted = 1;
        post_event_with_delay(lock_timer_event, nullptr, LOCK_CHECK_DELAY_US);
    }
}

void channel_unlock_with_msg(Channel *c, const char *msg) {
    if (lock_diagnostics && msg != nullptr) {
        ChannelLock *lk = find_lock(c, msg);
        if (lk == nullptr) {
            // An unmatched message is only logged; the channel is still unlocked below.
            print_trace(LOG_ALWAYS, "Invalid channel unlock: %s", msg);
        } else if (--lk->cnt == 0) {
            list_remove(&lk->link);
            loc_free(lk);
        }
    }
    // Comes last because c must not be touched once this caller's lock is gone.
    channel_unlock(c);
}

// Best set before locks are taken: a lock taken while this is off has no record, so unlocking it
// after switching on is logged as invalid.
void channel_set_lock_diagnostics(int on) {
    lock_diagnostics = on;
}

int is_channel_closed(Channel *c) {
    if (c->is_closed != nullptr)
        return c->is_closed(c);
    return c->state == ChannelStateDisconnected;
}

unsigned long channel_congestion_delay(Channel *c) {
    if (c->congestion_level <= 0)
        return 0;
    // For example, level 10 gives 25000 microseconds, and the top level of 100 gives 250000, a
    // quarter of a second per flush.
    return static_cast<unsigned long>(c->congestion_level) * CONGESTION_DELAY_US;
}

// ---- listeners ----

void add_channel_create_listener(ChannelCreateListener l) {
    create_listeners.add(l);
}
void add_channel_open_listener(ChannelOpenListener l) {
    open_listeners.add(l);
}
void add_channel_close_listener(ChannelCloseListener l) {
    close_listeners.add(l);
}

void notify_channel_created(Channel *c) {
    // From here on, locking the client entry locks the whole channel, so whoever holds a
    // ClientConnection of a channel also keeps that channel locked.
    c->client.lock = channel_client_lock;
    c->client.unlock = channel_client_unlock;
    for (unsigned i = 0; i < create_listeners.cnt; i++)
        create_listeners.items[i](c);
}

void notify_channel_opened(Channel *c) {
    assert(!is_channel_closed(c));
    assert(c->state == ChannelStateConnected);
    if (c->notified_open)
        return;
    // Set before the listeners run, so a nested call from one of them returns at once instead of
    // notifying twice.
    c->notified_open = 1;
    // Held across the calls so that the channel stays locked even if a listener closes it.
    // notify_client_connected takes a further lock of its own, which lasts until
    // notify_channel_closed.
    channel_lock(c);
    for (unsigned i = 0; i < open_listeners.cnt; i++)
        open_listeners.items[i](c);
    notify_client_connected(&c->client);
    channel_unlock(c);
}

void notify_channel_closed(Channel *c) {
    assert(c->state != ChannelStateConnected);
    if (!c->notified_open)
        return;
    // Clearing the flag makes a second close notification a no-op and lets a channel that connects
    // again, as after a redirect, run its open listeners once more.
    c->notified_open = 0;
    channel_lock(c);
    // Reverses the opening order: the registry entry goes first, then the close listeners. The
    // lock above covers the moment when the registry drops its own.
    notify_client_disconnected(&c->client);
    for (unsigned i = 0; i < close_listeners.cnt; i++)
        close_listeners.items[i](c);
    channel_unlock(c);
}

// ---- transports ----

void add_channel_transport(const char *name, ChannelServerCreate create, ChannelConnect connect) {
    assert(name != nullptr && create != nullptr && connect != nullptr);
    // The array may move here, so a ChannelTransport pointer from find_transport must not be kept
    // across a registration.
    channel_transport = static_cast<ChannelTransport *>(
        loc_realloc(channel_transport, (channel_transport_cnt + 1) * sizeof(ChannelTransport)));
    ChannelTransport *t = &channel_transport[channel_transport_cnt++];
    t->transportname = loc_strdup(name);
    t->create = create;
    t->connect = connect;
}

ChannelServer *channel_server(PeerServer *ps) {
    const char *name = peer_server_getprop(ps, "TransportName", nullptr);
    if (name == nullptr) {
        // The default is stored in ps as well, so the transport and later readers of its
        // properties see the name. channel_connect uses the same default without storing it.
        add_prop(ps, "TransportName", "TCP");
        name = "TCP";
    }
    ps->flags |= PS_FLAG_LOCAL;
    const char *hidden = peer_server_getprop(ps, "Hidden", nullptr);
    // Text that does not start with a number counts as 0, so Hidden=yes still leaves the server
    // discoverable, while Hidden=1 does not.
    if (hidden == nullptr || strtol(hidden, nullptr, 10) == 0)
        ps->flags |= PS_FLAG_DISCOVERABLE;
    if (strcmp(name, "PIPE") == 0)
        return channel_pipe_server(ps);
    ChannelTransport *t = find_transport(name);
    if (t != nullptr)
        return t->create(ps);
    errno = unknown_transport_error(name);
    return nullptr;
}

void channel_connect(PeerServer *ps, ChannelConnectCallBack callback, void *args) {
    const char *name = peer_server_getprop(ps, "TransportName", "TCP");
    if (strcmp(name, "PIPE") == 0) {
        channel_pipe_connect(ps, callback, args);
        return;
    }
    ChannelTransport *t = find_transport(name);
    if (t != nullptr) {
        t->connect(ps, callback, args);
        return;
    }
    // An unknown transport is reported through the callback, before this function returns; errno
    // is not the channel for errors here.
    callback(args, unknown_transport_error(name), nullptr);
}

// ---- peer text forms ----

PeerServer *channel_peer_from_url(const char *url) {
    PeerServer *ps = peer_server_alloc();
    add_prop(ps, "Name", "QRX Agent");
    add_prop(ps, "OSName", get_os_name());
    const char *user = get_user_name();
    if (user != nullptr)
        add_prop(ps, "UserName", user);
    add_prop(ps, "AgentID", get_agent_id());

    // A run of letters followed by ':' is always taken as the transport name, so
    // "localhost:1534" names the transport LOCALHOST with host "1534".
    const char *s = url;
    char transport[URL_TRANSPORT_MAX + 2];
    int n = 0;
    // Reads up to 16 letters, one over the limit, so that a longer word can be told from one of
    // exactly 15. A 16-letter word fails the test below and is taken as the host.
    while (n <= URL_TRANSPORT_MAX && isalpha(static_cast<unsigned char>(s[n]))) {
        transport[n] = static_cast<char>(toupper(static_cast<unsigned char>(s[n])));
        n++;
    }
    if (n > 0 && n <= URL_TRANSPORT_MAX && s[n] == ':') {
        transport[n] = 0;
        add_prop(ps, "TransportName", transport);
        s += n + 1;
    }

    size_t len = strcspn(s, ":;");
    if (len > 0)
        add_prop_n(ps, "Host", 4, s, len);
    s += len;
    if (*s == ':') {
        s++;
        len = strcspn(s, ";");
        if (len > 0)
            add_prop_n(ps, "Port", 4, s, len);
        s += len;
    }
    while (*s == ';') {
        s++;
        // A property needs a name and '='. "K=" is accepted with an empty value, but a trailing
        // ';' with nothing after it fails, and the list built so far is freed before errno is set.
        const char *eq = strchr(s, '=');
        if (eq == nullptr || eq == s) {
            peer_server_free(ps);
            errno = set_fmt_errno(EINVAL, "Invalid property in server URL: %s", url);
            return nullptr;
        }
        const char *value = eq + 1;
        size_t value_len = strcspn(value, ";");
        add_prop_n(ps, s, static_cast<size_t>(eq - s), value, value_len);
        s = value + value_len;
    }
    return ps;
}

char *channel_peer_to_json(PeerServer *ps) {
    ByteArrayOutputStream buf;
    OutputStream *out = create_byte_array_output_stream(&buf);
    write_stream(out, '{');
    for (unsigned i = 0; i < ps->ind; i++) {
        if (i > 0)
            write_stream(out, ',');
        json_write_string(out, ps->list[i].name);
        write_stream(out, ':');
        json_write_string(out, ps->list[i].value);
    }
    write_stream(out, '}');
    // Ends the text with a zero byte, so the caller can use the result as a C string and the
    // length need not be fetched.
    write_stream(out, 0);
    char *data = nullptr;
    get_byte_array_output_stream_data(&buf, &data, nullptr);
    return data;
}

// ---- broadcast groups ----

QRXBroadcastGroup *broadcast_group_alloc() {
    QRXBroadcastGroup *g =
        static_cast<QRXBroadcastGroup *>(loc_alloc_zero(sizeof(QRXBroadcastGroup)));
    g->magic = QRX_BROADCAST_MAGIC;
    g->ref_count = 1;
    list_init(&g->channels);
    // An empty window has cur at buf; end lies 256 bytes on. The three functions set below first
    // pass the window on and then deal with their own data.
    g->out.cur = g->buf;
    g->out.end = g->buf + sizeof(g->buf);
    g->out.write = write_all;
    g->out.write_block = write_block_all;
    g->out.splice_block = splice_block_all;
    g->out.supports_zero_copy = 0;
    return g;
}

void broadcast_group_lock(QRXBroadcastGroup *g) {
    assert(g->magic == QRX_BROADCAST_MAGIC);
    g->ref_count++;
}

void broadcast_group_unlock(QRXBroadcastGroup *g) {
    assert(g->magic == QRX_BROADCAST_MAGIC);
    assert(g->ref_count > 0);
    if (--g->ref_count > 0)
        return;
    // Takes the first member each time, because clearing a channel's group unlinks it from this
    // list. No channel is left with a bcg pointer to the freed group.
    while (!list_is_empty(&g->channels)) {
        Channel *c = bclink2channelp(g->channels.next);
        assert(c->bcg == g);
        channel_clear_broadcast_group(c);
    }
    g->magic = 0;
    loc_free(g);
}

// Membership does not count as a reference, so the group lasts only as long as someone else holds
// one. The channel leaves its current group first because bclink can be in just one list; g must
// not be NULL.
void channel_set_broadcast_group(Channel *c, QRXBroadcastGroup *g) {
    channel_clear_broadcast_group(c);
    list_add_last(&c->bclink, &g->channels);
    c->bcg = g;
}

void channel_clear_broadcast_group(Channel *c) {
    if (c->bcg == nullptr)
        return;
    list_remove(&c->bclink);
    c->bcg = nullptr;
}

// ---- client connection registry ----

void client_connection_lock(ClientConnection *cc) {
    // A connection sets both lock and unlock or neither. With only one of them, locks and unlocks
    // would be counted in different places and the assertion in client_connection_unlock could
    // fail.
    if (cc->lock != nullptr) {
        cc->lock(cc);
    } else {
        cc->lock_cnt++;
    }
}

void client_connection_unlock(ClientConnection *cc) {
    if (cc->unlock != nullptr) {
        cc->unlock(cc);
        return;
    }
    assert(cc->lock_cnt > 0);
    if (--cc->lock_cnt == 0 && cc->dispose != nullptr)
        cc->dispose(cc);
}

void notify_client_connected(ClientConnection *cc) {
    // The registry's reference is taken before the listeners run, so a listener that locks and
    // unlocks cc cannot bring it to zero. The entry is linked by then, so a listener walking the
    // registry finds it.
    client_connection_lock(cc);
    list_add_last(&cc->link_all, &client_connection_root);
    for (unsigned i = 0; i < client_listeners.cnt; i++) {
        ClientListener *l = &client_listeners.items[i];
        if (l->func->connected != nullptr)
            l->func->connected(cc, l->args);
    }
}

void notify_client_disconnected(ClientConnection *cc) {
    list_remove(&cc->link_all);
    for (unsigned i = 0; i < client_listeners.cnt; i++) {
        ClientListener *l = &client_listeners.items[i];
        if (l->func->disconnected != nullptr)
            l->func->disconnected(cc, l->args);
    }
    // Must stay last, since dropping the registry's reference may dispose of cc, which the
    // listeners above still use.
    client_connection_unlock(cc);
}

void add_client_connection_listener(ClientConnectionListener *listener, void *args) {
    // The listener struct is kept by pointer and there is no removal, so it has to stay valid for
    // the life of the program.
    client_listeners.add(ClientListener{listener, args});
}
