// End-to-end stepping through the real agent with gdb as the oracle: the same fixtures (step_O0,
// step_O2) from the same start points, stepped under the agent (RunControl resume) and under gdb
// -batch, compared stop by stop on the source line. The agent's line of a stop is the top
// frame's: the CodeArea of an inlined call site when the top frame shown has one, else the line
// LineNumbers gives for its IP. Single instructions are checked against objdump's lengths and
// branch targets; StopAtMain against the address of gdb's `break main`.
//
// Where the agent's stepping is meant to differ from gdb's, the case says so and checks the
// agent's own answer (see kDivergences below).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/services/debug/memory_test_support.h"

namespace steptest {
namespace {

using memtest::err_of;
using qrx_test::build_path;
using qrx_test::Clock;
using qrx_test::Event;
using qrx_test::Json;
using qrx_test::json_quote;
using qrx_test::kWait;
using qrx_test::Reply;

// Documented divergences between the agent's steps and gdb's:
//  1. A line step (mode 3 or 4) off a function's last line returns into the middle of the
//     caller's line: the agent ends the step there (a line of another frame ends the step). gdb
//     does the same when the caller is another level of the same recursive function, but when it
//     returns into main from add or fact its `next` and `step` run on to main's next line.
//  2. Stepping (mode 4) into a libc function through a lazily bound PLT slot: the agent runs
//     through the PLT and the loader's resolver as hidden ranges and ends the step in the libc
//     function; gdb's `step` ends at that function's first line after its prologue, or steps over
//     it when it has no line information.
//  3. At -O2, where several rows (location views) start at one address, gdb skips a function's
//     prologue to the address of the second row even when that is the entry itself, and shows the
//     innermost inlined function's line at an address where an inlined body begins, so `step`
//     enters an inlined function without moving the PC. The agent's skip prologue and into-line
//     steps run on while the area at the PC is the function's first line, and a breakpoint stop
//     shows the outermost level. The lines may differ on the way; the last stop agrees.

std::string source_of(const std::string &fixture) {
    return std::string(QRX_SOURCE_DIR) + "/tests/fixtures/" + fixture + ".c";
}

// The line of the "@name " marker in a fixture's source; 0 when there is none.
int marker_line(const std::string &fixture, const std::string &name) {
    std::ifstream in(source_of(fixture));
    std::string line;
    for (int n = 1; std::getline(in, line); n++) {
        if (line.find("@" + name + " ") != std::string::npos)
            return n;
    }
    return 0;
}

std::string hex(uint64_t v) {
    char b[32];
    snprintf(b, sizeof(b), "%#llx", static_cast<unsigned long long>(v));
    return b;
}

struct Stop {
    int line = 0;
    uint64_t pc = 0;
    std::string func; // gdb's function name, for failure messages
};

std::string describe(const std::vector<Stop> &v) {
    std::string s;
    for (const Stop &t : v)
        s += "  line " + std::to_string(t.line) + " pc " + hex(t.pc) + " " + t.func + "\n";
    return s;
}

// What gdb did: the start stop first, then one stop per command until the program ended or a
// command failed; the fixture's line table (line -> start addresses of its rows); gdb's output.
struct GdbRun {
    std::vector<Stop> stops;
    std::map<int, std::vector<uint64_t>> rows;
    std::string text;
};

// Runs the fixture under gdb -batch to a breakpoint at start (a location gdb understands, such as
// "step_O0.c:44" or "main"), deletes it, then issues command count times.
GdbRun gdb_stops(const std::string &fixture, const std::string &start, const std::string &command,
                 int count) {
    std::string script = "/tmp/qrx_step_gdb_" + std::to_string(getpid()) + ".py";
    {
        std::ofstream s(script);
        s << "import gdb\n"
             "def report():\n"
             "    try:\n"
             "        f = gdb.selected_frame()\n"
             "    except gdb.error:\n"
             "        return False\n"
             "    print('STOP %d %#x %s' % (f.find_sal().line, f.pc(), f.name()))\n"
             "    return True\n"
             "gdb.execute('break ' + START, to_string=True)\n"
             "gdb.execute('run', to_string=True)\n"
             "report()\n"
             "gdb.execute('delete', to_string=True)\n"
             "for e in gdb.selected_frame().find_sal().symtab.linetable():\n"
             "    print('ROW %d %#x' % (e.line, e.pc))\n"
             "for i in range(COUNT):\n"
             "    try:\n"
             "        gdb.execute(CMD, to_string=True)\n"
             "    except gdb.error as e:\n"
             "        print('ERR %s' % e)\n"
             "        break\n"
             "    if not report():\n"
             "        break\n";
    }
    std::string params = "python START = '" + start + "'; CMD = '" + command +
                         "'; COUNT = " + std::to_string(count);
    qrx_test::ChildResult r = qrx_test::run_child(
        "/usr/bin/gdb",
        {"gdb", "-batch", "-nx", "-ex", "set confirm off", "-ex", params, "-x", script,
         build_path("tests/fixtures/" + fixture)},
        "", std::chrono::seconds(120));
    unlink(script.c_str());
    GdbRun run;
    run.text = r.out + r.err;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string tag, pc;
        w >> tag;
        if (tag == "STOP") {
            Stop s;
            w >> s.line >> pc >> s.func;
            s.pc = strtoull(pc.c_str(), nullptr, 16);
            run.stops.push_back(s);
        } else if (tag == "ROW") {
            int l = 0;
            w >> l >> pc;
            run.rows[l].push_back(strtoull(pc.c_str(), nullptr, 16));
        }
    }
    return run;
}

// One instruction of objdump -d: its length, whether it is a call, a return, an unconditional or
// a conditional jump, and its direct target (0 when indirect).
struct Insn {
    size_t len = 0;
    std::string mnemonic;
    uint64_t target = 0;
};

std::map<uint64_t, Insn> objdump_insns(const std::string &path) {
    qrx_test::ChildResult r = qrx_test::run_child("/usr/bin/objdump", {"objdump", "-d", "-w", path},
                                                  "", std::chrono::seconds(60));
    std::map<uint64_t, Insn> insns;
    static const std::regex row(R"(^\s*([0-9a-f]+):\t([0-9a-f ]+)\t(\S+)\s*(\S*))");
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, row))
            continue;
        Insn i;
        std::istringstream bytes(m[2].str());
        std::string b;
        while (bytes >> b)
            i.len++;
        i.mnemonic = m[3].str();
        if (i.mnemonic == "bnd" || i.mnemonic == "notrack")
            continue; // prefixed forms do not occur in the fixture's own code
        std::string op = m[4].str();
        if (!op.empty() && op[0] != '*' && op[0] != '%')
            i.target = strtoull(op.c_str(), nullptr, 16);
        insns[strtoull(m[1].str().c_str(), nullptr, 16)] = i;
    }
    return insns;
}

