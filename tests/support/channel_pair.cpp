// The in-memory test transport and the loop and log helpers of tests.
#include "channel_pair.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "framework/errors.h"
#include "framework/events.h"
#include "framework/inputbuf.h"
#include "framework/myalloc.h"
#include "framework/trace.h"

namespace {

// Connects channels in memory so that protocol code runs without sockets, and drives the event
// loop until a test's condition holds. Written bytes are escaped into wire form, kept for the test
// and appended to the peer's input; a posted event then completes the peer's outstanding read, and
// complete messages are handled from another event. An end without a peer gets its input from the
// test instead. Ends are found through one global map and live by a lock count, so closing a
// channel does not free it at once: its input must end and the loop must run. The rest encodes and
// decodes wire bytes and captures the log in a temporary file.
struct PairEnd;

// The input buffer and a way back to its end; plain data, so the buffer's address finds it.
struct PairIO {
    // Must stay the first member: end_of(InputBuf *) casts the buffer's address straight to
    // PairIO.
    InputBuf ibuf;
    PairEnd *end;
};

// One side of a connection. Besides the initial lock, a queued flush_event and a queued
// handle_msg_event each hold one, so e outlives them; read_done_event takes none and relies on the
// read loop's lock.
struct PairEnd {
    PairIO io{};
    Channel *c = nullptr;
    PairEnd *peer = nullptr; // NULL for a raw end, or once the peer is freed
    int lock_cnt = 1;        // held by the read loop until the input has ended after close
    // Output: a small window, so that writers cross its edge often.
    unsigned char win[64] = {};
    std::string unflushed; // wire bytes written and not yet flushed
    std::string sent;      // wire bytes flushed, for the test
    // True while flush_event is queued; that event owns one lock, which whoever cancels it must
    // release.
    bool flush_posted = false;
    // Input.
    std::string incoming; // delivered and not yet read
    // Once set it stays set: when incoming runs empty, a read completes with 0 bytes.
    bool incoming_eof = false;
    unsigned char *read_buf = nullptr;
    size_t read_size = 0;
    // A read has been asked for and not completed; read_posted below adds that its completion
    // event is already queued.
    bool read_pending = false;
    bool read_posted = false;
};

// Every end by its channel. Deliberately never freed: the program may end with channels open.
std::map<Channel *, PairEnd *> &ends() {
    static auto *m = new std::map<Channel *, PairEnd *>;
    return *m;
}

int pair_seq = 0;

// Looks up by pointer value without touching the channel, so NULL is the answer for one already
// freed.
PairEnd *end_of(Channel *c) {
    auto it = ends().find(c);
    return it == ends().end() ? nullptr : it->second;
}
PairEnd *end_of(InputBuf *ibuf) {
    return reinterpret_cast<PairIO *>(ibuf)->end;
}
PairEnd *end_of(OutputStream *out) {
    return end_of(link_owner(Channel, out, out));
}
PairEnd *end_of(InputStream *inp) {
    return end_of(link_owner(Channel, inp, inp));
}

void pair_lock(Channel *c) {
    end_of(c)->lock_cnt++;
}
void pair_unlock(Channel *c);

// Escapes a data byte so that it cannot be taken for a marker: 41 03 42 goes out as 41 03 00 42,
// while end of message is 03 01.
void encode_byte(std::string &s, unsigned char b) {
    if (b == ESC) {
        s += '\3';
        s += '\0';
    } else {
        s += static_cast<char>(b);
    }
}

// The window holds raw bytes that are escaped here. Every writer calls this before appending to
// unflushed itself, or its bytes would overtake those still in the window.
void flush_window(PairEnd *e) {
    OutputStream *out = &e->c->out;
    for (unsigned char *p = e->win; p < out->cur; p++)
        encode_byte(e->unflushed, *p);
    out->cur = e->win;
}

void try_complete_read(PairEnd *e);

// Hands the written bytes to the peer, as a socket write would; a closed channel drops them.
void pair_flush(PairEnd *e) {
    flush_window(e);
    if (e->c->state == ChannelStateDisconnected) {
        e->unflushed.clear();
        return;
    }
    // Kept whether or not there is a peer, so a test can inspect the traffic of a connected pair
    // as well as of a raw end.
    e->sent += e->unflushed;
    if (e->peer != nullptr) {
        e->peer->incoming += e->unflushed;
        try_complete_read(e->peer);
    }
    e->unflushed.clear();
}

void flush_event(void *arg) {
    PairEnd *e = static_cast<PairEnd *>(arg);
    e->flush_posted = false;
    pair_flush(e);
    // Comes last because it can drop the final lock and delete e.
    pair_unlock(e->c);
}

// Flushes are deferred by the peer's congestion level, never slept on.
void schedule_flush(PairEnd *e) {
    if (e->flush_posted)
        return;
    e->flush_posted = true;
    pair_lock(e->c);
    post_event_with_delay(flush_event, e, channel_congestion_delay(e->c));
}

// An end of message schedules the flush; an end of stream or a data byte just waits in unflushed
// for a later one.
void pair_write(OutputStream *out, int value) {
    PairEnd *e = end_of(out);
    flush_window(e);
    if (value == MARKER_EOM) {
        e->unflushed += "\3\1";
        schedule_flush(e);
    } else if (value == MARKER_EOS) {
        e->unflushed += "\3\2";
    } else {
        encode_byte(e->unflushed, static_cast<unsigned char>(value));
    }
}

void pair_write_block(OutputStream *out, const char *bytes, size_t size) {
    PairEnd *e = end_of(out);
    flush_window(e);
    for (size_t i = 0; i < size; i++)
        encode_byte(e->unflushed, static_cast<unsigned char>(bytes[i]));
}

// Moves at most 4096 bytes a call, so a request for 10000 returns 4096 or less and the caller has
// to repeat it. A result of 0 or below from the read is passed on with nothing written and *offset
// unchanged.
ssize_t pair_splice_block(OutputStream *out, int fd, size_t size, off_t *offset) {
    char buf[4096];
    size = std::min(size, sizeof(buf));
    ssize_t rd = offset != nullptr ? pread(fd, buf, size, *offset) : read(fd, buf, size);
    if (rd <= 0)
        return rd;
    if (offset != nullptr)
        *offset += rd;
    pair_write_block(out, buf, static_cast<size_t>(rd));
    return rd;
}

void read_done_event(void *arg) {
    PairEnd *e = static_cast<PairEnd *>(arg);
    // Both flags are cleared before ibuf_read_done, since pair_post_read ignores a new request
    // while read_pending is set.
    e->read_posted = false;
    e->read_pending = false;
    // With 100 bytes waiting and room for 64, 64 are copied and 36 stay for the next read.
    size_t n = std::min(e->incoming.size(), e->read_size);
    memcpy(e->read_buf, e->incoming.data(), n);
    e->incoming.erase(0, n);
    if (e->c->state == ChannelStateDisconnected) {
        // After close the input is drained until the peer closes too; then the read loop ends.
        if (n == 0) {
            // Gives up the lock the end was created with; e may be gone afterwards, hence the
            // immediate return.
            pair_unlock(e->c);
            return;
        }
        // Reads again into the same buffer; what arrives after close is overwritten and never
        // reaches the input buffer's logic.
        e->read_pending = true;
        try_complete_read(e);
        return;
    }
    ibuf_read_done(&e->io.ibuf, n);
}

// Called whenever a read is asked for, bytes arrive or the input ends; it queues the completion
// once a read is pending and there is data or an end to report. Posting instead of calling keeps
// the reader from running inside the writer's call.
void try_complete_read(PairEnd *e) {
    if (!e->read_pending || e->read_posted)
        return;
    if (e->incoming.empty() && !e->incoming_eof)
        return;
    e->read_posted = true;
    post_event(read_done_event, e);
}

void pair_post_read(InputBuf *ibuf, unsigned char *buf, size_t size) {
    PairEnd *e = end_of(ibuf);
    if (e->read_pending)
        return;
    e->read_pending = true;
    e->read_buf = buf;
    e->read_size = size;
    try_complete_read(e);
}

void handle_msg_event(void *arg) {
    PairEnd *e = static_cast<PairEnd *>(arg);
    Channel *c = e->c;
    int r = ibuf_start_message(&e->io.ibuf);
    if (r < 0) {
        if (c->state != ChannelStateDisconnected) {
            print_trace(LOG_PROTOCOL, "in-memory peer closed, channel %s", c->peer_name);
            channel_close(c);
        }
    } else if (r > 0) {
        channel_handle_message(c);
    }
    // Pairs with the lock taken in pair_trigger_message, which keeps e and c valid even if the
    // message handler closes the channel.
    pair_unlock(c);
}

// The idle check allows one queued handler at a time; further triggers are dropped until
// handling_msg is idle again.
void pair_trigger_message(InputBuf *ibuf) {
    if (ibuf->handling_msg != HandleMsgIdle)
        return;
    PairEnd *e = end_of(ibuf);
    ibuf->handling_msg = HandleMsgTriggered;
    pair_lock(e->c);
    post_event(handle_msg_event, e);
}

int pair_read(InputStream *inp) {
    return ibuf_get_more(&end_of(inp)->io.ibuf, 0);
}
int pair_peek(InputStream *inp) {
    return ibuf_get_more(&end_of(inp)->io.ibuf, 1);
}

void pair_start(Channel *c) {
    notify_channel_created(c);
    if (c->connecting != nullptr) {
        c->connecting(c);
    } else {
        send_hello_message(c);
    }
    ibuf_trigger_read(&end_of(c)->io.ibuf);
}

void pair_check_pending(Channel *c) {
    InputBuf *ibuf = &end_of(c)->io.ibuf;
    if (ibuf->message_count > 0)
        pair_trigger_message(ibuf);
}

int pair_message_count(Channel *c) {
    InputBuf *ibuf = &end_of(c)->io.ibuf;
    return ibuf->handling_msg == HandleMsgTriggered ? ibuf->message_count : 0;
}

int pair_is_closed(Channel *c) {
    return c->state == ChannelStateDisconnected;
}

// The order matters: the closing message has to be flushed while the state is not yet
// disconnected, because pair_flush drops output after that, and the peer's end of input is set
// after the flush so that it follows that message.
void pair_close(Channel *c, int error) {
    PairEnd *e = end_of(c);
    if (c->state == ChannelStateDisconnected)
        return;
    ibuf_flush(&e->io.ibuf);
    // A handler cancelled before it ran will not release its lock, so that is done here.
    if (e->io.ibuf.handling_msg == HandleMsgTriggered && cancel_event(handle_msg_event, e, 0)) {
        e->io.ibuf.handling_msg = HandleMsgIdle;
        pair_unlock(c);
    }
    write_stream(&c->out, MARKER_EOS);
    write_errno(&c->out, error);
    write_stream(&c->out, MARKER_EOM);
    channel_pair_flush(c);
    if (e->peer != nullptr) {
        e->peer->incoming_eof = true;
        try_complete_read(e->peer);
    }
    c->state = ChannelStateDisconnected;
    // Without a pending read, nothing would drain the input and release the read loop's lock, so
    // one is started on the input buffer's own storage. A read already pending goes on as the
    // drain.
    if (!e->read_pending) {
        e->read_pending = true;
        e->read_buf = e->io.ibuf.buf;
        e->read_size = e->io.ibuf.buf_size;
        try_complete_read(e);
    }
    channel_close_done(c);
}

void pair_delete(PairEnd *e) {
    Channel *c = e->c;
    print_trace(LOG_PROTOCOL, "Deleting in-memory channel %s", c->peer_name);
    // The surviving end must lose its pointer to this one before the memory goes, and it sees its
    // input end.
    if (e->peer != nullptr) {
        e->peer->peer = nullptr;
        e->peer->incoming_eof = true;
        try_complete_read(e->peer);
    }
    channel_clear_broadcast_group(c);
    channel_list_remove(c);
    ibuf_dispose(&e->io.ibuf);
    loc_free(c->peer_name);
    c->peer_name = nullptr;
    // Reply handlers that channel_free still calls see the channel as alive.
    channel_free(c);
    // Here c is just a map key; it must not be dereferenced after channel_free.
    ends().erase(c);
    delete e;
}

// May delete the end and free the channel, so callers use neither afterwards unless they hold
// another lock.
void pair_unlock(Channel *c) {
    PairEnd *e = end_of(c);
    if (--e->lock_cnt == 0)
        pair_delete(e);
}

// Builds an end with no peer and one lock, and registers it in the map before any callback could
// look it up. Nothing is read or sent until the channel is started.
PairEnd *create_end() {
    PairEnd *e = new PairEnd();
    Channel *c = channel_alloc();
    e->c = c;
    e->io.end = e;
    ends()[c] = e;
    ibuf_init(&e->io.ibuf, &c->inp);
    e->io.ibuf.post_read = pair_post_read;
    e->io.ibuf.trigger_message = pair_trigger_message;
    c->inp.read = pair_read;
    c->inp.peek = pair_peek;
    c->out.cur = e->win;
    c->out.end = e->win + sizeof(e->win);
    c->out.write = pair_write;
    c->out.write_block = pair_write_block;
    c->out.splice_block = pair_splice_block;
    c->start_comm = pair_start;
    c->check_pending = pair_check_pending;
    c->message_count = pair_message_count;
    c->lock = pair_lock;
    c->unlock = pair_unlock;
    c->is_closed = pair_is_closed;
    c->close = pair_close;
    char name[32];
    snprintf(name, sizeof(name), "PAIR:%d", ++pair_seq);
    c->peer_name = loc_strdup(name);
    channel_list_add(c);
    return e;
}

struct Waiter {
    const std::function<bool()> *pred;
    struct timespec deadline;
};

// Polls every 1000 microseconds, and stops the loop when the condition holds or the deadline has
// passed.
void check_waiter(void *arg) {
    Waiter *w = static_cast<Waiter *>(arg);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((*w->pred)() || time_cmp(&now, &w->deadline) >= 0) {
        cancel_event_loop();
    } else {
        post_event_with_delay(check_waiter, w, 1000);
    }
}

int ready_rounds_left = 0;

// Goes through the timed queue even without a delay, so that the loop empties its ready queue
// and picks up due timers between rounds.
void ready_marker(void *) {
    // With 3 rounds the marker runs three times: the count goes to 2 and 1, each time queuing it
    // again, then to 0, which stops the loop. A start value of 0 or less still gives one run.
    if (--ready_rounds_left > 0) {
        post_event_with_delay(ready_marker, nullptr, 0);
    } else {
        cancel_event_loop();
    }
}

// Builds a JSON array: A and B give ["A","B"], no names give []. Names are not escaped, so they
// must not contain quotes or backslashes.
std::string hello_array(std::initializer_list<std::string> services) {
    std::string s = "[";
    for (const std::string &name : services) {
        if (s.size() > 1)
            s += ",";
        s += "\"" + name + "\"";
    }
    return s + "]";
}

} // namespace

