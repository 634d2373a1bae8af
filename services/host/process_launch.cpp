// Process launching.
//
// Records and who frees them:
//  1. A StartedProcess is in prs_list from its fork until the waitpid listener sees its exit;
//     the listener frees it after the exit callback.
//  2. A ProcessInput belongs to its process until the exit; then it is freed at once, or, with a
//     write in flight, by that write's completion (prs is NULL from the exit on).
//  3. A ProcessOutput is freed at its end of file, whether or not its process still exists; at
//     any time it is in exactly one of these states: a read in flight, the next read posted
//     (10 ms timer), waiting for space in its stream, or freed.
//  4. Stream callbacks reach a record only while its stream is not deleted: every path that
//     frees a record deletes its stream first.
#include "services/host/process_launch.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "framework/asyncreq.h"
#include "framework/context.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/json.h"
#include "framework/link.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "framework/waitpid.h"
#include "services/host/streams_service.h"
#include "system/linux/linux_context.h"

extern char **environ;

#define PROCESS_IO_SIZE 1024
#define PROCESS_STREAM_SIZE 4096
// Between two reads of one output: the designed pace of process output.
#define PROCESS_READ_DELAY_US 10000

struct ProcessInput;
struct ProcessOutput;

// The records live in this file only; they have the global names the accessors hand out.
struct StartedProcess {
    LINK link; // in prs_list
    int pid;
    int tty; // pseudo-terminal master, or -1
    int out_seen;
    QRXBroadcastGroup *bcg; // referenced until the exit; NULL when the channel had none
    ProcessInput *inp;
    ProcessOutput *out;
    ProcessOutput *err;
    char name[256];    // the executable
    char service[256]; // the stream type
    int64_t exit_code;
    ProcessExitCallBack exit_callback;
    void *exit_arg;
    int width;
    int height;
};

struct ProcessInput {
    int fd;
    char id[256];
    StartedProcess *prs;
    AsyncReqInfo req;
    int write_in_flight;
    char buf[PROCESS_IO_SIZE];
    size_t pos;       // bytes of buf already written
    size_t len;       // bytes in buf
    int eos;          // the stream delivered its end
    int close_at_eos; // pipes: the descriptor is closed after the last write
    VStream *vs;
};

struct ProcessOutput {
    int fd;
    char id[256];
    StartedProcess *prs;
    AsyncReqInfo req;
    int read_pending;
    char buf[PROCESS_IO_SIZE];
    size_t pos; // bytes of buf already added to the stream
    size_t len; // bytes read into buf
    int eos_added;
    VStream *vs;
};

namespace {

static_assert(std::is_trivially_destructible_v<StartedProcess>);
static_assert(std::is_trivially_destructible_v<ProcessInput>);
static_assert(std::is_trivially_destructible_v<ProcessOutput>);

LINK prs_list = {&prs_list, &prs_list};
bool listener_added = false;

StartedProcess *prs_of(LINK *l) {
    return link_owner(StartedProcess, link, l);
}

void close_fd(int *fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// A descriptor of at least 3, so that the child's dup2 onto 0, 1 and 2 cannot overwrite it: a
// close-on-exec duplicate replaces one below 3. -1 with errno when that fails.
int fd_above_stdio(int fd) {
    if (fd < 0 || fd > 2)
        return fd;
    int dup = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    close(fd);
    errno = err;
    return dup;
}

int make_pipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) < 0)
        return -1;
    for (int i = 0; i < 2; i++) {
        fds[i] = fd_above_stdio(fds[i]);
        if (fds[i] < 0) {
            int err = errno;
            close_fd(&fds[1 - i]);
            errno = err;
            return -1;
        }
    }
    return 0;
}

// --- Standard output and error ---

void output_read(void *arg);
void output_stream_callback(VStream *vs, int event, void *arg);

void output_free(ProcessOutput *out) {
    StartedProcess *prs = out->prs;
    if (prs != nullptr) {
        if (prs->out == out)
            prs->out = nullptr;
        if (prs->err == out)
            prs->err = nullptr;
    }
    virtual_stream_delete(out->vs);
    close_fd(&out->fd);
    loc_free(out);
}

void output_post_next_read(ProcessOutput *out) {
    post_event_with_delay(output_read, out, PROCESS_READ_DELAY_US);
}

