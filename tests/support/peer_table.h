// The process's peer table (framework/peer_server.h) as tests see it: what it lists, and emptying
// it between tests so that peers one test added never show in the next.
//
// Only framework/ is used, so every test program can link it. Dispatch thread only.
#pragma once

#include <string>
#include <vector>

// The IDs of the listed peers, in the table's iteration order.
std::vector<std::string> test_peer_ids();
// Removes every listed peer; the table's listeners hear of each removal as of any other.
void test_clear_peers();
