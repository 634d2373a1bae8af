// Symbol lookup by name and in scope for the ELF/DWARF reader: the scope walk over the DWARF
// tree at the bound instruction address, the public-name and ELF symbol-table searches of every
// mapped file, declarations resolved to definitions, and the standard, alias, constant and
// "$relocate:" names. Every search pushes candidates on the reader's result list and ends with
// its ranking.
#include <elf.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "framework/cache.h"
#include "framework/context.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/debug/memory_map_service.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_attrs.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/dwarf/dwarf_expr_transform.h"
#include "services/dwarf/dwarf_objects.h"
#include "services/dwarf/dwarf_ranges.h"
#include "services/elf/elf.h"
#include "services/elf/elf_map.h"
#include "services/elf/elf_symbols.h"
#include "services/symbols/symbols_elf.h"
#include "services/symbols/symbols_elf_names.h"
#include "services/symbols/symbols_elf_tables.h"
#include "services/symbols/symbols_mux.h"

namespace {

constexpr uint16_t tag_lexical_block = 0x0b;
constexpr uint16_t tag_imported_declaration = 0x08;
constexpr uint16_t tag_inheritance_ = 0x1c;
constexpr uint16_t tag_imported_module = 0x3a;
constexpr uint16_t tag_gnu_call_site = 0x4109;
constexpr uint16_t at_object_pointer = 0x64;
constexpr uint16_t at_import = 0x18;

// Walks nested deeper than this meet a cycle or hostile data.
constexpr unsigned max_walk_depth = 256;

// Shared end of the bounded loops and recursions below. It raises and does not return, so callers
// need no value after it. logical_parent is the exception: it has its own small bound and answers
// NULL instead.
[[noreturn]] void too_deep() {
    str_exception(ERR_INV_DWARF, "Debug information nests too deep");
}

// Where the search address falls inside one unit, in link-time terms, because the ranges in the
// debug data are link-time. A walk given a NULL Position skips the range test and matches by name
// alone.
struct Position {
    CompUnit *unit;
    ElfSection *section; // code section of the address, or NULL
    uint64_t link_addr;
};

// Imported modules being walked: a module imported into itself is walked once.
std::vector<ObjectInfo *> walking_modules;

// Tells which children the address-bound walk descends into. Children with other tags are still
// compared by name in their parent, but their own children are not visited by that descent.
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
    case 0x39:
    case 0x3c:
        return true;
    }
    return false;
}

// A missing name matches nothing here, not even another missing name, so unnamed entries cannot
// become results of a search.
bool names_equal(const char *a, const char *b) {
    return a != nullptr && b != nullptr && cmp_symbol_names(a, b) == 0;
}

// Unlike names_equal, two missing texts count as equal here. Comparing profiles needs that: two
// unnamed pointer types, or two functions without a linkage name, must be able to match.
bool same_text(const char *a, const char *b) {
    return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && strcmp(a, b) == 0);
}

// The entry a reference attribute names, or NULL when the entry does not have it. A reference to
// no known entry raises.
ObjectInfo *ref_attr(ObjectInfo *obj, uint16_t attr) {
    PropertyValue v = {};
    Trap trap;
    bool found = false;
    if (!trap_run(&trap, [&] {
            found = find_dwarf_object_property(elf_sym_ctx(), elf_sym_frame(), obj, attr, &v);
        })) {
        // An absent attribute is raised by the property lookup as ERR_SYM_NOT_FOUND. It is an
        // ordinary answer here and becomes NULL, while other errors go on to the caller.
        if (get_error_code(trap.error) == ERR_SYM_NOT_FOUND)
            return nullptr;
        exception(trap.error);
    }
    if (!found)
        return nullptr;
    // The value is looked up in the section the property reports. When it reports none, the
    // section of the entry's own unit is used.
    ElfSection *sec = v.section != nullptr
                          ? v.section
                          : (obj->unit != nullptr ? obj->unit->desc.section : nullptr);
    ObjectInfo *target = sec != nullptr ? find_object(sec, v.value) : nullptr;
    if (target == nullptr)
        str_exception(ERR_INV_DWARF, "Invalid debug info entry reference");
    return target;
}

// Puts the candidate at the front, so the list holds the latest push first. The walks use level 2
// at a unit and one more for each nested scope, the public names and the unit's own name use 1,
// and the ELF tables use 0.
void push(ElfReaderSymbol *s, unsigned level) {
    s->level = level;
    s->next = elf_find_symbol_list();
    elf_set_find_symbol_list(s);
}

void add_object(ObjectInfo *obj, unsigned level) {
    ElfReaderSymbol *s = nullptr;
    elf_object2symbol(nullptr, obj, &s);
    // Must be set before the push: has_located_or_type later reads this flag to decide whether the
    // search goes on to wider scopes.
    s->has_location = static_cast<uint8_t>(elf_symbol_has_location(s));
    push(s, level);
}

// The parent that decides whether a match belongs to a scope: definitions at unit level whose
// declaration lives in a class or namespace belong there.
ObjectInfo *logical_parent(ObjectInfo *obj, unsigned depth = 0) {
    // The start and at most two further links are tried. A longer chain gives NULL, which equals
    // no scope, so the entry is simply not matched.
    if (depth > 2)
        return nullptr;
    ObjectInfo *parent = get_dwarf_parent(obj);
    if (parent == nullptr)
        return obj->tag >= 0x2000 && obj->tag <= 0x20FF && obj->unit != nullptr
                   ? obj->unit->unit_object
                   : nullptr;
    // Any parent other than a compile unit already settles the scope. Only unit-level entries may
    // have their declaration somewhere else.
    if (parent->tag != DW_TAG_compile_unit)
        return parent;
    ObjectInfo *link = obj;
    if (obj->flags & DOIF_abstract_origin) {
        ObjectInfo *o = ref_attr(link, DW_AT_abstract_origin);
        if (o != nullptr)
            link = o;
    }
    // Tested on link, not obj, because the two references can follow each other: an out-of-line
    // copy names its abstract origin, and that origin names the declaration in the class. For a
    // function of class A defined at unit level, the recursion then starts at the declaration and
    // returns A.
    if (link->flags & DOIF_specification) {
        ObjectInfo *o = ref_attr(link, DW_AT_specification);
        if (o != nullptr)
            link = o;
    }
    if (link == obj)
        return parent;
    return logical_parent(link, depth + 1);
}

