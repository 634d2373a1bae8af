// The output queue: buffering, one write in flight, partial writes, errors, the caller-filled
// buffer path and the shared pool.
#include "framework/outputbuf.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "framework/trace.h"

namespace {

// The owner of a queue: records each write that the queue starts and completes it on request,
// keeping what was "sent".
struct Sink {
    OutputQueue q{};
    std::vector<OutputBuffer *> writes; // every post_io_request, in order
    int in_flight = 0;
    std::string sent;

    static Sink *current;

    Sink() {
        current = this;
        output_queue_ini(&q);
        q.post_io_request = [](OutputBuffer *bf) {
            EXPECT_EQ(bf->queue, &current->q);
            EXPECT_EQ(current->in_flight, 0) << "a second write while one is in flight";
            current->in_flight++;
            current->writes.push_back(bf);
        };
    }
    ~Sink() {
        output_queue_clear(&q);
        current = nullptr;
    }
    // Completes the write in flight with at most max bytes.
    void complete(size_t max = OUTPUT_BUFFER_SIZE) {
        ASSERT_EQ(in_flight, 1);
        OutputBuffer *bf = writes.back();
        size_t n = std::min(max, bf->buf_len - bf->buf_pos);
        sent.append(reinterpret_cast<char *>(bf->buf + bf->buf_pos), n);
        in_flight--;
        output_queue_done(&q, 0, n);
    }
    void fail(int error) {
        ASSERT_EQ(in_flight, 1);
        in_flight--;
        output_queue_done(&q, error, 0);
    }
    size_t queued() const {
        size_t n = 0;
        for (const LINK *l = q.queue.next; l != &q.queue; l = l->next)
            n++;
        return n;
    }
    std::vector<size_t> lengths() const {
        std::vector<size_t> v;
        for (LINK *l = q.queue.next; l != &q.queue; l = l->next) {
            v.push_back(link_owner(OutputBuffer, link, l)->buf_len);
        }
        return v;
    }
};
Sink *Sink::current = nullptr;

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, 0);
    std::mt19937 rng(seed);
    for (char &c : s)
        c = static_cast<char>(rng());
    return s;
}

TEST(OutputBufTest, LargeAddFillsBuffersAndStartsOneWrite) {
    Sink s;
    std::string data = pattern(20000, 1);
    output_queue_add(&s.q, data.data(), data.size());
    EXPECT_EQ(s.lengths(), (std::vector<size_t>{16384, 3616}));
    ASSERT_EQ(s.writes.size(), 1u);
    EXPECT_EQ(s.writes[0]->buf_len, 16384u);
    s.complete();
    s.complete();
    EXPECT_EQ(s.sent, data);
    EXPECT_EQ(s.queued(), 0u);
}

TEST(OutputBufTest, PartialWriteContinuesFromWhereItStopped) {
    Sink s;
    std::string data = pattern(5000, 2);
    output_queue_add(&s.q, data.data(), data.size());
    s.complete(1000);
    ASSERT_EQ(s.writes.size(), 2u);
    EXPECT_EQ(s.writes[1], s.writes[0]);
    EXPECT_EQ(s.writes[1]->buf_pos, 1000u);
    s.complete(0); // a write that moved nothing is started again
    ASSERT_EQ(s.writes.size(), 3u);
    s.complete();
    EXPECT_EQ(s.sent, data);
    EXPECT_EQ(s.in_flight, 0);
}

TEST(OutputBufTest, SmallAddsPackIntoTheLastBufferButNeverTheHead) {
    Sink s;
    output_queue_add(&s.q, "a", 1); // the head: its write is in flight
    output_queue_add(&s.q, "b", 1); // a second buffer
    output_queue_add(&s.q, "c", 1); // packed into the second
    EXPECT_EQ(s.lengths(), (std::vector<size_t>{1, 2}));

    // A caller-filled buffer is copied into the last one when it fits, else queued as it is.
    OutputBuffer *small = output_queue_alloc_obuf();
    memcpy(small->buf, "dd", 2);
    small->buf_len = 2;
    output_queue_add_obuf(&s.q, small);
    EXPECT_EQ(s.lengths(), (std::vector<size_t>{1, 4}));
    OutputBuffer *full = output_queue_alloc_obuf();
    std::string big = pattern(OUTPUT_BUFFER_SIZE, 3);
    memcpy(full->buf, big.data(), big.size());
    full->buf_len = big.size();
    output_queue_add_obuf(&s.q, full);
    EXPECT_EQ(s.lengths(), (std::vector<size_t>{1, 4, OUTPUT_BUFFER_SIZE}));
    EXPECT_EQ(link_owner(OutputBuffer, link, s.q.queue.prev), full);

    while (s.in_flight)
        s.complete();
    EXPECT_EQ(s.sent, "abcdd" + big);
}

