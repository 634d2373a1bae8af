// ELF files of a process memory map, and link-time / run-time address conversion.
#include "services/elf/elf_map.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "framework/errors.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/streams.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/debug/memory_map_service.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/dwarf/dwarf_ranges.h"
#include "services/elf/elf.h"
#include "system/linux/linux_memory.h"

// Expands a process's memory regions into regions tied to ELF files, and uses them to turn
// link-time addresses into run-time ones and back. The client's and the system's maps pass through
// search_regions into one list, which repair_overlaps then corrects; conversions, unit lookups and
// file iteration walk that list. Link-time to run-time conversion goes through whole_map, which
// may reuse a cached expansion that events invalidate, so ini_elf_map must run before caching
// takes effect. The other single-shot lookups refill the shared elf_map, so a region pointer into
// it must not be kept across another lookup.
#define PT_LOAD 1
#define SHF_WRITE 1
#define SHF_ALLOC 2
#define SHF_EXECINSTR 4
#define ET_EXEC 2
#define ET_DYN 3

namespace {

ElfMemoryMapSource map_source;
MemoryMap elf_map; // shared by the single-shot conversions; shallow regions

// One open file iteration (innermost first).
struct ListState {
    // The record is pushed by elf_list_first and released by elf_list_done, so iterations nest
    // like a stack. It owns the region array of list, but not the strings or files those regions
    // refer to. pos is the next region to look at, and region is the one that gave the file
    // returned last.
    DebugContext *ctx;
    uint32_t pos;
    MemoryMap list;
    MemoryRegion *region;
    ListState *next;
};
ListState *list_state;

// The whole-map expansion of one process, kept for the conversions to run time that hot paths
// make (every list entry, every line area): re-expanding opens files and walks segments each
// time. Valid until a memory-map event for the process, its disposal, or the disposal of any
// ELF file (the regions borrow the files' strings). Only maps of the MemoryMap service are
// cached; a test source may change without events.
struct Expansion {
    // The expansion holds for one memory-group context and one pair of source maps. whole_map
    // compares all three pointers as well as valid before it reuses list. The array in list
    // survives invalidation, so the next expansion fills the same buffer again.
    DebugContext *process;
    MemoryMap *client;
    MemoryMap *system;
    MemoryMap list;
    bool valid;
};
Expansion expansion;
bool listeners_added;

// A null ctx drops the expansion whatever process it belongs to. Otherwise ctx may be any context
// of the process, so its memory group is compared too: an event reported for a thread must still
// invalidate what was stored under the group's context.
void drop_expansion(DebugContext *ctx) {
    if (ctx == nullptr || expansion.process == ctx ||
        context_get_group(ctx, CONTEXT_GROUP_MEMORY) == expansion.process) {
        expansion.valid = false;
        expansion.process = nullptr;
    }
}
void drop_on_event(DebugContext *ctx, void *) {
    drop_expansion(ctx);
}
void drop_on_unmap(DebugContext *ctx, uint64_t, uint64_t, void *) {
    drop_expansion(ctx);
}
// The disposed file may have lent its name to any region of the expansion, whichever process that
// is for, so the drop is unconditional.
void drop_on_file(ElfFile *) {
    drop_expansion(nullptr);
}
MemoryMapEventListener map_listener = {
    .module_loaded = drop_on_event,
    .code_section_unmapped = drop_on_unmap,
    .module_unloaded = drop_on_event,
    .mapping_changed = drop_on_event,
};
ContextEventListener context_listener = {
    .context_created = nullptr,
    .context_exited = drop_on_event,
    .context_stopped = nullptr,
    .context_started = nullptr,
    .context_changed = nullptr,
    .context_disposed = drop_on_event,
};

// Addresses and sizes of a kernel module's two areas, as given by the "KernelModule" attribute. An
// area whose address is 0 is taken as absent, and its sections are not placed.
struct KernelModule {
    uint64_t init, core, init_size, core_size, init_text_size, core_text_size, init_ro_size,
        core_ro_size;
};

// Copies r shallowly, so the strings stay with their owner. The array grows by eight records at a
// time and may move: pointers into list->regions do not survive an append, and r must not itself
// lie in that array.
void list_append(MemoryMap *list, const MemoryRegion &r) {
    if (list->region_cnt == list->region_max) {
        list->region_max += 8;
        list->regions = static_cast<MemoryRegion *>(
            loc_realloc(list->regions, sizeof(MemoryRegion) * list->region_max));
    }
    list->regions[list->region_cnt++] = r;
}

// Zero is ambiguous in a region: it can be a real value or a field nobody filled in. These four
// helpers take a nonzero value as known, and a zero as known only when the matching MM_VALID bit
// is set.
bool known_addr(const MemoryRegion &r) {
    return r.addr != 0 || (r.valid & MM_VALID_ADDR);
}
bool known_size(const MemoryRegion &r) {
    return r.size != 0 || (r.valid & MM_VALID_SIZE);
}
bool known_offs(const MemoryRegion &r) {
    return r.file_offs != 0 || (r.valid & MM_VALID_FILE_OFFS);
}
bool known_fsize(const MemoryRegion &r) {
    return r.file_size != 0 || (r.valid & MM_VALID_FILE_SIZE);
}

// [a, a + size - 1] overlaps [addr0, addr1]; size is not 0. Never wraps.
bool overlaps(uint64_t a, uint64_t size, uint64_t addr0, uint64_t addr1) {
    uint64_t last;
    // The last byte is computed instead of the end, so a range that reaches the top of the address
    // space still works. With a at 16 bytes below the top and size 0x20 the sum overflows, and
    // last is clamped to UINT64_MAX. A size of 0 would make size - 1 wrap, hence the precondition.
    if (__builtin_add_overflow(a, size - 1, &last))
        last = UINT64_MAX;
    return a <= addr1 && last >= addr0;
}

uint32_t segment_flags(uint32_t pf) {
    return ((pf & 4) ? MM_FLAG_READ : 0) | ((pf & 2) ? MM_FLAG_WRITE : 0) |
           ((pf & 1) ? MM_FLAG_EXECUTE : 0);
}

// Adds one region for each loadable segment that touches [addr0, addr1], whole and not clipped to
// that range. base is the difference between run-time and link-time addresses; unsigned
// wrap-around makes it work for a module loaded below its link address as well.
void add_segments(ElfFile *file, uint64_t base, uint64_t addr0, uint64_t addr1, MemoryMap *list) {
    for (uint32_t i = 0; i < file->pheader_cnt; i++) {
        const ElfProgramHeader *p = file->pheaders + i;
        if (p->type != PT_LOAD || p->mem_size == 0)
            continue;
        const uint64_t a = p->address + base;
        if (!overlaps(a, p->mem_size, addr0, addr1))
            continue;
        MemoryRegion r{};
        r.addr = a;
        r.size = p->mem_size;
        r.file_offs = p->offset;
        r.file_size = p->file_size;
        // A segment with no bytes in the file is marked as bss, which makes is_p_header_region
        // match it by memory size instead of by file range.
        r.bss = p->file_size == 0;
        r.dev = file->device;
        r.ino = file->inode;
        r.file_name = file->name;
        r.flags = segment_flags(p->flags);
        r.valid = MM_VALID_ADDR | MM_VALID_SIZE | MM_VALID_FILE_OFFS | MM_VALID_FILE_SIZE;
        list_append(list, r);
    }
}

bool name_is(const ElfSection *s, const char *name) {
    return s->name != nullptr && name != nullptr && strcmp(s->name, name) == 0;
}

bool starts_with(const char *s, const char *prefix) {
    return s != nullptr && strncmp(s, prefix, strlen(prefix)) == 0;
}

// Kernel-module layout: the sections of each area in four passes by flags.
void place_area(ElfFile *file, uint64_t *placed, uint64_t start, uint64_t text_size,
                uint64_t ro_size, bool init) {
    // Each pair holds the flags a section must have and the flags it must not have. The order of
    // the passes is the layout: code first, then read-only data, then writable data.
    static const uint32_t masks[4][2] = {{SHF_ALLOC | SHF_EXECINSTR, 0},
                                         {SHF_ALLOC, SHF_WRITE},
                                         {SHF_ALLOC | SHF_WRITE, 0},
                                         {SHF_ALLOC, 0}};
    uint64_t at = start;
    for (int m = 0; m < 4; m++) {
        for (uint32_t i = 1; i < file->section_cnt; i++) {
            const ElfSection *s = file->sections + i;
            // Zero in placed means "not placed yet". That keeps a section taken by an earlier pass
            // from being placed again by a later, looser mask.
            if (placed[i] != 0 || s->name == nullptr)
                continue;
            if (strcmp(s->name, ".data..percpu") == 0 || strcmp(s->name, ".modinfo") == 0)
                continue;
            if ((s->flags & masks[m][0]) != masks[m][0] || (s->flags & masks[m][1]) != 0)
                continue;
            // The init area takes the sections whose names start with ".init", the core area all
            // others, so the two calls for one module divide the sections between them.
            if (starts_with(s->name, ".init") != init)
                continue;
            // Rounds up to the section's alignment: at 0x1005 with alignment 16 the remainder is
            // 5, so 11 is added and the section starts at 0x1010. If rounding up would wrap, at is
            // left as it is.
            if (s->alignment > 1 && at % s->alignment != 0) {
                const uint64_t up = at + (s->alignment - at % s->alignment);
                at = up < at ? at : up;
            }
            placed[i] = at;
            at += s->size;
        }
        // Later groups start at fixed distances from the area's start, not where the previous
        // group ended. ro_size therefore counts the code too: with start 0x1000, text_size 0x2000
        // and ro_size 0x3000, read-only data begins at 0x3000 and writable data at 0x4000.
        if (m == 0)
            at = start + text_size;
        if (m == 1)
            at = start + ro_size;
    }
}

void add_kernel_module(ElfFile *file, const KernelModule &km, uint64_t addr0, uint64_t addr1,
                       MemoryMap *list) {
    // Indexed like file->sections. Index 0 is not used, as section 0 of an ELF file is the
    // reserved null entry; the loops over sections in this code start at 1 for that reason.
    std::vector<uint64_t> placed(file->section_cnt, 0);
    if (km.core != 0)
        place_area(file, placed.data(), km.core, km.core_text_size, km.core_ro_size, false);
    if (km.init != 0)
        place_area(file, placed.data(), km.init, km.init_text_size, km.init_ro_size, true);
    for (uint32_t i = 1; i < file->section_cnt; i++) {
        const ElfSection *s = file->sections + i;
        if (placed[i] == 0 || s->size == 0 || !overlaps(placed[i], s->size, addr0, addr1))
            continue;
        MemoryRegion r{};
        r.addr = placed[i];
        r.size = s->size;
        r.sect_name = const_cast<char *>(s->name);
        r.file_name = file->name;
        r.dev = file->device;
        r.ino = file->inode;
        r.flags = MM_FLAG_READ | ((s->flags & SHF_WRITE) ? MM_FLAG_WRITE : 0) |
                  ((s->flags & SHF_EXECINSTR) ? MM_FLAG_EXECUTE : 0);
        // File offset and size are left unmarked as valid, because these regions are matched by
        // section name and not by file range.
        r.valid = MM_VALID_ADDR | MM_VALID_SIZE;
        list_append(list, r);
    }
}

void read_km_member(InputStream *inp, const char *name, void *arg) {
    KernelModule *km = static_cast<KernelModule *>(arg);
    // names and fields are parallel arrays: entry i of one belongs to entry i of the other, so
    // both must be changed together, along with the loop bound.
    static const char *const names[] = {"Init",         "Core",         "InitSize",   "CoreSize",
                                        "InitTextSize", "CoreTextSize", "InitROSize", "CoreROSize"};
    uint64_t *fields[] = {&km->init,         &km->core,           &km->init_size,
                          &km->core_size,    &km->init_text_size, &km->core_text_size,
                          &km->init_ro_size, &km->core_ro_size};
    for (int i = 0; i < 8; i++) {
        if (strcmp(name, names[i]) == 0) {
            *fields[i] = json_read_uint64(inp);
            return;
        }
    }
    // The value of an unknown member must still be consumed, or the reader would stand in the
    // middle of it when it looks for the next member.
    json_skip_object(inp);
}

// Parses an attribute's JSON text; raises the JSON reader's errors, also for trailing text.
template <typename Read> void parse_attribute(const char *text, Read &&read) {
    ByteArrayInputStream buf;
    InputStream *inp = create_byte_array_input_stream(&buf, text, strlen(text));
    read(inp);
    if (json_peek(inp) != MARKER_EOS)
        exception(ERR_JSON_SYNTAX);
}

// Handles a region that names a file and gives no position. Its attributes decide how it expands:
// a "KernelModule" attribute lays out sections and takes precedence, otherwise the segments are
// added at "BaseAddress", or at their link-time addresses when there is none.
void expand_module_region(const MemoryRegion &r, uint64_t addr0, uint64_t addr1, MemoryMap *list) {
    ElfFile *file = elf_open_memory_region_file(const_cast<MemoryRegion *>(&r), nullptr);
    if (file == nullptr)
        return;
    KernelModule km{};
    bool have_km = false;
    uint64_t base = 0;
    // A client may set any attribute text: a bad one must not end the agent through callers
    // that keep no trap, nor fail every lookup through those that do. The region then expands
    // to nothing.
    Trap trap;
    const bool ok = trap_run(&trap, [&] {
        for (const MemoryRegionAttribute *a = r.attrs; a != nullptr; a = a->next) {
            if (a->name == nullptr || a->value == nullptr)
                continue;
            if (strcmp(a->name, "KernelModule") == 0) {
                // Starts from zeros, so with several such attributes the last one counts alone and
                // inherits no members from an earlier one.
                km = KernelModule{};
                parse_attribute(a->value, [&](InputStream *inp) {
                    // A zero result means no structure was read, and it is raised as a syntax
                    // error so that the trap discards the region.
                    if (json_read_struct(inp, read_km_member, &km) == 0)
                        exception(ERR_JSON_SYNTAX);
                });
                have_km = true;
            } else if (strcmp(a->name, "BaseAddress") == 0) {
                parse_attribute(a->value, [&](InputStream *inp) { base = json_read_uint64(inp); });
            }
        }
    });
    if (!ok) {
        print_trace(LOG_ELF, "Ignoring memory region of %s: bad attribute: %s",
                    r.file_name != nullptr ? r.file_name : "", errno_to_str(trap.error));
        return;
    }
    // Segments are added only after every attribute has parsed, so a bad attribute cannot leave a
    // partly expanded module in list.
    if (have_km) {
        add_kernel_module(file, km, addr0, addr1, list);
    } else {
        add_segments(file, base, addr0, addr1, list);
    }
}

// Appends to list the regions of map that touch [addr0, addr1], completing from the ELF file what
// a region leaves out. The cases run from least to most information: file name alone, then address
// without size, then section without size, then a complete region. Regions without a file name are
// ignored.
void search_regions(const MemoryMap *map, uint64_t addr0, uint64_t addr1, MemoryMap *list) {
    if (map == nullptr)
        return;
    for (uint32_t i = 0; i < map->region_cnt; i++) {
        const MemoryRegion &r = map->regions[i];
        if (r.file_name == nullptr)
            continue;
        if (!known_addr(r) && !known_size(r) && !known_offs(r) && !known_fsize(r) &&
            r.sect_name == nullptr) {
            expand_module_region(r, addr0, addr1, list);
            continue;
        }
        if (!known_size(r) && !known_fsize(r) && r.sect_name == nullptr) {
            // A file offset without any size does not say how much is mapped, so nothing can be
            // derived from such a region.
            if (known_offs(r))
                continue;
            ElfFile *file = elf_open_memory_region_file(const_cast<MemoryRegion *>(&r), nullptr);
            if (file == nullptr)
                continue;
            // Only the load address is known. It is taken as the address of the loadable segment
            // with the lowest file offset, and the other segments follow at the same distance. If
            // that segment is linked at 0x400000 and the region is at 0x500000, the base is
            // 0x100000, and a segment linked at 0x601000 lands at 0x701000.
            const ElfProgramHeader *low = nullptr;
            for (uint32_t k = 0; k < file->pheader_cnt; k++) {
                const ElfProgramHeader *p = file->pheaders + k;
                if (p->type != PT_LOAD)
                    continue;
                if (low == nullptr || p->offset < low->offset)
                    low = p;
                if (p->offset == 0)
                    break;
            }
            add_segments(file, low == nullptr ? 0 : r.addr - low->address, addr0, addr1, list);
            continue;
        }
        // From here on the region's own address is used. Dropping regions that start above the
        // range also lets the next branch test with UINT64_MAX as its upper bound.
        if (addr1 < r.addr)
            continue;
        if (!known_size(r) && r.sect_name != nullptr) {
            ElfFile *file = elf_open_memory_region_file(const_cast<MemoryRegion *>(&r), nullptr);
            if (file == nullptr)
                continue;
            // The section's size comes from the file, while the address stays that of the region.
            // Each section bearing the name gives its own region, so a file with repeated section
            // names can add several at one address.
            for (uint32_t k = 1; k < file->section_cnt; k++) {
                ElfSection *s = file->sections + k;
                if (s->name == nullptr || s->size == 0 || !name_is(s, r.sect_name))
                    continue;
                if (!overlaps(r.addr, s->size, addr0, UINT64_MAX))
                    continue;
                MemoryRegion x{};
                x.addr = r.addr;
                x.size = s->size;
                x.dev = file->device;
                x.ino = file->inode;
                x.file_name = file->name;
                x.sect_name = const_cast<char *>(s->name);
                x.flags = r.flags != 0 ? r.flags : 7;
                x.valid = MM_VALID_ADDR | MM_VALID_SIZE;
                list_append(list, x);
            }
        } else if (r.size == 0) {
            // An empty section region is kept when its start lies in the range. Empty regions
            // without a section name are dropped.
            if (r.sect_name != nullptr && addr0 <= r.addr)
                list_append(list, r);
        } else if (overlaps(r.addr, r.size, addr0, addr1)) {
            // The region is listed only if its file opens and matches the region's device and
            // inode. The error code is not passed on: an unreadable file just leaves its region
            // out.
            int err = 0;
            if (elf_open_memory_region_file(const_cast<MemoryRegion *>(&r), &err) != nullptr)
                list_append(list, r);
        }
    }
}

// Neighbouring system regions of one file whose second starts inside the first: the first is
// cut to its segment's memory size, and the second loses what the segment covers. When the
// overlap covers the second region whole, it is dropped (shrinking it would wrap its size).
void repair_overlaps(MemoryMap *list) {
    for (uint32_t i = 0; i + 1 < list->region_cnt; i++) {
        MemoryRegion *r = list->regions + i;
        MemoryRegion *n = r + 1;
        // Only a pair from the same file is repaired, and only when the first region maps as many
        // file bytes as it has in memory.
        if (r->file_size != r->size || r->file_name == nullptr || n->file_name == nullptr ||
            strcmp(r->file_name, n->file_name) != 0) {
            continue;
        }
        // The second region must start strictly inside the first one's file range. Testing the
        // order first keeps the subtraction from wrapping.
        if (!(r->file_offs < n->file_offs && n->file_offs - r->file_offs < r->file_size))
            continue;
        ElfFile *file = create_elf_cache(r->file_name);
        if (file->error != nullptr)
            continue;
        elf_call_open_listeners(file);
        const ElfProgramHeader *seg = nullptr;
        for (uint32_t k = 0; k < file->pheader_cnt && seg == nullptr; k++) {
            const ElfProgramHeader *p = file->pheaders + k;
            if (p->type == PT_LOAD && p->offset == r->file_offs && p->mem_size < r->size)
                seg = p;
        }
        if (seg == nullptr)
            continue;
        r->size = r->file_size = seg->mem_size;
        const uint64_t end = seg->offset + seg->mem_size;
        if (end > n->file_offs && seg->mem_size == seg->file_size) {
            // Worked example: the first region has offset 0 and size 0x3000, its segment 0x2800
            // bytes, and the second region has offset 0x2000, address 0x5000 and size 0x2000. The
            // first shrinks to 0x2800, d is 0x800, and the second becomes offset 0x2800, address
            // 0x5800, size 0x1800.
            const uint64_t d = end - n->file_offs;
            if (d >= n->size) {
                // i + 2 records stay in front of the moved part, so region_cnt - i - 2 follow the
                // dropped one. The count is zero when n is the last.
                memmove(n, n + 1, sizeof(MemoryRegion) * (list->region_cnt - i - 2));
                list->region_cnt--;
                continue;
            }
            n->file_offs += d;
            n->addr += d;
            n->size -= d;
            n->file_size = n->file_size > d ? n->file_size - d : 0;
        }
    }
}

// Maps belong to the memory group, so a thread is replaced by its group's context. A context
// without such a group stands for itself.
DebugContext *memory_space(DebugContext *ctx) {
    if (ctx == nullptr)
        return nullptr;
    DebugContext *mem = context_get_group(ctx, CONTEXT_GROUP_MEMORY);
    return mem != nullptr ? mem : ctx;
}

// Whether r belongs to file, and the image to use for it.
ElfFile *region_image(MemoryRegion *r, ElfFile *file) {
    if (r->dev != 0) {
        uint64_t ino = r->ino;
        if (ino == 0 && r->file_name != nullptr)
            ino = elf_ino(r->file_name);
        if (r->dev == file->device && ino == file->inode)
            return file;
    } else if (r->file_name != nullptr) {
        if (file->name != nullptr && strcmp(r->file_name, file->name) == 0)
            return file;
        for (uint32_t i = 0; i < file->alias_cnt; i++) {
            if (strcmp(r->file_name, file->aliases[i]) == 0)
                return file;
        }
    }
    if (file->debug_info_file) {
        ElfFile *image = elf_open_memory_region_file(r, nullptr);
        if (image != nullptr && get_dwarf_file(image) == file)
            return image;
    }
    return nullptr;
}

// Finds the counterpart of p in another file by type and file offset. This pairs an executable's
// segments with those of its debug-info file, where the addresses may differ.
const ElfProgramHeader *same_pheader(ElfFile *f, const ElfProgramHeader *p) {
    for (uint32_t i = 0; i < f->pheader_cnt; i++) {
        if (f->pheaders[i].type == p->type && f->pheaders[i].offset == p->offset)
            return f->pheaders + i;
    }
    return nullptr;
}

uint64_t pheader_file_size(ElfFile *file, const ElfProgramHeader *p, const MemoryRegion *r) {
    if (!file->debug_info_file)
        return p->file_size;
    return get_pheader_file_size(file, p, r);
}

} // namespace

