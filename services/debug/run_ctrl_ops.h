// Run-control operations that other services call on a debug context: terminate its process tree
// or detach the debugger from it. Dispatch thread only.
#pragma once

struct DebugContext;

// Terminates the process tree of ctx: each thread is continued with SIGKILL, so the exits
// arrive through waitpid. 0, or -1 with errno ERR_INV_CONTEXT (ctx NULL), ERR_ALREADY_EXITED
// (ctx has exited) or the context layer's error.
int terminate_debug_context(DebugContext *ctx);
// Detaches the debugger from the process of ctx: its threads are detached and the process runs
// on untraced. 0, or -1 with errno as for terminate_debug_context.
int detach_debug_context(DebugContext *ctx);
