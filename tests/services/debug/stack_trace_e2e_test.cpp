// End-to-end tests of the StackTrace service on the stack_prog fixtures (-O0 and -O2, with and
// without frame pointers), stopped in pause() inside a signal handler that sits above kill, a
// qsort comparator, qsort and a recursion: the frames of getChildren, getChildrenRange and
// getContext against gdb's on the same process once the agent has detached, the error forms, the
// range bounds and the rebuild after a register write.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/services/debug/memory_test_support.h"

namespace memtest {
namespace {

// One frame as both sides see it.
struct FrameView {
    uint64_t ip = 0;
    uint64_t fp = 0;
    bool inlined = false;
};

// gdb's frames of a process, innermost first: pc, "frame at" of `info frame`, inline flag. The
// frames gdb makes up for tail calls from call-site information are no frames of the stack and
// are left out; the outermost frame's "frame at" is 0 where gdb finds no caller.
std::vector<FrameView> gdb_frames(pid_t pid, std::string *text) {
    std::string script = "/tmp/qrx_stack_gdb_" + std::to_string(getpid()) + ".py";
    {
        std::ofstream s(script);
        s << "import re\n"
             "f = gdb.newest_frame()\n"
             "while f is not None:\n"
             "    if f.type() == gdb.TAILCALL_FRAME:\n"
             "        f = f.older()\n"
             "        continue\n"
             "    f.select()\n"
             "    t = gdb.execute('info frame', to_string=True)\n"
             "    m = re.search(r'frame at (0x[0-9a-f]+)', t)\n"
             "    print('FRAME %x %s %d' % (f.pc(), m.group(1) if m else '0',\n"
             "          1 if f.type() == gdb.INLINE_FRAME else 0))\n"
             "    f = f.older()\n";
    }
    qrx_test::ChildResult r =
        qrx_test::run_child("/usr/bin/gdb",
                            {"gdb", "-batch", "-nx", "-ex", "set backtrace past-main on", "-p",
                             std::to_string(pid), "-x", script},
                            "", std::chrono::seconds(120));
    unlink(script.c_str());
    *text = r.out;
    std::vector<FrameView> frames;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("FRAME ", 0) != 0)
            continue;
        std::istringstream w(line.substr(6));
        std::string ip, fp;
        int inl = 0;
        w >> ip >> fp >> inl;
        frames.push_back(FrameView{strtoull(ip.c_str(), nullptr, 16),
                                   strtoull(fp.c_str(), nullptr, 16), inl != 0});
    }
    return frames;
}

std::string hex(uint64_t v) {
    char b[32];
    snprintf(b, sizeof(b), "%#llx", static_cast<unsigned long long>(v));
    return b;
}

std::string describe(const std::vector<FrameView> &v) {
    std::string s;
    for (const FrameView &f : v)
        s += "  ip " + hex(f.ip) + " fp " + hex(f.fp) + (f.inlined ? " inlined" : "") + "\n";
    return s;
}

