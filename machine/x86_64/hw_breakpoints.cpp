// Hardware breakpoints in the x86-64 debug registers.
//
// Invariants of the slot state:
//  1. A group's slots[i] is the breakpoint holding DRi, with slot_part[i] 0 for the first slot
//     a breakpoint holds and 1 for its second (only read-only watchpoints have a second).
//  2. A breakpoint's id has bit i set exactly while slots[i] points to it.
//  3. generation rises by 1 for each slot change; a thread whose armed_generation equals it has
//     (at least in its register cache) the debug registers the slots describe.
//  4. saved_valid: the thread's register cache holds debug-register values not yet flushed;
//     saved_dr and saved_dr7 are the values the kernel held before them.
#include "machine/x86_64/hw_breakpoints.h"

#include <signal.h>

#include <cerrno>
#include <cstring>

#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "machine/x86_64/regset.h"
#include "system/linux/linux_context.h"
#include "system/linux/linux_memory.h"

namespace {

#define HW_SLOTS 4

struct HwBreakpointExt {
    // Thread: the hits of the last stop, NULL-terminated; hardware_hits points here.
    ContextBreakpoint *hit_list[HW_SLOTS + 1];
    int armed_generation;
    int saved_valid;
    // The thread was given an enabled slot since its DR6 was last read and cleared with none.
    int dr6_live;
    uint64_t saved_dr[HW_SLOTS];
    uint64_t saved_dr7;
    // Breakpoint group.
    ContextBreakpoint *slots[HW_SLOTS];
    int slot_part[HW_SLOTS];
    int generation;
};

static_assert(sizeof(HwBreakpointExt) <= HW_BP_EXT_SIZE);

HwBreakpointExt *ext(DebugContext *ctx) {
    return context_ext<HwBreakpointExt>(ctx, regset_hw_bp_ext_offset());
}

// The debug-register rows of the table, found once.
struct DebugRows {
    RegisterDefinition *dr[HW_SLOTS];
    RegisterDefinition *dr6;
    RegisterDefinition *dr7;
    bool looked;
};
DebugRows rows;

RegisterDefinition *find_row(RegisterDefinition *defs, const char *name) {
    for (RegisterDefinition *r = defs; r != nullptr && r->name != nullptr; r++) {
        if (strcmp(r->name, name) == 0)
            return r;
    }
    return nullptr;
}

// NULL rows when the table has no debug registers.
const DebugRows *debug_rows() {
    if (!rows.looked) {
        RegisterDefinition *defs = ini_cpudefs_mdep();
        static const char *const names[HW_SLOTS] = {"dr0", "dr1", "dr2", "dr3"};
        for (int i = 0; i < HW_SLOTS; i++)
            rows.dr[i] = find_row(defs, names[i]);
        rows.dr6 = find_row(defs, "dr6");
        rows.dr7 = find_row(defs, "dr7");
        rows.looked = true;
    }
    return &rows;
}

bool has_debug_rows() {
    const DebugRows *r = debug_rows();
    return r->dr[0] != nullptr && r->dr[1] != nullptr && r->dr[2] != nullptr &&
           r->dr[3] != nullptr && r->dr6 != nullptr && r->dr7 != nullptr;
}

int unsupported(const char *msg) {
    if (msg == nullptr)
        errno = ERR_UNSUPPORTED;
    else
        set_errno(ERR_UNSUPPORTED, msg);
    return -1;
}

bool read_only(const ContextBreakpoint *bp) {
    return (bp->access_types & ~CTX_BP_ACCESS_VIRTUAL) == CTX_BP_ACCESS_DATA_READ;
}

// The read/write field of a slot: 01 breaks on writes, 11 on reads or writes (x86 has no
// read-only watch, so a read-only watchpoint adds a write slot that tells writes apart).
int slot_rw_bits(const ContextBreakpoint *bp, int part, unsigned *rw) {
    switch (bp->access_types) {
    case CTX_BP_ACCESS_VIRTUAL | CTX_BP_ACCESS_DATA_WRITE:
        *rw = 1;
        return 0;
    case CTX_BP_ACCESS_VIRTUAL | CTX_BP_ACCESS_DATA_READ:
        *rw = part == 0 ? 1 : 3;
        return 0;
    case CTX_BP_ACCESS_VIRTUAL | CTX_BP_ACCESS_DATA_READ | CTX_BP_ACCESS_DATA_WRITE:
        *rw = 3;
        return 0;
    default:
        return unsupported("Invalid hardware breakpoint: unsupported access mode");
    }
}

int slot_len_bits(const ContextBreakpoint *bp, unsigned *len) {
    switch (bp->length) {
    case 1:
        *len = 0;
        return 0;
    case 2:
        *len = 1;
        return 0;
    case 4:
        *len = 3;
        return 0;
    case 8:
        *len = 2;
        return 0;
    default:
        return unsupported("Invalid hardware breakpoint: unsupported length");
    }
}

int read_u64(DebugContext *ctx, RegisterDefinition *def, size_t size, uint64_t *v) {
    *v = 0;
    return context_read_reg(ctx, def, 0, size, v);
}

// Writes the group's slots into a thread's register cache (DR0-DR3 as 8 bytes, DR7 as 4), first
// remembering what the kernel holds, so the resume can order the flush.
int write_debug_regs(DebugContext *thread) {
    DebugContext *group = context_get_group(thread, CONTEXT_GROUP_BREAKPOINT);
    HwBreakpointExt *g = ext(group);
    HwBreakpointExt *t = ext(thread);
    const DebugRows *r = debug_rows();
    uint64_t dr[HW_SLOTS] = {};
    uint64_t dr7 = 0;
    for (int i = 0; i < HW_SLOTS; i++) {
        ContextBreakpoint *bp = g->slots[i];
        if (bp == nullptr)
            continue;
        unsigned rw = 0;
        unsigned len = 0;
        if (slot_rw_bits(bp, g->slot_part[i], &rw) < 0 || slot_len_bits(bp, &len) < 0)
            return -1;
        dr[i] = bp->address;
        dr7 |= uint64_t{1} << (2 * i);
        dr7 |= 0x100; // local exact
        dr7 |= uint64_t{rw} << (16 + 4 * i);
        dr7 |= uint64_t{len} << (18 + 4 * i);
    }
    if (!t->saved_valid) {
        for (int i = 0; i < HW_SLOTS; i++) {
            if (read_u64(thread, r->dr[i], 8, &t->saved_dr[i]) < 0)
                return -1;
        }
        if (read_u64(thread, r->dr7, 4, &t->saved_dr7) < 0)
            return -1;
        t->saved_valid = 1;
    }
    for (int i = 0; i < HW_SLOTS; i++) {
        if (g->slots[i] != nullptr && context_write_reg(thread, r->dr[i], 0, 8, &dr[i]) < 0)
            return -1;
    }
    if (context_write_reg(thread, r->dr7, 0, 4, &dr7) < 0)
        return -1;
    t->armed_generation = g->generation;
    if (dr7 != 0)
        t->dr6_live = 1;
    return 0;
}

bool thread_is_stopped(DebugContext *ctx) {
    return ctx->stopped && !ctx->exited && !ctx->exiting;
}

// Rewrites every stopped thread of the group; running threads are armed at their next resume.
int write_group_threads(DebugContext *group) {
    for (LINK *l = group->children.next; l != &group->children; l = l->next) {
        DebugContext *thread = cldl2ctxp(l);
        if (thread_is_stopped(thread) && write_debug_regs(thread) < 0)
            return -1;
    }
    return 0;
}

void release_slots(ContextBreakpoint *bp) {
    HwBreakpointExt *g = ext(bp->ctx);
    for (int i = 0; i < HW_SLOTS; i++) {
        if (g->slots[i] == bp) {
            g->slots[i] = nullptr;
            g->slot_part[i] = 0;
            g->generation++;
        }
    }
    bp->id = 0;
}

// Kernel addresses, and addresses not aligned to the length, are refused by the kernel only when
// the registers are written at resume; refusing them here keeps the thread resumable.
int check_address(const ContextBreakpoint *bp) {
    if (bp->address % bp->length != 0) {
        set_fmt_errno(ERR_UNSUPPORTED,
                      "Invalid hardware breakpoint: address %#llx is not aligned to its length %u",
                      static_cast<unsigned long long>(bp->address),
                      static_cast<unsigned>(bp->length));
        return -1;
    }
    if (bp->address >= HW_BP_USER_SPACE_END || bp->length > HW_BP_USER_SPACE_END - bp->address) {
        set_fmt_errno(ERR_UNSUPPORTED,
                      "Invalid hardware breakpoint: address %#llx is not in user space",
                      static_cast<unsigned long long>(bp->address));
        return -1;
    }
    return 0;
}

// The values the kernel must see before the cache is flushed: DR7 = 0 while any address changes.
bool addresses_change(DebugContext *thread, const HwBreakpointExt *t) {
    const DebugRows *r = debug_rows();
    for (int i = 0; i < HW_SLOTS; i++) {
        uint64_t v = 0;
        if (read_u64(thread, r->dr[i], 8, &v) < 0 || v != t->saved_dr[i])
            return true;
    }
    return false;
}

// Puts the kernel's old addresses back into the cache with DR7 = 0 and flushes that, then writes
// the new values again: flush_regs writes in byte order, so DR0-DR3 and then DR7 follow.
int flush_dr7_first(DebugContext *thread, HwBreakpointExt *t) {
    const DebugRows *r = debug_rows();
    uint64_t now[HW_SLOTS] = {};
    uint64_t now7 = 0;
    for (int i = 0; i < HW_SLOTS; i++) {
        if (read_u64(thread, r->dr[i], 8, &now[i]) < 0)
            return -1;
    }
    if (read_u64(thread, r->dr7, 4, &now7) < 0)
        return -1;
    uint64_t zero = 0;
    for (int i = 0; i < HW_SLOTS; i++) {
        if (context_write_reg(thread, r->dr[i], 0, 8, &t->saved_dr[i]) < 0)
            return -1;
    }
    if (context_write_reg(thread, r->dr7, 0, 4, &zero) < 0 || flush_regs(thread) < 0)
        return -1;
    for (int i = 0; i < HW_SLOTS; i++) {
        if (context_write_reg(thread, r->dr[i], 0, 8, &now[i]) < 0)
            return -1;
    }
    return context_write_reg(thread, r->dr7, 0, 4, &now7);
}

} // namespace

