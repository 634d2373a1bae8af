// What the tests of the two proxy readers share: an in-memory channel whose peer is the test (it
// plays the client offering "Symbols" and "LineNumbers"), a fake process context, queries run as
// data-cache clients that are re-run once the peer's reply is stored, and the commands the agent
// sent, read back from the wire.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <initializer_list>
#include <list>
#include <string>
#include <vector>

#include "framework/cache.h"
#include "framework/context.h"
#include "framework/errors.h"
#include "framework/protocol.h"
#include "services/debug/safe_events.h"
#include "support/channel_pair.h"

namespace proxytest {

using Fields = std::vector<std::string>;

// A command the agent sent to its peer.
struct Sent {
    std::string token;
    std::string service;
    std::string name;
    Fields args;
};

// The outcome of the last complete run of a query.
struct Outcome {
    bool done = false;
    int rc = 0;
    int err = 0;
};

inline Outcome &outcome() {
    static Outcome o;
    return o;
}

struct QueryArgs {
    const std::function<int()> *fn;
};

// A data-cache client: a miss leaves through cache_exit and the client runs again later.
inline void query_client(void *arg) {
    const auto *q = static_cast<QueryArgs *>(arg);
    const int rc = (*q->fn)();
    const int err = errno;
    cache_exit();
    outcome() = {true, rc, err};
}

// The test as the agent's peer on one in-memory channel.
class ProxyPeer {
  public:
    // Connects a channel whose peer lists services in its Hello.
    void open(std::initializer_list<std::string> services) {
        test_dispatch_init();
        static Protocol *proto = protocol_alloc();
        c_ = channel_pair_connect_raw(proto, services);
        ASSERT_EQ(c_->state, ChannelStateConnected);
        channel_pair_take_sent(c_);
        outcome() = {};
    }
    void close() {
        channel_pair_close_all();
        test_run_ready();
    }
    Channel *channel() const { return c_; }
    // Runs fn as a data-cache client on the channel, and the events that follow.
    void ask(const std::function<int()> &fn) {
        outcome() = {};
        fns_.push_back(fn);
        QueryArgs q = {&fns_.back()};
        cache_enter(query_client, c_, &q, sizeof(q));
        test_run_ready();
    }
    // The commands sent since the last call.
    std::vector<Sent> sent() {
        std::vector<Sent> out;
        for (const Fields &f : wire_messages(channel_pair_take_sent(c_))) {
            if (f.size() >= 4 && f[0] == "C")
                out.push_back({f[1], f[2], f[3], Fields(f.begin() + 4, f.end())});
        }
        return out;
    }
    // The one command sent since the last call; fails the test otherwise.
    Sent one_sent() {
        std::vector<Sent> s = sent();
        EXPECT_EQ(s.size(), 1u);
        return s.empty() ? Sent{} : s[0];
    }
    // The peer answers token with the fields (the error object first).
    void reply(const std::string &token, std::initializer_list<std::string> fields) {
        std::string wire = wire_fields({"R", token});
        for (const std::string &f : fields)
            wire += wire_fields({f});
        channel_pair_inject(c_, wire + "\3\1");
        test_run_ready();
    }
    // The peer does not know the command.
    void not_recognized(const std::string &token) {
        channel_pair_inject(c_, wire_fields({"N", token}) + "\3\1");
        test_run_ready();
    }

  private:
    Channel *c_ = nullptr;
    std::list<std::function<int()>> fns_; // kept while their clients may run again
};

// The error object a peer writes for a code and a text.
inline std::string error_object(int code, const std::string &text) {
    return "{\"Code\":" + std::to_string(code - 0x20000) + ",\"Format\":\"" + text + "\"}";
}

inline int base(int err) {
    return get_error_code(err);
}

} // namespace proxytest
