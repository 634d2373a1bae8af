// End-to-end tests of the Disassembly service against the real agent: the disasm_prog debuggee
// attached through Processes and stopped through RunControl, listings checked against
// /proc/<pid>/mem and the debuggee's fixed mappings, and malformed requests.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "objdump_listing.h"
#include "tests/support/process.h"
#include "tests/support/protocol_client.h"

namespace qrx_test {
namespace {

constexpr uint64_t kHole = 0x10000000; // an unmapped page, then a page of code
constexpr uint64_t kAnon = 0x20000000; // 32 KiB of anonymous code
constexpr uint64_t kPage = 4096;
constexpr int kErrInvContext = 0x20010;

std::string fixture() {
    return build_path("tests/fixtures/disasm_prog");
}

// The address of a symbol of the fixture, from nm (0 when absent).
uint64_t fixture_symbol(const std::string &name) {
    static std::map<std::string, uint64_t> syms;
    if (syms.empty()) {
        ChildResult r = run_child("/usr/bin/nm", {"nm", fixture()}, "", kWait);
        std::istringstream in(r.out);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string addr, kind, sym;
            if (f >> addr >> kind >> sym)
                syms[sym] = std::strtoull(addr.c_str(), nullptr, 16);
        }
    }
    auto it = syms.find(name);
    return it == syms.end() ? 0 : it->second;
}

std::string bytes_of(pid_t pid, uint64_t addr, size_t size) {
    std::string s(size, '\0');
    int fd = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    ssize_t n = pread(fd, s.data(), size, static_cast<off_t>(addr));
    close(fd);
    return n == static_cast<ssize_t>(size) ? s : "";
}

char state_letter(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    size_t close_paren = line.rfind(')');
    return close_paren == std::string::npos || close_paren + 2 >= line.size()
               ? '\0'
               : line[close_paren + 2];
}

class DisassemblyAgentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(agent_.start()) << agent_.why();
        ASSERT_TRUE(client_.connect(agent_.port()));
        ASSERT_TRUE(debuggee_.start(fixture(), {"disasm_prog", "run"})) << debuggee_.err();
        std::string rest;
        ASSERT_TRUE(debuggee_.wait_line("READY ", &rest, Clock::now() + kWait))
            << debuggee_.describe();
        pid_ = debuggee_.pid();
        prs_ = "P" + std::to_string(pid_);
        thread_ = prs_ + "." + std::to_string(pid_);
        Reply a = client_.call("Processes", "attach", {json_quote(prs_)});
        ASSERT_TRUE(a.ok() && a.error(0) == 0) << a.describe();
        Event e;
        ASSERT_TRUE(client_.wait_event("RunControl", "contextSuspended", &e)) << "attach stop";
        // Let it run, then stop it through RunControl.
        resume();
        suspend();
    }

    void TearDown() override {
        // The agent first: while it traces the debuggee, the debuggee's exit is not reported
        // to this process.
        client_.close();
        agent_.stop();
        debuggee_.kill_now();
    }

    void resume() {
        Reply r = client_.call("RunControl", "resume", {json_quote(thread_), "0", "1"});
        ASSERT_TRUE(r.ok() && r.error(0) == 0) << r.describe();
        ASSERT_TRUE(eventually([&] { return state_letter(pid_) == 'R'; })) << state_letter(pid_);
        client_.events().clear();
    }

    void suspend() {
        Reply r = client_.call("RunControl", "suspend", {json_quote(thread_)});
        ASSERT_TRUE(r.ok() && r.error(0) == 0) << r.describe();
        Event e;
        ASSERT_TRUE(client_.wait_event("RunControl", "contextSuspended", &e)) << "suspend";
    }

    template <typename Cond> static bool eventually(Cond cond) {
        const auto deadline = Clock::now() + kWait;
        while (!cond()) {
            if (Clock::now() >= deadline)
                return false;
            usleep(1000);
        }
        return true;
    }

    Reply disassemble(uint64_t addr, uint64_t size, const std::string &params = "{}") {
        return client_.call(
            "Disassembly", "disassemble",
            {json_quote(thread_), std::to_string(addr), std::to_string(size), params});
    }

    // The listing's instructions are contiguous from its first address; returns the end.
    static uint64_t check_contiguous(const Json &list) {
        uint64_t at = list[0]["Address"].as_uint();
        for (const Json &ins : list.items) {
            EXPECT_EQ(ins["Address"].as_uint(), at);
            EXPECT_GT(ins["Size"].as_uint(), 0u);
            at += ins["Size"].as_uint();
        }
        return at;
    }

    AgentUnderTest agent_;
    ProtocolClient client_;
    ChildProcess debuggee_;
    pid_t pid_ = -1;
    std::string prs_;
    std::string thread_;
};

