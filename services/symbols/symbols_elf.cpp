/*
 * Keeps the state one symbol operation works in (context, frame, instruction address, result list)
 * and turns DWARF entries and ELF table rows into symbol records. Creating a record from a DWARF
 * entry also binds it: a trial evaluation of size and address can decide whether the symbol
 * depends on the current frame or may belong to the whole process. Candidates collected in the
 * result list are de-duplicated and ranked there, and the find-next slot then takes them off the
 * head one by one. Nested symbol work overwrites the same state, so it has to run through the
 * save-and-restore wrapper. Start-up registers the reader's table and gives the DWARF evaluator,
 * the expression transformer and the ELF loader hooks back into this code.
 */
#include "services/symbols/symbols_elf.h"

#include <elf.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/debug/memory_map_service.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/dwarf/dwarf_expr_machine.h"
#include "services/dwarf/dwarf_loclists.h"
#include "services/elf/elf.h"
#include "services/elf/elf_loader.h"
#include "services/elf/elf_map.h"
#include "services/elf/elf_symbols.h"
#include "services/symbols/symbols_elf_addr.h"
#include "services/symbols/symbols_elf_frames.h"
#include "services/symbols/symbols_elf_location.h"
#include "services/symbols/symbols_elf_names.h"
#include "services/symbols/symbols_elf_sizes.h"
#include "services/symbols/symbols_elf_tables.h"
#include "services/symbols/symbols_elf_types.h"
#include "services/symbols/symbols_lib.h"
#include "services/symbols/symbols_mux.h"

