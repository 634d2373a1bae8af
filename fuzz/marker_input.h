// The input stream of the JSON and error-report fuzz targets: fuzz bytes with in-band markers,
// shown through small windows; and the helpers both use to check what they read.
//
// A byte 3 escapes the next one: 3 1 is an end-of-message marker, 3 2 an end-of-stream marker,
// 3 and anything else that byte itself. So the markers that a channel delivers can appear
// anywhere inside a value, and every window edge is met.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "framework/streams.h"
#include "framework/trap.h"
#include "tests/support/test_streams.h"

namespace fuzz_input {

using stream_test::ChunkedInput;
using stream_test::write_to_string;

// The values of the fuzz bytes, escapes decoded.
inline std::vector<int> marker_values(const uint8_t *data, size_t size) {
    std::vector<int> values;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 3 && i + 1 < size) {
            uint8_t n = data[++i];
            values.push_back(n == 1 ? MARKER_EOM : n == 2 ? MARKER_EOS : n);
        } else {
            values.push_back(data[i]);
        }
    }
    return values;
}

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
