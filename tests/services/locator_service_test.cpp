// Locator commands and events over an in-memory channel whose peer is the test: the exact bytes
// of every reply and event.

#include "services/locator_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/myalloc.h"
#include "framework/peer_server.h"
#include "support/channel_pair.h"
#include "support/peer_table.h"

namespace {

// Drives the Locator service as a connected client would and compares its output with the expected
// messages. One protocol and one broadcast group serve the whole suite, while each test gets a
// fresh channel in that group and a cleared peer table. Tests either inject a command or change
// the peer table directly, run the pending work, then take what the channel wrote. Taking the
// output also empties it, so each comparison covers what was written since the previous one.
Protocol *locator_proto;
QRXBroadcastGroup *locator_bcg;

// ID goes in first and props follow in the given order, which is the order the expected JSON lists
// them in. Names and values are heap copies, so the peer does not refer to the caller's strings.
PeerServer *make_peer(const char *id, unsigned flags,
                      const std::vector<std::pair<std::string, std::string>> &props) {
    PeerServer *ps = peer_server_alloc();
    peer_server_addprop(ps, loc_strdup("ID"), loc_strdup(id));
    for (const auto &p : props) {
        peer_server_addprop(ps, loc_strdup(p.first.c_str()), loc_strdup(p.second.c_str()));
    }
    ps->flags = flags;
    return ps;
}

class Locator : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        test_dispatch_init();
        // The service registers a peer table listener for good: one Protocol and group for all.
        locator_proto = protocol_alloc();
        locator_bcg = broadcast_group_alloc();
        ini_locator_service(locator_proto, locator_bcg);
    }
    void SetUp() override {
        test_clear_peers();
        c_ = channel_pair_connect_raw(locator_proto, {"Client"});
        ASSERT_EQ(c_->state, ChannelStateConnected);
        // Events reach this channel through the group given to the service in SetUpTestSuite;
        // replies to commands do not depend on it.
        channel_set_broadcast_group(c_, locator_bcg);
    }
    void TearDown() override {
        // Clearing the table while the channel is still open lets any work this posts run before
        // the channels close.
        test_clear_peers();
        test_run_ready();
        channel_pair_close_all();
    }
    // Sends a message and returns what the channel wrote back once it settled.
    std::string exchange(std::initializer_list<std::string> fields) {
        // Output still waiting from earlier steps would come back in front of the reply, so a test
        // that has caused events calls sent() first.
        channel_pair_inject(c_, wire_message(fields));
        test_run_ready();
        return channel_pair_take_sent(c_);
    }
    std::string sent() {
        test_run_ready();
        return channel_pair_take_sent(c_);
    }

    Channel *c_ = nullptr;
};

TEST_F(Locator, GetPeersListsEveryPeerNewestFirst) {
    EXPECT_EQ(wire_text(exchange({"C", "1", "Locator", "getPeers"})),
              wire_text(wire_message({"R", "1", "", "[]"})));

    peer_server_add(make_peer("p1", PS_FLAG_LOCAL | PS_FLAG_DISCOVERABLE,
                              {{"TransportName", "TCP"}, {"Host", "127.0.0.1"}, {"Port", "1534"}}),
                    60);
    // A private peer without the discoverable flag is listed all the same.
    peer_server_add(make_peer("p2", PS_FLAG_PRIVATE, {{"Name", "a \"q\""}}), 60);
    // Discards the peerAdded event of p1, which is discoverable, so that the next exchange returns
    // the reply alone.
    sent();
    EXPECT_EQ(wire_text(exchange({"C", "2", "Locator", "getPeers"})),
              wire_text(wire_message(
                  {"R", "2", "",
                   "[{\"ID\":\"p2\",\"Flags\":2,\"Name\":\"a \\\"q\\\"\"},"
                   "{\"ID\":\"p1\",\"Flags\":5,\"TransportName\":\"TCP\",\"Host\":\"127.0.0.1\","
                   "\"Port\":\"1534\"}]"})));
}

