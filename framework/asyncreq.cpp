// The worker pool that performs blocking system calls for the dispatch thread.
//
// Invariants (all under wtlock):
//  1. Every live worker is in worker_all; worker_count is their number. A worker is in
//     worker_idle (idle_count of them, oldest first) exactly while its req is NULL: it is
//     posting the completion of its last request or waiting on its own condition.
//  2. A request belongs to its worker from hand-over until its done callback is posted; the
//     worker touches it no more after that. A worker becomes idle before it posts the
//     completion, so a done callback that posts its request again finds a worker waiting.
//  3. Workers are created on the dispatch thread only, and leave by posting worker_thread_exit,
//     which joins and frees them there. async_shutdown is NORMAL or PENDING while worker_count
//     is above 0 and STOPPED when it falls to 0.
//  4. The clock request (type -1) occupies its worker for good; it leaves only when a shutdown
//     is pending.
#include "framework/asyncreq.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "framework/errors.h"
#include "framework/link.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/shutdown.h"
#include "framework/trace.h"

namespace {

constexpr int TIMER_REQ = -1;
constexpr int MAX_IDLE_WORKERS = 32;
constexpr long CLOCK_PERIOD_NS = 50 * 1000000L;
// How long a clock that could not get a thread waits before it tries again.
constexpr unsigned long CLOCK_RETRY_US = 1000000;
// Select requests with up to this many descriptors keep their poll set on the worker's stack.
constexpr int SELECT_STACK_FDS = 8;

struct WorkerThread {
    LINK link_all;
    LINK link_idle;
    AsyncReqInfo *req;
    pthread_cond_t cond;
    pthread_t thread;
};

void trigger_async_shutdown(ShutdownInfo *obj);

pthread_mutex_t wtlock = PTHREAD_MUTEX_INITIALIZER;
LINK worker_all = {&worker_all, &worker_all};
LINK worker_idle = {&worker_idle, &worker_idle};
int worker_count = 0;
int idle_count = 0;
// link_active is set when the shutdown module first links the record.
ShutdownInfo async_shutdown = {
    trigger_async_shutdown, nullptr, SHUTDOWN_STATE_STOPPED, {nullptr, nullptr}};
AsyncReqInfo shutdown_req; // its address tells an idle worker to leave
AsyncReqInfo timer_req;
int timer_scheduled = 0;
AsyncReqThreadCreate thread_create = pthread_create;

void lock_pool() {
    check_error_here(pthread_mutex_lock(&wtlock));
}
void unlock_pool() {
    check_error_here(pthread_mutex_unlock(&wtlock));
}

bool shutdown_pending() {
    return async_shutdown.state.load() == SHUTDOWN_STATE_PENDING;
}

// errno of a call that has just failed. Every failing call sets it; a user function that does
// not is reported as a generic failure rather than as success.
int failed_errno() {
    int err = errno;
    return err != 0 ? err : ERR_OTHER;
}

template <typename T> T check_result(AsyncReqInfo *req, T rval) {
    if (rval < 0)
        req->error = failed_errno();
    return rval;
}

void stat_into(AsyncReqInfo *req, int (*call)(const char *, struct stat *)) {
    memset(&req->u.fio.statbuf, 0, sizeof(req->u.fio.statbuf));
    req->u.fio.rval = check_result(req, call(req->u.fio.file_name, &req->u.fio.statbuf));
}

int set_times_by_name(AsyncReqInfo *req) {
    const struct stat *st = &req->u.fio.statbuf;
    struct timespec times[2] = {{st->st_atime, 0}, {st->st_mtime, 0}};
    return utimensat(AT_FDCWD, req->u.fio.file_name, times, 0);
}

// FSetStat (on fio.fd) and SetStat (on fio.file_name). Ownership goes before permissions: chown
// clears the set-user-ID and set-group-ID bits, even for root, so the other order would lose
// them from the requested mode. Each failing step replaces the error: the last one is reported.
void do_set_stat(AsyncReqInfo *req, bool by_fd) {
    int flags = req->u.fio.set_stat_flags;
    const struct stat *st = &req->u.fio.statbuf;
    int fd = req->u.fio.fd;
    const char *name = req->u.fio.file_name;
    auto step = [req](int rval) {
        if (rval < 0)
            req->error = failed_errno();
    };
    if (flags & ASYNC_SET_STAT_SIZE)
        step(by_fd ? ftruncate(fd, st->st_size) : truncate(name, st->st_size));
    if (flags & ASYNC_SET_STAT_UIDGID) {
        step(by_fd ? fchown(fd, st->st_uid, st->st_gid) : chown(name, st->st_uid, st->st_gid));
    }
    if (flags & ASYNC_SET_STAT_PERMISSIONS)
        step(by_fd ? fchmod(fd, st->st_mode) : chmod(name, st->st_mode));
    if (flags & ASYNC_SET_STAT_ACMODTIME)
        step(set_times_by_name(req));
    req->u.fio.rval = req->error != 0 ? -1 : 0;
}

// A heap copy of the stat of path, or NULL when it fails.
struct stat *stat_copy(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0)
        return nullptr;
    struct stat *copy = static_cast<struct stat *>(loc_alloc(sizeof(st)));
    *copy = st;
    return copy;
}

