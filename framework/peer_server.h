// The peer table: the peers this process knows (its own servers and peers learned by discovery),
// each an ID with a list of name/value properties. Entries expire unless renewed; listeners hear
// of every addition, change, renewal and removal. An unlisted PeerServer is also the parsed form
// of a server URL. Dispatch thread only.
#pragma once

#include <ctime>
#include <type_traits>

#include "framework/events.h"

#define PS_FLAG_LOCAL 1        // a server of this process
#define PS_FLAG_PRIVATE 2      // never announced by UDP discovery
#define PS_FLAG_DISCOVERABLE 4 // announced by the Locator service and UDP discovery

#define PS_EVENT_ADDED 0
#define PS_EVENT_CHANGED 1
#define PS_EVENT_HEART_BEAT 2
#define PS_EVENT_REMOVED 3

struct PeerServerList {
    char *name;  // heap text owned by the record
    char *value; // heap text owned by the record
};

struct PeerServer {
    char *id;             // heap text; set through the property name "ID", not kept in list
    unsigned max;         // capacity of list
    unsigned ind;         // number of properties
    PeerServerList *list; // properties in the order they were first added
    unsigned flags;       // PS_FLAG_*
    time_t creation_time; // seconds, wall clock
    time_t expiration_time;
    PeerServer *next; // link in the table
    int listed;       // in the table: may not be changed or freed directly
};
static_assert(std::is_trivially_destructible_v<PeerServer>);

typedef void (*peer_server_listener)(PeerServer *ps, int type, void *arg);
typedef int (*PeerServerIterCallBack)(PeerServer *ps, void *arg);

// An empty unlisted record (capacity 8). Never fails.
PeerServer *peer_server_alloc();
// Takes ownership of name and value (heap texts). s must not be listed. Name "ID" sets the id
// (the name text is freed); a name already present keeps its position and gets the new value.
void peer_server_addprop(PeerServer *s, char *name, char *value);
// The value of the first property with that name, else def. "ID" is not a property.
const char *peer_server_getprop(PeerServer *s, const char *name, const char *def);
// Frees an unlisted record with its properties and id.
void peer_server_free(PeerServer *s);

// Lists n (it must have an id and not be listed) with a lifetime of stale_delta seconds, or
// renews the entry with the same id. n belongs to the table afterwards and may have been freed in
// favour of the existing entry: use the returned record.
PeerServer *peer_server_add(PeerServer *n, unsigned int stale_delta);
PeerServer *peer_server_find(const char *id); // the listed record, or NULL
void peer_server_remove(const char *id);      // unlists and frees the record, if any
// Calls fnp for each listed record, newest first, until it returns non-zero; returns that value,
// else 0. The callee must not add or remove records.
int peer_server_iter(PeerServerIterCallBack fnp, void *arg);
// Listeners are called in registration order with (record, PS_EVENT_*, arg) while the record is
// listed.
void peer_server_add_listener(peer_server_listener fnp, void *arg);

// The clock of the table: wall-clock seconds and the way the stale sweep is scheduled. The default
// is time() and post_event_with_delay. Tests install their own to drive expiry without waiting.
struct PeerServerClock {
    time_t (*now)(void *arg);
    void (*post_delayed)(EventCallBack handler, void *handler_arg, unsigned long delay_us,
                         void *arg);
    void *arg;
};
// NULL restores the default. A sweep queued on the default clock is cancelled (one handed to a
// previous hook is the hook's to drop) and, while the table is not empty, a new one is scheduled
// on this clock.
void peer_server_set_clock(const PeerServerClock *clock);
