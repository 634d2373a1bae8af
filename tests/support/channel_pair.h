// An in-memory transport for tests: two channels joined in the same process, or one channel
// whose peer is the test itself, speaking the real wire framing through the channel input buffer.
// What a channel flushes is recorded byte for byte and delivered to its peer by posted events,
// as a socket transport would; flushes are deferred by the peer's congestion level. Helpers drive
// the dispatch loop on the test's thread and capture the log.
//
// Only framework/ is used (no test framework either), so every test program and fuzz target can
// link it.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "framework/channel.h"
#include "framework/protocol.h"

// Makes the calling thread the dispatch thread. Any number of calls.
void test_dispatch_init();
// Runs the event loop until pred() holds or timeout_ms has passed; returns pred().
bool test_run_until(const std::function<bool()> &pred, unsigned timeout_ms = 5000);
// Runs the events that are ready and those they post, for the given number of turns of the ready
// queue; waits for no timer. For checking that something does not happen.
void test_run_ready(int rounds = 50);

// One message in wire form: each field followed by a zero byte, the byte 3 escaped, then the
// end-of-message marker (3 1).
std::string wire_message(std::initializer_list<std::string> fields);
// The raw bytes of fields without framing: each followed by a zero byte.
std::string wire_fields(std::initializer_list<std::string> fields);
// The whole messages at the start of wire bytes, each as its fields (the escaped byte 3 restored;
// a last field without its zero byte still counts; any other escape is kept as its two bytes).
// *used, when given, gets the bytes those messages take: what follows is an unfinished message.
std::vector<std::vector<std::string>> wire_messages(const std::string &bytes,
                                                    size_t *used = nullptr);
// Wire bytes in readable form for failure messages: printable bytes as they are, 0 as "\0",
// the escapes as <3>, <eom>, <eos>, <blk>, other bytes as \xNN.
std::string wire_text(const std::string &bytes);

struct ChannelPair {
    Channel *a;
    Channel *b;
};

// Two joined channels in StartWait; give each a Protocol (the channel owns one reference) and
// callbacks, then channel_start both.
ChannelPair channel_pair_create();
// A channel in StartWait whose peer is the test: channel_pair_inject feeds its input.
Channel *channel_pair_create_raw();
// Both channels of a new pair get a reference of their Protocol, are started and run until both
// are Connected (the test keeps its own references); the caller checks their states.
ChannelPair channel_pair_connect(Protocol *pa, Protocol *pb);
// A raw channel with Protocol p, started, given the peer's Hello (services as listed), and run
// until Connected. Its own Hello is taken from the recorded output.
Channel *channel_pair_connect_raw(Protocol *p, std::initializer_list<std::string> peer_services);

// Bytes that arrive at c as if its peer had sent them (wire form).
void channel_pair_inject(Channel *c, const std::string &bytes);
// The peer closes its side: c reads the end of input after the bytes already injected.
void channel_pair_inject_eof(Channel *c);
// The wire bytes c has flushed since the last call, in order.
std::string channel_pair_take_sent(Channel *c);
// Flushes c's output now, without waiting for a flush deferred by congestion.
void channel_pair_flush(Channel *c);
// Whether c has read everything delivered to it and handles no message (true once closed).
bool channel_pair_idle(Channel *c);
// Whether everything c received has been read and the next byte starts a new message.
bool channel_pair_at_message_start(Channel *c);
// Whether c has not been freed yet (a channel is freed after its close, once unlocked).
bool channel_pair_alive(Channel *c);
int channel_pair_count();
// Closes every pair channel still alive and runs until all are freed; false on a time-out.
bool channel_pair_close_all();

// Sends the log to a temporary file while it lives, with extra modes enabled.
class LogCapture {
  public:
    explicit LogCapture(int modes = 0x20 /* protocol */);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    std::string text() const;
    bool contains(const std::string &s) const { return text().find(s) != std::string::npos; }

  private:
    std::string path_;
    int saved_mode_;
};
