// Call frame information reader: the FDE index, CIE and FDE parsing, the call frame instructions
// and the made-up PLT rules. Reads the frame section through the DWARF section reader's cursor
// (dwarf_io.h), whose bounds checks and sticky errors it relies on.
#include "services/dwarf/dwarf_frame.h"

#include <elf.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/dwarf/dwarf_io.h"
#include "services/elf/elf.h"
#include "services/elf/elf_sections.h"

// Results of the last lookup, shared with the callers. A dwarf_stack_trace_fp with cmds_cnt 0
// means that no rule was found, and search_file goes by that count when it decides whether to try
// another section.
StackTracingCommands *dwarf_stack_trace_fp = nullptr;
StackTracingCommands **dwarf_stack_trace_regs = nullptr;
unsigned dwarf_stack_trace_regs_cnt = 0;
// The address range over which the found rules hold: one row of the call frame table, not the
// whole function.
uint64_t dwarf_stack_trace_addr = 0;
uint64_t dwarf_stack_trace_size = 0;
int dwarf_stack_trace_signal_frame = 0;

namespace {

// Value of rules.cie_pos while no CIE is loaded. No entry can start at this offset, so a real CIE
// offset differs from it and the CIE gets read.
constexpr uint64_t NO_CIE = ~uint64_t{0};
// Pointer encoding that means "no value stored". It has to be tested before
// read_frame_data_pointer is called, which would take its bits for a base and a format.
constexpr uint8_t PE_OMIT = 0xFF;

FrameReaderState rules;
// The row being built by the instructions. An FDE starts it as a copy of cie_regs.
FrameRules frame_regs;
// The row left by the initial instructions of the loaded CIE, which is also what DW_CFA_restore
// goes back to.
FrameRules cie_regs;
// Rows saved by DW_CFA_remember_state. Slots above regs_stack_pos keep their column arrays, so a
// later push reuses the memory.
FrameRules *regs_stack = nullptr;
unsigned regs_stack_pos = 0;
unsigned regs_stack_max = 0;
DwarfFrameHooks hooks;
// Columns that DW_CFA_remember_state and DW_CFA_restore_state may still copy in this run of
// instructions: a crafted entry that alternates them over the widest table would otherwise
// copy gigabytes from a few megabytes of section.
uint64_t copy_budget = 0;
// 4194304 columns. With a table of 109 columns a copy costs 110, which leaves room for 38130
// copies in one run.
constexpr uint64_t COPY_BUDGET = uint64_t{1} << 22;

// Default rules of one machine: columns [lo, hi] keep their value, one column is the CFA itself,
// and the return-address column defaults to another register (ra_reg < 0: no default).
struct ColumnRange {
    uint16_t lo, hi;
};
struct MachineDefaults {
    uint16_t machine;
    uint16_t columns;
    int16_t cfa_column;
    int16_t ra_reg;
    ColumnRange same[6];
    unsigned same_cnt;
};

// Keyed by the ELF machine number. Row 62 (x86-64), for example, has 16 columns, takes column 7,
// the stack pointer, as the CFA, keeps columns 3, 6 and 12 to 15, and has no default for the
// return address.
const MachineDefaults machine_defaults[] = {
    {3, 8, 4, -1, {{3, 3}, {5, 7}}, 2},
    {20, 109, 1, 108, {{14, 31}, {46, 63}}, 2},
    {21, 66, 1, 65, {{14, 31}, {46, 63}}, 2},
    {36, 32, 3, 31, {{0, 0}, {6, 29}}, 2},
    {87, 32, 3, 31, {{0, 0}, {6, 29}}, 2},
    {40, 129, 13, 14, {{4, 11}, {128, 128}}, 2},
    {44, 50, 26, 27, {{0, 7}, {18, 23}}, 2},
    {62, 16, 7, -1, {{3, 3}, {6, 6}, {12, 15}}, 3},
    {183, 32, 31, 30, {{19, 29}}, 1},
    {189, 32, 1, 15, {{0, 0}, {2, 2}, {13, 14}, {19, 31}}, 4},
    {195, 32, 28, 31, {{16, 25}, {27, 27}}, 2},
    {243, 28, 2, 1, {{0, 0}, {8, 9}, {18, 27}}, 3},
};

const MachineDefaults *find_machine_defaults(uint16_t machine) {
    for (const MachineDefaults &m : machine_defaults) {
        if (m.machine == machine)
            return &m;
    }
    return nullptr;
}

// The first match wins: kept columns, then the CFA column, then the return address. The last test
// needs rules.return_address_register, so that must be set before get_reg creates columns. With
// machine 20 and return address column 65, column 65 is read from register 108.
void set_default_rule(RegisterRule *r, unsigned column) {
    *r = RegisterRule{};
    const MachineDefaults *m = find_machine_defaults(rules.numbering.machine);
    if (m == nullptr)
        return;
    for (unsigned i = 0; i < m->same_cnt; i++) {
        if (column >= m->same[i].lo && column <= m->same[i].hi) {
            r->kind = RULE_SAME_VALUE;
            return;
        }
    }
    // The number stays 0 from the reset above, so the register's value is the CFA plus 0.
    if (static_cast<int>(column) == m->cfa_column) {
        r->kind = RULE_VAL_OFFSET;
        return;
    }
    if (column == rules.return_address_register && m->ra_reg >= 0) {
        r->kind = RULE_REGISTER;
        r->number = m->ra_reg;
    }
}

// Grows capacity only; regs_cnt is the caller's to raise. Capacity doubles from 32, so 109 columns
// give 128. The array may move, which invalidates pointers that get_reg returned for this table.
void reserve_columns(FrameRules *t, unsigned n) {
    if (n <= t->regs_max)
        return;
    unsigned max = t->regs_max == 0 ? 32 : t->regs_max;
    while (max < n)
        max *= 2;
    t->regs = static_cast<RegisterRule *>(loc_realloc(t->regs, sizeof(RegisterRule) * max));
    t->regs_max = max;
}

// Keeps the array and its capacity. With regs_cnt at 0, get_reg fills the columns with machine
// defaults again when they are next asked for.
void clear_rules(FrameRules *t) {
    t->cfa_kind = CFA_RULE_NONE;
    t->cfa_offset = 0;
    t->cfa_register = 0;
    t->cfa_expr_pos = 0;
    t->regs_cnt = 0;
}

// Copies the CFA rule and the columns in use into dst's own array, so the two tables never share
// memory and either can change afterwards.
void copy_rules(FrameRules *dst, const FrameRules *src) {
    dst->cfa_kind = src->cfa_kind;
    dst->cfa_offset = src->cfa_offset;
    dst->cfa_register = src->cfa_register;
    dst->cfa_expr_pos = src->cfa_expr_pos;
    reserve_columns(dst, src->regs_cnt);
    if (src->regs_cnt > 0)
        memcpy(dst->regs, src->regs, sizeof(RegisterRule) * src->regs_cnt);
    dst->regs_cnt = src->regs_cnt;
}

uint8_t file_address_size(const ElfFile *file) {
    return file->elf64 ? 8 : 4;
}

// A register column operand. Read in full, so that a huge number cannot pass as a small one.
unsigned read_column() {
    // Cut to 32 bits, the operand 4294967301 would turn into column 5.
    uint64_t n = dio_read_u8leb128();
    if (n > DWARF_FRAME_MAX_COLUMN)
        dio_error("Invalid register column in Call Frame Information");
    return static_cast<unsigned>(n);
}

// Offsets are kept as 32-bit products; the multiplication wraps like the 32-bit field does.
int32_t factored(int64_t v) {
    // The factor is sign-extended before it becomes unsigned, so negative alignments work: operand
    // 2 with data_alignment -8 gives -16.
    const uint64_t factor = static_cast<uint64_t>(int64_t{rules.data_alignment});
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v) * factor));
}

