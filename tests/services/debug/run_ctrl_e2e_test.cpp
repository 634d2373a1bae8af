// End-to-end tests of RunControl against the real agent: debuggees attached through Processes
// (single- and multithreaded) and the Diagnostics test process, checked against /proc.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/agent_suite.h"
#include "tests/support/protocol_client.h"
#include "tests/support/wire_client.h"
#include "system/linux/linux_test_support.h"

namespace qrx_test {
namespace {

std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string status_field(pid_t pid, const std::string &key) {
    std::istringstream lines(slurp("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, key.size() + 1, key + ":") == 0)
            return line.substr(line.find_first_not_of(" \t", key.size() + 1));
    }
    return "";
}

// The thread IDs of a process as the kernel lists its tasks, in ascending order.
std::vector<std::string> task_ids(pid_t pid) {
    std::set<int> tids;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] != '.')
                tids.insert(atoi(e->d_name));
        }
        closedir(d);
    }
    std::vector<std::string> ids;
    for (int tid : tids)
        ids.push_back("P" + std::to_string(pid) + "." + std::to_string(tid));
    return ids;
}

char task_state(pid_t pid, const std::string &tid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/task/" + tid + "/stat");
    size_t pos = stat.rfind(')');
    return pos == std::string::npos || pos + 2 >= stat.size() ? 0 : stat[pos + 2];
}

