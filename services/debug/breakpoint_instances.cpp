// Breakpoint instances: linking references, planting in hardware or software, removal, memory
// masking, and following the debuggee through fork, vfork, exec, detach and unmapped code.
#include "services/debug/breakpoint_instances.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "framework/context.h"
#include "framework/errors.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/streams.h"
#include "framework/trace.h"
#include "services/debug/breakpoint_hits.h"
#include "services/debug/breakpoint_locations.h"
#include "services/debug/breakpoints_service.h"
#include "services/debug/memory_map_service.h"
#include "services/symbols/line_numbers_service.h"
#include "services/symbols/path_map_service.h"
#include "system/linux/linux_context.h"
#include "system/linux/linux_memory.h"

// Every instance, with or without an address, planted or not. New ones go to the end. Each is also
// in one bucket of addr2instr, and both links are undone together in free_instruction.
LINK instructions;

namespace {

constexpr unsigned ADDR2INSTR_HASH_SIZE = 4095;
// Taken out of the access mode before an instance is looked up, so this bit does not make a
// separate instance.
constexpr int BP_ACCESS_CHANGE = 0x8;

// Where this module's data sits inside a context; bp_ext gives the right place only after
// ini_breakpoint_instances has set it.
size_t ext_offset = 0;
// Holds instances with an address under addr_hash and those without under no_addr_hash. Both kinds
// can meet in one bucket, so lookups must test no_addr.
LINK addr2instr[ADDR2INSTR_HASH_SIZE];
// Set while this module reads or writes opcodes itself, so that masking is skipped.
int planting_instruction = 0;
// Counts only the planted software instances that are not virtual. Wherever planted_sw gains or
// loses such an instance this must change too, or is_breakpoint_address would give up early.
int planted_sw_bp_cnt = 0;

// The planted software instances by canonical memory context and address, so that masking and
// the hit test find them by address whatever their number. Made once and never freed.
using PlantedKey = std::pair<DebugContext *, uint64_t>;
// The keys are ordered by context and then by address, which lets mask_memory walk just the
// instances near a range. Several instances may share one key.
std::multimap<PlantedKey, BreakInstruction *> *planted_sw = nullptr;

// The saved bytes that the last masked write changed, so that a write that fails part way can
// take back what it did not reach. Made once and never freed.
struct JournalEntry {
    BreakInstruction *bi;
    // Position in the instance's saved_code, while offset below is the position of the same byte
    // in the buffer being written.
    size_t index;
    uint8_t old_byte;
    size_t offset; // in the caller's buffer
};
std::vector<JournalEntry> *write_journal = nullptr;

inline BreakInstruction *link_adr2bi(LINK *l) {
    return link_owner(BreakInstruction, link_adr, l);
}

// Folds address and context pointer into 32 bits, where overflow merely wraps. For address
// 0x401234 the address part is 0x4012 + 0x401234 = 0x405246; the context pointer is added and the
// remainder picks the bucket.
unsigned addr_hash(DebugContext *ctx, uint64_t addr) {
    uint32_t h = static_cast<uint32_t>(addr >> 8) + static_cast<uint32_t>(addr) +
                 static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx));
    return h % ADDR2INSTR_HASH_SIZE;
}

// With no address to hash, the breakpoint takes its place, so repeated failures of one breakpoint
// in one context land in the same bucket.
unsigned no_addr_hash(BreakpointRecord *bp, DebugContext *ctx) {
    uint64_t b = reinterpret_cast<uintptr_t>(bp);
    uint32_t h = static_cast<uint32_t>(b >> 8) +
                 static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx)) + static_cast<uint32_t>(b);
    return h % ADDR2INSTR_HASH_SIZE;
}

// Marks every breakpoint that uses the instance, so that its new state gets reported.
void set_refs_status_changed(BreakInstruction *bi) {
    for (int i = 0; i < bi->refs_cnt; i++)
        bi->refs[i].bp->status_changed = 1;
}

void planted_sw_add(BreakInstruction *bi) {
    planted_sw->emplace(PlantedKey(bi->cb.ctx, bi->cb.address), bi);
}

// Erases this very instance and not another one with the same key. The context and address must
// still be those it was added with; an instance that is not found is no error.
void planted_sw_remove(BreakInstruction *bi) {
    auto range = planted_sw->equal_range(PlantedKey(bi->cb.ctx, bi->cb.address));
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == bi) {
            planted_sw->erase(it);
            return;
        }
    }
}

// A software instance is no longer in memory (exec, unmapped code, lifted for a vfork child).
void mark_sw_not_planted(BreakInstruction *bi) {
    // Pure bookkeeping: the debuggee's memory is not touched, because the planted bytes are
    // already gone from it.
    planted_sw_remove(bi);
    bi->saved_size = 0;
    bi->planted = 0;
    bi->must_replant = 0;
    if (!bi->virtual_addr)
        planted_sw_bp_cnt--;
    set_refs_status_changed(bi);
}

