// Channel output buffers.
//
// Invariants:
//  1. A non-empty queue has exactly one write in flight. It covers the buffers from the head up
//     to flight_last (just the head unless the owner gathered more); only the head has a
//     non-zero buf_pos. flight_last is NULL exactly when the queue is empty.
//  2. Data is added only to the last buffer, and only when the write in flight does not cover
//     it (so never to the head).
//  3. After a write error the queue is empty for good.
#include "framework/outputbuf.h"

#include <cassert>
#include <cstring>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trace.h"

namespace {

constexpr int POOL_MAX = 32;

LINK pool = {&pool, &pool};
int pool_size = 0;

OutputBuffer *buffer_of(LINK *l) {
    return link_owner(OutputBuffer, link, l);
}

// The last buffer when it may receive more bytes (the write in flight does not cover it), else
// NULL.
OutputBuffer *fillable_tail(OutputQueue *q) {
    if (list_is_empty(&q->queue))
        return nullptr;
    OutputBuffer *last = buffer_of(q->queue.prev);
    if (last == q->flight_last)
        return nullptr;
    assert(last->buf_pos == 0);
    return last;
}

// Starts the write of the queue's head.
void start_write(OutputQueue *q) {
    OutputBuffer *head = buffer_of(q->queue.next);
    q->flight_last = head;
    q->post_io_request(head);
}

void append(OutputQueue *q, OutputBuffer *bf) {
    bool was_empty = list_is_empty(&q->queue);
    bf->queue = q;
    bf->buf_pos = 0;
    list_add_last(&bf->link, &q->queue);
    if (was_empty)
        start_write(q);
}

} // namespace

void output_queue_ini(OutputQueue *q) {
    list_init(&q->queue);
}

void output_queue_add(OutputQueue *q, const void *buf, size_t size) {
    if (q->error != 0)
        return;
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    OutputBuffer *last = fillable_tail(q);
    if (last != nullptr) {
        size_t n = OUTPUT_BUFFER_SIZE - last->buf_len;
        if (n > size)
            n = size;
        memcpy(last->buf + last->buf_len, p, n);
        last->buf_len += n;
        p += n;
        size -= n;
    }
    while (size > 0) {
        OutputBuffer *bf = output_queue_alloc_obuf();
        size_t n = size < OUTPUT_BUFFER_SIZE ? size : OUTPUT_BUFFER_SIZE;
        memcpy(bf->buf, p, n);
        bf->buf_len = n;
        p += n;
        size -= n;
        append(q, bf);
    }
}

void output_queue_add_obuf(OutputQueue *q, OutputBuffer *bf) {
    if (q->error != 0) {
        output_queue_free_obuf(bf);
        return;
    }
    OutputBuffer *last = fillable_tail(q);
    if (last != nullptr && OUTPUT_BUFFER_SIZE - last->buf_len >= bf->buf_len) {
        memcpy(last->buf + last->buf_len, bf->buf, bf->buf_len);
        last->buf_len += bf->buf_len;
        output_queue_free_obuf(bf);
        return;
    }
    append(q, bf);
}

int output_queue_gather(OutputQueue *q, struct iovec *iov, int max_iov, int *more) {
    assert(!list_is_empty(&q->queue));
    assert(q->flight_last == buffer_of(q->queue.next));
    assert(max_iov >= 1);
    int n = 0;
    LINK *l = q->queue.next;
    for (; l != &q->queue && n < max_iov; l = l->next, n++) {
        OutputBuffer *bf = buffer_of(l);
        iov[n].iov_base = bf->buf + bf->buf_pos;
        iov[n].iov_len = bf->buf_len - bf->buf_pos;
        q->flight_last = bf;
    }
    *more = l != &q->queue;
    return n;
}

OutputBuffer *output_queue_alloc_obuf() {
    if (list_is_empty(&pool)) {
        OutputBuffer *bf = static_cast<OutputBuffer *>(loc_alloc_zero(sizeof(OutputBuffer)));
        list_init(&bf->link);
        return bf;
    }
    OutputBuffer *bf = buffer_of(pool.next);
    list_remove(&bf->link);
    pool_size--;
    bf->queue = nullptr;
    bf->buf_len = 0;
    bf->buf_pos = 0;
    return bf;
}

void output_queue_free_obuf(OutputBuffer *bf) {
    bf->queue = nullptr;
    if (pool_size >= POOL_MAX) {
        loc_free(bf);
        return;
    }
    list_add_last(&bf->link, &pool);
    pool_size++;
}

void output_queue_done(OutputQueue *q, int error, size_t size) {
    assert(q->error == 0);
    assert(!list_is_empty(&q->queue));
    [[maybe_unused]] OutputBuffer *flight_last = q->flight_last;
    q->flight_last = nullptr;
    if (error != 0) {
        q->error = error;
        print_trace(LOG_PROTOCOL, "Can't write() on output queue %#lx: %s",
                    reinterpret_cast<unsigned long>(q), errno_to_str(error));
        output_queue_clear(q);
        return;
    }
    // The bytes written are the first size bytes that the write covered, from the head on.
    assert(size == 0 || !list_is_empty(&q->queue));
    while (size > 0 && !list_is_empty(&q->queue)) {
        OutputBuffer *head = buffer_of(q->queue.next);
        size_t n = head->buf_len - head->buf_pos;
        if (n > size)
            n = size;
        head->buf_pos += n;
        size -= n;
        assert(head != flight_last || size == 0);
        if (head->buf_pos >= head->buf_len) {
            list_remove(&head->link);
            output_queue_free_obuf(head);
        }
    }
    if (!list_is_empty(&q->queue))
        start_write(q);
}

void output_queue_clear(OutputQueue *q) {
    q->flight_last = nullptr;
    while (!list_is_empty(&q->queue)) {
        OutputBuffer *bf = buffer_of(q->queue.next);
        list_remove(&bf->link);
        output_queue_free_obuf(bf);
    }
}
