// Binary values in JSON (raw and base64, incremental and spliced) and the base64 coder.
#include "framework/base64.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <sys/types.h>
#include <unistd.h>

#include "framework/errors.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/trap.h"

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each base64 character, -1 for every other byte.
struct DecodeTable {
    // Signed so that -1 can mark a byte outside the alphabet; 0 is no use as a marker, because it
    // is the value of 'A'.
    signed char value[256];
    constexpr DecodeTable() : value() {
        for (int c = 0; c < 256; c++)
            value[c] = -1;
        for (int i = 0; i < 64; i++)
            value[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    }
};
constexpr DecodeTable decode_table;

// Takes what the stream functions return, so ch may be a negative marker; the range check keeps it
// from indexing outside the table.
inline int b64_value(int ch) {
    return ch >= 0 && ch <= 255 ? decode_table.value[ch] : -1;
}

// A base64 character read where the group requires one.
inline int b64_required(int ch) {
    int v = b64_value(ch);
    if (v < 0)
        exception(ERR_BASE64);
    return v;
}

// Splits 24 bits into four 6-bit indexes. "Man" is 77, 97, 110, which gives 19, 22, 5, 46 and so
// "TWFu". It reads three bytes, so a shorter tail must be filled up first.
void encode_group(const unsigned char *s, char *d) {
    d[0] = alphabet[s[0] >> 2];
    d[1] = alphabet[((s[0] & 3) << 4) | (s[1] >> 4)];
    d[2] = alphabet[((s[1] & 15) << 2) | (s[2] >> 6)];
    d[3] = alphabet[s[2] & 63];
}

// Digits are produced from the lowest up, so they are stored backwards from the end of buf. The
// largest 64-bit value has 20 digits and fits. The do loop makes 0 come out as "0" instead of
// nothing.
void write_decimal(OutputStream *out, uint64_t n) {
    char buf[24];
    char *p = buf + sizeof(buf);
    do {
        *--p = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    write_block_stream(out, p, static_cast<size_t>(buf + sizeof(buf) - p));
}

void write_raw_header(OutputStream *out, size_t size) {
    write_stream(out, '(');
    write_decimal(out, size);
    write_stream(out, ')');
}

// The next value of a raw binary payload; a marker there means the peer sent fewer bytes
// than it announced.
inline int read_raw_byte(InputStream *inp) {
    int ch = read_stream(inp);
    if (ch < 0)
        exception(ERR_JSON_SYNTAX);
    return ch;
}

// Frees a heap buffer unless it was handed on: an exception may leave a reader halfway.
struct HeapBuffer {
    char *data = nullptr;
    ~HeapBuffer() { loc_free(data); }
    char *release() {
        char *p = data;
        // Once data is cleared the destructor no longer refers to the block, which now belongs to
        // the caller.
        data = nullptr;
        return p;
    }
};

} // namespace

size_t write_base64(OutputStream *out, const char *buf, size_t len) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(buf);
    char chars[256 + 4];
    size_t n = 0;
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        encode_group(p + i, chars + n);
        n += 4;
        // n grows by 4 and is flushed at 256, so it is at most 252 when a group is added, here or
        // for the tail below.
        if (n >= 256) {
            write_block_stream(out, chars, n);
            n = 0;
        }
    }
    if (i < len) {
        // Missing bytes count as zero bits, and the characters that carry no data become '='. One
        // byte "M" gives "TQ==", two bytes "Ma" give "TWE=".
        unsigned char last[3] = {p[i], 0, 0};
        if (i + 1 < len)
            last[1] = p[i + 1];
        encode_group(last, chars + n);
        if (i + 1 >= len)
            chars[n + 2] = '=';
        chars[n + 3] = '=';
        n += 4;
    }
    if (n > 0)
        write_block_stream(out, chars, n);
    return 4 * ((len + 2) / 3);
}

