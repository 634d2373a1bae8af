// The register and frame layer on fake threads and a fake register table: FrameIDs and
// RegisterIDs, lookups by debug-information number, per-frame register access and the PC helpers.
#include "framework/cpudefs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "framework/context.h"
#include "framework/errors.h"
#include "framework/fake_context_layer.h"
#include "framework/myalloc.h"

namespace {

using fake_ctx::row;

// Checks that registers and frames can be named by text IDs, found by debug-information number,
// and read or written through a stack frame. The fixture builds a process, P100, and a thread,
// P100.101, with zeroed registers, and hands out frames whose number decides where a write lands:
// frame 0 goes to the thread's registers, a higher frame to a copy of its own. Failures come back
// as -1 or a null pointer with errno set, so the tests compare either the plain code or, through
// this helper, its message. The fake layer keeps settings between calls, which teardown has to put
// back.
std::string error_text(int err) {
    return errno_to_str(err);
}

// The thread has registers and the process has none, so proc serves as the context on which
// register calls must fail.
class CpudefsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_ctx::setup();
        proc = fake_ctx::make_process(100);
        thread = fake_ctx::make_thread(proc, 101);
        // TopFrame and OuterFrames compare raw bytes of this buffer; the check that an outer
        // frame's write left the thread alone relies on byte 40 starting at 0.
        memset(fake_ctx::regs(thread), 0, REGISTER_BUFFER_SIZE);
    }
    void TearDown() override {
        // A write to an outer frame leaves a heap buffer in register_copy, and the frame's holder
        // has to free it.
        for (StackFrame &f : frames)
            loc_free(f.register_copy);
        // The read error and the PC row are settings of the fake layer, not of the fixture, so a
        // test that leaves them set would disturb the next one. A null PC row brings back the
        // default row rather than removing it.
        fake_ctx::set_read_error(0);
        fake_ctx::set_pc_row(nullptr);
        fake_ctx::finish(proc);
    }
    // Frame n of the thread; frame 0 is the top frame.
    StackFrame *frame(int n) {
        // n must be 0 to 3. Calling this again for the same n resets the number, the flag and the
        // context but keeps register_copy, so values written earlier stay readable.
        StackFrame *f = &frames[n];
        f->frame_number = n;
        f->top_frame = n == 0;
        f->context = thread;
        return f;
    }
    DebugContext *proc = nullptr;
    DebugContext *thread = nullptr;
    StackFrame frames[4] = {};
};

TEST_F(CpudefsTest, RegisterIdsRoundTrip) {
    // The ID is "R", the row's index in the table, "@" with the frame number, then "." and the
    // context's ID.
    char *id = register2id(thread, 3, row(5));
    ASSERT_NE(id, nullptr);
    EXPECT_STREQ(id, "R5@3.P100.101");
    DebugContext *ctx = nullptr;
    RegisterDefinition *def = nullptr;
    int frame_no = 0;
    ASSERT_EQ(id2register(id, &ctx, &frame_no, &def), 0);
    EXPECT_EQ(ctx, thread);
    EXPECT_EQ(frame_no, 3);
    EXPECT_EQ(def, row(5));

    // Both constants give an ID without "@", and parsing such an ID yields STACK_TOP_FRAME.
    // STACK_NO_FRAME therefore does not survive the round trip.
    for (int frame_no_in : {STACK_NO_FRAME, STACK_TOP_FRAME}) {
        id = register2id(thread, frame_no_in, row(fake_ctx::ROW_PC));
        EXPECT_STREQ(id, "R3.P100.101");
        ASSERT_EQ(id2register(id, &ctx, &frame_no, &def), 0);
        EXPECT_EQ(frame_no, STACK_TOP_FRAME);
        EXPECT_EQ(def, row(fake_ctx::ROW_PC));
    }

    // A row that is not in the table has no ID.
    RegisterDefinition stray = *row(0);
    errno = 0;
    EXPECT_EQ(register2id(thread, 0, &stray), nullptr);
    EXPECT_EQ(error_text(errno), "Invalid register ID");
    EXPECT_EQ(register2id(proc, 0, row(0)), nullptr);
}

