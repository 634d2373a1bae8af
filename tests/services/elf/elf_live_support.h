// The live-process set-up of the ELF, DWARF, symbol and expression tests that attach a fixture
// through the real context layer: the ELF layer reads the process's memory map straight from
// /proc (as the MemoryMap service does), a fixture copy is started with its first line of output
// read (the addresses it prints, or its "ready"), and a running process is attached and stopped.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/personality.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "framework/context.h"
#include "framework/myalloc.h"
#include "services/elf/elf_map.h"
#include "system/linux/linux_test_support.h"
#include "system/linux/proc_maps.h"

namespace elf_live {

// The system map of the process the ELF layer asks about, read again on every call.
inline MemoryMap &proc_map() {
    static MemoryMap map;
    return map;
}

inline int proc_map_source(DebugContext *ctx, MemoryMap **client, MemoryMap **system) {
    context_clear_memory_map(&proc_map());
    if (context_get_memory_map(ctx, &proc_map()) < 0)
        return -1;
    *client = nullptr;
    *system = &proc_map();
    return 0;
}

// "key=hex key=hex ..." as a map; words without '=' are passed over.
inline std::map<std::string, uint64_t> parse_addresses(const std::string &line) {
    std::map<std::string, uint64_t> out;
    std::istringstream in(line);
    std::string kv;
    while (in >> kv) {
        const size_t eq = kv.find('=');
        if (eq != std::string::npos)
            out[kv.substr(0, eq)] = std::stoull(kv.substr(eq + 1), nullptr, 16);
    }
    return out;
}

class LiveTest : public lxtest::LinuxTest {
  protected:
    void SetUp() override {
        lxtest::LinuxTest::SetUp();
        elf_set_memory_map_source(proc_map_source);
    }
    void TearDown() override {
        lxtest::LinuxTest::TearDown();
        elf_set_memory_map_source(nullptr);
        context_clear_memory_map(&proc_map());
        loc_free(proc_map().regions);
        proc_map() = {};
    }
    // Starts exe with args (argv[0] is exe), its address space laid out the same on every run
    // when fixed (as setarch -R does), and reads its output up to the end of its first line (20
    // seconds at the most) into *line. The pid (killed by TearDown), or -1.
    pid_t launch(const std::string &exe, const std::vector<std::string> &args, bool fixed,
                 std::string *line) {
        std::vector<char *> argv = {const_cast<char *>(exe.c_str())};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) < 0)
            return -1;
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            if (fixed && personality(ADDR_NO_RANDOMIZE) < 0)
                _exit(126);
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
        close(fds[1]);
        if (pid < 0) {
            close(fds[0]);
            return -1;
        }
        children().push_back(pid);
        line->clear();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (line->find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buf[512];
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0)
                break;
            line->append(buf, static_cast<size_t>(n));
        }
        close(fds[0]);
        return pid;
    }
    // Attaches to the running process pid with stops left to the test (no automatic resume) and
    // waits until its thread pid is stopped: that thread, or NULL. *prs, when given, gets the
    // process context.
    DebugContext *attach_stopped(pid_t pid, DebugContext **prs = nullptr) {
        lxtest::set_auto_resume(false);
        DebugContext *p = lxtest::attach(pid, 0);
        if (prs != nullptr)
            *prs = p;
        if (p == nullptr)
            return nullptr;
        DebugContext *t = nullptr;
        const bool stopped = lxtest::run_until([&] {
            t = lxtest::thread(pid);
            return t != nullptr && t->stopped;
        });
        return stopped ? t : nullptr;
    }
};

} // namespace elf_live
