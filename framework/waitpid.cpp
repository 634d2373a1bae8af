// The waitpid watcher.
//
// A stop of a debuggee costs one wake-up: the dispatch thread's. SIGCHLD is blocked in every
// thread, so it stays pending and turns a signalfd readable; the event loop watches that
// descriptor and the round below reaps with WNOHANG on the dispatch thread. (A worker blocked in
// waitpid(pid) per task would wake, post the status through the loop's wake-up counter, and be
// woken again for the next wait: three wake-ups per stop.)
//
// Invariants:
//  1. An entry exists for every added pid until its exit (or waitpid error) has been notified, or
//     until a notification of its stop ends detached. Its state: Armed (waiting), Ready (the
//     status was taken at registration and waits in ready_queue for its posted delivery) or
//     Notifying (the listeners run for it). At most one notification runs at a time.
//  2. SIGCHLD coalesces: one pending signal may stand for any number of statuses. A round reads
//     the signal first and then reaps until no armed task has a status, so a status that comes
//     after the read raises the signal again and another round follows.
//  3. Only armed pids are reaped (waitpid(pid), never waitpid(-1)). A round peeks with WNOWAIT at
//     the first task that has a status; when that task is no armed pid (a child the program
//     waits for itself, a clone whose registration is still to come, a pid being notified) it
//     would be peeked first again and again, so the round polls every armed pid once instead and
//     ends, and unclaimed is set.
//  4. While unclaimed is set, a status may wait whose SIGCHLD was already read: every pid that
//     becomes armed is polled once at that moment. A registration always polls (it also finds a
//     status that came before it, or ECHILD). unclaimed is cleared when a peek finds no status
//     at all.
//  5. Results reach listeners only from the loop's events (the signalfd's handler, the posted
//     delivery of Ready entries), never from inside add_waitpid_process; one event handles a
//     bounded number of statuses and posts the rest, so a task that stops again at once cannot
//     keep the loop from its other events.
//  6. parked holds the pids whose last notification was a stop that ended detached, until they
//     are added or re-armed. A re-arm of a parked pid while unclaimed is clear skips the poll:
//     the stop was reaped, and any status after it raises SIGCHLD (the pid is still traced, as
//     the caller of rearm_waitpid_process vouches). That SIGCHLD is either still pending, and
//     the round it causes finds the pid armed, or a round read it while the pid was not armed;
//     that round's peek found the status (it stays until reaped), so unclaimed is set.
#include "framework/waitpid.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "framework/errors.h"
#include "framework/events.h"
#include "framework/trace.h"

