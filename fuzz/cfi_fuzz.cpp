// Arbitrary call frame information, read the way the stack tracer reads it: the FDE index of a
// ".eh_frame" or ".debug_frame" section built, lookups at the start, middle and end of the first
// entries of the index and at a few fixed addresses (".plt" included), and every command list
// that a lookup produced run on a target whose registers and memory read as zeros.
//
// Input: one flags byte, then the section's bytes. Flags bit 0: the section is ".eh_frame"
// (else ".debug_frame"); bit 1: the same bytes also go into the other section. The sections are
// written into a small ELF64 file (fuzz/elf_input.h) beside a ".text" and a ".plt".
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/loc_expr.h"
#include "fuzz/elf_input.h"
#include "fuzz/thread_input.h"
#include "fuzz/turn_end.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/dwarf/dwarf_frame.h"

namespace {

using fuzz_input::elf_input_close;
using fuzz_input::elf_input_open;
using fuzz_input::InputBytes;
using fuzz_input::InputSection;
using fuzz_input::trapped;

constexpr unsigned kMaxEntries = 64;

int zero_mem(void *, DebugContext *, uint64_t, void *buf, size_t size) {
    memset(buf, 0, size);
    return 0;
}

int zero_reg(void *, DebugContext *, StackFrame *, RegisterDefinition *, size_t, size_t size,
             uint8_t *buf) {
    memset(buf, 0, size);
    return 0;
}

const LocationAccess zero_access = {
    .read_mem = zero_mem,
    .write_mem = nullptr,
    .read_reg = zero_reg,
    .write_reg = nullptr,
    .data = nullptr,
};

void run_commands(DebugContext *ctx, const StackTracingCommands *c) {
    StackFrame frame{};
    frame.context = ctx;
    frame.top_frame = 1;
    frame.frame_address = 0x1000;
    trapped(
        [&] { loc_expr_evaluate(&zero_access, ctx, &frame, c->cmds, c->cmds_cnt, nullptr, 0); });
}

void lookup(DebugContext *ctx, ElfFile *file, ElfSection *sec, uint64_t addr) {
    trapped([&] { get_dwarf_stack_frame_info(ctx, file, sec, addr); });
    if (dwarf_stack_trace_fp == nullptr || dwarf_stack_trace_fp->cmds_cnt == 0)
        return;
    run_commands(ctx, dwarf_stack_trace_fp);
    for (unsigned i = 0; i < dwarf_stack_trace_regs_cnt; i++)
        run_commands(ctx, dwarf_stack_trace_regs[i]);
}

ElfSection *section_named(ElfFile *file, const char *name) {
    for (uint32_t i = 1; i < file->section_cnt; i++) {
        if (file->sections[i].name != nullptr && strcmp(file->sections[i].name, name) == 0)
            return file->sections + i;
    }
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    DebugContext *ctx = fuzz_input::fuzz_thread_context();
    const uint8_t flags = data[0];
    const InputBytes bytes(data + 1, data + size);
    const char *first = (flags & 1) != 0 ? ".eh_frame" : ".debug_frame";
    const char *other = (flags & 1) != 0 ? ".debug_frame" : ".eh_frame";
    std::vector<InputSection> secs;
    secs.push_back({".text", InputBytes(0x100, 0x90), 0x6 /* SHF_ALLOC | SHF_EXECINSTR */});
    secs.push_back({".plt", InputBytes(0x40, 0x90), 0x6});
    secs.push_back({first, bytes, (flags & 1) != 0 ? 0x2u : 0u});
    if ((flags & 2) != 0)
        secs.push_back({other, bytes, (flags & 1) != 0 ? 0u : 0x2u});
    const InputBytes elf = fuzz_input::input_elf(secs);
    ElfFile *file = elf_input_open(elf.data(), elf.size());
    if (file != nullptr) {
        ElfSection *text = section_named(file, ".text");
        for (uint64_t a : {0u, 1u, 0x10u, 0x80u})
            lookup(ctx, file, text, a);
        lookup(ctx, file, section_named(file, ".plt"), 0x1B);
        DwarfCache *cache = nullptr;
        trapped([&] { cache = get_dwarf_cache(file); });
        for (DwarfFrameSection *f = cache != nullptr ? cache->frame_sections : nullptr;
             f != nullptr; f = f->next) {
            const FrameInfoRange *e = static_cast<const FrameInfoRange *>(f->index);
            for (uint32_t i = 0; i < f->index_cnt && i < kMaxEntries; i++) {
                for (uint64_t a : {e[i].addr, e[i].addr + e[i].size / 2, e[i].addr + e[i].size - 1})
                    lookup(ctx, file, text, a);
            }
        }
    }
    elf_input_close();
    fuzz_turn::end();
    return 0;
}
