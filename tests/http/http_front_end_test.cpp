// The front end in this process, with the test's own Protocol and broadcast group: the limit of a
// session's queue, the channel operations the channel layer calls, and the single front end.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "framework/asyncreq.h"
#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/json.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/trace.h"
#include "http/http.h"
#include "http/http_qrx.h"
#include "tests/http/http_test_support.h"
#include "tests/support/channel_pair.h"

namespace qrx_test {
namespace {

Protocol *proto;
QRXBroadcastGroup *group;
Channel *last_session;
ChannelServer *front;
int front_port;

void new_session(ChannelServer *, Channel *c) {
    protocol_reference(proto);
    c->protocol = proto;
    channel_set_broadcast_group(c, group);
    last_session = c;
    channel_start(c);
}

// Closes its own channel and never replies.
void command_close_me(const char *, Channel *c) {
    json_test_char(&c->inp, MARKER_EOM);
    channel_close(c);
}

// Starts the framework modules the front end needs, and the front end, once per process.
void start_front_end() {
    static bool done = false;
    test_dispatch_init();
    if (done)
        return;
    done = true;
    ini_mdep();
    ini_trace();
    ini_asyncreq();
    ini_http();
    proto = protocol_alloc();
    add_command_handler(proto, "Test", "closeMe", command_close_me);
    group = broadcast_group_alloc();
    front = channel_server(channel_peer_from_url("HTTP:127.0.0.1:0"));
    ASSERT_NE(front, nullptr) << errno_to_str(errno);
    front->new_conn = new_session;
    front_port = atoi(peer_server_getprop(front->ps, "Port", "0"));
}

// Runs the dispatch loop until the client has received text.
bool run_until_received(HttpClient *cl, const std::string &text) {
    return test_run_until([&] { return cl->read_until(text, ProcClock::now()); }, 20000);
}

// One request answered while the loop runs; the body.
std::string request(const std::string &path) {
    HttpClient cl;
    if (!cl.connect(front_port) || !cl.send(http_request(front_port, path)))
        return "(no connection)";
    HttpResponse r;
    test_run_until(
        [&] {
            if (!cl.read_until("\n\n", ProcClock::now()))
                return false;
            r = cl.read_response(ProcClock::now());
            return r.ok;
        },
        20000);
    return r.ok ? r.body : "(no answer)";
}

// An event stream on session id, with the head already received.
void open_stream(HttpClient *sse, const std::string &id) {
    ASSERT_TRUE(sse->connect(front_port));
    ASSERT_TRUE(sse->send(http_request(front_port, "/qrx/ses/" + id + "/sse")));
    ASSERT_TRUE(run_until_received(sse, "text/event-stream\nCache-Control: no-cache\n\n"));
}

void broadcast_flood(void *) {
    const std::string big(64 * 1024, 'x');
    for (size_t sent = 0; sent <= HTTP_SESSION_QUEUE_MAX + big.size(); sent += big.size()) {
        OutputStream *out = &group->out;
        write_stringz(out, "E");
        write_stringz(out, "Test");
        write_stringz(out, "flood");
        json_write_string(out, big.c_str());
        write_stream(out, 0);
        write_stream(out, MARKER_EOM);
    }
}

TEST(HttpFrontEndTest, StreamThatNeverFetchesEndsAtTheQueueLimit) {
    start_front_end();
    HttpClient sse;
    open_stream(&sse, "flood");
    // A first command makes the session Connected, so that broadcasts reach it.
    EXPECT_NE(request("/qrx/ses/flood/c/1/Test/none").find("\"Type\" : \"N\""), std::string::npos);
    LogCapture log(0);
    post_event(broadcast_flood, nullptr);
    ASSERT_TRUE(run_until_received(&sse, "data: stop\n\n")) << sse.pending();
    EXPECT_TRUE(test_run_until([&] { return sse.wait_closed(ProcClock::now()); }, 20000));
    EXPECT_TRUE(log.contains("HTTP session flood: more than")) << log.text();
    EXPECT_EQ(request("/qrx/ses/flood/stop/"), "Already stopped\n");
    // The identifier names a new session, which works.
    EXPECT_NE(request("/qrx/ses/flood/c/2/Test/none").find("\"Token\" : \"2\""), std::string::npos);
}

TEST(HttpFrontEndTest, CloseFromTheChannelLayerEndsTheSessionAsStopDoes) {
    start_front_end();
    HttpClient sse;
    open_stream(&sse, "closing");
    Channel *c = last_session;
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(is_channel_closed(c));
    channel_lock(c);
    channel_close(c);
    EXPECT_TRUE(is_channel_closed(c));
    EXPECT_EQ(c->state, ChannelStateDisconnected);
    channel_unlock(c); // the last reference: the session is freed
    ASSERT_TRUE(run_until_received(&sse, "data: stop\n\n"));
    EXPECT_EQ(request("/qrx/ses/closing/stop/"), "Already stopped\n");
}

// Sessions made by one command each, held locked so that their state can be read after a close.
std::vector<Channel *> make_sessions(const std::string &prefix, int cnt) {
    std::vector<Channel *> v;
    for (int i = 0; i < cnt; i++) {
        std::string id = prefix + std::to_string(i);
        EXPECT_NE(request("/qrx/ses/" + id + "/c/1/Test/none").find("\"Type\" : \"N\""),
                  std::string::npos);
        channel_lock(last_session);
        v.push_back(last_session);
    }
    return v;
}

int closed_count(const std::vector<Channel *> &v) {
    int n = 0;
    for (Channel *c : v)
        n += is_channel_closed(c) ? 1 : 0;
    return n;
}

void release(const std::vector<Channel *> &v) {
    for (Channel *c : v)
        channel_unlock(c);
}

TEST(HttpFrontEndTest, IdleSweepClosesAfterTenSweepsAndSoonerWhenCrowded) {
    start_front_end();
    // Sessions of earlier tests go first, so that the counts below are this test's alone.
    for (int i = 0; i < 12; i++)
        http_qrx_sweep();
    std::vector<Channel *> one = make_sessions("lone", 1);
    for (int i = 0; i < 10; i++)
        http_qrx_sweep();
    EXPECT_EQ(closed_count(one), 0) << "closed within ten sweeps";
    // A request that names the session starts its count again.
    EXPECT_NE(request("/qrx/ses/lone0/c/2/Test/none").find("\"Token\" : \"2\""), std::string::npos);
    for (int i = 0; i < 10; i++)
        http_qrx_sweep();
    EXPECT_EQ(closed_count(one), 0);
    http_qrx_sweep();
    EXPECT_EQ(closed_count(one), 1) << "still open after the eleventh sweep";
    release(one);

    // Sessions with an event stream are never swept.
    HttpClient sse;
    open_stream(&sse, "watched");
    Channel *watched = last_session;
    channel_lock(watched);
    for (int i = 0; i < 12; i++)
        http_qrx_sweep();
    EXPECT_FALSE(is_channel_closed(watched));

    // Eight idle sessions crowd the sweep: the limit goes down from 10 by one per pass while
    // more than seven are counted, and at the sixth pass (limit 5, counts 6) all are closed.
    std::vector<Channel *> many = make_sessions("crowd", 8);
    http_qrx_sweep();
    EXPECT_EQ(closed_count(many), 8);
    release(many);
    // Seven are no crowd: they live through ten sweeps.
    std::vector<Channel *> seven = make_sessions("few", 7);
    for (int i = 0; i < 10; i++)
        http_qrx_sweep();
    EXPECT_EQ(closed_count(seven), 0);
    http_qrx_sweep();
    EXPECT_EQ(closed_count(seven), 7);
    release(seven);
    EXPECT_FALSE(is_channel_closed(watched));
    channel_unlock(watched);
}

TEST(HttpFrontEndTest, CommandThatClosesItsSessionIsAnswered) {
    start_front_end();
    HttpClient sse;
    open_stream(&sse, "self");
    EXPECT_EQ(request("/qrx/ses/self/s/Test/closeMe"),
              "[\n{\n\"Error\" : \"Channel closed\"\n}\n]\n");
    ASSERT_TRUE(run_until_received(&sse, "data: stop\n\n"));
    EXPECT_EQ(request("/qrx/ses/self/stop/"), "Already stopped\n");
    // A new session of the same name closes in its turn; the immediate form is answered with
    // what was queued before (the Hello).
    EXPECT_NE(request("/qrx/ses/self/c/3/Test/closeMe").find("\"Event\" : \"Hello\""),
              std::string::npos);
    EXPECT_EQ(request("/qrx/ses/self/stop/"), "Already stopped\n");
}

void connect_result(void *arg, int error, Channel *c) {
    *static_cast<int *>(arg) = c == nullptr ? error : -1;
}

TEST(HttpFrontEndTest, OneFrontEndPerProcessAndNoOutgoingConnections) {
    start_front_end();
    PeerServer *ps = channel_peer_from_url("HTTP:127.0.0.1:0");
    errno = 0;
    EXPECT_EQ(channel_server(ps), nullptr);
    EXPECT_STREQ(errno_to_str(errno), "Only one HTTP server can run in a process");
    peer_server_free(ps);
    EXPECT_NE(request("/qrx/c/9/Test/none").find("\"Token\" : \"9\""), std::string::npos)
        << "the first front end stopped serving";

    PeerServer *target = channel_peer_from_url("HTTP:127.0.0.1:1");
    int result = 0;
    channel_connect(target, connect_result, &result);
    EXPECT_EQ(result, ERR_UNSUPPORTED);
    peer_server_free(target);
}

} // namespace
} // namespace qrx_test
