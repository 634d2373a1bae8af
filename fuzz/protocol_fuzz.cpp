// Feeds arbitrary wire bytes into a channel of the message protocol, over the in-memory test
// transport. Whatever arrives, the process must not crash or hang, and the channel must either
// keep working (a command sent afterwards is answered) or close cleanly; every channel is freed.
//
// The first byte chooses the set-up: bit 0 gives the Protocol a default message handler, bit 1
// leaves the channel waiting for the peer's Hello instead of Connected.

// The test transport is compiled into this target directly, since fuzz targets link only the
// library, not tests/support.
#include "tests/support/channel_pair.cpp" // NOLINT(bugprone-suspicious-include)

#include <cstdint>
#include <cstdlib>

#include "framework/json.h"

namespace {

void read_to_end(Channel *c) {
    int ch;
    do {
        ch = read_stream(&c->inp);
    } while (ch != MARKER_EOM && ch != MARKER_EOS);
}

void reply_empty(const char *token, Channel *c) {
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    write_errno(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

void command_echo(const char *token, Channel *c) {
    char s[64];
    json_read_string(&c->inp, s, sizeof(s));
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    write_errno(&c->out, 0);
    json_write_string(&c->out, s);
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

void command_object(const char *token, Channel *c) {
    loc_free(json_read_object(&c->inp));
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    reply_empty(token, c);
}

void command_lazy(const char *token, Channel *c) {
    reply_empty(token, c);
}

void event_skip(Channel *c, void *) {
    json_skip_object(&c->inp);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
}

void on_reply(Channel *c, void *, int error) {
    if (error == 0)
        read_to_end(c);
}

void on_progress(Channel *c, void *) {
    read_to_end(c);
}

void default_handler(Channel *c, char **, int, void *) {
    read_to_end(c);
}

void send_command(Channel *c, const char *name, bool progress) {
    if (progress) {
        protocol_send_command_with_progress(c, "Peer", name, on_reply, on_progress, nullptr);
    } else {
        protocol_send_command(c, "Peer", name, on_reply, nullptr);
    }
    write_stream(&c->out, MARKER_EOM);
}

const std::string SENTINEL = wire_message({"C", "fz", "Fuzz", "echo", "\"ok\""});
const std::string SENTINEL_REPLY = wire_message({"R", "fz", "", "\"ok\""});

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    test_dispatch_init();
    unsigned mode = data[0];
    std::string input(reinterpret_cast<const char *>(data + 1), size - 1);

    Protocol *p = protocol_alloc();
    add_command_handler(p, "Fuzz", "echo", command_echo);
    add_command_handler(p, "Fuzz", "obj", command_object);
    add_command_handler(p, "Fuzz", "lazy", command_lazy);
    if (mode & 1)
        set_default_message_handler2(p, default_handler, nullptr);

    Channel *c = nullptr;
    if (mode & 2) {
        c = channel_pair_create_raw();
        protocol_reference(p);
        c->protocol = p;
        channel_start(c);
    } else {
        c = channel_pair_connect_raw(p, {"Peer"});
        if (c->state != ChannelStateConnected)
            abort();
        add_event_handler2(c, "Fuzz", "ev", event_skip, nullptr);
        // Commands of this side, so that replies with tokens 1 to 3 find a record.
        send_command(c, "a", false);
        send_command(c, "b", true);
        send_command(c, "c", false);
    }

    channel_pair_inject(c, input);
    if (!test_run_until([&] { return channel_pair_idle(c) || !channel_pair_alive(c); }, 10000)) {
        abort(); // the channel neither finished the input nor closed: a hang
    }
    if (channel_pair_alive(c) && c->state == ChannelStateConnected) {
        // Still open: a command that starts a new message must be answered, or the channel
        // closes over it (a message the input began may take the command's bytes).
        bool fresh = channel_pair_at_message_start(c);
        channel_pair_take_sent(c);
        channel_pair_inject(c, SENTINEL);
        if (!test_run_until([&] { return channel_pair_idle(c) || !channel_pair_alive(c); },
                            10000)) {
            abort();
        }
        channel_pair_flush(c);
        bool answered = channel_pair_take_sent(c).find(SENTINEL_REPLY) != std::string::npos;
        bool closed = !channel_pair_alive(c) || c->state == ChannelStateDisconnected;
        if (fresh && !answered && !closed)
            abort(); // the channel stopped working
    }
    if (!channel_pair_close_all())
        abort(); // a channel that is never freed
    protocol_release(p);
    return 0;
}
