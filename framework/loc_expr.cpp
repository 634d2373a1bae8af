// The location-expression stack machine and the reading and writing of values through pieces.
#include "framework/loc_expr.h"

#include <cerrno>
#include <cstring>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"

namespace {

// Nested evaluations in progress: a location program may evaluate another expression.
int nesting = 0;

// Scoped counter for loc_expr_evaluate: one level is taken on construction and given back when the
// guard goes out of scope, so the count follows the evaluations in progress.
struct NestingGuard {
    NestingGuard() {
        // The test comes before the increment, so a refused evaluation leaves the counter as it
        // was.
        if (nesting >= LOC_EXPR_MAX_NESTING)
            str_exception(ERR_OTHER, "Location expressions nested too deeply");
        nesting++;
    }
    ~NestingGuard() { nesting--; }
    // A copied guard would lower the counter twice for a single increment.
    NestingGuard(const NestingGuard &) = delete;
    NestingGuard &operator=(const NestingGuard &) = delete;
};

// Reports a malformed expression or piece through location_expression_error, so these failures
// share one message with unknown commands. check_size is the counterpart for values that are too
// large and raises a different code.
void check_expr(bool ok) {
    if (!ok)
        location_expression_error();
}

void check_size(bool ok) {
    if (!ok)
        exception(ERR_INV_DATA_SIZE);
}

// Raises errno of a failed access (a failure that left errno 0 still counts as one).
void check_access(int rc) {
    if (rc < 0)
        exception(errno != 0 ? errno : ERR_OTHER);
}

// Builds the number from the most significant byte down, whichever end that is in the buffer:
// bytes 12 34 (hex) give 0x1234 in big-endian order and 0x3412 in little-endian. Zero bytes give
// 0. Callers keep size at 8 or less, as earlier bytes would be shifted out.
uint64_t bytes_to_number(const uint8_t *buf, size_t size, bool big_endian) {
    uint64_t v = 0;
    for (size_t i = 0; i < size; i++)
        v = (v << 8) | buf[big_endian ? i : size - 1 - i];
    return v;
}

// Inverse of bytes_to_number: emits the low byte first and places it at the end that the byte
// order asks for. With size below 8 the upper bytes of v are dropped, so 0x12345 in two bytes is
// stored as 0x2345.
void number_to_bytes(uint64_t v, uint8_t *buf, size_t size, bool big_endian) {
    for (size_t i = 0; i < size; i++) {
        buf[big_endian ? size - 1 - i : i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

void reverse_bytes(uint8_t *buf, size_t size) {
    // j stands one past the byte to swap, and the test is written as i + 1 < j so that sizes 0 and
    // 1 do nothing without computing size - 1. For size 3, bytes 0 and 2 are swapped and the
    // middle one stays.
    for (size_t i = 0, j = size; i + 1 < j; i++, j--) {
        uint8_t t = buf[i];
        buf[i] = buf[j - 1];
        buf[j - 1] = t;
    }
}

bool reg_big_endian(const RegisterDefinition *def) {
    return (def->flags & REGDEF_BIG_ENDIAN) != 0;
}

// Bit pos of a byte array: in little-endian order bit k of a byte has the value 2^k, in
// big-endian order bits are counted from the most significant bit of each byte.
unsigned get_bit(const uint8_t *buf, uint64_t pos, bool big_endian) {
    unsigned k = static_cast<unsigned>(pos % 8);
    return (buf[pos / 8] >> (big_endian ? 7 - k : k)) & 1u;
}

// Uses the same bit numbering as get_bit, which copy_bits relies on. For pos 10 the byte is 1 and
// k is 2, so the mask is 0x04 in little-endian order and 0x20 in big-endian. The other bits of the
// byte are kept.
void set_bit(uint8_t *buf, uint64_t pos, bool big_endian, unsigned v) {
    unsigned k = static_cast<unsigned>(pos % 8);
    uint8_t mask = static_cast<uint8_t>(1u << (big_endian ? 7 - k : k));
    if (v)
        buf[pos / 8] |= mask;
    else
        buf[pos / 8] &= static_cast<uint8_t>(~mask);
}

// Copies bits [src_pos, src_pos + bits) of src to [dst_pos, ...) of dst. Whole bytes at byte
// boundaries are the same in either bit order, so they are copied as bytes.
void copy_bits(uint8_t *dst, uint64_t dst_pos, const uint8_t *src, uint64_t src_pos, uint64_t bits,
               bool big_endian) {
    if (dst_pos % 8 == 0 && src_pos % 8 == 0) {
        // With both positions aligned, 20 bits are copied as two bytes here and the last 4 bits in
        // the loop below. If either position is not on a byte boundary, the loop copies the whole
        // range bit by bit.
        uint64_t bytes = bits / 8;
        memcpy(dst + dst_pos / 8, src + src_pos / 8, bytes);
        dst_pos += bytes * 8;
        src_pos += bytes * 8;
        bits -= bytes * 8;
    }
    for (uint64_t i = 0; i < bits; i++)
        set_bit(dst, dst_pos + i, big_endian, get_bit(src, src_pos + i, big_endian));
}

// ---- pieces

// The bits a piece holds. Raises for pieces that cannot be read (write: cannot be set).
uint64_t piece_bits(const LocationPiece *p, bool write) {
    if (p->optimized_away) {
        str_exception(ERR_OTHER, write ? "Cannot set symbol value: optimized away"
                                       : "Cannot get symbol value: optimized away");
    }
    // An implicit pointer can be read at level 1 when nothing else describes its source; its value
    // is then the address field itself, taken as a 64-bit number. loc_expr_read_pieces has a
    // matching branch that emits exactly these 64 bits.
    if (p->implicit_pointer_level) {
        if (write)
            str_exception(ERR_OTHER, "Cannot set symbol value: implicit pointer");
        if (p->implicit_pointer_level != 1 || p->reg != nullptr || p->value_bytes != nullptr ||
            p->bit_offset != 0) {
            str_exception(ERR_OTHER, "Cannot get symbol value: implicit pointer");
        }
        return 64;
    }
    // Both fields are signed, and a negative one would turn into a huge count in the casts to
    // uint64_t here and in piece_source_bytes.
    check_expr(p->bit_offset >= 0 && p->bit_size >= 0);
    if (p->bit_size != 0)
        return static_cast<uint64_t>(p->bit_size);
    // The size is bounded before it is multiplied, so the product cannot wrap.
    check_size(p->size <= LOC_EXPR_MAX_VALUE_SIZE);
    return p->size * 8;
}

// Total bits of the pieces, bounded so that every later size computation fits.
uint64_t total_bits(const LocationPiece *pieces, unsigned cnt, bool write) {
    // An empty list may come with a null pointer and totals 0 bits.
    check_expr(cnt <= LOC_EXPR_MAX_PIECES && (cnt == 0 || pieces != nullptr));
    uint64_t bits = 0;
    for (unsigned i = 0; i < cnt; i++) {
        bits += piece_bits(&pieces[i], write);
        // Testing inside the loop keeps the running sum small, so a long list cannot wrap it
        // before the limit is noticed.
        check_size(bits <= uint64_t{LOC_EXPR_MAX_VALUE_SIZE} * 8);
    }
    return bits;
}

// Bytes of a piece's source: whole bytes, or enough bytes for its bits from its bit offset.
uint64_t piece_source_bytes(const LocationPiece *p) {
    if (p->bit_size == 0)
        return p->size;
    // Rounds up to the last byte touched: 6 bits from bit offset 3 end at bit 9, and (3 + 6 + 7) /
    // 8 gives 2 bytes.
    return (static_cast<uint64_t>(p->bit_offset) + static_cast<uint64_t>(p->bit_size) + 7) / 8;
}

// The same count as piece_bits but without its checks, so it is meant for pieces that total_bits
// has already accepted. Implicit pointers have their own width and must not come here.
uint64_t piece_value_bits(const LocationPiece *p) {
    return p->bit_size != 0 ? static_cast<uint64_t>(p->bit_size) : p->size * 8;
}

// A register piece's bytes in the result's byte order: a buffer of max(register size, piece
// size) bytes, a smaller register at its end for a big-endian result.
struct RegisterImage {
    uint8_t *buf;
    size_t size;
    // Nonzero when a big-endian piece is wider than its register. A write back to the register
    // must start here, not at buf.
    size_t reg_pos; // where the register's bytes start
};

// Reads the whole register even if the piece covers a part of it, so that loc_expr_write_pieces
// can change some bits and store the rest back as they were.
RegisterImage read_register_image(const LocationAccess *access, DebugContext *ctx,
                                  StackFrame *frame, const LocationPiece *p, bool big_endian) {
    RegisterDefinition *def = p->reg;
    check_expr(def->size <= REGISTER_BUFFER_SIZE);
    // A bit field must lie inside the register; a whole-byte piece may be wider than it.
    if (p->bit_size != 0) {
        check_expr(static_cast<uint64_t>(p->bit_offset) + static_cast<uint64_t>(p->bit_size) <=
                   def->size * 8);
    }
    uint64_t need = piece_source_bytes(p);
    check_size(need <= LOC_EXPR_MAX_VALUE_SIZE);
    RegisterImage img = {};
    // For an 8-byte piece in a 4-byte register the image has 8 bytes. In big-endian order the
    // register fills bytes 4 to 7, otherwise bytes 0 to 3; the remaining bytes stay zero and act
    // as the high-order part of the value.
    img.size = static_cast<size_t>(need > def->size ? need : def->size);
    img.buf = static_cast<uint8_t *>(tmp_alloc_zero(img.size + 1));
    img.reg_pos = big_endian ? img.size - def->size : 0;
    check_access(
        access->read_reg(access->data, ctx, frame, def, 0, def->size, img.buf + img.reg_pos));
    // copy_bits works with a single bit order for source and destination, so a register stored in
    // the other byte order is turned round first.
    if (reg_big_endian(def) != big_endian)
        reverse_bytes(img.buf + img.reg_pos, def->size);
    return img;
}

// A memory piece's source bytes, from the target or from the caller's buffer.
uint8_t *read_memory_piece(const LocationAccess *access, DebugContext *ctx, const LocationPiece *p,
                           const void *local, size_t local_size, uint64_t bytes) {
    uint8_t *src = static_cast<uint8_t *>(tmp_alloc_zero(static_cast<size_t>(bytes) + 1));
    if (local != nullptr) {
        // For a caller's buffer the piece address is an offset into it. Comparing with local_size
        // - address, after checking that the address is within the buffer, avoids a sum that could
        // wrap.
        if (p->address > local_size || bytes > local_size - p->address)
            str_exception(ERR_OTHER, "Cannot get symbol value: invalid location expression");
        memcpy(src, static_cast<const uint8_t *>(local) + p->address, static_cast<size_t>(bytes));
    } else if (bytes > 0) {
        check_access(
            access->read_mem(access->data, ctx, p->address, src, static_cast<size_t>(bytes)));
    }
    return src;
}

// The zeroed state starts with an empty stack and no pieces, both with capacity 0, so they are
// allocated on first use. The argument array is referenced, not copied.
LocationExpressionState *new_state(const LocationAccess *access, DebugContext *ctx,
                                   StackFrame *frame, uint64_t *args, unsigned args_cnt) {
    auto *state =
        static_cast<LocationExpressionState *>(tmp_alloc_zero(sizeof(LocationExpressionState)));
    state->context = ctx;
    state->frame = frame;
    state->arguments = args;
    state->argument_count = args_cnt;
    state->access = access;
    return state;
}

// ---- the stack machine

class Machine {
  public:
    // Executes commands on a state that outlives the machine: the results are the stack, the
    // pieces and stopped_at left in it.
    Machine(LocationExpressionState *state, const LocationExpressionCommand *cmds, unsigned cnt)
        : s_(state), cmds_(cmds), cnt_(cnt) {}

    void run() {
        for (unsigned i = 0; i < cnt_; i++) {
            // push tests no bound. Making a free slot before each command is enough because a
            // built-in command raises the depth by at most one; a location program has to look
            // after its own growth.
            if (s_->stack_depth >= s_->stack_capacity)
                grow_stack();
            // The second argument tells step that no command follows, which a dereference wider
            // than 8 bytes requires.
            if (!step(&cmds_[i], i + 1 == cnt_))
                break;
        }
        // Exactly two values left over are added into one: 0x1000 and 8 become 0x1008. Any other
        // depth is left alone. This also happens when a command ended the loop early.
        if (s_->stack_depth == 2) {
            s_->value_stack[0] += s_->value_stack[1];
            s_->stack_depth = 1;
        }
    }

  private:
    LocationExpressionState *s_;
    const LocationExpressionCommand *cmds_;
    unsigned cnt_;

    void grow_stack() {
        // The limit is tested before the capacity changes, so a refused growth leaves the state
        // consistent.
        check_expr(s_->stack_capacity + 4 <= LOC_EXPR_MAX_STACK);
        s_->stack_capacity += 4;
        s_->value_stack = static_cast<uint64_t *>(
            tmp_realloc(s_->value_stack, sizeof(uint64_t) * s_->stack_capacity));
    }

    // Must precede top and pop, which index the stack without looking at its depth.
    void need(unsigned n) { check_expr(s_->stack_depth >= n); }
    uint64_t &top() { return s_->value_stack[s_->stack_depth - 1]; }
    uint64_t pop() { return s_->value_stack[--s_->stack_depth]; }
    void push(uint64_t v) { s_->value_stack[s_->stack_depth++] = v; }

    // The frame is demanded when a command uses it, so expressions made of numbers and memory
    // reads can run with a null frame.
    StackFrame *frame_or_raise() {
        if (s_->frame == nullptr)
            str_exception(ERR_INV_CONTEXT, "Invalid stack frame");
        return s_->frame;
    }

    uint64_t read_register(RegisterDefinition *def) {
        if (def == nullptr)
            str_exception(ERR_INV_CONTEXT, "Invalid register");
        StackFrame *frame = frame_or_raise();
        // The value passes through an 8-byte buffer and a 64-bit number, so wider registers are
        // refused before anything is read. Narrower ones are zero-extended, not sign-extended.
        check_size(def->size <= 8);
        uint8_t buf[8] = {};
        check_access(
            s_->access->read_reg(s_->access->data, s_->context, frame, def, 0, def->size, buf));
        return bytes_to_number(buf, def->size, reg_big_endian(def));
    }

    // Stores the low def->size bytes of v in the register's own byte order; higher bytes are
    // dropped. Wide registers are refused here and can be written through pieces instead.
    void write_register(RegisterDefinition *def, uint64_t v) {
        if (def == nullptr)
            str_exception(ERR_INV_CONTEXT, "Invalid register");
        StackFrame *frame = frame_or_raise();
        check_size(def->size <= 8);
        uint8_t buf[8] = {};
        number_to_bytes(v, buf, def->size, reg_big_endian(def));
        check_access(
            s_->access->write_reg(s_->access->data, s_->context, frame, def, 0, def->size, buf));
        if (!frame->top_frame)
            frame->has_register_data = 1;
    }

    // The local buffer holds 8 bytes, so the caller must have limited size before calling, as
    // dereference does.
    uint64_t read_memory(uint64_t addr, uint64_t size, bool big_endian) {
        uint8_t buf[8] = {};
        check_access(s_->access->read_mem(s_->access->data, s_->context, addr, buf, size));
        return bytes_to_number(buf, size, big_endian);
    }

    // The returned pointer is good until the next call, since growing the list may move it.
    LocationPiece *add_piece() {
        if (s_->piece_count >= s_->piece_capacity) {
            check_expr(s_->piece_capacity + 4 <= LOC_EXPR_MAX_PIECES);
            s_->piece_capacity += 4;
            s_->piece_list = static_cast<LocationPiece *>(
                tmp_realloc(s_->piece_list, sizeof(LocationPiece) * s_->piece_capacity));
        }
        LocationPiece *p = &s_->piece_list[s_->piece_count++];
        // Memory gained from the reallocation, or left over from pieces already consumed, holds
        // old contents; callers set just the fields they need and count on zero in the rest.
        memset(p, 0, sizeof(*p));
        return p;
    }

    // Replaces the address on top by the value there. A dereference of more than 8 bytes makes
    // the memory itself the value, a single piece, and ends the evaluation (false).
    bool dereference(const LocationExpressionCommand *c, bool last) {
        need(1);
        uint64_t size = c->args.mem.size;
        if (size <= 8) {
            top() = read_memory(top(), size, c->args.mem.big_endian != 0);
            return true;
        }
        // The wide value is described by a piece, not by the stack, so nothing may follow the
        // command, no other pieces may exist, and its address must be the sole stack entry.
        // Popping that address leaves the stack empty.
        check_size(last && s_->stack_depth == 1 && s_->piece_count == 0 &&
                   size <= LOC_EXPR_MAX_VALUE_SIZE);
        LocationPiece *p = add_piece();
        p->address = pop();
        p->size = size;
        return false;
    }

    // Appends one piece taken from a register, from constant bytes or from memory. Memory pieces
    // consume an address from the stack; the other two kinds leave the stack untouched.
    void piece(const LocationExpressionCommand *c) {
        uint32_t offs = c->args.piece.bit_offs;
        uint32_t bits = c->args.piece.bit_size;
        check_expr(offs <= LOC_EXPR_MAX_VALUE_SIZE * 8u && bits <= LOC_EXPR_MAX_VALUE_SIZE * 8u);
        RegisterDefinition *reg = c->args.piece.reg;
        const uint8_t *value = c->args.piece.value;
        if (reg == nullptr && value == nullptr)
            need(1);
        // Whole-byte pieces are stored as a byte size, others as a bit range: offset 0 with 16
        // bits becomes size 2, while offset 0 with 12 bits, or offset 4 with 8 bits, keeps
        // bit_offset and bit_size.
        bool bit_form = offs != 0 || bits % 8 != 0;
        if (value != nullptr) {
            // Constant bytes must cover the piece.
            check_expr((uint64_t{offs} + bits + 7) / 8 <= c->args.piece.value_size);
        }
        LocationPiece *p = add_piece();
        if (bit_form) {
            p->bit_offset = static_cast<int>(offs);
            p->bit_size = static_cast<int>(bits);
        } else {
            p->size = bits / 8;
        }
        if (reg != nullptr || value != nullptr) {
            p->reg = reg;
            p->value_bytes = value;
            p->value_size = c->args.piece.value_size;
        } else {
            // Whole bytes of the offset move into the address, so that no unneeded leading bytes
            // are read: offset 19 adds 2 to the address and leaves bit offset 3. Without a bit
            // offset both lines change nothing.
            p->address = pop() + offs / 8;
            p->bit_offset = static_cast<int>(offs % 8);
        }
    }

    // Joins the pieces collected so far into one number on the stack, using the byte order given
    // by the command. The null buffer argument makes memory pieces come from the target.
    void pieces_to_value(const LocationExpressionCommand *c) {
        bool big_endian = c->args.mem.big_endian != 0;
        // One number holds at most 8 bytes: refuse wider pieces before reading anything.
        check_size(total_bits(s_->piece_list, s_->piece_count, false) <= 64);
        void *value = nullptr;
        size_t size = 0;
        loc_expr_read_pieces(s_->access, s_->context, s_->frame, s_->piece_list, s_->piece_count,
                             big_endian, nullptr, 0, &value, &size);
        // The pieces are used up, so a later piece command starts a new list, and the number
        // pushed below becomes the result in their place.
        s_->piece_count = 0;
        push(bytes_to_number(static_cast<uint8_t *>(value), size, big_endian));
    }

    // Pops a value into an argument slot. An index inside the current array is stored in place,
    // which may be the array passed to loc_expr_evaluate. A higher index switches to a larger
    // temporary copy: setting index 3 with two arguments gives four, with number 2 reading as
    // zero.
    void set_argument(unsigned index) {
        need(1);
        check_expr(index < LOC_EXPR_MAX_ARGUMENTS);
        if (index >= s_->argument_count || s_->arguments == nullptr) {
            auto *args = static_cast<uint64_t *>(tmp_alloc_zero(sizeof(uint64_t) * (index + 1)));
            if (s_->arguments != nullptr)
                memcpy(args, s_->arguments, sizeof(uint64_t) * s_->argument_count);
            s_->arguments = args;
            s_->argument_count = index + 1;
        }
        s_->arguments[index] = pop();
    }

    // Hands the stack to a location program and takes it back, checking what the program left.
    void program(const LocationExpressionCommand *c) {
        check_expr(c->args.loc.func != nullptr);
        // A fresh zeroed array for this run with one entry per stack slot and one to spare, so it
        // is non-empty even at capacity 0.
        s_->slot_flags = static_cast<uint8_t *>(tmp_alloc_zero(s_->stack_capacity + 1));
        s_->numbering = c->args.loc.numbering;
        s_->program = c->args.loc.code;
        s_->program_size = c->args.loc.code_size;
        s_->program_position = 0;
        s_->address_size = c->args.loc.addr_size;
        s_->machine_operation = 0;
        // The function works directly on this state, so it may push, pop, add pieces and replace
        // both arrays.
        int rc = c->args.loc.func(s_);
        // Saved at once, so that nothing done before the error is raised can replace the cause.
        int err = errno;
        // These fields belong to a single program run. They are cleared before a failure is
        // raised, so the state does not keep pointing into the command's code in either case.
        s_->program = nullptr;
        s_->program_position = 0;
        s_->program_size = 0;
        s_->numbering = nullptr;
        s_->address_size = 0;
        s_->machine_operation = 0;
        s_->slot_flags = nullptr;
        if (rc < 0)
            exception(err != 0 ? err : ERR_OTHER);
        // Later commands use these counts and pointers as they stand: push and pop index by the
        // depth, and add_piece by the piece count.
        check_expr(
            s_->stack_depth <= s_->stack_capacity && s_->stack_capacity <= LOC_EXPR_MAX_STACK &&
            (s_->stack_capacity == 0 || s_->value_stack != nullptr) &&
            s_->piece_count <= s_->piece_capacity && s_->piece_capacity <= LOC_EXPR_MAX_PIECES &&
            (s_->piece_capacity == 0 || s_->piece_list != nullptr));
    }

    // Runs one command; false ends the evaluation.
    bool step(const LocationExpressionCommand *c, bool last) {
        switch (c->cmd) {
        case LOC_CMD_NUMBER:
            push(c->args.num);
            return true;
        case LOC_CMD_REGISTER:
            push(read_register(c->args.reg));
            return true;
        case LOC_CMD_REGISTER_CONVERTED: {
            uint64_t v = read_register(c->args.reg);
            // Moves bits 16 to 19 of the register up to bits 28 to 31 and the low 16 bits up by 6;
            // everything above bit 19 is ignored. For example 0x10002 becomes 0x10000080.
            push(((v & 0xF0000) << 12) | ((v & 0xFFFF) << 6));
            return true;
        }
        case LOC_CMD_FRAME_ADDRESS:
            push(frame_or_raise()->frame_address);
            return true;
        case LOC_CMD_READ_MEMORY:
            return dereference(c, last);
        case LOC_CMD_ADD:
        case LOC_CMD_SUB:
        case LOC_CMD_MUL:
        case LOC_CMD_DIV:
        case LOC_CMD_AND:
        case LOC_CMD_OR:
        case LOC_CMD_XOR:
        case LOC_CMD_GE:
        case LOC_CMD_GT:
        case LOC_CMD_LE:
        case LOC_CMD_LT:
        case LOC_CMD_SHL:
        case LOC_CMD_SHR:
            binary(c->cmd);
            return true;
        case LOC_CMD_NOT:
            need(1);
            top() = ~top();
            return true;
        case LOC_CMD_ARGUMENT:
            // The state's current arguments are used, so a value stored earlier by
            // LOC_CMD_SET_ARGUMENT is what gets pushed.
            check_expr(c->args.arg_no < s_->argument_count && s_->arguments != nullptr);
            push(s_->arguments[c->args.arg_no]);
            return true;
        case LOC_CMD_PROGRAM:
            program(c);
            return true;
        case LOC_CMD_CALL_POINT:
            // Records the command itself, which lies in the caller's array, so the caller can tell
            // where evaluation stopped. The commands after it are not run.
            s_->stopped_at = c;
            return false;
        case LOC_CMD_WRITE_REGISTER:
            need(1);
            write_register(c->args.reg, top());
            s_->stack_depth--;
            return true;
        case LOC_CMD_WRITE_MEMORY: {
            need(2);
            // The bytes are assembled in an 8-byte buffer, so the size has to be limited before
            // number_to_bytes fills it.
            check_size(c->args.mem.size <= 8);
            uint8_t buf[8] = {};
            // The value is on top with its address beneath it, so an expression pushes the address
            // first. Both are removed after the write has succeeded.
            uint64_t value = s_->value_stack[s_->stack_depth - 1];
            uint64_t addr = s_->value_stack[s_->stack_depth - 2];
            number_to_bytes(value, buf, c->args.mem.size, c->args.mem.big_endian != 0);
            check_access(
                s_->access->write_mem(s_->access->data, s_->context, addr, buf, c->args.mem.size));
            s_->stack_depth -= 2;
            return true;
        }
        case LOC_CMD_PIECE:
            piece(c);
            return true;
        case LOC_CMD_PIECES_TO_VALUE:
            if (s_->piece_count > 0) {
                pieces_to_value(c);
                return true;
            }
            // With no pieces collected, the command acts as a plain memory read of the address on
            // top.
            return dereference(c, last);
        case LOC_CMD_SET_ARGUMENT:
            set_argument(c->args.arg_no);
            return true;
        default:
            location_expression_error();
        }
    }

    void binary(uint32_t cmd) {
        need(2);
        // The right operand was pushed last and comes off first: pushing 10 and then 3 makes
        // LOC_CMD_SUB give 7.
        uint64_t b = pop();
        uint64_t a = pop();
        uint64_t r = 0;
        switch (cmd) {
        case LOC_CMD_ADD:
            r = a + b;
            break;
        case LOC_CMD_SUB:
            r = a - b;
            break;
        case LOC_CMD_MUL:
            r = a * b;
            break;
        case LOC_CMD_DIV:
            // Integer division by zero is undefined in C++, so it is reported as an error of the
            // expression.
            if (b == 0)
                str_exception(ERR_OTHER, "Division by zero in location expression");
            r = a / b;
            break;
        case LOC_CMD_AND:
            r = a & b;
            break;
        case LOC_CMD_OR:
            r = a | b;
            break;
        case LOC_CMD_XOR:
            r = a ^ b;
            break;
        // The four comparisons push 1 or 0 and treat both operands as unsigned, so a value of all
        // one bits is greater than 1.
        case LOC_CMD_GE:
            r = a >= b;
            break;
        case LOC_CMD_GT:
            r = a > b;
            break;
        case LOC_CMD_LE:
            r = a <= b;
            break;
        case LOC_CMD_LT:
            r = a < b;
            break;
        case LOC_CMD_SHL:
            // Shifting a 64-bit number by 64 or more is undefined in C++. The mask uses the low
            // six bits of the count, so a count of 65 shifts by 1.
            r = a << (b & 63);
            break;
        case LOC_CMD_SHR:
            r = a >> (b & 63);
            break;
        default:
            location_expression_error();
        }
        push(r);
    }
};

} // namespace

// Must not return: the default case of step calls it as its last statement and has no result to
// give.
void location_expression_error() {
    str_exception(ERR_OTHER, "Invalid location expression");
}

// Runs the commands on a new state and returns it; the caller finds the result on its stack or in
// its piece list. The arguments are not copied, so the array must stay valid while the state is in
// use.
LocationExpressionState *loc_expr_evaluate(const LocationAccess *access, DebugContext *ctx,
                                           StackFrame *frame, const LocationExpressionCommand *cmds,
                                           unsigned cnt, uint64_t *args, unsigned args_cnt) {
    // Taken before anything is allocated or run, so a location program that calls back in here is
    // counted as one level deeper.
    NestingGuard guard;
    check_expr(cnt <= LOC_EXPR_MAX_COMMANDS && (cnt == 0 || cmds != nullptr));
    check_expr(args_cnt == 0 || args != nullptr);
    LocationExpressionState *state = new_state(access, ctx, frame, args, args_cnt);
    Machine machine(state, cmds, cnt);
    machine.run();
    return state;
}

// Joins the pieces, in list order, into one temporary buffer and returns its address and its size
// in whole bytes. If buf is given, memory pieces are copied from it and the target's memory is not
// read.
void loc_expr_read_pieces(const LocationAccess *access, DebugContext *ctx, StackFrame *frame,
                          const LocationPiece *pieces, unsigned cnt, int big_endian_flag,
                          const void *buf, size_t buf_size, void **value, size_t *size) {
    bool big_endian = big_endian_flag != 0;
    uint64_t bits = total_bits(pieces, cnt, false);
    size_t bytes = static_cast<size_t>((bits + 7) / 8);
    auto *res = static_cast<uint8_t *>(tmp_alloc_zero(bytes + 1));
    // Padding belongs at the high-order end. For 12 bits the result has 2 bytes: in big-endian
    // order writing starts at bit 4, leaving the top four bits zero, while in little-endian order
    // it starts at bit 0 and the unused bits come last.
    uint64_t pos = big_endian ? bytes * 8 - bits : 0;
    for (unsigned i = 0; i < cnt; i++) {
        const LocationPiece *p = &pieces[i];
        const uint8_t *src = nullptr;
        uint64_t src_bits = 0;
        if (p->implicit_pointer_level) {
            auto *word = static_cast<uint8_t *>(tmp_alloc(8));
            // The word is built in the result's byte order, so it can be copied like any other
            // source.
            number_to_bytes(p->address, word, 8, big_endian);
            src = word;
            src_bits = 64;
            copy_bits(res, pos, src, 0, src_bits, big_endian);
            pos += src_bits;
            continue;
        }
        src_bits = piece_value_bits(p);
        uint64_t src_bytes = piece_source_bytes(p);
        // total_bits limited the value bits but not the bit offset, which also counts towards the
        // bytes to be fetched.
        check_size(src_bytes <= LOC_EXPR_MAX_VALUE_SIZE);
        if (p->reg != nullptr) {
            src = read_register_image(access, ctx, frame, p, big_endian).buf;
        } else if (p->value_bytes != nullptr) {
            // Pieces may come straight from a caller, not just from the piece command that makes
            // the same test, so the constant's length is checked again.
            check_expr(src_bytes <= p->value_size);
            src = p->value_bytes;
        } else {
            src = read_memory_piece(access, ctx, p, buf, buf_size, src_bytes);
        }
        copy_bits(res, pos, src, static_cast<uint64_t>(p->bit_offset), src_bits, big_endian);
        pos += src_bits;
    }
    *value = res;
    *size = bytes;
}

// Spreads the value over the pieces in list order. For each one the current bytes are read, the
// piece's bits are replaced and the bytes are stored back, so neighbouring bits in a shared byte
// or register survive.
void loc_expr_write_pieces(const LocationAccess *access, DebugContext *ctx, StackFrame *frame,
                           const LocationPiece *pieces, unsigned cnt, int big_endian_flag,
                           const void *value_ptr, size_t value_size) {
    bool big_endian = big_endian_flag != 0;
    check_expr(value_size == 0 || value_ptr != nullptr);
    const auto *value = static_cast<const uint8_t *>(value_ptr);
    // Asking for write access makes this call reject optimized-away pieces and implicit pointers
    // before any piece is written, which is why the loop has no branch for them.
    uint64_t bits = total_bits(pieces, cnt, true);
    // Bits of the value that exist; a value shorter than the pieces leaves the rest unchanged.
    uint64_t value_bits = value_size > LOC_EXPR_MAX_VALUE_SIZE
                              ? uint64_t{LOC_EXPR_MAX_VALUE_SIZE} * 8
                              : uint64_t{value_size} * 8;
    // A big-endian value wider than the pieces gives up its high-order bits: with 32 value bits
    // and 12 piece bits, copying starts at bit 20. In little-endian order the low-order bits are
    // at the start already.
    uint64_t vpos = big_endian && value_bits >= bits ? value_bits - bits : 0;
    for (unsigned i = 0; i < cnt; i++) {
        const LocationPiece *p = &pieces[i];
        if (p->value_bytes != nullptr)
            str_exception(ERR_OTHER, "Cannot write to a constant value");
        uint64_t piece_bits_cnt = piece_value_bits(p);
        uint64_t src_bytes = piece_source_bytes(p);
        check_size(src_bytes <= LOC_EXPR_MAX_VALUE_SIZE);
        uint8_t *dst = nullptr;
        RegisterImage img = {};
        if (p->reg != nullptr) {
            img = read_register_image(access, ctx, frame, p, big_endian);
            dst = img.buf;
        } else {
            // The null buffer forces a read from the target, since the result is written back
            // there.
            dst = read_memory_piece(access, ctx, p, nullptr, 0, src_bytes);
        }
        uint64_t offs = static_cast<uint64_t>(p->bit_offset);
        uint64_t n = 0;
        // Copies what is left of the value, at most the piece's width. Once the value is exhausted
        // n is 0, and the piece is stored back with the bytes just read.
        if (vpos < value_bits)
            n = value_bits - vpos < piece_bits_cnt ? value_bits - vpos : piece_bits_cnt;
        copy_bits(dst, offs, value, vpos, n, big_endian);
        // Advances by the full piece width even if fewer bits were copied, so positions stay in
        // step with the piece list.
        vpos += piece_bits_cnt;
        if (p->reg != nullptr) {
            RegisterDefinition *def = p->reg;
            uint8_t *reg_bytes = img.buf + img.reg_pos;
            // Undoes the reversal made by read_register_image, because write_reg is given bytes in
            // the register's own order. Just the register's part of the image is reversed and
            // written; padding for a wider piece is left out.
            if (reg_big_endian(def) != big_endian)
                reverse_bytes(reg_bytes, def->size);
            check_access(access->write_reg(access->data, ctx, frame, def, 0, def->size, reg_bytes));
            // Marks the frame as write_register does, but the frame may be null here, since this
            // function passes it to the access callbacks without requiring one.
            if (frame != nullptr && !frame->top_frame)
                frame->has_register_data = 1;
        } else if (src_bytes > 0) {
            check_access(access->write_mem(access->data, ctx, p->address, dst,
                                           static_cast<size_t>(src_bytes)));
        }
    }
}
