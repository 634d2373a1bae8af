// The thread context of the fuzz targets that look registers up: a process and one thread,
// linked by hand (no Linux layer), with the machine's register table; made on first use and kept
// for the whole run.
#pragma once

#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/events.h"

namespace fuzz_input {

inline DebugContext *fuzz_thread_context() {
    static DebugContext *thread = nullptr;
    if (thread == nullptr) {
        ini_events_queue();
        ini_cpudefs();
        DebugContext *proc = create_context("P1");
        proc->process = proc;
        thread = create_context("P1.1");
        thread->parent = proc;
        thread->process = proc;
    }
    return thread;
}

} // namespace fuzz_input