namespace {

// The operation in progress: its context, frame, the instruction address that selects scopes,
// and the current result list.
DebugContext *sym_ctx;
int sym_frame = STACK_NO_FRAME;
uint64_t sym_ip;
// Linked through next. Popping the head also clears that record's link, so a saved head is good
// only while nobody pops from the same list.
ElfReaderSymbol *find_symbol_list;

// Working storage of reader_is_valid; its contents mean nothing outside one call.
MemoryMap valid_map;

// DWARF tags the shared DWARF header does not name.
constexpr uint16_t tag_member = 0x0d;
constexpr uint16_t tag_inheritance = 0x1c;
constexpr uint16_t tag_ptr_to_member_type = 0x1f;
constexpr uint16_t tag_packed_type = 0x2d;
constexpr uint16_t tag_dwarf_procedure = 0x36;
constexpr uint16_t tag_restrict_type = 0x37;
constexpr uint16_t tag_shared_type = 0x40;
constexpr uint16_t tag_rvalue_reference_type = 0x42;
constexpr uint16_t tag_reference_type = 0x10;
constexpr uint16_t tag_label = 0x0a;

// Walks along type chains stop here; a longer chain is a cycle in the debug data.
constexpr unsigned max_type_chain = 256;

// Language codes compared with unit->language; C and Ada units get their own rules when a symbol
// is bound.
#define DW_LANG_C89_ 0x1
#define DW_LANG_C_ 0x2
#define DW_LANG_Ada83_ 0x3
#define DW_LANG_C99_ 0xc
#define DW_LANG_Ada95_ 0xd
#define DW_LANG_C11_ 0x1d

// An entry without a unit counts as not C, which sends its types to the address test instead of
// leaving them unbound outright.
bool is_c_language(const ObjectInfo *obj) {
    if (obj == nullptr || obj->unit == nullptr)
        return false;
    switch (obj->unit->language) {
    case DW_LANG_C89_:
    case DW_LANG_C_:
    case DW_LANG_C99_:
    case DW_LANG_C11_:
        return true;
    }
    return false;
}

bool is_ada_language(const ObjectInfo *obj) {
    return obj != nullptr && obj->unit != nullptr &&
           (obj->unit->language == DW_LANG_Ada83_ || obj->unit->language == DW_LANG_Ada95_);
}

// Zeroed memory leaves the flags, pointers and ranking fields clear, so callers set just what
// applies. The frame needs its own assignment because 0 is a real frame number.
ElfReaderSymbol *alloc_symbol() {
    ElfReaderSymbol *s = static_cast<ElfReaderSymbol *>(tmp_alloc_zero(sizeof(ElfReaderSymbol)));
    s->reader = &elf_reader_symbol_reader;
    s->frame = STACK_NO_FRAME;
    return s;
}

DebugContext *symbols_group(DebugContext *ctx) {
    return ctx == nullptr ? nullptr : context_get_group(ctx, CONTEXT_GROUP_SYMBOLS);
}

// Base-class entries count as members too: both are located by an offset in the enclosing object,
// not by an address.
bool is_member_tag(uint16_t tag) {
    return tag == tag_member || tag == tag_inheritance;
}

// The size is computable and, for a reference, so is the address (or a member's offset): then
// the symbol's value does not depend on a frame.
struct AddrSizeCheck {
    ElfReaderSymbol *sym;
};

// Reports failure by raising, since it runs under the trap of elf_save_symbols_state. The values
// read are thrown away; what counts is whether they could be computed.
void check_addr_and_size(void *arg) {
    ElfReaderSymbol *s = static_cast<AddrSizeCheck *>(arg)->sym;
    uint64_t v = 0;
    if (get_symbol_size(symbol_of(s), &v) < 0)
        exception(errno);
    if (s->sym_class != SYM_CLASS_REFERENCE)
        return;
    // A member has no address without an object around it, so asking for its address would make it
    // look frame-dependent. Its offset is the fair test.
    int rc = s->obj != nullptr && is_member_tag(s->obj->tag) ? get_symbol_offset(symbol_of(s), &v)
                                                             : get_symbol_address(symbol_of(s), &v);
    if (rc < 0)
        exception(errno);
}

// The trial works because bind_symbol has already given the symbol the group context and no frame:
// if size or address cannot be computed in that state, a frame is needed. Evaluation can rebind
// the reader, so the test goes through elf_save_symbols_state. Ada symbols are bound without a
// trial.
bool address_test_binds(ElfReaderSymbol *s) {
    if (is_ada_language(s->obj))
        return true;
    AddrSizeCheck check = {s};
    return elf_save_symbols_state(check_addr_and_size, &check) < 0;
}

// Types whose DIE stays with the process whatever the frame; others take the address test.
bool type_binds(ElfReaderSymbol *s) {
    // Looks through typedefs and qualifiers until a tag decides. A const typedef of a base type
    // passes two links, reaches DW_TAG_base_type and stays unbound.
    ObjectInfo *t = s->obj;
    for (unsigned depth = 0; t != nullptr && depth < max_type_chain; depth++) {
        switch (t->tag) {
        case DW_TAG_typedef:
        case DW_TAG_const_type:
        case tag_packed_type:
        case DW_TAG_volatile_type:
        case tag_restrict_type:
        case tag_shared_type:
            t = t->type;
            continue;
        case DW_TAG_class_type:
        case DW_TAG_pointer_type:
        case tag_reference_type:
        case DW_TAG_structure_type:
        case DW_TAG_union_type:
        case tag_rvalue_reference_type:
            // The language is that of the type reached, not of the typedef or qualifier the walk
            // began with, while the address test still runs on the original symbol.
            if (is_c_language(t))
                return false;
            return address_test_binds(s);
        case DW_TAG_enumeration_type:
        case DW_TAG_subroutine_type:
        case tag_ptr_to_member_type:
        case DW_TAG_base_type:
        case TAG_fund_type:
            return false;
        default:
            return address_test_binds(s);
        }
    }
    // Reached when the chain ends in no type at all, such as a typedef without a target, or when
    // max_type_chain links were followed.
    return address_test_binds(s);
}

// The order matters: a member found through "this" or an entry flagged DOIF_need_frame is bound
// before the class is looked at, even if its class would say otherwise.
bool binds_to_frame(ElfReaderSymbol *s) {
    if (s->this_obj != nullptr || (s->obj != nullptr && (s->obj->flags & DOIF_need_frame)) ||
        (s->var_obj != nullptr && (s->var_obj->flags & DOIF_need_frame)))
        return true;
    // Only labels recognised as assembly functions carry has_size here. Their address and size are
    // already known, so they stay unbound although the function class below would bind them.
    if (s->has_size)
        return false;
    switch (s->sym_class) {
    case SYM_CLASS_VALUE:
        return false;
    case SYM_CLASS_FUNCTION:
    case SYM_CLASS_COMP_UNIT:
    case SYM_CLASS_BLOCK:
    case SYM_CLASS_NAMESPACE:
        return true;
    case SYM_CLASS_TYPE:
        return s->obj != nullptr && type_binds(s);
    default:
        return s->obj != nullptr && address_test_binds(s);
    }
}

// Binds a new symbol to the reader's current context and frame.
void bind_symbol(ElfReaderSymbol *s) {
    // The unbound form is filled in first because binds_to_frame may evaluate the symbol and must
    // see it without a frame. Setting the frame earlier would let the trial succeed for the wrong
    // reason.
    DebugContext *group = symbols_group(sym_ctx);
    s->ctx = group;
    s->frame = STACK_NO_FRAME;
    // Without a current frame the test is skipped entirely, which also saves the trial evaluation.
    if (sym_frame != STACK_NO_FRAME && binds_to_frame(s)) {
        s->ctx = sym_ctx;
        s->frame = sym_frame;
        return;
    }
    if (group == sym_ctx)
        return;
    // Some unbound symbols still keep the searched context instead of the group: references, and
    // class, structure or union types outside C. So a context that differs from the group does not
    // imply a frame.
    uint16_t tag = s->obj != nullptr ? s->obj->tag : 0;
    if (s->sym_class == SYM_CLASS_REFERENCE ||
        (s->sym_class == SYM_CLASS_TYPE &&
         (tag == DW_TAG_class_type || tag == DW_TAG_structure_type || tag == DW_TAG_union_type) &&
         !is_c_language(s->obj)))
        s->ctx = sym_ctx;
}

// The first test that tells two candidates apart decides; >0: a is better.
typedef int (*RankTest)(const ElfReaderSymbol *a, const ElfReaderSymbol *b);

int by_location(const ElfReaderSymbol *a, const ElfReaderSymbol *b) {
    return int(a->has_location != 0) - int(b->has_location != 0);
}
int by_not_weak(const ElfReaderSymbol *a, const ElfReaderSymbol *b) {
    return int(b->weak != 0) - int(a->weak != 0);
}
// A match in a deeper scope beats one further out, as an inner declaration hides an outer one.
int by_level(const ElfReaderSymbol *a, const ElfReaderSymbol *b) {
    return a->level > b->level ? 1 : a->level < b->level ? -1 : 0;
}
int by_die(const ElfReaderSymbol *a, const ElfReaderSymbol *b) {
    return int(a->obj != nullptr) - int(b->obj != nullptr);
}
int by_priority(const ElfReaderSymbol *a, const ElfReaderSymbol *b) {
    return int(a->priority) - int(b->priority);
}
// A member reached through "this" loses to a candidate found directly, provided all earlier tests
// tie.
int by_not_this(const ElfReaderSymbol *a, const ElfReaderSymbol *b) {
    return int(b->this_obj != nullptr) - int(a->this_obj != nullptr);
}
int by_not_dynsym(const ElfReaderSymbol *a, const ElfReaderSymbol *b) {
    return int(b->dynsym != 0) - int(a->dynsym != 0);
}
// Positions are distinct within one list, so as the last test this leaves no ties; the candidate
// found earlier wins.
int by_position(const ElfReaderSymbol *a, const ElfReaderSymbol *b) {
    return a->position < b->position ? 1 : a->position > b->position ? -1 : 0;
}

// Which of two candidates for the same entity survives.
const RankTest duplicate_order[] = {by_location, by_not_weak,   by_level,
                                    by_priority, by_not_dynsym, by_position};
// The order of the survivors.
const RankTest result_order[] = {by_location, by_not_weak, by_level,      by_die,
                                 by_priority, by_not_this, by_not_dynsym, by_position};

template <size_t N>
int compare_rank(const RankTest (&tests)[N], const ElfReaderSymbol *a, const ElfReaderSymbol *b) {
    for (RankTest t : tests) {
        int d = t(a, b);
        if (d != 0)
            return d;
    }
    return 0;
}

// These four fields must stay the same as those compared in entity_less. If one function tested a
// field the other ignores, duplicates might not end up next to each other and would survive the
// merge.
bool same_entity(const ElfReaderSymbol *a, const ElfReaderSymbol *b) {
    return a->obj == b->obj && a->this_obj == b->this_obj && a->tbl == b->tbl &&
           a->index == b->index;
}

bool entity_less(const ElfReaderSymbol *a, const ElfReaderSymbol *b) {
    // std::less gives a total order even for pointers into unrelated objects, which the built-in <
    // does not promise and sorting needs.
    if (a->obj != b->obj)
        return std::less<const void *>()(a->obj, b->obj);
    if (a->this_obj != b->this_obj)
        return std::less<const void *>()(a->this_obj, b->this_obj);
    if (a->tbl != b->tbl)
        return std::less<const void *>()(a->tbl, b->tbl);
    return a->index < b->index;
}

int fail_with(int code, const char *text) {
    set_errno(code, text);
    return -1;
}

// --- The reader's slots ---

int reader_find_next_symbol(Symbol **sym) {
    ElfReaderSymbol *s = find_symbol_list;
    if (s == nullptr) {
        *sym = nullptr;
        return fail_with(ERR_SYM_NOT_FOUND, nullptr);
    }
    // The link is cleared so that the symbol handed out does not drag the remaining candidates
    // along.
    find_symbol_list = s->next;
    s->next = nullptr;
    *sym = symbol_of(s);
    return 0;
}

int reader_get_symbol_class(const Symbol *sym, int *sym_class) {
    *sym_class = elf_symbol_of(sym)->sym_class;
    return 0;
}

int reader_get_symbol_update_policy(const Symbol *sym, DebugContext **owner, int *policy) {
    // A symbol bound to a frame can change whenever the thread runs; an unbound one holds until
    // the memory map changes.
    const ElfReaderSymbol *s = elf_symbol_of(sym);
    *owner = s->ctx;
    *policy =
        s->frame != STACK_NO_FRAME ? UPDATE_ON_EXE_STATE_CHANGES : UPDATE_ON_MEMORY_MAP_CHANGES;
    return 0;
}

int reader_get_symbol_frame(const Symbol *sym, DebugContext **ctx, int *frame) {
    const ElfReaderSymbol *s = elf_symbol_of(sym);
    int n = s->frame;
    // The top frame is kept as a marker and turned into a number at each call, because its number
    // changes as the stack grows and shrinks. On failure neither output is written.
    if (n == STACK_TOP_FRAME) {
        n = symbols_get_top_frame(s->ctx);
        if (n < 0)
            return -1;
    }
    *ctx = s->ctx;
    *frame = n;
    return 0;
}

int reader_get_array_symbol(const Symbol *sym, uint64_t length, Symbol **ptr) {
    ElfReaderSymbol *s = elf_symbol_of(sym);
    *ptr = nullptr;
    if (s->sym_class != SYM_CLASS_UNKNOWN && s->sym_class != SYM_CLASS_TYPE)
        return fail_with(ERR_OTHER, "Wrong object kind");
    // The new type takes over the context and frame of its element type. A length of 10 gives an
    // array of ten elements, while length 0 gives a pointer to the base type.
    ElfReaderSymbol *a = alloc_symbol();
    a->sym_class = SYM_CLASS_TYPE;
    a->ctx = s->ctx;
    a->frame = s->frame;
    a->base = s;
    a->length = length;
    *ptr = symbol_of(a);
    return 0;
}

int reader_is_valid(DebugContext *ctx, uint64_t addr) {
    if (elf_get_map(ctx, addr, addr, &valid_map) < 0)
        return 0;
    // One region at the address that opens as an ELF file is enough. A failed map lookup is
    // answered with 0, not reported as an error.
    for (uint32_t i = 0; i < valid_map.region_cnt; i++) {
        if (elf_open_memory_region_file(valid_map.regions + i, nullptr) != nullptr)
            return 1;
    }
    return 0;
}

void event_map_changed(DebugContext *, void *) {
    elf_invalidate();
}

// The machine's private symbol-value operation: the current value of the symbol an ID names.
int machine_symbol_value(DebugContext *, StackFrame *, const char *id, void **value, size_t *size,
                         int *big_endian) {
    // What is read depends on the symbol restored from the ID; the context and frame passed by the
    // evaluator are not used.
    Symbol *sym = nullptr;
    if (id2symbol(id, &sym) < 0)
        return -1;
    return get_symbol_value(sym, value, size, big_endian);
}

// The transformer's DW_OP_GNU_variable_value: the ID of a DIE's symbol, bound to ctx and frame.
const char *transformer_object_symbol_id(DebugContext *ctx, int frame, ObjectInfo *obj) {
    // elf_object2symbol binds to the reader's current state, so the wanted context and frame are
    // swapped in around it. The restore has no trap and relies on that function raising nothing.
    // sym_ip is not touched, since creating the symbol does not read it.
    DebugContext *saved_ctx = sym_ctx;
    int saved_frame = sym_frame;
    sym_ctx = ctx;
    sym_frame = frame;
    ElfReaderSymbol *s = nullptr;
    elf_object2symbol(nullptr, obj, &s);
    sym_ctx = saved_ctx;
    sym_frame = saved_frame;
    return symbol2id(symbol_of(s));
}

// The loader's thread-local storage lookup: the "link_map" members in the scope of addr, and a
// member's address and size in a record.
int loader_link_map_fields(DebugContext *ctx, uint64_t addr, void *fields[4]) {
    static const char *const names[4] = {"l_map_start", "l_next", "l_tls_modid", "l_tls_offset"};
    Symbol *type = nullptr;
    if (find_symbol_by_name(ctx, STACK_NO_FRAME, addr, "link_map", &type) < 0)
        return -1;
    int sym_class = SYM_CLASS_UNKNOWN;
    // The name may also match a variable or function, so the search steps through the results
    // until it meets a type.
    while (get_symbol_class(type, &sym_class) == 0 && sym_class != SYM_CLASS_TYPE) {
        if (find_next_symbol(&type) < 0)
            return -1;
    }
    // A missing member leaves NULL in its slot and the call still succeeds, so users must test
    // each field. The slots follow the order of names.
    for (int i = 0; i < 4; i++) {
        Symbol *member = nullptr;
        fields[i] = find_symbol_in_scope(ctx, STACK_NO_FRAME, addr, type, names[i], &member) == 0
                        ? member
                        : nullptr;
    }
    return 0;
}

int loader_member_address(DebugContext *, void *field, uint64_t record, uint64_t *addr,
                          uint64_t *size) {
    // field is one of the symbols from loader_link_map_fields, which are temporary memory and must
    // not be kept beyond the dispatch turn. A record at 0x1000 with a member offset of 0x18 gives
    // address 0x1018.
    const Symbol *member = static_cast<const Symbol *>(field);
    uint64_t offset = 0;
    if (get_symbol_offset(member, &offset) < 0 || get_symbol_size(member, size) < 0)
        return -1;
    *addr = record + offset;
    return 0;
}

MemoryMapEventListener map_listener = {
    .module_loaded = event_map_changed,
    .code_section_unmapped = nullptr,
    .module_unloaded = nullptr,
    .mapping_changed = event_map_changed,
};

} // namespace

