// Streaming JSON reader and writer over InputStream/OutputStream, and the system's own number
// format. No document tree is built: callers read the members they know through callbacks and
// skip the rest. Read errors raise exceptions (framework/trap.h):
//   ERR_PROTOCOL       a value does not start as a string, object or array must;
//   ERR_JSON_SYNTAX    any other syntax error, a marker inside a value, nesting deeper than
//                      JSON_MAX_DEPTH; a mismatch found by json_test_char raises a message slot
//                      "Expected %s, got %s. JSON syntax error" whose base code is ERR_JSON_SYNTAX;
//   ERR_BUFFER_OVERFLOW a number of 256 characters or more.
// Nothing is pushed back: after an error the stream stands where the error was found.
// Writers never fail and write no separators: callers write ',', ':', brackets and the
// end-of-argument zero byte with write_stream.
// Dispatch thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/base64.h"
#include "framework/streams.h"

// Called once per object member; must consume exactly the member's value.
typedef void JsonStructCallBack(InputStream *inp, const char *name, void *arg);
// Called once per array element; must consume exactly the element.
typedef void JsonArrayCallBack(InputStream *inp, void *arg);

// Deepest nesting of arrays and objects that the skipping and copying readers accept.
#define JSON_MAX_DEPTH 1000

void json_write_ulong(OutputStream *out, unsigned long n);
void json_write_long(OutputStream *out, long n);
void json_write_uint64(OutputStream *out, uint64_t n);
void json_write_int64(OutputStream *out, int64_t n);
// double_to_str of a finite value; null for infinities and NaN.
void json_write_double(OutputStream *out, double n);
void json_write_boolean(OutputStream *out, int b);
// A quoted string with escapes; null for NULL. Bytes 128..255 pass unchanged.
void json_write_string(OutputStream *out, const char *str);
// The same for exactly len bytes (a zero byte is written as \u0000).
void json_write_string_len(OutputStream *out, const char *str, size_t len);
// One byte as it appears inside a string (escaped when needed), without quotes.
void json_write_char(OutputStream *out, char ch);

// Reads a string into str (size >= 1): at most size - 1 bytes are stored, then a zero. Returns
// the full decoded length, or -1 for null (str is then empty).
int json_read_string(InputStream *inp, char *str, size_t size);
// The string in a new heap block (loc_free it); NULL for null.
char *json_read_alloc_string(InputStream *inp);
int json_read_boolean(InputStream *inp);
// Integers: an optional '-' (the unsigned readers return the two's complement), then digits.
// A magnitude beyond 64 bits raises ERR_JSON_SYNTAX.
long json_read_long(InputStream *inp);
unsigned long json_read_ulong(InputStream *inp);
int64_t json_read_int64(InputStream *inp);
uint64_t json_read_uint64(InputStream *inp);
double json_read_double(InputStream *inp);
// 0 for null, 1 for an object (call_back runs once per member; names are cut to 255 bytes).
int json_read_struct(InputStream *inp, JsonStructCallBack *call_back, void *arg);
// 0 for null, 1 for an array (call_back runs once per element).
int json_read_array(InputStream *inp, JsonArrayCallBack *call_back, void *arg);
// NULL (and *cnt 0) for null; else one heap block holding count + 1 pointers (the last NULL)
// followed by the strings; a null element reads as "". Free the block with one loc_free.
char **json_read_alloc_string_array(InputStream *inp, int *cnt);
// The next value, whatever its type, as compact JSON text in a new heap block (loc_free it).
// White space outside strings is dropped; a raw binary value becomes a base64 string.
char *json_read_object(InputStream *inp);
// Consumes the next value, whatever its type.
void json_skip_object(InputStream *inp);
// Reads one value and checks it against expected (a byte, 0 for the end of an argument, or a
// marker); white space is skipped first for 0 and for , : [ ] { }.
void json_test_char(InputStream *inp, int expected);
// Skips white space and returns the next value without consuming it.
int json_peek(InputStream *inp);

// The text of a double in temporary memory: the decimal digits of the value (at most 16
// significant) and, when needed, "E" and a decimal exponent; no decimal point ("1E-1" for 0.1,
// "-0" for a negative zero). Infinities and NaN give "+Infinity", "-Infinity", "+NaN", "-NaN".
// Independent of the locale.
const char *double_to_str(double n);
// Parses white space, an optional sign, digits (18 significant digits kept), an optional '.'
// and digits, an optional E/e with optional sign and digits (the letter is consumed even
// without digits). The result is the nearest double of the digits kept; huge exponents give an
// infinity or zero. *end (when end is not NULL) points behind the text used. Independent of
// the locale.
double str_to_double(const char *buf, char **end);
