// Every per-symbol query of the ELF/DWARF symbol reader over arbitrary DWARF data: for each entry
// of the cache (up to a budget) its symbol's class, type, type class, name, size, base and index
// types, container, length, lower bound, children, flags, properties and location information.
// Whatever the debug data (loops in type chains or inheritance, huge sizes, bad forms and
// expressions), each query must end with an answer or a clean error, and a location record must
// be handed out either way. No process exists, so nothing reads target memory.
//
// Input: records of debug sections as in dwarf_fuzz (elf_input.h: dwarf_input_elf).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "framework/events.h"
#include "framework/myalloc.h"
#include "fuzz/elf_input.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/dwarf/dwarf_expr_transform.h"
#include "services/elf/elf.h"
#include "services/symbols/symbols_elf.h"
#include "services/symbols/symbols_mux.h"

namespace {

using fuzz_input::dwarf_input_elf;
using fuzz_input::elf_input_close;
using fuzz_input::elf_input_open;
using fuzz_input::trapped;

constexpr unsigned kMaxObjects = 2000;

void stop_loop(void *) {
    cancel_event_loop();
}

void query(ObjectInfo *obj) {
    ElfReaderSymbol *s = nullptr;
    elf_object2symbol(nullptr, obj, &s);
    Symbol *sym = symbol_of(s);
    const SymbolReader &r = elf_reader_symbol_reader;
    int n = 0;
    uint64_t u = 0;
    int64_t i = 0;
    uint32_t flags = 0;
    char *name = nullptr;
    Symbol *other = nullptr;
    Symbol **children = nullptr;
    SymbolProperties props = {};
    r.get_symbol_class(sym, &n);
    r.get_symbol_type(sym, &other);
    r.get_symbol_type_class(sym, &n);
    r.get_symbol_name(sym, &name);
    r.get_symbol_size(sym, &u);
    r.get_symbol_base_type(sym, &other);
    r.get_symbol_index_type(sym, &other);
    r.get_symbol_container(sym, &other);
    r.get_symbol_length(sym, &u);
    r.get_symbol_lower_bound(sym, &i);
    r.get_symbol_children(sym, &children, &n);
    r.get_symbol_flags(sym, &flags);
    r.get_symbol_props(sym, &props);
    LocationInfo *info = nullptr;
    r.get_location_info(sym, &info);
    if (info == nullptr || info->value_cmds_cnt > info->value_cmds_max)
        abort();
}

void walk(ObjectInfo *obj, unsigned *budget) {
    for (; obj != nullptr && *budget > 0; obj = obj->sibling) {
        (*budget)--;
        query(obj);
        ObjectInfo *children = nullptr;
        trapped([&] { children = get_dwarf_children(obj); });
        if (children != nullptr)
            walk(children, budget);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = [] {
        ini_events_queue();
        symbols_mux_reset();
        add_symbols_reader(&elf_reader_symbol_reader);
        ini_dwarf_expressions();
        return true;
    }();
    (void)ready;
    std::vector<uint8_t> elf = dwarf_input_elf(data, size);
    ElfFile *file = elf_input_open(elf.data(), elf.size());
    if (file != nullptr) {
        DwarfCache *cache = nullptr;
        trapped([&] { cache = get_dwarf_cache(file); });
        unsigned budget = kMaxObjects;
        for (CompUnit *u = cache != nullptr ? cache->units : nullptr; u != nullptr;
             u = u->next_in_cache) {
            if (u->unit_object != nullptr)
                walk(u->unit_object, &budget);
        }
    }
    elf_reader_reset_state();
    elf_input_close();
    // Collect the input's temporary memory.
    post_event(stop_loop, nullptr);
    run_event_loop();
    return 0;
}
