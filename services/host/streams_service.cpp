// Virtual streams and the Streams service.
//
// A stream is a ring of length + 1 bytes, so a full ring holds exactly the length asked for; it
// is empty when the write and read positions are equal. `total` counts every byte ever added
// and is the absolute position of the write end, so the oldest byte held sits at total - held.
// Each client keeps its own absolute position. Invariants:
//  1. On a client-read stream the read position never passes the slowest client: bytes leave
//     the ring only when every client has read them, at once when no client is connected.
//  2. A client position below total - held means bytes were lost to it; its next read reports
//     them as the lost count.
//  3. A client's queued reads exist only while its position equals total and end of stream was
//     not added; its queued writes are answered in order, each once its last byte is in.
//  4. The record is freed by a posted event once the creator (virtual_stream_delete) and every
//     client have dropped their references; owner callbacks are skipped after the delete.

#include "services/host/streams_service.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "framework/base64.h"
#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/json.h"
#include "framework/link.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/trace.h"
#include "framework/trap.h"

namespace {

// Moves bytes between stream owners inside the agent and clients on channels, through fixed-size
// rings. Command handlers parse their arguments and call the virtual_stream functions, which look
// up the client by channel and stream number and then either copy bytes at once or queue the
// request on that client. Adding data answers waiting reads and then frees ring space; taking data
// moves waiting writes into the ring. All of that runs synchronously, while owner callbacks and
// the freeing of a stream go through posted events. The stream, client and subscription lists and
// the ID counter are shared without locks, so every entry must be on the one dispatch thread.
const char STREAMS[] = "Streams";

#define VSTREAM_MAGIC 0x29465398
#define HANDLE_HASH_SIZE 511
// Client writes are moved into the stream in pieces of this size.
#define WRITE_PIECE 256

} // namespace

struct VStream {
    int magic;
    LINK link_all; // in streams
    char *type;
    char *context_id; // NULL when the creator gave none
    unsigned id;
    // A bit mask of the VSTREAM_CLIENT values, tested with & everywhere. It decides who moves the
    // read position: the clients when the reads bit is set, the owner's takes otherwise.
    int access;
    VStreamCallback callback;
    void *callback_arg;
    int ref_cnt; // the creator and each client
    int deleted;
    LINK clients; // StreamClient::link_stream
    uint64_t total;
    char *buf;
    size_t buf_size; // length + 1
    size_t buf_inp;  // write position
    size_t buf_out;  // read position
    // Set once the end mark has been accepted; from then on virtual_stream_add_data refuses
    // everything with ERR_EOF, so total no longer changes.
    int eos_inp;
    // Set when the owner's take reached the end mark. It silences later data-available callbacks.
    int eos_out;
    // This flag and the next are set while the matching event waits in the queue, so a burst of
    // adds or takes leads to one callback. The event clears its flag before it calls the owner.
    int data_available_posted;
    int space_available_posted;
};
// Records are made with loc_alloc_zero and released with loc_free, which run no constructors or
// destructors. A member with a destructor, such as a std::string, would leak, so the build rejects
// it here.
static_assert(std::is_trivially_destructible_v<VStream>);

