// Memory and registers of real stopped processes: reads and writes on both paths (one system
// call, and word by word) compared with /proc/<pid>/mem, the partial results at an
// unmapped boundary, breakpoint masking in its places, reads through another thread when the
// main thread is gone, and the register cache compared with ptrace, gdb's "info registers" and
// /proc/<pid>/syscall, with its failure rules (vanished tasks, failed write-backs).
#include "system/linux/linux_memory.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/mdep.h"
#include "system/linux/linux_context.h"
#include "system/linux/linux_sys.h"
#include "system/linux/linux_test_support.h"
#include "tests/support/process.h"

using namespace lxtest;

// A thread that loads known values into some registers and then spins on one instruction, so
// that every register keeps its value wherever and whenever it is looked at.
// It stores 1 into *ready right before the loop: from then on the PC is qrx_spin_loop.
extern "C" void qrx_spin_regs(const void *xmm_pattern, volatile int *ready);
extern "C" char qrx_spin_loop[];
asm(R"(
    .text
    .globl qrx_spin_regs
    .type qrx_spin_regs, @function
qrx_spin_regs:
    movabs $0x1122334455667788, %r12
    movabs $0x0102030405060708, %rbx
    movdqu (%rdi), %xmm15
    movl $1, (%rsi)
    .globl qrx_spin_loop
qrx_spin_loop:
    jmp qrx_spin_loop
    .size qrx_spin_regs, . - qrx_spin_regs
)");

namespace {

constexpr size_t PAGE = 4096;
constexpr uint64_t R12_VALUE = 0x1122334455667788;
const uint8_t XMM_PATTERN[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

void pause_forever(void *) {
    for (;;)
        pause();
}

void spin_regs(void *ready) {
    qrx_spin_regs(XMM_PATTERN, static_cast<volatile int *>(ready));
}

uint8_t pattern(size_t i) {
    return static_cast<uint8_t>(i * 7 + 3);
}

// Four pages in the child, at the address they have here: page 0 readable and writable, page 1
// inaccessible to the debuggee (PROT_NONE, still reachable with ptrace), pages 2 and 3 unmapped.
uint8_t *area = nullptr;

void area_child(void *) {
    mprotect(area + PAGE, PAGE, PROT_NONE);
    munmap(area + 2 * PAGE, 2 * PAGE);
    for (;;)
        pause();
}

// The child's bytes through /proc/<pid>/mem (the oracle), or "" when unreadable.
std::vector<uint8_t> proc_mem(pid_t pid, uint64_t addr, size_t size) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/mem", pid);
    std::vector<uint8_t> buf(size);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? pread(fd, buf.data(), size, static_cast<off_t>(addr)) : -1;
    if (fd >= 0)
        close(fd);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

void proc_mem_write(pid_t pid, uint64_t addr, const void *data, size_t size) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/mem", pid);
    int fd = open(path, O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, data, size, static_cast<off_t>(addr)), static_cast<ssize_t>(size));
    close(fd);
}

// Puts the pattern back into the first pages of the child's area; returns it.
std::vector<uint8_t> restore_area(pid_t pid, size_t pages) {
    std::vector<uint8_t> orig(pages * PAGE);
    for (size_t i = 0; i < orig.size(); i++)
        orig[i] = pattern(i);
    proc_mem_write(pid, reinterpret_cast<uint64_t>(area), orig.data(), orig.size());
    return orig;
}

class LinuxMemoryTest : public LinuxTest {
  protected:
    void SetUp() override {
        LinuxTest::SetUp();
        set_auto_resume(false);
    }
    void TearDown() override {
        LinuxTest::TearDown();
        if (area != nullptr)
            munmap(area, 4 * PAGE);
        area = nullptr;
    }

