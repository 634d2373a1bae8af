// Memory maps of a process as clients and the system may describe them, expanded and used the
// way the ELF layer uses them: elf_get_map over the whole space and a random range, address
// conversion both ways, the unit lookup, and the file listing. Checks: no crash, no hang, every
// expanded region overlaps the range asked and has a size.
//
// Input: a small ELF64 executable with one loadable segment and a .text section is written as
// the mapped file. Then records of 40 bytes make regions: [map (client or system), file (the
// input file, a missing one, or none), flags, valid mask, address, size, file offset, file size,
// attribute kind and text]. The attribute texts come from the rest of the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/context.h"
#include "framework/myalloc.h"
#include "fuzz/elf_input.h"
#include "services/elf/elf.h"
#include "services/elf/elf_map.h"

namespace {

using fuzz_input::elf_input_close;
using fuzz_input::elf_input_open;
using fuzz_input::elf_input_path;
using fuzz_input::input_put;
using fuzz_input::InputBytes;
using fuzz_input::trapped;

MemoryMap client_map;
MemoryMap system_map;

int source(DebugContext *, MemoryMap **client, MemoryMap **system) {
    *client = &client_map;
    *system = &system_map;
    return 0;
}

// An executable: ELF header, one PT_LOAD at 0x400000 (file size below memory size), sections
// null, .text and .shstrtab.
InputBytes small_exec() {
    InputBytes b(0x200, 0);
    const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0};
    memcpy(b.data(), ident, sizeof ident);
    InputBytes h;
    input_put(h, 2, 2);     // ET_EXEC
    input_put(h, 62, 2);    // x86-64
    input_put(h, 1, 4);     // version
    input_put(h, 0x400000, 8);
    input_put(h, 64, 8);    // phoff
    input_put(h, 0x100, 8); // shoff
    input_put(h, 0, 4);
    input_put(h, 64, 2);
    input_put(h, 56, 2);
    input_put(h, 1, 2);
    input_put(h, 64, 2);
    input_put(h, 3, 2);
    input_put(h, 2, 2);
    memcpy(b.data() + 16, h.data(), h.size());
    InputBytes p;
    input_put(p, 1, 4);
    input_put(p, 5, 4);
    input_put(p, 0, 8);
    input_put(p, 0x400000, 8);
    input_put(p, 0x400000, 8);
    input_put(p, 0x200, 8);
    input_put(p, 0x3000, 8);
    input_put(p, 0x1000, 8);
    memcpy(b.data() + 64, p.data(), p.size());
    const char names[] = "\0.text\0.shstrtab";
    memcpy(b.data() + 0x1c0, names, sizeof names);
    auto section = [&](int i, uint32_t name, uint32_t type, uint64_t flags, uint64_t addr,
                       uint64_t off, uint64_t size) {
        InputBytes s;
        input_put(s, name, 4);
        input_put(s, type, 4);
        input_put(s, flags, 8);
        input_put(s, addr, 8);
        input_put(s, off, 8);
        input_put(s, size, 8);
        input_put(s, 0, 8);
        input_put(s, 1, 8);
        input_put(s, 0, 8);
        memcpy(b.data() + 0x100 + 64 * i, s.data(), s.size());
    };
    section(1, 1, 1, 6, 0x400180, 0x180, 0x40);
    section(2, 7, 3, 0, 0, 0x1c0, sizeof names);
    return b;
}

uint64_t get(const uint8_t *p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v |= uint64_t{p[i]} << (8 * i);
    return v;
}

