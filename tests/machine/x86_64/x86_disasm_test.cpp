// The x86 decoder on plain bytes: (mode, bytes, text, size) tables with the texts written out
// literally, blanks included, and branch names through a stand-in symbol lookup. Every case runs
// on a heap buffer of exactly its bytes, so a read past them shows under ASan.
#include "machine/x86_64/x86_disasm.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "framework/errors.h"

namespace {

// Feeds short instruction encodings to the 16, 32 and 64-bit decoders and compares the text and
// length they return. A table row goes through parse_hex, which turns its hex string into bytes,
// then run, which picks the decoder by mode, and check_table, which compares the result. The
// symbol tests call run directly with a context, after their fixture has installed callbacks that
// answer from the globals fake_symbol and lookups. These globals are shared by the symbol tests,
// so SetUp and TearDown reset them around each one.
std::vector<uint8_t> parse_hex(const char *s) {
    std::vector<uint8_t> out;
    while (*s != 0) {
        if (*s == ' ') {
            s++;
            continue;
        }
        // Digits have to come in pairs, since s moves on by two characters each time: "48 89 e5"
        // gives 0x48, 0x89, 0xe5. Blanks between the pairs are optional.
        out.push_back(uint8_t(std::stoul(std::string(s, 2), nullptr, 16)));
        s += 2;
    }
    return out;
}

// size is the number of bytes the decoder should report as used, which can be less than the number
// given: the fallback rows expect 1 whatever follows the first byte.
struct Case {
    int mode; // 16, 32 or 64
    const char *bytes;
    const char *text;
    uint64_t size;
    // Shows up in the text of relative branches, whose destination is addr + size + displacement;
    // a row sets its own where the width of that sum matters.
    uint64_t addr = 0x401000;
};

// The buffer is freed on return, before the caller looks at the result, so a result that pointed
// into the input would show under ASan. With no params the decoder gets no context and therefore
// names no symbols.
DisassemblyResult *run(int mode, const std::vector<uint8_t> &bytes, uint64_t addr,
                       const DisassemblerParams *params = nullptr) {
    // Exactly the bytes of the case on the heap: nothing past them is readable under ASan.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[bytes.empty() ? 1 : bytes.size()]);
    if (!bytes.empty())
        memcpy(buf.get(), bytes.data(), bytes.size());
    // A mode other than 16 or 32 selects the 64-bit decoder.
    Disassembler fn = mode == 16   ? disassemble_x86_16
                      : mode == 32 ? disassemble_x86_32
                                   : disassemble_x86_64;
    return fn(buf.get(), addr, bytes.size(), params);
}

// A wrong text or size is recorded with the row's mode and bytes and the loop goes on, so one run
// shows all the rows that differ. A null result ends the table, since the lines after it read
// through the pointer.
void check_table(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        std::vector<uint8_t> bytes = parse_hex(c.bytes);
        DisassemblyResult *r = run(c.mode, bytes, c.addr);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(std::string(r->text), c.text) << c.mode << ": " << c.bytes;
        EXPECT_EQ(r->size, c.size) << c.mode << ": " << c.bytes;
    }
}