    // A stopped child with the four-page area; its process context.
    DebugContext *area_process(pid_t *pid) {
        area = static_cast<uint8_t *>(
            mmap(nullptr, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(area, MAP_FAILED);
        for (size_t i = 0; i < 2 * PAGE; i++)
            area[i] = pattern(i);
        *pid = fork_child(area_child, nullptr);
        EXPECT_GT(*pid, 0);
        // The child has changed its protections once it waits in pause().
        EXPECT_TRUE(run_until([&] { return linux_task_state(*pid, *pid) == 'S'; }));
        return attach(*pid, 0);
    }

    // A stopped thread of a child spinning in qrx_spin_regs.
    DebugContext *spinning_thread(pid_t *pid) {
        void *shared =
            mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(shared, MAP_FAILED);
        auto *ready = static_cast<volatile int *>(shared);
        *pid = fork_child(spin_regs, shared);
        EXPECT_GT(*pid, 0);
        bool spinning = run_until([&] { return *ready == 1; });
        munmap(shared, PAGE);
        if (!spinning || attach(*pid, 0) == nullptr)
            return nullptr;
        return thread(*pid);
    }
};

struct ReadResult {
    int rc;
    int error;
    MemoryErrorInfo info;
    std::vector<uint8_t> bytes;
    bool operator==(const ReadResult &o) const {
        return rc == o.rc && error == o.error && info.error == o.info.error &&
               info.size_valid == o.info.size_valid && info.size_error == o.info.size_error &&
               bytes == o.bytes;
    }
};

ReadResult read_mem(DebugContext *ctx, uint64_t addr, size_t size, bool fast) {
    context_mem_set_fast_path(fast);
    ReadResult r = {};
    r.bytes.assign(size, 0xEE);
    errno = 0;
    r.rc = context_read_mem(ctx, addr, r.bytes.data(), size);
    r.error = errno;
    if (r.rc < 0) {
        EXPECT_EQ(context_get_mem_error_info(&r.info), 0);
    }
    return r;
}

// Reads inside and across the boundaries of the area: the same bytes, errors and error ranges
// on both paths: size_valid is what lies before the failing word, size_error grows
// in 8-byte steps while the following words of the request fail alike, up to 4096.
TEST_F(LinuxMemoryTest, ReadsGiveTheSameResultsOnBothPaths) {
    pid_t pid = 0;
    DebugContext *prs = area_process(&pid);
    ASSERT_NE(prs, nullptr);
    const uint64_t base = reinterpret_cast<uint64_t>(area);
    const struct {
        const char *what;
        uint64_t offset;
        size_t size;
        int rc;
        size_t size_valid;
        size_t size_error;
    } cases[] = {
        {"3 bytes from an address ending in 6", 6, 3, 0, 0, 0},
        {"one whole word", 8, 8, 0, 0, 0},
        {"into the page the debuggee cannot read", PAGE - 6, 16, 0, 0, 0},
        {"a whole page", 0, PAGE, 0, 0, 0},
        {"into the unmapped page, second word fails", 2 * PAGE - 6, 17, -1, 6, 16},
        {"far into the unmapped pages", 2 * PAGE - 6, 6 + 5000, -1, 6, 4096},
        {"starting in the unmapped page", 2 * PAGE + 3, 20, -1, 0, 24},
        {"one byte of an unmapped word", 2 * PAGE + 1, 1, -1, 0, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ReadResult fast = read_mem(prs, base + c.offset, c.size, true);
        ReadResult slow = read_mem(prs, base + c.offset, c.size, false);
        EXPECT_EQ(fast, slow) << "both paths agree";
        EXPECT_EQ(slow.rc, c.rc);
        size_t good = c.rc == 0 ? c.size : c.size_valid;
        if (c.rc < 0) {
            EXPECT_EQ(slow.error, EIO);
            EXPECT_EQ(slow.info.error, EIO);
            EXPECT_EQ(slow.info.size_valid, c.size_valid);
            EXPECT_EQ(slow.info.size_error, c.size_error);
        }
        std::vector<uint8_t> expected(good);
        for (size_t i = 0; i < good; i++)
            expected[i] = pattern(c.offset + i);
        EXPECT_EQ(std::vector<uint8_t>(slow.bytes.begin(), slow.bytes.begin() + good), expected);
        if (c.rc == 0) {
            EXPECT_EQ(slow.bytes, proc_mem(pid, base + c.offset, c.size));
        }
    }
    // A range that wraps around the address space, and an empty one.
    uint8_t b[32];
    errno = 0;
    EXPECT_EQ(context_read_mem(prs, ~uint64_t{0} - 15, b, sizeof(b)), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(context_read_mem(prs, 0, b, 0), 0);
    MemoryErrorInfo info;
    EXPECT_EQ(context_get_mem_error_info(&info), -1) << "the last access did not fail";
    EXPECT_STREQ(errno_to_str(errno), "Extended memory error info not available");
}

// Writes: partial words at both ends keep their neighbours, the inaccessible page is written
// like any other, and a write into unmapped memory fails at its word with the bytes before it
// written.
TEST_F(LinuxMemoryTest, WritesReachTheDebuggeeOnBothPaths) {
    pid_t pid = 0;
    DebugContext *prs = area_process(&pid);
    ASSERT_NE(prs, nullptr);
    const uint64_t base = reinterpret_cast<uint64_t>(area);
    const struct {
        const char *what;
        uint64_t offset;
        size_t size;
        int rc;
        size_t written; // bytes that reach memory
    } cases[] = {
        {"3 bytes inside a word", 6, 3, 0, 3},
        {"across two pages", PAGE - 5, 30, 0, 30},
        {"a page and a half", 100, PAGE + PAGE / 2, 0, PAGE + PAGE / 2},
        {"into the unmapped page", 2 * PAGE - 10, 20, -1, 10},
    };
    for (bool fast : {true, false}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (fast ? " (fast)" : " (words)"));
            std::vector<uint8_t> orig = restore_area(pid, 2);
            std::vector<uint8_t> data(c.size);
            for (size_t i = 0; i < c.size; i++)
                data[i] = static_cast<uint8_t>(0x80 ^ i);
            context_mem_set_fast_path(fast);
            errno = 0;
            EXPECT_EQ(context_write_mem(prs, base + c.offset, data.data(), c.size), c.rc);
            std::vector<uint8_t> expected = orig;
            for (size_t i = 0; i < c.written; i++)
                expected[c.offset + i] = data[i];
            EXPECT_EQ(proc_mem(pid, base, 2 * PAGE), expected);
            if (c.rc < 0) {
                EXPECT_EQ(errno, EIO);
                MemoryErrorInfo info;
                ASSERT_EQ(context_get_mem_error_info(&info), 0);
                EXPECT_EQ(info.size_valid, c.written);
                EXPECT_EQ(info.size_error, 16u);
            }
        }
    }
}

// Planted breakpoints are masked in every access, on both paths: a read shows the saved code, a
// write goes into the saved code and leaves the breakpoint instruction in memory; a failed read
// masks only the bytes that were read.
TEST_F(LinuxMemoryTest, BreakpointMaskingHooksSeeTheBytesInTheirPlaces) {
    pid_t pid = 0;
    DebugContext *prs = area_process(&pid);
    ASSERT_NE(prs, nullptr);
    static uint64_t bp_addr;
    static uint8_t saved;
    static std::vector<size_t> read_sizes;
    bp_addr = reinterpret_cast<uint64_t>(area) + 10;
    ContextLayerHooks hooks = {};
    hooks.check_breakpoints_on_memory_read = [](DebugContext *, uint64_t addr, void *buf,
                                                size_t size) {
        read_sizes.push_back(size);
        if (bp_addr >= addr && bp_addr < addr + size)
            static_cast<uint8_t *>(buf)[bp_addr - addr] = saved;
        return 0;
    };
    hooks.check_breakpoints_on_memory_write = [](DebugContext *, uint64_t addr, void *buf,
                                                 size_t size) {
        if (bp_addr >= addr && bp_addr < addr + size) {
            saved = static_cast<uint8_t *>(buf)[bp_addr - addr];
            static_cast<uint8_t *>(buf)[bp_addr - addr] = 0xCC;
        }
        return 0;
    };
    context_layer_set_hooks(&hooks);
    for (bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "fast" : "words");
        context_mem_set_fast_path(fast);
        restore_area(pid, 1);
        uint8_t cc = 0xCC;
        proc_mem_write(pid, bp_addr, &cc, 1);
        saved = 0x42;
        read_sizes.clear();
        uint8_t buf[8] = {};
        ASSERT_EQ(context_read_mem(prs, bp_addr - 2, buf, sizeof(buf)), 0);
        EXPECT_EQ(buf[2], 0x42) << "the debuggee's own byte";
        EXPECT_EQ(buf[1], pattern(9));
        EXPECT_EQ(read_sizes, std::vector<size_t>{8});

        uint8_t data[4] = {1, 2, 3, 4};
        ASSERT_EQ(context_write_mem(prs, bp_addr - 1, data, sizeof(data)), 0);
        EXPECT_EQ(saved, 2) << "the written byte went into the saved code";
        EXPECT_EQ(proc_mem(pid, bp_addr - 1, 4), (std::vector<uint8_t>{1, 0xCC, 3, 4}));

        read_sizes.clear();
        std::vector<uint8_t> big(30);
        uint64_t edge = reinterpret_cast<uint64_t>(area) + 2 * PAGE - 6;
        EXPECT_EQ(context_read_mem(prs, edge, big.data(), big.size()), -1);
        EXPECT_EQ(read_sizes, std::vector<size_t>{6}) << "only the bytes read are masked";
    }
}

// The main thread has ended while another lives: the process's memory is read and written
// through that thread, as for any task that answers ESRCH.
TEST_F(LinuxMemoryTest, MemoryOfAProcessWithoutItsMainThreadIsReachedThroughAnother) {
    set_auto_resume(true);
    pid_t pid = spawn_debuggee({"leader-exit"}, true);
    ASSERT_GT(pid, 0);
    DebugContext *prs = attach(pid, CONTEXT_ATTACH_SELF);
    ASSERT_NE(prs, nullptr);
    DebugContext *main_thread = thread(pid);
    DebugContext *other = nullptr;
    ASSERT_TRUE(run_until([&] {
        for (LINK *l = prs->children.next; l != &prs->children; l = l->next) {
            DebugContext *t = cldl2ctxp(l);
            if (t != main_thread && !t->exited)
                other = t;
        }
        return other != nullptr && main_thread->exiting && !main_thread->stopped &&
               linux_task_state(pid, pid) == 'Z';
    }));
    // Stop the other thread where it waits.
    set_auto_resume(false);
    int other_tid = linux_ext(other)->pid;
    ASSERT_EQ(tkill(other_tid, SIGSTOP), 0);
    ASSERT_TRUE(run_until([&] { return other->stopped; }));
    ASSERT_TRUE(run_until([&] { return linux_task_state(pid, other_tid) == 't'; }));

    uint64_t sp = 0;
    ASSERT_EQ(context_read_reg(other, reg(other, "rsp"), 0, 8, &sp), 0);
    for (bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "fast" : "words");
        context_mem_set_fast_path(fast);
        uint8_t buf[24];
        ASSERT_EQ(context_read_mem(prs, sp, buf, sizeof(buf)), 0) << errno_to_str(errno);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + sizeof(buf)), proc_mem(other_tid, sp, 24));
        uint8_t data[5] = {9, 8, 7, 6, 5};
        ASSERT_EQ(context_write_mem(prs, sp + 3, data, sizeof(data)), 0) << errno_to_str(errno);
        EXPECT_EQ(proc_mem(other_tid, sp + 3, 5), std::vector<uint8_t>(data, data + 5));
        ASSERT_EQ(context_write_mem(prs, sp + 3, buf + 3, sizeof(data)), 0);
    }
}

