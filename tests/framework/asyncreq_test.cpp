// The worker pool: every request kind against the same system call made directly, the pool's
// reuse of idle workers, posting from other threads, thread-creation failure, many pending reads
// at once, the clock, and shutdown.
#include "framework/asyncreq.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/errors.h"
#include "framework/events.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/shutdown.h"
#include "framework/trace.h"

namespace {

// ---- Running the event loop until something has happened ----

std::function<bool()> loop_pred;
std::chrono::steady_clock::time_point loop_deadline;
bool loop_timed_out = false;
// Only ever grows. Tests compare it with a target taken before they post, so completions from
// earlier tests do no harm.
int completions = 0;

// Polls by posting itself again with a delay of 1000 until the predicate holds or the deadline has
// passed. The predicate is tested first, so a condition that comes true at the last moment still
// counts as success.
void loop_check(void *) {
    if (loop_pred()) {
        cancel_event_loop();
    } else if (std::chrono::steady_clock::now() > loop_deadline) {
        loop_timed_out = true;
        cancel_event_loop();
    } else {
        post_event_with_delay(loop_check, nullptr, 1000);
    }
}

// Runs the loop on this thread until pred holds; false when it did not within the time limit.
bool run_loop_until(std::function<bool()> pred, int timeout_ms = 20000) {
    // The predicate is kept in a global, so run_loop_until must not be called from inside a
    // running loop. Callers pass lambdas that refer to their locals, which is another reason why
    // no check may be left queued on return.
    loop_pred = std::move(pred);
    loop_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    loop_timed_out = false;
    post_event(loop_check, nullptr);
    run_event_loop();
    // The check may still be queued as a timer; it must not run in a later loop.
    while (cancel_event(loop_check, nullptr, 0)) {
    }
    return !loop_timed_out;
}

void count_done(void *) {
    completions++;
}

// Posts req and runs the loop until it has completed.
void run_request(AsyncReqInfo *req) {
    // The target is taken before the request is posted, so its completion cannot be missed. A
    // failing ASSERT returns from this helper only; the calling test goes on.
    int target = completions + 1;
    req->done = count_done;
    async_req_post(req);
    ASSERT_TRUE(run_loop_until([&] { return completions >= target; }));
}

// Counts the threads of this process, the calling one included, as the kernel lists them.
int thread_count() {
    int n = 0;
    for (auto &e : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)e;
        n++;
    }
    return n;
}

class AsyncReqTest : public ::testing::Test {
  protected:
    // Runs once for the suite, so the tests share one event queue and one pool. Workers left idle
    // by one test are still there in the next, which is why thread counts are compared with limits
    // or earlier counts and not with fixed numbers.
    static void SetUpTestSuite() {
        ini_mdep();
        ini_events_queue();
        ini_asyncreq();
    }
};

// ---- A fresh set of files, pipes and sockets for one side of a comparison ----

struct Env {
    std::string dir;
    // Descriptors start at -1, and the destructor closes those that are not negative. A case that
    // closes one itself must set it back to -1, or the destructor would close a number that may
    // belong to something else by then.
    int file_rd = -1;             // "f" read-only
    int file_rw = -1;             // "f" read-write
    int pipe_r = -1, pipe_w = -1; // "pipe data" waiting in the pipe
    int sp[2] = {-1, -1};         // socketpair; "sock data" waiting on sp[0]
    int udp_a = -1, udp_b = -1;   // bound UDP sockets on 127.0.0.1; "dgram" waiting on udp_a
    sockaddr_in udp_a_addr{}, udp_b_addr{};
    int listener = -1; // listening TCP socket on 127.0.0.1, one connection waiting
    sockaddr_in listener_addr{};
    int client = -1;            // the waiting connection's client end
    int unconnected = -1;       // a fresh TCP socket
    sockaddr_in refused_addr{}; // a bound port that nobody listens on
    int refused_holder = -1;
    int closed_fd = -1; // a descriptor number that is not open
    pid_t child = -1;
    // Receives the data of reads and receives. A worker writes it while the request runs, so the
    // Env must outlive the request.
    char buf[64] = {};
    sockaddr_in from{};

