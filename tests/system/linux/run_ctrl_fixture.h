// The run_ctrl_prog debuggee (tests/fixtures/run_ctrl_prog.c, built -O0 -no-pie) for the
// run-control, hardware-breakpoint and frame-crawler tests: launching it traced, its symbols
// (from nm), running gdb on it as an oracle, and driving its threads with the layer's own
// resume functions.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "machine/x86_64/hw_breakpoints.h"
#include "system/linux/linux_context.h"
#include "system/linux/linux_run_ctrl.h"
#include "system/linux/linux_test_support.h"
#include "tests/support/process.h"

namespace rcfix {

inline std::string fixture_path() {
    return std::string(QRX_BUILD_DIR) + "/tests/fixtures/run_ctrl_prog";
}

// Output of a command (stderr too), or "" when it cannot be run. gdb among them: not through
// popen, see sigchld_block.h.
inline std::string command_output(const std::string &cmd) {
    return qrx_test::shell_output(cmd + " 2>&1");
}

// The fixture's symbols by name (nm).
inline const std::map<std::string, uint64_t> &symbols() {
    static std::map<std::string, uint64_t> syms;
    if (syms.empty()) {
        std::string out = command_output("nm " + fixture_path());
        size_t pos = 0;
        while (pos < out.size()) {
            size_t end = out.find('\n', pos);
            if (end == std::string::npos)
                end = out.size();
            std::string line = out.substr(pos, end - pos);
            pos = end + 1;
            unsigned long long addr = 0;
            char type = 0;
            char name[256];
            if (sscanf(line.c_str(), "%llx %c %255s", &addr, &type, name) == 3)
                syms[name] = addr;
        }
    }
    return syms;
}

inline uint64_t sym(const char *name) {
    auto it = symbols().find(name);
    EXPECT_NE(it, symbols().end()) << "no symbol " << name << " in " << fixture_path();
    return it == symbols().end() ? 0 : it->second;
}

// gdb in batch mode on the fixture with these arguments and commands; its output.
inline std::string run_gdb(const std::vector<std::string> &args,
                           const std::vector<std::string> &commands) {
    std::string script = "/tmp/qrx_gdb_" + std::to_string(getpid()) + ".gdb";
    FILE *f = fopen(script.c_str(), "w");
    if (f == nullptr)
        return "";
    fputs("set pagination off\nset confirm off\nset startup-with-shell off\n", f);
    for (const std::string &c : commands)
        fprintf(f, "%s\n", c.c_str());
    fputs("kill\nquit\n", f);
    fclose(f);
    std::string cmd = "timeout 60 gdb -nx -batch -x " + script + " --args " + fixture_path();
    for (const std::string &a : args)
        cmd += " " + a;
    std::string out = command_output(cmd + " </dev/null");
    unlink(script.c_str());
    return out;
}

// The hexadecimal numbers gdb printed after "<tag> " at the start of a line, in order.
inline std::vector<uint64_t> tagged_values(const std::string &out, const std::string &tag) {
    std::vector<uint64_t> v;
    size_t pos = 0;
    std::string key = tag + " ";
    while ((pos = out.find(key, pos)) != std::string::npos) {
        if (pos == 0 || out[pos - 1] == '\n')
            v.push_back(strtoull(out.c_str() + pos + key.size(), nullptr, 16));
        pos += key.size();
    }
    return v;
}

// argv of the child, prepared before fork (the child only execs).
struct LaunchArgs {
    std::string path;
    std::vector<std::string> args;
    std::vector<char *> argv;
};

inline void exec_traced(void *arg) {
    auto *la = static_cast<LaunchArgs *>(arg);
    if (ptrace(PTRACE_TRACEME, 0, 0, 0) != 0)
        _exit(98);
    execv(la->path.c_str(), la->argv.data());
    _exit(97);
}

// Base of the tests on the fixture: launch, and drive the threads with context_continue.
class RunCtrlFixtureTest : public lxtest::LinuxTest {
  protected:
    void SetUp() override {
        lxtest::LinuxTest::SetUp();
        lxtest::set_auto_resume(false);
        // The fixture's TearDown empties the layer's hooks: register ours for every test.
        ini_hw_breakpoints();
        ini_linux_run_ctrl();
    }

