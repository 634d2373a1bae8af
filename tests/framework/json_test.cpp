// JSON reader and writer and the number format.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <map>
#include <random>
#include <unistd.h>

#include "framework/json.h"
#include "stream_test_support.h"

using namespace stream_test;

namespace {

class JsonTest : public DispatchThreadTest {};

// Gives the text from the stream writer, which the table below compares with the text from
// double_to_str, so the two must agree for finite values.
std::string double_text(double v) {
    return write_to_string([&](OutputStream *out) { json_write_double(out, v); });
}

// Bytes of a string as the JSON writer writes them.
std::string written_string(const std::string &s) {
    return write_to_string(
        [&](OutputStream *out) { json_write_string_len(out, s.data(), s.size()); });
}

} // namespace

// ---- Numbers ----------------------------------------------------------------------------------

TEST_F(JsonTest, DoubleToTextTable) {
    // A finite value is written as a whole number with an optional power of ten and no decimal
    // point. Trailing zeros move into the exponent, so 100 becomes 1E2, while 65536 has none and
    // stays as it is. Digits are limited: 9007199254740994 is written as 900719925474099E1, which
    // is 4 less.
    const struct {
        double value;
        const char *text;
    } cases[] = {
        {1, "1"},
        {100, "1E2"},
        {0.5, "5E-1"},
        {1.5, "15E-1"},
        {0.1, "1E-1"},
        {123.456, "123456E-3"},
        {-2.5, "-25E-1"},
        {1.0 / 3, "3333333333333333E-16"},
        {9007199254740994.0, "900719925474099E1"},          // 2^53 + 2
        {4.9406564584124654e-324, "4940656458412466E-339"}, // smallest subnormal
        {2.2250738585072009e-308, "2225073858507201E-323"}, // largest subnormal
        {0, "0"},
        {-0.0, "-0"}, // a JSON number, which "-0." was not
        {1e23, "1E23"},
        {-1e-300, "-1E-300"},
        {65536, "65536"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(double_to_str(c.value), c.text) << c.value;
        EXPECT_EQ(double_text(c.value), c.text) << c.value;
    }
}

// The text function names infinities and NaN with their sign. JSON has no such values, so the
// stream writer puts null in their place.
TEST_F(JsonTest, NonFiniteDoubles) {
    EXPECT_STREQ(double_to_str(HUGE_VAL), "+Infinity");
    EXPECT_STREQ(double_to_str(-HUGE_VAL), "-Infinity");
    EXPECT_STREQ(double_to_str(std::nan("")), "+NaN");
    EXPECT_STREQ(double_to_str(-std::nan("")), "-NaN");
    for (double v : {HUGE_VAL, -HUGE_VAL, std::nan("")})
        EXPECT_EQ(double_text(v), "null");
}

// Checks the value and where parsing stopped. In "  -3.25e+2x" two spaces and eight characters are
// consumed and the x is left. In the number of 24 digits the first 18 are kept and the other six
// only raise the exponent by 6. Text without a number consumes nothing, not even a first
// character.
TEST_F(JsonTest, TextToDoubleTable) {
    const struct {
        const char *text;
        double value;
        size_t used; // characters consumed
    } cases[] = {
        {"1E-1", 0.1, 4},
        {"3333333333333333E-16", 1.0 / 3, 20},
        {"4940656458412466E-339", 4.9406564584124654e-324, 21},   // read back, not 0
        {"2.4703282292062328e-324", 4.9406564584124654e-324, 23}, // rounds up to the minimum
        {"1e-320", 1e-320, 6},
        {"1e-400", 0, 6},
        {"1e400", HUGE_VAL, 5},
        {"-1E99999999999999999999999", -HUGE_VAL, 26}, // exponent digits saturate
        {"1E-99999999999999999999999", 0, 26},
        {"1.7976931348623157e308", DBL_MAX, 22},
        {"123456789012345678901234", 123456789012345678e6, 24}, // 18 digits kept
        {"0.000000000000000000000000001234", 1.234e-27, 32},
        {"  -3.25e+2x", -325, 10},
        {"+5", 5, 2},
        {"1.", 1, 2},
        {"1E", 1, 2}, // the letter is consumed without digits
        {"007", 7, 3},
        {"0", 0, 1},
        {"abc", 0, 0},
    };
    for (const auto &c : cases) {
        char *end = nullptr;
        double v = str_to_double(c.text, &end);
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.used) << c.text;
    }
    // Zero compares equal to negative zero, so the sign needs its own check with signbit.
    char *end = nullptr;
    for (const char *neg_zero : {"-0", "-0.", "-0E5"}) {
        double v = str_to_double(neg_zero, &end);
        EXPECT_EQ(v, 0) << neg_zero;
        EXPECT_TRUE(std::signbit(v)) << neg_zero;
        EXPECT_EQ(*end, 0) << neg_zero;
    }
}

