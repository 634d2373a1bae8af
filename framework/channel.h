// The channel layer: the transport-independent half of a connection. It defines the Channel record
// that every transport fills, the create/open/close listeners, the registry of connected clients,
// per-module extension areas in every channel, broadcast groups that copy one event stream to many
// channels, the registry of named transports and the two text forms of a peer (server URL and peer
// JSON). Dispatch thread only.
#pragma once

#include <type_traits>

#include "framework/link.h"
#include "framework/peer_server.h"
#include "framework/streams.h"

struct Protocol;
struct Channel;
struct QRXBroadcastGroup;

// Channel states. Invariants:
//  1. Commands are accepted only in Connected; in any other state they are answered "N".
//  2. The peer's Hello is recognised only in Started and HelloSent.
//  3. Disconnected is final; only the transport's close (or channel_close) enters it.
//  4. The open listeners have run (notified_open) only between Connected and the close
//     notification; a redirect sent by this side runs the close listeners and returns to HelloSent.
enum ChannelState {
    ChannelStateStartWait = 0,
    ChannelStateStarted = 1,
    ChannelStateHelloSent = 2,
    ChannelStateHelloReceived = 3,
    ChannelStateConnected = 4,
    ChannelStateRedirectSent = 5,
    ChannelStateRedirectReceived = 6,
    ChannelStateDisconnected = 7,
};

// An entry of the registry of connected clients. A channel's entry uses the channel's own lock
// and unlock; other servers (the GDB server) register their own connections.
struct ClientConnection {
    LINK link_all; // in the registry while connected
    unsigned lock_cnt;
    void (*lock)(ClientConnection *cc);    // NULL: lock_cnt counts
    void (*unlock)(ClientConnection *cc);  // NULL: lock_cnt counts and dispose runs at 0
    void (*dispose)(ClientConnection *cc); // NULL: nothing to do at 0
};

struct Channel {
    InputStream inp;  // read and peek come from the transport
    OutputStream out; // write, write_block, splice_block and the window come from the transport;
                      // supports_zero_copy is set from the peer's Hello
    QRXBroadcastGroup *bcg; // the group the channel belongs to, or NULL
    void *client_data;      // the owner's pointer
    Protocol *protocol;     // the command set served; released and cleared at close
    char *peer_name;        // heap text for logs, set and freed by the transport
    int peer_service_cnt;   // the peer's service names from its Hello
    char **peer_service_list;
    LINK chanlink;         // in channel_root
    LINK bclink;           // in the member list of bcg
    LINK locks;            // lock messages (channel_lock_with_msg)
    int congestion_level;  // the peer's congestion level, 0..100 (from "F" messages)
    int state;             // ChannelState
    int disable_zero_copy; // this side's Hello does not offer "ZeroCopy"
    int incoming;          // 1: accepted by a server; 0: an outgoing connection
    ClientConnection client;
    int notified_open; // the open listeners have run and the close listeners not yet

    // Operations, filled by the transport. Optional ones say what NULL means.
    void (*start_comm)(Channel *c);
    void (*check_pending)(Channel *c); // NULL: the transport never pauses message handling
    int (*message_count)(Channel *c);  // NULL: 0
    void (*lock)(Channel *c);
    void (*unlock)(Channel *c);
    int (*is_closed)(Channel *c);         // NULL: state == Disconnected
    void (*close)(Channel *c, int error); // NULL: channel_close closes the channel by itself

    // Callbacks, filled by the channel's owner before channel_start; each may be NULL.
    void (*connecting)(Channel *c);   // instead of sending Hello when the channel starts
    void (*connected)(Channel *c);    // when the channel becomes Connected
    void (*receive)(Channel *c);      // for each message, instead of the protocol's dispatcher
    void (*disconnected)(Channel *c); // at close; it then owns the release of the Protocol

    // Private to the protocol layer.
    int (*msg_read)(InputStream *inp); // the transport's read, wrapped while a message is handled
    int msg_ended;                     // 0, or the end marker of that message once read
    OutputStream msg_out; // the transport's output while a refused command's arguments are dropped
    int out_discarding;
};
static_assert(std::is_trivially_destructible_v<Channel>);

// A listening server, filled by the transport that creates it.
struct ChannelServer {
    PeerServer *ps;                                 // the PeerServer it was created for
    LINK servlink;                                  // in channel_server_root
    void *client_data;                              // for the owner
    void (*new_conn)(ChannelServer *s, Channel *c); // set by the owner: every accepted channel
    void (*close)(ChannelServer *s);                // set by the transport
    Protocol *protocol;                             // kept for the owner
    QRXBroadcastGroup *bcg;
};

typedef ChannelServer *(*ChannelServerCreate)(PeerServer *ps); // NULL with errno set
// error 0 with the new channel (the callee gives it a Protocol and starts it), or an error code.
typedef void (*ChannelConnectCallBack)(void *args, int error, Channel *c);
typedef void (*ChannelConnect)(PeerServer *ps, ChannelConnectCallBack callback, void *args);

typedef void (*ChannelCreateListener)(Channel *c);
typedef void (*ChannelOpenListener)(Channel *c);
typedef void (*ChannelCloseListener)(Channel *c);

struct ClientConnectionListener {
    void (*connected)(ClientConnection *cc, void *args);    // may be NULL
    void (*disconnected)(ClientConnection *cc, void *args); // may be NULL
};

