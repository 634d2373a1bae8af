// Streaming JSON reader and writer, and the system's own number format.
#include "framework/json.h"

#include <cassert>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

#include "framework/errors.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/trap.h"

namespace {

// Bytes that must be escaped inside a JSON string: controls, '"', '\\' and DEL. Bytes 128..255
// pass unchanged, so UTF-8 goes through as it is, and the wire escape byte 3 never appears raw.
struct EscapeTable {
    bool flag[256];
    constexpr EscapeTable() : flag() {
        for (int c = 0; c < 256; c++)
            flag[c] = c < 32 || c == '"' || c == '\\' || c == 127;
    }
};
constexpr EscapeTable char_escaping;

// Scratch buffer of the readers that collect text of unknown length. A buffer that grew is
// released about ten seconds after its last growth; one that never grew stays.
char *tmp_buf;
size_t tmp_buf_pos;
size_t tmp_buf_size;
int tmp_buf_timer;

// Element lengths of json_read_alloc_string_array; grows by doubling, never freed.
size_t *len_buf;
size_t len_buf_size;

void tmp_buf_event(void *) {
    if (--tmp_buf_timer > 0) {
        post_event_with_delay(tmp_buf_event, nullptr, 1000000);
        return;
    }
    loc_free(tmp_buf);
    tmp_buf = nullptr;
    tmp_buf_size = 0;
    tmp_buf_pos = 0;
}

void tmp_buf_reserve(size_t need) {
    if (tmp_buf_size - tmp_buf_pos >= need)
        return;
    if (tmp_buf == nullptr) {
        tmp_buf_size = 4080;
        tmp_buf = static_cast<char *>(loc_alloc(tmp_buf_size));
        if (tmp_buf_size - tmp_buf_pos >= need)
            return;
    }
    size_t size = tmp_buf_size;
    while (size - tmp_buf_pos < need) {
        if (size > (SIZE_MAX - 16) / 2)
            exception(ERR_BUFFER_OVERFLOW);
        size = size * 2 + 16;
    }
    tmp_buf = static_cast<char *>(loc_realloc(tmp_buf, size));
    tmp_buf_size = size;
    if (tmp_buf_timer == 0)
        post_event_with_delay(tmp_buf_event, nullptr, 1000000);
    tmp_buf_timer = 10;
}

inline void tmp_put(int ch) {
    if (tmp_buf_pos >= tmp_buf_size)
        tmp_buf_reserve(1);
    tmp_buf[tmp_buf_pos++] = static_cast<char>(ch);
}

void tmp_put_block(const void *bytes, size_t n) {
    tmp_buf_reserve(n);
    memcpy(tmp_buf + tmp_buf_pos, bytes, n);
    tmp_buf_pos += n;
}

// An output stream that appends to the scratch buffer; json_read_object writes the base64 form
// of raw binary values through it.
void scratch_write(OutputStream *, int value) {
    tmp_put(value);
}
void scratch_write_block(OutputStream *, const char *bytes, size_t size) {
    tmp_put_block(bytes, size);
}
OutputStream scratch_out = {
    .supports_zero_copy = 0,
    .cur = nullptr,
    .end = nullptr,
    .write = scratch_write,
    .write_block = scratch_write_block,
    .splice_block = nullptr,
};

// Markers are negative, so they are never white space.
inline bool is_ws(int ch) {
    return ch == ' ' || (ch >= '\t' && ch <= '\r');
}
inline bool is_digit(int ch) {
    return ch >= '0' && ch <= '9';
}

inline int read_skip_ws(InputStream *inp) {
    int ch;
    do
        ch = read_stream(inp);
    while (is_ws(ch));
    return ch;
}

// The escapes with a letter of their own, as pairs of the letter and the byte it stands for.
const char short_escapes[] = "\"\"\\\\//b\bf\fn\nr\rt\t";

// The shape of a value in an error message: <eoa>, <eom>, <eos>, 'c' or '\ooo'.
const char *char2str(int ch, char *buf) {
    switch (ch) {
    case 0:
        return "<eoa>";
    case MARKER_EOM:
        return "<eom>";
    case MARKER_EOS:
        return "<eos>";
    default:
        break;
    }
    if (ch >= 32 && ch <= 126) {
        buf[0] = '\'';
        buf[1] = static_cast<char>(ch);
        buf[2] = '\'';
        buf[3] = 0;
    } else {
        unsigned v = static_cast<unsigned>(ch) & 0xFF;
        buf[0] = '\'';
        buf[1] = '\\';
        buf[2] = static_cast<char>('0' + ((v >> 6) & 7));
        buf[3] = static_cast<char>('0' + ((v >> 3) & 7));
        buf[4] = static_cast<char>('0' + (v & 7));
        buf[5] = '\'';
        buf[6] = 0;
    }
    return buf;
}

[[noreturn]] void expected_error(int expected, int got) {
    char a[8];
    char b[8];
    str_fmt_exception(ERR_JSON_SYNTAX, "Expected %s, got %s", char2str(expected, a),
                      char2str(got, b));
}

// The rest of a keyword whose first letter was read.
void read_keyword_rest(InputStream *inp, const char *rest) {
    for (const char *p = rest; *p != 0; p++)
        json_test_char(inp, *p);
}

int hex_digit(int ch) {
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// An escape after the backslash; stores 1 to 3 bytes (\uXXXX as UTF-8, surrogates unjoined).
size_t read_esc_char(InputStream *inp, unsigned char *out) {
    int ch = read_stream(inp);
    if (ch > 0) {
        if (const char *e = strchr(short_escapes, ch)) {
            if ((e - short_escapes) % 2 == 0) {
                out[0] = static_cast<unsigned char>(e[1]);
                return 1;
            }
        }
    }
    if (ch != 'u')
        exception(ERR_JSON_SYNTAX);
    unsigned v = 0;
    for (int i = 0; i < 4; i++) {
        int h = hex_digit(read_stream(inp));
        if (h < 0)
            exception(ERR_JSON_SYNTAX);
        v = v * 16 + static_cast<unsigned>(h);
    }
    if (v < 0x80) {
        out[0] = static_cast<unsigned char>(v);
        return 1;
    }
    if (v < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (v >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (v & 0x3F));
        return 2;
    }
    out[0] = static_cast<unsigned char>(0xE0 | (v >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (v & 0x3F));
    return 3;
}

// The run of plain string bytes (no quote, backslash or zero byte) at the start of the input
// window: handed to sink (bytes, count) when not empty and consumed. Returns its length. The
// string readers and the skip path scan the window this way instead of byte by byte.
template <typename Sink> size_t take_plain_run(InputStream *inp, Sink &&sink) {
    unsigned char *start = inp->cur;
    unsigned char *end = inp->end;
    unsigned char *p = start;
    while (p < end && *p != '"' && *p != '\\' && *p != 0)
        p++;
    size_t n = static_cast<size_t>(p - start);
    if (n > 0) {
        sink(start, n);
        inp->cur = p;
    }
    return n;
}

// Reads a string body after its opening quote, through the closing quote, handing the decoded
// bytes to sink (bytes, count) in runs. Returns the decoded length. A raw zero byte is the end of
// an argument, so a string cannot contain one (our writer sends it as \u0000); like a marker it
// is a syntax error rather than a value that would read back cut short.
template <typename Sink> size_t read_string_body(InputStream *inp, Sink &&sink) {
    size_t len = 0;
    for (;;) {
        len += take_plain_run(inp, sink);
        int ch = read_stream(inp);
        if (ch == '"')
            return len;
        if (ch <= 0)
            exception(ERR_JSON_SYNTAX);
        unsigned char bytes[3];
        size_t n = 1;
        if (ch == '\\') {
            n = read_esc_char(inp, bytes);
        } else {
            bytes[0] = static_cast<unsigned char>(ch);
        }
        sink(bytes, n);
        len += n;
    }
}

// Reads the opening of a string: 1 after a quotation mark, 0 after null.
bool read_string_start(InputStream *inp) {
    int ch = read_skip_ws(inp);
    if (ch == 'n') {
        read_keyword_rest(inp, "ull");
        return false;
    }
    if (ch != '"')
        exception(ERR_PROTOCOL);
    return true;
}

size_t read_string_to_scratch(InputStream *inp) {
    return read_string_body(inp, [](const unsigned char *b, size_t n) { tmp_put_block(b, n); });
}

// An optional '-' and decimal digits; a magnitude beyond 64 bits is a syntax error.
uint64_t read_integer(InputStream *inp, bool *neg) {
    int ch = read_skip_ws(inp);
    *neg = false;
    if (ch == '-') {
        *neg = true;
        ch = read_stream(inp);
    }
    if (!is_digit(ch))
        exception(ERR_JSON_SYNTAX);
    uint64_t v = static_cast<uint64_t>(ch - '0');
    for (;;) {
        ch = peek_stream(inp);
        if (!is_digit(ch))
            break;
        read_stream(inp);
        uint64_t d = static_cast<uint64_t>(ch - '0');
        if (v > (UINT64_MAX - d) / 10)
            exception(ERR_JSON_SYNTAX);
        v = v * 10 + d;
    }
    return v;
}

// Skips an optional '+' or '-' at *p (text, not a stream); true for '-'.
bool take_sign(const char **p) {
    if (**p != '-' && **p != '+')
        return false;
    return *(*p)++ == '-';
}

uint64_t read_signed_bits(InputStream *inp) {
    bool neg;
    uint64_t v = read_integer(inp, &neg);
    return neg ? 0 - v : v;
}

// null (false) or a container opened by `open` (true); item() consumes one element or member.
template <typename Item> bool read_container(InputStream *inp, int open, Item &&item) {
    int ch = read_skip_ws(inp);
    if (ch == 'n') {
        read_keyword_rest(inp, "ull");
        return false;
    }
    if (ch != open)
        exception(ERR_PROTOCOL);
    int close = open == '[' ? ']' : '}';
    if (json_peek(inp) == close) {
        read_stream(inp);
        return true;
    }
    for (;;) {
        item();
        ch = read_skip_ws(inp);
        if (ch != ',')
            break;
    }
    if (ch != close)
        expected_error(close, ch);
    return true;
}

// --- Writers --------------------------------------------------------------------------------

// Bytes that hold no value 0..3: into the window when they all fit, else as one block.
inline void write_text(OutputStream *out, const void *s, size_t n) {
    if (out->cur != nullptr && static_cast<size_t>(out->end - out->cur) >= n) {
        memcpy(out->cur, s, n);
        out->cur += n;
    } else {
        out->write_block(out, static_cast<const char *>(s), n);
    }
}

void write_escape_seq(OutputStream *out, unsigned char ch) {
    // The short forms; '/' is read but never written escaped.
    for (const char *e = short_escapes; *e != 0; e += 2) {
        if (static_cast<unsigned char>(e[1]) == ch && *e != '/') {
            char seq[2] = {'\\', *e};
            write_text(out, seq, 2);
            return;
        }
    }
    static const char hex[] = "0123456789ABCDEF";
    char seq[6] = {'\\', 'u', '0', '0', hex[ch >> 4], hex[ch & 15]};
    write_text(out, seq, 6);
}

size_t format_uint(uint64_t n, char *buf_end) {
    char *p = buf_end;
    do {
        *--p = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    return static_cast<size_t>(buf_end - p);
}

void write_uint(OutputStream *out, uint64_t n, bool neg) {
    char buf[24];
    size_t len = format_uint(n, buf + sizeof(buf));
    if (neg)
        buf[sizeof(buf) - ++len] = '-';
    write_text(out, buf + sizeof(buf) - len, len);
}

// double_to_str into buf (at least 32 bytes); returns the length.
size_t format_double(double value, char *buf) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof(bits));
    bool neg = (bits >> 63) != 0;
    int e = static_cast<int>((bits >> 52) & 0x7FF);
    uint64_t m = bits & ((UINT64_C(1) << 52) - 1);
    const char *special = nullptr;
    if (e == 2047) {
        special = m != 0 ? (neg ? "-NaN" : "+NaN") : (neg ? "-Infinity" : "+Infinity");
    } else if (e == 0 && m == 0) {
        // A negative zero stays negative but must remain a JSON number: "-0", not "-0.".
        special = neg ? "-0" : "0";
    }
    if (special != nullptr) {
        size_t n = strlen(special);
        memcpy(buf, special, n + 1);
        return n;
    }
    if (e != 0) {
        m |= UINT64_C(1) << 52;
    } else {
        e = 1;
    }
    // Exact conversion of m * 2^b to m * 10^d, rounding only where m would overflow.
    int b = e - 1075;
    int d = 0;
    while (b != 0) {
        if (b < 0) {
            if ((m & 1) == 0) {
                m >>= 1;
            } else if (m > (UINT64_C(1) << 60)) {
                m = m / 2 + 1; // (m + 1) / 2 for odd m
            } else {
                m *= 5;
                d--;
            }
            b++;
        } else if ((m >> 63) == 0) {
            m <<= 1;
            b--;
        } else {
            m = m / 10 + (m % 10 + 5) / 10; // (m + 5) / 10 without overflow
            d++;
        }
    }
    while (m > (UINT64_C(1) << 53)) {
        m = m / 10 + (m % 10 + 5) / 10;
        d++;
    }
    while (m % 10 == 0) {
        m /= 10;
        d++;
    }
    size_t n = 0;
    if (neg)
        buf[n++] = '-';
    char digits[24];
    size_t len = format_uint(m, digits + sizeof(digits));
    memcpy(buf + n, digits + sizeof(digits) - len, len);
    n += len;
    if (d != 0) {
        buf[n++] = 'E';
        if (d < 0)
            buf[n++] = '-';
        len = format_uint(static_cast<uint64_t>(d < 0 ? -d : d), digits + sizeof(digits));
        memcpy(buf + n, digits + sizeof(digits) - len, len);
        n += len;
    }
    buf[n] = 0;
    return n;
}

// --- Skipping and copying -------------------------------------------------------------------

void skip_value(InputStream *inp, bool copy, int depth);

void skip_raw_binary(InputStream *inp, bool copy) {
    JsonReadBinaryState rd;
    json_read_binary_start(&rd, inp);
    JsonWriteBinaryState wr;
    if (copy)
        json_write_binary_start(&wr, &scratch_out, rd.size_start);
    char buf[3 * 1024];
    for (;;) {
        size_t n = json_read_binary_data(&rd, buf, sizeof(buf));
        if (n == 0)
            break;
        if (copy)
            json_write_binary_data(&wr, buf, n);
    }
    json_read_binary_end(&rd);
    if (copy)
        json_write_binary_end(&wr);
}

void skip_string(InputStream *inp, bool copy) {
    if (copy)
        tmp_put('"');
    for (;;) {
        take_plain_run(inp, [copy](const unsigned char *b, size_t n) {
            if (copy)
                tmp_put_block(b, n);
        });
        int ch = read_stream(inp);
        if (ch <= 0)
            exception(ERR_JSON_SYNTAX);
        if (copy)
            tmp_put(ch);
        if (ch == '"')
            return;
        if (ch == '\\') {
            // The escaped character is copied as it is, but a marker never passes as one.
            ch = read_stream(inp);
            if (ch <= 0)
                exception(ERR_JSON_SYNTAX);
            if (copy)
                tmp_put(ch);
        }
    }
}

void skip_keyword(InputStream *inp, bool copy, const char *word) {
    if (copy)
        tmp_put(word[0]);
    for (const char *p = word + 1; *p != 0; p++) {
        json_test_char(inp, *p);
        if (copy)
            tmp_put(*p);
    }
}

void skip_container(InputStream *inp, bool copy, int depth, int open) {
    if (depth >= JSON_MAX_DEPTH)
        exception(ERR_JSON_SYNTAX);
    int close = open == '[' ? ']' : '}';
    if (copy)
        tmp_put(open);
    if (json_peek(inp) == close) {
        read_stream(inp);
        if (copy)
            tmp_put(close);
        return;
    }
    int ch;
    for (;;) {
        skip_value(inp, copy, depth + 1);
        if (close == '}') {
            json_test_char(inp, ':');
            if (copy)
                tmp_put(':');
            skip_value(inp, copy, depth + 1);
        }
        ch = read_skip_ws(inp);
        if (ch != ',')
            break;
        if (copy)
            tmp_put(',');
    }
    if (ch != close)
        expected_error(close, ch);
    if (copy)
        tmp_put(close);
}

// Consumes one value; with copy, appends it to the scratch buffer without white space. depth
// bounds the recursion: the text comes from a peer.
void skip_value(InputStream *inp, bool copy, int depth) {
    int ch = json_peek(inp);
    if (ch == '(') {
        skip_raw_binary(inp, copy);
        return;
    }
    read_stream(inp);
    switch (ch) {
    case '"':
        skip_string(inp, copy);
        return;
    case '[':
    case '{':
        skip_container(inp, copy, depth, ch);
        return;
    case 't':
        skip_keyword(inp, copy, "true");
        return;
    case 'f':
        skip_keyword(inp, copy, "false");
        return;
    case 'n':
        skip_keyword(inp, copy, "null");
        return;
    default:
        break;
    }
    if (ch != '-' && !is_digit(ch))
        exception(ERR_JSON_SYNTAX);
    if (copy)
        tmp_put(ch);
    for (;;) {
        ch = peek_stream(inp);
        if (!is_digit(ch) && ch != '.' && ch != 'e' && ch != 'E' && ch != '-' && ch != '+')
            break;
        read_stream(inp);
        if (copy)
            tmp_put(ch);
    }
}

} // namespace

// --- Public writers ---------------------------------------------------------------------------

void json_write_ulong(OutputStream *out, unsigned long n) {
    write_uint(out, n, false);
}

void json_write_uint64(OutputStream *out, uint64_t n) {
    write_uint(out, n, false);
}

void json_write_long(OutputStream *out, long n) {
    write_uint(out, n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n), n < 0);
}

