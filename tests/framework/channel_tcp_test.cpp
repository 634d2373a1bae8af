// The socket transport over real sockets on 127.0.0.1 and in a temporary directory: channels made
// through the channel layer on both ends, and raw sockets that play a peer byte for byte.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "framework/inputbuf.h"
#include "tests/framework/channel_tcp_test_support.h"

using namespace tcp_test;

namespace {

class TcpChannelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ini_framework_for_tests();
        char tmpl[] = "/tmp/qrx_tcp_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        channel_tcp_set_drain_timeout(30000000);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        channel_tcp_set_drain_timeout(30000000);
    }
    std::string dir;
};

// A binary block as the transport writes it: ESC 3, two length bytes, the raw bytes.
std::string block(const std::string &content) {
    size_t n = content.size();
    std::string b = "\x03\x03";
    b.push_back(static_cast<char>((n & 0x7F) | 0x80));
    b.push_back(static_cast<char>(n >> 7));
    return b + content;
}

std::string file_bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>(rng() % 255 + 1); // no zero byte
    return s;
}

std::string write_file(const std::string &path, const std::string &data) {
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
        EXPECT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
        fclose(f);
    }
    return path;
}

// The server goes on serving: a new client's command is answered.
void expect_serving(const TestServer &server) {
    TestClient client("TCP:127.0.0.1:" + server.port);
    ASSERT_TRUE(client.wait_connected());
    Reply reply;
    send_test_command(client.chan, "echo", {"\"after\""}, &reply);
    ASSERT_TRUE(run_until([&] { return reply.done; }));
    EXPECT_EQ(reply.fields.at(1), "\"after\"");
}

bool channel_gone(Channel *c) {
    for (LINK *l = channel_root.next; l != &channel_root; l = l->next) {
        if (chanlink2channelp(l) == c)
            return false;
    }
    return true;
}

