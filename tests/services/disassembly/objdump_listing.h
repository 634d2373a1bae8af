// objdump -d output as the disassembly tests compare it: per instruction line
// "  addr:\tbytes\tmnemonic operands <sym+off>", its address, its byte count and the "<...>"
// destination of its text (empty when there is none, or when the text holds a "#" comment,
// which names memory operands objdump's own way).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace objdump_test {

struct Line {
    std::string text; // the whole line, for messages
    uint64_t address;
    uint64_t size;
    std::string destination;
};

inline std::vector<Line> instructions(const std::string &output) {
    std::vector<Line> out;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> cols;
        std::istringstream split(line);
        std::string col;
        while (std::getline(split, col, '\t'))
            cols.push_back(col);
        if (cols.size() < 3 || cols[0].empty() || cols[0].back() != ':')
            continue;
        Line l{line, std::strtoull(cols[0].c_str(), nullptr, 16), 0, ""};
        std::istringstream bytes(cols[1]);
        std::string b;
        while (bytes >> b)
            l.size++;
        const size_t lt = cols[2].find('<');
        if (lt != std::string::npos && cols[2].find('#') == std::string::npos)
            l.destination = cols[2].substr(lt);
        out.push_back(l);
    }
    return out;
}

} // namespace objdump_test
