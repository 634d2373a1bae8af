// ELF file cache: lookup by name and identity, header checks, section and program headers,
// debug-info and DWZ file search, invalidation and disposal.
#include "services/elf/elf.h"
#include "services/elf/elf_aging.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/elf/elf_sections.h"
#include "services/elf/elf_symbols.h"

namespace {

// Stands in for an inode number where the file system reports 0. Each entry ties one path spelling
// to a number, and number 0 records a path that could not be resolved.
struct PseudoInode {
    PseudoInode *next;
    char *path;
    uint64_t number;
};

// A growing array of callbacks, called in the order they were added. Nothing removes an entry.
struct ListenerList {
    ElfListener *items;
    unsigned cnt;
    unsigned max;
};

// Singly linked, with the most recently used record first. Records marked changed can stay in it
// while they are locked, so lookups have to skip them.
ElfFile *files;
PseudoInode *inodes;
// The next pseudo inode number to hand out. elf_ino moves it from 0 to 1 on first use, because 0
// means that there is no inode number.
uint64_t elf_ino_cnt;
ListenerList open_listeners;
ListenerList close_listeners;
ElfPathMap path_map;

constexpr const char *SYSTEM_DEBUG_DIR = "/usr/lib/debug";
// Longest build ID accepted; common ones are 16 (MD5, UUID) or 20 (SHA-1) bytes.
constexpr uint32_t MAX_BUILD_ID = 64;

void add_listener(ListenerList *list, ElfListener listener) {
    if (list->cnt == list->max) {
        list->max = list->max == 0 ? 16 : list->max * 2;
        list->items =
            static_cast<ElfListener *>(loc_realloc(list->items, sizeof(ElfListener) * list->max));
    }
    list->items[list->cnt++] = listener;
}

// Without a map the result is the argument itself, so it lives no longer than the caller's string.
// Callers copy it into a std::string in the same statement.
const char *map_path(const char *path) {
    return path_map != nullptr ? path_map(path) : path;
}

// NULL when path names an existing regular file, else why not. A candidate debug file that is a
// FIFO or a device counts as missing, so the search goes on instead of settling on it.
const char *regular_file_missing(const std::string &path) {
    struct stat st;
    // stat follows symbolic links, so a link to a regular file is accepted. The strerror text may
    // be overwritten by a later call, so callers log it before testing another path.
    if (stat(path.c_str(), &st) < 0)
        return strerror(errno);
    if (!S_ISREG(st.st_mode))
        return "Not a regular file";
    return nullptr;
}

// Does not look for duplicates. create_elf_cache calls it for a new record, or after has_name has
// failed for every unchanged record.
void add_alias(ElfFile *file, const char *path) {
    if (file->alias_cnt == file->alias_max) {
        file->alias_max += 8;
        file->aliases =
            static_cast<char **>(loc_realloc(file->aliases, sizeof(char *) * file->alias_max));
    }
    file->aliases[file->alias_cnt++] = loc_strdup(path);
}

bool has_name(const ElfFile *file, const char *path) {
    if (strcmp(file->name, path) == 0)
        return true;
    for (uint32_t i = 0; i < file->alias_cnt; i++) {
        if (strcmp(file->aliases[i], path) == 0)
            return true;
    }
    return false;
}

// prev must be the record just before file in the list, or NULL when file is already the head, in
// which case nothing has to move.
void move_to_head(ElfFile *prev, ElfFile *file) {
    if (prev == nullptr)
        return;
    prev->next = file->next;
    file->next = files;
    files = file;
}

// The directory part of a file name, up to and including its last '/' or '\\'.
size_t dir_length(const char *name) {
    // "/usr/lib/a.so" gives 9, the length of "/usr/lib/". A name without a separator gives 0, so
    // the directory part is empty and the whole name is the base.
    size_t len = 0;
    for (size_t i = 0; name[i] != 0; i++) {
        if (name[i] == '/' || name[i] == '\\')
            len = i + 1;
    }
    return len;
}

// A zero-terminated string at the start of a loaded section, or NULL when the section holds no
// terminator (or only an empty string).
const char *section_string(ElfSection *sec) {
    if (elf_load(sec) < 0)
        exception(errno);
    const char *text = static_cast<const char *>(sec->data);
    // memchr is bounded by the section size, so text without a terminator is rejected before
    // anything treats it as a C string.
    if (text == nullptr || text[0] == 0 || memchr(text, 0, sec->size) == nullptr)
        return nullptr;
    return text;
}

bool section_named(const ElfSection *sec, const char *name) {
    return sec->name != nullptr && strcmp(sec->name, name) == 0;
}

void log_missing_debug_file(const std::string &path, const char *why) {
    print_trace(LOG_ALWAYS, "Cannot open debug info file '%s': %s", path.c_str(), why);
}

// The build-ID candidate of a SHT_NOTE section, or "" when it holds no usable build-ID note.
std::string build_id_candidate(ElfFile *file, ElfSection *sec) {
    if (elf_load(sec) < 0)
        exception(errno);
    const uint8_t *data = static_cast<const uint8_t *>(sec->data);
    uint64_t size = data != nullptr ? sec->size : 0;
    uint64_t pos = 0;
    // A note is three 4-byte words (name size, descriptor size, type), then the name and the
    // descriptor, each padded to 4 bytes. With name size 4 and descriptor size 20 the name is at
    // 12, the descriptor at 16 and the next note at 36.
    while (pos + 12 <= size) {
        uint32_t name_size = elf_read_int<uint32_t>(file, data + pos);
        uint32_t desc_size = elf_read_int<uint32_t>(file, data + pos + 4);
        uint32_t note_type = elf_read_int<uint32_t>(file, data + pos + 8);
        uint64_t name_pos = pos + 12;
        uint64_t desc_pos = (name_pos + name_size + 3) & ~uint64_t{3};
        // The positions are 64-bit, so 32-bit sizes from the file cannot wrap them. The name lies
        // before desc_pos, so this one check also covers the memcmp below.
        if (desc_pos + desc_size > size)
            break;
        // Comparing 4 bytes includes the terminating zero, so a longer name that merely starts
        // with GNU does not match.
        if (note_type == NT_GNU_BUILD_ID && name_size >= 4 &&
            memcmp(data + name_pos, "GNU", 4) == 0) {
            // At least 2 bytes are needed: the first names the directory and the others the file.
            // An ID of ab cd ef gives /usr/lib/debug/.build-id/ab/cdef.debug.
            if (desc_size < 2 || desc_size > MAX_BUILD_ID)
                return "";
            std::string hex;
            for (uint32_t i = 0; i < desc_size; i++) {
                char byte[3];
                snprintf(byte, sizeof byte, "%02x", data[desc_pos + i]);
                hex += byte;
            }
            print_trace(LOG_ELF, "Found GNU build ID %s", hex.c_str());
            return std::string(SYSTEM_DEBUG_DIR) + "/.build-id/" + hex.substr(0, 2) + "/" +
                   hex.substr(2) + ".debug";
        }
        pos = (desc_pos + desc_size + 3) & ~uint64_t{3};
    }
    return "";
}

// Decides from the sections in table order, and falls back to the file name if none settles it.
// Code or data that has a size but no bytes in the file marks a separate debug file, while a debug
// link marks a file whose debug data is elsewhere.
bool is_debug_info_file(const ElfFile *file) {
    for (uint32_t i = 1; i < file->section_cnt; i++) {
        const ElfSection *sec = file->sections + i;
        if (sec->size == 0 || sec->name == nullptr)
            continue;
        if (sec->type == SHT_NOBITS &&
            (section_named(sec, ".text") || section_named(sec, ".data"))) {
            return true;
        }
        if (section_named(sec, ".gnu_debuglink"))
            return false;
    }
    // The minimum of 7 requires at least one character in front of the suffix, so a file called
    // just ".debug" does not count.
    size_t len = strlen(file->name);
    return len >= 7 && strcmp(file->name + len - 6, ".debug") == 0;
}

// Where the file's DWARF data lives: a build-ID file, a debug link, or "<name>.debug". Section
// load failures raise and become the file's error.
void find_debug_info_file(ElfFile *file) {
    // A debug file must not search for another one, or it could follow its own name or build ID.
    if (is_debug_info_file(file)) {
        file->debug_info_file = 1;
        return;
    }
    const size_t dir_len = dir_length(file->name);
    const std::string dir(file->name, dir_len);
    const char *base = file->name + dir_len;
    std::string found;
    // Section order decides between a build-ID note and a debug link: the first one that leads to
    // a regular file ends the loop. One that leads nowhere is passed over and the next section is
    // tried.
    for (uint32_t i = 1; i < file->section_cnt && found.empty(); i++) {
        ElfSection *sec = file->sections + i;
        if (sec->size == 0)
            continue;
        if (sec->type == SHT_NOTE && (sec->flags & SHF_ALLOC) != 0) {
            std::string path = build_id_candidate(file, sec);
            if (path.empty())
                continue;
            path = map_path(path.c_str());
            if (const char *why = regular_file_missing(path)) {
                log_missing_debug_file(path, why);
            } else {
                found = path;
            }
        } else if (section_named(sec, ".gnu_debuglink")) {
            const char *link = section_string(sec);
            if (link == nullptr)
                continue;
            // For /usr/bin/ls with the link ls.debug the candidates are /usr/bin/ls.debug,
            // /usr/bin/.debug/ls.debug and /usr/lib/debug/usr/bin/ls.debug. The base name
            // comparison keeps a file whose link carries its own name from being found as its own
            // debug file.
            if (strcmp(base, link) != 0 && regular_file_missing(dir + link) == nullptr) {
                found = dir + link;
            } else if (regular_file_missing(dir + ".debug/" + link) == nullptr) {
                found = dir + ".debug/" + link;
            } else {
                // The joined string is a temporary that map_path may return unchanged. It lives
                // until the end of this statement, by which time path holds a copy.
                std::string path = map_path((SYSTEM_DEBUG_DIR + dir + link).c_str());
                if (const char *why = regular_file_missing(path)) {
                    log_missing_debug_file(path, why);
                } else {
                    found = path;
                }
            }
        }
    }
    // Last resort when no section led to a file. A miss is not logged, since nothing in the file
    // promised that this name exists.
    if (found.empty()) {
        std::string path = map_path((std::string(file->name) + ".debug").c_str());
        if (regular_file_missing(path) == nullptr)
            found = path;
    }
    if (found.empty())
        return;
    file->debug_info_file_name = loc_strdup(found.c_str());
    print_trace(LOG_ELF, "Debug info file found %s", file->debug_info_file_name);
}

// The DWZ file named by ".gnu_debugaltlink"; opened later by the DWARF cache.
void find_dwz_file(ElfFile *file) {
    const size_t dir_len = dir_length(file->name);
    const std::string dir(file->name, dir_len);
    const char *base = file->name + dir_len;
    for (uint32_t i = 1; i < file->section_cnt; i++) {
        ElfSection *sec = file->sections + i;
        if (sec->size == 0 || !section_named(sec, ".gnu_debugaltlink"))
            continue;
        const char *link = section_string(sec);
        if (link == nullptr)
            continue;
        const char *link_base = link + dir_length(link);
        std::vector<std::string> candidates;
        // For a file in /usr/lib/debug/ with the link ../dwz/x, the candidates are
        // /usr/lib/debug/../dwz/x, /usr/lib/debug/x and the mapped link itself. The first two are
        // left out when the link equals the file's own base name, which would find the file
        // itself.
        if (strcmp(base, link) != 0) {
            candidates.push_back(dir + link);
            candidates.push_back(dir + link_base);
        }
        // Always added, so the list is not empty and candidates.back() below is valid. The reason
        // logged there belongs to this last candidate.
        candidates.emplace_back(map_path(link));
        const char *why = nullptr;
        for (const std::string &path : candidates) {
            why = regular_file_missing(path);
            if (why == nullptr) {
                file->dwz_file_name = loc_strdup(path.c_str());
                return;
            }
        }
        print_trace(LOG_ALWAYS, "Cannot open DWZ file '%s': %s", candidates.back().c_str(), why);
    }
}

[[noreturn]] void format_error(const char *msg) {
    str_exception(ERR_INV_FORMAT, msg);
}

// Raises unless [offset, offset + size) lies inside the file.
void check_file_range(const ElfFile *file, uint64_t offset, uint64_t size, const char *msg) {
    // Relies on file->size, which read_elf_file sets before any table is read.
    if (!elf_in_file(file, offset, size))
        format_error(msg);
}

void read_section_headers(ElfFile *file, uint64_t shoff, uint32_t shnum, uint32_t shentsize) {
    // Leaves the section array NULL and the count 0, which the loops over sections and elf_dispose
    // handle.
    if (shnum == 0)
        return;
    if (shentsize == 0)
        format_error("Invalid section header entry size");
    check_file_range(file, shoff, uint64_t{shnum} * shentsize,
                     "Section header table extends beyond the end of the file");
    const uint32_t std_size = file->elf64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    // Entries may be larger or smaller than the standard header. Extra bytes are ignored, and
    // missing ones stay zero because header is cleared for each entry.
    const uint32_t copy_size = shentsize < std_size ? shentsize : std_size;
    // Array and count are set before the headers are read, so if a read fails elf_dispose can
    // still walk and free a zeroed array.
    file->sections = static_cast<ElfSection *>(loc_alloc_zero(sizeof(ElfSection) * shnum));
    file->section_cnt = shnum;
    // Read 64 headers at a time.
    std::vector<uint8_t> buf(static_cast<size_t>(shentsize) * 64);
    uint8_t header[sizeof(Elf64_Shdr)];
    for (uint32_t i = 0; i < shnum; i++) {
        uint32_t k = i % 64;
        if (k == 0) {
            // The last batch may be shorter: 70 headers are read as 64 and then 6.
            uint32_t n = shnum - i < 64 ? shnum - i : 64;
            elf_read_at(file, shoff + static_cast<uint64_t>(i) * shentsize, buf.data(),
                        static_cast<uint64_t>(n) * shentsize);
        }
        memset(header, 0, sizeof header);
        memcpy(header, buf.data() + static_cast<size_t>(k) * shentsize, copy_size);
        elf_decode_section_header(file, i, header);
    }
}

// raw must hold a whole Phdr. It is copied into a local, because file bytes need not be aligned
// for the structure.
template <typename Phdr>
void decode_program_header(const ElfFile *file, const uint8_t *raw, ElfProgramHeader *p) {
    Phdr h;
    memcpy(&h, raw, sizeof h);
    p->type = elf_field(file, h.p_type);
    p->flags = elf_field(file, h.p_flags);
    p->offset = elf_field(file, h.p_offset);
    p->address = elf_field(file, h.p_vaddr);
    p->physical_address = elf_field(file, h.p_paddr);
    p->file_size = elf_field(file, h.p_filesz);
    p->mem_size = elf_field(file, h.p_memsz);
    p->alignment = static_cast<uint32_t>(elf_field(file, h.p_align));
}

void read_program_headers(ElfFile *file, uint64_t phoff, uint32_t phnum, uint32_t phentsize) {
    if (phnum == 0)
        return;
    const uint32_t std_size = file->elf64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    // Entries longer than the standard size are refused, unlike section headers. This check also
    // bounds the copy into raw below.
    if (phentsize == 0 || phentsize > std_size)
        format_error("Invalid program header entry size");
    check_file_range(file, phoff, uint64_t{phnum} * phentsize,
                     "Program header table extends beyond the end of the file");
    std::vector<uint8_t> buf(static_cast<size_t>(phnum) * phentsize);
    elf_read_at(file, phoff, buf.data(), buf.size());
    file->pheaders =
        static_cast<ElfProgramHeader *>(loc_alloc_zero(sizeof(ElfProgramHeader) * phnum));
    file->pheader_cnt = phnum;
    for (uint32_t i = 0; i < phnum; i++) {
        // Zeroed for each entry, so the fields missing from a short one decode as 0.
        uint8_t raw[sizeof(Elf64_Phdr)] = {};
        memcpy(raw, buf.data() + static_cast<size_t>(i) * phentsize, phentsize);
        if (file->elf64) {
            decode_program_header<Elf64_Phdr>(file, raw, file->pheaders + i);
        } else {
            decode_program_header<Elf32_Phdr>(file, raw, file->pheaders + i);
        }
    }
}

// The section-name table, copied with a terminating zero byte so that no name runs past it.
void read_section_names(ElfFile *file, uint32_t shstrndx) {
    // Leaves all the names NULL, which is why name comparisons go through section_named or test
    // for NULL first.
    if (shstrndx == 0 || shstrndx >= file->section_cnt)
        return;
    ElfSection *str = file->sections + shstrndx;
    const char *msg = "Invalid ELF string pool offset or size";
    // The names are read straight from the file, so a table without bytes there or with compressed
    // contents cannot be used.
    if (str->offset == 0 || str->size == 0 || str->type == SHT_NOBITS || str->compressed) {
        format_error(msg);
    }
    check_file_range(file, str->offset, str->size, msg);
    file->section_names = static_cast<char *>(loc_alloc(str->size + 1));
    file->section_names_size = str->size;
    elf_read_at(file, str->offset, file->section_names, str->size);
    file->section_names[str->size] = 0;
    for (uint32_t i = 1; i < file->section_cnt; i++) {
        ElfSection *sec = file->sections + i;
        // An offset outside the table leaves the name NULL instead of failing the file. The names
        // point into section_names and stay valid until elf_dispose frees it.
        if (sec->name_offset < str->size)
            sec->name = file->section_names + sec->name_offset;
    }
}

void check_ppc64_opd(const ElfFile *file) {
    if (file->machine != EM_PPC64)
        return;
    unsigned abi = file->flags & 3;
    if (abi < 2 && file->opd_section_index == 0) {
        format_error("PPC64 ELFv1 file must contain an OPD section");
    }
    if (abi == 2 && file->opd_section_index != 0) {
        format_error("PPC64 ELFv2 file should not contain an OPD section");
    }
}

// Where the file header puts the section and program header tables.
struct FileTables {
    uint32_t version;
    uint64_t shoff;
    uint64_t phoff;
    uint32_t shnum;
    uint32_t shentsize;
    uint32_t phnum;
    uint32_t phentsize;
    uint32_t shstrndx;
};

// The ELF class picks Ehdr, so it must be known before the call. Type, machine, flags and entry
// address go into the record, while the table locations are returned because they matter during
// reading alone.
template <typename Ehdr> FileTables decode_file_header(ElfFile *file, const uint8_t *raw) {
    Ehdr h;
    memcpy(&h, raw, sizeof h);
    file->type = elf_field(file, h.e_type);
    file->machine = elf_field(file, h.e_machine);
    file->flags = elf_field(file, h.e_flags);
    file->entry_address = elf_field(file, h.e_entry);
    // The initialisers are matched to the members of FileTables by position, so the two orders
    // must change together.
    return FileTables{elf_field(file, h.e_version),   elf_field(file, h.e_shoff),
                      elf_field(file, h.e_phoff),     elf_field(file, h.e_shnum),
                      elf_field(file, h.e_shentsize), elf_field(file, h.e_phnum),
                      elf_field(file, h.e_phentsize), elf_field(file, h.e_shstrndx)};
}

// Everything that reads the file while creating a record; raises on the first error.
void read_elf_file(ElfFile *file, const struct stat *path_st) {
    if (!S_ISREG(path_st->st_mode))
        format_error("Not a regular file");
    struct stat st;
    file->fd = elf_open_file(file->name, &st);
    if (file->fd < 0)
        exception(errno);
    // The identity is taken again from the opened descriptor, so it describes the file actually
    // read even if the path was replaced after the caller's stat. A device of 0 does not overwrite
    // the value already stored.
    if (st.st_dev != 0)
        file->device = st.st_dev;
    file->inode = st.st_ino != 0 ? st.st_ino : elf_ino(file->name);
    file->mtime = st.st_mtime;
    file->size = st.st_size;

    // The buffer has room for the larger header, but just the 32-bit size is read until the class
    // is known. A short 32-bit file would otherwise fail with an end-of-file error.
    uint8_t ident[sizeof(Elf64_Ehdr)] = {};
    elf_read_at(file, 0, ident, sizeof(Elf32_Ehdr));
    if (memcmp(ident, ELFMAG, SELFMAG) != 0)
        format_error("Unsupported ELF identification code");
    if (ident[EI_DATA] != ELFDATA2LSB && ident[EI_DATA] != ELFDATA2MSB) {
        format_error("Invalid ELF data encoding ID");
    }
    file->big_endian = ident[EI_DATA] == ELFDATA2MSB;
    // True when the byte order of the file differs from that of the host.
    file->byte_swap = file->big_endian != (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);
    if (ident[EI_CLASS] == ELFCLASS64) {
        file->elf64 = 1;
        elf_read_at(file, 0, ident, sizeof(Elf64_Ehdr));
    } else if (ident[EI_CLASS] != ELFCLASS32) {
        format_error("Invalid ELF class ID");
    }
    file->os_abi = ident[EI_OSABI];
    FileTables t = file->elf64 ? decode_file_header<Elf64_Ehdr>(file, ident)
                               : decode_file_header<Elf32_Ehdr>(file, ident);
    // Relocatable files, executables and shared objects are accepted; other types, such as core
    // dumps, are refused.
    if (file->type != ET_REL && file->type != ET_EXEC && file->type != ET_DYN) {
        format_error("Invalid ELF type ID");
    }
    if (t.version != EV_CURRENT)
        format_error("Unsupported ELF version");
    if (t.shoff == 0)
        format_error("Invalid section header table's file offset");

    read_section_headers(file, t.shoff, t.shnum, t.shentsize);
    read_program_headers(file, t.phoff, t.phnum, t.phentsize);
    read_section_names(file, t.shstrndx);
    // Needs the names from read_section_names. It also has to finish before the searches and
    // check_ppc64_opd below, which use the section data and opd_section_index.
    for (uint32_t i = 1; i < file->section_cnt; i++) {
        ElfSection *sec = file->sections + i;
        if (file->machine == EM_PPC64 && section_named(sec, ".opd"))
            file->opd_section_index = i;
        elf_decode_zdebug_header(sec);
        if (sec->symbol_cnt != 0 && create_symbol_names_hash(sec) < 0)
            exception(errno);
    }
    find_debug_info_file(file);
    check_ppc64_opd(file);
    find_dwz_file(file);
    if (file->dwz_file_name != nullptr)
        print_trace(LOG_ELF, "DWZ file found %s", file->dwz_file_name);
}

// Whether the file on disk still matches the record.
bool file_changed_on_disk(const ElfFile *file) {
    struct stat st;
    // A record made for a missing path also ends up here. It counts as changed while the path is
    // still missing, so elf_invalidate can drop it and a later open tries again.
    if (stat(file->name, &st) < 0)
        return true;
    if (st.st_size != file->size || st.st_mtime != file->mtime)
        return true;
    // An inode of 0 is not compared, because the record then holds a pseudo number from elf_ino.
    return st.st_ino != 0 && st.st_ino != file->inode;
}

uint64_t add_pseudo_inode(const char *path, uint64_t number) {
    PseudoInode *p = static_cast<PseudoInode *>(loc_alloc_zero(sizeof(PseudoInode)));
    p->path = loc_strdup(path);
    p->number = number;
    // Added at the head, so when a path has several entries the newest one answers.
    p->next = inodes;
    inodes = p;
    return number;
}

} // namespace