TEST_F(CpudefsTest, BadRegisterIdsFailWithTheirReason) {
    struct Case {
        const char *id;
        int error; // a plain code, or 0 when the text below is the message
        const char *text;
    };
    // The rows follow the stages an ID passes. Syntax errors come first, and an index of
    // 4000000000 counts as one because it is above the int range, though it would fit a 32-bit
    // unsigned. Then the context must exist, then it must have registers, and last the index must
    // name a row: R8 parses well but lies past the table.
    const Case cases[] = {
        {"X5.P100.101", 0, "Malformed register ID"},
        {"R", 0, "Malformed register ID"},
        {"R.P100.101", 0, "Malformed register ID"},
        {"Rx.P100.101", 0, "Malformed register ID"},
        {"R5@x.P100.101", 0, "Malformed register ID"},
        {"R5@.P100.101", 0, "Malformed register ID"},
        {"R5P100.101", 0, "Malformed register ID"},
        {"R-1.P100.101", 0, "Malformed register ID"},
        {"R99999999999.P100.101", 0, "Malformed register ID"},
        {"R5@99999999999.P100.101", 0, "Malformed register ID"},
        {"", 0, "Malformed register ID"},
        {"R5.P999.1", ERR_INV_CONTEXT, nullptr},
        {"R5.", ERR_INV_CONTEXT, nullptr},
        {"R5.P100", 0, "Context has no registers"},
        {"R8.P100.101", 0, "Invalid register ID"},
        {"R4000000000.P100.101", 0, "Malformed register ID"},
    };
    for (const Case &c : cases) {
        DebugContext *ctx = thread;
        // A valid row is put here first, so the null check at the end of the loop proves that a
        // failing call clears the pointer.
        RegisterDefinition *def = row(0);
        int frame_no = 7;
        errno = 0;
        EXPECT_EQ(id2register(c.id, &ctx, &frame_no, &def), -1) << c.id;
        // Rows with a code expect errno to hold that plain code; the others expect a code that
        // carries a message, which can be compared only as text.
        if (c.error != 0) {
            EXPECT_EQ(errno, c.error) << c.id;
        } else {
            EXPECT_EQ(error_text(errno), c.text) << c.id;
        }
        EXPECT_EQ(def, nullptr) << c.id;
    }
}

TEST_F(CpudefsTest, RegisterNumbersParseWithoutLookups) {
    const char *ctx_id = nullptr;
    int frame_no = 0;
    unsigned index = 9;
    // No context P5.6 was created, so success here shows that the number parser leaves the context
    // part unresolved.
    ASSERT_EQ(id2reg_num("R7@2.P5.6", &ctx_id, &frame_no, &index), 0);
    EXPECT_STREQ(ctx_id, "P5.6");
    EXPECT_EQ(frame_no, 2);
    EXPECT_EQ(index, 7u);
    ASSERT_EQ(id2reg_num("R0.P1", &ctx_id, &frame_no, &index), 0);
    EXPECT_STREQ(ctx_id, "P1");
    EXPECT_EQ(frame_no, STACK_TOP_FRAME);
    EXPECT_EQ(index, 0u);
    // "R7@2P1" has a good index and frame before its missing dot, yet the outputs must hold the
    // defaults and not 7 and 2. The error is the plain ERR_OTHER, unlike the message id2register
    // gives for the same kind of mistake.
    for (const char *bad : {"FP1.P1", "R7@.P1", "R7", "R7@2P1"}) {
        errno = 0;
        EXPECT_EQ(id2reg_num(bad, &ctx_id, &frame_no, &index), -1) << bad;
        EXPECT_EQ(errno, ERR_OTHER) << bad;
        EXPECT_EQ(ctx_id, nullptr) << bad;
        EXPECT_EQ(frame_no, STACK_TOP_FRAME) << bad;
        EXPECT_EQ(index, 0u) << bad;
    }
}

TEST_F(CpudefsTest, FrameIdsRoundTrip) {
    char *id = frame2id(thread, 3);
    EXPECT_STREQ(id, "FP3.P100.101");
    DebugContext *ctx = nullptr;
    int frame_no = -1;
    // Unlike register IDs, a bad frame ID gives ERR_INV_CONTEXT whatever is wrong with it: bad
    // syntax, an unknown thread, or a process such as P100 in place of a thread.
    ASSERT_EQ(id2frame(id, &ctx, &frame_no), 0);
    EXPECT_EQ(ctx, thread);
    EXPECT_EQ(frame_no, 3);
    for (const char *bad : {"FP3.P100", "FPx.P100.101", "F3.P100.101", "FP3P100.101", "FP.P100.101",
                            "FP3.P100.999", "FP99999999999.P100.101", ""}) {
        errno = 0;
        EXPECT_EQ(id2frame(bad, &ctx, &frame_no), -1) << bad;
        EXPECT_EQ(errno, ERR_INV_CONTEXT) << bad;
    }
}

