// The x86-64 register table: row order (it fixes the RegisterIDs clients hold), offsets in the
// register buffer against <sys/user.h>, the derived bit-field and element rows, the PC row and
// the i386 number translation.
#include "machine/x86_64/regset.h"

#include <gtest/gtest.h>
#include <sys/user.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/myalloc.h"

// Stand-ins for the Linux context layer and the disassembler, used only while those are not
// linked into this test program: the real definitions replace these weak ones.
__attribute__((weak)) void init_contexts_sys_dep() {}
// Here a context with a parent counts as a thread and has state; the fixture's process has no
// parent and therefore none.
__attribute__((weak)) int context_has_state(DebugContext *ctx) {
    return ctx->parent != nullptr;
}
// context_root is the sentinel of a circular list, so the walk ends on coming back to it. Exited
// contexts are skipped, and an unknown ID gives null. The fixture links its contexts into this
// list so that id2register can find them.
__attribute__((weak)) DebugContext *id2ctx(const char *id) {
    for (LINK *l = context_root.next; l != &context_root; l = l->next) {
        if (!ctxl2ctxp(l)->exited && strcmp(ctxl2ctxp(l)->id, id) == 0)
            return ctxl2ctxp(l);
    }
    return nullptr;
}
// These tests examine the register definitions and never register contents, so reading can simply
// report that it is unsupported.
__attribute__((weak)) int context_read_reg(DebugContext *, RegisterDefinition *, size_t, size_t,
                                           void *) {
    errno = ERR_UNSUPPORTED;
    return -1;
}
__attribute__((weak)) int context_write_reg(DebugContext *, RegisterDefinition *, size_t, size_t,
                                            const void *) {
    errno = ERR_UNSUPPORTED;
    return -1;
}

