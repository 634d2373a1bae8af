// ELF line-number reader.
#include "services/elf/elf_lines_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "framework/context.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/dwarf/dwarf_lines.h"
#include "services/dwarf/dwarf_ranges.h"
#include "services/elf/elf.h"
#include "services/elf/elf_map.h"

namespace {

// Translates between source positions and run-time addresses using DWARF line tables, handing each
// result to a callback as a CodeArea. The line-to-address query walks the mapped regions, picks
// file entries by name hash and searches the table in position order; the address-to-line query
// walks unit address ranges and searches the states in address order. Both end in call_client,
// which works out where an area ends and what follows it. Errors raised on the way are caught by a
// trap and turned into errno. The regions buffer is shared, so a callback must not start another
// line-to-address query.
ElfLineReaderHooks hooks;
MemoryMap regions; // refilled by every line-to-address query; shallow regions

LineNumbersReader line_numbers_reader = {
    .line_to_address = elf_reader_line_to_address,
    .address_to_line = elf_reader_address_to_line,
    .index = 0,
};

bool is_absolute(const char *p) {
    // Accepts Windows forms too, since debug information may come from another host: a leading
    // backslash or a drive such as "C:". The p[0] test keeps p[1] from being read past an empty
    // string.
    return p != nullptr && (p[0] == '/' || p[0] == '\\' || (p[0] != 0 && p[1] == ':'));
}

char *tmp_string(const std::string &s) {
    char *p = static_cast<char *>(tmp_alloc(s.size() + 1));
    memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// The path-map service's normalisation, used while that service is not there.
const char *local_canonic_name(const char *name) {
    // For example "c:\src\.\a\..\b.c" becomes "C:/src/b.c": slashes are unified, the drive letter
    // is raised, "." is dropped and ".." removes "a".
    std::string s(name);
    for (char &c : s) {
        if (c == '\\')
            c = '/';
    }
    if (s.size() >= 2 && s[1] == ':' && s[0] >= 'a' && s[0] <= 'z')
        s[0] = static_cast<char>(s[0] - 'a' + 'A');
    const bool abs = !s.empty() && s[0] == '/';
    std::vector<std::string> parts;
    size_t pos = 0;
    // The bound is inclusive so that the last segment is handled; pos then becomes size + 1 and
    // ends the loop, also for an empty name.
    while (pos <= s.size()) {
        size_t next = s.find('/', pos);
        if (next == std::string::npos)
            next = s.size();
        std::string seg = s.substr(pos, next - pos);
        pos = next + 1;
        if (seg.empty() || seg == ".")
            continue;
        // A ".." with nothing before it to remove is kept, so a relative name may still begin with
        // "..". strip_dots deals with those later.
        if (seg == ".." && !parts.empty() && parts.back() != "..") {
            parts.pop_back();
            continue;
        }
        parts.push_back(seg);
    }
    std::string out = abs ? "/" : "";
    for (size_t i = 0; i < parts.size(); i++) {
        if (i != 0)
            out += '/';
        out += parts[i];
    }
    return tmp_string(out);
}

const char *canonic(const char *name) {
    return hooks.canonic_name != nullptr ? hooks.canonic_name(name) : local_canonic_name(name);
}

ElfSection *state_section(CompUnit *unit, const LineNumbersState *s) {
    // Section 0 or an index outside the file yields NULL, and the address is then mapped without a
    // section.
    return s->section != 0 && s->section < unit->file->section_cnt
               ? unit->file->sections + s->section
               : nullptr;
}

bool same_row(const LineNumbersState *a, const LineNumbersState *b) {
    // Address and section are left out on purpose: rows that differ only there describe the same
    // source position and are merged into one area by end_state.
    return a->file == b->file && a->line == b->line && a->column == b->column &&
           a->flags == b->flags && a->isa == b->isa && a->op_index == b->op_index &&
           a->discriminator == b->discriminator;
}

// The end state of s in address order: the first later state that differs, else the last.
const LineNumbersState *end_state(const LineTableData *t, const LineNumbersState *s) {
    const LineNumbersState *last = t->states + t->state_cnt - 1;
    // For the last state this yields a pointer one past the array. Callers therefore reject the
    // last state before they dereference the result.
    const LineNumbersState *e = s + 1;
    while (e < last && same_row(e, s))
        e++;
    return e;
}

// Whether a state between s and e lies in another section than s.
bool crosses_section(const LineNumbersState *s, const LineNumbersState *e) {
    for (const LineNumbersState *x = s + 1; x < e; x++) {
        if (x->section != s->section)
            return true;
    }
    return false;
}

// The next position of s: the first later state in position order of the same file whose line
// or column differs; NULL when none.
const LineNumbersState *next_position(const LineTableData *t, const LineNumbersState *s) {
    // Relies on t->index being sorted by file, line and column, with rank as the state's own place
    // in it. States sharing the position of s are passed over, and the first one of another file
    // ends the search.
    for (uint32_t i = s->rank + 1; i < t->state_cnt; i++) {
        const LineNumbersState *n = t->index[i];
        if (n->file != s->file)
            return nullptr;
        if (n->line != s->line || n->column != s->column)
            return n;
    }
    return nullptr;
}

uint64_t next_run_time(DebugContext *ctx, CompUnit *unit, const LineNumbersState *s, uint64_t start,
                       const LineNumbersState *n) {
    // Within one section the link-time distance carries over: with start 0x7010, s at 0x1010 and n
    // at 0x1040 the result is 0x7040. Unsigned wrap-round makes this hold when n lies below s as
    // well.
    if (n->section == s->section)
        return start + (n->address - s->address);
    // Cleared first because errno alone tells whether the mapping worked; on failure the address
    // is reported as 0.
    errno = 0;
    const uint64_t a =
        elf_map_to_run_time_address(ctx, unit->file, state_section(unit, n), n->address);
    return errno == 0 ? a : 0;
}

void call_client(DebugContext *ctx, CompUnit *unit, LineNumbersState *s, uint64_t start,
                 LineNumbersCallBack callback, void *arg) {
    const LineTableData *t = &unit->lines;
    const LineFileEntry *f = t->files + s->file;
    const LineNumbersState *e = end_state(t, s);
    const LineNumbersState *n = next_position(t, s);
    // Zero-filled, so next_address and next_stmt_address stay 0 when nothing follows. The area
    // lives on this stack frame, and the callback must copy what it wants to keep.
    CodeArea area{};
    area.directory = unit->comp_dir;
    if (f->name == nullptr || is_absolute(f->name) || f->dir == nullptr) {
        area.file = f->name;
    } else if (is_absolute(f->dir)) {
        // An absolute directory of the entry takes the place of the compilation directory, which
        // would otherwise be the wrong base for the name.
        area.directory = f->dir;
        area.file = f->name;
    } else {
        // The joined name is built once and kept in the state for later queries. The 2 extra bytes
        // are the slash and the terminator: "src" and "a.c" need 3 + 3 + 2 = 8.
        if (s->file_name == nullptr) {
            const size_t len = strlen(f->dir) + strlen(f->name) + 2;
            s->file_name = static_cast<char *>(loc_alloc(len));
            snprintf(s->file_name, len, "%s/%s", f->dir, f->name);
        }
        area.file = s->file_name;
    }
    area.file_mtime = f->mtime;
    area.file_size = static_cast<uint32_t>(f->size);
    area.start_address = start;
    area.start_line = static_cast<int>(s->line);
    area.start_column = s->column;
    area.end_address = start + (e->address - s->address);
    // Without a following position in the same file, the area is taken to cover just its own line,
    // ending at column 0 of the next one.
    area.end_line = n != nullptr ? static_cast<int>(n->line) : static_cast<int>(s->line) + 1;
    area.end_column = n != nullptr ? n->column : 0;
    if (n != nullptr) {
        area.next_address = next_run_time(ctx, unit, s, start, n);
        // Looks for a statement start only among the states on the line of n; if there is none,
        // next_stmt_address remains 0.
        for (uint32_t i = n->rank; i < t->state_cnt; i++) {
            const LineNumbersState *x = t->index[i];
            if (x->file != n->file || x->line != n->line)
                break;
            if (x->flags & LINE_IsStmt) {
                area.next_stmt_address = next_run_time(ctx, unit, s, start, x);
                break;
            }
        }
    }
    area.isa = s->isa;
    area.is_statement = (s->flags & LINE_IsStmt) != 0;
    area.basic_block = (s->flags & LINE_BasicBlock) != 0;
    area.prologue_end = (s->flags & LINE_PrologueEnd) != 0;
    area.epilogue_begin = (s->flags & LINE_EpilogueBegin) != 0;
    area.op_index = s->op_index;
    area.discriminator = s->discriminator;
    callback(&area, arg);
}

void load_all_lines(ElfFile *dwarf, DwarfCache *cache) {
    if (cache->all_lines_loaded)
        return;
    for (CompUnit *u = cache->units; u != nullptr; u = u->next_in_cache)
        load_line_numbers(u);
    (void)dwarf;
    // Set only after every unit has loaded, so an error raised part way leaves it clear and the
    // next query tries again.
    cache->all_lines_loaded = 1;
}

// The entry's full path, canonical.
const char *full_path(const LineFileEntry *f) {
    // With compilation directory "/build", directory "src" and name "../a.c", the joined path
    // "/build/src/../a.c" normalises to "/build/a.c".
    const char *comp = f->unit->comp_dir;
    std::string p;
    if (is_absolute(f->name)) {
        p = f->name;
    } else if (f->dir == nullptr) {
        p = comp != nullptr ? std::string(comp) + "/" + f->name : f->name;
    } else if (is_absolute(f->dir)) {
        p = std::string(f->dir) + "/" + f->name;
    } else {
        p = comp != nullptr ? std::string(comp) + "/" + f->dir + "/" + f->name : f->name;
    }
    return canonic(tmp_string(p));
}

bool ends_with(const char *path, const char *tail) {
    const size_t a = strlen(path), b = strlen(tail);
    // The length test comes first so that path + a - b cannot point before the string.
    return a >= b && strcmp(path + a - b, tail) == 0;
}

const char *strip_dots(const char *name) {
    for (;;) {
        // Leading "./" and "../" depend on a directory that is not known here. Without them
        // "../../src/a.c" becomes "src/a.c", which can be compared with the end of a full path.
        if (strncmp(name, "./", 2) == 0) {
            name += 2;
        } else if (strncmp(name, "../", 3) == 0) {
            name += 3;
        } else {
            return name;
        }
    }
}

bool entry_matches(DebugContext *ctx, const LineFileEntry *f, const char *wanted) {
    const char *tail = strip_dots(wanted);
    const char *path = full_path(f);
    if (ends_with(path, tail))
        return true;
    // The path map is consulted only after the plain comparison fails. Its results are normalised
    // before the comparison, as wanted already was by the caller.
    if (hooks.apply_path_map == nullptr)
        return false;
    const char **names = nullptr;
    const int cnt = hooks.apply_path_map(ctx, path, &names);
    for (int i = 0; i < cnt; i++) {
        if (ends_with(canonic(names[i]), tail))
            return true;
    }
    return false;
}

// Position order comparison of (file, line, column) with a state; column 0 takes no part.
int compare_position(uint32_t file, int line, int column, const LineNumbersState *s) {
    if (file != s->file)
        return file < s->file ? -1 : 1;
    if (static_cast<uint32_t>(line) != s->line)
        return static_cast<uint32_t>(line) < s->line ? -1 : 1;
    // Column 0 in the request means any column, so a state on the right line compares equal.
    if (column != 0 && column != s->column)
        return column < s->column ? -1 : 1;
    return 0;
}

void search_entry(DebugContext *ctx, MemoryRegion *r, const LineFileEntry *fe, int line, int column,
                  LineNumbersCallBack callback, void *arg) {
    CompUnit *unit = fe->unit;
    const LineTableData *t = &unit->lines;
    // An area needs a state and the one that ends it, so a shorter table has nothing to report.
    if (t->state_cnt < 2)
        return;
    const uint32_t f = static_cast<uint32_t>(fe - t->files);
    const uint32_t wl = static_cast<uint32_t>(line);
    uint32_t lo = 0, hi = t->state_cnt;
    const LineNumbersState *found = nullptr;
    while (lo < hi && found == nullptr) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const LineNumbersState *s = t->index[mid];
        if (compare_position(f, line, column, s) < 0) {
            hi = mid;
            continue;
        }
        const LineNumbersState *p = next_position(t, s);
        // With no later position in the file, the span is assumed to end at the start of the next
        // line.
        const uint32_t pl = p != nullptr ? p->line : s->line + 1;
        const int pc = p != nullptr ? p->column : 0;
        if (f != s->file || wl > pl || (column != 0 && wl == pl && column >= pc)) {
            lo = mid + 1;
        } else {
            found = s;
        }
    }
    if (found == nullptr)
        return;
    // The search may land in the middle of several states on the same line, so step back to the
    // first of them; for a nonzero column only states with the same column count.
    uint32_t i = found->rank;
    while (i > 0) {
        const LineNumbersState *prev = t->index[i - 1];
        if (prev->file != found->file || prev->line != found->line ||
            (column != 0 && prev->column != found->column)) {
            break;
        }
        i--;
    }
    for (; i < t->state_cnt; i++) {
        LineNumbersState *s = t->index[i];
        // Position order means that no later state can match once the file changes or the line or
        // column is passed.
        if (s->file != f || s->line > wl || (column != 0 && s->column > column))
            break;
        const uint64_t a =
            elf_run_time_address_in_region(ctx, r, unit->file, state_section(unit, s), s->address);
        // Whether the state has an address in this region is read from errno, not from the value.
        // An end-of-sequence row marks only where code stops and has no code of its own.
        if (errno != 0 || (s->flags & LINE_EndSequence))
            continue;
        const LineNumbersState *e = end_state(t, s);
        // The last state has no end, a run across sections has no single address range, and an end
        // below the start would give a wrapped length.
        if (s == t->states + t->state_cnt - 1 || crosses_section(s, e) || e->address < s->address)
            continue;
        const LineNumbersState *p = next_position(t, s);
        const uint32_t pl = p != nullptr ? p->line : s->line + 1;
        const int pc = p != nullptr ? p->column : 0;
        // The binary search tested one state; here each state is checked again, as the loop can
        // also meet states whose span stops before the request.
        if (wl < pl || (wl == pl && column < pc))
            call_client(ctx, unit, s, a, callback, arg);
    }
}

int check_context(DebugContext *ctx) {
    if (ctx == nullptr) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    if (ctx->exited) {
        errno = ERR_ALREADY_EXITED;
        return -1;
    }
    return 0;
}

} // namespace