// Creates an instance without references and not yet valid. It holds its memory context until
// free_instruction; the caller makes sure by find_instruction, or by using a new context, that no
// equal one exists.
BreakInstruction *add_instruction(DebugContext *mem_ctx, int virt, uint64_t address, uint64_t size,
                                  int access_types) {
    auto *bi = static_cast<BreakInstruction *>(loc_alloc_zero(sizeof(BreakInstruction)));
    bi->cb.ctx = mem_ctx;
    bi->cb.address = address;
    bi->cb.length = size;
    bi->cb.access_types = access_types;
    bi->virtual_addr = virt ? 1 : 0;
    context_lock(mem_ctx);
    list_add_last(&bi->link_all, &instructions);
    list_add_last(&bi->link_adr, &addr2instr[addr_hash(mem_ctx, address)]);
    return bi;
}

// Links a breakpoint to the instance for one context, and raises the counters that drop_ref lowers
// again.
void add_ref(BreakInstruction *bi, BreakpointRecord *bp, DebugContext *ctx, uint64_t address) {
    if (bi->refs_cnt == bi->refs_max) {
        // Capacity goes 8, 16, 32 and so on. The array may move, so pointers to references do not
        // survive this call.
        bi->refs_max = bi->refs_max == 0 ? 8 : bi->refs_max * 2;
        bi->refs = static_cast<InstructionRef *>(
            loc_realloc(bi->refs, sizeof(InstructionRef) * bi->refs_max));
    }
    // A new reference makes the earlier validation out of date; validate_bi_refs sets it again.
    bi->valid = 0;
    // The reference starts with a use count of 1 and no line mismatch.
    bi->refs[bi->refs_cnt++] = {bp, ctx, address, 1, 0};
    context_lock(ctx);
    bp_ext(ctx)->ref_cnt++;
    bp->instruction_cnt++;
    bp->status_changed = 1;
}

// Removes one reference and closes the gap in order. With 5 references and i = 1, the last 3 move
// down, so a loop that drops must look at the same index again or run from the end.
void drop_ref(BreakInstruction *bi, int i) {
    InstructionRef *r = &bi->refs[i];
    r->bp->instruction_cnt--;
    r->bp->status_changed = 1;
    bp_ext(r->ctx)->ref_cnt--;
    // Done after the extension is updated, because this may be the last reference to the context.
    context_unlock(r->ctx);
    memmove(bi->refs + i, bi->refs + i + 1, sizeof(InstructionRef) * (bi->refs_cnt - i - 1));
    bi->refs_cnt--;
}

// --- LineOffset checks. ---

struct LineOffsetCheckArgs {
    BreakpointRecord *bp;
    int found;
    const char *file; // canonical form of the breakpoint's File
};

void line_offs_check(CodeArea *area, void *arg) {
    auto *a = static_cast<LineOffsetCheckArgs *>(arg);
    BreakpointRecord *bp = a->bp;
    if (area->file == nullptr)
        return;
    if (area->start_line < bp->line - bp->line_offset ||
        area->start_line > bp->line + bp->line_offset)
        return;
    const char *name = area->file;
    char buf[4096];
    if (!is_absolute_path(name) && area->directory != nullptr) {
        // Names come from the debuggee's line tables and the client: a join that does not fit
        // is no match rather than a cut name.
        int n = snprintf(buf, sizeof(buf), "%s/%s", area->directory, name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(buf)) {
            a->found = 0;
            return;
        }
        name = buf;
    }
    a->found = strcmp(canonic_path_map_file_name(name), a->file) == 0;
}

void check_line_offset(BreakInstruction *bi, InstructionRef *ref) {
    BreakpointRecord *bp = ref->bp;
    if (!bi->virtual_addr || (bi->cb.access_types & 4) == 0 || bp->file == nullptr ||
        !bp->line_offset_set) {
        return;
    }
    // Copied, because line_offs_check calls canonic_path_map_file_name again for the area's name
    // while this result must still hold.
    LineOffsetCheckArgs args = {bp, 0, tmp_strdup(canonic_path_map_file_name(bp->file))};
    // Asks for the line of the single byte at the address. A failed lookup counts as a mismatch,
    // and plant_from refuses an instance on which no counted reference matches its line.
    if (address_to_line(ref->ctx, bi->cb.address, bi->cb.address + 1, line_offs_check, &args) < 0 ||
        !args.found) {
        ref->line_mismatch = 1;
    }
}

// --- Software planting. ---

