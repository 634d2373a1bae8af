// The Profiler service: a client switches profiling on for a context, fetches what was collected
// and switches it off again. The service knows nothing of how profiles are made: profiler classes
// attach themselves to contexts with add_profiler, and the service hands each class the client's
// configuration and asks it for its data.
//
// Wire form, service "Profiler" (every command requires the end of message after its arguments,
// else ERR_JSON_SYNTAX):
//   getCapabilities ContextID -> error, one object of the capabilities of every attached class
//                                ({} with ERR_INV_CONTEXT or ERR_ALREADY_EXITED)
//   configure ContextID {params} -> error. Kept per (channel, context ID), also for contexts that
//                                do not exist yet; {} removes the configuration. "FrameCnt" and
//                                "MaxSamples" must be unsigned integers (kept as 32 bits).
//   read ContextID            -> error, an array of one value per instance of this channel's
//                                configuration (null with ERR_INV_CONTEXT or ERR_ALREADY_EXITED)
//
// Dispatch thread only.
#pragma once

#include <cstdint>

struct Channel;
struct DebugContext;
struct OutputStream;
struct Protocol;

// One member of a configure command's object, newest first; name and value (JSON text) are on
// the loc_ heap.
struct ProfilerParameter {
    ProfilerParameter *next;
    char *name;
    char *value;
};

// What a class gets of a configuration. It belongs to the service and stays valid for the call.
struct ProfilerParams {
    Channel *channel;     // the configuring channel
    uint32_t frame_cnt;   // "FrameCnt", 0 when absent
    uint32_t max_samples; // "MaxSamples", 0 when absent
    ProfilerParameter *list;
};

// The operations of a profiler class, in this order. Every slot is optional.
struct ProfilerClass {
    // Heap text (loc_free) of one or more JSON object members that describe the class.
    char *(*capabilities)(DebugContext *ctx);
    // The new or updated instance for ctx, or NULL when the class does not profile ctx under
    // params (an existing instance is then disposed by the class itself).
    void *(*configure)(void *instance, DebugContext *ctx, const ProfilerParams *params);
    // Writes one JSON value with the data collected by instance.
    void (*read)(void *instance, OutputStream *out);
    void (*dispose)(void *instance);
};

// Attaches cls (which must live as long as the program) to ctx, after the classes attached
// before it. Called by the context layer's hooks before a new context is announced.
void add_profiler(DebugContext *ctx, const ProfilerClass *cls);

// The first call reserves the context record and registers the context and channel-close
// listeners; every call registers the commands on p. Start-up, before the first context.
void ini_profiler_service(Protocol *p);