TEST_F(TcpChannelTest, ChannelsExchangeCommandsOverTcpAndUnixSockets) {
    struct Case {
        const char *name;
        std::string server_url;
        std::string (*client_url)(const TestServer &s, const std::string &url);
    };
    std::vector<Case> cases = {
        {"TCP", "TCP:127.0.0.1:0",
         [](const TestServer &s, const std::string &) { return "TCP:127.0.0.1:" + s.port; }},
        {"UNIX", "UNIX:" + dir + "/sock",
         [](const TestServer &, const std::string &url) { return url; }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        TestServer server(k.server_url.c_str());
        ASSERT_NE(server.server, nullptr) << errno_to_str(errno);
        TestClient client(k.client_url(server, k.server_url));
        ASSERT_TRUE(client.wait_connected());
        ASSERT_TRUE(run_until([&] { return server.connected == 1; }));

        // Many commands in flight at once; replies come back in order with their tokens.
        std::vector<Reply> replies(32);
        for (size_t i = 0; i < replies.size(); i++) {
            send_test_command(client.chan, "echo", {"\"msg " + std::to_string(i) + "\""},
                              &replies[i]);
        }
        ASSERT_TRUE(run_until([&] { return replies.back().done; }));
        for (size_t i = 0; i < replies.size(); i++) {
            ASSERT_TRUE(replies[i].done);
            EXPECT_EQ(replies[i].error, 0);
            ASSERT_EQ(replies[i].fields.size(), 2u);
            EXPECT_EQ(replies[i].fields[0], "");
            EXPECT_EQ(replies[i].fields[1], "\"msg " + std::to_string(i) + "\"");
        }

        // Peer names: TCP names carry the address and port; an accepted UNIX client is unnamed.
        Channel *accepted = server.accepted.at(0);
        if (std::string(k.name) == "UNIX") {
            EXPECT_STREQ(client.chan->peer_name, ("UNIX:" + dir + "/sock").c_str());
            EXPECT_STREQ(accepted->peer_name, "UNIX:");
        } else {
            EXPECT_STREQ(client.chan->peer_name, ("TCP:127.0.0.1:" + server.port).c_str());
            EXPECT_EQ(std::string(accepted->peer_name).rfind("TCP:127.0.0.1:", 0), 0u);
        }
        EXPECT_EQ(accepted->incoming, 1);
        EXPECT_EQ(client.chan->incoming, 0);

        // Closing one side closes the other, and both records go away.
        Channel *cc = client.chan;
        channel_close(cc);
        ASSERT_TRUE(run_until([&] { return server.disconnected == 1; }));
        ASSERT_TRUE(run_until([&] { return channel_gone(cc) && channel_gone(accepted); }));
    }
}

TEST_F(TcpChannelTest, WireBytesWithAndWithoutZeroCopy) {
    TestServer server("TCP:127.0.0.1:0");
    ASSERT_NE(server.server, nullptr);
    struct Case {
        const char *peer_services;
        std::string reply; // the echo reply on the wire
        std::string close; // what closing with error 0 writes
    };
    // Without zero copy every byte 0..3 travels as itself (3 escaped). With it, a byte 0..3
    // written on its own opens a binary block that runs to the end of the message; the header
    // strings are written as blocks of bytes, whose zero bytes need no binary block.
    std::vector<Case> cases = {
        {"[]", msg({"R", "1", "", "\"a\\u0003b\""}), bytes("\x03\x02\x00\x03\x01", 5)},
        {"[\"ZeroCopy\"]",
         bytes("R\0"
               "1\0",
               4) +
             block(bytes("\0", 1) + "\"a\\u0003b\"" + bytes("\0", 1)) + "\x03\x01",
         "\x03\x02" + block(bytes("\0", 1)) + "\x03\x01"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.peer_services);
        RawPeer peer;
        ASSERT_TRUE(raw_handshake(peer, server.port, k.peer_services));
        ASSERT_TRUE(peer.send_all(msg({"C", "1", "Test", "echo", "\"a\\u0003b\""})));
        EXPECT_EQ(loop_read(peer, k.reply.size()), k.reply);
        // The handler closes the channel; the peer sees the end of stream, then end of file.
        ASSERT_TRUE(peer.send_all(msg({"C", "2", "Test", "close"})));
        bool eof = false;
        std::string got = loop_read(peer, 1 << 20, 10000, &eof);
        EXPECT_TRUE(eof);
        EXPECT_EQ(got, k.close);
    }
}

TEST_F(TcpChannelTest, LargeBinaryMessagesArriveIntact) {
    TestServer server("TCP:127.0.0.1:0");
    ASSERT_NE(server.server, nullptr);
    for (int zero_copy = 0; zero_copy < 2; zero_copy++) {
        SCOPED_TRACE(zero_copy);
        TestClient client("TCP:127.0.0.1:" + server.port);
        ASSERT_TRUE(client.wait_connected());
        client.chan->out.supports_zero_copy = zero_copy;
        // Every byte value, many escape bytes, across many output buffers.
        std::string data(3 << 20, '\0');
        std::mt19937 rng(7);
        uint32_t sum = 0;
        for (char &ch : data) {
            ch = static_cast<char>(rng() % 5 == 0 ? 3 : rng() & 0xFF);
            sum += static_cast<unsigned char>(ch);
        }
        Reply reply;
        protocol_send_command(client.chan, "Test", "size", Reply::handler, &reply);
        write_block_stream(&client.chan->out, data.data(), data.size());
        write_stream(&client.chan->out, MARKER_EOM);
        ASSERT_TRUE(run_until([&] { return reply.done; }));
        ASSERT_EQ(reply.fields.size(), 3u);
        EXPECT_EQ(reply.fields[1], std::to_string(data.size()));
        EXPECT_EQ(reply.fields[2], std::to_string(sum));
    }
}

TEST_F(TcpChannelTest, SplicedFileDataOnTheWire) {
    TestServer server("TCP:127.0.0.1:0");
    ASSERT_NE(server.server, nullptr);
    std::string data = file_bytes(20000, 1);
    std::string path = write_file(dir + "/f20000", data);

    RawPeer peer;
    ASSERT_TRUE(raw_handshake(peer, server.port, "[\"ZeroCopy\"]"));
    ASSERT_TRUE(peer.send_all(msg({"C", "7", "Test", "splice", "\"" + path + "\"", "20000"})));
    // The reply header, then a block of 20000 bytes with a three-byte length.
    std::string expect = bytes("R\0"
                               "7\0",
                               4) +
                         block(bytes("\0", 1)) + "\x03\x03\xA0\x9C\x01" + data +
                         block(bytes("\0", 1)) + "\x03\x01";
    EXPECT_EQ(loop_read(peer, expect.size()), expect);
    EXPECT_EQ(service_stats.spliced, 20000);
}

TEST_F(TcpChannelTest, SplicedFilesReadBackThroughChannels) {
    TestServer server("TCP:127.0.0.1:0");
    ASSERT_NE(server.server, nullptr);
    // Larger than the splice pipe: several splices, each a block of its own.
    std::string data = file_bytes(300000, 2);
    std::string path = write_file(dir + "/big", data);
    for (int zero_copy = 0; zero_copy < 2; zero_copy++) {
        SCOPED_TRACE(zero_copy);
        TestClient client("TCP:127.0.0.1:" + server.port);
        ASSERT_TRUE(client.wait_connected());
        ASSERT_TRUE(run_until([&] { return server.connected == zero_copy + 1; }));
        Channel *accepted = server.accepted.back();
        if (!zero_copy) {
            // The client's Hello was already sent with ZeroCopy; take it back on the server.
            accepted->out.supports_zero_copy = 0;
        }
        Reply reply;
        send_test_command(client.chan, "splice", {"\"" + path + "\"", std::to_string(data.size())},
                          &reply);
        ASSERT_TRUE(run_until([&] { return reply.done; }));
        ASSERT_EQ(reply.fields.size(), 2u);
        EXPECT_TRUE(reply.fields[1] == data) << "spliced data differs";
        EXPECT_EQ(service_stats.spliced, static_cast<long>(data.size()));
        EXPECT_GT(service_stats.splice_calls, 1);
    }
}

// A peer that resets the connection in the middle of a large zero-copy transfer: the transfer
// ends (the rest is read and dropped), the pipe does not fill up, and the dispatch thread stays
// free for other channels.
TEST_F(TcpChannelTest, PeerResetDuringZeroCopyTransfer) {
    LogCapture log;
    TestServer server("TCP:127.0.0.1:0");
    ASSERT_NE(server.server, nullptr);
    const size_t size = 32 << 20;
    std::string path = dir + "/huge";
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        close(fd);
    }
    service_stats = ServiceStats();
    RawPeer peer;
    ASSERT_TRUE(raw_handshake(peer, server.port, "[\"ZeroCopy\"]"));
    ASSERT_TRUE(
        peer.send_all(msg({"C", "1", "Test", "splice", "\"" + path + "\"", std::to_string(size)})));
    // The peer reads a little of the transfer from another thread, then resets: the transfer
    // blocks the dispatch thread in splice meanwhile.
    std::thread resetter([&] {
        char buf[65536];
        size_t got = 0;
        while (got < (1u << 20)) {
            ssize_t n = recv(peer.fd, buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        linger lg{1, 0};
        setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        close(peer.fd);
        peer.fd = -1;
    });
    ASSERT_TRUE(run_until([&] { return service_stats.splice_done; }, 20000));
    resetter.join();
    EXPECT_EQ(service_stats.spliced, static_cast<long>(size)); // read and dropped after the reset
    ASSERT_TRUE(run_until([&] { return server.disconnected == 1; }));

    expect_serving(server);
}

TEST_F(TcpChannelTest, ServerClosedWithAcceptPending) {
    struct Case {
        const char *name;
        std::string url;
        bool client_waiting; // a connection arrives just before the close
    };
    std::vector<Case> cases = {{"TCP", "TCP:127.0.0.1:0", false},
                               {"TCP with a connection waiting", "TCP:127.0.0.1:0", true},
                               {"UNIX", "UNIX:" + dir + "/acc", false},
                               {"UNIX with a connection waiting", "UNIX:" + dir + "/acc", true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        bool tcp = k.url.rfind("TCP", 0) == 0;
        run_until([] { return false; }, 20); // let earlier work settle
        int fds_before = open_fd_count();
        TestServer *server = new TestServer(k.url.c_str());
        ASSERT_NE(server->server, nullptr);
        std::string port = server->port;
        RawPeer waiting;
        if (k.client_waiting) {
            ASSERT_TRUE(tcp ? waiting.connect_tcp(port) : waiting.connect_unix(dir + "/acc"));
        }
        // Closed before the accept completion has run on the dispatch thread.
        server->server->close(server->server);
        server->server = nullptr;
        delete server;
        // The accept ends and its completion closes the listening socket and any connection
        // it returned: nothing stays open and nobody can connect any more.
        ASSERT_TRUE(run_until([&] {
            return open_fd_count() <= fds_before + (k.client_waiting ? 1 : 0);
        })) << open_fd_count()
            << " descriptors open, " << fds_before << " before";
        if (k.client_waiting) {
            bool eof = false;
            loop_read(waiting, 1 << 20, 5000, &eof);
            EXPECT_TRUE(eof) << "the waiting connection is closed, not left open";
        }
        RawPeer peer;
        EXPECT_FALSE(tcp ? peer.connect_tcp(port) : peer.connect_unix(dir + "/acc"));
    }
}

TEST_F(TcpChannelTest, DrainAfterCloseIsBoundedWhenThePeerNeverCloses) {
    channel_tcp_set_drain_timeout(200000);
    TestServer server("TCP:127.0.0.1:0");
    ASSERT_NE(server.server, nullptr);
    RawPeer peer;
    ASSERT_TRUE(raw_handshake(peer, server.port, "[]"));
    ASSERT_TRUE(run_until([&] { return server.connected == 1; }));
    Channel *accepted = server.accepted.at(0);
    channel_close(accepted);
    // The peer keeps its socket open and even sends more; the channel still goes away.
    bool eof = false;
    std::string got = loop_read(peer, 5, 5000);
    EXPECT_EQ(got, bytes("\x03\x02\x00\x03\x01", 5));
    ASSERT_TRUE(peer.send_all(msg({"E", "X", "y"})));
    ASSERT_TRUE(run_until([&] { return channel_gone(accepted); }, 5000));
    loop_read(peer, 1 << 20, 5000, &eof);
    EXPECT_TRUE(eof);
}

TEST_F(TcpChannelTest, PeerThatClosesAndBadFramingCloseTheChannel) {
    LogCapture log;
    TestServer server("TCP:127.0.0.1:0");
    ASSERT_NE(server.server, nullptr);
    struct Case {
        const char *name;
        std::string input;
        const char *log_line;
        bool expect_eos;
    };
    std::vector<Case> cases = {
        {"peer closes", "", "Socket is shutdown by remote peer", false},
        {"invalid escape",
         bytes("C\0"
               "1\0\x03\x07",
               6),
         "Protocol: Invalid escape sequence", false},
        {"bad kind", msg({"CC", "1"}), "Invalid QRX message: CC", true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        int before = server.disconnected;
        RawPeer peer;
        ASSERT_TRUE(raw_handshake(peer, server.port, "[]"));
        if (k.input.empty()) {
            shutdown(peer.fd, SHUT_WR);
        } else {
            ASSERT_TRUE(peer.send_all(k.input));
        }
        bool eof = false;
        std::string got = loop_read(peer, 1 << 20, 10000, &eof);
        EXPECT_TRUE(eof);
        EXPECT_EQ(got.rfind("\x03\x02", 0), 0u) << "the peer is told the stream ends";
        if (k.expect_eos) {
            EXPECT_GT(got.size(), 5u) << "with the error object";
        }
        ASSERT_TRUE(run_until([&] { return server.disconnected == before + 1; }));
        EXPECT_TRUE(log.contains(k.log_line)) << log.text();
    }
    // The server is unharmed.
    TestClient client("TCP:127.0.0.1:" + server.port);
    ASSERT_TRUE(client.wait_connected());
}

TEST_F(TcpChannelTest, ServerErrors) {
    LogCapture log;
    TestServer first("TCP:127.0.0.1:0");
    ASSERT_NE(first.server, nullptr);
    std::string long_dir = dir + "/" + std::string(100 - dir.size() - 1, 'd');
    ASSERT_EQ(mkdir(long_dir.c_str(), 0700), 0);
    std::string path107 = long_dir + "/" + std::string(107 - long_dir.size() - 1, 's');
    ASSERT_EQ(path107.size(), 107u);
    std::string regular = write_file(dir + "/regular", "x");
    struct Case {
        std::string url;
        int error;        // expected get_error_code(errno)
        std::string text; // in the log
    };
    std::vector<Case> cases = {
        {"TCP:127.0.0.1:" + first.port, EADDRINUSE, "Socket bind error"},
        {"UNIX:" + path107 + "x", E2BIG, "Socket file path is too long (108 > 107)"},
        {"UNIX:", ERR_UNKNOWN_PEER, "Socket address setup error"},
        {"UNIX:" + regular, EADDRINUSE, "Socket bind error on " + regular},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.url);
        TestServer s(k.url.c_str());
        EXPECT_EQ(s.server, nullptr);
        EXPECT_EQ(get_error_code(errno), k.error) << errno_to_str(errno);
        EXPECT_TRUE(log.contains(k.text)) << log.text();
    }
    // A regular file in the way is kept; a stale socket file is replaced; 107 characters fit.
    struct stat st;
    EXPECT_EQ(stat(regular.c_str(), &st), 0);
    for (int i = 0; i < 2; i++) {
        TestServer s(("UNIX:" + path107).c_str());
        ASSERT_NE(s.server, nullptr) << errno_to_str(errno);
        TestClient client("UNIX:" + path107);
        ASSERT_TRUE(client.wait_connected());
    }
}

TEST_F(TcpChannelTest, ConnectErrorsReachTheCallback) {
    int free_port;
    {
        TestServer s("TCP:127.0.0.1:0");
        free_port = atoi(s.port.c_str());
    }
    run_until([] { return false; }, 20);
    struct Case {
        std::string url;
        int error;
    };
    std::vector<Case> cases = {
        {"TCP:127.0.0.1:" + std::to_string(free_port), ECONNREFUSED},
        {"UNIX:" + dir + "/none", ENOENT},
        {"UNIX:" + std::string(120, 'p'), E2BIG},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.url);
        TestClient client(k.url);
        ASSERT_TRUE(run_until([&] { return client.connect_error >= 0; }));
        EXPECT_EQ(get_error_code(client.connect_error), k.error);
        EXPECT_EQ(client.chan, nullptr);
    }
}

TEST_F(TcpChannelTest, ServersArePublishedAsPeers) {
    TestServer tcp("TCP:127.0.0.1:0;Name=tester;Extra=1");
    ASSERT_NE(tcp.server, nullptr);
    std::string sock = dir + "/peer.sock";
    TestServer unix_server(("UNIX:" + sock).c_str());
    ASSERT_NE(unix_server.server, nullptr);

    PeerServer *p = peer_server_find(("TCP:127.0.0.1:" + tcp.port).c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(peer_server_getprop(p, "Host", ""), "127.0.0.1");
    EXPECT_STREQ(peer_server_getprop(p, "Port", ""), tcp.port.c_str());
    EXPECT_STREQ(peer_server_getprop(p, "TransportName", ""), "TCP");
    EXPECT_STREQ(peer_server_getprop(p, "Name", ""), "tester");
    EXPECT_STREQ(peer_server_getprop(p, "Extra", ""), "1");
    EXPECT_NE(peer_server_getprop(p, "AgentID", nullptr), nullptr);
    EXPECT_EQ(p->flags & (PS_FLAG_LOCAL | PS_FLAG_DISCOVERABLE),
              unsigned(PS_FLAG_LOCAL | PS_FLAG_DISCOVERABLE));
    // Bound to loopback: no record for any other interface.
    struct Count {
        std::string port;
        int n;
    } count{tcp.port, 0};
    peer_server_iter(
        [](PeerServer *ps, void *arg) {
            Count *c = static_cast<Count *>(arg);
            if (strcmp(peer_server_getprop(ps, "Port", ""), c->port.c_str()) == 0)
                c->n++;
            return 0;
        },
        &count);
    EXPECT_EQ(count.n, 1);

    std::string unix_id = "UNIX:" + sock;
    for (char &ch : unix_id) {
        if (ch == '/')
            ch = '|';
    }
    PeerServer *u = peer_server_find(unix_id.c_str());
    ASSERT_NE(u, nullptr) << unix_id;
    EXPECT_STREQ(peer_server_getprop(u, "Host", ""), sock.c_str());
    EXPECT_STREQ(peer_server_getprop(u, "TransportName", ""), "UNIX");
}

TEST_F(TcpChannelTest, CongestionDefersFlushesWithoutBlocking) {
    TestServer server("TCP:127.0.0.1:0");
    ASSERT_NE(server.server, nullptr);
    RawPeer peer;
    ASSERT_TRUE(raw_handshake(peer, server.port, "[]"));
    ASSERT_TRUE(peer.send_all(msg({"F", "40"})));
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer.send_all(msg({"C", "1", "Test", "echo", "\"x\""})));
    std::string expect = msg({"R", "1", "", "\"x\""});
    EXPECT_EQ(loop_read(peer, expect.size()), expect);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::microseconds(channel_congestion_delay(server.accepted.at(0))));
    // Meanwhile the loop ran other work: another client is served at once.
    TestClient client("TCP:127.0.0.1:" + server.port);
    ASSERT_TRUE(client.wait_connected());
}

// A peer that stops in the middle of a long message must not stall anybody else.
TEST_F(TcpChannelTest, PeerStalledInsideLongMessage) {
    LogCapture log(0);
    TestServer server("TCP:127.0.0.1:0");
    ASSERT_NE(server.server, nullptr);
    const size_t first_part = 17u << 20;
    // Whether the input buffer can hold a 64 MiB message whole; otherwise longer messages are
    // refused and close their channel.
    const bool big = INPUT_BUF_MAX_SIZE > (64u << 20) + 4096;

    std::mutex mu;
    std::condition_variable cv;
    bool stalled = false;
    bool go_on = false;
    std::string stalled_reply;
    RawPeer slow;
    ASSERT_TRUE(raw_handshake(slow, server.port, nullptr));
    std::thread sender([&] {
        std::string head = hello("[]") + bytes("C\0"
                                               "1\0Test\0size\0",
                                               14);
        std::string chunk(1 << 20, 'x');
        bool ok = slow.send_all(head);
        for (size_t sent = 0; ok && sent < first_part; sent += chunk.size()) {
            ok = slow.send_all(chunk);
        }
        // Stalled: wait until the server has taken in everything sent so far.
        for (int i = 0; ok && i < 10000; i++) {
            int unsent = 0;
            if (ioctl(slow.fd, TIOCOUTQ, &unsent) < 0 || unsent == 0)
                break;
            usleep(1000);
        }
        std::unique_lock<std::mutex> lk(mu);
        stalled = true;
        cv.notify_all();
        cv.wait(lk, [&] { return go_on; });
        lk.unlock();
        if (ok)
            ok = slow.send_all(std::string("yz") + "\x03\x01");
    });
    ASSERT_TRUE(run_until(
        [&] {
            std::lock_guard<std::mutex> lk(mu);
            return stalled;
        },
        20000));

    // Another client's commands are answered at once during the stall.
    TestClient client("TCP:127.0.0.1:" + server.port);
    ASSERT_TRUE(client.wait_connected(1000));
    for (int i = 0; i < 3; i++) {
        Reply reply;
        auto start = std::chrono::steady_clock::now();
        send_test_command(client.chan, "echo", {"\"quick\""}, &reply);
        ASSERT_TRUE(run_until([&] { return reply.done; }, 1000));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(reply.fields.at(1), "\"quick\"");
    }

    {
        std::lock_guard<std::mutex> lk(mu);
        go_on = true;
        cv.notify_all();
    }
    bool eof = false;
    if (big) {
        // The stalled message completes once its rest arrives.
        std::string expect = msg({"R", "1", "", std::to_string(first_part + 2),
                                  std::to_string(first_part * 'x' + 'y' + 'z')});
        EXPECT_EQ(loop_read(slow, expect.size(), 20000), expect);
    } else {
        std::string got = loop_read(slow, 1 << 20, 20000, &eof);
        EXPECT_TRUE(eof);
        EXPECT_NE(got.find("Message too large"), std::string::npos) << got.substr(0, 200);
        EXPECT_TRUE(log.contains("Message too large on channel")) << log.text();
    }
    sender.join();

    // A complete 64 MiB message from a fast client.
    Reply reply;
    std::string data(64u << 20, 'q');
    protocol_send_command(client.chan, "Test", "size", Reply::handler, &reply);
    write_block_stream(&client.chan->out, data.data(), data.size());
    write_stream(&client.chan->out, MARKER_EOM);
    ASSERT_TRUE(run_until([&] { return reply.done || client.disconnected; }, 60000));
    if (big) {
        ASSERT_EQ(reply.fields.size(), 3u);
        EXPECT_EQ(reply.fields[1], std::to_string(data.size()));
    } else {
        EXPECT_TRUE(reply.error != 0 || client.disconnected);
    }
}

} // namespace

