// Dynamic-loader data of a debuggee.
#include "services/elf/elf_loader.h"

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/trap.h"
#include "services/elf/elf.h"
#include "services/elf/elf_map.h"
#include "services/elf/elf_sections.h"
#include "system/linux/linux_context.h"
#include "system/linux/linux_memory.h"

// Finds where a debuggee's dynamic loader keeps its data, and from that the address of a file's
// thread-local block in one thread. The loader's debug structure is located through the dynamic
// section or symbol table of a main executable; it leads to the list of "link_map" records, one of
// which gives the file's TLS module ID, and that ID indexes the thread's DTV. Lookups of tags and
// of the debug structure report failure by return value, while the TLS path raises exceptions, so
// it must run under a trap. Memory, registers and "link_map" layout go through one shared set of
// hooks.
#define ET_EXEC 2
#define ET_DYN 3
#define SHT_SYMTAB 2
#define DT_DEBUG 21
#define DT_FLAGS_1 0x6FFFFFFB
#define DF_1_PIE 0x08000000
#define DT_MIPS_RLD_MAP 0x70000016

namespace {

// Shared by all contexts. With read_mem or read_reg null the code here reads through the context
// layer; find_link_map_fields and member_address have no such fallback, so without them TLS lookup
// raises an error.
ElfLoaderHooks hooks;

// Records of a "link_map" list walked before it counts as broken: the list lives in debuggee
// memory, and a loop in it would otherwise hang the agent.
constexpr unsigned MAX_LINK_MAPS = 65536;

int read_mem(DebugContext *ctx, uint64_t addr, void *buf, size_t size) {
    if (hooks.read_mem != nullptr)
        return hooks.read_mem(ctx, addr, buf, size);
    // Memory is read through the context that stands for the memory group, and through ctx itself
    // when there is none.
    DebugContext *mem = context_get_group(ctx, CONTEXT_GROUP_MEMORY);
    return context_read_mem(mem != nullptr ? mem : ctx, addr, buf, size);
}

// Builds the number from its most significant byte down, so the host's byte order plays no part:
// bytes 34 12 give 0x1234 when big is false and 0x3412 when it is true. The size must be at most
// 8, or the high bytes are shifted out.
uint64_t to_number(const uint8_t *p, size_t size, bool big) {
    uint64_t n = 0;
    for (size_t i = 0; i < size; i++)
        n = (n << 8) | p[big ? i : size - 1 - i];
    return n;
}

// One word of the file's width and byte order; 0, or -1 with errno.
int read_word(DebugContext *ctx, ElfFile *file, uint64_t addr, uint64_t *value) {
    uint8_t buf[8];
    const size_t size = file->elf64 ? 8 : 4;
    if (read_mem(ctx, addr, buf, size) < 0)
        return -1;
    *value = to_number(buf, size, file->big_endian);
    return 0;
}

// Turns the errno of a failed read into an exception, with msg as its text when there is one. It
// does not return on failure, so callers use the value without a check.
void read_word_or_raise(DebugContext *ctx, ElfFile *file, uint64_t addr, uint64_t *value,
                        const char *msg) {
    if (read_word(ctx, file, addr, value) < 0) {
        if (msg != nullptr)
            str_exception(errno, msg);
        exception(errno);
    }
}

// Only a main program qualifies: a fixed-address executable, or a shared object whose dynamic
// flags mark it as position-independent executable. Ordinary shared libraries are also ET_DYN but
// lack the flag.
bool is_candidate(DebugContext *ctx, ElfFile *file) {
    if (file->type == ET_EXEC)
        return true;
    uint64_t flags = 0;
    return file->type == ET_DYN && get_dynamic_tag(ctx, file, DT_FLAGS_1, &flags) == 0 &&
           (flags & DF_1_PIE) != 0;
}

// The second form accepts a default symbol version after the name; the 10 compared characters are
// "_r_debug" plus "@@".
bool is_r_debug(const char *name) {
    return strcmp(name, "_r_debug") == 0 || strncmp(name, "_r_debug@@", 10) == 0;
}

// "_r_debug" in the file's SHT_SYMTAB tables; 0 with errno when none maps.
uint64_t find_r_debug(DebugContext *ctx, ElfFile *file) {
    errno = ENOENT;
    for (uint32_t i = 1; i < file->section_cnt; i++) {
        ElfSection *tab = file->sections + i;
        if (tab->type != SHT_SYMTAB)
            continue;
        // The link of a symbol table is the index of its string table, and index 0 is the reserved
        // null section, so neither 0 nor an index past the end can name one.
        if (tab->link == 0 || tab->link >= file->section_cnt) {
            errno = EINVAL;
            return 0;
        }
        ElfSection *strs = file->sections + tab->link;
        if (elf_load(tab) < 0 || elf_load(strs) < 0)
            return 0;
        // Symbol entries are 24 bytes in 64-bit files and 16 in 32-bit ones, with the members in a
        // different order: info is at byte 4 or 12, the value at byte 8 or 4.
        const size_t esize = file->elf64 ? 24 : 16;
        const uint8_t *p = static_cast<const uint8_t *>(tab->data);
        const char *names = static_cast<const char *>(strs->data);
        const uint64_t cnt = p != nullptr ? tab->size / esize : 0;
        for (uint64_t k = 0; k < cnt; k++) {
            const uint8_t *e = p + k * esize;
            const uint32_t name = elf_read_int<uint32_t>(file, e);
            const uint8_t info = file->elf64 ? e[4] : e[12];
            const uint64_t value = file->elf64 ? elf_read_int<uint64_t>(file, e + 8)
                                               : elf_read_int<uint32_t>(file, e + 4);
            // The high half of info is the binding and the low half the type. Only global symbols
            // of type none, object or function pass: 0x11 is a global object, while 0x01 is a
            // local one and is skipped.
            if ((info >> 4) != 1 || (info & 0xF) > 2)
                continue;
            // A name offset at or past the end of the table names nothing; the rest of the
            // table must hold the name's terminating zero.
            if (names == nullptr || name >= strs->size ||
                memchr(names + name, 0, strs->size - name) == nullptr) {
                continue;
            }
            if (!is_r_debug(names + name))
                continue;
            // The returned address alone does not tell success from failure, so errno is cleared
            // first and tested after. A symbol that does not map leaves the search running.
            errno = 0;
            const uint64_t a = elf_map_to_run_time_address(ctx, file, nullptr, value);
            if (errno == 0)
                return a;
        }
    }
    return 0;
}

// A member of a "link_map" record: the 8 bytes that count (the most significant ones of a wider
// member), never a buffer of the member's size.
uint64_t read_field(DebugContext *ctx, ElfFile *file, void *field, uint64_t record) {
    if (hooks.member_address == nullptr)
        exception(ERR_UNSUPPORTED);
    uint64_t addr = 0, size = 0;
    if (hooks.member_address(ctx, field, record, &addr, &size) < 0)
        exception(errno);
    if (size == 0)
        return 0;
    const size_t n = size > 8 ? 8 : static_cast<size_t>(size);
    // In little-endian order the most significant bytes come last: for a 16-byte member the read
    // starts at addr + 8. In big-endian order they are already at addr.
    if (size > 8 && !file->big_endian)
        addr += size - 8;
    uint8_t buf[8];
    if (read_mem(ctx, addr, buf, n) < 0)
        exception(errno);
    return to_number(buf, n, file->big_endian);
}

// Walks the loader's "link_map" list until a record's start address maps back to the wanted file,
// and returns that record's module ID. tls_offset is written only when the layout has that field,
// so the caller must initialise it.
uint64_t get_module_id(DebugContext *ctx, ElfFile *file, uint64_t *tls_offset) {
    ElfFile *exec = nullptr;
    const uint64_t debug = elf_get_debug_structure_address(ctx, &exec);
    if (exec == nullptr || debug == 0)
        str_exception(ERR_OTHER, "Cannot find loader debug data");
    uint64_t head = 0, brk = 0;
    void *fields[4] = {};
    Trap trap;
    if (!trap_run(&trap, [&] {
            // The list head and the breakpoint address are the second and third words of the
            // structure, at debug + 8 and debug + 16 for a 64-bit program. Width and byte order
            // are those of the executable, not of the file asked about.
            const uint64_t w = exec->elf64 ? 8 : 4;
            read_word_or_raise(ctx, exec, debug + w, &head, nullptr);
            read_word_or_raise(ctx, exec, debug + 2 * w, &brk, nullptr);
        })) {
        str_exception(trap.error, "Cannot access target ELF loader data");
    }
    if (head == 0 || brk == 0)
        str_exception(ERR_OTHER, "Cannot get TLS module ID");
    if (hooks.find_link_map_fields == nullptr)
        str_exception(ERR_SYM_NOT_FOUND, "Cannot find loader symbol: link_map");
    if (hooks.find_link_map_fields(ctx, brk, fields) < 0)
        str_exception(errno, "Cannot find loader symbol: link_map");
    if (fields[LINK_MAP_MAP_START] == nullptr || fields[LINK_MAP_NEXT] == nullptr ||
        fields[LINK_MAP_TLS_MODID] == nullptr) {
        str_exception(ERR_OTHER, "Invalid 'link_map' fields");
    }
    // Holds the records already visited, so a looped list ends at its first repeat. Leaving the
    // walk this way keeps found false, which becomes the "Cannot get TLS module ID" error below.
    std::unordered_set<uint64_t> seen;
    uint64_t id = 0;
    bool found = false;
    uint64_t rec = head;
    if (!trap_run(&trap, [&] {
            while (rec != 0 && !found) {
                if (seen.size() == MAX_LINK_MAPS || !seen.insert(rec).second)
                    return;
                id = read_field(ctx, exec, fields[LINK_MAP_TLS_MODID], rec);
                // Module ID 0 means the record has no thread-local storage, so its other fields
                // need not be read.
                if (id != 0) {
                    const uint64_t start = read_field(ctx, exec, fields[LINK_MAP_MAP_START], rec);
                    ElfFile *f = nullptr;
                    elf_map_to_link_time_address(ctx, start, 0, &f, nullptr);
                    // The caller may hold the separate file with the debug data rather than the
                    // mapped one, so a match through get_dwarf_file counts too.
                    if (f != nullptr && (f == file || get_dwarf_file(f) == file)) {
                        found = true;
                        if (fields[LINK_MAP_TLS_OFFSET] != nullptr)
                            *tls_offset = read_field(ctx, exec, fields[LINK_MAP_TLS_OFFSET], rec);
                        return;
                    }
                }
                rec = read_field(ctx, exec, fields[LINK_MAP_NEXT], rec);
            }
        })) {
        str_exception(trap.error, "Cannot access target ELF loader data");
    }
    if (!found)
        str_exception(ERR_OTHER, "Cannot get TLS module ID");
    return id;
}

// Looks the register up by name when one is given and otherwise by its DWARF number. A hook, when
// set, gets both and replaces the lookup and the read; a register of size 0 reads as 0.
uint64_t read_register(DebugContext *ctx, const RegisterNumbering *numbering, int dwarf_id,
                       const char *name, const char *msg) {
    uint64_t value = 0;
    if (hooks.read_reg != nullptr) {
        if (hooks.read_reg(ctx, numbering, dwarf_id, name, &value) < 0)
            str_exception(errno, msg);
        return value;
    }
    RegisterDefinition *def = nullptr;
    if (name == nullptr) {
        def = get_reg_by_id(ctx, static_cast<unsigned>(dwarf_id), numbering);
        if (def == nullptr)
            exception(errno);
    } else {
        for (RegisterDefinition *r = get_reg_definitions(ctx); r != nullptr && r->name != nullptr;
             r++) {
            if (strcmp(r->name, name) == 0) {
                def = r;
                break;
            }
        }
        if (def == nullptr)
            str_exception(ERR_OTHER, "TLS register not found");
    }
    if (def->size == 0)
        return 0;
    uint8_t buf[8] = {};
    const size_t n = def->size > 8 ? 8 : static_cast<size_t>(def->size);
    if (context_read_reg(ctx, def, 0, n, buf) < 0)
        str_exception(errno, msg);
    return to_number(buf, n, numbering->big_endian);
}

} // namespace

