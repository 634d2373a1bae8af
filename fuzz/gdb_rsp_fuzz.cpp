// Arbitrary bytes through the GDB server's framing and packet handlers, on a connection that
// shows the fake target of gdb_fake_target.h: process 1 with two threads (attached at once, as a
// new connection does) and process 2 with one thread (listed, not attached). The first byte
// picks the server's ISA name, unsupported ones included.
//
// Checks: every reply sent is a well-formed frame ('+', or '$', data without a raw '$' or '#',
// '#' and the checksum of the data); once the connection is gone, no run-control lock and no
// eventpoint is left.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "framework/events.h"
#include "services/gdb/gdb_server.h"
#include "tests/services/gdb/gdb_fake_target.h"

using namespace gdb_fake;

namespace {

const char *const kIsas[] = {"amd64", "i386", "arm",  "aarch64", "ppc",  "ppc64",
                             "mb",    "mb64", "rv32", "rv64",    "AMD64"};

void check_frames(const std::string &out) {
    size_t i = 0;
    while (i < out.size()) {
        if (out[i] == '+') {
            i++;
            continue;
        }
        if (out[i] != '$')
            abort();
        size_t hash = out.find('#', i + 1);
        if (hash == std::string::npos || hash + 3 > out.size())
            abort();
        unsigned sum = 0;
        for (size_t k = i + 1; k < hash; k++) {
            if (out[k] == '$')
                abort();
            sum += static_cast<uint8_t>(out[k]);
        }
        char want[3];
        snprintf(want, sizeof(want), "%02x", sum & 0xff);
        if (out.compare(hash + 1, 2, want) != 0)
            abort();
        i = hash + 3;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        ini_events_queue();
        make_fake();
        return true;
    }();
    (void)ready;
    if (size == 0)
        return 0;
    reset_fake();
    const char *isa = kIsas[data[0] % (sizeof(kIsas) / sizeof(kIsas[0]))];
    std::string out;
    gdb_feed_for_tests(isa, data + 1, size - 1, &out);
    check_frames(out);
    for (const auto &[ctx, s] : fake->state) {
        if (s.locks != 0)
            abort(); // a run-control lock outlived the connection
    }
    if (!fake->eventpoints.empty())
        abort(); // an eventpoint outlived its process record
    return 0;
}