namespace {

// A message that cannot fit the input buffer closes its channel with a clear log line; the data
// that follows it is read and dropped, and other channels are unaffected.
TEST_F(TcpChannelTest, MessageBeyondTheBoundClosesTheChannel) {
    LogCapture log(0);
    TestServer server("TCP:127.0.0.1:0");
    ASSERT_NE(server.server, nullptr);
    RawPeer peer;
    ASSERT_TRUE(raw_handshake(peer, server.port, nullptr));
    int handlers_before = service_stats.size_calls;
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        std::string chunk(1 << 20, 'x');
        bool ok = peer.send_all(hello("[]") + bytes("C\0"
                                                    "1\0Test\0size\0",
                                                    14));
        for (size_t n = 0; ok && n < INPUT_BUF_MAX_SIZE + chunk.size(); n += chunk.size()) {
            ok = peer.send_all(chunk);
        }
        sent = true;
    });
    bool eof = false;
    std::string got = loop_read(peer, 1 << 20, 60000, &eof);
    sender.join();
    EXPECT_TRUE(eof);
    EXPECT_EQ(got.rfind("\x03\x02", 0), 0u);
    EXPECT_TRUE(log.contains("essage too large")) << log.text();
    EXPECT_EQ(service_stats.size_calls, handlers_before) << "no handler sees a partial message";
    ASSERT_TRUE(run_until([&] { return server.disconnected == 1; }));

    TestClient client("TCP:127.0.0.1:" + server.port);
    ASSERT_TRUE(client.wait_connected());
}

} // namespace

