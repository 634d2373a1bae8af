// Sessions of the message protocol over HTTP against a real agent: synchronous and immediate
// commands, events, event streams, stop, errors, redirects to other peers, and requests from
// other sites.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/http/http_test_support.h"

namespace qrx_test {
namespace {

class HttpSessionTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(agent_.start({}, {}, "HTTP:127.0.0.1:0;Hidden=1"));
    }
    // A clean exit: under the sanitizers a fault or a leak ends the agent with another status.
    void TearDown() override {
        if (agent_.agent().process().running()) {
            EXPECT_TRUE(agent_.stop()) << agent_.agent().process().describe();
        }
    }
    HttpResponse get(const std::string &path, const std::vector<std::string> &headers = {}) {
        return http_get(agent_.port(), path, headers);
    }
    std::string body(const std::string &path, const std::vector<std::string> &headers = {}) {
        HttpResponse r = get(path, headers);
        EXPECT_TRUE(r.ok) << path;
        return r.body;
    }
    // Asks with immediate commands until an answer holds text; every answer is appended to all.
    bool poll_until(const std::string &session, const std::string &text, std::string *all) {
        auto deadline = program_deadline();
        for (int token = 100; ProcClock::now() < deadline; token++) {
            *all += body("/qrx/ses/" + session + "/c/" + std::to_string(token) + "/Locator/sync");
            if (all->find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    HttpAgent agent_;
};

// The agent's Hello with its service list written as "..." (the list grows with the build).
const std::string kHelloStart =
    "[\n{\n\"Service\" : \"Locator\",\n\"Event\" : \"Hello\",\n"
    "\"Type\" : \"E\",\n\"Args\" : [\n  [...]\n]\n}\n,\n";

// The answer with the service list of its first Hello (["ZeroCopy",...,"Locator"]) as [...].
std::string without_services(std::string text) {
    const size_t from = text.find("[\"ZeroCopy\"");
    const size_t to = from == std::string::npos ? from : text.find(']', from);
    if (to != std::string::npos)
        text.replace(from, to + 1 - from, "[...]");
    return text;
}

TEST_F(HttpSessionTest, FirstSynchronousCommandGetsHelloThenReply) {
    HttpResponse r = get("/qrx/s/Locator/getPeers");
    ASSERT_TRUE(r.ok);
    r.body = without_services(r.body);
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    ASSERT_EQ(r.body.substr(0, kHelloStart.size()), kHelloStart) << r.body;
    const std::string reply = r.body.substr(kHelloStart.size());
    const std::string reply_start =
        "{\n\"Token\" : \"0000\",\n\"Type\" : \"R\",\n\"Args\" : [\n  null,\n";
    EXPECT_EQ(reply.substr(0, reply_start.size()), reply_start);
    EXPECT_NE(reply.find("\"ID\":\"HTTP:127.0.0.1:" + std::to_string(agent_.port()) + "\""),
              std::string::npos)
        << reply;
    EXPECT_EQ(reply.substr(reply.size() - 7), "]\n}\n\n]\n") << reply;
    // The session (the empty identifier) goes on; tokens are counted for all sessions.
    EXPECT_EQ(body("/qrx/s/Locator/sync"),
              "[\n{\n\"Token\" : \"0001\",\n\"Type\" : \"R\",\n\"Args\" : [\n  null\n]\n}\n\n]\n");
    EXPECT_NE(body("/qrx/ses/other/s/Locator/sync").find("\"Token\" : \"0002\""),
              std::string::npos);
    // The identifier of the header names the session when the URL names none.
    EXPECT_NE(body("/qrx/s/Locator/sync", {"X-Session-ID: other"}).find("\"Token\" : \"0003\""),
              std::string::npos);
    // Of several such headers the one received last counts.
    EXPECT_EQ(body("/qrx/s/Locator/sync", {"X-Session-ID: first", "X-Session-ID: other"})
                  .find("\"Token\" : \"0004\""),
              4u);
}

TEST_F(HttpSessionTest, ImmediateCommandsAndEvents) {
    // An answer holds what is queued: the Hello, then the reply.
    std::string first = without_services(body("/qrx/ses/i/c/t1/Locator/sync"));
    EXPECT_EQ(first,
              kHelloStart +
                  "{\n\"Token\" : \"t1\",\n\"Type\" : \"R\",\n\"Args\" : [\n  null\n]\n}\n\n]\n");
    // An event to the agent is answered with the queue, empty here.
    EXPECT_EQ(body("/qrx/ses/i/e/Locator/peerAdded?%7B%7D"), "[\n]\n");
    // A reply that comes later is answered with a later request: a redirect to a port where
    // nothing listens fails once the connection is refused.
    const std::string target =
        "{\"Host\":\"127.0.0.1\",\"Port\":\"" + std::to_string(closed_port()) + "\"}";
    std::string now = body("/qrx/ses/i/c/t2/Locator/redirect?" + target);
    EXPECT_EQ(now.find("\"t2\""), std::string::npos) << now;
    std::string later;
    ASSERT_TRUE(poll_until("i", "\"Token\" : \"t2\"", &later)) << later;
    EXPECT_NE(later.find("\"Token\" : \"t2\",\n\"Type\" : \"R\",\n\"Args\" : [\n  {"),
              std::string::npos)
        << later;
    // The outgoing HTTP transport is refused at once with "Unsupported command" (0x20017).
    std::string http = body("/qrx/ses/i/c/t3/Locator/redirect?%7B%22TransportName%22:%22HTTP%22,"
                            "%22Host%22:%22127.0.0.1%22,%22Port%22:%221%22%7D");
    EXPECT_NE(http.find("\"Code\":23"), std::string::npos) << http;
    EXPECT_NE(http.find("Unsupported command"), std::string::npos) << http;
}

TEST_F(HttpSessionTest, BadArgumentsAreAnsweredAndTheSessionGoesOn) {
    struct Case {
        const char *name;
        std::string path;
        std::string token_member; // the error list repeats the client's token
    };
    const Case cases[] = {
        {"argument the command does not take", "/qrx/ses/b/c/k1/Locator/getPeers?1",
         "\"Token\" : \"k1\",\n"},
        {"malformed JSON", "/qrx/ses/b/c/k2/Locator/redirect?%7B%22Host%22",
         "\"Token\" : \"k2\",\n"},
        {"not a JSON value", "/qrx/ses/b/c/k3/Locator/redirect?@", "\"Token\" : \"k3\",\n"},
        {"synchronous form", "/qrx/ses/b/s/Locator/getAgentID?x", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string b = body(c.path);
        EXPECT_EQ(b.substr(0, 4 + c.token_member.size() + 10),
                  "[\n{\n" + c.token_member + "\"Error\" : ")
            << b;
        EXPECT_EQ(b.substr(b.size() - 5), "\n}\n]\n");
        std::string next = body("/qrx/ses/b/c/ok/Locator/sync");
        EXPECT_NE(next.find("\"Token\" : \"ok\""), std::string::npos) << next;
    }
    // A command nobody serves is answered "N".
    std::string n = body("/qrx/ses/b/c/n1/NoSuchService/x");
    EXPECT_EQ(n, "[\n{\n\"Token\" : \"n1\",\n\"Type\" : \"N\"\n}\n\n]\n");
    // Forms that are not the front end's fall through to 404.
    for (const char *path : {"/qrx/s/Locator", "/qrx/ses/x", "/qrx/s/a/b/c"}) {
        EXPECT_EQ(get(path).code, 404) << path;
    }
}

// A peer that the test plays itself over TCP: it takes the agent's Hello and answers nothing
// else unless told to.
class FakePeer {
  public:
    FakePeer() {
        lsock_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sin);
        bind(lsock_, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
        listen(lsock_, 4);
        getsockname(lsock_, reinterpret_cast<sockaddr *>(&sin), &len);
        port_ = ntohs(sin.sin_port);
    }
    ~FakePeer() {
        if (sock_ >= 0)
            close(sock_);
        close(lsock_);
    }
    int port() const { return port_; }
    bool accept_and_hello() {
        pollfd p = {lsock_, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1)
            return false;
        sock_ = accept4(lsock_, nullptr, nullptr, SOCK_CLOEXEC);
        const std::string hello = std::string("E\0Locator\0Hello\0[\"Locator\"]\0\3\1", 30);
        return sock_ >= 0 &&
               write(sock_, hello.data(), hello.size()) == static_cast<ssize_t>(hello.size());
    }
    // Waits until the agent has sent text.
    bool received(const std::string &text) {
        auto deadline = program_deadline();
        while (in_.find(text) == std::string::npos && ProcClock::now() < deadline) {
            pollfd p = {sock_, POLLIN, 0};
            if (poll(&p, 1, 100) == 1) {
                char buf[4096];
                ssize_t n = read(sock_, buf, sizeof(buf));
                if (n <= 0)
                    return false;
                in_.append(buf, static_cast<size_t>(n));
            }
        }
        return in_.find(text) != std::string::npos;
    }
    void hang_up() {
        close(sock_);
        sock_ = -1;
    }

  private:
    int lsock_ = -1;
    int sock_ = -1;
    int port_ = 0;
    std::string in_;
};

std::string redirect_to(int port) {
    return "/Locator/redirect?%7B%22Host%22:%22127.0.0.1%22,%22Port%22:%22" + std::to_string(port) +
           "%22%7D";
}

TEST_F(HttpSessionTest, PendingCommandBlocksTheNextAndIsAnsweredWhenTheSessionStops) {
    FakePeer peer;
    // Redirected to the fake peer, whose Hello the session receives.
    HttpClient redirect;
    ASSERT_TRUE(redirect.connect(agent_.port()));
    ASSERT_TRUE(
        redirect.send(http_request(agent_.port(), "/qrx/ses/p/s" + redirect_to(peer.port()))));
    ASSERT_TRUE(peer.accept_and_hello());
    HttpResponse r = redirect.read_response(program_deadline());
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.body.find("\"Type\" : \"R\",\n\"Args\" : [\n  null\n]"), std::string::npos)
        << r.body;
    std::string all;
    ASSERT_TRUE(poll_until("p", "[\"Locator\"]", &all)) << all; // the peer's Hello, relayed
    // A synchronous command that the peer never answers.
    HttpClient pending;
    ASSERT_TRUE(pending.connect(agent_.port()));
    ASSERT_TRUE(pending.send(http_request(agent_.port(), "/qrx/ses/p/s/Locator/getAgentID")));
    ASSERT_TRUE(peer.received("getAgentID"));
    EXPECT_FALSE(pending.data_within(50));
    // Every further command of the session is refused while it waits; the wait goes on.
    for (const char *path : {"/qrx/ses/p/s/Locator/sync", "/qrx/ses/p/c/x/Locator/sync"}) {
        std::string b = body(path);
        EXPECT_NE(b.find("\"Error\" : \"Blocked by pending command\""), std::string::npos) << b;
    }
    EXPECT_EQ(body("/qrx/ses/p/c/x/Locator/sync").find("\"Token\" : \"x\",\n\"Error\""), 4u);
    EXPECT_FALSE(pending.data_within(20));
    // Stop: "OK", and the waiting request gets "Channel closed" instead of waiting for ever.
    HttpResponse stop = get("/qrx/ses/p/stop/");
    EXPECT_EQ(stop.body, "OK\n");
    HttpResponse late = pending.read_response(program_deadline());
    ASSERT_TRUE(late.ok);
    EXPECT_EQ(late.body, "[\n{\n\"Error\" : \"Channel closed\"\n}\n]\n");
    EXPECT_EQ(get("/qrx/ses/p/stop/").body, "Already stopped\n");
    EXPECT_EQ(without_services(body("/qrx/c/1/Locator/sync")).find("\"Token\" : \"1\""),
              kHelloStart.size() + 2);
}

TEST_F(HttpSessionTest, EventStreamAnnouncesMessagesAndEndsWithStop) {
    HttpClient sse;
    ASSERT_TRUE(sse.connect(agent_.port()));
    ASSERT_TRUE(sse.send(http_request(agent_.port(), "/qrx/ses/ev/sse")));
    HttpResponse head = sse.read_response(program_deadline());
    ASSERT_TRUE(head.ok);
    EXPECT_EQ(head.head,
              "HTTP/1.1 200 OK\nContent-Type: text/event-stream\nCache-Control: no-cache\n\n");
    // The Hello was queued before the stream existed: no announcement for it.
    EXPECT_FALSE(sse.data_within(20));
    std::string first = body("/qrx/ses/ev/c/1/Locator/redirect?%7B%22Host%22:%22127.0.0.1%22,"
                             "%22Port%22:%22" +
                             std::to_string(closed_port()) + "%22%7D");
    EXPECT_EQ(first.find("\"Token\" : \"1\""), std::string::npos);
    // The refused connection's reply is queued and announced once.
    ASSERT_TRUE(sse.read_until("data: event\n\n", program_deadline()));
    EXPECT_EQ(sse.pending(), "data: event\n\n");
    std::string fetched = body("/qrx/ses/ev/c/2/Locator/sync");
    EXPECT_NE(fetched.find("\"Token\" : \"1\""), std::string::npos) << fetched;
    EXPECT_EQ(get("/qrx/ses/ev/stop/").body, "OK\n");
    ASSERT_TRUE(sse.read_until("data: stop\n\n", program_deadline()));
    EXPECT_EQ(sse.pending(), "data: event\n\ndata: stop\n\n");
    EXPECT_TRUE(sse.wait_closed(program_deadline()));
    EXPECT_EQ(get("/qrx/ses/ev/stop/").body, "Already stopped\n");
}

TEST_F(HttpSessionTest, RedirectedSessionEndsWhenTheOtherAgentStops) {
    RunningAgent other;
    ASSERT_TRUE(other.start({"-s", "TCP:127.0.0.1:0"}));
    HttpClient sse;
    ASSERT_TRUE(sse.connect(agent_.port()));
    ASSERT_TRUE(sse.send(http_request(agent_.port(), "/qrx/ses/r/sse")));
    ASSERT_TRUE(sse.read_response(program_deadline()).ok);
    std::string r = body("/qrx/ses/r/s" + redirect_to(other.port()));
    EXPECT_NE(r.find("\"Type\" : \"R\",\n\"Args\" : [\n  null\n]"), std::string::npos) << r;
    // Commands now reach the other agent.
    std::string all;
    ASSERT_TRUE(poll_until("r", "\"Event\" : \"Hello\"", &all)) << all;
    std::string id = body("/qrx/ses/r/s/Locator/getAgentID");
    EXPECT_NE(id.find("\"" + other.agent_id() + "\""), std::string::npos) << id;
    ASSERT_TRUE(other.stop());
    ASSERT_TRUE(sse.read_until("data: stop\n\n", program_deadline())) << sse.pending();
    EXPECT_TRUE(sse.wait_closed(program_deadline()));
    EXPECT_EQ(get("/qrx/ses/r/stop/").body, "Already stopped\n");
    // The agent itself goes on.
    EXPECT_TRUE(agent_.agent().process().running());
    EXPECT_NE(body("/qrx/ses/r/c/z/Locator/sync").find("\"Token\" : \"z\""), std::string::npos);
}

TEST_F(HttpSessionTest, RequestsFromOtherSitesAreRefused) {
    const std::string own = "127.0.0.1:" + std::to_string(agent_.port());
    const std::vector<std::vector<std::string>> refused = {
        {"Origin: http://127.0.0.1:" + std::to_string(agent_.port() + 1)},
        {"Origin: null"},
        {"Origin: https://" + own},
        {"Sec-Fetch-Site: cross-site"},
        {"Sec-Fetch-Site: same-site"},
        {"Host: attacker.example:" + std::to_string(agent_.port())},
        {"Host: 10.255.255.1"},
        {"Host: 127.0.0.1:80x"},
    };
    for (const auto &headers : refused) {
        SCOPED_TRACE(headers[0]);
        HttpResponse r = get("/qrx/ses/cs/s/Locator/getPeers", headers);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.head.substr(0, 23), "HTTP/1.1 403 FORBIDDEN\n");
        EXPECT_EQ(get("/qrx/ses/cs/stop/").body, "Already stopped\n") << "a session was made";
    }
    const std::vector<std::vector<std::string>> allowed = {
        {"Origin: http://" + own}, {"Sec-Fetch-Site: same-origin"},
        {"Sec-Fetch-Site: none"},  {"Host: localhost:" + std::to_string(agent_.port())},
        {"Host: 127.0.0.1"},
    };
    for (const auto &headers : allowed) {
        SCOPED_TRACE(headers[0]);
        EXPECT_EQ(get("/qrx/ses/ok/c/1/Locator/sync", headers).code, 200);
    }
    // curl, which sends its own Host, is not refused.
    ChildResult c = run_curl({agent_.url("/qrx/ses/ok/c/2/Locator/sync")});
    EXPECT_NE(c.out.find("\"Token\" : \"2\""), std::string::npos) << c.describe();
}

TEST(HttpAgentTest, SecondHttpServerIsRefused) {
    IsolatedNetwork net;
    if (!net.ok())
        GTEST_SKIP() << net.why();
    ChildResult r =
        run_child(agent_path(), {"agent", "-s", "HTTP:127.0.0.1:0", "-s", "HTTP:127.0.0.1:0"}, "",
                  std::chrono::seconds(30));
    EXPECT_EQ(r.exit_code(), 1) << r.describe();
    EXPECT_EQ(r.err, "Cannot create listening port HTTP:127.0.0.1:0: Only one HTTP server can run "
                     "in a process\n");
}

} // namespace
} // namespace qrx_test