// Differential check against the C library: written texts (16 digits) and printf texts of up to
// 17 digits read back to the correctly rounded value, across the whole exponent range.
TEST_F(JsonTest, ReaderMatchesCLibraryOnRandomDoubles) {
    // The reference conversion gets its own "C" locale object, so its result does not depend on
    // the locale of the process.
    locale_t c_loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    ASSERT_NE(c_loc, nullptr);
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 20000; i++) {
        // Random bits taken as a double spread the values evenly over the exponents, which random
        // arithmetic values would not do. Infinities and NaN come up as well and are skipped
        // below.
        uint64_t bits = rng();
        double x;
        memcpy(&x, &bits, sizeof(x));
        if (!std::isfinite(x))
            continue;
        const char *ours = double_to_str(x);
        char printed[40];
        // 17 significant digits are enough to identify any double, so this text tests the reader
        // with more digits than the writer produces.
        snprintf(printed, sizeof(printed), "%.17g", x);
        for (const char *text : {ours, static_cast<const char *>(printed)}) {
            char *end = nullptr;
            double got = str_to_double(text, &end);
            ASSERT_EQ(*end, 0) << text;
            double want = strtod_l(text, nullptr, c_loc);
            // The bytes are compared, not the values, so a wrong sign of zero would fail too.
            ASSERT_EQ(memcmp(&got, &want, sizeof(got)), 0) << text;
        }
        // The written form keeps 15 or 16 significant digits, and its conversion rounds on the
        // way: the value read back is close, not always identical.
        double back = str_to_double(ours, nullptr);
        ASSERT_LE(std::fabs(back - x), 1e-15 * std::fabs(x)) << ours;
    }
    freelocale(c_loc);
}

// A valid start is not enough: "1-2" is an error, not 1 with "-2" left over. A number may have at
// most 255 characters; one more is reported as an overflow. Leading white space and a trailing
// decimal point are accepted.
TEST_F(JsonTest, ReadDoubleErrorsAndLimits) {
    const struct {
        std::string text;
        int error;
    } cases[] = {
        {"", ERR_JSON_SYNTAX},
        {"x", ERR_JSON_SYNTAX},
        {"-", ERR_JSON_SYNTAX},
        {".", ERR_JSON_SYNTAX},
        {"E5", ERR_JSON_SYNTAX},
        {"1-2", ERR_JSON_SYNTAX},
        {"1e5e", ERR_JSON_SYNTAX},
        {std::string(255, '1'), 0},
        {std::string(256, '1'), ERR_BUFFER_OVERFLOW},
        {" \t\n-0.", 0},
        {"12.5,", 0},
    };
    for (const auto &c : cases) {
        double v = 0;
        int err = read_text(c.text, [&](InputStream *inp) { v = json_read_double(inp); });
        EXPECT_EQ(err, c.error) << c.text;
    }
    double v = 0;
    // The character that ends a number must stay in the stream, since the caller needs the comma
    // to go on with the list.
    int next = 0;
    ASSERT_EQ(read_text(" 12.5,",
                        [&](InputStream *inp) {
                            v = json_read_double(inp);
                            next = read_stream(inp);
                        }),
              0);
    EXPECT_EQ(v, 12.5);
    EXPECT_EQ(next, ',');
}

// The agent runs under setlocale(LC_ALL, ""): a locale with a decimal comma must change nothing.
TEST_F(JsonTest, NumbersIgnoreTheLocale) {
    char dir[] = "/tmp/qrx-locale-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The locale is built in a private directory, so the test does not depend on which locales the
    // machine has installed. Output is discarded because failure is handled by skipping.
    std::string cmd =
        std::string("localedef -i de_DE -f UTF-8 ") + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
    bool built = system(cmd.c_str()) == 0;
    std::string old_locpath = getenv("LOCPATH") != nullptr ? getenv("LOCPATH") : "";
    // LOCPATH makes the C library look for locales in the new directory. It must be set before
    // setlocale is called, and its old value is put back below.
    setenv("LOCPATH", dir, 1);
    bool active = built && setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    char probe[16];
    // The C library's own printf must produce "1,5" here. That proves the decimal comma is really
    // in force, without which the checks below would show nothing.
    snprintf(probe, sizeof(probe), "%g", 1.5);
    if (active && strcmp(probe, "1,5") == 0) {
        EXPECT_STREQ(double_to_str(1.5), "15E-1");
        EXPECT_EQ(str_to_double("1.5", nullptr), 1.5);
        double v = 0;
        EXPECT_EQ(read_text("2.25", [&](InputStream *inp) { v = json_read_double(inp); }), 0);
        EXPECT_EQ(v, 2.25);
        // The "%g" insert of an error report parameter.
        ErrorReport *r = create_error_report();
        r->code = ERR_INV_NUMBER - 0x20000;
        r->format = loc_strdup("value {0,number}");
        r->params = static_cast<char **>(loc_alloc(sizeof(char *)));
        r->params[0] = loc_strdup("1.5");
        r->param_cnt = r->param_max = 1;
        int err = set_error_report_errno(r);
        // The report is released before the message is read, so the error number alone must be
        // enough to get the text.
        release_error_report(r);
        EXPECT_STREQ(errno_to_str(err), "value 1.5");
    }
    // The locale belongs to the whole process, so it is reset before other tests run.
    setlocale(LC_ALL, "C");
    if (old_locpath.empty()) {
        unsetenv("LOCPATH");
    } else {
        setenv("LOCPATH", old_locpath.c_str(), 1);
    }
    system((std::string("rm -rf ") + dir).c_str());
    // Skipping returns from the test at once, so it comes last, after the locale, the environment
    // and the directory have been restored.
    if (!active)
        GTEST_SKIP() << "no de_DE locale could be built";
}

