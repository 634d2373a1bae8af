// Tests of the GDB server against the real agent in a private network namespace (-g listens on
// every interface): packet framing and the packets on a raw socket, and gdb itself as a client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/personality.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/agent_suite.h"
#include "tests/support/process.h"
#include "tests/services/gdb/gdb_packet.h"
#include "tests/support/protocol_client.h"
#include "system/linux/linux_test_support.h"

namespace qrx_test {
namespace {

// A port that is free in the namespace now.
int free_port() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

std::string packet(const std::string &data) {
    return rsp_packet(data);
}

std::string hex(const std::string &text) {
    std::string out;
    char buf[3];
    for (unsigned char c : text) {
        snprintf(buf, sizeof(buf), "%02x", c);
        out += buf;
    }
    return out;
}

// A raw RSP connection: bytes out, bytes in with deadlines.
class RawGdb {
  public:
    ~RawGdb() { close_socket(); }
    // timeout_ms > 0 bounds the connect (a full backlog makes it wait for the SYN retries).
    bool connect_to(int port, int timeout_ms = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (timeout_ms > 0) {
            timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
            setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    }
    void close_socket() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    bool send_raw(const std::string &bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Reads until buf_ holds n bytes or the deadline passes.
    bool fill(size_t n, Clock::time_point deadline) {
        while (buf_.size() < n) {
            int ms = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count());
            if (ms <= 0)
                return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0)
                continue;
            char tmp[65536];
            ssize_t r = recv(fd_, tmp, sizeof(tmp), 0);
            if (r <= 0) {
                eos_ = true;
                return false;
            }
            buf_.append(tmp, static_cast<size_t>(r));
        }
        return true;
    }
    // The next complete reply "$...#xx": its data, as sent (escapes kept). Acks before it go to
    // acks_.
    bool reply(std::string *data, Clock::time_point deadline = Clock::now() + kWait) {
        for (;;) {
            size_t dollar = buf_.find('$');
            size_t hash = dollar == std::string::npos ? std::string::npos : buf_.find('#', dollar);
            if (hash != std::string::npos && buf_.size() >= hash + 3) {
                acks_ += buf_.substr(0, dollar);
                *data = buf_.substr(dollar + 1, hash - dollar - 1);
                last_sum_ = buf_.substr(hash + 1, 2);
                buf_.erase(0, hash + 3);
                return true;
            }
            if (!fill(buf_.size() + 1, deadline))
                return false;
        }
    }
    // Sends a packet and returns its reply data ("<none>" when none came).
    std::string ask(const std::string &data) {
        send_raw(packet(data));
        std::string r;
        return reply(&r) ? r : "<none>";
    }
    // What a stop reply of the current thread expedites: rbp, rsp and rip as p reads them.
    std::string expedited() {
        std::string rbp = ask("p6"), rsp = ask("p7"), rip = ask("p10");
        return "06:" + rbp + ";07:" + rsp + ";10:" + rip + ";";
    }
    // Whatever arrives within the time (for checking that nothing does).
    std::string drain(std::chrono::milliseconds ms) {
        fill(buf_.size() + 1, Clock::now() + ms);
        std::string r = buf_;
        buf_.clear();
        return r;
    }
    bool eos(Clock::time_point deadline) {
        while (!eos_ && fill(buf_.size() + 1, deadline)) {
        }
        return eos_;
    }
    std::string acks_;
    std::string last_sum_;
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    std::string buf_;
    bool eos_ = false;
};

std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The address of a symbol of the fixture (nm), 0 when missing.
uint64_t symbol_address(const std::string &file, const std::string &name) {
    ChildResult r = run_child("/usr/bin/nm", {"nm", file}, "", std::chrono::seconds(20));
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string addr, kind, sym;
        if (f >> addr >> kind >> sym && sym == name)
            return std::stoull(addr, nullptr, 16);
    }
    return 0;
}

// The start and end of a symbol of the fixture (nm -S); *to is 0 when missing.
void symbol_range(const std::string &file, const std::string &name, uint64_t *from,
                  uint64_t *to) {
    *from = *to = 0;
    ChildResult r = run_child("/usr/bin/nm", {"nm", "-S", file}, "", std::chrono::seconds(20));
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string addr, size, kind, sym;
        if (f >> addr >> size >> kind >> sym && sym == name) {
            *from = std::stoull(addr, nullptr, 16);
            *to = *from + std::stoull(size, nullptr, 16);
            return;
        }
    }
}

// What to add to the program's symbol addresses in process pid: the start of its first mapping
// when it is position-independent (its symbols are below that), else 0.
uint64_t load_base(pid_t pid, const std::string &exe) {
    std::istringstream maps(slurp("/proc/" + std::to_string(pid) + "/maps"));
    std::string line;
    while (std::getline(maps, line)) {
        if (line.size() > exe.size() && line.compare(line.size() - exe.size(), exe.size(), exe) == 0) {
            uint64_t start = std::stoull(line, nullptr, 16);
            return symbol_address(exe, "main") < start ? start : 0;
        }
    }
    return 0;
}

// One agent with a GDB server, and fixtures started under it and suspended.
class GdbServerTest : public AgentSuiteBase {
  protected:
    static void SetUpTestSuite() {
        net_ = new IsolatedNetwork();
        if (!net_->ok())
            return;
        gdb_port_ = free_port();
        agent_ = new AgentUnderTest();
        // Without address-space randomisation, as gdb runs its own programs: the debuggees the
        // agent starts inherit it, so their registers can be compared with a native gdb run.
        int old = personality(0xffffffff);
        personality(static_cast<unsigned long>(old) | ADDR_NO_RANDOMIZE);
        agent_->start({"-g", std::to_string(gdb_port_)});
        personality(static_cast<unsigned long>(old));
    }
    void TearDown() override {
        for (const std::string &id : started_)
            client_.call("RunControl", "terminate", {json_quote(id)});
        for (pid_t pid : pids_) {
            auto deadline = Clock::now() + kWait;
            while (kill(pid, 0) == 0 && Clock::now() < deadline)
                usleep(10000);
        }
        AgentSuiteBase::TearDown();
    }

