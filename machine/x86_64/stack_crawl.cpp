// The x86-64 frame crawler.
#include "machine/x86_64/stack_crawl.h"

#include <cerrno>
#include <cstring>

#include "framework/errors.h"
#include "machine/x86_64/regset.h"

namespace {

// Works out a caller's PC, SP and FP from memory and registers alone. Crawler reads the current
// values through the access table, picks a way to locate the CFA (the frame-pointer chain, or the
// stack pointer plus a word count chosen from the code bytes), and leaves the CFA and the caller's
// FP in its fields. finish() then reads the return address just below the CFA and stores the
// results, so one of the two must have succeeded before it runs. Registers other than these three
// are copied only for the top frame, because they come from the thread's live state.
#define CRAWL_MAX_STEPS 100
// Register marks cover DWARF numbers below this.
#define CRAWL_MARKS 32

// The rows the crawler works with, found by their place in the register buffer.
struct CrawlRows {
    RegisterDefinition *pc;
    RegisterDefinition *sp;
    RegisterDefinition *fp;
};

// Fails unless all three rows exist, so the rest of the crawler can use them without null checks.
// When several rows share an offset the first one with a size wins.
bool find_rows(CrawlRows *rows) {
    *rows = {};
    for (RegisterDefinition *r = ini_cpudefs_mdep(); r->name != nullptr; r++) {
        if (r->size == 0)
            continue;
        if (r->offset == offsetof(RegisterBuffer, user.regs.rip) && rows->pc == nullptr)
            rows->pc = r;
        else if (r->offset == offsetof(RegisterBuffer, user.regs.rsp) && rows->sp == nullptr)
            rows->sp = r;
        else if (r->offset == offsetof(RegisterBuffer, user.regs.rbp) && rows->fp == nullptr)
            rows->fp = r;
    }
    return rows->pc != nullptr && rows->sp != nullptr && rows->fp != nullptr;
}

// Starts at the highest byte and shifts down to the lowest, so bytes 78 56 with size 2 give
// 0x5678. Size must be at most 8, or the upper bytes are shifted out.
uint64_t le_value(const uint8_t *buf, size_t size) {
    uint64_t v = 0;
    for (size_t i = size; i > 0; i--)
        v = (v << 8) | buf[i - 1];
    return v;
}

class Crawler {
  public:
    Crawler(const StackCrawlAccess *access, StackFrame *frame, StackFrame *caller)
        : a_(access), frame_(frame), caller_(caller), ctx_(frame->context) {}

    int run() {
        if (!find_rows(&rows_) || !read_frame(rows_.pc, 8, &pc_))
            return 0;
        // The word size has to be settled before FP and SP are read, since it sets how many of
        // their bytes count. Without an is_386 slot the code is taken as 64-bit.
        if (a_->is_386 != nullptr && a_->is_386(a_->data, ctx_, pc_))
            word_ = 4;
        if (!read_frame(rows_.fp, word_, &fp_))
            return 0;
        // A failed SP read is only remembered: the frame-pointer chain can do without SP, and
        // sp_based() refuses to run when it is missing.
        sp_ok_ = read_frame(rows_.sp, word_, &sp_);
        if (frame_->top_frame)
            return analyse_code();
        // A frame that is not on top is waiting in a call, so its prologue is taken as done and
        // its FP as set up; no code is inspected.
        return fp_chain() ? finish() : 0;
    }

  private:
    const StackCrawlAccess *a_;
    StackFrame *frame_;
    StackFrame *caller_;
    DebugContext *ctx_;
    CrawlRows rows_ = {};
    size_t word_ = 8;
    uint64_t pc_ = 0;
    uint64_t fp_ = 0;
    uint64_t sp_ = 0;
    bool sp_ok_ = false;
    // cfa_ and caller_fp_ are set together, by fp_chain() or sp_based(), and consumed by finish().
    uint64_t cfa_ = 0;
    uint64_t caller_fp_ = 0;
    // Indexed by DWARF number. scan() sets marks through mark_changed() and copy_registers() skips
    // the marked registers.
    bool changed_[CRAWL_MARKS] = {};

    bool read_frame(RegisterDefinition *def, size_t size, uint64_t *v) {
        uint8_t buf[8] = {};
        if (a_->read_frame_reg(a_->data, frame_, def, 0, size, buf) < 0)
            return false;
        *v = le_value(buf, size);
        return true;
    }

    bool read_bytes(uint64_t addr, void *buf, size_t size) {
        return a_->read_mem(a_->data, ctx_, addr, buf, size) == 0;
    }

    bool read_byte(uint64_t addr, uint8_t *b) { return read_bytes(addr, b, 1); }

    // A target word; 0 when unreadable.
    uint64_t read_word(uint64_t addr) {
        uint8_t buf[8] = {};
        if (!read_bytes(addr, buf, word_))
            return 0;
        return le_value(buf, word_);
    }

