// The opcode maps of the x86 decoder as data: one row per opcode byte, with selector rows that
// choose among sub-rows by a field of the instruction (ModRM reg, mod or rm, a mandatory prefix,
// the mode, the operand or address size, REX.W, the wait prefix, or a further opcode byte). A
// final row names the mnemonic form and up to three operands in output order. Only the decoder
// (x86_disasm.cpp) reads these tables.
#pragma once

#include <cstdint>

// How a row chooses its sub-row; X86_SEL_NONE marks a final row.
enum X86Select : uint8_t {
    X86_SEL_NONE,
    X86_SEL_GROUP,  // sub[ModRM.reg]
    X86_SEL_MOD,    // sub[0] memory form, sub[1] register form (mod 3)
    X86_SEL_RM,     // sub[ModRM.rm]
    X86_SEL_PREFIX, // sub[] = {none, 66, F2, F3}; the first of order[] present wins, else none
    X86_SEL_MODE64, // sub[0] 16- and 32-bit mode, sub[1] 64-bit mode
    X86_SEL_DSIZE,  // sub[] by data_size 2, 4, 8
    X86_SEL_ASIZE,  // sub[] by addr_size 2, 4, 8
    X86_SEL_REXW,   // sub[0] without REX.W, sub[1] with
    X86_SEL_WAIT,   // sub[0] without the 9B prefix, sub[1] with
    X86_SEL_ESCAPE, // sub[next opcode byte], which the instruction takes
};

// Mandatory-prefix indexes of X86_SEL_PREFIX, also the values of order[].
enum X86MandatoryPrefix : uint8_t { X86_MP_NONE, X86_MP_66, X86_MP_F2, X86_MP_F3 };

// How the mnemonic is written.
enum X86Form : uint8_t {
    X86_FORM_TEXT,     // name as it stands (a trailing blank included when it has one)
    X86_FORM_CMD,      // name, the size suffix of the size rule when E is memory, a blank
    X86_FORM_CMD_ALL,  // name, the size suffix of the size rule always, a blank
    X86_FORM_CC,       // name, the condition code of the opcode's low four bits, a blank
    X86_FORM_CMP_PRED, // "cmp", the predicate of the immediate byte, name, a blank
};

// The size that X86_FORM_CMD and X86_FORM_CMD_ALL give the suffix.
enum X86SizeRule : uint8_t {
    X86_SZ_NONE,  // no suffix
    X86_SZ_1,     // "b"
    X86_SZ_DATA,  // data_size
    X86_SZ_ADDR8, // "q" when addr_size is 8, else none
};

// Prefix words written before the mnemonic.
enum X86Words : uint8_t {
    X86_W_REP = 0x1,     // "repnz " with F2, then "rep " with F3
    X86_W_REPZ = 0x2,    // "repnz " with F2, then "repz " with F3
    X86_W_BND = 0x4,     // "bnd " with F2
    X86_W_NOTRACK = 0x8, // "notrack " with the DS prefix
};

// Operand classes.
enum X86ArgClass : uint8_t {
    X86_A_NONE,
    X86_A_G,     // ModRM.reg + 8*REX.R, of the kind
    X86_A_E,     // ModRM r/m: register of the kind for mod 3, else a memory operand
    X86_A_R,     // opcode low three bits + 8*REX.B, of the kind
    X86_A_R_NOB, // opcode low three bits (REX.B not applied), of the kind
    X86_A_ACC,   // register 0 of the kind
    X86_A_CL,    // "%cl"
    X86_A_IB,    // a byte, "$0x" and its digits, unextended
    X86_A_IBS,   // a byte sign-extended to the kind's size
    X86_A_I16,
    X86_A_I32,
    X86_A_IZ,   // I16 for data_size 2, else 4 bytes sign-extended to data_size
    X86_A_IZU,  // I16 for data_size 2, else I32
    X86_A_IMOV, // I16, I32 or I64 for data_size 2, 4, 8
    X86_A_J8,   // 8-bit branch displacement
    X86_A_J32,  // branch displacement of 2 bytes at addr_size 2, else 4
    X86_A_J32F, // branch displacement of 4 bytes in every mode
    X86_A_MOFFS,
    X86_A_FAR,     // offset (2 or 4 bytes by addr_size) then selector, written "$0xsel:$0xoff"
    X86_A_STR_SRC, // "%<seg>s:(%si)" at the address size
    X86_A_STR_DST, // "%es:(%di)" at the address size
    X86_A_STI,     // x87 "st(" rm ")"
    X86_A_AAM,     // " 0x" and the byte unless it is 0x0a
};