// Registers of a thread stopped in the spin loop: the values it loaded, the kernel's blocks,
// filled whole and only when a byte is missing.
TEST_F(LinuxMemoryTest, RegistersAreReadFromTheKernelBlocks) {
    pid_t pid = 0;
    DebugContext *t = spinning_thread(&pid);
    ASSERT_NE(t, nullptr);
    LinuxContextExtension *ext = linux_ext(t);
    uint64_t rip = 0;
    ASSERT_EQ(context_read_reg(t, reg(t, "rip"), 0, 8, &rip), 0);
    EXPECT_EQ(rip, reinterpret_cast<uint64_t>(qrx_spin_loop));
    for (size_t i = 0; i < REGISTER_BUFFER_SIZE; i++)
        ASSERT_EQ(ext->regs_valid[i], i < sizeof(user_regs_struct) ? 0xFF : 0) << i;

    user_regs_struct kregs;
    ASSERT_EQ(ptrace(PTRACE_GETREGS, pid, 0, &kregs), 0);
    EXPECT_EQ(memcmp(ext->regs, &kregs, sizeof(kregs)), 0);
    uint64_t r12 = 0;
    ASSERT_EQ(context_read_reg(t, reg(t, "r12"), 0, 8, &r12), 0);
    EXPECT_EQ(r12, R12_VALUE);
    uint32_t eflags = 0;
    ASSERT_EQ(context_read_reg(t, reg(t, "eflags"), 0, 4, &eflags), 0);
    EXPECT_EQ(eflags, static_cast<uint32_t>(kregs.eflags));

    uint8_t xmm[16];
    ASSERT_EQ(context_read_reg(t, reg(t, "xmm15"), 0, 16, xmm), 0);
    EXPECT_EQ(memcmp(xmm, XMM_PATTERN, 16), 0);
    user_fpregs_struct fp;
    ASSERT_EQ(ptrace(PTRACE_GETFPREGS, pid, 0, &fp), 0);
    EXPECT_EQ(memcmp(ext->regs + 912, &fp, sizeof(fp)), 0);
    uint8_t st0[10];
    ASSERT_EQ(context_read_reg(t, reg(t, "st0"), 0, 10, st0), 0);

    // Debug registers word by word; the thread-area descriptors through GET_THREAD_AREA.
    uint64_t dr7 = ~uint64_t{0};
    ASSERT_EQ(context_read_reg(t, reg(t, "dr7"), 0, 8, &dr7), 0);
    EXPECT_EQ(dr7, 0u);
    EXPECT_EQ(ext->regs_valid[904], 0xFF);
    EXPECT_EQ(ext->regs_valid[896], 0) << "only the word asked for";
    uint32_t fs32 = 1;
    ASSERT_EQ(context_read_reg(t, reg(t, "fs_base32"), 0, 4, &fs32), 0);
    EXPECT_EQ(ext->regs_valid[1424], 0xFF);
    EXPECT_EQ(ext->regs_valid[1440], 0);

    // Offsets that leave the buffer, and contexts without registers.
    RegisterDefinition *rip_def = reg(t, "rip");
    errno = 0;
    EXPECT_EQ(context_read_reg(t, rip_def, REGISTER_BUFFER_SIZE, 8, nullptr), -1);
    EXPECT_EQ(errno, ERR_INV_DATA_SIZE);
    EXPECT_EQ(context_read_reg(t->parent, rip_def, 0, 8, nullptr), -1);
    EXPECT_EQ(errno, ERR_INV_CONTEXT);
}

