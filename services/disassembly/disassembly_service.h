// The Disassembly service and the per-context disassembler registry. Decoders (the Disassembler
// type of machine/x86_64/x86_disasm.h) are registered under ISA names in an extension area of a
// DebugContext; the agent keeps them in the CPU group context, which registers "386" and
// "X86_64" when it is created. The service picks the start of a listing so that it falls on an
// instruction boundary, reads the debuggee's memory, decodes instruction by instruction and writes
// a data directive (".byte", ".half", ".word") wherever no decoder applies.
//
// Wire form of the service "Disassembly" (replies R, token, the fields, end of message):
//   getCapabilities id               -> error, [{"ISA":name},...] (empty on an error)
//   disassemble id addr size params  -> error, [instruction,...] or null
// params: {"ISA":name,"Simplified":bool,"Pseudo":bool,"OpcodeValue":bool}, other members
// skipped. instruction: {"Address":n,"Size":n,"Instruction":[{"Type":"String","Text":text}]}
// and, with "OpcodeValue" true, "OpcodeValue": the instruction's bytes as a binary value.
// Malformed arguments raise ERR_JSON_SYNTAX before anything runs, which closes the channel.
//
// A listing holds the run-control lock from the receipt of "disassemble" to its reply, so no
// stopped thread resumes while the request waits for data; the lock is released exactly once on
// every path. The size is capped at DISASSEMBLY_MAX_BYTES: a larger request gives a shorter
// listing. Dispatch thread only.
#pragma once

#include <cstdint>
#include <type_traits>

#include "machine/x86_64/x86_disasm.h"

struct DebugContext;
struct Protocol;
struct Symbol;

// The most bytes one listing covers, from its start.
#define DISASSEMBLY_MAX_BYTES (1u << 20)

// One registry entry.
struct DisassemblerInfo {
    char *isa; // loc_ heap copy of the name
    Disassembler disassembler;
};
static_assert(std::is_trivially_destructible_v<DisassemblerInfo>);

// Registers function under isa in ctx's registry, replacing the function of an entry with the same
// (case-sensitive) name; new names are appended, so entries keep registration order. Does nothing
// for a NULL context or name, or before ini_disassembly_service reserved the registry.
void add_disassembler(DebugContext *ctx, const char *isa, Disassembler function);
// The function registered under isa in ctx's registry; NULL for a NULL context or name, or a name
// that is not registered.
Disassembler find_disassembler(DebugContext *ctx, const char *isa);
// The registry's entries of ctx (NULL and 0 when it has none), valid until the next
// add_disassembler on ctx.
const DisassemblerInfo *disassembler_list(DebugContext *ctx, uint32_t *count);
// The context-disposed listener slot: frees the registry of the disposed context.
void event_context_disposed(DebugContext *ctx, void *client_data);

// The data directive for bytes no decoder takes, at address addr with left bytes available
// (left >= 1): ".word 0x%08x" of 4 bytes taken little-endian when alignment >= 4, addr is a
// multiple of 4 and 4 bytes are left; else ".half 0x%04x" of 2 bytes when alignment >= 2, addr is
// even and 2 are left; else ".byte 0x%02x". Writes the text into text (at least 32 bytes) and
// returns the bytes it takes, never more than left.
uint64_t disassembly_directive(const uint8_t *code, uint64_t left, uint64_t addr,
                               unsigned alignment, char *text);

// What the listing start asks of the symbol and line-number services, which are reached through
// this record so that the service can be built without them. Every slot returns 0, or -1 with
// errno. An empty find_symbol_by_addr or get_symbol_address means "no symbol", an empty
// get_symbol_size "the symbol's size is unknown", an empty address_to_line "no line area": the
// start then falls back to the address aligned down to the ISA's alignment (16 when it has none).
// A slot may raise ERR_CACHE_MISS after cache_wait: the request is then run again when the data
// arrives. Any other error a slot raises ends the request with that error and null results.
typedef void (*DisassemblyLineCallBack)(uint64_t start, uint64_t end, void *arg);
struct DisassemblyHooks {
    // The symbol at addr (frame -1: no frame).
    int (*find_symbol_by_addr)(DebugContext *ctx, int frame, uint64_t addr, Symbol **sym);
    int (*get_symbol_address)(Symbol *sym, uint64_t *address);
    int (*get_symbol_size)(Symbol *sym, uint64_t *size);
    // Calls callback(start, end, arg) for every line area of ctx's code that meets
    // [addr0, addr1); end is exclusive.
    int (*address_to_line)(DebugContext *ctx, uint64_t addr0, uint64_t addr1,
                           DisassemblyLineCallBack callback, void *arg);
};
static_assert(std::is_trivially_destructible_v<DisassemblyHooks>);
// Copies the record (NULL empties every slot). Start-up, or tests.
void disassembly_set_hooks(const DisassemblyHooks *hooks);

// The first call registers the context-disposed listener, reserves the registry extension (so it
// must come before the first context) and makes the CPU group context register "386" and then
// "X86_64" when it is created; every call registers "getCapabilities" and "disassemble" on p.
void ini_disassembly_service(Protocol *p);
