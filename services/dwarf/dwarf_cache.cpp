// DWARF cache: building the unit and object tree of a file, lazy reading of subtrees, references
// between objects, type units, DWZ files, lookups by ID, and freeing.
#include "services/dwarf/dwarf_cache.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_forms.h"
#include "services/dwarf/dwarf_objects.h"
#include "services/dwarf/dwarf_ranges.h"
#include "services/elf/elf.h"
#include "services/elf/elf_sections.h"

namespace {

constexpr uint32_t OBJECTS_PER_BLOCK = 128;
// Sections above this size leave the subtrees of big entries unread until asked for.
constexpr uint64_t LAZY_SECTION_SIZE = 0x3FFFF;
// Deepest nesting of entries read in one pass; real programs stay far below it, and a crafted
// file must not exhaust the stack.
constexpr unsigned MAX_DEPTH = 512;
constexpr unsigned MAX_REF_PASSES = 9;
// Bounds of the type-signature hash. A type unit takes at least 24 bytes, so the upper bound
// (128 MiB of buckets) is only reached by gigabytes of type units, whose chains then grow.
constexpr uint64_t MIN_TYPE_SIGNATURE_BUCKETS = 239;
constexpr uint64_t MAX_TYPE_SIGNATURE_BUCKETS = uint64_t{1} << 24;

// Arrays of n elements, zeroed or not. T is often a pointer type: an array of pointers is
// meant, which the sizeof check of clang-tidy takes for a mistake.
template <typename T> T *new_array(size_t n, bool zero) {
    const size_t bytes = sizeof(T) * n; // NOLINT(bugprone-sizeof-expression)
    return static_cast<T *>(zero ? loc_alloc_zero(bytes) : loc_alloc(bytes));
}

struct ObjectBlock {
    ObjectBlock *prev;
    ObjectInfo objects[OBJECTS_PER_BLOCK];
};

struct ObjectRef {
    ObjectInfo *referrer; // or NULL: the target only needs reading
    ObjectInfo *target;
};

// What an entry point of the cache sets up; saved and restored around each.
struct BuildState {
    DwarfCache *cache;
    ElfSection *section;
    CompUnit *unit;
    ObjectInfo *parent;
    ObjectInfo *prev_sibling;
    unsigned depth;
    bool unit_pass; // reading the units of a section front to back
};

BuildState st;
UnitDescriptor unit_desc; // the reader's descriptor of the unit being loaded

// The entry being read (valid from its start call to its end call).
ObjectInfo *entry_object;
uint64_t entry_sibling;
bool entry_has_children;
bool entry_skip;

ObjectRef *refs;
uint32_t refs_cnt;
uint32_t refs_max;

bool close_listener_added;

struct StateGuard {
    BuildState saved;
    StateGuard() : saved(st) {}
    ~StateGuard() { st = saved; }
    StateGuard(const StateGuard &) = delete;
    StateGuard &operator=(const StateGuard &) = delete;
};

bool is_lazy_tag(uint16_t tag) {
    switch (tag) {
    case DW_TAG_array_type:
    case DW_TAG_class_type:
    case DW_TAG_global_subroutine:
    case DW_TAG_structure_type:
    case DW_TAG_subroutine:
    case DW_TAG_subroutine_type:
    case DW_TAG_union_type:
    case DW_TAG_subprogram:
        return true;
    default:
        return false;
    }
}

bool section_named(const ElfSection *sec, const char *name) {
    return sec->name != nullptr && strcmp(sec->name, name) == 0;
}

// Objects are created in offset order: a bucket per run of neighbouring offsets keeps the
// bucket array walked in order and a chain to the few objects of that run, which were allocated
// next to each other, instead of one cache miss per object of every wrap of a modulo hash.
uint32_t id_bucket(const DwarfSectionTable *t, uint64_t id) {
    if (id >= t->hash_base && id - t->hash_base < t->hash_div * t->hash_size)
        return static_cast<uint32_t>((id - t->hash_base) / t->hash_div);
    uint32_t lo = static_cast<uint32_t>(id);
    return (lo + (lo >> 8)) % t->hash_size;
}

bool is_pseudo_id(const DwarfCache *cache, uint64_t id) {
    return id >= ~cache->pseudo_counter;
}

uint64_t unit_end(const UnitDescriptor *d) {
    return d->unit_offset + d->unit_size;
}

bool unit_holds(const CompUnit *u, const ElfSection *section, uint64_t id) {
    const UnitDescriptor *d = &u->desc;
    if (d->section != section || d->unit_size == 0)
        return false;
    const uint64_t start = d->unit_offset + section->address;
    return id >= start && id - start < d->unit_size;
}

DwarfSectionTable *table_of(DwarfCache *cache, const ElfSection *section) {
    return cache->sections + section->index;
}

void move_forward(uint64_t target) {
    if (target < dio_get_pos())
        dio_error("Invalid sibling reference");
    dio_set_pos(target);
}

// The offset count of the .debug_rnglists or .debug_loclists header that ends at base.
uint32_t read_list_header(ElfSection *section, uint64_t base, uint8_t address_size, bool loc) {
    if (base < 8)
        dio_error(loc ? "Invalid AT_loclists_base" : "Invalid AT_rnglists_base");
    if (dio_read_table_entry(section, base - 8, 2, nullptr) != 5) {
        dio_error(loc ? "Invalid version of .debug_loclists section"
                      : "Invalid version of .debug_rnglists section");
    }
    if (dio_read_table_entry(section, base - 6, 1, nullptr) != address_size ||
        dio_read_table_entry(section, base - 5, 1, nullptr) != 0) {
        dio_error(loc ? "Invalid header of .debug_loclists section"
                      : "Invalid header of .debug_rnglists section");
    }
    return static_cast<uint32_t>(dio_read_table_entry(section, base - 4, 4, nullptr));
}

void read_list_headers(UnitDescriptor *d) {
    if (d->rnglists_section != nullptr)
        d->rnglists_cnt =
            read_list_header(d->rnglists_section, d->rnglists_base, d->address_size, false);
    if (d->loclists_section != nullptr)
        d->loclists_cnt =
            read_list_header(d->loclists_section, d->loclists_base, d->address_size, true);
}

void read_object_info(uint16_t tag, uint16_t attr, uint16_t form);

void read_children(ObjectInfo *obj, uint64_t sibling) {
    if (st.depth >= MAX_DEPTH)
        dio_error("Debug information entries nested too deeply");
    st.depth++;
    ObjectInfo *saved_parent = st.parent;
    st.parent = obj;
    st.prev_sibling = nullptr;
    while (sibling == 0 || dio_get_pos() < sibling) {
        if (!dio_read_entry(read_object_info, DIO_FILTER_ALL))
            break;
    }
    st.parent = saved_parent;
    st.prev_sibling = obj;
    st.depth--;
    if (sibling != 0 && dio_get_pos() < sibling)
        dio_set_pos(sibling);
}

void entry_start(uint16_t tag, uint16_t form) {
    const uint64_t id = dio_entry_pos + st.section->address;
    ObjectInfo *obj;
    if (dio_is_unit_tag(tag)) {
        // Only the first entry of a unit is a unit entry. One met anywhere else (nested, or
        // decoded from the middle of an entry) would make a second CompUnit for bytes of this
        // unit and take over the unit being read.
        if (st.unit != nullptr)
            dio_error("Invalid unit entry inside a unit");
        obj = add_object_info(id);
        if (obj->unit == nullptr || obj->unit->unit_object != obj)
            create_comp_unit(obj);
        st.unit = obj->unit;
        read_list_headers(dio_get_unit());
    } else {
        if (st.unit == nullptr)
            dio_error("Invalid unit: the first entry is not a unit entry");
        if (st.unit_pass && st.parent == nullptr && section_named(st.section, ".debug_types"))
            dio_error("Invalid .debug_types section");
        obj = add_object_info(id);
    }
    entry_object = obj;
    if (st.parent != nullptr) {
        obj->parent = st.parent;
        obj->flags |= st.parent->flags & DOIF_need_frame;
    }
    entry_sibling = 0;
    entry_has_children = form == 3;
    if (obj->tag != 0) {
        entry_skip = true;
        return;
    }
    entry_skip = false;
    obj->tag = tag;
    obj->unit = st.unit;
    object_info_begin(obj);
}

void entry_attribute(uint16_t attr, uint16_t form) {
    if (attr == DW_AT_sibling) {
        dio_chk_ref(form);
        const uint64_t id = form == FORM_REF ? dio_form_data + st.section->address : dio_form_data;
        entry_sibling = id - st.section->address;
        return;
    }
    if (!entry_skip)
        object_info_attribute(entry_object, attr, form);
}

void entry_end(uint16_t tag) {
    ObjectInfo *obj = entry_object;
    uint64_t sibling = entry_sibling;
    const bool has_children = entry_has_children;
    const bool skip = entry_skip;
    const bool unit_entry = dio_is_unit_tag(tag);
    UnitDescriptor *d = dio_get_unit();
    // A sibling is always further on; one that points back would have the entry read again.
    if (sibling != 0 && sibling < dio_get_pos())
        dio_error("Invalid sibling reference");
    if (!skip)
        object_info_finish(obj);
    if (unit_entry) {
        if (sibling == 0)
            sibling = unit_end(d);
        if (!skip) {
            CompUnit *u = obj->unit;
            if (d != &u->desc)
                u->desc = *d;
            if (obj->flags & DOIF_low_pc)
                u->code_section = obj->code_section;
        }
    }
    if (st.prev_sibling != nullptr) {
        st.prev_sibling->sibling = obj;
    } else if (st.parent != nullptr) {
        st.parent->children = obj;
    } else if (unit_entry) {
        DwarfSectionTable *t = table_of(st.cache, st.section);
        if (t->first_unit == nullptr)
            t->first_unit = obj;
    }
    st.prev_sibling = obj;
    if (skip && sibling != 0) {
        move_forward(sibling);
        return;
    }
    if (!skip && obj->tag == DW_TAG_enumerator && obj->type == nullptr)
        obj->type = obj->parent;
    // DWARF 1 entries never say they have children: those are the entries up to the sibling.
    const bool can_have_children = has_children || (d->version == 1 && sibling != 0);
    if (st.cache->file->lock_cnt == 0 && sibling != 0 && can_have_children &&
        st.section->size > LAZY_SECTION_SIZE && is_lazy_tag(obj->tag)) {
        st.cache->lazy = 1;
        move_forward(sibling);
        return;
    }
    obj->flags |= DOIF_children_loaded;
    if (can_have_children) {
        read_children(obj, sibling);
    } else if (sibling != 0) {
        move_forward(sibling);
    }
}

void read_object_info(uint16_t tag, uint16_t attr, uint16_t form) {
    if (attr != 0) {
        entry_attribute(attr, form);
    } else if (form != 0) {
        entry_start(tag, form);
    } else {
        entry_end(tag);
    }
}

// Creates the type-signature hash for `bytes` of loaded type-unit sections: one bucket per 101
// bytes, at least 239. Only sizes of sections that loaded (that were checked against the file,
// or inflated within the ratio bound) come here, and the count is bounded, so a declared size
// can neither make the hash empty (a modulo by 0) nor allocate without limit.
void create_type_signature_hash(DwarfCache *cache, uint64_t bytes) {
    const uint64_t n = bytes / 101;
    cache->type_signatures_size = static_cast<uint32_t>(
        std::clamp<uint64_t>(n, MIN_TYPE_SIGNATURE_BUCKETS, MAX_TYPE_SIGNATURE_BUCKETS));
    cache->type_signatures = new_array<CompUnit *>(cache->type_signatures_size, true);
}

// Registers the type unit whose header was just read in the type-signature hash.
void add_type_unit(const UnitDescriptor *hdr) {
    DwarfCache *cache = st.cache;
    ElfSection *section = st.section;
    if (cache->type_signatures == nullptr)
        create_type_signature_hash(cache, section->size); // type units of a .debug_info
    ObjectInfo *obj = add_object_info(dio_get_pos() + section->address);
    if (obj->unit == nullptr || obj->unit->unit_object != obj)
        create_comp_unit(obj);
    CompUnit *u = obj->unit;
    CompUnit **bucket = cache->type_signatures + hdr->type_signature % cache->type_signatures_size;
    for (CompUnit *x = *bucket; x != nullptr; x = x->next_in_signature_hash) {
        if (x->desc.type_signature == hdr->type_signature)
            dio_fmt_error("Invalid %s section", section->name);
    }
    u->desc = *hdr;
    u->next_in_signature_hash = *bucket;
    *bucket = u;
    add_object_info(hdr->unit_offset + section->address + hdr->type_offset);
}

// First pass over a section: every type unit into the type-signature hash, so that type
// references find units that come later. Reads headers only.
void read_type_unit_headers(ElfSection *section) {
    const bool types = section_named(section, ".debug_types");
    UnitDescriptor hdr;
    while (dio_get_pos() < section->size) {
        dio_read_unit_header(&hdr);
        const bool type_unit = types || (hdr.version >= 5 && (hdr.unit_type == DW_UT_type ||
                                                              hdr.unit_type == DW_UT_split_type));
        if (type_unit)
            add_type_unit(&hdr);
        dio_set_pos(unit_end(&hdr));
    }
}

void build_unit_table(DwarfCache *cache, ElfSection *section) {
    DwarfSectionTable *t = table_of(cache, section);
    std::vector<CompUnit *> units;
    for (ObjectInfo *o = t->first_unit; o != nullptr; o = o->sibling) {
        if (dio_is_unit_tag(o->tag) && o->unit != nullptr && o->unit->unit_object == o)
            units.push_back(o->unit);
    }
    std::sort(units.begin(), units.end(), [](const CompUnit *x, const CompUnit *y) {
        return x->unit_object->id < y->unit_object->id;
    });
    loc_free(t->units);
    t->units = new_array<CompUnit *>(units.size() + 1, false);
    if (!units.empty())
        std::copy(units.begin(), units.end(), t->units);
    t->unit_cnt = static_cast<uint32_t>(units.size());
}

// Reads the single entry at a target's offset (no parent, no previous sibling).
void read_single_entry(CompUnit *unit, uint64_t id) {
    ElfSection *section = unit->desc.section;
    st.cache = static_cast<DwarfCache *>(unit->file->dwarf_cache);
    st.section = section;
    st.unit = unit;
    st.parent = nullptr;
    st.prev_sibling = nullptr;
    st.depth = 0;
    st.unit_pass = false;
    Trap trap;
    const bool ok = trap_run(&trap, [&] {
        dio_enter_section(&unit->desc, section, id - section->address);
        dio_read_entry(read_object_info, DIO_FILTER_ALL);
    });
    dio_exit_section();
    if (!ok)
        exception(trap.error);
}

// The entry of a unit already read that is nearest before or at id, or NULL. Buckets map runs
// of neighbouring offsets in order, so going back through them meets lower IDs; the unit's own
// entry, always read, ends the search.
const ObjectInfo *nearest_read_entry(DwarfCache *cache, const CompUnit *unit, uint64_t id) {
    const DwarfSectionTable *t = table_of(cache, unit->desc.section);
    const uint64_t first = unit->unit_object->id;
    if (t->hash == nullptr || id < first)
        return nullptr;
    const uint32_t last_bucket = id_bucket(t, first);
    for (uint32_t b = id_bucket(t, id);; b--) {
        const ObjectInfo *best = nullptr;
        for (const ObjectInfo *o = t->hash[b]; o != nullptr; o = o->hash_next) {
            if (o->tag != 0 && o->unit == unit && o->id >= first && o->id <= id &&
                !is_pseudo_id(cache, o->id) && (best == nullptr || o->id > best->id)) {
                best = o;
            }
        }
        if (best != nullptr || b == last_bucket || b == 0)
            return best;
    }
}

// Whether an entry of the unit starts at id, as the reader walks the unit entry after entry
// (children included) from the nearest entry already read; nothing is added to the cache. An ID
// inside an entry, or at a null entry, holds none: decoding the bytes there would make up an
// object (a public-names set or a reference may give such an ID).
bool is_entry_start(CompUnit *unit, uint64_t id) {
    DwarfCache *cache = static_cast<DwarfCache *>(unit->file->dwarf_cache);
    const ObjectInfo *from = nearest_read_entry(cache, unit, id);
    if (from == nullptr)
        return false;
    if (from->id == id)
        return true;
    ElfSection *section = unit->desc.section;
    const uint64_t target = id - section->address;
    bool found = false;
    Trap trap;
    trap_run(&trap, [&] {
        dio_enter_section(&unit->desc, section, from->id - section->address);
        while (dio_get_pos() < target)
            dio_read_entry(nullptr, DIO_FILTER_BASES);
        found = dio_get_pos() == target && dio_read_entry(nullptr, DIO_FILTER_BASES) != 0;
    });
    dio_exit_section();
    return found;
}

CompUnit *unit_for(ObjectInfo *target) {
    if (target->unit == nullptr && st.cache != nullptr && st.section != nullptr) {
        ElfSection *section = st.section;
        if (st.unit != nullptr && unit_holds(st.unit, section, target->id)) {
            target->unit = st.unit;
        } else {
            target->unit = find_comp_unit(section, target->id);
        }
    }
    return target->unit;
}

bool is_void_of_unit(const ObjectInfo *type, const CompUnit *unit) {
    return type != nullptr && unit != nullptr && type->id == dwarf_pseudo_id(unit, 0);
}

void take_over(ObjectInfo *referrer, ObjectInfo *target) {
    if (referrer->name == nullptr)
        referrer->name = target->name;
    if (referrer->type == nullptr || is_void_of_unit(referrer->type, referrer->unit))
        referrer->type = target->type;
    referrer->flags |=
        target->flags & ~(DOIF_declaration | DOIF_specification | DOIF_children_loaded);
    if (referrer->flags & DOIF_specification) {
        target->definition = referrer;
        if ((referrer->flags & (DOIF_ranges | DOIF_low_pc | DOIF_location)) == 0)
            referrer->flags |= target->flags & DOIF_declaration;
    }
    if (referrer->flags & DOIF_abstract_origin) {
        const bool external_variable =
            referrer->tag == DW_TAG_variable && (referrer->flags & DOIF_external) != 0;
        const bool parameter = referrer->tag == DW_TAG_formal_parameter &&
                               referrer->parent != nullptr &&
                               referrer->parent->tag == DW_TAG_subprogram;
        if (external_variable || referrer->tag == DW_TAG_subprogram || parameter)
            target->definition = referrer;
    }
    if (referrer->flags & DOIF_external) {
        ObjectInfo *p = target;
        while (p->parent != nullptr &&
               (p->parent->tag == DW_TAG_structure_type || p->parent->tag == DW_TAG_class_type)) {
            p = p->parent;
        }
        p->flags |= DOIF_external;
    }
    referrer->flags &= ~DOIF_find_mark;
}

void read_object_refs(ElfSection *section) {
    (void)section;
    if (refs_cnt == 0)
        return;
    struct Clear {
        ~Clear() { refs_cnt = 0; }
    } clear;
    DwarfCache *cache = st.cache;
    if (cache != nullptr && cache->lazy) {
        for (uint32_t i = 0; i < refs_cnt; i++) {
            ObjectInfo *target = refs[i].target;
            CompUnit *unit = unit_for(target);
            // A target that is not the start of an entry stays unread, its referrer unresolved,
            // as when the cache is not lazy.
            if (target->tag != 0 || unit == nullptr || unit->desc.section == nullptr ||
                !is_entry_start(unit, target->id)) {
                continue;
            }
            StateGuard guard;
            read_single_entry(unit, target->id);
        }
    }
    for (unsigned pass = 0; pass < MAX_REF_PASSES; pass++) {
        bool pending = false;
        for (uint32_t i = 0; i < refs_cnt; i++) {
            ObjectInfo *referrer = refs[i].referrer;
            ObjectInfo *target = refs[i].target;
            if (referrer == nullptr || (referrer->flags & DOIF_find_mark) == 0)
                continue;
            if (target->tag == 0) {
                referrer->flags |= DOIF_unresolved;
                continue;
            }
            if (target->flags & DOIF_find_mark) {
                if (target != referrer)
                    pending = true;
                continue;
            }
            take_over(referrer, target);
        }
        if (!pending)
            break;
    }
}

// The object hash of an information section, once (the unit index makes it first).
void create_section_hash(DwarfSectionTable *t, const ElfSection *section) {
    if (t->hash != nullptr)
        return;
    // One bucket per 13 bytes of section (rather than 53): lookups of new entries then mostly
    // find an empty bucket, which saves a cache miss per entry on big sections.
    const uint32_t q = static_cast<uint32_t>(section->size / 13);
    t->hash_size = q <= 250 ? 251 : q;
    t->hash_base = section->address;
    t->hash_div = section->size / t->hash_size + 1; // (size / div) < hash_size
    t->hash = new_array<ObjectInfo *>(t->hash_size, true);
}

void load_debug_info_section(ElfSection *section) {
    DwarfCache *cache = st.cache;
    if (elf_load(section) < 0)
        exception(errno);
    refs_cnt = 0;
    st.parent = nullptr;
    st.prev_sibling = nullptr;
    st.section = section;
    create_section_hash(table_of(cache, section), section);
    const bool dwarf1 = section_named(section, ".debug");
    Trap trap;
    const bool ok = trap_run(&trap, [&] {
        if (!dwarf1) {
            dio_enter_section(nullptr, section, 0);
            read_type_unit_headers(section);
        }
        dio_enter_section(nullptr, section, 0);
        st.unit_pass = true;
        while (dio_get_pos() < section->size) {
            st.unit = nullptr;
            dio_read_unit(&unit_desc, read_object_info);
        }
    });
    st.unit_pass = false;
    dio_exit_section();
    build_unit_table(cache, section);
    if (!ok) {
        refs_cnt = 0;
        exception(trap.error);
    }
    read_object_refs(section);
}

void add_frame_section(DwarfCache *cache, ElfSection *section) {
    DwarfFrameSection *f =
        static_cast<DwarfFrameSection *>(loc_alloc_zero(sizeof(DwarfFrameSection)));
    f->section = section;
    DwarfFrameSection **p = &cache->frame_sections;
    while (*p != nullptr)
        p = &(*p)->next;
    *p = f;
}

// The call frame sections, noted when the record is made: the call frame reader needs only
// these (get_dwarf_frame_sections).
void note_frame_sections(DwarfCache *cache) {
    ElfFile *file = cache->file;
    for (const char *frame : {".debug_frame", ".eh_frame"}) {
        for (uint32_t i = 1; i < file->section_cnt; i++) {
            ElfSection *sec = file->sections + i;
            if (sec->size != 0 && sec->type != SHT_NOBITS && section_named(sec, frame))
                add_frame_section(cache, sec);
        }
    }
}

// The list, location and line sections of the file; loads .debug_types sections and gives
// their total size.
uint64_t note_debug_sections(DwarfCache *cache) {
    ElfFile *file = cache->file;
    uint64_t types_size = 0;
    for (uint32_t i = 1; i < file->section_cnt; i++) {
        ElfSection *sec = file->sections + i;
        if (sec->size == 0 || sec->name == nullptr || sec->type == SHT_NOBITS)
            continue;
        if (section_named(sec, ".debug_types")) {
            // Loaded first: the hash is sized from sizes that passed their checks, and a
            // section that fails fails the cache here as it would when read.
            if (elf_load(sec) < 0)
                exception(errno);
            if (__builtin_add_overflow(types_size, sec->size, &types_size))
                types_size = UINT64_MAX;
        } else if (section_named(sec, ".line")) {
            cache->line_v1_section = sec;
        } else if (section_named(sec, ".debug_line")) {
            cache->line_section = sec;
        } else if (section_named(sec, ".debug_loc")) {
            cache->loc_section = sec;
        } else if (section_named(sec, ".debug_loclists")) {
            cache->loclists_section = sec;
        } else if (section_named(sec, ".debug_rnglists")) {
            cache->rnglists_section = sec;
        } else if (section_named(sec, ".debug_ranges")) {
            cache->ranges_section = sec;
        }
    }
    return types_size;
}

// The information sections: every entry, then the public names and, unless the unit index
// made it already, the unit address index.
void read_debug_sections(DwarfCache *cache, uint64_t types_size, bool with_index) {
    ElfFile *file = cache->file;
    if (types_size != 0)
        create_type_signature_hash(cache, types_size);
    ElfSection *primary = nullptr;
    ElfSection *first_v1 = nullptr;
    for (const char *name : {".debug_types", ".debug_info", ".debug"}) {
        for (uint32_t i = 1; i < file->section_cnt; i++) {
            ElfSection *sec = file->sections + i;
            if (sec->size == 0 || sec->type == SHT_NOBITS || !section_named(sec, name))
                continue;
            if (primary == nullptr && strcmp(name, ".debug_info") == 0)
                primary = sec;
            if (first_v1 == nullptr && strcmp(name, ".debug") == 0)
                first_v1 = sec;
            load_debug_info_section(sec);
        }
    }
    if (primary == nullptr)
        primary = first_v1;
    if (primary != nullptr)
        load_pub_names(cache, primary);
    if (with_index)
        load_addr_ranges(cache, primary);
}

void load_debug_sections(DwarfCache *cache) {
    read_debug_sections(cache, note_debug_sections(cache), true);
}

// Everything of the record but its call frame sections.
void free_contents(DwarfCache *cache) {
    CompUnit *u = cache->units;
    while (u != nullptr) {
        CompUnit *next = u->next_in_cache;
        free_line_numbers(u);
        loc_free(u);
        u = next;
    }
    for (uint32_t i = 0; i < cache->file->section_cnt; i++) {
        loc_free(cache->sections[i].hash);
        loc_free(cache->sections[i].units);
    }
    ObjectBlock *b = static_cast<ObjectBlock *>(cache->object_blocks);
    while (b != nullptr) {
        ObjectBlock *prev = b->prev;
        loc_free(b);
        b = prev;
    }
    loc_free(cache->sections);
    loc_free(cache->addr_ranges);
    free_pub_names(&cache->pub_names);
    loc_free(cache->file_names);
    loc_free(cache->type_signatures);
    release_error_report(cache->error);
}

void free_cache(DwarfCache *cache) {
    cache->magic = 0;
    free_contents(cache);
    DwarfFrameSection *f = cache->frame_sections;
    while (f != nullptr) {
        DwarfFrameSection *next = f->next;
        loc_free(f->index);
        loc_free(f);
        f = next;
    }
    loc_free(cache);
}

void free_dwarf_cache(ElfFile *file) {
    DwarfCache *cache = static_cast<DwarfCache *>(file->dwarf_cache);
    if (cache == nullptr)
        return;
    file->dwarf_cache = nullptr;
    free_cache(cache);
}

[[noreturn]] void raise_stored(const DwarfCache *cache) {
    exception(set_error_report_errno(cache->error));
}

// Sets the file's DWZ link once: opens the file, refuses one that is the file itself or names a
// DWZ file of its own (which could name the first one back), and locks it.
void link_dwz_file(ElfFile *file) {
    if (file->dwz_file_name == nullptr || file->dwz_file != nullptr)
        return;
    ElfFile *dwz = elf_open(file->dwz_file_name);
    if (dwz == nullptr)
        str_exception(errno, "Cannot open DWZ file");
    if (dwz == file || dwz->dwz_file_name != nullptr)
        str_exception(ERR_INV_DWARF, "Cannot open DWZ file");
    file->dwz_file = dwz;
    dwz->lock_cnt++;
}

// --- The unit index without the object tree ---
//
// The first address lookup in a file needs its units, their unit entries and the unit address
// index, not the object tree (most of the cost of a cache over tens of megabytes). For plain
// DWARF 2-5 in .debug_info, each unit entry is read into its own object as the full build reads
// it, and of the unit's direct children only the code attributes, into summaries outside the
// cache (the entries below them are walked as the full build walks them, to find the same direct
// children); the index then takes the same ranges as load_addr_ranges takes from the tree, which
// it sorts and merges the same way. Whatever this reading does not cover gives up: the partial
// record is dropped and the full build runs, so that every result and every error of the index
// stays the full build's.

// A direct child of a unit: its code facts, and the references (DW_AT_specification,
// DW_AT_abstract_origin, DW_AT_extension) through which it would take over the flags of other
// entries.
struct IndexScan {
    ObjectInfo child;
    uint16_t tag;     // of the entry being read
    uint64_t sibling; // section offset, 0 when none
    bool has_children;
    bool nested; // reading below the direct children: only the sibling and children count
    bool counts; // the unit's direct children add their ranges (their references matter)
    std::vector<uint64_t> *refs;
};
IndexScan *scan;

bool index_applies(const ElfFile *file) {
    if (file->dwz_file_name != nullptr)
        return false;
    bool info = false;
    for (uint32_t i = 1; i < file->section_cnt; i++) {
        const ElfSection *sec = file->sections + i;
        if (sec->size == 0 || sec->type == SHT_NOBITS)
            continue;
        if (section_named(sec, ".debug_types") || section_named(sec, ".debug"))
            return false;
        info = info || section_named(sec, ".debug_info");
    }
    return info;
}

// The unit entry, into its object as entry_start, entry_attribute and entry_end read it.
// Attributes whose reading would add other objects or references give up.
void scan_unit_entry(uint16_t tag, uint16_t attr, uint16_t form) {
    if (attr == 0 && form != 0) {
        if (!dio_is_unit_tag(tag))
            dio_error("Invalid unit: the first entry is not a unit entry");
        ObjectInfo *obj = add_object_info(dio_entry_pos + st.section->address);
        if (obj->tag != 0 || obj->unit != nullptr)
            dio_error("Unit entry read twice");
        create_comp_unit(obj);
        st.unit = obj->unit;
        read_list_headers(dio_get_unit());
        obj->tag = tag;
        obj->unit = st.unit;
        object_info_begin(obj);
        entry_object = obj;
        entry_has_children = form == 3;
        return;
    }
    ObjectInfo *obj = entry_object;
    if (attr != 0) {
        switch (attr) {
        case DW_AT_sibling:
        case DW_AT_base_types:
        case DW_AT_type:
        case DW_AT_specification:
        case DW_AT_abstract_origin:
        case DW_AT_extension:
            dio_error("Unit entry needs the full cache");
        default:
            object_info_attribute(obj, attr, form);
        }
        return;
    }
    object_info_finish(obj);
    CompUnit *u = obj->unit;
    UnitDescriptor *d = dio_get_unit();
    if (d != &u->desc)
        u->desc = *d;
    if (obj->flags & DOIF_low_pc)
        u->code_section = obj->code_section;
    if (st.prev_sibling != nullptr) {
        st.prev_sibling->sibling = obj;
    } else {
        DwarfSectionTable *t = table_of(st.cache, st.section);
        if (t->first_unit == nullptr)
            t->first_unit = obj;
    }
    st.prev_sibling = obj;
}

// An entry below the unit entry, with DIO_FILTER_CODE.
void scan_child_entry(uint16_t tag, uint16_t attr, uint16_t form) {
    IndexScan *s = scan;
    if (attr == 0 && form != 0) {
        if (dio_is_unit_tag(tag))
            dio_error("Invalid unit entry inside a unit");
        s->sibling = 0;
        s->has_children = form == 3;
        s->tag = tag;
        if (s->nested)
            return;
        s->child = ObjectInfo{};
        s->child.id = dio_entry_pos + st.section->address;
        s->child.tag = tag;
        s->child.unit = st.unit;
        object_info_begin(&s->child);
        return;
    }
    if (attr == DW_AT_sibling) {
        dio_chk_ref(form);
        s->sibling = dio_form_data - st.section->address;
        return;
    }
    if (s->nested || attr == 0)
        return;
    switch (attr) {
    case DW_AT_low_pc:
    case DW_AT_high_pc:
    case DW_AT_ranges:
        object_info_attribute(&s->child, attr, form);
        break;
    case DW_AT_specification:
    case DW_AT_abstract_origin:
    case DW_AT_extension:
        if (!s->counts)
            break;
        if (form == DW_FORM_GNU_ref_alt)
            dio_error("Reference into a DWZ file");
        dio_chk_ref(form);
        s->refs->push_back(dio_form_data);
        break;
    default:
        break;
    }
}

// Past the entry just read (at nesting level `level`, the unit entry's children being at 1) the
// way entry_end and read_children go, so that the next direct child is the one the full build
// reads: a lazy subtree jumps to its sibling, other children are read entry by entry up to the
// sibling or the null entry that ends them.
void skip_children(unsigned level) {
    const uint64_t sibling = scan->sibling;
    if (sibling != 0 && sibling < dio_get_pos())
        dio_error("Invalid sibling reference");
    if (!scan->has_children) {
        if (sibling != 0)
            move_forward(sibling);
        return;
    }
    if (sibling != 0 && st.cache->file->lock_cnt == 0 && st.section->size > LAZY_SECTION_SIZE &&
        is_lazy_tag(scan->tag)) {
        move_forward(sibling);
        return;
    }
    if (level >= MAX_DEPTH)
        dio_error("Debug information entries nested too deeply");
    const bool nested = scan->nested;
    scan->nested = true;
    while (sibling == 0 || dio_get_pos() < sibling) {
        if (!dio_read_entry(scan_child_entry, DIO_FILTER_CODE))
            break;
        skip_children(level + 1);
    }
    scan->nested = nested;
    if (sibling != 0 && dio_get_pos() < sibling)
        dio_set_pos(sibling);
}

// One unit: the unit entry, then the code ranges of its direct children where they count (those
// in range lists as summaries in *listed).
void scan_unit(std::vector<ObjectInfo> *listed) {
    dio_start_unit(&unit_desc);
    if (unit_desc.version < 2 || (unit_desc.version >= 5 && unit_desc.unit_type != DW_UT_compile &&
                                  unit_desc.unit_type != DW_UT_partial)) {
        dio_error("Unit needs the full cache");
    }
    const uint64_t end = unit_end(&unit_desc);
    if (dio_get_pos() >= end)
        return;
    st.unit = nullptr;
    if (!dio_read_entry(scan_unit_entry, DIO_FILTER_ALL))
        dio_error("Unit starts with a null entry");
    // Whether the unit's direct children add ranges, as add_unit_addr_ranges will say.
    const uint32_t code = entry_object->flags & (DOIF_low_pc | DOIF_ranges);
    const bool children_count = code != DOIF_low_pc;
    scan->counts = children_count;
    if (entry_has_children) {
        while (dio_get_pos() < end) {
            scan->nested = false;
            if (!dio_read_entry(scan_child_entry, DIO_FILTER_CODE))
                break;
            object_info_finish_code(&scan->child);
            // A low and high PC need no reading (the cursor is the scan's); range lists are
            // read once the scan is done. The table is sorted and merged afterwards, so the
            // order in which ranges are added does not change it.
            if (children_count && (scan->child.flags & DOIF_ranges)) {
                listed->push_back(scan->child);
            } else if (children_count && (scan->child.flags & DOIF_low_pc)) {
                add_child_addr_ranges(st.cache, &scan->child);
            }
            skip_children(1);
        }
    }
    if (dio_get_pos() > end)
        dio_error("Unit entries run past the end of the unit");
    dio_set_pos(end);
}

// Whether an entry reached through the references of the direct children could lend them
// code flags (take_over copies a target's flags): a target that has code attributes itself, or
// one that cannot be read, says yes. Each entry is read once, in rounds of the references found
// by the round before.
bool references_may_lend_code(ElfSection *section, std::vector<uint64_t> &work) {
    std::vector<uint64_t> seen; // sorted
    std::vector<uint64_t> fresh;
    std::vector<uint64_t> next;
    IndexScan s{};
    s.refs = &next;
    s.counts = true;
    scan = &s;
    while (!work.empty()) {
        std::sort(work.begin(), work.end());
        work.erase(std::unique(work.begin(), work.end()), work.end());
        fresh.clear();
        std::set_difference(work.begin(), work.end(), seen.begin(), seen.end(),
                            std::back_inserter(fresh));
        const size_t old = seen.size();
        seen.insert(seen.end(), fresh.begin(), fresh.end());
        std::inplace_merge(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(old),
                           seen.end());
        next.clear();
        for (uint64_t id : fresh) {
            CompUnit *unit = find_comp_unit(section, id);
            if (unit == nullptr)
                continue; // never resolved, lends nothing
            st.unit = unit;
            s.child = ObjectInfo{};
            Trap trap;
            const bool ok = trap_run(&trap, [&] {
                dio_enter_section(&unit->desc, section, id - section->address);
                s.nested = false;
                dio_read_entry(scan_child_entry, DIO_FILTER_CODE);
            });
            dio_exit_section();
            if (!ok || (s.child.flags & (DOIF_low_pc | DOIF_ranges)) != 0)
                return true;
        }
        work.swap(next);
    }
    return false;
}

// Builds the units and the index into the empty record; raises when it gives up.
void build_unit_index(DwarfCache *cache) {
    note_debug_sections(cache);
    ElfFile *file = cache->file;
    ElfSection *primary = nullptr;
    std::vector<ObjectInfo> listed;
    std::vector<uint64_t> refs;
    IndexScan s{};
    s.refs = &refs;
    for (uint32_t i = 1; i < file->section_cnt; i++) {
        ElfSection *sec = file->sections + i;
        if (sec->size == 0 || sec->type == SHT_NOBITS || !section_named(sec, ".debug_info"))
            continue;
        if (primary == nullptr)
            primary = sec;
        if (elf_load(sec) < 0)
            exception(errno);
        st.section = sec;
        st.parent = nullptr;
        st.prev_sibling = nullptr;
        create_section_hash(table_of(cache, sec), sec);
        refs.clear();
        scan = &s;
        Trap trap;
        const bool ok = trap_run(&trap, [&] {
            dio_enter_section(nullptr, sec, 0);
            while (dio_get_pos() < sec->size)
                scan_unit(&listed);
        });
        dio_exit_section();
        build_unit_table(cache, sec);
        if (!ok)
            exception(trap.error);
        if (references_may_lend_code(sec, refs))
            str_exception(ERR_INV_DWARF, "References may lend code ranges");
    }
    scan = nullptr;
    st.unit = nullptr;
    st.section = nullptr;
    load_aranges(cache, primary);
    for (uint32_t i = 0; i < file->section_cnt; i++) {
        for (ObjectInfo *u = cache->sections[i].first_unit; u != nullptr; u = u->sibling)
            add_unit_addr_ranges(cache, u);
    }
    for (ObjectInfo &child : listed)
        add_child_addr_ranges(cache, &child);
    finish_addr_ranges(cache);
}

// Completes a record that get_dwarf_unit_index built: the unit objects become unread again
// (keeping their units and the index's mark), and the full build reads every section as it
// would have, keeping the index.
void complete_unit_index(DwarfCache *cache) {
    ElfFile *file = cache->file;
    for (uint32_t i = 0; i < file->section_cnt; i++) {
        ObjectInfo *u = cache->sections[i].first_unit;
        while (u != nullptr) {
            ObjectInfo *next = u->sibling;
            const ObjectInfo keep = *u;
            *u = ObjectInfo{};
            u->id = keep.id;
            u->hash_next = keep.hash_next;
            u->unit = keep.unit;
            u->flags = keep.flags & DOIF_aranges;
            u = next;
        }
    }
    read_debug_sections(cache, 0, false);
}

void add_close_listener() {
    if (!close_listener_added) {
        close_listener_added = true;
        elf_add_close_listener(free_dwarf_cache);
    }
}

// An empty record of the file holding the given call frame sections only (frames_only set).
void init_record(DwarfCache *cache, ElfFile *file, DwarfFrameSection *frames) {
    *cache = DwarfCache{};
    cache->magic = DWARF_CACHE_MAGIC;
    cache->file = file;
    cache->frame_sections = frames;
    cache->object_block_used = OBJECTS_PER_BLOCK;
    cache->sections = static_cast<DwarfSectionTable *>(
        loc_alloc_zero(sizeof(DwarfSectionTable) * (file->section_cnt + 1)));
    cache->frames_only = 1;
}

// Empties the record but for its call frame sections (their indexes kept), so that a build can
// start in it afresh.
void clear_cache(DwarfCache *cache) {
    DwarfFrameSection *frames = cache->frame_sections;
    free_contents(cache);
    init_record(cache, cache->file, frames);
}

// The file's record: a new one holds its call frame sections only.
DwarfCache *cache_record(ElfFile *file) {
    DwarfCache *cache = static_cast<DwarfCache *>(file->dwarf_cache);
    if (cache != nullptr)
        return cache;
    add_close_listener();
    cache = static_cast<DwarfCache *>(loc_alloc_zero(sizeof(DwarfCache)));
    init_record(cache, file, nullptr);
    note_frame_sections(cache);
    file->dwarf_cache = cache;
    return cache;
}

} // namespace

