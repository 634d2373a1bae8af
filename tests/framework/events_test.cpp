// The dispatch loop: ordering of timers and ready events, the batching rule that decides when
// timers and posts from other threads are looked at, cancellation, the ways to end the loop, and
// the descriptors it watches while it waits.
#include "framework/events.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/event_loop_helper.h"

namespace {

using loop_helper::run_loop;

// Each handler appends its tag to the run log.
std::vector<intptr_t> run_log;
void *tag(intptr_t t) {
    return reinterpret_cast<void *>(t);
}

void record(void *arg) {
    run_log.push_back(reinterpret_cast<intptr_t>(arg));
}

void record_and_stop(void *arg) {
    record(arg);
    cancel_event_loop();
}

class EventsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        loop_helper::drain();
        run_log.clear();
    }
};

TEST_F(EventsTest, TimersRunByDeadlineThenPostingOrder) {
    // Four deadline groups 10 ms apart, posted interleaved: posting all of them takes far less
    // than 10 ms, so the groups run in delay order and each group in posting order.
    const int per_group = 50;
    std::vector<intptr_t> expected;
    for (int g = 0; g < 4; g++) {
        for (int i = 0; i < per_group; i++)
            expected.push_back(g * 1000 + i);
    }
    for (int i = 0; i < per_group; i++) {
        for (int g : {2, 0, 3, 1})
            post_event_with_delay(record, tag(g * 1000 + i), g * 10000ul);
    }
    post_event_with_delay(record_and_stop, tag(9999), 40000);
    ASSERT_TRUE(run_loop());
    expected.push_back(9999);
    EXPECT_EQ(run_log, expected);
}

// The coarse clock belongs to this test while it runs, but another test's worker pool may keep
// the real clock going in this process. A run that it disturbed (the clock does not hold what
// this test left in it) is repeated.
template <typename Post> void run_with_still_clock(uint32_t start, uint32_t end, Post post) {
    for (int attempt = 0; attempt < 5; attempt++) {
        run_log.clear();
        events_timer_ms.store(start);
        post();
        ASSERT_TRUE(run_loop());
        if (events_timer_ms.load() == end)
            return;
    }
}

TEST_F(EventsTest, DueTimerWaitsForHundredImmediateEvents) {
    // A due timer and 150 ready events: the lock is taken only after 100 immediate events (the
    // coarse clock does not move here), and the timer then runs before the other 50. An event
    // that another thread posted meanwhile is spliced in with it, in deadline order.
    run_with_still_clock(1000, 1000, [] {
        post_event_with_delay(record, tag(-100), 0);
        std::thread([] { post_event(record, tag(-200)); }).join();
        for (int i = 0; i < 150; i++)
            post_event(record, tag(i));
        post_event(record_and_stop, tag(150));
    });
    ASSERT_EQ(run_log.size(), 153u);
    std::vector<intptr_t> expected;
    for (int i = 0; i < 100; i++)
        expected.push_back(i);
    expected.push_back(-100);
    expected.push_back(-200);
    for (int i = 100; i <= 150; i++)
        expected.push_back(i);
    EXPECT_EQ(run_log, expected);
}

void advance_clock(void *arg) {
    record(arg);
    events_timer_ms.fetch_add(100);
}

TEST_F(EventsTest, DueTimerRunsOnceTheClockMovesHundredMs) {
    run_with_still_clock(5000, 5100, [] {
        post_event_with_delay(record, tag(-100), 0);
        for (int i = 0; i < 150; i++)
            post_event(i == 9 ? advance_clock : record, tag(i));
        post_event(record_and_stop, tag(150));
    });
    std::vector<intptr_t> expected;
    for (int i = 0; i < 10; i++)
        expected.push_back(i);
    expected.push_back(-100);
    for (int i = 10; i <= 150; i++)
        expected.push_back(i);
    EXPECT_EQ(run_log, expected);
}

TEST_F(EventsTest, EmptyReadyQueueRunsTimersAtOnce) {
    // Fewer than 100 ready events and a still clock: the due timers wait until the ready queue
    // is empty, then run together in deadline order.
    run_with_still_clock(0, 0, [] {
        post_event_with_delay(record, tag(-100), 0);
        for (int i = 0; i < 3; i++)
            post_event(record, tag(i));
        post_event_with_delay(record_and_stop, tag(-101), 0);
    });
    EXPECT_EQ(run_log, (std::vector<intptr_t>{0, 1, 2, -100, -101}));
}

struct ThreadPosts {
    std::atomic<int> received{0};
    int total = 0;
    std::vector<int> last_seen; // per thread: the last sequence number that ran
    bool in_order = true;
    bool on_dispatch_thread = true;
};
ThreadPosts thread_posts;