// The opcode the virtual instances at this canonical place agree on; 0 with errno when none.
int find_opcode(BreakInstruction *bi, const uint8_t **opcode, size_t *size) {
    *opcode = nullptr;
    *size = 0;
    // Walks all instances, since the virtual ones that map to this place can have different
    // contexts and addresses. The first opcode found is borrowed, not copied, and the rest must
    // match it in size and bytes.
    for (LINK *l = instructions.next; l != &instructions; l = l->next) {
        BreakInstruction *v = link_all2bi(l);
        if (!v->virtual_addr || v->canonical_ctx != bi->cb.ctx ||
            v->canonical_addr != bi->cb.address) {
            continue;
        }
        if (v->opcode_conflict)
            return set_errno(ERR_OTHER, "Conflicting software breakpoint in shared memory");
        if (v->opcode == nullptr)
            continue;
        if (*opcode == nullptr) {
            *opcode = v->opcode;
            *size = v->opcode_size;
        } else if (*size != v->opcode_size || memcmp(*opcode, v->opcode, *size) != 0) {
            return set_errno(ERR_OTHER, "Conflicting software breakpoint in shared memory");
        }
    }
    if (*opcode == nullptr)
        return set_errno(ERR_OTHER, "Cannot find instruction opcode for software breakpoint");
    return 0;
}

// Writes the agreed opcode over the code after saving what was there. It returns the error code
// itself, 0 on success, and not -1 with errno.
int plant_software(BreakInstruction *bi) {
    const uint8_t *opcode = nullptr;
    size_t size = 0;
    int err = find_opcode(bi, &opcode, &size);
    if (err != 0)
        return err;
    // Both the saved and the planted bytes live in arrays inside the instance, so a longer opcode
    // is refused before anything is copied.
    if (size > sizeof(bi->planted_code))
        return set_errno(ERR_OTHER, "Cannot find instruction opcode for software breakpoint");
    memcpy(bi->planted_code, opcode, size);
    // The read below must see the real bytes and the write must go through as given; with masking
    // on, other planted instances nearby would alter both.
    planting_instruction = 1;
    int rc = context_read_mem(bi->cb.ctx, bi->cb.address, bi->saved_code, size);
    // Nothing is written unless the original bytes were read, as they could not be put back later.
    if (rc == 0)
        rc = context_write_mem(bi->cb.ctx, bi->cb.address, bi->planted_code, size);
    err = rc < 0 ? errno : 0;
    planting_instruction = 0;
    // A saved_size other than 0 is what marks an instance as planted in software; hardware
    // instances keep it at 0.
    if (err == 0)
        bi->saved_size = size;
    return err;
}

// Threads of a process keep the hits of its debug registers; a removed breakpoint leaves them.
void drop_hardware_hit(BreakInstruction *bi) {
    DebugContext *mem = bi->cb.ctx;
    for (LINK *l = mem->children.next; l != &mem->children; l = l->next) {
        DebugContext *t = cldl2ctxp(l);
        ContextBreakpoint **hits = t->hardware_hits;
        if (hits == nullptr)
            continue;
        // Closes the gap in place: hits A, B, C without B become A, C and the closing null.
        int j = 0;
        for (int i = 0; hits[i] != nullptr; i++) {
            if (hits[i] != &bi->cb)
                hits[j++] = hits[i];
        }
        hits[j] = nullptr;
        // Users test the pointer itself for hits, so an empty array must not stay behind.
        if (j == 0)
            t->hardware_hits = nullptr;
    }
}

// Memory of mem is shared with a vfork partner: nothing is planted there until it is its own.
bool planting_held(DebugContext *mem) {
    // The mark is kept on the process; a context without one is asked directly.
    DebugContext *prs = mem->process != nullptr ? mem->process : mem;
    return bp_ext(prs)->vfork_lifted != 0;
}

// Masks the bytes of planted software instances in [address, address + size) of ctx.
int mask_memory(DebugContext *ctx, uint64_t address, uint8_t *buf, size_t size, bool write) {
    // Nothing to mask, or this module is handling the opcodes itself and needs the true contents.
    if (planting_instruction || planted_sw == nullptr || planted_sw->empty() || size == 0)
        return 0;
    DebugContext *cctx = nullptr;
    uint64_t caddr = 0;
    if (context_get_canonical_addr(ctx, address, &cctx, &caddr, nullptr, nullptr) < 0)
        return -1;
    // A range that would run past the top of the address space is cut at its end instead of
    // wrapping to low addresses.
    uint64_t end = caddr + size < caddr ? UINT64_MAX : caddr + size;
    // An instance holds at most 16 bytes: one that starts 15 bytes before may reach in.
    uint64_t from = caddr >= 15 ? caddr - 15 : 0;
    for (auto it = planted_sw->lower_bound(PlantedKey(cctx, from));
         it != planted_sw->end() && it->first.first == cctx && it->first.second < end; ++it) {
        BreakInstruction *bi = it->second;
        for (size_t i = 0; i < bi->saved_size; i++) {
            uint64_t a = bi->cb.address + i;
            // An instance may reach over either end of the range; only its bytes inside are
            // handled.
            if (a < caddr || a >= end)
                continue;
            size_t off = static_cast<size_t>(a - caddr);
            // On a write the new byte becomes the saved code and the buffer gets the planted byte,
            // so the breakpoint survives in memory and a later removal restores the new code. The
            // journal keeps the former saved byte first.
            if (write) {
                write_journal->push_back({bi, i, bi->saved_code[i], off});
                bi->saved_code[i] = buf[off];
                buf[off] = bi->planted_code[i];
            } else {
                // On a read the caller gets the debuggee's own byte in place of the planted one.
                buf[off] = bi->saved_code[i];
            }
        }
    }
    return 0;
}

} // namespace