// C++ wants designated initializers in declaration order, so a new slot belongs at the place where
// SymbolReader declares it.
SymbolReader elf_reader_symbol_reader = {
    .find_symbol_by_name = elf_reader_find_symbol_by_name,
    .find_symbol_in_scope = elf_reader_find_symbol_in_scope,
    .find_symbol_by_addr = elf_reader_find_symbol_by_addr,
    .find_next_symbol = reader_find_next_symbol,
    .enumerate_symbols = elf_reader_enumerate_symbols,
    .symbol2id = elf_reader_symbol2id,
    .id2symbol = elf_reader_id2symbol,
    .get_symbol_class = reader_get_symbol_class,
    .get_symbol_type = elf_reader_get_symbol_type,
    .get_symbol_type_class = elf_reader_get_symbol_type_class,
    .get_symbol_update_policy = reader_get_symbol_update_policy,
    .get_symbol_name = elf_reader_get_symbol_name,
    .get_symbol_size = elf_reader_get_symbol_size,
    .get_symbol_base_type = elf_reader_get_symbol_base_type,
    .get_symbol_index_type = elf_reader_get_symbol_index_type,
    .get_symbol_container = elf_reader_get_symbol_container,
    .get_symbol_length = elf_reader_get_symbol_length,
    .get_symbol_lower_bound = elf_reader_get_symbol_lower_bound,
    .get_symbol_children = elf_reader_get_symbol_children,
    .get_symbol_flags = elf_reader_get_symbol_flags,
    .get_symbol_props = elf_reader_get_symbol_props,
    .get_symbol_frame = reader_get_symbol_frame,
    .get_array_symbol = reader_get_array_symbol,
    .is_plt_section = elf_reader_is_plt_section,
    .get_location_info = elf_reader_get_location_info,
    .get_funccall_info = elf_reader_get_funccall_info,
    .get_stack_tracing_info = elf_reader_get_stack_tracing_info,
    .get_symbol_file_info = elf_reader_get_symbol_file_info,
    .get_context_isa = elf_reader_get_context_isa,
    .reader_is_valid = reader_is_valid,
    .index = 0,
};

