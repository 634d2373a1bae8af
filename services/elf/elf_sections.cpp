// Section headers and section contents: plain reads, read-only mappings of large sections, and
// inflation of compressed ones.
#include "services/elf/elf_sections.h"

#include <elf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "framework/errors.h"
#include "framework/inflate.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "framework/trap.h"

namespace {

// DEFLATE codes a match of 258 bytes in as few as 2 bits, so a stream expands at most 1032
// times; a declared size beyond that cannot be honest and is never allocated.
constexpr uint64_t MAX_INFLATE_RATIO = 1032;

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
using HeapBytes = std::unique_ptr<uint8_t, FreeDeleter>;

const char *section_label(const ElfSection *sec) {
    return sec->name != nullptr ? sec->name : "(unnamed)";
}

[[noreturn]] void corrupted() {
    str_exception(ERR_INV_DWARF, "Corrupted compressed section");
}

// Section contents come from outside: allocation failure is an error, not an exit.
HeapBytes alloc_bytes(uint64_t size, bool zero = false) {
    void *p = nullptr;
    if (size <= SIZE_MAX)
        p = zero ? calloc(size, 1) : malloc(size);
    if (p == nullptr)
        str_exception(ENOMEM, "Cannot allocate memory for section contents");
    return HeapBytes(static_cast<uint8_t *>(p));
}

void check_in_file(const ElfSection *sec, uint64_t offset, uint64_t size) {
    if (!elf_in_file(sec->file, offset, size)) {
        str_fmt_exception(ERR_INV_FORMAT, "Section %s extends beyond the end of the file",
                          section_label(sec));
    }
}

// Reads file bytes for a section; any failure is reported under "Cannot read symbol file".
void read_bytes(ElfFile *file, uint64_t offset, void *buf, uint64_t size) {
    Trap trap;
    if (!trap_run(&trap, [&] { elf_read_at(file, offset, buf, size); })) {
        str_exception(trap.error, "Cannot read symbol file");
    }
}

void find_relocation_section(ElfSection *sec) {
    sec->relocation = nullptr;
    if (sec->type == SHT_RELA || sec->type == SHT_REL)
        return;
    ElfFile *file = sec->file;
    for (uint32_t i = 1; i < file->section_cnt; i++) {
        ElfSection *r = file->sections + i;
        // A relocation section with a broken entry size is still taken, so that relocating a
        // value reports it instead of leaving the value silently incomplete.
        if (r->size == 0)
            continue;
        if ((r->type == SHT_RELA || r->type == SHT_REL) && r->info == sec->index) {
            sec->relocation = r;
            return;
        }
    }
}

// A record whose descriptor was closed is reopened; a file that changed meanwhile fails for good.
void reopen_file(ElfFile *file) {
    struct stat st;
    int fd = elf_open_file(file->name, &st);
    int error = fd < 0 ? errno : 0;
    elf_call_open_listeners(file);
    if (error == 0 && st.st_mtime != file->mtime)
        error = set_errno(ERR_OTHER, "Invalid file mtime");
    if (error == 0) {
        file->fd = fd;
        return;
    }
    if (fd >= 0)
        close(fd);
    print_trace(LOG_ELF, "Error re-opening ELF file: %d %s", error, errno_to_str(error));
    file->error = get_error_report(error);
}

bool map_section(ElfSection *sec) {
    ElfFile *file = sec->file;
    uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    uint64_t page_offset = sec->offset % page;
    void *p = mmap(nullptr, page_offset + sec->size, PROT_READ, MAP_PRIVATE, file->fd,
                   static_cast<off_t>(sec->offset - page_offset));
    if (p == MAP_FAILED) {
        print_trace(LOG_ALWAYS, "Cannot mmap section %s in ELF file %s", section_label(sec),
                    file->name);
        return false;
    }
    sec->mmap_addr = p;
    sec->mmap_size = page_offset + sec->size;
    sec->data = static_cast<uint8_t *>(p) + page_offset;
    print_trace(LOG_ELF, "Section %s in ELF file %s is mapped to %#lx", section_label(sec),
                file->name, reinterpret_cast<unsigned long>(sec->data));
    return true;
}

void load_plain(ElfSection *sec) {
    check_in_file(sec, sec->offset, sec->size);
    if (sec->size > ELF_MAP_THRESHOLD && map_section(sec))
        return;
    HeapBytes buf = alloc_bytes(sec->size);
    read_bytes(sec->file, sec->offset, buf.get(), sec->size);
    sec->data = buf.release();
    print_trace(LOG_ELF, "Section %s in ELF file %s is loaded", section_label(sec),
                sec->file->name);
}

void load_compressed(ElfSection *sec) {
    if (sec->compression_type != ELFCOMPRESS_ZLIB || sec->compressed_size < 7)
        corrupted();
    check_in_file(sec, sec->compressed_offset, sec->compressed_size);
    uint64_t bound;
    if (__builtin_mul_overflow(sec->compressed_size, MAX_INFLATE_RATIO, &bound) ||
        sec->size > bound) {
        corrupted();
    }
    HeapBytes comp = alloc_bytes(sec->compressed_size);
    read_bytes(sec->file, sec->compressed_offset, comp.get(), sec->compressed_size);
    const uint8_t cmf = comp.get()[0];
    const uint8_t flg = comp.get()[1];
    if ((cmf & 0x0F) != 8)
        str_exception(ERR_INV_DWARF, "Unsupported compression type");
    if ((cmf * 256u + flg) % 31 != 0 || (flg & 0x20) != 0)
        corrupted();

    // Zero-filled: a match at distance 0 (which the decoder accepts) steps over output bytes
    // without defining them, and the checksum below reads every byte.
    HeapBytes out = alloc_bytes(sec->size, true);
    size_t used = 0;
    size_t produced = 0;
    Trap trap;
    bool ok = trap_run(&trap, [&] {
        used =
            decompress(comp.get() + 2, sec->compressed_size - 2, out.get(), sec->size, &produced);
    });
    // The stream is followed by the four-byte trailer, and must produce every declared byte: a
    // short stream would leave the section partly undefined.
    if (!ok || sec->compressed_size < used + 6 || produced != sec->size)
        corrupted();
    // The trailer holds the Adler-32 sum of the inflated bytes: a damaged stream that still
    // decodes (a flipped literal bit) gives other contents, which must not pass for the section.
    const uint8_t *trailer = comp.get() + 2 + used;
    const uint32_t sum = static_cast<uint32_t>(trailer[0]) << 24 |
                         static_cast<uint32_t>(trailer[1]) << 16 |
                         static_cast<uint32_t>(trailer[2]) << 8 | trailer[3];
    if (inflate_adler32(out.get(), sec->size) != sum)
        corrupted();
    sec->data = out.release();
    print_trace(LOG_ELF, "Section %s in ELF file %s is loaded", section_label(sec),
                sec->file->name);
}

// Decodes the fields of a section header; returns sh_flags.
template <typename Shdr>
uint64_t decode_header(const ElfFile *file, const uint8_t *raw, ElfSection *sec) {
    Shdr h;
    memcpy(&h, raw, sizeof h);
    sec->name_offset = elf_field(file, h.sh_name);
    sec->type = elf_field(file, h.sh_type);
    sec->address = elf_field(file, h.sh_addr);
    sec->offset = elf_field(file, h.sh_offset);
    sec->size = elf_field(file, h.sh_size);
    sec->link = elf_field(file, h.sh_link);
    sec->info = elf_field(file, h.sh_info);
    sec->alignment = static_cast<uint32_t>(elf_field(file, h.sh_addralign));
    sec->entry_size = static_cast<uint32_t>(elf_field(file, h.sh_entsize));
    return elf_field(file, h.sh_flags);
}

template <typename Chdr>
void decode_compression_header(const ElfFile *file, const uint8_t *raw, ElfSection *sec) {
    Chdr c;
    memcpy(&c, raw, sizeof c);
    sec->compression_type = elf_field(file, c.ch_type);
    sec->size = elf_field(file, c.ch_size);
    sec->alignment = static_cast<uint32_t>(elf_field(file, c.ch_addralign));
}

} // namespace

