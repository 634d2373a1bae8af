// Virtual streams and the Streams commands over in-memory channels whose peer is the test: ring
// capacity, client positions and lost counts, end of stream, queued reads and writes, the order
// of a disconnect, client sizes that lie, and the forms of stream IDs.

#include "services/host/streams_service.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "support/channel_pair.h"
#include "support/protocol_client.h"

namespace {

using qrx_test::error_code;
using qrx_test::Json;
using qrx_test::json_base64;
using qrx_test::json_quote;

// Shared by the whole suite: SetUpTestSuite creates it and sets the Streams service up on it, and
// each channel of a test connects over it.
Protocol *proto;

// One decoded message: its fields (binary values come as base64: the peer's Hello offers no zero
// copy).
using Fields = std::vector<std::string>;

// Puts each message on its own line with " | " after each field, for the failure text of checks
// that count messages.
std::string show(const std::vector<Fields> &ms) {
    std::string s;
    for (const Fields &f : ms) {
        for (const std::string &x : f)
            s += x + " | ";
        s += "\n";
    }
    return s;
}

struct Notice {
    VStream *stream;
    int event;
};
// Filled by record_notice and emptied by SetUp; a test also clears it between phases, so that a
// count covers only what happened since.
std::vector<Notice> notices;

// The last argument is the context given at creation; make passes null there, so results go to the
// global list instead.
void record_notice(VStream *s, int event, void *) {
    notices.push_back({s, event});
}

std::string id_of(VStream *s) {
    char buf[VSTREAM_ID_SIZE];
    virtual_stream_get_id(s, buf, sizeof buf);
    return buf;
}

// Plays both ends of a stream: add and take act as the owner in the agent, while cmd and connect
// act as a client over a channel. Replies and events become visible only after the dispatch queue
// has run, which sent does before it collects them.
class Streams : public ::testing::Test {
  protected:
    // Runs once, in this order: the dispatch queue first, then the protocol, then the service that
    // needs a protocol to attach to.
    static void SetUpTestSuite() {
        test_dispatch_init();
        proto = protocol_alloc();
        ini_streams_service(proto);
    }
    void SetUp() override {
        notices.clear();
        // The peer's Hello names the service "Client"; what connecting wrote is thrown away below,
        // so the first sent of a test returns only answers to its own commands.
        c_ = channel_pair_connect_raw(proto, {"Client"});
        ASSERT_EQ(c_->state, ChannelStateConnected);
        channel_pair_take_sent(c_);
    }
    // Streams are deleted while the channels are still open, and the queue runs after each of the
    // two steps, so that work posted by one step is done before the next begins. made_ holds only
    // streams that have not been dropped.
    void TearDown() override {
        for (VStream *s : made_)
            virtual_stream_delete(s);
        test_run_ready();
        channel_pair_close_all();
        test_run_ready();
    }