DwarfCache *get_dwarf_cache(ElfFile *file) {
    DwarfCache *cache = static_cast<DwarfCache *>(file->dwarf_cache);
    if (cache != nullptr && !cache->frames_only) {
        if (cache->error == nullptr && cache->units_only) {
            cache->units_only = 0;
            StateGuard guard;
            st = BuildState{};
            st.cache = cache;
            Trap trap;
            if (!trap_run(&trap, [&] { complete_unit_index(cache); })) {
                print_trace(LOG_ELF, "Cannot read DWARF data of %s: %s", file->name,
                            errno_to_str(trap.error));
                cache->error = get_error_report(trap.error);
            }
            dio_exit_section();
        }
        if (cache->error != nullptr)
            raise_stored(cache);
        return cache;
    }
    add_close_listener();
    link_dwz_file(file);
    if (file->dwz_file != nullptr)
        get_dwarf_cache(file->dwz_file);
    cache = cache_record(file);
    cache->frames_only = 0;
    {
        StateGuard guard;
        st = BuildState{};
        st.cache = cache;
        Trap trap;
        if (!trap_run(&trap, [&] { load_debug_sections(cache); })) {
            print_trace(LOG_ELF, "Cannot read DWARF data of %s: %s", file->name,
                        errno_to_str(trap.error));
            cache->error = get_error_report(trap.error);
        }
        dio_exit_section();
    }
    if (cache->error != nullptr)
        raise_stored(cache);
    return cache;
}

