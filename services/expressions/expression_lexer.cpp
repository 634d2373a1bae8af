// The expression lexer: tokens, literals with their sizes and flags, names and the error helper
// that every evaluator module raises through.
#include "services/expressions/expression_lexer.h"

#include <cstdarg>
#include <cstring>

#include "framework/errors.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/expressions/expression_parser.h"
#include "services/symbols/symbols_mux.h"

int text_sy;
int sy_pos;
Value text_val;
unsigned text_val_flags;

namespace {

const char *text; // the expression
size_t text_len;  // its length plus one: the terminating zero is the last character read
size_t text_pos;  // index of the next character
int text_ch;      // current character (0 at and after the end)

// After each read, text_pos - 1 is the index of text_ch, which the length and column computations
// below rely on. Once the terminating zero has been read, further calls change nothing, so that
// index stays on the terminator.
void next_ch() {
    if (text_pos < text_len) {
        text_ch = static_cast<unsigned char>(text[text_pos]);
        text_pos++;
    }
}

// Compound operators, longest first where one is the prefix of another.
struct Operator {
    const char *text;
    int sy;
};
constexpr Operator operators[] = {
    {"<<=", SY_A_SHL}, {">>=", SY_A_SHR}, {"->*", SY_PM_R}, {"<=", SY_LEQ},   {">=", SY_GEQ},
    {"==", SY_EQU},    {"!=", SY_NEQ},    {"&&", SY_AND},   {"||", SY_OR},    {"<<", SY_SHL},
    {">>", SY_SHR},    {"->", SY_REF},    {"--", SY_DEC},   {"++", SY_INC},   {"-=", SY_A_SUB},
    {"+=", SY_A_ADD},  {"|=", SY_A_OR},   {"^=", SY_A_XOR}, {"&=", SY_A_AND}, {"*=", SY_A_MUL},
    {"/=", SY_A_DIV},  {"%=", SY_A_MOD},  {"::", SY_SCOPE}, {".*", SY_PM_D},
};
constexpr char single_chars[] = "!%&()*+,-./:;<=>?[]^{}|~";

bool is_name_start(int ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '@' || ch == '_' ||
           ch == '$';
}
bool is_digit(int ch) {
    return ch >= '0' && ch <= '9';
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

// The literal or name token: a constant value of these bytes.
void set_token_value(int type_class, const void *data, size_t size) {
    memset(&text_val, 0, sizeof(text_val));
    text_val.context = expression_context;
    text_val.type_class = type_class;
    text_val.is_constant = 1;
    set_value(&text_val, data, size, 0);
}

void set_number_token(int type_class, uint64_t n, size_t size) {
    text_sy = SY_VAL;
    set_token_value(type_class, &n, size); // host order: the low bytes come first
}

// The limits keep the top bit of the smaller sizes clear, because an integer is read as signed:
// 127 takes 1 byte, but 128 takes 2, since 0x80 in one byte would read as -128.
size_t integer_size(uint64_t n) {
    return n <= 0x7F ? 1 : n < 0x8000 ? 2 : n < 0x80000000u ? 4 : 8;
}
// The full unsigned range of each size is usable: 200U takes 1 byte where plain 200 takes 2.
size_t cardinal_size(uint64_t n) {
    return n <= 0xFF ? 1 : n < 0x10000 ? 2 : n <= 0xFFFFFFFFu ? 4 : 8;
}

// A real literal starting at the token's first character: digits, an optional fraction and an
// optional exponent, then one suffix character.
void real_literal() {
    char *end = nullptr;
    // Conversion restarts at the token's first character, so digits already consumed by the caller
    // are read again as part of the real number. The lexer then moves to where the conversion
    // stopped: for "1.5f" at the start of the text, end is index 3, next_ch loads 'f' and the
    // value is narrowed to 4 bytes.
    double d = str_to_double(text + sy_pos, &end);
    text_pos = static_cast<size_t>(end - text);
    text_ch = 0;
    next_ch();
    size_t size = 8;
    if (text_ch == 'F' || text_ch == 'f') {
        text_val_flags |= LIT_FLAG_F;
        size = 4;
        next_ch();
    } else if (text_ch == 'L' || text_ch == 'l') {
        text_val_flags |= LIT_FLAG_L;
        next_ch();
    }
    text_sy = SY_VAL;
    if (size == 4) {
        float f = static_cast<float>(d);
        set_token_value(TYPE_CLASS_REAL, &f, 4);
    } else {
        set_token_value(TYPE_CLASS_REAL, &d, 8);
    }
}

bool starts_real(int ch) {
    return ch == '.' || ch == 'E' || ch == 'e' || ch == 'F' || ch == 'f';
}

// Suffixes U and L in any order and number. Returns whether U was seen.
bool integer_suffixes() {
    bool u = false;
    for (;;) {
        if (text_ch == 'U' || text_ch == 'u') {
            text_val_flags |= LIT_FLAG_U;
            u = true;
        } else if (text_ch == 'L' || text_ch == 'l') {
            text_val_flags |= LIT_FLAG_L;
        } else {
            return u;
        }
        next_ch();
    }
}

void decimal_literal() {
    uint64_t n = 0;
    while (is_digit(text_ch)) {
        n = n * 10 + static_cast<uint64_t>(text_ch - '0'); // wraps: no overflow check
        next_ch();
    }
    if (starts_real(text_ch)) {
        real_literal();
        return;
    }
    if (integer_suffixes())
        set_number_token(TYPE_CLASS_CARDINAL, n, cardinal_size(n));
    else
        set_number_token(TYPE_CLASS_INTEGER, n, integer_size(n));
}

// A number starting with "0": real, hexadecimal after a lowercase "x", else octal. The size is
// chosen before the suffixes, which do not change the class.
void zero_literal() {
    // The zero is consumed first, so a lone "0" runs the octal loop zero times and stays a 1-byte
    // integer without LIT_FLAG_RADIX. "010" reads the octal digits 1 and 0, giving n = 8 as a
    // cardinal.
    next_ch();
    if (starts_real(text_ch)) {
        real_literal();
        return;
    }
    uint64_t n = 0;
    int type_class = TYPE_CLASS_INTEGER;
    if (text_ch == 'x') {
        next_ch();
        type_class = TYPE_CLASS_CARDINAL;
        text_val_flags |= LIT_FLAG_RADIX;
        for (int d; (d = hex_digit(text_ch)) >= 0; next_ch())
            n = (n << 4) | static_cast<uint64_t>(d);
    } else {
        for (; text_ch >= '0' && text_ch <= '7'; next_ch()) {
            n = (n << 3) | static_cast<uint64_t>(text_ch - '0');
            type_class = TYPE_CLASS_CARDINAL;
            text_val_flags |= LIT_FLAG_RADIX;
        }
    }
    size_t size = n < 0x100 ? 1 : n < 0x10000 ? 2 : n > 0xFFFFFFFFu ? 8 : 4;
    integer_suffixes();
    set_number_token(type_class, n, size);
}

// One character of a character or string literal, escapes decoded; the closing quote is the
// caller's.
unsigned literal_char() {
    if (text_ch == 0)
        error(ERR_INV_EXPRESSION, "Unexpected end of expression");
    if (text_ch != '\\') {
        unsigned c = static_cast<unsigned>(text_ch);
        next_ch();
        return c;
    }
    next_ch();
    int ch = text_ch;
    if (ch == 0)
        error(ERR_INV_EXPRESSION, "Unexpected end of expression");
    next_ch();
    switch (ch) {
    case 'a':
        return 7;
    case 'b':
        return 8;
    case 'f':
        return 12;
    case 'n':
        return 10;
    case 'r':
        return 13;
    case 't':
        return 9;
    case 'v':
        return 11;
    case 'x': {
        unsigned n = 0;
        // Exactly three digits are read: \x041 is 65, and the largest possible value is 0xFFF.
        for (int i = 0; i < 3; i++) {
            int d = hex_digit(text_ch);
            if (d < 0) {
                if (text_ch == 0)
                    error(ERR_INV_EXPRESSION, "Unexpected end of expression");
                error(ERR_INV_EXPRESSION, "Invalid hexadecimal number");
            }
            n = n * 16 + static_cast<unsigned>(d);
            next_ch();
        }
        return n;
    }
    default:
        break;
    }
    // A first digit of at most 3 keeps three octal digits within a byte: \101 is 1 * 64 + 0 * 8 +
    // 1 = 65 and \377 is 255. The digits 4 to 9 start no escape and stand for themselves.
    if (ch >= '0' && ch <= '3') {
        unsigned n = static_cast<unsigned>(ch - '0');
        for (int i = 0; i < 2; i++) {
            if (text_ch < '0' || text_ch > '7') {
                if (text_ch == 0)
                    error(ERR_INV_EXPRESSION, "Unexpected end of expression");
                error(ERR_INV_EXPRESSION, "Invalid octal number");
            }
            n = n * 8 + static_cast<unsigned>(text_ch - '0');
            next_ch();
        }
        return n;
    }
    return static_cast<unsigned>(ch); // a backslash, a quote, or any other character itself
}

void char_literal(bool wide) {
    next_ch(); // the opening quote
    unsigned c = literal_char();
    // literal_char does not treat a quote as an end, so for '' it returns the second quote as the
    // character, and this check fails unless yet another quote follows.
    if (text_ch != '\'')
        error(ERR_INV_EXPRESSION, "Missing 'single quote'");
    next_ch();
    text_val_flags |= LIT_FLAG_CHAR;
    if (wide) {
        text_val_flags |= LIT_FLAG_L;
        set_number_token(TYPE_CLASS_CARDINAL, c, c < 0x10000 ? 2 : 4);
    } else {
        // A character above 0x7F takes 2 bytes, because 255 in a one-byte integer would read as
        // -1.
        set_number_token(TYPE_CLASS_INTEGER, c, c < 0x80 ? 1 : 2);
    }
}

// The characters up to the closing double quote, escapes decoded; the quote is consumed.
// Elements are collected as 32-bit codes.
uint32_t *quoted_chars(size_t *count) {
    next_ch(); // the opening quote
    size_t cnt = 0;
    size_t max = 16;
    auto *buf = static_cast<uint32_t *>(tmp_alloc(max * sizeof(uint32_t)));
    // The loop needs no test for the end of the text, as literal_char raises an error at the
    // terminating zero. An escaped quote is consumed inside literal_char and so does not end the
    // loop.
    while (text_ch != '"') {
        uint32_t c = literal_char();
        if (cnt == max) {
            max *= 2;
            buf = static_cast<uint32_t *>(tmp_realloc(buf, max * sizeof(uint32_t)));
        }
        buf[cnt++] = c;
    }
    next_ch();
    *count = cnt;
    return buf;
}

void string_literal(bool wide) {
    size_t cnt = 0;
    uint32_t *chars = quoted_chars(&cnt);
    size_t elem = wide ? 4 : 1;
    // The extra zeroed element is the terminator and counts in the value's size: "abc" is 4 bytes,
    // L"abc" is 16. A narrow element keeps the low 8 bits of its code, so \x141 is stored as 0x41.
    auto *bytes = static_cast<uint8_t *>(tmp_alloc_zero((cnt + 1) * elem));
    for (size_t i = 0; i < cnt; i++) {
        if (wide)
            memcpy(bytes + i * 4, &chars[i], 4);
        else
            bytes[i] = static_cast<uint8_t>(chars[i]);
    }
    text_val_flags |= LIT_FLAG_STR | (wide ? LIT_FLAG_L : 0);
    text_sy = SY_VAL;
    set_token_value(TYPE_CLASS_ARRAY, bytes, (cnt + 1) * elem);
}

void name_token(const char *name, size_t len, int sy) {
    text_sy = sy;
    char *s = tmp_strndup(name, len);
    set_token_value(TYPE_CLASS_ARRAY, s, len + 1);
}

void plain_name() {
    size_t start = static_cast<size_t>(sy_pos);
    while (is_name_start(text_ch) || is_digit(text_ch))
        next_ch();
    // text_pos - 1 is the index of the first character after the name: in "ab+1" the loop stops
    // with text_pos at 3, so len is 3 - 1 - 0 = 2.
    size_t len = text_pos - 1 - start;
    const char *name = text + start;
    // Only the unquoted spelling becomes SY_SIZEOF; $"sizeof" goes through dollar_name and stays a
    // name.
    name_token(name, len, len == 6 && memcmp(name, "sizeof", 6) == 0 ? SY_SIZEOF : SY_NAME);
}

// "$" followed by a double quote or an opening brace.
void dollar_name() {
    if (text[text_pos] == '"') {
        next_ch();
        size_t cnt = 0;
        uint32_t *chars = quoted_chars(&cnt);
        char *s = static_cast<char *>(tmp_alloc(cnt + 1));
        for (size_t i = 0; i < cnt; i++)
            s[i] = static_cast<char>(chars[i]);
        name_token(s, cnt, SY_NAME);
        return;
    }
    next_ch(); // "{"
    next_ch();
    // Both next_ch calls must come first, so that text_pos - 1 is the first character of the ID.
    // The text is taken as written up to the first closing brace, without decoding escapes.
    size_t start = text_pos - 1;
    while (text_ch != '}') {
        if (text_ch == 0)
            error(ERR_INV_EXPRESSION, "Unexpected end of expression");
        next_ch();
    }
    size_t len = text_pos - 1 - start;
    next_ch();
    name_token(text + start, len, SY_ID);
}

} // namespace

void lexer_start(const char *t) {
    text = t;
    text_len = strlen(t) + 1;
    text_pos = 0;
    text_ch = 0;
    text_sy = SY_END;
    sy_pos = 0;
    memset(&text_val, 0, sizeof(text_val));
    text_val_flags = 0;
    next_ch();
}

// The text pointer and its length are not saved, so a mark is usable only until the next
// lexer_start. The saved text_val shares its bytes with the token it was copied from.
void lexer_mark(LexerMark *mark) {
    mark->text_pos = text_pos;
    mark->text_ch = text_ch;
    mark->text_sy = text_sy;
    mark->sy_pos = sy_pos;
    mark->text_val_flags = text_val_flags;
    mark->text_val = text_val;
}

void lexer_reset(const LexerMark *mark) {
    text_pos = mark->text_pos;
    text_ch = mark->text_ch;
    text_sy = mark->text_sy;
    sy_pos = mark->sy_pos;
    text_val_flags = mark->text_val_flags;
    text_val = mark->text_val;
}

int lexer_position() {
    return static_cast<int>(text_pos - 1);
}

void next_sy() {
    while (text_ch == ' ' || text_ch == '\t' || text_ch == '\n' || text_ch == '\r')
        next_ch();
    // Set before the token is read, because error() reports this column, and real_literal and
    // plain_name use it as the token's start.
    sy_pos = static_cast<int>(text_pos - 1);
    // The literal readers only add bits, so those of the previous token would otherwise remain.
    // text_val is not cleared: after an operator it still holds the last literal or name.
    text_val_flags = 0;
    int ch = text_ch;
    if (ch == 0) {
        text_sy = SY_END;
        return;
    }
    // The first matching entry wins, so the table's order decides. strncmp stops at the
    // terminating zero, so an operator cut off by the end of the text is not compared past it.
    for (const Operator &op : operators) {
        size_t n = strlen(op.text);
        if (strncmp(text + sy_pos, op.text, n) == 0) {
            for (size_t i = 0; i < n; i++)
                next_ch();
            text_sy = op.sy;
            return;
        }
    }
    if (ch >= '1' && ch <= '9') {
        decimal_literal();
        return;
    }
    if (ch == '0') {
        zero_literal();
        return;
    }
    if (ch == '\'') {
        char_literal(false);
        return;
    }
    if (ch == '"') {
        string_literal(false);
        return;
    }
    // L also starts ordinary names, so the prefix must be recognised before plain_name gets it.
    // The "$" below is checked with its successor for the same reason: $pc falls through to
    // plain_name.
    if (ch == 'L' && (text[text_pos] == '\'' || text[text_pos] == '"')) {
        next_ch();
        if (text_ch == '\'')
            char_literal(true);
        else
            string_literal(true);
        return;
    }
    if (ch == '$' && (text[text_pos] == '"' || text[text_pos] == '{')) {
        dollar_name();
        return;
    }
    if (is_name_start(ch)) {
        plain_name();
        return;
    }
    // strchr would also find the terminator of single_chars, but a zero character has already
    // returned as SY_END above.
    if (strchr(single_chars, ch) != nullptr) {
        next_ch();
        text_sy = ch;
        return;
    }
    error(ERR_INV_EXPRESSION, "Illegal character");
}

void error(int code, const char *fmt, ...) {
    // A data-cache miss is no error: it must reach the transaction as it is, to be run again.
    if (get_error_code(code) == ERR_CACHE_MISS)
        exception(ERR_CACHE_MISS);
    va_list ap;
    va_start(ap, fmt);
    // The message is formatted in full before raising, because the raise leaves the function and
    // va_end has to run first.
    char *msg = tmp_vprintf(fmt, ap);
    va_end(ap);
    str_exception(code, tmp_printf("At col %d: %s", sy_pos, msg));
}
