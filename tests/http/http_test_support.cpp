/*
 * Plays the client side of HTTP over raw loopback sockets and starts the agent that answers. A
 * client is connected first, then sends, then reads. Reads that collect bytes go through fill,
 * which appends to buf_, and read_response cuts its answer off the front, so bytes beyond it stay
 * for the next read. Waits in the client are bounded by a deadline or a time in milliseconds.
 */
#include "tests/http/http_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace qrx_test {

// The first line whose name matches, in either case, wins. "content-length: 12\r" asked for as
// "Content-Length" gives "12". A missing header and an empty one both give "".
std::string HttpResponse::header(const std::string &name) const {
    size_t at = 0;
    while (at < head.size()) {
        size_t end = head.find('\n', at);
        if (end == std::string::npos)
            end = head.size();
        std::string line = head.substr(at, end - at);
        // The size test comes first so that line[name.size()] is in range; the colon there keeps a
        // longer name with the same beginning from matching.
        if (line.size() > name.size() && line[name.size()] == ':' &&
            strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
            size_t v = name.size() + 1;
            while (v < line.size() && line[v] == ' ')
                v++;
            size_t e = line.size();
            if (e > v && line[e - 1] == '\r')
                e--;
            return line.substr(v, e - v);
        }
        at = end + 1;
    }
    return "";
}

HttpClient::~HttpClient() {
    if (fd_ >= 0)
        close(fd_);
}

bool HttpClient::connect(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return false;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0)
        return false;
    // Non-blocking only once connected, so that connect itself can wait. Without this, recv in
    // fill could block past its deadline.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    return true;
}

bool HttpClient::send(const std::string &bytes) {
    size_t done = 0;
    auto deadline = program_deadline();
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
        // end the test process.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (ProcClock::now() > deadline)
            return false;
        pollfd p = {fd_, POLLOUT, 0};
        poll(&p, 1, 100);
    }
    return true;
}

// Reads what is there, waiting until the deadline for at least one byte or the end.
bool HttpClient::fill(ProcClock::time_point deadline) {
    for (;;) {
        char tmp[65536];
        ssize_t n = recv(fd_, tmp, sizeof(tmp), 0);
        if (n > 0) {
            buf_.append(tmp, static_cast<size_t>(n));
            return true;
        }
        // Zero is tested first because errno is only meaningful after a failure. A broken
        // connection counts as the end too, so false with eof_ unset means that the deadline
        // passed.
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            eof_ = true;
            return false;
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ProcClock::now());
        if (left.count() <= 0)
            return false;
        pollfd p = {fd_, POLLIN, 0};
        // Waits at most 100 ms at a time, then tries recv again before looking at the deadline.
        poll(&p, 1, static_cast<int>(left.count() > 100 ? 100 : left.count()));
    }
}

HttpResponse HttpClient::read_response(ProcClock::time_point deadline) {
    HttpResponse r;
    size_t end;
    while ((end = buf_.find("\n\n")) == std::string::npos &&
           (end = buf_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(deadline))
            return r;
    }
    // The head keeps its blank line: with "\n\n" found at 60 it is 62 bytes long, with "\r\n\r\n"
    // 64.
    size_t head_len = end + (buf_.compare(end, 2, "\n\n") == 0 ? 2 : 4);
    r.head = buf_.substr(0, head_len);
    buf_.erase(0, head_len);
    // In "HTTP/1.1 200 OK" the space is at 8, so atoi reads from 9 and stops after 200.
    r.code = atoi(r.head.c_str() + r.head.find(' ') + 1);
    std::string len = r.header("Content-Length");
    // Without a length the answer is complete after its head, as for an event stream; what follows
    // stays in buf_ for read_until.
    if (!len.empty()) {
        size_t n = static_cast<size_t>(atol(len.c_str()));
        while (buf_.size() < n) {
            if (!fill(deadline))
                return r;
        }
        r.body = buf_.substr(0, n);
        buf_.erase(0, n);
    }
    r.ok = true;
    return r;
}

// Consumes nothing: text found once is found again at once by a later call.
bool HttpClient::read_until(const std::string &text, ProcClock::time_point deadline) {
    while (buf_.find(text) == std::string::npos) {
        if (!fill(deadline))
            return buf_.find(text) != std::string::npos;
    }
    return true;
}

// Data that arrives before the end is kept in buf_, and each arrival leads to another wait.
bool HttpClient::wait_closed(ProcClock::time_point deadline) {
    while (!eof_) {
        if (!fill(deadline) && !eof_)
            return false;
    }
    return true;
}

// Asks the socket, not buf_, and reads nothing. A closed connection also counts as readable.
bool HttpClient::data_within(int ms) {
    pollfd p = {fd_, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// Extra headers follow the built-in Host, so a Host among them is sent as a second line.
std::string http_request(int port, const std::string &path,
                         const std::vector<std::string> &headers) {
    std::string r = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const std::string &h : headers)
        r += h + "\r\n";
    return r + "\r\n";
}

HttpResponse http_get(int port, const std::string &path, const std::vector<std::string> &headers) {
    HttpClient c;
    if (!c.connect(port) || !c.send(http_request(port, path, headers)))
        return HttpResponse();
    return c.read_response(program_deadline());
}

ChildResult run_curl(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    // curl's own limit of 20 seconds runs out before the 30 of run_child, so a stalled transfer
    // ends with curl's exit status.
    return run_child("/usr/bin/curl", argv, "", std::chrono::seconds(30));
}

bool HttpAgent::start(const std::vector<std::string> &more, const ChildOptions &opt,
                      const std::string &url) {
    std::vector<std::string> args = {"-s", url};
    args.insert(args.end(), more.begin(), more.end());
    return agent_.start(args, opt);
}

// Binding to port 0 lets the system choose a free port, which getsockname reads back before the
// socket is closed.
int closed_port() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
    getsockname(s, reinterpret_cast<sockaddr *>(&sin), &len);
    close(s);
    return ntohs(sin.sin_port);
}

} // namespace qrx_test
