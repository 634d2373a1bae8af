// Wire format of UDP discovery datagrams.

#include "framework/discovery_packet.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace {

// Builds and decodes discovery datagrams in memory that the caller owns, and keeps no state
// between calls. A packet must first go through discovery_packet_start, which sets the size at
// which the add functions append. For received bytes, discovery_packet_code checks the header,
// then the text walker steps through the payload; the ACK_INFO parser is a loop over that walker.
// Texts, names and values are pointers into the datagram, not copies, so its buffer must outlive
// them.
const unsigned char discovery_magic[4] = {'Q', 'R', 'X', '2'};

// A slave entry's time field up to this value is a time to live in milliseconds.
const uint64_t ttl_limit_ms = 3599999;
// Absolute times below now + this are seconds, above it milliseconds.
const uint64_t seconds_window = 50000000;
// Decoded times further than this from now are not believed.
const time_t max_clock_skew = 600;

// The subtraction cannot wrap because size never grows past DISCOVERY_PACKET_MAX. Once the packet
// is full, later appends add nothing, terminators included.
void append_bytes(DiscoveryPacket *p, const char *bytes, size_t n) {
    size_t room = DISCOVERY_PACKET_MAX - p->size;
    if (n > room)
        n = room;
    memcpy(p->buf + p->size, bytes, n);
    p->size += n;
}

// Reads a decimal number of at most max from [*p, end) up to the first non-digit; -1 when
// there is no digit or the number is larger than max.
int64_t read_decimal(const char **p, const char *end, uint64_t max) {
    const char *s = *p;
    uint64_t v = 0;
    bool over = false;
    while (s < end && *s >= '0' && *s <= '9') {
        unsigned d = static_cast<unsigned>(*s - '0');
        // Tests before multiplying, so v never exceeds max. With max 65535 and v 6553, digit 5
        // passes (65530 / 10 = 6553) but digit 6 does not (65529 / 10 = 6552). max must be at
        // least 9, or max - d could wrap.
        if (v > (max - d) / 10)
            over = true;
        else
            v = v * 10 + d;
        s++;
    }
    if (s == *p || over)
        return -1;
    *p = s;
    return static_cast<int64_t>(v);
}

} // namespace

const char *discovery_code_name(int code) {
    switch (code) {
    case UDP_REQ_INFO:
        return "REQ_INFO";
    case UDP_ACK_INFO:
        return "ACK_INFO";
    case UDP_REQ_SLAVES:
        return "REQ_SLAVES";
    case UDP_ACK_SLAVES:
        return "ACK_SLAVES";
    case UDP_PEERS_REMOVED:
        return "PEERS_REMOVED";
    }
    return "???";
}

void discovery_packet_start(DiscoveryPacket *p, int code) {
    memset(p->buf, 0, DISCOVERY_HEADER_SIZE);
    memcpy(p->buf, discovery_magic, sizeof discovery_magic);
    p->buf[4] = static_cast<unsigned char>(code);
    p->size = DISCOVERY_HEADER_SIZE;
}

void discovery_packet_add(DiscoveryPacket *p, const char *text) {
    append_bytes(p, text, strlen(text) + 1);
}

void discovery_packet_add_pair(DiscoveryPacket *p, const char *name, const char *value) {
    append_bytes(p, name, strlen(name));
    append_bytes(p, "=", 1);
    append_bytes(p, value, strlen(value) + 1);
}

int discovery_packet_code(const unsigned char *buf, size_t size) {
    if (size < DISCOVERY_HEADER_SIZE)
        return -1;
    if (memcmp(buf, discovery_magic, sizeof discovery_magic) != 0)
        return -1;
    // The code byte is not checked against the enum, so callers must expect unknown values.
    return buf[4];
}

void discovery_texts_begin(DiscoveryTexts *t, const unsigned char *buf, size_t size) {
    const char *base = reinterpret_cast<const char *>(buf);
    t->cur = base + (size < DISCOVERY_HEADER_SIZE ? size : DISCOVERY_HEADER_SIZE);
    t->end = base + size;
}

int discovery_texts_next(DiscoveryTexts *t, const char **text, size_t *len) {
    if (t->cur >= t->end)
        return 0;
    const char *start = t->cur;
    const char *zero = static_cast<const char *>(memchr(start, 0, t->end - start));
    *text = start;
    if (zero == nullptr) {
        *len = t->end - start;
        // Moving to the end makes the next call return 0 instead of the same tail again.
        t->cur = t->end;
        return -1;
    }
    *len = zero - start;
    t->cur = zero + 1;
    return 1;
}

