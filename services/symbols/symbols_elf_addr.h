// Symbol lookup by address for the ELF/DWARF reader (reader slots 2 and 23).
//
// Dispatch thread only.
#pragma once

#include <cstdint>

struct DebugContext;
struct Symbol;
typedef void (*EnumerateSymbolsCallBack)(void *args, Symbol *sym);

// The symbol at addr: the outermost scope entry of the unit holding it (the out-of-line function
// for an address in inlined code), a variable whose storage holds it (sized by its type when the
// entry has no size of its own), else the nearest acceptable ELF symbol of its section or a PLT
// pseudo function. One result, no further candidates. ERR_SYM_NOT_FOUND when nothing is there.
int elf_reader_find_symbol_by_addr(DebugContext *ctx, int frame, uint64_t addr, Symbol **sym);

// Calls callback(args, symbol) for every parameter and local variable in scope at the frame's
// address, in the order of the DWARF tree, each through elf_save_symbols_state; the frame of an
// inlined subroutine (its record names the function) lists that subroutine's only, and a
// function ID of another reader fails with "Invalid stack framme info". Frame -1: no calls.
int elf_reader_enumerate_symbols(DebugContext *ctx, int frame, EnumerateSymbolsCallBack callback,
                                 void *args);

// The run-time start of the ".plt" section holding addr, else 0 (also on every failure).
uint64_t elf_reader_is_plt_section(DebugContext *ctx, uint64_t addr);

// The symbol's name (temporary memory, or in the file's data; NULL for anonymous symbols and
// pseudo types built on another symbol): DIE names, "name@plt" (and "+0x%x" with a nonzero
// addend) for PLT entries, ELF names cut before a "@@" version suffix, the standard pseudo type
// and constant names.
int elf_reader_get_symbol_name(const Symbol *sym, char **name);