// The most negative value is included because it has no positive counterpart: a writer that
// negates first and then prints digits would overflow. Any nonzero boolean, here 7, is written as
// true.
TEST_F(JsonTest, IntegerWriters) {
    EXPECT_EQ(write_to_string([](OutputStream *o) { json_write_long(o, LONG_MIN); }),
              "-9223372036854775808");
    EXPECT_EQ(write_to_string([](OutputStream *o) { json_write_long(o, -42); }), "-42");
    EXPECT_EQ(write_to_string([](OutputStream *o) { json_write_ulong(o, ULONG_MAX); }),
              "18446744073709551615");
    EXPECT_EQ(write_to_string([](OutputStream *o) { json_write_uint64(o, 0); }), "0");
    EXPECT_EQ(write_to_string([](OutputStream *o) { json_write_int64(o, INT64_MIN); }),
              "-9223372036854775808");
    EXPECT_EQ(write_to_string([](OutputStream *o) { json_write_boolean(o, 7); }), "true");
    EXPECT_EQ(write_to_string([](OutputStream *o) { json_write_boolean(o, 0); }), "false");
}

// One table serves four readers. All accept 64 bits of magnitude and a minus sign, and the result
// wraps: 18446744073709551615 read as signed is -1, and -1 read as unsigned is ULONG_MAX. One more
// than ULONG_MAX is an error. Leading zeros are allowed, a plus sign is not.
TEST_F(JsonTest, IntegerReadersTable) {
    const struct {
        const char *text;
        int error;
        long as_long;
        unsigned long as_ulong;
        int next; // the value left in the stream
    } cases[] = {
        {" -42,", 0, -42, static_cast<unsigned long>(-42), ','},
        {"-1", 0, -1, ULONG_MAX, MARKER_EOS},
        {"18446744073709551615", 0, -1, ULONG_MAX, MARKER_EOS},
        {"-9223372036854775808", 0, LONG_MIN, 1UL << 63, MARKER_EOS},
        {"1.5", 0, 1, 1, '.'},
        {"0042]", 0, 42, 42, ']'},
        {"+1", ERR_JSON_SYNTAX, 0, 0, 0},
        {"-", ERR_JSON_SYNTAX, 0, 0, 0},
        {"null", ERR_JSON_SYNTAX, 0, 0, 0},
        {"", ERR_JSON_SYNTAX, 0, 0, 0},
        {"18446744073709551616", ERR_JSON_SYNTAX, 0, 0, 0}, // beyond 64 bits
        {"99999999999999999999999", ERR_JSON_SYNTAX, 0, 0, 0},
    };
    for (const auto &c : cases) {
        long l = 0;
        unsigned long u = 0;
        int64_t i64 = 0;
        uint64_t u64 = 0;
        int next = 0;
        EXPECT_EQ(read_text(c.text, [&](InputStream *inp) { l = json_read_long(inp); }), c.error)
            << c.text;
        EXPECT_EQ(read_text(c.text, [&](InputStream *inp) { i64 = json_read_int64(inp); }),
                  c.error);
        EXPECT_EQ(read_text(c.text, [&](InputStream *inp) { u64 = json_read_uint64(inp); }),
                  c.error);
        // This read also fetches the value after the number. For "1.5" the integer reader stops
        // after 1 and leaves the point in the stream.
        EXPECT_EQ(read_text(c.text,
                            [&](InputStream *inp) {
                                u = json_read_ulong(inp);
                                next = read_stream(inp);
                            }),
                  c.error);
        // After an error the reader has not returned a value, so the variables still hold their
        // initial zeros and there is nothing to compare.
        if (c.error != 0)
            continue;
        EXPECT_EQ(l, c.as_long) << c.text;
        EXPECT_EQ(i64, c.as_long) << c.text;
        EXPECT_EQ(u, c.as_ulong) << c.text;
        EXPECT_EQ(u64, c.as_ulong) << c.text;
        EXPECT_EQ(next, c.next) << c.text;
    }
}

// An error of -1 in the table means that only the base code is compared. That applies once the
// first letter has selected a word and the rest does not match, as in "tru"; a wrong first
// character gives the plain code.
TEST_F(JsonTest, BooleanReader) {
    const struct {
        const char *text;
        int error;
        int value;
    } cases[] = {{" true", 0, 1}, {"false", 0, 0},           {"tru", -1, 0},
                 {"fals", -1, 0}, {"1", ERR_JSON_SYNTAX, 0}, {"null", ERR_JSON_SYNTAX, 0}};
    for (const auto &c : cases) {
        // Starts at -1 so that a value never stored cannot be mistaken for false.
        int v = -1;
        int err = read_text(c.text, [&](InputStream *inp) { v = json_read_boolean(inp); });
        if (c.error < 0) {
            EXPECT_EQ(get_error_code(err), ERR_JSON_SYNTAX) << c.text;
        } else {
            EXPECT_EQ(err, c.error) << c.text;
            if (err == 0) {
                EXPECT_EQ(v, c.value) << c.text;
            }
        }
    }
}

