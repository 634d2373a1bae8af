// Locator redirect end to end over real TCP channels on loopback: a client of host A asks to be
// redirected to host B, and A's proxy then relays commands (tokens rewritten with "R"), replies,
// events and a nested redirect, and closes each side with the other.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "services/host_harness.h"

using namespace qrx_test;

namespace {

std::string props_of(const HostProcess &h) {
    return "{\"TransportName\":\"TCP\",\"Host\":\"127.0.0.1\",\"Port\":\"" +
           std::to_string(h.tcp_port()) + "\"}";
}

// The service names of a Hello argument such as ["ZeroCopy","Locator"] followed by its zero byte.
std::vector<std::string> hello_services(const std::string &hello) {
    std::vector<std::string> out;
    size_t pos = 0;
    while ((pos = hello.find('"', pos)) != std::string::npos) {
        size_t end = hello.find('"', pos + 1);
        if (end == std::string::npos)
            break;
        out.push_back(hello.substr(pos + 1, end - pos - 1));
        pos = end + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool log_has(const HostProcess &h, const std::string &text) {
    auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
        if (h.log().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class Redirect : public ::testing::Test {
  protected:
    void SetUp() override {
        HostOptions opt;
        opt.log_modes = "proxy,qrxlog";
        ASSERT_TRUE(a_.start(opt));
        opt.log_modes = "";
        ASSERT_TRUE(b_.start(opt));
        ASSERT_TRUE(c_.start(opt));
        ASSERT_TRUE(client_.connect_to(a_.tcp_port()));
        ASSERT_TRUE(client_.handshake({"ClientService"}));
    }
    // Sends Locator redirect with one argument and checks for a reply without error.
    void redirect(const std::string &token, const std::string &arg, std::string *new_hello) {
        ASSERT_TRUE(client_.command(token, "Locator", "redirect", {arg}));
        Message m;
        ASSERT_TRUE(client_.reply(token, &m));
        EXPECT_EQ(m, msg({"R", token, ""}));
        ASSERT_TRUE(client_.event("Locator", "Hello", &m));
        *new_hello = m.substr(msg({"E", "Locator", "Hello"}).size());
    }
    std::string direct_hello(const HostProcess &h) {
        WireClient w;
        std::string hello;
        EXPECT_TRUE(w.connect_to(h.tcp_port()));
        EXPECT_TRUE(w.handshake({}, &hello));
        return hello;
    }

    HostProcess a_, b_, c_;
    WireClient client_;
};

TEST_F(Redirect, RelaysCommandsRepliesAndEventsWithRewrittenTokens) {
    std::string hello;
    redirect("1", props_of(b_), &hello);
    // The client now sees the target's services.
    EXPECT_EQ(hello_services(hello), hello_services(direct_hello(b_)));

    Message m;
    ASSERT_TRUE(client_.command("7", "Test", "whoami"));
    ASSERT_TRUE(client_.reply("7", &m));
    EXPECT_EQ(m, msg({"R", "7", "", "\"R7\""})); // B got the token "R7"

    ASSERT_TRUE(client_.command("8", "Test", "echo", {"\"hi\"", "[1,2]"}));
    ASSERT_TRUE(client_.reply("8", &m));
    EXPECT_EQ(m, msg({"R", "8", "", "\"hi\"", "[1,2]"}));

    // Binary-looking payloads (escape bytes) survive the relay.
    std::string odd = std::string("\"a\3b\\u0001\"");
    ASSERT_TRUE(client_.command("9", "Test", "echo", {odd}));
    ASSERT_TRUE(client_.reply("9", &m));
    EXPECT_EQ(m, msg({"R", "9", "", odd}));

    ASSERT_TRUE(client_.command("10", "Test", "emit", {"\"x\""}));
    ASSERT_TRUE(client_.reply("10", &m));
    ASSERT_TRUE(client_.event("Test", "ping", &m));
    EXPECT_EQ(m, msg({"E", "Test", "ping", "\"x\""}));

    // Commands of a service B lacks are answered N by B, token restored.
    ASSERT_TRUE(client_.command("11", "Nope", "nothing"));
    ASSERT_TRUE(client_.reply("11", &m));
    EXPECT_EQ(m, msg({"N", "11"}));

    // The traffic log shows the message as the client sent it.
    EXPECT_TRUE(log_has(a_, ": ---> C 7 Test whoami <eom>")) << a_.log();
    EXPECT_TRUE(log_has(a_, ": <--- R R7  \"R7\" <eom>")) << a_.log();

    // Closing the client closes the target side as well.
    client_.close_socket();
    EXPECT_TRUE(log_has(a_, "Proxy disconnected")) << a_.log();
}

TEST_F(Redirect, LargeBodiesGoAsBlocksWhenNothingIsLogged) {
    // Without the traffic log, bodies for a target that takes zero copy go out as whole blocks.
    HostProcess quiet;
    ASSERT_TRUE(quiet.start(HostOptions{}));
    WireClient w;
    ASSERT_TRUE(w.connect_to(quiet.tcp_port()));
    ASSERT_TRUE(w.handshake({}));
    ASSERT_TRUE(w.command("1", "Locator", "redirect", {props_of(b_)}));
    Message m;
    ASSERT_TRUE(w.reply("1", &m));
    ASSERT_TRUE(w.event("Locator", "Hello", &m));
    std::string big = "\"" + std::string(20000, 'z') + "\3\"";
    ASSERT_TRUE(w.command("2", "Test", "echo", {big, big}));
    ASSERT_TRUE(w.reply("2", &m));
    EXPECT_EQ(m, msg({"R", "2", "", big, big}));
}

TEST_F(Redirect, TargetClosingClosesTheClient) {
    std::string hello;
    redirect("1", props_of(b_), &hello);
    ASSERT_TRUE(b_.stop());
    EXPECT_TRUE(client_.wait_closed());
    EXPECT_TRUE(log_has(a_, "Proxy disconnected"));
}

TEST_F(Redirect, ReplyWithoutRTokenClosesBothSides) {
    std::string hello;
    redirect("1", props_of(b_), &hello);
    ASSERT_TRUE(client_.command("2", "Test", "stray"));
    EXPECT_TRUE(client_.wait_closed());
    EXPECT_TRUE(log_has(a_, "Reply with unexpected token: stray"));
    EXPECT_TRUE(log_has(a_, "Proxy disconnected"));
}

TEST_F(Redirect, NestedRedirectGoesThroughBothProxies) {
    std::string hello;
    redirect("1", props_of(b_), &hello);
    redirect("2", props_of(c_), &hello);
    EXPECT_EQ(hello_services(hello), hello_services(direct_hello(c_)));
    Message m;
    ASSERT_TRUE(client_.command("3", "Test", "whoami"));
    ASSERT_TRUE(client_.reply("3", &m));
    EXPECT_EQ(m, msg({"R", "3", "", "\"RR3\""}));
    EXPECT_TRUE(log_has(a_, ": C 2 Locator redirect {\"TransportName\":\"TCP\""));
}

TEST_F(Redirect, FailuresAreAnsweredAndTheChannelKeepsWorking) {
    struct Case {
        std::string arg;
        std::string code; // expected in the error object
    } cases[] = {
        {"\"no-such-peer\"", "\"Code\":7"}, // 0x20007 Unknown peer, code relative to 0x20000
        {"{\"TransportName\":\"TCP\",\"Host\":\"127.0.0.1\",\"Port\":\"1\"}", "\"Code\":"},
        {"{\"TransportName\":\"NOPE\"}", "\"Code\":"},
    };
    int token = 100;
    for (const Case &c : cases) {
        std::string t = std::to_string(token++);
        ASSERT_TRUE(client_.command(t, "Locator", "redirect", {c.arg}));
        Message m;
        ASSERT_TRUE(client_.reply(t, &m));
        std::vector<std::string> f = fields(m);
        ASSERT_GE(f.size(), 3u) << c.arg;
        EXPECT_EQ(f[0], "R");
        EXPECT_NE(f[2].find(c.code), std::string::npos) << f[2];
        t = std::to_string(token++);
        ASSERT_TRUE(client_.command(t, "Locator", "sync"));
        ASSERT_TRUE(client_.reply(t, &m));
        EXPECT_EQ(m, msg({"R", t, ""})) << c.arg;
    }
}

TEST_F(Redirect, MalformedRedirectArgumentsCloseTheChannel) {
    const std::vector<std::string> bad[] = {
        {"{\"Host\":\"127.0.0.1\""}, // cut object
        {"{\"Port\":1534}"},         // a member that is not a string
        {"\"id\"", "\"extra\""},     // a second argument
        {"17"},
    };
    for (const std::vector<std::string> &args : bad) {
        WireClient w;
        ASSERT_TRUE(w.connect_to(a_.tcp_port()));
        ASSERT_TRUE(w.handshake({}));
        ASSERT_TRUE(w.command("1", "Locator", "redirect", args));
        EXPECT_TRUE(w.wait_closed()) << args[0];
    }
    // The host still serves.
    WireClient w;
    ASSERT_TRUE(w.connect_to(a_.tcp_port()));
    ASSERT_TRUE(w.handshake({}));
    ASSERT_TRUE(w.command("1", "Locator", "sync"));
    Message m;
    ASSERT_TRUE(w.reply("1", &m));
}

} // namespace
