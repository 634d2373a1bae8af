// The ELF file cache on a large file: the time to open it (headers, section headers, the name
// hashes of its symbol tables) and to look up 10,000 symbols by name (one hash chain walk each,
// as the symbol reader does) and by address (through the section's address index).
//
// The file is QRX_BENCH_ELF when set, else libLLVM-14 (some 45,000 dynamic symbols) when
// installed, else this program.
#include <benchmark/benchmark.h>
#include <elf.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/elf/elf.h"
#include "services/elf/elf_sections.h"
#include "services/elf/elf_symbols.h"

namespace {

constexpr int LOOKUPS = 10000;

std::string bench_path() {
    const char *env = getenv("QRX_BENCH_ELF");
    if (env != nullptr)
        return env;
    const char *llvm = "/usr/lib/x86_64-linux-gnu/libLLVM-14.so.1";
    if (access(llvm, R_OK) == 0)
        return llvm;
    return "/proc/self/exe";
}

// Drops the cached record so that the next open reads the file again.
void forget(ElfFile *file) {
    file->changed = 1;
    elf_invalidate();
}

struct Probes {
    std::vector<std::pair<ElfSection *, std::string>> names;  // table, name
    std::vector<std::pair<ElfSection *, uint64_t>> addresses; // section, address
};

Probes make_probes(ElfFile *file) {
    Probes p;
    std::vector<std::pair<ElfSection *, uint32_t>> defined;
    for (uint32_t t = 1; t < file->section_cnt; t++) {
        ElfSection *table = file->sections + t;
        for (uint32_t i = 1; i < table->symbol_hash_size; i++) {
            ElfSymbolInfo info;
            unpack_elf_symbol_info(table, i, &info);
            if (info.name != nullptr && info.section != nullptr && info.type == STT_FUNC) {
                defined.emplace_back(table, i);
            }
        }
    }
    if (defined.empty())
        return p;
    std::mt19937 rng(1);
    for (int k = 0; k < LOOKUPS; k++) {
        auto [table, i] = defined[rng() % defined.size()];
        ElfSymbolInfo info;
        unpack_elf_symbol_info(table, i, &info);
        p.names.emplace_back(table, info.name);
        p.addresses.emplace_back(info.section, info.value + info.size / 2);
    }
    return p;
}

ElfFile *open_or_skip(benchmark::State &state) {
    ini_events_queue();
    std::string path = bench_path();
    ElfFile *file = elf_open(path.c_str());
    if (file == nullptr)
        state.SkipWithError(("cannot open " + path).c_str());
    return file;
}

// Opens the file and draws the probes; false, with the benchmark skipped, when either fails.
bool probes_or_skip(benchmark::State &state, Probes *p) {
    ElfFile *file = open_or_skip(state);
    if (file == nullptr)
        return false;
    *p = make_probes(file);
    if (p->names.empty()) {
        state.SkipWithError("no symbols");
        return false;
    }
    return true;
}

// Looks every probe address up; returns how many were found.
int find_addresses(const Probes &p) {
    int found = 0;
    for (const auto &[section, address] : p.addresses) {
        ElfSymbolInfo info;
        elf_find_symbol_by_address(section, address, &info);
        found += info.sym_section != nullptr;
    }
    return found;
}

// A timed round of lookups must find every probe, or its time means nothing.
void check_found(benchmark::State &state, int found, const char *what) {
    if (found != LOOKUPS)
        state.SkipWithError(what);
}

void BM_ElfOpen(benchmark::State &state) {
    ElfFile *file = open_or_skip(state);
    if (file == nullptr)
        return;
    state.SetLabel(file->name);
    std::string path = file->name;
    for (auto _ : state) {
        forget(file);
        file = elf_open(path.c_str());
        if (file == nullptr) {
            state.SkipWithError("open failed");
            return;
        }
    }
}

void BM_ElfLookupByName(benchmark::State &state) {
    Probes p;
    if (!probes_or_skip(state, &p))
        return;
    for (auto _ : state) {
        int found = 0;
        for (const auto &[table, name] : p.names) {
            const char *n = name.c_str();
            for (uint32_t i =
                     table->symbol_hash[calc_symbol_name_hash(n) % table->symbol_hash_size];
                 i != 0; i = table->symbol_hash_next[i]) {
                ElfSymbolInfo info;
                unpack_elf_symbol_info(table, i, &info);
                if (cmp_symbol_names(info.name, n) == 0) {
                    found++;
                    break;
                }
            }
        }
        check_found(state, found, "a name was not found");
    }
    state.SetItemsProcessed(state.iterations() * LOOKUPS);
}

void BM_ElfLookupByAddress(benchmark::State &state) {
    Probes p;
    if (!probes_or_skip(state, &p))
        return;
    bool first = true;
    for (auto _ : state) {
        if (first) {
            // The first lookup in a section builds its address index: time that apart.
            state.PauseTiming();
            find_addresses(p);
            state.ResumeTiming();
            first = false;
        }
        check_found(state, find_addresses(p), "an address was not found");
    }
    state.SetItemsProcessed(state.iterations() * LOOKUPS);
}

void BM_ElfBuildAddressIndex(benchmark::State &state) {
    Probes p;
    if (!probes_or_skip(state, &p))
        return;
    ElfSection *text = p.addresses[0].first;
    for (auto _ : state) {
        state.PauseTiming();
        loc_free(text->symbol_addr);
        text->symbol_addr = nullptr;
        text->symbol_addr_cnt = text->symbol_addr_max = 0;
        state.ResumeTiming();
        ElfSymbolInfo info;
        elf_find_symbol_by_address(text, p.addresses[0].second, &info);
    }
    state.SetLabel(std::string(text->name) + ": " + std::to_string(text->symbol_addr_cnt) +
                   " symbols");
}

BENCHMARK(BM_ElfOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ElfLookupByName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ElfLookupByAddress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ElfBuildAddressIndex)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