// ---- Strings ----------------------------------------------------------------------------------

TEST_F(JsonTest, StringWriterEscapesTable) {
    const struct {
        std::string in;
        const char *out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"\x01\x7f", "\"\\u0001\\u007F\""},
        {"\t\b\f\n\r", "\"\\t\\b\\f\\n\\r\""},
        {"a/b", "\"a/b\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\x03", "\"\\u0003\""}, // the wire escape byte never goes out raw
        {"\x1f", "\"\\u001F\""},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""}, // UTF-8 passes
        {std::string("a\0b", 3), "\"a\\u0000b\""},
        {"", "\"\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(written_string(c.in), c.out) << c.out;
    // A null pointer is written as the JSON value null without quotes. For the length variant this
    // holds whatever the length is, here 3.
    EXPECT_EQ(write_to_string([](OutputStream *o) { json_write_string(o, nullptr); }), "null");
    EXPECT_EQ(write_to_string([](OutputStream *o) { json_write_string_len(o, nullptr, 3); }),
              "null");
    // Single characters are escaped as in strings but written without quotes. 0xE9 is negative
    // where char is signed, and must still not be treated as a control character.
    EXPECT_EQ(write_to_string([](OutputStream *o) {
                  json_write_char(o, '\n');
                  json_write_char(o, 'x');
                  json_write_char(o, '\x03');
                  json_write_char(o, static_cast<char>(0xE9));
              }),
              "\\nx\\u0003\xe9");
}

TEST_F(JsonTest, StringWriterOnSmallWindowNeverStoresEscapeByte) {
    std::string s;
    // Starts at 1 and covers each other byte value, so all escape forms and all bytes that pass
    // unchanged meet the window edges.
    for (int c = 1; c < 256; c++)
        s.push_back(static_cast<char>(c));
    for (size_t window : {0, 1, 3, 8}) {
        RecordingOutput rec(window);
        json_write_string_len(&rec.out, s.data(), s.size());
        std::string text = rec.text();
        EXPECT_EQ(text, written_string(s)) << "window " << window;
        EXPECT_EQ(text.find('\x03'), std::string::npos);
    }
}

TEST_F(JsonTest, StringReaderEscapesTable) {
    const struct {
        const char *text;
        std::string value;
    } cases[] = {
        {"\"\\u00e9\"", "\xc3\xa9"},
        {"\"\\u20AC\"", "\xe2\x82\xac"},
        {"\"\\u0041\\u007f\"", "A\x7f"},
        {"\"\\ud83d\"", "\xed\xa0\xbd"}, // a lone surrogate is stored as three bytes
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
        {"  \"x y\"", "x y"},
        {"\"\"", ""},
    };
    for (const auto &c : cases) {
        char *s = nullptr;
        ASSERT_EQ(read_text(c.text, [&](InputStream *inp) { s = json_read_alloc_string(inp); }), 0)
            << c.text;
        EXPECT_EQ(std::string(s), c.value) << c.text;
        // The reader hands over an allocated string, which the caller has to free.
        loc_free(s);
    }
}

TEST_F(JsonTest, StringReaderErrorsTable) {
    const struct {
        // Stream values are held as int because the end markers lie outside the byte range and
        // could not be placed in a string.
        std::vector<int> values;
        int error; // exact code; -1: a slot whose base code is ERR_JSON_SYNTAX
    } cases[] = {
        {values_of("\"\\x\""), ERR_JSON_SYNTAX},
        {values_of("\"\\u12G4\""), ERR_JSON_SYNTAX},
        {values_of("\"abc"), ERR_JSON_SYNTAX},                // EOS inside
        {{'"', 'a', MARKER_EOM, '"'}, ERR_JSON_SYNTAX},       // EOM inside
        {{'"', '\\', MARKER_EOM}, ERR_JSON_SYNTAX},           // EOM after a backslash
        {{'"', '\\', 'u', '1', MARKER_EOM}, ERR_JSON_SYNTAX}, // EOM inside \u
        {{'"', 'a', 0, 'b', '"'}, ERR_JSON_SYNTAX},           // the end-of-argument byte inside
        {values_of("abc"), ERR_PROTOCOL},
        {values_of("123"), ERR_PROTOCOL},
        {values_of("nul"), -1},
        {values_of("nulx"), -1},
    };
    for (const auto &c : cases) {
        // Every case runs with one value per chunk and with all values in one chunk, so an error
        // is the same whether or not it falls on a chunk edge.
        for (size_t chunk : {1, 64}) {
            ChunkedInput in(c.values, chunk);
            char buf[16];
            int err = trapped([&] { json_read_string(&in.inp, buf, sizeof(buf)); });
            // Words that start like null but go on differently carry a message, so their error
            // number is compared by base code. Text that is not a string at all gives ERR_PROTOCOL
            // directly.
            if (c.error < 0) {
                EXPECT_EQ(get_error_code(err), ERR_JSON_SYNTAX);
            } else {
                EXPECT_EQ(err, c.error);
            }
        }
    }
}

