// DWARF locations per second: each case reads a variable's location from a small unit,
// transforms it for frame 0 and runs it on the location-expression machine over a fake target
// (registers in a buffer, frames from the frame slots). The cases: a local at DW_OP_fbreg under a
// DW_OP_call_frame_cfa frame base, breg + deref, three register pieces, an entry value, a list of
// 50 entries (packed), and the floor, the same loop around a bare DW_OP_lit0. The figures are
// printed beside the floor's as ratios.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/loc_expr.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "fuzz/dwarf_unit_input.h"
#include "fuzz/elf_input.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_attrs.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/dwarf/dwarf_expr_machine.h"
#include "services/dwarf/dwarf_expr_transform.h"
#include "services/dwarf/dwarf_loclists.h"

namespace {

using fuzz_input::input_put;
using fuzz_input::InputBytes;
using fuzz_input::put_str;
using fuzz_input::put_uleb;

// Sixteen general slots plus index 16 for the PC, each 8 bytes wide in regs. The index serves as
// the DWARF register number and as the position in defs, so main must fill both arrays in the same
// order.
constexpr unsigned REG_COUNT = 17;
uint8_t memory[4096];
uint8_t regs[REG_COUNT * 8];
StackFrame frames[2];
RegisterDefinition defs[REG_COUNT];

// Addresses wrap to the 4096-byte buffer, so a register value needs no mapping, but a read may not
// run past the end. Address 0x138 with size 8 gives the bytes 0x38 to 0x3f; address 0x1ffc with
// size 8 has offset 0xffc, leaves 4 bytes and fails.
int read_mem(void *, DebugContext *, uint64_t addr, void *buf, size_t size) {
    uint64_t off = addr & (sizeof(memory) - 1);
    if (size > sizeof(memory) - off)
        return -1;
    memcpy(buf, memory + off, size);
    return 0;
}
int write_mem(void *, DebugContext *, uint64_t, const void *, size_t) {
    return -1;
}
// The frame is ignored, so both frames see the same registers. The range is not checked here:
// offset plus size has to stay within the 8 bytes of the register.
int read_reg(void *, DebugContext *, StackFrame *, RegisterDefinition *def, size_t offset,
             size_t size, uint8_t *buf) {
    memcpy(buf, regs + def->offset + offset, size);
    return 0;
}
int write_reg(void *, DebugContext *, StackFrame *, RegisterDefinition *, size_t, size_t,
              const uint8_t *) {
    return -1;
}
const LocationAccess access_table = {read_mem, write_mem, read_reg, write_reg, nullptr};

RegisterDefinition *reg_by_id(DebugContext *, unsigned id, const RegisterNumbering *) {
    return id < REG_COUNT ? &defs[id] : nullptr;
}
// Frame numbers grow towards the caller. The caller of frame 1 is 2, which frame_info rejects, so
// a walk ends there.
int prev_frame(DebugContext *, int frame) {
    return frame + 1;
}
int frame_info(DebugContext *, int frame, StackFrame **info) {
    if (frame < 0 || frame > 1)
        return -1;
    *info = &frames[frame];
    return 0;
}
RegisterDefinition *pc_definition(DebugContext *) {
    return &defs[16];
}
// The PC is 0x1000 + 0x310 + 4 = 0x1314, whichever frame is asked for. It must stay in step with
// the unit's low PC and the ranges of the location list in unit_elf.
int frame_pc(DebugContext *, int, uint64_t *pc) {
    *pc = 0x1000 + 49 * 0x10 + 4; // in the last entry of the list
    return 0;
}

// Writes one variable entry with abbreviation 3: the name, then the expression as a ULEB length
// and its bytes. The order has to match the attribute order declared for that abbreviation.
void var(InputBytes &b, const char *name, std::initializer_list<uint8_t> code) {
    put_uleb(b, 3);
    put_str(b, name);
    put_uleb(b, code.size());
    b.insert(b.end(), code);
}

// The unit: compile unit (low PC 0x1000), a function with frame base DW_OP_call_frame_cfa and
// the variables of the cases; "list" has a .debug_loc list of 50 entries of 16 bytes each.
InputBytes unit_elf() {
    InputBytes abbrev;
    auto abbr = [&](unsigned code, unsigned tag, bool children,
                    std::initializer_list<std::pair<unsigned, unsigned>> attrs) {
        fuzz_input::put_abbrev(abbrev, code, tag, children, attrs);
    };
    abbr(1, DW_TAG_compile_unit, true,
         {{DW_AT_name, DW_FORM_string}, {DW_AT_low_pc, DW_FORM_addr}});
    abbr(2, DW_TAG_subprogram, true, {{DW_AT_name, DW_FORM_string}, {0x40, DW_FORM_exprloc}});
    abbr(3, DW_TAG_variable, false,
         {{DW_AT_name, DW_FORM_string}, {DW_AT_location, DW_FORM_exprloc}});
    abbr(4, DW_TAG_variable, false,
         {{DW_AT_name, DW_FORM_string}, {DW_AT_location, DW_FORM_sec_offset}});
    fuzz_input::end_abbrevs(abbrev);
    // From here values carry no tags of their own: each entry starts with its abbreviation code
    // and is read back in the attribute order declared above.
    InputBytes info = fuzz_input::begin_unit();
    put_uleb(info, 1);
    put_str(info, "b.c");
    input_put(info, 0x1000, 8);
    put_uleb(info, 2);
    put_str(info, "f");
    put_uleb(info, 1);
    info.push_back(0x9c);
    var(info, "floor", {0x30});
    var(info, "fbreg", {0x91, 0x10});
    var(info, "breg_deref", {0x76, 0x08, 0x06});
    var(info, "pieces", {0x50, 0x93, 0x08, 0x51, 0x93, 0x08, 0x52, 0x93, 0x08});
    var(info, "entry_value", {0xa3, 0x02, 0x75, 0x00, 0x9f});
    put_uleb(info, 4);
    put_str(info, "list");
    // Offset of the list in .debug_loc; it is 0 because that section holds this list alone.
    input_put(info, 0, 4);
    // Two null entries: the first ends the children of the function, the second those of the
    // compile unit.
    info.push_back(0);
    info.push_back(0);
    fuzz_input::end_unit(info);
    InputBytes loc;
    // Ranges are relative to the unit's low PC and adjoin without gaps. Entry 49 covers 0x310 to
    // 0x320, which is 0x1310 to 0x1320 at run time and holds the PC 0x1314, so a search from the
    // front passes 49 entries before it matches.
    for (uint64_t i = 0; i < 50; i++) {
        input_put(loc, i * 0x10, 8);
        input_put(loc, i * 0x10 + 0x10, 8);
        input_put(loc, 3, 2);
        loc.insert(loc.end(), {0x76, 0x08, 0x06});
    }
    // A pair of zero addresses ends the list. The first entry also begins at 0, but its end is
    // 0x10, so it is not taken for the terminator.
    input_put(loc, 0, 16);
    return fuzz_input::input_elf(
        {{".debug_info", info}, {".debug_abbrev", abbrev}, {".debug_loc", loc}});
}

DwarfCache *cache = nullptr;

// Relies on the function being the first child of the compile unit, and looks only at that
// function's direct children. The cache must have been set by main.
ObjectInfo *find(const char *name) {
    ObjectInfo *f = get_dwarf_children(cache->units->unit_object);
    for (ObjectInfo *c = get_dwarf_children(f); c != nullptr; c = c->sibling) {
        if (c->name != nullptr && strcmp(c->name, name) == 0)
            return c;
    }
    return nullptr;
}

// Sums over every run of a case, since the benchmark library may call the function several times
// while it settles on an iteration count.
struct Totals {
    double locations = 0;
    double seconds = 0;
};
std::map<std::string, Totals> totals;

void stop_loop(void *) {
    cancel_event_loop();
}

// One location: read, transform, run.
bool locate(ObjectInfo *obj) {
    bool ok = false;
    Trap trap;
    // An error raised in any step leaves the block early with ok still false, so the caller sees a
    // plain failure.
    trap_run(&trap, [&] {
        static RegisterNumbering numbering = {ELF_MACHINE_X86_64, 0, 0, 1, 0, REGNUM_DWARF};
        PropertyValue pv = {};
        read_dwarf_object_property(nullptr, 0, obj, DW_AT_location, &pv);
        DwarfExpressionEntry *first = dwarf_get_expression_list(&pv);
        dwarf_transform_expression(nullptr, 0, first);
        // Zeroed, so the fields not set below start as zero or null. It is temporary memory, which
        // piles up until the event loop runs.
        auto *s =
            static_cast<LocationExpressionState *>(tmp_alloc_zero(sizeof(LocationExpressionState)));
        s->access = &access_table;
        s->frame = &frames[0];
        s->numbering = &numbering;
        s->address_size = 8;
        s->program = first->expr;
        s->program_size = first->expr_size;
        ok = evaluate_vm_expression(s) == 0;
        // Turns the machine's error return into an exception, so trap.error holds the code for the
        // message below.
        if (!ok)
            exception(errno);
    });
    if (!ok && getenv("LOCATION_BENCH_DEBUG") != nullptr)
        fprintf(stderr, "%s: %s\n", obj->name, errno_to_str(trap.error));
    return ok;
}

void BM_Location(benchmark::State &state, const char *name) {
    ObjectInfo *obj = find(name);
    // One trial run before the clock starts, because results inside the loop are not checked.
    if (obj == nullptr || !locate(obj)) {
        state.SkipWithError("the location does not evaluate");
        return;
    }
    auto t0 = std::chrono::steady_clock::now();
    uint64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(locate(obj));
        // The cost of this pass is inside the measured time, spread over 1024 locations, and the
        // floor case pays it too.
        if (++n % 1024 == 0) { // collect the temporary memory
            post_event(stop_loop, nullptr);
            run_event_loop();
        }
    }
    auto t1 = std::chrono::steady_clock::now();
    Totals &t = totals[name];
    t.locations += static_cast<double>(n);
    t.seconds += std::chrono::duration<double>(t1 - t0).count();
    state.SetItemsProcessed(static_cast<int64_t>(n));
}

} // namespace

