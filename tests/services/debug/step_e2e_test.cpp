// End-to-end tests of stepping through the real agent: the fixture step_prog is started stopped
// at main (ProcessesV1 "StopAtMain"), then stepped with RunControl resume. objdump (instruction
// lengths, call sites), nm (function addresses) and addr2line (lines) are the oracles; the
// fixture is not PIE, so link-time addresses are run-time addresses.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/services/debug/breakpoints_test_support.h"
#include "tests/services/debug/memory_test_support.h"
#include "tests/support/process.h"
#include "tests/support/protocol_client.h"

namespace qrx_test {
namespace {

using memtest::err_of;
using memtest::eventually;

using bptest::run_output;

const std::string &fixture() {
    static const std::string path = build_path("tests/fixtures/step_prog");
    return path;
}

// The line of the fixture's source that carries the marker comment.
int marker_line(const std::string &marker) {
    std::ifstream f(std::string(QRX_SOURCE_DIR) + "/tests/fixtures/step_prog.c");
    std::string line;
    for (int n = 1; std::getline(f, line); n++) {
        if (line.find("/* " + marker + " */") != std::string::npos)
            return n;
    }
    return -1;
}

uint64_t symbol(const std::string &name) {
    std::istringstream nm(run_output("nm " + fixture()));
    std::string addr, type, sym;
    while (nm >> addr >> type >> sym) {
        if (sym == name)
            return strtoull(addr.c_str(), nullptr, 16);
    }
    return 0;
}

// One instruction of objdump -d.
struct Insn {
    uint64_t addr;
    std::string text;
};

// The instructions of one function, in address order.
std::vector<Insn> disassemble(const std::string &function) {
    std::vector<Insn> out;
    std::istringstream lines(
        run_output("objdump -d --no-show-raw-insn --disassemble=" + function + " " + fixture()));
    std::string line;
    while (std::getline(lines, line)) {
        size_t colon = line.find(":\t");
        if (colon == std::string::npos || line.empty() || line[0] != ' ')
            continue;
        out.push_back({strtoull(line.c_str(), nullptr, 16), line.substr(colon + 2)});
    }
    return out;
}

// The source line of a code address ("file:line" from addr2line), or -1.
int line_of(uint64_t addr) {
    char hex[32];
    snprintf(hex, sizeof(hex), "%#lx", static_cast<unsigned long>(addr));
    std::string pos = run_output("addr2line -e " + fixture() + " " + hex);
    size_t colon = pos.rfind(':');
    return colon == std::string::npos ? -1 : atoi(pos.c_str() + colon + 1);
}

// The lowest address of function whose line is line, or 0.
uint64_t line_start(const std::string &function, int line) {
    for (const Insn &i : disassemble(function)) {
        if (line_of(i.addr) == line)
            return i.addr;
    }
    return 0;
}

// The address of the call to callee inside function, and of the instruction after it.
bool call_site(const std::string &function, const std::string &callee, uint64_t *call,
               uint64_t *after) {
    std::vector<Insn> code = disassemble(function);
    for (size_t i = 0; i + 1 < code.size(); i++) {
        if (code[i].text.find("call") == 0 &&
            code[i].text.find("<" + callee + ">") != std::string::npos) {
            *call = code[i].addr;
            *after = code[i + 1].addr;
            return true;
        }
    }
    return false;
}

class StepE2eTest : public memtest::AgentTest {
  protected:
    void SetUp() override {
        memtest::AgentTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        char tmpl[] = "/tmp/qrx_step_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        gate_ = dir_ + "/gate";
    }
    void TearDown() override {
        if (!process_.empty())
            client_.call("RunControl", "terminate", {json_quote(process_)});
        if (!dir_.empty()) {
            unlink(gate_.c_str());
            rmdir(dir_.c_str());
        }
        memtest::AgentTest::TearDown();
    }

