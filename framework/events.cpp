// The dispatch thread's event queue and loop.
//
// Invariants:
//  1. The ready queue (event_queue .. event_last) belongs to the dispatch thread and is used
//     without a lock; event_last is NULL exactly when event_queue is NULL.
//  2. Timed events, and every event posted by another thread, wait in the timer heap, ordered
//     by (runtime, seq): earliest deadline first, equal deadlines in posting order. The heap,
//     free_bg_queue and the cancel request are used only under event_lock.
//  3. A node whose address is inside event_buf returns to free_queue; any other came from the
//     heap and is freed.
//  4. The loop looks at the timers when the ready queue is empty, after 100 immediate events,
//     or once the 50 ms clock has moved 100 ms with at least one immediate event run; due
//     timers are then spliced, in order, in front of the ready queue. A sleep that only watched
//     descriptors ended (timer_fd and wake_fd silent) is not followed by a look: the handlers
//     queued for the descriptors run first.
//  5. The dispatch thread sleeps in epoll, on the watched descriptors and on wake_fd, never
//     holding event_lock there. wake_armed is set (under the lock) while it sleeps or is about
//     to; the first post from another thread that needs it awake clears it and writes wake_fd,
//     so a sleep costs at most one wake-up write.
//  6. Watched descriptors are also looked at without sleeping once 100 events have run since the
//     last look, so a loop that never runs dry still hears its sockets.
//  7. The sleep ends at the first timer's deadline through timer_fd, armed for that deadline and
//     re-armed only when the first deadline has changed since, so that a sleep costs the kernel
//     no timer of its own while the first timer stays the same (a far periodic one, typically).
//     timer_fd_due is the deadline it is armed for, or zero once it has fired (or was never
//     armed): a sleep then arms it again.
//  8. dispatch_now is the last reading of the clock on the dispatch thread, so never later than
//     the time. A look with the ready queue empty splices the timers due by it without a fresh
//     reading (a zero-delay post of this thread, typically); and a sleep while timer_fd is armed
//     for the first deadline needs no reading either, since timer_fd ends it at once when that
//     deadline has passed. The other looks (invariant 4) read the clock.
#include "framework/events.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trace.h"

std::atomic<uint32_t> events_timer_ms{0};