TEST_F(JsonTest, ReadStringTruncatesAndReportsFullLength) {
    std::string body(300, 'q');
    // A buffer of 256 bytes holds 255 characters and the terminator. The E at index 254 must
    // therefore be the last one kept, and the X after it the first one dropped.
    body[254] = 'E';
    body[255] = 'X';
    char buf[256];
    int len = 0;
    ASSERT_EQ(read_text("\"" + body + "\"",
                        [&](InputStream *inp) { len = json_read_string(inp, buf, sizeof(buf)); }),
              0);
    // The result is the full length, not the stored one, so a caller can detect a cut string by a
    // length that is not below the buffer size.
    EXPECT_EQ(len, 300);
    EXPECT_EQ(strlen(buf), 255u);
    EXPECT_EQ(buf[254], 'E');

    // A buffer of one byte has room for the terminator only, yet the length is still reported.
    char one[1];
    ASSERT_EQ(read_text("\"abc\"", [&](InputStream *inp) { len = json_read_string(inp, one, 1); }),
              0);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(one[0], 0);

    // Null is told apart from an empty string by the length -1. The buffer is still terminated, so
    // it can be used without checking.
    ASSERT_EQ(read_text("null", [&](InputStream *inp) { len = json_read_string(inp, buf, 8); }), 0);
    EXPECT_EQ(len, -1);
    EXPECT_EQ(buf[0], 0);
    // The pointer starts with a value that is not null, so the check passes only if the reader
    // really returned null.
    char *s = reinterpret_cast<char *>(1);
    ASSERT_EQ(read_text(" null", [&](InputStream *inp) { s = json_read_alloc_string(inp); }), 0);
    EXPECT_EQ(s, nullptr);
}

// Writes a string and reads it back. The 40 repetitions give 10200 bytes before escaping, more
// than the largest chunk of 4096, so all chunk sizes split the text. Zero is left out because the
// result is compared as a C string.
TEST_F(JsonTest, EveryByteRoundTripsAcrossWindowEdges) {
    std::string s;
    for (int rep = 0; rep < 40; rep++) {
        for (int c = 1; c < 256; c++)
            s.push_back(static_cast<char>(c));
    }
    std::string text = written_string(s);
    // Chunks of 1, 2 and 7 cut the escape sequences at shifting places, while 4096 mostly lets
    // runs of characters be read within one chunk.
    for (size_t chunk : {1, 2, 7, 4096}) {
        ChunkedInput in(values_of(text), chunk);
        char *got = nullptr;
        ASSERT_EQ(trapped([&] { got = json_read_alloc_string(&in.inp); }), 0);
        EXPECT_EQ(std::string(got), s) << "chunk " << chunk;
        loc_free(got);
    }
}

// ---- Punctuation, objects and arrays ----------------------------------------------------------

TEST_F(JsonTest, TestCharMessagesAndWhiteSpace) {
    // White space is skipped when punctuation or the end of the argument is expected, but not when
    // a letter or an end marker is. In the messages printable characters are quoted, other bytes
    // are shown in octal, such as \377 for 255, and 0 and the markers have names in angle
    // brackets.
    const struct {
        std::vector<int> values;
        int expected;
        const char *message; // NULL: must pass
    } cases[] = {
        {values_of("  \t\n"), 0, "Expected <eoa>, got <eos>. JSON syntax error"},
        {{' ', ' ', 0}, 0, nullptr},
        {values_of(" }"), 0, "Expected <eoa>, got '}'. JSON syntax error"},
        {values_of(" :"), ':', nullptr},
        {values_of(" x"), 'x', "Expected 'x', got ' '. JSON syntax error"}, // letters skip nothing
        {{MARKER_EOM}, ',', "Expected ',', got <eom>. JSON syntax error"},
        {{1}, ']', "Expected ']', got '\\001'. JSON syntax error"},
        {{0xFF}, '{', "Expected '{', got '\\377'. JSON syntax error"},
        {{MARKER_EOM}, MARKER_EOM, nullptr},
        {{'a'}, MARKER_EOM, "Expected <eom>, got 'a'. JSON syntax error"},
    };
    for (const auto &c : cases) {
        ChunkedInput in(c.values, 4);
        int err = trapped([&] { json_test_char(&in.inp, c.expected); });
        // Cases without a message must pass. The others are compared by full text, since the base
        // code is the same for all of them.
        if (c.message == nullptr) {
            EXPECT_EQ(err, 0);
            continue;
        }
        EXPECT_EQ(get_error_code(err), ERR_JSON_SYNTAX) << c.message;
        EXPECT_STREQ(errno_to_str(err), c.message);
    }
}

namespace {
// Called once for each member after its name and the colon. It has to read exactly one value,
// because the struct reader expects a comma or the closing brace next. The map key is a copy of
// the name.
void collect_member(InputStream *inp, const char *name, void *arg) {
    (*static_cast<std::map<std::string, long> *>(arg))[name] = json_read_long(inp);
}
// The counterpart for arrays: it reads exactly one element and leaves the comma or bracket to the
// array reader.
void collect_element(InputStream *inp, void *arg) {
    static_cast<std::vector<long> *>(arg)->push_back(json_read_long(inp));
}
} // namespace