int elf_open_file(const char *path, struct stat *st) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type is checked on
    // the descriptor afterwards. On success the caller owns the descriptor.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fstat(fd, st) < 0) {
        // close may change errno, so the fstat error is saved across it. Below, the error is set
        // after close for the same reason.
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    if (!S_ISREG(st->st_mode)) {
        close(fd);
        set_errno(ERR_INV_FORMAT, "Not a regular file");
        return -1;
    }
    return fd;
}

void elf_read_at(ElfFile *file, uint64_t offset, void *buf, uint64_t size) {
    if (file->fd < 0)
        exception(EBADF);
    uint8_t *p = static_cast<uint8_t *>(buf);
    while (size > 0) {
        // pread takes the offset as an argument and leaves the descriptor's own position alone. It
        // may return fewer bytes than asked, so the loop goes on until size is used up; reaching
        // the end of the file first raises an error.
        ssize_t n = pread(file->fd, p, size, static_cast<off_t>(offset));
        if (n < 0) {
            int err = errno;
            if (err == EINTR)
                continue;
            exception(err);
        }
        if (n == 0)
            str_exception(ERR_INV_FORMAT, "Unexpected end of file");
        p += n;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<uint64_t>(n);
    }
}

// Looks up the path as given, then its resolved form, and numbers the file if neither is known. If
// /a/link resolves to /a/file, the first call for the link records the same number for both, so a
// later call for /a/file finds it.
uint64_t elf_ino(const char *path) {
    for (PseudoInode *p = inodes; p != nullptr; p = p->next) {
        if (strcmp(p->path, path) == 0)
            return p->number;
    }
    char *real = canonicalize_file_name(path);
    // The failure is remembered too: later calls with this spelling return 0 from the first loop.
    if (real == nullptr)
        return add_pseudo_inode(path, 0);
    uint64_t number = 0;
    for (PseudoInode *p = inodes; p != nullptr; p = p->next) {
        if (strcmp(p->path, real) == 0) {
            number = p->number;
            break;
        }
    }
    // The resolved path may be listed with 0 from a time when it could not be resolved. A new
    // number is issued then, and its entry goes in front of the old one.
    if (number != 0) {
        add_pseudo_inode(path, number);
    } else {
        if (elf_ino_cnt == 0)
            elf_ino_cnt = 1;
        number = elf_ino_cnt++;
        add_pseudo_inode(path, number);
        if (strcmp(real, path) != 0)
            add_pseudo_inode(real, number);
    }
    // canonicalize_file_name allocates with malloc, so this must be free and not loc_free.
    free(real);
    return number;
}

