// The wire client: framing, handshake, and replies and events picked out of the stream.

#include "tests/support/wire_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qrx_test {

// Each message starts as fields that end in a zero byte, goes out with byte 3 escaped and an end
// marker added, and is decoded back from the bytes gathered in raw_. read() is the only decoder
// and calls fill() whenever raw_ holds no complete message. handshake(), reply() and event() loop
// over read() and put messages they did not want into kept_, where reply() and event() look before
// they touch the socket. connect_to() has to succeed before anything is sent or read, and eos_ is
// not cleared once it is set.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

Message msg(const std::vector<std::string> &fs) {
    Message m;
    for (const std::string &f : fs) {
        m += f;
        m += '\0';
    }
    return m;
}

// Undoes msg() as long as no field contains a zero byte itself. "a\0\0" gives "a" and an empty
// field, and an empty message gives no fields.
std::vector<std::string> fields(const Message &m) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < m.size()) {
        size_t z = m.find('\0', pos);
        if (z == std::string::npos) {
            out.push_back(m.substr(pos));
            break;
        }
        out.push_back(m.substr(pos, z - pos));
        pos = z + 1;
    }
    return out;
}

WireClient::~WireClient() {
    close_socket();
}

bool WireClient::connect_to(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // If connect() fails below, fd_ stays open until close_socket() or the destructor closes it.
    if (fd_ < 0)
        return false;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

void WireClient::close_socket() {
    if (fd_ >= 0)
        close(fd_);
    // Resetting to -1 lets the destructor run after an explicit close without closing a descriptor
    // number that may have been reused.
    fd_ = -1;
}

// The bytes 'a', 3, 'b' go out as 'a', 3, 0, 'b', 3, 1, so a 3 inside the data cannot be taken for
// the end marker.
bool WireClient::send(const Message &m) {
    std::string wire;
    for (char ch : m) {
        wire += ch;
        if (ch == 3)
            wire += '\0';
    }
    wire += "\3\1";
    size_t done = 0;
    while (done < wire.size()) {
        // A stream socket may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a
        // write to a closed peer into an error return instead of a SIGPIPE that would end the test
        // program.
        ssize_t n = ::send(fd_, wire.data() + done, wire.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool WireClient::fill(Clock::time_point deadline) {
    struct pollfd pfd = {fd_, POLLIN, 0};
    // A timeout returns false with eos_ unset, which is how callers tell it from a closed
    // connection.
    if (poll(&pfd, 1, remaining_ms(deadline)) <= 0)
        return false;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
        eos_ = true;
        return false;
    }
    raw_.append(buf, static_cast<size_t>(n));
    return true;
}

// Decoding restarts at the front of raw_ after each fill(), and bytes are erased only once a
// message or end of stream is complete. A message cut off by the deadline is therefore still there
// for the next call.
bool WireClient::read(Message *m, Clock::time_point deadline) {
    for (;;) {
        // Decode one message from raw_ if it is complete.
        Message out;
        size_t i = 0;
        bool complete = false;
        while (i < raw_.size()) {
            char ch = raw_[i];
            if (ch != 3) {
                out += ch;
                i++;
                continue;
            }
            // The code after byte 3 has not arrived yet, so more input is needed before the pair
            // can be judged.
            if (i + 1 >= raw_.size())
                break;
            char code = raw_[i + 1];
            if (code == 0) {
                out += '\3';
                i += 2;
            } else if (code == 1) {
                i += 2;
                complete = true;
                break;
            } else if (code == 2) {
                eos_ = true;
                i += 2;
                raw_.erase(0, i);
                return false;
            } else {
                // A binary block: the length in 7-bit groups, then raw bytes.
                size_t j = i + 2, len = 0;
                int shift = 0;
                bool have = false;
                while (j < raw_.size() && shift < 35) {
                    unsigned char b = static_cast<unsigned char>(raw_[j++]);
                    // The lowest group comes first: 0x85 0x01 gives 5 + (1 << 7) = 133.
                    len |= static_cast<size_t>(b & 0x7f) << shift;
                    shift += 7;
                    if ((b & 0x80) == 0) {
                        have = true;
                        break;
                    }
                }
                if (!have || j + len > raw_.size())
                    break;
                out.append(raw_, j, len);
                i = j + len;
            }
        }
        if (complete) {
            raw_.erase(0, i);
            *m = out;
            return true;
        }
        if (!fill(deadline))
            return false;
    }
}

bool WireClient::handshake(const std::vector<std::string> &services, std::string *peer_hello) {
    Message m;
    auto deadline = Clock::now() + kWait;
    const std::string head = msg({"E", "Locator", "Hello"});
    while (read(&m, deadline)) {
        // compare() clamps to the length of m, so a shorter message simply differs.
        if (m.compare(0, head.size(), head) != 0) {
            kept_.push_back(m);
            continue;
        }
        if (peer_hello != nullptr)
            *peer_hello = m.substr(head.size());
        std::string list = "[";
        for (size_t i = 0; i < services.size(); i++) {
            if (i > 0)
                list += ",";
            list += "\"" + services[i] + "\"";
        }
        list += "]";
        return send(msg({"E", "Locator", "Hello", list}));
    }
    return false;
}

bool WireClient::command(const std::string &token, const std::string &service,
                         const std::string &name, const std::vector<std::string> &args) {
    std::vector<std::string> fs = {"C", token, service, name};
    fs.insert(fs.end(), args.begin(), args.end());
    return send(msg(fs));
}

// The oldest kept match wins, so several replies with one token come out in arrival order. On
// false, *m may hold the last message that was put aside.
bool WireClient::reply(const std::string &token, Message *m) {
    auto is_reply = [&](const Message &x) {
        std::vector<std::string> f = fields(x);
        return f.size() >= 2 && (f[0] == "R" || f[0] == "P" || f[0] == "N") && f[1] == token;
    };
    for (size_t i = 0; i < kept_.size(); i++) {
        if (is_reply(kept_[i])) {
            *m = kept_[i];
            kept_.erase(kept_.begin() + static_cast<long>(i));
            return true;
        }
    }
    auto deadline = Clock::now() + kWait;
    while (read(m, deadline)) {
        if (is_reply(*m))
            return true;
        kept_.push_back(*m);
    }
    return false;
}

bool WireClient::event(const std::string &service, const std::string &name, Message *m) {
    // The prefix ends in the zero byte of the name, so a longer name that merely starts the same
    // does not match.
    const std::string head = msg({"E", service, name});
    for (size_t i = 0; i < kept_.size(); i++) {
        if (kept_[i].compare(0, head.size(), head) == 0) {
            *m = kept_[i];
            kept_.erase(kept_.begin() + static_cast<long>(i));
            return true;
        }
    }
    auto deadline = Clock::now() + kWait;
    while (read(m, deadline)) {
        if (m->compare(0, head.size(), head) == 0)
            return true;
        kept_.push_back(*m);
    }
    return false;
}

bool WireClient::wait_closed() {
    auto deadline = Clock::now() + kWait;
    Message m;
    while (!eos_ && Clock::now() < deadline) {
        // Messages read here are dropped, not kept. A failed read without eos_ means that the
        // deadline passed.
        if (!read(&m, deadline) && !eos_)
            return false;
    }
    return eos_;
}

} // namespace qrx_test