// For a debug-info file, takes the segment's file size from the executable that r maps. The result
// is 0 when that executable cannot be opened, does not use file as its debug info, or has no
// matching segment, and callers then see a segment without file contents.
uint64_t get_pheader_file_size(ElfFile *file, const ElfProgramHeader *p, const MemoryRegion *r) {
    ElfFile *image = elf_open_memory_region_file(const_cast<MemoryRegion *>(r), nullptr);
    if (image == nullptr)
        return 0;
    ElfFile *dwarf = get_dwarf_file(image);
    if (dwarf != file || image->pheader_cnt == 0)
        return 0;
    const ElfProgramHeader *q = same_pheader(image, p);
    return q != nullptr ? q->file_size : 0;
}

// A null source selects the MemoryMap service again. The expansion is invalidated because it was
// built from the previous source.
void elf_set_memory_map_source(ElfMemoryMapSource source) {
    map_source = source;
    expansion.valid = false;
}

// True only if the maps come from the service and the listeners are registered. These are also the
// terms on which whole_map caches.
bool elf_memory_maps_announce_changes() {
    return map_source == nullptr && listeners_added;
}

void ini_elf_map() {
    // Makes repeated calls harmless: a second registration would run each listener twice.
    // listeners_added also tells whole_map that invalidation works.
    if (listeners_added)
        return;
    listeners_added = true;
    add_memory_map_event_listener(&map_listener, nullptr);
    add_context_event_listener(&context_listener, nullptr);
    elf_add_close_listener(drop_on_file);
}

