// Dispatch loop throughput and timer accuracy:
//  - post_event from the dispatch thread (the lock-free path) and from another thread (the
//    locked path through the timer heap), events per second including their dispatch;
//  - how late timers run while 1,000 of them are pending (median and 99th percentile, µs).
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <thread>
#include <vector>

#include "framework/events.h"

namespace {

constexpr int BATCH = 1000;

int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int remaining = 0;

void count_down(void *) {
    if (--remaining == 0)
        cancel_event_loop();
}

void BM_PostFromDispatchThread(benchmark::State &state) {
    ini_events_queue();
    for (auto _ : state) {
        remaining = BATCH;
        for (int i = 0; i < BATCH; i++)
            post_event(count_down, nullptr);
        run_event_loop();
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_PostFromDispatchThread);

// A larger batch, so that starting the posting thread is a small part of each iteration.
constexpr int BG_BATCH = 20000;

void BM_PostFromOtherThread(benchmark::State &state) {
    ini_events_queue();
    for (auto _ : state) {
        remaining = BG_BATCH;
        std::thread poster([] {
            for (int i = 0; i < BG_BATCH; i++)
                post_event(count_down, nullptr);
        });
        run_event_loop();
        poster.join();
    }
    state.SetItemsProcessed(state.iterations() * BG_BATCH);
}
BENCHMARK(BM_PostFromOtherThread)->UseRealTime();

struct TimerSample {
    int64_t due_ns;
};
std::vector<double> lateness_us;
TimerSample samples[1000];

void timer_fired(void *arg) {
    const TimerSample *s = static_cast<const TimerSample *>(arg);
    lateness_us.push_back(static_cast<double>(now_ns() - s->due_ns) / 1000.0);
    count_down(nullptr);
}

void BM_TimerLatenessAt1000Pending(benchmark::State &state) {
    ini_events_queue();
    const int timers = 1000;
    lateness_us.clear();
    uint32_t rnd = 12345;
    for (auto _ : state) {
        remaining = timers;
        for (int i = 0; i < timers; i++) {
            rnd = rnd * 1103515245 + 12345;
            unsigned long delay_us = 1000 + (rnd >> 8) % 200000; // 1 ms .. 201 ms
            samples[i].due_ns = now_ns() + static_cast<int64_t>(delay_us) * 1000;
            post_event_with_delay(timer_fired, &samples[i], delay_us);
        }
        run_event_loop();
    }
    std::sort(lateness_us.begin(), lateness_us.end());
    size_t n = lateness_us.size();
    state.counters["median_us"] = lateness_us[n / 2];
    state.counters["p99_us"] = lateness_us[std::min(n - 1, n * 99 / 100)];
    state.counters["max_us"] = lateness_us[n - 1];
}
BENCHMARK(BM_TimerLatenessAt1000Pending)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
