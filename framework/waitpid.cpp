// The waitpid watcher.
#include "framework/waitpid.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "framework/asyncreq.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trace.h"

namespace {

struct ListenerEntry {
    WaitpidListener listener;
    void *client_data;
};

ListenerEntry listeners[WAITPID_MAX_LISTENERS];
int listener_cnt = 0;
// Set by detach_waitpid_process during a notification; cleared before each one.
int detach_requested = 0;

void waitpid_done(void *arg) {
    auto *req = static_cast<AsyncReqInfo *>(arg);
    int pid = req->u.wpid.pid;
    // Bit operations on the status are done unsigned: a ptrace event lands in bits 16 and up.
    unsigned status = static_cast<unsigned>(req->u.wpid.status);
    int exited = 0;
    int exit_code = 0;
    int signal = 0;
    int event_code = 0;
    int syscall = 0;

    print_trace(LOG_WAITPID, "waitpid: pid %d status %#x, error %d", pid, status, req->error);
    detach_requested = 0;
    if (req->u.wpid.rval == -1) {
        int err = req->error;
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

    for (int i = 0; i < listener_cnt; i++) {
        listeners[i].listener(pid, exited, exit_code, signal, event_code, syscall,
                              listeners[i].client_data);
    }

    if (!exited && !detach_requested) {
        req->u.wpid.status = 0;
        req->u.wpid.rval = 0;
        req->error = 0;
        async_req_post(req);
        return;
    }
    if (!exited)
        print_trace(LOG_WAITPID, "waitpid: pid %d detached", pid);
    detach_requested = 0;
    loc_free(req);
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
    return 0;
}

int add_waitpid_process(int pid) {
    if (pid <= 0) {
        errno = EINVAL;
        return -1;
    }
    auto *req = static_cast<AsyncReqInfo *>(loc_alloc_zero(sizeof(AsyncReqInfo)));
    req->done = waitpid_done;
    req->type = AsyncReqWaitpid;
    req->u.wpid.pid = pid;
    req->u.wpid.options = __WALL;
    print_trace(LOG_WAITPID, "waitpid: add pid %d", pid);
    async_req_post(req);
    return 0;
}

void detach_waitpid_process() {
    detach_requested = 1;
}
