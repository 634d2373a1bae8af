// Hardware breakpoints and watchpoints of x86-64 in the debug registers DR0-DR3.
//
// A breakpoint group context (a process) owns the four slots; its threads get the slots written
// into their debug registers: at once (in the register cache) when they are stopped, at their
// next resume otherwise (armed_generation lags the group's generation until then). Dispatch
// thread only.
#pragma once

#include <cstdint>
#include <type_traits>

struct DebugContext;

// ContextBreakpoint::access_types.
#define CTX_BP_ACCESS_DATA_READ 0x01
#define CTX_BP_ACCESS_DATA_WRITE 0x02
#define CTX_BP_ACCESS_INSTRUCTION 0x04
#define CTX_BP_ACCESS_CHANGE 0x08
#define CTX_BP_ACCESS_VIRTUAL 0x10
#define CTX_BP_ACCESS_SOFTWARE 0x20
#define CTX_BP_ACCESS_NO_ADDRESS 0x40

// A planted breakpoint as the context layer sees it; embedded in the Breakpoints service's
// instance record.
struct ContextBreakpoint {
    DebugContext *ctx; // the breakpoint group context
    uint64_t address;
    uint64_t length;
    int access_types; // CTX_BP_ACCESS_*
    int id;           // bit i set while the breakpoint holds DRi
};
static_assert(std::is_trivially_destructible_v<ContextBreakpoint>);

// Highest address + 1 a hardware breakpoint may watch: the end of user space with 4-level page
// tables.
#define HW_BP_USER_SPACE_END 0x7FFFFFFFF000ull

// Bytes of the per-context state; ini_cpudefs_mdep reserves them before the first context.
#define HW_BP_EXT_SIZE 192

// Registers the hardware-breakpoint slots of the context layer's hooks. Start-up.
void ini_hw_breakpoints();

// 0x13 (read, write, virtual) when the table has debug registers and ctx is its own breakpoint
// group; otherwise 0.
int cpu_bp_get_capabilities(DebugContext *ctx);
// 0, or -1 with errno ERR_UNSUPPORTED: with no text for access types other than exactly virtual
// read, write or read-write and for lengths other than 1, 2, 4, 8; "All hardware breakpoints are
// already in use"; an address not aligned to the length or outside user space. A read-only
// breakpoint takes two slots. A failure writes nothing and holds no slot.
int cpu_bp_plant(ContextBreakpoint *bp);
// Frees the breakpoint's slots and rewrites the stopped threads. 0, or -1 with errno.
int cpu_bp_remove(ContextBreakpoint *bp);
// Before a thread resumes: arms its debug registers when the group changed since they were last
// written or the thread stopped on a hit. When a slot address changes, DR7 reaches the kernel
// as 0 before the addresses (this calls flush_regs once), so the kernel never checks a new
// address against an old length. *step is always 0. 0, or -1 with errno.
int cpu_bp_on_resume(DebugContext *ctx, int *step);
// At every stop: the breakpoints whose slots hit (debug status register) become the thread's
// hardware_hits, and *hit is set. A write to a read-only watchpoint is not a hit. 0, or -1.
int cpu_bp_on_suspend(DebugContext *ctx, int *hit);

// For tests and diagnostics: the breakpoint in slot i (0-3) of a group, or NULL; the group's and
// the thread's generations.
ContextBreakpoint *cpu_bp_slot(DebugContext *group, int i);
int cpu_bp_generation(DebugContext *group);
int cpu_bp_armed_generation(DebugContext *thread);