namespace {

struct ListenerEntry {
    WaitpidListener listener;
    void *client_data;
};

enum WaitState { WaitArmed, WaitReady, WaitNotifying };

struct WaitEntry {
    WaitState state;
    // A Ready entry's result, as waitpid gave it.
    int rval;
    int status;
    int error;
};

// Statuses handled by one event before the rest is posted (invariant 5).
constexpr int ROUND_BUDGET = 64;

ListenerEntry listeners[WAITPID_MAX_LISTENERS];
int listener_cnt = 0;
// Set by detach_waitpid_process during a notification; cleared before each one.
int detach_requested = 0;

// Pointers, so that no global object has a destructor.
std::unordered_map<int, WaitEntry> *entries = nullptr;
std::deque<int> *ready_queue = nullptr;
std::unordered_set<int> *parked = nullptr;
bool ready_posted = false;
bool round_posted = false;
bool unclaimed = false;

bool started = false;
int sigchld_fd = -1;
EventWatch sigchld_watch;

void deliver_ready(void *);

void post_ready() {
    if (ready_posted || ready_queue->empty())
        return;
    ready_posted = true;
    post_event(deliver_ready, nullptr);
}

pid_t reap(int pid, int *status, int *err) {
    pid_t r;
    do {
        *status = 0;
        r = waitpid(pid, status, WNOHANG | __WALL);
    } while (r < 0 && errno == EINTR);
    *err = r < 0 ? errno : 0;
    return r;
}

void notify(int pid, int rval, int raw_status, int err) {
    // Bit operations on the status are done unsigned: a ptrace event lands in bits 16 and up.
    unsigned status = static_cast<unsigned>(raw_status);
    int exited = 0;
    int exit_code = 0;
    int signal = 0;
    int event_code = 0;
    int syscall = 0;

    print_trace(LOG_WAITPID, "waitpid: pid %d status %#x, error %d", pid, status, err);
    if (rval == -1) {
        print_trace(err == ECHILD ? LOG_WAITPID : LOG_ALWAYS, "waitpid error (pid %d): %d %s", pid,
                    err, strerror(err));
        exited = 1;
        exit_code = err;
    } else if ((status & 0x7F) == 0) {
        exited = 1;
        exit_code = static_cast<int>((status >> 8) & 0xFF);
        print_trace(LOG_WAITPID, "waitpid: pid %d exited, exit code %d", pid, exit_code);
    } else if ((status & 0x7F) != 0x7F) {
        exited = 1;
        signal = static_cast<int>(status & 0x7F);
        print_trace(LOG_WAITPID, "waitpid: pid %d terminated, signal %d", pid, signal);
    } else if ((status & 0xFF) == 0x7F) {
        signal = static_cast<int>((status >> 8) & 0x7F);
        syscall = static_cast<int>((status >> 15) & 1);
        event_code = static_cast<int>(status >> 16);
        print_trace(LOG_WAITPID, "waitpid: pid %d suspended, signal %d, event code %d", pid, signal,
                    event_code);
    } else {
        print_trace(LOG_ALWAYS, "unexpected status (0x%x) from waitpid (pid %d)", status, pid);
        exited = 1;
    }

    entries->find(pid)->second.state = WaitNotifying;
    detach_requested = 0;
    for (int i = 0; i < listener_cnt; i++) {
        listeners[i].listener(pid, exited, exit_code, signal, event_code, syscall,
                              listeners[i].client_data);
    }

    auto it = entries->find(pid);
    bool readded = it->second.state != WaitNotifying;
    if (!readded && !exited && !detach_requested) {
        it->second.state = WaitArmed;
        if (unclaimed) {
            int st = 0, e = 0;
            pid_t r = reap(pid, &st, &e);
            if (r != 0) {
                // The wait goes on: the status is handed over like one found at registration.
                it->second = {WaitReady, r, st, e};
                ready_queue->push_back(pid);
                post_ready();
            }
        }
    } else if (!readded) {
        if (!exited) {
            print_trace(LOG_WAITPID, "waitpid: pid %d detached", pid);
            parked->insert(pid);
        }
        entries->erase(it);
    }
    detach_requested = 0;
}

// Statuses taken at registration (or at a re-arm while unclaimed), in the order they were taken.
void deliver_ready(void *) {
    ready_posted = false;
    for (int n = 0; n < ROUND_BUDGET && !ready_queue->empty(); n++) {
        int pid = ready_queue->front();
        ready_queue->pop_front();
        auto it = entries->find(pid);
        if (it == entries->end() || it->second.state != WaitReady)
            continue;
        WaitEntry e = it->second;
        notify(pid, e.rval, e.status, e.error);
    }
    post_ready();
}

// A waitpid result for an armed pid: 0 when it had none.
bool take_status(int pid) {
    int st = 0, err = 0;
    pid_t r = reap(pid, &st, &err);
    if (r == 0)
        return false;
    notify(pid, r, st, err);
    return true;
}

// Invariant 3: the first task with a status is not ours to reap; every armed pid once.
void poll_armed() {
    unclaimed = true;
    std::vector<int> armed;
    armed.reserve(entries->size());
    for (const auto &kv : *entries) {
        if (kv.second.state == WaitArmed)
            armed.push_back(kv.first);
    }
    for (int pid : armed) {
        auto it = entries->find(pid);
        if (it != entries->end() && it->second.state == WaitArmed)
            take_status(pid);
    }
}

void sigchld_round(void *);

// Reaps until no task has a status, or posts the rest once the budget is spent.
void reap_round() {
    for (int n = 0; n < ROUND_BUDGET; n++) {
        siginfo_t si;
        memset(&si, 0, sizeof(si));
        int r = waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT | __WALL);
        if (r < 0 && errno == EINTR) {
            n--;
            continue;
        }
        if (r < 0 && errno != ECHILD) {
            // Cannot tell which task has a status: ask each armed pid instead.
            print_trace(LOG_ALWAYS, "waitid: %d %s", errno, strerror(errno));
            poll_armed();
            return;
        }
        if (r < 0 || si.si_pid == 0) {
            unclaimed = false;
            return;
        }
        auto it = entries->find(si.si_pid);
        if (it == entries->end() || it->second.state != WaitArmed || !take_status(si.si_pid)) {
            poll_armed();
            return;
        }
    }
    if (!round_posted) {
        round_posted = true;
        post_event(sigchld_round, nullptr);
    }
}

void sigchld_round(void *) {
    round_posted = false;
    reap_round();
}

// While a single pid is armed (one traced thread, stepped), a fresh SIGCHLD most likely stands
// for its status: asking that pid first saves the peek that would name it. The round that
// follows still peeks until no armed task has a status (invariant 2).
void reap_lone_armed() {
    if (entries->size() != 1 || entries->begin()->second.state != WaitArmed)
        return;
    take_status(entries->begin()->first);
}

// The signalfd is readable: take the pending SIGCHLD (one read holds every pending one: only
// SIGCHLD is in its set and standard signals coalesce), then reap.
void sigchld_ready(void *) {
    signalfd_siginfo buf[4];
    for (;;) {
        ssize_t n = read(sigchld_fd, buf, sizeof(buf));
        if (n == static_cast<ssize_t>(sizeof(buf)))
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            print_trace(LOG_ALWAYS, "Cannot read SIGCHLD from its signalfd: %s", strerror(errno));
        break;
    }
    reap_lone_armed();
    reap_round();
}