void elf_reader_ini_symbols_lib() {
    add_memory_map_event_listener(&map_listener, nullptr);
    elf_names_ini_cache();
    add_symbols_reader(&elf_reader_symbol_reader);
    // Each hook structure starts zeroed, so a hook that is not filled in here is passed as NULL.
    DwarfEvaluationHooks h = {};
    h.save_symbols_state = elf_save_symbols_state;
    dwarf_set_evaluation_hooks(&h);
    DwarfExprHooks m = {};
    m.symbol_value = machine_symbol_value;
    m.object_symbol_id = transformer_object_symbol_id;
    dwarf_expr_set_hooks(&m);
    ElfLoaderHooks loader = {};
    loader.find_link_map_fields = loader_link_map_fields;
    loader.member_address = loader_member_address;
    elf_loader_set_hooks(&loader);
    elf_reader_ini_frames();
}

int elf_save_symbols_state(void (*fn)(void *), void *arg) {
    DebugContext *ctx = sym_ctx;
    int frame = sym_frame;
    uint64_t ip = sym_ip;
    // Only the head is saved, not the records or their links. fn must therefore start a search of
    // its own before it asks for a next symbol; popping the saved head would cut off the rest of
    // the outer list.
    ElfReaderSymbol *list = find_symbol_list;
    Trap trap;
    int ok = trap_run(&trap, [&] { fn(arg); });
    // The state is put back before the outcome is looked at, so success and failure leave the
    // reader alike. errno is set last, after the restore.
    sym_ctx = ctx;
    sym_frame = frame;
    sym_ip = ip;
    find_symbol_list = list;
    if (ok)
        return 0;
    errno = trap.error;
    return -1;
}

