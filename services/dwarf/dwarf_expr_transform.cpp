// The DWARF expression transformer. One Transformer object per dwarf_transform_expression call
// holds the output and the validity range; each rewritten expression keeps its own input
// position and jump records on the C++ stack, so nested rewrites (calls, implicit pointers,
// frame bases, entry values, parameter references) need no saving and restoring.
#include "services/dwarf/dwarf_expr_transform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "framework/cache.h"
#include "framework/channel.h"
#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/loc_expr.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_attrs.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/dwarf/dwarf_expr_machine.h"
#include "services/dwarf/dwarf_expr_types.h"
#include "services/dwarf/dwarf_loclists.h"
#include "services/elf/elf.h"
#include "services/elf/elf_loader.h"
#include "services/elf/elf_map.h"
#include "services/elf/elf_reloc.h"

namespace {

// Checked by NestingGuard on entry to add_expression, so the seventeenth nested expression raises.
// References in the debug information can form a cycle, for example a location whose 0x99
// operation refers to its own entry, and this limit is what ends such a recursion.
constexpr int MAX_REWRITE_NESTING = 16;
// add_expression tests this after an operation has been rewritten, so the buffer may briefly
// exceed the limit by the output of one operation.
constexpr size_t MAX_OUTPUT = size_t{1} << 20;
constexpr char CHESS_PRODUCER[] = "CHESS, Synopsys Inc";
constexpr char PROXY_SERVICE[] = "SymbolsProxyV1";

constexpr uint16_t AT_byte_size = 0x0b;
constexpr uint16_t AT_data_member_location = 0x38;
constexpr uint16_t AT_frame_base = 0x40;
constexpr uint16_t AT_GNU_call_site_value = 0x2111;
constexpr uint16_t TAG_lexical_block = 0x0b;
constexpr uint16_t TAG_subrange_type = 0x21;
constexpr uint16_t TAG_GNU_call_site = 0x4109;
constexpr uint16_t TAG_GNU_call_site_parameter = 0x410a;

[[noreturn]] void dwarf_error(const char *msg) {
    str_exception(ERR_INV_DWARF, msg);
}
[[noreturn]] void too_large() {
    dwarf_error("Location expression is too large");
}
[[noreturn]] void too_complex() {
    dwarf_error("Location expression is too complex");
}
[[noreturn]] void not_available() {
    str_exception(ERR_OTHER, "Object is not available at this location in the code");
}
// Callers clear errno before the hook call, so that a stale value is not reported; a failure that
// leaves errno at 0 becomes ERR_OTHER.
[[noreturn]] void raise_errno() {
    exception(errno != 0 ? errno : ERR_OTHER);
}

// This is a prefix match: the terminating zero is left out of the compared length, so producer
// strings that go on with more text still match.
bool chess_producer(const CompUnit *unit) {
    return unit->producer != nullptr &&
           strncmp(unit->producer, CHESS_PRODUCER, sizeof(CHESS_PRODUCER) - 1) == 0;
}

// Inlined subroutines count as functions here, so parent_function can return one that has no frame
// base. op_fbreg handles that case by looking for the out-of-line function.
bool function_tag(uint16_t tag) {
    return tag == DW_TAG_entry_point || tag == DW_TAG_global_subroutine ||
           tag == DW_TAG_subroutine || tag == DW_TAG_inlined_subroutine || tag == DW_TAG_subprogram;
}

// Whether a trapped read failed only because the attribute is absent.
bool absent(int error) {
    return get_error_code(error) == ERR_SYM_NOT_FOUND;
}

// A branch (offset != 0) or an operation whose output length differs from its input's.
struct Jump {
    // Output length minus input length of the operation; 0 in a branch record, since a branch is
    // copied at its original length.
    int size_change;
    // The displacement as read from the input, or 0 in a record that only notes a size change.
    int offset;
    // Position of the op code byte within this expression's input, not within the shared output.
    size_t in_pos;
    // Absolute index of the op code byte in the output. It is used for branches only; size-change
    // records store 0.
    size_t out_pos;
};

// One expression being rewritten.
struct Expr {
    const DwarfExpressionEntry *entry;
    CompUnit *unit;
    const uint8_t *code;
    size_t size;
    size_t pos;
    bool big_endian;
    std::vector<Jump> jumps;

    // Compares with the bytes that remain instead of computing pos + n, which could wrap for a
    // huge n. It relies on pos never passing size, so whatever moves pos must check first.
    void need(size_t n) const {
        if (size - pos < n)
            exception(ERR_INV_DWARF);
    }
    uint8_t u1() {
        need(1);
        return code[pos++];
    }
    // Builds the value from its most significant byte down. Little-endian bytes 34 12 are read
    // from the last one back: 0x12 first, then 0x34, giving 0x1234. The result holds 8 bytes, so n
    // must not exceed 8.
    uint64_t fixed(size_t n) {
        need(n);
        uint64_t v = 0;
        for (size_t i = 0; i < n; i++)
            v = (v << 8) | code[pos + (big_endian ? i : n - 1 - i)];
        pos += n;
        return v;
    }
    // The end of the LEB at pos (one past its last byte).
    size_t leb_end() const {
        // Finds the end without moving pos and raises when the input ends before a byte with a
        // clear top bit. leb() and copy_leb() depend on this bounds check and do none of their
        // own.
        size_t i = pos;
        while (i < size && (code[i] & 0x80) != 0)
            i++;
        if (i >= size)
            exception(ERR_INV_DWARF);
        return i + 1;
    }
    // Bits beyond the 64th are dropped, and the shift test avoids an undefined shift on overlong
    // encodings. For signed values bit 6 of the last byte is the sign: the single byte 0x7f gives
    // v = 0x7f and shift = 7, and filling the bits from 7 upward makes it -1.
    uint64_t leb(bool signed_leb) {
        size_t end = leb_end();
        uint64_t v = 0;
        unsigned shift = 0;
        uint8_t b = 0;
        while (pos < end) {
            b = code[pos++];
            if (shift < 64)
                v |= uint64_t{b & 0x7fu} << shift;
            shift += 7;
        }
        if (signed_leb && shift < 64 && (b & 0x40))
            v |= ~uint64_t{0} << shift;
        return v;
    }
    uint64_t uleb() { return leb(false); }
    int64_t sleb() { return static_cast<int64_t>(leb(true)); }
    // Returns 0 at the end of the input as well as for a real zero byte; op_addr tests pos against
    // size separately to tell them apart.
    uint8_t next_op() const { return pos < size ? code[pos] : 0; }
    // Size of a section offset, and of a reference of DW_OP_call_ref and friends.
    size_t offset_size() const { return unit->desc.dwarf64 ? 8 : 4; }
    // DWARF 2 made such references as wide as an address; later versions use the section offset
    // size.
    size_t ref_size() const {
        return unit->desc.version <= 2 ? unit->desc.address_size : offset_size();
    }
    // The object at an offset from the start of the unit, or at a section offset.
    ObjectInfo *unit_object(uint64_t rel) const {
        // find_object is keyed by section address plus offset, so a unit-relative reference needs
        // both the section address and the unit offset. op_parameter_ref builds its key with the
        // same sum.
        ElfSection *sec = unit->desc.section;
        return find_object(sec, sec->address + unit->desc.unit_offset + rel);
    }
    ObjectInfo *section_object(uint64_t off) const {
        ElfSection *sec = unit->desc.section;
        return find_object(sec, sec->address + off);
    }
};

struct BaseType {
    // A DW_ATE code, or 0 when the type's encoding could not be read.
    uint64_t encoding;
    uint64_t size;
};

class Transformer {
  public:
    Transformer(DebugContext *ctx, int frame) : ctx_(ctx), frame_(frame) {}

