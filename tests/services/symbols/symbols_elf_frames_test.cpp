// Stack-tracing, ISA, symbol-file and call-injection answers of the ELF/DWARF reader, on a fake
// process that maps the build's fixtures (or the system's libc) at chosen bases: inlined
// subroutines against addr2line over every address of a function and against gdb's backtrace at
// live stops, GNU call-site parameters against llvm-dwarfdump, the signal-frame flag of glibc's
// signal return trampoline, ISAs of x86-64 code and of a crafted ARM file, the loader flag.
#include "services/symbols/symbols_elf_frames.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../dwarf/dwarf_frame_test_support.h"
#include "../dwarf/dwarf_test_support.h"
#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/loc_expr.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_attrs.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/elf/elf.h"
#include "services/dwarf/dwarf_ranges.h"
#include "services/elf/elf_map.h"
#include "services/symbols/symbols_elf.h"
#include "services/symbols/symbols_mux.h"
#include "services/symbols/symbols_elf_names.h"
#include "system/linux/linux_context.h"
#include "machine/x86_64/call_sequence.h"
#include "symbols_test_support.h"

namespace {

using elf_test::Bytes;
using elf_test::ElfBuilder;
using elf_test::TempDir;

std::string base_name(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// nm -S: the link-time start and size of a symbol, {0, 0} when nm lists none.
std::pair<uint64_t, uint64_t> nm_range(const std::string &file, const std::string &sym) {
    for (const std::string &l : elf_test::lines(elf_test::run("nm -S '" + file + "'"))) {
        std::vector<std::string> w = elf_test::words(l);
        if (w.size() == 4 && w[3] == sym)
            return {elf_test::hex(w[0]), elf_test::hex(w[1])};
    }
    return {0, 0};
}

// One frame of an inline chain: function name, file and line.
struct ChainFrame {
    std::string func;
    std::string file;
    int line;
};

// addr2line -i -f: per address, its frames innermost first; the first is the code's own line,
// each later one the line of the call that inlined the frame before it.
std::map<uint64_t, std::vector<ChainFrame>> addr2line_chains(const std::string &file,
                                                             const std::vector<uint64_t> &addrs) {
    std::ostringstream cmd;
    cmd << "addr2line -a -i -f -e '" << file << "'" << std::hex;
    for (uint64_t a : addrs)
        cmd << " 0x" << a;
    std::map<uint64_t, std::vector<ChainFrame>> out;
    std::vector<std::string> ls = elf_test::lines(elf_test::run(cmd.str()));
    uint64_t at = 0;
    for (size_t i = 0; i < ls.size(); i++) {
        if (ls[i].rfind("0x", 0) == 0) {
            at = elf_test::hex(ls[i]);
            continue;
        }
        if (i + 1 >= ls.size())
            break;
        const std::string &loc = ls[++i];
        size_t colon = loc.rfind(':');
        ChainFrame f{ls[i - 1], loc.substr(0, colon), atoi(loc.c_str() + colon + 1)};
        out[at].push_back(f);
    }
    return out;
}

// A process and a thread (the reader looks registers up in the thread's table) whose memory map
// is the fake client map of the symbol tests, with the ELF/DWARF reader registered.
class FramesTest : public cfi_test::ThreadFixture {
  protected:
    void SetUp() override {
        ThreadFixture::SetUp();
        elf_set_memory_map_source(symtest::fake_source);
        elf_reader_reset_state();
        symbols_mux_reset();
        add_symbols_reader(&elf_reader_symbol_reader);
    }
    void TearDown() override {
        symbols_mux_reset();
        elf_reader_reset_state();
        context_clear_memory_map(&symtest::client_map());
        elf_set_memory_map_source(nullptr);
        elf_invalidate();
        ThreadFixture::TearDown();
    }
    // Maps the whole file with its segments moved by bias.
    void map(const std::string &file, uint64_t bias = 0) {
        const std::string b = std::to_string(bias);
        elf_test::add_map_region(&symtest::client_map(), file, 0, 0, 0, 0,
                                 {{"BaseAddress", b.c_str()}});
    }
    StackTracingInfo *tracing(uint64_t addr) {
        StackTracingInfo *info = reinterpret_cast<StackTracingInfo *>(1);
        EXPECT_EQ(elf_reader_get_stack_tracing_info(thread, addr, &info), 0)
            << std::hex << addr << ": " << errno_to_str(errno);
        return info;
    }
    // The SymbolIDs of every inlined-subroutine DIE of the unit at addr, with the name each has
    // at its abstract origin: IDs do not resolve here (the contexts are not the Linux layer's).
    std::map<std::string, std::string> inlined_names(uint64_t addr) {
        std::map<std::string, std::string> out;
        Trap trap;
        EXPECT_TRUE(trap_run(&trap, [&] {
            if (elf_bind_search_state(thread, STACK_NO_FRAME, addr) < 0)
                exception(errno);
            CompUnitAddrRange *r = elf_find_unit(thread, addr, addr, nullptr);
            if (r != nullptr && r->unit != nullptr)
                collect_inlined(r->unit->unit_object, &out);
        })) << errno_to_str(trap.error);
        return out;
    }
    void collect_inlined(ObjectInfo *scope, std::map<std::string, std::string> *out) {
        for (ObjectInfo *c = get_dwarf_children(scope); c != nullptr; c = c->sibling) {
            if (c->tag == DW_TAG_inlined_subroutine) {
                ElfReaderSymbol *sym = nullptr;
                elf_object2symbol(nullptr, c, &sym);
                PropertyValue v = {};
                read_dwarf_object_property(thread, STACK_NO_FRAME, c, DW_AT_name, &v);
                const char *id = symbols_mux_symbol2id(symbol_of(sym));
                if (id != nullptr && v.data != nullptr)
                    (*out)[id] = reinterpret_cast<const char *>(v.data);
            }
            collect_inlined(c, out);
        }
    }
    std::string sub_name(const StackTracingInlinedSubroutine *s,
                         const std::map<std::string, std::string> &names) {
        auto it = s->sym_id != nullptr ? names.find(s->sym_id) : names.end();
        return it == names.end() ? "?" : it->second;
    }
};

class FramesFixtureTest : public FramesTest {
  protected:
    void SetUp() override {
        FramesTest::SetUp();
        prog = elf_test::fixture("frames/frames_O2");
        if (access(prog.c_str(), R_OK) != 0)
            GTEST_SKIP() << "fixture not built";
        map(prog);
    }
    std::string prog;
};

// The inlined subroutines of the record and their call sites as text, outermost first.
std::string chain_key(const StackTracingInfo *info) {
    std::string k;
    for (int i = 0; i < info->sub_cnt; i++) {
        const StackTracingInlinedSubroutine *s = info->subs[i];
        k += (s->sym_id != nullptr ? std::string(s->sym_id) : "-") + "@" +
             std::to_string(s->area.start_line) + ";";
    }
    return k;
}

TEST_F(FramesFixtureTest, InlinedSubroutinesAgreeWithAddr2lineAtEveryAddress) {
    auto [start, size] = nm_range(prog, "outer");
    ASSERT_NE(size, 0u);
    std::vector<uint64_t> addrs;
    for (uint64_t a = start; a < start + size; a++)
        addrs.push_back(a);
    std::map<uint64_t, std::vector<ChainFrame>> chains = addr2line_chains(prog, addrs);
    const std::map<std::string, std::string> names = inlined_names(start);
    ASSERT_FALSE(names.empty());
    std::map<uint64_t, std::string> keys;
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> ranges;
    int max_depth = 0;
    for (uint64_t a : addrs) {
        SCOPED_TRACE(testing::Message() << std::hex << "address 0x" << a);
        StackTracingInfo *info = tracing(a);
        ASSERT_NE(info, nullptr);
        const std::vector<ChainFrame> &c = chains[a];
        ASSERT_FALSE(c.empty());
        const size_t n = c.size() - 1; // frames above the out-of-line function
        ASSERT_EQ(static_cast<size_t>(info->sub_cnt), n);
        max_depth = std::max(max_depth, info->sub_cnt);
        for (size_t k = 0; k < n; k++) {
            const StackTracingInlinedSubroutine *s = info->subs[k];
            // Outermost first: sub k is frame n - 1 - k of addr2line, called from frame n - k.
            EXPECT_EQ(sub_name(s, names), c[n - 1 - k].func) << "level " << k;
            EXPECT_EQ(s->area.start_line, c[n - k].line) << "level " << k;
            EXPECT_EQ(s->area.end_line, c[n - k].line + 1);
            ASSERT_NE(s->area.file, nullptr);
            EXPECT_EQ(base_name(s->area.file), base_name(c[n - k].file));
            EXPECT_LE(s->area.start_address, a);
            EXPECT_GT(s->area.end_address, a);
            if (k > 0) {
                // Each level lies inside the one that inlined it.
                EXPECT_GE(s->area.start_address, info->subs[k - 1]->area.start_address);
                EXPECT_LE(s->area.end_address, info->subs[k - 1]->area.end_address);
            }
        }
        // The record's range holds the address and ends where the innermost level ends.
        EXPECT_LE(info->addr, a);
        EXPECT_GT(info->addr + info->size, a);
        if (n > 0) {
            EXPECT_GE(info->addr, info->subs[n - 1]->area.start_address);
            EXPECT_LE(info->addr + info->size, info->subs[n - 1]->area.end_address);
        }
        keys[a] = chain_key(info);
        ranges[a] = {info->addr, info->size};
    }
    EXPECT_EQ(max_depth, 2) << "the fixture inlines two levels";
    // Every address of a record's range has the same inlined subroutines: the range stops at the
    // start of an inlined block that follows the address and starts after one that precedes it.
    for (auto &[a, r] : ranges) {
        for (uint64_t b = r.first; b < r.first + r.second; b++) {
            if (keys.count(b) != 0) {
                EXPECT_EQ(keys[b], keys[a]) << std::hex << "0x" << b << " in the range of 0x" << a;
            }
        }
    }
}

// gdb's backtrace frames: function and line, innermost first.
struct GdbStop {
    uint64_t pc = 0;
    std::vector<std::pair<std::string, int>> frames;
};

std::vector<GdbStop> gdb_stops(const std::string &prog, const std::string &breakpoint, int stops) {
    std::string cmd =
        "gdb -batch -nx -ex 'set debuginfod enabled off' -ex 'break " + breakpoint + "' -ex run";
    for (int i = 0; i < stops; i++) {
        cmd += " -ex 'p/x $pc' -ex bt";
        if (i + 1 < stops)
            cmd += " -ex continue";
    }
    cmd += " -ex kill '" + prog + "' 2>/dev/null";
    std::vector<GdbStop> out;
    for (const std::string &l : elf_test::lines(elf_test::run(cmd))) {
        if (l.rfind('$', 0) == 0 && l.find(" = 0x") != std::string::npos) {
            out.emplace_back();
            out.back().pc = elf_test::hex(l.substr(l.find(" = 0x") + 3));
            continue;
        }
        if (l.rfind('#', 0) != 0 || out.empty())
            continue;
        std::vector<std::string> w = elf_test::words(l);
        size_t f = 1;
        if (w.size() > 3 && w[2] == "in")
            f = 3;
        const size_t at = l.rfind(" at ");
        const size_t colon = l.rfind(':');
        if (f >= w.size() || at == std::string::npos || colon == std::string::npos || colon < at)
            continue;
        out.back().frames.push_back({w[f], atoi(l.c_str() + colon + 1)});
    }
    return out;
}

TEST_F(FramesFixtureTest, InlinedSubroutinesAgreeWithGdbBacktraces) {
    std::vector<GdbStop> stops = gdb_stops(prog, "inner", 2);
    if (stops.empty())
        GTEST_SKIP() << "gdb could not run the fixture";
    const std::map<std::string, std::string> names = inlined_names(stops[0].pc);
    for (const GdbStop &s : stops) {
        SCOPED_TRACE(testing::Message() << std::hex << "pc 0x" << s.pc);
        // inner, middle, outer, main: two inlined levels above outer.
        ASSERT_GE(s.frames.size(), 3u);
        StackTracingInfo *info = tracing(s.pc);
        ASSERT_NE(info, nullptr);
        size_t n = 0;
        while (n < s.frames.size() && s.frames[n].first != "outer")
            n++;
        ASSERT_LT(n, s.frames.size());
        ASSERT_EQ(static_cast<size_t>(info->sub_cnt), n);
        for (size_t k = 0; k < n; k++) {
            EXPECT_EQ(sub_name(info->subs[k], names), s.frames[n - 1 - k].first);
            EXPECT_EQ(info->subs[k]->area.start_line, s.frames[n - k].second);
        }
    }
}

// llvm-dwarfdump's GNU call-site parameters that live in one register: call address -> register
// number -> the value's first operation.
struct DumpParam {
    unsigned reg;
    std::string value;
};
std::map<uint64_t, std::vector<DumpParam>> dwarfdump_call_sites(const std::string &file) {
    std::map<uint64_t, std::vector<DumpParam>> out;
    uint64_t site = 0;
    bool in_site = false, in_param = false;
    int reg = -1;
    for (const std::string &l :
         elf_test::lines(elf_test::run("llvm-dwarfdump --debug-info '" + file + "'"))) {
        if (l.find("DW_TAG_") != std::string::npos) {
            in_param = l.find("DW_TAG_GNU_call_site_parameter") != std::string::npos;
            if (!in_param)
                in_site = l.find("DW_TAG_GNU_call_site") != std::string::npos;
            reg = -1;
            continue;
        }
        if (in_site && !in_param && l.find("DW_AT_low_pc") != std::string::npos)
            site = elf_test::hex(l.substr(l.find("(0x") + 1));
        if (!in_param)
            continue;
        size_t p = l.find("DW_AT_location\t(DW_OP_reg");
        if (p != std::string::npos && l.find(',') == std::string::npos)
            reg = atoi(l.c_str() + p + strlen("DW_AT_location\t(DW_OP_reg"));
        p = l.find("DW_AT_GNU_call_site_value\t(");
        if (p != std::string::npos && reg >= 0)
            out[site].push_back(
                {static_cast<unsigned>(reg), l.substr(p + strlen("DW_AT_GNU_call_site_value\t("))});
    }
    return out;
}

TEST_F(FramesFixtureTest, CallSiteParametersAgreeWithLlvmDwarfdump) {
    std::map<uint64_t, std::vector<DumpParam>> sites = dwarfdump_call_sites(prog);
    ASSERT_FALSE(sites.empty());
    int checked = 0;
    for (auto &[site, params] : sites) {
        SCOPED_TRACE(testing::Message() << std::hex << "call site 0x" << site);
        // The call returns to site: the frame above looks its caller up at site - 1.
        StackTracingInfo *info = tracing(site - 1);
        ASSERT_NE(info, nullptr);
        std::map<unsigned, const StackTracingCallParam *> got;
        for (int i = 0; i < info->param_cnt; i++) {
            const StackTracingCallParam *p = info->params[i];
            EXPECT_EQ(p->code_size, 1u);
            ASSERT_NE(p->reg, nullptr);
            ASSERT_GT(p->cmds_cnt, 0u);
            EXPECT_EQ(p->cmds_cnt, p->cmds_max);
            // Only call sites that meet the record's range are listed.
            EXPECT_GE(p->code_addr, info->addr);
            EXPECT_LE(p->code_addr, info->addr + info->size);
            if (p->code_addr == site)
                got[static_cast<unsigned>(p->reg->dwarf_id)] = p;
        }
        for (const DumpParam &d : params) {
            SCOPED_TRACE("register " + std::to_string(d.reg) + " = " + d.value);
            // A plain register-based value is kept; an entry value needs the caller's frame,
            // which the rewrite without a frame may refuse, and then the parameter is dropped.
            if (d.value.rfind("DW_OP_breg", 0) != 0)
                continue;
            ASSERT_EQ(got.count(d.reg), 1u);
            const StackTracingCallParam *p = got[d.reg];
            ASSERT_EQ(p->cmds[0].cmd, static_cast<uint32_t>(LOC_CMD_PROGRAM));
            ASSERT_GT(p->cmds[0].args.loc.code_size, 0u);
            const unsigned breg = static_cast<unsigned>(atoi(d.value.c_str() + 10));
            EXPECT_EQ(p->cmds[0].args.loc.code[0], 0x70 + breg);
            checked++;
        }
        // Nothing but single-register parameters of this site.
        for (auto &[reg, p] : got) {
            bool listed = false;
            for (const DumpParam &d : params)
                listed |= d.reg == reg;
            EXPECT_TRUE(listed) << "register " << reg;
        }
    }
    EXPECT_GT(checked, 0);
}

TEST_F(FramesFixtureTest, NoInformationWithoutFileOrRules) {
    // No file at the address, and a file without frame rules there (the ELF header).
    for (uint64_t a : {uint64_t{0x10}, uint64_t{0x400000}}) {
        SCOPED_TRACE(a);
        StackTracingInfo *info = tracing(a);
        EXPECT_EQ(info, nullptr);
    }
}

TEST_F(FramesTest, SignalFrameFlagComesFromLibcRestoreRt) {
    const std::string libc = "/lib/x86_64-linux-gnu/libc.so.6";
    if (access(libc.c_str(), R_OK) != 0)
        GTEST_SKIP() << "no libc.so.6";
    // FDE starts from readelf, split by whether their CIE carries 'S'.
    std::map<uint64_t, bool> cie_signal;
    std::vector<uint64_t> signal_starts, plain_starts;
    for (const std::string &l : elf_test::lines(
             elf_test::run("readelf --debug-dump=frames-interp '" + libc + "' 2>/dev/null"))) {
        std::vector<std::string> w = elf_test::words(l);
        if (w.size() >= 5 && w[3] == "CIE")
            cie_signal[elf_test::hex(w[0])] = w[4].find('S') != std::string::npos;
        if (w.size() >= 6 && w[3] == "FDE" && w[4].rfind("cie=", 0) == 0 &&
            w[5].rfind("pc=", 0) == 0) {
            const uint64_t start = elf_test::hex(w[5].substr(3));
            (cie_signal[elf_test::hex(w[4].substr(4))] ? signal_starts : plain_starts)
                .push_back(start);
        }
    }
    ASSERT_FALSE(signal_starts.empty()) << "glibc's __restore_rt comes with a zRS CIE";
    ASSERT_FALSE(plain_starts.empty());
    const uint64_t bias = 0x7f0000000000;
    map(libc, bias);
    for (uint64_t s : signal_starts) {
        StackTracingInfo *info = tracing(bias + s);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->signal_frame, 1);
        // And through the multiplexer, as the stack walker asks it.
        StackTracingInfo *mux = nullptr;
        ASSERT_EQ(get_stack_tracing_info(thread, bias + s, &mux), 0);
        ASSERT_NE(mux, nullptr);
        EXPECT_EQ(mux->signal_frame, 1);
    }
    // The record is reused: a plain frame after the signal frame must not keep the flag.
    StackTracingInfo *info = tracing(bias + plain_starts.front());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->signal_frame, 0);
}

