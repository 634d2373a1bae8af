// The Registers service: clients list, describe, read and write the registers of threads, named
// by RegisterIDs ("R<row>.<ctx>" or "R<row>@<frame>.<ctx>", framework/cpudefs.h). Reads and
// writes go through the context layer for the top frame and through frame records for caller
// frames. The module also keeps the registers listener registry and the queue of change
// notifications that every writer of registers fills; the queue is flushed when the current
// data-cache transaction ends, so "registerChanged" reaches a client before the reply.
//
// Wire form of the service "Registers" (replies R, token, error, results, end of message):
//   getContext id              -> error, register object or null
//   getChildren id             -> error, array of register IDs (id: register, FrameID or context)
//   get id                     -> error, binary data
//   set id data                -> error
//   getm [[id,offset,size],..] -> error, binary data (the ranges concatenated)
//   setm [[id,offset,size],..] data -> error
//   search id filter           -> error 0x20017, null
// Events: registerChanged id; contextChanged (one empty argument field).
// A range [offset, offset + size) of getm and setm must lie inside its register, and setm's data
// must hold every range: otherwise ERR_INV_DATA_SIZE and nothing is read or written.
//
// Dispatch thread only.
#pragma once

struct DebugContext;
struct Protocol;
struct QRXBroadcastGroup;
struct RegisterDefinition;
struct StackFrame;

// Both slots optional (NULL: not interested).
struct RegistersEventListener {
    void (*register_changed)(DebugContext *ctx, int frame, RegisterDefinition *def,
                             void *client_data);
    void (*register_definitions_changed)(void *client_data);
};
// Appends the pair (the array grows by 8); called in registration order, and one added during a
// call is called in the same pass. The table must live as long as the program.
void add_registers_event_listener(RegistersEventListener *listener, void *client_data);

// Queues the change of the register with that ID (an ID naming no context is ignored); one
// notification per context, frame and row until the flush. The top frame's ID is sent in its
// frame-less form. Flushed at once outside a data-cache transaction, else at its end.
void send_event_register_changed(const char *id);
// The register tables changed: register IDs are recounted, the queued per-register
// notifications are dropped and "contextChanged" is sent at the flush.
void send_event_register_definitions_changed();

// What this module needs of the StackTrace service, which fills the slots when it is built.
// NULL slots: only the top frame of a stopped thread exists (frame 0; others fail with "No such
// stack frame").
struct RegistersHooks {
    // The frame record of a stopped thread (frame STACK_TOP_FRAME is the top frame). 0, or -1
    // with errno.
    int (*get_frame_info)(DebugContext *ctx, int frame, StackFrame **info);
    // 0 when ctx is stopped, else STACK_TOP_FRAME with errno set.
    int (*get_top_frame)(DebugContext *ctx);
};
// Every non-NULL slot replaces the current one.
void registers_set_hooks(const RegistersHooks *hooks);

// Registers the seven commands on p. The first call also adds the transaction listener that
// flushes the notifications; bcg carries the events.
void ini_registers_service(Protocol *p, QRXBroadcastGroup *bcg);
