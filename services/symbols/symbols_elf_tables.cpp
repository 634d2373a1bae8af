/*
 * Connects debug entries with the symbol tables of ELF files and turns table entries into run-time
 * addresses. Starting from a DIE, the code finds the program that its debug file belongs to, takes
 * the linkage name and walks the hash chains of the program's symbol tables, passing matches to a
 * callback that can stop the walk. Two of the checks then compare the symbol's run-time address
 * with the DIE's low_pc to tell whether both mean the same code or data. Errors in reading
 * attributes count as absence, while a failed address calculation returns -1 with errno.
 */
#include "services/symbols/symbols_elf_tables.h"

#include <elf.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "framework/context.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_attrs.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/elf/elf.h"
#include "services/elf/elf_map.h"
#include "services/elf/elf_symbols.h"

namespace {

int address_error(const char *why) {
    set_fmt_errno(ERR_OTHER, "Cannot get address of ELF symbol: %s", why);
    return -1;
}

bool inside_alloc_section(const ElfSymbolInfo *info) {
    const ElfSection *s = info->section;
    // The upper limit is inclusive so that end-of-section symbols pass: in a section at 0x1000 of
    // size 0x100, the value 0x1100 is accepted.
    return s != nullptr && (s->flags & SHF_ALLOC) && info->value >= s->address &&
           info->value <= s->address + s->size;
}

// One string attribute of a DIE, or NULL; read errors count as absent.
const char *string_attr(ObjectInfo *obj, uint16_t attr) {
    const char *text = nullptr;
    Trap trap;
    trap_run(&trap, [&] {
        PropertyValue v = {};
        read_dwarf_object_property(nullptr, -1, obj, attr, &v);
        // The terminator must lie inside the data, or readers of the string would run past its
        // end. The text is not copied.
        if (v.data != nullptr && v.size > 0 && memchr(v.data, 0, v.size) != nullptr)
            text = reinterpret_cast<const char *>(v.data);
    });
    return text;
}

} // namespace

// Decides by type and does not promise that elf_symbol_address succeeds: undefined, common and
// indirect symbols can pass here and are refused there.
int elf_symbol_has_address(const ElfSymbolInfo *info) {
    switch (info->type) {
    case STT_OBJECT:
    case STT_FUNC:
    case STT_GNU_IFUNC:
        return 1;
    case STT_NOTYPE:
        return info->section_index == SHN_ABS || inside_alloc_section(info);
    }
    return 0;
}

int elf_symbol_address(DebugContext *ctx, const ElfSymbolInfo *info, uint64_t *address) {
    if (info->type == STT_GNU_IFUNC)
        return address_error("indirect symbol");
    if (info->type != STT_NOTYPE && info->type != STT_OBJECT && info->type != STT_FUNC)
        return address_error("wrong symbol type");
    if (info->section_index == SHN_UNDEF)
        return address_error("the symbol is undefined");
    // Absolute values do not move with the file, so they are returned without mapping.
    if (info->section_index == SHN_ABS) {
        *address = info->value;
        return 0;
    }
    if (info->section_index == SHN_COMMON)
        return address_error("the symbol is a common block");
    if (info->type == STT_NOTYPE && !inside_alloc_section(info))
        return address_error("wrong symbol type");
    uint64_t value = info->value;
    ElfSection *sec = info->section;
    ElfFile *file = info->sym_section != nullptr ? info->sym_section->file : nullptr;
    // In relocatable files a symbol's value is an offset in its section, so the section address is
    // added before mapping.
    if (sec != nullptr && file != nullptr && file->type == ET_REL)
        value += sec->address;
    // An end-of-section symbol is mapped through the section's last byte, so that it stays in
    // its section.
    bool at_end = sec != nullptr && sec->size != 0 && value == sec->address + sec->size;
    // Failure of the mapping is detected through errno alone, so an old value left there would
    // turn a success into an error.
    errno = 0;
    // For a section at 0x1000 of size 0x100, the symbol value 0x1100 is mapped as 0x10ff and 1 is
    // added to the result.
    uint64_t run = elf_map_to_run_time_address(ctx, file, sec, at_end ? value - 1 : value);
    if (errno != 0)
        return -1;
    *address = at_end ? run + 1 : run;
    return 0;
}

bool elf_for_each_symbol_named_impl(ElfFile *file, const char *name,
                                    bool (*fn)(const ElfSymbolInfo *info, void *arg), void *arg) {
    if (file == nullptr || name == nullptr)
        return false;
    uint32_t hash = calc_symbol_name_hash(name);
    // Section 0 is the reserved null entry of ELF.
    for (uint32_t i = 1; i < file->section_cnt; i++) {
        ElfSection *tbl = file->sections + i;
        if (tbl->symbol_hash == nullptr || tbl->symbol_hash_size == 0)
            continue;
        // A chain longer than the table has a loop.
        uint32_t steps = 0;
        for (uint32_t n = tbl->symbol_hash[hash % tbl->symbol_hash_size];
             n != 0 && steps <= tbl->symbol_hash_size; n = tbl->symbol_hash_next[n], steps++) {
            ElfSymbolInfo info;
            Trap trap;
            // The trap covers a single entry, so an unreadable symbol is skipped and the rest of
            // the chain is still searched.
            if (!trap_run(&trap, [&] { unpack_elf_symbol_info(tbl, n, &info); }))
                continue;
            // Different names can share a hash chain, so the name itself has to be compared.
            if (info.name == nullptr || cmp_symbol_names(info.name, name) != 0)
                continue;
            // Runs outside the trap: an error raised by the callback reaches the caller.
            if (fn(&info, arg))
                return true;
        }
    }
    return false;
}