// Addressing, prefixes, operand sizes and the padding rule.
TEST(X86Disasm, DecoderEdgeCases) {
    // Displacements: f0 ff ff ff is -0x10 beside a base, index or %rip, but an absolute address in
    // 64-bit mode prints as 0xfffffffffffffff0, cut to 0xfffffff0 by the 67 prefix. In 16-bit mode
    // an 8-bit fe prints as -0x2, a 16-bit fffe as 0xfffe. Immediates: f0 widens to the operand
    // size, so 83 c1 gives 0xfffffff0, with REX.W 0xfffffffffffffff0, and the byte form 80 c1
    // keeps 0xf0. Branches: e8 fb ff ff ff is 0x401000 + 5 - 5, and eb 00 at 0xffffffff is
    // 0xffffffff + 2 = 0x100000001. A bare REX of 40 turns %dh into %sil.
    check_table({
        {64, "55", "push    %rbp", 1},
        {64, "48 89 e5", "mov     %rsp,%rbp", 3},
        {64, "f0 ff 00", "lock    incl (%rax)", 3},
        {64, "f3 a4", "rep movsb %ds:(%rsi),%es:(%rdi)", 2},
        {64, "f3 c3", "repz retq", 2},
        {64, "8b 05 f0 ff ff ff", "mov     -0x10(%rip),%eax", 6},
        {64, "8b 04 25 f0 ff ff ff", "mov     0xfffffffffffffff0,%eax", 7},
        {64, "67 8b 04 25 f0 ff ff ff", "mov     0xfffffff0,%eax", 8},
        {64, "8b 04 c5 f0 ff ff ff", "mov     -0x10(,%rax,8),%eax", 7},
        {64, "64 48 8b 04 25 28 00 00 00", "mov     %fs:0x28,%rax", 9},
        {32, "8b 05 f0 ff ff ff", "mov     -0x10,%eax", 6},
        {32, "67 8b 00", "mov     (bx+si),%eax", 3},
        {16, "8b 06 34 12", "mov     0x1234,%ax", 4},
        {16, "8b 46 10", "mov     0x10(bp),%ax", 3},
        {64, "83 c1 f0", "add     $0xfffffff0,%ecx", 3},
        {64, "48 83 c1 f0", "add     $0xfffffffffffffff0,%rcx", 4},
        {64, "80 c1 f0", "add     $0xf0,%cl", 3},
        {64, "48 b8 ef cd ab 89 67 45 23 01", "mov     $0x123456789abcdef,%rax", 10},
        {64, "40 88 f0", "mov     %sil,%al", 3},
        {64, "88 f0", "mov     %dh,%al", 2},
        {64, "41 88 c0", "mov     %al,%r8b", 3},
        {64, "66 45 89 c0", "mov     %r8w,%r8w", 4},
        {64, "eb fe", "jmp     401000", 2},
        {64, "e8 fb ff ff ff", "callq   401000", 5},
        {64, "2e 36 26 3e 64 65 ff 84 00 00 00 00 ff",
         "incl    %cs:%ss:%ds:%es:%fs:%gs:-0x1000000(%rax,%rax,1)", 13},
        // Displacements of 0 are written; RIP-relative operands show their displacement.
        {64, "8b 40 00", "mov     0x0(%rax),%eax", 3},
        {64, "8b 40 f0", "mov     -0x10(%rax),%eax", 3},
        {64, "67 8b 05 10 00 00 00", "mov     0x10(%eip),%eax", 7},
        {64, "41 8b 05 00 00 00 00", "mov     0x0(%rip),%eax", 7},
        {64, "41 8b 45 00", "mov     0x0(%r13),%eax", 4},
        {64, "42 8b 04 20", "mov     (%rax,%r12,1),%eax", 4},
        {64, "43 8b 44 ad 08", "mov     0x8(%r13,%r13,4),%eax", 5},
        {32, "8b 04 85 00 10 00 00", "mov     0x1000(,%eax,4),%eax", 7},
        {16, "8b 47 fe", "mov     -0x2(bx),%ax", 3},
        {16, "8b 87 fe ff", "mov     0xfffe(bx),%ax", 4},
        // Texts without operands keep their trailing blanks.
        {64, "c9", "leaveq  ", 1},
        {32, "c9", "leave   ", 1},
        {16, "50", "push    %ax", 1},
        {32, "48", "dec     %eax", 1},
        {16, "e8 fd ff", "call    1000", 3, 0x1000},
        {32, "e8 fb ff ff ff", "call    401000", 5},
        // 64-bit arithmetic for destinations in every mode: no wrap at 32 bits.
        {32, "eb 00", "jmp     100000001", 2, 0xffffffff},
        {64, "66 68 34 12", "pushq   $0x1234", 4},
        {64, "48 a9 f0 ff ff ff", "test    $0xfffffff0,%rax", 6},
        {64, "48 c7 c0 f0 ff ff ff", "mov     $0xfffffffffffffff0,%rax", 7},
        {64, "6b c0 ff", "imul    $0xffffffff,%eax,%eax", 3},
        {64, "48 a1 88 77 66 55 44 33 22 11", "mov     0x1122334455667788,%rax", 10},
        {64, "65 a1 88 77 66 55 44 33 22 11", "mov     %gs:0x1122334455667788,%eax", 10},
    });
}

