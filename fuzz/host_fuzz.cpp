// Feeds argument bytes to the commands of the host services (Streams, Diagnostics, and those of
// Processes and ProcessesV1 that neither start, attach nor signal anything) over the in-memory
// test transport. Whatever the arguments, the process must not crash or hang, the channel must
// keep working or close cleanly, and every channel is freed.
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

#include "services/host/diagnostics_service.h"
#include "services/host/processes_service.h"
#include "services/host/streams_service.h"

namespace {

// Never "start", "attach", "terminate", "signal", "runTest" or "cancelTest": those act on
// processes of the machine.
const fuzz_input::ServiceCommand commands[] = {
    {"Processes", "getContext"},
    {"Processes", "getChildren"},
    {"Processes", "getSignalList"},
    {"Processes", "getEnvironment"},
    {"Processes", "detach"},
    {"Processes", "getSignalMask"},
    {"Processes", "setSignalMask"},
    {"ProcessesV1", "getContext"},
    {"ProcessesV1", "setWinSize"},
    {"ProcessesV1", "getCapabilities"},
    {"ProcessesV1", "setSignalMask"},
    {"Streams", "subscribe"},
    {"Streams", "unsubscribe"},
    {"Streams", "read"},
    {"Streams", "write"},
    {"Streams", "eos"},
    {"Streams", "connect"},
    {"Streams", "disconnect"},
    {"Diagnostics", "echo"},
    {"Diagnostics", "echoFP"},
    {"Diagnostics", "echoINT"},
    {"Diagnostics", "echoERR"},
    {"Diagnostics", "getTestList"},
    {"Diagnostics", "getSymbol"},
    {"Diagnostics", "createTestStreams"},
    {"Diagnostics", "disposeTestStream"},
};
constexpr size_t command_cnt = sizeof(commands) / sizeof(commands[0]);

Protocol *host_protocol() {
    static Protocol *p = nullptr;
    if (p == nullptr) {
        p = protocol_alloc();
        ini_processes_service(p);
        ini_streams_service(p);
        ini_diagnostics_service(p);
    }
    return p;
}

const fuzz_input::Sentinel sentinel = {
    wire_message({"C", "fz", "Processes", "getContext", "\"x\""}),
    wire_message({"R", "fz", "", "null"})};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    test_dispatch_init();
    fuzz_input::run_table_commands(host_protocol(), {"Peer"}, commands, command_cnt, data, size,
                                   sentinel);
    return 0;
}
