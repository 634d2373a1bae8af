// Shared fixture of the run-control tests: the ContextQuery and RunControl services on one
// Protocol and broadcast group, in-memory peers that speak the wire protocol to them, and real
// debuggees driven through the Linux context layer (the fixture program run_ctrl_prog and the
// scripted modes of the context layer's test support). Everything a test starts is ended and
// every lock it took is checked released at its end.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/channel.h"
#include "framework/context.h"
#include "framework/protocol.h"
#include "support/protocol_client.h"
#include "system/linux/linux_test_support.h"

namespace rctest {

// A message as its fields, without the zero bytes and the end-of-message marker.
using Msg = std::vector<std::string>;
std::string describe(const Msg &m);

// Starts the services once per test program, before the first context exists.
void init_services();
Protocol *protocol();
QRXBroadcastGroup *broadcast_group();

// A peer of the agent's protocol in this process: a raw channel whose other end is the test.
class Peer {
  public:
    // Connected with these services in its Hello and joined to the broadcast group.
    explicit Peer(const std::vector<std::string> &services);
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    Channel *channel() const { return c_; }
    // Sends a command; returns its token.
    std::string send(const std::string &service, const std::string &name,
                     const std::vector<std::string> &args);
    // The reply's fields after the token (empty on a time-out, which fails the test).
    Msg reply(const std::string &token, unsigned timeout_ms = 20000);
    Msg call(const std::string &service, const std::string &name,
             const std::vector<std::string> &args) {
        return reply(send(service, name, args));
    }
    // Sends an event of the peer to the agent.
    void event(const std::string &service, const std::string &name,
               const std::vector<std::string> &args = {});
    // Waits for the next message that pred accepts and takes it; false at the deadline.
    bool wait(const std::function<bool(const Msg &)> &pred, Msg *m, unsigned timeout_ms = 20000);
    // Waits for the event service/name.
    bool wait_event(const std::string &service, const std::string &name, Msg *m,
                    unsigned timeout_ms = 20000);
    // Takes every message received so far (runs what is ready first).
    std::vector<Msg> take_all();
    // The events of that name among what take_all would give (they are taken, others kept).
    std::vector<Msg> take_events(const std::string &service, const std::string &name);
    void close();

  private:
    void pump();
    Channel *c_ = nullptr;
    std::vector<Msg> got_;
    std::string partial_;
    unsigned long next_token_ = 1;
};

// JSON text of a string.
std::string q(const std::string &s);
using qrx_test::error_code; // of an error-object field: 0 for none
using qrx_test::Json;

class RunCtrlTest : public lxtest::LinuxTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The fixture program started traced with these arguments; the process context at its
    // first stop (held until TearDown).
    DebugContext *launch(const std::vector<std::string> &args);
    // A scripted debuggee of the context layer's tests attached with PTRACE_ATTACH once it runs
    // that many tasks; returns when each is a thread context (held until TearDown).
    DebugContext *attach_debuggee(const std::vector<std::string> &args, size_t tasks);
    DebugContext *keep(DebugContext *ctx);
    static std::vector<DebugContext *> threads(DebugContext *prs);
    static DebugContext *main_thread(DebugContext *prs);
    // Runs the loop until pred holds.
    static bool run_until(const std::function<bool()> &pred, unsigned timeout_ms = 20000) {
        return lxtest::run_until(pred, timeout_ms);
    }
    // Until the pass has nothing left to do.
    static bool settle() {
        return run_until([] { return is_idle(); });
    }
    static bool is_idle();
    // A spin process with n extra threads, all running and released (the first stop was
    // intercepted and resumed, and the main thread is past its int3); the threads' contexts in
    // *ts.
    DebugContext *spinning(int n, std::vector<DebugContext *> *ts);

    Peer *peer = nullptr; // lists "ContextProxy"
    std::vector<DebugContext *> kept_;
};

} // namespace rctest
