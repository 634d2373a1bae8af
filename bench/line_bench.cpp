// Address-to-line lookups of the ELF line-number reader on a large program (bench/
// dwarf_bench_gen.py: thousands of functions over dozens of units), with the program placed at
// a base address by a client-style region so that run-time and link-time addresses differ. In one
// run: the cold first answer (a fresh process opening the file, building the cache and the unit
// index and answering one lookup), warm lookups per second over 1,000 addresses spread over all
// units, and the peers on the same work: `addr2line -e` on the same 1,000 link-time addresses
// (one process) and gdb loading the file to answer `info line`. Compare ratios; the machine is
// shared and noisy.
//
// The file is QRX_BENCH_LINES when set, else the generator's program built on first use into
// /tmp/qrx_line_bench (220 units, .debug_info above 30 MB). `line_bench --cold FILE ADDR` runs the
// cold lookup alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/context.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/dwarf/dwarf_lines.h"
#include "services/elf/elf.h"
#include "services/elf/elf_lines_reader.h"
#include "services/elf/elf_map.h"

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
    if (const char *env = getenv("QRX_BENCH_LINES"))
        return env;
    const std::string dir = "/tmp/qrx_line_bench";
    const std::string prog = dir + "/prog";
    if (access(prog.c_str(), R_OK) != 0) {
        std::string src(__FILE__);
        std::string gen = src.substr(0, src.rfind('/') + 1) + "dwarf_bench_gen.py";
        fprintf(stderr, "line_bench: generating %s (takes minutes)\n", prog.c_str());
        std::string cmd = "python3 '" + gen + "' '" + dir + "' 220";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "line_bench: generator failed\n");
    }
    return prog;
}

// The program as a process would map it: one region naming the file and its base address.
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

void count(CodeArea *, void *arg) {
    ++*static_cast<unsigned *>(arg);
}

// 1,000 link-time row addresses spread over every unit.
std::vector<uint64_t> lookup_addresses(const std::string &path) {
    std::vector<uint64_t> rows;
    ElfFile *file = elf_open(path.c_str());
    if (file == nullptr)
        return rows;
    Trap trap;
    trap_run(&trap, [&] {
        DwarfCache *cache = get_dwarf_cache(get_dwarf_file(file));
        for (CompUnit *u = cache->units; u != nullptr; u = u->next_in_cache) {
            load_line_numbers(u);
            for (uint32_t i = 0; i < u->lines.state_cnt; i++) {
                if (!(u->lines.states[i].flags & LINE_EndSequence))
                    rows.push_back(u->lines.states[i].address);
            }
        }
    });
    std::vector<uint64_t> out;
    for (unsigned i = 0; i < kLookups && !rows.empty(); i++)
        out.push_back(rows[(rows.size() / kLookups) * i + i % 7]);
    return out;
}

double run_process(const std::vector<std::string> &argv) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void process_bench(benchmark::State &state, const std::vector<std::string> &argv, double lookups) {
    for (auto _ : state) {
        const double t = run_process(argv);
        if (t < 0) {
            state.SkipWithError(("failed: " + argv[0]).c_str());
            return;
        }
        state.SetIterationTime(t);
        if (lookups > 0)
            state.counters["lookups_per_s"] = lookups / t;
    }
}

void BM_ColdFirstAnswer(benchmark::State &state) {
    const std::string path = bench_file();
    const std::vector<uint64_t> addrs = lookup_addresses(path);
    if (addrs.empty()) {
        state.SkipWithError("no line rows");
        return;
    }
    process_bench(state, {self_path, "--cold", path, std::to_string(addrs[addrs.size() / 2])}, 0);
}

void BM_Gdb_InfoLine(benchmark::State &state) {
    process_bench(state, {"gdb", "-batch", "-nx", "-ex", "info line gen::u0::f_0_0", bench_file()},
                  0);
}

void BM_Addr2line_1000(benchmark::State &state) {
    const std::string path = bench_file();
    std::vector<std::string> argv = {"addr2line", "-e", path};
    for (uint64_t a : lookup_addresses(path)) {
        char buf[32];
        snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(a));
        argv.push_back(buf);
    }
    process_bench(state, argv, kLookups);
}

void BM_WarmLookups(benchmark::State &state) {
    const std::string path = bench_file();
    place(path);
    const std::vector<uint64_t> addrs = lookup_addresses(path);
    unsigned found = 0;
    for (uint64_t a : addrs)
        elf_reader_address_to_line(&ctx, kBase + a, kBase + a + 1, count, &found);
    for (auto _ : state) {
        for (uint64_t a : addrs)
            elf_reader_address_to_line(&ctx, kBase + a, kBase + a + 1, count, &found);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * addrs.size()));
    state.counters["lookups_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * addrs.size()), benchmark::Counter::kIsRate);
    state.counters["answers"] = found;
}

BENCHMARK(BM_ColdFirstAnswer)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Gdb_InfoLine)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Addr2line_1000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_WarmLookups)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    self_path = argv[0];
    if (argc == 4 && strcmp(argv[1], "--cold") == 0) {
        // One lookup from nothing: open, cache, unit index, one line table, the answer.
        place(argv[2]);
        const uint64_t a = strtoull(argv[3], nullptr, 10);
        unsigned found = 0;
        if (elf_reader_address_to_line(&ctx, kBase + a, kBase + a + 1, count, &found) < 0)
            return 1;
        return found != 0 ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