ContextExtensionBP *bp_ext(DebugContext *ctx) {
    auto *e = context_ext<ContextExtensionBP>(ctx, ext_offset);
    // The list head is set up on first use: a null next pointer shows that it was never
    // initialised.
    if (e->link_hits.next == nullptr)
        list_init(&e->link_hits);
    return e;
}

void ini_breakpoint_instances() {
    list_init(&instructions);
    for (LINK &l : addr2instr)
        list_init(&l);
    // Must exist before memory is masked or planted on: several functions here use both containers
    // without a null check.
    planted_sw = new std::multimap<PlantedKey, BreakInstruction *>();
    write_journal = new std::vector<JournalEntry>();
    ext_offset = context_extension(sizeof(ContextExtensionBP));
}

// Steps back from the embedded cb to the instance around it, so it is valid only for a
// ContextBreakpoint that is the cb of a BreakInstruction.
BreakInstruction *cb2bi(ContextBreakpoint *cb) {
    return reinterpret_cast<BreakInstruction *>(reinterpret_cast<char *>(cb) -
                                                offsetof(BreakInstruction, cb));
}

// Every part of the key must match, access types and size included, so two breakpoints at one
// address with different sizes get separate instances.
BreakInstruction *find_instruction(DebugContext *ctx, int virt, uint64_t address, uint64_t size,
                                   int access_types) {
    LINK *bucket = &addr2instr[addr_hash(ctx, address)];
    for (LINK *l = bucket->next; l != bucket; l = l->next) {
        BreakInstruction *bi = link_adr2bi(l);
        if (bi->no_addr || bi->cb.ctx != ctx || bi->cb.address != address ||
            bi->cb.length != size || bi->cb.access_types != access_types ||
            bi->virtual_addr != (virt ? 1 : 0)) {
            continue;
        }
        return bi;
    }
    return nullptr;
}

// Records that a breakpoint has no usable place in a context. It takes over the error report:
// released when an equal instance is there already, otherwise kept by the new one.
BreakInstruction *link_breakpoint_instruction_no_addr(BreakpointRecord *bp, DebugContext *ctx,
                                                      ErrorReport *error) {
    LINK *bucket = &addr2instr[no_addr_hash(bp, ctx)];
    for (LINK *l = bucket->next; l != bucket; l = l->next) {
        BreakInstruction *bi = link_adr2bi(l);
        if (!bi->no_addr || bi->cb.ctx != ctx || bi->refs_cnt != 1 || bi->refs[0].bp != bp ||
            bi->refs[0].ctx != ctx || !compare_error_reports(bi->address_error, error)) {
            continue;
        }
        // Counts another use in place of adding a second reference; the instance keeps its single
        // one.
        bi->refs[0].cnt++;
        release_error_report(error);
        return bi;
    }
    auto *bi = static_cast<BreakInstruction *>(loc_alloc_zero(sizeof(BreakInstruction)));
    bi->cb.ctx = ctx;
    bi->cb.access_types = CTX_BP_ACCESS_NO_ADDRESS;
    bi->no_addr = 1;
    bi->address_error = error;
    context_lock(ctx);
    list_add_last(&bi->link_all, &instructions);
    list_add_last(&bi->link_adr, bucket);
    add_ref(bi, bp, ctx, 0);
    return bi;
}