    Env() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/qrx-asyncreq-XXXXXX";
        dir = ok(mkdtemp(tmpl) != nullptr) ? tmpl : "";
        write_file("f", "hello world");
        ok(mkdir(path("d").c_str(), 0755) == 0);
        ok(mkdir(path("full").c_str(), 0755) == 0);
        write_file("full/x", "x");
        ok(symlink("f", path("link").c_str()) == 0);
        file_rd = open(path("f").c_str(), O_RDONLY | O_CLOEXEC);
        file_rw = open(path("f").c_str(), O_RDWR | O_CLOEXEC);
        int p[2];
        ok(pipe2(p, O_CLOEXEC) == 0);
        pipe_r = p[0];
        pipe_w = p[1];
        ok(write(pipe_w, "pipe data", 9) == 9);
        ok(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) == 0);
        ok(send(sp[1], "sock data", 9, 0) == 9);
        udp_a = bound_socket(SOCK_DGRAM, &udp_a_addr);
        udp_b = bound_socket(SOCK_DGRAM, &udp_b_addr);
        ok(sendto(udp_b, "dgram", 5, 0, reinterpret_cast<sockaddr *>(&udp_a_addr),
                  sizeof(udp_a_addr)) == 5);
        listener = bound_socket(SOCK_STREAM, &listener_addr);
        ok(listen(listener, 8) == 0);
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // This succeeds although nobody has called accept: the kernel completes the connection and
        // queues it in the backlog. An accept on listener therefore returns at once.
        ok(connect(client, reinterpret_cast<sockaddr *>(&listener_addr), sizeof(listener_addr)) ==
           0);
        unconnected = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Bound but never listening, so a connection to it is refused. Keeping the socket open
        // prevents another program from taking the port and accepting after all.
        refused_holder = bound_socket(SOCK_STREAM, &refused_addr);
        // Yields a number that was valid a moment ago and is now free. It has to be the last step,
        // since a descriptor opened later in the constructor could receive the same number.
        closed_fd = dup(file_rd);
        close(closed_fd);
    }
    ~Env() {
        for (int fd : {file_rd, file_rw, pipe_r, pipe_w, sp[0], sp[1], udp_a, udp_b, listener,
                       client, unconnected, refused_holder}) {
            if (fd >= 0)
                close(fd);
        }
        // Collects a child that no case waited for, so that it does not remain a zombie. Cases
        // that did wait set child to -1.
        if (child > 0)
            waitpid(child, nullptr, 0);
        std::filesystem::remove_all(dir);
    }
    // Records a test failure and lets the set-up go on. errno is read here, so the system call has
    // to be the last thing the argument expression does.
    static bool ok(bool done) {
        if (!done)
            ADD_FAILURE() << "test set-up failed: " << strerror(errno);
        return done;
    }
    std::string path(const char *name) const { return dir + "/" + name; }
    void write_file(const char *name, const char *text) const {
        int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ok(fd >= 0 && write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text)));
        close(fd);
    }
    // Opens the file anew and so reads from its start, whatever the positions of file_rd and
    // file_rw are. At most 256 bytes are returned; a file that cannot be opened gives "<missing>",
    // which differs from an empty one.
    std::string read_file(const char *name) const {
        char b[256];
        int fd = open(path(name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return "<missing>";
        ssize_t n = read(fd, b, sizeof(b));
        close(fd);
        return std::string(b, n > 0 ? static_cast<size_t>(n) : 0);
    }
    static int bound_socket(int type, sockaddr_in *addr) {
        int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        addr->sin_family = AF_INET;
        // Port 0 lets the kernel pick a free port; getsockname below then writes the chosen port
        // into *addr for the peers to use.
        addr->sin_port = 0;
        addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok(bind(s, reinterpret_cast<sockaddr *>(addr), sizeof(*addr)) == 0);
        socklen_t len = sizeof(*addr);
        ok(getsockname(s, reinterpret_cast<sockaddr *>(addr), &len) == 0);
        return s;
    }
    pid_t fork_child(int code) {
        // The child leaves through _exit, so it runs no exit handlers and flushes no copied stdio
        // buffers of the test program. The parent remembers the pid for the case and for the
        // destructor.
        child = fork();
        if (child == 0)
            _exit(code);
        return child;
    }
};

// What a call did, in terms that do not depend on which Env it ran in.
struct Outcome {
    long rval;
    int error;
    std::string effect;
    // Compares result, error and effect, so a request matches only when all three agree with the
    // direct call.
    bool operator==(const Outcome &o) const = default;
    Outcome with(std::string e) const { return {rval, error, std::move(e)}; }
};

std::ostream &operator<<(std::ostream &os, const Outcome &o) {
    return os << "{rval " << o.rval << ", error " << o.error << " (" << strerror(o.error) << "), \""
              << o.effect << "\"}";
}

// The result of a direct call; errno is read before anything else can change it, and the effect
// is added after: direct(n).with(effect).
Outcome direct(long rval) {
    return {rval, rval < 0 ? errno : 0, ""};
}

// A failed call (-1) and an end of input (0) both give an empty string, so stale buffer contents
// never enter a comparison.
std::string bytes(const Env &e, long n) {
    return n > 0 ? std::string(e.buf, static_cast<size_t>(n)) : "";
}

// Only fields that are equal for two separately created files are used. Inode numbers and times
// differ between the two Envs and would make each comparison fail.
std::string stat_summary(const struct stat &st) {
    return "size " + std::to_string(st.st_size) + " mode " + std::to_string(st.st_mode) +
           " nlink " + std::to_string(st.st_nlink) + " uid " + std::to_string(st.st_uid);
}

// An fd result is a number that differs between runs: only whether it is a descriptor counts.
long fd_result(long fd) {
    // Descriptors 7 and 12 both become 0, while -1 stays -1 and still counts as a failure in
    // direct().
    return fd >= 0 ? 0 : fd;
}

struct CallCase {
    // The members are plain function pointers, so the lambdas in the tables capture nothing; what
    // a case needs comes from the Env and the request.
    const char *name;
    void (*fill)(Env &e, AsyncReqInfo &r);
    Outcome (*request)(Env &e, AsyncReqInfo &r); // the outcome of the completed request
    Outcome (*call)(Env &e);                     // the same call made directly
};

// Keeps buf as a pointer only. The worker uses it later, so it must stay valid until the request
// has completed.
void fill_fio(AsyncReqInfo &r, int type, int fd, void *buf, size_t size, int64_t offset = 0) {
    r.type = type;
    r.u.fio.fd = fd;
    r.u.fio.bufp = buf;
    r.u.fio.bufsz = size;
    r.u.fio.offset = offset;
}

void fill_name(Env &e, AsyncReqInfo &r, int type, const char *name, int flags = 0) {
    r.type = type;
    // The string from e.path() dies at the end of this statement, while a worker reads the name
    // later; hence the heap copy. expect_same_as_direct frees it for the request types that are
    // filled here.
    r.u.fio.file_name = loc_strdup(e.path(name).c_str());
    r.u.fio.flags = flags;
    r.u.fio.permission = 0644;
}

Outcome fio_bytes(Env &e, AsyncReqInfo &r) {
    return {r.u.fio.rval, r.error, bytes(e, r.u.fio.rval)};
}
// Shows what a write did to "f". For the pipe cases it shows that the file stayed as it was.
Outcome fio_file(Env &e, AsyncReqInfo &r) {
    return {r.u.fio.rval, r.error, e.read_file("f")};
}
Outcome fio_stat(Env &, AsyncReqInfo &r) {
    return {r.u.fio.rval, r.error, r.u.fio.rval == 0 ? stat_summary(r.u.fio.statbuf) : ""};
}
Outcome fio_fd(Env &, AsyncReqInfo &r) {
    // Closes the descriptor that the request opened, since nothing else owns it, before its number
    // is reduced to success or failure.
    if (r.u.fio.rval >= 0)
        close(static_cast<int>(r.u.fio.rval));
    return {fd_result(r.u.fio.rval), r.error, ""};
}
Outcome fio_exists(Env &e, AsyncReqInfo &r) {
    return {r.u.fio.rval, r.error, access(e.path("d").c_str(), F_OK) == 0 ? "d" : "no d"};
}
// direct() runs before the summary is built, so errno is still that of the stat call. After a
// failure st was never filled in and is not looked at.
Outcome stat_direct(int rval, const struct stat &st) {
    return direct(rval).with(rval == 0 ? stat_summary(st) : "");
}
Outcome open_direct(int fd) {
    // direct() reads errno before the close below can change it; fd_result leaves a failing -1
    // intact for it.
    Outcome o = direct(fd_result(fd));
    if (fd >= 0)
        close(fd);
    return o;
}

// Each case runs twice, once directly and once through the pool, each time in a new Env. A case
// may therefore use up, change or close what it finds there. The tables hold no expected values:
// the kernel's own answer is the expectation.
const CallCase file_cases[] = {
    {"read file", [](Env &e, AsyncReqInfo &r) { fill_fio(r, AsyncReqRead, e.file_rd, e.buf, 64); },
     fio_bytes,
     [](Env &e) {
         // Reads the whole file: 64 bytes are asked for and the 11 of "hello world" come back, so
         // the short count is compared too.
         long n = read(e.file_rd, e.buf, 64);
         return direct(n).with(bytes(e, n));
     }},
    {"read pipe", [](Env &e, AsyncReqInfo &r) { fill_fio(r, AsyncReqRead, e.pipe_r, e.buf, 64); },
     fio_bytes,
     [](Env &e) {
         long n = read(e.pipe_r, e.buf, 64);
         return direct(n).with(bytes(e, n));
     }},
    {"read closed descriptor",
     [](Env &e, AsyncReqInfo &r) { fill_fio(r, AsyncReqRead, e.closed_fd, e.buf, 64); }, fio_bytes,
     [](Env &e) { return direct(read(e.closed_fd, e.buf, 64)); }},
    {"read write end of pipe",
     [](Env &e, AsyncReqInfo &r) { fill_fio(r, AsyncReqRead, e.pipe_w, e.buf, 64); }, fio_bytes,
     [](Env &e) { return direct(read(e.pipe_w, e.buf, 64)); }},
    {"write file",
     [](Env &e, AsyncReqInfo &r) {
         // bufp is not const because reads use the same field; a write only reads the literal. The
         // file becomes "HELLO world".
         fill_fio(r, AsyncReqWrite, e.file_rw, const_cast<char *>("HELLO"), 5);
     },
     fio_file,
     [](Env &e) {
         long n = write(e.file_rw, "HELLO", 5);
         return direct(n).with(e.read_file("f"));
     }},
    {"write read-only descriptor",
     [](Env &e, AsyncReqInfo &r) {
         fill_fio(r, AsyncReqWrite, e.file_rd, const_cast<char *>("HELLO"), 5);
     },
     fio_file,
     [](Env &e) {
         long n = write(e.file_rd, "HELLO", 5);
         return direct(n).with(e.read_file("f"));
     }},
    {"pread at offset",
     [](Env &e, AsyncReqInfo &r) { fill_fio(r, AsyncReqSeekRead, e.file_rd, e.buf, 64, 6); },
     fio_bytes,
     [](Env &e) {
         // Offset 6 of "hello world" leaves the 5 bytes "world".
         long n = pread(e.file_rd, e.buf, 64, 6);
         return direct(n).with(bytes(e, n));
     }},
    {"pread negative offset",
     [](Env &e, AsyncReqInfo &r) { fill_fio(r, AsyncReqSeekRead, e.file_rd, e.buf, 64, -1); },
     fio_bytes, [](Env &e) { return direct(pread(e.file_rd, e.buf, 64, -1)); }},
    {"pread pipe",
     [](Env &e, AsyncReqInfo &r) { fill_fio(r, AsyncReqSeekRead, e.pipe_r, e.buf, 64, 0); },
     fio_bytes, [](Env &e) { return direct(pread(e.pipe_r, e.buf, 64, 0)); }},
    {"pwrite at offset",
     [](Env &e, AsyncReqInfo &r) {
         // Writes 2 bytes at offset 2, which turns "hello world" into "heLLo world" and keeps its
         // length.
         fill_fio(r, AsyncReqSeekWrite, e.file_rw, const_cast<char *>("LL"), 2, 2);
     },
     fio_file,
     [](Env &e) {
         long n = pwrite(e.file_rw, "LL", 2, 2);
         return direct(n).with(e.read_file("f"));
     }},
    {"pwrite pipe",
     [](Env &e, AsyncReqInfo &r) {
         // A pipe has no positions, so the positioned write fails with ESPIPE and nothing is
         // written.
         fill_fio(r, AsyncReqSeekWrite, e.pipe_w, const_cast<char *>("LL"), 2, 0);
     },
     fio_file,
     [](Env &e) {
         long n = pwrite(e.pipe_w, "LL", 2, 0);
         return direct(n).with(e.read_file("f"));
     }},
    {"open existing", [](Env &e, AsyncReqInfo &r) { fill_name(e, r, AsyncReqOpen, "f", O_RDONLY); },
     fio_fd, [](Env &e) { return open_direct(open(e.path("f").c_str(), O_RDONLY | O_CLOEXEC)); }},
    {"open missing",
     [](Env &e, AsyncReqInfo &r) { fill_name(e, r, AsyncReqOpen, "nope", O_RDONLY); }, fio_fd,
     [](Env &e) { return open_direct(open(e.path("nope").c_str(), O_RDONLY | O_CLOEXEC)); }},
    {"open exclusive existing",
     [](Env &e, AsyncReqInfo &r) { fill_name(e, r, AsyncReqOpen, "f", O_RDWR | O_CREAT | O_EXCL); },
     fio_fd,
     [](Env &e) {
         return open_direct(open(e.path("f").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
     }},
    {"close",
     [](Env &e, AsyncReqInfo &r) {
         fill_fio(r, AsyncReqClose, e.file_rw, nullptr, 0);
         // The request now owns the descriptor and closes it. Clearing the field here keeps the
         // Env destructor from closing the number a second time.
         e.file_rw = -1;
     },
     [](Env &, AsyncReqInfo &r) {
         return Outcome{r.u.fio.rval, r.error, ""};
     },
     [](Env &e) {
         Outcome o = direct(close(e.file_rw));
         e.file_rw = -1;
         return o;
     }},
    {"close closed descriptor",
     [](Env &e, AsyncReqInfo &r) { fill_fio(r, AsyncReqClose, e.closed_fd, nullptr, 0); },
     [](Env &, AsyncReqInfo &r) {
         return Outcome{r.u.fio.rval, r.error, ""};
     },
     [](Env &e) { return direct(close(e.closed_fd)); }},
    {"stat file", [](Env &e, AsyncReqInfo &r) { fill_name(e, r, AsyncReqStat, "link"); }, fio_stat,
     [](Env &e) {
         // "link" points to "f", and stat follows it: the size is 11, that of the file. The lstat
         // case below uses the same name and gets the link itself, of size 1.
         struct stat st;
         int n = stat(e.path("link").c_str(), &st);
         return stat_direct(n, st);
     }},
    {"stat missing", [](Env &e, AsyncReqInfo &r) { fill_name(e, r, AsyncReqStat, "nope"); },
     fio_stat,
     [](Env &e) {
         struct stat st;
         int n = stat(e.path("nope").c_str(), &st);
         return stat_direct(n, st);
     }},
    {"stat through a file", [](Env &e, AsyncReqInfo &r) { fill_name(e, r, AsyncReqStat, "f/x"); },
     fio_stat,
     [](Env &e) {
         // Using a file as a directory fails with ENOTDIR, which differs from the ENOENT of a
         // missing name, so the exact error has to come through.
         struct stat st;
         int n = stat(e.path("f/x").c_str(), &st);
         return stat_direct(n, st);
     }},
    {"lstat symlink", [](Env &e, AsyncReqInfo &r) { fill_name(e, r, AsyncReqLstat, "link"); },
     fio_stat,
     [](Env &e) {
         struct stat st;
         int n = lstat(e.path("link").c_str(), &st);
         return stat_direct(n, st);
     }},
    {"lstat missing", [](Env &e, AsyncReqInfo &r) { fill_name(e, r, AsyncReqLstat, "nope"); },
     fio_stat,
     [](Env &e) {
         struct stat st;
         int n = lstat(e.path("nope").c_str(), &st);
         return stat_direct(n, st);
     }},
    {"fstat", [](Env &e, AsyncReqInfo &r) { fill_fio(r, AsyncReqFstat, e.file_rd, nullptr, 0); },
     fio_stat,
     [](Env &e) {
         struct stat st;
         int n = fstat(e.file_rd, &st);
         return stat_direct(n, st);
     }},
    {"fstat closed descriptor",
     [](Env &e, AsyncReqInfo &r) { fill_fio(r, AsyncReqFstat, e.closed_fd, nullptr, 0); }, fio_stat,
     [](Env &e) {
         struct stat st;
         int n = fstat(e.closed_fd, &st);
         return stat_direct(n, st);
     }},
    {"remove empty directory",
     [](Env &e, AsyncReqInfo &r) { fill_name(e, r, AsyncReqRemove, "d"); }, fio_exists,
     [](Env &e) {
         // remove() takes an empty directory as well as a file. The next case uses "full", which
         // holds a file and so makes the call fail.
         int n = remove(e.path("d").c_str());
         return direct(n).with(access(e.path("d").c_str(), F_OK) == 0 ? "d" : "no d");
     }},
    {"remove full directory",
     [](Env &e, AsyncReqInfo &r) { fill_name(e, r, AsyncReqRemove, "full"); },
     [](Env &, AsyncReqInfo &r) {
         return Outcome{r.u.fio.rval, r.error, ""};
     },
     [](Env &e) { return direct(remove(e.path("full").c_str())); }},
    {"remove missing", [](Env &e, AsyncReqInfo &r) { fill_name(e, r, AsyncReqRemove, "nope"); },
     [](Env &, AsyncReqInfo &r) {
         return Outcome{r.u.fio.rval, r.error, ""};
     },
     [](Env &e) { return direct(remove(e.path("nope").c_str())); }},
};

// Leaves addr and addrlen alone. They are null and 0 from the zeroed request, which is the variant
// without an address; cases with an address set them afterwards.
void fill_sio(AsyncReqInfo &r, int type, int sock, void *buf, size_t size, int flags = 0) {
    r.type = type;
    r.u.sio.sock = sock;
    r.u.sio.bufp = buf;
    r.u.sio.bufsz = size;
    r.u.sio.flags = flags;
}

Outcome sio_bytes(Env &e, AsyncReqInfo &r) {
    return {r.u.sio.rval, r.error, bytes(e, r.u.sio.rval)};
}
// What the peer of a send received.
std::string peer_received(int sock) {
    char b[64];
    // MSG_DONTWAIT makes an empty socket give "" instead of hanging the test. Cases also call this
    // just to drain data that the Env put there.
    ssize_t n = recv(sock, b, sizeof(b), MSG_DONTWAIT);
    return n > 0 ? std::string(b, static_cast<size_t>(n)) : "";
}
Outcome sio_sent(Env &e, AsyncReqInfo &r) {
    return {r.u.sio.rval, r.error, peer_received(e.sp[1])};
}
std::string from_sender(const Env &e, long n) {
    // Adds " from b" only when the returned address carries the port of udp_b, the socket that
    // sent the datagram. This proves that the address was filled in without comparing port
    // numbers, which differ between runs.
    return bytes(e, n) + (n > 0 && e.from.sin_port == e.udp_b_addr.sin_port ? " from b" : "");
}
Outcome accepted(long fd) {
    // Reads errno before the close below. For a finished request that errno is not the worker's,
    // so the request side has to replace error with r.error.
    Outcome o = direct(fd_result(fd));
    if (fd >= 0)
        close(static_cast<int>(fd));
    return o;
}

const CallCase socket_cases[] = {
    {"recv", [](Env &e, AsyncReqInfo &r) { fill_sio(r, AsyncReqRecv, e.sp[0], e.buf, 64); },
     sio_bytes,
     [](Env &e) {
         long n = recv(e.sp[0], e.buf, 64, 0);
         return direct(n).with(bytes(e, n));
     }},
    {"recv peek",
     [](Env &e, AsyncReqInfo &r) { fill_sio(r, AsyncReqRecv, e.sp[0], e.buf, 4, MSG_PEEK); },
     [](Env &e, AsyncReqInfo &r) {
         // A peek must leave the data queued: 4 bytes give "sock", and the receive that follows
         // still finds everything, so the effect is "sock/sock data".
         Outcome o = sio_bytes(e, r);
         o.effect += "/" + peer_received(e.sp[0]);
         return o;
     },
     [](Env &e) {
         long n = recv(e.sp[0], e.buf, 4, MSG_PEEK);
         return direct(n).with(bytes(e, n) + "/" + peer_received(e.sp[0]));
     }},
    {"recv after peer closed",
     [](Env &e, AsyncReqInfo &r) {
         // The waiting "sock data" has to go first; otherwise the request would return it instead
         // of the 0 that marks the end of input.
         peer_received(e.sp[0]);
         close(e.sp[1]);
         e.sp[1] = -1;
         fill_sio(r, AsyncReqRecv, e.sp[0], e.buf, 64);
     },
     sio_bytes,
     [](Env &e) {
         peer_received(e.sp[0]);
         close(e.sp[1]);
         e.sp[1] = -1;
         long n = recv(e.sp[0], e.buf, 64, 0);
         return direct(n);
     }},
    {"recv nothing without waiting",
     [](Env &e, AsyncReqInfo &r) {
         // With the socket drained there is nothing to receive, and MSG_DONTWAIT turns what would
         // be an endless wait into EAGAIN.
         peer_received(e.sp[0]);
         fill_sio(r, AsyncReqRecv, e.sp[0], e.buf, 64, MSG_DONTWAIT);
     },
     sio_bytes,
     [](Env &e) {
         peer_received(e.sp[0]);
         return direct(recv(e.sp[0], e.buf, 64, MSG_DONTWAIT));
     }},
    {"recv on a file",
     [](Env &e, AsyncReqInfo &r) { fill_sio(r, AsyncReqRecv, e.file_rd, e.buf, 64); }, sio_bytes,
     [](Env &e) { return direct(recv(e.file_rd, e.buf, 64, 0)); }},
    {"send",
     [](Env &e, AsyncReqInfo &r) {
         fill_sio(r, AsyncReqSend, e.sp[0], const_cast<char *>("reply"), 5);
     },
     sio_sent,
     [](Env &e) {
         long n = send(e.sp[0], "reply", 5, 0);
         return direct(n).with(peer_received(e.sp[1]));
     }},
    {"send after shutdown",
     [](Env &e, AsyncReqInfo &r) {
         shutdown(e.sp[0], SHUT_WR);
         // Sending on a socket that is shut down for writing fails with EPIPE and would normally
         // raise SIGPIPE, which ends the process. MSG_NOSIGNAL leaves only the error.
         fill_sio(r, AsyncReqSend, e.sp[0], const_cast<char *>("x"), 1, MSG_NOSIGNAL);
     },
     sio_sent,
     [](Env &e) {
         shutdown(e.sp[0], SHUT_WR);
         long n = send(e.sp[0], "x", 1, MSG_NOSIGNAL);
         return direct(n).with(peer_received(e.sp[1]));
     }},
    {"recvfrom with address",
     [](Env &e, AsyncReqInfo &r) {
         fill_sio(r, AsyncReqRecvFrom, e.udp_a, e.buf, 64);
         r.u.sio.addr = reinterpret_cast<sockaddr *>(&e.from);
         // Gives the room available at addr, as a receive with an address needs; the direct call
         // passes the same size through len.
         r.u.sio.addrlen = sizeof(e.from);
     },
     [](Env &e, AsyncReqInfo &r) {
         return Outcome{r.u.sio.rval, r.error, from_sender(e, r.u.sio.rval)};
     },
     [](Env &e) {
         socklen_t len = sizeof(e.from);
         long n = recvfrom(e.udp_a, e.buf, 64, 0, reinterpret_cast<sockaddr *>(&e.from), &len);
         return direct(n).with(from_sender(e, n));
     }},
    {"recvfrom without address",
     [](Env &e, AsyncReqInfo &r) { fill_sio(r, AsyncReqRecvFrom, e.udp_a, e.buf, 64); }, sio_bytes,
     [](Env &e) {
         long n = recvfrom(e.udp_a, e.buf, 64, 0, nullptr, nullptr);
         return direct(n).with(bytes(e, n));
     }},
    {"recvfrom nothing without waiting",
     [](Env &e, AsyncReqInfo &r) {
         fill_sio(r, AsyncReqRecvFrom, e.udp_b, e.buf, 64, MSG_DONTWAIT);
     },
     sio_bytes,
     [](Env &e) { return direct(recvfrom(e.udp_b, e.buf, 64, MSG_DONTWAIT, nullptr, nullptr)); }},
    {"sendto",
     [](Env &e, AsyncReqInfo &r) {
         fill_sio(r, AsyncReqSendTo, e.udp_b, const_cast<char *>("to a"), 4);
         r.u.sio.addr = reinterpret_cast<sockaddr *>(&e.udp_a_addr);
         r.u.sio.addrlen = sizeof(e.udp_a_addr);
     },
     [](Env &e, AsyncReqInfo &r) {
         // udp_a already holds "dgram" from the set-up. Datagrams arrive in order, so the first
         // receive discards that one and the second returns "to a".
         peer_received(e.udp_a);
         return Outcome{r.u.sio.rval, r.error, peer_received(e.udp_a)};
     },
     [](Env &e) {
         long n = sendto(e.udp_b, "to a", 4, 0, reinterpret_cast<sockaddr *>(&e.udp_a_addr),
                         sizeof(e.udp_a_addr));
         peer_received(e.udp_a);
         return direct(n).with(peer_received(e.udp_a));
     }},
    {"sendto short address",
     [](Env &e, AsyncReqInfo &r) {
         fill_sio(r, AsyncReqSendTo, e.udp_b, const_cast<char *>("x"), 1);
         r.u.sio.addr = reinterpret_cast<sockaddr *>(&e.udp_a_addr);
         // Two bytes cover only the address family. The length is too short for a sockaddr_in, so
         // the call fails before anything is sent.
         r.u.sio.addrlen = 2;
     },
     sio_bytes,
     [](Env &e) {
         return direct(sendto(e.udp_b, "x", 1, 0, reinterpret_cast<sockaddr *>(&e.udp_a_addr), 2));
     }},
    {"accept with address",
     [](Env &e, AsyncReqInfo &r) {
         r.type = AsyncReqAccept;
         r.u.acc.sock = e.listener;
         r.u.acc.addr = reinterpret_cast<sockaddr *>(&e.from);
         r.u.acc.addrlen = sizeof(e.from);
     },
     [](Env &e, AsyncReqInfo &r) {
         // The flags must be read while the descriptor is open, and accepted() on the next line
         // closes it.
         int flags = r.u.acc.rval >= 0 ? fcntl(r.u.acc.rval, F_GETFD) : 0;
         Outcome o = accepted(r.u.acc.rval);
         // accepted() took the errno of this thread, but the call failed or succeeded in a worker;
         // the request carries the right value.
         o.error = r.error;
         o.effect = std::string(e.from.sin_family == AF_INET ? "inet" : "?") +
                    (flags & FD_CLOEXEC ? " cloexec" : "");
         return o;
     },
     [](Env &e) {
         socklen_t len = sizeof(e.from);
         int fd = accept4(e.listener, reinterpret_cast<sockaddr *>(&e.from), &len, SOCK_CLOEXEC);
         Outcome o = accepted(fd);
         // Written out and not measured: SOCK_CLOEXEC was passed just above. The request side
         // measures the flag, so this is where a worker that forgets it would show up.
         o.effect = std::string(e.from.sin_family == AF_INET ? "inet" : "?") + " cloexec";
         return o;
     }},
    {"accept without address",
     [](Env &e, AsyncReqInfo &r) {
         r.type = AsyncReqAccept;
         r.u.acc.sock = e.listener;
     },
     [](Env &, AsyncReqInfo &r) {
         Outcome o = accepted(r.u.acc.rval);
         o.error = r.error;
         return o;
     },
     [](Env &e) { return accepted(accept(e.listener, nullptr, nullptr)); }},
    {"accept on a socket that does not listen",
     [](Env &e, AsyncReqInfo &r) {
         r.type = AsyncReqAccept;
         // unconnected is a valid TCP socket that never called listen, so accept fails instead of
         // waiting.
         r.u.acc.sock = e.unconnected;
     },
     [](Env &, AsyncReqInfo &r) {
         return Outcome{fd_result(r.u.acc.rval), r.error, ""};
     },
     [](Env &e) { return accepted(accept(e.unconnected, nullptr, nullptr)); }},
    {"connect",
     [](Env &e, AsyncReqInfo &r) {
         r.type = AsyncReqConnect;
         r.u.con.sock = e.unconnected;
         // The listener's backlog of 8 holds only the connection made by the set-up, so this one
         // is completed by the kernel without an accept.
         r.u.con.addr = reinterpret_cast<sockaddr *>(&e.listener_addr);
         r.u.con.addrlen = sizeof(e.listener_addr);
     },
     [](Env &, AsyncReqInfo &r) {
         return Outcome{r.u.con.rval, r.error, ""};
     },
     [](Env &e) {
         return direct(connect(e.unconnected, reinterpret_cast<sockaddr *>(&e.listener_addr),
                               sizeof(e.listener_addr)));
     }},
    {"connect refused",
     [](Env &e, AsyncReqInfo &r) {
         r.type = AsyncReqConnect;
         r.u.con.sock = e.unconnected;
         r.u.con.addr = reinterpret_cast<sockaddr *>(&e.refused_addr);
         r.u.con.addrlen = sizeof(e.refused_addr);
     },
     [](Env &, AsyncReqInfo &r) {
         return Outcome{r.u.con.rval, r.error, ""};
     },
     [](Env &e) {
         return direct(connect(e.unconnected, reinterpret_cast<sockaddr *>(&e.refused_addr),
                               sizeof(e.refused_addr)));
     }},
    {"waitpid exited child",
     [](Env &e, AsyncReqInfo &r) {
         r.type = AsyncReqWaitpid;
         // The fork happens on this thread and the wait in a worker. That works because a child
         // belongs to the whole process, not to the thread that forked it.
         r.u.wpid.pid = e.fork_child(7);
         r.u.wpid.options = __WALL;
     },
     [](Env &e, AsyncReqInfo &r) {
         // Pids differ between runs, so a match becomes 1. Exit code 7 appears in the status as 7
         // << 8, that is 1792, on both sides. Clearing child tells the destructor that it has been
         // collected.
         bool mine = r.u.wpid.rval == e.child;
         if (mine)
             e.child = -1;
         return Outcome{mine ? 1 : r.u.wpid.rval, r.error,
                        "status " + std::to_string(r.u.wpid.status)};
     },
     [](Env &e) {
         int status = 0;
         pid_t pid = waitpid(e.fork_child(7), &status, __WALL);
         bool mine = pid == e.child;
         if (mine)
             e.child = -1;
         // Members in braces are evaluated from left to right, so errno is read before the string
         // is built.
         return Outcome{mine ? 1 : pid, pid < 0 ? errno : 0, "status " + std::to_string(status)};
     }},
    {"waitpid not a child",
     [](Env &, AsyncReqInfo &r) {
         r.type = AsyncReqWaitpid;
         // Process 1 exists but is not a child of this test, so the wait fails at once with
         // ECHILD.
         r.u.wpid.pid = 1;
         r.u.wpid.options = __WALL;
     },
     [](Env &, AsyncReqInfo &r) {
         return Outcome{r.u.wpid.rval, r.error, ""};
     },
     [](Env &) {
         int status;
         return direct(waitpid(1, &status, __WALL));
     }},
};

void expect_same_as_direct(const CallCase &c) {
    SCOPED_TRACE(c.name);
    Outcome want;
    {
        // The direct call gets a scope of its own, so its files and sockets are gone before the
        // second Env is made and neither run can see what the other left.
        Env e;
        want = c.call(e);
    }
    Env e;
    AsyncReqInfo r{};
    c.fill(e, r);
    run_request(&r);
    Outcome got = c.request(e, r);
    // These are the types that fill_name gives a heap copy of the name. For the others file_name
    // was never set, as they work on descriptors or use another member of the union.
    if (r.type == AsyncReqOpen || r.type == AsyncReqStat || r.type == AsyncReqLstat ||
        r.type == AsyncReqRemove) {
        loc_free(r.u.fio.file_name);
    }
    EXPECT_EQ(got, want);
}

TEST_F(AsyncReqTest, FileCallsMatchDirectCalls) {
    for (const CallCase &c : file_cases)
        expect_same_as_direct(c);
}

TEST_F(AsyncReqTest, SocketAndProcessCallsMatchDirectCalls) {
    for (const CallCase &c : socket_cases)
        expect_same_as_direct(c);
}

TEST_F(AsyncReqTest, OpenAndAcceptMakeCloseOnExecDescriptors) {
    Env e;
    AsyncReqInfo r{};
    fill_name(e, r, AsyncReqOpen, "f", O_RDONLY);
    run_request(&r);
    loc_free(r.u.fio.file_name);
    ASSERT_GE(r.u.fio.rval, 0);
    // The request asked for O_RDONLY alone, so a flag found here was added on the way to the open
    // call.
    EXPECT_TRUE(fcntl(static_cast<int>(r.u.fio.rval), F_GETFD) & FD_CLOEXEC);
    close(static_cast<int>(r.u.fio.rval));
}

// Routes the trace log, with the asyncreq mode on, to a file for the life of the record.
struct TraceToFile {
    // The members are initialised in this order, so the old log settings are saved before the
    // constructor body replaces them.
    FILE *saved_file = log_file;
    int saved_mode = log_mode;
    FILE *f = tmpfile();
    TraceToFile() {
        log_file = f;
        log_mode |= LOG_ASYNCREQ;
    }
    ~TraceToFile() {
        // The old file comes back before f is closed, so that a later trace line does not go to a
        // closed stream.
        log_file = saved_file;
        log_mode = saved_mode;
        fclose(f);
    }
    std::string text() {
        // Buffered lines are flushed before reading from the start. Reading moves the stream's
        // position, so this is meant to be called when logging is over.
        fflush(f);
        std::string all;
        char b[4096];
        rewind(f);
        for (size_t n; (n = fread(b, 1, sizeof(b), f)) > 0;)
            all.append(b, n);
        return all;
    }
};

TEST_F(AsyncReqTest, WorkersLogCompletionsAndFailures) {
    Env e;
    std::string log;
    AsyncReqInfo con{}, acc{}, rcv{};
    {
        // The log is redirected only inside this block. Its text is copied out before the record
        // ends, and the checks below run with normal logging again.
        TraceToFile trace;
        con.type = AsyncReqConnect;
        con.u.con.sock = e.unconnected;
        con.u.con.addr = reinterpret_cast<sockaddr *>(&e.refused_addr);
        con.u.con.addrlen = sizeof(e.refused_addr);
        run_request(&con);
        acc.type = AsyncReqAccept;
        acc.u.acc.sock = e.file_rd;
        run_request(&acc);
        // Nothing is waiting on udp_b, so this gives EAGAIN at once and tests a failure that is no
        // real fault.
        fill_sio(rcv, AsyncReqRecvFrom, e.udp_b, e.buf, 64, MSG_DONTWAIT);
        run_request(&rcv);
        log = trace.text();
    }
    char want[128];
    // The numbers 9, 8 and 6 are the values of the request types. Written as literals they pin the
    // enumeration as well as the text, so reordering the types makes this test fail.
    snprintf(want, sizeof(want), "AsyncReqConnect: req %p, type 9, error %d\n",
             static_cast<void *>(&con), ECONNREFUSED);
    EXPECT_NE(log.find(want), std::string::npos) << log;
    snprintf(want, sizeof(want), "AsyncReqAccept: req %p, type 8, error %d\n",
             static_cast<void *>(&acc), ENOTSOCK);
    EXPECT_NE(log.find(want), std::string::npos) << log;
    snprintf(want, sizeof(want), "AsyncReqRecvFrom: req %p, type 6, error %d\n",
             static_cast<void *>(&rcv), EAGAIN);
    EXPECT_NE(log.find(want), std::string::npos) << log;
    snprintf(want, sizeof(want), "async_req_complete: req %p, type 9, error %d\n",
             static_cast<void *>(&con), ECONNREFUSED);
    EXPECT_NE(log.find(want), std::string::npos) << log;
    snprintf(want, sizeof(want), "async_req_post: req %p, type 6\n", static_cast<void *>(&rcv));
    EXPECT_NE(log.find(want), std::string::npos) << log;
}

// ---- Attribute changes ----

TEST_F(AsyncReqTest, SetStatKeepsSetUserIdBitsAcrossOwnershipChange) {
    Env e;
    std::string f = e.path("f");
    // The kernel behaviour that decides the order: chown after chmod drops the bits.
    ASSERT_EQ(chmod(f.c_str(), 04755), 0);
    ASSERT_EQ(chown(f.c_str(), getuid(), getgid()), 0);
    struct stat st;
    stat(f.c_str(), &st);
    // True when the ownership change dropped the set-user-ID bit. It only explains a failure in
    // the message below; the expectation itself is the same either way.
    bool kernel_clears = (st.st_mode & 07777) != 04755;

    for (int type : {AsyncReqSetStat, AsyncReqFSetStat}) {
        SCOPED_TRACE(type);
        // Puts the mode back before each type, so the second round cannot pass on the mode that
        // the first one left.
        chmod(f.c_str(), 0644);
        AsyncReqInfo r{};
        r.type = type;
        r.u.fio.fd = e.file_rw;
        // Both the descriptor and the name are set, as this loop serves the two types with one
        // request. The string f owns the name, so it is not freed.
        r.u.fio.file_name = f.data();
        r.u.fio.set_stat_flags = ASYNC_SET_STAT_UIDGID | ASYNC_SET_STAT_PERMISSIONS;
        // The mode carries the file type bits as stat would report them; the check below masks
        // them off with 07777.
        r.u.fio.statbuf.st_mode = S_IFREG | 04755;
        r.u.fio.statbuf.st_uid = getuid();
        r.u.fio.statbuf.st_gid = getgid();
        run_request(&r);
        EXPECT_EQ(r.error, 0);
        stat(f.c_str(), &st);
        EXPECT_EQ(st.st_mode & 07777, 04755u)
            << "kernel clears set-user-ID on chown: " << kernel_clears;
    }
}

TEST_F(AsyncReqTest, SetStatAppliesSizeAndTimes) {
    Env e;
    std::string f = e.path("f");
    for (int type : {AsyncReqSetStat, AsyncReqFSetStat}) {
        SCOPED_TRACE(type);
        AsyncReqInfo r{};
        r.type = type;
        r.u.fio.fd = e.file_rw;
        r.u.fio.file_name = f.data();
        r.u.fio.set_stat_flags = ASYNC_SET_STAT_SIZE | ASYNC_SET_STAT_ACMODTIME;
        // The first round cuts the 11 bytes to 3 and the second extends them to 5, so the second
        // round cannot pass by doing nothing.
        r.u.fio.statbuf.st_size = type == AsyncReqSetStat ? 3 : 5;
        r.u.fio.statbuf.st_atime = 1000000000;
        r.u.fio.statbuf.st_mtime = 1200000000;
        run_request(&r);
        EXPECT_EQ(r.error, 0);
        struct stat st;
        stat(f.c_str(), &st);
        EXPECT_EQ(st.st_size, r.u.fio.statbuf.st_size);
        EXPECT_EQ(st.st_atime, 1000000000);
        EXPECT_EQ(st.st_mtime, 1200000000);
    }
}

TEST_F(AsyncReqTest, SetStatReportsTheLastFailingStep) {
    Env e;
    std::string missing = e.path("nope");
    // Each step is tried even when an earlier one failed, and the last failure is the one
    // reported. In the first case the size step gives EINVAL and the time step ENOENT, so ENOENT
    // is expected; without the time step EINVAL remains.
    struct Case {
        int type;
        int fd;
        const char *name;
        int flags;
        int error;
    } cases[] = {
        // ftruncate of a read-only descriptor fails with EINVAL, then the times of a missing name.
        {AsyncReqFSetStat, e.file_rd, missing.c_str(),
         ASYNC_SET_STAT_SIZE | ASYNC_SET_STAT_ACMODTIME, ENOENT},
        {AsyncReqFSetStat, e.file_rd, missing.c_str(), ASYNC_SET_STAT_SIZE, EINVAL},
        {AsyncReqFSetStat, e.closed_fd, missing.c_str(), ASYNC_SET_STAT_PERMISSIONS, EBADF},
        {AsyncReqSetStat, -1, missing.c_str(), ASYNC_SET_STAT_SIZE | ASYNC_SET_STAT_PERMISSIONS,
         ENOENT},
        {AsyncReqSetStat, -1, e.dir.c_str(), ASYNC_SET_STAT_SIZE, EISDIR},
        {AsyncReqSetStat, -1, e.dir.c_str(), 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " flags " + std::to_string(c.flags));
        AsyncReqInfo r{};
        r.type = c.type;
        r.u.fio.fd = c.fd;
        r.u.fio.file_name = const_cast<char *>(c.name);
        r.u.fio.set_stat_flags = c.flags;
        r.u.fio.statbuf.st_mode = 0755;
        run_request(&r);
        EXPECT_EQ(r.error, c.error) << strerror(r.error);
        // rval is -1 as soon as one step failed. With no flags set nothing is attempted, and the
        // result is 0 with no error.
        EXPECT_EQ(r.u.fio.rval, c.error != 0 ? -1 : 0);
    }
}

// ---- Directories and roots ----

std::set<std::string> names_of(const AsyncReqInfo &r, int max) {
    std::set<std::string> names;
    // The list ends at the first entry without a path, so the array has to be zeroed before each
    // read. Passing a max larger than was asked for also reveals entries written beyond the limit.
    for (int i = 0; i < max && r.u.dio.files[i].path != nullptr; i++)
        names.insert(r.u.dio.files[i].path);
    return names;
}

void free_nodes(DirFileNode *files, int max) {
    for (int i = 0; i < max; i++) {
        loc_free(files[i].path);
        loc_free(files[i].statbuf);
        // Resets the entry so that the same array can be used for the next read and names_of does
        // not meet freed strings.
        files[i] = {};
    }
}

TEST_F(AsyncReqTest, DirectoryReadsMatchReaddir) {
    Env e;
    e.write_file("d/a", "aaa");
    e.write_file("d/b", "b");
    std::string d = e.path("d");

    AsyncReqInfo r{};
    r.type = AsyncReqOpenDir;
    r.u.dio.path = d.data();
    run_request(&r);
    ASSERT_NE(r.u.dio.dir, nullptr);
    EXPECT_EQ(r.error, 0);

    // One entry at a time, then the rest with room to spare: the end is seen only when read.
    DirFileNode files[4] = {};
    r.type = AsyncReqReadDir;
    r.u.dio.files = files;
    r.u.dio.max_files = 1;
    run_request(&r);
    EXPECT_EQ(r.error, 0);
    // One of the two files is still unread, so the end cannot have been reached.
    EXPECT_EQ(r.u.dio.eof, 0);
    std::set<std::string> seen = names_of(r, 4);
    EXPECT_EQ(seen.size(), 1u);
    ASSERT_NE(files[0].statbuf, nullptr);
    struct stat st;
    // The order of the entries is not defined, so the name that came back decides which file is
    // compared.
    stat((d + "/" + files[0].path).c_str(), &st);
    EXPECT_EQ(files[0].statbuf->st_ino, st.st_ino);
    EXPECT_EQ(files[0].statbuf->st_size, st.st_size);
    free_nodes(files, 4);

    // The request is used again with its open directory, so reading continues after the first
    // entry. One name is left; with room for 4 the read runs into the end and sets eof.
    r.u.dio.max_files = 4;
    run_request(&r);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.u.dio.eof, 1);
    for (const std::string &n : names_of(r, 4))
        seen.insert(n);
    EXPECT_EQ(names_of(r, 4).size(), 1u);
    free_nodes(files, 4);

    std::set<std::string> want;
    DIR *dir = opendir(d.c_str());
    while (struct dirent *de = readdir(dir)) {
        // The pool's results are expected without "." and "..", so they are left out of the
        // reference list too.
        if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0)
            want.insert(de->d_name);
    }
    closedir(dir);
    EXPECT_EQ(seen, want);

    r.type = AsyncReqCloseDir;
    run_request(&r);
    EXPECT_EQ(r.u.dio.rval, 0);
    EXPECT_EQ(r.error, 0);
}

TEST_F(AsyncReqTest, DirectoryErrorsMatchDirectCalls) {
    Env e;
    // A missing name and a plain file fail with different errors, so a fixed error number from the
    // worker would be noticed.
    for (const char *name : {"nope", "f"}) {
        SCOPED_TRACE(name);
        std::string p = e.path(name);
        AsyncReqInfo r{};
        r.type = AsyncReqOpenDir;
        r.u.dio.path = p.data();
        run_request(&r);
        EXPECT_EQ(r.u.dio.dir, nullptr);
        DIR *d = opendir(p.c_str());
        EXPECT_EQ(d, nullptr);
        EXPECT_EQ(r.error, errno);
    }
}

TEST_F(AsyncReqTest, DirectoryEntriesWithoutStatAndLongPaths) {
    Env e;
    // A dangling symlink has no stat. Under a directory path of nearly 4096 bytes, a long entry
    // name makes a joined path that is too long to stat, and a short one does not.
    ASSERT_EQ(symlink("nowhere", e.path("d/dangling").c_str()), 0);
    std::string deep = e.path("d");
    // A base of 26 bytes ("/tmp/qrx-asyncreq-XXXXXX/d") grows by 201 per level and stops at 3845
    // after 19 levels. With "/leaf" the path has 3850 bytes. With "/" and the 250-character name
    // it has 4096, which leaves no room for the terminator within PATH_MAX.
    while (deep.size() < 3800) {
        deep += "/" + std::string(200, 'n');
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    std::string long_name(250, 'L');
    int dfd = open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dfd, 0);
    for (const std::string &name : {std::string("leaf"), long_name}) {
        // Creates the files relative to the directory, because the full path of the long name
        // could not be passed to open.
        int fd = openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    close(dfd);

    for (const std::string &path : {e.path("d"), deep}) {
        AsyncReqInfo r{};
        r.type = AsyncReqOpenDir;
        r.u.dio.path = const_cast<char *>(path.c_str());
        run_request(&r);
        ASSERT_NE(r.u.dio.dir, nullptr);
        DirFileNode files[8] = {};
        r.type = AsyncReqReadDir;
        r.u.dio.files = files;
        r.u.dio.max_files = 8;
        run_request(&r);
        EXPECT_EQ(r.u.dio.eof, 1);
        int n = 0;
        for (; n < 8 && files[n].path != nullptr; n++) {
            // These two entries must still be listed with their names; only the stat record is
            // missing.
            bool no_stat = strcmp(files[n].path, "dangling") == 0 || files[n].path == long_name;
            EXPECT_EQ(files[n].statbuf == nullptr, no_stat) << files[n].path;
        }
        EXPECT_EQ(n, 2); // d holds the dangling link and the first level of the deep path
        free_nodes(files, 8);
        r.type = AsyncReqCloseDir;
        run_request(&r);
    }
}

TEST_F(AsyncReqTest, RootsIsSlashWithItsStat) {
    AsyncReqInfo r{};
    r.type = AsyncReqRoots;
    run_request(&r);
    EXPECT_EQ(r.error, 0);
    RootDevNode *n = r.u.root.lst;
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->devname, "/");
    // Only one root is expected on this platform, so the list ends after the first node.
    EXPECT_EQ(n->next, nullptr);
    struct stat st;
    ASSERT_EQ(stat("/", &st), 0);
    ASSERT_NE(n->statbuf, nullptr);
    EXPECT_EQ(n->statbuf->st_ino, st.st_ino);
    EXPECT_EQ(n->statbuf->st_dev, st.st_dev);
    // The list belongs to the requester once the request has completed: the name, the stat record
    // and the node are separate allocations.
    loc_free(n->devname);
    loc_free(n->statbuf);
    loc_free(n);
}

// ---- Readiness waits ----

struct SelectResult {
    int rval;
    int error;
    int revents;
    bool operator==(const SelectResult &o) const = default;
};
std::ostream &operator<<(std::ostream &os, const SelectResult &r) {
    return os << "{rval " << r.rval << ", error " << r.error << ", sets " << r.revents << "}";
}

SelectResult select_request(int fd, int events, long timeout_ms) {
    // revents starts at -1, so a request that reports something ready without storing the events
    // shows up in the comparison.
    AsyncReqSelectFd sfd = {fd, events, -1};
    AsyncReqInfo r{};
    r.type = AsyncReqSelect;
    r.u.select.fds = &sfd;
    r.u.select.nfds = 1;
    // Splits milliseconds into seconds and nanoseconds: 30 becomes {0, 30000000} and 5000 becomes
    // {5, 0}.
    r.u.select.timeout = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000};
    run_request(&r);
    // On a time-out or an error the stored events are not used and 0 is reported, as select_direct
    // does.
    return {r.u.select.rval, r.error, r.u.select.rval > 0 ? sfd.revents : 0};
}