    // Start of the address range in which the output holds. It has a meaning only while code_size_
    // is not 0; a size of 0 stands for no restriction.
    uint64_t code_addr_ = 0;
    uint64_t code_size_ = 0;
    std::vector<uint8_t> out_;

    // The byte order of the first entry's file becomes that of the whole output, and
    // add_expression rejects nested expressions from files of the other order.
    void run(DwarfExpressionEntry *first) {
        if (first == nullptr || first->object == nullptr || first->object->unit == nullptr)
            str_exception(ERR_INV_DWARF, "Invalid format of location expression");
        big_endian_ = first->object->unit->file->big_endian != 0;
        add_expression_list(first, nullptr);
    }

  private:
    DebugContext *ctx_;
    int frame_;
    bool big_endian_ = false;
    int nesting_ = 0;
    // Shared by all nested rewrites and by the tree walk in call_sites, and not reset between
    // them, so it bounds the total work of one transformation.
    uint64_t operations_ = 0;

    struct NestingGuard {
        Transformer *t;
        // The limit is tested before the count is raised because a constructor that does not
        // finish gets no destructor call to lower it again.
        explicit NestingGuard(Transformer *x) : t(x) {
            if (t->nesting_ >= MAX_REWRITE_NESTING)
                too_complex();
            t->nesting_++;
        }
        ~NestingGuard() { t->nesting_--; }
        NestingGuard(const NestingGuard &) = delete;
        NestingGuard &operator=(const NestingGuard &) = delete;
    };

    // ---- output

    void put1(uint64_t b) { out_.push_back(static_cast<uint8_t>(b)); }
    void put_bytes(const uint8_t *p, size_t n) { out_.insert(out_.end(), p, p + n); }
    // put1 keeps the low byte of each shifted value. For 0x1234 in 2 bytes, big-endian output
    // shifts by 8 and then 0, writing 12 34; little-endian output writes 34 12.
    void put_fixed(uint64_t v, size_t n) {
        for (size_t i = 0; i < n; i++)
            put1(v >> (8 * (big_endian_ ? n - 1 - i : i)));
    }
    // Overwrites two bytes already in the output. Positions are passed instead of pointers because
    // the vector may move its storage as it grows.
    void patch2(size_t at, uint64_t v) {
        out_[at] = static_cast<uint8_t>(big_endian_ ? v >> 8 : v);
        out_[at + 1] = static_cast<uint8_t>(big_endian_ ? v : v >> 8);
    }
    // The loop body runs at least once, so 0 still takes one byte. 300 gives 0x2c with 2 left
    // over, written as ac 02.
    void put_uleb(uint64_t v) {
        do {
            uint8_t c = v & 0x7f;
            v >>= 7;
            put1(c | (v != 0 ? 0x80 : 0));
        } while (v != 0);
    }
    void put_sleb(int64_t v) {
        bool more = true;
        while (more) {
            uint8_t c = v & 0x7f;
            v >>= 7; // arithmetic in C++20
            // Encoding may stop when the rest is pure sign and bit 6 of the current byte already
            // shows that sign. For 64 the first byte is 0x40 with 0 left; bit 6 would read as
            // negative, so a second byte follows: c0 00.
            more = !((v == 0 && (c & 0x40) == 0) || (v == -1 && (c & 0x40) != 0));
            put1(c | (more ? 0x80 : 0));
        }
    }
    // Copies n operand bytes, or the LEB at the input position.
    void copy(Expr &e, size_t n) {
        e.need(n);
        put_bytes(e.code + e.pos, n);
        e.pos += n;
    }
    // Copies the encoding byte for byte, padding included, so the operation keeps its length and
    // needs no size-change record.
    void copy_leb(Expr &e) { copy(e, e.leb_end() - e.pos); }
    // A three-byte ULEB length written at at (below 2^21).
    void patch_length3(size_t at) {
        // The width is fixed so that the length can be filled in after the body is written,
        // without moving it. The first two bytes carry continuation bits even for small values:
        // length 5 becomes 85 80 00, which is valid ULEB.
        size_t len = out_.size() - at - 3;
        if (len >= (size_t{1} << 21))
            too_large();
        out_[at] = static_cast<uint8_t>((len & 0x7f) | 0x80);
        out_[at + 1] = static_cast<uint8_t>(((len >> 7) & 0x7f) | 0x80);
        out_[at + 2] = static_cast<uint8_t>((len >> 14) & 0x7f);
    }

    // ---- services

    bool frame_known() const { return frame_ != STACK_NO_FRAME; }
    void need_frame_for_object() const {
        if (!frame_known())
            str_exception(ERR_OTHER, "Object location is relative to a stack frame");
    }

    RegisterDefinition *pc_definition() const {
        const DwarfExprHooks *h = dwarf_expr_hooks();
        if (h->pc_definition != nullptr)
            return h->pc_definition(ctx_);
        return ctx_ != nullptr ? get_PC_definition(ctx_) : nullptr;
    }

    uint64_t frame_pc() const {
        // Uses the frame_pc hook when it is set, else reads the PC register from the frame record.
        // errno is cleared first so that raise_errno reports this call's error.
        if (!frame_known())
            str_exception(ERR_INV_CONTEXT, "Need stack frame");
        const DwarfExprHooks *h = dwarf_expr_hooks();
        uint64_t pc = 0;
        errno = 0;
        if (h->frame_pc != nullptr) {
            if (h->frame_pc(ctx_, frame_, &pc) < 0)
                raise_errno();
            return pc;
        }
        if (h->get_frame_info == nullptr)
            str_exception(ERR_INV_CONTEXT, "No such stack frame");
        StackFrame *info = nullptr;
        if (h->get_frame_info(ctx_, frame_, &info) < 0)
            raise_errno();
        if (read_reg_value(info, pc_definition(), &pc) < 0)
            raise_errno();
        return pc;
    }

