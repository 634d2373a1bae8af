// Symbol tables: name hashes, address indexes, symbol decoding, PLT and GOT helpers.
#include "services/elf/elf_symbols.h"

#include <elf.h>

#include <algorithm>
#include <vector>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/elf/elf_reloc.h"
#include "services/elf/elf_sections.h"

namespace {

// Type values outside <elf.h>'s generic set that the decoding looks at.
constexpr uint8_t STT_ARM_TFUNC_TYPE = 13;
// Both ARM types are folded into STT_FUNC or STT_OBJECT by unpack_elf_symbol_info, so only code
// working on a RawSymbol still meets them.
constexpr uint8_t STT_ARM_16BIT_TYPE = 15;

// The first address index of a section holds at most this many entries before it grows.
constexpr uint32_t MAX_FIRST_INDEX = 65536;

// One symbol entry with the fields of both ELF classes widened to common types, before any
// per-processor fixup is applied.
struct RawSymbol {
    uint32_t name;
    uint8_t info;
    uint8_t other;
    uint16_t shndx;
    uint64_t value;
    uint64_t size;
};

[[noreturn]] void format_error(const char *msg) {
    str_exception(ERR_INV_FORMAT, msg);
}

// The table's own entry_size is the stride between entries; this is the number of bytes actually
// decoded from each (16 or 24).
uint32_t std_symbol_size(const ElfFile *file) {
    return file->elf64 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
}

// Whether entry i of a loaded table lies inside it at the table's own stride.
bool symbol_in_table(const ElfSection *table, uint32_t i) {
    if (table->data == nullptr || table->entry_size == 0)
        return false;
    // Rejects indexes past the last whole entry. The second test matters when the stride is below
    // the standard size: with 100 bytes, stride 10 and ELF64, index 9 passes here, but 90 + 24 =
    // 114 runs past the end.
    if (i >= table->size / table->entry_size)
        return false;
    return static_cast<uint64_t>(i) * table->entry_size + std_symbol_size(table->file) <=
           table->size;
}

template <typename Sym> void decode_symbol(const ElfFile *file, const uint8_t *p, RawSymbol *sym) {
    Sym s;
    // Copying into a local lets p have any alignment, which the table's stride does not guarantee.
    memcpy(&s, p, sizeof s);
    sym->name = elf_field(file, s.st_name);
    sym->info = s.st_info;
    sym->other = s.st_other;
    sym->shndx = elf_field(file, s.st_shndx);
    sym->value = elf_field(file, s.st_value);
    sym->size = elf_field(file, s.st_size);
}

// Makes no checks of its own: symbol_in_table must have accepted i first, which also proves that
// the table has data.
void read_symbol(const ElfSection *table, uint32_t i, RawSymbol *sym) {
    const uint8_t *p =
        static_cast<const uint8_t *>(table->data) + static_cast<uint64_t>(i) * table->entry_size;
    if (table->file->elf64) {
        decode_symbol<Elf64_Sym>(table->file, p, sym);
    } else {
        decode_symbol<Elf32_Sym>(table->file, p, sym);
    }
}

// The string at offset of a loaded string table, or NULL when it does not end inside the table.
const char *table_string(const ElfSection *str, uint64_t offset) {
    const char *data = static_cast<const char *>(str->data);
    if (data == nullptr || offset >= str->size)
        return nullptr;
    // When the table's last byte is 0, a string starting inside it must end inside it, so the scan
    // is needed only for a table without that final terminator.
    if (data[str->size - 1] != 0 && memchr(data + offset, 0, str->size - offset) == nullptr) {
        return nullptr;
    }
    return data + offset;
}

// The name of a raw symbol without raising: NULL for anything unusable.
const char *raw_symbol_name(const ElfSection *table, const RawSymbol &sym) {
    const ElfFile *file = table->file;
    if (sym.name == 0 || table->link == 0 || table->link >= file->section_cnt)
        return nullptr;
    ElfSection *str = file->sections + table->link;
    // A string table that cannot be loaded counts as no name here, so the label filter in
    // build_address_index does not raise because of it.
    if (elf_load(str) < 0)
        return nullptr;
    return table_string(str, sym.name);
}

// The low two bits of e_flags give the ABI version on PPC64. An unspecified version (0) is treated
// like version 1, which uses function descriptors.
bool is_ppc64_elfv1(const ElfFile *file) {
    return file->machine == EM_PPC64 && (file->flags & 3) < 2;
}

// The tie-breaks fix the order of symbols sharing an address, and thereby the lookup result:
// elf_find_symbol_by_address takes the last of them, the one with the highest symbol index.
bool address_entry_less(const ElfSymbolAddress &x, const ElfSymbolAddress &y) {
    if (x.address != y.address)
        return x.address < y.address;
    if (x.index != y.index)
        return x.index < y.index;
    return x.table->index < y.table->index;
}

// The code address that a PPC64 ELFv1 function descriptor in .opd points to, or false when the
// descriptor lies outside the section.
bool read_opd_entry(ElfFile *file, uint64_t descriptor, uint64_t *code) {
    ElfSection *opd = file->sections + file->opd_section_index;
    if (elf_load(opd) < 0)
        exception(errno);
    uint64_t offset = descriptor - opd->address;
    // The subtraction above may wrap, so descriptor is compared with the section start before
    // offset is used. Testing offset > size first keeps size - offset from wrapping: with size 24,
    // offset 20 leaves 4 bytes, too few for the 8-byte code address.
    if (opd->data == nullptr || descriptor < opd->address || offset > opd->size ||
        opd->size - offset < 8) {
        return false;
    }
    *code = elf_read_int<uint64_t>(file, static_cast<const uint8_t *>(opd->data) + offset);
    // In a relocatable file the word is completed by .opd's relocation entries.
    drl_relocate(opd, offset, code, sizeof *code, nullptr);
    return true;
}

void index_ppc64_symbol(ElfSection *sec, ElfSection *table, uint32_t j,
                        std::vector<ElfSymbolAddress> *out) {
    ElfFile *file = sec->file;
    const bool relocatable = file->type == ET_REL;
    const uint64_t base = relocatable ? sec->address : 0;
    ElfSymbolInfo info;
    unpack_elf_symbol_info(table, j, &info);
    const bool v1 = is_ppc64_elfv1(file);
    // Under ELFv1 a function symbol's value is the address of its descriptor in .opd. The entry
    // therefore gets the code address read from the descriptor, since lookups are made with code
    // addresses.
    if (v1 && file->opd_section_index != 0 && info.section_index == file->opd_section_index &&
        (info.type == STT_NOTYPE || info.type == STT_FUNC)) {
        uint64_t code;
        if (read_opd_entry(file, info.value + base, &code))
            out->push_back({table, j, code});
        return;
    }
    // The value of an STT_GNU_IFUNC symbol is the address of its resolver, not of the function it
    // names, so it gets no entry.
    if (info.section_index != sec->index || info.type == STT_GNU_IFUNC)
        return;
    // ELFv1 toolchains name the code itself ".f" and the descriptor "f". The descriptor symbol
    // already supplies the code address, so the dotted one would be a duplicate under a less
    // useful name.
    if (v1 && info.type == STT_FUNC && info.name != nullptr && info.name[0] == '.')
        return;
    out->push_back({table, j, info.value + base});
}

// Collects matching entries from the symbol tables of the file, sorts them and only then stores
// them in the section. If loading or decoding raises on the way, symbol_addr is still NULL and the
// next lookup starts the build again.
void build_address_index(ElfSection *sec) {
    ElfFile *file = sec->file;
    const bool relocatable = file->type == ET_REL;
    std::vector<ElfSymbolAddress> entries;
    for (uint32_t t = 1; t < file->section_cnt; t++) {
        ElfSection *table = file->sections + t;
        if (table->symbol_cnt == 0)
            continue;
        if (elf_load(table) < 0)
            exception(errno);
        if (entries.empty()) {
            // A starting guess that a section owns up to half of the table's symbols: 1000 symbols
            // reserve 516 entries, 200000 reserve the cap of 65536. The vector still grows beyond
            // that when needed.
            entries.reserve(std::min(table->symbol_cnt / 2 + 16, MAX_FIRST_INDEX));
        }
        // Entry 0 is the reserved null symbol of an ELF table. The walk ends quietly at the first
        // entry that does not fit in the loaded data.
        for (uint32_t j = 1; j < table->symbol_cnt && symbol_in_table(table, j); j++) {
            if (file->machine == EM_PPC64) {
                index_ppc64_symbol(sec, table, j, &entries);
                continue;
            }
            RawSymbol sym;
            read_symbol(table, j, &sym);
            if (relocatable && file->machine == EM_RISCV) {
                // Local labels of the RISC-V assembler are not symbols of the program.
                const char *name = raw_symbol_name(table, sym);
                if (name != nullptr && name[0] == '.' && name[1] == 'L')
                    continue;
            }
            const uint8_t type = ELF64_ST_TYPE(sym.info);
            if (sym.shndx != sec->index || type == STT_GNU_IFUNC)
                continue;
            // In a relocatable file st_value is an offset into the section, so 0x10 in a section
            // at 0x1000 is indexed as 0x1010. In other files it is already an address.
            uint64_t address = sym.value + (relocatable ? sec->address : 0);
            // Bit 0 of an ARM function address marks Thumb code and is not part of the location:
            // 0x8001 is indexed as 0x8000. The types tested must cover those for which
            // unpack_elf_symbol_info clears the bit, or the index and the decoded value would
            // disagree.
            if (file->machine == EM_ARM &&
                (type == STT_ARM_TFUNC_TYPE || type == STT_ARM_16BIT_TYPE || type == STT_FUNC)) {
                address &= ~uint64_t{1};
            }
            entries.push_back({table, j, address});
        }
    }
    // The binary search, the end of each symbol's range and the previous/next steps all rely on
    // this order.
    std::sort(entries.begin(), entries.end(), address_entry_less);
    // Kept even when empty, so that a section without symbols is indexed only once.
    sec->symbol_addr = static_cast<ElfSymbolAddress *>(
        loc_alloc(sizeof(ElfSymbolAddress) * (entries.empty() ? 1 : entries.size())));
    std::copy(entries.begin(), entries.end(), sec->symbol_addr);
    sec->symbol_addr_cnt = static_cast<uint32_t>(entries.size());
    sec->symbol_addr_max = sec->symbol_addr_cnt;
}

void unpack_indexed(ElfSection *sec, uint32_t pos, ElfSymbolInfo *info) {
    const ElfSymbolAddress &e = sec->symbol_addr[pos];
    // The symbol is decoded afresh, so info->value need not equal e.address: in a relocatable file
    // the value stays relative to the section. index_position is set afterwards because the
    // decoding zeroes info.
    unpack_elf_symbol_info(e.table, e.index, info);
    info->index_position = pos;
}

// The address index that info came from, when info still names its entry.
ElfSection *indexed_section(const ElfSymbolInfo *info) {
    ElfSection *sec = info->section;
    if (sec == nullptr || sec->symbol_addr == nullptr ||
        info->index_position >= sec->symbol_addr_cnt) {
        return nullptr;
    }
    const ElfSymbolAddress &e = sec->symbol_addr[info->index_position];
    // An info decoded directly has index_position 0 without coming from an index. Comparing table
    // and symbol number accepts it only if entry 0 really is that symbol.
    return e.table == info->sym_section && e.index == info->sym_index ? sec : nullptr;
}

// A relocation section linked to the file's dynamic symbol table, or NULL.
ElfSection *dynsym_of(ElfFile *file, const ElfSection *rel) {
    if (rel->link == 0 || rel->link >= file->section_cnt)
        return nullptr;
    ElfSection *sym = file->sections + rel->link;
    return sym->type == SHT_DYNSYM ? sym : nullptr;
}

uint32_t std_reloc_size(const ElfFile *file, uint32_t type) {
    if (type == SHT_RELA)
        return file->elf64 ? sizeof(Elf64_Rela) : sizeof(Elf32_Rela);
    return file->elf64 ? sizeof(Elf64_Rel) : sizeof(Elf32_Rel);
}

// Entry i of a loaded relocation section whose entry size is at least the standard size.
void read_reloc(const ElfSection *rel, uint64_t i, uint64_t *offset, uint32_t *symbol,
                int64_t *addend) {
    const ElfFile *file = rel->file;
    const uint8_t *p = static_cast<const uint8_t *>(rel->data) + i * rel->entry_size;
    *addend = 0;
    // The symbol number is the upper 32 bits of r_info in ELF64 and the upper 24 bits in ELF32,
    // where 0x00000507 means symbol 5, type 7.
    if (file->elf64) {
        *offset = elf_read_int<uint64_t>(file, p);
        *symbol = static_cast<uint32_t>(elf_read_int<uint64_t>(file, p + 8) >> 32);
        // SHT_REL entries have no addend field, so the addend stays 0 and p + 16 is not read; it
        // could lie beyond the entry.
        if (rel->type == SHT_RELA)
            *addend = elf_read_int<int64_t>(file, p + 16);
    } else {
        *offset = elf_read_int<uint32_t>(file, p);
        *symbol = elf_read_int<uint32_t>(file, p + 4) >> 8;
        if (rel->type == SHT_RELA)
            *addend = elf_read_int<int32_t>(file, p + 8);
    }
}

// Whether a relocation section can be read entry by entry without running past an entry.
bool reloc_entries_usable(const ElfSection *rel) {
    // True also implies a nonzero entry size, so callers can divide the section size by it
    // afterwards.
    return rel->entry_size >= std_reloc_size(rel->file, rel->type);
}

} // namespace