    // Threads stop at their exit event too: everything left is killed and driven to its end
    // before the base fixture checks that no context is left.
    void TearDown() override {
        for (pid_t pid : children())
            kill(pid, SIGKILL);
        for (DebugContext *ctx : locked_)
            context_unlock(ctx);
        locked_.clear();
        lxtest::run_until(
            [] {
                bool live = false;
                for (LINK *l = context_root.next; l != &context_root; l = l->next) {
                    DebugContext *ctx = ctxl2ctxp(l);
                    if (ctx->exited)
                        continue;
                    live = true;
                    if (ctx->parent != nullptr && ctx->stopped)
                        context_continue(ctx);
                }
                return !live;
            },
            10000);
        lxtest::LinuxTest::TearDown();
    }

    // Runs the process's threads (continuing every stop) until the process has exited; its exit
    // status as the waitpid watcher saw it, or -1 at the deadline.
    int run_to_exit(DebugContext *prs) {
        int pid = linux_ext(prs)->pid;
        if (!drive(
                prs, [](DebugContext *) { return false; }, [&] { return prs->exited != 0; }))
            return -1;
        return lxtest::exit_status(pid);
    }

    // Starts the fixture traced with these arguments; the process context at its exec stop.
    DebugContext *launch(const std::vector<std::string> &args) {
        if (access(fixture_path().c_str(), X_OK) != 0) {
            ADD_FAILURE() << "fixture missing: " << fixture_path();
            return nullptr;
        }
        launch_args_.path = fixture_path();
        launch_args_.args = args;
        launch_args_.argv.clear();
        launch_args_.argv.push_back(launch_args_.path.data());
        for (std::string &a : launch_args_.args)
            launch_args_.argv.push_back(a.data());
        launch_args_.argv.push_back(nullptr);
        pid_t pid = lxtest::fork_child(exec_traced, &launch_args_);
        if (pid <= 0)
            return nullptr;
        return keep(lxtest::attach(pid, CONTEXT_ATTACH_SELF));
    }

    // Holds a reference until TearDown, so the test may look at a context after its exit.
    DebugContext *keep(DebugContext *ctx) {
        if (ctx != nullptr) {
            context_lock(ctx);
            locked_.push_back(ctx);
        }
        return ctx;
    }

    static DebugContext *main_thread(DebugContext *prs) {
        for (LINK *l = prs->children.next; l != &prs->children; l = l->next) {
            DebugContext *t = cldl2ctxp(l);
            if (linux_ext(t)->pid == linux_ext(prs)->pid)
                return t;
        }
        return nullptr;
    }

    static std::vector<DebugContext *> live_threads(DebugContext *prs) {
        std::vector<DebugContext *> v;
        for (LINK *l = prs->children.next; l != &prs->children; l = l->next) {
            if (!cldl2ctxp(l)->exited)
                v.push_back(cldl2ctxp(l));
        }
        return v;
    }

    static uint64_t pc_of(DebugContext *ctx) {
        uint64_t pc = 0;
        get_PC(ctx, &pc);
        return pc;
    }

    // Stopped at the int3 of fixture_stop.
    static bool at_fixture_stop(DebugContext *ctx) {
        uint64_t stop = sym("fixture_stop");
        uint64_t pc = ctx->stopped ? pc_of(ctx) : 0;
        return ctx->stopped && ctx->signal == SIGTRAP && pc > stop && pc < stop + 16;
    }

    // Continues every stopped thread of prs that hold does not keep, until done holds.
    bool drive(DebugContext *prs, const std::function<bool(DebugContext *)> &hold,
               const std::function<bool()> &done, unsigned timeout_ms = 20000) {
        return lxtest::run_until(
            [&] {
                if (done())
                    return true;
                for (DebugContext *t : live_threads(prs)) {
                    if (t->stopped && !hold(t)) {
                        EXPECT_EQ(context_continue(t), 0) << t->id << ": " << errno_to_str(errno);
                    }
                }
                return done();
            },
            timeout_ms);
    }

    // Runs the main thread (and any other) to the int3 of fixture_stop; the thread stopped there.
    DebugContext *run_to_fixture_stop(DebugContext *prs) {
        DebugContext *held = nullptr;
        bool ok = drive(
            prs,
            [&](DebugContext *t) {
                if (held == nullptr && at_fixture_stop(t))
                    held = t;
                return t == held;
            },
            [&] { return held != nullptr; });
        EXPECT_TRUE(ok) << "the debuggee did not reach fixture_stop";
        return keep(held);
    }

    // launch and run_to_fixture_stop: the thread at the int3 (prs gets the process), or NULL
    // after a failure has been recorded.
    DebugContext *start_stopped(const std::vector<std::string> &args, DebugContext **prs) {
        *prs = launch(args);
        return *prs != nullptr ? run_to_fixture_stop(*prs) : nullptr;
    }

    LaunchArgs launch_args_;
    std::vector<DebugContext *> locked_;
};

} // namespace rcfix