BreakInstruction *link_breakpoint_instruction(BreakpointRecord *bp, DebugContext *ctx,
                                              uint64_t address, uint64_t size,
                                              DebugContext *mem_ctx, int virt, uint64_t mem_addr,
                                              ErrorReport *error) {
    // A size of 0 is handled like an error, since there would be no bytes to plant on.
    if (error != nullptr || size == 0)
        return link_breakpoint_instruction_no_addr(bp, ctx, error);
    // A breakpoint given by file or location without an access mode is meant for execution.
    int access = bp->access_mode;
    if (access == 0 && (bp->file != nullptr || bp->location != nullptr))
        access = CTX_BP_ACCESS_INSTRUCTION;
    if (virt) {
        if (bp->type != nullptr && strcmp(bp->type, "Software") == 0)
            access |= CTX_BP_ACCESS_SOFTWARE;
        access |= CTX_BP_ACCESS_VIRTUAL;
    }
    access &= ~BP_ACCESS_CHANGE;
    // Breakpoints that ask for the same place, size and access share one instance and differ only
    // by their references.
    BreakInstruction *bi = find_instruction(mem_ctx, virt, mem_addr, size, access);
    if (bi == nullptr)
        bi = add_instruction(mem_ctx, virt, mem_addr, size, access);
    for (int i = 0; i < bi->refs_cnt; i++) {
        InstructionRef *r = &bi->refs[i];
        // The same breakpoint can reach one instance more than once, for example through several
        // locations. That raises cnt, and the address and line check follow the latest link.
        if (r->bp == bp && r->ctx == ctx) {
            r->cnt++;
            r->address = address;
            // check_line_offset can only set the mark, so an old one has to be cleared first.
            r->line_mismatch = 0;
            check_line_offset(bi, r);
            return bi;
        }
    }
    add_ref(bi, bp, ctx, address);
    // The reference just added is the last one; it is looked up again because the array may have
    // moved.
    check_line_offset(bi, &bi->refs[bi->refs_cnt - 1]);
    return bi;
}

// Drops references that are no longer in use or whose context is ending, and decides whether a
// planted instance has to be planted anew.
void validate_bi_refs(BreakInstruction *bi) {
    int i = 0;
    while (i < bi->refs_cnt) {
        InstructionRef *r = &bi->refs[i];
        if (r->cnt == 0 || r->ctx->exiting || r->ctx->exited) {
            drop_ref(bi, i);
            if (bi->planted)
                bi->must_replant = 1;
            // The next reference has moved into slot i, so the index must not advance.
            continue;
        }
        if (bi->planted && r->bp->attrs_changed)
            bi->must_replant = 1;
        i++;
    }
    bi->valid = 1;
}

namespace {
// Tries the context layer first and falls back to writing an opcode. old_size serves only to tell
// whether the result differs from before, as saved_size is cleared right away.
void plant_from(BreakInstruction *bi, size_t old_size) {
    bi->saved_size = 0;
    bi->hw_unsupported = 0;
    int err = 0;
    if (bi->virtual_addr && (bi->cb.access_types & CTX_BP_ACCESS_INSTRUCTION) != 0) {
        bool ok = false;
        // One counted reference on a matching line is enough to plant, even if others on the same
        // instance mismatch.
        for (int i = 0; i < bi->refs_cnt; i++)
            ok |= bi->refs[i].cnt != 0 && !bi->refs[i].line_mismatch;
        if (!ok)
            err = set_errno(ERR_OTHER, "No code at requested breakpoint position");
    }
    if (err == 0) {
        // The software fallback is taken only when this fails as unsupported, the instance is not
        // virtual and hardware is not required. Any other failure is kept as the planting error.
        int rc = context_plant_breakpoint(&bi->cb);
        err = rc < 0 ? errno : 0;
        if (err != 0 && get_error_code(err) == ERR_UNSUPPORTED)
            bi->hw_unsupported = 1;
        if (err == 0 || !bi->hw_unsupported || bi->virtual_addr || bi->needs_hw) {
            if (err == ERR_UNSUPPORTED) {
                // The reason why no canonical place was found tells more than the general message,
                // so it is preferred when there is one.
                if (bi->canonical_error != nullptr)
                    err = set_error_report_errno(bi->canonical_error);
                else
                    err = set_errno(ERR_OTHER, "Unsupported set of breakpoint attributes");
            }
        } else {
            err = plant_software(bi);
        }
    }
    ErrorReport *report = get_error_report(err);
    // Same kind of planting and same error as before: the new report is dropped and the
    // breakpoints see no status change. Otherwise the instance takes over the report.
    if (bi->saved_size == old_size && compare_error_reports(report, bi->planting_error)) {
        release_error_report(report);
    } else {
        release_error_report(bi->planting_error);
        bi->planting_error = report;
        set_refs_status_changed(bi);
    }
    if (err == 0) {
        bi->planted = 1;
        // Only instances planted by opcode belong in the address map; hardware ones leave memory
        // as it is and need no masking.
        if (bi->saved_size != 0) {
            planted_sw_add(bi);
            if (!bi->virtual_addr)
                planted_sw_bp_cnt++;
        }
    }
}

} // namespace

void plant_instruction(BreakInstruction *bi) {
    plant_from(bi, bi->saved_size);
}

// For an instance lifted during a step-over, whose own saved_size is already 0. Handing in the old
// size, say 1, makes a replant of 1 byte count as unchanged.
void replant_lifted_instruction(BreakInstruction *bi, size_t lifted_size) {
    plant_from(bi, lifted_size);
}