TEST_F(JsonTest, StructAndArrayReaders) {
    std::map<std::string, long> m;
    int r = -1;
    ASSERT_EQ(read_text(" { \"a\" : 1 ,\"b\":-2 } ",
                        [&](InputStream *inp) { r = json_read_struct(inp, collect_member, &m); }),
              0);
    // The result is 1 for an object or array that was present, even an empty one, and 0 for null,
    // in which case the callback is not run.
    EXPECT_EQ(r, 1);
    EXPECT_EQ(m, (std::map<std::string, long>{{"a", 1}, {"b", -2}}));

    m.clear();
    ASSERT_EQ(
        read_text("{ }", [&](InputStream *inp) { r = json_read_struct(inp, collect_member, &m); }),
        0);
    EXPECT_EQ(r, 1);
    EXPECT_TRUE(m.empty());
    ASSERT_EQ(
        read_text("null", [&](InputStream *inp) { r = json_read_struct(inp, collect_member, &m); }),
        0);
    EXPECT_EQ(r, 0);

    // A member name longer than 255 bytes is cut.
    std::string long_name(400, 'n');
    ASSERT_EQ(read_text("{\"" + long_name + "\":5}",
                        [&](InputStream *inp) { json_read_struct(inp, collect_member, &m); }),
              0);
    EXPECT_EQ(m.count(std::string(255, 'n')), 1u);

    std::vector<long> v;
    ASSERT_EQ(read_text("[1, 2 ,3]",
                        [&](InputStream *inp) { r = json_read_array(inp, collect_element, &v); }),
              0);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(v, (std::vector<long>{1, 2, 3}));
    ASSERT_EQ(
        read_text("[ ]", [&](InputStream *inp) { r = json_read_array(inp, collect_element, &v); }),
        0);
    ASSERT_EQ(
        read_text("null", [&](InputStream *inp) { r = json_read_array(inp, collect_element, &v); }),
        0);
    EXPECT_EQ(r, 0);
}

// A value of the wrong kind gives ERR_PROTOCOL, and so does a member name that is not a string.
// After a value without a comma the readers expect the closing bracket, so a missing comma is
// reported as "Expected '}'" or "Expected ']'".
TEST_F(JsonTest, StructAndArrayErrors) {
    const struct {
        const char *text;
        bool array;
        int error;           // exact code, or 0 when the message decides
        const char *message; // the slot text
    } cases[] = {
        {"[1]", false, ERR_PROTOCOL, nullptr},
        {"{\"a\":1}", true, ERR_PROTOCOL, nullptr},
        {"{\"a\":1 \"b\":2}", false, 0, "Expected '}', got '\"'. JSON syntax error"},
        {"{\"a\" 1}", false, 0, "Expected ':', got '1'. JSON syntax error"},
        {"[1 2]", true, 0, "Expected ']', got '2'. JSON syntax error"},
        {"[1,", true, ERR_JSON_SYNTAX, nullptr},
        {"{1:2}", false, ERR_PROTOCOL, nullptr},
        {"{\"a\":1", false, 0, "Expected '}', got <eos>. JSON syntax error"},
    };
    for (const auto &c : cases) {
        // Both containers are new for each case, since elements in front of the error may already
        // have been stored.
        std::map<std::string, long> m;
        std::vector<long> v;
        int err = read_text(c.text, [&](InputStream *inp) {
            if (c.array) {
                json_read_array(inp, collect_element, &v);
            } else {
                json_read_struct(inp, collect_member, &m);
            }
        });
        if (c.message != nullptr) {
            EXPECT_EQ(get_error_code(err), ERR_JSON_SYNTAX) << c.text;
            EXPECT_STREQ(errno_to_str(err), c.message);
        } else {
            EXPECT_EQ(err, c.error) << c.text;
        }
    }
}

// The result is a table of strings that ends in a null pointer. A null element becomes an empty
// string, so that it cannot be taken for the end of the table.
TEST_F(JsonTest, StringArrayReader) {
    char **arr = nullptr;
    int cnt = -1;
    ASSERT_EQ(read_text("[\"a\", null ,\"bc\"]",
                        [&](InputStream *inp) { arr = json_read_alloc_string_array(inp, &cnt); }),
              0);
    ASSERT_EQ(cnt, 3);
    EXPECT_STREQ(arr[0], "a");
    EXPECT_STREQ(arr[1], "");
    EXPECT_STREQ(arr[2], "bc");
    EXPECT_EQ(arr[3], nullptr);
    // This is the only release: the strings are not freed one by one.
    loc_free(arr);

    ASSERT_EQ(
        read_text("null", [&](InputStream *inp) { arr = json_read_alloc_string_array(inp, &cnt); }),
        0);
    // Null and an empty array both set the count to 0 but differ in the result: null gives no
    // table, while the empty array gives one that holds just the terminator and still has to be
    // freed.
    EXPECT_EQ(arr, nullptr);
    EXPECT_EQ(cnt, 0);
    ASSERT_EQ(
        read_text("[]", [&](InputStream *inp) { arr = json_read_alloc_string_array(inp, &cnt); }),
        0);
    EXPECT_EQ(cnt, 0);
    EXPECT_EQ(arr[0], nullptr);
    loc_free(arr);

    // More elements than the first length table holds, and long strings.
    std::string text = "[";
    // The lengths run from 0 to 49 and the letter changes with the index, so a string stored in
    // the wrong slot is noticed. Element 75, for example, has 25 letters x.
    for (int i = 0; i < 700; i++)
        text += (i ? ",\"" : "\"") + std::string(i % 50, 'a' + i % 26) + "\"";
    text += "]";
    // The count may be omitted by passing a null pointer, and the table's end is then found by its
    // terminator.
    ASSERT_EQ(
        read_text(text,
                  [&](InputStream *inp) { arr = json_read_alloc_string_array(inp, nullptr); }),
        0);
    for (int i = 0; i < 700; i++)
        ASSERT_EQ(std::string(arr[i]), std::string(i % 50, 'a' + i % 26));
    EXPECT_EQ(arr[700], nullptr);
    loc_free(arr);

    // An element that is neither a string nor null is an error, as is an object in place of the
    // array.
    EXPECT_EQ(read_text("[1]", [&](InputStream *inp) { json_read_alloc_string_array(inp, &cnt); }),
              ERR_PROTOCOL);
    EXPECT_EQ(read_text("{}", [&](InputStream *inp) { json_read_alloc_string_array(inp, &cnt); }),
              ERR_PROTOCOL);
    int err = read_text("[\"a\" \"b\"]",
                        [&](InputStream *inp) { json_read_alloc_string_array(inp, &cnt); });
    EXPECT_EQ(get_error_code(err), ERR_JSON_SYNTAX);
}

