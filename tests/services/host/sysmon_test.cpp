// SysMonitor commands over an in-memory channel, checked against /proc and ps.

#include "services/host/sysmon_service.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filesystem_test_client.h"
#include "framework/errors.h"
#include "support/process.h"

namespace {

using host_test::Fields;
using host_test::jstr;
using host_test::ServiceClient;

// Allocated once for the suite; each test's client is built on this same protocol, so the service
// is registered on it only once.
Protocol *sm_proto;

// Captures standard output only and drops the exit status, so a command that fails or cannot start
// looks like one that printed little or nothing.
std::string sh(const std::string &cmd) {
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (f == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    pclose(f);
    return out;
}

// Reads to the end of the stream without asking for a size first, since /proc files report a size
// of 0. A file that is missing or has vanished gives "", which lets the polling loops simply try
// again.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A member of a flat JSON object: the text of its value ("" when absent).
std::string member(const std::string &obj, const std::string &name) {
    std::smatch m;
    // The value is a quoted string, with escapes, or a whole number. A string keeps its quotes in
    // the result, which is why callers compare it with jstr(...). The first match anywhere in the
    // text wins, and a value such as null or true counts as absent.
    std::regex re("\"" + name + "\":(\"(\\\\.|[^\"\\\\])*\"|-?[0-9]+)");
    return std::regex_search(obj, m, re) ? m[1].str() : "";
}

// The strings of a JSON array of strings (no escapes but \" \\ and \uXXXX of ASCII).
std::vector<std::string> strings(const std::string &arr) {
    std::vector<std::string> out;
    size_t i = 0;
    // Looks for the next opening quote, so brackets and commas are skipped without being checked,
    // and "null" or "[]" gives an empty vector.
    while ((i = arr.find('"', i)) != std::string::npos) {
        std::string s;
        for (i++; i < arr.size() && arr[i] != '"'; i++) {
            if (arr[i] == '\\') {
                char e = arr[++i];
                if (e == 'u') {
                    s += static_cast<char>(std::stoi(arr.substr(i + 1, 4), nullptr, 16));
                    i += 4;
                } else if (e == 'n') {
                    s += '\n';
                } else if (e == 't') {
                    s += '\t';
                } else {
                    s += e;
                }
            } else {
                s += arr[i];
            }
        }
        out.push_back(s);
        // Steps over the closing quote; otherwise the next find would take it for the start of
        // another string.
        i++;
    }
    return out;
}

// A final newline adds no empty entry, so zero-terminated /proc text passed through tr gives
// exactly one element for each entry.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream is(text);
    for (std::string l; std::getline(is, l);)
        out.push_back(l);
    return out;
}

// Returns "" when the directory cannot be read.
std::string cwd() {
    char buf[4096];
    return getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

// Fixture that calls the service in this process. The dispatcher, the protocol and the service are
// set up once, in that order, because the service is registered on the allocated protocol. Each
// test then gets a new client, and its channels are closed afterwards.
class SysMonitor : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        test_dispatch_init();
        sm_proto = protocol_alloc();
        ini_sys_mon_service(sm_proto);
    }
    void SetUp() override { client_ = std::make_unique<ServiceClient>(sm_proto, "SysMonitor"); }
    void TearDown() override {
        client_.reset();
        channel_pair_close_all();
    }
    // Sends the ID as a JSON string, the one argument that these commands take. In the reply,
    // field 0 is the error, empty on success, and field 1 is the result.
    Fields call(const std::string &name, const std::string &id) {
        return client_->call(name, {jstr(id)});
    }
    // Starts a sleeping child; its path, arguments and environment are given.
    void start_child(qrx_test::ChildProcess *p, const std::string &path,
                     const std::vector<std::string> &argv, const std::vector<std::string> &env) {
        qrx_test::ChildOptions opt;
        opt.input_pipe = false;
        opt.env = env;
        ASSERT_TRUE(p->start(path, argv, opt)) << p->describe();
        // Wait until the program sleeps: its name is set early in the exec, its memory layout and
        // environment only later.
        std::string want = "(" + path.substr(path.rfind('/') + 1).substr(0, 15) + ") S ";
        // For /bin/sleep the text sought is "(sleep) S ". The kernel keeps at most 15 bytes of a
        // program's name, hence the cut, and S is the state of a process in an interruptible
        // sleep.
        std::string stat_path = "/proc/" + std::to_string(p->pid()) + "/stat";
        ASSERT_TRUE(
            test_run_until([&] { return read_file(stat_path).find(want) != std::string::npos; }));
    }
    std::unique_ptr<ServiceClient> client_;
};

