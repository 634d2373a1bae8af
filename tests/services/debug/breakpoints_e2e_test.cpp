// End-to-end tests of breakpoints in real debuggees (breakpoints_prog attached through
// Processes): planting visible in /proc/<pid>/mem but masked in Memory reads, hits and step-over,
// ignore counts, Temporary, conditions, context filters and stop groups, watchpoints in the
// debug registers, source lines against gdb, and what happens across fork, posix_spawn, exec and
// detach.
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <fstream>

#include "tests/services/debug/breakpoints_test_support.h"

namespace bptest {
namespace {

std::string bp_at(const std::string &id, uint64_t addr, const std::string &extra = "") {
    return "{\"ID\":" + json_quote(id) +
           ",\"Enabled\":true,\"Location\":" + json_quote(std::to_string(addr)) + extra + "}";
}

class BreakpointsE2eTest : public BreakpointsTest {
  protected:
    // After every scenario run control is back at rest: a resumed thread can be suspended and
    // its stop is reported (a run-control lock that stayed held, or a re-planting pass that
    // never ended, would hold every report back).
    void TearDown() override {
        for (auto &d : debuggees_) {
            if (!d->attached || !d->proc.running())
                continue;
            client_.call("RunControl", "resume", {json_quote(d->thread_id()), "0", "1"});
            client_.call("RunControl", "suspend", {json_quote(d->thread_id())});
            EXPECT_TRUE(wait_suspended(d->thread_id(), nullptr))
                << "run control did not come back to rest after the scenario";
        }
        BreakpointsTest::TearDown();
    }
    // Resumes the thread and waits for its next stop; the stop's PC, reason and state.
    bool resume_until_stop(const std::string &thread, Event *e) {
        resume(thread);
        return wait_suspended(thread, e);
    }
    // The IDs of the debuggee's n threads (the others are attached a moment after the process).
    std::vector<std::string> all_threads(Debuggee *d, size_t n) {
        std::vector<std::string> threads;
        const auto deadline = Clock::now() + kWait;
        while (threads.size() != n && Clock::now() < deadline) {
            threads.clear();
            Reply kids = client_.call("RunControl", "getChildren", {json_quote(d->process_id())});
            for (const Json &j : kids.json(1).items)
                threads.push_back(j.text);
        }
        return threads;
    }
    static uint64_t hit_count(const Json &status) {
        return status["Instances"][0]["HitCount"].as_uint();
    }
    // The line of the fixture's source that the source breakpoint tests use (0: not found).
    static int marked_line() {
        std::ifstream in(std::string(QRX_SOURCE_DIR) + "/tests/fixtures/breakpoints_prog.c");
        std::string line;
        int number = 0;
        while (std::getline(in, line)) {
            number++;
            if (line.find("the line of the source breakpoint tests") != std::string::npos)
                return number;
        }
        return 0;
    }
    // The debuggee's bp_count, read through /proc.
    static long loop_count(Debuggee *d) {
        std::string b = proc_mem(d->pid, d->count, 8);
        long v = 0;
        if (b.size() == 8)
            memcpy(&v, b.data(), 8);
        return v;
    }
    // A thread that runs on: bp_count keeps growing while nothing stops it.
    bool keeps_running(Debuggee *d, long more) {
        long start = loop_count(d);
        const auto deadline = Clock::now() + kWait;
        while (Clock::now() < deadline) {
            if (loop_count(d) >= start + more)
                return true;
            usleep(2000);
        }
        return false;
    }
};

TEST_F(BreakpointsE2eTest, SoftwareBreakpointPlantsMasksHitsStepsOverAndRestores) {
    Debuggee *d = attached({"loop"});
    ASSERT_NE(d, nullptr);
    int original = objdump_byte(d->tick);
    ASSERT_GE(original, 0);
    add(bp_at("sw", d->tick));
    Json inst = settled_instance("sw");
    EXPECT_EQ(inst["BreakpointType"].text, "Software") << inst.text;
    EXPECT_EQ(inst["Address"].as_uint(), d->tick);
    EXPECT_EQ(inst["LocationContext"].text, d->process_id());
    // The opcode is in memory, the debuggee's own byte is what Memory shows.
    EXPECT_EQ(static_cast<uint8_t>(proc_mem(d->pid, d->tick, 1)[0]), 0xCC);
    std::string shown = mem_get(d->process_id(), d->tick, 4);
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(static_cast<uint8_t>(shown[0]), original);

    for (uint64_t n = 1; n <= 2; n++) {
        Event e;
        ASSERT_TRUE(resume_until_stop(d->thread_id(), &e));
        EXPECT_EQ(e.json(1).as_uint(), d->tick) << e.describe();
        EXPECT_EQ(e.json(2).text, "Breakpoint") << e.describe();
        ASSERT_EQ(e.json(3)["BPs"].items.size(), 1u) << e.describe();
        EXPECT_EQ(e.json(3)["BPs"][0].text, "sw");
        Json s;
        EXPECT_TRUE(wait_status(
            "sw", [&](const Json &st) { return hit_count(st) == n; }, &s))
            << raw_status("sw");
    }
    // A write over the planted byte goes under the breakpoint: memory keeps the opcode.
    Reply w = client_.call("Memory", "set",
                           {json_quote(d->process_id()), std::to_string(d->tick), "1", "1", "0",
                            qrx_test::json_base64(std::string(1, static_cast<char>(original)))});
    EXPECT_EQ(err_of(w.fields[0]), 0) << w.describe();
    EXPECT_EQ(static_cast<uint8_t>(proc_mem(d->pid, d->tick, 1)[0]), 0xCC);

    call("remove", {R"(["sw"])"});
    EXPECT_TRUE(wait_status(
        "sw", [](const Json &st) { return st.is_null(); }, nullptr));
    EXPECT_EQ(static_cast<uint8_t>(proc_mem(d->pid, d->tick, 1)[0]), original);
    resume(d->thread_id());
    EXPECT_TRUE(keeps_running(d, 20));
}

// A thread resumed from a breakpoint and intercepted again before its step-over ran: the
// step-over ends without a step, and the next stop at the breakpoint is a real hit of the next
// iteration, never a second report of the same one.
TEST_F(BreakpointsE2eTest, InterceptedStepOverNeverHitsTwice) {
    Debuggee *d = attached({"loop"});
    ASSERT_NE(d, nullptr);
    add(bp_at("so", d->tick));
    settled_instance("so");
    auto count = [&] { return loop_count(d); };
    Event e;
    ASSERT_TRUE(resume_until_stop(d->thread_id(), &e));
    long last_hit = count();
    for (int i = 0; i < 6; i++) {
        // Resume and suspend in one go: the suspension may come before the step-over.
        std::string t1 =
            client_.send("RunControl", "resume", {json_quote(d->thread_id()), "0", "1"});
        std::string t2 = client_.send("RunControl", "suspend", {json_quote(d->thread_id())});
        client_.reply(t1);
        client_.reply(t2);
        ASSERT_TRUE(wait_suspended(d->thread_id(), &e));
        if (e.json(2).text == "Breakpoint") {
            EXPECT_GT(count(), last_hit) << "the same hit was reported twice";
            last_hit = count();
        }
        ASSERT_TRUE(resume_until_stop(d->thread_id(), &e));
        if (e.json(2).text == "Breakpoint") {
            EXPECT_GT(count(), last_hit) << "the same hit was reported twice";
            last_hit = count();
        }
    }
    call("remove", {R"(["so"])"});
}

TEST_F(BreakpointsE2eTest, IgnoreCountTemporaryAndConditions) {
    Debuggee *d = attached({"loop"});
    ASSERT_NE(d, nullptr);
    // IgnoreCount 2: the third hit stops, and HitCount counts every hit.
    add(bp_at("ign", d->tick, ",\"IgnoreCount\":2"));
    settled_instance("ign");
    Event e;
    ASSERT_TRUE(resume_until_stop(d->thread_id(), &e));
    Json s;
    EXPECT_TRUE(wait_status(
        "ign", [](const Json &st) { return hit_count(st) == 3; }, &s))
        << raw_status("ign");
    call("remove", {R"(["ign"])"});

    // Temporary: one stop, then the breakpoint goes away.
    add(bp_at("tmp", d->tick, ",\"Temporary\":true"));
    settled_instance("tmp");
    ASSERT_TRUE(resume_until_stop(d->thread_id(), &e));
    EXPECT_EQ(e.json(3)["BPs"][0].text, "tmp") << e.describe();
    Event removed;
    bool gone = false;
    while (!gone && client_.wait_event("Breakpoints", "contextRemoved", &removed))
        gone = removed.fields[0] == R"(["tmp"])";
    EXPECT_TRUE(gone);

    // A condition that never holds never stops; one that cannot be evaluated stops every hit
    // and shows why.
    add(bp_at("never", d->tick, ",\"Condition\":\"0\""));
    settled_instance("never");
    resume(d->thread_id());
    EXPECT_TRUE(keeps_running(d, 30));
    Reply r = client_.call("RunControl", "suspend", {json_quote(d->thread_id())});
    ASSERT_EQ(err_of(r.fields[0]), 0) << r.describe();
    ASSERT_TRUE(wait_suspended(d->thread_id(), nullptr));
    EXPECT_EQ(hit_count(status("never")), 0u) << raw_status("never");
    call("remove", {R"(["never"])"});

    add(bp_at("bad", d->tick, ",\"Condition\":\"1 +\""));
    settled_instance("bad");
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(resume_until_stop(d->thread_id(), &e));
        EXPECT_EQ(e.json(1).as_uint(), d->tick);
        Json st;
        EXPECT_TRUE(wait_status(
            "bad", [](const Json &x) { return x["Instances"][0].has("ConditionError"); }, &st))
            << raw_status("bad");
    }
    call("remove", {R"(["bad"])"});
}

TEST_F(BreakpointsE2eTest, ContextIdsAndStopGroupOnThreads) {
    Debuggee *d = attached({"threads"});
    ASSERT_NE(d, nullptr);
    std::vector<std::string> threads = all_threads(d, 3);
    ASSERT_EQ(threads.size(), 3u);
    std::vector<std::string> others;
    for (const std::string &t : threads) {
        if (t != d->thread_id())
            others.push_back(t);
    }
    // Hits of the first other thread stop the second one only.
    add(bp_at("grp", d->tick,
              ",\"ContextIds\":[" + json_quote(others[0]) + "],\"StopGroup\":[" +
                  json_quote(others[1]) + "]"));
    settled_instance("grp");
    resume(d->process_id());
    Event e;
    ASSERT_TRUE(wait_suspended(others[1], &e));
    for (const std::string &t : {others[0], d->thread_id()}) {
        Reply st = client_.call("RunControl", "getState", {json_quote(t)});
        EXPECT_EQ(st.json(1).kind, Json::Bool) << st.describe();
        EXPECT_FALSE(st.json(1).boolean) << t << " " << st.describe();
    }
    call("remove", {R"(["grp"])"});
    client_.call("RunControl", "suspend", {json_quote(d->process_id())});
}

TEST_F(BreakpointsE2eTest, CapabilitiesAndOwnErrorsOfAProcess) {
    Debuggee *d = attached({"loop"});
    ASSERT_NE(d, nullptr);
    Json caps = call("getCapabilities", {json_quote(d->process_id())}).json(1);
    EXPECT_EQ(caps["AccessMode"].as_int(), 7) << caps.text;
    caps = call("getCapabilities", {json_quote(d->thread_id())}).json(1);
    EXPECT_EQ(caps["AccessMode"].as_int(), 4) << caps.text;

    struct Case {
        std::string bp;
        std::string error;
    };
    const Case cases[] = {
        {R"({"ID":"e1","Enabled":true,"AccessMode":"x"})", "Invalid value of 'AccessMode'"},
        {R"({"ID":"e2","Enabled":true,"Location":5})", "Invalid value of 'Location'"},
        {R"({"ID":"e3","Enabled":true,"Temporary":1,"Location":"1"})",
         "Invalid value of 'Temporary'"},
        {R"({"ID":"e4","Enabled":true,"Line":"12","File":"x.c"})", "Invalid value of 'Line'"},
    };
    for (const Case &c : cases) {
        add(c.bp);
        std::string id = Json::parse(c.bp)["ID"].text;
        Json s;
        EXPECT_TRUE(wait_status(
            id, [](const Json &st) { return st.has("Error"); }, &s))
            << id << ": " << raw_status(id);
        EXPECT_EQ(s["Error"].text, c.error) << id;
        call("remove", {"[" + json_quote(id) + "]"});
    }
}

// A Location that fails to evaluate shows why in its instance; the passes go on, so a good
// breakpoint added after it is planted and hit, and run control is not left locked.
TEST_F(BreakpointsE2eTest, FailedLocationsLeaveThePassesRunning) {
    Debuggee *d = attached({"loop"});
    ASSERT_NE(d, nullptr);
    const char *bad[] = {
        R"({"ID":"b1","Enabled":true,"Location":"1 +"})",
        R"({"ID":"b2","Enabled":true,"Location":"no_such_name_here"})",
        R"({"ID":"b3","Enabled":true,"Location":"bp_tick","ContextQuery":"a=(("})"};
    for (const char *text : bad) {
        add(text);
        std::string id = Json::parse(text)["ID"].text;
        Json st;
        EXPECT_TRUE(wait_status(
            id, [](const Json &x) { return x.has("Error") || x["Instances"][0].has("Error"); },
            &st))
            << raw_status(id);
    }
    add(bp_at("good", d->tick));
    EXPECT_EQ(settled_instance("good")["BreakpointType"].text, "Software") << raw_status("good");
    Event e;
    ASSERT_TRUE(resume_until_stop(d->thread_id(), &e));
    EXPECT_EQ(e.json(3)["BPs"][0].text, "good") << e.describe();
    call("remove", {R"(["b1","b2","b3","good"])"});
}

TEST_F(BreakpointsE2eTest, SourceLineAgreesWithGdb) {
    Debuggee *d = attached({"loop"});
    ASSERT_NE(d, nullptr);
    std::string source = std::string(QRX_SOURCE_DIR) + "/tests/fixtures/breakpoints_prog.c";
    int wanted = marked_line();
    ASSERT_GT(wanted, 0);
    std::string gdb =
        run_output("gdb -batch -nx -ex 'break breakpoints_prog.c:" + std::to_string(wanted) + "' " +
                   fixture_path() + " 2>&1");
    size_t at = gdb.find(" at 0x");
    ASSERT_NE(at, std::string::npos) << gdb;
    uint64_t gdb_addr = strtoull(gdb.c_str() + at + 4, nullptr, 16);

    add("{\"ID\":\"src\",\"Enabled\":true,\"File\":\"breakpoints_prog.c\",\"Line\":" +
        std::to_string(wanted) + "}");
    Json inst = settled_instance("src");
    EXPECT_EQ(inst["Address"].as_uint(), gdb_addr) << inst.text << "\n" << gdb;
    EXPECT_EQ(inst["BreakpointType"].text, "Software") << inst.text;
    Event e;
    ASSERT_TRUE(resume_until_stop(d->thread_id(), &e));
    EXPECT_EQ(e.json(1).as_uint(), gdb_addr);

    // Line 1 is a comment.
    // LineOffset 0 on the full name: the address is on that very line of that file.
    add("{\"ID\":\"offs\",\"Enabled\":true,\"File\":" + json_quote(source) +
        ",\"Line\":" + std::to_string(wanted) + ",\"LineOffset\":0}");
    inst = settled_instance("offs");
    EXPECT_EQ(inst["Address"].as_uint(), gdb_addr) << raw_status("offs");
    EXPECT_EQ(inst["BreakpointType"].text, "Software") << raw_status("offs");
    // A name far longer than any path, with LineOffset: no match, no harm.
    add("{\"ID\":\"long\",\"Enabled\":true,\"File\":" + json_quote(std::string(6000, 'a')) +
        ",\"Line\":" + std::to_string(wanted) + ",\"LineOffset\":3}");
    inst = settled_instance("long");
    EXPECT_TRUE(inst.has("Error")) << raw_status("long");
    call("remove", {R"(["offs","long"])"});

    // Past the end of the file: no code area at all.
    add(R"({"ID":"nocode","Enabled":true,"File":"breakpoints_prog.c","Line":100000})");
    inst = settled_instance("nocode");
    EXPECT_EQ(inst["Error"].text,
              "No debug information for this source line, check your compiler options")
        << raw_status("nocode");
    call("remove", {R"(["src","nocode"])"});
}

// The client knows the sources under another directory: its File names code only once its own
// path-map rule says so, and the rule's change alone plants the breakpoint.
TEST_F(BreakpointsE2eTest, PathMapChangeReplantsSourceBreakpoints) {
    Debuggee *d = attached({"loop"});
    ASSERT_NE(d, nullptr);
    std::string dir = std::string(QRX_SOURCE_DIR) + "/tests/fixtures";
    int wanted = marked_line();
    ASSERT_GT(wanted, 0);
    add("{\"ID\":\"moved\",\"Enabled\":true,\"File\":\"/elsewhere/bp/breakpoints_prog.c\","
        "\"Line\":" +
        std::to_string(wanted) + "}");
    Json inst = settled_instance("moved");
    EXPECT_TRUE(inst.has("Error")) << raw_status("moved");
    Reply set =
        client_.call("PathMap", "set",
                     {"[{\"Source\":" + json_quote(dir) + ",\"Destination\":\"/elsewhere/bp\"}]"});
    ASSERT_TRUE(set.ok()) << set.describe();
    Json st;
    EXPECT_TRUE(wait_status(
        "moved", [](const Json &x) { return x["Instances"][0].has("BreakpointType"); }, &st))
        << raw_status("moved");
    Event e;
    ASSERT_TRUE(resume_until_stop(d->thread_id(), &e));
    EXPECT_EQ(e.json(3)["BPs"][0].text, "moved") << e.describe();
    client_.call("PathMap", "set", {"[]"});
    call("remove", {R"(["moved"])"});
}

TEST_F(BreakpointsE2eTest, WatchpointsInTheDebugRegisters) {
    Debuggee *d = attached({"loop"});
    ASSERT_NE(d, nullptr);
    // AccessMode 10: write and change; only writes of a new value stop.
    add(bp_at("w", d->watched, ",\"AccessMode\":10,\"Size\":8"));
    Json inst = settled_instance("w");
    EXPECT_EQ(inst["BreakpointType"].text, "Hardware") << inst.text;
    long last = -1;
    for (int i = 0; i < 3; i++) {
        Event e;
        ASSERT_TRUE(resume_until_stop(d->thread_id(), &e));
        EXPECT_EQ(e.json(3)["BPs"][0].text, "w") << e.describe();
        std::string b = mem_get(d->process_id(), d->watched, 8);
        ASSERT_EQ(b.size(), 8u);
        long v = 0;
        memcpy(&v, b.data(), 8);
        EXPECT_NE(v, last) << "stopped on a write of the same value";
        last = v;
    }
    call("remove", {R"(["w"])"});

    struct Case {
        std::string extra;
        std::string error; // "" when it plants
    };
    const Case cases[] = {
        {",\"AccessMode\":10,\"Size\":70000", "Too large watchpoint size: > 0x10000"},
        {",\"AccessMode\":2,\"Size\":8", ""},
        {",\"AccessMode\":2,\"Size\":3", "Unsupported set of breakpoint attributes"},
    };
    for (const Case &c : cases) {
        add(bp_at("wc", d->watched, c.extra));
        inst = settled_instance("wc");
        if (c.error.empty())
            EXPECT_EQ(inst["BreakpointType"].text, "Hardware") << inst.text;
        else
            EXPECT_EQ(inst["Error"].text.rfind(c.error, 0), 0u) << c.extra << " " << inst.text;
        call("remove", {R"(["wc"])"});
    }
    // 65536 passes the size check (the debug registers then refuse it).
    add(bp_at("big", d->watched, ",\"AccessMode\":10,\"Size\":65536"));
    inst = settled_instance("big");
    EXPECT_EQ(inst["Error"].text.find("Too large watchpoint size"), std::string::npos) << inst.text;
    call("remove", {R"(["big"])"});

    // Four slots: the fifth watchpoint is refused.
    for (int i = 0; i < 5; i++) {
        std::string id = "slot" + std::to_string(i);
        add(bp_at(id, d->count + static_cast<uint64_t>(i), ",\"AccessMode\":2,\"Size\":1"));
    }
    for (int i = 0; i < 5; i++) {
        std::string id = "slot" + std::to_string(i);
        inst = settled_instance(id);
        if (i < 4)
            EXPECT_EQ(inst["BreakpointType"].text, "Hardware") << id << raw_status(id);
        else
            EXPECT_EQ(inst["Error"].text.rfind("All hardware breakpoints are already in use", 0),
                      0u)
                << raw_status(id);
    }
    call("remove", {R"(["slot0","slot1","slot2","slot3","slot4"])"});
}

// A failed write over a planted breakpoint keeps the breakpoint's saved byte as the debuggee's
// own: the bytes the write did not reach are not taken for written.
TEST_F(BreakpointsE2eTest, FailedWriteDoesNotChangeTheSavedCode) {
    Debuggee *d = attached({"loop"});
    ASSERT_NE(d, nullptr);
    long page = sysconf(_SC_PAGESIZE);
    uint64_t third = d->hole + 2 * static_cast<uint64_t>(page);
    add(bp_at("data", third));
    Json inst = settled_instance("data");
    ASSERT_EQ(inst["BreakpointType"].text, "Software") << inst.text;
    // From the end of the first page over the hole into the third: fails at the hole.
    uint64_t from = d->hole + static_cast<uint64_t>(page) - 8;
    std::string bytes(static_cast<size_t>(page) + 16, '\x55');
    Reply w = client_.call("Memory", "set",
                           {json_quote(d->process_id()), std::to_string(from), "1",
                            std::to_string(bytes.size()), "0", qrx_test::json_base64(bytes)});
    EXPECT_NE(err_of(w.fields[0]), 0) << w.describe();
    EXPECT_EQ(static_cast<uint8_t>(mem_get(d->process_id(), third, 1)[0]), 0x90);
    call("remove", {R"(["data"])"});
    EXPECT_TRUE(wait_status(
        "data", [](const Json &st) { return st.is_null(); }, nullptr));
    EXPECT_EQ(static_cast<uint8_t>(proc_mem(d->pid, third, 1)[0]), 0x90);
}

TEST_F(BreakpointsE2eTest, PosixSpawnKeepsTheParentsBreakpoints) {
    Debuggee *d = attached({"spawn"});
    ASSERT_NE(d, nullptr);
    add(bp_at("sp", d->tick, ",\"IgnoreCount\":120"));
    settled_instance("sp");
    // Over 120 iterations the loop has run posix_spawn twice; the SIGCHLD stops pass on.
    Event e;
    do {
        ASSERT_TRUE(resume_until_stop(d->thread_id(), &e));
    } while (e.json(2).text == "Signal 17");
    EXPECT_EQ(e.json(3)["BPs"][0].text, "sp") << e.describe();
    EXPECT_EQ(static_cast<uint8_t>(proc_mem(d->pid, d->tick, 1)[0]), 0xCC);
    EXPECT_EQ(agent_->process().err().find("Skip breakpoint error"), std::string::npos);
    call("remove", {R"(["sp"])"});
}

// A child forked while the breakpoint is planted holds the opcode in its copy of the memory; not
// followed, it is detached with its copy restored and runs to its normal end.
TEST_F(BreakpointsE2eTest, UnfollowedForkChildRunsFree) {
    Debuggee *d = attached({"fork"});
    ASSERT_NE(d, nullptr);
    add(bp_at("fk", d->tick, ",\"IgnoreCount\":60"));
    settled_instance("fk");
    Event e;
    do {
        ASSERT_TRUE(resume_until_stop(d->thread_id(), &e));
    } while (e.json(2).text == "Signal 17");
    EXPECT_EQ(e.json(1).as_uint(), d->tick) << e.describe();
    std::string rest;
    ASSERT_TRUE(d->proc.wait_line("CHILD ", &rest, Clock::now() + kWait)) << d->proc.describe();
    call("remove", {R"(["fk"])"});
    resume(d->thread_id());
    ASSERT_TRUE(d->proc.wait_line("CHILD_EXIT ", &rest, Clock::now() + kWait))
        << d->proc.describe();
    EXPECT_EQ(rest, "0") << "the child did not end normally";
}

// The same program is exec'd at iteration 30 (a non-PIE image: the same addresses); the old
// opcodes went with the old image, and the pass plants the breakpoint again in the new one.
TEST_F(BreakpointsE2eTest, ExecReplantsInTheNewImage) {
    Debuggee *d = attached({"exec"});
    ASSERT_NE(d, nullptr);
    add(bp_at("ex", d->tick, ",\"IgnoreCount\":35"));
    settled_instance("ex");
    Event e;
    ASSERT_TRUE(resume_until_stop(d->thread_id(), &e)) << raw_status("ex");
    // The new image first stops at its "main" (the context layer's eventpoint).
    for (int i = 0; i < 3 && e.json(1).as_uint() != d->tick; i++)
        ASSERT_TRUE(resume_until_stop(d->thread_id(), &e)) << raw_status("ex");
    EXPECT_EQ(e.json(1).as_uint(), d->tick) << e.describe();
    EXPECT_EQ(e.json(2).text, "Breakpoint") << e.describe();
    std::string cmdline = run_output("tr '\\0' ' ' < /proc/" + std::to_string(d->pid) + "/cmdline");
    EXPECT_NE(cmdline.find(" loop"), std::string::npos) << cmdline;
    EXPECT_EQ(static_cast<uint8_t>(proc_mem(d->pid, d->tick, 1)[0]), 0xCC);
    call("remove", {R"(["ex"])"});
}

TEST_F(BreakpointsE2eTest, DetachRestoresEveryByte) {
    Debuggee *d = attached({"loop"});
    ASSERT_NE(d, nullptr);
    int original = objdump_byte(d->tick);
    add(bp_at("dt", d->tick));
    settled_instance("dt");
    ASSERT_EQ(static_cast<uint8_t>(proc_mem(d->pid, d->tick, 1)[0]), 0xCC);
    Reply r = client_.call("RunControl", "detach", {json_quote(d->process_id())});
    ASSERT_EQ(err_of(r.fields[0]), 0) << r.describe();
    const auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline &&
           proc_mem(d->pid, d->tick, 1) != std::string(1, static_cast<char>(original)))
        usleep(2000);
    EXPECT_EQ(static_cast<uint8_t>(proc_mem(d->pid, d->tick, 1)[0]), original);
    d->attached = false;
    // Released, it runs on and ends normally once told to.
    int fd = open(("/proc/" + std::to_string(d->pid) + "/mem").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int one = 1;
    EXPECT_EQ(pwrite(fd, &one, sizeof(one), static_cast<off_t>(d->quit)), 4);
    close(fd);
    EXPECT_TRUE(d->proc.wait_exit(Clock::now() + kWait));
    EXPECT_EQ(d->proc.exit_code(), 3) << d->proc.describe();
    call("remove", {R"(["dt"])"});
}

} // namespace
} // namespace bptest

namespace bptest {
namespace {

// Locations and Conditions as expressions of the debuggee's own names.
TEST_F(BreakpointsE2eTest, ExpressionsNameCodeDataAndBitFields) {
    Debuggee *d = attached({"loop"});
    ASSERT_NE(d, nullptr);
    // A function name; a condition on its argument that holds every 4th call.
    add(R"({"ID":"fn","Enabled":true,"Location":"bp_tick","Condition":"bp_count % 4 == 0"})");
    Json inst = settled_instance("fn");
    EXPECT_EQ(inst["BreakpointType"].text, "Software") << raw_status("fn");
    Event e;
    ASSERT_TRUE(resume_until_stop(d->thread_id(), &e));
    EXPECT_EQ(loop_count(d) % 4, 0);
    call("remove", {R"(["fn"])"});
    // A condition that is never true on a loop counter.
    add(R"({"ID":"neg","Enabled":true,"Location":"bp_tick","Condition":"bp_count < 0"})");
    settled_instance("neg");
    resume(d->thread_id());
    EXPECT_TRUE(keeps_running(d, 20));
    client_.call("RunControl", "suspend", {json_quote(d->thread_id())});
    ASSERT_TRUE(wait_suspended(d->thread_id(), nullptr));
    call("remove", {R"(["neg"])"});

    // A variable watched where it lies.
    add(R"({"ID":"var","Enabled":true,"Location":"bp_watched","AccessMode":2})");
    inst = settled_instance("var");
    EXPECT_EQ(inst["BreakpointType"].text, "Hardware") << raw_status("var");
    EXPECT_EQ(inst["Address"].as_uint(), d->watched) << raw_status("var");
    EXPECT_EQ(inst["Size"].as_uint(), 8u);
    call("remove", {R"(["var"])"});

    // A 3-bit field at bit 13: the one byte that holds it is watched, and only changes of its own
    // bits stop (its neighbours in that byte change on every iteration, the field every 8th).
    add(R"({"ID":"bits","Enabled":true,"Location":"bp_bits.field","AccessMode":10})");
    inst = settled_instance("bits");
    EXPECT_EQ(inst["Address"].as_uint(), d->bits + 1) << raw_status("bits");
    EXPECT_EQ(inst["Size"].as_uint(), 1u) << raw_status("bits");
    EXPECT_EQ(inst["BreakpointType"].text, "Hardware") << raw_status("bits");
    long last = -1;
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(resume_until_stop(d->thread_id(), &e));
        long now = loop_count(d);
        if (last >= 0) {
            EXPECT_EQ(now - last, 8) << "stopped on a write that left the field alone";
        }
        last = now;
    }
    call("remove", {R"(["bits"])"});
}

} // namespace
} // namespace bptest

