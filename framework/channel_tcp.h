// The socket transport: channels over connected TCP sockets (plain or under TLS) and UNIX
// sockets, listening servers that accept them, outgoing connections, and the peer records that
// advertise every listening server. Dispatch thread only; the blocking system calls run in the
// worker pool.
//
// Transport names: "TCP" and "SSL" (TCP under TLS, see ssl_cert.h) take Host and Port (default
// 1534) and resolve IPv4 addresses only; "UNIX" takes the socket path in Host.
#pragma once

#include "framework/channel.h"
#include "framework/peer_server.h"

// A message must fit the channel's input buffer (INPUT_BUF_MAX_SIZE, inputbuf.h): the
// dispatch thread never waits for the rest of a message, so a longer one closes the channel
// ("Message too large").

// Reserves the channel extension and registers the transports "TCP", "SSL" and "UNIX" with the
// channel layer. At start-up, before any channel exists; later calls do nothing.
void ini_channel_tcp();

// Listening servers. ps belongs to the server from a successful call on (freed when it closes;
// its Port is set to the bound port); on failure NULL with errno set and ps stays the caller's.
// Every server is listed in the peer table, one record per matching IPv4 interface (TCP, SSL) or
// one record (UNIX), renewed every 15 s with a lifetime of 120 s.
ChannelServer *channel_tcp_server(PeerServer *ps);
ChannelServer *channel_unix_server(PeerServer *ps);

// Outgoing connections. callback gets (args, 0, channel) with a channel in StartWait that the
// callee starts, or (args, error, NULL); it may run before the call returns. ps stays the
// caller's.
void channel_tcp_connect(PeerServer *ps, ChannelConnectCallBack callback, void *args);
void channel_unix_connect(PeerServer *ps, ChannelConnectCallBack callback, void *args);

// Renews the peer records of every server at once (after a change of the network interfaces).
void channel_tcp_network_changed();

// Adds one peer record for each interface address that the listening IPv4 socket sock serves:
// ps's properties plus "ID" "<transport>:<host>:<port>", "Host" and "Port" (ps's "Port", else
// default_port). Dispatch thread only.
void channel_publish_server_addresses(int sock, PeerServer *ps, const char *transport,
                                      const char *default_port);

// After a channel is closed its input is read and dropped until the peer closes too, for at most
// this long (30 s); then the socket is shut down. Tests shorten it.
void channel_tcp_set_drain_timeout(unsigned long us);