    // Access is named from the client's side: CLIENT_READS means clients take out what the agent
    // adds. "P1" is the value that comes back as the last field of the created event.
    VStream *make(size_t len, int access, const char *type = "Test") {
        VStream *s = nullptr;
        EXPECT_EQ(virtual_stream_create(type, "P1", len, access, record_notice, nullptr, &s), 0);
        made_.push_back(s);
        return s;
    }
    // Taking the stream out of made_ keeps TearDown from deleting it a second time. The stream
    // must come from make and still be listed, as erasing end() is undefined.
    void drop(VStream *s) {
        virtual_stream_delete(s);
        made_.erase(std::find(made_.begin(), made_.end(), s));
    }
    // Sends a command on ch and returns the messages written back once things settled.
    std::vector<Fields> cmd(Channel *ch, std::initializer_list<std::string> fields) {
        channel_pair_inject(ch, wire_message(fields));
        return sent(ch);
    }
    std::vector<Fields> cmd(std::initializer_list<std::string> fields) { return cmd(c_, fields); }
    // Also used without a command, to collect what an add or a take has set off. Taking empties
    // the channel's output, so a message is returned once.
    std::vector<Fields> sent(Channel *ch) {
        test_run_ready();
        return wire_messages(channel_pair_take_sent(ch));
    }
    std::vector<Fields> sent() { return sent(c_); }
    // The one reply with token t among ms; fails the test when there is not exactly one message.
    Fields only(const std::vector<Fields> &ms) {
        EXPECT_EQ(ms.size(), 1u) << show(ms);
        // With no message there is no ms[0] to return; the EXPECT above has already marked the
        // failure, but does not stop the test.
        return ms.empty() ? Fields{} : ms[0];
    }
    // The reply has three fields: R, the token and the error, where an empty error means success.
    // A failed ASSERT leaves only this helper, not the calling test.
    void connect(Channel *ch, VStream *s) {
        Fields r = only(cmd(ch, {"C", "c", "Streams", "connect", json_quote(id_of(s))}));
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(r[2], "");
    }
    // Taking only part of the bytes is still success: the call returns 0 and added tells how many
    // went in. The default SIZE_MAX for expect stands for all of them; add(s, "0123", 0, 2)
    // demands that just two fit.
    void add(VStream *s, const std::string &bytes, int eos = 0, size_t expect = SIZE_MAX) {
        size_t added = 0;
        EXPECT_EQ(virtual_stream_add_data(s, bytes.data(), bytes.size(), &added, eos), 0);
        EXPECT_EQ(added, expect == SIZE_MAX ? bytes.size() : expect);
    }
    // The buffer is cut to the n bytes really delivered, so asking for more than the ring holds
    // gives a shorter string, not padding.
    std::string take(VStream *s, size_t size, int *eos) {
        std::string buf(size, '\0');
        size_t n = 0;
        EXPECT_EQ(virtual_stream_get_data(s, buf.data(), size, &n, eos), 0);
        return buf.substr(0, n);
    }

