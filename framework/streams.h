// Byte streams. A value is a byte 0..255 or one of the in-band markers MARKER_EOM (-1) and
// MARKER_EOS (-2). Byte 3 is the wire escape byte and never goes into an output window directly.
// Dispatch thread only.
#pragma once

#include <cstddef>
#include <sys/types.h>

#define MARKER_EOM (-1)
#define MARKER_EOS (-2)
#define ESC 3

struct InputStream {
    unsigned char *cur;  // readable window [cur, end)
    unsigned char *end;
    int (*read)(InputStream *inp);  // next value when the window is empty; consumes it
    int (*peek)(InputStream *inp);  // next value when the window is empty; does not consume
};

struct OutputStream {
    int supports_zero_copy;  // raw binary payloads and splicing are allowed
    unsigned char *cur;      // writable window [cur, end); cur may be NULL
    unsigned char *end;
    void (*write)(OutputStream *out, int value);
    void (*write_block)(OutputStream *out, const char *bytes, size_t size);
    // Moves up to size bytes from fd (at *offset when offset is not NULL); count or -1/errno.
    ssize_t (*splice_block)(OutputStream *out, int fd, size_t size, off_t *offset);
};

inline int read_stream(InputStream *inp) {
    return inp->cur < inp->end ? *inp->cur++ : inp->read(inp);
}
inline int peek_stream(InputStream *inp) {
    return inp->cur < inp->end ? *inp->cur : inp->peek(inp);
}
inline void write_stream(OutputStream *out, int value) {
    if (value > ESC && out->cur < out->end) {
        *out->cur++ = static_cast<unsigned char>(value);
    } else {
        out->write(out, value);
    }
}
inline void write_block_stream(OutputStream *out, const char *bytes, size_t size) {
    out->write_block(out, bytes, size);
}
inline ssize_t splice_block_stream(OutputStream *out, int fd, size_t size, off_t *offset) {
    return out->splice_block(out, fd, size, offset);
}
void write_string(OutputStream *out, const char *str);
void write_stringz(OutputStream *out, const char *str);

struct ByteArrayOutputStream {
    OutputStream out;
    char buf[256];
    char *mem;
    size_t pos;
    size_t max;
};

struct ByteArrayInputStream {
    InputStream inp;
    char buf[256];
};

struct ForwardingInputStream {
    InputStream fwd;
    InputStream *inp;
    OutputStream *out;
};

OutputStream *create_byte_array_output_stream(ByteArrayOutputStream *buf);
// Hands the bytes over as one heap block (caller frees with loc_free) when data is not NULL;
// stores the size when size is not NULL; always resets the stream to empty.
void get_byte_array_output_stream_data(ByteArrayOutputStream *buf, char **data, size_t *size);
InputStream *create_byte_array_input_stream(ByteArrayInputStream *buf, const char *data,
                                            size_t size);
InputStream *create_forwarding_input_stream(ForwardingInputStream *buf, InputStream *inp,
                                            OutputStream *out);
