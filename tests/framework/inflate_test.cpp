// The DEFLATE decoder: hand-built streams for every block kind and every error, and a
// differential check against zlib on random and real data at every level and strategy.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/events.h"
#include "framework/inflate.h"
#include "framework/trap.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Packs bits least significant first, as DEFLATE does; Huffman codes go most significant first.
struct BitWriter {
    Bytes bytes;
    uint32_t acc = 0;
    unsigned cnt = 0;

    BitWriter &bits(uint32_t value, unsigned n) {
        for (unsigned i = 0; i < n; i++) {
            acc |= ((value >> i) & 1) << cnt;
            if (++cnt == 8)
                flush();
        }
        return *this;
    }
    BitWriter &code(uint32_t code, unsigned len) {
        for (unsigned i = len; i-- > 0;)
            bits((code >> i) & 1, 1);
        return *this;
    }
    BitWriter &align() {
        if (cnt != 0)
            flush();
        return *this;
    }
    BitWriter &raw(const Bytes &b) {
        align();
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    void flush() {
        bytes.push_back(static_cast<uint8_t>(acc));
        acc = 0;
        cnt = 0;
    }
    // The stream followed by `pad` bytes, the room the decoder's look-ahead wants.
    Bytes done(size_t pad = 4) {
        align();
        Bytes out = bytes;
        out.insert(out.end(), pad, 0);
        return out;
    }
};

// The fixed literal/length code of a symbol.
void fixed_litlen(BitWriter &w, unsigned sym) {
    if (sym < 144) {
        w.code(0x30 + sym, 8);
    } else if (sym < 256) {
        w.code(0x190 + sym - 144, 9);
    } else if (sym < 280) {
        w.code(sym - 256, 7);
    } else {
        w.code(0xC0 + sym - 280, 8);
    }
}

// Canonical codes of a set of code lengths.
std::vector<uint32_t> canonical_codes(const std::vector<uint8_t> &lens) {
    unsigned count[16] = {};
    for (uint8_t l : lens)
        count[l]++;
    count[0] = 0;
    uint32_t next[16] = {};
    uint32_t code = 0;
    for (unsigned len = 1; len < 16; len++) {
        code = (code + count[len - 1]) << 1;
        next[len] = code;
    }
    std::vector<uint32_t> codes(lens.size());
    for (size_t i = 0; i < lens.size(); i++) {
        if (lens[i] != 0)
            codes[i] = next[lens[i]]++;
    }
    return codes;
}

// One symbol of the code-length sequence with its extra bits.
struct LenOp {
    unsigned sym;
    unsigned extra = 0;
};

// A complete code-length code: 0-12 with 4 bits, 13-18 with 5 bits.
const std::vector<uint8_t> &codelen_lens() {
    static const std::vector<uint8_t> lens = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
                                              4, 4, 4, 5, 5, 5, 5, 5, 5};
    return lens;
}

std::vector<LenOp> plain_ops(const std::vector<uint8_t> &lens) {
    std::vector<LenOp> ops;
    ops.reserve(lens.size());
    for (uint8_t l : lens)
        ops.push_back({l});
    return ops;
}

// The header of a dynamic block: counts, code-length code, then the given sequence.
void dynamic_header(BitWriter &w, bool final_block, unsigned hlit, unsigned hdist,
                    const std::vector<LenOp> &ops,
                    const std::vector<uint8_t> &cl_lens = codelen_lens()) {
    static const unsigned order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                       11, 4,  12, 3, 13, 2, 14, 1, 15};
    w.bits(final_block ? 1 : 0, 1).bits(2, 2);
    w.bits(hlit - 257, 5).bits(hdist - 1, 5).bits(19 - 4, 4);
    for (unsigned i = 0; i < 19; i++)
        w.bits(cl_lens[order[i]], 3);
    std::vector<uint32_t> codes = canonical_codes(cl_lens);
    static const unsigned extra_bits[3] = {2, 3, 7};
    for (const LenOp &op : ops) {
        w.code(codes[op.sym], cl_lens[op.sym]);
        if (op.sym >= 16)
            w.bits(op.extra, extra_bits[op.sym - 16]);
    }
}

struct Result {
    int error = 0;
    size_t used = 0;
    size_t produced = 0;
    Bytes out;
};