    static bool packed_lists_allowed() {
        // Without a cache channel packed lists are allowed; with one, the peer must list the
        // service. When the answer is no, add_expression_list picks a single entry by the frame's
        // PC.
        Channel *c = cache_channel();
        if (c == nullptr)
            return true;
        for (int i = 0; i < c->peer_service_cnt; i++) {
            if (c->peer_service_list[i] != nullptr &&
                strcmp(c->peer_service_list[i], PROXY_SERVICE) == 0) {
                return true;
            }
        }
        return false;
    }

    DwarfExpressionEntry *location_list(ObjectInfo *obj, uint16_t attr) {
        // A missing or unreadable attribute raises from here. Callers that can do without the
        // attribute wrap this in a trap and test absent().
        PropertyValue pv = {};
        read_dwarf_object_property(ctx_, frame_, obj, attr, &pv);
        return dwarf_get_expression_list(&pv);
    }

    // ---- validity range

    static uint64_t end_of(uint64_t addr, uint64_t size) {
        // A sum that wraps is replaced by the highest address, so that a range reaching the top of
        // the address space still compares as lying above its start.
        return addr + size < addr ? UINT64_MAX : addr + size;
    }
    // Size 0 on either side means unrestricted and overlaps everything. Ranges are half open:
    // 0x100 to 0x110 and 0x110 to 0x120 do not overlap.
    bool overlaps(const DwarfExpressionEntry *e) const {
        return code_size_ == 0 || e->size == 0 ||
               (e->addr < end_of(code_addr_, code_size_) && code_addr_ < end_of(e->addr, e->size));
    }
    // Intersects the validity range with that of e. With 0x100 to 0x180 held and an entry of 0x140
    // to 0x200, lo is 0x140 and hi is 0x180, leaving size 0x40.
    void narrow(const DwarfExpressionEntry *e) {
        if (e->size == 0)
            return;
        if (code_size_ == 0) {
            code_addr_ = e->addr;
            code_size_ = e->size;
            return;
        }
        uint64_t lo = std::max(code_addr_, e->addr);
        uint64_t hi = std::min(end_of(code_addr_, code_size_), end_of(e->addr, e->size));
        // An empty intersection must raise: storing size 0 would turn it into an unrestricted
        // range.
        if (hi <= lo)
            not_available();
        code_addr_ = lo;
        code_size_ = hi - lo;
    }

    // ---- lists

    void rewrite_one(const DwarfExpressionEntry *e, const int64_t *fb_offset) {
        // A non-NULL offset marks the entry as a frame base. The offset is then applied inside the
        // entry, because the entries of one list may need different operations for it.
        if (fb_offset != nullptr)
            add_fbreg_expression(e, *fb_offset);
        else
            add_expression(e);
    }

    // Ranged entries first, then the size-0 (default) ones: a default location is chosen or
    // packed only where no ranged entry holds.
    static std::vector<const DwarfExpressionEntry *> ordered(const DwarfExpressionEntry *list) {
        std::vector<const DwarfExpressionEntry *> v;
        size_t n = 0;
        for (const DwarfExpressionEntry *e = list; e != nullptr; e = e->next) {
            // Counting the entries also ends the walk if the next pointers form a loop.
            if (++n > LOC_EXPR_MAX_COMMANDS)
                too_large();
            if (e->size != 0)
                v.push_back(e);
        }
        for (const DwarfExpressionEntry *e = list; e != nullptr; e = e->next) {
            if (e->size == 0)
                v.push_back(e);
        }
        return v;
    }

    void add_expression_list(const DwarfExpressionEntry *list, const int64_t *fb_offset) {
        // There are three outcomes: a lone default entry is written in place, a packed list leaves
        // the choice to evaluation time, and otherwise the entry that holds the frame's PC is
        // chosen now.
        std::vector<const DwarfExpressionEntry *> entries = ordered(list);
        if (entries.empty())
            not_available();
        // A lone entry with a range does not qualify, since its expression holds only for some PCs
        // and the choice has to be made like that of a longer list.
        if (entries.size() == 1 && entries[0]->size == 0) {
            rewrite_one(entries[0], fb_offset);
            return;
        }
        if (packed_lists_allowed()) {
            RegisterDefinition *pc = pc_definition();
            // The packed form reads the PC by its DWARF number, so a PC register without one
            // forces the choice by frame.
            if (pc != nullptr && pc->dwarf_id >= 0) {
                add_packed_list(entries, pc, fb_offset);
                return;
            }
        }
        uint64_t pc = frame_pc();
        for (const DwarfExpressionEntry *e : entries) {
            // The first match wins, and ordered() has put default entries last. Subtracting after
            // the lower bound test avoids the overflow that addr + size could have.
            if (e->size == 0 || (e->addr <= pc && pc - e->addr < e->size)) {
                rewrite_one(e, fb_offset);
                // The choice was made for one PC, so the complete output holds only where this
                // entry does. This includes the operations around the reference that led here.
                narrow(e);
                return;
            }
        }
        not_available();
    }

    void add_packed_list(const std::vector<const DwarfExpressionEntry *> &entries,
                         RegisterDefinition *pc, const int64_t *fb_offset) {
        // Operation 0x92 with offset 0 pushes the PC, which the private operation pops. A two-byte
        // total length follows, then the entries, each a two-byte length, ULEB address, ULEB size
        // and rewritten expression, and a zero length ends the list.
        put1(0x92);
        put_uleb(static_cast<uint64_t>(pc->dwarf_id));
        put1(0);
        put1(OP_PRIVATE_PACKED_LIST);
        size_t total_at = out_.size();
        put_fixed(0, 2);
        for (const DwarfExpressionEntry *e : entries) {
            // Entries outside the current range are left out; narrow() would raise on them and
            // lose the entries that do apply.
            if (!overlaps(e))
                continue;
            size_t len_at = out_.size();
            put_fixed(0, 2);
            put_uleb(e->addr);
            put_uleb(e->size);
            // The narrowed range applies to one entry's expression. It is put back so that the
            // next entry is not intersected with its neighbour, and so that the whole list keeps
            // the outer range.
            uint64_t saved_addr = code_addr_, saved_size = code_size_;
            narrow(e);
            rewrite_one(e, fb_offset);
            code_addr_ = saved_addr;
            code_size_ = saved_size;
            // The length leaves out its own two bytes. An entry with address 0x1000, size 0x20 and
            // a one-byte expression takes 2 + 1 + 1 bytes, so 4 is stored.
            size_t len = out_.size() - len_at - 2;
            if (len > 0xffff)
                too_large();
            patch2(len_at, len);
            // A default entry matches whatever PC is given, so nothing after it could be reached.
            if (e->size == 0)
                break;
        }
        // The terminator cannot be mistaken for an entry, whose length is at least 2 because of
        // its address and size. The total counts the terminator too.
        put_fixed(0, 2);
        size_t total = out_.size() - total_at - 2;
        if (total > 0xffff)
            too_large();
        patch2(total_at, total);
    }