    Channel *c_ = nullptr;
    std::vector<VStream *> made_;
};

// A read reply: R token data error lost eos.
struct ReadAnswer {
    std::string data;
    bool null_data;
    int error;
    uint64_t lost;
    bool eos;
};
// Field 0 is R and field 1 the token, so the payload starts at f[2]. With too few fields it
// returns a zeroed answer instead of indexing past the end. null_data is kept apart from data
// because both a null and an empty value give no bytes.
ReadAnswer read_answer(const Fields &f) {
    ReadAnswer a{};
    EXPECT_EQ(f.size(), 6u);
    if (f.size() < 6)
        return a;
    Json d = Json::parse(f[2]);
    a.null_data = d.is_null();
    a.data = d.bytes();
    a.error = error_code(f[3]);
    a.lost = Json::parse(f[4]).as_uint();
    a.eos = Json::parse(f[5]).boolean;
    return a;
}

// Uses streams that clients write, since those keep what is added even with no client connected.
// Every case offers more than fits: with length 4, "ab" goes in whole and only two bytes of "cde"
// follow, so the ring ends up exactly full.
TEST_F(Streams, RingHoldsExactlyTheLengthAsked) {
    struct Case {
        size_t len;
        std::vector<std::string> adds;
        std::vector<size_t> added;
    } cases[] = {
        {1, {"ab"}, {1}},
        {4, {"abcde"}, {4}},
        {4, {"ab", "cde"}, {2, 2}},
        {5, {"abcde", "f"}, {5, 0}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.len);
        VStream *s = make(k.len, VSTREAM_CLIENT_WRITES);
        for (size_t i = 0; i < k.adds.size(); i++)
            add(s, k.adds[i], 0, k.added[i]);
        EXPECT_EQ(virtual_stream_data_size(s), k.len);
        int eos = 0;
        EXPECT_EQ(take(s, 100, &eos).size(), k.len);
        EXPECT_EQ(virtual_stream_is_empty(s), 1);
    }
}

TEST_F(Streams, BadLengthsAreRefused) {
    // Zero leaves no room for a byte, and the two huge values cannot be met by an allocation; all
    // three must fail with the same error.
    for (size_t len : {size_t{0}, SIZE_MAX, SIZE_MAX / 2}) {
        // Starts as a non-null value that is never followed, so the null found afterwards proves
        // that the failing call itself cleared the result.
        VStream *s = reinterpret_cast<VStream *>(1);
        EXPECT_EQ(
            virtual_stream_create("Test", nullptr, len, VSTREAM_CLIENT_READS, nullptr, nullptr, &s),
            -1);
        EXPECT_EQ(errno, ERR_INV_NUMBER);
        EXPECT_EQ(s, nullptr);
    }
}

// Seven rounds of three bytes push 21 bytes through a ring of five, so storage has to be reused.
// Each round takes 2 and then 1 byte, which empties the ring and lets the next add fit whole.
TEST_F(Streams, WrapsRoundTheRingInOrder) {
    VStream *s = make(5, VSTREAM_CLIENT_WRITES);
    std::string in, out;
    int eos = 0;
    for (int round = 0; round < 7; round++) {
        std::string chunk = std::string(3, static_cast<char>('a' + round));
        add(s, chunk);
        in += chunk;
        out += take(s, 2, &eos);
        out += take(s, 1, &eos);
    }
    EXPECT_EQ(out, in);
}

TEST_F(Streams, WithoutClientsAddedDataIsDiscarded) {
    VStream *s = make(8, VSTREAM_CLIENT_READS);
    add(s, "abc");
    EXPECT_EQ(virtual_stream_data_size(s), 0u);
    // A client connecting later starts at the current total: its read waits.
    connect(c_, s);
    // No reply means that the read is queued. Had the three discarded bytes counted for this
    // client, it would have been answered at once, with data or a lost count.
    EXPECT_TRUE(cmd({"C", "r", "Streams", "read", json_quote(id_of(s)), "10"}).empty());
    add(s, "de");
    ReadAnswer a = read_answer(only(sent()));
    EXPECT_EQ(a.data, "de");
    EXPECT_EQ(a.lost, 0u);
    EXPECT_FALSE(a.eos);
}

// Each client has its own position and the ring keeps everything from the lowest one. Here c_
// reads to 4 while d stays at 0, so six bytes remain; once d reaches 2, bytes 0 and 1 are released
// and four remain.
TEST_F(Streams, ClientsReadTheSameBytesAndTheSlowestHoldsThem) {
    Channel *d = channel_pair_connect_raw(proto, {"Client"});
    channel_pair_take_sent(d);
    VStream *s = make(6, VSTREAM_CLIENT_READS);
    connect(c_, s);
    add(s, "abcdef");
    // A client that connects while the ring holds data sees it from its oldest byte.
    connect(d, s);
    ReadAnswer a = read_answer(only(cmd({"C", "1", "Streams", "read", json_quote(id_of(s)), "4"})));
    EXPECT_EQ(a.data, "abcd");
    EXPECT_EQ(virtual_stream_data_size(s), 6u); // d has read nothing yet
    ReadAnswer b =
        read_answer(only(cmd(d, {"C", "2", "Streams", "read", json_quote(id_of(s)), "2"})));
    EXPECT_EQ(b.data, "ab");
    EXPECT_EQ(virtual_stream_data_size(s), 4u);
    // Only room that both clients have read is free again.
    add(s, "0123", 0, 2);
    // From position 4 this client gets "ef" and the two new bytes "01"; d, at position 2, gets
    // "cdef01" below. With both at 8 the ring is empty.
    a = read_answer(only(cmd({"C", "3", "Streams", "read", json_quote(id_of(s)), "100"})));
    EXPECT_EQ(a.data, "ef01");
    b = read_answer(only(cmd(d, {"C", "4", "Streams", "read", json_quote(id_of(s)), "100"})));
    EXPECT_EQ(b.data, "cdef01");
    EXPECT_EQ(virtual_stream_data_size(s), 0u);
}

TEST_F(Streams, DroppedBytesAreReportedAsLost) {
    VStream *s = make(8, VSTREAM_CLIENT_READS);
    connect(c_, s);
    add(s, "abcdef");
    // Drops the two oldest bytes although the client is still at position 0. Its next read skips
    // ahead to 2, returns "cde" and reports the gap of 2.
    virtual_stream_drop_data(s, 2);
    ReadAnswer a = read_answer(only(cmd({"C", "1", "Streams", "read", json_quote(id_of(s)), "3"})));
    EXPECT_EQ(a.lost, 2u);
    EXPECT_EQ(a.data, "cde");
    a = read_answer(only(cmd({"C", "2", "Streams", "read", json_quote(id_of(s)), "3"})));
    // The lost count belongs to one read and does not add up: the gap was reported already, so
    // this one says 0.
    EXPECT_EQ(a.lost, 0u);
    EXPECT_EQ(a.data, "f");
}

// A read is answered as soon as there is some data, not only when its full size is there: of "abc"
// the first read gets "ab" and the second, which also asked for two, just "c".
TEST_F(Streams, QueuedReadsAreAnsweredInOrderThenEndOfStream) {
    VStream *s = make(8, VSTREAM_CLIENT_READS);
    connect(c_, s);
    const std::string id = json_quote(id_of(s));
    EXPECT_TRUE(cmd({"C", "1", "Streams", "read", id, "2"}).empty());
    EXPECT_TRUE(cmd({"C", "2", "Streams", "read", id, "2"}).empty());
    add(s, "abc");
    std::vector<Fields> ms = sent();
    ASSERT_EQ(ms.size(), 2u) << show(ms);
    EXPECT_EQ(ms[0][1], "1");
    EXPECT_EQ(read_answer(ms[0]).data, "ab");
    EXPECT_EQ(ms[1][1], "2");
    EXPECT_EQ(read_answer(ms[1]).data, "c");
    EXPECT_FALSE(read_answer(ms[1]).eos);
    // A read waiting at the end is answered by the end of stream alone.
    EXPECT_TRUE(cmd({"C", "3", "Streams", "read", id, "2"}).empty());
    // The last byte and the end of stream come in one add, so the waiting read gets "d" and the
    // eos flag in a single reply.
    add(s, "d", 1);
    ReadAnswer a = read_answer(only(sent()));
    EXPECT_EQ(a.data, "d");
    EXPECT_TRUE(a.eos);
    // The end can be read again and again: each later read gets null data, no error and eos set,
    // and none of them queues.
    for (const char *t : {"4", "5"}) {
        a = read_answer(only(cmd({"C", t, "Streams", "read", id, "2"})));
        EXPECT_TRUE(a.null_data);
        EXPECT_EQ(a.error, 0);
        EXPECT_TRUE(a.eos);
    }
    // Starts at 1 so that the 0 below shows the refused call wrote the count.
    size_t added = 1;
    EXPECT_EQ(virtual_stream_add_data(s, "x", 1, &added, 0), -1);
    EXPECT_EQ(errno, ERR_EOF);
    EXPECT_EQ(added, 0u);
}

TEST_F(Streams, CommandsRefuseWrongStreamsAndSizes) {
    VStream *r = make(8, VSTREAM_CLIENT_READS);
    VStream *w = make(8, VSTREAM_CLIENT_WRITES);
    connect(c_, r);
    connect(c_, w);
    const std::string rid = json_quote(id_of(r)), wid = json_quote(id_of(w));
    // Refusals come in two shapes: a read answers with all six fields, the data being null, while
    // the other commands answer with just the error.
    struct Case {
        std::vector<std::string> args; // after "C", token, "Streams"
        int error;
        bool read_shape;
    } cases[] = {
        {{"read", wid, "4"}, ERR_UNSUPPORTED, true},
        {{"read", rid, "-1"}, ERR_INV_NUMBER, true},
        {{"read", "\"VS4294967297\"", "4"}, ERR_OTHER, true},
        {{"write", rid, "1", json_base64("a")}, ERR_UNSUPPORTED, false},
        {{"eos", rid}, ERR_UNSUPPORTED, false},
        {{"write", "\"VSx\"", "1", json_base64("a")}, ERR_OTHER, false},
        {{"write", wid, "5", json_base64("abc")}, ERR_INV_DATA_SIZE, false},
        {{"write", wid, "2", json_base64("abc")}, ERR_INV_DATA_SIZE, false},
        {{"write", wid, "-1", json_base64("abc")}, ERR_INV_DATA_SIZE, false},
        {{"disconnect", "\"VS4294967296\""}, ERR_OTHER, false},
        {{"connect", "\"VS1x\""}, ERR_INV_CONTEXT, false},
        {{"unsubscribe", "\"None\""}, ERR_INV_CONTEXT, false},
    };
    int token = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.args[0] + " " + k.args[1]);
        // The message is put together by hand because cmd takes a fixed list of fields and the
        // arguments here vary in number: each field ends in a zero byte, and the bytes 3 and 1
        // close the message.
        Fields f = {"C", std::to_string(++token), "Streams"};
        f.insert(f.end(), k.args.begin(), k.args.end());
        std::string m;
        for (const std::string &x : f)
            m += x + std::string(1, '\0');
        channel_pair_inject(c_, m + "\3\1");
        Fields r = only(sent());
        if (k.read_shape) {
            ReadAnswer a = read_answer(r);
            EXPECT_TRUE(a.null_data);
            EXPECT_EQ(a.error, k.error) << r[3];
            EXPECT_EQ(a.lost, 0u);
            EXPECT_FALSE(a.eos);
        } else {
            ASSERT_EQ(r.size(), 3u);
            EXPECT_EQ(error_code(r[2]), k.error) << r[2];
        }
        // The channel stays usable and in step.
        EXPECT_TRUE(channel_pair_at_message_start(c_));
    }
    // The mismatched writes added what fitted of their bytes: 3 + 2 + 3.
    EXPECT_EQ(virtual_stream_data_size(w), 8u);
}