    // Starts run_ctrl_prog in mode "loop" or "spin" under the agent, lets it run past its int3
    // into its loop and suspends it there; its main thread is suspended and it has that many
    // threads. The process ID "P<pid>".
    std::string start_fixture(const std::vector<std::string> &args, size_t threads) {
        const std::string exe = build_path("tests/fixtures/run_ctrl_prog");
        std::string id = start_stopped(exe, args);
        if (id.empty())
            return id;
        pid_t pid = atoi(id.c_str() + 1);
        std::string main_thread = id + "." + id.substr(1);
        auto deadline = Clock::now() + kWait;
        // From its entry it runs to main, where run control stops a process it started.
        Reply res = client_.call("RunControl", "resume", {json_quote(main_thread), "0", "1"});
        EXPECT_TRUE(res.ok()) << res.describe();
        EXPECT_TRUE(wait_suspended(main_thread)) << "no stop at main";
        // Past its int3 (which run control passes over), "loop" sleeps in the C library and
        // "spin" runs spinner on every thread: the main thread is suspended when it is there.
        auto stat = [&](pid_t task) {
            std::string st = slurp("/proc/" + std::to_string(pid) + "/task/" +
                                   std::to_string(task) + "/stat");
            size_t close_paren = st.rfind(')');
            return close_paren != std::string::npos && close_paren + 2 < st.size()
                       ? st[close_paren + 2]
                       : '?';
        };
        auto thread_count = [&] {
            std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
            size_t at = status.find("Threads:");
            return at == std::string::npos ? size_t{0} : std::stoul(status.substr(at + 8));
        };
        bool sleeper = args.at(0) == "loop";
        uint64_t spin_from = 0, spin_to = 0;
        if (!sleeper) {
            uint64_t base = load_base(pid, exe);
            symbol_range(exe, "spinner", &spin_from, &spin_to);
            EXPECT_NE(spin_to, 0u) << "no spinner in " << exe;
            spin_from += base;
            spin_to += base;
        }
        for (;;) {
            res = client_.call("RunControl", "resume", {json_quote(main_thread), "0", "1"});
            EXPECT_TRUE(res.ok()) << res.describe();
            while (Clock::now() < deadline &&
                   (thread_count() != threads || (sleeper && stat(pid) != 'S')))
                usleep(1000);
            client_.events().clear();
            Reply sus = client_.call("RunControl", "suspend", {json_quote(id)});
            EXPECT_TRUE(sus.ok()) << sus.describe();
            EXPECT_TRUE(wait_suspended(main_thread)) << "no stop after suspend";
            Reply st = client_.call("RunControl", "getState", {json_quote(main_thread)});
            // The PC is a decimal string.
            uint64_t pc = strtoull(st.json(2).text.c_str(), nullptr, 10);
            if (sleeper || (pc >= spin_from && pc < spin_to))
                break;
            if (Clock::now() >= deadline) {
                ADD_FAILURE() << "the fixture does not reach its loop: " << st.describe();
                break;
            }
        }
        EXPECT_EQ(thread_count(), threads);
        return id;
    }
    // Starts path with the arguments (and the environment, a JSON array or null for the
    // agent's) under the agent, stopped at its entry; its process ID.
    std::string start_stopped(const std::string &path, const std::vector<std::string> &args,
                              const std::string &env = "null") {
        std::string argv = "[" + json_quote(path);
        for (const std::string &a : args)
            argv += "," + json_quote(a);
        argv += "]";
        Reply r = client_.call("Processes", "start",
                               {json_quote(""), json_quote(path), argv, env, "true"});
        EXPECT_TRUE(r.ok()) << r.describe();
        std::string id = r.json(1)["ID"].text;
        if (id.empty())
            return id;
        started_.push_back(id);
        pid_t pid = atoi(id.c_str() + 1);
        pids_.push_back(pid);
        std::string main_thread = id + "." + id.substr(1);
        EXPECT_TRUE(wait_suspended(main_thread)) << "no stop at entry";
        return id;
    }
    bool wait_suspended(const std::string &thread) {
        return wait_thread_suspended(client_, thread, nullptr, Clock::now() + kWait);
    }

    inline static int gdb_port_ = 0;
    std::vector<std::string> started_;
    std::vector<pid_t> pids_;
};

// Framing without a debuggee: the connection reads its first packet after the start-up checks
// run out, so every case shares one connection.
TEST_F(GdbServerTest, FramingTable) {
    RawGdb g;
    ASSERT_TRUE(g.connect_to(gdb_port_));
    struct Case {
        const char *what;
        std::string sent;
        std::vector<std::string> replies; // data of each reply, in order
    };
    const Case cases[] = {
        {"empty packet: the empty reply", "$#00", {""}},
        {"wrong checksum: handled anyway", "$qAttached#ff", {"1"}},
        {"unknown packet", packet("X1234,0:"), {""}},
        {"two packets in one read", packet("qTStatus") + packet("qAttached"), {"T0", "1"}},
        // More than the server reads at a time: the rest is read on, not left waiting.
        {"a burst longer than one read",
         packet("M1000,1f00:" + std::string(0x3e00, '0')) +
             packet("M1000,1f00:" + std::string(0x3e00, '0')) + packet("qAttached"),
         {"E01", "E01", "1"}},
        {"bytes between packets are ignored", "+xyz" + packet("!"), {"OK"}},
        // "}\x10" is an escaped '0': the command is "ps".
        {"escaped bytes inside data reach the handler",
         "$qRcmd,7}\x10"
         "73#00",
         {hex("No debug targets found\n")}},
        {"A is refused", packet("A0"), {"E01"}},
        {"no thread: registers unavailable", packet("p10"), {"xxxxxxxxxxxxxxxx"}},
        {"no thread: memory refused", packet("m1000,4"), {"E01"}},
        {"no thread: M refused", packet("M1000,1:00"), {"E01"}},
        {"register numbers beyond the description", packet("p3c"), {"E01"}},
        {"no thread: orig_rax unavailable", packet("p3b"), {"xxxxxxxxxxxxxxxx"}},
        {"Z0 without a current process", packet("Z0,1000,1"), {"E01"}},
        {"Z5 unsupported", packet("Z5,1000,1"), {""}},
        {"a long Z type is unsupported, not wrapped to 0", packet("Z100000000,1000,1"), {""}},
        {"Z with a bad type", packet("Zx,1000,1"), {"E01"}},
        {"Z without ',' after the address", packet("Z0,1000"), {"E01"}},
        {"z of an unknown breakpoint", packet("z0,1000,1"), {"E01"}},
        {"auxv without a process", packet("qXfer:auxv:read::0,1000"), {"E01"}},
        {"T on no thread", packet("T1"), {"E01"}},
        {"D without ';'", packet("D"), {"E01"}},
        {"D of no process", packet("D;5"), {"E01"}},
        {"vAttach without a process", packet("vAttach;1"), {"E01"}},
        {"vCont?", packet("vCont?"), {"vCont;c;C;s;S;t;r"}},
        {"vCont with no process", packet("vCont;c"), {"N"}},
        {"other v packets", packet("vMustReplyEmpty"), {""}},
        {"qC before any H", packet("qC"), {"QC0"}},
        {"thread list empty", packet("qfThreadInfo") + packet("qsThreadInfo"), {"l", "l"}},
        {"qRcmd without ','", packet("qRcmd"), {"E02"}},
        {"qThreadExtraInfo of no thread", packet("qThreadExtraInfo,p9.9"), {hex("Invalid ID")}},
        {"? with no thread", packet("?"), {"W00"}},
        {"H is always OK", packet("Hg0") + packet("H"), {"OK", "OK"}},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(g.send_raw(c.sent)) << c.what;
        for (const std::string &want : c.replies) {
            std::string got;
            ASSERT_TRUE(g.reply(&got)) << c.what;
            EXPECT_EQ(got, want) << c.what;
        }
    }
    EXPECT_EQ(g.acks_.find_first_not_of('+'), std::string::npos) << g.acks_;
}