    // ---- one expression

    void add_expression(const DwarfExpressionEntry *entry) {
        NestingGuard nesting(this);
        Expr e = {};
        e.entry = entry;
        e.unit = entry->object != nullptr ? entry->object->unit : nullptr;
        // An empty expression is accepted, even with a NULL pointer, and adds nothing to the
        // output.
        if (e.unit == nullptr || (entry->expr == nullptr && entry->expr_size > 0))
            str_exception(ERR_INV_DWARF, "Invalid format of location expression");
        // The output has one byte order for its fixed-size operands, and those are copied without
        // swapping.
        if ((e.unit->file->big_endian != 0) != big_endian_)
            str_exception(ERR_OTHER, "Invalid endianness of location expression");
        e.big_endian = big_endian_;
        e.code = entry->expr;
        e.size = entry->expr_size;
        while (e.pos < e.size) {
            if (++operations_ > DWARF_EXPR_MAX_OPERATIONS)
                too_complex();
            size_t in_pos = e.pos;
            size_t out_pos = out_.size();
            uint8_t op = e.code[e.pos++];
            rewrite_op(e, op, in_pos, out_pos);
            if (out_.size() > MAX_OUTPUT)
                too_large();
            // Covers everything the operation wrote, nested expressions included. An 8-byte
            // address operation takes 9 input bytes; rewritten as 0x10 and a four-byte ULEB for
            // 0x401000 it takes 5, so -4 is recorded.
            auto change =
                static_cast<int64_t>(out_.size() - out_pos) - static_cast<int64_t>(e.pos - in_pos);
            if (change != 0) {
                if (change < INT16_MIN || change > INT16_MAX)
                    too_large();
                e.jumps.push_back({static_cast<int>(change), 0, in_pos, 0});
            }
        }
        // This has to wait until the loop ends, because a forward branch depends on size changes
        // of operations that come after it.
        fix_branches(e);
    }

    // A branch at input position a with offset d reaches a + 3 + d; every size change between
    // the branch and its target moves the target in the output.
    void fix_branches(const Expr &e) {
        // Records are in input order: prefix sums of the size changes.
        std::vector<size_t> pos;
        // Holds one element more than pos: sum[k] is the total of the first k changes, so sum[0]
        // is 0.
        std::vector<int64_t> sum(1, 0);
        for (const Jump &j : e.jumps) {
            pos.push_back(j.in_pos);
            sum.push_back(sum.back() + j.size_change);
        }
        auto before = [&](int64_t p) { // sum of the changes of records at input positions < p
            // Finds the number of records strictly before p. A change in the operation at p itself
            // does not move the start of that operation, so it must not count.
            auto it = std::lower_bound(pos.begin(), pos.end(),
                                       static_cast<size_t>(std::max<int64_t>(p, 0)));
            return sum[static_cast<size_t>(it - pos.begin())];
        };
        for (const Jump &j : e.jumps) {
            if (j.offset == 0)
                continue;
            auto a = static_cast<int64_t>(j.in_pos);
            int64_t d = j.offset;
            // Forward: a branch at 4 with d = 12 reaches 19; if an operation at 7 shrinks by 4,
            // delta is -4 and the new displacement 8. Backward: a branch at 20 with d = -15
            // reaches 8; if an operation at 10 shrinks by 4, delta is +4 and the new displacement
            // -11.
            int64_t delta =
                d > 0 ? before(a + 3 + d) - before(a + 3) : -(before(a) - before(a + 3 + d));
            if (delta == 0)
                continue;
            int64_t nd = d + delta;
            if (nd < INT16_MIN || nd > INT16_MAX)
                too_large();
            // Skips the op code byte. out_pos is absolute, so this also works for an expression
            // nested in the middle of the output.
            patch2(j.out_pos + 1, static_cast<uint64_t>(nd) & 0xffff);
        }
    }

    void rewrite_op(Expr &e, uint8_t op, size_t in_pos, size_t out_pos) {
        // The based-register operations 0x70 to 0x8f have the register in the op code and one
        // signed LEB offset. Each case must leave e.pos just past its operands, since
        // add_expression takes the next op code from there and computes the size change from it.
        if (op >= 0x70 && op <= 0x8f) {
            put1(op);
            copy_leb(e);
            return;
        }
        switch (op) {
        // DWARF 1 atoms, with an operand as wide as the unit's address.
        case 0x01:
        case 0x02:
        case 0x04:
            put1(op);
            copy(e, e.unit->desc.address_size);
            return;
        case 0x03:
            op_addr(e);
            return;
        case 0x08:
        case 0x09:
        case 0x15:
        case 0x94:
        case 0x95:
            put1(op);
            copy(e, 1);
            return;
        case 0x0a:
        case 0x0b:
            put1(op);
            copy(e, 2);
            return;
        case 0x0c:
        case 0x0d:
            put1(op);
            copy(e, 4);
            return;
        case 0x0e:
        case 0x0f:
            put1(op);
            copy(e, 8);
            return;
        case 0x10:
            put1(op);
            copy_leb(e);
            // A member offset given as a bare constant is added to the object address.
            if (in_pos == 0 && e.pos == e.size && e.entry->attr == AT_data_member_location)
                put1(0x07);
            return;
        case 0x11:
        case 0x23:
        case 0x90:
        case 0x93:
            put1(op);
            copy_leb(e);
            return;
        case 0x28:
        case 0x2f: {
            put1(op);
            size_t at = e.pos;
            auto d = static_cast<int16_t>(e.fixed(2));
            put_bytes(e.code + at, 2);
            // The displacement is copied unchanged and corrected later by fix_branches. A
            // displacement of 0 leads to the next operation, which follows directly in the output
            // too, so it needs no record.
            if (d != 0)
                e.jumps.push_back({0, d, in_pos, out_pos});
            return;
        }
        case 0x91:
            need_frame_for_object();
            op_fbreg(e);
            return;
        case 0x92:
        case 0x9d:
            put1(op);
            copy_leb(e);
            copy_leb(e);
            return;
        // A no-operation is dropped. The resulting change of -1 is recorded by add_expression, so
        // branches across it are still corrected.
        case 0x96:
            return;
        case 0x98:
        case 0x99:
        case 0x9a:
            op_call(e, op);
            return;
        case 0x9b:
        case 0xe0:
            op_tls(e, in_pos);
            return;
        case 0x9e: {
            put1(op);
            size_t at = e.pos;
            // The length is decoded for the check, then pos is set back so that its original
            // encoding is copied. Comparing the 64-bit value with the remaining bytes before the
            // cast keeps a huge length from being cut down to a small one.
            uint64_t len = e.uleb();
            e.pos = at;
            copy_leb(e);
            if (len > e.size - e.pos)
                exception(ERR_INV_DWARF);
            copy(e, static_cast<size_t>(len));
            return;
        }
        case 0xa0:
        case 0xf2:
            op_implicit_pointer(e, op);
            return;
        case 0xa1:
        case 0xa2:
            // 0xa1 yields an address and is mapped to run time; 0xa2 yields a constant from the
            // same table and stays as it was read.
            op_addr_index(e, op == 0xa1);
            return;
        case 0xa3:
        case 0xf3:
            op_entry_value(e, op);
            return;
        case 0xa4:
        case 0xf4:
            op_const_type(e);
            return;
        case 0xa5:
        case 0xf5:
            op_regval_type(e);
            return;
        case 0xa6:
        case 0xf6:
        case 0xa7:
            op_deref_type(e, op);
            return;
        case 0xa8:
        case 0xf7:
            op_convert(e);
            return;
        case 0xfa:
            need_frame_for_object();
            op_parameter_ref(e);
            return;
        case 0xfd:
            op_variable_value(e);
            return;
        default:
            // Op codes from 0xe0 up are vendor-defined. The operand length of an unhandled one is
            // unknown, so the rewrite cannot step over it.
            if (op >= 0xe0)
                str_fmt_exception(ERR_OTHER, "Unsupported DWARF expression op 0x%02x", op);
            put1(op);
            return;
        }
    }

