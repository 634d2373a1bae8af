// The trace log: lines under modes to a file, standard error, syslog or an in-memory ring.
#include "framework/trace.h"

#include <fcntl.h>
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "framework/mdep.h"

// Filters diagnostic lines by mode bits and sends each to the one destination in force.
// open_log_file picks the destination and print_trace does the writing: syslog comes first if
// active, then the memory ring if set_trace_buf made one, else log_file. Ring lines wait there
// until print_trace_buf copies them to log_file. The mutex covers the ring and the writing of
// lines, and it is not recursive, so code holding it must not log.
int log_mode = LOG_EVENTS | LOG_CHILD | LOG_WAITPID | LOG_CONTEXT | LOG_PROTOCOL;
FILE *log_file = nullptr;

// 40 usable entries; the last one always stays zero and ends the table.
TraceMode trace_mode_table[41] = {
    {LOG_ALLOC, "alloc", "memory allocation and deallocation"},
    {LOG_EVENTCORE, "eventcore", "main event queue"},
    {LOG_WAITPID, "waitpid", "waitpid() events"},
    {LOG_EVENTS, "events", "low-level debugger events"},
    {LOG_PROTOCOL, "protocol", "communication protocol"},
    {LOG_CONTEXT, "context", "debug context actions"},
    {LOG_CHILD, "children", "debug context children"},
    {LOG_DISCOVERY, "discovery", "discovery"},
    {LOG_ASYNCREQ, "asyncreq", "async I/O"},
    {LOG_PROXY, "proxy", "proxy state"},
    {LOG_QRXLOG, "qrxlog", "proxy traffic"},
    {LOG_ELF, "elf", "ELF reader"},
    {LOG_STACK, "stack", "stack trace service"},
    {LOG_PLUGIN, "plugin", "plugins"},
    {LOG_SHUTDOWN, "shutdown", "shutdown of subsystems"},
    {LOG_DISASM, "disasm", "disassembly service"},
};

namespace {

constexpr int TABLE_USABLE = 40;
// Bytes per ring slot including the terminator, so a longer line is cut to 127 characters.
constexpr size_t RING_LINE = 128;
// Syslog lines are formatted here first; longer ones go to the heap.
constexpr size_t SYSLOG_LINE = 1024;

// Statically initialised, so that lines written before ini_trace are safe too.
pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
int use_syslog = 0;
int use_membuf = 0;
char *buf = nullptr;
int buf_max = 0;
int buf_pos = 0;

[[noreturn]] void trace_failed(const char *call, int error) {
    // The pthread calls return their error code and do not set errno, which perror reads. The
    // message goes to standard error directly because the log itself has failed.
    errno = error;
    perror(call);
    exit(1);
}

void lock() {
    int r = pthread_mutex_lock(&mutex);
    if (r != 0)
        trace_failed("pthread_mutex_lock", r);
}

void unlock() {
    int r = pthread_mutex_unlock(&mutex);
    if (r != 0)
        trace_failed("pthread_mutex_unlock", r);
}

// Syslog takes the finished text as the argument of "%s": logged text may come from a peer.
void write_syslog(const char *fmt, va_list ap) {
    char local[SYSLOG_LINE];
    va_list aq;
    // Formatting uses up a va_list, and a long line is formatted twice, so the first pass works on
    // a copy.
    va_copy(aq, ap);
    int n = vsnprintf(local, sizeof(local), fmt, aq);
    va_end(aq);
    if (n < 0)
        return;
    char *text = local;
    // n excludes the terminator, so a text of exactly 1024 characters does not fit and needs 1025
    // bytes. If malloc fails, the cut text in local is logged instead.
    if (static_cast<size_t>(n) >= sizeof(local)) {
        char *big = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
        if (big != nullptr) {
            vsnprintf(big, static_cast<size_t>(n) + 1, fmt, ap);
            text = big;
        }
    }
    syslog(LOG_DAEMON | LOG_INFO, "%s", text);
    if (text != local)
        free(text);
}

const TraceMode *find_mode(const char *name, size_t len) {
    for (const TraceMode *m = trace_mode_table; m->mode != 0; m++) {
        // name may point into a comma-separated list and has no terminator of its own, so both
        // lengths must agree: "event" matches neither "events" nor "eventcore".
        if (strlen(m->name) == len && strncmp(m->name, name, len) == 0)
            return m;
    }
    return nullptr;
}

} // namespace

void ini_trace() {
    // The mutex is statically initialised; nothing else needs setting up before the first line.
}

void open_log_file(const char *name) {
    // stderr belongs to the whole process and is left open; only a file opened here is closed.
    if (log_file != nullptr && log_file != stderr)
        fclose(log_file);
    log_file = nullptr;
    if (use_syslog)
        closelog();
    use_syslog = 0;
    if (name == nullptr)
        return;
    if (strcmp(name, "-") == 0) {
        if (is_daemon()) {
            openlog("qrx-agent", LOG_PID, LOG_DAEMON);
            use_syslog = 1;
        }
        // Set for a daemon as well, because print_trace takes a null log_file as logging switched
        // off; use_syslog then diverts the line before this stream is used.
        log_file = stderr;
        return;
    }
    int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    FILE *f = fd < 0 ? nullptr : fdopen(fd, "a");
    if (f == nullptr) {
        if (fd >= 0)
            close(fd);
        fprintf(stderr, "QRX: error: cannot create log file %s\n", name);
        exit(1);
    }
    log_file = f;
}