DwarfCache *get_dwarf_unit_index(ElfFile *file) {
    DwarfCache *cache = static_cast<DwarfCache *>(file->dwarf_cache);
    if (cache != nullptr && !cache->frames_only) {
        if (cache->error != nullptr)
            raise_stored(cache);
        return cache;
    }
    if (!index_applies(file))
        return get_dwarf_cache(file);
    cache = cache_record(file);
    cache->frames_only = 0;
    bool ok;
    {
        StateGuard guard;
        st = BuildState{};
        st.cache = cache;
        Trap trap;
        ok = trap_run(&trap, [&] { build_unit_index(cache); });
        dio_exit_section();
        scan = nullptr;
        if (!ok) {
            print_trace(LOG_ELF, "Unit index of %s from the full cache: %s", file->name,
                        errno_to_str(trap.error));
        }
    }
    if (!ok) {
        clear_cache(cache);
        return get_dwarf_cache(file);
    }
    cache->units_only = 1;
    return cache;
}

DwarfFrameSection *get_dwarf_frame_sections(ElfFile *file) {
    return cache_record(file)->frame_sections;
}

DwarfCache *dwarf_current_cache() {
    return st.cache;
}
ElfSection *dwarf_current_section() {
    return st.section;
}
CompUnit *dwarf_current_unit() {
    return st.unit;
}