int elf_memory_maps(DebugContext *ctx, MemoryMap **client, MemoryMap **system) {
    return (map_source != nullptr ? map_source : memory_map_get)(ctx, client, system);
}

// Replaces the contents of list with the regions touching [addr0, addr1], both ends included, and
// reuses its array. Client regions come before system ones. A null context gives an empty list and
// 0; -1 means that the maps could not be obtained, and list is then empty.
int elf_get_map(DebugContext *ctx, uint64_t addr0, uint64_t addr1, MemoryMap *list) {
    list->region_cnt = 0;
    ctx = memory_space(ctx);
    if (ctx == nullptr)
        return 0;
    MemoryMap *client = nullptr;
    MemoryMap *system = nullptr;
    if (elf_memory_maps(ctx, &client, &system) < 0)
        return -1;
    search_regions(client, addr0, addr1, list);
    search_regions(system, addr0, addr1, list);
    repair_overlaps(list);
    return 0;
}

// Tries the cache by device and inode first, then opens by name. A null result without a code in
// *error is possible: the file is not a valid ELF file, the region has no name to open, or the
// opened file is not the one mapped.
ElfFile *elf_open_memory_region_file(MemoryRegion *r, int *error) {
    ElfFile *file = nullptr;
    if (r->dev != 0) {
        uint64_t ino = r->ino;
        if (ino == 0) {
            if (r->file_name == nullptr)
                return nullptr;
            ino = elf_ino(r->file_name);
        }
        if (ino != 0)
            file = elf_find_cached_inode(r->dev, ino);
    }
    if (file == nullptr) {
        if (r->file_name == nullptr)
            return nullptr;
        file = create_elf_cache(r->file_name);
    }
    if (file->error != nullptr) {
        const int code = set_error_report_errno(file->error);
        // Only the first error is kept across calls that share the variable. An invalid format is
        // not reported, since a memory map also contains files that are not ELF.
        if (error != nullptr && *error == 0 && code != ERR_INV_FORMAT)
            *error = code;
        return nullptr;
    }
    // Guards against a path that now leads to another file than the one mapped. Zero in the region
    // means unknown and is not compared.
    if ((r->dev != 0 && r->dev != file->device) || (r->ino != 0 && r->ino != file->inode))
        return nullptr;
    return file;
}

