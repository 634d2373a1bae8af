// Tests of the disassembler registry, the directive choice and the Disassembly service in this
// process: the service on the run-control tests' Protocol, an in-memory peer, the disasm_prog
// debuggee traced through the Linux context layer, and stand-ins in the service's symbol and
// line hooks (the symbol services are not part of the build).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "framework/cache.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "machine/x86_64/x86_disasm.h"
#include "services/debug/memory_map_service.h"
#include "services/debug/run_ctrl_ops.h"
#include "services/debug/run_ctrl_service.h"
#include "services/debug/run_ctrl_test_support.h"
#include "services/debug/safe_events.h"
#include "services/disassembly/disassembly_service.h"
#include "objdump_listing.h"
#include "support/channel_pair.h"
#include "support/process.h"
#include "system/linux/run_ctrl_fixture.h"

namespace {

using rctest::error_code;
using rctest::Json;

constexpr uint64_t kHole = 0x10000000; // an unmapped page, then a page of nops ending in ret
constexpr uint64_t kAnon = 0x20000000; // 32 KiB of nops ending in ret
constexpr uint64_t kPage = 4096;

// Every module that reserves a context extension must do so before the first context of the
// test program exists, whichever test runs first.
class DisassemblyEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        rctest::init_services();
        ini_memory_map_service(rctest::protocol(), rctest::broadcast_group());
        ini_disassembly_service(rctest::protocol());
    }
};
::testing::Environment *const environment =
    ::testing::AddGlobalTestEnvironment(new DisassemblyEnvironment);

DisassemblyResult *fixed_decoder(const uint8_t *, uint64_t, uint64_t, const DisassemblerParams *) {
    static char text[] = "fixed";
    static DisassemblyResult r = {text, 1};
    return &r;
}

DisassemblyResult *other_decoder(const uint8_t *, uint64_t, uint64_t, const DisassemblerParams *) {
    return nullptr;
}

// The context layer's start-up runs in its fixture's SetUp, and reserves its extensions: no
// context may be made before it.
class DisassemblerRegistry : public lxtest::LinuxTest {};

TEST_F(DisassemblerRegistry, AddFindReplaceAndDispose) {
    DebugContext *ctx = create_context("RegistryTest");
    struct Step {
        const char *add;
        Disassembler fn;
        const char *find;
        Disassembler expect;
        uint32_t count;
    };
    const Step steps[] = {
        {nullptr, nullptr, "X86_64", nullptr, 0},              // empty registry
        {"X86_64", fixed_decoder, "X86_64", fixed_decoder, 1}, // added
        {nullptr, nullptr, "x86_64", nullptr, 1},              // names are case-sensitive
        {nullptr, nullptr, nullptr, nullptr, 1},               // a NULL name finds nothing
        {"386", other_decoder, "386", other_decoder, 2},       // appended
        {"X86_64", other_decoder, "X86_64", other_decoder, 2}, // replaced in place
        {nullptr, nullptr, "X86", nullptr, 2},                 // no prefix match
    };
    for (const Step &s : steps) {
        if (s.add != nullptr)
            add_disassembler(ctx, s.add, s.fn);
        EXPECT_EQ(find_disassembler(ctx, s.find), s.expect) << (s.find ? s.find : "(null)");
        uint32_t cnt = 0;
        disassembler_list(ctx, &cnt);
        EXPECT_EQ(cnt, s.count);
    }
    // Past the first growth step, in registration order.
    for (int i = 0; i < 20; i++)
        add_disassembler(ctx, ("ISA" + std::to_string(i)).c_str(), fixed_decoder);
    uint32_t cnt = 0;
    const DisassemblerInfo *list = disassembler_list(ctx, &cnt);
    ASSERT_EQ(cnt, 22u);
    EXPECT_STREQ(list[0].isa, "X86_64");
    EXPECT_STREQ(list[1].isa, "386");
    EXPECT_STREQ(list[21].isa, "ISA19");
    EXPECT_EQ(find_disassembler(ctx, "ISA13"), fixed_decoder);
    EXPECT_EQ(find_disassembler(nullptr, "X86_64"), nullptr);
    add_disassembler(nullptr, "X86_64", fixed_decoder); // ignored

    event_context_disposed(ctx, nullptr);
    disassembler_list(ctx, &cnt);
    EXPECT_EQ(cnt, 0u);
    EXPECT_EQ(find_disassembler(ctx, "386"), nullptr);
    loc_free(ctx);
}