    // FP 0 means the outermost frame.
    bool fp_chain() {
        if (fp_ == 0) {
            errno = ERR_INV_ADDRESS;
            return false;
        }
        // The saved FP lies at FP and the return address one word above it. With FP 0x7000 and
        // 8-byte words the CFA is 0x7010 and finish() reads the return address at 0x7008. An
        // unreadable saved FP becomes 0, which leaves the caller's FP unstored.
        caller_fp_ = read_word(fp_);
        cfa_ = fp_ + 2 * word_;
        return true;
    }

    // Length of a "mov r/m, reg" (8B) from its ModRM byte, 0 when the scan must stop there.
    size_t mov_length(uint8_t modrm) {
        unsigned mod = modrm >> 6;
        unsigned reg = (modrm >> 3) & 7;
        unsigned rm = modrm & 7;
        if (reg == 4 || reg == 5)
            return 0; // loads SP or FP: the frame is being changed
        if (mod == 0 && (rm == 5 || rm == 6))
            return 0;
        bool sib = mod != 3 && rm == 4;
        // Two bytes for opcode and ModRM, one more for a SIB byte, then one or four for the
        // displacement. ModRM 45 has mod 1 and rm 5, so 8B 45 F8 is 3 bytes long.
        switch (mod) {
        case 0:
            return sib ? 3 : 2;
        case 1:
            return sib ? 4 : 3;
        case 2:
            return sib ? 7 : 6;
        default:
            return 2;
        }
    }

    // The ModRM register field's DWARF number. In 32-bit code the i386 number of the field
    // translates to the same x86-64 row, so one map serves both.
    void mark_changed(uint8_t modrm) {
        // The instruction encoding and DWARF number the registers differently: ModRM 4D has field
        // 1 (cx), which is DWARF 2.
        static const int dwarf_of_field[8] = {0, 2, 1, 3, 7, 6, 4, 5};
        changed_[dwarf_of_field[(modrm >> 3) & 7]] = true;
    }