ObjectInfo *find_object_in_hash(DwarfCache *cache, ElfSection *section, uint64_t id) {
    if (cache == nullptr || section == nullptr || section->index >= cache->file->section_cnt)
        return nullptr;
    const DwarfSectionTable *t = table_of(cache, section);
    if (t->hash == nullptr)
        return nullptr;
    for (ObjectInfo *o = t->hash[id_bucket(t, id)]; o != nullptr; o = o->hash_next) {
        if (o->id == id)
            return o;
    }
    return nullptr;
}

ObjectInfo *add_object_info(uint64_t id) {
    DwarfCache *cache = st.cache;
    ElfSection *section = st.section;
    DwarfSectionTable *t = table_of(cache, section);
    ObjectInfo **bucket = t->hash + id_bucket(t, id);
    for (ObjectInfo *o = *bucket; o != nullptr; o = o->hash_next) {
        if (o->id == id)
            return o;
    }
    if (!is_pseudo_id(cache, id) &&
        (id < section->address || id - section->address > section->size)) {
        dio_error("Invalid entry reference");
    }
    if (cache->object_block_used == OBJECTS_PER_BLOCK) {
        ObjectBlock *b = static_cast<ObjectBlock *>(loc_alloc_zero(sizeof(ObjectBlock)));
        b->prev = static_cast<ObjectBlock *>(cache->object_blocks);
        cache->object_blocks = b;
        cache->object_block_used = 0;
    }
    ObjectBlock *b = static_cast<ObjectBlock *>(cache->object_blocks);
    ObjectInfo *obj = b->objects + cache->object_block_used++;
    obj->id = id;
    obj->hash_next = *bucket;
    *bucket = obj;
    return obj;
}