// One-byte map rows, x87 forms and the texts that differ from other tools on purpose.
TEST(X86Disasm, OneByteMap) {
    // The same F3 byte reads as rep before movs and stos but as repz before cmps, which also stops
    // on a flag. Far calls store the offset before the selector: 44 33 22 11 66 55 is
    // $0x5566:$0x11223344, and in 16-bit mode the offset takes two bytes, so the length drops from
    // 7 to 5. The wait byte 9b joins the x87 instruction after it: db e2 is fnclex with length 2,
    // 9b db e2 is fclex with length 3. For aam and aad the usual operand 0a is left out of the
    // text, while f0 is shown.
    check_table({
        {64, "00 c1", "add     %al,%cl", 2},
        {64, "02 08", "add     (%rax),%cl", 2},
        {64, "05 c1 11 22 33", "add     $0x332211c1,%eax", 5},
        {64, "80 00 11", "addb    $0x11,(%rax)", 3},
        {64, "c7 00 11 22 33 44", "movl    $0x44332211,(%rax)", 6},
        {64, "c1 e1 11", "shl     $0x11,%ecx", 3},
        {64, "d1 20", "shll    (%rax)", 2},
        {64, "d3 e0", "shl     %cl,%eax", 2},
        {64, "f7 d9", "neg     %ecx", 2},
        {64, "f6 00 80", "testb   $0x80,(%rax)", 3},
        {64, "48 f7 c1 f0 ff ff ff", "test    $0xfffffffffffffff0,%rcx", 7},
        {64, "63 c1", "movsll  %ecx,%eax", 2},
        {64, "48 63 c1", "movslq  %ecx,%rax", 3},
        {32, "63 c1", "movswl  %cx,%eax", 2},
        {64, "6a c1", "pushq   $0xffffffffffffffc1", 2},
        {32, "6a c1", "push    $0xffffffc1", 2},
        {64, "8c c1", "mov     %es,%ecx", 2},
        {64, "8e c1", "mov     %ecx,%es", 2},
        {32, "a1 11 22 33 44", "mov     0x44332211,%eax", 5},
        {32, "a3 11 22 33 44", "mov     %eax,0x44332211", 5},
        {64, "ac", "lods    %ds:(%rsi),%al", 1},
        {64, "26 a4", "movsb   %es:(%rsi),%es:(%rdi)", 2},
        {64, "64 f3 aa", "rep stos %al,%es:(%rdi)", 3},
        {64, "f2 a6", "repnz cmpsb %es:(%rdi),%ds:(%rsi)", 2},
        {64, "f3 a7", "repz cmpsl %es:(%rdi),%ds:(%rsi)", 2},
        {32, "f3 ab", "rep stos %eax,%es:(%edi)", 2},
        {64, "f2 ae", "repnz scas %es:(%rdi),%al", 2},
        {64, "e3 fe", "jrcxz   401000", 2},
        {32, "e3 fe", "jecxz   401000", 2},
        {32, "9a 44 33 22 11 66 55", "call    $0x5566:$0x11223344", 7},
        {16, "9a 44 33 66 55", "call    $0x5566:$0x3344", 5},
        {64, "dd d9", "fstp    st(1)", 2},
        {64, "db c9", "fcmovne st(1)", 2},
        {64, "ff e0", "jmpq    *%rax", 2},
        {32, "ff e0", "jmp     *%eax", 2},
        {64, "f2 ff 10", "bnd callq *(%rax)", 3},
        {64, "3e ff d0", "notrack callq *%rax", 3},
        {64, "3e ff 20", "notrack jmpq *%ds:(%rax)", 3},
        {64, "f2 e9 fa ff ff ff", "bnd jmpq 401000", 6},
        {64, "ff 30", "pushq   (%rax)", 2},
        {64, "d4 0a", "aam", 2},
        {64, "d4 f0", "aam     0xf0", 2},
        {64, "d5 0a", "aad", 2},
        {64, "06", "push    es", 1},
        {64, "1f", "pop     ds", 1},
        {64, "90", "nop", 1},
        {64, "f3 90", "nop", 2},
        {64, "66 90", "xchg    %ax,%ax", 2},
        {64, "98", "cwtl", 1},
        {64, "48 99", "cqto", 2},
        {64, "c8 10 00 01", "enter   $0x10,$0x1", 4},
        {64, "c2 08 00", "ret     $0x8", 3},
        {64, "c3", "retq", 1},
        {32, "c3", "ret", 1},
        {64, "cf", "iretq", 1},
        {64, "cd 80", "int     $0x80", 2},
        {64, "d9 c1", "fld     st(1)", 2},
        {64, "d9 00", "fldw    (%rax)", 2},
        {64, "d9 d0", "fnop", 2},
        {64, "db e2", "fnclex", 2},
        {64, "9b db e2", "fclex", 3},
        {64, "9b db e3", "finit", 3},
        {64, "db 28", "fldt    (%rax)", 2},
        {64, "dc 00", "fadd    (%rax)", 2},
        {64, "dc f9", "fdivr   st(1)", 2},
        {64, "dd cc", "fxch4   st(4)", 2},
        {64, "dd 00", "fldl    (%rax)", 2},
        {64, "8d 04 40", "lea     (%rax,%rax,2),%eax", 3},
    });
}