    // Follows jumps and skips plain loads from the PC; the address where that ends.
    uint64_t scan(uint64_t addr) {
        // The step limit ends the walk when jumps form a loop. An unreadable byte also ends it,
        // and the address reached so far is returned for analyse_code() to judge.
        for (int i = 0; i < CRAWL_MAX_STEPS; i++) {
            uint8_t op = 0;
            uint64_t next = addr;
            if (!read_byte(addr, &op))
                break;
            if (op == 0xEB) {
                uint8_t d = 0;
                if (!read_byte(addr + 1, &d))
                    break;
                // The displacement is widened with its sign before the unsigned addition, so a
                // negative one wraps to a lower address. EB 10 at 0x1000 leads to 0x1012.
                next =
                    addr + 2 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(d)));
            } else if (op == 0xE9) {
                uint8_t d[4] = {};
                if (!read_bytes(addr + 1, d, 4))
                    break;
                int32_t disp = static_cast<int32_t>(static_cast<uint32_t>(le_value(d, 4)));
                next = addr + 5 + static_cast<uint64_t>(static_cast<int64_t>(disp));
            } else if (op == 0xFF) {
                uint8_t b = 0;
                uint8_t ptr[8] = {};
                if (!read_byte(addr + 1, &b) || b != 0x25 || !read_bytes(addr + 2, ptr, 8))
                    break;
                uint8_t target[8] = {};
                if (!read_bytes(le_value(ptr, 8), target, 8))
                    break;
                next = le_value(target, 8);
            } else if (op == 0x8B) {
                uint8_t modrm = 0;
                if (!read_byte(addr + 1, &modrm))
                    break;
                size_t len = mov_length(modrm);
                if (len == 0)
                    break;
                mark_changed(modrm);
                next = addr + len;
            } else {
                break;
            }
            // A jump to itself, such as EB FE, would use up all the steps without moving.
            if (next == addr)
                break;
            addr = next;
        }
        return addr;
    }

    static bool is_ret(uint8_t b) { return b == 0xC3 || b == 0xC2; }

    // "mov %rsp,%rbp" (89 E5 or 8B EC) at p, after an optional REX.W prefix.
    static bool is_frame_setup(const uint8_t *p, size_t n) {
        size_t i = 0;
        if (n > 0 && p[0] == 0x48)
            i = 1;
        if (i + 2 > n)
            return false;
        return (p[i] == 0x89 && p[i + 1] == 0xE5) || (p[i] == 0x8B && p[i + 1] == 0xEC);
    }

    // Used where FP still holds the caller's value. words counts the stack slots from SP up to and
    // including the return address: SP 0x7fe0 with 2 words of 8 bytes gives CFA 0x7ff0 and a
    // return address at 0x7fe8.
    bool sp_based(uint64_t words) {
        if (!sp_ok_)
            return false;
        cfa_ = sp_ + words * word_;
        caller_fp_ = fp_;
        return true;
    }

    int analyse_code() {
        uint64_t a = scan(pc_);
        uint64_t plt = a_->plt_section != nullptr ? a_->plt_section(a_->data, ctx_, a) : 0;
        if (plt != 0 && a >= plt) {
            uint64_t d = a - plt;
            // Counts what the stubs have pushed. The first 16-byte entry starts with the
            // relocation index above which lies the return address (2 words), and its own push
            // makes 3. A later entry is a 6-byte jump, a 5-byte push and a jump, so from offset 11
            // on the index is on the stack: d = 27 gives 27 % 16 = 11, hence 2 words.
            uint64_t words = d == 0 ? 2 : d < 16 ? 3 : d % 16 > 10 ? 2 : 1;
            if (!sp_based(words))
                return 0;
            return copy_registers() < 0 ? -1 : finish();
        }
        // b[0] is the byte before A, b[1] the byte at A.
        uint8_t b[5] = {};
        // The zero test keeps a - 1 from wrapping to the top of the address space.
        if (a == 0 || !read_bytes(a - 1, b, sizeof(b))) {
            errno = ERR_INV_ADDRESS;
            return -1;
        }
        bool copy = true;
        if (is_ret(b[1])) {
            // At a return no register is held back, whatever loads the scan passed on its way
            // here.
            memset(changed_, 0, sizeof(changed_));
            if (!sp_based(1))
                return 0;
        } else if ((b[1] == 0x55 && is_frame_setup(b + 2, 3)) || b[1] == 0xC8) {
            // The push of FP, or the enter instruction, has not run yet, so SP still points at the
            // return address.
            if (!sp_based(1))
                return 0;
        } else if (b[0] == 0x55 && is_frame_setup(b + 1, 4)) {
            // FP has been pushed but not yet replaced: the saved copy is at SP, the return address
            // one word higher, and the FP register still belongs to the caller.
            if (!sp_based(2))
                return 0;
        } else {
            if (!fp_chain())
                return 0;
            // At a frame epilogue the registers are still the caller's.
            bool epilogue = (b[1] == 0x5D && is_ret(b[2])) ||
                            (b[1] == 0x8B && b[2] == 0xE5 && b[3] == 0x5D && is_ret(b[4]));
            // In the middle of a function body the other registers may hold the callee's values,
            // so none of them is passed on.
            copy = epilogue;
            if (epilogue)
                memset(changed_, 0, sizeof(changed_));
        }
        if (copy && copy_registers() < 0)
            return -1;
        return finish();
    }

    // The registers this code has not touched keep the caller's values.
    int copy_registers() {
        for (RegisterDefinition *r = ini_cpudefs_mdep(); r->name != nullptr; r++) {
            // The size limit matches buf below, and rows without a DWARF number are left out.
            if (r->dwarf_id < 0 || r->size < 1 || r->size > 16)
                continue;
            // finish() stores these three from computed values; copying them would give the caller
            // the callee's PC and SP.
            if (r == rows_.pc || r == rows_.sp || r == rows_.fp)
                continue;
            // The bound comes first because it guards the array index. Registers numbered 32 or
            // higher have no mark and are copied.
            if (r->dwarf_id < CRAWL_MARKS && changed_[r->dwarf_id])
                continue;
            uint8_t buf[16] = {};
            // A register that cannot be read is left out of the caller, while a failed store ends
            // the crawl.
            if (a_->read_thread_reg(a_->data, ctx_, r, buf) < 0)
                continue;
            if (a_->write_frame_reg(a_->data, caller_, r, buf) < 0)
                return -1;
        }
        return 0;
    }

    // Writes eight bytes even when word_ is 4; a word from read_word() then has zeros in its upper
    // half.
    int store(RegisterDefinition *def, uint64_t v) {
        uint8_t buf[8] = {};
        for (size_t i = 0; i < 8; i++)
            buf[i] = static_cast<uint8_t>(v >> (8 * i));
        return a_->write_frame_reg(a_->data, caller_, def, buf);
    }

    int finish() {
        // Such a CFA would put the return address at 0 or make the subtraction below wrap.
        if (cfa_ <= word_) {
            errno = ERR_INV_ADDRESS;
            return 0;
        }
        uint64_t ret = read_word(cfa_ - word_);
        // The stack grows down, so a caller's FP cannot lie below this frame's. Dropping such a
        // value stops the chain from running backwards; an equal value is kept, as sp_based()
        // produces it.
        if (caller_fp_ < fp_)
            caller_fp_ = 0;
        if (ret == 0)
            return 0;
        if (store(rows_.pc, ret) < 0)
            return -1;
        if (store(rows_.sp, cfa_) < 0)
            return -1;
        if (caller_fp_ != 0 && store(rows_.fp, caller_fp_) < 0)
            return -1;
        // Set last, so it changes only once every store has worked.
        frame_->frame_address = cfa_;
        return 0;
    }
};

} // namespace

// Each call builds a new Crawler, so no marks or word size carry over from one frame to the next.
int stack_crawl_frame(const StackCrawlAccess *access, StackFrame *frame, StackFrame *caller) {
    Crawler crawler(access, frame, caller);
    return crawler.run();
}
