// Frame rules to location commands. The expressions are read with the DWARF section reader's
// cursor, which the call frame reader has in the frame section while it generates.
#include "services/dwarf/dwarf_frame_rules.h"

#include <elf.h>

#include <cerrno>
#include <cstring>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf_io.h"
#include "services/elf/elf.h"

namespace {

constexpr uint16_t EM_TRICORE_MACHINE = 44;
constexpr uint16_t EM_MICROBLAZE_MACHINE = 189;

// Scratch buffer in which the commands of one rule are collected. It is kept and refilled for the
// next rule, so a finished sequence must be copied out with store_commands before trace_cmds_cnt
// is reset.
LocationExpressionCommand *trace_cmds = nullptr;
unsigned trace_cmds_cnt = 0;
unsigned trace_cmds_max = 0;
// Allocated length of dwarf_stack_trace_regs. Slots from dwarf_stack_trace_regs_cnt up to here are
// either null or hold records of earlier searches that wait to be reused.
unsigned trace_regs_max = 0;

// The returned pointer holds only until the next add_command, because growing the buffer may move
// it. Arguments are zeroed since the slot may still carry those of an earlier rule.
LocationExpressionCommand *add_command(uint32_t code) {
    if (trace_cmds_cnt >= trace_cmds_max) {
        // An expression adds at most three commands per byte, and its bytes lie in the section.
        if (trace_cmds_max >= LOC_EXPR_MAX_COMMANDS)
            dio_error("Call Frame Information expression is too long");
        trace_cmds_max += 16;
        trace_cmds = static_cast<LocationExpressionCommand *>(
            loc_realloc(trace_cmds, sizeof(LocationExpressionCommand) * trace_cmds_max));
    }
    LocationExpressionCommand *c = trace_cmds + trace_cmds_cnt++;
    memset(c, 0, sizeof *c);
    c->cmd = code;
    return c;
}

void add_number(uint64_t n) {
    add_command(LOC_CMD_NUMBER)->args.num = n;
}

void add_register(uint32_t code, RegisterDefinition *def) {
    add_command(code)->args.reg = def;
}

void add_read(uint64_t size) {
    LocationExpressionCommand *c = add_command(LOC_CMD_READ_MEMORY);
    c->args.mem.size = size;
    c->args.mem.big_endian = dwarf_frame_state()->numbering.big_endian;
}

// Commands of "+ offset" after a base value.
void add_offset(int64_t offset) {
    if (offset == 0)
        return;
    // A negative offset relies on 64-bit wraparound: -8 is pushed as 0xFFFFFFFFFFFFFFF8, and
    // adding that subtracts 8.
    add_number(static_cast<uint64_t>(offset));
    add_command(LOC_CMD_ADD);
}

// A record with room for n commands, the commands right after it.
StackTracingCommands *alloc_commands(StackTracingCommands *rec, unsigned n) {
    // A record that is large enough is reused with its old contents, so the caller must fill in
    // reg, cmds_cnt and the commands afterwards.
    if (rec != nullptr && rec->cmds_max >= n)
        return rec;
    const unsigned max = n == 0 ? 1 : n;
    rec = static_cast<StackTracingCommands *>(
        loc_realloc(rec, sizeof(StackTracingCommands) + sizeof(LocationExpressionCommand) * max));
    rec->cmds_max = max;
    // Set again after each reallocation: the block may have moved, and the old pointer would still
    // refer to the previous place.
    rec->cmds = reinterpret_cast<LocationExpressionCommand *>(rec + 1);
    return rec;
}

// The record must already have room for trace_cmds_cnt commands; callers get it from
// alloc_commands with that same count.
void store_commands(StackTracingCommands *rec, RegisterDefinition *reg) {
    rec->reg = reg;
    rec->cmds_cnt = trace_cmds_cnt;
    if (trace_cmds_cnt > 0)
        memcpy(rec->cmds, trace_cmds, sizeof(LocationExpressionCommand) * trace_cmds_cnt);
}

// May return null for a number that has no register definition. Rule generation then drops the
// rule, while expression_register raises.
RegisterDefinition *lookup_register(unsigned n) {
    FrameReaderState *st = dwarf_frame_state();
    return get_reg_by_id(st->ctx, n, &st->numbering);
}

// A register named by an expression must exist: the expression means nothing without it.
RegisterDefinition *expression_register(uint64_t n) {
    // The range is checked before narrowing; otherwise 0x100000005 would silently select register
    // 5.
    RegisterDefinition *def = n > UINT32_MAX ? nullptr : lookup_register(static_cast<unsigned>(n));
    if (def == nullptr) {
        // errno is that of the failed lookup, so no other call may come between the two. A number
        // out of range never reached the lookup and is reported as malformed data instead.
        const int err = n > UINT32_MAX ? ERR_INV_DWARF : get_error_code(errno);
        str_exception(err != 0 ? err : ERR_OTHER, "Cannot read DWARF frame info");
    }
    return def;
}

void add_base_register(RegisterDefinition *def, int64_t offset) {
    add_register(LOC_CMD_REGISTER, def);
    add_offset(offset);
}

} // namespace