// A pointer field. sec (may be NULL) asks for the section the value is relocated against, and
// with it for the pc-, text- and data-relative bases; without it those bases are 0, which is how
// a range size is read with the start's encoding.
uint64_t read_frame_data_pointer(uint8_t encoding, ElfSection **sec, uint64_t func_base) {
    ElfFile *file = rules.section->file;
    uint64_t base = 0;
    // Taken before the value is read, because a pc-relative pointer counts from the start of its
    // own field.
    uint64_t pos = dio_get_pos();
    switch ((encoding >> 4) & 7) {
    case 0:
        break;
    case 1:
        if (sec != nullptr)
            base = rules.section->address + pos;
        break;
    case 2:
        if (sec != nullptr && rules.text_section != nullptr)
            base = rules.text_section->address;
        break;
    case 3:
        if (sec != nullptr)
            base = rules.section->address;
        break;
    // Relative to the function start. Only DW_CFA_set_loc in an FDE passes a nonzero one.
    case 4:
        base = func_base;
        break;
    case 5: {
        const uint64_t a = rules.address_size;
        // Rounds up from the section start: position 13 with address size 8 becomes 16. The
        // division needs a nonzero address_size, which read_frame_cie sets before any pointer is
        // read.
        const uint64_t aligned = (pos + a - 1) / a * a;
        if (aligned > rules.section->size)
            dio_code_error(ERR_EOF, "Cannot read past the end of the section");
        dio_set_pos(aligned);
        break;
    }
    default:
        dio_error("Unknown encoding of .eh_frame section pointers");
    }
    ElfSection *target = nullptr;
    uint64_t v = 0;
    switch (encoding & 0xF) {
    case 0:
        v = dio_read_address_x(&target, file_address_size(file));
        break;
    case 1:
        v = dio_read_u8leb128();
        break;
    case 2:
        v = dio_read_address_x(&target, 2);
        break;
    case 3:
        v = dio_read_address_x(&target, 4);
        break;
    case 4:
    case 0xC:
        v = dio_read_address_x(&target, 8);
        break;
    case 9:
        v = static_cast<uint64_t>(dio_read_s8leb128());
        break;
    // The narrow signed formats are widened through their own type, so 0xFFFE becomes -2 and can
    // point backwards from the base.
    case 0xA:
        v = static_cast<uint64_t>(
            static_cast<int64_t>(static_cast<int16_t>(dio_read_address_x(&target, 2))));
        break;
    case 0xB:
        v = static_cast<uint64_t>(
            static_cast<int64_t>(static_cast<int32_t>(dio_read_address_x(&target, 4))));
        break;
    default:
        dio_error("Unknown encoding of .eh_frame section pointers");
    }
    // Written even when it is still null, so the caller does not go on with the section of an
    // earlier pointer.
    if (sec != nullptr)
        *sec = target;
    v += base;
    if ((encoding & 0x80) != 0) {
        // Indirect: the value is the address of the pointer, in an allocated section of the file.
        const unsigned size = rules.address_size;
        uint64_t res = 0;
        // Index 0 is the reserved null entry of the ELF section table. When no section holds the
        // whole pointer, the result is 0.
        for (uint32_t i = 1; size > 0 && i < file->section_cnt; i++) {
            ElfSection *s = file->sections + i;
            // The offset is compared with the section size before it is subtracted from it, since
            // the unsigned difference would otherwise wrap and let an address beyond the end pass.
            if ((s->flags & SHF_ALLOC) == 0 || s->type == SHT_NOBITS || v < s->address ||
                v - s->address > s->size || s->size - (v - s->address) < size)
                continue;
            if (elf_load(s) < 0)
                exception(errno);
            if (s->data == nullptr)
                break;
            const uint8_t *p = static_cast<const uint8_t *>(s->data) + (v - s->address);
            for (unsigned k = 0; k < size; k++) {
                // Assembles the pointer in the file's byte order, whatever the host's is:
                // big-endian bytes 12 34 are shifted by 8 and 0 and give 0x1234.
                const unsigned shift = file->big_endian ? (size - 1 - k) * 8 : k * 8;
                res |= uint64_t{p[k]} << shift;
            }
            break;
        }
        v = res;
    }
    return v;
}