void do_readdir(AsyncReqInfo *req) {
    const char *dir_path = req->u.dio.path;
    size_t dir_len = strlen(dir_path);
    for (int cnt = 0; cnt < req->u.dio.max_files;) {
        errno = 0;
        struct dirent *de = readdir(req->u.dio.dir);
        if (de == nullptr) {
            if (errno != 0) {
                req->error = errno;
            } else {
                req->u.dio.eof = 1;
            }
            return;
        }
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
            continue;
        // The joined path goes to the heap: a worker's stack is small.
        size_t name_len = strlen(de->d_name);
        char *path = static_cast<char *>(loc_alloc(dir_len + name_len + 2));
        snprintf(path, dir_len + name_len + 2, "%s/%s", dir_path, de->d_name);
        DirFileNode *node = req->u.dio.files + cnt++;
        node->path = loc_strdup(de->d_name);
        node->statbuf = stat_copy(path);
        loc_free(path);
    }
}

void do_roots(AsyncReqInfo *req) {
    RootDevNode *node = static_cast<RootDevNode *>(loc_alloc_zero(sizeof(RootDevNode)));
    node->devname = loc_strdup("/");
    node->statbuf = stat_copy("/");
    req->u.root.lst = node;
}

int select_ready_sets(int events, short revents) {
    int ready = 0;
    if ((events & ASYNC_SELECT_READ) && (revents & (POLLIN | POLLHUP | POLLERR))) {
        ready |= ASYNC_SELECT_READ;
    }
    if ((events & ASYNC_SELECT_WRITE) && (revents & (POLLOUT | POLLERR)))
        ready |= ASYNC_SELECT_WRITE;
    if ((events & ASYNC_SELECT_EXCEPT) && (revents & POLLPRI))
        ready |= ASYNC_SELECT_EXCEPT;
    return ready;
}