namespace {

// The expected offsets below are those of the kernel's structures.
static_assert(offsetof(user_regs_struct, r15) == 0 && offsetof(user_regs_struct, r14) == 8);
// Checking at compile time ties the literal offsets in the table to the system header: if the two
// disagreed, the build would stop here.
static_assert(offsetof(user_regs_struct, r13) == 16 && offsetof(user_regs_struct, r12) == 24);
static_assert(offsetof(user_regs_struct, rbp) == 32 && offsetof(user_regs_struct, rbx) == 40);
static_assert(offsetof(user_regs_struct, r11) == 48 && offsetof(user_regs_struct, r10) == 56);
static_assert(offsetof(user_regs_struct, r9) == 64 && offsetof(user_regs_struct, r8) == 72);
static_assert(offsetof(user_regs_struct, rax) == 80 && offsetof(user_regs_struct, rcx) == 88);
static_assert(offsetof(user_regs_struct, rdx) == 96 && offsetof(user_regs_struct, rsi) == 104);
// Between rdi at 112 and rip at 128 lies orig_rax, which has no row in the table.
static_assert(offsetof(user_regs_struct, rdi) == 112 && offsetof(user_regs_struct, rip) == 128);
static_assert(offsetof(user_regs_struct, cs) == 136 && offsetof(user_regs_struct, eflags) == 144);
static_assert(offsetof(user_regs_struct, rsp) == 152 && offsetof(user_regs_struct, ss) == 160);
static_assert(offsetof(user_regs_struct, fs_base) == 168);
static_assert(offsetof(user_regs_struct, gs_base) == 176 && offsetof(user_regs_struct, ds) == 184);
static_assert(offsetof(user_regs_struct, es) == 192 && offsetof(user_regs_struct, fs) == 200);
static_assert(offsetof(user_regs_struct, gs) == 208);
// Debug registers are 8 bytes each from 848 on, so dr6 is at 848 + 6 * 8 = 896. dr4 and dr5 have
// no rows.
static_assert(offsetof(struct user, u_debugreg) == 848 && sizeof(struct user) == 912);
// The floating-point structure follows struct user directly in the register buffer, so its fields
// are found at 912 plus their own offset.
constexpr size_t FP = 912;
static_assert(FP + offsetof(user_fpregs_struct, cwd) == 912);
static_assert(FP + offsetof(user_fpregs_struct, swd) == 914);
static_assert(FP + offsetof(user_fpregs_struct, ftw) == 916);
static_assert(FP + offsetof(user_fpregs_struct, fop) == 918);
static_assert(FP + offsetof(user_fpregs_struct, rip) == 920);
static_assert(FP + offsetof(user_fpregs_struct, rdp) == 928);
static_assert(FP + offsetof(user_fpregs_struct, mxcsr) == 936);
static_assert(FP + offsetof(user_fpregs_struct, mxcr_mask) == 940);
// Each x87 register takes a 16-byte slot but holds 10 bytes, so st1 is at 944 + 16 = 960 with size
// 10.
static_assert(FP + offsetof(user_fpregs_struct, st_space) == 944);
static_assert(FP + offsetof(user_fpregs_struct, xmm_space) == 1072);
static_assert(sizeof(user_fpregs_struct) == 512);
// After the 512 bytes of floating-point state, at 1424, come two user_desc records of 16 bytes.
// Their base_addr fields are 4 bytes in, giving 1428 for fs_base32 and 1444 for gs_base32.
static_assert(FP + 512 + offsetof(user_desc, base_addr) == 1428);
static_assert(FP + 512 + sizeof(user_desc) + offsetof(user_desc, base_addr) == 1444);

// For rows that only group others, such as fpu and xmm: they have no contents to read or write.
constexpr uint16_t G = REGDEF_NO_READ | REGDEF_NO_WRITE;
constexpr uint16_t RO = REGDEF_NO_WRITE;
constexpr uint16_t F = REGDEF_FLOAT;

struct Row {
    const char *name;
    uint64_t offset;
    uint64_t size;
    // Expected as both the DWARF and the .eh_frame number; -1 means the row has neither.
    int id;
    uint16_t flags;
    // Name of the row this one is shown under, or null for a row at the top level.
    const char *parent;
};

// The table clients rely on, row by row: a row's index is part of its RegisterID.
const Row expected_rows[] = {
    {"rax", 80, 8, 0, 0, nullptr},
    {"rdx", 96, 8, 1, 0, nullptr},
    {"rcx", 88, 8, 2, 0, nullptr},
    {"rbx", 40, 8, 3, 0, nullptr},
    {"rsi", 104, 8, 4, 0, nullptr},
    {"rdi", 112, 8, 5, 0, nullptr},
    {"rbp", 32, 8, 6, 0, nullptr},
    {"rsp", 152, 8, 7, 0, nullptr},
    {"r8", 72, 8, 8, 0, nullptr},
    {"r9", 64, 8, 9, 0, nullptr},
    {"r10", 56, 8, 10, 0, nullptr},
    {"r11", 48, 8, 11, 0, nullptr},
    {"r12", 24, 8, 12, 0, nullptr},
    {"r13", 16, 8, 13, 0, nullptr},
    {"r14", 8, 8, 14, 0, nullptr},
    {"r15", 0, 8, 15, 0, nullptr},
    {"rip", 128, 8, 16, 0, nullptr},
    {"eflags", 144, 4, 49, 0, nullptr},
    {"es", 192, 2, 50, 0, nullptr},
    {"cs", 136, 2, 51, 0, nullptr},
    {"ss", 160, 2, 52, 0, nullptr},
    {"ds", 184, 2, 53, 0, nullptr},
    {"fs", 200, 2, 54, 0, nullptr},
    {"gs", 208, 2, 55, 0, nullptr},
    {"fs_base", 168, 8, 58, 0, nullptr},
    {"gs_base", 176, 8, 59, 0, nullptr},
    {"fpu", 0, 0, -1, G, nullptr},
    {"st0", 944, 10, 33, F, "fpu"},
    {"st1", 960, 10, 34, F, "fpu"},
    {"st2", 976, 10, 35, F, "fpu"},
    {"st3", 992, 10, 36, F, "fpu"},
    {"st4", 1008, 10, 37, F, "fpu"},
    {"st5", 1024, 10, 38, F, "fpu"},
    {"st6", 1040, 10, 39, F, "fpu"},
    {"st7", 1056, 10, 40, F, "fpu"},
    {"cwd", 912, 2, 65, 0, "fpu"},
    {"swd", 914, 2, 66, 0, "fpu"},
    {"ftw", 916, 2, -1, 0, "fpu"},
    {"fop", 918, 2, -1, 0, "fpu"},
    {"fip", 920, 8, -1, 0, "fpu"},
    {"fcs", 136, 4, -1, 0, "fpu"},
    {"foo", 928, 8, -1, 0, "fpu"},
    {"fos", 184, 4, -1, 0, "fpu"},
    {"mxcsr", 936, 4, 64, 0, "fpu"},
    {"mxcr_mask", 940, 4, -1, 0, "fpu"},
    {"xmm", 0, 0, -1, G, nullptr},
    {"xmm0", 1072, 16, 17, F, "xmm"},
    {"xmm1", 1088, 16, 18, F, "xmm"},
    {"xmm2", 1104, 16, 19, F, "xmm"},
    {"xmm3", 1120, 16, 20, F, "xmm"},
    {"xmm4", 1136, 16, 21, F, "xmm"},
    {"xmm5", 1152, 16, 22, F, "xmm"},
    {"xmm6", 1168, 16, 23, F, "xmm"},
    {"xmm7", 1184, 16, 24, F, "xmm"},
    {"xmm8", 1200, 16, 25, F, "xmm"},
    {"xmm9", 1216, 16, 26, F, "xmm"},
    {"xmm10", 1232, 16, 27, F, "xmm"},
    {"xmm11", 1248, 16, 28, F, "xmm"},
    {"xmm12", 1264, 16, 29, F, "xmm"},
    {"xmm13", 1280, 16, 30, F, "xmm"},
    {"xmm14", 1296, 16, 31, F, "xmm"},
    {"xmm15", 1312, 16, 32, F, "xmm"},
    {"debug", 0, 0, -1, G, nullptr},
    {"dr0", 848, 8, -1, RO, "debug"},
    {"dr1", 856, 8, -1, RO, "debug"},
    {"dr2", 864, 8, -1, RO, "debug"},
    {"dr3", 872, 8, -1, RO, "debug"},
    {"dr6", 896, 8, -1, RO, "debug"},
    {"dr7", 904, 8, -1, RO, "debug"},
    {"fs_base32", 1428, 4, 158, RO, nullptr},
    {"gs_base32", 1444, 4, 159, RO, nullptr},
};
// Also the index of the first derived row. Adding or removing a static row shifts the IDs of all
// derived rows after it.
constexpr int STATIC_ROWS = 71;
static_assert(std::size(expected_rows) == STATIC_ROWS);

struct FlagRow {
    const char *name;
    // Bit positions within eflags, lowest first; iopl is the one field with two.
    std::vector<int> bits;
    const char *description;
};

// The order matters as much as the contents: these 17 rows take the indexes 71 (cf) to 87 (id).
const FlagRow expected_flags[] = {
    {"cf", {0}, "Carry Flag"},
    {"pf", {2}, "Parity Flag"},
    {"af", {4}, "Auxilary Carry Flag"},
    {"zf", {6}, "Zero Flag"},
    {"sf", {7}, "Sign Flag"},
    {"tf", {8}, "Trap Flag"},
    {"if", {9}, "Interrupt Enable Flag"},
    {"df", {10}, "Direction Flag"},
    {"of", {11}, "Overflow Flag"},
    {"iopl", {12, 13}, "I/O Privilege Level"},
    {"nt", {14}, "Nested Task"},
    {"rf", {16}, "Resume Flag"},
    {"vm", {17}, "Virtual 8086 Mode"},
    {"ac", {18}, "Alignment Check"},
    {"vif", {19}, "Virtual Interrupt Flag"},
    {"vip", {20}, "Virtual Interrupt Pending"},
    {"id", {21}, "ID Flag"},
};

class RegsetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ini_events_queue();
        static bool done = false;
        if (!done)
            ini_cpudefs();
        done = true;
        proc = create_context("P100");
        proc->process = proc;
        proc->ref_count = 1;
        // Lookup by ID walks this global list, so a context that was created but not linked would
        // not be found by id2register.
        list_add_last(&proc->context_link, &context_root);
        thread = create_context("P100.101");
        thread->parent = proc;
        thread->process = proc;
        thread->ref_count = 1;
        list_add_last(&thread->context_link, &context_root);
        defs = get_reg_definitions(thread);
        // A fatal failure in SetUp keeps the test body from running, so the tests can index defs
        // without checking it again.
        ASSERT_NE(defs, nullptr);
    }
    void TearDown() override {
        // Unlinked by hand: disposal would need the event loop and does nothing more here.
        for (DebugContext *ctx : {thread, proc}) {
            // Unlinking has to come before freeing. Otherwise the global list would keep pointers
            // to freed contexts, and the next test's lookup would follow them.
            list_remove(&ctx->context_link);
            loc_free(ctx->name);
            loc_free(ctx);
        }
    }
    DebugContext *proc = nullptr;
    DebugContext *thread = nullptr;
    RegisterDefinition *defs = nullptr;
};

