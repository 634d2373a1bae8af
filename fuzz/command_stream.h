// The driver of the fuzz targets that feed protocol commands to services over the in-memory
// channel pair: the input chooses the commands and supplies their argument bytes; afterwards
// the channel must have settled, still answer a command (or have closed), and free everything.
//
// Input layout: [choice byte][length byte][length bytes of arguments] ... The choice byte picks a
// message head (the target maps it to "C token service name" or an event head); the arguments
// are sent as they are, then the end-of-message marker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/support/channel_pair.h"

namespace fuzz_input {

// head(choice, token) gives the wire head of one message; token counts the messages so far.
template <typename Head> std::string command_stream(const uint8_t *data, size_t size, Head head) {
    std::string input;
    unsigned token = 0;
    for (size_t i = 0; i + 1 < size;) {
        const uint8_t choice = data[i];
        size_t len = data[i + 1];
        i += 2;
        if (len > size - i)
            len = size - i;
        input += head(choice, token++);
        input.append(reinterpret_cast<const char *>(data + i), len);
        input += "\x03\x01";
        i += len;
    }
    return input;
}

inline bool channel_settled(Channel *c) {
    return test_run_until([&] { return channel_pair_idle(c) || !channel_pair_alive(c); }, 10000);
}

// Injects input into c and aborts on a hang, on a channel that stopped answering (sentinel, a
// whole command, must get a reply containing sentinel_reply unless the channel closed or the
// input left a message open), or on a channel that is never freed. Runs what closing posted.
inline void run_command_stream(Channel *c, const std::string &input, const std::string &sentinel,
                               const std::string &sentinel_reply) {
    channel_pair_inject(c, input);
    if (!channel_settled(c))
        abort(); // the channel neither finished the input nor closed: a hang
    if (channel_pair_alive(c) && c->state == ChannelStateConnected) {
        // Still open: a command that starts a new message must be answered, or the channel
        // closes over it (a message the input began may take the command's bytes).
        bool fresh = channel_pair_at_message_start(c);
        channel_pair_take_sent(c);
        channel_pair_inject(c, sentinel);
        if (!channel_settled(c))
            abort();
        channel_pair_flush(c);
        bool answered = channel_pair_take_sent(c).find(sentinel_reply) != std::string::npos;
        bool closed = !channel_pair_alive(c) || c->state == ChannelStateDisconnected;
        if (fresh && !answered && !closed)
            abort(); // the channel stopped working
    }
    if (!channel_pair_close_all())
        abort(); // a channel that is never freed
    // What a closed channel left behind goes on posted events.
    test_run_ready();
}

// One input as commands of service on a new raw channel of p: each record's choice picks one of
// the cnt command names. The sentinel is ContextQuery getAttrNames, which p must serve.
inline void run_service_commands(Protocol *p, const char *service, const char *const *commands,
                                 size_t cnt, const uint8_t *data, size_t size) {
    static const std::string sentinel = wire_message({"C", "fz", "ContextQuery", "getAttrNames"});
    static const std::string sentinel_reply = wire_fields({"R", "fz", ""});
    Channel *c = channel_pair_connect_raw(p, {});
    if (c->state != ChannelStateConnected)
        abort();
    const std::string input = command_stream(data, size, [&](uint8_t choice, unsigned token) {
        return wire_fields({"C", std::to_string(token), service, commands[choice % cnt]});
    });
    run_command_stream(c, input, sentinel, sentinel_reply);
}

} // namespace fuzz_input