int elf_tag_symbol_class(uint16_t tag) {
    switch (tag) {
    case 0x01:
    case 0x02:
    case 0x04:
    case 0x0f:
    case 0x10:
    case 0x12:
    case 0x13:
    case 0x15:
    case 0x16:
    case 0x17:
    case 0x1f:
    case 0x20:
    case 0x21:
    case 0x24:
    case 0x26:
    case 0x29:
    case 0x2d:
    case 0x2f:
    case 0x31:
    case 0x35:
    case 0x37:
    case 0x38:
    case 0x3b:
    case 0x3e:
    case 0x40:
    case 0x42:
    case TAG_fund_type:
    case TAG_mod_pointer:
    case TAG_mod_reference:
        return SYM_CLASS_TYPE;
    // 0x0a, 0x0d and 0x1c are the label, member and inheritance tags named above.
    // elf_object2symbol may still turn a label into a function.
    case 0x05:
    case 0x07:
    case 0x0a:
    case 0x0c:
    case 0x0d:
    case 0x18:
    case 0x1c:
    case 0x34:
        return SYM_CLASS_REFERENCE;
    case 0x03:
    case 0x06:
    case 0x14:
    case 0x1d:
    case 0x2e:
        return SYM_CLASS_FUNCTION;
    case 0x0b:
    case 0x22:
    case 0x25:
    case 0x32:
        return SYM_CLASS_BLOCK;
    case 0x11:
    case 0x3c:
        return SYM_CLASS_COMP_UNIT;
    case 0x27:
    case 0x28:
        return SYM_CLASS_VALUE;
    case 0x39:
        return SYM_CLASS_NAMESPACE;
    case 0x33:
        return SYM_CLASS_VARIANT_PART;
    case 0x19:
        return SYM_CLASS_VARIANT;
    }
    // A tag without a case, such as tag_dwarf_procedure (0x36), has no class.
    return SYM_CLASS_UNKNOWN;
}

