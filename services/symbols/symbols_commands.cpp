// Location command lists in JSON, written by the Symbols service and read back from a client's.
#include "services/symbols/symbols_commands.h"

#include <cerrno>
#include <cstring>

#include "framework/base64.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/json.h"
#include "framework/loc_expr.h"
#include "framework/myalloc.h"
#include "framework/streams.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf_expr_machine.h"

namespace {

constexpr unsigned FIRST_COMMANDS = 16;

void write_register(OutputStream *out, DebugContext *ctx, RegisterDefinition *reg) {
    // The ID is looked up only when there is both a register and a context; otherwise NULL is
    // handed on in its place. The ID is made without a stack frame.
    const char *id =
        reg != nullptr && ctx != nullptr ? register2id(ctx, STACK_NO_FRAME, reg) : nullptr;
    json_write_string(out, id);
}

void write_program_params(OutputStream *out, const LocationExpressionCommand *c) {
    static const RegisterNumbering none = {};
    // A command without a numbering is written with all-zero parameters, so the object always has
    // its fixed members.
    const RegisterNumbering *n = c->args.loc.numbering != nullptr ? c->args.loc.numbering : &none;
    int cnt = 0;
    auto member = [&](const char *name) {
        if (cnt++ > 0)
            write_stream(out, ',');
        json_write_string(out, name);
        write_stream(out, ':');
    };
    write_stream(out, '{');
    member("Machine");
    json_write_ulong(out, n->machine);
    // Both ABI members are left out when zero. read_argument starts from a zeroed numbering, so an
    // omitted member reads back as the same zero.
    if (n->os_abi != 0) {
        member("ABI");
        json_write_ulong(out, n->os_abi);
    }
    if (n->fp_abi != 0) {
        member("FPABI");
        json_write_ulong(out, n->fp_abi);
    }
    member("ELF64");
    json_write_boolean(out, n->elf64);
    member("RegIdType");
    json_write_ulong(out, n->id_type);
    member("AddrSize");
    json_write_long(out, c->args.loc.addr_size);
    member("BigEndian");
    json_write_boolean(out, n->big_endian);
    write_stream(out, '}');
}

// The value of a piece: exactly (bit size + 7) / 8 bytes as the wire announces, zero-filled where
// the command holds fewer, so that a short value is never read past its end.
void write_piece_value(OutputStream *out, const LocationExpressionCommand *c) {
    const auto &p = c->args.piece;
    if (p.value == nullptr) {
        write_string(out, "null");
        return;
    }
    // A 12-bit piece takes (12 + 7) / 8 = 2 bytes. If the command holds one byte, have is 1 and a
    // single zero byte follows it; any bytes beyond size are not sent.
    const size_t size = (static_cast<size_t>(p.bit_size) + 7) / 8;
    const size_t have = p.value_size < size ? p.value_size : size;
    JsonWriteBinaryState state;
    json_write_binary_start(&state, out, size);
    json_write_binary_data(&state, p.value, have);
    static const uint8_t zeros[64] = {};
    // The length was announced at the start, so exactly size bytes have to follow. The padding
    // goes out in blocks of up to 64 bytes.
    for (size_t left = size - have; left > 0;) {
        const size_t n = left < sizeof(zeros) ? left : sizeof(zeros);
        json_write_binary_data(&state, zeros, n);
        left -= n;
    }
    json_write_binary_end(&state);
}

// --- Reading. ---

struct ReadState {
    SymbolsCommandList *list;
    int *reg_error;
    unsigned arg; // elements of the current command read so far, after its code
};

// Needs at least one command in the list. The pointer holds only until read_element grows the
// array, so it is fetched anew for each element.
LocationExpressionCommand *current(ReadState *s) {
    return &s->list->cmds[s->list->cnt - 1];
}

// How many elements follow a command's code.
unsigned arg_count(uint32_t cmd) {
    // The array is flat, so this table is what tells the reader where one command ends and the
    // next code begins. It has to agree with the cases in read_argument and
    // symbols_write_commands; an unlisted code takes no arguments.
    switch (cmd) {
    case LOC_CMD_NUMBER:
    case LOC_CMD_REGISTER:
    case LOC_CMD_WRITE_REGISTER:
    case LOC_CMD_ARGUMENT:
    case LOC_CMD_SET_ARGUMENT:
        return 1;
    case LOC_CMD_READ_MEMORY:
    case LOC_CMD_WRITE_MEMORY:
    case LOC_CMD_PIECES_TO_VALUE:
    case LOC_CMD_PROGRAM:
        return 2;
    case LOC_CMD_PIECE:
        return 4;
    default:
        return 0;
    }
}

RegisterDefinition *read_register(InputStream *inp, int *reg_error, bool nullable) {
    char *id = json_read_alloc_string(inp);
    if (id == nullptr && nullable)
        return nullptr;
    DebugContext *ctx = nullptr;
    int frame = 0;
    RegisterDefinition *def = nullptr;
    // An ID that cannot be resolved does not raise: the error goes to reg_error and the register
    // stays NULL, so the rest of the list is still read.
    const int rc = id2register(id != nullptr ? id : "", &ctx, &frame, &def);
    // Saved before loc_free, which could change errno.
    const int err = errno;
    loc_free(id);
    if (rc < 0) {
        // Only the first failure is kept; later ones do not overwrite it.
        if (*reg_error == 0)
            *reg_error = err;
        return nullptr;
    }
    return def;
}

void read_program_member(InputStream *inp, const char *name, void *arg) {
    auto *c = static_cast<LocationExpressionCommand *>(arg);
    // The cast is sound because read_argument allocated this numbering itself just before reading
    // the object.
    auto *n = const_cast<RegisterNumbering *>(c->args.loc.numbering);
    if (strcmp(name, "Machine") == 0)
        n->machine = static_cast<uint16_t>(json_read_ulong(inp));
    else if (strcmp(name, "ABI") == 0)
        n->os_abi = static_cast<uint8_t>(json_read_ulong(inp));
    else if (strcmp(name, "FPABI") == 0)
        n->fp_abi = static_cast<uint8_t>(json_read_ulong(inp));
    else if (strcmp(name, "ELF64") == 0)
        n->elf64 = static_cast<uint8_t>(json_read_boolean(inp));
    else if (strcmp(name, "RegIdType") == 0)
        n->id_type = static_cast<uint8_t>(json_read_ulong(inp));
    else if (strcmp(name, "AddrSize") == 0)
        c->args.loc.addr_size = static_cast<int>(json_read_long(inp));
    else if (strcmp(name, "BigEndian") == 0)
        n->big_endian = static_cast<uint8_t>(json_read_boolean(inp));
    else
        json_skip_object(inp);
}

void read_argument(InputStream *inp, ReadState *s) {
    LocationExpressionCommand *c = current(s);
    // Counts the argument as it is taken; i is its position after the code and selects the field
    // for commands with more than one.
    const unsigned i = s->arg++;
    switch (c->cmd) {
    case LOC_CMD_NUMBER:
        // The number travels as signed and is stored as unsigned with the same bits: a value with
        // all 64 bits set is written as -1 and comes back unchanged.
        c->args.num = static_cast<uint64_t>(json_read_int64(inp));
        return;
    case LOC_CMD_REGISTER:
    case LOC_CMD_WRITE_REGISTER:
        c->args.reg = read_register(inp, s->reg_error, false);
        return;
    case LOC_CMD_ARGUMENT:
    case LOC_CMD_SET_ARGUMENT:
        c->args.arg_no = static_cast<unsigned>(json_read_ulong(inp));
        return;
    case LOC_CMD_READ_MEMORY:
    case LOC_CMD_WRITE_MEMORY:
    case LOC_CMD_PIECES_TO_VALUE:
        if (i == 0)
            c->args.mem.size = json_read_uint64(inp);
        else
            c->args.mem.big_endian = json_read_boolean(inp);
        return;
    case LOC_CMD_PROGRAM:
        if (i == 0) {
            size_t size = 0;
            c->args.loc.code = reinterpret_cast<uint8_t *>(json_read_alloc_binary(inp, &size));
            c->args.loc.code_size = size;
        } else {
            // Attached to the command before the object is checked or read, so
            // symbols_free_commands releases it if either step raises.
            c->args.loc.numbering =
                static_cast<RegisterNumbering *>(loc_alloc_zero(sizeof(RegisterNumbering)));
            if (json_peek(inp) != '{')
                exception(ERR_JSON_SYNTAX);
            json_read_struct(inp, read_program_member, c);
        }
        return;
    case LOC_CMD_PIECE:
        switch (i) {
        case 0:
            c->args.piece.bit_offs = static_cast<uint32_t>(json_read_ulong(inp));
            return;
        case 1:
            c->args.piece.bit_size = static_cast<uint32_t>(json_read_ulong(inp));
            return;
        case 2:
            c->args.piece.reg = read_register(inp, s->reg_error, true);
            return;
        default: {
            size_t size = 0;
            c->args.piece.value = reinterpret_cast<uint8_t *>(json_read_alloc_binary(inp, &size));
            c->args.piece.value_size = size;
            // The size came earlier in the array, so it is known here. A 12-bit piece needs 2
            // bytes and a value of 1 byte is refused, while a null value passes. Widening to 64
            // bits keeps the + 7 from wrapping for sizes near the 32-bit limit.
            if (c->args.piece.value != nullptr &&
                size < (static_cast<uint64_t>(c->args.piece.bit_size) + 7) / 8)
                exception(ERR_JSON_SYNTAX);
            return;
        }
        }
    default:
        return;
    }
}

void read_element(InputStream *inp, void *arg) {
    auto *s = static_cast<ReadState *>(arg);
    SymbolsCommandList *l = s->list;
    // Decides whether the element is an argument or a new code. For LOC_CMD_NUMBER, 5,
    // LOC_CMD_REGISTER, the 5 arrives with arg at 0 of 1 and is an argument; the next element
    // finds arg at 1 and starts a new command.
    if (l->cnt > 0 && s->arg < arg_count(current(s)->cmd)) {
        read_argument(inp, s);
        return;
    }
    // Bounds the memory a client's list can take; the test comes before the code is read and
    // before the array grows.
    if (l->cnt == SYMBOLS_MAX_COMMANDS)
        exception(ERR_BUFFER_OVERFLOW);
    const uint32_t cmd = static_cast<uint32_t>(json_read_ulong(inp));
    if (l->cnt == l->max) {
        l->max = l->max == 0 ? FIRST_COMMANDS : l->max * 2;
        l->cmds = static_cast<LocationExpressionCommand *>(
            loc_realloc(l->cmds, sizeof(LocationExpressionCommand) * l->max));
    }
    // Counted only once its code was read and there is room for it. Clearing it matters for
    // clean-up, which must find NULL pointers for arguments that never arrived.
    LocationExpressionCommand *c = &l->cmds[l->cnt++];
    memset(c, 0, sizeof(*c));
    c->cmd = cmd;
    // A function pointer cannot travel in the list, so the evaluator is filled in on this side.
    if (cmd == LOC_CMD_PROGRAM)
        c->args.loc.func = evaluate_vm_expression;
    s->arg = 0;
}

} // namespace

