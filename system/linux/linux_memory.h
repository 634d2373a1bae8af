// Target access of the Linux context layer: debuggee memory, the per-thread register cache
// (filled lazily from the kernel, written back before the thread resumes), the ISA facts of an
// address, group addresses and the extra properties of a thread. context_read_reg and
// context_write_reg are declared with the context model (framework/context.h).
//
// Dispatch thread only, on stopped threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/context.h"

struct ContextBreakpoint;

// How far the last failed memory access reached.
struct MemoryErrorInfo {
    int error;         // the error code
    size_t size_valid; // bytes accessible before the failing word
    size_t size_error; // bytes that fail with the same error, probed in 8-byte steps up to 4096
};

// Reads or writes [address, address + size) of the context's memory (a process or any of its
// threads). 0, or -1 with errno and the error info filled: EFAULT for a range that wraps around
// the address space, the kernel's error (EIO for unmapped memory) otherwise. On a failed read the
// bytes before the failing word are in buf. Planted software breakpoints are masked: a read shows
// the debuggee's own code, a write goes under the breakpoint (the write may change buf).
int context_read_mem(DebugContext *ctx, uint64_t address, void *buf, size_t size);
int context_write_mem(DebugContext *ctx, uint64_t address, void *buf, size_t size);
// The error info of the last failed access: 0, or -1 with ERR_OTHER "Extended memory error info
// not available" when the last access did not fail.
int context_get_mem_error_info(MemoryErrorInfo *info);
// Tests and benchmarks: 0 makes every access take the word-by-word ptrace path; 1 (the default)
// tries one process_vm_readv or /proc/<pid>/mem write first and falls back to words only for
// what it could not transfer.
void context_mem_set_fast_path(int enabled);

// Writes the dirty bytes of a thread's register cache to the kernel. 0, or -1 with errno
// ("Cannot write register %s" naming the register). A word or block that failed has its dirty
// and valid marks cleared, so that the cache shows the kernel's value again and the next resume
// does not fail on it once more. Called before the thread resumes.
int flush_regs(DebugContext *ctx);

// 8.
unsigned context_word_size(DebugContext *ctx);

// The canonical form of an address: the process context, the address itself, the 1 MiB block
// that holds it and the block size. The last three outputs may be NULL. 0.
int context_get_canonical_addr(DebugContext *ctx, uint64_t addr, DebugContext **canonical_ctx,
                               uint64_t *canonical_addr, uint64_t *block_addr,
                               uint64_t *block_size);

// The instruction-set facts of an address.
struct ContextISA {
    uint64_t addr; // the address range the answer holds for (size 0: unknown)
    uint64_t size;
    unsigned alignment;            // 0: none
    unsigned max_instruction_size; // 0: unknown
    const char *isa;               // from the symbol readers, or NULL
    const char *default_isa;       // "X86_64"
    const uint8_t *bp_encoding;    // breakpoint instruction of the ISA, or NULL
    unsigned bp_size;
};
// Zeroes *isa and fills it; the symbol readers are asked only inside a data-cache client that
// has a channel. 0, or -1 with errno from the symbol readers.
int context_get_isa(DebugContext *ctx, uint64_t addr, ContextISA *isa);

// A thread with a kernel name has one property "AdditionalInfo" (JSON text: a string of a blank
// and the name); other contexts have none. The arrays are temporary memory.
int context_get_extra_properties(DebugContext *ctx, const char ***names, const char ***values,
                                 int *cnt);

// Hardware breakpoints, through the hardware-breakpoint hooks: the access types supported (0
// without them), and planting and removal (-1 with ERR_UNSUPPORTED without them).
int context_get_supported_bp_access_types(DebugContext *ctx);
int context_plant_breakpoint(ContextBreakpoint *bp);
int context_unplant_breakpoint(ContextBreakpoint *bp);