// The sizes are 2^32 - 1 and 2^64 - 1, but only ten bytes follow. The reply has to report the
// mismatch rather than try to hold the claimed amount.
TEST_F(Streams, AWriteClaimingHugeSizeFailsWithoutTakingTheMemory) {
    VStream *w = make(4, VSTREAM_CLIENT_WRITES);
    connect(c_, w);
    const std::string id = json_quote(id_of(w));
    // Fill the ring so that the next write queues.
    EXPECT_TRUE(cmd({"C", "1", "Streams", "write", id, "6", json_base64("abcdef")}).empty());
    for (const char *size : {"4294967295", "18446744073709551615"}) {
        // The refusal arrives although write 1 is still queued, and none of the ten bytes may end
        // up in the stream, as the takes below show.
        Fields r = only(cmd({"C", "2", "Streams", "write", id, size, json_base64("0123456789")}));
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(error_code(r[2]), ERR_INV_DATA_SIZE);
    }
    int eos = 0;
    std::string got;
    // The ring starts with "abcd" and "ef" pending. The first take gives "abc"; the second has
    // room to bring in "ef" and gives "def".
    while (got.size() < 6)
        got += take(w, 3, &eos);
    EXPECT_EQ(got, "abcdef");
    // Write 1 is answered only now, when its last byte has gone into the ring.
    Fields r = only(sent());
    EXPECT_EQ(r[1], "1");
    EXPECT_EQ(r[2], "");
}

