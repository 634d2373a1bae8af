// The channel input buffer.
//
// Invariants:
//  1. The unread bytes are those from stream->cur up to inp, wrapping at the end of buf; one
//     byte of the ring always stays free, so inp == cur means empty. stream->cur may sit at
//     buf + buf_size only with an empty window; it then stands for buf.
//  2. The window [stream->cur, stream->end) never wraps and never holds an escape: it is plain
//     bytes up to the next ESC, or raw bytes of one block.
//  3. The receiving side (inp_*) has decoded every byte up to inp; the reading side (out_*)
//     decodes the same bytes later with the same rules, so it never meets anything that the
//     receiving side has not already judged.
//  4. Once eof is set no byte is added: inp stops right after the byte that ended the input.
#include "framework/inputbuf.h"

#include <cassert>
#include <cstring>

#include "framework/myalloc.h"
#include "framework/trace.h"

namespace {

constexpr int MAX_LENGTH_GROUPS = 5;
constexpr uint64_t MAX_BLOCK_LENGTH = 0x7FFFFFFF;

enum LengthStep { LengthMore, LengthDone, LengthInvalid };

// Adds one 7-bit group of a block length. More than 5 groups, or a length of 2^31 or more, is
// invalid: the peer's framing can no longer be trusted.
LengthStep add_length_group(int *mode, uint32_t *size, unsigned char b) {
    uint64_t value = *size | static_cast<uint64_t>(b & 0x7F) << (7 * (*mode - 1));
    if (value > MAX_BLOCK_LENGTH)
        return LengthInvalid;
    *size = static_cast<uint32_t>(value);
    if ((b & 0x80) == 0) {
        *mode = 0;
        return LengthDone;
    }
    if (*mode == MAX_LENGTH_GROUPS)
        return LengthInvalid;
    (*mode)++;
    return LengthMore;
}

unsigned char *buf_end(InputBuf *ibuf) {
    return ibuf->buf + ibuf->buf_size;
}

void new_message(InputBuf *ibuf) {
    ibuf->message_count++;
    ibuf->trigger_message(ibuf);
}

void set_eof(InputBuf *ibuf) {
    if (ibuf->eof)
        return;
    ibuf->eof = 1;
    new_message(ibuf);
}

void invalid_escape(InputBuf *ibuf) {
    print_trace(LOG_ALWAYS, "Protocol: Invalid escape sequence");
    set_eof(ibuf);
}

// Decodes n received bytes at p. Returns how many of them belong to the input: n, or fewer when
// the input ended inside them.
size_t scan_received(InputBuf *ibuf, const unsigned char *p, size_t n) {
    const unsigned char *s = p;
    const unsigned char *e = p + n;
    while (s < e) {
        if (ibuf->inp_size_mode > 0) {
            if (add_length_group(&ibuf->inp_size_mode, &ibuf->inp_data_size, *s++) ==
                LengthInvalid) {
                invalid_escape(ibuf);
                return static_cast<size_t>(s - p);
            }
        } else if (ibuf->inp_data_size > 0) {
            size_t k = static_cast<size_t>(e - s);
            if (k > ibuf->inp_data_size)
                k = ibuf->inp_data_size;
            s += k;
            ibuf->inp_data_size -= static_cast<uint32_t>(k);
        } else if (ibuf->inp_esc) {
            ibuf->inp_esc = 0;
            switch (*s++) {
            case 0:
                break;
            case 1:
                new_message(ibuf);
                break;
            case 2:
                set_eof(ibuf);
                return static_cast<size_t>(s - p);
            case 3:
                ibuf->inp_size_mode = 1;
                ibuf->inp_data_size = 0;
                break;
            default:
                invalid_escape(ibuf);
                return static_cast<size_t>(s - p);
            }
        } else {
            const void *esc = memchr(s, ESC, static_cast<size_t>(e - s));
            if (esc == nullptr)
                break;
            s = static_cast<const unsigned char *>(esc) + 1;
            ibuf->inp_esc = 1;
        }
    }
    return n;
}

// The contiguous free space at inp (see invariant 1).
size_t free_size(InputBuf *ibuf) {
    if (ibuf->eof)
        return 0;
    InputStream *s = ibuf->stream;
    if (s->cur == buf_end(ibuf)) {
        assert(s->end == s->cur);
        s->cur = s->end = ibuf->buf;
    }
    if (s->cur > ibuf->inp)
        return static_cast<size_t>(s->cur - ibuf->inp) - 1;
    size_t n = static_cast<size_t>(buf_end(ibuf) - ibuf->inp);
    if (s->cur == ibuf->buf)
        n--;
    return n;
}

// The ring is full: double it, moving the unread bytes to the start in order.
void grow(InputBuf *ibuf) {
    InputStream *s = ibuf->stream;
    size_t old_size = ibuf->buf_size;
    unsigned char *nb = static_cast<unsigned char *>(loc_alloc(old_size * 2));
    size_t n = 0;
    if (s->cur > ibuf->inp) {
        n = static_cast<size_t>(buf_end(ibuf) - s->cur);
        memcpy(nb, s->cur, n);
        memcpy(nb + n, ibuf->buf, static_cast<size_t>(ibuf->inp - ibuf->buf));
        n += static_cast<size_t>(ibuf->inp - ibuf->buf);
    } else {
        n = static_cast<size_t>(ibuf->inp - s->cur);
        memcpy(nb, s->cur, n);
    }
    assert(n == old_size - 1);
    size_t window = static_cast<size_t>(s->end - s->cur);
    loc_free(ibuf->buf);
    ibuf->buf = nb;
    ibuf->buf_size = old_size * 2;
    s->cur = nb;
    s->end = nb + window;
    ibuf->inp = nb + n;
}

// The end of a contiguous run of received bytes starting at pos.
unsigned char *received_end(InputBuf *ibuf, unsigned char *pos) {
    return ibuf->inp >= pos ? ibuf->inp : buf_end(ibuf);
}

} // namespace