TEST_F(RegsetTest, StaticRowsKeepTheirOrderOffsetsAndNumbers) {
    for (int i = 0; i < STATIC_ROWS; i++) {
        const Row &d = expected_rows[i];
        const RegisterDefinition &r = defs[i];
        // Stops at the first missing name, because that marks the end of the table and reading on
        // would go past it.
        ASSERT_NE(r.name, nullptr) << i;
        EXPECT_STREQ(r.name, d.name) << i;
        EXPECT_EQ(r.offset, d.offset) << d.name;
        EXPECT_EQ(r.size, d.size) << d.name;
        EXPECT_EQ(r.dwarf_id, d.id) << d.name;
        EXPECT_EQ(r.eh_frame_id, d.id) << d.name;
        EXPECT_EQ(r.flags, d.flags) << d.name;
        if (d.parent == nullptr) {
            EXPECT_EQ(r.parent, nullptr) << d.name;
        } else {
            // Has to be fatal, since the next line reads the parent's name.
            ASSERT_NE(r.parent, nullptr) << d.name;
            EXPECT_STREQ(r.parent->name, d.parent) << d.name;
        }
        EXPECT_EQ(r.bits, nullptr) << d.name;
        EXPECT_EQ(r.values, nullptr) << d.name;
        EXPECT_EQ(r.role, nullptr) << d.name;
        EXPECT_EQ(r.description, nullptr) << d.name;
        EXPECT_EQ(r.memory_address, 0u) << d.name;
        // The end of the row is what has to fit, not just its start: gs_base32 ends at 1444 + 4 =
        // 1448.
        EXPECT_LE(r.offset + r.size, static_cast<uint64_t>(REGISTER_BUFFER_SIZE)) << d.name;
    }
}