void dwarf_frame_clear_results() {
    // The frame record is created on the first search, so readers can test cmds_cnt without a null
    // check. Register records are only forgotten by count; their memory stays for the next search.
    if (dwarf_stack_trace_fp == nullptr)
        dwarf_stack_trace_fp = alloc_commands(nullptr, 1);
    dwarf_stack_trace_fp->reg = nullptr;
    dwarf_stack_trace_fp->cmds_cnt = 0;
    dwarf_stack_trace_regs_cnt = 0;
}

// Appends to the commands already collected and does not reset them, so the caller decides what is
// on the stack when the expression starts: the frame address for register rules, nothing for the
// CFA.
void add_dwarf_expression_commands(uint64_t pos, uint64_t len) {
    FrameReaderState *st = dwarf_frame_state();
    const uint64_t saved = dio_get_pos();
    dio_set_pos(pos);
    const uint64_t end = pos + len;
    while (dio_get_pos() < end) {
        const uint8_t op = dio_read_u1();
        if (op >= 0x30 && op <= 0x4F) { // DW_OP_lit0..31
            add_number(op - 0x30u);
            continue;
        }
        if (op >= 0x50 && op <= 0x6F) { // DW_OP_reg0..31
            add_register(LOC_CMD_REGISTER, expression_register(op - 0x50u));
            continue;
        }
        if (op >= 0x70 && op <= 0x8F) { // DW_OP_breg0..31
            // The opcode itself holds the register number and a signed offset follows. Opcode 0x77
            // with offset 8 gives register 7, number 8, add.
            const int64_t offset = dio_read_s8leb128();
            add_base_register(expression_register(op - 0x70u), offset);
            continue;
        }
        switch (op) {
        case 0x03: { // DW_OP_addr
            ElfSection *sec = nullptr;
            // The operand width follows the ELF class, not the CIE's address size. The section
            // that the value is relocated against comes back in sec and is needed to map the
            // link-time address to the run-time one.
            const uint64_t v = dio_read_address_x(&sec, st->section->file->elf64 ? 8 : 4);
            add_number(dwarf_frame_run_time_address(sec, v));
            break;
        }
        case 0x06: // DW_OP_deref
            add_read(st->address_size);
            break;
        case 0x08:
            add_number(dio_read_u1());
            break;
        case 0x09:
            // The cast through the signed type of the operand's width extends the sign: byte 0xF8
            // becomes -8, not 248. The 2-byte and 4-byte signed constants below do the same.
            add_number(
                static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(dio_read_u1()))));
            break;
        case 0x0A:
            add_number(dio_read_u2());
            break;
        case 0x0B:
            add_number(
                static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(dio_read_u2()))));
            break;
        case 0x0C:
            add_number(dio_read_u4());
            break;
        case 0x0D:
            add_number(
                static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(dio_read_u4()))));
            break;
        // Signed and unsigned 8-byte constants share a case, since a full 64-bit value needs no
        // extension.
        case 0x0E:
        case 0x0F:
            add_number(dio_read_u8());
            break;
        case 0x10:
            add_number(dio_read_u8leb128());
            break;
        case 0x11:
            add_number(static_cast<uint64_t>(dio_read_s8leb128()));
            break;
        // Operators without operands map one to one to a location command that works on the values
        // pushed before.
        case 0x1A:
            add_command(LOC_CMD_AND);
            break;
        case 0x1C:
            add_command(LOC_CMD_SUB);
            break;
        case 0x21:
            add_command(LOC_CMD_OR);
            break;
        case 0x22:
            add_command(LOC_CMD_ADD);
            break;
        case 0x23: // DW_OP_plus_uconst
            add_number(dio_read_u8leb128());
            add_command(LOC_CMD_ADD);
            break;
        case 0x24:
            add_command(LOC_CMD_SHL);
            break;
        case 0x2A:
            add_command(LOC_CMD_GE);
            break;
        case 0x2B:
            add_command(LOC_CMD_GT);
            break;
        case 0x2C:
            add_command(LOC_CMD_LE);
            break;
        case 0x2D:
            add_command(LOC_CMD_LT);
            break;
        case 0x90: // DW_OP_regx
            add_register(LOC_CMD_REGISTER, expression_register(dio_read_u8leb128()));
            break;
        case 0x92: { // DW_OP_bregx
            // The register number precedes the offset in the data, so it is read in a statement of
            // its own; as arguments of one call, the two reads would have no fixed order.
            RegisterDefinition *def = expression_register(dio_read_u8leb128());
            add_base_register(def, dio_read_s8leb128());
            break;
        }
        case 0x94: // DW_OP_deref_size
            add_read(dio_read_u1());
            break;
        case 0x96: // DW_OP_nop
            break;
        default:
            print_trace(LOG_ALWAYS, "Unsupported DWARF expression op 0x%02x", op);
            dio_code_error(ERR_UNSUPPORTED, "Unsupported DWARF expression op");
        }
    }
    // Puts the cursor back where the caller had it, as an expression may lie anywhere in the
    // section.
    dio_set_pos(saved);
}

