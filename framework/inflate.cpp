// DEFLATE decoder. Symbols are decoded with one table lookup on the next 10 (literal/length) or
// 8 (distance) bits; longer codes continue in a second-level table. Inside a block, while at
// least 8 input bytes and a maximal match of output room remain, the bit buffer is refilled a
// word at a time and no bounds are tested per symbol; near either end a careful loop refills a
// byte at a time and applies the look-ahead rule of the interface exactly.
#include "framework/inflate.h"

#include <cstring>

#include "framework/errors.h"
#include "framework/trap.h"

namespace {

// A table entry: bits 0-4 code length (0: the bit pattern is no code), bits 5-8 extra bits (or
// the index width of a second-level table), bits 9-11 kind, bits 16-31 value (literal byte,
// base length or distance, code-length symbol, or the offset of a second-level table).
enum : uint32_t { KindInvalid, KindLiteral, KindLength, KindEnd, KindSubtable };

constexpr uint32_t make_entry(uint32_t kind, uint32_t bits, uint32_t extra, uint32_t value) {
    return value << 16 | kind << 9 | extra << 5 | bits;
}
inline uint32_t entry_bits(uint32_t e) {
    return e & 0x1F;
}
inline uint32_t entry_extra(uint32_t e) {
    return (e >> 5) & 0xF;
}
inline uint32_t entry_kind(uint32_t e) {
    return (e >> 9) & 7;
}
inline uint32_t entry_value(uint32_t e) {
    return e >> 16;
}

constexpr unsigned MAX_CODE_BITS = 15;
constexpr unsigned LITLEN_ROOT = 10;
constexpr unsigned DIST_ROOT = 8;
constexpr unsigned CODELEN_ROOT = 7; // code-length codes are at most 7 bits: one level
constexpr unsigned MAX_LITLEN_SYMS = 288;
constexpr unsigned MAX_DIST_SYMS = 32;
constexpr ptrdiff_t MAX_MATCH = 258;

// Room for the first level plus one full second-level table per possible prefix: a true upper
// bound, so a valid code set never runs out of space.
constexpr size_t LITLEN_TABLE_SIZE =
    (1u << LITLEN_ROOT) + MAX_LITLEN_SYMS * (1u << (MAX_CODE_BITS - LITLEN_ROOT));
constexpr size_t DIST_TABLE_SIZE =
    (1u << DIST_ROOT) + MAX_DIST_SYMS * (1u << (MAX_CODE_BITS - DIST_ROOT));

// Symbols 257-287 and distance codes 0-31. The entries past the standard's (286, 287; 30, 31)
// have base 0 and no extra bits, as the fixed code assigns them lengths.
constexpr uint16_t length_base[31] = {3,  4,   5,   6,   7,   8,   9,   10, 11, 13, 15,
                                      17, 19,  23,  27,  31,  35,  43,  51, 59, 67, 83,
                                      99, 115, 131, 163, 195, 227, 258, 0,  0};
constexpr uint8_t length_extra[31] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                      3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 0, 0};
constexpr uint16_t dist_base[32] = {
    1,   2,   3,   4,   5,    7,    9,    13,   17,   25,   33,   49,    65,    97,    129, 193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 0,   0};
constexpr uint8_t dist_extra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6, 6,
                                    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 0, 0};
constexpr uint8_t codelen_order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                       11, 4,  12, 3, 13, 2, 14, 1, 15};

uint32_t litlen_leaf(unsigned sym, unsigned bits) {
    if (sym < 256)
        return make_entry(KindLiteral, bits, 0, sym);
    if (sym == 256)
        return make_entry(KindEnd, bits, 0, 0);
    return make_entry(KindLength, bits, length_extra[sym - 257], length_base[sym - 257]);
}
uint32_t dist_leaf(unsigned sym, unsigned bits) {
    return make_entry(KindLength, bits, dist_extra[sym], dist_base[sym]);
}
uint32_t codelen_leaf(unsigned sym, unsigned bits) {
    return make_entry(KindLiteral, bits, 0, sym);
}