// Takes the instance out of memory or hardware but leaves it linked with its references, so it can
// be planted again. On failure it stays marked as planted and errno tells why.
int remove_instruction(BreakInstruction *bi) {
    if (bi->saved_size != 0) {
        DebugContext *mem = bi->cb.ctx;
        if (!mem->exited) {
            uint8_t buf[sizeof(bi->planted_code)];
            planting_instruction = 1;
            int rc = context_read_mem(mem, bi->cb.address, buf, bi->saved_size);
            int err = rc < 0 ? errno : 0;
            // The saved bytes go back only where the planted opcode is still found. If the memory
            // holds something else by now, writing old code there would damage it, and the
            // instance just counts as removed.
            if (rc == 0 && memcmp(buf, bi->planted_code, bi->saved_size) == 0) {
                rc = context_write_mem(mem, bi->cb.address, bi->saved_code, bi->saved_size);
                err = rc < 0 ? errno : 0;
            }
            planting_instruction = 0;
            if (err != 0) {
                errno = err;
                return -1;
            }
        }
        planted_sw_remove(bi);
        bi->saved_size = 0;
        if (!bi->virtual_addr)
            planted_sw_bp_cnt--;
    } else if (bi->planted) {
        if (context_unplant_breakpoint(&bi->cb) < 0)
            return -1;
        // Otherwise a thread's hit list would still point to a breakpoint that is no longer set.
        drop_hardware_hit(bi);
    }
    bi->planted = 0;
    bi->must_replant = 0;
    return 0;
}

// The instance must not be planted in software any more: nothing here takes it out of planted_sw,
// which would be left with a dangling pointer.
void free_instruction(BreakInstruction *bi) {
    // Dropping from the end means that no reference has to be moved.
    while (bi->refs_cnt > 0)
        drop_ref(bi, bi->refs_cnt - 1);
    list_remove(&bi->link_all);
    list_remove(&bi->link_adr);
    context_unlock(bi->cb.ctx);
    release_error_report(bi->planting_error);
    release_error_report(bi->address_error);
    release_error_report(bi->canonical_error);
    release_error_report(bi->condition_error);
    loc_free(bi->opcode);
    loc_free(bi->prev_value);
    loc_free(bi->new_value);
    loc_free(bi->refs);
    loc_free(bi);
}

int check_breakpoints_on_memory_read(DebugContext *ctx, uint64_t address, void *buf, size_t size) {
    return mask_memory(ctx, address, static_cast<uint8_t *>(buf), size, false);
}

int check_breakpoints_on_memory_write(DebugContext *ctx, uint64_t address, void *buf, size_t size) {
    // The journal covers just one write, so what an earlier write left is discarded first. The
    // caller's buffer is changed in place and must then be the one written.
    write_journal->clear();
    return mask_memory(ctx, address, static_cast<uint8_t *>(buf), size, true);
}

void rollback_breakpoints_on_memory_write(DebugContext *, uint64_t, size_t written) {
    // Bytes the failed write did not reach are still the debuggee's old ones: saved_code must
    // say so, or a later removal would put back bytes whose write was reported failed.
    for (auto it = write_journal->rbegin(); it != write_journal->rend(); ++it) {
        // With 4 bytes written, offsets 0 to 3 keep their new saved bytes, and those from offset 4
        // on get the old ones back.
        if (it->offset >= written)
            it->bi->saved_code[it->index] = it->old_byte;
    }
    write_journal->clear();
}

// Looks for a planted one-byte execution instance at the canonical form of the address. An address
// that cannot be translated is reported as having no breakpoint.
int is_breakpoint_address(DebugContext *ctx, uint64_t address) {
    if (planted_sw_bp_cnt == 0)
        return 0;
    DebugContext *cctx = nullptr;
    uint64_t caddr = 0;
    if (context_get_canonical_addr(ctx, address, &cctx, &caddr, nullptr, nullptr) < 0)
        return 0;
    BreakInstruction *bi = find_instruction(cctx, 0, caddr, 1, CTX_BP_ACCESS_INSTRUCTION);
    return bi != nullptr && bi->planted;
}

