// Suspend-resume round trips per second of a spinning debuggee thread (run_ctrl_prog spin 0,
// built with the tests), four ways, in one run and under one CPU placement (below):
//   Protocol      RunControl suspend until contextSuspended, then resume (pipelined with the next
//                 suspend, as the gdbserver client pipelines its continue), against this build's
//                 agent over TCP (the debuggee started attached through Processes);
//   ContextLayer  the context layer in this process: context_stop, the stop through the
//                 waitpid watcher and the dispatch loop, context_continue;
//   RawPtrace     tkill(SIGSTOP), waitpid, PTRACE_CONT;
//   Gdbserver     a minimal RSP client: 0x03 until the stop reply, then continue, against
//                 gdbserver 127.0.0.1:PORT (the resume is "vCont;c").
// Every process the benchmark starts is ended. Run: build/default/bench/suspend_resume_bench.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_port.h"
#include "bench/cpu_placement.h"
#include "framework/asyncreq.h"
#include "framework/context.h"
#include "framework/events.h"
#include "framework/mdep.h"
#include "framework/trace.h"
#include "machine/x86_64/hw_breakpoints.h"
#include "system/linux/linux_context.h"
#include "system/linux/linux_run_ctrl.h"
#include "tests/support/process.h"
#include "tests/support/protocol_client.h"
#include "tests/support/sigchld_block.h"

namespace {

using Clock = std::chrono::steady_clock;

// One CPU placement for every way, chosen in main from the CPUs idle the longest just before the
// run: the benchmark, the agent or gdbserver (and their threads) share `tools`; the spinning
// debuggee runs alone on `debuggee`, so that it never holds a CPU that the stop's path waits for.
// With fewer than three CPUs allowed the debuggee shares the tools' CPUs.
cpu_set_t tools;
cpu_set_t debuggee;

void choose_placement() {
    cpu_set_t all;
    if (sched_getaffinity(0, sizeof(all), &all) != 0)
        return;
    std::vector<int> idlest = qrx_bench::idlest_cpus(all, 3);
    if (idlest.empty()) {
        tools = debuggee = all;
    } else if (idlest.size() < 3) {
        tools = debuggee = qrx_bench::cpu_set_of(idlest);
    } else {
        tools = qrx_bench::cpu_set_of({idlest[0], idlest[1]});
        debuggee = qrx_bench::cpu_set_of({idlest[2]});
    }
    if (!qrx_bench::bind_process(0, tools))
        perror("bind the benchmark");
    printf("CPUs: benchmark, agent and gdbserver on");
    for (int c = 0; c < CPU_SETSIZE; c++) {
        if (CPU_ISSET(c, &tools))
            printf(" %d", c);
    }
    printf("; debuggee on");
    for (int c = 0; c < CPU_SETSIZE; c++) {
        if (CPU_ISSET(c, &debuggee))
            printf(" %d", c);
    }
    printf("\n");
    fflush(stdout);
}

// Moves a started debuggee (every thread) to its CPU.
void place_debuggee(pid_t pid) {
    if (pid <= 0)
        fprintf(stderr, "the debuggee was not found; it is left where it is\n");
    else if (!qrx_bench::bind_process(pid, debuggee))
        perror("bind the debuggee");
}

std::string fixture() {
    return std::string(QRX_BUILD_DIR) + "/tests/fixtures/run_ctrl_prog";
}

// Forks the fixture traced (PTRACE_TRACEME); it dies with the benchmark.
pid_t fork_traced(bool traceme) {
    std::string path = fixture();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        sched_setaffinity(0, sizeof(debuggee), &debuggee);
        if (traceme)
            ptrace(PTRACE_TRACEME, 0, 0, 0);
        execl(path.c_str(), path.c_str(), "spin", "0", nullptr);
        _exit(97);
    }
    return pid;
}

void end_child(pid_t pid) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, __WALL) < 0 && errno == EINTR) {
    }
}

// --- The raw ptrace loop. ---