namespace {

struct event_node {
    event_node *next;
    struct timespec runtime; // zero: an immediate event
    uint64_t seq;            // posting order among equal deadlines in the timer heap
    EventCallBack handler;
    void *arg;
};

constexpr int EVENT_BUF_SIZE = 512;
constexpr int BG_RESERVE = 2;
constexpr int IMMEDIATE_BATCH = 99;
constexpr uint32_t TIMER_CHECK_MS = 100;

event_node event_buf[EVENT_BUF_SIZE];
event_node *event_queue = nullptr;
event_node *event_last = nullptr;
event_node *free_queue = nullptr;
event_node *free_bg_queue = nullptr;
int free_bg_count = 0;

// The timer heap, a binary min-heap of nodes.
event_node **timer_heap = nullptr;
size_t timer_cnt = 0;
size_t timer_max = 0;
uint64_t timer_seq = 0;

pthread_mutex_t event_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t cancel_cond;
bool initialized = false;

// The loop's epoll set and its wake-up counter, made with the queue, and made again on first use
// after a process that became a daemon closed them (event_loop_descriptors_closed).
int epoll_fd = -1;
int wake_fd = -1;
int timer_fd = -1;
struct timespec timer_fd_due = {0, 0}; // under event_lock (invariant 7)
char timer_fd_mark;                    // its epoll data, as NULL is wake_fd's
bool wake_armed = false;   // under event_lock
struct timespec dispatch_now = {0, 0}; // dispatch thread (invariant 8)
int events_since_poll = 0; // dispatch thread
constexpr int WATCH_POLL_BATCH = 100;
constexpr int EPOLL_BATCH = 64;

EventCallBack cancel_handler = nullptr;
void *cancel_arg = nullptr;

int process_events = 0;
event_node *exit_event = nullptr;
std::atomic<pthread_t> event_thread{0};

#define check_pthread(call) check_error_here(call)

bool is_static_node(const event_node *ev) {
    return ev >= event_buf && ev < event_buf + EVENT_BUF_SIZE;
}

void release_node(event_node *ev) {
    if (is_static_node(ev)) {
        ev->next = free_queue;
        free_queue = ev;
    } else {
        loc_free(ev);
    }
}

void monotonic_now(struct timespec *t) {
    if (clock_gettime(CLOCK_MONOTONIC, t) != 0)
        check_error_here(errno);
}

bool timer_less(const event_node *a, const event_node *b) {
    int c = time_cmp(&a->runtime, &b->runtime);
    return c < 0 || (c == 0 && a->seq < b->seq);
}

void heap_sift_up(size_t i) {
    event_node *ev = timer_heap[i];
    while (i > 0) {
        size_t parent = (i - 1) / 2;
        if (!timer_less(ev, timer_heap[parent]))
            break;
        timer_heap[i] = timer_heap[parent];
        i = parent;
    }
    timer_heap[i] = ev;
}

void heap_sift_down(size_t i) {
    event_node *ev = timer_heap[i];
    for (;;) {
        size_t child = 2 * i + 1;
        if (child >= timer_cnt)
            break;
        if (child + 1 < timer_cnt && timer_less(timer_heap[child + 1], timer_heap[child]))
            child++;
        if (!timer_less(timer_heap[child], ev))
            break;
        timer_heap[i] = timer_heap[child];
        i = child;
    }
    timer_heap[i] = ev;
}

// Under event_lock. Returns true when the node became the earliest timer.
bool timer_insert(event_node *ev) {
    if (timer_cnt == timer_max) {
        timer_max = timer_max == 0 ? 64 : timer_max * 2;
        timer_heap =
            static_cast<event_node **>(loc_realloc(timer_heap, timer_max * sizeof(event_node *)));
    }
    ev->seq = timer_seq++;
    timer_heap[timer_cnt++] = ev;
    heap_sift_up(timer_cnt - 1);
    return timer_heap[0] == ev;
}

// Under event_lock.
event_node *timer_remove(size_t i) {
    event_node *ev = timer_heap[i];
    timer_cnt--;
    if (i < timer_cnt) {
        timer_heap[i] = timer_heap[timer_cnt];
        if (i > 0 && timer_less(timer_heap[i], timer_heap[(i - 1) / 2])) {
            heap_sift_up(i);
        } else {
            heap_sift_down(i);
        }
    }
    return ev;
}

void trace_timed_post(event_node *ev) {
    if (log_file == nullptr)
        return;
    print_trace(LOG_EVENTCORE,
                "post_event: event %#lx, handler %#lx, arg %#lx, runtime %02u:%02u.%03u",
                reinterpret_cast<unsigned long>(ev), reinterpret_cast<unsigned long>(ev->handler),
                reinterpret_cast<unsigned long>(ev->arg),
                static_cast<unsigned>(ev->runtime.tv_sec / 60 % 60),
                static_cast<unsigned>(ev->runtime.tv_sec % 60),
                static_cast<unsigned>(ev->runtime.tv_nsec / 1000000));
}

// Ends the dispatch thread's sleep in epoll. Called by the one post that cleared wake_armed; the
// descriptor lives as long as the process once made.
void wake_dispatch_thread() {
    uint64_t one = 1;
    while (write(wake_fd, &one, sizeof(one)) < 0) {
        // EAGAIN: the counter is full, so a wake-up is pending anyway.
        if (errno != EINTR)
            return;
    }
}

// Posting from another thread: every such event goes through the timer heap, an undelayed one
// with the current time as its deadline. A post that matches a waiting cancel is dropped.
void post_from_bg_thread(EventCallBack handler, void *arg, unsigned long delay) {
    struct timespec runtime;
    monotonic_now(&runtime);
    time_add_usec(&runtime, delay);

    check_pthread(pthread_mutex_lock(&event_lock));
    if (cancel_handler != nullptr && cancel_handler == handler && cancel_arg == arg) {
        cancel_handler = nullptr;
        check_pthread(pthread_cond_signal(&cancel_cond));
        check_pthread(pthread_mutex_unlock(&event_lock));
        return;
    }
    event_node *ev = free_bg_queue;
    if (ev != nullptr) {
        free_bg_queue = ev->next;
        free_bg_count--;
    } else {
        ev = static_cast<event_node *>(loc_alloc(sizeof(event_node)));
    }
    ev->next = nullptr;
    ev->runtime = runtime;
    ev->handler = handler;
    ev->arg = arg;
    bool wake = timer_insert(ev) && wake_armed;
    if (wake)
        wake_armed = false;
    trace_timed_post(ev);
    check_pthread(pthread_mutex_unlock(&event_lock));
    if (wake)
        wake_dispatch_thread();
}

event_node *take_node() {
    event_node *ev = free_queue;
    if (ev != nullptr) {
        free_queue = ev->next;
        return ev;
    }
    return static_cast<event_node *>(loc_alloc(sizeof(event_node)));
}

void exit_event_handler(void *) {
    if (event_queue != nullptr) {
        post_event(exit_event_handler, nullptr);
    } else {
        process_events = 0;
    }
}

// Under event_lock: moves every due timer, in order, in front of the ready queue. Returns
// whether any was due. *now is the time it compared with, when a timer was queued. before_sleep:
// the ready queue is empty, and the loop sleeps next unless a timer is due.
bool splice_due_timers(struct timespec *now, bool before_sleep) {
    if (timer_cnt == 0)
        return false;
    const struct timespec *first_due = &timer_heap[0]->runtime;
    if (before_sleep && time_cmp(first_due, &dispatch_now) <= 0) {
        // Due by the last reading: those due by it run now, any others at the next look, once
        // the ready queue is empty again.
        *now = dispatch_now;
    } else if (before_sleep && time_cmp(first_due, &timer_fd_due) == 0) {
        // timer_fd ends the sleep at once if the first deadline has passed (invariant 8).
        *now = dispatch_now;
        return false;
    } else {
        monotonic_now(now);
        dispatch_now = *now;
    }
    event_node *first = nullptr;
    event_node *last = nullptr;
    while (timer_cnt > 0 && time_cmp(&timer_heap[0]->runtime, now) <= 0) {
        event_node *ev = timer_remove(0);
        ev->next = nullptr;
        if (last == nullptr) {
            first = ev;
        } else {
            last->next = ev;
        }
        last = ev;
    }
    if (first == nullptr)
        return false;
    last->next = event_queue;
    if (event_queue == nullptr)
        event_last = last;
    event_queue = first;
    return true;
}

void open_epoll() {
    if (epoll_fd >= 0)
        return;
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0)
        check_error_here(errno);
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0)
        check_error_here(errno);
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr; // marks wake_fd
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev) < 0)
        check_error_here(errno);
    timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (timer_fd < 0)
        check_error_here(errno);
    timer_fd_due = {0, 0};
    // Edge-triggered: each expiry is reported once, and re-arming resets the count, so the
    // count is never read.
    ev.events = EPOLLIN | EPOLLET;
    ev.data.ptr = &timer_fd_mark;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, timer_fd, &ev) < 0)
        check_error_here(errno);
}

