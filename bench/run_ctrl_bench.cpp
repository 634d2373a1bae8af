// Run control of the Linux context layer on the run_ctrl_prog fixture (built with the tests, in
// <build>/tests/fixtures): single steps per second, and suspend-resume round trips per second
// of a spinning thread. Each round trip is a resume request, a tkill(SIGSTOP) and the stop
// reported through the waitpid watcher and the dispatch loop. Run it also on one CPU
// (`taskset -c 3 run_ctrl_bench`): there the spinning debuggee takes its fair share of the
// processor, and agent_cpu_us + debuggee_cpu_us should account for the wall time.
#include <benchmark/benchmark.h>
#include <libgen.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "framework/asyncreq.h"
#include "framework/context.h"
#include "framework/events.h"
#include "framework/mdep.h"
#include "framework/trace.h"
#include "machine/x86_64/hw_breakpoints.h"
#include "system/linux/linux_context.h"
#include "system/linux/linux_run_ctrl.h"
#include "tests/support/sigchld_block.h"

namespace {

// The loop sleeps until a context event (or the attach callback) may have made the awaited
// condition true: a benchmark that polled would time its own spinning, and on one CPU it would
// take the processor from the waitpid worker and the debuggee whose events it waits for.
const std::function<bool()> *awaited = nullptr;
bool awaited_met = false;

void check_awaited() {
    if (awaited != nullptr && !awaited_met && (*awaited)()) {
        awaited_met = true;
        cancel_event_loop();
    }
}

void context_event(DebugContext *, void *) {
    check_awaited();
}

const ContextEventListener bench_listener = {
    .context_created = nullptr,
    .context_exited = context_event,
    .context_stopped = context_event,
    .context_started = nullptr,
    .context_changed = nullptr,
    .context_disposed = nullptr,
};

void wait_expired(void *) {
    cancel_event_loop();
}

constexpr unsigned long WAIT_TIMEOUT_US = 10ul * 1000000;

// Runs the dispatch loop until pred holds; false after 10 s.
bool run_until(const std::function<bool()> &pred) {
    if (pred())
        return true;
    awaited = &pred;
    awaited_met = false;
    post_event_with_delay(wait_expired, nullptr, WAIT_TIMEOUT_US);
    run_event_loop();
    cancel_event(wait_expired, nullptr, 0);
    awaited = nullptr;
    return awaited_met || pred();
}

std::string fixture_path() {
    char exe[PATH_MAX] = {};
    if (readlink("/proc/self/exe", exe, sizeof(exe) - 1) <= 0)
        return "";
    return std::string(dirname(exe)) + "/../tests/fixtures/run_ctrl_prog";
}

struct Debuggee {
    DebugContext *prs = nullptr;
    DebugContext *main = nullptr;
    pid_t pid = -1;
    bool attach_done = false;
};

void attached(int error, DebugContext *prs, void *data) {
    auto *d = static_cast<Debuggee *>(data);
    d->attach_done = true;
    d->prs = error == 0 ? prs : nullptr;
    check_awaited();
}

void setup_once() {
    static bool done = false;
    if (done)
        return;
    done = true;
    qrx_test::block_sigchld();
    ini_mdep();
    ini_trace();
    ini_events_queue();
    ini_asyncreq();
    ini_contexts();
    ini_hw_breakpoints();
    ini_linux_run_ctrl();
    add_context_event_listener(&bench_listener, nullptr);
}

// The fixture spinning in its main thread, stopped at its int3; main NULL on failure.
Debuggee start_spinner() {
    setup_once();
    Debuggee d;
    std::string path = fixture_path();
    const char *argv[] = {path.c_str(), "spin", "0", nullptr};
    d.pid = fork();
    if (d.pid == 0) {
        context_attach_self();
        execv(argv[0], const_cast<char **>(argv));
        _exit(97);
    }
    if (d.pid < 0 || context_attach(d.pid, attached, &d, CONTEXT_ATTACH_SELF) < 0)
        return d;
    if (!run_until([&] { return d.attach_done; }) || d.prs == nullptr)
        return d;
    DebugContext *t = cldl2ctxp(d.prs->children.next);
    // Run to the int3 stop (the exec stop came first).
    context_continue(t);
    if (run_until([&] { return t->stopped && t->signal == SIGTRAP; }))
        d.main = t;
    return d;
}

void finish(Debuggee &d) {
    if (d.pid > 0) {
        kill(d.pid, SIGKILL);
        if (d.prs != nullptr) {
            run_until([&] {
                DebugContext *t = d.main;
                if (t != nullptr && t->stopped && !t->exited)
                    context_continue(t);
                return d.prs->exited != 0;
            });
        }
        waitpid(d.pid, nullptr, __WALL | WNOHANG);
    }
}

// CPU seconds (user and system) used so far by this process, all threads.
double self_cpu_seconds() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds used so far by process pid (all its threads), from /proc; -1 when unreadable.
double proc_cpu_seconds(pid_t pid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    FILE *f = fopen(path, "r");
    if (f == nullptr)
        return -1;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = 0;
    // The fields after the command name, which is in parentheses and may hold spaces.
    const char *p = strrchr(buf, ')');
    unsigned long utime = 0, stime = 0;
    if (p == nullptr ||
        sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) {
        return -1;
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Repeats op on a spinning fixture thread; counter names the rate reported. Beside the rate:
// the CPU time per operation of this process (dispatch thread and workers) and of the debuggee.
// On one CPU the wall time per operation should be about their sum: anything beyond it is time
// in which nobody ran, a wait on a timer rather than on the event.
void run_rate(benchmark::State &state, const char *counter,
              const std::function<bool(DebugContext *)> &op) {
    Debuggee d = start_spinner();
    if (d.main == nullptr) {
        state.SkipWithError("cannot start the fixture (build the tests first)");
        finish(d);
        return;
    }
    double self_start = self_cpu_seconds();
    double debuggee_start = proc_cpu_seconds(d.pid);
    for (auto _ : state) {
        if (!op(d.main) || !run_until([&] { return d.main->stopped != 0; })) {
            state.SkipWithError("the thread did not stop again");
            break;
        }
    }
    const double ops = static_cast<double>(state.iterations());
    state.counters[counter] = benchmark::Counter(ops, benchmark::Counter::kIsRate);
    double debuggee_end = proc_cpu_seconds(d.pid);
    if (ops > 0) {
        state.counters["agent_cpu_us"] = (self_cpu_seconds() - self_start) / ops * 1e6;
        if (debuggee_start >= 0 && debuggee_end >= 0)
            state.counters["debuggee_cpu_us"] = (debuggee_end - debuggee_start) / ops * 1e6;
    }
    finish(d);
}

void BM_SingleStep(benchmark::State &state) {
    run_rate(state, "steps/s", [](DebugContext *t) { return context_single_step(t) == 0; });
}
BENCHMARK(BM_SingleStep)->UseRealTime();

void BM_SuspendResume(benchmark::State &state) {
    run_rate(state, "round trips/s",
             [](DebugContext *t) { return context_continue(t) == 0 && context_stop(t) == 0; });
}
BENCHMARK(BM_SuspendResume)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