namespace {

// Many peers at once: every connection is accepted and served, descriptors stay within one
// socket per channel, and every channel closes cleanly when its peer goes.
TEST_F(TcpChannelTest, ThousandConcurrentConnections) {
    const int count = 1000;
    rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_cur < 4 * count && rl.rlim_max >= 4 * count) {
        rl.rlim_cur = 4 * count;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur < 4 * count)
        GTEST_SKIP() << "descriptor limit too low: " << rl.rlim_cur;

    TestServer server("TCP:127.0.0.1:0");
    ASSERT_NE(server.server, nullptr);
    run_until([] { return false; }, 20);
    int fds_before = open_fd_count();
    std::atomic<int> served{0};
    std::atomic<int> peak_fds{0};
    std::atomic<bool> fail{false};
    std::string why; // written by the client thread before it sets fail
    std::string port = server.port;
    std::thread clients([&] {
        std::vector<RawPeer> peers(count);
        const std::string h = server_hello();
        auto read_exactly = [](int fd, size_t n, std::string &out) {
            while (out.size() < n) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 10000) <= 0)
                    return false;
                char buf[4096];
                ssize_t r = recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
                if (r <= 0)
                    return false;
                out.append(buf, static_cast<size_t>(r));
            }
            return true;
        };
        for (int i = 0; i < count && !fail; i++) {
            std::string got;
            // One at a time up to the server's Hello, so the short listen queue never overflows.
            if (!peers[i].connect_tcp(port) || !read_exactly(peers[i].fd, h.size(), got) ||
                got != h) {
                why = "connection " + std::to_string(i) + ": " + strerror(errno);
                fail = true;
            }
        }
        peak_fds = open_fd_count();
        for (int i = 0; i < count && !fail; i++) {
            std::string cmd =
                hello("[]") + msg({"C", "1", "Test", "echo", "\"" + std::to_string(i) + "\""});
            if (!peers[i].send_all(cmd)) {
                why = "send " + std::to_string(i);
                fail = true;
            }
        }
        for (int i = 0; i < count && !fail; i++) {
            std::string want = msg({"R", "1", "", "\"" + std::to_string(i) + "\""});
            std::string got;
            if (!read_exactly(peers[i].fd, want.size(), got) || got != want) {
                why = "reply " + std::to_string(i) + ": " + got;
                fail = true;
            } else {
                served++;
            }
        }
    });
    bool done = run_until([&] { return served == count || fail; }, 120000);
    clients.join();
    ASSERT_TRUE(done);
    ASSERT_FALSE(fail) << why;
    EXPECT_EQ(served, count);
    // Both ends in this process: one socket per client and one per channel, nothing else.
    EXPECT_LE(peak_fds - fds_before, 2 * count + 8);
    ASSERT_TRUE(run_until([&] { return server.disconnected == count; }, 60000))
        << server.disconnected;
    ASSERT_TRUE(run_until([&] { return open_fd_count() <= fds_before; }, 10000));
}

} // namespace

