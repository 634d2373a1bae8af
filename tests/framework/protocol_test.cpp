// Message protocol over the in-memory transport: Hello and service lists, commands with and
// without handlers, replies by token, progress, events, broadcast, flow control, the state rules,
// redirects, malformed messages, and the guards against handlers and peers that misbehave.
// Expectations are the exact bytes on the wire.
#include "framework/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "support/channel_pair.h"
#include "support/echo_command.h"

namespace {

// The error code (relative, as on the wire) of the end-of-stream message in sent; 0 for an
// end of stream without an error; -1 when there is none.
int closed_code(const std::string &sent) {
    // A data byte 3 is sent as 3, 0, so the pair 3, 2 cannot come from data and marks the end of
    // the stream.
    size_t pos = sent.find("\3\2");
    if (pos == std::string::npos)
        return -1;
    std::string rest = sent.substr(pos + 2);
    // The one-character string is built explicitly, because the literal "\0" would be taken as
    // empty and match anything.
    if (rest.compare(0, 1, std::string(1, '\0')) == 0)
        return 0;
    const std::string key = "{\"Code\":";
    // -2 stands for an end of stream followed by something that is neither a zero byte nor an
    // error report, so it matches none of the expected codes.
    if (rest.compare(0, key.size(), key) != 0)
        return -2;
    // atoi stops at the first character that is not a digit: from {"Code":3,"Format":... it
    // returns 3.
    return atoi(rest.c_str() + key.size());
}

// Everything a reply, progress or event handler was given, as text.
struct Received {
    int calls = 0;
    // Starts at -1, so that a handler that never ran is not mistaken for success, which is 0.
    int error = -1;
    std::vector<std::string> bodies;
    bool channel_alive = false;
    int state = -1; // the channel's state when the handler ran
};

// Takes the message up to and including its end marker. Zero bytes between fields are kept, which
// is why expected bodies are built with an explicit length, as in std::string("arg\0", 4).
std::string read_body(Channel *c) {
    std::string body;
    for (;;) {
        // Kept as an int until the markers have been ruled out; cut to a char, a marker would look
        // like data.
        int ch = read_stream(&c->inp);
        if (ch == MARKER_EOM || ch == MARKER_EOS)
            break;
        body += static_cast<char>(ch);
    }
    return body;
}

void on_reply(Channel *c, void *arg, int error) {
    Received *r = static_cast<Received *>(arg);
    r->calls++;
    r->error = error;
    r->channel_alive = channel_pair_alive(c);
    // Only a successful outcome comes with a message to read. With an error there may be no reply
    // at all, for example when the channel closed.
    if (error == 0)
        r->bodies.push_back(read_body(c));
}

// The outcome only: for commands whose reply the protocol layer reads itself (redirect).
void on_done(Channel *c, void *arg, int error) {
    Received *r = static_cast<Received *>(arg);
    r->calls++;
    r->error = error;
    r->channel_alive = channel_pair_alive(c);
    r->state = c->state;
}

// Shares its Received with on_reply, so the "P:" prefix tells progress from the final reply and
// bodies shows the order in which they came.
void on_progress(Channel *c, void *arg) {
    static_cast<Received *>(arg)->bodies.push_back("P:" + read_body(c));
}

void on_event(Channel *c, void *arg) {
    Received *r = static_cast<Received *>(arg);
    r->calls++;
    r->bodies.push_back(read_body(c));
}

// Replies with its one string argument.
using echo_command::command_echo;

// Replies with its client data as text.
void command_tagged(const char *token, Channel *c, void *client_data) {
    // The command takes no arguments: the message must end right after its header.
    json_test_char(&c->inp, MARKER_EOM);
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    write_stringz(&c->out, static_cast<const char *>(client_data));
    write_stream(&c->out, MARKER_EOM);
}

// Reads nothing of its message and replies: the dispatcher must skip the arguments.
void command_lazy(const char *token, Channel *c) {
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    write_stream(&c->out, MARKER_EOM);
}

// Reads on after its message's end, which must give the end again, not the next message.
void command_greedy(const char *token, Channel *c) {
    // The body is consumed together with its end marker, so the next read is the one past the end.
    read_body(c);
    int again = read_stream(&c->inp);
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    write_stringz(&c->out, again == MARKER_EOM ? "eom" : "other");
    write_stream(&c->out, MARKER_EOM);
}

// Leaves by exception with its message unread and no reply written, so closing the channel is left
// to the dispatcher.
void command_raises(const char *, Channel *) {
    exception(ERR_INV_CONTEXT);
}

// Entries with the same index in the two vectors belong to the same message.
struct DefaultSeen {
    std::vector<std::vector<std::string>> headers;
    std::vector<std::string> bodies;
};

void default_handler(Channel *c, char **args, int argc, void *arg) {
    DefaultSeen *d = static_cast<DefaultSeen *>(arg);
    // The header strings are copied, because the test looks at them after the handler has
    // returned. How many there are depends on the kind of message: four for C, two for R, three
    // for E, one for an unknown kind.
    d->headers.emplace_back(args, args + argc);
    d->bodies.push_back(read_body(c));
}

// Builds the Hello that a peer would send: {"A", "B"} becomes ["A","B"], and an empty list becomes
// []. Names are inserted without escaping, so they must not contain quotes or backslashes.
std::string hello(std::initializer_list<std::string> services) {
    std::string a = "[";
    for (const std::string &s : services)
        a += (a.size() > 1 ? ",\"" : "\"") + s + "\"";
    return wire_message({"E", "Locator", "Hello", a + "]"});
}

// p_ is the side under test; q_ is a second protocol, used as the peer or to show that two
// protocols stay apart.
class ProtocolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test_dispatch_init();
        p_ = protocol_alloc();
        q_ = protocol_alloc();
    }
    void TearDown() override {
        // Channels close before the protocols are released. Closing answers commands that are
        // still pending, and by now the locals of the test body are gone, so a test that leaves a
        // command pending on a local Received must close the channels itself.
        EXPECT_TRUE(channel_pair_close_all()) << "in-memory channels were not freed";
        protocol_release(p_);
        protocol_release(q_);
    }

    // A raw channel of p_ that is Connected to the test, which offers the given services.
    Channel *connected(std::initializer_list<std::string> services = {"Peer"}) {
        Channel *c = channel_pair_connect_raw(p_, services);
        EXPECT_EQ(c->state, ChannelStateConnected);
        return c;
    }

    // A raw channel of p_, started; its Hello (when it sends one) is taken from the output.
    Channel *started(void (*connecting)(Channel *) = nullptr) {
        Channel *c = channel_pair_create_raw();
        // The channel gets a reference of its own, apart from the one that the fixture gives up in
        // TearDown.
        protocol_reference(p_);
        c->protocol = p_;
        // Must be set before channel_start. With null the start itself sends the Hello; with a
        // function that does nothing the channel stays in Started until the test sends it.
        c->connecting = connecting;
        channel_start(c);
        test_run_ready();
        channel_pair_take_sent(c);
        return c;
    }

    // Injects bytes and runs until c has sent something (or closed).
    std::string exchange(Channel *c, const std::string &in) {
        // Waits for the first output or the channel's end, then runs what is ready and adds the
        // rest. Taking the output removes it, so the pieces are joined. A wait that ends with
        // nothing gives an empty string, which the caller's comparison then reports.
        channel_pair_inject(c, in);
        std::string sent;
        test_run_until([&] {
            sent += channel_pair_take_sent(c);
            return !sent.empty() || !channel_pair_alive(c);
        });
        test_run_ready();
        return sent + channel_pair_take_sent(c);
    }

    Protocol *p_;
    Protocol *q_;
};