CompUnit *create_comp_unit(ObjectInfo *unit_object) {
    DwarfCache *cache = st.cache;
    ElfFile *file = cache->file;
    CompUnit *u = static_cast<CompUnit *>(loc_alloc_zero(sizeof(CompUnit)));
    u->file = file;
    u->pseudo_base = cache->pseudo_counter;
    cache->pseudo_counter += 2;
    u->reg_numbering.machine = file->machine;
    u->reg_numbering.os_abi = file->os_abi;
    u->reg_numbering.elf64 = file->elf64;
    u->reg_numbering.big_endian = file->big_endian;
    u->reg_numbering.id_type = REGNUM_DWARF;
    u->unit_object = unit_object;
    u->next_in_cache = cache->units;
    cache->units = u;
    unit_object->unit = u;
    return u;
}

CompUnit *find_type_unit(uint64_t signature) {
    DwarfCache *cache = st.cache;
    if (cache == nullptr || cache->type_signatures == nullptr)
        return nullptr;
    for (CompUnit *u = cache->type_signatures[signature % cache->type_signatures_size];
         u != nullptr; u = u->next_in_signature_hash) {
        if (u->desc.type_signature == signature)
            return u;
    }
    return nullptr;
}

void add_object_reference(ObjectInfo *target, ObjectInfo *referrer) {
    if (referrer == nullptr && target->tag != 0)
        return;
    unit_for(target);
    if (refs_cnt == refs_max) {
        refs_max = refs_max == 0 ? 256 : refs_max * 3;
        refs = static_cast<ObjectRef *>(loc_realloc(refs, sizeof(ObjectRef) * refs_max));
    }
    refs[refs_cnt++] = ObjectRef{referrer, target};
    if (referrer != nullptr)
        referrer->flags |= DOIF_find_mark;
}