namespace bptest {
namespace {

// The agent's writes into debuggee memory, seen by strace attached to the agent while a scenario
// runs: each write's address, first byte and its place among the ptrace events the agent's
// waits report.
class AgentWrites {
  public:
    struct Write {
        uint64_t addr;
        int byte;
        bool after_exec; // reported after the first exec event of the trace
    };
    bool start(pid_t agent) {
        if (!proc_.start("/usr/bin/strace", {"strace", "-f", "-xx", "-e",
                                             "trace=pwrite64,process_vm_writev,wait4", "-p",
                                             std::to_string(agent)}))
            return false;
        return proc_.wait_error("attached", Clock::now() + kWait);
    }
    // Ends the trace; the writes in order.
    std::vector<Write> stop() {
        proc_.signal(SIGINT);
        if (!proc_.wait_exit(Clock::now() + kWait))
            proc_.kill_now();
        std::vector<Write> out;
        bool exec_seen = false;
        std::istringstream in(proc_.err());
        std::string line;
        while (std::getline(in, line)) {
            exec_seen |= line.find("PTRACE_EVENT_EXEC") != std::string::npos;
            size_t call = line.find("pwrite64(");
            size_t text = line.find("\"\\x", call);
            size_t close = line.rfind(")");
            if (call == std::string::npos || text == std::string::npos || close == std::string::npos)
                continue;
            size_t comma = line.rfind(", ", close);
            int byte = static_cast<int>(strtol(line.substr(text + 3, 2).c_str(), nullptr, 16));
            out.push_back({strtoull(line.c_str() + comma + 2, nullptr, 10), byte, exec_seen});
        }
        return out;
    }
    const std::string &text() const { return proc_.err(); }