// Nineteen bytes go through a ring of four. The later write and the eos must wait their turn, or
// "!!!" would land in the middle of the first payload, or the stream would end before its data.
TEST_F(Streams, AWriteLargerThanTheFreeSpaceIsAnsweredOnceTaken) {
    VStream *w = make(4, VSTREAM_CLIENT_WRITES);
    connect(c_, w);
    const std::string id = json_quote(id_of(w));
    const std::string payload = "The quick brown fox";
    EXPECT_TRUE(cmd({"C", "1", "Streams", "write", id, std::to_string(payload.size()),
                     json_base64(payload)})
                    .empty());
    // Queued behind it, in order: another write and the end of stream.
    EXPECT_TRUE(cmd({"C", "2", "Streams", "write", id, "3", json_base64("!!!")}).empty());
    EXPECT_TRUE(cmd({"C", "3", "Streams", "eos", id}).empty());
    std::string got;
    std::vector<std::string> answered;
    int eos = 0;
    // The limit on turns ends the loop with a failed check if the end of stream is never
    // delivered, instead of hanging the suite.
    for (int turn = 0; turn < 100 && !eos; turn++) {
        got += take(w, 3, &eos);
        // get_data moves the pending write only into space that was free before the take: the
        // first take finds the ring full, so nothing moves in behind the bytes it took.
        if (turn == 0) {
            EXPECT_EQ(virtual_stream_data_size(w), 1u);
        }
        EXPECT_LE(virtual_stream_data_size(w), 4u);
        for (const Fields &f : sent()) {
            EXPECT_EQ(f[2], "");
            answered.push_back(f[1]);
        }
    }
    EXPECT_EQ(got, payload + "!!!");
    EXPECT_TRUE(eos);
    // The answers come in the order of the commands, so a client can tell from a reply that all
    // its earlier writes have been taken in.
    EXPECT_EQ(answered, (std::vector<std::string>{"1", "2", "3"}));
    // A second end of stream is refused.
    EXPECT_EQ(error_code(only(cmd({"C", "4", "Streams", "eos", id}))[2]), ERR_EOF);
}

