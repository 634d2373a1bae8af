// ELF symbol tables of cached files (elf.h): one name hash per symbol table section (built when
// the file is opened), one address index per section (built on its first address lookup), the
// decoding of symbol entries with the per-processor fixups, and the PLT and GOT helpers.
// Dispatch thread only.
#pragma once

#include <cstdint>
#include <type_traits>

#include "services/elf/elf.h"

// One decoded symbol; caller-owned, zeroed by every function that fills it. name points into the
// file's string table (or is a section's name) and stays valid while the file is cached.
struct ElfSymbolInfo {
    ElfSection *sym_section; // the SHT_SYMTAB or SHT_DYNSYM section
    uint32_t sym_index;      // entry number in it
    uint32_t index_position; // position in the address index, set by the address lookups
    ElfSection *section;     // defining section when 1 <= st_shndx < section count, else NULL
    uint32_t section_index;  // st_shndx as stored (SHN_ABS 0xFFF1, SHN_COMMON 0xFFF2, ...)
    const char *name;        // NULL when the symbol has none
    uint8_t bind;            // st_info >> 4
    uint8_t type;            // st_info & 0xF, after the fixups
    uint8_t thumb;           // ARM: the value had bit 0 set, or the type was a Thumb type
    uint64_t value;          // st_value, after the fixups
    uint64_t size;
    uint64_t other;
};
static_assert(std::is_trivially_destructible_v<ElfSymbolInfo>);

// The hash of the name hashes: the System V ELF hash, except that hashing stops at "@@" (a name
// with a default version suffix hashes like the bare name) and that a blank directly before '(',
// '[' or '{' is skipped.
uint32_t calc_symbol_name_hash(const char *name);
// 0 when x and y are the same symbol name under the rules of the hash ("f@@V1" equals "f",
// "operator []" equals "operator[]"); else negative or positive as strcmp, comparing signed chars.
int cmp_symbol_names(const char *x, const char *y);

// Builds the name hash of a symbol table section: section->symbol_hash[hash % size] is the first
// symbol of a chain continued by symbol_hash_next; symbols are pushed at the head, so a chain
// lists them from the highest index down. Entered are symbols with a name, a nonzero section
// index and a type other than STT_FILE. Returns 0, or -1 with errno; a broken SHT_DYNSYM of a
// file that is not a shared object is logged and left without a hash (returns 0).
int create_symbol_names_hash(ElfSection *table);

// Decodes entry index of a symbol table section into info. Raises 0x20013 "Invalid ELF symbol
// index", "Invalid symbol section", "Invalid ELF string pool index", or a load error. A name that
// starts inside the string table but does not end inside it is taken as no name.
void unpack_elf_symbol_info(ElfSection *table, uint32_t index, ElfSymbolInfo *info);

// Fills info with the symbol of section that covers a link-time address: the last symbol at or
// below it, up to the next symbol's address or the section's end. Leaves info zeroed when none.
// Builds the section's address index on first use; raises on load and decoding errors.
void elf_find_symbol_by_address(ElfSection *section, uint64_t address, ElfSymbolInfo *info);
// Replace info (from an address lookup) with the previous or next symbol of the same address
// index, or zero it when there is none. Raise on decoding errors.
void elf_prev_symbol_by_address(ElfSymbolInfo *info);
void elf_next_symbol_by_address(ElfSymbolInfo *info);

// The link-time address of the GOT slot that a dynamic relocation (SHT_RELA linked to SHT_DYNSYM)
// for the named symbol patches, or 0 when there is none. Returns 0, or -1 with errno. Relocation
// sections whose entry size is below the standard size (0 included) are skipped.
int elf_find_got_entry(ElfFile *file, const char *name, uint64_t *address);
// The dynamic symbol and addend of PLT relocation n (".rel.plt"/".rela.plt") of plt's file; a
// zeroed info and addend 0 when there is no such entry. Returns 0, or -1 with errno.
int elf_find_plt_dynsym(ElfSection *plt, uint32_t n, ElfSymbolInfo *info, int64_t *addend);
// The sizes of the first PLT entry and of each further one for the file's machine. Returns 0, or
// -1 with errno 0x20001 "Unknown PLT entry size".
int elf_get_plt_entry_size(ElfFile *file, uint32_t *first_size, uint32_t *entry_size);
