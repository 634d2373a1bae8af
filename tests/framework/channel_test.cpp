// Channel layer: server URL syntax, peer JSON, transports by name, broadcast groups, listeners,
// the client connection registry, lock diagnostics and closing a channel without a close
// operation.
#include "framework/channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/shutdown.h"
#include "framework/trace.h"
#include "support/channel_pair.h"

namespace {

// ---- server URL syntax ----

struct UrlCase {
    const char *url;
    // False means the parser must return NULL with EINVAL in errno; the remaining fields of such a
    // row are not looked at.
    bool ok;
    const char *transport;                                    // NULL: no TransportName
    const char *host;                                         // NULL: no Host
    const char *port;                                         // NULL: no Port
    std::vector<std::pair<const char *, const char *>> props; // further properties expected
};

// The NULL default keeps an absent property apart from an empty one: "TCP:h;a=" has a property a
// whose value is "", while "TCP:h" has none.
const char *prop(PeerServer *ps, const char *name) {
    return peer_server_getprop(ps, name, nullptr);
}

// A NULL want demands that the property be absent. The ASSERT leaves only this helper, so the
// calling test goes on with its next property; it also keeps a NULL out of the string comparison.
void expect_prop(PeerServer *ps, const char *name, const char *want, const char *url) {
    const char *got = prop(ps, name);
    if (want == nullptr) {
        // Streaming got is fine here because the message is built only when the check fails, and
        // then got is not NULL.
        EXPECT_EQ(got, nullptr) << url << ": " << name << " should be absent, is " << got;
    } else {
        ASSERT_NE(got, nullptr) << url << ": " << name << " missing";
        EXPECT_STREQ(got, want) << url << ": " << name;
    }
}

TEST(ServerUrl, Syntax) {
    test_dispatch_init();
    const UrlCase cases[] = {
        {"TCP:", true, "TCP", nullptr, nullptr, {}},
        {"tcp:", true, "TCP", nullptr, nullptr, {}},
        {"ssl:host:1534", true, "SSL", "host", "1534", {}},
        {"10.0.0.1:1534", true, nullptr, "10.0.0.1", "1534", {}},
        // A run of letters followed by ':' is always a transport name.
        {"localhost:1534", true, "LOCALHOST", "1534", nullptr, {}},
        {"UNIX:/tmp/s", true, "UNIX", "/tmp/s", nullptr, {}},
        {"TCP::1600", true, "TCP", nullptr, "1600", {}},
        {"HTTP:h:80;Hidden=1", true, "HTTP", "h", "80", {{"Hidden", "1"}}},
        // 15 letters make a transport name, 16 do not: then the text is host and port.
        {"ABCDEFGHIJKLMNO:x", true, "ABCDEFGHIJKLMNO", "x", nullptr, {}},
        {"ABCDEFGHIJKLMNOP:x", true, nullptr, "ABCDEFGHIJKLMNOP", "x", {}},
        {"ABCDEFGHIJKLMNOPQ:x", true, nullptr, "ABCDEFGHIJKLMNOPQ", "x", {}},
        {"", true, nullptr, nullptr, nullptr, {}},
        {":1534", true, nullptr, nullptr, "1534", {}},
        {"h:p:q", true, "H", "p", "q", {}},
        {"1.2.3.4:p:q", true, nullptr, "1.2.3.4", "p:q", {}},
        {"TCP:h;a=", true, "TCP", "h", nullptr, {{"a", ""}}},
        {"h;a=1;b=x=y", true, nullptr, "h", nullptr, {{"a", "1"}, {"b", "x=y"}}},
        {"h;a=1;a=2", true, nullptr, "h", nullptr, {{"a", "2"}}},
        {"h;Name=x", true, nullptr, "h", nullptr, {{"Name", "x"}}},
        {"h;a", false, nullptr, nullptr, nullptr, {}},
        {"h;=v", false, nullptr, nullptr, nullptr, {}},
        {"h;a=1;", false, nullptr, nullptr, nullptr, {}},
        {"TCP:h:1;", false, nullptr, nullptr, nullptr, {}},
    };
    for (const UrlCase &tc : cases) {
        PeerServer *ps = channel_peer_from_url(tc.url);
        if (!tc.ok) {
            EXPECT_EQ(ps, nullptr) << tc.url;
            if (ps == nullptr) {
                EXPECT_EQ(get_error_code(errno), EINVAL) << tc.url;
            } else {
                // A record that should not exist is still freed, so a failed expectation does not
                // also leak.
                peer_server_free(ps);
            }
            continue;
        }
        // A row that should parse but does not ends the whole test, so the rows after it are not
        // tried.
        ASSERT_NE(ps, nullptr) << tc.url;
        expect_prop(ps, "TransportName", tc.transport, tc.url);
        expect_prop(ps, "Host", tc.host, tc.url);
        expect_prop(ps, "Port", tc.port, tc.url);
        for (auto &p : tc.props)
            expect_prop(ps, p.first, p.second, tc.url);
        // Parsing only fills the property list; the record's id stays unset.
        EXPECT_EQ(ps->id, nullptr) << tc.url;
        peer_server_free(ps);
    }
}

// The order of the list is part of what is checked. "TCP:h:1;Name=mine" gives Name, OSName,
// UserName (if known), AgentID, TransportName, Host, Port: Name stays at index 0 although it comes
// last in the URL.
TEST(ServerUrl, StandardPropertiesComeFirst) {
    test_dispatch_init();
    PeerServer *ps = channel_peer_from_url("TCP:h:1;Name=mine");
    ASSERT_NE(ps, nullptr);
    std::vector<std::string> names;
    // Entries 0 to ind - 1 of the list are the ones in use.
    for (unsigned i = 0; i < ps->ind; i++)
        names.push_back(ps->list[i].name);
    std::vector<std::string> want = {"Name", "OSName"};
    // The user name may be unknown, and then the list has no UserName entry at all rather than an
    // empty one.
    if (get_user_name() != nullptr)
        want.push_back("UserName");
    want.insert(want.end(), {"AgentID", "TransportName", "Host", "Port"});
    EXPECT_EQ(names, want);
    EXPECT_STREQ(prop(ps, "Name"), "mine") << "a URL property replaces the standard one in place";
    EXPECT_STREQ(prop(ps, "OSName"), get_os_name());
    EXPECT_STREQ(prop(ps, "AgentID"), get_agent_id());
    peer_server_free(ps);
}

TEST(PeerJson, PropertiesInOrderWithEscapes) {
    test_dispatch_init();
    PeerServer *ps = peer_server_alloc();
    // The ID property must not show up in the JSON, which is why the expected text starts with
    // Name.
    peer_server_addprop(ps, loc_strdup("ID"), loc_strdup("not-a-property"));
    peer_server_addprop(ps, loc_strdup("Name"), loc_strdup("a \"b\"\\"));
    peer_server_addprop(ps, loc_strdup("Host"), loc_strdup("h\x01\t"));
    peer_server_addprop(ps, loc_strdup("Empty"), loc_strdup(""));
    // The caller owns the returned text and frees it with loc_free.
    char *json = channel_peer_to_json(ps);
    EXPECT_STREQ(json, R"({"Name":"a \"b\"\\","Host":"h\u0001\t","Empty":""})");
    loc_free(json);
    PeerServer *empty = peer_server_alloc();
    json = channel_peer_to_json(empty);
    EXPECT_STREQ(json, "{}");
    loc_free(json);
    peer_server_free(empty);
    peer_server_free(ps);
}

