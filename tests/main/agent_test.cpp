// The agent program end to end: its options and their failures, the server properties, the ways
// it ends (signals, the idle check, the console), daemon mode, and certificate generation.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/trace.h"
#include "tests/main/programs.h"

namespace qrx_test {
namespace {

const std::vector<std::string> kHelpHead = {
    "Usage: agent [OPTION]...",
    "Start Quorum Relay Exchange agent.",
    "  -d               run in daemon mode (output is sent to system logger)",
    "  -i               run in interactive mode",
    "  -L<file>         enable logging, use -L- to send log to stderr",
    "  -l<level>        set log level, the level is comma separated list of:",
};
const std::vector<std::string> kHelpTail = {
    "  -s<url>          set agent listening port and protocol, default is TCP:",
    "  -S               print server properties in Json format to stdout",
    "  -g<port>         start GDB Remote Serial Protocol server at the specified TCP port",
    "  -I<idle-seconds> exit if there are no connections for the specified time",
    "  -H<dir>          add HTML directory name",
    "  -c               generate SSL certificate and exit",
};

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The help text: the fixed lines, and between them one line per log mode.
void expect_help(const std::string &text) {
    std::vector<std::string> lines = lines_of(text);
    size_t modes = 0;
    while (trace_mode_table[modes].mode != 0)
        modes++;
    ASSERT_EQ(lines.size(), kHelpHead.size() + modes + kHelpTail.size()) << text;
    for (size_t i = 0; i < kHelpHead.size(); i++)
        EXPECT_EQ(lines[i], kHelpHead[i]);
    for (size_t i = 0; i < modes; i++) {
        const std::string &line = lines[kHelpHead.size() + i];
        EXPECT_EQ(line.rfind("      ", 0), 0u) << line;
        EXPECT_NE(line.find(trace_mode_table[i].name), std::string::npos) << line;
    }
    for (size_t i = 0; i < kHelpTail.size(); i++) {
        EXPECT_EQ(lines[kHelpHead.size() + modes + i], kHelpTail[i]);
    }
}

// The names of the threads of a process.
std::vector<std::string> thread_names(pid_t pid) {
    std::vector<std::string> names;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(task.c_str());
    if (d == nullptr)
        return names;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string comm = read_file(task + "/" + e->d_name + "/comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        names.push_back(comm);
    }
    closedir(d);
    return names;
}

// A thread names itself once it runs, so this waits for the name.
bool has_thread(pid_t pid, const std::string &name) {
    const auto deadline = program_deadline();
    for (;;) {
        std::vector<std::string> names = thread_names(pid);
        if (std::find(names.begin(), names.end(), name) != names.end())
            return true;
        if (ProcClock::now() >= deadline)
            return false;
        usleep(1000);
    }
}

ChildResult run_agent(const std::vector<std::string> &args, const ChildOptions &opt = {}) {
    std::vector<std::string> argv = {"agent"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions o = opt;
    o.input_pipe = false;
    return run_child(agent_path(), argv, "", kProgramWait, o);
}

class AgentTest : public ProgramTest {};

// Every option failure, with its text and status. Rows that could get far enough to listen
// name a loopback server first.
TEST_F(AgentTest, OptionFailures) {
    const std::string lo = "TCP:127.0.0.1:0";
    struct Case {
        std::vector<std::string> args;
        std::string err_start; // standard error begins with this
        bool help_follows;     // and the help text follows
    };
    const Case cases[] = {
        {{"-x"}, "agent: error: illegal option 'x'\n", true},
        {{"-dSx"}, "agent: error: illegal option 'x'\n", true}, // letters grouped
        {{"-dt"}, "agent: error: illegal option 't'\n", true},  // t only as a word of its own
        {{"-L"}, "agent: error: no argument given to option 'L'\n", false},
        {{"-S", "-s"}, "agent: error: no argument given to option 's'\n", false},
        {{"-I"}, "agent: error: no argument given to option 'I'\n", false},
        {{"-H", "/nonexistent/qrx-web"},
         "agent: invalid option '-H /nonexistent/qrx-web': No such file or directory\n",
         false},
        // -l passes the option parse and fails after the services have started.
        {{"-s", lo, "-l", "nosuchmode"}, "Cannot parse log level: nosuchmode\n", false},
        {{"-lnosuchmode", "-x"}, "agent: error: illegal option 'x'\n", true},
        {{"-s", "BOGUS:whatever"}, "Cannot create listening port BOGUS:whatever: ", false},
        // The daemon fails after detaching: its message is relayed and the command fails too.
        {{"-d", "-s", "BOGUS:whatever"}, "Cannot create listening port BOGUS:whatever: ", false},
        {{"-s", lo, "-s", "UNIX:"}, "Cannot create listening port UNIX:: ", false},
        {{"-s", "TCP:127.0.0.1:0;novalue"},
         "Cannot create listening port TCP:127.0.0.1:0;novalue: "
         "Invalid server URL\n",
         false},
        {{"-s", lo, "-L", "/nonexistent/dir/agent.log"},
         "QRX: error: cannot create log file /nonexistent/dir/agent.log",
         false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(joined(k.args));
        ChildResult r = run_agent(k.args);
        ASSERT_TRUE(r.finished) << r.describe();
        EXPECT_EQ(r.exit_code(), 1) << r.describe();
        ASSERT_EQ(r.err.rfind(k.err_start, 0), 0u) << r.err;
        if (k.help_follows) {
            expect_help(r.err.substr(k.err_start.size()));
        } else {
            EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
        }
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

TEST_F(AgentTest, HelpPrintsTheHelpAndSucceeds) {
    ChildResult r = run_agent({"-h"});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code(), 0);
    expect_help(r.err);
}

// The properties printed are those of the first server, and they are JSON that python3 reads.
TEST_F(AgentTest, ServerPropertiesNameTheFirstServer) {
    std::string dir = make_temp_dir();
    std::string sock = dir + "/agent.sock";
    RunningAgent agent;
    ASSERT_TRUE(agent.start({"-s", "TCP:127.0.0.1:0", "-s", "UNIX:" + sock}));
    ChildResult py = run_child("/usr/bin/env",
                               {"env", "python3", "-c",
                                "import json,sys\n"
                                "d = json.loads(sys.stdin.read())\n"
                                "print(d['TransportName'], d['Host'], d['Port'], "
                                "d['ServiceManagerID'] == d['AgentID'] + '-0')\n"},
                               agent.properties(), kProgramWait);
    ASSERT_TRUE(py.finished);
    ASSERT_EQ(py.exit_code(), 0) << py.describe() << agent.properties();
    EXPECT_EQ(py.out, "TCP 127.0.0.1 " + std::to_string(agent.port()) + " True\n");
    struct stat st;
    EXPECT_EQ(stat(sock.c_str(), &st), 0) << "the second server listens too";
    EXPECT_TRUE(agent.stop()) << agent.process().describe();
    remove_tree(dir);
}

// "-L -s" takes "-s" as the log file name; parsing goes on after it, and words after the first
// one that is no option are ignored.
TEST_F(AgentTest, ValueOptionTakesTheNextWordWhateverItIs) {
    std::string dir = make_temp_dir();
    ChildOptions opt;
    opt.cwd = dir;
    RunningAgent agent;
    ASSERT_TRUE(agent.start({"-L", "-s", "-s", "TCP:127.0.0.1:0", "-S", "foo", "-x"}, opt));
    EXPECT_TRUE(agent.stop()) << agent.process().describe();
    EXPECT_NE(read_file(dir + "/-s").find("Server-Properties: {"), std::string::npos);
    EXPECT_TRUE(agent.process().err().empty()) << agent.process().err();
    remove_tree(dir);
}

TEST_F(AgentTest, EndsOnSigintAndSigtermInTheForeground) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        RunningAgent agent;
        ASSERT_TRUE(agent.start({"-s", "TCP:127.0.0.1:0"}));
        EXPECT_TRUE(has_thread(agent.process().pid(), "Signal Handler"));
        ASSERT_TRUE(agent.process().signal(sig));
        ASSERT_TRUE(agent.process().wait_exit(program_deadline()));
        EXPECT_EQ(agent.process().exit_code(), 0) << agent.process().describe();
    }
}

// Synchronous faults end the process by the signal itself, never with a success status.
TEST_F(AgentTest, FatalSignalsEndTheProcessByTheSignal) {
    for (int sig : {SIGILL, SIGABRT}) {
        SCOPED_TRACE(strsignal(sig));
        RunningAgent agent;
        ASSERT_TRUE(agent.start({"-s", "TCP:127.0.0.1:0"}));
        ASSERT_TRUE(agent.process().signal(sig));
        ASSERT_TRUE(agent.process().wait_exit(program_deadline()));
        EXPECT_EQ(agent.process().term_signal(), sig) << agent.process().describe();
    }
}

// -I reads its value with base 0 and the agent ends by itself after that many seconds without
// a connection; the three run side by side.
TEST_F(AgentTest, IdleTimeoutEndsTheAgent) {
    struct Case {
        std::string value;
        int seconds;
    };
    const Case cases[] = {{"2", 2}, {"0x1", 1}, {"010", 8}};
    ChildProcess agents[3];
    const auto started = ProcClock::now();
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(agents[i].start(
            agent_path(), {"agent", "-L-", "-s", "TCP:127.0.0.1:0", "-I", cases[i].value}));
    }
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE("-I " + cases[i].value);
        ASSERT_TRUE(agents[i].wait_exit(program_deadline())) << agents[i].describe();
        EXPECT_EQ(agents[i].exit_code(), 0) << agents[i].describe();
        const std::string line =
            "No connections for " + std::to_string(cases[i].seconds) + " seconds, shutting down";
        EXPECT_NE(agents[i].err().find(line), std::string::npos) << agents[i].err();
    }
    EXPECT_GE(ProcClock::now() - started, std::chrono::milliseconds(1900));
}

// An open connection pauses the count; its close starts it again.
TEST_F(AgentTest, IdleCountPausesWhileAClientIsConnected) {
    RunningAgent agent;
    ASSERT_TRUE(agent.start({"-s", "TCP:127.0.0.1:0", "-I1"}));
    ChildProcess client;
    ASSERT_TRUE(client.start(client_path(), {"client", "-d", "-h", agent.url(), "-c", "services"}));
    ASSERT_TRUE(client.wait_output("Remote services", program_deadline())) << client.describe();
    EXPECT_FALSE(agent.process().wait_exit(deadline_after(std::chrono::milliseconds(2500))))
        << "the agent ended with a client connected";
    client.kill_now();
    ASSERT_TRUE(agent.process().wait_exit(program_deadline()));
    EXPECT_EQ(agent.process().exit_code(), 0);
}

// -dSL-: daemon, print the properties, log to standard error (syslog once detached). The
// foreground process ends once start-up is done; the daemon serves and ends on SIGTERM.
TEST_F(AgentTest, DaemonDetachesServesAndEndsOnSigterm) {
    PrivateMounts mounts; // hides /dev/log, so the daemon's log goes nowhere
    if (!mounts.ok())
        GTEST_SKIP() << mounts.why();
    ASSERT_TRUE(become_subreaper());
    ChildOptions opt;
    opt.mount_ns_of = mounts.pid();
    ChildProcess front;
    ASSERT_TRUE(front.start(agent_path(), {"agent", "-dSL-", "-s", "TCP:127.0.0.1:0"}, opt));
    std::string props;
    ASSERT_TRUE(front.wait_line("Server-Properties: ", &props, program_deadline()))
        << front.describe();
    ASSERT_TRUE(front.wait_exit(program_deadline())) << front.describe();
    EXPECT_EQ(front.exit_code(), 0) << front.describe();

    char agent_real[PATH_MAX];
    ASSERT_NE(realpath(agent_path().c_str(), agent_real), nullptr);
    pid_t daemon_pid = -1;
    auto deadline = program_deadline();
    while (daemon_pid < 0 && ProcClock::now() < deadline) {
        for (pid_t pid : children_of(getpid())) {
            if (pid != front.pid() && exe_of(pid) == agent_real)
                daemon_pid = pid;
        }
        if (daemon_pid < 0)
            usleep(10000);
    }
    ASSERT_GT(daemon_pid, 0) << "no daemon found";
    ChildProcess daemon;
    daemon.adopt(daemon_pid);

    const std::string url = "TCP:127.0.0.1:" + json_string_member(props, "Port");
    ChildResult c =
        run_child(client_path(), {"client", "-h", url, "-c", "services"}, "", kProgramWait);
    EXPECT_EQ(c.exit_code(), 0) << c.describe();
    EXPECT_NE(c.out.find("Locator"), std::string::npos) << c.out;

    ASSERT_TRUE(daemon.signal(SIGTERM));
    ASSERT_TRUE(daemon.wait_exit(program_deadline())) << "the daemon ignored SIGTERM";
    EXPECT_EQ(daemon.exit_code(), 0);
}

// The console inside the agent: it connects to the agent itself and exits with "exit".
TEST_F(AgentTest, InteractiveConsoleInsideTheAgent) {
    RunningAgent agent;
    ASSERT_TRUE(agent.start({"-i", "-s", "TCP:127.0.0.1:0"}));
    ChildProcess &p = agent.process();
    EXPECT_TRUE(has_thread(p.pid(), "Interactive"));
    p.write_input("connect " + agent.url() + "\nservices\n");
    ASSERT_TRUE(p.wait_output(" Remote services = [", program_deadline())) << p.describe();
    ASSERT_TRUE(p.wait_output("]\n", program_deadline()));
    EXPECT_NE(p.out().find("Locator"), std::string::npos) << p.out();
    p.write_input("exit\n");
    ASSERT_TRUE(p.wait_exit(program_deadline())) << p.describe();
    EXPECT_EQ(p.exit_code(), 0) << p.describe();
}

// -c writes the key and certificate into /etc/qrx/ssl (a private one here) and succeeds; when
// they cannot be written it fails with status 1.
TEST_F(AgentTest, CertificateGeneration) {
    for (bool read_only : {false, true}) {
        SCOPED_TRACE(read_only ? "read-only /etc/qrx" : "writable /etc/qrx");
        PrivateMounts mounts(read_only);
        if (!mounts.ok())
            GTEST_SKIP() << mounts.why();
        ChildOptions opt;
        opt.mount_ns_of = mounts.pid();
        ChildResult r = run_agent({"-c"}, opt);
        ASSERT_TRUE(r.finished);
        const std::string ssl = "/proc/" + std::to_string(mounts.pid()) + "/root/etc/qrx/ssl/";
        if (read_only) {
            EXPECT_EQ(r.exit_code(), 1) << r.describe();
            EXPECT_NE(r.err.find("Cannot create SSL certificate: "), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.exit_code(), 0) << r.describe();
            EXPECT_NE(read_file(ssl + "local.cert").find("-----BEGIN CERTIFICATE-----"),
                      std::string::npos);
            EXPECT_FALSE(read_file(ssl + "local.priv").empty());
        }
    }
}

} // namespace
} // namespace qrx_test
