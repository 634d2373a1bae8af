// The x86-64 register table: the static rows in their fixed order (a row's index is part of every
// RegisterID clients hold), then the derived eflags bit-field rows and vector element views.
#include "machine/x86_64/regset.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "framework/context.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "machine/x86_64/hw_breakpoints.h"

namespace {

// Builds the single x86-64 register table that the rest of the program reads through
// RegisterDefinition pointers. ini_cpudefs_mdep reserves the debug-register extension, allocates
// the table once, copies the fixed rows into it, then appends the eflags bit rows and the vector
// element views. Parents are row indexes in the constant data and become pointers into the table
// during the copy. The lookups at the end serve from that table, so they are useful only after
// ini_cpudefs_mdep has run.
struct StaticRow {
    const char *name;
    // Byte position within RegisterBuffer. Group rows carry 0 here and in size, since they hold no
    // value of their own.
    size_t offset;
    size_t size;
    int16_t id; // DWARF and EH-frame number alike
    uint16_t flags;
    int parent; // row index, or -1
};

#define GPR(r) offsetof(RegisterBuffer, user.regs.r)
#define FPR(f) offsetof(RegisterBuffer, fp.f)
#define DBR(n) offsetof(RegisterBuffer, user.u_debugreg[n])
#define TLS(n) offsetof(RegisterBuffer, tls[n].base_addr)
// The save area is indexed in 4-byte words and gives each register 16 bytes, so ST(1) lies 16
// bytes after ST(0) although an st row is only 10 bytes long.
#define ST(n) FPR(st_space[(n)*4])
#define XMM(n) FPR(xmm_space[(n)*4])

constexpr uint16_t GROUP = REGDEF_NO_READ | REGDEF_NO_WRITE;
constexpr uint16_t RO = REGDEF_NO_WRITE;
constexpr uint16_t FP = REGDEF_FLOAT;
// These three are positions in static_rows, used as the parent of the rows that follow each group
// row. They must match the array exactly.
constexpr int FPU = 26;
constexpr int XMM_GROUP = 45;
constexpr int DEBUG = 62;

// The order is part of the protocol: do not insert, remove or reorder rows.
constexpr StaticRow static_rows[] = {
    {"rax", GPR(rax), 8, 0, 0, -1},
    {"rdx", GPR(rdx), 8, 1, 0, -1},
    {"rcx", GPR(rcx), 8, 2, 0, -1},
    {"rbx", GPR(rbx), 8, 3, 0, -1},
    {"rsi", GPR(rsi), 8, 4, 0, -1},
    {"rdi", GPR(rdi), 8, 5, 0, -1},
    {"rbp", GPR(rbp), 8, 6, 0, -1},
    {"rsp", GPR(rsp), 8, 7, 0, -1},
    {"r8", GPR(r8), 8, 8, 0, -1},
    {"r9", GPR(r9), 8, 9, 0, -1},
    {"r10", GPR(r10), 8, 10, 0, -1},
    {"r11", GPR(r11), 8, 11, 0, -1},
    {"r12", GPR(r12), 8, 12, 0, -1},
    {"r13", GPR(r13), 8, 13, 0, -1},
    {"r14", GPR(r14), 8, 14, 0, -1},
    {"r15", GPR(r15), 8, 15, 0, -1},
    {"rip", GPR(rip), 8, 16, 0, -1},
    {"eflags", GPR(eflags), 4, 49, 0, -1},
    {"es", GPR(es), 2, 50, 0, -1},
    {"cs", GPR(cs), 2, 51, 0, -1},
    {"ss", GPR(ss), 2, 52, 0, -1},
    {"ds", GPR(ds), 2, 53, 0, -1},
    {"fs", GPR(fs), 2, 54, 0, -1},
    {"gs", GPR(gs), 2, 55, 0, -1},
    {"fs_base", GPR(fs_base), 8, 58, 0, -1},
    {"gs_base", GPR(gs_base), 8, 59, 0, -1},
    {"fpu", 0, 0, -1, GROUP, -1},
    {"st0", ST(0), 10, 33, FP, FPU},
    {"st1", ST(1), 10, 34, FP, FPU},
    {"st2", ST(2), 10, 35, FP, FPU},
    {"st3", ST(3), 10, 36, FP, FPU},
    {"st4", ST(4), 10, 37, FP, FPU},
    {"st5", ST(5), 10, 38, FP, FPU},
    {"st6", ST(6), 10, 39, FP, FPU},
    {"st7", ST(7), 10, 40, FP, FPU},
    {"cwd", FPR(cwd), 2, 65, 0, FPU},
    {"swd", FPR(swd), 2, 66, 0, FPU},
    {"ftw", FPR(ftw), 2, -1, 0, FPU},
    {"fop", FPR(fop), 2, -1, 0, FPU},
    {"fip", FPR(rip), 8, -1, 0, FPU},
    // The 64-bit save format has no FPU code and data selectors; these show cs and ds.
    {"fcs", GPR(cs), 4, -1, 0, FPU},
    {"foo", FPR(rdp), 8, -1, 0, FPU},
    {"fos", GPR(ds), 4, -1, 0, FPU},
    {"mxcsr", FPR(mxcsr), 4, 64, 0, FPU},
    {"mxcr_mask", FPR(mxcr_mask), 4, -1, 0, FPU},
    {"xmm", 0, 0, -1, GROUP, -1},
    {"xmm0", XMM(0), 16, 17, FP, XMM_GROUP},
    {"xmm1", XMM(1), 16, 18, FP, XMM_GROUP},
    {"xmm2", XMM(2), 16, 19, FP, XMM_GROUP},
    {"xmm3", XMM(3), 16, 20, FP, XMM_GROUP},
    {"xmm4", XMM(4), 16, 21, FP, XMM_GROUP},
    {"xmm5", XMM(5), 16, 22, FP, XMM_GROUP},
    {"xmm6", XMM(6), 16, 23, FP, XMM_GROUP},
    {"xmm7", XMM(7), 16, 24, FP, XMM_GROUP},
    {"xmm8", XMM(8), 16, 25, FP, XMM_GROUP},
    {"xmm9", XMM(9), 16, 26, FP, XMM_GROUP},
    {"xmm10", XMM(10), 16, 27, FP, XMM_GROUP},
    {"xmm11", XMM(11), 16, 28, FP, XMM_GROUP},
    {"xmm12", XMM(12), 16, 29, FP, XMM_GROUP},
    {"xmm13", XMM(13), 16, 30, FP, XMM_GROUP},
    {"xmm14", XMM(14), 16, 31, FP, XMM_GROUP},
    {"xmm15", XMM(15), 16, 32, FP, XMM_GROUP},
    {"debug", 0, 0, -1, GROUP, -1},
    {"dr0", DBR(0), 8, -1, RO, DEBUG},
    {"dr1", DBR(1), 8, -1, RO, DEBUG},
    {"dr2", DBR(2), 8, -1, RO, DEBUG},
    {"dr3", DBR(3), 8, -1, RO, DEBUG},
    {"dr6", DBR(6), 8, -1, RO, DEBUG},
    {"dr7", DBR(7), 8, -1, RO, DEBUG},
    {"fs_base32", TLS(0), 4, 158, RO, -1},
    {"gs_base32", TLS(1), 4, 159, RO, -1},
};
static_assert(std::size(static_rows) == 71);
// A parent index that is off by one lands on an ordinary register row, whose flags are not GROUP,
// and stops the build here.
static_assert(static_rows[FPU].flags == GROUP && static_rows[XMM_GROUP].flags == GROUP &&
              static_rows[DEBUG].flags == GROUP);
// rip is the seventeenth 8-byte slot of the general registers, so 16 * 8 = 128, which also
// requires those registers to start RegisterBuffer.
static_assert(static_rows[16].offset == 128, "the PC row is found by its offset");

struct FlagBit {
    const char *name;
    // Bit numbers, lowest first, ended by -1. Three entries leave room for a two-bit field such as
    // iopl, {12, 13, -1}; a wider field needs a larger array.
    int bits[3];
    const char *description;
};

const FlagBit eflags_bits[] = {
    {"cf", {0, -1}, "Carry Flag"},
    {"pf", {2, -1}, "Parity Flag"},
    {"af", {4, -1}, "Auxilary Carry Flag"},
    {"zf", {6, -1}, "Zero Flag"},
    {"sf", {7, -1}, "Sign Flag"},
    {"tf", {8, -1}, "Trap Flag"},
    {"if", {9, -1}, "Interrupt Enable Flag"},
    {"df", {10, -1}, "Direction Flag"},
    {"of", {11, -1}, "Overflow Flag"},
    {"iopl", {12, 13, -1}, "I/O Privilege Level"},
    {"nt", {14, -1}, "Nested Task"},
    {"rf", {16, -1}, "Resume Flag"},
    {"vm", {17, -1}, "Virtual 8086 Mode"},
    {"ac", {18, -1}, "Alignment Check"},
    {"vif", {19, -1}, "Virtual Interrupt Flag"},
    {"vip", {20, -1}, "Virtual Interrupt Pending"},
    {"id", {21, -1}, "ID Flag"},
};

const int element_widths[] = {8, 16, 32, 64};

// REGSET_MAX_ROWS rows and the NULL row that ends the table. Never reallocated: rows point to
// their parents inside it.
RegisterDefinition *regs_index = nullptr;
// Rows in use, and also the index of the next free row.
unsigned regs_cnt = 0;
RegisterDefinition *pc_def = nullptr;
size_t hw_bp_ext_offset = 0;

// Appends a row to the zeroed table. Only the pointer to the name is kept, so the string must live
// as long as the table.
RegisterDefinition *add_row(const char *name) {
    // Stopping at REGSET_MAX_ROWS leaves the extra last row zeroed, and its NULL name is what ends
    // a walk over the table. The rows built here come to 71 static, 17 flag and 16 * 34 view rows,
    // 632 in all.
    if (regs_cnt >= REGSET_MAX_ROWS) {
        fprintf(stderr, "x86-64 register table: more than %d rows\n", REGSET_MAX_ROWS);
        abort();
    }
    RegisterDefinition *r = &regs_index[regs_cnt++];
    r->name = name;
    // Zero is a real number, that of rax, so a row without one must say -1 or a lookup by number
    // could mistake it for rax.
    r->dwarf_id = -1;
    r->eh_frame_id = -1;
    return r;
}

// Returns the first match. Names such as "w8" and "f0" repeat under every vector register, so only
// names of static and flag rows identify one row.
RegisterDefinition *find_row(const char *name) {
    for (unsigned i = 0; i < regs_cnt; i++) {
        if (strcmp(regs_index[i].name, name) == 0)
            return &regs_index[i];
    }
    return nullptr;
}

bool has_element_views(const char *name) {
    static const char *const prefixes[] = {"xmm", "ymm", "zmm", "st/mm"};
    // The bare names belong to group rows, which would otherwise pass the prefix test below and
    // get views of a register of size 0.
    if (strcmp(name, "xmm") == 0 || strcmp(name, "ymm") == 0 || strcmp(name, "zmm") == 0) {
        return false;
    }
    for (const char *prefix : prefixes) {
        if (strncmp(name, prefix, strlen(prefix)) == 0)
            return true;
    }
    return false;
}

// Views of a vector register as elements of 8, 16, 32 and 64 bits: a group row "w<width>" with
// element rows "f<n>" under it.
void add_element_views(RegisterDefinition *vector) {
    for (int width : element_widths) {
        RegisterDefinition *group = add_row(loc_printf("w%d", width));
        group->flags = REGDEF_NO_READ | REGDEF_NO_WRITE;
        group->parent = vector;
        size_t bytes = static_cast<size_t>(width) / 8;
        // For a 16-byte xmm register this gives 16, 8, 4 and 2 elements, so with the four group
        // rows each register adds 34 rows.
        size_t cnt = vector->size / bytes;
        for (size_t i = 0; i < cnt; i++) {
            RegisterDefinition *e = add_row(loc_printf("f%zu", i));
            // Elements alias the bytes of the register itself: under "w32", "f3" covers 4 bytes at
            // the register's offset + 12.
            e->offset = vector->offset + i * bytes;
            e->size = bytes;
            e->flags = vector->flags;
            e->parent = group;
        }
    }
}

} // namespace

