// Path-map rules: the canonical file-name form, matching and joining of rules, the mode-2 host
// and file tests, the agent's own rule API with its listeners, and the "PathMap" service over
// the protocol between the real agent and two typed clients.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "framework/context.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "services/symbols/path_map_service.h"
#include "tests/support/channel_pair.h"
#include "tests/support/protocol_client.h"

namespace {

using qrx_test::AgentUnderTest;
using qrx_test::Clock;
using qrx_test::Event;
using qrx_test::Json;
using qrx_test::json_quote;
using qrx_test::ProtocolClient;
using qrx_test::Reply;

// An attribute list of the agent's own rule API from (name, raw JSON) pairs; loc_ heap.
struct Attrs {
    PathMapRuleAttribute *head = nullptr;
    Attrs(std::initializer_list<std::pair<const char *, std::string>> items) {
        PathMapRuleAttribute **tail = &head;
        for (const auto &[name, value] : items) {
            auto *a =
                static_cast<PathMapRuleAttribute *>(loc_alloc_zero(sizeof(PathMapRuleAttribute)));
            a->name = loc_strdup(name);
            a->value = loc_strdup(value.c_str());
            *tail = a;
            tail = &a->next;
        }
    }
    ~Attrs() {
        while (head != nullptr) {
            PathMapRuleAttribute *n = head->next;
            loc_free(head->name);
            loc_free(head->value);
            loc_free(head);
            head = n;
        }
    }
};

PathMapRule *own_rule(const std::string &src, const std::string &dst,
                      std::initializer_list<std::pair<const char *, std::string>> more = {}) {
    Attrs a{{"Source", json_quote(src)}, {"Destination", json_quote(dst)}};
    PathMapRuleAttribute **tail = &a.head->next->next;
    Attrs extra(more);
    *tail = extra.head;
    PathMapRule *r = create_path_mapping(a.head);
    *tail = nullptr;
    return r;
}

class PathMapRules : public ::testing::Test {
  protected:
    void TearDown() override { delete_all_path_mappings(); }
};

TEST(PathMapCanonic, Table) {
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"C:\\Work\\..\\src\\a.c", "C:/src/a.c"},
        {"c:/x/", "C:/x"},
        {"C:/", "C:/"},
        {"//server/share", "//server/share"},
        {"///a", "//a"},
        {"./a/./b", "a/b"},
        {"/", "/"},
        {"/a//b/", "/a/b"},
        {"/a/b//", "/a/b"},
        {"a/b/../c", "a/c"},
        {"/a/b/../", "/a"},
        {"/../x", "/../x"},
        {"../../x", "../../x"},
        {"a/..", "a/.."},
        {"x:", "X:"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(canonic_path_map_file_name(c.in), c.out) << c.in;
}

TEST(PathMapCanonic, AbsolutePaths) {
    const struct {
        const char *name;
        int absolute;
    } cases[] = {
        {"/a", 1},   {"\\a", 1},  {"C:/a", 1}, {"c:\\", 1}, {"%HOME%", 1}, {"%HOME%/x", 1},
        {"", 0},     {"a/b", 0},  {"C:a", 0},  {"%HOME", 0}, {"%HO/ME%", 0}, {"%HOME%x", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_absolute_path(c.name), c.absolute) << c.name;
}

TEST_F(PathMapRules, MatchingAndJoining) {
    const struct {
        const char *src;
        const char *dst;
        const char *name;
        const char *out; // the input itself when the rule does not apply
    } cases[] = {
        {"/build", "/usr/src/proj", "/build/x/y.c", "/usr/src/proj/x/y.c"},
        {"/build", "/usr/src/proj", "/buildings/z.c", "/buildings/z.c"},
        {"/build", "/usr/src/proj/", "/build/x/y.c", "/usr/src/proj/x/y.c"},
        {"/build", "/usr/src/proj/", "/buildings/z.c", "/buildings/z.c"},
        {"/", "/usr/src/proj", "/opt/a.c", "/usr/src/proj/opt/a.c"},
        {"/", "/usr/src/proj/", "/opt/a.c", "/usr/src/proj/opt/a.c"},
        {"/build/", "/src", "/build/a.c", "/src/a.c"},
        {"/build", "/src", "/build", "/src"},
        {"C:\\build", "/src", "c:/build/a.c", "/src/a.c"},
        {"/build", "/src", "/build//./a.c", "/src/a.c"},
    };
    for (const auto &c : cases) {
        PathMapRule *r = own_rule(c.src, c.dst);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(apply_path_map(nullptr, nullptr, c.name, PATH_MAP_TO_CLIENT), c.out)
            << c.src << " -> " << c.dst << " on " << c.name;
        delete_path_mapping(r);
    }
}

TEST_F(PathMapRules, SkippedRules) {
    const std::pair<const char *, std::string> skips[][2] = {
        {{"Protocol", json_quote("http")}, {"X", "1"}},
        {{"ContextQuery", json_quote("ID=P1")}, {"X", "1"}}, // no context to satisfy it
        {{"Context", json_quote("P1")}, {"X", "1"}},         // no context to name
        {{"Destination", "null"}, {"X", "1"}},               // Destination taken away again
    };
    for (const auto &s : skips) {
        PathMapRule *r = own_rule("/b", "/d", {s[0], s[1]});
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(apply_path_map(nullptr, nullptr, "/b/a.c", PATH_MAP_TO_CLIENT), "/b/a.c")
            << s[0].first;
        delete_path_mapping(r);
    }
    PathMapRule *r = own_rule("/b", "/d", {{"Protocol", json_quote("FILE")}});
    EXPECT_STREQ(apply_path_map(nullptr, nullptr, "/b/a.c", PATH_MAP_TO_CLIENT), "/d/a.c");
    delete_path_mapping(r);
}

TEST_F(PathMapRules, ContextRules) {
    DebugContext *proc = create_context("P4711");
    proc->process = proc;
    proc->ref_count = 1;
    const struct {
        const char *name;
        std::string value;
        bool applies;
    } cases[] = {
        {"Context", json_quote("P4711"), true},
        {"Context", json_quote("P4712"), false},
        // A query that does not parse matches no context, rather than every one.
        {"ContextQuery", json_quote("ID=\"unterminated"), false},
        {"ContextQuery", json_quote("(("), false},
    };
    for (const auto &c : cases) {
        PathMapRule *r = own_rule("/b", "/d", {{c.name, c.value}});
        EXPECT_STREQ(apply_path_map(nullptr, proc, "/b/a.c", PATH_MAP_TO_CLIENT),
                     c.applies ? "/d/a.c" : "/b/a.c")
            << c.name << "=" << c.value;
        delete_path_mapping(r);
    }
    loc_free(proc);
}

class PathMapFiles : public PathMapRules {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/path_map_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(mkdir((dir_ + "/real").c_str(), 0700), 0);
        std::ofstream(dir_ + "/real/a.c") << "int a;\n";
        ASSERT_EQ(mkdir((dir_ + "/fifo").c_str(), 0700), 0);
        ASSERT_EQ(mkfifo((dir_ + "/fifo/a.c").c_str(), 0600), 0);
    }
    void TearDown() override {
        PathMapRules::TearDown();
        for (const char *p : {"/real/a.c", "/fifo/a.c"})
            unlink((dir_ + p).c_str());
        for (const char *p : {"/real", "/fifo", ""})
            rmdir((dir_ + p).c_str());
    }
    std::vector<std::string> results() {
        int cnt = 0;
        const char **names = nullptr;
        get_apply_path_map_results(&cnt, &names);
        return std::vector<std::string>(names, names + cnt);
    }
    std::string dir_;
};

TEST_F(PathMapFiles, ModeTwoKeepsOnlyRegularFiles) {
    own_rule("/build", dir_ + "/missing");
    own_rule("/build", dir_ + "/fifo"); // a FIFO would block whoever opens it
    own_rule("/build", dir_ + "/real");
    EXPECT_EQ(apply_path_map(nullptr, nullptr, "/build/a.c", PATH_MAP_TO_LOCAL),
              dir_ + "/real/a.c");
    EXPECT_EQ(results(), std::vector<std::string>{dir_ + "/real/a.c"});
    // Mode 1 keeps every name, in rule order.
    EXPECT_EQ(apply_path_map(nullptr, nullptr, "/build/a.c", PATH_MAP_TO_CLIENT),
              dir_ + "/missing/a.c");
    EXPECT_EQ(results().size(), 3u);
    // Nothing exists: the input itself and no results.
    EXPECT_STREQ(apply_path_map(nullptr, nullptr, "/build/b.c", PATH_MAP_TO_LOCAL), "/build/b.c");
    EXPECT_TRUE(results().empty());
}

TEST_F(PathMapFiles, ModeTwoHostTest) {
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
    std::string upper = host;
    for (char &ch : upper)
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    const struct {
        std::string host;
        bool applies;
    } cases[] = {{"elsewhere.invalid", false}, {upper, true}, {"", true}};
    for (const auto &c : cases) {
        PathMapRule *r = own_rule("/build", dir_ + "/real", {{"Host", json_quote(c.host)}});
        EXPECT_EQ(apply_path_map(nullptr, nullptr, "/build/a.c", PATH_MAP_TO_LOCAL),
                  c.applies ? dir_ + "/real/a.c" : "/build/a.c")
            << c.host;
        // Mode 1 has no host test.
        EXPECT_EQ(apply_path_map(nullptr, nullptr, "/build/a.c", PATH_MAP_TO_CLIENT),
                  dir_ + "/real/a.c");
        delete_path_mapping(r);
    }
}

struct Counter {
    int calls = 0;
    Channel *last = reinterpret_cast<Channel *>(1);
};

void count_change(Channel *c, void *data) {
    auto *n = static_cast<Counter *>(data);
    n->calls++;
    n->last = c;
}

PathMapEventListener counting_listener = {count_change};

TEST_F(PathMapRules, OwnRulesAndListeners) {
    Counter n;
    add_path_map_event_listener(&counting_listener, &n);
    PathMapRule *r = own_rule("/a", "/b");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(n.calls, 1);
    EXPECT_EQ(n.last, nullptr);

    // The same attributes again change nothing; a new value does.
    Attrs same{{"Source", json_quote("/a")}, {"Destination", json_quote("/b")}};
    EXPECT_EQ(change_path_mapping_attributes(r, same.head), 0);
    EXPECT_EQ(n.calls, 1);
    Attrs other{{"Destination", json_quote("/c")}, {"Source", json_quote("/a")}};
    EXPECT_EQ(change_path_mapping_attributes(r, other.head), 0);
    EXPECT_EQ(n.calls, 2);
    EXPECT_STREQ(apply_path_map(nullptr, nullptr, "/a/x", PATH_MAP_TO_CLIENT), "/c/x");
    // The rule takes the order of the new attributes.
    PathMapRuleAttribute *a = get_path_mapping_attributes(r);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->name, "Destination");

