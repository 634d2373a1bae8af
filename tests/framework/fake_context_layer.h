// Stand-ins for the Linux context layer and the machine register table, so that the framework's
// context model and register layer can be tested without ptrace: fake processes and threads
// whose registers live in a plain buffer, and a small register table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/context.h"
#include "framework/cpudefs.h"

namespace fake_ctx {

// Rows of the fake register table, by index.
enum FakeRow {
    ROW_R0,    // offset 0, 8 bytes, DWARF 0, EH-frame 0
    ROW_R1,    // offset 8, 8 bytes, DWARF 1, EH-frame 7
    ROW_R2,    // offset 16, 8 bytes, DWARF 1 too (the later row wins), no EH-frame number
    ROW_PC,    // offset 128, 8 bytes, DWARF and EH-frame 16: the PC row
    ROW_BE,    // offset 24, 4 bytes, big-endian
    ROW_RBX,   // offset 40, 8 bytes, DWARF 3
    ROW_WIDE,  // offset 1072, 16 bytes, floating point
    ROW_GROUP, // a group row: no offset, no size
    ROW_COUNT,
};

// Once per process and before any context exists: the event queue, ini_contexts (which runs
// ini_cpudefs and the fake init_contexts_sys_dep), and two extension areas of 4 and 16 bytes
// reserved in that order for the extension tests. Later calls only make the calling thread the
// dispatch thread again.
void setup();
size_t ext4_offset();
size_t ext16_offset();

// An announced process (P<pid>, named "<pid>") or thread (P<pid>.<tid>, named "<tid>", holding
// a reference on its process): created, linked into context_root and given its first reference,
// with the created event sent.
DebugContext *make_process(int pid);
DebugContext *make_thread(DebugContext *process, int tid);
// Sends the exited event of ctx (threads first for a process) and runs the dispatch loop until
// the posted disposals have run.
void finish(DebugContext *ctx);
// Runs every event that is ready now, posted disposals included.
void run_ready_events();

// The thread's fake register buffer (REGISTER_BUFFER_SIZE bytes) that context_read_reg and
// context_write_reg use.
uint8_t *regs(DebugContext *thread);
// Makes context_read_reg fail with this errno (0: succeed).
void set_read_error(int err);

RegisterDefinition *row(int index);
// Ends the table after n rows (ROW_COUNT restores it).
void set_row_count(int n);
// Replaces the row get_PC_definition gives for threads (NULL: ROW_PC).
void set_pc_row(RegisterDefinition *def);
int disassembler_registrations();

// A listener table with only the given slot set.
inline ContextEventListener one_slot(ContextEventCallBack ContextEventListener::*slot,
                                     ContextEventCallBack callback) {
    ContextEventListener listener = {};
    listener.*slot = callback;
    return listener;
}
int i386_lookups();

} // namespace fake_ctx