// Returns a record in every case; a failure is stored in its error field, which callers must
// check. Lookup goes by name first, without touching the disk, then by device and inode, and a new
// record is created last.
ElfFile *create_elf_cache(const char *path) {
    ElfFile *prev = nullptr;
    for (ElfFile *f = files; f != nullptr; prev = f, f = f->next) {
        if (f->changed || !has_name(f, path))
            continue;
        move_to_head(prev, f);
        f->age = 0;
        return f;
    }

    struct stat st;
    int error = 0;
    if (stat(path, &st) < 0) {
        error = errno;
        memset(&st, 0, sizeof st);
    } else if (st.st_ino == 0) {
        st.st_ino = elf_ino(path);
    }
    // Skipped when stat failed: records of missing files share device 0 and inode 0 and would be
    // taken for one another.
    if (error == 0) {
        // The same file under another name. A record marked changed describes a file that is
        // gone from disk, so it never answers, whatever its identity.
        prev = nullptr;
        for (ElfFile *f = files; f != nullptr; prev = f, f = f->next) {
            if (f->changed || f->device != static_cast<uint64_t>(st.st_dev) ||
                f->inode != static_cast<uint64_t>(st.st_ino)) {
                continue;
            }
            // Same inode but another time means the contents were replaced, so the old record must
            // not answer for the new file.
            if (st.st_mtime != 0 && f->mtime != st.st_mtime)
                continue;
            move_to_head(prev, f);
            f->age = 0;
            add_alias(f, path);
            return f;
        }
    }

    print_trace(LOG_ELF, "Create ELF file cache %s", path);
    ElfFile *file = static_cast<ElfFile *>(loc_alloc_zero(sizeof(ElfFile)));
    file->fd = -1;
    // The record takes the resolved path as its name, and the requested spelling becomes an alias.
    // The debug file search therefore starts in the directory of the real file.
    char *real = error == 0 ? canonicalize_file_name(path) : nullptr;
    if (real != nullptr && strcmp(real, path) != 0) {
        file->name = loc_strdup(real);
        add_alias(file, path);
    } else {
        file->name = loc_strdup(path);
    }
    free(real);
    file->device = st.st_dev;
    file->inode = st.st_ino;
    file->mtime = st.st_mtime;
    file->size = st.st_size;
    if (error == 0) {
        // Whatever was read before the error stays in the record, including an open descriptor,
        // and elf_dispose releases it.
        Trap trap;
        if (!trap_run(&trap, [&] { read_elf_file(file, &st); }))
            error = trap.error;
    }
    if (error != 0) {
        print_trace(LOG_ELF, "Error opening ELF file: %d %s", error, errno_to_str(error));
        file->error = get_error_report(error);
    }
    // Failed records are linked too, so repeated requests for a bad file get the same error
    // without reading it again.
    file->next = files;
    files = file;
    elf_cleanup_schedule();
    return file;
}