// A thread stopped in pause(): /proc/<pid>/syscall shows the system call, stack pointer and
// program counter that the registers hold.
TEST_F(LinuxMemoryTest, RegistersMatchProcSyscall) {
    pid_t pid = fork_child(pause_forever, nullptr);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(run_until([&] { return linux_task_state(pid, pid) == 'S'; }));
    ASSERT_NE(attach(pid, 0), nullptr);
    DebugContext *t = thread(pid);
    ASSERT_NE(t, nullptr);
    char path[64];
    char text[512];
    snprintf(path, sizeof(path), "/proc/%d/syscall", pid);
    ASSERT_GT(linux_read_text(path, text, sizeof(text)), 0);
    std::vector<unsigned long long> fields;
    char *p = text;
    while (*p != 0 && *p != '\n') {
        char *end = nullptr;
        fields.push_back(strtoull(p, &end, 0));
        if (end == p)
            break;
        p = end;
    }
    ASSERT_EQ(fields.size(), 9u) << text;
    uint64_t nr = 0;
    uint64_t sp = 0;
    uint64_t pc = 0;
    ASSERT_EQ(context_read_reg(t, reg(t, "rsp"), 0, 8, &sp), 0);
    ASSERT_EQ(context_read_reg(t, reg(t, "rip"), 0, 8, &pc), 0);
    // orig_rax came with the general block that the reads above filled.
    memcpy(&nr, linux_ext(t)->regs + offsetof(user_regs_struct, orig_rax), 8);
    EXPECT_EQ(fields[0], nr);
    EXPECT_EQ(fields[7], sp);
    EXPECT_EQ(fields[8], pc);
}