// Bytes and members that the maps leave undecodable give ".byte" of the first byte.
TEST(X86Disasm, Undecodable) {
    // The fallback names the first byte of the input, even when that is a prefix and the byte
    // without a row comes later: 66 0f 75 c1 gives .byte 0x66. Its size is 1, so a caller that
    // steps by size tries again at the very next byte. The cut-off rows lack operand bytes: 48 8b
    // 04 25 needs four displacement bytes and has none, and e8 has three of its four. There the
    // decoder must stop at the given length instead of reading on.
    check_table({
        {64, "27", ".byte 0x27", 1},
        {64, "60", ".byte 0x60", 1},
        {64, "9c", ".byte 0x9c", 1},
        {64, "d8", ".byte 0xd8", 1},
        {64, "e4", ".byte 0xe4", 1},
        {64, "f8", ".byte 0xf8", 1},
        {64, "c0 f1", ".byte 0xc0", 1},
        {64, "8f c8", ".byte 0x8f", 1},
        {64, "ff d8", ".byte 0xff", 1},
        {64, "d9 e8", ".byte 0xd9", 1},
        {64, "d9 d1", ".byte 0xd9", 1},
        {64, "0f f0 c1", ".byte 0x0f", 1},
        {64, "0f f7 c1", ".byte 0x0f", 1},
        {64, "0f c2 c1 20", ".byte 0x0f", 1},
        {64, "0f 3a 0f c1 08", ".byte 0x0f", 1},
        {64, "0f 7c c1", ".byte 0x0f", 1},
        {64, "0f 38 2b c1", ".byte 0x0f", 1},
        {64, "66 0f 75 c1", ".byte 0x66", 1},
        {64, "0f", ".byte 0x0f", 1},
        {64, "0f 38", ".byte 0x0f", 1},
        // Cut off by the end of the bytes.
        {64, "48 8b 04 25", ".byte 0x48", 1},
        {64, "66", ".byte 0x66", 1},
        {64, "e8 00 00 00", ".byte 0xe8", 1},
        {32, "0f 84 00 00", ".byte 0x0f", 1},
        {64, "48", ".byte 0x48", 1},
        {64, "", ".byte 0x00", 1},
    });
}