int discovery_parse_ack_info(const unsigned char *buf, size_t size, DiscoveryPropFn *prop,
                             void *arg) {
    DiscoveryTexts t;
    discovery_texts_begin(&t, buf, size);
    const char *text;
    size_t len;
    int r;
    while ((r = discovery_texts_next(&t, &text, &len)) > 0) {
        // Splits at the first '=', so a value may contain more of them: "ID=a=b" gives the name
        // "ID" and a value of 6 - 2 - 1 = 3 bytes, "a=b".
        const char *eq = static_cast<const char *>(memchr(text, '=', len));
        if (eq == nullptr)
            return -1;
        size_t name_len = eq - text;
        prop(arg, text, name_len, eq + 1, len - name_len - 1);
    }
    return r < 0 ? -1 : 0;
}

int discovery_parse_slave_entry(const char *text, size_t len, time_t now, unsigned lifetime,
                                DiscoverySlaveEntry *entry) {
    const char *end = text + len;
    const char *c1 = static_cast<const char *>(memchr(text, ':', len));
    if (c1 == nullptr)
        return -1;
    const char *c2 = static_cast<const char *>(memchr(c1 + 1, ':', end - c1 - 1));
    if (c2 == nullptr)
        return -1;

    // The address is the rest of the entry; it must be exactly a dotted quad.
    char host[16];
    size_t host_len = end - c2 - 1;
    // Leaves room for the zero that inet_pton needs; the longest dotted quad has 15 characters.
    if (host_len == 0 || host_len >= sizeof host)
        return -1;
    memcpy(host, c2 + 1, host_len);
    host[host_len] = 0;
    struct in_addr in;
    if (inet_pton(AF_INET, host, &in) != 1)
        return -1;

    const char *p = c1 + 1;
    int64_t port = read_decimal(&p, c2, 65535);
    // Requiring p to reach the second colon rejects trailing characters, as in "1534x".
    if (port <= 0 || p != c2)
        return -1;

    // The time is the run of digits at the start of the entry; more digits than fit saturate.
    uint64_t t = 0;
    for (const char *s = text; s < c1 && *s >= '0' && *s <= '9'; s++) {
        unsigned d = static_cast<unsigned>(*s - '0');
        t = t > (UINT64_MAX - d) / 10 ? UINT64_MAX : t * 10 + d;
    }

    time_t lpt;
    uint64_t unow = now > 0 ? static_cast<uint64_t>(now) : 0;
    // With lifetime 60, a field of 45000 gives 45 + now - 60, a last packet 15 seconds ago. With
    // now at 1700000000, values below 1750000000 are seconds and 1700000000000 is milliseconds.
    if (t <= ttl_limit_ms) {
        lpt = static_cast<time_t>(t / 1000) + now - static_cast<time_t>(lifetime);
    } else if (t < unow + seconds_window) {
        lpt = static_cast<time_t>(t);
    } else {
        lpt = static_cast<time_t>(t / 1000);
    }
    entry->time_invalid = 0;
    // A large time to live can fail here too: 3599999 with lifetime 60 lands at now + 3539, so it
    // becomes now - 30. A saturated time also ends up here.
    if (lpt < now - max_clock_skew || lpt > now + max_clock_skew) {
        entry->time_invalid = 1;
        lpt = now - static_cast<time_t>(lifetime / 2);
    }
    // No failure return follows the first write to entry, so a rejected text leaves it untouched.
    entry->time = t;
    entry->port = static_cast<uint16_t>(port);
    entry->addr = in.s_addr;
    entry->last_packet_time = lpt;
    return 0;
}

// A ttl_ms above 3599999 would be decoded as an absolute time by discovery_parse_slave_entry. addr
// is in network byte order, port in host order.
size_t discovery_format_slave_entry(char *buf, unsigned long ttl_ms, uint16_t port, uint32_t addr) {
    struct in_addr in;
    in.s_addr = addr;
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &in, host, sizeof host);
    int n = snprintf(buf, DISCOVERY_SLAVE_ENTRY_MAX, "%lu:%u:%s", ttl_ms,
                     static_cast<unsigned>(port), host);
    return n < 0 ? 0 : static_cast<size_t>(n);
}