Result inflate_bytes(const Bytes &in, size_t out_size) {
    Result r;
    r.out.assign(out_size, 0xEE);
    Trap trap;
    if (!trap_run(&trap, [&] {
            r.used = decompress(in.data(), in.size(), r.out.data(), out_size, &r.produced);
        })) {
        r.error = get_error_code(trap.error);
    }
    r.out.resize(r.produced);
    return r;
}

Bytes text(const char *s) {
    return Bytes(s, s + strlen(s));
}

class InflateTest : public ::testing::Test {
  protected:
    void SetUp() override { ini_events_queue(); }
};

TEST_F(InflateTest, StoredAndFixedBlocks) {
    struct Case {
        const char *what;
        Bytes in;
        size_t out_size;
        int error;
        size_t used;
        Bytes out;
    };
    BitWriter lit_match; // fixed: 'a', then length 3 at distance 1, end
    fixed_litlen(lit_match.bits(1, 1).bits(1, 2), 'a');
    fixed_litlen(lit_match, 257);
    lit_match.code(0, 5);
    fixed_litlen(lit_match, 256);
    Bytes aaaa = lit_match.done();

    BitWriter two_blocks; // stored "ab" (not final), then fixed "c"
    two_blocks.bits(0, 1).bits(0, 2).raw({2, 0, 0xFD, 0xFF, 'a', 'b'});
    fixed_litlen(two_blocks.bits(1, 1).bits(1, 2), 'c');
    fixed_litlen(two_blocks, 256);

    BitWriter far; // a distance of 2 after one byte
    fixed_litlen(far.bits(1, 1).bits(1, 2), 'a');
    fixed_litlen(far, 257);
    far.code(1, 5);
    fixed_litlen(far, 256);

    BitWriter long_lengths; // symbols 286 and 287 copy nothing
    fixed_litlen(long_lengths.bits(1, 1).bits(1, 2), 'x');
    fixed_litlen(long_lengths, 286);
    long_lengths.code(0, 5);
    fixed_litlen(long_lengths, 287);
    long_lengths.code(0, 5);
    fixed_litlen(long_lengths, 256);

    BitWriter big_match; // 'z' then length 258 at distance 1
    fixed_litlen(big_match.bits(1, 1).bits(1, 2), 'z');
    fixed_litlen(big_match, 285);
    big_match.code(0, 5);
    fixed_litlen(big_match, 256);

    const std::vector<Case> cases = {
        {"final empty stored block", {0x01, 0x00, 0x00, 0xFF, 0xFF}, 0, 0, 5, {}},
        {"stored block with data",
         {0x01, 0x03, 0x00, 0xFC, 0xFF, 'x', 'y', 'z'},
         3,
         0,
         8,
         text("xyz")},
        {"stored LEN/NLEN mismatch", {0x01, 0x00, 0x00, 0xFF, 0xFE}, 0, ERR_OTHER, 0, {}},
        {"stored header cut short", {0x01, 0x00, 0x00}, 0, ERR_OTHER, 0, {}},
        {"stored data cut short", {0x01, 0x03, 0x00, 0xFC, 0xFF, 'x'}, 3, ERR_OTHER, 0, {}},
        {"stored data beyond output",
         {0x01, 0x03, 0x00, 0xFC, 0xFF, 'x', 'y', 'z'},
         2,
         ERR_OTHER,
         0,
         {}},
        {"empty fixed block without look-ahead", {0x03, 0x00}, 0, ERR_BUFFER_OVERFLOW, 0, {}},
        {"empty fixed block", {0x03, 0x00, 0, 0, 0, 0}, 0, 0, 2, {}},
        {"block type 3", {0x07, 0, 0, 0}, 16, ERR_OTHER, 0, {}},
        {"no input", {}, 16, ERR_BUFFER_OVERFLOW, 0, {}},
        {"literal and overlapping match", aaaa, 4, 0, aaaa.size() - 4, text("aaaa")},
        {"match one byte beyond the output", aaaa, 3, ERR_OTHER, 0, {}},
        {"stored then fixed block", two_blocks.done(), 3, 0, two_blocks.done(0).size(),
         text("abc")},
        {"distance before the output", far.done(), 16, ERR_OTHER, 0, {}},
        {"length symbols 286 and 287", long_lengths.done(), 16, 0, long_lengths.done(0).size(),
         text("x")},
        {"maximal match", big_match.done(), 259, 0, big_match.done(0).size(), Bytes(259, 'z')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Result r = inflate_bytes(c.in, c.out_size);
        EXPECT_EQ(r.error, c.error);
        if (c.error == 0) {
            EXPECT_EQ(r.used, c.used);
            EXPECT_EQ(r.out, c.out);
        }
    }
}

TEST_F(InflateTest, DistanceZeroStepsOverOutput) {
    // Distance codes 30 and 31 give distance 0: the stream is accepted and the output advances.
    for (unsigned dcode : {30u, 31u}) {
        BitWriter w;
        fixed_litlen(w.bits(1, 1).bits(1, 2), 'q');
        fixed_litlen(w, 257);
        w.code(dcode, 5);
        fixed_litlen(w, 'r');
        fixed_litlen(w, 256);
        Result r = inflate_bytes(w.done(), 5);
        EXPECT_EQ(r.error, 0);
        ASSERT_EQ(r.produced, 5u);
        EXPECT_EQ(r.out[0], 'q');
        EXPECT_EQ(r.out[4], 'r');
    }
}

TEST_F(InflateTest, UsedBytesStopAtTheFinalBlock) {
    // Bytes after the stream are not consumed; a partly used last byte is.
    BitWriter w;
    fixed_litlen(w.bits(1, 1).bits(1, 2), 'k');
    fixed_litlen(w, 256);
    Bytes stream = w.done(0);
    Bytes in = stream;
    in.insert(in.end(), {0xAA, 0xBB, 0xCC, 0xDD, 0xEE});
    Result r = inflate_bytes(in, 1);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.used, stream.size());
    EXPECT_EQ(r.out, text("k"));
}

