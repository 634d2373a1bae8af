// Feeds argument bytes to the Symbols commands (context, frame and symbol IDs of any length,
// addresses, names, scopes, lengths) over the in-memory test transport with no debuggee.
// Whatever the arguments, the process must not crash or hang, the channel must keep working or
// close cleanly, and every channel is freed.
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

#include "services/debug/context_query_service.h"
#include "services/symbols/symbols_service.h"

namespace {

const char *const commands[] = {
    "getContext",     "getChildren",    "find",           "findByName",      "findInScope",
    "findByAddr",     "list",           "getArrayType",   "getLocationInfo", "findFrameInfo",
    "findFrameProps", "getSymFileInfo", "getAddressInfo",
};
constexpr size_t command_cnt = sizeof(commands) / sizeof(commands[0]);

Protocol *symbols_protocol() {
    static Protocol *p = nullptr;
    if (p == nullptr) {
        p = protocol_alloc();
        ini_context_query_service(p);
        ini_symbols_service(p);
    }
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    test_dispatch_init();
    fuzz_input::run_service_commands(symbols_protocol(), "Symbols", commands, command_cnt, data,
                                     size);
    return 0;
}
