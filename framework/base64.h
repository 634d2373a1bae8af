// Binary values in JSON and the base64 coder.
//
// A binary value is either a JSON string of standard base64 (RFC 4648 alphabet, '=' padding), or,
// on an output stream with supports_zero_copy and when not empty, the raw form: '(' the byte count
// in decimal ')' followed by exactly that many bytes. Readers accept both forms and null.
// Read errors raise ERR_JSON_SYNTAX (malformed start, a marker inside a raw value, a raw value
// that ends early, pending bytes at the end) or ERR_BASE64 (bad base64). Writers must deliver
// exactly the size they announce (asserted). Dispatch thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/streams.h"

struct JsonWriteBinaryState {
    OutputStream *out;
    int encoding;      // 0 raw, 1 base64
    size_t size_start; // the size announced at the start
    size_t size_done;  // bytes written so far
    size_t rem;        // bytes (0..2) waiting in buf for a complete base64 group
    unsigned char buf[3];
};

struct JsonReadBinaryState {
    InputStream *inp;
    int encoding;      // 0 raw (also null), 1 base64
    size_t size_start; // raw: the announced count
    size_t size_done;  // bytes handed out so far
    size_t rem;        // decoded bytes (0..3) waiting in buf
    unsigned char buf[3];
};

// Raw when out supports zero copy and size > 0, else base64.
void json_write_binary_start(JsonWriteBinaryState *state, OutputStream *out, size_t size);
void json_write_binary_data(JsonWriteBinaryState *state, const void *data, size_t len);
void json_write_binary_end(JsonWriteBinaryState *state);
// A whole value; null when data is NULL.
void json_write_binary(OutputStream *out, const void *data, size_t size);
// Writes size bytes of a file as one value, from *offset (advanced) or, when offset is NULL,
// from the file's current position. A read error raises its errno, a short file ERR_EOF; what
// was written stays written.
void json_splice_binary_offset(OutputStream *out, int fd, size_t size, int64_t *offset);
void json_splice_binary(OutputStream *out, int fd, size_t size);

void json_read_binary_start(JsonReadBinaryState *state, InputStream *inp);
// Up to len decoded bytes; 0 when the value is exhausted.
size_t json_read_binary_data(JsonReadBinaryState *state, void *buf, size_t len);
void json_read_binary_end(JsonReadBinaryState *state);
// The whole value in a new heap block (loc_free it), *size its length; NULL and 0 for null.
char *json_read_alloc_binary(InputStream *inp, size_t *size);

// Encodes len bytes; returns the characters written, 4 * ((len + 2) / 3).
size_t write_base64(OutputStream *out, const char *buf, size_t len);
// Decodes complete groups into buf (buf_size >= 3) until a character outside the alphabet (not
// consumed) or padding; returns the bytes stored.
size_t read_base64(InputStream *inp, char *buf, size_t buf_size);
