// The GDB server's framing and packet handling in-process, on a connection without socket or
// process: the bytes fed in and the exact bytes sent back.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "framework/events.h"
#include "services/gdb/gdb_server.h"
#include "tests/services/gdb/gdb_packet.h"

namespace {

std::string frame(const std::string &data) { return qrx_test::rsp_packet(data); }

std::string feed(const std::string &isa, const std::string &in) {
    ini_events_queue();
    std::string out;
    gdb_feed_for_tests(isa.c_str(), reinterpret_cast<const uint8_t *>(in.data()), in.size(),
                       &out);
    return out;
}

TEST(GdbFraming, BytesInAndOut) {
    struct Case {
        const char *what;
        std::string isa;
        std::string in;
        std::string out;
    } cases[] = {
        {"empty packet", "amd64", "$#00", "+$#00"},
        {"'}' ']' stores '}': an unknown query word", "amd64", "$q}]#00", "+$#00"},
        {"'#' after an escaping '}' still ends the data", "amd64", "$qAttached}#00x" + frame("!"),
         "+" + frame("1") + "+" + frame("OK")},
        {"'-' before any reply sends nothing", "amd64", "-" + frame("qAttached"), "+" + frame("1")},
        {"'-' resends the last reply", "amd64", frame("qAttached") + "-",
         "+" + frame("1") + frame("1")},
        {"no-ack: the OK is still acknowledged, later packets are not", "amd64",
         frame("QStartNoAckMode") + frame("qAttached") + "-", "+" + frame("OK") + frame("1")},
        {"interrupt byte with no thread: no reply", "amd64", "\x03", ""},
        {"an unsupported ISA ends the connection at g", "AMD64", frame("g") + frame("qAttached"),
         "+"},
        {"an unsupported ISA ends it at the features document", "AMD64",
         frame("qXfer:features:read:target.xml:0,10"), "+"},
        {"x64 is x86-64: 59 registers, unavailable", "x64", frame("p3a") + frame("p3b"),
         "+" + frame("xxxxxxxxxxxxxxxx") + "+" + frame("E01")},
        {"arm: 16 to 24 name no register, cpsr is 25", "arm", frame("p10") + frame("p19"),
         "+" + frame("E01") + "+" + frame("xxxxxxxx")},
        {"i386: xmm0 is register 32", "i386", frame("p20"),
         "+" + frame("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx")},
        {"an oversize packet ends the connection", "amd64", "$" + std::string(0x5000, 'a'), ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(feed(c.isa, c.in), c.out) << c.what;
}

// The target description goes through the reply escaping: no raw frame byte in its data, and
// windows cut the encoded reply.
TEST(GdbFraming, DescriptionsForEveryIsaAreWellFormed) {
    for (const char *isa : {"i386", "amd64", "arm", "aarch64", "ppc", "ppc64", "microblaze",
                            "microblaze64", "riscv32", "riscv64"}) {
        std::string out = feed(isa, frame("qXfer:features:read:target.xml:0,ffff"));
        ASSERT_GT(out.size(), 4u) << isa;
        std::string data = out.substr(2, out.size() - 5);
        EXPECT_EQ(data.substr(0, 1), "l") << isa;
        EXPECT_NE(data.find("<target version=\"1.0\">\n<architecture>"), std::string::npos)
            << isa;
        EXPECT_EQ(data.find_first_of("$#*"), std::string::npos) << isa;
        EXPECT_EQ(data.substr(data.size() - 10), "</target>\n") << isa;
    }
}

} // namespace