size_t read_base64(InputStream *inp, char *buf, size_t buf_size) {
    assert(buf_size >= 3);
    unsigned char *dst = reinterpret_cast<unsigned char *>(buf);
    size_t pos = 0;
    while (pos + 3 <= buf_size) {
        // Whole groups straight from the window.
        unsigned char *p = inp->cur;
        unsigned char *end = inp->end;
        // The fast path needs four characters in the window and room for three bytes. Anything
        // else, including padding and the closing quote, is left to the slower path below.
        while (pos + 3 <= buf_size && end - p >= 4) {
            int a = decode_table.value[p[0]];
            int b = decode_table.value[p[1]];
            int c = decode_table.value[p[2]];
            int d = decode_table.value[p[3]];
            // Any -1 makes the OR negative, so one test covers four characters. Nothing of the
            // group has been consumed or stored at this point.
            if ((a | b | c | d) < 0)
                break;
            // The casts drop the bits that belong to the previous byte. For "TWFu" the second byte
            // is (22 << 4) \| (5 >> 2) = 353, which is cut to 97.
            dst[pos] = static_cast<unsigned char>((a << 2) | (b >> 4));
            dst[pos + 1] = static_cast<unsigned char>((b << 4) | (c >> 2));
            dst[pos + 2] = static_cast<unsigned char>((c << 6) | d);
            pos += 3;
            p += 4;
        }
        // The local position must go back to the stream before peek_stream and read_stream are
        // used, or they would deliver the same characters again.
        inp->cur = p;
        if (pos + 3 > buf_size)
            break;
        // A group that straddles the window edge, has padding, or ends the data.
        int ch = peek_stream(inp);
        // Between groups, a character outside the alphabet is the normal end and stays in the
        // stream for the caller, such as the closing quote that json_read_binary_end expects.
        // Passing this test also proves that ch is a valid index for the table lookup below.
        if (b64_value(ch) < 0)
            break;
        // From here a group has begun, so a character that doesn't fit is an error and no longer
        // an end.
        read_stream(inp);
        int a = decode_table.value[ch];
        int b = b64_required(read_stream(inp));
        int c3 = read_stream(inp);
        int c4 = read_stream(inp);
        dst[pos++] = static_cast<unsigned char>((a << 2) | (b >> 4));
        if (c3 == '=') {
            // "xx==": the fourth character must be padding too, never a marker or data.
            if (c4 != '=')
                exception(ERR_BASE64);
            return pos;
        }
        int c = b64_required(c3);
        dst[pos++] = static_cast<unsigned char>((b << 4) | (c >> 2));
        // "xxx=" carries two bytes, both stored by now. Padding ends the call even if buf has
        // room.
        if (c4 == '=')
            return pos;
        int d = b64_required(c4);
        dst[pos++] = static_cast<unsigned char>((c << 6) | d);
    }
    return pos;
}

void json_write_binary_start(JsonWriteBinaryState *state, OutputStream *out, size_t size) {
    memset(state, 0, sizeof(*state));
    state->out = out;
    state->size_start = size;
    // An empty value takes the string form and comes out as two quotes.
    if (out->supports_zero_copy && size > 0) {
        state->encoding = 0;
        write_raw_header(out, size);
    } else {
        state->encoding = 1;
        write_stream(out, '"');
    }
}

void json_write_binary_data(JsonWriteBinaryState *state, const void *data, size_t len) {
    if (len == 0)
        return;
    const char *p = static_cast<const char *>(data);
    state->size_done += len;
    if (state->encoding == 0) {
        write_block_stream(state->out, p, len);
        return;
    }
    // Padding may only appear at the end of the value, so bytes left from the previous call must
    // be completed to three before new data is encoded. Writing 4 and then 5 bytes encodes 3 and
    // keeps 1, then joins it with 2 and encodes the last 3 directly.
    if (state->rem > 0) {
        while (state->rem < 3 && len > 0) {
            state->buf[state->rem++] = static_cast<unsigned char>(*p++);
            len--;
        }
        if (state->rem < 3)
            return;
        write_base64(state->out, reinterpret_cast<const char *>(state->buf), 3);
        state->rem = 0;
    }
    size_t whole = len - len % 3;
    if (whole > 0)
        write_base64(state->out, p, whole);
    // rem is 0 at this point, so the 0 to 2 leftover bytes go to the start of buf.
    state->rem = len - whole;
    memcpy(state->buf, p + whole, state->rem);
}

