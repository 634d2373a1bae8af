// The location-expression machine. One Vm object per evaluate_vm_expression call holds the code
// pointer, position, end and the three pending location markers; the stack, its type tags and
// the pieces live in the caller's state, so what a failed run made stays visible there.
#include "services/dwarf/dwarf_expr_machine.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/loc_expr.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf_expr_types.h"

namespace {

// Runs DWARF location expressions as a stack machine. The entry point wraps a run in a trap, so
// any error raised while executing comes back as -1 with errno set. The main loop takes one opcode
// at a time, reads its operands from the code and changes the caller's stack, or sets a marker
// that the next piece operation turns into a piece. The result is therefore the stack, the piece
// list, or both. Registers and memory are read through the state's access table, while the
// replaceable hook table serves frames, symbols and register lookup. Opcodes the machine does not
// know go to the state's client callback.
DwarfExprHooks hooks = {};

// Nesting depth of evaluate_vm_expression calls and the operations run since the outermost one
// began: a backward jump, a dup loop or a self-nesting client would otherwise never end.
unsigned vm_nesting = 0;
uint64_t vm_operations = 0;

[[noreturn]] void dwarf_error(const char *msg) {
    str_exception(ERR_INV_DWARF, msg);
}
[[noreturn]] void invalid_command() {
    dwarf_error("Invalid command");
}
[[noreturn]] void invalid_stack() {
    dwarf_error("Invalid location expression stack");
}
[[noreturn]] void too_complex() {
    dwarf_error("Location expression is too complex");
}
// A failed service call: its errno, or ERR_OTHER when it left none.
[[noreturn]] void raise_errno() {
    exception(errno != 0 ? errno : ERR_OTHER);
}

// Every nested run takes one of these, but only the outermost resets the operation count, so
// nested runs spend the same budget. The limit is tested before the increment: when the
// constructor throws, no destructor runs and the depth stays balanced.
struct NestingGuard {
    NestingGuard() {
        if (vm_nesting >= LOC_EXPR_MAX_NESTING)
            too_complex();
        if (vm_nesting == 0)
            vm_operations = 0;
        vm_nesting++;
    }
    ~NestingGuard() { vm_nesting--; }
    NestingGuard(const NestingGuard &) = delete;
    NestingGuard &operator=(const NestingGuard &) = delete;
};

// Takes bytes from the most significant to the least. Little-endian 34 12 is read from the last
// index down and gives 0x1234. Size 0 gives 0, and callers keep size at 8 or less so that nothing
// is shifted out.
uint64_t assemble(const uint8_t *buf, size_t size, bool big_endian) {
    uint64_t v = 0;
    for (size_t i = 0; i < size; i++)
        v = (v << 8) | buf[big_endian ? i : size - 1 - i];
    return v;
}

// The reverse of assemble: peels off the low byte first and places it at the end of the buffer for
// big-endian. 0x1234 with size 2 becomes 12 34 big-endian or 34 12 little-endian. Value bytes
// beyond size are dropped.
void disassemble(uint64_t v, uint8_t *buf, size_t size, bool big_endian) {
    for (size_t i = 0; i < size; i++) {
        buf[big_endian ? size - 1 - i : i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

// Keeps pos_ <= end_ at all times. The operand readers test lengths against end_ - pos_, an
// unsigned difference that would wrap to a huge number if the position ever passed the end.
class Vm {
  public:
    explicit Vm(LocationExpressionState *s)
        : s_(s), access_(s->access != nullptr ? s->access : &location_target_access),
          code_(s->program), pos_(s->program_position), end_(s->program_size) {}

    size_t position() const { return pos_; }

    void evaluate() {
        NestingGuard nesting;
        // The state must be checked first, because the tag array is sized from the stack capacity.
        check_state();
        init_tags();
        if (end_ == 0)
            dwarf_error("location expression size = 0");
        if (code_ == nullptr || pos_ > end_)
            invalid_command();
        run();
        // An expression may end without a piece operation. A lone 0x50 leaves a register marker,
        // which becomes a single piece here, while a plain computed address stays on the stack and
        // makes no piece.
        if (pending_reg_ != nullptr || has_pending_value_ || pending_level_ != 0)
            close_piece();
    }

  private:
    LocationExpressionState *s_;
    const LocationAccess *access_;
    const uint8_t *code_;
    size_t pos_;
    size_t end_;
    // Held separately from the state's own capacity so that resync_tags can notice when a client
    // operation has swapped the stack for one of another size.
    size_t tag_capacity_ = 0; // slots that s_->slot_flags holds
    // Markers for a result that is not on the stack. They last until close_piece consumes and
    // clears them.
    RegisterDefinition *pending_reg_ = nullptr;
    const uint8_t *pending_value_ = nullptr;
    size_t pending_value_size_ = 0;
    bool has_pending_value_ = false;
    // Counts pointer-offset operations applied to an address still on the stack. close_piece
    // copies it to the piece's implicit_pointer_level.
    int pending_level_ = 0;

    bool big_endian() const { return s_->numbering != nullptr && s_->numbering->big_endian; }

    // ---- the state's stack and pieces

    // The stack and piece fields the caller (or a client operation) left must describe arrays
    // that exist.
    void check_state() {
        // A null array is accepted as long as its capacity is 0; the first growth then allocates
        // it.
        if (s_->stack_depth > s_->stack_capacity || s_->stack_capacity > LOC_EXPR_MAX_STACK ||
            (s_->stack_capacity > 0 && s_->value_stack == nullptr) ||
            s_->piece_count > s_->piece_capacity || s_->piece_capacity > LOC_EXPR_MAX_PIECES ||
            (s_->piece_capacity > 0 && s_->piece_list == nullptr)) {
            invalid_stack();
        }
    }

    // The caller's tag array holds one byte per slot of its capacity; without one every slot
    // gets tag 0.
    void init_tags() {
        // The extra byte keeps the request non-empty when the capacity is 0.
        if (s_->slot_flags == nullptr)
            s_->slot_flags = static_cast<uint8_t *>(tmp_alloc_zero(s_->stack_capacity + 1));
        tag_capacity_ = s_->stack_capacity;
    }

    // A client operation that replaced the stack gets a tag array of the new capacity.
    void resync_tags() {
        if (tag_capacity_ == s_->stack_capacity && s_->slot_flags != nullptr)
            return;
        auto *tags = static_cast<uint8_t *>(tmp_alloc_zero(s_->stack_capacity + 1));
        if (s_->slot_flags != nullptr) {
            // Copies only what both arrays can hold. Slots that exist only in the larger new array
            // keep tag 0.
            memcpy(tags, s_->slot_flags,
                   tag_capacity_ < s_->stack_capacity ? tag_capacity_ : s_->stack_capacity);
        }
        s_->slot_flags = tags;
        tag_capacity_ = s_->stack_capacity;
    }

    // Guarantees at least four free slots. With capacity 8, depth 4 still fits, but depth 5 needs
    // 9 slots and grows the stack to 16. Values and tags move together, so references from slot or
    // tag must not be held across a push.
    void grow_stack() {
        if (s_->stack_depth + 4 <= s_->stack_capacity)
            return;
        unsigned cap = s_->stack_capacity + 8;
        if (cap > LOC_EXPR_MAX_STACK)
            invalid_stack();
        auto *values = static_cast<uint64_t *>(tmp_alloc(sizeof(uint64_t) * cap));
        auto *tags = static_cast<uint8_t *>(tmp_alloc_zero(cap + 1));
        if (s_->stack_depth > 0) {
            memcpy(values, s_->value_stack, sizeof(uint64_t) * s_->stack_depth);
            memcpy(tags, s_->slot_flags, s_->stack_depth);
        }
        s_->value_stack = values;
        s_->slot_flags = tags;
        s_->stack_capacity = cap;
        tag_capacity_ = cap;
    }

    void need(unsigned n) {
        if (s_->stack_depth < n)
            invalid_stack();
    }
    // Counts from the top: slot(0) is the last value pushed. The index is unsigned and unchecked,
    // so need must have confirmed the depth first.
    uint64_t &slot(unsigned i) { return s_->value_stack[s_->stack_depth - 1 - i]; }
    uint8_t &tag(unsigned i) { return s_->slot_flags[s_->stack_depth - 1 - i]; }
    uint64_t pop() {
        need(1);
        return s_->value_stack[--s_->stack_depth];
    }
    void push(uint64_t v, uint8_t t = TYPE_CLASS_CARDINAL) {
        grow_stack();
        s_->value_stack[s_->stack_depth] = v;
        s_->slot_flags[s_->stack_depth] = t;
        s_->stack_depth++;
    }
    // Pop 2, push r: s1 becomes r and keeps its tag.
    void binary(uint64_t r) {
        s_->stack_depth--;
        slot(0) = r;
    }

    LocationPiece *add_piece() {
        if (s_->piece_count >= s_->piece_capacity) {
            unsigned cap = s_->piece_capacity + 4;
            if (cap > LOC_EXPR_MAX_PIECES)
                invalid_stack();
            // Growth moves the list to a new array, so a piece pointer obtained earlier must not
            // be written through after another add_piece.
            auto *list = static_cast<LocationPiece *>(tmp_alloc(sizeof(LocationPiece) * cap));
            if (s_->piece_count > 0)
                memcpy(list, s_->piece_list, sizeof(LocationPiece) * s_->piece_count);
            s_->piece_list = list;
            s_->piece_capacity = cap;
        }
        LocationPiece *p = &s_->piece_list[s_->piece_count++];
        // A reused slot may hold old contents, and close_piece sets only the fields of one kind of
        // location, so the others must start at zero.
        memset(p, 0, sizeof(*p));
        return p;
    }

    // Appends the piece that the pending markers (or the stack top) describe.
    LocationPiece *close_piece() {
        LocationPiece *p = add_piece();
        // The order sets the priority: a register, then an implicit value, then the address on top
        // of the stack. With none of them the piece is marked as optimized away. Only the stack
        // case consumes a stack entry.
        if (pending_reg_ != nullptr) {
            p->reg = pending_reg_;
            p->size = pending_reg_->size;
        } else if (has_pending_value_) {
            p->value_bytes = pending_value_;
            p->size = pending_value_size_;
            p->value_size = pending_value_size_;
        } else if (s_->stack_depth > 0) {
            p->address = pop();
        } else {
            p->optimized_away = 1;
        }
        p->implicit_pointer_level = pending_level_;
        // Cleared so that the next piece of a composite location does not inherit this one's
        // register, value or level.
        pending_reg_ = nullptr;
        pending_value_ = nullptr;
        pending_value_size_ = 0;
        has_pending_value_ = false;
        pending_level_ = 0;
        return p;
    }

    // ---- operands

    uint8_t u1() {
        if (pos_ >= end_)
            invalid_command();
        return code_[pos_++];
    }
    uint64_t fixed(size_t n) {
        // Compares with the remaining length instead of computing pos_ + n, which avoids overflow.
        if (end_ - pos_ < n)
            invalid_command();
        uint64_t v = assemble(code_ + pos_, n, big_endian());
        pos_ += n;
        return v;
    }
    // A LEB128 number; bits beyond 64 are dropped. signed_leb extends the last byte's sign.
    uint64_t leb(bool signed_leb) {
        uint64_t v = 0;
        unsigned shift = 0;
        uint8_t b = 0;
        // Each byte adds seven bits, lowest group first: e5 8e 26 is 0x65 + (0x0e << 7) + (0x26 <<
        // 14) = 624485. The shift test avoids an undefined shift of 64 or more on overlong input,
        // and a number cut off by the end of the code fails in u1.
        do {
            b = u1();
            if (shift < 64)
                v |= uint64_t{b & 0x7fu} << shift;
            shift += 7;
        } while (b & 0x80);
        // The sign is bit 0x40 of the last byte. A single 7f gives 0x7f with shift 7, and filling
        // the bits above makes it -1.
        if (signed_leb && shift < 64 && (b & 0x40))
            v |= ~uint64_t{0} << shift;
        return v;
    }
    uint64_t uleb() { return leb(false); }
    uint32_t uleb32() { return static_cast<uint32_t>(leb(false)); }
    uint64_t sleb() { return leb(true); }
    size_t address_size() const {
        // Checked at use, so an expression with no address-sized operand runs even when the size
        // is not set. The accepted values also fit the 8-byte buffers used here.
        int n = s_->address_size;
        if (n != 1 && n != 2 && n != 4 && n != 8)
            dwarf_error("Invalid address size");
        return static_cast<size_t>(n);
    }
    // A length operand followed by that many bytes of code.
    const uint8_t *block(uint64_t len) {
        // The 64-bit length is compared before it is narrowed to size_t. The result points into
        // the code itself and is not a copy.
        if (len > end_ - pos_)
            invalid_command();
        const uint8_t *p = code_ + pos_;
        pos_ += static_cast<size_t>(len);
        return p;
    }

    // ---- the target

    RegisterDefinition *reg_by_id(uint64_t id) {
        // Tested before the cast to unsigned, which would otherwise turn a huge number into some
        // other valid register.
        if (id > UINT_MAX) {
            set_errno(ERR_OTHER, "Invalid register ID");
            raise_errno();
        }
        RegisterDefinition *def = nullptr;
        // Cleared so that a lookup that returns null without setting errno is reported as
        // ERR_OTHER and not as a stale earlier error. The other service calls below do the same.
        errno = 0;
        // An installed hook takes precedence and is called even without a numbering; the built-in
        // lookup needs one.
        if (hooks.reg_by_id != nullptr)
            def = hooks.reg_by_id(s_->context, static_cast<unsigned>(id), s_->numbering);
        else if (s_->numbering != nullptr)
            def = get_reg_by_id(s_->context, static_cast<unsigned>(id), s_->numbering);
        else
            set_errno(ERR_OTHER, "Invalid register ID");
        if (def == nullptr)
            raise_errno();
        return def;
    }

    // A register of the state's frame as a number in the register's byte order.
    uint64_t reg_value(RegisterDefinition *def) {
        if (s_->frame == nullptr)
            str_exception(ERR_INV_CONTEXT, "Invalid stack frame");
        // Protects the 8-byte buffer and makes sure the value fits in one stack slot.
        if (def->size > 8)
            exception(ERR_INV_DATA_SIZE);
        uint8_t buf[8] = {};
        errno = 0;
        if (access_->read_reg(access_->data, s_->context, s_->frame, def, 0, def->size, buf) < 0)
            raise_errno();
        // The byte order comes from the register's own flag, unlike memory and operands, which
        // follow the numbering.
        return assemble(buf, def->size, (def->flags & REGDEF_BIG_ENDIAN) != 0);
    }

    uint64_t read_mem(uint64_t addr, uint64_t size) {
        if (size > 8)
            dwarf_error("Invalid data size");
        // A zero-length read yields 0 without touching the target.
        if (size == 0)
            return 0;
        uint8_t buf[8] = {};
        errno = 0;
        if (access_->read_mem(access_->data, s_->context, addr, buf, size) < 0)
            raise_errno();
        return assemble(buf, size, big_endian());
    }

    // ---- operations

    void must_be_last(const char *msg) {
        if (pos_ < end_) {
            // The register and value operations leave a marker, not a stack value, so only an
            // operation that consumes the marker may follow: a piece, a bit piece or a pointer
            // offset. Inside a packed-list entry, end_ is the end of that entry, so "last" means
            // last in the entry.
            uint8_t next = code_[pos_];
            if (next != 0x93 && next != 0x9d && next != OP_PRIVATE_POINTER_OFFSET)
                dwarf_error(msg);
        }
    }

    void set_pending_reg(uint64_t id, const char *msg) {
        pending_reg_ = reg_by_id(id);
        must_be_last(msg);
    }

    void jump() {
        // The offset counts from the byte after the operand. For an opcode at 10 with its operand
        // at 11 and 12, an offset of -3 gives 13 - 3 = 10, a loop that only the operation limit
        // stops. A target equal to end_ is valid and ends the run.
        auto offset = static_cast<int16_t>(fixed(2));
        auto target = static_cast<int64_t>(pos_) + offset;
        if (target < 0 || static_cast<uint64_t>(target) > end_)
            invalid_command();
        pos_ = static_cast<size_t>(target);
    }

    void piece_op(bool bits) {
        uint64_t size = uleb32();
        uint64_t offset = bits ? uleb32() : 0;
        // Both numbers are stored in int fields of the piece.
        if (bits && (size > INT_MAX || offset > INT_MAX))
            dwarf_error("Invalid data size");
        LocationPiece *p = close_piece();
        if (!bits) {
            // The size operand replaces the one close_piece chose, so a piece may cover only part
            // of a register.
            p->size = size;
            return;
        }
        p->bit_size = static_cast<int>(size);
        p->bit_offset = static_cast<int>(offset);
        // For a piece in memory, whole bytes of the offset move into the address: bit offset 11
        // becomes address + 1 with bit offset 3. Registers and implicit values have no address to
        // move and keep the full offset.
        if (p->reg == nullptr && p->value_bytes == nullptr && !p->optimized_away) {
            p->address += offset / 8;
            p->bit_offset = static_cast<int>(offset % 8);
        }
    }

    void implicit_value(const uint8_t *bytes, size_t size) {
        // The bytes are copied because the caller may pass a local buffer, as 0x9f does, while the
        // piece must outlive the operation. The extra byte covers an empty value.
        auto *copy = static_cast<uint8_t *>(tmp_alloc(size + 1));
        if (size > 0)
            memcpy(copy, bytes, size);
        pending_value_ = copy;
        pending_value_size_ = size;
        has_pending_value_ = true;
    }

    // Evaluates an embedded expression as it would have been at function entry, by running it in
    // the caller's frame with a fresh state. The nested run has no arguments, so 0x97 inside it
    // fails.
    void entry_value() {
        uint32_t len = uleb32();
        const uint8_t *sub = block(len);
        const DwarfExprHooks *h = dwarf_expr_hooks();
        int frame = s_->frame != nullptr ? s_->frame->frame_number : STACK_NO_FRAME;
        if (h->get_prev_frame == nullptr || h->get_frame_info == nullptr)
            str_exception(ERR_INV_CONTEXT, "No such stack frame");
        int caller = h->get_prev_frame(s_->context, frame);
        StackFrame *info = nullptr;
        errno = 0;
        if (h->get_frame_info(s_->context, caller, &info) < 0 || info == nullptr)
            raise_errno();
        auto *nested =
            static_cast<LocationExpressionState *>(tmp_alloc_zero(sizeof(LocationExpressionState)));
        nested->context = s_->context;
        nested->frame = info;
        nested->numbering = s_->numbering;
        nested->address_size = s_->address_size;
        nested->machine_operation = s_->machine_operation;
        nested->access = s_->access;
        nested->program = sub;
        nested->program_size = len;
        // The nested call leaves its error in errno, and raising it again passes the same code on
        // to the outer run.
        if (evaluate_vm_expression(nested) < 0)
            raise_errno();
        // A sub-expression that names a register, such as a lone 0x50, leaves a piece and no stack
        // value, so the piece's contents have to be read here.
        if (nested->piece_count > 0) {
            void *value = nullptr;
            size_t size = 0;
            loc_expr_read_pieces(access_, s_->context, info, nested->piece_list,
                                 nested->piece_count, 0, nullptr, 0, &value, &size);
            if (size > 8)
                dwarf_error("Invalid OP_entry_value expression");
            push(assemble(static_cast<uint8_t *>(value), size, false));
            return;
        }
        // Without pieces, exactly one stack value must remain. It is pushed together with its tag.
        if (nested->stack_depth != 1)
            dwarf_error("Invalid OP_entry_value expression");
        push(nested->value_stack[0], nested->slot_flags[0]);
    }

    void symbol_value() {
        // The symbol identifier is stored in the code as a zero-terminated string. The search
        // stops at end_, so a missing terminator fails instead of running past the expression.
        const void *zero = memchr(code_ + pos_, 0, end_ - pos_);
        if (zero == nullptr)
            invalid_command();
        const char *id = reinterpret_cast<const char *>(code_ + pos_);
        pos_ = static_cast<size_t>(static_cast<const uint8_t *>(zero) - code_) + 1;
        const DwarfExprHooks *h = dwarf_expr_hooks();
        if (h->symbol_value == nullptr)
            str_exception(ERR_UNSUPPORTED, "Symbol reader is not available");
        void *value = nullptr;
        size_t size = 0;
        int be = 0;
        errno = 0;
        if (h->symbol_value(s_->context, s_->frame, id, &value, &size, &be) < 0)
            raise_errno();
        if (size > 8)
            dwarf_error("Invalid data size");
        if (size > 0 && value == nullptr)
            invalid_command();
        push(size == 0 ? 0 : assemble(static_cast<uint8_t *>(value), size, be != 0));
    }

    // Runs the code up to end (the end of a packed-list entry) and restores the end of the
    // enclosing code, in this object and in the state, also when the entry fails.
    void run_until(size_t end) {
        struct EndGuard {
            Vm *vm;
            size_t end;
            ~EndGuard() {
                vm->end_ = end;
                vm->s_->program_size = end;
            }
        } guard{this, end_};
        NestingGuard nesting;
        end_ = end;
        // client_operation reloads end_ from the state after each call. If only end_ were
        // narrowed, a client operation inside the entry would let execution run on into the next
        // entry.
        s_->program_size = end;
        run();
    }

    void packed_list() {
        // Takes the code address from the stack and picks the matching entry. The operand is a
        // 2-byte total length, followed by entries of a 2-byte length, a LEB128 start and size,
        // and the entry's code. A zero length ends the list and means that no entry matched.
        uint64_t pc = pop();
        uint64_t total = fixed(2);
        if (total > end_ - pos_)
            invalid_command();
        size_t list_end = pos_ + static_cast<size_t>(total);
        while (true) {
            if (list_end - pos_ < 2)
                invalid_command();
            uint64_t len = fixed(2);
            if (len == 0)
                str_exception(ERR_OTHER, "Object is not available at this location in the code");
            if (len > list_end - pos_)
                invalid_command();
            // The length covers the start and size fields as well as the code, so the entry end is
            // computed before they are read.
            size_t entry_end = pos_ + static_cast<size_t>(len);
            size_t outer_end = end_;
            end_ = entry_end; // the entry's fields may not run past it
            uint64_t start = uleb();
            uint64_t size = uleb();
            end_ = outer_end;
            // Size 0 matches every address. Otherwise the range is half-open: start 0x100 with
            // size 0x20 accepts 0x100 to 0x11f. Subtracting start from pc avoids overflow in start
            // + size.
            if (size == 0 || (start <= pc && pc - start < size)) {
                run_until(entry_end);
                // Only the first matching entry runs. Execution then resumes after the whole list.
                pos_ = list_end;
                return;
            }
            pos_ = entry_end;
        }
    }

    // Rebuilds the pieces as the object they point to, seen from offset bytes on.
    void pointer_offset() {
        // A pending register or value is turned into a piece first, so that it goes through the
        // piece loop below.
        if (pending_reg_ != nullptr || has_pending_value_)
            close_piece();
        uint64_t offset = uleb();
        // With no pieces the object is at the address on the stack, so moving the address is
        // enough. The level is remembered until that address becomes a piece.
        if (s_->piece_count == 0) {
            need(1);
            slot(0) += offset;
            pending_level_++;
            return;
        }
        LocationPiece *old = s_->piece_list;
        unsigned cnt = s_->piece_count;
        auto *list = static_cast<LocationPiece *>(tmp_alloc(sizeof(LocationPiece) * cnt));
        unsigned kept = 0;
        // Positions are counted in bits. An offset too large to convert saturates, so no piece
        // reaches past it and the call ends in the error below.
        uint64_t skip = offset > UINT64_MAX / 8 ? UINT64_MAX : offset * 8;
        uint64_t pos = 0;
        for (unsigned i = 0; i < cnt; i++) {
            LocationPiece q = old[i];
            uint64_t bits = q.bit_size != 0 ? static_cast<uint64_t>(q.bit_size) : q.size * 8;
            if (q.bit_size == 0 && q.size > uint64_t{INT_MAX} / 8)
                dwarf_error("Invalid data size");
            uint64_t next = pos + bits;
            // Pieces that end at or before the offset are dropped. With pieces of 4 and 8 bytes
            // and offset 6, skip is 48 bits: the first ends at 32 and goes, and the second loses
            // 16 bits, leaving bit offset 16 and bit size 48.
            if (next <= skip) {
                pos = next;
                continue;
            }
            q.bit_size = static_cast<int>(bits);
            if (pos < skip) {
                uint64_t cut = skip - pos;
                if (static_cast<uint64_t>(q.bit_offset) + cut > INT_MAX)
                    dwarf_error("Invalid data size");
                q.bit_offset += static_cast<int>(cut);
                q.bit_size -= static_cast<int>(cut);
            }
            // A piece that starts at bit 0 and spans whole bytes goes back to the byte form, where
            // bit_size 0 means that size applies.
            if (q.bit_offset == 0 && q.bit_size % 8 == 0) {
                q.size = static_cast<uint64_t>(q.bit_size) / 8;
                q.bit_size = 0;
            }
            q.implicit_pointer_level++;
            list[kept++] = q;
            pos = next;
        }
        if (kept == 0)
            dwarf_error("Invalid size of implicit value");
        // The pieces were adjusted as copies in a new array, so the old list is unchanged if an
        // error is raised part way.
        s_->piece_list = list;
        s_->piece_count = kept;
        s_->piece_capacity = cnt;
    }

    void client_operation(uint8_t op) {
        if (s_->machine_operation == nullptr)
            str_fmt_exception(ERR_UNSUPPORTED, "Unsupported location expression op 0x%02x", op);
        // Publishes the position so that the client can read its own operands from the program and
        // advance past them.
        s_->program_position = pos_;
        Trap trap;
        // The callback runs in its own trap so that the position and code it left are taken back
        // even when it fails. The caller then sees where the client stopped, and the error is
        // raised again afterwards.
        int ok = trap_run(&trap, [&] { s_->machine_operation(s_, op); });
        code_ = s_->program;
        pos_ = s_->program_position;
        end_ = s_->program_size;
        if (!ok)
            exception(trap.error);
        if (code_ == nullptr || pos_ > end_)
            invalid_command();
        // The client may have replaced the stack or the pieces, so they are validated again before
        // the tag array is sized from the new capacity.
        check_state();
        resync_tags();
    }

    // ---- typed operations

    void typed(uint8_t op) {
        switch (op) {
        case 0xa4:
        case 0xf4: {
            uint64_t enc = uleb();
            uint64_t size = uleb();
            uint64_t n = uleb();
            if (n > end_ - pos_)
                invalid_command();
            uint64_t bits = 0;
            // When the byte count differs from the type size or exceeds 8, the bytes are skipped
            // and bits stays 0. Both sizes are still passed on to dwarf_typed_const.
            if (n == size && n <= 8)
                bits = fixed(static_cast<size_t>(n));
            else
                pos_ += static_cast<size_t>(n);
            TypedValue v = dwarf_typed_const(enc, size, n, bits);
            push(v.value, v.tag);
            return;
        }
        case 0xa5:
        case 0xf5: {
            RegisterDefinition *def = reg_by_id(uleb());
            uint64_t enc = uleb();
            uint64_t size = uleb();
            TypedValue v = dwarf_typed_regval(reg_value(def), enc, size);
            push(v.value, v.tag);
            return;
        }
        case 0xa6:
        case 0xf6:
        case 0xa7: {
            uint64_t n = uleb();
            uint64_t enc = uleb();
            uint64_t size = uleb();
            bool x = op == 0xa7;
            need(x ? 2 : 1);
            // Reads no more than the smaller of the operand and the type size; read_mem rejects
            // anything above 8.
            uint64_t m = n < size ? n : size;
            // 0xa7 takes the address from the top, and the result overwrites the entry below it.
            // The other forms replace the address in place.
            uint64_t addr = x ? pop() : slot(0);
            TypedValue v = dwarf_typed_deref(read_mem(addr, m), m, enc, size);
            slot(0) = v.value;
            tag(0) = v.tag;
            return;
        }
        default: { // 0xa8, 0xf7
            uint64_t enc = uleb();
            uint64_t size = uleb();
            need(1);
            TypedValue v = dwarf_typed_convert({slot(0), tag(0)}, enc, size);
            slot(0) = v.value;
            tag(0) = v.tag;
            return;
        }
        }
    }

    // ---- the main loop

    void run() {
        while (pos_ < end_) {
            if (++vm_operations > DWARF_EXPR_MAX_OPERATIONS)
                too_complex();
            uint8_t op = code_[pos_++];
            // Done before every operation, so a client callback also finds at least four free
            // slots.
            grow_stack();
            step(op);
        }
    }

    void step(uint8_t op) {
        if (op >= 0x30 && op <= 0x4f) {
            push(op - 0x30u);
            return;
        }
        if (op >= 0x50 && op <= 0x6f) {
            set_pending_reg(op - 0x50u, "OP_reg* must be last instruction");
            return;
        }
        if (op >= 0x70 && op <= 0x8f) {
            RegisterDefinition *def = reg_by_id(op - 0x70u);
            uint64_t offset = sleb();
            // The offset is a sign-extended 64-bit number and the addition wraps, so 0x1000 with
            // -16 gives 0xff0.
            push(reg_value(def) + offset);
            return;
        }
        switch (op) {
        case 0x01:
            set_pending_reg(fixed(address_size()), "OP_reg must be last instruction");
            return;
        case 0x02:
            push(reg_value(reg_by_id(fixed(address_size()))));
            return;
        case 0x04: {
            size_t n = address_size();
            push(dwarf_sign_extend(fixed(n), n));
            return;
        }
        case 0x05:
            need(1);
            slot(0) = dwarf_sign_extend(read_mem(slot(0), 2), 2);
            tag(0) = TYPE_CLASS_CARDINAL;
            return;
        case 0x06: {
            need(1);
            size_t n = address_size();
            slot(0) = read_mem(slot(0), n);
            tag(0) = TYPE_CLASS_CARDINAL;
            return;
        }
        case 0x07:
        case 0x22:
            need(2);
            binary(slot(1) + slot(0));
            return;
        case 0x08:
            push(fixed(1));
            return;
        case 0x0a:
            push(fixed(2));
            return;
        case 0x0c:
            push(fixed(4));
            return;
        case 0x0e:
            push(fixed(8));
            return;
        case 0x09:
            // Signed constants are widened to 64 bits and tagged as integers: byte ff becomes -1.
            // The 8-byte form needs no widening.
            push(dwarf_sign_extend(fixed(1), 1), TYPE_CLASS_INTEGER);
            return;
        case 0x0b:
            push(dwarf_sign_extend(fixed(2), 2), TYPE_CLASS_INTEGER);
            return;
        case 0x0d:
            push(dwarf_sign_extend(fixed(4), 4), TYPE_CLASS_INTEGER);
            return;
        case 0x0f:
            push(fixed(8), TYPE_CLASS_INTEGER);
            return;
        case 0x10:
            push(uleb());
            return;
        case 0x11:
            push(sleb(), TYPE_CLASS_INTEGER);
            return;
        case 0x12:
            need(1);
            // Value and tag are passed by value, so the push may move the arrays without affecting
            // them.
            push(slot(0), tag(0));
            return;
        case 0x13:
            pop();
            return;
        case 0x14:
            need(2);
            push(slot(1), tag(1));
            return;
        case 0x15: {
            uint8_t i = u1();
            // The index counts from the top, so index 0 needs one entry. The sum is unsigned and
            // reaches 256 for index 255.
            need(i + 1u);
            push(slot(i), tag(i));
            return;
        }
        case 0x16:
            need(2);
            std::swap(slot(0), slot(1));
            std::swap(tag(0), tag(1));
            return;
        case 0x17: {
            need(3);
            // All three entries are saved before any is overwritten. From bottom to top, 1 2 3
            // becomes 3 1 2: the top sinks to third place and the other two move up, each with its
            // tag.
            uint64_t v0 = slot(0), v1 = slot(1), v2 = slot(2);
            uint8_t t0 = tag(0), t1 = tag(1), t2 = tag(2);
            slot(0) = v1, tag(0) = t1;
            slot(1) = v2, tag(1) = t2;
            slot(2) = v0, tag(2) = t0;
            return;
        }
        case 0x18: {
            need(2);
            size_t n = address_size();
            uint64_t addr = pop();
            slot(0) = read_mem(addr, n);
            tag(0) = TYPE_CLASS_CARDINAL;
            return;
        }
        case 0x19:
            need(1);
            // The negation is unsigned, which avoids signed overflow; the most negative value
            // stays as it is.
            if (static_cast<int64_t>(slot(0)) < 0)
                slot(0) = 0 - slot(0);
            return;
        case 0x1a:
            need(2);
            binary(slot(1) & slot(0));
            return;
        case 0x1b:
        case 0x1d:
            need(2);
            if (slot(0) == 0)
                dwarf_error("Division by zero in location expression");
            binary(op == 0x1b ? slot(1) / slot(0) : slot(1) % slot(0));
            return;
        case 0x1c:
            need(2);
            binary(slot(1) - slot(0));
            return;
        case 0x1e:
            need(2);
            binary(slot(1) * slot(0));
            return;
        case 0x1f:
            need(1);
            slot(0) = 0 - slot(0);
            return;
        case 0x20:
            need(1);
            slot(0) = ~slot(0);
            return;
        case 0x21:
            need(2);
            binary(slot(1) | slot(0));
            return;
        case 0x23: {
            uint64_t n = uleb();
            need(1);
            slot(0) += n;
            return;
        }
        case 0x24:
            need(2);
            binary(slot(1) << (slot(0) & 63));
            return;
        case 0x25:
            need(2);
            binary(slot(1) >> (slot(0) & 63));
            return;
        case 0x26: {
            need(2);
            auto v = static_cast<int64_t>(slot(1));
            uint64_t n = slot(0);
            // A C++ shift by 64 or more is undefined, so large counts yield pure sign fill: -1 for
            // a negative value and 0 otherwise. The count is unsigned, so a negative one also
            // counts as large.
            binary(static_cast<uint64_t>(n > 63 ? (v < 0 ? -1 : 0) : v >> n));
            return;
        }
        case 0x27:
            need(2);
            binary(slot(1) ^ slot(0));
            return;
        case 0x28: {
            uint64_t v = pop();
            if (v != 0) {
                jump();
            } else {
                // The branch is not taken, but its operand must still be consumed, or its two
                // bytes would run as opcodes.
                fixed(2);
            }
            return;
        }
        case 0x29:
        case 0x2a:
        case 0x2b:
        case 0x2c:
        case 0x2d:
        case 0x2e: {
            need(2);
            uint64_t a = slot(1), b = slot(0);
            bool r = op == 0x29   ? a == b
                     : op == 0x2a ? a >= b
                     : op == 0x2b ? a > b
                     : op == 0x2c ? a <= b
                     : op == 0x2d ? a < b
                                  : a != b;
            binary(r ? 1 : 0);
            // binary keeps the tag of the lower operand, which does not describe a truth value, so
            // it is replaced.
            tag(0) = TYPE_CLASS_CARDINAL;
            return;
        }
        case 0x2f:
            jump();
            return;
        case 0x90:
            set_pending_reg(uleb32(), "OP_regx must be last instruction");
            return;
        case 0x92: {
            RegisterDefinition *def = reg_by_id(uleb32());
            uint64_t offset = sleb();
            push(reg_value(def) + offset);
            return;
        }
        case 0x93:
            piece_op(false);
            return;
        case 0x94:
        case 0x95: {
            // The operand is the number of bytes to read. The value is zero-extended, so a single
            // ff gives 255.
            uint8_t n = u1();
            if (op == 0x94) {
                need(1);
                slot(0) = read_mem(slot(0), n);
            } else {
                need(2);
                uint64_t addr = pop();
                slot(0) = read_mem(addr, n);
            }
            tag(0) = TYPE_CLASS_CARDINAL;
            return;
        }
        case 0x96:
            return;
        case 0x97:
            if (s_->argument_count == 0 || s_->arguments == nullptr)
                exception(ERR_INV_CONT_OBJ);
            push(s_->arguments[0]);
            return;
        case 0x9c:
            if (s_->frame == nullptr)
                str_exception(ERR_INV_ADDRESS, "Stack frame address not available");
            push(s_->frame->frame_address);
            return;
        case 0x9d:
            piece_op(true);
            return;
        case 0x9e: {
            uint32_t len = uleb32();
            implicit_value(block(len), len);
            must_be_last("OP_implicit_value must be last instruction");
            return;
        }
        case 0x9f: {
            uint64_t v = pop();
            // The value is cut to the address size and laid out in target byte order. With 4-byte
            // big-endian addresses, 0x1122334455667788 becomes 55 66 77 88.
            size_t n = address_size();
            uint8_t buf[8];
            disassemble(v, buf, n, big_endian());
            implicit_value(buf, n);
            must_be_last("OP_stack_value must be last instruction");
            return;
        }
        case 0xa3:
        case 0xf3:
            entry_value();
            return;
        case 0xa4:
        case 0xa5:
        case 0xa6:
        case 0xa7:
        case 0xa8:
        case 0xf4:
        case 0xf5:
        case 0xf6:
        case 0xf7:
            typed(op);
            return;
        case OP_PRIVATE_SYMBOL_VALUE:
            symbol_value();
            return;
        case OP_PRIVATE_PACKED_LIST:
            packed_list();
            return;
        case OP_PRIVATE_POINTER_OFFSET:
            pointer_offset();
            return;
        // Standard operations that the switch does not list, such as 0x03 and 0x91, also arrive
        // here and depend on the client callback.
        default:
            client_operation(op);
            return;
        }
    }
};

} // namespace

int evaluate_vm_expression(LocationExpressionState *state) {
    if (state == nullptr) {
        errno = ERR_INV_DWARF;
        return -1;
    }
    Vm vm(state);
    Trap trap;
    int ok = trap_run(&trap, [&] { vm.evaluate(); });
    // Set on success and on failure alike, so the caller can tell where a failed expression
    // stopped.
    state->program_position = vm.position();
    if (ok)
        return 0;
    errno = trap.error;
    return -1;
}

// Merges into the current table: a null member leaves the earlier hook in place, so several
// callers can each install their part. Removing a hook takes dwarf_expr_reset_hooks, which clears
// them all.
void dwarf_expr_set_hooks(const DwarfExprHooks *h) {
    if (h->reg_by_id != nullptr)
        hooks.reg_by_id = h->reg_by_id;
    if (h->get_prev_frame != nullptr)
        hooks.get_prev_frame = h->get_prev_frame;
    if (h->get_frame_info != nullptr)
        hooks.get_frame_info = h->get_frame_info;
    if (h->symbol_value != nullptr)
        hooks.symbol_value = h->symbol_value;
    if (h->object_symbol_id != nullptr)
        hooks.object_symbol_id = h->object_symbol_id;
    if (h->pc_definition != nullptr)
        hooks.pc_definition = h->pc_definition;
    if (h->frame_pc != nullptr)
        hooks.frame_pc = h->frame_pc;
    if (h->tls_address != nullptr)
        hooks.tls_address = h->tls_address;
}

void dwarf_expr_reset_hooks() {
    hooks = {};
}

// Returns the live table and not a copy, so later changes show through the pointer. Members may be
// null, and users must test them before a call.
const DwarfExprHooks *dwarf_expr_hooks() {
    return &hooks;
}
