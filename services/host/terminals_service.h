// The Terminals service: a login shell on a pseudo-terminal of the agent host for a client, its
// window size and its exit. The shell is started through process launching (process_launch.h)
// with stream type "Terminals", so its input and output are virtual streams of the Streams
// service. Dispatch thread only.
//
// Commands (each reply is "R", the token, the error field, the result, then the end of message):
//   getContext  terminal ID; the terminal context, or null
//   launch      PTY type, encoding, environment (array of strings or null); the terminal context,
//               or null
//   exit        terminal ID; no result
//   setWinSize  terminal ID, width, height; no result
// A terminal ID is "T" and the shell's pid in decimal digits; anything else, or a terminal that
// is not there, is ERR_INV_CONTEXT. The terminal context is {"ProcessID", "PtyType",
// "Encoding", "Width", "Height", "StdInID", "StdOutID", "StdErrID", "ID"}, the texts and stream
// IDs only when they are there.
//
// Events, to the broadcast group of the launching channel: "exited" (terminal ID, exit code as an
// unsigned 64-bit number: 2^64 - n for signal n) and "winSizeChanged" (terminal ID, width,
// height), the latter before the reply of the setWinSize that changed the size.
//
// exit, and the close of the launching channel, send SIGHUP to a shell that has printed
// something and SIGKILL 10 s later (then every second until it exits), or SIGKILL at once to a
// shell that has printed nothing.
#pragma once

#include "framework/protocol.h"

// Registers the four commands on p and, on the first call, the channel-close listener.
void ini_terminals_service(Protocol *p);
