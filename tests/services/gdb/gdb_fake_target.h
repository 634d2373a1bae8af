// A fake target for the GDB server (GdbTargetOps) in-process: process 1 ("P1000001") with two
// threads and process 2 ("P1000002") with one, announced in the context list; registers and
// 64 KiB of memory at 0x10000 are plain buffers; run control is a suspended flag and a lock
// count per thread; an eventpoint made by a Z packet is hit by every thread that was resumed, at
// its next suspension; the auxiliary vector is 300 bytes counting up from 0. Used by the
// in-process tests and the fuzz target. Dispatch thread.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/myalloc.h"
#include "framework/signames.h"
#include "services/debug/breakpoints_service.h"
#include "services/gdb/gdb_client.h"
#include "services/gdb/gdb_server.h"

namespace gdb_fake {

constexpr uint64_t kMemBase = 0x10000;
constexpr size_t kMemSize = 0x10000;
constexpr size_t kRegBufSize = 256;

inline RegisterDefinition fake_row(const char *name, uint64_t offset, uint64_t size, int16_t id,
                                   uint16_t flags = 0) {
    RegisterDefinition d{};
    d.name = name;
    d.offset = offset;
    d.size = size;
    d.dwarf_id = d.eh_frame_id = id;
    d.flags = flags;
    return d;
}

// Rows of the x86-64 names the descriptions ask for, and one big-endian row.
inline RegisterDefinition fake_regs[] = {
    fake_row("rax", 0, 8, 0),       fake_row("rbx", 8, 8, 3),
    fake_row("rip", 16, 8, 16),     fake_row("eflags", 24, 4, 49),
    fake_row("cs", 28, 2, 51),      fake_row("cwd", 30, 2, 65),
    fake_row("st0", 32, 10, 33),    fake_row("xmm0", 48, 16, 17),
    fake_row("fs_base", 64, 8, 58), fake_row("big", 80, 64, 200, REGDEF_BIG_ENDIAN),
    fake_row(nullptr, 0, 0, -1),
};

struct FakeThread {
    std::vector<uint8_t> regs = std::vector<uint8_t>(kRegBufSize);
    bool intercepted = true;
    bool resumed = false; // since its last suspension
    int locks = 0;
};

struct FakeEventpoint {
    BreakpointRecord *record;
    void (*callback)(DebugContext *, void *);
    void *arg;
};

struct Fake {
    std::vector<std::string> attributes; // of each eventpoint made: "name=value;..."
    std::vector<std::string> resumes;    // "<thread id> mode <m>[ signal <n>]" per thread resumed
    DebugContext *processes[2];
    DebugContext *threads[3];
    std::map<DebugContext *, FakeThread> state;
    std::vector<uint8_t> memory = std::vector<uint8_t>(kMemSize);
    std::vector<FakeEventpoint> eventpoints;
    MemoryRegion region;
    MemoryMap map;
};

inline Fake *fake;

inline FakeThread *thread_state(DebugContext *ctx) {
    auto it = fake->state.find(ctx);
    return it == fake->state.end() ? nullptr : &it->second;
}

inline const char *fake_default_isa(DebugContext *) {
    return "X86_64";
}

inline RegisterDefinition *fake_reg_definitions(DebugContext *ctx) {
    return ctx->parent != nullptr ? fake_regs : nullptr;
}

// The bytes of def in the thread's buffer, or NULL (errno set) when they are not there.
inline uint8_t *fake_reg_bytes(DebugContext *ctx, RegisterDefinition *def, size_t size) {
    FakeThread *t = thread_state(ctx);
    if (t == nullptr || def->offset + size > kRegBufSize) {
        errno = EINVAL;
        return nullptr;
    }
    return t->regs.data() + def->offset;
}

inline int fake_read_reg(DebugContext *ctx, RegisterDefinition *def, size_t size, void *buf) {
    uint8_t *p = fake_reg_bytes(ctx, def, size);
    if (p == nullptr)
        return -1;
    memcpy(buf, p, size);
    return 0;
}

inline int fake_write_reg(DebugContext *ctx, RegisterDefinition *def, size_t size,
                          const void *buf) {
    uint8_t *p = fake_reg_bytes(ctx, def, size);
    if (p == nullptr)
        return -1;
    memcpy(p, buf, size);
    return 0;
}

inline bool in_memory(uint64_t addr, size_t size) {
    return addr >= kMemBase && size <= kMemSize && addr - kMemBase <= kMemSize - size;
}

inline int fake_read_mem(DebugContext *, uint64_t addr, void *buf, size_t size) {
    if (!in_memory(addr, size)) {
        errno = EFAULT;
        return -1;
    }
    memcpy(buf, fake->memory.data() + (addr - kMemBase), size);
    return 0;
}

inline int fake_write_mem(DebugContext *, uint64_t addr, void *buf, size_t size) {
    if (!in_memory(addr, size)) {
        errno = EFAULT;
        return -1;
    }
    memcpy(fake->memory.data() + (addr - kMemBase), buf, size);
    return 0;
}

inline int fake_is_intercepted(DebugContext *ctx) {
    FakeThread *t = thread_state(ctx);
    return t != nullptr && t->intercepted;
}

inline void fake_lock(DebugContext *ctx) {
    FakeThread *t = thread_state(ctx);
    if (t == nullptr)
        abort(); // only threads are held
    t->locks++;
}

inline void fake_unlock(DebugContext *ctx) {
    FakeThread *t = thread_state(ctx);
    if (t == nullptr || t->locks == 0)
        abort(); // an unlock without its lock
    t->locks--;
}

// A thread that ran since its last suspension hits every eventpoint on the way.
inline void suspend_thread(DebugContext *ctx) {
    FakeThread *t = thread_state(ctx);
    if (t == nullptr || t->intercepted)
        return;
    if (t->resumed) {
        std::vector<FakeEventpoint> live = fake->eventpoints;
        for (const FakeEventpoint &e : live)
            e.callback(ctx, e.arg);
    }
    t->intercepted = true;
    t->resumed = false;
}

// A process context stands for all its threads.
template <typename Fn> inline int for_threads(DebugContext *ctx, Fn fn) {
    if (ctx->parent != nullptr) {
        fn(ctx);
        return 0;
    }
    for (DebugContext *t : fake->threads) {
        if (t->parent == ctx)
            fn(t);
    }
    return 0;
}

inline int fake_suspend(DebugContext *ctx) {
    return for_threads(ctx, suspend_thread);
}

inline int fake_resume(DebugContext *ctx, int mode, int count, uint64_t, uint64_t) {
    if (count < 1 || mode < 0) {
        errno = EINVAL;
        return -1;
    }
    return for_threads(ctx, [mode](DebugContext *t) {
        FakeThread *s = thread_state(t);
        std::string r = std::string(t->id) + " mode " + std::to_string(mode);
        int sig = 0;
        if (!sigset_is_empty(&t->pending_signals) && sigset_get_next(&t->pending_signals, &sig))
            r += " signal " + std::to_string(sig);
        fake->resumes.push_back(r);
        if (s->intercepted) {
            s->intercepted = false;
            s->resumed = true;
        }
    });
}

inline const char *fake_state_name(DebugContext *ctx) {
    return fake_is_intercepted(ctx) ? "Suspended" : "Running";
}

inline int fake_memory_map(DebugContext *, MemoryMap **client_map, MemoryMap **os_map) {
    *client_map = nullptr;
    *os_map = &fake->map;
    return 0;
}

inline BreakpointRecord *fake_create_eventpoint(BreakpointAttribute *attrs,
                                                void (*callback)(DebugContext *, void *),
                                                void *arg) {
    std::string text;
    for (BreakpointAttribute *a = attrs; a != nullptr; a = a->next)
        text.append(a->name).append("=").append(a->value).append(";");
    fake->attributes.push_back(text);
    free_breakpoint_attributes(attrs);
    auto *bp = static_cast<BreakpointRecord *>(loc_alloc_zero(sizeof(BreakpointRecord)));
    fake->eventpoints.push_back({bp, callback, arg});
    return bp;
}

inline void fake_destroy_eventpoint(BreakpointRecord *bp) {
    for (size_t i = 0; i < fake->eventpoints.size(); i++) {
        if (fake->eventpoints[i].record == bp) {
            fake->eventpoints.erase(fake->eventpoints.begin() + static_cast<long>(i));
            loc_free(bp);
            return;
        }
    }
    abort(); // destroyed twice, or never made
}

inline int fake_exit_signal(DebugContext *, int *code) {
    *code = 0;
    return 0;
}

// 300 bytes with every frame byte in it, so the reply takes escapes.
inline int fake_read_auxv(DebugContext *, std::string *out) {
    for (int i = 0; i < 300; i++)
        out->push_back(static_cast<char>(i));
    return 0;
}

inline const GdbTargetOps fake_ops = {
    .default_isa = fake_default_isa,
    .reg_definitions = fake_reg_definitions,
    .read_reg = fake_read_reg,
    .write_reg = fake_write_reg,
    .read_mem = fake_read_mem,
    .write_mem = fake_write_mem,
    .is_intercepted = fake_is_intercepted,
    .lock = fake_lock,
    .unlock = fake_unlock,
    .suspend = fake_suspend,
    .resume = fake_resume,
    .state_name = fake_state_name,
    .memory_map = fake_memory_map,
    .create_eventpoint = fake_create_eventpoint,
    .destroy_eventpoint = fake_destroy_eventpoint,
    .exit_signal = fake_exit_signal,
    .read_auxv = fake_read_auxv,
};

inline DebugContext *announce(const char *id, DebugContext *process) {
    DebugContext *ctx = create_context(id);
    ctx->ref_count = 1;
    ctx->parent = process;
    ctx->process = process != nullptr ? process : ctx;
    list_add_last(&ctx->context_link, &context_root);
    return ctx;
}

inline void make_fake() {
    fake = new Fake();
    fake->processes[0] = announce("P1000001", nullptr);
    fake->processes[1] = announce("P1000002", nullptr);
    fake->threads[0] = announce("P1000001.1000001", fake->processes[0]);
    fake->threads[1] = announce("P1000001.1000003", fake->processes[0]);
    fake->threads[2] = announce("P1000002.1000002", fake->processes[1]);
    fake->threads[1]->name = loc_strdup("worker");
    fake->region.addr = kMemBase;
    fake->region.size = kMemSize;
    fake->region.file_name = loc_strdup("/fake/exe");
    fake->map.region_cnt = 1;
    fake->map.region_max = 1;
    fake->map.regions = &fake->region;
    gdb_set_target_for_tests(&fake_ops);
}

// Takes the fake contexts out of the context list, frees them and gives the server its own
// calls back.
inline void remove_fake() {
    gdb_set_target_for_tests(nullptr);
    for (DebugContext *ctx : fake->threads) {
        list_remove(&ctx->context_link);
        loc_free(ctx->name);
        loc_free(ctx);
    }
    for (DebugContext *ctx : fake->processes) {
        list_remove(&ctx->context_link);
        loc_free(ctx);
    }
    loc_free(fake->region.file_name);
    delete fake;
    fake = nullptr;
}

// Every thread suspended, registers and memory refilled, nothing recorded.
inline void reset_fake() {
    fake->attributes.clear();
    fake->resumes.clear();
    for (DebugContext *t : fake->threads) {
        FakeThread &s = fake->state[t];
        s = FakeThread();
        for (size_t i = 0; i < kRegBufSize; i++)
            s.regs[i] = static_cast<uint8_t>(i);
    }
    for (size_t i = 0; i < kMemSize; i++)
        fake->memory[i] = static_cast<uint8_t>(i * 7);
}

} // namespace gdb_fake
