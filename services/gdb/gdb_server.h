// The GDB remote serial protocol server: one listening TCP server per -g option, serving GDB
// clients from the agent's debug contexts. Dispatch thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Starts a server from the option text "port[:isa]" (the ISA name defaults to "amd64"; at most
// 63 characters are read). The same port and ISA a second time does nothing. Returns 0, or -1
// with errno: ERR_OTHER "Port is used by '%s:%s' server" when the port is served with another
// ISA, the resolver's error (set_gai_errno), or the socket, bind or listen error.
// The first successful call registers the server's context, registers and run-control
// listeners. The socket listens on every interface, without authentication.
int ini_gdb_rsp(const char *conf);

// Tests and fuzzing: frames and handles the bytes on a connection of a server of that ISA name
// which has no socket; it shows the compatible processes of the context list and has attached
// the first (none in the agent's own tests). The bytes it would send are appended to *out. The
// connection is closed and freed before the call returns. Dispatch thread.
void gdb_feed_for_tests(const char *isa, const uint8_t *data, size_t size, std::string *out);

// Fuzzing: the connection of gdb_feed_for_tests shows the processes of the context list (as a
// new connection does) and attaches the first one at once, and every call about them goes to
// ops (NULL restores the agent's own calls).
struct GdbTargetOps;
void gdb_set_target_for_tests(const GdbTargetOps *ops);
