// The discovery receive path in process, with a fixed interface list and no socket: which senders
// may add and remove which peers, and the bound on the slave list.

#include "framework/discovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/myalloc.h"
#include "framework/peer_server.h"
#include "support/channel_pair.h"
#include "support/peer_table.h"

namespace {

std::string packet(int code, const std::vector<std::string> &texts) {
    std::string p = std::string("QRX2", 4) + static_cast<char>(code) + std::string(3, '\0');
    for (const std::string &t : texts)
        p += t + '\0';
    return p;
}

void receive(const std::string &p, const char *sender, int port) {
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr(sender);
    from.sin_port = htons(static_cast<uint16_t>(port));
    discovery_receive_packet(reinterpret_cast<const unsigned char *>(p.data()), p.size(), &from);
}

class DiscoveryReceive : public ::testing::Test {
  protected:
    void SetUp() override {
        test_dispatch_init();
        const ip_ifc_info ifcs[] = {{inet_addr("127.0.0.1"), inet_addr("255.0.0.0")},
                                    {inet_addr("10.77.0.1"), inet_addr("255.255.255.0")}};
        discovery_set_interfaces(ifcs, 2);
        test_clear_peers();
    }
    void TearDown() override { test_clear_peers(); }
    // Packets from the discovery port itself add no slave entries.
    const int master_port_ = discovery_settings.port;
};

TEST_F(DiscoveryReceive, AckInfoIsTakenOnlyFromThePeerOrThisHost) {
    struct Case {
        const char *sender;
        const char *transport;
        const char *host;
        bool listed;
    } cases[] = {
        {"127.0.0.1", "TCP", "10.77.0.5", true}, // this host's master relays on loopback
        {"127.0.0.2", "SSL", "127.0.0.1", true},
        {"10.77.0.1", "TCP", "10.77.0.5", true},  // one of this host's addresses
        {"10.77.0.5", "HTTP", "10.77.0.5", true}, // the peer speaks for itself
        {"10.77.0.9", "TCP", "10.77.0.5", false}, // somebody else on the subnet
        {"10.77.0.9", "TCP", "127.0.0.1", false},
        {"10.77.0.9", "TCP", "10.77.0.1", false},
        {"192.168.7.7", "TCP", "192.168.7.7", false}, // Host outside every subnet
        {"127.0.0.1", "TCP", "peer.example", false},  // Host not dotted IPv4
        {"127.0.0.1", "UNIX", "127.0.0.1", false},    // not an IP transport
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string id = "peer" + std::to_string(n++);
        receive(packet(2, {"ID=" + id, std::string("TransportName=") + c.transport,
                           std::string("Host=") + c.host, "Port=1"}),
                c.sender, master_port_);
        PeerServer *ps = peer_server_find(id.c_str());
        EXPECT_EQ(ps != nullptr, c.listed) << c.sender << " " << c.host;
        if (ps != nullptr) {
            EXPECT_EQ(ps->flags, static_cast<unsigned>(PS_FLAG_DISCOVERABLE));
        }
    }
    // Malformed payloads list nothing.
    receive(packet(2, {"ID=bad", "TransportName=TCP", "Host=10.77.0.5", "junk"}), "10.77.0.5",
            master_port_);
    receive(packet(2, {"TransportName=TCP", "Host=10.77.0.5"}), "10.77.0.5", master_port_);
    EXPECT_EQ(peer_server_find("bad"), nullptr);
}

TEST_F(DiscoveryReceive, PeersRemovedOnlyByThePeerOrThisHostAndNeverLocalOnes) {
    auto learn = [&](const char *id) {
        receive(packet(2, {std::string("ID=") + id, "TransportName=TCP", "Host=10.77.0.5"}),
                "10.77.0.5", master_port_);
        ASSERT_NE(peer_server_find(id), nullptr);
    };
    learn("r1");
    learn("r2");
    receive(packet(5, {"r1", "r2"}), "10.77.0.9", master_port_);
    EXPECT_NE(peer_server_find("r1"), nullptr);
    EXPECT_NE(peer_server_find("r2"), nullptr);
    receive(packet(5, {"r1"}), "10.77.0.5", master_port_);
    EXPECT_EQ(peer_server_find("r1"), nullptr);
    receive(packet(5, {"r2"}), "127.0.0.1", master_port_);
    EXPECT_EQ(peer_server_find("r2"), nullptr);

    PeerServer *local = peer_server_alloc();
    peer_server_addprop(local, loc_strdup("ID"), loc_strdup("mine"));
    peer_server_addprop(local, loc_strdup("Host"), loc_strdup("127.0.0.1"));
    local->flags = PS_FLAG_LOCAL | PS_FLAG_DISCOVERABLE;
    peer_server_add(local, 60);
    receive(packet(5, {"mine"}), "127.0.0.1", master_port_);
    EXPECT_NE(peer_server_find("mine"), nullptr);
}

TEST_F(DiscoveryReceive, SlaveListTakesOnlyLocalSubnetsAndIsBounded) {
    size_t before = discovery_slave_count();
    receive(packet(1, {}), "192.0.2.1", 40000); // not in any subnet of this host
    receive(packet(4, {"30000:40001:192.0.2.2"}), "127.0.0.1", master_port_);
    EXPECT_EQ(discovery_slave_count(), before);
    // An entry on the discovery port is not a slave.
    receive(packet(4, {"30000:" + std::to_string(master_port_) + ":10.77.0.5"}), "127.0.0.1",
            master_port_);
    EXPECT_EQ(discovery_slave_count(), before);
    receive(packet(3, {}), "10.77.0.5", 40002);
    EXPECT_EQ(discovery_slave_count(), before + 1);
    receive(packet(3, {}), "10.77.0.5", 40002); // the same slave again
    EXPECT_EQ(discovery_slave_count(), before + 1);
    for (int port = 20000; port < 22000; port++)
        receive(packet(1, {}), "10.77.0.6", port);
    EXPECT_EQ(discovery_slave_count(), static_cast<size_t>(DISCOVERY_MAX_SLAVES));
}

} // namespace