namespace {

// One channel's connection to one stream. It sits in three lists at once: a hash bucket for
// finding it from a command, the stream's list for answering reads and finding the slowest client,
// and the global list for cleaning up after a closed channel. It has to leave all three before it
// is freed.
struct StreamClient {
    LINK link_hash;
    LINK link_stream;
    LINK link_all;
    LINK read_requests;
    LINK write_requests;
    VStream *stream;
    Channel *channel;
    uint64_t pos;
};

struct StreamReadRequest {
    LINK link;
    StreamClient *client;
    char *token;
    size_t size;
};

struct StreamWriteRequest {
    LINK link;
    StreamClient *client;
    char *token;
    char *data; // the bytes not yet in the stream when queued; NULL for an empty request
    // How much of data has already entered the ring. The bytes still waiting are data + offs up to
    // size, so a write that fits only in parts resumes where it stopped.
    size_t offs;
    size_t size;
    int eos;
};

// A channel's wish to be connected to each stream of one type as it is created. The pair of
// channel and type is unique in the list.
struct StreamSubscription {
    LINK link;
    char *type;
    Channel *channel;
};

static_assert(std::is_trivially_destructible_v<StreamClient>);
static_assert(std::is_trivially_destructible_v<StreamReadRequest>);
static_assert(std::is_trivially_destructible_v<StreamWriteRequest>);
static_assert(std::is_trivially_destructible_v<StreamSubscription>);

// Each macro turns an embedded LINK back into its record by the name of the member. A link from
// one list passed to another list's macro gives a wrong address, so the macro must match the list
// being walked.
#define all2stream(l) link_owner(VStream, link_all, l)
#define hash2client(l) link_owner(StreamClient, link_hash, l)
#define stream2client(l) link_owner(StreamClient, link_stream, l)
#define all2client(l) link_owner(StreamClient, link_all, l)
#define link2read(l) link_owner(StreamReadRequest, link, l)
#define link2write(l) link_owner(StreamWriteRequest, link, l)
#define link2sub(l) link_owner(StreamSubscription, link, l)

// Constant-initialised empty lists, so streams can be made before the service starts.
LINK streams = {&streams, &streams};
LINK clients = {&clients, &clients};
LINK subscriptions = {&subscriptions, &subscriptions};
LINK handle_hash[HANDLE_HASH_SIZE];
bool hash_ready;
unsigned id_cnt;

// The bucket of the pair (channel, stream number).
LINK *hash_bucket(Channel *c, unsigned id) {
    // The buckets cannot be constant-initialised one by one like the lists above, so the first use
    // links each to itself. That may happen before the service starts, when a client is created
    // early.
    if (!hash_ready) {
        for (LINK &h : handle_hash)
            list_init(&h);
        hash_ready = true;
    }
    // Dropping the low four address bits, which tend to be equal for heap blocks, spreads channels
    // better, and adding the number puts one channel's consecutive streams in neighbouring
    // buckets. A channel at 0x1230 with stream 300 gives 291 + 300 = 591, so bucket 80. Different
    // pairs can share a bucket, so a lookup must still compare both parts.
    uintptr_t h = reinterpret_cast<uintptr_t>(c) >> 4;
    return &handle_hash[(h + id) % HANDLE_HASH_SIZE];
}

// "VS" and an unsigned 32-bit decimal number that uses up the rest; "VS" alone is 0.
bool parse_id(const char *id, unsigned *n) {
    if (id == nullptr || strncmp(id, "VS", 2) != 0)
        return false;
    // 64 bits are enough because v is checked after each digit: it is at most 4294967295 before
    // the next multiplication, so the product cannot wrap. "VS4294967296" is refused at its last
    // digit, and leading zeros are accepted, so "VS007" means stream 7.
    uint64_t v = 0;
    for (const char *p = id + 2; *p != 0; p++) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(*p - '0');
        if (v > UINT32_MAX)
            return false;
    }
    *n = static_cast<unsigned>(v);
    return true;
}

size_t held(const VStream *s) {
    // The size is added first so that the unsigned subtraction cannot go below zero once the write
    // position has wrapped. With a ring of 9, write position 2 and read position 7, this gives (9
    // + 2 - 7) % 9 = 4: the bytes at 7, 8, 0 and 1.
    return (s->buf_size + s->buf_inp - s->buf_out) % s->buf_size;
}

void space_available_event(void *arg) {
    VStream *s = static_cast<VStream *>(arg);
    // Cleared before the callback, so that space freed while the owner is adding data in the
    // callback can post a new event. Clearing it afterwards would lose that notice.
    s->space_available_posted = 0;
    if (s->deleted || s->eos_inp)
        return;
    s->callback(s, VSTREAM_EVENT_SPACE_AVAILABLE, s->callback_arg);
}

void data_available_event(void *arg) {
    VStream *s = static_cast<VStream *>(arg);
    s->data_available_posted = 0;
    if (s->deleted || s->eos_out)
        return;
    s->callback(s, VSTREAM_EVENT_DATA_AVAILABLE, s->callback_arg);
}

void post_space_available(VStream *s) {
    // With no references left the free event is already queued, so nothing new is posted for the
    // record. A stream without a callback is simply never notified.
    if (s->space_available_posted || s->callback == nullptr || s->ref_cnt <= 0)
        return;
    s->space_available_posted = 1;
    post_event(space_available_event, s);
}

void post_data_available(VStream *s) {
    if (s->data_available_posted || s->callback == nullptr || s->ref_cnt <= 0)
        return;
    s->data_available_posted = 1;
    post_event(data_available_event, s);
}

void free_stream_event(void *arg) {
    VStream *s = static_cast<VStream *>(arg);
    // A notification posted after the last reference went would find the record gone.
    cancel_event(space_available_event, s, 0);
    cancel_event(data_available_event, s, 0);
    list_remove(&s->link_all);
    s->magic = 0;
    loc_free(s->buf);
    loc_free(s->type);
    loc_free(s->context_id);
    loc_free(s);
}

void release_stream(VStream *s) {
    if (--s->ref_cnt == 0)
        post_event(free_stream_event, s);
}

