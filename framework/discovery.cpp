// UDP discovery: the socket, the master/slave relay, the interface rules and the timers.

#include "framework/discovery.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "framework/asyncreq.h"
#include "framework/discovery_packet.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/peer_server.h"
#include "framework/trace.h"

// Finds peers on the local networks by exchanging UDP packets and keeps a list of slaves, the
// processes on this or other hosts that could not bind the default port. create_server_socket
// takes that port if it can and is then the master; otherwise it gets a system-chosen port.
// Received packets go from udp_server_recv to handle_packet, which updates the slave and peer
// lists, answers through the single send_pkt buffer and then lets the next receive be posted.
// udp_refresh_timer repeats the announcements, expires slaves and tries to take over a silent
// master's port. discovery_start must create the socket before interfaces can be listed, and
// discovery_stop says goodbye before it drops the socket.
DiscoverySettings discovery_settings = {
    .port = DISCOVERY_DEFAULT_PORT,
    .refresh_interval = 15,
    .lifetime = 60,
    .master_timeout = 30,
    .req_slaves_local_master = 20,
    .req_slaves_other_master = 30,
    .req_slaves_slave = 40,
};

namespace {

// After this many receive errors in a row the receive is retried once a second, and a new socket
// is no longer refused in favour of the old one.
const int recv_error_limit = 8;

// One known slave, identified by address and port together, so several processes on one host have
// separate entries. Entries move when the array grows or the refresh timer compacts it, so code
// that may add a slave in between holds an index, not a pointer.
struct SlaveInfo {
    sockaddr_in addr;            // the slave's discovery socket
    time_t last_packet_time;     // seconds
    time_t last_req_slaves_time; // seconds, 0 = never
};

// Paired with ifc_list by index, not by address.
struct InterfaceState {
    time_t last_req_slaves_time; // last REQ_SLAVES sent through this interface
    int send_all_ok;             // a packet went out on it in the current udp_send_all pass
};

// -1 while there is no socket. Retiring a socket sets this first, and a late completion recognises
// its socket as an old one by the mismatch.
int udp_server_socket = -1;
// The port really bound, in host byte order. Comparing it with the configured port is the whole
// master test, and it also serves to recognise our own packets.
int udp_server_port = 0;
int udp_server_generation = 0;

// There is one request and one receive buffer, so at most one receive may be outstanding;
// recvreq_pending guards both against reuse while a worker holds them.
AsyncReqInfo recvreq;
int recvreq_pending = 0;   // a receive request is with a worker
int recv_delay_posted = 0; // a delayed retry of the receive is posted
int recvreq_error_cnt = 0; // consecutive receive errors on the current socket
unsigned char recv_buf[DISCOVERY_PACKET_MAX];
sockaddr_in recvreq_addr;

// Shared by every sender here. A packet has to be built and sent before anything else starts
// another one; sending itself only reads it, so one build can serve several interfaces and
// receivers.
DiscoveryPacket send_pkt;

// Addresses and masks are in network byte order, as in sockaddr_in, so they can be compared and
// combined without conversion.
ip_ifc_info ifc_list[DISCOVERY_MAX_INTERFACES];
InterfaceState ifc_state[DISCOVERY_MAX_INTERFACES];
int ifc_cnt = 0;

// Seconds; raised only by packets from a master on this host. At 0 the first refresh of a slave
// already tries to take over the default port.
time_t last_master_packet_time = 0;
int discovery_running = 0;
int discovery_stopped = 0;
// Stays set after a stop, because the listener is not unregistered; a restart must not register it
// twice.
int listener_added = 0;
// Each start gets a new run number, so that a refresh timer of an earlier run stops itself.
uintptr_t discovery_run = 0;

// A loc_ heap array with slave_cnt entries in use out of slave_max allocated, in order of arrival.
SlaveInfo *slave_info = nullptr;
size_t slave_cnt = 0;
size_t slave_max = 0;

// Takes network byte order. ntohl brings the first octet to the top, so the whole 127 block counts
// as loopback and not just one address.
bool is_loopback(uint32_t addr) {
    return (ntohl(addr) >> 24) == 127;
}

// XOR leaves the differing bits and the mask drops those of the host part. With a 24-bit mask, two
// addresses that differ only in the last octet match, while a difference in the third octet does
// not.
bool ifc_holds(int i, uint32_t addr) {
    return ((ifc_list[i].addr ^ addr) & ifc_list[i].mask) == 0;
}

// Depends on the last built interface list; with an empty list no address is our own or local.
bool is_own_address(uint32_t addr) {
    for (int i = 0; i < ifc_cnt; i++) {
        if (ifc_list[i].addr == addr)
            return true;
    }
    return false;
}

bool in_local_subnet(uint32_t addr) {
    for (int i = 0; i < ifc_cnt; i++) {
        if (ifc_holds(i, addr))
            return true;
    }
    return false;
}

// A slave becomes master simply by getting a new socket on the configured port, with no other
// state to switch.
bool is_master() {
    return udp_server_port == discovery_settings.port;
}

// buf must hold INET_ADDRSTRLEN bytes and outlive the use of the result, which points into it.
const char *addr_text(uint32_t addr, char *buf) {
    struct in_addr in;
    in.s_addr = addr;
    return inet_ntop(AF_INET, &in, buf, INET_ADDRSTRLEN);
}

// A dotted IPv4 host text, in network byte order; false for anything else (names included).
bool parse_ipv4(const char *host, uint32_t *addr) {
    struct in_addr in;
    // On failure *addr is left as it was, so callers set it to 0 beforehand.
    if (host == nullptr || inet_pton(AF_INET, host, &in) != 1)
        return false;
    *addr = in.s_addr;
    return true;
}

// The match is exact and case-sensitive, and a peer without a TransportName is not an IP peer.
// Such peers have no usable Host and are announced on loopback only.
bool is_ip_peer(PeerServer *ps) {
    static const char *const names[] = {"TCP", "SSL", "WS", "WSS", "HTTP"};
    const char *t = peer_server_getprop(ps, "TransportName", nullptr);
    if (t == nullptr)
        return false;
    for (const char *n : names) {
        if (strcmp(t, n) == 0)
            return true;
    }
    return false;
}

bool is_announced(PeerServer *ps) {
    return (ps->flags & PS_FLAG_DISCOVERABLE) != 0 && (ps->flags & PS_FLAG_PRIVATE) == 0;
}

// Whether a packet from `sender` may add or remove the peer whose Host is `host`: the peer speaks
// for itself, or the packet comes from this host (its master relays peers of this host's other
// processes, on loopback and on the interface of the peer's Host).
bool sender_may_speak_for(uint32_t sender, const char *host) {
    // This comes before the Host check, so a sender on this host may also speak for a peer whose
    // Host is missing or is another machine's address.
    if (is_loopback(sender) || is_own_address(sender))
        return true;
    uint32_t addr;
    return parse_ipv4(host, &addr) && addr == sender;
}

// Needs an open socket for the query; without one the previous list stays in place.
void build_interfaces() {
    if (udp_server_socket < 0)
        return;
    ifc_cnt = build_ifclist(udp_server_socket, DISCOVERY_MAX_INTERFACES, ifc_list);
}

void log_packet(const sockaddr_in *addr) {
    // Tested first so that no text is put together when discovery logging is off.
    if (log_file == nullptr || (log_mode & LOG_DISCOVERY) == 0)
        return;
    // The packet's code is the byte at index 4. It is read back from send_pkt, so the packet must
    // be complete when this is called.
    int code = send_pkt.buf[4];
    std::string line = discovery_code_name(code);
    if (code == UDP_ACK_INFO || code == UDP_ACK_SLAVES || code == UDP_PEERS_REMOVED) {
        DiscoveryTexts t;
        discovery_texts_begin(&t, send_pkt.buf, send_pkt.size);
        const char *text;
        size_t len;
        while (discovery_texts_next(&t, &text, &len) != 0) {
            line += ' ';
            line.append(text, len);
            if (code == UDP_ACK_INFO)
                break; // the "ID=" text only
        }
    }
    char host[INET_ADDRSTRLEN];
    print_trace(LOG_DISCOVERY, "%s to %s:%d", line.c_str(), addr_text(addr->sin_addr.s_addr, host),
                ntohs(addr->sin_port));
}

void send_packet(int ifc, const sockaddr_in *addr);

// To every slave of the list, then to the discovery port at the interface's broadcast address
// (the interface address itself on loopback).
void send_packet_all(int ifc) {
    // Slaves listen on ports of their own, which a broadcast to the discovery port does not reach,
    // so each gets its own copy. send_packet drops those outside this interface's subnet.
    for (size_t i = 0; i < slave_cnt; i++)
        send_packet(ifc, &slave_info[i].addr);
    sockaddr_in bc = {};
    bc.sin_family = AF_INET;
    bc.sin_port = htons(static_cast<uint16_t>(discovery_settings.port));
    uint32_t a = ifc_list[ifc].addr;
    // Setting all host bits gives the subnet's broadcast address: with a 24-bit mask the last
    // octet becomes 255. Both operands are in network byte order, so no conversion is needed.
    bc.sin_addr.s_addr = is_loopback(a) ? a : (a | ~ifc_list[ifc].mask);
    send_packet(ifc, &bc);
}

// Sends send_pkt through one interface, to addr or, with none, to everybody.
void send_packet(int ifc, const sockaddr_in *addr) {
    if (addr == nullptr) {
        send_packet_all(ifc);
        return;
    }
    // This filter lets callers loop over all interfaces with one receiver: the packet leaves only
    // through those whose subnet holds it.
    if (!ifc_holds(ifc, addr->sin_addr.s_addr))
        return;
    // The receiver is this very socket. It happens when the master sends to the discovery port on
    // loopback, and when a slave meets its own entry in the slave list.
    if (addr->sin_addr.s_addr == ifc_list[ifc].addr && ntohs(addr->sin_port) == udp_server_port) {
        return;
    }
    log_packet(addr);
    if (sendto(udp_server_socket, send_pkt.buf, send_pkt.size, 0,
               reinterpret_cast<const sockaddr *>(addr), sizeof *addr) < 0) {
        // errno is saved before the calls that format the message, since they could change it. A
        // failed send is only logged; the periodic refresh announces again.
        int err = errno;
        char host[INET_ADDRSTRLEN];
        print_trace(LOG_ALWAYS, "Can't send UDP discovery packet to %s:%d %s",
                    addr_text(addr->sin_addr.s_addr, host), ntohs(addr->sin_port),
                    errno_to_str(err));
    }
}

// Sends a packet without payload on every interface.
void send_empty_all(int code, const sockaddr_in *addr) {
    for (int i = 0; i < ifc_cnt; i++) {
        discovery_packet_start(&send_pkt, code);
        send_packet(i, addr);
    }
}

// Whether a peer (ip: an IP peer whose Host is host) is announced on interface i; the same rules
// serve PEERS_REMOVED.
bool peer_suits_interface(int i, bool ip, uint32_t host) {
    // Processes on this host can reach any peer announced here, including those that do not use
    // IP, so loopback takes them all.
    if (is_loopback(ifc_list[i].addr))
        return true;
    return ip && ifc_holds(i, host);
}

void udp_send_peer_info(PeerServer *ps, const sockaddr_in *addr) {
    if (!is_announced(ps))
        return;
    bool ip = is_ip_peer(ps);
    uint32_t host = 0;
    // An IP peer whose Host is not a dotted address cannot be matched to a subnet, so it is not
    // announced at all, not even on loopback.
    if (ip && !parse_ipv4(peer_server_getprop(ps, "Host", nullptr), &host))
        return;
    bool built = false;
    for (int i = 0; i < ifc_cnt; i++) {
        // Neither condition depends on the interface, hence break and not continue. For a peer on
        // another machine, Host equals none of our interface addresses, so the master passes it on
        // through loopback only.
        if ((ps->flags & PS_FLAG_LOCAL) == 0) {
            // Only the master relays others' peers, only IP peers, and only to the processes of
            // this host (loopback) and to the subnet of the peer's own address.
            if (!is_master() || !ip)
                break;
            if (!is_loopback(ifc_list[i].addr) && ifc_list[i].addr != host)
                continue;
        }
        if (!peer_suits_interface(i, ip, host))
            continue;
        // Built on the first interface that qualifies and reused for the rest, as the content is
        // the same for all. A peer that suits no interface costs no packet.
        if (!built) {
            discovery_packet_start(&send_pkt, UDP_ACK_INFO);
            discovery_packet_add_pair(&send_pkt, "ID", ps->id);
            for (unsigned k = 0; k < ps->ind; k++) {
                discovery_packet_add_pair(&send_pkt, ps->list[k].name, ps->list[k].value);
            }
            built = true;
        }
        // Marks that the peer qualified here, even if send_packet then filters the receiver out;
        // the keep-alive would meet the same filter, so nothing is lost by skipping it.
        ifc_state[i].send_all_ok = 1;
        send_packet(i, addr);
    }
}

int send_ack_info_cb(PeerServer *ps, void *arg) {
    udp_send_peer_info(ps, static_cast<const sockaddr_in *>(arg));
    return 0;
}

// Remaining life in milliseconds, which may be zero or negative. With a lifetime of 60, a slave
// last heard 20 seconds ago gives -20000 + 60000 = 40000.
long slave_ttl_ms(const SlaveInfo *s, time_t now) {
    return static_cast<long>(s->last_packet_time - now) * 1000 +
           static_cast<long>(discovery_settings.lifetime) * 1000;
}

bool same_addr(const sockaddr_in *a, const sockaddr_in *b) {
    return a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port;
}

// A request stays valid for one lifetime. Zero is tested apart because it means never asked, not a
// request made at time 0.
bool asked_for_slaves_recently(const SlaveInfo *s, time_t now) {
    return s->last_req_slaves_time != 0 &&
           s->last_req_slaves_time + static_cast<time_t>(discovery_settings.lifetime) >= now;
}

// The slave list for a requester, on every interface whose subnet holds it, split into packets
// that stay within DISCOVERY_SLAVES_PACKET_LIMIT.
void udp_send_ack_slaves_all(const sockaddr_in *requester, time_t now) {
    for (int i = 0; i < ifc_cnt; i++) {
        if (!ifc_holds(i, requester->sin_addr.s_addr))
            continue;
        discovery_packet_start(&send_pkt, UDP_ACK_SLAVES);
        for (size_t k = 0; k < slave_cnt; k++) {
            SlaveInfo *s = &slave_info[k];
            long ttl = slave_ttl_ms(s, now);
            // Expired entries can still be in the list until the next refresh removes them, and
            // the requester has no use for its own address.
            if (ttl <= 0 || same_addr(&s->addr, requester))
                continue;
            // On loopback the whole list is passed on, as the receiver is on this host. On other
            // interfaces only slaves of the same subnet are named.
            if (!is_loopback(ifc_list[i].addr) && !ifc_holds(i, s->addr.sin_addr.s_addr))
                continue;
            char entry[DISCOVERY_SLAVE_ENTRY_MAX];
            size_t len =
                discovery_format_slave_entry(entry, static_cast<unsigned long>(ttl),
                                             ntohs(s->addr.sin_port), s->addr.sin_addr.s_addr);
            // The check comes before the entry is added: a full packet is sent and the entry opens
            // the next one, so no entry is split.
            if (len + send_pkt.size > DISCOVERY_SLAVES_PACKET_LIMIT) {
                send_packet(i, requester);
                discovery_packet_start(&send_pkt, UDP_ACK_SLAVES);
            }
            discovery_packet_add(&send_pkt, entry);
        }
        // Nothing is sent for an empty list; where an empty ACK_SLAVES is wanted as a keep-alive,
        // udp_send_all sends it.
        if (!discovery_packet_empty(&send_pkt))
            send_packet(i, requester);
    }
}

// Tells the slaves that asked for the list recently about one slave.
void udp_send_ack_slaves_one(size_t idx, time_t now) {
    SlaveInfo s = slave_info[idx];
    long ttl = slave_ttl_ms(&s, now);
    if (ttl <= 0)
        return;
    char entry[DISCOVERY_SLAVE_ENTRY_MAX];
    discovery_format_slave_entry(entry, static_cast<unsigned long>(ttl), ntohs(s.addr.sin_port),
                                 s.addr.sin_addr.s_addr);
    for (int i = 0; i < ifc_cnt; i++) {
        // The slave is announced only on interfaces whose subnet holds it, and send_packet then
        // keeps the receivers to that same subnet.
        if (!ifc_holds(i, s.addr.sin_addr.s_addr))
            continue;
        discovery_packet_start(&send_pkt, UDP_ACK_SLAVES);
        discovery_packet_add(&send_pkt, entry);
        for (size_t k = 0; k < slave_cnt; k++) {
            if (asked_for_slaves_recently(&slave_info[k], now))
                send_packet(i, &slave_info[k].addr);
        }
    }
}

// Announces every listed peer to addr (everybody with none); then, when the requester asked for
// the slave list recently, sends it; then an empty ACK_SLAVES as a keep-alive on every interface
// that sent nothing in this pass.
void udp_send_all(const sockaddr_in *addr, const SlaveInfo *slave) {
    time_t now = time(nullptr);
    // Cleared before the peers are walked; udp_send_peer_info sets the flag again for each
    // interface where a peer qualifies.
    for (int i = 0; i < ifc_cnt; i++)
        ifc_state[i].send_all_ok = 0;
    peer_server_iter(send_ack_info_cb, const_cast<sockaddr_in *>(addr));
    if (addr != nullptr && slave != nullptr && asked_for_slaves_recently(slave, now)) {
        udp_send_ack_slaves_all(addr, now);
    }
    for (int i = 0; i < ifc_cnt; i++) {
        if (ifc_state[i].send_all_ok)
            continue;
        discovery_packet_start(&send_pkt, UDP_ACK_SLAVES);
        // Without a local peer a process would otherwise send nothing here, and receivers would
        // let its slave entry expire or take a local master for gone.
        send_packet(i, addr);
    }
}

long find_slave(const sockaddr_in *addr) {
    for (size_t i = 0; i < slave_cnt; i++) {
        if (same_addr(&slave_info[i].addr, addr))
            return static_cast<long>(i);
    }
    return -1;
}

// Adds a slave or raises its last packet time; returns its index, or -1 when it is refused: only
// addresses inside an interface's subnet or on loopback are taken, and no more than
// DISCOVERY_MAX_SLAVES, so that no sender can make the list (and the answers to it) grow without
// bound or turn this process into a reflector towards other networks.
long add_slave(const sockaddr_in *addr, time_t time) {
    long idx = find_slave(addr);
    if (idx >= 0) {
        // The time only moves forward: an ACK_SLAVES relayed by a third party may carry an older
        // time than a packet received directly.
        if (time > slave_info[idx].last_packet_time)
            slave_info[idx].last_packet_time = time;
        return idx;
    }
    uint32_t a = addr->sin_addr.s_addr;
    if (!is_loopback(a) && !in_local_subnet(a))
        return -1;
    if (slave_cnt >= DISCOVERY_MAX_SLAVES)
        return -1;
    if (slave_cnt == slave_max) {
        // The capacity doubles from 16 to 32, 64 and so on, so a growing list is rarely
        // reallocated.
        slave_max = slave_max == 0 ? 16 : slave_max * 2;
        slave_info =
            static_cast<SlaveInfo *>(loc_realloc(slave_info, slave_max * sizeof *slave_info));
    }
    idx = static_cast<long>(slave_cnt++);
    SlaveInfo *s = &slave_info[idx];
    s->addr = *addr;
    s->last_packet_time = time;
    s->last_req_slaves_time = 0;
    // The entry is complete before anything is sent. The newcomer is asked for its peers and told
    // ours, then slaves that recently asked for the list learn of it. Its own request time is
    // still 0, so udp_send_all does not send it the slave list.
    send_empty_all(UDP_REQ_INFO, addr);
    udp_send_all(addr, &slave_info[idx]);
    udp_send_ack_slaves_one(static_cast<size_t>(idx), time);
    return idx;
}

void free_slaves() {
    loc_free(slave_info);
    slave_info = nullptr;
    slave_cnt = slave_max = 0;
}

void add_prop_cb(void *arg, const char *name, size_t name_len, const char *value,
                 size_t value_len) {
    // The parser gives pointer and length pairs into the packet buffer, which the next receive
    // overwrites, so the peer record gets heap copies.
    peer_server_addprop(static_cast<PeerServer *>(arg), loc_strndup(name, name_len),
                        loc_strndup(value, value_len));
}

void handle_ack_info(const unsigned char *buf, size_t size, const sockaddr_in *from) {
    char host_buf[INET_ADDRSTRLEN];
    const char *sender = addr_text(from->sin_addr.s_addr, host_buf);
    int sender_port = ntohs(from->sin_port);
    PeerServer *ps = peer_server_alloc();
    // Each test runs only if the ones before it passed. A peer needs an ID, an IP transport and a
    // dotted Host inside one of our subnets; one that is reachable only through a router is
    // refused.
    bool ok = discovery_parse_ack_info(buf, size, add_prop_cb, ps) == 0 && ps->id != nullptr &&
              is_ip_peer(ps);
    const char *host = peer_server_getprop(ps, "Host", nullptr);
    uint32_t host_addr = 0;
    ok = ok && parse_ipv4(host, &host_addr) && in_local_subnet(host_addr);
    if (!ok) {
        print_trace(LOG_DISCOVERY, "Received malformed ACK_INFO from %s:%d", sender, sender_port);
        peer_server_free(ps);
        return;
    }
    if (!sender_may_speak_for(from->sin_addr.s_addr, host)) {
        // Traced before the record is freed, since the ID belongs to it.
        print_trace(LOG_DISCOVERY, "Ignored ACK_INFO from %s:%d for ID=%s at Host %s", sender,
                    sender_port, ps->id, host);
        peer_server_free(ps);
        return;
    }
    print_trace(LOG_DISCOVERY, "ACK_INFO from %s:%d, ID=%s", sender, sender_port, ps->id);
    // Without PS_FLAG_LOCAL the peer counts as someone else's: only a master relays it, a
    // PEERS_REMOVED packet may delete it, and our own farewell leaves it out.
    ps->flags = PS_FLAG_DISCOVERABLE;
    // The record is handed over here and not touched afterwards. It was added with a lifetime, so
    // it depends on repeated ACK_INFO packets.
    peer_server_add(ps, discovery_settings.lifetime);
}

void handle_peers_removed(const unsigned char *buf, size_t size, const sockaddr_in *from) {
    DiscoveryTexts t;
    discovery_texts_begin(&t, buf, size);
    const char *text;
    size_t len;
    // The text goes on to the peer lookup without its length, so this loop goes on only for a
    // positive result, while the loops that use the length accept any nonzero one.
    while (discovery_texts_next(&t, &text, &len) > 0) {
        PeerServer *ps = peer_server_find(text);
        // An unknown ID is ignored, and a peer of this process cannot be removed from outside.
        if (ps == nullptr || (ps->flags & PS_FLAG_LOCAL) != 0)
            continue;
        if (!sender_may_speak_for(from->sin_addr.s_addr,
                                  peer_server_getprop(ps, "Host", nullptr))) {
            char host[INET_ADDRSTRLEN];
            print_trace(LOG_DISCOVERY, "Ignored PEERS_REMOVED from %s:%d for ID=%s",
                        addr_text(from->sin_addr.s_addr, host), ntohs(from->sin_port), text);
            continue;
        }
        peer_server_remove(text);
    }
}

void handle_ack_slaves(const unsigned char *buf, size_t size, const sockaddr_in *from, time_t now) {
    char sender[INET_ADDRSTRLEN];
    addr_text(from->sin_addr.s_addr, sender);
    DiscoveryTexts t;
    discovery_texts_begin(&t, buf, size);
    const char *text;
    size_t len;
    while (discovery_texts_next(&t, &text, &len) != 0) {
        DiscoverySlaveEntry e;
        // A bad entry is skipped alone; the rest of the packet is still read.
        if (discovery_parse_slave_entry(text, len, now, discovery_settings.lifetime, &e) != 0) {
            continue;
        }
        // A socket on the default port is a master. It is reached through the discovery port
        // itself and never belongs in the slave list.
        if (e.port == discovery_settings.port)
            continue;
        char host[INET_ADDRSTRLEN];
        addr_text(e.addr, host);
        print_trace(LOG_DISCOVERY, "ACK_SLAVES %llu:%u:%s from %s",
                    static_cast<unsigned long long>(e.time), static_cast<unsigned>(e.port), host,
                    sender);
        // Only reported: the entry is still used, with the last_packet_time that the parser
        // supplied.
        if (e.time_invalid) {
            print_trace(LOG_DISCOVERY, "Discovery: invalid slave info timestamp %llu from %s:%d",
                        static_cast<unsigned long long>(e.time), sender, ntohs(from->sin_port));
        }
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(e.port);
        addr.sin_addr.s_addr = e.addr;
        add_slave(&addr, e.last_packet_time);
    }
}

void handle_packet(const unsigned char *buf, size_t size, const sockaddr_in *from) {
    int code = discovery_packet_code(buf, size);
    if (code < 0)
        return;
    int port = ntohs(from->sin_port);
    uint32_t sender = from->sin_addr.s_addr;
    // Broadcasts from a master come back to its own socket. Without this test it would answer
    // itself.
    if (port == udp_server_port && is_own_address(sender))
        return; // our own packet
    // Handled before add_slave, so that a process saying goodbye is not entered as a new slave and
    // asked for its peers.
    if (code == UDP_PEERS_REMOVED) {
        handle_peers_removed(buf, size, from);
        return;
    }
    time_t now = time(nullptr);
    // Any packet from another port, whatever its code, keeps its sender in the list. An index is
    // kept because handle_ack_slaves may add entries and move the array.
    long slave = port != discovery_settings.port ? add_slave(from, now) : -1;
    char host[INET_ADDRSTRLEN];
    switch (code) {
    case UDP_REQ_INFO:
        print_trace(LOG_DISCOVERY, "REQ_INFO from %s:%d", addr_text(sender, host), port);
        udp_send_all(from, slave >= 0 ? &slave_info[slave] : nullptr);
        break;
    case UDP_ACK_INFO:
        handle_ack_info(buf, size, from);
        break;
    case UDP_REQ_SLAVES:
        print_trace(LOG_DISCOVERY, "REQ_SLAVES from %s:%d", addr_text(sender, host), port);
        // A refused sender has no entry to mark, but it still gets the one-time answer below.
        if (slave >= 0)
            slave_info[slave].last_req_slaves_time = now;
        udp_send_ack_slaves_all(from, now);
        break;
    case UDP_ACK_SLAVES:
        handle_ack_slaves(buf, size, from, now);
        break;
    }
    for (int i = 0; i < ifc_cnt; i++) {
        if (!ifc_holds(i, sender))
            continue;
        // A master on this host is recognised by the default port together with the address of
        // this interface.
        bool local_master = port == discovery_settings.port && sender == ifc_list[i].addr;
        unsigned delay = discovery_settings.req_slaves_slave;
        if (port == discovery_settings.port) {
            delay = local_master ? discovery_settings.req_slaves_local_master
                                 : discovery_settings.req_slaves_other_master;
        }
        // The limit is per interface, not per sender. With the default settings, a packet from a
        // local master triggers a new request once 20 seconds have passed since the last, one from
        // another master after 30 and one from a slave after 40.
        if (ifc_state[i].last_req_slaves_time + static_cast<time_t>(delay) <= now) {
            discovery_packet_start(&send_pkt, UDP_REQ_SLAVES);
            send_packet(i, from);
            ifc_state[i].last_req_slaves_time = now;
        }
        if (local_master)
            last_master_packet_time = now;
    }
}

void udp_server_recv(void *arg);

void post_recv() {
    recvreq = AsyncReqInfo{};
    recvreq.done = udp_server_recv;
    recvreq.type = AsyncReqRecvFrom;
    recvreq.u.sio.sock = udp_server_socket;
    recvreq.u.sio.bufp = recv_buf;
    recvreq.u.sio.bufsz = sizeof recv_buf;
    recvreq.u.sio.flags = 0;
    recvreq.u.sio.addr = reinterpret_cast<sockaddr *>(&recvreq_addr);
    recvreq.u.sio.addrlen = sizeof recvreq_addr;
    recvreq_pending = 1;
    async_req_post(&recvreq);
}

void delayed_server_recv(void *arg) {
    recv_delay_posted = 0;
    // A socket made meanwhile has posted its own receive.
    if (static_cast<int>(reinterpret_cast<intptr_t>(arg)) != udp_server_generation)
        return;
    if (!recvreq_pending && udp_server_socket >= 0 && !discovery_stopped)
        post_recv();
}

void trigger_recv() {
    if (recvreq_pending || recv_delay_posted || udp_server_socket < 0 || discovery_stopped)
        return;
    if (recvreq_error_cnt >= recv_error_limit) {
        print_trace(LOG_ALWAYS, "delayed_server_recv error occured: %d", recvreq_error_cnt);
        recv_delay_posted = 1;
        post_event_with_delay(
            delayed_server_recv,
            reinterpret_cast<void *>(static_cast<intptr_t>(udp_server_generation)), 1000000);
        return;
    }
    post_recv();
}

// The completion of a receive. A socket that was replaced or stopped meanwhile was shut down so
// that this receive ends; it is closed here, where no worker uses it any more.
void udp_server_recv(void *arg) {
    AsyncReqInfo *req = static_cast<AsyncReqInfo *>(arg);
    recvreq_pending = 0;
    int sock = req->u.sio.sock;
    // The old descriptor stays open until this point, so the system cannot have given its number
    // to the new socket and the comparison is reliable.
    if (sock != udp_server_socket) {
        close(sock);
        recvreq_error_cnt = 0;
        trigger_recv();
        return;
    }
    if (req->error != 0) {
        recvreq_error_cnt++;
        print_trace(LOG_ALWAYS, "UDP socket receive failed: %s", errno_to_str(req->error));
    } else {
        recvreq_error_cnt = 0;
        size_t len = static_cast<size_t>(req->u.sio.rval);
        if (len > sizeof recv_buf)
            len = sizeof recv_buf;
        // The packet is handled before the next receive is posted, because that receive would
        // write into the same buffer and sender address.
        handle_packet(recv_buf, len, &recvreq_addr);
    }
    trigger_recv();
}

// Retires the current socket. A worker blocked in its receive would keep it (and its port) for
// ever, and no receive could be posted for a new socket: so with a receive pending the socket is
// only shut down, which ends the receive, and the completion closes it.
void retire_socket() {
    if (udp_server_socket < 0)
        return;
    // The pending receive may still belong to an even older socket. Then no worker uses the
    // current one and it can be closed at once.
    if (recvreq_pending && recvreq.u.sio.sock == udp_server_socket) {
        shutdown(udp_server_socket, SHUT_RDWR);
    } else {
        close(udp_server_socket);
    }
    udp_server_socket = -1;
}

// Keeps the old socket instead of failing while it still works.
bool keep_old_socket() {
    return udp_server_socket >= 0 && recvreq_error_cnt < recv_error_limit;
}

// Returns 0 with a new socket in place, or with the old one kept when no new one could be had;
// otherwise an error code. The new socket is fully set up before the old one is retired, so a
// failure on the way does not cost a working socket.
int create_server_socket() {
    char port_str[16];
    snprintf(port_str, sizeof port_str, "%d", discovery_settings.port);
    struct addrinfo hints = {};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    struct addrinfo *list = nullptr;
    int gai = getaddrinfo(nullptr, port_str, &hints, &list);
    if (gai != 0) {
        print_trace(LOG_ALWAYS, "getaddrinfo error: %s", gai_strerror(gai));
        return set_gai_errno(gai);
    }
    const char *reason = nullptr;
    int error = 0;
    int sock = -1;
    for (struct addrinfo *ai = list; ai != nullptr && sock < 0; ai = ai->ai_next) {
        sock = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (sock < 0) {
            error = errno;
            reason = "create";
            continue;
        }
        const int on = 1;
        if (setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) {
            error = errno;
            reason = "setsockopt(SO_BROADCAST)";
        } else if (bind(sock, ai->ai_addr, ai->ai_addrlen) != 0) {
            error = errno;
            reason = "bind";
            if (ai->ai_family == AF_INET) {
                print_trace(LOG_DISCOVERY, "Cannot bind to default UDP port %d: %s",
                            discovery_settings.port, errno_to_str(error));
                sockaddr_in any = *reinterpret_cast<sockaddr_in *>(ai->ai_addr);
                // Port 0 lets the system choose a free port. The process then runs as a slave
                // beside the master that holds the default port.
                any.sin_port = 0;
                if (bind(sock, reinterpret_cast<sockaddr *>(&any), sizeof any) == 0) {
                    reason = nullptr;
                } else {
                    error = errno;
                    // udp_server_port has not been changed yet, so it still describes the socket
                    // that is kept.
                    if (keep_old_socket()) {
                        close(sock);
                        freeaddrinfo(list);
                        return 0;
                    }
                }
            }
        } else {
            reason = nullptr;
        }
        sockaddr_in local = {};
        socklen_t local_len = sizeof local;
        // The only way to learn a system-chosen port, which is_master and the test for our own
        // packets rely on.
        if (reason == nullptr &&
            getsockname(sock, reinterpret_cast<sockaddr *>(&local), &local_len) < 0) {
            error = errno;
            reason = "getsockname";
        }
        if (reason != nullptr) {
            close(sock);
            sock = -1;
            continue;
        }
        udp_server_port = ntohs(local.sin_port);
    }
    freeaddrinfo(list);
    if (sock < 0) {
        if (keep_old_socket())
            return 0;
        // Reached without a reason only when the address list was empty, so an error has to be
        // supplied.
        if (reason == nullptr) {
            reason = "create";
            error = ENOENT;
        }
        print_trace(LOG_ALWAYS, "Discovery service socket %s error: %s", reason,
                    errno_to_str(error));
        return set_fmt_errno(error, "Socket %s error", reason);
    }
    retire_socket();
    udp_server_socket = sock;
    udp_server_generation++;
    recvreq_error_cnt = 0;
    print_trace(LOG_DISCOVERY, "UDP discovery server created at port %d", udp_server_port);
    trigger_recv();
    return 0;
}

void local_peer_changed(PeerServer *ps, int type, void *arg) {
    (void)arg;
    if (type != PS_EVENT_ADDED && type != PS_EVENT_CHANGED)
        return;
    print_trace(LOG_DISCOVERY, "Peer changed: ps=%#lx, type=%d",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(ps)), type);
    // The listener outlives a stop, so changes also arrive while there is nothing to announce
    // through.
    if (!discovery_running)
        return;
    // A new local peer may sit on an interface that came up since the last refresh; with the old
    // list it would match no subnet and stay unannounced.
    if (ps->flags & PS_FLAG_LOCAL)
        build_interfaces();
    udp_send_peer_info(ps, nullptr);
}

