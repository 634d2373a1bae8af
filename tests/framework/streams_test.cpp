// Byte streams: the inline fast paths, string writers, byte-array and forwarding streams.
#include <gtest/gtest.h>

#include "framework/streams.h"
#include "stream_test_support.h"

using namespace stream_test;

// Two routes are told apart here: a value either lands in the window through cur or is handed to
// the write callback, which the recorder logs in via_write.
TEST(StreamsTest, WriteStreamSendsEscapeControlBytesAndMarkersToWrite) {
    for (int v : {3, 0, 1, 2, MARKER_EOM, MARKER_EOS}) {
        // Eight free bytes rule out a full window as the reason for a write call, so the value
        // alone decides. A fresh recorder per value keeps cur at the start of the window.
        RecordingOutput rec(8);
        write_stream(&rec.out, v);
        ASSERT_EQ(rec.via_write, std::vector<int>{v}) << "value " << v;
        EXPECT_EQ(rec.out.cur, rec.win) << "nothing may be stored in the window for " << v;
    }
    RecordingOutput rec(8);
    write_stream(&rec.out, 4);
    write_stream(&rec.out, 255);
    EXPECT_TRUE(rec.via_write.empty());
    EXPECT_EQ(rec.out.cur - rec.win, 2);
}

TEST(StreamsTest, WriteStringHandsEscapeByteToWriteBetweenWindowBytes) {
    RecordingOutput rec(8);
    // An octal escape takes at most three digits, so the b stays a separate character.
    write_string(&rec.out, "a\003b");
    EXPECT_EQ(rec.via_write, std::vector<int>{3});
    EXPECT_EQ(rec.text(), std::string("a\003b"));
}

TEST(StreamsTest, StringWritersAcrossWindowEdgesAndWithoutWindow) {
    struct Case {
        // The text is 13 bytes, 14 with the terminator, so even the window of 8 runs out partway
        // through.
        size_t window;
        bool with_zero;
    } cases[] = {{0, false}, {0, true}, {1, false}, {2, true}, {3, false}, {8, true}};
    const std::string text = "hello, \003world";
    for (const Case &c : cases) {
        RecordingOutput rec(c.window);
        if (c.with_zero) {
            write_stringz(&rec.out, text.c_str());
        } else {
            write_string(&rec.out, text.c_str());
        }
        // The zero is appended as a counted string, because adding a "\0" literal would append
        // nothing.
        std::string want = c.with_zero ? text + std::string(1, '\0') : text;
        EXPECT_EQ(rec.text(), want) << "window " << c.window;
        // With the terminator requested, the count of one also means that the zero travels in the
        // same block as the text.
        if (c.window == 0) {
            EXPECT_EQ(rec.blocks, 1u) << "one block without a window";
        }
    }
}

TEST(StreamsTest, ByteArrayCollectsBytesOneByOneAndEmptiesAfterData) {
    ByteArrayOutputStream buf;
    OutputStream *out = create_byte_array_output_stream(&buf);
    // Values wrap after 255, so i = 256 writes 0 again and the bytes 0 to 3 are each sent twice.
    for (int i = 0; i < 300; i++)
        write_stream(out, i & 0xFF);
    write_stream(out, MARKER_EOM); // stored as its low 8 bits
    char *data = nullptr;
    size_t size = 0;
    // The block now belongs to the caller, who releases it with loc_free, and the stream is reset
    // for reuse.
    get_byte_array_output_stream_data(&buf, &data, &size);
    ASSERT_EQ(size, 301u);
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(static_cast<unsigned char>(data[i]), i & 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(data[300]), 0xFF);
    loc_free(data);
    EXPECT_EQ(buf.pos, 0u);
    EXPECT_EQ(buf.mem, nullptr);

    // Reusable; an empty stream still hands out a valid block.
    get_byte_array_output_stream_data(&buf, &data, &size);
    EXPECT_EQ(size, 0u);
    EXPECT_NE(data, nullptr);
    loc_free(data);
}

