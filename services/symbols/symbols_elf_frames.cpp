// Stack-tracing information, ISA and symbol-file queries of the ELF/DWARF reader, and the
// preparation of injected calls.
#include "services/symbols/symbols_elf_frames.h"

#include <elf.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <unordered_map>
#include <vector>

#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/loc_expr.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "machine/x86_64/call_sequence.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_attrs.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/dwarf/dwarf_expr_machine.h"
#include "services/dwarf/dwarf_expr_transform.h"
#include "services/dwarf/dwarf_frame.h"
#include "services/dwarf/dwarf_lines.h"
#include "services/dwarf/dwarf_loclists.h"
#include "services/dwarf/dwarf_ranges.h"
#include "services/elf/elf.h"
#include "services/elf/elf_map.h"
#include "services/elf/elf_symbols.h"
#include "services/symbols/path_map_service.h"
#include "services/symbols/symbols_elf.h"
#include "services/symbols/symbols_mux.h"
#include "system/linux/linux_context.h"

namespace {

constexpr uint16_t tag_gnu_call_site = 0x4109;
constexpr uint16_t tag_gnu_call_site_parameter = 0x410a;
constexpr uint16_t at_call_file = 0x58;
constexpr uint16_t at_call_line = 0x59;
constexpr uint16_t at_gnu_call_site_value = 0x2111;
constexpr uint8_t op_reg0 = 0x50;
constexpr uint8_t op_reg31 = 0x6f;
constexpr uint8_t op_plus_uconst = 0x23;

constexpr unsigned max_walk_depth = 256;

// The record every stack-tracing call overwrites, and the capacities of its arrays (temporary
// memory, so they start again at 0 on every call).
StackTracingInfo buf;
unsigned call_site_max;
unsigned buf_sub_max;

MemoryMap isa_map;

// Where the walk is: the unit that covers the address and the offset from link-time to run-time
// addresses of its range.
struct Position {
    DebugContext *ctx;
    CompUnit *unit;
    uint64_t addr;   // run time
    uint64_t offset; // run time - link time
};

bool is_scope_tag(uint16_t tag) {
    switch (tag) {
    case 0x06:
    case 0x0b:
    case 0x11:
    case 0x14:
    case 0x1d:
    case 0x1e:
    case 0x22:
    case 0x25:
    case 0x2e:
    case 0x32:
    case 0x3c:
        return true;
    }
    return false;
}

void check_depth(unsigned depth) {
    if (depth > max_walk_depth)
        str_exception(ERR_INV_DWARF, "Debug information nests too deep");
}

// A numeric attribute; false when the entry lacks it, other errors raise.
bool num_attr(DebugContext *ctx, ObjectInfo *obj, uint16_t attr, uint64_t *value) {
    PropertyValue v = {};
    Trap trap;
    if (!trap_run(&trap, [&] {
            read_dwarf_object_property(ctx, STACK_NO_FRAME, obj, attr, &v);
            *value = get_numeric_property_value(&v);
        })) {
        if (get_error_code(trap.error) == ERR_SYM_NOT_FOUND)
            return false;
        exception(trap.error);
    }
    return true;
}

template <typename T> T **grow_array(T **array, int cnt, unsigned *max, unsigned step) {
    if (static_cast<unsigned>(cnt) < *max)
        return array;
    const unsigned n = *max + step;
    T **a =
        static_cast<T **>(tmp_alloc_zero(sizeof(T *) * n)); // NOLINT(bugprone-sizeof-expression)
    if (cnt > 0)
        memcpy(a, array,
               sizeof(T *) * static_cast<unsigned>(cnt)); // NOLINT(bugprone-sizeof-expression)
    *max = n;
    return a;
}

// The call site's file as the unit's line table names it: a relative name with an absolute
// directory stays two parts; a relative directory is joined to the name (in temporary memory:
// DWARF names have no length limit).
void set_call_file(CompUnit *unit, uint64_t n, CodeArea *area) {
    load_line_numbers(unit);
    area->directory = unit->comp_dir;
    if (n >= unit->lines.file_cnt) {
        area->file = unit->unit_object != nullptr ? unit->unit_object->name : nullptr;
        return;
    }
    const LineFileEntry *f = unit->lines.files + n;
    if (f->name == nullptr || is_absolute_path(f->name) || f->dir == nullptr) {
        area->file = f->name;
    } else if (is_absolute_path(f->dir)) {
        area->directory = f->dir;
        area->file = f->name;
    } else {
        area->file = tmp_printf("%s/%s", f->dir, f->name);
    }
}

void add_inlined_subroutine(const Position *pos, ObjectInfo *obj, uint64_t start, uint64_t end) {
    StackTracingInlinedSubroutine *sub = static_cast<StackTracingInlinedSubroutine *>(
        tmp_alloc_zero(sizeof(StackTracingInlinedSubroutine)));
    ElfReaderSymbol *sym = nullptr;
    elf_object2symbol(nullptr, obj, &sym);
    const char *id = symbols_mux_symbol2id(symbol_of(sym));
    if (id == nullptr)
        exception(errno);
    sub->sym_id = tmp_strdup(id);
    sub->area.start_address = start;
    sub->area.end_address = end;
    uint64_t v = 0;
    if (num_attr(pos->ctx, obj, at_call_file, &v))
        set_call_file(pos->unit, v, &sub->area);
    if (num_attr(pos->ctx, obj, at_call_line, &v)) {
        sub->area.start_line = static_cast<int>(v);
        sub->area.end_line = static_cast<int>(v + 1);
    }
    buf.subs = grow_array(buf.subs, buf.sub_cnt, &buf_sub_max, 16);
    buf.subs[buf.sub_cnt++] = sub;
}

void search_inlined_subroutine(const Position *pos, ObjectInfo *scope, unsigned depth);

// One child of a scope for search_inlined_subroutine.
void inlined_in_child(const Position *pos, ObjectInfo *c, unsigned depth) {
    if (!is_scope_tag(c->tag))
        return;
    {
        ObjectRangeIterator it;
        start_dwarf_addr_ranges(c, &it);
        // A scope is entered once, at its first range that holds the address: range lists that
        // repeat or overlap would otherwise list the subroutine again and walk its subtree once
        // per range, at every level.
        bool entered = false;
        while (read_dwarf_addr_range(&it)) {
            const uint64_t start = it.start + pos->offset;
            const uint64_t end = start + it.size;
            const uint64_t rec_end = buf.addr + buf.size;
            if (start <= pos->addr && pos->addr < end) {
                const uint64_t lo = start > buf.addr ? start : buf.addr;
                const uint64_t hi = end < rec_end ? end : rec_end;
                buf.addr = lo;
                buf.size = hi - lo;
                if (entered)
                    continue;
                entered = true;
                if (c->tag == DW_TAG_inlined_subroutine)
                    add_inlined_subroutine(pos, c, start, end);
                search_inlined_subroutine(pos, c, depth + 1);
            } else if (end <= pos->addr) {
                if (end > buf.addr) {
                    buf.size = rec_end - end;
                    buf.addr = end;
                }
            } else if (start < rec_end) {
                buf.size = start - buf.addr;
            }
        }
    }
}

// Narrows the record's range to addresses where the same scopes are active, and lists the
// inlined subroutines that hold the address, outermost first.
void search_inlined_subroutine(const Position *pos, ObjectInfo *scope, unsigned depth) {
    check_depth(depth);
    for (ObjectInfo *c = get_dwarf_children(scope); c != nullptr; c = c->sibling)
        inlined_in_child(pos, c, depth);
}

// The commands of a location-valued attribute, as the location reader makes them: one
// self-contained expression for the context, run by the expression machine, or the plain add
// of a lone DW_OP_plus_uconst.
void add_value_commands(const Position *pos, PropertyValue *v, LocationInfo *info) {
    DwarfExpressionEntry *e = dwarf_get_expression_list(v);
    dwarf_transform_expression(pos->ctx, v->frame, e);
    auto add = [&](uint32_t code) {
        if (info->value_cmds_cnt >= info->value_cmds_max) {
            const unsigned max = info->value_cmds_max + 4;
            LocationExpressionCommand *cmds = static_cast<LocationExpressionCommand *>(
                tmp_alloc_zero(sizeof(LocationExpressionCommand) * max));
            if (info->value_cmds_cnt > 0)
                memcpy(cmds, info->value_cmds,
                       sizeof(LocationExpressionCommand) * info->value_cmds_cnt);
            info->value_cmds = cmds;
            info->value_cmds_max = max;
        }
        LocationExpressionCommand *c = info->value_cmds + info->value_cmds_cnt++;
        memset(c, 0, sizeof *c);
        c->cmd = code;
        return c;
    };
    if (e->expr_size >= 2 && e->expr[0] == op_plus_uconst) {
        uint64_t n = 0;
        unsigned shift = 0;
        size_t i = 1;
        for (; i < e->expr_size; i++) {
            if (shift < 64)
                n |= static_cast<uint64_t>(e->expr[i] & 0x7f) << shift;
            shift += 7;
            if ((e->expr[i] & 0x80) == 0)
                break;
        }
        if (i >= e->expr_size)
            str_exception(ERR_INV_DWARF, "Invalid DW_OP_plus_uconst operand");
        if (i + 1 == e->expr_size) {
            add(LOC_CMD_NUMBER)->args.num = n;
            add(LOC_CMD_ADD);
            return;
        }
    }
    LocationExpressionCommand *c = add(LOC_CMD_PROGRAM);
    c->args.loc.func = evaluate_vm_expression;
    c->args.loc.numbering = &pos->unit->reg_numbering;
    c->args.loc.code = e->expr;
    c->args.loc.code_size = e->expr_size;
    c->args.loc.addr_size = pos->unit->desc.address_size;
}

// The parameters of one GNU call site that live in a single register.
void add_call_site_params(const Position *pos, ObjectInfo *site) {
    for (ObjectInfo *p = get_dwarf_children(site); p != nullptr; p = p->sibling) {
        if (p->tag != tag_gnu_call_site_parameter || !(p->flags & DOIF_location))
            continue;
        PropertyValue loc = {};
        read_dwarf_object_property(pos->ctx, STACK_NO_FRAME, p, DW_AT_location, &loc);
        if (loc.data == nullptr || loc.size != 1 || loc.data[0] < op_reg0 || loc.data[0] > op_reg31)
            continue;
        RegisterDefinition *reg = get_reg_by_id(
            pos->ctx, static_cast<unsigned>(loc.data[0] - op_reg0), &pos->unit->reg_numbering);
        if (reg == nullptr)
            continue;
        LocationInfo info = {};
        Trap trap;
        if (!trap_run(&trap, [&] {
                PropertyValue v = {};
                read_dwarf_object_property(pos->ctx, STACK_NO_FRAME, p, at_gnu_call_site_value, &v);
                add_value_commands(pos, &v, &info);
            }))
            continue;
        if (info.value_cmds_cnt == 0)
            continue;
        StackTracingCallParam *param =
            static_cast<StackTracingCallParam *>(tmp_alloc_zero(sizeof(StackTracingCallParam)));
        param->code_addr = site->low_pc + pos->offset;
        param->code_size = 1;
        param->reg = reg;
        param->cmds = info.value_cmds;
        param->cmds_cnt = info.value_cmds_cnt;
        param->cmds_max = info.value_cmds_cnt;
        buf.params = grow_array(buf.params, buf.param_cnt, &call_site_max, 32);
        buf.params[buf.param_cnt++] = param;
    }
}

void search_stack_tracing_call_sites(const Position *pos, ObjectInfo *scope, unsigned depth);

// One child of a scope for search_stack_tracing_call_sites.
void call_sites_in_child(const Position *pos, ObjectInfo *c, unsigned depth) {
    if (!is_scope_tag(c->tag) && c->tag != tag_gnu_call_site)
        return;
    ObjectRangeIterator it;
    start_dwarf_addr_ranges(c, &it);
    while (read_dwarf_addr_range(&it)) {
        const uint64_t start = it.start + pos->offset;
        if (buf.addr + buf.size >= start && buf.addr < start + it.size) {
            if (c->tag == tag_gnu_call_site)
                add_call_site_params(pos, c);
            else
                search_stack_tracing_call_sites(pos, c, depth + 1);
            break;
        }
    }
}

void search_stack_tracing_call_sites(const Position *pos, ObjectInfo *scope, unsigned depth) {
    check_depth(depth);
    for (ObjectInfo *c = get_dwarf_children(scope); c != nullptr; c = c->sibling)
        call_sites_in_child(pos, c, depth);
}

// --- A unit's direct children by address ---
//
// Both walks visit every direct child of the unit (thousands in a big unit) for every frame of
// a trace, reading each child's ranges. Only the children with a range that meets the record
// (the CFI row, which the walks only narrow) or holds the address can change the answer: the
// narrowing intersects the record with sets that hold the address, and call sites are taken from
// ranges that meet the record. The children's ranges, sorted once per unit, pick those out; the
// walks visit them in tree order with the same per-child steps.

struct ChildRange {
    uint64_t lo; // link time [lo, hi)
    uint64_t hi;
    uint32_t child; // index in UnitChildIndex::children
};

struct UnitChildIndex {
    ElfFile *file;                      // of the unit, for dropping the index when it closes
    std::vector<ObjectInfo *> children; // the children the walks consider, in tree order
    std::vector<ChildRange> ranges;     // sorted by lo
    std::vector<uint64_t> max_hi;       // of ranges[0..i]
    bool usable;                        // false when a range wraps around the address space
};

// By unit; allocated on first use (no global object with a destructor).
std::unordered_map<const CompUnit *, UnitChildIndex> *unit_indexes;

void drop_unit_indexes(ElfFile *file) {
    if (unit_indexes == nullptr)
        return;
    for (auto it = unit_indexes->begin(); it != unit_indexes->end();) {
        if (it->second.file == file) {
            it = unit_indexes->erase(it);
        } else {
            ++it;
        }
    }
}

// The index of the unit's children; raises what reading their ranges raises (nothing is kept
// then, so each lookup raises it again, as the walk over every child does).
const UnitChildIndex *unit_child_index(CompUnit *unit) {
    if (unit_indexes == nullptr) {
        // Units die with their file's cache, when the file closes.
        unit_indexes = new std::unordered_map<const CompUnit *, UnitChildIndex>();
        elf_add_close_listener(drop_unit_indexes);
    }
    auto found = unit_indexes->find(unit);
    if (found != unit_indexes->end())
        return &found->second;
    UnitChildIndex x{};
    x.file = unit->file;
    x.usable = true;
    for (ObjectInfo *c = get_dwarf_children(unit->unit_object); c != nullptr; c = c->sibling) {
        if (!is_scope_tag(c->tag) && c->tag != tag_gnu_call_site)
            continue;
        const uint32_t n = static_cast<uint32_t>(x.children.size());
        x.children.push_back(c);
        ObjectRangeIterator it;
        start_dwarf_addr_ranges(c, &it);
        while (read_dwarf_addr_range(&it)) {
            uint64_t hi = 0;
            if (__builtin_add_overflow(it.start, it.size, &hi))
                x.usable = false;
            x.ranges.push_back(ChildRange{it.start, hi, n});
        }
    }
    std::sort(x.ranges.begin(), x.ranges.end(),
              [](const ChildRange &a, const ChildRange &b) { return a.lo < b.lo; });
    uint64_t m = 0;
    for (const ChildRange &r : x.ranges) {
        m = std::max(m, r.hi);
        x.max_hi.push_back(m);
    }
    return &unit_indexes->emplace(unit, std::move(x)).first->second;
}

// The children (tree indexes, in tree order) with a range that meets the record's run-time
// range [buf.addr, buf.addr + buf.size]. While the record holds the address, every narrowing
// step keeps it inside the record, so no other child changes anything. False (every child is
// walked) when the record does not hold the address, or link-time ranges do not map to run time
// by one shift without wrapping.
bool pick_children(const UnitChildIndex &x, const Position *pos, std::vector<uint32_t> *out) {
    using Wide = __int128;
    constexpr Wide top = static_cast<Wide>(UINT64_MAX);
    if (!x.usable)
        return false;
    uint64_t rec_end = 0;
    if (__builtin_add_overflow(buf.addr, buf.size, &rec_end) || pos->addr < buf.addr ||
        pos->addr >= rec_end)
        return false;
    if (x.ranges.empty())
        return true;
    const Wide delta = static_cast<int64_t>(pos->offset);
    if (static_cast<Wide>(x.ranges.front().lo) + delta < 0 ||
        static_cast<Wide>(x.max_hi.back()) + delta > top)
        return false;
    // In link time from here: the shift is exact over every range.
    const Wide lo = static_cast<Wide>(buf.addr) - delta;
    const Wide end = static_cast<Wide>(rec_end) - delta;
    // The last range starting at or below the end, then back while a range could still end
    // above the start.
    size_t i = static_cast<size_t>(
        std::upper_bound(x.ranges.begin(), x.ranges.end(), end,
                         [](Wide v, const ChildRange &r) { return v < static_cast<Wide>(r.lo); }) -
        x.ranges.begin());
    while (i > 0 && static_cast<Wide>(x.max_hi[i - 1]) > lo) {
        const ChildRange &r = x.ranges[--i];
        if (static_cast<Wide>(r.hi) > lo)
            out->push_back(r.child);
    }
    std::sort(out->begin(), out->end());
    out->erase(std::unique(out->begin(), out->end()), out->end());
    return true;
}

// Both walks over the unit's children, through the index where it applies.
void walk_unit(const Position *pos) {
    ObjectInfo *unit_object = pos->unit->unit_object;
    const UnitChildIndex *x = unit_child_index(pos->unit);
    std::vector<uint32_t> pick;
    if (!pick_children(*x, pos, &pick)) {
        search_inlined_subroutine(pos, unit_object, 0);
        search_stack_tracing_call_sites(pos, unit_object, 0);
        return;
    }
    for (uint32_t i : pick)
        inlined_in_child(pos, x->children[i], 0);
    for (uint32_t i : pick)
        call_sites_in_child(pos, x->children[i], 0);
}

void stack_tracing_info(DebugContext *ctx, uint64_t addr, StackTracingInfo **info) {
    ElfFile *file = nullptr;
    ElfSection *sec = nullptr;
    errno = 0;
    const uint64_t link = elf_map_to_link_time_address(ctx, addr, 0, &file, &sec);
    if (file == nullptr) {
        // No file maps the address; a map that could not be read (a data-cache miss among them)
        // is an error, not a missing answer.
        if (errno != 0)
            exception(errno);
        return;
    }
    get_dwarf_stack_frame_info(ctx, file, sec, link);
    if (dwarf_stack_trace_fp == nullptr || dwarf_stack_trace_fp->cmds_cnt == 0)
        return;
    if (elf_bind_search_state(ctx, STACK_NO_FRAME, addr) < 0)
        exception(errno);
    buf = StackTracingInfo{};
    buf.addr = addr + (dwarf_stack_trace_addr - link);
    buf.size = dwarf_stack_trace_size;
    buf.fp = dwarf_stack_trace_fp;
    buf.regs = dwarf_stack_trace_regs;
    buf.reg_cnt = static_cast<int>(dwarf_stack_trace_regs_cnt);
    buf.signal_frame = dwarf_stack_trace_signal_frame;
    uint64_t rt_start = 0;
    CompUnitAddrRange *r = elf_find_unit(ctx, addr, addr, &rt_start);
    if (r != nullptr && r->unit != nullptr && r->unit->unit_object != nullptr) {
        call_site_max = 0;
        buf_sub_max = 0;
        Position pos = {ctx, r->unit, addr, rt_start - r->addr};
        walk_unit(&pos);
    }
    *info = &buf;
}

// --- ISA ---

const char *machine_isa(const ElfFile *file) {
    switch (file->machine) {
    case 1:
        return "M32";
    case 2:
        return "SPARC";
    case 3:
        return "386";
    case 4:
        return "68K";
    case 5:
        return "88K";
    case 7:
        return "860";
    case 8:
        return "MIPS";
    case 20:
        return "PPC";
    case 21:
        return "PPC64";
    case 36:
        return "V800";
    case 42:
        return "SH";
    case 43:
        return "SPARCV9";
    case 44:
        return "TRICORE";
    case 50:
        return "IA_64";
    case 51:
        return "MIPS_X";
    case 52:
        return "COLDFIRE";
    case 62:
        return "X86_64";
    case 87:
        return "V850";
    case 183:
        return "A64";
    case 189:
        return file->elf64 ? "MicroBlaze64" : "MicroBlaze";
    case 243:
        return file->elf64 ? "Riscv64" : "Riscv32";
    }
    return nullptr;
}

// The ISA an ARM mapping symbol sets, or NULL for any other name.
const char *arm_mapping_isa(const char *name) {
    if (name == nullptr || name[0] != '$')
        return nullptr;
    if (strcmp(name, "$a") == 0 || strncmp(name, "$a.", 3) == 0)
        return "ARM";
    if (strcmp(name, "$t") == 0)
        return "Thumb";
    if (strcmp(name, "$t.x") == 0)
        return "ThumbEE";
    if (strcmp(name, "$d") == 0 || strcmp(name, "$d.realdata") == 0)
        return "Data";
    return nullptr;
}

uint64_t symbol_link_start(const ElfFile *file, const ElfSymbolInfo *s) {
    uint64_t v = s->value;
    if (file->type == ET_REL && s->section != nullptr)
        v += s->section->address;
    return v;
}

enum class ArmAnswer { Found, Defaults, None };

ArmAnswer arm_isa(ElfFile *file, ElfSection *sec, uint64_t ip, uint64_t link, const char **isa,
                  uint64_t *range_addr, uint64_t *range_size) {
    ElfSymbolInfo s;
    elf_find_symbol_by_address(sec, link, &s);
    if (s.sym_section != nullptr && s.type == STT_FUNC && s.thumb &&
        link < symbol_link_start(file, &s) + s.size) {
        *isa = "Thumb";
        *range_addr = ip - link + symbol_link_start(file, &s);
        *range_size = s.size;
        return ArmAnswer::Found;
    }
    const char *name = nullptr;
    while (s.sym_section != nullptr && (name = arm_mapping_isa(s.name)) == nullptr)
        elf_prev_symbol_by_address(&s);
    if (s.sym_section == nullptr)
        return ArmAnswer::None;
    const uint64_t start = symbol_link_start(file, &s);
    uint64_t end = sec->address + sec->size;
    ElfSymbolInfo n = s;
    do {
        elf_next_symbol_by_address(&n);
    } while (n.sym_section != nullptr && (n.name == nullptr || n.name[0] != '$'));
    if (n.sym_section != nullptr) {
        end = symbol_link_start(file, &n);
        if (end <= link)
            return ArmAnswer::Defaults;
    }
    *isa = name;
    *range_addr = ip - link + start;
    *range_size = end - start;
    return ArmAnswer::Found;
}

// The 64 KiB block around ip, cut at the boundaries of the memory regions inside it.
void default_isa_range(DebugContext *ctx, uint64_t ip, uint64_t *range_addr, uint64_t *range_size) {
    uint64_t start = ip & ~uint64_t{0xFFFF};
    uint64_t end = start + 0x10000; // wraps to 0 for the last block
    if (elf_get_map(ctx, start, ip | 0xFFFF, &isa_map) < 0)
        return;
    for (uint32_t i = 0; i < isa_map.region_cnt; i++) {
        const MemoryRegion *r = isa_map.regions + i;
        for (uint64_t b : {r->addr, r->addr + r->size}) {
            if (b > ip && (end == 0 || b < end))
                end = b;
            if (b > start && b <= ip)
                start = b;
        }
    }
    *range_addr = start;
    *range_size = end - start;
}

// --- Start-up hooks ---

int frame_map_to_run_time_address(DebugContext *ctx, ElfFile *file, ElfSection *sec, uint64_t addr,
                                  uint64_t *res) {
    errno = 0;
    *res = elf_map_to_run_time_address(ctx, file, sec, addr);
    return errno != 0 ? -1 : 0;
}

int fail_with(int code, const char *text) {
    set_errno(code, text);
    return -1;
}

} // namespace