TEST_F(FramesTest, CallFileJoinsARelativeDirectoryToTheName) {
    const std::string rel = elf_test::fixture("frames/frames_rel");
    if (access(rel.c_str(), R_OK) != 0)
        GTEST_SKIP() << "fixture not built";
    map(rel);
    auto [start, size] = nm_range(rel, "rel_outer");
    ASSERT_NE(size, 0u);
    // The address where both helpers are inlined: rel_wrap called from the .c file, rel_leaf
    // from the header in "inc".
    StackTracingInfo *deepest = nullptr;
    for (uint64_t a = start; a < start + size && deepest == nullptr; a++) {
        StackTracingInfo *info = tracing(a);
        if (info != nullptr && info->sub_cnt == 2)
            deepest = info;
    }
    ASSERT_NE(deepest, nullptr);
    const std::string src_dir = std::string(QRX_SOURCE_DIR) + "/tests/fixtures/frames";
    const CodeArea &outer_call = deepest->subs[0]->area;
    const CodeArea &header_call = deepest->subs[1]->area;
    ASSERT_NE(outer_call.file, nullptr);
    ASSERT_NE(header_call.file, nullptr);
    EXPECT_EQ(base_name(outer_call.file), "frames_rel.c");
    EXPECT_STREQ(header_call.file, "inc/frames_rel.h");
    ASSERT_NE(header_call.directory, nullptr);
    EXPECT_EQ(header_call.directory, src_dir);
}

