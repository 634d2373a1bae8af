// The two-byte opcode map after 0F (system, conditional, bit and byte-swap instructions, MMX, SSE
// to SSE3) and the three-byte map 0F 38. 0F 3A and VEX-encoded forms are not decoded. Mandatory
// prefixes choose rows in the order each row gives; a prefix a row does not name chooses nothing
// there (66 still sets the operand size of general-register operands).
#include <array>

#include "machine/x86_64/x86_opcode_map.h"

namespace {

using namespace x86_rows;

using Rows2 = std::array<X86OpEntry, 2>;
using Rows4 = std::array<X86OpEntry, 4>; // {none, 66, F2, F3}
using Rows8 = std::array<X86OpEntry, 8>;

// One named operand for the immediate byte, which AT&T syntax prints first: pshufw, the shift
// groups 71 to 73, the bt group and shld/shrd all list it before their other operands.
constexpr X86Arg IB = A(X86_A_IB);

// One XMM operation whose name takes "ps", "pd", "sd" or "ss" after the prefix (66 first, then
// F2, then F3).
constexpr Rows4 sse_a(const char *ps, const char *pd, const char *sd, const char *ss) {
    // The slots follow Rows4, not the order in which prefixes are tested: slot 2 is F2 and slot 3
    // is F3, so the sd name comes before the ss name. Swapping the last two arguments in a call
    // would turn addsd into addss without any compile error.
    return {op(ps, E(XM), G(XM)), op(pd, E(XM), G(XM)), op(sd, E(XM), G(XM)), op(ss, E(XM), G(XM))};
}
// Packed only: 66 gives "pd", anything else "ps".
constexpr Rows4 sse_p(const char *ps, const char *pd, X86Arg a = E(XM), X86Arg b = G(XM)) {
    // Slots 2 and 3 repeat the ps row as filler. The map rows built from these tables name 66
    // alone in by_prefix, so F2 and F3 leave the choice at slot 0.
    return {op(ps, a, b), op(pd, a, b), op(ps, a, b), op(ps, a, b)};
}

// Load form, source first. mov11 below is the store form with the two operands exchanged; the
// names have to stay the same in both.
constexpr Rows4 mov10 = {op("movups ", E(XM), G(XM)), op("movupd ", E(XM), G(XM)),
                         op("movsd ", E(XM), G(XM)), op("movss ", E(XM), G(XM))};
constexpr Rows4 mov11 = {op("movups ", G(XM), E(XM)), op("movupd ", G(XM), E(XM)),
                         op("movsd ", G(XM), E(XM)), op("movss ", G(XM), E(XM))};
constexpr Rows4 mov17 = sse_p("movhps ", "movhpd ", G(XM), E(XM));
constexpr Rows4 mov28 = sse_p("movaps ", "movapd ");
constexpr Rows4 mov29 = sse_p("movaps ", "movapd ", G(XM), E(XM));

// 0F 1E: with F3, ModRM FA and FB are endbr64 and endbr32.
constexpr X86OpEntry hint_nop = op("hint_nop ", E(V));
// Innermost step of the endbr choice, indexed by the rm field. F3 0F 1E FA has ModRM 11 111 010:
// hint1E slot 3, then mod 3 gives endbr_mod slot 1, reg 7 gives endbr_reg slot 7, and rm 2 gives
// endbr64. FB differs in rm 3 and gives endbr32. Any other path ends in hint_nop.
constexpr Rows8 endbr_rm = {hint_nop, hint_nop, op("endbr64"), op("endbr32"),
                            hint_nop, hint_nop, hint_nop,      hint_nop};
constexpr Rows8 endbr_reg = {hint_nop, hint_nop, hint_nop, hint_nop,
                             hint_nop, hint_nop, hint_nop, pick(X86_SEL_RM, endbr_rm.data())};
// Slot 0 is the memory form (mod 0 to 2) and slot 1 the register form (mod 3), so a memory operand
// with reg 7 stays a hint_nop.
constexpr Rows2 endbr_mod = {hint_nop, pick(X86_SEL_GROUP, endbr_reg.data())};
constexpr Rows4 hint1E = {hint_nop, hint_nop, hint_nop, pick(X86_SEL_MOD, endbr_mod.data())};

// The packed forms read an MMX source, the scalar ones an integer. The integer may be in memory,
// where its width can't be seen from the operand, so those two rows take a size rule and their
// names carry no trailing blank.
constexpr Rows4 cvt2A = {op("cvtpi2ps ", E(MM), G(XM)), op("cvtpi2pd ", E(MM), G(XM)),
                         cmd("cvtsi2sd", X86_SZ_DATA, E(V), G(XM)),
                         cmd("cvtsi2ss", X86_SZ_DATA, E(V), G(XM))};
// 2C truncates and 2D rounds by the current mode, hence the extra t in these names. The
// destination class changes with the prefix too: an MMX register for the packed rows, a general
// register for the scalar ones.
constexpr Rows4 cvt2C = {op("cvttps2pi ", E(XM), G(MM)), op("cvttpd2pi ", E(XM), G(MM)),
                         op("cvttsd2si ", E(XM), G(V)), op("cvttss2si ", E(XM), G(V))};
constexpr Rows4 cvt2D = {op("cvtps2pi ", E(XM), G(MM)), op("cvtpd2pi ", E(XM), G(MM)),
                         op("cvtsd2si ", E(XM), G(V)), op("cvtss2si ", E(XM), G(V))};
constexpr Rows4 ucomi2E = sse_p("ucomiss ", "ucomisd ");
constexpr Rows4 comi2F = sse_p("comiss ", "comisd ");

constexpr Rows4 sqrt51 = sse_a("sqrtps ", "sqrtpd ", "sqrtsd ", "sqrtss ");
constexpr Rows4 and54 = sse_p("andps ", "andpd ");
constexpr Rows4 andn55 = sse_p("andnps ", "andnpd ");
constexpr Rows4 or56 = sse_p("orps ", "orpd ");
constexpr Rows4 xor57 = sse_p("xorps ", "xorpd ");
constexpr Rows4 add58 = sse_a("addps ", "addpd ", "addsd ", "addss ");
constexpr Rows4 mul59 = sse_a("mulps ", "mulpd ", "mulsd ", "mulss ");
// Source and destination precision differ here, so the name in each slot describes the source: no
// prefix reads ps, 66 reads pd, F2 reads sd and F3 reads ss.
constexpr Rows4 cvt5A = sse_a("cvtps2pd ", "cvtpd2ps ", "cvtsd2ss ", "cvtss2sd ");
// The F2 slot is filler that repeats the row without a prefix; the by_prefix call for 5B doesn't
// name F2.
constexpr Rows4 cvt5B = sse_a("cvtdq2ps ", "cvtps2dq ", "cvtdq2ps ", "cvttps2dq ");
constexpr Rows4 sub5C = sse_a("subps ", "subpd ", "subsd ", "subss ");
constexpr Rows4 min5D = sse_a("minps ", "minpd ", "minsd ", "minss ");
constexpr Rows4 div5E = sse_a("divps ", "divpd ", "divsd ", "divss ");
constexpr Rows4 max5F = sse_a("maxps ", "maxpd ", "maxsd ", "maxss ");

// Indexed by opcode minus 0x60, so the order is fixed: 0F 6C is index 12, punpcklqdq. The table
// stops before 6E, where the movd and movq rows begin.
constexpr const char *t60_names[14] = {"punpcklbw ",  "punpcklwd ", "punpckldq ", "packsswb ",
                                       "pcmpgtb ",    "pcmpgtw ",   "pcmpgtd ",   "packuswb ",
                                       "punpckhbw ",  "punpckhwd ", "punpckhdq ", "packssdw ",
                                       "punpcklqdq ", "punpckhqdq "};

// Slot 0 is without REX.W, slot 1 with it: the same opcode moves 4 or 8 bytes, and the mnemonic is
// what shows the difference.
constexpr Rows2 movd6E = {op("movd ", E(D), G(P)), op("movq ", E(D), G(P))};
constexpr Rows4 mov6F = {op("movq ", E(MM), G(MM)), op("movdqa ", E(XM), G(XM)),
                         op("movq ", E(MM), G(MM)), op("movdqu ", E(XM), G(XM))};
// Each prefix is a different shuffle here, not the same operation on another type. Only the form
// without a prefix works on MMX registers.
constexpr Rows4 pshuf70 = {op("pshufw ", IB, E(MM), G(MM)), op("pshufd ", IB, E(XM), G(XM)),
                           op("pshuflw ", IB, E(XM), G(XM)), op("pshufhw ", IB, E(XM), G(XM))};
// Indexed by the reg field of ModRM, which selects the operation and names no operand. ModRM D1 is
// 11 010 001, so reg 2 gives psrlw on register 1. The eighth slot has no initializer and stays
// undecodable, like the BAD ones.
constexpr Rows8 grp71 = {
    BAD, BAD, op("psrlw ", IB, E(P)), BAD, op("psraw ", IB, E(P)), BAD, op("psllw ", IB, E(P))};
constexpr Rows8 grp72 = {
    BAD, BAD, op("psrld ", IB, E(P)), BAD, op("psrad ", IB, E(P)), BAD, op("pslld ", IB, E(P))};
constexpr Rows8 grp73 = {BAD, BAD, op("psrlq ", IB, E(P)), op("psrldq ", IB, E(P)),
                         BAD, BAD, op("psllq ", IB, E(P)), op("pslldq ", IB, E(P))};
constexpr Rows4 hadd7C = {BAD, op("haddpd ", E(XM), G(XM)), op("haddps ", E(XM), G(XM)), BAD};
constexpr Rows4 hsub7D = {BAD, op("hsubpd ", E(XM), G(XM)), op("hsubps ", E(XM), G(XM)), BAD};
constexpr Rows2 movd7E = {op("movd ", G(P), E(D)), op("movq ", G(P), E(D))};
constexpr X86OpEntry movd7E_rexw = pick(X86_SEL_REXW, movd7E.data());
// Two choices in sequence: F3 takes the XMM load in slot 3, and everything else goes on to REX.W,
// which picks movd or movq as a store. The by_prefix call for 7E must name F3 alone for the three
// equal slots to act as one.
constexpr Rows4 mov7E = {movd7E_rexw, movd7E_rexw, movd7E_rexw, op("movq ", E(XM), G(XM))};
constexpr Rows4 mov7F = {op("movq ", G(MM), E(MM)), op("movdqa ", G(XM), E(XM)),
                         op("movq ", G(MM), E(MM)), op("movdqu ", G(XM), E(XM))};

constexpr Rows8 grpAE = {op("fxsave ", E(V)),  op("fxrstor ", E(V)), op("ldmxcsr ", E(V)),
                         op("stmxcsr ", E(V)), op("xsave ", E(V)),   op("lfence"),
                         op("mfence"),         op("sfence")};
// Reg values 0 to 3 are undefined for this opcode. 0F BA E0 05 has reg 4 and is bt with bit number
// 5; the immediate follows ModRM.
constexpr Rows8 grpBA = {BAD,
                         BAD,
                         BAD,
                         BAD,
                         cmd("bt", X86_SZ_DATA, IB, E(V)),
                         cmd("bts", X86_SZ_DATA, IB, E(V)),
                         cmd("btr", X86_SZ_DATA, IB, E(V)),
                         cmd("btc", X86_SZ_DATA, IB, E(V))};

constexpr X86OpEntry cmp_pred(const char *suffix) {
    // The string is just the type suffix, because the comparison itself comes from the predicate
    // byte that ends the instruction: 0F C2 with predicate 1 is cmpltps, with predicate 0 cmpeqps.
    // The special form and the pred mark set this entry apart from a plain two-operand row.
    X86OpEntry e = op(suffix, E(XM), G(XM));
    e.form = X86_FORM_CMP_PRED;
    e.pred = 1;
    return e;
}
constexpr Rows4 cmpC2 = {cmp_pred("ps"), cmp_pred("pd"), cmp_pred("sd"), cmp_pred("ss")};

// 0F D0-FF; empty names are undecodable, D6 and E7 have rows of their own.
constexpr const char *td0_names[48] = {
    nullptr,    "psrlw ",   "psrld ",  "psrlq ", "paddq ",   "pmullw ",  nullptr,   nullptr,
    "psubusb ", "psubusw ", "pminub ", "pand ",  "paddusb ", "paddusw ", "pmaxub ", "pandn ",
    "pavgb ",   "psraw ",   "psrad ",  "pavgw ", "pmulhuw ", "pmulhw ",  nullptr,   nullptr,
    "psubsb ",  "psubsw ",  "pminsw ", "por ",   "paddsb ",  "paddsw ",  "pmaxsw ", "pxor ",
    nullptr,    "psllw ",   "pslld ",  "psllq ", "pmuludq ", "pmaddwd ", "psadbw ", nullptr,
    "psubb ",   "psubw ",   "psubd ",  "psubq ", "paddb ",   "paddw ",   "paddd ",  nullptr};
// These rows differ in direction and register class: 66 stores the low half of an XMM register, F2
// copies XMM to MMX and F3 copies MMX to XMM. There is no form without a prefix.
constexpr Rows4 movqD6 = {BAD, op("movq ", G(XM), E(XM)), op("movdq2q ", E(XM), G(MM)),
                          op("movq2dq ", E(MM), G(XM))};
constexpr Rows4 movntE7 = {op("movntq ", G(MM), E(V)), op("movntdq ", G(XM), E(V)),
                           op("movntq ", G(MM), E(V)), op("movntq ", G(MM), E(V))};

// 0F 38: rows with a 66 row only are undecodable without it.
constexpr Rows4 only66(const char *name, X86Arg a, X86Arg b) {
    // The BAD in slot 0 does the rejecting: by_prefix falls back to it when 66 is absent, also
    // when F2 or F3 is there.
    return {BAD, op(name, a, b), BAD, BAD};
}
constexpr Rows4 packusdw = only66("packusdw ", E(XM), G(XM));
constexpr Rows4 pminsb = only66("pminsb ", E(XM), G(XM));
constexpr Rows4 pminsd = only66("pminsd ", E(XM), G(XM));
constexpr Rows4 pmaxsb = only66("pmaxsb ", E(XM), G(XM));
constexpr Rows4 pmaxsd = only66("pmaxsd ", E(XM), G(XM));
constexpr Rows4 pmaxuw = only66("pmaxuw ", E(XM), G(XM));
constexpr Rows4 adcx = only66("adcx ", E(D), G(D));

constexpr std::array<X86OpEntry, 256> build_0f38() {
    // Value-initialized rows are undecodable, so an opcode is rejected until a line below fills it
    // in.
    std::array<X86OpEntry, 256> m{};
    m[0x1c] = op("pabsb ", E(P), G(P));
    m[0x1d] = op("pabsw ", E(P), G(P));
    m[0x1e] = op("pabsd ", E(P), G(P));
    m[0x2b] = by_prefix(packusdw.data(), X86_MP_66);
    m[0x38] = by_prefix(pminsb.data(), X86_MP_66);
    m[0x39] = by_prefix(pminsd.data(), X86_MP_66);
    m[0x3c] = by_prefix(pmaxsb.data(), X86_MP_66);
    m[0x3d] = by_prefix(pmaxsd.data(), X86_MP_66);
    m[0x3e] = by_prefix(pmaxuw.data(), X86_MP_66);
    m[0xf6] = by_prefix(adcx.data(), X86_MP_66);
    return m;
}
// The tables that rows point to are objects at namespace scope, defined before the map that uses
// them. A constexpr map can hold addresses of static storage only, so a table local to build()
// would not compile.
constexpr std::array<X86OpEntry, 256> map_0f38 = build_0f38();

constexpr std::array<X86OpEntry, 256> build() {
    std::array<X86OpEntry, 256> m{};
    m[0x08] = op("invd");
    m[0x09] = op("wbinvd");
    m[0x0b] = op("ud2");
    // The order of the prefixes matters when an instruction carries two of them: 66 F3 0F 10 is
    // movss here. Other rows test 66 first, so the argument lists aren't interchangeable.
    m[0x10] = by_prefix(mov10.data(), X86_MP_F3, X86_MP_F2, X86_MP_66);
    m[0x11] = by_prefix(mov11.data(), X86_MP_F3, X86_MP_F2, X86_MP_66);
    m[0x17] = by_prefix(mov17.data(), X86_MP_66);
    for (int i = 0x19; i <= 0x1d; i++)
        m[i] = hint_nop;
    m[0x1e] = by_prefix(hint1E.data(), X86_MP_F3);
    m[0x1f] = cmd_all("nop", X86_SZ_DATA, E(V));
    m[0x28] = by_prefix(mov28.data(), X86_MP_66);
    m[0x29] = by_prefix(mov29.data(), X86_MP_66);
    m[0x2a] = by_prefix(cvt2A.data(), X86_MP_F2, X86_MP_F3, X86_MP_66);
    m[0x2c] = by_prefix(cvt2C.data(), X86_MP_F2, X86_MP_F3, X86_MP_66);
    m[0x2d] = by_prefix(cvt2D.data(), X86_MP_F2, X86_MP_F3, X86_MP_66);
    m[0x2e] = by_prefix(ucomi2E.data(), X86_MP_66);
    m[0x2f] = by_prefix(comi2F.data(), X86_MP_66);
    // The third opcode byte indexes the nested map: 0F 38 1C reaches map_0f38[0x1c], pabsb.
    m[0x38] = pick(X86_SEL_ESCAPE, map_0f38.data());
    // The condition isn't stored in the row, which is the same for all 16 values of c; it lies in
    // the low four bits of the opcode. 0F 44, 0F 84 and 0F 94 share the value 4 and are cmove, je
    // and sete.
    for (int c = 0; c < 16; c++) {
        m[0x40 + c] = cc("cmov", E(V), G(V));
        m[0x80 + c] = cc("j", A(X86_A_J32F));
        m[0x90 + c] = cc("set", E(B));
    }
    m[0x51] = by_prefix(sqrt51.data(), X86_MP_66, X86_MP_F2, X86_MP_F3);
    m[0x54] = by_prefix(and54.data(), X86_MP_66);
    m[0x55] = by_prefix(andn55.data(), X86_MP_66);
    m[0x56] = by_prefix(or56.data(), X86_MP_66);
    m[0x57] = by_prefix(xor57.data(), X86_MP_66);
    m[0x58] = by_prefix(add58.data(), X86_MP_66, X86_MP_F2, X86_MP_F3);
    m[0x59] = by_prefix(mul59.data(), X86_MP_66, X86_MP_F2, X86_MP_F3);
    m[0x5a] = by_prefix(cvt5A.data(), X86_MP_66, X86_MP_F3, X86_MP_F2);
    m[0x5b] = by_prefix(cvt5B.data(), X86_MP_66, X86_MP_F3);
    m[0x5c] = by_prefix(sub5C.data(), X86_MP_66, X86_MP_F2, X86_MP_F3);
    m[0x5d] = by_prefix(min5D.data(), X86_MP_66, X86_MP_F2, X86_MP_F3);
    m[0x5e] = by_prefix(div5E.data(), X86_MP_66, X86_MP_F2, X86_MP_F3);
    m[0x5f] = by_prefix(max5F.data(), X86_MP_66, X86_MP_F2, X86_MP_F3);
    for (int i = 0; i < 14; i++)
        m[0x60 + i] = op(t60_names[i], E(P), G(P));
    m[0x6e] = pick(X86_SEL_REXW, movd6E.data());
    m[0x6f] = by_prefix(mov6F.data(), X86_MP_66, X86_MP_F3);
    m[0x70] = by_prefix(pshuf70.data(), X86_MP_F2, X86_MP_F3, X86_MP_66);
    m[0x71] = pick(X86_SEL_GROUP, grp71.data());
    m[0x72] = pick(X86_SEL_GROUP, grp72.data());
    m[0x73] = pick(X86_SEL_GROUP, grp73.data());
    m[0x74] = op("pcmpeqb ", E(P), G(P));
    m[0x76] = op("pcmpeqd ", E(P), G(P));
    m[0x77] = op("emms");
    m[0x78] = op("vmread ", G(X86_K_8), E(X86_K_8));
    m[0x79] = op("vmwrite ", E(X86_K_8), G(X86_K_8));
    m[0x7c] = by_prefix(hadd7C.data(), X86_MP_66, X86_MP_F2);
    m[0x7d] = by_prefix(hsub7D.data(), X86_MP_66, X86_MP_F2);
    m[0x7e] = by_prefix(mov7E.data(), X86_MP_F3);
    m[0x7f] = by_prefix(mov7F.data(), X86_MP_66, X86_MP_F3);
    m[0xa0] = op("push fs");
    m[0xa1] = op("pop fs");
    m[0xa2] = op("cpuid");
    m[0xa3] = op("bt ", G(V), E(V));
    m[0xa4] = op("shld ", IB, G(V), E(V));
    m[0xa5] = op("shld ", A(X86_A_CL), G(V), E(V));
    m[0xa8] = op("push gs");
    m[0xa9] = op("pop gs");
    m[0xac] = op("shrd ", IB, G(V), E(V));
    m[0xae] = pick(X86_SEL_GROUP, grpAE.data());
    m[0xaf] = op("imul ", E(V), G(V));
    m[0xb0] = op("cmpxchg ", G(B), E(B));
    m[0xb1] = op("cmpxchg ", G(V), E(V));
    m[0xb3] = op("btr ", G(V), E(V));
    // The source width is part of the name and the destination width is the suffix from the data
    // size: with 32-bit operands 0F B6 reads as movzbl and 0F B7 as movzwl. The sign-extending BE
    // and BF work alike.
    m[0xb6] = cmd_all("movzb", X86_SZ_DATA, E(B), G(V));
    m[0xb7] = cmd_all("movzw", X86_SZ_DATA, E(X86_K_2), G(V));
    m[0xba] = pick(X86_SEL_GROUP, grpBA.data());
    m[0xbb] = op("btc ", G(V), E(V));
    m[0xbc] = op("bsf ", E(V), G(V));
    m[0xbd] = op("bsr ", E(V), G(V));
    m[0xbe] = cmd_all("movsb", X86_SZ_DATA, E(B), G(V));
    m[0xbf] = cmd_all("movsw", X86_SZ_DATA, E(X86_K_2), G(V));
    m[0xc2] = by_prefix(cmpC2.data(), X86_MP_66, X86_MP_F3, X86_MP_F2);
    // The low three bits of the opcode name the register, so the eight rows are equal.
    for (int r = 0; r < 8; r++)
        m[0xc8 + r] = op("bswap ", R(V));
    // A null name must be skipped, not passed to op, so that its row stays undecodable. Index 31
    // is 0F EF, pxor.
    for (int i = 0; i < 48; i++)
        if (td0_names[i] != nullptr)
            m[0xd0 + i] = op(td0_names[i], E(P), G(P));
    m[0xd6] = by_prefix(movqD6.data(), X86_MP_66, X86_MP_F3, X86_MP_F2);
    m[0xe7] = by_prefix(movntE7.data(), X86_MP_66);
    return m;
}

constexpr std::array<X86OpEntry, 256> map = build();

} // namespace

// The map has 256 rows, so any opcode byte is a valid index. A const object at namespace scope has
// internal linkage unless it was declared extern before, so the declaration must be visible here
// for other files to link to it.
const X86OpEntry *const x86_map_0f = map.data();