int print_trace(int mode, const char *fmt, ...) {
    // Saved first, since the time, lock and output calls below can all change errno and callers
    // often log in the middle of handling an error.
    int saved_errno = errno;
    // LOG_ALWAYS is 0 and shares no bit with log_mode, so it needs its own test.
    if (log_file == nullptr || (mode != LOG_ALWAYS && (log_mode & mode) == 0))
        return 0;

    va_list ap;
    va_start(ap, fmt);
    if (use_syslog) {
        write_syslog(fmt, ap);
    } else {
        struct timespec ts;
        if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
            trace_failed("clock_gettime", errno);
        lock();
        if (use_membuf) {
            // Slot i starts at i * 128, so slot 3 is at byte 384. The position wraps to 0 after
            // the last slot, and the oldest line is then overwritten. Ring lines carry no time.
            vsnprintf(buf + static_cast<size_t>(buf_pos) * RING_LINE, RING_LINE, fmt, ap);
            buf_pos = (buf_pos + 1) % buf_max;
        } else {
            long sec = static_cast<long>(ts.tv_sec);
            // Time of day in UTC, taken from the seconds by arithmetic: 90061 s is 25 h 1 min 1 s
            // and prints as 01:01:01.
            fprintf(log_file, "QRX %02d:%02d:%02d.%03d: ", static_cast<int>(sec / 3600 % 24),
                    static_cast<int>(sec / 60 % 60), static_cast<int>(sec % 60),
                    static_cast<int>(ts.tv_nsec / 1000000));
            vfprintf(log_file, fmt, ap);
            fputc('\n', log_file);
            // Flushed line by line, so the last lines before a crash reach the file.
            fflush(log_file);
        }
        unlock();
    }
    va_end(ap);
    errno = saved_errno;
    return 1;
}

int parse_trace_mode(const char *text, int *result) {
    int error = 0;
    int bits = 0;
    const char *p = text;
    *result = 0;
    if (*p == 0)
        return 0;
    for (;;) {
        if (isdigit(static_cast<unsigned char>(*p))) {
            char *end = nullptr;
            // Base 0 accepts decimal, 0x hexadecimal and leading-0 octal, and numbers mix with
            // names: "0x20,elf" gives 0x20 | 0x800 = 0x820.
            bits |= static_cast<int>(strtoul(p, &end, 0));
            p = end;
        } else {
            const char *q = strchr(p, ',');
            size_t len = q != nullptr ? static_cast<size_t>(q - p) : strlen(p);
            const TraceMode *m = find_mode(p, len);
            if (m != nullptr) {
                bits |= m->mode;
            } else {
                // Parsing goes on after an unknown name so that later valid items still count. An
                // empty item, as after a trailing comma, matches no name and ends up here too.
                error = 1;
            }
            p += len;
        }
        if (*p != ',')
            break;
        p++;
    }
    // Text left over means a number ran into other characters: "12ab" keeps the bits of 12 and
    // reports an error.
    if (*p != 0)
        error = 1;
    *result = bits;
    return error;
}

int add_trace_mode(int mode, const char *name, const char *description) {
    unsigned mask = 0;
    for (int i = 0; i < TABLE_USABLE; i++) {
        TraceMode *m = trace_mode_table + i;
        if (m->mode != 0) {
            // Entries fill from the front, so by the first free slot mask holds the bits of all
            // modes in the table.
            mask |= static_cast<unsigned>(m->mode);
            continue;
        }
        // Mode 0 asks for the lowest unused bit. With just the built-in entries that is 0x1000,
        // the gap between LOG_ELF and LOG_STACK. A non-zero mode is taken as given, even if its
        // bits are in use.
        if (mode == 0) {
            for (int bit = 0; bit < 32 && mode == 0; bit++) {
                if ((mask & (1u << bit)) == 0)
                    mode = static_cast<int>(1u << bit);
            }
            if (mode == 0)
                return 0;
        }
        m->mode = mode;
        // Only the pointers are stored, so both strings must stay valid as long as the table is
        // used.
        m->name = name;
        m->description = description;
        return mode;
    }
    return 0;
}

void set_trace_buf(int max_lines) {
    // Allocated outside the lock: the heap helpers log under it.
    char *ring = max_lines > 0
                     ? static_cast<char *>(calloc(static_cast<size_t>(max_lines), RING_LINE))
                     : nullptr;
    if (max_lines > 0 && ring == nullptr) {
        perror("calloc");
        exit(1);
    }
    lock();
    // The ring's fields change together under the lock, so print_trace cannot pair a new buffer
    // with an old size. Lines still in the old ring are dropped; max_lines of 0 or less turns the
    // ring off.
    char *old = buf;
    buf = ring;
    buf_max = max_lines > 0 ? max_lines : 0;
    buf_pos = 0;
    use_membuf = ring != nullptr;
    unlock();
    free(old);
}

void print_trace_buf() {
    lock();
    if (log_file != nullptr && buf != nullptr) {
        for (int i = 0; i < buf_max; i++) {
            // Once the ring has wrapped, buf_pos is the oldest slot, so starting there prints in
            // order of writing: with 4 slots and buf_pos 2 the order is 2, 3, 0, 1.
            char *line = buf + static_cast<size_t>((buf_pos + i) % buf_max) * RING_LINE;
            if (line[0] == 0)
                continue;
            fprintf(log_file, "%s\n", line);
            // An empty first byte marks a slot as unused, so a line is printed once and skipped by
            // the next call.
            line[0] = 0;
        }
        fflush(log_file);
    }
    unlock();
}