// The order on the wire is fixed: the disposed event, then each queued command cancelled in the
// order it was sent, then the reply to disconnect. After that reply the client need not expect
// anything more for the stream.
TEST_F(Streams, DisconnectSendsDisposedAndCancelsBeforeItsReply) {
    VStream *r = make(4, VSTREAM_CLIENT_READS, "Kind");
    VStream *w = make(2, VSTREAM_CLIENT_WRITES, "Kind");
    connect(c_, r);
    connect(c_, w);
    const std::string rid = json_quote(id_of(r)), wid = json_quote(id_of(w));
    EXPECT_TRUE(cmd({"C", "1", "Streams", "read", rid, "4"}).empty());
    EXPECT_TRUE(cmd({"C", "2", "Streams", "read", rid, "4"}).empty());
    std::vector<Fields> ms = cmd({"C", "d1", "Streams", "disconnect", rid});
    ASSERT_EQ(ms.size(), 4u) << show(ms);
    EXPECT_EQ(ms[0], (Fields{"E", "Streams", "disposed", "\"Kind\"", rid}));
    for (int i : {1, 2}) {
        ReadAnswer a = read_answer(ms[i]);
        EXPECT_EQ(ms[i][1], std::to_string(i));
        EXPECT_TRUE(a.null_data);
        EXPECT_EQ(a.error, ERR_COMMAND_CANCELLED);
        EXPECT_EQ(a.lost, 0u);
        // A cancelled read sets eos, unlike a read refused for a wrong stream or size, which
        // leaves it false.
        EXPECT_TRUE(a.eos);
    }
    EXPECT_EQ(ms[3], (Fields{"R", "d1", ""}));

    // The ring holds two bytes, so "ab" goes in and "cd" stays pending; the eos then queues behind
    // the write, which gives two commands to cancel.
    EXPECT_TRUE(cmd({"C", "3", "Streams", "write", wid, "4", json_base64("abcd")}).empty());
    EXPECT_TRUE(cmd({"C", "4", "Streams", "eos", wid}).empty());
    ms = cmd({"C", "d2", "Streams", "disconnect", wid});
    ASSERT_EQ(ms.size(), 4u) << show(ms);
    EXPECT_EQ(ms[0][2], "disposed");
    EXPECT_EQ(ms[1][1], "3");
    EXPECT_EQ(error_code(ms[1][2]), ERR_COMMAND_CANCELLED);
    EXPECT_EQ(ms[2][1], "4");
    EXPECT_EQ(error_code(ms[2][2]), ERR_COMMAND_CANCELLED);
    EXPECT_EQ(ms[3], (Fields{"R", "d2", ""}));
    // The bytes that fitted stay for the agent.
    int eos = 0;
    // Cancelling drops only "cd", which never reached the ring.
    EXPECT_EQ(take(w, 10, &eos), "ab");
    // Gone: a second disconnect names no stream.
    EXPECT_EQ(error_code(only(cmd({"C", "d3", "Streams", "disconnect", wid}))[2]), ERR_OTHER);
}

