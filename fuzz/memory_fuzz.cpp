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

#include <cstdint>
#include <cstdlib>

#include "services/debug/context_query_service.h"
#include "services/debug/memory_map_service.h"
#include "services/debug/memory_service.h"
#include "services/debug/registers_service.h"
#include "services/debug/run_ctrl_service.h"
#include "services/debug/safe_events.h"

namespace {

struct Command {
    const char *service;
    const char *name;
};

const Command commands[] = {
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

const std::string SENTINEL = wire_message({"C", "fz", "ContextQuery", "getAttrNames"});
const std::string SENTINEL_REPLY = wire_fields({"R", "fz", ""});

bool settled(Channel *c) {
    return test_run_until([&] { return channel_pair_idle(c) || !channel_pair_alive(c); }, 10000);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    test_dispatch_init();
    Protocol *p = memory_protocol();
    Channel *c = channel_pair_connect_raw(p, {});
    if (c->state != ChannelStateConnected)
        abort();

    std::string input;
    unsigned token = 0;
    for (size_t i = 0; i + 1 < size;) {
        const Command &cmd = commands[data[i] % command_cnt];
        size_t len = data[i + 1];
        i += 2;
        if (len > size - i)
            len = size - i;
        input += wire_fields({"C", std::to_string(token++), cmd.service, cmd.name});
        input.append(reinterpret_cast<const char *>(data + i), len);
        input += "\x03\x01";
        i += len;
    }
    channel_pair_inject(c, input);
    if (!settled(c))
        abort(); // the channel neither finished the input nor closed: a hang
    if (channel_pair_alive(c) && c->state == ChannelStateConnected) {
        bool fresh = channel_pair_at_message_start(c);
        channel_pair_take_sent(c);
        channel_pair_inject(c, SENTINEL);
        if (!settled(c))
            abort();
        channel_pair_flush(c);
        bool answered = channel_pair_take_sent(c).find(SENTINEL_REPLY) != std::string::npos;
        bool closed = !channel_pair_alive(c) || c->state == ChannelStateDisconnected;
        if (fresh && !answered && !closed)
            abort(); // the channel stopped working
    }
    if (!channel_pair_close_all())
        abort(); // a channel that is never freed
    test_run_ready();
    if (!is_run_ctrl_idle())
        abort(); // a lock outlived its channel
    return 0;
}