// PT_LOAD boundaries (start and end of each segment's memory image) of a file, from readelf.
std::vector<uint64_t> load_boundaries(const std::string &file) {
    std::vector<uint64_t> out;
    for (const std::string &l : elf_test::lines(elf_test::run("readelf -lW '" + file + "'"))) {
        std::vector<std::string> w = elf_test::words(l);
        if (w.size() >= 6 && w[0] == "LOAD") {
            out.push_back(elf_test::hex(w[2]));
            out.push_back(elf_test::hex(w[2]) + elf_test::hex(w[5]));
        }
    }
    return out;
}

TEST_F(FramesFixtureTest, X86IsaRangeIsTheBlockCutByRegions) {
    const std::vector<uint64_t> bounds = load_boundaries(prog);
    ASSERT_FALSE(bounds.empty());
    auto [outer_start, outer_size] = nm_range(prog, "outer");
    const uint64_t first_load = bounds[0];
    struct Case {
        const char *what;
        uint64_t ip;
        bool in_file;
    } cases[] = {
        {"code", outer_start + outer_size / 2, true},
        {"start of a segment", bounds[2], true},
        {"first byte of the block", first_load, true},
        {"gap between segments in the block", bounds[3] + 0x10, false},
        {"block without regions", 0x7000000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t lo = c.ip & ~uint64_t{0xFFFF}, hi = lo + 0x10000;
        for (uint64_t b : bounds) {
            if (b > c.ip && b < hi)
                hi = b;
            if (b > lo && b <= c.ip)
                lo = b;
        }
        const char *isa = "unset";
        uint64_t ra = 0, rs = 0;
        ASSERT_EQ(elf_reader_get_context_isa(thread, c.ip, &isa, &ra, &rs), 0);
        if (c.in_file) {
            EXPECT_STREQ(isa, "X86_64");
        } else {
            EXPECT_EQ(isa, nullptr);
        }
        EXPECT_EQ(ra, lo);
        EXPECT_EQ(rs, hi - lo);
    }
}

// Adds ".text" at addr (size bytes of fill) and one PT_LOAD segment that maps it; the segment
// gets its file offset once a first build has placed the section. Returns the section index.
uint16_t add_text_segment(ElfBuilder &b, uint64_t addr, uint64_t size, uint8_t fill) {
    ElfBuilder::Section text;
    text.name = ".text";
    text.flags = SHF_ALLOC | SHF_EXECINSTR;
    text.address = addr;
    text.data = Bytes(size, fill);
    const uint16_t index = static_cast<uint16_t>(b.add(text));
    Elf64_Phdr load = {};
    load.p_type = PT_LOAD;
    load.p_flags = PF_R | PF_X;
    load.p_vaddr = load.p_paddr = addr;
    load.p_filesz = load.p_memsz = size;
    load.p_align = 4;
    b.pheaders.push_back(load);
    return index;
}
Bytes build_with_text_segment(ElfBuilder &b, uint16_t text) {
    b.build();
    b.pheaders[0].p_offset = b.offsets[text];
    return b.build();
}

// An ARM executable: .text at 0x8000 (0x100 bytes) in one segment, with mapping symbols, a
// Thumb function and a "$" name that is not a mapping symbol.
std::string arm_file(const TempDir &dir) {
    ElfBuilder b;
    b.elf64 = false;
    b.machine = EM_ARM;
    const uint16_t t = add_text_segment(b, 0x8000, 0x100, 0);
    elf_test::StrTab str;
    auto sym = [&](const char *name, uint64_t value, uint64_t size, uint8_t type) {
        return b.symbol(str.add(name), value, size, ELF32_ST_INFO(STB_LOCAL, type), t);
    };
    Bytes syms = b.symbols({
        sym("$a", 0x8008, 0, STT_NOTYPE),
        sym("arm_func", 0x8008, 0x38, STT_FUNC),
        sym("$t", 0x8040, 0, STT_NOTYPE),
        sym("$x.note", 0x8060, 0, STT_NOTYPE),
        sym("$d", 0x8080, 0, STT_NOTYPE),
        sym("thumb_func", 0x80C1, 0x10, STT_FUNC),
    });
    b.add_symbols(".symtab", SHT_SYMTAB, str.data, syms);
    return dir.write("arm_isa", build_with_text_segment(b, t));
}

TEST_F(FramesTest, ArmIsaFollowsMappingSymbols) {
    TempDir dir;
    const std::string arm = arm_file(dir);
    map(arm);
    struct Case {
        uint64_t ip;
        const char *isa;
        uint64_t addr, size;
    } cases[] = {
        {0x8010, "ARM", 0x8008, 0x38},    // after "$a", up to "$t"
        {0x8050, "Thumb", 0x8040, 0x20},  // after "$t", up to the next "$" name
        {0x8070, nullptr, 0x8070, 1},     // after a "$" name that maps nothing: no answer
        {0x8090, "Data", 0x8080, 0x80},   // after "$d", to the end of the section
        {0x80C4, "Thumb", 0x80C0, 0x10},  // inside a Thumb function
        {0x80E0, "Data", 0x8080, 0x80},   // past the Thumb function's end: "$d" again
        {0x8004, nullptr, 0x8000, 0x100}, // before every symbol: the block cut by the region
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "ip 0x" << c.ip);
        const char *isa = "unset";
        uint64_t ra = 0, rs = 0;
        ASSERT_EQ(elf_reader_get_context_isa(thread, c.ip, &isa, &ra, &rs), 0);
        if (c.isa == nullptr) {
            EXPECT_EQ(isa, nullptr);
        } else {
            EXPECT_STREQ(isa, c.isa);
        }
        EXPECT_EQ(ra, c.addr);
        EXPECT_EQ(rs, c.size);
    }
}

