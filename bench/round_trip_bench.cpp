// Round trips of a small command to the real agent beside a bare echo server, over TCP loopback
// and over a UNIX socket, unpinned and with every process on one CPU, interleaved in one run.
//
// The client here sends 10,000 (--count) sequential Locator getAgentID commands, each waiting
// for its reply, to the agent (build/<preset>/main/agent, started here) and, with the same client
// code, to the echo server: a single-threaded child process on blocking sockets that answers each
// command it receives with the agent's own getAgentID reply, taken from the agent before the
// runs. So both servers receive the same bytes and send the same bytes, and the client does the
// same work for either. Every reply is checked against those bytes. For each case the median of 5
// (--rounds) runs is reported: wall µs per round trip, the server's CPU µs per round trip (all
// its threads, from /proc/<pid>/task/*/schedstat) and the ratios of the agent to the echo.
//
// One CPU (--cpu N, default the CPU that was idle the longest in half a second before the runs
// start): client, agent and echo server,
// all their threads, are bound to it for those runs, as `taskset -a -cp N <pid>` would, and
// unbound again for the others.
//
// --baseline PROGRAM starts a second agent (another build's, say) and times it in the same runs,
// interleaved with the first and the echo, so two builds are compared at the same moment; its
// replies are checked against its own getAgentID reply.
//
// Run: build/default/bench/round_trip_bench [--count N] [--rounds N] [--cpu N] [--agent PROGRAM]
// [--baseline PROGRAM] (--agent: another build's agent in place of this build's).
#include <fcntl.h>
#include <libgen.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <string>
#include <vector>

#include "bench/cpu_placement.h"
#include "bench/loopback_port.h"

namespace {

// The servers started so far and the directory of their sockets, removed when the program fails.
pid_t started_pids[3] = {-1, -1, -1};
char socket_dir[64];

void remove_socket_dir() {
    if (socket_dir[0] == 0)
        return;
    for (const char *name : {"/agent.sock", "/echo.sock", "/baseline.sock"})
        unlink((std::string(socket_dir) + name).c_str());
    rmdir(socket_dir);
}

[[noreturn]] void end_with_failure() {
    for (pid_t pid : started_pids) {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    remove_socket_dir();
    exit(1);
}

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "round_trip_bench: %s: %s\n", what, strerror(errno));
    end_with_failure();
}

[[noreturn]] void fail_msg(const std::string &what) {
    fprintf(stderr, "round_trip_bench: %s\n", what.c_str());
    end_with_failure();
}

double now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The command and the end of a message on the wire: fields ended by a zero byte, then ESC 1.
const char COMMAND[] = "C\0"
                       "1\0"
                       "Locator\0"
                       "getAgentID\0"
                       "\3\1";
constexpr size_t COMMAND_LEN = sizeof(COMMAND) - 1;
const char HELLO[] = "E\0"
                     "Locator\0"
                     "Hello\0"
                     "[\"Locator\"]\0"
                     "\3\1";
constexpr size_t HELLO_LEN = sizeof(HELLO) - 1;
const char REPLY_HEAD[] = "R\0"
                          "1\0";
constexpr size_t REPLY_HEAD_LEN = sizeof(REPLY_HEAD) - 1;

// ---- Child processes ----

// CPU seconds, all threads of pid, from the scheduler's own count (nanoseconds on CPU).
double process_cpu_s(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        fail("opendir /proc/<pid>/task");
    double total = 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        FILE *f = fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r");
        if (f == nullptr)
            continue; // the thread has just ended
        unsigned long long ns = 0;
        if (fscanf(f, "%llu", &ns) == 1)
            total += static_cast<double>(ns) / 1e9;
        fclose(f);
    }
    closedir(d);
    return total;
}

// Binds every thread of pid (0: this process) to cpus; the program fails when it cannot.
void bind_process(pid_t pid, const cpu_set_t &cpus) {
    if (!qrx_bench::bind_process(pid, cpus))
        fail("sched_setaffinity");
}

// The echo server: accepts one connection at a time on either listener and answers every
// command it receives (each end of message, ESC 1, in its input) with reply, until killed.
[[noreturn]] void run_echo(int tcp_ls, int unix_ls, const std::string &reply) {
    char buf[4096];
    for (;;) {
        struct pollfd p[2] = {{tcp_ls, POLLIN, 0}, {unix_ls, POLLIN, 0}};
        if (poll(p, 2, -1) < 0)
            continue;
        for (int i = 0; i < 2; i++) {
            if ((p[i].revents & POLLIN) == 0)
                continue;
            int fd = accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)); // fails on UNIX: fine
            bool after_esc = false; // the last byte received was ESC: a message end may be split
            bool ok = true;
            while (ok) {
                ssize_t n = recv(fd, buf, sizeof(buf), 0);
                if (n <= 0)
                    break;
                for (ssize_t i = 0; i < n && ok; i++) {
                    bool end = after_esc && buf[i] == 1;
                    after_esc = !after_esc && buf[i] == 3;
                    if (end)
                        ok = qrx_bench::send_all(fd, reply);
                }
            }
            close(fd);
        }
    }
}

