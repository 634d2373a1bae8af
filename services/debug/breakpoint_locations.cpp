// Breakpoint location evaluation and the re-planting passes.
//
// Invariants of the pass machine:
//  1. generation_posted counts requests for a pass, generation_active is the value the running
//     pass started from, generation_done the value of the last finished pass.
//  2. While generation_posted differs from generation_done exactly one run-control lock is held
//     by this module.
//  3. A request is in at most one of posted_list and active_list and holds a reference on its
//     group while it is in one.
//  4. cache_enter_cnt counts the pass clients that have not ended; every client ends exactly
//     once, whatever it meets (a miss only postpones it), and the last one finishes the pass.
#include "services/debug/breakpoint_locations.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/cache.h"
#include "framework/channel.h"
#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/debug/breakpoint_hits.h"
#include "services/debug/breakpoint_instances.h"
#include "services/debug/breakpoints_service.h"
#include "services/debug/context_query_service.h"
#include "services/debug/safe_events.h"
#include "services/expressions/expression_value.h"
#include "services/expressions/expressions.h"
#include "services/symbols/line_numbers_service.h"
#include "services/symbols/symbols_mux.h"
#include "system/linux/linux_context.h"
#include "system/linux/linux_memory.h"

namespace {

// One more than the eight slots used in bp_list, so a bp_cnt of 9 can't be a real count. The pass
// client tests bp_cnt <= 8 and otherwise evaluates the whole breakpoint list for the group.
constexpr int ALL_BREAKPOINTS = 9;
// Limits just the watches whose old value is kept for comparison, since these need buffers of the
// watched size. A larger watch that compares nothing gets past this check.
constexpr uint64_t MAX_WATCH_SIZE = 0x10000;

// The value also travels as the argument of the posted event, which is how
// event_replant_breakpoints tells the newest request from those it has overtaken.
unsigned long generation_posted = 0;
unsigned long generation_active = 0;
unsigned long generation_done = 0;
int cache_enter_cnt = 0;

// Made once and never freed (no global object with a destructor).
std::vector<EvaluationRequest *> *posted_list = nullptr;
std::vector<EvaluationRequest *> *active_list = nullptr;

// State of one File/Line evaluation.
int bp_line_cnt = 0;
// Areas that gave a statement address. While this stays 0, the addresses gathered in bp_line_addr
// are the fallback.
int bp_stmt_cnt = 0;
std::vector<uint64_t> *bp_line_addr = nullptr;
// An errno-style code, 0 for none. It is the side channel by which the location callbacks and
// check_context_ids_location report a failure to evaluate_bp_location, which clears it at the
// start of a run.
int bp_location_error = 0;

// Must have run before a list is touched. Both functions that queue work call it, so a running
// pass can rely on the lists, while breakpoints_idle still has to allow for a null posted_list.
void ini_lists() {
    if (posted_list == nullptr) {
        posted_list = new std::vector<EvaluationRequest *>();
        active_list = new std::vector<EvaluationRequest *>();
        bp_line_addr = new std::vector<uint64_t>();
    }
}

// An abandoned group may still be alive. It gets a pass like the others, but with this test true
// its references are reset and nothing is evaluated to renew them.
bool group_gone(DebugContext *grp) {
    return grp->exiting || grp->exited || bp_ext(grp)->abandoned;
}

// Weaker than the test in group_gone: a context that is exiting but has not exited still counts as
// live here.
bool is_live(DebugContext *ctx) {
    return !ctx->exited;
}

void event_replant_breakpoints(void *arg);

// --- Location values. ---

// What a Location gives in one group.
struct LocationValue {
    uint64_t address;
    int has_bit_field;
    int bit_offs;
    int bit_size;
    uint64_t target_size; // size of a pointer's target type; 0 when not a pointer
};

// The one place where Locations meet the expression evaluator: the address a Location names in
// group grp (addr: the code address that selects the scope, 0 none). For a data watch, a value
// that is one piece of memory (or a variable in memory) is watched where it lies, bit field
// included; anything else is taken as an address.
int evaluate_location(DebugContext *grp, uint64_t addr, const char *text, bool data_watch,
                      LocationValue *lv) {
    *lv = LocationValue{};
    // A literal address (a GDB client's breakpoints are all such) needs no scope: the evaluator
    // would look the standard types up in the debuggee's symbols for the same number.
    if (plain_location_address(text, &lv->address))
        return 0;
    Value v;
    memset(&v, 0, sizeof(v));
    // On failure errno is left for the caller. A cache miss travels that way up to
    // evaluate_bp_location, which turns it into an exception so that the client is rerun.
    if (evaluate_expression(grp, -1, addr, text, 0, &v) < 0)
        return -1;
    bool placed = false;
    // A function name (the evaluator lists its candidates) is code, never data; a variable may
    // come with such a list too.
    bool overloaded = v.overloads != nullptr && v.is_function;
    if (data_watch && !overloaded) {
        // A value spread over several pieces, held in a register or given as bytes has no single
        // memory address to watch, so it falls through to value_to_address below.
        if (v.location != nullptr && v.location->piece_count == 1) {
            const LocationPiece *p = v.location->piece_list;
            if (p->implicit_pointer_level == 0 && p->reg == nullptr && p->value_bytes == nullptr &&
                !p->optimized_away) {
                lv->address = p->address;
                lv->has_bit_field = p->bit_size != 0;
                lv->bit_offs = p->bit_offset;
                lv->bit_size = p->bit_size;
                placed = true;
            }
        } else if (v.location == nullptr && v.in_memory) {
            lv->address = v.address;
            placed = true;
        }
    }
    // Skipped for a placed value: a watch on a pointer variable covers the variable itself, not
    // what it points to. For the same reason target_size stays 0 in that case.
    if (!placed && value_to_address(&v, &lv->address) < 0)
        return -1;
    // Moves a symbol's address on to its local entry point where the symbol has such an offset. If
    // the properties can't be read, the address is used as it is.
    if (v.symbol != nullptr) {
        SymbolProperties props;
        memset(&props, 0, sizeof(props));
        if (get_symbol_props(v.symbol, &props) == 0)
            lv->address += props.local_entry_offset;
    }
    // Gives a watch without its own size a natural one: an expression of type pointer to a 4-byte
    // integer is watched over 4 bytes. If the size can't be found, target_size stays 0 and the
    // caller uses the word size.
    if (!placed && v.type != nullptr && v.type_class == TYPE_CLASS_POINTER) {
        Symbol *base = nullptr;
        uint64_t size = 0;
        if (get_symbol_base_type(v.type, &base) == 0 && base != nullptr &&
            get_symbol_size(base, &size) == 0)
            lv->target_size = size;
    }
    return 0;
}

struct LocationArgs {
    BreakpointRecord *bp;
    DebugContext *grp;
};

// Links the instances of an address expression. On a failure bp_location_error is set.
void plant_at_address_expression(DebugContext *grp, uint64_t addr, BreakpointRecord *bp) {
    LocationValue v;
    int err = 0;
    // Either of the two low access bits makes this a data watch, which changes both how the
    // Location is read and how the size is chosen.
    bool data = (bp->access_mode & 3) != 0;
    if (evaluate_location(grp, addr, bp->location, data, &v) < 0)
        err = errno;
    uint64_t size = 1;
    bool compare = false;
    bool change = (bp->access_mode & 8) != 0;
    uint8_t *bytes = nullptr;
    if (err == 0) {
        // An explicit size wins over one derived from the bit field or the pointer type. A code
        // breakpoint without a size keeps the length 1 set above.
        if (bp->size >= 1) {
            size = static_cast<uint64_t>(bp->size);
            compare = change && data;
        } else if (v.has_bit_field) {
            // The smallest aligned power-of-two block that covers the field.
            uint64_t first = v.address + v.bit_offs / 8;
            // Example: address 0x1003, bit offset 6, 4 bits wide. The first byte is 0x1003 and the
            // last is 0x1003 + 9/8 = 0x1004. They first agree after a shift by 3, so size is 8,
            // base is 0x1000 and the bit offset becomes 6 + 3*8 = 30, which is still bit 6 of byte
            // 0x1003.
            uint64_t last = v.address + (v.bit_offs + v.bit_size - 1) / 8;
            unsigned i = 0;
            while (i < 24 && (first >> i) != (last >> i))
                i++;
            size = 1ull << i;
            uint64_t base = first & ~(size - 1);
            // Has to come before the address is replaced, because the offset grows by the distance
            // between the old address and the new base.
            v.bit_offs += static_cast<int>((v.address - base) * 8);
            v.address = base;
            // The block can hold bits outside the field, so an access to it does not prove that
            // the field changed. Values are compared unless this is a read watch that does not ask
            // for changes.
            compare = !((bp->access_mode & 1) != 0 && !change);
        } else if (data) {
            size = v.target_size != 0 ? v.target_size : context_word_size(grp);
            compare = change;
        }
        if (size == 0) {
            err = set_errno(ERR_OTHER, "Invalid breakpoint size: 0");
        } else if (compare && size > MAX_WATCH_SIZE) {
            err = set_fmt_errno(ERR_BUFFER_OVERFLOW, "Too large watchpoint size: > 0x%x",
                                static_cast<unsigned>(MAX_WATCH_SIZE));
        } else if (compare) {
            // Temporary memory is enough here: the bytes move to the instance's own buffers below,
            // and an error or an existing pair of buffers leaves nothing to free.
            bytes = static_cast<uint8_t *>(tmp_alloc(static_cast<size_t>(size)));
            // Read before anything is linked, so a failure, a cache miss included, leaves the
            // function without a half-prepared instance.
            if (context_read_mem(grp, v.address, bytes, static_cast<size_t>(size)) < 0)
                err = errno;
        }
    }
    // The caller reports the error. In a File/Line run a later area that succeeds does not clear
    // it, so the breakpoint can end up with both linked addresses and an instance that carries the
    // error.
    if (err != 0) {
        bp_location_error = err;
        return;
    }
    BreakInstruction *bi =
        link_breakpoint_instruction(bp, grp, v.address, size, grp, 1, v.address, nullptr);
    if (v.has_bit_field) {
        bi->bit_offs = v.bit_offs;
        bi->bit_size = v.bit_size;
    }
    // Existing buffers are kept, because the instance may have been there before this pass and its
    // old value is the base for detecting a change. Overwriting it with the bytes just read would
    // hide a change not yet compared.
    if (bi->prev_value == nullptr && bytes != nullptr) {
        bi->prev_value = static_cast<uint8_t *>(loc_alloc(static_cast<size_t>(size)));
        bi->new_value = static_cast<uint8_t *>(loc_alloc(static_cast<size_t>(size)));
        memcpy(bi->prev_value, bytes, static_cast<size_t>(size));
        memcpy(bi->new_value, bytes, static_cast<size_t>(size));
    } else if (bi->prev_value != nullptr && bytes == nullptr) {
        // The watch no longer compares values. The two buffers are allocated and freed as a pair,
        // so testing prev_value stands for both.
        loc_free(bi->prev_value);
        loc_free(bi->new_value);
        bi->prev_value = bi->new_value = nullptr;
    }
}

// One code area of a File/Line breakpoint.
void plant_breakpoint_address_iterator(CodeArea *area, void *arg) {
    auto *a = static_cast<LocationArgs *>(arg);
    BreakpointRecord *bp = a->bp;
    // Counted before any choice is made, so that 0 afterwards means the line tables gave no area
    // at all, which is a different error from an area without a statement.
    bp_line_cnt++;
    // With both File/Line and Location set, the area's address just selects the scope for the
    // expression. bp_stmt_cnt stays 0 on this path, but bp_line_addr stays empty too, so the
    // fallback adds nothing.
    if (bp->location != nullptr) {
        plant_at_address_expression(a->grp, area->start_address, bp);
        return;
    }
    uint64_t addr = area->start_address;
    // The area is empty or does not begin on the requested line, so its start is a poor place to
    // stop. The next statement address is preferred, then the next address as a fallback
    // candidate, and the start itself if neither is of use.
    if (area->start_address == area->end_address || area->start_line != bp->line) {
        if (area->next_stmt_address != 0 && area->next_stmt_address != addr) {
            bp_stmt_cnt++;
            link_breakpoint_instruction(bp, a->grp, area->next_stmt_address, 1, a->grp, 1,
                                        area->next_stmt_address, nullptr);
            return;
        }
        if (area->next_address != 0 && area->next_address != addr) {
            bp_line_addr->push_back(area->next_address);
            return;
        }
    }
    if (area->is_statement || addr == area->next_stmt_address) {
        bp_stmt_cnt++;
        link_breakpoint_instruction(bp, a->grp, addr, 1, a->grp, 1, addr, nullptr);
    } else {
        // Not a statement start, so it is kept back. It is linked at the end if no area of the
        // line offers a statement.
        bp_line_addr->push_back(addr);
    }
}

// Links whatever bp gives in grp. Returning early links nothing, which matters: the references
// were set to 0 by reset_refs before, so they stay stale and the pass can drop them.
void evaluate_bp_location(BreakpointRecord *bp, DebugContext *grp) {
    bp_location_error = 0;
    if (group_gone(grp) || !bp->enabled || bp->client_cnt == 0 || bp->error != nullptr)
        return;
    // A result of 0 means either that bp does not apply here or that its query failed.
    // bp_location_error tells the two apart, and the second case goes on to be reported.
    if (!check_context_ids_location(bp, grp) && bp_location_error == 0)
        return;
    if (bp_location_error == 0) {
        LocationArgs args = {bp, grp};
        if (bp->file != nullptr) {
            // Reset on each run, since the same breakpoint is evaluated once per channel and again
            // after a cache miss.
            bp_line_cnt = 0;
            bp_stmt_cnt = 0;
            bp_line_addr->clear();
            if (line_to_address(grp, bp->file, bp->line, bp->column,
                                plant_breakpoint_address_iterator, &args) < 0) {
                bp_location_error = errno;
            } else if (bp_line_cnt == 0) {
                bp_location_error =
                    set_errno(ERR_OTHER, "No debug information for this source line, check your "
                                         "compiler options");
            } else if (bp_stmt_cnt == 0) {
                for (uint64_t a : *bp_line_addr)
                    link_breakpoint_instruction(bp, grp, a, 1, grp, 1, a, nullptr);
            }
        } else if (bp->location != nullptr) {
            plant_at_address_expression(grp, 0, bp);
        } else {
            // With neither a file nor a Location there is no address to compute. The breakpoint
            // still gets an instance in this group, without an address and without an error.
            link_breakpoint_instruction_no_addr(bp, grp, nullptr);
        }
    }
    if (bp_location_error != 0) {
        // A miss means the data is not there yet. Recorded as an instance error it would be shown
        // to the client as a failure instead of causing a rerun.
        if (get_error_code(bp_location_error) == ERR_CACHE_MISS)
            exception(ERR_CACHE_MISS);
        link_breakpoint_instruction_no_addr(bp, grp, get_error_report(bp_location_error));
    }
}

// Runs one evaluation under a trap: a miss reruns the client, any other error becomes the
// breakpoint's instance error in this group, so that one bad breakpoint cannot stop the pass.
template <typename Body> void trapped(BreakpointRecord *bp, DebugContext *grp, Body &&body) {
    Trap trap;
    if (trap_run(&trap, body))
        return;
    if (get_error_code(trap.error) == ERR_CACHE_MISS)
        exception(trap.error);
    print_trace(LOG_ALWAYS, "Breakpoint evaluation error: %s", errno_to_str(trap.error));
    // Condition evaluation passes null for both, so its errors are logged here but do not become
    // an instance of the breakpoint.
    if (bp != nullptr && grp != nullptr)
        link_breakpoint_instruction_no_addr(bp, grp, get_error_report(trap.error));
}

// Calls fn once per channel as the design of channel choice says: once per owner channel for a
// breakpoint with channel owners, else once per open channel, else once without a channel.
template <typename Fn> void for_each_evaluation_channel(BreakpointRecord *bp, Fn &&fn) {
    if (bp->id[0] != 0 && breakpoint_has_channel_owner(bp)) {
        // The iterator takes a plain function pointer and a void argument, so the lambda can't
        // capture. The callable is handed over through this struct, which lives on the stack for
        // the duration of the call.
        struct Ctx {
            Fn *fn;
        } c = {&fn};
        iterate_breakpoint_channels(
            bp,
            [](Channel *ch, void *arg) {
                cache_set_def_channel(ch);
                (*static_cast<Ctx *>(arg)->fn)();
            },
            &c);
    } else {
        bool any = false;
        for (LINK *l = channel_root.next; l != &channel_root; l = l->next) {
            Channel *ch = chanlink2channelp(l);
            if (is_channel_closed(ch))
                continue;
            any = true;
            cache_set_def_channel(ch);
            fn();
        }
        if (!any) {
            cache_set_def_channel(nullptr);
            fn();
        }
    }
    // Lookups made after the loop must not stay tied to the last channel visited.
    cache_set_def_channel(nullptr);
}

// Evaluates the hit entries of req from index first on, once per evaluation channel.
void evaluate_conditions_from(EvaluationRequest *req, int first) {
    for (int i = first; i < req->condition_cnt; i++) {
        // Cleared before the enabled test and outside the channel loop: a disabled breakpoint ends
        // with 0, a rerun starts afresh, and one channel's run does not wipe the result of
        // another.
        req->conditions[i].triggered = 0;
        BreakpointRecord *bp = req->conditions[i].bp;
        if (!bp->enabled || bp->client_cnt == 0)
            continue;
        for_each_evaluation_channel(
            bp, [&] { trapped(nullptr, nullptr, [&] { evaluate_condition(req, i); }); });
    }
}

void evaluate_for_group(BreakpointRecord *bp, DebugContext *grp) {
    if (bp->client_cnt == 0)
        return;
    for_each_evaluation_channel(bp,
                                [&] { trapped(bp, grp, [&] { evaluate_bp_location(bp, grp); }); });
}

// Marks the references of bp in grp, or of the whole group when bp is null, as stale without
// removing them. Evaluation counts them up again; clearing valid is what puts the instance on the
// work list of finish_pass. Being repeatable, it suits a client that is rerun after a miss.
void reset_refs(BreakpointRecord *bp, DebugContext *grp) {
    for (LINK *l = instructions.next; l != &instructions; l = l->next) {
        BreakInstruction *bi = link_all2bi(l);
        for (int i = 0; i < bi->refs_cnt; i++) {
            InstructionRef *r = &bi->refs[i];
            if (r->ctx == grp && (bp == nullptr || r->bp == bp)) {
                r->cnt = 0;
                bi->valid = 0;
            }
        }
    }
}

// The break opcode and canonical place of a virtual execution instance.
void find_canonical_and_opcode(BreakInstruction *bi) {
    DebugContext *cctx = nullptr;
    uint64_t caddr = 0;
    // Without a canonical address the instance gets no opcode and no substitute place. The reason
    // is kept on the instance, and the pass goes on with the others.
    if (context_get_canonical_addr(bi->cb.ctx, bi->cb.address, &cctx, &caddr, nullptr, nullptr) <
        0) {
        release_error_report(bi->canonical_error);
        bi->canonical_error = get_error_report(errno);
        return;
    }
    bi->canonical_ctx = cctx;
    bi->canonical_addr = caddr;
    bool any_channel = false;
    for (LINK *l = channel_root.next; l != &channel_root && !bi->opcode_conflict; l = l->next) {
        Channel *ch = chanlink2channelp(l);
        if (is_channel_closed(ch))
            continue;
        any_channel = true;
        cache_set_def_channel(ch);
        ContextISA isa;
        if (context_get_isa(bi->cb.ctx, bi->cb.address, &isa) < 0) {
            // Leaves the search half done. The rerun starts clean because
            // prepare_virtual_instances frees and clears these fields first. Other errors just
            // skip this channel.
            if (get_error_code(errno) == ERR_CACHE_MISS)
                exception(ERR_CACHE_MISS);
            continue;
        }
        // 16 is the size of saved_code and planted_code; a longer opcode would not fit there.
        if (isa.isa == nullptr || isa.bp_encoding == nullptr || isa.bp_size == 0 ||
            isa.bp_size > 16)
            continue;
        // The first usable opcode becomes the reference and later channels are compared with it.
        // One difference in size or bytes sets opcode_conflict, which also ends the loop.
        if (bi->opcode == nullptr) {
            bi->opcode = static_cast<uint8_t *>(loc_alloc(isa.bp_size));
            memcpy(bi->opcode, isa.bp_encoding, isa.bp_size);
            bi->opcode_size = isa.bp_size;
        } else if (bi->opcode_size != isa.bp_size ||
                   memcmp(bi->opcode, isa.bp_encoding, isa.bp_size) != 0) {
            bi->opcode_conflict = 1;
        }
    }
    (void)any_channel;
    cache_set_def_channel(nullptr);
    if (bi->opcode != nullptr)
        return;
    // No open channel supplied an opcode, so the lookup is repeated without one. The context's own
    // break instruction below is the last resort; if that fails too, opcode stays null.
    ContextISA isa;
    if (context_get_isa(bi->cb.ctx, bi->cb.address, &isa) == 0 && isa.bp_encoding != nullptr &&
        isa.bp_size != 0 && isa.bp_size <= 16) {
        bi->opcode = static_cast<uint8_t *>(loc_alloc(isa.bp_size));
        memcpy(bi->opcode, isa.bp_encoding, isa.bp_size);
        bi->opcode_size = isa.bp_size;
        return;
    }
    size_t size = 0;
    const uint8_t *code = get_break_instruction(bi->cb.ctx, &size);
    if (code != nullptr && size != 0 && size <= 16) {
        bi->opcode = static_cast<uint8_t *>(loc_alloc(size));
        memcpy(bi->opcode, code, size);
        bi->opcode_size = size;
    }
}

// Collects what planting needs from the data cache while a client is still running and may be
// rerun. finish_pass works after the last cache_exit, so lookups that can miss belong here.
void prepare_virtual_instances() {
    for (LINK *l = instructions.next; l != &instructions; l = l->next) {
        BreakInstruction *bi = link_all2bi(l);
        if (!bi->virtual_addr || bi->no_addr || bi->needs_hw || bi->valid)
            continue;
        bi->opcode_conflict = 0;
        loc_free(bi->opcode);
        bi->opcode = nullptr;
        bi->opcode_size = 0;
        bi->canonical_ctx = nullptr;
        bi->canonical_addr = 0;
        release_error_report(bi->canonical_error);
        bi->canonical_error = nullptr;
        // An instance that is unreferenced, in a process that is going away or not for execution
        // keeps the cleared fields. It will not be planted as an opcode, so the lookups are
        // spared.
        if (bi->refs_cnt > 0 && !bi->cb.ctx->exiting && !bi->cb.ctx->exited &&
            (bi->cb.access_types & CTX_BP_ACCESS_INSTRUCTION) != 0) {
            find_canonical_and_opcode(bi);
        }
    }
}

void finish_pass();

struct PassClientArgs {
    EvaluationRequest *req;
};

void replant_breakpoints_cache_client(void *args) {
    EvaluationRequest *req = static_cast<PassClientArgs *>(args)->req;
    Trap trap;
    bool ok = trap_run(&trap, [&] {
        // Covers the groups of the whole pass, not just this client's, and comes before a
        // reference is reset: whichever client ends last will change instances for all of these
        // groups.
        for (EvaluationRequest *r : *active_list)
            check_all_stopped(r->ctx);
        DebugContext *grp = req->ctx;
        if (req->loc_active.bp_cnt <= 8) {
            for (int i = 0; i < req->loc_active.bp_cnt; i++) {
                BreakpointRecord *bp = req->loc_active.bp_list[i];
                // Done even for a group that is gone. Without it the references of an exited or
                // abandoned group would keep their old counts and hold their instances.
                reset_refs(bp, grp);
                if (!group_gone(grp))
                    evaluate_for_group(bp, grp);
            }
        } else {
            reset_refs(nullptr, grp);
            if (!group_gone(grp)) {
                for (LINK *l = breakpoints.next; l != &breakpoints; l = l->next)
                    evaluate_for_group(link_all2bp(l), grp);
            }
        }
        evaluate_conditions_from(req, 0);
        prepare_virtual_instances();
        cache_exit();
    });
    if (!ok) {
        // Leaves before the counter below is touched, so a client that misses several times is
        // still counted out once, by the run that completes.
        if (get_error_code(trap.error) == ERR_CACHE_MISS)
            throw ErrorException(trap.error); // the data cache reruns the client
        // Counted out in every case: a pass that never ends would hold run control for good.
        print_trace(LOG_ALWAYS, "Breakpoint re-planting pass error: %s", errno_to_str(trap.error));
    }
    if (--cache_enter_cnt == 0)
        finish_pass();
}

// Decides between debug register and opcode. An opcode needs an address, length 1 and execution
// access (the bits 0x30 are ignored), and no current breakpoint of type Hardware. finish_pass
// calls this before stale references are dropped, which is why a cnt of 0 is skipped here.
bool needs_hardware(BreakInstruction *bi) {
    if (bi->no_addr || (bi->cb.access_types & ~0x30) != CTX_BP_ACCESS_INSTRUCTION ||
        bi->cb.length != 1) {
        return true;
    }
    for (int i = 0; i < bi->refs_cnt; i++) {
        BreakpointRecord *bp = bi->refs[i].bp;
        if (bi->refs[i].cnt != 0 && bp->type != nullptr && strcmp(bp->type, "Hardware") == 0)
            return true;
    }
    return false;
}

// Puts errno back, so asking about the stop can't disturb an error code that the caller still has
// to report.
bool stop_group_stopped(DebugContext *ctx) {
    int saved = errno;
    bool r = is_all_stopped(ctx) != 0;
    errno = saved;
    return r;
}

// Turns the evaluated references into planted instances once the last client has ended. The order
// counts: removals run first, so a debug register they free can be used in the same pass; hardware
// comes before software; canonical instances come last, because virtual ones may still add
// references to them; freeing waits until planting is over.
void finish_pass() {
    // 1. Hits of the pass, then the requests leave the active list.
    for (EvaluationRequest *req : *active_list)
        done_condition_evaluation(req);
    for (EvaluationRequest *req : *active_list)
        finish_condition_evaluation(req);
    std::vector<EvaluationRequest *> done;
    // The active list is emptied before the references go. context_unlock may release the last
    // one, and disposal of the context frees the request, so req is not used after that call.
    done.swap(*active_list);
    for (EvaluationRequest *req : done) {
        req->active = 0;
        context_unlock(req->ctx);
    }

    // 2, 3. The work list.
    std::vector<BreakInstruction *> list;
    for (LINK *l = instructions.next; l != &instructions; l = l->next) {
        BreakInstruction *bi = link_all2bi(l);
        bi->on_list = 0;
        if (bi->address_error == nullptr) {
            if (!bi->valid) {
                bi->has_substitutes = 0;
                bi->needs_hw = needs_hardware(bi) ? 1 : 0;
                // A canonical software instance is left invalid on purpose. Pass C may still link
                // references to it, so its check waits until pass D.
                if (bi->virtual_addr || bi->needs_hw)
                    validate_bi_refs(bi);
                list.push_back(bi);
                // A hardware instance that was not planted earlier, for example for want of a free
                // register, gets another try in a later pass, provided its group is stopped.
                bi->on_list = 1;
            } else if (bi->needs_hw && !bi->planted && stop_group_stopped(bi->cb.ctx)) {
                list.push_back(bi);
                bi->on_list = 1;
            }
        } else if (!bi->valid) {
            validate_bi_refs(bi);
            bi->needs_hw = 0;
            bi->has_substitutes = 0;
        }
        // The current value becomes the base for the next comparison, now that the hits of this
        // pass are settled.
        if (bi->prev_value != nullptr)
            memcpy(bi->prev_value, bi->new_value, static_cast<size_t>(bi->cb.length));
    }

    // 4. Pass A: removals.
    std::vector<BreakInstruction *> next;
    for (BreakInstruction *bi : list) {
        // Instances not yet checked, and those a thread is stepping over, go through untouched;
        // later passes test both conditions again.
        if (!bi->valid || bi->skip_cnt != 0) {
            next.push_back(bi);
            continue;
        }
        // Three reasons to remove: a replant is demanded, a virtual instance has lost its last
        // reference, or the instance sits in a debug register (saved_size is 0) though it no
        // longer needs one. The last gives the register back and lets the instance be planted
        // again.
        if (bi->planted && (bi->must_replant || (bi->virtual_addr && bi->refs_cnt == 0) ||
                            (bi->saved_size == 0 && !bi->needs_hw))) {
            if (remove_instruction(bi) < 0)
                print_trace(LOG_ALWAYS, "Cannot remove breakpoint: %s", errno_to_str(errno));
        }
        // What is still planted here is already in place and leaves the list, as does an instance
        // without references or with a dying context.
        if (!bi->planted && bi->refs_cnt > 0 && !bi->cb.ctx->exiting && !bi->cb.ctx->exited)
            next.push_back(bi);
        else
            bi->on_list = 0;
    }
    list.swap(next);
    next.clear();

    // 5. Pass B: hardware.
    for (BreakInstruction *bi : list) {
        // Hardware instances get one attempt and leave the list whatever the result, so pass C
        // does not give them software substitutes.
        if (bi->needs_hw) {
            if (!bi->planted && bi->skip_cnt == 0)
                plant_instruction(bi);
            bi->on_list = 0;
        } else {
            next.push_back(bi);
        }
    }
    list.swap(next);
    next.clear();

    // 6. Pass C: virtual instances, with canonical software substitutes where needed.
    for (size_t k = 0; k < list.size(); k++) {
        // Substitutes are appended to the list while it is being walked, hence the index loop and
        // the pointer copied out. They are not virtual, so when the loop reaches them they move on
        // to pass D.
        BreakInstruction *bi = list[k];
        if (!bi->virtual_addr) {
            next.push_back(bi);
            continue;
        }
        if (!bi->planted && bi->skip_cnt == 0)
            plant_instruction(bi);
        if (!bi->planted && bi->hw_unsupported && bi->cb.length == 1 &&
            bi->canonical_ctx != nullptr) {
            int n = bi->refs_cnt;
            for (int i = 0; i < n; i++) {
                InstructionRef r = bi->refs[i];
                // The reference keeps the group and address of the virtual instance, while memory
                // context and address are the canonical ones. So a hit at the shared place can
                // still be traced to the group that asked for it.
                BreakInstruction *c = link_breakpoint_instruction(
                    r.bp, r.ctx, r.address, 1, bi->canonical_ctx, 0, bi->canonical_addr, nullptr);
                // Several references, or several virtual instances, can lead to the same canonical
                // instance. The flag keeps it from being listed twice.
                if (!c->on_list) {
                    c->on_list = 1;
                    list.push_back(c);
                }
            }
            bi->has_substitutes = 1;
        }
        bi->on_list = 0;
    }
    list.swap(next);

    // 7. Pass D: the rest.
    for (BreakInstruction *bi : list) {
        // No more references will be added in this pass, so the check put off in step 3 is made
        // now.
        if (!bi->valid)
            validate_bi_refs(bi);
        if (bi->address_error == nullptr && bi->skip_cnt == 0 && bi->refs_cnt > 0 && !bi->planted)
            plant_instruction(bi);
        bi->on_list = 0;
    }

    // 8. Sweep.
    LINK *l = instructions.next;
    while (l != &instructions) {
        BreakInstruction *bi = link_all2bi(l);
        // Advanced first, because bi may be freed below.
        l = l->next;
        if (bi->refs_cnt != 0 || bi->skip_cnt != 0)
            continue;
        // An instance whose group is running stays planted and unreferenced until a later pass can
        // remove it.
        if (bi->planted && stop_group_stopped(bi->cb.ctx) && remove_instruction(bi) < 0)
            print_trace(LOG_ALWAYS, "Cannot remove breakpoint: %s", errno_to_str(errno));
        // Tested again because the removal may have been skipped or have failed. Freeing a planted
        // instance would lose the bytes needed to restore the code.
        if (!bi->planted)
            free_instruction(bi);
    }

    // 9. The end of the run of passes, or the next pass.
    if (posted_list->empty()) {
        // Set before the notifications, so that is_replant_pending already answers 0 while they
        // are sent. Run control is given back after them.
        generation_done = generation_active;
        l = breakpoints.next;
        while (l != &breakpoints) {
            BreakpointRecord *bp = link_all2bp(l);
            l = l->next;
            bp->attrs_changed = 0;
            notify_breakpoint_status(bp);
        }
        run_ctrl_unlock();
    } else {
        // Requests arrived while the clients ran, and their events were ignored for that reason. A
        // new event with a fresh number starts their pass, and one still in the queue is outdated
        // by the increment. The run-control lock is carried over.
        generation_posted++;
        post_event(event_replant_breakpoints, reinterpret_cast<void *>(generation_posted));
    }
}

// The record's own error: an attribute that did not parse, or a ContextQuery that does not.
void update_own_error(BreakpointRecord *bp) {
    // The error is reconsidered just while the record has no instances. A non-null error keeps
    // evaluate_bp_location from linking any.
    if (bp->instruction_cnt != 0)
        return;
    int err = 0;
    if (bp->unsupported != nullptr)
        err = set_errno(ERR_OTHER, tmp_printf("Invalid value of ''%s''",
                                              breakpoint_message_text(bp->unsupported->name)));
    else if (bp->ctx_query != nullptr && parse_context_query(bp->ctx_query) < 0)
        err = errno;
    ErrorReport *report = get_error_report(err);
    // An unchanged error does not count as a status change. The new report is dropped then;
    // otherwise the record takes it over and releases the old one.
    if (compare_error_reports(report, bp->error)) {
        release_error_report(report);
        return;
    }
    release_error_report(bp->error);
    bp->error = report;
    bp->status_changed = 1;
}

void event_replant_breakpoints(void *arg) {
    unsigned long generation = reinterpret_cast<unsigned long>(arg);
    // If three requests posted events 5, 6 and 7, the first two return here and 7 starts one pass
    // for all three. During a running pass the event is dropped, and finish_pass posts another.
    if (generation != generation_posted || cache_enter_cnt > 0)
        return;
    for (LINK *l = breakpoints.next; l != &breakpoints; l = l->next)
        update_own_error(link_all2bp(l));
    generation_active = generation_posted;
    std::vector<EvaluationRequest *> started;
    // From here on posted_list gathers the requests for the next pass, so those made by the
    // clients or by listeners do not mix with the ones being worked on.
    started.swap(*posted_list);
    for (EvaluationRequest *req : started) {
        req->posted = 0;
        req->active = 1;
        // Moved out of loc_posted so that the same group can be queued again during the pass
        // without changing what the client is reading.
        req->loc_active = req->loc_posted;
        req->loc_posted = LocationEvaluationRequest{};
        active_list->push_back(req);
        post_safe_event(req->ctx, nullptr, nullptr);
        // Counted for the whole batch before the first client is entered. A client can finish
        // inside cache_enter, and with a count raised one at a time it would reach 0 and finish
        // the pass too early.
        cache_enter_cnt++;
    }
    if (started.empty()) {
        // Nothing was queued after all: the run ends here.
        generation_done = generation_active;
        run_ctrl_unlock();
        return;
    }
    for (EvaluationRequest *req : started) {
        PassClientArgs args = {req};
        cache_enter(replant_breakpoints_cache_client, nullptr, &args, sizeof(args));
    }
}

// Conditions of hits decided at the stop, outside a pass. A run that misses data hands the
// hits to a pass; the data cache still reruns the client later, and the serial makes that rerun
// a no-op.
unsigned stop_client_serial = 0;
// Result of the last run: 1 when the conditions were evaluated without an error. Cleared before
// the client is entered.
int stop_client_decided = 0;

struct StopClientArgs {
    EvaluationRequest *req;
    int first;
    unsigned serial;
};

void conditions_at_stop_client(void *args) {
    auto *a = static_cast<StopClientArgs *>(args);
    // This request was already settled or handed to a pass, so req may have other contents by now
    // and is not looked at.
    if (a->serial != stop_client_serial) {
        cache_exit();
        return;
    }
    EvaluationRequest *req = a->req;
    Trap trap;
    bool ok = trap_run(&trap, [&] {
        evaluate_conditions_from(req, a->first);
        cache_exit();
    });
    // Raised after success and failure alike, since either way the caller has its answer and a
    // later run must do nothing.
    stop_client_serial++;
    if (ok) {
        stop_client_decided = 1;
        return;
    }
    // Passed on so that a miss reaches the data cache; stop_client_decided stays 0.
    exception(trap.error);
}

bool any_bp_applies(DebugContext *grp) {
    for (LINK *l = breakpoints.next; l != &breakpoints; l = l->next) {
        BreakpointRecord *bp = link_all2bp(l);
        if (!bp->enabled || bp->client_cnt == 0)
            continue;
        // A breakpoint with a query counts as applying without the query being run. The worst
        // outcome is a pass that finds nothing to do, while a wrong no would leave a breakpoint
        // unplanted.
        if (bp->ctx_query != nullptr || check_context_ids_location(bp, grp))
            return true;
    }
    return false;
}

} // namespace