// Follows typedef, const and volatile entries to the first other type. The result is NULL when the
// chain ends without a type, as for a const entry that names none, and a chain that runs in a
// circle raises.
ObjectInfo *strip_cv(ObjectInfo *t) {
    for (unsigned i = 0; t != nullptr; i++) {
        if (i > max_walk_depth)
            too_deep();
        if (t->tag != DW_TAG_typedef && t->tag != DW_TAG_const_type &&
            t->tag != DW_TAG_volatile_type)
            return t;
        t = t->type;
    }
    return nullptr;
}

bool same_profile(ObjectInfo *a, ObjectInfo *b, unsigned depth);

// Pairs the formal parameters of two functions in order, passing over other children such as local
// variables and blocks.
bool same_params(ObjectInfo *a, ObjectInfo *b, unsigned depth) {
    ObjectInfo *x = get_dwarf_children(a), *y = get_dwarf_children(b);
    for (;;) {
        while (x != nullptr && x->tag != DW_TAG_formal_parameter)
            x = x->sibling;
        while (y != nullptr && y->tag != DW_TAG_formal_parameter)
            y = y->sibling;
        // Equal only when both lists end in the same round. For (int, char) against (int), the
        // second round has x at the char parameter and y NULL, so the answer is false.
        if (x == nullptr || y == nullptr)
            return x == y;
        if (!same_profile(x->type, y->type, depth + 1))
            return false;
        x = x->sibling;
        y = y->sibling;
    }
}

// Compares two types or functions by structure, since each unit can carry its own entry for the
// same type. Tag, name and the chain of target types must agree, and for functions the parameters
// too. Members of a class are not compared: tag and name decide there.
bool same_profile(ObjectInfo *a, ObjectInfo *b, unsigned depth) {
    if (depth > max_walk_depth)
        too_deep();
    // Also covers NULL on both sides, which is how two functions without a return type agree.
    // After strip_cv a NULL means no match, so this test has to come first.
    if (a == b)
        return true;
    a = strip_cv(a);
    b = strip_cv(b);
    if (a == nullptr || b == nullptr || a->tag != b->tag || !same_text(a->name, b->name))
        return false;
    // Entered when just one side has a type as well. The recursive call then gets one NULL and
    // answers false.
    if (a->type != nullptr || b->type != nullptr) {
        if (!same_profile(a->type, b->type, depth + 1))
            return false;
    }
    // A destructor, known by the leading '~', is matched without looking at its parameters.
    if (a->tag == DW_TAG_subprogram && !(a->name != nullptr && a->name[0] == '~'))
        return same_params(a, b, depth);
    return true;
}

// Climbs both parent chains in step and compares namespace names until neither parent is a
// namespace. For a::b::f against b::f the first round agrees on b, and in the second only one side
// still has a namespace, so they differ.
bool same_namespaces(ObjectInfo *a, ObjectInfo *b) {
    for (unsigned i = 0; i <= max_walk_depth; i++) {
        ObjectInfo *pa = get_dwarf_parent(a), *pb = get_dwarf_parent(b);
        bool na = pa != nullptr && pa->tag == DW_TAG_namespace;
        bool nb = pb != nullptr && pb->tag == DW_TAG_namespace;
        if (na != nb)
            return false;
        if (!na)
            return true;
        if (!same_text(pa->name, pb->name))
            return false;
        a = pa;
        b = pb;
    }
    too_deep();
}

// Walks a pub-name chain of the DWARF cache of obj's file; fn returns true to stop.
template <typename Fn> void for_pub_names(DwarfCache *cache, const char *name, Fn &&fn) {
    // Index 0 ends a chain, and the step count stops a chain that loops. Callers compare the name
    // of each entry again themselves.
    uint32_t steps = 0;
    for (uint32_t n = find_pub_name(&cache->pub_names, name);
         n != 0 && n < cache->pub_names.record_cnt && steps <= cache->pub_names.record_cnt;
         n = cache->pub_names.records[n].next, steps++) {
        if (fn(cache->pub_names.records[n].object))
            return;
    }
}

// Declared ahead because walk and add_this_members call it and it calls them back.
void find_in_object_tree(ObjectInfo *scope, unsigned level, const Position *pos, const char *name,
                         bool *inside, unsigned depth);

// A walk by name with no address, used for classes, imported modules, enumerations and whole
// units. Each such jump adds to depth, so a class that inherits from itself through others ends in
// an error, not in endless recursion.
void walk(ObjectInfo *scope, unsigned level, const char *name, unsigned depth) {
    bool inside = false;
    find_in_object_tree(scope, level, nullptr, name, &inside, depth + 1);
}

// Data members reached through a member function's "this".
void add_this_members(ObjectInfo *this_param, unsigned level, const char *name, unsigned depth) {
    ObjectInfo *ptr = strip_cv(this_param->type);
    if (ptr == nullptr || (ptr->tag != DW_TAG_pointer_type && ptr->tag != TAG_mod_pointer) ||
        ptr->type == nullptr)
        return;
    // The class is searched on an empty list of its own. That lets its matches be ranked apart
    // from those already found, and lets a failure drop them without touching the earlier ones.
    ElfReaderSymbol *saved = elf_find_symbol_list();
    elf_set_find_symbol_list(nullptr);
    ElfReaderSymbol *found = nullptr;
    Trap trap;
    if (trap_run(&trap, [&] {
            ObjectInfo *cls = strip_cv(ptr->type);
            if (cls != nullptr)
                walk(cls, level, name, depth);
            sort_find_symbol_buf();
            found = elf_find_symbol_list();
        })) {
        // Copied out first because push overwrites next, which would break a loop running along
        // the same chain.
        std::vector<ElfReaderSymbol *> ranked;
        for (ElfReaderSymbol *s = found; s != nullptr; s = s->next)
            ranked.push_back(s);
        elf_set_find_symbol_list(saved);
        for (ElfReaderSymbol *s : ranked) {
            // Matches that are not functions need an object to have a location. They get the
            // context, the frame and the "this" parameter, and has_location is computed again,
            // since the value set by add_object was found without an object.
            if (s->obj == nullptr || s->obj->tag != DW_TAG_subprogram) {
                s->ctx = elf_sym_ctx();
                s->frame = elf_sym_frame();
                s->this_obj = this_param;
                s->has_location = static_cast<uint8_t>(elf_symbol_has_location(s));
            }
            push(s, s->level);
        }
        return;
    }
    // An error inside the class is swallowed: the earlier candidates come back and the search of
    // the function goes on without the members.
    elf_set_find_symbol_list(saved);
}