TEST_F(RegsetTest, EflagsBitRowsFollowTheStaticRows) {
    RegisterDefinition *eflags = &defs[17];
    ASSERT_STREQ(eflags->name, "eflags");
    for (size_t i = 0; i < std::size(expected_flags); i++) {
        const RegisterDefinition &r = defs[STATIC_ROWS + i];
        const FlagRow &d = expected_flags[i];
        ASSERT_NE(r.name, nullptr);
        EXPECT_STREQ(r.name, d.name);
        EXPECT_STREQ(r.description, d.description);
        // Compares the pointer, not the name: the parent has to be the very row of this table.
        EXPECT_EQ(r.parent, eflags) << d.name;
        // A flag has no bytes of its own. Its value is made up of the listed bits of the parent,
        // so size is 0 and bits must be set.
        EXPECT_EQ(r.size, 0u) << d.name;
        EXPECT_EQ(r.dwarf_id, -1) << d.name;
        EXPECT_EQ(r.eh_frame_id, -1) << d.name;
        ASSERT_NE(r.bits, nullptr) << d.name;
        std::vector<int> bits;
        // The bit list ends with -1; for iopl it reads 12, 13, -1.
        for (const int *b = r.bits; *b != -1; b++)
            bits.push_back(*b);
        EXPECT_EQ(bits, d.bits) << d.name;
    }
    // The literal index is checked as well, because clients hold it in IDs; computing it from
    // STATIC_ROWS alone would let a shift go unnoticed.
    EXPECT_STREQ(defs[71].name, "cf");
}