TEST_F(GdbServerTest, SplitPacketsRetransmitAndNoAck) {
    RawGdb g;
    ASSERT_TRUE(g.connect_to(gdb_port_));
    // '-' before any reply sends nothing.
    g.send_raw("-");
    // A packet split over several writes is framed across them.
    std::string p = packet("qAttached");
    for (char ch : p) {
        g.send_raw(std::string(1, ch));
        usleep(1000);
    }
    std::string r;
    ASSERT_TRUE(g.reply(&r));
    EXPECT_EQ(r, "1");
    // '-' resends the last reply.
    g.send_raw("-");
    ASSERT_TRUE(g.reply(&r));
    EXPECT_EQ(r, "1");
    // QStartNoAckMode is acknowledged, then nothing is.
    g.acks_.clear();
    EXPECT_EQ(g.ask("QStartNoAckMode"), "OK");
    EXPECT_EQ(g.acks_, "+");
    g.acks_.clear();
    EXPECT_EQ(g.ask("qTStatus"), "T0");
    g.send_raw("-");
    EXPECT_EQ(g.drain(std::chrono::milliseconds(200)), "");
    EXPECT_EQ(g.acks_, "");
    // A last packet and the peer's end in one segment (the data is held back until the end
    // goes with it): answered, then the connection closes.
    std::string last = packet("qAttached");
    ASSERT_EQ(send(g.fd(), last.data(), last.size(), MSG_MORE | MSG_NOSIGNAL),
              static_cast<ssize_t>(last.size()));
    shutdown(g.fd(), SHUT_WR);
    ASSERT_TRUE(g.reply(&r));
    EXPECT_EQ(r, "1");
    EXPECT_TRUE(g.eos(Clock::now() + kWait));
}

