// Run control of the Linux context layer on the run_ctrl_prog fixture (built with the tests, in
// <build>/tests/fixtures): single steps per second, and suspend-resume round trips per second
// of a spinning thread. Each round trip is a resume request, a tkill(SIGSTOP) and the stop
// reported through the waitpid watcher and the dispatch loop.
#include <benchmark/benchmark.h>
#include <libgen.h>
#include <signal.h>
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

namespace {

struct Poll {
    const std::function<bool()> *pred;
    std::chrono::steady_clock::time_point deadline;
    bool ok;
};

void poll_event(void *arg) {
    auto *p = static_cast<Poll *>(arg);
    if ((*p->pred)()) {
        p->ok = true;
        cancel_event_loop();
    } else if (std::chrono::steady_clock::now() >= p->deadline) {
        cancel_event_loop();
    } else {
        post_event(poll_event, p);
    }
}

// Runs the dispatch loop until pred holds; false after 10 s.
bool run_until(const std::function<bool()> &pred) {
    if (pred())
        return true;
    Poll p = {&pred, std::chrono::steady_clock::now() + std::chrono::seconds(10), false};
    post_event(poll_event, &p);
    run_event_loop();
    return p.ok;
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
}

void setup_once() {
    static bool done = false;
    if (done)
        return;
    done = true;
    ini_mdep();
    ini_trace();
    ini_events_queue();
    ini_asyncreq();
    ini_contexts();
    ini_hw_breakpoints();
    ini_linux_run_ctrl();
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

// Repeats op on a spinning fixture thread; counter names the rate reported.
void run_rate(benchmark::State &state, const char *counter,
              const std::function<bool(DebugContext *)> &op) {
    Debuggee d = start_spinner();
    if (d.main == nullptr) {
        state.SkipWithError("cannot start the fixture (build the tests first)");
        finish(d);
        return;
    }
    for (auto _ : state) {
        if (!op(d.main) || !run_until([&] { return d.main->stopped != 0; })) {
            state.SkipWithError("the thread did not stop again");
            break;
        }
    }
    state.counters[counter] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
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