void elf_decode_section_header(ElfFile *file, uint32_t index, const uint8_t *raw) {
    ElfSection *sec = file->sections + index;
    sec->file = file;
    sec->index = index;
    uint64_t flags = file->elf64 ? decode_header<Elf64_Shdr>(file, raw, sec)
                                 : decode_header<Elf32_Shdr>(file, raw, sec);
    sec->flags = static_cast<uint32_t>(flags);
    if ((sec->flags & SHF_COMPRESSED) != 0) {
        const uint64_t header_size = file->elf64 ? sizeof(Elf64_Chdr) : sizeof(Elf32_Chdr);
        if (sec->size < header_size)
            str_exception(ERR_INV_FORMAT, "Invalid compressed section header");
        sec->compressed = 1;
        sec->compressed_size = sec->size - header_size;
        sec->compressed_offset = sec->offset + header_size;
        uint8_t raw_chdr[sizeof(Elf64_Chdr)];
        read_bytes(file, sec->offset, raw_chdr, header_size);
        if (file->elf64) {
            decode_compression_header<Elf64_Chdr>(file, raw_chdr, sec);
        } else {
            decode_compression_header<Elf32_Chdr>(file, raw_chdr, sec);
        }
    }
    if (sec->type == SHT_SYMTAB || sec->type == SHT_DYNSYM) {
        uint64_t cnt = sec->size / (file->elf64 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym));
        sec->symbol_cnt = cnt > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(cnt);
    }
}