TEST_F(FramesFixtureTest, ContextLayerReachesTheIsaThroughItsHook) {
    context_layer_reset_hooks();
    elf_reader_ini_frames();
    ASSERT_NE(context_layer_hooks()->get_context_isa, nullptr);
    auto [start, size] = nm_range(prog, "outer");
    const char *isa = nullptr;
    uint64_t ra = 0, rs = 0;
    EXPECT_EQ(context_layer_hooks()->get_context_isa(thread, start, &isa, &ra, &rs), 0);
    EXPECT_STREQ(isa, "X86_64");
    EXPECT_LE(ra, start);
    EXPECT_GT(ra + rs, start + size - 1);
    context_layer_reset_hooks();
    dwarf_frame_set_hooks(nullptr);
    call_sequence_set_symbol_hooks(nullptr);
}

TEST(DynamicLoaderName, LoaderNamesAreRecognised) {
    struct Case {
        const char *path;
        int loader;
    } cases[] = {
        {"/lib/ld-2.17.so", 1},
        {"/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", 1},
        {"/lib/ld-linux.so.3", 1},
        {"ld.so.1", 1},
        {"C:\\sys\\ld.so.1", 1},
        {"/lib/ld.so", 0},  // 5 characters
        {"/lib/ld-.so", 0}, // 6 characters
        {"/lib/libc.so.6", 0},
        {"/lib/ld-linux-x86-64", 0},
        {"/lib/ld-hello.sox", 0},
        {"/opt/ld-2.17.so/libfoo.so", 0}, // only the base name counts
        {"", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(elf_is_dynamic_loader_name(c.path), c.loader) << c.path;
    EXPECT_EQ(elf_is_dynamic_loader_name(nullptr), 0);
}

TEST_F(FramesFixtureTest, SymbolFileInfoNamesTheFileAndItsRegion) {
    auto [start, size] = nm_range(prog, "outer");
    SymbolFileInfo *info = nullptr;
    ASSERT_EQ(elf_reader_get_symbol_file_info(thread, start, &info), 0) << errno_to_str(errno);
    ASSERT_NE(info, nullptr);
    const std::vector<uint64_t> bounds = load_boundaries(prog);
    bool segment = false;
    for (size_t i = 0; i + 1 < bounds.size(); i += 2)
        segment |= info->addr == bounds[i] && info->size == bounds[i + 1] - bounds[i];
    EXPECT_TRUE(segment) << std::hex << info->addr << "+" << info->size;
    EXPECT_LE(info->addr, start);
    EXPECT_GT(info->addr + info->size, start);
    ASSERT_NE(info->file_name, nullptr);
    EXPECT_EQ(base_name(info->file_name), "frames_O2");
    EXPECT_EQ(info->file_error, 0);
    EXPECT_EQ(info->dyn_loader, 0);
    // No file at the address: no record, no error.
    info = reinterpret_cast<SymbolFileInfo *>(1);
    EXPECT_EQ(elf_reader_get_symbol_file_info(thread, 0x7000000, &info), 0);
    EXPECT_EQ(info, nullptr);
}

TEST_F(FramesTest, SymbolFileInfoFlagsTheDynamicLoader) {
    const std::string prog = elf_test::fixture("frames/frames_O2");
    if (access(prog.c_str(), R_OK) != 0)
        GTEST_SKIP() << "fixture not built";
    TempDir dir;
    const std::string loader = dir.write("ld-linux-x86-64.so.2", elf_test::read_file(prog));
    map(loader);
    auto [start, size] = nm_range(prog, "outer");
    SymbolFileInfo *info = nullptr;
    ASSERT_EQ(elf_reader_get_symbol_file_info(thread, start, &info), 0) << errno_to_str(errno);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->dyn_loader, 1);
}

TEST_F(FramesFixtureTest, FuncCallInfoNeedsDebugInformation) {
    elf_reader_ini_frames();
    Symbol *take = nullptr;
    ASSERT_EQ(elf_reader_find_symbol_by_name(thread, STACK_NO_FRAME, 0, "take", &take), 0)
        << errno_to_str(errno);
    ASSERT_NE(elf_symbol_of(take)->obj, nullptr);
    // Bound to the thread, as a frame-scoped search binds functions.
    elf_symbol_of(take)->ctx = thread;
    FunctionCallInfo *call = nullptr;
    ASSERT_EQ(elf_reader_get_funccall_info(take, nullptr, 2, &call), 0) << errno_to_str(errno);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->func, take);
    EXPECT_EQ(call->numbering.machine, EM_X86_64);
    EXPECT_EQ(call->stack_alignment, 16);
    // The two arguments go to rdi and rsi, the result comes from rax.
    ASSERT_GE(call->cmds_cnt, 5u);
    EXPECT_EQ(call->cmds[0].cmd, static_cast<uint32_t>(LOC_CMD_ARGUMENT));
    EXPECT_EQ(call->cmds[0].args.arg_no, 2u);
    EXPECT_EQ(call->cmds[1].cmd, static_cast<uint32_t>(LOC_CMD_WRITE_REGISTER));
    EXPECT_STREQ(call->cmds[1].args.reg->name, "rdi");
    EXPECT_STREQ(call->cmds[3].args.reg->name, "rsi");
    EXPECT_EQ(call->cmds[call->cmds_cnt - 1].cmd, static_cast<uint32_t>(LOC_CMD_REGISTER));
    EXPECT_STREQ(call->cmds[call->cmds_cnt - 1].args.reg->name, "rax");

    // A function known only from the ELF symbol table.
    ElfReaderSymbol elf_only = {};
    elf_only.reader = &elf_reader_symbol_reader;
    elf_only.sym_class = SYM_CLASS_FUNCTION;
    elf_only.ctx = thread;
    call = reinterpret_cast<FunctionCallInfo *>(1);
    EXPECT_EQ(elf_reader_get_funccall_info(symbol_of(&elf_only), nullptr, 0, &call), -1);
    EXPECT_STREQ(errno_to_str(errno), "Func call injection info not available");
    EXPECT_EQ(call, nullptr);
    // A builder error is the call's error.
    Symbol *sink = nullptr;
    ASSERT_EQ(elf_reader_find_symbol_by_name(thread, STACK_NO_FRAME, 0, "sink", &sink), 0);
    elf_symbol_of(sink)->ctx = thread;
    EXPECT_EQ(elf_reader_get_funccall_info(sink, nullptr, 0, &call), -1);
    EXPECT_STREQ(errno_to_str(errno), "Invalid function symbol");
    dwarf_frame_set_hooks(nullptr);
    call_sequence_set_symbol_hooks(nullptr);
    context_layer_reset_hooks();
}