// Step 3 of adding data: the read position follows the slowest client; with none, everything
// held is discarded.
void advance_read_position(VStream *s) {
    size_t before = held(s);
    // With no client, nobody holds a position that would keep bytes in the ring.
    if (list_is_empty(&s->clients)) {
        s->buf_out = s->buf_inp;
    } else {
        uint64_t min_pos = UINT64_MAX;
        for (LINK *l = s->clients.next; l != &s->clients; l = l->next)
            min_pos = std::min(min_pos, stream2client(l)->pos);
        // The absolute position of the oldest byte held. With total 100 and 10 bytes held it is
        // 90; clients at 95 and 100 let the read position move on by 5. A client at or below 90
        // keeps it where it is, and the test also stops the unsigned difference from wrapping.
        uint64_t start = s->total - before;
        if (min_pos > start)
            s->buf_out = (s->buf_out + (min_pos - start)) % s->buf_size;
    }
    // The owner is told only when bytes really left the ring, so a read that frees nothing causes
    // no callback.
    if (held(s) != before)
        post_space_available(s);
}

void write_reply_head(OutputStream *out, const char *token) {
    write_stringz(out, "R");
    write_stringz(out, token);
}

// The answer of a read: data, no error, lost count, end of stream.
void write_read_answer(OutputStream *out, StreamClient *cl, const char *token, size_t size) {
    VStream *s = cl->stream;
    size_t avail = held(s);
    // Works out what the client has missed and what it can still get. With total 100, 10 bytes
    // held and the client at 85, it is 15 behind: 5 are lost and 10 are available. A read of 4
    // then returns the oldest 4 bytes held and moves the client to 85 + 5 + 4 = 94.
    uint64_t behind = s->total - cl->pos;
    uint64_t lost = 0;
    if (avail < behind)
        lost = behind - avail;
    else
        avail = static_cast<size_t>(behind);
    size_t n = std::min(size, avail);
    // Counts back from the write position, because the unread bytes are the last avail bytes
    // written. Adding the ring size keeps the result from going below zero.
    size_t start = (s->buf_inp + s->buf_size - avail) % s->buf_size;
    write_reply_head(out, token);
    // Happens for a read of size 0 and for a read at the end of the stream, where the answer
    // carries only the end mark.
    if (n == 0) {
        write_string(out, "null");
    } else {
        JsonWriteBinaryState st;
        json_write_binary_start(&st, out, n);
        // The run may cross the end of the ring, so the value is written in up to two pieces; its
        // full length n was already given to json_write_binary_start.
        size_t first = std::min(n, s->buf_size - start);
        json_write_binary_data(&st, s->buf + start, first);
        if (first < n)
            json_write_binary_data(&st, s->buf, n - first);
        json_write_binary_end(&st);
    }
    write_stream(out, 0);
    // Moved before the end mark is computed, so the answer that carries the last byte already
    // reports end of stream and no further read is needed to learn it. Lost bytes are skipped
    // here, so they are reported once.
    cl->pos += lost + n;
    write_errno(out, 0);
    json_write_uint64(out, lost);
    write_stream(out, 0);
    json_write_boolean(out, cl->pos == s->total && s->eos_inp);
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void write_read_failure(OutputStream *out, const char *token, int err, int eos) {
    // Has the same fields in the same order as a successful answer, with null data and a lost
    // count of 0, so the peer reads both with one layout.
    write_reply_head(out, token);
    write_string(out, "null");
    write_stream(out, 0);
    write_errno(out, err);
    json_write_long(out, 0);
    write_stream(out, 0);
    json_write_boolean(out, eos);
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void write_error_reply(OutputStream *out, const char *token, int err) {
    write_reply_head(out, token);
    write_errno(out, err);
    write_stream(out, MARKER_EOM);
}

// Deferred replies are written under a trap; a channel that has closed gets nothing.
template <typename Writer> void write_later(Channel *c, const char *what, Writer &&writer) {
    if (is_channel_closed(c))
        return;
    // The caller may be in the middle of serving several clients. Without the trap, an output
    // error on this one channel would unwind through that work and leave the other clients
    // unanswered.
    Trap trap;
    if (!trap_run(&trap, [&] { writer(&c->out); }))
        print_trace(LOG_ALWAYS, "Exception handling pending stream %s command: %d %s", what,
                    trap.error, errno_to_str(trap.error));
}

void free_read_request(StreamReadRequest *r) {
    // Unlinking comes first because the loops that empty a queue take its head again and again
    // until the list is empty.
    list_remove(&r->link);
    loc_free(r->token);
    loc_free(r);
}

void free_write_request(StreamWriteRequest *w) {
    list_remove(&w->link);
    loc_free(w->token);
    loc_free(w->data);
    loc_free(w);
}

// Answers the client's queued reads in order while there is something to answer with.
void answer_queued_reads(StreamClient *cl) {
    VStream *s = cl->stream;
    // Tested anew after each answer, since an answer moves the client on. With two reads of 10
    // queued and 4 bytes arriving, the first gets the 4 bytes and the second stays queued. After
    // end of stream each remaining read is answered. The request is freed even if its channel has
    // closed, so the loop ends.
    while (!list_is_empty(&cl->read_requests) && (cl->pos < s->total || s->eos_inp)) {
        StreamReadRequest *r = link2read(cl->read_requests.next);
        write_later(cl->channel, "read",
                    [&](OutputStream *out) { write_read_answer(out, cl, r->token, r->size); });
        free_read_request(r);
    }
}

// "created" (type, ID, context ID) or "disposed" (type, ID), written under a trap.
void send_stream_event(Channel *c, VStream *s, const char *name, const char *what) {
    if (is_channel_closed(c))
        return;
    bool created = strcmp(name, "created") == 0;
    Trap trap;
    if (!trap_run(&trap, [&] {
            char id[VSTREAM_ID_SIZE];
            virtual_stream_get_id(s, id, sizeof id);
            OutputStream *out = &c->out;
            write_stringz(out, "E");
            write_stringz(out, STREAMS);
            write_stringz(out, name);
            json_write_string(out, s->type);
            write_stream(out, 0);
            json_write_string(out, id);
            write_stream(out, 0);
            if (created) {
                json_write_string(out, s->context_id);
                write_stream(out, 0);
            }
            write_stream(out, MARKER_EOM);
        }))
        print_trace(LOG_ALWAYS, "Exception sending stream %s event: %d %s", what, trap.error,
                    errno_to_str(trap.error));
}

StreamClient *create_client(VStream *s, Channel *c) {
    StreamClient *cl = static_cast<StreamClient *>(loc_alloc_zero(sizeof(StreamClient)));
    list_init(&cl->read_requests);
    list_init(&cl->write_requests);
    cl->stream = s;
    cl->channel = c;
    // A new client starts at the oldest byte still in the ring, so it gets what is held but no
    // lost count for bytes that left earlier. With total 100 and 10 held it starts at 90.
    cl->pos = s->total - held(s);
    list_add_first(&cl->link_hash, hash_bucket(c, s->id));
    list_add_first(&cl->link_stream, &s->clients);
    list_add_first(&cl->link_all, &clients);
    // Each client keeps the stream record alive, even after its owner has deleted it;
    // delete_client gives this reference back.
    s->ref_cnt++;
    return cl;
}

StreamClient *lookup_client(Channel *c, unsigned n) {
    LINK *head = hash_bucket(c, n);
    for (LINK *l = head->next; l != head; l = l->next) {
        StreamClient *cl = hash2client(l);
        // The bucket may also hold other channels' clients and other numbers, so both are
        // compared. A client of a deleted stream is still found here, unlike in
        // virtual_stream_find.
        if (cl->channel == c && cl->stream->id == n)
            return cl;
    }
    return nullptr;
}

StreamClient *find_client(Channel *c, const char *id) {
    unsigned n = 0;
    StreamClient *cl = parse_id(id, &n) ? lookup_client(c, n) : nullptr;
    if (cl == nullptr)
        set_fmt_errno(ERR_OTHER, "No such stream: %s", id);
    return cl;
}

void delete_client(StreamClient *cl) {
    // Kept in a local because the client is freed before the stream's count is lowered. The
    // "disposed" event goes out first, then the queued requests are answered as cancelled, so no
    // command is left without a reply.
    VStream *s = cl->stream;
    send_stream_event(cl->channel, s, "disposed", "deleted");
    list_remove(&cl->link_hash);
    list_remove(&cl->link_stream);
    list_remove(&cl->link_all);
    while (!list_is_empty(&cl->read_requests)) {
        StreamReadRequest *r = link2read(cl->read_requests.next);
        write_later(cl->channel, "read", [&](OutputStream *out) {
            write_read_failure(out, r->token, ERR_COMMAND_CANCELLED, 1);
        });
        free_read_request(r);
    }
    while (!list_is_empty(&cl->write_requests)) {
        StreamWriteRequest *w = link2write(cl->write_requests.next);
        write_later(cl->channel, "write", [&](OutputStream *out) {
            write_error_reply(out, w->token, ERR_COMMAND_CANCELLED);
        });
        free_write_request(w);
    }
    loc_free(cl);
    // The client is already off the stream's list, so the slowest position is now found among the
    // others. If it was the one holding bytes back, they leave the ring here and the owner hears
    // of the space. With the last reference gone the ring is about to be freed, so this is
    // skipped.
    if (--s->ref_cnt == 0)
        post_event(free_stream_event, s);
    else if (s->access & VSTREAM_CLIENT_READS)
        advance_read_position(s);
}

// Moves the first queued write of a client on by what fits; answers it when it is all in, or
// answers it and every later one when the stream refuses more.
void move_write_request(StreamClient *cl) {
    if (list_is_empty(&cl->write_requests))
        return;
    StreamWriteRequest *w = link2write(cl->write_requests.next);
    size_t added = 0;
    // An empty request, such as a queued end of stream, passes no data and size 0 and so succeeds
    // even on a full ring. The end mark is offered with each attempt but takes effect only when
    // the rest fits.
    int r = virtual_stream_add_data(cl->stream, w->data == nullptr ? nullptr : w->data + w->offs,
                                    w->size - w->offs, &added, w->eos);
    // Saved at once, since writing the reply below may change errno.
    int err = r < 0 ? errno : 0;
    w->offs += added;
    // Partly in: the request stays at the head and gets no reply yet. A request of 600 bytes that
    // finds room for 256 keeps offs at 256, and the next take continues from there.
    if (err == 0 && w->offs < w->size)
        return;
    write_later(cl->channel, "write",
                [&](OutputStream *out) { write_error_reply(out, w->token, err); });
    free_write_request(w);
    if (err == 0)
        return;
    // The stream takes no more data, so the later requests cannot succeed either. The first one
    // got the real error; these are reported as cancelled.
    while (!list_is_empty(&cl->write_requests)) {
        StreamWriteRequest *next = link2write(cl->write_requests.next);
        write_later(cl->channel, "write", [&](OutputStream *out) {
            write_error_reply(out, next->token, ERR_COMMAND_CANCELLED);
        });
        free_write_request(next);
    }
}

// Takes over data, which free_write_request releases later, and makes its own copy of the token,
// since the reply is written after the command has returned. Appending keeps a client's writes and
// its end of stream in the order they were sent.
void queue_write_request(StreamClient *cl, const char *token, char *data, size_t size, int eos) {
    StreamWriteRequest *w =
        static_cast<StreamWriteRequest *>(loc_alloc_zero(sizeof(StreamWriteRequest)));
    w->client = cl;
    w->token = loc_strdup(token);
    w->data = data;
    w->size = size;
    w->eos = eos;
    list_add_last(&w->link, &cl->write_requests);
}

// The client of (c, id) on a stream with the given access, else the error in errno.
StreamClient *find_client_for(Channel *c, const char *id, int access) {
    StreamClient *cl = find_client(c, id);
    if (cl != nullptr && (cl->stream->access & access) == 0) {
        errno = ERR_UNSUPPORTED;
        return nullptr;
    }
    return cl;
}

// A client left behind would keep its stream's reference and, on a client-read stream, hold the
// read position at its own place, so the ring would fill and stay full. Both walks fetch the next
// link before the current record is freed.
void channel_close_listener(Channel *c) {
    LINK *l = clients.next;
    while (l != &clients) {
        StreamClient *cl = all2client(l);
        l = l->next;
        if (cl->channel != c)
            continue;
        print_trace(LOG_ALWAYS, "Stream is left connected by client: VS%d",
                    static_cast<int>(cl->stream->id));
        // Removing one client never removes another, so the next link stays valid.
        delete_client(cl);
    }
    l = subscriptions.next;
    while (l != &subscriptions) {
        StreamSubscription *sub = link2sub(l);
        l = l->next;
        if (sub->channel != c)
            continue;
        list_remove(&sub->link);
        loc_free(sub->type);
        loc_free(sub);
    }
}

// --- Commands ---

// A stream ID argument. An ID that does not fit the buffer or holds a zero character names no
// stream: it is replaced by "", which no stream matches.
void read_id_arg(InputStream *inp, char *buf, size_t size) {
    int len = json_read_string(inp, buf, size);
    if (len < 0 || static_cast<size_t>(len) >= size || strlen(buf) != static_cast<size_t>(len))
        buf[0] = 0;
    json_test_char(inp, 0);
}

void read_type_arg(InputStream *inp, char *buf, size_t size) {
    json_read_string(inp, buf, size);
    json_test_char(inp, 0);
    json_test_char(inp, MARKER_EOM);
}

void command_subscribe(const char *token, Channel *c) {
    char type[256];
    read_type_arg(&c->inp, type, sizeof type);
    int err = virtual_stream_subscribe(c, type) < 0 ? errno : 0;
    write_error_reply(&c->out, token, err);
}

void command_unsubscribe(const char *token, Channel *c) {
    char type[256];
    read_type_arg(&c->inp, type, sizeof type);
    int err = virtual_stream_unsubscribe(c, type) < 0 ? errno : 0;
    write_error_reply(&c->out, token, err);
}

void command_read(const char *token, Channel *c) {
    char id[256];
    read_id_arg(&c->inp, id, sizeof id);
    long size = json_read_long(&c->inp);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    // Checked before the cast, which would turn -1 into the largest size_t.
    if (size < 0) {
        write_read_failure(&c->out, token, set_errno(ERR_INV_NUMBER, "Invalid read size"), 0);
        return;
    }
    virtual_stream_read(c, token, id, static_cast<size_t>(size));
}

void command_write(const char *token, Channel *c) {
    char id[256];
    read_id_arg(&c->inp, id, sizeof id);
    // A negative size never matches the data that follows: the write fails with
    // ERR_INV_DATA_SIZE.
    size_t size = json_read_ulong(&c->inp);
    json_test_char(&c->inp, 0);
    virtual_stream_write(c, token, id, size, &c->inp);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
}

void command_eos(const char *token, Channel *c) {
    char id[256];
    read_id_arg(&c->inp, id, sizeof id);
    json_test_char(&c->inp, MARKER_EOM);
    virtual_stream_eos(c, token, id);
}

void command_connect(const char *token, Channel *c) {
    char id[256];
    read_id_arg(&c->inp, id, sizeof id);
    json_test_char(&c->inp, MARKER_EOM);
    int err = virtual_stream_connect(c, token, id) < 0 ? errno : 0;
    write_error_reply(&c->out, token, err);
}

void command_disconnect(const char *token, Channel *c) {
    char id[256];
    read_id_arg(&c->inp, id, sizeof id);
    json_test_char(&c->inp, MARKER_EOM);
    int err = virtual_stream_disconnect(c, token, id) < 0 ? errno : 0;
    write_error_reply(&c->out, token, err);
}

} // namespace

int virtual_stream_create(const char *type, const char *context_id, size_t buf_len, int access,
                          VStreamCallback callback, void *arg, VStream **res) {
    *res = nullptr;
    // The upper limit keeps the ring arithmetic from overflowing: it adds the ring size and a
    // position below it, which stays under SIZE_MAX only if the size is at most half of that.
    if (buf_len == 0 || buf_len >= SIZE_MAX / 2) {
        errno = ERR_INV_NUMBER;
        return -1;
    }
    VStream *s = static_cast<VStream *>(loc_alloc_zero(sizeof(VStream)));
    s->magic = VSTREAM_MAGIC;
    s->type = loc_strdup(type);
    s->context_id = context_id == nullptr ? nullptr : loc_strdup(context_id);
    s->id = id_cnt++;
    s->access = access;
    s->callback = callback;
    s->callback_arg = arg;
    s->ref_cnt = 1;
    list_init(&s->clients);
    list_init(&s->link_all);
    s->buf_size = buf_len + 1;
    s->buf = static_cast<char *>(loc_alloc(s->buf_size));
    // Subscribers are connected before the owner gets the stream, so they miss nothing: on a
    // client-read stream without clients, added bytes are discarded at once. The client is created
    // before its event is sent, so the ID is usable when the peer learns of it.
    for (LINK *l = subscriptions.next; l != &subscriptions; l = l->next) {
        StreamSubscription *sub = link2sub(l);
        if (strcmp(sub->type, type) != 0)
            continue;
        create_client(s, sub->channel);
        send_stream_event(sub->channel, s, "created", "created");
    }
    list_add_first(&s->link_all, &streams);
    *res = s;
    return 0;
}

void virtual_stream_get_id(VStream *stream, char *buf, size_t buf_size) {
    snprintf(buf, buf_size, "VS%u", stream->id);
}

VStream *virtual_stream_find(const char *id) {
    unsigned n = 0;
    if (parse_id(id, &n)) {
        for (LINK *l = streams.next; l != &streams; l = l->next) {
            VStream *s = all2stream(l);
            if (s->id == n && !s->deleted)
                return s;
        }
    }
    errno = ERR_INV_CONTEXT;
    return nullptr;
}

int virtual_stream_add_data(VStream *stream, const char *buf, size_t size, size_t *added, int eos) {
    *added = 0;
    // On a stream the clients only write to, the owner is prompted again so that it can take the
    // end mark. Without the reads bit it is the owner who consumes.
    if (stream->eos_inp) {
        if ((stream->access & VSTREAM_CLIENT_READS) == 0)
            post_data_available(stream);
        errno = ERR_EOF;
        return -1;
    }
    // One byte stays unused so that a full ring differs from an empty one. In a ring of 9 with
    // both positions at 0 the room is 8; with write position 2 and read position 7 it is 13 % 9 =
    // 4, next to the 4 bytes held.
    size_t room = (stream->buf_size + stream->buf_out - stream->buf_inp - 1) % stream->buf_size;
    size_t n = std::min(room, size);
    if (n > 0) {
        size_t first = std::min(n, stream->buf_size - stream->buf_inp);
        memcpy(stream->buf + stream->buf_inp, buf, first);
        if (first < n)
            memcpy(stream->buf, buf + first, n - first);
        stream->buf_inp = (stream->buf_inp + n) % stream->buf_size;
        stream->total += n;
    }
    // The end is accepted only together with the last byte. With 10 bytes and room for 8, the call
    // adds 8 and leaves the stream open, and the caller repeats eos with the remaining 2.
    if (n == size && eos)
        stream->eos_inp = 1;
    *added = n;
    if (stream->access & VSTREAM_CLIENT_READS) {
        // Waiting reads are answered first because that moves their clients on, which lets the
        // next step free the same bytes within this call. If nothing was added and the end was not
        // set, no client has anything new.
        if (stream->eos_inp || n > 0) {
            for (LINK *l = stream->clients.next; l != &stream->clients; l = l->next)
                answer_queued_reads(stream2client(l));
            advance_read_position(stream);
        }
        return 0;
    }
    // Posted even when nothing fitted. A queued write that meets a full ring thus gets the owner
    // called again, and that next take moves it on into the space freed meanwhile.
    post_data_available(stream);
    return 0;
}

int virtual_stream_get_data(VStream *stream, char *buf, size_t size, size_t *taken, int *eos) {
    size_t have = held(stream);
    size_t n = std::min(have, size);
    *eos = 0;
    // Decided before the queued writes below are moved in. An end of stream that enters with them
    // is reported by a later take, for which virtual_stream_add_data posts a data-available event.
    if (n == have && stream->eos_inp) {
        *eos = 1;
        stream->eos_out = 1;
    }
    if (n > 0) {
        size_t first = std::min(n, stream->buf_size - stream->buf_out);
        memcpy(buf, stream->buf + stream->buf_out, first);
        if (first < n)
            memcpy(buf + first, stream->buf, n - first);
    }
    *taken = n;
    if (stream->access & VSTREAM_CLIENT_WRITES) {
        // One queued write per client, into space that was free before this take.
        LINK *l = stream->clients.next;
        while (l != &stream->clients) {
            StreamClient *cl = stream2client(l);
            l = l->next;
            move_write_request(cl);
        }
    }
    // On a client-read stream the take only copies: the read position there follows the clients
    // and stays put. Otherwise the bytes leave the ring now.
    if ((stream->access & VSTREAM_CLIENT_READS) == 0 && n > 0) {
        stream->buf_out = (stream->buf_out + n) % stream->buf_size;
        post_space_available(stream);
    }
    return 0;
}

int virtual_stream_is_empty(VStream *stream) {
    return held(stream) == 0;
}

size_t virtual_stream_data_size(VStream *stream) {
    return held(stream);
}

int virtual_stream_drop_data(VStream *stream, size_t size) {
    // On a client-read stream this can push the oldest byte past a client's position. With total
    // 100 and 10 held, dropping 4 puts the oldest byte at 94, and a client at 90 is told of 4 lost
    // bytes on its next read.
    size_t n = std::min(size, held(stream));
    stream->buf_out = (stream->buf_out + n) % stream->buf_size;
    return 0;
}

int virtual_stream_delete(VStream *stream) {
    // Set before the reference goes, so events already queued skip the owner. This gives up the
    // creator's single reference, so it may be called only once per stream.
    stream->deleted = 1;
    release_stream(stream);
    return 0;
}

int virtual_stream_subscribe(Channel *c, const char *type) {
    // A second subscription for the same pair would make the channel a client of each new stream
    // twice. Streams that already exist are neither connected nor announced by subscribing.
    for (LINK *l = subscriptions.next; l != &subscriptions; l = l->next) {
        StreamSubscription *sub = link2sub(l);
        if (sub->channel == c && strcmp(sub->type, type) == 0) {
            set_errno(ERR_OTHER, "Already subscribed");
            return -1;
        }
    }
    StreamSubscription *sub =
        static_cast<StreamSubscription *>(loc_alloc_zero(sizeof(StreamSubscription)));
    sub->type = loc_strdup(type);
    sub->channel = c;
    list_add_first(&sub->link, &subscriptions);
    return 0;
}

int virtual_stream_unsubscribe(Channel *c, const char *type) {
    for (LINK *l = subscriptions.next; l != &subscriptions; l = l->next) {
        StreamSubscription *sub = link2sub(l);
        if (sub->channel == c && strcmp(sub->type, type) == 0) {
            // Only streams created later are affected; the channel's existing clients stay
            // connected.
            list_remove(&sub->link);
            loc_free(sub->type);
            loc_free(sub);
            return 0;
        }
    }
    errno = ERR_INV_CONTEXT;
    return -1;
}

void virtual_stream_read(Channel *c, const char *token, const char *id, size_t size) {
    StreamClient *cl = find_client_for(c, id, VSTREAM_CLIENT_READS);
    if (cl == nullptr) {
        write_read_failure(&c->out, token, errno, 0);
        return;
    }
    VStream *s = cl->stream;
    // Nothing to give yet, so the reply waits until virtual_stream_add_data brings bytes or the
    // end. While requests are queued this test holds, so a new read joins the queue and cannot
    // overtake them.
    if (cl->pos == s->total && !s->eos_inp) {
        StreamReadRequest *r =
            static_cast<StreamReadRequest *>(loc_alloc_zero(sizeof(StreamReadRequest)));
        r->client = cl;
        r->token = loc_strdup(token);
        r->size = size;
        list_add_last(&r->link, &cl->read_requests);
        return;
    }
    write_read_answer(&c->out, cl, token, size);
    // This client may have been the slowest, in which case its progress frees space.
    advance_read_position(s);
}

void virtual_stream_write(Channel *c, const char *token, const char *id, size_t size,
                          InputStream *inp) {
    StreamClient *cl = find_client_for(c, id, VSTREAM_CLIENT_WRITES);
    int err = cl == nullptr ? errno : 0;
    // An earlier write of this client still waits, so even bytes that would fit now must go behind
    // it, or they would enter the stream out of order.
    bool queue_all = cl != nullptr && !list_is_empty(&cl->write_requests);
    // What does not fit goes into a block that grows with the bytes that arrive, never with the
    // size the peer claims.
    char *block = nullptr;
    size_t block_len = 0;
    size_t block_max = 0;
    size_t received = 0;
    auto keep = [&](const char *bytes, size_t n) {
        if (block_len + n > block_max) {
            // At least doubling keeps the number of copies low for long data: pieces of 256 give
            // capacities of 256, 512 and then 1024.
            block_max = std::max(block_len + n, block_max * 2);
            block = static_cast<char *>(loc_realloc(block, block_max));
        }
        memcpy(block + block_len, bytes, n);
        block_len += n;
    };
    Trap trap;
    if (!trap_run(&trap, [&] {
            JsonReadBinaryState st;
            json_read_binary_start(&st, inp);
            char piece[WRITE_PIECE];
            for (;;) {
                size_t n = json_read_binary_data(&st, piece, sizeof piece);
                if (n == 0)
                    break;
                // Bytes beyond the announced size are counted but not used. With size 300 and 400
                // bytes arriving, 300 are used and received ends at 400, which fails the
                // comparison after the loop.
                size_t use = received >= size ? 0 : std::min(n, size - received);
                received += n;
                // An error does not end the loop: the whole argument has to be read so that the
                // caller finds the next field where it expects it.
                if (err != 0 || use == 0)
                    continue;
                // Once one byte has been kept back, all later ones must follow it into the block
                // to keep their order.
                if (queue_all || block_len > 0) {
                    keep(piece, use);
                    continue;
                }
                size_t added = 0;
                if (virtual_stream_add_data(cl->stream, piece, use, &added, 0) < 0) {
                    err = errno;
                    continue;
                }
                if (added < use)
                    keep(piece + added, use - added);
            }
            json_read_binary_end(&st);
        })) {
        // A malformed value ends the message; the channel closes with the error.
        loc_free(block);
        exception(trap.error);
    }
    if (err == 0 && received != size)
        err = ERR_INV_DATA_SIZE;
    // Everything is in the ring, or the write failed, so the reply goes out now. An empty write
    // behind queued ones is still queued, with no block, so that its reply keeps its turn.
    if (err != 0 || (!queue_all && block_len == 0)) {
        loc_free(block);
        write_error_reply(&c->out, token, err);
        return;
    }
    queue_write_request(cl, token, block, block_len, 0);
}

void virtual_stream_eos(Channel *c, const char *token, const char *id) {
    StreamClient *cl = find_client_for(c, id, VSTREAM_CLIENT_WRITES);
    if (cl == nullptr) {
        write_error_reply(&c->out, token, errno);
        return;
    }
    // The end must not overtake data still waiting, since the stream would then refuse that data.
    // It is queued as an empty request that carries the mark.
    if (!list_is_empty(&cl->write_requests)) {
        queue_write_request(cl, token, nullptr, 0, 1);
        return;
    }
    size_t added = 0;
    int err = virtual_stream_add_data(cl->stream, nullptr, 0, &added, 1) < 0 ? errno : 0;
    write_error_reply(&c->out, token, err);
}

int virtual_stream_connect(Channel *c, const char *, const char *id) {
    unsigned n = 0;
    if (!parse_id(id, &n)) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    // Connecting twice succeeds and keeps the existing client and its position. Looking here first
    // also makes this hold for a stream whose owner has deleted it, which virtual_stream_find no
    // longer returns.
    if (lookup_client(c, n) != nullptr)
        return 0;
    VStream *s = virtual_stream_find(id);
    if (s == nullptr)
        return -1;
    create_client(s, c);
    return 0;
}

int virtual_stream_disconnect(Channel *c, const char *, const char *id) {
    StreamClient *cl = find_client(c, id);
    if (cl == nullptr)
        return -1;
    delete_client(cl);
    return 0;
}

void ini_streams_service(Protocol *p) {
    static bool listener_added = false;
    if (!listener_added) {
        add_channel_close_listener(channel_close_listener);
        listener_added = true;
    }
    add_command_handler(p, STREAMS, "subscribe", command_subscribe);
    add_command_handler(p, STREAMS, "unsubscribe", command_unsubscribe);
    add_command_handler(p, STREAMS, "read", command_read);
    add_command_handler(p, STREAMS, "write", command_write);
    add_command_handler(p, STREAMS, "eos", command_eos);
    add_command_handler(p, STREAMS, "connect", command_connect);
    add_command_handler(p, STREAMS, "disconnect", command_disconnect);
}