void clone_breakpoints_on_process_fork(DebugContext *parent, DebugContext *child) {
    DebugContext *creator = child->creator;
    // How the child was made decides the path: vfork shares the memory, while fork copies it along
    // with the planted opcodes.
    if (creator != nullptr && linux_ext(creator)->event_code == CONTEXT_EVENT_VFORK) {
        // A vfork child shares its parent's memory until it execs or exits. Copies of the
        // parent's instances would restore the parent's code when the child is detached or
        // dies; instead the parent's software breakpoints are lifted while the child runs and
        // nothing is planted for either until the parent's vfork-done (or the child's exec).
        DebugContext *mem = context_get_group(parent, CONTEXT_GROUP_MEMORY);
        // Only instances planted by opcode are lifted. Removal keeps them in the list, so a plain
        // walk is enough, and a failure is traced without stopping the rest.
        for (LINK *l = instructions.next; l != &instructions; l = l->next) {
            BreakInstruction *bi = link_all2bi(l);
            if (bi->cb.ctx == mem && bi->planted && bi->saved_size != 0 &&
                remove_instruction(bi) < 0) {
                print_trace(LOG_ALWAYS, "Cannot lift breakpoint at %#lx for vfork: %s",
                            static_cast<unsigned long>(bi->cb.address), errno_to_str(errno));
            }
        }
        // Both processes are marked, so that planting is held back for whichever of them is asked
        // about.
        bp_ext(mem)->vfork_lifted = 1;
        bp_ext(child)->vfork_lifted = 1;
        return;
    }
    DebugContext *mem = context_get_group(parent, CONTEXT_GROUP_MEMORY);
    LINK *l = instructions.next;
    // New instances are added at the end of this same list and are met later in the walk, but they
    // belong to the child and the test on mem passes over them.
    while (l != &instructions) {
        BreakInstruction *bi = link_all2bi(l);
        l = l->next;
        if (bi->cb.ctx != mem || !bi->planted || bi->saved_size == 0)
            continue;
        // The child's copied memory already contains the opcodes, so its instances are recorded as
        // planted without writing. The saved bytes are copied too, so that removal can restore the
        // child's code.
        BreakInstruction *c = add_instruction(child, bi->virtual_addr, bi->cb.address,
                                              bi->cb.length, bi->cb.access_types);
        memcpy(c->saved_code, bi->saved_code, sizeof(c->saved_code));
        memcpy(c->planted_code, bi->planted_code, sizeof(c->planted_code));
        c->saved_size = bi->saved_size;
        for (int i = 0; i < bi->refs_cnt; i++) {
            add_ref(c, bi->refs[i].bp, child, bi->refs[i].address);
            c->refs[c->refs_cnt - 1].line_mismatch = bi->refs[i].line_mismatch;
        }
        // Set after the references are added, because add_ref clears it.
        c->valid = 1;
        c->planted = 1;
        planted_sw_add(c);
        if (!c->virtual_addr)
            planted_sw_bp_cnt++;
    }
}

void breakpoints_vfork_done(DebugContext *prs) {
    ContextExtensionBP *e = bp_ext(prs);
    if (!e->vfork_lifted)
        return;
    e->vfork_lifted = 0;
    // Clearing the mark alone plants nothing; the posted evaluation brings the lifted breakpoints
    // back.
    post_location_evaluation_request(prs, nullptr);
}

void invalidate_breakpoints_on_process_exec(DebugContext *ctx) {
    DebugContext *mem = context_get_group(ctx, CONTEXT_GROUP_MEMORY);
    if (mem == nullptr)
        return;
    // A vfork child that execs has its own memory from now on.
    bp_ext(mem)->vfork_lifted = 0;
    // The old program's memory is gone together with the opcodes in it. Writing the saved bytes
    // back would damage the new program, so only the records are corrected.
    for (LINK *l = instructions.next; l != &instructions; l = l->next) {
        BreakInstruction *bi = link_all2bi(l);
        if (bi->cb.ctx == mem && bi->planted && bi->saved_size != 0)
            mark_sw_not_planted(bi);
    }
}