void json_write_binary_end(JsonWriteBinaryState *state) {
    if (state->encoding == 0) {
        // The count went out in the header before the data, so a different total would make the
        // reader take the wrong bytes as payload.
        assert(state->size_done == state->size_start);
        return;
    }
    // The only place where a group of fewer than three bytes is encoded, and so the only one that
    // produces padding.
    if (state->rem > 0) {
        write_base64(state->out, reinterpret_cast<const char *>(state->buf), state->rem);
        state->rem = 0;
    }
    write_stream(state->out, '"');
}

void json_write_binary(OutputStream *out, const void *data, size_t size) {
    if (data == nullptr) {
        write_string(out, "null");
        return;
    }
    JsonWriteBinaryState state;
    json_write_binary_start(&state, out, size);
    json_write_binary_data(&state, data, size);
    json_write_binary_end(&state);
}

void json_splice_binary_offset(OutputStream *out, int fd, size_t size, int64_t *offset) {
    static_assert(sizeof(off_t) == sizeof(int64_t));
    // pos is used only when offset is given; otherwise the descriptor's own file position moves.
    off_t pos = offset != nullptr ? static_cast<off_t>(*offset) : 0;
    if (out->supports_zero_copy && size > 0) {
        write_raw_header(out, size);
        size_t done = 0;
        while (done < size) {
            ssize_t n =
                splice_block_stream(out, fd, size - done, offset != nullptr ? &pos : nullptr);
            // Stored before the result is checked, so the caller's offset is up to date even when
            // an exception follows.
            if (offset != nullptr)
                *offset = pos;
            if (n < 0) {
                int err = errno;
                exception(err != 0 ? err : ERR_OTHER);
            }
            // The header has already promised size bytes, so the end of the file here can't be
            // treated as a shorter value.
            if (n == 0)
                exception(ERR_EOF);
            done += static_cast<size_t>(n);
        }
        return;
    }
    JsonWriteBinaryState state;
    json_write_binary_start(&state, out, size);
    size_t done = 0;
    char buf[4096];
    while (done < size) {
        // Never asks for more than is still owed, so a longer file contributes only size bytes. A
        // full 4096-byte chunk leaves one byte over (3 * 1365 + 1), which state carries into the
        // next chunk.
        size_t want = size - done < sizeof(buf) ? size - done : sizeof(buf);
        ssize_t n = offset != nullptr ? pread(fd, buf, want, pos) : read(fd, buf, want);
        if (n < 0) {
            int err = errno;
            if (err == EINTR)
                continue;
            exception(err != 0 ? err : ERR_OTHER);
        }
        if (n == 0)
            exception(ERR_EOF);
        if (offset != nullptr) {
            pos += n;
            *offset = pos;
        }
        json_write_binary_data(&state, buf, static_cast<size_t>(n));
        done += static_cast<size_t>(n);
    }
    json_write_binary_end(&state);
}

void json_splice_binary(OutputStream *out, int fd, size_t size) {
    json_splice_binary_offset(out, fd, size, nullptr);
}

void json_read_binary_start(JsonReadBinaryState *state, InputStream *inp) {
    memset(state, 0, sizeof(*state));
    state->inp = inp;
    int ch = json_peek(inp);
    read_stream(inp);
    if (ch == '(') {
        // The count comes from a peer: digits only (no sign), and it must fit 64 bits.
        int d = peek_stream(inp);
        if (d < '0' || d > '9')
            exception(ERR_JSON_SYNTAX);
        state->size_start = json_read_uint64(inp);
        json_test_char(inp, ')');
    } else if (ch == '"') {
        state->encoding = 1;
    } else if (ch == 'n') {
        json_test_char(inp, 'u');
        json_test_char(inp, 'l');
        // For null the state stays all zero: raw with a count of 0. Reads then return 0 at once
        // and json_read_binary_end accepts it.
        json_test_char(inp, 'l');
    } else {
        exception(ERR_JSON_SYNTAX);
    }
}

