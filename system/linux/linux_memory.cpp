// Memory, registers, ISA and extra properties of Linux contexts.
#include "system/linux/linux_memory.h"

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "framework/cache.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "machine/x86_64/regset.h"
#include "system/linux/linux_context.h"
#include "system/linux/linux_sys.h"

namespace {

constexpr size_t WORD = 8;
constexpr size_t PROBE_MAX = 4096;

// Parts of the register buffer, each filled and written back by its own ptrace request.
constexpr size_t GREGS_END = sizeof(user_regs_struct);    // PTRACE_GETREGS block
constexpr size_t USER_END = offsetof(RegisterBuffer, fp); // PEEKUSER / POKEUSER words
constexpr size_t FP_END = offsetof(RegisterBuffer, tls);  // GETFPREGS / SETFPREGS block
constexpr size_t FP_SIZE = FP_END - USER_END;
constexpr size_t TLS_DESC_SIZE = sizeof(user_desc);
static_assert(FP_SIZE == sizeof(user_fpregs_struct));
static_assert(FP_END + REGSET_TLS_ENTRY_COUNT * TLS_DESC_SIZE == REGISTER_BUFFER_SIZE);

MemoryErrorInfo mem_err_info;
bool fast_path = true;

unsigned long ctx_bits(DebugContext *ctx) {
    return reinterpret_cast<unsigned long>(ctx);
}

// A stopped child thread of process prs other than pid, through which the memory of a process
// whose main thread is gone (a zombie while other threads live) can still be reached.
DebugContext *other_stopped_thread(DebugContext *prs, int pid) {
    if (prs->parent != nullptr)
        return nullptr;
    int prs_pid = linux_ext(prs)->pid;
    for (LINK *l = prs->children.next; l != &prs->children; l = l->next) {
        DebugContext *thread = cldl2ctxp(l);
        int tid = linux_ext(thread)->pid;
        if (!thread->exited && tid != pid && linux_task_state(prs_pid, tid) == 't')
            return thread;
    }
    return nullptr;
}

// One system call for the whole range; the bytes transferred from the start (all of them, or
// up to the first page it could not reach).
size_t fast_read(int pid, uint64_t address, void *buf, size_t size) {
    size_t done = 0;
    while (done < size) {
        size_t n = std::min<size_t>(size - done, SSIZE_MAX);
        iovec local = {static_cast<char *>(buf) + done, n};
        iovec remote = {reinterpret_cast<void *>(address + done), n};
        ssize_t res = process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (res <= 0)
            break;
        done += static_cast<size_t>(res);
    }
    return done;
}

// The process's /proc/<pid>/mem for writes, opened on first use and kept; -1 when it cannot be
// opened. *fresh tells whether it was opened just now.
int mem_fd(DebugContext *ctx, int pid, bool *fresh) {
    LinuxContextExtension *pext = linux_ext(ctx->process != nullptr ? ctx->process : ctx);
    *fresh = false;
    if (pext->mem_fd_open)
        return pext->mem_fd;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/mem", pid);
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    pext->mem_fd = fd;
    pext->mem_fd_open = 1;
    *fresh = true;
    return fd;
}

size_t pwrite_all(int fd, uint64_t address, const void *buf, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t res =
            pwrite(fd, static_cast<const char *>(buf) + done,
                   std::min<size_t>(size - done, SSIZE_MAX), static_cast<off_t>(address + done));
        if (res < 0 && errno == EINTR)
            continue;
        if (res <= 0)
            break;
        done += static_cast<size_t>(res);
    }
    return done;
}

// The write counterpart goes through /proc/<pid>/mem, which, like POKEDATA, may write pages the
// debuggee cannot (its code); process_vm_writev could not. A kept descriptor whose image is gone
// (an exec the layer has not seen) writes nothing without an error: it is opened again once.
size_t fast_write(DebugContext *ctx, int pid, uint64_t address, const void *buf, size_t size) {
    if (address > static_cast<uint64_t>(INT64_MAX) - size)
        return 0;
    bool fresh = false;
    int fd = mem_fd(ctx, pid, &fresh);
    if (fd < 0)
        return 0;
    errno = 0;
    size_t done = pwrite_all(fd, address, buf, size);
    if (done == 0 && errno == 0 && !fresh) {
        context_close_mem_fd(ctx->process != nullptr ? ctx->process : ctx);
        fd = mem_fd(ctx, pid, &fresh);
        if (fd >= 0)
            done = pwrite_all(fd, address, buf, size);
    }
    return done;
}

