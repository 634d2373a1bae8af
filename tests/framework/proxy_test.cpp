// The redirect proxy between two in-memory channels whose peers are the test: the client side
// (host) and the target side, with the exact bytes relayed each way.

#include "framework/proxy.h"

#include <gtest/gtest.h>

#include <string>

#include "framework/errors.h"
#include "framework/protocol.h"
#include "framework/trace.h"
#include "support/channel_pair.h"

namespace {

int listener_calls = 0;
void count_listener(Channel *, Channel *) {
    listener_calls++;
}

class Proxy : public ::testing::Test {
  protected:
    void SetUp() override {
        test_dispatch_init();
        proto_ = protocol_alloc();
        host_ = channel_pair_connect_raw(proto_, {"ClientService"});
        ASSERT_EQ(host_->state, ChannelStateConnected);
        // As the Locator service leaves it when the redirect's connection is made.
        host_->state = ChannelStateRedirectReceived;
        target_ = channel_pair_create_raw();
        proxy_create(host_, target_);
        test_run_ready();
    }
    void TearDown() override {
        test_run_ready();
        channel_pair_close_all();
        protocol_release(proto_);
    }
    // Completes the target's Hello; returns what the host then received.
    std::string connect_target(const std::string &services) {
        channel_pair_inject(target_, wire_message({"E", "Locator", "Hello", services}));
        test_run_ready();
        return channel_pair_take_sent(host_);
    }
    std::string to_host(std::initializer_list<std::string> fields) {
        channel_pair_inject(target_, wire_message(fields));
        test_run_ready();
        return channel_pair_take_sent(host_);
    }
    std::string to_target(std::initializer_list<std::string> fields) {
        channel_pair_inject(host_, wire_message(fields));
        test_run_ready();
        return channel_pair_take_sent(target_);
    }

