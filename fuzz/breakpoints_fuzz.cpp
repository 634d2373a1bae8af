// Feeds breakpoint objects and command sequences to the Breakpoints commands over the in-memory
// test transport with no debuggee. Whatever the arguments, the process must not crash or hang,
// the channel must keep working or close cleanly, every channel is freed, and once it is, no
// breakpoint, pass or run-control lock is left behind.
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

#include "services/debug/breakpoint_locations.h"
#include "services/debug/breakpoints_service.h"
#include "services/debug/context_query_service.h"
#include "services/debug/run_ctrl_service.h"
#include "services/debug/safe_events.h"

namespace {

const char *const commands[] = {
    "set",    "add",    "change",        "enable",    "disable",
    "remove", "getIDs", "getProperties", "getStatus", "getCapabilities"};
constexpr size_t command_cnt = sizeof(commands) / sizeof(commands[0]);

Protocol *breakpoints_protocol() {
    static Protocol *p = nullptr;
    if (p == nullptr) {
        p = protocol_alloc();
        QRXBroadcastGroup *bcg = broadcast_group_alloc();
        ini_context_query_service(p);
        ini_run_ctrl_service(p, bcg);
        ini_breakpoints_service(p, bcg);
    }
    return p;
}

const fuzz_input::Sentinel sentinel = {wire_message({"C", "fz", "Breakpoints", "getIDs"}),
                                       wire_fields({"R", "fz", ""})};

void count_record(BreakpointRecord *, void *arg) {
    ++*static_cast<int *>(arg);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    test_dispatch_init();
    fuzz_input::run_service_commands(breakpoints_protocol(), "Breakpoints", commands, command_cnt,
                                     data, size, sentinel);
    int left = 0;
    iterate_breakpoints(count_record, &left);
    if (left != 0)
        abort(); // a breakpoint outlived its only owner's channel
    if (!breakpoints_idle() || !is_run_ctrl_idle())
        abort(); // a pass or a lock outlived the channel
    return 0;
}