void udp_refresh_timer(void *arg);

// The interval is in seconds and the delay in microseconds: 15 becomes 15000000. The run number
// travels as the argument.
void post_refresh() {
    post_event_with_delay(udp_refresh_timer, reinterpret_cast<void *>(discovery_run),
                          static_cast<unsigned long>(discovery_settings.refresh_interval) *
                              1000000UL);
}

void udp_refresh_timer(void *arg) {
    if (!discovery_running || reinterpret_cast<uintptr_t>(arg) != discovery_run)
        return;
    time_t now = time(nullptr);
    time_t lifetime = static_cast<time_t>(discovery_settings.lifetime);
    size_t kept = 0;
    // Compacts the array in place, keeping the order; kept never passes i, so no unread entry is
    // overwritten. With a lifetime of 60, a slave last heard at second 100 is still kept at 160
    // and dropped at 161.
    for (size_t i = 0; i < slave_cnt; i++) {
        if (slave_info[i].last_packet_time + lifetime >= now)
            slave_info[kept++] = slave_info[i];
    }
    slave_cnt = kept;
    // Only a slave tries this. If the local master has been silent for master_timeout seconds its
    // port may be free, and binding it makes this process the master.
    if (!is_master() &&
        last_master_packet_time + static_cast<time_t>(discovery_settings.master_timeout) <= now) {
        create_server_socket();
    }
    build_interfaces();
    if (!is_master()) {
        for (int i = 0; i < ifc_cnt; i++) {
            sockaddr_in self = {};
            self.sin_family = AF_INET;
            self.sin_port = htons(static_cast<uint16_t>(udp_server_port));
            self.sin_addr.s_addr = ifc_list[i].addr;
            // A slave lists itself on each interface so that its ACK_SLAVES answers name it too.
            // Its own packets are ignored on receipt, so this call is also what keeps these
            // entries from expiring.
            add_slave(&self, now);
        }
    }
    udp_send_all(nullptr, nullptr);
    // Posted last and only while running, so one timer chain exists per run.
    post_refresh();
}

