// The frame crawler on plain bytes: a fake target with sparse memory (code and stack) and
// per-frame registers.
#include "machine/x86_64/stack_crawl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "framework/errors.h"

namespace {

// Drives stack_crawl_frame over a made-up target held in maps and checks what it stores for the
// caller. A test fills FakeTarget with code bytes, stack words and registers; the crawler reaches
// them through the callbacks in fake_access, which find the current target through a global
// pointer that SetUp sets and TearDown clears. Stores into the caller land in the same register
// map, where caller_reg reads them back. That map lasts from one crawl to the next within a test,
// so a check that a register was not stored needs a caller entry that was empty before the crawl.
struct FakeTarget {
    // Sparse by byte address: an address without an entry counts as unreadable.
    std::map<uint64_t, uint8_t> mem;
    // Keyed by pointers, so a value is found again only through the same StackFrame object and the
    // same register table entry.
    std::map<const StackFrame *, std::map<const RegisterDefinition *, std::vector<uint8_t>>> regs;
    uint64_t plt_start = 0;
    uint64_t plt_end = 0;
    bool is_386 = false;
    bool fail_stores = false;
    const StackFrame *thread_frame = nullptr;
};

FakeTarget *target = nullptr;

// Copies byte by byte and fails with EIO at the first address missing from mem, so a read that
// runs partly past the filled bytes fails as a whole.
int fake_read_mem(void *, DebugContext *, uint64_t addr, void *buf, size_t size) {
    for (size_t i = 0; i < size; i++) {
        auto it = target->mem.find(addr + i);
        if (it == target->mem.end()) {
            errno = EIO;
            return -1;
        }
        static_cast<uint8_t *>(buf)[i] = it->second;
    }
    return 0;
}

int read_regs_of(const StackFrame *frame, RegisterDefinition *def, size_t offset, size_t size,
                 uint8_t *buf) {
    auto f = target->regs.find(frame);
    if (f == target->regs.end() || f->second.count(def) == 0) {
        errno = ERR_OTHER;
        return -1;
    }
    const std::vector<uint8_t> &v = f->second.at(def);
    // Zeroing first covers a request longer than what is stored: 8 bytes from offset 4 of an
    // 8-byte register give 4 stored bytes and 4 zeros.
    memset(buf, 0, size);
    memcpy(buf, v.data() + offset, std::min(size, v.size() - offset));
    return 0;
}

int fake_read_frame_reg(void *, StackFrame *frame, RegisterDefinition *def, size_t offset,
                        size_t size, uint8_t *buf) {
    return read_regs_of(frame, def, offset, size, buf);
}

// Gets no frame, so thread_frame says whose registers stand for the thread; SetUp points it at the
// top frame.
int fake_read_thread_reg(void *, DebugContext *, RegisterDefinition *def, uint8_t *buf) {
    return read_regs_of(target->thread_frame, def, 0, def->size, buf);
}

// fail_stores is tested before the map is touched, so a refused store leaves no trace. Otherwise
// the new value replaces an earlier one.
int fake_write_frame_reg(void *, StackFrame *frame, RegisterDefinition *def, const uint8_t *buf) {
    if (target->fail_stores) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    target->regs[frame][def] = std::vector<uint8_t>(buf, buf + def->size);
    return 0;
}

// Returns the start of the section, not addr, and 0 outside the half-open range. With both bounds
// at their default of 0 the range is empty and no address counts as PLT.
uint64_t fake_plt(void *, DebugContext *, uint64_t addr) {
    return addr >= target->plt_start && addr < target->plt_end ? target->plt_start : 0;
}

int fake_is_386(void *, DebugContext *, uint64_t) {
    return target->is_386;
}

const StackCrawlAccess fake_access = {
    .read_mem = fake_read_mem,
    .read_frame_reg = fake_read_frame_reg,
    .read_thread_reg = fake_read_thread_reg,
    .write_frame_reg = fake_write_frame_reg,
    .plt_section = fake_plt,
    .is_386 = fake_is_386,
    .data = nullptr,
};

// The result serves as a map key, and set_reg also reads its size, so a name passed there must be
// in the table; an unknown name gives null.
RegisterDefinition *row(const char *name) {
    for (RegisterDefinition *r = ini_cpudefs_mdep(); r->name != nullptr; r++) {
        if (strcmp(r->name, name) == 0)
            return r;
    }
    return nullptr;
}

constexpr uint64_t CODE = 0x401000;
constexpr uint64_t STACK = 0x7ff000;
constexpr uint64_t FP = 0x7ff100;

class StackCrawlTest : public ::testing::Test {
  protected:
    FakeTarget t;
    StackFrame frame = {};
    StackFrame caller = {};