// Operand kinds: the register kinds of the register namer, and sizes that depend on the
// instruction.
enum X86Kind : uint8_t {
    X86_K_0 = 0, // bare two-letter names
    X86_K_B = 1,
    X86_K_2 = 2,
    X86_K_4 = 4,
    X86_K_8 = 8,
    X86_K_ST = 10,
    X86_K_MM = 11,
    X86_K_XMM = 12,
    X86_K_YMM = 13,
    X86_K_SEG = 14,
    X86_K_CR = 15,
    X86_K_DR = 16,
    X86_K_V = 20,    // data_size
    X86_K_A = 21,    // addr_size
    X86_K_P = 22,    // XMM with the 66 prefix, else MMX
    X86_K_D = 23,    // 8 with REX.W, else 4
    X86_K_PUSH = 24, // push_size
};

struct X86Arg {
    uint8_t cls;  // X86ArgClass
    uint8_t kind; // X86Kind
};

struct X86OpEntry {
    const char *name; // NULL with X86_SEL_NONE: undecodable
    uint8_t sel;      // X86Select
    uint8_t form;     // X86Form
    uint8_t size;     // X86SizeRule
    uint8_t words;    // X86Words
    uint8_t pred;     // nonzero: an immediate predicate byte follows ModRM (X86_FORM_CMP_PRED)
    X86Arg args[3];
    const X86OpEntry *sub;
    uint8_t order[3]; // X86_SEL_PREFIX: prefixes in order of precedence (X86_MP_NONE ends)
};

// The one-byte map (with the x87 rows) and the two-byte map after 0F (with the three-byte map
// 0F 38 behind its row 38), 256 rows each. Row 0F of the one-byte map is undecodable: the decoder
// goes to the two-byte map itself. A row reached through a ModRM selector (group, mod, rm) takes
// the ModRM byte even when it has no G or E operand. Prefix words of every row on the way to the
// final row apply.
extern const X86OpEntry *const x86_map_onebyte;
extern const X86OpEntry *const x86_map_0f;

// Row builders for the map files.
namespace x86_rows {
constexpr X86Arg G(uint8_t kind) {
    return {X86_A_G, kind};
}
constexpr X86Arg E(uint8_t kind) {
    return {X86_A_E, kind};
}
constexpr X86Arg R(uint8_t kind) {
    return {X86_A_R, kind};
}
constexpr X86Arg ACC(uint8_t kind) {
    return {X86_A_ACC, kind};
}
constexpr X86Arg IBS(uint8_t kind) {
    return {X86_A_IBS, kind};
}
constexpr X86Arg A(uint8_t cls) {
    return {cls, 0};
}

constexpr X86OpEntry op(const char *name, X86Arg a = {}, X86Arg b = {}, X86Arg c = {}) {
    return {name, X86_SEL_NONE, X86_FORM_TEXT, X86_SZ_NONE, 0, 0, {a, b, c}, nullptr, {}};
}
// S forms: the size suffix only with a memory operand (cmd) or always (cmd_all).
constexpr X86OpEntry cmd(const char *name, uint8_t size, X86Arg a = {}, X86Arg b = {},
                         X86Arg c = {}) {
    return {name, X86_SEL_NONE, X86_FORM_CMD, size, 0, 0, {a, b, c}, nullptr, {}};
}
constexpr X86OpEntry cmd_all(const char *name, uint8_t size, X86Arg a = {}, X86Arg b = {}) {
    return {name, X86_SEL_NONE, X86_FORM_CMD_ALL, size, 0, 0, {a, b, {}}, nullptr, {}};
}
constexpr X86OpEntry cc(const char *name, X86Arg a = {}, X86Arg b = {}) {
    return {name, X86_SEL_NONE, X86_FORM_CC, X86_SZ_NONE, 0, 0, {a, b, {}}, nullptr, {}};
}
constexpr X86OpEntry words(uint8_t w, X86OpEntry e) {
    e.words = w;
    return e;
}
constexpr X86OpEntry pick(uint8_t sel, const X86OpEntry *sub) {
    return {nullptr, sel, X86_FORM_TEXT, X86_SZ_NONE, 0, 0, {}, sub, {}};
}
// sub = {none, 66, F2, F3}; the prefixes named win in this order.
constexpr X86OpEntry by_prefix(const X86OpEntry *sub, uint8_t p1, uint8_t p2 = X86_MP_NONE,
                               uint8_t p3 = X86_MP_NONE) {
    return {nullptr, X86_SEL_PREFIX, X86_FORM_TEXT, X86_SZ_NONE, 0, 0, {}, sub, {p1, p2, p3}};
}
constexpr X86OpEntry BAD{};
constexpr uint8_t B = X86_K_B, V = X86_K_V, XM = X86_K_XMM, MM = X86_K_MM, P = X86_K_P, D = X86_K_D;
} // namespace x86_rows
