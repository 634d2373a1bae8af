// Channel output buffers.
//
// Invariants:
//  1. A non-empty queue has exactly one write in flight, on its head buffer; only the head has
//     a non-zero buf_pos.
//  2. Data is added only to the last buffer of a queue of two or more, never to the head.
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

// The last buffer when it may receive more bytes (the queue holds two or more), else NULL.
OutputBuffer *fillable_tail(OutputQueue *q) {
    if (list_is_empty(&q->queue) || q->queue.next == q->queue.prev)
        return nullptr;
    OutputBuffer *last = buffer_of(q->queue.prev);
    assert(last->buf_pos == 0);
    return last;
}

void append(OutputQueue *q, OutputBuffer *bf) {
    bool was_empty = list_is_empty(&q->queue);
    bf->queue = q;
    bf->buf_pos = 0;
    list_add_last(&bf->link, &q->queue);
    if (was_empty)
        q->post_io_request(bf);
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
    if (error != 0) {
        q->error = error;
        print_trace(LOG_PROTOCOL, "Can't write() on output queue %#lx: %s",
                    reinterpret_cast<unsigned long>(q), errno_to_str(error));
        output_queue_clear(q);
        return;
    }
    OutputBuffer *head = buffer_of(q->queue.next);
    assert(head->buf_pos + size <= head->buf_len);
    head->buf_pos += size;
    if (head->buf_pos >= head->buf_len) {
        list_remove(&head->link);
        output_queue_free_obuf(head);
    }
    if (!list_is_empty(&q->queue))
        q->post_io_request(buffer_of(q->queue.next));
}

void output_queue_clear(OutputQueue *q) {
    while (!list_is_empty(&q->queue)) {
        OutputBuffer *bf = buffer_of(q->queue.next);
        list_remove(&bf->link);
        output_queue_free_obuf(bf);
    }
}