// Faults of a plain reading of the maps, decoded soundly.
TEST(X86Disasm, SoundForms) {
    // Builds n operand-size prefixes followed by tail; the blank after each 66 keeps the string in
    // the form of the other rows.
    auto prefixes = [](int n, const char *tail) {
        std::string s;
        for (int i = 0; i < n; i++)
            s += "66 ";
        return s + tail;
    };
    // The lengths sit on both sides of the 15-byte limit: 14 prefixes and one opcode make 15, 15
    // prefixes make 16. The nop tail below is 9 bytes, so 6 prefixes reach 15 and 7 reach 16. The
    // rows hold bare c_str() pointers, so these strings must stay alive until check_table returns.
    std::string at_limit = prefixes(14, "90");
    std::string past_limit = prefixes(15, "90");
    std::string long_run = prefixes(200, "90");
    std::string nop_at_limit = prefixes(6, "2e 0f 1f 84 00 00 00 00 00");
    std::string nop_past_limit = prefixes(7, "2e 0f 1f 84 00 00 00 00 00");
    // Here the fallback is preferred to a plausible but wrong text. If c5 were skipped as a lone
    // byte, f8 or 77 would be read as an opcode of its own, and the listing would show an
    // instruction that is not there. The same holds for a REX followed by another prefix: 48 66 90
    // must not come out as the xchg that 66 90 gives. The last row is the contrast: in 32-bit mode
    // 48 is dec %eax, a whole instruction of length 1, so the second 48 is left for the next call.
    check_table({
        // VEX in 64-bit mode: the byte after the prefix would name another instruction.
        {64, "c5 f8 77", ".byte 0xc5", 1},
        {64, "c4 e2 79 18 00", ".byte 0xc4", 1},
        {64, "c5 fa 6f 04 24", ".byte 0xc5", 1},
        {64, "66 c5 f9 6f c1", ".byte 0x66", 1},
        {64, "62 f1 7c 48 10 00", ".byte 0x62", 1},
        {32, "c5 f8 77", ".byte 0xc5", 1},
        // A C5 or C4 without its payload bytes is not a prefix, and still undecodable.
        {64, "c5", ".byte 0xc5", 1},
        // At most 15 bytes: a longer prefix run is undecodable, however long it is.
        {64, at_limit.c_str(), "xchg    %ax,%ax", 15},
        {64, past_limit.c_str(), ".byte 0x66", 1},
        {64, long_run.c_str(), ".byte 0x66", 1},
        {64, nop_at_limit.c_str(), "nopw    %cs:0x0(%rax,%rax,1)", 15},
        {64, nop_past_limit.c_str(), ".byte 0x66", 1},
        // A prefix byte after REX has no row: the fallback, never another row's text.
        {64, "48 66 90", ".byte 0x48", 1},
        {64, "40 f3 a4", ".byte 0x40", 1},
        {64, "41 f0 ff 00", ".byte 0x41", 1},
        {64, "48 2e 8b 00", ".byte 0x48", 1},
        // A second REX is a prefix byte too: not inc or dec as in 32-bit mode.
        {64, "48 48 89 e5", ".byte 0x48", 1},
        {64, "40 41 ff c0", ".byte 0x40", 1},
        {32, "48 48", "dec     %eax", 1},
    });
}