// Under event_lock. Makes timer_fd end the sleep at due (in the future); false when it cannot,
// and the sleep then needs a time-out of its own.
bool arm_timer_fd(const struct timespec *due) {
    if (timer_fd_due.tv_sec == due->tv_sec && timer_fd_due.tv_nsec == due->tv_nsec)
        return true;
    struct itimerspec when = {};
    when.it_value = *due;
    if (timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &when, nullptr) < 0) {
        timer_fd_due = {0, 0};
        return false;
    }
    timer_fd_due = *due;
    return true;
}

// epoll_wait with a time-out to the nanosecond (NULL: none); kernels before 5.11 lack it, and
// there the time-out is rounded up to whole milliseconds.
int wait_for_descriptors(struct epoll_event *evs, const struct timespec *limit) {
    static bool ms_only = false;
    if (!ms_only) {
        int n = epoll_pwait2(epoll_fd, evs, EPOLL_BATCH, limit, nullptr);
        if (n >= 0 || errno != ENOSYS)
            return n;
        ms_only = true;
    }
    int ms = -1;
    if (limit != nullptr) {
        long long total =
            static_cast<long long>(limit->tv_sec) * 1000 + (limit->tv_nsec + 999999) / 1000000;
        ms = total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
    }
    return epoll_wait(epoll_fd, evs, EPOLL_BATCH, ms);
}

