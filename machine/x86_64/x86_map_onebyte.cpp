// The one-byte opcode map and the x87 rows D9, DB, DC and DD. Rows not filled in are
// undecodable; prefix bytes have no row, so one that reaches the map (after REX) is undecodable.
#include <array>

#include "machine/x86_64/x86_opcode_map.h"

namespace {

using namespace x86_rows;

using Rows8 = std::array<X86OpEntry, 8>;
using Rows2 = std::array<X86OpEntry, 2>;
using Rows3 = std::array<X86OpEntry, 3>;
using Rows4 = std::array<X86OpEntry, 4>;

// One order serves two encodings: bits 3 to 5 of the opcodes 00 to 3F and the reg field of 80, 81
// and 83. The names have no trailing blank because the command form adds the suffix and the blank.
constexpr const char *arith_names[8] = {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"};
// Indexed by the reg field. The null at 6 keeps that member undecodable and must stay, or sar
// would move from 7 to 6.
constexpr const char *shift_names[8] = {"rol", "ror", "rcl", "rcr", "shl", "shr", nullptr, "sar"};

// 80, 81, 83: the arithmetic group with an immediate.
constexpr Rows8 arith_group(uint8_t size, X86Arg imm, X86Arg e) {
    // The member comes from the reg field of ModRM. 83 EC 10 has ModRM 11 101 100: reg 5 is sub
    // and rm 4 is the stack pointer, so the immediate 0x10 is subtracted from it.
    Rows8 g{};
    for (int i = 0; i < 8; i++)
        g[i] = cmd(arith_names[i], size, imm, e);
    return g;
}
constexpr Rows8 grp80 = arith_group(X86_SZ_1, A(X86_A_IB), E(B));
constexpr Rows8 grp81 = arith_group(X86_SZ_DATA, A(X86_A_IZ), E(V));
// The byte is sign-extended to the operand size, unlike the plain byte of 80: 83 C0 FF adds -1,
// not 255.
constexpr Rows8 grp83 = arith_group(X86_SZ_DATA, IBS(V), E(V));

// C0, C1, D0-D3: the shift group; member 6 is undecodable.
constexpr Rows8 shift_group(uint8_t size, X86Arg count, X86Arg e) {
    // An empty count means a shift by one, which has no count operand in the text: D1 E0 is reg 4,
    // a plain shl of the register. C0 and C1 pass an immediate byte and D2 and D3 pass CL.
    Rows8 g{};
    for (int i = 0; i < 8; i++)
        if (shift_names[i] != nullptr)
            g[i] = count.cls == X86_A_NONE ? cmd(shift_names[i], size, e)
                                           : cmd(shift_names[i], size, count, e);
    return g;
}
constexpr Rows8 grpC0 = shift_group(X86_SZ_1, A(X86_A_IB), E(B));
constexpr Rows8 grpC1 = shift_group(X86_SZ_DATA, A(X86_A_IB), E(V));
constexpr Rows8 grpD0 = shift_group(X86_SZ_1, {}, E(B));
constexpr Rows8 grpD1 = shift_group(X86_SZ_DATA, {}, E(V));
constexpr Rows8 grpD2 = shift_group(X86_SZ_1, A(X86_A_CL), E(B));
constexpr Rows8 grpD3 = shift_group(X86_SZ_DATA, A(X86_A_CL), E(V));

// F6, F7: group 3.
constexpr Rows8 group3(uint8_t size, X86Arg imm, uint8_t kind) {
    // Members 0 and 1 both are test, and they alone carry an immediate, so the length depends on
    // the reg field. With 32-bit operands F7 C0 is test and takes 4 more bytes, while F7 D8 (reg
    // 3, neg) ends after ModRM.
    constexpr const char *names[8] = {"test", "test", "not", "neg", "mul", "imul", "div", "idiv"};
    Rows8 g{};
    for (int i = 0; i < 8; i++)
        g[i] = i < 2 ? cmd(names[i], size, imm, E(kind)) : cmd(names[i], size, E(kind));
    return g;
}
constexpr Rows8 grpF6 = group3(X86_SZ_1, A(X86_A_IB), B);
constexpr Rows8 grpF7 = group3(X86_SZ_DATA, A(X86_A_IZ), V);

// Members without an initializer are undecodable, so 8F, C6 and C7 decode with reg 0 alone, and FE
// with reg 0 and 1.
constexpr Rows8 grp8F = {op("pop ", E(V))};
constexpr Rows8 grpC6 = {cmd("mov", X86_SZ_1, A(X86_A_IB), E(B))};
constexpr Rows8 grpC7 = {cmd("mov", X86_SZ_DATA, A(X86_A_IZ), E(V))};
constexpr Rows8 grpFE = {cmd("inc", X86_SZ_1, E(B)), cmd("dec", X86_SZ_1, E(B))};

// Slot 0 is for 16- and 32-bit code, slot 1 for 64-bit code. The star is AT&T's mark of an
// indirect branch and tells this call from a direct one.
constexpr Rows2 ff_call = {op("call *", E(X86_K_A)), op("callq *", E(X86_K_A))};
constexpr Rows2 ff_jmp = {op("jmp *", E(X86_K_A)), op("jmpq *", E(X86_K_A))};
constexpr Rows2 ff_push = {op("pushl ", E(V)), op("pushq ", E(V))};
// FF D0 has reg 2 and is an indirect call through register 0; FF E0 has reg 4 and is the jump. The
// bnd and notrack words wrap the mode choice, so they apply to both of its rows. The far forms,
// reg 3 and 5, are rejected.
constexpr Rows8 grpFF = {cmd("inc", X86_SZ_DATA, E(V)),
                         cmd("dec", X86_SZ_DATA, E(V)),
                         words(X86_W_BND | X86_W_NOTRACK, pick(X86_SEL_MODE64, ff_call.data())),
                         BAD,
                         words(X86_W_BND | X86_W_NOTRACK, pick(X86_SEL_MODE64, ff_jmp.data())),
                         BAD,
                         pick(X86_SEL_MODE64, ff_push.data()),
                         BAD};

constexpr Rows2 movsx63 = {cmd_all("movsw", X86_SZ_DATA, E(X86_K_2), G(V)),
                           cmd_all("movsl", X86_SZ_DATA, E(X86_K_4), G(V))};
constexpr Rows2 push68 = {op("push ", A(X86_A_IZU)), op("pushq ", A(X86_A_IZU))};
constexpr Rows2 push6A = {op("push ", IBS(X86_K_PUSH)), op("pushq ", IBS(X86_K_PUSH))};
// 66 90 has a text of its own, so the operands are written into the name. The last two slots are
// filler, as the map row names 66 alone.
constexpr Rows4 nop90 = {op("nop"), op("xchg %ax,%ax"), op("nop"), op("nop")};
// The three slots are operand sizes of 16, 32 and 64 bits. In 64-bit code 98 is cwtl, 66 98 is
// cbtw and 48 98 is cltq; 99 follows the same order.
constexpr Rows3 cvt98 = {op("cbtw"), op("cwtl"), op("cltq")};
constexpr Rows3 cvt99 = {op("cwtd"), op("cltd"), op("cqto")};
constexpr Rows3 retC3 = {words(X86_W_REPZ, op("ret")), words(X86_W_REPZ, op("ret")),
                         words(X86_W_REPZ, op("retq"))};
constexpr Rows3 iretCF = {op("iret"), op("iretd"), op("iretq")};
// The count register depends on the address size, not the operand size, so this row and its map
// entry must stay with X86_SEL_ASIZE.
constexpr Rows3 jcxzE3 = {op("jcxz ", A(X86_A_J8)), op("jecxz ", A(X86_A_J8)),
                          op("jrcxz ", A(X86_A_J8))};

// x87. Register forms name st(i) by the rm field.
constexpr X86Arg STI = A(X86_A_STI);
// X86_SEL_MOD needs this order: slot 0 for a memory operand, slot 1 for mod 3. The two forms of
// one x87 opcode may be unrelated instructions, as in DB /0, fild and fcmovnb.
constexpr Rows2 fpu(X86OpEntry mem, X86OpEntry reg) {
    return {mem, reg};
}

constexpr Rows2 d9_0 = fpu(op("fldw ", E(X86_K_4)), op("fld ", STI));
// D9 D0 has ModRM 11 010 000: reg 2, mod 3, then rm 0, which is fnop. The other seven rm values
// stay undecodable.
constexpr Rows8 d9_2_reg = {op("fnop")};
constexpr Rows2 d9_2 = fpu(op("fstw ", E(X86_K_4)), pick(X86_SEL_RM, d9_2_reg.data()));
constexpr Rows8 grpD9 = {pick(X86_SEL_MOD, d9_0.data()), BAD, pick(X86_SEL_MOD, d9_2.data())};

// Slot 1 is for an instruction preceded by the WAIT byte 9B, which has no row in the map: DB E2 is
// fnclex and 9B DB E2 is fclex.
constexpr Rows2 db_fclex = {op("fnclex"), op("fclex")};
constexpr Rows2 db_finit = {op("fninit"), op("finit")};
// Indexed by rm after reg 4 and mod 3, so slots 2, 3 and 4 are the bytes DB E2, DB E3 and DB E4.
constexpr Rows8 db_4_reg = {BAD, BAD, pick(X86_SEL_WAIT, db_fclex.data()),
                            pick(X86_SEL_WAIT, db_finit.data()), op("fnsetpm")};
constexpr Rows2 db_0 = fpu(op("fild ", E(X86_K_4)), op("fcmovnb ", STI));
constexpr Rows2 db_1 = fpu(op("fisttp ", E(X86_K_4)), op("fcmovne ", STI));
constexpr Rows2 db_2 = fpu(op("fist ", E(X86_K_4)), op("fcmovnbe ", STI));
constexpr Rows2 db_3 = fpu(op("fistp ", E(X86_K_4)), op("fcmovnu ", STI));
constexpr Rows2 db_4 = fpu(BAD, pick(X86_SEL_RM, db_4_reg.data()));
constexpr Rows2 db_5 = fpu(op("fldt ", E(X86_K_ST)), op("fucomi ", STI));
constexpr Rows2 db_6 = fpu(BAD, op("fcomi ", STI));
constexpr Rows2 db_7 = fpu(op("fstpt ", E(X86_K_ST)), BAD);
constexpr Rows8 grpDB = {
    pick(X86_SEL_MOD, db_0.data()), pick(X86_SEL_MOD, db_1.data()), pick(X86_SEL_MOD, db_2.data()),
    pick(X86_SEL_MOD, db_3.data()), pick(X86_SEL_MOD, db_4.data()), pick(X86_SEL_MOD, db_5.data()),
    pick(X86_SEL_MOD, db_6.data()), pick(X86_SEL_MOD, db_7.data()),
};

constexpr const char *dc_names[8] = {"fadd ", "fmul ",  "fcom ", "fcomp ",
                                     "fsub ", "fsubr ", "fdiv ", "fdivr "};
// This array needs a name and static storage because grpDC keeps pointers into its elements; pairs
// made inside the grpDC lambda would be gone once it returned.
constexpr std::array<Rows2, 8> dc_forms = [] {
    std::array<Rows2, 8> f{};
    for (int i = 0; i < 8; i++)
        f[i] = fpu(op(dc_names[i], E(X86_K_8)), op(dc_names[i], STI));
    return f;
}();
constexpr Rows8 grpDC = [] {
    Rows8 g{};
    for (int i = 0; i < 8; i++)
        g[i] = pick(X86_SEL_MOD, dc_forms[i].data());
    return g;
}();

constexpr Rows2 dd_0 = fpu(op("fldl ", E(X86_K_8)), op("ffree ", STI));
constexpr Rows2 dd_1 = fpu(op("fisttp ", E(X86_K_8)), op("fxch4 ", STI));
constexpr Rows2 dd_2 = fpu(op("fst ", E(X86_K_8)), op("fst ", STI));
constexpr Rows2 dd_3 = fpu(op("fstp ", E(X86_K_8)), op("fstp ", STI));
constexpr Rows8 grpDD = {pick(X86_SEL_MOD, dd_0.data()), pick(X86_SEL_MOD, dd_1.data()),
                         pick(X86_SEL_MOD, dd_2.data()), pick(X86_SEL_MOD, dd_3.data())};

constexpr std::array<X86OpEntry, 256> build() {
    std::array<X86OpEntry, 256> m{};
    // Arithmetic family 00-3F: group n = opcode / 8, form = opcode % 8.
    for (int n = 0; n < 8; n++) {
        // 2B gives n = 5 and form 3: sub with a register destination. Even forms are byte-sized
        // and odd ones use the operand size; forms 0 and 1 write the ModRM operand, 2 and 3 the
        // register, 4 and 5 the accumulator. Forms 6 and 7 aren't arithmetic and are left to the
        // lines after the loop.
        int base = n * 8;
        m[base + 0] = op(arith_names[n], G(B), E(B));
        m[base + 1] = op(arith_names[n], G(V), E(V));
        m[base + 2] = op(arith_names[n], E(B), G(B));
        m[base + 3] = op(arith_names[n], E(V), G(V));
        m[base + 4] = op(arith_names[n], A(X86_A_IB), ACC(B));
        m[base + 5] = op(arith_names[n], A(X86_A_IZ), ACC(V));
        for (int f = 0; f < 6; f++)
            m[base + f].form = X86_FORM_CMD; // the name, no suffix (size rule none), a blank
    }
    m[0x06] = op("push es");
    m[0x07] = op("pop es");
    m[0x0e] = op("push cs");
    m[0x16] = op("push ss");
    m[0x17] = op("pop ss");
    m[0x1e] = op("push ds");
    m[0x1f] = op("pop ds");
    m[0x37] = op("aaa");
    m[0x3f] = op("aas");
    // 0F: the decoder continues in the two-byte map.
    // 40-4F: in 64-bit mode the decoder takes these bytes as REX and never reaches the rows.
    for (int r = 0; r < 8; r++) {
        m[0x40 + r] = op("inc ", {X86_A_R_NOB, V});
        m[0x48 + r] = op("dec ", {X86_A_R_NOB, V});
        m[0x50 + r] = op("push ", R(X86_K_A));
        m[0x58 + r] = op("pop ", R(X86_K_A));
        m[0xb0 + r] = op("mov ", A(X86_A_IB), R(B));
        // With REX.W this is the instruction that takes a full 8-byte immediate, 10 bytes in all
        // for 48 B8. C7 uses a different immediate class because it stays at 4 bytes,
        // sign-extended.
        m[0xb8 + r] = op("mov ", A(X86_A_IMOV), R(V));
    }
    m[0x63] = pick(X86_SEL_MODE64, movsx63.data());
    m[0x68] = pick(X86_SEL_MODE64, push68.data());
    m[0x69] = op("imul ", A(X86_A_IZ), E(V), G(V));
    m[0x6a] = pick(X86_SEL_MODE64, push6A.data());
    m[0x6b] = op("imul ", IBS(V), E(V), G(V));
    for (int c = 0; c < 16; c++)
        m[0x70 + c] = cc("j", A(X86_A_J8));
    m[0x80] = pick(X86_SEL_GROUP, grp80.data());
    m[0x81] = pick(X86_SEL_GROUP, grp81.data());
    m[0x83] = pick(X86_SEL_GROUP, grp83.data());
    m[0x84] = op("test ", G(B), E(B));
    m[0x85] = op("test ", G(V), E(V));
    m[0x86] = op("xchg ", G(B), E(B));
    m[0x87] = op("xchg ", G(V), E(V));
    m[0x88] = op("mov ", G(B), E(B));
    m[0x89] = op("mov ", G(V), E(V));
    m[0x8a] = op("mov ", E(B), G(B));
    m[0x8b] = op("mov ", E(V), G(V));
    m[0x8c] = op("mov ", G(X86_K_SEG), E(V));
    // lea computes an address without reading memory, so its source has no access size.
    m[0x8d] = op("lea ", E(X86_K_0), G(V));
    m[0x8e] = op("mov ", E(V), G(X86_K_SEG));
    m[0x8f] = pick(X86_SEL_GROUP, grp8F.data());
    m[0x90] = by_prefix(nop90.data(), X86_MP_66);
    m[0x98] = pick(X86_SEL_DSIZE, cvt98.data());
    m[0x99] = pick(X86_SEL_DSIZE, cvt99.data());
    m[0x9a] = op("call ", A(X86_A_FAR));
    // The offset is as long as the address size, not the operand size: A0 in 64-bit code is
    // followed by 8 bytes.
    m[0xa0] = op("mov ", A(X86_A_MOFFS), ACC(B));
    m[0xa1] = op("mov ", A(X86_A_MOFFS), ACC(V));
    m[0xa2] = op("mov ", ACC(B), A(X86_A_MOFFS));
    m[0xa3] = op("mov ", ACC(V), A(X86_A_MOFFS));
    m[0xa4] = words(X86_W_REP, cmd_all("movs", X86_SZ_1, A(X86_A_STR_SRC), A(X86_A_STR_DST)));
    m[0xa5] = words(X86_W_REP, cmd_all("movs", X86_SZ_DATA, A(X86_A_STR_SRC), A(X86_A_STR_DST)));
    // The operands are the reverse of movs, since AT&T syntax prints the destination string first
    // for cmps. The repeat word is repz because the loop also stops at the first difference.
    m[0xa6] = words(X86_W_REPZ, cmd_all("cmps", X86_SZ_1, A(X86_A_STR_DST), A(X86_A_STR_SRC)));
    m[0xa7] = words(X86_W_REPZ, cmd_all("cmps", X86_SZ_DATA, A(X86_A_STR_DST), A(X86_A_STR_SRC)));
    m[0xa8] = op("test ", A(X86_A_IB), ACC(B));
    m[0xa9] = op("test ", A(X86_A_IZU), ACC(V));
    m[0xaa] = words(X86_W_REP, op("stos ", ACC(B), A(X86_A_STR_DST)));
    m[0xab] = words(X86_W_REP, op("stos ", ACC(V), A(X86_A_STR_DST)));
    m[0xac] = words(X86_W_REP, op("lods ", A(X86_A_STR_SRC), ACC(B)));
    m[0xad] = words(X86_W_REP, op("lods ", A(X86_A_STR_SRC), ACC(V)));
    m[0xae] = words(X86_W_REP, op("scas ", A(X86_A_STR_DST), ACC(B)));
    m[0xaf] = words(X86_W_REP, op("scas ", A(X86_A_STR_DST), ACC(V)));
    m[0xc0] = pick(X86_SEL_GROUP, grpC0.data());
    m[0xc1] = pick(X86_SEL_GROUP, grpC1.data());
    m[0xc2] = op("ret ", A(X86_A_I16));
    m[0xc3] = pick(X86_SEL_ASIZE, retC3.data());
    m[0xc6] = pick(X86_SEL_GROUP, grpC6.data());
    m[0xc7] = pick(X86_SEL_GROUP, grpC7.data());
    // The 16-bit frame size comes before the nesting level, in the text as in the encoding, 4
    // bytes in all.
    m[0xc8] = op("enter ", A(X86_A_I16), A(X86_A_IB));
    m[0xc9] = cmd_all("leave", X86_SZ_ADDR8);
    m[0xca] = op("ret ", A(X86_A_I16));
    m[0xcb] = op("ret");
    m[0xcc] = op("int3");
    m[0xcd] = op("int ", A(X86_A_IB));
    m[0xce] = op("into");
    m[0xcf] = pick(X86_SEL_ASIZE, iretCF.data());
    m[0xd0] = pick(X86_SEL_GROUP, grpD0.data());
    m[0xd1] = pick(X86_SEL_GROUP, grpD1.data());
    m[0xd2] = pick(X86_SEL_GROUP, grpD2.data());
    m[0xd3] = pick(X86_SEL_GROUP, grpD3.data());
    m[0xd4] = op("aam", A(X86_A_AAM));
    m[0xd5] = op("aad", A(X86_A_AAM));
    m[0xd9] = pick(X86_SEL_GROUP, grpD9.data());
    m[0xdb] = pick(X86_SEL_GROUP, grpDB.data());
    m[0xdc] = pick(X86_SEL_GROUP, grpDC.data());
    m[0xdd] = pick(X86_SEL_GROUP, grpDD.data());
    m[0xe3] = pick(X86_SEL_ASIZE, jcxzE3.data());
    // Displacements count from the end of the instruction: E8 05 00 00 00 at 0x1000 ends at 0x1005
    // and calls 0x100a. The same holds for the one-byte form, so EB FE jumps to itself.
    m[0xe8] = cmd_all("call", X86_SZ_ADDR8, A(X86_A_J32));
    m[0xe9] = words(X86_W_BND, cmd_all("jmp", X86_SZ_ADDR8, A(X86_A_J32)));
    m[0xeb] = op("jmp ", A(X86_A_J8));
    m[0xf1] = op("int1");
    m[0xf4] = op("hlt");
    m[0xf6] = pick(X86_SEL_GROUP, grpF6.data());
    m[0xf7] = pick(X86_SEL_GROUP, grpF7.data());
    m[0xfc] = op("cld");
    m[0xfd] = op("std");
    m[0xfe] = pick(X86_SEL_GROUP, grpFE.data());
    m[0xff] = pick(X86_SEL_GROUP, grpFF.data());
    return m;
}

constexpr std::array<X86OpEntry, 256> onebyte = build();

} // namespace

// The pointer and the table are constant-initialized, so they can be used during the start-up of
// other files, whatever the order.
const X86OpEntry *const x86_map_onebyte = onebyte.data();