// One server: an agent or the echo server.
struct Server {
    pid_t pid = -1;
    int port = 0;
    std::string path_unix;
    std::string reply; // every reply it sends must be these bytes
    bool agent = false;
};

int listen_tcp(int *port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0 || listen(s, 4) < 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) < 0) {
        fail("listen on 127.0.0.1");
    }
    *port = ntohs(a.sin_port);
    return s;
}

sockaddr_un unix_address(const std::string &path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof(a.sun_path))
        fail_msg("socket path too long: " + path);
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
}

int listen_unix(const std::string &path) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = unix_address(path);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0 || listen(s, 4) < 0)
        fail("listen on a UNIX socket");
    return s;
}

const char *agent_override = nullptr; // --agent
const char *baseline_agent = nullptr; // --baseline

std::string agent_program() {
    if (agent_override != nullptr)
        return agent_override;
    char exe[PATH_MAX] = {};
    if (readlink("/proc/self/exe", exe, sizeof(exe) - 1) <= 0)
        fail("readlink /proc/self/exe");
    return std::string(dirname(exe)) + "/../main/agent";
}

// Starts the agent program listening on TCP loopback and on the UNIX socket sock_name in the
// socket directory; its TCP port comes from the server properties it prints (-S) for its first
// server. slot: its place in started_pids.
void start_agent(Server *s, const std::string &path, const char *sock_name, int slot) {
    if (access(path.c_str(), X_OK) != 0)
        fail_msg("no agent at " + path + " (build the default preset first)");
    int out[2];
    if (pipe2(out, O_CLOEXEC) < 0)
        fail("pipe");
    s->agent = true;
    s->path_unix = std::string(socket_dir) + "/" + sock_name;
    std::string unix_url = "UNIX:" + s->path_unix;
    s->pid = fork();
    if (s->pid < 0)
        fail("fork");
    if (s->pid == 0) {
        dup2(out[1], 1);
        execl(path.c_str(), "agent", "-s", "TCP:127.0.0.1:0", "-s", unix_url.c_str(), "-S",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    started_pids[slot] = s->pid;
    close(out[1]);
    std::string text;
    const std::string tag = "Server-Properties: ";
    double deadline = now_s() + 20;
    while (text.find('\n', text.find(tag) == std::string::npos ? text.size() : text.find(tag)) ==
           std::string::npos) {
        struct pollfd p = {out[0], POLLIN, 0};
        int left_ms = static_cast<int>((deadline - now_s()) * 1000);
        if (left_ms <= 0 || poll(&p, 1, left_ms) <= 0)
            fail_msg("the agent did not print its server properties");
        char buf[512];
        ssize_t n = read(out[0], buf, sizeof(buf));
        if (n <= 0)
            fail_msg("the agent ended before it printed its server properties");
        text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    size_t at = text.find("\"Port\":\"");
    if (at == std::string::npos)
        fail_msg("no Port in the agent's server properties: " + text);
    s->port = atoi(text.c_str() + at + 8);
}

void start_echo(Server *s, const std::string &reply) {
    s->path_unix = std::string(socket_dir) + "/echo.sock";
    s->reply = reply;
    int tcp_ls = listen_tcp(&s->port);
    int unix_ls = listen_unix(s->path_unix);
    s->pid = fork();
    if (s->pid < 0)
        fail("fork");
    if (s->pid == 0)
        run_echo(tcp_ls, unix_ls, reply);
    started_pids[1] = s->pid;
    close(tcp_ls);
    close(unix_ls);
}

// SIGTERM ends the agent cleanly; whatever has not ended within 5 s is killed.
void stop(pid_t pid) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    double deadline = now_s() + 5;
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (now_s() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return;
        }
        struct timespec pause = {0, 10 * 1000000};
        nanosleep(&pause, nullptr);
    }
}

// ---- The client ----

int connect_to(bool tcp, int port, const std::string &path) {
    if (tcp) {
        int s = qrx_bench::connect_loopback(port);
        if (s < 0)
            fail("connect");
        return s;
    }
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        fail("socket");
    sockaddr_un a = unix_address(path);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0)
        fail("connect");
    return s;
}