// The two-byte map after 0F and the three-byte map 0F 38.
TEST(X86Disasm, TwoAndThreeByteMaps) {
    // A 66, F3 or F2 before 0F can select another instruction instead of changing the operand
    // size: 0f 10 is movups, with 66 movupd, with f3 movss, and f2 0f 11 is movsd. REX bits extend
    // the register numbers, so 45 turns %xmm0 and %xmm1 into %xmm8 and %xmm9. The last byte of 0f
    // c2 picks the comparison and counts in the size: 00 gives cmpeqps, 11 after f3 gives
    // cmplt_oqss. The near jumps take a 4-byte displacement, in the 16-bit row as well: 0x401000 +
    // 6 - 6 is 0x401000.
    check_table({
        {64, "0f 10 c1", "movups  %xmm1,%xmm0", 3},
        {64, "f3 0f 10 c1", "movss   %xmm1,%xmm0", 4},
        {64, "f2 0f 11 08", "movsd   %xmm1,(%rax)", 4},
        {64, "66 0f 10 c1", "movupd  %xmm1,%xmm0", 4},
        {64, "45 0f 10 c1", "movups  %xmm9,%xmm8", 4},
        {64, "66 0f ef c0", "pxor    %xmm0,%xmm0", 4},
        {64, "0f ef c1", "pxor    %mm1,%mm0", 3},
        {64, "0f de c1", "pmaxub  %mm1,%mm0", 3},
        {64, "0f df c1", "pandn   %mm1,%mm0", 3},
        {64, "0f f1 c1", "psllw   %mm1,%mm0", 3},
        {64, "0f f8 c1", "psubb   %mm1,%mm0", 3},
        {64, "66 0f 6e c1", "movd    %ecx,%xmm0", 4},
        {64, "66 48 0f 6e c1", "movq    %rcx,%xmm0", 5},
        {64, "0f 7e c1", "movd    %mm0,%ecx", 3},
        {64, "f3 0f 7e c1", "movq    %xmm1,%xmm0", 4},
        {64, "0f c2 c1 00", "cmpeqps %xmm1,%xmm0", 4},
        {64, "f3 0f c2 08 11", "cmplt_oqss (%rax),%xmm1", 5},
        {64, "66 0f c2 c1 1f", "cmptrue_uspd %xmm1,%xmm0", 5},
        {64, "0f bc c1", "bsf     %ecx,%eax", 3},
        {64, "0f b1 c1", "cmpxchg %eax,%ecx", 3},
        {64, "0f b6 c1", "movzbl  %cl,%eax", 3},
        {64, "48 0f b7 c1", "movzwq  %cx,%rax", 4},
        {64, "48 0f be 00", "movsbq  (%rax),%rax", 4},
        {64, "0f 1f 44 00 00", "nopl    0x0(%rax,%rax,1)", 5},
        {64, "66 0f 1f 44 00 00", "nopw    0x0(%rax,%rax,1)", 6},
        {64, "0f 1f 00", "nopl    (%rax)", 3},
        {64, "f3 0f 1e fa", "endbr64", 4},
        {64, "f3 0f 1e fb", "endbr32", 4},
        {64, "0f 1e fa", "hint_nop %edx", 3},
        {64, "0f ae 38", "sfence", 3},
        {64, "0f ae e8", "lfence", 3},
        {64, "0f ae 10", "ldmxcsr (%rax)", 3},
        {64, "0f 84 fa ff ff ff", "je      401000", 6},
        {16, "0f 85 fa ff ff ff", "jne     401000", 6},
        {64, "0f 94 c0", "sete    %al", 3},
        {64, "48 0f 4f c1", "cmovg   %rcx,%rax", 4},
        {64, "66 0f 38 f6 c1", "adcx    %ecx,%eax", 5},
        {64, "66 48 0f 38 f6 c1", "adcx    %rcx,%rax", 6},
        {64, "66 0f 38 2b c1", "packusdw %xmm1,%xmm0", 5},
        {64, "0f 38 1c c1", "pabsb   %mm1,%mm0", 4},
        {64, "f2 0f 2a c0", "cvtsi2sd %eax,%xmm0", 4},
        {64, "f2 48 0f 2a 00", "cvtsi2sdq (%rax),%xmm0", 5},
        {64, "f3 0f 2c c1", "cvttss2si %xmm1,%eax", 4},
        {64, "66 0f 2e c1", "ucomisd %xmm1,%xmm0", 4},
        {64, "0f 2f c1", "comiss  %xmm1,%xmm0", 3},
        {64, "f2 0f 51 c1", "sqrtsd  %xmm1,%xmm0", 4},
        {64, "f3 0f 5a c1", "cvtss2sd %xmm1,%xmm0", 4},
        {64, "f3 0f 5b c1", "cvttps2dq %xmm1,%xmm0", 4},
        {64, "66 0f 6f 00", "movdqa  (%rax),%xmm0", 4},
        {64, "f3 0f 7f 00", "movdqu  %xmm0,(%rax)", 4},
        {64, "66 0f 70 c1 1b", "pshufd  $0x1b,%xmm1,%xmm0", 5},
        {64, "66 0f 73 d8 08", "psrldq  $0x8,%xmm0", 5},
        {64, "66 0f d6 00", "movq    %xmm0,(%rax)", 4},
        {64, "66 0f e7 00", "movntdq %xmm0,(%rax)", 4},
        {64, "0f a2", "cpuid", 2},
        {64, "0f a5 c2", "shld    %cl,%eax,%edx", 3},
        {64, "0f a4 c2 04", "shld    $0x4,%eax,%edx", 4},
        {64, "0f ba e0 03", "bt      $0x3,%eax", 4},
        {64, "0f ba 20 03", "btl     $0x3,(%rax)", 4},
        {64, "0f c8", "bswap   %eax", 2},
        {64, "49 0f c8", "bswap   %r8", 3},
        {64, "0f a0", "push    fs", 2},
        {64, "0f 0b", "ud2", 2},
    });
}