int elf_object_priority(const ObjectInfo *obj) {
    bool external = (obj->flags & DOIF_external) != 0;
    // The base value is 2 or 0 for a definition and -2 or -4 for a declaration, and the
    // adjustments below add or subtract 1. An external structure definition gets 2 - 1 = 1, a
    // static structure declaration -4 - 1 = -5. Results run from -5 to 3 and so fit the int8_t
    // priority field.
    int p = (obj->flags & DOIF_declaration) ? (external ? -2 : -4) : (external ? 2 : 0);
    if (obj->flags & DOIF_abstract_origin)
        p++;
    switch (obj->tag) {
    case DW_TAG_class_type:
    case DW_TAG_enumeration_type:
    case DW_TAG_structure_type:
    case DW_TAG_union_type:
        p--;
    }
    return p;
}

void elf_object2symbol(ObjectInfo *var_obj, ObjectInfo *obj, ElfReaderSymbol **sym) {
    ElfReaderSymbol *s = alloc_symbol();
    s->obj = obj;
    s->sym_class = static_cast<uint8_t>(elf_tag_symbol_class(obj->tag));
    // Telling an assembly function from a plain label needs a context, so with none bound the
    // label remains a reference. On success the call has also filled in the address and size,
    // which the two flags then declare valid.
    if (obj->tag == tag_label && sym_ctx != nullptr &&
        elf_is_assembly_function(sym_ctx, obj, &s->address, &s->size)) {
        s->sym_class = SYM_CLASS_FUNCTION;
        s->has_address = 1;
        s->has_size = 1;
    }
    // Runs after the label check because it needs the final class. A data object holds its own
    // value and becomes its own var_obj, whereas a member lives in the object the caller passes.
    s->var_obj = s->sym_class == SYM_CLASS_REFERENCE && obj->tag != tag_member ? obj : var_obj;
    s->priority = static_cast<int8_t>(elf_object_priority(obj));
    if (sym_ctx != nullptr)
        s->weak = static_cast<uint8_t>(elf_symbol_is_weak(sym_ctx, obj));
    // Comes last because binding reads the class, var_obj and has_size set above.
    bind_symbol(s);
    *sym = s;
}