// ---- Hello ----

TEST_F(ProtocolTest, HelloListsServicesNewestFirstAfterZeroCopy) {
    // Expected order: ZeroCopy first, then Gamma, Beta, Alpha, the reverse of their first
    // registration. Gamma has no command and is listed all the same, because asking for a service
    // creates it.
    add_command_handler(p_, "Alpha", "a", command_echo);
    add_command_handler(p_, "Beta", "b", command_echo);
    add_command_handler(p_, "Alpha", "c", command_echo); // Alpha is listed once, where it began
    protocol_get_service(p_, "Gamma");
    add_command_handler(q_, "Other", "o", command_echo); // another Protocol's services stay out
    Channel *c = channel_pair_create_raw();
    protocol_reference(p_);
    c->protocol = p_;
    channel_start(c);
    // The state changes inside channel_start; the bytes reach the transport only when the events
    // run.
    EXPECT_EQ(c->state, ChannelStateHelloSent);
    test_run_ready();
    EXPECT_EQ(wire_text(channel_pair_take_sent(c)),
              wire_text(wire_message(
                  {"E", "Locator", "Hello", R"(["ZeroCopy","Gamma","Beta","Alpha"])"})));
}

TEST_F(ProtocolTest, HelloExchangeOverAPair) {
    add_command_handler(p_, "Alpha", "a", command_echo);
    ChannelPair pair = channel_pair_create();
    protocol_reference(p_);
    protocol_reference(q_);
    pair.a->protocol = p_;
    pair.b->protocol = q_;
    // Only b turns zero copy off. Its Hello then lacks the entry, so a may not use zero copy
    // towards b, while b may towards a.
    pair.b->disable_zero_copy = 1;
    channel_start(pair.a);
    channel_start(pair.b);
    ASSERT_TRUE(test_run_until([&] {
        return pair.a->state == ChannelStateConnected && pair.b->state == ChannelStateConnected;
    }));
    EXPECT_EQ(wire_text(channel_pair_take_sent(pair.a)), wire_text(hello({"ZeroCopy", "Alpha"})));
    EXPECT_EQ(wire_text(channel_pair_take_sent(pair.b)), wire_text(hello({})));
    // Each side holds the other's list: b sees a's two entries, and a sees the empty list of q_.
    ASSERT_EQ(pair.b->peer_service_cnt, 2);
    EXPECT_STREQ(pair.b->peer_service_list[0], "ZeroCopy") << "ZeroCopy stays in the list";
    EXPECT_STREQ(pair.b->peer_service_list[1], "Alpha");
    EXPECT_EQ(pair.b->out.supports_zero_copy, 1);
    ASSERT_NE(pair.a->peer_service_list, nullptr) << "an empty list is still a list";
    EXPECT_EQ(pair.a->peer_service_cnt, 0);
    EXPECT_EQ(pair.a->out.supports_zero_copy, 0);
    EXPECT_TRUE(pair.a->notified_open && pair.b->notified_open);
}

TEST_F(ProtocolTest, HelloStatesAndConnectedCallback) {
    // Static, because the callback is a plain function pointer and its lambda cannot capture a
    // local. It is reset for each run of the test.
    static int connected_calls;
    connected_calls = 0;
    Channel *c = started([](Channel *) {}); // the owner sends Hello later
    c->connected = [](Channel *) { connected_calls++; };
    EXPECT_EQ(c->state, ChannelStateStarted);
    // The peer's Hello alone is not enough: the channel waits in HelloReceived until its own Hello
    // is sent, and only then is the connected callback due.
    channel_pair_inject(c, hello({"X"}));
    ASSERT_TRUE(test_run_until([&] { return c->state == ChannelStateHelloReceived; }));
    EXPECT_EQ(connected_calls, 0);
    send_hello_message(c);
    EXPECT_EQ(c->state, ChannelStateConnected);
    // The callback has already run when send_hello_message returns; no event has been dispatched
    // in between.
    EXPECT_EQ(connected_calls, 1);
    // A Hello once Connected is an ordinary event nobody handles: the list stays.
    channel_pair_inject(c, hello({"Y", "Z"}));
    test_run_ready();
    ASSERT_EQ(c->peer_service_cnt, 1);
    EXPECT_STREQ(c->peer_service_list[0], "X");
    EXPECT_EQ(c->state, ChannelStateConnected);
}