void symbols_write_commands(OutputStream *out, DebugContext *ctx,
                            const LocationExpressionCommand *cmds, unsigned cnt) {
    // NULL is written as null and a list without commands as "[]", the same distinction that
    // symbols_read_commands restores.
    if (cmds == nullptr) {
        write_string(out, "null");
        return;
    }
    write_stream(out, '[');
    for (unsigned i = 0; i < cnt; i++) {
        const LocationExpressionCommand *c = cmds + i;
        if (i > 0)
            write_stream(out, ',');
        json_write_ulong(out, c->cmd);
        // Only the comma between the code and its first argument; commas between further arguments
        // are written in the cases below.
        if (arg_count(c->cmd) > 0)
            write_stream(out, ',');
        switch (c->cmd) {
        case LOC_CMD_NUMBER:
            json_write_int64(out, static_cast<int64_t>(c->args.num));
            break;
        case LOC_CMD_REGISTER:
        case LOC_CMD_WRITE_REGISTER:
            write_register(out, ctx, c->args.reg);
            break;
        case LOC_CMD_READ_MEMORY:
        case LOC_CMD_WRITE_MEMORY:
        case LOC_CMD_PIECES_TO_VALUE:
            json_write_uint64(out, c->args.mem.size);
            write_stream(out, ',');
            json_write_boolean(out, c->args.mem.big_endian);
            break;
        case LOC_CMD_ARGUMENT:
        case LOC_CMD_SET_ARGUMENT:
            json_write_ulong(out, c->args.arg_no);
            break;
        case LOC_CMD_PROGRAM: {
            // Gives json_write_binary a valid pointer when there is no code, with a length of 0.
            static const uint8_t no_code[1] = {};
            json_write_binary(out, c->args.loc.code != nullptr ? c->args.loc.code : no_code,
                              c->args.loc.code != nullptr ? c->args.loc.code_size : 0);
        }
            write_stream(out, ',');
            write_program_params(out, c);
            break;
        case LOC_CMD_PIECE:
            json_write_ulong(out, c->args.piece.bit_offs);
            write_stream(out, ',');
            json_write_ulong(out, c->args.piece.bit_size);
            write_stream(out, ',');
            write_register(out, ctx, c->args.piece.reg);
            write_stream(out, ',');
            write_piece_value(out, c);
            break;
        default:
            break;
        }
    }
    write_stream(out, ']');
}