// The overlap of word w with [address, address + size) as offsets: [lo, hi) in the word and the
// position of lo in the caller's buffer.
struct WordSpan {
    size_t lo;
    size_t hi;
    size_t pos;
};

WordSpan word_span(uint64_t w, uint64_t address, size_t size) {
    uint64_t last = address + size - 1; // no wrap: checked by the callers
    uint64_t first = std::max(w, address);
    uint64_t end = std::min(w + (WORD - 1), last);
    return {static_cast<size_t>(first - w), static_cast<size_t>(end - w) + 1,
            static_cast<size_t>(first - address)};
}

// Number of aligned words from the one holding from to the one holding the last byte.
uint64_t word_count(uint64_t from, uint64_t address, size_t size) {
    uint64_t last = address + size - 1;
    return ((last & ~(WORD - 1)) - (from & ~(WORD - 1))) / WORD + 1;
}

size_t bytes_before(uint64_t fail_word, uint64_t address, size_t size) {
    if (fail_word <= address)
        return 0;
    return static_cast<size_t>(std::min<uint64_t>(fail_word - address, size));
}

// The error info of a failure at fail_word: further words are probed while they fail the same
// way, start inside the request and fewer than PROBE_MAX bytes were probed.
void fill_error_info(int pid, uint64_t address, size_t size, uint64_t fail_word, int err) {
    mem_err_info.error = err;
    mem_err_info.size_valid = bytes_before(fail_word, address, size);
    mem_err_info.size_error = WORD;
    uint64_t last = address + size - 1;
    uint64_t w = fail_word;
    while (mem_err_info.size_error < PROBE_MAX && last - w >= WORD) {
        w += WORD;
        int e = 0;
        linux_ptrace(PTRACE_PEEKDATA, pid, w, 0, &e);
        if (e != err)
            break;
        mem_err_info.size_error += WORD;
    }
}

// A failed word access: where, which request and the error.
struct WordFailure {
    uint64_t word;
    int request;
    int error;
};

void log_word_failure(DebugContext *ctx, const WordFailure &f) {
    if (f.request == PTRACE_POKEDATA) {
        print_trace(LOG_ALWAYS,
                    "error: ptrace(PTRACE_POKEDATA, ...) failed: ctx %#lx, id %s, addr %#lx, "
                    "error %d %s",
                    ctx_bits(ctx), ctx->id, static_cast<unsigned long>(f.word), f.error,
                    errno_to_str(f.error));
    } else {
        print_trace(LOG_CONTEXT,
                    "context: ptrace(PTRACE_PEEKDATA, ...) failed: ctx %#lx, id %s, addr %#lx, "
                    "error %d %s",
                    ctx_bits(ctx), ctx->id, static_cast<unsigned long>(f.word), f.error,
                    errno_to_str(f.error));
    }
}

// The word-by-word path: PTRACE_PEEKDATA for each word from the one holding from. 0, or the error
// (also in *fail).
int peek_words(int pid, uint64_t address, uint8_t *buf, size_t size, uint64_t from,
               WordFailure *fail) {
    uint64_t w = from & ~(WORD - 1);
    for (uint64_t n = word_count(from, address, size); n > 0; n--, w += WORD) {
        int err = 0;
        long word = linux_ptrace(PTRACE_PEEKDATA, pid, w, 0, &err);
        if (err != 0) {
            *fail = {w, PTRACE_PEEKDATA, err};
            return err;
        }
        WordSpan s = word_span(w, address, size);
        memcpy(buf + s.pos, reinterpret_cast<uint8_t *>(&word) + s.lo, s.hi - s.lo);
    }
    return 0;
}

