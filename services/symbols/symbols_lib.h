// Start-up of the symbol readers, and the location helpers: small operations that turn a
// symbol's location information into an address, a member offset, a register or a value, with
// one set of rules and error texts for every caller (breakpoints, stepping, stack walks, the
// disassembler's names, the expression evaluator, the symbol reader itself).
//
// The helpers return 0, or -1 with errno. Errors made here are ERR_OTHER with the texts below;
// the rest come unchanged from the readers, the frame layer, the evaluator and memory reads (a
// data-cache miss as ERR_CACHE_MISS). Dispatch thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct DebugContext;
struct RegisterDefinition;
struct Symbol;

// Registers the ELF/DWARF reader (index 0), then the proxy reader through its hook. Runs once;
// later calls do nothing.
void ini_symbols_lib();

// The reader that asks the client, built with the proxy services. NULL: no proxy reader.
struct SymbolsLibHooks {
    void (*ini_proxy_symbols_lib)();
};
// Every non-NULL slot replaces the current one; set before ini_symbols_lib runs.
void symbols_lib_set_hooks(const SymbolsLibHooks *hooks);

// The run-time address of the object. A single piece that is not plain memory fails with
// "Cannot get object address: the object " and "is optimized away", "is located in a
// register", "is a constant value" or "is a bit field"; a location relative to its owner with
// "Object location is relative to owner address"; a value without one address with "Object
// does not have memory address".
int get_symbol_address(const Symbol *sym, uint64_t *address);
// The member offset of a location that is "owner address + constant" and holds everywhere;
// otherwise "Object does not have member offset". Nothing is evaluated.
int get_symbol_offset(const Symbol *sym, uint64_t *offset);
// The register that holds the whole value, with the symbol's context and frame; otherwise
// "Symbol is not located in a register".
int get_symbol_register(const Symbol *sym, DebugContext **ctx, int *frame,
                        RegisterDefinition **reg);
// The value's bytes (temporary memory), their size and byte order. A value in memory is read
// with the symbol's size; above LOC_EXPR_MAX_VALUE_SIZE it fails with "Value is too large".
int get_symbol_value(const Symbol *sym, void **value, size_t *size, int *big_endian);

// The address of the first symbol of that name that has one, searched in ctx without a frame (a
// global, a function, an ELF symbol). ERR_SYM_NOT_FOUND when nothing of that name is known, else
// the address error of the best match. Inside a data-cache client: a miss is raised, so that the
// client runs again.
int find_symbol_address(DebugContext *ctx, const char *name, uint64_t *address);

// Tests: the next ini_symbols_lib registers the readers again (the multiplexer must have been
// reset), and the hooks are emptied.
void symbols_lib_reset();
