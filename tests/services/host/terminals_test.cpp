// Terminals end to end against the real agent: the shell's environment, its window size, how it
// is ended (exit, the channel's close), and the terminal IDs that name nothing.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/agent_suite.h"
#include "tests/support/protocol_client.h"

using namespace qrx_test;

namespace {

// The "exited" event carries a death by signal as the negated signal number in an unsigned 64-bit
// value, here -9.
constexpr uint64_t kKilledBySigkill = 18446744073709551607ull; // 2^64 - 9

// A /proc file of a process that has ended gives "", so the loops that wait for a program's name
// just keep polling until their deadline.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Replaces the whole file. It is flushed and closed on return, so a shell launched afterwards
// reads the new text.
void write_file(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

std::string json_array(const std::vector<std::string> &items) {
    std::string s = "[";
    for (const std::string &i : items) {
        // A size above 1 means that an item already follows the bracket, so a comma is due. An
        // empty list gives "[]".
        if (s.size() > 1)
            s += ",";
        s += json_quote(i);
    }
    return s + "]";
}

// Fixture for shells run by one agent that the suite shares. Each test has its own home directory,
// whose .bash_profile decides what the shell does; a test that needs another profile overwrites it
// before the launch. Output is gathered for each terminal ID across calls of read_until.
class TerminalsTest : public AgentSuiteBase {
  protected:
    static void SetUpTestSuite() { start_suite_agent({"-L-"}); }
    void SetUp() override {
        AgentSuiteBase::SetUp();
        // A skip or a fatal failure in the base SetUp returns only from that method, so it has to
        // be checked here before client_ is used.
        if (IsSkipped() || HasFatalFailure())
            return;
        // Comes before any launch on this connection; the test that opens a connection of its own
        // to launch a shell subscribes there in the same way.
        Reply r = client_.call("Streams", "subscribe", {json_quote("Terminals")});
        ASSERT_EQ(r.error(0), 0) << r.describe();
        char tmpl[] = "/tmp/qrx-term-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        // Gives a plain "$ " prompt, which one of the tests waits for.
        write_file(home_ + "/.bash_profile", "PS1='$ '\n");
    }
    void TearDown() override {
        // home_ is still empty when SetUp stopped early, and then there is nothing to remove.
        if (!home_.empty())
            system(("rm -rf '" + home_ + "'").c_str());
        AgentSuiteBase::TearDown();
    }

    // Launches a shell; its context (Invalid on failure).
    Json launch(const std::string &pty, const std::string &encoding,
                const std::vector<std::string> &env) {
        Reply r = client_.call("Terminals", "launch",
                               {json_quote(pty), json_quote(encoding), json_array(env)});
        EXPECT_EQ(r.error(0), 0) << r.describe();
        return r.json(1);
    }
    // Reads the terminal's output until it holds text; all of it read so far.
    std::string read_until(const Json &ctx, const std::string &text) {
        const auto deadline = Clock::now() + kWait;
        // This is a reference into output_, so the text from earlier calls is searched as well. A
        // marker that has already appeared is found at once without a read, so each wait needs a
        // text that is new to the terminal.
        std::string &data = output_[ctx["ID"].text];
        while (data.find(text) == std::string::npos && Clock::now() < deadline) {
            Reply r = client_.call("Streams", "read", {json_quote(ctx["StdOutID"].text), "4096"});
            if (!r.ok() || r.error(1) != 0) {
                ADD_FAILURE() << r.describe();
                break;
            }
            data += r.json(0).bytes();
            // Field 3 set to true ends the loop even if the text has not come; the check below
            // then fails and prints all that was read.
            if (r.json(3).boolean)
                break;
        }
        EXPECT_NE(data.find(text), std::string::npos) << data;
        return data;
    }
    void type(const Json &ctx, const std::string &line) {
        // The size sent is that of the raw bytes, not of their base64 form. The caller supplies
        // the newline, without which the shell would not run the line.
        Reply r = client_.call(
            "Streams", "write",
            {json_quote(ctx["StdInID"].text), std::to_string(line.size()), json_base64(line)});
        EXPECT_EQ(r.error(0), 0) << r.describe();
    }
    // The exit code of the terminal's "exited" event.
    uint64_t wait_exited(ProtocolClient &client, const std::string &id,
                         Clock::time_point deadline) {
        Event e;
        while (client.wait_event("Terminals", "exited", &e, deadline)) {
            // Events for other terminals are dropped and the wait goes on until the same deadline.
            if (e.json(0).text == id)
                return e.json(1).as_uint();
        }
        ADD_FAILURE() << "no exited event for " << id;
        // The failure is already recorded; this 0 is only a filler and looks the same as a normal
        // exit with code 0.
        return 0;
    }
    // A terminal's ID is T followed by the shell's process number, so "T123" gives 123.
    static pid_t pid_of(const Json &ctx) { return atoi(ctx["ID"].text.c_str() + 1); }

    std::string home_;
    std::map<std::string, std::string> output_;
};

TEST_F(TerminalsTest, EnvironmentWindowSizeAndExit) {
    // TERM=dumb and LANG=C are passed on purpose to differ from the type and encoding of the
    // launch, which must win.
    Json ctx =
        launch("xterm", "C.UTF-8",
               {"HOME=" + home_, "PATH=/opt/client/bin:/usr/bin:/bin", "TERM=dumb", "LANG=C"});
    ASSERT_TRUE(ctx.valid());
    EXPECT_EQ(ctx.names(), (std::vector<std::string>{"ProcessID", "PtyType", "Encoding", "Width",
                                                     "Height", "StdInID", "StdOutID", "ID"}));
    pid_t pid = pid_of(ctx);
    EXPECT_EQ(ctx["ProcessID"].text, "P" + std::to_string(pid));
    EXPECT_EQ(ctx["PtyType"].text, "xterm");
    EXPECT_EQ(ctx["Encoding"].text, "C.UTF-8");
    Reply g = client_.call("Terminals", "getContext", {json_quote(ctx["ID"].text)});
    EXPECT_EQ(g.error(0), 0);
    EXPECT_EQ(g.json(1)["StdOutID"].text, ctx["StdOutID"].text);


    // The terminal echoes what is typed, so the awaited text must not occur in the command itself.
    // The shell turns $((6*7)) into 42, so "A42B" can only come from the command's output.
    type(ctx, "echo \"A$((6*7))B $TERM $LANG $SHELL\"\n");
    read_until(ctx, "A42B xterm C.UTF-8 /bin/bash");

    // The environment the shell started with, read once the shell has answered (so the exec is
    // done): TERM, LANG, SHELL replaced; the client's PATH and HOME kept; USER and LOGNAME from
    // the agent only where the client gave none.
    std::string environ = read_file("/proc/" + std::to_string(pid) + "/environ");
    std::vector<std::string> env;
    for (size_t at = 0; at < environ.size();) {
        // Each entry ends in a zero byte, the last one too, so the search succeeds every time and
        // at moves forward to the size of the text.
        size_t end = environ.find('\0', at);
        env.push_back(environ.substr(at, end - at));
        at = end + 1;
    }
    std::vector<std::string> want = {"HOME=" + home_, "PATH=/opt/client/bin:/usr/bin:/bin",
                                     "TERM=xterm", "LANG=C.UTF-8", "SHELL=/bin/bash"};
    for (const char *name : {"USER", "LOGNAME"}) {
        if (getenv(name) != nullptr)
            want.push_back(std::string(name) + "=" + getenv(name));
    }
    // The order counts as well: the client's entries as given, then SHELL, then USER and LOGNAME
    // where they are set.
    EXPECT_EQ(env, want);

    // winSizeChanged comes before the reply (seen in arrival order on a second connection: the
    // event goes to every channel); stty sees the new size.
    WireClient wire;
    ASSERT_TRUE(wire.connect_to(agent_->port()));
    ASSERT_TRUE(wire.handshake({}));
    // "ws" is the token of this command; the reply repeats it, which tells it apart from other
    // messages on the connection.
    ASSERT_TRUE(
        wire.command("ws", "Terminals", "setWinSize", {json_quote(ctx["ID"].text), "101", "33"}));
    std::vector<std::string> order;
    Message m;
    // Messages that are neither the event nor the reply are skipped. If one of the two never
    // comes, the loop ends at the timeout and the comparison below fails.
    while (order.size() < 2 && wire.read(&m, Clock::now() + kWait)) {
        std::vector<std::string> f = fields(m);
        if (f.size() == 6 && f[0] == "E" && f[2] == "winSizeChanged") {
            order.push_back("event");
            EXPECT_EQ(f[3], json_quote(ctx["ID"].text));
            EXPECT_EQ(f[4], "101");
            EXPECT_EQ(f[5], "33");
        } else if (f.size() >= 2 && f[0] == "R" && f[1] == "ws") {
            order.push_back("reply");
            EXPECT_EQ(f[2], "");
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"event", "reply"}));
    // stty prints the rows first, so width 101 and height 33 appear as "33 101". The $((1)) keeps
    // the echoed command from matching, as above.
    type(ctx, "echo \"S$((1))S $(stty size)\"\n");
    read_until(ctx, "S1S 33 101");
    g = client_.call("Terminals", "getContext", {json_quote(ctx["ID"].text)});
    EXPECT_EQ(g.json(1)["Width"].as_int(), 101);
    EXPECT_EQ(g.json(1)["Height"].as_int(), 33);
    // An unchanged size sends no event; sizes beyond 16 bits are refused.
    EXPECT_EQ(
        client_.call("Terminals", "setWinSize", {json_quote(ctx["ID"].text), "101", "33"}).error(0),
        0);
    // The kernel keeps each dimension in 16 bits, at most 65535. Cut to that size, 70000 would
    // turn into 4464.
    EXPECT_EQ(client_.call("Terminals", "setWinSize", {json_quote(ctx["ID"].text), "70000", "33"})
                  .error(0),
              0x20014);

    // A started shell has the default SIGPIPE: the writer of a closed pipe dies of it.
    type(ctx, "yes | head -n1 >/dev/null; echo \"P$((1))P ${PIPESTATUS[0]}\"\n");
    read_until(ctx, "P1P 141");

    // exit of a shell that printed: SIGHUP, which ends bash.
    // bash can miss a SIGHUP that lands while it restarts a read (seen under load); the agent's
    // SIGKILL ten seconds later then ends it. A SIGKILL before that delay is a fault.
    auto asked = Clock::now();
    EXPECT_EQ(client_.call("Terminals", "exit", {json_quote(ctx["ID"].text)}).error(0), 0);
    uint64_t code = wait_exited(client_, ctx["ID"].text, Clock::now() + kWait);
    // Three endings count as a hang-up: killed by SIGHUP, the shell's own 128 + 1 = 129, and a
    // normal exit with 0.
    bool hup = code == static_cast<uint64_t>(-SIGHUP) || code == 129 || code == 0;
    // The limit is 9 seconds and not 10 to leave room for the timing of the measurement.
    bool late_kill = code == static_cast<uint64_t>(-SIGKILL) &&
                     Clock::now() - asked >= std::chrono::seconds(9);
    EXPECT_TRUE(hup || late_kill) << code;
    // After the exited event the ID names nothing, so it gives the same error as an ID that never
    // existed.
    EXPECT_EQ(client_.call("Terminals", "getContext", {json_quote(ctx["ID"].text)}).error(0),
              0x20010);
}

TEST_F(TerminalsTest, EmptyPtyTypeAndEncodingSetNeither) {
    Json ctx = launch("", "", {"HOME=" + home_});
    ASSERT_TRUE(ctx.valid());
    EXPECT_FALSE(ctx.has("PtyType"));
    EXPECT_FALSE(ctx.has("Encoding"));
    std::string environ = read_file("/proc/" + std::to_string(pid_of(ctx)) + "/environ");
    EXPECT_EQ(environ.find("TERM="), std::string::npos);
    EXPECT_EQ(environ.find("LANG="), std::string::npos);
    // Waiting for the prompt makes this a shell that has printed, which exit ends by a hang-up and
    // not by an immediate kill.
    read_until(ctx, "$ ");
    client_.call("Terminals", "exit", {json_quote(ctx["ID"].text)});
    wait_exited(client_, ctx["ID"].text, Clock::now() + kWait);
}

TEST_F(TerminalsTest, ASilentShellIsKilledAtOnce) {
    // The exec replaces the shell before it prints a prompt, so the terminal has no output when
    // exit is called.
    write_file(home_ + "/.bash_profile", "exec sleep 1000\n");
    Json ctx = launch("xterm", "", {"HOME=" + home_});
    ASSERT_TRUE(ctx.valid());
    std::string comm = "/proc/" + std::to_string(pid_of(ctx)) + "/comm";
    const auto deadline = Clock::now() + kWait;
    // exec keeps the process number, so the name in comm changes in place. Once it is "sleep", the
    // profile has run to its end.
    while (read_file(comm) != "sleep\n" && Clock::now() < deadline)
        usleep(1000);
    EXPECT_EQ(client_.call("Terminals", "exit", {json_quote(ctx["ID"].text)}).error(0), 0);
    EXPECT_EQ(wait_exited(client_, ctx["ID"].text, Clock::now() + kWait), kKilledBySigkill);
}

TEST_F(TerminalsTest, AShellThatIgnoresHangUpIsKilledTenSecondsLater) {
    // A signal ignored by the shell stays ignored in the program it execs, so sleep does not react
    // to the hang-up. The echo matters too: without output the terminal would be killed at once.
    write_file(home_ + "/.bash_profile", "echo started; trap '' HUP; exec sleep 1000\n");
    Json ctx = launch("xterm", "", {"HOME=" + home_});
    ASSERT_TRUE(ctx.valid());
    read_until(ctx, "started");
    std::string comm = "/proc/" + std::to_string(pid_of(ctx)) + "/comm";
    const auto deadline = Clock::now() + kWait;
    while (read_file(comm) != "sleep\n" && Clock::now() < deadline)
        usleep(1000);
    auto asked = Clock::now();
    EXPECT_EQ(client_.call("Terminals", "exit", {json_quote(ctx["ID"].text)}).error(0), 0);
    // A second exit neither fails nor arms a second timer.
    EXPECT_EQ(client_.call("Terminals", "exit", {json_quote(ctx["ID"].text)}).error(0), 0);
    // Allows 30 seconds, because the kill is due only ten seconds after the first exit.
    EXPECT_EQ(wait_exited(client_, ctx["ID"].text, Clock::now() + std::chrono::seconds(30)),
              kKilledBySigkill);
    EXPECT_GE(Clock::now() - asked, std::chrono::seconds(9));
}

TEST_F(TerminalsTest, ClosingTheChannelEndsTheShell) {
    // Uses a connection of its own, so that closing it leaves client_ working. The launch helper
    // is tied to client_, hence the call written out below.
    ProtocolClient other;
    ASSERT_TRUE(other.connect(agent_->port()));
    ASSERT_EQ(other.call("Streams", "subscribe", {json_quote("Terminals")}).error(0), 0);
    Reply r = other.call("Terminals", "launch",
                         {json_quote("xterm"), json_quote(""), json_array({"HOME=" + home_})});
    ASSERT_EQ(r.error(0), 0) << r.describe();
    pid_t pid = atoi(r.json(1)["ID"].text.c_str() + 1);
    std::string proc = "/proc/" + std::to_string(pid);
    struct stat st;
    // Shows that the shell was there before the close, so its absence later means something.
    ASSERT_EQ(stat(proc.c_str(), &st), 0);
    other.close();
    const auto deadline = Clock::now() + kWait;
    // A dead process keeps its /proc directory until its parent has waited for it, so this needs
    // the agent to reap the shell as well as end it.
    while (stat(proc.c_str(), &st) == 0 && Clock::now() < deadline)
        usleep(1000);
    EXPECT_NE(stat(proc.c_str(), &st), 0) << "the shell outlived its channel";
    EXPECT_TRUE(agent_->process().wait_error("Terminal is left launched: T" + std::to_string(pid),
                                             Clock::now() + kWait));
}

TEST_F(TerminalsTest, IdsThatNameNoTerminal) {
    Json ctx = launch("xterm", "", {"HOME=" + home_});
    ASSERT_TRUE(ctx.valid());
    // The digits of a live terminal, so that the altered forms below are near misses of a real ID.
    // The last adds 2^32, which a 32-bit number would cut back to the live one.
    std::string n = ctx["ID"].text.substr(1);
    // 2^32 + 1 would be 1 in a 32-bit pid; a sign, a space or a letter is not a number.
    for (const std::string &id :
         {std::string("T0"), std::string("T12x"), std::string("T4294967297"), std::string("T"),
          "T-" + n, "T+" + n, "T " + n, "t" + n, "T" + n + "x",
          "T" + std::to_string(4294967296ll + atoll(n.c_str()))}) {
        EXPECT_EQ(client_.call("Terminals", "getContext", {json_quote(id)}).error(0), 0x20010)
            << id;
        EXPECT_EQ(client_.call("Terminals", "exit", {json_quote(id)}).error(0), 0x20010) << id;
        EXPECT_EQ(client_.call("Terminals", "setWinSize", {json_quote(id), "80", "24"}).error(0),
                  0x20010)
            << id;
    }
    // The terminal still answers, so none of the refused exit calls reached it.
    EXPECT_EQ(client_.call("Terminals", "getContext", {json_quote("T" + n)}).error(0), 0);
    client_.call("Terminals", "exit", {json_quote(ctx["ID"].text)});
    wait_exited(client_, ctx["ID"].text, Clock::now() + kWait);
}

} // namespace
