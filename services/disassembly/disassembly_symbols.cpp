/*
 * Adapts the symbol and line-number functions to the slots that the Disassembly service and the
 * x86 decoder call. ini_disassembly_symbols hands one record to each of them, and the two records
 * share the wrappers for finding a symbol and its address. Every wrapper passes its result through
 * miss_raises, which turns a cache miss into an exception and leaves other failures as a return
 * code with errno.
 */
#include "services/disassembly/disassembly_symbols.h"

#include <cerrno>

#include "framework/errors.h"
#include "framework/trap.h"
#include "machine/x86_64/x86_disasm.h"
#include "services/disassembly/disassembly_service.h"
#include "services/symbols/line_numbers_service.h"
#include "services/symbols/symbols_lib.h"
#include "services/symbols/symbols_mux.h"

namespace {

// A data-cache miss is raised, so that the request runs again when the data has come; other
// failures are returned.
int miss_raises(int rc) {
    // errno is looked at only after a failure, because a successful call may leave an older value
    // in it.
    if (rc < 0 && get_error_code(errno) == ERR_CACHE_MISS)
        exception(errno);
    return rc;
}

int symbol_at(DebugContext *ctx, int frame, uint64_t addr, Symbol **sym) {
    return miss_raises(find_symbol_by_addr(ctx, frame, addr, sym));
}

int symbol_address(Symbol *sym, uint64_t *address) {
    return miss_raises(get_symbol_address(sym, address));
}

int symbol_size(Symbol *sym, uint64_t *size) {
    return miss_raises(get_symbol_size(sym, size));
}

int symbol_name(Symbol *sym, char **name) {
    return miss_raises(get_symbol_name(sym, name));
}

struct LineAreas {
    DisassemblyLineCallBack callback;
    void *arg;
};

void line_area(CodeArea *area, void *arg) {
    const LineAreas *a = static_cast<const LineAreas *>(arg);
    a->callback(area->start_address, area->end_address, a->arg);
}

int lines_at(DebugContext *ctx, uint64_t addr0, uint64_t addr1, DisassemblyLineCallBack callback,
             void *arg) {
    // The record lives in this stack frame, so line_area may run only while address_to_line has
    // not returned.
    LineAreas areas = {callback, arg};
    return miss_raises(address_to_line(ctx, addr0, addr1, line_area, &areas));
}

} // namespace

void ini_disassembly_symbols() {
    static const DisassemblyHooks hooks = {
        .find_symbol_by_addr = symbol_at,
        .get_symbol_address = symbol_address,
        .get_symbol_size = symbol_size,
        .address_to_line = lines_at,
    };
    disassembly_set_hooks(&hooks);
    // Static storage keeps the record valid after this function returns.
    static const DisasmSymbolLookup lookup = {
        .find_symbol_by_addr = symbol_at,
        .get_symbol_name = symbol_name,
        .get_symbol_address = symbol_address,
    };
    disasm_x86_set_symbol_lookup(&lookup);
}
