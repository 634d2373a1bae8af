// The channel input buffer: framing decoded the same whatever the chunking of the input and the
// way the reader reads, protocol errors, buffer growth and long messages.
#include "framework/inputbuf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "framework/trace.h"

namespace {

// A transport stand-in: delivers the wire bytes in given chunks when a read is posted, and runs
// message handling like the socket transport's posted handler.
struct Wire {
    // The stream and the buffer are value-initialized, so callbacks not set in the constructor
    // stay null.
    InputStream stream{};
    InputBuf ibuf{};
    std::string data;
    std::vector<size_t> chunks; // sizes; the last one is repeated as needed
    size_t pos = 0;             // bytes of data delivered
    size_t chunk = 0;
    bool end_with_eof = true;
    bool read_pending = false;
    unsigned char *read_buf = nullptr;
    size_t read_size = 0;
    bool eof_delivered = false;
    bool handler_posted = false;
    int get_more_calls = 0;
    int trigger_calls = 0;

    static Wire *current;

    // The default chunk size of 1 GiB exceeds each test input, so a single list entry means
    // "deliver whatever fits". All callbacks are set before ibuf_trigger_read, because posting the
    // first read goes through post_read. After construction a read is pending and deliver() can be
    // called at once.
    explicit Wire(std::string wire, std::vector<size_t> sizes = {1u << 30})
        : data(std::move(wire)), chunks(std::move(sizes)) {
        current = this;
        stream.read = [](InputStream *) { return current->get_more(0); };
        stream.peek = [](InputStream *) { return current->get_more(1); };
        // A request made while a read is pending is ignored, so the buffer pointer and size
        // recorded first stay in force until deliver() completes that read.
        ibuf.post_read = [](InputBuf *, unsigned char *buf, size_t size) {
            if (current->read_pending)
                return;
            current->read_pending = true;
            current->read_buf = buf;
            current->read_size = size;
        };
        // Only the step from Idle to Triggered posts a handler. A trigger during Triggered or
        // Active is counted but otherwise ignored, so one handler run is outstanding at most.
        ibuf.trigger_message = [](InputBuf *ib) {
            current->trigger_calls++;
            if (ib->handling_msg != HandleMsgIdle)
                return;
            ib->handling_msg = HandleMsgTriggered;
            current->handler_posted = true;
        };
        ibuf_init(&ibuf, &stream);
        ibuf_trigger_read(&ibuf);
    }
    ~Wire() {
        ibuf_dispose(&ibuf);
        current = nullptr;
    }
    int get_more(int peeking) {
        get_more_calls++;
        return ibuf_get_more(&ibuf, peeking);
    }
    bool can_deliver() const {
        return read_pending && (pos < data.size() || (end_with_eof && !eof_delivered));
    }
    // Completes the pending read with the next piece of input (or the end).
    void deliver() {
        if (!can_deliver())
            return;
        // Cleared before ibuf_read_done, since completion may post the next read and post_read
        // drops requests while the flag is set.
        read_pending = false;
        size_t n = data.size() - pos;
        if (n == 0) {
            // A completion of zero bytes is how the buffer learns of the end, and eof_delivered
            // keeps it from being reported twice.
            eof_delivered = true;
            ibuf_read_done(&ibuf, 0);
            return;
        }
        // The index is clamped to the last entry: with sizes {3, 1 << 30} the first delivery
        // brings 3 bytes and later ones whatever is left.
        size_t want = chunks[std::min(chunk, chunks.size() - 1)];
        if (n > want)
            n = want;
        // The posted room limits the copy, otherwise memcpy would run past the buffer. The part of
        // a chunk that did not fit is not carried over; the next delivery uses the next size.
        if (n > read_size)
            n = read_size;
        chunk++;
        memcpy(read_buf, data.data() + pos, n);
        pos += n;
        ibuf_read_done(&ibuf, n);
    }
};
Wire *Wire::current = nullptr;

// Peeking must not change what is read, so the framing cases run in all three modes and expect one
// result.
enum ReadMode { ReadOnly, PeekThenRead, PeekTwiceThenRead };

struct Decoded {
    std::vector<std::string> messages; // a message cut short by the end ends in "<EOS>"
    bool ended = false;                // message handling reported the end of the input
    bool operator==(const Decoded &o) const = default;
};

// Lets a failed comparison print readable messages: bytes outside printable ASCII appear as \x and
// two hex digits, so escape and zero bytes are visible.
std::ostream &operator<<(std::ostream &os, const Decoded &d) {
    os << "{";
    for (const std::string &m : d.messages) {
        os << "\"";
        for (unsigned char c : m) {
            if (c >= 0x20 && c < 0x7F) {
                os << c;
            } else {
                char b[8];
                snprintf(b, sizeof(b), "\\x%02x", c);
                os << b;
            }
        }
        os << "\" ";
    }
    return os << (d.ended ? "ended}" : "open}");
}

// Returns the next byte or marker. A peek that disagrees with the following read, or with a second
// peek, gives -100, which handle_message turns into text that makes the comparison fail.
int next_value(InputStream *s, ReadMode mode) {
    if (mode != ReadOnly) {
        int p = peek_stream(s);
        if (mode == PeekTwiceThenRead && peek_stream(s) != p)
            return -100;
        int r = read_stream(s);
        return r == p ? r : -100;
    }
    return read_stream(s);
}

// Runs the handler that the transport posts: one message, or the end.
void handle_message(Wire &w, ReadMode mode, Decoded &out) {
    // A negative result means the end of the input, zero means there is nothing to handle, and a
    // positive one means a message can be read.
    int r = ibuf_start_message(&w.ibuf);
    if (r < 0)
        out.ended = true;
    if (r <= 0)
        return;
    std::string msg;
    for (;;) {
        // The loop reads the end marker as well as the data. Consuming the marker is what closes
        // the message and lets the buffer trigger the next one.
        int v = next_value(&w.stream, mode);
        if (v == MARKER_EOM)
            break;
        if (v == MARKER_EOS) {
            msg += "<EOS>";
            break;
        }
        if (v < 0) {
            msg += "<peek and read differ>";
            break;
        }
        msg += static_cast<char>(v);
    }
    out.messages.push_back(msg);
}

// Alternates reads and message handling (randomly when rng is given) until nothing is left.
Decoded decode(Wire &w, ReadMode mode, std::mt19937 *rng = nullptr) {
    // Without rng, input is delivered for as long as a read can complete and messages are handled
    // only when none can. With rng, a coin toss decides whenever both are possible, so messages
    // are also handled while later input is still arriving.
    Decoded out;
    // The bound turns a buffer that never settles into a failed comparison instead of a hang.
    for (int guard = 0; guard < 10000000; guard++) {
        bool can_handle = w.handler_posted && !out.ended;
        bool can_read = w.can_deliver();
        if (!can_handle && !can_read)
            break;
        if (can_handle && (!can_read || (rng != nullptr && (*rng)() % 2 == 0))) {
            // Cleared first because reading the last marker of a message may trigger handling
            // again and set the flag anew.
            w.handler_posted = false;
            handle_message(w, mode, out);
        } else {
            w.deliver();
        }
    }
    return out;
}

// The initializer list holds exactly two characters, so esc(0) keeps its zero byte, which a C
// string would treat as the terminator.
std::string esc(int code) {
    return std::string{'\x03', static_cast<char>(code)};
}
const std::string EOM = esc(1);
const std::string EOS = esc(2);

// Encodes a block: escape code 3, the length in groups of 7 bits with the lowest first, then the
// raw bytes. The high bit marks that another group follows. For 133, 133 & 0x7F is 5 and a 1
// remains, giving 0x85 0x01. The do loop writes one zero group for an empty block.
std::string block(const std::string &raw) {
    std::string s = esc(3);
    size_t n = raw.size();
    do {
        unsigned char g = n & 0x7F;
        n >>= 7;
        if (n != 0)
            g |= 0x80;
        s += static_cast<char>(g);
    } while (n != 0);
    return s + raw;
}

std::string all_bytes() {
    std::string s;
    for (int i = 0; i < 256; i++)
        s += static_cast<char>(i);
    return s;
}

std::string with_escapes(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += static_cast<char>(i % 5); // many 3s and 1s
    return s;
}

// One wire text and its decoding. logs_invalid tells whether the invalid escape line must appear
// in the log.
struct FramingCase {
    const char *name;
    std::string wire;
    Decoded want;
    bool logs_invalid;
};

// An unfinished message is never handed to the reader: "abc" without an end marker yields no
// message, only the end. Malformed framing behaves alike, except that it is logged; complete
// messages in front of it are still delivered.
std::vector<FramingCase> framing_cases() {
    const std::string raw133 = with_escapes(133);
    // The length cases sit around the limit. The groups FF FF FF FF 07 give 28 one bits plus 7 <<
    // 28, which is 2^31 - 1 and valid; ending in 08 they give 2^31 and are rejected. Five groups
    // are allowed even for a length of 2, a sixth is not.
    return {
        {"plain text", "hello" + EOM, {{"hello"}, true}, false},
        {"escaped 3",
         "A" + esc(0) + "B" + EOM,
         {{"A\x03"
           "B"},
          true},
         false},
        {"empty messages", EOM + EOM, {{"", ""}, true}, false},
        {"zero bytes are data",
         std::string("\0\x01\x02", 3) + EOM,
         {{std::string("\0\x01\x02", 3)}, true},
         false},
        {"block of 133 with two length bytes",
         esc(3) + "\x85\x01" + raw133 + "tail" + EOM,
         {{raw133 + "tail"}, true},
         false},
        {"block of every byte value", block(all_bytes()) + EOM, {{all_bytes()}, true}, false},
        {"zero-length block", esc(3) + std::string(1, '\0') + "x" + EOM, {{"x"}, true}, false},
        {"five length groups, not minimal",
         esc(3) + "\x82\x80\x80\x80" + std::string(1, '\0') + "ab" + EOM,
         {{"ab"}, true},
         false},
        {"block of escape bytes",
         block("\x03\x03\x03") + esc(0) + EOM,
         {{"\x03\x03\x03\x03"}, true},
         false},
        {"block ends at the message end",
         "<" + block("ab") + EOM + block(EOM) + EOM,
         {{"<ab", EOM}, true},
         false},
        {"escape codes inside a block are data",
         block(EOS + esc(9) + esc(3)) + EOM,
         {{EOS + esc(9) + esc(3)}, true},
         false},
        {"messages before the end of stream are delivered",
         "a" + EOM + "b" + EOM + EOS + "junk" + EOM,
         {{"a", "b"}, true},
         false},
        {"nothing after the end of stream is judged", EOS + esc(9), {{}, true}, false},
        {"input ends inside a message", "abc", {{}, true}, false},
        {"input ends after a lone escape", "a" + EOM + "\x03", {{"a"}, true}, false},
        {"input ends inside a block", "x" + EOM + esc(3) + "\x10" + "abc", {{"x"}, true}, false},
        {"largest block length is valid",
         esc(3) + "\xFF\xFF\xFF\xFF\x07" + "abc",
         {{}, true},
         false},
        {"unknown escape code", esc(7) + "x" + EOM, {{}, true}, true},
        {"unknown escape after a message",
         "ok" + EOM + "b" + esc(0xFF) + "x" + EOM,
         {{"ok"}, true},
         true},
        {"six length groups",
         esc(3) + "\x80\x80\x80\x80\x80" + std::string(1, '\0') + "x" + EOM,
         {{}, true},
         true},
        {"length of 2^31",
         "ok" + EOM + esc(3) + "\x80\x80\x80\x80\x08" + "x" + EOM,
         {{"ok"}, true},
         true},
        {"length overflowing 32 bits",
         esc(3) + "\xFF\xFF\xFF\xFF\x7F" + "x" + EOM,
         {{}, true},
         true},
    };
}

// Every way of cutting the input that the tests use: whole, one byte at a time, every split in
// two, and random splits.
std::vector<std::vector<size_t>> chunkings(size_t n, unsigned seed) {
    std::vector<std::vector<size_t>> all = {{1u << 30}, {1}};
    // Cutting at each position places a boundary inside every escape pair, length group and block
    // at least once.
    for (size_t i = 1; i < n; i++)
        all.push_back({i, 1u << 30});
    std::mt19937 rng(seed);
    for (int k = 0; k < 20; k++) {
        std::vector<size_t> sizes;
        // Sizes from 1 to 7 are added until they cover the n bytes, so short runs, escapes and
        // lengths are cut in varying combinations.
        for (size_t total = 0; total < n;) {
            size_t s = 1 + rng() % 7;
            sizes.push_back(s);
            total += s;
        }
        all.push_back(sizes);
    }
    return all;
}

// Captures the trace log of a test.
struct LogCapture {
    FILE *saved = log_file;
    FILE *f = tmpfile();
    LogCapture() { log_file = f; }
    ~LogCapture() {
        log_file = saved;
        fclose(f);
    }
    // Returns the number of log lines containing the text. Pending output is flushed before
    // reading from the start, and the position then goes back to the end so that later log lines
    // are appended.
    int count(const char *line) {
        fflush(f);
        rewind(f);
        char buf[512];
        int n = 0;
        while (fgets(buf, sizeof(buf), f) != nullptr) {
            if (strstr(buf, line) != nullptr)
                n++;
        }
        fseek(f, 0, SEEK_END);
        return n;
    }
};

TEST(InputBufTest, FramingIsDecodedTheSameForEveryChunkingAndReadMode) {
    for (const FramingCase &c : framing_cases()) {
        SCOPED_TRACE(c.name);
        unsigned seed = 1;
        // The range expression is evaluated once per case, so the chunkings use seed 1 and each
        // rng below starts from 2. Runs are therefore repeatable.
        for (const std::vector<size_t> &sizes : chunkings(c.wire.size(), seed++)) {
            for (ReadMode mode : {ReadOnly, PeekThenRead, PeekTwiceThenRead}) {
                // Declared before the Wire, so it is destroyed after it and log_file stays
                // redirected while the buffer is disposed.
                LogCapture log;
                Wire w(c.wire, sizes);
                std::mt19937 rng(seed);
                // Lists of one or two sizes run in the fixed order, longer ones with random
                // interleaving of reads and handling.
                Decoded got = decode(w, mode, sizes.size() > 2 ? &rng : nullptr);
                ASSERT_EQ(got, c.want) << "first chunk " << sizes[0] << ", " << sizes.size()
                                       << " sizes, mode " << mode;
                // Exactly one line is expected for bad framing, however many chunks follow the bad
                // bytes.
                ASSERT_EQ(log.count("Protocol: Invalid escape sequence"), c.logs_invalid ? 1 : 0);
            }
        }
    }
}

TEST(InputBufTest, PeekAtEndOfMessageRepeatsUntilRead) {
    Wire w("A" + esc(0) + "B" + EOM + "next" + EOM);
    w.deliver();
    ASSERT_TRUE(w.handler_posted);
    // The test plays the posted handler itself, so it clears the flag as decode() does and can
    // then see a new trigger.
    w.handler_posted = false;
    ASSERT_EQ(ibuf_start_message(&w.ibuf), 1);
    EXPECT_EQ(read_stream(&w.stream), 'A');
    EXPECT_EQ(peek_stream(&w.stream), 3);
    EXPECT_EQ(read_stream(&w.stream), 3);
    EXPECT_EQ(read_stream(&w.stream), 'B');
    EXPECT_EQ(peek_stream(&w.stream), MARKER_EOM);
    EXPECT_EQ(peek_stream(&w.stream), MARKER_EOM);
    // Peeking at the marker leaves the message open and counted; only reading it changes the state
    // and the count.
    EXPECT_EQ(w.ibuf.handling_msg, HandleMsgActive);
    EXPECT_EQ(w.ibuf.message_count, 2);
    EXPECT_EQ(read_stream(&w.stream), MARKER_EOM);
    EXPECT_EQ(w.ibuf.message_count, 1);
    // Handling went back to Idle and, with a message left, was triggered again at once.
    EXPECT_EQ(w.ibuf.handling_msg, HandleMsgTriggered);
    EXPECT_TRUE(w.handler_posted);
}

TEST(InputBufTest, PlainBytesAndBlocksAreReadInlineThroughWindows) {
    std::string text(5000, 'x');
    std::string raw = with_escapes(5000);
    // The wire text is about 10 KB and stays below the initial buffer size, so growth does not add
    // to the call count checked here.
    Wire w(text + EOM + block(raw) + EOM);
    w.deliver();
    Decoded got = decode(w, ReadOnly);
    EXPECT_EQ(got.messages, (std::vector<std::string>{text, raw}));
    // One call per run of plain bytes, per block window and per marker, not per byte.
    EXPECT_LE(w.get_more_calls, 8);
}

TEST(InputBufTest, BufferGrowsBeforeALargeMessageIsCounted) {
    // With its two marker bytes the message exceeds both 16384 and 32768, so the buffer has to
    // double twice to reach 65536.
    std::string msg(40000, 'm');
    Wire w(msg + EOM + "z" + EOM);
    std::vector<size_t> sizes = {w.ibuf.buf_size};
    while (w.can_deliver()) {
        w.deliver();
        sizes.push_back(w.ibuf.buf_size);
        // Until both bytes of the end marker have arrived the message is incomplete and must not
        // be counted.
        if (w.pos < msg.size() + 2) {
            EXPECT_EQ(w.ibuf.message_count, 0) << "at " << w.pos;
        }
        if (w.handler_posted)
            break;
    }
    EXPECT_EQ(sizes.front(), 16384u);
    EXPECT_EQ(w.ibuf.buf_size, 65536u);
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), 32768u), sizes.end());
    Decoded got = decode(w, ReadOnly);
    EXPECT_EQ(got.messages, (std::vector<std::string>{msg, "z"}));
}

