// Location command lists in JSON: the form in which the Symbols service sends the commands of
// locations and frame rules, and in which the agent reads them back when it asks a client's own
// Symbols service.
//
// Wire form: one flat JSON array holding, for each command in order, its code followed by its
// arguments as further elements; a missing list is null.
//   1  number                 the signed 64-bit number
//   2, 22  register           the RegisterID (frame -1 form)
//   4, 23, 25  memory         size (unsigned), big-endian (boolean)
//   19, 27  argument          argument index (unsigned 32-bit)
//   20  location program      the program bytes as a binary value, then {"Machine", "ABI" (when
//                             nonzero), "FPABI" (when nonzero), "ELF64", "RegIdType",
//                             "AddrSize", "BigEndian"}
//   24  piece                 bit offset, bit size, register ID or null, value bytes as a binary
//                             value of (bit size + 7) / 8 bytes or null
//   every other code          nothing
//
// Dispatch thread only.
#pragma once

#include <cstdint>
#include <type_traits>

struct DebugContext;
struct InputStream;
struct LocationExpressionCommand;
struct OutputStream;

// Writes cmds (cnt of them; NULL writes null). Register IDs are made in ctx with frame -1; a
// register that is not a row of ctx's table is written as null.
void symbols_write_commands(OutputStream *out, DebugContext *ctx,
                            const LocationExpressionCommand *cmds, unsigned cnt);

// A list read back. cmds, the program bytes and numbering of code 20 and the value bytes of code
// 24 are loc_ heap owned by the list: symbols_free_commands releases them.
struct SymbolsCommandList {
    LocationExpressionCommand *cmds; // NULL when the value was null
    unsigned cnt;
    unsigned max;
};
static_assert(std::is_trivially_destructible_v<SymbolsCommandList>);

// Most commands one list may hold: more than the evaluator runs is refused.
constexpr unsigned SYMBOLS_MAX_COMMANDS = 65536;

// Reads one list into list (zeroed first). Register IDs are resolved with id2register; a failure
// leaves the register NULL and keeps the first such error in *reg_error when that is still 0, for
// the caller to report when the reply has no error of its own. Code 20 gets the location-program
// machine as its runner. Raises on malformed input (ERR_JSON_SYNTAX also for a code-24 value
// shorter than (bit size + 7) / 8 bytes, ERR_BUFFER_OVERFLOW beyond SYMBOLS_MAX_COMMANDS); what
// was read is freed before the exception leaves.
void symbols_read_commands(InputStream *inp, SymbolsCommandList *list, int *reg_error);
// Releases what the list holds and zeroes it; a zeroed list is fine.
void symbols_free_commands(SymbolsCommandList *list);