// ---- transports by name ----

struct TransportCalls {
    std::vector<std::string> log;
    // Its address is what first_create returns, so a test can tell by pointer that the result came
    // from there.
    ChannelServer server{};
};
// The transport functions get no pointer to the test, and their registration outlasts each
// fixture, so they find the current log through this global. It is valid only between SetUp and
// TearDown.
TransportCalls *calls = nullptr;

// The URL must have a host: prop returns NULL without one, and a NULL must not be appended to a
// std::string.
ChannelServer *first_create(PeerServer *ps) {
    calls->log.push_back(std::string("first create ") + prop(ps, "Host"));
    return &calls->server;
}
// Completes before returning, with error 0 and no channel; connect_done ignores the channel, so
// NULL will do.
void first_connect(PeerServer *ps, ChannelConnectCallBack cb, void *args) {
    calls->log.push_back(std::string("first connect ") + prop(ps, "Host"));
    cb(args, 0, nullptr);
}
// Differs from first_create in both the log text and the result, so a wrong choice between the two
// registrations shows up twice.
ChannelServer *second_create(PeerServer *) {
    calls->log.push_back("second create");
    return nullptr;
}
void second_connect(PeerServer *, ChannelConnectCallBack cb, void *args) {
    calls->log.push_back("second connect");
    cb(args, 0, nullptr);
}