    // ---- addresses

    uint64_t run_time_address(CompUnit *unit, ElfSection *sec, uint64_t a) {
        // The mapping's failure is recognised by errno alone, so it has to be cleared before the
        // call.
        errno = 0;
        uint64_t r = elf_map_to_run_time_address(ctx_, unit->file, sec, a);
        if (errno != 0)
            str_exception(errno, "Cannot get object run-time address");
        return r;
    }

    void op_addr(Expr &e) {
        // Replaces an address operand with a ULEB constant: read it, apply relocations where its
        // bytes lie in section data, then map it to run time. The result no longer depends on the
        // unit's address size.
        size_t n = e.unit->desc.address_size;
        if (n != 2 && n != 4 && n != 8)
            dwarf_error("Invalid data size");
        e.need(n);
        const uint8_t *at = e.code + e.pos;
        uint64_t v = e.fixed(n);
        ElfSection *dst = nullptr;
        int run_time = 0;
        ElfSection *src = e.entry->section;
        if (src != nullptr && src->data != nullptr) {
            const auto *base = static_cast<const uint8_t *>(src->data);
            // Relocations are found by section offset, so they are applied only when the operand's
            // bytes really lie within the section's data.
            if (at >= base && static_cast<uint64_t>(at - base) + n <= src->size) {
                uint8_t buf[8] = {};
                memcpy(buf, &v, n); // host byte order
                drl_relocate_in_context(ctx_, src, static_cast<uint64_t>(at - base), buf, n, &dst,
                                        &run_time);
                v = 0;
                memcpy(&v, buf, n);
            }
        }
        uint8_t next = e.next_op();
        bool more = e.pos < e.size;
        // For this producer, the first of two adjacent address operations is discarded and writes
        // nothing; the next round handles the second one.
        if (more && next == 0x03 && chess_producer(e.unit))
            return;
        // An address followed by 0xe0 is an offset into the thread-local block and must not be
        // mapped. A relocation that already produced a run-time address must not be mapped a
        // second time.
        if (!(more && next == 0xe0) && !run_time)
            v = run_time_address(e.unit, dst, v);
        put1(0x10);
        put_uleb(v);
    }

    void op_addr_index(Expr &e, bool map) {
        uint64_t index = e.uleb();
        ElfSection *sec = nullptr;
        uint64_t v = read_dwarf_addr_section(e.unit, index, &sec);
        if (map)
            v = run_time_address(e.unit, sec, v);
        put1(0x10);
        put_uleb(v);
    }

    void op_tls(Expr &e, size_t in_pos) {
        // Normally the offset is already on the stack, and adding the block address completes it.
        // When the operation comes first, a constant after it is moved ahead: e0 0c and four bytes
        // becomes 0c and the four bytes, then the block address and an add.
        if (in_pos == 0 && e.size > 1) {
            uint8_t next = e.next_op();
            if (next == 0x0c || next == 0x0e) {
                put1(e.u1());
                copy(e, next == 0x0c ? 4 : 8);
            } else if (next == 0x10) {
                put1(e.u1());
                copy_leb(e);
            }
        }
        // Thread-local blocks belong to a thread, so a context without register state cannot
        // supply one.
        if (ctx_ == nullptr || !context_has_state(ctx_))
            str_exception(ERR_INV_CONTEXT, "Thread local variable, but context is not a thread");
        const DwarfExprHooks *h = dwarf_expr_hooks();
        uint64_t block = h->tls_address != nullptr ? h->tls_address(ctx_, e.unit->file)
                                                   : get_tls_address(ctx_, e.unit->file);
        put1(0x10);
        put_uleb(block);
        put1(0x07);
    }

    // ---- references

    void op_call(Expr &e, uint8_t op) {
        // The operand is 2 or 4 bytes relative to the unit, or a section offset of reference size
        // for 0x9a.
        ObjectInfo *obj = op == 0x98   ? e.unit_object(e.fixed(2))
                          : op == 0x99 ? e.unit_object(e.fixed(4))
                                       : e.section_object(e.fixed(e.ref_size()));
        if (obj == nullptr)
            dwarf_error("Invalid reference in OP_call");
        // The referenced location is rewritten in place of the call, so it works on the caller's
        // stack at run time and no call operation remains in the output.
        add_expression_list(location_list(obj, DW_AT_location), nullptr);
    }