// Builds the record that recovers dst. src is the register read when the rule says "unchanged"; it
// differs from dst only for the PC, which is then taken from the return address column.
void generate_register_commands(RegisterRule rule, RegisterDefinition *dst,
                                RegisterDefinition *src) {
    if (dst == nullptr)
        return;
    FrameReaderState *st = dwarf_frame_state();
    trace_cmds_cnt = 0;
    switch (rule.kind) {
    case RULE_OFFSET:
        // With offset -8 and an 8-byte register this gives frame address, number -8, add, read 8
        // bytes. RULE_VAL_OFFSET stops before the read, because there the address is itself the
        // value.
        add_command(LOC_CMD_FRAME_ADDRESS);
        add_offset(rule.number);
        add_read(dst->size);
        break;
    case RULE_VAL_OFFSET:
        add_command(LOC_CMD_FRAME_ADDRESS);
        add_offset(rule.number);
        break;
    case RULE_SAME_VALUE:
        if (src == nullptr)
            return;
        add_register(LOC_CMD_REGISTER, src);
        break;
    case RULE_REGISTER: {
        RegisterDefinition *def = lookup_register(static_cast<uint32_t>(rule.number));
        if (def != nullptr)
            add_register(LOC_CMD_REGISTER, def);
        break;
    }
    case RULE_EXPRESSION:
        add_command(LOC_CMD_FRAME_ADDRESS);
        // For expression rules number holds the byte length; the cast keeps it from being
        // sign-extended to 64 bits.
        add_dwarf_expression_commands(rule.expr_pos, static_cast<uint32_t>(rule.number));
        add_read(dst->size);
        break;
    case RULE_VAL_EXPRESSION:
        add_command(LOC_CMD_FRAME_ADDRESS);
        add_dwarf_expression_commands(rule.expr_pos, static_cast<uint32_t>(rule.number));
        break;
    default:
        // RULE_UNDEFINED would end here too, so callers have to filter it out first.
        str_exception(ERR_INV_DWARF, "Invalid .debug_frame");
    }
    // A RULE_REGISTER whose register is unknown leaves no commands; dst then gets no record and
    // uses up no slot.
    if (trace_cmds_cnt == 0)
        return;
    // On MicroBlaze r15 holds the address of the call instruction, and a function returns to r15 +
    // 8, past the call and its delay slot.
    if (st->numbering.machine == EM_MICROBLAZE_MACHINE && dst->dwarf_id == 32 &&
        st->return_address_register == 15) {
        add_number(8);
        add_command(LOC_CMD_ADD);
    }
    // Bit 0 of an ARM return address marks Thumb state and is not part of the address. The mask -2
    // clears it, so 0x8001 becomes 0x8000.
    if (st->numbering.machine == EM_ARM && dst->dwarf_id == 15) {
        add_number(static_cast<uint64_t>(-2));
        add_command(LOC_CMD_AND);
    }
    if (dwarf_stack_trace_regs_cnt >= trace_regs_max) {
        const unsigned max = trace_regs_max + 16;
        // An array of record pointers, not of records.
        const size_t bytes =
            sizeof(StackTracingCommands *) * max; // NOLINT(bugprone-sizeof-expression)
        dwarf_stack_trace_regs =
            static_cast<StackTracingCommands **>(loc_realloc(dwarf_stack_trace_regs, bytes));
        // New slots must be null, because alloc_commands treats any other pointer as an existing
        // record to reuse or resize.
        for (unsigned i = trace_regs_max; i < max; i++)
            dwarf_stack_trace_regs[i] = nullptr;
        trace_regs_max = max;
    }
    StackTracingCommands **slot = dwarf_stack_trace_regs + dwarf_stack_trace_regs_cnt++;
    *slot = alloc_commands(*slot, trace_cmds_cnt);
    store_commands(*slot, dst);
}

