// Feeds arbitrary datagrams through the discovery receive path: header check, ACK_INFO into the
// peer table, PEERS_REMOVED, ACK_SLAVES entries into the slave list, and the replies (which go to
// no socket here). Input: one byte choosing the sender address, two bytes of sender port, then the
// datagram.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "framework/discovery.h"
#include "framework/events.h"
#include "framework/peer_server.h"
#include "framework/trace.h"

namespace {

time_t fixed_now(void *) {
    return 1700000000;
}
// The stale sweep never runs here; peers are removed after every input instead.
void no_post(EventCallBack, void *, unsigned long, void *) {}

int collect_id(PeerServer *ps, void *arg) {
    static_cast<std::vector<std::string> *>(arg)->push_back(ps->id);
    return 0;
}

const char *const senders[] = {"127.0.0.1", "127.0.0.2", "10.77.0.1",
                               "10.77.0.5", "10.77.0.9", "192.0.2.1"};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ini_trace();
    ini_events_queue();
    static const PeerServerClock clock = {
        .now = fixed_now, .post_delayed = no_post, .arg = nullptr};
    peer_server_set_clock(&clock);
    const ip_ifc_info ifcs[] = {{inet_addr("127.0.0.1"), inet_addr("255.0.0.0")},
                                {inet_addr("10.77.0.1"), inet_addr("255.255.255.0")}};
    discovery_set_interfaces(ifcs, 2);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3)
        return 0;
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr(senders[data[0] % (sizeof senders / sizeof senders[0])]);
    from.sin_port = htons(static_cast<uint16_t>(data[1] << 8 | data[2]));
    // The receive buffer is the largest datagram; longer input is cut the same way.
    size_t len = size - 3;
    if (len > 8952)
        len = 8952;
    std::vector<unsigned char> buf(data + 3, data + 3 + len);
    discovery_receive_packet(buf.data(), buf.size(), &from);

    std::vector<std::string> ids;
    peer_server_iter(collect_id, &ids);
    for (const std::string &id : ids)
        peer_server_remove(id.c_str());
    return 0;
}