void find_in_object_tree(ObjectInfo *scope, unsigned level, const Position *pos, const char *name,
                         bool *inside, unsigned depth) {
    *inside = true;
    if (depth > max_walk_depth)
        too_deep();
    // Inner scopes are handled before the scope's own names. From find_in_dwarf the unit has level
    // 2, a function in it 3 and a block in that function 4.
    if (pos != nullptr) {
        bool child_inside = false;
        for (ObjectInfo *c = get_dwarf_children(scope); c != nullptr; c = c->sibling) {
            if (!is_scope_tag(c->tag))
                continue;
            bool in = false;
            find_in_object_tree(c, level + 1, pos, name, &in, depth + 1);
            child_inside = child_inside || in;
        }
        // A scope adds nothing when the address lies neither in its ranges nor in a scope nested
        // in it. A nested hit is enough, so a namespace or class without code ranges still counts
        // as enclosing. The unit's root entry is always accepted.
        if (!child_inside && scope != pos->unit->unit_object &&
            !dwarf_check_in_range(scope, pos->section, pos->link_addr)) {
            *inside = false;
            return;
        }
    }
    ObjectInfo *this_param = nullptr;
    ObjectInfo *object_pointer = nullptr;
    bool subprogram = scope->tag == DW_TAG_subprogram;
    if (pos != nullptr && subprogram) {
        Trap trap;
        // An unreadable reference is not fatal: object_pointer stays NULL and the loop below falls
        // back to an artificial parameter named "this".
        trap_run(&trap, [&] { object_pointer = ref_attr(scope, at_object_pointer); });
    }
    for (ObjectInfo *c = get_dwarf_children(scope); c != nullptr; c = c->sibling) {
        if (c->tag == tag_gnu_call_site)
            continue;
        if (pos != nullptr && subprogram && this_param == nullptr) {
            // When the function names its object pointer, only that entry is accepted, whatever it
            // is called. Otherwise the first artificial parameter named "this" is taken.
            if (object_pointer != nullptr
                    ? c == object_pointer
                    : (c->tag == DW_TAG_formal_parameter && (c->flags & DOIF_artificial) &&
                       c->name != nullptr && strcmp(c->name, "this") == 0))
                this_param = c;
        }
        if (!names_equal(c->name, name))
            continue;
        // Keeps a block that carries the name of its own function from being reported when that
        // name is looked up inside the function.
        if (c->tag == tag_lexical_block && subprogram && names_equal(scope->name, c->name))
            continue;
        // An entry counts only in the scope it logically belongs to. A member function defined at
        // unit level is skipped while the unit is walked and is reached through the declaration in
        // its class, which elf_find_definition turns into the definition.
        if (logical_parent(c) == scope)
            add_object(elf_find_definition(c), level);
    }
    if (this_param != nullptr)
        add_this_members(this_param, level, name, depth);
    // The entry continues another one, so the names of that other entry are visible here too, at
    // the same level. A direct self-reference is skipped, and longer circles end at the depth
    // limit.
    if (scope->flags & DOIF_extension) {
        ObjectInfo *ext = ref_attr(scope, DW_AT_extension);
        if (ext != nullptr && ext != scope)
            walk(ext, level, name, depth);
    }
    // Second pass, for names this scope makes visible without holding them as direct children.
    // They get the level of the scope itself, so an enumerator ranks with the scope around its
    // enumeration.
    for (ObjectInfo *c = get_dwarf_children(scope); c != nullptr; c = c->sibling) {
        switch (c->tag) {
        case tag_imported_declaration:
            if (names_equal(c->name, name)) {
                ObjectInfo *entity = ref_attr(c, at_import);
                if (entity != nullptr)
                    add_object(elf_find_definition(entity), level);
            }
            break;
        case DW_TAG_enumeration_type:
            walk(c, level, name, depth);
            break;
        case tag_inheritance_:
            if (c->type != nullptr)
                walk(strip_cv(c->type), level, name, depth);
            break;
        // The vector works as a stack of the modules now being walked. A module already on it is
        // left out, so two namespaces that import each other finish normally instead of reaching
        // the depth limit and raising.
        case tag_imported_module: {
            ObjectInfo *module = ref_attr(c, at_import);
            if (module == nullptr)
                break;
            bool busy = false;
            for (ObjectInfo *m : walking_modules)
                busy = busy || m == module;
            if (busy)
                break;
            // The mark comes off on every path, also when the walk raises.
            walking_modules.push_back(module);
            struct Unmark {
                ~Unmark() { walking_modules.pop_back(); }
            } unmark;
            walk(module, level, name, depth);
            break;
        }
        }
    }
}

// The unit that holds the bound address, its position, and the scope walk there.
ElfFile *find_in_dwarf(const char *name) {
    uint64_t rt_start = 0;
    CompUnitAddrRange *r = elf_find_unit(elf_sym_ctx(), elf_sym_ip(), elf_sym_ip(), &rt_start);
    // No unit at the address is not an error. The result list stays as it is and the caller goes
    // on to wider searches.
    if (r == nullptr || r->unit == nullptr)
        return nullptr;
    CompUnit *unit = r->unit;
    Position pos = {};
    pos.unit = unit;
    // Section index 0 means that no section is known, and an index beyond the table is ignored.
    // The range check then gets NULL as section.
    if (r->section != 0 && unit->file != nullptr && r->section < unit->file->section_cnt)
        pos.section = unit->file->sections + r->section;
    // Moves the run-time address back to link time by its distance from the start of the range.
    // With r->addr 0x1000, rt_start 0x7f001000 and an instruction address of 0x7f001234, link_addr
    // is 0x1234.
    pos.link_addr = r->addr + (elf_sym_ip() - rt_start);
    bool inside = false;
    find_in_object_tree(unit->unit_object, 2, &pos, name, &inside, 0);
    // The separate unit of base types is walked by name without a position, because the
    // instruction address is not expected to lie in it.
    if (unit->base_types != nullptr)
        walk(unit->base_types->unit_object, 2, name, 0);
    if (names_equal(unit->unit_object->name, name))
        add_object(unit->unit_object, 1);
    return unit->file;
}

// Tells whether the candidates can answer the search. A bare declaration without a location does
// not count, so search_by_name keeps looking for the definition.
bool has_located_or_type() {
    for (ElfReaderSymbol *s = elf_find_symbol_list(); s != nullptr; s = s->next)
        if (s->has_location || s->sym_class == SYM_CLASS_TYPE)
            return true;
    return false;
}

