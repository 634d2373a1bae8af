// Binary values in JSON and the base64 coder; coreutils base64 is the oracle.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <random>
#include <unistd.h>

#include "framework/base64.h"
#include "framework/json.h"
#include "stream_test_support.h"

using namespace stream_test;

namespace {

// Checks the JSON binary writer and reader in both forms a value can take: a quoted base64 string,
// or, for non-empty data under zero copy, a decimal count in parentheses followed by the raw
// bytes. Writers run into a RecordingOutput whose text is compared, and readers run over a
// ChunkedInput that serves the input in windows of a chosen size, so groups get cut at window
// edges. Raised errors pass through trapped, which turns them into a code, 0 for success. One test
// holds binary_text to the coreutils output, and others then use it as the expected text for
// incremental writes and file splices.
class Base64Test : public DispatchThreadTest {};

// The same n and seed give the same bytes on every run, so a failing size can be reproduced.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, 0);
    for (char &c : s)
        c = static_cast<char>(rng());
    return s;
}

// A temporary file holding data; removed with the object.
struct TempFile {
    std::string path;
    int fd = -1;
    explicit TempFile(const std::string &data) {
        char name[] = "/tmp/qrx-b64-XXXXXX";
        fd = mkostemp(name, O_CLOEXEC);
        // mkostemp replaces the X's in name with the real suffix, so the path can only be copied
        // after the call.
        path = name;
        if (fd >= 0 && !data.empty()) {
            ssize_t n = write(fd, data.data(), data.size());
            (void)n;
        }
        // Writing leaves the file position at the end; without the rewind, a reader that starts
        // from the position would find nothing.
        lseek(fd, 0, SEEK_SET);
    }
    ~TempFile() {
        close(fd);
        unlink(path.c_str());
    }
};

std::string coreutils_base64(const std::string &data) {
    // The command opens the file by its path, so f has to outlive the pclose below.
    TempFile f(data);
    // With -w0 the output has no line breaks and can be compared directly with the text between
    // the JSON quotation marks.
    std::string cmd = "base64 -w0 " + f.path;
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

std::string binary_text(const std::string &data, int zero_copy = 0) {
    RecordingOutput rec(8, zero_copy);
    json_write_binary(&rec.out, data.data(), data.size());
    return rec.text();
}

// Reads one binary value from values with windows of `chunk` bytes; error code or 0.
int read_binary(const std::vector<int> &values, size_t chunk, std::string *data) {
    ChunkedInput in(values, chunk);
    return trapped([&] {
        // A null pointer from the reader is stored as "<null>", which keeps JSON null apart from
        // an empty value. When an error is raised, the assignment is skipped and *data keeps its
        // old content.
        size_t size = 0;
        char *p = json_read_alloc_binary(&in.inp, &size);
        *data = p != nullptr ? std::string(p, size) : std::string("<null>");
        loc_free(p);
    });
}

} // namespace

TEST_F(Base64Test, EncodingMatchesCoreutils) {
    std::vector<size_t> sizes;
    // Consecutive sizes cover each remainder modulo 3, and so no padding, one and two padding
    // characters. The larger sizes add 192 bytes, which encode to exactly 256 characters, with a
    // neighbour on either side.
    for (size_t n = 0; n <= 70; n++)
        sizes.push_back(n);
    for (size_t n : {191, 192, 193, 1000, 65537})
        sizes.push_back(n);
    for (size_t n : sizes) {
        std::string data = random_bytes(n, static_cast<unsigned>(n));
        std::string want = coreutils_base64(data);
        std::string got = write_to_string([&](OutputStream *out) {
            // Each started group of three bytes gives four characters: n = 4 gives (4 + 2) / 3 = 2
            // groups, so 8 characters, and n = 0 gives 0.
            EXPECT_EQ(write_base64(out, data.data(), data.size()), 4 * ((n + 2) / 3));
        });
        ASSERT_EQ(got, want) << "size " << n;
        ASSERT_EQ(binary_text(data), "\"" + want + "\"") << "size " << n;

        // And the oracle's text decodes back, across window edges.
        for (size_t chunk : {1, 5, 4096}) {
            std::string back;
            ASSERT_EQ(read_binary(values_of("\"" + want + "\""), chunk, &back), 0);
            ASSERT_EQ(back, data) << "size " << n << " chunk " << chunk;
        }
    }
}

TEST_F(Base64Test, WriterForms) {
    EXPECT_EQ(binary_text("", 1), "\"\"") << "an empty value stays base64 under zero copy";
    // "abc" fills the group YWJj; the single byte "d" left over becomes ZA==.
    EXPECT_EQ(binary_text("abcd"), "\"YWJjZA==\"");
    RecordingOutput null_out(8, 1);
    json_write_binary(&null_out.out, nullptr, 5);
    EXPECT_EQ(null_out.text(), "null");

    RecordingOutput raw(8, 1);
    json_write_binary(&raw.out, "0123456789", 10);
    EXPECT_EQ(raw.text(), "(10)0123456789");
    ASSERT_FALSE(raw.block_sizes.empty());
    EXPECT_EQ(raw.block_sizes.back(), 10u) << "the payload goes to write_block in one piece";
}