int select_poll(AsyncReqInfo *req, struct pollfd *pfds) {
    AsyncReqSelectFd *fds = req->u.select.fds;
    int nfds = req->u.select.nfds;
    for (int i = 0; i < nfds; i++) {
        fds[i].revents = 0;
        if (fds[i].fd < 0) {
            errno = EBADF;
            return -1;
        }
        pfds[i].fd = fds[i].fd;
        pfds[i].events = static_cast<short>(((fds[i].events & ASYNC_SELECT_READ) ? POLLIN : 0) |
                                            ((fds[i].events & ASYNC_SELECT_WRITE) ? POLLOUT : 0) |
                                            ((fds[i].events & ASYNC_SELECT_EXCEPT) ? POLLPRI : 0));
        pfds[i].revents = 0;
    }
    const struct timespec *timeout = &req->u.select.timeout;
    if (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= 1000000000) {
        errno = EINVAL;
        return -1;
    }
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout->tv_sec;
    deadline.tv_nsec += timeout->tv_nsec;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000;
    }
    struct timespec left = *timeout;
    for (;;) {
        int r = ppoll(pfds, static_cast<nfds_t>(nfds), &left, nullptr);
        if (r <= 0)
            return r;
        int count = 0;
        for (int i = 0; i < nfds; i++) {
            if (pfds[i].revents & POLLNVAL) {
                errno = EBADF;
                return -1;
            }
            int ready = select_ready_sets(fds[i].events, pfds[i].revents);
            fds[i].revents = ready;
            count += __builtin_popcount(static_cast<unsigned>(ready));
        }
        if (count > 0)
            return count;
        // Only conditions that select does not report (a hang-up on a descriptor watched for
        // exceptions alone): stop watching those and wait out the rest of the time.
        for (int i = 0; i < nfds; i++) {
            if (pfds[i].revents != 0)
                pfds[i].fd = -1;
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (time_cmp(&now, &deadline) >= 0)
            return 0;
        left.tv_sec = deadline.tv_sec - now.tv_sec;
        left.tv_nsec = deadline.tv_nsec - now.tv_nsec;
        if (left.tv_nsec < 0) {
            left.tv_sec--;
            left.tv_nsec += 1000000000;
        }
    }
}

// select() with its fixed-size sets cannot name descriptors of 1024 and above, which an agent
// with many channels reaches; the wait is done with ppoll and reported with select's meaning.
void do_select(AsyncReqInfo *req) {
    int nfds = req->u.select.nfds;
    if (nfds < 0 || nfds > sysconf(_SC_OPEN_MAX)) {
        req->error = EINVAL;
        req->u.select.rval = -1;
        return;
    }
    struct pollfd local[SELECT_STACK_FDS];
    struct pollfd *pfds = local;
    if (nfds > SELECT_STACK_FDS) {
        pfds = static_cast<struct pollfd *>(
            loc_alloc(sizeof(struct pollfd) * static_cast<size_t>(nfds)));
    }
    req->u.select.rval = check_result(req, select_poll(req, pfds));
    if (pfds != local)
        loc_free(pfds);
}

void log_failure(const char *name, AsyncReqInfo *req) {
    if (req->error != 0) {
        print_trace(LOG_ASYNCREQ, "%s: req %p, type %d, error %d", name, static_cast<void *>(req),
                    req->type, req->error);
    }
}

