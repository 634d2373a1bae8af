// The x86 decoder in two steps: decode_insn walks the prefixes and the opcode maps and fills an
// X86Insn record (the final map row, ModRM, SIB, displacement, immediates, sizes), then
// print_insn writes the AT&T text from that record alone.
#include "machine/x86_64/x86_disasm.h"

#include <array>
#include <cstring>

#include "machine/x86_64/x86_opcode_map.h"

namespace {

// The longest instruction the architecture allows. A longer run of prefixes is undecodable, and
// the prefix scan stops there so that a run of prefixes costs at most this many steps.
constexpr unsigned max_insn_size = 15;

// Legacy prefix bits.
enum : uint16_t {
    // One bit per prefix, so the set found on an instruction fits in X86Insn::prefix and repeating
    // a prefix has no further effect.
    PFX_LOCK = 0x1,
    PFX_REPNE = 0x2,
    PFX_REP = 0x4,
    PFX_CS = 0x8,
    PFX_SS = 0x10,
    PFX_DS = 0x20,
    PFX_ES = 0x40,
    PFX_FS = 0x80,
    PFX_GS = 0x100,
    PFX_DATA = 0x200,
    PFX_ADDR = 0x400,
    PFX_WAIT = 0x800,
};

// Maps each byte value to its prefix bit. Entries left at 0 are not prefixes, and decode_insn
// stops its prefix scan at the first of them.
constexpr std::array<uint16_t, 256> make_prefix_bits() {
    std::array<uint16_t, 256> p{};
    p[0xf0] = PFX_LOCK;
    p[0xf2] = PFX_REPNE;
    p[0xf3] = PFX_REP;
    p[0x2e] = PFX_CS;
    p[0x36] = PFX_SS;
    p[0x3e] = PFX_DS;
    p[0x26] = PFX_ES;
    p[0x64] = PFX_FS;
    p[0x65] = PFX_GS;
    p[0x66] = PFX_DATA;
    p[0x67] = PFX_ADDR;
    p[0x9b] = PFX_WAIT;
    return p;
}
constexpr std::array<uint16_t, 256> prefix_bits = make_prefix_bits();

// The low four bits of a REX byte. The stored byte is 40 to 4F, so a rex of 0 means that there was
// none, and a bare 40 still counts as present.
enum : uint8_t { REX_W = 0x8, REX_R = 0x4, REX_X = 0x2, REX_B = 0x1 };
enum : uint8_t { MODE_16 = 0, MODE_32 = 1, MODE_64 = 2 };

// One decoded instruction. Filled by decode_insn; print_insn only reads it.
struct X86Insn {
    // Points at the caller's bytes and is not copied. A null pointer comes with len 0, so it is
    // never read.
    const uint8_t *code;
    uint64_t len;  // bytes available at code
    uint64_t addr; // address of code[0]
    unsigned pos;  // next byte to read; reads at or past len give 0
    uint8_t mode;
    uint16_t prefix;
    uint8_t rex;
    uint32_t vex; // the VEX prefix byte and its payload, 0 when none
    // Operand, push and address sizes in bytes, fixed after the prefixes are known and before any
    // map row is chosen, since rows can be selected by size.
    uint8_t data_size;
    uint8_t push_size;
    uint8_t addr_size;
    uint8_t opcode; // the last opcode byte (condition codes and opcode registers come from it)
    const X86OpEntry *row;
    uint8_t words; // X86Words of the rows on the way to the final row
    bool has_modrm;
    uint8_t modrm;
    uint8_t sib;
    int32_t disp;
    uint8_t pred;
    uint16_t far_sel;
    uint64_t val[3]; // per operand: immediate, memory offset or branch destination
};

// The position moves on even past the end. Truncated input is therefore noticed once, by the last
// check in decode_insn, and the zeros returned here never reach the text.
uint8_t next_byte(X86Insn &d) {
    uint8_t b = d.pos < d.len ? d.code[d.pos] : 0;
    d.pos++;
    return b;
}

// Lets resolve_row choose by ModRM fields while leaving the byte for get_modrm to consume.
uint8_t peek_byte(const X86Insn &d) {
    return d.pos < d.len ? d.code[d.pos] : 0;
}

// n bytes little-endian (n <= 8).
uint64_t next_le(X86Insn &d, unsigned n) {
    uint64_t v = 0;
    // The first test keeps the subtraction from wrapping when the position is already past the
    // end. If fewer than n bytes remain, the loop below fills with zeros and still advances by n.
    if (d.pos < d.len && d.len - d.pos >= n) {
        for (unsigned i = 0; i < n; i++)
            v |= uint64_t(d.code[d.pos + i]) << (8 * i);
        d.pos += n;
        return v;
    }
    for (unsigned i = 0; i < n; i++)
        v |= uint64_t(next_byte(d)) << (8 * i);
    return v;
}

unsigned modrm_mod(const X86Insn &d) {
    return d.modrm >> 6;
}
unsigned modrm_reg(const X86Insn &d) {
    return (d.modrm >> 3) & 7;
}
unsigned modrm_rm(const X86Insn &d) {
    return d.modrm & 7;
}
bool is_mem(const X86Insn &d) {
    // Without has_modrm an instruction that has no ModRM byte would look like a memory form,
    // because its modrm field is 0.
    return d.has_modrm && modrm_mod(d) != 3;
}

// F8 is 248, and 248 - 256 gives -8.
int32_t sign_extend8(uint8_t b) {
    return b >= 0x80 ? int32_t(b) - 0x100 : int32_t(b);
}

// ModRM, then SIB and displacement as the address size says.
void get_modrm(X86Insn &d) {
    d.has_modrm = true;
    d.modrm = next_byte(d);
    unsigned mod = modrm_mod(d);
    unsigned rm = modrm_rm(d);
    // 16-bit addressing has no SIB byte, and mod 0 with rm 6 stands for a bare 16-bit address.
    if (d.addr_size == 2) {
        if (mod == 1)
            d.disp = sign_extend8(next_byte(d));
        else if (mod == 2 || (mod == 0 && rm == 6))
            d.disp = int32_t(next_le(d, 2));
        return;
    }
    // SIB precedes the displacement in the code, and its base field helps decide below whether
    // there is a displacement at all. In 8B 44 24 08 the ModRM 44 asks for a SIB (24) and one
    // displacement byte (08), printed as 0x8(%rsp).
    if (mod != 3 && rm == 4)
        d.sib = next_byte(d);
    if (mod == 1)
        d.disp = sign_extend8(next_byte(d));
    else if (mod == 2 || (mod == 0 && (rm == 5 || (rm == 4 && (d.sib & 7) == 5))))
        d.disp = int32_t(uint32_t(next_le(d, 4)));
}

// Turns a kind that depends on prefixes into a concrete one. Fixed kinds pass through unchanged,
// and general register kinds are simply their size in bytes, which add_reg relies on.
unsigned kind_size(const X86Insn &d, uint8_t kind) {
    switch (kind) {
    case X86_K_V:
        return d.data_size;
    case X86_K_A:
        return d.addr_size;
    case X86_K_PUSH:
        return d.push_size;
    case X86_K_P:
        return (d.prefix & PFX_DATA) ? X86_K_XMM : X86_K_MM;
    case X86_K_D:
        return (d.rex & REX_W) ? 8 : 4;
    default:
        return kind;
    }
}

bool prefix_present(const X86Insn &d, uint8_t mp) {
    switch (mp) {
    case X86_MP_66:
        return (d.prefix & PFX_DATA) != 0;
    case X86_MP_F2:
        return (d.prefix & PFX_REPNE) != 0;
    case X86_MP_F3:
        return (d.prefix & PFX_REP) != 0;
    default:
        return false;
    }
}

unsigned size_index(unsigned size) {
    return size == 2 ? 0 : size == 4 ? 1 : 2;
}

// Follows selector rows to the final row; NULL when the instruction is undecodable.
const X86OpEntry *resolve_row(X86Insn &d, const X86OpEntry *row, bool *modrm_used) {
    for (;;) {
        // Word permissions add up along the path, so a selector row can grant a prefix word to
        // everything below it.
        d.words |= row->words;
        switch (row->sel) {
        case X86_SEL_NONE:
            // A final row without a name marks an opcode that has no decoding.
            return row->name != nullptr ? row : nullptr;
        case X86_SEL_GROUP:
            *modrm_used = true;
            // The middle three bits of ModRM extend the opcode: for ModRM E0 they are 4.
            row = &row->sub[(peek_byte(d) >> 3) & 7];
            break;
        case X86_SEL_MOD:
            *modrm_used = true;
            // Entry 0 is the memory form, entry 1 the register form.
            row = &row->sub[(peek_byte(d) >> 6) == 3 ? 1 : 0];
            break;
        case X86_SEL_RM:
            *modrm_used = true;
            row = &row->sub[peek_byte(d) & 7];
            break;
        case X86_SEL_PREFIX: {
            unsigned pick = X86_MP_NONE;
            // The row's own order decides when several candidate prefixes are present; with none
            // of them the X86_MP_NONE entry is taken.
            for (uint8_t mp : row->order) {
                if (prefix_present(d, mp)) {
                    pick = mp;
                    break;
                }
            }
            row = &row->sub[pick];
            break;
        }
        case X86_SEL_MODE64:
            row = &row->sub[d.mode == MODE_64 ? 1 : 0];
            break;
        case X86_SEL_DSIZE:
            row = &row->sub[size_index(d.data_size)];
            break;
        case X86_SEL_ASIZE:
            row = &row->sub[size_index(d.addr_size)];
            break;
        case X86_SEL_REXW:
            row = &row->sub[(d.rex & REX_W) ? 1 : 0];
            break;
        case X86_SEL_WAIT:
            row = &row->sub[(d.prefix & PFX_WAIT) ? 1 : 0];
            break;
        case X86_SEL_ESCAPE:
            // Unlike the ModRM selectors this one consumes its byte and replaces d.opcode, so
            // later condition codes and register numbers come from the new byte.
            d.opcode = next_byte(d);
            row = &row->sub[d.opcode];
            break;
        default:
            return nullptr;
        }
    }
}

// A branch displacement of n bytes, sign-extended, added to the address of the next byte in
// 64-bit arithmetic.
uint64_t branch_dest(X86Insn &d, unsigned n) {
    // The displacement must be read before d.pos is used, and no further bytes may follow it, so
    // that the sum starts from the next instruction. EB FE at 0x1000 gives 0x1000 + 2 - 2 =
    // 0x1000.
    uint64_t raw = next_le(d, n);
    int64_t disp = n == 1 ? int8_t(raw) : n == 2 ? int16_t(raw) : int32_t(uint32_t(raw));
    return d.addr + d.pos + uint64_t(disp);
}

// Reads the bytes of one operand that follow ModRM (immediates, offsets, displacements).
void read_operand(X86Insn &d, unsigned i) {
    // Called in argument order, so two operands with bytes of their own take them in the order the
    // row lists them.
    const X86Arg &a = d.row->args[i];
    switch (a.cls) {
    case X86_A_IB:
    case X86_A_IBS:
    case X86_A_AAM:
        d.val[i] = next_byte(d);
        break;
    case X86_A_I16:
        d.val[i] = next_le(d, 2);
        break;
    case X86_A_I32:
        d.val[i] = next_le(d, 4);
        break;
    case X86_A_IZ:
    case X86_A_IZU:
        // An 8-byte data size still carries only four bytes here; print_operand extends them.
        // X86_A_IMOV below is the class that reads a full eight.
        d.val[i] = next_le(d, d.data_size == 2 ? 2 : 4);
        break;
    case X86_A_IMOV:
        d.val[i] = next_le(d, d.data_size);
        break;
    case X86_A_J8:
        d.val[i] = branch_dest(d, 1);
        break;
    case X86_A_J32:
        d.val[i] = branch_dest(d, d.addr_size == 2 ? 2 : 4);
        break;
    case X86_A_J32F:
        d.val[i] = branch_dest(d, 4);
        break;
    case X86_A_MOFFS:
        d.val[i] = next_le(d, d.addr_size);
        break;
    case X86_A_FAR:
        // The offset comes first in the code and the selector after it; the text shows them the
        // other way round.
        d.val[i] = next_le(d, d.addr_size == 2 ? 2 : 4);
        d.far_sel = uint16_t(next_le(d, 2));
        break;
    default:
        break;
    }
}

// Covers rows reached without a ModRM selector, where only the operand classes tell that the byte
// exists.
bool needs_modrm(const X86OpEntry *row) {
    for (const X86Arg &a : row->args)
        if (a.cls == X86_A_G || a.cls == X86_A_E || a.cls == X86_A_STI)
            return true;
    return false;
}

// Fills d; false when the bytes do not decode (the fallback directive applies).
bool decode_insn(X86Insn &d) {
    while (d.pos < d.len && d.pos < max_insn_size) {
        uint16_t bit = prefix_bits[d.code[d.pos]];
        if (bit == 0)
            break;
        d.prefix |= bit;
        d.pos++;
    }
    // A REX prefix counts only directly before the opcode, hence this look after the legacy
    // prefixes. In the other modes 40 to 4F are ordinary opcodes.
    if (d.mode == MODE_64 && d.pos < d.len) {
        uint8_t b = d.code[d.pos];
        // Counts the bytes after b, so the payload reads below stay inside the buffer.
        uint64_t left = d.len - d.pos - 1;
        if (b == 0xc5 && left >= 1) {
            d.vex = uint32_t(b) << 8 | d.code[d.pos + 1];
            d.pos += 2;
        } else if (b == 0xc4 && left >= 2) {
            d.vex = uint32_t(b) << 16 | uint32_t(d.code[d.pos + 1]) << 8 | d.code[d.pos + 2];
            d.pos += 3;
        } else if ((b & 0xf0) == 0x40) {
            d.rex = b;
            d.pos++;
        }
    }
    // No map row reads a VEX payload: decoding the byte after it through the one-byte map would
    // name another instruction, so a VEX-encoded instruction is undecodable (as EVEX 62 is).
    if (d.vex != 0)
        return false;

    bool p66 = (d.prefix & PFX_DATA) != 0;
    bool p67 = (d.prefix & PFX_ADDR) != 0;
    switch (d.mode) {
    // The size prefixes switch to the other size of the mode: 66 gives 4-byte data here and 2-byte
    // data in 32-bit mode.
    case MODE_16:
        d.data_size = d.push_size = p66 ? 4 : 2;
        d.addr_size = p67 ? 4 : 2;
        break;
    case MODE_32:
        d.data_size = d.push_size = p66 ? 2 : 4;
        d.addr_size = p67 ? 2 : 4;
        break;
    default:
        // REX.W takes precedence over a 66 prefix. Without it the data size defaults to 4 while
        // pushes default to 8, which is why the two are kept apart.
        if (d.rex & REX_W) {
            d.data_size = d.push_size = 8;
        } else {
            d.data_size = p66 ? 2 : 4;
            d.push_size = p66 ? 4 : 8;
        }
        d.addr_size = p67 ? 4 : 8;
        break;
    }

    // Only prefixes, or nothing at all.
    if (d.pos >= d.len)
        return false;
    d.opcode = next_byte(d);
    // In 64-bit mode a byte 40-4F here is a second REX prefix, not inc or dec: like any prefix
    // byte after REX it has no row.
    if (d.mode == MODE_64 && (d.opcode & 0xf0) == 0x40)
        return false;
    const X86OpEntry *row = &x86_map_onebyte[d.opcode];
    if (d.opcode == 0x0f) {
        if (d.pos >= d.len)
            return false;
        d.opcode = next_byte(d);
        row = &x86_map_0f[d.opcode];
    }
    bool modrm_used = false;
    d.row = resolve_row(d, row, &modrm_used);
    if (d.row == nullptr)
        return false;
    // A row may be reached through a ModRM selector and also have ModRM operands; the byte is
    // consumed once either way, and before any immediate.
    if (modrm_used || needs_modrm(d.row))
        get_modrm(d);
    // The predicate byte follows the displacement. The limit of 32 is the length of
    // cmp_predicates.
    if (d.row->pred) {
        d.pred = next_byte(d);
        if (d.pred >= 32)
            return false;
    }
    for (unsigned i = 0; i < 3 && d.row->args[i].cls != X86_A_NONE; i++)
        read_operand(d, i);
    // Rejects instructions that ran past the input as well as those longer than 15 bytes,
    // including cases where prefixes used up the room.
    return d.pos <= d.len && d.pos <= max_insn_size;
}

// --- Text

struct Text {
    char buf[128];
    unsigned pos;
};

bool starts_with(const Text &t, const char *s, unsigned n) {
    return t.pos >= n && memcmp(t.buf, s, n) == 0;
}

// One character; at most 127 are kept. A blank that ends a text of at most 7 characters pads it
// to column 8, unless the text begins with a rep or bnd prefix word.
void add_char(Text &t, char c) {
    // Text beyond this is dropped silently, which leaves buf[127] free for the terminating zero.
    if (t.pos >= 127)
        return;
    t.buf[t.pos++] = c;
    if (c != ' ' || t.pos > 7)
        return;
    if (starts_with(t, "bnd ", 4) || starts_with(t, "rep ", 4) || starts_with(t, "repz ", 5) ||
        starts_with(t, "repnz ", 6))
        return;
    // Lines up the operands: "push " is 5 characters and grows to 8, so its operand starts at
    // column 8.
    while (t.pos < 8)
        t.buf[t.pos++] = ' ';
}

void add_str(Text &t, const char *s) {
    while (*s != 0)
        add_char(t, *s++);
}

constexpr char hex_digits[] = "0123456789abcdef";

// Digits come out lowest first and are then written in reverse. The do loop makes 0 print as "0",
// and 16 digits are enough for 64 bits.
void add_hex(Text &t, uint64_t v) {
    char tmp[16];
    unsigned n = 0;
    do {
        tmp[n++] = hex_digits[v & 15];
        v >>= 4;
    } while (v != 0);
    while (n > 0)
        add_char(t, tmp[--n]);
}

void add_0x_hex(Text &t, uint64_t v) {
    add_str(t, "0x");
    add_hex(t, v);
}

void add_0x_hex_signed(Text &t, int64_t v) {
    if (v < 0) {
        add_str(t, "-0x");
        // Negating as unsigned also works for the smallest int64_t, whose magnitude does not fit
        // in the signed type.
        add_hex(t, uint64_t(0) - uint64_t(v));
    } else {
        add_0x_hex(t, uint64_t(v));
    }
}

void add_dec(Text &t, unsigned v) {
    char tmp[12];
    unsigned n = 0;
    do {
        tmp[n++] = char('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0)
        add_char(t, tmp[--n]);
}

// Keeps the leading zero that add_hex would drop.
void add_byte_digits(Text &t, uint8_t b) {
    add_char(t, hex_digits[b >> 4]);
    add_char(t, hex_digits[b & 15]);
}

void add_ff(Text &t, unsigned count) {
    for (unsigned i = 0; i < count; i++)
        add_str(t, "ff");
}

// Indexed by the low four bits of the opcode: 75 gives entry 5, "ne".
constexpr const char *condition_codes[16] = {"o", "no", "b", "ae", "e", "ne", "be", "a",
                                             "s", "ns", "p", "np", "l", "ge", "le", "g"};
constexpr const char *cmp_predicates[32] = {
    "eq",    "lt",     "le",     "unord",    "neq",    "nlt",    "nle",    "ord",
    "eq_uq", "nge",    "ngt",    "false",    "neq_oq", "ge",     "gt",     "true",
    "eq_os", "lt_oq",  "le_oq",  "unord_s",  "neq_us", "nlt_uq", "nle_uq", "ord_s",
    "eq_us", "nge_uq", "ngt_uq", "false_os", "neq_os", "ge_oq",  "gt_oq",  "true_us"};
constexpr const char *reg16_names[8] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
constexpr const char *reg8_names[8] = {"al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"};
// Replaces the names ah to bh for numbers 4 to 7 when there is a REX prefix, so it is indexed by
// number minus 4.
constexpr const char *reg8_rex_names[4] = {"spl", "bpl", "sil", "dil"};
constexpr const char *seg_names[8] = {"es", "cs", "ss", "ds", "fs", "gs", "s6", "s7"};
constexpr const char *mem16_names[8] = {"bx+si", "bx+di", "bp+si", "bp+di", "si", "di", "bp", "bx"};

// n is the 3-bit field plus 8 when the matching REX bit is set. Segment, st and mm registers have
// only eight names, so the extra bit is masked off for them.
void add_reg(Text &t, const X86Insn &d, unsigned n, unsigned kind) {
    add_char(t, '%');
    if (kind == X86_K_SEG) {
        add_str(t, seg_names[n & 7]);
        return;
    }
    // Register files named by a word and a number.
    const char *file = nullptr;
    unsigned number = n;
    switch (kind) {
    case X86_K_ST:
        file = "st";
        number = n & 7;
        break;
    case X86_K_MM:
        file = "mm";
        number = n & 7;
        break;
    case X86_K_XMM:
        file = "xmm";
        break;
    case X86_K_YMM:
        file = "ymm";
        break;
    case X86_K_CR:
        file = "cr";
        break;
    case X86_K_DR:
        file = "dr";
        break;
    default:
        break;
    }
    if (file != nullptr) {
        add_str(t, file);
        add_dec(t, number);
        return;
    }
    // Extended registers show their size as a suffix, and the 8-byte form has none: 9 with kind 4
    // is %r9d, with kind 8 %r9.
    if (n > 7) {
        add_char(t, 'r');
        add_dec(t, n);
        if (kind == 1)
            add_char(t, 'b');
        else if (kind == 2)
            add_char(t, 'w');
        else if (kind == 4)
            add_char(t, 'd');
        return;
    }
    if (kind == 1) {
        // Any REX prefix, even one with no bits set, turns ah, ch, dh and bh into spl, bpl, sil
        // and dil.
        add_str(t, d.rex != 0 && n >= 4 ? reg8_rex_names[n - 4] : reg8_names[n]);
        return;
    }
    // The wider names are the 16-bit ones with a letter in front: ax, eax, rax.
    if (kind == 4)
        add_char(t, 'e');
    else if (kind == 8)
        add_char(t, 'r');
    add_str(t, reg16_names[n]);
}

// The value to add to a 3-bit register field, turning 0-7 into 8-15.
unsigned rex_bit(const X86Insn &d, uint8_t bit) {
    return (d.rex & bit) ? 8 : 0;
}

// Segment override prefixes in the order they are written.
constexpr struct {
    // The order matters twice: add_seg_overrides writes every override present in this order, and
    // string_source_segment takes the first.
    uint16_t bit;
    const char *text;
} seg_overrides[] = {{PFX_CS, "%cs:"}, {PFX_SS, "%ss:"}, {PFX_DS, "%ds:"},
                     {PFX_ES, "%es:"}, {PFX_FS, "%fs:"}, {PFX_GS, "%gs:"}};
constexpr uint16_t PFX_SEGMENTS = PFX_CS | PFX_SS | PFX_DS | PFX_ES | PFX_FS | PFX_GS;

void add_seg_overrides(Text &t, const X86Insn &d) {
    if ((d.prefix & PFX_SEGMENTS) == 0)
        return;
    for (const auto &o : seg_overrides)
        if (d.prefix & o.bit)
            add_str(t, o.text);
}

// The r/m operand: a register of the kind for mod 3, else the memory operand.
void add_modrm_mem(Text &t, const X86Insn &d, unsigned kind) {
    unsigned mod = modrm_mod(d);
    unsigned rm = modrm_rm(d);
    if (mod == 3) {
        add_reg(t, d, rm + rex_bit(d, REX_B), kind);
        return;
    }
    // Overrides go in front of the displacement, and a register operand returns above without
    // them.
    add_seg_overrides(t, d);
    if (mod == 1 || mod == 2)
        add_0x_hex_signed(t, d.disp);
    if (d.addr_size == 2) {
        if (mod == 0 && rm == 6) {
            // Here the displacement is the whole address, so it is written unsigned.
            add_0x_hex(t, uint32_t(d.disp));
            return;
        }
        add_char(t, '(');
        add_str(t, mem16_names[rm]);
        add_char(t, ')');
        return;
    }
    // The one mod 0 form without a register. In 64-bit mode it is relative to the next
    // instruction, so 8B 05 10 00 00 00 shows 0x10(%rip); in 32-bit mode it is an absolute
    // address.
    if (mod == 0 && rm == 5) {
        add_0x_hex_signed(t, d.disp);
        if (d.mode == MODE_64)
            add_str(t, d.addr_size == 8 ? "(%rip)" : "(%eip)");
        return;
    }
    // Tests the field without REX.B, because r12 as a base needs a SIB byte just as rsp does.
    if (rm == 4) {
        unsigned base_field = d.sib & 7;
        unsigned index_field = (d.sib >> 3) & 7;
        // Base field 5 with mod 0 means a 32-bit displacement in place of a base, the same
        // condition under which get_modrm read one.
        bool no_base = base_field == 5 && mod == 0;
        // Index field 4 means no index, unless REX.X turns it into r12.
        bool has_index = index_field != 4 || (d.rex & REX_X) != 0;
        if (no_base) {
            if (!has_index) {
                // With neither base nor index the operand is an absolute address, sign-extended
                // for 64-bit addressing: F0 FF FF FF shows 0xfffffffffffffff0, but 0xfffffff0 with
                // 4-byte addresses.
                if (d.addr_size == 8)
                    add_0x_hex(t, uint64_t(int64_t(d.disp)));
                else
                    add_0x_hex(t, uint32_t(d.disp));
            } else {
                add_0x_hex_signed(t, d.disp);
            }
        } else {
            add_char(t, '(');
            add_reg(t, d, base_field + rex_bit(d, REX_B), d.addr_size);
        }
        if (has_index) {
            // Without a base the parenthesis is not open yet; the result looks like 0x10(,%rax,4).
            if (no_base)
                add_char(t, '(');
            add_char(t, ',');
            add_reg(t, d, index_field + rex_bit(d, REX_X), d.addr_size);
            add_char(t, ',');
            // The top two SIB bits choose the scale. SIB 88 is scale 4, index 1 and base 0, giving
            // (%rax,%rcx,4).
            add_char(t, "1248"[d.sib >> 6]);
        }
        if (!no_base || has_index)
            add_char(t, ')');
        return;
    }
    add_char(t, '(');
    add_reg(t, d, rm + rex_bit(d, REX_B), d.addr_size);
    add_char(t, ')');
}

// A byte sign-extended to n bytes: "ff" n - 1 times before its two digits when negative.
void add_imm8(Text &t, uint8_t b, unsigned n) {
    add_str(t, "$0x");
    // F8 extended to 8 bytes is seven times "ff" and then "f8"; with n = 1 it stays $0xf8.
    if ((b & 0x80) && n > 1) {
        add_ff(t, n - 1);
        add_byte_digits(t, b);
    } else {
        add_hex(t, b);
    }
}

// Four bytes sign-extended to n bytes.
void add_imm32s(Text &t, uint32_t v, unsigned n) {
    add_str(t, "$0x");
    // A value with the top bit set always fills eight digits, so the "ff" pairs in front give
    // exactly n bytes.
    if ((v & 0x80000000u) && n > 4) {
        add_ff(t, n - 4);
    }
    add_hex(t, v);
}

// Starts with null slots, so branch targets are bare numbers until disasm_x86_set_symbol_lookup
// fills it in.
DisasmSymbolLookup symbol_lookup;

// A branch destination: bare hex, then " <name>" or " <name+0x..>" when a symbol holds it.
void add_addr(Text &t, uint64_t dest, const DisassemblerParams *params) {
    add_hex(t, dest);
    if (params == nullptr || params->ctx == nullptr ||
        symbol_lookup.find_symbol_by_addr == nullptr || symbol_lookup.get_symbol_name == nullptr ||
        symbol_lookup.get_symbol_address == nullptr)
        return;
    Symbol *sym = nullptr;
    char *name = nullptr;
    uint64_t sym_addr = 0;
    // The order matters: sym is used only after the lookup succeeded. Any failure, or a symbol
    // that starts above the target, leaves just the number.
    if (symbol_lookup.find_symbol_by_addr(params->ctx, -1, dest, &sym) < 0 ||
        symbol_lookup.get_symbol_name(sym, &name) < 0 || name == nullptr ||
        symbol_lookup.get_symbol_address(sym, &sym_addr) < 0 || sym_addr > dest)
        return;
    add_str(t, " <");
    add_str(t, name);
    // At the symbol's own address the offset is left out: 0x1010 in a symbol at 0x1000 gives "1010
    // <name+0x10>", and 0x1000 gives "1000 <name>".
    if (dest > sym_addr) {
        add_str(t, "+0x");
        add_hex(t, dest - sym_addr);
    }
    add_char(t, '>');
}

// The source segment of movs, cmps and lods: the first override present, else DS.
const char *string_source_segment(const X86Insn &d) {
    for (const auto &o : seg_overrides)
        if (d.prefix & o.bit)
            return o.text;
    return "%ds:";
}

void print_operand(Text &t, const X86Insn &d, unsigned i, const DisassemblerParams *params) {
    const X86Arg &a = d.row->args[i];
    unsigned kind = kind_size(d, a.kind);
    switch (a.cls) {
    case X86_A_G:
        add_reg(t, d, modrm_reg(d) + rex_bit(d, REX_R), kind);
        break;
    case X86_A_E:
        add_modrm_mem(t, d, kind);
        break;
    case X86_A_R:
        // The register number is in the low bits of the opcode: 41 50 gives 0 + 8, hence %r8.
        add_reg(t, d, (d.opcode & 7) + rex_bit(d, REX_B), kind);
        break;
    case X86_A_R_NOB:
        add_reg(t, d, d.opcode & 7, kind);
        break;
    case X86_A_ACC:
        add_reg(t, d, 0, kind);
        break;
    case X86_A_CL:
        add_str(t, "%cl");
        break;
    case X86_A_IB:
    case X86_A_I16:
    case X86_A_I32:
    case X86_A_IZU:
    case X86_A_IMOV:
        add_str(t, "$0x");
        add_hex(t, d.val[i]);
        break;
    case X86_A_IBS:
        // kind is the width to extend to, so the text shows the value the instruction works with.
        add_imm8(t, uint8_t(d.val[i]), kind);
        break;
    case X86_A_IZ:
        // With 2-byte data the immediate already has its full width and needs no extension.
        if (d.data_size == 2) {
            add_str(t, "$0x");
            add_hex(t, d.val[i]);
        } else {
            add_imm32s(t, uint32_t(d.val[i]), d.data_size);
        }
        break;
    case X86_A_J8:
    case X86_A_J32:
    case X86_A_J32F:
        add_addr(t, d.val[i], params);
        break;
    case X86_A_MOFFS:
        add_seg_overrides(t, d);
        add_0x_hex(t, d.val[i]);
        break;
    case X86_A_FAR:
        add_str(t, "$0x");
        add_hex(t, d.far_sel);
        add_str(t, ":$0x");
        add_hex(t, d.val[i]);
        break;
    case X86_A_STR_SRC:
        add_str(t, string_source_segment(d));
        add_char(t, '(');
        add_reg(t, d, 6, d.addr_size);
        add_char(t, ')');
        break;
    case X86_A_STR_DST:
        // The destination of string instructions is always in ES, so overrides are not consulted
        // as they are for the source.
        add_str(t, "%es:(");
        add_reg(t, d, 7, d.addr_size);
        add_char(t, ')');
        break;
    case X86_A_STI:
        add_str(t, "st(");
        add_char(t, char('0' + modrm_rm(d)));
        add_char(t, ')');
        break;
    case X86_A_AAM:
        // 0a is the usual decimal base of these instructions and is left unsaid; another base is
        // written out.
        if (d.val[i] != 0x0a) {
            add_str(t, " 0x");
            add_hex(t, d.val[i]);
        }
        break;
    default:
        break;
    }
}

void add_size_suffix(Text &t, unsigned size) {
    switch (size) {
    case 1:
        add_char(t, 'b');
        break;
    case 2:
        add_char(t, 'w');
        break;
    case 4:
        add_char(t, 'l');
        break;
    case 8:
        add_char(t, 'q');
        break;
    default:
        break;
    }
}

// A result of 0 makes add_size_suffix write nothing.
unsigned rule_size(const X86Insn &d, uint8_t rule) {
    switch (rule) {
    case X86_SZ_1:
        return 1;
    case X86_SZ_DATA:
        return d.data_size;
    case X86_SZ_ADDR8:
        return d.addr_size == 8 ? 8 : 0;
    default:
        return 0;
    }
}

void print_insn(Text &t, const X86Insn &d, const DisassemblerParams *params) {
    const X86OpEntry *row = d.row;
    if (d.prefix & PFX_LOCK)
        add_str(t, "lock ");
    // The prefix words appear only where the rows allow them, since the same F2 and F3 bytes can
    // also select a different instruction through X86_SEL_PREFIX.
    if (d.words & (X86_W_REP | X86_W_REPZ)) {
        if (d.prefix & PFX_REPNE)
            add_str(t, "repnz ");
        if (d.prefix & PFX_REP)
            add_str(t, (d.words & X86_W_REP) ? "rep " : "repz ");
    }
    if ((d.words & X86_W_BND) && (d.prefix & PFX_REPNE))
        add_str(t, "bnd ");
    if ((d.words & X86_W_NOTRACK) && (d.prefix & PFX_DS))
        add_str(t, "notrack ");
    switch (row->form) {
    case X86_FORM_CMD:
    case X86_FORM_CMD_ALL:
        add_str(t, row->name);
        // A register operand shows its size by its name, so plain X86_FORM_CMD rows get a suffix
        // only with a memory operand.
        if (row->form == X86_FORM_CMD_ALL || is_mem(d))
            add_size_suffix(t, rule_size(d, row->size));
        // This blank triggers the padding in add_char that puts the operands at column 8.
        add_char(t, ' ');
        break;
    case X86_FORM_CC:
        add_str(t, row->name);
        add_str(t, condition_codes[d.opcode & 15]);
        add_char(t, ' ');
        break;
    case X86_FORM_CMP_PRED:
        add_str(t, "cmp");
        add_str(t, cmp_predicates[d.pred & 31]);
        add_str(t, row->name);
        add_char(t, ' ');
        break;
    default:
        // Written as it stands: these rows get no suffix and no blank after the name.
        add_str(t, row->name);
        break;
    }
    for (unsigned i = 0; i < 3 && row->args[i].cls != X86_A_NONE; i++) {
        if (i > 0)
            add_char(t, ',');
        print_operand(t, d, i, params);
    }
}

// One buffer and one result serve every call in all three modes. A returned pointer holds its
// contents only until the next call, and calls must not overlap.
Text text;
DisassemblyResult result;

DisassemblyResult *disassemble_x86(const uint8_t *code, uint64_t addr, uint64_t size, uint8_t mode,
                                   const DisassemblerParams *params) {
    // The zero initialisation is needed: decoding ORs into prefix and words, and treats zero rex,
    // vex and has_modrm as absent.
    X86Insn d{};
    d.code = code;
    d.len = code != nullptr ? size : 0;
    d.addr = addr;
    d.mode = mode;
    text.pos = 0;
    if (decode_insn(d)) {
        print_insn(text, d, params);
        // A row that produces no text falls through to the directive, so the caller never gets an
        // empty string.
        if (text.pos > 0) {
            text.buf[text.pos] = 0;
            result.text = text.buf;
            result.size = d.pos;
            return &result;
        }
    }
    // The directive is formatted as it stands, outside the padding rule.
    uint8_t first = d.len > 0 ? code[0] : 0;
    memcpy(text.buf, ".byte 0x", 8);
    text.buf[8] = hex_digits[first >> 4];
    text.buf[9] = hex_digits[first & 15];
    text.buf[10] = 0;
    result.text = text.buf;
    // One byte even when there was no input (the text is then .byte 0x00), so a caller stepping by
    // size always moves forward and tries again at the next byte.
    result.size = 1;
    return &result;
}

} // namespace

DisassemblyResult *disassemble_x86_16(const uint8_t *code, uint64_t addr, uint64_t size,
                                      const DisassemblerParams *params) {
    return disassemble_x86(code, addr, size, MODE_16, params);
}

DisassemblyResult *disassemble_x86_32(const uint8_t *code, uint64_t addr, uint64_t size,
                                      const DisassemblerParams *params) {
    return disassemble_x86(code, addr, size, MODE_32, params);
}

DisassemblyResult *disassemble_x86_64(const uint8_t *code, uint64_t addr, uint64_t size,
                                      const DisassemblerParams *params) {
    return disassemble_x86(code, addr, size, MODE_64, params);
}

void disasm_x86_set_symbol_lookup(const DisasmSymbolLookup *lookup) {
    // The table is copied, so the caller need not keep it; null clears all slots and turns symbol
    // names off.
    symbol_lookup = lookup != nullptr ? *lookup : DisasmSymbolLookup{};
}
