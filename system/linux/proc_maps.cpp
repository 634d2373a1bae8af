// Memory maps of Linux processes.
#include "system/linux/proc_maps.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "system/linux/linux_context.h"

namespace {

constexpr size_t PATH_CUT = 4095;
constexpr uint32_t FIRST_CAPACITY = 8;
// Used for both the scan width and the buffer in parse_line, which has one byte more for the
// terminator. The two must change together or sscanf could write past perms.
constexpr size_t PERMS_WIDTH = 15;

struct MapsLine {
    uint64_t start;
    uint64_t end;
    uint64_t offset;
    uint64_t dev;
    uint64_t ino;
    uint32_t flags;
    // Borrowed from ProcMapsParser::line and valid only until end_line clears it, so add_line
    // duplicates the name it keeps.
    const char *path; // into the line; may be empty
    size_t path_len;
};

// The scan format, made once from its template with the permissions width.
const char *line_format() {
    // An empty first character means that the format is not built yet. The static buffer has no
    // lock and relies on the dispatch-thread rule of the header.
    static char format[64];
    if (format[0] == 0) {
        // With a width of 15 this yields "%lx-%lx %15s %lx %lx:%lx %lu%n".
        snprintf(format, sizeof(format), "%%lx-%%lx %%%zus %%lx %%lx:%%lx %%lu%%n", PERMS_WIDTH);
    }
    return format;
}

bool parse_line(const char *text, MapsLine *out) {
    unsigned long start = 0;
    unsigned long end = 0;
    unsigned long offset = 0;
    unsigned long major = 0;
    unsigned long minor = 0;
    unsigned long ino = 0;
    char perms[PERMS_WIDTH + 1] = {};
    int consumed = 0;
    // The format is built from a fixed template; the line is only ever data.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n =
        sscanf(text, line_format(), &start, &end, perms, &offset, &major, &minor, &ino, &consumed);
#pragma GCC diagnostic pop
    // %n is not counted, so a full match is 7, and only then has consumed been set. An empty range
    // (end equal to start) is accepted.
    if (n != 7 || end < start)
        return false;
    out->start = start;
    out->end = end;
    out->offset = offset;
    // The device as stat() reports it: makedev, not major << 8 | minor, which differ for minor
    // numbers of 256 and more.
    out->dev = makedev(major, minor);
    out->ino = ino;
    out->flags = 0;
    if (strchr(perms, 'r') != nullptr)
        out->flags |= MM_FLAG_READ;
    if (strchr(perms, 'w') != nullptr)
        out->flags |= MM_FLAG_WRITE;
    if (strchr(perms, 'x') != nullptr)
        out->flags |= MM_FLAG_EXECUTE;
    const char *path = text + consumed;
    while (*path == ' ' || *path == '\t')
        path++;
    out->path = path;
    out->path_len = strnlen(path, PATH_CUT);
    return true;
}

bool ensure_capacity(MemoryMap *map) {
    // Makes room for one more region, which is enough because add_line appends at most one per
    // line. A false result makes end_line stop the map.
    if (map->region_cnt < map->region_max)
        return true;
    uint32_t max = map->region_max == 0 ? FIRST_CAPACITY : map->region_max;
    if (map->region_max != 0) {
        // Capacity goes 8, 16, 32 and so on; the tests refuse a doubling that would overflow the
        // count or the byte size.
        if (max > UINT32_MAX / 2 || static_cast<size_t>(max) * 2 > SIZE_MAX / sizeof(MemoryRegion))
            return false;
        max *= 2;
    }
    auto *regions = static_cast<MemoryRegion *>(
        loc_realloc(map->regions, static_cast<size_t>(max) * sizeof(MemoryRegion)));
    // Clears only the new slots; those below the old region_max hold live regions.
    memset(regions + map->region_max, 0, (max - map->region_max) * sizeof(MemoryRegion));
    map->regions = regions;
    map->region_max = max;
    return true;
}

// Needs a free slot, which ensure_capacity provides. File offset and file size are marked valid at
// once, so what the caller does not fill in counts as a real 0.
MemoryRegion *append_region(MemoryMap *map, const MapsLine &l) {
    MemoryRegion *r = &map->regions[map->region_cnt++];
    memset(r, 0, sizeof(*r));
    r->addr = l.start;
    r->size = l.end - l.start;
    r->flags = l.flags;
    r->valid = MM_VALID_ADDR | MM_VALID_SIZE | MM_VALID_FILE_OFFS | MM_VALID_FILE_SIZE;
    return r;
}

void add_line(ProcMapsParser *p, const MapsLine &l) {
    MemoryMap *map = p->map;
    // Mappings without any permission, such as "---p" reservations, make no region. They still
    // separate their neighbours, because merging needs touching addresses.
    if (l.flags == 0)
        return;
    MemoryRegion *prev = map->region_cnt > p->first ? &map->regions[map->region_cnt - 1] : nullptr;
    bool file = l.ino != 0 && l.path_len > 0 && l.path[0] != '[';
    if (file) {
        // Example: 0x1000-0x2000 r-- at offset 0, then 0x2000-0x5000 r-x at offset 0x1000 of the
        // same file, become one region 0x1000-0x5000. Once it is executable, nothing more merges
        // into it. file_size == size fails after BSS was added, so file data never follows BSS
        // within a region.
        if (prev != nullptr && (prev->flags & MM_FLAG_EXECUTE) == 0 &&
            prev->file_size == prev->size && prev->dev == l.dev && prev->ino == l.ino &&
            prev->file_offs + prev->file_size == l.offset && prev->addr + prev->size == l.start) {
            prev->flags |= l.flags;
            prev->size += l.end - l.start;
            prev->file_size = prev->size;
            return;
        }
        MemoryRegion *r = append_region(map, l);
        r->file_size = r->size;
        r->file_offs = l.offset;
        r->dev = l.dev;
        r->ino = l.ino;
        r->file_name = loc_strndup(l.path, l.path_len);
        return;
    }
    // Anonymous memory or "[heap]" right after a region is that region's BSS; other bracketed
    // names (the stack, the vdso, named anonymous memory) and lone mappings are not regions.
    if (l.path_len > 0 && !(l.path_len == 6 && memcmp(l.path, "[heap]", 6) == 0))
        return;
    if (prev == nullptr || prev->addr + prev->size != l.start)
        return;
    // Data followed by BSS stays one region: size grows and file_size does not, so their
    // difference is the BSS. With 0x1000 file bytes and 0x3000 anonymous bytes, size is 0x4000 and
    // file_size 0x1000.
    if ((prev->flags & MM_FLAG_EXECUTE) == 0) {
        prev->flags |= l.flags;
        prev->size += l.end - l.start;
        return;
    }
    // An executable region is not extended; its BSS becomes a region of its own with the same file
    // identity and a file_size of 0. The name is duplicated so that each region has its own copy.
    uint64_t file_offs = prev->file_offs + prev->size;
    uint64_t dev = prev->dev;
    uint64_t ino = prev->ino;
    char *name = prev->file_name != nullptr ? loc_strdup(prev->file_name) : nullptr;
    MemoryRegion *r = append_region(map, l);
    r->bss = 1;
    r->file_offs = file_offs;
    r->dev = dev;
    r->ino = ino;
    r->file_name = name;
}

void end_line(ProcMapsParser *p) {
    // After a line that failed to parse, later lines are only cleared away.
    if (!p->ended) {
        MapsLine l;
        if (!parse_line(p->line.c_str(), &l) || !ensure_capacity(p->map))
            p->ended = true;
        else
            add_line(p, l);
    }
    p->line.clear();
    p->cut = false;
}

} // namespace