// An entry header at the position: its length (with the 64-bit form) and identifier.
struct EntryHeader {
    uint64_t pos;    // of the length field
    uint64_t end;    // of the entry
    uint64_t id_pos; // of the identifier
    uint64_t id;
    bool dwarf64;
};

// Tells CIEs from FDEs. In .eh_frame the identifier 0 marks a CIE; in the other format it is all
// ones, in the width that the entry's length form implies.
bool is_cie_id(const EntryHeader &h) {
    if (rules.eh_frame)
        return h.id == 0;
    return h.dwarf64 ? h.id == ~uint64_t{0} : h.id == 0xFFFFFFFFu;
}

// In .eh_frame the identifier is the distance back from its own field: 0x1C stored at 0x34 leads
// to the CIE at 0x18. Otherwise it is an offset from the section start. A distance that is too
// large wraps to a huge offset, which read_frame_cie rejects.
uint64_t cie_offset(const EntryHeader &h) {
    return rules.eh_frame ? h.id_pos - h.id : h.id;
}

// Reads the length; false for an end beyond the section (the position then is after the length).
bool read_entry_length(EntryHeader *h) {
    h->pos = dio_get_pos();
    uint64_t len = dio_read_u4();
    // All ones is the escape for the 64-bit form: the real length follows in eight bytes, and the
    // identifier is eight bytes wide as well.
    h->dwarf64 = len == 0xFFFFFFFFu;
    if (h->dwarf64)
        len = dio_read_u8();
    const uint64_t start = dio_get_pos();
    // Compared by subtraction, because start + len could wrap with a 64-bit length and look like a
    // valid end.
    if (len > rules.section->size - start) {
        h->end = 0;
        return false;
    }
    h->end = start + len;
    return true;
}

void read_entry_id(EntryHeader *h) {
    h->id_pos = dio_get_pos();
    h->id = h->dwarf64 ? dio_read_u8() : dio_read_u4();
}

void exec_stack_frame_instruction(uint64_t func_base);

// Loads the CIE at pos into rules and leaves its initial row in cie_regs. Both callers are in the
// middle of an FDE, just after its identifier, so the cursor is put back at the end. The row in
// frame_regs is overwritten on the way, so an FDE must copy cie_regs after this call.
void read_frame_cie(uint64_t fde_pos, uint64_t pos) {
    const uint64_t saved = dio_get_pos();
    if (pos >= rules.section->size)
        dio_fmt_error("Invalid CIE pointer %#" PRIx64 " in FDE at %#" PRIx64, pos, fde_pos);
    // Remembered so that neighbouring FDEs with the same CIE do not parse it again.
    rules.cie_pos = pos;
    dio_set_pos(pos);
    EntryHeader h{};
    if (!read_entry_length(&h))
        dio_fmt_error("Invalid length %#" PRIx64 " in CIE at %#" PRIx64, h.end, pos);
    read_entry_id(&h);
    rules.version = dio_read_u1();
    if (rules.version != 1 && rules.version != 3 && rules.version != 4)
        dio_fmt_error("Unsupported version of Call Frame Information: %d", rules.version);
    rules.cie_aug = dio_read_string();
    ElfFile *file = rules.section->file;
    // This old augmentation places one address-sized field between the string and the alignment
    // factors. Unless it is skipped, the factors would be read from the wrong bytes.
    if (rules.cie_aug != nullptr && strcmp(rules.cie_aug, "eh") == 0)
        dio_skip(file_address_size(file));
    if (rules.version >= 4) {
        rules.address_size = dio_read_u1();
        rules.segment_size = dio_read_u1();
        // The size divides aligned pointers and sizes indirect reads: only real widths pass.
        if (rules.address_size != 1 && rules.address_size != 2 && rules.address_size != 4 &&
            rules.address_size != 8)
            dio_error("Invalid data size");
        if (rules.segment_size != 0)
            dio_error("Unsupported Call Frame Information: segment size != 0");
    } else {
        rules.address_size = file_address_size(file);
        rules.segment_size = 0;
    }
    rules.code_alignment = dio_read_uleb128();
    rules.data_alignment = dio_read_sleb128();
    rules.return_address_register = dio_read_uleb128();
    // These must not survive from the CIE read before. Encoding 0 stands for a plain absolute
    // address of the file's width, which applies when the augmentation names no other.
    rules.lsda_encoding = 0;
    rules.prh_encoding = 0;
    rules.addr_encoding = 0;
    rules.signal_frame = 0;
    const char *aug = rules.cie_aug;
    if (aug != nullptr && aug[0] == 'z') {
        const uint64_t aug_length = dio_read_u8leb128();
        const uint64_t aug_pos = dio_get_pos();
        // The min keeps the subtraction from wrapping when the cursor already stands beyond the
        // entry's end; the room left is then 0.
        if (aug_length > h.end - std::min(aug_pos, h.end))
            dio_fmt_error("Invalid augmentation length %#" PRIx64 " in CIE at %#" PRIx64,
                          aug_length, pos);
        // The data bytes follow in the order of the letters, so each letter must consume exactly
        // its own data before the next one is handled.
        for (const char *c = aug + 1; *c != 0; c++) {
            if (*c == 'P') {
                rules.prh_encoding = dio_read_u1();
                const uint64_t after = dio_get_pos();
                Trap trap;
                if (!trap_run(&trap,
                              [&] { read_frame_data_pointer(rules.prh_encoding, nullptr, 0); })) {
                    // The personality routine is not needed for unwinding: its errors are
                    // dropped, and the cursor (whose error sticks) is entered again.
                    dio_enter_section(nullptr, rules.section,
                                      std::min(after + rules.address_size, rules.section->size));
                }
            } else if (*c == 'R') {
                rules.addr_encoding = dio_read_u1();
            } else if (*c == 'L') {
                rules.lsda_encoding = dio_read_u1();
            } else if (*c == 'S') {
                rules.signal_frame = 1;
            }
        }
        // The stored length decides where the instructions begin, so data of letters not handled
        // above is passed over.
        dio_set_pos(aug_pos + aug_length);
    }
    // cie_regs is emptied too, so a restore instruction among the initial instructions yields
    // machine defaults rather than the rules of the previous CIE.
    clear_rules(&cie_regs);
    clear_rules(&frame_regs);
    regs_stack_pos = 0;
    copy_budget = COPY_BUDGET;
    while (dio_get_pos() < h.end)
        exec_stack_frame_instruction(0);
    // The finished initial row becomes the template for the FDEs of this CIE.
    copy_rules(&cie_regs, &frame_regs);
    dio_set_pos(saved);
}