class StackTraceTest : public AgentTest {
  protected:
    // A copy of the fixture variant, waiting in pause() inside its handler, attached.
    Debuggee *stopped_in_pause(const std::string &variant) {
        debuggees_.push_back(std::make_unique<Debuggee>());
        Debuggee *d = debuggees_.back().get();
        std::string path = qrx_test::build_path("tests/fixtures/stack_prog_" + variant);
        if (!d->proc.start(path, {"stack_prog"})) {
            ADD_FAILURE() << d->proc.describe();
            return nullptr;
        }
        std::string rest;
        if (!d->proc.wait_line("READY ", &rest, Clock::now() + kWait)) {
            ADD_FAILURE() << d->proc.describe();
            return nullptr;
        }
        d->pid = atoi(rest.c_str());
        // pause is system call 34: the first field of /proc/<pid>/syscall while it waits there.
        std::string sc = "/proc/" + std::to_string(d->pid) + "/syscall";
        if (!eventually([&] { return slurp(sc).rfind("34 ", 0) == 0; })) {
            ADD_FAILURE() << "not in pause: " << slurp(sc);
            return nullptr;
        }
        return attach(d) ? d : nullptr;
    }
    Reply children(const std::string &id) {
        return client_.call("StackTrace", "getChildren", {json_quote(id)});
    }
    Reply range(const std::string &id, const std::string &start, const std::string &end) {
        return client_.call("StackTrace", "getChildrenRange", {json_quote(id), start, end});
    }
    Reply contexts(const std::vector<std::string> &ids) {
        std::string a = "[";
        for (size_t i = 0; i < ids.size(); i++)
            a += (i > 0 ? "," : "") + json_quote(ids[i]);
        return client_.call("StackTrace", "getContext", {a + "]"});
    }
    // Name -> RegisterID of the rows Registers lists for a thread or a FrameID.
    std::map<std::string, std::string> register_ids(const std::string &id) {
        std::map<std::string, std::string> by_name;
        Reply rows = client_.call("Registers", "getChildren", {json_quote(id)});
        EXPECT_EQ(err_of(rows.fields[0]), 0) << rows.describe();
        for (const Json &k : rows.json(1).items) {
            Reply c = client_.call("Registers", "getContext", {json_quote(k.text)});
            by_name[c.json(1)["Name"].text] = k.text;
        }
        return by_name;
    }
    // The 8 bytes of a register ("" when it cannot be read).
    std::string register_bytes(const std::string &reg_id) {
        Reply g = client_.call("Registers", "get", {json_quote(reg_id)});
        EXPECT_EQ(err_of(g.fields[0]), 0) << g.describe();
        std::string b = g.json(1).bytes();
        return b.size() == 8 ? b : "";
    }
    static uint64_t le_value(const std::string &b) {
        uint64_t v = 0;
        for (size_t i = b.size(); i-- > 0;)
            v = v << 8 | static_cast<unsigned char>(b[i]);
        return v;
    }
    static std::vector<std::string> texts(const Json &array) {
        std::vector<std::string> v;
        for (const Json &j : array.items)
            v.push_back(j.text);
        return v;
    }
    // The frame objects of every frame of the thread, innermost first.
    std::vector<Json> frame_objects(const std::string &thread) {
        Reply r = children(thread);
        EXPECT_EQ(err_of(r.fields[0]), 0) << r.describe();
        std::vector<std::string> ids = texts(r.json(1));
        std::vector<std::string> inner_first(ids.rbegin(), ids.rend());
        Reply c = contexts(inner_first);
        EXPECT_EQ(c.fields.size(), 2u) << c.describe();
        EXPECT_EQ(err_of(c.fields[1]), 0) << c.describe();
        return c.json(0).items;
    }
};

// Members of a frame object in the order the service writes them.
const std::vector<std::string> kMemberOrder = {
    "ID", "ParentID", "ProcessID", "Index",    "Level", "TopFrame", "Walk",
    "FP", "Inlined",  "FuncID",    "CodeArea", "IP",    "RP"};

bool in_order(const std::vector<std::string> &names) {
    size_t at = 0;
    for (const std::string &n : names) {
        while (at < kMemberOrder.size() && kMemberOrder[at] != n)
            at++;
        if (at == kMemberOrder.size())
            return false;
    }
    return true;
}

class StackTraceVariantTest : public StackTraceTest,
                              public ::testing::WithParamInterface<const char *> {};