// Module storage: the decoder allocates nothing and is not reentrant.
uint32_t dyn_litlen[LITLEN_TABLE_SIZE];
uint32_t dyn_dist[DIST_TABLE_SIZE];
uint32_t codelen_table[1u << CODELEN_ROOT];
uint32_t fixed_litlen[1u << LITLEN_ROOT];
uint32_t fixed_dist[1u << DIST_ROOT];
bool fixed_built;

[[noreturn]] void inflate_fail(int error) {
    exception(error);
}

// The one validity test of the decoder: every malformed or truncated input goes through it.
inline void inflate_check(bool ok, int error) {
    if (__builtin_expect(!ok, 0))
        inflate_fail(error);
}

unsigned reverse_bits(unsigned code, unsigned n) {
    unsigned r = 0;
    for (unsigned i = 0; i < n; i++, code >>= 1)
        r = r << 1 | (code & 1);
    return r;
}

// Builds a canonical Huffman decoding table from code lengths. The lengths must fill the code
// space exactly, unless at most one symbol has a code: then the unused patterns stay invalid.
void build_table(uint32_t *table, size_t capacity, unsigned root, const uint8_t *lens, unsigned n,
                 uint32_t (*leaf)(unsigned sym, unsigned bits)) {
    unsigned count[MAX_CODE_BITS + 1] = {};
    for (unsigned i = 0; i < n; i++)
        count[lens[i]]++;
    unsigned used = n - count[0];
    count[0] = 0;
    int left = 1;
    for (unsigned len = 1; len <= MAX_CODE_BITS; len++) {
        left = (left << 1) - static_cast<int>(count[len]);
        inflate_check(left >= 0, ERR_OTHER); // over-subscribed
    }
    inflate_check(left == 0 || used <= 1, ERR_OTHER); // incomplete

    // Symbols in canonical order: by code length, then by symbol value.
    unsigned offset[MAX_CODE_BITS + 2] = {};
    for (unsigned len = 1; len <= MAX_CODE_BITS; len++)
        offset[len + 1] = offset[len] + count[len];
    uint16_t sorted[MAX_LITLEN_SYMS];
    for (unsigned i = 0; i < n; i++) {
        if (lens[i] != 0)
            sorted[offset[lens[i]]++] = static_cast<uint16_t>(i);
    }

    const unsigned root_size = 1u << root;
    const unsigned root_mask = root_size - 1;
    memset(table, 0, root_size * sizeof(uint32_t));
    size_t next_sub = root_size;
    unsigned code = 0; // canonical code, most significant bit first
    unsigned len = 1;
    for (unsigned k = 0; k < used; k++) {
        unsigned sym = sorted[k];
        while (lens[sym] != len) {
            code <<= 1;
            len++;
        }
        unsigned rev = reverse_bits(code, len);
        code++;
        if (len <= root) {
            for (unsigned i = rev; i < root_size; i += 1u << len)
                table[i] = leaf(sym, len);
        } else {
            uint32_t &head = table[rev & root_mask];
            if (entry_kind(head) != KindSubtable) {
                // A new prefix: size its second-level table to hold every code that shares it,
                // given the codes not yet placed (this one included).
                unsigned sub = len - root;
                int room = 1 << sub;
                while (sub + root < MAX_CODE_BITS) {
                    room -= static_cast<int>(count[sub + root]);
                    if (room <= 0)
                        break;
                    sub++;
                    room <<= 1;
                }
                inflate_check(next_sub + (size_t{1} << sub) <= capacity, ERR_OTHER);
                memset(table + next_sub, 0, (size_t{1} << sub) * sizeof(uint32_t));
                head = make_entry(KindSubtable, root, sub, static_cast<uint32_t>(next_sub));
                next_sub += size_t{1} << sub;
            }
            uint32_t *subtable = table + entry_value(head);
            unsigned sub_size = 1u << entry_extra(head);
            for (unsigned i = rev >> root; i < sub_size; i += 1u << (len - root)) {
                subtable[i] = leaf(sym, len);
            }
        }
        count[len]--;
    }
}