struct RemovedCtx {
    int ifc;
};

int add_removed_cb(PeerServer *ps, void *arg) {
    int i = static_cast<RemovedCtx *>(arg)->ifc;
    // The filters match those used to announce local peers, so an ID is withdrawn on the
    // interfaces where it was announced.
    if ((ps->flags & PS_FLAG_LOCAL) == 0 || !is_announced(ps))
        return 0;
    bool ip = is_ip_peer(ps);
    uint32_t host = 0;
    if (ip && !parse_ipv4(peer_server_getprop(ps, "Host", nullptr), &host))
        return 0;
    if (peer_suits_interface(i, ip, host))
        discovery_packet_add(&send_pkt, ps->id);
    return 0;
}

} // namespace

int discovery_start() {
    if (discovery_running)
        return 0;
    // Must be cleared before the socket is created, because trigger_recv posts nothing while it is
    // set.
    discovery_stopped = 0;
    int err = create_server_socket();
    if (err != 0) {
        errno = err;
        return err;
    }
    discovery_running = 1;
    // A restart within one refresh interval finds the earlier run's timer still posted; the new
    // number makes that one end without posting another.
    discovery_run++;
    if (!listener_added) {
        peer_server_add_listener(local_peer_changed, nullptr);
        listener_added = 1;
    }
    post_refresh();
    // Must precede the sends, which loop over the interface list and would otherwise reach nobody
    // or use an outdated one.
    build_interfaces();
    send_empty_all(UDP_REQ_INFO, nullptr);
    udp_send_all(nullptr, nullptr);
    return 0;
}