// Finds a record by identity without creating one or calling listeners. A hit counts as use: the
// record moves to the head and its age restarts.
ElfFile *elf_find_cached_inode(uint64_t dev, uint64_t ino) {
    ElfFile *prev = nullptr;
    for (ElfFile *f = files; f != nullptr; prev = f, f = f->next) {
        if (f->changed || f->device != dev || f->inode != ino)
            continue;
        move_to_head(prev, f);
        f->age = 0;
        return f;
    }
    return nullptr;
}

ElfFile *elf_cached_files() {
    return files;
}

void elf_move_to_head(ElfFile *file) {
    // The list has no back links, so the predecessor is found by walking. A file that is not in
    // the list is left alone, and the age is not touched.
    ElfFile *prev = nullptr;
    for (ElfFile *f = files; f != nullptr; prev = f, f = f->next) {
        if (f == file) {
            move_to_head(prev, f);
            return;
        }
    }
}

// A pure query: unlike create_elf_cache it changes neither the order of the list nor the record's
// age.
ElfFile *elf_find_cached_name(const char *path) {
    for (ElfFile *f = files; f != nullptr; f = f->next) {
        if (!f->changed && has_name(f, path))
            return f;
    }
    return nullptr;
}

bool elf_file_changed_on_disk(const ElfFile *file) {
    return file_changed_on_disk(file);
}