void test_dispatch_init() {
    static bool log_opened = false;
    ini_events_queue();
    if (!log_opened && getenv("QRX_TEST_LOG") != nullptr) {
        open_log_file("-");
        log_mode = ~0;
        log_opened = true;
    }
}

// The condition is evaluated many times, so it should bear repetition. It is asked once before the
// loop, which then need not run, and once after it, so a timeout yields false unless the condition
// has come true by then.
bool test_run_until(const std::function<bool()> &pred, unsigned timeout_ms) {
    test_dispatch_init();
    if (pred())
        return true;
    Waiter w{&pred, {}};
    clock_gettime(CLOCK_MONOTONIC, &w.deadline);
    time_add_usec(&w.deadline, static_cast<unsigned long>(timeout_ms) * 1000);
    post_event(check_waiter, &w);
    run_event_loop();
    return pred();
}

void test_run_ready(int rounds) {
    test_dispatch_init();
    ready_rounds_left = rounds;
    post_event_with_delay(ready_marker, nullptr, 0);
    run_event_loop();
}

// Ends each field with a zero byte and leaves escapes out; wire_message adds those and the end of
// message.
std::string wire_fields(std::initializer_list<std::string> fields) {
    std::string s;
    for (const std::string &f : fields) {
        s += f;
        s += '\0';
    }
    return s;
}