// Branch destinations named through a stand-in of the symbol readers.
struct FakeSymbol {
    const char *name;
    uint64_t address;
};
// The symbol that fake_find hands out; null makes the lookup fail. It is not owned, so it must
// point at an object that is alive during the decode.
FakeSymbol *fake_symbol = nullptr;
// Counts the calls of fake_find, failed ones included, which lets a test show that no lookup was
// tried.
int lookups = 0;

// Ignores the address asked for and returns fake_symbol whatever it is, so a case can offer a
// symbol that lies above the destination. A frame other than -1 is refused, which ties the tests
// to a lookup made without a stack frame.
int fake_find(DebugContext *, int frame, uint64_t, Symbol **sym) {
    lookups++;
    if (frame != -1 || fake_symbol == nullptr) {
        errno = ERR_SYM_NOT_FOUND;
        return -1;
    }
    *sym = reinterpret_cast<Symbol *>(fake_symbol);
    return 0;
}
// Passes a null name on with a return of 0: an anonymous symbol is a successful answer without a
// name, not an error.
int fake_name(Symbol *sym, char **name) {
    *name = const_cast<char *>(reinterpret_cast<FakeSymbol *>(sym)->name);
    return 0;
}
int fake_address(Symbol *sym, uint64_t *address) {
    *address = reinterpret_cast<FakeSymbol *>(sym)->address;
    return 0;
}

// Tests that need names use this fixture; the plain X86Disasm tests run without callbacks and
// without a context.
class X86DisasmSymbols : public ::testing::Test {
  protected:
    void SetUp() override {
        DisasmSymbolLookup lookup = {.find_symbol_by_addr = fake_find,
                                     .get_symbol_name = fake_name,
                                     .get_symbol_address = fake_address};
        disasm_x86_set_symbol_lookup(&lookup);
        lookups = 0;
    }
    // The lookup record is global to the decoder, so it is removed here to keep it from reaching
    // tests outside the fixture.
    void TearDown() override {
        disasm_x86_set_symbol_lookup(nullptr);
        fake_symbol = nullptr;
    }
    // Lends its address as a non-null context. The callbacks here do not read through that
    // pointer, so its type does not matter.
    int dummy_ctx = 0;
    DisassemblerParams params{reinterpret_cast<DebugContext *>(&dummy_ctx), 0, 0, 0};
};