TEST(InputBufTest, MessageLongerThanTheLargestBufferEndsTheInput) {
    // Complete messages before it are still delivered; the over-long one never reaches a reader,
    // which would otherwise wait for the rest of it on the dispatch thread.
    std::string msg(INPUT_BUF_MAX_SIZE + 4096, 'L');
    LogCapture log;
    // Chunks of 1 MiB keep the number of deliveries low for an input of this size.
    Wire w("first" + EOM + msg + EOM + "after" + EOM, {1 << 20});
    Decoded got = decode(w, ReadOnly);
    EXPECT_EQ(got.messages, (std::vector<std::string>{"first"}));
    EXPECT_TRUE(got.ended);
    EXPECT_EQ(log.count("Protocol: message too large"), 1);
    EXPECT_EQ(w.ibuf.buf_size, static_cast<size_t>(INPUT_BUF_MAX_SIZE));
    // Reading stops before the over-long message has been taken in completely, so "after" is never
    // reached.
    EXPECT_LT(w.pos, msg.size());
}

TEST(InputBufTest, MessageThatFillsAGrownBufferIsDeliveredWhole) {
    // 17 MiB is past the old streaming threshold: the buffer grows and the reader gets it whole.
    std::string msg((17u << 20) + 3, 'm');
    // A letter that varies with the position is placed every 4099 bytes, so a lost, repeated or
    // shifted piece changes the text and not just its length.
    for (size_t i = 0; i < msg.size(); i += 4099)
        msg[i] = static_cast<char>('a' + i % 26);
    Wire w(msg + EOM + "z" + EOM, {1 << 20});
    Decoded got = decode(w, ReadOnly);
    ASSERT_EQ(got.messages.size(), 2u);
    // Compared inside EXPECT_TRUE so that a failure prints the size rather than 17 MiB of text.
    EXPECT_TRUE(got.messages[0] == msg) << "message differs, size " << got.messages[0].size();
    EXPECT_EQ(got.messages[1], "z");
}

TEST(InputBufTest, FlushDropsBufferedMessages) {
    Wire w("a" + EOM + "b" + EOM + "partial");
    w.deliver();
    EXPECT_EQ(w.ibuf.message_count, 2);
    ibuf_flush(&w.ibuf);
    EXPECT_EQ(w.ibuf.message_count, 0);
    // Recreates a handler that was posted before the flush and runs after it: it must find no
    // message and return the state to Idle, or later messages could not trigger handling.
    w.handler_posted = false;
    w.ibuf.handling_msg = HandleMsgTriggered;
    EXPECT_EQ(ibuf_start_message(&w.ibuf), 0);
    EXPECT_EQ(w.ibuf.handling_msg, HandleMsgIdle);
}

} // namespace