namespace {

// ---- Many buffers queued at once ----
//
// Test burst <path>  -> R token "" then a, the file spliced, b, in one handler: everything is
// queued before the first write completes, so writes gather many buffers.

struct Burst {
    std::string a, b;
    std::vector<long> splices; // what each splice call moved
    bool done = false;
};
Burst *burst_spec;

void command_burst(const char *token, Channel *c) {
    char *path = json_read_alloc_string(&c->inp);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    loc_free(path);
    if (fd < 0)
        exception(errno);
    Burst *b = burst_spec;
    reply_header(token, c);
    write_block_stream(&c->out, b->a.data(), b->a.size());
    off_t off = 0;
    for (;;) {
        ssize_t n = splice_block_stream(&c->out, fd, 1 << 20, &off);
        if (n <= 0)
            break;
        b->splices.push_back(n);
    }
    close(fd);
    write_block_stream(&c->out, b->b.data(), b->b.size());
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
    b->done = true;
}

// Bytes of every value, one in five the escape byte.
std::string escapy_bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    for (char &ch : s)
        ch = static_cast<char>(rng() % 5 == 0 ? 3 : rng() & 0xFF);
    return s;
}

// The wire form of message content without zero copy: the escape byte doubled as ESC 0.
std::string escaped(const std::string &s) {
    std::string w;
    for (char ch : s) {
        w.push_back(ch);
        if (ch == 3)
            w.push_back(0);
    }
    return w;
}

