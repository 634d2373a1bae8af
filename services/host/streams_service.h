// The Streams service and its virtual streams: byte rings with an ID ("VS" and a decimal number)
// through which the agent's modules (Processes, Terminals, Diagnostics) exchange data with
// clients. A stream goes one way: VSTREAM_CLIENT_READS (the agent adds, every connected client
// reads the same bytes from its own position) or VSTREAM_CLIENT_WRITES (clients write, the agent
// takes). The owner learns of free space and of new data through its callback, which is always
// posted to the event queue, so it never runs inside the owner's own add or take.
//
// Wire form of the service "Streams" (replies are R, token, the fields, end of message):
//   subscribe type                -> error
//   unsubscribe type              -> error
//   read id size                  -> data (binary or null), error, lost count, end-of-stream
//   write id size data            -> error
//   eos id                        -> error
//   connect id                    -> error
//   disconnect id                 -> error
// Events: "created" type id context-id (to every channel subscribed to the type, newest
// subscription first); "disposed" type id (to the channel whose client is removed).
//
// Dispatch thread only.
#pragma once

#include <cstddef>

struct Channel;
struct InputStream;
struct Protocol;

struct VStream; // a virtual stream; owned by the module, freed once every reference is dropped

// VStream access modes.
#define VSTREAM_CLIENT_READS 1  // the agent adds data, clients read it
#define VSTREAM_CLIENT_WRITES 2 // clients write, the agent takes data

// VStreamCallback events.
#define VSTREAM_EVENT_SPACE_AVAILABLE 1 // the agent may add data again
#define VSTREAM_EVENT_DATA_AVAILABLE 2  // the agent may take data

// Called from a posted event, at most one of each kind pending per stream. Not called once the
// stream is deleted, nor for space available after the agent added end of stream, nor for data
// available after the agent took end of stream.
typedef void (*VStreamCallback)(VStream *stream, int event, void *arg);

// Longest text virtual_stream_get_id writes, with its zero byte.
#define VSTREAM_ID_SIZE 16

// Creates a stream holding at most buf_len bytes (buf_len > 0; the caller bounds it). Every
// channel subscribed to type is connected and sent "created". context_id (may be NULL) goes
// into that event. 0, or -1 with errno (ERR_INV_NUMBER for a length of 0 or one too large for a
// ring).
int virtual_stream_create(const char *type, const char *context_id, size_t buf_len, int access,
                          VStreamCallback callback, void *arg, VStream **res);
// "VS<number>" into buf, snprintf rules.
void virtual_stream_get_id(VStream *stream, char *buf, size_t buf_size);
// The stream of that ID that is not deleted; else NULL and errno ERR_INV_CONTEXT. The ID is "VS"
// and an unsigned decimal number of at most 32 bits that uses up the rest ("VS" alone is 0).
VStream *virtual_stream_find(const char *id);

// The agent adds up to size bytes (as many as fit) to a client-read stream; *added gets the
// count. eos marks the end once everything given was added. 0, or -1 with ERR_EOF when end of
// stream was already added.
int virtual_stream_add_data(VStream *stream, const char *buf, size_t size, size_t *added, int eos);
// The agent takes up to size bytes from a client-written stream. *eos is set when the bytes
// taken reach the end of stream. Returns 0.
int virtual_stream_get_data(VStream *stream, char *buf, size_t size, size_t *taken, int *eos);
int virtual_stream_is_empty(VStream *stream);     // 1 when the ring holds no bytes
size_t virtual_stream_data_size(VStream *stream); // the bytes the ring holds
// Moves the read position on by size bytes, at most by what the ring holds. Returns 0.
int virtual_stream_drop_data(VStream *stream, size_t size);
// Drops the creator's reference: the owner gets no more callbacks and the stream is no longer
// found by ID, but connected clients read on until they disconnect. Returns 0.
int virtual_stream_delete(VStream *stream);

// As the commands of the same names; 0, or -1 with errno.
int virtual_stream_subscribe(Channel *c, const char *type);
int virtual_stream_unsubscribe(Channel *c, const char *type);
// As the commands read, write and eos: each writes its reply, now or later, to c. size comes
// from the peer; write reads the data argument (and only it) from inp.
void virtual_stream_read(Channel *c, const char *token, const char *id, size_t size);
void virtual_stream_write(Channel *c, const char *token, const char *id, size_t size,
                          InputStream *inp);
void virtual_stream_eos(Channel *c, const char *token, const char *id);
// As the commands connect and disconnect, without a reply; 0, or -1 with errno.
int virtual_stream_connect(Channel *c, const char *token, const char *id);
int virtual_stream_disconnect(Channel *c, const char *token, const char *id);

// Registers the seven commands of "Streams" on p; the first call also registers the
// channel-close listener.
void ini_streams_service(Protocol *p);
