// The input file of the ELF and DWARF fuzz targets: each input is written to one file of a
// private directory, opened through the ELF cache, and afterwards removed and dropped from the
// cache, so records never pile up.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "framework/events.h"
#include "framework/trap.h"
#include "services/elf/elf.h"

namespace fuzz_input {

// Runs body under a trap: a raised error is an expected answer to bad input.
template <typename Body> void trapped(Body &&body) {
    Trap trap;
    trap_run(&trap, body);
}

// The path of the input file, in a private directory made on first use.
inline const char *elf_input_path() {
    static char dir[] = "/tmp/qrx_elf_input_XXXXXX";
    static char path[sizeof dir + 8];
    if (path[0] == 0) {
        ini_events_queue();
        if (mkdtemp(dir) == nullptr)
            abort();
        snprintf(path, sizeof path, "%s/input", dir);
        atexit([] { rmdir(dir); }); // empty again after every input
    }
    return path;
}

// Writes the bytes to the input file and opens it; NULL when the reader refuses the file. The
// file stays until elf_input_close, since the reader may reopen it.
inline ElfFile *elf_input_open(const uint8_t *data, size_t size) {
    const char *path = elf_input_path();
    FILE *f = fopen(path, "wbe");
    if (f == nullptr)
        abort();
    if (size > 0 && fwrite(data, 1, size, f) != size)
        abort();
    fclose(f);
    return elf_open(path);
}

// Removes the input file and drops it from the ELF cache.
inline void elf_input_close() {
    unlink(elf_input_path());
    elf_invalidate();
}

} // namespace fuzz_input
