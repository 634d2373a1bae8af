// The client program and its console end to end: options and their failures, the interactive,
// script and single-command modes and their exit statuses, against a real agent, against a
// protocol host inside this test process (for replies chosen by the test), and against servers
// that do not speak the protocol.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "framework/channel.h"
#include "framework/channel_tcp.h"
#include "framework/errors.h"
#include "framework/peer_server.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "main/cmdline.h"
#include "tests/main/programs.h"
#include "tests/support/channel_pair.h"

namespace qrx_test {
namespace {

// The line the client prints for the agent's Hello: its services, the newest registered first.
constexpr char kRemoteServices[] =
    " Remote services = [ZeroCopy, Diagnostics, Profiler, Disassembly, DPrintf, Terminals, PathMap, "
    "Streams, Expressions, SysMonitor, FileSystem, ProcessesV1, Processes, LineNumbers, SymbolsProxyV2, "
    "SymbolsProxyV1, Symbols, StackTrace, Registers, MemoryMap, Memory, Breakpoints, RunControl, "
    "ContextQuery, Locator]\n";

// The exit status the client gives an error: its low 8 bits.
constexpr int status_of(int error) {
    return error & 0xff;
}

ChildResult run_client(const std::vector<std::string> &args, const std::string &input = "") {
    std::vector<std::string> argv = {"client"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_child(client_path(), argv, input, kProgramWait);
}

// ---- a protocol host inside the test process ----

void command_echo(const char *token, Channel *c) {
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    write_errno(&c->out, 0);
    for (;;) {
        int ch = read_stream(&c->inp);
        if (ch == MARKER_EOM || ch == MARKER_EOS)
            break;
        write_stream(&c->out, ch);
    }
    write_stream(&c->out, MARKER_EOM);
}

// Locator redirect, refused with an error report whose code has 0 in its low 8 bits.
void command_refuse_redirect(const char *token, Channel *c) {
    while (read_stream(&c->inp) >= 0) {
    }
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    write_stringz(&c->out, "{\"Code\":256,\"Format\":\"Refused by the test\"}");
    write_stream(&c->out, MARKER_EOM);
}

void host_new_connection(ChannelServer *server, Channel *c) {
    protocol_reference(server->protocol);
    c->protocol = server->protocol;
    channel_start(c);
}

// Service "Test" with the command "echo", whose reply carries the command's arguments back byte
// for byte, and a Locator whose "redirect" is always refused. It runs on this thread's event loop,
// driven while a client runs (drive below).
class TestHost {
  public:
    bool start() {
        test_dispatch_init();
        ini_channel_tcp();
        proto_ = protocol_alloc();
        add_command_handler(proto_, "Test", "echo", command_echo);
        add_command_handler(proto_, "Locator", "redirect", command_refuse_redirect);
        PeerServer *ps = channel_peer_from_url("TCP:127.0.0.1:0");
        server_ = channel_server(ps);
        if (server_ == nullptr) {
            peer_server_free(ps);
            return false;
        }
        server_->new_conn = host_new_connection;
        server_->protocol = proto_;
        port_ = atoi(peer_server_getprop(server_->ps, "Port", "0"));
        return port_ > 0;
    }
    ~TestHost() {
        if (server_ != nullptr)
            server_->close(server_);
        for (LINK *l = channel_root.next; l != &channel_root;) {
            Channel *c = chanlink2channelp(l);
            l = l->next;
            if (!is_channel_closed(c))
                channel_close(c);
        }
        test_run_ready();
        if (proto_ != nullptr)
            protocol_release(proto_);
    }
    std::string url() const { return "TCP:127.0.0.1:" + std::to_string(port_); }

  private:
    Protocol *proto_ = nullptr;
    ChannelServer *server_ = nullptr;
    int port_ = 0;
};

// Runs the test's event loop while the client runs, until done() holds.
bool drive(ChildProcess &p, const std::function<bool()> &done) {
    return test_run_until(
        [&] {
            p.pump(0);
            return done();
        },
        static_cast<unsigned>(std::chrono::milliseconds(kProgramWait).count()));
}

// ---- a server that does not speak the protocol ----

// Each connection gets reply, then is closed unless keep_open.
class JunkServer {
  public:
    JunkServer(std::string reply, bool keep_open)
        : reply_(std::move(reply)), keep_open_(keep_open) {}
    ~JunkServer() {
        for (int fd : open_)
            close(fd);
        if (fd_ >= 0)
            close(fd_);
    }
    bool start() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(fd_, 4) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            return false;
        }
        port_ = ntohs(a.sin_port);
        return true;
    }
    // Answers the connections that are waiting.
    void serve() {
        for (;;) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            accepted_++;
            if (!reply_.empty() && write(c, reply_.data(), reply_.size()) < 0) {
                // the peer may have gone already
            }
            if (keep_open_) {
                open_.push_back(c);
            } else {
                close(c);
            }
        }
    }
    std::string url() const { return "TCP:127.0.0.1:" + std::to_string(port_); }
    int accepted() const { return accepted_; }