void perform(AsyncReqInfo *req) {
    switch (req->type) {
    case AsyncReqRead:
        req->u.fio.rval = check_result(req, read(req->u.fio.fd, req->u.fio.bufp, req->u.fio.bufsz));
        break;
    case AsyncReqWrite:
        req->u.fio.rval =
            check_result(req, write(req->u.fio.fd, req->u.fio.bufp, req->u.fio.bufsz));
        break;
    case AsyncReqSeekRead:
        req->u.fio.rval = check_result(
            req, pread(req->u.fio.fd, req->u.fio.bufp, req->u.fio.bufsz, req->u.fio.offset));
        break;
    case AsyncReqSeekWrite:
        req->u.fio.rval = check_result(
            req, pwrite(req->u.fio.fd, req->u.fio.bufp, req->u.fio.bufsz, req->u.fio.offset));
        break;
    case AsyncReqRecv:
        req->u.sio.rval = check_result(
            req, recv(req->u.sio.sock, req->u.sio.bufp, req->u.sio.bufsz, req->u.sio.flags));
        break;
    case AsyncReqSend:
        req->u.sio.rval = check_result(
            req, send(req->u.sio.sock, req->u.sio.bufp, req->u.sio.bufsz, req->u.sio.flags));
        break;
    case AsyncReqRecvFrom:
        req->u.sio.rval =
            check_result(req, recvfrom(req->u.sio.sock, req->u.sio.bufp, req->u.sio.bufsz,
                                       req->u.sio.flags, req->u.sio.addr,
                                       req->u.sio.addr != nullptr ? &req->u.sio.addrlen : nullptr));
        log_failure("AsyncReqRecvFrom", req);
        break;
    case AsyncReqSendTo:
        req->u.sio.rval =
            check_result(req, sendto(req->u.sio.sock, req->u.sio.bufp, req->u.sio.bufsz,
                                     req->u.sio.flags, req->u.sio.addr, req->u.sio.addrlen));
        break;
    case AsyncReqAccept:
        req->u.acc.rval = check_result(
            req, accept4(req->u.acc.sock, req->u.acc.addr,
                         req->u.acc.addr != nullptr ? &req->u.acc.addrlen : nullptr, SOCK_CLOEXEC));
        log_failure("AsyncReqAccept", req);
        break;
    case AsyncReqConnect:
        req->u.con.rval =
            check_result(req, connect(req->u.con.sock, req->u.con.addr, req->u.con.addrlen));
        log_failure("AsyncReqConnect", req);
        break;
    case AsyncReqWaitpid:
        req->u.wpid.rval =
            check_result(req, waitpid(req->u.wpid.pid, &req->u.wpid.status, req->u.wpid.options));
        break;
    case AsyncReqSelect:
        do_select(req);
        break;
    case AsyncReqClose:
        req->u.fio.rval = check_result(req, close(req->u.fio.fd));
        break;
    case AsyncReqOpen:
        req->u.fio.rval = check_result(
            req, open(req->u.fio.file_name, req->u.fio.flags | O_CLOEXEC, req->u.fio.permission));
        break;
    case AsyncReqStat:
        stat_into(req, stat);
        break;
    case AsyncReqLstat:
        stat_into(req, lstat);
        break;
    case AsyncReqFstat:
        memset(&req->u.fio.statbuf, 0, sizeof(req->u.fio.statbuf));
        req->u.fio.rval = check_result(req, fstat(req->u.fio.fd, &req->u.fio.statbuf));
        break;
    case AsyncReqFSetStat:
        do_set_stat(req, true);
        break;
    case AsyncReqSetStat:
        do_set_stat(req, false);
        break;
    case AsyncReqRemove:
        req->u.fio.rval = check_result(req, remove(req->u.fio.file_name));
        break;
    case AsyncReqOpenDir:
        req->u.dio.dir = opendir(req->u.dio.path);
        if (req->u.dio.dir == nullptr)
            req->error = failed_errno();
        break;
    case AsyncReqReadDir:
        do_readdir(req);
        break;
    case AsyncReqCloseDir:
        req->u.dio.rval = check_result(req, closedir(req->u.dio.dir));
        break;
    case AsyncReqRoots:
        do_roots(req);
        break;
    case AsyncReqUser:
        errno = 0;
        req->u.user.rval = req->u.user.func(req->u.user.data);
        if (req->u.user.rval == -1)
            req->error = failed_errno();
        break;
    default: // AsyncReqConnectPipe and unknown kinds
        req->error = ENOSYS;
        break;
    }
}

// The failed-call form of a request's result, for a request that never reached a worker.
void set_failed_result(AsyncReqInfo *req, int error) {
    req->error = error;
    switch (req->type) {
    case AsyncReqRecv:
    case AsyncReqSend:
    case AsyncReqRecvFrom:
    case AsyncReqSendTo:
        req->u.sio.rval = -1;
        break;
    case AsyncReqAccept:
        req->u.acc.rval = -1;
        break;
    case AsyncReqConnect:
    case AsyncReqConnectPipe:
        req->u.con.rval = -1;
        break;
    case AsyncReqWaitpid:
        req->u.wpid.rval = -1;
        break;
    case AsyncReqSelect:
        req->u.select.rval = -1;
        break;
    case AsyncReqOpenDir:
        req->u.dio.dir = nullptr;
        break;
    case AsyncReqReadDir:
    case AsyncReqCloseDir:
        req->u.dio.rval = -1;
        break;
    case AsyncReqRoots:
        break;
    case AsyncReqUser:
        req->u.user.rval = -1;
        break;
    default:
        req->u.fio.rval = -1;
        break;
    }
}

