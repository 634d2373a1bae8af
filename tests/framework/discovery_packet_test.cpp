// Discovery datagram layout: building, header checks, payload texts, ACK_INFO properties and
// ACK_SLAVES entries.

#include "framework/discovery_packet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Checks the byte layout of discovery datagrams in both directions, building them and taking them
// apart. The expected bytes are put together by hand in the helpers, so a builder and a parser
// that share a mistake cannot agree with each other unnoticed. A datagram is an 8-byte header
// followed by zero-terminated texts; the parsers walk these texts and pass pairs to a callback or
// report one text at a time. The slave entry tests work with a fixed current time, so each
// expected time is plain arithmetic.
std::string bytes(const DiscoveryPacket &p) {
    return std::string(reinterpret_cast<const char *>(p.buf), p.size);
}

// The pointer leads into s and is valid only as long as s lives and is not changed.
const unsigned char *ubytes(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

// The header is the four letters, one code byte and three zero bytes. The length in std::string(3,
// '\0') matters, as a literal of zeros would come out empty.
std::string packet(int code, const std::string &payload) {
    return std::string("QRX2", 4) + static_cast<char>(code) + std::string(3, '\0') + payload;
}

TEST(DiscoveryPacket, BuildsHeaderTextsAndPairs) {
    DiscoveryPacket p;
    discovery_packet_start(&p, UDP_ACK_INFO);
    EXPECT_TRUE(discovery_packet_empty(&p));
    discovery_packet_add_pair(&p, "ID", "TCP:127.0.0.1:1534");
    discovery_packet_add_pair(&p, "Name", "");
    discovery_packet_add(&p, "x");
    EXPECT_FALSE(discovery_packet_empty(&p));
    // The explicit length 30 keeps the zeros inside the literal: 22 bytes for the ID pair, 6 for
    // "Name=" and 2 for "x", each with its terminator. An empty value still writes the equals
    // sign.
    EXPECT_EQ(bytes(p), packet(2, std::string("ID=TCP:127.0.0.1:1534\0Name=\0x\0", 30)));

    // Starting again on the same packet drops the old payload, so only the header is left.
    discovery_packet_start(&p, UDP_REQ_INFO);
    EXPECT_EQ(bytes(p), packet(1, ""));
}

TEST(DiscoveryPacket, OversizedPayloadIsCutAndThenRejected) {
    DiscoveryPacket p;
    discovery_packet_start(&p, UDP_ACK_INFO);
    discovery_packet_add_pair(&p, "ID", "a");
    discovery_packet_add_pair(&p, "Big", std::string(9000, 'v').c_str());
    discovery_packet_add(&p, "more");
    // The long value fills the packet to its limit, and the later text "more" no longer changes
    // the size.
    ASSERT_EQ(p.size, static_cast<size_t>(DISCOVERY_PACKET_MAX));
    // The cut text has no terminator, and that is how the receiving side can tell that the packet
    // is incomplete.
    EXPECT_NE(p.buf[DISCOVERY_PACKET_MAX - 1], 0);
    int calls = 0;
    // The lambda captures nothing; the counter reaches it through the arg pointer.
    auto count = [](void *arg, const char *, size_t, const char *, size_t) {
        ++*static_cast<int *>(arg);
    };
    EXPECT_EQ(discovery_parse_ack_info(p.buf, p.size, count, &calls), -1);
    EXPECT_EQ(calls, 1); // "ID=a" came before the cut text
}

TEST(DiscoveryPacket, HeaderCheck) {
    struct Case {
        std::string data;
        int code;
    } cases[] = {
        {packet(1, ""), 1},
        {packet(5, std::string("a\0", 2)), 5},
        {packet(200, ""), 200}, // unknown codes pass the header check; the receiver ignores them
        {packet(2, "").substr(0, 7), -1},
        {"", -1},
        {"QRX1" + std::string(4, '\0'), -1},
        {"qrx2" + std::string(4, '\0'), -1},
    };
    // The cases include a header one byte short and a wrong letter case. Code 200 does not fit a
    // signed char, so getting 200 back shows that the byte is read as unsigned.
    for (const Case &c : cases) {
        EXPECT_EQ(discovery_packet_code(ubytes(c.data), c.data.size()), c.code) << c.data.size();
    }
}

TEST(DiscoveryPacket, PayloadTexts) {
    struct Case {
        std::string payload;
        std::vector<std::pair<int, std::string>> texts;
    } cases[] = {
        {"", {}},
        {std::string("a\0bc\0", 5), {{1, "a"}, {1, "bc"}}},
        {std::string("a\0\0d", 4), {{1, "a"}, {1, ""}, {-1, "d"}}},
        {"unterminated", {{-1, "unterminated"}}},
    };
    for (const Case &c : cases) {
        // The iterator reads from this string, so it must outlive the loop.
        std::string data = packet(4, c.payload);
        DiscoveryTexts t;
        discovery_texts_begin(&t, ubytes(data), data.size());
        std::vector<std::pair<int, std::string>> got;
        const char *text;
        size_t len;
        int r;
        // The result is 1 for a terminated text, -1 for a rest without terminator and 0 at the
        // end. After a -1 the next call must return 0, or this loop would collect more than the
        // one entry expected.
        while ((r = discovery_texts_next(&t, &text, &len)) != 0)
            got.emplace_back(r, std::string(text, len));
        EXPECT_EQ(got, c.texts) << c.payload;
    }
    // A datagram shorter than the header has no texts.
    DiscoveryTexts t;
    discovery_texts_begin(&t, ubytes("QRX"), 3);
    const char *text;
    size_t len;
    EXPECT_EQ(discovery_texts_next(&t, &text, &len), 0);
}

TEST(DiscoveryPacket, AckInfoProperties) {
    struct Case {
        std::string payload;
        int result;
        std::vector<std::pair<std::string, std::string>> props;
    } cases[] = {
        {std::string("ID=p1\0Host=127.0.0.1\0", 21), 0, {{"ID", "p1"}, {"Host", "127.0.0.1"}}},
        {std::string("a=b=c\0=v\0e=\0", 12), 0, {{"a", "b=c"}, {"", "v"}, {"e", ""}}},
        {"", 0, {}},
        {std::string("ID=p1\0noequals\0Host=h\0", 22), -1, {{"ID", "p1"}}},
        {std::string("ID=p1\0Host=h", 12), -1, {{"ID", "p1"}}},
    };
    // A text is split at its first equals sign, so "a=b=c" gives the value "b=c", and both an
    // empty name and an empty value are accepted. The first text without an equals sign or
    // terminator ends the parse with -1, but pairs before it have already reached the callback, so
    // a caller must check the result before using them.
    for (const Case &c : cases) {
        std::string data = packet(2, c.payload);
        std::vector<std::pair<std::string, std::string>> got;
        auto collect = [](void *arg, const char *n, size_t nl, const char *v, size_t vl) {
            EXPECT_EQ(v[vl], 0); // values are terminated in place
            static_cast<std::vector<std::pair<std::string, std::string>> *>(arg)->emplace_back(
                std::string(n, nl), std::string(v, vl));
        };
        EXPECT_EQ(discovery_parse_ack_info(ubytes(data), data.size(), collect, &got), c.result)
            << c.payload;
        EXPECT_EQ(got, c.props) << c.payload;
    }
}

TEST(DiscoveryPacket, SlaveEntries) {
    const time_t now = 1700000000;
    const std::string now_s = std::to_string(now);
    struct Case {
        std::string text;
        int result;
        // For a time to live this is now + t / 1000 - lifetime: 30000 ms with a lifetime of 60 s
        // gives now + 30 - 60 = now - 30.
        time_t lpt; // last packet time
        // Set when the time is too far from now to be believed, such as 1000 s ahead or 601 s
        // back. The entry is kept, with now - 30 as its time.
        int invalid;
        int port;
        const char *addr;
    } cases[] = {
        // Times to live in milliseconds.
        {"30000:2000:127.0.0.1", 0, now - 30, 0, 2000, "127.0.0.1"},
        {"0:65535:10.1.2.3", 0, now - 60, 0, 65535, "10.1.2.3"},
        {"60000:1:10.1.2.3", 0, now, 0, 1, "10.1.2.3"},
        {"3599999:2000:10.1.2.3", 0, now - 30, 1, 2000, "10.1.2.3"}, // 3539 s ahead
        // Absolute times in seconds, then in milliseconds.
        {std::to_string(now + 10) + ":2000:10.1.2.3", 0, now + 10, 0, 2000, "10.1.2.3"},
        {std::to_string(now + 1000) + ":2000:10.1.2.3", 0, now - 30, 1, 2000, "10.1.2.3"},
        {std::to_string(now - 601) + ":2000:10.1.2.3", 0, now - 30, 1, 2000, "10.1.2.3"},
        {std::to_string((now - 5) * 1000) + ":2000:10.1.2.3", 0, now - 5, 0, 2000, "10.1.2.3"},
        {"999999999999999999999999:2000:10.1.2.3", 0, now - 30, 1, 2000, "10.1.2.3"},
        // The time is the run of digits at the start; what follows it up to ':' is ignored.
        {"30000x:2000:10.1.2.3", 0, now - 30, 0, 2000, "10.1.2.3"},
        {":2000:10.1.2.3", 0, now - 60, 0, 2000, "10.1.2.3"},
        // Skipped entries.
        {"30000:2000:localhost", -1, 0, 0, 0, nullptr},
        {"30000:2000:1.2.3.4.5", -1, 0, 0, 0, nullptr},
        {"30000:2000:1.2.3", -1, 0, 0, 0, nullptr},
        {"30000:2000:", -1, 0, 0, 0, nullptr},
        {"30000:0:1.2.3.4", -1, 0, 0, 0, nullptr},
        {"30000:65536:1.2.3.4", -1, 0, 0, 0, nullptr},
        {"30000:-1:1.2.3.4", -1, 0, 0, 0, nullptr},
        {"30000:20a0:1.2.3.4", -1, 0, 0, 0, nullptr},
        {"30000::1.2.3.4", -1, 0, 0, 0, nullptr},
        {"30000:2000", -1, 0, 0, 0, nullptr},
        {"30000", -1, 0, 0, 0, nullptr},
        {"", -1, 0, 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        DiscoverySlaveEntry e = {};
        ASSERT_EQ(discovery_parse_slave_entry(c.text.data(), c.text.size(), now, 60, &e), c.result)
            << c.text;
        // For a rejected entry only the result is checked; the fields say nothing.
        if (c.result != 0)
            continue;
        EXPECT_EQ(e.last_packet_time, c.lpt) << c.text;
        EXPECT_EQ(e.time_invalid, c.invalid) << c.text;
        EXPECT_EQ(e.port, c.port) << c.text;
        char host[INET_ADDRSTRLEN];
        struct in_addr in;
        // The address is stored in network byte order, as in_addr holds it.
        in.s_addr = e.addr;
        EXPECT_STREQ(inet_ntop(AF_INET, &in, host, sizeof host), c.addr) << c.text;
    }
    // Only len bytes count: the entry needs no terminator and nothing beyond it is read.
    const char buf[] = "30000:2000:10.1.2.34567";
    DiscoverySlaveEntry e = {};
    ASSERT_EQ(discovery_parse_slave_entry(buf, 19, now, 60, &e), 0);
    EXPECT_EQ(e.addr, inet_addr("10.1.2.3"));
    // The lifetime is the receiver's: 3 s left of a 4 s lifetime means a packet 1 s ago.
    ASSERT_EQ(discovery_parse_slave_entry("3000:2000:10.1.2.3", 18, now, 4, &e), 0);
    EXPECT_EQ(e.last_packet_time, now - 1);
}

TEST(DiscoveryPacket, FormatsSlaveEntries) {
    char buf[DISCOVERY_SLAVE_ENTRY_MAX];
    size_t n = discovery_format_slave_entry(buf, 30000, 2000, inet_addr("127.0.0.1"));
    EXPECT_EQ(std::string(buf, n), "30000:2000:127.0.0.1");
    // The largest values exercise the buffer limit: with a 64-bit long the time has 20 digits,
    // which makes 42 characters with the port and the address.
    n = discovery_format_slave_entry(buf, ~0UL, 65535, inet_addr("255.255.255.255"));
    EXPECT_EQ(std::string(buf, n), std::to_string(~0UL) + ":65535:255.255.255.255");
    DiscoverySlaveEntry e = {};
    // An absurd time does not make the entry unusable, so the port still comes through.
    ASSERT_EQ(discovery_parse_slave_entry(buf, n, 1700000000, 60, &e), 0);
    EXPECT_EQ(e.port, 65535);
}

TEST(DiscoveryPacket, CodeNames) {
    const char *names[] = {"???",        "REQ_INFO",      "ACK_INFO", "REQ_SLAVES",
                           "ACK_SLAVES", "PEERS_REMOVED", "???"};
    // Codes 0 and 6 lie just outside the known range 1 to 5 and must give the placeholder name
    // instead of reading past a table.
    for (int code = 0; code < 7; code++)
        EXPECT_STREQ(discovery_code_name(code), names[code]);
}

} // namespace