  private:
    qrx_test::ChildProcess proc_;
};

std::vector<AgentWrites::Write> writes_at(const std::vector<AgentWrites::Write> &all,
                                          uint64_t addr) {
    std::vector<AgentWrites::Write> out;
    for (const auto &w : all) {
        if (w.addr == addr)
            out.push_back(w);
    }
    return out;
}

// The new image of an exec holds none of the old opcodes: the breakpoint is planted there again,
// and the saved byte of the old image is never written back into it.
TEST_F(BreakpointsE2eTest, ExecReplantsWithoutWritingTheOldSavedCode) {
    Debuggee *d = attached({"exec"});
    ASSERT_NE(d, nullptr);
    AgentWrites trace;
    ASSERT_TRUE(trace.start(agent_->process().pid())) << trace.text();
    add(R"({"ID":"em","Enabled":true,"Location":"main"})");
    Json inst = settled_instance("em");
    ASSERT_EQ(inst["BreakpointType"].text, "Software") << inst.text;
    uint64_t main_addr = inst["Address"].as_uint();
    Event e;
    // main runs again only in the new image.
    ASSERT_TRUE(resume_until_stop(d->thread_id(), &e)) << raw_status("em");
    EXPECT_EQ(e.json(1).as_uint(), main_addr) << e.describe();
    EXPECT_EQ(static_cast<uint8_t>(proc_mem(d->pid, main_addr, 1)[0]), 0xCC);
    auto w = writes_at(trace.stop(), main_addr);
    bool exec_seen = false, replanted = false;
    for (const auto &x : w) {
        if (x.after_exec && !exec_seen) {
            EXPECT_EQ(x.byte, 0xCC) << "the first write into the new image is not the opcode";
            replanted = x.byte == 0xCC;
        }
        exec_seen |= x.after_exec;
    }
    EXPECT_TRUE(replanted) << trace.text();
    call("remove", {R"(["em"])"});
}

// A breakpoint in a library that the debuggee loads, calls and unloads over and over: each load
// plants it and the call stops there; the unload takes it out of the planted set without a
// write (the code is gone), so the next load of the library plants it afresh and stops again.
TEST_F(BreakpointsE2eTest, DlcloseUnplantsWithoutAWriteAndTheNextLoadStopsAgain) {
    Debuggee *d =
        attached({"dlopen", qrx_test::build_path("tests/fixtures/libbreakpoints_lib.so")});
    ASSERT_NE(d, nullptr);
    add(R"({"ID":"lib","Enabled":true,"Location":"bp_lib_tick"})");
    Event e;
    ASSERT_TRUE(resume_until_stop(d->thread_id(), &e)) << raw_status("lib");
    EXPECT_EQ(e.json(2).text, "Breakpoint") << e.describe();
    uint64_t first = e.json(1).as_uint();
    ASSERT_EQ(static_cast<uint8_t>(proc_mem(d->pid, first, 1)[0]), 0xCC);
    int original = static_cast<uint8_t>(mem_get(d->process_id(), first, 1)[0]);

    AgentWrites trace;
    ASSERT_TRUE(trace.start(agent_->process().pid())) << trace.text();
    // Stepped over, unloaded, loaded again (most often at the same address) and hit again.
    ASSERT_TRUE(resume_until_stop(d->thread_id(), &e)) << raw_status("lib");
    EXPECT_EQ(e.json(2).text, "Breakpoint") << e.describe();
    uint64_t second = e.json(1).as_uint();
    EXPECT_EQ(static_cast<uint8_t>(proc_mem(d->pid, second, 1)[0]), 0xCC);
    auto w = writes_at(trace.stop(), first);
    int restores = 0;
    for (const auto &x : w)
        restores += x.byte == original;
    // Only the step-over's lift puts the debuggee's byte back; the unload writes nothing.
    EXPECT_EQ(restores, 1) << trace.text();
    EXPECT_EQ(agent_->process().err().find("Cannot remove breakpoint"), std::string::npos)
        << agent_->process().err();
    call("remove", {R"(["lib"])"});
}

// A Condition naming a library's variable, at the same address while the library comes and goes:
// unloaded, the name is undefined and every hit stops with "ConditionError"; loaded, the name
// resolves and the condition (never true) lets the thread run on. A name lookup that outlived the
// library's load would stop all through the loaded half of each hundred iterations.
TEST_F(BreakpointsE2eTest, ConditionNamesFollowTheLibraryLoadsAndUnloads) {
    Debuggee *d =
        attached({"dlhold", qrx_test::build_path("tests/fixtures/libbreakpoints_lib.so")});
    ASSERT_NE(d, nullptr);
    add(bp_at("lc", d->tick, ",\"Condition\":\"bp_lib_calls < 0\""));
    settled_instance("lc");
    const auto deadline = Clock::now() + kWait;
    long first = -1;
    long last = -1;
    bool crossed = false;
    Event e;
    while (!crossed && Clock::now() < deadline) {
        ASSERT_TRUE(resume_until_stop(d->thread_id(), &e)) << raw_status("lc");
        long at = loop_count(d);
        ASSERT_LT(at % 100, 50) << "stopped while the library was loaded: " << raw_status("lc");
        EXPECT_TRUE(status("lc")["Instances"][0].has("ConditionError")) << raw_status("lc");
        if (first < 0)
            first = at;
        // From one unloaded half to the next, across a loaded one that did not stop.
        crossed = last >= 0 && at / 100 > first / 100 && at - last > 1;
        last = at;
    }
    EXPECT_TRUE(crossed) << "first stop " << first << ", last " << last;
    call("remove", {R"(["lc"])"});
}

// A watch of bp_watched that stops only on changes (AccessMode 10) stops where gdb's `watch`
// stops, with the same step from the old to the new value.
TEST_F(BreakpointsE2eTest, WatchStopAgreesWithGdbsWatch) {
    std::string gdb = run_output(
        "gdb -batch -nx -ex 'watch bp_watched' -ex run -ex continue -ex 'printf \"PC %lx "
        "COUNT %ld\\n\", $pc, bp_count' -ex kill --args " +
        fixture_path() + " loop 2>&1");
    size_t old_at = gdb.rfind("Old value = ");
    size_t new_at = gdb.rfind("New value = ");
    size_t pc_at = gdb.rfind("PC ");
    ASSERT_TRUE(old_at != std::string::npos && new_at != std::string::npos &&
                pc_at != std::string::npos)
        << gdb;
    long gdb_old = strtol(gdb.c_str() + old_at + 12, nullptr, 10);
    long gdb_new = strtol(gdb.c_str() + new_at + 12, nullptr, 10);
    char *end = nullptr;
    uint64_t gdb_pc = strtoull(gdb.c_str() + pc_at + 3, &end, 16);
    long gdb_count = strtol(strstr(end, "COUNT ") + 6, nullptr, 10);

    Debuggee *d = attached({"loop"});
    ASSERT_NE(d, nullptr);
    add(bp_at("wg", d->watched, ",\"AccessMode\":10,\"Size\":8"));
    settled_instance("wg");
    auto value = [&] {
        std::string b = mem_get(d->process_id(), d->watched, 8);
        long v = 0;
        if (b.size() == 8)
            memcpy(&v, b.data(), 8);
        return v;
    };
    Event e;
    ASSERT_TRUE(resume_until_stop(d->thread_id(), &e));
    long old_value = value();
    ASSERT_TRUE(resume_until_stop(d->thread_id(), &e));
    long new_value = value();
    EXPECT_EQ(e.json(1).as_uint(), gdb_pc) << e.describe() << "\n" << gdb;
    EXPECT_EQ(new_value - old_value, gdb_new - gdb_old) << gdb;
    // The write of value v happens at iteration 8 v, in both debuggers.
    EXPECT_EQ(loop_count(d), 8 * new_value);
    EXPECT_EQ(gdb_count, 8 * gdb_new) << gdb;
    call("remove", {R"(["wg"])"});
}

} // namespace
} // namespace bptest