struct ConnectResult {
    int calls = 0;
    // Stays -1 until a callback stores its error, so an untouched result differs from success,
    // which is 0.
    int error = -1;
};
void connect_done(void *args, int error, Channel *) {
    ConnectResult *r = static_cast<ConnectResult *>(args);
    r->calls++;
    r->error = error;
}

class TransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test_dispatch_init();
        // Must be set again for each test, since every test gets a fixture object of its own.
        calls = &calls_;
        // SetUp runs before each test but the transport table belongs to the process, so the two
        // registrations are made only once.
        static bool registered = false;
        if (!registered) {
            // The first registration of a name wins.
            add_channel_transport("TESTNAME", first_create, first_connect);
            add_channel_transport("TESTNAME", second_create, second_connect);
            registered = true;
        }
    }
    void TearDown() override { calls = nullptr; }

    // The caller frees the record. A function that returns a value cannot use ASSERT, so a failed
    // parse is reported here and NULL is still returned.
    PeerServer *peer(const char *url) {
        PeerServer *ps = channel_peer_from_url(url);
        EXPECT_NE(ps, nullptr) << url;
        return ps;
    }
    TransportCalls calls_;
};

// The URL spells the name in lower case and still finds TESTNAME. Comparing the whole log shows
// that each call reached the first pair once and the second pair not at all.
TEST_F(TransportTest, RegisteredNameFirstRegistrationWins) {
    PeerServer *ps = peer("testname:h1:1");
    EXPECT_EQ(channel_server(ps), &calls_.server);
    ConnectResult r;
    channel_connect(ps, connect_done, &r);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(calls_.log, (std::vector<std::string>{"first create h1", "first connect h1"}));
    peer_server_free(ps);
}

// Creating a server and connecting must fail with the same code, one through errno and the other
// through the callback's argument. "LOCALHOST:1534" belongs here because its letters are read as a
// transport name and not as a host.
TEST_F(TransportTest, UnknownNameAndPipe) {
    struct Case {
        const char *url;
        int code;
    };
    const Case cases[] = {
        {"NOSUCH:h:1", ERR_INV_TRANSPORT},
        {"LOCALHOST:1534", ERR_INV_TRANSPORT},
        {"PIPE:x", ERR_UNSUPPORTED},
    };
    for (const Case &tc : cases) {
        PeerServer *ps = peer(tc.url);
        // Cleared so that a code left by the previous row cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(channel_server(ps), nullptr) << tc.url;
        EXPECT_EQ(get_error_code(errno), tc.code) << tc.url;
        ConnectResult r;
        channel_connect(ps, connect_done, &r);
        EXPECT_EQ(r.calls, 1) << tc.url << ": the callback runs at once";
        EXPECT_EQ(get_error_code(r.error), tc.code) << tc.url;
        peer_server_free(ps);
    }
    EXPECT_TRUE(calls_.log.empty());
}

// The socket transport registers TCP, SSL and UNIX when it is started; without it the error says
// which transport is missing. A connect to a path in a missing directory has no side effects
// either way.
TEST_F(TransportTest, SocketTransportNamesWithoutTheirModule) {
    PeerServer *ps = peer("UNIX:/nonexistent-qrx-dir/socket");
    ConnectResult r;
    channel_connect(ps, connect_done, &r);
    // The callback may run inside channel_connect or later from the dispatch loop, so r has to
    // stay alive until it has been counted.
    test_run_until([&] { return r.calls > 0; });
    // Needed before the error is looked at: the initial -1 would otherwise pass as a nonzero
    // error.
    ASSERT_EQ(r.calls, 1);
    EXPECT_NE(r.error, 0);
    if (get_error_code(r.error) == ERR_INV_TRANSPORT) {
        EXPECT_NE(std::string(errno_to_str(r.error)).find("UNIX"), std::string::npos)
            << errno_to_str(r.error);
    }
    peer_server_free(ps);
}

