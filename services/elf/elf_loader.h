// Dynamic-loader data of a debuggee: the loader's debug structure (the head of the "link_map"
// list and the loader's breakpoint address), found through DT_DEBUG, DT_MIPS_RLD_MAP or the
// "_r_debug" symbol, and the run-time address of a module's thread-local-storage block for a
// thread. Nothing is cached: every call reads the files and the debuggee afresh.
//
// Dispatch thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct DebugContext;
struct ElfFile;
struct RegisterNumbering;

// Run-time address of the loader's debug structure, or 0 (also while DT_DEBUG is still 0 before
// the loader ran). *file (may be NULL) gets the executable examined last, NULL when none.
uint64_t elf_get_debug_structure_address(DebugContext *ctx, ElfFile **file);

// 0 with the run-time value of a .dynamic entry of file (as the loader left it in memory), or
// -1 with errno (ENOENT when there is none).
int get_dynamic_tag(DebugContext *ctx, ElfFile *file, uint64_t tag, uint64_t *value);

// Run-time address of the TLS block of the module of file (or its debug-info file) for thread
// ctx. Raises ERR_OTHER "Cannot find loader debug data", "Cannot get TLS module ID" (also for a
// "link_map" list longer than 65,536 records or one that loops), "Invalid 'link_map' fields",
// "Thread local storage is not allocated yet", ERR_INV_CONTEXT "Thread local storage access is not
// supported yet for machine type %d", "Cannot find loader symbol: link_map" and "Cannot access
// target ELF loader data" with the code of the failure.
uint64_t get_tls_address(DebugContext *ctx, ElfFile *file);

// What the TLS lookup needs of the symbol reader and the location evaluator. Empty forms:
// find_link_map_fields NULL raises ERR_SYM_NOT_FOUND "Cannot find loader symbol: link_map";
// member_address NULL fails with "Cannot access target ELF loader data".
#define LINK_MAP_MAP_START 0
#define LINK_MAP_NEXT 1
#define LINK_MAP_TLS_MODID 2
#define LINK_MAP_TLS_OFFSET 3
struct ElfLoaderHooks {
    // The members "l_map_start", "l_next", "l_tls_modid", "l_tls_offset" of the type "link_map"
    // in the scope of addr (NULL for a missing member); 0, or -1 with errno.
    int (*find_link_map_fields)(DebugContext *ctx, uint64_t addr, void *fields[4]);
    // The address and size in bytes of a member of the record at record; 0, or -1 with errno.
    int (*member_address)(DebugContext *ctx, void *field, uint64_t record, uint64_t *addr,
                          uint64_t *size);
    // Tests: target access of a fake thread. NULL: context_read_mem, and the registers of ctx.
    int (*read_mem)(DebugContext *ctx, uint64_t addr, void *buf, size_t size);
    int (*read_reg)(DebugContext *ctx, const RegisterNumbering *numbering, int dwarf_id,
                    const char *name, uint64_t *value);
};
// Every non-NULL slot replaces the current one. The record is copied.
void elf_loader_set_hooks(const ElfLoaderHooks *hooks);
void elf_loader_reset_hooks();

// Fills the context layer's elf_get_debug_structure_address hook.
void ini_elf_loader();