int elf_reader_line_to_address(DebugContext *ctx, const char *file, int line, int column,
                               LineNumbersCallBack callback, void *arg) {
    if (check_context(ctx) < 0)
        return -1;
    // A negative result with errno 0 does not count as a failure, and the loop goes on with the
    // regions held.
    if (elf_get_map(ctx, 0, ~uint64_t{0}, &regions) < 0 && errno != 0)
        return -1;
    // Computed on first need and reused for the remaining regions, so a query that meets no
    // file-name table never normalises the name.
    const char *wanted = nullptr;
    uint32_t hash = 0;
    for (uint32_t i = 0; i < regions.region_cnt; i++) {
        MemoryRegion *r = regions.regions + i;
        ElfFile *image = elf_open_memory_region_file(r, nullptr);
        if (image == nullptr)
            continue;
        // Starts as the image so that the trace below has a file to name even if finding the DWARF
        // file raises the error.
        ElfFile *dwarf = image;
        Trap trap;
        if (!trap_run(&trap, [&] {
                dwarf = get_dwarf_file(image);
                DwarfCache *cache = get_dwarf_unit_index(dwarf);
                load_all_lines(dwarf, cache);
                if (cache->file_names == nullptr)
                    return;
                if (wanted == nullptr) {
                    wanted = canonic(file);
                    hash = calc_file_name_hash(wanted);
                }
                for (LineFileEntry *fe = cache->file_names[hash % LINE_FILE_HASH_SIZE];
                     fe != nullptr; fe = fe->next_in_hash) {
                    // Different names can share a bucket, so the full hash is compared before
                    // entry_matches does the costlier work of building paths.
                    if (fe->name_hash != hash || fe->name == nullptr)
                        continue;
                    if (entry_matches(ctx, fe, wanted))
                        search_entry(ctx, r, fe, line, column, callback, arg);
                }
            })) {
            print_trace(LOG_ALWAYS, "Cannot read line numbers from '%s': %s", dwarf->name,
                        errno_to_str(trap.error));
            // Set after print_trace, which may change errno. An error in one region ends the whole
            // query, although callbacks for earlier regions have already run; error 0 ends it too,
            // but returns 0.
            errno = trap.error;
            return trap.error != 0 ? -1 : 0;
        }
    }
    return 0;
}