// Word-by-word writes from the word holding from; partial words at either end are read and
// merged first. 0, or the error (also in *fail).
int poke_words(int pid, uint64_t address, const uint8_t *buf, size_t size, uint64_t from,
               WordFailure *fail) {
    uint64_t w = from & ~(WORD - 1);
    for (uint64_t n = word_count(from, address, size); n > 0; n--, w += WORD) {
        WordSpan s = word_span(w, address, size);
        long word = 0;
        int err = 0;
        if (s.lo != 0 || s.hi != WORD) {
            word = linux_ptrace(PTRACE_PEEKDATA, pid, w, 0, &err);
            if (err != 0) {
                *fail = {w, PTRACE_PEEKDATA, err};
                return err;
            }
        }
        memcpy(reinterpret_cast<uint8_t *>(&word) + s.lo, buf + s.pos, s.hi - s.lo);
        linux_ptrace(PTRACE_POKEDATA, pid, w, static_cast<uint64_t>(word), &err);
        if (err != 0) {
            *fail = {w, PTRACE_POKEDATA, err};
            return err;
        }
    }
    return 0;
}

// Common entry checks: logs, clears the error info, refuses a range that wraps. 1 to go on, 0
// for an empty range, -1 with EFAULT.
int begin_access(DebugContext *ctx, uint64_t address, size_t size, const char *what) {
    print_trace(LOG_CONTEXT, "context: %s memory ctx %#lx, id %s, address %#lx, size %zu", what,
                ctx_bits(ctx), ctx->id, static_cast<unsigned long>(address), size);
    mem_err_info.error = 0;
    if (size == 0)
        return 0;
    if (address + size < address) {
        print_trace(LOG_CONTEXT,
                    "context: %s past the end of memory: ctx %#lx, id %s, addr %#lx, size %u", what,
                    ctx_bits(ctx), ctx->id, static_cast<unsigned long>(address),
                    static_cast<unsigned>(size));
        errno = EFAULT;
        return -1;
    }
    return 1;
}

// Thread-area descriptor entry of a thread into desc (16 bytes). 0 or the error.
int mdep_get_other_regs(int pid, int entry, uint8_t *desc) {
    int err = 0;
    linux_ptrace(PTRACE_GET_THREAD_AREA, pid, static_cast<uint64_t>(entry),
                 reinterpret_cast<uint64_t>(desc), &err);
    return err;
}

// Thread-area descriptors are read-only here.
int mdep_set_other_regs() {
    return ERR_UNSUPPORTED;
}

// Bytes [from, to) of the register cache that are not valid yet, from the kernel, in the largest
// blocks the kernel offers. 0 or the error.
int fill_regs(DebugContext *ctx, size_t from, size_t to) {
    LinuxContextExtension *ext = linux_ext(ctx);
    int pid = ext->pid;
    uint8_t *regs = ext->regs;
    uint8_t *valid = ext->regs_valid;
    for (size_t i = from; i < to; i++) {
        if (valid[i])
            continue;
        int err = 0;
        if (i < GREGS_END) {
            linux_ptrace(PTRACE_GETREGS, pid, 0, reinterpret_cast<uint64_t>(regs), &err);
            if (err == 0) {
                memset(valid, 0xFF, GREGS_END);
                continue;
            }
        }
        if (i < USER_END) {
            size_t w = i & ~(WORD - 1);
            long word = linux_ptrace(PTRACE_PEEKUSER, pid, w, 0, &err);
            // A vanished task answers -1 with ESRCH: that is no register value.
            if (err != 0)
                return err;
            memcpy(regs + w, &word, WORD);
            memset(valid + w, 0xFF, WORD);
        } else if (i < FP_END) {
            // Zeroed first, so that a failed read never shows the values of an earlier stop.
            memset(regs + USER_END, 0, FP_SIZE);
            linux_ptrace(PTRACE_GETFPREGS, pid, 0, reinterpret_cast<uint64_t>(regs + USER_END),
                         &err);
            if (err != 0 && err != ESRCH)
                return err;
            memset(valid + USER_END, 0xFF, FP_SIZE);
        } else {
            size_t k = (i - FP_END) / TLS_DESC_SIZE;
            uint8_t *desc = regs + FP_END + k * TLS_DESC_SIZE;
            err = mdep_get_other_regs(pid, REGSET_TLS_ENTRY_FIRST + static_cast<int>(k), desc);
            if (err != 0)
                return err;
            memset(valid + FP_END + k * TLS_DESC_SIZE, 0xFF, TLS_DESC_SIZE);
        }
    }
    return 0;
}