void discovery_stop() {
    if (!discovery_running)
        return;
    // The farewell needs the socket, the slave list and the bound port, so it comes before all of
    // them are given up. Each interface gets its own packet, as the peers that suit it differ.
    for (int i = 0; i < ifc_cnt; i++) {
        discovery_packet_start(&send_pkt, UDP_PEERS_REMOVED);
        RemovedCtx ctx = {i};
        peer_server_iter(add_removed_cb, &ctx);
        send_packet(i, nullptr);
    }
    discovery_running = 0;
    // Keeps the completion of the receive just shut down from posting another one.
    discovery_stopped = 1;
    free_slaves();
    retire_socket();
    udp_server_port = 0;
    last_master_packet_time = 0;
}

// For a slave this is the system-chosen port, not the configured one.
int discovery_get_port() {
    return discovery_running ? udp_server_port : 0;
}

// Takes the same path as a packet from the socket, including any answers. Without a socket those
// sends fail and are only logged.
void discovery_receive_packet(const unsigned char *buf, size_t size, const sockaddr_in *from) {
    handle_packet(buf, size, from);
}

// The list is cut to the array's size and request times start afresh. With a socket open it lasts
// until the next build_interfaces, which replaces it.
void discovery_set_interfaces(const ip_ifc_info *list, int cnt) {
    if (cnt < 0)
        cnt = 0;
    if (cnt > DISCOVERY_MAX_INTERFACES)
        cnt = DISCOVERY_MAX_INTERFACES;
    memcpy(ifc_list, list, static_cast<size_t>(cnt) * sizeof *ifc_list);
    memset(ifc_state, 0, sizeof ifc_state);
    ifc_cnt = cnt;
}

// Includes a slave's entries for itself and expired entries that the next refresh has yet to
// remove.
size_t discovery_slave_count() {
    return slave_cnt;
}