CompUnit *find_comp_unit(ElfSection *section, uint64_t id) {
    if (st.unit != nullptr && unit_holds(st.unit, section, id))
        return st.unit;
    DwarfCache *cache = static_cast<DwarfCache *>(section->file->dwarf_cache);
    if (cache == nullptr || section->index >= section->file->section_cnt)
        return nullptr;
    const DwarfSectionTable *t = table_of(cache, section);
    if (t->units == nullptr)
        return nullptr;
    uint32_t lo = 0, hi = t->unit_cnt;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        if (t->units[mid]->desc.unit_offset + section->address <= id) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo == 0)
        return nullptr;
    CompUnit *u = t->units[lo - 1];
    return unit_holds(u, section, id) ? u : nullptr;
}

ObjectInfo *find_object(ElfSection *section, uint64_t id) {
    DwarfCache *cache = static_cast<DwarfCache *>(section->file->dwarf_cache);
    if (cache == nullptr)
        return nullptr;
    if (cache->units_only) {
        // Objects other than unit entries are not read yet: the lookup needs the full cache.
        Trap trap;
        if (!trap_run(&trap, [&] { get_dwarf_cache(cache->file); }))
            return nullptr;
    }
    ObjectInfo *obj = find_object_in_hash(cache, section, id);
    if (obj != nullptr && obj->tag != 0)
        return obj;
    if (!cache->lazy)
        return nullptr;
    StateGuard guard;
    st = BuildState{};
    st.cache = cache;
    st.section = section;
    CompUnit *unit = find_comp_unit(section, id);
    if (unit == nullptr || !is_entry_start(unit, id))
        return nullptr;
    Trap trap;
    if (!trap_run(&trap, [&] {
            read_single_entry(unit, id);
            st.cache = cache;
            st.section = section;
            st.unit = unit;
            read_object_refs(section);
        })) {
        refs_cnt = 0;
        return nullptr;
    }
    obj = find_object_in_hash(cache, section, id);
    return obj != nullptr && obj->tag != 0 ? obj : nullptr;
}