    // A decoded attribute that is not a string is refused and the rule is left as it was.
    Attrs bad{{"Source", "42"}};
    errno = 0;
    EXPECT_EQ(change_path_mapping_attributes(r, bad.head), -1);
    EXPECT_EQ(errno, ERR_JSON_SYNTAX);
    EXPECT_EQ(create_path_mapping(bad.head), nullptr);
    EXPECT_EQ(n.calls, 2);
    EXPECT_STREQ(apply_path_map(nullptr, nullptr, "/a/x", PATH_MAP_TO_CLIENT), "/c/x");

    int seen = 0;
    PathMapRule *second = own_rule("/p", "/q");
    iterate_path_map_rules(nullptr, [](PathMapRule *, void *arg) { ++*static_cast<int *>(arg); },
                           &seen);
    EXPECT_EQ(seen, 2);
    delete_path_mapping(r);
    // The rule left after the gap closed still maps.
    EXPECT_STREQ(apply_path_map(nullptr, nullptr, "/p/x", PATH_MAP_TO_CLIENT), "/q/x");
    EXPECT_STREQ(apply_path_map(nullptr, nullptr, "/a/x", PATH_MAP_TO_CLIENT), "/a/x");
    delete_path_mapping(second);
    rem_path_map_event_listener(&counting_listener);
    const int before = n.calls;
    own_rule("/x", "/y");
    EXPECT_EQ(n.calls, before);
}