TEST_F(RegsetTest, VectorRegistersGetElementViews) {
    int row = STATIC_ROWS + static_cast<int>(std::size(expected_flags));
    EXPECT_EQ(row, 88);
    for (int x = 0; x < 16; x++) {
        // xmm0 is static row 46 and the other vector registers follow it in order; the name check
        // below guards this assumption.
        const RegisterDefinition *vector = &defs[46 + x];
        ASSERT_EQ(std::string(vector->name), "xmm" + std::to_string(x));
        // Each vector register gets four groups, each a group row followed by its elements: 16 + 8
        // + 4 + 2 elements and 4 group rows make 34 rows. Sixteen registers take 544 rows, from 88
        // up to 631.
        for (int width : {8, 16, 32, 64}) {
            const RegisterDefinition &group = defs[row++];
            ASSERT_NE(group.name, nullptr);
            EXPECT_EQ(std::string(group.name), "w" + std::to_string(width));
            EXPECT_EQ(group.parent, vector);
            EXPECT_EQ(group.flags, G);
            EXPECT_EQ(group.dwarf_id, -1);
            int cnt = 128 / width;
            for (int i = 0; i < cnt; i++) {
                const RegisterDefinition &e = defs[row++];
                ASSERT_NE(e.name, nullptr);
                EXPECT_EQ(std::string(e.name), "f" + std::to_string(i));
                // The parent is the group row, not the vector itself, so the tree has three
                // levels: vector, width, element.
                EXPECT_EQ(e.parent, &group);
                EXPECT_EQ(e.size, static_cast<uint64_t>(width / 8));
                // Elements are views into the parent's bytes. For xmm1 at 1088, element f2 of w32
                // lies at 1088 + 2 * 32 / 8 = 1096.
                EXPECT_EQ(e.offset, vector->offset + static_cast<uint64_t>(i * width / 8));
                EXPECT_EQ(e.flags, vector->flags);
                EXPECT_EQ(e.dwarf_id, -1);
                EXPECT_EQ(e.eh_frame_id, -1);
            }
        }
    }
    EXPECT_EQ(row, 632);
    // The row without a name ends the table, which is how loops over the definitions know where to
    // stop.
    EXPECT_EQ(defs[632].name, nullptr);
    EXPECT_STREQ(defs[88].name, "w8");
    EXPECT_EQ(defs[88].parent, &defs[46]);
}

TEST_F(RegsetTest, RegisterIdsUseTheRowIndex) {
    // Frame -1 leaves the frame out of the ID, while frame 2 adds "@2". Row 631 is the last one,
    // element f1 of w64 in xmm15.
    EXPECT_STREQ(register2id(thread, -1, &defs[16]), "R16.P100.101");
    EXPECT_STREQ(register2id(thread, 2, &defs[88]), "R88@2.P100.101");
    EXPECT_STREQ(register2id(thread, -1, &defs[631]), "R631.P100.101");
    DebugContext *ctx = nullptr;
    RegisterDefinition *def = nullptr;
    int frame = 0;
    ASSERT_EQ(id2register("R17.P100.101", &ctx, &frame, &def), 0);
    EXPECT_STREQ(def->name, "eflags");
    // 632 is the index of the end row, so this is the first index that must be refused.
    EXPECT_EQ(id2register("R632.P100.101", &ctx, &frame, &def), -1);
    EXPECT_STREQ(errno_to_str(errno), "Invalid register ID");
}