TEST_F(ProtocolTest, MalformedHelloClosesTheChannel) {
    // A Hello and the code expected on the wire: 2 for a JSON syntax error, 3 for a message that
    // breaks the protocol.
    struct Case {
        std::string msg;
        int code;
    };
    // An object, a number as an element and a trailing comma give 3; the other breaks give 2. The
    // message built by hand contains zero bytes, so its length of 20 is given: 2 + 8 + 6 + 2 + 2.
    const Case cases[] = {
        {wire_message({"E", "Locator", "Hello", "{}"}), 3},
        {wire_message({"E", "Locator", "Hello", "[1]"}), 3},
        {wire_message({"E", "Locator", "Hello", R"(["a" "b"])"}), 2},
        {wire_message({"E", "Locator", "Hello", "[null]"}), 2},
        {wire_message({"E", "Locator", "Hello", "[]x"}), 2},
        {wire_message({"E", "Locator", "Hello", "[]", "extra"}), 2},
        {std::string("E\0Locator\0Hello\0[]\3\1", 20), 2}, // no zero byte after the array
        {wire_message({"E", "Locator", "Hello", R"(["a",])"}), 3},
    };
    for (const Case &tc : cases) {
        // Each case needs a channel of its own, because the one before ends up closed.
        Channel *c = started();
        std::string sent = exchange(c, tc.msg);
        EXPECT_EQ(c->state, ChannelStateDisconnected) << wire_text(tc.msg);
        EXPECT_EQ(closed_code(sent), tc.code) << wire_text(tc.msg) << " -> " << wire_text(sent);
        // Nothing of a refused Hello may stay behind, not even the names read before the error.
        EXPECT_EQ(c->peer_service_list, nullptr);
        // Ends the peer's side as well, so that the channel is freed before the next case begins.
        channel_pair_inject_eof(c);
        test_run_until([&] { return !channel_pair_alive(c); });
    }
}

// The array is well formed, so code 3 rather than 2 shows that the length of the list is what gets
// refused.
TEST_F(ProtocolTest, HelloWithTooManyServicesIsRefused) {
    std::string list = "[";
    for (int i = 0; i < 5000; i++)
        list += (i ? ",\"s" : "\"s") + std::to_string(i) + "\"";
    list += "]";
    Channel *c = started();
    std::string sent = exchange(c, wire_message({"E", "Locator", "Hello", list}));
    EXPECT_EQ(c->state, ChannelStateDisconnected);
    EXPECT_EQ(closed_code(sent), 3);
}

// ---- commands ----

TEST_F(ProtocolTest, CommandsWithAndWithoutHandlers) {
    LogCapture log;
    // The handler table keeps the pointer, not the text, so the arrays must live at least as long
    // as the registration. They are not const because client data is passed as void *.
    static char tag1[] = "one";
    static char tag2[] = "two";
    add_command_handler(p_, "Svc", "echo", command_echo);
    add_command_handler2(p_, "Svc", "tag", command_tagged, tag1);
    add_command_handler2(p_, "Svc", "tag", command_tagged, tag2); // hides the first
    Channel *c = connected();
    struct Case {
        std::string in;
        std::string out;
    };
    // A handled command is answered with R and its token, an unknown service or command with N and
    // its token. The JSON escape for byte 3 is returned as an escape, so no raw control byte
    // appears in the echoed text.
    const Case cases[] = {
        {wire_message({"C", "7", "Svc", "echo", "\"hi\\u0003\""}),
         wire_message({"R", "7", "", "\"hi\\u0003\""})},
        {wire_message({"C", "8", "Svc", "tag"}), wire_message({"R", "8", "two"})},
        {wire_message({"C", "9", "Svc", "nosuch", "1"}), wire_message({"N", "9"})},
        {wire_message({"C", "10", "Nosuch", "echo"}), wire_message({"N", "10"})},
        // A service name of 300 characters is cut to 255 and so is not found.
        {wire_message({"C", "11", "Svc" + std::string(297, 'x'), "echo", "\"a\""}),
         wire_message({"N", "11"})},
        // Tokens are the peer's; they are returned as they came, escape byte included.
        {wire_message({"C", "abc", "Svc", "tag"}), wire_message({"R", "abc", "two"})},
        {wire_message({"C", "t\x03", "Svc", "tag"}), wire_message({"R", "t\x03", "two"})},
    };
    // All cases share one channel, so each answer also shows that the one before, N included, left
    // the channel usable.
    for (const Case &tc : cases) {
        EXPECT_EQ(wire_text(exchange(c, tc.in)), wire_text(tc.out)) << wire_text(tc.in);
    }
    EXPECT_EQ(c->state, ChannelStateConnected);
    EXPECT_TRUE(log.contains("Command is not recognized: Svc nosuch"));
}

// The same command is sent in three states: Started and HelloReceived answer N, and only Connected
// runs the handler. The token can be used again because the peer alone gives it meaning.
TEST_F(ProtocolTest, CommandsOutsideConnectedAreAnsweredN) {
    add_command_handler(p_, "Svc", "echo", command_echo);
    Channel *c = started([](Channel *) {});
    const std::string cmd = wire_message({"C", "1", "Svc", "echo", "\"x\""});
    EXPECT_EQ(wire_text(exchange(c, cmd)), wire_text(wire_message({"N", "1"}))) << "Started";
    channel_pair_inject(c, hello({"Peer"}));
    test_run_until([&] { return c->state == ChannelStateHelloReceived; });
    EXPECT_EQ(wire_text(exchange(c, cmd)), wire_text(wire_message({"N", "1"}))) << "HelloReceived";
    EXPECT_EQ(c->state, ChannelStateHelloReceived) << "the channel stays open";
    send_hello_message(c);
    test_run_ready();
    // Takes the Hello out of the output, so that the last comparison sees the reply alone.
    channel_pair_take_sent(c);
    EXPECT_EQ(wire_text(exchange(c, cmd)), wire_text(wire_message({"R", "1", "", "\"x\""})));
}

// With a default handler installed, a reply to no command and an unknown kind are handed over and
// the channel stays open. Without one, the same messages close it with code 3.
TEST_F(ProtocolTest, DefaultHandlerTakesWhatNothingElseTakes) {
    DefaultSeen seen;
    set_default_message_handler2(p_, default_handler, &seen);
    Channel *c = connected();
    channel_pair_inject(c, wire_message({"C", "5", "Svc", "cmd", "arg"}));
    channel_pair_inject(c, wire_message({"R", "77", "body"}));
    channel_pair_inject(c, wire_message({"E", "Svc", "ev", "data"}));
    channel_pair_inject(c, wire_message({"X", "data"}));
    ASSERT_TRUE(test_run_until([&] { return seen.headers.size() == 4; }));
    // The header holds the fields that the protocol reads for that kind of message; the rest is
    // still in the stream for the handler. For the command that leaves "arg" and its zero byte.
    EXPECT_EQ(seen.headers[0], (std::vector<std::string>{"C", "5", "Svc", "cmd"}));
    EXPECT_EQ(seen.headers[1], (std::vector<std::string>{"R", "77"}));
    EXPECT_EQ(seen.headers[2], (std::vector<std::string>{"E", "Svc", "ev"}));
    EXPECT_EQ(seen.headers[3], (std::vector<std::string>{"X"}));
    EXPECT_EQ(seen.bodies[0], std::string("arg\0", 4));
    EXPECT_EQ(seen.bodies[3], std::string("data\0", 5));
    EXPECT_EQ(c->state, ChannelStateConnected);
}