// Does not look at lock_cnt, so the caller must know that nobody still uses the record. A file
// that is not in the list is not disposed of.
void elf_unlink_and_dispose(ElfFile *file) {
    ElfFile *prev = nullptr;
    for (ElfFile *f = files; f != nullptr; prev = f, f = f->next) {
        if (f != file)
            continue;
        if (prev == nullptr) {
            files = f->next;
        } else {
            prev->next = f->next;
        }
        elf_dispose(f);
        return;
    }
}

// The counter is not reset, so numbers held by existing records are not issued a second time.
void elf_free_pseudo_inodes() {
    while (inodes != nullptr) {
        PseudoInode *next = inodes->next;
        loc_free(inodes->path);
        loc_free(inodes);
        inodes = next;
    }
}

// Runs on each open, also for a record that was already cached or that carries an error, so
// listeners must handle both.
void elf_call_open_listeners(ElfFile *file) {
    for (unsigned i = 0; i < open_listeners.cnt; i++)
        open_listeners.items[i](file);
}

// On failure returns NULL with errno set from the stored report. The record belongs to the cache,
// and the caller must not free it.
ElfFile *elf_open(const char *path) {
    ElfFile *file = create_elf_cache(path);
    elf_call_open_listeners(file);
    if (file->error != nullptr) {
        set_error_report_errno(file->error);
        return nullptr;
    }
    return file;
}

