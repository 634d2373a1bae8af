// Test helpers for driving the dispatch loop on the test's own thread.
#pragma once

#include <gtest/gtest.h>

#include "framework/events.h"

namespace loop_helper {

inline void stop_loop(void *) {
    cancel_event_loop();
}

inline void deadline_passed(void *arg) {
    *static_cast<bool *>(arg) = true;
    cancel_event_loop();
}

// Runs the loop on the calling thread until a handler calls cancel_event_loop (or the deadline
// passes, which fails the test). Returns false when the deadline ended it.
inline bool run_loop(unsigned long deadline_us = 10000000) {
    static bool expired;
    expired = false;
    post_event_with_delay(deadline_passed, &expired, deadline_us);
    run_event_loop();
    cancel_event(deadline_passed, &expired, 0);
    EXPECT_FALSE(expired) << "the event loop did not stop before its deadline";
    return !expired;
}

// Makes the calling thread the dispatch thread and runs every event that is already ready (for
// example collections left by earlier tests), so a test starts with an empty ready queue.
inline void drain() {
    ini_events_queue();
    post_event(stop_loop, nullptr);
    run_loop();
}

} // namespace loop_helper
