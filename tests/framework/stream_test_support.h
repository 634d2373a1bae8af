// Small streams and helpers shared by the stream, JSON, base64 and error-report tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "framework/errors.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/streams.h"
#include "framework/trap.h"
#include "tests/support/test_streams.h"

namespace stream_test {

// The JSON and error modules belong to the dispatch thread: the test thread becomes that thread.
class DispatchThreadTest : public ::testing::Test {
  protected:
    void SetUp() override { ini_events_queue(); }
};

// ChunkedInput and write_to_string come from tests/support/test_streams.h.

inline std::vector<int> values_of(const std::string &text) {
    std::vector<int> v;
    for (unsigned char c : text)
        v.push_back(c);
    return v;
}

// An output stream with a small window; records every value that reaches `write` and every
// block, and collects all bytes in order (markers as -1/-2 entries of `values`).
struct RecordingOutput {
    OutputStream out{};
    unsigned char win[8];
    size_t window;
    std::vector<int> values;    // everything in stream order
    std::vector<int> via_write; // values handed to write()
    size_t blocks = 0;
    std::vector<size_t> block_sizes;

    explicit RecordingOutput(size_t window_size, int zero_copy = 0) : window(window_size) {
        out.supports_zero_copy = zero_copy;
        out.write = [](OutputStream *s, int v) {
            RecordingOutput *r = self(s);
            r->drain();
            r->values.push_back(v);
            r->via_write.push_back(v);
        };
        out.write_block = [](OutputStream *s, const char *b, size_t n) {
            RecordingOutput *r = self(s);
            r->drain();
            r->blocks++;
            r->block_sizes.push_back(n);
            for (size_t i = 0; i < n; i++)
                r->values.push_back(static_cast<unsigned char>(b[i]));
        };
        // Moves at most 7 bytes per call, so callers must loop.
        out.splice_block = [](OutputStream *s, int fd, size_t size, off_t *offset) -> ssize_t {
            RecordingOutput *r = self(s);
            r->drain();
            char b[7];
            size_t n = size < sizeof(b) ? size : sizeof(b);
            ssize_t got = offset != nullptr ? pread(fd, b, n, *offset) : read(fd, b, n);
            if (got <= 0)
                return got;
            if (offset != nullptr)
                *offset += got;
            for (ssize_t i = 0; i < got; i++)
                r->values.push_back(static_cast<unsigned char>(b[i]));
            return got;
        };
        reset_window();
    }
    static RecordingOutput *self(OutputStream *s) { return reinterpret_cast<RecordingOutput *>(s); }
    void reset_window() {
        out.cur = window > 0 ? win : nullptr;
        out.end = window > 0 ? win + window : nullptr;
    }
    // Moves the bytes stored in the window into `values`.
    void drain() {
        if (out.cur == nullptr)
            return;
        for (unsigned char *p = win; p < out.cur; p++)
            values.push_back(*p);
        reset_window();
    }
    std::string text() {
        drain();
        std::string s;
        for (int v : values)
            s.push_back(static_cast<char>(v));
        return s;
    }
};
static_assert(offsetof(RecordingOutput, out) == 0);

// Runs f() under a trap: 0 when it completed, else the raised code.
template <typename F> int trapped(F &&f) {
    Trap trap{};
    return trap_run(&trap, [&] { f(); }) ? 0 : trap.error;
}

// Runs f(inp) over text under a trap; returns the raised code or 0.
template <typename F> int read_text(const std::string &text, F &&f) {
    ByteArrayInputStream buf;
    InputStream *inp = create_byte_array_input_stream(&buf, text.data(), text.size());
    return trapped([&] { f(inp); });
}

// Feeds text to a python3 program on standard input; returns its exit status.
inline int run_python(const std::string &program, const std::string &input) {
    std::string cmd = "python3 -c '" + program + "'";
    FILE *p = popen(cmd.c_str(), "w");
    if (p == nullptr)
        return -1;
    fwrite(input.data(), 1, input.size(), p);
    return pclose(p);
}

} // namespace stream_test