TEST_F(DisassemblyAgentTest, CapabilitiesListBothDecodersInOrder) {
    for (const std::string &id : {thread_, prs_}) {
        Reply r = client_.call("Disassembly", "getCapabilities", {json_quote(id)});
        ASSERT_TRUE(r.ok()) << r.describe();
        EXPECT_EQ(r.error(0), 0) << r.describe();
        EXPECT_EQ(r.fields[1], R"([{"ISA":"386"},{"ISA":"X86_64"}])");
    }
    Reply r = client_.call("Disassembly", "getCapabilities", {json_quote("P999999999")});
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.error(0), kErrInvContext) << r.describe();
    EXPECT_EQ(r.fields[1], "[]");
}

// The listing starts at the start of the function that holds A; the bytes of every instruction
// are the debuggee's own.
TEST_F(DisassemblyAgentTest, OpcodeValueIsTheDebuggeesMemory) {
    const uint64_t f = fixture_symbol("disasm_work");
    ASSERT_NE(f, 0u);
    const uint64_t a = f + 21;
    Reply r = disassemble(a, 64, R"({"OpcodeValue":true,"Unknown":[1,{"x":2}]})");
    ASSERT_TRUE(r.ok() && r.error(0) == 0) << r.describe();
    Json list = r.json(1);
    ASSERT_GT(list.items.size(), 3u) << r.describe();
    EXPECT_EQ(list[0]["Address"].as_uint(), f);
    EXPECT_EQ(list[0].names(),
              (std::vector<std::string>{"Address", "Size", "Instruction", "OpcodeValue"}));
    EXPECT_EQ(list[0]["Instruction"][0]["Type"].text, "String");
    const uint64_t end = check_contiguous(list);
    EXPECT_GE(end, a + 64);
    EXPECT_LE(end, a + 64 + 15);
    for (const Json &ins : list.items) {
        const uint64_t at = ins["Address"].as_uint();
        EXPECT_EQ(ins["OpcodeValue"].bytes(), bytes_of(pid_, at, ins["Size"].as_uint()))
            << std::hex << at;
    }
    // Without "OpcodeValue" the member is absent.
    r = disassemble(a, 8);
    ASSERT_TRUE(r.ok() && r.error(0) == 0) << r.describe();
    EXPECT_FALSE(r.json(1)[0].has("OpcodeValue")) << r.describe();
}

// An ISA that no decoder has: data directives, chosen with the process's alignment of 0.
TEST_F(DisassemblyAgentTest, UnknownIsaGivesOneBytePerByte) {
    Reply r = disassemble(kAnon + 3, 13, R"({"ISA":"ARM"})");
    ASSERT_TRUE(r.ok() && r.error(0) == 0) << r.describe();
    Json list = r.json(1);
    ASSERT_EQ(list.items.size(), 16u) << r.describe();
    for (size_t i = 0; i < list.items.size(); i++) {
        EXPECT_EQ(list[i]["Address"].as_uint(), kAnon + i);
        EXPECT_EQ(list[i]["Size"].as_uint(), 1u);
        EXPECT_EQ(list[i]["Instruction"][0]["Text"].text, ".byte 0x90");
    }
}

TEST_F(DisassemblyAgentTest, AnonymousCodeStartsAtTheAlignedAddress) {
    Reply r = disassemble(kAnon + 16384 + 5, 11);
    ASSERT_TRUE(r.ok() && r.error(0) == 0) << r.describe();
    Json list = r.json(1);
    ASSERT_EQ(list.items.size(), 16u) << r.describe();
    EXPECT_EQ(list[0]["Address"].as_uint(), kAnon + 16384);
    EXPECT_EQ(list[0]["Instruction"][0]["Text"].text, "nop");
    check_contiguous(list);
}

// A inside the unmapped page: the read error and null results. The code page behind it lists.
TEST_F(DisassemblyAgentTest, AddressInsideAnUnreadablePageGivesTheReadError) {
    Reply r = disassemble(kHole + 100, 16);
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_NE(r.error(0), 0) << r.describe();
    EXPECT_TRUE(r.json(1).is_null()) << r.describe();
    r = disassemble(kHole + kPage, 16);
    ASSERT_TRUE(r.ok() && r.error(0) == 0) << r.describe();
    EXPECT_EQ(r.json(1)[0]["Address"].as_uint(), kHole + kPage);
}

