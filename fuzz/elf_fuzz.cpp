// Arbitrary bytes opened as an ELF file, then walked the way the readers walk one: every section
// loaded (read, mapped or inflated), every symbol decoded, address lookups at the start and in
// the middle of every allocated section with the previous and next symbols, the name hash
// chains, the GOT and PLT helpers, the debug-info file, and the DWARF cache of what it opens
// with the line table of every unit.
//
// Each input is opened from a file of its own (elf_input.h).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/elf_input.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/dwarf/dwarf_lines.h"
#include "services/elf/elf.h"
#include "services/elf/elf_sections.h"
#include "services/elf/elf_symbols.h"

namespace {

using fuzz_input::elf_input_close;
using fuzz_input::elf_input_open;
using fuzz_input::trapped;

// Bounds the work per input: a crafted table may claim millions of symbols, a crafted
// .debug_info thousands of units.
constexpr uint32_t MAX_SYMBOLS = 4096;
constexpr uint32_t MAX_LINE_UNITS = 256;

void walk_symbols(ElfSection *table) {
    uint32_t n = table->symbol_cnt < MAX_SYMBOLS ? table->symbol_cnt : MAX_SYMBOLS;
    for (uint32_t i = 0; i < n; i++) {
        trapped([&] {
            ElfSymbolInfo info;
            unpack_elf_symbol_info(table, i, &info);
            if (info.name == nullptr || table->symbol_hash_size == 0)
                return;
            uint32_t j =
                table->symbol_hash[calc_symbol_name_hash(info.name) % table->symbol_hash_size];
            for (uint32_t steps = 0; j != 0 && steps < MAX_SYMBOLS; steps++) {
                if (j >= table->symbol_hash_size)
                    abort(); // a chain never leaves its table
                j = table->symbol_hash_next[j];
            }
        });
    }
}

void walk_addresses(ElfSection *sec) {
    for (uint64_t address : {sec->address, sec->address + sec->size / 2}) {
        trapped([&] {
            ElfSymbolInfo info;
            elf_find_symbol_by_address(sec, address, &info);
            if (info.sym_section == nullptr)
                return;
            ElfSymbolInfo prev = info;
            elf_prev_symbol_by_address(&prev);
            elf_next_symbol_by_address(&info);
        });
    }
}

void walk(ElfFile *file) {
    for (uint32_t i = 1; i < file->section_cnt; i++) {
        ElfSection *sec = file->sections + i;
        if (elf_load(sec) == 0 && sec->data != nullptr) {
            // Touch the first and last byte: a mapped or inflated section holds all of them.
            volatile uint8_t sink = static_cast<const uint8_t *>(sec->data)[0];
            sink = static_cast<const uint8_t *>(sec->data)[sec->size - 1];
            (void)sink;
        }
        if (sec->symbol_cnt != 0)
            walk_symbols(sec);
        if ((sec->flags & 2) != 0 && sec->size != 0)
            walk_addresses(sec);
    }
    uint64_t got = 0;
    elf_find_got_entry(file, "main", &got);
    if (file->section_cnt > 1) {
        for (uint32_t n = 0; n < 4; n++) {
            ElfSymbolInfo info;
            int64_t addend = 0;
            elf_find_plt_dynsym(file->sections + 1, n, &info, &addend);
        }
    }
    uint32_t first = 0, each = 0;
    elf_get_plt_entry_size(file, &first, &each);
    ElfFile *dwarf = get_dwarf_file(file);
    DwarfCache *cache = nullptr;
    trapped([&] { cache = get_dwarf_cache(dwarf); });
    if (cache == nullptr)
        return;
    uint32_t units = 0;
    for (CompUnit *u = cache->units; u != nullptr && units < MAX_LINE_UNITS;
         u = u->next_in_cache, units++) {
        trapped([&] { load_line_numbers(u); });
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ElfFile *file = elf_input_open(data, size);
    if (file != nullptr)
        walk(file);
    elf_input_close();
    return 0;
}
