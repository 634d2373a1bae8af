// The GDB server's framing and packet handling in-process, on a connection without socket or
// process: the bytes fed in and the exact bytes sent back.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "framework/events.h"
#include "services/gdb/gdb_server.h"
#include "tests/services/gdb/gdb_fake_target.h"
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
        {"x64 is x86-64: 60 registers with orig_rax, unavailable", "x64",
         frame("p3b") + frame("p3c"), "+" + frame("xxxxxxxxxxxxxxxx") + "+" + frame("E01")},
        {"arm: 16 to 24 name no register, cpsr is 25", "arm", frame("p10") + frame("p19"),
         "+" + frame("E01") + "+" + frame("xxxxxxxx")},
        {"i386: xmm0 is register 32", "i386", frame("p20"),
         "+" + frame("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx")},
        {"i386: orig_eax follows mxcsr as 41", "i386", frame("p29") + frame("p2a"),
         "+" + frame("xxxxxxxx") + "+" + frame("E01")},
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

namespace {

// The data of every reply in out ('+' acknowledgements dropped), escapes decoded; each reply's
// checksum must be that of its bytes as sent.
std::vector<std::string> replies(const std::string &out) {
    std::vector<std::string> r;
    size_t i = 0;
    while ((i = out.find('$', i)) != std::string::npos) {
        size_t hash = out.find('#', i);
        EXPECT_NE(hash, std::string::npos) << out;
        if (hash == std::string::npos)
            break;
        EXPECT_EQ(frame(out.substr(i + 1, hash - i - 1)), out.substr(i, hash + 3 - i));
        std::string data;
        for (size_t k = i + 1; k < hash; k++)
            data.push_back(out[k] == '}' ? static_cast<char>(out[++k] ^ 0x20) : out[k]);
        r.push_back(data);
        i = hash + 3;
    }
    return r;
}

// A connection to the fake target: process 1 (two threads) attached, process 2 listed.
class GdbFakeTarget : public ::testing::Test {
  protected:
    void SetUp() override {
        ini_events_queue();
        gdb_fake::make_fake();
        gdb_fake::reset_fake();
    }
    void TearDown() override {
        // The connection is gone: no lock and no eventpoint outlives it.
        for (const auto &[ctx, s] : gdb_fake::fake->state)
            EXPECT_EQ(s.locks, 0) << ctx->id;
        EXPECT_TRUE(gdb_fake::fake->eventpoints.empty());
        gdb_fake::remove_fake();
    }
    std::vector<std::string> ask(const std::vector<std::string> &packets) {
        std::string in;
        for (const std::string &p : packets)
            in += frame(p);
        return replies(feed("amd64", in));
    }
};

TEST_F(GdbFakeTarget, BreakpointAndWatchpointPackets) {
    std::vector<std::string> got =
        ask({"Z0,401000,1", "Hg1", "Z0,401000,1", "Z0,401000,1", "z0,401000,1", "z0,401000,1",
             "z0,401000,1", "z1,401000,1", "Z2,10010,4", "Z4,10020,8", "Z3,0,2", "Z5,401000,1",
             "z2,10010,8", "z2,10010,4"});
    std::vector<std::string> want = {"E01", "OK", "OK", "OK", "OK", "OK", "E01",
                                     "E01", "OK", "OK", "OK", "",   "E01", "OK"};
    EXPECT_EQ(got, want);
    const std::vector<std::string> &attrs = gdb_fake::fake->attributes;
    ASSERT_EQ(attrs.size(), 5u);
    const std::string tail = "Service=\"GDB-RSP\";";
    EXPECT_EQ(attrs[0], "Enabled=true;AccessMode=4;ContextIds=[\"P1000001\"];"
                        "Location=\"0x401000\";Size=1;" + tail);
    EXPECT_EQ(attrs[1], attrs[0]) << "identical packets make two eventpoints";
    EXPECT_EQ(attrs[2], "Enabled=true;AccessMode=2;ContextIds=[\"P1000001\"];"
                        "Location=\"0x10010\";Size=4;" + tail);
    EXPECT_EQ(attrs[3], "Enabled=true;AccessMode=3;ContextIds=[\"P1000001\"];"
                        "Location=\"0x10020\";Size=8;" + tail);
    EXPECT_EQ(attrs[4], "Enabled=true;AccessMode=1;ContextIds=[\"P1000001\"];"
                        "Location=\"0\";Size=2;" + tail);
}

// Hits name their reasons in hit order, swbreak only when the client announced it; a resume
// empties them. The stop expedites the PC (rbp and rsp have no rows in the fake target, so they
// are left out).
TEST_F(GdbFakeTarget, StopRepliesNameTheHits) {
    const std::string head = "T0510:1011121314151617;";
    struct Case {
        const char *what;
        std::vector<std::string> packets;
        std::string stop;
    } cases[] = {
        {"without swbreak+", {"Hg1", "Z0,401000,1", "Z2,10010,8", "vCont;c:1", "?"},
         head + "thread:1;watch:10010;"},
        {"with swbreak+, read and access watchpoints",
         {"qSupported:swbreak+", "Hg1", "Z0,401000,1", "Z3,10010,8", "Z4,10020,4", "vCont;c:1",
          "?"},
         head + "thread:1;swbreak:;rwatch:10010;awatch:10020;"},
        {"hardware breakpoint with hwbreak+ and multiprocess+",
         {"qSupported:multiprocess+;hwbreak+", "Hgp1.2", "Z1,401000,1", "vCont;c:p1.2", "?"},
         head + "thread:p1.2;hwbreak:;"},
        {"a second resume forgets the first hits",
         {"Hg1", "Z2,10010,8", "vCont;c:1", "?", "vCont;c:2", "?"},
         head + "thread:2;watch:10010;"},
        {"a thread that did not run has no hits", {"Hg1", "Z2,10010,8", "vCont;c:2", "Hg1", "?"},
         head + "thread:1;"},
    };
    for (const Case &c : cases) {
        gdb_fake::reset_fake();
        std::vector<std::string> got = ask(c.packets);
        ASSERT_FALSE(got.empty()) << c.what;
        EXPECT_EQ(got.back(), c.stop) << c.what;
    }
}

// GDB removes and inserts its breakpoints around every stop: a breakpoint z removes while the
// threads are held keeps its eventpoint for an identical Z until the next resume, is not hit,
// and is gone once anything resumes.
TEST_F(GdbFakeTarget, RemovedBreakpointsLastUntilTheResume) {
    const std::string head = "T0510:1011121314151617;";
    struct Case {
        const char *what;
        std::vector<std::string> packets;
        size_t made; // eventpoints made
        std::string last;
    } cases[] = {
        {"z, then the same Z: one eventpoint, still hit",
         {"qSupported:swbreak+", "Hg1", "Z0,401000,1", "z0,401000,1", "Z0,401000,1", "vCont;c:1",
          "?"},
         1, head + "thread:1;swbreak:;"},
        {"a removed breakpoint is not hit",
         {"qSupported:swbreak+", "Hg1", "Z0,401000,1", "z0,401000,1", "vCont;c:1", "?"}, 1,
         head + "thread:1;"},
        {"the resume destroys it: a later Z makes a new one",
         {"Hg1", "Z0,401000,1", "z0,401000,1", "vCont;c:1", "?", "Z0,401000,1"}, 2, "OK"},
        {"a detach destroys it",
         {"Hg1", "Z0,401000,1", "z0,401000,1", "D;1", "vAttach;1", "Z0,401000,1"}, 2, "OK"},
        {"removed twice is refused", {"Hg1", "Z0,401000,1", "z0,401000,1", "z0,401000,1"}, 1,
         "E01"},
        {"another kind is another breakpoint",
         {"Hg1", "Z0,401000,1", "z0,401000,1", "Z0,401000,2", "z0,401000,1"}, 2, "E01"},
    };
    for (const Case &c : cases) {
        gdb_fake::reset_fake();
        std::vector<std::string> got = ask(c.packets);
        ASSERT_FALSE(got.empty()) << c.what;
        EXPECT_EQ(got.back(), c.last) << c.what;
        EXPECT_EQ(gdb_fake::fake->attributes.size(), c.made) << c.what;
    }
}

// Each thread takes the leftmost vCont action that names it; an action without a thread ID
// applies to every thread no earlier action named (gdb delivers a signal to one thread and
// resumes the others with "vCont;C1e:p1.2;c"); a process ID with -1 resumes the whole process.
// The connection has attached process 1 only.
TEST_F(GdbFakeTarget, VContActionsPerThread) {
    const std::string t1 = "P1000001.1000001", t2 = "P1000001.1000003";
    struct Case {
        const char *what;
        std::string packet;
        std::vector<std::string> resumes;
    } cases[] = {
        {"signal to one thread, the rest continue", "vCont;C1e:p1.2;c",
         {t2 + " mode 0 signal 10", t1 + " mode 0"}},
        {"no thread ID: every thread", "vCont;c", {t1 + " mode 0", t2 + " mode 0"}},
        {"step one, continue its process", "vCont;s:p1.1;c:p1.-1",
         {t1 + " mode 2", t2 + " mode 0"}},
        {"the whole process", "vCont;c:p1.-1", {t1 + " mode 0", t2 + " mode 0"}},
        {"a thread named twice keeps its first action", "vCont;s:p1.2;c:p1.2", {t2 + " mode 2"}},
    };
    for (const Case &c : cases) {
        gdb_fake::reset_fake();
        ask({"qSupported:multiprocess+", c.packet});
        std::vector<std::string> got;
        for (const std::string &r : gdb_fake::fake->resumes)
            got.push_back(r);
        EXPECT_EQ(got, c.resumes) << c.what;
    }
}

// '-' after a packet whose reply comes later (a resume) resends the last reply sent, whole.
TEST_F(GdbFakeTarget, RetransmitWhileRunning) {
    EXPECT_EQ(feed("amd64", frame("Hg1") + frame("vCont;c:1") + "-"),
              "+" + frame("OK") + "+" + frame("OK"));
}

// The auxiliary vector is binary: the window counts its bytes, and escapes do not shift it.
TEST_F(GdbFakeTarget, AuxvWindows) {
    std::string auxv;
    for (int i = 0; i < 300; i++)
        auxv.push_back(static_cast<char>(i));
    std::vector<std::string> got =
        ask({"qXfer:auxv:read::0,100", "Hg1", "qXfer:auxv:read::0,100",
             "qXfer:auxv:read::100,100", "qXfer:auxv:read::12c,10", "qXfer:auxv:read::ffffffff,10",
             "qXfer:auxv:read:x:0,10", "qXfer:auxv:read::0,fffff"});
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got[0], "E01") << "no current process";
    EXPECT_EQ(got[2], "m" + auxv.substr(0, 0x100));
    EXPECT_EQ(got[3], "l" + auxv.substr(0x100));
    EXPECT_EQ(got[4], "l");
    EXPECT_EQ(got[5], "l");
    EXPECT_EQ(got[6], "") << "an annex is not served";
    EXPECT_EQ(got[7], "l" + auxv);
}