// A crafted x86-64 executable: ".text" at 0x1000 (0x100 bytes) in one segment, a ".debug_frame"
// entry for [0x1000, 0x1080), one DWARF 4 unit of the given entries, and extra sections.
std::string crafted_code_file(const TempDir &dir, const std::string &name,
                              const std::vector<dwarf_test::Abbrev> &abbrevs, const Bytes &entries,
                              const std::vector<std::pair<std::string, Bytes>> &extra = {}) {
    cfi_test::FrameSection frame;
    frame.fde(frame.cie(cfi_test::cie_body(cfi_test::x86_64_initial())),
              cfi_test::fde_body(0x1000, 0x80, {}));
    ElfBuilder b;
    const uint16_t text = add_text_segment(b, 0x1000, 0x100, 0x90);
    b.add(".debug_frame", SHT_PROGBITS, frame.b.b);
    b.add(".debug_info", SHT_PROGBITS, dwarf_test::unit_v4(entries));
    b.add(".debug_abbrev", SHT_PROGBITS, dwarf_test::abbrev_table(abbrevs));
    for (const auto &[section, bytes] : extra)
        b.add(section, SHT_PROGBITS, bytes);
    return dir.write(name, build_with_text_segment(b, text));
}

// Forms: string 0x08, addr 0x01, data8 0x07, exprloc 0x18, sec_offset 0x17.
enum : uint64_t { CU = 1, SUB, SITE, PARAM, INLINED };
const std::vector<dwarf_test::Abbrev> crafted_abbrevs = {
    {CU, 0x11, true, {{0x03, 0x08}, {0x11, 0x01}, {0x12, 0x07}}},
    {SUB, 0x2e, true, {{0x03, 0x08}, {0x11, 0x01}, {0x12, 0x07}}},
    {SITE, 0x4109, true, {{0x11, 0x01}}},
    {PARAM, 0x410a, false, {{0x02, 0x18}, {0x2111, 0x18}}},
    {INLINED, 0x1d, true, {{0x55, 0x17}}},
};