// Does not go through bind_symbol: the frame stays unbound and the context is chosen at the end
// from the symbol type.
void elf_qrx_symbol(DebugContext *ctx, const ElfSymbolInfo *info, ElfReaderSymbol **sym) {
    ElfReaderSymbol *s = alloc_symbol();
    s->tbl = info->sym_section;
    s->index = info->sym_index;
    s->dynsym = info->sym_section != nullptr && info->sym_section->type == SHT_DYNSYM;
    const ElfSection *sec = info->section;
    switch (info->type) {
    case STT_OBJECT:
        s->sym_class = SYM_CLASS_REFERENCE;
        break;
    case STT_FUNC:
    case STT_GNU_IFUNC:
        s->sym_class = SYM_CLASS_FUNCTION;
        break;
    case STT_NOTYPE:
        if (info->section_index == SHN_ABS) {
            // An absolute symbol is a function only if it comes with an executable section; with
            // no section it is taken as data.
            s->sym_class = sec != nullptr && (sec->flags & SHF_EXECINSTR) ? SYM_CLASS_FUNCTION
                                                                          : SYM_CLASS_REFERENCE;
        } else if (sec == nullptr || !(sec->flags & SHF_ALLOC) || info->value < sec->address ||
                   info->value > sec->address + sec->size) {
            // A value outside an allocated section is treated as a plain number. The end of the
            // section still counts as inside: for a section at 0x1000 of size 0x200, 0x1200 is an
            // address, as a label marking the end would be, and 0x1201 is a number.
            s->sym_class = SYM_CLASS_VALUE;
        } else {
            s->sym_class = (sec->flags & SHF_EXECINSTR) ? SYM_CLASS_FUNCTION : SYM_CLASS_REFERENCE;
        }
        break;
    // Thread-local symbols (STT_TLS) also take this branch.
    default:
        s->sym_class = SYM_CLASS_VALUE;
    }
    // Thread-local storage differs from thread to thread, so such a symbol keeps the context it
    // was looked up in. The others are shared by the whole symbols group.
    s->ctx = info->type == STT_TLS ? ctx : symbols_group(ctx);
    *sym = s;
}

ObjectInfo *get_symbol_object(const Symbol *sym) {
    return elf_symbol_of(sym)->obj;
}

int elf_symbol_has_location(ElfReaderSymbol *s) {
    if (s->has_address)
        return 1;
    if (s->obj == nullptr && s->tbl != nullptr) {
        if (s->tbl->type != SHT_SYMTAB && s->tbl->type != SHT_DYNSYM)
            return 1; // a PLT entry
        ElfSymbolInfo info;
        Trap trap;
        // An entry that cannot be decoded ranks as having no location; the trap keeps its error
        // from ending the whole search.
        if (!trap_run(&trap, [&] { unpack_elf_symbol_info(s->tbl, s->index, &info); }))
            return 0;
        // Undefined and common symbols have no storage assigned in this file, so a definition
        // elsewhere should rank above them.
        if (info.section_index == SHN_UNDEF || info.section_index == SHN_COMMON ||
            info.type == STT_COMMON)
            return 0;
        // The address of thread-local data depends on a thread, so it counts as located only when
        // the context has state of its own.
        if (info.type == STT_TLS)
            return s->ctx != nullptr && context_has_state(s->ctx);
        return 1;
    }
    if (s->obj == nullptr || s->obj->tag == tag_dwarf_procedure)
        return 0;
    if (s->obj->flags & (DOIF_location | DOIF_data_location | DOIF_low_pc))
        return 1;
    // A non-external entry without location attributes has no symbol-table name to fall back on.
    if (!(s->obj->flags & DOIF_external))
        return 0;
    // An external declaration without a location of its own: the program's symbol tables
    // decide.
    return elf_external_has_location(s->ctx != nullptr ? s->ctx : sym_ctx, s->obj);
}