// Checks a register access and gives its byte range in the buffer. 0, or -1 with errno.
int reg_range(DebugContext *ctx, RegisterDefinition *def, size_t offset, size_t size, size_t *from,
              size_t *to) {
    if (!context_has_state(ctx) || def == nullptr) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    if (linux_ext(ctx)->regs == nullptr) {
        errno = ERR_ALREADY_EXITED;
        return -1;
    }
    if (def->offset > REGISTER_BUFFER_SIZE || offset > REGISTER_BUFFER_SIZE - def->offset ||
        size > REGISTER_BUFFER_SIZE - def->offset - offset) {
        errno = ERR_INV_DATA_SIZE;
        return -1;
    }
    *from = static_cast<size_t>(def->offset) + offset;
    *to = *from + size;
    return 0;
}

int load_regs(DebugContext *ctx, size_t from, size_t to) {
    int err = fill_regs(ctx, from, to);
    if (err == 0)
        return 0;
    print_trace(LOG_ALWAYS, "error: reading registers failed: ctx %#lx, id %s, error %d %s",
                ctx_bits(ctx), ctx->id, err, errno_to_str(err));
    errno = err;
    return -1;
}

// The register row that holds byte i of the buffer, or NULL.
RegisterDefinition *reg_at(DebugContext *ctx, size_t i) {
    RegisterDefinition *defs = get_reg_definitions(ctx);
    for (RegisterDefinition *def = defs; def != nullptr && def->name != nullptr; def++) {
        if (def->size > 0 && def->offset <= i && i < def->offset + def->size)
            return def;
    }
    return nullptr;
}

int flush_error(DebugContext *ctx, size_t i, int err) {
    RegisterDefinition *def = reg_at(ctx, i);
    if (err != ESRCH || !linux_ext(ctx->process)->kill_sent) {
        print_trace(LOG_ALWAYS, "error: writing register %s failed: ctx %#lx, id %s, error %d %s",
                    def != nullptr ? def->name : "?", ctx_bits(ctx), ctx->id, err,
                    errno_to_str(err));
    }
    if (def != nullptr)
        set_fmt_errno(err, "Cannot write register %s", def->name);
    else
        errno = err;
    return -1;
}

// Forgets a part of the cache whose write-back failed: the kernel's value shows again at the
// next read, and the next flush does not fail on it once more.
void drop_marks(LinuxContextExtension *ext, size_t from, size_t to) {
    memset(ext->regs_dirty + from, 0, to - from);
    memset(ext->regs_valid + from, 0, to - from);
}

} // namespace

int context_read_mem(DebugContext *ctx, uint64_t address, void *buf, size_t size) {
    int go = begin_access(ctx, address, size, "read");
    if (go <= 0)
        return go;
    int pid = linux_ext(ctx)->pid;
    size_t done = fast_path ? fast_read(pid, address, buf, size) : 0;
    WordFailure fail = {};
    int err = done < size ? peek_words(pid, address, static_cast<uint8_t *>(buf), size,
                                       address + done, &fail)
                          : 0;
    if (err == ESRCH && ctx->parent == nullptr) {
        DebugContext *thread = other_stopped_thread(ctx, pid);
        if (thread != nullptr)
            return context_read_mem(thread, address, buf, size);
    }
    if (err != 0)
        log_word_failure(ctx, fail);
    size_t valid = err != 0 ? bytes_before(fail.word, address, size) : size;
    const ContextLayerHooks *hooks = context_layer_hooks();
    if (hooks->check_breakpoints_on_memory_read != nullptr &&
        hooks->check_breakpoints_on_memory_read(ctx, address, buf, valid) < 0) {
        return -1;
    }
    if (err != 0) {
        fill_error_info(pid, address, size, fail.word, err);
        errno = err;
        return -1;
    }
    return 0;
}

