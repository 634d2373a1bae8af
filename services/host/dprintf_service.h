// The DPrintf service and the "$printf" function of expressions: text that breakpoint conditions
// and Expressions commands print with $printf("format", values...) reaches the channel that
// evaluated them through a virtual stream of type "DPrintf" (4096 bytes) that the channel opens.
//
// Wire form of the service "DPrintf" (replies are R, token, the fields, end of message):
//   open options   -> error (none), stream ID (a second open returns the same stream)
//   close          -> error (none)
// The options object is read and every member skipped.
//
// Text belongs to the data-cache transaction that printed it: a run abandoned on a cache miss
// prints nothing, and what a transaction printed goes to the stream when it ends. Text that does
// not fit is held, in order, behind one run_ctrl_lock, so that no debuggee resumes before the
// text printed at its stop was delivered. With no Streams client connected the stream discards
// what it is given and nothing is held.
//
// Format rules: "%%" is a percent sign; a "%" with every argument used is text; a conversion
// is rebuilt from the flags "-+ #0", a width and a precision (each at most 255, "*" taking its
// value from an argument only when another argument follows), the length modifiers that fit the
// conversion and the conversion itself: aAeEfFgG (only L kept), diouxX (hh and h narrow the value
// unless l, j, t or z is given), c, s (the argument's bytes, or for a pointer the target's string
// at that address, at most 255 bytes, "???" when it cannot be read), n (prints nothing) and "%"
// (prints "%" and uses an argument). Any other conversion, "$" or an unfinished one
// included, is printed as the text it is, using no argument. A piece prints at most 255 bytes.
//
// Dispatch thread only.
#pragma once

#include <cstddef>
#include <string>

struct DebugContext;
struct Protocol;
struct Value;

// Registers the commands, the transaction and channel-close listeners and the "$printf"
// identifier.
void ini_dprintf_service(Protocol *p);

// Formats for the channel of the running transaction (cache_channel) when it opened DPrintf;
// nothing otherwise. fmt holds fmt_size bytes and is read up to its first zero byte. Raises the
// conversions' errors.
void dprintf_expression_ctx(DebugContext *ctx, const char *fmt, size_t fmt_size, Value *args,
                            unsigned args_cnt);

// The formatting of dprintf_expression_ctx, appended to out (for tests and fuzzing). Raises.
void dprintf_format(DebugContext *ctx, const char *fmt, size_t fmt_size, Value *args,
                    unsigned args_cnt, std::string *out);
