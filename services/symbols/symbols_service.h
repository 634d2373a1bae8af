// The "Symbols" service: front ends' questions about symbols, frame-unwinding rules, symbol files
// and code addresses, answered through the symbol multiplexer (the service reads no debug data
// itself). Every command runs as a data-cache client and replies after cache_exit.
//
// Commands (arguments -> results, each result ended by a zero byte after the error object):
//   "getContext"      symbol ID -> property object or null
//   "getChildren"     symbol ID -> array of child IDs, or null on error
//   "find"            context or frame ID, [instruction address,] name -> symbol list (first)
//   "findByName"      context or frame ID, [instruction address,] name -> symbol list (all)
//   "findInScope"     context or frame ID, instruction address, scope ID ("" none), name
//                     -> symbol list (all)
//   "findByAddr"      context or frame ID, address -> symbol list (all)
//   "list"            context or frame ID -> array of the frame's local symbol IDs, or null
//   "getArrayType"    element type ID, length -> array type ID or null
//   "getLocationInfo" symbol ID -> location object or null
//   "findFrameInfo"   context ID, instruction address -> code address, code size, frame-address
//                     commands or null, register object or null
//   "findFrameProps"  context ID, instruction address -> frame object
//   "getSymFileInfo"  context ID, address -> symbol-file object or null
//   "getAddressInfo"  context ID, address -> address object or null
// A symbol list is null when empty, one ID string for one symbol, else an array of IDs. The
// address of "find" and "findByName" may be left out: a next argument that begins with '"' or
// 'n' is the name. IDs are read at any length. Command lists are in the form of
// symbols_commands.h.
//
// Dispatch thread only.
#pragma once

struct Protocol;

// Runs ini_symbols_lib on the first call, then registers the commands on p.
void ini_symbols_service(Protocol *p);