// The host name that mode 2 compares is read once and kept for a second. The test renames the
// host in a UTS namespace of its own, so the machine keeps its name.
TEST_F(PathMapFiles, HostNameIsKeptForOneSecond) {
    char original[256] = {};
    ASSERT_EQ(gethostname(original, sizeof(original) - 1), 0);
    if (unshare(CLONE_NEWUTS) != 0)
        GTEST_SKIP() << "no private UTS namespace: " << strerror(errno);
    test_dispatch_init();
    auto rename = [](const char *name) { return sethostname(name, strlen(name)); };
    ASSERT_EQ(rename("qrx-alpha"), 0);
    PathMapRule *r = own_rule("/build", dir_ + "/real", {{"Host", json_quote("qrx-alpha")}});
    using Steady = std::chrono::steady_clock;
    Steady::time_point before_fill;
    auto maps = [&] {
        before_fill = Steady::now();
        return apply_path_map(nullptr, nullptr, "/build/a.c", PATH_MAP_TO_LOCAL) ==
               dir_ + "/real/a.c";
    };
    // A name read earlier may still be kept: the new one is read once that has gone.
    ASSERT_TRUE(test_run_until(maps, 5000));
    const Steady::time_point filled = before_fill;
    ASSERT_EQ(rename("qrx-beta"), 0);
    EXPECT_TRUE(maps()) << "the name read a moment ago is still the one compared";
    ASSERT_TRUE(test_run_until([&] { return !maps(); }, 5000));
    EXPECT_GE(Steady::now() - filled, std::chrono::milliseconds(950));
    // The host's own name again, for the tests that follow.
    ASSERT_EQ(rename(original), 0);
    delete_path_mapping(r);
    PathMapRule *back = own_rule("/build", dir_ + "/real", {{"Host", json_quote(original)}});
    EXPECT_TRUE(test_run_until(maps, 5000));
    delete_path_mapping(back);
}