void proc_maps_begin(ProcMapsParser *p, MemoryMap *map) {
    p->map = map;
    p->first = map->region_cnt;
    p->line.clear();
    p->cut = false;
    p->ended = false;
}

void proc_maps_feed(ProcMapsParser *p, const char *data, size_t size) {
    while (size > 0) {
        const char *nl = static_cast<const char *>(memchr(data, '\n', size));
        size_t n = nl != nullptr ? static_cast<size_t>(nl - data) : size;
        if (!p->cut && !p->ended) {
            // While cut is false the line is shorter than PROC_MAPS_LINE_MAX, so room is at least
            // 1 and the subtraction cannot wrap. Filling the line exactly also sets cut, and the
            // rest up to the newline is dropped.
            size_t room = PROC_MAPS_LINE_MAX - p->line.size();
            p->line.append(data, n < room ? n : room);
            if (n >= room)
                p->cut = true;
        }
        if (nl == nullptr)
            return;
        end_line(p);
        data += n + 1;
        size -= n + 1;
    }
}

void proc_maps_end(ProcMapsParser *p) {
    if (!p->line.empty())
        end_line(p);
}

int context_get_memory_map(DebugContext *ctx, MemoryMap *map) {
    DebugContext *prs = ctx->process;
    if (prs == nullptr || linux_ext(prs)->pid == 0) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/maps", linux_ext(prs)->pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ProcMapsParser parser;
    proc_maps_begin(&parser, map);
    char buf[16384];
    int err = 0;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        // Saved here because close and the parsing below may change errno before it is reported.
        if (n < 0)
            err = errno;
        if (n <= 0)
            break;
        proc_maps_feed(&parser, buf, static_cast<size_t>(n));
    }
    close(fd);
    proc_maps_end(&parser);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}