// Moves the buffered bytes into the stream. At the end of file the stream gets its end and the
// record goes: connected clients still read what the stream holds.
void output_flush(ProcessOutput *out) {
    if (out->len == 0) {
        if (!out->eos_added) {
            size_t done = 0;
            virtual_stream_add_data(out->vs, nullptr, 0, &done, 1);
            out->eos_added = 1;
        }
        output_free(out);
        return;
    }
    size_t done = 0;
    virtual_stream_add_data(out->vs, out->buf + out->pos, out->len - out->pos, &done, 0);
    out->pos += done;
    // Otherwise the rest waits for space (output_stream_callback).
    if (out->pos == out->len)
        output_post_next_read(out);
}

void output_read_done(void *arg) {
    AsyncReqInfo *req = static_cast<AsyncReqInfo *>(arg);
    ProcessOutput *out = static_cast<ProcessOutput *>(req->client_data);
    out->read_pending = 0;
    ssize_t n = req->u.fio.rval;
    if (n > 0 && out->prs != nullptr)
        out->prs->out_seen = 1;
    if (n < 0) {
        int err = req->error;
        // EIO is how a pseudo-terminal master reports that the last slave has gone.
        if (err != 0 && err != EIO && out->prs != nullptr)
            print_trace(LOG_ALWAYS, "Can't read process output stream: %d %s", err,
                        errno_to_str(err));
        n = 0;
    }
    out->pos = 0;
    out->len = static_cast<size_t>(n);
    output_flush(out);
}

void output_read(void *arg) {
    ProcessOutput *out = static_cast<ProcessOutput *>(arg);
    memset(&out->req, 0, sizeof(out->req));
    out->req.done = output_read_done;
    out->req.client_data = out;
    out->req.type = AsyncReqRead;
    out->req.u.fio.fd = out->fd;
    out->req.u.fio.bufp = out->buf;
    out->req.u.fio.bufsz = sizeof(out->buf);
    out->read_pending = 1;
    async_req_post(&out->req);
}

void output_stream_callback(VStream *, int event, void *arg) {
    ProcessOutput *out = static_cast<ProcessOutput *>(arg);
    if (event != VSTREAM_EVENT_SPACE_AVAILABLE || out->read_pending || out->pos >= out->len)
        return;
    output_flush(out);
}

// --- Standard input ---

void input_stream_callback(VStream *vs, int event, void *arg);

void input_free(ProcessInput *inp) {
    if (inp->prs != nullptr)
        inp->prs->inp = nullptr;
    virtual_stream_delete(inp->vs);
    close_fd(&inp->fd);
    loc_free(inp);
}

void input_write_done(void *arg);

// Writes what the buffer holds, or takes more from the stream; after the stream's end and the
// last write a pipe is closed so that the program sees its end of file.
void input_move(ProcessInput *inp) {
    if (inp->write_in_flight || inp->fd < 0)
        return;
    if (inp->pos >= inp->len && !inp->eos) {
        size_t n = 0;
        int eos = 0;
        virtual_stream_get_data(inp->vs, inp->buf, sizeof(inp->buf), &n, &eos);
        inp->pos = 0;
        inp->len = n;
        if (eos)
            inp->eos = 1;
    }
    if (inp->pos < inp->len) {
        memset(&inp->req, 0, sizeof(inp->req));
        inp->req.done = input_write_done;
        inp->req.client_data = inp;
        inp->req.type = AsyncReqWrite;
        inp->req.u.fio.fd = inp->fd;
        inp->req.u.fio.bufp = inp->buf + inp->pos;
        inp->req.u.fio.bufsz = inp->len - inp->pos;
        inp->write_in_flight = 1;
        async_req_post(&inp->req);
        return;
    }
    if (inp->eos && inp->close_at_eos)
        close_fd(&inp->fd);
}

void input_write_done(void *arg) {
    AsyncReqInfo *req = static_cast<AsyncReqInfo *>(arg);
    ProcessInput *inp = static_cast<ProcessInput *>(req->client_data);
    inp->write_in_flight = 0;
    if (req->u.fio.rval < 0) {
        print_trace(LOG_ALWAYS, "Can't write process input stream: %s", errno_to_str(req->error));
        inp->pos = inp->len;
    } else {
        inp->pos += static_cast<size_t>(req->u.fio.rval);
    }
    if (inp->prs == nullptr) {
        // The process has exited: nothing more goes to it.
        input_free(inp);
        return;
    }
    input_move(inp);
}

