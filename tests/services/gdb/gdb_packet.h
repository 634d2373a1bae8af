// GDB remote serial protocol frames for the GDB server's tests.
#pragma once

#include <cstdio>
#include <string>

namespace qrx_test {

// "$data#cs" with the checksum of the data.
inline std::string rsp_packet(const std::string &data) {
    unsigned sum = 0;
    for (unsigned char c : data)
        sum += c;
    char buf[4];
    snprintf(buf, sizeof(buf), "%02x", sum & 0xff);
    return "$" + data + "#" + buf;
}

} // namespace qrx_test
