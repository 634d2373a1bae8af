// The input stream of the JSON and error-report fuzz targets: fuzz bytes with in-band markers,
// shown through small windows.
//
// A byte 3 escapes the next one: 3 1 is an end-of-message marker, 3 2 an end-of-stream marker,
// 3 and anything else that byte itself. So the markers that a channel delivers can appear
// anywhere inside a value, and every window edge is met.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/streams.h"
#include "framework/trap.h"

namespace fuzz_input {

struct MarkerInput {
    InputStream inp; // first member: the stream pointer is the record's address
    std::vector<int> values;
    size_t pos;
    size_t chunk;
    unsigned char win[64];

    MarkerInput(const uint8_t *data, size_t size, size_t window) : inp(), pos(0), chunk(window) {
        if (chunk > sizeof(win))
            chunk = sizeof(win);
        for (size_t i = 0; i < size; i++) {
            if (data[i] == 3 && i + 1 < size) {
                uint8_t n = data[++i];
                values.push_back(n == 1 ? MARKER_EOM : n == 2 ? MARKER_EOS : n);
            } else {
                values.push_back(data[i]);
            }
        }
        inp.read = [](InputStream *s) { return self(s)->next(true); };
        inp.peek = [](InputStream *s) { return self(s)->next(false); };
    }
    static MarkerInput *self(InputStream *s) { return reinterpret_cast<MarkerInput *>(s); }

    int next(bool consume) {
        if (pos >= values.size())
            return MARKER_EOS;
        int v = values[pos];
        if (v < 0) {
            if (consume)
                pos++;
            return v;
        }
        size_t n = 0;
        while (pos < values.size() && values[pos] >= 0 && n < chunk) {
            win[n++] = static_cast<unsigned char>(values[pos++]);
        }
        inp.cur = win;
        inp.end = win + n;
        return consume ? *inp.cur++ : *inp.cur;
    }
};

// A broken invariant is a crash the fuzzer reports.
inline void check(bool ok) {
    if (!ok)
        abort();
}

// Runs f under a trap; true when it completed.
template <typename F> bool trapped(F &&f) {
    Trap trap{};
    return trap_run(&trap, [&] { f(); }) != 0;
}

} // namespace fuzz_input
