// The peer table with expiry and change notifications.
#include "framework/peer_server.h"

#include <cassert>
#include <cstring>

#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/trace.h"

namespace {

// Seconds between two stale sweeps while the table is not empty.
constexpr unsigned STALE_SWEEP_SECONDS = 15;

struct PeersListener {
    peer_server_listener fnp;
    void *arg;
};

// IDs are unique in this list, because peer_server_add renews or replaces a record with the same
// ID instead of linking a second one. That is why lookups stop at the first match.
PeerServer *peers = nullptr; // the most recently added first
PeersListener *listeners = nullptr;
unsigned listener_cnt = 0;
unsigned listener_max = 0;
// Set while a chain of sweeps is running, so that peer_server_add does not start a second one. The
// sweep that leaves the table empty clears it.
int stale_timer_active = 0;
PeerServerClock clock_hook = {}; // all NULL: the default clock

time_t clock_now() {
    if (clock_hook.now != nullptr)
        return clock_hook.now(clock_hook.arg);
    return time(nullptr);
}

void clear_stale_peers(void *);

void post_stale_sweep() {
    // The delay is in microseconds: 15 * 1000000 = 15000000.
    unsigned long delay = STALE_SWEEP_SECONDS * 1000000UL;
    if (clock_hook.post_delayed != nullptr) {
        clock_hook.post_delayed(clear_stale_peers, nullptr, delay, clock_hook.arg);
    } else {
        post_event_with_delay(clear_stale_peers, nullptr, delay);
    }
}

void notify_listeners(PeerServer *s, int type) {
    // Listeners may rely on the record belonging to the table, so callers set listed before this
    // call and clear it only after it.
    assert(s->listed);
    print_trace(LOG_DISCOVERY, "Peer server change, id=%s, type=%d", s->id, type);
    for (unsigned i = 0; i < listener_cnt; i++) {
        listeners[i].fnp(s, type, listeners[i].arg);
    }
}

// Same properties in any order, by first occurrence of each name; ids and flags are not compared.
bool is_same(PeerServer *a, PeerServer *b) {
    if (a->ind != b->ind)
        return false;
    // Comparing in one direction is enough: peer_server_addprop keeps names unique, so with equal
    // counts, finding every pair of a in b means the sets match. {A=1, B=2} equals {B=2, A=1}.
    for (unsigned i = 0; i < a->ind; i++) {
        const char *v = peer_server_getprop(b, a->list[i].name, nullptr);
        if (v == nullptr || strcmp(v, a->list[i].value) != 0)
            return false;
    }
    return true;
}

// Unlinks the record that *ref points at, tells the listeners while it is still listed, frees it.
void remove_at(PeerServer **ref) {
    PeerServer *s = *ref;
    *ref = s->next;
    // The record is already out of the chain, so a listener that looks up its ID does not find it,
    // yet its fields can still be read.
    notify_listeners(s, PS_EVENT_REMOVED);
    // peer_server_free asserts that listed is zero, so the mark has to go first.
    s->listed = 0;
    peer_server_free(s);
}

void clear_stale_peers(void *) {
    time_t now = clock_now();
    PeerServer **ref = &peers;
    while (*ref != nullptr) {
        // The bound is inclusive: a peer added at 1000 with a lifetime of 60 is removed by a sweep
        // that runs at 1060.
        if ((*ref)->expiration_time <= now) {
            // remove_at has stored the successor in *ref, so ref stays where it is; advancing it
            // here would skip a record.
            remove_at(ref);
        } else {
            ref = &(*ref)->next;
        }
    }
    // The sweep reposts itself while peers remain, so an expired peer can stay listed until the
    // next run. One that expires at 101, with sweeps at 100 and 115, goes at 115.
    if (peers != nullptr) {
        post_stale_sweep();
    } else {
        stale_timer_active = 0;
    }
}

} // namespace

PeerServer *peer_server_alloc() {
    PeerServer *s = static_cast<PeerServer *>(loc_alloc_zero(sizeof(PeerServer)));
    s->max = 8;
    s->list = static_cast<PeerServerList *>(loc_alloc(s->max * sizeof(PeerServerList)));
    return s;
}

void peer_server_addprop(PeerServer *s, char *name, char *value) {
    assert(!s->listed);
    // The ID is kept outside the list, so neither is_same nor peer_server_getprop sees it. A
    // second ID replaces the first.
    if (strcmp(name, "ID") == 0) {
        loc_free(name);
        loc_free(s->id);
        s->id = value;
        return;
    }
    for (unsigned i = 0; i < s->ind; i++) {
        if (strcmp(s->list[i].name, name) == 0) {
            // The entry keeps its own copy of the name, so the duplicate passed in is freed.
            loc_free(name);
            loc_free(s->list[i].value);
            s->list[i].value = value;
            return;
        }
    }
    // Capacity doubles when full: the ninth property grows the list from 8 to 16.
    if (s->ind == s->max) {
        s->max *= 2;
        s->list =
            static_cast<PeerServerList *>(loc_realloc(s->list, s->max * sizeof(PeerServerList)));
    }
    s->list[s->ind].name = name;
    s->list[s->ind].value = value;
    s->ind++;
}