    void SetUp() override {
        target = &t;
        frame.top_frame = 1;
        t.thread_frame = &frame;
        set_reg(&frame, "rsp", STACK);
        set_reg(&frame, "rbp", FP);
        set_reg(&frame, "rbx", 0xB0B0);
        set_reg(&frame, "rax", 0xA0A0);
        // Stack: [STACK] = 0x401111, [STACK + 8] = 0x402222; the FP chain: [FP] = FP + 0x40,
        // [FP + 8] = 0x403333.
        put_word(STACK, 0x401111);
        put_word(STACK + 8, 0x402222);
        put_word(FP, FP + 0x40);
        put_word(FP + 8, 0x403333);
    }
    void TearDown() override { target = nullptr; }

    // Stores def->size bytes, low byte first; a register wider than 8 bytes gets zeros above the
    // value.
    void set_reg(StackFrame *f, const char *name, uint64_t v) {
        RegisterDefinition *def = row(name);
        std::vector<uint8_t> bytes(def->size);
        for (size_t i = 0; i < bytes.size() && i < 8; i++)
            bytes[i] = static_cast<uint8_t>(v >> (8 * i));
        t.regs[f][def] = bytes;
    }
    void put_word(uint64_t addr, uint64_t v) {
        for (int i = 0; i < 8; i++)
            t.mem[addr + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    void put_code(uint64_t addr, const std::vector<uint8_t> &code) {
        for (size_t i = 0; i < code.size(); i++)
            t.mem[addr + i] = code[i];
    }
    // The caller's register, or ~0 when it was not stored.
    uint64_t caller_reg(const char *name) {
        auto &m = t.regs[&caller];
        auto it = m.find(row(name));
        if (it == m.end())
            return ~uint64_t{0};
        uint64_t v = 0;
        for (size_t i = 0; i < it->second.size() && i < 8; i++)
            v |= uint64_t{it->second[i]} << (8 * i);
        return v;
    }
    // Writes the PC into frame first, so a test of a missing PC has to call stack_crawl_frame
    // itself.
    int crawl(uint64_t pc) {
        set_reg(&frame, "rip", pc);
        return stack_crawl_frame(&fake_access, &frame, &caller);
    }
};

// The expected cfa is checked both as the caller's rsp and as frame.frame_address. In the rows
// below it lies one word above the slot that holds ret.
struct CodeRow {
    const char *name;
    std::vector<uint8_t> code; // placed at CODE; the PC is CODE + pc_offset
    uint64_t pc_offset;
    uint64_t ret;
    uint64_t cfa;
    uint64_t caller_fp;
    bool copies_rbx;
    bool copies_rax;
};

TEST_F(StackCrawlTest, TopFrameIsAnalysedFromItsCode) {
    // The return address comes from one of three slots: [STACK] while nothing is pushed, [STACK +
    // 8] once push %rbp has run, or [FP + 8] through the frame pointer chain. Jump displacements
    // count from the end of the jump: EB 02 leads to CODE + 2 + 2, the C3 at index 4; E9 01 leads
    // to CODE + 5 + 1, the C3 at index 6; EB FE leads back to CODE itself.
    const CodeRow rows[] = {
        {"at push %rbp of a function entry",
         {0x55, 0x48, 0x89, 0xE5},
         0,
         0x401111,
         STACK + 8,
         FP,
         true,
         true},
        {"right after push %rbp",
         {0x55, 0x48, 0x89, 0xE5},
         1,
         0x402222,
         STACK + 16,
         FP,
         true,
         true},
        {"after push %rbp, 32-bit form",
         {0x55, 0x8B, 0xEC},
         1,
         0x402222,
         STACK + 16,
         FP,
         true,
         true},
        {"at enter", {0xC8, 0x10, 0x00, 0x00}, 0, 0x401111, STACK + 8, FP, true, true},
        {"at ret", {0xC3}, 0, 0x401111, STACK + 8, FP, true, true},
        {"a load is skipped and its register not copied",
         {0x8B, 0x45, 0xF8, 0xC8},
         0,
         0x401111,
         STACK + 8,
         FP,
         true,
         false},
        {"a load with SIB and 32-bit displacement",
         {0x8B, 0x84, 0x24, 1, 0, 0, 0, 0xC8},
         0,
         0x401111,
         STACK + 8,
         FP,
         true,
         false},
        {"at a return even loaded registers count as unchanged",
         {0x8B, 0x45, 0xF8, 0xC3},
         0,
         0x401111,
         STACK + 8,
         FP,
         true,
         true},
        {"a short jump is followed",
         {0xEB, 0x02, 0x90, 0x90, 0xC3},
         0,
         0x401111,
         STACK + 8,
         FP,
         true,
         true},
        {"a near jump is followed",
         {0xE9, 0x01, 0, 0, 0, 0x90, 0xC3},
         0,
         0x401111,
         STACK + 8,
         FP,
         true,
         true},
        {"a load of %rbp stops the scan",
         {0x8B, 0x6D, 0x00, 0xC3},
         0,
         0x403333,
         FP + 16,
         FP + 0x40,
         false,
         false},
        {"inside a function the FP chain applies",
         {0x90, 0x90},
         1,
         0x403333,
         FP + 16,
         FP + 0x40,
         false,
         false},
        {"at an epilogue the registers are copied",
         {0x5D, 0xC3},
         0,
         0x403333,
         FP + 16,
         FP + 0x40,
         true,
         true},
        {"at a long epilogue",
         {0x8B, 0xE5, 0x5D, 0xC3},
         0,
         0x403333,
         FP + 16,
         FP + 0x40,
         true,
         true},
        {"a jump to itself ends the scan",
         {0xEB, 0xFE, 0xC3},
         0,
         0x403333,
         FP + 16,
         FP + 0x40,
         false,
         false},
    };
    for (const CodeRow &row : rows) {
        SCOPED_TRACE(row.name);
        // Removes the previous row's code, from CODE - 1 up to but not including CODE + 0x100, so
        // that no tail of a longer row is left behind a shorter one.
        t.mem.erase(t.mem.lower_bound(CODE - 1), t.mem.lower_bound(CODE + 0x100));
        // Without this, a register stored for an earlier row would pass for one copied in this
        // row.
        t.regs.erase(&caller);
        put_code(CODE - 1, {0x90});
        put_code(CODE, row.code);
        // Readable one-byte instructions after the row's code, so that reading a little past it
        // does not fail.
        put_code(CODE + row.code.size(), {0x90, 0x90, 0x90, 0x90});
        frame.frame_address = 0;
        ASSERT_EQ(crawl(CODE + row.pc_offset), 0);
        EXPECT_EQ(caller_reg("rip"), row.ret);
        EXPECT_EQ(caller_reg("rsp"), row.cfa);
        EXPECT_EQ(caller_reg("rbp"), row.caller_fp);
        EXPECT_EQ(frame.frame_address, row.cfa);
        // A row with false accepts whatever differs from the frame's value, including the ~0 of a
        // register that was not stored.
        EXPECT_EQ(caller_reg("rbx") == 0xB0B0, row.copies_rbx);
        EXPECT_EQ(caller_reg("rax") == 0xA0A0, row.copies_rax);
    }
}

TEST_F(StackCrawlTest, PltStubsUseTheStackPointer) {
    constexpr uint64_t PLT = 0x400800;
    t.plt_start = PLT;
    t.plt_end = PLT + 0x100;
    // SetUp fills two stack words; the row at PLT + 6 expects its CFA at STACK + 24 and so needs a
    // return address in this third one.
    put_word(STACK + 16, 0x405555);
    struct Row {
        uint64_t pc;
        uint64_t cfa;
    };
    // First byte of the PLT: the pushed index and the return address; inside the first entry:
    // one more word; in a later entry before its push: only the return address; after it: two.
    const Row rows[] = {{PLT, STACK + 16},
                        {PLT + 6, STACK + 24},
                        {PLT + 0x10, STACK + 8},
                        {PLT + 0x1B, STACK + 16}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.pc);
        put_code(r.pc, {0x68, 0, 0, 0, 0});
        put_code(r.pc - 1, {0x90});
        t.regs.erase(&caller);
        ASSERT_EQ(crawl(r.pc), 0);
        EXPECT_EQ(caller_reg("rsp"), r.cfa);
        EXPECT_EQ(caller_reg("rbp"), FP);
        EXPECT_EQ(caller_reg("rbx"), 0xB0B0u);
    }
}

TEST_F(StackCrawlTest, OuterFramesFollowTheFramePointers) {
    StackFrame outer = {};
    outer.frame_number = 1;
    // No code is placed at this PC, so the expected values have to come from the frame pointer
    // chain alone.
    set_reg(&outer, "rip", 0x401234);
    set_reg(&outer, "rsp", STACK);
    set_reg(&outer, "rbp", FP);
    ASSERT_EQ(stack_crawl_frame(&fake_access, &outer, &caller), 0);
    EXPECT_EQ(caller_reg("rip"), 0x403333u);
    EXPECT_EQ(caller_reg("rsp"), FP + 16);
    EXPECT_EQ(caller_reg("rbp"), FP + 0x40);
    EXPECT_EQ(caller_reg("rbx"), ~uint64_t{0}) << "outer frames copy no registers";
    EXPECT_EQ(outer.frame_address, FP + 16);

    // FP 0 is the outermost frame.
    t.regs.erase(&caller);
    set_reg(&outer, "rbp", 0);
    ASSERT_EQ(stack_crawl_frame(&fake_access, &outer, &caller), 0);
    EXPECT_TRUE(t.regs[&caller].empty());

    // A return address of 0 ends the walk; a caller FP below this FP is dropped.
    set_reg(&outer, "rbp", FP);
    // The caller entry is still empty from the check above, so the next check shows that the zero
    // return address stored nothing.
    put_word(FP + 8, 0);
    ASSERT_EQ(stack_crawl_frame(&fake_access, &outer, &caller), 0);
    EXPECT_TRUE(t.regs[&caller].empty());
    put_word(FP + 8, 0x403333);
    // FP - 0x40 is 0x7ff0c0, below the frame's own FP of 0x7ff100. The return address is still
    // stored; just rbp is left out.
    put_word(FP, FP - 0x40);
    ASSERT_EQ(stack_crawl_frame(&fake_access, &outer, &caller), 0);
    EXPECT_EQ(caller_reg("rip"), 0x403333u);
    EXPECT_EQ(caller_reg("rbp"), ~uint64_t{0});
}

TEST_F(StackCrawlTest, ThirtyTwoBitCodeUsesFourByteWords) {
    t.is_386 = true;
    StackFrame outer = {};
    outer.frame_number = 1;
    set_reg(&outer, "rip", 0x8048000);
    set_reg(&outer, "rsp", 0x1000);
    set_reg(&outer, "rbp", 0xFFFF000000002000); // only the low 4 bytes count
    put_word(0x2000, 0x2100);
    // Must follow the word at 0x2000: put_word writes 8 bytes, so the first call also fills 0x2004
    // to 0x2007 and would wipe this return address if it came second.
    put_word(0x2004, 0x8049999);
    ASSERT_EQ(stack_crawl_frame(&fake_access, &outer, &caller), 0);
    EXPECT_EQ(caller_reg("rip"), 0x8049999u);
    // Two 4-byte words above the frame pointer: 0x2000 + 8.
    EXPECT_EQ(caller_reg("rsp"), 0x2008u);
    EXPECT_EQ(caller_reg("rbp"), 0x2100u);
}

TEST_F(StackCrawlTest, FailuresAreReportedOrEndTheWalk) {
    // Unreadable code around the PC.
    EXPECT_EQ(crawl(0x900000), -1);
    // A failed store into the caller.
    put_code(CODE - 1, {0x90, 0xC3, 0x90, 0x90, 0x90});
    t.fail_stores = true;
    EXPECT_EQ(crawl(CODE), -1);
    t.fail_stores = false;
    // No PC: no caller, no error.
    t.regs.erase(&caller);
    // The read of rip now fails with ERR_OTHER; the crawl is expected to take that as the end of
    // the walk.
    t.regs[&frame].erase(row("rip"));
    EXPECT_EQ(stack_crawl_frame(&fake_access, &frame, &caller), 0);
    EXPECT_TRUE(t.regs[&caller].empty());
}

} // namespace