// Tells whether region r maps (part of) segment p. Sections are matched by name elsewhere, so a
// region with a section name is refused.
bool is_p_header_region(ElfFile *file, const ElfProgramHeader *p, const MemoryRegion *r) {
    if (p->type != PT_LOAD || r->sect_name != nullptr)
        return false;
    if (r->flags != 0) {
        // The region must grant every permission the segment asks for, but may grant more. Regions
        // with no flags skip the test.
        if (((p->flags & 4) && !(r->flags & MM_FLAG_READ)) ||
            ((p->flags & 2) && !(r->flags & MM_FLAG_WRITE)) ||
            ((p->flags & 1) && !(r->flags & MM_FLAG_EXECUTE))) {
            return false;
        }
    }
    const uint64_t fsize = pheader_file_size(file, p, r);
    // Two half-open file ranges overlap when each starts before the other ends. A segment at
    // 0x1000 of 0x800 bytes matches a region at 0x1000 of 0x1000 bytes, as 0x1000 < 0x2000 and
    // 0x1000 < 0x1800.
    if (known_fsize(*r))
        return p->offset < r->file_offs + r->file_size && r->file_offs < p->offset + fsize;
    if (!r->bss)
        return p->offset < r->file_offs + r->size && r->file_offs < p->offset + fsize;
    // A bss region can only belong to a segment that is larger in memory than in the file.
    if (fsize >= p->mem_size)
        return false;
    // Counts the segments with a bss part and keeps the count in the file. With a single one the
    // match is clear without looking at offsets; with two or more, the region must start exactly
    // where the segment's file data ends.
    if (file->bss_segment_cnt == 0) {
        for (uint32_t i = 0; i < file->pheader_cnt; i++) {
            const ElfProgramHeader *q = file->pheaders + i;
            if (q->type == PT_LOAD && pheader_file_size(file, q, r) < q->mem_size)
                file->bss_segment_cnt++;
        }
    }
    return file->bss_segment_cnt < 2 || r->file_offs == p->offset + p->file_size;
}