void send_all(int s, const char *p, size_t n) {
    if (!qrx_bench::send_all(s, p, n))
        fail("send");
}

// Reads one message, up to and including its end (ESC 1), into msg. Bytes after it stay in
// *pending for the next call. The peer never escapes a byte 3 in these messages.
void read_message(int s, std::string *pending, std::string *msg) {
    for (;;) {
        size_t end = pending->find("\3\1");
        if (end != std::string::npos) {
            msg->assign(*pending, 0, end + 2);
            pending->erase(0, end + 2);
            return;
        }
        char buf[4096];
        ssize_t n = recv(s, buf, sizeof(buf), 0);
        if (n <= 0)
            fail_msg("the server closed the connection or failed");
        pending->append(buf, static_cast<size_t>(n));
    }
}

struct Sample {
    double wall_us;
    double cpu_us;
};

// A connection to the agent past the greeting: the agent's Hello read, ours sent.
int connect_agent(const Server &s, bool tcp, std::string *pending) {
    int c = connect_to(tcp, s.port, s.path_unix);
    std::string msg;
    read_message(c, pending, &msg);
    if (msg.compare(0, 16, std::string("E\0Locator\0Hello\0", 16)) != 0)
        fail_msg("the agent did not greet with Hello");
    send_all(c, HELLO, HELLO_LEN);
    return c;
}

// Sends the command and reads up to its reply, which must be reply (empty: any reply). Events
// (the Locator's peer events) and flow control may come before it.
void round_trip(int c, std::string *pending, std::string *msg, const std::string &reply) {
    send_all(c, COMMAND, COMMAND_LEN);
    do {
        read_message(c, pending, msg);
        if ((*msg)[0] != 'R' && (*msg)[0] != 'E' && (*msg)[0] != 'F')
            fail_msg("the server sent a message that is neither a reply nor an event");
    } while ((*msg)[0] != 'R');
    if (!reply.empty() && *msg != reply)
        fail_msg("a reply differs from the agent's getAgentID reply");
}

// The agent's getAgentID reply, from one round trip before the runs: every reply of the runs must
// be these bytes, and the echo server answers with them.
std::string agent_reply(const Server &s) {
    std::string pending, msg;
    int c = connect_agent(s, true, &pending);
    round_trip(c, &pending, &msg, "");
    close(c);
    // R, the token, the error (empty: none), the agent's ID as a JSON string.
    if (msg.compare(0, REPLY_HEAD_LEN, REPLY_HEAD, REPLY_HEAD_LEN) != 0 ||
        msg.compare(REPLY_HEAD_LEN, 2, std::string("\0\"", 2)) != 0) {
        fail_msg("the agent's reply is not a getAgentID reply");
    }
    return msg;
}