// The Hidden text is taken as a number: 1 and 2 drop the discoverable flag, while 0 and "abc"
// leave it as if Hidden were absent. The flags are compared as a whole, so the local flag must be
// present in each row.
TEST_F(TransportTest, ServerFlags) {
    struct Case {
        const char *url;
        unsigned flags;
    };
    const Case cases[] = {
        {"TESTNAME:h", PS_FLAG_LOCAL | PS_FLAG_DISCOVERABLE},
        {"TESTNAME:h;Hidden=1", PS_FLAG_LOCAL},
        {"TESTNAME:h;Hidden=2", PS_FLAG_LOCAL},
        {"TESTNAME:h;Hidden=0", PS_FLAG_LOCAL | PS_FLAG_DISCOVERABLE},
        {"TESTNAME:h;Hidden=abc", PS_FLAG_LOCAL | PS_FLAG_DISCOVERABLE},
    };
    for (const Case &tc : cases) {
        PeerServer *ps = peer(tc.url);
        // Called for its effect on ps->flags; first_create does not touch them, so they are set by
        // the channel layer.
        channel_server(ps);
        EXPECT_EQ(ps->flags, tc.flags) << tc.url;
        peer_server_free(ps);
    }
}

// ---- channels with counting locks ----

struct FakeOps {
    // The balance of lock and unlock calls, not their total: it is 0 when each lock has been
    // undone.
    int locks = 0;
    int closes = 0;
    int disconnected = 0;
};

// client_data must point to a FakeOps for as long as these callbacks are installed on the channel.
FakeOps *ops_of(Channel *c) {
    return static_cast<FakeOps *>(c->client_data);
}
void fake_lock(Channel *c) {
    ops_of(c)->locks++;
}
void fake_unlock(Channel *c) {
    ops_of(c)->locks--;
}
void fake_disconnected(Channel *c) {
    ops_of(c)->disconnected++;
}

// No close operation is set, so channel_close has to do the work in the channel layer. The caller
// keeps ops alive as long as the channel and frees the channel with channel_free.
Channel *fake_channel(FakeOps *ops) {
    Channel *c = channel_alloc();
    c->client_data = ops;
    c->lock = fake_lock;
    c->unlock = fake_unlock;
    return c;
}

// The listeners stay registered after a test ends, so they record only while a ChannelLayerTest
// has this set and do nothing when it is NULL.
std::vector<std::string> *events_seen = nullptr;
void open_listener(Channel *) {
    if (events_seen)
        events_seen->push_back("open");
}
void close_listener(Channel *) {
    if (events_seen)
        events_seen->push_back("close");
}
// args is the string given at registration, "L", which ends up in the recorded text.
void cc_connected(ClientConnection *, void *args) {
    if (events_seen)
        events_seen->push_back(std::string("connected ") + static_cast<char *>(args));
}
void cc_disconnected(ClientConnection *, void *args) {
    if (events_seen) {
        events_seen->push_back(std::string("disconnected ") + static_cast<char *>(args));
    }
}
ClientConnectionListener cc_listener = {.connected = cc_connected, .disconnected = cc_disconnected};

class ChannelLayerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test_dispatch_init();
        // Registration is for the whole process while SetUp runs per test; the expected lists rely
        // on one entry per event.
        static bool added = false;
        if (!added) {
            add_channel_open_listener(open_listener);
            add_channel_close_listener(close_listener);
            static char name[] = "L";
            add_client_connection_listener(&cc_listener, name);
            added = true;
        }
        events_seen = &seen_;
    }
    void TearDown() override { events_seen = nullptr; }
    std::vector<std::string> seen_;
};

// A channel without a close operation (an HTTP session, one side of a proxy) is closed by the
// channel layer itself: its listeners and its owner hear of it, and a second close does nothing.
TEST_F(ChannelLayerTest, CloseWithoutCloseOperation) {
    FakeOps ops;
    Channel *c = fake_channel(&ops);
    c->disconnected = fake_disconnected;
    // Set by hand, since no transport takes this channel through its connection states.
    c->state = ChannelStateConnected;
    notify_channel_created(c);
    notify_channel_opened(c);
    notify_channel_opened(c); // once per channel
    channel_close(c);
    EXPECT_EQ(c->state, ChannelStateDisconnected);
    EXPECT_EQ(ops.disconnected, 1);
    channel_close(c);
    EXPECT_EQ(ops.disconnected, 1);
    // Closing mirrors opening: the client connection is announced after the channel opens and
    // withdrawn before the channel is reported closed. The repeated open and the repeated close
    // add nothing.
    EXPECT_EQ(seen_, (std::vector<std::string>{"open", "connected L", "disconnected L", "close"}));
    // Whatever locks were taken on the way have been given back.
    EXPECT_EQ(ops.locks, 0);
    // Closing leaves the record allocated, which is why its state could be read above; the test
    // frees it.
    channel_free(c);
}