void run_watch(void *arg) {
    EventWatch *w = static_cast<EventWatch *>(arg);
    w->posted = 0;
    w->handler(w->arg);
}

// Under event_lock, which it releases while it waits. Queues the handlers of the descriptors that
// became ready: sleeping until one does, a post from another thread wakes it or the first timer
// is due (sleep), or only those ready now (not sleep). now: the time splice_due_timers has just
// compared the timers with, under the same hold of the lock. Returns whether a timer may have
// become due meanwhile, or a post from another thread arrived: false when only descriptors ended
// the sleep, and the timers need no look before the handlers queued for them have run.
bool poll_watches(bool sleep, const struct timespec *now) {
    open_epoll();
    struct timespec timeout = {0, 0};
    struct timespec *limit = &timeout;
    bool timers_moved = !sleep;
    if (sleep) {
        if (timer_cnt > 0) {
            const struct timespec *due = &timer_heap[0]->runtime;
            if (time_cmp(due, now) <= 0) {
                // Due already: only a look at the descriptors.
                timers_moved = true;
            } else if (arm_timer_fd(due)) {
                limit = nullptr;
            } else {
                timers_moved = true;
                timeout.tv_sec = due->tv_sec - now->tv_sec;
                timeout.tv_nsec = due->tv_nsec - now->tv_nsec;
                if (timeout.tv_nsec < 0) {
                    timeout.tv_sec--;
                    timeout.tv_nsec += 1000000000;
                }
            }
        } else {
            limit = nullptr;
        }
        wake_armed = true;
    }
    check_pthread(pthread_mutex_unlock(&event_lock));
    struct epoll_event evs[EPOLL_BATCH];
    int n = wait_for_descriptors(evs, limit);
    if (n < 0) {
        if (errno != EINTR)
            check_error_here(errno);
        n = 0;
    }
    events_since_poll = 0;
    bool timer_fired = false;
    for (int i = 0; i < n; i++) {
        if (evs[i].data.ptr == &timer_fd_mark) {
            timer_fired = true;
            continue;
        }
        EventWatch *w = static_cast<EventWatch *>(evs[i].data.ptr);
        if (w == nullptr) {
            timers_moved = true;
            uint64_t count;
            while (read(wake_fd, &count, sizeof(count)) < 0 && errno == EINTR) {
            }
            continue;
        }
        unsigned events = 0;
        if (evs[i].events & EPOLLIN)
            events |= EVENT_WATCH_INPUT;
        if (evs[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))
            events |= EVENT_WATCH_END;
        if (w->posted) {
            w->events |= events;
        } else {
            w->events = events;
            w->posted = 1;
            post_event(run_watch, w);
        }
    }
    check_pthread(pthread_mutex_lock(&event_lock));
    wake_armed = false;
    if (timer_fired) {
        timer_fd_due = {0, 0};
        timers_moved = true;
    }
    return timers_moved;
}

} // namespace

void ini_events_queue() {
    event_thread.store(pthread_self());
    if (initialized)
        return;
    initialized = true;

    check_pthread(pthread_cond_init(&cancel_cond, nullptr));
    open_epoll();

    assert(free_queue == nullptr);
    assert(free_bg_queue == nullptr);
    for (int i = 0; i < EVENT_BUF_SIZE; i++) {
        event_buf[i].next = free_queue;
        free_queue = event_buf + i;
    }
    exit_event = static_cast<event_node *>(loc_alloc_zero(sizeof(event_node)));
}

int is_dispatch_thread() {
    return pthread_equal(pthread_self(), event_thread.load()) != 0;
}