// One run of count round trips to server (an agent or the echo server) on a new connection; the
// connection's set-up is not timed. The client does the same for either server.
Sample run_client(const Server &s, bool tcp, int count) {
    std::string pending, msg;
    int c = s.agent ? connect_agent(s, tcp, &pending) : connect_to(tcp, s.port, s.path_unix);
    double cpu0 = process_cpu_s(s.pid);
    double t0 = now_s();
    for (int i = 0; i < count; i++)
        round_trip(c, &pending, &msg, s.reply);
    double t1 = now_s();
    double cpu1 = process_cpu_s(s.pid);
    close(c);
    if (!pending.empty())
        fail_msg("the server sent more than the replies");
    return {(t1 - t0) / count * 1e6, (cpu1 - cpu0) / count * 1e6};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int arg_value(int argc, char **argv, const char *name, int def) {
    for (int i = 1; i + 1 < argc; i++) {
        if (strcmp(argv[i], name) == 0)
            return atoi(argv[i + 1]);
    }
    return def;
}

} // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 < argc && strcmp(argv[i], "--agent") == 0) {
            agent_override = argv[i + 1];
            continue;
        }
        if (i + 1 < argc && strcmp(argv[i], "--baseline") == 0) {
            baseline_agent = argv[i + 1];
            continue;
        }
        if ((strcmp(argv[i], "--count") != 0 && strcmp(argv[i], "--rounds") != 0 &&
             strcmp(argv[i], "--cpu") != 0) ||
            i + 1 >= argc || atoi(argv[i + 1]) < 0) {
            fprintf(stderr, "usage: round_trip_bench [--count N] [--rounds N] [--cpu N] "
                            "[--agent PROGRAM] [--baseline PROGRAM]\n");
            return 1;
        }
    }
    const int count = std::max(1, arg_value(argc, argv, "--count", 10000));
    const int rounds = std::max(1, arg_value(argc, argv, "--rounds", 5));
    cpu_set_t all;
    if (sched_getaffinity(0, sizeof(all), &all) < 0)
        fail("sched_getaffinity");
    int cpu = arg_value(argc, argv, "--cpu", -1);
    if (cpu < 0) {
        std::vector<int> idlest = qrx_bench::idlest_cpus(all, 1);
        cpu = idlest.empty() ? -1 : idlest[0];
    }
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &all))
        fail_msg("CPU " + std::to_string(cpu) + " is not available to this program");
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);

    signal(SIGPIPE, SIG_IGN);
    snprintf(socket_dir, sizeof(socket_dir), "/tmp/qrx_round_trip_XXXXXX");
    if (mkdtemp(socket_dir) == nullptr) {
        socket_dir[0] = 0;
        fail("mkdtemp");
    }
    // servers[0] the agent, [1] the echo server, [2] the baseline agent when there is one.
    std::vector<Server> servers(baseline_agent != nullptr ? 3 : 2);
    start_agent(&servers[0], agent_program(), "agent.sock", 0);
    servers[0].reply = agent_reply(servers[0]);
    start_echo(&servers[1], servers[0].reply);
    if (baseline_agent != nullptr) {
        start_agent(&servers[2], baseline_agent, "baseline.sock", 2);
        servers[2].reply = agent_reply(servers[2]);
        if (servers[2].reply.size() != servers[0].reply.size())
            fail_msg("the baseline agent's getAgentID reply is not as long as the agent's");
    }

    // [placement][transport][server]: placement 0 unpinned, 1 one CPU; transport 0 TCP, 1 UNIX.
    std::vector<Sample> samples[2][2][3];
    for (int r = 0; r < rounds; r++) {
        for (int placement = 0; placement < 2; placement++) {
            const cpu_set_t &cpus = placement == 0 ? all : one;
            bind_process(0, cpus);
            for (const Server &server : servers)
                bind_process(server.pid, cpus);
            // Each round starts with another server, so none is always the first run after the
            // processes were moved to other CPUs.
            for (int transport = 0; transport < 2; transport++) {
                for (size_t k = 0; k < servers.size(); k++) {
                    size_t server = (k + static_cast<size_t>(r)) % servers.size();
                    samples[placement][transport][server].push_back(
                        run_client(servers[server], transport == 0, count));
                }
            }
        }
    }
    bind_process(0, all);
    for (const Server &server : servers)
        stop(server.pid);
    remove_socket_dir();

    printf("%d sequential round trips of Locator getAgentID (%zu bytes, reply %zu bytes) per run, "
           "median of %d runs, one CPU = CPU %d\n",
           count, COMMAND_LEN, servers[0].reply.size(), rounds, cpu);
    if (baseline_agent != nullptr)
        printf("baseline: %s, timed in the same runs (the \"base\" columns)\n", baseline_agent);
    printf("\n%-9s %-5s %12s %12s %14s %14s %8s %8s", "placement", "via", "agent us/rt",
           "echo us/rt", "agent cpu us", "echo cpu us", "ratio", "cpu ratio");
    if (baseline_agent != nullptr)
        printf(" %10s %10s %8s %8s", "base us/rt", "base cpu", "ratio", "cpu ratio");
    printf("\n");
    for (int placement = 0; placement < 2; placement++) {
        for (int transport = 0; transport < 2; transport++) {
            double wall[3], cpu_used[3];
            for (size_t server = 0; server < servers.size(); server++) {
                std::vector<double> w, c;
                for (const Sample &x : samples[placement][transport][server]) {
                    w.push_back(x.wall_us);
                    c.push_back(x.cpu_us);
                }
                wall[server] = median(w);
                cpu_used[server] = median(c);
            }
            double ec = cpu_used[1];
            printf("%-9s %-5s %12.1f %12.1f %14.1f %14.1f %7.2fx %7.2fx",
                   placement == 0 ? "unpinned" : "one CPU", transport == 0 ? "TCP" : "UNIX",
                   wall[0], wall[1], cpu_used[0], ec, wall[0] / wall[1],
                   ec > 0 ? cpu_used[0] / ec : 0.0);
            if (baseline_agent != nullptr) {
                printf(" %10.1f %10.1f %7.2fx %7.2fx", wall[2], cpu_used[2], wall[2] / wall[1],
                       ec > 0 ? cpu_used[2] / ec : 0.0);
            }
            printf("\n");
        }
    }
    return 0;
}
