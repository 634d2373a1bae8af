// Feeds argument bytes to the Profiler commands over the in-memory test transport with no
// debuggee. Whatever the arguments, the process must not crash or hang, the channel must keep
// working or close cleanly, and closing it frees every configuration it made.
//
// Input: records of [command byte][length byte][that many argument bytes], each sent as one
// command with those bytes as its arguments, then the end of message. The argument bytes go to
// the wire as they are, so byte 3 makes the channel's escapes and markers.

// The test transport is compiled into this target directly, since fuzz targets link only the
// library, not tests/support.
#include "tests/support/channel_pair.cpp" // NOLINT(bugprone-suspicious-include)
#include "fuzz/command_stream.h"

#include <cstdint>
#include <cstdlib>

#include "services/debug/profiler_service.h"
#include "services/debug/profiler_sst.h"

namespace {

const char *const commands[] = {"getCapabilities", "configure", "read"};
constexpr size_t command_cnt = sizeof(commands) / sizeof(commands[0]);

Protocol *profiler_protocol() {
    static Protocol *p = nullptr;
    if (p == nullptr) {
        p = protocol_alloc();
        ini_profiler_service(p);
        ini_profiler_sst();
    }
    return p;
}

const fuzz_input::Sentinel sentinel = {wire_message({"C", "fz", "Profiler", "read", "\"P1\""}),
                                       wire_fields({"R", "fz"})};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    test_dispatch_init();
    fuzz_input::run_service_commands(profiler_protocol(), "Profiler", commands, command_cnt, data,
                                     size, sentinel);
    return 0;
}