int context_write_mem(DebugContext *ctx, uint64_t address, void *buf, size_t size) {
    int go = begin_access(ctx, address, size, "write");
    if (go <= 0)
        return go;
    const ContextLayerHooks *hooks = context_layer_hooks();
    if (hooks->check_breakpoints_on_memory_write != nullptr &&
        hooks->check_breakpoints_on_memory_write(ctx, address, buf, size) < 0) {
        return -1;
    }
    int pid = linux_ext(ctx)->pid;
    size_t done = fast_path ? fast_write(ctx, pid, address, buf, size) : 0;
    if (done == size)
        return 0;
    WordFailure fail = {};
    int err =
        poke_words(pid, address, static_cast<const uint8_t *>(buf), size, address + done, &fail);
    if (err == 0)
        return 0;
    if (err == ESRCH && ctx->parent == nullptr) {
        DebugContext *thread = other_stopped_thread(ctx, pid);
        if (thread != nullptr) {
            // The retry masks the breakpoints again: give it the caller's bytes back first.
            if (hooks->check_breakpoints_on_memory_read != nullptr &&
                hooks->check_breakpoints_on_memory_read(ctx, address, buf, size) < 0) {
                return -1;
            }
            return context_write_mem(thread, address, buf, size);
        }
    }
    log_word_failure(ctx, fail);
    fill_error_info(pid, address, size, fail.word, err);
    if (hooks->rollback_breakpoints_on_memory_write != nullptr)
        hooks->rollback_breakpoints_on_memory_write(ctx, address,
                                                    bytes_before(fail.word, address, size));
    errno = err;
    return -1;
}

void context_close_mem_fd(DebugContext *prs) {
    LinuxContextExtension *ext = linux_ext(prs);
    if (!ext->mem_fd_open)
        return;
    close(ext->mem_fd);
    ext->mem_fd = 0;
    ext->mem_fd_open = 0;
}

int context_get_mem_error_info(MemoryErrorInfo *info) {
    if (mem_err_info.error == 0) {
        set_errno(ERR_OTHER, "Extended memory error info not available");
        return -1;
    }
    *info = mem_err_info;
    return 0;
}

void context_mem_set_fast_path(int enabled) {
    fast_path = enabled != 0;
}

int context_read_reg(DebugContext *ctx, RegisterDefinition *def, size_t offset, size_t size,
                     void *buf) {
    size_t from = 0;
    size_t to = 0;
    if (reg_range(ctx, def, offset, size, &from, &to) < 0 || load_regs(ctx, from, to) < 0)
        return -1;
    if (buf != nullptr)
        memcpy(buf, linux_ext(ctx)->regs + from, size);
    return 0;
}

int context_write_reg(DebugContext *ctx, RegisterDefinition *def, size_t offset, size_t size,
                      const void *buf) {
    size_t from = 0;
    size_t to = 0;
    if (reg_range(ctx, def, offset, size, &from, &to) < 0 || load_regs(ctx, from, to) < 0)
        return -1;
    LinuxContextExtension *ext = linux_ext(ctx);
    const auto *bytes = static_cast<const uint8_t *>(buf);
    for (size_t i = from; i < to; i++) {
        if (ext->regs[i] == bytes[i - from])
            continue;
        ext->regs[i] = bytes[i - from];
        ext->regs_dirty[i] = 0xFF;
    }
    return 0;
}

int flush_regs(DebugContext *ctx) {
    if (!context_has_state(ctx)) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    LinuxContextExtension *ext = linux_ext(ctx);
    if (ext->regs == nullptr)
        return 0;
    int pid = ext->pid;
    size_t i = 0;
    while (i < REGISTER_BUFFER_SIZE) {
        if (!ext->regs_dirty[i]) {
            // Every resume flushes, most often with one word dirty at most: clean marks are
            // skipped a word at a time.
            uint64_t marks = 0;
            if (i % WORD == 0 && i + WORD <= REGISTER_BUFFER_SIZE) {
                memcpy(&marks, ext->regs_dirty + i, WORD);
                if (marks == 0) {
                    i += WORD;
                    continue;
                }
            }
            i++;
            continue;
        }
        int err = 0;
        if (i < USER_END) {
            size_t w = i & ~(WORD - 1);
            long word = 0;
            memcpy(&word, ext->regs + w, WORD);
            linux_ptrace(PTRACE_POKEUSER, pid, w, static_cast<uint64_t>(word), &err);
            if (err != 0) {
                drop_marks(ext, w, w + WORD);
                return flush_error(ctx, i, err);
            }
            memset(ext->regs_dirty + w, 0, WORD);
            i = w + WORD;
        } else if (i < FP_END) {
            linux_ptrace(PTRACE_SETFPREGS, pid, 0, reinterpret_cast<uint64_t>(ext->regs + USER_END),
                         &err);
            if (err != 0) {
                drop_marks(ext, USER_END, FP_END);
                return flush_error(ctx, i, err);
            }
            memset(ext->regs_dirty + USER_END, 0, FP_SIZE);
            i = FP_END;
        } else {
            size_t end = i;
            while (end < REGISTER_BUFFER_SIZE && ext->regs_dirty[end])
                end++;
            drop_marks(ext, i, end);
            return flush_error(ctx, i, mdep_set_other_regs());
        }
    }
    return 0;
}