// Converts link-time address a of file through this one region. Success is told by errno being 0,
// not by the result, because 0 can be a valid address; on failure errno is ERR_INV_ADDRESS.
uint64_t elf_run_time_address_in_region(DebugContext *ctx, MemoryRegion *r, ElfFile *file,
                                        ElfSection *sec, uint64_t a) {
    (void)ctx;
    errno = 0;
    ElfFile *image = region_image(r, file);
    if (image != nullptr && r->sect_name != nullptr) {
        if (sec != nullptr) {
            if (name_is(sec, r->sect_name))
                return a + r->addr - sec->address;
        } else if (image->type == ET_EXEC || image->type == ET_DYN) {
            // Without a section from the caller, the section is found by address, and it must
            // carry the region's name.
            for (uint32_t i = 1; i < image->section_cnt; i++) {
                const ElfSection *s = image->sections + i;
                if (a >= s->address && a - s->address < s->size && name_is(s, r->sect_name))
                    return a + r->addr - s->address;
            }
        }
    } else if (image != nullptr && r->size != 0) {
        for (uint32_t i = 0; i < image->pheader_cnt; i++) {
            const ElfProgramHeader *p = image->pheaders + i;
            // a is in terms of file, which may be the debug-info file, so the segment address
            // comes from file at the same index when it has one. Offsets and sizes still come from
            // the image.
            const uint64_t v = i < file->pheader_cnt ? file->pheaders[i].address : p->address;
            if (a < v || a - v >= p->mem_size || !is_p_header_region(image, p, r))
                continue;
            // Goes from address to file offset to region. With segment offset 0x1000 at 0x2000 and
            // a region at 0x7000 mapping offset 0x1000, a = 0x2040 gives 0x7040. The next test
            // rejects results outside the region, as one segment can be split over several
            // regions.
            const uint64_t x = r->addr + p->offset - r->file_offs + (a - v);
            if (x >= r->addr && x - r->addr <= r->size - 1)
                return x;
        }
    }
    errno = ERR_INV_ADDRESS;
    return 0;
}