std::string wire_message(std::initializer_list<std::string> fields) {
    std::string s;
    for (char ch : wire_fields(fields))
        encode_byte(s, static_cast<unsigned char>(ch));
    return s + "\3\1";
}

// Splits captured output into messages and their fields. For R 00 31 00 03 01 45 it returns one
// message with the fields R and 1 and sets *used to 6; the trailing 45 belongs to an unfinished
// message, so a caller can drop the first 6 bytes and retry when more has come.
std::vector<std::vector<std::string>> wire_messages(const std::string &bytes, size_t *used) {
    std::vector<std::vector<std::string>> out;
    std::vector<std::string> fields;
    std::string field;
    size_t done = 0;
    for (size_t i = 0; i < bytes.size(); i++) {
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (b == ESC && i + 1 < bytes.size()) {
            const char code = bytes[++i];
            if (code == 1) {
                // Text before the end of message that lacks its zero byte still counts as a field;
                // an empty remainder does not.
                if (!field.empty())
                    fields.push_back(field);
                out.push_back(fields);
                fields.clear();
                field.clear();
                done = i + 1;
            } else if (code == 0) {
                field += '\3';
            } else {
                // Other escapes, such as end of stream, stay in the field as their two bytes; i
                // already points at the second, hence i - 1.
                field += bytes.substr(i - 1, 2);
            }
        } else if (b == 0) {
            fields.push_back(field);
            field.clear();
        } else {
            field += static_cast<char>(b);
        }
    }
    if (used != nullptr)
        *used = done;
    return out;
}