int main(int argc, char **argv) {
    ini_events_queue();
    for (unsigned i = 0; i < sizeof(memory); i++)
        memory[i] = static_cast<uint8_t>(i);
    for (unsigned r = 0; r < REG_COUNT; r++) {
        defs[r] = {};
        defs[r].name = "r";
        defs[r].offset = r * 8;
        defs[r].size = 8;
        defs[r].dwarf_id = static_cast<int16_t>(r);
        // Distinct values per register: register 6 holds 0x130, for example.
        uint64_t v = 0x100 + r * 8;
        memcpy(regs + r * 8, &v, 8);
    }
    uint64_t pc = 0;
    // Replaces the filler value 0x180 in slot 16, so the PC read as a register agrees with the
    // frame_pc hook.
    frame_pc(nullptr, 0, &pc);
    memcpy(regs + 16 * 8, &pc, 8);
    for (int f = 0; f < 2; f++) {
        frames[f] = {};
        frames[f].frame_number = f;
        frames[f].frame_address = 0x800;
    }
    DwarfExprHooks h = {};
    h.reg_by_id = reg_by_id;
    h.get_prev_frame = prev_frame;
    h.get_frame_info = frame_info;
    h.pc_definition = pc_definition;
    h.frame_pc = frame_pc;
    dwarf_expr_set_hooks(&h);
    InputBytes elf = unit_elf();
    ElfFile *file = fuzz_input::elf_input_open(elf.data(), elf.size());
    Trap trap;
    // The trap runs only when the file opened, and it returns false if reading the unit raised an
    // error.
    if (file == nullptr || !trap_run(&trap, [&] { cache = get_dwarf_cache(file); })) {
        fprintf(stderr, "cannot read the bench unit\n");
        return 1;
    }
    const char *names[] = {"floor", "fbreg", "breg_deref", "pieces", "entry_value", "list"};
    for (const char *name : names)
        benchmark::RegisterBenchmark(name, BM_Location, name);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A case left out by a filter gets an empty entry here and prints as 0. Later insertions into
    // the map do not invalidate this reference.
    const Totals &floor = totals["floor"];
    double floor_rate = floor.seconds > 0 ? floor.locations / floor.seconds : 0;
    printf("\n%-12s %16s %10s\n", "case", "locations/s", "vs lit0");
    for (const char *name : names) {
        const Totals &t = totals[name];
        double rate = t.seconds > 0 ? t.locations / t.seconds : 0;
        // Above 1 is faster than the floor; 0.50x means half as many locations per second.
        printf("%-12s %16.0f %9.2fx\n", name, rate, floor_rate > 0 ? rate / floor_rate : 0);
    }
    fuzz_input::elf_input_close();
    return 0;
}
