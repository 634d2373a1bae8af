/*
 * Turns the location commands that a reader gives for a symbol into an address, a member offset, a
 * register or value bytes, and starts the readers. The address, register and value paths share
 * evaluate_symbol_location: it collects context, frame and commands, runs them, and leaves a state
 * holding either pieces or a value stack, which each caller judges by its own rules. The offset
 * path matches the shape of the commands and runs nothing. Errors raised during evaluation or
 * reading end in a Trap and come back as -1. The proxy hook has to be set before ini_symbols_lib,
 * which calls it once.
 */
#include "services/symbols/symbols_lib.h"

#include <cerrno>
#include <cstring>

#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/loc_expr.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/symbols/symbols_elf.h"
#include "services/symbols/symbols_mux.h"
#include "system/linux/linux_memory.h"

namespace {

bool initialized;
SymbolsLibHooks hooks;

// One evaluation keeps its own location record: reading a location may run these helpers again
// (the loader's TLS lookup reads member offsets, a symbol-value operation reads another value).
struct Evaluation {
    DebugContext *ctx;
    int frame;
    StackFrame *frame_info;
    // With piece_count above 0 the pieces are the result; otherwise it is what remains on
    // value_stack.
    LocationExpressionState *state;
    LocationInfo *info;
};

int fail_with(const char *text) {
    set_errno(ERR_OTHER, text);
    return -1;
}

// Runs the symbol's value commands in its context and frame with no arguments.
int evaluate_symbol_location(const Symbol *sym, Evaluation *e) {
    *e = Evaluation{};
    if (get_symbol_frame(sym, &e->ctx, &e->frame) < 0)
        return -1;
    if (get_location_info(sym, &e->info) < 0)
        return -1;
    // The commands below run with no arguments, so a location that expects its owner's address is
    // refused before it can work on a missing value.
    if (e->info->args_cnt != 0)
        return fail_with("Object location is relative to owner address");
    // STACK_NO_FRAME names no frame to look up; frame_info then stays NULL from the reset above.
    if (e->frame != STACK_NO_FRAME && symbols_get_frame_info(e->ctx, e->frame, &e->frame_info) < 0)
        return -1;
    Trap trap;
    if (!trap_run(&trap, [&] {
            e->state = evaluate_location_expression(e->ctx, e->frame_info, e->info->value_cmds,
                                                    e->info->value_cmds_cnt, nullptr, 0);
        }))
        return -1;
    return 0;
}

// Why a piece has no plain memory address.
const char *piece_kind(const LocationPiece *p) {
    // The first test that holds names the piece, so an optimized-away piece is reported as such
    // whatever else is set in it.
    if (p->optimized_away)
        return "is optimized away";
    if (p->reg != nullptr)
        return "is located in a register";
    if (p->value_bytes != nullptr)
        return "is a constant value";
    return "is a bit field";
}

int no_address(const LocationPiece *p) {
    set_fmt_errno(ERR_OTHER, "Cannot get object address: the object %s", piece_kind(p));
    return -1;
}

} // namespace

void symbols_lib_set_hooks(const SymbolsLibHooks *h) {
    if (h->ini_proxy_symbols_lib != nullptr)
        hooks.ini_proxy_symbols_lib = h->ini_proxy_symbols_lib;
}

void ini_symbols_lib() {
    if (initialized)
        return;
    // Set before the readers register, so a nested call returns at once instead of registering
    // them twice.
    initialized = true;
    // Registration order becomes the reader index, which SymbolIDs carry as a digit, so swapping
    // these two steps would change the IDs.
    elf_reader_ini_symbols_lib();
    if (hooks.ini_proxy_symbols_lib != nullptr)
        hooks.ini_proxy_symbols_lib();
}

void symbols_lib_reset() {
    initialized = false;
    hooks = SymbolsLibHooks{};
}

int get_symbol_address(const Symbol *sym, uint64_t *address) {
    Evaluation e;
    if (evaluate_symbol_location(sym, &e) < 0)
        return -1;
    const LocationExpressionState *s = e.state;
    if (s->piece_count == 1) {
        const LocationPiece *p = s->piece_list;
        if (p->optimized_away || p->implicit_pointer_level > 0 || p->reg != nullptr ||
            p->value_bytes != nullptr || p->bit_offset != 0)
            return no_address(p);
        *address = p->address;
        return 0;
    }
    if (s->piece_count > 1)
        return no_address(s->piece_list);
    // Without pieces, the commands must leave exactly one value, and that value is the address.
    if (s->stack_depth != 1)
        return fail_with("Object does not have memory address");
    *address = s->value_stack[0];
    return 0;
}