void ini_hw_breakpoints() {
    // Only these slots of the record are this module's (designated initializers that leave out
    // the others fail -Wmissing-field-initializers).
    ContextLayerHooks hooks = {};
    hooks.cpu_bp_get_capabilities = cpu_bp_get_capabilities;
    hooks.cpu_bp_plant = cpu_bp_plant;
    hooks.cpu_bp_remove = cpu_bp_remove;
    hooks.cpu_bp_on_suspend = cpu_bp_on_suspend;
    context_layer_set_hooks(&hooks);
}

int cpu_bp_get_capabilities(DebugContext *ctx) {
    if (ctx == nullptr || !has_debug_rows() ||
        context_get_group(ctx, CONTEXT_GROUP_BREAKPOINT) != ctx) {
        return 0;
    }
    return CTX_BP_ACCESS_DATA_READ | CTX_BP_ACCESS_DATA_WRITE | CTX_BP_ACCESS_VIRTUAL;
}

int cpu_bp_plant(ContextBreakpoint *bp) {
    if ((bp->access_types & CTX_BP_ACCESS_VIRTUAL) == 0)
        return unsupported(nullptr);
    if (bp->length != 1 && bp->length != 2 && bp->length != 4 && bp->length != 8)
        return unsupported(nullptr);
    int rw = bp->access_types & ~CTX_BP_ACCESS_VIRTUAL;
    if (rw != CTX_BP_ACCESS_DATA_READ && rw != CTX_BP_ACCESS_DATA_WRITE &&
        rw != (CTX_BP_ACCESS_DATA_READ | CTX_BP_ACCESS_DATA_WRITE)) {
        return unsupported(nullptr);
    }
    if (bp->ctx == nullptr || cpu_bp_get_capabilities(bp->ctx) == 0)
        return unsupported(nullptr);
    if (check_address(bp) < 0)
        return -1;
    HwBreakpointExt *g = ext(bp->ctx);
    int need = read_only(bp) ? 2 : 1;
    int part = 0;
    bp->id = 0;
    for (int i = 0; i < HW_SLOTS && part < need; i++) {
        if (g->slots[i] != nullptr)
            continue;
        g->slots[i] = bp;
        g->slot_part[i] = part++;
        bp->id |= 1 << i;
    }
    if (part < need) {
        for (int i = 0; i < HW_SLOTS; i++) {
            if (g->slots[i] == bp) {
                g->slots[i] = nullptr;
                g->slot_part[i] = 0;
            }
        }
        bp->id = 0;
        return unsupported("All hardware breakpoints are already in use");
    }
    g->generation++;
    if (write_group_threads(bp->ctx) < 0) {
        int err = errno;
        release_slots(bp);
        // Put the threads written so far back to the slots without this breakpoint.
        write_group_threads(bp->ctx);
        errno = err;
        return -1;
    }
    return 0;
}

