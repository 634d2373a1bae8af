// Helpers shared by the socket transport and TLS tests: framework start-up, driving the
// dispatch loop until a condition holds, a captured log, a test service, servers and clients
// made through the channel layer, and raw blocking sockets that play a peer byte for byte.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "framework/asyncreq.h"
#include "framework/channel.h"
#include "framework/channel_tcp.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/json.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/peer_server.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "support/echo_command.h"

namespace tcp_test {

// Framework start-up for these tests, once per process, before any test allocates a channel.
inline void ini_framework_for_tests() {
    static bool done = false;
    ini_events_queue();
    if (done)
        return;
    done = true;
    ini_mdep();
    ini_trace();
    ini_asyncreq();
    ini_channel_tcp();
}

// Runs the dispatch loop on the calling thread until cond() holds (checked every millisecond
// and after each wake-up) or timeout_ms passes. Returns whether cond() held.
inline bool run_until(const std::function<bool()> &cond, unsigned timeout_ms = 10000) {
    struct State {
        const std::function<bool()> *cond;
        std::chrono::steady_clock::time_point deadline;
        bool met;
    };
    static State st;
    st.cond = &cond;
    st.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    st.met = false;
    if (cond())
        return true;
    static EventCallBack poll_cb = [](void *arg) {
        State *s = static_cast<State *>(arg);
        if ((*s->cond)()) {
            s->met = true;
            cancel_event_loop();
        } else if (std::chrono::steady_clock::now() >= s->deadline) {
            cancel_event_loop();
        } else {
            post_event_with_delay(poll_cb, s, 1000);
        }
    };
    post_event_with_delay(poll_cb, &st, 1000);
    run_event_loop();
    return st.met;
}

// The trace log goes to a file for the test's life; text() reads what was written.
class LogCapture {
  public:
    explicit LogCapture(int mode = LOG_PROTOCOL) : saved_mode_(log_mode) {
        char tmpl[] = "/tmp/qrx_tcp_log_XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0)
            close(fd);
        path_ = tmpl;
        log_mode = mode;
        open_log_file(path_.c_str());
    }
    ~LogCapture() {
        open_log_file(nullptr);
        log_mode = saved_mode_;
        unlink(path_.c_str());
    }
    std::string text() const {
        if (log_file != nullptr)
            fflush(log_file);
        std::ifstream f(path_);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    bool contains(const std::string &s) const { return text().find(s) != std::string::npos; }

  private:
    std::string path_;
    int saved_mode_;
};

// This process's open descriptors (not counting the one used to count them).
inline int open_fd_count() {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    int n = 0;
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n - 3; // ".", ".." and the directory's own descriptor
}

// ---- The test service ----
//
// Test echo <string>            -> R token "" <string>
// Test size <raw bytes>         -> R token "" <byte count> <sum of bytes mod 2^32>
// Test splice <path> <size>     -> R token "" then <size> bytes of the file, spliced
// Test close                    -> closes the channel from inside the handler

struct ServiceStats {
    int size_calls = 0; // Test size handlers started
    int splice_calls = 0;
    long spliced = 0;
    bool splice_done = false;
};
inline ServiceStats service_stats;

using echo_command::command_echo;
using echo_command::reply_header;

inline void command_size(const char *token, Channel *c) {
    service_stats.size_calls++;
    unsigned long count = 0;
    uint32_t sum = 0;
    for (;;) {
        if (c->inp.cur < c->inp.end) {
            // Take the whole window at once: multi-megabyte messages stay fast.
            for (unsigned char *p = c->inp.cur; p < c->inp.end; p++)
                sum += *p;
            count += static_cast<unsigned long>(c->inp.end - c->inp.cur);
            c->inp.cur = c->inp.end;
            continue;
        }
        int ch = read_stream(&c->inp);
        if (ch == MARKER_EOM)
            break;
        if (ch < 0)
            exception(ERR_PROTOCOL);
        sum += static_cast<uint32_t>(ch);
        count++;
    }
    reply_header(token, c);
    json_write_ulong(&c->out, count);
    write_stream(&c->out, 0);
    json_write_ulong(&c->out, sum);
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

inline void command_splice(const char *token, Channel *c) {
    char *path = json_read_alloc_string(&c->inp);
    json_test_char(&c->inp, 0);
    long size = json_read_long(&c->inp);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    loc_free(path);
    if (fd < 0)
        exception(errno);
    reply_header(token, c);
    off_t off = 0;
    service_stats.splice_calls = 0;
    service_stats.spliced = 0;
    while (service_stats.spliced < size) {
        ssize_t n = splice_block_stream(&c->out, fd,
                                        static_cast<size_t>(size - service_stats.spliced), &off);
        service_stats.splice_calls++;
        if (n <= 0)
            break;
        service_stats.spliced += n;
    }
    close(fd);
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
    service_stats.splice_done = true;
}

inline void command_close(const char *token, Channel *c) {
    (void)token;
    json_test_char(&c->inp, MARKER_EOM);
    channel_close(c);
}

inline Protocol *test_protocol() {
    Protocol *p = protocol_alloc();
    add_command_handler(p, "Test", "echo", command_echo);
    add_command_handler(p, "Test", "size", command_size);
    add_command_handler(p, "Test", "splice", command_splice);
    add_command_handler(p, "Test", "close", command_close);
    return p;
}

// ---- Servers and clients through the channel layer ----

// Gives a new channel its owner, a reference to proto and the owner's callbacks, and starts it.
inline void start_test_channel(Channel *c, void *owner, Protocol *proto,
                               void (*connected)(Channel *), void (*disconnected)(Channel *)) {
    c->client_data = owner;
    c->protocol = proto;
    protocol_reference(proto);
    c->connected = connected;
    c->disconnected = disconnected;
    channel_start(c);
}

struct TestServer {
    ChannelServer *server = nullptr;
    Protocol *proto = nullptr;
    std::vector<Channel *> accepted;
    int connected = 0;
    int disconnected = 0;
    std::string port;

    std::vector<Channel *> live; // accepted and not yet disconnected

    static void on_connected(Channel *c) { self(c)->connected++; }
    static void on_disconnected(Channel *c) {
        TestServer *ts = self(c);
        ts->disconnected++;
        for (size_t i = 0; i < ts->live.size(); i++) {
            if (ts->live[i] == c)
                ts->live.erase(ts->live.begin() + static_cast<long>(i));
        }
        protocol_release(c->protocol);
    }
    static TestServer *self(Channel *c) { return static_cast<TestServer *>(c->client_data); }
    static void new_conn(ChannelServer *s, Channel *c) {
        TestServer *ts = static_cast<TestServer *>(s->client_data);
        ts->accepted.push_back(c);
        ts->live.push_back(c);
        start_test_channel(c, ts, ts->proto, on_connected, on_disconnected);
    }

    // A server from url, or NULL server with errno set.
    explicit TestServer(const char *url) {
        proto = test_protocol();
        PeerServer *ps = channel_peer_from_url(url);
        if (ps == nullptr)
            return;
        server = channel_server(ps);
        if (server == nullptr) {
            int err = errno;
            peer_server_free(ps);
            errno = err;
            return;
        }
        server->client_data = this;
        server->new_conn = new_conn;
        const char *p = peer_server_getprop(server->ps, "Port", "");
        port = p;
    }
    ~TestServer() {
        // Channels still open outlive this record: close them without its callbacks.
        std::vector<Channel *> open = live;
        for (Channel *c : open) {
            c->connected = nullptr;
            c->disconnected = nullptr;
            c->client_data = nullptr;
            channel_close(c);
        }
        if (server != nullptr)
            server->close(server);
        protocol_release(proto);
    }
};

// One outgoing channel; state is followed through its callbacks.
struct TestClient {
    Channel *chan = nullptr;
    int connect_error = -1; // -1 until the connect completed
    bool connected = false;
    bool disconnected = false;
    Protocol *proto = nullptr;

    static TestClient *self(Channel *c) { return static_cast<TestClient *>(c->client_data); }
    static void on_connected(Channel *c) { self(c)->connected = true; }
    static void on_disconnected(Channel *c) {
        TestClient *tc = self(c);
        tc->disconnected = true;
        protocol_release(c->protocol);
        tc->chan = nullptr;
    }
    static void connect_done(void *args, int error, Channel *c) {
        TestClient *tc = static_cast<TestClient *>(args);
        tc->connect_error = error;
        if (error != 0)
            return;
        tc->chan = c;
        start_test_channel(c, tc, tc->proto, on_connected, on_disconnected);
    }

    explicit TestClient(const std::string &url) {
        proto = protocol_alloc();
        PeerServer *ps = channel_peer_from_url(url.c_str());
        if (ps == nullptr) {
            connect_error = errno;
            return;
        }
        channel_connect(ps, connect_done, this);
        peer_server_free(ps);
    }
    ~TestClient() {
        if (chan != nullptr) {
            chan->connected = nullptr;
            channel_close(chan);
        }
        protocol_release(proto);
    }
    bool wait_connected(unsigned timeout_ms = 10000) {
        return run_until([&] { return connected || disconnected || connect_error > 0; },
                         timeout_ms) &&
               connected;
    }
};

// A command sent on a channel and its reply fields, as JSON texts.
struct Reply {
    bool done = false;
    int error = 0;
    std::vector<std::string> fields;

    static void handler(Channel *c, void *arg, int error) {
        Reply *r = static_cast<Reply *>(arg);
        r->done = true;
        r->error = error;
        if (error != 0)
            return;
        std::string field;
        for (;;) {
            int ch = read_stream(&c->inp);
            if (ch == MARKER_EOM || ch == MARKER_EOS)
                break;
            if (ch == 0) {
                r->fields.push_back(field);
                field.clear();
            } else {
                field.push_back(static_cast<char>(ch));
            }
        }
    }
};

// Sends Test <name> with the given argument texts (each ended by a zero byte).
inline void send_test_command(Channel *c, const char *name, const std::vector<std::string> &args,
                              Reply *reply) {
    protocol_send_command(c, "Test", name, Reply::handler, reply);
    for (const std::string &a : args) {
        write_block_stream(&c->out, a.data(), a.size());
        write_stream(&c->out, 0);
    }
    write_stream(&c->out, MARKER_EOM);
}

// ---- Raw peers ----

inline std::string bytes(const char *s, size_t n) {
    return std::string(s, n);
}
// The wire form of a message made of zero-terminated fields.
inline std::string msg(const std::vector<std::string> &fields) {
    std::string m;
    for (const std::string &f : fields) {
        m += f;
        m.push_back('\0');
    }
    m += "\x03\x01";
    return m;
}
inline std::string hello(const char *services) {
    return msg({"E", LOCATOR, "Hello", services});
}

// The Hello of a server that serves the test protocol.
inline std::string server_hello() {
    return hello("[\"ZeroCopy\",\"Test\"]");
}

// A blocking socket to a server; reads are done with deadlines through poll.
struct RawPeer {
    int fd = -1;

    bool connect_tcp(const std::string &port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(atoi(port.c_str())));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    }
    bool connect_unix(const std::string &path) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
        return connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    }
    bool send_all(const std::string &data) { return send_all(data.data(), data.size()); }
    bool send_all(const char *p, size_t n) {
        while (n > 0) {
            ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    // Reads what is available without blocking into got; returns false at end of stream.
    bool read_available(std::string &got) {
        char buf[65536];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n > 0) {
                got.append(buf, static_cast<size_t>(n));
                continue;
            }
            return !(n == 0);
        }
    }
    ~RawPeer() {
        if (fd >= 0)
            close(fd);
    }
};

// Runs the loop until the raw peer has received at least n bytes (or the end of its stream).
inline std::string loop_read(RawPeer &peer, size_t n, unsigned timeout_ms = 10000,
                             bool *eof = nullptr) {
    std::string got;
    bool ended = false;
    run_until(
        [&] {
            if (!peer.read_available(got))
                ended = true;
            return ended || got.size() >= n;
        },
        timeout_ms);
    if (eof != nullptr)
        *eof = ended;
    return got;
}

// Connects peer to a test server on port, checks the server's Hello and answers with a Hello
// that lists services (a JSON array), or sends none when services is NULL.
inline ::testing::AssertionResult raw_handshake(RawPeer &peer, const std::string &port,
                                                const char *services) {
    if (!peer.connect_tcp(port))
        return ::testing::AssertionFailure() << "connect failed";
    std::string got = loop_read(peer, server_hello().size());
    if (got != server_hello())
        return ::testing::AssertionFailure() << "Hello was " << got;
    if (services != nullptr && !peer.send_all(hello(services))) {
        return ::testing::AssertionFailure() << "send failed";
    }
    return ::testing::AssertionSuccess();
}

} // namespace tcp_test