void json_write_int64(OutputStream *out, int64_t n) {
    write_uint(out, n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n), n < 0);
}

void json_write_double(OutputStream *out, double n) {
    if (!std::isfinite(n)) {
        write_text(out, "null", 4);
        return;
    }
    char buf[32];
    size_t len = format_double(n, buf);
    write_text(out, buf, len);
}

void json_write_boolean(OutputStream *out, int b) {
    if (b) {
        write_text(out, "true", 4);
    } else {
        write_text(out, "false", 5);
    }
}

void json_write_string_len(OutputStream *out, const char *str, size_t len) {
    if (str == nullptr) {
        write_text(out, "null", 4);
        return;
    }
    write_stream(out, '"');
    const unsigned char *p = reinterpret_cast<const unsigned char *>(str);
    const unsigned char *end = p + len;
    while (p < end) {
        const unsigned char *start = p;
        while (p < end && !char_escaping.flag[*p])
            p++;
        if (p > start)
            write_text(out, start, static_cast<size_t>(p - start));
        if (p < end)
            write_escape_seq(out, *p++);
    }
    write_stream(out, '"');
}

void json_write_string(OutputStream *out, const char *str) {
    json_write_string_len(out, str, str != nullptr ? strlen(str) : 0);
}

void json_write_char(OutputStream *out, char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (char_escaping.flag[c]) {
        write_escape_seq(out, c);
    } else {
        write_stream(out, c);
    }
}

