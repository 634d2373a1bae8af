// The ELF symbol-table side of the ELF/DWARF symbol reader: run-time addresses of ELF symbols,
// symbols by name across a file's hashed tables, the program file behind a separate debug-info
// file, linkage names, and the two DIE tests that need the tables (has-location of an external
// declaration, labels that are assembly functions).
//
// Dispatch thread only.
#pragma once

#include <cstdint>

struct DebugContext;
struct ElfFile;
struct ElfReaderSymbol;
struct ElfSymbolInfo;
struct ObjectInfo;

// Whether the record denotes an address: objects and functions; untyped symbols that are
// absolute or lie inside their allocated section.
int elf_symbol_has_address(const ElfSymbolInfo *info);
// The run-time address of an ELF symbol in ctx; 0, or -1 with ERR_OTHER "Cannot get address of
// ELF symbol: " and "indirect symbol", "wrong symbol type", "the symbol is undefined", "the
// symbol is a common block", or the error of the address mapping.
int elf_symbol_address(DebugContext *ctx, const ElfSymbolInfo *info, uint64_t *address);

// Calls fn for every symbol of every hashed table of file whose name compares equal to name;
// fn returns true to stop. Unreadable entries are skipped. Returns whether fn stopped.
template <typename Fn> bool elf_for_each_symbol_named(ElfFile *file, const char *name, Fn &&fn);
bool elf_for_each_symbol_named_impl(ElfFile *file, const char *name,
                                    bool (*fn)(const ElfSymbolInfo *info, void *arg), void *arg);
template <typename Fn> bool elf_for_each_symbol_named(ElfFile *file, const char *name, Fn &&fn) {
    return elf_for_each_symbol_named_impl(
        file, name,
        [](const ElfSymbolInfo *info, void *arg) { return (*static_cast<Fn *>(arg))(info); }, &fn);
}

// The file whose symbol tables go with the DWARF data of file: file itself unless it is a
// separate debug-info file; then the file mapped in ctx whose debug-info file it is (which
// finds build-ID debug files and debug links not named after the program), else the path
// without its ".debug" ending. NULL when none opens.
ElfFile *elf_program_file(DebugContext *ctx, ElfFile *file);

// The DIE's linkage name: DW_AT_MIPS_linkage_name, DW_AT_linkage_name, else its name (or NULL).
// Read errors are ignored.
const char *elf_linkage_name(ObjectInfo *obj);

// Has-location test of an external DIE without a location of its own: a defined global ELF
// symbol of its linkage name in the program file (a thread-local one only when ctx has state).
int elf_external_has_location(DebugContext *ctx, ObjectInfo *obj);

// A label (DW_TAG_label) with a low PC whose linkage name an STT_FUNC symbol at the same
// run-time address names: then *address and *size are that function's. Errors count as no.
int elf_is_assembly_function(DebugContext *ctx, ObjectInfo *label, uint64_t *address,
                             uint64_t *size);

// An external DIE with a low PC is weak when a global or weak ELF object or function of its
// linkage name has a run-time address other than the DIE's: the code the tables name is not
// this DIE's (another definition won). Errors count as not weak.
int elf_symbol_is_weak(DebugContext *ctx, ObjectInfo *obj);