void elf_decode_zdebug_header(ElfSection *sec) {
    static const char prefix[] = ".zdebug";
    if (sec->name == nullptr || strncmp(sec->name, prefix, sizeof prefix - 1) != 0)
        return;
    if (sec->compressed || sec->type == SHT_NOBITS || sec->size < 12)
        return;
    ElfFile *file = sec->file;
    if (!elf_in_file(file, sec->offset, sec->size))
        return; // loading reports it
    uint8_t header[12];
    Trap trap;
    if (!trap_run(&trap, [&] { elf_read_at(file, sec->offset, header, sizeof header); }))
        return;
    if (memcmp(header, "ZLIB", 4) != 0)
        return;
    uint64_t size = 0;
    for (int i = 4; i < 12; i++)
        size = size << 8 | header[i];
    sec->compressed = 1;
    sec->compression_type = ELFCOMPRESS_ZLIB;
    sec->compressed_size = sec->size - 12;
    sec->compressed_offset = sec->offset + 12;
    sec->size = size;
}

int elf_load(ElfSection *sec) {
    if (sec->data != nullptr || sec->size == 0 || sec->type == SHT_NOBITS)
        return 0;
    ElfFile *file = sec->file;
    find_relocation_section(sec);
    if (file->fd < 0 && file->error == nullptr)
        reopen_file(file);
    if (file->error != nullptr) {
        set_error_report_errno(file->error);
        return -1;
    }
    Trap trap;
    if (!trap_run(&trap, [&] { sec->compressed ? load_compressed(sec) : load_plain(sec); })) {
        return -1;
    }
    return 0;
}

void elf_free_section(ElfSection *sec) {
    if (sec->mmap_addr != nullptr) {
        munmap(sec->mmap_addr, sec->mmap_size);
    } else {
        free(sec->data);
    }
    sec->mmap_addr = nullptr;
    sec->data = nullptr;
    loc_free(sec->symbol_addr);
    loc_free(sec->symbol_hash);
    loc_free(sec->symbol_hash_next);
    loc_free(sec->reloc_runs);
    sec->symbol_addr = nullptr;
    sec->symbol_hash = nullptr;
    sec->symbol_hash_next = nullptr;
    sec->reloc_runs = nullptr;
}