void input_stream_callback(VStream *, int, void *arg) {
    input_move(static_cast<ProcessInput *>(arg));
}

// --- Start ---

// A new input or output record on fd with its stream; NULL with errno (fd closed) on failure.
template <typename Record>
Record *add_stream_record(StartedProcess *prs, int fd, int access, VStreamCallback callback) {
    Record *r = static_cast<Record *>(loc_alloc_zero(sizeof(Record)));
    r->fd = fd;
    r->prs = prs;
    if (virtual_stream_create(prs->service, pid2id(prs->pid, 0), PROCESS_STREAM_SIZE, access,
                              callback, r, &r->vs) < 0) {
        int err = errno;
        close_fd(&r->fd);
        loc_free(r);
        errno = err;
        return nullptr;
    }
    virtual_stream_get_id(r->vs, r->id, sizeof(r->id));
    return r;
}

ProcessInput *add_input(StartedProcess *prs, int fd, int close_at_eos) {
    ProcessInput *inp =
        add_stream_record<ProcessInput>(prs, fd, VSTREAM_CLIENT_WRITES, input_stream_callback);
    if (inp != nullptr)
        inp->close_at_eos = close_at_eos;
    return inp;
}

ProcessOutput *add_output(StartedProcess *prs, int fd) {
    ProcessOutput *out =
        add_stream_record<ProcessOutput>(prs, fd, VSTREAM_CLIENT_READS, output_stream_callback);
    if (out != nullptr)
        output_read(out);
    return out;
}

// What the child of a fork needs, made before the fork: between fork and exec the child of a
// threaded program may only make async-signal-safe calls (no allocation, no locks, no logging).
struct ChildPlan {
    const char *exe;
    char *const *argv;
    char *const *envp;
    const char *dir; // NULL: stay
    int attach;
    int status_fd; // write end of the status pipe, above 2
    int status_rd;
    int use_terminal;
    const char *slave_name; // terminal
    int stdio[3];           // pipes: the ends the child uses, above 2
    long open_max;
    sigset_t empty_mask;
};

// Sends errno to the parent and ends. Exit status 1, or 2 when the parent cannot be told.
[[noreturn]] void child_fail(const ChildPlan *plan) {
    int err = errno;
    ssize_t n = write(plan->status_fd, &err, sizeof(err));
    _exit(n == static_cast<ssize_t>(sizeof(err)) ? 1 : 2);
}

void child_close_from(int from, int to) {
    if (from > to)
        return;
    if (close_range(static_cast<unsigned>(from), static_cast<unsigned>(to), 0) == 0)
        return;
    // Kernels without close_range.
    for (int fd = from; fd <= to; fd++)
        close(fd);
}

[[noreturn]] void run_child(const ChildPlan *plan) {
    close(plan->status_rd);
    if (plan->use_terminal) {
        if (setsid() < 0)
            child_fail(plan);
        int fd = open(plan->slave_name, O_RDWR);
        if (fd < 0)
            child_fail(plan);
        if (fd <= 2) {
            int dup = fcntl(fd, F_DUPFD, 3);
            if (dup < 0)
                child_fail(plan);
            close(fd);
            fd = dup;
        }
        if (ioctl(fd, TIOCSCTTY, 0) < 0)
            child_fail(plan);
        for (int i = 0; i < 3; i++) {
            if (dup2(fd, i) < 0)
                child_fail(plan);
        }
    } else {
        for (int i = 0; i < 3; i++) {
            if (dup2(plan->stdio[i], i) < 0)
                child_fail(plan);
        }
    }
    // Everything the agent holds goes, but the status pipe (close-on-exec: exec closes it).
    // close_range takes one call where a loop up to the open-files limit can take seconds.
    int last = plan->open_max > 0 ? static_cast<int>(plan->open_max - 1) : 1023;
    child_close_from(3, plan->status_fd - 1);
    if (close_range(static_cast<unsigned>(plan->status_fd) + 1, ~0U, 0) != 0)
        child_close_from(plan->status_fd + 1, last);
    if (plan->attach && context_attach_self() < 0)
        child_fail(plan);
    if (plan->dir != nullptr && chdir(plan->dir) < 0)
        child_fail(plan);
    // The agent blocks some signals and ignores SIGPIPE; exec keeps both, and a program that
    // finds SIGPIPE ignored gets EPIPE where it expects to die quietly (head | ...).
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction old = {};
        if (sig == SIGKILL || sig == SIGSTOP || sigaction(sig, nullptr, &old) < 0)
            continue;
        if (old.sa_handler == SIG_IGN)
            sigaction(sig, &dfl, nullptr);
    }
    sigprocmask(SIG_SETMASK, &plan->empty_mask, nullptr);
    execvpe(plan->exe, plan->argv, plan->envp);
    child_fail(plan);
}

