// Breakpoint instances: for every breakpoint-group context (a process) where a breakpoint
// applies, each address its location gives is one BreakInstruction, shared by every breakpoint
// at the same address, length and access types. An instance is planted by the context layer
// (the debug registers) or in software (a break opcode written into memory) and removed again;
// planted opcodes are masked out of every memory read and write, and the instances follow the
// debuggee through fork, vfork, exec, detach and unmapped code. Which instances exist and when
// they are planted is decided by the passes of breakpoint_locations.h.
//
// Dispatch thread only; the context layer calls in from its own handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "framework/link.h"
#include "machine/x86_64/hw_breakpoints.h"

struct BreakpointRecord;
struct DebugContext;
struct ErrorReport;
struct EvaluationRequest;
struct OutputStream;

struct InstructionRef {
    BreakpointRecord *bp;
    DebugContext *ctx; // the breakpoint-group context (a reference held)
    uint64_t address;  // the address the location gave in that context
    int cnt;           // evaluations of the current pass that produced it; 0: stale
    int line_mismatch; // not within File/Line plus LineOffset
};

struct BreakInstruction {
    LINK link_all;            // in the list of every instance, creation order
    LINK link_adr;            // in its address-hash bucket
    ContextBreakpoint cb;     // memory context (a reference held), address, length, access types
    uint8_t saved_code[16];   // the debuggee's own bytes under a planted software breakpoint
    uint8_t planted_code[16]; // the opcode written
    size_t saved_size;        // bytes in use while planted in software; 0 otherwise
    ErrorReport *planting_error;
    ErrorReport *address_error;   // instance without address: why there is none
    ErrorReport *canonical_error; // why the canonical address was not found
    ErrorReport *condition_error; // the last condition failure
    int skip_cnt;                 // threads stepping over it; the passes leave it alone while not 0
    InstructionRef *refs;
    int refs_max; // 8, then doubling
    int refs_cnt;
    uint8_t no_addr;
    uint8_t virtual_addr; // in the group context's address space; carries the references
    uint8_t needs_hw;
    uint8_t valid;
    uint8_t planted;
    uint8_t must_replant;
    uint8_t hw_unsupported;
    uint8_t has_substitutes; // replaced by canonical software instances; hidden from the status
    uint8_t on_list;         // on the work list of the finishing pass
    int opcode_conflict;
    uint8_t *opcode; // loc_ heap
    size_t opcode_size;
    DebugContext *canonical_ctx;
    uint64_t canonical_addr;
    int bit_offs;
    int bit_size;
    uint8_t *prev_value; // loc_ heap buffers of the instance length, or NULL
    uint8_t *new_value;
};
static_assert(std::is_trivially_destructible_v<BreakInstruction>);

// The module's area in every context.
struct ContextExtensionBP {
    int skip_retries;
    BreakInstruction *stepping_over;
    int step_started;           // the step-over single-stepped the thread this round
    size_t lifted_size;         // the stepped-over instance's saved_size before it was lifted
    EvaluationRequest *request; // made on first use
    DebugContext *bp_grp;       // the breakpoint group the context was last seen in
    int abandoned;              // group: its last member moved to another group
    int ref_cnt;                // InstructionRef entries naming this context
    LINK link_hits;             // BreakpointHitCount list; set up on first use
    int vfork_lifted;           // process: software breakpoints lifted while a vfork child runs
};
static_assert(std::is_trivially_destructible_v<ContextExtensionBP>);

// The area of ctx (the offset is reserved by ini_breakpoint_instances); link_hits initialised.
ContextExtensionBP *bp_ext(DebugContext *ctx);
void ini_breakpoint_instances();

// Every instance in creation order.
extern LINK instructions;
inline BreakInstruction *link_all2bi(LINK *l) {
    return link_owner(BreakInstruction, link_all, l);
}

// The context layer's calls (system/linux/linux_context.h). 0, or -1 with errno.
int check_breakpoints_on_memory_read(DebugContext *ctx, uint64_t address, void *buf, size_t size);
int check_breakpoints_on_memory_write(DebugContext *ctx, uint64_t address, void *buf, size_t size);
// A masked write failed after its first written bytes: saved bytes beyond them are taken back.
void rollback_breakpoints_on_memory_write(DebugContext *ctx, uint64_t address, size_t written);
void clone_breakpoints_on_process_fork(DebugContext *parent, DebugContext *child);
void invalidate_breakpoints_on_process_exec(DebugContext *ctx);
int unplant_breakpoints(DebugContext *mem);
int is_breakpoint_address(DebugContext *ctx, uint64_t address);
// Nonzero while the memory of mem is shared with a vfork partner: nothing is planted there.
int breakpoints_planting_held(DebugContext *mem);
// A vfork parent has finished waiting for its child: its lifted breakpoints go back.
void breakpoints_vfork_done(DebugContext *prs);

// The planted canonical instance of length 1 and access types exactly 4 at a canonical address.
BreakInstruction *find_instruction(DebugContext *ctx, int virt, uint64_t address, uint64_t size,
                                   int access_types);

typedef void (*ContextBreakpointLinkCallBack)(BreakpointRecord *bp, void *arg);
void iterate_context_breakpoint_links(DebugContext *ctx, ContextBreakpoint *cb,
                                      ContextBreakpointLinkCallBack callback, void *arg);

// Linking by the location evaluation; the instance is returned. The error report is taken over.
BreakInstruction *link_breakpoint_instruction(BreakpointRecord *bp, DebugContext *ctx,
                                              uint64_t address, uint64_t size,
                                              DebugContext *mem_ctx, int virt, uint64_t mem_addr,
                                              ErrorReport *error);
BreakInstruction *link_breakpoint_instruction_no_addr(BreakpointRecord *bp, DebugContext *ctx,
                                                      ErrorReport *error);
void plant_instruction(BreakInstruction *bi);
// Puts back an instance lifted for a step-over; its status changes only when the planting
// differs from what it was before the lift (lifted_size: its saved_size then).
void replant_lifted_instruction(BreakInstruction *bi, size_t lifted_size);
int remove_instruction(BreakInstruction *bi);
void validate_bi_refs(BreakInstruction *bi);
// Frees an instance that has no references and is not planted.
void free_instruction(BreakInstruction *bi);
// The instance of an embedded ContextBreakpoint.
BreakInstruction *cb2bi(ContextBreakpoint *cb);

// The "Instances" objects of bp, written without brackets; returns how many were written.
int write_breakpoint_instances(OutputStream *out, BreakpointRecord *bp);

// Listener handlers.
// A change of prs's memory map: software instances whose bytes no longer lie in a mapped region
// (the code of a library unloaded by dlclose) are no longer in memory; they are marked so without
// a write, and the pass that the change queues frees or plants them again. On Linux nothing raises
// the code-unmapped event, so this is how unloaded code leaves the planted set.
void drop_unmapped_instances(DebugContext *prs);
void breakpoints_code_unmapped(DebugContext *ctx, uint64_t addr, uint64_t size, void *client_data);
