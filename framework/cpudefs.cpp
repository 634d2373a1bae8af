// The register and frame layer: table lookups, per-frame register access and register IDs.
#include "framework/cpudefs.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "framework/context.h"
#include "framework/errors.h"
#include "framework/myalloc.h"

namespace {

void (*add_disassembler_hook)(DebugContext *ctx) = nullptr; // see cpudefs_set_disassembler_hook

// Per-context cache of the table's row count, refreshed when reg_defs_seq moves on.
struct RegIdCache {
    // Holds the reg_defs_seq value at which row_cnt was taken. It starts at 0 because
    // create_context zero-fills the whole record.
    unsigned seq;
    unsigned row_cnt;
};

// A map from a debug-information register number to its row.
struct RegNumberIndex {
    uint32_t *rows; // by number: the row's index + 1, or 0 for none
    // One more than the highest number in the table, or 0 when no row has a number.
    unsigned size;
    unsigned seq;
    // Needed beside seq: both seq and reg_defs_seq start at 0, so comparing them alone would make
    // an index that was never filled look current.
    bool built;
};

const uint8_t BREAK_INST[] = {0xCC};

bool initialised = false;
// Set once by ini_cpudefs. Until then it is 0, which would place the cache over the ID at the
// start of the record.
size_t reg_ext_offset = 0;
// One table shared by every context that has registers; a row with a NULL name ends it.
RegisterDefinition *regs_table = nullptr;
// Never 0 after the first invalidation, so a cache entry of 0 cannot match a changed table.
unsigned reg_defs_seq = 0;
RegNumberIndex dwarf_index;
RegNumberIndex eh_frame_index;

unsigned count_rows(const RegisterDefinition *defs) {
    unsigned n = 0;
    if (defs != nullptr) {
        while (defs[n].name != nullptr)
            n++;
    }
    return n;
}

// The row count of ctx's table. A count of 0 is always taken again: a fresh context starts with
// the same sequence number as an untouched table.
unsigned reg_row_count(DebugContext *ctx) {
    RegIdCache *cache = context_ext<RegIdCache>(ctx, reg_ext_offset);
    // Raising reg_defs_seq is enough to make every context's count stale. Each is retaken at its
    // next use, so nobody has to walk the context list.
    if (cache->seq != reg_defs_seq || cache->row_cnt == 0) {
        cache->row_cnt = count_rows(get_reg_definitions(ctx));
        cache->seq = reg_defs_seq;
    }
    return cache->row_cnt;
}

// Serves both numberings: field picks the column and index must be the one that belongs to it. The
// array is built at the first lookup and again after invalidate_register_ids. If two rows carry
// the same number, the later row wins.
RegisterDefinition *index_lookup(RegNumberIndex *index, int16_t RegisterDefinition::*field,
                                 unsigned id) {
    if (!index->built || index->seq != reg_defs_seq) {
        loc_free(index->rows);
        unsigned cnt = count_rows(regs_table);
        // Starting at -1 gives size 0 when no row has a number, and then every id is refused
        // below.
        int max = -1;
        for (unsigned i = 0; i < cnt; i++) {
            if (regs_table[i].*field > max)
                max = regs_table[i].*field;
        }
        index->size = static_cast<unsigned>(max + 1);
        // The extra element keeps the request above zero bytes when size is 0.
        index->rows = static_cast<uint32_t *>(loc_alloc_zero(sizeof(uint32_t) * (index->size + 1)));
        for (unsigned i = 0; i < cnt; i++) {
            // A negative number means the row has none. Example: row 4 with number 7 stores 5 in
            // rows[7], and looking up 7 returns regs_table[4].
            if (regs_table[i].*field >= 0)
                index->rows[regs_table[i].*field] = i + 1;
        }
        index->seq = reg_defs_seq;
        index->built = true;
    }
    if (id >= index->size || index->rows[id] == 0)
        return nullptr;
    return &regs_table[index->rows[id] - 1];
}

// Bytes [offset, offset + size) lie inside the register, and the register inside the buffer.
bool reg_range_ok(const RegisterDefinition *def, size_t offset, size_t size) {
    // Written with subtractions because offset + size could wrap around and pass; each subtraction
    // is guarded by the comparison before it. Example: in an 8-byte register, offset 4 with size 4
    // passes and size 5 fails.
    return def->offset <= REGISTER_BUFFER_SIZE && def->size <= REGISTER_BUFFER_SIZE - def->offset &&
           offset <= def->size && size <= def->size - offset;
}

// Takes the most significant byte first and shifts it up. Example: little-endian bytes 34 12 are
// read as 0x12, then 0x34, giving 0x1234. Size must not exceed 8, or the top bytes are shifted
// out.
uint64_t bytes_to_value(const uint8_t *buf, size_t size, bool big_endian) {
    uint64_t v = 0;
    for (size_t i = 0; i < size; i++) {
        v = (v << 8) | buf[big_endian ? i : size - 1 - i];
    }
    return v;
}

// The inverse of bytes_to_value, storing the lowest byte first. Bits that do not fit are dropped
// without an error: 0x12345 in 2 bytes is stored as 0x2345.
void value_to_bytes(uint64_t v, uint8_t *buf, size_t size, bool big_endian) {
    for (size_t i = 0; i < size; i++) {
        buf[big_endian ? size - 1 - i : i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

// Byte order comes from the register's row, not from the context's big_endian field.
bool is_big_endian(const RegisterDefinition *def) {
    return (def->flags & REGDEF_BIG_ENDIAN) != 0;
}

// Checks shared by read_reg_value and write_reg_value.
int check_value_args(StackFrame *frame, RegisterDefinition *def) {
    if (def == nullptr) {
        set_errno(ERR_INV_CONTEXT, "Invalid register");
        return -1;
    }
    if (frame == nullptr) {
        set_errno(ERR_INV_CONTEXT, "Invalid stack frame");
        return -1;
    }
    // Callers use 8-byte stack buffers and a uint64_t, so a wider register must be stopped here,
    // before any bytes are copied.
    if (def->size > 8) {
        errno = ERR_INV_DATA_SIZE;
        return -1;
    }
    return 0;
}

// The PC row, or NULL with the error for "read" or "write".
RegisterDefinition *pc_row(DebugContext *ctx, const char *what) {
    RegisterDefinition *def = get_PC_definition(ctx);
    if (def == nullptr) {
        set_fmt_errno(ERR_OTHER, "Cannot %s PC: no such register", what);
        return nullptr;
    }
    // The same 8-byte limit protects the buffers in get_PC and set_PC.
    if (def->size > 8) {
        set_fmt_errno(ERR_OTHER, "Cannot %s PC: register is too large", what);
        return nullptr;
    }
    return def;
}

// Reads a decimal number up to max; advances *p past the digits. False without digits or above max.
bool read_dec(const char **p, unsigned max, unsigned *res) {
    // Works on a copy, so the caller's pointer and result stay unchanged on failure.
    const char *s = *p;
    unsigned long long v = 0;
    if (*s < '0' || *s > '9')
        return false;
    while (*s >= '0' && *s <= '9') {
        v = v * 10 + static_cast<unsigned>(*s++ - '0');
        // Testing after each digit keeps v at or below max before the next multiplication, so a
        // long run of digits cannot overflow it.
        if (v > max)
            return false;
    }
    *p = s;
    *res = static_cast<unsigned>(v);
    return true;
}

// "R<index>[@<frame>].<ContextID>".
bool parse_register_id(const char *id, unsigned *index, int *frame, const char **ctx_id) {
    const char *p = id;
    if (p == nullptr || *p++ != 'R' || !read_dec(&p, INT_MAX, index))
        return false;
    *frame = STACK_TOP_FRAME;
    if (*p == '@') {
        unsigned n = 0;
        p++;
        if (!read_dec(&p, INT_MAX, &n))
            return false;
        *frame = static_cast<int>(n);
    }
    // Only this first dot is consumed; later dots belong to the ContextID, which is not checked
    // here.
    if (*p++ != '.')
        return false;
    *ctx_id = p;
    return true;
}

} // namespace

RegisterDefinition *get_reg_definitions(DebugContext *ctx) {
    // A process context gets NULL here, since only threads have registers.
    if (ctx == nullptr || !context_has_state(ctx))
        return nullptr;
    return regs_table;
}

RegisterDefinition *get_reg_by_id(DebugContext *ctx, unsigned id,
                                  const RegisterNumbering *numbering) {
    // This machine has its own lookup and does not touch the two indexes.
    if (numbering->machine == ELF_MACHINE_386)
        return get_386_reg_by_id(ctx, numbering->id_type, id);
    RegisterDefinition *def = nullptr;
    if (get_reg_definitions(ctx) != nullptr) {
        if (numbering->id_type == REGNUM_DWARF) {
            def = index_lookup(&dwarf_index, &RegisterDefinition::dwarf_id, id);
        } else if (numbering->id_type == REGNUM_EH_FRAME) {
            def = index_lookup(&eh_frame_index, &RegisterDefinition::eh_frame_id, id);
        }
    }
    // Reached alike for a context without registers, an unknown id_type and an unassigned number.
    if (def == nullptr)
        set_errno(ERR_OTHER, "Invalid register ID");
    return def;
}

const uint8_t *get_break_instruction(DebugContext *, size_t *size) {
    *size = sizeof(BREAK_INST);
    return BREAK_INST;
}

int read_reg_bytes(StackFrame *frame, RegisterDefinition *def, size_t offset, size_t size,
                   uint8_t *buf) {
    if (frame == nullptr || def == nullptr) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    // The top frame is the thread's current state, so it bypasses register_copy.
    if (frame->top_frame)
        return context_read_reg(frame->context, def, offset, size, buf);
    if (frame->register_copy == nullptr) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    if (!reg_range_ok(def, offset, size)) {
        errno = ERR_INV_DATA_SIZE;
        return -1;
    }
    const uint8_t *data = frame->register_copy + def->offset + offset;
    // register_copy has two halves of REGISTER_BUFFER_SIZE: the values, then a mask at the same
    // offsets where 0xFF marks a known byte.
    const uint8_t *known = data + REGISTER_BUFFER_SIZE;
    // One unknown byte fails the whole read, and buf is left untouched.
    for (size_t i = 0; i < size; i++) {
        if (known[i] != 0xFF) {
            set_fmt_errno(ERR_OTHER, "Value of register %s is unknown in frame %d", def->name,
                          frame->frame_number);
            return -1;
        }
    }
    // With a NULL buf the call only tests whether the value is known.
    if (buf != nullptr)
        memcpy(buf, data, size);
    return 0;
}

int write_reg_bytes(StackFrame *frame, RegisterDefinition *def, size_t offset, size_t size,
                    const uint8_t *buf) {
    if (frame == nullptr || def == nullptr) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    if (frame->top_frame)
        return context_write_reg(frame->context, def, offset, size, buf);
    if (!reg_range_ok(def, offset, size)) {
        errno = ERR_INV_DATA_SIZE;
        return -1;
    }
    if (frame->register_copy == nullptr) {
        if (frame->context == nullptr || !context_has_state(frame->context)) {
            errno = ERR_INV_CONTEXT;
            return -1;
        }
        // Zero-filling matters: it leaves the whole mask half unknown until bytes are written.
        frame->register_copy =
            static_cast<uint8_t *>(loc_alloc_zero(2 * size_t{REGISTER_BUFFER_SIZE}));
    }
    uint8_t *data = frame->register_copy + def->offset + offset;
    memcpy(data, buf, size);
    // Only the written bytes become known. After writing 4 bytes of an 8-byte register, reading
    // all 8 still fails.
    memset(data + REGISTER_BUFFER_SIZE, 0xFF, size);
    return 0;
}

int read_reg_value(StackFrame *frame, RegisterDefinition *def, uint64_t *value) {
    if (check_value_args(frame, def) < 0)
        return -1;
    uint8_t buf[8];
    if (read_reg_bytes(frame, def, 0, def->size, buf) < 0)
        return -1;
    if (value != nullptr)
        *value = bytes_to_value(buf, def->size, is_big_endian(def));
    return 0;
}

int write_reg_value(StackFrame *frame, RegisterDefinition *def, uint64_t value) {
    if (check_value_args(frame, def) < 0)
        return -1;
    uint8_t buf[8];
    value_to_bytes(value, buf, def->size, is_big_endian(def));
    if (write_reg_bytes(frame, def, 0, def->size, buf) < 0)
        return -1;
    // Set only after a successful write to a frame below the top; write_reg_bytes does not set it
    // itself.
    if (!frame->top_frame)
        frame->has_register_data = 1;
    return 0;
}

// Reads the thread's current registers without going through a frame. On failure the value is left
// unchanged.
int get_PC(DebugContext *ctx, uint64_t *value) {
    RegisterDefinition *def = pc_row(ctx, "read");
    if (def == nullptr)
        return -1;
    uint8_t buf[8];
    if (context_read_reg(ctx, def, 0, def->size, buf) < 0)
        return -1;
    *value = bytes_to_value(buf, def->size, is_big_endian(def));
    return 0;
}

int set_PC(DebugContext *ctx, uint64_t value) {
    RegisterDefinition *def = pc_row(ctx, "write");
    if (def == nullptr)
        return -1;
    uint8_t buf[8];
    value_to_bytes(value, buf, def->size, is_big_endian(def));
    return context_write_reg(ctx, def, 0, def->size, buf);
}

// A result of 0 can mean failure or a real PC of 0; get_PC tells them apart.
uint64_t get_regs_PC(DebugContext *ctx) {
    uint64_t pc = 0;
    if (get_PC(ctx, &pc) < 0)
        return 0;
    return pc;
}

int set_regs_PC(DebugContext *ctx, uint64_t value) {
    return set_PC(ctx, value);
}

// Example: frame 2 of thread P10.12 gives "FP2.P10.12". A negative frame yields text that id2frame
// rejects, because it accepts digits only.
char *frame2id(DebugContext *ctx, int frame) {
    return tmp_printf("FP%d.%s", frame, ctx->id);
}

int id2frame(const char *id, DebugContext **ctx, int *frame) {
    const char *p = id;
    unsigned n = 0;
    if (p != nullptr && p[0] == 'F' && p[1] == 'P') {
        p += 2;
        if (read_dec(&p, INT_MAX, &n) && *p++ == '.') {
            DebugContext *c = id2ctx(p);
            // The outputs are written only once everything has passed, so they keep their old
            // values on failure.
            if (c != nullptr && context_has_state(c)) {
                *ctx = c;
                *frame = static_cast<int>(n);
                return 0;
            }
        }
    }
    errno = ERR_INV_CONTEXT;
    return -1;
}

char *register2id(DebugContext *ctx, int frame, RegisterDefinition *def) {
    RegisterDefinition *defs = get_reg_definitions(ctx);
    uintptr_t first = reinterpret_cast<uintptr_t>(defs);
    uintptr_t row = reinterpret_cast<uintptr_t>(def);
    unsigned cnt = defs != nullptr ? reg_row_count(ctx) : 0;
    // The pointer may not belong to this table, so it is checked as an integer: not before the
    // first row, exactly on a row boundary and before the end. Only then is the pointer
    // subtraction below valid.
    if (defs == nullptr || row < first || (row - first) % sizeof(RegisterDefinition) != 0 ||
        (row - first) / sizeof(RegisterDefinition) >= cnt) {
        set_errno(ERR_OTHER, "Invalid register ID");
        return nullptr;
    }
    int index = static_cast<int>(def - defs);
    // Any negative frame is left out of the text, and such an ID parses back as STACK_TOP_FRAME.
    if (frame < 0)
        return tmp_printf("R%d.%s", index, ctx->id);
    return tmp_printf("R%d@%d.%s", index, frame, ctx->id);
}

int id2register(const char *id, DebugContext **ctx, int *frame, RegisterDefinition **def) {
    *ctx = nullptr;
    *def = nullptr;
    *frame = STACK_TOP_FRAME;
    unsigned index = 0;
    int frame_no = STACK_TOP_FRAME;
    const char *ctx_id = nullptr;
    if (!parse_register_id(id, &index, &frame_no, &ctx_id)) {
        set_errno(ERR_OTHER, "Malformed register ID");
        return -1;
    }
    DebugContext *c = id2ctx(ctx_id);
    if (c == nullptr) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    if (c->exited) {
        errno = ERR_ALREADY_EXITED;
        return -1;
    }
    RegisterDefinition *defs = get_reg_definitions(c);
    if (defs == nullptr) {
        set_errno(ERR_OTHER, "Context has no registers");
        return -1;
    }
    *ctx = c;
    *frame = frame_no;
    // By now ctx and frame are already set, while def is still NULL, so callers must go by the
    // return value.
    if (index >= reg_row_count(c)) {
        set_errno(ERR_OTHER, "Invalid register ID");
        return -1;
    }
    *def = defs + index;
    return 0;
}

// Parses only: neither the context nor the index range is checked. ctx_id points into id and lives
// no longer than that string.
int id2reg_num(const char *id, const char **ctx_id, int *frame, unsigned *index) {
    *ctx_id = nullptr;
    *frame = STACK_TOP_FRAME;
    *index = 0;
    unsigned n = 0;
    int f = STACK_TOP_FRAME;
    const char *c = nullptr;
    if (!parse_register_id(id, &n, &f, &c)) {
        errno = ERR_OTHER;
        return -1;
    }
    *ctx_id = c;
    *frame = f;
    *index = n;
    return 0;
}

void invalidate_register_ids() {
    // Makes all cached counts and both indexes stale at once. Zero is skipped when the counter
    // wraps.
    if (++reg_defs_seq == 0)
        reg_defs_seq = 1;
}

void create_reg_children_refs(RegisterDefinition *) {}

int cpu_enable_stepping_mode(DebugContext *, uint32_t *mode) {
    *mode = 0;
    return 0;
}

int cpu_disable_stepping_mode(DebugContext *) {
    return 0;
}

// context_get_group passes the CPU context when it first creates it, so the hook must be installed
// before then to be called.
void ini_cpu_disassembler(DebugContext *cpu) {
    if (add_disassembler_hook != nullptr)
        add_disassembler_hook(cpu);
}

void cpudefs_set_disassembler_hook(void (*add_disassembler)(DebugContext *ctx)) {
    add_disassembler_hook = add_disassembler;
}

void ini_cpudefs() {
    // A second run would reserve another extension area, and context_extension aborts once a
    // context exists. The first run must therefore precede the first create_context.
    if (initialised)
        return;
    initialised = true;
    reg_ext_offset = context_extension(sizeof(RegIdCache));
    regs_table = ini_cpudefs_mdep();
}