void build_fixed_tables() {
    uint8_t lens[MAX_LITLEN_SYMS];
    memset(lens, 8, 144);
    memset(lens + 144, 9, 112);
    memset(lens + 256, 7, 24);
    memset(lens + 280, 8, 8);
    build_table(fixed_litlen, 1u << LITLEN_ROOT, LITLEN_ROOT, lens, MAX_LITLEN_SYMS, litlen_leaf);
    memset(lens, 5, MAX_DIST_SYMS);
    build_table(fixed_dist, 1u << DIST_ROOT, DIST_ROOT, lens, MAX_DIST_SYMS, dist_leaf);
    fixed_built = true;
}

inline uint64_t load_le64(const uint8_t *p) {
    uint64_t w;
    memcpy(&w, p, sizeof w);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    return w;
}

// Input position and bit buffer. Bits above `cnt` in `buf` are either zero or the true next
// bits of the stream (a word refill loads ahead), so OR-ing a byte in at `cnt` is always right.
// `in` has passed exactly the bytes whose bits have been counted into `cnt`.
struct Bits {
    const uint8_t *in;
    const uint8_t *in_end;
    uint64_t buf;
    unsigned cnt;

    // Makes at least n bits (n <= 32) available, a byte at a time; the input ending first is
    // ERR_BUFFER_OVERFLOW.
    void need(unsigned n) {
        while (cnt < n && in < in_end) {
            buf |= static_cast<uint64_t>(*in++) << cnt;
            cnt += 8;
        }
        inflate_check(cnt >= n, ERR_BUFFER_OVERFLOW);
    }
    // Fills to at least 56 bits; needs 8 readable bytes at `in`.
    void refill_word() {
        buf |= load_le64(in) << cnt;
        in += (63 - cnt) >> 3;
        cnt |= 56;
    }
    uint32_t peek(unsigned n) const {
        return static_cast<uint32_t>(buf & ((uint64_t{1} << n) - 1));
    }
    void drop(unsigned n) {
        buf >>= n;
        cnt -= n;
    }
    uint32_t take(unsigned n) {
        uint32_t v = peek(n);
        drop(n);
        return v;
    }
    // Drops the rest of the current byte and gives back the whole bytes still buffered.
    void align_to_byte() {
        in -= cnt >> 3;
        buf = 0;
        cnt = 0;
    }
};

// Looks up the next symbol; the caller guarantees 15 buffered bits.
inline uint32_t decode_symbol(const Bits &b, const uint32_t *table, unsigned root) {
    uint32_t e = table[b.peek(root)];
    if (entry_kind(e) == KindSubtable) {
        e = table[entry_value(e) + ((b.buf >> root) & ((1u << entry_extra(e)) - 1))];
    }
    inflate_check(entry_bits(e) != 0, ERR_OTHER);
    return e;
}

struct Output {
    uint8_t *start;
    uint8_t *pos;
    uint8_t *end;
};

// Copies len bytes (len fits in the output) from dist bytes back; overlapping copies repeat the
// recent output, and a distance of 0 leaves the bytes as they are. With room, whole words are
// copied, so up to 7 bytes past the match may be overwritten; later output replaces them.
inline void copy_match(Output &o, unsigned len, unsigned dist) {
    uint8_t *dst = o.pos;
    const uint8_t *src = dst - dist;
    uint8_t *stop = dst + len;
    o.pos = stop;
    if (dist >= 8) {
        if (o.end - stop >= 8) {
            for (; dst < stop; dst += 8, src += 8)
                memcpy(dst, src, 8);
            return;
        }
        for (; stop - dst >= 8; dst += 8, src += 8)
            memcpy(dst, src, 8);
    } else if (dist == 1) {
        memset(dst, *src, len);
        return;
    } else if (dist == 0) {
        return;
    }
    while (dst < stop)
        *dst++ = *src++;
}