// The wire stream decoded independently of the transport: message contents (escapes undone,
// binary blocks unwrapped) and where each block's bytes lie in its message.
struct Decoded {
    struct Block {
        size_t msg, at, len;
    };
    std::vector<std::string> messages;
    std::vector<Block> blocks;
    std::string error; // empty when the stream is well formed
};

Decoded decode_wire(const std::string &w) {
    Decoded d;
    std::string cur;
    size_t i = 0;
    while (i < w.size() && d.error.empty()) {
        unsigned char ch = static_cast<unsigned char>(w[i++]);
        if (ch != 3) {
            cur.push_back(static_cast<char>(ch));
            continue;
        }
        if (i == w.size()) {
            d.error = "ends after an escape byte";
            break;
        }
        unsigned char code = static_cast<unsigned char>(w[i++]);
        if (code == 0) {
            cur.push_back(3);
        } else if (code == 1) {
            d.messages.push_back(cur);
            cur.clear();
        } else if (code == 3) {
            size_t len = 0;
            unsigned shift = 0;
            unsigned char g = 0x80;
            while ((g & 0x80) && d.error.empty()) {
                if (i == w.size() || shift > 28) {
                    d.error = "bad block length at " + std::to_string(i);
                } else {
                    g = static_cast<unsigned char>(w[i++]);
                    len |= static_cast<size_t>(g & 0x7F) << shift;
                    shift += 7;
                }
            }
            if (d.error.empty() && w.size() - i < len)
                d.error = "block of " + std::to_string(len) + " cut short";
            if (d.error.empty()) {
                d.blocks.push_back({d.messages.size(), cur.size(), len});
                cur.append(w, i, len);
                i += len;
            }
        } else {
            d.error = "escape code " + std::to_string(code) + " at " + std::to_string(i);
        }
    }
    if (d.error.empty() && !cur.empty())
        d.error = "the last message has no end";
    return d;
}