    void op_implicit_pointer(Expr &e, uint8_t op) {
        // The GNU form 0xf2 uses the reference size, which is the address size in DWARF 2 units;
        // the standard form 0xa0 uses the section offset size.
        ObjectInfo *obj = e.section_object(e.fixed(op == 0xf2 ? e.ref_size() : e.offset_size()));
        uint64_t offset = e.uleb();
        if (obj == nullptr)
            dwarf_error("OP_implicit_pointer: invalid object reference");
        PropertyValue pv = {};
        Trap trap;
        if (trap_run(&trap,
                     [&] { read_dwarf_object_property(ctx_, frame_, obj, DW_AT_location, &pv); })) {
            add_expression_list(dwarf_get_expression_list(&pv), nullptr);
        } else if (!absent(trap.error)) {
            // Only a missing location leads on to the constant value. Other read errors are raised
            // again instead of being hidden by that second attempt.
            exception(trap.error);
        } else {
            // Cleared so that nothing left from the failed read is taken for part of the constant.
            pv = {};
            if (!trap_run(&trap, [&] {
                    read_dwarf_object_property(ctx_, frame_, obj, DW_AT_const_value, &pv);
                })) {
                if (absent(trap.error))
                    dwarf_error("Invalid implicit pointer");
                exception(trap.error);
            }
            put1(0x9e);
            // Constants in these forms arrive as a number in pv.value and are written 8 or 4 bytes
            // wide by ELF class; other forms must supply their bytes in pv.data.
            if (pv.form == DW_FORM_sdata || pv.form == DW_FORM_udata ||
                pv.form == DW_FORM_implicit_const) {
                size_t n = e.unit->file->elf64 ? 8 : 4;
                put_uleb(n);
                put_fixed(pv.value, n);
            } else {
                if (pv.data == nullptr || pv.size == 0)
                    dwarf_error("Invalid implicit pointer");
                put_uleb(pv.size);
                put_bytes(pv.data, pv.size);
            }
        }
        // The offset follows the target's own location or value and tells where in the target the
        // pointer points.
        put1(OP_PRIVATE_POINTER_OFFSET);
        put_uleb(offset);
    }

    void op_variable_value(Expr &e) {
        // With this producer 0xfd has no operand here and becomes 0x13, which drops the top of the
        // stack. Reading a reference would consume the operations that follow.
        if (chess_producer(e.unit)) {
            put1(0x13);
            return;
        }
        ObjectInfo *obj = e.section_object(e.fixed(e.ref_size()));
        if (obj == nullptr)
            dwarf_error("Invalid reference in OP_GNU_variable_value");
        const DwarfExprHooks *h = dwarf_expr_hooks();
        if (h->object_symbol_id == nullptr)
            str_exception(ERR_UNSUPPORTED, "Symbol reader is not available");
        errno = 0;
        const char *id = h->object_symbol_id(ctx_, frame_, obj);
        if (id == nullptr)
            raise_errno();
        put1(OP_PRIVATE_SYMBOL_VALUE);
        // The extra byte copies the terminating zero, which marks the end of the text in the
        // private operation.
        put_bytes(reinterpret_cast<const uint8_t *>(id), strlen(id) + 1);
    }

    void op_entry_value(Expr &e, uint8_t op) {
        need_frame_for_object();
        uint64_t len = e.uleb();
        if (len > e.size - e.pos)
            exception(ERR_INV_DWARF);
        put1(op);
        size_t len_at = out_.size();
        // The rewritten body can be longer or shorter than the input, so its length is reserved
        // here and filled in by patch_length3.
        put_fixed(0, 3);
        // The copy keeps object and section, which nested references and relocations need.
        // Clearing attr stops the member-offset rule from adding 0x07 to a lone constant in the
        // block.
        DwarfExpressionEntry sub = *e.entry;
        sub.expr = e.code + e.pos;
        sub.expr_size = static_cast<size_t>(len);
        sub.attr = 0;
        sub.next = nullptr;
        add_expression(&sub);
        // The nested rewrite used its own Expr, so the outer position still stands at the start of
        // the block and has to be moved past it.
        e.pos += static_cast<size_t>(len);
        patch_length3(len_at);
    }

    // ---- typed operations

    BaseType base_type(Expr &e) {
        // The operand is a unit-relative offset of a base type entry. The typed operations replace
        // this reference with the encoding and size, so evaluation needs no debug-information
        // lookup.
        ObjectInfo *obj = e.unit_object(e.uleb());
        if (obj == nullptr)
            dwarf_error("Invalid type reference in DWARF expression");
        if (obj->tag != DW_TAG_base_type)
            dwarf_error("Invalid type object tag in DWARF expression");
        BaseType t = {};
        PropertyValue pv = {};
        Trap trap;
        // The size is required, and any failure to read it becomes a DWARF error. The encoding
        // below is optional and falls back to 0.
        if (!trap_run(&trap, [&] {
                read_dwarf_object_property(ctx_, frame_, obj, AT_byte_size, &pv);
                t.size = get_numeric_property_value(&pv);
            })) {
            dwarf_error("Invalid type size in DWARF expression");
        }
        pv = {};
        if (trap_run(&trap, [&] {
                read_dwarf_object_property(ctx_, frame_, obj, DW_AT_encoding, &pv);
                t.encoding = get_numeric_property_value(&pv);
            }) == 0) {
            t.encoding = 0;
        }
        return t;
    }

    void op_const_type(Expr &e) {
        BaseType t = base_type(e);
        size_t n = e.u1();
        e.need(n);
        DwarfEncodingGroup g = dwarf_encoding_group(t.encoding);
        bool whole = n == 1 || n == 2 || n == 4 || n == 8;
        // Index of the constant operation for a width of 1, 2, 4 or 8 bytes; used only when whole
        // is set. A signed 4-byte constant has k = 2 and gives 0x09 + 4 = 0x0d, an unsigned 2-byte
        // one 0x08 + 2 = 0x0a.
        size_t k = n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3;
        if (whole && g == ENCODING_UNSIGNED) {
            put1(0x08 + 2 * k);
        } else if (whole && g == ENCODING_SIGNED) {
            put1(0x09 + 2 * k);
        } else {
            // Other encodings and widths keep a typed constant. The standard form 0xa4 is written
            // as 0xf4 too, so one format comes out for both.
            put1(0xf4);
            put_uleb(t.encoding);
            put_uleb(t.size);
            put_uleb(n);
        }
        copy(e, n);
    }

    void op_regval_type(Expr &e) {
        uint64_t reg = e.uleb();
        BaseType t = base_type(e);
        // As the last operation, an unsigned register value can be given as a location: register
        // plus piece size. Earlier in an expression the value must go on the stack for later
        // operations, so the typed form is kept.
        if (e.pos == e.size && dwarf_encoding_group(t.encoding) == ENCODING_UNSIGNED) {
            put1(0x90);
            put_uleb(reg);
            put1(0x93);
            put_uleb(t.size);
            return;
        }
        put1(0xf5);
        put_uleb(reg);
        put_uleb(t.encoding);
        put_uleb(t.size);
    }

    void op_deref_type(Expr &e, uint8_t op) {
        uint8_t m = e.u1();
        BaseType t = base_type(e);
        // An unsigned value needs no type: the sized read 0x94, or 0x95 with an address space,
        // zero-extends it.
        if (dwarf_encoding_group(t.encoding) == ENCODING_UNSIGNED) {
            put1(op == 0xa7 ? 0x95 : 0x94);
            put1(m);
            return;
        }
        put1(op == 0xa7 ? 0xa7 : 0xf6);
        put_uleb(m);
        put_uleb(t.encoding);
        put_uleb(t.size);
    }