class StepVsGdb : public memtest::AgentTest {
  protected:
    // Starts the fixture under the agent, stopped at its entry, and runs it to pc through a
    // breakpoint that is removed at once; the main thread's ID ("" on failure).
    std::string start_at(const std::string &fixture, uint64_t pc) {
        std::string path = build_path("tests/fixtures/" + fixture);
        // Stopped at the entry, not at main: the breakpoint is the only stop after the entry.
        Reply r = client_.call("ProcessesV1", "start",
                               {json_quote(""), json_quote(path), "[" + json_quote(path) + "]",
                                "null", "{\"Attach\":true,\"StopAtMain\":false}"});
        EXPECT_TRUE(r.ok() && err_of(r.fields[0]) == 0) << r.describe();
        std::string id = r.json(1)["ID"].text;
        if (id.empty())
            return "";
        started_.push_back(id);
        std::string thread = id + "." + id.substr(1);
        EXPECT_TRUE(wait_suspended(thread)) << "no stop at entry";
        Reply b = client_.call("Breakpoints", "add",
                               {"{\"ID\":\"step_start\",\"Enabled\":true,\"Location\":" +
                                json_quote(std::to_string(pc)) + "}"});
        EXPECT_EQ(err_of(b.fields[0]), 0) << b.describe();
        resume(thread);
        EXPECT_TRUE(wait_suspended(thread)) << "no stop at " << hex(pc);
        client_.call("Breakpoints", "remove", {"[\"step_start\"]"});
        EXPECT_EQ(this->pc(thread), pc);
        return HasFailure() ? "" : thread;
    }
    void TearDown() override {
        for (const std::string &id : started_)
            client_.call("RunControl", "terminate", {json_quote(id)});
        memtest::AgentTest::TearDown();
    }
    // Resumes the thread in mode with count 1 and the parameters object; the reason of the stop
    // that follows ("" when none came).
    std::string step(const std::string &thread, int mode, const std::string &params = "{}") {
        Reply r = client_.call("RunControl", "resume",
                               {json_quote(thread), std::to_string(mode), "1", params});
        EXPECT_TRUE(r.ok() && err_of(r.fields[0]) == 0) << r.describe();
        Event e;
        if (!qrx_test::wait_thread_suspended(client_, thread, &e, Clock::now() + kWait))
            return "";
        return e.json(2).text;
    }
    uint64_t pc(const std::string &thread) {
        Reply r = client_.call("RunControl", "getState", {json_quote(thread)});
        EXPECT_EQ(err_of(r.fields[0]), 0) << r.describe();
        // The PC comes as decimal text.
        return strtoull(r.json(2).text.c_str(), nullptr, 10);
    }
    // The line of the top frame: the call site of an inlined frame, else the IP's line.
    Stop stop_of(const std::string &thread) {
        Stop s;
        Reply ch = client_.call("StackTrace", "getChildren", {json_quote(thread)});
        Json ids = ch.json(1);
        if (ids.items.empty()) {
            ADD_FAILURE() << ch.describe();
            return s;
        }
        Reply fr = client_.call("StackTrace", "getContext",
                                {"[" + json_quote(ids.items.back().text) + "]"});
        Json top = fr.json(0)[0];
        s.pc = top["IP"].as_uint();
        if (top.has("CodeArea")) {
            s.line = static_cast<int>(top["CodeArea"]["SLine"].as_int());
            s.func = "(inlined call site)";
            return s;
        }
        Reply m = client_.call("LineNumbers", "mapToSource",
                               {json_quote(thread), std::to_string(s.pc),
                                std::to_string(s.pc + 1)});
        Json areas = m.json(1);
        if (!areas.items.empty())
            s.line = static_cast<int>(areas.items.back()["SLine"].as_int());
        return s;
    }
    bool in_loader(pid_t pid, uint64_t addr) {
        std::istringstream maps(memtest::slurp("/proc/" + std::to_string(pid) + "/maps"));
        std::string line;
        while (std::getline(maps, line)) {
            uint64_t lo = 0, hi = 0;
            if (sscanf(line.c_str(), "%lx-%lx", &lo, &hi) == 2 && addr >= lo && addr < hi)
                return line.find("/ld-linux") != std::string::npos;
        }
        return false;
    }
    std::vector<std::string> started_;
};