void ibuf_init(InputBuf *ibuf, InputStream *inp) {
    ibuf->stream = inp;
    ibuf->buf_size = INPUT_BUF_INITIAL_SIZE;
    ibuf->buf = static_cast<unsigned char *>(loc_alloc(ibuf->buf_size));
    ibuf->inp = ibuf->buf;
    inp->cur = inp->end = ibuf->buf;
    ibuf->inp_esc = ibuf->out_esc = 0;
    ibuf->inp_size_mode = ibuf->out_size_mode = 0;
    ibuf->inp_data_size = ibuf->out_data_size = 0;
    ibuf->eof = ibuf->message_count = 0;
    ibuf->handling_msg = HandleMsgIdle;
}

void ibuf_dispose(InputBuf *ibuf) {
    loc_free(ibuf->buf);
    ibuf->buf = ibuf->inp = nullptr;
    ibuf->buf_size = 0;
    if (ibuf->stream != nullptr)
        ibuf->stream->cur = ibuf->stream->end = nullptr;
}

void ibuf_trigger_read(InputBuf *ibuf) {
    size_t n = free_size(ibuf);
    if (n > 0)
        ibuf->post_read(ibuf, ibuf->inp, n);
}

void ibuf_read_done(InputBuf *ibuf, size_t len) {
    if (len == 0) {
        set_eof(ibuf);
        return;
    }
    assert(!ibuf->eof);
    if (ibuf->eof)
        return; // bytes after the end are no part of the input
    size_t first = static_cast<size_t>(buf_end(ibuf) - ibuf->inp);
    if (first > len)
        first = len;
    size_t kept = scan_received(ibuf, ibuf->inp, first);
    if (kept == first && first < len)
        kept += scan_received(ibuf, ibuf->buf, len - first);
    ibuf->inp += kept;
    if (ibuf->inp >= buf_end(ibuf))
        ibuf->inp -= ibuf->buf_size;

    if (!ibuf->eof && free_size(ibuf) == 0 && ibuf->buf_size < INPUT_BUF_MAX_SIZE)
        grow(ibuf);
    if (free_size(ibuf) > 0) {
        ibuf_trigger_read(ibuf);
    } else if (ibuf->message_count == 0) {
        // Full of one incomplete message. Handing it to its reader would make the reader wait
        // for the rest on the dispatch thread, where a peer that stops sending would freeze
        // every other channel: the input ends instead.
        print_trace(LOG_ALWAYS, "Protocol: message too large (more than %u bytes)",
                    static_cast<unsigned>(ibuf->buf_size - 1));
        set_eof(ibuf);
    }
}

