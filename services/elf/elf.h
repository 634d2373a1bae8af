// ELF file cache: every reader of an executable, shared object, relocatable file or separate
// debug-info file goes through it. A file is opened once, its headers are checked, its section
// and program headers read, the name hashes of its symbol tables built (elf_symbols.h), and its
// separate debug-info file and DWZ file found by name. Section contents are loaded on demand
// (elf_sections.h). Records are found by path, alias, or device/inode/mtime identity.
//
// Dispatch thread only; nothing is locked.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include <sys/stat.h>

struct ErrorReport;
struct ElfFile;
struct ElfSection;

// One entry of a section's symbol address index (elf_symbols.h).
struct ElfSymbolAddress {
    ElfSection *table; // the symbol table section the entry comes from
    uint32_t index;    // symbol number in that table
    uint64_t address;  // link-time address
};

// One section header, decoded, with the state of its contents. Zero-filled and owned by its
// file; freed by elf_dispose.
struct ElfSection {
    ElfFile *file;
    uint32_t index;
    uint32_t name_offset; // sh_name
    // Points into the file's section-name table; NULL for section 0 and when the file has no
    // usable table or the offset is outside it. A NULL name matches no name.
    const char *name;
    // The contents once elf_load succeeded: heap memory or a place inside a read-only mapping.
    // NULL before loading, for size 0, and always for SHT_NOBITS sections, which have no bytes.
    void *data;
    uint32_t type;       // sh_type
    uint32_t flags;      // low 32 bits of sh_flags
    uint32_t alignment;  // sh_addralign, or ch_addralign of a compressed section
    uint64_t offset;     // sh_offset
    uint64_t size;       // sh_size, or the uncompressed size of a compressed section
    uint64_t address;    // sh_addr (link-time address)
    uint32_t link;       // sh_link
    uint32_t info;       // sh_info
    uint32_t entry_size; // low 32 bits of sh_entsize
    // Compression: SHF_COMPRESSED, or the older ".zdebug" form ("ZLIB" and a big-endian size).
    uint8_t compressed;
    uint32_t compression_type;  // ELFCOMPRESS_ZLIB (1) when inflatable
    uint64_t compressed_size;   // bytes of zlib stream
    uint64_t compressed_offset; // file offset of the zlib stream
    void *mmap_addr;            // page-aligned mapping that holds data, or NULL
    uint64_t mmap_size;
    // The SHT_REL/SHT_RELA section whose sh_info names this one; found by elf_load, used by the
    // relocation of values read from sections of relocatable files.
    ElfSection *relocation;
    // SHT_SYMTAB/SHT_DYNSYM: size / standard entry size; else 0.
    uint32_t symbol_cnt;
    // Address index of the symbols defined in this section, sorted by address then index.
    ElfSymbolAddress *symbol_addr;
    uint32_t symbol_addr_cnt;
    uint32_t symbol_addr_max;
    // Name hash of a symbol table: buckets and chains of symbol_hash_size entries; 0 ends a chain.
    uint32_t symbol_hash_size;
    uint32_t *symbol_hash;
    uint32_t *symbol_hash_next;
    // Ordering of a relocation section's entries (runs of ascending r_offset), built by the
    // relocation engine on first use and freed with the file.
    uint32_t reloc_run_cnt;
    uint32_t *reloc_runs;
};
static_assert(std::is_trivially_destructible_v<ElfSection>);

struct ElfProgramHeader {
    uint32_t type;
    uint64_t offset;
    uint64_t address;
    uint64_t physical_address;
    uint64_t file_size;
    uint64_t mem_size;
    uint32_t flags; // PF_R 4, PF_W 2, PF_X 1
    uint32_t alignment;
};

struct ElfFile {
    ElfFile *next; // cache list, most recently used first
    // The canonical path when it differs from the requested one, else the requested path.
    char *name;
    uint64_t device;
    uint64_t inode;     // st_ino, or a pseudo inode (elf_ino) where the file system reports 0
    int64_t mtime;      // seconds
    int64_t size;       // bytes, from fstat at open time; every section range is checked against it
    int changed;        // set once the file on disk no longer matches; never cleared
    ErrorReport *error; // why the file is unusable, or NULL
    int lock_cnt;       // files holding this one as their DWZ file; locked files stay
    int fd;             // -1 when closed
    char **aliases;     // other paths of the same file
    uint32_t alias_cnt;
    uint32_t alias_max;
    uint8_t big_endian;
    uint8_t byte_swap; // file byte order differs from the host's
    uint8_t elf64;
    uint16_t type; // e_type: ET_REL 1, ET_EXEC 2, ET_DYN 3
    uint16_t machine;
    uint32_t flags;
    uint8_t os_abi;
    uint64_t entry_address;
    uint32_t section_cnt;
    ElfSection *sections; // section_cnt records, index order; section 0 is the null section
    char *section_names;  // the section-name table, always followed by a zero byte
    uint64_t section_names_size;
    uint32_t pheader_cnt;
    ElfProgramHeader *pheaders;
    uint32_t bss_segment_cnt;  // PT_LOAD segments with file size below memory size; 0 until counted
    void *section_reader_data; // owned by the DWARF section reader (freed by its close listener)
    void *dwarf_cache;         // owned by the DWARF cache (freed by its close listener)
    uint32_t age;
    int listed;
    int debug_info_file; // this file is itself a separate debug-info file
    char *debug_info_file_name;
    char *dwz_file_name;
    ElfFile *dwz_file;          // set, and its lock count raised, by the DWARF cache
    uint32_t gott;              // a global "__GOTT_BASE__" or "__GOTT_INDEX__" symbol was seen
    uint32_t opd_section_index; // ".opd" of a PPC64 file, else 0
};
static_assert(std::is_trivially_destructible_v<ElfFile>);

