// Frame rules to location commands: each rule kind and each expression operation on crafted
// entries, with the command lists compared exactly; the commands are then run on plain bytes to
// show that they compute what the rule says.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "framework/loc_expr.h"
#include "services/dwarf/dwarf_frame.h"
#include "services/dwarf/dwarf_frame_rules.h"
#include "services/dwarf/dwarf_frame_test_support.h"

namespace {

using cfi_test::Buf;
using cfi_test::Bytes;
using cfi_test::cie_body;
using cfi_test::CraftedCfi;
using cfi_test::fde_body;
using cfi_test::FrameSection;
using cfi_test::render_cmds;
using cfi_test::x86_64_initial;

// Maps by a fixed shift, so a mapped operand can't be confused with the raw one: 0x4000 becomes
// 0x14000.
int map_plus_0x10000(DebugContext *, ElfFile *, ElfSection *, uint64_t addr, uint64_t *res) {
    *res = addr + 0x10000;
    return 0;
}

// Reports failure through errno and -1 and leaves the result unwritten, which lets a test check
// that the error code survives the lookup.
int map_fails(DebugContext *, ElfFile *, ElfSection *, uint64_t, uint64_t *) {
    errno = ERR_INV_ADDRESS;
    return -1;
}

// Each test calls run() first and commands() second: run() leaves its result in the global
// dwarf_stack_trace_* records, and commands() renders whatever the last lookup left there.
class CfiRules : public cfi_test::ThreadFixture {
  protected:
    // Hooks are global state. They are cleared even after a failed test, because ExpressionErrors
    // counts on there being no mapping hook.
    void TearDown() override {
        dwarf_frame_set_hooks(nullptr);
        ThreadFixture::TearDown();
    }
    // One FDE over [0x1000, 0x1100) with these instructions after the x86-64 entry state.
    std::string run(const Bytes &ins, uint16_t machine = EM_X86_64) {
        FrameSection fs;
        // The CIE goes in first, since its offset is what the FDE uses to point back to it.
        const uint64_t c = fs.cie(cie_body(x86_64_initial()));
        fs.fde(c, fde_body(0x1000, 0x100, ins));
        CraftedCfi cfi;
        cfi.machine = machine;
        ElfFile *file = cfi.add(".debug_frame", fs.b.b).open(dir);
        EXPECT_NE(file, nullptr);
        // 0x1000 is the first address of the FDE, so the instructions under test need no advance
        // to be in force. The returned text is empty on success.
        return cfi_test::lookup(thread, file, cfi_test::find_section(file, ".text"), 0x1000);
    }
    // The commands of a record: "cfa" the frame address, "pc" the first record, else a
    // register's record after the first.
    std::string commands(const std::string &which) {
        if (which == "cfa")
            return render_cmds(dwarf_stack_trace_fp);
        if (which == "pc")
            return dwarf_stack_trace_regs_cnt > 0 ? render_cmds(dwarf_stack_trace_regs[0]) : "";
        // The search starts at index 1 because record 0 is the PC. Without that, "rip" could match
        // the PC record and the return-address column would go unchecked.
        const StackTracingCommands *r = cfi_test::find_record(which.c_str(), 1);
        return r != nullptr ? render_cmds(r) : "(none)";
    }
    elf_test::TempDir dir;
};

// Offsets in the instructions are factored: an operand of 2 comes out as #-16, a factor of -8. The
// low six bits of 0x80 | 3 select column 3, rbx. Only the "offset" and "expression" rules end in a
// read (*8); their "val_" forms give the value itself.
TEST_F(CfiRules, RuleKinds) {
    struct Case {
        const char *what;
        Bytes ins;
        const char *record;
        const char *cmds;
    };
    const Bytes breg7_8 = Buf().u1(0x77).sleb(8).b; // DW_OP_breg7 8
    const Case cases[] = {
        {"CFA register + offset", Buf().u1(0x0E).uleb(16).b, "cfa", "%rsp #16 +"},
        {"CFA register alone", Buf().u1(0x0C).uleb(6).uleb(0).b, "cfa", "%rbp"},
        {"CFA expression: no frame address first",
         Buf().u1(0x0F).uleb(breg7_8.size()).bytes(breg7_8).b, "cfa", "%rsp #8 +"},
        {"PC from the return-address column", {}, "pc", "cfa #-8 + *8"},
        {"the return-address column again", {}, "rip", "cfa #-8 + *8"},
        {"offset", Buf().u1(0x80 | 3).uleb(2).b, "rbx", "cfa #-16 + *8"},
        {"offset 0", Buf().u1(0x80 | 3).uleb(0).b, "rbx", "cfa *8"},
        {"val_offset 0 (rsp by default)", {}, "rsp", "cfa"},
        {"val_offset", Buf().u1(0x14).uleb(3).uleb(2).b, "rbx", "cfa #-16 +"},
        {"same value", {}, "rbx", "%rbx"},
        {"register", Buf().u1(0x09).uleb(3).uleb(12).b, "rbx", "%r12"},
        {"expression: frame address first, read last",
         Buf().u1(0x10).uleb(3).uleb(breg7_8.size()).bytes(breg7_8).b, "rbx", "cfa %rsp #8 + *8"},
        {"val_expression: no read", Buf().u1(0x16).uleb(3).uleb(breg7_8.size()).bytes(breg7_8).b,
         "rbx", "cfa %rsp #8 +"},
        {"undefined: no record", Buf().u1(0x07).uleb(3).b, "rbx", "(none)"},
        {"register without definition: no record", Buf().u1(0x09).uleb(3).uleb(900).b, "rbx",
         "(none)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Stops at the first failed lookup, as the records would not describe this case.
        ASSERT_EQ(run(c.ins), "");
        EXPECT_EQ(commands(c.record), c.cmds);
    }
}

// The lists are only rendered here, not run, so operators may appear without enough operands on
// the stack. Constants show how operands are widened: byte 0xFF gives 255 as unsigned and -1 as
// signed. A register with offset 0 gets no addition, and opcode 0x96 adds no command.
TEST_F(CfiRules, ExpressionOperations) {
    struct Case {
        Bytes ops;
        const char *cmds; // after the leading "cfa" of a val_expression rule
    };
    const Case cases[] = {
        {Buf().u1(0x35).b, "#5"},
        {Buf().u1(0x08).u1(0xFF).b, "#255"},
        {Buf().u1(0x09).u1(0xFF).b, "#-1"},
        {Buf().u1(0x0A).u2(0xFFFE).b, "#65534"},
        {Buf().u1(0x0B).u2(0xFFFE).b, "#-2"},
        {Buf().u1(0x0C).u4(0xFFFFFFFD).b, "#4294967293"},
        {Buf().u1(0x0D).u4(0xFFFFFFFD).b, "#-3"},
        {Buf().u1(0x0E).u8(7).b, "#7"},
        {Buf().u1(0x0F).u8(~uint64_t{3}).b, "#-4"},
        {Buf().u1(0x10).uleb(300).b, "#300"},
        {Buf().u1(0x11).sleb(-300).b, "#-300"},
        {Buf().u1(0x23).uleb(16).b, "#16 +"},
        {Buf().u1(0x06).b, "*8"},
        {Buf().u1(0x94).u1(4).b, "*4"},
        {Buf().u1(0x1A).u1(0x1C).u1(0x21).u1(0x22).u1(0x24).b, "& - | + <<"},
        {Buf().u1(0x2A).u1(0x2B).u1(0x2C).u1(0x2D).b, ">= > <= <"},
        {Buf().u1(0x53).b, "%rbx"},
        {Buf().u1(0x76).sleb(-8).b, "%rbp #-8 +"},
        {Buf().u1(0x76).sleb(0).b, "%rbp"},
        {Buf().u1(0x90).uleb(12).b, "%r12"},
        {Buf().u1(0x92).uleb(6).sleb(24).b, "%rbp #24 +"},
        {Buf().u1(0x96).u1(0x30).b, "#0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmds);
        // A val_expression rule (0x16) for rbx adds no final read, so everything after "cfa" comes
        // from the operations under test.
        ASSERT_EQ(run(Buf().u1(0x16).uleb(3).uleb(c.ops.size()).bytes(c.ops).b), "");
        EXPECT_EQ(commands("rbx"), std::string("cfa ") + c.cmds);
    }
}

// The register number 2^40 has zero in its low 32 bits: cut to 32 bits it would pass for column 0
// instead of failing. The last case gives an 8-byte constant only four bytes.
TEST_F(CfiRules, ExpressionErrors) {
    struct Case {
        Bytes ops;
        const char *error;
    };
    const Case cases[] = {
        {Buf().u1(0x12).b, "Unsupported DWARF expression op"}, // DW_OP_dup
        {Buf().u1(0x90).uleb(900).b, "Cannot read DWARF frame info"},
        {Buf().u1(0x92).uleb(uint64_t{1} << 40).sleb(0).b, "Cannot read DWARF frame info"},
        {Buf().u1(0x03).u8(0x4000).b, "Cannot get object run-time address"}, // no mapping hook
        {Buf().u1(0x0E).u4(1).b, "Cannot read past the end"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        // Both as the CFA and as a register rule.
        std::string err = run(Buf().u1(0x0F).uleb(c.ops.size()).bytes(c.ops).b);
        // rfind with position 0 is a prefix test; the message may continue with details.
        EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
        err = run(Buf().u1(0x10).uleb(3).uleb(c.ops.size()).bytes(c.ops).b);
        EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
    }
}

TEST_F(CfiRules, AddressOperandsAreMappedToRunTime) {
    const Bytes ops = Buf().u1(0x03).u8(0x4000).b;
    const DwarfFrameHooks ok = {.map_to_run_time_address = map_plus_0x10000};
    dwarf_frame_set_hooks(&ok);
    ASSERT_EQ(run(Buf().u1(0x0F).uleb(ops.size()).bytes(ops).b), "");
    // 0x4000 + 0x10000 = 0x14000, which is 81920 in decimal.
    EXPECT_EQ(commands("cfa"), "#81920");
    const DwarfFrameHooks fails = {.map_to_run_time_address = map_fails};
    dwarf_frame_set_hooks(&fails);
    const std::string err = run(Buf().u1(0x0F).uleb(ops.size()).bytes(ops).b);
    EXPECT_EQ(err.rfind("Cannot get object run-time address", 0), 0u) << err;
    // The hook's own code must still be readable from errno after the lookup has wrapped it in its
    // message.
    EXPECT_EQ(get_error_code(errno), ERR_INV_ADDRESS);
}

TEST_F(CfiRules, MachineAdjustments) {
    // ARM: the PC (DWARF 15) gets bit 0 cleared; the CFA rule on SP (13).
    FrameSection fs;
    const uint64_t c = fs.cie(
        cie_body(Buf().u1(0x0C).uleb(13).uleb(0).u1(0x80 | 14).uleb(1).b, 1, "", {}, 8, 0, 14));
    // Operand 2 puts the saved PC at CFA - 16. The expected "#-2 &" keeps every bit but bit 0, so
    // a loaded 0x8001 would become 0x8000.
    fs.fde(c, fde_body(0x1000, 0x100, Buf().u1(0x80 | 15).uleb(2).b));
    CraftedCfi cfi;
    cfi.machine = EM_ARM;
    ElfFile *file = cfi.add(".debug_frame", fs.b.b).open(dir);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(cfi_test::lookup(thread, file, nullptr, 0x1000), "");
    // DWARF 15 is the x86-64 table's r15 row here: the adjustment follows the number.
    EXPECT_EQ(commands("r15"), "cfa #-16 + *8 #-2 &");
}

TEST_F(CfiRules, CommandsComputeTheRules) {
    // At 0x1004 of the prologue: CFA = rbp + 16, rbp saved at CFA - 16, PC at CFA - 8.
    const Bytes ins =
        Buf().u1(0x41).u1(0x0E).uleb(16).u1(0x80 | 6).uleb(2).u1(0x43).u1(0x0D).uleb(6).b;
    FrameSection fs;
    const uint64_t c = fs.cie(cie_body(x86_64_initial()));
    fs.fde(c, fde_body(0x1000, 0x100, ins));
    ElfFile *file = CraftedCfi().add(".debug_frame", fs.b.b).open(dir);
    // The advances of 1 and 3 bytes add up to 4, so 0x1004 is the first address where the CFA is
    // based on rbp.
    ASSERT_EQ(cfi_test::lookup(thread, file, nullptr, 0x1004), "");

    // These are static because member functions of a local struct cannot use the enclosing
    // function's automatic variables.
    static uint8_t mem[32];
    static uint64_t rbp_value;
    // Every byte differs, so a read from a wrong address gives a wrong value.
    for (int i = 0; i < 32; i++)
        mem[i] = static_cast<uint8_t>(0xA0 + i);
    rbp_value = 0x7000;
    struct Access {
        static int read_mem(void *, DebugContext *, uint64_t addr, void *buf, size_t size) {
            // The bytes stand for addresses 0x7000 to 0x701F; a read reaching outside them fails.
            if (addr < 0x7000 || addr + size > 0x7000 + sizeof mem) {
                errno = EFAULT;
                return -1;
            }
            memcpy(buf, mem + (addr - 0x7000), size);
            return 0;
        }
        static int read_reg(void *, DebugContext *, StackFrame *, RegisterDefinition *def, size_t,
                            size_t size, uint8_t *buf) {
            // Only rbp is available, so a CFA list still based on rsp would fail here.
            if (strcmp(def->name, "rbp") != 0) {
                errno = ERR_OTHER;
                return -1;
            }
            memcpy(buf, &rbp_value, size);
            return 0;
        }
    };
    const LocationAccess access = {.read_mem = Access::read_mem,
                                   .write_mem = nullptr,
                                   .read_reg = Access::read_reg,
                                   .write_reg = nullptr,
                                   .data = nullptr};
    StackFrame frame{};
    frame.top_frame = 1;
    frame.context = thread;
    Trap trap;
    uint64_t cfa = 0;
    // trap_run returns false if the evaluation raises an error, which fails the test.
    ASSERT_TRUE(trap_run(&trap, [&] {
        LocationExpressionState *st =
            loc_expr_evaluate(&access, thread, &frame, dwarf_stack_trace_fp->cmds,
                              dwarf_stack_trace_fp->cmds_cnt, nullptr, 0);
        // An ASSERT inside the lambda leaves only the lambda. The test then goes on with cfa still
        // 0, and the comparison below fails too.
        ASSERT_EQ(st->stack_depth, 1u);
        cfa = st->value_stack[0];
    }));
    // rbp + 16 = 0x7000 + 0x10.
    EXPECT_EQ(cfa, 0x7010u);
    // Must be set before the second evaluation: the PC's list begins with "cfa", which takes its
    // value from the frame.
    frame.frame_address = cfa;
    ASSERT_TRUE(trap_run(&trap, [&] {
        LocationExpressionState *st =
            loc_expr_evaluate(&access, thread, &frame, dwarf_stack_trace_regs[0]->cmds,
                              dwarf_stack_trace_regs[0]->cmds_cnt, nullptr, 0);
        ASSERT_EQ(st->stack_depth, 1u);
        uint64_t want;
        // The PC is read at CFA - 8 = 0x7008, which is offset 8 in mem. Copying the expected value
        // the same way keeps the check independent of byte order.
        memcpy(&want, mem + 8, 8);
        EXPECT_EQ(st->value_stack[0], want);
    }));
}

} // namespace
