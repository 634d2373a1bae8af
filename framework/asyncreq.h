// Asynchronous requests: blocking system calls (socket and file I/O, accept, connect, waitpid,
// waits for descriptor readiness, directory reads) described in an AsyncReqInfo and performed by
// a pool of worker threads, so that the dispatch thread never blocks. The worker stores the
// result and the error and posts the request's done callback to the dispatch thread.
//
// One long-lived request of the pool keeps the coarse clock events_timer_ms (events.h): it starts
// when the event loop first runs and ticks every 50 ms.
//
// AsyncReqWaitpid blocks a worker in waitpid for callers that want that; the waitpid watcher
// (waitpid.h) no longer uses it: it reaps with WNOHANG on the dispatch thread when SIGCHLD comes.
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "framework/events.h"

enum AsyncReqType {
    AsyncReqRead = 0,         // read(fd, bufp, bufsz)                 -> fio.rval
    AsyncReqWrite = 1,        // write(fd, bufp, bufsz)                -> fio.rval
    AsyncReqSeekRead = 2,     // pread(fd, bufp, bufsz, offset)        -> fio.rval
    AsyncReqSeekWrite = 3,    // pwrite(fd, bufp, bufsz, offset)       -> fio.rval
    AsyncReqRecv = 4,         // recv(sock, bufp, bufsz, flags)        -> sio.rval
    AsyncReqSend = 5,         // send(sock, bufp, bufsz, flags)        -> sio.rval
    AsyncReqRecvFrom = 6,     // recvfrom(.., addr, &addrlen)          -> sio.rval, sio.addrlen
    AsyncReqSendTo = 7,       // sendto(.., addr, addrlen)             -> sio.rval
    AsyncReqAccept = 8,       // accept(sock, addr, &addrlen)          -> acc.rval (close-on-exec)
    AsyncReqConnect = 9,      // connect(sock, addr, addrlen)          -> con.rval
    AsyncReqConnectPipe = 10, // not implemented: error ENOSYS
    AsyncReqWaitpid = 11,     // waitpid(pid, &status, options)        -> wpid.rval, wpid.status
    AsyncReqSelect = 12,      // readiness wait with select semantics  -> select.rval, fds[].revents
    AsyncReqClose = 13,       // close(fd)                             -> fio.rval
    AsyncReqOpen = 14,        // open(file_name, flags, permission)    -> fio.rval (close-on-exec)
    AsyncReqStat = 15,        // stat(file_name), statbuf zeroed first -> fio.rval, fio.statbuf
    AsyncReqLstat = 16,       // lstat(file_name)                      -> fio.rval, fio.statbuf
    AsyncReqFstat = 17,       // fstat(fd)                             -> fio.rval, fio.statbuf
    AsyncReqFSetStat = 18,    // by set_stat_flags on fd (see below)   -> error
    AsyncReqSetStat = 19,     // by set_stat_flags on file_name        -> error
    AsyncReqRemove = 20,      // remove(file_name)                     -> fio.rval
    AsyncReqOpenDir = 21,     // opendir(path)                         -> dio.dir, NULL on failure
    AsyncReqReadDir = 22,     // up to max_files entries but . and ..  -> dio.files, dio.eof
    AsyncReqCloseDir = 23,    // closedir(dir)                         -> dio.rval
    AsyncReqRoots = 24,       // the file-system roots                 -> root.lst
    AsyncReqUser = 25,        // func(data)                            -> user.rval
};

// set_stat_flags of FSetStat and SetStat. The steps run in this order: size, ownership,
// permissions, times (ownership before permissions: the kernel clears the set-user-ID and
// set-group-ID bits on chown). The times are set by file_name for both kinds, in whole seconds.
#define ASYNC_SET_STAT_SIZE 0x1        // ftruncate/truncate to st_size
#define ASYNC_SET_STAT_UIDGID 0x2      // fchown/chown to st_uid, st_gid
#define ASYNC_SET_STAT_PERMISSIONS 0x4 // fchmod/chmod to st_mode
#define ASYNC_SET_STAT_ACMODTIME 0x8   // access and modification times st_atime, st_mtime