RegisterDefinition *ini_cpudefs_mdep() {
    // Later calls return the same table, so the extension is reserved once and row pointers
    // already handed out stay valid.
    if (regs_index != nullptr)
        return regs_index;
    // The debug-register state lives in a context extension, which must be reserved before the
    // first context exists; building the table is that moment. (Reserved here rather than by
    // the breakpoint module so that the table does not pull in the context layer.)
    hw_bp_ext_offset = context_extension(HW_BP_EXT_SIZE);
    regs_index = static_cast<RegisterDefinition *>(
        loc_alloc_zero(sizeof(RegisterDefinition) * (REGSET_MAX_ROWS + 1)));
    for (const StaticRow &s : static_rows) {
        RegisterDefinition *r = add_row(s.name);
        r->offset = s.offset;
        r->size = s.size;
        r->dwarf_id = s.id;
        r->eh_frame_id = s.id;
        r->flags = s.flags;
        if (s.parent >= 0)
            r->parent = &regs_index[s.parent];
    }
    if (RegisterDefinition *eflags = find_row("eflags")) {
        for (const FlagBit &f : eflags_bits) {
            RegisterDefinition *r = add_row(f.name);
            // Points into eflags_bits itself, so that array must keep static storage.
            r->bits = f.bits;
            r->parent = eflags;
            r->description = f.description;
        }
    }
    // add_element_views appends to the table, so the count is taken first and the loop visits only
    // the static and flag rows.
    unsigned cnt = regs_cnt;
    for (unsigned i = 0; i < cnt; i++) {
        if (has_element_views(regs_index[i].name))
            add_element_views(&regs_index[i]);
    }
    return regs_index;
}

