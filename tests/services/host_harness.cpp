// Integration test helpers: namespaces and host processes.

#include "services/host_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qrx_test {

namespace {

// Moves the calling process itself, so it is called only in a forked child before the exec; the
// test program keeps its own network. The descriptor may be closed afterwards, as membership does
// not depend on it.
bool enter_netns_of(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/ns/net", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

} // namespace

// The pipe must be closed before the wait: its end of file is what makes the holder exit, and
// waitpid would otherwise block forever.
PrivateNetwork::~PrivateNetwork() {
    if (remote_pipe_ >= 0)
        close(remote_pipe_);
    if (remote_pid_ > 0)
        waitpid(remote_pid_, nullptr, 0);
}

// True only for a normal exit with status 0. A failed switch of namespace (126), a failed exec
// (127) and a death by signal all give false. Standard output is discarded, but error messages
// stay visible.
bool run_command(const std::string &cmd, pid_t netns_pid) {
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        if (netns_pid > 0 && !enter_netns_of(netns_pid))
            _exit(126);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, 1);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool PrivateNetwork::add_remote(const std::string &local_addr, const std::string &remote_addr) {
    // up carries one byte, 'y' or 'n', from the child; hold carries nothing and only keeps the
    // child alive. Both close on exec, so programs started later do not keep the holder running.
    int up[2], hold[2];
    if (pipe2(up, O_CLOEXEC) != 0)
        return false;
    if (pipe2(hold, O_CLOEXEC) != 0)
        return false;
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // The holder of the remote namespace: it lives until the hold pipe closes.
        close(up[0]);
        // The child must drop its own copy of the write end, or its read below would never see the
        // end of file.
        close(hold[1]);
        char ok = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
        if (write(up[1], &ok, 1) != 1)
            _exit(1);
        char c;
        while (read(hold[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    // With this copy closed, the read below returns 0 instead of blocking if the child dies before
    // it answers.
    close(up[1]);
    close(hold[0]);
    // Stored before the first check that can fail, so the destructor ends and reaps the child in
    // that case too.
    remote_pid_ = pid;
    remote_pipe_ = hold[1];
    char ok = 'n';
    bool got = read(up[0], &ok, 1) == 1;
    close(up[0]);
    if (!got || ok != 'y')
        return false;
    std::string p = std::to_string(pid);
    // The pair is created here and one end is moved across. That end gets its address only
    // afterwards, from inside, because a move between namespaces clears it. The two addresses
    // should share a /24 to reach each other directly.
    return run_command("ip link add qrxa type veth peer name qrxb && ip addr add " + local_addr +
                       "/24 dev qrxa && ip link set qrxa up && ip link set qrxb netns " + p) &&
           run_command("ip link set lo up && ip addr add " + remote_addr +
                           "/24 dev qrxb && ip link set qrxb up",
                       pid);
}

HostProcess::~HostProcess() {
    if (pid_ > 0)
        kill_now();
    if (!log_path_.empty())
        unlink(log_path_.c_str());
}

// Runs this same test program again with a filter that selects a single test, which acts as the
// host. Settings go in through the environment, the ports come back on standard output, and
// standard error goes to the log file.
bool HostProcess::start(const HostOptions &opt) {
    char tmpl[] = "/tmp/qrx-host-XXXXXX";
    int log_fd = mkostemp(tmpl, O_CLOEXEC);
    if (log_fd < 0)
        return false;
    log_path_ = tmpl;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return false;
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // Done before the exec, so the host opens its sockets in the chosen namespace.
        if (opt.netns_pid > 0 && !enter_netns_of(opt.netns_pid))
            _exit(126);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(log_fd, 2);
        setenv("QRX_TEST_HOST", opt.url.c_str(), 1);
        setenv("QRX_TEST_UDP_PORT", std::to_string(opt.udp_port).c_str(), 1);
        setenv("QRX_TEST_FAST", opt.fast ? "1" : "0", 1);
        setenv("QRX_TEST_LOG", opt.log_modes.c_str(), 1);
        execl("/proc/self/exe", "test-host", "--gtest_filter=TestHost.Run",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(log_fd);
    close(in[0]);
    // Once the parent's copy is closed, a host that dies early ends the read loop without waiting
    // for the deadline.
    close(out[1]);
    pid_ = pid;
    stdin_fd_ = in[1];
    // Skip what the test framework prints until the READY line.
    std::string text;
    auto deadline = Clock::now() + kWait;
    bool ready = false;
    while (!ready) {
        struct pollfd pfd = {out[0], POLLIN, 0};
        if (poll(&pfd, 1, remaining_ms(deadline)) <= 0)
            break;
        char buf[512];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
        size_t at = text.find("READY ");
        // Waits for the end of the line, since a read may stop in the middle of a number: "READY
        // 50" could be the start of "READY 5000 6000".
        if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
            ready = sscanf(text.c_str() + at, "READY %d %d", &tcp_port_, &udp_port_) == 2;
            break;
        }
    }
    close(out[0]);
    if (!ready) {
        fprintf(stderr, "test host did not start:\n%s\n%s\n", text.c_str(), log().c_str());
        kill_now();
    }
    return ready;
}

// Closing the host's input is the request to stop. The result is true only if it then exits with
// status 0 in time; otherwise it is killed.
bool HostProcess::stop() {
    if (pid_ <= 0)
        return false;
    close(stdin_fd_);
    stdin_fd_ = -1;
    int status = 0;
    auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Cleared once reaped, so that the destructor cannot signal a number the system may
            // have given to another process.
            pid_ = -1;
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        usleep(10000);
    }
    kill_now();
    return false;
}

void HostProcess::kill_now() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    // stop may have closed this already and set it to -1.
    if (stdin_fd_ >= 0)
        close(stdin_fd_);
    stdin_fd_ = -1;
}

std::string HostProcess::log() const {
    std::ifstream f(log_path_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> peer_ids(const std::string &json) {
    std::vector<std::string> ids;
    // Only objects whose first member is ID are matched: [{"ID":"a"},{"ID":"b"}] gives a and b.
    // The text is taken up to the next quote, and escapes are not decoded.
    const std::string key = "{\"ID\":\"";
    size_t pos = 0;
    while ((pos = json.find(key, pos)) != std::string::npos) {
        pos += key.size();
        size_t end = json.find('"', pos);
        if (end == std::string::npos)
            break;
        ids.push_back(json.substr(pos, end - pos));
        pos = end;
    }
    return ids;
}

} // namespace qrx_test
