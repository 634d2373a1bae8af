// UDP discovery between test host processes in a private network namespace: master and slaves
// list each other's servers through Locator getPeers, peers that leave or die disappear, a slave
// takes over the port when the master is gone, and packets from a foreign sender cannot add or
// remove peers that are not its own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "services/host_harness.h"

using namespace qrx_test;

namespace {

int free_udp_port() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

std::string tcp_id(const std::string &addr, int port) {
    return "TCP:" + addr + ":" + std::to_string(port);
}

bool has(const std::vector<std::string> &ids, const std::string &id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A Connected client of one host that asks Locator getPeers.
class PeerView {
  public:
    bool open(int port) { return client_.connect_to(port) && client_.handshake({}); }
    std::vector<std::string> peers() {
        std::string token = std::to_string(++token_);
        Message m;
        if (!client_.command(token, "Locator", "getPeers") || !client_.reply(token, &m))
            return {};
        std::vector<std::string> f = fields(m);
        return f.size() >= 4 && f[0] == "R" && f[2].empty() ? peer_ids(f[3])
                                                            : std::vector<std::string>{};
    }
    // Polls getPeers until pred holds for the list, or the wait ends.
    template <typename Pred> bool wait_for(Pred pred) {
        auto deadline = Clock::now() + kWait;
        while (Clock::now() < deadline) {
            if (pred(peers()))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    WireClient &client() { return client_; }

  private:
    WireClient client_;
    int token_ = 0;
};

class DiscoveryHosts : public ::testing::Test {
  protected:
    void SetUp() override {
        net_ = std::make_unique<PrivateNetwork>();
        if (!net_->ok())
            GTEST_SKIP() << net_->why();
        udp_port_ = free_udp_port();
    }
    void TearDown() override {
        hosts_.clear();
        net_.reset();
    }
    HostProcess *start(const std::string &name, pid_t netns_pid = -1,
                       const std::string &addr = "127.0.0.1") {
        hosts_.push_back(std::make_unique<HostProcess>());
        HostOptions opt;
        opt.url = "TCP:" + addr + ":0;Name=" + name;
        opt.udp_port = udp_port_;
        opt.log_modes = "discovery";
        opt.netns_pid = netns_pid;
        if (!hosts_.back()->start(opt))
            return nullptr;
        return hosts_.back().get();
    }

    std::unique_ptr<PrivateNetwork> net_;
    std::vector<std::unique_ptr<HostProcess>> hosts_;
    int udp_port_ = 0;
};

TEST_F(DiscoveryHosts, MasterAndSlavesListEachOtherAndForgetThoseThatLeave) {
    HostProcess *h1 = start("h1");
    ASSERT_NE(h1, nullptr);
    HostProcess *h2 = start("h2");
    HostProcess *h3 = start("h3");
    ASSERT_NE(h2, nullptr);
    ASSERT_NE(h3, nullptr);
    EXPECT_EQ(h1->udp_port(), udp_port_); // the first one is the master
    EXPECT_NE(h2->udp_port(), udp_port_);
    EXPECT_NE(h3->udp_port(), udp_port_);
    EXPECT_NE(h2->log().find("Cannot bind to default UDP port"), std::string::npos);

    const std::string id1 = tcp_id("127.0.0.1", h1->tcp_port());
    const std::string id2 = tcp_id("127.0.0.1", h2->tcp_port());
    const std::string id3 = tcp_id("127.0.0.1", h3->tcp_port());
    PeerView v1, v2, v3;
    ASSERT_TRUE(v1.open(h1->tcp_port()));
    ASSERT_TRUE(v2.open(h2->tcp_port()));
    ASSERT_TRUE(v3.open(h3->tcp_port()));
    auto all = [&](const std::vector<std::string> &ids) {
        return has(ids, id1) && has(ids, id2) && has(ids, id3);
    };
    EXPECT_TRUE(v1.wait_for(all));
    EXPECT_TRUE(v2.wait_for(all)); // slaves learn each other through the master's relay
    EXPECT_TRUE(v3.wait_for(all));

    // A host that stops says so (PEERS_REMOVED): the others drop it at once, with an event.
    ASSERT_TRUE(h3->stop());
    auto no3 = [&](const std::vector<std::string> &ids) { return !has(ids, id3) && has(ids, id1); };
    EXPECT_TRUE(v1.wait_for(no3));
    EXPECT_TRUE(v2.wait_for(no3));
    Message ev;
    ASSERT_TRUE(v1.client().event("Locator", "peerRemoved", &ev));
    EXPECT_EQ(ev, msg({"E", "Locator", "peerRemoved", "\"" + id3 + "\""}));

    // A host that dies is forgotten once its entries expire.
    h2->kill_now();
    EXPECT_TRUE(v1.wait_for([&](const std::vector<std::string> &ids) { return !has(ids, id2); }))
        << h1->log();
}

TEST_F(DiscoveryHosts, SlaveTakesThePortWhenTheMasterIsGone) {
    HostProcess *h1 = start("h1");
    ASSERT_NE(h1, nullptr);
    HostProcess *h2 = start("h2");
    ASSERT_NE(h2, nullptr);
    ASSERT_NE(h2->udp_port(), udp_port_);
    h1->kill_now();
    const std::string created = "UDP discovery server created at port " + std::to_string(udp_port_);
    auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline && h2->log().find(created) == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(h2->log().find(created), std::string::npos) << h2->log();

    // The new master serves a newcomer.
    HostProcess *h3 = start("h3");
    ASSERT_NE(h3, nullptr);
    EXPECT_NE(h3->udp_port(), udp_port_);
    PeerView v3;
    ASSERT_TRUE(v3.open(h3->tcp_port()));
    const std::string id2 = tcp_id("127.0.0.1", h2->tcp_port());
    EXPECT_TRUE(v3.wait_for([&](const std::vector<std::string> &ids) { return has(ids, id2); }));
}

// Sends datagrams from src (an address of the remote namespace, any port) to dst:port.
bool send_from(pid_t netns_pid, const char *src, const char *dst, int port,
               const std::vector<std::string> &packets) {
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/ns/net", static_cast<int>(netns_pid));
        int ns = open(path, O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0)
            _exit(1);
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr(src);
        if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            _exit(2);
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = inet_addr(dst);
        for (const std::string &p : packets) {
            if (sendto(s, p.data(), p.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
                _exit(3);
            }
        }
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string packet(int code, const std::vector<std::string> &texts) {
    std::string p = std::string("QRX2", 4) + static_cast<char>(code) + std::string(3, '\0');
    for (const std::string &t : texts)
        p += t + '\0';
    return p;
}

std::string ack_info(const std::string &id, const std::string &host) {
    return packet(2, {"ID=" + id, "TransportName=TCP", "Host=" + host, "Port=9"});
}

TEST_F(DiscoveryHosts, RemotePeersCountAndForgedSendersDoNot) {
    if (!net_->add_remote("10.77.0.1", "10.77.0.2"))
        GTEST_SKIP() << "no veth pair (ip link)";
    HostProcess *h1 = start("h1"); // master of this host; its server is on loopback only
    ASSERT_NE(h1, nullptr);
    HostProcess *h2 = start("h2");
    ASSERT_NE(h2, nullptr);
    HostProcess *r = start("r", net_->remote_pid(), "10.77.0.2"); // an agent on another host
    ASSERT_NE(r, nullptr);
    const std::string id2 = tcp_id("127.0.0.1", h2->tcp_port());
    const std::string idr = tcp_id("10.77.0.2", r->tcp_port());
    PeerView v1;
    ASSERT_TRUE(v1.open(h1->tcp_port()));
    // A peer announced by its own host is listed.
    ASSERT_TRUE(v1.wait_for([&](const std::vector<std::string> &ids) {
        return has(ids, id2) && has(ids, idr);
    })) << h1->log();

    // From 10.77.0.2 nobody may speak for loopback peers or for this host's addresses, nor remove
    // a peer of this host. The last packet is a peer of 10.77.0.2 itself: once it is listed, the
    // packets before it have been handled too.
    const int port = udp_port_;
    ASSERT_TRUE(
        send_from(net_->remote_pid(), "10.77.0.2", "10.77.0.1", port,
                  {ack_info("forged-loopback", "127.0.0.1"), ack_info("forged-local", "10.77.0.1"),
                   packet(5, {id2}), ack_info("remote-own", "10.77.0.2")}));
    ASSERT_TRUE(v1.wait_for([&](const std::vector<std::string> &ids) {
        return has(ids, "remote-own");
    })) << h1->log();
    std::vector<std::string> ids = v1.peers();
    EXPECT_FALSE(has(ids, "forged-loopback"));
    EXPECT_FALSE(has(ids, "forged-local"));
    EXPECT_TRUE(has(ids, id2));
    EXPECT_NE(h1->log().find("Ignored ACK_INFO from 10.77.0.2"), std::string::npos);
    EXPECT_NE(h1->log().find("Ignored PEERS_REMOVED from 10.77.0.2"), std::string::npos);

    // The remote peer's own PEERS_REMOVED is honoured.
    ASSERT_TRUE(
        send_from(net_->remote_pid(), "10.77.0.2", "10.77.0.1", port, {packet(5, {"remote-own"})}));
    EXPECT_TRUE(v1.wait_for([&](const std::vector<std::string> &ids) {
        return !has(ids, "remote-own") && has(ids, id2);
    }));
}

} // namespace
