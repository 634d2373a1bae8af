// End-to-end tests of the Breakpoints commands and events on two protocol channels of the real
// agent: attribute texts round-trip byte for byte, ownership by channels, the merge rules, the
// capabilities, and bad inputs answered with clear errors (or a closed channel) that lose nothing.
#include "tests/services/debug/breakpoints_test_support.h"

namespace bptest {
namespace {

class BreakpointsCommandsTest : public BreakpointsTest {
  protected:
    // A second peer; events it got so far are dropped.
    void connect_other() {
        ASSERT_TRUE(other_.connect(agent_->port()));
        other_.call("Locator", "getPeers");
        other_.events().clear();
    }
    // Both peers have seen everything written before this point: a round trip on each.
    void sync() {
        client_.call("Breakpoints", "getIDs");
        other_.call("Breakpoints", "getIDs");
    }
    static std::vector<std::string> bp_events(ProtocolClient &c) {
        std::vector<std::string> names;
        for (const Event &e : c.events()) {
            if (e.service == "Breakpoints")
                names.push_back(e.name + " " + (e.fields.empty() ? "" : e.fields[0]));
        }
        c.events().clear();
        return names;
    }
    std::vector<std::string> ids() {
        std::vector<std::string> v;
        for (const Json &j : call("getIDs").json(1).items)
            v.push_back(j.text);
        return v;
    }
    ProtocolClient other_;
};

TEST_F(BreakpointsCommandsTest, AttributesRoundTripAndOwnersShareOneRecord) {
    connect_other();
    client_.events().clear();
    const std::string text =
        R"({"ID":"rt1","Enabled":false,"Location":"4096","Extra":{"x":[1,2.5,"\u00e9"]},"Size":10})";
    add(text);
    sync();
    EXPECT_EQ(bp_events(client_), std::vector<std::string>{"contextAdded [" + text + "]"});
    EXPECT_EQ(bp_events(other_), std::vector<std::string>{"contextAdded [" + text + "]"});
    EXPECT_EQ(call("getProperties", {json_quote("rt1")}).fields[1], text);

    // A second owner with identical texts: one record, no event.
    Reply r = other_.call("Breakpoints", "add", {text});
    EXPECT_EQ(err_of(r.fields[0]), 0) << r.describe();
    sync();
    EXPECT_EQ(bp_events(client_), std::vector<std::string>{});
    EXPECT_EQ(bp_events(other_), std::vector<std::string>{});

    // 10 and 10.0 are different texts; the changed attribute takes the place the new list gives.
    const std::string changed =
        R"({"ID":"rt1","Size":10.0,"Enabled":false,"Location":"4096","Extra":{"x":[1,2.5,"\u00e9"]}})";
    add(changed);
    sync();
    EXPECT_EQ(bp_events(other_), std::vector<std::string>{"contextChanged [" + changed + "]"});
    bp_events(client_);
    // Dropping an attribute is a change too, and it is gone from the properties.
    const std::string dropped = R"({"ID":"rt1","Size":10.0,"Enabled":false})";
    add(dropped);
    EXPECT_EQ(call("getProperties", {json_quote("rt1")}).fields[1], dropped);
    sync();
    EXPECT_EQ(bp_events(other_), std::vector<std::string>{"contextChanged [" + dropped + "]"});

    // One of two owners removes it: still listed, nothing sent.
    call("remove", {R"(["rt1"])"});
    sync();
    EXPECT_TRUE(bp_events(other_).empty());
    EXPECT_EQ(ids(), std::vector<std::string>{"rt1"});
    // The last owner's channel closes: contextRemoved, and the ID is gone.
    bp_events(client_);
    other_.close();
    Event e;
    ASSERT_TRUE(client_.wait_event("Breakpoints", "contextRemoved", &e));
    EXPECT_EQ(e.fields[0], R"(["rt1"])");
    EXPECT_TRUE(ids().empty());
    Reply gone = call("getProperties", {json_quote("rt1")});
    EXPECT_EQ(err_of(gone.fields[0]), kErrInvContext);
    EXPECT_EQ(gone.fields[1], "null");
}

TEST_F(BreakpointsCommandsTest, EnableDisableAndSet) {
    connect_other();
    add(R"({"ID":"ed1","Location":"4096"})");
    sync();
    bp_events(client_);
    bp_events(other_);
    // Disable on a breakpoint without "Enabled": it is appended at the end; any channel may.
    Reply r = other_.call("Breakpoints", "disable", {R"(["ed1","unknown"])"});
    EXPECT_EQ(err_of(r.fields[0]), 0);
    sync();
    const std::string off = R"({"ID":"ed1","Location":"4096","Enabled":false})";
    EXPECT_EQ(bp_events(client_), std::vector<std::string>{"contextChanged [" + off + "]"});
    bp_events(other_);
    // Disabling again sends nothing; enabling changes the text in place.
    call("disable", {R"(["ed1"])"});
    sync();
    EXPECT_TRUE(bp_events(other_).empty());
    call("enable", {R"(["ed1"])"});
    EXPECT_EQ(call("getProperties", {json_quote("ed1")}).fields[1],
              R"({"ID":"ed1","Location":"4096","Enabled":true})");

    // set on the other channel: it is told of ed1 (contextAdded then status) before its own.
    bp_events(other_);
    r = other_.call("Breakpoints", "set", {R"([{"ID":"s1"},{"ID":"s2"}])"});
    EXPECT_EQ(err_of(r.fields[0]), 0) << r.describe();
    std::vector<std::string> got = bp_events(other_);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0].rfind("contextAdded [{\"ID\":\"ed1\"", 0), 0u) << got[0];
    EXPECT_EQ(got[1], "status \"ed1\"");
    EXPECT_EQ(ids(), (std::vector<std::string>{"ed1", "s1", "s2"}));
    // set with an empty array drops exactly that channel's breakpoints.
    other_.call("Breakpoints", "set", {"[]"});
    EXPECT_EQ(ids(), std::vector<std::string>{"ed1"});
    call("set", {"[]"});
    EXPECT_TRUE(ids().empty());
}

