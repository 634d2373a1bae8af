// Child processes and namespaces for integration tests.

#include "tests/support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

// Runs child programs for tests by forking, wiring pipes to their standard streams and polling
// those pipes from the test's own thread. The waiting methods of ChildProcess loop over pump,
// which writes queued input, gathers output into strings and notices the exit, so output moves
// only while the test calls in. run_child is the one-shot form of start, feed, close and wait. The
// two isolation classes do their work in the constructor and undo it in the destructor, and ok()
// has to be checked in between. ExecGate relies on close-on-exec pipes: it is opened before fork
// and waited on right after.
extern char **environ;

namespace qrx_test {

namespace {

// Rounds down to whole milliseconds and never goes negative: with 0.4 ms left the result is 0, so
// the callers' loops poll without sleeping until the clock passes the deadline.
int ms_until(ProcClock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ProcClock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

std::string errno_text(const std::string &what) {
    return what + ": " + strerror(errno);
}

// The environment of a child: ours with the extra entries added or replacing ours.
std::vector<std::string> child_environment(const std::vector<std::string> &extra) {
    // The comparison includes the "=", so an extra "PATH=/x" drops our "PATH=/bin" but keeps
    // "PATHEXT=1". An entry that is dropped comes back only through the extras, which are appended
    // in their given order.
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string &x : extra)
            replaced = replaced || x.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers refer into the strings of v, so v must outlive the result and stay unchanged. The
// final null ends the array as execve requires.
std::vector<char *> c_strings(std::vector<std::string> &v) {
    std::vector<char *> p;
    p.reserve(v.size() + 1);
    for (std::string &s : v)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Used on the parent's pipe ends only. The two ends of a pipe have separate status flags, so the
// child still sees ordinary blocking streams.
void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Appends what fd offers now; closes it (sets -1) at its end.
void drain(int *fd, std::string *text) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(*fd, buf, sizeof buf);
        if (n > 0) {
            text->append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Empty for now but still open at the other side: the descriptor is kept for the next
        // pump. End of file and other errors fall through to the close.
        if (n < 0 && errno == EAGAIN)
            return;
        close(*fd);
        *fd = -1;
        return;
    }
}

// A new network namespace starts with its loopback interface down. The socket belongs to the
// calling thread's current namespace, so this must run after unshare. The flags are read first so
// that only IFF_UP changes.
bool set_loopback_up() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    struct ifreq ifr = {};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return ok;
}

std::string describe_status(bool finished, int status) {
    if (!finished)
        return "still running";
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

// -1 covers both a running child and one ended by a signal. A child that exits with 3 gives 3 here
// and 0 from term_signal_of; one killed by SIGKILL gives -1 here and 9 there.
int exit_code_of(bool finished, int status) {
    return finished && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int term_signal_of(bool finished, int status) {
    return finished && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

} // namespace

std::string build_path(const std::string &relative) {
#ifdef QRX_BUILD_DIR
    return std::string(QRX_BUILD_DIR) + "/" + relative;
#else
    return relative;
#endif
}

// ---- ChildProcess ----

ChildProcess::~ChildProcess() {
    // Kills and reaps before the pipes close, so the child never sees its streams vanish while it
    // is still running.
    kill_now();
    close_fd(&in_);
    close_fd(&out_);
    close_fd(&err_);
}

void ChildProcess::close_fd(int *fd) {
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

bool ChildProcess::start(const std::string &path, const std::vector<std::string> &argv,
                         const ChildOptions &opt) {
    // Everything the child needs is made before fork: between fork and exec it makes system
    // calls only (the test process may have threads).
    std::vector<std::string> args = argv;
    // c_args and c_env point into args and env, which therefore have to stay in scope until the
    // child has called execve.
    std::vector<char *> c_args = c_strings(args);
    std::vector<std::string> env = child_environment(opt.env);
    std::vector<char *> c_env = c_strings(env);
    std::string ns_path;
    if (opt.mount_ns_of > 0)
        ns_path = "/proc/" + std::to_string(opt.mount_ns_of) + "/ns/mnt";
    int in[2] = {-1, -1}, out[2], err[2];
    if ((opt.input_pipe && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0 ||
        pipe2(err, O_CLOEXEC) != 0) {
        err_text_ = errno_text("pipe");
        return false;
    }
    ExecGate exec_gate;
    if (!exec_gate.open()) {
        err_text_ = errno_text("pipe");
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        err_text_ = errno_text("fork");
        return false;
    }
    if (pid == 0) {
        // The namespace is joined before chdir so that opt.cwd is looked up among the joined
        // mounts. Setup failures end the child with 126 and a failed execve with 127; start still
        // returns true for these, and the caller learns of them from exit_code().
        if (!ns_path.empty()) {
            int fd = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || setns(fd, CLONE_NEWNS) != 0)
                _exit(126);
        }
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0)
            _exit(126);
        int null_fd = opt.input_pipe ? -1 : open("/dev/null", O_RDONLY);
        // The pipe descriptors are close-on-exec but their dup2 copies are not, so the program
        // keeps the copies on 0, 1 and 2 while the originals close at exec.
        dup2(opt.input_pipe ? in[0] : null_fd, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // A test that ignores or blocks signals must not hand that on.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        execve(path.c_str(), c_args.data(), c_env.data());
        _exit(127);
    }
    // The caller may attach to the child or count its threads next: that must see the program.
    exec_gate.wait();
    if (opt.input_pipe) {
        close(in[0]);
        in_ = in[1];
        set_nonblocking(in_);
    }
    // While the parent held these write ends, reading out_ and err_ could never reach end of file,
    // and the waits that stop early at that point would run to their deadline.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    set_nonblocking(out_);
    set_nonblocking(err_);
    pid_ = pid;
    return true;
}

// The pipe descriptors are left as they are, -1 on a fresh object, so pump then only sleeps
// briefly and checks for the exit.
void ChildProcess::adopt(pid_t pid) {
    pid_ = pid;
    exited_ = false;
}

void ChildProcess::check_exit(bool block) {
    // Once the child is reaped its pid may be reused, so it is never waited for again.
    if (pid_ <= 0 || exited_)
        return;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    // With WNOHANG a running child gives 0 and nothing changes. The -1 stored for a lost child
    // decodes as neither exited nor signalled: exit_code() gives -1, term_signal() 0 and
    // describe() "wait status -1".
    if (r == pid_) {
        exited_ = true;
        status_ = status;
    } else if (r < 0) {
        exited_ = true; // not our child any more: nothing left to wait for
        status_ = -1;
    }
}

void ChildProcess::pump(int timeout_ms) {
    // Writes until the pipe is full, keeping the position in in_sent_. With 100000 bytes queued
    // and a pipe that holds 65536, the first write takes 65536, the next fails with EAGAIN, and
    // the other 34464 wait for a later pump.
    while (in_ >= 0 && in_sent_ < pending_in_.size()) {
        ssize_t n = write(in_, pending_in_.data() + in_sent_, pending_in_.size() - in_sent_);
        if (n > 0) {
            in_sent_ += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n < 0 && errno != EAGAIN)
                in_sent_ = pending_in_.size(); // the reader is gone
            break;
        }
    }
    // A failed write also lands here, since it marks everything as sent. That empties the queue,
    // so a dead reader is not polled for again and a requested close can go ahead.
    if (in_sent_ == pending_in_.size()) {
        pending_in_.clear();
        in_sent_ = 0;
    }
    // Closing waits for the queue to empty, so the child reads end of file only after the last
    // queued byte.
    if (in_ >= 0 && close_in_when_sent_ && pending_in_.empty())
        close_fd(&in_);
    struct pollfd fds[3];
    int n = 0;
    if (out_ >= 0)
        fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0)
        fds[n++] = {err_, POLLIN, 0};
    if (in_ >= 0 && !pending_in_.empty())
        fds[n++] = {in_, POLLOUT, 0};
    if (n > 0) {
        // Output may stay open in a grandchild after the child exited, so waits are short.
        poll(fds, static_cast<nfds_t>(n), timeout_ms < 10 ? timeout_ms : 10);
    } else if (timeout_ms > 0) {
        // With no pipe to poll, a short sleep keeps the callers' loops from spinning and still
        // notices an exit within about 10 ms.
        usleep(static_cast<useconds_t>((timeout_ms < 10 ? timeout_ms : 10) * 1000));
    }
    if (out_ >= 0)
        drain(&out_, &out_text_);
    if (err_ >= 0)
        drain(&err_, &err_text_);
    check_exit(false);
}

bool ChildProcess::search_until(const std::string &text, const std::string &buf,
                                ProcClock::time_point deadline) {
    // buf is a reference to the string that pump appends to, so each turn searches the grown text
    // from its beginning. The text is looked for before the deadline is tested: output already
    // received counts even when the deadline has passed.
    for (;;) {
        if (buf.find(text) != std::string::npos)
            return true;
        if (ProcClock::now() >= deadline)
            return false;
        // Once the child has gone and its pipes are at their end nothing more can come.
        if (exited_ && out_ < 0 && err_ < 0)
            return false;
        pump(ms_until(deadline));
    }
}

bool ChildProcess::wait_output(const std::string &text, ProcClock::time_point deadline) {
    return search_until(text, out_text_, deadline);
}

bool ChildProcess::wait_error(const std::string &text, ProcClock::time_point deadline) {
    return search_until(text, err_text_, deadline);
}

bool ChildProcess::wait_line(const std::string &prefix, std::string *rest,
                             ProcClock::time_point deadline) {
    // Only lines ended by a newline count. With "ready 80\nport 12" received, the prefix "ready "
    // gives "80", while "port " keeps waiting because its number may be incomplete. Nothing is
    // consumed, so a repeated call finds the same first match again, and *rest is untouched on
    // false.
    for (;;) {
        size_t at = 0;
        while (at < out_text_.size()) {
            size_t end = out_text_.find('\n', at);
            if (end == std::string::npos)
                break;
            if (out_text_.compare(at, prefix.size(), prefix) == 0) {
                *rest = out_text_.substr(at + prefix.size(), end - at - prefix.size());
                return true;
            }
            at = end + 1;
        }
        if (ProcClock::now() >= deadline)
            return false;
        if (exited_ && out_ < 0 && err_ < 0)
            return false;
        pump(ms_until(deadline));
    }
}

void ChildProcess::write_input(const std::string &text) {
    // Tries to write at once; whatever does not fit goes out during later pumps, so the caller has
    // to keep pumping or waiting.
    pending_in_ += text;
    pump(0);
}

void ChildProcess::close_input() {
    close_in_when_sent_ = true;
    pump(0);
}

bool ChildProcess::signal(int sig) {
    // running() stays true until the exit has been collected here. Until then the kernel keeps the
    // pid reserved, so the signal cannot reach an unrelated process.
    return running() && kill(pid_, sig) == 0;
}

bool ChildProcess::wait_exit(ProcClock::time_point deadline) {
    for (;;) {
        check_exit(false);
        // The exit may be noticed after the last drain, so one more pump collects output still in
        // the pipes. It does not wait for their end.
        if (exited_) {
            // Collect what the child wrote last (a grandchild may keep the pipes open).
            pump(0);
            return true;
        }
        if (ProcClock::now() >= deadline)
            return false;
        pump(ms_until(deadline));
    }
}

void ChildProcess::kill_now() {
    if (!running())
        return;
    // The blocking wait reaps the child at once. If it had already ended unnoticed, status_ gets
    // its real exit status and not the SIGKILL.
    kill(pid_, SIGKILL);
    check_exit(true);
}

int ChildProcess::exit_code() const {
    return exit_code_of(exited_, status_);
}

int ChildProcess::term_signal() const {
    return term_signal_of(exited_, status_);
}

std::string ChildProcess::describe() const {
    return describe_status(exited_, status_) + "\n--- stdout:\n" + out_text_ + "\n--- stderr:\n" +
           err_text_;
}

int ChildResult::exit_code() const {
    return exit_code_of(finished, status);
}

int ChildResult::term_signal() const {
    return term_signal_of(finished, status);
}

std::string ChildResult::describe() const {
    return describe_status(finished, status) + "\n--- stdout:\n" + out + "\n--- stderr:\n" + err;
}

ChildResult run_child(const std::string &path, const std::vector<std::string> &argv,
                      const std::string &input, std::chrono::milliseconds timeout,
                      const ChildOptions &opt) {
    ChildResult r;
    ChildProcess p;
    if (!p.start(path, argv, opt)) {
        r.err = p.err();
        return r;
    }
    if (opt.input_pipe) {
        p.write_input(input);
        p.close_input();
    }
    // The results are copied while p is alive; on a timeout p's destructor then kills the child,
    // and r keeps the partial output with finished false.
    r.finished = p.wait_exit(deadline_after(timeout));
    r.status = p.status();
    r.out = p.out();
    r.err = p.err();
    return r;
}

std::string shell_output(const std::string &cmd, std::chrono::milliseconds timeout) {
    return run_child("/bin/sh", {"sh", "-c", cmd}, "", timeout).out;
}

// ---- IsolatedNetwork ----

IsolatedNetwork::IsolatedNetwork() {
    // Network namespaces belong to threads, so the saved one is that of the calling thread, and
    // the object must be destroyed on the same thread to move it back.
    saved_ns_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved_ns_ < 0) {
        why_ = errno_text("cannot open the network namespace");
        return;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        why_ = errno_text("cannot make a network namespace");
        // The thread has not moved, so the saved descriptor is dropped and the destructor has
        // nothing to undo. If only the loopback step fails, it is kept, and the destructor still
        // moves the thread back.
        close(saved_ns_);
        saved_ns_ = -1;
        return;
    }
    if (!set_loopback_up()) {
        why_ = "cannot bring the loopback interface up";
        return;
    }
    ok_ = true;
}

IsolatedNetwork::~IsolatedNetwork() {
    if (saved_ns_ < 0)
        return;
    if (setns(saved_ns_, CLONE_NEWNET) != 0)
        perror("setns");
    close(saved_ns_);
}

// ---- PrivateMounts ----

PrivateMounts::PrivateMounts(bool read_only_etc_qrx) {
    char tmpl[] = "/tmp/qrx-mnt-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        why_ = errno_text("mkdtemp");
        return;
    }
    scratch_ = tmpl;
    const std::string upper = scratch_ + "/upper", work = scratch_ + "/work";
    // An overlay needs its upper and work directories on one filesystem, so both lie in the tmpfs
    // that the child mounts on scratch_.
    const std::string overlay_opts = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
    struct stat st;
    const bool have_etc_qrx = stat("/etc/qrx", &st) == 0 && S_ISDIR(st.st_mode);
    const bool have_dev_log = lstat("/dev/log", &st) == 0;
    // up carries a single byte of result from the child; hold carries no data and only keeps the
    // child alive while the parent has its write end open.
    int up[2], hold[2];
    if (pipe2(up, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) {
        why_ = errno_text("pipe");
        return;
    }
    pid_t pid = fork();
    if (pid < 0) {
        why_ = errno_text("fork");
        return;
    }
    if (pid == 0) {
        close(up[0]);
        // If the child kept its own copy of this write end, its final read would never end and the
        // destructor would wait for ever.
        close(hold[1]);
        // Each step reports its number on failure, so the parent can say which one failed.
        char step = 0;
        auto fail = [&](char n) {
            step = n;
            (void)!write(up[1], &step, 1);
            _exit(1);
        };
        if (unshare(CLONE_NEWNS) != 0)
            fail('1');
        // Must come before the other mounts: where the root mount is shared, they would otherwise
        // propagate back into the machine's own namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            fail('2');
        // A mount needs an existing directory to sit on. When /etc/qrx is missing it is made in
        // the overlay, whose writes go to the tmpfs and not to the real /etc.
        if (!have_etc_qrx) {
            if (mount("tmpfs", scratch_.c_str(), "tmpfs", 0, nullptr) != 0)
                fail('3');
            if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0)
                fail('4');
            if (mount("overlay", "/etc", "overlay", 0, overlay_opts.c_str()) != 0)
                fail('5');
            if (mkdir("/etc/qrx", 0755) != 0)
                fail('6');
        }
        if (mount("tmpfs", "/etc/qrx", "tmpfs", 0, "mode=0755") != 0)
            fail('7');
        if (read_only_etc_qrx &&
            mount(nullptr, "/etc/qrx", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            fail('8');
        }
        if (have_dev_log && mount("/dev/null", "/dev/log", nullptr, MS_BIND, nullptr) != 0) {
            fail('9');
        }
        step = 'y';
        (void)!write(up[1], &step, 1);
        char c;
        // Blocks until every copy of the write end is closed, so the holder also ends if the test
        // process dies without running the destructor.
        while (read(hold[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    // Without this a child that died before reporting would leave the read below waiting; now it
    // gets 0 bytes, shown as step "?".
    close(up[1]);
    close(hold[0]);
    pid_ = pid;
    hold_fd_ = hold[1];
    char step = 0;
    ssize_t n;
    do {
        n = read(up[0], &step, 1);
    } while (n < 0 && errno == EINTR);
    close(up[0]);
    if (n == 1 && step == 'y') {
        ok_ = true;
    } else {
        why_ = std::string("cannot set up a private mount namespace (step ") +
               (n == 1 ? std::string(1, step) : std::string("?")) + ")";
    }
}

PrivateMounts::~PrivateMounts() {
    // Closing comes before waitpid because it is what lets the holder exit.
    if (hold_fd_ >= 0)
        close(hold_fd_);
    if (pid_ > 0) {
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    // rmdir is enough: the tmpfs and its directories existed only in the holder's namespace, and
    // here the directory is still empty.
    if (!scratch_.empty())
        rmdir(scratch_.c_str());
}

// ---- processes and files ----

ExecGate::~ExecGate() {
    for (int &fd : fd_) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

bool ExecGate::open() {
    return pipe2(fd_, O_CLOEXEC) == 0;
}

void ExecGate::wait() {
    // The parent's own write end has to go first, or the read below would wait on it for ever. A
    // second call finds both ends at -1 and returns at once.
    if (fd_[1] >= 0)
        close(fd_[1]);
    fd_[1] = -1;
    if (fd_[0] < 0)
        return;
    // Nothing is ever written: the read ends when the child's copy of the write end goes.
    char c;
    while (read(fd_[0], &c, 1) < 0 && errno == EINTR) {
    }
    close(fd_[0]);
    fd_[0] = -1;
}

bool become_subreaper() {
    return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
}

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> pids;
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return pids;
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != 0)
            continue;
        // A process that ended since readdir gives an empty string, finds no ')' and is skipped.
        std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
        // pid (comm) state ppid ...: comm may hold spaces and parentheses, so read after the last
        // ')'.
        size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0;
        // For "42 (a) b) S 7" the scan starts after the last ')' and reads state S and parent 7.
        // The state is not tested, so ended children count until they are reaped.
        if (sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == parent) {
            pids.push_back(static_cast<pid_t>(pid));
        }
    }
    closedir(d);
    return pids;
}

std::string exe_of(pid_t pid) {
    char buf[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink adds no terminating zero, so the string is built from the returned length.
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return "";
    return std::string(buf, static_cast<size_t>(n));
}

std::string make_temp_dir() {
    char tmpl[] = "/tmp/qrx-test-XXXXXX";
    return mkdtemp(tmpl) != nullptr ? std::string(tmpl) : std::string();
}

void remove_tree(const std::string &dir) {
    // make_temp_dir returns an empty string on failure, which is then accepted here as nothing to
    // remove.
    if (dir.empty())
        return;
    // FTW_DEPTH visits a directory after its contents, since remove fails on one that is not
    // empty. FTW_PHYS removes symbolic links themselves and never follows them out of the tree. A
    // failed remove stops the walk.
    nftw(
        dir.c_str(),
        [](const char *path, const struct stat *, int, struct FTW *) { return remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// Reads to the end of the stream without asking for a size, because files under /proc report 0. A
// file that cannot be opened gives "", the same as an empty one.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

} // namespace qrx_test