RegisterDefinition *get_PC_definition(DebugContext *ctx) {
    if (ctx == nullptr || !context_has_state(ctx) || regs_index == nullptr)
        return nullptr;
    if (pc_def == nullptr) {
        for (RegisterDefinition *r = regs_index; r->name != nullptr; r++) {
            // Group, flag and other derived rows without an offset hold 0, so none of them can
            // match 128. The result is kept in pc_def, which stays valid because the table never
            // moves.
            if (r->offset == GPR(rip)) {
                pc_def = r;
                break;
            }
        }
    }
    return pc_def;
}

// Translates a 32-bit x86 register number to the x86-64 one and looks that up, so a 32-bit
// program's registers resolve to rows of this same table.
RegisterDefinition *get_386_reg_by_id(DebugContext *ctx, int id_type, unsigned id) {
    struct Map {
        unsigned i386;
        unsigned x86_64;
    };
    // The two numberings order the registers differently: 4 is esp in the 32-bit one and becomes
    // 7, rsp, while 1 and 2 swap. 58 and 59 lead to the 4-byte fs_base32 and gs_base32 rows, not
    // to the 8-byte bases that own those numbers on x86-64.
    static const Map map[] = {{0, 0}, {1, 2}, {2, 1},  {3, 3},  {4, 7},    {5, 6},
                              {6, 4}, {7, 5}, {8, 16}, {9, 49}, {58, 158}, {59, 159}};
    for (const Map &m : map) {
        if (m.i386 != id)
            continue;
        // The number is already translated, so the lookup must be told that it is a 64-bit x86-64
        // one.
        RegisterNumbering numbering = {};
        numbering.machine = ELF_MACHINE_X86_64;
        numbering.elf64 = 1;
        numbering.id_type = static_cast<uint8_t>(id_type);
        return get_reg_by_id(ctx, m.x86_64, &numbering);
    }
    set_errno(ERR_OTHER, "Invalid register ID");
    return nullptr;
}

// Meaningful only after ini_cpudefs_mdep; before that it is 0, which is not a reserved offset.
size_t regset_hw_bp_ext_offset() {
    return hw_bp_ext_offset;
}
