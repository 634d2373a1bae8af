// Relocation of values read from sections of relocatable ELF files (object files, kernel
// modules). In such a file the addresses and section offsets that debug sections hold are
// incomplete until the entries of the section's relocation section (ElfSection::relocation, set
// by elf_load) are applied. Readers of those values (the DWARF section reader, the PPC64 .opd
// descriptors of the symbol address index, the symbol reader) read a value into a small buffer
// and pass it here with its offset in the section.
//
// Supported machines: i386, x86-64, ARM, AArch64, PowerPC, PPC64, MicroBlaze, SPARC and RISC-V,
// each with the relocation types that debug data uses. Files of other types (executables,
// shared objects) are never changed, but the section a relocation's symbol belongs to is still
// reported.
//
// Dispatch thread only. Errors are raised as exceptions (framework/trap.h); the buffer may then
// have been partly updated by the entries before the failing one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "services/elf/elf.h"

struct DebugContext;

// Applies every relocation of section's relocation section that targets offset to the size bytes
// of buf, which hold the value read from the section at offset in host byte order. Entries at
// the same offset are applied in table order, each on the buffer as the one before left it. A
// section without a relocation section (or not loaded yet) leaves buf unchanged.
//
// *dst_section (when dst_section is not NULL) receives the section that the last applied
// relocation's symbol is defined in, or NULL (no relocation, a symbol without a defining
// section, or type 0). *run_time (when not NULL) is set to 1 when the value needed a run-time
// symbol address, else 0; ctx (may be NULL) is the context whose memory map would give such an
// address. Only a common symbol could need one, and its address is never known: it fails.
//
// Raises 0x20013 ("Format is not supported") with "Invalid sh_entsize", "Invalid relocation
// section link", "Invalid relocation record", "Common relocation record unsupported",
// "Unsupported ELF machine code", "Unsupported relocation type %u" or "Relocation section is too
// large"; the error of a failed
// section load or symbol decoding; 0x20001 for a common symbol with a context.
void drl_relocate_in_context(DebugContext *ctx, ElfSection *section, uint64_t offset, void *buf,
                             size_t size, ElfSection **dst_section, int *run_time);

// drl_relocate_in_context without a context and without the run-time flag.
void drl_relocate(ElfSection *section, uint64_t offset, void *buf, size_t size,
                  ElfSection **dst_section);

// Relocates a value of `size` bytes (1 to 8) that a reader took from `offset` of `section`:
// *value holds it zero-extended, in host byte order, and receives the relocated value, cut to
// `size` bytes. *target (when not NULL) names the section the relocated value points into, NULL
// when none. The one entry of the DWARF readers; raises as drl_relocate, and "Invalid relocation
// record" for a size above 8.
void elf_relocate(ElfSection *section, uint64_t offset, uint32_t size, uint64_t *value,
                  ElfSection **target);