namespace bptest {
namespace {

// The process has ended (it no longer exists, or only as a zombie).
bool gone(const std::string &pid) {
    const auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
        std::string stat = run_output("cat /proc/" + pid + "/stat 2>/dev/null");
        if (stat.empty() || stat.find(") Z ") != std::string::npos)
            return true;
        usleep(2000);
    }
    return false;
}

// A child forked by a process started with AttachChildren is followed: it gets the parent's
// breakpoints and stops at them as its own thread, with the opcode in its own copy of the code.
// The Condition holds only in the child: the parent sets child_pid at the fork (the child's copy
// stays 0) and bp_count passes 30 only after the fork.
TEST_F(BreakpointsE2eTest, FollowedForkChildHitsTheParentsBreakpoint) {
    Reply r = client_.call("ProcessesV1", "start",
                           {json_quote(""), json_quote(fixture_path()),
                            "[\"breakpoints_prog\",\"fork\"]", "null",
                            R"({"Attach":true,"AttachChildren":true,"StopAtMain":false})"});
    ASSERT_TRUE(r.ok() && err_of(r.fields[0]) == 0) << r.describe();
    const std::string prs = r.json(1)["ID"].text;
    ASSERT_FALSE(prs.empty()) << r.describe();
    const std::string parent_pid = prs.substr(1);
    const std::string parent = prs + "." + parent_pid;
    ASSERT_TRUE(wait_suspended(parent, nullptr));
    add(R"({"ID":"fc","Enabled":true,"Location":"bp_tick",)"
        R"("Condition":"child_pid == 0 && bp_count > 30"})");
    uint64_t tick = settled_instance("fc")["Address"].as_uint();
    ASSERT_NE(tick, 0u) << raw_status("fc");
    resume(parent);
    Event e;
    // The child: the parent's only child once it has forked.
    std::string child_pid;
    const auto deadline = Clock::now() + kWait;
    while (child_pid.empty() && Clock::now() < deadline) {
        std::istringstream in(
            run_output("cat /proc/" + parent_pid + "/task/" + parent_pid + "/children"));
        in >> child_pid;
        if (child_pid.empty())
            usleep(2000);
    }
    ASSERT_FALSE(child_pid.empty());
    const std::string child = "P" + child_pid + "." + child_pid;
    // A followed child is first reported where it was created, in fork.
    ASSERT_TRUE(wait_suspended(child, &e)) << raw_status("fc");
    if (e.json(1).as_uint() != tick) {
        ASSERT_TRUE(resume_until_stop(child, &e)) << raw_status("fc");
    }
    EXPECT_EQ(e.json(1).as_uint(), tick) << e.describe();
    EXPECT_EQ(e.json(2).text, "Breakpoint") << e.describe();
    EXPECT_EQ(static_cast<uint8_t>(proc_mem(std::stoi(child_pid), tick, 1)[0]), 0xCC);
    // With the breakpoint gone the child, resumed, runs to its end and its parent reaps it.
    call("remove", {R"(["fc"])"});
    resume(child);
    EXPECT_TRUE(gone(child_pid)) << "the child did not end";
    // Run control comes back to rest: the parent's suspension is reported.
    client_.call("RunControl", "suspend", {json_quote(parent)});
    EXPECT_TRUE(wait_suspended(parent, nullptr));
    client_.call("RunControl", "terminate", {json_quote(prs)});
    EXPECT_TRUE(gone(parent_pid));
}

} // namespace
} // namespace bptest