// The oracle: select itself, usable for descriptors below FD_SETSIZE only.
SelectResult select_direct(int fd, int events, long timeout_ms) {
    fd_set sets[3];
    for (fd_set &s : sets)
        FD_ZERO(&s);
    // Relies on bit i of the event mask standing for sets[i]: 1 for read, 2 for write and 4 for
    // except. The result is put together with the same mapping.
    for (int i = 0; i < 3; i++) {
        if (events & (1 << i))
            FD_SET(fd, &sets[i]);
    }
    struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int r = select(fd + 1, &sets[0], &sets[1], &sets[2], &tv);
    int err = r < 0 ? errno : 0;
    int revents = 0;
    // The sets mean something only after a positive result, so they are skipped on a time-out and
    // on an error.
    for (int i = 0; r > 0 && i < 3; i++) {
        if (FD_ISSET(fd, &sets[i]))
            revents |= 1 << i;
    }
    return {r, err, revents};
}

struct Sockets {
    int sp[2] = {-1, -1};
    int tcp[2] = {-1, -1}; // a connected TCP pair on 127.0.0.1
    Sockets() {
        Env::ok(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) == 0);
        sockaddr_in a{};
        int l = Env::bound_socket(SOCK_STREAM, &a);
        Env::ok(listen(l, 1) == 0);
        tcp[0] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        Env::ok(connect(tcp[0], reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0);
        tcp[1] = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        Env::ok(tcp[1] >= 0);
        // The accepted pair does not depend on the listening socket, which has done its work.
        close(l);
    }
    ~Sockets() {
        for (int fd : {sp[0], sp[1], tcp[0], tcp[1]}) {
            if (fd >= 0)
                close(fd);
        }
    }
};