// The parent's side of the start, opened before the fork.
struct StartFds {
    int status[2] = {-1, -1};
    int master = -1;      // terminal
    int master_dup = -1;  // terminal: for reading
    int slave = -1;       // terminal: held open by the parent until the fork
    int in[2] = {-1, -1}; // pipes: [0] the child's, [1] ours
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};

    void close_all() {
        for (int *fd : {&status[0], &status[1], &master, &master_dup, &slave, &in[0], &in[1],
                        &out[0], &out[1], &err[0], &err[1]})
            close_fd(fd);
    }
};

int open_terminal(StartFds *fds, char *slave_name, size_t size) {
    fds->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fds->master < 0 || (fds->master = fd_above_stdio(fds->master)) < 0)
        return -1;
    if (grantpt(fds->master) < 0 || unlockpt(fds->master) < 0)
        return -1;
    if (ptsname_r(fds->master, slave_name, size) != 0)
        return -1;
    fds->slave = open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fds->slave < 0)
        return -1;
    fds->master_dup = fcntl(fds->master, F_DUPFD_CLOEXEC, 3);
    return fds->master_dup < 0 ? -1 : 0;
}

int open_pipes(StartFds *fds) {
    int in[2], out[2], err[2];
    if (make_pipe(in) < 0)
        return -1;
    fds->in[0] = in[0];
    fds->in[1] = in[1];
    if (make_pipe(out) < 0)
        return -1;
    fds->out[0] = out[1];
    fds->out[1] = out[0];
    if (make_pipe(err) < 0)
        return -1;
    fds->err[0] = err[1];
    fds->err[1] = err[0];
    return 0;
}

// The window size recorded for a new terminal: the master's, or 80 x 24.
void read_win_size(StartedProcess *prs) {
    struct winsize ws = {};
    if (ioctl(prs->tty, TIOCGWINSZ, &ws) < 0 || ws.ws_col == 0 || ws.ws_row == 0) {
        prs->width = 80;
        prs->height = 24;
        return;
    }
    prs->width = ws.ws_col;
    prs->height = ws.ws_row;
}