ElfFile *elf_program_file(DebugContext *ctx, ElfFile *file) {
    // A file that is not a separate debug file is its own program.
    if (file == nullptr || !file->debug_info_file)
        return file;
    ElfFile *found = nullptr;
    if (ctx != nullptr) {
        for (ElfFile *f = elf_list_first(ctx, 0, ~uint64_t{0}); f != nullptr && found == nullptr;
             f = elf_list_next(ctx)) {
            if (f == file)
                continue;
            ElfFile *dwarf = nullptr;
            Trap trap;
            // Trapped per file, so a program whose debug file cannot be read does not end the
            // search.
            if (trap_run(&trap, [&] { dwarf = get_dwarf_file(f); }) && dwarf == file)
                found = f;
        }
        elf_list_done(ctx);
    }
    if (found != nullptr)
        return found;
    // No mapped program names this file: a debug file kept beside its program as "X.debug".
    size_t n = file->name != nullptr ? strlen(file->name) : 0;
    // "libx.so.debug" leads to "libx.so"; a name that is nothing but the suffix is rejected.
    if (n <= 6 || strcmp(file->name + n - 6, ".debug") != 0)
        return nullptr;
    std::string path(file->name, n - 6);
    return elf_open(path.c_str());
}

// Prefers the MIPS attribute, then the standard one, then the plain name. The result can be NULL
// if the DIE has no name, so callers check it.
const char *elf_linkage_name(ObjectInfo *obj) {
    const char *name = nullptr;
    if (obj->flags & DOIF_mips_linkage_name)
        name = string_attr(obj, DW_AT_MIPS_linkage_name);
    if (name == nullptr && (obj->flags & DOIF_linkage_name))
        name = string_attr(obj, DW_AT_linkage_name);
    return name != nullptr ? name : obj->name;
}

int elf_external_has_location(DebugContext *ctx, ObjectInfo *obj) {
    if (obj->unit == nullptr)
        return 0;
    ElfFile *program = elf_program_file(ctx, obj->unit->file);
    const char *name = elf_linkage_name(obj);
    if (program == nullptr || name == nullptr)
        return 0;
    return elf_for_each_symbol_named(program, name, [&](const ElfSymbolInfo *info) {
        if (info->bind != STB_GLOBAL || info->section_index == SHN_UNDEF ||
            info->section_index == SHN_COMMON || info->type == STT_COMMON)
            return false;
        // A thread-local symbol has an address per thread, so it counts only with a context whose
        // state is available.
        return info->type != STT_TLS || (ctx != nullptr && context_has_state(ctx));
    });
}

int elf_is_assembly_function(DebugContext *ctx, ObjectInfo *label, uint64_t *address,
                             uint64_t *size) {
    if (!(label->flags & DOIF_low_pc) || label->unit == nullptr)
        return 0;
    int found = 0;
    Trap trap;
    trap_run(&trap, [&] {
        PropertyValue v = {};
        read_dwarf_object_property(ctx, -1, label, DW_AT_low_pc, &v);
        uint64_t low = get_numeric_property_value(&v);
        ElfFile *program = elf_program_file(ctx, label->unit->file);
        const char *name = elf_linkage_name(label);
        if (program == nullptr || name == nullptr)
            return;
        found = elf_for_each_symbol_named(program, name, [&](const ElfSymbolInfo *info) {
            uint64_t a = 0;
            // Name and type are not enough: the function must also start at the label's low_pc.
            // The outputs are written on a match and otherwise left alone.
            if (info->type != STT_FUNC || elf_symbol_address(ctx, info, &a) < 0 || a != low)
                return false;
            *address = a;
            *size = info->size;
            return true;
        });
    });
    return found;
}

int elf_symbol_is_weak(DebugContext *ctx, ObjectInfo *obj) {
    if (!(obj->flags & DOIF_external) || !(obj->flags & DOIF_low_pc) || obj->unit == nullptr)
        return 0;
    int weak = 0;
    Trap trap;
    trap_run(&trap, [&] {
        PropertyValue v = {};
        read_dwarf_object_property(ctx, -1, obj, DW_AT_low_pc, &v);
        uint64_t low = get_numeric_property_value(&v);
        ElfFile *program = elf_program_file(ctx, obj->unit->file);
        const char *name = elf_linkage_name(obj);
        if (program == nullptr || name == nullptr)
            return;
        weak = elf_for_each_symbol_named(program, name, [&](const ElfSymbolInfo *info) {
            uint64_t a = 0;
            // The result rests on the address, not on the binding. With low_pc 0x401000, a global
            // or weak symbol of that name at 0x402000 gives 1, because the program uses another
            // definition; one at 0x401000 does not count. Symbols without a computable address are
            // passed over.
            return (info->bind == STB_GLOBAL || info->bind == STB_WEAK) &&
                   (info->type == STT_OBJECT || info->type == STT_FUNC) &&
                   elf_symbol_address(ctx, info, &a) == 0 && a != low;
        });
    });
    return weak;
}