// --- Public readers ---------------------------------------------------------------------------

void json_test_char(InputStream *inp, int expected) {
    int ch;
    if (expected == 0 || (expected > 0 && strchr(",:[]{}", expected) != nullptr)) {
        ch = read_skip_ws(inp);
    } else {
        ch = read_stream(inp);
    }
    if (ch != expected)
        expected_error(expected, ch);
}

int json_peek(InputStream *inp) {
    int ch;
    while (is_ws(ch = peek_stream(inp)))
        read_stream(inp);
    return ch;
}

int json_read_string(InputStream *inp, char *str, size_t size) {
    assert(size >= 1);
    if (!read_string_start(inp)) {
        str[0] = 0;
        return -1;
    }
    size_t stored = 0;
    size_t len = read_string_body(inp, [&](const unsigned char *b, size_t n) {
        size_t room = size - 1 - stored;
        if (n > room)
            n = room;
        memcpy(str + stored, b, n);
        stored += n;
    });
    str[stored] = 0;
    return len > INT_MAX ? INT_MAX : static_cast<int>(len);
}

char *json_read_alloc_string(InputStream *inp) {
    if (!read_string_start(inp))
        return nullptr;
    tmp_buf_pos = 0;
    size_t len = read_string_to_scratch(inp);
    char *s = static_cast<char *>(loc_alloc(len + 1));
    // An empty string leaves the scratch buffer unallocated (NULL) after it was released idle.
    if (len > 0)
        memcpy(s, tmp_buf, len);
    s[len] = 0;
    return s;
}