// Function f holds a GNU call site returning to 0x1010 with three parameters: rdi = rbp + 8
// (DW_OP_reg5, DW_OP_breg6 8), one on the stack (DW_OP_breg7 0) and one whose location is a
// register piece (two operations); only the first is a register parameter.
std::string call_site_file(const TempDir &dir) {
    dwarf_test::Buf e;
    e.uleb(CU).str("c.c").u8(0x1000).u8(0x100);
    e.uleb(SUB).str("f").u8(0x1000).u8(0x80);
    e.uleb(SITE).u8(0x1010);
    e.uleb(PARAM).uleb(1).u1(0x55).uleb(2).u1(0x76).u1(0x08);
    e.uleb(PARAM).uleb(2).u1(0x77).u1(0x00).uleb(1).u1(0x30);
    e.uleb(PARAM).uleb(3).u1(0x53).u1(0x93).u1(0x08).uleb(1).u1(0x31);
    e.u1(0).u1(0).u1(0);
    return crafted_code_file(dir, "call_sites", crafted_abbrevs, e.b);
}

TEST_F(FramesTest, OnlyRegisterParametersOfCallSitesAreKept) {
    TempDir dir;
    map(call_site_file(dir));
    // The frame whose call returns to 0x1010 is looked up at 0x100f.
    StackTracingInfo *info = tracing(0x100F);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->addr, 0x1000u);
    EXPECT_EQ(info->size, 0x80u);
    EXPECT_EQ(info->sub_cnt, 0);
    ASSERT_EQ(info->param_cnt, 1);
    const StackTracingCallParam *p = info->params[0];
    EXPECT_EQ(p->code_addr, 0x1010u);
    EXPECT_EQ(p->code_size, 1u);
    ASSERT_NE(p->reg, nullptr);
    EXPECT_EQ(p->reg->dwarf_id, 5);
    ASSERT_EQ(p->cmds_cnt, 1u);
    EXPECT_EQ(p->cmds_max, 1u);
    ASSERT_EQ(p->cmds[0].cmd, static_cast<uint32_t>(LOC_CMD_PROGRAM));
    const Bytes code(p->cmds[0].args.loc.code,
                     p->cmds[0].args.loc.code + p->cmds[0].args.loc.code_size);
    EXPECT_EQ(code, (Bytes{0x76, 0x08}));
    // Past the frame entry the file has no rules: no information.
    EXPECT_EQ(tracing(0x1090), nullptr);
}