// A candidate marked as a dynamic symbol makes search_by_name go on to the other mapped files even
// when it has a location.
bool has_dynsym() {
    for (ElfReaderSymbol *s = elf_find_symbol_list(); s != nullptr; s = s->next)
        if (s->dynsym)
            return true;
    return false;
}

// Collects public names at level 1 in at most two rounds: the given cache, then that of the file's
// dwz file if there is one. Entries directly inside a namespace are left out, since a plain name
// does not reach them.
void find_by_name_in_pub_names(DwarfCache *cache, const char *name) {
    for (unsigned dwz = 0; cache != nullptr && dwz < 2; dwz++) {
        for_pub_names(cache, name, [&](ObjectInfo *obj) {
            ObjectInfo *parent = get_dwarf_parent(obj);
            if ((parent == nullptr || parent->tag != DW_TAG_namespace) &&
                names_equal(obj->name, name))
                add_object(obj, 1);
            return false;
        });
        cache = cache->file->dwz_file != nullptr ? get_dwarf_cache(cache->file->dwz_file) : nullptr;
    }
}

// Adds, at level 0, each ELF symbol of that name and also the debug entries of that name in the
// unit at the symbol's address. With globals_only, local ELF symbols and debug entries not marked
// external are passed over.
void find_by_name_in_sym_table(ElfFile *file, const char *name, bool globals_only) {
    DebugContext *group = elf_sym_ctx() != nullptr
                              ? context_get_group(elf_sym_ctx(), CONTEXT_GROUP_SYMBOLS)
                              : nullptr;
    elf_for_each_symbol_named(file, name, [&](const ElfSymbolInfo *info) {
        if (globals_only && info->bind != STB_GLOBAL && info->bind != STB_WEAK)
            return false;
        uint64_t addr = 0;
        // An absolute symbol holds a number, not a place in a section, so no unit is looked up for
        // it. The ELF symbol itself is still pushed below.
        if (info->section_index != SHN_ABS && elf_symbol_address(group, info, &addr) == 0) {
            CompUnitAddrRange *r = elf_find_unit(elf_sym_ctx(), addr, addr, nullptr);
            if (r != nullptr && r->unit != nullptr) {
                for (ObjectInfo *o = get_dwarf_children(r->unit->unit_object); o != nullptr;
                     o = o->sibling) {
                    switch (o->tag) {
                    case 0x06:
                    case 0x07:
                    case 0x14:
                    case 0x2e:
                    case 0x34:
                        if (names_equal(o->name, name) &&
                            (!globals_only || (o->flags & DOIF_external)))
                            add_object(o, 0);
                    }
                }
            }
        }
        ElfReaderSymbol *s = nullptr;
        elf_qrx_symbol(elf_sym_ctx(), info, &s);
        s->has_location = static_cast<uint8_t>(elf_symbol_has_location(s));
        push(s, 0);
        // Returning false keeps the iteration going, so that every symbol of this name is seen and
        // ranking can choose among them.
        return false;
    });
}

void search_file(ElfFile *file, const char *name) {
    // The public names come from the file that holds the debug data, which can differ from the
    // program file. The symbol table is searched in the program file itself.
    find_by_name_in_pub_names(get_dwarf_cache(get_dwarf_file(file)), name);
    find_by_name_in_sym_table(file, name, false);
}

// "$relocate:" file ":" section ":" address, for one file; false when the name is not for it.
bool relocate_in_file(ElfFile *file, const char *text) {
    const char *rest = nullptr;
    size_t n = strlen(file->name);
    if (strncmp(text, file->name, n) == 0 && text[n] == ':') {
        rest = text + n + 1;
    } else {
        // The full path did not match, so the last path component is tried. For a file
        // /usr/lib/libx.so, the text "libx.so:.text:1f0" is accepted as well as the one with the
        // whole path.
        const char *base = file->name;
        for (const char *p = file->name; *p != 0; p++)
            if (*p == '/' || *p == '\\')
                base = p + 1;
        size_t b = strlen(base);
        if (strncmp(text, base, b) != 0 || text[b] != ':')
            return false;
        rest = text + b + 1;
    }
    const char *colon = strchr(rest, ':');
    if (colon == nullptr)
        return false;
    std::string sect(rest, static_cast<size_t>(colon - rest));
    uint64_t addr = 0;
    // Reads hexadecimal digits up to the first other character: "1f" gives 1, then 0x1f. No digits
    // give 0, and beyond 16 digits only the last 16 remain, because the shift drops the upper
    // ones.
    for (const char *p = colon + 1;; p++) {
        int d = *p >= '0' && *p <= '9'   ? *p - '0'
                : *p >= 'A' && *p <= 'F' ? *p - 'A' + 10
                : *p >= 'a' && *p <= 'f' ? *p - 'a' + 10
                                         : -1;
        if (d < 0)
            break;
        addr = (addr << 4) | uint64_t(d);
    }
    ElfSection *sec = nullptr;
    // An empty section name, as in "libx.so::1f0", leaves sec NULL and maps the address without a
    // section. A name that is given must exist in the file. The loop starts at 1 because ELF
    // reserves entry 0.
    if (!sect.empty()) {
        for (uint32_t i = 1; i < file->section_cnt && sec == nullptr; i++)
            if (file->sections[i].name != nullptr && sect == file->sections[i].name)
                sec = file->sections + i;
        if (sec == nullptr)
            return false;
    }
    // Cleared first because failure is read from errno afterwards. The returned address alone
    // cannot tell, since any value may be a valid one.
    errno = 0;
    uint64_t run = elf_map_to_run_time_address(elf_sym_ctx(), file, sec, addr);
    if (errno != 0)
        return false;
    // The result is a plain value symbol with no debug entry behind it. It carries the run-time
    // address and the pointer size of the file, 8 or 4 bytes.
    ElfReaderSymbol *s = static_cast<ElfReaderSymbol *>(tmp_alloc_zero(sizeof(ElfReaderSymbol)));
    s->reader = &elf_reader_symbol_reader;
    s->sym_class = SYM_CLASS_VALUE;
    s->ctx = context_get_group(elf_sym_ctx(), CONTEXT_GROUP_SYMBOLS);
    s->frame = STACK_NO_FRAME;
    s->has_address = 1;
    s->has_location = 1;
    s->address = run;
    s->size = file->elf64 ? 8 : 4;
    push(s, 0);
    return true;
}