int json_read_boolean(InputStream *inp) {
    int ch = read_skip_ws(inp);
    if (ch == 't') {
        read_keyword_rest(inp, "rue");
        return 1;
    }
    if (ch == 'f') {
        read_keyword_rest(inp, "alse");
        return 0;
    }
    exception(ERR_JSON_SYNTAX);
}

long json_read_long(InputStream *inp) {
    return static_cast<long>(read_signed_bits(inp));
}

unsigned long json_read_ulong(InputStream *inp) {
    return read_signed_bits(inp);
}

int64_t json_read_int64(InputStream *inp) {
    return static_cast<int64_t>(read_signed_bits(inp));
}

uint64_t json_read_uint64(InputStream *inp) {
    return read_signed_bits(inp);
}

double json_read_double(InputStream *inp) {
    json_peek(inp);
    char buf[256];
    size_t n = 0;
    bool mantissa_digit = false;
    bool in_exponent = false;
    for (;;) {
        int ch = peek_stream(inp);
        if (!is_digit(ch) && ch != '+' && ch != '-' && ch != '.' && ch != 'E' && ch != 'e')
            break;
        if (n == sizeof(buf) - 1)
            exception(ERR_BUFFER_OVERFLOW);
        read_stream(inp);
        if (ch == 'E' || ch == 'e')
            in_exponent = true;
        if (is_digit(ch) && !in_exponent)
            mantissa_digit = true;
        buf[n++] = static_cast<char>(ch);
    }
    buf[n] = 0;
    // A number needs a digit before its exponent: "-", "." or "E5" are not numbers.
    if (!mantissa_digit)
        exception(ERR_JSON_SYNTAX);
    char *end = nullptr;
    double v = str_to_double(buf, &end);
    if (*end != 0)
        exception(ERR_JSON_SYNTAX);
    return v;
}

