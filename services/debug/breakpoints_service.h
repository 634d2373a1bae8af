// The Breakpoints service: every breakpoint of the agent in one table, the ones clients set over
// the protocol and the internal eventpoints that other modules create. A breakpoint is a list of
// named attributes whose values are JSON texts kept byte for byte as they arrived; the known ones
// are also parsed into fields. Channels own breakpoints; a breakpoint lives while it has an owner
// or an instance. Where it is planted is decided by the re-planting passes
// (breakpoint_locations.h), its instances are breakpoint_instances.h, and hits, conditions,
// step-over and eventpoints are breakpoint_hits.h.
//
// Wire form of the service "Breakpoints" (replies R, token, error, results, end of message):
//   set [bp...]        -> error (always empty)
//   add bp / change bp -> error (always empty)
//   enable [id...] / disable [id...] / remove [id...] -> error (always empty)
//   getIDs             -> error, [id...] of the breakpoints that have an owner
//   getProperties id   -> error, the breakpoint object or null (0x20010 when unknown)
//   getStatus id       -> error, the status object or null (0x20010 when unknown)
//   getCapabilities id -> error, the capabilities object or null (0x20010 for an unknown context)
// Events: contextAdded [bp], contextChanged [bp], contextRemoved [id], status id status.
// A breakpoint object without "ID" raises 0x20001 "Breakpoint must have an ID" out of the
// handler, which closes the channel.
//
// Status object: {"Instances":[{"LocationContext", "Error" | "HitCount", ["Address"], ["Size"],
// "Error" | "BreakpointType", ["ConditionError"]}...]}, {"Error": text} for a breakpoint that
// cannot be planted anywhere, or {}.
//
// Dispatch thread only.
#pragma once

#include <cstdint>
#include <type_traits>

#include "framework/link.h"

struct Channel;
struct DebugContext;
struct ErrorReport;
struct Protocol;
struct QRXBroadcastGroup;

struct BreakpointAttribute {
    BreakpointAttribute *next;
    char *name;  // loc_ heap
    char *value; // loc_ heap: the JSON text as it came
};

// The hit callback of an eventpoint: ctx is the thread that hit it.
typedef void (*EventpointCallback)(DebugContext *ctx, void *arg);

// One breakpoint or eventpoint, zero-filled at creation.
struct BreakpointRecord {
    DebugContext *ctx; // the context an eventpoint is bound to (a reference held), else NULL
    LINK link_all;     // in the list of every record, creation order
    LINK link_id;      // in the ID hash (records made by add_breakpoint only)
    LINK link_clients; // head of the BreakpointClient list
    char id[256];      // empty for eventpoints
    int enabled;
    int client_cnt;      // owners; an eventpoint has 1 until destroy_eventpoint
    int instruction_cnt; // InstructionRef entries naming this record
    ErrorReport *error;  // own error while it has no instance (bad attribute or ContextQuery)
    BreakpointAttribute *unsupported; // the first attribute that failed to parse, or NULL
    char *type;                       // BreakpointType
    char *location;                   // Location
    char *condition;                  // Condition
    char *ctx_query;                  // ContextQuery
    char **context_ids;               // ContextIds, NULL-terminated, one heap block
    char **context_names;             // ContextNames
    char **stop_group;                // StopGroup
    char *file;                       // File
    int temporary;
    int skip_prologue;
    int access_mode; // bits 1 read, 2 write, 4 execute, 8 change
    int size;
    int line;
    int line_offset;
    int line_offset_set;
    int column;
    uint32_t ignore_count;
    BreakpointAttribute *attrs;
    EventpointCallback event_cb; // NULL for client breakpoints
    void *event_arg;
    int attrs_changed;  // planted instances are planted again by the next pass
    int status_changed; // the status must be sent again
    LINK link_hits;     // head of the BreakpointHitCount list
};
static_assert(std::is_trivially_destructible_v<BreakpointRecord>);

// One owner of a breakpoint.
struct BreakpointClient {
    LINK link_inp;    // in the channel hash
    LINK link_bp;     // in the record's client list
    Channel *channel; // NULL for create_breakpoint
    BreakpointRecord *bp;
};

// Four optional slots, each called as (record, client data).
struct BreakpointEventListener {
    void (*breakpoint_created)(BreakpointRecord *bp, void *client_data);
    void (*breakpoint_changed)(BreakpointRecord *bp, void *client_data);
    void (*breakpoint_deleted)(BreakpointRecord *bp, void *client_data);
    void (*breakpoint_status_changed)(BreakpointRecord *bp, void *client_data);
};
void add_breakpoint_event_listener(BreakpointEventListener *listener, void *client_data);
void rem_breakpoint_event_listener(BreakpointEventListener *listener);

// The list of every record (eventpoints included) and its owner link.
extern LINK breakpoints;
inline BreakpointRecord *link_all2bp(LINK *l) {
    return link_owner(BreakpointRecord, link_all, l);
}

typedef void (*IterateBreakpointsCallBack)(BreakpointRecord *bp, void *arg);
void iterate_breakpoints(IterateBreakpointsCallBack callback, void *arg);
BreakpointAttribute *get_breakpoint_attributes(BreakpointRecord *bp);
// add_breakpoint with no channel; the record is owned by the program until delete_breakpoint.
BreakpointRecord *create_breakpoint(BreakpointAttribute *attrs);
// Merges attrs (taken over); when anything changed: re-planting and contextChanged.
void change_breakpoint_attributes(BreakpointRecord *bp, BreakpointAttribute *attrs);
// The status object as a NUL-terminated loc_ heap string; the caller frees it.
char *get_breakpoint_status(BreakpointRecord *bp);
// Releases the owner without channel; a record without one is left alone.
void delete_breakpoint(BreakpointRecord *bp);
// Creates or updates the breakpoint named by the "ID" attribute of attrs (taken over) and makes
// channel one of its owners. Raises 0x20001 "Breakpoint must have an ID".
BreakpointRecord *add_breakpoint(Channel *channel, BreakpointAttribute *attrs);
// Sends a pending status event, or frees a record that has neither owner nor instance.
void notify_breakpoint_status(BreakpointRecord *bp);
// Merges a new attribute list into bp (taken over); returns the number of changes.
int set_breakpoint_attributes(BreakpointRecord *bp, BreakpointAttribute *attrs);
// Frees a whole attribute list.
void free_breakpoint_attributes(BreakpointAttribute *attrs);
// Whether the breakpoint has an owner that has a channel.
int breakpoint_has_channel_owner(BreakpointRecord *bp);
// Calls callback(channel, arg) for each owner of bp that has a channel.
void iterate_breakpoint_channels(BreakpointRecord *bp, void (*callback)(Channel *c, void *arg),
                                 void *arg);
// Releases every owner of bp (Temporary breakpoints after their hit).
void release_breakpoint_owners(BreakpointRecord *bp);
// The record that owns a hit-count link and the like: eventpoint creation (breakpoint_hits.cpp).
void breakpoints_append_record(BreakpointRecord *bp);

// Registers the ten commands on p; the first call also registers the listeners and the context
// area, fills the context layer's and run control's breakpoint hooks and keeps bcg.
void ini_breakpoints_service(Protocol *p, QRXBroadcastGroup *bcg);
// Fills the context layer's, run control's and the context layer's run-control hooks again
// (tests that emptied them).
void breakpoints_set_hooks();
