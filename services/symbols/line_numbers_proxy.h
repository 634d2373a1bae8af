// The second line-number reader: it puts line queries to the client whose request is being
// served (the current cache channel), when that client offers a "LineNumbers" service of its
// own, and keeps the answers per channel until a context, memory-map or channel-close event
// drops them. Its areas are added to those of the ELF/DWARF reader, which is asked first.
//
// Without a cache channel, or with a peer that lists no "LineNumbers", a query succeeds with no
// areas. An answer not there yet sends one "mapToMemory" or "mapToSource" and parks the running
// data-cache client (ERR_CACHE_MISS) until the reply is stored. A peer's error is kept with its
// entry and raised on every later query as "Text position '%s:%d' not found" or "Text position
// not found for address %#lx..%#lx". No run-control lock is taken. Dispatch thread only.
#pragma once

#include "services/elf/elf_lines_reader.h"

// Registers the listeners (once) and adds the reader through add.
void proxy_reader_ini_line_numbers_lib(void (*add)(LineNumbersReader *reader));

// Tests: the entries cached over all channels, and those with a command in flight.
unsigned line_numbers_proxy_entry_count();
unsigned line_numbers_proxy_pending_count();
