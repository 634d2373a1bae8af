// Location information of the ELF/DWARF reader's symbols (reader slot 24): where a symbol's
// value lives, or what it is, as a list of location commands that the location-expression
// evaluator runs, with the code range where the answer holds, the byte order, the number of
// arguments the caller pushes (1: the owner's address for members; 2: object address and
// pointer-to-member value) and, for variants, the discriminant ranges.
//
// Commands emitted: 1 number, 5 add, 19 push an argument, 20 run a location program
// (evaluate_vm_expression on the transformed DWARF expression), 24 piece, 25 pieces to value,
// 27 store into an argument.
//
// Everything is temporary memory. Dispatch thread only.
#pragma once

#include <cstdint>

struct DiscriminantRange;
struct ElfReaderSymbol;
struct LocationExpressionCommand;
struct LocationInfo;
struct ObjectInfo;
struct PropertyValue;
struct Symbol;

// Slot 24. *info is created (zeroed: valid everywhere, little-endian, no arguments) even when
// the call fails, and keeps what was appended before the failure. 0, or -1 with errno.
int elf_reader_get_location_info(const Symbol *sym, LocationInfo **info);

// Appends a zeroed command with code; the array grows 4 entries at a time.
LocationExpressionCommand *add_location_command(LocationInfo *info, uint32_t code);

// The commands of one DWARF location-valued attribute (read with the reader's bound context and
// frame), narrowing the code range to where the selected expression holds. Raises.
void add_dwarf_location_command(LocationInfo *info, PropertyValue *value);

// The commands that turn the owner's address (argument 0) into a member's location, for a
// member or inheritance entry. Raises.
void add_member_location_command(LocationInfo *info, ObjectInfo *member);

// The commands from an object of class cls to member, through base classes where the member is
// inherited: each base step ends with command 27 into argument 0. false when no path of at most
// 64 inheritance steps leads there (the commands of failed paths are dropped). Raises.
bool add_member_location(LocationInfo *info, ObjectInfo *cls, ObjectInfo *member);

// The discriminant ranges of a variant entry (none when it has neither DW_AT_discr_value nor
// DW_AT_discr_list). Raises "Cannot read discriminant value", "Cannot read discriminant list"
// with the code underneath when an attribute cannot be read; for a bad list entry
// ERR_UNSUPPORTED "Unsupported discriminant type", and ERR_INV_DWARF "Invalid discriminant
// list" for a value cut off by the end of the block.
void read_discriminant_values(ObjectInfo *variant, DiscriminantRange **ranges, unsigned *count);

// The ELF-only symbol that goes with a DIE: the last symbol of its linkage name in the symbol
// tables of the program file of the DIE's unit (globals only for an external DIE). The reader's
// result list is left as it was; errors give no result.
bool elf_map_to_sym_table(ObjectInfo *obj, ElfReaderSymbol **sym);