TEST(StreamsTest, ByteArrayBlocksInAnyMixKeepOrder) {
    // Block sizes chosen to stay inline, to spill at the first block, to fill exactly to the
    // capacity and to outgrow it several times.
    const std::vector<std::vector<size_t>> plans = {
        {256}, {255, 1, 1}, {1, 300}, {100, 156, 512, 1}, {4000}, {7, 0, 1000, 3, 5000, 2}};
    for (const auto &plan : plans) {
        ByteArrayOutputStream buf;
        OutputStream *out = create_byte_array_output_stream(&buf);
        std::string want;
        // The seed runs on across blocks, so a lost, repeated or swapped block changes the result.
        // Since 7 is odd, the pattern repeats only after 256 bytes.
        int seed = 0;
        for (size_t n : plan) {
            std::string block;
            for (size_t i = 0; i < n; i++)
                block.push_back(static_cast<char>(seed++ * 7));
            write_block_stream(out, block.data(), block.size());
            want += block;
            // A single byte after each block checks that block and byte writes agree on the
            // position. It also counts towards the total: in the second plan, 255 plus this byte
            // makes 256.
            write_stream(out, 'x');
            want += 'x';
        }
        size_t size = 0;
        char *data = nullptr;
        get_byte_array_output_stream_data(&buf, &data, &size);
        // The size is passed explicitly because the pattern contains zero bytes.
        ASSERT_EQ(std::string(data, size), want) << "plan of " << plan.size() << " blocks";
        loc_free(data);
    }
}

TEST(StreamsTest, ByteArrayDataNullFreesAndReportsSize) {
    ByteArrayOutputStream buf;
    OutputStream *out = create_byte_array_output_stream(&buf);
    std::string big(1000, 'z');
    write_block_stream(out, big.data(), big.size());
    size_t size = 0;
    get_byte_array_output_stream_data(&buf, nullptr, &size);
    EXPECT_EQ(size, 1000u);
    EXPECT_EQ(buf.mem, nullptr);
    EXPECT_EQ(buf.pos, 0u);
}

TEST(StreamsTest, ByteArrayInputYieldsBytesThenEndOfStreamForever) {
    ByteArrayInputStream buf;
    // A null buffer is valid with size 0, and repeated reads must not move past the end.
    InputStream *inp = create_byte_array_input_stream(&buf, nullptr, 0);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(peek_stream(inp), MARKER_EOS);
        EXPECT_EQ(read_stream(inp), MARKER_EOS);
    }
    // The first byte must come back as 255, not sign-extended to a negative value, and the 3 must
    // arrive as plain data.
    const char data[] = {'\xff', 0, 3};
    inp = create_byte_array_input_stream(&buf, data, sizeof(data));
    EXPECT_EQ(peek_stream(inp), 0xFF);
    EXPECT_EQ(read_stream(inp), 0xFF);
    EXPECT_EQ(read_stream(inp), 0);
    EXPECT_EQ(read_stream(inp), 3);
    EXPECT_EQ(read_stream(inp), MARKER_EOS);
    EXPECT_EQ(peek_stream(inp), MARKER_EOS);
}

TEST(StreamsTest, ForwardingInputCopiesEverythingButEndOfStream) {
    ChunkedInput src({'a', 3, MARKER_EOM, 'b'}, 1);
    RecordingOutput rec(4);
    ForwardingInputStream fwd;
    InputStream *inp = create_forwarding_input_stream(&fwd, &src.inp, &rec.out);
    EXPECT_EQ(peek_stream(inp), 'a');
    EXPECT_TRUE(rec.text().empty()) << "peeking forwards nothing";
    std::vector<int> got;
    // Only end of stream stops the loop, so the end-of-message marker is collected like a byte.
    for (int v; (v = read_stream(inp)) != MARKER_EOS;)
        got.push_back(v);
    EXPECT_EQ(got, (std::vector<int>{'a', 3, MARKER_EOM, 'b'}));
    // The a and b went through the window rather than write, so the recorder is drained before its
    // values are compared.
    rec.drain();
    EXPECT_EQ(rec.values, got) << "EOS is returned but not forwarded";
    EXPECT_EQ(rec.via_write, (std::vector<int>{3, MARKER_EOM}));
}