int ibuf_start_message(InputBuf *ibuf) {
    assert(ibuf->handling_msg == HandleMsgTriggered);
    // The end itself is counted but is no message.
    int complete = ibuf->message_count - (ibuf->eof ? 1 : 0);
    if (complete > 0) {
        ibuf->handling_msg = HandleMsgActive;
        return 1;
    }
    ibuf->handling_msg = HandleMsgIdle;
    return ibuf->message_count > 0 ? -1 : 0;
}

int ibuf_get_more(InputBuf *ibuf, int peeking) {
    InputStream *s = ibuf->stream;
    assert(ibuf->message_count > 0);
    assert(ibuf->handling_msg == HandleMsgActive);
    assert(s->cur == s->end && s->cur >= ibuf->buf && s->cur <= buf_end(ibuf));
    unsigned char *pos = s->cur;
    int value = 0;
    for (;;) {
        if (pos == buf_end(ibuf))
            pos = ibuf->buf;
        if (pos == ibuf->inp) {
            // A message is started only once it has been received whole, so only the end of the
            // input stops a reader short of its end of message.
            assert(ibuf->eof);
            s->cur = s->end = pos;
            return MARKER_EOS;
        }
        unsigned char b = *pos;
        if (ibuf->out_size_mode > 0) {
            if (add_length_group(&ibuf->out_size_mode, &ibuf->out_data_size, b) == LengthInvalid) {
                // The receiving side stopped the input right here (invariant 3).
                assert(ibuf->eof);
                pos = ibuf->inp;
            } else {
                pos++;
            }
            continue;
        }
        if (ibuf->out_data_size > 0) {
            size_t n = static_cast<size_t>(received_end(ibuf, pos) - pos);
            if (n > ibuf->out_data_size)
                n = ibuf->out_data_size;
            ibuf->out_data_size -= static_cast<uint32_t>(n);
            s->cur = peeking ? pos : pos + 1;
            s->end = pos + n;
            value = b;
            break;
        }
        if (ibuf->out_esc) {
            if (b == 3) {
                ibuf->out_esc = 0;
                ibuf->out_size_mode = 1;
                ibuf->out_data_size = 0;
                pos++;
                continue;
            }
            if (b > 3) {
                assert(ibuf->eof);
                pos = ibuf->inp;
                continue;
            }
            value = b == 0 ? ESC : b == 1 ? MARKER_EOM : MARKER_EOS;
            s->cur = s->end = pos;
            if (!peeking) {
                ibuf->out_esc = 0;
                s->cur = s->end = pos + 1;
                if (value == MARKER_EOM) {
                    ibuf->message_count--;
                    ibuf->handling_msg = HandleMsgIdle;
                    if (ibuf->message_count > 0)
                        ibuf->trigger_message(ibuf);
                }
            }
            break;
        }
        if (b == ESC) {
            ibuf->out_esc = 1;
            pos++;
            continue;
        }
        unsigned char *limit = received_end(ibuf, pos);
        const void *esc = memchr(pos, ESC, static_cast<size_t>(limit - pos));
        s->cur = peeking ? pos : pos + 1;
        s->end = esc != nullptr ? static_cast<unsigned char *>(const_cast<void *>(esc)) : limit;
        value = b;
        break;
    }
    // Keep a read posted while the message is consumed.
    ibuf_trigger_read(ibuf);
    return value;
}

void ibuf_flush(InputBuf *ibuf) {
    InputStream *s = ibuf->stream;
    s->cur = s->end = ibuf->inp;
    ibuf->message_count = 0;
    ibuf->inp_esc = ibuf->out_esc = 0;
    ibuf->inp_size_mode = ibuf->out_size_mode = 0;
    ibuf->inp_data_size = ibuf->out_data_size = 0;
}
