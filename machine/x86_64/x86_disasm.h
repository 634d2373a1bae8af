// The x86 instruction decoder: one instruction of 16-, 32- or 64-bit code from a byte buffer, as
// its length and its text in AT&T syntax (mnemonic padded to column 8, source operand first, "%"
// before registers, "$0x" before immediates, hexadecimal numbers).
//
// Contract of every decoder entry point:
// - code holds size bytes that may be read; nothing past them is touched. addr is the address of
//   code[0] in the debuggee, used for branch destinations.
// - The result never is NULL and its size is at least 1 and at most min(15, size) (size 0 still
//   gives a one-byte ".byte 0x00" result). Bytes that no map row decodes, forms the maps reject,
//   and instructions cut off by the end of the buffer give ".byte 0x%02x" of the first byte with
//   size 1.
// - The text is NUL-terminated and at most 127 characters long.
// - The result lives in the decoder's own storage until its next call; the decoder is not
//   reentrant. Dispatch thread only.
// - Branch destinations are named through the symbol lookup set with
//   disasm_x86_set_symbol_lookup when params->ctx is not NULL; a lookup may raise (a data-cache
//   miss), which propagates to the caller with the result left unspecified.
#pragma once

#include <cstdint>
#include <type_traits>

struct DebugContext;
struct Symbol;

// What a decoder returns: the instruction text and the bytes it takes.
struct DisassemblyResult {
    const char *text;
    uint64_t size;
};
static_assert(std::is_trivially_destructible_v<DisassemblyResult>);

// The request's view of the code. The x86 decoders read only ctx.
struct DisassemblerParams {
    DebugContext *ctx; // names branch destinations; NULL: bare addresses
    int big_endian;
    int simplified;
    int pseudo_instr;
};
static_assert(std::is_trivially_destructible_v<DisassemblerParams>);

// The function type that the disassembler registry keeps under an ISA name. A decoder may return
// NULL when it cannot decode the bytes; the x86 decoders never do.
typedef DisassemblyResult *(*Disassembler)(const uint8_t *code, uint64_t addr, uint64_t size,
                                           const DisassemblerParams *params);

// 32-bit code ("386"), 64-bit code ("X86_64") and 16-bit code (not registered under a name).
DisassemblyResult *disassemble_x86_16(const uint8_t *code, uint64_t addr, uint64_t size,
                                      const DisassemblerParams *params);
DisassemblyResult *disassemble_x86_32(const uint8_t *code, uint64_t addr, uint64_t size,
                                      const DisassemblerParams *params);
DisassemblyResult *disassemble_x86_64(const uint8_t *code, uint64_t addr, uint64_t size,
                                      const DisassemblerParams *params);

// How the decoder names a branch destination: the symbol readers' lookups, reached through this
// record so that the decoder needs no symbol service to be built. Every slot returns 0, or -1
// with errno; a failure leaves the bare address.
struct DisasmSymbolLookup {
    // The symbol at addr (frame -1: none).
    int (*find_symbol_by_addr)(DebugContext *ctx, int frame, uint64_t addr, Symbol **sym);
    // *name NULL for an anonymous symbol.
    int (*get_symbol_name)(Symbol *sym, char **name);
    int (*get_symbol_address)(Symbol *sym, uint64_t *address);
};
static_assert(std::is_trivially_destructible_v<DisasmSymbolLookup>);

// Sets the lookups, copying the record; NULL (the default) or a record with an empty slot makes
// every destination a bare address. Start-up, or tests.
void disasm_x86_set_symbol_lookup(const DisasmSymbolLookup *lookup);