void stored_block(Bits &b, Output &o) {
    b.align_to_byte();
    inflate_check(b.in_end - b.in >= 4, ERR_OTHER);
    const uint8_t *h = b.in;
    inflate_check(h[0] == static_cast<uint8_t>(~h[2]) && h[1] == static_cast<uint8_t>(~h[3]),
                  ERR_OTHER);
    size_t len = h[0] | static_cast<size_t>(h[1]) << 8;
    b.in += 4;
    inflate_check(static_cast<size_t>(b.in_end - b.in) >= len, ERR_OTHER);
    inflate_check(static_cast<size_t>(o.end - o.pos) >= len, ERR_OTHER);
    if (len != 0)
        memcpy(o.pos, b.in, len); // the output may be empty (NULL)
    b.in += len;
    o.pos += len;
}

void dynamic_tables(Bits &b) {
    b.need(5);
    unsigned hlit = b.take(5) + 257;
    b.need(5);
    unsigned hdist = b.take(5) + 1;
    b.need(4);
    unsigned hclen = b.take(4) + 4;
    uint8_t codelen_lens[19] = {};
    for (unsigned i = 0; i < hclen; i++) {
        b.need(3);
        codelen_lens[codelen_order[i]] = static_cast<uint8_t>(b.take(3));
    }
    build_table(codelen_table, 1u << CODELEN_ROOT, CODELEN_ROOT, codelen_lens, 19, codelen_leaf);

    uint8_t lens[MAX_LITLEN_SYMS + MAX_DIST_SYMS];

    const unsigned total = hlit + hdist;
    unsigned i = 0;
    while (i < total) {
        b.need(MAX_CODE_BITS);
        uint32_t e = decode_symbol(b, codelen_table, CODELEN_ROOT);
        b.drop(entry_bits(e));
        unsigned sym = entry_value(e);
        if (sym < 16) {
            lens[i++] = static_cast<uint8_t>(sym);
            continue;
        }
        uint8_t fill = 0;
        unsigned run;
        if (sym == 16) {
            inflate_check(i > 0, ERR_OTHER);
            fill = lens[i - 1];
            b.need(2);
            run = 3 + b.take(2);
        } else if (sym == 17) {
            b.need(3);
            run = 3 + b.take(3);
        } else {
            b.need(7);
            run = 11 + b.take(7);
        }
        inflate_check(run <= total - i, ERR_OTHER);
        memset(lens + i, fill, run);
        i += run;
    }
    build_table(dyn_dist, DIST_TABLE_SIZE, DIST_ROOT, lens + hlit, hdist, dist_leaf);
    build_table(dyn_litlen, LITLEN_TABLE_SIZE, LITLEN_ROOT, lens, hlit, litlen_leaf);
}