TEST_F(ProtocolTest, HandlerThatLeavesItsMessageUnreadDoesNotStallTheChannel) {
    LogCapture log(0);
    add_command_handler(p_, "Svc", "lazy", command_lazy);
    add_command_handler(p_, "Svc", "greedy", command_greedy);
    add_command_handler(p_, "Svc", "echo", command_echo);
    Received ev;
    Channel *c = connected();
    add_event_handler2(
        c, "Svc", "ev",
        [](Channel *, void *arg) {
            // The argument is only counted, so {"a":1} stays in the input and the dispatcher has
            // to skip it before the next message.
            static_cast<Received *>(arg)->calls++; // reads nothing either
        },
        &ev);
    channel_pair_inject(c, wire_message({"C", "1", "Svc", "lazy", "\"unread\"", "[1,2]"}));
    channel_pair_inject(c, wire_message({"E", "Svc", "ev", "{\"a\":1}"}));
    // If the read past the end ran on into the next message, this command would swallow the start
    // of the echo command, and both replies would come out wrong.
    channel_pair_inject(c, wire_message({"C", "3", "Svc", "greedy", "x"}));
    channel_pair_inject(c, wire_message({"C", "2", "Svc", "echo", "\"next\""}));
    std::string sent;
    ASSERT_TRUE(test_run_until([&] {
        // Output is removed as it is taken, so it is gathered until "next" shows up, which only
        // the last reply contains.
        sent += channel_pair_take_sent(c);
        return sent.find("next") != std::string::npos;
    }));
    // Replies follow the order of the messages, 1, 3, 2, and not the order of the tokens.
    EXPECT_EQ(wire_text(sent),
              wire_text(wire_message({"R", "1"}) + wire_message({"R", "3", "eom"}) +
                        wire_message({"R", "2", "", "\"next\""})));
    EXPECT_EQ(ev.calls, 1);
    EXPECT_TRUE(log.contains("left it unread"));
}

// A handler's exception does not end the dispatch loop: it is logged with service and command, and
// the channel closes with that error. On the wire the code is relative, hence the 0x20000 taken
// off.
TEST_F(ProtocolTest, HandlerExceptionClosesTheChannelWithItsError) {
    LogCapture log(0);
    add_command_handler(p_, "Svc", "boom", command_raises);
    Channel *c = connected();
    std::string sent = exchange(c, wire_message({"C", "3", "Svc", "boom"}));
    EXPECT_EQ(closed_code(sent), ERR_INV_CONTEXT - 0x20000) << wire_text(sent);
    EXPECT_EQ(c->state, ChannelStateDisconnected);
    EXPECT_TRUE(log.contains("Exception handling command Svc.boom"));
}

TEST_F(ProtocolTest, MalformedMessagesCloseTheChannel) {
    // Each of these gives code 3 and ends the channel, unlike an unknown command, which is only
    // answered with N.
    struct Case {
        std::string in;
        const char *what;
    };
    // In "C\0001\0Svc" the escape takes three octal digits, so it is a zero byte followed by the
    // character 1. The length is 2 + 2 + 3 + 2 = 9, and the service name has no zero byte after
    // it.
    const Case cases[] = {
        {wire_message({"CC", "1", "Svc", "x"}), "two-character kind"},
        {wire_message({"", "1"}), "empty kind"},
        {"\3\1", "no field at all"},
        {std::string("C\0001\0Svc\3\1", 9), "header cut short"},
        {wire_message({"X", "1"}), "unknown kind"},
        {wire_message({"R", "1"}), "reply to no command"},
        {wire_message({"R", "12x"}), "token with trailing letters"},
        {wire_message({"P", ""}), "empty token"},
    };
    for (const Case &tc : cases) {
        Channel *c = connected();
        std::string sent = exchange(c, tc.in);
        EXPECT_EQ(c->state, ChannelStateDisconnected) << tc.what;
        EXPECT_EQ(closed_code(sent), 3) << tc.what << ": " << wire_text(sent);
        channel_pair_inject_eof(c);
        // Checked here, since a channel that stays alive would also show up as a failure in
        // TearDown.
        EXPECT_TRUE(test_run_until([&] { return !channel_pair_alive(c); })) << tc.what;
    }
}

// ---- replies ----

TEST_F(ProtocolTest, RepliesMatchedByToken) {
    Channel *c = connected();
    Received r1, r2, r3;
    // protocol_send_command writes only the kind, token, service and name. The caller must add the
    // arguments and the end of message, even when there are no arguments.
    protocol_send_command(c, "Svc", "first", on_reply, &r1);
    write_stringz(&c->out, "\"arg\"");
    write_stream(&c->out, MARKER_EOM);
    protocol_send_command(c, "Svc", "second", on_reply, &r2);
    write_stream(&c->out, MARKER_EOM);
    protocol_send_command(c, "Svc", "third", on_reply, &r3);
    write_stream(&c->out, MARKER_EOM);
    test_run_ready();
    // A new protocol numbers its commands from 1 in the order they are sent.
    EXPECT_EQ(wire_text(channel_pair_take_sent(c)),
              wire_text(wire_message({"C", "1", "Svc", "first", "\"arg\""}) +
                        wire_message({"C", "2", "Svc", "second"}) +
                        wire_message({"C", "3", "Svc", "third"})));
    // Answered in the order 2, 3, 1, so a handler chosen by position instead of token would get
    // the wrong body.
    channel_pair_inject(c, wire_message({"R", "2", "", "two"}));
    channel_pair_inject(c, wire_message({"N", "3"}));
    channel_pair_inject(c, wire_message({"R", "1", "", "one"}));
    ASSERT_TRUE(test_run_until([&] { return r1.calls && r2.calls && r3.calls; }));
    // The handler reads from just after the token. The first zero byte is the empty error field,
    // then come the text and its zero byte: 1 + 3 + 1 = 5.
    EXPECT_EQ(r1.bodies, std::vector<std::string>{std::string("\0one\0", 5)});
    EXPECT_EQ(r2.bodies, std::vector<std::string>{std::string("\0two\0", 5)});
    EXPECT_EQ(r1.error, 0);
    EXPECT_EQ(r3.error, ERR_INV_COMMAND) << "N reaches the handler as not recognised";
    EXPECT_TRUE(r3.bodies.empty());
    // Each reply is taken once: a second reply with a used token is a protocol error.
    std::string sent = exchange(c, wire_message({"R", "1", "", "again"}));
    EXPECT_EQ(closed_code(sent), 3);
    EXPECT_EQ(r1.calls, 1);
}