// The added 1 makes the copy of an empty table cost something as well, so that long runs of those
// are bounded too.
void charge_copy(const FrameRules *t) {
    if (t->regs_cnt + 1 > copy_budget)
        dio_error("Too many DW_CFA_remember_state instructions in Call Frame Information");
    copy_budget -= t->regs_cnt + 1;
}

void remember_state() {
    if (regs_stack_pos >= DWARF_FRAME_MAX_REMEMBER)
        dio_error("Invalid DW_CFA_remember_state instruction");
    charge_copy(&frame_regs);
    if (regs_stack_pos >= regs_stack_max) {
        const unsigned max = regs_stack_max == 0 ? 8 : regs_stack_max * 2;
        regs_stack = static_cast<FrameRules *>(loc_realloc(regs_stack, sizeof(FrameRules) * max));
        // New slots must be zeroed: copy_rules reads regs and regs_max of its destination, and
        // garbage there would be passed to loc_realloc. Moving the older slots is harmless, as
        // their column arrays stay where they are.
        memset(regs_stack + regs_stack_max, 0, sizeof(FrameRules) * (max - regs_stack_max));
        regs_stack_max = max;
    }
    copy_rules(regs_stack + regs_stack_pos++, &frame_regs);
}

// Pops the last saved row. The CFA rule comes back along with the columns, since copy_rules
// handles both.
void restore_state() {
    if (regs_stack_pos == 0)
        dio_error("Invalid DW_CFA_restore_state instruction");
    charge_copy(regs_stack + regs_stack_pos - 1);
    copy_rules(&frame_regs, regs_stack + --regs_stack_pos);
}

// The expression is not copied: the rule keeps its position in the section and, in number, its
// length. The skip uses the full 64-bit length, so the cursor's bounds check sees the real value.
void skip_expression(RegisterRule *r) {
    const uint64_t len = dio_read_u8leb128();
    r->expr_pos = dio_get_pos();
    r->number = static_cast<int32_t>(static_cast<uint32_t>(len));
    dio_skip(len);
}

// Puts the column back to what the initial instructions left. A column the CIE never touched gets
// its machine default, as get_reg creates it in cie_regs on demand.
void restore_column(unsigned n) {
    RegisterRule *cie = get_reg(&cie_regs, n);
    const RegisterRule saved = *cie;
    *get_reg(&frame_regs, n) = saved;
}

// A column operand, then its rule with a factored offset operand.
void set_offset_rule(uint32_t kind, bool signed_offset) {
    RegisterRule *r = get_reg(&frame_regs, read_column());
    r->kind = kind;
    r->number =
        factored(signed_offset ? dio_read_s8leb128() : static_cast<int64_t>(dio_read_u8leb128()));
}