int json_read_struct(InputStream *inp, JsonStructCallBack *call_back, void *arg) {
    return read_container(inp, '{', [&] {
        char name[256];
        json_read_string(inp, name, sizeof(name));
        json_test_char(inp, ':');
        call_back(inp, name, arg);
    });
}

int json_read_array(InputStream *inp, JsonArrayCallBack *call_back, void *arg) {
    return read_container(inp, '[', [&] { call_back(inp, arg); });
}

char **json_read_alloc_string_array(InputStream *inp, int *cnt) {
    tmp_buf_pos = 0;
    size_t n = 0;
    bool is_array = read_container(inp, '[', [&] {
        if (n >= len_buf_size) {
            if (n >= static_cast<size_t>(INT_MAX))
                exception(ERR_BUFFER_OVERFLOW);
            len_buf_size = len_buf_size == 0 ? 256 : len_buf_size * 2;
            len_buf = static_cast<size_t *>(loc_realloc(len_buf, len_buf_size * sizeof(size_t)));
        }
        size_t start = tmp_buf_pos;
        if (read_string_start(inp))
            read_string_to_scratch(inp);
        tmp_put(0);
        len_buf[n++] = tmp_buf_pos - start;
    });
    if (!is_array) {
        if (cnt != nullptr)
            *cnt = 0;
        return nullptr;
    }
    size_t ptr_bytes = (n + 1) * sizeof(char *);
    char **arr = static_cast<char **>(loc_alloc(ptr_bytes + tmp_buf_pos));
    char *s = reinterpret_cast<char *>(arr) + ptr_bytes;
    if (tmp_buf_pos > 0)
        memcpy(s, tmp_buf, tmp_buf_pos);
    for (size_t i = 0; i < n; i++) {
        arr[i] = s;
        s += len_buf[i];
    }
    arr[n] = nullptr;
    if (cnt != nullptr)
        *cnt = static_cast<int>(n);
    return arr;
}