// A P message hands its body to the progress handler and leaves the command pending; only R ends
// it. So token 1 is used three times here without a protocol error.
TEST_F(ProtocolTest, ProgressRepliesKeepTheCommandPending) {
    Channel *c = connected();
    Received r, plain;
    protocol_send_command_with_progress(c, "Svc", "long", on_reply, on_progress, &r);
    write_stream(&c->out, MARKER_EOM);
    protocol_send_command(c, "Svc", "short", on_reply, &plain);
    write_stream(&c->out, MARKER_EOM);
    channel_pair_inject(c, wire_message({"P", "1", "10%"}));
    channel_pair_inject(c, wire_message({"P", "1", "90%"}));
    channel_pair_inject(c, wire_message({"P", "2", "ignored"})); // no progress handler: skipped
    channel_pair_inject(c, wire_message({"R", "2", "", "s"}));
    channel_pair_inject(c, wire_message({"R", "1", "", "done"}));
    ASSERT_TRUE(test_run_until([&] { return r.calls && plain.calls; }));
    // Progress bodies have no error field and so no leading zero byte, while the final reply has
    // one.
    EXPECT_EQ(r.bodies,
              (std::vector<std::string>{std::string("P:10%\0", 6), std::string("P:90%\0", 6),
                                        std::string("\0done\0", 6)}));
    EXPECT_EQ(plain.bodies, std::vector<std::string>{std::string("\0s\0", 3)});
    EXPECT_EQ(c->state, ChannelStateConnected);
}

TEST_F(ProtocolTest, TokensBelongToTheProtocol) {
    Channel *c1 = connected();
    Channel *c2 = connected();
    Received r;
    // Sending in turn on two channels of one protocol gives c1 the tokens 1 and 3 and c2 the
    // tokens 2 and 4: the counter is shared, not kept per channel.
    for (Channel *c : {c1, c2, c1, c2}) {
        protocol_send_command(c, "Svc", "x", on_reply, &r);
        write_stream(&c->out, MARKER_EOM);
    }
    test_run_ready();
    EXPECT_EQ(
        wire_text(channel_pair_take_sent(c1)),
        wire_text(wire_message({"C", "1", "Svc", "x"}) + wire_message({"C", "3", "Svc", "x"})));
    EXPECT_EQ(
        wire_text(channel_pair_take_sent(c2)),
        wire_text(wire_message({"C", "2", "Svc", "x"}) + wire_message({"C", "4", "Svc", "x"})));
    EXPECT_TRUE(channel_pair_close_all()); // the pending commands fail while r still exists
    EXPECT_EQ(r.calls, 4);
    EXPECT_EQ(r.error, ERR_CHANNEL_CLOSED);
}

TEST_F(ProtocolTest, CommandsAndRepliesOverAPair) {
    add_command_handler(q_, "Svc", "echo", command_echo);
    ChannelPair pair = channel_pair_connect(p_, q_);
    ASSERT_EQ(pair.a->state, ChannelStateConnected);
    Received r;
    protocol_send_command(pair.a, "Svc", "echo", on_reply, &r);
    json_write_string(&pair.a->out, "ping");
    // A JSON value does not end itself; the zero byte that closes the field is written separately,
    // whereas write_stringz adds it.
    write_stream(&pair.a->out, 0);
    write_stream(&pair.a->out, MARKER_EOM);
    ASSERT_TRUE(test_run_until([&] { return r.calls == 1; }));
    EXPECT_EQ(r.error, 0);
    // Empty error field, the six characters of the quoted word, and a zero byte: 8 in all.
    EXPECT_EQ(r.bodies, std::vector<std::string>{std::string("\0\"ping\"\0", 8)});
    EXPECT_EQ(wire_text(channel_pair_take_sent(pair.b)),
              wire_text(wire_message({"R", "1", "", "\"ping\""})));
}

// A command that cannot be sent fails from a posted event; nothing of it reaches the wire, not
// even the arguments its caller writes, and the channel lives until the handler has run.
TEST_F(ProtocolTest, CommandsBeforeHelloOrAfterCloseFailWithoutWriting) {
    // This channel has sent its Hello but not received one, so a command cannot go out yet.
    Channel *c = started();
    Received early;
    protocol_send_command(c, "Svc", "x", on_reply, &early);
    // The caller cannot tell that the command was refused and writes on as usual; these bytes must
    // be discarded up to the end of message.
    write_stringz(&c->out, "\"arg\"");
    write_stream(&c->out, MARKER_EOM);
    EXPECT_EQ(early.calls, 0) << "reported later, not from inside the call";
    test_run_ready();
    EXPECT_EQ(early.calls, 1);
    EXPECT_EQ(early.error, ERR_CHANNEL_CLOSED);
    EXPECT_EQ(channel_pair_take_sent(c), "");
    // The channel's output works again after the refused command's end of message.
    channel_pair_inject(c, hello({"Peer"}));
    ASSERT_TRUE(test_run_until([&] { return c->state == ChannelStateConnected; }));
    Received later;
    protocol_send_command(c, "Svc", "y", on_reply, &later);
    write_stream(&c->out, MARKER_EOM);
    test_run_ready();
    // Token 1 goes to the first command that is really sent, which keeps the numbering on the wire
    // without gaps.
    EXPECT_EQ(wire_text(channel_pair_take_sent(c)), wire_text(wire_message({"C", "1", "Svc", "y"})))
        << "a refused command takes no token";

    channel_close(c);
    // Both directions are now ended, so only the refused command's pending answer can hold the
    // channel.
    channel_pair_inject_eof(c);
    Received closed;
    protocol_send_command(c, "Svc", "z", on_reply, &closed);
    write_stream(&c->out, MARKER_EOM);
    // The wait is for the channel's end, so the checks below also prove that the handler ran
    // before the record was freed.
    ASSERT_TRUE(test_run_until([&] { return !channel_pair_alive(c); }));
    EXPECT_EQ(closed.calls, 1);
    EXPECT_EQ(closed.error, ERR_CHANNEL_CLOSED);
    EXPECT_TRUE(closed.channel_alive);
    // y was sent and never answered, so it fails from the close itself, while z was refused when
    // it was sent.
    EXPECT_EQ(later.error, ERR_CHANNEL_CLOSED) << "pending commands fail when the channel closes";
}