int cpu_bp_remove(ContextBreakpoint *bp) {
    if (bp->ctx == nullptr || bp->id == 0)
        return 0;
    release_slots(bp);
    return write_group_threads(bp->ctx);
}

int cpu_bp_on_resume(DebugContext *ctx, int *step) {
    *step = 0;
    if (!has_debug_rows())
        return 0;
    DebugContext *group = context_get_group(ctx, CONTEXT_GROUP_BREAKPOINT);
    if (group == nullptr)
        return 0;
    HwBreakpointExt *t = ext(ctx);
    if (ctx->hardware_hits != nullptr || t->armed_generation != ext(group)->generation) {
        if (write_debug_regs(ctx) < 0)
            return -1;
    }
    if (!t->saved_valid)
        return 0;
    // The cache now holds what the thread is to run with; the marks of this change end here,
    // whatever the flush does.
    // With nothing enabled in the kernel's DR7 the byte order of the flush is already safe.
    bool enabled = (t->saved_dr7 & 0xFF) != 0;
    int rc = enabled && addresses_change(ctx, t) ? flush_dr7_first(ctx, t) : 0;
    t->saved_valid = 0;
    return rc;
}

int cpu_bp_on_suspend(DebugContext *ctx, int *hit) {
    *hit = 0;
    if (ctx->exiting || !has_debug_rows())
        return 0;
    DebugContext *group = context_get_group(ctx, CONTEXT_GROUP_BREAKPOINT);
    if (group == nullptr)
        return 0;
    const DebugRows *r = debug_rows();
    HwBreakpointExt *g = ext(group);
    HwBreakpointExt *t = ext(ctx);
    // Values cached before this stop are gone: the stop handling invalidated the cache.
    t->saved_valid = 0;
    // Only a plain SIGTRAP stop can be a hit, and only of a thread that was given an enabled slot
    // since its DR6 was last cleared: else DR6 is not worth its two ptrace calls.
    if (!t->dr6_live || ctx->signal != SIGTRAP ||
        linux_ext(ctx)->event_code != CONTEXT_EVENT_NONE) {
        return 0;
    }
    uint8_t status = 0;
    if (context_read_reg(ctx, r->dr6, 0, 1, &status) < 0)
        return -1;
    if ((status & 0xF) == 0)
        return 0;
    int cnt = 0;
    for (int i = 0; i < HW_SLOTS; i++) {
        ContextBreakpoint *bp = g->slots[i];
        if (bp == nullptr || (status & (1u << i)) == 0)
            continue;
        if (read_only(bp)) {
            // A write also fires the read-and-write slot: only a read is a hit.
            bool write_seen = false;
            bool read_seen = false;
            for (int j = 0; j < HW_SLOTS; j++) {
                if (g->slots[j] == bp && (status & (1u << j)) != 0) {
                    write_seen |= g->slot_part[j] == 0;
                    read_seen |= g->slot_part[j] == 1;
                }
            }
            if (write_seen || !read_seen)
                continue;
        }
        bool listed = false;
        for (int j = 0; j < cnt; j++)
            listed |= t->hit_list[j] == bp;
        if (!listed)
            t->hit_list[cnt++] = bp;
    }
    uint8_t zero = 0;
    if (context_write_reg(ctx, r->dr6, 0, 1, &zero) < 0)
        return -1;
    bool armed = t->armed_generation != g->generation;
    for (int i = 0; i < HW_SLOTS; i++)
        armed |= g->slots[i] != nullptr;
    if (!armed)
        t->dr6_live = 0;
    if (cnt > 0) {
        t->hit_list[cnt] = nullptr;
        ctx->hardware_hits = t->hit_list;
        *hit = 1;
    }
    return 0;
}

ContextBreakpoint *cpu_bp_slot(DebugContext *group, int i) {
    if (group == nullptr || i < 0 || i >= HW_SLOTS)
        return nullptr;
    return ext(group)->slots[i];
}

int cpu_bp_generation(DebugContext *group) {
    return ext(group)->generation;
}

int cpu_bp_armed_generation(DebugContext *thread) {
    return ext(thread)->armed_generation;
}
