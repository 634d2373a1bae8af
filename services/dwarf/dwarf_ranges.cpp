// DWARF unit address index.
#include "services/dwarf/dwarf_ranges.h"

#include <algorithm>
#include <cstring>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_attrs.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/dwarf/dwarf_io.h"
#include "services/dwarf/dwarf_lines.h"
#include "services/elf/elf.h"

namespace {

// The range runs to the top of the address space (its end does not fit in 64 bits).
bool to_top(const CompUnitAddrRange &r) {
    // The sum addr + size is not formed, because it could wrap. An end of exactly 2^64 counts as
    // reaching the top: for addr 0xFFFFFFFFFFFFF000 the limit is 0xFFF, so a size of 0x1000
    // already gives true.
    return r.size > UINT64_MAX - r.addr;
}

// first < start + size, without wrapping.
bool reaches(uint64_t start, uint64_t size, uint64_t first) {
    // Testing start > first beforehand keeps the subtraction from wrapping. With start 0x100 and
    // size 0x10, first 0x10F gives 0xF < 0x10 and is reached, while 0x110 is not.
    return start > first || first - start < size;
}

// The strict order behind both std::sort and addr_ranges_comparator. The unit ID breaks ties, so
// ranges of one unit with the same start and section end up side by side, where merge can join
// them.
bool less(const CompUnitAddrRange &a, const CompUnitAddrRange &b) {
    if (a.addr != b.addr)
        return a.addr < b.addr;
    if (a.section != b.section)
        return a.section < b.section;
    const uint64_t ia = a.unit->unit_object->id;
    const uint64_t ib = b.unit->unit_object->id;
    return ia < ib;
}

// .debug_aranges, one section: sets until its end.
void read_aranges(DwarfCache *cache, ElfSection *sec, ElfSection *primary) {
    dio_enter_section(nullptr, sec, 0);
    // Kept from one set to the next, so that a run of sets for the same unit needs a single
    // lookup.
    CompUnit *unit = nullptr;
    while (dio_get_pos() < sec->size) {
        uint64_t len = dio_read_u4();
        bool dwarf64 = false;
        // In DWARF this length value is an escape: the real length follows in 8 bytes, and the
        // set's section offset is 8 bytes wide as well.
        if (len == 0xFFFFFFFFu) {
            len = dio_read_u8();
            dwarf64 = true;
        }
        const uint64_t body = dio_get_pos();
        // Compared by subtraction so that a huge length cannot wrap. Without a usable length there
        // is no way to locate the next set, so reading stops here, whereas the checks below can
        // skip to the end of the set.
        if (len > sec->size - body) {
            print_trace(LOG_ELF, "Ignoring entry in .debug_aranges section: invalid entry size.");
            break;
        }
        // The length counts from here, past the length field itself. The header takes 8 of these
        // bytes in 32-bit DWARF (2 + 4 + 1 + 1) and 12 in 64-bit DWARF, where the offset has 8
        // bytes.
        const uint64_t end = body + len;
        // A set too short for its own header: its fields would be read from the next set.
        if (len < (dwarf64 ? 12u : 8u)) {
            print_trace(LOG_ELF, "Ignoring entry in .debug_aranges section: invalid entry size.");
            dio_set_pos(end);
            continue;
        }
        if (dio_read_u2() != 2) {
            print_trace(LOG_ELF, "Ignoring entry in .debug_aranges section: unsupported version.");
            dio_set_pos(end);
            continue;
        }
        ElfSection *target = nullptr;
        const uint64_t offset = dio_read_address_x(&target, dwarf64 ? 8 : 4);
        const uint8_t asize = dio_read_u1();
        const uint8_t segsize = dio_read_u1();
        if (segsize != 0)
            dio_error("segment descriptors are not supported");
        if (asize != 1 && asize != 2 && asize != 4 && asize != 8)
            dio_code_error(ERR_INV_DATA_SIZE, "Invalid data size");
        ElfSection *info = target != nullptr ? target : primary;
        // Units are looked up by ID, the section's address plus the offset within it, so the
        // offset from the set header has to be converted first.
        const uint64_t id = offset + (info != nullptr ? info->address : 0);
        const uint64_t unit_start =
            unit != nullptr ? unit->desc.unit_offset + unit->desc.section->address : 0;
        if (unit == nullptr || unit->desc.section != info || id < unit_start ||
            id - unit_start >= unit->desc.unit_size) {
            unit =
                info != nullptr && info->file == cache->file ? find_comp_unit(info, id) : nullptr;
        }
        if (unit == nullptr)
            dio_error("invalid .debug_aranges section");
        // Read later by add_unit_addr_ranges, which then leaves the line table of this unit alone.
        // This is why the sets are loaded before the units are walked.
        unit->unit_object->flags |= DOIF_aranges;
        const uint64_t tuple = uint64_t{2} * asize;
        // Tuples begin at a section position that is a multiple of their own size. A first 32-bit
        // header ends at 12, so with 8-byte addresses the tuples start at 16. Units whose producer
        // begins with "IAR " have no such padding, and skipping bytes there would lose the first
        // tuple.
        if (unit->producer == nullptr || strncmp(unit->producer, "IAR ", 4) != 0) {
            const uint64_t pos = dio_get_pos();
            if (pos % tuple != 0)
                dio_set_pos(std::min(end, pos + (tuple - pos % tuple)));
        }
        // A pair of zeros ends the set when no full tuple follows it. An empty tuple earlier in
        // the set is passed over and reading goes on, so ranges behind it are still found.
        while (end - dio_get_pos() >= tuple) {
            ElfSection *s = nullptr;
            const uint64_t addr = dio_read_address_x(&s, asize);
            const uint64_t size = dio_read_address_x(nullptr, asize);
            if (size != 0) {
                add_addr_range(cache, s, unit, addr, size);
            } else if (addr == 0 && end - dio_get_pos() < tuple) {
                break;
            }
        }
        dio_set_pos(end);
    }
}

// A unit without code ranges: the spans between consecutive rows of its line table.
void add_line_ranges(DwarfCache *cache, CompUnit *unit) {
    // A line table that fails to load costs this unit its ranges but does not stop the build of
    // the index.
    Trap trap;
    if (!trap_run(&trap, [&] { load_line_numbers(unit); }))
        return;
    const LineTableData *t = &unit->lines;
    // Writing i + 1 < state_cnt keeps an empty table from wrapping the bound. Rows at 0x100, 0x108
    // and an end row at 0x110 give two spans of 8 bytes, which merge later joins into one of 16. A
    // row that ends a sequence opens no span, since the gap up to the next sequence is not code of
    // this unit.
    for (uint32_t i = 0; i + 1 < t->state_cnt; i++) {
        const LineNumbersState *a = t->states + i;
        const LineNumbersState *b = a + 1;
        if (a->section != b->section || a->address >= b->address || (a->flags & LINE_EndSequence)) {
            continue;
        }
        add_addr_range(cache, unit->code_section, unit, a->address, b->address - a->address);
    }
}

bool has_code(const ObjectInfo *o) {
    return (o->flags & (DOIF_low_pc | DOIF_ranges)) != 0;
}

// Compacts the sorted table in place: w is the number of ranges kept, and it cannot pass i. A
// range is joined to the last kept one when section and unit agree and it overlaps or touches it,
// so [0x100, 0x108) and [0x108, 0x110) become [0x100, 0x110). A range of another unit in between
// prevents joining, and both pieces stay.
void merge(DwarfCache *cache) {
    CompUnitAddrRange *r = cache->addr_ranges;
    uint32_t w = 0;
    for (uint32_t i = 0; i < cache->addr_ranges_cnt; i++) {
        if (w > 0) {
            CompUnitAddrRange *p = r + w - 1;
            if (p->section == r[i].section && p->unit == r[i].unit &&
                (to_top(*p) || p->addr + p->size >= r[i].addr)) {
                // The end of such a range is 2^64 and cannot be computed, so the size is derived
                // from the start. From address 0 the size itself would be 2^64, hence UINT64_MAX
                // is stored instead.
                if (to_top(*p) || to_top(r[i])) {
                    p->size = p->addr == 0 ? UINT64_MAX : 0 - p->addr;
                } else {
                    const uint64_t e = std::max(p->addr + p->size, r[i].addr + r[i].size);
                    p->size = e - p->addr;
                }
                // Joining can make a range longer than those added so far. The binary search in
                // find_comp_unit_addr_range relies on this maximum being no smaller than any size
                // in the table.
                cache->addr_ranges_max_size = std::max(cache->addr_ranges_max_size, p->size);
                continue;
            }
        }
        r[w++] = r[i];
    }
    cache->addr_ranges_cnt = w;
}

} // namespace