// The debuggee is running: the request stops it, answers once, and it runs on afterwards without
// having been reported suspended.
TEST_F(DisassemblyAgentTest, RunningDebuggeeIsStoppedForTheRequestAndRunsOn) {
    resume();
    const uint64_t f = fixture_symbol("disasm_work");
    const std::string token = client_.send("Disassembly", "disassemble",
                                           {json_quote(thread_), std::to_string(f), "32", "{}"});
    Reply r = client_.reply(token);
    ASSERT_TRUE(r.ok() && r.error(0) == 0) << r.describe();
    EXPECT_GT(r.json(1).items.size(), 2u) << r.describe();
    EXPECT_TRUE(eventually([&] { return state_letter(pid_) == 'R'; })) << state_letter(pid_);
    for (const Event &e : client_.events())
        EXPECT_NE(e.name, "contextSuspended") << e.describe();
    // Run control is not left locked: the debuggee can be stopped and resumed again.
    suspend();
    resume();
}

// The size is capped and A + S saturates: a listing of the largest size is answered.
TEST_F(DisassemblyAgentTest, LargestSizeIsAnswered) {
    // The code page behind the hole: a short mapping keeps the reply small.
    const uint64_t a = kHole + kPage + 8;
    Reply r = client_.call("Disassembly", "disassemble",
                           {json_quote(thread_), std::to_string(a), "18446744073709551615", "{}"});
    ASSERT_TRUE(r.ok()) << r.describe();
    // The mapping ends within the cap: the listing runs to its end and stops there.
    ASSERT_EQ(r.error(0), 0) << r.describe();
    Json list = r.json(1);
    ASSERT_FALSE(list.items.empty());
    EXPECT_EQ(list[0]["Address"].as_uint(), kHole + kPage);
    EXPECT_EQ(check_contiguous(list), kHole + 2 * kPage);
    r = client_.call("Disassembly", "disassemble",
                     {json_quote(thread_), "18446744073709551615", "18446744073709551615", "{}"});
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_NE(r.error(0), 0) << r.describe();
}

// The agent's own symbol reader and line registry: a listing from inside main starts at main's
// first instruction, ends at its last, and names branch destinations as objdump does
// ("<mmap@plt>", "<map_code>", "<main+0x46>").
TEST_F(DisassemblyAgentTest, ListingNamesSymbolsAsObjdump) {
    const uint64_t main_addr = fixture_symbol("main");
    ASSERT_NE(main_addr, 0u);
    Reply r = disassemble(main_addr + 9, 4096);
    ASSERT_TRUE(r.ok() && r.error(0) == 0) << r.describe();
    Json list = r.json(1);
    ASSERT_FALSE(list.items.empty()) << r.describe();
    EXPECT_EQ(list[0]["Address"].as_uint(), main_addr);
    const uint64_t end = check_contiguous(list);

    ChildResult od =
        run_child("/usr/bin/objdump",
                  {"objdump", "-d", "--insn-width=16", "--disassemble=main", fixture()}, "", kWait);
    size_t i = 0, named = 0;
    uint64_t last_end = 0;
    for (const objdump_test::Line &l : objdump_test::instructions(od.out)) {
        ASSERT_LT(i, list.items.size()) << l.text;
        const Json &ins = list[i++];
        EXPECT_EQ(ins["Address"].as_uint(), l.address) << l.text;
        EXPECT_EQ(ins["Size"].as_uint(), l.size) << l.text;
        last_end = l.address + l.size;
        if (!l.destination.empty()) {
            named++;
            EXPECT_NE(ins["Instruction"][0]["Text"].text.find(l.destination), std::string::npos)
                << l.text << " vs " << ins["Instruction"][0]["Text"].text;
        }
    }
    EXPECT_EQ(i, list.items.size());
    EXPECT_EQ(end, last_end);
    EXPECT_GT(named, 3u);
}

// Malformed arguments close the channel before anything runs; the agent serves on, with run
// control unlocked.
TEST_F(DisassemblyAgentTest, MalformedArgumentsCloseTheChannel) {
    const std::string id = json_quote(thread_);
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"getCapabilities", {}},
        {"getCapabilities", {"12"}},
        {"getCapabilities", {id, id}},
        {"disassemble", {id, "\"0x1000\"", "16", "{}"}},
        {"disassemble", {id, "4096", "-", "{}"}},
        {"disassemble", {id, "4096", "16"}},
        {"disassemble", {id, "4096", "16", "{}", "{}"}},
        {"disassemble", {id, "4096", "16", R"({"ISA":"X86_64","Simplified":"yes"})"}},
        {"disassemble", {id, "4096", "16", R"({"ISA":"X86_64")"}},
        {"disassemble", {id, "4096", "16", "[1]"}},
    };
    for (const auto &[name, args] : cases) {
        ProtocolClient bad;
        ASSERT_TRUE(bad.connect(agent_.port()));
        bad.send("Disassembly", name, args);
        EXPECT_TRUE(bad.wait_closed()) << name << " " << args.size();
    }
    Reply r = disassemble(kAnon, 4);
    ASSERT_TRUE(r.ok() && r.error(0) == 0) << r.describe();
    resume();
    suspend();
}

} // namespace
} // namespace qrx_test