// Executes one instruction at the cursor on frame_regs and rules.location. The top two bits select
// three compact forms whose first operand sits in the low six bits; with them clear, the whole
// byte is the opcode. The bytes 0x86 0x02 with data_alignment -8 set column 6 to "saved at CFA -
// 16".
void exec_stack_frame_instruction(uint64_t func_base) {
    const uint8_t op = dio_read_u1();
    switch (op & 0xC0) {
    case 0x40:
        // The operand counts code alignment units: 0x41 with code_alignment 4 moves the location
        // by 4 bytes.
        rules.location += uint64_t{op & 0x3Fu} * rules.code_alignment;
        return;
    case 0x80: {
        RegisterRule *r = get_reg(&frame_regs, op & 0x3Fu);
        r->kind = RULE_OFFSET;
        r->number = factored(static_cast<int64_t>(dio_read_u8leb128()));
        return;
    }
    case 0xC0:
        restore_column(op & 0x3Fu);
        return;
    default:
        break;
    }
    switch (op) {
    case 0x00: // DW_CFA_nop
        break;
    // The one instruction here that sets the location outright instead of advancing it.
    case 0x01: // DW_CFA_set_loc
        if (rules.addr_encoding == PE_OMIT)
            rules.location = 0;
        else
            rules.location =
                read_frame_data_pointer(rules.addr_encoding, &rules.loc_section, func_base);
        break;
    case 0x02:
        rules.location += uint64_t{dio_read_u1()} * rules.code_alignment;
        break;
    case 0x03:
        rules.location += uint64_t{dio_read_u2()} * rules.code_alignment;
        break;
    case 0x04:
        rules.location += uint64_t{dio_read_u4()} * rules.code_alignment;
        break;
    case 0x05: // DW_CFA_offset_extended
        set_offset_rule(RULE_OFFSET, false);
        break;
    case 0x06: // DW_CFA_restore_extended
        restore_column(read_column());
        break;
    // Resets the whole rule and not just its kind, so no machine default stays behind.
    case 0x07: { // DW_CFA_undefined
        RegisterRule *r = get_reg(&frame_regs, read_column());
        *r = RegisterRule{};
        break;
    }
    case 0x08: // DW_CFA_same_value
        get_reg(&frame_regs, read_column())->kind = RULE_SAME_VALUE;
        break;
    case 0x09: { // DW_CFA_register
        RegisterRule *r = get_reg(&frame_regs, read_column());
        r->kind = RULE_REGISTER;
        r->number = static_cast<int32_t>(dio_read_uleb128());
        break;
    }
    case 0x0A:
        remember_state();
        break;
    case 0x0B:
        restore_state();
        break;
    case 0x0C: // DW_CFA_def_cfa
        frame_regs.cfa_kind = CFA_RULE_REGISTER;
        frame_regs.cfa_register = dio_read_uleb128();
        frame_regs.cfa_offset = static_cast<int32_t>(dio_read_uleb128());
        break;
    // DW_CFA_def_cfa_register: the offset stays. After a CFA of register 7 plus 16, operand 6
    // gives register 6 plus 16, as when a function sets up its frame pointer.
    case 0x0D:
        frame_regs.cfa_kind = CFA_RULE_REGISTER;
        frame_regs.cfa_register = dio_read_uleb128();
        break;
    // DW_CFA_def_cfa_offset: the counterpart, where the register stays. The offset is in bytes and
    // not scaled, unlike in the _sf form 0x13.
    case 0x0E:
        frame_regs.cfa_kind = CFA_RULE_REGISTER;
        frame_regs.cfa_offset = static_cast<int32_t>(dio_read_uleb128());
        break;
    // As in skip_expression, only position and length are kept; cfa_offset holds the length for
    // this kind of CFA rule.
    case 0x0F: { // DW_CFA_def_cfa_expression
        frame_regs.cfa_kind = CFA_RULE_EXPRESSION;
        const uint64_t len = dio_read_u8leb128();
        frame_regs.cfa_offset = static_cast<int32_t>(static_cast<uint32_t>(len));
        frame_regs.cfa_expr_pos = dio_get_pos();
        dio_skip(len);
        break;
    }
    case 0x10: { // DW_CFA_expression
        RegisterRule *r = get_reg(&frame_regs, read_column());
        r->kind = RULE_EXPRESSION;
        skip_expression(r);
        break;
    }
    case 0x11: // DW_CFA_offset_extended_sf
        set_offset_rule(RULE_OFFSET, true);
        break;
    case 0x12: // DW_CFA_def_cfa_sf
        frame_regs.cfa_kind = CFA_RULE_REGISTER;
        frame_regs.cfa_register = dio_read_uleb128();
        frame_regs.cfa_offset = factored(dio_read_s8leb128());
        break;
    case 0x13:
        frame_regs.cfa_kind = CFA_RULE_REGISTER;
        frame_regs.cfa_offset = factored(dio_read_s8leb128());
        break;
    case 0x14: // DW_CFA_val_offset
        set_offset_rule(RULE_VAL_OFFSET, false);
        break;
    case 0x15: // DW_CFA_val_offset_sf
        set_offset_rule(RULE_VAL_OFFSET, true);
        break;
    case 0x16: { // DW_CFA_val_expression
        RegisterRule *r = get_reg(&frame_regs, read_column());
        r->kind = RULE_VAL_EXPRESSION;
        skip_expression(r);
        break;
    }
    // A register window shift: columns 8 to 15 are found in registers 24 to 31, and columns 16 to
    // 31 are saved in sequence from the CFA upwards. Column 31 is thus at CFA + 120 with 8-byte
    // units and at CFA + 60 with 4-byte ones.
    case 0x2D: { // DW_CFA_GNU_window_save
        const int64_t unit = rules.numbering.machine == 43 ? 8 : 4;
        for (unsigned n = 8; n < 16; n++) {
            RegisterRule *r = get_reg(&frame_regs, n);
            r->kind = RULE_REGISTER;
            r->number = static_cast<int32_t>(n + 16);
        }
        for (unsigned n = 16; n < 32; n++) {
            RegisterRule *r = get_reg(&frame_regs, n);
            r->kind = RULE_OFFSET;
            r->number = static_cast<int32_t>((n - 16) * unit);
        }
        break;
    }
    // No register rule depends on this value, but its operand must be consumed to reach the next
    // instruction.
    case 0x2E: // DW_CFA_GNU_args_size
        dio_read_u8leb128();
        break;
    case 0x2F: { // DW_CFA_GNU_negative_offset_extended
        RegisterRule *r = get_reg(&frame_regs, read_column());
        r->kind = RULE_OFFSET;
        // Negated in unsigned arithmetic, which is defined even for the smallest 64-bit value.
        // Operand 2 with data_alignment -4 gives +8.
        r->number = factored(static_cast<int64_t>(0 - static_cast<uint64_t>(dio_read_s8leb128())));
        break;
    }
    default:
        dio_error("Unsupported instruction in Call Frame Information");
    }
}

