// SIGCHLD for programs that run the waitpid watcher in-process (the test programs, the
// benchmarks that drive the context layer themselves): the watcher takes SIGCHLD through a
// signalfd, so it must be blocked in every thread, which block_sigchld does in the first thread
// before any other starts. Children started with fork() get back the mask the program started
// with (a pthread_atfork handler), so debuggees and helpers run as they would under the agent,
// which empties the mask of every child it starts. Children of posix_spawn, popen and system keep
// SIGCHLD blocked: a program that waits for its own children through SIGCHLD (gdb running or
// attaching to an inferior) hangs there, so start such programs with run_child or shell_output.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace qrx_test {

namespace sigchld_detail {
inline sigset_t start_mask;
inline void restore_start_mask() {
    sigprocmask(SIG_SETMASK, &start_mask, nullptr);
}
} // namespace sigchld_detail

// Once per program, before its second thread starts; later calls do nothing.
inline void block_sigchld() {
    static bool done = false;
    if (done)
        return;
    done = true;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigprocmask(SIG_BLOCK, &set, &sigchld_detail::start_mask);
    pthread_atfork(nullptr, nullptr, sigchld_detail::restore_start_mask);
}

} // namespace qrx_test
