// Symbol lookup by address for the ELF/DWARF reader: the outermost scope of the unit whose
// ranges hold the address (the out-of-line function, as disassembly labels and stack walks
// need it; inlined calls reach users as inlined frames), static data by address, the ELF symbol
// tables with the PLT pseudo functions, and the PLT section test.
#include "services/symbols/symbols_elf_addr.h"

#include <elf.h>

#include <cerrno>
#include <cstring>

#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_attrs.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/dwarf/dwarf_expr_transform.h"
#include "services/dwarf/dwarf_ranges.h"
#include "services/elf/elf.h"
#include "services/elf/elf_map.h"
#include "services/elf/elf_symbols.h"
#include "services/symbols/symbols_elf.h"
#include "services/symbols/symbols_elf_names.h"
#include "services/symbols/symbols_mux.h"

namespace {

// Bounds two walks. The recursions over the entry tree raise ERR_INV_DWARF past this depth, while
// the type chain in data_size just gives up, so a type that refers back to itself can't loop
// forever.
constexpr unsigned max_walk_depth = 256;
constexpr uint16_t at_byte_size = 0x0b;

// One address in run-time and link-time form. When unit is NULL, section and link_addr stay zero
// and must not be used for range tests.
struct Position {
    CompUnit *unit;      // NULL: no unit holds the address
    ElfSection *section; // code section of the unit's range, or NULL
    uint64_t link_addr;
    uint64_t addr;
};

// Relies on the context that elf_bind_search_state has set, so bind before calling it.
void build_position(uint64_t addr, Position *pos) {
    *pos = Position{};
    pos->addr = addr;
    uint64_t rt_start = 0;
    CompUnitAddrRange *r = elf_find_unit(elf_sym_ctx(), addr, addr, &rt_start);
    if (r == nullptr || r->unit == nullptr)
        return;
    pos->unit = r->unit;
    // Section index 0 or one past the file's table leaves section NULL instead of pointing outside
    // the array.
    if (r->section != 0 && r->unit->file != nullptr && r->section < r->unit->file->section_cnt)
        pos->section = r->unit->file->sections + r->section;
    // Moves the offset within the run-time range onto the link-time range: with addr
    // 0x7f0000001234, rt_start 0x7f0000001000 and r->addr 0x401000 the result is 0x401234.
    pos->link_addr = addr - rt_start + r->addr;
}

// Entries with these tags are tested by address range and searched for children; the walkers below
// treat other entries as data or skip them.
bool is_addr_scope_tag(uint16_t tag) {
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
    case 0x39:
    case 0x3c:
        return true;
    }
    return false;
}

// A number attribute; false when the entry lacks it, other errors raise.
bool num_attr(ObjectInfo *obj, uint16_t attr, uint64_t *value) {
    PropertyValue v = {};
    Trap trap;
    // trap_run returns zero when the lambda raised. Only "not found" becomes a plain false; the
    // rest is raised again for the caller's trap.
    if (!trap_run(&trap, [&] {
            read_and_evaluate_dwarf_object_property(elf_sym_ctx(), elf_sym_frame(), obj, attr, &v);
            *value = get_numeric_property_value(&v);
        })) {
        if (get_error_code(trap.error) == ERR_SYM_NOT_FOUND)
            return false;
        exception(trap.error);
    }
    return true;
}

// The byte size of a data entry: its own, else its type's through typedefs and qualifiers
// (compilers put the size on the type only).
bool data_size(ObjectInfo *obj, uint64_t *size) {
    if (num_attr(obj, at_byte_size, size))
        return true;
    ObjectInfo *t = obj->type;
    for (unsigned i = 0; t != nullptr && i < max_walk_depth; i++, t = t->type) {
        if (num_attr(t, at_byte_size, size))
            return true;
        // Only typedef, const and volatile may be looked through. Another type without a size ends
        // the search, since the size of what it refers to is not the size of the object.
        if (t->tag != DW_TAG_typedef && t->tag != DW_TAG_const_type &&
            t->tag != DW_TAG_volatile_type)
            return false;
    }
    return false;
}

