// The SysMonitor service.
//
// Every file of a context is reached through an O_DIRECTORY descriptor of its /proc directory
// (openat, readlinkat, fstatat), never by changing the working directory: processes started
// later without a working directory of their own would otherwise begin in a /proc/<pid> that is
// often gone by then.

#include "services/host/sysmon_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "framework/context.h"
#include "framework/errors.h"
#include "framework/json.h"
#include "framework/streams.h"

namespace {

const char SYS_MON[] = "SysMonitor";

constexpr size_t ID_SIZE = 256;
constexpr size_t LINK_SIZE = 4096;
constexpr size_t STAT_SIZE = 1024; // at most 1023 bytes of a stat file are read
constexpr size_t PIECE_SIZE = 1024;

// The error of a call that has just failed.
int last_errno() {
    return errno != 0 ? errno : EIO;
}

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// The /proc directory of a context ("/proc/<pid>" or "/proc/<parent>/task/<pid>").
std::string proc_dir(int pid, int parent) {
    if (parent != 0)
        return "/proc/" + std::to_string(parent) + "/task/" + std::to_string(pid);
    return "/proc/" + std::to_string(pid);
}

// The existence check: 0 when dir is a directory; ESRCH when it is missing; ERR_INV_CONTEXT when
// it is something else; or the error of lstat.
int check_context_dir(const std::string &dir) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0)
        return errno == ENOENT ? ESRCH : last_errno();
    if (!S_ISDIR(st.st_mode))
        return ERR_INV_CONTEXT;
    return 0;
}

