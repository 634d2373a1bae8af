// Wire format of UDP discovery datagrams: building them and taking them apart.
//
// A datagram is at most DISCOVERY_PACKET_MAX bytes: the magic 'Q' 'R' 'X' '2', a code byte, three
// zero bytes, then a payload of zero-terminated texts:
//   REQ_INFO       none (asks for the receiver's peers)
//   ACK_INFO       "ID=<id>", then "<name>=<value>" per property; one peer per datagram
//   REQ_SLAVES     none (asks for the receiver's slave list)
//   ACK_SLAVES     "<ttl ms>:<port>:<dotted IPv4>" per slave; empty as a keep-alive
//   PEERS_REMOVED  the IDs of peers that go away
// Pure functions on memory; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#define DISCOVERY_PACKET_MAX 8952
#define DISCOVERY_HEADER_SIZE 8
// An ACK_SLAVES datagram is sent before an entry would take it past this size.
#define DISCOVERY_SLAVES_PACKET_LIMIT 1451
// Room for the longest ACK_SLAVES entry, "<20 digits>:65535:255.255.255.255" and its zero.
#define DISCOVERY_SLAVE_ENTRY_MAX 48

enum {
    UDP_REQ_INFO = 1,
    UDP_ACK_INFO = 2,
    UDP_REQ_SLAVES = 3,
    UDP_ACK_SLAVES = 4,
    UDP_PEERS_REMOVED = 5,
};

// "REQ_INFO", "ACK_INFO", "REQ_SLAVES", "ACK_SLAVES", "PEERS_REMOVED"; "???" for other codes.
const char *discovery_code_name(int code);

struct DiscoveryPacket {
    size_t size; // bytes used, header included
    unsigned char buf[DISCOVERY_PACKET_MAX];
};

// Empties the packet and writes the header with the code.
void discovery_packet_start(DiscoveryPacket *p, int code);
// Appends a text and its zero byte. Bytes that would go past DISCOVERY_PACKET_MAX are cut, so
// an oversized text arrives unterminated and the receiver rejects it.
void discovery_packet_add(DiscoveryPacket *p, const char *text);
// Appends "<name>=<value>" and its zero byte, cut the same way.
void discovery_packet_add_pair(DiscoveryPacket *p, const char *name, const char *value);
// The payload is empty (only the header was written).
inline bool discovery_packet_empty(const DiscoveryPacket *p) {
    return p->size <= DISCOVERY_HEADER_SIZE;
}

// The code of a datagram that is at least DISCOVERY_HEADER_SIZE long and starts with the
// magic; -1 for anything else.
int discovery_packet_code(const unsigned char *buf, size_t size);

// Walks the zero-terminated texts of a payload.
struct DiscoveryTexts {
    const char *cur;
    const char *end;
};
// buf and size are the whole datagram (header included); the caller checked the header.
void discovery_texts_begin(DiscoveryTexts *t, const unsigned char *buf, size_t size);
// 1: the next text, zero-terminated inside the datagram, in *text with its length in *len
// (terminator excluded). -1: a last text that runs to the end of the datagram without a zero
// byte (also returned in *text and *len). 0: no more texts.
int discovery_texts_next(DiscoveryTexts *t, const char **text, size_t *len);

// Calls prop once per "<name>=<value>" text of an ACK_INFO payload, in order, with the name
// (not terminated; name_len bytes) and the value (value_len bytes, followed by the zero byte).
// Returns 0 when every text was well formed, -1 as soon as one has no '=' or is not terminated
// inside the datagram (prop may have been called for the texts before it).
typedef void DiscoveryPropFn(void *arg, const char *name, size_t name_len, const char *value,
                             size_t value_len);
int discovery_parse_ack_info(const unsigned char *buf, size_t size, DiscoveryPropFn *prop,
                             void *arg);

// One decoded ACK_SLAVES entry.
struct DiscoverySlaveEntry {
    uint64_t time; // the time field as received (saturated at UINT64_MAX)
    uint16_t port;
    uint32_t addr;           // IPv4 address in network byte order
    time_t last_packet_time; // what the time field means, in seconds of the wall clock
    int time_invalid;        // the time was more than 600 s away from now (then replaced)
};

// Decodes "<time>:<port>:<dotted IPv4>" (len bytes, no terminator needed). lifetime is how long a
// slave entry lives after its last packet (60 s in the protocol). The time is a time to live in
// milliseconds when it is at most 3599999 (last packet time = time / 1000 + now - lifetime), else
// an absolute time: seconds when below now + 50000000, otherwise milliseconds. A last packet
// time more than 600 s away from now is marked invalid and replaced by now - lifetime / 2.
// Returns 0, or -1 for an entry to skip: missing fields, a port that is not a decimal number from
// 1 to 65535, or an address that is not dotted IPv4.
int discovery_parse_slave_entry(const char *text, size_t len, time_t now, unsigned lifetime,
                                DiscoverySlaveEntry *entry);
// Writes "<ttl_ms>:<port>:<dotted IPv4>" into buf (at least DISCOVERY_SLAVE_ENTRY_MAX bytes) and
// returns its length.
size_t discovery_format_slave_entry(char *buf, unsigned long ttl_ms, uint16_t port, uint32_t addr);
