// Helpers of the call frame information tests: a thread context whose register table the reader
// looks registers up in, a lookup under a trap, and renderings of the resulting command lists in
// the notation of readelf's interpreted frame dump ("rsp+16" for a CFA, "c-8" for a register
// saved at CFA - 8, "s" for same value, "v+8" for a value CFA + 8, "exp" and "vexp" for
// expressions, a register name for a register rule).
#pragma once

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>

#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/link.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf_frame.h"
#include "services/dwarf/dwarf_test_support.h"
#include "services/elf/elf_test_support.h"

namespace cfi_test {

using dwarf_test::Buf;
using elf_test::Bytes;

// A frame section under construction: entries with their length filled in, CIE identifiers and
// CIE pointers in the form of ".eh_frame" (eh) or ".debug_frame".
struct FrameSection {
    bool eh = false;
    Buf b;
    // A CIE from the bytes after its identifier; returns its offset.
    uint64_t cie(const Bytes &body) {
        const uint64_t at = b.size();
        b.u4(4 + body.size()).u4(eh ? 0 : 0xFFFFFFFFu).bytes(body);
        return at;
    }
    // An FDE from the bytes after its CIE pointer; returns its offset.
    uint64_t fde(uint64_t cie_at, const Bytes &body) {
        const uint64_t at = b.size();
        b.u4(4 + body.size());
        const uint64_t id_pos = b.size();
        b.u4(eh ? id_pos - cie_at : cie_at).bytes(body);
        return at;
    }
};

// The body of a CIE: version, augmentation, alignment factors (code 1, data -8), return-address
// column 16, then for version 4 the address and segment sizes, for 'z' the augmentation data,
// and the initial instructions.
inline Bytes cie_body(const Bytes &instructions, uint8_t version = 1, const std::string &aug = "",
                      const Bytes &aug_data = {}, uint8_t addr_size = 8, uint8_t seg_size = 0,
                      uint64_t ra = 16) {
    Buf b;
    b.u1(version).str(aug);
    if (version == 4)
        b.u1(addr_size).u1(seg_size);
    b.uleb(1).sleb(-8).uleb(ra);
    if (!aug.empty() && aug[0] == 'z')
        b.uleb(aug_data.size()).bytes(aug_data);
    return b.bytes(instructions).b;
}

// x86-64 entry state: CFA = rsp + 8, return address at CFA - 8.
inline Bytes x86_64_initial() {
    return Buf().u1(0x0C).uleb(7).uleb(8).u1(0x80 | 16).uleb(1).b;
}

// The body of an FDE with 8-byte absolute start and size.
inline Bytes fde_body(uint64_t start, uint64_t size, const Bytes &instructions,
                      const Bytes &aug = {}, bool z = false) {
    Buf b;
    b.u8(start).u8(size);
    if (z)
        b.uleb(aug.size()).bytes(aug);
    return b.bytes(instructions).b;
}

// An x86-64 executable with ".text" at 0x1000 (0x200 bytes), a ".plt" at 0x3000 (0x40 bytes)
// and the given frame sections (allocated ".eh_frame" at 0x2000), written under a fresh name.
struct CraftedCfi {
    struct Frame {
        std::string name;
        Bytes data;
        uint64_t align = 1;
    };
    std::vector<Frame> frames;
    uint16_t machine = EM_X86_64;
    uint32_t flags = 0; // e_flags
    CraftedCfi &add(const std::string &name, const Bytes &data, uint64_t align = 1) {
        frames.push_back(Frame{name, data, align});
        return *this;
    }
    ElfFile *open(const elf_test::TempDir &dir) const {
        static int serial = 0;
        elf_test::ElfBuilder eb;
        eb.machine = machine;
        eb.flags = flags;
        elf_test::ElfBuilder::Section text;
        text.name = ".text";
        text.flags = SHF_ALLOC | SHF_EXECINSTR;
        text.address = 0x1000;
        text.data = Bytes(0x200, 0x90);
        eb.add(text);
        elf_test::ElfBuilder::Section plt = text;
        plt.name = ".plt";
        plt.address = 0x3000;
        plt.data = Bytes(0x40, 0x90);
        eb.add(plt);
        for (const Frame &f : frames) {
            elf_test::ElfBuilder::Section s;
            s.name = f.name;
            s.data = f.data;
            s.align = f.align;
            if (f.name == ".eh_frame") {
                s.flags = SHF_ALLOC;
                s.address = 0x2000;
            }
            eb.add(s);
        }
        const std::string path = dir.write("cfi" + std::to_string(++serial), eb.build());
        return elf_open(path.c_str());
    }
};

inline ElfSection *find_section(ElfFile *file, const char *name) {
    for (uint32_t i = 1; i < file->section_cnt; i++) {
        if (file->sections[i].name != nullptr && strcmp(file->sections[i].name, name) == 0)
            return file->sections + i;
    }
    return nullptr;
}

// A command list as text: "#n" number, "%reg" register, "cfa", "*size" read, and the operators.
inline std::string render_cmds(const StackTracingCommands *c) {
    std::string out;
    for (unsigned i = 0; c != nullptr && i < c->cmds_cnt; i++) {
        const LocationExpressionCommand &x = c->cmds[i];
        if (!out.empty())
            out += " ";
        switch (x.cmd) {
        case LOC_CMD_NUMBER:
            out += "#" + std::to_string(static_cast<int64_t>(x.args.num));
            break;
        case LOC_CMD_REGISTER:
            out += std::string("%") + x.args.reg->name;
            break;
        case LOC_CMD_REGISTER_CONVERTED:
            out += std::string("%%") + x.args.reg->name;
            break;
        case LOC_CMD_FRAME_ADDRESS:
            out += "cfa";
            break;
        case LOC_CMD_READ_MEMORY:
            out += "*" + std::to_string(x.args.mem.size) + (x.args.mem.big_endian ? "be" : "");
            break;
        default: {
            static const char *const ops[] = {
                "",  "",  "",  "",   "",  "+",  "-", "mul", "div", "&",
                "|", "^", "~", ">=", ">", "<=", "<", "<<",  ">>"};
            out += x.cmd < sizeof(ops) / sizeof(ops[0]) ? ops[x.cmd] : "?";
        }
        }
    }
    return out;
}

// The register record of a register name (the PC record is the first), or NULL.
inline const StackTracingCommands *find_record(const char *name, unsigned from = 0) {
    for (unsigned i = from; i < dwarf_stack_trace_regs_cnt; i++) {
        if (strcmp(dwarf_stack_trace_regs[i]->reg->name, name) == 0)
            return dwarf_stack_trace_regs[i];
    }
    return nullptr;
}

// A process and a thread, linked by hand (no Linux layer), with the machine's register table.
class ThreadFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ini_events_queue();
        static bool done = false;
        if (!done)
            ini_cpudefs();
        done = true;
        proc = create_context("P7100");
        proc->process = proc;
        proc->ref_count = 1;
        thread = create_context("P7100.7101");
        thread->parent = proc;
        thread->process = proc;
        thread->ref_count = 1;
    }
    void TearDown() override {
        for (DebugContext *ctx : {thread, proc}) {
            loc_free(ctx->name);
            loc_free(ctx);
        }
    }
    DebugContext *proc = nullptr;
    DebugContext *thread = nullptr;
};

