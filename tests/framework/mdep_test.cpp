// Operating-system helpers, checked against the system's own view where there is one (uname,
// the password database, getifaddrs, /proc), and daemon start-up in a forked process.
#include "framework/mdep.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <locale.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "framework/event_loop_helper.h"
#include "framework/trace.h"

namespace {

TEST(MdepTest, IniSetsUpThreadsSignalsAndNumberFormat) {
    ini_mdep();
    EXPECT_STREQ(setlocale(LC_NUMERIC, nullptr), "C");
    char buf[32];
    snprintf(buf, sizeof(buf), "%.2f", 1.25);
    EXPECT_STREQ(buf, "1.25");
    struct sigaction sa;
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
    size_t stack = 0;
    ASSERT_EQ(pthread_attr_getstacksize(&pthread_create_attr, &stack), 0);
    EXPECT_EQ(stack, static_cast<size_t>(QRX_THREAD_STACK_SIZE));
}

TEST(MdepTest, CreateUuidHasTheVersionAndVariantDigits) {
    loop_helper::drain();
    std::set<std::string> seen;
    for (int i = 0; i < 50; i++) {
        std::string id = create_uuid();
        ASSERT_EQ(id.size(), 36u) << id;
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_EQ(id[19], '8') << id;
        for (size_t p = 0; p < id.size(); p++) {
            if (p == 8 || p == 13 || p == 18 || p == 23) {
                EXPECT_EQ(id[p], '-') << id;
            } else {
                EXPECT_TRUE(isxdigit(static_cast<unsigned char>(id[p])) && !isupper(id[p])) << id;
            }
        }
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(MdepTest, Rand32UsesAllBits) {
    uint32_t ored = 0;
    uint32_t anded = ~0u;
    std::set<uint32_t> values;
    for (int i = 0; i < 64; i++) {
        uint32_t v = rand32();
        ored |= v;
        anded &= v;
        values.insert(v);
    }
    EXPECT_EQ(ored, ~0u);
    EXPECT_EQ(anded, 0u);
    EXPECT_GT(values.size(), 60u);
}

TEST(MdepTest, StringCopiesAreBounded) {
    struct Case {
        const char *src;
        size_t size;
        const char *want;
    };
    const Case cases[] = {
        {"abcdef", 4, "abc"}, {"abc", 4, "abc"}, {"abcd", 4, "abc"}, {"", 4, ""}, {"abc", 1, ""},
    };
    for (const Case &c : cases) {
        char buf[8];
        memset(buf, '#', sizeof(buf));
        EXPECT_EQ(strlcpy(buf, c.src, c.size), strlen(c.src));
        EXPECT_STREQ(buf, c.want);
        EXPECT_EQ(buf[c.size], '#'); // nothing written past the buffer
    }
    char untouched[4] = {'x', 'y', 'z', 0};
    EXPECT_EQ(strlcpy(untouched, "abc", 0), 3u);
    EXPECT_STREQ(untouched, "xyz");

    char cat[8] = "ab";
    EXPECT_EQ(strlcat(cat, "cdefghij", sizeof(cat)), 10u);
    EXPECT_STREQ(cat, "abcdefg");
    char full[4] = {'a', 'b', 'c', 'd'}; // no terminator inside the buffer
    EXPECT_EQ(strlcat(full, "xy", sizeof(full)), 6u);
    EXPECT_EQ(memcmp(full, "abcd", 4), 0);

    char *canon = canonicalize_file_name("/tmp/../tmp/.");
    ASSERT_NE(canon, nullptr);
    EXPECT_STREQ(canon, "/tmp");
    free(canon);
    EXPECT_EQ(canonicalize_file_name("/no/such/path/here"), nullptr);
}

TEST(MdepTest, SwapBytes) {
    struct Case {
        std::string in;
        std::string out;
    };
    for (const Case &c : {Case{"", ""}, Case{"a", "a"}, Case{"ab", "ba"}, Case{"abcd", "dcba"},
                          Case{"abcde", "edcba"}}) {
        std::string s = c.in;
        swap_bytes(s.data(), s.size());
        EXPECT_EQ(s, c.out);
    }
}

TEST(MdepTest, NamesMatchTheSystem) {
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(std::string(get_os_name()), std::string(u.sysname) + " " + u.release);

    struct passwd *pw = getpwuid(getuid());
    if (pw != nullptr) {
        ASSERT_NE(get_user_home(), nullptr);
        EXPECT_STREQ(get_user_home(), pw->pw_dir);
        const char *login = getlogin();
        EXPECT_STREQ(get_user_name(), login != nullptr ? login : pw->pw_name);
        // Cached: the same pointer each time.
        EXPECT_EQ(get_user_name(), get_user_name());
    }
}

TEST(MdepTest, ThreadNamesAreCutToFifteenCharacters) {
    char got[32] = {};
    std::thread([&] {
        qrx_set_thread_name("Signal Handler and more");
        pthread_getname_np(pthread_self(), got, sizeof(got));
    }).join();
    EXPECT_STREQ(got, "Signal Handler ");
}

TEST(MdepTest, TkillSignalsOneThread) {
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);
    std::atomic<pid_t> tid{0};
    siginfo_t info = {};
    std::thread t([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        sigwaitinfo(&set, &info);
    });
    while (tid.load() == 0)
        std::this_thread::yield();
    EXPECT_EQ(tkill(tid.load(), SIGUSR1), 0);
    t.join();
    EXPECT_EQ(info.si_signo, SIGUSR1);
    EXPECT_EQ(info.si_pid, getpid());
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(tkill(0x7FFFFFF0, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(MdepTest, InterfaceListMatchesGetifaddrs) {
    ip_ifc_info list[64];
    EXPECT_EQ(build_ifclist(-1, 0, list), 0); // max 0: the socket is never used

    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    int n = build_ifclist(sock, 64, list);
    std::set<std::pair<uint32_t, uint32_t>> ours;
    for (int i = 0; i < n; i++)
        ours.insert({list[i].addr, list[i].mask});

    std::set<std::pair<uint32_t, uint32_t>> system_view;
    struct ifaddrs *ifs = nullptr;
    ASSERT_EQ(getifaddrs(&ifs), 0);
    for (struct ifaddrs *i = ifs; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET ||
            i->ifa_netmask == nullptr)
            continue;
        if ((i->ifa_flags & IFF_UP) == 0)
            continue; // SIOCGIFCONF lists running interfaces
        system_view.insert({reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr,
                            reinterpret_cast<sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr});
    }
    freeifaddrs(ifs);
    EXPECT_EQ(ours, system_view);
    if (n > 1) {
        EXPECT_EQ(build_ifclist(sock, 1, list), 1); // stops at max
    }
    close(sock);

    // A descriptor that is not a socket: logged, nothing listed.
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(build_ifclist(fd, 64, list), 0);
    close(fd);
}

std::string read_all(int fd) {
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

// The process state letter from /proc/<pid>/stat, or 0 when the process is gone.
char process_state(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line))
        return 0;
    size_t p = line.rfind(')');
    return p == std::string::npos || p + 2 >= line.size() ? 0 : line[p + 2];
}

TEST(MdepDaemonTest, DaemonDetachesAndKeepsRunning) {
    // The starting process is a fresh single-threaded child; its standard output and error are
    // our two pipes.
    int out[2];
    int err[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        become_daemon();
        // Only the daemon gets here. It reports through the foreground relay, detaches from
        // it, and then keeps running until it is killed (at most a minute).
        alarm(60);
        printf("daemon pid=%d sid=%d ppid=%d daemon=%d fd3_closed=%d\n", getpid(), getsid(0),
               getppid(), is_daemon(), fcntl(3, F_GETFD) < 0 ? 1 : 0);
        char target[64] = {};
        if (readlink("/proc/self/fd/0", target, sizeof(target) - 1) > 0)
            printf("stdin=%s\n", target);
        fprintf(stderr, "daemon stderr\n");
        close_out_and_err();
        printf("lost after close\n");
        fflush(stdout);
        for (;;)
            pause();
    }
    close(out[1]);
    close(err[1]);
    // The relay ends (status 0) once the daemon has closed its output; then the pipes reach
    // end of file. The few bytes fit in the pipe buffers, so reading one after the other is safe.
    std::string text = read_all(out[0]);
    std::string err_text = read_all(err[0]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(starter, &status, 0), starter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(err_text, "daemon stderr\n");

    int pid = 0, sid = 0, ppid = 0, daemon = 0, fds_closed = 0;
    ASSERT_EQ(sscanf(text.c_str(), "daemon pid=%d sid=%d ppid=%d daemon=%d fd3_closed=%d", &pid,
                     &sid, &ppid, &daemon, &fds_closed),
              5)
        << text;
    EXPECT_NE(text.find("stdin=/dev/null\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("lost after close"), std::string::npos) << text;
    EXPECT_NE(pid, starter);
    EXPECT_EQ(sid, pid); // a session leader of its own
    EXPECT_NE(sid, getsid(0));
    EXPECT_NE(ppid, starter);
    EXPECT_EQ(daemon, 1);
    EXPECT_EQ(fds_closed, 1); // descriptors above 2 were closed

    // Still running after the foreground process has gone.
    char state = process_state(pid);
    EXPECT_TRUE(state != 0 && state != 'Z') << state;
    kill(pid, SIGKILL);
    // The daemon is not our child: wait (with a deadline) until it is gone or a zombie.
    for (int i = 0; i < 5000; i++) {
        state = process_state(pid);
        if (state == 0 || state == 'Z')
            break;
        usleep(1000);
    }
    EXPECT_TRUE(state == 0 || state == 'Z') << state;
}

// The starting command's status tells whether the daemon started: 0 only when the daemon called
// close_out_and_err, 1 when it ended before that however it ended, and what it printed until then
// is relayed in full either way.
TEST(MdepDaemonTest, RelayStatusFollowsStartUp) {
    enum class End { Exit1, Exit0, Killed, StartThenExit1 };
    struct Case {
        const char *what;
        End end;
        int relay_status;
    };
    const Case cases[] = {
        {"exits 1 before start-up is done", End::Exit1, 1},
        {"exits 0 before start-up is done", End::Exit0, 1},
        {"is killed before start-up is done", End::Killed, 1},
        {"calls close_out_and_err, then exits 1", End::StartThenExit1, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        pid_t starter = fork();
        ASSERT_GE(starter, 0);
        if (starter == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            become_daemon();
            // The daemon. _exit: this is a copy of the test program, whose exit work (a leak
            // check under a sanitizer, with the heap of threads that are not here) is not ours.
            fprintf(stderr, "daemon says why\n");
            fflush(stderr);
            switch (k.end) {
            case End::Exit1:
                _exit(1);
            case End::Exit0:
                _exit(0);
            case End::Killed:
                raise(SIGKILL);
                _exit(2);
            case End::StartThenExit1:
                close_out_and_err();
                fprintf(stderr, "lost after close\n");
                fflush(stderr);
                _exit(1);
            }
            _exit(3);
        }
        close(out[1]);
        // The pipe reaches its end once both the relay and the daemon are gone.
        std::string text = read_all(out[0]);
        close(out[0]);
        int status = 0;
        ASSERT_EQ(waitpid(starter, &status, 0), starter);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), k.relay_status);
        EXPECT_EQ(text, "daemon says why\n");
    }
}

TEST(MdepDaemonTest, RefusesWhileOtherThreadsRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::thread t([] { pause(); });
            t.detach();
            become_daemon();
        },
        ::testing::ExitedWithCode(1), "cannot become a daemon with 2 threads running");
}

} // namespace
