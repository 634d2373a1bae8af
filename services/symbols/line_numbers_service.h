// The line-number registry (readers asked in registration order), the JSON form of a code area,
// and the "LineNumbers" service that maps between code addresses and source positions.
//
// Dispatch thread only.
#pragma once

#include "services/elf/elf_lines_reader.h"

struct InputStream;
struct OutputStream;
struct Protocol;

// Appends reader to the registry and writes its index into it.
void add_line_numbers_reader(LineNumbersReader *reader);

// What the registry needs of the proxy line-number reader (the second reader, which asks the
// client being served). NULL: no proxy reader, so only the ELF reader answers.
struct LineNumbersHooks {
    void (*proxy_reader_ini_line_numbers_lib)(void (*add)(LineNumbersReader *reader));
};
// Every non-NULL slot replaces the current one; set before the first ini_line_numbers_service.
void line_numbers_set_hooks(const LineNumbersHooks *hooks);

// Registers the ELF reader (index 0), then the proxy reader through its hook (index 1).
void ini_line_numbers_lib();

// Every reader in order; the first that fails ends the query with -1 and its errno (callbacks
// of the readers before it have run). 0 otherwise.
int line_to_address(DebugContext *ctx, const char *file, int line, int column,
                    LineNumbersCallBack callback, void *arg);
int address_to_line(DebugContext *ctx, uint64_t addr0, uint64_t addr1, LineNumbersCallBack callback,
                    void *arg);

// One area as a JSON object. "File" and "Dir" are left out when prev (may be NULL) holds the
// same text object (pointer identity); "NStmtAddr" is left out for a peer of the current cache
// channel that lists "RunControl" but not "SymbolsProxyV2".
void write_code_area(OutputStream *out, CodeArea *area, CodeArea *prev);
// Zeroes area and reads one object into it (unknown members skipped). "File" and "Dir" are new
// heap texts the caller frees with loc_free, also when the read raises.
void read_code_area(InputStream *inp, CodeArea *area);

// Most areas one "mapToSource" or "mapToMemory" answers; the next raises ERR_BUFFER_OVERFLOW.
constexpr unsigned MAX_CODE_AREAS = 4096;

// Runs ini_line_numbers_lib on the first call, then registers "mapToSource" and "mapToMemory".
void ini_line_numbers_service(Protocol *p);