// Depth-first search with two positions: q is the address looked for, f the place whose scopes
// decide which variables count. A scope that holds q is returned at once without looking inside,
// which is what makes the result the outermost one. A scope that doesn't hold it is still
// searched, because nested entries can have ranges or storage of their own.
ObjectInfo *find_by_addr_in_unit(ObjectInfo *scope, unsigned depth, const Position *q,
                                 const Position *f) {
    if (depth > max_walk_depth)
        str_exception(ERR_INV_DWARF, "Debug information nests too deep");
    // Data entries count only in scopes that hold the frame's address, so the locals of other
    // functions are not evaluated against this frame.
    bool holds_frame =
        f != nullptr && f->unit != nullptr && dwarf_check_in_range(scope, f->section, f->link_addr);
    // The unit's own variables count wherever in the unit the frame stands, even if the unit
    // entry's ranges miss the address.
    if (f != nullptr && f->unit != nullptr && scope == f->unit->unit_object)
        holds_frame = true;
    for (ObjectInfo *c = get_dwarf_children(scope); c != nullptr; c = c->sibling) {
        if (is_addr_scope_tag(c->tag)) {
            if (q->unit != nullptr && dwarf_check_in_range(c, q->section, q->link_addr))
                return c;
            ObjectInfo *hit = find_by_addr_in_unit(c, depth + 1, q, f);
            if (hit != nullptr)
                return hit;
            continue;
        }
        // Parameters are considered only with a real frame; variables also without one, as static
        // data needs none.
        bool data = c->tag == DW_TAG_variable ||
                    (elf_sym_frame() != STACK_NO_FRAME &&
                     (c->tag == DW_TAG_formal_parameter || c->tag == 0x0c || c->tag == 0x18));
        if (!data || !holds_frame || !(c->flags & DOIF_location))
            continue;
        uint64_t loc = 0;
        bool have = false;
        Trap trap;
        // A location that can't be evaluated to a number skips this entry and lets the search go
        // on. The test against loc also keeps the subtraction below from wrapping.
        if (trap_run(&trap, [&] { have = num_attr(c, DW_AT_location, &loc); }) == 0 || !have ||
            q->addr < loc)
            continue;
        uint64_t size = 0;
        // The end is exclusive: for 8 bytes at 0x601040, address 0x601047 gives 7 and matches,
        // 0x601048 gives 8 and does not. An unknown size never matches.
        if (data_size(c, &size) && q->addr - loc < size)
            return c;
    }
    return nullptr;
}

// Filters what may label an address: objects and functions pass, untyped symbols only under the
// conditions below, and other types, such as section or file symbols, do not.
bool acceptable(const ElfSymbolInfo *info) {
    switch (info->type) {
    case STT_OBJECT:
    case STT_FUNC:
        return true;
    case STT_NOTYPE: {
        // Names starting with '$' include the ARM mapping symbols, which mark instruction-set or
        // data stretches and are no use as labels.
        if (info->name != nullptr && info->name[0] == '$')
            return false;
        if (info->section_index == SHN_ABS)
            return true;
        const ElfSection *s = info->section;
        // The upper bound is inclusive, so a label placed right at the section's end passes.
        return s != nullptr && (s->flags & SHF_ALLOC) && info->value >= s->address &&
               info->value <= s->address + s->size;
    }
    }
    return false;
}

bool section_named(const ElfSection *s, const char *name) {
    return s != nullptr && s->name != nullptr && strcmp(s->name, name) == 0;
}

// The reader pointer is how symbol_reader_of tells this reader's symbols from others. The frame is
// set explicitly because the zero left by the allocation is not the "no frame" value.
ElfReaderSymbol *new_symbol() {
    ElfReaderSymbol *s = static_cast<ElfReaderSymbol *>(tmp_alloc_zero(sizeof(ElfReaderSymbol)));
    s->reader = &elf_reader_symbol_reader;
    s->frame = STACK_NO_FRAME;
    return s;
}

// Step 5: the ELF tables (and the PLT) at the address; NULL when they tell nothing.
ElfReaderSymbol *find_in_elf_tables(DebugContext *ctx, uint64_t addr, bool *beyond) {
    *beyond = false;
    ElfFile *file = nullptr;
    ElfSection *sec = nullptr;
    uint64_t link = elf_map_to_link_time_address(elf_sym_ctx(), addr, 1, &file, &sec);
    if (sec == nullptr)
        return nullptr;
    ElfSymbolInfo info;
    elf_find_symbol_by_address(sec, link, &info);
    // Steps back to the nearest acceptable symbol; sym_section becomes NULL when none is left.
    while (info.sym_section != nullptr && !acceptable(&info))
        elf_prev_symbol_by_address(&info);
    if (info.sym_section != nullptr) {
        uint64_t start = info.value;
        // In relocatable files symbol values are offsets into their section, while link is an
        // address.
        if (info.section != nullptr && file->type == ET_REL)
            start += info.section->address;
        // A symbol of size 0 has no known end, so it is taken for any address after it. With start
        // 0x401000 and size 0x20, 0x40101f still matches and 0x401020 does not.
        if (info.size == 0 || link < start + info.size) {
            ElfReaderSymbol *s = nullptr;
            elf_qrx_symbol(ctx, &info, &s);
            return s;
        }
        *beyond = true;
        return nullptr;
    }
    // Reached only when no acceptable symbol was found going back from the address.
    if (!section_named(sec, ".plt"))
        return nullptr;
    // The PLT entries belong to the program's file, not to its debug file.
    ElfFile *program = nullptr;
    ElfSection *plt = nullptr;
    elf_map_to_link_time_address(elf_sym_ctx(), addr, 0, &program, &plt);
    if (program == nullptr || !section_named(plt, ".plt"))
        plt = sec;
    uint32_t first = 0, entry = 0;
    // Addresses in the part before the first entry have no pseudo function; refusing them also
    // keeps the index computation from wrapping.
    if (elf_get_plt_entry_size(plt->file, &first, &entry) < 0 || entry == 0 ||
        link < plt->address + first)
        return nullptr;
    ElfReaderSymbol *s = new_symbol();
    s->sym_class = SYM_CLASS_FUNCTION;
    // tbl holds the PLT section here, not a symbol table; elf_reader_get_symbol_name tells the two
    // apart by section type.
    s->tbl = plt;
    s->pseudo_size = first;
    s->dimension = entry;
    // Each byte of an entry gives the same index: with the section at 0x1000, first 16 and entry
    // 16, link 0x1034 gives 0x24 / 16 = 2.
    s->index = static_cast<uint32_t>((link - plt->address - first) / entry);
    s->ctx = context_get_group(ctx, CONTEXT_GROUP_SYMBOLS);
    return s;
}

