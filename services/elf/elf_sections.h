// Section contents of cached ELF files (elf.h): loaded on first request and kept until the file is
// disposed. Sections above 1 MiB are mapped read-only from the file, smaller ones read into heap
// memory, and compressed sections (SHF_COMPRESSED with zlib, or ".zdebug") inflated with the
// system's own DEFLATE decoder. Dispatch thread only.
#pragma once

#include <cstdint>

#include "services/elf/elf.h"
#include "services/elf/elf_reloc.h"

// Sections larger than this are mapped instead of read.
#define ELF_MAP_THRESHOLD 0xFFFFFu

// Loads the contents of a section. Returns 0, or -1 with errno. After 0, section->data holds
// section->size bytes (uncompressed), or is NULL when the size is 0 or the section is SHT_NOBITS
// (such a section occupies memory at run time but has no bytes in the file). The bytes belong to
// the file: callers never modify or free them, and a mapped section is read-only. A loaded
// section returns 0 at once.
//
// Also sets section->relocation: the first SHT_REL/SHT_RELA section with a nonzero size whose
// sh_info names this section, so that values read from it can be relocated (elf_reloc.h, which
// also reports a bad entry size of that section).
//
// Errors: the file's stored error; "Invalid file mtime" (0x20001) when a closed descriptor had to
// be reopened and the file changed; "Section ... extends beyond the end of the file" (0x20013);
// "Corrupted compressed section" (also when the zlib trailer's Adler-32 sum differs from the
// inflated bytes) and "Unsupported compression type" (0x20015); read errors
// under "Cannot read symbol file" ("Unexpected end of file", 0x20013, when the file is short).
int elf_load(ElfSection *section);

// elf_relocate, through which readers of section contents relocate the values they take, is
// declared with the relocation engine.

// --- Shared by the modules of the ELF layer only ---

// Decodes section header `index` of file into file->sections[index]. raw holds the header in the
// file's byte order, zero-padded to the standard size (40 bytes for ELF32, 64 for ELF64). Reads
// the compression header of an SHF_COMPRESSED section. Raises on errors.
void elf_decode_section_header(ElfFile *file, uint32_t index, const uint8_t *raw);
// Recognises a ".zdebug" section once names are known: "ZLIB" and an 8-byte big-endian size
// make it compressed. Never raises; a section it cannot read stays as it is.
void elf_decode_zdebug_header(ElfSection *section);
// Unmaps or frees the contents of a section and everything hung on it.
void elf_free_section(ElfSection *section);