// Without a disconnected callback the channel's Protocol is released; a channel that never got
// one (closed before it was started) is closed all the same.
TEST_F(ChannelLayerTest, CloseReleasesProtocolOnlyWhenThereIsOne) {
    FakeOps ops;
    Channel *never_started = fake_channel(&ops);
    // The channel has no protocol and no disconnected callback here, so closing must cope with
    // both being NULL.
    channel_close(never_started);
    EXPECT_EQ(never_started->state, ChannelStateDisconnected);
    channel_free(never_started);

    Channel *c = fake_channel(&ops);
    Protocol *p = protocol_alloc();
    // The channel needs a reference of its own next to the test's: the count is 2 here, the close
    // takes it to 1, and the test's release drops the last one.
    protocol_reference(p);
    c->protocol = p;
    channel_close(c);
    EXPECT_EQ(c->protocol, nullptr);
    EXPECT_EQ(p->lock_cnt, 1) << "the channel's reference was dropped";
    protocol_release(p);
    channel_free(c);
    EXPECT_TRUE(seen_.empty()) << "never opened, so never announced closed";
}

TEST_F(ChannelLayerTest, ClientConnectionRegistry) {
    struct Counted {
        ClientConnection cc;
        int disposed;
    } rec = {};
    // link_owner gets from the embedded cc back to the Counted record around it. The record lives
    // on the stack, so dispose only counts and frees nothing.
    rec.cc.dispose = [](ClientConnection *cc) { link_owner(Counted, cc, cc)->disposed++; };
    // The test's own reference makes the count 1 and the registry's makes it 2. Disconnecting
    // returns it to 1, so the record outlives its removal, and the unlock below takes it to 0 and
    // runs dispose.
    client_connection_lock(&rec.cc);
    notify_client_connected(&rec.cc);
    EXPECT_EQ(rec.cc.lock_cnt, 2u);
    bool listed = false;
    // The list is circular, so the walk ends when it is back at the root, which is not an entry
    // itself.
    for (LINK *l = client_connection_root.next; l != &client_connection_root; l = l->next) {
        listed |= link_all2cc(l) == &rec.cc;
    }
    EXPECT_TRUE(listed);
    notify_client_disconnected(&rec.cc);
    EXPECT_EQ(rec.disposed, 0);
    client_connection_unlock(&rec.cc);
    EXPECT_EQ(rec.disposed, 1) << "dispose runs when the last reference goes";
    EXPECT_EQ(seen_, (std::vector<std::string>{"connected L", "disconnected L"}));
}

TEST_F(ChannelLayerTest, LockMessagesMatchByPointer) {
    LogCapture log;
    channel_set_lock_diagnostics(1);
    FakeOps ops;
    Channel *c = fake_channel(&ops);
    static const char msg[] = "Symbols";
    // A std::string holds its own copy of the characters, which gives equal text at a different
    // address.
    std::string same_text = msg;
    // The same message may be held twice; each unlock must pair with one of the two locks without
    // a complaint.
    channel_lock_with_msg(c, msg);
    channel_lock_with_msg(c, msg);
    channel_unlock_with_msg(c, msg);
    channel_unlock_with_msg(c, msg);
    EXPECT_FALSE(log.contains("Invalid channel unlock"));
    channel_lock_with_msg(c, msg);
    channel_lock_with_msg(c, msg);
    // The mismatch is only reported: the channel is still unlocked. The balance goes 2, 1, and
    // then 0 with the last unlock.
    channel_unlock_with_msg(c, same_text.c_str()); // same text, another pointer
    EXPECT_TRUE(log.contains("Invalid channel unlock: Symbols"));
    channel_unlock_with_msg(c, msg);
    EXPECT_EQ(ops.locks, 0) << "every call locks or unlocks the channel";
    // The setting is not tied to this channel, so it is switched off before the test ends. The
    // pair that follows shows that locking still balances without diagnostics.
    channel_set_lock_diagnostics(0);
    channel_lock_with_msg(c, msg);
    channel_unlock_with_msg(c, same_text.c_str());
    EXPECT_EQ(ops.locks, 0);
    channel_free(c);
}