    Protocol *proto_ = nullptr;
    Channel *host_ = nullptr;
    Channel *target_ = nullptr;
};

TEST_F(Proxy, HelloOnBothSidesListsTheOtherSidesServices) {
    // The client did not offer ZeroCopy, so neither does the Hello to the target.
    EXPECT_EQ(wire_text(channel_pair_take_sent(target_)),
              wire_text(wire_message({"E", "Locator", "Hello", "[\"ClientService\"]"})));
    EXPECT_EQ(host_->state, ChannelStateHelloReceived);
    EXPECT_EQ(target_->state, ChannelStateHelloSent);
    EXPECT_EQ(proxy_get_host_channel(target_), host_);
    EXPECT_EQ(proxy_get_target_channel(host_), target_);
    EXPECT_EQ(proxy_get_host_channel(host_), host_);

    // The target offers ZeroCopy, so the client is offered it too; then the target's services
    // and the proxy's own Locator redirect, newest first.
    EXPECT_EQ(wire_text(connect_target("[\"ZeroCopy\",\"Memory\"]")),
              wire_text(wire_message(
                  {"E", "Locator", "Hello", "[\"ZeroCopy\",\"Locator\",\"Memory\"]"})));
    EXPECT_EQ(host_->state, ChannelStateConnected);
    EXPECT_EQ(target_->state, ChannelStateConnected);
}

TEST_F(Proxy, WithoutZeroCopyAtTheTargetNoneIsOffered) {
    channel_pair_take_sent(target_);
    EXPECT_EQ(wire_text(connect_target("[\"Memory\"]")),
              wire_text(wire_message({"E", "Locator", "Hello", "[\"Locator\",\"Memory\"]"})));
}

TEST_F(Proxy, RelaysWithTokensRewritten) {
    channel_pair_take_sent(target_);
    connect_target("[\"RunControl\"]");
    EXPECT_EQ(wire_text(to_target({"C", "7", "RunControl", "getChildren", "null"})),
              wire_text(wire_message({"C", "R7", "RunControl", "getChildren", "null"})));
    EXPECT_EQ(wire_text(to_host({"P", "R7", "\"half\""})),
              wire_text(wire_message({"P", "7", "\"half\""})));
    EXPECT_EQ(wire_text(to_host({"R", "R7", "", "[\"P1\"]"})),
              wire_text(wire_message({"R", "7", "", "[\"P1\"]"})));
    EXPECT_EQ(wire_text(to_host({"N", "R8"})), wire_text(wire_message({"N", "8"})));
    EXPECT_EQ(wire_text(to_host({"E", "RunControl", "contextSuspended", "\"P1\"", "1"})),
              wire_text(wire_message({"E", "RunControl", "contextSuspended", "\"P1\"", "1"})));
    EXPECT_EQ(wire_text(to_target({"E", "Client", "tick", "\"a\3b\""})),
              wire_text(wire_message({"E", "Client", "tick", "\"a\3b\""})));
    // A long body goes through unchanged as well.
    std::string big = "\"" + std::string(5000, 'x') + "\"";
    EXPECT_EQ(wire_text(to_host({"R", "R9", "", big})),
              wire_text(wire_message({"R", "9", "", big})));
}

TEST_F(Proxy, ReplyWithoutRTokenClosesBothSides) {
    channel_pair_take_sent(target_);
    connect_target("[]");
    LogCapture log(0);
    channel_pair_inject(target_, wire_message({"R", "7", ""}));
    test_run_ready();
    EXPECT_EQ(target_->state, ChannelStateDisconnected);
    EXPECT_EQ(host_->state, ChannelStateDisconnected);
    EXPECT_TRUE(log.contains("Reply with unexpected token: 7"));
}

TEST_F(Proxy, ClosingEitherSideClosesTheOther) {
    channel_pair_take_sent(target_);
    connect_target("[]");
    channel_pair_inject_eof(host_);
    test_run_ready();
    // The host's record may be gone already (its peer closed); the target must be closed.
    if (channel_pair_alive(host_)) {
        EXPECT_EQ(host_->state, ChannelStateDisconnected);
    }
    ASSERT_TRUE(channel_pair_alive(target_));
    EXPECT_EQ(target_->state, ChannelStateDisconnected);
    // Both records go once their peers have closed too (the pair released its locks).
    channel_pair_inject_eof(target_);
    EXPECT_TRUE(test_run_until([&] {
        return !channel_pair_alive(host_) && !channel_pair_alive(target_);
    })) << channel_pair_alive(host_)
        << channel_pair_alive(target_) << channel_pair_count();
}

TEST_F(Proxy, MessagesForAClosedSideAreReadAndDropped) {
    channel_pair_take_sent(target_);
    connect_target("[]");
    // The target is gone but the host not yet closed (as when the close of a side is still on
    // its way): the host's messages are dropped whole and its next ones still handled.
    target_->state = ChannelStateDisconnected;
    channel_pair_inject(host_, wire_message({"C", "1", "Memory", "get",
                                             "{\"big\":\"" + std::string(3000, 'y') + "\"}"}) +
                                   wire_message({"C", "2", "Locator", "redirect", "\"p\""}));
    test_run_ready();
    std::string sent = channel_pair_take_sent(host_);
    EXPECT_NE(sent.find(std::string("R\0002\0{", 5)), std::string::npos) << wire_text(sent);
    target_->state = ChannelStateConnected;
}

TEST_F(Proxy, TrafficLogUnderQrxlog) {
    channel_pair_take_sent(target_);
    connect_target("[\"RunControl\"]");
    LogCapture log(LOG_QRXLOG);
    to_target({"C", "7", "RunControl", "getChildren", "\"P1\x01\""});
    to_host({"R", "R7", "", "[]"});
    EXPECT_TRUE(log.contains(": ---> C 7 RunControl getChildren \"P1\\x01\" <eom>")) << log.text();
    EXPECT_TRUE(log.contains(": <--- R R7  [] <eom>")) << log.text();

    // The second filter cuts the body after its limit; the first suppresses lines.
    set_proxy_log_filter_listener2([](Channel *, Channel *, int, char **, int *limit) {
        *limit = 2;
        return 2;
    });
    to_target({"E", "Client", "tick", "\"abcdef\""});
    EXPECT_TRUE(log.contains(": ---> E Client tick \"a...\n")) << log.text();
    set_proxy_log_filter_listener(
        [](Channel *, Channel *, int, char **argv) { return argv[0][0] == 'E' ? 1 : 0; });
    to_target({"E", "Client", "tock", "1"});
    EXPECT_FALSE(log.contains(": ---> E Client tock")) << log.text();
    set_proxy_log_filter_listener(nullptr);
    set_proxy_log_filter_listener2(nullptr);
}

TEST_F(Proxy, RedirectionListenersHearTheTargetTwice) {
    // Registered after this pair started its Hello: only the Connected call is seen.
    static bool added = false;
    if (!added)
        add_channel_redirection_listener(count_listener);
    added = true;
    listener_calls = 0;
    channel_pair_take_sent(target_);
    connect_target("[]");
    EXPECT_EQ(listener_calls, 1);
}

TEST_F(Proxy, NestedRedirectWhileOneIsPendingIsRefused) {
    channel_pair_take_sent(target_);
    connect_target("[\"Locator\"]");
    // The first nested redirect is forwarded to the target with this side's own token.
    std::string fwd = to_target({"C", "5", "Locator", "redirect", "\"peer2\""});
    ASSERT_EQ(fwd.substr(0, 2), std::string("C\0", 2)) << wire_text(fwd);
    std::vector<std::string> f;
    EXPECT_NE(fwd.find(std::string("Locator\0redirect\0\"peer2\"\0", 25)), std::string::npos)
        << wire_text(fwd);
    // A second one before the answer is refused instead of sent on a redirecting channel.
    channel_pair_inject(host_, wire_message({"C", "6", "Locator", "redirect", "\"peer3\""}));
    test_run_ready();
    std::string reply = channel_pair_take_sent(host_);
    EXPECT_NE(reply.find(std::string("R\0006\0{", 5)), std::string::npos) << wire_text(reply);
    EXPECT_EQ(channel_pair_take_sent(target_), "");
    // The target's answer: the host gets the reply and then waits for the new peer's Hello.
    std::string token = fwd.substr(2, fwd.find('\0', 2) - 2);
    channel_pair_inject(target_, wire_message({"R", token, ""}));
    test_run_ready();
    EXPECT_EQ(wire_text(channel_pair_take_sent(host_)), wire_text(wire_message({"R", "5", ""})));
    EXPECT_EQ(host_->state, ChannelStateHelloReceived);
    EXPECT_EQ(wire_text(connect_target("[\"Other\"]")),
              wire_text(wire_message({"E", "Locator", "Hello", "[\"Locator\",\"Other\"]"})));
}

} // namespace