template <typename Cond> bool eventually(Cond cond) {
    const auto deadline = Clock::now() + kWait;
    while (!cond()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::set<std::string> as_set(const Json &array) {
    std::set<std::string> s;
    for (const Json &j : array.items)
        s.insert(j.text);
    return s;
}

class RunCtrlE2eTest : public AgentSuiteBase {
  protected:
    // An intercepted debuggee has no wait of the agent outstanding, so a kill from here would
    // never be reaped: debuggees still traced are ended through the agent first.
    void TearDown() override {
        for (auto &d : debuggees_) {
            if (!d->running())
                continue;
            if (status_field(d->pid(), "TracerPid") != "0") {
                client_.call("RunControl", "terminate", {json_quote(pid_id(d->pid()))});
                d->wait_exit(Clock::now() + kWait);
            }
            if (d->running())
                d->kill_now();
        }
        AgentSuiteBase::TearDown();
    }

    // The scripted debuggee with `sleepers n`: n threads and the main thread waiting; attached
    // through Processes once its threads exist. All its threads are intercepted by the attach.
    pid_t attach_sleepers(int n) {
        auto d = std::make_unique<ChildProcess>();
        ChildOptions opt;
        opt.input_pipe = false;
        EXPECT_TRUE(d->start(lxtest::self_exe(),
                             {"debuggee", "--qrx-debuggee", "sleepers", std::to_string(n)}, opt));
        pid_t pid = d->pid();
        debuggees_.push_back(std::move(d));
        EXPECT_TRUE(eventually([&] { return task_ids(pid).size() == static_cast<size_t>(n) + 1; }));
        Reply r = client_.call("Processes", "attach", {json_quote(pid_id(pid))});
        EXPECT_EQ(r.error(0), 0) << r.describe();
        EXPECT_TRUE(all_suspended(pid)) << "attach did not intercept every thread";
        return pid;
    }

    static std::string pid_id(pid_t pid) { return "P" + std::to_string(pid); }

    // The next RunControl event of that name about process p or one of its threads (debuggees
    // of earlier tests may still report to a new client).
    bool wait_for(const std::string &name, const std::string &p, Event *e) {
        for (;;) {
            if (!client_.wait_event("RunControl", name, e))
                return false;
            Json first = e->json(0);
            std::string id = first.kind == Json::Array ? first[0].text : first.text;
            if (id == p || id.rfind(p + ".", 0) == 0)
                return true;
        }
    }

    // Waits for the suspended events that together cover every thread of pid.
    bool all_suspended(pid_t pid) {
        std::set<std::string> want;
        for (const std::string &id : task_ids(pid))
            want.insert(id);
        std::set<std::string> seen;
        while (seen != want) {
            Event e;
            if (!client_.next_event(&e, Clock::now() + kWait))
                return false;
            if (e.service != "RunControl")
                continue;
            std::set<std::string> ids;
            if (e.name == "contextSuspended")
                ids.insert(e.json(0).text);
            else if (e.name == "containerSuspended")
                ids = as_set(e.json(4));
            // Debuggees of earlier tests may still report; only this one's threads count.
            for (const std::string &id : ids) {
                if (want.count(id) != 0)
                    seen.insert(id);
            }
        }
        return true;
    }

    std::vector<std::unique_ptr<ChildProcess>> debuggees_;
};

TEST_F(RunCtrlE2eTest, ContextsAgreeWithProc) {
    for (int n : {0, 2}) {
        pid_t pid = attach_sleepers(n);
        std::string p = pid_id(pid);
        Reply kids = client_.call("RunControl", "getChildren", {json_quote(p)});
        ASSERT_EQ(kids.error(0), 0) << kids.describe();
        std::vector<std::string> tasks = task_ids(pid);
        EXPECT_EQ(as_set(kids.json(1)), std::set<std::string>(tasks.begin(), tasks.end()));
        Reply top = client_.call("RunControl", "getChildren", {json_quote("")});
        EXPECT_EQ(as_set(top.json(1)).count(p), 1u) << top.describe();
        Reply prs = client_.call("RunControl", "getContext", {json_quote(p)});
        EXPECT_EQ(prs.json(1).names(),
                  (std::vector<std::string>{"ID", "ProcessID", "Name", "CanSuspend", "CanResume",
                                            "CanCount", "IsContainer", "WordSize", "CanDetach",
                                            "RCGroup", "BPGroup", "SymbolsGroup", "CPUGroup"}))
            << prs.describe();
        for (const std::string &tid : tasks) {
            Reply t = client_.call("RunControl", "getContext", {json_quote(tid)});
            Json ctx = t.json(1);
            EXPECT_EQ(ctx["ParentID"].text, p);
            EXPECT_EQ(ctx["CanResume"].as_int(), 0x303F);
            EXPECT_EQ(ctx["CanCount"].as_int(), 0x303E);
            EXPECT_EQ(ctx["Name"].text, tid.substr(tid.find('.') + 1));
            EXPECT_FALSE(ctx.has("DiagnosticTestProcess"));
            EXPECT_EQ(task_state(pid, ctx["Name"].text), 't') << tid;
        }
        client_.call("RunControl", "terminate", {json_quote(p)});
        EXPECT_TRUE(debuggees_.back()->wait_exit(Clock::now() + kWait));
    }
}

TEST_F(RunCtrlE2eTest, ResumeSuspendAndState) {
    pid_t pid = attach_sleepers(2);
    std::string p = pid_id(pid);
    std::vector<std::string> tasks = task_ids(pid);
    Reply r = client_.call("RunControl", "resume", {json_quote(p), "0", "1"});
    ASSERT_EQ(r.error(0), 0) << r.describe();
    std::set<std::string> resumed;
    std::set<std::string> want(tasks.begin(), tasks.end());
    while (resumed != want) {
        Event e;
        ASSERT_TRUE(client_.wait_event("RunControl", "contextResumed", &e));
        if (want.count(e.json(0).text) != 0)
            resumed.insert(e.json(0).text);
    }
    for (const std::string &tid : tasks) {
        std::string t = tid.substr(tid.find('.') + 1);
        EXPECT_TRUE(eventually([&] { return task_state(pid, t) != 't'; })) << tid;
    }

    r = client_.call("RunControl", "suspend", {json_quote(p)});
    ASSERT_EQ(r.error(0), 0) << r.describe();
    Event e;
    ASSERT_TRUE(wait_for("containerSuspended", p, &e));
    EXPECT_EQ(e.json(2).text, "Suspended");
    EXPECT_EQ(as_set(e.json(4)), std::set<std::string>(tasks.begin(), tasks.end()));
    for (const std::string &tid : tasks) {
        Reply s = client_.call("RunControl", "getState", {json_quote(tid)});
        ASSERT_EQ(s.error(0), 0) << s.describe();
        EXPECT_TRUE(s.json(1).boolean);
        std::istringstream sys(slurp("/proc/" + std::to_string(pid) + "/task/" +
                                     tid.substr(tid.find('.') + 1) + "/syscall"));
        std::string word, last;
        while (sys >> word)
            last = word;
        EXPECT_EQ(s.json(2).text, std::to_string(strtoull(last.c_str(), nullptr, 16))) << tid;
        EXPECT_EQ(s.json(3).text, "Suspended");
    }
    // A thread blocked in a system call cannot finish an instruction step until the call
    // returns; a suspend ends the step and intercepts it (the stop that the suspend brings may
    // be the step's own trap once the interrupted call has returned).
    r = client_.call("RunControl", "resume", {json_quote(tasks[0]), "2", "1"});
    ASSERT_EQ(r.error(0), 0) << r.describe();
    ASSERT_TRUE(wait_for("contextResumed", p, &e));
    r = client_.call("RunControl", "suspend", {json_quote(tasks[0])});
    ASSERT_EQ(r.error(0), 0) << r.describe();
    do {
        ASSERT_TRUE(wait_for("contextSuspended", p, &e));
    } while (e.json(0).text != tasks[0]);
    EXPECT_TRUE(e.json(2).text == "Suspended" || e.json(2).text == "Step") << e.describe();
    EXPECT_FALSE(e.json(3).has("StepError")) << e.describe();
    client_.call("RunControl", "terminate", {json_quote(p)});
    EXPECT_TRUE(debuggees_.back()->wait_exit(Clock::now() + kWait));
}

TEST_F(RunCtrlE2eTest, SignalsAndTheSignalMask) {
    for (bool quiet : {false, true}) {
        pid_t pid = attach_sleepers(0);
        std::string p = pid_id(pid);
        if (quiet) {
            Reply m = client_.call("Processes", "setSignalMask",
                                   {json_quote(p + "." + std::to_string(pid)),
                                    "[" + std::to_string(SIGUSR1) + "]", "[]"});
            ASSERT_EQ(m.error(0), 0) << m.describe();
        }
        ASSERT_EQ(client_.call("RunControl", "resume", {json_quote(p), "0", "1"}).error(0), 0);
        Event e;
        ASSERT_TRUE(wait_for("contextResumed", p, &e));
        ASSERT_TRUE(eventually([&] { return task_state(pid, std::to_string(pid)) == 'S'; }));
        kill(pid, SIGUSR1);
        if (!quiet) {
            ASSERT_TRUE(wait_for("contextException", p, &e));
            EXPECT_EQ(e.json(1).text, "Signal 10: User-defined signal 1");
            ASSERT_TRUE(wait_for("contextSuspended", p, &e));
            EXPECT_EQ(e.json(3)["Signal"].as_int(), SIGUSR1) << e.describe();
            client_.call("RunControl", "resume", {json_quote(p), "0", "1"});
        }
        // Delivered, the signal ends the debuggee.
        ASSERT_TRUE(debuggees_.back()->wait_exit(Clock::now() + kWait));
        EXPECT_EQ(debuggees_.back()->term_signal(), SIGUSR1);
        if (quiet) {
            for (const Event &x : client_.events())
                EXPECT_NE(x.name, "contextException") << x.describe();
        }
        client_.events().clear();
    }
}

TEST_F(RunCtrlE2eTest, TerminateAndDetach) {
    pid_t pid = attach_sleepers(2);
    std::string p = pid_id(pid);
    std::vector<std::string> tasks = task_ids(pid);
    std::string token = client_.send("RunControl", "terminate", {json_quote(p)});
    // The reply comes before any context is removed.
    Reply r = client_.reply(token);
    ASSERT_EQ(r.error(0), 0) << r.describe();
    // Only what came before the reply counts: events() would read on past it. (Events of
    // debuggees of earlier tests may still come in; only this one's count.)
    for (const Event &x : client_.events_read()) {
        std::string id = x.json(0)[0].text;
        bool ours = id == p || id.rfind(p + ".", 0) == 0;
        EXPECT_FALSE(ours && x.name == "contextRemoved") << "before the reply: " << x.describe();
    }
    std::set<std::string> removed;
    while (removed.size() < tasks.size() + 1) {
        Event e;
        ASSERT_TRUE(client_.wait_event("RunControl", "contextRemoved", &e));
        std::string id = e.json(0)[0].text;
        if (id == p || id.rfind(p + ".", 0) == 0)
            removed.insert(id);
    }
    std::set<std::string> want(tasks.begin(), tasks.end());
    want.insert(p);
    EXPECT_EQ(removed, want);
    ASSERT_TRUE(debuggees_.back()->wait_exit(Clock::now() + kWait));
    EXPECT_NE(access(("/proc/" + std::to_string(pid)).c_str(), F_OK), 0);

    pid = attach_sleepers(1);
    r = client_.call("RunControl", "detach", {json_quote(pid_id(pid))});
    ASSERT_EQ(r.error(0), 0) << r.describe();
    EXPECT_TRUE(eventually([&] { return status_field(pid, "TracerPid") == "0"; }));
    EXPECT_TRUE(eventually([&] { return status_field(pid, "State")[0] == 'S'; }));
    EXPECT_TRUE(debuggees_.back()->running());
}

TEST_F(RunCtrlE2eTest, TestProcessOfDiagnostics) {
    Reply r = client_.call("Diagnostics", "runTest", {json_quote("RCBP1")});
    ASSERT_EQ(r.error(0), 0) << r.describe();
    std::string id = r.json(1).text;
    Reply c = client_.call("RunControl", "getContext", {json_quote(id)});
    ASSERT_EQ(c.error(0), 0) << c.describe();
    EXPECT_TRUE(c.json(1)["DiagnosticTestProcess"].boolean) << c.describe();
    pid_t pid = atoi(id.c_str() + 1);
    Reply kids = client_.call("RunControl", "getChildren", {json_quote(id)});
    std::vector<std::string> tasks = task_ids(pid);
    EXPECT_EQ(as_set(kids.json(1)), std::set<std::string>(tasks.begin(), tasks.end()));
    for (const std::string &tid : tasks) {
        Reply t = client_.call("RunControl", "getContext", {json_quote(tid)});
        EXPECT_TRUE(t.json(1)["DiagnosticTestProcess"].boolean) << t.describe();
    }
    r = client_.call("Diagnostics", "cancelTest", {json_quote(id)});
    EXPECT_EQ(r.error(0), 0) << r.describe();
    Event e;
    EXPECT_TRUE(wait_for("contextRemoved", id, &e));
    EXPECT_TRUE(eventually([&] {
        return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0 ||
               status_field(pid, "State")[0] == 'Z';
    }));
}

// A debuggee stopped as soon as it is started (as an attach of a one-task debuggee does) must
// already be the new program: stopped before its exec it would still hold the test's sockets,
// and a peer the test closes would never reach the agent.
TEST(DebuggeeStartTest, StoppedAtOnceHoldsNoSocketOfTheTest) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ChildProcess d;
    ChildOptions opt;
    opt.input_pipe = false;
    ASSERT_TRUE(d.start(lxtest::self_exe(), {"debuggee", "--qrx-debuggee", "sleepers", "0"}, opt));
    ASSERT_TRUE(d.signal(SIGSTOP));
    close(sv[0]);
    pollfd p = {sv[1], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())), 1)
        << "the stopped child still holds the other end";
    close(sv[1]);
    d.kill_now();
}