TEST_F(DisassemblerRegistry, CpuContextHasThe386AndX86_64Decoders) {
    DebugContext *cpu = context_get_group(nullptr, CONTEXT_GROUP_CPU);
    ASSERT_NE(cpu, nullptr);
    uint32_t cnt = 0;
    const DisassemblerInfo *list = disassembler_list(cpu, &cnt);
    ASSERT_EQ(cnt, 2u);
    EXPECT_STREQ(list[0].isa, "386");
    EXPECT_EQ(list[0].disassembler, disassemble_x86_32);
    EXPECT_STREQ(list[1].isa, "X86_64");
    EXPECT_EQ(list[1].disassembler, disassemble_x86_64);
}

// The directive for bytes no decoder takes, with an ISA alignment of 4 (and 2 and 0).
TEST(DisassemblyDirective, ChoiceByAlignmentAddressAndBytesLeft) {
    const uint8_t code[] = {0x78, 0x56, 0x34, 0x12, 0xaa};
    struct Case {
        unsigned alignment;
        uint64_t addr;
        uint64_t left;
        const char *text;
        uint64_t size;
    };
    const Case cases[] = {
        {4, 0x1000, 5, ".word 0x12345678", 4},
        {4, 0x1000, 4, ".word 0x12345678", 4},
        {4, 0x1000, 3, ".half 0x5678", 2}, // never past the bytes read
        {4, 0x1000, 1, ".byte 0x78", 1},
        {4, 0x1002, 5, ".half 0x5678", 2}, // even, not a multiple of 4
        {4, 0x1001, 5, ".byte 0x78", 1},   // odd
        {4, 0x1003, 1, ".byte 0x78", 1},
        {2, 0x1000, 5, ".half 0x5678", 2},
        {2, 0x1001, 5, ".byte 0x78", 1},
        {0, 0x1000, 5, ".byte 0x78", 1},
        {8, 0x1008, 5, ".word 0x12345678", 4},
    };
    for (const Case &c : cases) {
        char text[32];
        EXPECT_EQ(disassembly_directive(code, c.left, c.addr, c.alignment, text), c.size)
            << c.alignment << " " << std::hex << c.addr << " " << c.left;
        EXPECT_STREQ(text, c.text) << c.alignment << " " << std::hex << c.addr << " " << c.left;
    }
}

// --- The service on a traced debuggee. ---

std::string fixture_path() {
    return std::string(QRX_BUILD_DIR) + "/tests/fixtures/disasm_prog";
}

// A stand-in symbol: the test's own record behind the opaque Symbol pointer.
struct StandInSymbol {
    uint64_t addr;
    uint64_t size; // 0: unknown
    std::string name;
};

struct StandIns {
    std::vector<StandInSymbol> symbols;
    std::vector<std::pair<uint64_t, uint64_t>> lines;
    int raise = 0;                // find_symbol_by_addr raises this code
    DataCache *wait_on = nullptr; // find_symbol_by_addr waits on this cache once
    int lookups = 0;
};
StandIns stand_ins;

Symbol *as_symbol(const StandInSymbol *s) {
    return reinterpret_cast<Symbol *>(const_cast<StandInSymbol *>(s));
}
const StandInSymbol *of_symbol(Symbol *s) {
    return reinterpret_cast<const StandInSymbol *>(s);
}

// The symbol containing addr, else the greatest one at or below it.
const StandInSymbol *nearest(uint64_t addr) {
    const StandInSymbol *best = nullptr;
    for (const StandInSymbol &s : stand_ins.symbols) {
        if (s.addr <= addr && (best == nullptr || s.addr > best->addr))
            best = &s;
    }
    return best;
}

int stand_in_find(DebugContext *, int, uint64_t addr, Symbol **sym) {
    stand_ins.lookups++;
    if (stand_ins.wait_on != nullptr) {
        DataCache *c = stand_ins.wait_on;
        stand_ins.wait_on = nullptr;
        cache_wait(c);
    }
    if (stand_ins.raise != 0)
        str_exception(stand_ins.raise, "stand-in reader failed");
    const StandInSymbol *s = nearest(addr);
    if (s == nullptr) {
        errno = ERR_SYM_NOT_FOUND;
        return -1;
    }
    *sym = as_symbol(s);
    return 0;
}