TEST_F(Locator, GetAgentIdAndSync) {
    // The ID is read from this same process, as it is no fixed text, and is expected as a quoted
    // JSON string.
    EXPECT_EQ(wire_text(exchange({"C", "3", "Locator", "getAgentID"})),
              wire_text(wire_message({"R", "3", "", "\"" + std::string(get_agent_id()) + "\""})));
    EXPECT_EQ(wire_text(exchange({"C", "4", "Locator", "sync"})),
              wire_text(wire_message({"R", "4", ""})));
}

TEST_F(Locator, ArgumentsWhereNoneAreExpectedCloseTheChannel) {
    for (const char *cmd : {"sync", "getPeers", "getAgentID"}) {
        // Each command needs its own channel because the extra argument "1" ends the connection;
        // TearDown closes these along with c_.
        Channel *c = channel_pair_connect_raw(locator_proto, {});
        channel_pair_inject(c, wire_message({"C", "5", "Locator", cmd, "1"}));
        test_run_ready();
        EXPECT_EQ(c->state, ChannelStateDisconnected) << cmd;
    }
}

TEST_F(Locator, EventsFollowThePeerTableForDiscoverablePeers) {
    peer_server_add(make_peer("d1", PS_FLAG_DISCOVERABLE, {{"Host", "10.0.0.1"}}), 60);
    EXPECT_EQ(wire_text(sent()),
              wire_text(wire_message({"E", "Locator", "peerAdded",
                                      "{\"ID\":\"d1\",\"Flags\":4,\"Host\":\"10.0.0.1\"}"})));
    // Adding the same ID with equal properties is a heartbeat that carries just the ID; the new
    // Host in the next add makes it a change that carries the whole peer.
    peer_server_add(make_peer("d1", PS_FLAG_DISCOVERABLE, {{"Host", "10.0.0.1"}}), 60);
    EXPECT_EQ(wire_text(sent()),
              wire_text(wire_message({"E", "Locator", "peerHeartBeat", "\"d1\""})));
    peer_server_add(make_peer("d1", PS_FLAG_DISCOVERABLE, {{"Host", "10.0.0.2"}}), 60);
    EXPECT_EQ(wire_text(sent()),
              wire_text(wire_message({"E", "Locator", "peerChanged",
                                      "{\"ID\":\"d1\",\"Flags\":4,\"Host\":\"10.0.0.2\"}"})));
    peer_server_remove("d1");
    EXPECT_EQ(wire_text(sent()),
              wire_text(wire_message({"E", "Locator", "peerRemoved", "\"d1\""})));

    // Peers that are not discoverable make no events.
    peer_server_add(make_peer("h1", PS_FLAG_LOCAL | PS_FLAG_PRIVATE, {}), 60);
    // Nothing is taken between the add and the remove, so the empty result below covers both.
    peer_server_remove("h1");
    EXPECT_EQ(sent(), "");
}

TEST_F(Locator, RedirectToAnUnknownPeerKeepsTheChannel) {
    std::string reply = exchange({"C", "6", "Locator", "redirect", "\"nobody\""});
    // The octal escape \000 ends after three digits, so the 6 is the token character: the five
    // bytes are R, NUL, 6, NUL and the opening brace of the error object.
    EXPECT_EQ(reply.substr(0, 5), std::string("R\0006\0{", 5)) << wire_text(reply);
    EXPECT_NE(reply.find("\"Code\":7"), std::string::npos) << wire_text(reply);
    EXPECT_EQ(c_->state, ChannelStateConnected);
    // A second command shows that the channel still answers, beyond its state being connected.
    EXPECT_EQ(wire_text(exchange({"C", "7", "Locator", "sync"})),
              wire_text(wire_message({"R", "7", ""})));
}

TEST_F(Locator, RedirectFailureReturnsTheChannelToConnected) {
    // No transport of that name: the connect fails at once with 0x2001A.
    std::string reply =
        exchange({"C", "8", "Locator", "redirect", "{\"TransportName\":\"NONE\",\"Host\":\"x\"}"});
    EXPECT_EQ(reply.substr(0, 5), std::string("R\0008\0{", 5)) << wire_text(reply);
    // Code holds the low 16 bits of the error number: 0x2001A gives 0x1A, which is 26.
    EXPECT_NE(reply.find("\"Code\":26"), std::string::npos) << wire_text(reply);
    EXPECT_EQ(c_->state, ChannelStateConnected);
}

} // namespace