TEST_F(FramesTest, RepeatedRangesEnterEachScopeOnce) {
    // 40 nested inlined subroutines whose range list holds the same range twice: walked once per
    // range, the tree would take 2^40 steps.
    constexpr int levels = 40;
    dwarf_test::Buf ranges;
    ranges.u8(0).u8(0x80).u8(0).u8(0x80).u8(0).u8(0);
    dwarf_test::Buf e;
    e.uleb(CU).str("c.c").u8(0x1000).u8(0x100);
    e.uleb(SUB).str("f").u8(0x1000).u8(0x80);
    for (int i = 0; i < levels; i++)
        e.uleb(INLINED).u4(0);
    for (int i = 0; i < levels + 2; i++)
        e.u1(0);
    TempDir dir;
    map(crafted_code_file(dir, "repeated_ranges", crafted_abbrevs, e.b,
                          {{".debug_ranges", ranges.b}}));
    StackTracingInfo *info = tracing(0x1040);
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->sub_cnt, levels);
    for (int i = 0; i < levels; i++) {
        EXPECT_EQ(info->subs[i]->area.start_address, 0x1000u);
        EXPECT_EQ(info->subs[i]->area.end_address, 0x1080u);
    }
    EXPECT_EQ(info->addr, 0x1000u);
    EXPECT_EQ(info->size, 0x80u);
}