TEST_F(RegsetTest, PcRowIsRipForThreadsOnly) {
    RegisterDefinition *pc = get_PC_definition(thread);
    ASSERT_NE(pc, nullptr);
    // The PC definition is a row of the same table and not a copy, so callers can compare pointers
    // and derive its index.
    EXPECT_EQ(pc, &defs[16]);
    EXPECT_STREQ(pc->name, "rip");
    EXPECT_EQ(get_PC_definition(proc), nullptr);
    EXPECT_EQ(get_reg_definitions(proc), nullptr);
}

TEST_F(RegsetTest, LookupByDwarfAndEhFrameNumbers) {
    RegisterNumbering n = {};
    n.machine = ELF_MACHINE_X86_64;
    struct Case {
        unsigned id;
        const char *name;
    };
    const Case cases[] = {{0, "rax"},    {7, "rsp"},      {16, "rip"},       {17, "xmm0"},
                          {32, "xmm15"}, {33, "st0"},     {49, "eflags"},    {64, "mxcsr"},
                          {65, "cwd"},   {58, "fs_base"}, {159, "gs_base32"}};
    // In this table the two numberings agree, so the same cases must hold for both.
    for (int type : {REGNUM_DWARF, REGNUM_EH_FRAME}) {
        n.id_type = static_cast<uint8_t>(type);
        for (const Case &c : cases) {
            RegisterDefinition *def = get_reg_by_id(thread, c.id, &n);
            ASSERT_NE(def, nullptr) << c.id;
            EXPECT_STREQ(def->name, c.name) << c.id;
        }
        // 56 falls in the gap between gs (55) and fs_base (58); 160 is just past the highest
        // number, 159.
        for (unsigned bad : {56u, 160u, 200u}) {
            // Cleared first so that the message checked below can only come from this lookup and
            // not from an earlier one.
            errno = 0;
            EXPECT_EQ(get_reg_by_id(thread, bad, &n), nullptr) << bad;
            EXPECT_STREQ(errno_to_str(errno), "Invalid register ID");
        }
    }
}

TEST_F(RegsetTest, I386NumbersAreTranslated) {
    RegisterNumbering n = {};
    n.machine = ELF_MACHINE_386;
    n.id_type = REGNUM_DWARF;
    struct Case {
        unsigned id;
        const char *name;
    };
    // The two numberings differ even for the basic registers: 1 is rcx here but rdx on x86-64, 4
    // is rsp instead of rsi, and 8 is rip instead of r8. Numbers 58 and 59 lead to the 4-byte base
    // rows instead of the 8-byte ones.
    const Case cases[] = {{0, "rax"}, {1, "rcx"},    {2, "rdx"},        {3, "rbx"},
                          {4, "rsp"}, {5, "rbp"},    {6, "rsi"},        {7, "rdi"},
                          {8, "rip"}, {9, "eflags"}, {58, "fs_base32"}, {59, "gs_base32"}};
    for (const Case &c : cases) {
        RegisterDefinition *def = get_reg_by_id(thread, c.id, &n);
        ASSERT_NE(def, nullptr) << c.id;
        EXPECT_STREQ(def->name, c.name) << c.id;
    }
    // 10, 16 and 33 are valid x86-64 numbers (r10, rip and st0). They must be refused here, which
    // shows that an untranslated i386 number is not looked up as an x86-64 one.
    for (unsigned bad : {10u, 16u, 33u, 1000u}) {
        errno = 0;
        EXPECT_EQ(get_reg_by_id(thread, bad, &n), nullptr) << bad;
        EXPECT_STREQ(errno_to_str(errno), "Invalid register ID");
    }
    // Number 0 is valid for the thread, so null here is due to the process having no register
    // table.
    EXPECT_EQ(get_reg_by_id(proc, 0, &n), nullptr);
}

} // namespace
