// String writers on any output stream, and the in-memory and forwarding streams.
#include "framework/streams.h"

#include <cstring>

#include "framework/myalloc.h"

namespace {

// Stores bytes in the window while there is room and the byte is not the escape byte; every
// other byte goes through the stream's write, after which the window may have moved.
void write_bytes_windowed(OutputStream *out, const char *str, size_t len) {
    // Unsigned bytes are needed for the comparison with ESC and for storing into the window.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(str);
    const unsigned char *e = p + len;
    while (p < e) {
        unsigned char *cur = out->cur;
        unsigned char *end = out->end;
        while (p < e && cur < end && *p != ESC)
            *cur++ = *p++;
        // The position is stored back before write is called, because write works on the stream's
        // own cur and would otherwise overwrite or lose the bytes just placed.
        out->cur = cur;
        // The byte here is either ESC or one that found no room. With ample room, 'a', 3, 'b'
        // stores 'a', passes 3 to write, then loads the window again and stores 'b'.
        if (p < e)
            out->write(out, *p++);
    }
}

template <typename T, typename M> T *owner_of(M *member, size_t offset) {
    // Steps back from an embedded member to the struct around it. The pointer must really be that
    // member of a T, and offset its offsetof, or the result points at unrelated memory.
    return reinterpret_cast<T *>(reinterpret_cast<char *>(member) - offset);
}

ByteArrayOutputStream *byte_array_of(OutputStream *out) {
    return owner_of<ByteArrayOutputStream>(out, offsetof(ByteArrayOutputStream, out));
}

void byte_array_write(OutputStream *out, int value) {
    ByteArrayOutputStream *buf = byte_array_of(out);
    // Keeps the low eight bits, so a marker is stored as a plain byte: MARKER_EOM (-1) becomes
    // 0xFF.
    char byte = static_cast<char>(value & 0xFF);
    // While mem is null the data lives in the 256-byte array inside the struct. Byte 257 moves it
    // to a heap block of 2 * 256 = 512 bytes, which doubles whenever it is full.
    if (buf->mem == nullptr) {
        if (buf->pos < sizeof(buf->buf)) {
            buf->buf[buf->pos++] = byte;
            return;
        }
        buf->max = 2 * buf->pos;
        buf->mem = static_cast<char *>(loc_alloc(buf->max));
        memcpy(buf->mem, buf->buf, buf->pos);
    } else if (buf->pos >= buf->max) {
        buf->max *= 2;
        buf->mem = static_cast<char *>(loc_realloc(buf->mem, buf->max));
    }
    buf->mem[buf->pos++] = byte;
}

void byte_array_write_block(OutputStream *out, const char *bytes, size_t size) {
    ByteArrayOutputStream *buf = byte_array_of(out);
    // Small output stays in the struct and needs no heap block.
    if (buf->mem == nullptr && buf->pos + size <= sizeof(buf->buf)) {
        memcpy(buf->buf + buf->pos, bytes, size);
        buf->pos += size;
        return;
    }
    // Takes at most two passes: fill the room left, then grow for the rest. With max 512, pos 500
    // and size 100, 12 bytes are copied first; then max becomes 2 * (88 + 512) = 1200 and the
    // other 88 follow.
    while (size > 0) {
        size_t n = size;
        if (buf->mem == nullptr) {
            // Sized for the stored bytes plus the whole block, so n needs no limit here. With pos
            // 200 and size 100 the heap block gets 600 bytes.
            buf->max = 2 * (n + buf->pos);
            buf->mem = static_cast<char *>(loc_alloc(buf->max));
            memcpy(buf->mem, buf->buf, buf->pos);
        } else if (buf->pos < buf->max) {
            if (n > buf->max - buf->pos)
                n = buf->max - buf->pos;
        } else {
            buf->max = 2 * (n + buf->pos);
            buf->mem = static_cast<char *>(loc_realloc(buf->mem, buf->max));
        }
        memcpy(buf->mem + buf->pos, bytes, n);
        buf->pos += n;
        bytes += n;
        size -= n;
    }
}

int byte_array_read(InputStream *) {
    // Serves as both read and peek: the window holds all the data, so being called means it is
    // used up, and repeated calls keep giving the end marker.
    return MARKER_EOS;
}

ForwardingInputStream *forwarding_of(InputStream *inp) {
    return owner_of<ForwardingInputStream>(inp, offsetof(ForwardingInputStream, fwd));
}

int forwarding_read(InputStream *inp) {
    ForwardingInputStream *buf = forwarding_of(inp);
    // MARKER_EOM is copied to out like a byte, but MARKER_EOS is only returned. The stream's own
    // window stays empty, so each read comes through here and no byte escapes the copy.
    int value = read_stream(buf->inp);
    if (value != MARKER_EOS)
        write_stream(buf->out, value);
    return value;
}

int forwarding_peek(InputStream *inp) {
    // Nothing is copied on a peek; the value reaches out once, when it is read.
    return peek_stream(forwarding_of(inp)->inp);
}

} // namespace

void write_string(OutputStream *out, const char *str) {
    size_t len = strlen(str);
    // A null cur means the stream has no window, so the text goes out as one block.
    if (out->cur == nullptr) {
        out->write_block(out, str, len);
        return;
    }
    write_bytes_windowed(out, str, len);
}

void write_stringz(OutputStream *out, const char *str) {
    size_t len = strlen(str);
    if (out->cur == nullptr) {
        // len + 1 includes the string's own terminator in the block.
        out->write_block(out, str, len + 1);
        return;
    }
    write_bytes_windowed(out, str, len);
    // Zero is not the escape byte, so it may go straight into the window when there is room.
    if (out->cur < out->end) {
        *out->cur++ = 0;
    } else {
        out->write(out, 0);
    }
}

OutputStream *create_byte_array_output_stream(ByteArrayOutputStream *buf) {
    // Zeroing leaves the output window null, which sends every byte through the two functions
    // below and keeps pos exact. splice_block stays null too, so splicing must not be used on this
    // stream.
    memset(buf, 0, sizeof(*buf));
    buf->out.write = byte_array_write;
    buf->out.write_block = byte_array_write_block;
    return &buf->out;
}

void get_byte_array_output_stream_data(ByteArrayOutputStream *buf, char **data, size_t *size) {
    if (size != nullptr)
        *size = buf->pos;
    if (data != nullptr) {
        // Short data still sits inside the struct, so it is copied to the heap; the caller can
        // then release the result the same way whatever its length.
        if (buf->mem == nullptr) {
            buf->mem = static_cast<char *>(loc_alloc(buf->pos));
            memcpy(buf->mem, buf->buf, buf->pos);
        }
        *data = buf->mem;
    } else {
        loc_free(buf->mem);
    }
    buf->mem = nullptr;
    buf->pos = 0;
    buf->max = 0;
}

InputStream *create_byte_array_input_stream(ByteArrayInputStream *buf, const char *data,
                                            size_t size) {
    memset(buf, 0, sizeof(*buf));
    // The window only ever reads the caller's bytes.
    buf->inp.cur = reinterpret_cast<unsigned char *>(const_cast<char *>(data));
    buf->inp.end = buf->inp.cur + size;
    buf->inp.read = byte_array_read;
    buf->inp.peek = byte_array_read;
    return &buf->inp;
}

InputStream *create_forwarding_input_stream(ForwardingInputStream *buf, InputStream *inp,
                                            OutputStream *out) {
    memset(buf, 0, sizeof(*buf));
    buf->fwd.read = forwarding_read;
    buf->fwd.peek = forwarding_peek;
    buf->inp = inp;
    buf->out = out;
    return &buf->fwd;
}
