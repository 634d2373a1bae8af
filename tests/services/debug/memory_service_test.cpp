// End-to-end tests of the Memory service against the agent: reads and writes checked against
// /proc/<pid>/mem, reads that cross into unmapped memory, fill, writes that change what the
// debuggee does, accesses to a running process, refused sizes, and a corrupt set that closes its
// channel without holding the debuggee.
#include <gtest/gtest.h>

#include "tests/services/debug/memory_test_support.h"

namespace memtest {
namespace {

// Runs the Memory service end to end: each test attaches a fresh fixture process, calls the
// service over the protocol, and compares what it replies with what /proc/<pid>/mem shows.
// memory_fixture() has to come first in a test, because it fills the four addresses that the test
// then reads, writes or fills. Two of them, quit and exit_value, let a test end the debuggee with
// a chosen exit code, which proves that a write reached the program itself. Replies put the error
// first for set and fill, but after the data for get.
class MemoryTest : public AgentTest {
  protected:
    // The memory fixture attached; fields of its READY line.
    Debuggee *memory_fixture() {
        // The order of the READY numbers is a contract with the fixture program. They are parsed
        // as hexadecimal and indexed without a count check, so at least four must follow the pid.
        Debuggee *d = attached({"memory"});
        if (d != nullptr) {
            quit = d->values[0];
            exit_value = d->values[1];
            start = d->values[2];
            end = d->values[3];
        }
        return d;
    }
    // These stay 0 when the attach fails, so a test asserts that the returned pointer is not null
    // before it uses them.
    uint64_t quit = 0, exit_value = 0, start = 0, end = 0;
};

TEST_F(MemoryTest, ContextObjectsAndChildren) {
    Debuggee *d = memory_fixture();
    ASSERT_NE(d, nullptr);
    Reply r = client_.call("Memory", "getContext", {json_quote(d->process_id())});
    ASSERT_EQ(r.fields.size(), 2u) << r.describe();
    EXPECT_EQ(err_of(r.fields[0]), 0);
    std::string pid = std::to_string(d->pid);
    // The whole JSON text is compared, so a new property, another property order or a changed
    // access type list fails here.
    EXPECT_EQ(r.fields[1], "{\"ID\":\"" + d->process_id() + "\",\"ProcessID\":\"" +
                               d->process_id() + "\",\"Name\":\"" + pid +
                               "\",\"BigEndian\":false,\"AddressSize\":8,\"AccessTypes\":["
                               "\"instruction\",\"data\",\"user\",\"rd-stop\",\"wr-stop\"]}");
    // Threads have no access types of their own: no memory contexts.
    r = client_.call("Memory", "getContext", {json_quote(d->thread_id())});
    EXPECT_EQ(err_of(r.fields[0]), kErrInvContext);
    EXPECT_EQ(r.fields[1], "null");
    // The empty ID asks for the top level. A substring search is used so that other contexts in
    // the list do not matter.
    r = client_.call("Memory", "getChildren", {json_quote("")});
    EXPECT_NE(r.fields[1].find(json_quote(d->process_id())), std::string::npos) << r.describe();
    // A process with a live thread still has no memory children, and an unknown parent likewise
    // yields an empty list.
    r = client_.call("Memory", "getChildren", {json_quote(d->process_id())});
    EXPECT_EQ(r.fields[1], "[]");
    r = client_.call("Memory", "getChildren", {json_quote("P999999999")});
    EXPECT_EQ(r.fields[1], "[]");
}

TEST_F(MemoryTest, GetAndSetAgreeWithProcMem) {
    Debuggee *d = memory_fixture();
    ASSERT_NE(d, nullptr);
    // A thread ID is accepted for access although getContext refuses it; both IDs must give the
    // same bytes.
    for (const std::string &id : {d->process_id(), d->thread_id()}) {
        // An odd offset and a length above 65536 make the read both unaligned and larger than 64
        // KiB.
        Reply r = mem_get(id, start + 3, "70000");
        ASSERT_EQ(r.fields.size(), 3u) << r.describe();
        EXPECT_EQ(err_of(r.fields[1]), 0) << r.describe();
        EXPECT_EQ(r.fields[2], "null");
        std::string data = r.json(0).bytes();
        EXPECT_EQ(data.size(), 70000u);
        EXPECT_TRUE(data == proc_mem(d->pid, start + 3, 70000)) << id;
    }
    std::string bytes(100, '\0');
    // The values run from 0xA0 to 0xFF and wrap at i = 96, so the last four bytes are 0x00 to
    // 0x03. Zero and high bytes must therefore survive the base64 transfer too.
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<char>(0xA0 + i);
    Reply r = mem_set(d->process_id(), start + 10, bytes);
    ASSERT_EQ(r.fields.size(), 2u) << r.describe();
    EXPECT_EQ(err_of(r.fields[0]), 0) << r.describe();
    EXPECT_EQ(r.fields[1], "null");
    EXPECT_TRUE(proc_mem(d->pid, start + 10, 100) == bytes);
    Event e;
    ASSERT_TRUE(client_.wait_event("Memory", "memoryChanged", &e));
    EXPECT_EQ(e.json(0).text, d->process_id());
    EXPECT_EQ(e.fields[1], "[{\"addr\":" + std::to_string(start + 10) + ",\"size\":100}]");
    // The data decide the length, not the size argument.
    r = client_.call(
        "Memory", "set",
        {json_quote(d->process_id()), std::to_string(start), "8", "1", "0", json_base64("xyz")});
    EXPECT_EQ(err_of(r.fields[0]), 0) << r.describe();
    EXPECT_EQ(proc_mem(d->pid, start, 3), "xyz");
}

TEST_F(MemoryTest, GetIntoUnmappedMemory) {
    Debuggee *d = memory_fixture();
    ASSERT_NE(d, nullptr);
    // The read begins 66536 bytes before the end of the mapping and asks for 100000, so 33464
    // bytes lie in the hole. The hole starts 1000 bytes past the first 64 KiB.
    uint64_t addr = end - (65536 + 1000);
    Reply r = mem_get(d->process_id(), addr, "100000");
    ASSERT_EQ(r.fields.size(), 3u) << r.describe();
    std::string data = r.json(0).bytes();
    // A partial read still returns the full requested length, with zeros for what could not be
    // read. Only the error and the ranges tell those zeros from real ones.
    ASSERT_EQ(data.size(), 100000u);
    EXPECT_TRUE(data.substr(0, 66536) == proc_mem(d->pid, addr, 66536));
    EXPECT_EQ(data.substr(66536), std::string(100000 - 66536, '\0'));
    EXPECT_NE(err_of(r.fields[1]), 0) << r.describe();
    Json ranges = r.json(2);
    ASSERT_EQ(ranges.items.size(), 2u) << r.fields[2];
    EXPECT_EQ(ranges[0]["addr"].as_uint(), addr);
    EXPECT_EQ(ranges[0]["size"].as_uint(), 66536u);
    EXPECT_EQ(ranges[0]["stat"].as_int(), 0);
    EXPECT_EQ(ranges[1].names(), (std::vector<std::string>{"addr", "size", "stat", "msg"}));
    EXPECT_EQ(ranges[1]["addr"].as_uint(), end);
    // The failed range need not cover all 33464 missing bytes: it starts at the hole and may be
    // anything from 8 to 4096 bytes long.
    EXPECT_GE(ranges[1]["size"].as_uint(), 8u);
    EXPECT_LE(ranges[1]["size"].as_uint(), 4096u);
    EXPECT_EQ(ranges[1]["stat"].as_int(), 6);
    EXPECT_TRUE(ranges[1]["msg"].has("Code")) << r.fields[2];
    // A write that runs into the hole: the part before it is written, the failure after it.
    std::string bytes(2000, '\x5a');
    r = mem_set(d->process_id(), end - 1000, bytes);
    EXPECT_NE(err_of(r.fields[0]), 0) << r.describe();
    Json wr = r.json(1);
    ASSERT_EQ(wr.items.size(), 2u) << r.fields[1];
    EXPECT_EQ(wr[0]["size"].as_uint(), 1000u);
    EXPECT_EQ(wr[1]["addr"].as_uint(), end);
    EXPECT_EQ(wr[1]["stat"].as_int(), 10);
    EXPECT_EQ(proc_mem(d->pid, end - 1000, 1000), bytes.substr(0, 1000));
}

TEST_F(MemoryTest, Fill) {
    Debuggee *d = memory_fixture();
    ASSERT_NE(d, nullptr);
    // A pattern is repeated and cut at the size, so 10 bytes of [1,2,3] end with a lone 1. Empty
    // and null patterns fill with zeros, and elements keep only their low 8 bits: 257 becomes 0x01
    // and -1 becomes 0xff.
    struct Case {
        std::string pattern;
        uint64_t size;
        std::string expect;
    } cases[] = {
        {"[1,2,3]", 10, std::string("\1\2\3\1\2\3\1\2\3\1", 10)},
        {"[]", 5, std::string(5, '\0')},
        {"null", 3, std::string(3, '\0')},
        {"[257,-1]", 4, std::string("\x01\xff\x01\xff", 4)},
    };
    // The cases land at offsets 164, 228, 292 and 356, far enough apart that the byte after each
    // range still holds the fixture's own content, offset * 7 + 1 cut to a byte. After the first
    // case that is offset 174: 1219, or 0xC3.
    uint64_t offset = 100;
    for (const Case &c : cases) {
        offset += 64;
        uint64_t at = start + offset;
        Reply r = client_.call("Memory", "fill",
                               {json_quote(d->process_id()), std::to_string(at), "8",
                                std::to_string(c.size), "0", c.pattern});
        ASSERT_EQ(r.fields.size(), 2u) << r.describe();
        EXPECT_EQ(err_of(r.fields[0]), 0) << c.pattern;
        EXPECT_EQ(r.fields[1], "null");
        EXPECT_EQ(proc_mem(d->pid, at, c.size), c.expect) << c.pattern;
        // The byte after the range is left alone.
        EXPECT_EQ(proc_mem(d->pid, at + c.size, 1)[0],
                  static_cast<char>((offset + c.size) * 7 + 1));
        Event e;
        ASSERT_TRUE(client_.wait_event("Memory", "memoryChanged", &e));
        EXPECT_EQ(e.fields[1], "[{\"addr\":" + std::to_string(at) +
                                   ",\"size\":" + std::to_string(c.size) + "}]");
    }
    // A large fill of a repeated pattern, crossing several doubled chunks.
    Reply r = client_.call(
        "Memory", "fill",
        {json_quote(d->process_id()), std::to_string(start), "8", "131072", "0", "[9,8,7,6,5]"});
    EXPECT_EQ(err_of(r.fields[0]), 0) << r.describe();
    std::string got = proc_mem(d->pid, start, 131072);
    ASSERT_EQ(got.size(), 131072u);
    bool ok = true;
    // Five does not divide a power of two, so a pattern restarted at a chunk border shows up: at i
    // = 65536 the remainder is 1 and 8 is expected, where a restart would give 9.
    for (size_t i = 0; i < got.size() && ok; i++)
        ok = got[i] == static_cast<char>(9 - i % 5);
    EXPECT_TRUE(ok);
    // An unknown context still announces the change, with a null ID.
    client_.events().clear();
    // The large fill's memoryChanged was not waited for, so a queued one has to be cleared first
    // or the wait below could match it.
    r = client_.call("Memory", "fill", {json_quote("P999999999"), "4096", "8", "4", "0", "[1]"});
    EXPECT_EQ(err_of(r.fields[0]), kErrInvContext);
    EXPECT_EQ(r.fields[1], "[]");
    Event e;
    ASSERT_TRUE(client_.wait_event("Memory", "memoryChanged", &e));
    EXPECT_EQ(e.fields[0], "null");
}

TEST_F(MemoryTest, WriteShowsInExitCode) {
    Debuggee *d = memory_fixture();
    ASSERT_NE(d, nullptr);
    // The explicit length keeps the zero bytes, which would otherwise end the literal. The four
    // bytes are a little-endian int.
    std::string value("\x4d\0\0\0", 4); // 77
    ASSERT_EQ(err_of(mem_set(d->process_id(), exit_value, value).fields[0]), 0);
    // Both writes happen while the thread is stopped, so the program sees the exit value and the
    // quit flag together once it is resumed.
    ASSERT_EQ(err_of(mem_set(d->process_id(), quit, std::string("\1\0\0\0", 4)).fields[0]), 0);
    resume(d->thread_id());
    ASSERT_TRUE(d->proc.wait_exit(Clock::now() + kWait)) << d->proc.describe();
    EXPECT_EQ(d->proc.exit_code(), 77);
}

TEST_F(MemoryTest, RunningProcess) {
    Debuggee *d = memory_fixture();
    ASSERT_NE(d, nullptr);
    resume(d->thread_id());
    // The resume reply alone does not show that the thread has left its tracing stop, so the state
    // letter is polled.
    ASSERT_TRUE(eventually([&] { return proc_state(d->pid) != 't'; }));
    drop_events("RunControl", "contextResumed");
    // The read stops the process for itself and lets it run on unseen.
    Reply r = mem_get(d->process_id(), start, "4096");
    ASSERT_EQ(r.fields.size(), 3u) << r.describe();
    EXPECT_EQ(err_of(r.fields[1]), 0) << r.describe();
    EXPECT_TRUE(r.json(0).bytes() == proc_mem(d->pid, start, 4096));
    // A write of more than one chunk to the running process: the whole value lands.
    std::string big(100 * 1024, '\0');
    // A period of 251 does not line up with 64 KiB: offset 65536 holds 25, so a chunk written at
    // the wrong place is noticed.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>(i % 251);
    r = mem_set(d->process_id(), start, big);
    EXPECT_EQ(err_of(r.fields[0]), 0) << r.describe();
    ASSERT_TRUE(eventually([&] { return proc_state(d->pid) != 't'; }));
    EXPECT_TRUE(proc_mem(d->pid, start, big.size()) == big);
    // Mode 0x10 does not stop it: the access is refused, the data are zeros.
    r = mem_get(d->process_id(), start, "16", 0x10);
    ASSERT_EQ(r.fields.size(), 3u) << r.describe();
    EXPECT_NE(r.fields[1].find("Cannot read memory if not stopped"), std::string::npos)
        << r.describe();
    EXPECT_EQ(r.json(0).bytes(), std::string(16, '\0'));
    EXPECT_EQ(r.fields[2], "[]");
    r = mem_set(d->process_id(), start, "ab", 0x10);
    EXPECT_NE(r.fields[0].find("Cannot write memory if not stopped"), std::string::npos)
        << r.describe();
    // This round trip lets events sent ahead of its reply reach the queue before the loop looks
    // for a visible suspension.
    EXPECT_EQ(client_.call("Memory", "getContext", {json_quote(d->process_id())}).kind, "R");
    for (auto &e : client_.events()) {
        EXPECT_FALSE(e.service == "RunControl" &&
                     (e.name == "contextSuspended" || e.name == "containerSuspended"))
            << e.describe();
    }
    EXPECT_TRUE(eventually([&] { return proc_state(d->pid) != 't'; }));
}

TEST_F(MemoryTest, Sizes) {
    Debuggee *d = memory_fixture();
    ASSERT_NE(d, nullptr);
    // Size zero is a success with empty data, not a size error.
    Reply r = mem_get(d->process_id(), start, "0");
    EXPECT_EQ(r.fields, (std::vector<std::string>{"\"\"", "", "null"})) << r.describe();
    // The values cover negative sizes and sizes above the signed 32-bit maximum. Cut to 32 bits,
    // 4294967295 would turn into -1. The data stay empty here, unlike in other failed reads.
    for (const char *size :
         {"-1", "-65536", "-2147483648", "2147483648", "4294967295", "9223372036854775807"}) {
        r = mem_get(d->process_id(), start, size);
        ASSERT_EQ(r.fields.size(), 3u) << r.describe();
        EXPECT_EQ(r.fields[0], "\"\"") << size;
        EXPECT_EQ(err_of(r.fields[1]), kErrInvDataSize) << size;
        EXPECT_EQ(r.fields[2], "[]") << size;
        r = client_.call(
            "Memory", "fill",
            {json_quote(d->process_id()), std::to_string(start), "8", size, "0", "[1]"});
        EXPECT_EQ(err_of(r.fields[0]), kErrInvDataSize) << size;
        EXPECT_EQ(r.fields[1], "[]") << size;
    }
    // Nothing was written by the refused fills.
    EXPECT_EQ(proc_mem(d->pid, start, 1), "\1");
    // With a valid size but an unknown context, the reply does carry zeros of the requested
    // length.
    r = mem_get("P999999999", 0, "8");
    EXPECT_EQ(err_of(r.fields[1]), kErrInvContext);
    EXPECT_EQ(r.json(0).bytes(), std::string(8, '\0'));
}

TEST_F(MemoryTest, CorruptSetClosesOnlyItsChannel) {
    Debuggee *d = memory_fixture();
    ASSERT_NE(d, nullptr);
    // 100 KiB of base64 whose second chunk holds a character outside the alphabet.
    std::string b64 = json_base64(std::string(100 * 1024, 'q'));
    // Four base64 characters carry three bytes, so the bad one sits roughly 750 bytes before the
    // end of the data, well after the first 64 KiB.
    b64[b64.size() - 1000] = '!';
    // The request is sent without waiting for a reply, since the expected outcome is a closed
    // channel.
    std::string token =
        client_.send("Memory", "set",
                     {json_quote(d->process_id()), std::to_string(start), "8", "102400", "0", b64});
    ASSERT_FALSE(token.empty());
    EXPECT_TRUE(client_.wait_closed());
    // Another client can still write, resume the thread and see the debuggee run to its end.
    ProtocolClient second;
    // The fixture's helpers use client_, which is now closed, so the calls below are spelled out
    // on the second client.
    ASSERT_TRUE(second.connect(agent_->port()));
    for (auto [addr, bytes] :
         {std::pair<uint64_t, std::string>{exit_value, std::string("\x2a\0\0\0", 4)},
          {quit, std::string("\1\0\0\0", 4)}}) {
        Reply r = second.call(
            "Memory", "set",
            {json_quote(d->process_id()), std::to_string(addr), "8", "4", "0", json_base64(bytes)});
        ASSERT_EQ(err_of(r.fields[0]), 0) << r.describe();
    }
    Reply r = second.call("RunControl", "resume", {json_quote(d->thread_id()), "0", "1"});
    ASSERT_EQ(err_of(r.fields[0]), 0) << r.describe();
    // A debuggee still held by the broken write would not exit in time; the code 42 (0x2a) also
    // shows that the second client's writes took effect.
    ASSERT_TRUE(d->proc.wait_exit(Clock::now() + kWait)) << d->proc.describe();
    EXPECT_EQ(d->proc.exit_code(), 42);
}

} // namespace
} // namespace memtest
