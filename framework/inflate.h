// DEFLATE decoder (RFC 1951): stored, fixed-code and dynamic-code blocks. The system's own, used
// to inflate compressed ELF sections; no compression library is involved.
#pragma once

#include <cstddef>
#include <cstdint>

// Inflates the raw DEFLATE stream at input into output, which has room for output_size bytes.
// Returns the number of input bytes the stream occupies up to the end of its final block (a
// partly used last byte counts as used). *produced, when not NULL, receives the number of bytes
// produced from the start of output. Bytes past them may have been overwritten (matches are
// copied a word at a time), so a caller that needs the whole buffer checks *produced.
//
// The decoder looks ahead: before every literal/length, distance and code-length symbol it wants
// 15 bits of input, so a stream must be followed by at least two more bytes (the four-byte zlib
// trailer provides them).
//
// Errors are raised as exceptions (framework/trap.h), never returned:
//   ERR_BUFFER_OVERFLOW  the input ends before the stream does (including that look-ahead);
//   ERR_OTHER            any invalid stream, and output that does not fit in output_size.
// Literal/length symbols 286-287 (length 0) and distance codes 30-31 (distance 0), which the
// fixed code assigns but RFC 1951 never emits, are accepted: the first copy nothing, the second
// step over as many output bytes without defining them.
//
// Not reentrant: the Huffman tables live in module storage, and nothing is allocated. Call from
// one thread at a time (the dispatch thread in the agent).
size_t decompress(const uint8_t *input, size_t input_size, uint8_t *output, size_t output_size,
                  size_t *produced = nullptr);

// The Adler-32 checksum (RFC 1950) of size bytes, continued from adler: 1 starts a new sum. A
// zlib stream ends with the sum of its inflated bytes, big-endian, after the DEFLATE data; the
// caller compares it, since decompress knows nothing of the zlib wrapper.
uint32_t inflate_adler32(const uint8_t *data, size_t size, uint32_t adler = 1);