// Reads the FDE at pos for addr; fills the results when it covers addr.
void read_frame_fde(uint64_t addr, uint64_t pos) {
    dio_set_pos(pos);
    EntryHeader h{};
    if (!read_entry_length(&h))
        dio_fmt_error("Invalid length %#" PRIx64 " in FDE at %#" PRIx64, h.end, pos);
    read_entry_id(&h);
    if (is_cie_id(h))
        return;
    // A CIE is loaded only when it differs from the current one, and must be before the next step,
    // as it supplies the encoding of the start address.
    const uint64_t cie = cie_offset(h);
    if (cie != rules.cie_pos)
        read_frame_cie(pos, cie);
    if (rules.addr_encoding == PE_OMIT)
        return;
    const uint64_t start = read_frame_data_pointer(rules.addr_encoding, &rules.loc_section, 0);
    // Read without a section, so no pc-, text- or data-relative base is added: this is a length,
    // although it is stored in the start's format.
    const uint64_t size = read_frame_data_pointer(rules.addr_encoding, nullptr, 0);
    // Written as a difference so that a function ending at the top of the address space does not
    // overflow.
    if (addr < start || addr - start >= size)
        return;
    // This data lies between the address range and the instructions, and has to be skipped before
    // the first instruction is executed.
    if (rules.cie_aug != nullptr && rules.cie_aug[0] == 'z') {
        rules.fde_aug_length = dio_read_u8leb128();
        rules.fde_aug_pos = dio_get_pos();
        dio_skip(rules.fde_aug_length);
    }
    copy_rules(&frame_regs, &cie_regs);
    rules.location = start;
    regs_stack_pos = 0;
    copy_budget = COPY_BUDGET;
    // Runs until the location moves past addr; frame_regs then holds the row in force at addr,
    // because later changes have not been executed. With start 0x1000 and advances to 0x1001 and
    // 0x1004, address 0x1002 yields low 0x1001 and a size of 3.
    uint64_t low = start;
    bool passed = false;
    while (dio_get_pos() < h.end) {
        exec_stack_frame_instruction(start);
        if (addr < rules.location) {
            passed = true;
            break;
        }
        low = rules.location;
    }
    // The instructions ended before the location passed addr, so the last row extends to the end
    // of the function.
    if (!passed)
        rules.location = start + size;
    dwarf_stack_trace_addr = low;
    dwarf_stack_trace_size = rules.location - low;
    // On ARM, an address exactly 4 bytes before the function's end gets the range above but no
    // commands.
    if (rules.numbering.machine == EM_ARM && start + size == addr + 4)
        return;
    dwarf_stack_trace_signal_frame = rules.signal_frame;
    generate_commands();
    // Without commands for registers the rules are of no use to a caller, so the result is blanked
    // and search_file moves on to the next section.
    if (dwarf_stack_trace_regs_cnt == 0) {
        dwarf_stack_trace_fp->cmds_cnt = 0;
        dwarf_stack_trace_addr = 0;
        dwarf_stack_trace_size = 0;
        dwarf_stack_trace_signal_frame = 0;
    }
}

// Section first, then address: find_index_entry depends on exactly this order. Entries that
// compare equal may end up in either order.
int cmp_frame_info_ranges(const void *x, const void *y) {
    const FrameInfoRange *a = static_cast<const FrameInfoRange *>(x);
    const FrameInfoRange *b = static_cast<const FrameInfoRange *>(y);
    if (a->sect_idx != b->sect_idx)
        return a->sect_idx < b->sect_idx ? -1 : 1;
    if (a->addr != b->addr)
        return a->addr < b->addr ? -1 : 1;
    return 0;
}

void add_index_entry(DwarfFrameSection *f, const FrameInfoRange &e) {
    if (f->index_cnt >= f->index_max) {
        // The first allocation is estimated from the section size: 65536 bytes give 512 + 2048 =
        // 2560 entries. After that the array grows by 512 at a time.
        const uint64_t max =
            f->index_max == 0 ? 512 + rules.section->size / 32 : uint64_t{f->index_max} + 512;
        // An entry takes at least 8 bytes of the section, so the count stays far below this.
        if (max > UINT32_MAX / sizeof(FrameInfoRange))
            dio_error("Too many entries in Call Frame Information");
        f->index = loc_realloc(f->index, sizeof(FrameInfoRange) * max);
        f->index_max = static_cast<uint32_t>(max);
    }
    static_cast<FrameInfoRange *>(f->index)[f->index_cnt++] = e;
}

// Walks the section from entry to entry and records each FDE's offset and address range, then
// sorts. Instructions of FDEs are not executed here; read_frame_fde does that for the one entry a
// lookup selects.
void build_index(DwarfFrameSection *f) {
    ElfSection *sec = rules.section;
    dio_set_pos(0);
    while (dio_get_pos() < sec->size) {
        const uint64_t pos = dio_get_pos();
        EntryHeader h{};
        h.pos = pos;
        uint64_t len = dio_read_u4();
        // A zero length is a terminator or padding. Only its four bytes are passed and the scan
        // goes on, since more entries may follow.
        if (len == 0)
            continue;
        h.dwarf64 = len == 0xFFFFFFFFu;
        if (h.dwarf64)
            len = dio_read_u8();
        const uint64_t start = dio_get_pos();
        if (len > sec->size - start) {
            // A bad length at an unaligned position is taken for padding, and the scan resumes at
            // the next aligned one: position 28 with alignment 8 continues at 32. At an aligned
            // position the same length is an error.
            if (sec->alignment > 1 && pos % sec->alignment != 0) {
                const uint64_t next = (pos / sec->alignment + 1) * sec->alignment;
                if (next >= sec->size)
                    break;
                dio_set_pos(next);
                continue;
            }
            dio_fmt_error("Invalid length %#" PRIx64 " in FDE at %#" PRIx64, len, pos);
        }
        h.end = start + len;
        read_entry_id(&h);
        if (!is_cie_id(h)) {
            const uint64_t cie = cie_offset(h);
            if (cie != rules.cie_pos)
                read_frame_cie(pos, cie);
            // Starts zeroed, so an FDE whose CIE omits addresses is indexed with size 0, and one
            // without a relocation target gets section index 0.
            FrameInfoRange e{};
            e.offs = pos;
            if (rules.addr_encoding != PE_OMIT) {
                ElfSection *target = nullptr;
                e.addr = read_frame_data_pointer(rules.addr_encoding, &target, 0);
                e.size = read_frame_data_pointer(rules.addr_encoding, nullptr, 0);
                // The address is relative to a section, so the index must be searched by section
                // number. word records that for read_frame_info_section.
                if (target != nullptr) {
                    e.sect_idx = target->index;
                    f->word = 1;
                }
            }
            add_index_entry(f, e);
        }
        // Goes to the next entry by the stored length, wherever the reads above have stopped.
        dio_set_pos(h.end);
    }
    if (f->index_cnt > 1)
        qsort(f->index, f->index_cnt, sizeof(FrameInfoRange), cmp_frame_info_ranges);
}

