// System-call wrappers of the Linux context layer.
#include "system/linux/linux_sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

LinuxPtraceFault fault_hook = nullptr;

// A decimal number that fits a pid, ending at a non-digit; 0 when there is none.
int parse_pid(const char *s, const char **end) {
    // The limit test runs after each digit, so with a 64-bit long v stays far from overflow: the
    // largest step is INT_MAX * 10 + 9. A number that is too large returns 0 before *end is set,
    // so a caller must check the result before it looks at end.
    long v = 0;
    const char *p = s;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        if (v > INT_MAX)
            return 0;
    }
    if (end != nullptr)
        *end = p;
    return p == s ? 0 : static_cast<int>(v);
}

} // namespace

long linux_ptrace(int request, int pid, uint64_t addr, uint64_t data, int *err) {
    if (fault_hook != nullptr) {
        int injected = fault_hook(request, pid, addr);
        if (injected != 0) {
            *err = injected;
            errno = injected;
            return -1;
        }
    }
    errno = 0;
    long res = ptrace(static_cast<enum __ptrace_request>(request), pid,
                      reinterpret_cast<void *>(addr), reinterpret_cast<void *>(data));
    int e = errno;
    // PEEK requests return the word itself, so only errno tells a failure; for the other requests
    // a result of -1 always comes with errno set.
    *err = e;
    // Leaves errno equal to *err, so a caller may report the failure through either one.
    errno = e;
    return res;
}

void linux_ptrace_set_fault(LinuxPtraceFault hook) {
    fault_hook = hook;
}

long linux_read_text(const char *path, char *buf, size_t size) {
    buf[0] = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t pos = 0;
    // One read may return only part of a file, so this goes on until end of file or a full buffer.
    // The byte held back is for the terminator: with size 512 at most 511 bytes are read.
    while (pos + 1 < size) {
        ssize_t n = read(fd, buf + pos, size - 1 - pos);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int e = errno;
            close(fd);
            buf[0] = 0;
            errno = e;
            return -1;
        }
        if (n == 0)
            break;
        pos += static_cast<size_t>(n);
    }
    close(fd);
    buf[pos] = 0;
    return static_cast<long>(pos);
}

char linux_task_state(int pid, int tid) {
    char path[64];
    char buf[512];
    snprintf(path, sizeof(path), "/proc/%d/task/%d/stat", pid, tid);
    if (linux_read_text(path, buf, sizeof(buf)) <= 0)
        return 0;
    // The command name is in parentheses and may itself hold ") ": the state follows the last one.
    const char *p = strrchr(buf, ')');
    // For "12 (a) b) S 1" p is at the last parenthesis and p[2] is 'S'. The tests run left to
    // right, so p[2] is not read when the text ends at p.
    if (p == nullptr || p[1] != ' ' || p[2] == 0)
        return 0;
    return p[2];
}

int linux_task_tgid(int tid) {
    char path[64];
    char buf[2048];
    snprintf(path, sizeof(path), "/proc/%d/status", tid);
    if (linux_read_text(path, buf, sizeof(buf)) <= 0)
        return tid;
    const char *p = strstr(buf, "\nTgid:");
    if (p == nullptr)
        return tid;
    // Skips the six characters of "\nTgid:". The newline in the search ties the match to a line
    // start, so a command name holding "Tgid:" is not taken for the field.
    p += 6;
    while (*p == ' ' || *p == '\t')
        p++;
    int tgid = parse_pid(p, nullptr);
    return tgid > 0 ? tgid : tid;
}

int linux_for_each_task(int pid, LinuxTaskVisitor visit, void *arg) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/task", pid);
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        int e = errno;
        // On failure fdopendir leaves fd with the caller; on success closedir closes it.
        close(fd);
        errno = e;
        return -1;
    }
    int res = 0;
    while (res == 0) {
        struct dirent *ent = readdir(dir);
        if (ent == nullptr)
            break;
        const char *end = nullptr;
        int tid = parse_pid(ent->d_name, &end);
        // Drops "." and "..", which parse as 0. Testing tid first matters because end may still be
        // null after a number that is too large.
        if (tid > 0 && *end == 0)
            res = visit(tid, arg);
    }
    closedir(dir);
    return res;
}
