// End-to-end tests of the Profiler service and the stack-sampling profiler on profiler_prog, whose
// middle() calls hot() nine times for every call of cold(): the decoded "Data" words against the
// fixture's symbols (nm -S, the program is not position independent) and callers (addr2line -f),
// the per-channel configurations, what discards samples, bad arguments, and threads that exit
// while their stack walks are posted.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/services/debug/memory_test_support.h"

namespace memtest {
namespace {

constexpr int kErrJsonSyntax = 0x20002;

std::string fixture_path() {
    return qrx_test::build_path("tests/fixtures/profiler_prog");
}

// One record of "Data".
struct Record {
    uint64_t count = 0;
    uint64_t pc = 0;
    std::vector<uint64_t> callers;
};

// The records of one stack-sampling value; false with *why when the value is malformed.
bool decode(const Json &v, std::vector<Record> *out, std::string *why) {
    if (v["Format"].text != "StackTraces" || v.names()[0] != "Format") {
        *why = "no leading Format StackTraces";
        return false;
    }
    if (!v.has("Data"))
        return !v.has("AddrSize") || (*why = "AddrSize without Data", false);
    if (v["AddrSize"].as_uint() != 8 ||
        v.names() != std::vector<std::string>{"Format", "AddrSize", "Data"}) {
        *why = "AddrSize or member order";
        return false;
    }
    std::string b = v["Data"].bytes();
    if (b.empty() || b.size() % 8 != 0) {
        *why = "Data of " + std::to_string(b.size()) + " bytes";
        return false;
    }
    std::vector<uint64_t> w(b.size() / 8);
    for (size_t i = 0; i < w.size(); i++) {
        for (int k = 7; k >= 0; k--)
            w[i] = (w[i] << 8) | static_cast<uint8_t>(b[i * 8 + k]);
    }
    for (size_t i = 0; i < w.size();) {
        if (w.size() - i < 3 || w[i] == 0 || w[i + 1] == 0 || w[i + 1] - 1 > w.size() - i - 3) {
            *why = "bad record at word " + std::to_string(i);
            return false;
        }
        Record r;
        r.count = w[i];
        r.pc = w[i + 2];
        r.callers.assign(w.begin() + static_cast<long>(i + 3),
                         w.begin() + static_cast<long>(i + 2 + w[i + 1]));
        i += 2 + w[i + 1];
        out->push_back(r);
    }
    // Records come by PC bucket, one per distinct (PC, stack) within a read.
    std::set<std::pair<uint64_t, std::vector<uint64_t>>> seen;
    for (size_t k = 0; k < out->size(); k++) {
        const Record &r = (*out)[k];
        if (k > 0 && ((*out)[k - 1].pc >> 4) % 511 > (r.pc >> 4) % 511) {
            *why = "record " + std::to_string(k) + " out of bucket order";
            return false;
        }
        if (!seen.insert({r.pc, r.callers}).second) {
            *why = "record " + std::to_string(k) + " repeats a PC and stack";
            return false;
        }
    }
    return true;
}

uint64_t total(const std::vector<Record> &rs) {
    uint64_t n = 0;
    for (const Record &r : rs)
        n += r.count;
    return n;
}

// Functions of the fixture from nm -S: name -> [start, end).
std::map<std::string, std::pair<uint64_t, uint64_t>> fixture_symbols() {
    qrx_test::ChildResult r = qrx_test::run_child("/usr/bin/nm", {"nm", "-S", fixture_path()}, "",
                                                  std::chrono::seconds(30));
    std::map<std::string, std::pair<uint64_t, uint64_t>> syms;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string addr, size, type, name;
        if (!(w >> addr >> size >> type >> name) || (type != "T" && type != "t"))
            continue;
        uint64_t a = strtoull(addr.c_str(), nullptr, 16);
        syms[name] = {a, a + strtoull(size.c_str(), nullptr, 16)};
    }
    return syms;
}

// addr2line -f's function name of every address.
std::map<uint64_t, std::string> addr2line_functions(const std::set<uint64_t> &addrs) {
    std::vector<std::string> argv = {"addr2line", "-f", "-e", fixture_path()};
    for (uint64_t a : addrs) {
        char b[32];
        snprintf(b, sizeof(b), "%#llx", static_cast<unsigned long long>(a));
        argv.push_back(b);
    }
    qrx_test::ChildResult r =
        qrx_test::run_child("/usr/bin/addr2line", argv, "", std::chrono::seconds(30));
    std::map<uint64_t, std::string> names;
    std::istringstream in(r.out);
    for (uint64_t a : addrs) {
        std::string fn, where;
        std::getline(in, fn);
        std::getline(in, where);
        names[a] = fn;
    }
    return names;
}

class ProfilerTest : public AgentTest {
  protected:
    // A copy of the fixture in that mode, attached and intercepted.
    Debuggee *started(const std::string &mode) {
        debuggees_.push_back(std::make_unique<Debuggee>());
        Debuggee *d = debuggees_.back().get();
        if (!d->proc.start(fixture_path(), {"profiler_prog", mode})) {
            ADD_FAILURE() << d->proc.describe();
            return nullptr;
        }
        std::string rest;
        if (!d->proc.wait_line("READY ", &rest, Clock::now() + kWait)) {
            ADD_FAILURE() << d->proc.describe();
            return nullptr;
        }
        d->pid = atoi(rest.c_str());
        return attach(d) ? d : nullptr;
    }
    static Reply configure(ProtocolClient &c, const std::string &id, const std::string &params) {
        return c.call("Profiler", "configure", {json_quote(id), params});
    }
    // The records of the one instance of c's configuration of id.
    static std::vector<Record> read(ProtocolClient &c, const std::string &id) {
        Reply r = c.call("Profiler", "read", {json_quote(id)});
        std::vector<Record> recs;
        EXPECT_EQ(err_of(r.fields.at(0)), 0) << r.describe();
        Json a = r.json(1);
        EXPECT_EQ(a.items.size(), 1u) << r.describe();
        if (a.items.size() == 1) {
            std::string why;
            EXPECT_TRUE(decode(a.items[0], &recs, &why)) << why << ": " << r.describe();
        }
        return recs;
    }
    // Reads until at least n samples have come; what was read.
    static std::vector<Record> collect(ProtocolClient &c, const std::string &id, uint64_t n) {
        std::vector<Record> all;
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (total(all) < n && Clock::now() < deadline && !::testing::Test::HasFailure()) {
            std::vector<Record> r = read(c, id);
            all.insert(all.end(), r.begin(), r.end());
            if (r.empty())
                usleep(20000);
        }
        EXPECT_GE(total(all), n) << "samples did not come";
        return all;
    }
    void suspend(const std::string &id, const std::string &thread) {
        drop_events("RunControl", "contextSuspended");
        Reply r = client_.call("RunControl", "suspend", {json_quote(id)});
        ASSERT_EQ(err_of(r.fields.at(0)), 0) << r.describe();
        ASSERT_TRUE(wait_suspended(thread));
    }
};

TEST_F(ProfilerTest, CapabilitiesAndContextErrors) {
    Debuggee *d = started("split");
    ASSERT_NE(d, nullptr);
    struct Case {
        const char *command;
        std::string id;
        int error;
        const char *result;
    };
    const Case cases[] = {
        {"getCapabilities", d->thread_id(), 0, R"({"StackTraces":{}})"},
        {"getCapabilities", "P999999999.1", kErrInvContext, "{}"},
        {"read", "P999999999.1", kErrInvContext, "null"},
        // Nothing configured by this channel.
        {"read", d->thread_id(), 0, "[]"},
    };
    for (const Case &c : cases) {
        Reply r = client_.call("Profiler", c.command, {json_quote(c.id)});
        ASSERT_EQ(r.fields.size(), 2u) << r.describe();
        EXPECT_EQ(err_of(r.fields[0]), c.error) << c.command << " " << c.id;
        EXPECT_EQ(r.fields[1], c.result) << c.command << " " << c.id;
    }
    // A configuration of a context that does not exist is accepted and kept.
    Reply r = configure(client_, "P999999999.1", R"({"FrameCnt":1})");
    ASSERT_EQ(r.fields.size(), 1u) << r.describe();
    EXPECT_EQ(err_of(r.fields[0]), 0) << r.describe();
    EXPECT_EQ(configure(client_, "P999999999.1", "{}").error(0), 0);
}

// FrameCnt 1: records of three words whose PCs, mapped to the fixture's functions, give hot() at
// least 80% of the samples of a 9:1 split.
TEST_F(ProfilerTest, PcSamplesFollowTheCpuSplit) {
    Debuggee *d = started("split");
    ASSERT_NE(d, nullptr);
    auto syms = fixture_symbols();
    ASSERT_TRUE(syms.count("hot") && syms.count("cold") && syms.count("middle"));
    ASSERT_EQ(configure(client_, d->thread_id(), R"({"FrameCnt":1})").error(0), 0);
    resume(d->thread_id());
    std::vector<Record> recs = collect(client_, d->thread_id(), 100);
    std::map<std::string, uint64_t> per_function;
    for (const Record &r : recs) {
        EXPECT_TRUE(r.callers.empty());
        std::string fn = "?";
        for (const auto &[name, range] : syms) {
            if (r.pc >= range.first && r.pc < range.second)
                fn = name;
        }
        per_function[fn] += r.count;
    }
    uint64_t n = total(recs);
    std::string seen;
    for (const auto &[fn, cnt] : per_function)
        seen += fn + ":" + std::to_string(cnt) + " ";
    EXPECT_GE(per_function["hot"] * 100, n * 80) << seen;
    EXPECT_GT(per_function["cold"], 0u) << seen;
    EXPECT_EQ(per_function["hot"] + per_function["cold"] + per_function["middle"], n) << seen;
}

// FrameCnt >= 2: each record's callers follow the fixture's calls as addr2line names them, and
// at most FrameCnt - 1 callers come; a FrameCnt far beyond any stack gives the whole stack.
TEST_F(ProfilerTest, CallersMatchAddr2line) {
    Debuggee *d = started("split");
    ASSERT_NE(d, nullptr);
    resume(d->thread_id());
    const std::map<std::string, std::set<std::string>> caller_of = {
        {"hot", {"middle"}}, {"cold", {"middle"}}, {"middle", {"outer"}}, {"outer", {"main"}}};
    for (const char *frame_cnt : {"4", "4294967295"}) {
        SCOPED_TRACE(frame_cnt);
        ASSERT_EQ(
            configure(client_, d->thread_id(), std::string("{\"FrameCnt\":") + frame_cnt + "}")
                .error(0),
            0);
        std::vector<Record> recs = collect(client_, d->thread_id(), 20);
        std::set<uint64_t> addrs;
        for (const Record &r : recs) {
            addrs.insert(r.pc);
            addrs.insert(r.callers.begin(), r.callers.end());
        }
        std::map<uint64_t, std::string> fn = addr2line_functions(addrs);
        for (const Record &r : recs) {
            if (std::string(frame_cnt) == "4")
                EXPECT_EQ(r.callers.size(), 3u);
            else
                EXPECT_TRUE(r.callers.size() >= 4 && r.callers.size() <= 1000) << r.callers.size();
            std::vector<std::string> chain = {fn[r.pc]};
            for (uint64_t a : r.callers)
                chain.push_back(fn[a]);
            std::string text;
            for (const std::string &s : chain)
                text += s + " ";
            for (size_t i = 0; i + 1 < chain.size() && chain[i] != "main"; i++) {
                auto it = caller_of.find(chain[i]);
                ASSERT_NE(it, caller_of.end()) << text;
                EXPECT_TRUE(it->second.count(chain[i + 1])) << text;
            }
        }
    }
}

// Samples go by read, by reconfiguration and by a FrameCnt of 0; every channel has its own.
TEST_F(ProfilerTest, ChannelsKeepSeparateSamplesUntilReadOrReconfigured) {
    Debuggee *d = started("split");
    ASSERT_NE(d, nullptr);
    const std::string t = d->thread_id();
    ProtocolClient other;
    ASSERT_TRUE(other.connect(agent_->port()));
    ASSERT_EQ(configure(client_, t, R"({"FrameCnt":1})").error(0), 0);
    ASSERT_EQ(configure(other, t, R"({"FrameCnt":1})").error(0), 0);
    resume(t);
    // Both samplers are sampled at the same stops: once the other channel has read samples, this
    // one holds samples too, which the other's reads left alone.
    collect(other, t, 3);
    ASSERT_NO_FATAL_FAILURE(suspend(d->process_id(), t));
    EXPECT_FALSE(read(client_, t).empty());
    // A read right after a read, with the thread stopped, has no samples: no AddrSize, no Data.
    Reply again = client_.call("Profiler", "read", {json_quote(t)});
    EXPECT_EQ(again.fields.at(1), R"([{"Format":"StackTraces"}])") << again.describe();

    resume(t);
    collect(client_, t, 3);
    ASSERT_NO_FATAL_FAILURE(suspend(d->process_id(), t));
    // The other channel has samples now; configuring again discards them.
    ASSERT_EQ(configure(other, t, R"({"FrameCnt":1,"Extra":[1,2]})").error(0), 0);
    EXPECT_TRUE(read(other, t).empty());

    // {} removes the configuration; a configuration without FrameCnt has no sampler.
    ASSERT_EQ(configure(other, t, "{}").error(0), 0);
    EXPECT_EQ(other.call("Profiler", "read", {json_quote(t)}).fields.at(1), "[]");
    ASSERT_EQ(configure(client_, t, R"({"MaxSamples":10})").error(0), 0);
    EXPECT_EQ(client_.call("Profiler", "read", {json_quote(t)}).fields.at(1), "[]");
    other.close();
}

// Bad arguments end the command with a syntax error and close the channel, which drops its
// configurations, with stack walks possibly in flight; the agent and other channels go on.
TEST_F(ProfilerTest, BadArgumentsCloseOnlyTheirChannel) {
    Debuggee *d = started("split");
    ASSERT_NE(d, nullptr);
    const std::string t = d->thread_id();
    resume(t);
    struct Case {
        const char *command;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"getCapabilities", {json_quote(t), "1"}}, // no end of message
        {"read", {json_quote(t), "1"}},
        {"configure", {json_quote(t), R"({"FrameCnt":1})", "1"}},
        {"configure", {json_quote(t)}},                        // no parameter object
        {"configure", {json_quote(t), R"({"FrameCnt":"4"})"}}, // not a number
        {"configure", {json_quote(t), R"({"FrameCnt":1.5})"}}, // more after the number
        {"configure", {json_quote(t), R"({"MaxSamples":true})"}},
        {"configure", {json_quote(t), R"([1])"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.back());
        ProtocolClient bad;
        ASSERT_TRUE(bad.connect(agent_->port()));
        ASSERT_EQ(configure(bad, t, R"({"FrameCnt":8})").error(0), 0);
        collect(bad, t, 1);
        std::string token = bad.send("Profiler", c.command, c.args);
        Reply r = bad.reply(token, Clock::now() + std::chrono::seconds(5));
        EXPECT_TRUE(!r.ok() || r.error(0) == kErrJsonSyntax) << r.describe();
        EXPECT_TRUE(bad.wait_closed());
    }
    ASSERT_EQ(configure(client_, t, R"({"FrameCnt":2})").error(0), 0);
    EXPECT_FALSE(collect(client_, t, 2).empty());
}

// Threads that are sampled with stack walks exit one after another: configurations made before
// the threads exist apply when they appear, and a walk posted for a thread that then exits ends
// without stopping anything (under ASan: without touching freed memory). The main thread still
// being sampled afterwards shows that no walk kept its run-control lock: a lock left held would
// keep every stopped thread stopped.
TEST_F(ProfilerTest, ThreadsExitingWhileTheirWalksArePosted) {
    Debuggee *d = started("churn");
    ASSERT_NE(d, nullptr);
    // Thread IDs come from the kernel's pid counter: configure the next few hundred.
    for (int k = 1; k <= 400; k++) {
        std::string id = d->process_id() + "." + std::to_string(d->pid + k);
        ASSERT_EQ(configure(client_, id, R"({"FrameCnt":4})").error(0), 0);
    }
    ASSERT_EQ(configure(client_, d->thread_id(), R"({"FrameCnt":4})").error(0), 0);
    Reply r = client_.call("RunControl", "resume", {json_quote(d->process_id()), "0", "1"});
    ASSERT_EQ(err_of(r.fields.at(0)), 0) << r.describe();
    int removed = 0;
    Event e;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (removed < 15 && client_.wait_event("RunControl", "contextRemoved", &e, deadline)) {
        if (e.fields.at(0).find(d->process_id() + ".") != std::string::npos)
            removed++;
    }
    EXPECT_GE(removed, 15);
    EXPECT_FALSE(collect(client_, d->thread_id(), 2).empty());
    EXPECT_TRUE(agent_->process().running());
}

} // namespace
} // namespace memtest