TEST_F(CpudefsTest, LookupByDebugInfoNumber) {
    RegisterNumbering dwarf = {};
    dwarf.machine = ELF_MACHINE_X86_64;
    // The two numberings are separate columns of the table: 1 finds a row as a DWARF number but
    // none as an EH frame number, as the failing cases below show.
    dwarf.id_type = REGNUM_DWARF;
    RegisterNumbering eh = dwarf;
    eh.id_type = REGNUM_EH_FRAME;
    EXPECT_EQ(get_reg_by_id(thread, 0, &dwarf), row(fake_ctx::ROW_R0));
    EXPECT_EQ(get_reg_by_id(thread, 1, &dwarf), row(fake_ctx::ROW_R2)); // the later row wins
    EXPECT_EQ(get_reg_by_id(thread, 7, &eh), row(fake_ctx::ROW_R1));
    EXPECT_EQ(get_reg_by_id(thread, 16, &eh), row(fake_ctx::ROW_PC));

    RegisterNumbering other = dwarf;
    // The id type matches neither numbering, so even number 0, which DWARF resolves, must find
    // nothing.
    other.id_type = 3;
    struct Case {
        DebugContext *ctx;
        unsigned id;
        const RegisterNumbering *numbering;
    };
    const Case bad[] = {
        {thread, 200, &dwarf}, {thread, 2, &dwarf}, {thread, 1, &eh},
        {thread, 0, &other},   {proc, 0, &dwarf},   {thread, 0xFFFFFFFF, &eh},
    };
    for (const Case &c : bad) {
        errno = 0;
        EXPECT_EQ(get_reg_by_id(c.ctx, c.id, c.numbering), nullptr) << c.id;
        EXPECT_EQ(error_text(errno), "Invalid register ID") << c.id;
    }

    // i386 numbers go through the machine's translation.
    RegisterNumbering i386 = dwarf;
    i386.machine = ELF_MACHINE_386;
    // The counter belongs to the fake layer and may already be above zero, so the test checks that
    // it grows by one and not its value. Number 0 would find r0 without the translation, so the
    // null result also shows that the row's own number was not used.
    int lookups = fake_ctx::i386_lookups();
    EXPECT_EQ(get_reg_by_id(thread, 0, &i386), nullptr);
    EXPECT_EQ(fake_ctx::i386_lookups(), lookups + 1);
}

