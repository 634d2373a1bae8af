// The function-call sequence builder for x86 and x86-64.
#include "machine/x86_64/call_sequence.h"

#include <cerrno>
#include <cstring>

#include "framework/errors.h"
#include "framework/myalloc.h"

// ELF header OS ABI codes whose functions can be called.
constexpr uint8_t ELF_OS_ABI_SYSV = 0;
constexpr uint8_t ELF_OS_ABI_GNU = 3;

namespace {

// Type classes.
constexpr int TYPE_CLASS_CARDINAL = 1;
constexpr int TYPE_CLASS_INTEGER = 2;
constexpr int TYPE_CLASS_POINTER = 4;
constexpr int TYPE_CLASS_ARRAY = 5;
constexpr int TYPE_CLASS_ENUMERATION = 7;

// DWARF numbers of the x86-64 integer argument registers, in argument order.
const unsigned reg_arg_ids[] = {5, 4, 1, 2, 8, 9};
constexpr unsigned REG_ARG_CNT = sizeof(reg_arg_ids) / sizeof(reg_arg_ids[0]);

// Shared by all calls and empty at start; get_function_call_location_expression refuses to run
// until all six members are set.
CallSequenceSymbolHooks hooks;

// The command list being built, in temporary memory. It is static state, so only one list can be
// under construction at a time.
LocationExpressionCommand *trace_cmds = nullptr;
unsigned trace_cmds_cnt = 0;
unsigned trace_cmds_max = 0;

// Lets a caller set errno and return -1 in one statement.
int fail(const char *msg) {
    errno = set_errno(ERR_OTHER, msg);
    return -1;
}

int no_hook() {
    return fail("Func call injection info not available");
}

// Appends a zeroed command and returns it for its operands to be filled in. Use the pointer at
// once: a later call may move the list to a larger array, and writes to the old one would be lost.
LocationExpressionCommand *add_command(uint32_t code) {
    if (trace_cmds_cnt >= trace_cmds_max) {
        const unsigned max = trace_cmds_max + 16;
        LocationExpressionCommand *cmds =
            static_cast<LocationExpressionCommand *>(tmp_alloc(sizeof(*cmds) * max));
        if (trace_cmds_cnt > 0)
            memcpy(cmds, trace_cmds, sizeof(*cmds) * trace_cmds_cnt);
        trace_cmds = cmds;
        trace_cmds_max = max;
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

// Callers pass the argument's index plus 2, so the first argument of the called function is number
// 2.
void add_argument(unsigned n) {
    add_command(LOC_CMD_ARGUMENT)->args.arg_no = n;
}

// Goes after the commands that give the address and then the value, in that order.
void add_write_memory(uint64_t size, int big_endian) {
    LocationExpressionCommand *c = add_command(LOC_CMD_WRITE_MEMORY);
    c->args.mem.size = size;
    c->args.mem.big_endian = big_endian;
}

// [2 sp] [1 offset] [6]: the address offset bytes below the stack pointer.
void add_below_sp(RegisterDefinition *sp, uint64_t offset) {
    add_register(LOC_CMD_REGISTER, sp);
    add_number(offset);
    add_command(LOC_CMD_SUB);
}

// A class not listed makes the whole sequence fail: such an argument never gets a register, and
// the stack pass then refuses it.
bool is_supported(int type_class) {
    switch (type_class) {
    case TYPE_CLASS_CARDINAL:
    case TYPE_CLASS_INTEGER:
    case TYPE_CLASS_POINTER:
    case TYPE_CLASS_ARRAY:
    case TYPE_CLASS_ENUMERATION:
        return true;
    default:
        return false;
    }
}

// Works for any unit but 0: round_up(5, 8) is 12 / 8 * 8 = 8, and 0 and 8 stay as they are. A v
// close to the 64-bit limit would wrap.
uint64_t round_up(uint64_t v, uint64_t unit) {
    return (v + unit - 1) / unit * unit;
}

bool hooks_complete() {
    return hooks.get_symbol_class != nullptr && hooks.get_symbol_type != nullptr &&
           hooks.get_symbol_base_type != nullptr && hooks.get_symbol_children != nullptr &&
           hooks.get_symbol_size != nullptr && hooks.get_symbol_type_class != nullptr;
}

// One record per actual argument. The formal size decides how much stack it takes; placed means a
// register already carries it, so both stack passes skip it.
struct ArgInfo {
    int formal_class;
    int actual_class;
    uint64_t formal_size;
    bool placed;
};

} // namespace

// NULL removes every hook. Otherwise only the non-NULL members are taken over, so hooks can be
// installed over several calls.
void call_sequence_set_symbol_hooks(const CallSequenceSymbolHooks *h) {
    if (h == nullptr) {
        hooks = CallSequenceSymbolHooks{};
        return;
    }
    if (h->get_symbol_class != nullptr)
        hooks.get_symbol_class = h->get_symbol_class;
    if (h->get_symbol_type != nullptr)
        hooks.get_symbol_type = h->get_symbol_type;
    if (h->get_symbol_base_type != nullptr)
        hooks.get_symbol_base_type = h->get_symbol_base_type;
    if (h->get_symbol_children != nullptr)
        hooks.get_symbol_children = h->get_symbol_children;
    if (h->get_symbol_size != nullptr)
        hooks.get_symbol_size = h->get_symbol_size;
    if (h->get_symbol_type_class != nullptr)
        hooks.get_symbol_type_class = h->get_symbol_type_class;
}

// Adds commands in the order they must run: register arguments, stack arguments, return address,
// new stack pointer, call point, result. Returns 0, or -1 on failure; cmds and cmds_cnt are set
// only on success, though the stack fields may have been written before a failure.
int get_function_call_location_expression(FunctionCallInfo *info) {
    // Starts a new array, since the previous one was handed out through an earlier info->cmds and
    // must not be written again.
    trace_cmds = nullptr;
    trace_cmds_cnt = 0;
    trace_cmds_max = 0;
    if (!hooks_complete())
        return no_hook();

    Symbol *func_type = nullptr;
    int sym_class = 0;
    if (hooks.get_symbol_class(info->func, &sym_class) < 0)
        return -1;
    if (sym_class == CALLSEQ_SYM_CLASS_FUNCTION) {
        if (hooks.get_symbol_type(info->func, &func_type) < 0)
            return -1;
    } else if (sym_class == CALLSEQ_SYM_CLASS_TYPE) {
        func_type = info->func;
    } else {
        return fail("Invalid function symbol");
    }

    Symbol **params = nullptr;
    int params_cnt = 0;
    Symbol *res_type = nullptr;
    uint64_t res_size = 0;
    int res_class = 0;
    // The order matters: res_type has to be filled in before its size and class are asked for.
    if (hooks.get_symbol_children(func_type, &params, &params_cnt) < 0 ||
        hooks.get_symbol_base_type(func_type, &res_type) < 0 ||
        hooks.get_symbol_size(res_type, &res_size) < 0 ||
        hooks.get_symbol_type_class(res_type, &res_class) < 0)
        return -1;

    const RegisterNumbering *num = &info->numbering;
    const uint64_t word = num->elf64 ? 8 : 4;
    // The extra element keeps the size above zero when there are no arguments.
    ArgInfo *args = static_cast<ArgInfo *>(tmp_alloc_zero(sizeof(ArgInfo) * (info->args_cnt + 1)));
    for (unsigned i = 0; i < info->args_cnt; i++) {
        ArgInfo *a = args + i;
        // Defaults for an argument beyond the declared parameters, as in a variadic call: an
        // integer of one word.
        a->formal_class = TYPE_CLASS_INTEGER;
        a->actual_class = TYPE_CLASS_INTEGER;
        a->formal_size = word;
        if (info->args != nullptr && info->args[i] != nullptr &&
            hooks.get_symbol_type_class(info->args[i], &a->actual_class) < 0)
            return -1;
        if (params_cnt > 0 && i < static_cast<unsigned>(params_cnt)) {
            if (hooks.get_symbol_type_class(params[i], &a->formal_class) < 0 ||
                hooks.get_symbol_size(params[i], &a->formal_size) < 0)
                return -1;
        }
    }

    // GNU/Linux objects (ELFOSABI_GNU, 3: glibc and everything using its IFUNC or unique
    // symbols) follow the same calling convention as plain System V ones (0).
    if (num->os_abi != ELF_OS_ABI_SYSV && num->os_abi != ELF_OS_ABI_GNU)
        return fail("Unsupported ABI code");
    // The register numbers below are DWARF ones, whatever numbering the caller's record uses: the
    // stack pointer is 4 on x86 and 7 on x86-64, and the return value register is 0 on both.
    RegisterNumbering dwarf_num = *num;
    dwarf_num.id_type = REGNUM_DWARF;
    RegisterDefinition *sp = nullptr;
    if (num->machine == ELF_MACHINE_386)
        sp = get_reg_by_id(info->ctx, 4, &dwarf_num);
    else if (num->machine == ELF_MACHINE_X86_64)
        sp = get_reg_by_id(info->ctx, 7, &dwarf_num);
    if (sp == nullptr)
        return fail("Don't know stack pointer register");
    RegisterDefinition *pc = get_PC_definition(info->ctx);
    if (pc == nullptr)
        return fail("Don't know instruction pointer register");
    RegisterDefinition *ret = get_reg_by_id(info->ctx, 0, &dwarf_num);
    if (ret == nullptr)
        return fail("Don't know function return value register");

    info->stack_pointer = sp;
    if (num->machine == ELF_MACHINE_386) {
        info->stack_alignment = 8;
    } else {
        info->stack_alignment = 16;
        // The System V x86-64 ABI lets a function keep data in the 128 bytes below its stack
        // pointer. The offsets computed here do not include them.
        info->red_zone_size = 128;
        unsigned n = 0;
        // i counts arguments and n registers used. Of seven integer arguments the first six take
        // the registers and the seventh is left for the stack.
        for (unsigned i = 0; i < info->args_cnt && n < REG_ARG_CNT; i++) {
            ArgInfo *a = args + i;
            if (!is_supported(a->formal_class) || !is_supported(a->actual_class))
                continue;
            RegisterDefinition *reg = get_reg_by_id(info->ctx, reg_arg_ids[n++], &dwarf_num);
            if (reg == nullptr)
                return -1;
            add_argument(i + 2);
            add_register(LOC_CMD_WRITE_REGISTER, reg);
            a->placed = true;
        }
    }

    // The stack arguments: their area first, so that it can be padded above the last argument
    // to a multiple of the stack alignment, which keeps the callee's stack aligned.
    uint64_t area = 0;
    // Must visit the arguments in the same order and round in the same way as the writing loop
    // below, or the padding will not fit.
    for (unsigned i = info->args_cnt; i-- > 0;) {
        const ArgInfo *a = args + i;
        if (a->placed)
            continue;
        if (!is_supported(a->formal_class) || !is_supported(a->actual_class))
            return fail("Unsupported argument type");
        // Formal sizes come from debug information: a size no argument can have is refused
        // rather than wrapped round.
        if (a->formal_size > 8)
            return fail("Unsupported argument type");
        area = round_up(area + a->formal_size, word);
    }
    // Three 8-byte stack arguments on x86-64 give area 24 and padding 8; they land at sp-16, sp-24
    // and sp-32, the return address at sp-40.
    uint64_t offset = round_up(area, static_cast<uint64_t>(info->stack_alignment)) - area;
    // Last argument first, so that the first one gets the lowest address, next to the return
    // address.
    for (unsigned i = info->args_cnt; i-- > 0;) {
        const ArgInfo *a = args + i;
        if (a->placed)
            continue;
        offset = round_up(offset + a->formal_size, word);
        add_below_sp(sp, offset);
        add_argument(i + 2);
        add_write_memory(a->formal_size, num->big_endian);
    }

    // The agent's PC row is 64 bits wide; a 32-bit callee pops a 4-byte return address, with
    // its first argument right above it.
    const uint64_t ra_size = num->machine == ELF_MACHINE_386 ? 4 : pc->size;
    const uint64_t total = offset + ra_size;
    add_below_sp(sp, total);
    add_register(LOC_CMD_REGISTER, pc);
    add_write_memory(ra_size, num->big_endian);
    // The stack pointer is lowered only now, because every address above is counted from its old
    // value.
    add_below_sp(sp, total);
    add_register(LOC_CMD_WRITE_REGISTER, sp);
    add_command(LOC_CMD_CALL_POINT);

    // A result of size 0 adds no command. Otherwise the register is read after the call point,
    // when it holds the result.
    if (res_size != 0) {
        if (!is_supported(res_class))
            return fail("Unsupported return type");
        add_register(LOC_CMD_REGISTER, ret);
    }

    RegisterDefinition *defs = get_reg_definitions(info->ctx);
    unsigned cnt = 0;
    // The table ends at a row without a name. This test must match the one in the filling loop,
    // since cnt sizes the array.
    for (RegisterDefinition *r = defs; r != nullptr && r->name != nullptr; r++) {
        if (r->dwarf_id >= 0 && r->size != 0)
            cnt++;
    }
    // An array of row pointers, not of rows.
    info->saveregs = static_cast<RegisterDefinition **>(tmp_alloc_zero(
        sizeof(RegisterDefinition *) * (cnt + 1))); // NOLINT(bugprone-sizeof-expression)
    info->saveregs_cnt = 0;
    for (RegisterDefinition *r = defs; r != nullptr && r->name != nullptr; r++) {
        if (r->dwarf_id >= 0 && r->size != 0)
            info->saveregs[info->saveregs_cnt++] = r;
    }
    info->cmds = trace_cmds;
    info->cmds_cnt = trace_cmds_cnt;
    return 0;
}
