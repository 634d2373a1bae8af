// A fake target for the DWARF expression tests: memory is a byte array at MEM_BASE, register
// numbers 0 to 16 are 8-byte rows of a register buffer per frame, frames are a small array whose
// caller is the next one, and symbol values come from a table of SymbolID texts.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/event_loop_helper.h"
#include "framework/loc_expr.h"
#include "framework/myalloc.h"
#include "services/dwarf/dwarf_expr_machine.h"

namespace expr_test {

using Bytes = std::vector<uint8_t>;

// The 256-byte memory array makes 0x1000 to 0x10ff the readable range, so a null or small address
// fails instead of hitting data.
constexpr uint64_t MEM_BASE = 0x1000;
constexpr unsigned REG_COUNT = 17; // 16: the PC
// Frame 0 is the top and frame 11 the outermost: asking for the caller of 11 is how a test reaches
// the end of the stack.
constexpr int FRAME_COUNT = 12;

// Bytes from text: hexadecimal pairs, blanks ignored.
inline Bytes hex(const std::string &text) {
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (c != ' ')
            digits += c;
    }
    // Digits are paired after the blanks are gone, so "9170" and "91 70" give the same two bytes.
    // A single digit left at the end is dropped without an error.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Hex text of a number: n bytes little-endian, or a ULEB.
inline std::string le_hex(uint64_t v, int n) {
    std::string s;
    char buf[4];
    for (int i = 0; i < n; i++) {
        // Lowest byte first: le_hex(0x1234, 2) gives "3412". n may be at most 8, since a shift by
        // 64 or more is undefined.
        snprintf(buf, sizeof(buf), "%02x", static_cast<unsigned>((v >> (8 * i)) & 0xff));
        s += buf;
    }
    return s;
}
inline std::string uleb_hex(uint64_t v) {
    std::string s;
    char buf[4];
    do {
        unsigned c = v & 0x7f;
        // The shift comes before the test of v, so bit 7 is set just when more groups follow.
        // 0x401234 gives "b4a48002"; the do-while makes 0 come out as "00" rather than as nothing.
        v >>= 7;
        snprintf(buf, sizeof(buf), "%02x", c | (v != 0 ? 0x80 : 0));
        s += buf;
    } while (v != 0);
    return s;
}

// The message of an error code alone: a message on a code other than ERR_OTHER ends with the
// code's own text.
inline std::string message_of(int err) {
    std::string m = errno_to_str(err);
    int code = get_error_code(err);
    std::string suffix = std::string(". ") + errno_to_str(code);
    // The strict size comparison keeps the subtraction below from wrapping and a message from
    // being cut to nothing.
    if (err != code && m.size() > suffix.size() &&
        m.compare(m.size() - suffix.size(), suffix.size(), suffix) == 0) {
        m.resize(m.size() - suffix.size());
    }
    return m;
}

// The state behind all the fake hooks. They reach it through target() and not through their
// context arguments, so a test changes what an evaluation sees by writing here.
struct FakeTarget {
    uint8_t mem[256];
    uint8_t regs[FRAME_COUNT][REG_COUNT * 8];
    StackFrame frames[FRAME_COUNT];
    // reset_target fills the first REG_COUNT entries only, and fake_reg_by_id hands out no others.
    RegisterDefinition defs[REG_COUNT + 1];
    std::map<std::string, Bytes> symbols;
    int symbols_big_endian;
};

inline FakeTarget &target() {
    // One instance serves every file that includes this header, and its contents last from test to
    // test until reset_target runs.
    static FakeTarget t;
    return t;
}

inline int frame_index(StackFrame *frame) {
    // An evaluation without a frame reads the registers of frame 0.
    return frame == nullptr ? 0 : frame->frame_number;
}

inline int fake_read_mem(void *, DebugContext *, uint64_t addr, void *buf, size_t size) {
    FakeTarget &t = target();
    // The lower bound is tested first so that the subtraction cannot wrap, and size is compared
    // with the bytes left, so that addr + size is never computed. At 0x10fc a 4-byte read passes
    // and an 8-byte one fails.
    if (addr < MEM_BASE || addr - MEM_BASE > sizeof(t.mem) ||
        size > sizeof(t.mem) - (addr - MEM_BASE)) {
        errno = EFAULT;
        return -1;
    }
    memcpy(buf, t.mem + (addr - MEM_BASE), size);
    return 0;
}

inline int fake_write_mem(void *, DebugContext *, uint64_t, const void *, size_t) {
    errno = EPERM;
    return -1;
}

inline int fake_read_reg(void *, DebugContext *, StackFrame *frame, RegisterDefinition *def,
                         size_t offset, size_t size, uint8_t *buf) {
    // Nothing is checked here: def->offset + offset + size must stay inside the frame's row of
    // REG_COUNT * 8 bytes. Register 3 of frame 1 starts at byte 24 of regs[1].
    memcpy(buf, target().regs[frame_index(frame)] + def->offset + offset, size);
    return 0;
}

inline int fake_write_reg(void *, DebugContext *, StackFrame *, RegisterDefinition *, size_t,
                          size_t, const uint8_t *) {
    errno = EPERM;
    return -1;
}

inline const LocationAccess fake_access = {
    .read_mem = fake_read_mem,
    .write_mem = fake_write_mem,
    .read_reg = fake_read_reg,
    .write_reg = fake_write_reg,
    .data = nullptr,
};

inline RegisterDefinition *fake_reg_by_id(DebugContext *, unsigned id, const RegisterNumbering *) {
    // The numbering is ignored: an id is directly an index into defs.
    if (id >= REG_COUNT) {
        set_errno(ERR_OTHER, "Invalid register ID");
        return nullptr;
    }
    return &target().defs[id];
}

inline int fake_prev_frame(DebugContext *, int frame) {
    if (frame < 0 || frame + 1 >= FRAME_COUNT) {
        set_errno(ERR_OTHER, "No previous stack frame");
        return -1;
    }
    return frame + 1;
}

inline int fake_frame_info(DebugContext *, int frame, StackFrame **info) {
    if (frame < 0 || frame >= FRAME_COUNT) {
        set_errno(ERR_INV_CONTEXT, "No such stack frame");
        return -1;
    }
    *info = &target().frames[frame];
    return 0;
}

inline int fake_symbol_value(DebugContext *, StackFrame *, const char *id, void **value,
                             size_t *size, int *big_endian) {
    // The caller gets a pointer into the map's own bytes, not a copy, so the entry must not be
    // changed or erased while a result still uses it.
    auto it = target().symbols.find(id);
    if (it == target().symbols.end()) {
        set_errno(ERR_SYM_NOT_FOUND, "Symbol not found");
        return -1;
    }
    *value = it->second.data();
    *size = it->second.size();
    *big_endian = target().symbols_big_endian;
    return 0;
}

inline void set_reg(int frame, unsigned reg, uint64_t v) {
    // Writes all 8 bytes in host order, whatever the size in the register's definition. The place
    // must match defs[reg].offset, which reset_target sets to reg * 8.
    memcpy(target().regs[frame] + reg * 8, &v, 8);
}

inline void put_mem(uint64_t addr, const Bytes &b) {
    // There is no range check: the bytes must fit between addr and the end of the array.
    memcpy(target().mem + (addr - MEM_BASE), b.data(), b.size());
}

// Fills the target with known contents: register r of frame f holds 0x100 * f + r, memory byte
// i holds i, frame f's CFA is 0x7000 + 0x100 * f. Installs the fake hooks.
inline void reset_target(bool with_frames = true, bool with_symbols = true) {
    FakeTarget &t = target();
    for (unsigned i = 0; i < sizeof(t.mem); i++)
        t.mem[i] = static_cast<uint8_t>(i);
    for (int f = 0; f < FRAME_COUNT; f++) {
        // Each register value names its origin: 0x210 can only be register 16 of frame 2, so a
        // read from the wrong frame shows in the result.
        for (unsigned r = 0; r < REG_COUNT; r++)
            set_reg(f, r, 0x100u * f + r);
        t.frames[f] = {};
        // frame_index relies on this number being the frame's place in the array.
        t.frames[f].frame_number = f;
        t.frames[f].top_frame = f == 0;
        t.frames[f].frame_address = 0x7000 + 0x100u * f;
    }
    for (unsigned r = 0; r < REG_COUNT; r++) {
        t.defs[r] = {};
        t.defs[r].name = "r";
        t.defs[r].offset = r * 8;
        t.defs[r].size = 8;
        t.defs[r].dwarf_id = static_cast<int16_t>(r);
    }
    t.defs[4].size = 4; // a 4-byte register for piece sizes
    t.symbols.clear();
    t.symbols_big_endian = 0;
    dwarf_expr_reset_hooks();
    DwarfExprHooks h = {};
    h.reg_by_id = fake_reg_by_id;
    // With a flag off, its hooks stay null, which lets a test evaluate with no frame walk or no
    // symbol lookup installed.
    if (with_frames) {
        h.get_prev_frame = fake_prev_frame;
        h.get_frame_info = fake_frame_info;
    }
    if (with_symbols)
        h.symbol_value = fake_symbol_value;
    dwarf_expr_set_hooks(&h);
}

// The outcome of one evaluation.
struct Result {
    // error and message are filled only when rc is negative. stack and tags are copies, while
    // state points to tmp_alloc memory that the Result does not own.
    int rc = 0;
    int error = 0;
    std::string message;
    LocationExpressionState *state = nullptr;
    std::vector<uint64_t> stack;
    std::vector<uint8_t> tags;
};

struct RunOptions {
    int frame = 0; // -1: no frame
    int address_size = 8;
    bool big_endian = false;
    std::vector<uint64_t> args;
    std::vector<uint64_t> initial_stack; // caller-pushed slots (tag 0)
    void (*client)(LocationExpressionState *, uint8_t) = nullptr;
};

inline RegisterNumbering numbering(bool big_endian) {
    RegisterNumbering n = {};
    n.machine = ELF_MACHINE_X86_64;
    n.elf64 = 1;
    n.big_endian = big_endian ? 1 : 0;
    n.id_type = REGNUM_DWARF;
    return n;
}

inline Result run(const Bytes &code, const RunOptions &o = {}) {
    // Static because the state keeps a pointer to its numbering and is still read through
    // Result::state after run() returns.
    static RegisterNumbering le = numbering(false), be = numbering(true);
    auto *s =
        static_cast<LocationExpressionState *>(tmp_alloc_zero(sizeof(LocationExpressionState)));
    s->access = &fake_access;
    s->frame = o.frame < 0 ? nullptr : &target().frames[o.frame];
    s->numbering = o.big_endian ? &be : &le;
    s->address_size = o.address_size;
    s->machine_operation = o.client;
    // The extra byte keeps the allocation from being empty when there is no code.
    auto *copy = static_cast<uint8_t *>(tmp_alloc(code.size() + 1));
    if (!code.empty())
        memcpy(copy, code.data(), code.size());
    s->program = copy;
    s->program_size = code.size();
    if (!o.args.empty()) {
        s->arguments = static_cast<uint64_t *>(tmp_alloc(8 * o.args.size()));
        memcpy(s->arguments, o.args.data(), 8 * o.args.size());
        s->argument_count = static_cast<unsigned>(o.args.size());
    }
    if (!o.initial_stack.empty()) {
        // Capacity equals depth, so the caller's stack starts full and the first net push has to
        // grow it.
        s->stack_capacity = static_cast<unsigned>(o.initial_stack.size());
        s->value_stack = static_cast<uint64_t *>(tmp_alloc(8 * o.initial_stack.size()));
        memcpy(s->value_stack, o.initial_stack.data(), 8 * o.initial_stack.size());
        s->stack_depth = s->stack_capacity;
        s->slot_flags = static_cast<uint8_t *>(tmp_alloc_zero(s->stack_capacity + 1));
    }
    Result r;
    // Cleared so that an error left by an earlier call is not reported as this evaluation's.
    errno = 0;
    r.rc = evaluate_vm_expression(s);
    if (r.rc < 0) {
        r.error = get_error_code(errno);
        r.message = message_of(errno);
    }
    r.state = s;
    // The stack is copied after a failure too, so a test can see what was left on it.
    for (unsigned i = 0; i < s->stack_depth; i++) {
        r.stack.push_back(s->value_stack[i]);
        r.tags.push_back(s->slot_flags[i]);
    }
    return r;
}

class ExprTest : public ::testing::Test {
  protected:
    // Every test starts with both frame and symbol hooks; one that needs fewer calls reset_target
    // again with its own flags, which also undoes any registers, memory or symbols set before.
    void SetUp() override {
        loop_helper::drain();
        reset_target();
    }
    void TearDown() override {
        dwarf_expr_reset_hooks();
        loop_helper::drain();
    }
};

} // namespace expr_test