TEST_F(InflateTest, DynamicBlocks) {
    // Literal/length lengths: 'a'..'n' with 1..14 bits, 'o' and end-of-block with 15 bits, a
    // complete code that reaches every second-level table width.
    std::vector<uint8_t> litlen(257, 0);
    for (unsigned i = 0; i < 14; i++)
        litlen['a' + i] = static_cast<uint8_t>(i + 1);
    litlen['o'] = 15;
    litlen[256] = 15;
    std::vector<uint32_t> lcodes = canonical_codes(litlen);
    auto body = [&](BitWriter &w, const std::string &s) {
        for (char ch : s)
            w.code(lcodes[static_cast<uint8_t>(ch)], litlen[static_cast<uint8_t>(ch)]);
        w.code(lcodes[256], litlen[256]);
    };
    const std::string message = "abcdefghijklmnoonmlkjihgfedcbaaaao";

    std::vector<LenOp> ops = plain_ops(litlen);
    ops.push_back({1}); // one distance code of length 1: accepted
    BitWriter deep;
    dynamic_header(deep, true, 257, 1, ops);
    body(deep, message);
    Result r = inflate_bytes(deep.done(), message.size());
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(std::string(r.out.begin(), r.out.end()), message);

    // Lengths written with runs: 18 and 17 for zeros, 16 repeating the previous length.
    struct RunCase {
        const char *what;
        std::vector<LenOp> ops;
        std::vector<std::pair<unsigned, uint8_t>> lens; // the nonzero lengths the ops give
        std::string message;
    };
    const std::vector<RunCase> runs = {
        // 120 zeros, 'x' 1 bit, 'y' 2 bits, 128 + 6 zeros, end of block 2 bits.
        {"zero runs",
         {{18, 109}, {1}, {2}, {18, 117}, {17, 3}, {2}, {1}},
         {{'x', 1}, {'y', 2}, {256, 2}},
         "xyx"},
        // 120 zeros, 'x' 3 bits repeated 6 times ('y'..'~'), 129 zeros, end of block 3 bits.
        {"repeated length",
         {{18, 109}, {3}, {16, 3}, {18, 117}, {0}, {3}, {1}},
         {{'x', 3}, {'y', 3}, {'z', 3}, {'{', 3}, {'|', 3}, {'}', 3}, {'~', 3}, {256, 3}},
         "x~z{"},
    };
    for (const RunCase &c : runs) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> lens(257, 0);
        for (auto [sym, len] : c.lens)
            lens[sym] = len;
        std::vector<uint32_t> codes = canonical_codes(lens);
        BitWriter w;
        dynamic_header(w, true, 257, 1, c.ops);
        for (char ch : c.message)
            w.code(codes[static_cast<uint8_t>(ch)], lens[static_cast<uint8_t>(ch)]);
        w.code(codes[256], lens[256]);
        Result rr = inflate_bytes(w.done(), c.message.size());
        EXPECT_EQ(rr.error, 0);
        EXPECT_EQ(std::string(rr.out.begin(), rr.out.end()), c.message);
    }
}

