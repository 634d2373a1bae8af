// Shared fixture of the in-process tests that read symbols and stack traces of live processes
// attached through the Linux context layer: the ELF layer's memory map taken from the process
// (its OS map, no client map), the MemoryMap and StackTrace modules started once (both reserve
// context extensions, so before the first context), and the symbol readers registered afresh
// for each test, optionally behind a reader of the test's own.
#pragma once

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "framework/context.h"
#include "framework/protocol.h"
#include "services/debug/memory_map_service.h"
#include "services/debug/stack_trace_service.h"
#include "services/dwarf/dwarf_expr_machine.h"
#include "services/dwarf/dwarf_expr_transform.h"
#include "services/dwarf/dwarf_loclists.h"
#include "services/elf/elf_live_support.h"
#include "services/elf/elf_map.h"
#include "services/symbols/symbols_elf.h"
#include "services/symbols/symbols_lib.h"
#include "services/symbols/symbols_mux.h"
#include "system/linux/linux_test_support.h"
#include "services/debug/safe_events.h"
#include "system/linux/proc_maps.h"

namespace live_symbols {

// Waits until task pid is blocked in system call nr (as /proc/pid/syscall shows it), for 30 s
// at most.
inline bool wait_in_syscall(pid_t pid, int nr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    const std::string want = std::to_string(nr) + " ";
    for (;;) {
        std::ifstream f(path);
        std::string line;
        if (std::getline(f, line) && line.rfind(want, 0) == 0)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        usleep(1000);
    }
}

class LiveSymbolsTest : public elf_live::LiveTest {
  protected:
    void SetUp() override {
        elf_live::LiveTest::SetUp();
        // Kept for the program's life, as the agent keeps its own.
        static Protocol *proto = nullptr;
        static QRXBroadcastGroup *bcg = nullptr;
        if (proto == nullptr) {
            proto = protocol_alloc();
            bcg = broadcast_group_alloc();
            ini_memory_map_service(proto, bcg);
            ini_stack_trace_service(proto, bcg);
        }
        symbols_mux_reset();
        symbols_lib_reset();
        // The resets take the frame hooks the StackTrace module set at its start.
        stack_trace_set_hooks();
        ini_dwarf_expressions();
        if (SymbolReader *first = first_reader())
            add_symbols_reader(first);
        ini_symbols_lib();
    }
    void TearDown() override {
        elf_live::LiveTest::TearDown();
        symbols_mux_reset();
        symbols_lib_reset();
        elf_reader_reset_state();
        dwarf_expr_reset_hooks();
        dwarf_reset_evaluation_hooks();
    }
    // A reader registered ahead of the ELF/DWARF reader, or NULL.
    virtual SymbolReader *first_reader() { return nullptr; }
    // Attaches to a running process and waits until its thread pid is stopped: that thread, or
    // NULL. The process context is left in prs.
    DebugContext *stop(pid_t pid) { return attach_stopped(pid, &prs); }
    DebugContext *prs = nullptr;
};

} // namespace live_symbols