int stand_in_address(Symbol *sym, uint64_t *addr) {
    *addr = of_symbol(sym)->addr;
    return 0;
}

int stand_in_size(Symbol *sym, uint64_t *size) {
    if (of_symbol(sym)->size == 0) {
        errno = ERR_OTHER;
        return -1;
    }
    *size = of_symbol(sym)->size;
    return 0;
}

int stand_in_name(Symbol *sym, char **name) {
    *name = tmp_strdup(of_symbol(sym)->name.c_str());
    return 0;
}

int stand_in_lines(DebugContext *, uint64_t addr0, uint64_t addr1, DisassemblyLineCallBack cb,
                   void *arg) {
    // Every area, whether it meets the range or not: the service must pick the right one.
    (void)addr0;
    (void)addr1;
    for (const auto &[start, end] : stand_ins.lines)
        cb(start, end, arg);
    return 0;
}

const DisassemblyHooks stand_in_hooks = {
    .find_symbol_by_addr = stand_in_find,
    .get_symbol_address = stand_in_address,
    .get_symbol_size = stand_in_size,
    .address_to_line = stand_in_lines,
};

// The functions of the fixture with their sizes (nm -S).
std::vector<StandInSymbol> fixture_functions() {
    std::vector<StandInSymbol> v;
    std::istringstream in(rcfix::command_output("nm -S " + fixture_path()));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string addr, size, kind, name;
        if (!(f >> addr >> size >> kind >> name) || (kind != "T" && kind != "t"))
            continue;
        v.push_back({std::strtoull(addr.c_str(), nullptr, 16),
                     std::strtoull(size.c_str(), nullptr, 16), name});
    }
    return v;
}

class DisassemblyServiceTest : public rctest::RunCtrlTest {
  protected:
    void SetUp() override {
        rctest::RunCtrlTest::SetUp();
        stand_ins = StandIns{};
        disassembly_set_hooks(&stand_in_hooks);
        ASSERT_EQ(access(fixture_path().c_str(), X_OK), 0) << fixture_path();
        static rcfix::LaunchArgs la;
        la.path = fixture_path();
        la.args = {"run"};
        la.argv = {la.path.data(), la.args[0].data(), nullptr};
        pid_t pid = lxtest::fork_child(rcfix::exec_traced, &la);
        ASSERT_GT(pid, 0);
        prs_ = keep(lxtest::attach(pid, CONTEXT_ATTACH_SELF));
        ASSERT_NE(prs_, nullptr);
        thread_ = main_thread(prs_);
        ASSERT_TRUE(run_until([&] { return is_intercepted(thread_) != 0; })) << "first stop";
        // Let it map its code, then stop it through run control. The anonymous mapping shows
        // in maps before its nops are written; it turns r-x once they are, and the hole is
        // unmapped last, so both together mean the layout is complete.
        ASSERT_EQ(continue_debug_context(thread_, nullptr, 0, 1, 0, 0), 0);
        const std::string maps = "/proc/" + std::to_string(pid) + "/maps";
        ASSERT_TRUE(run_until([&] {
            const std::string text = "\n" + qrx_test::read_file(maps);
            return text.find("\n20000000-20008000 r-xp") != std::string::npos &&
                   text.find("\n10000000-") == std::string::npos;
        })) << "the fixture did not map its code";
        ASSERT_GE(suspend_debug_context(thread_), 0);
        ASSERT_TRUE(run_until([&] { return is_intercepted(thread_) != 0; })) << "suspend";
        peer->take_all();
    }

    void TearDown() override {
        disassembly_set_hooks(nullptr);
        disasm_x86_set_symbol_lookup(nullptr);
        stand_ins = StandIns{};
        rctest::RunCtrlTest::TearDown();
    }