// The members the tools show, against ps and /proc/PID/stat.
void expect_matches_ps(const std::string &obj, pid_t pid) {
    // The "=" after each column name removes the header, so the output is just six numbers that
    // can be read in order.
    std::istringstream ps(sh("ps -o pid=,ppid=,pgid=,sid=,tpgid=,ni= -p " + std::to_string(pid)));
    long vpid, ppid, pgid, sid, tpgid, ni;
    ps >> vpid >> ppid >> pgid >> sid >> tpgid >> ni;
    EXPECT_EQ(member(obj, "PID"), std::to_string(vpid));
    // A parent of 0 is expected to be left out of the object, not sent as 0. The same holds below
    // for a nice value of 0.
    EXPECT_EQ(member(obj, "PPID"), ppid > 0 ? std::to_string(ppid) : "");
    EXPECT_EQ(member(obj, "PGRP"), std::to_string(pgid));
    EXPECT_EQ(member(obj, "Session"), std::to_string(sid));
    // The TGID member is compared with the terminal's foreground process group. ps prints -1 there
    // for a process without a terminal, and then the member must be absent.
    EXPECT_EQ(member(obj, "TGID"), tpgid > 0 ? std::to_string(tpgid) : "");
    EXPECT_EQ(member(obj, "Nice"), ni != 0 ? std::to_string(ni) : "");
    EXPECT_EQ(member(obj, "ID"), jstr("P" + std::to_string(pid)));
    std::string comm = sh("ps -o comm= -p " + std::to_string(pid));
    // Drops the newline that ps prints after the name.
    comm.pop_back();
    EXPECT_EQ(member(obj, "File"), jstr(comm));
    EXPECT_EQ(member(obj, "PSize"), std::to_string(sysconf(_SC_PAGESIZE)));
    // The owner and group of the process's own /proc file supply the expected user and group
    // numbers.
    struct stat st;
    ASSERT_EQ(stat(("/proc/" + std::to_string(pid) + "/stat").c_str(), &st), 0);
    EXPECT_EQ(member(obj, "UID"), std::to_string(st.st_uid));
    EXPECT_EQ(member(obj, "UGID"), std::to_string(st.st_gid));
    EXPECT_EQ(member(obj, "UserName"), jstr("root")) << "the tests run as root";
}

