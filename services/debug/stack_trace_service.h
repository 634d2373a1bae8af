// The StackTrace service and the frame functions of the agent. Each stopped thread has a stack
// trace, built lazily and only as deep as asked: frame 0 is the thread's live registers, each
// further frame is the caller of the one before with its frame address (CFA) and a copy of the
// caller's registers. Frames are unwound from the symbol readers' stack-tracing information
// (get_stack_tracing_info) and, where there is none or it fails, by the x86-64 frame crawler.
// Functions inlined at a frame's address appear as extra frames sharing its frame address.
//
// A trace is dropped when its thread runs, exits or changes, has a register written, or its
// process's memory map changes. Traces never hold more than STACK_TRACE_MAX_FRAMES frames.
//
// Wire form, service "StackTrace" (every command is a data-cache client with copied arguments):
//   getContext [FrameID...]      -> array of frame objects (null for an ID not processed), error
//   getChildren ContextID        -> error, FrameIDs outermost first down to the inlined level
//   getChildrenRange id start end -> error, FrameIDs of levels level+start..level+end, innermost
//                                   first
// For an ID that names no thread (a process, an unknown ID) getChildren and getChildrenRange give
// an empty error and null; for a thread that is not stopped, is_ctx_stopped's error and null.
// Frame object members, in order: "ID", "ParentID", "ProcessID", "Index", "Level" (complete
// traces), "TopFrame", "Walk", "FP", "Inlined", "FuncID", "CodeArea", "IP", "RP".
//
// Dispatch thread only. Frame records belong to this module: a StackFrame handed out stays valid
// until the thread's trace is dropped or grows past its capacity (the next frame function call).
#pragma once

#include <cstdint>

#include "framework/cpudefs.h"

struct DebugContext;
struct Protocol;
struct QRXBroadcastGroup;

// Frames beyond this number are never built: "No such stack frame".
#define STACK_TRACE_MAX_FRAMES 16384

struct StackTrace;

// Extends ctx's trace until it holds at least n + 1 frames (n is capped to the limit above) or
// is complete. The record, or NULL with errno ERR_CACHE_MISS when data was missing (the frames
// built so far stay). ctx must be a stopped thread.
StackTrace *create_stack_trace(DebugContext *ctx, int n);

// The frame record of a stopped thread; frame >= 0, STACK_TOP_FRAME (frame 0) or
// STACK_BOTTOM_FRAME (the last of a complete trace built up to 1001 frames). 0, or -1 with errno:
// is_ctx_stopped's error, ERR_INV_CONTEXT "No such stack frame", or a failed build's error.
int get_frame_info(DebugContext *ctx, int frame, StackFrame **info);
// 0 when ctx is stopped, else STACK_TOP_FRAME with errno set by is_ctx_stopped.
int get_top_frame(DebugContext *ctx);
// The last frame number of a trace built up to 1001 frames, or STACK_BOTTOM_FRAME when ctx is
// not stopped or the build fails.
int get_bottom_frame(DebugContext *ctx);
// The caller's frame number. STACK_TOP_FRAME stays STACK_TOP_FRAME for a thread that is not
// stopped and counts as 0 otherwise; ERR_OTHER "No previous stack frame" for other negative
// numbers or an outermost frame; -1 with the build's errno when building fails.
int get_prev_frame(DebugContext *ctx, int frame);
// The callee's frame number; STACK_BOTTOM_FRAME is replaced by get_bottom_frame's answer first.
// ERR_OTHER "No next stack frame" for frame 0 or below.
int get_next_frame(DebugContext *ctx, int frame);
// As get_frame_info, but never builds: ERR_INV_CONTEXT for a missing context or one without run
// state, ERR_IS_RUNNING for a thread that is not stopped, ERR_INV_CONTEXT "No such stack frame"
// for a frame not built (STACK_BOTTOM_FRAME: unless the trace is complete).
int get_cached_frame_info(DebugContext *ctx, int frame, StackFrame **info);

// How many innermost (inlined) frames client views of ctx skip; set by run control.
void set_inlined_frame_level(DebugContext *ctx, int level);
int get_inlined_frame_level(DebugContext *ctx);

// Fills the frame hooks of the symbol multiplexer, the Registers service and the DWARF
// evaluators, and the crawler's PLT lookup, with this module's functions: done by the first
// ini_stack_trace_service; tests call it again after resetting those hooks.
void stack_trace_set_hooks();

// The first call reserves the thread record, registers the context, registers and memory-map
// listeners and fills the frame hooks of the symbol multiplexer, the Registers service and the
// DWARF evaluators; start-up, before the first context. Every call registers the commands.
void ini_stack_trace_service(Protocol *proto, QRXBroadcastGroup *bcg);