const char relocate_prefix[] = "$relocate:";

// Ends every file iteration, also when the body raises.
struct FileList {
    DebugContext *ctx;
    ~FileList() { elf_list_done(ctx); }
};

// Searches the mapped files over the whole address range, except skip, which the caller has
// already searched. With the "$relocate:" prefix, each file is asked instead whether the rest of
// the name is meant for it.
void global_phase(const char *name, ElfFile *skip) {
    DebugContext *ctx = elf_sym_ctx();
    FileList guard = {ctx};
    ElfFile *file = elf_list_first(ctx, 0, ~uint64_t{0});
    for (; file != nullptr; file = elf_list_next(ctx)) {
        if (file == skip)
            continue;
        get_dwarf_cache(get_dwarf_file(file));
        if (strncmp(name, relocate_prefix, sizeof relocate_prefix - 1) == 0)
            relocate_in_file(file, name + sizeof relocate_prefix - 1);
        else
            search_file(file, name);
    }
    // The list functions return NULL both at the end and on failure, and errno tells the two
    // apart. The FileList guard still ends the iteration when this raises.
    if (errno != 0)
        exception(errno);
}

struct Alias {
    const char *asked;
    const char *looked_up;
};
// Order matters where a name has several rows, because the first row that finds something wins:
// "unsigned long" tries "unsigned long int", then "long unsigned int". Rows are not chained:
// "signed" looks up "int" and stops there.
const Alias base_types_aliases[] = {
    {"int", "signed int"},
    {"signed", "int"},
    {"signed int", "int"},
    {"unsigned", "unsigned int"},
    {"short", "short int"},
    {"signed short", "short int"},
    {"signed short int", "short int"},
    {"unsigned short", "unsigned short int"},
    {"long", "long int"},
    {"signed long", "long int"},
    {"signed long int", "long int"},
    {"unsigned long", "unsigned long int"},
    {"unsigned long", "long unsigned int"},
    {"long long", "long long int"},
    {"signed long long", "long long int"},
    {"signed long long int", "long long int"},
    {"unsigned long long", "unsigned long long int"},
    {"unsigned long long", "long long unsigned int"},
    {"short int", "short"},
    {"signed short", "short"},
    {"signed short int", "short"},
    {"unsigned short int", "unsigned short"},
    {"long int", "long"},
    {"signed long", "long"},
    {"signed long int", "long"},
    {"unsigned long int", "unsigned long"},
    {"long long int", "long long"},
    {"signed long long", "long long"},
    {"signed long long int", "long long"},
    {"unsigned long long int", "unsigned long long"},
};

struct StdType {
    const char *name;
    uint32_t size;
    uint32_t type_class;
};
// The position in this table identifies the type. finish_search stores position plus one in the
// symbol and elf_std_type_name takes the one off again: "uint8_t" at position 1 is stored as 2.
// That leaves 0, the value in a zeroed symbol, to mean no standard type.
const StdType type_pseudo_symbols[] = {
    {"void", 0, TYPE_CLASS_CARDINAL},     {"uint8_t", 1, TYPE_CLASS_CARDINAL},
    {"uint16_t", 2, TYPE_CLASS_CARDINAL}, {"uint32_t", 4, TYPE_CLASS_CARDINAL},
    {"uint64_t", 8, TYPE_CLASS_CARDINAL}, {"int8_t", 1, TYPE_CLASS_INTEGER},
    {"int16_t", 2, TYPE_CLASS_INTEGER},   {"int32_t", 4, TYPE_CLASS_INTEGER},
    {"int64_t", 8, TYPE_CLASS_INTEGER},   {"char16_t", 2, TYPE_CLASS_CARDINAL},
    {"char32_t", 4, TYPE_CLASS_CARDINAL}, {"float32_t", 4, TYPE_CLASS_REAL},
    {"float64_t", 8, TYPE_CLASS_REAL},
};

struct ConstantName {
    const char *name;
    const char *type;
    uint64_t value;
};
// Each constant has one row for each spelling of its type, and constant_rule picks the row whose
// type the program has. Symbols store the position here without an offset, so index 0 is a valid
// constant.
const ConstantName constant_pseudo_symbols[] = {
    {"false", "bool", 0},
    {"true", "bool", 1},
    {"false", "boolean", 0},
    {"true", "boolean", 1},
};

// Builds the symbol of one table row. Its base points to the type symbol in temporary memory,
// which is why keep_lookup refuses to keep such a result.
ElfReaderSymbol *constant_symbol(uint32_t index, DebugContext *ctx, ElfReaderSymbol *type) {
    ElfReaderSymbol *s = static_cast<ElfReaderSymbol *>(tmp_alloc_zero(sizeof(ElfReaderSymbol)));
    s->reader = &elf_reader_symbol_reader;
    s->sym_class = SYM_CLASS_VALUE;
    s->frame = STACK_NO_FRAME;
    s->ctx = ctx;
    s->base = type;
    s->index = index;
    return s;
}

// Resolves "true" and "false" by way of their type. The type is searched in scope at the address,
// then among the public names of the file there. Errors in these searches are swallowed, so an
// unreadable type only means that the constant may not be found.
void constant_rule(const char *name, ElfFile *file_at_address) {
    for (const ConstantName &c : constant_pseudo_symbols) {
        if (strcmp(c.name, name) != 0)
            continue;
        Trap trap;
        trap_run(&trap, [&] { find_in_dwarf(c.type); });
    }
    if (file_at_address != nullptr) {
        for (const ConstantName &c : constant_pseudo_symbols) {
            if (strcmp(c.name, name) != 0)
                continue;
            Trap trap;
            trap_run(&trap, [&] {
                find_by_name_in_pub_names(get_dwarf_cache(get_dwarf_file(file_at_address)), c.type);
            });
        }
    }
    ElfReaderSymbol *type = nullptr;
    // This pass only tests whether a type was found at all. After ranking, the loop below takes
    // the first type in the list.
    for (ElfReaderSymbol *s = elf_find_symbol_list(); s != nullptr; s = s->next)
        if (s->sym_class == SYM_CLASS_TYPE)
            type = s;
    if (type == nullptr)
        return;
    sort_find_symbol_buf();
    for (ElfReaderSymbol *s = elf_find_symbol_list(); s != nullptr; s = s->next) {
        if (s->sym_class == SYM_CLASS_TYPE) {
            type = s;
            break;
        }
    }
    // The type candidates were only a means and must not appear as results. If no row fits the
    // chosen type, the list stays empty and the name counts as not found.
    elf_set_find_symbol_list(nullptr);
    const char *type_name = type->obj != nullptr ? type->obj->name : nullptr;
    for (uint32_t i = 0; i < sizeof constant_pseudo_symbols / sizeof constant_pseudo_symbols[0];
         i++) {
        const ConstantName &c = constant_pseudo_symbols[i];
        // The row must fit both the constant and the type that was found. For "true" in a program
        // whose type is "boolean", rows 0 to 2 fail and row 3 gives the value 1.
        if (strcmp(c.name, name) != 0 || type_name == nullptr || strcmp(c.type, type_name) != 0)
            continue;
        push(constant_symbol(i, context_get_group(elf_sym_ctx(), CONTEXT_GROUP_SYMBOLS), type), 0);
        return;
    }
}