// The three commands agree with each other and, once the agent has detached, with gdb: the
// program counters, the frame addresses and which frames are inlined.
TEST_P(StackTraceVariantTest, FramesEqualGdb) {
    Debuggee *d = stopped_in_pause(GetParam());
    ASSERT_NE(d, nullptr);
    std::string thread = d->thread_id();
    std::vector<Json> objs = frame_objects(thread);
    std::string listing;
    for (const Json &o : objs) {
        for (size_t k = 0; k < o.keys.size(); k++)
            listing +=
                o.keys[k] + "=" +
                (o.values[k].kind == Json::Number ? hex(o.values[k].as_uint()) : o.values[k].text) +
                " ";
        listing += "\n";
    }
    ASSERT_GT(objs.size(), 10u) << listing;

    Reply all = range(thread, "0", "100000");
    ASSERT_EQ(err_of(all.fields[0]), 0) << all.describe();
    std::vector<std::string> ids = texts(all.json(1));
    ASSERT_EQ(ids.size(), objs.size());
    std::vector<FrameView> ours;
    for (size_t i = 0; i < objs.size(); i++) {
        const Json &o = objs[i];
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(o["ID"].text, ids[i]);
        EXPECT_EQ(o["ParentID"].text, thread);
        EXPECT_EQ(o["ProcessID"].text, d->process_id());
        EXPECT_EQ(o["Index"].as_int(), static_cast<int64_t>(i));
        EXPECT_TRUE(in_order(o.names()));
        EXPECT_EQ(o.has("TopFrame"), i == 0);
        if (o.has("Level")) {
            EXPECT_EQ(o["Level"].as_int(), static_cast<int64_t>(objs.size() - i - 1));
        }
        if (i + 1 < objs.size()) {
            EXPECT_EQ(o["RP"].as_uint(), objs[i + 1]["IP"].as_uint());
        } else {
            EXPECT_FALSE(o.has("RP"));
        }
        if (o.has("Inlined")) {
            // An inlined frame is followed by its callers in the same physical frame.
            ASSERT_LT(i + static_cast<size_t>(o["Inlined"].as_int()), objs.size());
            const Json &next = objs[i + 1];
            EXPECT_EQ(next["FP"].as_uint(), o["FP"].as_uint());
            EXPECT_EQ(next["Inlined"].as_int(), o["Inlined"].as_int() - 1);
            EXPECT_TRUE(next.has("CodeArea"));
            EXPECT_TRUE(o.has("FuncID"));
        }
        EXPECT_TRUE(o.has("IP"));
        ours.push_back(FrameView{o["IP"].as_uint(), o["FP"].as_uint(), o.has("Inlined")});
    }

    Reply det = client_.call("RunControl", "detach", {json_quote(d->process_id())});
    ASSERT_EQ(err_of(det.fields[0]), 0) << det.describe();
    d->attached = false;
    ASSERT_TRUE(eventually([&] {
        return slurp("/proc/" + std::to_string(d->pid) + "/status").find("TracerPid:\t0\n") !=
               std::string::npos;
    }));
    std::string text;
    std::vector<FrameView> theirs = gdb_frames(d->pid, &text);
    ASSERT_FALSE(theirs.empty()) << text;
    if (theirs.size() == ours.size() && theirs.back().fp == 0)
        theirs.back().fp = ours.back().fp;
    EXPECT_EQ(describe(ours), describe(theirs)) << text << listing;
}

INSTANTIATE_TEST_SUITE_P(Variants, StackTraceVariantTest,
                         ::testing::Values("O0_fp", "O0_nofp", "O2_fp", "O2_nofp", "O0_nocfi"));

TEST_F(StackTraceTest, ErrorsLeaveNullResults) {
    Debuggee *d = stopped_in_pause("O0_fp");
    ASSERT_NE(d, nullptr);
    std::string thread = d->thread_id();
    std::vector<std::string> ids = texts(children(thread).json(1));
    ASSERT_GT(ids.size(), 2u);
    std::string top = ids.back();

    // IDs that name no thread: an empty error and null.
    for (const std::string &id : {d->process_id(), std::string("P999999999"), std::string("")}) {
        SCOPED_TRACE(id);
        for (const Reply &r : {children(id), range(id, "0", "5")}) {
            EXPECT_EQ(err_of(r.fields[0]), 0) << r.describe();
            EXPECT_TRUE(r.json(1).is_null()) << r.describe();
        }
    }

    // getContext stops at the first bad ID: the frames before it, then nulls, then the error.
    struct Case {
        std::string bad;
        int code;
    };
    const std::vector<Case> cases = {
        {"FP99999." + thread, kErrInvContext},
        {"FP16384." + thread, kErrInvContext},
        {"FP4294967297." + thread, kErrInvContext},
        {"FP-7." + thread, kErrInvContext},
        {"junk", kErrInvContext},
        {d->process_id(), kErrInvContext},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bad);
        Reply r = contexts({top, c.bad, top});
        ASSERT_EQ(r.fields.size(), 2u) << r.describe();
        Json a = r.json(0);
        ASSERT_EQ(a.items.size(), 3u) << r.describe();
        EXPECT_EQ(a[0]["ID"].text, top);
        EXPECT_TRUE(a[1].is_null());
        EXPECT_TRUE(a[2].is_null());
        EXPECT_EQ(err_of(r.fields[1]), c.code) << r.describe();
    }
    Reply empty = contexts({});
    EXPECT_EQ(empty.fields[0], "[]") << empty.describe();
    EXPECT_EQ(err_of(empty.fields[1]), 0);

    // A running thread: the not-stopped error and null; stopped again, the trace is back.
    resume(thread);
    Reply run = children(thread);
    EXPECT_EQ(err_of(run.fields[0]), 0x2000e) << run.describe();
    EXPECT_TRUE(run.json(1).is_null());
    Reply run_range = range(thread, "0", "1");
    EXPECT_EQ(err_of(run_range.fields[0]), 0x2000e) << run_range.describe();
    Reply run_ctx = contexts({top});
    EXPECT_TRUE(run_ctx.json(0)[0].is_null()) << run_ctx.describe();
    EXPECT_EQ(err_of(run_ctx.fields[1]), 0x2000e) << run_ctx.describe();
    Reply s = client_.call("RunControl", "suspend", {json_quote(thread)});
    ASSERT_EQ(err_of(s.fields[0]), 0) << s.describe();
    ASSERT_TRUE(wait_suspended(thread));
    EXPECT_EQ(texts(children(thread).json(1)), ids);

    // Malformed arguments close that connection cleanly; the agent serves on.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"42"},
          std::vector<std::string>{json_quote(thread), "\"x\"", "1"},
          std::vector<std::string>{json_quote(thread), "1", "123456789012345678901234567890"}}) {
        ProtocolClient bad;
        ASSERT_TRUE(bad.connect(agent_->port()));
        bad.send("StackTrace", args.size() == 1 ? "getChildren" : "getChildrenRange", args);
        EXPECT_TRUE(bad.wait_closed());
    }
    EXPECT_EQ(texts(children(thread).json(1)), ids);
}