// Inlined subroutines (0x1d) are left out, with everything below them: their variables are listed
// for their own frames.
bool is_local_scope_tag(uint16_t tag) {
    return tag != 0x1d && is_addr_scope_tag(tag);
}

// Packs the callback and its symbol into the single argument that elf_save_symbols_state passes to
// call_back.
struct EnumerateCall {
    EnumerateSymbolsCallBack callback;
    void *args;
    ElfReaderSymbol *sym;
};

void call_back(void *arg) {
    EnumerateCall *c = static_cast<EnumerateCall *>(arg);
    c->callback(c->args, symbol_of(c->sym));
}

// Parameters and locals in scope at the position, in tree order: inner scopes are walked where
// they stand among their parent's entries. The unit's own variables are never listed.
void enumerate_local_vars(ObjectInfo *scope, unsigned depth, const Position *pos,
                          EnumerateSymbolsCallBack callback, void *args) {
    if (depth > max_walk_depth)
        str_exception(ERR_INV_DWARF, "Debug information nests too deep");
    // Each scope is judged on its own, and nested scopes are walked even when this one fails the
    // test. Depth 0 stands for the unit.
    bool inside = depth > 0 && dwarf_check_in_range(scope, pos->section, pos->link_addr);
    for (ObjectInfo *c = get_dwarf_children(scope); c != nullptr; c = c->sibling) {
        if (is_local_scope_tag(c->tag)) {
            enumerate_local_vars(c, depth + 1, pos, callback, args);
            continue;
        }
        if (!inside || (c->tag != DW_TAG_formal_parameter && c->tag != 0x0c && c->tag != 0x18 &&
                        c->tag != DW_TAG_variable))
            continue;
        EnumerateCall call = {callback, args, nullptr};
        elf_object2symbol(nullptr, elf_find_definition(c), &call.sym);
        // The callback may search symbols itself.
        if (elf_save_symbols_state(call_back, &call) < 0)
            exception(errno);
    }
}

} // namespace

int elf_reader_enumerate_symbols(DebugContext *ctx, int frame, EnumerateSymbolsCallBack callback,
                                 void *args) {
    if (ctx == nullptr) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    Trap trap;
    if (!trap_run(&trap, [&] {
            StackFrame *info = nullptr;
            if (frame != STACK_NO_FRAME && symbols_get_frame_info(ctx, frame, &info) < 0)
                exception(errno);
            if (elf_bind_search_state(ctx, frame, 0) < 0)
                exception(errno);
            // Without a frame, and likewise without a unit below, the call succeeds and lists
            // nothing.
            if (elf_sym_frame() == STACK_NO_FRAME)
                return;
            Position pos;
            build_position(elf_sym_ip(), &pos);
            if (pos.unit == nullptr)
                return;
            ObjectInfo *start = pos.unit->unit_object;
            unsigned depth = 0;
            if (info != nullptr && info->function_id != nullptr) {
                // The frame of an inlined subroutine lists that subroutine's entries only.
                Symbol *func = nullptr;
                if (symbols_mux_id2symbol(info->function_id, &func) < 0)
                    exception(errno);
                // The reader must be checked first: obj may be read only from a symbol that
                // belongs to this reader.
                if (symbol_reader_of(func) != &elf_reader_symbol_reader ||
                    elf_symbol_of(func)->obj == nullptr)
                    str_exception(ERR_OTHER, "Invalid stack framme info");
                start = elf_symbol_of(func)->obj;
                // Starting at 1 makes the subroutine's own entries eligible; at 0 they would be
                // passed over like the unit's variables.
                depth = 1;
            }
            enumerate_local_vars(start, depth, &pos, callback, args);
        })) {
        errno = trap.error;
        return -1;
    }
    return 0;
}