void BM_RawPtrace(benchmark::State &state) {
    pid_t pid = fork_traced(true);
    int status = 0;
    waitpid(pid, &status, 0);       // the exec stop
    ptrace(PTRACE_CONT, pid, 0, 0); // to the int3 of fixture_stop
    waitpid(pid, &status, 0);
    ptrace(PTRACE_CONT, pid, 0, 0); // spinning
    for (auto _ : state) {
        syscall(SYS_tkill, pid, SIGSTOP);
        waitpid(pid, &status, __WALL);
        ptrace(PTRACE_CONT, pid, 0, 0);
    }
    state.counters["round_trips_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    end_child(pid);
}

// --- The context layer in this process. ---

struct Poll {
    const std::function<bool()> *pred;
    Clock::time_point deadline;
    bool ok;
};

void poll_event(void *arg) {
    auto *p = static_cast<Poll *>(arg);
    if ((*p->pred)()) {
        p->ok = true;
        cancel_event_loop();
    } else if (Clock::now() >= p->deadline) {
        cancel_event_loop();
    } else {
        post_event(poll_event, p);
    }
}

// Runs the dispatch loop until pred holds; false after 10 s.
bool run_until(const std::function<bool()> &pred) {
    if (pred())
        return true;
    Poll p = {&pred, Clock::now() + std::chrono::seconds(10), false};
    post_event(poll_event, &p);
    run_event_loop();
    return p.ok;
}

void attached(int error, DebugContext *prs, void *data) {
    *static_cast<DebugContext **>(data) = error == 0 ? prs : reinterpret_cast<DebugContext *>(1);
}

void BM_ContextLayer(benchmark::State &state) {
    static bool initialized = false;
    if (!initialized) {
        initialized = true;
        ini_mdep();
        ini_trace();
        ini_events_queue();
        ini_asyncreq();
        ini_contexts();
        ini_hw_breakpoints();
        ini_linux_run_ctrl();
    }
    pid_t pid = fork_traced(true);
    DebugContext *prs = nullptr;
    if (context_attach(pid, attached, &prs, CONTEXT_ATTACH_SELF) < 0 ||
        !run_until([&] { return prs != nullptr; }) || prs == reinterpret_cast<DebugContext *>(1)) {
        state.SkipWithError("cannot attach the fixture");
        end_child(pid);
        return;
    }
    DebugContext *t = context_find_from_pid(pid, 1);
    context_lock(prs);
    // To the int3, then spinning.
    context_continue(t);
    run_until([&] { return t->stopped != 0; });
    context_continue(t);
    for (auto _ : state) {
        context_stop(t);
        run_until([&] { return t->stopped != 0; });
        context_continue(t);
    }
    state.counters["round_trips_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    kill(pid, SIGKILL);
    run_until([&] {
        if (t->stopped && !t->exited)
            context_continue(t);
        return prs->exited != 0;
    });
    context_unlock(prs);
    run_until([] { return list_is_empty(&context_root); });
}

// --- The agent over the protocol. ---

void BM_Protocol(benchmark::State &state) {
    qrx_test::IsolatedNetwork net;
    if (!net.ok()) {
        state.SkipWithError(("no private network namespace: " + net.why()).c_str());
        return;
    }
    qrx_test::AgentUnderTest agent;
    qrx_test::ProtocolClient client;
    if (!agent.start({"-l", "0"}) || !client.connect(agent.port())) {
        state.SkipWithError(("agent: " + agent.why()).c_str());
        return;
    }
    using qrx_test::json_quote;
    qrx_test::Reply r =
        client.call("Processes", "start",
                    {json_quote(""), json_quote(fixture()),
                     "[" + json_quote(fixture()) + ",\"spin\",\"0\"]", "null", "true"});
    std::string p = r.json(1)["ID"].text;
    if (r.error(0) != 0 || p.empty()) {
        state.SkipWithError(("start: " + r.describe()).c_str());
        return;
    }
    std::string tid = p + "." + p.substr(1);
    place_debuggee(static_cast<pid_t>(atoi(p.c_str() + 1)));
    qrx_test::Event e;
    client.wait_event("RunControl", "contextSuspended", &e);
    client.call("RunControl", "resume", {json_quote(tid), "0", "1"});
    // Like the gdbserver client below, which sends "vCont;c" and then the interrupt without
    // waiting in between, the resume is not waited for: its reply is read (and checked) after
    // the next suspend went out, so one wake-up per round trip is the peer's own.
    std::string resume_token;
    for (auto _ : state) {
        std::string suspend_token = client.send("RunControl", "suspend", {json_quote(tid)});
        if (!resume_token.empty() && client.reply(resume_token).error(0) != 0) {
            state.SkipWithError("resume failed");
            break;
        }
        if (client.reply(suspend_token).error(0) != 0 ||
            !client.wait_event("RunControl", "contextSuspended", &e)) {
            state.SkipWithError("suspend failed or no contextSuspended");
            break;
        }
        resume_token = client.send("RunControl", "resume", {json_quote(tid), "0", "1"});
        client.events().clear();
    }
    if (!resume_token.empty())
        client.reply(resume_token);
    state.counters["round_trips_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    client.call("RunControl", "terminate", {json_quote(p)});
    client.wait_event("RunControl", "contextRemoved", &e);
    agent.stop();
}

// --- gdbserver with a minimal RSP client. ---

class Rsp {
  public:
    ~Rsp() {
        if (fd_ >= 0)
            close(fd_);
    }
    bool connect_to(int port) {
        for (int i = 0; i < 2000 && fd_ < 0; i++) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) {
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                fd_ = fd;
            } else {
                close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return fd_ >= 0;
    }
    void raw(const std::string &s) {
        if (write(fd_, s.data(), s.size()) < 0)
            perror("rsp write");
    }
    void packet(const std::string &body) {
        unsigned sum = 0;
        for (char c : body)
            sum += static_cast<unsigned char>(c);
        char tail[8];
        snprintf(tail, sizeof(tail), "#%02x", sum & 0xff);
        raw("$" + body + tail);
    }
    // The next packet's body, acknowledging it unless no-ack mode is on.
    std::string reply() {
        for (;;) {
            size_t start = buf_.find('$');
            size_t end = start == std::string::npos ? start : buf_.find('#', start);
            if (end != std::string::npos && end + 2 < buf_.size()) {
                std::string body = buf_.substr(start + 1, end - start - 1);
                buf_.erase(0, end + 3);
                if (!no_ack_)
                    raw("+");
                return body;
            }
            pollfd pfd = {fd_, POLLIN, 0};
            if (poll(&pfd, 1, 10000) <= 0)
                return "";
            char b[4096];
            ssize_t n = read(fd_, b, sizeof(b));
            if (n <= 0)
                return "";
            buf_.append(b, static_cast<size_t>(n));
        }
    }
    std::string call(const std::string &body) {
        packet(body);
        return reply();
    }
    bool no_ack_ = false;

  private:
    int fd_ = -1;
    std::string buf_;
};

// The process gdbserver started (its only child), 0 when it cannot be found.
pid_t gdbserver_child(pid_t server) {
    std::string path =
        "/proc/" + std::to_string(server) + "/task/" + std::to_string(server) + "/children";
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return 0;
    int child = 0;
    if (fscanf(f, "%d", &child) != 1)
        child = 0;
    fclose(f);
    return static_cast<pid_t>(child);
}

void BM_Gdbserver(benchmark::State &state) {
    qrx_test::IsolatedNetwork net;
    if (!net.ok()) {
        state.SkipWithError(("no private network namespace: " + net.why()).c_str());
        return;
    }
    int port = qrx_bench::free_loopback_port();
    qrx_test::ChildProcess server;
    qrx_test::ChildOptions opt;
    opt.input_pipe = false;
    if (!server.start("/usr/bin/gdbserver",
                      {"gdbserver", "127.0.0.1:" + std::to_string(port), fixture(), "spin", "0"},
                      opt)) {
        state.SkipWithError("cannot start gdbserver");
        return;
    }
    Rsp rsp;
    if (!rsp.connect_to(port)) {
        state.SkipWithError("cannot connect to gdbserver");
        return;
    }
    rsp.raw("+");
    rsp.call("QStartNoAckMode");
    rsp.no_ack_ = true;
    rsp.call("?");
    place_debuggee(gdbserver_child(server.pid()));
    // This gdbserver resumes on "vCont;c" (a bare "c" after the start is left unanswered).
    rsp.call("vCont;c"); // stops at the int3 of fixture_stop
    rsp.packet("vCont;c");
    for (auto _ : state) {
        rsp.raw("\x03");
        std::string stop = rsp.reply();
        if (stop.empty() || (stop[0] != 'T' && stop[0] != 'S')) {
            state.SkipWithError(("stop reply: " + stop).c_str());
            break;
        }
        rsp.packet("vCont;c");
    }
    state.counters["round_trips_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    rsp.raw("\x03");
    rsp.reply();
    rsp.packet("k");
    server.wait_exit(Clock::now() + std::chrono::seconds(5));
    server.kill_now();
}

} // namespace

BENCHMARK(BM_Protocol)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ContextLayer)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawPtrace)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Gdbserver)->UseRealTime()->MinTime(2.0);

int main(int argc, char **argv) {
    qrx_test::block_sigchld();
    choose_placement();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