// m replies of every length around the encoder's sixteen-byte blocks, from unaligned
// addresses, and the longest one: the digits of each byte, with a checksum that covers them
// (replies() checks it).
TEST_F(GdbFakeTarget, MemoryRepliesOfEveryLength) {
    const uint64_t kMaxReply = (0x4000 - 8) / 2;
    std::vector<std::pair<uint64_t, uint64_t>> reads; // address, length
    for (uint64_t len = 0; len <= 50; len++)
        reads.emplace_back(gdb_fake::kMemBase + 3 + len, len);
    reads.emplace_back(gdb_fake::kMemBase + 1, kMaxReply);
    std::vector<std::string> packets = {"Hg1"};
    for (const auto &[addr, len] : reads) {
        char p[64];
        snprintf(p, sizeof(p), "m%llx,%llx", static_cast<unsigned long long>(addr),
                 static_cast<unsigned long long>(len));
        packets.push_back(p);
    }
    std::vector<std::string> got = ask(packets);
    ASSERT_EQ(got.size(), packets.size());
    for (size_t k = 0; k < reads.size(); k++) {
        const auto &[addr, len] = reads[k];
        std::string want;
        char digits[3];
        for (uint64_t a = addr; a < addr + len; a++) {
            snprintf(digits, sizeof(digits), "%02x", static_cast<uint8_t>((a - gdb_fake::kMemBase) * 7));
            want += digits;
        }
        EXPECT_EQ(got[k + 1], want) << "m of " << len << " bytes";
    }
}

// Registers (orig_rax included) and memory of a thread of the fake target.
TEST_F(GdbFakeTarget, RegistersAndMemory) {
    std::vector<std::string> got = ask({
        "Hg1", "p10", "P10=a1a2a3a4a5a6a7a8", "p10", "P10=a1", "p3b", "P3b=ffffffffffffffff",
        "p3b", "m10010,4", "M10010,2:abcd", "m10010,4", "M10010,2:ab", "m10010,4", "mfff0,20",
        "m1fffe,4",
    });
    std::vector<std::string> want = {
        "OK",       "1011121314151617", "OK",       "a1a2a3a4a5a6a7a8", "E01",
        "78797a7b7c7d7e7f", "OK", "ffffffffffffffff", "70777e85", "OK",
        "abcd7e85", "E01", "abcd7e85", "E01", "E01",
    };
    EXPECT_EQ(got, want);
}

} // namespace