// The whole map of ctx's process: the cached expansion when it is still valid.
MemoryMap *whole_map(DebugContext *ctx) {
    DebugContext *mem = memory_space(ctx);
    // Without the service's events nothing would report a change, so the map is expanded anew into
    // elf_map on each call.
    if (mem == nullptr || map_source != nullptr || !listeners_added) {
        if (elf_get_map(ctx, 0, UINT64_MAX, &elf_map) < 0)
            return nullptr;
        return &elf_map;
    }
    MemoryMap *client = nullptr;
    MemoryMap *system = nullptr;
    if (elf_memory_maps(mem, &client, &system) < 0)
        return nullptr;
    if (expansion.valid && expansion.process == mem && expansion.client == client &&
        expansion.system == system) {
        return &expansion.list;
    }
    // Cleared before the array is overwritten: if the expansion fails, the old keys must not vouch
    // for the new, incomplete contents.
    expansion.valid = false;
    if (elf_get_map(mem, 0, UINT64_MAX, &expansion.list) < 0)
        return nullptr;
    expansion.process = mem;
    expansion.client = client;
    expansion.system = system;
    expansion.valid = true;
    return &expansion.list;
}

uint64_t elf_map_to_run_time_address(DebugContext *ctx, ElfFile *file, ElfSection *sec,
                                     uint64_t a) {
    MemoryMap *map = whole_map(ctx);
    if (map == nullptr)
        return 0;
    // The address must come from exactly one region. Several matches, as when a file is mapped
    // twice, are ambiguous and are treated like none.
    unsigned cnt = 0;
    uint64_t res = 0;
    for (uint32_t i = 0; i < map->region_cnt; i++) {
        MemoryRegion *r = map->regions + i;
        if (sec != nullptr && r->sect_name != nullptr && !name_is(sec, r->sect_name))
            continue;
        const uint64_t x = elf_run_time_address_in_region(ctx, r, file, sec, a);
        if (errno == 0) {
            res = x;
            cnt++;
        }
    }
    errno = 0;
    if (cnt == 1)
        return res;
    // A fixed-position executable runs at its link-time addresses, so a itself is the answer when
    // the map does not settle it.
    if (file->type == ET_EXEC)
        return a;
    set_errno(ERR_INV_ADDRESS, "Invalid memory map, cannot compute run-time address");
    return 0;
}

// Finds the regions that hold run-time address a and converts back. With debug set, the result is
// in terms of the debug-info file. When no single answer exists, *file and *sec become null and 0
// is returned, so callers should test *file, as 0 can be a valid address.
uint64_t elf_map_to_link_time_address(DebugContext *ctx, uint64_t a, int debug, ElfFile **file,
                                      ElfSection **sec) {
    if (elf_get_map(ctx, a, a, &elf_map) < 0)
        return 0;
    unsigned cnt = 0;
    uint64_t res = 0;
    ElfFile *res_file = nullptr;
    ElfSection *res_sec = nullptr;
    ElfFile *fb_file = nullptr;
    ElfSection *fb_sec = nullptr;
    for (uint32_t i = 0; i < elf_map.region_cnt; i++) {
        MemoryRegion *r = elf_map.regions + i;
        ElfFile *image = elf_open_memory_region_file(r, nullptr);
        if (image == nullptr)
            continue;
        ElfFile *f = debug ? get_dwarf_file(image) : image;
        if (r->sect_name != nullptr) {
            for (uint32_t k = 1; k < f->section_cnt; k++) {
                ElfSection *s = f->sections + k;
                if (!name_is(s, r->sect_name))
                    continue;
                cnt++;
                res = a + s->address - r->addr;
                res_file = f;
                res_sec = s;
            }
        } else if (r->size != 0) {
            // Remembers a fallback for fixed-position executables, where a may already be a
            // link-time address inside an allocated section. It is used only if the regions do not
            // give exactly one match.
            if (fb_sec == nullptr && image->type == ET_EXEC) {
                for (uint32_t k = 1; k < f->section_cnt && fb_sec == nullptr; k++) {
                    ElfSection *s = f->sections + k;
                    if ((s->flags & SHF_ALLOC) && a >= s->address && a - s->address < s->size) {
                        fb_sec = s;
                        fb_file = f;
                    }
                }
            }
            for (uint32_t k = 0; k < image->pheader_cnt; k++) {
                const ElfProgramHeader *p = image->pheaders + k;
                if (!is_p_header_region(image, p, r))
                    continue;
                // o is the file offset that a corresponds to. With a region at 0x7000 mapping
                // offset 0x1000, a = 0x7040 gives 0x1040; a segment with offset 0x1000 at 0x2000
                // then yields 0x2040. The subtraction may wrap midway, but the addition undoes
                // that.
                const uint64_t o = r->file_offs - r->addr + a;
                if (o < p->offset || o - p->offset >= p->mem_size)
                    continue;
                const ElfProgramHeader *q = f == image ? p : same_pheader(f, p);
                const uint64_t v = (q != nullptr ? q : p)->address;
                cnt++;
                res = v + (o - p->offset);
                res_file = f;
                res_sec = nullptr;
                for (uint32_t j = 1; j < f->section_cnt && res_sec == nullptr; j++) {
                    ElfSection *s = f->sections + j;
                    if ((s->flags & SHF_ALLOC) && res >= s->address && res - s->address < s->size)
                        res_sec = s;
                }
            }
        }
    }
    errno = 0;
    if (cnt == 1) {
        *file = res_file;
        if (sec != nullptr)
            *sec = res_sec;
        return res;
    }
    if (fb_sec != nullptr) {
        *file = fb_file;
        if (sec != nullptr)
            *sec = fb_sec;
        return a;
    }
    *file = nullptr;
    if (sec != nullptr)
        *sec = nullptr;
    return 0;
}

