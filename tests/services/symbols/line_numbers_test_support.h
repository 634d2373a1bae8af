// What the LineNumbers tests and benchmark share: the load bias of a mapped executable.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace linetest {

// Where exe's first mapping (file offset 0) starts in process pid: a PIE's load bias; 0 when
// exe is not mapped.
inline uint64_t load_bias(const std::string &pid, const std::string &exe) {
    std::ifstream maps("/proc/" + pid + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream in(line);
        std::string range, perms, offset, dev, inode, path;
        in >> range >> perms >> offset >> dev >> inode >> path;
        if (path == exe && strtoull(offset.c_str(), nullptr, 16) == 0)
            return strtoull(range.c_str(), nullptr, 16);
    }
    return 0;
}

} // namespace linetest