int elf_reader_get_stack_tracing_info(DebugContext *ctx, uint64_t addr, StackTracingInfo **info) {
    *info = nullptr;
    Trap trap;
    if (!trap_run(&trap, [&] { stack_tracing_info(ctx, addr, info); })) {
        *info = nullptr;
        errno = trap.error;
        return -1;
    }
    return 0;
}

int elf_reader_get_context_isa(DebugContext *ctx, uint64_t ip, const char **isa,
                               uint64_t *range_addr, uint64_t *range_size) {
    *isa = nullptr;
    *range_addr = ip;
    *range_size = 1;
    ElfFile *file = nullptr;
    ElfSection *sec = nullptr;
    uint64_t link = 0;
    ArmAnswer arm = ArmAnswer::None;
    Trap trap;
    const bool ok = trap_run(&trap, [&] {
        link = elf_map_to_link_time_address(ctx, ip, 1, &file, &sec);
        if (file != nullptr && file->machine == EM_ARM && sec != nullptr)
            arm = arm_isa(file, sec, ip, link, isa, range_addr, range_size);
    });
    if (!ok) {
        // Missing or unreadable data gives the defaults.
        *isa = nullptr;
        *range_addr = ip;
        *range_size = 1;
        arm = ArmAnswer::None;
    }
    if (arm == ArmAnswer::Found)
        return 0;
    if (arm == ArmAnswer::Defaults) {
        *isa = nullptr;
        *range_addr = ip;
        *range_size = 1;
        return 0;
    }
    if (file != nullptr)
        *isa = machine_isa(file);
    default_isa_range(ctx, ip, range_addr, range_size);
    return 0;
}