    // Starts the fixture stopped at main, or where the exec left it (the loader's entry); the
    // stop event into e.
    bool start(Event *e, bool to_main = true) {
        Reply r = client_.call("ProcessesV1", "start",
                               {json_quote(""), json_quote(fixture()),
                                "[" + json_quote(fixture()) + "," + json_quote(gate_) + "]", "null",
                                R"({"Attach":true,"StopAtMain":true})"});
        if (!r.ok() || err_of(r.fields[0]) != 0) {
            ADD_FAILURE() << r.describe();
            return false;
        }
        process_ = r.json(1)["ID"].text;
        thread_ = process_ + "." + process_.substr(1);
        if (!suspended(e))
            return false;
        // The attach reports the thread first where the exec left it, in the loader.
        if (to_main && e->json(3)["Signal"].as_int() == SIGTRAP)
            return step(0, 1, e);
        return true;
    }
    bool suspended(Event *e) {
        return wait_thread_suspended(client_, thread_, e, Clock::now() + kWait);
    }
    uint64_t pc_of(const Event &e) { return e.json(1).as_uint(); }
    // Resumes the thread in mode, count times, and waits for its stop.
    bool step(int mode, int count, Event *e) {
        Reply r = client_.call("RunControl", "resume",
                               {json_quote(thread_), std::to_string(mode), std::to_string(count)});
        if (!r.ok() || err_of(r.fields[0]) != 0) {
            ADD_FAILURE() << "mode " << mode << ": " << r.describe();
            return false;
        }
        return suspended(e);
    }
    // Runs the thread to addr through a breakpoint that is removed again.
    bool run_to(uint64_t addr) {
        Reply add = client_.call("Breakpoints", "add",
                                 {"{\"ID\":\"to\",\"Enabled\":true,\"Location\":" +
                                  json_quote(std::to_string(addr)) + "}"});
        Event e;
        bool ok = add.ok() && err_of(add.fields[0]) == 0 && step(0, 1, &e) && pc_of(e) == addr;
        EXPECT_TRUE(ok) << add.describe() << " / " << e.describe();
        client_.call("Breakpoints", "remove", {R"(["to"])"});
        return ok;
    }