void run_clock() {
    for (;;) {
        struct timespec period = {0, CLOCK_PERIOD_NS};
        nanosleep(&period, nullptr);
        struct timespec now;
        if (clock_gettime(CLOCK_REALTIME, &now) == 0) {
            uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000 +
                          static_cast<uint64_t>(now.tv_nsec) / 1000000;
            events_timer_ms.store(static_cast<uint32_t>(ms), std::memory_order_relaxed);
        }
        if (shutdown_pending())
            return;
    }
}

void worker_thread_exit(void *arg) {
    WorkerThread *wt = static_cast<WorkerThread *>(arg);
    check_error_here(pthread_join(wt->thread, nullptr));
    check_error_here(pthread_cond_destroy(&wt->cond));
    lock_pool();
    list_remove(&wt->link_all);
    int count = --worker_count;
    unlock_pool();
    if (count == 0)
        shutdown_set_stopped(&async_shutdown);
    print_trace(LOG_ASYNCREQ, "worker_thread_exit %p running threads %d", static_cast<void *>(wt),
                count);
    loc_free(wt);
}

// The thread entry point: nothing here throws (noexcept makes sure nothing escapes).
void *worker_thread_handler(void *arg) noexcept {
    WorkerThread *wt = static_cast<WorkerThread *>(arg);
    qrx_set_thread_name("Async Worker");
    lock_pool();
    AsyncReqInfo *req = wt->req;
    unlock_pool();
    for (;;) {
        assert(req != nullptr);
        req->error = 0;
        if (req->type == TIMER_REQ) {
            run_clock();
            break;
        }
        perform(req);
        print_trace(LOG_ASYNCREQ, "async_req_complete: req %p, type %d, error %d",
                    static_cast<void *>(req), req->type, req->error);
        // The completion is posted outside wtlock, so that the dispatch thread it wakes does
        // not find the lock taken when it posts the next request.
        lock_pool();
        wt->req = nullptr;
        bool leave = idle_count >= MAX_IDLE_WORKERS || shutdown_pending();
        if (!leave) {
            list_add_last(&wt->link_idle, &worker_idle);
            idle_count++;
        }
        unlock_pool();
        post_event(req->done, req);
        if (leave)
            break;
        lock_pool();
        while (wt->req == nullptr)
            check_error_here(pthread_cond_wait(&wt->cond, &wtlock));
        req = wt->req;
        unlock_pool();
        if (req == &shutdown_req)
            break;
    }
    post_event(worker_thread_exit, wt);
    return nullptr;
}

// Dispatch thread, wtlock held. 0, or the error of a thread creation that failed for lack of
// resources.
int worker_thread_add(AsyncReqInfo *req) {
    assert(is_dispatch_thread());
    WorkerThread *wt = static_cast<WorkerThread *>(loc_alloc_zero(sizeof(WorkerThread)));
    wt->req = req;
    list_init(&wt->link_idle);
    check_error_here(pthread_cond_init(&wt->cond, nullptr));
    int err = thread_create(&wt->thread, &pthread_create_attr, worker_thread_handler, wt);
    if (err != 0) {
        // Lack of resources is a result of this request; anything else is a broken program.
        if (err != EAGAIN)
            check_error_here(err);
        check_error_here(pthread_cond_destroy(&wt->cond));
        loc_free(wt);
        return err;
    }
    list_add_last(&wt->link_all, &worker_all);
    if (worker_count++ == 0)
        shutdown_set_normal(&async_shutdown);
    print_trace(LOG_ASYNCREQ, "worker_thread_add %p running threads %d", static_cast<void *>(wt),
                worker_count);
    return 0;
}