int elf_is_dynamic_loader_name(const char *path) {
    if (path == nullptr)
        return 0;
    const char *base = path;
    for (const char *p = path; *p != 0; p++) {
        if (*p == '/' || *p == '\\')
            base = p + 1;
    }
    const size_t len = strlen(base);
    if (len <= 6)
        return 0;
    if (strncmp(base, "ld.so.", 6) == 0)
        return 1;
    if (strncmp(base, "ld-", 3) != 0)
        return 0;
    // ld-2.17.so, and also versioned names such as ld-linux-x86-64.so.2.
    return strcmp(base + len - 3, ".so") == 0 || strstr(base + 3, ".so.") != nullptr;
}

int elf_reader_get_symbol_file_info(DebugContext *ctx, uint64_t addr, SymbolFileInfo **info) {
    *info = nullptr;
    errno = 0;
    ElfFile *file = nullptr;
    Trap trap;
    const bool ok = trap_run(&trap, [&] {
        file = elf_list_first(ctx, addr, addr);
        if (file == nullptr)
            return;
        const MemoryRegion *r = elf_list_region(ctx);
        SymbolFileInfo *f = static_cast<SymbolFileInfo *>(tmp_alloc_zero(sizeof(SymbolFileInfo)));
        if (r != nullptr) {
            f->addr = r->addr;
            f->size = r->size;
        }
        ElfFile *debug = get_dwarf_file(file);
        f->file_name = (debug != nullptr ? debug : file)->name;
        f->dyn_loader = elf_is_dynamic_loader_name(file->name);
        *info = f;
    });
    const int err = ok ? errno : trap.error;
    elf_list_done(ctx);
    if (*info != nullptr)
        return 0;
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

int elf_reader_get_funccall_info(const Symbol *func, const Symbol **args, unsigned args_cnt,
                                 FunctionCallInfo **info) {
    *info = nullptr;
    const ElfReaderSymbol *s = elf_symbol_of(func);
    if (s->obj == nullptr || s->obj->unit == nullptr)
        return fail_with(ERR_OTHER, "Func call injection info not available");
    FunctionCallInfo *f = static_cast<FunctionCallInfo *>(tmp_alloc_zero(sizeof(FunctionCallInfo)));
    f->numbering = s->obj->unit->reg_numbering;
    f->ctx = s->ctx;
    f->func = const_cast<Symbol *>(func);
    f->args = const_cast<Symbol **>(args);
    f->args_cnt = args_cnt;
    if (get_function_call_location_expression(f) < 0)
        return -1;
    *info = f;
    return 0;
}

void elf_reader_ini_frames() {
    DwarfFrameHooks frame = {};
    frame.map_to_run_time_address = frame_map_to_run_time_address;
    dwarf_frame_set_hooks(&frame);
    CallSequenceSymbolHooks calls = {
        .get_symbol_class = get_symbol_class,
        .get_symbol_type = get_symbol_type,
        .get_symbol_base_type = get_symbol_base_type,
        .get_symbol_children = get_symbol_children,
        .get_symbol_size = get_symbol_size,
        .get_symbol_type_class = get_symbol_type_class,
    };
    call_sequence_set_symbol_hooks(&calls);
    ContextLayerHooks layer = {};
    layer.get_context_isa = get_context_isa;
    context_layer_set_hooks(&layer);
}