int elf_reader_address_to_line(DebugContext *ctx, uint64_t addr0, uint64_t addr1,
                               LineNumbersCallBack callback, void *arg) {
    // The range is half-open, so an end of 0 is empty; returning here also keeps addr1 - 1 from
    // wrapping to the highest address.
    if (addr1 == 0)
        return 0;
    Trap trap;
    if (!trap_run(&trap, [&] {
            // Raised as an exception so that a bad context leaves through the same path as a
            // reader error, with errno set from the trap.
            if (check_context(ctx) < 0)
                exception(errno);
            const uint64_t last = addr1 - 1;
            uint64_t a = addr0;
            while (a <= last) {
                uint64_t r = 0;
                CompUnitAddrRange *range = elf_find_line_unit(ctx, a, last, &r);
                if (range == nullptr)
                    break;
                // Where the walk goes next; a range reaching the top of the address space ends it.
                uint64_t after;
                const bool top = __builtin_add_overflow(r, range->size, &after);
                CompUnit *unit = range->unit;
                load_line_numbers(unit);
                const LineTableData *t = &unit->lines;
                if (t->state_cnt >= 2) {
                    // Clips the query to the range and converts it to link-time addresses, w1
                    // inclusive. With a 0x5010, last 0x50ff, r 0x5000, range address 0x1000 and
                    // size 0x80, the window is 0x1010 to 0x107f.
                    const uint64_t w0 = r < a ? range->addr + (a - r) : range->addr;
                    const uint64_t w1 = last - r < range->size - 1 ? range->addr + (last - r)
                                                                   : range->addr + range->size - 1;
                    uint32_t lo = 0, hi = t->state_cnt;
                    int64_t found = -1;
                    // The states are sorted by section, then address. Any state whose span
                    // overlaps the window will do as a hit; rows that cannot form an area send the
                    // search to the right.
                    while (lo < hi) {
                        const uint32_t mid = lo + (hi - lo) / 2;
                        const LineNumbersState *s = t->states + mid;
                        if (s->section != range->section) {
                            if (s->section > range->section) {
                                hi = mid;
                            } else {
                                lo = mid + 1;
                            }
                            continue;
                        }
                        if (w1 < s->address) {
                            hi = mid;
                            continue;
                        }
                        const LineNumbersState *e = end_state(t, s);
                        if ((s->flags & LINE_EndSequence) || mid == t->state_cnt - 1 ||
                            crosses_section(s, e) || !(w0 < e->address)) {
                            lo = mid + 1;
                            continue;
                        }
                        found = mid;
                        break;
                    }
                    if (found >= 0) {
                        uint32_t k = static_cast<uint32_t>(found);
                        // The hit need not be the first overlap, so go back until a state starts
                        // at or below w0 or the one before it lies above the window.
                        while (k > 0 && t->states[k].address > w0 &&
                               t->states[k - 1].address <= w1) {
                            k--;
                        }
                        while (k < t->state_cnt && t->states[k].address <= w1) {
                            LineNumbersState *s = t->states + k;
                            if (s->flags & LINE_EndSequence) {
                                k++;
                                continue;
                            }
                            const LineNumbersState *e = end_state(t, s);
                            if (k == t->state_cnt - 1 || crosses_section(s, e)) {
                                k++;
                                continue;
                            }
                            // Empty spans are not reported. Others are passed on whole, not
                            // clipped, so an area may begin before addr0 or end after addr1.
                            if (s->address < e->address) {
                                call_client(ctx, unit, s, r + (s->address - range->addr), callback,
                                            arg);
                            }
                            // Jumping to the end state skips the rows merged into this area, which
                            // would otherwise be reported again. It lies past s, so the loop
                            // advances.
                            k = static_cast<uint32_t>(e - t->states);
                        }
                    }
                }
                // Stops when the range touches the top of the address space or would not move the
                // walk forward, either of which could repeat forever.
                if (top || after <= a)
                    break;
                a = after;
            }
        })) {
        errno = trap.error;
        return -1;
    }
    return 0;
}

void elf_line_reader_set_hooks(const ElfLineReaderHooks *h) {
    // A NULL member leaves the hook set earlier in place, so hooks can be installed by separate
    // calls. The struct itself is not kept.
    if (h->canonic_name != nullptr)
        hooks.canonic_name = h->canonic_name;
    if (h->apply_path_map != nullptr)
        hooks.apply_path_map = h->apply_path_map;
}

void elf_reader_ini_line_numbers_lib(void (*add_line_numbers_reader)(LineNumbersReader *reader)) {
    // Passes the address of a static record, which stays valid for the life of the program.
    add_line_numbers_reader(&line_numbers_reader);
}