  private:
    std::string reply_;
    bool keep_open_;
    int fd_ = -1;
    int port_ = 0;
    int accepted_ = 0;
    std::vector<int> open_;
};

// Waits for the client's exit while the junk server answers.
bool wait_serving(ChildProcess &p, JunkServer &junk) {
    const auto deadline = program_deadline();
    while (!p.exited() && ProcClock::now() < deadline) {
        junk.serve();
        p.pump(5);
    }
    return p.wait_exit(deadline_after(std::chrono::milliseconds(0)));
}

class ClientTest : public ProgramTest {};

// ---- options ----

TEST_F(ClientTest, OptionFailures) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err; // standard error begins with this
    };
    const Case cases[] = {
        {{"-x"}, 1, "client: error: illegal option 'x'\n"},
        {{"-S"}, 1, "client: error: no argument given to option 'S'\n"},
        {{"-d", "-c"}, 1, "client: error: no argument given to option 'c'\n"},
        {{"-S", "/dev/null", "-c", "services"},
         1,
         "client: error: illegal option -S and -c are mutually exclusive\n"},
        {{"-S", "/nonexistent/script"}, 1, "Error: Cannot open script file /nonexistent/script\n"},
        {{"-lbogus"}, 1, "Cannot parse log level: bogus\n"},
        {{"-L", "/nonexistent/dir/client.log"},
         1,
         "QRX: error: cannot create log file /nonexistent/dir/client.log"},
        // No -h: "localhost", where nothing listens on the default port in this namespace.
        {{"-c", "services"}, ECONNREFUSED, "Error: Cannot connect: Connection refused\n"},
        // d and c in one word; the value of c is the next word. Keep-alive needs success.
        {{"-hTCP:127.0.0.1:1", "-dc", "services"},
         ECONNREFUSED,
         "Error: Cannot connect: Connection refused\n"},
        {{"-h", "TCP:127.0.0.1:1;broken", "-c", "services"},
         EINVAL,
         "Error: Cannot parse peer identifier: TCP:127.0.0.1:1;broken\n"},
        // Words after the first one that is no option are ignored; the end of input exits 0.
        {{"foo", "-x"}, 0, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(joined(k.args));
        ChildResult r = run_client(k.args);
        ASSERT_TRUE(r.finished) << r.describe();
        EXPECT_EQ(r.exit_code(), k.status) << r.describe();
        EXPECT_EQ(r.err.rfind(k.err, 0), 0u) << r.err;
        EXPECT_EQ(r.out.find("Remote services"), std::string::npos) << "the command ran: " << r.out;
    }
}

// ---- against an agent ----

class ClientAgentTest : public ClientTest {
  protected:
    void SetUp() override {
        ClientTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(agent_.start({"-s", "TCP:127.0.0.1:0"}));
    }
    void TearDown() override {
        if (agent_.process().running()) {
            EXPECT_TRUE(agent_.stop()) << agent_.process().describe();
        }
    }
    RunningAgent agent_;
};