// Searches the file's own copy of ".dynamic" for the tag, then takes the value from the same entry
// in debuggee memory, since the loader may have changed it there. value may be null to test only
// for presence. Returns 0, or -1 with errno, ENOENT when no entry matches.
int get_dynamic_tag(DebugContext *ctx, ElfFile *file, uint64_t tag, uint64_t *value) {
    const size_t esize = file->elf64 ? 16 : 8;
    for (uint32_t i = 1; i < file->section_cnt; i++) {
        ElfSection *sec = file->sections + i;
        if (sec->size == 0 || sec->name == nullptr || strcmp(sec->name, ".dynamic") != 0)
            continue;
        errno = 0;
        const uint64_t rt = elf_map_to_run_time_address(ctx, file, sec, sec->address);
        if (errno != 0)
            return -1;
        if (elf_load(sec) < 0)
            return -1;
        const uint8_t *p = static_cast<const uint8_t *>(sec->data);
        for (uint64_t off = 0; p != nullptr && off + esize <= sec->size; off += esize) {
            const uint64_t t = file->elf64 ? elf_read_int<uint64_t>(file, p + off)
                                           : elf_read_int<uint32_t>(file, p + off);
            // Tag 0 ends the table; what follows in the section is padding.
            if (t == 0)
                break;
            if (t != tag)
                continue;
            uint8_t buf[16];
            if (read_mem(ctx, rt + off, buf, esize) < 0)
                return -1;
            const size_t w = esize / 2;
            // The entry in memory must carry the same tag as the one in the file, or its value is
            // not taken. The tag is the first half of the entry and the value the second, 8 bytes
            // each in a 64-bit file.
            if (to_number(buf, w, file->big_endian) != tag)
                continue;
            if (value != nullptr)
                *value = to_number(buf + w, w, file->big_endian);
            return 0;
        }
    }
    errno = ENOENT;
    return -1;
}