std::string at(const std::string &fixture, const std::string &marker) {
    return fixture + ".c:" + std::to_string(marker_line(fixture, marker));
}

// Line steps against gdb's: each case starts at a marker and issues `steps` commands on both
// sides; the lines of the stops must agree.
struct LineCase {
    const char *name;
    const char *fixture;
    const char *start;
    int mode;
    const char *gdb_command;
    int steps;
    // -1: the line of every stop agrees with gdb's. Else the stops before this one agree, and
    // after it only the last stop's (divergence 3). The last stop's PC agrees too.
    int diverge_from;
};

const LineCase kLineCases[] = {
    // Into a callee and down its lines.
    {"StepIntoCall", "step_O0", "call_add", 4, "step", 3, -1},
    // Into a recursion: each step enters the next level's first line.
    {"StepIntoRecursion", "step_O0", "fact_recurse", 4, "step", 3, -1},
    // Over calls in main, the recursion among them.
    {"NextOverCalls", "step_O0", "call_add", 3, "next", 4, -1},
    // Over the recursive call inside the recursion: the step stays in its frame.
    {"NextOverRecursion", "step_O0", "fact_test", 3, "next", 2, -1},
    // Off the innermost level's last line, into the middle of the level above's line.
    {"NextOffRecursionLevel", "step_O0", "fact_end", 3, "next", 2, -1},
    {"StepOffRecursionLevel", "step_O0", "fact_end", 4, "step", 2, -1},
    // Round a loop's lines.
    {"NextRoundLoop", "step_O0", "loop_init", 3, "next", 8, -1},
    // Out of a callee, and out of one level of the recursion.
    {"FinishCallee", "step_O0", "add_body", 5, "finish", 1, -1},
    {"FinishRecursion", "step_O0", "fact_recurse", 5, "finish", 1, -1},
    // The -O2 fixture: lines of inlined functions inside compute.
    {"StepIntoInlined", "step_O2", "call_compute", 4, "step", 4, 1},
    {"NextOverInlined", "step_O2", "compute_scale", 3, "next", 3, 0},
    {"FinishInlined", "step_O2", "scale_body", 5, "finish", 1, 0},
};