TEST_F(GdbServerTest, QueriesAndMonitorTexts) {
    RawGdb g;
    ASSERT_TRUE(g.connect_to(gdb_port_));
    EXPECT_EQ(g.ask("qSupported"),
              "PacketSize=4000;QStartNoAckMode+;qXfer:features:read+;qXfer:exec-file:read+;"
              "qXfer:auxv:read+");
    EXPECT_EQ(g.ask("qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=i386"),
              "PacketSize=4000;QStartNoAckMode+;qXfer:features:read+;qXfer:exec-file:read+;"
              "multiprocess+;swbreak+;hwbreak+;qXfer:auxv:read+");
    std::string help = "Usage: monitor <command> [<arguments>]\nCommands:\n"
                       " ps - list of debug targets\n info <target ID> - properties of a target\n"
                       " help - print this text\n";
    struct Case {
        std::string cmd;
        std::string out;
    } cases[] = {
        {"help", help},
        {"h", help},
        {"pp", "Invalid command.\n" + help},
        {"psx", "Invalid command.\n" + help},
        {"info 0", "Invalid target ID.\nAvailable targets:\nNo debug targets found\n"},
        {"info 2x", "Invalid target ID.\nAvailable targets:\nNo debug targets found\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(g.ask("qRcmd," + hex(c.cmd)), hex(c.out)) << c.cmd;

    // The features document, whole and through windows of the encoded reply.
    std::string whole = g.ask("qXfer:features:read:target.xml:0,ffff");
    ASSERT_EQ(whole.substr(0, 1), "l");
    EXPECT_NE(whole.find("<architecture>i386:x86-64</architecture>"), std::string::npos);
    EXPECT_NE(whole.find("<reg name='xmm0' bitsize='128' type='vec128' regnum='40'/>"),
              std::string::npos);
    EXPECT_EQ(whole.find_first_of("$#*"), std::string::npos) << "frame bytes are escaped";
    std::string first = g.ask("qXfer:features:read:target.xml:0,7ff");
    EXPECT_EQ(first, "m" + whole.substr(1, 0x7ff));
    std::string rest = g.ask("qXfer:features:read:target.xml:7ff,ffff");
    EXPECT_EQ(rest, "l" + whole.substr(1 + 0x7ff));
    EXPECT_EQ(g.ask("qXfer:features:read:target.xml:ffffff,10"), "l");
    EXPECT_EQ(g.ask("qXfer:features:read:other.xml:0,10"), "");
    EXPECT_EQ(g.ask("qXfer:exec-file:read:1:0,100"), "E01");
}

TEST_F(GdbServerTest, OversizePacketEndsTheConnection) {
    RawGdb g;
    ASSERT_TRUE(g.connect_to(gdb_port_));
    EXPECT_EQ(g.ask("qAttached"), "1");
    g.send_raw("$" + std::string(0x4000 + 1024, 'a'));
    EXPECT_TRUE(g.eos(Clock::now() + kWait));
    // The server goes on serving others.
    RawGdb h;
    ASSERT_TRUE(h.connect_to(gdb_port_));
    EXPECT_EQ(h.ask("qAttached"), "1");
}

TEST_F(GdbServerTest, SecondServerAndPortConflicts) {
    int other = free_port();
    AgentUnderTest a2;
    ASSERT_TRUE(a2.start({"-g", std::to_string(other), "-g", std::to_string(other) + ":amd64", "-g",
                          std::to_string(free_port()) + ":i386"}))
        << a2.why();
    RawGdb g;
    ASSERT_TRUE(g.connect_to(other));
    EXPECT_EQ(g.ask("qAttached"), "1");
    EXPECT_TRUE(a2.stop());

    ChildResult r = run_child(build_path("main/agent"),
                              {"agent", "-s", "TCP:127.0.0.1:0", "-g", "2345", "-g", "2345:i386"},
                              "", std::chrono::seconds(20));
    EXPECT_EQ(r.exit_code(), 1) << r.describe();
    EXPECT_NE(r.err.find("Cannot create GDB server: Port is used by '2345:amd64' server"),
              std::string::npos)
        << r.err;
}

// Registers and memory of a stopped fixture on a raw connection.
TEST_F(GdbServerTest, RegistersAndMemoryPackets) {
    std::string id = start_fixture({"loop"}, 1);
    ASSERT_FALSE(id.empty());
    pid_t pid = atoi(id.c_str() + 1);
    std::string exe = build_path("tests/fixtures/run_ctrl_prog");
    RawGdb g;
    ASSERT_TRUE(g.connect_to(gdb_port_));
    EXPECT_EQ(g.ask("qfThreadInfo"), "m1");
    EXPECT_EQ(g.ask("Hg1"), "OK");
    std::string stop = g.ask("?");
    EXPECT_EQ(stop, "T05" + g.expedited() + "thread:1;");

    std::string regs = g.ask("g");
    // 16 x 8 + rip 8 + eflags 4 + 6 x 4 + 8 x 10 + fp 4,4,4,4,8,4,8,4 + 16 x 16 + 4 + 8 + 8,
    // orig_rax 8
    EXPECT_EQ(regs.size(),
              2u * (16 * 8 + 8 + 4 + 6 * 4 + 8 * 10 + 40 + 16 * 16 + 4 + 8 + 8 + 8));
    // ftag has no definition under any of its names.
    std::string ftag = g.ask("p22");
    EXPECT_EQ(ftag, "xxxxxxxx");

    // The memory of the fixture through m and M against /proc/PID/mem.
    uint64_t var = symbol_address(exe, "fixture_read_var");
    ASSERT_NE(var, 0u);
    // The fixture is position-independent: find its load base from the rip in the stop.
    std::string rip_hex = g.ask("p10");
    ASSERT_EQ(rip_hex.size(), 16u);
    uint64_t rip = 0;
    for (int i = 7; i >= 0; i--)
        rip = rip << 8 | std::stoul(rip_hex.substr(static_cast<size_t>(i) * 2, 2), nullptr, 16);
    uint64_t stop_fn = symbol_address(exe, "fixture_stop");
    ASSERT_NE(stop_fn, 0u);
    uint64_t base = (rip & ~0xfffull) - (stop_fn & ~0xfffull);
    if (rip - base - stop_fn > 0x40)
        base = 0; // not a PIE
    char addr[32];
    snprintf(addr, sizeof(addr), "%llx", static_cast<unsigned long long>(base + var));
    EXPECT_EQ(g.ask(std::string("m") + addr + ",8"), "0500000000000000");

    auto proc_mem = [&](uint64_t at, size_t n) {
        std::string bytes(n, '\0');
        FILE *f = fopen(("/proc/" + std::to_string(pid) + "/mem").c_str(), "rb");
        if (f == nullptr)
            return std::string("<no mem>");
        fseeko(f, static_cast<off_t>(at), SEEK_SET);
        size_t got = fread(bytes.data(), 1, n, f);
        fclose(f);
        bytes.resize(got);
        return bytes;
    };
    struct Bad {
        const char *what;
        std::string data;
    } bad_writes[] = {
        {"short data", "M" + std::string(addr) + ",8:0102"},
        {"bad hex", "M" + std::string(addr) + ",2:01zz"},
        {"no ':'", "M" + std::string(addr) + ",8"},
        {"too much data", "M" + std::string(addr) + ",1:0102"},
        {"huge length", "M" + std::string(addr) + ",ffffffffffff:00"},
    };
    std::string before = proc_mem(base + var, 8);
    for (const Bad &b : bad_writes) {
        EXPECT_EQ(g.ask(b.data), "E01") << b.what;
        EXPECT_EQ(proc_mem(base + var, 8), before) << b.what;
    }
    EXPECT_EQ(g.ask("M" + std::string(addr) + ",2:2a01"), "OK");
    EXPECT_EQ(proc_mem(base + var, 2), std::string("\x2a\x01", 2));
    EXPECT_EQ(g.ask("M" + std::string(addr) + ",2:0500"), "OK");

    // m without a length is the empty reply; a huge length is answered with what fits.
    EXPECT_EQ(g.ask(std::string("m") + addr), "");
    std::string big = g.ask(std::string("m") + addr + ",ffffffff");
    EXPECT_GT(big.size(), 0u);
    EXPECT_LE(big.size(), 0x4000u);
    EXPECT_EQ(g.ask("m0,8"), "E01");

    // P: rip written with exactly 16 digits, short values refused.
    EXPECT_EQ(g.ask("P10=0102"), "E01");
    EXPECT_EQ(g.ask("P10=" + rip_hex), "OK");
    EXPECT_EQ(g.ask("p10"), rip_hex);
    EXPECT_EQ(g.ask("P3b=00"), "E01");

    EXPECT_EQ(g.ask("T1"), "OK");
    EXPECT_EQ(g.ask("T2"), "E01");
    std::string extra = g.ask("qThreadExtraInfo,1");
    EXPECT_NE(extra, hex("Invalid ID"));
    std::string exec_file = g.ask("qXfer:exec-file:read:1:0,fff");
    EXPECT_EQ(exec_file, "l" + exe);
    std::string ps = g.ask("qRcmd," + hex("ps"));
    EXPECT_EQ(ps.substr(0, 6), hex("1: ")) << ps;

    // Detach lets it go: set fixture_quit first so that it exits with its own status 3.
    uint64_t quit = symbol_address(exe, "fixture_quit");
    snprintf(addr, sizeof(addr), "%llx", static_cast<unsigned long long>(base + quit));
    EXPECT_EQ(g.ask("M" + std::string(addr) + ",4:01000000"), "OK");
    EXPECT_EQ(g.ask("D;1"), "OK");
    EXPECT_EQ(g.ask("qfThreadInfo"), "l");
}

} // namespace
} // namespace qrx_test