// What Breakpoints and MemoryMap register with add_path_map_event_listener: told of a "set"
// that changes a channel's rules and of that channel's close, with the channel, after the
// "changed" event has been written.
TEST_F(PathMapRules, ListenersSeeChannelRuleChanges) {
    test_dispatch_init();
    static Protocol *proto = nullptr;
    if (proto == nullptr) {
        proto = protocol_alloc();
        ini_path_map_service(proto, nullptr);
    }
    Counter n;
    add_path_map_event_listener(&counting_listener, &n);
    Channel *c = channel_pair_connect_raw(proto, {"Client"});
    ASSERT_EQ(c->state, ChannelStateConnected);
    auto set = [&](const std::string &rules) {
        channel_pair_inject(c, wire_message({"C", "1", "PathMap", "set", rules}));
        test_run_ready();
    };
    set(R"([{"Source":"/a","Destination":"/b"}])");
    EXPECT_EQ(n.calls, 1);
    EXPECT_EQ(n.last, c);
    EXPECT_STREQ(apply_path_map(c, nullptr, "/a/x.c", PATH_MAP_TO_CLIENT), "/b/x.c");
    set(R"([{"Source":"/a","Destination":"/b"}])"); // the same rules: no change
    EXPECT_EQ(n.calls, 1);
    n.last = nullptr;
    channel_pair_close_all();
    EXPECT_EQ(n.calls, 2);
    EXPECT_EQ(n.last, c);
    rem_path_map_event_listener(&counting_listener);
}

// --- Over the protocol. ---

class PathMapService : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(agent_.start()) << agent_.why();
        ASSERT_TRUE(a_.connect(agent_.port())) << agent_.process().describe();
        ASSERT_TRUE(b_.connect(agent_.port())) << agent_.process().describe();
    }
    void TearDown() override {
        a_.close();
        b_.close();
        EXPECT_TRUE(agent_.stop());
        EXPECT_EQ(agent_.process().err().find("Sanitizer"), std::string::npos)
            << agent_.process().err();
    }
    static Json get(ProtocolClient &c) {
        Reply r = c.call("PathMap", "get");
        EXPECT_TRUE(r.ok()) << r.describe();
        EXPECT_EQ(r.error(0), 0);
        return r.json(1);
    }
    static void set(ProtocolClient &c, const std::string &rules) {
        Reply r = c.call("PathMap", "set", {rules});
        ASSERT_TRUE(r.ok()) << r.describe();
        EXPECT_EQ(r.error(0), 0);
    }
    int changed_events(ProtocolClient &c) {
        int n = 0;
        for (const Event &e : c.events())
            n += e.service == "PathMap" && e.name == "changed";
        return n;
    }
    AgentUnderTest agent_;
    ProtocolClient a_;
    ProtocolClient b_;
};