int get_symbol_offset(const Symbol *sym, uint64_t *offset) {
    LocationInfo *info = nullptr;
    if (get_location_info(sym, &info) < 0)
        return -1;
    // A member at offset 16 arrives as ARGUMENT, NUMBER 16, ADD, which yields 16 without running
    // anything. The count is tested before c[0] to c[2] are read.
    const LocationExpressionCommand *c = info->value_cmds;
    if (info->args_cnt == 1 && info->code_size == 0 && info->value_cmds_cnt == 3 &&
        c[0].cmd == LOC_CMD_ARGUMENT && c[1].cmd == LOC_CMD_NUMBER && c[2].cmd == LOC_CMD_ADD) {
        *offset = c[1].args.num;
        return 0;
    }
    return fail_with("Object does not have member offset");
}

int get_symbol_register(const Symbol *sym, DebugContext **ctx, int *frame,
                        RegisterDefinition **reg) {
    Evaluation e;
    if (evaluate_symbol_location(sym, &e) < 0)
        return -1;
    const LocationExpressionState *s = e.state;
    // A 4-byte piece in an 8-byte register, or a piece with a bit size, does not pass as the whole
    // register.
    if (s->piece_count == 1 && s->piece_list->reg != nullptr &&
        s->piece_list->size == s->piece_list->reg->size && s->piece_list->bit_size == 0) {
        // Asked again for the caller's outputs, which stay untouched when the symbol is not in a
        // register.
        if (get_symbol_frame(sym, ctx, frame) < 0)
            return -1;
        *reg = s->piece_list->reg;
        return 0;
    }
    return fail_with("Symbol is not located in a register");
}

int get_symbol_value(const Symbol *sym, void **value, size_t *size, int *big_endian) {
    Evaluation e;
    if (evaluate_symbol_location(sym, &e) < 0)
        return -1;
    Trap trap;
    if (!trap_run(&trap, [&] {
            const LocationExpressionState *s = e.state;
            if (s->piece_count > 0) {
                read_location_pieces(e.ctx, e.frame_info, s->piece_list, s->piece_count,
                                     e.info->big_endian, value, size);
                return;
            }
            if (s->stack_depth != 1)
                location_expression_error();
            uint64_t sym_size = 0;
            // Inside the trap, failures reported through errno are raised again, so that one exit
            // turns them all into -1.
            if (get_symbol_size(sym, &sym_size) < 0)
                exception(errno);
            // The size comes from debug data: bound it before allocating.
            if (sym_size > LOC_EXPR_MAX_VALUE_SIZE)
                str_exception(ERR_OTHER, "Value is too large");
            // A value of size 0 still gets a one-byte buffer, and the memory read is skipped for
            // it.
            void *buf = tmp_alloc(sym_size == 0 ? 1 : sym_size);
            if (sym_size > 0 && context_read_mem(e.ctx, s->value_stack[0], buf, sym_size) < 0)
                exception(errno);
            *value = buf;
            *size = sym_size;
        }))
        return -1;
    *big_endian = e.info->big_endian;
    return 0;
}

int find_symbol_address(DebugContext *ctx, const char *name, uint64_t *address) {
    auto miss_raises = [] {
        // A miss means that data has not arrived yet, not that this match has no address. Going on
        // to the next match could return the address of a less fitting symbol.
        if (get_error_code(errno) == ERR_CACHE_MISS)
            exception(errno);
    };
    Symbol *sym = nullptr;
    if (find_symbol_by_name(ctx, STACK_NO_FRAME, 0, name, &sym) < 0) {
        miss_raises();
        return -1;
    }
    int first_error = 0;
    do {
        // If the first match sits in a register and the second in memory, the second one's address
        // is returned.
        if (get_symbol_address(sym, address) == 0)
            return 0;
        miss_raises();
        if (first_error == 0)
            first_error = errno;
    } while (find_next_symbol(&sym) == 0);
    miss_raises();
    // Restores the first match's error over the ERR_SYM_NOT_FOUND that ended the loop.
    errno = first_error;
    return -1;
}