size_t json_read_binary_data(JsonReadBinaryState *state, void *buf, size_t len) {
    unsigned char *dst = static_cast<unsigned char *>(buf);
    InputStream *inp = state->inp;
    size_t done = 0;
    if (state->encoding == 0) {
        // Reads are capped at what is left, so size_done never passes size_start and the
        // subtraction can't wrap. The cap also keeps the JSON after the payload from being
        // consumed.
        size_t left = state->size_start - state->size_done;
        if (len > left)
            len = left;
        while (done < len) {
            size_t avail = static_cast<size_t>(inp->end - inp->cur);
            if (avail > 0) {
                size_t n = avail < len - done ? avail : len - done;
                memcpy(dst + done, inp->cur, n);
                inp->cur += n;
                done += n;
            } else {
                // With the window empty, one byte is taken through read_stream, which also shows a
                // marker; the next pass copies in bulk again if the window has been refilled.
                dst[done++] = static_cast<unsigned char>(read_raw_byte(inp));
            }
        }
    } else {
        while (done < len) {
            // Bytes decoded earlier must go out before any new group is decoded, both to keep the
            // order and because the next group would overwrite buf.
            if (state->rem > 0) {
                size_t n = state->rem < len - done ? state->rem : len - done;
                memcpy(dst + done, state->buf, n);
                memmove(state->buf, state->buf + n, state->rem - n);
                state->rem -= n;
                done += n;
                continue;
            }
            size_t n;
            // read_base64 needs room for three bytes, so a smaller remainder is decoded into
            // state->buf and handed out from there. With len 4, three bytes go straight to dst,
            // then a full group is decoded, one byte is delivered and two wait for the next call.
            if (len - done < 3) {
                n = read_base64(inp, reinterpret_cast<char *>(state->buf), 3);
                state->rem = n;
            } else {
                n = read_base64(inp, reinterpret_cast<char *>(dst + done), len - done);
                done += n;
            }
            if (n == 0)
                break;
        }
    }
    state->size_done += done;
    return done;
}

void json_read_binary_end(JsonReadBinaryState *state) {
    // Decoded bytes still waiting mean that the caller stopped before the end of the value.
    if (state->rem > 0)
        exception(ERR_JSON_SYNTAX);
    if (state->encoding == 1) {
        json_test_char(state->inp, '"');
    } else if (state->size_done != state->size_start) {
        // Input is not trusted like our own writers: a short read is an error, not an assertion.
        exception(ERR_JSON_SYNTAX);
    }
}

char *json_read_alloc_binary(InputStream *inp, size_t *size) {
    // Handled before json_read_binary_start, which would make null look like an empty value; an
    // empty value still gets a block, with size 0.
    if (json_peek(inp) == 'n') {
        read_stream(inp);
        json_test_char(inp, 'u');
        json_test_char(inp, 'l');
        json_test_char(inp, 'l');
        *size = 0;
        return nullptr;
    }
    JsonReadBinaryState state;
    json_read_binary_start(&state, inp);
    HeapBuffer buf;
    // The buffer grows with the bytes that really arrive, not with the count announced in a raw
    // header, so a huge count alone causes no huge allocation.
    size_t cap = 4096;
    size_t len = 0;
    buf.data = static_cast<char *>(loc_alloc(cap));
    for (;;) {
        // Must come before the read: with no room left the request would be for 0 bytes, and the 0
        // returned would look like the end. A 5000-byte value fills 4096, doubles to 8192, reads
        // 904 and then gets 0.
        if (len == cap) {
            if (cap > SIZE_MAX / 2)
                exception(ERR_BUFFER_OVERFLOW);
            cap *= 2;
            buf.data = static_cast<char *>(loc_realloc(buf.data, cap));
        }
        size_t n = json_read_binary_data(&state, buf.data + len, cap - len);
        if (n == 0)
            break;
        len += n;
    }
    json_read_binary_end(&state);
    *size = len;
    return buf.release();
}