TEST_F(ProtocolTest, ReplyHandlerExceptionClosesTheChannel) {
    LogCapture log(0);
    Channel *c = connected();
    // The lambda ignores its argument, so none is passed. The exception leaves the handler and
    // must be caught by the protocol's dispatcher.
    protocol_send_command(
        c, "Svc", "x", [](Channel *, void *, int) { exception(ERR_INV_NUMBER); }, nullptr);
    write_stream(&c->out, MARKER_EOM);
    test_run_ready();
    // Removes the command from the captured output. Left there, it would satisfy the wait in
    // exchange before the reply had been handled.
    channel_pair_take_sent(c);
    std::string sent = exchange(c, wire_message({"R", "1", ""}));
    EXPECT_EQ(closed_code(sent), ERR_INV_NUMBER - 0x20000);
    EXPECT_TRUE(log.contains("Exception handling reply 1"));
}

// A channel that closes before it was ever announced open runs no close listener; what the
// protocol keeps for it is dropped when it is freed, and pending commands still get their answer.
TEST_F(ProtocolTest, RecordsOfAChannelNeverOpenedAreDroppedWhenItIsFreed) {
    // Without a Hello of its own the channel stops at HelloReceived, so it is not announced open
    // and the cleanup cannot rely on the close listeners.
    Channel *c = started([](Channel *) {});
    channel_pair_inject(c, hello({"Peer"}));
    ASSERT_TRUE(test_run_until([&] { return c->state == ChannelStateHelloReceived; }));
    Received pending, ev;
    protocol_send_command(c, "Svc", "x", on_reply, &pending);
    write_stream(&c->out, MARKER_EOM);
    add_event_handler2(c, "Svc", "ev", on_event, &ev);
    // The peer's end of stream ends the channel from HelloReceived.
    channel_pair_inject_eof(c);
    ASSERT_TRUE(test_run_until([&] { return !channel_pair_alive(c); }));
    EXPECT_EQ(pending.calls, 1);
    EXPECT_EQ(pending.error, ERR_CHANNEL_CLOSED);
    EXPECT_TRUE(pending.channel_alive) << "told before the record is freed";
    // A new channel (possibly at the same address) sees none of the old handlers.
    Channel *d = connected();
    // The same service and event name as on the old channel: a handler record left behind could be
    // matched to d and would write into ev.
    channel_pair_inject(d, wire_message({"E", "Svc", "ev", "1"}));
    test_run_ready();
    EXPECT_EQ(ev.calls, 0);
}

// ---- events ----

TEST_F(ProtocolTest, EventsGoToTheHandlersOfOneChannel) {
    Channel *c1 = connected();
    Channel *c2 = connected();
    Received on1, on1b;
    // Handlers belong to one channel. The same event on c2, or another name on c1, is skipped
    // without closing anything.
    add_event_handler2(c1, "Svc", "ev", on_event, &on1);
    add_event_handler2(c1, "Svc", "other", on_event, &on1b);
    channel_pair_inject(c1, wire_message({"E", "Svc", "ev", "\"a\""}));
    channel_pair_inject(c2, wire_message({"E", "Svc", "ev", "\"b\""})); // no handler: skipped
    channel_pair_inject(c1, wire_message({"E", "Svc", "unknown", "x"}));
    ASSERT_TRUE(test_run_until([&] { return on1.calls == 1; }));
    // on1.calls may reach 1 before the other two messages have been read; running the rest makes
    // the checks below cover them.
    test_run_ready();
    EXPECT_EQ(on1.bodies, std::vector<std::string>{std::string("\"a\"\0", 4)});
    EXPECT_EQ(on1b.calls, 0);
    EXPECT_EQ(c1->state, ChannelStateConnected);
    EXPECT_EQ(c2->state, ChannelStateConnected);
    // Event handlers go with the channel's close.
    channel_close(c1);
    // An ordinary close still sends the end of the stream, with no error in it.
    EXPECT_EQ(closed_code(channel_pair_take_sent(c1)), 0);
}

TEST_F(ProtocolTest, BroadcastReachesConnectedMembersOnly) {
    Channel *c1 = connected();
    Channel *c2 = connected();
    Channel *waiting = started(); // HelloSent: not yet a receiver
    QRXBroadcastGroup *g = broadcast_group_alloc();
    for (Channel *c : {c1, waiting, c2})
        channel_set_broadcast_group(c, g);
    // The message is written once, to the group, which copies it to each member that is Connected.
    write_stringz(&g->out, "E");
    write_stringz(&g->out, "Svc");
    write_stringz(&g->out, "changed");
    json_write_string(&g->out, std::string(300, 'v').c_str()); // beyond the group's window
    write_stream(&g->out, 0);
    write_stream(&g->out, MARKER_EOM);
    test_run_ready();
    std::string want = wire_message({"E", "Svc", "changed", "\"" + std::string(300, 'v') + "\""});
    EXPECT_EQ(wire_text(channel_pair_take_sent(c1)), wire_text(want));
    EXPECT_EQ(wire_text(channel_pair_take_sent(c2)), wire_text(want));
    // The member still waiting for a Hello gets nothing at all, not even part of the message.
    EXPECT_EQ(channel_pair_take_sent(waiting), "");
    // Giving up the group detaches its members; the channels themselves stay open.
    broadcast_group_unlock(g);
    EXPECT_EQ(c1->bcg, nullptr);
}