// Decodes one Huffman-coded block up to its end-of-block code. Works on local copies of the
// input and output state: byte stores through the output pointer could alias them otherwise,
// which keeps the compiler from holding the bit buffer in registers.
void huffman_block(Bits &bits, Output &out, const uint32_t *litlen, const uint32_t *dist) {
    Bits b = bits;
    Output o = out;
    for (;;) {
        // Fast loop: a word refill gives 56 bits, enough for a length code with its extra bits
        // and a distance code with its extra bits (15 + 5 + 15 + 13), and the output has room
        // for any match, so neither end needs testing per symbol.
        while (b.in_end - b.in >= 8 && o.end - o.pos >= ptrdiff_t{MAX_MATCH} + 2) {
            b.refill_word();
            uint32_t e = decode_symbol(b, litlen, LITLEN_ROOT);
            if (entry_kind(e) == KindLiteral) {
                // Up to three literals per refill (56 - 2 * 15 bits still hold a third code).
                // A following non-literal is decoded again after the next refill.
                b.drop(entry_bits(e));
                *o.pos++ = static_cast<uint8_t>(entry_value(e));
                e = decode_symbol(b, litlen, LITLEN_ROOT);
                if (entry_kind(e) != KindLiteral)
                    continue;
                b.drop(entry_bits(e));
                *o.pos++ = static_cast<uint8_t>(entry_value(e));
                e = decode_symbol(b, litlen, LITLEN_ROOT);
                if (entry_kind(e) != KindLiteral)
                    continue;
                b.drop(entry_bits(e));
                *o.pos++ = static_cast<uint8_t>(entry_value(e));
                continue;
            }
            b.drop(entry_bits(e));
            if (entry_kind(e) == KindEnd) {
                bits = b;
                out = o;
                return;
            }
            unsigned len = entry_value(e) + b.take(entry_extra(e));
            uint32_t d = decode_symbol(b, dist, DIST_ROOT);
            b.drop(entry_bits(d));
            unsigned distance = entry_value(d) + b.take(entry_extra(d));
            inflate_check(distance <= static_cast<size_t>(o.pos - o.start), ERR_OTHER);
            copy_match(o, len, distance);
        }

        // Careful step near the end of the input or of the output.
        b.need(MAX_CODE_BITS);
        uint32_t e = decode_symbol(b, litlen, LITLEN_ROOT);
        b.drop(entry_bits(e));
        if (entry_kind(e) == KindLiteral) {
            inflate_check(o.pos < o.end, ERR_OTHER);
            *o.pos++ = static_cast<uint8_t>(entry_value(e));
            continue;
        }
        if (entry_kind(e) == KindEnd) {
            bits = b;
            out = o;
            return;
        }
        b.need(entry_extra(e));
        unsigned len = entry_value(e) + b.take(entry_extra(e));
        b.need(MAX_CODE_BITS);
        uint32_t d = decode_symbol(b, dist, DIST_ROOT);
        b.drop(entry_bits(d));
        b.need(entry_extra(d));
        unsigned distance = entry_value(d) + b.take(entry_extra(d));
        inflate_check(distance <= static_cast<size_t>(o.pos - o.start), ERR_OTHER);
        inflate_check(len <= static_cast<size_t>(o.end - o.pos), ERR_OTHER);
        copy_match(o, len, distance);
    }
}

} // namespace

size_t decompress(const uint8_t *input, size_t input_size, uint8_t *output, size_t output_size,
                  size_t *produced) {
    Bits b{input, input + input_size, 0, 0};
    Output o{output, output, output + output_size};
    if (produced != nullptr)
        *produced = 0;
    for (;;) {
        b.need(3);
        unsigned final_block = b.take(1);
        unsigned type = b.take(2);
        if (type == 0) {
            stored_block(b, o);
        } else if (type == 1) {
            if (!fixed_built)
                build_fixed_tables();
            huffman_block(b, o, fixed_litlen, fixed_dist);
        } else {
            inflate_check(type == 2, ERR_OTHER);
            dynamic_tables(b);
            huffman_block(b, o, dyn_litlen, dyn_dist);
        }
        if (produced != nullptr)
            *produced = static_cast<size_t>(o.pos - o.start);
        if (final_block)
            break;
    }
    b.align_to_byte();
    return static_cast<size_t>(b.in - input);
}

uint32_t inflate_adler32(const uint8_t *data, size_t size, uint32_t adler) {
    constexpr uint32_t MOD = 65521;
    // The largest run of bytes whose sums cannot overflow 32 bits before they are reduced.
    constexpr size_t RUN = 5552;
    uint32_t a = adler & 0xFFFF;
    uint32_t b = adler >> 16;
    while (size > 0) {
        size_t n = size < RUN ? size : RUN;
        size -= n;
        for (; n >= 4; n -= 4, data += 4) {
            a += data[0];
            b += a;
            a += data[1];
            b += a;
            a += data[2];
            b += a;
            a += data[3];
            b += a;
        }
        for (; n > 0; n--) {
            a += *data++;
            b += a;
        }
        a %= MOD;
        b %= MOD;
    }
    return b << 16 | a;
}