ElfReaderSymbol *elf_find_symbol_list() {
    return find_symbol_list;
}

void elf_set_find_symbol_list(ElfReaderSymbol *list) {
    find_symbol_list = list;
}

// Two orders, each decided by the first test that tells two candidates apart: one picks the
// survivor among candidates for the same entity (obj, this_obj, tbl, index), the other orders
// the survivors, best first.
void sort_find_symbol_buf() {
    // Whoever pushed the candidates must have set has_location and level already, as
    // elf_object2symbol leaves both zero and they take part in both orders.
    std::vector<ElfReaderSymbol *> all;
    for (ElfReaderSymbol *s = find_symbol_list; s != nullptr; s = s->next)
        all.push_back(s);
    // The list holds the last pushed first.
    for (size_t i = 0; i < all.size(); i++)
        all[i]->position = static_cast<uint32_t>(all.size() - i);
    // Positions are assigned before this sort destroys the discovery order: in a list of three the
    // head gets 3 and the oldest 1. Sorting by entity makes duplicates adjacent, so comparing with
    // the last kept record is enough.
    std::stable_sort(all.begin(), all.end(), entity_less);
    std::vector<ElfReaderSymbol *> kept;
    for (ElfReaderSymbol *s : all) {
        if (!kept.empty() && same_entity(kept.back(), s)) {
            // The better duplicate takes the place of the kept one, so one record per entity
            // remains.
            if (compare_rank(duplicate_order, s, kept.back()) > 0)
                kept.back() = s;
            continue;
        }
        kept.push_back(s);
    }
    std::stable_sort(kept.begin(), kept.end(), [](ElfReaderSymbol *a, ElfReaderSymbol *b) {
        return compare_rank(result_order, a, b) > 0;
    });
    find_symbol_list = nullptr;
    // Relinks from the worst to the best, so the best ends up as the head. With A, B, C in rank
    // order, C is pushed first and A last.
    for (size_t i = kept.size(); i-- > 0;) {
        kept[i]->next = find_symbol_list;
        find_symbol_list = kept[i];
    }
}

DebugContext *elf_sym_ctx() {
    return sym_ctx;
}
int elf_sym_frame() {
    return sym_frame;
}
uint64_t elf_sym_ip() {
    return sym_ip;
}

int elf_bind_search_state(DebugContext *ctx, int frame, uint64_t ip) {
    // With a real frame the caller's ip is replaced by the frame's own address. Nothing is stored
    // until that has succeeded, and the result list is left alone.
    if (frame != STACK_NO_FRAME && symbols_frame_pc(ctx, frame, &ip) < 0)
        return -1;
    sym_ctx = ctx;
    sym_frame = frame;
    sym_ip = ip;
    return 0;
}

int elf_unpack_symbol(const ElfReaderSymbol *s) {
    // Checked before binding, so an invalid entry leaves the previous state in place.
    if (s->obj != nullptr && s->obj->tag == 0) {
        set_fmt_errno(ERR_INV_DWARF, "Invalid debug info entry at 0x%lx",
                      static_cast<unsigned long>(s->obj->id));
        return -1;
    }
    // The previous binding is overwritten and not restored here, so a caller in the middle of a
    // search must run under elf_save_symbols_state.
    return elf_bind_search_state(s->ctx, s->frame, 0);
}

int elf_loader_link_map_fields(DebugContext *ctx, uint64_t addr, void *fields[4]) {
    return loader_link_map_fields(ctx, addr, fields);
}

// Registered hooks and the map listener stay in place.
void elf_reader_reset_state() {
    sym_ctx = nullptr;
    sym_frame = STACK_NO_FRAME;
    sym_ip = 0;
    find_symbol_list = nullptr;
}