    std::string dir_, gate_, process_, thread_;
};

// StopAtMain runs the thread past main's prologue: it stops at the first address of main's first
// line, as a breakpoint on main's line would.
TEST_F(StepE2eTest, StopAtMainStopsAfterThePrologue) {
    Event e;
    ASSERT_TRUE(start(&e));
    const int first = marker_line("MAIN_FIRST");
    EXPECT_EQ(line_of(pc_of(e)), first) << e.describe();
    EXPECT_EQ(pc_of(e), line_start("main", first)) << e.describe();
    EXPECT_NE(pc_of(e), symbol("main"));
}

// Mode 2 stops at the next instruction by objdump's lengths; with count 3 the thread makes three
// steps and is reported once. main's first instructions run straight through (argc is 2, so its
// conditional jump falls through).
TEST_F(StepE2eTest, InstructionStepsFollowObjdump) {
    Event e;
    ASSERT_TRUE(start(&e));
    std::vector<Insn> code = disassemble("main");
    size_t at = 0;
    while (at < code.size() && code[at].addr != pc_of(e))
        at++;
    ASSERT_LT(at + 4, code.size()) << e.describe();

    ASSERT_TRUE(step(2, 1, &e));
    EXPECT_EQ(pc_of(e), code[at + 1].addr) << e.describe();
    EXPECT_EQ(e.json(2).text, "Step") << e.describe();

    ASSERT_TRUE(step(2, 3, &e));
    EXPECT_EQ(pc_of(e), code[at + 4].addr) << e.describe();
    EXPECT_EQ(e.json(2).text, "Step") << e.describe();
    // A round trip later no other stop of the thread has been reported.
    client_.call("RunControl", "getState", {json_quote(thread_)});
    for (const Event &other : client_.events()) {
        bool stop = other.name == "contextSuspended" || other.name == "containerSuspended";
        EXPECT_FALSE(stop && other.describe().find(thread_) != std::string::npos)
            << other.describe();
    }
}

// At a call: mode 2 enters the callee, mode 1 steps over it to the next instruction.
TEST_F(StepE2eTest, InstructionStepAtACall) {
    uint64_t call = 0, after = 0;
    ASSERT_TRUE(call_site("step_caller", "step_leaf", &call, &after));
    const struct {
        int mode;
        uint64_t want;
    } cases[] = {{2, symbol("step_leaf")}, {1, after}};
    for (const auto &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        Event e;
        ASSERT_TRUE(start(&e));
        ASSERT_TRUE(run_to(call));
        ASSERT_TRUE(step(c.mode, 1, &e));
        EXPECT_EQ(pc_of(e), c.want) << e.describe();
        EXPECT_EQ(e.json(2).text, "Step") << e.describe();
        client_.call("RunControl", "terminate", {json_quote(process_)});
        process_.clear();
    }
}

// From the start of the line that calls step_leaf: mode 3 ends at the start of the next line of
// the caller; mode 4 ends at step_leaf's first line past its prologue, and mode 5 from there at
// the return address, in the middle of the calling line.
TEST_F(StepE2eTest, LineStepsOverIntoAndOut) {
    const int call_line = marker_line("CALL_LEAF");
    const uint64_t line_addr = line_start("step_caller", call_line);
    uint64_t call = 0, after = 0;
    ASSERT_TRUE(call_site("step_caller", "step_leaf", &call, &after));
    ASSERT_NE(line_addr, 0u);

    Event e;
    ASSERT_TRUE(start(&e));
    ASSERT_TRUE(run_to(line_addr));
    ASSERT_TRUE(step(3, 1, &e));
    EXPECT_EQ(pc_of(e), line_start("step_caller", marker_line("AFTER_CALL"))) << e.describe();
    EXPECT_EQ(e.json(2).text, "Step");
    client_.call("RunControl", "terminate", {json_quote(process_)});
    process_.clear();

    ASSERT_TRUE(start(&e));
    ASSERT_TRUE(run_to(line_addr));
    ASSERT_TRUE(step(4, 1, &e));
    EXPECT_EQ(pc_of(e), line_start("step_leaf", marker_line("LEAF_FIRST"))) << e.describe();
    ASSERT_TRUE(step(5, 1, &e));
    EXPECT_EQ(pc_of(e), after) << e.describe();
    EXPECT_EQ(line_of(pc_of(e)), call_line);
    EXPECT_EQ(e.json(2).text, "Step");
}

// At the loader's entry the thread is in its outermost frame: there is nothing to step out to.
TEST_F(StepE2eTest, StepOutOfTheOutermostFrameFails) {
    Event e;
    ASSERT_TRUE(start(&e, false));
    const uint64_t entry = pc_of(e);
    ASSERT_TRUE(step(5, 1, &e));
    EXPECT_EQ(pc_of(e), entry) << e.describe();
    EXPECT_NE(e.json(2).text.find("Cannot step out"), std::string::npos) << e.describe();
    EXPECT_TRUE(e.json(3).has("StepError")) << e.describe();
    // The thread can still be stepped.
    ASSERT_TRUE(step(2, 1, &e));
    EXPECT_EQ(e.json(2).text, "Step") << e.describe();
    EXPECT_NE(pc_of(e), entry);
}

// When the channel that ordered a step closes, the step ends and the thread runs on: it passes
// the return address where the step would have ended and stops at the next breakpoint.
TEST_F(StepE2eTest, ClosedSteppingChannelLetsTheThreadRunOn) {
    uint64_t call = 0, after = 0;
    ASSERT_TRUE(call_site("step_caller", "step_wait", &call, &after));
    Event e;
    ASSERT_TRUE(start(&e));
    ASSERT_TRUE(run_to(call));
    Reply add = client_.call("Breakpoints", "add",
                             {"{\"ID\":\"end\",\"Enabled\":true,\"Location\":" +
                              json_quote(std::to_string(symbol("step_end"))) + "}"});
    ASSERT_EQ(err_of(add.fields[0]), 0) << add.describe();

    ProtocolClient stepper;
    ASSERT_TRUE(stepper.connect(agent_->port()));
    Reply r = stepper.call("RunControl", "resume", {json_quote(thread_), "1", "1"});
    ASSERT_EQ(err_of(r.fields[0]), 0) << r.describe();
    // The step runs inside step_wait with its eventpoint planted at the return address; the
    // close removes it.
    const pid_t pid = static_cast<pid_t>(std::stol(process_.substr(1)));
    auto planted = [&] { return memtest::proc_mem(pid, after, 1) == std::string(1, '\xCC'); };
    ASSERT_TRUE(eventually(planted));
    stepper.close();
    ASSERT_TRUE(eventually([&] { return !planted(); }));
    std::ofstream(gate_).put('1');

    ASSERT_TRUE(suspended(&e));
    EXPECT_EQ(pc_of(e), symbol("step_end")) << e.describe();
    EXPECT_EQ(e.json(2).text, "Breakpoint") << e.describe();
}

} // namespace
} // namespace qrx_test
