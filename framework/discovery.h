// UDP discovery: processes on one network learn each other's servers.
//
// Each process announces the discoverable, non-private peers of its peer table (its own servers)
// and lists the peers that others announce, for DiscoverySettings::lifetime seconds at a time.
// The first process on a host that binds the discovery port is the master; any other binds a
// free port and is a slave. The master relays: it sends its packets to every slave as well as to
// the broadcast addresses, and tells slaves about each other on request. Packets are laid out
// as framework/discovery_packet.h describes.
//
// Senders are checked: a peer is taken from ACK_INFO, and removed by PEERS_REMOVED, only when the
// packet comes from the peer's own Host address, from one of this host's interface addresses or
// from loopback; the slave list takes only senders inside an interface's subnet or on loopback,
// and holds at most DISCOVERY_MAX_SLAVES entries.
//
// Everything runs on the dispatch thread; only the receive call runs on a worker.
#pragma once

#include <netinet/in.h>

#include <cstddef>

#include "framework/mdep.h"

#define DISCOVERY_DEFAULT_PORT 1534
#define DISCOVERY_MAX_SLAVES 1024
#define DISCOVERY_MAX_INTERFACES 10

// The port and the timing of discovery. The defaults are the protocol's; tests set their own
// before discovery_start (a free port, shorter times). Times are in seconds.
struct DiscoverySettings {
    int port;                  // the well-known port that the master binds (1534)
    unsigned refresh_interval; // between refresh passes, the first one after start (15)
    unsigned lifetime;         // of peers learned and of slave entries after their last packet (60)
    unsigned master_timeout;   // a slave that hears nothing from its master for this long tries
                               // to take the port (30)
    unsigned req_slaves_local_master; // least time between REQ_SLAVES to this host's master (20)
    unsigned req_slaves_other_master; // ... to a master elsewhere (30)
    unsigned req_slaves_slave;        // ... to a slave (40)
};
extern DiscoverySettings discovery_settings;

// Creates the socket, starts listening and announces this process's peers. 0, or an error code
// (errno is set too) when no socket could be made. Discovery may be started again after
// discovery_stop.
int discovery_start();
// Sends PEERS_REMOVED for this process's peers on every interface and stops. Safe to call when
// discovery is not running.
void discovery_stop();

// The discovery port this process is bound to (settings.port for the master), 0 when stopped.
int discovery_get_port();

// Test and fuzzing hooks. discovery_receive_packet handles one datagram as if the socket had
// received it from `from`. discovery_set_interfaces replaces the interface list (until the next
// refresh rebuilds it; cnt is cut to DISCOVERY_MAX_INTERFACES). discovery_slave_count is the
// length of the slave list.
void discovery_receive_packet(const unsigned char *buf, size_t size, const sockaddr_in *from);
void discovery_set_interfaces(const ip_ifc_info *list, int cnt);
size_t discovery_slave_count();