void start_timer(void *);

// The request could not get a thread. It completes with the error, so its owner sees a failed
// call instead of the agent exiting; the clock tries again later.
void fail_request(AsyncReqInfo *req, int err) {
    print_trace(LOG_ALWAYS, "Can't create async worker thread: %s", errno_to_str(err));
    if (req->type == TIMER_REQ) {
        post_event_with_delay(start_timer, nullptr, CLOCK_RETRY_US);
        return;
    }
    set_failed_result(req, err);
    post_event(req->done, req);
}

// wtlock held. Gives req to the worker idle the longest, or (dispatch thread only) to a new one.
// Returns 0, an error of thread creation, or -1 when only the dispatch thread can go on.
// *idle is the idle worker that was given req, which the caller must signal, else NULL.
int hand_over(AsyncReqInfo *req, WorkerThread **idle) {
    *idle = nullptr;
    if (!list_is_empty(&worker_idle)) {
        WorkerThread *wt = link_owner(WorkerThread, link_idle, worker_idle.next);
        list_remove(&wt->link_idle);
        idle_count--;
        assert(wt->req == nullptr);
        wt->req = req;
        *idle = wt;
        return 0;
    }
    assert(idle_count == 0);
    if (!is_dispatch_thread())
        return -1;
    return worker_thread_add(req);
}

// Hands req over under wtlock and wakes the worker that takes it. The dispatch thread signals
// after releasing the lock, so that the worker does not wake only to wait for it; that is safe
// there because a worker is freed only by worker_thread_exit, on the dispatch thread. Any other
// thread signals under the lock: once released, the worker may finish and be freed.
int post_to_worker(AsyncReqInfo *req) {
    WorkerThread *wt = nullptr;
    bool dispatch = is_dispatch_thread();
    lock_pool();
    int err = hand_over(req, &wt);
    if (wt != nullptr && !dispatch)
        check_error_here(pthread_cond_signal(&wt->cond));
    unlock_pool();
    if (wt != nullptr && dispatch)
        check_error_here(pthread_cond_signal(&wt->cond));
    return err;
}

// A request posted by another thread while no worker was idle: a worker may have become idle
// since; otherwise one is created here.
void worker_thread_add_deferred(void *arg) {
    AsyncReqInfo *req = static_cast<AsyncReqInfo *>(arg);
    int err = post_to_worker(req);
    if (err != 0)
        fail_request(req, err);
}

void start_timer(void *) {
    timer_req.type = TIMER_REQ;
    timer_req.done = nullptr;
    async_req_post(&timer_req);
}

void trigger_async_shutdown(ShutdownInfo *) {
    lock_pool();
    while (!list_is_empty(&worker_idle)) {
        WorkerThread *wt = link_owner(WorkerThread, link_idle, worker_idle.next);
        list_remove(&wt->link_idle);
        idle_count--;
        wt->req = &shutdown_req;
        check_error_here(pthread_cond_signal(&wt->cond));
    }
    unlock_pool();
}

} // namespace

void ini_asyncreq() {
    if (timer_scheduled)
        return;
    timer_scheduled = 1;
    post_event(start_timer, nullptr);
}

void async_req_post(AsyncReqInfo *req) {
    print_trace(LOG_ASYNCREQ, "async_req_post: req %p, type %d", static_cast<void *>(req),
                req->type);
    assert(req->done != nullptr || req->type == TIMER_REQ);
    int err = post_to_worker(req);
    if (err < 0) {
        // Only the dispatch thread creates workers; it takes the request over there.
        post_event(worker_thread_add_deferred, req);
    } else if (err > 0) {
        fail_request(req, err);
    }
}

void async_req_set_thread_create(AsyncReqThreadCreate create) {
    thread_create = create != nullptr ? create : pthread_create;
}
