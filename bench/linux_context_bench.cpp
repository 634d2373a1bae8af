// Debuggee memory reads through the Linux context layer: 4 KiB, 1 MiB and 64 MiB from a stopped
// child, with the one-call fast path and with the word-by-word PTRACE_PEEKDATA path, side by
// side in one run, and the ratio of the two. Each repetition reads the next block of the child's
// 64 MiB area (wrapping), so no cache holds what is read, and every byte read is checked against
// the child's pattern outside the timed part (manual time: the read alone).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "framework/asyncreq.h"
#include "framework/context.h"
#include "framework/events.h"
#include "framework/mdep.h"
#include "framework/trace.h"
#include "system/linux/linux_context.h"
#include "system/linux/linux_memory.h"
#include "tests/support/sigchld_block.h"

namespace {

constexpr size_t AREA_SIZE = size_t{64} << 20;

uint8_t *area = nullptr;

// The child's byte at offset i of its area (the parent's copy of it, from before the fork).
uint8_t pattern(size_t i) {
    return static_cast<uint8_t>(i * 13);
}

// The offset of the first byte of buf that differs from the pattern at offset, or -1.
long first_mismatch(const std::vector<uint8_t> &buf, size_t offset) {
    for (size_t j = 0; j < buf.size(); j++) {
        if (buf[j] != pattern(offset + j))
            return static_cast<long>(j);
    }
    return -1;
}
DebugContext *debuggee = nullptr;
pid_t child = 0;

struct Totals {
    double bytes = 0;
    double seconds = 0;
};
// Per size, per path (false: words, true: fast).
std::map<size_t, std::map<bool, Totals>> totals;

void attached(int error, DebugContext *prs, void *) {
    if (error == 0)
        debuggee = prs;
    cancel_event_loop();
}

bool start_debuggee() {
    area = static_cast<uint8_t *>(
        mmap(nullptr, AREA_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (area == MAP_FAILED)
        return false;
    for (size_t i = 0; i < AREA_SIZE; i++)
        area[i] = pattern(i);
    pid_t parent = getpid();
    child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        for (;;)
            pause();
    }
    if (child < 0 || context_attach(child, attached, nullptr, CONTEXT_ATTACH_NO_INTERCEPT) < 0)
        return false;
    run_event_loop();
    return debuggee != nullptr;
}

void BM_ContextReadMem(benchmark::State &state) {
    size_t size = static_cast<size_t>(state.range(0));
    bool fast = state.range(1) != 0;
    std::vector<uint8_t> buf(size);
    context_mem_set_fast_path(fast);
    Totals &t = totals[size][fast];
    size_t offset = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (context_read_mem(debuggee, reinterpret_cast<uint64_t>(area + offset), buf.data(),
                             size) < 0) {
            state.SkipWithError("context_read_mem failed");
            break;
        }
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        t.seconds += seconds;
        t.bytes += static_cast<double>(size);
        long bad = first_mismatch(buf, offset);
        if (bad >= 0) {
            char why[128];
            snprintf(why, sizeof(why), "wrong byte at area offset %zu",
                     offset + static_cast<size_t>(bad));
            state.SkipWithError(why);
            break;
        }
        offset = (offset + size) % AREA_SIZE;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
    state.SetLabel(fast ? "fast path" : "word by word");
}

BENCHMARK(BM_ContextReadMem)
    ->ArgNames({"bytes", "fast"})
    ->Args({4096, 1})
    ->Args({4096, 0})
    ->Args({1 << 20, 1})
    ->Args({1 << 20, 0})
    ->Args({64 << 20, 1})
    ->Args({64 << 20, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    qrx_test::block_sigchld();
    ini_mdep();
    ini_trace();
    ini_events_queue();
    ini_asyncreq();
    ini_contexts();
    if (!start_debuggee()) {
        fprintf(stderr, "cannot start and attach the debuggee\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    printf("\n%12s %14s %14s %8s\n", "bytes", "fast MB/s", "words MB/s", "ratio");
    for (auto &[size, paths] : totals) {
        const Totals &f = paths[true];
        const Totals &w = paths[false];
        if (f.seconds <= 0 || w.seconds <= 0)
            continue;
        double fast_mbs = f.bytes / f.seconds / 1e6;
        double word_mbs = w.bytes / w.seconds / 1e6;
        printf("%12zu %14.1f %14.1f %7.1fx\n", size, fast_mbs, word_mbs, fast_mbs / word_mbs);
    }
    kill(child, SIGKILL);
    return 0;
}