// Tries three sources in order: the entries of the unit holding addr, the ELF tables, then the
// entries of the unit where the frame stands. The first answer wins.
int elf_reader_find_symbol_by_addr(DebugContext *ctx, int frame, uint64_t addr, Symbol **sym) {
    *sym = nullptr;
    elf_set_find_symbol_list(nullptr);
    if (ctx == nullptr) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    ElfReaderSymbol *result = nullptr;
    Trap trap;
    if (!trap_run(&trap, [&] {
            if (elf_bind_search_state(ctx, frame, addr) < 0)
                exception(errno);
            Position q, fpos;
            build_position(addr, &q);
            const Position *f = &q;
            // The frame may stand elsewhere than the address asked about, so it then needs a
            // position of its own.
            if (elf_sym_ip() != addr) {
                build_position(elf_sym_ip(), &fpos);
                f = &fpos;
            }
            ObjectInfo *hit = nullptr;
            if (q.unit != nullptr)
                hit = find_by_addr_in_unit(q.unit->unit_object, 0, &q,
                                           f->unit != nullptr ? f : nullptr);
            if (hit == nullptr) {
                bool beyond = false;
                result = find_in_elf_tables(ctx, addr, &beyond);
                if (result != nullptr)
                    return;
            }
            // A stack address, for example, lies in no unit; this walk finds the frame's local or
            // parameter stored there.
            if (hit == nullptr && f->unit != nullptr)
                hit = find_by_addr_in_unit(f->unit->unit_object, 0, &q, f);
            if (hit != nullptr)
                elf_object2symbol(nullptr, hit, &result);
        })) {
        errno = trap.error;
        return -1;
    }
    if (result == nullptr) {
        errno = ERR_SYM_NOT_FOUND;
        return -1;
    }
    *sym = symbol_of(result);
    return 0;
}

uint64_t elf_reader_is_plt_section(DebugContext *ctx, uint64_t addr) {
    ElfFile *file = nullptr;
    ElfSection *sec = nullptr;
    uint64_t link = 0;
    Trap trap;
    if (!trap_run(&trap, [&] { link = elf_map_to_link_time_address(ctx, addr, 0, &file, &sec); }))
        return 0;
    if (link == 0 || sec == nullptr || sec->name == nullptr)
        return 0;
    // Subtracts the offset into the section from addr: with addr 0x7f0000001034, link 0x1034 and
    // section address 0x1020 the result is 0x7f0000001020.
    if (strcmp(sec->name, ".plt") == 0)
        return addr + sec->address - link;
    return 0;
}

// The order of the tests matters, because index means something different in each kind of symbol:
// a constant, a standard type, a PLT entry or a symbol table slot.
int elf_reader_get_symbol_name(const Symbol *sym, char **name) {
    const ElfReaderSymbol *s = elf_symbol_of(sym);
    *name = nullptr;
    if (s->obj != nullptr) {
        *name = const_cast<char *>(s->obj->name);
        return 0;
    }
    if (s->base != nullptr) {
        if (s->sym_class == SYM_CLASS_VALUE)
            *name = const_cast<char *>(elf_constant_name(s->index));
        return 0;
    }
    if (s->tbl == nullptr) {
        if (s->sym_class == SYM_CLASS_TYPE)
            *name = const_cast<char *>(elf_std_type_name(s->index));
        return 0;
    }
    if (s->tbl->type != SHT_SYMTAB && s->tbl->type != SHT_DYNSYM) {
        ElfSymbolInfo info;
        int64_t addend = 0;
        if (elf_find_plt_dynsym(s->tbl, s->index, &info, &addend) < 0)
            return -1;
        const char *base = info.name != nullptr ? info.name : "";
        // Formatted whole in temporary memory: dynamic symbol names have no length limit.
        *name = addend != 0 ? tmp_printf("%s@plt+0x%x", base, static_cast<unsigned>(addend))
                            : tmp_printf("%s@plt", base);
        return 0;
    }
    ElfSymbolInfo info;
    Trap trap;
    if (!trap_run(&trap, [&] { unpack_elf_symbol_info(s->tbl, s->index, &info); }))
        return -1;
    if (info.name == nullptr)
        return 0;
    // "memcpy@@GLIBC_2.14" becomes "memcpy", in a copy because the original is left untouched. A
    // name with a single "@" stays whole.
    const char *cut = strstr(info.name, "@@");
    *name = cut != nullptr ? tmp_strndup(info.name, static_cast<size_t>(cut - info.name))
                           : const_cast<char *>(info.name);
    return 0;
}
