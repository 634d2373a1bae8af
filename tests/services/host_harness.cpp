// Integration test helpers: namespaces, host processes and the wire client.

#include "services/host_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qrx_test {

namespace {

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool enter_netns_of(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/ns/net", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

} // namespace

PrivateNetwork::~PrivateNetwork() {
    if (remote_pipe_ >= 0)
        close(remote_pipe_);
    if (remote_pid_ > 0)
        waitpid(remote_pid_, nullptr, 0);
}

bool run_command(const std::string &cmd, pid_t netns_pid) {
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        if (netns_pid > 0 && !enter_netns_of(netns_pid))
            _exit(126);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, 1);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool PrivateNetwork::add_remote(const std::string &local_addr, const std::string &remote_addr) {
    int up[2], hold[2];
    if (pipe2(up, O_CLOEXEC) != 0)
        return false;
    if (pipe2(hold, O_CLOEXEC) != 0)
        return false;
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // The holder of the remote namespace: it lives until the hold pipe closes.
        close(up[0]);
        close(hold[1]);
        char ok = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
        if (write(up[1], &ok, 1) != 1)
            _exit(1);
        char c;
        while (read(hold[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    close(up[1]);
    close(hold[0]);
    remote_pid_ = pid;
    remote_pipe_ = hold[1];
    char ok = 'n';
    bool got = read(up[0], &ok, 1) == 1;
    close(up[0]);
    if (!got || ok != 'y')
        return false;
    std::string p = std::to_string(pid);
    return run_command("ip link add qrxa type veth peer name qrxb && ip addr add " + local_addr +
                       "/24 dev qrxa && ip link set qrxa up && ip link set qrxb netns " + p) &&
           run_command("ip link set lo up && ip addr add " + remote_addr +
                           "/24 dev qrxb && ip link set qrxb up",
                       pid);
}

HostProcess::~HostProcess() {
    if (pid_ > 0)
        kill_now();
    if (!log_path_.empty())
        unlink(log_path_.c_str());
}

bool HostProcess::start(const HostOptions &opt) {
    char tmpl[] = "/tmp/qrx-host-XXXXXX";
    int log_fd = mkostemp(tmpl, O_CLOEXEC);
    if (log_fd < 0)
        return false;
    log_path_ = tmpl;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return false;
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        if (opt.netns_pid > 0 && !enter_netns_of(opt.netns_pid))
            _exit(126);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(log_fd, 2);
        setenv("QRX_TEST_HOST", opt.url.c_str(), 1);
        setenv("QRX_TEST_UDP_PORT", std::to_string(opt.udp_port).c_str(), 1);
        setenv("QRX_TEST_FAST", opt.fast ? "1" : "0", 1);
        setenv("QRX_TEST_LOG", opt.log_modes.c_str(), 1);
        execl("/proc/self/exe", "test-host", "--gtest_filter=TestHost.Run",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(log_fd);
    close(in[0]);
    close(out[1]);
    pid_ = pid;
    stdin_fd_ = in[1];
    // Skip what the test framework prints until the READY line.
    std::string text;
    auto deadline = Clock::now() + kWait;
    bool ready = false;
    while (!ready) {
        struct pollfd pfd = {out[0], POLLIN, 0};
        if (poll(&pfd, 1, remaining_ms(deadline)) <= 0)
            break;
        char buf[512];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
        size_t at = text.find("READY ");
        if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
            ready = sscanf(text.c_str() + at, "READY %d %d", &tcp_port_, &udp_port_) == 2;
            break;
        }
    }
    close(out[0]);
    if (!ready) {
        fprintf(stderr, "test host did not start:\n%s\n%s\n", text.c_str(), log().c_str());
        kill_now();
    }
    return ready;
}

bool HostProcess::stop() {
    if (pid_ <= 0)
        return false;
    close(stdin_fd_);
    stdin_fd_ = -1;
    int status = 0;
    auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        usleep(10000);
    }
    kill_now();
    return false;
}

void HostProcess::kill_now() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (stdin_fd_ >= 0)
        close(stdin_fd_);
    stdin_fd_ = -1;
}

std::string HostProcess::log() const {
    std::ifstream f(log_path_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

Message msg(const std::vector<std::string> &fs) {
    Message m;
    for (const std::string &f : fs) {
        m += f;
        m += '\0';
    }
    return m;
}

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
    fd_ = -1;
}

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
        ssize_t n = ::send(fd_, wire.data() + done, wire.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool WireClient::fill(Clock::time_point deadline) {
    struct pollfd pfd = {fd_, POLLIN, 0};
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
        if (!read(&m, deadline) && !eos_)
            return false;
    }
    return eos_;
}

std::vector<std::string> peer_ids(const std::string &json) {
    std::vector<std::string> ids;
    const std::string key = "{\"ID\":\"";
    size_t pos = 0;
    while ((pos = json.find(key, pos)) != std::string::npos) {
        pos += key.size();
        size_t end = json.find('"', pos);
        if (end == std::string::npos)
            break;
        ids.push_back(json.substr(pos, end - pos));
        pos = end;
    }
    return ids;
}

} // namespace qrx_test