TEST_F(Base64Test, IncrementalWritesMatchOneWrite) {
    const std::string data = random_bytes(40, 7);
    // No split adds up to more than the 40 bytes of data. Most cut 5 bytes, one full group and two
    // bytes over, at different places: in {2, 2, 1} the second write finishes the first group and
    // leaves one byte to carry into the third. Zero-length writes must change nothing.
    const std::vector<std::vector<size_t>> splits = {
        {5}, {1, 1, 3}, {2, 2, 1}, {0, 1, 0, 4}, {1, 1, 1, 1, 1}, {4, 1}, {40}, {13, 0, 27}};
    for (int zero_copy : {0, 1}) {
        for (const auto &split : splits) {
            size_t total = 0;
            for (size_t n : split)
                total += n;
            std::string part = data.substr(0, total);
            RecordingOutput rec(3, zero_copy);
            JsonWriteBinaryState st;
            // The total is announced before any data because the raw form puts the count in front
            // of the bytes; the pieces that follow add up to exactly this number.
            json_write_binary_start(&st, &rec.out, total);
            size_t at = 0;
            for (size_t n : split) {
                json_write_binary_data(&st, data.data() + at, n);
                at += n;
            }
            json_write_binary_end(&st);
            EXPECT_EQ(rec.text(), binary_text(part, zero_copy)) << total << " bytes";
        }
    }
}

TEST_F(Base64Test, ReaderFormsAndPieces) {
    std::string got;
    ASSERT_EQ(read_binary({'(', '3', ')', 'a', 0, 0xFF, ','}, 2, &got), 0);
    // The explicit length is needed because the value contains a zero byte, which would otherwise
    // end the literal. The count alone ends a raw value, so 0 and 0xFF are plain data.
    EXPECT_EQ(got, std::string("a\0\xff", 3));
    ASSERT_EQ(read_binary(values_of(" null"), 4, &got), 0);
    EXPECT_EQ(got, "<null>");
    ASSERT_EQ(read_binary(values_of("\"\""), 4, &got), 0);
    EXPECT_EQ(got, "");
    ASSERT_EQ(read_binary(values_of("(0)"), 4, &got), 0);
    EXPECT_EQ(got, "");

    // Small reads hand out the pending bytes of a group first.
    const std::string data = random_bytes(31, 3);
    // Pieces of 1 and 2 are smaller than a decoded group of three, while 4 and 5 take one group
    // and part of the next. The 31 bytes are ten groups and a single byte, so the padded end is
    // read too. No piece may exceed the 8 bytes of buf.
    for (size_t piece : {1, 2, 4, 5}) {
        for (const std::string &text : {binary_text(data), "(31)" + data}) {
            ChunkedInput in(values_of(text), 3);
            std::string out;
            ASSERT_EQ(trapped([&] {
                          JsonReadBinaryState st;
                          json_read_binary_start(&st, &in.inp);
                          char buf[8];
                          size_t n;
                          while ((n = json_read_binary_data(&st, buf, piece)) > 0)
                              out.append(buf, n);
                          EXPECT_EQ(st.size_done, data.size());
                          json_read_binary_end(&st);
                      }),
                      0);
            EXPECT_EQ(out, data) << "piece " << piece;
        }
    }
}

// Bad input from a peer: each form raises its code, and no marker passes as data.
TEST_F(Base64Test, ReaderErrorsTable) {
    const struct {
        // Held as ints so that a case can place MARKER_EOM or MARKER_EOS among ordinary byte
        // values.
        std::vector<int> values;
        int error; // exact, or -1: a slot with base ERR_JSON_SYNTAX
    } cases[] = {
        {values_of("\"Q!==\""), ERR_BASE64}, // second place outside the alphabet
        {values_of("\"QUJ!\""), ERR_BASE64}, // fourth place checked too
        {values_of("\"QU!D\""), ERR_BASE64},
        {values_of("\"QQ=x\""), ERR_BASE64},            // padding must be complete
        {{'"', 'Q', 'Q', '=', MARKER_EOM}, ERR_BASE64}, // the marker is not swallowed
        {{'"', 'Q', 'U', 'J', MARKER_EOM}, ERR_BASE64},
        {{'"', 'Q', MARKER_EOS}, ERR_BASE64},
        {values_of("\"QUJD"), -1}, // no closing quotation mark
        {values_of("\"QUJD=\""), -1},
        {{'(', '5', ')', 'a', 'b', MARKER_EOM, 'c', 'd', 'e'}, ERR_JSON_SYNTAX}, // short raw
        {{'(', '2', ')', 'a', MARKER_EOS}, ERR_JSON_SYNTAX},
        {values_of("(-1)"), ERR_JSON_SYNTAX}, // no sign in the count
        {values_of("( 1)x"), ERR_JSON_SYNTAX},
        {values_of("(99999999999999999999)"), ERR_JSON_SYNTAX},
        {values_of("(1x"), -1},
        {values_of("[1]"), ERR_JSON_SYNTAX},
        {values_of("nil"), -1},
        {{MARKER_EOM}, ERR_JSON_SYNTAX},
    };
    for (const auto &c : cases) {
        // One byte per window puts an edge between every two values, while 64 holds even the
        // longest case, 22 characters, in a single window. The error must not depend on where the
        // edges fall.
        for (size_t chunk : {1, 4, 64}) {
            std::string got;
            int err = read_binary(c.values, chunk, &got);
            if (c.error < 0) {
                EXPECT_EQ(get_error_code(err), ERR_JSON_SYNTAX) << got;
            } else {
                EXPECT_EQ(err, c.error) << "chunk " << chunk;
            }
        }
    }
}