// Reads a raw peer's socket on a thread of its own, until what it got ends with tail, the
// stream ends, or 30 s pass: the dispatch thread may block in a splice meanwhile, which only
// the peer's reading ends.
struct WireReader {
    std::string got;
    std::atomic<bool> finished{false};
    std::thread thread;

    WireReader(int fd, const std::string &tail)
        : thread([this, fd, tail] {
              auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
              char buf[65536];
              while (std::chrono::steady_clock::now() < deadline &&
                     !(got.size() >= tail.size() &&
                       got.compare(got.size() - tail.size(), tail.size(), tail) == 0)) {
                  pollfd p{fd, POLLIN, 0};
                  if (poll(&p, 1, 100) <= 0)
                      continue;
                  ssize_t n = recv(fd, buf, sizeof(buf), 0);
                  if (n <= 0)
                      break;
                  got.append(buf, static_cast<size_t>(n));
              }
              finished = true;
          }) {}
    // What was read, once the thread has finished.
    const std::string &take() {
        if (thread.joinable())
            thread.join();
        return got;
    }
    ~WireReader() {
        if (thread.joinable())
            thread.join();
    }
};

// The most that a TCP socket's send buffer grows to on this machine (tcp_wmem), at least 1 MiB.
size_t tcp_send_buffer_max() {
    std::ifstream f("/proc/sys/net/ipv4/tcp_wmem");
    size_t lo = 0, def = 0, max = 0;
    f >> lo >> def >> max;
    return std::max<size_t>(max, 1u << 20);
}

size_t first_difference(const std::string &x, const std::string &y) {
    size_t i = 0;
    while (i < x.size() && i < y.size() && x[i] == y[i])
        i++;
    return i;
}