// Renders wire bytes readable for failure messages: 41 00 03 01 becomes A\0<eom>, and an
// unprintable 80 becomes \x80.
std::string wire_text(const std::string &bytes) {
    std::string s;
    for (size_t i = 0; i < bytes.size(); i++) {
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (b == ESC && i + 1 < bytes.size()) {
            static const char *const names[] = {"<3>", "<eom>", "<eos>", "<blk>"};
            unsigned char code = static_cast<unsigned char>(bytes[++i]);
            s += code < 4 ? names[code] : "<esc?>";
        } else if (b == 0) {
            s += "\\0";
        } else if (b >= 32 && b < 127) {
            s += static_cast<char>(b);
        } else {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02x", b);
            s += hex;
        }
    }
    return s;
}

ChannelPair channel_pair_create() {
    test_dispatch_init();
    PairEnd *a = create_end();
    PairEnd *b = create_end();
    a->peer = b;
    b->peer = a;
    return {a->c, b->c};
}

Channel *channel_pair_create_raw() {
    test_dispatch_init();
    return create_end()->c;
}

ChannelPair channel_pair_connect(Protocol *pa, Protocol *pb) {
    ChannelPair pair = channel_pair_create();
    // Each channel takes its own reference, so the caller keeps the ones it came with.
    protocol_reference(pa);
    protocol_reference(pb);
    pair.a->protocol = pa;
    pair.b->protocol = pb;
    channel_start(pair.a);
    channel_start(pair.b);
    test_run_until([&] {
        return pair.a->state == ChannelStateConnected && pair.b->state == ChannelStateConnected;
    });
    // Lets work still queued after both ends connect finish, so that the greeting traffic is in
    // sent before it is thrown away and the test starts with an empty record.
    test_run_ready();
    channel_pair_take_sent(pair.a);
    channel_pair_take_sent(pair.b);
    return pair;
}