const char *peer_server_getprop(PeerServer *s, const char *name, const char *def) {
    for (unsigned i = 0; i < s->ind; i++) {
        if (strcmp(s->list[i].name, name) == 0)
            return s->list[i].value;
    }
    return def;
}

void peer_server_free(PeerServer *s) {
    assert(!s->listed);
    for (unsigned i = 0; i < s->ind; i++) {
        loc_free(s->list[i].name);
        loc_free(s->list[i].value);
    }
    loc_free(s->list);
    loc_free(s->id);
    loc_free(s);
}

PeerServer *peer_server_add(PeerServer *n, unsigned int stale_delta) {
    assert(!n->listed);
    assert(n->id != nullptr);
    time_t now = clock_now();
    int type = PS_EVENT_ADDED;
    PeerServer **ref = &peers;
    // Stops with ref at the link that holds the matching record, or at the final NULL link, so a
    // match can be unlinked without a second walk.
    while (*ref != nullptr && strcmp((*ref)->id, n->id) != 0)
        ref = &(*ref)->next;
    if (*ref != nullptr) {
        PeerServer *s = *ref;
        bool local_kept = (s->flags & PS_FLAG_LOCAL) != 0 && (n->flags & PS_FLAG_LOCAL) == 0;
        if (local_kept || is_same(s, n)) {
            // A peer learned remotely never replaces the local record of the same ID.
            s->expiration_time = now + stale_delta;
            // A local record keeps its flags whatever n carries; a remote one takes those of n,
            // and so turns local when n is local.
            if ((s->flags & PS_FLAG_LOCAL) == 0)
                s->flags = n->flags;
            peer_server_free(n);
            notify_listeners(s, PS_EVENT_HEART_BEAT);
            return s;
        }
        *ref = s->next;
        // Listeners get no PS_EVENT_REMOVED for the old record, only PS_EVENT_CHANGED with the new
        // one, so a pointer they kept to the old record is no longer valid.
        s->listed = 0;
        peer_server_free(s);
        type = PS_EVENT_CHANGED;
    }
    n->listed = 1;
    n->creation_time = now;
    n->expiration_time = now + stale_delta;
    // A changed peer moves to the front too, while a renewed one keeps its place.
    n->next = peers;
    peers = n;
    notify_listeners(n, type);
    if (!stale_timer_active) {
        stale_timer_active = 1;
        post_stale_sweep();
    }
    return n;
}

PeerServer *peer_server_find(const char *id) {
    for (PeerServer *s = peers; s != nullptr; s = s->next) {
        if (strcmp(s->id, id) == 0)
            return s;
    }
    return nullptr;
}

void peer_server_remove(const char *id) {
    for (PeerServer **ref = &peers; *ref != nullptr; ref = &(*ref)->next) {
        if (strcmp((*ref)->id, id) == 0) {
            remove_at(ref);
            // remove_at has freed the record and IDs are unique, so the walk ends here.
            return;
        }
    }
}

int peer_server_iter(PeerServerIterCallBack fnp, void *arg) {
    for (PeerServer *s = peers; s != nullptr; s = s->next) {
        int r = fnp(s, arg);
        if (r != 0)
            return r;
    }
    return 0;
}

void peer_server_add_listener(peer_server_listener fnp, void *arg) {
    if (listener_cnt == listener_max) {
        listener_max = listener_max == 0 ? 4 : listener_max * 2;
        listeners = static_cast<PeersListener *>(
            loc_realloc(listeners, listener_max * sizeof(PeersListener)));
    }
    listeners[listener_cnt].fnp = fnp;
    listeners[listener_cnt].arg = arg;
    listener_cnt++;
}

void peer_server_set_clock(const PeerServerClock *clock) {
    // A sweep queued on the default clock goes; one handed to a hook is the hook's to drop.
    if (stale_timer_active && clock_hook.post_delayed == nullptr) {
        // This has to happen before clock_hook is overwritten, since the old hook tells where the
        // pending sweep was queued.
        cancel_event(clear_stale_peers, nullptr, 0);
    }
    if (clock == nullptr) {
        clock_hook = PeerServerClock{};
    } else {
        clock_hook = *clock;
    }
    stale_timer_active = 0;
    if (peers != nullptr) {
        stale_timer_active = 1;
        post_stale_sweep();
    }
}