TEST_F(AsyncReqTest, SelectMatchesSelect) {
    constexpr int R = ASYNC_SELECT_READ, W = ASYNC_SELECT_WRITE, X = ASYNC_SELECT_EXCEPT;
    struct Case {
        const char *name;
        // Called once for each side on its own Sockets, so it may send, shut down or close as it
        // likes. A descriptor that it closes is set to -1 there, because the destructor would
        // close it again.
        int (*setup)(Sockets &s); // returns the descriptor to wait on
        int events;
        long timeout_ms;
    } cases[] = {
        {"readable",
         [](Sockets &s) {
             send(s.sp[1], "x", 1, 0);
             return s.sp[0];
         },
         R | X, 5000},
        {"writable", [](Sockets &s) { return s.sp[0]; }, W | X, 5000},
        {"readable and writable count twice",
         [](Sockets &s) {
             // One descriptor that is ready in two sets makes select return 2, not 1. A wait that
             // counts descriptors would differ here.
             send(s.sp[1], "x", 1, 0);
             return s.sp[0];
         },
         R | W, 5000},
        {"nothing before the time-out", [](Sockets &s) { return s.sp[0]; }, R | X, 30},
        {"zero time-out", [](Sockets &s) { return s.sp[0]; }, R, 0},
        {"end of input is readable",
         [](Sockets &s) {
             shutdown(s.sp[1], SHUT_WR);
             return s.sp[0];
         },
         R, 5000},
        {"hang-up is no exception",
         [](Sockets &s) {
             // The closed peer makes this end readable, but select does not count that as an
             // exception. Asking for exceptions alone therefore has to run into the time-out.
             close(s.sp[1]);
             s.sp[1] = -1;
             return s.sp[0];
         },
         X, 30},
        {"urgent data is an exception",
         [](Sockets &s) {
             // Out-of-band data exists on TCP, which is why this case uses the TCP pair and not
             // the Unix sockets.
             send(s.tcp[1], "!", 1, MSG_OOB);
             return s.tcp[0];
         },
         X, 5000},
        {"closed descriptor",
         [](Sockets &s) {
             // The number is returned after it was closed, so both sides have to report a bad
             // descriptor instead of waiting 5 seconds.
             int fd = s.sp[1];
             close(fd);
             s.sp[1] = -1;
             return fd;
         },
         R, 5000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SelectResult want;
        {
            // This block ends before the second pair is made, so both runs start from the same
            // state.
            Sockets s;
            int fd = c.setup(s);
            want = select_direct(fd, c.events, c.timeout_ms);
        }
        Sockets s;
        int fd = c.setup(s);
        auto start = std::chrono::steady_clock::now();
        SelectResult got = select_request(fd, c.events, c.timeout_ms);
        EXPECT_EQ(got, want);
        // Only a time-out has a minimum duration; cases with a result or an error may return at
        // once.
        if (want.rval == 0) {
            EXPECT_GE(std::chrono::steady_clock::now() - start,
                      std::chrono::milliseconds(c.timeout_ms));
        }
    }
}

TEST_F(AsyncReqTest, SelectWorksOnDescriptorsAbove1024AndOnSeveral) {
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    // The test needs numbers from 2000 up, more than a common soft limit of 1024 allows. The soft
    // limit can be raised only as far as the hard one; if that is too low, the ASSERT below says
    // so.
    if (rl.rlim_cur < 2100) {
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    ASSERT_GE(rl.rlim_cur, 2100u);
    Sockets s;
    // Duplicates to the lowest free number from 2000 on, well beyond what an fd_set can hold.
    int high_r = fcntl(s.sp[0], F_DUPFD_CLOEXEC, 2000);
    int high_w = fcntl(s.sp[1], F_DUPFD_CLOEXEC, 2000);
    ASSERT_GE(high_r, 2000);
    send(high_w, "x", 1, 0);

    std::vector<AsyncReqSelectFd> fds;
    fds.push_back({high_r, ASYNC_SELECT_READ | ASYNC_SELECT_EXCEPT, 0});
    fds.push_back({high_w, ASYNC_SELECT_READ, 0}); // nothing to read on this end
    // The same writable descriptor is listed ten times, and each entry has to be answered
    // separately.
    for (int i = 0; i < 10; i++)
        fds.push_back({s.tcp[0], ASYNC_SELECT_WRITE, 0});
    AsyncReqInfo r{};
    r.type = AsyncReqSelect;
    r.u.select.fds = fds.data();
    r.u.select.nfds = static_cast<int>(fds.size());
    r.u.select.timeout = {5, 0};
    run_request(&r);
    EXPECT_EQ(r.error, 0);
    // The sum is 1 for the readable end, 0 for the end without data and 10 for the writable
    // entries.
    EXPECT_EQ(r.u.select.rval, 11);
    EXPECT_EQ(fds[0].revents, ASYNC_SELECT_READ);
    EXPECT_EQ(fds[1].revents, 0);
    for (size_t i = 2; i < fds.size(); i++)
        EXPECT_EQ(fds[i].revents, ASYNC_SELECT_WRITE);

    // Bad arguments fail as select does.
    r.u.select.timeout = {0, 1000000000};
    // One billion nanoseconds is a full second and thus out of range for the field. The request is
    // rejected although descriptors in it are ready.
    run_request(&r);
    EXPECT_EQ(r.u.select.rval, -1);
    EXPECT_EQ(r.error, EINVAL);
    r.u.select.timeout = {1, 0};
    fds[1].fd = -1;
    run_request(&r);
    EXPECT_EQ(r.u.select.rval, -1);
    EXPECT_EQ(r.error, EBADF);
    // fds[1] is still -1 from the step before, yet EINVAL is expected and not EBADF: the count has
    // to be checked before the entries are looked at.
    r.u.select.nfds = -1;
    run_request(&r);
    EXPECT_EQ(r.error, EINVAL);
    close(high_r);
    close(high_w);
}

// ---- User functions and kinds without a call ----

int return_value(void *data) {
    return *static_cast<int *>(data);
}
int fail_with_eperm(void *) {
    errno = EPERM;
    return -1;
}
int fail_without_errno(void *) {
    // Sets no errno, and the request must then report ERR_OTHER. This case follows the EPERM one
    // and may run on the same worker, so an errno left over from there must not be reported.
    return -1;
}

TEST_F(AsyncReqTest, UserFunctionsAndKindsWithoutACall) {
    int five = 5;
    struct Case {
        int type;
        int (*func)(void *);
        int rval;
        int error;
    } cases[] = {
        {AsyncReqUser, return_value, 5, 0},
        {AsyncReqUser, fail_with_eperm, -1, EPERM},
        {AsyncReqUser, fail_without_errno, -1, ERR_OTHER},
        {AsyncReqConnectPipe, nullptr, 0, ENOSYS},
        {99, nullptr, 0, ENOSYS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        AsyncReqInfo r{};
        r.type = c.type;
        r.u.user.func = c.func;
        r.u.user.data = &five;
        // A value that no case expects, so a request that leaves error untouched fails the check,
        // also where 0 is expected.
        r.error = 12345;
        run_request(&r);
        EXPECT_EQ(r.error, c.error);
        // The result field of the user member is checked only for user requests; the other kinds
        // run no function that could set it.
        if (c.type == AsyncReqUser) {
            EXPECT_EQ(r.u.user.rval, c.rval);
        }
    }
    EXPECT_EQ(ENOSYS, 38);
}

// ---- The pool ----

// A user request that holds its worker until released, so that several run at once.
struct Blocker {
    std::atomic<int> *started;
    std::atomic<bool> *release;
    // Written by the worker before it raises started. A test that has seen the count reach its
    // target may therefore read the tid.
    pid_t tid;
};

int block_until_released(void *data) {
    Blocker *b = static_cast<Blocker *>(data);
    b->tid = gettid();
    b->started->fetch_add(1);
    // The limit of 30 seconds is longer than the 20 of run_loop_until, so a worker stays blocked
    // while a test still waits, but a failed test cannot keep it forever.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!b->release->load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

struct BlockerSet {
    std::atomic<int> started{0};
    std::atomic<bool> release{false};
    // Workers and the pool hold pointers to the elements of both vectors and to the atomics above.
    // The vectors get their size in the constructor and must not be resized, and the set must not
    // be copied or moved.
    std::vector<Blocker> blockers;
    std::vector<AsyncReqInfo> reqs;
    int finished = 0; // completions of this set's requests

    explicit BlockerSet(int n) : blockers(n), reqs(n) {
        for (int i = 0; i < n; i++) {
            blockers[i] = {&started, &release, 0};
            reqs[i] = AsyncReqInfo{};
            reqs[i].type = AsyncReqUser;
            reqs[i].client_data = this;
            // The callback receives the request, and client_data leads from there back to the set.
            // Counting per set keeps it independent of the global completions counter.
            reqs[i].done = [](void *arg) {
                auto *r = static_cast<AsyncReqInfo *>(arg);
                static_cast<BlockerSet *>(r->client_data)->finished++;
            };
            reqs[i].u.user.func = block_until_released;
            reqs[i].u.user.data = &blockers[i];
        }
    }
    // Releases whatever still runs, so that no worker touches the set after it is gone.
    ~BlockerSet() {
        if (finished < static_cast<int>(reqs.size())) {
            EXPECT_TRUE(finish());
        }
    }
    // Posts all and runs the loop until every one runs on its own worker at once.
    bool start() {
        for (AsyncReqInfo &r : reqs)
            async_req_post(&r);
        // started can reach the full number only when each request has a worker of its own,
        // because none of them returns before the release.
        return run_loop_until([&] { return started.load() == static_cast<int>(reqs.size()); });
    }
    bool finish() {
        release = true;
        // Waits for the completion callbacks, not just for the functions to return. Only then is
        // the pool done with the requests, so the set may go away.
        return run_loop_until([&] { return finished == static_cast<int>(reqs.size()); });
    }
};

TEST_F(AsyncReqTest, IdleWorkersAreReused) {
    {
        BlockerSet first(2);
        ASSERT_TRUE(first.start());
        // Both functions were blocked at the same time, so they cannot have shared a thread.
        EXPECT_NE(first.blockers[0].tid, first.blockers[1].tid);
        ASSERT_TRUE(first.finish());
    }
    // At least two workers are idle now: two more requests at once create no thread.
    int before = thread_count();
    BlockerSet second(2);
    ASSERT_TRUE(second.start());
    // "At most" and not "equal", since surplus workers of an earlier test may still be leaving
    // while this one runs.
    EXPECT_LE(thread_count(), before);
    ASSERT_TRUE(second.finish());
}

TEST_F(AsyncReqTest, IdleWorkersBeyond32Leave) {
    int before = thread_count();
    BlockerSet set(40);
    ASSERT_TRUE(set.start());
    // 40 blocked workers and this thread make 41; the clock's thread may come on top, so this is a
    // lower bound.
    EXPECT_GE(thread_count(), 41);
    ASSERT_TRUE(set.finish());
    // At most 32 stay idle; the clock keeps one more, and this thread is one.
    EXPECT_TRUE(run_loop_until([&] { return thread_count() <= std::max(before, 32 + 2); }));
}

TEST_F(AsyncReqTest, RequestPostedFromAnotherThreadWhileAllWorkersAreBusy) {
    BlockerSet busy(40); // more than can be idle: no worker is idle while they run
    ASSERT_TRUE(busy.start());
    AsyncReqInfo r{};
    int seven = 7;
    r.type = AsyncReqUser;
    r.done = count_done;
    r.u.user.func = return_value;
    r.u.user.data = &seven;
    // Taken before the thread starts, as the request may complete before the loop runs.
    int target = completions + 1;
    std::thread poster([&] { async_req_post(&r); });
    EXPECT_TRUE(run_loop_until([&] { return completions >= target; }));
    // Joined after the completion was seen: r and the captured references must stay alive until
    // async_req_post has returned in the other thread.
    poster.join();
    EXPECT_EQ(r.u.user.rval, 7);
    EXPECT_EQ(r.error, 0);
    ASSERT_TRUE(busy.finish());
}

// Has the signature of pthread_create and, like it, returns the error number instead of setting
// errno.
int no_threads(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) {
    return EAGAIN;
}

TEST_F(AsyncReqTest, ThreadCreationFailureCompletesTheRequestWithTheError) {
    // Occupies the idle workers first. With one of them free a read would simply run there, and no
    // thread creation would be attempted.
    BlockerSet busy(40);
    ASSERT_TRUE(busy.start());
    async_req_set_thread_create(no_threads);
    Env e;
    AsyncReqInfo reads[2] = {};
    fill_fio(reads[0], AsyncReqRead, e.file_rd, e.buf, 64);
    fill_fio(reads[1], AsyncReqRead, e.file_rd, e.buf, 64);
    reads[0].done = reads[1].done = count_done;
    int target = completions + 2;
    std::string log;
    {
        TraceToFile trace;
        async_req_post(&reads[0]);
        // The second request is posted from another thread, so the failure path is tested from
        // both sides.
        std::thread poster([&] { async_req_post(&reads[1]); });
        EXPECT_TRUE(run_loop_until([&] { return completions >= target; }));
        poster.join();
        log = trace.text();
    }
    // Restored before the checks, so that a failing one cannot leave the pool without new threads
    // for the tests that follow.
    async_req_set_thread_create(nullptr);
    std::string line = std::string("Can't create async worker thread: ") + strerror(EAGAIN);
    size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(line, first + 1), std::string::npos) << "one line per request\n" << log;
    for (AsyncReqInfo &r : reads) {
        EXPECT_EQ(r.error, EAGAIN);
        // A request that never ran must look like a failed call, so that code which tests only the
        // result notices it.
        EXPECT_EQ(r.u.fio.rval, -1);
    }
    // The pool goes on working.
    ASSERT_TRUE(busy.finish());
    AsyncReqInfo again{};
    fill_fio(again, AsyncReqRead, e.file_rd, e.buf, 64);
    run_request(&again);
    // The two failed reads never touched the file, so its position is still 0 and all 11 bytes are
    // read.
    EXPECT_EQ(again.u.fio.rval, 11);
}

TEST_F(AsyncReqTest, ThousandsOfPendingReadsAllComplete) {
    constexpr int N = 2000;
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    // Each pair takes two descriptors: 4000 for the pairs and 200 to spare make 4200. The limit is
    // raised to 5000 where the hard limit allows it.
    if (rl.rlim_cur < 2 * N + 200) {
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 2 * N + 1000);
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    ASSERT_GE(rl.rlim_cur, static_cast<rlim_t>(2 * N + 200));

    struct Pair {
        int sp[2];
        unsigned char byte;
        AsyncReqInfo req;
    };
    // Gets its full size before the first request is posted, as the requests and their one-byte
    // buffers are used in place by the workers.
    std::vector<Pair> pairs(N);
    for (int i = 0; i < N; i++) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pairs[i].sp), 0);
        pairs[i].byte = 0;
        pairs[i].req = AsyncReqInfo{};
        fill_sio(pairs[i].req, AsyncReqRecv, pairs[i].sp[0], &pairs[i].byte, 1);
        pairs[i].req.done = count_done;
    }
    int target = completions + N;
    for (Pair &p : pairs)
        async_req_post(&p.req);
    // Every read waits in its own worker; then each peer sends one byte.
    ASSERT_TRUE(run_loop_until([&] { return thread_count() >= N + 1; }));
    for (int i = 0; i < N; i++) {
        // The byte is i modulo 256, so pair 300 gets 44. A result delivered to the wrong request
        // would most likely carry another value.
        unsigned char b = static_cast<unsigned char>(i);
        ASSERT_EQ(send(pairs[i].sp[1], &b, 1, 0), 1);
    }
    // Gets 60 seconds instead of the usual 20, because 2000 workers have to wake up and complete.
    ASSERT_TRUE(run_loop_until([&] { return completions >= target; }, 60000));
    for (int i = 0; i < N; i++) {
        ASSERT_EQ(pairs[i].req.error, 0) << i;
        ASSERT_EQ(pairs[i].req.u.sio.rval, 1) << i;
        ASSERT_EQ(pairs[i].byte, static_cast<unsigned char>(i)) << i;
        // Closed as each pair is checked, which frees the descriptors before the Env below opens
        // more.
        close(pairs[i].sp[0]);
        close(pairs[i].sp[1]);
    }
    // The surplus workers leave, and the pool still serves requests.
    EXPECT_TRUE(run_loop_until([&] { return thread_count() <= 40; }, 60000));
    Env e;
    AsyncReqInfo r{};
    fill_fio(r, AsyncReqRead, e.file_rd, e.buf, 64);
    run_request(&r);
    EXPECT_EQ(r.u.fio.rval, 11);
}

