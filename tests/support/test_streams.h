// Streams for tests and fuzz targets: an input stream that shows its values through small
// windows, and the bytes a writer puts on a byte-array stream.
//
// Header only, on framework/ alone (no test framework), so fuzz targets can use it too.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "framework/myalloc.h"
#include "framework/streams.h"

namespace stream_test {

// An input stream over values (bytes and markers) that shows at most `chunk` bytes per window,
// so readers cross window edges and meet markers through `read` and `peek`.
struct ChunkedInput {
    InputStream inp{};
    std::vector<int> values;
    size_t pos = 0; // next value not yet in a window
    size_t chunk;
    std::vector<unsigned char> win;

    ChunkedInput(std::vector<int> v, size_t chunk_size) : values(std::move(v)), chunk(chunk_size) {
        inp.read = [](InputStream *s) { return self(s)->next(true); };
        inp.peek = [](InputStream *s) { return self(s)->next(false); };
    }
    static ChunkedInput *self(InputStream *s) { return reinterpret_cast<ChunkedInput *>(s); }
    int next(bool consume) {
        if (pos >= values.size())
            return MARKER_EOS;
        if (values[pos] < 0)
            return consume ? values[pos++] : values[pos];
        win.clear();
        while (pos < values.size() && values[pos] >= 0 && win.size() < chunk) {
            win.push_back(static_cast<unsigned char>(values[pos++]));
        }
        inp.cur = win.data();
        inp.end = win.data() + win.size();
        return consume ? *inp.cur++ : *inp.cur;
    }
};
static_assert(offsetof(ChunkedInput, inp) == 0);

// Runs f(out) on a byte-array stream and returns the bytes written.
template <typename F> std::string write_to_string(F &&f) {
    ByteArrayOutputStream buf;
    OutputStream *out = create_byte_array_output_stream(&buf);
    f(out);
    char *data = nullptr;
    size_t size = 0;
    get_byte_array_output_stream_data(&buf, &data, &size);
    std::string s(data, size);
    loc_free(data);
    return s;
}

} // namespace stream_test