TEST_F(Base64Test, EndRejectsPendingAndUnreadBytes) {
    // Reads one byte of the value, then ends it.
    auto end_after_one_byte = [](const std::string &text) {
        // Gives the error code of the whole sequence, 0 if ending the value was accepted.
        return read_text(text, [](InputStream *inp) {
            JsonReadBinaryState st;
            json_read_binary_start(&st, inp);
            char c;
            json_read_binary_data(&st, &c, 1);
            json_read_binary_end(&st);
        });
    };
    // Three bytes decoded, one handed out: two are still pending.
    EXPECT_EQ(end_after_one_byte("\"QUJD\""), ERR_JSON_SYNTAX);
    // A raw value ended before its announced count was read.
    EXPECT_EQ(end_after_one_byte("(3)abc"), ERR_JSON_SYNTAX);
    // The single announced byte has been read, so nothing is left over and the end succeeds.
    EXPECT_EQ(end_after_one_byte("(1)a"), 0);
}

TEST_F(Base64Test, SpliceFileAsBase64AndRaw) {
    const std::string data = random_bytes(10000, 11);
    TempFile f(data);
    for (int zero_copy : {0, 1}) {
        // From an offset, which advances.
        RecordingOutput rec(8, zero_copy);
        // The offset is both input and output: it starts at 100 and, after 5000 bytes, must stand
        // at 5100.
        int64_t offset = 100;
        ASSERT_EQ(trapped([&] { json_splice_binary_offset(&rec.out, f.fd, 5000, &offset); }), 0);
        EXPECT_EQ(offset, 5100);
        EXPECT_EQ(rec.text(), binary_text(data.substr(100, 5000), zero_copy));

        // From the file's position.
        lseek(f.fd, 9000, SEEK_SET);
        RecordingOutput cur(8, zero_copy);
        // Starting at 9000, the 1000 bytes reach exactly the end of the 10000-byte file, so the
        // expected payload is everything from there on.
        ASSERT_EQ(trapped([&] { json_splice_binary(&cur.out, f.fd, 1000); }), 0);
        EXPECT_EQ(cur.text(), binary_text(data.substr(9000), zero_copy));
    }
}

TEST_F(Base64Test, SpliceErrorsKeepWhatWasWritten) {
    const std::string data = random_bytes(5000, 5);
    TempFile f(data);
    for (int zero_copy : {0, 1}) {
        RecordingOutput rec(8, zero_copy);
        int64_t offset = 0;
        // The file is 1000 bytes shorter than the requested count, so the splice runs into the end
        // of the file. The offset still reports the 5000 bytes that were read.
        EXPECT_EQ(trapped([&] { json_splice_binary_offset(&rec.out, f.fd, 6000, &offset); }),
                  ERR_EOF);
        EXPECT_EQ(offset, 5000);
        std::string text = rec.text();
        if (zero_copy) {
            // The count goes out before the file's bytes, so the text announces 6000 although only
            // 5000 follow.
            EXPECT_EQ(text, "(6000)" + data);
        } else {
            // Every complete group read so far is on the stream.
            std::string full = binary_text(data);
            // The 5000 bytes are 1666 full groups and two bytes over. The complete text has 1 +
            // 1667 * 4 + 1 = 6670 characters, and the opening mark with the full groups makes
            // 6665, which satisfies the lower bound of 6662.
            EXPECT_EQ(text, full.substr(0, text.size()));
            EXPECT_GE(text.size(), full.size() - 8);
        }
        RecordingOutput bad(8, zero_copy);
        // A descriptor of -1 makes the system call fail, and its errno value arrives unchanged as
        // the error code in both forms.
        EXPECT_EQ(trapped([&] { json_splice_binary(&bad.out, -1, 10); }), EBADF);
    }
}
