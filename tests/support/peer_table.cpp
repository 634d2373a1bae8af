// The peer table as tests see it.

#include "support/peer_table.h"

#include "framework/peer_server.h"

std::vector<std::string> test_peer_ids() {
    std::vector<std::string> ids;
    peer_server_iter(
        [](PeerServer *ps, void *arg) {
            static_cast<std::vector<std::string> *>(arg)->push_back(ps->id);
            return 0;
        },
        &ids);
    return ids;
}

void test_clear_peers() {
    // The IDs are taken first: removing a record while the table is walked would disturb the walk.
    for (const std::string &id : test_peer_ids())
        peer_server_remove(id.c_str());
}