void count_thread_post(void *arg) {
    intptr_t v = reinterpret_cast<intptr_t>(arg);
    int thread = static_cast<int>(v >> 20);
    int seq = static_cast<int>(v & 0xFFFFF);
    if (seq != thread_posts.last_seen[thread] + 1)
        thread_posts.in_order = false;
    thread_posts.last_seen[thread] = seq;
    if (!is_dispatch_thread())
        thread_posts.on_dispatch_thread = false;
    if (++thread_posts.received == thread_posts.total)
        cancel_event_loop();
}

TEST_F(EventsTest, PostsFromOtherThreadsAllRunInOrderOnTheDispatchThread) {
    // More posts than the 512 static nodes are queued at once, so heap nodes are used and
    // released alongside static ones.
    const int threads = 4;
    const int per_thread = 2000;
    thread_posts.received = 0;
    thread_posts.total = threads * per_thread + 1000;
    thread_posts.last_seen.assign(threads + 1, -1);
    thread_posts.in_order = true;
    thread_posts.on_dispatch_thread = true;
    // The dispatch thread's own 1000 posts count as thread number `threads`.
    for (int i = 0; i < 1000; i++) {
        post_event(count_thread_post, tag((static_cast<intptr_t>(threads) << 20) | i));
    }
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; t++) {
        posters.emplace_back([t] {
            EXPECT_FALSE(is_dispatch_thread());
            for (int i = 0; i < per_thread; i++) {
                post_event(count_thread_post, tag((static_cast<intptr_t>(t) << 20) | i));
            }
        });
    }
    ASSERT_TRUE(run_loop());
    for (auto &p : posters)
        p.join();
    EXPECT_EQ(thread_posts.received.load(), thread_posts.total);
    EXPECT_TRUE(thread_posts.in_order);
    EXPECT_TRUE(thread_posts.on_dispatch_thread);
}

void post_and_stop_from_thread(void *) {
    std::thread([] { post_event_with_delay(record_and_stop, tag(7), 2000); }).detach();
}

TEST_F(EventsTest, DelayedPostFromAnotherThreadWakesTheIdleLoop) {
    post_event(post_and_stop_from_thread, nullptr);
    ASSERT_TRUE(run_loop());
    EXPECT_EQ(run_log, (std::vector<intptr_t>{7}));
}

void cancel_cases(void *) {
    // Not queued at all.
    EXPECT_EQ(cancel_event(record, tag(1), 0), 0);
    // A ready event: removed, never runs. Of two equal ones only the first goes.
    post_event(record, tag(2));
    post_event(record, tag(3));
    post_event(record, tag(3));
    EXPECT_EQ(cancel_event(record, tag(2), 0), 1);
    EXPECT_EQ(cancel_event(record, tag(3), 0), 1);
    // The tail of the ready queue: later posts must still be appended correctly.
    post_event(record, tag(4));
    EXPECT_EQ(cancel_event(record, tag(4), 0), 1);
    // A timed event, the nearer of two equal ones.
    post_event_with_delay(record, tag(5), 1000);
    post_event_with_delay(record, tag(5), 3000000);
    EXPECT_EQ(cancel_event(record, tag(5), 0), 1);
    EXPECT_EQ(cancel_event(record, tag(6), 0), 0);
    post_event(record, tag(8));
    post_event_with_delay(record_and_stop, tag(9), 20000);
}

TEST_F(EventsTest, CancelWithoutWaitRemovesTheFirstMatch) {
    post_event(cancel_cases, nullptr);
    ASSERT_TRUE(run_loop());
    // 3 once (the second copy), 5 from the near timer gone, the far one still queued.
    EXPECT_EQ(run_log, (std::vector<intptr_t>{3, 8, 9}));
    EXPECT_EQ(cancel_event(record, tag(5), 0), 1);
}

struct CancelWait {
    std::atomic<bool> cancel_started{false};
    int result = -1;
};
CancelWait cancel_wait;

void cancel_and_wait(void *) {
    // The helper thread is certain to post exactly this pair; the wait intercepts it.
    std::thread helper([] {
        while (!cancel_wait.cancel_started.load())
            std::this_thread::yield();
        post_event(record, tag(42));
        post_event(record_and_stop, tag(43));
    });
    cancel_wait.cancel_started.store(true);
    cancel_wait.result = cancel_event(record, tag(42), 1);
    helper.join();
}

TEST_F(EventsTest, CancelWithWaitInterceptsThePostOfAnotherThread) {
    cancel_wait.cancel_started = false;
    post_event(cancel_and_wait, nullptr);
    ASSERT_TRUE(run_loop());
    EXPECT_EQ(cancel_wait.result, 1);
    EXPECT_EQ(run_log, (std::vector<intptr_t>{43}));
}