    std::string disassemble(uint64_t addr, uint64_t size, const std::string &params = "{}") {
        return peer->send(
            "Disassembly", "disassemble",
            {rctest::q(thread_->id), std::to_string(addr), std::to_string(size), params});
    }
    // The reply's error field and its listing.
    rctest::Msg listing(uint64_t addr, uint64_t size, const std::string &params = "{}") {
        return peer->reply(disassemble(addr, size, params));
    }
    static Json result(const rctest::Msg &m) { return m.size() >= 2 ? Json::parse(m[1]) : Json{}; }
    // The end of a contiguous listing.
    static uint64_t end_of(const Json &list) {
        uint64_t at = list[0]["Address"].as_uint();
        for (const Json &ins : list.items) {
            EXPECT_EQ(ins["Address"].as_uint(), at);
            at += ins["Size"].as_uint();
        }
        return at;
    }

    DebugContext *prs_ = nullptr;
    DebugContext *thread_ = nullptr;
};

// A request from inside a function lists from its start to its end, as objdump does.
TEST_F(DisassemblyServiceTest, ListingFromInsideAFunctionAgreesWithObjdump) {
    stand_ins.symbols = fixture_functions();
    const StandInSymbol *f = nullptr;
    for (const StandInSymbol &s : stand_ins.symbols) {
        if (s.name == "disasm_work")
            f = &s;
    }
    ASSERT_NE(f, nullptr);
    ASSERT_GT(f->size, 16u);
    static const DisasmSymbolLookup names = {
        .find_symbol_by_addr = stand_in_find,
        .get_symbol_name = stand_in_name,
        .get_symbol_address = stand_in_address,
    };
    disasm_x86_set_symbol_lookup(&names);

    rctest::Msg m = listing(f->addr + 9, 4096);
    ASSERT_EQ(m.size(), 2u) << rctest::describe(m);
    ASSERT_EQ(error_code(m[0]), 0) << rctest::describe(m);
    Json list = result(m);
    ASSERT_FALSE(list.items.empty()) << m[1];
    EXPECT_EQ(list[0]["Address"].as_uint(), f->addr);
    EXPECT_EQ(end_of(list), f->addr + f->size);

    // objdump's lines "  addr:\tbytes\tmnemonic operands <sym+off>", one per instruction.
    std::ostringstream cmd;
    cmd << "objdump -d --insn-width=16 --start-address=0x" << std::hex << f->addr
        << " --stop-address=0x" << f->addr + f->size << " " << fixture_path();
    size_t i = 0;
    for (const objdump_test::Line &l :
         objdump_test::instructions(rcfix::command_output(cmd.str()))) {
        ASSERT_LT(i, list.items.size()) << l.text;
        const Json &ins = list[i++];
        EXPECT_EQ(ins["Address"].as_uint(), l.address) << l.text;
        EXPECT_EQ(ins["Size"].as_uint(), l.size) << l.text;
        if (!l.destination.empty()) {
            EXPECT_NE(ins["Instruction"][0]["Text"].text.find(l.destination), std::string::npos)
                << l.text << " vs " << ins["Instruction"][0]["Text"].text;
        }
    }
    EXPECT_EQ(i, list.items.size());
}

// Where the listing starts and ends, by the symbol and line areas the hooks give, over the
// anonymous code (all one-byte nops, so the end is exact).
TEST_F(DisassemblyServiceTest, StartAndCutRules) {
    struct Case {
        const char *what;
        std::vector<StandInSymbol> symbols;
        std::vector<std::pair<uint64_t, uint64_t>> lines;
        uint64_t a;
        uint64_t s;
        uint64_t start;
        uint64_t end;
    };
    const uint64_t x = kAnon + 0x100;
    const Case cases[] = {
        {"sized symbol: its start, cut at its end",
         {{x, 0x40, "f"}},
         {},
         x + 0x10,
         0x100,
         x,
         x + 0x40},
        {"sized symbol 4095 below", {{x, 0x2000, "f"}}, {}, x + 4095, 16, x, x + 4095 + 16},
        {"sized symbol 4096 below: aligned",
         {{x, 0x2000, "f"}},
         {},
         x + 4096 + 5,
         16,
         x + 4096,
         x + 4096 + 5 + 16},
        {"sized symbol 4096 below: line area",
         {{x, 0x2000, "f"}},
         {{x + 4000, x + 4200}},
         x + 4096 + 5,
         0x1000,
         x + 4000,
         x + 4200},
        {"unsized symbol: its start, no cut", {{x, 0, "f"}}, {}, x + 0x34, 0x10, x, x + 0x44},
        {"line area with the greatest start replaces an unsized symbol",
         {{x, 0, "f"}},
         {{x + 0x20, x + 0x30}, {x + 0x28, x + 0x38}},
         x + 0x2c,
         0x100,
         x + 0x28,
         x + 0x38},
        {"unit ending past the request: no cut", {{x, 0x1000, "f"}}, {}, x + 8, 8, x, x + 16},
        {"line area starting above A: aligned",
         {},
         {{x + 0x40, x + 0x80}},
         x + 0x3,
         8,
         x,
         x + 0x3 + 8},
        {"no symbol, no line: aligned to 16", {}, {}, x + 0x25, 3, x + 0x20, x + 0x28},
    };
    for (const Case &c : cases) {
        stand_ins.symbols = c.symbols;
        stand_ins.lines = c.lines;
        rctest::Msg m = listing(c.a, c.s);
        ASSERT_EQ(m.size(), 2u) << c.what << ": " << rctest::describe(m);
        EXPECT_EQ(error_code(m[0]), 0) << c.what << ": " << m[0];
        Json list = result(m);
        ASSERT_FALSE(list.items.empty()) << c.what << ": " << m[1];
        EXPECT_EQ(list[0]["Address"].as_uint(), c.start) << c.what;
        EXPECT_EQ(end_of(list), c.end) << c.what;
    }
}