// getChildrenRange counts from the top frame and answers whatever bounds a client sends: a
// start before the top frame begins there, an end past the last frame stops there, a range that
// ends before it starts is empty, and no bound overflows.
TEST_F(StackTraceTest, RangesAreClampedToTheTrace) {
    Debuggee *d = stopped_in_pause("O0_fp");
    ASSERT_NE(d, nullptr);
    std::string thread = d->thread_id();
    std::vector<std::string> outer_first = texts(children(thread).json(1));
    std::vector<std::string> all(outer_first.rbegin(), outer_first.rend());
    const int64_t n = static_cast<int64_t>(all.size());
    ASSERT_GT(n, 3);
    auto slice = [&](int64_t lo, int64_t hi) {
        std::vector<std::string> v;
        for (int64_t i = lo < 0 ? 0 : lo; i <= hi && i < n; i++)
            v.push_back(all[static_cast<size_t>(i)]);
        return v;
    };
    struct Case {
        std::string start, end;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"0", "0", slice(0, 0)},
        {"1", "2", slice(1, 2)},
        {"-5", "1", slice(0, 1)},
        {"2", "1", {}},
        {std::to_string(n), std::to_string(n + 5), {}},
        {"0", "2147483647", all},
        {"0", "9223372036854775807", all},
        {"-9223372036854775808", "9223372036854775807", all},
        {"9223372036854775807", "9223372036854775807", {}},
        {"-9223372036854775808", "-9223372036854775808", {}},
        {"-3", "-1", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.start + " " + c.end);
        Reply r = range(thread, c.start, c.end);
        ASSERT_EQ(err_of(r.fields[0]), 0) << r.describe();
        EXPECT_EQ(texts(r.json(1)), c.want);
    }
}