namespace qrx_test {
namespace {

// gdb as the client: `target remote` to the server with a suspended multithreaded fixture.
class GdbClientTest : public GdbServerTest {
  protected:
    // Runs gdb in batch mode on the program (run_ctrl_prog by default) with the commands after
    // `target remote`.
    ChildResult run_gdb(const std::vector<std::string> &commands, std::string program = "") {
        std::vector<std::string> argv = {"gdb",
                                         "-nx",
                                         "-batch",
                                         "-ex",
                                         "set remotetimeout 10",
                                         "-ex",
                                         "set pagination off",
                                         "-ex",
                                         "target remote 127.0.0.1:" + std::to_string(gdb_port_)};
        for (const std::string &c : commands) {
            argv.push_back("-ex");
            argv.push_back(c);
        }
        argv.push_back(program.empty() ? build_path("tests/fixtures/run_ctrl_prog") : program);
        return run_child("/usr/bin/gdb", argv, "", std::chrono::seconds(60));
    }
    // gdb running the program itself with the arguments, an empty environment and no shell
    // (as the agent starts it in these tests), then the commands.
    static ChildResult run_native_gdb(const std::string &program,
                                      const std::vector<std::string> &args,
                                      const std::vector<std::string> &commands) {
        std::vector<std::string> argv = {"gdb",  "-nx", "-batch", "-ex", "set pagination off",
                                         "-ex",  "set startup-with-shell off", "-ex",
                                         "unset environment"};
        for (const std::string &c : commands) {
            argv.push_back("-ex");
            argv.push_back(c);
        }
        argv.push_back("--args");
        argv.push_back(program);
        for (const std::string &a : args)
            argv.push_back(a);
        return run_child("/usr/bin/gdb", argv, "", std::chrono::seconds(60));
    }
};

TEST_F(GdbClientTest, ThreadsRegistersMemoryAndDetach) {
    std::string id = start_fixture({"spin", "2"}, 3);
    ASSERT_FALSE(id.empty());
    pid_t pid = atoi(id.c_str() + 1);
    std::string exe = build_path("tests/fixtures/run_ctrl_prog");
    auto proc_mem_long = [&](uint64_t at) {
        long v = -1;
        FILE *f = fopen(("/proc/" + std::to_string(pid) + "/mem").c_str(), "rb");
        if (f != nullptr) {
            fseeko(f, static_cast<off_t>(at), SEEK_SET);
            if (fread(&v, sizeof(v), 1, f) != 1)
                v = -1;
            fclose(f);
        }
        return v;
    };
    ChildResult r = run_gdb({"info threads", "info registers", "p/x &fixture_read_var",
                             "x/1gd &fixture_read_var", "set var fixture_read_var = 4242",
                             "x/1gd &fixture_read_var", "monitor help", "monitor ps",
                             "monitor info 1", "detach"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    const std::string out = r.out + r.err;
    // Every thread is listed, as thread 1.1 to 1.3 of the remote target.
    for (int t = 1; t <= 3; t++)
        EXPECT_NE(out.find("Thread 1." + std::to_string(t)), std::string::npos) << out;
    EXPECT_EQ(out.find("Thread 1.4"), std::string::npos) << out;
    for (const char *reg : {"rax", "rip", "eflags", "cs", "fs", "gs"})
        EXPECT_NE(out.find(std::string("\n") + reg + " "), std::string::npos) << reg << out;
    EXPECT_NE(out.find("5\n"), std::string::npos) << out;
    EXPECT_NE(out.find("4242\n"), std::string::npos) << out;
    // The address gdb printed, read back from the process.
    size_t at = out.find("= 0x");
    ASSERT_NE(at, std::string::npos) << out;
    uint64_t addr = std::stoull(out.substr(at + 2), nullptr, 16);
    EXPECT_EQ(proc_mem_long(addr), 4242);
    EXPECT_NE(out.find("Usage: monitor <command> [<arguments>]\nCommands:\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("1: "), std::string::npos) << out;
    EXPECT_NE(out.find("Target 1 properties:\n ID        : \"" + id + "\"\n"), std::string::npos)
        << out;
    // Detached: the threads run again.
    auto deadline = Clock::now() + kWait;
    bool running = false;
    while (!running && Clock::now() < deadline) {
        std::string st = slurp("/proc/" + std::to_string(pid) + "/stat");
        size_t close_paren = st.rfind(')');
        running = close_paren != std::string::npos && st[close_paren + 2] == 'R';
        usleep(10000);
    }
    EXPECT_TRUE(running) << "the fixture does not run after detach";
    (void)exe;
}

} // namespace
} // namespace qrx_test

namespace qrx_test {
namespace {

// Resume, interrupt and single-step on a raw connection to the spinning fixture.
TEST_F(GdbServerTest, ContinueInterruptAndStep) {
    std::string id = start_fixture({"spin", "2"}, 3);
    ASSERT_FALSE(id.empty());
    RawGdb g;
    ASSERT_TRUE(g.connect_to(gdb_port_));
    EXPECT_EQ(g.ask("qSupported:multiprocess+"),
              "PacketSize=4000;QStartNoAckMode+;qXfer:features:read+;qXfer:exec-file:read+;"
              "multiprocess+;qXfer:auxv:read+");
    EXPECT_EQ(g.ask("qfThreadInfo"), "mp1.1,p1.2,p1.3");
    EXPECT_EQ(g.ask("Hgp1.2"), "OK");
    EXPECT_EQ(g.ask("qC"), "QCp1.2");
    // Hgp1.0 keeps thread 2, which process 1 has.
    EXPECT_EQ(g.ask("Hgp1.0"), "OK");
    EXPECT_EQ(g.ask("qC"), "QCp1.2");

    // The whole process runs; nothing is answered until the interrupt byte stops it.
    g.send_raw(packet("vCont;c:p1.-1"));
    EXPECT_EQ(g.drain(std::chrono::milliseconds(300)), "+");
    g.send_raw("\x03");
    std::string stop;
    ASSERT_TRUE(g.reply(&stop));
    EXPECT_EQ(stop.substr(0, 6), "T0506:") << stop;
    EXPECT_NE(stop.find(";thread:p1."), std::string::npos) << stop;

    // A single step of thread 1 moves it and answers with its stop reply; a range step stops
    // once the thread is outside the range.
    EXPECT_EQ(g.ask("Hgp1.1"), "OK");
    auto rip = [&] {
        std::string hex = g.ask("p10");
        uint64_t v = 0;
        for (int i = 7; i >= 0 && hex.size() == 16; i--)
            v = v << 8 | std::stoul(hex.substr(static_cast<size_t>(i) * 2, 2), nullptr, 16);
        return v;
    };
    uint64_t before = rip();
    std::string step = g.ask("vCont;s:p1.1");
    EXPECT_EQ(step, "T05" + g.expedited() + "thread:p1.1;");
    uint64_t after = rip();
    EXPECT_NE(after, before) << "the step did not move the thread";
    char range[96];
    snprintf(range, sizeof(range), "vCont;r%llx,%llx:p1.1", static_cast<unsigned long long>(after),
             static_cast<unsigned long long>(after + 1));
    std::string range_stop = g.ask(range);
    EXPECT_EQ(range_stop, "T05" + g.expedited() + "thread:p1.1;");
    EXPECT_NE(rip(), after) << "the range step did not leave its range";
    EXPECT_EQ(g.ask("qRcmd," + hex("info 1")).substr(0, 2 * 21), hex("Target 1 properties:\n"));
}

// A peer that sends m requests and never reads the replies must not hold up the agent.
TEST_F(GdbServerTest, StalledReaderDoesNotBlockTheAgent) {
    std::string id = start_fixture({"loop"}, 1);
    ASSERT_FALSE(id.empty());
    RawGdb g;
    ASSERT_TRUE(g.connect_to(gdb_port_));
    int small = 4096;
    setsockopt(g.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    EXPECT_EQ(g.ask("Hg1"), "OK");
    // Each reply is about 16 KiB of the C library's code (the thread sleeps in it).
    std::string rip_hex = g.ask("p10");
    ASSERT_EQ(rip_hex.size(), 16u);
    uint64_t rip = 0;
    for (int i = 7; i >= 0; i--)
        rip = rip << 8 | std::stoul(rip_hex.substr(static_cast<size_t>(i) * 2, 2), nullptr, 16);
    char m[64];
    snprintf(m, sizeof(m), "m%llx,1ff0", static_cast<unsigned long long>(rip & ~0xfffull));
    std::string first = g.ask(m);
    EXPECT_EQ(first.size(), 2u * 0x1ff0);
    // Send requests until the socket no longer takes them.
    std::string req = packet(m);
    std::string many;
    for (int i = 0; i < 64; i++)
        many += req;
    size_t sent = 0;
    auto deadline = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < deadline) {
        ssize_t n = ::send(g.fd(), many.data(), many.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    EXPECT_GT(sent, 0u);
    // Meanwhile a protocol client is answered at once.
    for (int i = 0; i < 5; i++) {
        auto start = Clock::now();
        Reply r = client_.call("Locator", "sync", {});
        EXPECT_TRUE(r.ok()) << r.describe();
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    }
    // The stalled connection is ended.
    EXPECT_TRUE(g.eos(Clock::now() + kWait));
}

} // namespace
} // namespace qrx_test

namespace qrx_test {
namespace {

// A stop by a signal shows the signal in GDB's numbering, and C with GDB's number delivers the
// Linux signal: SIGUSR1 is 30 for GDB and 10 for Linux (Linux's 30 is SIGPWR, which would kill
// the debuggee). The debuggee exits 0 only if its SIGUSR1 handler ran.
TEST_F(GdbServerTest, SignalStopsAndDeliveryUseGdbNumbers) {
    std::string id = start_stopped(lxtest::self_exe(), {"--qrx-debuggee", "signal"});
    ASSERT_FALSE(id.empty());
    std::string main_thread = id + "." + id.substr(1);
    Reply res = client_.call("RunControl", "resume", {json_quote(main_thread), "0", "1"});
    ASSERT_TRUE(res.ok()) << res.describe();
    ASSERT_TRUE(wait_suspended(main_thread)) << "no stop at SIGUSR1";
    RawGdb g;
    ASSERT_TRUE(g.connect_to(gdb_port_));
    EXPECT_EQ(g.ask("Hg1"), "OK");
    std::string stop = g.ask("?");
    EXPECT_EQ(stop, "T1e" + g.expedited() + "thread:1;");
    // Deliver it: the debuggee runs its handler, goes on past its SIGSTOP and exits.
    EXPECT_EQ(g.ask("vCont;C1e:1"), "W00;process:1");
    EXPECT_EQ(g.ask("qfThreadInfo"), "l");
    // Its exit status tells whether the handler ran.
    bool exited = false;
    for (;;) {
        Event e;
        if (!client_.next_event(&e, Clock::now() + kWait))
            break;
        if (e.service == "Processes" && e.name == "exited" && e.json(0).text == id) {
            EXPECT_EQ(e.json(1).as_int(), 0) << e.describe();
            exited = true;
            break;
        }
    }
    EXPECT_TRUE(exited);
}

} // namespace
} // namespace qrx_test

namespace qrx_test {
namespace {

// Running out of descriptors makes accept fail for a while, not for good: once connections
// close, the server accepts again.
TEST_F(GdbServerTest, AcceptRecoversFromDescriptorExhaustion) {
    int port = free_port();
    ChildProcess agent;
    ASSERT_TRUE(agent.start("/usr/bin/prlimit",
                            {"prlimit", "--nofile=48:48", build_path("main/agent"), "-s",
                             "TCP:127.0.0.1:0", "-g", std::to_string(port), "-S"}))
        << agent.describe();
    std::string props;
    ASSERT_TRUE(agent.wait_line("Server-Properties: ", &props, Clock::now() + kWait))
        << agent.describe();
    // More connections than the agent has descriptors for.
    std::vector<std::unique_ptr<RawGdb>> many;
    for (int i = 0; i < 64; i++) {
        auto g = std::make_unique<RawGdb>();
        if (!g->connect_to(port, 300))
            break;
        many.push_back(std::move(g));
        usleep(2000);
    }
    // Most of them get through (the agent holds a dozen descriptors of its own, and a loaded
    // machine may time some out): enough that its 48 are used up.
    EXPECT_GT(many.size(), 32u);
    // Let them go, then a new one is served.
    many.clear();
    RawGdb g;
    ASSERT_TRUE(g.connect_to(port));
    EXPECT_EQ(g.ask("qAttached"), "1");
    EXPECT_TRUE(agent.signal(SIGTERM));
    EXPECT_TRUE(agent.wait_exit(Clock::now() + kWait));
    if (agent.running())
        agent.kill_now();
}

} // namespace
} // namespace qrx_test

namespace qrx_test {
namespace {

// The register lines of `info registers` ("rax            0x0                 0"): name to value.
std::map<std::string, std::string> register_lines(const std::string &out) {
    std::map<std::string, std::string> regs;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string name, value;
        if (f >> name >> value && value.rfind("0x", 0) == 0 && name.find_first_of("$=:(") ==
                                                                   std::string::npos)
            regs[name] = value;
    }
    return regs;
}

// The fixture built as Debian builds programs (PIE, shared C library, threads), under gdb
// through the agent and natively, with no environment and without address randomisation.
class GdbProgramTest : public GdbClientTest {
  protected:
    std::string prog() const { return build_path("tests/fixtures/gdb_prog"); }
    // Starts the fixture under the agent and runs it to its stop at main, where the C library
    // is loaded.
    std::string start_prog(const std::string &mode) {
        std::string id = start_stopped(prog(), {mode}, "[]");
        if (id.empty())
            return id;
        std::string main_thread = id + "." + id.substr(1);
        Reply res = client_.call("RunControl", "resume", {json_quote(main_thread), "0", "1"});
        EXPECT_TRUE(res.ok()) << res.describe();
        EXPECT_TRUE(wait_suspended(main_thread)) << "no stop at main";
        return id;
    }
    // Both transcripts hold each text.
    static void expect_both(const ChildResult &ours, const ChildResult &native,
                            const std::vector<std::string> &texts) {
        for (const std::string &want : texts) {
            EXPECT_NE((native.out + native.err).find(want), std::string::npos)
                << want << "\n" << native.describe();
            EXPECT_NE((ours.out + ours.err).find(want), std::string::npos)
                << want << "\n" << ours.describe();
        }
    }
    // The line of out that starts with prefix, or "<none>".
    static std::string line_of(const std::string &out, const std::string &prefix) {
        size_t at = out.find(prefix);
        return at == std::string::npos ? "<none>" : out.substr(at, out.find('\n', at) - at);
    }
};

// break + continue stops at the relocated address native gdb stops at, with the registers of the
// native run and the same shared libraries; a watchpoint shows the old and new values; the exit
// is reported as native gdb sees it.
TEST_F(GdbProgramTest, BreakWatchAndExitAsNative) {
    ASSERT_FALSE(start_prog("work").empty());
    const std::vector<std::string> after_stop = {
        "p $pc",  "info registers",   "info sharedlibrary", "p gdb_global",
        "delete", "watch gdb_global", "continue",           "delete", "continue"};
    std::vector<std::string> ours = {"break gdb_work", "continue"};
    std::vector<std::string> native = {"break gdb_work", "run"};
    ours.insert(ours.end(), after_stop.begin(), after_stop.end());
    native.insert(native.end(), after_stop.begin(), after_stop.end());
    ChildResult r = run_gdb(ours, prog());
    ChildResult n = run_native_gdb(prog(), {"work"}, native);
    expect_both(r, n,
                {"Breakpoint 1, gdb_work (n=1) at ", "$2 = 7\n", "Old value = 7\n",
                 "New value = 8\n", "exited normally]", "/lib/x86_64-linux-gnu/libc.so.6\n",
                 "/lib64/ld-linux-x86-64.so.2\n"});
    // The same relocated address.
    std::string pc = line_of(n.out, "$1 = ");
    EXPECT_NE(pc, "<none>") << n.describe();
    EXPECT_EQ(line_of(r.out, "$1 = "), pc) << r.describe();
    // The same libraries at the same addresses.
    for (const char *lib : {"/lib64/ld-linux-x86-64.so.2", "/lib/x86_64-linux-gnu/libc.so.6"}) {
        std::string mine = r.out.substr(0, r.out.find(lib) + 1);
        std::string theirs = n.out.substr(0, n.out.find(lib) + 1);
        EXPECT_EQ(mine.substr(mine.rfind('\n') + 1), theirs.substr(theirs.rfind('\n') + 1))
            << lib;
    }
    // Every register both print has the native value; the general ones are all there.
    std::map<std::string, std::string> mine = register_lines(r.out);
    std::map<std::string, std::string> theirs = register_lines(n.out);
    for (const char *name : {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "rsp", "r8", "r9",
                             "r10", "r11", "r12", "r13", "r14", "r15", "rip", "eflags", "cs", "ss",
                             "ds", "es", "fs", "gs"})
        EXPECT_EQ(mine.count(name), 1u) << name << "\n" << r.out;
    for (const auto &[name, value] : mine) {
        if (theirs.count(name) != 0) {
            EXPECT_EQ(value, theirs[name]) << name;
        }
    }
}

// A breakpoint in the C library, reached by continuing from a breakpoint in the program, stops
// where native gdb stops, and the backtrace names the library's frame and the program's.
TEST_F(GdbProgramTest, BreakInSharedLibraryAndBacktrace) {
    ASSERT_FALSE(start_prog("work").empty());
    const std::vector<std::string> rest = {"break getpid", "continue", "bt"};
    std::vector<std::string> ours = {"break gdb_work", "continue"};
    std::vector<std::string> native = {"break gdb_work", "run"};
    ours.insert(ours.end(), rest.begin(), rest.end());
    native.insert(native.end(), rest.begin(), rest.end());
    ChildResult r = run_gdb(ours, prog());
    ChildResult n = run_native_gdb(prog(), {"work"}, native);
    std::string frame0 = line_of(n.out, "#0  ");
    EXPECT_NE(frame0.find("getpid"), std::string::npos) << n.describe();
    EXPECT_EQ(line_of(r.out, "#0  "), frame0) << r.describe();
    for (const char *frame : {"#1  ", "#2  "})
        EXPECT_EQ(line_of(r.out, frame), line_of(n.out, frame)) << r.describe();
}

// stepi moves one instruction, next steps over a line and over a call into the C library, and
// finish returns to the caller, each to where native gdb goes.
TEST_F(GdbProgramTest, SteppingAsNative) {
    ASSERT_FALSE(start_prog("work").empty());
    const std::vector<std::string> rest = {"stepi",  "p $pc",  "stepi",       "p $pc",
                                           "next",   "next",   "p $pc",       "p gdb_global",
                                           "finish", "p $pc",  "continue"};
    std::vector<std::string> ours = {"break gdb_work", "continue"};
    std::vector<std::string> native = {"break gdb_work", "run"};
    ours.insert(ours.end(), rest.begin(), rest.end());
    native.insert(native.end(), rest.begin(), rest.end());
    ChildResult r = run_gdb(ours, prog());
    ChildResult n = run_native_gdb(prog(), {"work"}, native);
    for (const char *value : {"$1 = ", "$2 = ", "$3 = ", "$4 = ",
                              "Value returned is ", "$6 = "}) {
        std::string want = line_of(n.out, value);
        EXPECT_NE(want, "<none>") << value << n.describe();
        EXPECT_EQ(line_of(r.out, value), want) << value << r.describe();
    }
    EXPECT_NE(line_of(n.out, "$1 = "), line_of(n.out, "$2 = ")) << "stepi moves";
    expect_both(r, n, {"$4 = 8\n", "exited normally]"});
}

// A segfault is reported as SIGSEGV, and continuing delivers it: the program dies of it.
TEST_F(GdbProgramTest, SegfaultIsReportedAndKills) {
    ASSERT_FALSE(start_prog("segv").empty());
    ChildResult r = run_gdb({"continue", "continue"}, prog());
    ChildResult n = run_native_gdb(prog(), {"segv"}, {"run", "continue"});
    expect_both(r, n,
                {"received signal SIGSEGV, Segmentation fault.",
                 "Program terminated with signal SIGSEGV, Segmentation fault."});
}

} // namespace
} // namespace qrx_test

namespace qrx_test {
namespace {

// Exit replies carry the status the process ended with: its exit code after W.
TEST_F(GdbServerTest, ExitReplyCarriesTheExitCode) {
    std::string id = start_stopped(lxtest::self_exe(), {"--qrx-debuggee", "exit", "7"});
    ASSERT_FALSE(id.empty());
    RawGdb g;
    ASSERT_TRUE(g.connect_to(gdb_port_));
    EXPECT_EQ(g.ask("Hg1"), "OK");
    EXPECT_EQ(g.ask("vCont;c:p1.-1"), "W07;process:1");
    EXPECT_EQ(g.ask("qfThreadInfo"), "l");
}

} // namespace
} // namespace qrx_test

namespace qrx_test {
namespace {

// The same gdb session from the program's first instruction through the agent and through
// gdbserver (both start it with an empty environment, without randomisation) prints the same
// stops, libraries, frames and values once process and thread numbers are left out. A process
// the agent starts also stops at main by itself (run control's stop at main, which gdb shows as
// a SIGTRAP): the agent's session continues once more there, and that stop is not compared.
TEST_F(GdbProgramTest, SessionAsThroughGdbserver) {
    ASSERT_FALSE(start_stopped(prog(), {"work"}, "[]").empty());
    const std::vector<std::string> session = {
        "break gdb_work", "continue", "info sharedlibrary", "bt", "p gdb_global",
        "finish",         "p $pc",    "continue"};
    std::vector<std::string> ours = session;
    ours.insert(ours.begin() + 2, "continue");
    ChildResult r = run_gdb(ours, prog());
    int port = free_port();
    ChildProcess server;
    ChildOptions opt;
    opt.input_pipe = false;
    ASSERT_TRUE(server.start("/usr/bin/env",
                             {"env", "-i", "/usr/bin/gdbserver", "--no-startup-with-shell",
                              "127.0.0.1:" + std::to_string(port), prog(), "work"},
                             opt))
        << server.describe();
    ASSERT_TRUE(server.wait_error("Listening on port", Clock::now() + kWait))
        << server.describe();
    std::vector<std::string> argv = {"gdb", "-nx", "-batch", "-ex", "set pagination off", "-ex",
                                     "set sysroot /", "-ex",
                                     "target remote 127.0.0.1:" + std::to_string(port)};
    for (const std::string &c : session) {
        argv.push_back("-ex");
        argv.push_back(c);
    }
    argv.push_back(prog());
    ChildResult g = run_child("/usr/bin/gdb", argv, "", std::chrono::seconds(60));
    server.wait_exit(Clock::now() + kWait);
    if (server.running())
        server.kill_now();
    // The lines that show stops, libraries, frames and values, without process numbers.
    auto transcript = [](const std::string &out) {
        std::istringstream lines(out);
        std::string line, kept;
        while (std::getline(lines, line)) {
            if (line.rfind("#", 0) == 0 || line.rfind("$", 0) == 0 ||
                (line.rfind("0x0000", 0) == 0 && line.find(" in _start ") == std::string::npos) ||
                line.rfind("Value returned", 0) == 0 ||
                line.find("hit Breakpoint") != std::string::npos ||
                line.find("exited normally") != std::string::npos) {
                size_t at = line.find("(process ");
                if (at != std::string::npos)
                    line.erase(at, line.find(')', at) - at + 1);
                at = line.find("Thread 1 ");
                if (at != std::string::npos && line.find(" hit ") != std::string::npos)
                    line.erase(0, line.find("hit "));
                kept += line + "\n";
            }
        }
        return kept;
    };
    std::string theirs = transcript(g.out);
    EXPECT_NE(theirs.find("hit Breakpoint 1, gdb_work"), std::string::npos) << g.describe();
    EXPECT_EQ(transcript(r.out), theirs) << r.describe() << g.describe();
}

} // namespace
} // namespace qrx_test