ObjectInfo *get_dwarf_children(ObjectInfo *obj) {
    if (obj->flags & DOIF_children_loaded)
        return obj->children;
    CompUnit *unit = obj->unit;
    if (unit != nullptr) {
        // A unit entry of a cache that holds only its units: children read into it now would
        // be taken for entries read before by the full build.
        const DwarfCache *cache = static_cast<const DwarfCache *>(unit->file->dwarf_cache);
        if (cache != nullptr && cache->units_only) {
            get_dwarf_cache(unit->file);
            if (obj->flags & DOIF_children_loaded)
                return obj->children;
        }
    }
    if (unit == nullptr || unit->desc.section == nullptr || dwarf_is_pseudo_tag(obj->tag)) {
        obj->flags |= DOIF_children_loaded;
        return obj->children;
    }
    ElfSection *section = unit->desc.section;
    const uint64_t address = section->address;
    uint64_t end = unit_end(&unit->desc);
    if (obj->sibling != nullptr && obj->sibling->id - address < end)
        end = obj->sibling->id - address;
    StateGuard guard;
    st = BuildState{};
    st.cache = static_cast<DwarfCache *>(unit->file->dwarf_cache);
    st.section = section;
    st.unit = unit;
    obj->children = nullptr;
    Trap trap;
    const bool ok = trap_run(&trap, [&] {
        dio_enter_section(&unit->desc, section, obj->id - address);
        dio_read_entry(nullptr, DIO_FILTER_BASES);
        st.parent = obj;
        st.prev_sibling = nullptr;
        st.depth = 1;
        while (dio_get_pos() < end) {
            if (!dio_read_entry(read_object_info, DIO_FILTER_ALL))
                break;
        }
        obj->flags |= DOIF_children_loaded;
    });
    dio_exit_section();
    if (!ok) {
        obj->children = nullptr;
        refs_cnt = 0;
        exception(trap.error);
    }
    st.parent = nullptr;
    st.prev_sibling = nullptr;
    read_object_refs(section);
    return obj->children;
}