// gdb attached to the same spinning process shows the values the layer read.
TEST_F(LinuxMemoryTest, RegistersMatchGdbInfoRegisters) {
    pid_t pid = 0;
    DebugContext *t = spinning_thread(&pid);
    ASSERT_NE(t, nullptr);
    const char *names[] = {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp",     "rsp",    "r8",
                           "r9",  "r10", "r11", "r12", "r13", "r14", "r15",     "rip",    "eflags",
                           "cs",  "ss",  "ds",  "es",  "fs",  "gs",  "fs_base", "gs_base"};
    std::map<std::string, uint64_t> ours;
    for (const char *name : names) {
        RegisterDefinition *def = reg(t, name);
        ASSERT_NE(def, nullptr);
        uint64_t v = 0;
        ASSERT_EQ(context_read_reg(t, def, 0, def->size, &v), 0) << name;
        ours[name] = v;
    }
    // The registers do not change in the spin loop, so gdb sees them running or stopped.
    ASSERT_EQ(ptrace(PTRACE_DETACH, pid, 0, 0), 0);
    std::string cmd =
        "gdb -nx -batch -ex 'set auto-load off' -ex 'attach " + std::to_string(pid) +
        "' -ex 'info registers' -ex 'info registers fs_base gs_base' -ex detach 2>/dev/null";
    // Not through popen: gdb attaching waits for SIGCHLD (see sigchld_block.h).
    std::istringstream gdb_out(qrx_test::shell_output(cmd));
    std::map<std::string, uint64_t> theirs;
    std::string line;
    while (std::getline(gdb_out, line)) {
        char name[32];
        unsigned long long v = 0;
        if (sscanf(line.c_str(), "%31s 0x%llx", name, &v) == 2)
            theirs[name] = v;
    }
    ASSERT_FALSE(theirs.empty()) << "gdb printed no registers";
    for (const char *name : names) {
        ASSERT_EQ(theirs.count(name), 1u) << name;
        EXPECT_EQ(ours[name], theirs[name]) << name;
    }
}

