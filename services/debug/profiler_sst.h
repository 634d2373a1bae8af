// The stack-sampling profiler class. While it is configured for a thread with a FrameCnt of at
// least 1, the Linux context layer stops the thread 40 ms after each resume, and at each such
// stop the profiler records the PC and, for FrameCnt of 2 or more, the return addresses of up to
// FrameCnt - 1 callers (at most PROFILER_SST_MAX_FRAMES frames in all). Samples are counted per
// distinct (PC, call stack) and read as
//   {"Format":"StackTraces","AddrSize":8,"Data":<binary>}
// ("AddrSize" and "Data" only when samples were collected). "Data" is a sequence of records of
// little-endian words of AddrSize bytes: count, frames, PC, then frames - 1 caller addresses,
// outwards; records come by PC bucket ((PC >> 4) mod 511), in first-seen order within a bucket.
// A read, a reconfiguration or the thread's exit discards the samples.
//
// Callers' addresses are read by a stack walk posted from the sampling stop, which runs as a
// data-cache transaction under a run-control lock, so the thread stays stopped until its stack
// has been read. Dispatch thread only.
#pragma once

#include <cstdint>

struct DebugContext;

// The deepest walk, as for the StackTrace service's bottom frame.
#define PROFILER_SST_MAX_FRAMES 1001

// Context layer hooks: attach the class to a new thread; take a sample at a sampling stop.
void profiler_sst_add(DebugContext *ctx);
void profiler_sst_sample(DebugContext *ctx, uint64_t pc);
// Run control hook: nonzero when the thread has at least one sampler.
int profiler_sst_is_enabled(DebugContext *ctx);
// Discards the samples of every sampler of the thread.
void profiler_sst_reset(DebugContext *ctx);

// Reserves the thread record, registers the listeners and fills the hooks. Start-up, after
// ini_contexts and ini_linux_run_ctrl, before the first context.
void ini_profiler_sst();
