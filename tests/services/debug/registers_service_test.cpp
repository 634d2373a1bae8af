// End-to-end tests of the Registers service on the registers_prog fixture, which loads known
// values into general, SSE and x87 registers and spins while r12 is 0: reads against gdb on a
// second copy and against /proc/<pid>/syscall, a write that ends the spin, the change events,
// range edges of getm and setm, and the error forms.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "tests/services/debug/memory_test_support.h"

namespace memtest {
namespace {

// Registers come back least significant byte first, so walking the string from its end gives the
// digits in the order a number is written: bytes 34 12 become "1234". An empty string gives "".
std::string hex_le(const std::string &bytes) {
    std::string s;
    char b[3];
    for (size_t i = bytes.size(); i-- > 0;) {
        // The cast matters where char is signed: a byte of 0x80 would otherwise widen to ffffff80,
        // and the three-byte buffer would keep only "ff".
        snprintf(b, sizeof(b), "%02x", static_cast<unsigned char>(bytes[i]));
        s += b;
    }
    return s;
}

// The counterpart of hex_le for test data: 42 becomes the byte 2a followed by seven zero bytes,
// the layout of a 64-bit general register in set and setm.
std::string le64(uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; i++)
        s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// gdb's "info all-registers" of a process: name -> the value's hex digits (general registers),
// the uint128 of a vector register (asked by name: machines with wider vectors list only those), or
// the raw bytes of an x87 register; leading zeros dropped.
std::map<std::string, std::string> gdb_registers(pid_t pid) {
    // gdb attaches with ptrace, and Linux allows a process only one tracer, so pid must be a copy
    // that the agent is not attached to.
    qrx_test::ChildResult r =
        qrx_test::run_child("/usr/bin/gdb",
                            {"gdb", "-batch", "-nx", "-p", std::to_string(pid), "-ex",
                             "info all-registers", "-ex", "info registers xmm0 xmm1 xmm2 xmm3"},
                            "", std::chrono::seconds(60));
    std::map<std::string, std::string> regs;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name, value;
        words >> name >> value;
        std::string hex;
        size_t at;
        // The most specific form is tried first, because the second word of an x87 or vector line
        // is not the raw value. The offsets 7 and 12 skip the searched text itself, up to and
        // including its 0x. Lines with none of the three forms, such as gdb's banner, are dropped.
        if ((at = line.find("(raw 0x")) != std::string::npos)
            hex = line.substr(at + 7, line.find(')', at) - at - 7);
        else if ((at = line.find("uint128 = 0x")) != std::string::npos)
            hex =
                line.substr(at + 12, line.find_first_not_of("0123456789abcdef", at + 12) - at - 12);
        else if (value.rfind("0x", 0) == 0)
            hex = value.substr(2);
        else
            continue;
        size_t nz = hex.find_first_not_of('0');
        // A register that is all zeros keeps one digit; substr(npos) would throw. A register
        // listed by both commands simply has its entry written twice.
        regs[name] = nz == std::string::npos ? "0" : hex.substr(nz);
    }
    return regs;
}

// Applies the same normalization as gdb_registers, so that a fixed-width value from the agent
// compares equal to gdb's text: "002a" and "2a" both give "2a", and "0000" gives "0".
std::string strip_zeros(const std::string &hex) {
    size_t nz = hex.find_first_not_of('0');
    return nz == std::string::npos ? "0" : hex.substr(nz);
}

// Tests start a spinning copy, map register names to IDs with register_ids, and then address
// registers by ID only. The helpers report failures with EXPECT or ADD_FAILURE and still return,
// so callers must check a returned Debuggee for null.
class RegistersTest : public AgentTest {
  protected:
    // The regs fixture once it spins with its values loaded.
    Debuggee *spinning_copy() {
        // The fixture owns the copy from before its start, so a failed start is cleaned up as
        // well. Holding it by unique_ptr keeps earlier Debuggee pointers valid when a second copy
        // grows the vector.
        debuggees_.push_back(std::make_unique<Debuggee>());
        Debuggee *d = debuggees_.back().get();
        if (!d->start({"regs"})) {
            ADD_FAILURE() << d->proc.describe();
            return nullptr;
        }
        uint64_t flag = d->values[0];
        // The program's first reported value is the address of a flag byte. Waiting for it to
        // become 1 keeps a test from stopping the thread while its registers are still being
        // loaded.
        if (!eventually([&] { return proc_mem(d->pid, flag, 1) == "\1"; })) {
            ADD_FAILURE() << "fixture does not spin";
            return nullptr;
        }
        return d;
    }
    Debuggee *attached_spinner() {
        Debuggee *d = spinning_copy();
        return d != nullptr && attach(d) ? d : nullptr;
    }
    // Name -> RegisterID of every row of the thread, walking getChildren from the thread down.
    std::map<std::string, std::string> register_ids(const std::string &thread) {
        // Depth-first walk with an explicit stack. Every child is queued as a possible parent, so
        // nested registers are found too; the thread itself gets no entry. If two rows share a
        // name, the one visited last wins.
        std::map<std::string, std::string> ids;
        std::vector<std::string> todo = {thread};
        while (!todo.empty()) {
            std::string id = todo.back();
            todo.pop_back();
            Reply r = client_.call("Registers", "getChildren", {json_quote(id)});
            EXPECT_EQ(err_of(r.fields[0]), 0) << r.describe();
            for (const Json &k : r.json(1).items) {
                Reply c = client_.call("Registers", "getContext", {json_quote(k.text)});
                ids[c.json(1)["Name"].text] = k.text;
                todo.push_back(k.text);
            }
        }
        return ids;
    }
    // Returns the raw bytes, least significant first. An error fails the test but does not end it,
    // so the caller goes on with whatever the reply held.
    std::string get(const std::string &id) {
        Reply r = client_.call("Registers", "get", {json_quote(id)});
        EXPECT_EQ(err_of(r.fields[0]), 0) << r.describe();
        return r.json(1).bytes();
    }
    // locs is the finished JSON array of loc() triples. The reply joins the bytes of all locations
    // into one value, in the order of the list, and setm takes its data in the same joined form.
    Reply getm(const std::string &locs) { return client_.call("Registers", "getm", {locs}); }
    Reply setm(const std::string &locs, const std::string &data) {
        return client_.call("Registers", "setm", {locs, json_base64(data)});
    }
    static std::string loc(const std::string &id, uint64_t offset, uint64_t size) {
        return "[" + json_quote(id) + "," + std::to_string(offset) + "," + std::to_string(size) +
               "]";
    }
    // Each name must exist both in the agent's tree and in gdb's output. rsp and rip are left out
    // because two processes need not agree on them; they are checked against the kernel instead.
    const std::vector<std::string> known = {"rax",  "rbx",  "rcx",  "rdx",  "rsi", "rdi", "r8",
                                            "r9",   "r10",  "r11",  "r12",  "r13", "r14", "r15",
                                            "xmm0", "xmm1", "xmm2", "xmm3", "st0", "st1", "st2"};
};

TEST_F(RegistersTest, AgreeWithGdbAndProc) {
    Debuggee *mine = attached_spinner();
    ASSERT_NE(mine, nullptr);
    Debuggee *other = spinning_copy();
    ASSERT_NE(other, nullptr);
    std::map<std::string, std::string> oracle = gdb_registers(other->pid);
    ASSERT_FALSE(oracle.empty()) << "gdb gave no registers";
    std::map<std::string, std::string> ids = register_ids(mine->thread_id());
    std::string locs = "[";
    std::string expect;
    for (const std::string &name : known) {
        ASSERT_TRUE(ids.count(name)) << name;
        ASSERT_TRUE(oracle.count(name)) << name;
        std::string bytes = get(ids[name]);
        EXPECT_EQ(strip_zeros(hex_le(bytes)), oracle[name]) << name;
        // Starting at byte 1 makes getm prove that it honours offsets: an 8-byte rax is asked for
        // as offset 1, size 7, and adds its upper seven bytes to expect. Registers of different
        // widths are mixed in one request.
        locs += (locs.size() > 1 ? "," : "") + loc(ids[name], 1, bytes.size() - 1);
        expect += bytes.substr(1);
    }
    Reply r = getm(locs + "]");
    ASSERT_EQ(err_of(r.fields[0]), 0) << r.describe();
    EXPECT_TRUE(r.json(1).bytes() == expect);
    // The PC and stack pointer of the stopped thread are the kernel's.
    std::istringstream sys(slurp("/proc/" + std::to_string(mine->pid) + "/syscall"));
    std::vector<std::string> words;
    for (std::string w; sys >> w;)
        words.push_back(w);
    // A thread outside a system call shows -1, stack pointer and PC; inside one, the number and
    // arguments come first. Counting from the end fits both. A thread that is not stopped shows
    // just "running", which this check rejects.
    ASSERT_GE(words.size(), 3u);
    EXPECT_EQ(strip_zeros(hex_le(get(ids["rip"]))), strip_zeros(words.back().substr(2)));
    EXPECT_EQ(strip_zeros(hex_le(get(ids["rsp"]))), strip_zeros(words[words.size() - 2].substr(2)));
}

TEST_F(RegistersTest, ObjectsAndErrors) {
    Debuggee *d = attached_spinner();
    ASSERT_NE(d, nullptr);
    std::map<std::string, std::string> ids = register_ids(d->thread_id());
    Reply r = client_.call("Registers", "getContext", {json_quote(ids["rax"])});
    Json rax = r.json(1);
    // The vectors are compared element by element, so the order of the members is checked along
    // with their presence.
    EXPECT_EQ(rax.names(),
              (std::vector<std::string>{"ID", "ParentID", "ProcessID", "Name", "Size", "DwarfID",
                                        "EhFrameID", "Readable", "Writeable"}))
        << r.fields[1];
    EXPECT_EQ(rax["ParentID"].text, d->thread_id());
    EXPECT_EQ(rax["ProcessID"].text, d->process_id());
    EXPECT_EQ(rax["Size"].as_int(), 8);
    Json rip = client_.call("Registers", "getContext", {json_quote(ids["rip"])}).json(1);
    EXPECT_EQ(rip["Role"].text, "PC");
    // Every reported offset lies inside the parent's bytes.
    for (const auto &[name, id] : ids) {
        Json o = client_.call("Registers", "getContext", {json_quote(id)}).json(1);
        if (!o.has("Offset"))
            continue;
        Json p = client_.call("Registers", "getContext", {json_quote(o["ParentID"].text)}).json(1);
        // A parent that reports no Size gives no bound to check against.
        if (p.has("Size")) {
            EXPECT_LE(o["Offset"].as_uint() + o["Size"].as_uint(), p["Size"].as_uint()) << name;
        }
    }
    // Error forms.
    struct Case {
        std::string id;
        int code; // 0: any error
    } bad[] = {{"X1." + d->thread_id(), 0},
               {"R99999." + d->thread_id(), 0},
               {"R1." + d->process_id(), 0},
               {"R1.P999999999.999999999", kErrInvContext}};
    for (const Case &c : bad) {
        r = client_.call("Registers", "getContext", {json_quote(c.id)});
        EXPECT_NE(err_of(r.fields[0]), 0) << c.id;
        if (c.code != 0) {
            EXPECT_EQ(err_of(r.fields[0]), c.code) << c.id;
        }
        EXPECT_EQ(r.fields[1], "null") << c.id;
        // A refused get still carries a data field, which decodes to no bytes.
        r = client_.call("Registers", "get", {json_quote(c.id)});
        EXPECT_NE(err_of(r.fields[0]), 0) << c.id;
        EXPECT_EQ(r.json(1).bytes(), "") << c.id;
    }
    // Unlike getContext, getChildren of an unknown context succeeds with an empty list.
    r = client_.call("Registers", "getChildren", {json_quote("P999999999")});
    EXPECT_EQ(r.fields, (std::vector<std::string>{"", "[]"}));
    r = client_.call("Registers", "search", {json_quote(d->thread_id()), "{\"Name\":\"rax\"}"});
    EXPECT_EQ(err_of(r.fields[0]), kErrUnsupported);
    EXPECT_EQ(r.fields[1], "null");
    // A caller frame holds what unwinding recovered (rax, caller-saved, is not), a frame past
    // the trace does not exist; writes go to the top frame only.
    std::string rax_row = "R" + ids["rax"].substr(1, ids["rax"].find('.') - 1);
    std::string rax_f1 = rax_row + "@1." + d->thread_id();
    r = client_.call("Registers", "get", {json_quote(rax_f1)});
    EXPECT_NE(r.fields[0].find("Value of register rax is unknown in frame 1"), std::string::npos)
        << r.describe();
    r = client_.call("Registers", "get", {json_quote(rax_row + "@9999." + d->thread_id())});
    EXPECT_NE(r.fields[0].find("No such stack frame"), std::string::npos) << r.describe();
    r = client_.call("Registers", "set", {json_quote(rax_f1), json_base64(le64(1))});
    EXPECT_EQ(err_of(r.fields[0]), kErrInvContext) << r.describe();
    // The top frame's rax still has the value the fixture loaded, so the refused write to frame 1
    // did not land there.
    EXPECT_EQ(get(ids["rax"]), le64(0x1111111111111111));
}

TEST_F(RegistersTest, RangeEdgesWriteNothing) {
    Debuggee *d = attached_spinner();
    ASSERT_NE(d, nullptr);
    std::map<std::string, std::string> ids = register_ids(d->thread_id());
    std::string rax = ids["rax"];
    std::string before = get(rax);
    // All are bad for the 8-byte rax. 0xFFFFFFFFFFFFFFF8 + 0x10 wraps to 8 in 64 bits and would
    // pass a plain sum check; 0x100000004 cut to 32 bits is 4, and 4 + 2 would fit. {9, 0} asks
    // for nothing but starts past the end.
    struct Case {
        uint64_t offset, size;
    } bad[] = {{0xFFFFFFF0u, 0x20}, {0xFFFFFFFFFFFFFFF8u, 0x10}, {8, 1}, {0, 9}, {4, 5}, {9, 0},
               {0x100000004u, 2}};
    client_.events().clear();
    for (const Case &c : bad) {
        Reply r = getm("[" + loc(rax, c.offset, c.size) + "]");
        EXPECT_EQ(err_of(r.fields[0]), kErrInvDataSize) << c.offset << "+" << c.size;
        EXPECT_EQ(r.json(1).bytes(), "");
        // A good location first: nothing of it is written either.
        r = setm("[" + loc(rax, 0, 1) + "," + loc(rax, c.offset, c.size) + "]",
                 std::string(64, '\x77'));
        // The 64 data bytes exceed the largest request, 1 + 0x20 = 33 bytes, so the range is at
        // fault here and not the amount of data.
        EXPECT_EQ(err_of(r.fields[0]), kErrInvDataSize) << c.offset << "+" << c.size;
    }
    // Data shorter than the locations need.
    Reply r = setm("[" + loc(rax, 0, 4) + "," + loc(rax, 4, 4) + "]", "abcdef");
    EXPECT_EQ(err_of(r.fields[0]), kErrInvDataSize);
    r = client_.call("Registers", "set", {json_quote(rax), json_base64(std::string(9, 'x'))});
    EXPECT_EQ(err_of(r.fields[0]), kErrInvDataSize);
    EXPECT_EQ(get(rax), before);
    // Counts every event since the clear before the loop, so no refused command announced a
    // change.
    EXPECT_EQ(drop_events("Registers", "registerChanged"), 0u);
    // The edges that fit.
    for (const Case &c : {Case{8, 0}, Case{0, 8}, Case{7, 1}}) {
        r = getm("[" + loc(rax, c.offset, c.size) + "]");
        EXPECT_EQ(err_of(r.fields[0]), 0) << c.offset << "+" << c.size;
        EXPECT_EQ(r.json(1).bytes(), before.substr(c.offset, c.size));
    }
}

TEST_F(RegistersTest, WriteEndsTheSpin) {
    Debuggee *d = attached_spinner();
    ASSERT_NE(d, nullptr);
    std::map<std::string, std::string> ids = register_ids(d->thread_id());
    client_.events().clear();
    // Empty data writes nothing and sends nothing.
    Reply r = client_.call("Registers", "set", {json_quote(ids["r13"]), "\"\""});
    EXPECT_EQ(err_of(r.fields[0]), 0) << r.describe();
    EXPECT_EQ(drop_events("Registers", "registerChanged"), 0u);
    // Two ranges of one register: one event, before the reply.
    r = setm("[" + loc(ids["r13"], 0, 4) + "," + loc(ids["r13"], 4, 0) + "," +
                 loc(ids["r13"], 4, 4) + "]",
             le64(0x0123456789abcdef));
    EXPECT_EQ(err_of(r.fields[0]), 0) << r.describe();
    std::vector<std::string> changed;
    // The events are looked through without waiting, which relies on the agent sending them ahead
    // of the reply that setm has already received.
    for (auto &e : client_.events()) {
        if (e.service == "Registers" && e.name == "registerChanged")
            changed.push_back(e.json(0).text);
    }
    EXPECT_EQ(changed, std::vector<std::string>{ids["r13"]});
    EXPECT_EQ(get(ids["r13"]), le64(0x0123456789abcdef));
    client_.events().clear();
    // A frame-0 ID is announced in its frame-less form.
    std::string r12 = ids["r12"];
    std::string r12_f0 = r12.substr(0, r12.find('.')) + "@0" + r12.substr(r12.find('.'));
    r = client_.call("Registers", "set", {json_quote(r12_f0), json_base64(le64(42))});
    ASSERT_EQ(err_of(r.fields[0]), 0) << r.describe();
    changed.clear();
    for (auto &e : client_.events()) {
        if (e.service == "Registers" && e.name == "registerChanged")
            changed.push_back(e.json(0).text);
    }
    EXPECT_EQ(changed, std::vector<std::string>{r12});
    resume(d->thread_id());
    ASSERT_TRUE(d->proc.wait_exit(Clock::now() + kWait)) << d->proc.describe();
    // The exit code equals the value written to r12, so the write reached the real thread when it
    // resumed and not just the agent's view of its registers.
    EXPECT_EQ(d->proc.exit_code(), 42);
}

} // namespace
} // namespace memtest