// The result is unsigned, so a negative level has to give 0 explicitly; a plain conversion of a
// negative product would turn into an enormous delay.
TEST(ChannelCongestion, DelayFollowsLevel) {
    Channel c{};
    c.congestion_level = 4;
    EXPECT_EQ(channel_congestion_delay(&c), 10000ul);
    c.congestion_level = 0;
    EXPECT_EQ(channel_congestion_delay(&c), 0ul);
    c.congestion_level = -3;
    EXPECT_EQ(channel_congestion_delay(&c), 0ul);
}

// ---- broadcast groups ----

// A member channel whose output is kept as text.
struct Member {
    FakeOps ops;
    Channel *c;
    std::string got;
};
// Stream callbacks receive only the stream, so its channel is looked up here to find the member
// that collects the text.
std::map<Channel *, Member *> *members = nullptr;

// The stream is embedded in its channel, so link_owner recovers the channel. The channel must
// already be in the map: indexing with an unknown one would insert and return NULL.
Member *member_of(OutputStream *out) {
    return (*members)[link_owner(Channel, out, out)];
}
// The end-of-message marker is not a data byte and is written out as readable text; all other
// values, zero included, are kept as one character.
void member_write(OutputStream *out, int v) {
    member_of(out)->got += v == MARKER_EOM ? std::string("<eom>") : std::string(1, char(v));
}
void member_write_block(OutputStream *out, const char *b, size_t n) {
    member_of(out)->got.append(b, n);
}

class BroadcastTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test_dispatch_init();
        members = &map_;
        for (Member &m : m_) {
            // The FakeOps is part of the member, so it outlives the channel that points to it.
            m.c = fake_channel(&m.ops);
            m.c->out.write = member_write;
            m.c->out.write_block = member_write_block;
            m.c->state = ChannelStateConnected;
            map_[m.c] = &m;
        }
    }
    // The tests drop their group references first, which detaches the members, so the channels are
    // freed outside any group.
    void TearDown() override {
        for (Member &m : m_)
            channel_free(m.c);
        members = nullptr;
    }
    Member m_[3];
    std::map<Channel *, Member *> map_;
};

TEST_F(BroadcastTest, OnlyMembersInBroadcastStatesReceive) {
    QRXBroadcastGroup *g = broadcast_group_alloc();
    for (Member &m : m_)
        channel_set_broadcast_group(m.c, g);
    // Changed after joining: the state at the time of writing decides who receives, not the state
    // on entry to the group.
    m_[1].c->state = ChannelStateHelloSent;
    m_[2].c->state = ChannelStateRedirectReceived;
    write_stringz(&g->out, "E");
    write_stringz(&g->out, "S");
    write_stream(&g->out, MARKER_EOM);
    // The length is explicit because the text holds zero bytes: E, 0, S, 0 and the five characters
    // of "<eom>" make 9. Below, "x<eom>" adds 6 to make 15.
    EXPECT_EQ(m_[0].got, std::string("E\0S\0<eom>", 9));
    EXPECT_EQ(m_[1].got, "");
    EXPECT_EQ(m_[2].got, m_[0].got);
    // A member that leaves gets nothing more; a group freed at its last reference detaches all.
    channel_clear_broadcast_group(m_[0].c);
    EXPECT_EQ(m_[0].c->bcg, nullptr);
    write_stream(&g->out, 'x');
    write_stream(&g->out, MARKER_EOM);
    EXPECT_EQ(m_[0].got, std::string("E\0S\0<eom>", 9));
    EXPECT_EQ(m_[2].got, std::string("E\0S\0<eom>x<eom>", 15));
    // The group starts with one reference, so this makes 2. The first unlock leaves 1 and the
    // members stay attached; the second leaves 0 and frees the group.
    broadcast_group_lock(g);
    broadcast_group_unlock(g);
    EXPECT_EQ(m_[2].c->bcg, g);
    broadcast_group_unlock(g);
    EXPECT_EQ(m_[1].c->bcg, nullptr);
    EXPECT_EQ(m_[2].c->bcg, nullptr);
}

