// Channel output buffers: a FIFO of fixed-size buffers that wait until the owner's asynchronous
// write sends them. Exactly one write is in flight while the queue is not empty: it starts at the
// head buffer and, when the owner gathers them, covers the buffers after it too. Free buffers are
// recycled through a small pool shared by every queue.
//
// Dispatch thread only; the owner's write (in a worker) touches only the bytes of the buffers.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <type_traits>

#include "framework/link.h"

#define OUTPUT_BUFFER_SIZE 16384

struct OutputQueue;

struct OutputBuffer {
    LINK link;          // in a queue, or in the pool
    OutputQueue *queue; // the queue it is in; NULL in the pool
    unsigned char buf[OUTPUT_BUFFER_SIZE];
    size_t buf_len; // bytes filled
    size_t buf_pos; // bytes already written (non-zero only on the head buffer)
};
static_assert(std::is_trivially_destructible_v<OutputBuffer>);

// Embedded in its owner and zeroed with it.
struct OutputQueue {
    int error;  // 0, or the first write error; from then on nothing is accepted
    LINK queue; // OutputBuffers in order
    // The last buffer that the write in flight covers: the head, or a later one after
    // output_queue_gather. NULL exactly while the queue is empty.
    OutputBuffer *flight_last;
    // Starts an asynchronous write of bytes buf_pos..buf_len of the head buffer bf (bf->queue is
    // this queue), and of the buffers after it if it gathers them (output_queue_gather); its
    // completion must call output_queue_done. It must not call output_queue_done itself.
    void (*post_io_request)(OutputBuffer *bf);
};

void output_queue_ini(OutputQueue *q);

// Copies size bytes in: into the free room of the last buffer when the write in flight does not
// cover it, then into new buffers. Starts the write when the queue was empty. Does nothing once a
// write has failed.
void output_queue_add(OutputQueue *q, const void *buf, size_t size);

// Queues a buffer that the caller filled itself (from output_queue_alloc_obuf), without copying
// it, unless its bytes fit in the last queued buffer and the write in flight does not cover that
// one: then they are copied there and bf goes back to the pool. The queue owns bf from the call on
// (after a write error it is returned to the pool at once).
void output_queue_add_obuf(OutputQueue *q, OutputBuffer *bf);

// For post_io_request: extends the write that starts at the head to the buffers after it, at most
// max_iov buffers in all (max_iov >= 1), and describes their unsent bytes in iov, in order. The
// buffers gathered receive no more data until output_queue_done. Returns the number of entries
// filled; *more is set to 1 when buffers beyond them wait, else 0.
int output_queue_gather(OutputQueue *q, struct iovec *iov, int max_iov, int *more);

// A free buffer from the pool, or a new zero-filled one: empty and in no queue.
OutputBuffer *output_queue_alloc_obuf();
// Returns a buffer to the pool (the pool keeps 32; further ones are freed).
void output_queue_free_obuf(OutputBuffer *bf);

// The write that post_io_request started has finished: size bytes written (at most the bytes it
// covered, taken from the head on), or error (non-zero). An error is kept, logged, and drops every
// queued byte. Starts the next write, at the new head, if bytes remain.
void output_queue_done(OutputQueue *q, int error, size_t size);

// Returns every queued buffer to the pool. No write may be in flight.
void output_queue_clear(OutputQueue *q);