TEST_F(PathMapService, SetGetRoundTripAndChangedEvents) {
    const std::string rules =
        R"([{"Source":"/build","Destination":"/usr/src","Extra":{"k":[1,2]}},)"
        R"({"ID":"r2","Source":"C:\\w","Destination":"/w","Host":null}])";
    set(a_, rules);
    Event e;
    ASSERT_TRUE(b_.wait_event("PathMap", "changed", &e));
    EXPECT_TRUE(e.fields.empty()) << e.describe();

    // Both clients see the rules with their members in order and their raw values.
    for (ProtocolClient *c : {&a_, &b_}) {
        Json got = get(*c);
        ASSERT_EQ(got.kind, Json::Array);
        ASSERT_EQ(got.items.size(), 2u);
        EXPECT_EQ(got[0].names(), (std::vector<std::string>{"Source", "Destination", "Extra"}));
        EXPECT_EQ(got[0]["Extra"]["k"][1].as_int(), 2);
        EXPECT_EQ(got[1].names(),
                  (std::vector<std::string>{"ID", "Source", "Destination", "Host"}));
        EXPECT_EQ(got[1]["Source"].text, "C:\\w");
        EXPECT_TRUE(got[1]["Host"].is_null());
    }

    // The same rules again send no event: the next change is the first one b sees.
    set(a_, rules);
    set(a_, R"([{"Source":"/build","Destination":"/opt"}])");
    ASSERT_TRUE(b_.wait_event("PathMap", "changed", &e));
    EXPECT_EQ(changed_events(b_), 0);
    Json got = get(b_);
    ASSERT_EQ(got.items.size(), 1u);
    EXPECT_EQ(got[0]["Destination"].text, "/opt");

    // Rules of each channel are listed, the newest set first; closing a channel drops its own.
    set(b_, R"([{"Source":"/b","Destination":"/c"}])");
    ASSERT_TRUE(a_.wait_event("PathMap", "changed", &e));
    got = get(a_);
    ASSERT_EQ(got.items.size(), 2u);
    EXPECT_EQ(got[0]["Source"].text, "/b");
    b_.close();
    ASSERT_TRUE(a_.wait_event("PathMap", "changed", &e));
    got = get(a_);
    ASSERT_EQ(got.items.size(), 1u);
    EXPECT_EQ(got[0]["Source"].text, "/build");

    // An empty list removes the channel's rules.
    set(a_, "[]");
    EXPECT_TRUE(get(a_).items.empty());
}

TEST_F(PathMapService, MalformedSetChangesNothing) {
    set(b_, R"([{"Source":"/build","Destination":"/usr/src"}])");
    Event e;
    ASSERT_TRUE(b_.wait_event("PathMap", "changed", &e));
    // A decoded member that is not a string, and an element that is not an object: each is a
    // JSON error that closes the channel and keeps the rules it had.
    for (const char *bad : {R"([{"Source":"/x","Destination":7}])", R"([{"Source":"/y"},3])",
                            R"({"Source":"/z"})"}) {
        ProtocolClient c;
        ASSERT_TRUE(c.connect(agent_.port()));
        c.send("PathMap", "set", {bad});
        EXPECT_TRUE(c.wait_closed()) << bad;
    }
    // The channel that holds rules keeps them on a bad "set" of its own, until it closes.
    set(a_, R"([{"Source":"/a","Destination":"/b"}])");
    ASSERT_TRUE(b_.wait_event("PathMap", "changed", &e));
    a_.send("PathMap", "set", {R"([{"Source":"/a","Destination":[1]}])"});
    EXPECT_TRUE(a_.wait_closed());
    ASSERT_TRUE(b_.wait_event("PathMap", "changed", &e));
    Json got = get(b_);
    ASSERT_EQ(got.items.size(), 1u);
    EXPECT_EQ(got[0]["Destination"].text, "/usr/src");
    EXPECT_EQ(changed_events(b_), 0);
}

} // namespace
