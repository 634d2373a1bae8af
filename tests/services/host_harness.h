// Integration test helpers: private network namespaces, test host processes (this test program
// run again in host mode, see test_host.cpp), and a small protocol client on a TCP socket that
// reads and writes the exact bytes of the wire.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace qrx_test {

using Clock = std::chrono::steady_clock;
// How long a test waits for anything before it fails.
constexpr std::chrono::seconds kWait{20};

// The test's main thread in an IsolatedNetwork (process.h) for the object's life: host processes
// started meanwhile live in it, so nothing they send can leave the machine, and ports are free.
// ok() is false (with why()) where namespaces cannot be made (no privilege).
class PrivateNetwork {
  public:
    PrivateNetwork() = default;
    ~PrivateNetwork();
    PrivateNetwork(const PrivateNetwork &) = delete;
    PrivateNetwork &operator=(const PrivateNetwork &) = delete;
    bool ok() const { return net_.ok(); }
    const std::string &why() const { return net_.why(); }

    // A second namespace joined to this one by a veth pair: local_addr/24 on this side,
    // remote_addr/24 on the other. Processes can be started in it (HostProcess::netns_pid).
    bool add_remote(const std::string &local_addr, const std::string &remote_addr);
    pid_t remote_pid() const { return remote_pid_; }

  private:
    IsolatedNetwork net_; // the thread goes back only after ~PrivateNetwork ended the remote
    pid_t remote_pid_ = -1;
    int remote_pipe_ = -1; // the remote holder lives until this closes
};

// Runs a command in the current or the remote namespace; true on exit status 0.
bool run_command(const std::string &cmd, pid_t netns_pid = -1);

// A test host: the test program run in host mode with a Locator service, a "Test" service, one
// TCP server and UDP discovery. It prints "READY <tcp port> <udp port>" when it serves, and stops
// (sending PEERS_REMOVED) when its standard input closes.
struct HostOptions {
    std::string url = "TCP:127.0.0.1:0"; // its server; add ";Name=..." to tell hosts apart
    int udp_port = 0;                    // the discovery port, 0 for none
    bool fast = true;                    // discovery and peer-table times cut to seconds
    std::string log_modes;               // -l modes for its log (standard error, kept in a file)
    pid_t netns_pid = -1;                // run in the namespace of this process
};

class HostProcess {
  public:
    HostProcess() = default;
    ~HostProcess();
    HostProcess(const HostProcess &) = delete;
    HostProcess &operator=(const HostProcess &) = delete;

    // Starts the host and waits for its READY line; false when it fails or times out.
    bool start(const HostOptions &opt);
    // Closes its standard input and waits for the exit; true on status 0.
    bool stop();
    // SIGKILL: the host vanishes without saying goodbye.
    void kill_now();
    int tcp_port() const { return tcp_port_; }
    int udp_port() const { return udp_port_; }
    pid_t pid() const { return pid_; }
    std::string log() const; // what it wrote to standard error

  private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int tcp_port_ = 0;
    int udp_port_ = 0;
    std::string log_path_;
};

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

// "ID" values of the peer objects in a getPeers result.
std::vector<std::string> peer_ids(const std::string &json);

} // namespace qrx_test
