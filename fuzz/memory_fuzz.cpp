// Feeds argument bytes to the Memory, MemoryMap and Registers commands (context and register
// IDs, addresses, sizes, locations, regions, binary data) over the in-memory test transport with
// no debuggee. Whatever the arguments, the process must not crash or hang, the channel must keep
// working or close cleanly, every channel is freed, and once it is, no run-control lock is left
// held and no client map survives.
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
#include "services/debug/memory_map_service.h"
#include "services/debug/memory_service.h"
#include "services/debug/registers_service.h"
#include "services/debug/run_ctrl_service.h"
#include "services/debug/safe_events.h"

namespace {

const fuzz_input::ServiceCommand commands[] = {
    {"Memory", "getContext"}, {"Memory", "getChildren"},   {"Memory", "get"},
    {"Memory", "set"},        {"Memory", "fill"},          {"MemoryMap", "get"},
    {"MemoryMap", "set"},     {"Registers", "getContext"}, {"Registers", "getChildren"},
    {"Registers", "get"},     {"Registers", "set"},        {"Registers", "getm"},
    {"Registers", "setm"},    {"Registers", "search"},
};
constexpr size_t command_cnt = sizeof(commands) / sizeof(commands[0]);

Protocol *memory_protocol() {
    static Protocol *p = nullptr;
    if (p == nullptr) {
        p = protocol_alloc();
        QRXBroadcastGroup *bcg = broadcast_group_alloc();
        ini_context_query_service(p);
        ini_run_ctrl_service(p, bcg);
        ini_memory_service(p, bcg);
        ini_memory_map_service(p, bcg);
        ini_registers_service(p, bcg);
    }
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    test_dispatch_init();
    fuzz_input::run_table_commands(memory_protocol(), {}, commands, command_cnt, data, size);
    if (!is_run_ctrl_idle())
        abort(); // a lock outlived its channel
    return 0;
}