    void op_convert(Expr &e) {
        size_t at = e.pos;
        // Reference 0 means the generic type and names no entry, so it is written as encoding 0
        // and size 0 without a lookup.
        if (e.uleb() == 0) {
            put1(0xf7);
            put1(0);
            put1(0);
            return;
        }
        // Goes back to the operand, because base_type reads the reference itself.
        e.pos = at;
        BaseType t = base_type(e);
        // Encodings 1, 7 and 8 are address, unsigned and unsigned character. Converting to one
        // narrower than 8 bytes only cuts off high bits, so a mask and an AND (0x1a) are enough.
        if ((t.encoding == 1 || t.encoding == 7 || t.encoding == 8) && t.size <= 7) {
            put1(0x10);
            put_uleb(dwarf_keep_low_bytes(~uint64_t{0}, t.size));
            put1(0x1a);
            return;
        }
        put1(0xf7);
        put_uleb(t.encoding);
        put_uleb(t.size);
    }

    // ---- frame bases

    // The top-level entries of the unit of obj.
    static ObjectInfo *top_level(const Expr &e) { return get_dwarf_children(e.unit->unit_object); }

    ObjectInfo *parent_function(const Expr &e) {
        // Climbs from the entry's own object, which may itself be the function, and stops at the
        // innermost enclosing one.
        for (ObjectInfo *o = e.entry->object; o != nullptr; o = get_dwarf_parent(o)) {
            if (function_tag(o->tag))
                return o;
        }
        // An array bound at unit level: the subprogram that declares a variable of the array.
        ObjectInfo *obj = e.entry->object;
        ObjectInfo *array = obj->tag == TAG_subrange_type ? get_dwarf_parent(obj) : nullptr;
        if (array == nullptr)
            return nullptr;
        // Looks at direct children of the unit's subprograms only; variables in nested blocks are
        // not searched.
        for (ObjectInfo *f = top_level(e); f != nullptr; f = f->sibling) {
            if (f->tag != DW_TAG_subprogram)
                continue;
            for (ObjectInfo *c = get_dwarf_children(f); c != nullptr; c = c->sibling) {
                if (c->type == array)
                    return f;
            }
        }
        return nullptr;
    }

    void op_fbreg(Expr &e) {
        ObjectInfo *func = parent_function(e);
        int64_t offset = e.sleb();
        if (func == nullptr)
            dwarf_error("OP_fbreg: no parent function");
        PropertyValue pv = {};
        Trap trap;
        if (trap_run(&trap,
                     [&] { read_dwarf_object_property(ctx_, frame_, func, AT_frame_base, &pv); })) {
            // The offset goes along with the list so that it is applied within each frame-base
            // entry, also when the list is packed.
            add_expression_list(dwarf_get_expression_list(&pv), &offset);
            return;
        }
        if (!absent(trap.error))
            str_exception(trap.error, "OP_fbreg: cannot read AT_frame_base");
        // An inlined subroutine has no frame base: take the out-of-line function's that holds
        // the frame's PC.
        if (!frame_known())
            str_exception(ERR_INV_CONTEXT, "Need stack frame");
        uint64_t pc = frame_pc();
        ElfFile *file = nullptr;
        ElfSection *sec = nullptr;
        // Ranges in the debug information use link-time addresses, so the frame's PC is converted
        // before functions are compared with it.
        uint64_t link = elf_map_to_link_time_address(ctx_, pc, 1, &file, &sec);
        if (file == nullptr)
            str_exception(ERR_INV_CONTEXT, "Cannot get link-time address of the stack frame");
        ObjectInfo *outer = nullptr;
        for (ObjectInfo *f = top_level(e); f != nullptr && outer == nullptr; f = f->sibling) {
            // The same tags as function_tag without entry points and inlined subroutines, as an
            // out-of-line function with its own frame base is wanted.
            if ((f->tag == DW_TAG_global_subroutine || f->tag == DW_TAG_subroutine ||
                 f->tag == DW_TAG_subprogram) &&
                dwarf_check_in_range(f, sec, link)) {
                outer = f;
            }
        }
        if (outer == nullptr)
            dwarf_error("OP_fbreg: no parent function");
        DwarfExpressionEntry *list = nullptr;
        if (!trap_run(&trap, [&] { list = location_list(outer, AT_frame_base); }))
            str_exception(trap.error, "OP_fbreg: cannot read AT_frame_base");
        for (DwarfExpressionEntry *x = list; x != nullptr; x = x->next) {
            // As in add_expression_list, entry ranges are compared with the run-time PC, not with
            // the link-time address used to find the function.
            if (x->size == 0 || (x->addr <= pc && pc - x->addr < x->size)) {
                add_fbreg_expression(x, offset);
                return;
            }
        }
        not_available();
    }

    void add_fbreg_expression(const DwarfExpressionEntry *fb, int64_t offset) {
        // Writes the frame base plus offset as a value. A base that is just a register means that
        // register's contents, so it turns into a based-register operation; other bases are
        // computed first and the offset added.
        const uint8_t *code = fb->expr;
        size_t n = fb->expr_size;
        CompUnit *unit = fb->object != nullptr ? fb->object->unit : nullptr;
        if (code != nullptr && n == 1 && code[0] >= 0x50 && code[0] <= 0x6f) {
            // Registers 0x50 to 0x6f map to the based forms 0x70 to 0x8f. Base 0x56 with offset
            // -16 becomes 76 70.
            put1(code[0] + 0x20);
            put_sleb(offset);
            return;
        }
        if (code != nullptr && n > 1 && code[0] == 0x90) {
            // A bare Expr that serves only to find the end of the register number; leb_end needs
            // just code, size and pos. The short form applies only if that number ends the
            // expression.
            Expr e = {};
            e.code = code;
            e.size = n;
            e.pos = 1;
            size_t end = e.leb_end();
            if (end == n) {
                put1(0x92);
                put_bytes(code + 1, n - 1);
                put_sleb(offset);
                return;
            }
        }
        bool atom = code != nullptr && unit != nullptr && code[0] == 0x01 &&
                    n == size_t{1} + unit->desc.address_size;
        if (atom) {
            // The base-register atom takes no offset of its own.
            put1(0x02);
            put_bytes(code + 1, n - 1);
        } else {
            add_expression(fb);
        }
        // Adding 0 would change nothing, so it is left out.
        if (offset != 0) {
            put1(0x11);
            put_sleb(offset);
            put1(0x07);
        }
    }

    // ---- call-site values

