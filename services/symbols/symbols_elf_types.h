// Types and type classes of the ELF/DWARF reader's symbols (reader slots 8 and 9) and the two
// type functions the whole reader uses. Type chains longer than 256 entries (cycles in the debug
// data) fail with ERR_INV_DWARF "Type chain is too long".
//
// Dispatch thread only.
#pragma once

#include <cstdint>

struct ObjectInfo;
struct Symbol;
struct SymbolProperties;

// The type behind a DIE's typedefs and qualifiers (a data entry's or function's own type first);
// NULL when it has none. Raises on cycles and read errors.
ObjectInfo *get_original_type(ObjectInfo *obj);
// The TypeClass of a DIE by the type-class table, following DW_AT_type where the table says so;
// *type_class is left alone for a NULL DIE and a tag outside the table. Raises on cycles.
void get_object_type_class(ObjectInfo *obj, int *type_class);

int elf_reader_get_symbol_type(const Symbol *sym, Symbol **type);
int elf_reader_get_symbol_type_class(const Symbol *sym, int *type_class);
// The pointed-to, element or return type; the next dimension of a multi-dimensional array.
int elf_reader_get_symbol_base_type(const Symbol *sym, Symbol **base_type);
// Members, enumerators, subranges or parameters (temporary array); a function type's children
// are its parameters' types.
int elf_reader_get_symbol_children(const Symbol *sym, Symbol ***children, int *count);
// The index type of an array dimension (its subrange or enumeration entry; a word-sized
// cardinal for pseudo arrays and strings).
int elf_reader_get_symbol_index_type(const Symbol *sym, Symbol **index_type);
// The enclosing entry (the class of a method defined outside it, the unit of a DWARF 1 pseudo
// type); NULL for a unit.
int elf_reader_get_symbol_container(const Symbol *sym, Symbol **container);
// Scales of base types, the bit stride of arrays, and a linkage name that differs from the name.
int elf_reader_get_symbol_props(const Symbol *sym, SymbolProperties *props);
// SymbolFlags from the entry's attributes and tag, with its byte order.
int elf_reader_get_symbol_flags(const Symbol *sym, uint32_t *flags);