void generate_commands() {
    FrameReaderState *st = dwarf_frame_state();
    FrameRules *t = dwarf_frame_regs();
    // Taken as a copy, since get_reg may extend the table. Handling this column ahead of the loop
    // puts the PC first in the results; the loop visits the column again for the register of that
    // number.
    const RegisterRule ra = *get_reg(t, st->return_address_register);
    if (ra.kind != RULE_UNDEFINED) {
        generate_register_commands(ra, get_PC_definition(st->ctx),
                                   lookup_register(st->return_address_register));
    }
    for (unsigned i = 0; i < t->regs_cnt; i++) {
        const RegisterRule r = t->regs[i];
        if (r.kind == RULE_UNDEFINED)
            continue;
        RegisterDefinition *def = lookup_register(i);
        generate_register_commands(r, def, def);
    }
    trace_cmds_cnt = 0;
    if (t->cfa_kind == CFA_RULE_REGISTER) {
        RegisterDefinition *def = lookup_register(t->cfa_register);
        // If the register is unknown no command is added, and the zero count tells the reader's
        // caller that no information was found.
        if (def != nullptr) {
            const bool converted =
                st->numbering.machine == EM_TRICORE_MACHINE && def->dwarf_id == 41;
            add_register(converted ? LOC_CMD_REGISTER_CONVERTED : LOC_CMD_REGISTER, def);
            add_offset(t->cfa_offset);
        }
    } else if (t->cfa_kind == CFA_RULE_EXPRESSION) {
        // For an expression rule cfa_offset holds the length. No frame address is pushed first, as
        // this expression is what computes it.
        add_dwarf_expression_commands(t->cfa_expr_pos, static_cast<uint32_t>(t->cfa_offset));
    } else {
        str_exception(ERR_INV_DWARF, "Invalid .debug_frame");
    }
    dwarf_stack_trace_fp = alloc_commands(dwarf_stack_trace_fp, trace_cmds_cnt);
    store_commands(dwarf_stack_trace_fp, nullptr);
}
