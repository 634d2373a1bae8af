// Shutdown coordination: modules with background activity (the worker pool, the channel layer)
// keep a ShutdownInfo up to date, so that an orderly shutdown can ask each active one to wind
// down, wait until all have stopped, then end the event loop and call a completion handler.
#pragma once

#include <atomic>

#include "framework/link.h"

enum ShutdownState {
    SHUTDOWN_STATE_STOPPED = 0,
    SHUTDOWN_STATE_NORMAL = 1,
    SHUTDOWN_STATE_PENDING = 2,
};

// Usually a static record filled with designated initializers: {.notify = f, .client_data = d}.
struct ShutdownInfo {
    // Called on the dispatch thread when a shutdown asks the module to stop; the module calls
    // shutdown_set_stopped once it has.
    void (*notify)(ShutdownInfo *obj) = nullptr;
    void *client_data = nullptr;
    // Written on the dispatch thread only; worker threads may read it to decide whether to exit.
    std::atomic<ShutdownState> state{SHUTDOWN_STATE_STOPPED};
    LINK link_active = {nullptr, nullptr}; // in the active list while NORMAL or PENDING
};

typedef void (*ShutdownCompleteCallBack)(void *arg);

// All on the dispatch thread.
// The module is active: a STOPPED object is linked; the state becomes NORMAL.
void shutdown_set_normal(ShutdownInfo *obj);
// The module has stopped: unlinked, STOPPED; a running shutdown then checks again.
void shutdown_set_stopped(ShutdownInfo *obj);
// Starts a shutdown: 1 if one already runs (nothing changes), else 0. When no object is active
// any more, the event loop is ended (cancel_event_loop) and handler(arg) is called.
int shutdown_start(ShutdownCompleteCallBack handler, void *arg);
