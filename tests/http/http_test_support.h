// What the HTTP tests share: a raw HTTP client on 127.0.0.1 that sends bytes as given and reads
// responses with deadlines, curl as a peer, and an agent serving HTTP.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/main/programs.h"
#include "tests/support/process.h"

namespace qrx_test {

struct HttpResponse {
    bool ok = false;  // a complete head (and body, when it has a length) arrived
    std::string head; // up to and including the empty line
    std::string body;
    int code = 0;
    std::string header(const std::string &name) const; // the value, "" when absent
};

class HttpClient {
  public:
    HttpClient() = default;
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    bool connect(int port);
    bool send(const std::string &bytes);
    // One response: the head up to its empty line, then Content-Length bytes of body (or, for a
    // response without a length, nothing more).
    HttpResponse read_response(ProcClock::time_point deadline);
    // Reads until what arrived (after the last response read) holds text.
    bool read_until(const std::string &text, ProcClock::time_point deadline);
    // Reads until the server closes; false at the deadline.
    bool wait_closed(ProcClock::time_point deadline);
    // Whether anything arrives within ms (for checking that nothing does).
    bool data_within(int ms);
    const std::string &pending() const { return buf_; }
    int fd() const { return fd_; }

  private:
    bool fill(ProcClock::time_point deadline);
    int fd_ = -1;
    bool eof_ = false;
    std::string buf_;
};

// "GET path HTTP/1.1\r\nHost: 127.0.0.1:port\r\n" + each header + "\r\n", then the blank line.
std::string http_request(int port, const std::string &path,
                         const std::vector<std::string> &headers = {});
// One request on a new connection.
HttpResponse http_get(int port, const std::string &path,
                      const std::vector<std::string> &headers = {});

// curl with the arguments; its output and error.
ChildResult run_curl(const std::vector<std::string> &args);

// An agent with an HTTP server on 127.0.0.1 (its port from the server properties) and any
// further arguments.
class HttpAgent {
  public:
    // url is the first server's; ";Hidden=1" keeps the Locator's peer events (one every 15 s)
    // out of sessions whose answers a test compares byte for byte.
    bool start(const std::vector<std::string> &more = {}, const ChildOptions &opt = {},
               const std::string &url = "HTTP:127.0.0.1:0");
    bool stop() { return agent_.stop(); }
    int port() const { return agent_.port(); }
    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(port()) + path;
    }
    RunningAgent &agent() { return agent_; }

  private:
    RunningAgent agent_;
};

// A TCP port on 127.0.0.1 that nothing listens on (bound and released).
int closed_port();

} // namespace qrx_test
