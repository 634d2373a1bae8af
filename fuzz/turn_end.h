// Ends one fuzz input the way the agent ends a dispatch turn, so the temporary memory the input
// took is collected. Without it the pool only grows, and a long run ends out of memory.
#pragma once

#include "framework/events.h"

namespace fuzz_turn {

inline void stop(void *) {
    cancel_event_loop();
}

// Runs the events posted so far, the temporary pool's collection among them; the calling thread
// becomes the dispatch thread.
inline void end() {
    ini_events_queue();
    post_event(stop, nullptr);
    run_event_loop();
}

} // namespace fuzz_turn
