// Symbol queries of the ELF/DWARF reader over arbitrary DWARF sections, the way the Symbols
// service and the evaluator ask them: every object of the cache made a symbol and asked its
// class, names, types (base, index, container), sizes, bounds, children, flags, properties,
// location information, frame, ID (and the ID read back), an array built on it; its name searched
// globally, in scope and from its address, with every further match walked.
//
// Input: records of debug sections as in dwarf_fuzz (elf_input.h: dwarf_input_elf). The file is
// mapped into a fake process through a client memory-map region, so that the searches find it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/context.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "fuzz/elf_input.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/dwarf/dwarf_expr_transform.h"
#include "services/elf/elf.h"
#include "services/elf/elf_map.h"
#include "services/symbols/symbols_elf.h"
#include "services/symbols/symbols_elf_addr.h"
#include "services/symbols/symbols_elf_names.h"
#include "services/symbols/symbols_mux.h"

namespace {

using fuzz_input::dwarf_input_elf;
using fuzz_input::elf_input_close;
using fuzz_input::elf_input_open;
using fuzz_input::elf_input_path;
using fuzz_input::trapped;

// Bounds the work per input: objects asked about, matches walked per search.
constexpr unsigned kMaxObjects = 2000;
constexpr unsigned kMaxMatches = 64;

MemoryMap client_map;

int fake_source(DebugContext *, MemoryMap **client, MemoryMap **system) {
    *client = &client_map;
    *system = nullptr;
    return 0;
}

// The input file as the one region of the process, with the base address the symbol tests use.
void map_input() {
    context_clear_memory_map(&client_map); // keeps the array of regions for the next input
    if (client_map.region_max == 0) {
        client_map.regions = static_cast<MemoryRegion *>(loc_alloc_zero(sizeof(MemoryRegion)));
        client_map.region_max = 1;
    }
    client_map.region_cnt = 1;
    MemoryRegion *r = client_map.regions;
    memset(r, 0, sizeof *r);
    r->file_name = loc_strdup(elf_input_path());
    auto *a = static_cast<MemoryRegionAttribute *>(loc_alloc_zero(sizeof(MemoryRegionAttribute)));
    a->name = loc_strdup("BaseAddress");
    a->value = loc_strdup("4194304");
    r->attrs = a;
}

void stop_loop(void *) {
    cancel_event_loop();
}

// The symbols live in temporary memory, collected by an event the first allocation posted: run
// the queue up to an event posted after it.
void collect_temporary_memory() {
    post_event(stop_loop, nullptr);
    run_event_loop();
}

void walk_matches(Symbol *s, int rc) {
    for (unsigned n = 0; rc == 0 && n < kMaxMatches; n++)
        rc = elf_reader_symbol_reader.find_next_symbol(&s);
}

// Every per-symbol query; errors are answers. Each result symbol is asked a little in turn.
void ask(DebugContext *ctx, Symbol *sym, int depth) {
    const SymbolReader &r = elf_reader_symbol_reader;
    int sym_class = 0, type_class = 0, frame = 0, count = 0;
    uint64_t size = 0, length = 0;
    int64_t lower = 0;
    uint32_t flags = 0;
    char *name = nullptr;
    Symbol *type = nullptr, *base = nullptr, *index = nullptr, *container = nullptr;
    Symbol **children = nullptr;
    DebugContext *owner = nullptr;
    SymbolProperties props;
    r.get_symbol_class(sym, &sym_class);
    r.get_symbol_type_class(sym, &type_class);
    r.get_symbol_name(sym, &name);
    r.get_symbol_size(sym, &size);
    r.get_symbol_length(sym, &length);
    r.get_symbol_lower_bound(sym, &lower);
    r.get_symbol_flags(sym, &flags);
    r.get_symbol_props(sym, &props);
    r.get_symbol_frame(sym, &owner, &frame);
    r.get_symbol_update_policy(sym, &owner, &frame);
    // A location record is handed out whether or not the location could be worked out.
    LocationInfo *info = nullptr;
    r.get_location_info(sym, &info);
    if (info == nullptr || info->value_cmds_cnt > info->value_cmds_max)
        abort();
    if (const char *id = r.symbol2id(sym)) {
        Symbol *back = nullptr;
        r.id2symbol(id, &back);
    }
    if (depth > 0)
        return;
    if (r.get_symbol_type(sym, &type) == 0 && type != nullptr) {
        ask(ctx, type, depth + 1);
        Symbol *array = nullptr;
        if (r.get_array_symbol(type, 3, &array) == 0 && array != nullptr)
            ask(ctx, array, depth + 1);
    }
    if (r.get_symbol_base_type(sym, &base) == 0 && base != nullptr)
        ask(ctx, base, depth + 1);
    if (r.get_symbol_index_type(sym, &index) == 0 && index != nullptr)
        ask(ctx, index, depth + 1);
    if (r.get_symbol_container(sym, &container) == 0 && container != nullptr)
        ask(ctx, container, depth + 1);
    if (r.get_symbol_children(sym, &children, &count) == 0) {
        for (int i = 0; i < count && i < 16; i++)
            ask(ctx, children[i], depth + 1);
    }
    if (name != nullptr) {
        Symbol *found = nullptr;
        walk_matches(found, r.find_symbol_by_name(ctx, STACK_NO_FRAME, 0, name, &found));
        if (container != nullptr)
            walk_matches(found,
                         r.find_symbol_in_scope(ctx, STACK_NO_FRAME, 0, container, name, &found));
    }
}

void walk(DebugContext *ctx, ObjectInfo *obj, unsigned *budget) {
    for (; obj != nullptr && *budget > 0; obj = obj->sibling) {
        (*budget)--;
        ElfReaderSymbol *s = nullptr;
        trapped([&] { elf_object2symbol(nullptr, obj, &s); });
        if (s != nullptr)
            ask(ctx, symbol_of(s), 0);
        if (obj->flags & DOIF_low_pc) {
            Symbol *at = nullptr;
            elf_reader_find_symbol_by_addr(ctx, STACK_NO_FRAME, 0x400000 + obj->low_pc, &at);
            elf_reader_is_plt_section(ctx, 0x400000 + obj->low_pc);
        }
        ObjectInfo *children = nullptr;
        trapped([&] { children = get_dwarf_children(obj); });
        if (children != nullptr)
            walk(ctx, children, budget);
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
        elf_set_memory_map_source(fake_source);
        map_input();
        DebugContext ctx;
        memset(&ctx, 0, sizeof ctx);
        ctx.process = &ctx;
        elf_reader_reset_state();
        DwarfCache *cache = nullptr;
        trapped([&] { cache = get_dwarf_cache(file); });
        unsigned budget = kMaxObjects;
        if (cache != nullptr) {
            for (CompUnit *u = cache->units; u != nullptr && budget > 0; u = u->next_in_cache) {
                if (u->unit_object != nullptr) {
                    trapped([&] { elf_bind_search_state(&ctx, STACK_NO_FRAME, 0); });
                    walk(&ctx, u->unit_object, &budget);
                }
            }
        }
        // Names no input defines: the pseudo types, the constants, "$relocate:" forms.
        for (const char *name : {"int", "char", "true", "$relocate:input:.text:10", "main"}) {
            Symbol *s = nullptr;
            walk_matches(s, elf_reader_find_symbol_by_name(&ctx, STACK_NO_FRAME, 0, name, &s));
        }
        elf_reader_reset_state();
        context_clear_memory_map(&client_map);
        elf_set_memory_map_source(nullptr);
    }
    elf_input_close();
    collect_temporary_memory();
    return 0;
}