ObjectInfo *get_dwarf_parent(ObjectInfo *obj) {
    if (obj->parent != nullptr || obj->unit == nullptr || obj->unit->unit_object == obj)
        return obj->parent;
    ObjectInfo *cur = get_dwarf_children(obj->unit->unit_object);
    while (cur != nullptr && cur->id < obj->id) {
        ObjectInfo *next = cur->sibling;
        if (next != nullptr && next->id <= obj->id) {
            cur = next;
            continue;
        }
        cur = get_dwarf_children(cur);
    }
    return obj->parent;
}

ObjectInfo *find_alt_object_info(uint64_t offset) {
    DwarfCache *cache = st.cache;
    ElfFile *dwz = cache != nullptr ? cache->file->dwz_file : nullptr;
    if (dwz == nullptr)
        dio_error("Cannot open DWZ file");
    DwarfCache *alt = get_dwarf_cache(dwz);
    ObjectInfo *hit = nullptr;
    for (uint32_t i = 1; i < dwz->section_cnt; i++) {
        ElfSection *sec = dwz->sections + i;
        if (!section_named(sec, ".debug_info"))
            continue;
        if (hit != nullptr)
            dio_error("More than one .debug_info section in DWZ file");
        hit = find_object_in_hash(alt, sec, offset);
    }
    if (hit == nullptr)
        dio_error("Invalid DWZ file reference");
    return hit;
}