namespace bptest {
namespace {

// Three threads run through one breakpoint that never stops them, while each hit is stepped
// over: no thread may run through bp_tick while the breakpoint is lifted for another one's step,
// so every increment of bp_count after the planting comes from a counted hit (lost updates of
// the unlocked increment only make the count smaller). Plain hits are decided at the stop;
// hits with a Condition go through the condition evaluation.
TEST_F(BreakpointsE2eTest, ThreadsNeverRunPastALiftedBreakpoint) {
    Debuggee *d = attached({"threads"});
    ASSERT_NE(d, nullptr);
    std::vector<std::string> threads = all_threads(d, 3);
    ASSERT_EQ(threads.size(), 3u);
    struct Case {
        const char *what;
        std::string extra;
    };
    const Case cases[] = {
        {"plain", ",\"IgnoreCount\":1000000"},
        {"condition", ",\"IgnoreCount\":1000000,\"Condition\":\"bp_count >= 0\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        add(bp_at("mt", d->tick, c.extra));
        settled_instance("mt");
        long planted = loop_count(d);
        resume(d->process_id());
        EXPECT_TRUE(keeps_running(d, 200));
        client_.call("RunControl", "suspend", {json_quote(d->process_id())});
        // One containerSuspended may report all three: their states tell.
        const auto until = Clock::now() + kWait;
        size_t stopped = 0;
        while (stopped != threads.size() && Clock::now() < until) {
            stopped = 0;
            for (const std::string &t : threads) {
                Reply st = client_.call("RunControl", "getState", {json_quote(t)});
                stopped += st.json(1).kind == Json::Bool && st.json(1).boolean;
            }
        }
        ASSERT_EQ(stopped, threads.size());
        long ran = loop_count(d) - planted;
        uint64_t hits = hit_count(status("mt"));
        // A thread already past the breakpoint's address when it was planted, but not yet past
        // its increment, adds one uncounted increment: at most one per thread. A thread running
        // through a lifted breakpoint would add many in the time the threads run.
        EXPECT_GE(hits + threads.size(), static_cast<uint64_t>(ran)) << raw_status("mt");
        EXPECT_EQ(static_cast<uint8_t>(proc_mem(d->pid, d->tick, 1)[0]), 0xCC);
        call("remove", {R"(["mt"])"});
    }
    EXPECT_EQ(agent_->process().err().find("Skip breakpoint error"), std::string::npos);
}

} // namespace
} // namespace bptest