// A channel belongs to one group at a time. The 'a' written to the first group reaches nobody, so
// only the second group's message appears.
TEST_F(BroadcastTest, MovingToAnotherGroupLeavesTheFirst) {
    QRXBroadcastGroup *g1 = broadcast_group_alloc();
    QRXBroadcastGroup *g2 = broadcast_group_alloc();
    channel_set_broadcast_group(m_[0].c, g1);
    channel_set_broadcast_group(m_[0].c, g2);
    write_stream(&g1->out, 'a');
    write_stream(&g1->out, MARKER_EOM);
    write_stream(&g2->out, 'b');
    write_stream(&g2->out, MARKER_EOM);
    EXPECT_EQ(m_[0].got, "b<eom>");
    broadcast_group_unlock(g1);
    broadcast_group_unlock(g2);
}

TEST_F(BroadcastTest, SpliceMovesAtMost1024Bytes) {
    QRXBroadcastGroup *g = broadcast_group_alloc();
    channel_set_broadcast_group(m_[0].c, g);
    char path[] = "/tmp/qrx_bcast_XXXXXX";
    int fd = mkostemp(path, O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The file has no name from here on but stays usable through fd, so nothing is left behind
    // even if a later check fails.
    unlink(path);
    std::string data(5000, 'z');
    data[0] = 'a';
    // Marks the start of the second block: a splice that read the first 1024 bytes again would
    // yield 'a' there and fail the comparison.
    data[1024] = 'b';
    // This leaves the descriptor's own position at 5000, so the splices below get data only by
    // reading at off.
    ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
    off_t off = 0;
    EXPECT_EQ(splice_block_stream(&g->out, fd, 5000, &off), 1024);
    EXPECT_EQ(off, 1024);
    EXPECT_EQ(splice_block_stream(&g->out, fd, 5000, &off), 1024);
    EXPECT_EQ(m_[0].got, data.substr(0, 2048));
    // 5000 is the size of the file, so nothing is left to read, and the result must be 0 rather
    // than an error.
    off = 5000;
    EXPECT_EQ(splice_block_stream(&g->out, fd, 10, &off), 0) << "end of file";
    close(fd);
    broadcast_group_unlock(g);
}

// ---- shutdown ----

int shutdown_closed = 0;
int server_closes = 0;

// An orderly shutdown closes every channel and then every server; it completes once all are
// gone. Runs in a process of its own, since it ends the event loop.
TEST(ChannelShutdownDeathTest, ClosesChannelsThenServers) {
    // The threadsafe style runs the test binary afresh for the child, so it does not inherit
    // channels or servers from tests run earlier.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child's exit code tells the outcomes apart: 0 for the right order, 1 for a shutdown that
    // finished with wrong counts, 2 for one that did not finish within 5 seconds.
    EXPECT_EXIT(
        {
            test_dispatch_init();
            Protocol *p = protocol_alloc();
            ChannelPair pair = channel_pair_connect(p, p);
            for (Channel *c : {pair.a, pair.b}) {
                // With a disconnected callback installed, dropping the channel's protocol
                // reference is the callback's job.
                c->disconnected = [](Channel *ch) {
                    shutdown_closed++;
                    protocol_release(ch->protocol);
                };
            }
            static ChannelServer server{};
            server.close = [](ChannelServer *s) {
                // Servers go after the channels.
                if (shutdown_closed == 2)
                    server_closes++;
                // The server has to take itself off the list, since the shutdown waits for the
                // list to empty before it calls back.
                channel_server_list_remove(s);
            };
            channel_server_list_add(&server);
            shutdown_start([](void *) { exit(server_closes == 1 && shutdown_closed == 2 ? 0 : 1); },
                           nullptr);
            test_run_until([] { return false; }, 5000);
            exit(2);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- extensions ----

// Extensions can only be reserved before the first channel exists, so this runs in a fresh
// process of its own.
TEST(ChannelExtensionDeathTest, OffsetsAreAlignedAndAfterTheRecord) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Sizes are rounded up to 8 and laid out one after another. With S for sizeof(Channel), the
    // 3-byte area is at S, the 8-byte one at S + 8 and the 1-byte one at S + 16. The first check
    // also needs that nothing else in this process has reserved an extension before. New channels
    // must have these areas zeroed.
    EXPECT_EXIT(
        {
            int a = channel_extension(3);
            int b = channel_extension(8);
            int d = channel_extension(1);
            bool ok = a == int(sizeof(Channel)) && b == a + 8 && d == b + 8;
            Channel *c = channel_alloc();
            char *base = reinterpret_cast<char *>(c);
            ok = ok && base[a] == 0 && base[d] == 0;
            base[d] = 1; // inside the block (the sanitizer would catch an overrun)
            channel_free(c);
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