unsigned context_word_size(DebugContext *) {
    return WORD;
}

int context_get_canonical_addr(DebugContext *ctx, uint64_t addr, DebugContext **canonical_ctx,
                               uint64_t *canonical_addr, uint64_t *block_addr,
                               uint64_t *block_size) {
    constexpr uint64_t BLOCK = 0x100000;
    *canonical_ctx = ctx->process;
    if (canonical_addr != nullptr)
        *canonical_addr = addr;
    if (block_addr != nullptr)
        *block_addr = addr & ~(BLOCK - 1);
    if (block_size != nullptr)
        *block_size = BLOCK;
    return 0;
}

int context_get_isa(DebugContext *ctx, uint64_t addr, ContextISA *isa) {
    static const uint8_t arm_bp[] = {0xF0, 0x01, 0xF0, 0xE7};
    static const uint8_t thumb_bp[] = {0x01, 0xDE};
    memset(isa, 0, sizeof(*isa));
    isa->default_isa = "X86_64";
    const ContextLayerHooks *hooks = context_layer_hooks();
    if (cache_channel() != nullptr && hooks->get_context_isa != nullptr &&
        hooks->get_context_isa(ctx, addr, &isa->isa, &isa->addr, &isa->size) < 0) {
        return -1;
    }
    const char *name = isa->isa != nullptr ? isa->isa : isa->default_isa;
    auto is = [name](const char *s) { return strcmp(name, s) == 0; };
    if (is("386") || is("X86_64")) {
        isa->max_instruction_size = 15;
    } else if (is("ARM")) {
        isa->bp_encoding = arm_bp;
        isa->bp_size = sizeof(arm_bp);
        isa->max_instruction_size = 4;
        isa->alignment = 4;
    } else if (is("A64") || is("PPC") || is("PPC64") || is("MicroBlaze") || is("MicroBlaze64")) {
        isa->max_instruction_size = 4;
        isa->alignment = 4;
    } else if (is("Thumb") || is("ThumbEE")) {
        isa->bp_encoding = thumb_bp;
        isa->bp_size = sizeof(thumb_bp);
        isa->max_instruction_size = 4;
        isa->alignment = 2;
    } else if (is("Riscv32") || is("Riscv64") || is("Riscv128")) {
        isa->max_instruction_size = 4;
        isa->alignment = 2;
    }
    return 0;
}

int context_get_extra_properties(DebugContext *ctx, const char ***names, const char ***values,
                                 int *cnt) {
    *names = nullptr;
    *values = nullptr;
    *cnt = 0;
    if (ctx->parent != nullptr)
        context_refresh_thread_name(ctx);
    const char *info = ctx->parent != nullptr ? linux_ext(ctx)->extra_info : nullptr;
    if (info == nullptr)
        return 0;
    *names = static_cast<const char **>(tmp_alloc(sizeof(char *)));
    *values = static_cast<const char **>(tmp_alloc(sizeof(char *)));
    (*names)[0] = "AdditionalInfo";
    (*values)[0] = tmp_strdup(info);
    *cnt = 1;
    return 0;
}

int context_get_supported_bp_access_types(DebugContext *ctx) {
    const ContextLayerHooks *hooks = context_layer_hooks();
    return hooks->cpu_bp_get_capabilities != nullptr ? hooks->cpu_bp_get_capabilities(ctx) : 0;
}

int context_plant_breakpoint(ContextBreakpoint *bp) {
    const ContextLayerHooks *hooks = context_layer_hooks();
    if (hooks->cpu_bp_plant == nullptr) {
        errno = ERR_UNSUPPORTED;
        return -1;
    }
    return hooks->cpu_bp_plant(bp);
}

int context_unplant_breakpoint(ContextBreakpoint *bp) {
    const ContextLayerHooks *hooks = context_layer_hooks();
    if (hooks->cpu_bp_remove == nullptr) {
        errno = ERR_UNSUPPORTED;
        return -1;
    }
    return hooks->cpu_bp_remove(bp);
}
