// The x86-64 frame crawler: finds the caller of a stack frame when no call-frame information
// describes the code, from the frame-pointer chain and, for the innermost frame of a stopped
// thread, from the instructions around the PC (function entry, return, PLT stubs). Dispatch
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/cpudefs.h"

struct DebugContext;

// How the crawler reaches the target. Every slot returns 0, or -1 with errno, unless noted.
struct StackCrawlAccess {
    int (*read_mem)(void *data, DebugContext *ctx, uint64_t addr, void *buf, size_t size);
    // Bytes [offset, offset + size) of a register of a frame (read_reg_bytes).
    int (*read_frame_reg)(void *data, StackFrame *frame, RegisterDefinition *def, size_t offset,
                          size_t size, uint8_t *buf);
    // The thread's current register bytes (context_read_reg).
    int (*read_thread_reg)(void *data, DebugContext *ctx, RegisterDefinition *def, uint8_t *buf);
    // Stores a register of the caller frame (write_reg_bytes).
    int (*write_frame_reg)(void *data, StackFrame *frame, RegisterDefinition *def,
                           const uint8_t *buf);
    // The start of the PLT section holding addr, or 0 when there is none.
    uint64_t (*plt_section)(void *data, DebugContext *ctx, uint64_t addr);
    // Nonzero when the symbol readers name the code at addr 32-bit ("386").
    int (*is_386)(void *data, DebugContext *ctx, uint64_t addr);
    void *data;
};

// Fills caller (PC, SP, FP and, where the code shows they are unchanged, the other registers)
// and sets frame->frame_address to the frame's CFA. 0 when the caller is filled in or none can
// be found (caller untouched then), -1 with errno when storing into the caller fails or the code
// bytes around the PC cannot be read. Never raises.
int stack_crawl_frame(const StackCrawlAccess *access, StackFrame *frame, StackFrame *caller);

// The same on the real debuggee (defined with the Linux context layer, in
// system/linux/linux_target_access.cpp).
int crawl_stack_frame(StackFrame *frame, StackFrame *caller);

// The symbol readers' PLT lookup for crawl_stack_frame (is_plt_section: the run-time start of the
// PLT section holding an address, or 0). Until one is set no address counts as PLT code.
void stack_crawl_set_plt_lookup(uint64_t (*is_plt_section)(DebugContext *ctx, uint64_t addr));
