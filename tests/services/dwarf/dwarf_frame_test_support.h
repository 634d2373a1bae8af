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

namespace cfi_test {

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
        return std::string(x[0].args.reg->name) +
               signed_text(static_cast<int64_t>(x[1].args.num));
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
