// Real programs under test: start one with pipes on its standard streams, wait for text in its
// output with a deadline, feed its input, signal it, and end it. Also the isolation such tests
// run in: a private network namespace for the test thread (so every program it starts binds and
// broadcasts where nothing can leave the machine), and a process that holds a private mount
// namespace which programs can join (an empty /etc/qrx, no syslog socket).
//
// Only libc and the C++ library are used, so every test program can link it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace qrx_test {

using ProcClock = std::chrono::steady_clock;

inline ProcClock::time_point deadline_after(std::chrono::milliseconds ms) {
    return ProcClock::now() + ms;
}

// A program of this build: the build tree root (QRX_BUILD_DIR) + "/" + relative, for example
// build_path("main/agent").
std::string build_path(const std::string &relative);

struct ChildOptions {
    std::string cwd;              // empty: the test's own
    bool input_pipe = true;       // false: standard input is /dev/null
    pid_t mount_ns_of = -1;       // join the mount namespace of this process before exec
    std::vector<std::string> env; // NAME=value entries added to (or replacing in) the environment
};

class ChildProcess {
  public:
    ChildProcess() = default;
    ~ChildProcess(); // a child still running is killed (SIGKILL) and reaped
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // argv[0] is the name the program sees. False (with why in err()) when it cannot start.
    // Returns once the child has exec'd (or ended): it holds none of the test's descriptors.
    bool start(const std::string &path, const std::vector<std::string> &argv,
               const ChildOptions &opt = {});
    // Takes over a process that is already this process's child (for example a daemon that was
    // reparented here, see become_subreaper) without pipes.
    void adopt(pid_t pid);

    // Moves what the pipes offer (output read, queued input written), waiting at most timeout_ms
    // for something to happen, and notices the exit. Never blocks longer.
    void pump(int timeout_ms = 0);
    // Wait, pumping, until standard output (or error) holds text; false at the deadline.
    bool wait_output(const std::string &text, ProcClock::time_point deadline);
    bool wait_error(const std::string &text, ProcClock::time_point deadline);
    // Waits for a complete standard-output line that begins with prefix; *rest gets the line
    // after the prefix, without the newline.
    bool wait_line(const std::string &prefix, std::string *rest, ProcClock::time_point deadline);
    // Input is queued and written by pump, so a child that does not read never blocks the test.
    void write_input(const std::string &text);
    // Closes standard input once the queued input is written.
    void close_input();
    bool signal(int sig);
    // Waits, pumping, until the process has ended; false at the deadline (it is left running).
    bool wait_exit(ProcClock::time_point deadline);
    void kill_now();

    bool running() const { return pid_ > 0 && !exited_; }
    bool exited() const { return exited_; }
    int status() const { return status_; } // the raw wait status once exited
    int exit_code() const;                 // the exit status, else -1
    int term_signal() const;               // the terminating signal, else 0
    pid_t pid() const { return pid_; }
    const std::string &out() const { return out_text_; }
    const std::string &err() const { return err_text_; }
    // The state, standard output and error, for failure messages.
    std::string describe() const;

  private:
    // Pumps until buf (out_text_ or err_text_) holds text.
    bool search_until(const std::string &text, const std::string &buf,
                      ProcClock::time_point deadline);
    void check_exit(bool block);
    void close_fd(int *fd);

    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool close_in_when_sent_ = false;
    std::string pending_in_;
    size_t in_sent_ = 0; // bytes of pending_in_ already written
    std::string out_text_;
    std::string err_text_;
};

// Runs a program to its end; finished is false when it did not end before the timeout (it is
// then killed).
struct ChildResult {
    bool finished = false;
    int status = 0;
    std::string out;
    std::string err;
    int exit_code() const;
    int term_signal() const;
    std::string describe() const;
};
ChildResult run_child(const std::string &path, const std::vector<std::string> &argv,
                      const std::string &input, std::chrono::milliseconds timeout,
                      const ChildOptions &opt = {});
// The standard output of `sh -c cmd`, started like run_child (so with an empty signal mask,
// which popen and system do not give: see sigchld_block.h); its standard error is dropped unless
// cmd redirects it. "" when the shell cannot start; cut off at the timeout.
std::string shell_output(const std::string &cmd,
                         std::chrono::milliseconds timeout = std::chrono::seconds(120));

// Moves the calling thread into a new network namespace with only the loopback interface up,
// and back on destruction. Programs started by this thread meanwhile live in it. ok() is false
// (with why()) where namespaces cannot be made.
class IsolatedNetwork {
  public:
    IsolatedNetwork();
    ~IsolatedNetwork();
    IsolatedNetwork(const IsolatedNetwork &) = delete;
    IsolatedNetwork &operator=(const IsolatedNetwork &) = delete;
    bool ok() const { return ok_; }
    const std::string &why() const { return why_; }

  private:
    bool ok_ = false;
    std::string why_;
    int saved_ns_ = -1;
};

// A process holding a private mount namespace in which /etc/qrx is an empty tmpfs (read-only
// when asked; /etc is overlaid first when the directory does not exist, so the machine's /etc is
// never changed) and /dev/log, when present, is hidden so that a daemon's syslog goes nowhere.
// Programs join it through ChildOptions::mount_ns_of = pid().
class PrivateMounts {
  public:
    explicit PrivateMounts(bool read_only_etc_qrx = false);
    ~PrivateMounts();
    PrivateMounts(const PrivateMounts &) = delete;
    PrivateMounts &operator=(const PrivateMounts &) = delete;
    bool ok() const { return ok_; }
    const std::string &why() const { return why_; }
    pid_t pid() const { return pid_; }

  private:
    bool ok_ = false;
    std::string why_;
    pid_t pid_ = -1;
    int hold_fd_ = -1; // the holder lives until this closes
    std::string scratch_;
};

// Makes orphaned descendants (daemons) this process's children, so that tests can find, signal
// and reap them. False when the kernel refuses.
bool become_subreaper();

// Lets a parent wait until its child has exec'd (or ended). Until then the child still holds the
// test's descriptors: a process attached or stopped before its exec keeps the test's sockets
// open, so the test's close of one never reaches the peer. open() before fork; the child does
// nothing (the pipe is close-on-exec); the parent calls wait() right after fork.
class ExecGate {
  public:
    ExecGate() = default;
    ~ExecGate();
    ExecGate(const ExecGate &) = delete;
    ExecGate &operator=(const ExecGate &) = delete;
    bool open();
    void wait();

  private:
    int fd_[2] = {-1, -1};
};
// The pids whose parent is parent, from /proc.
std::vector<pid_t> children_of(pid_t parent);
// The target of /proc/<pid>/exe, empty when unreadable.
std::string exe_of(pid_t pid);

// A new empty directory under /tmp, and its removal with everything in it.
std::string make_temp_dir();
void remove_tree(const std::string &dir);
void write_file(const std::string &path, const std::string &text);
std::string read_file(const std::string &path);

} // namespace qrx_test