// Runs the lookup under a trap: "" on success, else the error text.
inline std::string lookup(DebugContext *ctx, ElfFile *file, ElfSection *sec, uint64_t addr) {
    Trap trap;
    if (trap_run(&trap, [&] { get_dwarf_stack_frame_info(ctx, file, sec, addr); }))
        return "";
    return errno_to_str(trap.error);
}

inline std::string signed_text(int64_t v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%+" PRId64, v);
    return buf;
}

// "R+N" for [2 R] [1 N] [5] or [2 R]; "exp" for anything else that is not empty.
inline std::string render_cfa(const StackTracingCommands *c) {
    if (c == nullptr || c->cmds_cnt == 0)
        return "";
    const LocationExpressionCommand *x = c->cmds;
    if (x[0].cmd == LOC_CMD_REGISTER && c->cmds_cnt == 1)
        return std::string(x[0].args.reg->name) + "+0";
    if (x[0].cmd == LOC_CMD_REGISTER && c->cmds_cnt == 3 && x[1].cmd == LOC_CMD_NUMBER &&
        x[2].cmd == LOC_CMD_ADD)
        return std::string(x[0].args.reg->name) + signed_text(static_cast<int64_t>(x[1].args.num));
    return "exp";
}

inline std::string render_rule(const StackTracingCommands *c) {
    const LocationExpressionCommand *x = c->cmds;
    const unsigned n = c->cmds_cnt;
    if (n == 1 && x[0].cmd == LOC_CMD_REGISTER)
        return x[0].args.reg == c->reg ? "s" : x[0].args.reg->name;
    if (n == 0 || x[0].cmd != LOC_CMD_FRAME_ADDRESS)
        return "?";
    const bool deref = x[n - 1].cmd == LOC_CMD_READ_MEMORY;
    const unsigned body = deref ? n - 1 : n;
    int64_t offset = 0;
    if (body == 3 && x[1].cmd == LOC_CMD_NUMBER && x[2].cmd == LOC_CMD_ADD)
        offset = static_cast<int64_t>(x[1].args.num);
    else if (body != 1)
        return deref ? "exp" : "vexp";
    return (deref ? "c" : "v") + signed_text(offset);
}

// The register results by register name; the first record, the caller's PC, as "ra".
inline std::map<std::string, std::string> render_regs(DebugContext *ctx) {
    std::map<std::string, std::string> m;
    for (unsigned i = 0; i < dwarf_stack_trace_regs_cnt; i++) {
        const StackTracingCommands *c = dwarf_stack_trace_regs[i];
        std::string name = i == 0 && c->reg == get_PC_definition(ctx) ? "ra" : c->reg->name;
        if (m.count(name) == 0)
            m[name] = render_rule(c);
    }
    return m;
}

} // namespace cfi_test
