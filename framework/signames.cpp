// Signal names and signal sets.
#include "framework/signames.h"

#include <csignal>
#include <cstdio>
#include <cstring>

#include "framework/myalloc.h"

namespace {

// Answers lookups of signal names and descriptions from an index built on first use, and keeps
// sets of signal numbers as sorted arrays. A lookup goes through signal_entry, which builds the
// index if needed and checks the range, so callers need no setup call. The set functions do not
// touch the index: they find their place by binary search in lower_bound, and each change keeps
// the array ascending and free of duplicates, which that search depends on.
struct SignalInfo {
    int signal;
    const char *name;
    const char *description;
};

// The classic signals; the index fills real-time and unassigned numbers around them.
const SignalInfo signal_table[] = {
    {1, "SIGHUP", "Hangup"},
    {2, "SIGINT", "Interrupt"},
    {3, "SIGQUIT", "Quit and dump core"},
    {4, "SIGILL", "Illegal instruction"},
    {5, "SIGTRAP", "Trace/breakpoint trap"},
    {6, "SIGABRT", "Process aborted"},
    {7, "SIGBUS", "Bus error"},
    {8, "SIGFPE", "Floating point exception"},
    {9, "SIGKILL", "Request to kill"},
    {10, "SIGUSR1", "User-defined signal 1"},
    {11, "SIGSEGV", "Segmentation violation"},
    {12, "SIGUSR2", "User-defined signal 2"},
    {13, "SIGPIPE", "Write to pipe with no one reading"},
    {14, "SIGALRM", "Signal raised by alarm"},
    {15, "SIGTERM", "Request to terminate"},
    {16, "SIGSTKFLT", "Stack fault"},
    {17, "SIGCHLD", "Child process terminated or stopped"},
    {18, "SIGCONT", "Continue if stopped"},
    {19, "SIGSTOP", "Stop executing temporarily"},
    {20, "SIGTSTP", "Terminal stop signal"},
    {21, "SIGTTIN", "Background process attempting to read from tty"},
    {22, "SIGTTOU", "Background process attempting to write to tty"},
    {23, "SIGURG", "Urgent data available on socket"},
    {24, "SIGXCPU", "CPU time limit exceeded"},
    {25, "SIGXFSZ", "File size limit exceeded"},
    {26, "SIGVTALRM", "Virtual time timer expired"},
    {27, "SIGPROF", "Profiling timer expired"},
    {28, "SIGWINCH", "Window resize signal"},
    {29, "SIGIO", "Asynchronous I/O event"},
    {30, "SIGPWR", "Power failure"},
    {31, "SIGSYS", "Bad syscall"},
};

// Makes entries 0 to 64 exist even where SIGRTMAX is lower.
constexpr int MIN_INDEX_SIZE = 65;
constexpr uint32_t SET_GROWTH = 8;

// NULL until built, then never replaced or freed, which is why the texts handed out stay valid.
SignalInfo *signal_index = nullptr;
int signal_index_size = 0;

// Fills the index in three passes, from the most specific names to the least: the table, the
// real-time range, then whatever is left. A pass skips entries that already have a name. With
// SIGRTMIN 34, number 37 becomes "SIGRTMIN+3", while 32 and 33 fall to the last pass as "SIGNAL32"
// and "SIGNAL33".
void build_signal_index() {
    if (signal_index != nullptr)
        return;
    // SIGRTMAX can be a call into the C library, so the size is not a compile-time constant.
    int size = SIGRTMAX + 1;
    if (size < MIN_INDEX_SIZE)
        size = MIN_INDEX_SIZE;
    auto *index = static_cast<SignalInfo *>(loc_alloc_zero(sizeof(SignalInfo) * size));
    for (const SignalInfo &info : signal_table) {
        if (info.signal < size)
            index[info.signal] = info;
    }
    for (int n = SIGRTMIN; n <= SIGRTMAX && n < size; n++) {
        if (index[n].name != nullptr)
            continue;
        index[n] = {n, loc_printf("SIGRTMIN+%d", n - SIGRTMIN),
                    loc_printf("Real-time Signal %d", n)};
    }
    // Starts at 1, leaving entry 0 zero-filled; its name and description are therefore NULL.
    for (int n = 1; n < size; n++) {
        if (index[n].name != nullptr)
            continue;
        index[n] = {n, loc_printf("SIGNAL%d", n), loc_printf("Reserved Signal %d", n)};
    }
    signal_index = index;
    signal_index_size = size;
}

// NULL for a number out of range. Number 0 does yield an entry, but one whose texts are NULL, so
// callers of the public lookups see no difference.
const SignalInfo *signal_entry(int n) {
    build_signal_index();
    if (n < 0 || n >= signal_index_size)
        return nullptr;
    return &signal_index[n];
}

// Position of the first member not below n.
uint32_t lower_bound(const SigSet *set, int n) {
    // Members before lo are below n, and those from hi on are not. In {2, 9, 15}, 9 gives 1, 10
    // gives 2, and 20 gives 3, which equals cnt and so must not be read.
    uint32_t lo = 0;
    uint32_t hi = set->cnt;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (set->buf[mid] < n) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

} // namespace

int signal_cnt() {
    build_signal_index();
    return signal_index_size;
}

const char *signal_name(int n) {
    const SignalInfo *info = signal_entry(n);
    return info != nullptr ? info->name : nullptr;
}

const char *signal_description(int n) {
    const SignalInfo *info = signal_entry(n);
    return info != nullptr ? info->description : nullptr;
}

int signal_code(int n) {
    return n;
}

int get_signal_from_code(int code) {
    return code;
}

void sigset_set(SigSet *set, int n, int flag) {
    uint32_t pos = lower_bound(set, n);
    // The position is tested first, because it may lie one past the last member.
    bool present = pos < set->cnt && set->buf[pos] == n;
    if (flag) {
        if (present)
            return;
        // A zero-filled set has cnt and max both 0, so its first member allocates the array here.
        if (set->cnt == set->max) {
            set->max += SET_GROWTH;
            set->buf = static_cast<int *>(loc_realloc(set->buf, sizeof(int) * set->max));
        }
        // Opens a gap at pos: adding 9 to {2, 15} gives pos 1 and moves 15 up one place. For a new
        // largest member nothing is moved.
        memmove(set->buf + pos + 1, set->buf + pos, sizeof(int) * (set->cnt - pos));
        set->buf[pos] = n;
        set->cnt++;
    } else {
        if (!present)
            return;
        // Closes the gap over the removed member. The array keeps its size, so max stays and later
        // additions can reuse the room.
        memmove(set->buf + pos, set->buf + pos + 1, sizeof(int) * (set->cnt - pos - 1));
        set->cnt--;
    }
}

int sigset_get(const SigSet *set, int n) {
    uint32_t pos = lower_bound(set, n);
    return pos < set->cnt && set->buf[pos] == n;
}

int sigset_get_next(const SigSet *set, int *n) {
    // The first member above *n; *n + 1 cannot overflow because no member exceeds INT_MAX.
    if (*n == INT32_MAX)
        return 0;
    // Searching for *n + 1 skips *n itself, member or not: in {2, 9}, both 2 and 5 lead to 9.
    uint32_t pos = lower_bound(set, *n + 1);
    if (pos >= set->cnt)
        return 0;
    *n = set->buf[pos];
    return 1;
}

int sigset_is_empty(const SigSet *set) {
    return set->cnt == 0;
}

void sigset_copy(SigSet *dst, const SigSet *src) {
    // The destination owns its old array; freeing it here keeps repeated copies into one set
    // from leaking.
    int *old = dst->buf;
    int *buf = nullptr;
    if (src->cnt > 0) {
        buf = static_cast<int *>(loc_alloc(sizeof(int) * src->cnt));
        memcpy(buf, src->buf, sizeof(int) * src->cnt);
    }
    dst->cnt = src->cnt;
    // There is no spare room after a copy: with 3 members, the next new one enlarges the array to
    // 11 entries.
    dst->max = src->cnt;
    dst->buf = buf;
    // Freed only after the new array is filled, so copying a set onto itself also works.
    loc_free(old);
}

void sigset_clear(SigSet *set) {
    loc_free(set->buf);
    // Leaves the zero-filled state, so the set can be used again right away.
    set->buf = nullptr;
    set->cnt = 0;
    set->max = 0;
}
