// ELF file cache aging.
#include "services/elf/elf_aging.h"

#include <cerrno>
#include <cstring>

#include "framework/cache.h"
#include "framework/context.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/trap.h"
#include "services/elf/elf.h"
#include "services/elf/elf_map.h"

namespace {

// Keeps at most one delayed event outstanding. When it fires, cleanup_client runs as a data-cache
// client: it marks files that changed on disk, spares over-age files that a process still maps,
// then ages or disposes the other unlocked records and posts the next event while the cache is not
// empty. elf_cleanup_posted and event_cnt carry state from run to run. The part ahead of
// cache_exit can execute more than once per run, so ages are raised and records freed only behind
// it.
constexpr unsigned long AGING_PERIOD_US = 1000000;

int elf_cleanup_posted;
uint32_t event_cnt;

bool has_contexts() {
    return !list_is_empty(&context_root);
}

bool has_name(const ElfFile *file, const char *name) {
    if (name == nullptr)
        return false;
    if (file->name != nullptr && strcmp(file->name, name) == 0)
        return true;
    for (uint32_t i = 0; i < file->alias_cnt; i++) {
        if (strcmp(file->aliases[i], name) == 0)
            return true;
    }
    return false;
}

bool map_has_file(const MemoryMap *map, const ElfFile *file) {
    if (map == nullptr)
        return false;
    for (uint32_t i = 0; i < map->region_cnt; i++) {
        const MemoryRegion *r = map->regions + i;
        if (r->dev == file->device && r->ino == file->inode)
            return true;
        // A zero device or inode in the region fits any file, but then the path must also equal
        // the file's name or an alias. A nonzero value that differs rules the file out even under
        // the same path.
        if ((r->dev == 0 || r->dev == file->device) && (r->ino == 0 || r->ino == file->inode) &&
            has_name(file, r->file_name)) {
            return true;
        }
    }
    return false;
}

// Whether a live process maps the file; *pending is set when a map is still on its way.
bool mapped_by_process(const ElfFile *file, bool *pending) {
    for (LINK *l = context_root.next; l != &context_root; l = l->next) {
        DebugContext *ctx = ctxl2ctxp(l);
        // Only the context that is its own memory group is asked, so threads sharing an address
        // space do not repeat the work.
        if (ctx->memory_access == 0 || ctx->exited ||
            context_get_group(ctx, CONTEXT_GROUP_MEMORY) != ctx) {
            continue;
        }
        MemoryMap *client = nullptr;
        MemoryMap *system = nullptr;
        if (elf_memory_maps(ctx, &client, &system) < 0) {
            if (errno == ERR_CACHE_MISS)
                *pending = true;
            continue;
        }
        if (map_has_file(client, file) || map_has_file(system, file))
            return true;
    }
    return false;
}

void cleanup_client(void *) {
    uint32_t max_age = 60;
    ElfFile *files = elf_cached_files();
    if (files != nullptr) {
        uint32_t n = 0;
        for (ElfFile *f = files; f != nullptr; f = f->next) {
            if (event_cnt % 5 == 0 && !f->changed && elf_file_changed_on_disk(f))
                f->changed = 1;
            n++;
        }
        max_age = elf_cleanup_max_age(n);
    }
    bool pending = false;
    if (has_contexts()) {
        for (ElfFile *f = elf_cached_files(); f != nullptr; f = f->next) {
            if (f->changed || f->age <= max_age)
                continue;
            ElfFile *debug = f->debug_info_file_name != nullptr
                                 ? elf_find_cached_name(f->debug_info_file_name)
                                 : nullptr;
            bool map_pending = false;
            if (mapped_by_process(f, &map_pending)) {
                f->age = 0;
                if (debug != nullptr) {
                    elf_move_to_head(debug);
                    debug->age = 0;
                }
            } else if (map_pending) {
                pending = true;
                // Back at the limit, the file survives this run; unless locked it is raised to
                // max_age + 1 below, so the next run asks about it again.
                f->age = max_age;
                if (debug != nullptr) {
                    elf_move_to_head(debug);
                    if (debug->age > max_age)
                        debug->age = max_age;
                }
            }
        }
    }
    (void)pending;
    cache_exit();
    // Must be cleared before elf_cleanup_schedule below, which would otherwise return without
    // posting.
    elf_cleanup_posted = 0;
    const bool contexts = has_contexts();
    ElfFile *f = elf_cached_files();
    while (f != nullptr) {
        // Read first, because disposal frees f.
        ElfFile *next = f->next;
        if (f->lock_cnt == 0) {
            // With a limit of 60, a file at age 60 becomes 61 and is disposed in the following
            // run. Without contexts, age 4 is already enough.
            if (f->age > max_age || (f->age > 3 && !contexts)) {
                elf_unlink_and_dispose(f);
            } else {
                f->age++;
            }
        }
        f = next;
    }
    if (elf_cached_files() != nullptr) {
        elf_cleanup_schedule();
    } else if (!contexts) {
        elf_free_pseudo_inodes();
    }
    elf_list_free_all();
    event_cnt++;
}

} // namespace

void elf_cleanup_schedule() {
    if (elf_cleanup_posted)
        return;
    elf_cleanup_posted = 1;
    post_event_with_delay(elf_cleanup_event, nullptr, AGING_PERIOD_US);
}

void elf_cleanup_event(void *) {
    cache_enter(cleanup_client, nullptr, nullptr, 0);
}

uint32_t elf_cleanup_max_age(uint32_t n) {
    if (n <= 100)
        return 60;
    // 101 files give 59 and 157 give 3; the branch after this also keeps 160 - n from wrapping
    // once n exceeds 160.
    if (n <= 157)
        return 160 - n;
    return 3;
}

uint32_t elf_cleanup_run_count() {
    return event_cnt;
}