class LineSteps : public StepVsGdb, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineSteps, StopsOnGdbsLines) {
    const LineCase &c = GetParam();
    GdbRun g = gdb_stops(c.fixture, at(c.fixture, c.start), c.gdb_command, c.steps);
    ASSERT_EQ(g.stops.size(), static_cast<size_t>(c.steps) + 1) << g.text;
    std::string thread = start_at(c.fixture, g.stops[0].pc);
    ASSERT_FALSE(thread.empty());
    std::vector<Stop> agent = {stop_of(thread)};
    for (int i = 0; i < c.steps; i++) {
        ASSERT_EQ(step(thread, c.mode), "Step") << "step " << i << "\n" << describe(agent);
        agent.push_back(stop_of(thread));
    }
    std::vector<int> want, got;
    size_t agree = c.diverge_from < 0 ? agent.size() : static_cast<size_t>(c.diverge_from);
    for (size_t i = 0; i < agree; i++) {
        want.push_back(g.stops[i].line);
        got.push_back(agent[i].line);
    }
    EXPECT_EQ(got, want) << "agent:\n" << describe(agent) << "gdb:\n" << describe(g.stops);
    EXPECT_EQ(agent.back().line, g.stops.back().line)
        << "agent:\n" << describe(agent) << "gdb:\n" << describe(g.stops);
    EXPECT_EQ(agent.back().pc, g.stops.back().pc);
}