// A null index is what makes the next lookup build it, so a partly filled one must not stay behind
// after an error.
void drop_index(DwarfFrameSection *f) {
    loc_free(f->index);
    f->index = nullptr;
    f->index_cnt = 0;
    f->index_max = 0;
    f->word = 0;
}

// The binary search of the index: the first probed entry that contains the address is used;
// with nested or overlapping entries another one that contains it may be missed.
const FrameInfoRange *find_index_entry(DwarfFrameSection *f, uint32_t key, uint64_t addr) {
    const FrameInfoRange *tab = static_cast<const FrameInfoRange *>(f->index);
    uint32_t lo = 0;
    uint32_t hi = f->index_cnt;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const FrameInfoRange *e = tab + mid;
        if (e->sect_idx < key) {
            lo = mid + 1;
            continue;
        }
        if (e->sect_idx > key) {
            hi = mid;
            continue;
        }
        if (e->addr > addr) {
            hi = mid;
            continue;
        }
        const uint64_t end = e->addr + e->size;
        // The second test accepts a range whose end wraps to 0 or beyond: start 0xFFFFFFFFFFFFF000
        // with size 0x1000 ends at 0 and still covers its addresses.
        if (end > addr || end < e->addr)
            return e;
        lo = mid + 1;
    }
    return nullptr;
}

// Looks addr up in one frame section, building its index on first use. The results stay untouched
// when no entry covers the address.
void read_frame_info_section(DebugContext *ctx, ElfFile *file, ElfSection *text,
                             DwarfFrameSection *f, uint64_t addr) {
    ElfSection *sec = f->section;
    // The frame section may belong to a separate debug file. Its relocation targets and section
    // indexes are those of that file, so the section of the same name there replaces text; without
    // one, text stays as given.
    if (text != nullptr && sec->file != text->file && text->name != nullptr) {
        for (uint32_t i = 1; i < sec->file->section_cnt; i++) {
            ElfSection *s = sec->file->sections + i;
            if (s->name != nullptr && strcmp(s->name, text->name) == 0) {
                text = s;
                break;
            }
        }
    }
    (void)file;
    // Everything from the previous lookup is dropped. The machine and cie_pos must be set again
    // before any entry is read, since default rules and CIE reuse depend on them.
    rules = FrameReaderState{};
    rules.ctx = ctx;
    rules.section = sec;
    rules.text_section = text;
    rules.numbering.machine = sec->file->machine;
    rules.numbering.os_abi = sec->file->os_abi;
    rules.numbering.elf64 = sec->file->elf64;
    rules.numbering.big_endian = sec->file->big_endian;
    rules.eh_frame = sec->name != nullptr && strcmp(sec->name, ".eh_frame") == 0;
    rules.numbering.id_type = rules.eh_frame ? REGNUM_EH_FRAME : REGNUM_DWARF;
    rules.cie_pos = NO_CIE;
    dio_enter_section(nullptr, sec, 0);
    if (f->index == nullptr) {
        // The trap allows the partial index to be freed and the section reader to be left before
        // the error is raised again.
        Trap trap;
        if (!trap_run(&trap, [&] { build_index(f); })) {
            drop_index(f);
            dio_exit_section();
            exception(trap.error);
        }
        // Building read CIEs: the next lookup reads its own.
        rules.cie_pos = NO_CIE;
    }
    // Must match what build_index stored: the section index when entries were relocated against
    // sections, otherwise 0 for all of them.
    const uint32_t key = f->word != 0 && text != nullptr ? text->index : 0;
    const FrameInfoRange *e = find_index_entry(f, key, addr);
    if (e != nullptr)
        read_frame_fde(addr, e->offs);
    dio_exit_section();
}

