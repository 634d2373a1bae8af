// Address-to-line lookups of the ELF line-number reader on a large program (bench/
// dwarf_bench_gen.py: thousands of functions over dozens of units). The program is started
// stopped at its exec (PTRACE_TRACEME), attached through the Linux context layer, and every
// lookup goes through that process's memory map as /proc shows it, so run-time and link-time
// addresses differ by the real load bias of the PIE. In one run: the cold first answer (a fresh
// process that starts and attaches the program, then opens the file, builds its units and the
// unit index (get_dwarf_unit_index: not the object tree) and answers one lookup; the manual time
// is that answer alone, "wall_ms" the whole process), warm lookups per second over 1,000
// addresses spread over all units, and the peers on the same work: `addr2line -e` on the same
// 1,000 link-time addresses (one process) and gdb loading the file to answer `info line`.
// Compare ratios; the machine is shared and noisy.
//
// The file is QRX_BENCH_LINES when set, else the generator's program built on first use into
// /tmp/qrx_line_bench (220 units, .debug_info above 30 MB). `line_bench --cold FILE ADDR` runs the
// cold lookup alone and prints its seconds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/generated_program.h"
#include "framework/asyncreq.h"
#include "framework/context.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/dwarf/dwarf_lines.h"
#include "services/elf/elf.h"
#include "services/elf/elf_lines_reader.h"
#include "services/elf/elf_map.h"
#include "system/linux/linux_context.h"
#include "system/linux/proc_maps.h"
#include "tests/support/sigchld_block.h"

namespace {

constexpr unsigned kLookups = 1000;

std::string self_path;
MemoryMap os_map;
DebugContext *debuggee = nullptr;
pid_t child = 0;

// The system map of the process straight from /proc, as the MemoryMap service reads it.
int proc_source(DebugContext *ctx, MemoryMap **client, MemoryMap **system) {
    context_clear_memory_map(&os_map);
    if (context_get_memory_map(ctx, &os_map) < 0)
        return -1;
    *client = nullptr;
    *system = &os_map;
    return 0;
}

std::string bench_file() {
    return qrx_bench::generated_program("QRX_BENCH_LINES", "/tmp/qrx_line_bench", "", "220",
                                        "line_bench");
}

void attached(int error, DebugContext *prs, void *) {
    if (error == 0)
        debuggee = prs;
    cancel_event_loop();
}

// Starts the program stopped at its exec and attaches to it through the context layer; the
// ELF layer then reads that process's memory map. False when it cannot.
bool start_stopped(const std::string &path) {
    ini_mdep();
    ini_trace();
    ini_events_queue();
    ini_asyncreq();
    ini_contexts();
    elf_set_memory_map_source(proc_source);
    const pid_t parent = getpid();
    child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        if (context_attach_self() < 0)
            _exit(97);
        execl(path.c_str(), path.c_str(), nullptr);
        _exit(96);
    }
    if (child < 0 || context_attach(child, attached, nullptr, CONTEXT_ATTACH_SELF) < 0)
        return false;
    run_event_loop();
    return debuggee != nullptr;
}

void end_stopped() {
    if (child > 0)
        kill(child, SIGKILL);
}

// The run-time addresses of link-time addresses in the attached process, through its map.
std::vector<uint64_t> run_time(const std::string &path, const std::vector<uint64_t> &link) {
    std::vector<uint64_t> out;
    ElfFile *file = elf_open(path.c_str());
    if (file == nullptr || debuggee == nullptr)
        return out;
    for (uint64_t a : link) {
        const uint64_t r = elf_map_to_run_time_address(debuggee, file, nullptr, a);
        if (r == 0)
            return {};
        out.push_back(r);
    }
    return out;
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

using qrx_bench::process_bench;

// The manual time is the first answer inside the fresh process (after it has attached);
// "wall_ms" is the whole process, starting and attaching the program included.
void BM_ColdFirstAnswer(benchmark::State &state) {
    const std::string path = bench_file();
    const std::vector<uint64_t> addrs = lookup_addresses(path);
    if (addrs.empty()) {
        state.SkipWithError("no line rows");
        return;
    }
    const std::vector<std::string> argv = {self_path, "--cold", path,
                                           std::to_string(addrs[addrs.size() / 2])};
    double wall = 0;
    for (auto _ : state) {
        std::string out;
        const double t = qrx_bench::run_process(argv, &out);
        if (t < 0 || out.empty()) {
            state.SkipWithError("the cold lookup failed");
            return;
        }
        wall += t;
        state.SetIterationTime(strtod(out.c_str(), nullptr));
    }
    state.counters["wall_ms"] = wall * 1000 / static_cast<double>(state.iterations());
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
    const std::vector<uint64_t> addrs = run_time(path, lookup_addresses(path));
    if (addrs.empty()) {
        state.SkipWithError("no run-time addresses in the attached process");
        return;
    }
    unsigned found = 0;
    for (uint64_t a : addrs)
        elf_reader_address_to_line(debuggee, a, a + 1, count, &found);
    const unsigned answered = found;
    for (auto _ : state) {
        for (uint64_t a : addrs)
            elf_reader_address_to_line(debuggee, a, a + 1, count, &found);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * addrs.size()));
    state.counters["lookups_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * addrs.size()), benchmark::Counter::kIsRate);
    state.counters["answered"] = answered;
}

BENCHMARK(BM_ColdFirstAnswer)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Gdb_InfoLine)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Addr2line_1000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_WarmLookups)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    qrx_test::block_sigchld();
    self_path = argv[0];
    if (argc == 4 && strcmp(argv[1], "--cold") == 0) {
        // One lookup from nothing in the attached process: the conversion of the link-time
        // address (opening the file), the units and the unit index, one line table, the answer.
        if (!start_stopped(argv[2]))
            return 2;
        const uint64_t link = strtoull(argv[3], nullptr, 10);
        unsigned found = 0;
        const auto t0 = std::chrono::steady_clock::now();
        const std::vector<uint64_t> a = run_time(argv[2], {link});
        const int r = a.empty() ? -1 : elf_reader_address_to_line(debuggee, a[0], a[0] + 1, count,
                                                                    &found);
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        end_stopped();
        if (r < 0 || found == 0)
            return 1;
        printf("%.9f\n", t);
        return 0;
    }
    const std::string path = bench_file();
    if (!start_stopped(path)) {
        fprintf(stderr, "line_bench: cannot start and attach %s\n", path.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    end_stopped();
    return 0;
}
