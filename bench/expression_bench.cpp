// Breakpoint-condition evaluation in process: evaluate_expression of "i == 1000 && p->next != 0"
// (top frame, no address, loaded; the symbol lookups, the variable's location and one read of
// the stopped debuggee's memory) on the tests' fixture expr_prog stopped under the Linux context
// layer with the ELF/DWARF symbol reader, beside one 4-byte memory read round trip of the
// context layer (context_read_mem) in the same run, and the ratio of the two.
//
// The fixture is the tests' (build/<preset>/tests/fixtures/expr_prog): build the tests first.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "framework/asyncreq.h"
#include "framework/context.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/mdep.h"
#include "framework/trace.h"
#include "services/dwarf/dwarf_expr_transform.h"
#include "services/elf/elf.h"
#include "services/elf/elf_loader.h"
#include "services/elf/elf_map.h"
#include "services/expressions/expression_identifiers.h"
#include "services/expressions/expressions.h"
#include "services/symbols/symbols_lib.h"
#include "services/symbols/symbols_mux.h"
#include "system/linux/linux_context.h"
#include "system/linux/linux_memory.h"
#include "system/linux/proc_maps.h"
#include "tests/support/sigchld_block.h"

namespace {

const char *const CONDITION = "i == 1000 && p->next != 0";

DebugContext *process = nullptr;
DebugContext *thread = nullptr;
pid_t child = 0;
uint64_t i_address = 0;
MemoryMap os_map;

double eval_seconds = 0, eval_count = 0;
double read_seconds = 0, read_count = 0;

// The process's map, read from /proc once: the debuggee stays stopped, and the agent's MemoryMap
// service keeps its map the same way until a memory-map event.
int proc_source(DebugContext *ctx, MemoryMap **client, MemoryMap **system) {
    if (os_map.region_cnt == 0 && context_get_memory_map(ctx, &os_map) < 0)
        return -1;
    *client = nullptr;
    *system = &os_map;
    return 0;
}

void stop_loop(void *) {
    cancel_event_loop();
}

// Runs the events that are ready, among them the collection of temporary memory.
void run_ready() {
    post_event(stop_loop, nullptr);
    run_event_loop();
}

void attached(int error, DebugContext *prs, void *) {
    if (error == 0)
        process = prs;
    cancel_event_loop();
}

bool start_debuggee() {
    const std::string exe = std::string(QRX_BUILD_DIR) + "/tests/fixtures/expr_prog";
    int fds[2];
    if (access(exe.c_str(), X_OK) != 0 || pipe2(fds, O_CLOEXEC) < 0)
        return false;
    const pid_t parent = getpid();
    child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        dup2(fds[1], 1);
        execl(exe.c_str(), exe.c_str(), nullptr);
        _exit(127);
    }
    close(fds[1]);
    char buf[16] = {};
    pollfd p{fds[0], POLLIN, 0};
    const bool ready = child > 0 && poll(&p, 1, 20000) == 1 && read(fds[0], buf, 6) == 6 &&
                       memcmp(buf, "ready\n", 6) == 0;
    close(fds[0]);
    if (!ready || context_attach(child, attached, nullptr, CONTEXT_ATTACH_NO_INTERCEPT) < 0)
        return false;
    run_event_loop();
    if (process == nullptr)
        return false;
    // The first stop of the thread after attaching.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        thread = context_find_from_pid(child, 1);
        if (thread != nullptr && thread->stopped)
            return true;
        post_event_with_delay(stop_loop, nullptr, 1000);
        run_event_loop();
    }
    return false;
}

void BM_Condition(benchmark::State &state) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int n = 0; n < 1000; n++) {
            Value v = {};
            int truth = 1;
            if (evaluate_expression(thread, STACK_TOP_FRAME, 0, CONDITION, 1, &v) < 0 ||
                value_to_boolean(&v, &truth) < 0 || truth != 0) {
                state.SkipWithError("the condition did not evaluate to false");
                return;
            }
        }
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(s);
        eval_seconds += s;
        eval_count += 1000;
        run_ready();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
    state.SetLabel(CONDITION);
}
BENCHMARK(BM_Condition)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_MemoryRead(benchmark::State &state) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int n = 0; n < 1000; n++) {
            uint32_t word = 0;
            if (context_read_mem(process, i_address, &word, sizeof word) < 0 || word != 7) {
                state.SkipWithError("context_read_mem failed");
                return;
            }
        }
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(s);
        read_seconds += s;
        read_count += 1000;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
    state.SetLabel("context_read_mem, 4 bytes");
}
BENCHMARK(BM_MemoryRead)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    qrx_test::block_sigchld();
    ini_mdep();
    ini_trace();
    ini_events_queue();
    ini_asyncreq();
    ini_contexts();
    elf_set_memory_map_source(proc_source);
    ini_symbols_lib();
    ini_dwarf_expressions();
    if (!start_debuggee()) {
        fprintf(stderr, "cannot start and attach build/.../tests/fixtures/expr_prog\n");
        if (child > 0)
            kill(child, SIGKILL);
        return 1;
    }
    Value v = {};
    if (evaluate_expression(thread, STACK_TOP_FRAME, 0, "&i", 1, &v) < 0 ||
        value_to_address(&v, &i_address) < 0) {
        fprintf(stderr, "cannot evaluate &i: %s\n", errno_to_str(errno));
        kill(child, SIGKILL);
        return 1;
    }
    run_ready();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (eval_count > 0 && read_count > 0) {
        const double evals = eval_count / eval_seconds;
        const double reads = read_count / read_seconds;
        printf("\n%-40s %14.0f /s\n", CONDITION, evals);
        printf("%-40s %14.0f /s\n", "context_read_mem (4 bytes)", reads);
        printf("%-40s %14.2f\n", "evaluation time / read time", reads / evals);
    }
    kill(child, SIGKILL);
    return 0;
}