// Step 2.4: "char" by machine, the base-type aliases, then the constants.
void fallback_names(const char *name, ElfFile *file_at_address) {
    // Plain "char" is unsigned by convention on the ARM and PowerPC machines listed and is looked
    // up as signed on others. Without a known file the machine is 0, which selects "signed char".
    if (strcmp(name, "char") == 0) {
        uint16_t m = file_at_address != nullptr ? file_at_address->machine : 0;
        bool unsigned_char = m == EM_ARM || m == EM_PPC || m == EM_PPC64 || m == EM_AARCH64;
        find_in_dwarf(unsigned_char ? "unsigned char" : "signed char");
    } else {
        for (const Alias &a : base_types_aliases) {
            if (strcmp(a.asked, name) != 0)
                continue;
            find_in_dwarf(a.looked_up);
            if (elf_find_symbol_list() != nullptr)
                break;
        }
    }
    if (elf_find_symbol_list() == nullptr)
        constant_rule(name, file_at_address);
}

// --- Results of searches by name, kept for the next search of the same name. ---
//
// A conditional breakpoint evaluates its condition at every hit, and each evaluation looks up
// the same names at the same address (the variable, and the types of literals and of a
// comparison's result; a C program has no "bool", so that miss walks every mapped file). A
// result depends on the context, frame and address searched, the mapped files and their debug
// data: the entries are dropped at every memory-map event, every context change, exit or
// disposal, and every ELF file disposal, and none are kept while maps come from a source that
// sends no events. A hit hands out fresh temporary copies, so callers see what a new search
// would give them.
constexpr size_t NAME_CACHE_MAX = 64;

struct NameLookup {
    DebugContext *ctx;
    int frame;
    uint64_t ip;
    char *name;               // loc_ heap
    ElfReaderSymbol *symbols; // loc_ heap, in result order; none for a miss
    uint32_t symbol_cnt;
};
// Overwriting an entry or clearing the vector frees nothing, so free_lookup has to run first, as
// drop_name_cache and keep_lookup do.
static_assert(std::is_trivially_destructible_v<NameLookup>);

// A pointer, so that no global object has a destructor.
std::vector<NameLookup> *name_cache;
// The slot to overwrite next once the cache is full.
size_t name_cache_next;
// The result list finish_search ended with, for the caller to keep: valid when set.
bool search_finished;
// NULL after a finished search means a miss, which is worth keeping too.
ElfReaderSymbol *search_result;

void free_lookup(NameLookup *e) {
    loc_free(e->name);
    loc_free(e->symbols);
    *e = NameLookup{};
}

void drop_name_cache() {
    if (name_cache == nullptr)
        return;
    for (NameLookup &e : *name_cache)
        free_lookup(&e);
    name_cache->clear();
    name_cache_next = 0;
}

// The key is the exact context, frame, address and name. The returned entry belongs to the cache
// and is valid until the next drop or replacement.
NameLookup *find_lookup(DebugContext *ctx, int frame, uint64_t ip, const char *name) {
    if (name_cache == nullptr)
        return nullptr;
    for (NameLookup &e : *name_cache) {
        if (e.ctx == ctx && e.frame == frame && e.ip == ip && strcmp(e.name, name) == 0)
            return &e;
    }
    return nullptr;
}

// Keeps the finished search's result, unless it cannot be copied whole (a symbol that links
// another temporary one) or maps may change unannounced.
void keep_lookup(DebugContext *ctx, int frame, uint64_t ip, const char *name,
                 ElfReaderSymbol *list) {
    if (name_cache == nullptr || !elf_memory_maps_announce_changes())
        return;
    uint32_t cnt = 0;
    for (ElfReaderSymbol *s = list; s != nullptr; s = s->next) {
        // The base symbol is temporary memory, and a kept copy would still point to it after it is
        // gone. One such symbol rules out the whole result, since a partial list would give
        // different answers.
        if (s->base != nullptr)
            return;
        cnt++;
    }
    NameLookup e = {ctx, frame, ip, loc_strdup(name), nullptr, cnt};
    if (cnt > 0) {
        e.symbols = static_cast<ElfReaderSymbol *>(loc_alloc(sizeof(ElfReaderSymbol) * cnt));
        uint32_t i = 0;
        // The copies keep their old next pointers, which mean nothing later. The order in the
        // array is what counts, and replay_lookup links the new copies from it.
        for (ElfReaderSymbol *s = list; s != nullptr; s = s->next)
            e.symbols[i++] = *s;
    }
    if (name_cache->size() < NAME_CACHE_MAX) {
        name_cache->push_back(e);
        return;
    }
    // Slots are reused in turn, so the oldest entry goes first: the 65th result replaces slot 0,
    // the 66th slot 1, and after slot 63 it starts again at 0.
    free_lookup(&(*name_cache)[name_cache_next]);
    (*name_cache)[name_cache_next] = e;
    name_cache_next = (name_cache_next + 1) % NAME_CACHE_MAX;
}

// The kept result as a search would end: the first symbol in *sym, the rest for find_next.
int replay_lookup(const NameLookup *e, Symbol **sym) {
    ElfReaderSymbol *head = nullptr;
    // Runs from the last symbol to the first, so that adding at the front restores the order. With
    // three symbols, 2 is placed first, then 1 before it, then 0 at the head.
    for (uint32_t i = e->symbol_cnt; i-- > 0;) {
        auto *s = static_cast<ElfReaderSymbol *>(tmp_alloc(sizeof(ElfReaderSymbol)));
        *s = e->symbols[i];
        s->next = head;
        head = s;
    }
    elf_set_find_symbol_list(head);
    // An entry without symbols is a remembered miss and ends with the same error as the search
    // that produced it.
    if (head == nullptr) {
        errno = ERR_SYM_NOT_FOUND;
        return -1;
    }
    return elf_reader_symbol_reader.find_next_symbol(sym);
}