TEST_F(SysMonitor, GetContextOfAProcessAgainstPsAndProc) {
    qrx_test::ChildProcess child;
    start_child(&child, "/bin/sleep", {"sleep", "30"}, {});
    pid_t pid = child.pid();
    // The child inherits this directory, so the value serves twice: as the CWD expected for the
    // child, and to show at the end that the call did not move this process.
    std::string before = cwd();
    Fields f = call("getContext", "P" + std::to_string(pid));
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0], "");
    expect_matches_ps(f[1], pid);
    // The child is started as /bin/sleep, but the exe link in /proc names the resolved file. The
    // test therefore expects a system where /bin leads to /usr/bin.
    EXPECT_EQ(member(f[1], "Exe"), jstr("/usr/bin/sleep"));
    EXPECT_EQ(member(f[1], "ExeType"), "0");
    EXPECT_EQ(member(f[1], "CWD"), jstr(before));
    EXPECT_EQ(member(f[1], "Root"), jstr("/"));
    EXPECT_EQ(member(f[1], "State"), jstr("S"));
    // Only a thread has a ParentID; compare ThreadsAndChildren.
    EXPECT_EQ(member(f[1], "ParentID"), "");
    // The stat fields that ps does not show, from the file itself.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // Searching for the last ")" keeps a name with spaces or parentheses from shifting the fields.
    // Adding 2 skips the parenthesis and the space, so the first word read is the state, field 3.
    std::istringstream is(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> v{""}; // field numbers from 3
    for (std::string x; is >> x;)
        v.push_back(x);
    // v[0] is a filler and v[1] holds field 3, so field 9, the flags, is v[7].
    auto field = [&](int n) { return v[static_cast<size_t>(n - 2)]; };
    EXPECT_EQ(member(f[1], "Flags"), field(9));
    // The kernel gives the start time in clock ticks. At 100 ticks a second each one is 10 ms, so
    // the member is in milliseconds.
    EXPECT_EQ(member(f[1], "StartTime"), std::to_string(std::stoul(field(22)) * 10));
    // A process with nice 0 has 20 in this field, so the expected member is 5.
    EXPECT_EQ(member(f[1], "Priority"), std::to_string(std::stol(field(18)) - 15));
    EXPECT_EQ(member(f[1], "RLimit"), field(25));
    EXPECT_EQ(member(f[1], "CodeStart"), field(26));
    EXPECT_EQ(member(f[1], "SigCatch"), field(34));
    EXPECT_EQ(member(f[1], "ExitSignal"), field(38));
    EXPECT_EQ(member(f[1], "Policy"), field(41));
    // The agent's own working directory stays where it was.
    EXPECT_EQ(cwd(), before);
}

TEST_F(SysMonitor, ACommandNameWithParentheses) {
    char tmpl[] = "/tmp/qrx-sm-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    // The name holds ") (" and spaces, so a parser that stops at the first ")" or splits at spaces
    // would get both the name and the later fields wrong.
    std::string exe = dir + "/a) (b) c";
    ASSERT_EQ(system(("cp /bin/sleep '" + exe + "'").c_str()), 0);
    qrx_test::ChildProcess child;
    // argv[0] is "x", so a File member taken from the command line instead of the program's name
    // would fail the check below.
    start_child(&child, exe, {"x", "30"}, {});
    Fields f = call("getContext", "P" + std::to_string(child.pid()));
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(member(f[1], "File"), jstr("a) (b) c"));
    expect_matches_ps(f[1], child.pid());
    child.kill_now();
    system(("rm -rf '" + dir + "'").c_str());
}

TEST_F(SysMonitor, ThreadsAndChildren) {
    // A thread of this process.
    pid_t tid = 0;
    std::atomic<bool> stop{false};
    // The thread stays alive until stop is set, so its entry under /proc/PID/task exists for all
    // the calls below.
    std::thread t([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        while (!stop)
            usleep(1000);
    });
    ASSERT_TRUE(test_run_until([&] { return tid != 0; }));
    std::string self = "P" + std::to_string(getpid());
    // A thread's ID is its process's ID, a dot and the thread number, such as P100.101.
    std::string thread_id = self + "." + std::to_string(tid);
    Fields f = call("getContext", thread_id);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0], "");
    EXPECT_EQ(member(f[1], "PID"), std::to_string(tid));
    EXPECT_EQ(member(f[1], "ParentID"), jstr(self));
    EXPECT_EQ(member(f[1], "ID"), jstr(thread_id));

    f = call("getChildren", self);
    ASSERT_EQ(f.size(), 2u);
    std::vector<std::string> got = strings(f[1]);
    std::vector<std::string> want;
    // ls -f does not sort, so the names come in directory order and the comparison covers the
    // order of the IDs too. It also lists "." and "..", which the digit test drops.
    for (const std::string &name : lines(sh("ls -f /proc/" + std::to_string(getpid()) + "/task"))) {
        if (name[0] >= '1' && name[0] <= '9')
            want.push_back(self + "." += name);
    }
    EXPECT_EQ(got, want);
    // An empty ID asks for the processes: this one must be among them, but its thread must not.
    f = call("getChildren", "");
    EXPECT_EQ(f[0], "");
    got = strings(f[1]);
    EXPECT_NE(std::find(got.begin(), got.end(), self), got.end());
    EXPECT_EQ(std::find(got.begin(), got.end(), thread_id), got.end());
    // A thread has no children; that is not an error.
    f = call("getChildren", thread_id);
    EXPECT_EQ(f[0], "");
    EXPECT_EQ(f[1], "null");
    // Must come before join, which would otherwise wait forever for the thread's loop.
    stop = true;
    t.join();
}

