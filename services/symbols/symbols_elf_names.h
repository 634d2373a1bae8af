// Symbol lookup by name and in scope for the ELF/DWARF reader (reader slots 0 and 1).
//
// Candidate levels for the ranking: public names and the unit itself 1, the children of a unit
// found by the scope walk 2 and each nested scope one more, members found through "this" the
// level of their scope, ELF symbol-table matches, the DIEs found through them and pseudo symbols
// 0. Walks nested deeper than 256 levels (cycles in the debug data) fail with ERR_INV_DWARF.
//
// Dispatch thread only.
#pragma once

#include <cstdint>

struct DebugContext;
struct ElfReaderSymbol;
struct ObjectInfo;
struct Symbol;

// The best match of name at the frame's (or the given) address: the scope walk there, then the
// public names and symbol tables of the file at the address, then every mapped file; the
// standard pseudo types last. Further matches come from the reader's find_next_symbol.
// ERR_SYM_NOT_FOUND when there is none, ERR_INV_CONTEXT for a NULL context, and the errors of
// binding and reading DWARF data.
int elf_reader_find_symbol_by_name(DebugContext *ctx, int frame, uint64_t ip, const char *name,
                                   Symbol **sym);
// The same inside a scope symbol (its children, then the lexical blocks of a function), or,
// without one, in the unit and file at the address.
int elf_reader_find_symbol_in_scope(DebugContext *ctx, int frame, uint64_t ip, Symbol *scope,
                                    const char *name, Symbol **sym);

// Keeps the results of searches by name until the next memory-map event, context change, exit
// or disposal, or ELF file disposal (registers those listeners; once).
void elf_names_ini_cache();

// The definition of a declaration (through the public names of its file, with the same tag,
// profile, linkage name and namespaces), cached in the declaration; the DIE itself otherwise.
// Raises read errors, and ERR_INV_DWARF for chains that loop.
ObjectInfo *elf_find_definition(ObjectInfo *obj);

// The names of row index of the standard pseudo types (1-based) and of the constants (0-based),
// or NULL.
const char *elf_std_type_name(uint32_t index);
const char *elf_constant_name(uint32_t index);
// The value symbols "false" and "true" of a boolean type, in that order (the constant rows typed
// "bool"), with no frame and the given context; in temporary memory. Returns their count.
int elf_boolean_constants(DebugContext *ctx, ElfReaderSymbol *type, Symbol **out);
// The value of constant row index (0 outside the table).
uint64_t elf_constant_value(uint32_t index);
