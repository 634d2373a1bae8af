// The connection of the Disassembly service and the x86 decoder to the symbol multiplexer and
// the line-number registry: the listing start takes its function's start and size and its line
// areas from them, and branch destinations are named "<f>" or "<f+0x..>". Kept apart from the
// service so that the service and the decoder build and test without the symbol services.
//
// Dispatch thread only.
#pragma once

// Fills the service's DisassemblyHooks and the decoder's DisasmSymbolLookup. Start-up.
void ini_disassembly_symbols();