TEST_F(FramesTest, UnitChildrenAroundTheAddressNarrowTheRecord) {
    // Functions of one unit inside the CFI row [0x1000, 0x1080): a [0x1000, 0x1020), b [0x1030,
    // 0x1050), c over [0x1000, 0x1008) and [0x1060, 0x1070) through a range list, and big over
    // the whole row, declared first so that its range sorts before the others and ends after
    // them. The record is the row cut by every function range near the address, whether or not
    // it holds the address.
    enum : uint64_t { SUBR = INLINED + 1 };
    std::vector<dwarf_test::Abbrev> abbrevs = crafted_abbrevs;
    abbrevs.push_back({SUBR, 0x2e, false, {{0x03, 0x08}, {0x55, 0x17}}});
    dwarf_test::Buf ranges;
    ranges.u8(0).u8(0x8).u8(0x60).u8(0x70).u8(0).u8(0);
    struct Case {
        bool with_big;
        uint64_t addr;
        uint64_t lo;
        uint64_t hi;
    };
    const Case cases[] = {
        {false, 0x1010, 0x1008, 0x1020}, // in a, cut below by c's first range
        {false, 0x1028, 0x1020, 0x1030}, // in no function: between a and b
        {false, 0x1058, 0x1050, 0x1060}, // between b and c's second range
        {false, 0x1074, 0x1070, 0x1080}, // after every function, up to the row's end
        {true, 0x1058, 0x1050, 0x1060},  // big holds it; b and c still cut it
        {true, 0x1074, 0x1070, 0x1080},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << k.addr << " big " << k.with_big);
        dwarf_test::Buf e;
        e.uleb(CU).str("c.c").u8(0x1000).u8(0x100);
        if (k.with_big)
            e.uleb(SUB).str("big").u8(0x1000).u8(0x80).u1(0);
        e.uleb(SUB).str("a").u8(0x1000).u8(0x20).u1(0);
        e.uleb(SUB).str("b").u8(0x1030).u8(0x20).u1(0);
        e.uleb(SUBR).str("c").u4(0);
        e.u1(0);
        TempDir dir;
        elf_invalidate();
        context_clear_memory_map(&symtest::client_map());
        map(crafted_code_file(dir, "unit_children", abbrevs, e.b, {{".debug_ranges", ranges.b}}));
        StackTracingInfo *info = tracing(k.addr);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->addr, k.lo);
        EXPECT_EQ(info->addr + info->size, k.hi);
        EXPECT_EQ(info->sub_cnt, 0);
    }
}

} // namespace
