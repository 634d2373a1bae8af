// The dispatch thread's event queue: immediate and timed events, posts from other threads,
// cancellation, and the two ways to end the loop.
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

int time_cmp(const struct timespec *a, const struct timespec *b);
void time_add_usec(struct timespec *t, unsigned long usec);