// A register write drops the trace: the next query unwinds from the new value.
TEST_F(StackTraceTest, RegisterWriteRebuildsTheTrace) {
    Debuggee *d = stopped_in_pause("O0_fp");
    ASSERT_NE(d, nullptr);
    std::string thread = d->thread_id();
    std::vector<Json> before = frame_objects(thread);
    ASSERT_GT(before.size(), 2u);
    uint64_t fp0 = before[0]["FP"].as_uint();
    ASSERT_NE(fp0, 0u);

    std::string rsp_id = register_ids(thread)["rsp"];
    ASSERT_FALSE(rsp_id.empty());
    std::string rsp = register_bytes(rsp_id);
    ASSERT_EQ(rsp.size(), 8u);
    uint64_t v = le_value(rsp);
    std::string moved(8, '\0');
    for (int i = 0; i < 8; i++)
        moved[i] = static_cast<char>((v + 8) >> (8 * i));
    Reply s = client_.call("Registers", "set", {json_quote(rsp_id), json_base64(moved)});
    ASSERT_EQ(err_of(s.fields[0]), 0) << s.describe();
    std::vector<Json> after = frame_objects(thread);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0]["FP"].as_uint(), fp0 + 8);
    s = client_.call("Registers", "set", {json_quote(rsp_id), json_base64(rsp)});
    ASSERT_EQ(err_of(s.fields[0]), 0) << s.describe();
    std::vector<Json> again = frame_objects(thread);
    ASSERT_EQ(again.size(), before.size());
    EXPECT_EQ(again[0]["FP"].as_uint(), fp0);
}

// The Registers service reads caller frames through the frame functions: the rows of a caller
// frame are those its unwinding recovered, its PC is the frame's "IP", and a frame past the
// trace is "No such stack frame".
TEST_F(StackTraceTest, RegistersReadCallerFrames) {
    Debuggee *d = stopped_in_pause("O0_fp");
    ASSERT_NE(d, nullptr);
    std::string thread = d->thread_id();
    std::vector<Json> frames = frame_objects(thread);
    ASSERT_GT(frames.size(), 8u);
    for (size_t n : {size_t{1}, size_t{6}, frames.size() - 1}) {
        SCOPED_TRACE("frame " + std::to_string(n));
        std::string fid = frames[n]["ID"].text;
        std::map<std::string, std::string> by_name = register_ids(fid);
        ASSERT_TRUE(by_name.count("rip") && by_name.count("rsp"));
        // Only what unwinding recovered: no vector registers in a caller frame.
        EXPECT_EQ(by_name.count("xmm0"), 0u);
        std::string b = register_bytes(by_name["rip"]);
        ASSERT_EQ(b.size(), 8u);
        uint64_t v = le_value(b);
        EXPECT_EQ(v, frames[n]["IP"].as_uint());
    }
    for (const std::string &bad : {"FP" + std::to_string(frames.size()) + "." + thread,
                                   "FP16384." + thread, "FP99999." + thread}) {
        SCOPED_TRACE(bad);
        Reply r = client_.call("Registers", "getChildren", {json_quote(bad)});
        EXPECT_EQ(err_of(r.fields[0]), kErrInvContext) << r.describe();
    }
}

// A frame-pointer chain that points at itself repeats one frame with the same frame address and
// registers: the walk ends there, complete, instead of filling the trace to its limit.
TEST_F(StackTraceTest, EndlessUnwindingLoopEndsTheTrace) {
    Debuggee *d = stopped_in_pause("O0_nocfi");
    ASSERT_NE(d, nullptr);
    std::string thread = d->thread_id();
    std::vector<Json> before = frame_objects(thread);
    ASSERT_GT(before.size(), 8u);
    // The caller frame's rbp is waiter's frame base, which holds handler's saved rbp.
    std::string rbp = register_bytes(register_ids(before[1]["ID"].text)["rbp"]);
    ASSERT_EQ(rbp.size(), 8u);
    uint64_t base = le_value(rbp);
    Reply w = mem_set(d->process_id(), base, rbp);
    ASSERT_EQ(err_of(w.fields[0]), 0) << w.describe();
    // Memory writes keep the trace; a resume drops it.
    resume(thread);
    Reply s = client_.call("RunControl", "suspend", {json_quote(thread)});
    ASSERT_EQ(err_of(s.fields[0]), 0) << s.describe();
    ASSERT_TRUE(wait_suspended(thread));
    Reply r = range(thread, "0", "100000");
    ASSERT_EQ(err_of(r.fields[0]), 0) << r.describe();
    std::vector<std::string> ids = texts(r.json(1));
    ASSERT_GE(ids.size(), 3u);
    EXPECT_LT(ids.size(), 8u);
    Reply last = contexts({ids.back()});
    EXPECT_EQ(last.json(0)[0]["Level"].as_int(), 0) << last.describe();
    EXPECT_EQ(last.json(0)[0]["IP"].as_uint(), before[2]["IP"].as_uint()) << last.describe();
}

} // namespace
} // namespace memtest