Channel *channel_pair_connect_raw(Protocol *p, std::initializer_list<std::string> peer_services) {
    Channel *c = channel_pair_create_raw();
    protocol_reference(p);
    c->protocol = p;
    channel_start(c);
    channel_pair_inject(c, wire_message({"E", "Locator", "Hello", hello_array(peer_services)}));
    test_run_until([&] { return c->state == ChannelStateConnected; });
    test_run_ready();
    channel_pair_take_sent(c);
    return c;
}

// The bytes must already be in wire form, as from wire_message, and may hold part of a message or
// several. A freed channel is ignored.
void channel_pair_inject(Channel *c, const std::string &bytes) {
    PairEnd *e = end_of(c);
    if (e == nullptr)
        return;
    e->incoming += bytes;
    try_complete_read(e);
}

void channel_pair_inject_eof(Channel *c) {
    PairEnd *e = end_of(c);
    if (e == nullptr)
        return;
    e->incoming_eof = true;
    try_complete_read(e);
}

// Returns the bytes flushed since the last call and empties the record; output not yet flushed is
// not included.
std::string channel_pair_take_sent(Channel *c) {
    PairEnd *e = end_of(c);
    if (e == nullptr)
        return {};
    std::string s;
    s.swap(e->sent);
    return s;
}

