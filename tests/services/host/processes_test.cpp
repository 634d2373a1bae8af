// End-to-end tests of the Processes and ProcessesV1 services against the real agent: starting
// programs with their standard streams on virtual streams, exit codes, attach and detach, signals
// and the process lists, checked against /proc, ps and kill.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_suite.h"
#include "tests/support/process.h"
#include "tests/support/protocol_client.h"

namespace qrx_test {
namespace {

// Starts, attaches to, signals and ends small programs through an agent, and compares the agent's
// answers with what the system itself shows of those processes. A typical run sends a start, takes
// the process and stream IDs from the second reply field, reads the output to its end and then
// takes the "exited" events out of the client's event queue. That queue is shared by the whole
// test, so helpers remove the events they have matched and leave the others. The stream types must
// be subscribed before a start. The last test launches an agent of its own, because it needs
// control over the process group.
constexpr int kErrOther = 0x20001;
// The low part is the relative "Code" of the error object: 0x2000d stands for "Code" 13, and
// 0x20010 below for 16.
constexpr int kErrAlreadyAttached = 0x2000d;
constexpr int kErrInvContext = 0x20010;
constexpr int kErrInvNumber = 0x20014;

// The error of a reply field as the agent's own code: the POSIX code of a system error
// ("AltCode"), else 0x20000 plus the relative "Code"; 0 for none.
int err_of(const Reply &r, size_t i) {
    // A reply that is too short gives -1, so a missing error field cannot pass for the 0 of
    // success.
    if (i >= r.fields.size())
        return -1;
    if (r.fields[i].empty())
        return 0;
    // A field may also hold the JSON text null, which counts as no error just as an empty field
    // does.
    Json e = Json::parse(r.fields[i]);
    if (e.is_null())
        return 0;
    // "AltCode" is looked at first because tests compare system errors with errno names: an object
    // with both members and "AltCode" 2 gives ENOENT, whatever its "Code" is.
    if (e.has("AltCode"))
        return static_cast<int>(e["AltCode"].as_int());
    // With "Code" 20 and no "AltCode" the result is 0x20014, which is kErrInvNumber.
    return 0x20000 + static_cast<int>(e["Code"].as_int());
}

// Builds the JSON text of an array of strings: the items A=1 and B=two give ["A=1","B=two"], and
// no items give []. Each item is quoted here, so callers pass plain text.
std::string json_array(const std::vector<std::string> &items) {
    std::string s = "[";
    for (size_t i = 0; i < items.size(); i++)
        s += (i > 0 ? "," : "") + json_quote(items[i]);
    return s + "]";
}

// A line of /proc/<pid>/status after "key:\t", "" when unreadable.
std::string status_field(pid_t pid, const std::string &key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        // The colon is part of the comparison, so a key does not match a longer name that merely
        // begins with it.
        if (line.compare(0, key.size() + 1, key + ":") == 0) {
            size_t at = line.find_first_not_of(" \t", key.size() + 1);
            return at == std::string::npos ? "" : line.substr(at);
        }
    }
    return "";
}

// The first letter of the State line, such as S for sleeping, t for stopped by a tracer or Z for a
// zombie. A process that is gone gives a zero character, which equals none of the letters the
// tests expect.
char state_letter(pid_t pid) {
    std::string s = status_field(pid, "State");
    return s.empty() ? '\0' : s[0];
}

// Polls cond until it holds or the deadline passes.
template <typename Cond> bool eventually(Cond cond) {
    // The condition runs at least once, and the deadline is looked at only after it has failed.
    // Callers rely on its side effects: some store the latest reply in a captured variable and use
    // it afterwards. The time a condition itself takes is not cut short.
    const auto deadline = Clock::now() + kWait;
    while (!cond()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs a program and returns its standard output, or "" when it has not finished within 20
// seconds. The exit status is not looked at, so callers check that the output holds enough to
// compare.
std::string run_output(const std::string &path, const std::vector<std::string> &argv) {
    ChildResult r = run_child(path, argv, "", std::chrono::seconds(20));
    return r.finished ? r.out : "";
}

// Fixture for the tests that share one agent and one client per test. Its helpers build the
// argument texts of a start, drain output streams and match exit events; they report problems as
// test failures and still return a value, so a test can go on to its other checks.
class ProcessesTest : public AgentSuiteBase {
  protected:
    void SetUp() override {
        AgentSuiteBase::SetUp();
        // A skip or a fatal failure in the base SetUp only returns from that function. Without
        // this check the subscriptions would go on after a setup that did not succeed.
        if (IsSkipped() || HasFatalFailure())
            return;
        // Output that no client reads is dropped: every stream of a start connects this client.
        for (const char *type : {"Processes", "ProcessesV1"})
            subscribe(type);
    }

    // Skips the leading P, so "P123" gives 123. The ID must have at least that one character.
    static pid_t pid_of(const std::string &id) { return atoi(id.c_str() + 1); }

    // Sends start and returns its reply. attach is the JSON text of the fifth argument.
    Reply start(const std::string &service, const std::vector<std::string> &argv,
                const std::string &attach = "false", const std::string &env = "null") {
        // The five arguments are the directory, the program, its argument list, the environment
        // and the attach options. The program is argv[0], so argv must not be empty. env and
        // attach go in as finished JSON text, while the other arguments are quoted here.
        return client_.call(service, "start",
                            {json_quote(""), json_quote(argv[0]), json_array(argv), env, attach});
    }

    // Reads a client-read stream until its end: the bytes, in order.
    std::string read_all(const std::string &id, bool *eos = nullptr) {
        std::string data;
        // When the stream does not end in time, the bytes so far are returned and *eos keeps its
        // value. Callers therefore set it to false first and check it afterwards.
        const auto deadline = Clock::now() + kWait;
        while (Clock::now() < deadline) {
            // Each call asks for up to 4096 bytes. In the reply, field 0 holds the data, field 1
            // the error and field 3 the end flag.
            Reply r = client_.call("Streams", "read", {json_quote(id), "4096"});
            if (!r.ok() || err_of(r, 1) != 0) {
                ADD_FAILURE() << "read of " << id << ": " << r.describe();
                break;
            }
            // The data is added before the end flag is tested, because one reply can carry both
            // the last bytes and the end.
            data += r.json(0).bytes();
            if (r.json(3).boolean) {
                if (eos != nullptr)
                    *eos = true;
                break;
            }
        }
        return data;
    }

    // The exit code of the "exited" event of id under both names, Processes first.
    int64_t wait_exited(const std::string &id) {
        // Waits for a pair of events, one for each service name, and removes both from the queue.
        // The code is the exit status, or the negated signal number for a process ended by a
        // signal: "exit 3" gives 3 and SIGKILL gives -9.
        const auto deadline = Clock::now() + kWait;
        for (;;) {
            // Other processes may end first: their events stay queued.
            std::deque<Event> &queue = client_.events();
            // The queue's size stands for "not found yet", as no element has that index. It also
            // makes the tests below keep the earliest match when an event occurs twice.
            size_t first = queue.size(), second = queue.size();
            for (size_t i = 0; i < queue.size(); i++) {
                if (queue[i].name != "exited" || queue[i].json(0).text != id)
                    continue;
                if (queue[i].service == "Processes" && first == queue.size())
                    first = i;
                else if (queue[i].service == "ProcessesV1" && second == queue.size())
                    second = i;
            }
            // Nothing is removed until both events are there, so a lone first event stays in the
            // queue for the next round.
            if (first < queue.size() && second < queue.size()) {
                EXPECT_LT(first, second) << "exited of " << id << " under Processes comes first";
                int64_t code = queue[first].json(1).as_int();
                EXPECT_EQ(queue[second].json(1).as_int(), code) << id;
                // The later element goes first, because erasing an element shifts those behind it.
                // With indexes 2 and 5, erasing 2 first would move the other event to 4, and 5
                // would hit the wrong one.
                queue.erase(queue.begin() + static_cast<long>(std::max(first, second)));
                queue.erase(queue.begin() + static_cast<long>(std::min(first, second)));
                return code;
            }
            if (Clock::now() >= deadline) {
                ADD_FAILURE() << "no exited event of " << id << " under both names";
                // A value that no exit status or negated signal number can equal, so the caller's
                // comparison fails as well.
                return INT64_MIN;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void subscribe(const std::string &type) {
        Reply r = client_.call("Streams", "subscribe", {json_quote(type)});
        // The assertion leaves only this function, but a fatal failure during SetUp keeps the test
        // body from running.
        ASSERT_TRUE(r.ok() && err_of(r, 0) == 0) << r.describe();
    }
};

// Under both names: the streams are announced before the reply, carry the process's ID and the
// service name as their type; the output arrives with its end, and "exited" follows under both
// names, Processes first.
TEST_F(ProcessesTest, StartEchoUnderBothNames) {
    // The second round uses the same client, so the first must leave no "created" or "exited"
    // events of its own in the queue.
    for (const std::string service : {"Processes", "ProcessesV1"}) {
        SCOPED_TRACE(service);
        Reply r = start(service, {"/bin/echo", "hi"});
        ASSERT_TRUE(r.ok() && err_of(r, 0) == 0) << r.describe();
        Json ctx = r.json(1);
        const std::string id = ctx["ID"].text;
        ASSERT_EQ(id[0], 'P') << r.describe();
        EXPECT_EQ(ctx.names(), (std::vector<std::string>{"Name", "CanTerminate", "StdInID",
                                                         "StdOutID", "StdErrID", "ID"}));
        EXPECT_TRUE(ctx["CanTerminate"].boolean);

        // The three "created" events came before the reply.
        std::vector<std::string> created;
        std::deque<Event> &queue = client_.events();
        // Erasing returns the next element, so the iterator advances by hand only past events that
        // stay.
        for (auto e = queue.begin(); e != queue.end();) {
            if (e->service != "Streams" || e->name != "created") {
                ++e;
                continue;
            }
            // The event's fields 0, 1 and 2 are the stream type, the stream ID and the ID of the
            // process.
            EXPECT_EQ(e->json(0).text, service);
            EXPECT_EQ(e->json(2).text, id);
            created.push_back(e->json(1).text);
            e = queue.erase(e);
        }
        // Compares the order too: input, output, error. A missing or extra stream also fails here.
        EXPECT_EQ(created, (std::vector<std::string>{ctx["StdInID"].text, ctx["StdOutID"].text,
                                                     ctx["StdErrID"].text}));

        bool eos = false;
        EXPECT_EQ(read_all(ctx["StdOutID"].text, &eos), "hi\n");
        EXPECT_TRUE(eos);
        EXPECT_EQ(read_all(ctx["StdErrID"].text), "");
        EXPECT_EQ(wait_exited(id), 0);
    }
}

// Covers a nonzero status, death by a signal and success. In the second case $$ is the shell's own
// process ID, so the shell itself is killed and the result is -9 rather than an exit status
// reported by a surviving shell.
TEST_F(ProcessesTest, ExitCodes) {
    struct Case {
        std::vector<std::string> argv;
        int64_t code;
    } cases[] = {
        {{"/bin/sh", "-c", "exit 3"}, 3},
        {{"/bin/sh", "-c", "kill -9 $$"}, -9},
        {{"/bin/true"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv.back());
        Reply r = start("ProcessesV1", c.argv);
        ASSERT_EQ(err_of(r, 0), 0) << r.describe();
        EXPECT_EQ(wait_exited(r.json(1)["ID"].text), c.code);
    }
}

// A process that is not attached gets SIGTERM, so the code is -15. An attached one is killed with
// SIGKILL instead, as later tests check.
TEST_F(ProcessesTest, TerminateEndsWithSigterm) {
    Reply r = start("Processes", {"/bin/sleep", "100"});
    ASSERT_EQ(err_of(r, 0), 0) << r.describe();
    const std::string id = r.json(1)["ID"].text;
    Reply t = client_.call("Processes", "terminate", {json_quote(id)});
    EXPECT_EQ(err_of(t, 0), 0) << t.describe();
    EXPECT_EQ(wait_exited(id), -SIGTERM);
}

// The child's errors before exec come back as the reply's error; the child itself exits with 1.
TEST_F(ProcessesTest, StartErrors) {
    struct Case {
        const char *what;
        std::string dir, exe;
        int error;
    } cases[] = {
        {"missing program", "", "/nonexistent/program", ENOENT},
        {"empty name", "", "", ENOENT},
        {"a directory", "", "/tmp", EACCES},
        {"missing directory", "/nonexistent/dir", "/bin/true", ENOENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The argument list is null here, so the program name alone decides what is run. An empty
        // name still counts as a name and fails with ENOENT, unlike the null program further down.
        Reply r = client_.call("ProcessesV1", "start",
                               {json_quote(c.dir), json_quote(c.exe), "null", "null", "false"});
        ASSERT_TRUE(r.ok()) << r.describe();
        EXPECT_EQ(err_of(r, 0), c.error) << r.describe();
        EXPECT_TRUE(r.json(1).is_null());
        Event e;
        // The failed start returns no context and so no process ID to match; the event is
        // therefore taken by service and name alone.
        ASSERT_TRUE(client_.wait_event("Processes", "exited", &e));
        EXPECT_EQ(e.json(1).as_int(), 1);
    }
    // No program at all: nothing is started.
    Reply r = client_.call("Processes", "start", {json_quote(""), "null", "null", "null", "false"});
    // A null program is refused with EINVAL, a different error from the ENOENT of an empty name.
    EXPECT_EQ(err_of(r, 0), EINVAL) << r.describe();
    EXPECT_TRUE(r.json(1).is_null());
}

// A start with attach whose channel closes before the reply: the reply is dropped, the agent
// serves on, and the process is attached all the same.
TEST_F(ProcessesTest, StartWithAttachOnAClosedChannel) {
    ProtocolClient other;
    // A separate connection is needed because it is closed in the middle of the command. client_
    // stays open to look at what became of the process.
    ASSERT_TRUE(other.connect(agent_->port()));
    other.send("ProcessesV1", "start",
               {json_quote(""), json_quote("/bin/sleep"), json_array({"/bin/sleep", "1000"}),
                "null", R"({"Attach":true})"});
    other.close();
    std::vector<Json> attached;
    // No reply will tell when the start is done, so the list of attached processes is polled until
    // the new one shows up. The last list stays in attached for the clean-up below.
    EXPECT_TRUE(eventually([&] {
        attached = client_.call("Processes", "getChildren", {json_quote(""), "true"}).json(1).items;
        return attached.size() == 1;
    }));
    for (const Json &id : attached) {
        Reply t = client_.call("Processes", "terminate", {json_quote(id.text)});
        EXPECT_EQ(err_of(t, 0), 0) << t.describe();
        // SIGKILL rather than SIGTERM shows that the process was still attached when it was
        // terminated.
        EXPECT_EQ(wait_exited(id.text), -SIGKILL);
    }
}

// The input pipe closes after eos and the last write, so wc sees its end of file.
TEST_F(ProcessesTest, InputEndsAtEos) {
    Reply r = start("ProcessesV1", {"/usr/bin/wc", "-c"});
    ASSERT_EQ(err_of(r, 0), 0) << r.describe();
    Json ctx = r.json(1);
    const std::string in = json_quote(ctx["StdInID"].text);
    // More than one read of the agent's input buffer, in two writes.
    const std::string part(3000, 'x');
    // Two writes of 3000 bytes make the 6000 that wc must count. A lost or repeated piece would
    // change the number.
    for (int i = 0; i < 2; i++) {
        Reply w = client_.call("Streams", "write", {in, "3000", json_base64(part)});
        EXPECT_EQ(err_of(w, 0), 0) << w.describe();
    }
    // wc prints its count only at the end of its input, so without this the output would not
    // arrive and read_all would run into its deadline.
    Reply e = client_.call("Streams", "eos", {in});
    EXPECT_EQ(err_of(e, 0), 0) << e.describe();
    EXPECT_EQ(read_all(ctx["StdOutID"].text), "6000\n");
    EXPECT_EQ(wait_exited(ctx["ID"].text), 0);
}

// A terminal: one output, no StdErrID; the window size set through setWinSize is what the
// program finds; the terminal's EOF character ends its input.
TEST_F(ProcessesTest, UseTerminal) {
    // The first read holds the shell until the window size has been set. Without it stty could run
    // before setWinSize and print the old size.
    Reply r = start("ProcessesV1", {"/bin/sh", "-c", "read x; stty size; read y; echo end"},
                    R"({"UseTerminal":true})");
    ASSERT_EQ(err_of(r, 0), 0) << r.describe();
    Json ctx = r.json(1);
    EXPECT_TRUE(ctx.has("StdInID"));
    EXPECT_TRUE(ctx.has("StdOutID"));
    EXPECT_FALSE(ctx.has("StdErrID")) << r.describe();
    const std::string id = ctx["ID"].text;
    const std::string out = ctx["StdOutID"].text;
    const std::string in = json_quote(ctx["StdInID"].text);

    // The arguments are columns, then rows. stty prints rows first, hence the "45 123" looked for
    // below.
    Reply w = client_.call("ProcessesV1", "setWinSize", {json_quote(id), "123", "45"});
    EXPECT_EQ(err_of(w, 0), 0) << w.describe();
    // Unchanged: succeeds with no call.
    w = client_.call("ProcessesV1", "setWinSize", {json_quote(id), "123", "45"});
    EXPECT_EQ(err_of(w, 0), 0) << w.describe();
    // The terminal's size fields are 16 bits wide, so 70000 is over the limit of 65535 and must be
    // refused rather than cut down to 4464.
    w = client_.call("ProcessesV1", "setWinSize", {json_quote(id), "70000", "45"});
    EXPECT_EQ(err_of(w, 0), kErrInvNumber) << w.describe();

    // The newline completes the first read and lets stty run.
    EXPECT_EQ(err_of(client_.call("Streams", "write", {in, "1", json_base64("\n")}), 0), 0);
    // The EOF character (^D) ends the second read.
    EXPECT_EQ(err_of(client_.call("Streams", "write", {in, "1", json_base64("\x04")}), 0), 0);
    std::string text = read_all(out);
    // Searches instead of comparing the whole text, since a terminal can echo the input and change
    // line ends.
    EXPECT_NE(text.find("45 123"), std::string::npos) << text;
    EXPECT_NE(text.find("end"), std::string::npos) << text;
    EXPECT_EQ(wait_exited(id), 0);
}

TEST_F(ProcessesTest, WinSizeWithoutTerminal) {
    Reply r = start("ProcessesV1", {"/bin/sleep", "100"});
    ASSERT_EQ(err_of(r, 0), 0) << r.describe();
    // Holds the quoted JSON text, ready to be an argument. wait_exited compares plain text, so the
    // end of the test reads the ID from the reply again.
    const std::string id = json_quote(r.json(1)["ID"].text);
    Reply w = client_.call("ProcessesV1", "setWinSize", {id, "100", "30"});
    EXPECT_EQ(err_of(w, 0), kErrOther) << w.describe();
    EXPECT_NE(w.fields[0].find("Process is not connected to sudo-terminal"), std::string::npos)
        << w.describe();
    // An ID with a dot names a thread, and a window size belongs to a process.
    Reply u = client_.call("ProcessesV1", "setWinSize", {json_quote("P1.2"), "100", "30"});
    EXPECT_EQ(err_of(u, 0), kErrInvContext) << u.describe();
    // Only under ProcessesV1.
    EXPECT_EQ(client_.call("Processes", "setWinSize", {id, "1", "1"}).kind, "N");
    // A command the service does not have is answered with a message of kind N, not with an error
    // field in a normal reply.
    EXPECT_EQ(client_.call("Processes", "getCapabilities", {id}).kind, "N");

    Reply caps = client_.call("ProcessesV1", "getCapabilities", {id});
    EXPECT_EQ(err_of(caps, 0), 0) << caps.describe();
    EXPECT_EQ(caps.json(1).names(),
              (std::vector<std::string>{"ID", "CanTerminate", "CanTerminateAttached"}));
    // The empty ID is accepted and comes back unchanged in the answer.
    caps = client_.call("ProcessesV1", "getCapabilities", {json_quote("")});
    EXPECT_EQ(err_of(caps, 0), 0) << caps.describe();
    EXPECT_EQ(caps.json(1)["ID"].text, "");
    caps = client_.call("ProcessesV1", "getCapabilities", {json_quote("P1")});
    EXPECT_EQ(err_of(caps, 0), kErrInvContext) << caps.describe();
    EXPECT_TRUE(caps.json(1).is_null());

    client_.call("Processes", "terminate", {id});
    EXPECT_EQ(wait_exited(r.json(1)["ID"].text), -SIGTERM);
}

// Counts the entries of the process's fd directory without "." and "..". A directory that cannot
// be opened gives 0.
size_t open_fds(pid_t pid) {
    size_t n = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// At the end of its output a process's streams and descriptors go, even when no client has read
// the stream yet; a connected client still reads what the stream held.
TEST_F(ProcessesTest, OutputEndReleasesDescriptors) {
    // Taken before the first start, so it holds the agent's own descriptors and the client's
    // connection, which stay open throughout.
    const size_t before = open_fds(agent_->pid());
    std::vector<Json> started;
    for (int i = 0; i < 5; i++) {
        Reply r = start("ProcessesV1", {"/bin/echo", "out" + std::to_string(i)});
        ASSERT_EQ(err_of(r, 0), 0) << r.describe();
        started.push_back(r.json(1));
    }
    for (const Json &ctx : started)
        EXPECT_EQ(wait_exited(ctx["ID"].text), 0);
    // The exit events do not say that the pipes are closed already, so the count is polled until
    // it is back at the starting value.
    EXPECT_TRUE(eventually([&] { return open_fds(agent_->pid()) == before; }))
        << open_fds(agent_->pid()) << " descriptors, " << before << " before";
    for (size_t i = 0; i < started.size(); i++) {
        bool eos = false;
        // Reading starts after the descriptors are gone, so these bytes must come from what the
        // agent's stream kept and not from the pipe.
        EXPECT_EQ(read_all(started[i]["StdOutID"].text, &eos), "out" + std::to_string(i) + "\n");
        EXPECT_TRUE(eos);
    }
}

// The agent ignores SIGPIPE; what it starts must not inherit that.
TEST_F(ProcessesTest, StartedProgramsHaveDefaultSignals) {
    // grep reads /proc/self/status, so it shows its own signal state, as inherited from the agent
    // through exec.
    Reply r = start("ProcessesV1", {"/bin/grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"});
    ASSERT_EQ(err_of(r, 0), 0) << r.describe();
    Json ctx = r.json(1);
    std::string text = read_all(ctx["StdOutID"].text);
    std::istringstream lines(text);
    std::string line;
    int seen = 0;
    while (std::getline(lines, line)) {
        // The value is a hexadecimal mask in which signal n is bit n - 1. An ignored SIGPIPE,
        // signal 13, would show as 0x1000.
        unsigned long long mask = strtoull(line.substr(line.find('\t') + 1).c_str(), nullptr, 16);
        EXPECT_EQ(mask, 0u) << line;
        seen++;
    }
    // Both the ignored and the blocked mask must have been seen; with no lines at all the loop
    // would check nothing.
    EXPECT_EQ(seen, 2) << text;
    EXPECT_EQ(wait_exited(ctx["ID"].text), 0);
}

TEST_F(ProcessesTest, ProcessListAgreesWithPs) {
    auto ps_pids = [] {
        std::set<std::string> pids;
        // The equals sign after pid leaves out the heading, so the output holds nothing but
        // numbers.
        std::istringstream in(run_output("/usr/bin/ps", {"ps", "-e", "-o", "pid="}));
        std::string pid;
        while (in >> pid)
            pids.insert("P" + pid);
        return pids;
    };
    // Processes come and go while the list is made. Taking ps before and after leaves those that
    // lived through the request: the first ps is in its own list but gone from the second, so it
    // is not demanded.
    std::set<std::string> before = ps_pids();
    Reply r = client_.call("Processes", "getChildren", {json_quote(""), "false"});
    std::set<std::string> after = ps_pids();
    ASSERT_EQ(err_of(r, 0), 0) << r.describe();
    std::set<std::string> listed;
    for (const Json &id : r.json(1).items)
        listed.insert(id.text);
    // An empty list from a failed ps would make the loop below pass without a comparison.
    ASSERT_FALSE(before.empty());
    for (const std::string &id : before) {
        if (after.count(id) != 0) {
            EXPECT_EQ(listed.count(id), 1u) << id << " is in ps but not in getChildren";
        }
    }
    EXPECT_EQ(listed.count("P" + std::to_string(agent_->pid())), 1u);

    // Nothing is attached; a parent ID lists nothing.
    r = client_.call("Processes", "getChildren", {json_quote(""), "true"});
    EXPECT_EQ(err_of(r, 0), 0);
    EXPECT_TRUE(r.json(1).items.empty()) << r.describe();
    r = client_.call("Processes", "getChildren", {json_quote("P1"), "false"});
    EXPECT_EQ(err_of(r, 0), 0);
    // The answer for a parent is null, not an empty array as in the request above.
    EXPECT_TRUE(r.json(1).is_null()) << r.describe();
}

TEST_F(ProcessesTest, GetContextAgreesWithPs) {
    ChildProcess sleeper;
    ASSERT_TRUE(sleeper.start("/bin/sleep", {"/bin/sleep", "100"}));
    const std::string id = "P" + std::to_string(sleeper.pid());
    // ps shows the program as invoked, and kernel threads in brackets.
    for (const std::string &pid : {std::to_string(sleeper.pid()), std::string("2")}) {
        std::string args = run_output("/usr/bin/ps", {"ps", "-o", "args=", "-p", pid});
        // Keeps the first word: "/bin/sleep 100" gives "/bin/sleep". The newline ends the word
        // when there are no arguments.
        std::string first = args.substr(0, args.find_first_of(" \n"));
        Reply r = client_.call("Processes", "getContext", {json_quote("P" + pid)});
        ASSERT_EQ(err_of(r, 0), 0) << r.describe();
        Json ctx = r.json(1);
        EXPECT_EQ(ctx["Name"].text, first) << args;
        EXPECT_EQ(ctx["ID"].text, "P" + pid);
        EXPECT_EQ(ctx.names(), (std::vector<std::string>{"Name", "CanTerminate", "ID"}));
    }

    struct Case {
        std::string id;
        // Text that is no process ID, or that names a thread, gives a null context without an
        // error. P999999999 is well formed but above the highest process ID Linux hands out,
        // 4194304, so it gives ENOENT.
        int error;
    } cases[] = {
        {"x", 0}, {"", 0}, {"P", 0}, {id + ".1", 0}, {"P999999999", ENOENT},
    };
    for (const Case &c : cases) {
        Reply r = client_.call("Processes", "getContext", {json_quote(c.id)});
        EXPECT_EQ(err_of(r, 0), c.error) << c.id << ": " << r.describe();
        EXPECT_TRUE(r.json(1).is_null()) << c.id << ": " << r.describe();
    }
}

TEST_F(ProcessesTest, SignalListAgreesWithKill) {
    Reply r = client_.call("Processes", "getSignalList", {json_quote("")});
    ASSERT_EQ(err_of(r, 0), 0) << r.describe();
    // Keyed by signal number, so the names from kill can be looked up whatever order the agent
    // lists them in.
    std::map<int64_t, Json> by_index;
    for (const Json &s : r.json(1).items) {
        EXPECT_EQ(s["Code"].as_int(), s["Index"].as_int());
        by_index[s["Index"].as_int()] = s;
    }
    // kill -L: number and name pairs, the names without SIG.
    std::istringstream in(run_output("/bin/kill", {"kill", "-L"}));
    int number = 0;
    std::string name;
    int seen = 0;
    // Each round takes a pair such as "1 HUP". The loop ends at the end of the text or at anything
    // that is not a number.
    while (in >> number >> name) {
        if (name == "POLL")
            name = "IO"; // another name of signal 29
        ASSERT_EQ(by_index.count(number), 1u) << number;
        EXPECT_EQ(by_index[number]["Name"].text, "SIG" + name) << number;
        EXPECT_FALSE(by_index[number]["Description"].text.empty()) << number;
        seen++;
    }
    // The 31 standard signals must have been compared. This also catches an empty output of kill,
    // with which the loop would not run.
    EXPECT_GE(seen, 31);
    EXPECT_EQ(by_index.count(0), 0u);
}

TEST_F(ProcessesTest, EnvironmentOfTheAgentAndOfStartedPrograms) {
    Reply r = client_.call("Processes", "getEnvironment");
    ASSERT_EQ(err_of(r, 0), 0) << r.describe();
    std::string environ_file = read_file("/proc/" + std::to_string(agent_->pid()) + "/environ");
    std::vector<std::string> expected;
    // Entries end in a zero byte: in A=1, zero, B=2, zero they begin at 0 and 4.
    for (size_t at = 0; at < environ_file.size();) {
        size_t end = environ_file.find('\0', at);
        expected.push_back(environ_file.substr(at, end - at));
        at = end + 1;
    }
    std::vector<std::string> got;
    for (const Json &e : r.json(1).items)
        got.push_back(e.text);
    // Compares order and repeated entries as well as content.
    EXPECT_EQ(got, expected);

    // A given environment replaces the agent's.
    Reply s = start("ProcessesV1", {"/usr/bin/env"}, "false", json_array({"A=1", "B=two"}));
    ASSERT_EQ(err_of(s, 0), 0) << s.describe();
    // The exact text shows that no variable of the agent's own is added to the two given.
    EXPECT_EQ(read_all(s.json(1)["StdOutID"].text), "A=1\nB=two\n");
    EXPECT_EQ(wait_exited(s.json(1)["ID"].text), 0);
}

// A fixture started by the test, not by the agent.
class Looper {
  public:
    bool start() { return proc_.start("/bin/sleep", {"/bin/sleep", "1000"}); }
    pid_t pid() const { return proc_.pid(); }
    std::string id() const { return "P" + std::to_string(proc_.pid()); }
    // The process is a child of the test, so the test sends it signals and collects its end here
    // instead of waiting for an exit event from the agent.
    ChildProcess &proc() { return proc_; }

  private:
    ChildProcess proc_;
};

TEST_F(ProcessesTest, AttachAndDetach) {
    Looper looper;
    ASSERT_TRUE(looper.start());
    const std::string id = json_quote(looper.id());
    Reply a = client_.call("Processes", "attach", {id});
    ASSERT_EQ(err_of(a, 0), 0) << a.describe();
    // The kernel names the tracer of a process, which gives proof of the attach that does not
    // depend on the agent's word.
    EXPECT_EQ(status_field(looper.pid(), "TracerPid"), std::to_string(agent_->pid()));
    EXPECT_EQ(state_letter(looper.pid()), 't');
    Reply c = client_.call("Processes", "getContext", {id});
    EXPECT_TRUE(c.json(1)["Attached"].boolean) << c.describe();
    Reply children = client_.call("Processes", "getChildren", {json_quote(""), "true"});
    ASSERT_EQ(children.json(1).items.size(), 1u) << children.describe();
    EXPECT_EQ(children.json(1)[0].text, looper.id());

    Reply again = client_.call("ProcessesV1", "attach", {id});
    EXPECT_EQ(err_of(again, 0), kErrAlreadyAttached) << again.describe();
    // A thread ID is refused, even with the process already attached.
    Reply thread = client_.call("Processes", "attach", {json_quote(looper.id() + ".1")});
    EXPECT_EQ(err_of(thread, 0), kErrInvContext) << thread.describe();

    // Signal masks of a debugged process: null restores the defaults; a member of 64 or more
    // turns the set into an array.
    Reply m = client_.call("Processes", "getSignalMask", {id});
    ASSERT_EQ(err_of(m, 0), 0) << m.describe();
    // The first set holds signals 64 and 3, and 64 needs a bit that a 64-bit number does not have.
    // The second set is the number 5, bits 0 and 2.
    Reply set = client_.call("Processes", "setSignalMask", {id, "[64,3]", "5"});
    EXPECT_EQ(err_of(set, 0), 0) << set.describe();
    m = client_.call("Processes", "getSignalMask", {id});
    // The array comes back in ascending order although it was set as [64,3], while the second set
    // stays a number.
    EXPECT_EQ(m.fields[1], "[3,64]");
    EXPECT_EQ(m.fields[2], "5");
    set = client_.call("Processes", "setSignalMask", {id, "null", "null"});
    m = client_.call("Processes", "getSignalMask", {id});
    // In the number form signal n is bit n, one higher than in the masks of /proc. The default
    // first set holds these three signals, and the other sets are empty.
    EXPECT_EQ(m.json(1).as_uint(), (1u << SIGCHLD) | (1u << SIGPIPE) | (1u << SIGWINCH));
    EXPECT_EQ(m.json(2).as_uint(), 0u);
    EXPECT_EQ(m.json(3).as_uint(), 0u);

    Reply d = client_.call("Processes", "detach", {id});
    EXPECT_EQ(err_of(d, 0), 0) << d.describe();
    EXPECT_TRUE(eventually([&] { return status_field(looper.pid(), "TracerPid") == "0"; }));
    // Losing the tracer is not enough: a sleeping state shows that the process was resumed and is
    // not left stopped.
    EXPECT_TRUE(eventually([&] { return state_letter(looper.pid()) == 'S'; }))
        << state_letter(looper.pid());
    EXPECT_TRUE(looper.proc().running());
    c = client_.call("Processes", "getContext", {id});
    EXPECT_FALSE(c.json(1).has("Attached")) << c.describe();
    d = client_.call("Processes", "detach", {id});
    EXPECT_EQ(err_of(d, 0), kErrInvContext) << d.describe();
    m = client_.call("Processes", "getSignalMask", {id});
    EXPECT_EQ(err_of(m, 0), kErrInvContext) << m.describe();
    // On an error the three sets are null, not zero, so they cannot be taken for empty masks.
    EXPECT_TRUE(m.json(1).is_null() && m.json(2).is_null() && m.json(3).is_null());

    // It runs on: SIGTERM ends it.
    ASSERT_TRUE(looper.proc().signal(SIGTERM));
    ASSERT_TRUE(looper.proc().wait_exit(Clock::now() + kWait));
    EXPECT_EQ(looper.proc().term_signal(), SIGTERM);
}

// A process the agent started without attach can be attached later; after the detach the agent
// still reports its exit.
TEST_F(ProcessesTest, AttachToAStartedProcess) {
    Reply r = start("ProcessesV1", {"/bin/sleep", "1000"});
    ASSERT_EQ(err_of(r, 0), 0) << r.describe();
    const std::string id = r.json(1)["ID"].text;
    // The plain number is for looking into /proc; requests to the agent use the ID text.
    const pid_t pid = pid_of(id);
    Reply a = client_.call("Processes", "attach", {json_quote(id)});
    ASSERT_EQ(err_of(a, 0), 0) << a.describe();
    EXPECT_EQ(state_letter(pid), 't');
    Reply d = client_.call("Processes", "detach", {json_quote(id)});
    EXPECT_EQ(err_of(d, 0), 0) << d.describe();
    EXPECT_TRUE(eventually([&] { return status_field(pid, "TracerPid") == "0"; }));
    Reply t = client_.call("Processes", "terminate", {json_quote(id)});
    EXPECT_EQ(err_of(t, 0), 0) << t.describe();
    // SIGTERM and not SIGKILL: after the detach the process is treated again as one that was never
    // attached.
    EXPECT_EQ(wait_exited(id), -SIGTERM);
}

TEST_F(ProcessesTest, TerminateOfAttachedProcessKillsIt) {
    Looper looper;
    ASSERT_TRUE(looper.start());
    const std::string id = json_quote(looper.id());
    Reply a = client_.call("Processes", "attach", {id});
    ASSERT_EQ(err_of(a, 0), 0) << a.describe();
    Reply t = client_.call("ProcessesV1", "terminate", {id});
    EXPECT_EQ(err_of(t, 0), 0) << t.describe();
    // The wait has to come first, since the signal that ended the process is known only once its
    // exit is collected.
    ASSERT_TRUE(looper.proc().wait_exit(Clock::now() + kWait));
    EXPECT_EQ(looper.proc().term_signal(), SIGKILL);
    // The test can see the death before the agent has dropped the process from its list of
    // attached ones, so the list is polled.
    EXPECT_TRUE(eventually([&] {
        Reply c = client_.call("Processes", "getChildren", {json_quote(""), "true"});
        return c.json(1).items.empty();
    }));
}

TEST_F(ProcessesTest, StartWithAttach) {
    // An attached start can end in two ways, by detach or by terminate. Each round starts a fresh
    // process.
    for (bool terminate : {false, true}) {
        SCOPED_TRACE(terminate ? "terminate" : "detach");
        Reply r = start("ProcessesV1", {"/bin/sleep", "1000"},
                        R"({"Attach":true,"SigDontPass":[10],"Other":{"x":[1]}})");
        ASSERT_EQ(err_of(r, 0), 0) << r.describe();
        Json ctx = r.json(1);
        EXPECT_TRUE(ctx["Attached"].boolean) << r.describe();
        const std::string id = ctx["ID"].text;
        pid_t pid = pid_of(id);
        EXPECT_EQ(status_field(pid, "TracerPid"), std::to_string(agent_->pid()));
        EXPECT_EQ(state_letter(pid), 't');
        Reply m = client_.call("Processes", "getSignalMask", {json_quote(id)});
        // Signal 10 is bit 10, so the set is 0x400.
        EXPECT_EQ(m.json(2).as_uint(), 1u << 10) << m.describe();
        Reply again = client_.call("Processes", "attach", {json_quote(id)});
        EXPECT_EQ(err_of(again, 0), kErrAlreadyAttached) << again.describe();

        if (terminate) {
            Reply t = client_.call("Processes", "terminate", {json_quote(id)});
            EXPECT_EQ(err_of(t, 0), 0) << t.describe();
            // Still attached, so it is killed. The detach steps below are for the other round.
            EXPECT_EQ(wait_exited(id), -SIGKILL);
            continue;
        }
        Reply d = client_.call("Processes", "detach", {json_quote(id)});
        EXPECT_EQ(err_of(d, 0), 0) << d.describe();
        EXPECT_TRUE(eventually([&] { return status_field(pid, "TracerPid") == "0"; }));
        EXPECT_TRUE(eventually([&] { return state_letter(pid) == 'S'; })) << state_letter(pid);
        Reply s = client_.call("Processes", "signal", {json_quote(id), "15"});
        EXPECT_EQ(err_of(s, 0), 0) << s.describe();
        // After the detach signal 15 is delivered and takes effect without a tracer in between.
        EXPECT_EQ(wait_exited(id), -SIGTERM);
    }
}

TEST_F(ProcessesTest, SignalReachesThreadAndProcess) {
    for (const bool as_thread : {false, true}) {
        Reply r = start("Processes", {"/bin/sleep", "1000"});
        ASSERT_EQ(err_of(r, 0), 0) << r.describe();
        const std::string id = r.json(1)["ID"].text;
        // The main thread has the same number as its process, so P123 becomes P123.123.
        std::string target = as_thread ? id + "." + id.substr(1) : id;
        Reply s = client_.call("Processes", "signal", {json_quote(target), "10"});
        EXPECT_EQ(err_of(s, 0), 0) << s.describe();
        // sleep does not handle SIGUSR1, so the default action ends it whether the signal went to
        // the thread or to the process.
        EXPECT_EQ(wait_exited(id), -SIGUSR1);
    }
    Reply s = client_.call("Processes", "signal", {json_quote("P999999999"), "0"});
    // Signal 0 is not delivered, the kernel only looks for the target. The number is beyond the
    // range of process IDs, so the answer is ESRCH.
    EXPECT_EQ(err_of(s, 0), ESRCH) << s.describe();
}

// A malformed argument closes the channel that sent it (the designed answer to a message that
// cannot be read); the agent serves on.
TEST_F(ProcessesTest, MalformedArgumentsCloseOnlyThatChannel) {
    // Each row is a command name followed by its arguments, one of them of the wrong JSON type: a
    // number for a string, a string for a number, or an array with wrong members.
    const std::vector<std::vector<std::string>> bad = {
        {"getContext", "12"},
        {"signal", "\"P1\"", "\"x\""},
        {"setSignalMask", "\"P1\"", "[\"a\"]", "null"},
        {"start", "\"\"", "\"/bin/true\"", "[1]", "null", "false"},
    };
    for (const auto &cmd : bad) {
        // The connection is closed by the bad command, so each row needs a new one.
        ProtocolClient c;
        ASSERT_TRUE(c.connect(agent_->port()));
        c.send("Processes", cmd[0], std::vector<std::string>(cmd.begin() + 1, cmd.end()));
        EXPECT_TRUE(c.wait_closed()) << cmd[0];
    }
    // A plain request on the fixture's own channel, open since before the bad commands, must still
    // be answered.
    Reply ok = client_.call("Processes", "getContext", {json_quote("x")});
    EXPECT_TRUE(ok.ok()) << ok.describe();
}

// Text that names no process must not reach kill(), where 0 is the agent's own process group.
TEST(ProcessesGroupTest, NonProcessIdsSignalNothing) {
    IsolatedNetwork net;
    if (!net.ok())
        GTEST_SKIP() << "no private network namespace: " << net.why();
    // The agent leads a process group of its own with a sibling in it.
    ChildProcess agent;
    // setsid makes the shell the leader of a new group, and exec keeps its process ID, so
    // agent.pid() is both the agent and the group. The background sleep joins that group and
    // remains the agent's child. The path after the script text becomes $0.
    ASSERT_TRUE(agent.start("/usr/bin/setsid", {"setsid", "/bin/sh", "-c",
                                                "sleep 1000 & exec \"$0\" -s TCP:127.0.0.1:0 -S",
                                                build_path("main/agent")}));
    std::string props;
    ASSERT_TRUE(agent.wait_line("Server-Properties: ", &props, Clock::now() + kWait))
        << agent.describe();
    std::vector<pid_t> kids;
    ASSERT_TRUE(eventually([&] { return !(kids = children_of(agent.pid())).empty(); }));
    pid_t sibling = kids[0];
    // Checks the setup: with the sleep in another group, a signal to the agent's group would miss
    // it and the checks at the end would prove nothing.
    ASSERT_EQ(getpgid(sibling), agent.pid());

    ProtocolClient client;
    ASSERT_TRUE(client.connect(atoi(Json::parse(props)["Port"].text.c_str())));
    for (const char *service : {"Processes", "ProcessesV1"}) {
        // Read carelessly, each of these could turn into process number 0. A kill(0, 15) would
        // then hit the agent and the sleep alike.
        for (const char *id : {"x", "P", "P0", ""}) {
            Reply t = client.call(service, "terminate", {json_quote(id)});
            EXPECT_EQ(err_of(t, 0), kErrInvContext) << id << ": " << t.describe();
            Reply s = client.call(service, "signal", {json_quote(id), "15"});
            EXPECT_EQ(err_of(s, 0), kErrInvContext) << id << ": " << s.describe();
        }
    }
    // The thread form without a process names no task either (signal 0 only tests for one).
    Reply s = client.call("Processes", "signal", {json_quote("P0.1"), "0"});
    EXPECT_EQ(err_of(s, 0), kErrInvContext) << s.describe();
    Reply alive = client.call("Processes", "getContext", {json_quote("x")});
    EXPECT_TRUE(alive.ok()) << alive.describe();
    EXPECT_TRUE(agent.running());
    EXPECT_EQ(kill(sibling, 0), 0);
    // kill with signal 0 also succeeds for a zombie, so the state has to be checked too: a sleep
    // that was killed but not collected by its parent would show Z.
    EXPECT_NE(state_letter(sibling), 'Z');
    // The sleep is not a child of the test and would run on for up to 1000 seconds, so it is ended
    // here.
    kill(sibling, SIGKILL);
}

} // namespace
} // namespace qrx_test