// ---- flow control ----

TEST_F(ProtocolTest, FlowControlLevelIsBoundedAndParsedStrictly) {
    LogCapture log(0);
    struct Case {
        std::string body; // after the kind field
        int level;        // -1: the channel closes
    };
    // Levels are held to 0..100: 101 and the row of nines give 100, negative numbers give 0, and a
    // missing number counts as 0. Anything after the number except one zero byte closes the
    // channel, so "5x" and a second zero byte are refused.
    const Case cases[] = {
        {std::string("4\0", 2), 4},
        {std::string("0\0", 2), 0},
        {std::string("100\0", 4), 100},
        {std::string("101\0", 4), 100},
        {std::string("99999999999999999999999999\0", 27), 100},
        {std::string("-3\0", 3), 0},
        {std::string("-99999999999\0", 13), 0},
        {std::string("\0", 1), 0},
        {std::string(), 0},
        {std::string("17", 2), 17}, // no zero byte: logged, accepted
        {std::string("5x\0", 3), -1},
        {std::string("5\0\0", 3), -1},
        {std::string("5\0junk", 6), -1},
    };
    for (const Case &tc : cases) {
        Channel *c = connected();
        // A value that no accepted message can leave behind, so the wait below notices an F
        // message even when its level is 0.
        c->congestion_level = -7; // no clamped level is negative
        // Put together by hand, because wire_message ends each field with a zero byte, and several
        // cases are about that byte being absent or doubled.
        std::string msg = std::string("F\0", 2) + tc.body;
        std::string wire;
        // A data byte 3 must be written as 3, 0, or it would be read as the start of a marker.
        for (char ch : msg)
            wire += ch == 3 ? std::string("\3\0", 2) : std::string(1, ch);
        channel_pair_inject(c, wire + "\3\1");
        // Either outcome ends the wait: a level was stored, or the message was refused and the
        // channel closed.
        test_run_until([&] { return c->congestion_level != -7 || is_channel_closed(c); });
        if (tc.level < 0) {
            EXPECT_EQ(c->state, ChannelStateDisconnected) << wire_text(msg);
            EXPECT_EQ(closed_code(channel_pair_take_sent(c)), 3) << wire_text(msg);
        } else {
            EXPECT_EQ(c->congestion_level, tc.level) << wire_text(msg);
            EXPECT_EQ(c->state, ChannelStateConnected) << wire_text(msg);
        }
        // Accepted cases are still open at this point, so the channel is closed here before the
        // peer's side ends.
        channel_close(c);
        channel_pair_inject_eof(c);
        test_run_until([&] { return !channel_pair_alive(c); });
    }
    EXPECT_TRUE(log.contains("Received F with no zero termination."));
}

// The peer's congestion defers this side's flushes through the timer queue; the dispatch thread
// keeps running meanwhile.
TEST_F(ProtocolTest, CongestionDefersFlushesWithoutBlocking) {
    add_command_handler(p_, "Svc", "echo", command_echo);
    Channel *c = connected();
    channel_pair_inject(c, wire_message({"F", "40"})); // 100 ms per flush
    ASSERT_TRUE(test_run_until([&] { return c->congestion_level == 40; }));
    // The start is taken before the command goes in, so the measured time cannot come out shorter
    // than the delay of the flush.
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    channel_pair_inject(c, wire_message({"C", "1", "Svc", "echo", "\"x\""}));
    // Runs the events that are ready without waiting for timers: the command has been handled, but
    // its flush is still in the timer queue.
    test_run_ready();
    EXPECT_EQ(channel_pair_take_sent(c), "") << "the reply waits for its deferred flush";
    std::string sent;
    ASSERT_TRUE(test_run_until([&] {
        sent += channel_pair_take_sent(c);
        return !sent.empty();
    }));
    clock_gettime(CLOCK_MONOTONIC, &t1);
    EXPECT_EQ(wire_text(sent), wire_text(wire_message({"R", "1", "", "\"x\""})));
    // The nanosecond part may be negative and then corrects the seconds: 1 s and -900000000 ns
    // give 1000 - 900 = 100 ms.
    double ms = static_cast<double>(t1.tv_sec - t0.tv_sec) * 1e3 +
                static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e6;
    // A little under the 100 ms delay to allow for timer rounding. There is no upper bound, so a
    // slow machine does not fail the test.
    EXPECT_GE(ms, 90.0);
}

// ---- redirect sent by this side ----

struct RedirectFixture : ProtocolTest {
    void SetUp() override {
        ProtocolTest::SetUp();
        // Reset for each test, since the listeners, once added, also count the channels of other
        // tests.
        close_calls = 0;
        open_calls = 0;
        // The listeners stay registered for the whole run; adding them again would count each
        // announcement twice.
        static bool added = false;
        if (!added) {
            add_channel_close_listener([](Channel *) { close_calls++; });
            add_channel_open_listener([](Channel *) { open_calls++; });
            added = true;
        }
    }
    // Static, because the listeners are plain functions without a fixture object and can be called
    // after a test has ended.
    static int close_calls;
    static int open_calls;
};
int RedirectFixture::close_calls = 0;
int RedirectFixture::open_calls = 0;

