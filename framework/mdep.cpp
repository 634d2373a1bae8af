// Operating-system helpers.
#include "framework/mdep.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

#include "framework/errors.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/trace.h"

pthread_attr_t pthread_create_attr;

namespace {

int running_as_daemon = 0;
int daemon_started = 0;
// In the daemon until close_out_and_err: the write end of the pipe on which it tells the relay
// that start-up succeeded.
int started_fd = -1;
char *user_home = nullptr;
char *user_name = nullptr;
char os_name[256];
int random_seeded = 0;

[[noreturn]] void os_failed(const char *call) {
    perror(call);
    exit(1);
}

// Threads of this process, counted from /proc; -1 when /proc cannot be read.
int count_threads() {
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return -1;
    int n = 0;
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] != '.')
            n++;
    }
    closedir(dir);
    return n;
}

void write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            perror("write");
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// The foreground side of become_daemon: copies the daemon's output to our own standard output
// and error until the daemon has closed all three pipes (it closes them by calling
// close_out_and_err, or by ending). The status is 0 only when the daemon reported on the third
// pipe that its start-up succeeded: a daemon that failed before, and printed why, makes the
// starting command fail too. _exit: the relay only copies bytes, and the program's exit work
// (atexit handlers, leak checks of a sanitizer build) belongs to the daemon that carries it on.
[[noreturn]] void relay_output(int out_fd, int err_fd, int started_read_fd) {
    struct pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {started_read_fd, POLLIN, 0}};
    const int targets[2] = {1, 2};
    bool started = false;
    while (fds[0].fd >= 0 || fds[1].fd >= 0 || fds[2].fd >= 0) {
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            perror("poll");
            _exit(1);
        }
        for (int i = 0; i < 3; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[1000];
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (n < 0)
                    perror("read");
                close(fds[i].fd);
                fds[i].fd = -1;
                continue;
            }
            if (i == 2) {
                started = true;
            } else {
                write_all(targets[i], buf, static_cast<size_t>(n));
            }
        }
    }
    _exit(started ? 0 : 1);
}

// Closes the descriptors from first to last (both included).
void close_fds(unsigned first, unsigned last) {
    if (first > last || syscall(SYS_close_range, first, last, 0) == 0)
        return;
    long end = sysconf(_SC_OPEN_MAX) - 1;
    if (end > static_cast<long>(last))
        end = static_cast<long>(last);
    for (long fd = end; fd >= static_cast<long>(first); fd--)
        close(static_cast<int>(fd));
}

} // namespace

void ini_mdep() {
    setlocale(LC_ALL, "");
    // Numbers are written and read in one form whatever the user's locale: JSON, traces and
    // every printf/strtod in the system rely on "." as the decimal point.
    setlocale(LC_NUMERIC, "C");
    signal(SIGPIPE, SIG_IGN);
    check_error_here(pthread_attr_init(&pthread_create_attr));
    check_error_here(pthread_attr_setstacksize(&pthread_create_attr, QRX_THREAD_STACK_SIZE));
}

void become_daemon() {
    assert(!daemon_started);
    daemon_started = 1;
    int threads = count_threads();
    if (threads > 1) {
        fprintf(stderr, "QRX: error: cannot become a daemon with %d threads running\n", threads);
        exit(1);
    }

    fflush(stdout);
    fflush(stderr);
    int out_pipe[2];
    int err_pipe[2];
    int started_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) < 0 || pipe2(err_pipe, O_CLOEXEC) < 0 ||
        pipe2(started_pipe, O_CLOEXEC) < 0) {
        os_failed("pipe");
    }
    pid_t pid = fork();
    if (pid < 0)
        os_failed("fork");
    if (pid > 0) {
        close(out_pipe[1]);
        close(err_pipe[1]);
        close(started_pipe[1]);
        relay_output(out_pipe[0], err_pipe[0], started_pipe[0]);
    }

    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0)
        os_failed("open /dev/null");
    // dup2 clears close-on-exec on the copies, so the standard descriptors stay inherited.
    if (dup2(null_fd, 0) < 0 || dup2(out_pipe[1], 1) < 0 || dup2(err_pipe[1], 2) < 0) {
        os_failed("dup2");
    }
    if (null_fd != 0)
        close(null_fd);
    // Everything above 2 goes but the write end of the start-up pipe (close-on-exec, so that no
    // program the daemon runs holds the relay open).
    started_fd = started_pipe[1];
    close_fds(3, static_cast<unsigned>(started_fd) - 1);
    close_fds(static_cast<unsigned>(started_fd) + 1, ~0U);
    event_loop_descriptors_closed();

    pid = fork();
    if (pid < 0)
        os_failed("fork");
    if (pid > 0)
        _exit(0);
    if (setsid() < 0)
        os_failed("setsid");
    running_as_daemon = 1;
}

int is_daemon() {
    return running_as_daemon;
}

void close_out_and_err() {
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        os_failed("open /dev/null");
    fflush(stdout);
    fflush(stderr);
    if (started_fd >= 0) {
        // Start-up is done: the relay will end with status 0 once the output below is cut.
        const char ok = 1;
        while (write(started_fd, &ok, 1) < 0 && errno == EINTR) {
        }
        close(started_fd);
        started_fd = -1;
    }
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2)
        close(fd);
}