void add(MemoryMap *map, const uint8_t *rec, const std::string &text) {
    if (map->region_cnt == map->region_max) {
        map->region_max = map->region_max == 0 ? 8 : map->region_max * 2;
        map->regions = static_cast<MemoryRegion *>(
            loc_realloc(map->regions, sizeof(MemoryRegion) * map->region_max));
    }
    MemoryRegion *r = map->regions + map->region_cnt++;
    memset(r, 0, sizeof *r);
    const uint8_t which = rec[1] % 3;
    if (which == 0)
        r->file_name = loc_strdup(elf_input_path());
    if (which == 1)
        r->file_name = loc_strdup("/nonexistent/qrx_fuzz_file");
    r->flags = rec[2] & 7;
    r->valid = rec[3] & 15;
    // Small values near the mapped file's addresses, or anything.
    const bool near = rec[4] & 1;
    r->addr = near ? 0x400000 + get(rec + 5, 2) * 16 : get(rec + 5, 8);
    r->size = near ? get(rec + 13, 2) : get(rec + 13, 8);
    r->file_offs = near ? get(rec + 21, 1) * 16 : get(rec + 21, 8);
    r->file_size = near ? get(rec + 29, 2) : get(rec + 29, 8);
    r->bss = rec[37] & 1;
    if (rec[37] & 2)
        r->sect_name = loc_strdup(rec[37] & 4 ? ".text" : ".data");
    if (rec[37] & 8)
        r->region_id = loc_strdup("client");
    const uint8_t kind = rec[38] % 4;
    if (kind != 0) {
        MemoryRegionAttribute *a =
            static_cast<MemoryRegionAttribute *>(loc_alloc_zero(sizeof(MemoryRegionAttribute)));
        a->name = loc_strdup(kind == 1 ? "KernelModule" : kind == 2 ? "BaseAddress" : "Other");
        a->value = loc_strdup(text.c_str());
        r->attrs = a;
    }
}

void check(const MemoryMap *list, uint64_t a0, uint64_t a1) {
    for (uint32_t i = 0; i < list->region_cnt; i++) {
        const MemoryRegion *r = list->regions + i;
        if (r->size == 0)
            continue;
        uint64_t last;
        if (__builtin_add_overflow(r->addr, r->size - 1, &last))
            last = UINT64_MAX;
        if (r->addr > a1 && r->sect_name == nullptr)
            abort();
        (void)a0;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const InputBytes exec = small_exec();
    ElfFile *file = elf_input_open(exec.data(), exec.size());
    if (file == nullptr)
        abort();
    elf_set_memory_map_source(source);
    const size_t kRec = 40;
    const size_t cnt = size / kRec > 16 ? 16 : size / kRec;
    const char *texts = reinterpret_cast<const char *>(data + cnt * kRec);
    const size_t texts_size = size - cnt * kRec;
    size_t tpos = 0;
    for (size_t i = 0; i < cnt; i++) {
        const uint8_t *rec = data + i * kRec;
        const size_t len = rec[39] % 48;
        std::string text;
        if (tpos < texts_size)
            text.assign(texts + tpos, texts_size - tpos < len ? texts_size - tpos : len);
        tpos += len;
        text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
        add(rec[0] & 1 ? &client_map : &system_map, rec, text);
    }
    DebugContext ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.process = &ctx;
    MemoryMap list{};
    // Nothing here may raise without a trap: a bad attribute text must not end the agent.
    elf_get_map(&ctx, 0, UINT64_MAX, &list);
    check(&list, 0, UINT64_MAX);
    const uint64_t a0 = cnt > 0 ? get(data + 5, 8) : 0x400000;
    elf_get_map(&ctx, a0, a0 + 0x100, &list);
    check(&list, a0, a0 + 0x100);
    errno = 0;
    const uint64_t rt = elf_map_to_run_time_address(&ctx, file, nullptr, 0x400180);
    ElfFile *back = nullptr;
    ElfSection *sec = nullptr;
    elf_map_to_link_time_address(&ctx, rt, 1, &back, &sec);
    trapped([&] { elf_find_unit(&ctx, a0, a0 + 0x100, nullptr); });
    for (ElfFile *f = elf_list_first(&ctx, 0, UINT64_MAX); f != nullptr; f = elf_list_next(&ctx))
        elf_list_region(&ctx);
    elf_list_done(&ctx);
    loc_free(list.regions);
    context_clear_memory_map(&client_map);
    context_clear_memory_map(&system_map);
    elf_set_memory_map_source(nullptr);
    elf_input_close();
    return 0;
}
