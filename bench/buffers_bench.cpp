// Decode throughput of the channel input buffer, beside memcpy of the same bytes (the limit).
//
// The input arrives as a socket would deliver it: each read fills the free space of the ring.
// Each complete message is consumed window by window, copied out as a reader of binary data
// does. So the decoder's figure includes one copy into the ring, the framing scan on both sides
// and one copy out; memcpy is one copy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "framework/inputbuf.h"

namespace {

constexpr size_t WIRE_SIZE = 4u << 20;

struct Feed {
    InputStream stream{};
    InputBuf ibuf{};
    const std::string *wire = nullptr;
    size_t pos = 0;
    bool read_pending = false;
    unsigned char *read_buf = nullptr;
    size_t read_size = 0;
    bool handler_posted = false;
};

Feed *feed;

void deliver() {
    if (!feed->read_pending || feed->pos == feed->wire->size())
        return;
    feed->read_pending = false;
    size_t n = std::min(feed->read_size, feed->wire->size() - feed->pos);
    memcpy(feed->read_buf, feed->wire->data() + feed->pos, n);
    feed->pos += n;
    ibuf_read_done(&feed->ibuf, n);
}

// Decodes the whole wire; returns the bytes of message data consumed.
size_t decode(const std::string &wire, std::vector<unsigned char> &sink) {
    Feed f;
    feed = &f;
    f.wire = &wire;
    f.stream.read = [](InputStream *) { return ibuf_get_more(&feed->ibuf, 0); };
    f.stream.peek = [](InputStream *) { return ibuf_get_more(&feed->ibuf, 1); };
    f.ibuf.post_read = [](InputBuf *, unsigned char *buf, size_t size) {
        if (feed->read_pending)
            return;
        feed->read_pending = true;
        feed->read_buf = buf;
        feed->read_size = size;
    };
    f.ibuf.trigger_message = [](InputBuf *ib) {
        if (ib->handling_msg != HandleMsgIdle)
            return;
        ib->handling_msg = HandleMsgTriggered;
        feed->handler_posted = true;
    };
    ibuf_init(&f.ibuf, &f.stream);
    ibuf_trigger_read(&f.ibuf);
    size_t consumed = 0;
    while (f.pos < wire.size() || f.handler_posted) {
        if (!f.handler_posted) {
            deliver();
            continue;
        }
        f.handler_posted = false;
        if (ibuf_start_message(&f.ibuf) != 1)
            continue;
        size_t out = 0;
        for (;;) {
            InputStream *s = &f.stream;
            if (s->cur < s->end) {
                size_t n = static_cast<size_t>(s->end - s->cur);
                if (out + n > sink.size())
                    out = 0;
                memcpy(sink.data() + out, s->cur, n);
                out += n;
                consumed += n;
                s->cur = s->end;
                continue;
            }
            int v = s->read(s);
            if (v < 0)
                break;
            consumed++;
        }
    }
    ibuf_dispose(&f.ibuf);
    feed = nullptr;
    return consumed;
}

// Protocol-like text messages: fields separated by zero bytes, JSON arguments, no byte 3.
std::string text_wire() {
    std::string wire;
    for (int i = 0; wire.size() < WIRE_SIZE; i++) {
        std::string m = "C";
        m += '\0';
        m += std::to_string(i);
        m += '\0';
        m += "Memory";
        m += '\0';
        m += "get";
        m += '\0';
        m += "\"P" + std::to_string(i % 97) + ".T" + std::to_string(i) + "\",4198400,1,64,0";
        m += '\0';
        wire += m + "\x03\x01";
    }
    return wire;
}

// Messages of one binary block each, of the given size, random bytes (3s included).
std::string binary_wire(size_t block) {
    std::mt19937 rng(7);
    std::string wire;
    while (wire.size() < WIRE_SIZE) {
        wire += "\x03\x03";
        size_t n = block;
        do {
            unsigned char g = n & 0x7F;
            n >>= 7;
            if (n != 0)
                g |= 0x80;
            wire += static_cast<char>(g);
        } while (n != 0);
        for (size_t i = 0; i < block; i++)
            wire += static_cast<char>(rng());
        wire += "\x03\x01";
    }
    return wire;
}

void run_decode(benchmark::State &state, const std::string &wire) {
    std::vector<unsigned char> sink(2u << 20);
    for (auto _ : state)
        benchmark::DoNotOptimize(decode(wire, sink));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

void run_memcpy(benchmark::State &state, const std::string &wire) {
    std::vector<char> dst(wire.size());
    for (auto _ : state) {
        memcpy(dst.data(), wire.data(), wire.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

void BM_DecodeText(benchmark::State &state) {
    static const std::string wire = text_wire();
    run_decode(state, wire);
}
void BM_MemcpyText(benchmark::State &state) {
    static const std::string wire = text_wire();
    run_memcpy(state, wire);
}
void BM_DecodeBinary(benchmark::State &state) {
    std::string wire = binary_wire(static_cast<size_t>(state.range(0)));
    run_decode(state, wire);
}
void BM_MemcpyBinary(benchmark::State &state) {
    std::string wire = binary_wire(static_cast<size_t>(state.range(0)));
    run_memcpy(state, wire);
}

} // namespace

// 16000: the blocks the socket transport writes; 1 MiB: spliced file data.
BENCHMARK(BM_DecodeText);
BENCHMARK(BM_MemcpyText);
BENCHMARK(BM_DecodeBinary)->Arg(16000)->Arg(1 << 20);
BENCHMARK(BM_MemcpyBinary)->Arg(16000)->Arg(1 << 20);

BENCHMARK_MAIN();
