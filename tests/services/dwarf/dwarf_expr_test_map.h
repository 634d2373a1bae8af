// Settings the transformer tests share: the PC register with and without a DWARF number (which
// decides whether lists may be packed), the frame the transformer's hooks describe, and a process
// memory map holding one file at a base address, the way a loaded position-independent file is
// seen.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/dwarf/dwarf_expr_machine.h"
#include "services/elf/elf.h"
#include "services/elf/elf_map.h"

namespace expr_test {

inline RegisterDefinition pc_register(const char *name, int dwarf_id) {
    RegisterDefinition d = {};
    d.name = name;
    d.size = 8;
    d.dwarf_id = dwarf_id;
    return d;
}

// The frame that frame_hooks() answers for: its PC register (NULL: the target names none) and
// its PC.
struct Frame {
    RegisterDefinition *pc;
    uint64_t pc_value;
};

inline Frame &frame() {
    static Frame f = {};
    return f;
}

// Hooks that give the transformer frame()'s PC register and PC; a test may add others.
inline DwarfExprHooks frame_hooks() {
    DwarfExprHooks h = {};
    h.pc_definition = [](DebugContext *) { return frame().pc; };
    h.frame_pc = [](DebugContext *, int, uint64_t *pc) {
        *pc = frame().pc_value;
        return 0;
    };
    return h;
}

// Resets the transformer's hooks to frame_hooks() alone, the frame at PC 0 with pc as its PC
// register.
inline void set_frame_hooks(RegisterDefinition *pc) {
    dwarf_expr_reset_hooks();
    frame() = {pc, 0};
    DwarfExprHooks h = frame_hooks();
    dwarf_expr_set_hooks(&h);
}

// The map holds one region: the file at path, its BaseAddress base. The region array is kept.
inline void map_file_at(MemoryMap *map, const std::string &path, uint64_t base) {
    context_clear_memory_map(map);
    if (map->regions == nullptr) {
        map->region_max = 1;
        map->regions = static_cast<MemoryRegion *>(loc_alloc_zero(sizeof(MemoryRegion)));
    }
    map->region_cnt = 1;
    MemoryRegion *r = map->regions;
    r->file_name = loc_strdup(path.c_str());
    auto *a = static_cast<MemoryRegionAttribute *>(loc_alloc_zero(sizeof(MemoryRegionAttribute)));
    a->name = loc_strdup("BaseAddress");
    a->value = loc_strdup(std::to_string(base).c_str());
    r->attrs = a;
}

// The client map of a fake process, which client_map_source gives the ELF layer.
inline MemoryMap &client_map() {
    static MemoryMap map;
    return map;
}

inline int client_map_source(DebugContext *, MemoryMap **client, MemoryMap **system) {
    *client = &client_map();
    *system = nullptr;
    return 0;
}

inline void free_map(MemoryMap *map) {
    context_clear_memory_map(map);
    loc_free(map->regions);
    *map = {};
}

// A fake process ctx whose memory map is client_map() (map_at puts one file in it), set up and
// dropped around each test. The transformer's hooks are the test's to set.
class MappedFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ini_events_queue();
        elf_set_memory_map_source(client_map_source);
        memset(&ctx, 0, sizeof ctx);
        ctx.process = &ctx;
    }
    void TearDown() override {
        free_map(&client_map());
        elf_set_memory_map_source(nullptr);
        elf_invalidate();
    }
    void map_at(const std::string &path, uint64_t base) { map_file_at(&client_map(), path, base); }
    DebugContext ctx;
};

// The variables of a tree that have a location, with parameters its formal parameters too (and
// then nameless ones as well).
inline void collect_located(ObjectInfo *obj, std::vector<ObjectInfo *> *out, bool parameters,
                            int depth = 0) {
    if (depth > 64)
        return;
    for (ObjectInfo *c = get_dwarf_children(obj); c != nullptr; c = c->sibling) {
        if ((c->tag == DW_TAG_variable || (parameters && c->tag == DW_TAG_formal_parameter)) &&
            (c->flags & DOIF_location) && (parameters || c->name != nullptr)) {
            out->push_back(c);
        }
        collect_located(c, out, parameters, depth + 1);
    }
}

} // namespace expr_test