TEST_F(InflateTest, DynamicHeaderErrors) {
    std::vector<uint8_t> two(257, 0);
    two['a'] = 1;
    two[256] = 1;
    struct Case {
        const char *what;
        std::vector<LenOp> ops;
        unsigned hdist;
        int error;
    };
    std::vector<LenOp> ok_ops = plain_ops(two);
    ok_ops.push_back({1});
    std::vector<LenOp> incomplete = plain_ops(two);
    incomplete[256] = {2}; // 'a' 1 bit, end 2 bits: half of the space is unused
    incomplete.push_back({1});
    std::vector<LenOp> over = plain_ops(two);
    over['b'] = {1}; // three 1-bit codes
    over.push_back({1});
    // A repeat of "the previous length" first, followed by what would otherwise be valid.
    std::vector<LenOp> repeat_first = {{16, 0}};
    for (unsigned sym = 3; sym < 257; sym++)
        repeat_first.push_back({two[sym]});
    repeat_first.push_back({1});
    std::vector<LenOp> run_past_end = plain_ops(two);
    run_past_end.push_back({18, 0}); // 11 zeros where only one length is left
    std::vector<LenOp> incomplete_dist = plain_ops(two);
    incomplete_dist.push_back({2});
    incomplete_dist.push_back({2}); // two 2-bit distance codes: incomplete, more than one code
    const std::vector<Case> cases = {
        {"valid two-symbol code", ok_ops, 1, 0},
        {"incomplete literal/length code", incomplete, 1, ERR_OTHER},
        {"over-subscribed literal/length code", over, 1, ERR_OTHER},
        {"repeat at the start of the lengths", repeat_first, 1, ERR_OTHER},
        {"zero run past the end of the lengths", run_past_end, 1, ERR_OTHER},
        {"incomplete distance code", incomplete_dist, 2, ERR_OTHER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BitWriter w;
        dynamic_header(w, true, 257, c.hdist, c.ops);
        w.code(0, 1).code(1, 1); // 'a', end of block
        Result r = inflate_bytes(w.done(), 4);
        EXPECT_EQ(r.error, c.error);
        if (c.error == 0) {
            EXPECT_EQ(r.out, text("a"));
        }
    }

    // An incomplete code-length code (only symbols 1 and 2, then a pattern that is no code).
    std::vector<uint8_t> cl(19, 0);
    cl[1] = 2;
    cl[2] = 2;
    BitWriter bad_cl;
    dynamic_header(bad_cl, true, 257, 1, {{1}}, cl);
    EXPECT_EQ(inflate_bytes(bad_cl.done(), 4).error, ERR_OTHER);

    // A single code-length code is accepted, but its unused pattern is no code.
    std::fill(cl.begin(), cl.end(), 0);
    cl[0] = 1;
    BitWriter single_cl;
    dynamic_header(single_cl, true, 257, 1, {}, cl);
    single_cl.code(1, 1);
    EXPECT_EQ(inflate_bytes(single_cl.done(), 4).error, ERR_OTHER);

    // A header cut inside its counts wants more input.
    BitWriter cut;
    cut.bits(1, 1).bits(2, 2).bits(0, 5);
    EXPECT_EQ(inflate_bytes(cut.done(0), 4).error, ERR_BUFFER_OVERFLOW);
}

TEST_F(InflateTest, LiteralWithoutRoomIsAnError) {
    // A stored block fills the output; a fixed block's literal then has no room.
    BitWriter w;
    w.bits(0, 1).bits(0, 2).raw({1, 0, 0xFE, 0xFF, 'a'});
    fixed_litlen(w.bits(1, 1).bits(1, 2), 'b');
    fixed_litlen(w, 256);
    EXPECT_EQ(inflate_bytes(w.done(), 1).error, ERR_OTHER);
    EXPECT_EQ(inflate_bytes(w.done(), 2).out, text("ab"));
}

// Raw DEFLATE output of zlib with the given level and strategy.
Bytes zlib_deflate(const Bytes &data, int level, int strategy) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    Bytes out(deflateBound(&zs, data.size()) + 16);
    zs.next_in = const_cast<Bytef *>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

void check_round_trip(const Bytes &data, int level, int strategy) {
    SCOPED_TRACE(testing::Message()
                 << "size " << data.size() << " level " << level << " strategy " << strategy);
    Bytes stream = zlib_deflate(data, level, strategy);
    Bytes in = stream;
    in.insert(in.end(), 4, 0); // the trailer room a zlib stream has
    Result r = inflate_bytes(in, data.size());
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.used, stream.size());
    EXPECT_TRUE(r.out == data);
    if (!data.empty()) {
        EXPECT_EQ(inflate_bytes(in, data.size() - 1).error, ERR_OTHER);
    }
}