// ---- Copying and skipping ---------------------------------------------------------------------

TEST_F(JsonTest, ReadObjectCopiesCompactText) {
    const struct {
        std::vector<int> values;
        const char *text;
    } cases[] = {
        {values_of("{ \"a\" : [ 1 , 2 ] , \"b\" : \"x y\" }"), "{\"a\":[1,2],\"b\":\"x y\"}"},
        {values_of(" [ ] "), "[]"},
        {values_of("{ }"), "{}"},
        {values_of("-1.5e+3"), "-1.5e+3"},
        {values_of("[true,false,null]"), "[true,false,null]"},
        {values_of("\"q\\\"\\\\\""), "\"q\\\"\\\\\""},
        {values_of("[(3)abc]"), "[\"YWJj\"]"}, // raw binary becomes base64
        {values_of("(0)"), "\"\""},
        {{'(', '2', ')', 0, 0xFF, ','}, "\"AP8=\""}, // raw bytes 0 and 255
    };
    for (const auto &c : cases) {
        // The chunk sizes cut tokens and raw binary data at different places, and the copy must
        // come out the same.
        for (size_t chunk : {1, 3, 1024}) {
            ChunkedInput in(c.values, chunk);
            char *s = nullptr;
            ASSERT_EQ(trapped([&] { s = json_read_object(&in.inp); }), 0) << c.text;
            EXPECT_STREQ(s, c.text);
            loc_free(s);
        }
    }
}

// A skip must end right after the value, or the caller would lose its place. The texts hold traps
// for that: a brace and an escaped quote inside strings, nested brackets, and raw bytes that must
// be counted rather than interpreted.
TEST_F(JsonTest, SkipConsumesExactlyOneValue) {
    const char *texts[] = {"{\"a\":[1,{\"b\":null}],\"c\":\"}\"}",
                           "\"a\\\"b\"",
                           "-12e5",
                           "true",
                           "(4)\x01\x02\x03\x04",
                           "[[[]]]"};
    for (const char *t : texts) {
        // The comma marks the place where the stream must stand afterwards. A blank is put on both
        // sides of the value, so white space is covered too.
        std::string text = std::string(" ") + t + " ,";
        int next = 0;
        ASSERT_EQ(read_text(text,
                            [&](InputStream *inp) {
                                json_skip_object(inp);
                                next = json_peek(inp);
                            }),
                  0)
            << t;
        EXPECT_EQ(next, ',') << t;
    }
}

