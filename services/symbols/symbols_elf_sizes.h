// Sizes, array lengths and lower bounds of the ELF/DWARF reader's symbols (reader slots 12, 16
// and 17). Sizes and bounds are constants or expressions of the debug data, evaluated with the
// symbol's var_obj as the containing object. Overflowing products fail with ERR_INV_DWARF
// "Invalid object size"; a negative element count is 0. A bound that refers to another variable
// takes that variable's current value in the symbol's frame; one that needs its containing
// object's address takes it from var_obj.
//
// Dispatch thread only.
#pragma once

#include <cstdint>

struct ObjectInfo;
struct Symbol;

// The size of a DIE from its first dimension on, with var_obj as the containing object: true
// with *bytes (and *bits for bit-sized entries, else 0), false when the debug data tells none.
// Raises read errors other than absence, cycles and overflowing products.
bool elf_get_object_size(ObjectInfo *var_obj, ObjectInfo *obj, unsigned dimension,
                         uint64_t *bytes, uint64_t *bits);

int elf_reader_get_symbol_size(const Symbol *sym, uint64_t *size);
int elf_reader_get_symbol_length(const Symbol *sym, uint64_t *length);
int elf_reader_get_symbol_lower_bound(const Symbol *sym, int64_t *value);