void add_addr_range(DwarfCache *cache, ElfSection *section, CompUnit *unit, uint64_t start,
                    uint64_t size) {
    if (size == 0)
        return;
    // Start 0xFFFFFFFFFFFFF000 with size 0x2000 is cut to 0x1000. A start of 0 cannot get here,
    // because size - 1 is then at most UINT64_MAX - 1.
    if (size - 1 > UINT64_MAX - start)
        size = 0 - start; // to the top: 2^64 - start
    if (cache->addr_ranges_cnt == cache->addr_ranges_max) {
        const uint32_t max = cache->addr_ranges_max == 0 ? 64 : cache->addr_ranges_max * 2;
        cache->addr_ranges = static_cast<CompUnitAddrRange *>(
            loc_realloc(cache->addr_ranges, sizeof(CompUnitAddrRange) * max));
        cache->addr_ranges_max = max;
    }
    CompUnitAddrRange *r = cache->addr_ranges + cache->addr_ranges_cnt++;
    r->unit = unit;
    r->section = 0;
    r->addr = start;
    r->size = size;
    if (size > cache->addr_ranges_max_size)
        cache->addr_ranges_max_size = size;
    // A section of another file keeps index 0, because indexes have a meaning within cache->file
    // alone. The flag turns on section filtering in find_comp_unit_addr_range.
    if (section != nullptr && section->file == cache->file) {
        r->section = section->index;
        cache->addr_ranges_sections = 1;
    }
}