// Returns 0 when no structure is found. out receives the last candidate examined, even when the
// result is 0, so callers must test the address as well as the file.
uint64_t elf_get_debug_structure_address(DebugContext *ctx, ElfFile **out) {
    uint64_t addr = 0;
    if (out != nullptr)
        *out = nullptr;
    for (ElfFile *f = elf_list_first(ctx, 0, ~uint64_t{0}); f != nullptr && addr == 0;
         f = elf_list_next(ctx)) {
        if (!is_candidate(ctx, f))
            continue;
        if (out != nullptr)
            *out = f;
        uint64_t v = 0;
        // This tag holds the address of a word that in turn holds the structure's address, hence
        // one more read than DT_DEBUG needs. If that read fails, addr stays 0 and the loop goes on
        // to the next file.
        if (get_dynamic_tag(ctx, f, DT_MIPS_RLD_MAP, &v) == 0) {
            if (read_word(ctx, f, v, &addr) < 0)
                addr = 0;
            continue;
        }
        if (get_dynamic_tag(ctx, f, DT_DEBUG, &v) == 0) {
            // The loader fills DT_DEBUG in when it runs; until then there is no structure yet,
            // and no other file holds it.
            addr = v;
            break;
        }
        addr = find_r_debug(ctx, f);
    }
    // Closes the file iteration on every way out of the loop, including the early break.
    elf_list_done(ctx);
    return addr;
}