void channel_pair_flush(Channel *c) {
    PairEnd *e = end_of(c);
    if (e == nullptr)
        return;
    pair_flush(e);
    // The flush just made replaces the queued one, so the event is cancelled and its lock
    // released.
    if (e->flush_posted && cancel_event(flush_event, e, 0)) {
        e->flush_posted = false;
        pair_unlock(c);
    }
}

// Looks at input alone: unflushed output does not count, and a closed or freed channel is idle.
bool channel_pair_idle(Channel *c) {
    PairEnd *e = end_of(c);
    if (e == nullptr || c->state == ChannelStateDisconnected)
        return true;
    if (e->io.ibuf.handling_msg != HandleMsgIdle || e->read_posted)
        return false;
    return e->incoming.empty();
}

bool channel_pair_at_message_start(Channel *c) {
    PairEnd *e = end_of(c);
    if (e == nullptr || !e->incoming.empty())
        return false;
    const InputBuf *b = &e->io.ibuf;
    const unsigned char *cur = b->stream->cur;
    // The buffer is circular, so it is empty in two cases: the read position equals the write
    // position, or it stands at the very end while the write position has wrapped to the start.
    // With 100 bytes, cur at 100 and inp at 0 is empty too.
    bool empty = cur == b->inp || (cur == b->buf + b->buf_size && b->inp == b->buf);
    return empty && b->message_count == 0 && !b->eof && b->inp_esc == 0 && b->inp_size_mode == 0 &&
           b->inp_data_size == 0 && b->out_esc == 0 && b->out_size_mode == 0 &&
           b->out_data_size == 0;
}

bool channel_pair_alive(Channel *c) {
    return end_of(c) != nullptr;
}

int channel_pair_count() {
    return static_cast<int>(ends().size());
}

bool channel_pair_close_all() {
    // Works on a copy of the keys, as closing can run code that changes the map; each channel is
    // checked to be alive again before use.
    std::vector<Channel *> all;
    for (auto &it : ends())
        all.push_back(it.first);
    for (Channel *c : all) {
        if (!channel_pair_alive(c))
            continue;
        if (c->state != ChannelStateDisconnected)
            channel_close(c);
        // An end without a peer has nobody to end its input, so its drain would wait forever
        // without this.
        if (channel_pair_alive(c) && end_of(c)->peer == nullptr)
            channel_pair_inject_eof(c);
    }
    return test_run_until([] { return ends().empty(); });
}

LogCapture::LogCapture(int modes) : saved_mode_(log_mode) {
    char tmpl[] = "/tmp/qrx_log_XXXXXX";
    // The descriptor just reserves a unique name; the log is opened again by path below.
    int fd = mkostemp(tmpl, O_CLOEXEC);
    if (fd >= 0)
        close(fd);
    path_ = tmpl;
    log_mode |= modes;
    open_log_file(path_.c_str());
}

LogCapture::~LogCapture() {
    open_log_file(nullptr);
    log_mode = saved_mode_;
    unlink(path_.c_str());
}

std::string LogCapture::text() const {
    // Lines still in the log's own buffer would be missing from the separate read of the file.
    if (log_file != nullptr)
        fflush(log_file);
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
