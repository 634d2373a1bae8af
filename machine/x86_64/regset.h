// The x86-64 Linux register buffer of a thread and its register table (the rows themselves are
// built by ini_cpudefs_mdep, declared with the rest of the register layer in framework/cpudefs.h).
//
// The buffer is the kernel's user area followed by the floating-point block and two thread-area
// descriptors, so each part can be filled by the ptrace request that returns it whole.
#pragma once

#include <asm/ldt.h>
#include <sys/user.h>

#include <cstddef>

#include "framework/cpudefs.h"

struct RegisterBuffer {
    struct user user;             // 0-911: PTRACE_GETREGS block (0-215), then PEEKUSER words
    struct user_fpregs_struct fp; // 912-1423: PTRACE_GETFPREGS block
    struct user_desc tls[2];      // 1424-1455: thread-area descriptors 12 and 13
};
static_assert(sizeof(RegisterBuffer) == REGISTER_BUFFER_SIZE);
static_assert(offsetof(RegisterBuffer, user.regs) == 0);
static_assert(sizeof(user_regs_struct) == 216);
static_assert(offsetof(RegisterBuffer, user.u_debugreg) == 848);
static_assert(offsetof(RegisterBuffer, fp) == 912);
static_assert(offsetof(RegisterBuffer, tls) == 1424);

// GDT entries of the two thread-area descriptors.
#define REGSET_TLS_ENTRY_FIRST 12
#define REGSET_TLS_ENTRY_COUNT 2

// Capacity of the register table, not counting the row that ends it.
#define REGSET_MAX_ROWS 2000

// The offset of the hardware-breakpoint state (HW_BP_EXT_SIZE bytes) in every context, reserved
// when the table is built.
size_t regset_hw_bp_ext_offset();