// The child's errno from the status pipe: 0 once exec succeeded (end of file).
int read_child_status(int fd) {
    int err = 0;
    size_t got = 0;
    while (got < sizeof(err)) {
        ssize_t n = read(fd, reinterpret_cast<char *>(&err) + got, sizeof(err) - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return got == 0 ? 0 : EIO;
        got += static_cast<size_t>(n);
    }
    return err != 0 ? err : EIO;
}

// Creates the record and its streams once the fork succeeded; closes the child's ends. 0, or -1
// with errno when a stream could not be made (the record exists all the same).
int parent_after_fork(Channel *c, ProcessStartParams *params, int pid, StartFds *fds,
                      StartedProcess **res) {
    StartedProcess *prs = static_cast<StartedProcess *>(loc_alloc_zero(sizeof(StartedProcess)));
    prs->pid = pid;
    prs->tty = params->use_terminal ? fds->master : -1;
    prs->bcg = c != nullptr ? c->bcg : nullptr;
    if (prs->bcg != nullptr)
        broadcast_group_lock(prs->bcg);
    snprintf(prs->service, sizeof(prs->service), "%s",
             params->service != nullptr ? params->service : "");
    list_add_first(&prs->link, &prs_list);
    *res = prs;

    int rc = 0;
    int err = 0;
    if (params->use_terminal) {
        read_win_size(prs);
        prs->inp = add_input(prs, fds->master, 0);
        fds->master = -1;
        if (prs->inp == nullptr) {
            err = errno;
            prs->tty = -1;
        }
        prs->out = add_output(prs, fds->master_dup);
        fds->master_dup = -1;
        if (prs->out == nullptr && err == 0)
            err = errno;
        close_fd(&fds->slave);
    } else {
        prs->inp = add_input(prs, fds->in[1], 1);
        fds->in[1] = -1;
        if (prs->inp == nullptr)
            err = errno;
        prs->out = add_output(prs, fds->out[1]);
        fds->out[1] = -1;
        if (prs->out == nullptr && err == 0)
            err = errno;
        prs->err = add_output(prs, fds->err[1]);
        fds->err[1] = -1;
        if (prs->err == nullptr && err == 0)
            err = errno;
        close_fd(&fds->in[0]);
        close_fd(&fds->out[0]);
        close_fd(&fds->err[0]);
    }
    if (err != 0) {
        errno = err;
        rc = -1;
    }
    return rc;
}

const char *base_name(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

void send_exited_event(StartedProcess *prs) {
    if (prs->bcg == nullptr)
        return;
    OutputStream *out = &prs->bcg->out;
    for (const char *service : {"Processes", "ProcessesV1"}) {
        write_stringz(out, "E");
        write_stringz(out, service);
        write_stringz(out, "exited");
        json_write_string(out, pid2id(prs->pid, 0));
        write_stream(out, 0);
        json_write_int64(out, prs->exit_code);
        write_stream(out, 0);
        write_stream(out, MARKER_EOM);
    }
}

void process_exited(StartedProcess *prs, int exit_code, int signal) {
    prs->exit_code = signal != 0 ? -static_cast<int64_t>(signal) : exit_code;
    send_exited_event(prs);
    list_remove(&prs->link);
    if (prs->bcg != nullptr)
        broadcast_group_unlock(prs->bcg);
    prs->bcg = nullptr;
    if (prs->inp != nullptr) {
        ProcessInput *inp = prs->inp;
        prs->inp = nullptr;
        if (inp->write_in_flight) {
            inp->prs = nullptr; // its write completion frees it
        } else {
            inp->prs = nullptr;
            input_free(inp);
        }
    }
    // A terminal's master was the input's descriptor.
    prs->tty = -1;
    for (ProcessOutput *out : {prs->out, prs->err}) {
        if (out != nullptr)
            out->prs = nullptr;
    }
    prs->out = nullptr;
    prs->err = nullptr;
    if (prs->exit_callback != nullptr)
        prs->exit_callback(prs->exit_arg);
    loc_free(prs);
}

void waitpid_listener(int pid, int exited, int exit_code, int signal, int, int, void *) {
    if (!exited)
        return;
    StartedProcess *prs = find_started_process(pid);
    if (prs != nullptr)
        process_exited(prs, exit_code, signal);
}

// A debug context of a started process goes when the process is detached (or exits). The wait
// for the process went to the context layer with the attach, and a detach ends it: the agent
// waits again, so that it still reaps the process and reports its exit. After a real exit the
// process has already left prs_list (the waitpid listener ran first).
void event_context_exited(DebugContext *ctx, void *) {
    if (ctx->parent != nullptr)
        return;
    int pid = linux_ext(ctx)->pid;
    if (pid > 0 && find_started_process(pid) != nullptr && context_add_waitpid(pid) < 0)
        print_trace(LOG_ALWAYS, "Cannot wait for process %d: %s", pid, errno_to_str(errno));
}

const ContextEventListener context_listener = {
    .context_created = nullptr,
    .context_exited = event_context_exited,
    .context_stopped = nullptr,
    .context_started = nullptr,
    .context_changed = nullptr,
    .context_disposed = nullptr,
};

} // namespace

void ini_process_launch() {
    if (listener_added)
        return;
    listener_added = true;
    if (add_waitpid_listener(waitpid_listener, nullptr) < 0)
        print_trace(LOG_ALWAYS, "Cannot watch started processes: %s", errno_to_str(errno));
    add_context_event_listener(&context_listener, nullptr);
}

int start_process(Channel *c, ProcessStartParams *params, int *self_attach, StartedProcess **res) {
    ini_process_launch();
    *res = nullptr;
    *self_attach = 0;
    if (params->exe == nullptr) {
        errno = set_errno(EINVAL, "No program to start");
        return -1;
    }
    StartFds fds;
    char slave_name[256] = "";
    if (make_pipe(fds.status) < 0)
        return -1;
    *self_attach = 1;
    if ((params->use_terminal ? open_terminal(&fds, slave_name, sizeof(slave_name))
                              : open_pipes(&fds)) < 0) {
        int err = errno;
        fds.close_all();
        errno = err;
        return -1;
    }

    char *default_argv[] = {const_cast<char *>(params->exe), nullptr};
    ChildPlan plan = {};
    plan.exe = params->exe;
    plan.argv = params->args != nullptr ? params->args : default_argv;
    plan.envp = params->envp != nullptr ? params->envp : environ;
    plan.dir = params->dir != nullptr && params->dir[0] != 0 ? params->dir : nullptr;
    plan.attach = params->attach;
    plan.status_fd = fds.status[1];
    plan.status_rd = fds.status[0];
    plan.use_terminal = params->use_terminal;
    plan.slave_name = slave_name;
    plan.stdio[0] = fds.in[0];
    plan.stdio[1] = fds.out[0];
    plan.stdio[2] = fds.err[0];
    plan.open_max = sysconf(_SC_OPEN_MAX);
    sigemptyset(&plan.empty_mask);

    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        fds.close_all();
        errno = err;
        return -1;
    }
    if (pid == 0)
        run_child(&plan);

    StartedProcess *prs = nullptr;
    int rc = parent_after_fork(c, params, pid, &fds, &prs);
    int err = rc < 0 ? errno : 0;
    close_fd(&fds.status[1]);
    int child_err = read_child_status(fds.status[0]);
    fds.close_all();
    // The program runs, but without the streams it was started for: it must not run on
    // unreported. Its exit still comes as "exited".
    if (err != 0 && child_err == 0)
        kill(pid, SIGKILL);
    if (err == 0)
        err = child_err;
    snprintf(prs->name, sizeof(prs->name), "%s", base_name(params->exe));
    *res = prs;
    if (!params->attach || err != 0) {
        // The context layer waits for attached processes. Its waiter is used here too, so that
        // a later attach to this process finds the wait already outstanding.
        if (context_add_waitpid(pid) < 0)
            print_trace(LOG_ALWAYS, "Cannot wait for process %d: %s", pid, errno_to_str(errno));
    }
    if (err != 0) {
        errno = err;
        return -1;
    }
    prs->exit_callback = params->exit_callback;
    prs->exit_arg = params->exit_arg;
    return 0;
}