// Makes up rules for an address in .plt from its offset d in the section, for use when no frame
// section has given any. A machine not listed leaves the results empty.
void plt_rules(DebugContext *ctx, ElfFile *file, ElfSection *plt, uint64_t addr) {
    rules = FrameReaderState{};
    clear_rules(&cie_regs);
    clear_rules(&frame_regs);
    regs_stack_pos = 0;
    rules.ctx = ctx;
    rules.numbering.machine = file->machine;
    rules.numbering.os_abi = file->os_abi;
    rules.numbering.elf64 = file->elf64;
    rules.numbering.big_endian = file->big_endian;
    rules.numbering.id_type = REGNUM_DWARF;
    rules.address_size = file_address_size(file);
    rules.cie_pos = NO_CIE;
    const uint64_t d = addr - plt->address;
    unsigned ra = 0;
    unsigned cfa_reg = 0;
    int32_t cfa_offs = 0;
    int32_t ra_offs = 0;
    switch (file->machine) {
    case EM_386:
        ra = 8;
        cfa_reg = 4;
        // The CFA depends on how much has been pushed at this point. In the 16-byte entries after
        // the first, the push is complete from offset 11 on: d = 27 gives 27 % 16 = 11 and so 8,
        // while d = 26 gives 4. The 64-bit case below follows the same pattern with doubled sizes.
        cfa_offs = d == 0 ? 8 : d < 16 ? 12 : d % 16 > 10 ? 8 : 4;
        ra_offs = -4;
        break;
    case EM_X86_64:
        ra = 16;
        cfa_reg = 7;
        cfa_offs = d == 0 ? 16 : d < 16 ? 24 : d % 16 > 10 ? 16 : 8;
        ra_offs = -8;
        break;
    // From here on the machines keep the return address in a register. Both offsets stay 0, so the
    // CFA is the stack pointer itself and the return address column is left to its machine
    // default.
    case EM_PPC:
        ra = 108;
        cfa_reg = 1;
        break;
    case EM_PPC64:
        ra = 65;
        cfa_reg = 1;
        break;
    case EM_ARM:
        ra = 14;
        cfa_reg = 13;
        break;
    case EM_AARCH64:
        ra = 30;
        cfa_reg = 31;
        break;
    case EM_MICROBLAZE:
        ra = 15;
        cfa_reg = 1;
        break;
    case EM_RISCV:
        ra = 1;
        cfa_reg = 2;
        break;
    default:
        return;
    }
    // Must come before get_reg, which consults it when it fills in the default rules.
    rules.return_address_register = ra;
    frame_regs.cfa_kind = CFA_RULE_REGISTER;
    frame_regs.cfa_register = cfa_reg;
    frame_regs.cfa_offset = cfa_offs;
    if (ra_offs != 0) {
        RegisterRule *r = get_reg(&frame_regs, ra);
        r->kind = RULE_OFFSET;
        r->number = ra_offs;
    }
    generate_commands();
    if (dwarf_stack_trace_fp->cmds_cnt != 0) {
        // The rules were computed for this exact address and may differ at the next one, so the
        // range covers one byte only.
        dwarf_stack_trace_addr = addr;
        dwarf_stack_trace_size = 1;
    }
}

// Tries the file's frame sections in list order and stops at the first that produces commands.
bool search_file(DebugContext *ctx, ElfFile *file, ElfSection *text, uint64_t addr) {
    for (DwarfFrameSection *f = get_dwarf_frame_sections(file); f != nullptr; f = f->next) {
        read_frame_info_section(ctx, file, text, f, addr);
        if (dwarf_stack_trace_fp->cmds_cnt != 0)
            return true;
    }
    return false;
}

} // namespace

// Points to the one static state, which each lookup overwrites in place, so the contents hold only
// until the next lookup.
FrameReaderState *dwarf_frame_state() {
    return &rules;
}

FrameRules *dwarf_frame_regs() {
    return &frame_regs;
}

// Creates missing columns with their defaults, at least the machine's full set: on x86-64 the
// first request for column 6 makes columns 0 to 15, and a later one for column 16 adds just that.
// The returned pointer is good only until the table grows again.
RegisterRule *get_reg(FrameRules *table, unsigned n) {
    if (n > DWARF_FRAME_MAX_COLUMN)
        dio_error("Invalid register column in Call Frame Information");
    if (n < table->regs_cnt)
        return table->regs + n;
    const MachineDefaults *m = find_machine_defaults(rules.numbering.machine);
    const unsigned want = std::max(n + 1, m != nullptr ? unsigned{m->columns} : 0u);
    reserve_columns(table, want);
    while (table->regs_cnt < want) {
        set_default_rule(table->regs + table->regs_cnt, table->regs_cnt);
        table->regs_cnt++;
    }
    return table->regs + n;
}

// Null removes the hooks. A structure whose member is null leaves the hook set earlier in place.
void dwarf_frame_set_hooks(const DwarfFrameHooks *h) {
    if (h == nullptr) {
        hooks = DwarfFrameHooks{};
        return;
    }
    if (h->map_to_run_time_address != nullptr)
        hooks.map_to_run_time_address = h->map_to_run_time_address;
}

uint64_t dwarf_frame_run_time_address(ElfSection *sec, uint64_t addr) {
    if (hooks.map_to_run_time_address == nullptr)
        str_exception(ERR_INV_ADDRESS, "Cannot get object run-time address");
    uint64_t res = 0;
    // A negative return signals failure, and the hook is expected to have put the reason in errno.
    if (hooks.map_to_run_time_address(rules.ctx, rules.section->file, sec, addr, &res) < 0)
        str_exception(errno, "Cannot get object run-time address");
    return res;
}

// Order of preference: the separate debug file, then the file itself, then the made-up PLT rules.
// The results are cleared first, so an address that nothing covers ends with an empty range.
void get_dwarf_stack_frame_info(DebugContext *ctx, ElfFile *file, ElfSection *section,
                                uint64_t addr) {
    dwarf_frame_clear_results();
    dwarf_stack_trace_addr = 0;
    dwarf_stack_trace_size = 0;
    dwarf_stack_trace_signal_frame = 0;
    ElfFile *debug = get_dwarf_file(file);
    if (debug != nullptr && debug != file && search_file(ctx, debug, section, addr))
        return;
    if (search_file(ctx, file, section, addr))
        return;
    if (section != nullptr && section->name != nullptr && strcmp(section->name, ".plt") == 0)
        plt_rules(ctx, file, section, addr);
}
