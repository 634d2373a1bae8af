// ELF file cache aging: a periodic event counts how long each cached file has gone unused,
// keeps the files a live debuggee still maps, checks the disk every fifth run, and disposes the
// rest. The run is a restartable data-cache client: before cache_exit it only marks and resets
// ages, and every disposal happens after it.
//
// Dispatch thread only.
#pragma once

#include <cstdint>

// Posts the aging event (delay 1 s) unless one is pending; the cache calls it for every new
// record.
void elf_cleanup_schedule();
// The event handler: one aging run as a data-cache client.
void elf_cleanup_event(void *arg);
// The largest age a file may reach in a run over n cached files: 60 up to 100 files, then
// 160 - n, and 3 from 158 files on.
uint32_t elf_cleanup_max_age(uint32_t n);
// Tests: the number of completed runs.
uint32_t elf_cleanup_run_count();