// A peer that lists ContextProxy: "clear" on each stop, and its lock holds reports back.
TEST_F(RunCtrlE2eTest, ContextProxyLock) {
    WireClient proxy;
    ASSERT_TRUE(proxy.connect_to(agent_->port()));
    ASSERT_TRUE(proxy.handshake({"ContextProxy"}));
    // A round trip first, so that the agent has taken the proxy's Hello before the attach.
    Message m;
    ASSERT_TRUE(proxy.command("T0", "RunControl", "getChildren", {json_quote("")}));
    ASSERT_TRUE(proxy.reply("T0", &m));
    pid_t pid = attach_sleepers(0);
    std::string p = pid_id(pid);
    std::string tid = p + "." + std::to_string(pid);
    const auto deadline = Clock::now() + kWait;
    std::vector<std::string> fs;
    while (fs.size() < 5 || fs[0] != "C" || fs[4] != json_quote(tid)) {
        ASSERT_TRUE(proxy.read(&m, deadline)) << "no clear for " << tid;
        fs = fields(m);
    }
    EXPECT_EQ(fs[2], "ContextProxy");
    EXPECT_EQ(fs[3], "clear");
    EXPECT_EQ(fs[4], json_quote(tid));

    ASSERT_EQ(client_.call("RunControl", "resume", {json_quote(p), "0", "1"}).error(0), 0);
    ASSERT_TRUE(proxy.send(msg({"E", "ContextProxy", "lock"})));
    ASSERT_TRUE(proxy.send(msg({"E", "ContextProxy", "lock"})));
    ASSERT_TRUE(proxy.command("T1", "RunControl", "getChildren", {json_quote("")}));
    ASSERT_TRUE(proxy.reply("T1", &m));
    client_.events().clear();
    ASSERT_EQ(client_.call("RunControl", "suspend", {json_quote(p)}).error(0), 0);
    ASSERT_TRUE(eventually([&] { return task_state(pid, std::to_string(pid)) == 't'; }));
    client_.call("RunControl", "getChildren", {json_quote(p)});
    for (const Event &x : client_.events())
        EXPECT_NE(x.name, "contextSuspended") << "while locked: " << x.describe();
    ASSERT_TRUE(proxy.send(msg({"E", "ContextProxy", "unlock"})));
    Event e;
    ASSERT_TRUE(wait_for("contextSuspended", p, &e));
    EXPECT_EQ(e.json(0).text, tid);

    // Closing the channel releases the lock it holds.
    ASSERT_TRUE(proxy.send(msg({"E", "ContextProxy", "lock"})));
    ASSERT_TRUE(proxy.command("T2", "RunControl", "getChildren", {json_quote("")}));
    ASSERT_TRUE(proxy.reply("T2", &m));
    proxy.close_socket();
    // The agent learns of the close on its own connection, in its own time: until then the lock
    // still holds the thread, so resume until it runs again.
    ASSERT_TRUE(eventually([&] {
        client_.call("RunControl", "resume", {json_quote(p), "0", "1"});
        return task_state(pid, std::to_string(pid)) != 't';
    }));
    ASSERT_EQ(client_.call("RunControl", "suspend", {json_quote(p)}).error(0), 0);
    ASSERT_TRUE(wait_for("contextSuspended", p, &e));
    client_.call("RunControl", "terminate", {json_quote(p)});
    EXPECT_TRUE(debuggees_.back()->wait_exit(Clock::now() + kWait));
}

} // namespace
} // namespace qrx_test
