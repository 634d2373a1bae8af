// The redirect proxy: after a client asked this process (Locator "redirect") to redirect its
// connection, the client's channel (the host side) and the new connection to the peer (the
// target side) are joined, and every message is relayed between them. The client then talks to
// the target as if directly: it receives the target's services in a new Hello, its commands reach
// the target with the token "R" + its own token, and replies come back with the "R" removed.
// A further redirect asked for through the proxy is forwarded to the target. Under the log mode
// qrxlog every relayed message is logged. Dispatch thread only.
#pragma once

#include <cstddef>

#include "framework/channel.h"
#include "framework/peer_server.h"
#include "framework/streams.h"

// Called with (host, target) when the target starts its Hello, and again when it is Connected.
typedef void (*ChannelRedirectionListener)(Channel *host, Channel *target);
// Traffic log filters, called for every relayed message with the channel it came from, the one it
// goes to and its header fields. A non-zero result of the first suppresses the log line. The
// second may set *limit: its result 0 logs everything, 2 only the first *limit bytes of the body
// followed by "...", anything else nothing. The first, when set, is asked instead of the second.
typedef int (*ProxyLogFilterListener)(Channel *src, Channel *dst, int argc, char **argv);
typedef int (*ProxyLogFilterListener2)(Channel *src, Channel *dst, int argc, char **argv,
                                       int *limit);

#define PROXY_MAX_REDIRECTION_LISTENERS 16

// Joins host (in RedirectReceived) and target (a new outgoing connection in StartWait, or a
// channel in RedirectReceived that already went through its Hello). Both leave their broadcast
// groups for one of their own, so the events of this process's services no longer reach them,
// and both stay locked until the pair ends; the close of either side closes the other.
void proxy_create(Channel *host, Channel *target);
// The host or target channel of the pair c belongs to; NULL when c is not part of a pair.
Channel *proxy_get_host_channel(Channel *c);
Channel *proxy_get_target_channel(Channel *c);

// At most PROXY_MAX_REDIRECTION_LISTENERS; more is a programming error.
void add_channel_redirection_listener(ChannelRedirectionListener listener);
// Set a filter (NULL for none) and return the previous one.
ProxyLogFilterListener set_proxy_log_filter_listener(ProxyLogFilterListener listener);
ProxyLogFilterListener2 set_proxy_log_filter_listener2(ProxyLogFilterListener2 listener);

// Reads the argument of a Locator "redirect" command, its zero byte and the end of the message:
// either a JSON object whose members are all strings, returned as a new unlisted PeerServer that
// the caller frees, or a peer ID string, returned as NULL with the ID in id (cut to id_size - 1
// bytes). Raises on malformed input and then leaks nothing.
PeerServer *redirect_read_argument(InputStream *inp, char *id, size_t id_size);