    // The GNU call sites of the unit's subprograms whose low PC lies in the window of the
    // expression entry being rewritten, with their low PCs.
    std::vector<std::pair<ObjectInfo *, uint64_t>> call_sites(const Expr &e) {
        std::vector<std::pair<ObjectInfo *, uint64_t>> sites;
        sites.reserve(16);
        // An explicit work list replaces recursion, so deeply nested blocks do not use up the C++
        // stack.
        std::vector<ObjectInfo *> todo;
        for (ObjectInfo *f = top_level(e); f != nullptr; f = f->sibling) {
            if (f->tag == DW_TAG_subprogram)
                todo.push_back(f);
        }
        while (!todo.empty()) {
            ObjectInfo *o = todo.back();
            todo.pop_back();
            for (ObjectInfo *c = get_dwarf_children(o); c != nullptr; c = c->sibling) {
                if (++operations_ > DWARF_EXPR_MAX_OPERATIONS)
                    too_complex();
                if (c->tag == TAG_GNU_call_site) {
                    PropertyValue pv = {};
                    Trap trap;
                    // A call site whose low PC cannot be read is skipped, since its parameters
                    // could not be tied to an address.
                    if (trap_run(&trap, [&] {
                            read_dwarf_object_property(ctx_, frame_, c, DW_AT_low_pc, &pv);
                        })) {
                        uint64_t low = pv.value;
                        if (code_size_ == 0 ||
                            (low >= e.entry->addr && low - e.entry->addr < code_size_)) {
                            sites.emplace_back(c, low);
                        }
                    }
                } else if (c->tag == TAG_lexical_block || c->tag == DW_TAG_subroutine ||
                           c->tag == DW_TAG_inlined_subroutine || c->tag == DW_TAG_subprogram) {
                    todo.push_back(c);
                }
            }
        }
        return sites;
    }

    void op_parameter_ref(Expr &e) {
        ElfSection *sec = e.unit->desc.section;
        // Same form of key as in unit_object, so it can be compared with the origin values read
        // below.
        uint64_t param = sec->address + e.unit->desc.unit_offset + e.fixed(4);
        // The parameter reference becomes an entry value whose body is a list with one range per
        // matching call site, so the value passed by the actual call can be selected.
        put1(0xa3);
        size_t len_at = out_.size();
        put_fixed(0, 3);
        DwarfExpressionEntry *head = nullptr, **tail = &head;
        for (auto &[site, low] : call_sites(e)) {
            for (ObjectInfo *c = get_dwarf_children(site); c != nullptr; c = c->sibling) {
                if (c->tag != TAG_GNU_call_site_parameter || !(c->flags & DOIF_abstract_origin))
                    continue;
                PropertyValue origin = {};
                Trap trap;
                if (!trap_run(&trap,
                              [&] {
                                  read_dwarf_object_property(ctx_, frame_, c, DW_AT_abstract_origin,
                                                             &origin);
                              }) ||
                    origin.value != param) {
                    continue;
                }
                DwarfExpressionEntry *list = nullptr;
                if (!trap_run(&trap, [&] { list = location_list(c, AT_GNU_call_site_value); })) {
                    // A call site may lack a value for the parameter, and other sites can still
                    // supply one; other read errors end the rewrite.
                    if (absent(trap.error))
                        continue;
                    str_exception(trap.error, "Cannot read value of call site parameter");
                }
                for (DwarfExpressionEntry *x = list; x != nullptr; x = x->next) {
                    // Keeps the entries that hold at the call site's address; size 0 holds
                    // everywhere.
                    if (x->size != 0 && !(x->addr <= low && low - x->addr < x->size))
                        continue;
                    // The entry is copied because its range and link are changed below, and the
                    // list read from the attribute must stay as it is.
                    auto *copy = static_cast<DwarfExpressionEntry *>(tmp_alloc(sizeof(*x)));
                    *copy = *x;
                    copy->addr = low;
                    // The copy covers exactly the one address low, which ties the value to this
                    // call site. The size must not be 0, as that would make it a default for all
                    // sites.
                    copy->size = 1;
                    copy->next = nullptr;
                    *tail = copy;
                    tail = &copy->next;
                }
            }
        }
        if (head == nullptr)
            not_available();
        add_expression_list(head, nullptr);
        patch_length3(len_at);
    }
};

} // namespace

void dwarf_transform_expression(DebugContext *ctx, int frame, DwarfExpressionEntry *first) {
    // Rewrites the list into one self-contained expression stored in its first entry. The trap
    // lets the bytes and range made before a failure be stored as well; the error is raised again
    // at the end.
    Transformer t(ctx, frame);
    Trap trap;
    int ok = trap_run(&trap, [&] { t.run(first); });
    if (first != nullptr) {
        // The extra byte keeps the request above zero for an empty output. The bytes must be
        // copied because the vector is freed when t goes out of scope.
        auto *bytes = static_cast<uint8_t *>(tmp_alloc(t.out_.size() + 1));
        if (!t.out_.empty())
            memcpy(bytes, t.out_.data(), t.out_.size());
        first->addr = t.code_addr_;
        first->size = t.code_size_;
        first->expr = bytes;
        first->expr_size = t.out_.size();
        // The result no longer depends on its unit or section. Passing the entry in again would
        // raise the invalid-format error in run(), so a list can be transformed once.
        first->object = nullptr;
        first->section = nullptr;
        first->attr = 0;
        first->form = 0;
        first->next = nullptr;
    }
    if (!ok)
        exception(trap.error);
}

int dwarf_check_in_range(ObjectInfo *obj, ElfSection *section, uint64_t addr) {
    // Errors while reading ranges are swallowed by the trap, and the function then returns what
    // was found so far, usually 0.
    int found = 0;
    Trap trap;
    trap_run(&trap, [&] {
        ObjectRangeIterator it = {};
        start_dwarf_addr_ranges(obj, &it);
        while (!found && read_dwarf_addr_range(&it)) {
            // A range without a section of its own is taken to lie in the unit's code section. A
            // NULL section argument skips the comparison.
            ElfSection *s = it.section != nullptr  ? it.section
                            : obj->unit != nullptr ? obj->unit->code_section
                                                   : nullptr;
            if (section != nullptr && s != section)
                continue;
            // A range whose end wraps to 0 reaches the top of the address space, for example start
            // 0xfffffffffffff000 with size 0x1000.
            if (addr >= it.start && (addr - it.start < it.size || it.start + it.size == 0))
                found = 1;
        }
    });
    return found;
}

void ini_dwarf_expressions() {
    // Connects both halves: the transformer that makes expressions self-contained and the machine
    // that runs its output. Slots not set here are NULL in the record.
    DwarfEvaluationHooks h = {};
    h.transform_expression = dwarf_transform_expression;
    h.evaluate = evaluate_vm_expression;
    dwarf_set_evaluation_hooks(&h);
}
