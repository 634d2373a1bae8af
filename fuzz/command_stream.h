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
#include <initializer_list>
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

// The command that must still be answered after an input, and bytes of its reply that show it
// was.
struct Sentinel {
    std::string command;
    std::string reply;
};

// ContextQuery getAttrNames, for a protocol that serves ContextQuery.
inline const Sentinel &context_query_sentinel() {
    static const Sentinel s = {wire_message({"C", "fz", "ContextQuery", "getAttrNames"}),
                               wire_fields({"R", "fz", ""})};
    return s;
}

// One input on a new raw channel of p, the peer offering peer_services: head(choice, token) as
// in command_stream, then run_command_stream with the sentinel.
template <typename Head>
void run_on_new_channel(Protocol *p, std::initializer_list<std::string> peer_services,
                        const uint8_t *data, size_t size, Head head,
                        const Sentinel &sentinel = context_query_sentinel()) {
    Channel *c = channel_pair_connect_raw(p, peer_services);
    if (c->state != ChannelStateConnected)
        abort();
    run_command_stream(c, command_stream(data, size, head), sentinel.command, sentinel.reply);
}

// One input as commands of service on a new raw channel of p: each record's choice picks one of
// the cnt command names.
inline void run_service_commands(Protocol *p, const char *service, const char *const *commands,
                                 size_t cnt, const uint8_t *data, size_t size,
                                 const Sentinel &sentinel = context_query_sentinel()) {
    run_on_new_channel(
        p, {}, data, size,
        [&](uint8_t choice, unsigned token) {
            return wire_fields({"C", std::to_string(token), service, commands[choice % cnt]});
        },
        sentinel);
}

// A command of a table that spans services.
struct ServiceCommand {
    const char *service;
    const char *name;
};

// One input as commands of a table on a new raw channel of p: each record's choice picks one of
// its cnt rows.
inline void run_table_commands(Protocol *p, std::initializer_list<std::string> peer_services,
                               const ServiceCommand *commands, size_t cnt, const uint8_t *data,
                               size_t size, const Sentinel &sentinel = context_query_sentinel()) {
    run_on_new_channel(
        p, peer_services, data, size,
        [&](uint8_t choice, unsigned token) {
            const ServiceCommand &cmd = commands[choice % cnt];
            return wire_fields({"C", std::to_string(token), cmd.service, cmd.name});
        },
        sentinel);
}

} // namespace fuzz_input