void symbols_read_commands(InputStream *inp, SymbolsCommandList *list, int *reg_error) {
    // Whatever the list held before is overwritten, not freed. It is cleared first so that a
    // failure on the very first character still leaves something symbols_free_commands can handle.
    memset(list, 0, sizeof(*list));
    ReadState s = {list, reg_error, 0};
    Trap trap;
    if (!trap_run(&trap, [&] {
            const int ch = json_peek(inp);
            if (ch != '[' && ch != 'n')
                exception(ERR_JSON_SYNTAX);
            json_read_array(inp, read_element, &s);
            // A command whose arguments the array does not hold.
            if (list->cnt > 0 && s.arg < arg_count(current(&s)->cmd))
                exception(ERR_JSON_SYNTAX);
            // An empty array is a list of no commands, told apart from null.
            if (ch == '[' && list->cmds == nullptr)
                list->cmds = static_cast<LocationExpressionCommand *>(
                    loc_alloc_zero(sizeof(LocationExpressionCommand)));
        })) {
        // Releases the commands read so far, including a half-read last one, and leaves the list
        // empty before the error is passed on.
        symbols_free_commands(list);
        exception(trap.error);
    }
}

void symbols_free_commands(SymbolsCommandList *list) {
    for (unsigned i = 0; i < list->cnt; i++) {
        LocationExpressionCommand *c = &list->cmds[i];
        // Programs and pieces are the commands for which read_argument allocates memory. Register
        // definitions come from id2register and are not freed here.
        if (c->cmd == LOC_CMD_PROGRAM) {
            loc_free(const_cast<uint8_t *>(c->args.loc.code));
            loc_free(const_cast<RegisterNumbering *>(c->args.loc.numbering));
        } else if (c->cmd == LOC_CMD_PIECE) {
            loc_free(const_cast<uint8_t *>(c->args.piece.value));
        }
    }
    loc_free(list->cmds);
    memset(list, 0, sizeof(*list));
}