// Malformed values from a peer: a clear error, never a crash, a hang or a swallowed marker.
TEST_F(JsonTest, SkipAndCopyErrorsTable) {
    std::vector<int> deep;
    for (int i = 0; i < JSON_MAX_DEPTH + 1; i++)
        deep.push_back('[');
    // Exactly JSON_MAX_DEPTH nested arrays, all closed again, must be accepted; this fixes the
    // limit from below.
    std::vector<int> ok_deep;
    for (int i = 0; i < JSON_MAX_DEPTH; i++)
        ok_deep.push_back('[');
    for (int i = 0; i < JSON_MAX_DEPTH; i++)
        ok_deep.push_back(']');
    // Without a depth limit, input like this could exhaust the stack of a parser that calls itself
    // for each level.
    std::vector<int> very_deep(200000, '{');
    const struct {
        std::vector<int> values;
        int error; // exact, or -1: a slot with base ERR_JSON_SYNTAX
    } cases[] = {
        {deep, ERR_JSON_SYNTAX},
        {very_deep, ERR_JSON_SYNTAX},
        {ok_deep, 0},
        {{'"', '\\', MARKER_EOM, '"'}, ERR_JSON_SYNTAX}, // a backslash does not swallow EOM
        {{'"', 'a', MARKER_EOS}, ERR_JSON_SYNTAX},
        {{'"', 'a', 0, 'b', '"'}, ERR_JSON_SYNTAX}, // a copy would be cut at the zero
        {{'"', '\\', 0, '"'}, ERR_JSON_SYNTAX},
        {{MARKER_EOM}, ERR_JSON_SYNTAX},
        {{'(', '5', ')', 'a', 'b', MARKER_EOM, 'c', 'd', 'e'}, ERR_JSON_SYNTAX}, // short raw value
        {values_of("(-1)"), ERR_JSON_SYNTAX},
        {values_of("()"), ERR_JSON_SYNTAX},
        {values_of("(99999999999999999999)"), ERR_JSON_SYNTAX},
        {values_of("(3x"), -1},
        {values_of("[1,]"), ERR_JSON_SYNTAX},
        {values_of("[1 2]"), -1},
        {values_of("{\"a\" 1}"), -1},
        {values_of("tx"), -1},
        {values_of("x"), ERR_JSON_SYNTAX},
        {values_of("}"), ERR_JSON_SYNTAX},
    };
    for (const auto &c : cases) {
        // Skipping and copying run on the same cases and must accept and reject the same input.
        // For the raw value of 5 bytes, the end marker after two of them has to be reported, not
        // counted as data.
        for (bool copy : {false, true}) {
            ChunkedInput in(c.values, 5);
            int err = trapped([&] {
                if (copy) {
                    // Reached by loc_free only when the copy succeeds; after an error there is no
                    // result to free.
                    loc_free(json_read_object(&in.inp));
                } else {
                    json_skip_object(&in.inp);
                }
            });
            if (c.error < 0) {
                EXPECT_EQ(get_error_code(err), ERR_JSON_SYNTAX);
            } else {
                EXPECT_EQ(err, c.error) << "case of " << c.values.size() << " values";
            }
        }
    }
}

// ---- Compatibility of the writer's output -----------------------------------------------------

TEST_F(JsonTest, WriterOutputParsesWithPython) {
    std::string all_controls;
    // Zero is included, so this string can only be written by the variant that takes a length.
    for (int c = 0; c < 32; c++)
        all_controls.push_back(static_cast<char>(c));
    all_controls += "\x7f\"\\/ caf\xc3\xa9 \xe2\x82\xac";
    // The program refers to these values by position: entries 11 and 12, infinity and NaN, must
    // arrive as null, and the two integers and two booleans written after them follow as entries
    // 13 to 16.
    const double doubles[] = {
        0,       -0.0,  1,       100,      0.1,         -2.5, 1.0 / 3, 4.9406564584124654e-324,
        DBL_MAX, 1e300, -1e-300, HUGE_VAL, std::nan("")};
    // The writers produce single values only, so braces, colons and commas are written by hand.
    std::string doc = write_to_string([&](OutputStream *out) {
        write_stream(out, '{');
        json_write_string(out, "strings");
        write_stream(out, ':');
        write_stream(out, '[');
        json_write_string_len(out, all_controls.data(), all_controls.size());
        write_stream(out, ',');
        json_write_string(out, nullptr);
        write_stream(out, ',');
        json_write_string(out, "");
        write_stream(out, ']');
        write_stream(out, ',');
        json_write_string(out, "numbers");
        write_stream(out, ':');
        write_stream(out, '[');
        // A comma after every number is right here, because LONG_MIN always follows the last of
        // them.
        for (double d : doubles) {
            json_write_double(out, d);
            write_stream(out, ',');
        }
        json_write_long(out, LONG_MIN);
        write_stream(out, ',');
        json_write_uint64(out, UINT64_MAX);
        write_stream(out, ',');
        json_write_boolean(out, 1);
        write_stream(out, ',');
        json_write_boolean(out, 0);
        write_stream(out, ']');
        write_stream(out, ',');
        json_write_string(out, "binary");
        write_stream(out, ':');
        // The data begins with a zero byte, so the length must be given. It is written as a base64
        // string, which the program decodes and compares byte by byte.
        json_write_binary(out, "\x00\x01\x02\x03\xff", 5);
        write_stream(out, '}');
    });
    // The program checks the decoded values too, so a wrong escape cannot pass as valid text.
    std::string program =
        "import json,sys\n"
        "d=json.load(sys.stdin)\n"
        "s=d[\"strings\"][0]\n"
        "assert s==\"\".join(chr(c) for c in range(32))+\"\\x7f\\\"\\\\/ caf\\u00e9 \\u20ac\", "
        "repr(s)\n"
        "assert d[\"strings\"][1] is None\n"
        "n=d[\"numbers\"]\n"
        "assert n[0]==0 and n[1]==0 and n[2]==1 and n[3]==100 and n[4]==0.1, n\n"
        "assert n[11] is None and n[12] is None and n[13]==-2**63 and n[14]==2**64-1, n\n"
        "assert n[15] is True and n[16] is False\n"
        "import base64\n"
        "assert base64.b64decode(d[\"binary\"])==bytes([0,1,2,3,255])\n";
    // A parse error or a failed assertion ends the program with a nonzero status, and the document
    // is then printed for diagnosis.
    EXPECT_EQ(run_python(program, doc), 0) << doc;
}