// Megabytes of output with escape bytes and a multi-part splice in the middle, all queued in one
// handler: the bytes on the wire are exactly the framed content, in order, the splice after
// everything written before it, in blocks of exactly the sizes spliced. Without zero copy the
// peer starts reading late, so that writes are cut short by a full socket.
TEST_F(TcpChannelTest, ManyQueuedBuffersAndASpliceKeepTheirWireBytes) {
    TestServer server("TCP:127.0.0.1:0");
    ASSERT_NE(server.server, nullptr);
    add_command_handler(server.proto, "Test", "burst", command_burst);
    Burst burst;
    // More than one write takes, and than the socket takes in before the peer reads.
    burst.a =
        escapy_bytes(std::min<size_t>(tcp_send_buffer_max(), 32u << 20) + (2u << 20) + 123, 11);
    burst.b = escapy_bytes(200007, 12);
    std::string file = escapy_bytes(150001, 13); // more than the splice pipe holds
    std::string path = write_file(dir + "/burst", file);
    burst_spec = &burst;
    const std::string header = bytes("R\0"
                                     "1\0\0",
                                     5);
    const std::string content = header + burst.a + file + burst.b + bytes("\0", 1);

    struct Case {
        const char *peer_services;
        bool zero_copy;
        std::string tail; // the wire form of the echo reply that follows
    };
    std::vector<Case> cases = {
        {"[]", false, msg({"R", "2", "", "\"end\""})},
        {"[\"ZeroCopy\"]", true,
         bytes("R\0"
               "2\0",
               4) +
             block(bytes("\0", 1) + "\"end\"" + bytes("\0", 1)) + "\x03\x01"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.peer_services);
        burst.splices.clear();
        burst.done = false;
        RawPeer peer;
        ASSERT_TRUE(raw_handshake(peer, server.port, k.peer_services));
        ASSERT_TRUE(peer.send_all(msg({"C", "1", "Test", "burst", "\"" + path + "\""}) +
                                  msg({"C", "2", "Test", "echo", "\"end\""})));
        if (!k.zero_copy) {
            // Nothing read until all is queued, with a bounded receive buffer: the socket fills,
            // so writes stop part-way through their buffers and workers send the rest.
            int small = 131072;
            setsockopt(peer.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
            ASSERT_TRUE(run_until([&] { return burst.done; }));
        }
        WireReader reader(peer.fd, k.tail);
        ASSERT_TRUE(run_until([&] { return reader.finished.load(); }, 40000));
        const std::string &got = reader.take();
        ASSERT_TRUE(burst.done);
        if (!k.zero_copy) {
            // The splice falls back to copying: the file is escaped like the rest.
            std::string want = escaped(content) + "\x03\x01" + k.tail;
            EXPECT_EQ(got.size(), want.size());
            EXPECT_TRUE(got == want) << "first difference at " << first_difference(got, want);
            continue;
        }
        Decoded d = decode_wire(got);
        ASSERT_EQ(d.error, "");
        ASSERT_EQ(d.messages.size(), 2u);
        EXPECT_TRUE(d.messages[0] == content)
            << "first difference at " << first_difference(d.messages[0], content);
        EXPECT_EQ(got.compare(got.size() - k.tail.size(), k.tail.size(), k.tail), 0);
        // The file travels in blocks of its own, one per splice, at its place in the message.
        ASSERT_GT(burst.splices.size(), 1u);
        size_t at = header.size() + burst.a.size();
        size_t bi = 0;
        while (bi < d.blocks.size() && !(d.blocks[bi].msg == 0 && d.blocks[bi].at == at))
            bi++;
        for (long n : burst.splices) {
            ASSERT_LT(bi, d.blocks.size()) << "no block at " << at;
            EXPECT_EQ(d.blocks[bi].msg, 0u);
            EXPECT_EQ(d.blocks[bi].at, at);
            EXPECT_EQ(d.blocks[bi].len, static_cast<size_t>(n));
            at += static_cast<size_t>(n);
            bi++;
        }
        EXPECT_EQ(at, header.size() + burst.a.size() + file.size());
    }
    burst_spec = nullptr;
}

// A peer that resets while megabytes wait in the output queue: the write fails once, with a log
// line, the rest is dropped, the channel closes and goes away, and the server goes on serving.
TEST_F(TcpChannelTest, PeerResetWhileManyBuffersWait) {
    LogCapture log;
    TestServer server("TCP:127.0.0.1:0");
    ASSERT_NE(server.server, nullptr);
    add_command_handler(server.proto, "Test", "burst", command_burst);
    Burst burst;
    // More than the socket takes in: a write waits in a worker when the peer resets.
    burst.a = escapy_bytes(std::min<size_t>(tcp_send_buffer_max(), 32u << 20) + (4u << 20), 21);
    burst.b = "b";
    std::string path = write_file(dir + "/small", "f");
    burst_spec = &burst;
    RawPeer peer;
    ASSERT_TRUE(raw_handshake(peer, server.port, "[]"));
    ASSERT_TRUE(run_until([&] { return server.connected == 1; }));
    Channel *accepted = server.accepted.at(0);
    ASSERT_TRUE(peer.send_all(msg({"C", "1", "Test", "burst", "\"" + path + "\""})));
    // Everything is queued; the peer reads none of it and resets.
    ASSERT_TRUE(run_until([&] { return burst.done; }));
    linger lg{1, 0};
    setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(peer.fd);
    peer.fd = -1;
    ASSERT_TRUE(run_until([&] { return server.disconnected == 1 && channel_gone(accepted); }));
    std::string text = log.text();
    size_t first = text.find("Can't write() on output queue");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("Can't write() on output queue", first + 1), std::string::npos)
        << "one failure, then the output is dropped\n"
        << text;
    burst_spec = nullptr;
    expect_serving(server);
}

} // namespace