INSTANTIATE_TEST_SUITE_P(Cases, LineSteps, ::testing::ValuesIn(kLineCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Divergence 1: a line step off a function's last line stops mid-line in the caller, on the
// line of the call, where gdb goes on to the caller's next line; one more step reaches that line.
TEST_F(StepVsGdb, StepOffLastLineStopsOnTheCallersLine) {
    struct Case {
        const char *start; // lines before the function's last line, as many as `before`
        int before;
        int mode; // with its gdb command
        const char *command;
        const char *call_line; // the caller's line of the call
    } cases[] = {
        {"add_end", 0, 4, "step", "call_add"},
        // fact(4)'s first line, its recursive call, its last line, back into main.
        {"fact_test", 2, 3, "next", "call_fact"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.start);
        GdbRun g = gdb_stops("step_O0", at("step_O0", c.start), c.command, c.before + 1);
        ASSERT_EQ(g.stops.size(), static_cast<size_t>(c.before) + 2) << g.text;
        std::string thread = start_at("step_O0", g.stops[0].pc);
        ASSERT_FALSE(thread.empty());
        for (int i = 1; i <= c.before; i++) {
            ASSERT_EQ(step(thread, c.mode), "Step");
            EXPECT_EQ(stop_of(thread).line, g.stops[i].line) << describe(g.stops);
        }
        ASSERT_EQ(step(thread, c.mode), "Step");
        Stop s = stop_of(thread);
        EXPECT_EQ(s.line, marker_line("step_O0", c.call_line)) << describe({s});
        ASSERT_EQ(step(thread, c.mode), "Step");
        s = stop_of(thread);
        EXPECT_EQ(s.line, g.stops.back().line) << describe({s}) << describe(g.stops);
        EXPECT_EQ(s.pc, g.stops.back().pc);
    }
}

// A range step over the loop's addresses (from its first row to the row after it) from the
// loop's last line ends where gdb's repeated `until` leaves the loop.
TEST_F(StepVsGdb, RangeStepLeavesLoopWhereUntilDoes) {
    const int head = marker_line("step_O0", "loop_head");
    const int last = marker_line("step_O0", "loop_last");
    GdbRun g = gdb_stops("step_O0", at("step_O0", "loop_last"), "until", 4);
    ASSERT_GE(g.stops.size(), 2u) << g.text;
    // gdb's first `until` may stop on the loop's increment; the stop that leaves the loop counts.
    const Stop *left = nullptr;
    for (const Stop &s : g.stops) {
        if (s.line < head || s.line > last) {
            left = &s;
            break;
        }
    }
    ASSERT_NE(left, nullptr) << describe(g.stops);
    uint64_t lo = UINT64_MAX, hi = 0;
    for (const auto &[line, pcs] : g.rows) {
        for (uint64_t a : pcs) {
            if (line >= head && line <= last)
                lo = std::min(lo, a);
            if (line == marker_line("step_O0", "loop_after"))
                hi = hi == 0 ? a : std::min(hi, a);
        }
    }
    ASSERT_LT(lo, hi) << g.text;
    std::string thread = start_at("step_O0", g.stops[0].pc);
    ASSERT_FALSE(thread.empty());
    std::string range = "{\"RangeStart\":" + std::to_string(lo) +
                        ",\"RangeEnd\":" + std::to_string(hi) + "}";
    ASSERT_EQ(step(thread, 12, range), "Step");
    Stop s = stop_of(thread);
    EXPECT_EQ(s.line, left->line) << describe({s}) << describe(g.stops);
    EXPECT_EQ(s.pc, left->pc);
}

// Single instructions (mode 2) from main's first call down into add and the recursion: each stop
// is the next instruction by objdump's lengths, or the branch's target, or the return address.
TEST_F(StepVsGdb, InstructionStepsFollowObjdump) {
    std::map<uint64_t, Insn> insns = objdump_insns(build_path("tests/fixtures/step_O0"));
    ASSERT_FALSE(insns.empty());
    GdbRun g = gdb_stops("step_O0", at("step_O0", "call_add"), "stepi", 0);
    ASSERT_EQ(g.stops.size(), 1u) << g.text;
    std::string thread = start_at("step_O0", g.stops[0].pc);
    ASSERT_FALSE(thread.empty());
    uint64_t at_pc = g.stops[0].pc;
    std::vector<uint64_t> returns;
    for (int i = 0; i < 80; i++) {
        auto it = insns.find(at_pc);
        ASSERT_NE(it, insns.end()) << "no instruction at " << hex(at_pc) << " (step " << i << ")";
        const Insn &ins = it->second;
        ASSERT_EQ(step(thread, 2), "Step") << "at " << hex(at_pc);
        uint64_t next = pc(thread);
        uint64_t fall = at_pc + ins.len;
        if (ins.mnemonic.rfind("call", 0) == 0) {
            EXPECT_EQ(next, ins.target) << ins.mnemonic << " at " << hex(at_pc);
            returns.push_back(fall);
        } else if (ins.mnemonic.rfind("ret", 0) == 0) {
            ASSERT_FALSE(returns.empty()) << "ret at " << hex(at_pc) << " left the start frame";
            EXPECT_EQ(next, returns.back()) << "ret at " << hex(at_pc);
            returns.pop_back();
        } else if (ins.mnemonic.rfind("jmp", 0) == 0) {
            EXPECT_EQ(next, ins.target) << "jmp at " << hex(at_pc);
        } else if (ins.mnemonic[0] == 'j') {
            EXPECT_TRUE(next == ins.target || next == fall)
                << ins.mnemonic << " at " << hex(at_pc) << " went to " << hex(next);
        } else {
            EXPECT_EQ(next, fall) << ins.mnemonic << " at " << hex(at_pc);
        }
        if (HasFailure())
            return;
        at_pc = next;
    }
}

// The first call of getppid goes through its lazy PLT slot into the loader's resolver. With
// StepIntoHidden the line step ends inside the loader; without it the PLT and the loader are run
// through and the step ends outside both (divergence 2: in getppid itself).
TEST_F(StepVsGdb, StepIntoHiddenStopsInLoaderOnLazyCall) {
    GdbRun g = gdb_stops("step_O0", at("step_O0", "call_lazy"), "step", 1);
    ASSERT_EQ(g.stops.size(), 2u) << g.text;
    for (bool hidden : {true, false}) {
        SCOPED_TRACE(hidden ? "StepIntoHidden true" : "StepIntoHidden false");
        std::string thread = start_at("step_O0", g.stops[0].pc);
        ASSERT_FALSE(thread.empty());
        pid_t pid = atoi(thread.c_str() + 1);
        ASSERT_EQ(step(thread, 4, std::string("{\"StepIntoHidden\":") +
                                      (hidden ? "true" : "false") + "}"),
                  "Step");
        uint64_t at_pc = pc(thread);
        EXPECT_EQ(in_loader(pid, at_pc), hidden) << hex(at_pc);
        if (!hidden) {
            // gdb names the function it stepped into (or is back in main when it stepped over).
            Reply sym = client_.call("Symbols", "findByAddr",
                                     {json_quote(thread), std::to_string(at_pc)});
            std::string name;
            if (err_of(sym.fields[0]) == 0) {
                Json found = sym.json(1);
                const std::string id = found.kind == Json::Array ? found[0].text : found.text;
                Reply ctx = client_.call("Symbols", "getContext", {json_quote(id)});
                name = ctx.json(1)["Name"].text;
            }
            EXPECT_NE(name.find("getppid"), std::string::npos)
                << hex(at_pc) << " " << name << "; gdb:\n" << describe(g.stops);
        }
    }
}

// Start with StopAtMain stops at the address of gdb's `break main`.
TEST_F(StepVsGdb, StopAtMainStopsWhereGdbBreaksAtMain) {
    for (const char *fixture : {"step_O0", "step_O2"}) {
        SCOPED_TRACE(fixture);
        GdbRun g = gdb_stops(fixture, "main", "stepi", 0);
        ASSERT_EQ(g.stops.size(), 1u) << g.text;
        std::string path = build_path(std::string("tests/fixtures/") + fixture);
        Reply r = client_.call("ProcessesV1", "start",
                               {json_quote(""), json_quote(path), "[" + json_quote(path) + "]",
                                "null", "{\"Attach\":true,\"StopAtEntry\":false,\"StopAtMain\":true}"});
        ASSERT_TRUE(r.ok() && err_of(r.fields[0]) == 0) << r.describe();
        std::string id = r.json(1)["ID"].text;
        ASSERT_FALSE(id.empty());
        started_.push_back(id);
        std::string thread = id + "." + id.substr(1);
        Event e;
        ASSERT_TRUE(qrx_test::wait_thread_suspended(client_, thread, &e, Clock::now() + kWait));
        // Divergence 3: at -O2 the line agrees, the address need not.
        Stop s = stop_of(thread);
        EXPECT_EQ(s.line, g.stops[0].line) << describe({s}) << describe(g.stops);
        if (std::string(fixture) == "step_O0") {
            EXPECT_EQ(s.pc, g.stops[0].pc) << e.describe();
        }
    }
}

} // namespace
} // namespace steptest