StartedProcess *find_started_process(int pid) {
    for (LINK *l = prs_list.next; l != &prs_list; l = l->next) {
        StartedProcess *prs = prs_of(l);
        if (prs->pid == pid)
            return prs;
    }
    return nullptr;
}

int get_process_pid(StartedProcess *prs) {
    return prs->pid;
}

int get_process_tty(StartedProcess *prs) {
    return prs->tty;
}

int get_process_out_state(StartedProcess *prs) {
    return prs->out_seen;
}

int64_t get_process_exit_code(StartedProcess *prs) {
    return prs->exit_code;
}

const char *get_process_stream_id(StartedProcess *prs, int n) {
    switch (n) {
    case 0:
        return prs->inp != nullptr ? prs->inp->id : nullptr;
    case 1:
        return prs->out != nullptr ? prs->out->id : nullptr;
    case 2:
        return prs->err != nullptr ? prs->err->id : nullptr;
    default:
        return nullptr;
    }
}

void get_process_tty_win_size(StartedProcess *prs, int *width, int *height) {
    *width = prs->width;
    *height = prs->height;
}

int set_process_tty_win_size(StartedProcess *prs, int width, int height, int *changed) {
    *changed = 0;
    if (prs->width == width && prs->height == height)
        return 0;
    if (prs->tty < 0) {
        errno = set_errno(ERR_OTHER, "Process is not connected to sudo-terminal");
        return -1;
    }
    struct winsize ws = {};
    ws.ws_row = static_cast<unsigned short>(height);
    ws.ws_col = static_cast<unsigned short>(width);
    if (ioctl(prs->tty, TIOCSWINSZ, &ws) < 0)
        return -1;
    prs->width = width;
    prs->height = height;
    *changed = 1;
    return 0;
}