// ---- The clock and shutdown ----

uint64_t realtime_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

TEST_F(AsyncReqTest, ClockFollowsTheRealTimeClock) {
    // The value is 0 until the clock has first stored the time, so this waits for it to start.
    ASSERT_TRUE(run_loop_until([] { return events_timer_ms.load() != 0; }));
    uint32_t first = events_timer_ms.load();
    uint32_t now = static_cast<uint32_t>(realtime_ms());
    // Both values are the low 32 bits of a millisecond count, and the unsigned difference stays
    // right across a wrap: from 0xFFFFFFF0 to 0x10 it is 32. A first value ahead of now would give
    // a huge difference and fail.
    EXPECT_LT(static_cast<uint32_t>(now - first), 1000u);
    // One correct value could have been stored once and left; a second, different one shows that
    // the clock is running.
    ASSERT_TRUE(run_loop_until([&] { return events_timer_ms.load() != first; }));
    EXPECT_LT(static_cast<uint32_t>(events_timer_ms.load() - first), 1000u);
}

bool shutdown_done = false;
void on_shutdown_complete(void *) {
    shutdown_done = true;
}

// Runs in the child process of the death test and never returns. Each step that can fail has its
// own exit code from 2 to 7, which tells where it stopped; 0 needs a completed shutdown and a
// single remaining thread.
void shut_down_pool_and_exit() {
    ini_mdep();
    ini_events_queue();
    ini_asyncreq();
    // The clock and a few idle workers exist before the shutdown.
    BlockerSet set(3);
    if (!set.start() || !set.finish())
        exit(2);
    if (!run_loop_until([] { return events_timer_ms.load() != 0; }))
        exit(3);
    if (shutdown_start(on_shutdown_complete, nullptr) != 0)
        exit(4);
    // A guard against a shutdown that never finishes: the loop would then run on, and this event
    // ends the process with code 5.
    post_event_with_delay([](void *) { exit(5); }, nullptr, 20000000);
    run_event_loop();
    // The loop can end without the callback having run, so the flag is checked on its own.
    if (!shutdown_done)
        exit(6);
    // The one thread left is this one. Code 7 means that a worker or the clock outlived the
    // shutdown.
    exit(thread_count() == 1 ? 0 : 7);
}

TEST(AsyncReqDeathTest, ShutdownEndsEveryWorkerAndTheClock) {
    // In this style the test program is started again for the child, so it begins without a pool.
    // A plain fork would copy the pool's memory but only the calling thread, leaving workers on
    // record that do not exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(shut_down_pool_and_exit(), ::testing::ExitedWithCode(0), "");
}

} // namespace