TEST_F(X86DisasmSymbols, NamesDestinations) {
    static std::string long_name(300, 'n');
    // The call goes to 0x401000, so a symbol at 0x400ff0 gives the offset 0x401000 - 0x400ff0 =
    // 0x10, and one exactly at the destination gives no offset at all. In the other cases the text
    // falls back to the bare address.
    struct {
        FakeSymbol sym;
        bool found;
        const char *text;
    } cases[] = {
        {{"f", 0x400ff0}, true, "callq   401000 <f+0x10>"},
        {{"f", 0x401000}, true, "callq   401000 <f>"},
        {{"f", 0x401001}, true, "callq   401000"},     // a symbol above the destination
        {{nullptr, 0x401000}, true, "callq   401000"}, // anonymous
        {{"f", 0}, false, "callq   401000"},           // not found
    };
    std::vector<uint8_t> call = parse_hex("e8 fb ff ff ff");
    for (auto &c : cases) {
        // The copy lives for one pass of the loop, so fake_symbol has to be set again before a
        // later decode that looks up a name.
        FakeSymbol sym = c.sym;
        fake_symbol = c.found ? &sym : nullptr;
        DisassemblyResult *r = run(64, call, 0x401000, &params);
        EXPECT_STREQ(r->text, c.text);
        // The name changes the text alone: the length stays that of the opcode and its four
        // displacement bytes.
        EXPECT_EQ(r->size, 5u);
    }
    // No context: no lookup at all.
    FakeSymbol f = {"f", 0x400ff0};
    // This symbol would give <f+0x10>, so a bare address below can only come from the missing
    // context.
    fake_symbol = &f;
    // The cases above have raised the counter; it must start from 0 for the two checks that
    // follow.
    lookups = 0;
    EXPECT_STREQ(run(64, call, 0x401000)->text, "callq   401000");
    EXPECT_EQ(lookups, 0);
    // Only branch destinations are named: a RIP-relative operand is not.
    EXPECT_STREQ(run(64, parse_hex("8b 05 f0 ff ff ff"), 0x401000, &params)->text,
                 "mov     -0x10(%rip),%eax");
    EXPECT_EQ(lookups, 0);
    // A long name is cut at 127 characters; the text stays terminated.
    FakeSymbol big = {long_name.c_str(), 0x400000};
    // The text before the name, "callq   401000 <", takes 16 characters, which leaves room for 111
    // of the 300 letters; the offset and the closing bracket are cut off too.
    fake_symbol = &big;
    DisassemblyResult *r = run(64, call, 0x401000, &params);
    EXPECT_EQ(strlen(r->text), 127u);
    // rfind with position 0 matches at the start or not at all, so this checks the beginning of
    // the text.
    EXPECT_EQ(std::string(r->text).rfind("callq   401000 <nnn", 0), 0u);
    EXPECT_EQ(r->size, 5u);
}

// A partial record of lookups names nothing rather than calling an empty slot.
TEST_F(X86DisasmSymbols, PartialLookupRecordLeavesBareAddress) {
    // Takes the place of the complete record from SetUp. The find slot is filled and just the name
    // slot is empty, so a check of the find slot alone would not be enough.
    DisasmSymbolLookup partial = {.find_symbol_by_addr = fake_find,
                                  .get_symbol_name = nullptr,
                                  .get_symbol_address = fake_address};
    disasm_x86_set_symbol_lookup(&partial);
    FakeSymbol f = {"f", 0x400ff0};
    fake_symbol = &f;
    EXPECT_STREQ(run(64, parse_hex("e8 fb ff ff ff"), 0x401000, &params)->text, "callq   401000");
    // Zero shows that the record is judged before its first use: even the callback that is present
    // is not called.
    EXPECT_EQ(lookups, 0);
}

// The state is cleared on every call: a REX or prefix of one call never reaches the next.
TEST(X86Disasm, StateResetBetweenCalls) {
    // The order of these four calls is the test. The first sets a lock prefix, a 16-bit operand
    // size and a REX that selects %r8. The second sets a bare REX, and if that lasted, the third
    // would print %sil instead of %dh. In the last call anything left from the first would show as
    // lock, incw or %r8.
    EXPECT_STREQ(run(64, parse_hex("f0 66 41 ff 00"), 0)->text, "lock    incw (%r8)");
    EXPECT_STREQ(run(64, parse_hex("40 88 f0"), 0)->text, "mov     %sil,%al");
    EXPECT_STREQ(run(64, parse_hex("88 f0"), 0)->text, "mov     %dh,%al");
    EXPECT_STREQ(run(64, parse_hex("ff 00"), 0)->text, "incl    (%rax)");
}

} // namespace
