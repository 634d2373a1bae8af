// A small protocol client on a TCP socket that reads and writes the exact bytes of the wire: the
// framing, the Hello handshake, commands by token, and replies and events picked out of the
// stream. The typed client (protocol_client.h) is built on it.
//
// Only libc and the C++ library are used, so every test program can link it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace qrx_test {

using Clock = std::chrono::steady_clock;
// How long a test waits for anything before it fails.
constexpr std::chrono::seconds kWait{20};
// Milliseconds until deadline, 0 once it has passed (for poll).
int remaining_ms(Clock::time_point deadline);

// A protocol message as it is on the wire after unescaping: its fields, each with its zero byte,
// up to (not including) the end-of-message marker.
using Message = std::string;
// Builds a message from fields: each field gets its zero byte.
Message msg(const std::vector<std::string> &fields);
// The fields of a message (split at the zero bytes; a last field without one is kept).
std::vector<std::string> fields(const Message &m);

class WireClient {
  public:
    WireClient() = default;
    ~WireClient();
    WireClient(const WireClient &) = delete;
    WireClient &operator=(const WireClient &) = delete;

    bool connect_to(int port); // 127.0.0.1
    void close_socket();
    // Sends a message (escaping byte 3) followed by the end-of-message marker.
    bool send(const Message &m);
    // The next message, or false at the deadline or at the end of the stream (then eos() is set).
    bool read(Message *m, Clock::time_point deadline);
    bool eos() const { return eos_; }
    // Reads the peer's Hello and answers with one listing `services`; the peer's Hello text
    // (after "E\0Locator\0Hello\0") goes to *peer_hello.
    bool handshake(const std::vector<std::string> &services, std::string *peer_hello = nullptr);
    // Sends "C", token, service, name and the arguments (each with its zero byte).
    bool command(const std::string &token, const std::string &service, const std::string &name,
                 const std::vector<std::string> &args = {});
    // Reads until the reply (R, P or N) with this token; events and other replies are kept.
    bool reply(const std::string &token, Message *m);
    // Reads until the event service/name, or returns one kept before.
    bool event(const std::string &service, const std::string &name, Message *m);
    // Waits until the peer closes the connection.
    bool wait_closed();

  private:
    bool fill(Clock::time_point deadline);
    int fd_ = -1;
    bool eos_ = false;
    std::string raw_; // received bytes not yet decoded
    std::vector<Message> kept_;
};

} // namespace qrx_test