TEST_F(SysMonitor, EnvironmentAndCommandLineAcrossReadEdges) {
    // Entries longer than one 1024-byte read, and entries that cross the edges between reads.
    std::vector<std::string> env = {"A=" + std::string(1500, 'a'), "B=" + std::string(700, 'b'),
                                    "C=" + std::string(3000, 'c'), "D=d"};
    qrx_test::ChildProcess child;
    // Laid out from byte 0 with their zero bytes, A fills bytes 0 to 1502 and crosses 1024, B
    // fills 1503 to 2205 and crosses 2048, and C fills 2206 to 5208 and crosses 3072, 4096 and
    // 5120. D then starts at 5209.
    start_child(&child, "/bin/sleep", {"sleep", "30"}, env);
    std::string pid = std::to_string(child.pid());
    std::string before = cwd();
    Fields f = call("getEnvironment", "P" + pid);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0], "");
    EXPECT_EQ(strings(f[1]), lines(sh("tr '\\0' '\\n' < /proc/" + pid + "/environ")));
    // The comparison above would also hold if an entry were lacking on both sides, so each given
    // entry is looked up by itself. The message prints only its first two characters, not
    // thousands.
    for (const std::string &e : env) {
        std::vector<std::string> got = strings(f[1]);
        EXPECT_NE(std::find(got.begin(), got.end(), e), got.end()) << e.substr(0, 2);
    }
    f = call("getCommandLine", "P" + pid);
    EXPECT_EQ(f[1], "[\"sleep\",\"30\"]");
    EXPECT_EQ(cwd(), before);
}

TEST_F(SysMonitor, CommandLineWithAnArgumentAcrossTheFirstEdge) {
    // The script argument runs from byte 6 past 1024 and 2048.
    qrx_test::ChildProcess child;
    std::string sh_path = "/bin/sh";
    // The shell waits in a built-in read, so it never execs anything that would change it.
    qrx_test::ChildOptions opt;
    // The 9 characters and 2000 x make 2009 bytes. After "sh" and "-c" with their zero bytes they
    // fill bytes 6 to 2014, across the edge at 1024. The # turns the x's into a shell comment, so
    // only the read runs.
    std::string long_arg = "read x; #" + std::string(2000, 'x');
    ASSERT_TRUE(child.start(sh_path, {"sh", "-c", long_arg, "tail"}, opt));
    std::string pid = std::to_string(child.pid());
    std::string path = "/proc/" + pid + "/cmdline";
    // Until the exec is done, /proc still shows the command line of the forked test program. A
    // size above 2000 can only come from the new one, which is 2021 bytes long.
    ASSERT_TRUE(test_run_until([&] { return read_file(path).size() > 2000; }));
    Fields f = call("getCommandLine", "P" + pid);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(strings(f[1]), lines(sh("tr '\\0' '\\n' < " + path)));
    // Checks against the literal arguments as well, so the test does not rest on /proc and tr
    // alone.
    EXPECT_EQ(strings(f[1]), (std::vector<std::string>{"sh", "-c", long_arg, "tail"}));
}