TEST_F(RedirectFixture, SuccessWaitsForTheNewPeersHello) {
    LogCapture log(0);
    Channel *c = connected({"Old"});
    EXPECT_EQ(open_calls, 1);
    Received pending, redirect, ev;
    add_event_handler2(c, "Svc", "ev", on_event, &ev);
    // Takes token 1 and stays unanswered, so the redirect gets token 2 and there is a command of
    // the old peer to fail.
    protocol_send_command(c, "Svc", "slow", on_reply, &pending);
    write_stream(&c->out, MARKER_EOM);
    send_redirect_command_by_id(c, "TCP:10.0.0.2:1534", on_done, &redirect);
    // Changes within the call, before anything is sent, so commands that arrive from here on are
    // refused.
    EXPECT_EQ(c->state, ChannelStateRedirectSent);
    test_run_ready();
    EXPECT_EQ(wire_text(channel_pair_take_sent(c)),
              wire_text(wire_message({"C", "1", "Svc", "slow"}) +
                        wire_message({"C", "2", "Locator", "redirect", "\"TCP:10.0.0.2:1534\""})));
    // Commands from the peer are refused while the redirect is under way.
    EXPECT_EQ(wire_text(exchange(c, wire_message({"C", "9", "Svc", "x"}))),
              wire_text(wire_message({"N", "9"})));
    // A reply with an empty error field means success: the channel then drops the old peer and
    // waits for another Hello on the same connection.
    channel_pair_inject(c, wire_message({"R", "2", ""}));
    ASSERT_TRUE(test_run_until([&] { return redirect.calls == 1; }));
    EXPECT_EQ(redirect.error, 0);
    EXPECT_EQ(c->state, ChannelStateHelloSent);
    EXPECT_EQ(close_calls, 1) << "the old peer is announced gone";
    // Commands sent to the old peer can no longer be answered, so they fail as if the channel had
    // closed, although it has not.
    EXPECT_EQ(pending.calls, 1);
    EXPECT_EQ(pending.error, ERR_CHANNEL_CLOSED);
    EXPECT_EQ(c->peer_service_list, nullptr);
    // A late reply to a command of the old peer is ignored; the channel stays.
    channel_pair_inject(c, wire_message({"R", "1", "", "late"}));
    channel_pair_inject(c, wire_message({"E", "Svc", "ev", "x"}));
    // Both messages come before the new Hello, so they still belong to the old peer. A reply with
    // a used token closes a channel in Connected, but here it is only logged.
    test_run_ready();
    EXPECT_EQ(pending.calls, 1);
    EXPECT_EQ(ev.calls, 0) << "event handlers went with the old peer";
    EXPECT_TRUE(log.contains("Ignoring reply with token: 1"));
    EXPECT_EQ(c->state, ChannelStateHelloSent);
    channel_pair_inject(c, hello({"New"}));
    ASSERT_TRUE(test_run_until([&] { return c->state == ChannelStateConnected; }));
    // The new peer is announced like a new channel: one opening for the old peer and one for the
    // new.
    EXPECT_EQ(open_calls, 2);
    ASSERT_EQ(c->peer_service_cnt, 1);
    EXPECT_STREQ(c->peer_service_list[0], "New");
}

TEST_F(RedirectFixture, FailureReturnsToConnected) {
    struct Case {
        std::string reply; // for the token of the redirect
        int code;
    };
    const Case cases[] = {
        {wire_fields({"R", "1", R"({"Code":7,"Format":"Unknown peer"})"}), ERR_UNKNOWN_PEER},
        {wire_fields({"N", "1"}), ERR_INV_COMMAND},
    };
    for (const Case &tc : cases) {
        Protocol *p = protocol_alloc(); // so that the redirect gets token 1
        Channel *c = channel_pair_connect_raw(p, {"Peer"});
        // The channel holds its own reference, so the protocol lives on until that channel is
        // freed.
        protocol_release(p);
        Received redirect;
        PeerServer *ps = channel_peer_from_url("TCP:10.0.0.2:1600");
        send_redirect_command_by_props(c, ps, on_done, &redirect);
        // Made before the record is freed. Sending does not take the record over, so it is still
        // the test's to free, and so is this text.
        char *json = channel_peer_to_json(ps);
        peer_server_free(ps);
        test_run_ready();
        EXPECT_EQ(wire_text(channel_pair_take_sent(c)),
                  wire_text(wire_message({"C", "1", "Locator", "redirect", json})));
        loc_free(json);
        // The cases hold only the fields, so the end of message is added here.
        channel_pair_inject(c, tc.reply + "\3\1");
        ASSERT_TRUE(test_run_until([&] { return redirect.calls == 1; }));
        // Reduced to its code before the comparison, because the first error also arrives with a
        // message text.
        EXPECT_EQ(get_error_code(redirect.error), tc.code);
        EXPECT_EQ(c->state, ChannelStateConnected);
        // A refused redirect keeps the old peer, so nothing is announced and its service list
        // stays.
        EXPECT_EQ(close_calls, 0);
        EXPECT_NE(c->peer_service_list, nullptr);
    }
}

TEST_F(RedirectFixture, ChannelClosingDuringRedirect) {
    Channel *c = connected();
    Received redirect;
    send_redirect_command_by_id(c, "x", on_done, &redirect);
    channel_pair_inject_eof(c);
    ASSERT_TRUE(test_run_until([&] { return redirect.calls == 1; }));
    // The connection ended before any reply, so the caller gets the same error as for other
    // pending commands.
    EXPECT_EQ(redirect.error, ERR_CHANNEL_CLOSED);
    // The state is recorded inside the handler: a failed redirect goes back to Connected only if
    // the channel is still open.
    EXPECT_EQ(redirect.state, ChannelStateDisconnected) << "a closed channel stays closed";
}

TEST_F(RedirectFixture, MalformedReplyStillAnswersTheCaller) {
    Channel *c = connected();
    Received redirect;
    send_redirect_command_by_id(c, "x", on_done, &redirect);
    // The error report breaks off after "Code": the redirect cannot be judged, yet its caller must
    // hear of it exactly once before the channel closes.
    std::string sent = exchange(c, wire_message({"R", "1", "{\"Code\":"}));
    EXPECT_EQ(redirect.calls, 1);
    EXPECT_EQ(get_error_code(redirect.error), ERR_JSON_SYNTAX);
    EXPECT_EQ(closed_code(sent), 2) << wire_text(sent);
}

// ---- identifiers ----

TEST_F(ProtocolTest, AgentAndServiceManagerIds) {
    std::string id = get_agent_id();
    // The text form of a UUID: 32 hexadecimal digits and 4 hyphens. Index 14 is the first digit of
    // the third group (8 + 1 + 4 + 1), which holds the version, here 4 for a random one.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(std::string(get_agent_id()), id) << "made once";
    // The agent's ID is shared by its protocols, so the protocol's number is added to tell their
    // service managers apart.
    EXPECT_EQ(std::string(get_service_manager_id(q_)), id + "-" + std::to_string(q_->id));
    // Numbers are given in order of allocation, and SetUp allocates p_ just before q_.
    EXPECT_EQ(q_->id, p_->id + 1);
    // No command has been sent, so the counter still holds the first token, 1.
    EXPECT_EQ(p_->tokenid, 1ul);
}

} // namespace
