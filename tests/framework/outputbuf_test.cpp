// The output queue: buffering, one write in flight, gathered writes over several buffers,
// partial writes, errors, the caller-filled buffer path and the shared pool.
#include "framework/outputbuf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "framework/trace.h"

namespace {

// The owner of a queue: records each write that the queue starts and completes it on request,
// keeping what was "sent". With a gather limit it extends each write over up to that many
// buffers, as the socket transport does, sends from the iovecs taken when the write started, and
// checks that no buffer in flight was given more data meanwhile.
struct Sink {
    OutputQueue q{};
    std::vector<OutputBuffer *> writes; // every post_io_request, in order
    int in_flight = 0;
    std::string sent;
    int gather_max = 0;     // 0: the head buffer alone
    std::vector<iovec> iov; // the write in flight, with gathering
    int more = 0;
    std::vector<std::pair<OutputBuffer *, size_t>> covered; // its buffers and their lengths

    static Sink *current;

    explicit Sink(int gather = 0) : gather_max(gather) {
        current = this;
        output_queue_ini(&q);
        q.post_io_request = [](OutputBuffer *bf) {
            Sink *s = current;
            EXPECT_EQ(bf->queue, &s->q);
            EXPECT_EQ(bf, link_owner(OutputBuffer, link, s->q.queue.next)) << "not the head";
            EXPECT_EQ(s->in_flight, 0) << "a second write while one is in flight";
            s->in_flight++;
            s->writes.push_back(bf);
            if (s->gather_max > 0) {
                s->iov.assign(static_cast<size_t>(s->gather_max), iovec{});
                int n = output_queue_gather(&s->q, s->iov.data(), s->gather_max, &s->more);
                s->iov.resize(static_cast<size_t>(n));
                s->covered.clear();
                LINK *l = s->q.queue.next;
                for (int i = 0; i < n; i++, l = l->next) {
                    OutputBuffer *b = link_owner(OutputBuffer, link, l);
                    s->covered.emplace_back(b, b->buf_len);
                }
            }
        };
    }
    ~Sink() {
        output_queue_clear(&q);
        current = nullptr;
    }
    // Completes the write in flight with at most max bytes.
    void complete(size_t max = OUTPUT_BUFFER_SIZE) {
        ASSERT_EQ(in_flight, 1);
        size_t n = 0;
        if (gather_max > 0) {
            for (const auto &[b, len] : covered)
                EXPECT_EQ(b->buf_len, len) << "a buffer in flight received more data";
            for (const iovec &v : iov) {
                size_t k = std::min(max - n, v.iov_len);
                sent.append(static_cast<const char *>(v.iov_base), k);
                n += k;
            }
        } else {
            OutputBuffer *bf = writes.back();
            n = std::min(max, bf->buf_len - bf->buf_pos);
            sent.append(reinterpret_cast<char *>(bf->buf + bf->buf_pos), n);
        }
        in_flight--;
        output_queue_done(&q, 0, n);
    }
    std::vector<size_t> iov_lengths() const {
        std::vector<size_t> v;
        for (const iovec &e : iov)
            v.push_back(e.iov_len);
        return v;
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
    // Writes of the head alone, and gathered over up to 1, 3 and 64 buffers; completions of
    // random length, so that they end inside, between and across buffers.
    for (int gather : {0, 1, 3, 64}) {
        SCOPED_TRACE(gather);
        std::mt19937 rng(5);
        const std::string source = pattern(1 << 20, 5); // pieces are cut from it at random
        Sink s(gather);
        std::string want;
        for (int step = 0; step < 3000; step++) {
            if (rng() % 3 != 0) {
                size_t len = rng() % (rng() % 4 == 0 ? 40000 : 300);
                std::string piece = source.substr(rng() % (source.size() - len), len);
                if (rng() % 2 == 0) {
                    output_queue_add(&s.q, piece.data(), piece.size());
                } else {
                    // The transport's path: a buffer it filled itself, one at a time.
                    for (size_t at = 0; at < piece.size(); at += OUTPUT_BUFFER_SIZE) {
                        OutputBuffer *bf = output_queue_alloc_obuf();
                        bf->buf_len = std::min<size_t>(OUTPUT_BUFFER_SIZE, piece.size() - at);
                        memcpy(bf->buf, piece.data() + at, bf->buf_len);
                        output_queue_add_obuf(&s.q, bf);
                    }
                }
                want += piece;
            } else if (s.in_flight) {
                s.complete(rng() % (gather > 1 ? 60000 : 20000));
            }
        }
        while (s.in_flight)
            s.complete(SIZE_MAX);
        EXPECT_EQ(s.sent, want);
        EXPECT_EQ(s.queued(), 0u);
    }
}

TEST(OutputBufTest, GatheredWriteCoversQueuedBuffersWhichThenTakeNoMoreData) {
    Sink s(3);
    std::string want = "h";
    output_queue_add(&s.q, "h", 1); // alone in the queue: the first write is just this byte
    EXPECT_EQ(s.iov_lengths(), (std::vector<size_t>{1}));
    EXPECT_EQ(s.more, 0);
    // Queued behind it: four full buffers and a short one.
    std::string big = pattern(size_t{4} * OUTPUT_BUFFER_SIZE + 100, 6);
    output_queue_add(&s.q, big.data(), big.size());
    want += big;
    EXPECT_EQ(s.lengths(), (std::vector<size_t>{1, 16384, 16384, 16384, 16384, 100}));

    // The next write gathers three buffers and says that more wait.
    s.complete();
    EXPECT_EQ(s.iov_lengths(), (std::vector<size_t>{16384, 16384, 16384}));
    EXPECT_EQ(s.more, 1);
    // The last buffer is not in flight: small data is packed into it.
    output_queue_add(&s.q, "xyz", 3);
    want += "xyz";
    EXPECT_EQ(s.lengths(), (std::vector<size_t>{16384, 16384, 16384, 16384, 103}));

    // A completion that ends inside the second buffer: the next write starts there.
    s.complete(OUTPUT_BUFFER_SIZE + 500);
    EXPECT_EQ(s.iov_lengths(), (std::vector<size_t>{16384 - 500, 16384, 16384}));
    EXPECT_EQ(s.more, 1);
    s.complete(2 * OUTPUT_BUFFER_SIZE - 500);
    // The write now covers the last buffer too: new data goes into a buffer of its own.
    EXPECT_EQ(s.iov_lengths(), (std::vector<size_t>{16384, 103}));
    EXPECT_EQ(s.more, 0);
    output_queue_add(&s.q, "tail", 4);
    want += "tail";
    EXPECT_EQ(s.lengths(), (std::vector<size_t>{16384, 103, 4}));
    OutputBuffer *bf = output_queue_alloc_obuf();
    memcpy(bf->buf, "!", 1);
    bf->buf_len = 1;
    output_queue_add_obuf(&s.q, bf); // packed into the buffer that is not in flight
    want += "!";
    EXPECT_EQ(s.lengths(), (std::vector<size_t>{16384, 103, 5}));
    while (s.in_flight)
        s.complete(SIZE_MAX);
    EXPECT_EQ(s.sent, want);
    EXPECT_EQ(s.queued(), 0u);
}

TEST(OutputBufTest, ErrorInAGatheredWriteDropsEveryBuffer) {
    FILE *saved = log_file;
    log_file = nullptr;
    Sink s(64);
    output_queue_add(&s.q, "a", 1);
    std::string big = pattern(size_t{5} * OUTPUT_BUFFER_SIZE, 7);
    output_queue_add(&s.q, big.data(), big.size());
    s.complete();
    ASSERT_EQ(s.iov.size(), 5u);
    s.fail(ECONNRESET);
    log_file = saved;
    EXPECT_EQ(s.q.error, ECONNRESET);
    EXPECT_EQ(s.queued(), 0u);
    output_queue_add(&s.q, "late", 4);
    EXPECT_EQ(s.queued(), 0u);
    EXPECT_EQ(s.writes.size(), 2u);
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