void drop_names_on_context(DebugContext *, void *) {
    drop_name_cache();
}
void drop_names_on_unmap(DebugContext *, uint64_t, uint64_t, void *) {
    drop_name_cache();
}
void drop_names_on_file(ElfFile *) {
    drop_name_cache();
}
// Loading a module drops the entries as well as unloading one, because a name missed before may be
// defined in the new module.
MemoryMapEventListener names_map_listener = {
    .module_loaded = drop_names_on_context,
    .code_section_unmapped = drop_names_on_unmap,
    .module_unloaded = drop_names_on_context,
    .mapping_changed = drop_names_on_context,
};
// Stops and starts are left out on purpose: a breakpoint that is hit again and again must find its
// entries still there. The frame and address in the key tell the different stops apart.
const ContextEventListener names_context_listener = {
    .context_created = nullptr,
    .context_exited = drop_names_on_context,
    .context_stopped = nullptr,
    .context_started = nullptr,
    .context_changed = drop_names_on_context,
    .context_disposed = drop_names_on_context,
};

int finish_search(DebugContext *ctx, const char *name, Symbol **sym) {
    // Set for a miss too, so that the miss can be kept. A search that fails earlier never gets
    // here and leaves the flag clear.
    search_finished = true;
    search_result = nullptr;
    if (elf_find_symbol_list() != nullptr) {
        sort_find_symbol_buf();
        // Taken after ranking and before find_next_symbol, which removes the first symbol from the
        // list.
        search_result = elf_find_symbol_list();
        return elf_reader_symbol_reader.find_next_symbol(sym);
    }
    // The built-in types are the last resort, reached only with an empty list. A uint32_t defined
    // by the program therefore wins over the one in the table.
    for (uint32_t i = 0; i < sizeof type_pseudo_symbols / sizeof type_pseudo_symbols[0]; i++) {
        const StdType &t = type_pseudo_symbols[i];
        if (strcmp(t.name, name) != 0)
            continue;
        ElfReaderSymbol *s =
            static_cast<ElfReaderSymbol *>(tmp_alloc_zero(sizeof(ElfReaderSymbol)));
        s->reader = &elf_reader_symbol_reader;
        s->sym_class = SYM_CLASS_TYPE;
        s->frame = STACK_NO_FRAME;
        s->ctx = context_get_group(ctx, CONTEXT_GROUP_SYMBOLS);
        s->index = i + 1;
        s->pseudo_size = t.size;
        s->dimension = t.type_class;
        search_result = s;
        *sym = symbol_of(s);
        return 0;
    }
    errno = ERR_SYM_NOT_FOUND;
    return -1;
}

// Runs body under a trap and turns a raised error into -1 with errno. The reader's entry points
// report errors that way.
template <typename Body> int trapped(Body &&body) {
    Trap trap;
    if (trap_run(&trap, body))
        return 0;
    errno = trap.error;
    return -1;
}

// Empties the result list and binds the state for a search.
int begin_search(DebugContext *ctx, int frame, uint64_t ip, Symbol **sym) {
    *sym = nullptr;
    // Removes candidates left by an earlier search, which would otherwise be ranked with the new
    // ones.
    elf_set_find_symbol_list(nullptr);
    if (ctx == nullptr) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    return elf_bind_search_state(ctx, frame, ip);
}

} // namespace

const char *elf_std_type_name(uint32_t index) {
    return index >= 1 && index <= sizeof type_pseudo_symbols / sizeof type_pseudo_symbols[0]
               ? type_pseudo_symbols[index - 1].name
               : nullptr;
}

// Fills out with the rows of type "bool": false first, then true. The caller provides room for
// both. The context is stored as given, while constant_rule passes the symbol group's context.
int elf_boolean_constants(DebugContext *ctx, ElfReaderSymbol *type, Symbol **out) {
    int n = 0;
    for (uint32_t i = 0; i < sizeof constant_pseudo_symbols / sizeof constant_pseudo_symbols[0];
         i++) {
        if (strcmp(constant_pseudo_symbols[i].type, "bool") == 0)
            out[n++] = symbol_of(constant_symbol(i, ctx, type));
    }
    return n;
}

const char *elf_constant_name(uint32_t index) {
    return index < sizeof constant_pseudo_symbols / sizeof constant_pseudo_symbols[0]
               ? constant_pseudo_symbols[index].name
               : nullptr;
}

uint64_t elf_constant_value(uint32_t index) {
    return index < sizeof constant_pseudo_symbols / sizeof constant_pseudo_symbols[0]
               ? constant_pseudo_symbols[index].value
               : 0;
}

// Goes from a declaration to its definition, first along links already known, then by searching
// the public names of the same file. A match is followed again in the next round, as it may have a
// link of its own. If nothing fits, the entry reached so far is returned.
ObjectInfo *elf_find_definition(ObjectInfo *obj) {
    for (unsigned round = 0; round <= max_walk_depth; round++) {
        for (unsigned i = 0; obj->definition != nullptr && obj->definition != obj; i++) {
            if (i > max_walk_depth)
                too_deep();
            obj = obj->definition;
        }
        if (obj->name == nullptr || !(obj->flags & DOIF_declaration) || obj->unit == nullptr)
            return obj;
        bool aggregate = obj->tag == DW_TAG_class_type || obj->tag == DW_TAG_structure_type ||
                         obj->tag == DW_TAG_union_type || obj->tag == DW_TAG_interface_type;
        // A function or variable not marked external is private to its unit, so an entry of the
        // same name elsewhere is a different one. Classes, structures, unions and interfaces are
        // not held to that mark.
        bool need_external = !aggregate;
        if (need_external && !(obj->flags & DOIF_external))
            return obj;
        DwarfCache *cache = get_dwarf_cache(get_dwarf_file(obj->unit->file));
        const char *linkage = elf_linkage_name(obj);
        ObjectInfo *found = nullptr;
        for_pub_names(cache, obj->name, [&](ObjectInfo *c) {
            if (c == obj || c->tag != obj->tag ||
                (c->flags & (DOIF_declaration | DOIF_specification)) ||
                (need_external && !(c->flags & DOIF_external)) || !names_equal(c->name, obj->name))
                return false;
            // Runs after the cheaper tests on tag, flags and name. The profile and the linkage
            // name keep overloads apart, and the namespaces keep apart equal names from different
            // ones.
            if (!same_profile(obj, c, 0) || !same_text(elf_linkage_name(c), linkage) ||
                !same_namespaces(obj, c))
                return false;
            found = c;
            return true;
        });
        if (found == nullptr)
            return obj;
        // Remembers the match in the declaration, so a later call follows the link and needs no
        // new search.
        obj->definition = found;
        obj = found;
    }
    too_deep();
}