namespace {

// Looks in the mapped files for a compilation unit range that touches [addr0, addr1], and stores
// the run-time start of the range in *start if wanted. cache_of selects which DWARF data is
// consulted. The first hit in region order wins; null with errno 0 means none.
CompUnitAddrRange *find_unit(DebugContext *ctx, uint64_t addr0, uint64_t addr1, uint64_t *start,
                             DwarfCache *(*cache_of)(ElfFile *file)) {
    if (elf_get_map(ctx, addr0, addr1, &elf_map) < 0)
        return nullptr;
    int error = 0;
    for (uint32_t i = 0; i < elf_map.region_cnt; i++) {
        MemoryRegion *r = elf_map.regions + i;
        if (r->size == 0)
            continue;
        ElfFile *image = elf_open_memory_region_file(r, &error);
        if (image == nullptr) {
            // A file that fails to open raises its error to the caller's trap, except when it is
            // simply missing or the region has a region_id; those regions are skipped.
            if (error != 0 && r->region_id == nullptr && error != ENOENT)
                exception(error);
            continue;
        }
        ElfFile *f = get_dwarf_file(image);
        const uint64_t rlast = r->addr + (r->size - 1);
        // from and to are the requested range clipped to the region and counted from its start,
        // both inclusive. The same pair then serves section addresses and file offsets.
        const uint64_t from = addr0 > r->addr ? addr0 - r->addr : 0;
        const uint64_t to = (addr1 < rlast ? addr1 : rlast) - r->addr;
        if (r->sect_name != nullptr) {
            for (uint32_t k = 1; k < f->section_cnt; k++) {
                ElfSection *s = f->sections + k;
                if (!name_is(s, r->sect_name))
                    continue;
                CompUnitAddrRange *range =
                    find_comp_unit_addr_range(cache_of(f), s, s->address + from, s->address + to);
                if (range != nullptr) {
                    if (start != nullptr)
                        *start = r->addr + range->addr - s->address;
                    errno = 0;
                    return range;
                }
            }
            continue;
        }
        const uint64_t o0 = r->file_offs + from;
        const uint64_t o1 = r->file_offs + to;
        for (uint32_t k = 0; k < image->pheader_cnt; k++) {
            const ElfProgramHeader *p = image->pheaders + k;
            // A segment that starts beyond o1 is skipped first, which keeps o1 - p->offset below
            // from wrapping.
            if (p->offset > o1 || !is_p_header_region(image, p, r))
                continue;
            const ElfProgramHeader *q = f == image ? p : same_pheader(f, p);
            const uint64_t v = (q != nullptr ? q : p)->address;
            const uint64_t fsize = pheader_file_size(image, p, r);
            if (fsize == 0 || o0 >= p->offset + fsize)
                continue;
            // Clips to the segment's file contents. With v = 0x401000, offset 0x1000, fsize 0x800,
            // o0 = 0x1700 and o1 = 0x1900, lo is 0x401700, and hi is 0x4017ff, because that is
            // below 0x401900.
            const uint64_t lo = v + (o0 > p->offset ? o0 - p->offset : 0);
            const uint64_t hi_a = v + (o1 - p->offset);
            const uint64_t hi_b = v + fsize - 1;
            const uint64_t hi = hi_a < hi_b ? hi_a : hi_b;
            ElfSection *sec = nullptr;
            // The section is found by file offset in the image. When none covers o0, sec stays
            // null and the search relies on the addresses alone.
            if (!image->debug_info_file) {
                for (uint32_t j = 1; j < image->section_cnt && sec == nullptr; j++) {
                    ElfSection *s = image->sections + j;
                    if (s->size != 0 && o0 >= s->offset && o0 - s->offset < s->size)
                        sec = s;
                }
            }
            CompUnitAddrRange *range = find_comp_unit_addr_range(cache_of(f), sec, lo, hi);
            if (range != nullptr) {
                // Inverse of the conversion above: a range at v + 0x680, in a segment and a region
                // that both start at offset 0x1000, begins at r->addr + 0x680.
                if (start != nullptr)
                    *start = p->offset + range->addr + r->addr - r->file_offs - v;
                errno = 0;
                return range;
            }
        }
    }
    errno = 0;
    return nullptr;
}

} // namespace

