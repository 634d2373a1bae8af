// The Memory service: clients list the memory contexts of the debuggees (contexts whose
// memory_access bits are not 0) and read, write and fill their memory. Every access runs as a
// data-cache client under a run-control lock held by its transaction, so the process can be
// stopped first when its memory space has rd-stop or wr-stop; reads and writes go through the
// context layer, which masks planted software breakpoints. Transfers stream in 64 KiB chunks.
//
// Wire form of the service "Memory" (arguments each followed by a zero byte; replies R, token,
// the fields, end of message):
//   getContext id                             -> error, memory context object or null
//   getChildren parent ("" top)               -> error, array of IDs
//   get id address wordsize size mode         -> data (binary, exactly size bytes), error, ranges
//   set id address wordsize size mode data    -> error, ranges (the data decide the length)
//   fill id address wordsize size mode [bytes]-> error, ranges
// The ranges are null without error, else an array of up to two objects: {"addr","size",
// "stat":0} for what was transferred, then {"addr","size","stat":6 (read) or 10 (write),"msg":
// error object} for what failed. Mode bit 0x10: do not stop the process for the access. A size
// that is negative or does not fit 31 bits is refused (ERR_INV_DATA_SIZE, ranges []).
//
// Events: contextAdded [ctx], contextChanged [ctx], contextRemoved [id] for memory contexts, and
// memoryChanged id|null [{"addr","size"}].
//
// Dispatch thread only.
#pragma once

#include <cstdint>

struct DebugContext;
struct Protocol;
struct QRXBroadcastGroup;

// Broadcasts memoryChanged for [address, address + size) of ctx (NULL: the ID is null).
void send_event_memory_changed(DebugContext *ctx, uint64_t address, uint64_t size);

// Registers the five commands on p. The first call also registers the context listener; bcg
// carries the events.
void ini_memory_service(Protocol *p, QRXBroadcastGroup *bcg);