TEST_F(CpudefsTest, TopFrameUsesTheThreadRegisters) {
    StackFrame *top = frame(0);
    uint8_t *regs = fake_ctx::regs(thread);
    const uint8_t rbx[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // rbx lies at offset 40 and is 8 bytes long, least significant byte first, so bytes 1 to 8
    // read back as 0x0807060504030201.
    memcpy(regs + 40, rbx, 8);
    uint64_t v = 0;
    ASSERT_EQ(read_reg_value(top, row(fake_ctx::ROW_RBX), &v), 0);
    EXPECT_EQ(v, 0x0807060504030201u);

    ASSERT_EQ(write_reg_value(top, row(fake_ctx::ROW_RBX), 0x1122334455667788u), 0);
    EXPECT_EQ(regs[40], 0x88);
    EXPECT_EQ(regs[47], 0x11);
    // A write to the top frame goes straight into the thread's buffer; it must neither allocate a
    // copy nor mark the frame as having data.
    EXPECT_EQ(top->register_copy, nullptr);
    EXPECT_EQ(top->has_register_data, 0);

    uint8_t part[2];
    // The register now holds the bytes 88 77 66 55 44 33 22 11, so two bytes from offset 2 are 66
    // and 55.
    ASSERT_EQ(read_reg_bytes(top, row(fake_ctx::ROW_RBX), 2, 2, part), 0);
    EXPECT_EQ(part[0], 0x66);
    EXPECT_EQ(part[1], 0x55);

    // A failing thread read reaches the caller.
    fake_ctx::set_read_error(ESRCH);
    errno = 0;
    EXPECT_EQ(read_reg_value(top, row(fake_ctx::ROW_RBX), &v), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(CpudefsTest, OuterFramesKeepTheirOwnCopy) {
    StackFrame *f1 = frame(1);
    // The first write to an outer frame allocates its copy and sets has_register_data.
    ASSERT_EQ(write_reg_value(f1, row(fake_ctx::ROW_RBX), 0xABCDu), 0);
    EXPECT_EQ(f1->has_register_data, 1);
    ASSERT_NE(f1->register_copy, nullptr);
    uint64_t v = 0;
    ASSERT_EQ(read_reg_value(f1, row(fake_ctx::ROW_RBX), &v), 0);
    EXPECT_EQ(v, 0xABCDu);
    // The thread's own registers are untouched.
    EXPECT_EQ(fake_ctx::regs(thread)[40], 0);

    // Bytes written with write_reg_bytes become known one by one.
    StackFrame *f2 = frame(2);
    const uint8_t low[4] = {0xEF, 0xBE, 0xAD, 0xDE};
    // Four of the eight bytes are now known. A read of the whole value must fail, while a read of
    // exactly those four bytes works.
    ASSERT_EQ(write_reg_bytes(f2, row(fake_ctx::ROW_RBX), 0, 4, low), 0);
    errno = 0;
    EXPECT_EQ(read_reg_value(f2, row(fake_ctx::ROW_RBX), &v), -1);
    EXPECT_EQ(error_text(errno), "Value of register rbx is unknown in frame 2");
    uint8_t back[4] = {};
    ASSERT_EQ(read_reg_bytes(f2, row(fake_ctx::ROW_RBX), 0, 4, back), 0);
    EXPECT_EQ(memcmp(back, low, 4), 0);
    // Bytes 3 and 4 are asked for; 3 is known and 4 is not, and one unknown byte is enough to
    // refuse the read.
    EXPECT_EQ(read_reg_bytes(f2, row(fake_ctx::ROW_RBX), 3, 2, back), -1);
    EXPECT_EQ(error_text(errno), "Value of register rbx is unknown in frame 2");
    // Other registers of that frame are unknown.
    EXPECT_EQ(read_reg_value(f2, row(fake_ctx::ROW_R0), nullptr), -1);
    EXPECT_EQ(error_text(errno), "Value of register r0 is unknown in frame 2");
}

TEST_F(CpudefsTest, ByteOrderFollowsTheRow) {
    StackFrame *f1 = frame(1);
    ASSERT_EQ(write_reg_value(f1, row(fake_ctx::ROW_BE), 0x11223344u), 0);
    // A frame's copy uses the same offsets as the thread's register buffer. This row is four
    // bytes, most significant first, so 0x11 is stored at the lowest address.
    const uint8_t *be = f1->register_copy + row(fake_ctx::ROW_BE)->offset;
    EXPECT_EQ(be[0], 0x11);
    EXPECT_EQ(be[3], 0x44);
    uint64_t v = 0;
    ASSERT_EQ(read_reg_value(f1, row(fake_ctx::ROW_BE), &v), 0);
    EXPECT_EQ(v, 0x11223344u);
    // Values wider than the register keep only its bytes.
    ASSERT_EQ(write_reg_value(f1, row(fake_ctx::ROW_BE), 0xFF11223344u), 0);
    // The five-byte value 0xFF11223344 lost its top byte 0xFF on writing, and the write still
    // counted as a success.
    ASSERT_EQ(read_reg_value(f1, row(fake_ctx::ROW_BE), &v), 0);
    EXPECT_EQ(v, 0x11223344u);
}

TEST_F(CpudefsTest, BadFrameAccessFails) {
    StackFrame *f1 = frame(1);
    StackFrame *top = frame(0);
    uint8_t buf[16];
    RegisterDefinition *rbx = row(fake_ctx::ROW_RBX);
    // This gives frame 1 a copy, so the size cases below fail on their range and not for want of
    // data. The value 1 is checked again after the loop.
    ASSERT_EQ(write_reg_value(f1, rbx, 1), 0);
    struct Case {
        const char *what;
        // Calls with different signatures are wrapped as functions without arguments so that one
        // loop can run them.
        std::function<int()> call;
        int error;
    };
    // rbx has 8 bytes. Offset 4 with size 8 would end at 12. Offset 9 fails even with size 0,
    // because the offset itself is outside. SIZE_MAX plus 2 wraps round to 1, so a check on the
    // plain sum would let it pass. Frame 3 was never written and has no copy to read.
    const Case cases[] = {
        {"NULL frame", [&] { return read_reg_bytes(nullptr, rbx, 0, 8, buf); }, ERR_INV_CONTEXT},
        {"NULL row", [&] { return read_reg_bytes(f1, nullptr, 0, 8, buf); }, ERR_INV_CONTEXT},
        {"write NULL frame", [&] { return write_reg_bytes(nullptr, rbx, 0, 8, buf); },
         ERR_INV_CONTEXT},
        {"write NULL row", [&] { return write_reg_bytes(f1, nullptr, 0, 8, buf); },
         ERR_INV_CONTEXT},
        {"past the end", [&] { return read_reg_bytes(f1, rbx, 4, 8, buf); }, ERR_INV_DATA_SIZE},
        {"offset past the end", [&] { return read_reg_bytes(f1, rbx, 9, 0, buf); },
         ERR_INV_DATA_SIZE},
        {"wrapping offset", [&] { return read_reg_bytes(f1, rbx, SIZE_MAX, 2, buf); },
         ERR_INV_DATA_SIZE},
        {"write past the end", [&] { return write_reg_bytes(f1, rbx, 1, 8, buf); },
         ERR_INV_DATA_SIZE},
        {"frame without copy", [&] { return read_reg_bytes(frame(3), rbx, 0, 8, buf); },
         ERR_INV_CONTEXT},
        {"value wider than 8", [&] { return read_reg_value(f1, row(fake_ctx::ROW_WIDE), nullptr); },
         ERR_INV_DATA_SIZE},
        {"write value wider than 8",
         [&] { return write_reg_value(top, row(fake_ctx::ROW_WIDE), 0); }, ERR_INV_DATA_SIZE},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(errno, c.error) << c.what;
    }
    uint64_t v = 0;
    ASSERT_EQ(read_reg_value(f1, rbx, &v), 0);
    EXPECT_EQ(v, 1u) << "failed writes changed the frame";

    // Messages on the invalid-context code.
    EXPECT_EQ(read_reg_value(f1, nullptr, nullptr), -1);
    // The value functions attach a message, so errno is not the plain code here and get_error_code
    // has to extract it. The byte functions in the table above set the plain code.
    EXPECT_EQ(get_error_code(errno), ERR_INV_CONTEXT);
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // rest of the message open.
    EXPECT_EQ(error_text(errno).rfind("Invalid register", 0), 0u) << error_text(errno);
    EXPECT_EQ(read_reg_value(nullptr, rbx, nullptr), -1);
    EXPECT_EQ(get_error_code(errno), ERR_INV_CONTEXT);
    EXPECT_EQ(error_text(errno).rfind("Invalid stack frame", 0), 0u) << error_text(errno);
    EXPECT_EQ(write_reg_value(nullptr, rbx, 0), -1);
    EXPECT_EQ(error_text(errno).rfind("Invalid stack frame", 0), 0u) << error_text(errno);

    // An outer frame of a context without registers cannot hold a copy.
    StackFrame proc_frame = {};
    proc_frame.frame_number = 1;
    proc_frame.context = proc;
    EXPECT_EQ(write_reg_value(&proc_frame, rbx, 1), -1);
    EXPECT_EQ(errno, ERR_INV_CONTEXT);
    EXPECT_EQ(proc_frame.register_copy, nullptr);
}

TEST_F(CpudefsTest, ProgramCounterHelpers) {
    ASSERT_EQ(set_PC(thread, 0x401000), 0);
    uint64_t pc = 0;
    ASSERT_EQ(get_PC(thread, &pc), 0);
    EXPECT_EQ(pc, 0x401000u);
    // The PC lies at offset 128 with its least significant byte first, so 0x401000 is stored as 00
    // 10 40.
    EXPECT_EQ(fake_ctx::regs(thread)[128], 0x00);
    EXPECT_EQ(fake_ctx::regs(thread)[129], 0x10);
    EXPECT_EQ(get_regs_PC(thread), 0x401000u);
    ASSERT_EQ(set_regs_PC(thread, 0x1234), 0);
    EXPECT_EQ(get_regs_PC(thread), 0x1234u);

    // A process has no PC row.
    errno = 0;
    EXPECT_EQ(get_PC(proc, &pc), -1);
    EXPECT_EQ(error_text(errno), "Cannot read PC: no such register");
    // get_regs_PC returns the value itself, so a failure shows as 0, and a caller can tell it from
    // a real zero PC only through errno.
    EXPECT_EQ(get_regs_PC(proc), 0u);
    EXPECT_EQ(error_text(errno), "Cannot read PC: no such register");
    EXPECT_EQ(set_PC(proc, 1), -1);
    EXPECT_EQ(error_text(errno), "Cannot write PC: no such register");

    // This row is wider than the 8 bytes a PC value can take, so both directions must refuse it.
    fake_ctx::set_pc_row(row(fake_ctx::ROW_WIDE));
    EXPECT_EQ(get_PC(thread, &pc), -1);
    EXPECT_EQ(error_text(errno), "Cannot read PC: register is too large");
    EXPECT_EQ(set_PC(thread, 1), -1);
    EXPECT_EQ(error_text(errno), "Cannot write PC: register is too large");

    // With the default row back, the lookup succeeds and the failure below comes from the register
    // read itself, whose error must arrive unchanged.
    fake_ctx::set_pc_row(nullptr);
    fake_ctx::set_read_error(ESRCH);
    errno = 0;
    EXPECT_EQ(get_regs_PC(thread), 0u);
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(CpudefsTest, InvalidationMakesEveryContextRecount) {
    DebugContext *other = fake_ctx::make_thread(proc, 102);
    DebugContext *ctx = nullptr;
    RegisterDefinition *def = nullptr;
    int frame_no = 0;
    RegisterNumbering dwarf = {};
    // The machine stays zero here, and the lookup still uses the rows' own DWARF numbers.
    dwarf.id_type = REGNUM_DWARF;
    // Looking up on both threads and by number before the table changes gives a remembered count
    // the chance to go stale in each of them.
    ASSERT_EQ(id2register("R5.P100.101", &ctx, &frame_no, &def), 0);
    ASSERT_EQ(id2register("R5.P100.102", &ctx, &frame_no, &def), 0);
    ASSERT_EQ(get_reg_by_id(thread, 3, &dwarf), row(fake_ctx::ROW_RBX));

    // The table now ends before rbx.
    fake_ctx::set_row_count(fake_ctx::ROW_RBX);
    invalidate_register_ids();
    for (const char *id : {"R5.P100.101", "R5.P100.102"}) {
        EXPECT_EQ(id2register(id, &ctx, &frame_no, &def), -1) << id;
        EXPECT_EQ(error_text(errno), "Invalid register ID") << id;
    }
    EXPECT_EQ(register2id(thread, 0, row(fake_ctx::ROW_RBX)), nullptr);
    EXPECT_EQ(get_reg_by_id(thread, 3, &dwarf), nullptr);
    EXPECT_EQ(id2register("R4.P100.101", &ctx, &frame_no, &def), 0);

    fake_ctx::set_row_count(fake_ctx::ROW_COUNT);
    invalidate_register_ids();
    // Growing the table needs the same invalidation as shrinking it, or the restored row 5 would
    // stay unreachable.
    EXPECT_EQ(id2register("R5.P100.102", &ctx, &frame_no, &def), 0);
    EXPECT_EQ(def, row(fake_ctx::ROW_RBX));
    EXPECT_EQ(get_reg_by_id(thread, 3, &dwarf), row(fake_ctx::ROW_RBX));
    (void)other;
}

TEST_F(CpudefsTest, BreakInstructionAndSteppingMode) {
    size_t size = 0;
    const uint8_t *bp = get_break_instruction(thread, &size);
    ASSERT_EQ(size, 1u);
    // 0xCC is the one-byte x86 breakpoint instruction INT3.
    EXPECT_EQ(bp[0], 0xCC);
    // Starting from 7 proves that the call stores 0 itself.
    uint32_t mode = 7;
    EXPECT_EQ(cpu_enable_stepping_mode(thread, &mode), 0);
    EXPECT_EQ(mode, 0u);
    EXPECT_EQ(cpu_disable_stepping_mode(thread), 0);
}

} // namespace