int open_dir(const std::string &dir) {
    return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Reads a context ID argument; false when it is longer than any ID.
bool read_id(InputStream *inp, char *id) {
    int len = json_read_string(inp, id, ID_SIZE);
    return len < static_cast<int>(ID_SIZE) && (len <= 0 || strlen(id) == static_cast<size_t>(len));
}

void reply_head(OutputStream *out, const char *token, int err) {
    write_stringz(out, "R");
    write_stringz(out, token);
    write_errno(out, err);
}

void reply_null(OutputStream *out, const char *token, int err) {
    reply_head(out, token, err);
    json_write_string(out, nullptr);
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

// Writes the members of one JSON object, with the commas between them.
struct ObjectWriter {
    OutputStream *out;
    bool first = true;
    void name(const char *n) {
        if (!first)
            write_stream(out, ',');
        first = false;
        json_write_string(out, n);
        write_stream(out, ':');
    }
    void str(const char *n, const char *v) {
        name(n);
        json_write_string(out, v);
    }
    void num(const char *n, long v) {
        name(n);
        json_write_long(out, v);
    }
    void unum(const char *n, unsigned long v) {
        name(n);
        json_write_ulong(out, v);
    }
};

// The target of a link in dir; -1 with errno on failure.
ssize_t read_link_at(int dfd, const char *name, char *buf) {
    ssize_t n = readlinkat(dfd, name, buf, LINK_SIZE);
    if (n >= 0)
        buf[n] = 0;
    return n;
}

void write_links(ObjectWriter *w, int dfd) {
    char buf[LINK_SIZE + 1];
    if (read_link_at(dfd, "cwd", buf) >= 0)
        w->str("CWD", buf);
    if (read_link_at(dfd, "root", buf) >= 0)
        w->str("Root", buf);
    errno = 0;
    if (read_link_at(dfd, "exe", buf) >= 0) {
        w->str("Exe", buf);
        w->num("ExeType", 0);
    } else if (errno == ENOENT) {
        w->num("ExeType", 1);
    } else if (errno == EACCES) {
        w->num("ExeType", 2);
    }
}

void write_owner(ObjectWriter *w, int dfd) {
    Fd f(openat(dfd, "stat", O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (f.fd < 0 || fstat(f.fd, &st) != 0)
        return;
    w->num("UID", static_cast<long>(st.st_uid));
    w->num("UGID", static_cast<long>(st.st_gid));
    if (struct passwd *pw = getpwuid(st.st_uid))
        w->str("UserName", pw->pw_name);
    if (struct group *gr = getgrgid(st.st_gid))
        w->str("GroupName", gr->gr_name);
}

void write_stat(ObjectWriter *w, const SysMonProcStat &s) {
    w->num("PID", s.pid);
    w->str("File", s.name);
    char state[2] = {s.state, 0};
    w->str("State", state);
    if (s.ppid > 0)
        w->num("PPID", s.ppid);
    w->num("PGRP", s.pgrp);
    w->num("Session", s.session);
    if (s.tty > 0)
        w->num("TTY", s.tty);
    if (s.tpgid > 0)
        w->num("TGID", s.tpgid);
    w->unum("Flags", s.flags);
    w->unum("MinFlt", s.minflt);
    w->unum("CMinFlt", s.cminflt);
    w->unum("MajFlt", s.majflt);
    w->unum("CMajFlt", s.cmajflt);
    w->unum("UTime", s.utime * 10);
    w->unum("STime", s.stime * 10);
    w->num("CUTime", s.cutime * 10);
    w->num("CSTime", s.cstime * 10);
    w->num("Priority", s.priority - 15);
    if (s.nice != 0)
        w->num("Nice", s.nice);
    if (s.itrealvalue != 0)
        w->num("ITRealValue", s.itrealvalue * 10);
    w->unum("StartTime", s.starttime * 10);
    w->unum("VSize", s.vsize);
    w->num("PSize", sysconf(_SC_PAGESIZE));
    w->num("RSS", s.rss);
    w->unum("RLimit", s.rsslim);
    if (s.startcode != 0)
        w->unum("CodeStart", s.startcode);
    if (s.endcode != 0)
        w->unum("CodeEnd", s.endcode);
    if (s.startstack != 0)
        w->unum("StackStart", s.startstack);
    w->unum("Signals", s.signal);
    w->unum("SigBlock", s.blocked);
    w->unum("SigIgnore", s.sigignore);
    w->unum("SigCatch", s.sigcatch);
    if (s.wchan != 0)
        w->unum("WChan", s.wchan);
    w->unum("NSwap", s.nswap);
    w->unum("CNSwap", s.cnswap);
    w->num("ExitSignal", s.exit_signal);
    w->num("Processor", s.processor);
    w->unum("RTPriority", s.rt_priority);
    w->unum("Policy", s.policy);
}

// Up to STAT_SIZE - 1 bytes of a file; -1 with errno when it cannot be opened or read.
ssize_t read_small_file(int dfd, const char *name, char *buf) {
    Fd f(openat(dfd, name, O_RDONLY | O_CLOEXEC));
    if (f.fd < 0)
        return -1;
    size_t len = 0;
    while (len < STAT_SIZE - 1) {
        ssize_t n = read(f.fd, buf + len, STAT_SIZE - 1 - len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        len += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(len);
}

void command_get_context(const char *token, Channel *c) {
    char id[ID_SIZE];
    bool ok = read_id(&c->inp, id);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    int parent = 0;
    int pid = ok ? id2pid(id, &parent) : 0;
    if (pid == 0) {
        reply_null(&c->out, token, 0);
        return;
    }
    std::string dir = proc_dir(pid, parent);
    int err = check_context_dir(dir);
    if (err != 0) {
        reply_null(&c->out, token, err);
        return;
    }
    OutputStream *out = &c->out;
    reply_head(out, token, 0);
    write_stream(out, '{');
    ObjectWriter w{out};
    Fd dfd(open_dir(dir));
    if (dfd.fd >= 0) {
        write_links(&w, dfd.fd);
        write_owner(&w, dfd.fd);
        char buf[STAT_SIZE];
        ssize_t n = read_small_file(dfd.fd, "stat", buf);
        if (n >= 0) {
            SysMonProcStat st;
            sys_mon_parse_stat(buf, static_cast<size_t>(n), &st);
            write_stat(&w, st);
        }
    }
    if (parent != 0)
        w.str("ParentID", pid2id(parent, 0));
    w.str("ID", id);
    write_stream(out, '}');
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void command_get_children(const char *token, Channel *c) {
    char id[ID_SIZE];
    bool ok = read_id(&c->inp, id);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    int parent = 0;
    int pid = 0;
    if (!ok || (id[0] != 0 && (pid = id2pid(id, &parent)) == 0)) {
        reply_null(&c->out, token, ERR_INV_CONTEXT);
        return;
    }
    if (parent != 0) {
        reply_null(&c->out, token, 0); // threads have no children
        return;
    }
    std::string dir = pid == 0 ? "/proc" : proc_dir(pid, 0) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        int err = last_errno();
        if (pid != 0 && err == ENOENT) {
            struct stat st;
            err = lstat(proc_dir(pid, 0).c_str(), &st) != 0 ? ESRCH : 0;
        }
        reply_null(&c->out, token, err);
        return;
    }
    OutputStream *out = &c->out;
    reply_head(out, token, 0);
    write_stream(out, '[');
    bool first = true;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        int n = atoi(e->d_name);
        if (!first)
            write_stream(out, ',');
        first = false;
        json_write_string(out, pid == 0 ? pid2id(n, 0) : pid2id(n, pid));
    }
    closedir(d);
    write_stream(out, ']');
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

// The file as an array of strings split at its zero bytes. A string that crosses the edge of a
// read is carried into the next one. The array ends at the end of the file (a last string
// without its zero byte included), at a read error, or at an empty string (two zero bytes in a
// row, or one at the start of the file).
void write_string_array(OutputStream *out, int fd) {
    write_stream(out, '[');
    std::string cur;
    bool first = true;
    bool done = false;
    char buf[PIECE_SIZE];
    auto emit = [&] {
        if (!first)
            write_stream(out, ',');
        first = false;
        json_write_string_len(out, cur.data(), cur.size());
        cur.clear();
    };
    while (!done) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] != 0) {
                cur += buf[i];
            } else if (cur.empty()) {
                done = true;
                break;
            } else {
                emit();
            }
        }
    }
    if (!done && !cur.empty())
        emit();
    write_stream(out, ']');
}

void command_get_strings(const char *token, Channel *c, const char *file) {
    char id[ID_SIZE];
    bool ok = read_id(&c->inp, id);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    int parent = 0;
    int pid = ok ? id2pid(id, &parent) : 0;
    if (pid == 0 || parent != 0) {
        reply_null(&c->out, token, ERR_INV_CONTEXT);
        return;
    }
    std::string dir = proc_dir(pid, 0);
    int err = check_context_dir(dir);
    if (err != 0) {
        reply_null(&c->out, token, err);
        return;
    }
    Fd dfd(open_dir(dir));
    Fd f(dfd.fd >= 0 ? openat(dfd.fd, file, O_RDONLY | O_CLOEXEC) : -1);
    if (f.fd < 0) {
        reply_null(&c->out, token, errno == ENOENT && dfd.fd < 0 ? ESRCH : last_errno());
        return;
    }
    reply_head(&c->out, token, 0);
    write_string_array(&c->out, f.fd);
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

void command_get_command_line(const char *token, Channel *c) {
    command_get_strings(token, c, "cmdline");
}

void command_get_environment(const char *token, Channel *c) {
    command_get_strings(token, c, "environ");
}

} // namespace

int sys_mon_parse_stat(const char *text, size_t len, SysMonProcStat *st) {
    memset(st, 0, sizeof *st);
    char buf[STAT_SIZE];
    if (len > sizeof buf - 1)
        len = sizeof buf - 1;
    memcpy(buf, text, len);
    buf[len] = 0;
    // The line is read as text: it ends at a zero byte, like the file it comes from.
    st->pid = static_cast<int>(strtol(buf, nullptr, 10));
    char *open_paren = strchr(buf, '(');
    char *close_paren = strrchr(buf, ')');
    if (open_paren == nullptr || close_paren == nullptr || close_paren < open_paren)
        return 0;
    size_t name_len = static_cast<size_t>(close_paren - open_paren - 1);
    memcpy(st->name, open_paren + 1, name_len);
    st->name[name_len] = 0;
    sscanf(close_paren + 1,
           " %c %d %d %d %d %d %lu %lu %lu %lu %lu %lu %lu %ld %ld %ld %ld %ld %ld %lu %lu %ld %lu "
           "%lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %d %d %lu %lu",
           &st->state, &st->ppid, &st->pgrp, &st->session, &st->tty, &st->tpgid, &st->flags,
           &st->minflt, &st->cminflt, &st->majflt, &st->cmajflt, &st->utime, &st->stime,
           &st->cutime, &st->cstime, &st->priority, &st->nice, &st->num_threads, &st->itrealvalue,
           &st->starttime, &st->vsize, &st->rss, &st->rsslim, &st->startcode, &st->endcode,
           &st->startstack, &st->kstkesp, &st->kstkeip, &st->signal, &st->blocked, &st->sigignore,
           &st->sigcatch, &st->wchan, &st->nswap, &st->cnswap, &st->exit_signal, &st->processor,
           &st->rt_priority, &st->policy);
    return 1;
}

void ini_sys_mon_service(Protocol *p) {
    add_command_handler(p, SYS_MON, "getContext", command_get_context);
    add_command_handler(p, SYS_MON, "getChildren", command_get_children);
    add_command_handler(p, SYS_MON, "getCommandLine", command_get_command_line);
    add_command_handler(p, SYS_MON, "getEnvironment", command_get_environment);
}