TEST(OutputBufTest, CallerFilledBufferOnAnEmptyQueueIsWrittenWithoutCopying) {
    Sink s;
    OutputBuffer *bf = output_queue_alloc_obuf();
    memcpy(bf->buf, "zero copy", 9);
    bf->buf_len = 9;
    output_queue_add_obuf(&s.q, bf);
    ASSERT_EQ(s.writes.size(), 1u);
    EXPECT_EQ(s.writes[0], bf);
    s.complete();
    EXPECT_EQ(s.sent, "zero copy");
}

TEST(OutputBufTest, WriteErrorDropsEverythingForGood) {
    FILE *saved = log_file;
    FILE *log = tmpfile();
    log_file = log;
    Sink s;
    std::string data = pattern(40000, 4);
    output_queue_add(&s.q, data.data(), data.size());
    s.fail(EPIPE);
    EXPECT_EQ(s.q.error, EPIPE);
    EXPECT_EQ(s.queued(), 0u);
    output_queue_add(&s.q, "more", 4);
    OutputBuffer *bf = output_queue_alloc_obuf();
    bf->buf_len = 1;
    output_queue_add_obuf(&s.q, bf);
    EXPECT_EQ(s.queued(), 0u);
    EXPECT_EQ(s.writes.size(), 1u);
    log_file = saved;
    rewind(log);
    char line[512] = {};
    ASSERT_NE(fgets(line, sizeof(line), log), nullptr);
    EXPECT_NE(strstr(line, "Can't write() on output queue 0x"), nullptr) << line;
    EXPECT_NE(strstr(line, strerror(EPIPE)), nullptr) << line;
    fclose(log);
}

TEST(OutputBufTest, RandomWritesDeliverEveryByteInOrder) {
    std::mt19937 rng(5);
    Sink s;
    std::string want;
    for (int step = 0; step < 3000; step++) {
        if (rng() % 3 != 0) {
            std::string piece = pattern(rng() % (rng() % 4 == 0 ? 40000 : 300), step);
            output_queue_add(&s.q, piece.data(), piece.size());
            want += piece;
        } else if (s.in_flight) {
            s.complete(rng() % 20000);
        }
    }
    while (s.in_flight)
        s.complete();
    EXPECT_EQ(s.sent, want);
}

TEST(OutputBufTest, PoolKeeps32BuffersFirstInFirstOut) {
    // Take whatever earlier tests left in the pool, so that it is empty.
    std::vector<OutputBuffer *> held;
    held.reserve(97);
    for (int i = 0; i < 64; i++)
        held.push_back(output_queue_alloc_obuf());
    std::vector<OutputBuffer *> bufs;
    bufs.reserve(40);
    for (int i = 0; i < 40; i++)
        bufs.push_back(output_queue_alloc_obuf());
    for (OutputBuffer *bf : bufs) {
        bf->buf_len = 77;
        bf->buf_pos = 5;
        output_queue_free_obuf(bf);
    }
    // The first 32 returned were kept (the other 8 freed) and come back in the same order,
    // reset.
    for (int i = 0; i < 32; i++) {
        OutputBuffer *bf = output_queue_alloc_obuf();
        EXPECT_EQ(bf, bufs[i]) << i;
        EXPECT_EQ(bf->buf_len, 0u);
        EXPECT_EQ(bf->buf_pos, 0u);
        EXPECT_EQ(bf->queue, nullptr);
        held.push_back(bf);
    }
    OutputBuffer *fresh = output_queue_alloc_obuf();
    EXPECT_EQ(fresh->buf_len, 0u);
    EXPECT_EQ(fresh->buf[0], 0);
    held.push_back(fresh);
    for (OutputBuffer *bf : held)
        output_queue_free_obuf(bf);
}

} // namespace