uint32_t rand32() {
    uint32_t value = 0;
    size_t got = 0;
    while (got < sizeof(value)) {
        ssize_t n = getrandom(reinterpret_cast<char *>(&value) + got, sizeof(value) - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        got += static_cast<size_t>(n);
    }
    if (got == sizeof(value))
        return value;

    // Only a kernel without getrandom gets here; the values are then predictable.
    if (!random_seeded) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        srandom(static_cast<unsigned>(ts.tv_sec ^ ts.tv_nsec));
        random_seeded = 1;
    }
    // random() gives 31 bits; two calls fill all 32.
    return (static_cast<uint32_t>(random()) << 16) ^ static_cast<uint32_t>(random());
}

const char *create_uuid() {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        check_error_here(errno);
    uint32_t a = static_cast<uint32_t>(ts.tv_sec);
    uint32_t b = static_cast<uint32_t>(ts.tv_nsec >> 13) & 0xffff;
    uint32_t c = rand32() & 0xfff;
    uint32_t d = rand32() & 0xfff;
    uint32_t e = rand32() & 0xffff;
    uint32_t f = rand32() & 0xffff;
    uint32_t g = rand32() & 0xffff;
    return tmp_printf("%08x-%04x-4%03x-8%03x-%04x%04x%04x", a, b, c, d, e, f, g);
}

const char *get_os_name() {
    struct utsname info;
    if (uname(&info) != 0)
        check_error_here(errno);
    int n = snprintf(os_name, sizeof(os_name), "%s %s", info.sysname, info.release);
    assert(n >= 0 && static_cast<size_t>(n) < sizeof(os_name));
    (void)n;
    return os_name;
}

const char *get_user_home() {
    if (user_home != nullptr)
        return user_home;
    struct passwd *pw = getpwuid(getuid());
    if (pw == nullptr || pw->pw_dir == nullptr)
        return nullptr;
    user_home = loc_strdup(pw->pw_dir);
    return user_home;
}

const char *get_user_name() {
    if (user_name != nullptr)
        return user_name;
    const char *name = getlogin();
    if (name == nullptr) {
        struct passwd *pw = getpwuid(getuid());
        if (pw != nullptr)
            name = pw->pw_name;
    }
    if (name == nullptr)
        return nullptr;
    user_name = loc_strdup(name);
    return user_name;
}

void qrx_set_thread_name(const char *name) {
    // The kernel keeps 15 characters; longer names would make the call fail instead.
    char buf[16];
    snprintf(buf, sizeof(buf), "%s", name);
    pthread_setname_np(pthread_self(), buf);
}

int tkill(pid_t pid, int sig) {
    return static_cast<int>(syscall(SYS_tkill, pid, sig));
}

void swap_bytes(void *buf, size_t size) {
    unsigned char *p = static_cast<unsigned char *>(buf);
    for (size_t i = 0, j = size; i + 1 < j; i++, j--) {
        unsigned char t = p[i];
        p[i] = p[j - 1];
        p[j - 1] = t;
    }
}

#ifdef QRX_OWN_STRLCPY
size_t strlcpy(char *dst, const char *src, size_t size) {
    size_t len = strlen(src);
    if (size > 0) {
        size_t n = len < size - 1 ? len : size - 1;
        memcpy(dst, src, n);
        dst[n] = 0;
    }
    return len;
}

size_t strlcat(char *dst, const char *src, size_t size) {
    size_t dlen = strnlen(dst, size);
    if (dlen == size)
        return size + strlen(src);
    return dlen + strlcpy(dst + dlen, src, size - dlen);
}
#endif

int build_ifclist(int sock, int max, ip_ifc_info *list) {
    if (max <= 0)
        return 0;
    char buf[8192];
    struct ifconf ifc;
    ifc.ifc_len = sizeof(buf);
    ifc.ifc_buf = buf;
    if (ioctl(sock, SIOCGIFCONF, &ifc) < 0) {
        int err = errno;
        print_trace(LOG_ALWAYS, "error: ioctl(SIOCGIFCONF) returned %d: %s", err,
                    errno_to_str(err));
        return 0;
    }
    int cnt = 0;
    size_t records = static_cast<size_t>(ifc.ifc_len) / sizeof(struct ifreq);
    for (size_t i = 0; i < records && cnt < max; i++) {
        struct ifreq *req = reinterpret_cast<struct ifreq *>(buf) + i;
        if (req->ifr_addr.sa_family != AF_INET)
            continue;
        struct ifreq mask_req = *req;
        if (ioctl(sock, SIOCGIFNETMASK, &mask_req) < 0) {
            int err = errno;
            print_trace(LOG_ALWAYS, "error: ioctl(SIOCGIFNETMASK) returned %d: %s", err,
                        errno_to_str(err));
            continue;
        }
        uint32_t addr;
        uint32_t mask;
        memcpy(&addr, reinterpret_cast<char *>(&req->ifr_addr) + offsetof(sockaddr_in, sin_addr),
               sizeof(addr));
        memcpy(&mask,
               reinterpret_cast<char *>(&mask_req.ifr_netmask) + offsetof(sockaddr_in, sin_addr),
               sizeof(mask));
        list[cnt].addr = addr;
        list[cnt].mask = mask;
        cnt++;
    }
    return cnt;
}
