// The second symbol reader (registry index 1): it answers symbol queries by sending "Symbols"
// commands to the client whose request is being served (the current cache channel), so that a
// front end offering its own Symbols service supplies symbols for code the agent cannot read.
//
// Answers are kept per channel in records of nine kinds (symbols, name, address and scope
// searches, local lists, symbol files, frame rules, address information, locations). A query
// with no answer yet creates its record, takes one run_ctrl_lock, sends one command and parks the
// running data-cache client on the record (ERR_CACHE_MISS); the reply stores the answer or the
// error, releases the lock and re-runs the parked clients. A stored error is raised on every
// query until the record is dropped: by a context or memory-map event, by the 1 s cleanup, or by
// the channel's close.
//
// Errors of the request pattern: "Symbols cache: illegal cache access" (ERR_OTHER) without a
// cache channel; ERR_CHANNEL_CLOSED on a closed one; "Symbols service not available" (code
// ERR_SYM_NOT_FOUND) when the peer lists no "Symbols" (symbol-file, frame-rule and
// address-information queries then answer that nothing is known). Commands 21, 22 and 23 in a
// peer's command list are refused with ERR_JSON_SYNTAX: reading a value never writes registers
// or memory. Dispatch thread only.
#pragma once

#include <cstdint>

#include "services/elf/elf_lines_reader.h"

struct Channel;
struct InputStream;

// Registers the context, memory-map and channel-close listeners (once), empties both flush lists
// and adds the reader to the symbol multiplexer.
void proxy_reader_ini_symbols_lib();

// --- What the two proxy readers share. ---

// Whether the peer of ch listed service in its Hello.
int proxy_peer_offers(Channel *ch, const char *service);

// Code areas read from a peer; their texts are loc_ heap owned by the record.
struct ProxyCodeAreas {
    CodeArea *buf;
    unsigned cnt;
    unsigned max;
    char **texts; // every text the areas point to, freed once each
    unsigned text_cnt;
    unsigned text_max;
};
// Reads null or an array of code-area objects into areas (emptied first). A peer leaves out
// "File" and "Dir" when they equal those of the area before: an area without them takes them
// from the previous one. More than MAX_CODE_AREAS raises ERR_BUFFER_OVERFLOW. Raises on malformed
// input; what was read stays in areas for proxy_free_code_areas.
void proxy_read_code_areas(InputStream *inp, ProxyCodeAreas *areas);
void proxy_free_code_areas(ProxyCodeAreas *areas);

// Runs free_fn(arg) from a posted event, so that handles and records given out during the
// current dispatch turn stay readable until it ends.
void proxy_free_later(void (*free_fn)(void *arg), void *arg);

// --- Tests. ---

// Records alive (disposed ones waiting for a reply included), and those on each flush list.
unsigned symbols_proxy_record_count();
unsigned symbols_proxy_flush_list_size(int exe_state_list);
// The run-control locks held for requests in flight.
unsigned symbols_proxy_locks_held();
// One pass of the cleanup, as the timer runs it when no cache access came in between.
void symbols_proxy_cleanup_pass();