void post_event(EventCallBack handler, void *arg) {
    assert(handler != nullptr);
    if (!is_dispatch_thread()) {
        post_from_bg_thread(handler, arg, 0);
        return;
    }
    event_node *ev = take_node();
    ev->next = nullptr;
    ev->runtime.tv_sec = 0;
    ev->runtime.tv_nsec = 0;
    ev->handler = handler;
    ev->arg = arg;
    if (event_queue == nullptr) {
        assert(event_last == nullptr);
        event_queue = ev;
    } else {
        event_last->next = ev;
    }
    event_last = ev;
    if (log_file != nullptr) {
        print_trace(LOG_EVENTCORE, "post_event: event %#lx, handler %#lx, arg %#lx",
                    reinterpret_cast<unsigned long>(ev), reinterpret_cast<unsigned long>(handler),
                    reinterpret_cast<unsigned long>(arg));
    }
}

void post_event_with_delay(EventCallBack handler, void *arg, unsigned long delay_us) {
    assert(handler != nullptr);
    if (!is_dispatch_thread()) {
        post_from_bg_thread(handler, arg, delay_us);
        return;
    }
    event_node *ev = take_node();
    ev->next = nullptr;
    monotonic_now(&ev->runtime);
    dispatch_now = ev->runtime;
    time_add_usec(&ev->runtime, delay_us);
    ev->handler = handler;
    ev->arg = arg;
    check_pthread(pthread_mutex_lock(&event_lock));
    timer_insert(ev);
    trace_timed_post(ev);
    check_pthread(pthread_mutex_unlock(&event_lock));
}

int cancel_event(EventCallBack handler, void *arg, int wait) {
    assert(is_dispatch_thread());
    assert(handler != nullptr);
    assert(cancel_handler == nullptr);
    if (log_file != nullptr) {
        print_trace(LOG_EVENTCORE, "cancel_event: handler %#lx, arg %#lx, wait %d",
                    reinterpret_cast<unsigned long>(handler), reinterpret_cast<unsigned long>(arg),
                    wait);
    }

    event_node *prev = nullptr;
    for (event_node *ev = event_queue; ev != nullptr; prev = ev, ev = ev->next) {
        if (ev->handler != handler || ev->arg != arg)
            continue;
        if (prev == nullptr) {
            event_queue = ev->next;
        } else {
            prev->next = ev->next;
        }
        if (ev->next == nullptr) {
            assert(event_last == ev);
            event_last = prev;
        }
        release_node(ev);
        return 1;
    }

    check_pthread(pthread_mutex_lock(&event_lock));
    // The first matching timer in queue order: the smallest (runtime, seq) among matches.
    size_t found = timer_cnt;
    for (size_t i = 0; i < timer_cnt; i++) {
        event_node *ev = timer_heap[i];
        if (ev->handler != handler || ev->arg != arg)
            continue;
        if (found == timer_cnt || timer_less(ev, timer_heap[found]))
            found = i;
    }
    if (found < timer_cnt) {
        release_node(timer_remove(found));
        check_pthread(pthread_mutex_unlock(&event_lock));
        return 1;
    }
    if (!wait) {
        check_pthread(pthread_mutex_unlock(&event_lock));
        return 0;
    }
    cancel_handler = handler;
    cancel_arg = arg;
    while (cancel_handler != nullptr)
        check_pthread(pthread_cond_wait(&cancel_cond, &event_lock));
    check_pthread(pthread_mutex_unlock(&event_lock));
    return 1;
}