TEST_F(EventsTest, CancelEventLoopReturnsAfterTheRunningHandler) {
    post_event(record_and_stop, tag(1));
    post_event(record, tag(2));
    ASSERT_TRUE(run_loop());
    EXPECT_EQ(run_log, (std::vector<intptr_t>{1}));
    // The event left queued runs when the loop runs again.
    post_event(record_and_stop, tag(3));
    ASSERT_TRUE(run_loop());
    EXPECT_EQ(run_log, (std::vector<intptr_t>{1, 2, 3}));
}

// exit_event_loop works once per process, so these run in a fresh child process.
void chain_more(void *arg) {
    record(arg);
    post_event(record, tag(reinterpret_cast<intptr_t>(arg) + 100));
}

void exit_twice(void *arg) {
    record(arg);
    exit_event_loop();
    exit_event_loop();
}

[[noreturn]] void exit_with_run_log(const std::vector<intptr_t> &expected) {
    if (run_log == expected)
        exit(0);
    for (intptr_t v : run_log)
        fprintf(stderr, "%ld ", static_cast<long>(v));
    fprintf(stderr, "<- run log\n");
    exit(1);
}

TEST(EventsExitTest, ExitEventLoopDrainsTheReadyQueueOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ini_events_queue();
            run_log.clear();
            post_event(exit_twice, tag(1));
            post_event(chain_more, tag(2));
            post_event(record, tag(3));
            post_event_with_delay(record, tag(-1), 60000000);
            run_event_loop();
            exit_with_run_log({1, 2, 3, 102});
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(EventsExitTest, ExitEventLoopFromAnotherThreadWakesTheLoop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ini_events_queue();
            run_log.clear();
            post_event(record, tag(1));
            std::thread t([] {
                exit_event_loop();
                exit_event_loop();
            });
            run_event_loop();
            t.join();
            exit_with_run_log({1});
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- Watched descriptors ----

// One end of a connected UNIX stream pair, watched by the loop; the test writes at the other end.
struct WatchedPair {
    int fds[2] = {-1, -1};
    EventWatch watch = {};
    std::string got;            // bytes the handler read
    std::vector<unsigned> seen; // events of each handler call
    int eof = 0;                // reads that returned 0
    bool on_dispatch = true;
    WatchedPair *other = nullptr;

    WatchedPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    ~WatchedPair() {
        event_watch_remove(&watch);
        close(fds[0]);
        close(fds[1]);
    }
    void add(EventCallBack handler) {
        ASSERT_EQ(event_watch_add(&watch, fds[0], handler, this), 0) << strerror(errno);
    }
    // Reads until the socket would block, as an owner of an edge-triggered watch must.
    void drain() {
        for (;;) {
            char buf[64];
            ssize_t n = recv(fds[0], buf, sizeof(buf), MSG_DONTWAIT);
            if (n < 0)
                return;
            if (n == 0) {
                eof++;
                return;
            }
            got.append(buf, static_cast<size_t>(n));
        }
    }
};

void note_readable(void *arg) {
    auto *p = static_cast<WatchedPair *>(arg);
    p->on_dispatch = p->on_dispatch && is_dispatch_thread();
    p->seen.push_back(p->watch.events);
    p->drain();
}

void pair_readable(void *arg) {
    note_readable(arg);
    cancel_event_loop();
}

TEST_F(EventsTest, WatchedDescriptorRunsItsHandlerOncePerArrival) {
    WatchedPair p;
    p.add(pair_readable);
    struct Step {
        const char *name;
        const char *bytes; // written from another thread; NULL: that thread shuts its side
        unsigned events;   // the handler's view
        const char *total; // every byte read so far
        int eof;
    };
    const Step steps[] = {
        {"first bytes", "a", EVENT_WATCH_INPUT, "a", 0},
        {"more, after the socket was drained", "bc", EVENT_WATCH_INPUT, "abc", 0},
        {"bytes and the end together", "d", EVENT_WATCH_INPUT | EVENT_WATCH_END, "abcd", 1},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.name);
        p.seen.clear();
        int fd = p.fds[1];
        bool last = &st == &steps[2];
        std::thread writer([&] {
            EXPECT_EQ(send(fd, st.bytes, strlen(st.bytes), 0),
                      static_cast<ssize_t>(strlen(st.bytes)));
            if (last)
                shutdown(fd, SHUT_WR);
        });
        writer.join();
        ASSERT_TRUE(run_loop());
        ASSERT_EQ(p.seen.size(), 1u);
        EXPECT_EQ(p.seen[0] & st.events, st.events);
        EXPECT_EQ(p.got, st.total);
        EXPECT_EQ(p.eof, st.eof);
    }
    EXPECT_TRUE(p.on_dispatch);
}

void remove_other_and_stop(void *arg) {
    auto *self = static_cast<WatchedPair *>(arg);
    note_readable(arg);
    event_watch_remove(&self->other->watch);
    post_event(record_and_stop, tag(1));
}

// Two descriptors ready in the same look: the first handler removes the other's watch, whose
// queued call is then dropped (its owner may free the record right after the removal).
TEST_F(EventsTest, RemovedWatchDropsItsQueuedCall) {
    WatchedPair a, b;
    a.other = &b;
    b.other = &a;
    a.add(remove_other_and_stop);
    b.add(remove_other_and_stop);
    ASSERT_EQ(send(a.fds[1], "x", 1, 0), 1);
    ASSERT_EQ(send(b.fds[1], "y", 1, 0), 1);
    ASSERT_TRUE(run_loop());
    EXPECT_EQ(a.seen.size() + b.seen.size(), 1u) << "the removed watch's call still ran";
    EXPECT_EQ(run_log, (std::vector<intptr_t>{1}));
}

int spins = 0;
bool heard = false;

void spin(void *) {
    spins++;
    if (!heard)
        post_event(spin, nullptr);
}

void heard_and_stop(void *arg) {
    heard = true;
    static_cast<WatchedPair *>(arg)->drain();
    cancel_event_loop();
}

// A ready queue that never runs dry: the watched socket is still looked at.
TEST_F(EventsTest, BusyLoopStillHearsWatchedDescriptors) {
    WatchedPair p;
    p.add(heard_and_stop);
    ASSERT_EQ(send(p.fds[1], "x", 1, 0), 1);
    spins = 0;
    heard = false;
    post_event(spin, nullptr);
    ASSERT_TRUE(run_loop());
    EXPECT_TRUE(heard);
    EXPECT_EQ(p.got, "x");
    post_event(loop_helper::stop_loop, nullptr);
    ASSERT_TRUE(run_loop()); // the last spin, queued before the handler ran
}

timespec busy_until;

// Keeps the dispatch thread busy until busy_until has passed, as a long handler would.
void busy_past_deadline(void *arg) {
    timespec now;
    do {
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while (time_cmp(&now, &busy_until) <= 0);
    static_cast<WatchedPair *>(arg)->drain();
    record(tag(0));
}

// The loop sleeps on timer_fd without reading the clock while timer_fd is armed for the first
// deadline. Here that deadline passes while a handler runs, after the loop last read the clock:
// the next sleep must end at once and run the timer, not wait for a later deadline.
TEST_F(EventsTest, TimerDueDuringAHandlerEndsTheNextSleep) {
    WatchedPair p;
    p.add(busy_past_deadline);
    clock_gettime(CLOCK_MONOTONIC, &busy_until);
    post_event_with_delay(record_and_stop, tag(1), 20000);
    time_add_usec(&busy_until, 21000);
    ASSERT_EQ(send(p.fds[1], "x", 1, 0), 1);
    // The loop's own deadline is a timer too, and nothing else would wake the sleep that missed
    // the due timer: a watchdog thread ends the test program with a message instead of a hang.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) {
            fprintf(stderr, "TimerDueDuringAHandlerEndsTheNextSleep: the loop slept past a due "
                            "timer\n");
            _exit(1);
        }
    });
    bool stopped = run_loop(5000000);
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_one();
    watchdog.join();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(run_log, (std::vector<intptr_t>{0, 1})) << "the sleep missed the due timer";
    EXPECT_EQ(p.got, "x");
}

TEST(EventsTimeTest, CompareAndAdd) {
    struct Case {
        timespec start;
        unsigned long usec;
        timespec sum;
    };
    const Case cases[] = {
        {{1, 0}, 0, {1, 0}},           {{1, 999999000}, 1, {2, 0}},
        {{1, 999999999}, 1, {2, 999}}, {{0, 500000000}, 2500000, {3, 0}},
        {{5, 1}, 1000000, {6, 1}},
    };
    for (const Case &c : cases) {
        timespec t = c.start;
        time_add_usec(&t, c.usec);
        EXPECT_EQ(time_cmp(&t, &c.sum), 0)
            << c.start.tv_sec << "." << c.start.tv_nsec << " + " << c.usec;
        EXPECT_EQ(t.tv_sec, c.sum.tv_sec);
        EXPECT_EQ(t.tv_nsec, c.sum.tv_nsec);
    }
    timespec a{1, 5}, b{1, 6}, c{2, 0};
    EXPECT_EQ(time_cmp(&a, &b), -1);
    EXPECT_EQ(time_cmp(&b, &a), 1);
    EXPECT_EQ(time_cmp(&b, &c), -1);
    EXPECT_EQ(time_cmp(&c, &a), 1);
}

} // namespace
