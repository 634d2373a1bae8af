// Arbitrary bytes through the channel input buffer. The first byte seeds how the input is cut into
// reads, how reads and message handling interleave and how the reader peeks; the rest is the
// wire. The messages read must be those that a plain one-pass decoder of the framing finds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/inputbuf.h"

namespace {

// The framing decoded in one pass over the whole input: the complete messages before the end.
std::vector<std::string> reference_decode(const uint8_t *p, size_t n) {
    std::vector<std::string> messages;
    std::string msg;
    size_t i = 0;
    while (i < n) {
        uint8_t b = p[i++];
        if (b != ESC) {
            msg += static_cast<char>(b);
            continue;
        }
        if (i == n)
            break;
        uint8_t code = p[i++];
        // ESC 0 stands for a literal byte of value 3 in the message body.
        if (code == 0) {
            msg += '\x03';
        } else if (code == 1) {
            // Only this marker completes a message: for the wire bytes a, ESC, 1, b the result is
            // the single message "a", and the trailing b is dropped.
            messages.push_back(msg);
            msg.clear();
        } else if (code == 3) {
            // ESC 3 starts a block with its length in 7-bit groups, lowest first: 0x85 0x01 gives
            // 5 + (1 << 7) = 133.
            uint64_t len = 0;
            int groups = 0;
            bool done = false;
            while (i < n && !done) {
                uint8_t g = p[i++];
                len |= static_cast<uint64_t>(g & 0x7F) << (7 * groups++);
                // At most five groups are taken, so the largest shift is 28 and the 64-bit length
                // cannot overflow before the range check.
                if (len >= (1ull << 31))
                    return messages;
                done = (g & 0x80) == 0;
                if (!done && groups == 5)
                    return messages;
            }
            if (!done || len > n - i)
                return messages;
            // Block bytes are copied raw, so an ESC among them has no special meaning.
            msg.append(reinterpret_cast<const char *>(p + i), len);
            i += len;
        } else {
            return messages; // end of stream or a protocol error
        }
    }
    return messages;
}

// Xorshift generator: a zero state would yield zero forever, so the seed must be nonzero.
struct Rng {
    uint32_t s;
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
};

struct Wire {
    InputStream stream{};
    InputBuf ibuf{};
    const uint8_t *data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    Rng rng{1};
    bool read_pending = false;
    unsigned char *read_buf = nullptr;
    size_t read_size = 0;
    bool eof_delivered = false;
    bool handler_posted = false;
};

// The stream and buffer callbacks capture nothing, so they reach the current input's state through
// this pointer.
Wire *wire;

// Once the data runs out, one more read can still be answered, which reports the end of stream
// exactly once.
bool can_deliver() {
    return wire->read_pending && (wire->pos < wire->size || !wire->eof_delivered);
}

void deliver() {
    if (!can_deliver())
        return;
    // Cleared before ibuf_read_done, because post_read ignores a request while a read is still
    // marked pending.
    wire->read_pending = false;
    size_t n = wire->size - wire->pos;
    if (n == 0) {
        wire->eof_delivered = true;
        ibuf_read_done(&wire->ibuf, 0);
        return;
    }
    // Mostly 1 to 16 bytes, sometimes up to 4096; never 0, since a count of 0 reports the end of
    // stream.
    size_t want = 1 + wire->rng.next() % (wire->rng.next() % 4 == 0 ? 4096 : 16);
    if (n > want)
        n = want;
    if (n > wire->read_size)
        n = wire->read_size;
    memcpy(wire->read_buf, wire->data + wire->pos, n);
    wire->pos += n;
    ibuf_read_done(&wire->ibuf, n);
}

int next_value() {
    InputStream *s = &wire->stream;
    // About one value in three is peeked first, and the read that follows must return the same
    // value.
    if (wire->rng.next() % 3 == 0) {
        int p = peek_stream(s);
        int r = read_stream(s);
        if (p != r)
            abort();
        return r;
    }
    return read_stream(s);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    Wire w;
    wire = &w;
    // The product's low 24 bits are at most 255 * 0x193 = 102765, below 0x3779B9, so the XOR can
    // never give a zero seed.
    w.rng.s = 0x9E3779B9u ^ (static_cast<uint32_t>(data[0]) * 0x01000193u);
    w.data = data + 1;
    w.size = size - 1;
    w.stream.read = [](InputStream *) { return ibuf_get_more(&wire->ibuf, 0); };
    w.stream.peek = [](InputStream *) { return ibuf_get_more(&wire->ibuf, 1); };
    w.ibuf.post_read = [](InputBuf *, unsigned char *buf, size_t n) {
        if (wire->read_pending)
            return;
        wire->read_pending = true;
        wire->read_buf = buf;
        wire->read_size = n;
    };
    // Stands in for posting an event: the flag is picked up later by the main loop, and only an
    // idle buffer can set it.
    w.ibuf.trigger_message = [](InputBuf *ib) {
        if (ib->handling_msg != HandleMsgIdle)
            return;
        ib->handling_msg = HandleMsgTriggered;
        wire->handler_posted = true;
    };
    ibuf_init(&w.ibuf, &w.stream);
    ibuf_trigger_read(&w.ibuf);

    std::vector<std::string> got;
    bool ended = false;
    for (;;) {
        bool can_handle = w.handler_posted && !ended;
        bool can_read = can_deliver();
        if (!can_handle && !can_read)
            break;
        if (can_handle && (!can_read || w.rng.next() % 2 == 0)) {
            // Reset before the call, so that a trigger raised while this message is handled is
            // kept for a later turn.
            w.handler_posted = false;
            int r = ibuf_start_message(&w.ibuf);
            if (r < 0)
                ended = true;
            if (r <= 0)
                continue;
            std::string msg;
            for (int v = next_value(); v != MARKER_EOM; v = next_value()) {
                if (v < 0)
                    abort(); // only a long message meets the end inside it
                msg += static_cast<char>(v);
            }
            got.push_back(msg);
        } else {
            deliver();
        }
    }
    // Running out of work is not enough: the buffer must also have reported the end of the stream
    // through a negative ibuf_start_message result.
    if (!ended || got != reference_decode(w.data, w.size))
        abort();
    ibuf_dispose(&w.ibuf);
    wire = nullptr;
    return 0;
}