TEST_F(Streams, CreatedGoesToSubscribersNewestFirstAndConnectsThem) {
    Channel *d = channel_pair_connect_raw(proto, {"Client"});
    channel_pair_take_sent(d);
    EXPECT_EQ(only(cmd({"C", "1", "Streams", "subscribe", "\"Sub\""}))[2], "");
    EXPECT_EQ(only(cmd(d, {"C", "1", "Streams", "subscribe", "\"Sub\""}))[2], "");
    // A channel may subscribe to a type once. The same type from another channel is fine, as d has
    // just shown.
    Fields again = only(cmd({"C", "2", "Streams", "subscribe", "\"Sub\""}));
    EXPECT_EQ(error_code(again[2]), ERR_OTHER);
    EXPECT_NE(again[2].find("Already subscribed"), std::string::npos);

    test_run_ready();
    VStream *s = make(8, VSTREAM_CLIENT_READS, "Sub");
    // No one subscribed to this type, so each channel must see exactly one created event, the one
    // for "Sub".
    VStream *other = make(8, VSTREAM_CLIENT_READS, "Other");
    (void)other;
    test_run_ready();
    const std::string id = json_quote(id_of(s));
    // Both were sent the event; the newest subscription (d) first.
    std::string wire_d = channel_pair_take_sent(d);
    std::string wire_c = channel_pair_take_sent(c_);
    EXPECT_EQ(wire_messages(wire_d),
              (std::vector<Fields>{{"E", "Streams", "created", "\"Sub\"", id, "\"P1\""}}));
    EXPECT_EQ(wire_messages(wire_c),
              (std::vector<Fields>{{"E", "Streams", "created", "\"Sub\"", id, "\"P1\""}}));
    // Connected at creation: data added now is held for them.
    add(s, "xyz");
    // Neither channel sent a connect command. If creation had not connected them, the three bytes
    // would have been discarded at once.
    EXPECT_EQ(virtual_stream_data_size(s), 3u);
    EXPECT_EQ(read_answer(only(cmd({"C", "3", "Streams", "read", id, "9"}))).data, "xyz");
    EXPECT_EQ(read_answer(only(cmd(d, {"C", "3", "Streams", "read", id, "9"}))).data, "xyz");

    EXPECT_EQ(only(cmd({"C", "4", "Streams", "unsubscribe", "\"Sub\""}))[2], "");
    VStream *s2 = make(8, VSTREAM_CLIENT_READS, "Sub");
    (void)s2;
    // Collecting for c_ runs the queue for all channels, so the event for d is already written
    // when the next line looks for it.
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(wire_messages(channel_pair_take_sent(d)).size(), 1u);
}

// Notices are posted to the queue and merged by kind: two adds before it runs give one data
// notice, and two takes give one space notice. An owner must therefore take until the stream is
// empty, not once per notice.
TEST_F(Streams, OwnerNoticesArePostedOncePerKindAndStopAfterDelete) {
    VStream *w = make(8, VSTREAM_CLIENT_WRITES);
    connect(c_, w);
    const std::string id = json_quote(id_of(w));
    add(w, "a");
    add(w, "b");
    EXPECT_TRUE(notices.empty()); // nothing runs inside the add
    test_run_ready();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].event, VSTREAM_EVENT_DATA_AVAILABLE);
    notices.clear();
    int eos = 0;
    EXPECT_EQ(take(w, 1, &eos), "a");
    EXPECT_EQ(take(w, 1, &eos), "b");
    test_run_ready();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].event, VSTREAM_EVENT_SPACE_AVAILABLE);
    notices.clear();
    // After the delete the client still talks to it, but the owner hears nothing.
    drop(w);
    // Deletion hides the stream from lookup by ID at once, yet the client that is already
    // connected can still write to it and disconnect.
    EXPECT_EQ(virtual_stream_find(id_of(w).c_str()), nullptr);
    EXPECT_EQ(only(cmd({"C", "3", "Streams", "write", id, "1", json_base64("c")}))[2], "");
    EXPECT_TRUE(notices.empty());
    std::vector<Fields> ms = cmd({"C", "4", "Streams", "disconnect", id});
    ASSERT_EQ(ms.size(), 2u) << show(ms);
    EXPECT_EQ(ms[0][2], "disposed");
    EXPECT_EQ(ms[1], (Fields{"R", "4", ""}));
}

TEST_F(Streams, DeletedStreamIsReadToItsEndByConnectedClients) {
    VStream *s = make(8, VSTREAM_CLIENT_READS);
    connect(c_, s);
    const std::string id = json_quote(id_of(s));
    add(s, "tail", 1);
    drop(s);
    // No longer found by connect from another channel...
    Channel *d = channel_pair_connect_raw(proto, {"Client"});
    channel_pair_take_sent(d);
    EXPECT_EQ(error_code(only(cmd(d, {"C", "1", "Streams", "connect", id}))[2]), ERR_INV_CONTEXT);
    // ...but the connected client reads what is left, with the end of stream.
    ReadAnswer a = read_answer(only(cmd({"C", "2", "Streams", "read", id, "10"})));
    EXPECT_EQ(a.data, "tail");
    EXPECT_TRUE(a.eos);
}

