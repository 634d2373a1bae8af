// Symbol lookups of the ELF/DWARF symbol reader on the large generated C++ program (bench/
// dwarf_bench_gen.py, .debug_info above 30 MB), placed at a base address by a client-style
// region. In one run: the cold first answer by name (a fresh process opening the file, building
// the DWARF cache and answering), warm lookups per second by name (a parameter in scope at an
// address inside a function, another unit's global, a missing name that searches every table)
// and by address (1,000 function addresses over all units), and the peers on the same file: gdb
// loading it to answer `info address main` and `info symbol ADDR`. Compare ratios; the machine
// is shared and noisy.
//
// The file is QRX_BENCH_LINES when set, else the generator's program built on first use into
// /tmp/qrx_line_bench (220 units). `symbols_bench --cold FILE NAME` runs the cold lookup alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/generated_program.h"
#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/elf/elf.h"
#include "services/elf/elf_map.h"
#include "services/symbols/symbols_elf.h"
#include "services/symbols/symbols_elf_addr.h"
#include "services/symbols/symbols_elf_names.h"

namespace {

constexpr uint64_t kBase = 0x10000000;
constexpr unsigned kLookups = 1000;

std::string self_path;
MemoryMap client_map;
DebugContext ctx;

int source(DebugContext *, MemoryMap **client, MemoryMap **system) {
    *client = &client_map;
    *system = nullptr;
    return 0;
}

std::string bench_file() {
    return qrx_bench::generated_program("QRX_BENCH_LINES", "/tmp/qrx_line_bench", "", "220",
                                        "symbols_bench");
}

void place(const std::string &path) {
    static bool done = false;
    if (done)
        return;
    done = true;
    ini_events_queue();
    memset(&ctx, 0, sizeof ctx);
    ctx.process = &ctx;
    client_map.region_max = 1;
    client_map.region_cnt = 1;
    client_map.regions = static_cast<MemoryRegion *>(loc_alloc_zero(sizeof(MemoryRegion)));
    client_map.regions[0].file_name = loc_strdup(path.c_str());
    MemoryRegionAttribute *a =
        static_cast<MemoryRegionAttribute *>(loc_alloc_zero(sizeof(MemoryRegionAttribute)));
    a->name = loc_strdup("BaseAddress");
    a->value = loc_strdup(std::to_string(kBase).c_str());
    client_map.regions[0].attrs = a;
    elf_set_memory_map_source(source);
}

struct Functions {
    std::vector<uint64_t> starts; // link-time starts of functions spread over all units
    uint64_t local_scope = 0;     // inside a function with a parameter "x", in a later unit
};

// Functions of the namespaces of every unit, from the DWARF cache.
const Functions &functions(const std::string &path) {
    static Functions f;
    if (!f.starts.empty())
        return f;
    ElfFile *file = elf_open(path.c_str());
    if (file == nullptr)
        return f;
    std::vector<uint64_t> all;
    Trap trap;
    trap_run(&trap, [&] {
        DwarfCache *cache = get_dwarf_cache(get_dwarf_file(file));
        for (CompUnit *u = cache->units; u != nullptr; u = u->next_in_cache) {
            std::vector<ObjectInfo *> scopes = {u->unit_object};
            while (!scopes.empty()) {
                ObjectInfo *s = scopes.back();
                scopes.pop_back();
                for (ObjectInfo *c = get_dwarf_children(s); c != nullptr; c = c->sibling) {
                    if (c->tag == DW_TAG_namespace)
                        scopes.push_back(c);
                    else if (c->tag == DW_TAG_subprogram && (c->flags & DOIF_low_pc) &&
                             c->low_pc != 0) {
                        all.push_back(c->low_pc);
                        if (f.local_scope == 0 && c->name != nullptr &&
                            strncmp(c->name, "f_5_", 4) == 0)
                            f.local_scope = c->low_pc + 4;
                    }
                }
            }
        }
    });
    for (unsigned i = 0; i < kLookups && !all.empty(); i++)
        f.starts.push_back(all[(all.size() / kLookups) * i]);
    return f;
}

using qrx_bench::process_bench;

// Collects the temporary memory of the lookups every so often.
void stop_loop(void *) {
    cancel_event_loop();
}
void collect() {
    post_event(stop_loop, nullptr);
    run_event_loop();
}

void BM_Cold_FindByName(benchmark::State &state) {
    process_bench(state, {self_path, "--cold", bench_file(), "main"});
}

void BM_Gdb_InfoAddress(benchmark::State &state) {
    process_bench(state, {"gdb", "-batch", "-nx", "-ex", "info address main", bench_file()});
}

void BM_Gdb_InfoSymbol(benchmark::State &state) {
    const Functions &f = functions(bench_file());
    if (f.starts.empty()) {
        state.SkipWithError("no functions");
        return;
    }
    char expr[64];
    snprintf(expr, sizeof expr, "info symbol 0x%llx",
             static_cast<unsigned long long>(f.starts[f.starts.size() / 2] + 4));
    process_bench(state, {"gdb", "-batch", "-nx", "-ex", expr, bench_file()});
}

void name_bench(benchmark::State &state, const char *name, bool in_scope, bool expect_found) {
    const std::string path = bench_file();
    place(path);
    const Functions &f = functions(path);
    const uint64_t ip = in_scope ? kBase + f.local_scope : 0;
    Symbol *s = nullptr;
    int rc = elf_reader_find_symbol_by_name(&ctx, STACK_NO_FRAME, ip, name, &s);
    if ((rc == 0) != expect_found) {
        state.SkipWithError("unexpected answer");
        return;
    }
    unsigned n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            elf_reader_find_symbol_by_name(&ctx, STACK_NO_FRAME, ip, name, &s));
        if (++n % 256 == 0)
            collect();
    }
    state.counters["lookups_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Warm_FindByName_Local(benchmark::State &state) {
    name_bench(state, "x", true, true);
}
void BM_Warm_FindByName_OtherUnitGlobal(benchmark::State &state) {
    name_bench(state, "main", true, true);
}
void BM_Warm_FindByName_Missing(benchmark::State &state) {
    name_bench(state, "no_such_symbol_anywhere", false, false);
}

void BM_Warm_FindByAddr(benchmark::State &state) {
    const std::string path = bench_file();
    place(path);
    const Functions &f = functions(path);
    unsigned found = 0;
    Symbol *s = nullptr;
    for (uint64_t a : f.starts)
        found += elf_reader_find_symbol_by_addr(&ctx, STACK_NO_FRAME, kBase + a + 4, &s) == 0;
    for (auto _ : state) {
        for (uint64_t a : f.starts)
            benchmark::DoNotOptimize(
                elf_reader_find_symbol_by_addr(&ctx, STACK_NO_FRAME, kBase + a + 4, &s));
        collect();
    }
    state.counters["lookups_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * f.starts.size()), benchmark::Counter::kIsRate);
    state.counters["answers"] = found;
}

BENCHMARK(BM_Cold_FindByName)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Gdb_InfoAddress)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Gdb_InfoSymbol)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Warm_FindByName_Local)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Warm_FindByName_OtherUnitGlobal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Warm_FindByName_Missing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Warm_FindByAddr)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    self_path = argv[0];
    if (argc == 4 && strcmp(argv[1], "--cold") == 0) {
        // One lookup from nothing: open, DWARF cache, public names, the answer.
        place(argv[2]);
        Symbol *s = nullptr;
        return elf_reader_find_symbol_by_name(&ctx, STACK_NO_FRAME, 0, argv[3], &s) == 0 ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