typedef void (*ElfListener)(ElfFile *file);

// Maps a file name through the agent's path-map rules, keeping only names of files that exist;
// returns the given pointer when no rule applies. The result may be temporary memory.
typedef const char *(*ElfPathMap)(const char *path);

// The cached or newly opened file of a path, after every open listener has seen it. NULL with
// errno when the file could not be opened or failed its checks: then errno holds the stored
// error (the same one on every later call for that path, answered from the cache). A returned
// record stays valid until the cache disposes it (elf_invalidate); callers do not release it.
ElfFile *elf_open(const char *path);

// The file that holds file's DWARF data: its separate debug-info file when one was found and
// opens as such (one further level of debug-info file is followed), else file itself. When the
// debug-info file fails to open, errno is set from its error and file is returned. NULL for NULL.
ElfFile *get_dwarf_file(ElfFile *file);

// Checks every cached file against the disk and disposes those that changed and are not locked.
void elf_invalidate();

// Open listeners run each time a caller obtains a record (elf_open, get_dwarf_file) and when a
// closed descriptor is reopened; close listeners run when a record is disposed. No removal.
void elf_add_open_listener(ElfListener listener);
void elf_add_close_listener(ElfListener listener);

// The path-map rules used for candidate debug-info and DWZ file names (the build-ID path, the
// system debug directory, the "%s.debug" fallback). NULL, the default, maps nothing.
void elf_set_path_map(ElfPathMap map);

void ini_elf();

// Reads an integer in the file's byte order; p needs no alignment.
template <typename T> inline T elf_read_int(const ElfFile *file, const void *p) {
    static_assert(std::is_integral_v<T>);
    T v;
    memcpy(&v, p, sizeof v);
    if (file->byte_swap) {
        if constexpr (sizeof(T) == 2)
            v = static_cast<T>(__builtin_bswap16(static_cast<uint16_t>(v)));
        if constexpr (sizeof(T) == 4)
            v = static_cast<T>(__builtin_bswap32(static_cast<uint32_t>(v)));
        if constexpr (sizeof(T) == 8)
            v = static_cast<T>(__builtin_bswap64(static_cast<uint64_t>(v)));
    }
    return v;
}

// A field of a header record read from the file, in the file's byte order.
template <typename T> inline T elf_field(const ElfFile *file, const T &v) {
    return elf_read_int<T>(file, &v);
}

// --- Shared by the modules of the ELF layer only ---

// Finds or creates the record of a path; never NULL. A file that failed to open is cached too,
// with its error set.
ElfFile *create_elf_cache(const char *path);
// A pseudo inode number for a path on a file system that reports inode 0; the same for every name
// of one file. 0 when the path cannot be resolved.
uint64_t elf_ino(const char *path);
// Unlinked already; calls the close listeners and frees the record and everything it owns.
void elf_dispose(ElfFile *file);
void elf_call_open_listeners(ElfFile *file);
// The cached, unchanged file of a device and inode, moved to the head of the cache with age 0;
// NULL when there is none.
ElfFile *elf_find_cached_inode(uint64_t dev, uint64_t ino);
// The head of the cache list (most recently used first).
ElfFile *elf_cached_files();
void elf_move_to_head(ElfFile *file);
// The cached, unchanged file of a name or alias, or NULL.
ElfFile *elf_find_cached_name(const char *path);
// Whether the file on disk no longer matches the record (stat fails, size, mtime or a nonzero
// inode differ).
bool elf_file_changed_on_disk(const ElfFile *file);
// Unlinks the record from the cache and disposes it.
void elf_unlink_and_dispose(ElfFile *file);
// Frees the pseudo-inode table (its counter goes on).
void elf_free_pseudo_inodes();
// Opens a file for reading without ever blocking: O_NONBLOCK, and only regular files are taken
// (a FIFO or device node named by a memory map or a debug link would hang the reader). Returns
// the descriptor with its fstat data in *st, or -1 with errno (0x20013 with a message for a file
// that is not regular).
int elf_open_file(const char *path, struct stat *st);
// Reads size bytes at offset from the file's descriptor; raises "Unexpected end of file"
// (0x20013) when the file ends first, the system error on a read failure.
void elf_read_at(ElfFile *file, uint64_t offset, void *buf, uint64_t size);
// Whether [offset, offset + size) lies inside the file as it was when opened; never wraps round.
inline bool elf_in_file(const ElfFile *file, uint64_t offset, uint64_t size) {
    uint64_t end;
    return !__builtin_add_overflow(offset, size, &end) && end <= static_cast<uint64_t>(file->size);
}