// Each character shifts the hash by four bits: "ab" gives 0x61, then 0x610 + 0x62 = 0x672, and
// "ab@@V1" gives the same. A single '@' is hashed like any other character. The skipping rules
// must agree with cmp_symbol_names, or equal names could land in different chains.
uint32_t calc_symbol_name_hash(const char *name) {
    uint32_t h = 0;
    for (const char *s = name; *s != 0; s++) {
        if (s[0] == '@' && s[1] == '@')
            break;
        if (s[0] == ' ' && (s[1] == '(' || s[1] == '[' || s[1] == '{'))
            continue;
        h = (h << 4) + static_cast<unsigned char>(*s);
        // The top four bits are folded into bits 4 to 7 and then cleared, so 0x12345678 becomes
        // 0x02345668. The hash thus stays below 2^28 and the next shift loses nothing.
        uint32_t g = h & 0xF0000000u;
        if (g != 0)
            h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

// Walks both names together and settles the rules at the first difference. "f@@V1" equals "f", but
// "f@V1" does not, and "f@@V1" against "f@@V2" gives -1 because both suffixes are present and
// compared.
int cmp_symbol_names(const char *x, const char *y) {
    auto opens = [](char c) { return c == '(' || c == '[' || c == '{'; };
    for (;;) {
        if (*x == *y) {
            if (*x == 0)
                return 0;
            x++;
            y++;
        } else if ((*x == 0 && y[0] == '@' && y[1] == '@') ||
                   (*y == 0 && x[0] == '@' && x[1] == '@')) {
            return 0; // a default version suffix on one side
        } else if (*x == ' ' && opens(*y)) {
            // Only the side with the blank advances, so the brackets meet in the next round.
            x++;
        } else if (*y == ' ' && opens(*x)) {
            y++;
        } else {
            // The casts make the order independent of the platform's plain char; bytes from 0x80
            // up sort before ASCII.
            return static_cast<signed char>(*x) < static_cast<signed char>(*y) ? -1 : 1;
        }
    }
}

void unpack_elf_symbol_info(ElfSection *table, uint32_t index, ElfSymbolInfo *info) {
    memset(info, 0, sizeof *info);
    // Checked against the header's sizes first, so a bad index raises without loading the section.
    // The test after the load catches what this one cannot: a section without data, or an entry
    // shorter than the standard size at the end of the table.
    if (table->entry_size == 0 || index >= table->size / table->entry_size) {
        format_error("Invalid ELF symbol index");
    }
    if (elf_load(table) < 0)
        exception(errno);
    if (!symbol_in_table(table, index))
        format_error("Invalid ELF symbol index");
    ElfFile *file = table->file;
    RawSymbol sym;
    read_symbol(table, index, &sym);
    info->sym_section = table;
    info->sym_index = index;
    info->bind = ELF64_ST_BIND(sym.info);
    info->type = ELF64_ST_TYPE(sym.info);
    info->section_index = sym.shndx;
    info->value = sym.value;
    info->size = sym.size;
    info->other = sym.other;
    // For an undefined symbol (index 0), or an index at or above the section count, info->section
    // stays NULL; section_index still tells the cases apart.
    if (sym.shndx >= 1 && sym.shndx < file->section_cnt)
        info->section = file->sections + sym.shndx;
    if (sym.name != 0) {
        if (table->link == 0 || table->link >= file->section_cnt)
            format_error("Invalid symbol section");
        ElfSection *str = file->sections + table->link;
        if (sym.name >= str->size)
            format_error("Invalid ELF string pool index");
        if (elf_load(str) < 0)
            exception(errno);
        if (str->data == nullptr)
            format_error("Invalid ELF string pool index");
        info->name = table_string(str, sym.name);
    }
    // Section symbols usually carry no name of their own, so they borrow the section's, provided
    // their value is the section's start.
    if (info->name == nullptr && info->type == STT_SECTION && info->section != nullptr &&
        info->value == info->section->address) {
        info->name = info->section->name;
    }
    // The types are folded before bit 0 is examined, so a Thumb function type also has the bit
    // removed. An STT_FUNC at 0x8001 becomes thumb with value 0x8000; one at 0x8000 stays
    // unchanged.
    if (file->machine == EM_ARM) {
        if (info->type == STT_ARM_16BIT_TYPE) {
            info->type = STT_OBJECT;
            info->thumb = 1;
        } else if (info->type == STT_ARM_TFUNC_TYPE) {
            info->type = STT_FUNC;
            info->thumb = 1;
        }
        if ((info->thumb || info->type == STT_FUNC) && (info->value & 1) != 0) {
            info->thumb = 1;
            info->value &= ~uint64_t{1};
        }
    }
    // Symbols in .opd describe functions even when left untyped. Only the type changes: value
    // remains the descriptor's address, and index_ppc64_symbol follows it to the code.
    if (is_ppc64_elfv1(file) && file->opd_section_index != 0 &&
        info->section_index == file->opd_section_index &&
        (info->type == STT_NOTYPE || info->type == STT_FUNC)) {
        info->type = STT_FUNC;
    }
}

int create_symbol_names_hash(ElfSection *table) {
    ElfFile *file = table->file;
    Trap trap;
    bool ok = trap_run(&trap, [&] {
        // Load (and so range-check) the table before sizing anything from it.
        if (elf_load(table) < 0)
            exception(errno);
        const uint32_t n = table->symbol_cnt;
        table->symbol_hash_size = n;
        // Zero serves as the end of a chain, which works because symbol 0 is the null entry with
        // section index 0 and is therefore not entered. With n = 0 the loop, and so the division
        // by n, is not reached.
        table->symbol_hash = static_cast<uint32_t *>(loc_alloc_zero(sizeof(uint32_t) * n));
        table->symbol_hash_next = static_cast<uint32_t *>(loc_alloc_zero(sizeof(uint32_t) * n));
        for (uint32_t i = 0; i < n; i++) {
            ElfSymbolInfo info;
            unpack_elf_symbol_info(table, i, &info);
            if (info.name == nullptr)
                continue;
            // Tested before undefined symbols are skipped, so a mere reference to either name sets
            // the flag. elf_get_plt_entry_size reads it for MIPS and PPC.
            if (info.bind == STB_GLOBAL && (strcmp(info.name, "__GOTT_BASE__") == 0 ||
                                            strcmp(info.name, "__GOTT_INDEX__") == 0)) {
                file->gott = 1;
            }
            if (info.section_index == 0 || info.type == STT_FILE)
                continue;
            // With 100 symbols, hash 0x672 (1650) selects bucket 50. If symbols 3 and 7 both fall
            // there, 3 is stored first, then 7 becomes the head with 3 as its successor: 7, 3, 0.
            uint32_t b = calc_symbol_name_hash(info.name) % n;
            table->symbol_hash_next[i] = table->symbol_hash[b];
            table->symbol_hash[b] = i;
        }
    });
    if (ok)
        return 0;
    // The arrays may be half filled when the body raised, so they are dropped and the fields
    // reset; no later reader can then follow a partial chain or a freed pointer.
    loc_free(table->symbol_hash);
    loc_free(table->symbol_hash_next);
    table->symbol_hash = nullptr;
    table->symbol_hash_next = nullptr;
    table->symbol_hash_size = 0;
    // Only format errors are tolerated. A failed read, a damaged static table, or any file of type
    // ET_DYN, which includes position-independent executables, still returns -1.
    if (table->type == SHT_DYNSYM && file->type != ET_DYN &&
        get_error_code(trap.error) == ERR_INV_FORMAT) {
        // Some linkers leave a damaged dynamic table in executables; the static one still serves.
        print_trace(LOG_ELF, "Ignoring broken symbol section %s: %s.",
                    table->name != nullptr ? table->name : "", errno_to_str(trap.error));
        return 0;
    }
    errno = trap.error;
    return -1;
}

void elf_find_symbol_by_address(ElfSection *sec, uint64_t address, ElfSymbolInfo *info) {
    memset(info, 0, sizeof *info);
    if (sec == nullptr || address < sec->address)
        return;
    if (sec->symbol_addr == nullptr)
        build_address_index(sec);
    const ElfSymbolAddress *entries = sec->symbol_addr;
    const uint32_t cnt = sec->symbol_addr_cnt;
    // The last entry at or below the address: among equal addresses the last in sorted order.
    uint32_t lo = 0;
    // Entries before lo are at or below the address, and those from hi on are above it. For 0x100,
    // 0x200, 0x200, 0x300 and address 0x250, lo ends at 3, so pos is 2 and the range ends at
    // 0x300.
    uint32_t hi = cnt;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (entries[mid].address <= address) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo == 0)
        return;
    const uint32_t pos = lo - 1;
    // The symbol's own size plays no part: padding after a function is still attributed to it, up
    // to the next entry. If the next entry is at or below the section's start or end is otherwise
    // passed, info stays zeroed.
    const uint64_t end = pos + 1 < cnt ? entries[pos + 1].address : sec->address + sec->size;
    if (address < end)
        unpack_indexed(sec, pos, info);
}

void elf_prev_symbol_by_address(ElfSymbolInfo *info) {
    ElfSection *sec = indexed_section(info);
    // Saved before the memset, which wipes index_position along with the rest of info.
    uint32_t pos = info->index_position;
    memset(info, 0, sizeof *info);
    if (sec != nullptr && pos > 0)
        unpack_indexed(sec, pos - 1, info);
}

void elf_next_symbol_by_address(ElfSymbolInfo *info) {
    ElfSection *sec = indexed_section(info);
    uint32_t pos = info->index_position;
    memset(info, 0, sizeof *info);
    // The bound also covers an empty index, and at the last entry info stays zeroed, which ends a
    // caller's walk.
    if (sec != nullptr && pos + 1 < sec->symbol_addr_cnt)
        unpack_indexed(sec, pos + 1, info);
}

int elf_find_got_entry(ElfFile *file, const char *name, uint64_t *address) {
    *address = 0;
    Trap trap;
    bool ok = trap_run(&trap, [&] {
        for (uint32_t i = 1; i < file->section_cnt; i++) {
            ElfSection *rel = file->sections + i;
            // Files whose dynamic relocations are of type SHT_REL therefore yield address 0 with a
            // successful return.
            if (rel->type != SHT_RELA)
                continue;
            ElfSection *dynsym = dynsym_of(file, rel);
            if (dynsym == nullptr || !reloc_entries_usable(rel))
                continue;
            if (elf_load(rel) < 0)
                exception(errno);
            if (rel->data == nullptr)
                continue;
            const uint64_t n = rel->size / rel->entry_size;
            for (uint64_t k = 0; k < n; k++) {
                uint64_t offset;
                uint32_t symbol;
                int64_t addend;
                read_reloc(rel, k, &offset, &symbol, &addend);
                ElfSymbolInfo sym;
                // A relocation with a bad symbol number raises here and ends the whole search with
                // -1, even if a later entry would have matched.
                unpack_elf_symbol_info(dynsym, symbol, &sym);
                // An exact comparison, unlike cmp_symbol_names: a version suffix in the stored
                // name prevents a match. The first match in section order wins, and the return
                // leaves both loops.
                if (sym.name != nullptr && strcmp(sym.name, name) == 0) {
                    *address = offset;
                    return;
                }
            }
        }
    });
    return ok ? 0 : -1;
}

int elf_find_plt_dynsym(ElfSection *plt, uint32_t n, ElfSymbolInfo *info, int64_t *addend) {
    ElfFile *file = plt->file;
    memset(info, 0, sizeof *info);
    *addend = 0;
    Trap trap;
    bool ok = trap_run(&trap, [&] {
        ElfSection *rel = nullptr;
        ElfSection *dynsym = nullptr;
        // The loop stops as soon as rel is set, before dynsym can be overwritten, so the two
        // belong together afterwards.
        for (uint32_t i = 1; i < file->section_cnt && rel == nullptr; i++) {
            ElfSection *s = file->sections + i;
            if (s->name == nullptr || s->entry_size == 0)
                continue;
            if (s->type != SHT_RELA && s->type != SHT_REL)
                continue;
            dynsym = dynsym_of(file, s);
            if (dynsym == nullptr)
                continue;
            if (strcmp(s->name, ".rel.plt") == 0 || strcmp(s->name, ".rela.plt") == 0)
                rel = s;
        }
        // The entry size is checked before the division. n counts from 0, so a 72-byte section
        // with 24-byte entries accepts 0 to 2; anything beyond is a success with zeroed results.
        if (rel == nullptr || !reloc_entries_usable(rel) || n >= rel->size / rel->entry_size)
            return;
        if (elf_load(rel) < 0)
            exception(errno);
        if (rel->data == nullptr)
            return;
        uint64_t offset;
        uint32_t symbol;
        int64_t value;
        read_reloc(rel, n, &offset, &symbol, &value);
        // If this raises, info may already be partly filled while the addend is still 0, so
        // results are meaningful only after a return of 0.
        unpack_elf_symbol_info(dynsym, symbol, info);
        *addend = value;
    });
    return ok ? 0 : -1;
}

// Further entry k, counted from 0, starts at first_size + k * entry_size: on ARM, entry 2 is at 20
// + 2 * 12 = 44. For MIPS and PPC the answer depends on file->gott, so the symbol name hashes must
// have been built first.
int elf_get_plt_entry_size(ElfFile *file, uint32_t *first_size, uint32_t *entry_size) {
    switch (file->machine) {
    case EM_386:
    case EM_X86_64:
        *first_size = 16;
        *entry_size = 16;
        return 0;
    case EM_MIPS:
        *first_size = file->gott ? 24 : 32;
        *entry_size = file->gott ? 8 : 16;
        return 0;
    case EM_PPC:
        *first_size = file->gott ? 32 : 72;
        *entry_size = file->gott ? 32 : 12;
        return 0;
    case EM_PPC64:
        *first_size = 24;
        *entry_size = 24;
        return 0;
    case EM_ARM:
        *first_size = 20;
        *entry_size = 12;
        return 0;
    // Both outputs are left untouched here, so callers must test the result before using them.
    default:
        errno = set_errno(ERR_OTHER, "Unknown PLT entry size");
        return -1;
    }
}
