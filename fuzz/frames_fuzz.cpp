// Arbitrary DWARF sections under the ELF/DWARF reader's address queries, asked the way the stack
// walker and the disassembler ask them: stack-tracing information (the frame rules, the inlined
// subroutines and the GNU call-site parameters at an address), the ISA and the symbol file, at
// addresses across a ".text" that a fake process maps. Whatever the DWARF, every answer holds the
// address it was asked for, each inlined level covers it, and every call parameter is one
// register with commands.
//
// Input: records of debug sections as in dwarf_fuzz (elf_input.h: dwarf_input_records). The ELF
// file also gets a ".text" of 0x1000 bytes at link-time address 0, mapped at 0x10000, and a
// ".debug_frame" entry covering all of it, so that every query reaches the DWARF walks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/myalloc.h"
#include "fuzz/elf_input.h"
#include "fuzz/thread_input.h"
#include "services/elf/elf_map.h"
#include "services/symbols/symbols_elf.h"
#include "services/symbols/symbols_elf_frames.h"
#include "services/symbols/symbols_mux.h"

namespace {

using fuzz_input::dwarf_input_elf;
using fuzz_input::dwarf_input_records;
using fuzz_input::elf_input_close;
using fuzz_input::elf_input_open;
using fuzz_input::elf_input_path;
using fuzz_input::input_put;
using fuzz_input::InputBytes;
using fuzz_input::InputSection;

constexpr uint64_t kBase = 0x10000;
constexpr uint64_t kTextSize = 0x1000;

MemoryMap map;

int map_source(DebugContext *, MemoryMap **client, MemoryMap **system) {
    *client = &map;
    *system = nullptr;
    return 0;
}

// The thread, with the reader registered and the fake map that puts ".text" at kBase.
DebugContext *thread_context() {
    static DebugContext *thread = nullptr;
    if (thread == nullptr) {
        thread = fuzz_input::fuzz_thread_context();
        add_symbols_reader(&elf_reader_symbol_reader);
        elf_set_memory_map_source(map_source);
        map.regions = static_cast<MemoryRegion *>(loc_alloc_zero(sizeof(MemoryRegion)));
        map.region_max = 1;
        map.region_cnt = 1;
        MemoryRegion *r = map.regions;
        r->addr = kBase;
        r->size = kTextSize;
        r->file_name = loc_strdup(elf_input_path());
        r->sect_name = loc_strdup(".text");
        r->flags = MM_FLAG_READ | MM_FLAG_EXECUTE;
    }
    return thread;
}

// A ".debug_frame" CIE (code alignment 1, data alignment -8, return address column 16, CFA
// rsp + 8, return address at CFA - 8) and one FDE for [0, kTextSize).
InputSection debug_frame() {
    InputBytes b;
    const uint8_t cie[] = {1, 0, 1, 0x78, 16, 0x0c, 7, 8, 0x90, 1, 0, 0};
    input_put(b, 4 + sizeof cie, 4);
    input_put(b, 0xFFFFFFFFu, 4);
    b.insert(b.end(), cie, cie + sizeof cie);
    input_put(b, 4 + 16, 4);
    input_put(b, 0, 4);
    input_put(b, 0, 8);
    input_put(b, kTextSize, 8);
    return InputSection{".debug_frame", b, 0};
}

void check_tracing(DebugContext *ctx, uint64_t addr) {
    StackTracingInfo *info = nullptr;
    if (elf_reader_get_stack_tracing_info(ctx, addr, &info) < 0 || info == nullptr)
        return;
    if (info->size != 0 && (addr < info->addr || addr - info->addr >= info->size))
        abort(); // a range that does not hold the address
    for (int i = 0; i < info->sub_cnt; i++) {
        const CodeArea &a = info->subs[i]->area;
        if (addr < a.start_address || addr >= a.end_address)
            abort(); // an inlined level that does not cover the address
    }
    for (int i = 0; i < info->param_cnt; i++) {
        const StackTracingCallParam *p = info->params[i];
        if (p->reg == nullptr || p->code_size != 1 || p->cmds_cnt == 0 ||
            p->cmds_cnt != p->cmds_max)
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    DebugContext *ctx = thread_context();
    std::vector<InputSection> extra;
    extra.push_back({".text", InputBytes(kTextSize, 0x90), 0x6 /* SHF_ALLOC | SHF_EXECINSTR */});
    extra.push_back(debug_frame());
    InputBytes elf = dwarf_input_elf(dwarf_input_records(data, size), std::move(extra));
    ElfFile *file = elf_input_open(elf.data(), elf.size());
    if (file != nullptr) {
        for (uint64_t off : {0x0u, 0x1u, 0x10u, 0x40u, 0x80u, 0x100u, 0x800u, 0xFFFu}) {
            const uint64_t addr = kBase + off;
            check_tracing(ctx, addr);
            const char *isa = nullptr;
            uint64_t ra = 0, rs = 0;
            if (elf_reader_get_context_isa(ctx, addr, &isa, &ra, &rs) != 0 || rs == 0 ||
                addr < ra || addr - ra >= rs)
                abort(); // the ISA query never fails and its range holds the address
            SymbolFileInfo *f = nullptr;
            elf_reader_get_symbol_file_info(ctx, addr, &f);
        }
    }
    elf_reader_reset_state();
    elf_input_close();
    return 0;
}