// Gets the module ID, finds the thread's DTV from a machine-specific register, and reads the
// module's entry in it. ctx must be the thread whose copy is wanted, as the register is its own.
uint64_t get_tls_address(DebugContext *ctx, ElfFile *file) {
    uint64_t offset = 0;
    const uint64_t id = get_module_id(ctx, file, &offset);
    RegisterNumbering numbering{};
    numbering.machine = file->machine;
    numbering.os_abi = file->os_abi;
    numbering.elf64 = file->elf64;
    numbering.big_endian = file->big_endian;
    numbering.id_type = REGNUM_DWARF;
    const int64_t w = file->elf64 ? 8 : 4;
    uint64_t tp = 0;
    uint64_t dtv_at = 0;
    bool plus = false;
    bool have = true;
    const char *tcb_msg = "Cannot read TCB";
    switch (file->machine) {
    case 62:
    case 3:
        tp = read_register(ctx, &numbering, 58, nullptr, "Cannot read TCB base register");
        dtv_at = tp + w;
        break;
    case 20:
    case 21:
        // The bias is removed first and the DTV pointer lies one word below the result: a 64-bit
        // register value of 0x10000 gives tp 0x9000 and dtv_at 0x8FF8.
        tp = read_register(ctx, &numbering, file->elf64 ? 13 : 2, nullptr,
                           "Cannot read TCB base register") -
             0x7000;
        dtv_at = tp - w;
        break;
    case 243:
        tp = read_register(ctx, &numbering, 4, nullptr, "Cannot read TCB base register");
        dtv_at = tp - 2 * w;
        break;
    case 40:
    case 183:
        tp = read_register(ctx, &numbering, -1, "tls", "Cannot read TLS register");
        dtv_at = tp;
        plus = true;
        tcb_msg = "Cannot read TLS";
        break;
    default:
        have = false;
        break;
    }
    uint64_t dtv = 0;
    if (have)
        read_word_or_raise(ctx, file, dtv_at, &dtv, tcb_msg);
    // A machine with no case above leaves dtv at 0 and ends here, as does a DTV pointer that reads
    // as 0.
    if (dtv == 0) {
        str_fmt_exception(ERR_INV_CONTEXT,
                          "Thread local storage access is not supported yet for machine type %d",
                          file->machine);
    }
    uint64_t entry = 0;
    // Each DTV slot is two words, the first being the block's address: module 3 of a 64-bit file
    // is read at dtv + 48.
    read_word_or_raise(ctx, file, dtv + id * 2 * w, &entry, "Cannot read DTV");
    const uint64_t ones = file->elf64 ? ~uint64_t{0} : 0xFFFFFFFFu;
    // All ones marks a block with no address in the DTV. The offset from the "link_map" record
    // then gives its place relative to tp, added or subtracted by machine; an offset of 0 or all
    // ones gives no place, so the storage counts as not allocated.
    if (entry == ones) {
        if (offset == 0 || offset == ones)
            str_exception(ERR_OTHER, "Thread local storage is not allocated yet");
        entry = plus ? tp + offset : tp - offset;
    }
    if (entry == 0 || entry == ones)
        str_exception(ERR_OTHER, "Thread local storage is not allocated yet");
    return entry;
}

// Null members leave the hook set earlier in force, so several callers can each install their
// part. Only elf_loader_reset_hooks removes one.
void elf_loader_set_hooks(const ElfLoaderHooks *h) {
    if (h->find_link_map_fields != nullptr)
        hooks.find_link_map_fields = h->find_link_map_fields;
    if (h->member_address != nullptr)
        hooks.member_address = h->member_address;
    if (h->read_mem != nullptr)
        hooks.read_mem = h->read_mem;
    if (h->read_reg != nullptr)
        hooks.read_reg = h->read_reg;
}

void elf_loader_reset_hooks() {
    hooks = ElfLoaderHooks{};
}

// Sets up the ELF map layer, then gives the context layer the debug structure lookup, leaving the
// other members of the hook table null.
void ini_elf_loader() {
    ini_elf_map();
    ContextLayerHooks h{};
    h.elf_get_debug_structure_address = elf_get_debug_structure_address;
    context_layer_set_hooks(&h);
}