void add_object_addr_ranges(DwarfCache *cache, ObjectInfo *obj) {
    ObjectRangeIterator it;
    start_dwarf_addr_ranges(obj, &it);
    while (read_dwarf_addr_range(&it))
        add_addr_range(cache, it.section, obj->unit, it.start, it.size);
}

int addr_ranges_comparator(const void *x, const void *y) {
    const CompUnitAddrRange *a = static_cast<const CompUnitAddrRange *>(x);
    const CompUnitAddrRange *b = static_cast<const CompUnitAddrRange *>(y);
    if (less(*a, *b))
        return -1;
    return less(*b, *a) ? 1 : 0;
}

void load_aranges(DwarfCache *cache, ElfSection *primary) {
    ElfFile *file = cache->file;
    for (uint32_t i = 1; i < file->section_cnt; i++) {
        ElfSection *sec = file->sections + i;
        if (sec->name == nullptr || strcmp(sec->name, ".debug_aranges") != 0 ||
            sec->type == 8 /* SHT_NOBITS */) {
            continue;
        }
        Trap trap;
        const bool ok = trap_run(&trap, [&] { read_aranges(cache, sec, primary); });
        // The reader has to leave the section on failure too, so the error is caught, the section
        // left, and the error raised again.
        dio_exit_section();
        if (!ok)
            exception(trap.error);
    }
}

bool add_unit_addr_ranges(DwarfCache *cache, ObjectInfo *u) {
    // Done even for a unit that has an .debug_aranges set; the duplicates collapse in merge.
    if (has_code(u))
        add_object_addr_ranges(cache, u);
    if ((u->flags & (DOIF_ranges | DOIF_aranges)) == 0 && u->high_pc == 0)
        add_line_ranges(cache, u->unit);
    // False just for a unit that has a low PC but no range list, whose own range then stands for
    // its children. A unit with a range list, or with neither, has its children added as well.
    return (u->flags & (DOIF_low_pc | DOIF_ranges)) != DOIF_low_pc;
}

void add_child_addr_ranges(DwarfCache *cache, ObjectInfo *child) {
    if (has_code(child))
        add_object_addr_ranges(cache, child);
}

void finish_addr_ranges(DwarfCache *cache) {
    // merge compares neighbours only, so it depends on this sort.
    if (cache->addr_ranges_cnt >= 2)
        std::sort(cache->addr_ranges, cache->addr_ranges + cache->addr_ranges_cnt, less);
    merge(cache);
}

void load_addr_ranges(DwarfCache *cache, ElfSection *primary) {
    load_aranges(cache, primary);
    ElfFile *file = cache->file;
    for (uint32_t i = 0; i < file->section_cnt; i++) {
        // load_aranges must have run by now, since add_unit_addr_ranges tests the flag it sets.
        for (ObjectInfo *u = cache->sections[i].first_unit; u != nullptr; u = u->sibling) {
            if (u->unit == nullptr || !add_unit_addr_ranges(cache, u))
                continue;
            for (ObjectInfo *c = u->children; c != nullptr; c = c->sibling)
                add_child_addr_ranges(cache, c);
        }
    }
    finish_addr_ranges(cache);
}

CompUnitAddrRange *find_comp_unit_addr_range(DwarfCache *cache, ElfSection *section, uint64_t first,
                                             uint64_t last) {
    if (cache == nullptr || cache->addr_ranges_cnt == 0)
        return nullptr;
    // Stays 0 when the table has no section indexes or no section of that name is found; every
    // range then passes the section test.
    uint32_t filter = 0;
    if (cache->addr_ranges_sections && section != nullptr) {
        if (section->file == cache->file) {
            filter = section->index;
        } else if (section->name != nullptr) {
            ElfFile *f = cache->file;
            for (uint32_t i = 1; i < f->section_cnt && filter == 0; i++) {
                if (f->sections[i].name != nullptr &&
                    strcmp(f->sections[i].name, section->name) == 0)
                    filter = i;
            }
        }
    }
    const CompUnitAddrRange *r = cache->addr_ranges;
    const uint64_t largest = cache->addr_ranges_max_size;
    // The first range that may reach first: start + largest > first, tested as
    // first - start < largest so that nothing wraps.
    uint32_t lo = 0, hi = cache->addr_ranges_cnt;
    // Sorted starts make the test false for a prefix and true from there on. With a largest size
    // of 0x100 and first 0x1000, ranges starting at 0xF00 or below cannot reach first and are
    // skipped.
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (reaches(r[mid].addr, largest, first)) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    // The search used the largest size, so each candidate is tested again with its own. The result
    // points into the cache's array, and a later add_addr_range may move that array.
    for (uint32_t i = lo; i < cache->addr_ranges_cnt && r[i].addr <= last; i++) {
        if (reaches(r[i].addr, r[i].size, first) &&
            (r[i].section == 0 || r[i].section == filter || filter == 0)) {
            return cache->addr_ranges + i;
        }
    }
    return nullptr;
}