// Follows at most two steps, from the file to its debug file and on to the one that file names.
// The result must be marked debug_info_file; otherwise the original file is returned. A file that
// fails to open sets errno, but the original is still returned.
ElfFile *get_dwarf_file(ElfFile *file) {
    if (file == nullptr || file->debug_info_file_name == nullptr)
        return file;
    ElfFile *debug = create_elf_cache(file->debug_info_file_name);
    elf_call_open_listeners(debug);
    if (debug->error != nullptr) {
        set_error_report_errno(debug->error);
        return file;
    }
    if (debug == file)
        return file;
    if (debug->debug_info_file_name != nullptr) {
        ElfFile *next = create_elf_cache(debug->debug_info_file_name);
        elf_call_open_listeners(next);
        if (next->error != nullptr) {
            set_error_report_errno(next->error);
            return file;
        }
        return next->debug_info_file ? next : file;
    }
    return debug->debug_info_file ? debug : file;
}

// Does not unlink the record, so callers take it out of the list first. Close listeners run before
// anything is freed and still see the complete record.
void elf_dispose(ElfFile *file) {
    print_trace(LOG_ELF, "Dispose ELF file cache %s", file->name);
    for (unsigned i = 0; i < close_listeners.cnt; i++)
        close_listeners.items[i](file);
    if (file->dwz_file != nullptr) {
        // Gives back the lock on the DWZ file, without which elf_invalidate could not drop that
        // file.
        file->dwz_file->lock_cnt--;
        file->dwz_file = nullptr;
    }
    if (file->fd >= 0)
        close(file->fd);
    for (uint32_t i = 0; i < file->section_cnt; i++)
        elf_free_section(file->sections + i);
    loc_free(file->sections);
    for (uint32_t i = 0; i < file->alias_cnt; i++)
        loc_free(file->aliases[i]);
    loc_free(file->aliases);
    release_error_report(file->error);
    loc_free(file->pheaders);
    loc_free(file->section_names);
    loc_free(file->debug_info_file_name);
    loc_free(file->dwz_file_name);
    loc_free(file->name);
    loc_free(file);
}

// The changed mark is permanent. A locked record stays in the list with its mark, hidden from
// lookups, and is disposed of by a later call once its lock count is 0.
void elf_invalidate() {
    ElfFile *prev = nullptr;
    ElfFile *file = files;
    while (file != nullptr) {
        // Saved beforehand, because elf_dispose frees the record. prev advances past kept records
        // only, so it stays a valid predecessor.
        ElfFile *next = file->next;
        if (!file->changed && file_changed_on_disk(file))
            file->changed = 1;
        if (file->lock_cnt == 0 && file->changed) {
            if (prev == nullptr) {
                files = next;
            } else {
                prev->next = next;
            }
            elf_dispose(file);
        } else {
            prev = file;
        }
        file = next;
    }
}

void elf_add_open_listener(ElfListener listener) {
    add_listener(&open_listeners, listener);
}
void elf_add_close_listener(ElfListener listener) {
    add_listener(&close_listeners, listener);
}
void elf_set_path_map(ElfPathMap map) {
    // NULL turns mapping off. The map applies to build-ID paths, the system debug directory, the
    // ".debug" fallback and the DWZ link itself, not to link candidates beside the file. Records
    // already created keep the names they found.
    path_map = map;
}

void ini_elf() {}
