// Feeds argument bytes to the RunControl and ContextQuery commands, and the ContextProxy lock
// events, over the in-memory test transport with no debuggee. Whatever the arguments, the
// process must not crash or hang, the channel must keep working or close cleanly, every channel
// is freed, and once it is, no run-control lock is left held.
//
// Input: records of [command byte][length byte][that many argument bytes], each sent as one
// command (or event) with those bytes as its arguments, then the end of message. The argument
// bytes go to the wire as they are, so byte 3 makes the channel's escapes and markers.

// The test transport is compiled into this target directly, since fuzz targets link only the
// library, not tests/support.
#include "tests/support/channel_pair.cpp" // NOLINT(bugprone-suspicious-include)
#include "fuzz/command_stream.h"

#include <cstdint>
#include <cstdlib>

#include "services/debug/context_query_service.h"
#include "services/debug/run_ctrl_service.h"
#include "services/debug/safe_events.h"

namespace {

struct Command {
    const char *kind; // "C" a command, "E" an event
    const char *service;
    const char *name;
};

const Command commands[] = {
    {"C", "RunControl", "getContext"},     {"C", "RunControl", "getChildren"},
    {"C", "RunControl", "getState"},       {"C", "RunControl", "getMinState"},
    {"C", "RunControl", "getISA"},         {"C", "RunControl", "resume"},
    {"C", "RunControl", "suspend"},        {"C", "RunControl", "terminate"},
    {"C", "RunControl", "detach"},         {"C", "ContextQuery", "query"},
    {"C", "ContextQuery", "getAttrNames"}, {"E", "ContextProxy", "lock"},
    {"E", "ContextProxy", "unlock"},
};
constexpr size_t command_cnt = sizeof(commands) / sizeof(commands[0]);

Protocol *run_ctrl_protocol() {
    static Protocol *p = nullptr;
    if (p == nullptr) {
        p = protocol_alloc();
        ini_context_query_service(p);
        ini_run_ctrl_service(p, broadcast_group_alloc());
    }
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    test_dispatch_init();
    fuzz_input::run_on_new_channel(
        run_ctrl_protocol(), {"ContextProxy"}, data, size, [](uint8_t choice, unsigned token) {
            const Command &cmd = commands[choice % command_cnt];
            if (cmd.kind[0] == 'C')
                return wire_fields({"C", std::to_string(token), cmd.service, cmd.name});
            return wire_fields({"E", cmd.service, cmd.name});
        });
    if (!is_run_ctrl_idle())
        abort(); // a lock outlived its channel
    return 0;
}
