// Integration test helpers: private network namespaces and test host processes (this test
// program run again in host mode, see test_host.cpp). The wire client is tests/support/wire_client.h.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/wire_client.h"

namespace qrx_test {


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

// "ID" values of the peer objects in a getPeers result.
std::vector<std::string> peer_ids(const std::string &json);

} // namespace qrx_test