void run_event_loop() {
    event_thread.store(pthread_self());
    assert(is_dispatch_thread());
    open_epoll();
    process_events = 1;
    int immediate_cnt = 0;
    uint32_t last_tick = events_timer_ms.load(std::memory_order_relaxed);

    while (process_events) {
        if (event_queue == nullptr || immediate_cnt > IMMEDIATE_BATCH ||
            (immediate_cnt > 0 &&
             events_timer_ms.load(std::memory_order_relaxed) - last_tick >= TIMER_CHECK_MS)) {
            check_pthread(pthread_mutex_lock(&event_lock));
            immediate_cnt = 0;
            while (free_queue != nullptr && free_bg_count < BG_RESERVE) {
                event_node *ev = free_queue;
                free_queue = ev->next;
                ev->next = free_bg_queue;
                free_bg_queue = ev;
                free_bg_count++;
            }
            if (events_since_poll >= WATCH_POLL_BATCH)
                poll_watches(false, nullptr);
            // After a sleep that only descriptors ended, the timers wait for the next look: the
            // first had not become due when the sleep ended (its timerfd had not fired), and a
            // clock read is saved on every arrival.
            bool look_at_timers = true;
            for (;;) {
                last_tick = events_timer_ms.load(std::memory_order_relaxed);
                struct timespec now;
                if (!look_at_timers) {
                    if (event_queue != nullptr)
                        break;
                    look_at_timers = true; // nothing to run: compare afresh before sleeping
                    continue;
                }
                if (splice_due_timers(&now, event_queue == nullptr) || event_queue != nullptr)
                    break;
                look_at_timers = poll_watches(true, &now);
            }
            check_pthread(pthread_mutex_unlock(&event_lock));
        }

        event_node *ev = event_queue;
        event_queue = ev->next;
        if (event_queue == nullptr) {
            assert(event_last == ev);
            event_last = nullptr;
        }
        if (log_file != nullptr) {
            print_trace(LOG_EVENTCORE, "run_event_loop: event %#lx, handler %#lx, arg %#lx",
                        reinterpret_cast<unsigned long>(ev),
                        reinterpret_cast<unsigned long>(ev->handler),
                        reinterpret_cast<unsigned long>(ev->arg));
        }
        if (ev->runtime.tv_sec == 0 && ev->runtime.tv_nsec == 0)
            immediate_cnt++;
        events_since_poll++;
        EventCallBack handler = ev->handler;
        void *arg = ev->arg;
        handler(arg);
        release_node(ev);
    }
}

void exit_event_loop() {
    bool wake = false;
    check_pthread(pthread_mutex_lock(&event_lock));
    if (exit_event != nullptr) {
        event_node *ev = exit_event;
        exit_event = nullptr;
        ev->handler = exit_event_handler;
        ev->arg = nullptr;
        // A zero runtime sorts before every real deadline: the request is due at once.
        timer_insert(ev);
        wake = wake_armed;
        wake_armed = false;
    }
    check_pthread(pthread_mutex_unlock(&event_lock));
    if (wake)
        wake_dispatch_thread();
}

void event_loop_descriptors_closed() {
    check_pthread(pthread_mutex_lock(&event_lock));
    assert(!wake_armed);
    epoll_fd = wake_fd = timer_fd = -1;
    check_pthread(pthread_mutex_unlock(&event_lock));
}

int event_watch_add(EventWatch *w, int fd, EventCallBack handler, void *arg) {
    assert(is_dispatch_thread());
    assert(!w->watched);
    open_epoll();
    w->fd = fd;
    w->posted = 0;
    w->events = 0;
    w->handler = handler;
    w->arg = arg;
    struct epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = w;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) < 0)
        return -1;
    w->watched = 1;
    return 0;
}

void event_watch_remove(EventWatch *w) {
    assert(is_dispatch_thread());
    if (!w->watched)
        return;
    w->watched = 0;
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, w->fd, nullptr);
    if (w->posted) {
        cancel_event(run_watch, w, 0);
        w->posted = 0;
    }
}

void cancel_event_loop() {
    assert(is_dispatch_thread());
    process_events = 0;
}

int time_cmp(const struct timespec *a, const struct timespec *b) {
    assert(a->tv_nsec < 1000000000);
    assert(b->tv_nsec < 1000000000);
    if (a->tv_sec < b->tv_sec)
        return -1;
    if (a->tv_sec > b->tv_sec)
        return 1;
    if (a->tv_nsec < b->tv_nsec)
        return -1;
    if (a->tv_nsec > b->tv_nsec)
        return 1;
    return 0;
}

void time_add_usec(struct timespec *t, unsigned long usec) {
    t->tv_sec += static_cast<time_t>(usec / 1000000);
    t->tv_nsec += static_cast<long>(usec % 1000000) * 1000;
    if (t->tv_nsec >= 1000000000) {
        t->tv_sec++;
        t->tv_nsec -= 1000000000;
    }
}
