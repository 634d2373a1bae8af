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
//     timers are then spliced, in order, in front of the ready queue.
#include "framework/events.h"

#include <pthread.h>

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
pthread_cond_t event_cond;
pthread_cond_t cancel_cond;
bool initialized = false;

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
    if (timer_insert(ev))
        check_pthread(pthread_cond_signal(&event_cond));
    trace_timed_post(ev);
    check_pthread(pthread_mutex_unlock(&event_lock));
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
// whether any was due.
bool splice_due_timers() {
    if (timer_cnt == 0)
        return false;
    struct timespec now;
    monotonic_now(&now);
    event_node *first = nullptr;
    event_node *last = nullptr;
    while (timer_cnt > 0 && time_cmp(&timer_heap[0]->runtime, &now) <= 0) {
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

} // namespace

void ini_events_queue() {
    event_thread.store(pthread_self());
    if (initialized)
        return;
    initialized = true;

    pthread_condattr_t attr;
    check_pthread(pthread_condattr_init(&attr));
    check_pthread(pthread_condattr_setclock(&attr, CLOCK_MONOTONIC));
    check_pthread(pthread_cond_init(&event_cond, &attr));
    check_pthread(pthread_condattr_destroy(&attr));
    check_pthread(pthread_cond_init(&cancel_cond, nullptr));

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
            for (;;) {
                last_tick = events_timer_ms.load(std::memory_order_relaxed);
                if (splice_due_timers() || event_queue != nullptr)
                    break;
                if (timer_cnt > 0) {
                    int r =
                        pthread_cond_timedwait(&event_cond, &event_lock, &timer_heap[0]->runtime);
                    if (r != ETIMEDOUT)
                        check_error_here(r);
                } else {
                    check_pthread(pthread_cond_wait(&event_cond, &event_lock));
                }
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
        EventCallBack handler = ev->handler;
        void *arg = ev->arg;
        handler(arg);
        release_node(ev);
    }
}

void exit_event_loop() {
    check_pthread(pthread_mutex_lock(&event_lock));
    if (exit_event != nullptr) {
        event_node *ev = exit_event;
        exit_event = nullptr;
        ev->handler = exit_event_handler;
        ev->arg = nullptr;
        // A zero runtime sorts before every real deadline: the request is due at once.
        timer_insert(ev);
        check_pthread(pthread_cond_signal(&event_cond));
    }
    check_pthread(pthread_mutex_unlock(&event_lock));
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