// A thread whose SIGCHLD is not blocked, or 0 when every thread blocks it.
int thread_taking_sigchld() {
    sigset_t cur;
    if (pthread_sigmask(SIG_BLOCK, nullptr, &cur) != 0 || !sigismember(&cur, SIGCHLD))
        return static_cast<int>(gettid());
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return 0;
    int found = 0;
    while (found == 0) {
        dirent *d = readdir(dir);
        if (d == nullptr)
            break;
        int tid = atoi(d->d_name);
        if (tid <= 0)
            continue;
        char path[64];
        snprintf(path, sizeof(path), "/proc/self/task/%d/status", tid);
        FILE *f = fopen(path, "re");
        if (f == nullptr)
            continue; // the thread has ended
        char line[256];
        while (fgets(line, sizeof(line), f) != nullptr) {
            if (strncmp(line, "SigBlk:", 7) != 0)
                continue;
            unsigned long long mask = strtoull(line + 7, nullptr, 16);
            if ((mask & (1ULL << (SIGCHLD - 1))) == 0)
                found = tid;
            break;
        }
        fclose(f);
    }
    closedir(dir);
    return found;
}

// quiet: an attempt at start-up (a listener's registration), which leaves the error to the first
// add_waitpid_process.
int start_watcher(bool quiet) {
    if (started)
        return 0;
    int tid = thread_taking_sigchld();
    if (tid != 0 && quiet)
        return -1;
    if (tid != 0) {
        print_trace(LOG_ALWAYS, "Cannot watch child processes: SIGCHLD is not blocked in thread %d",
                    tid);
        set_fmt_errno(ERR_OTHER,
                      "Cannot watch child processes: SIGCHLD is not blocked in thread %d", tid);
        return -1;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) {
        int err = errno;
        if (!quiet)
            print_trace(LOG_ALWAYS, "Cannot watch child processes: signalfd: %s", strerror(err));
        errno = err;
        return -1;
    }
    if (event_watch_add(&sigchld_watch, fd, sigchld_ready, nullptr) < 0) {
        int err = errno;
        if (!quiet)
            print_trace(LOG_ALWAYS, "Cannot watch child processes: epoll: %s", strerror(err));
        close(fd);
        errno = err;
        return -1;
    }
    sigchld_fd = fd;
    if (entries == nullptr)
        entries = new std::unordered_map<int, WaitEntry>();
    if (ready_queue == nullptr)
        ready_queue = new std::deque<int>();
    if (parked == nullptr)
        parked = new std::unordered_set<int>();
    started = true;
    // A SIGCHLD that came before the watch: the round finds nothing if nothing is waiting.
    if (!round_posted) {
        round_posted = true;
        post_event(sigchld_round, nullptr);
    }
    return 0;
}

// A pid that names one process, and the watcher started: 0, or -1 with errno.
int check_pid(int pid) {
    if (pid <= 0) {
        errno = EINVAL;
        return -1;
    }
    return start_watcher(false);
}

} // namespace

int add_waitpid_listener(WaitpidListener listener, void *client_data) {
    if (listener_cnt >= WAITPID_MAX_LISTENERS) {
        print_trace(LOG_ALWAYS, "add_waitpid_listener: all %d listener slots are taken",
                    WAITPID_MAX_LISTENERS);
        set_errno(ERR_OTHER, "Too many waitpid listeners");
        return -1;
    }
    listeners[listener_cnt].listener = listener;
    listeners[listener_cnt].client_data = client_data;
    listener_cnt++;
    // The signalfd is made with the first listener, at start-up, so that it is one of the
    // descriptors the program holds from the start rather than one that appears with the first
    // child.
    int err = errno;
    start_watcher(true);
    errno = err;
    return 0;
}

int add_waitpid_process(int pid) {
    if (check_pid(pid) < 0)
        return -1;
    print_trace(LOG_WAITPID, "waitpid: add pid %d", pid);
    parked->erase(pid);
    auto res = entries->try_emplace(pid, WaitEntry{WaitArmed, 0, 0, 0});
    WaitEntry &e = res.first->second;
    if (!res.second && e.state != WaitNotifying)
        return 0;
    e.state = WaitArmed;
    int st = 0, err = 0;
    pid_t r = reap(pid, &st, &err);
    if (r != 0) {
        e = {WaitReady, r, st, err};
        ready_queue->push_back(pid);
        post_ready();
    }
    return 0;
}

void detach_waitpid_process() {
    detach_requested = 1;
}

int rearm_waitpid_process(int pid) {
    if (check_pid(pid) < 0)
        return -1;
    // Invariant 6.
    if (unclaimed || parked->erase(pid) == 0)
        return add_waitpid_process(pid);
    print_trace(LOG_WAITPID, "waitpid: re-arm pid %d", pid);
    entries->try_emplace(pid, WaitEntry{WaitArmed, 0, 0, 0});
    return 0;
}