// One descriptor of an AsyncReqSelect: the sets it is in (events) and, on completion, the sets
// in which it is ready (revents), with the meaning that select gives them: readable (also at end
// of input or on an error), writable (also on an error), exceptional condition (urgent data).
#define ASYNC_SELECT_READ 0x1
#define ASYNC_SELECT_WRITE 0x2
#define ASYNC_SELECT_EXCEPT 0x4
struct AsyncReqSelectFd {
    int fd;
    int events;
    int revents;
};

// One entry of a ReadDir: the entry name and the stat of "<dio.path>/<name>" (NULL when that
// stat fails), both heap memory (loc_free) that the caller owns.
struct DirFileNode {
    char *path;
    struct stat *statbuf;
};

// One file-system root: devname and statbuf (NULL when the stat fails) are heap memory, as are
// the nodes; the caller owns the list.
struct RootDevNode {
    char *devname;
    struct stat *statbuf;
    RootDevNode *next;
};

struct AsyncReqInfo {
    // Run on the dispatch thread with the request as argument once the call has finished.
    EventCallBack done;
    void *client_data;
    int type; // AsyncReqType
    union {
        struct {
            int fd;
            int64_t offset;
            void *bufp;
            size_t bufsz;
            int flags;
            int permission;
            char *file_name;
            struct stat statbuf;
            int set_stat_flags;
            ssize_t rval;
        } fio;
        struct {
            char *path;
            int max_files;
            // Caller-provided and zeroed: the entries filled are those with a non-NULL path.
            DirFileNode *files;
            int eof; // 1 once the end of the directory has been read
            DIR *dir;
            int rval;
        } dio;
        struct {
            int sock;
            void *bufp;
            size_t bufsz;
            int flags;
            struct sockaddr *addr;
            socklen_t addrlen;
            ssize_t rval;
        } sio;
        struct {
            RootDevNode *lst;
        } root;
        struct {
            int sock;
            struct sockaddr *addr; // NULL: the peer address is not asked for
            socklen_t addrlen;
            int rval;
        } acc;
        struct {
            int sock;
            struct sockaddr *addr;
            socklen_t addrlen;
            int rval;
        } con;
        struct {
            pid_t pid;
            int options;
            int status;
            pid_t rval;
        } wpid;
        struct {
            // Caller-owned; nfds entries (at most the open-files limit), any descriptor number.
            AsyncReqSelectFd *fds;
            int nfds;
            struct timespec timeout; // the longest wait
            // As select: the number of ready set memberships (a descriptor readable and
            // writable counts twice), 0 on time-out, -1 on failure (EBADF for a descriptor that
            // is not open).
            int rval;
        } select;
        struct {
            int (*func)(void *data); // runs on a worker thread; must not throw
            void *data;
            int rval; // -1 takes errno as the error
        } user;
    } u;
    // 0, or the errno of the failed call, set by the worker. A request that the pool cannot
    // start (no thread could be created: EAGAIN) completes with that error and rval -1.
    int error;
};

// Schedules the clock request to start with the event loop. Once, from start-up; later calls
// change nothing.
void ini_asyncreq();

// Hands req to an idle worker (the one idle the longest) or to a new one. Any thread. The caller
// keeps req alive and leaves it alone until done(req) has run on the dispatch thread; it may then
// post the same record again.
void async_req_post(AsyncReqInfo *req);

// Fault injection for tests: replaces pthread_create for new workers (NULL restores it). Dispatch
// thread, while no request is being posted.
typedef int (*AsyncReqThreadCreate)(pthread_t *thread, const pthread_attr_t *attr,
                                    void *(*start)(void *), void *arg);
void async_req_set_thread_create(AsyncReqThreadCreate create);