TEST_F(ClientAgentTest, SingleCommandListsServices) {
    ChildResult r = run_client({"-h", agent_.url(), "-c", "services"});
    ASSERT_TRUE(r.finished) << r.describe();
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_NE(r.out.find(" Connection established with " + agent_.url() + "\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(kRemoteServices), std::string::npos) << r.out;
}

// Exit statuses of single-command mode follow the command's error.
TEST_F(ClientAgentTest, SingleCommandStatuses) {
    struct Case {
        std::string command;
        int status;
        std::string out; // in standard output
        std::string err; // in standard error
    };
    const Case cases[] = {
        {"qrx Locator getAgentID", 0, " \"" + agent_.agent_id() + "\" \n", ""},
        {"qrx Locator sync", 0, "", ""},
        {"   # a comment", 0, "", ""},
        {"qrx Locator nosuch", status_of(ERR_INV_COMMAND), "", "Reply error 131097: "},
        {"qrx Locator", EINVAL, "",
         "Error: Expected at least service and command name arguments\n"},
        {"peerinfo nosuch", status_of(ERR_UNKNOWN_PEER), "Peer information: nosuch\n",
         "Error: Cannot find id: nosuch\n"},
        {"exitx", status_of(ERR_INV_COMMAND), "", "Unknown command: exitx\nAvailable commands:\n"},
        {"connect TCP:x;y", EINVAL, "", "Error: Cannot parse peer identifier: TCP:x;y\n"},
        // An error that the peer reports comes as its error report, which keeps no local code.
        {"redirect TCP:127.0.0.1:1", status_of(ERR_OTHER), "", "Connection refused\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.command);
        ChildResult r = run_client({"-h", agent_.url(), "-c", k.command});
        ASSERT_TRUE(r.finished) << r.describe();
        EXPECT_EQ(r.exit_code(), k.status) << r.describe();
        EXPECT_NE(r.out.find(k.out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
    }
}

// -d keeps the program running after a successful command.
TEST_F(ClientAgentTest, KeepAliveKeepsRunning) {
    ChildProcess p;
    ASSERT_TRUE(p.start(client_path(), {"client", "-dc", "services", "-h", agent_.url()}));
    ASSERT_TRUE(p.wait_output(" Remote services = [", program_deadline())) << p.describe();
    EXPECT_FALSE(p.wait_exit(deadline_after(std::chrono::milliseconds(300)))) << p.describe();
}

// -l directly followed by the mode name in the same word.
TEST_F(ClientAgentTest, LogModeInTheSameWord) {
    ChildResult r = run_client({"-lprotocol", "-h", agent_.url(), "-c", "services"});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_NE(r.err.find("Event: E Locator Hello"), std::string::npos) << r.err;
}

// An interactive session over a pipe: the prompt, comments, errors that keep the session going,
// peers from discovery, connecting by peer ID, and the end of input.
TEST_F(ClientAgentTest, InteractiveSessionOverAPipe) {
    ChildProcess p;
    ASSERT_TRUE(p.start(client_path(), {"client"}));
    ASSERT_TRUE(p.wait_output("> ", program_deadline()));

    // The agent's server reaches the client's peer table through discovery.
    const std::string id = "TCP:127.0.0.1:" + std::to_string(agent_.port());
    const auto deadline = program_deadline();
    size_t seen = 0;
    size_t lines = 0; // lines sent: each is read after a prompt
    bool listed = false;
    while (!listed && ProcClock::now() < deadline) {
        p.write_input("peers\n");
        lines++;
        ASSERT_TRUE(p.wait_output("Peers:\n", deadline));
        ASSERT_TRUE(p.wait_output("> ", deadline));
        listed = p.out().find("  " + id + ", QRX Agent\n", seen) != std::string::npos;
        seen = p.out().size();
    }
    ASSERT_TRUE(listed) << p.describe();

    p.write_input("peerinfo " + id + "\n");
    lines++;
    ASSERT_TRUE(p.wait_output("  Port: " + std::to_string(agent_.port()) + "\n", deadline))
        << p.describe();
    EXPECT_NE(p.out().find("Peer information: " + id + "\n  ID: " + id + "\n"), std::string::npos);

    p.write_input("connect " + id + "\n");
    ASSERT_TRUE(p.wait_output(" Connection established with " + id, deadline)) << p.describe();
    p.write_input("   # nothing to do\nqrx Locator\nservices\n");
    lines += 4;
    ASSERT_TRUE(p.wait_output(kRemoteServices, deadline));
    ASSERT_TRUE(
        p.wait_error("Error: Expected at least service and command name arguments\n", deadline));
    p.close_input();
    ASSERT_TRUE(p.wait_exit(deadline)) << p.describe();
    EXPECT_EQ(p.exit_code(), 0) << "the end of input runs exit";
    // A prompt before each line, and one before the end of input.
    EXPECT_EQ(static_cast<size_t>(std::count(p.out().begin(), p.out().end(), '>')), lines + 1)
        << p.out();
}

// A script runs its lines in order; a failing line does not stop it, and its end exits 0.
TEST_F(ClientAgentTest, ScriptWithSeveralCommands) {
    std::string dir = make_temp_dir();
    const std::string script = dir + "/script";
    write_file(script, "services\n"
                       "connect " +
                           agent_.url() +
                           "\r\n"
                           "peerinfo nosuch\n"
                           "qrx Locator getAgentID\n"
                           "services\n");
    ChildResult r = run_client({"-S", script});
    ASSERT_TRUE(r.finished) << r.describe();
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_EQ(r.out, " Not connected to a peer.\n"
                     " Connection established with " +
                         agent_.url() +
                         "\n"
                         "Peer information: nosuch\n"
                         " \"" +
                         agent_.agent_id() +
                         "\" \n" + kRemoteServices);
    EXPECT_EQ(r.err, "Error: Cannot find id: nosuch\n");
    remove_tree(dir);
}

// A redirect to a second agent: the commands after it reach that agent.
TEST_F(ClientAgentTest, RedirectToAnotherAgent) {
    RunningAgent second;
    ASSERT_TRUE(second.start({"-s", "TCP:127.0.0.1:0"}));
    ChildResult r = run_client({}, "connect " + agent_.url() +
                                       "\n"
                                       "redirect " +
                                       second.url() +
                                       "\n"
                                       "qrx Locator getAgentID\n");
    ASSERT_TRUE(r.finished) << r.describe();
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_NE(r.out.find(" \"" + second.agent_id() + "\" \n"), std::string::npos) << r.describe();
    EXPECT_TRUE(second.stop());
}

// ---- the channel closes before the command can finish ----

// A peer that does not speak the protocol: "connect" (and so client -c) finishes with the
// close error instead of waiting for ever; the command is never run.
TEST_F(ClientTest, ConnectFinishesWhenTheChannelClosesFirst) {
    struct Case {
        const char *what;
        std::string reply;
        bool keep_open;
    };
    const Case cases[] = {
        {"closed at once", "", false},
        {"text, then closed", "HTTP/1.0 400 Bad Request\r\n\r\n", false},
        {"a malformed message, left open", std::string("XX\0\3\1", 5), true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        JunkServer junk(k.reply, k.keep_open);
        ASSERT_TRUE(junk.start());
        ChildProcess p;
        ASSERT_TRUE(p.start(client_path(), {"client", "-h", junk.url(), "-c", "services"}));
        ASSERT_TRUE(wait_serving(p, junk)) << "the client never finished: " << p.describe();
        EXPECT_EQ(p.exit_code(), status_of(ERR_CHANNEL_CLOSED)) << p.describe();
        EXPECT_NE(p.err().find("Error: Cannot connect: Channel closed\n"), std::string::npos)
            << p.err();
        EXPECT_EQ(p.out().find("Remote services"), std::string::npos);
    }
}

// The agent connects to a target that does not speak the protocol and the proxied channel
// closes: "redirect" finishes with the error.
TEST_F(ClientAgentTest, RedirectFinishesWhenTheChannelClosesFirst) {
    JunkServer junk("", false);
    ASSERT_TRUE(junk.start());
    ChildProcess p;
    ASSERT_TRUE(
        p.start(client_path(), {"client", "-h", agent_.url(), "-c", "redirect " + junk.url()}));
    ASSERT_TRUE(wait_serving(p, junk)) << "the client never finished: " << p.describe();
    EXPECT_EQ(p.exit_code(), status_of(ERR_CHANNEL_CLOSED)) << p.describe();
    EXPECT_EQ(junk.accepted(), 1);
}

// ---- replies chosen by the test ----

// Arguments are split at white space outside JSON strings at the top level; a 100 KB JSON
// argument arrives whole (the line is never cut), and bad lines are refused whole.
TEST_F(ClientTest, LongLinesAndArgumentsReachThePeerWhole) {
    TestHost host;
    ASSERT_TRUE(host.start());
    ChildProcess p;
    ASSERT_TRUE(p.start(client_path(), {"client"}));
    const std::string big = "\"" + std::string(size_t{100} * 1024, 'x') + "\"";
    p.write_input("connect " + host.url() + "\n");
    p.write_input("qrx Test echo \"a b\\\" c\"  [1, 2,\t3] {\"k\": \"v w\"}\n");
    p.write_input("qrx Test echo " + big + "\n");
    p.write_input(std::string("qrx Test echo \"a\0b\"\n", 20));
    p.write_input("qrx Test echo " + std::string(size_t{CMDLINE_MAX_LINE}, 'y') + "\n");
    p.write_input("qrx Test echo last\n");
    p.close_input();
    ASSERT_TRUE(drive(p, [&] { return p.exited(); })) << p.describe();
    EXPECT_EQ(p.exit_code(), 0) << p.describe();
    EXPECT_NE(p.out().find(" \"a b\\\" c\" [1,2,3] {\"k\":\"v w\"} \n"), std::string::npos)
        << p.out().substr(0, 400);
    EXPECT_NE(p.out().find(" " + big + " \n"), std::string::npos) << "the long argument was cut";
    EXPECT_NE(p.out().find(" last \n"), std::string::npos);
    EXPECT_EQ(p.err().find("Unknown command"), std::string::npos) << p.err().substr(0, 400);
    EXPECT_NE(p.err().find("Error: Line contains a zero byte; it is ignored\n"), std::string::npos)
        << p.err().substr(0, 400);
    EXPECT_NE(p.err().find("Error: Line too long ("), std::string::npos) << p.err().substr(0, 400);
    EXPECT_EQ(p.out().find("yyyy"), std::string::npos) << "no part of the long line ran";
}

// A failure never exits 0, whatever the low 8 bits of its code.
TEST_F(ClientTest, ErrorWithZeroLowBitsStillFails) {
    TestHost host;
    ASSERT_TRUE(host.start());
    ChildProcess p;
    ASSERT_TRUE(
        p.start(client_path(), {"client", "-h", host.url(), "-c", "redirect TCP:127.0.0.1:1"}));
    ASSERT_TRUE(drive(p, [&] { return p.exited(); })) << p.describe();
    EXPECT_EQ(p.exit_code(), 1) << p.describe();
    EXPECT_NE(p.err().find("Refused by the test"), std::string::npos) << p.err();
}

// ---- TLS ----

// With a key and certificate of its own (made by agent -c in a private /etc/qrx), a TLS client
// and a TLS agent talk; a TLS client and a plain agent (or the reverse) do not, and the
// connect finishes with an error instead of waiting.
TEST_F(ClientTest, TlsConnections) {
    PrivateMounts mounts;
    if (!mounts.ok())
        GTEST_SKIP() << mounts.why();
    ChildOptions opt;
    opt.mount_ns_of = mounts.pid();
    opt.input_pipe = false;
    ChildResult cert = run_child(agent_path(), {"agent", "-c"}, "", kProgramWait, opt);
    ASSERT_EQ(cert.exit_code(), 0) << cert.describe();

    struct Case {
        std::string server;
        std::string client;
        bool works;
    };
    const Case cases[] = {{"SSL", "SSL", true}, {"TCP", "SSL", false}, {"SSL", "TCP", false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.client + " client, " + k.server + " agent");
        RunningAgent agent;
        ChildOptions agent_opt;
        agent_opt.mount_ns_of = mounts.pid();
        ASSERT_TRUE(agent.start({"-s", k.server + ":127.0.0.1:0"}, agent_opt));
        const std::string url = k.client + ":127.0.0.1:" + std::to_string(agent.port());
        ChildResult r = run_child(client_path(), {"client", "-h", url, "-c", "services"}, "",
                                  kProgramWait, opt);
        ASSERT_TRUE(r.finished) << "the client never finished: " << r.describe();
        if (k.works) {
            EXPECT_EQ(r.exit_code(), 0) << r.describe();
            EXPECT_NE(r.out.find("Locator"), std::string::npos) << r.out;
        } else {
            EXPECT_NE(r.exit_code(), 0) << r.describe();
            EXPECT_NE(r.err.find("Error: Cannot connect: "), std::string::npos) << r.err;
            EXPECT_EQ(r.out.find("Remote services"), std::string::npos) << r.out;
        }
        EXPECT_TRUE(agent.stop()) << agent.process().describe();
    }
}

} // namespace
} // namespace qrx_test