char *json_read_object(InputStream *inp) {
    tmp_buf_pos = 0;
    skip_value(inp, true, 0);
    char *s = static_cast<char *>(loc_alloc(tmp_buf_pos + 1));
    memcpy(s, tmp_buf, tmp_buf_pos);
    s[tmp_buf_pos] = 0;
    return s;
}

void json_skip_object(InputStream *inp) {
    skip_value(inp, false, 0);
}

// --- Numbers ----------------------------------------------------------------------------------

const char *double_to_str(double n) {
    char buf[32];
    format_double(n, buf);
    return tmp_strdup(buf);
}

double str_to_double(const char *buf, char **end) {
    const char *p = buf;
    while (is_ws(static_cast<unsigned char>(*p)))
        p++;
    bool neg = take_sign(&p);
    // Up to 18 significant digits are kept as text; the value is then converted exactly by
    // from_chars (locale-independent, correctly rounded, subnormals included).
    constexpr int MAX_DIGITS = 18;
    char digits[MAX_DIGITS + 16];
    int nd = 0;
    long exp = 0;
    for (; is_digit(*p); p++) {
        if (nd < MAX_DIGITS) {
            if (nd > 0 || *p != '0')
                digits[nd++] = *p;
        } else {
            exp++;
        }
    }
    // A '.' is taken even without digits after it, so "-0." of old writers reads as -0.
    if (*p == '.') {
        for (p++; is_digit(*p); p++) {
            if (nd < MAX_DIGITS) {
                if (nd > 0 || *p != '0')
                    digits[nd++] = *p;
                exp--;
            }
        }
    }
    if (*p == 'e' || *p == 'E') {
        p++;
        bool eneg = take_sign(&p);
        // Saturated far beyond the range of a double so the sum below cannot overflow.
        long e = 0;
        for (; is_digit(*p); p++) {
            if (e < 1000000)
                e = e * 10 + (*p - '0');
        }
        exp += eneg ? -e : e;
    }
    if (end != nullptr)
        *end = const_cast<char *>(p);
    double v = 0;
    if (nd > 0) {
        // Decimal exponent of the leading digit: beyond +-400 the result is infinite or zero.
        long lead = exp + nd - 1;
        if (lead > 400) {
            v = HUGE_VAL;
        } else if (lead < -400) {
            v = 0;
        } else {
            int n = nd;
            digits[n++] = 'e';
            auto r = std::to_chars(digits + n, digits + sizeof(digits), exp);
            n = static_cast<int>(r.ptr - digits);
            auto res = std::from_chars(digits, digits + n, v, std::chars_format::scientific);
            if (res.ec == std::errc::result_out_of_range)
                v = lead > 0 ? HUGE_VAL : 0;
        }
    }
    return neg ? -v : v;
}