// A unit that starts inside the unmapped page: the listing restarts where the code page begins.
TEST_F(DisassemblyServiceTest, UnreadablePrefixRestartsAtThePageBoundary) {
    stand_ins.symbols = {{kHole + 4000, 0, "in_hole"}};
    rctest::Msg m = listing(kHole + kPage + 8, 8);
    ASSERT_EQ(m.size(), 2u) << rctest::describe(m);
    ASSERT_EQ(error_code(m[0]), 0) << m[0];
    Json list = result(m);
    ASSERT_FALSE(list.items.empty()) << m[1];
    EXPECT_EQ(list[0]["Address"].as_uint(), kHole + kPage);
    EXPECT_EQ(end_of(list), kHole + kPage + 16);
    // A inside the hole: the read error, null results.
    m = listing(kHole + 4050, 64);
    ASSERT_EQ(m.size(), 2u) << rctest::describe(m);
    EXPECT_NE(error_code(m[0]), 0) << m[0];
    EXPECT_EQ(m[1], "null");
}

// An ISA record of alignment 4 from the symbol readers, with no decoder for its name.
TEST_F(DisassemblyServiceTest, DirectivesFollowTheIsaAlignment) {
    static ContextLayerHooks isa_hook = {};
    isa_hook.get_context_isa = [](DebugContext *, uint64_t, const char **isa, uint64_t *addr,
                                  uint64_t *size) {
        *isa = "ARM";
        *addr = kAnon;
        *size = 8 * kPage;
        return 0;
    };
    context_layer_set_hooks(&isa_hook);
    rctest::Msg m = listing(kAnon + 1, 9);
    ASSERT_EQ(m.size(), 2u) << rctest::describe(m);
    ASSERT_EQ(error_code(m[0]), 0) << m[0];
    Json list = result(m);
    ASSERT_EQ(list.items.size(), 3u) << m[1];
    EXPECT_EQ(list[0]["Address"].as_uint(), kAnon);
    EXPECT_EQ(list[0]["Instruction"][0]["Text"].text, ".word 0x90909090");
    EXPECT_EQ(list[2]["Address"].as_uint(), kAnon + 8);
    EXPECT_EQ(list[2]["Size"].as_uint(), 4u);
    // The request's ISA replaces the record's: the x86 decoder lists.
    m = listing(kAnon, 4, R"({"ISA":"X86_64"})");
    ASSERT_EQ(m.size(), 2u) << rctest::describe(m);
    EXPECT_EQ(result(m)[0]["Instruction"][0]["Text"].text, "nop") << m[1];
}

// The symbol readers fail to give the ISA record: at the start (with a reason, or without one,
// which gives an empty listing), or for a later instruction outside the first record's range.
struct IsaFailure {
    int fail_from; // the fetches before this one succeed
    int error;
    int fetches;
};
IsaFailure isa_failure;