TEST_F(BreakpointsCommandsTest, LookupsOfUnknownIdsAndCapabilities) {
    for (const char *name : {"getProperties", "getStatus"}) {
        Reply r = call(name, {json_quote("nope")});
        EXPECT_EQ(err_of(r.fields[0]), kErrInvContext) << name;
        EXPECT_EQ(r.fields[1], "null") << name;
    }
    Reply caps = call("getCapabilities", {json_quote("")});
    EXPECT_EQ(err_of(caps.fields[0]), 0);
    Json c = caps.json(1);
    EXPECT_EQ(c.names(),
              (std::vector<std::string>{"ID", "BreakpointType", "Location", "FileLine",
                                        "FileMapping", "IgnoreCount", "Condition", "ContextIds",
                                        "ContextNames", "ContextQuery", "StopGroup", "ClientData",
                                        "Temporary", "SkipPrologue", "LineOffset"}));
    caps = call("getCapabilities", {json_quote("P999999999")});
    EXPECT_EQ(err_of(caps.fields[0]), kErrInvContext);
    EXPECT_EQ(caps.fields[1], "null");
    // Unknown IDs in enable, disable and remove are ignored.
    for (const char *name : {"enable", "disable", "remove"}) {
        Reply r = call(name, {R"(["nope"])"});
        EXPECT_EQ(err_of(r.fields[0]), 0) << name;
    }
}

// Malformed commands close the channel that sent them; the agent and the others go on, and the
// breakpoints they added before the bad object stay owned only as long as their channel lives.
TEST_F(BreakpointsCommandsTest, MalformedCommandsCloseTheChannel) {
    struct Case {
        const char *command;
        std::string arg;
    };
    const Case cases[] = {
        {"add", "{}"},           // "Breakpoint must have an ID"
        {"add", R"({"ID":5})"},  // the ID is not a string
        {"add", R"({"ID":"x")"}, // not JSON
        {"change", R"({"Location":"1"})"},
        {"set", R"([{"ID":"kept"},{"Enabled":true}])"}, // the second element has no ID
        {"set", R"({"ID":"x"})"},                       // not an array
        {"enable", "[5]"},
        {"remove", R"("x")"},
        {"getStatus", "5"},
    };
    for (const Case &c : cases) {
        ProtocolClient bad;
        ASSERT_TRUE(bad.connect(agent_->port()));
        bad.send("Breakpoints", c.command, {c.arg});
        EXPECT_TRUE(bad.wait_closed()) << c.command << " " << c.arg;
        EXPECT_TRUE(ids().empty()) << c.command << " " << c.arg;
    }
    EXPECT_TRUE(agent_->process().running());
    add(R"({"ID":"after"})");
    EXPECT_EQ(ids(), std::vector<std::string>{"after"});
    call("remove", {R"(["after"])"});
}

} // namespace
} // namespace bptest