namespace {

// Widens the search in steps: the scopes at the address, the files mapped there, the fallback
// names, then the other mapped files. Each later step runs only when the candidates so far are not
// good enough.
int search_by_name(DebugContext *ctx, const char *name, Symbol **sym) {
    ElfFile *file_at_address = nullptr;
    // With neither a frame nor an address there is no scope to start from, so the search begins
    // with the mapped files.
    if (elf_sym_frame() != STACK_NO_FRAME || elf_sym_ip() != 0) {
        if (trapped([&] { find_in_dwarf(name); }) < 0)
            return -1;
        if (!has_located_or_type()) {
            int rc = trapped([&] {
                DebugContext *c = elf_sym_ctx();
                FileList guard = {c};
                for (ElfFile *f = elf_list_first(c, elf_sym_ip(), elf_sym_ip()); f != nullptr;
                     f = elf_list_next(c)) {
                    search_file(f, name);
                    // Remembered so that global_phase does not search this file twice, and for the
                    // machine and type lookups in fallback_names.
                    file_at_address = f;
                }
                if (errno != 0)
                    exception(errno);
            });
            if (rc < 0)
                return -1;
            if (elf_find_symbol_list() == nullptr &&
                trapped([&] { fallback_names(name, file_at_address); }) < 0)
                return -1;
        }
    }
    // A local variable with a location ends the search here. A declaration without one, or a
    // candidate from the dynamic symbols, sends it on to the other files.
    bool done = elf_find_symbol_list() != nullptr && !has_dynsym() && has_located_or_type();
    if (!done && trapped([&] { global_phase(name, file_at_address); }) < 0)
        return -1;
    return finish_search(ctx, name, sym);
}

} // namespace

int elf_reader_find_symbol_by_name(DebugContext *ctx, int frame, uint64_t ip, const char *name,
                                   Symbol **sym) {
    if (begin_search(ctx, frame, ip, sym) < 0)
        return -1;
    // The cache key uses the values bound by begin_search, not the arguments, because the search
    // itself runs on the bound ones.
    DebugContext *c = elf_sym_ctx();
    const int f = elf_sym_frame();
    const uint64_t at = elf_sym_ip();
    if (const NameLookup *e = find_lookup(c, f, at, name))
        return replay_lookup(e, sym);
    search_finished = false;
    const int rc = search_by_name(ctx, name, sym);
    // Only a search that ran to its end with all its data is kept; errors are not.
    if (search_finished && cache_miss_count() == 0) {
        // The first symbol, handed out in *sym, leads the kept result again.
        ElfReaderSymbol *head = search_result;
        if (head != nullptr)
            head->next = elf_find_symbol_list();
        keep_lookup(c, f, at, name, head);
        // Undoes the link made for keep_lookup. The symbol handed out stands alone again, and the
        // others wait on the reader's list for find_next.
        if (head != nullptr)
            head->next = nullptr;
    }
    search_finished = false;
    return rc;
}

void elf_names_ini_cache() {
    // A second call does nothing, so the listeners are registered once. Before the first call
    // name_cache is NULL, and lookups and keeping have no effect.
    if (name_cache != nullptr)
        return;
    name_cache = new std::vector<NameLookup>();
    add_memory_map_event_listener(&names_map_listener, nullptr);
    add_context_event_listener(&names_context_listener, nullptr);
    elf_add_close_listener(drop_names_on_file);
}

// Searches one scope without widening to other files, without standard or alias names and without
// the result cache. A NULL scope stands for the unit at the address, followed by the symbol table
// of the program file there.
int elf_reader_find_symbol_in_scope(DebugContext *ctx, int frame, uint64_t ip, Symbol *scope,
                                    const char *name, Symbol **sym) {
    if (begin_search(ctx, frame, ip, sym) < 0)
        return -1;
    ElfReaderSymbol *sc = scope != nullptr ? elf_symbol_of(scope) : nullptr;
    int rc = 0;
    if (sc == nullptr && (elf_sym_frame() != STACK_NO_FRAME || elf_sym_ip() != 0)) {
        rc = trapped([&] {
            ElfFile *file = nullptr;
            ElfSection *sec = nullptr;
            uint64_t link =
                elf_map_to_link_time_address(elf_sym_ctx(), elf_sym_ip(), 1, &file, &sec);
            if (file == nullptr)
                return;
            CompUnitAddrRange *r =
                find_comp_unit_addr_range(get_dwarf_cache(file), sec, link, link);
            // Walked by name without a position, so unit-level names are found but not the locals
            // of the function at the address.
            if (r != nullptr && r->unit != nullptr)
                walk(r->unit->unit_object, 2, name, 0);
            ElfFile *program = nullptr;
            elf_map_to_link_time_address(elf_sym_ctx(), elf_sym_ip(), 0, &program, nullptr);
            if (program != nullptr)
                find_by_name_in_sym_table(program, name, false);
        });
    } else if (sc != nullptr && sc->obj != nullptr) {
        rc = trapped([&] {
            walk(sc->obj, 2, name, 0);
            // If the function itself does not hold the name, its outermost blocks are tried, one
            // level deeper. Blocks nested further inside are not entered.
            if (elf_find_symbol_list() == nullptr &&
                (sc->obj->tag == DW_TAG_subprogram || sc->obj->tag == 0x06)) {
                for (ObjectInfo *c = get_dwarf_children(sc->obj); c != nullptr; c = c->sibling)
                    if (c->tag == tag_lexical_block)
                        walk(c, 3, name, 0);
            }
        });
    }
    if (rc < 0)
        return -1;
    // A scope without a debug entry matches neither branch above and ends here as not found, as
    // does an address that no file covers.
    if (elf_find_symbol_list() == nullptr) {
        errno = ERR_SYM_NOT_FOUND;
        return -1;
    }
    sort_find_symbol_buf();
    return elf_reader_symbol_reader.find_next_symbol(sym);
}
