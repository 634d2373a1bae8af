// The DWARF reader on a large program: the time to build the cache of every unit and to load
// every line table, in process, and side by side in one run with peers doing comparable work on
// the same file in a process of their own: gdb loading the file to answer `info line` for a
// function named in the file (the first with line information that nm lists by address), and
// llvm-dwarfdump --debug-line. The process runs report wall time (manual time) and the peak
// resident set (counter peak_rss_mb); compare ratios, the machine is shared and noisy.
//
// The file is QRX_BENCH_DWARF when set, else a generated C++ program (bench/dwarf_bench_gen.py,
// .debug_info above 50 MB) built on first use into QRX_BENCH_DWARF_DIR or /tmp/qrx_dwarf_bench.
// `dwarf_bench --load FILE` runs the load alone (used for the process runs).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/generated_program.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/dwarf/dwarf_lines.h"
#include "services/elf/elf.h"

namespace {

std::string self_path;

std::string bench_file() {
    const char *dir = getenv("QRX_BENCH_DWARF_DIR");
    return qrx_bench::generated_program(
        "QRX_BENCH_DWARF", dir != nullptr ? dir : "/tmp/qrx_dwarf_bench", "", "", "dwarf_bench");
}

struct LoadResult {
    unsigned units = 0;
    uint64_t states = 0;
    std::string error;
};

// Builds the cache of the file and loads the line table of every unit.
LoadResult load_all(const std::string &path) {
    LoadResult r;
    ElfFile *file = elf_open(path.c_str());
    if (file == nullptr) {
        r.error = errno_to_str(errno);
        return r;
    }
    Trap trap;
    if (!trap_run(&trap, [&] {
            DwarfCache *cache = get_dwarf_cache(get_dwarf_file(file));
            for (CompUnit *u = cache->units; u != nullptr; u = u->next_in_cache) {
                r.units++;
                load_line_numbers(u);
                r.states += u->lines.state_cnt;
            }
        })) {
        r.error = errno_to_str(trap.error);
    }
    return r;
}

void forget(const std::string &path) {
    ElfFile *file = elf_open(path.c_str());
    if (file != nullptr) {
        file->changed = 1;
        elf_invalidate();
    }
}

void BM_DwarfCacheAndLines(benchmark::State &state) {
    ini_events_queue();
    std::string path = bench_file();
    LoadResult r;
    for (auto _ : state) {
        forget(path);
        r = load_all(path);
        if (!r.error.empty()) {
            state.SkipWithError(r.error.c_str());
            return;
        }
    }
    state.counters["units"] = r.units;
    state.counters["line_states"] = static_cast<double>(r.states);
}

void run_process_bench(benchmark::State &state, const std::vector<std::string> &argv) {
    state.counters["peak_rss_mb"] = qrx_bench::process_bench(state, argv);
}

void BM_Process_Ours(benchmark::State &state) {
    run_process_bench(state, {self_path, "--load", bench_file()});
}

// A function of the file for gdb to look up: the first one defined in its code, by address, that
// has line information (nm -l names its source line) and whose name (demangled) does not begin
// with an underscore. Empty when nm lists none.
std::string function_of(const std::string &path) {
    std::string cmd = "nm -C -n -l --defined-only '" + path + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return "";
    std::string name;
    char line[8192];
    while (fgets(line, sizeof(line), p) != nullptr) {
        if (!name.empty())
            continue; // read to the end, so that nm is not cut off
        // "<address> <type> <name>\t<file>:<line>\n"; no tab: no line information.
        char *type = strchr(line, ' ');
        char *tab = strrchr(line, '\t');
        if (type == nullptr || tab == nullptr || tab < type || (type[1] != 'T' && type[1] != 't') ||
            type[2] != ' ') {
            continue;
        }
        std::string n(type + 3, tab);
        if (!n.empty() && n[0] != '_')
            name = n;
    }
    pclose(p);
    return name;
}

void BM_Process_Gdb(benchmark::State &state) {
    static std::string function = function_of(bench_file());
    if (function.empty()) {
        state.SkipWithError("nm finds no function in the file for gdb to look up");
        return;
    }
    state.SetLabel("info line " + function);
    run_process_bench(state,
                      {"gdb", "-batch", "-nx", "-ex", "info line " + function, bench_file()});
}

void BM_Process_LlvmDwarfdump(benchmark::State &state) {
    run_process_bench(state, {"llvm-dwarfdump", "--debug-line", bench_file()});
}

// The process runs come first: a child's peak resident set counts what its parent had resident
// when it forked, which stays small only before the in-process run.
BENCHMARK(BM_Process_Ours)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Process_Gdb)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Process_LlvmDwarfdump)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_DwarfCacheAndLines)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char **argv) {
    self_path = argv[0];
    if (argc == 3 && strcmp(argv[1], "--load") == 0) {
        ini_events_queue();
        LoadResult r = load_all(argv[2]);
        if (!r.error.empty()) {
            fprintf(stderr, "%s\n", r.error.c_str());
            return 1;
        }
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