CompUnitAddrRange *elf_find_unit(DebugContext *ctx, uint64_t addr0, uint64_t addr1,
                                 uint64_t *start) {
    return find_unit(ctx, addr0, addr1, start, get_dwarf_cache);
}

CompUnitAddrRange *elf_find_line_unit(DebugContext *ctx, uint64_t addr0, uint64_t addr1,
                                      uint64_t *start) {
    return find_unit(ctx, addr0, addr1, start, get_dwarf_unit_index);
}

// Reads one address-sized word, 8 bytes for a 64-bit file and 4 otherwise, in the byte order of
// file and not of the host. *value is written only on success.
int elf_read_memory_word(DebugContext *ctx, ElfFile *file, uint64_t address, uint64_t *value) {
    DebugContext *mem = memory_space(ctx);
    uint8_t buf[8];
    const size_t size = file->elf64 ? 8 : 4;
    if (context_read_mem(mem, address, buf, size) < 0)
        return -1;
    uint64_t n = 0;
    // Builds the number from its most significant byte down. For a little-endian file the buffer
    // is read backwards: bytes 78 56 34 12 give 0x12345678.
    for (size_t i = 0; i < size; i++)
        n = (n << 8) | buf[file->big_endian ? i : size - 1 - i];
    *value = n;
    return 0;
}

// Finds a file by identity, first among the cached files, then by opening the files of the whole
// process map. The second search also tries each file's debug-info file. On failure errno holds
// the first error met while opening, or ENOENT.
ElfFile *elf_open_inode(DebugContext *ctx, uint64_t dev, uint64_t ino, int64_t mtime) {
    for (ElfFile *f = elf_cached_files(); f != nullptr; f = f->next) {
        // An mtime of 0 means unknown here; a cached file then matches only if it is not marked as
        // changed.
        const bool match =
            f->device == dev && f->inode == ino && (mtime != 0 ? f->mtime == mtime : !f->changed);
        if (!match)
            continue;
        elf_find_cached_inode(dev, ino);
        if (f->error != nullptr) {
            set_error_report_errno(f->error);
            return nullptr;
        }
        return f;
    }
    if (elf_get_map(ctx, 0, UINT64_MAX, &elf_map) < 0)
        return nullptr;
    int error = 0;
    for (uint32_t i = 0; i < elf_map.region_cnt; i++) {
        ElfFile *f = elf_open_memory_region_file(elf_map.regions + i, &error);
        if (f == nullptr)
            continue;
        if (f->device == dev && f->inode == ino && f->mtime == mtime)
            return f;
        ElfFile *d = get_dwarf_file(f);
        if (d != nullptr && d->device == dev && d->inode == ino && d->mtime == mtime)
            return d;
    }
    errno = error != 0 ? error : ENOENT;
    return nullptr;
}

// Starts an iteration over the files mapped in [addr0, addr1] and returns the first. The state is
// pushed before the map is read, so elf_list_done must follow even when this returns null.
ElfFile *elf_list_first(DebugContext *ctx, uint64_t addr0, uint64_t addr1) {
    ListState *s = static_cast<ListState *>(loc_alloc_zero(sizeof(ListState)));
    s->ctx = ctx;
    s->next = list_state;
    list_state = s;
    if (elf_get_map(ctx, addr0, addr1, &s->list) < 0)
        return nullptr;
    if (s->list.region_cnt > 0) {
        // The marks that stop a file from being returned twice live in the files themselves, so
        // those of an earlier iteration are cleared first.
        for (ElfFile *f = elf_cached_files(); f != nullptr; f = f->next)
            f->listed = 0;
    }
    return elf_list_next(ctx);
}

// Advances the innermost iteration, whatever ctx is passed. A null result with errno 0 is the end;
// with errno set, a file failed to open, and as pos has already moved on, a further call continues
// after it.
ElfFile *elf_list_next(DebugContext *ctx) {
    (void)ctx;
    ListState *s = list_state;
    errno = 0;
    if (s == nullptr)
        return nullptr;
    while (s->pos < s->list.region_cnt) {
        MemoryRegion *r = s->list.regions + s->pos++;
        if (r->file_name == nullptr)
            continue;
        ElfFile *file = nullptr;
        if (r->dev != 0) {
            const uint64_t ino = r->ino != 0 ? r->ino : elf_ino(r->file_name);
            if (ino != 0)
                file = elf_find_cached_inode(r->dev, ino);
        }
        if (file == nullptr)
            file = create_elf_cache(r->file_name);
        if (file->error != nullptr) {
            const int code = set_error_report_errno(file->error);
            // Missing files, files of another format and failures of regions with a region_id do
            // not interrupt the listing.
            if (code == ERR_INV_FORMAT || code == 0 || code == ENOENT || r->region_id != nullptr)
                continue;
            errno = code;
            return nullptr;
        }
        if ((r->dev != 0 && r->dev != file->device) || (r->ino != 0 && r->ino != file->inode))
            continue;
        // A file usually has several regions, such as code and data, but is returned only for the
        // first of them.
        if (file->listed)
            continue;
        s->region = r;
        file->listed = 1;
        return file;
    }
    errno = 0;
    return nullptr;
}

// The region belongs to the iteration's own list, so the pointer is valid until elf_list_done. It
// is null before a file has been returned.
MemoryRegion *elf_list_region(DebugContext *ctx) {
    (void)ctx;
    return list_state != nullptr ? list_state->region : nullptr;
}

// Ends the innermost iteration only, so nested iterations must be closed in reverse order. Calling
// it with none open does nothing.
void elf_list_done(DebugContext *ctx) {
    (void)ctx;
    ListState *s = list_state;
    if (s == nullptr)
        return;
    list_state = s->next;
    loc_free(s->list.regions);
    loc_free(s);
}

// Closes every open iteration. The loop ends because each call to elf_list_done removes one record
// from the stack.
void elf_list_free_all() {
    while (list_state != nullptr)
        elf_list_done(list_state->ctx);
}