// Closing must clear three things: the channel's place in each stream, its queued commands and its
// subscriptions. Each part is checked by what the streams do afterwards, as the closed channel can
// no longer be asked.
TEST_F(Streams, ChannelCloseRemovesItsClientsAndSubscriptions) {
    LogCapture log(0);
    VStream *s = make(8, VSTREAM_CLIENT_READS);
    connect(c_, s);
    EXPECT_EQ(only(cmd({"C", "1", "Streams", "subscribe", "\"Sub\""}))[2], "");
    EXPECT_TRUE(cmd({"C", "2", "Streams", "read", json_quote(id_of(s)), "4"}).empty());
    // Answers the waiting read, which moves the client to position 2; the "cd" that follows is
    // unread and so is held for it.
    add(s, "ab", 0);
    sent();
    add(s, "cd", 0);
    EXPECT_EQ(virtual_stream_data_size(s), 2u);
    // Writes still queued on a client-written stream, and another channel's client of it.
    VStream *w = make(2, VSTREAM_CLIENT_WRITES);
    connect(c_, w);
    Channel *d = channel_pair_connect_raw(proto, {"Client"});
    channel_pair_take_sent(d);
    connect(d, w);
    // Two of the five bytes fit; "cde" and the eos after it are still queued when the channel
    // closes.
    EXPECT_TRUE(cmd({"C", "3", "Streams", "write", json_quote(id_of(w)), "5", json_base64("abcde")})
                    .empty());
    EXPECT_TRUE(cmd({"C", "4", "Streams", "eos", json_quote(id_of(w))}).empty());
    channel_close(c_);
    test_run_ready();
    EXPECT_TRUE(log.contains("Stream is left connected by client: " + id_of(s)));
    EXPECT_TRUE(log.contains("Stream is left connected by client: " + id_of(w)));
    // What fitted stays; the dropped requests move nothing more, and the other client writes on.
    int eos = 0;
    EXPECT_EQ(take(w, 10, &eos), "ab");
    EXPECT_EQ(only(cmd(d, {"C", "5", "Streams", "write", json_quote(id_of(w)), "1",
                           json_base64("z")}))[2],
              "");
    EXPECT_EQ(take(w, 10, &eos), "z");
    // The queued eos went away with its channel; had it been applied, d's write would have been
    // refused.
    EXPECT_FALSE(eos);
    // No client holds the bytes any more, and a new stream of the type connects no one.
    add(s, "e", 0);
    EXPECT_EQ(virtual_stream_data_size(s), 0u);
    // With the subscription gone no client is connected at creation, so "f" is discarded on
    // arrival.
    VStream *t = make(8, VSTREAM_CLIENT_READS, "Sub");
    add(t, "f", 0);
    EXPECT_EQ(virtual_stream_data_size(t), 0u);
}

TEST_F(Streams, IdForms) {
    VStream *s = make(4, VSTREAM_CLIENT_READS);
    const std::string id = id_of(s);
    const std::string n = id.substr(2);
    // Equals the real number if cut to 32 bits: for stream 7 it would be 4294967303. Finding s
    // here would mean that the upper bits were lost.
    const unsigned long long big = std::stoull(n) + (1ULL << 32);
    // Leading zeros are accepted, while signs, spaces, a lower-case prefix, trailing characters
    // and numbers out of range are not.
    struct Case {
        std::string text;
        bool found;
    } cases[] = {
        {id, true},
        {"VS0" + n, true},
        {id + "x", false},
        {id + " ", false},
        {"VS+" + n, false},
        {"VS-" + n, false},
        {"vs" + n, false},
        {" " + id, false},
        {"VS" + std::to_string(big), false},
        {"VS99999999999999999999999", false},
        {"", false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        // Cleared so that the error checked below must come from this lookup and not from an
        // earlier case.
        errno = 0;
        VStream *f = virtual_stream_find(k.text.c_str());
        EXPECT_EQ(f, k.found ? s : nullptr);
        if (!k.found) {
            EXPECT_EQ(errno, ERR_INV_CONTEXT);
        }
    }
    // "VS" alone is stream 0.
    EXPECT_EQ(virtual_stream_find("VS"), virtual_stream_find("VS0"));
}

} // namespace