// Removes and frees all instances of a memory context. One that cannot be removed stays, still
// marked as planted, while the others are handled; the last error is returned.
int unplant_breakpoints(DebugContext *mem) {
    int err = 0;
    LINK *l = instructions.next;
    while (l != &instructions) {
        BreakInstruction *bi = link_all2bi(l);
        // Read before the instance is freed, because its link goes with it.
        l = l->next;
        if (bi->cb.ctx != mem)
            continue;
        if (bi->planted && remove_instruction(bi) < 0) {
            err = errno;
            continue;
        }
        free_instruction(bi);
    }
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

void breakpoints_code_unmapped(DebugContext *ctx, uint64_t addr, uint64_t size, void *) {
    DebugContext *cctx = nullptr;
    uint64_t caddr = 0;
    if (planted_sw->empty() ||
        context_get_canonical_addr(ctx, addr, &cctx, &caddr, nullptr, nullptr) < 0) {
        return;
    }
    uint64_t end = caddr + size < caddr ? UINT64_MAX : caddr + size;
    bool any = false;
    for (LINK *l = instructions.next; l != &instructions; l = l->next) {
        BreakInstruction *bi = link_all2bi(l);
        // Counted as unmapped when its first byte lies in the range. With a range of 0x1000 bytes
        // at 0x2000, an instance at 0x2fff is included and one at 0x3000 is not.
        if (bi->cb.ctx != cctx || !bi->planted || bi->saved_size == 0 || bi->cb.address < caddr ||
            bi->cb.address >= end) {
            continue;
        }
        mark_sw_not_planted(bi);
        any |= bi->refs_cnt > 0;
    }
    // With a pass pending, reporting is left to it. Otherwise the breakpoints are notified here.
    if (any && !is_replant_pending()) {
        LINK *b = breakpoints.next;
        while (b != &breakpoints) {
            BreakpointRecord *bp = link_all2bp(b);
            // Taken before the notification, which can free a record that has no owner and no
            // instance left.
            b = b->next;
            bp->attrs_changed = 0;
            notify_breakpoint_status(bp);
        }
    }
}

// Compares the software instances of a process with its current memory map and marks those whose
// code has vanished as not planted.
void drop_unmapped_instances(DebugContext *prs) {
    if (planted_sw->empty() || prs->exited)
        return;
    MemoryMap *client_map = nullptr;
    MemoryMap *os_map = nullptr;
    bool have_map = false;
    for (LINK *l = instructions.next; l != &instructions; l = l->next) {
        BreakInstruction *bi = link_all2bi(l);
        if (bi->cb.ctx != prs || !bi->planted || bi->saved_size == 0)
            continue;
        // The map is fetched only when there is an instance to check, and then once for all of
        // them.
        if (!have_map) {
            int saved = errno;
            if (memory_map_get_original(prs, &client_map, &os_map) < 0 || os_map == nullptr) {
                errno = saved; // without the map nothing is known to be gone
                return;
            }
            have_map = true;
        }
        uint64_t end = bi->cb.address + bi->saved_size;
        bool mapped = false;
        for (uint32_t i = 0; i < os_map->region_cnt && !mapped; i++) {
            const MemoryRegion *r = &os_map->regions[i];
            // The whole instance must lie in one region. For a region of 0x1000 bytes at 0x1000, a
            // one-byte instance at 0x1fff ends at 0x2000 and still fits.
            mapped = bi->cb.address >= r->addr && end <= r->addr + r->size;
        }
        if (!mapped)
            mark_sw_not_planted(bi);
    }
}

// Reports to the callback only the breakpoints linked for the context's own group, as other groups
// may share the instance.
void iterate_context_breakpoint_links(DebugContext *ctx, ContextBreakpoint *cb,
                                      ContextBreakpointLinkCallBack callback, void *arg) {
    BreakInstruction *bi = cb2bi(cb);
    DebugContext *grp = context_get_group(ctx, CONTEXT_GROUP_BREAKPOINT);
    for (int i = 0; i < bi->refs_cnt; i++) {
        if (bi->refs[i].ctx == grp)
            callback(bi->refs[i].bp, arg);
    }
}

// Writes one JSON object for each reference of the breakpoint, with commas between them, and
// returns how many it wrote; surrounding brackets are left to the caller.
int write_breakpoint_instances(OutputStream *out, BreakpointRecord *bp) {
    int cnt = 0;
    for (LINK *l = instructions.next; l != &instructions; l = l->next) {
        BreakInstruction *bi = link_all2bi(l);
        if (bi->has_substitutes)
            continue;
        for (int i = 0; i < bi->refs_cnt; i++) {
            InstructionRef *r = &bi->refs[i];
            if (r->bp != bp)
                continue;
            if (cnt++ > 0)
                write_stream(out, ',');
            write_string(out, "{\"LocationContext\":");
            json_write_string(out, r->ctx->id);
            // Without an address there is no hit count, size or planting state to show, so the
            // object ends after the error.
            if (bi->address_error != nullptr) {
                write_string(out, ",\"Error\":");
                json_write_string(out, errno_to_str(set_error_report_errno(bi->address_error)));
                write_stream(out, '}');
                continue;
            }
            write_string(out, ",\"HitCount\":");
            json_write_uint64(out, breakpoint_hit_count(bp, r->ctx));
            if (!bi->no_addr) {
                write_string(out, ",\"Address\":");
                json_write_uint64(out, r->address);
            }
            if (bi->cb.length != 0) {
                write_string(out, ",\"Size\":");
                json_write_uint64(out, bi->cb.length);
            }
            // An instance that is neither planted nor failed gets no type and no error, for
            // example while it is lifted for a step.
            if (bi->planting_error != nullptr) {
                write_string(out, ",\"Error\":");
                json_write_string(out, errno_to_str(set_error_report_errno(bi->planting_error)));
            } else if (bi->planted) {
                write_string(out, ",\"BreakpointType\":");
                json_write_string(out, bi->saved_size != 0 ? "Software" : "Hardware");
                if (bi->condition_error != nullptr) {
                    write_string(out, ",\"ConditionError\":");
                    json_write_string(out,
                                      errno_to_str(set_error_report_errno(bi->condition_error)));
                }
            }
            write_stream(out, '}');
        }
    }
    return cnt;
}

int breakpoints_planting_held(DebugContext *mem) {
    return planting_held(mem) ? 1 : 0;
}
