// Shutdown coordination.
#include "framework/shutdown.h"

#include <cassert>

#include "framework/events.h"
#include "framework/trace.h"

namespace {

LINK shutdown_active = {&shutdown_active, &shutdown_active};
ShutdownCompleteCallBack shutdown_complete_handler = nullptr;
void *shutdown_complete_arg = nullptr;
int notify_pending = 0;

void notify_all(void *) {
    assert(notify_pending);
    notify_pending = 0;
    if (list_is_empty(&shutdown_active)) {
        print_trace(LOG_SHUTDOWN, "shutdown complete");
        cancel_event_loop();
        ShutdownCompleteCallBack handler = shutdown_complete_handler;
        shutdown_complete_handler = nullptr;
        handler(shutdown_complete_arg);
        return;
    }
    // A notify may stop its own object, or another one, at once: take the next link before the
    // call, and start again from the head if the call unlinked it.
    LINK *l = shutdown_active.next;
    while (l != &shutdown_active) {
        ShutdownInfo *obj = link_owner(ShutdownInfo, link_active, l);
        l = l->next;
        ShutdownState state = obj->state.load();
        print_trace(LOG_SHUTDOWN, "shutdown notify %p %d", static_cast<void *>(obj),
                    static_cast<int>(state));
        if (state != SHUTDOWN_STATE_NORMAL) {
            assert(state == SHUTDOWN_STATE_PENDING);
            continue;
        }
        obj->state.store(SHUTDOWN_STATE_PENDING);
        obj->notify(obj);
        if (l != &shutdown_active && l->next == l)
            l = shutdown_active.next;
    }
}

void post_notify() {
    notify_pending = 1;
    post_event(notify_all, nullptr);
}

// The checks and trace line that start both state changes; returns the current state.
ShutdownState state_change(ShutdownInfo *obj, const char *what) {
    assert(is_dispatch_thread());
    print_trace(LOG_SHUTDOWN, "%s %p", what, static_cast<void *>(obj));
    ShutdownState state = obj->state.load();
    assert(state == SHUTDOWN_STATE_STOPPED || state == SHUTDOWN_STATE_NORMAL ||
           state == SHUTDOWN_STATE_PENDING);
    return state;
}

} // namespace

void shutdown_set_normal(ShutdownInfo *obj) {
    ShutdownState state = state_change(obj, "shutdown_set_normal");
    if (state == SHUTDOWN_STATE_STOPPED)
        list_add_last(&obj->link_active, &shutdown_active);
    obj->state.store(SHUTDOWN_STATE_NORMAL);
}

void shutdown_set_stopped(ShutdownInfo *obj) {
    ShutdownState state = state_change(obj, "shutdown_set_stopped");
    if (state == SHUTDOWN_STATE_STOPPED)
        return;
    list_remove(&obj->link_active);
    obj->state.store(SHUTDOWN_STATE_STOPPED);
    if (shutdown_complete_handler != nullptr && !notify_pending)
        post_notify();
}

int shutdown_start(ShutdownCompleteCallBack handler, void *arg) {
    assert(is_dispatch_thread());
    assert(handler != nullptr);
    print_trace(LOG_SHUTDOWN, "shutdown start");
    // Checked before the pass assertion: a second start in the same turn as the first is
    // answered 1 like any other.
    if (shutdown_complete_handler != nullptr)
        return 1;
    assert(!notify_pending);
    shutdown_complete_handler = handler;
    shutdown_complete_arg = arg;
    post_notify();
    return 0;
}
