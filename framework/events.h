// The dispatch thread's event queue: immediate and timed events, posts from other threads,
// cancellation, the two ways to end the loop, and the descriptors whose readiness the loop
// waits for together with its events.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

typedef void (*EventCallBack)(void *arg);

// Coarse millisecond clock, advanced every 50 ms by the worker pool's clock request; 0 until
// that clock runs. Read without a lock.
extern std::atomic<uint32_t> events_timer_ms;

// Records the calling thread as the dispatch thread and sets the queue up; a later call only
// records the thread again (so every test program may call it).
void ini_events_queue();
int is_dispatch_thread();                                                             // any thread
void post_event(EventCallBack handler, void *arg);                                    // any thread
void post_event_with_delay(EventCallBack handler, void *arg, unsigned long delay_us); // any thread
// Dispatch thread only. 1 if removed (or, with wait, intercepted), 0 if not found.
int cancel_event(EventCallBack handler, void *arg, int wait);
// Runs events on the calling thread, which becomes the dispatch thread, until the loop is ended.
// Events posted before it starts run once it starts.
void run_event_loop();
// Ends the loop once the ready queue has drained; only the first call of a process counts.
void exit_event_loop(); // any thread
// The loop returns after the handler that is running now. Dispatch thread.
void cancel_event_loop();

// Readiness of a descriptor, waited for by the dispatch loop together with its events, so that a
// descriptor that is ready costs no hand-over to another thread. Edge-triggered: the handler is
// queued (as an immediate event, with arg) once each time the descriptor becomes ready for input
// or reports its end or an error, and again only after it has become ready anew; the owner reads
// until the descriptor would block and then waits for the next call. Dispatch thread only. The
// record is the caller's and must stay where it is from event_watch_add to event_watch_remove.
// A zero-filled record is one that is not watched.
#define EVENT_WATCH_INPUT 0x1 // input is waiting
#define EVENT_WATCH_END                                                                            \
    0x2 // the peer has shut its side, or the descriptor reports an error:
        // a read no longer waits, and no further readiness is reported
struct EventWatch {
    int fd;
    int watched;     // between event_watch_add and event_watch_remove
    int posted;      // the handler is queued and has not run yet
    unsigned events; // EVENT_WATCH_* reported since the handler was queued; read it in the handler
    EventCallBack handler;
    void *arg;
};
// Starts watching fd for input; 0, or -1 with errno set (the watch is not made).
int event_watch_add(EventWatch *w, int fd, EventCallBack handler, void *arg);
// Stops watching, before fd is closed; a queued handler call is dropped. Nothing for a record that
// is not watched.
void event_watch_remove(EventWatch *w);

// The process has just closed every descriptor above 2 (it became a daemon, before any channel
// or watch existed): the loop makes its epoll set and wake-up counter again when it next needs
// them. Dispatch thread.
void event_loop_descriptors_closed();

int time_cmp(const struct timespec *a, const struct timespec *b);
void time_add_usec(struct timespec *t, unsigned long usec);