int failing_isa(DebugContext *, uint64_t addr, const char **isa, uint64_t *range_addr,
                uint64_t *range_size) {
    if (isa_failure.fetches++ >= isa_failure.fail_from) {
        errno = isa_failure.error;
        return -1;
    }
    *isa = "X86_64";
    *range_addr = addr;
    *range_size = 2;
    return 0;
}

TEST_F(DisassemblyServiceTest, IsaRecordFailures) {
    static ContextLayerHooks isa_hook = {};
    isa_hook.get_context_isa = failing_isa;
    context_layer_set_hooks(&isa_hook);
    struct Case {
        int fail_from;
        int error;
        bool expect_error;
        const char *result;
    };
    const Case cases[] = {
        {0, ERR_INV_CONTEXT, true, "null"},
        {0, 0, false, "[]"},
        {1, ERR_INV_CONTEXT, true, "null"}, // after two nops: no partial listing
        {1, 0, true, "null"},
    };
    for (const Case &c : cases) {
        isa_failure = {c.fail_from, c.error, 0};
        rctest::Msg m = listing(kAnon, 8);
        ASSERT_EQ(m.size(), 2u) << rctest::describe(m);
        EXPECT_EQ(error_code(m[0]) != 0, c.expect_error) << c.fail_from << " " << m[0];
        EXPECT_EQ(m[1], c.result) << c.fail_from << " " << c.error;
    }
}

// A reader that fails, or raises, or makes the request wait: one reply each, and run control is
// left unlocked (TearDown checks that it is idle), so resume works afterwards.
TEST_F(DisassemblyServiceTest, RaisingReaderIsAnsweredAndUnlocks) {
    struct Case {
        int raise;
        bool expect_error;
    };
    const Case cases[] = {{ERR_OTHER, true}, {ERR_INV_DWARF, true}, {ERR_CACHE_MISS, true}};
    for (const Case &c : cases) {
        stand_ins.raise = c.raise;
        rctest::Msg m = listing(kAnon, 4);
        ASSERT_EQ(m.size(), 2u) << rctest::describe(m);
        EXPECT_EQ(get_error_code(error_code(m[0])) != 0, c.expect_error) << m[0];
        EXPECT_EQ(m[1], "null");
        EXPECT_TRUE(settle()) << "run control left locked after " << std::hex << c.raise;
    }
    stand_ins.raise = 0;
    EXPECT_EQ(continue_debug_context(thread_, nullptr, 0, 1, 0, 0), 0) << errno_to_str(errno);
    EXPECT_TRUE(run_until([&] { return !thread_->stopped; }));
}

TEST_F(DisassemblyServiceTest, WaitingRequestRunsAgainAndAnswersOnce) {
    DataCache cache = {};
    stand_ins.wait_on = &cache;
    const std::string token = disassemble(kAnon, 4);
    ASSERT_TRUE(run_until([] { return stand_ins.lookups > 0; })) << "not received";
    lxtest::run_ready();
    EXPECT_TRUE(peer->take_all().empty()) << "answered before the data came";
    EXPECT_FALSE(is_run_ctrl_idle()) << "the lock is kept while the request waits";
    cache_notify(&cache);
    rctest::Msg m = peer->reply(token);
    ASSERT_EQ(m.size(), 2u) << rctest::describe(m);
    EXPECT_EQ(error_code(m[0]), 0) << m[0];
    EXPECT_EQ(result(m).items.size(), 4u) << m[1];
    EXPECT_EQ(stand_ins.lookups, 2);
    cache_dispose(&cache);
}

// The channel closes while the request waits: the rerun writes nothing and unlocks.
TEST_F(DisassemblyServiceTest, ChannelClosedWhileParkedUnlocks) {
    DataCache cache = {};
    stand_ins.wait_on = &cache;
    disassemble(kAnon, 4);
    ASSERT_TRUE(run_until([] { return stand_ins.lookups > 0; })) << "not received";
    EXPECT_FALSE(is_run_ctrl_idle()) << "the lock is kept while the request waits";
    Channel *c = peer->channel();
    channel_pair_inject_eof(c);
    ASSERT_TRUE(run_until([&] { return is_channel_closed(c) != 0; }));
    cache_notify(&cache);
    EXPECT_TRUE(settle()) << "run control left locked";
    EXPECT_TRUE(run_until([&] { return !channel_pair_alive(c); })) << "channel kept locked";
    cache_dispose(&cache);
    peer->close();
}

} // namespace