TEST_F(SysMonitor, ErrorsAndIdForms) {
    // A pid that is free: one of a child that has been reaped.
    qrx_test::ChildProcess child;
    start_child(&child, "/bin/sleep", {"sleep", "30"}, {});
    std::string gone = "P" + std::to_string(child.pid());
    child.kill_now();
    // Three outcomes are told apart. A well-formed ID of something that is gone gives ESRCH. A
    // malformed ID gives getContext a null result without an error, but gives the other commands
    // ERR_INV_CONTEXT, as does a thread's ID for getCommandLine. P4294967297 is 2^32 + 1, which
    // would wrap to process 1 if it were cut to 32 bits.
    const struct {
        const char *cmd;
        std::string id;
        long code; // 0: no error
        bool null_result;
    } cases[] = {
        {"getContext", gone, ESRCH, true},
        {"getContext", "", 0, true},
        {"getContext", "P0", 0, true},
        {"getContext", "P4294967297", 0, true},
        {"getContext", "P1x", 0, true},
        {"getContext", "Q1", 0, true},
        {"getCommandLine", gone, ESRCH, true},
        {"getEnvironment", gone, ESRCH, true},
        {"getCommandLine", "P1.1", ERR_INV_CONTEXT, true},
        {"getCommandLine", "", ERR_INV_CONTEXT, true},
        {"getEnvironment", "P4294967297", ERR_INV_CONTEXT, true},
        {"getChildren", gone, ESRCH, true},
        {"getChildren", "junk", ERR_INV_CONTEXT, true},
        {"getContext", "P" + std::to_string(getpid()) + ".999999999", ESRCH, true},
    };
    for (const auto &c : cases) {
        Fields f = call(c.cmd, c.id);
        ASSERT_EQ(f.size(), 2u) << c.cmd << " " << c.id;
        EXPECT_EQ(host_test::error_number(f[0]), c.code) << c.cmd << " " << c.id << " " << f[0];
        EXPECT_EQ(f[1] == "null", c.null_result) << c.cmd << " " << c.id;
    }
    // An ID longer than any ID names nothing.
    Fields f = call("getContext", "P1" + std::string(300, '0'));
    EXPECT_EQ(f[0], "");
    EXPECT_EQ(f[1], "null");
    // A kernel thread has an empty command line.
    if (read_file("/proc/2/cmdline").empty() &&
        read_file("/proc/2/stat").find("kthreadd") != std::string::npos) {
        // Reached only where process 2 is kthreadd, which is not so in a container with its own
        // process numbers. An empty command line is an empty array, while a failed call gives
        // null.
        f = call("getCommandLine", "P2");
        EXPECT_EQ(f[0], "");
        EXPECT_EQ(f[1], "[]");
        // Nor has it an executable: the link exists and reading it fails with ENOENT.
        f = call("getContext", "P2");
        EXPECT_EQ(member(f[1], "Exe"), "");
        EXPECT_EQ(member(f[1], "ExeType"), "1");
        EXPECT_EQ(member(f[1], "File"), jstr("kthreadd"));
    }
}

TEST(SysMonStat, ParserTakesTheNameToTheLastParenthesis) {
    // In the first row the numbers after the state run from the parent, 1, to the policy, 38, and
    // the 99 is surplus. In the rows where found is 0, the number before the name is still read,
    // but the name, state and other checked fields stay empty or 0.
    const struct {
        std::string line;
        int found;
        int pid;
        std::string name;
        char state;
        int ppid;
        unsigned long policy;
    } cases[] = {
        {"12 (a) b) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 "
         "29 30 31 32 33 34 35 36 37 38 99",
         1, 12, "a) b", 'S', 1, 38},         // 38 fields after the state; more are ignored
        {"7 (x) R 3", 1, 7, "x", 'R', 3, 0}, // fields the line lacks stay 0
        {"7 x) R 3", 0, 7, "", 0, 0, 0},     // no "("
        {"7 )x( R 3", 0, 7, "", 0, 0, 0},    // ")" before "("
        {"", 0, 0, "", 0, 0, 0},
        {std::string("9 (a\0b) S 4", 11), 0, 9, "", 0, 0, 0},          // text ends at the zero byte
        {"5 (" + std::string(2000, 'n') + ") S 4", 0, 5, "", 0, 0, 0}, // cut at 1023 bytes
    };
    for (const auto &c : cases) {
        SysMonProcStat st;
        // The length is passed separately, so the row with a zero byte inside reaches the parser
        // with all its 11 bytes.
        EXPECT_EQ(sys_mon_parse_stat(c.line.data(), c.line.size(), &st), c.found) << c.line;
        EXPECT_EQ(st.pid, c.pid);
        EXPECT_EQ(std::string(st.name), c.name);
        EXPECT_EQ(st.state, c.state);
        EXPECT_EQ(st.ppid, c.ppid);
        EXPECT_EQ(st.policy, c.policy);
    }
}

} // namespace