#define QRX_BROADCAST_MAGIC 0x1463e328
#define BROADCAST_OK_STATES 0x70 // members in Connected, RedirectSent, RedirectReceived

// A set of channels that all receive what is written to out (the events a service broadcasts).
// A member not in a broadcast state gets nothing of what is written meanwhile.
struct QRXBroadcastGroup {
    int magic;              // QRX_BROADCAST_MAGIC while the group lives
    unsigned char buf[256]; // the window of out
    OutputStream out;
    LINK channels; // members through Channel::bclink
    unsigned ref_count;
};
static_assert(std::is_trivially_destructible_v<QRXBroadcastGroup>);

// All channels and all servers, kept by the transports through the calls below.
extern LINK channel_root;
extern LINK channel_server_root;
#define chanlink2channelp(l) link_owner(Channel, chanlink, l)
#define servlink2channelserverp(l) link_owner(ChannelServer, servlink, l)
#define bclink2channelp(l) link_owner(Channel, bclink, l)

// Reserves size bytes in every channel for a module; returns the offset from the start of the
// Channel record. Only before the first channel_alloc.
int channel_extension(int size);
// A zeroed Channel with room for every extension; the state is StartWait.
Channel *channel_alloc();
// Transports only, when deleting a channel: drops what the protocol layer still keeps for it,
// its lock messages and its broadcast group membership, and frees the record (not peer_name).
void channel_free(Channel *c);

// Transports: link a new channel or server into channel_root / channel_server_root and unlink it
// when deleting it; the layer's shutdown record follows whether any remains.
void channel_list_add(Channel *c);
void channel_list_remove(Channel *c);
void channel_server_list_add(ChannelServer *s);
void channel_server_list_remove(ChannelServer *s);

// Requires a Protocol and StartWait; sets Started and calls start_comm.
void channel_start(Channel *c);
// Closes with error 0 through the transport's close. A channel without a close operation is
// closed here: Disconnected, close listeners, then disconnected (or the Protocol released).
void channel_close(Channel *c);
// Transports: the end of a close, after the state became Disconnected: the close notification,
// then the disconnected callback or, without one, the release of the Protocol; clears protocol.
void channel_close_done(Channel *c);
// Transports: handles one message of c that the input holds, through the receive callback or
// else the protocol's dispatcher, under a trap. An exception is logged and closes the channel with
// its error.
void channel_handle_message(Channel *c);
void channel_lock(Channel *c);
void channel_unlock(Channel *c);
// Locks counted per message pointer, so that a lock still held on a closed channel can be
// reported ("Invalid channel lock: %s, count %d") when diagnostics are on (the client program);
// otherwise the same as channel_lock / channel_unlock.
void channel_lock_with_msg(Channel *c, const char *msg);
void channel_unlock_with_msg(Channel *c, const char *msg);
void channel_set_lock_diagnostics(int on);
int is_channel_closed(Channel *c);
// How long a transport defers each flush for the peer's congestion level, in microseconds.
unsigned long channel_congestion_delay(Channel *c);

// Listeners are called in registration order.
void add_channel_create_listener(ChannelCreateListener l);
void add_channel_open_listener(ChannelOpenListener l);
void add_channel_close_listener(ChannelCloseListener l);
// Transport, when it starts a channel: sets up c->client and calls the create listeners.
void notify_channel_created(Channel *c);
// Once per channel while Connected: open listeners, then the client registry.
void notify_channel_opened(Channel *c);
// In a state other than Connected, once after notify_channel_opened: the client registry, then the
// close listeners.
void notify_channel_closed(Channel *c);

// name is copied; create and connect must both be given. Names are consulted after PIPE, in
// registration order; the socket transport registers "TCP", "SSL" and "UNIX".
void add_channel_transport(const char *name, ChannelServerCreate create, ChannelConnect connect);
// Adds TransportName "TCP" when missing, PS_FLAG_LOCAL and, unless Hidden is a non-zero number,
// PS_FLAG_DISCOVERABLE; then creates the server by transport name. NULL with errno set.
ChannelServer *channel_server(PeerServer *ps);
// The result comes through callback, possibly before channel_connect returns.
void channel_connect(PeerServer *ps, ChannelConnectCallBack callback, void *args);

// [TRANSPORT:]host[:port][;name=value]... into a new unlisted PeerServer (with Name, OSName,
// UserName and AgentID first), or NULL with errno set when a property is malformed.
PeerServer *channel_peer_from_url(const char *url);
// {"name":"value",...} of every property in order; heap text, the caller frees it.
char *channel_peer_to_json(PeerServer *ps);

QRXBroadcastGroup *broadcast_group_alloc(); // one reference
void broadcast_group_lock(QRXBroadcastGroup *g);
void broadcast_group_unlock(QRXBroadcastGroup *g); // at zero detaches every member and frees g
void channel_set_broadcast_group(Channel *c, QRXBroadcastGroup *g); // leaves the current one
void channel_clear_broadcast_group(Channel *c);

extern LINK client_connection_root;
#define link_all2cc(l) link_owner(ClientConnection, link_all, l)
void client_connection_lock(ClientConnection *cc);
void client_connection_unlock(ClientConnection *cc);
void notify_client_connected(ClientConnection *cc);    // takes a reference, links, listeners
void notify_client_disconnected(ClientConnection *cc); // unlinks, listeners, drops the reference
void add_client_connection_listener(ClientConnectionListener *listener, void *args);
