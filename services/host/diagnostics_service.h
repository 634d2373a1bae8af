// The Diagnostics service: lets a client test the agent and the protocol. It echoes strings,
// numbers and error objects, starts and cancels the built-in test debuggee, looks a symbol up in
// a debuggee, and makes pairs of virtual streams that copy what a client writes back to it. The
// processes it starts are test processes until test_process_done, which run control reports.
//
// Wire form of the service "Diagnostics" (replies are R, token, the fields, end of message; the
// echo commands have no error field):
//   echo string                -> the same string
//   echoFP number              -> the number as a double
//   echoINT type value         -> the value as type 0 long, 1 unsigned long, 2 int64, 3 uint64
//   echoERR error...           -> error (the last one read), its message text
//   getTestList                -> error, ["RCBP1"]
//   runTest name               -> error, ContextID of the test process or null
//   cancelTest id              -> error
//   getSymbol id name          -> error, {"Abs":true,"Value":address} or null
//   createTestStreams in out   -> error, input stream ID, output stream ID (nulls on error)
//   disposeTestStream id       -> error
//
// Dispatch thread only.
#pragma once

#include <cstdint>

#include "system/linux/linux_context.h"

struct Protocol;

// What the service asks of others: the agent program, which owns the test debuggee, and the
// symbol readers. A NULL run_test_process makes runTest fail with ERR_UNSUPPORTED; getSymbol
// skips a NULL lookup and answers ERR_SYM_NOT_FOUND when none finds the name.
struct DiagnosticsHooks {
    // Starts the test debuggee traced; callback runs once at its first stop or its failure.
    int (*run_test_process)(ContextAttachCallBack callback, void *data);
    // The test debuggee's own symbol lookup; 0, or -1 with errno.
    int (*find_test_symbol)(DebugContext *ctx, const char *name, void **addr, unsigned long *size);
    // The symbol readers: the address of a global symbol of ctx by name (no frame), inside a
    // data-cache client; 0, or -1 with errno (ERR_SYM_NOT_FOUND when it is not known).
    int (*find_symbol_address)(DebugContext *ctx, const char *name, uint64_t *addr);
};
// Every non-NULL slot replaces the current one; the record is copied.
void diagnostics_set_hooks(const DiagnosticsHooks *hooks);

// Registers the ten commands on p; the first call also reserves the context area and registers
// the channel-close listener, so it must come before the first context is created.
void ini_diagnostics_service(Protocol *p);

// Nonzero when the process of ctx (its memory group) was started by runTest and
// test_process_done has not been called for it.
int is_test_process(DebugContext *ctx);
// Clears that mark and, when ctx has not exited, sends the context-changed event.
void test_process_done(DebugContext *ctx);