Bytes random_bytes(std::mt19937 &rng, size_t n) {
    Bytes b(n);
    for (auto &x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

// Text-like data: words from a small vocabulary, so that every match length and distance occurs.
Bytes random_text(std::mt19937 &rng, size_t n) {
    static const char *words[] = {"section", " ",      "symbol", "\n",   "DW_TAG_variable",
                                  "0x",      "abbrev", "\t",     "line", "e",
                                  "unit",    "00000"};
    Bytes b;
    while (b.size() < n) {
        const char *w = words[rng() % (sizeof words / sizeof *words)];
        b.insert(b.end(), w, w + strlen(w));
        if (rng() % 7 == 0)
            b.push_back(static_cast<uint8_t>(rng()));
    }
    b.resize(n);
    return b;
}

Bytes read_file(const char *path, size_t limit) {
    Bytes b;
    FILE *f = fopen(path, "rb");
    if (f == nullptr)
        return b;
    b.resize(limit);
    b.resize(fread(b.data(), 1, limit, f));
    fclose(f);
    return b;
}

TEST_F(InflateTest, AgreesWithZlibOnRandomData) {
    std::mt19937 rng(12345);
    for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{300}, size_t{70000}}) {
        Bytes noise = random_bytes(rng, n);
        Bytes words = random_text(rng, n);
        for (int level = 0; level <= 9; level++) {
            check_round_trip(noise, level, Z_DEFAULT_STRATEGY);
            check_round_trip(words, level, Z_DEFAULT_STRATEGY);
        }
        for (int strategy : {Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
            check_round_trip(words, 6, strategy);
        }
    }
}

TEST_F(InflateTest, AgreesWithZlibOnRealData) {
    // The test program itself: machine code, tables, strings and debug information.
    Bytes data = read_file("/proc/self/exe", 3u << 20);
    ASSERT_GT(data.size(), 100000u);
    for (int level = 0; level <= 9; level++)
        check_round_trip(data, level, Z_DEFAULT_STRATEGY);
    check_round_trip(data, 6, Z_FIXED);
}

TEST_F(InflateTest, EveryTruncationIsAnError) {
    std::mt19937 rng(7);
    Bytes data = random_text(rng, 3000);
    Bytes stream = zlib_deflate(data, 9, Z_DEFAULT_STRATEGY);
    Bytes stored = zlib_deflate(data, 0, Z_DEFAULT_STRATEGY);
    for (const Bytes *s : {&stream, &stored}) {
        for (size_t cut = 0; cut < s->size(); cut++) {
            Bytes in(s->begin(), s->begin() + static_cast<ptrdiff_t>(cut));
            int error = inflate_bytes(in, data.size()).error;
            EXPECT_TRUE(error == ERR_BUFFER_OVERFLOW || error == ERR_OTHER) << "cut at " << cut;
        }
    }
}

TEST_F(InflateTest, GarbageNeverCrashes) {
    std::mt19937 rng(99);
    for (int i = 0; i < 20000; i++) {
        Bytes in = random_bytes(rng, 1 + rng() % 64);
        if (i % 2 == 0)
            in[0] = static_cast<uint8_t>((in[0] & ~6u) | 4u); // mostly dynamic blocks
        Result r = inflate_bytes(in, rng() % 512);
        EXPECT_TRUE(r.error == 0 || r.error == ERR_BUFFER_OVERFLOW || r.error == ERR_OTHER);
    }
}

} // namespace
