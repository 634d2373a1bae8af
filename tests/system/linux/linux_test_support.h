// Shared fixture of the Linux context layer tests: real child processes (forked, or this test
// program re-executed as a scripted debuggee), the dispatch loop with deadlines, a record of
// context events, and a small resume standing in for run control. Every child is killed and
// reaped, and every context has exited and been disposed, at the end of each test.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/context.h"
#include "framework/cpudefs.h"
#include "system/linux/linux_context.h"

namespace lxtest {

// One context event as the recording listener saw it.
struct Event {
    char kind; // 'C' created, 'X' exited, 'S' stopped, 'R' started, 'H' changed, 'D' disposed
    std::string id;
    int signal;          // of a stop
    int event_code;      // of a stop
    std::string name;    // the thread's kernel name, "" when none
    std::string info;    // its "AdditionalInfo" JSON, "" when none
    std::string creator; // ID of the creator, "" when none
};

// Every context event since the test began.
extern std::vector<Event> events;
// The kinds recorded for one context, in order ("CSRSRX").
std::string kinds_of(const std::string &id);

// Scripted debuggee modes of this test program (spawn_debuggee), chosen by arguments:
//   exit N             exits with status N
//   threads N          creates N threads one after another, each named "qrx-w<i>" and joined
//   sleepers N         N threads and the main thread wait forever (for attaching)
//   fork N | vfork N   forks (vforks) a child that exits with N, reaps it and exits with 0 when
//                      the child's status was N, else 1
//   exec N             executes this program again as "exit N"
//   thread-exec N      a second thread executes this program as "exit N" while another waits
//   signal             raises SIGUSR1 (handled) and SIGSTOP; exits 0 if the handler ran, else 9
//   leader-exit        the main thread ends alone while a second thread waits forever
// Children die with the test's main thread (PR_SET_PDEATHSIG), so none outlives a crash.
pid_t spawn_debuggee(const std::vector<std::string> &args, bool traceme);
// Forks a child that runs body(arg) (async-signal-safe calls only); body must not return.
pid_t fork_child(void (*body)(void *), void *arg);

// context_attach and the loop until its callback: the process context, or NULL with the
// callback's error (or context_attach's errno) in *error.
DebugContext *attach(pid_t pid, int mode, int *error = nullptr);
// Runs the dispatch loop until pred holds (checked every millisecond); false at the deadline.
bool run_until(const std::function<bool()> &pred, unsigned timeout_ms = 20000);
// Runs the events that are ready now (posted disposals included).
void run_ready();

// The live thread (or process) context of a task, or NULL.
DebugContext *thread(pid_t tid);
DebugContext *process(pid_t pid);
// Continues a stopped thread the way run control would: delivers the first pending signal that
// is not in dont_pass_signals (none after a ptrace event stop), writes back its registers and
// re-arms its wait.
void resume(DebugContext *ctx);
// Stopped threads are resumed from a posted event (the default at the start of each test), or
// left stopped.
void set_auto_resume(bool on);
// Called for every stopped event before the thread is resumed (reset at the start of each test).
extern std::function<void(DebugContext *)> on_stop;

// The row of a register in a thread's table.
RegisterDefinition *reg(DebugContext *ctx, const char *name);
// The exit code (or 128 + signal) that the waitpid watcher reported for the task, running the
// loop until it is known; -1 at the deadline.
int exit_status(pid_t pid);
// How many exits (or waitpid errors) the watcher has reported for the task.
int exit_reports(pid_t pid);
// The path of this test program.
const char *self_exe();

class LinuxTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Killed and reaped by TearDown (spawn_debuggee and fork_child add to it).
    std::vector<pid_t> &children();
};

} // namespace lxtest