// Accepts a text that is a number from end to end and fits in 64 bits. Everything else is refused,
// which sends the text to the evaluator, and address is then left unchanged.
bool plain_location_address(const char *text, uint64_t *address) {
    if (text == nullptr || text[0] == 0)
        return false;
    uint64_t n = 0;
    size_t i = 0;
    if (text[0] == '0' && text[1] == 'x') {
        // The evaluator takes upper- and lowercase digits after a lowercase x only.
        for (i = 2; i < 18 && isxdigit(static_cast<unsigned char>(text[i])); i++) {
            char c = text[i];
            // At most 16 digits are taken, so the shift loses nothing. For "0x1F" the first digit
            // gives 1; 'F' becomes 'f', worth 15, and n is 1 * 16 + 15 = 31.
            n = n << 4 | static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        if (i == 2)
            return false;
    } else if (text[0] == '0') {
        i = 1; // "0" alone; a longer text with a leading zero is octal or real
    } else {
        // 19 digits give at most 9999999999999999999, which is below 2^64, so n can't overflow. A
        // 20th digit is left over and refused below.
        for (; i < 19 && text[i] >= '0' && text[i] <= '9'; i++)
            n = n * 10 + static_cast<uint64_t>(text[i] - '0');
        if (i == 0)
            return false;
    }
    // Refuses whatever follows the digits, such as "10+4", "017" or a number that is too long.
    if (text[i] != 0)
        return false;
    *address = n;
    return true;
}

// Escapes text for use inside a message pattern, where quotes and opening braces have a meaning:
// a'b{c becomes a''b'{'c. The result is temporary memory, so it has to be copied to be kept.
const char *breakpoint_message_text(const char *text) {
    std::string s;
    for (const char *p = text; *p != 0; p++) {
        if (*p == '\'')
            s += "''";
        else if (*p == '{')
            s += "'{'";
        else
            s += *p;
    }
    return tmp_strdup(s.c_str());
}

int breakpoint_condition_value(DebugContext *ctx, const char *text, int *result) {
    Value v;
    memset(&v, 0, sizeof(v));
    if (evaluate_expression(ctx, -2, 0, text, 1, &v) < 0)
        return -1;
    // A value without data (a call of a function without result) counts as true.
    if (v.size == 0) {
        *result = 1;
        return 0;
    }
    return value_to_boolean(&v, result);
}

// The restrictions are combined: each one that is set must be met, while one match is enough
// within a list of ids or names. A breakpoint without restrictions applies everywhere. A query
// that does not parse gives 0 and sets bp_location_error.
int check_context_ids_location(BreakpointRecord *bp, DebugContext *grp) {
    if (bp->ctx != nullptr && context_get_group(bp->ctx, CONTEXT_GROUP_BREAKPOINT) != grp)
        return 0;
    if (bp->context_ids != nullptr) {
        bool ok = false;
        for (char **p = bp->context_ids; *p != nullptr && !ok; p++) {
            DebugContext *c = id2ctx(*p);
            ok = c != nullptr && context_get_group(c, CONTEXT_GROUP_BREAKPOINT) == grp;
        }
        if (!ok)
            return 0;
    }
    if (bp->context_names != nullptr) {
        bool ok = false;
        for (LINK *l = context_root.next; l != &context_root && !ok; l = l->next) {
            DebugContext *c = ctxl2ctxp(l);
            // Any live member of the group may carry the name, so a thread's name can make the
            // breakpoint apply to its whole process.
            if (!is_live(c) || c->name == nullptr ||
                context_get_group(c, CONTEXT_GROUP_BREAKPOINT) != grp) {
                continue;
            }
            for (char **p = bp->context_names; *p != nullptr && !ok; p++)
                ok = strcmp(*p, c->name) == 0;
        }
        if (!ok)
            return 0;
    }
    if (bp->ctx_query != nullptr) {
        if (parse_context_query(bp->ctx_query) < 0) {
            bp_location_error = errno;
            return 0;
        }
        bool ok = false;
        for (LINK *l = context_root.next; l != &context_root && !ok; l = l->next) {
            DebugContext *c = ctxl2ctxp(l);
            ok = is_live(c) && context_get_group(c, CONTEXT_GROUP_BREAKPOINT) == grp &&
                 run_context_query(c);
        }
        if (!ok)
            return 0;
    }
    return 1;
}

// Made on first use and kept for the life of the group; breakpoints_context_disposed frees it.
// Zeroed memory is a valid empty request.
EvaluationRequest *get_evaluation_request(DebugContext *grp) {
    ContextExtensionBP *e = bp_ext(grp);
    if (e->request == nullptr) {
        e->request = static_cast<EvaluationRequest *>(loc_alloc_zero(sizeof(EvaluationRequest)));
        e->request->ctx = grp;
    }
    return e->request;
}

void queue_evaluation_request(EvaluationRequest *req) {
    ini_lists();
    // Already waiting: what the caller added to loc_posted is picked up by the pass that is
    // coming, so no second event or reference is needed.
    if (req->posted)
        return;
    req->posted = 1;
    context_lock(req->ctx);
    posted_list->push_back(req);
    // Equal counters mean nothing was pending, so this request takes the single lock. The test has
    // to precede the increment.
    if (generation_posted == generation_done)
        run_ctrl_lock();
    generation_posted++;
    post_event(event_replant_breakpoints, reinterpret_cast<void *>(generation_posted));
}

void post_location_evaluation_request(DebugContext *ctx, BreakpointRecord *bp) {
    ini_lists();
    DebugContext *grp = context_get_group(ctx, CONTEXT_GROUP_BREAKPOINT);
    ContextExtensionBP *e = bp_ext(ctx);
    DebugContext *old = e->bp_grp;
    if (old != nullptr && old != grp && !old->exited) {
        bool others = false;
        for (LINK *l = context_root.next; l != &context_root && !others; l = l->next) {
            DebugContext *c = ctxl2ctxp(l);
            others =
                c != ctx && is_live(c) && context_get_group(c, CONTEXT_GROUP_BREAKPOINT) == old;
        }
        // The last member has left the old group. That group gets one full pass, in which the
        // abandoned mark set below stops evaluation, so its references go stale and its instances
        // can be removed.
        if (!others) {
            EvaluationRequest *req = get_evaluation_request(old);
            req->loc_posted.bp_cnt = ALL_BREAKPOINTS;
            queue_evaluation_request(req);
            bp_ext(old)->abandoned = 1;
        }
        e->bp_grp = grp;
        if (grp == nullptr)
            return;
    } else {
        if (grp == nullptr)
            return;
        ContextExtensionBP *ge = bp_ext(grp);
        // Avoids a pass, and the hold on run control it brings, for a group with no references, no
        // waiting request and no breakpoint that could apply. A call for a particular breakpoint
        // is not cut short here.
        if (bp == nullptr && ge->ref_cnt == 0 && (ge->request == nullptr || !ge->request->posted) &&
            !any_bp_applies(grp)) {
            return;
        }
        e->bp_grp = grp;
    }
    EvaluationRequest *req = get_evaluation_request(grp);
    LocationEvaluationRequest *loc = &req->loc_posted;
    if (bp == nullptr) {
        // A full request absorbs single ones. Up to eight different breakpoints are listed by
        // name; the next call for a full list makes it a request for the whole group.
        loc->bp_cnt = ALL_BREAKPOINTS;
    } else if (loc->bp_cnt < 8) {
        bool listed = false;
        for (int i = 0; i < loc->bp_cnt; i++)
            listed |= loc->bp_list[i] == bp;
        if (!listed)
            loc->bp_list[loc->bp_cnt++] = bp;
    } else {
        loc->bp_cnt = ALL_BREAKPOINTS;
    }
    queue_evaluation_request(req);
    // ctx has just been seen in this group, so a group left earlier and joined again is evaluated
    // as usual.
    bp_ext(grp)->abandoned = 0;
}

// Queues the groups where bp may apply now and then those where it still has instances. The second
// part is what removes it from places that a changed attribute no longer covers, and the whole of
// it when no client is left.
void replant_breakpoint(BreakpointRecord *bp) {
    if (bp->client_cnt > 0) {
        if (bp->ctx != nullptr) {
            post_location_evaluation_request(bp->ctx, bp);
            return;
        }
        bool all = false;
        if (bp->context_ids != nullptr) {
            for (char **p = bp->context_ids; *p != nullptr; p++) {
                DebugContext *c = id2ctx(*p);
                if (c != nullptr && !c->exited)
                    post_location_evaluation_request(c, bp);
            }
        } else if (bp->context_names != nullptr) {
            for (LINK *l = context_root.next; l != &context_root; l = l->next) {
                DebugContext *c = ctxl2ctxp(l);
                if (is_live(c) && c->name != nullptr) {
                    for (char **p = bp->context_names; *p != nullptr; p++) {
                        if (strcmp(*p, c->name) == 0) {
                            post_location_evaluation_request(c, bp);
                            break;
                        }
                    }
                }
            }
        } else if (bp->ctx_query != nullptr && parse_context_query(bp->ctx_query) == 0) {
            // The matches are collected first: a request may parse other queries meanwhile.
            std::vector<DebugContext *> matches;
            for (LINK *l = context_root.next; l != &context_root; l = l->next) {
                DebugContext *c = ctxl2ctxp(l);
                if (is_live(c) && run_context_query(c))
                    matches.push_back(c);
            }
            for (DebugContext *c : matches)
                post_location_evaluation_request(c, bp);
        } else {
            // Also reached with a query that does not parse, so the pass still runs and the error
            // gets reported.
            all = true;
        }
        if (all) {
            for (LINK *l = context_root.next; l != &context_root; l = l->next) {
                DebugContext *c = ctxl2ctxp(l);
                if (is_live(c))
                    post_location_evaluation_request(c, bp);
            }
            // Every live context was covered, so looking for the groups of existing instances
            // would add nothing.
            return;
        }
    }
    if (bp->instruction_cnt > 0) {
        std::vector<DebugContext *> groups;
        for (LINK *l = instructions.next; l != &instructions; l = l->next) {
            BreakInstruction *bi = link_all2bi(l);
            for (int i = 0; i < bi->refs_cnt; i++) {
                DebugContext *c = bi->refs[i].ctx;
                // A context still found under its own id is still registered; others are left out.
                // A group may be collected several times, which the request merges.
                if (bi->refs[i].bp == bp && id2ctx(c->id) == c && !c->exited)
                    groups.push_back(c);
            }
        }
        for (DebugContext *c : groups)
            post_location_evaluation_request(c, bp);
    }
}

// Tries to decide the hits right at the stop. Returns 1 when it did; 0 leaves them to a pass,
// which is the case inside another cache client, with the group not fully stopped, or after a miss
// or other error.
int evaluate_conditions_at_stop(EvaluationRequest *req, int first) {
    if (cache_transaction_id() != 0 || !stop_group_stopped(req->conditions[first].ctx))
        return 0;
    StopClientArgs args = {req, first, stop_client_serial};
    stop_client_decided = 0;
    cache_enter(conditions_at_stop_client, nullptr, &args, sizeof(args));
    return stop_client_decided;
}

int is_replant_pending() {
    return generation_posted != generation_done;
}

int is_pass_client_running() {
    return cache_enter_cnt > 0;
}

int breakpoints_idle() {
    return !is_replant_pending() && (posted_list == nullptr || posted_list->empty()) &&
           cache_enter_cnt == 0;
}

void breakpoints_context_created(DebugContext *ctx, void *) {
    // Called for its side effect: it initialises the module's area of the new context.
    bp_ext(ctx);
    post_location_evaluation_request(ctx, nullptr);
}

void breakpoints_context_exited(DebugContext *ctx, void *) {
    post_location_evaluation_request(ctx, nullptr);
}

void breakpoints_context_changed(DebugContext *ctx, void *) {
    // A change in a memory context concerns every live context that shares the memory. They are
    // collected before a request is posted, so the walk does not depend on what posting does.
    if (ctx->memory_access != 0 && context_get_group(ctx, CONTEXT_GROUP_MEMORY) == ctx) {
        std::vector<DebugContext *> members;
        for (LINK *l = context_root.next; l != &context_root; l = l->next) {
            DebugContext *c = ctxl2ctxp(l);
            if (is_live(c) && context_get_group(c, CONTEXT_GROUP_MEMORY) == ctx)
                members.push_back(c);
        }
        for (DebugContext *c : members)
            post_location_evaluation_request(c, nullptr);
        return;
    }
    post_location_evaluation_request(ctx, nullptr);
}

void breakpoints_memory_map_changed(DebugContext *ctx, void *client_data) {
    // Comes first, so that the pass finds these instances unplanted and does not try to write
    // saved bytes to an address that is no longer mapped.
    drop_unmapped_instances(ctx);
    breakpoints_context_changed(ctx, client_data);
}

void breakpoints_context_disposed(DebugContext *ctx, void *) {
    ContextExtensionBP *e = bp_ext(ctx);
    // A request in a list holds a reference on its group, so by the time of disposal it is in
    // neither list and can be freed.
    if (e->request != nullptr) {
        clear_condition_evaluations(e->request);
        loc_free(e->request->conditions);
        loc_free(e->request);
        e->request = nullptr;
    }
    free_context_hit_counts(ctx);
}
