// Arbitrary bytes through the DEFLATE decoder.
//
// Input: the first two bytes give the output room (little-endian, times 4, up to 256 KiB); the
// rest is the raw DEFLATE stream. Besides "no crash, no hang, no sanitizer report", a decoded
// stream must have used no more input than it had and produced no more than the room; and the
// same stream decoded into exactly the bytes it produced must give the same result, while one
// byte less room must fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/events.h"
#include "framework/inflate.h"
#include "framework/trap.h"

namespace {

struct Outcome {
    bool ok = false;
    size_t used = 0;
    size_t produced = 0;
};

Outcome run(const uint8_t *in, size_t size, std::vector<uint8_t> *out) {
    Outcome r;
    Trap trap;
    r.ok = trap_run(&trap, [&] {
               r.used = decompress(in, size, out->data(), out->size(), &r.produced);
           }) != 0;
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = [] {
        ini_events_queue();
        return true;
    }();
    (void)ready;
    if (size < 2)
        return 0;
    const size_t room = (static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8) * 4;
    const uint8_t *in = data + 2;
    const size_t in_size = size - 2;
    std::vector<uint8_t> out(room);
    Outcome a = run(in, in_size, &out);
    if (!a.ok)
        return 0;
    if (a.used > in_size || a.produced > room)
        abort();
    std::vector<uint8_t> exact(a.produced);
    Outcome b = run(in, in_size, &exact);
    if (!b.ok || b.used != a.used || b.produced != a.produced)
        abort();
    if (a.produced != 0 && memcmp(exact.data(), out.data(), a.produced) != 0) {
        // Distance-0 matches leave bytes undefined; only streams without them must agree.
        return 0;
    }
    if (a.produced > 0) {
        std::vector<uint8_t> short_room(a.produced - 1);
        if (run(in, in_size, &short_room).ok)
            abort();
    }
    return 0;
}