// Writes stay in the cache until flush_regs; equal values mark nothing; general and debug
// registers reach the kernel word by word, the floating-point block whole.
TEST_F(LinuxMemoryTest, RegisterWritesReachTheKernelAtFlush) {
    pid_t pid = 0;
    DebugContext *t = spinning_thread(&pid);
    ASSERT_NE(t, nullptr);
    LinuxContextExtension *ext = linux_ext(t);
    auto dirty_bytes = [&] {
        size_t n = 0;
        for (size_t i = 0; i < REGISTER_BUFFER_SIZE; i++)
            n += ext->regs_dirty[i] != 0;
        return n;
    };
    uint64_t same = R12_VALUE;
    ASSERT_EQ(context_write_reg(t, reg(t, "r12"), 0, 8, &same), 0);
    EXPECT_EQ(dirty_bytes(), 0u) << "an equal value changes nothing";

    uint64_t r13 = 0x5566778899AABBCC;
    ASSERT_EQ(context_write_reg(t, reg(t, "r13"), 0, 8, &r13), 0);
    uint8_t xmm[16];
    for (int i = 0; i < 16; i++)
        xmm[i] = static_cast<uint8_t>(0x30 + i);
    ASSERT_EQ(context_write_reg(t, reg(t, "xmm14"), 0, 16, xmm), 0);
    uint64_t dr0 = reinterpret_cast<uint64_t>(&area) & ~uint64_t{7};
    ASSERT_EQ(context_write_reg(t, reg(t, "dr0"), 0, 8, &dr0), 0);
    user_regs_struct kregs;
    ASSERT_EQ(ptrace(PTRACE_GETREGS, pid, 0, &kregs), 0);
    EXPECT_NE(kregs.r13, r13) << "nothing reaches the kernel before the flush";

    ASSERT_EQ(flush_regs(t), 0);
    EXPECT_EQ(dirty_bytes(), 0u);
    ASSERT_EQ(ptrace(PTRACE_GETREGS, pid, 0, &kregs), 0);
    EXPECT_EQ(kregs.r13, r13);
    EXPECT_EQ(kregs.r12, R12_VALUE);
    user_fpregs_struct fp;
    ASSERT_EQ(ptrace(PTRACE_GETFPREGS, pid, 0, &fp), 0);
    EXPECT_EQ(memcmp(reinterpret_cast<uint8_t *>(fp.xmm_space) + 14 * 16, xmm, 16), 0);
    EXPECT_EQ(memcmp(reinterpret_cast<uint8_t *>(fp.xmm_space) + 15 * 16, XMM_PATTERN, 16), 0);
    errno = 0;
    long kdr0 = ptrace(PTRACE_PEEKUSER, pid, offsetof(struct user, u_debugreg), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(static_cast<uint64_t>(kdr0), dr0);
    EXPECT_EQ(flush_regs(t), 0) << "nothing left to write";
}

// A write-back that fails names the register and forgets that word, so that the cache shows the
// kernel's value again and the next resume does not fail on it once more. Thread-area
// descriptors cannot be written.
TEST_F(LinuxMemoryTest, FailedWriteBackNamesTheRegisterAndIsForgotten) {
    pid_t pid = 0;
    DebugContext *t = spinning_thread(&pid);
    ASSERT_NE(t, nullptr);
    LinuxContextExtension *ext = linux_ext(t);
    uint64_t r13 = 0x77;
    ASSERT_EQ(context_write_reg(t, reg(t, "r13"), 0, 8, &r13), 0);
    linux_ptrace_set_fault(
        [](int request, int, uint64_t) { return request == PTRACE_POKEUSER ? EIO : 0; });
    errno = 0;
    EXPECT_EQ(flush_regs(t), -1);
    EXPECT_EQ(get_error_code(errno), EIO);
    EXPECT_EQ(std::string(errno_to_str(errno)).rfind("Cannot write register r13", 0), 0u)
        << errno_to_str(errno);
    size_t r13_off = offsetof(user_regs_struct, r13);
    EXPECT_EQ(ext->regs_dirty[r13_off], 0);
    EXPECT_EQ(ext->regs_valid[r13_off], 0);
    linux_ptrace_set_fault(nullptr);
    EXPECT_EQ(flush_regs(t), 0);
    uint64_t now = 0;
    ASSERT_EQ(context_read_reg(t, reg(t, "r13"), 0, 8, &now), 0);
    user_regs_struct kregs;
    ASSERT_EQ(ptrace(PTRACE_GETREGS, pid, 0, &kregs), 0);
    EXPECT_EQ(now, kregs.r13) << "the kernel's value";

    uint32_t fs32 = 5;
    ASSERT_EQ(context_write_reg(t, reg(t, "fs_base32"), 0, 4, &fs32), 0);
    EXPECT_EQ(flush_regs(t), -1);
    EXPECT_EQ(get_error_code(errno), ERR_UNSUPPORTED);
    EXPECT_EQ(std::string(errno_to_str(errno)).rfind("Cannot write register fs_base32", 0), 0u)
        << errno_to_str(errno);
    EXPECT_EQ(flush_regs(t), 0);
}

// When PTRACE_GETREGS fails, the general registers come word by word.
TEST_F(LinuxMemoryTest, GeneralRegistersFallBackToWordsWhenTheBlockFails) {
    pid_t pid = 0;
    DebugContext *t = spinning_thread(&pid);
    ASSERT_NE(t, nullptr);
    linux_ptrace_set_fault(
        [](int request, int, uint64_t) { return request == PTRACE_GETREGS ? EIO : 0; });
    memset(linux_ext(t)->regs_valid, 0, REGISTER_BUFFER_SIZE); // filled at the stop already
    uint64_t rip = 0;
    uint64_t r12 = 0;
    ASSERT_EQ(context_read_reg(t, reg(t, "rip"), 0, 8, &rip), 0);
    ASSERT_EQ(context_read_reg(t, reg(t, "r12"), 0, 8, &r12), 0);
    EXPECT_EQ(rip, reinterpret_cast<uint64_t>(qrx_spin_loop));
    EXPECT_EQ(r12, R12_VALUE);
    EXPECT_EQ(linux_ext(t)->regs_valid[0], 0) << "words only";
}

// A task that has vanished: a word read fails with ESRCH and marks nothing valid (its -1 is no
// register value); the floating-point block comes back zeroed, never with the values of an
// earlier stop.
TEST_F(LinuxMemoryTest, RegistersOfAVanishedTaskAreNeverMadeUp) {
    pid_t pid = 0;
    DebugContext *t = spinning_thread(&pid);
    ASSERT_NE(t, nullptr);
    LinuxContextExtension *ext = linux_ext(t);
    uint8_t xmm[16];
    ASSERT_EQ(context_read_reg(t, reg(t, "xmm15"), 0, 16, xmm), 0);
    // The task dies: SIGKILL stops it at its exit event first; continued, it is a zombie that
    // nobody has reaped yet, and ptrace answers ESRCH.
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, __WALL), pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    ASSERT_EQ(ptrace(PTRACE_CONT, pid, 0, 0), 0);
    ASSERT_TRUE(run_until([&] { return linux_task_state(pid, pid) == 'Z'; }));
    memset(ext->regs_valid, 0, REGISTER_BUFFER_SIZE); // as at a new stop

    uint64_t dr6 = 0;
    errno = 0;
    EXPECT_EQ(context_read_reg(t, reg(t, "dr6"), 0, 8, &dr6), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(ext->regs_valid[896], 0);
    uint64_t rip = 0;
    EXPECT_EQ(context_read_reg(t, reg(t, "rip"), 0, 8, &rip), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(ext->regs_valid[128], 0);
    ASSERT_EQ(context_read_reg(t, reg(t, "xmm15"), 0, 16, xmm), 0);
    EXPECT_EQ(std::vector<uint8_t>(xmm, xmm + 16), std::vector<uint8_t>(16, 0));
}

// Descriptors of this program open on /proc/<pid>/mem.
int mem_descriptors(pid_t pid) {
    std::string target = "/proc/" + std::to_string(pid) + "/mem";
    int n = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (dirent *e = readdir(dir)) {
        char link[256];
        std::string path = std::string("/proc/self/fd/") + e->d_name;
        ssize_t len = readlink(path.c_str(), link, sizeof(link) - 1);
        if (len > 0 && std::string(link, static_cast<size_t>(len)) == target)
            n++;
    }
    closedir(dir);
    return n;
}

// Writes keep one /proc/<pid>/mem descriptor per process: a write after an exec reaches the new
// image through a descriptor opened for it (the old one is closed), and none is left once the
// process has exited.
TEST_F(LinuxMemoryTest, KeptMemoryDescriptorFollowsExecAndClosesAtExit) {
    pid_t pid = spawn_debuggee({"exec", "7"}, true);
    ASSERT_GT(pid, 0);
    DebugContext *prs = attach(pid, CONTEXT_ATTACH_SELF);
    ASSERT_NE(prs, nullptr);
    DebugContext *t = thread(pid);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(run_until([&] { return t->stopped; }));
    context_mem_set_fast_path(1);
    auto write_below_sp = [&](const char *what) {
        SCOPED_TRACE(what);
        uint64_t sp = 0;
        ASSERT_EQ(context_read_reg(t, reg(t, "rsp"), 0, 8, &sp), 0);
        const uint64_t addr = sp - 256;
        std::vector<uint8_t> data = proc_mem(pid, addr, 24);
        ASSERT_EQ(data.size(), 24u);
        for (uint8_t &b : data)
            b = static_cast<uint8_t>(~b);
        ASSERT_EQ(context_write_mem(t, addr, data.data(), data.size()), 0);
        EXPECT_EQ(proc_mem(pid, addr, data.size()), data);
        EXPECT_EQ(mem_descriptors(pid), 1);
    };
    write_below_sp("the image that was started");
    resume(t);
    ASSERT_TRUE(
        run_until([&] { return t->stopped && linux_ext(t)->event_code == CONTEXT_EVENT_EXEC; }));
    write_below_sp("the image after exec");
    set_auto_resume(true);
    resume(t);
    EXPECT_EQ(exit_status(pid), 7);
    ASSERT_TRUE(run_until([&] { return process(pid) == nullptr; }));
    EXPECT_EQ(mem_descriptors(pid), 0);
}

} // namespace
