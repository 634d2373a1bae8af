// Relocation of values read from sections of relocatable files: the relocation types of each
// machine as data, the ordering of a relocation section into ascending runs, and the lookup and
// application of the entries that target one value.
#include "services/elf/elf_reloc.h"

#include <elf.h>

#include <bit>
#include <cstring>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/elf/elf_sections.h"
#include "services/elf/elf_symbols.h"

namespace {

// What a relocation type does, with S the symbol's address, A the addend and P the place (the
// target section's address plus the value's offset). Results are truncated to the type's size.
enum RelocOp : uint8_t {
    OP_ABS,   // write S + A
    OP_PCREL, // write S + A - P
    OP_CHECK, // write nothing, but the value must be of the type's size; destination none
    OP_ADD,   // add S + A to the value in the buffer
    OP_SUB,   // subtract S + A from it
    OP_SET6,  // one byte: low 6 bits = S + A, high 2 bits kept
    OP_SUB6,  // one byte: low 6 bits = old - A - S, high 2 bits kept
};

struct RelocType {
    uint32_t type;
    RelocOp op;
    uint8_t size; // bytes of the value the type reads or writes
    // Width of the implicit addend of a REL entry; 0 for the RISC-V types that take none (the
    // value in the buffer is their operand).
    uint8_t rel_width;
};

struct RelocMachine {
    uint16_t machine;
    const RelocType *types;
    size_t type_cnt;
    // RISC-V: a REL entry's implicit addend is the caller's value (host order), not the bytes of
    // the section, since an earlier entry at the same offset may have changed it.
    bool addend_in_buffer;
};

// Only the types that debug data, exception tables and function descriptors use; code
// relocations never reach here because no reader relocates instructions.
constexpr RelocType i386_types[] = {
    {R_386_32, OP_ABS, 4, 4},
    {R_386_PC32, OP_PCREL, 4, 4},
};
constexpr RelocType x86_64_types[] = {
    {R_X86_64_64, OP_ABS, 8, 8},  {R_X86_64_PC32, OP_PCREL, 4, 4}, {R_X86_64_32, OP_ABS, 4, 4},
    {R_X86_64_32S, OP_ABS, 4, 4}, {R_X86_64_PC64, OP_PCREL, 8, 8},
};
constexpr RelocType arm_types[] = {
    {R_ARM_ABS32, OP_ABS, 4, 4},
    {R_ARM_REL32, OP_PCREL, 4, 4},
    {R_ARM_PC13, OP_PCREL, 4, 4},
    {R_ARM_ABS16, OP_ABS, 2, 2},
};
constexpr RelocType aarch64_types[] = {
    {R_AARCH64_ABS64, OP_ABS, 8, 8},    {R_AARCH64_ABS32, OP_ABS, 4, 4},
    {R_AARCH64_ABS16, OP_ABS, 2, 2},    {R_AARCH64_PREL64, OP_PCREL, 8, 8},
    {R_AARCH64_PREL32, OP_PCREL, 4, 4}, {R_AARCH64_PREL16, OP_PCREL, 2, 2},
};
constexpr RelocType ppc_types[] = {
    {R_PPC_ADDR32, OP_ABS, 4, 4},
    {R_PPC_UADDR32, OP_ABS, 4, 4},
    {R_PPC_REL32, OP_PCREL, 4, 4},
};
// The implicit addend of a 32-bit field is the field itself: reading 8 bytes there would take
// the following word into the addend on a big-endian file, and could run past the section.
constexpr RelocType ppc64_types[] = {
    {R_PPC64_ADDR32, OP_ABS, 4, 4},
    {R_PPC64_UADDR32, OP_ABS, 4, 4},
    {R_PPC64_REL32, OP_PCREL, 4, 4},
    {R_PPC64_ADDR64, OP_ABS, 8, 8},
};
// MicroBlaze types 9 and 30 complete instructions, not data: the value is left as it is.
constexpr RelocType microblaze_types[] = {
    {1, OP_ABS, 4, 4},
    {2, OP_PCREL, 4, 4},
    {9, OP_CHECK, 8, 4},
    {30, OP_CHECK, 4, 4},
};
constexpr RelocType sparc_types[] = {
    {R_SPARC_32, OP_ABS, 4, 4},
    {R_SPARC_UA32, OP_ABS, 4, 4},
};
// The assembler's relaxation leaves code lengths in debug data as differences of two labels:
// pairs of ADD and SUB entries at one offset.
constexpr RelocType riscv_types[] = {
    {R_RISCV_32, OP_ABS, 4, 4},    {R_RISCV_SET32, OP_ABS, 4, 4},
    {R_RISCV_64, OP_ABS, 8, 8},    {R_RISCV_ADD8, OP_ADD, 1, 0},
    {R_RISCV_ADD16, OP_ADD, 2, 0}, {R_RISCV_ADD32, OP_ADD, 4, 0},
    {R_RISCV_ADD64, OP_ADD, 8, 0}, {R_RISCV_SUB8, OP_SUB, 1, 0},
    {R_RISCV_SUB16, OP_SUB, 2, 0}, {R_RISCV_SUB32, OP_SUB, 4, 0},
    {R_RISCV_SUB64, OP_SUB, 8, 0}, {R_RISCV_SUB6, OP_SUB6, 1, 0},
    {R_RISCV_SET6, OP_SET6, 1, 0}, {R_RISCV_SET8, OP_ABS, 1, 1},
    {R_RISCV_SET16, OP_ABS, 2, 2}, {R_RISCV_32_PCREL, OP_PCREL, 4, 4},
};

template <size_t N>
constexpr RelocMachine machine_row(uint16_t machine, const RelocType (&types)[N],
                                   bool addend_in_buffer) {
    return {machine, types, N, addend_in_buffer};
}

constexpr RelocMachine reloc_machines[] = {
    machine_row(EM_386, i386_types, false),
    machine_row(EM_X86_64, x86_64_types, false),
    machine_row(EM_ARM, arm_types, false),
    machine_row(EM_AARCH64, aarch64_types, false),
    machine_row(EM_PPC, ppc_types, false),
    machine_row(EM_PPC64, ppc64_types, false),
    machine_row(EM_MICROBLAZE, microblaze_types, false),
    machine_row(EM_SPARC, sparc_types, false),
    machine_row(EM_RISCV, riscv_types, true),
};

struct RelocEntry {
    uint64_t offset; // r_offset
    uint32_t type;
    uint32_t symbol;
    int64_t addend; // r_addend of a RELA entry, else 0
};

// The state of one drl_relocate_in_context call.
struct RelocCall {
    DebugContext *ctx;
    ElfSection *section; // the section the value was read from
    ElfSection *relocs;  // its SHT_REL or SHT_RELA section
    ElfSection *symbols; // the symbol table the entries refer to
    uint64_t offset;     // of the value in section
    uint8_t *buf;        // the value, host byte order
    size_t size;
    ElfSection *dst; // defining section of the last applied entry's symbol
};

[[noreturn]] void format_error(const char *msg) {
    str_exception(ERR_INV_FORMAT, msg);
}

uint32_t std_entry_size(const ElfSection *rel) {
    const bool elf64 = rel->file->elf64;
    if (rel->type == SHT_RELA)
        return elf64 ? sizeof(Elf64_Rela) : sizeof(Elf32_Rela);
    return elf64 ? sizeof(Elf64_Rel) : sizeof(Elf32_Rel);
}

// The number of entries of a loaded relocation section. An entry size below the standard one
// would read entries across each other and past the section's end.
uint32_t entry_count(const ElfSection *rel) {
    if (rel->entry_size == 0 || rel->entry_size < std_entry_size(rel) ||
        rel->size % rel->entry_size != 0) {
        format_error("Invalid sh_entsize");
    }
    const uint64_t cnt = rel->size / rel->entry_size;
    // The run table holds entry indexes and the count itself in 32 bits.
    if (cnt >= UINT32_MAX)
        format_error("Relocation section is too large");
    return static_cast<uint32_t>(cnt);
}

const uint8_t *entry_ptr(const ElfSection *rel, uint32_t i) {
    return static_cast<const uint8_t *>(rel->data) + static_cast<uint64_t>(i) * rel->entry_size;
}

uint64_t entry_offset(const ElfSection *rel, uint32_t i) {
    const ElfFile *file = rel->file;
    return file->elf64 ? elf_read_int<uint64_t>(file, entry_ptr(rel, i))
                       : elf_read_int<uint32_t>(file, entry_ptr(rel, i));
}

RelocEntry read_entry(const ElfSection *rel, uint32_t i) {
    const ElfFile *file = rel->file;
    const uint8_t *p = entry_ptr(rel, i);
    const bool rela = rel->type == SHT_RELA;
    RelocEntry e{};
    if (file->elf64) {
        e.offset = elf_read_int<uint64_t>(file, p);
        const uint64_t info = elf_read_int<uint64_t>(file, p + 8);
        e.type = static_cast<uint32_t>(ELF64_R_TYPE(info));
        e.symbol = static_cast<uint32_t>(ELF64_R_SYM(info));
        if (rela)
            e.addend = elf_read_int<int64_t>(file, p + 16);
    } else {
        e.offset = elf_read_int<uint32_t>(file, p);
        const uint32_t info = elf_read_int<uint32_t>(file, p + 4);
        e.type = ELF32_R_TYPE(info);
        e.symbol = ELF32_R_SYM(info);
        if (rela)
            e.addend = elf_read_int<int32_t>(file, p + 8); // sign-extended
    }
    return e;
}

// Splits the entries into runs of non-decreasing r_offset: reloc_runs[k] is the first entry of
// run k, and reloc_runs[reloc_run_cnt] the number of entries. Linkers emit one run; anything
// else is searched run by run.
void build_runs(ElfSection *rel, uint32_t cnt) {
    uint32_t runs = 0;
    uint64_t prev = 0;
    for (uint32_t i = 0; i < cnt; i++) {
        const uint64_t off = entry_offset(rel, i);
        if (i == 0 || off < prev)
            runs++;
        prev = off;
    }
    uint32_t *table = static_cast<uint32_t *>(loc_alloc(sizeof(uint32_t) * (uint64_t{runs} + 1)));
    uint32_t k = 0;
    for (uint32_t i = 0; i < cnt; i++) {
        const uint64_t off = entry_offset(rel, i);
        if (i == 0 || off < prev)
            table[k++] = i;
        prev = off;
    }
    table[runs] = cnt;
    rel->reloc_runs = table;
    rel->reloc_run_cnt = runs;
    if (runs > 1)
        print_trace(LOG_ELF, "ELF relocations are not ordered; the performances may be degraded.");
}

void need_bytes(const RelocCall *c, size_t n) {
    if (c->size < n)
        format_error("Invalid relocation record");
}

uint64_t get_value(const RelocCall *c, size_t n) {
    need_bytes(c, n);
    switch (n) {
    case 1:
        return c->buf[0];
    case 2: {
        uint16_t v;
        memcpy(&v, c->buf, sizeof v);
        return v;
    }
    case 4: {
        uint32_t v;
        memcpy(&v, c->buf, sizeof v);
        return v;
    }
    default: {
        uint64_t v;
        memcpy(&v, c->buf, sizeof v);
        return v;
    }
    }
}

void put_value(RelocCall *c, size_t n, uint64_t x) {
    need_bytes(c, n);
    switch (n) {
    case 1:
        c->buf[0] = static_cast<uint8_t>(x);
        break;
    case 2: {
        const uint16_t v = static_cast<uint16_t>(x);
        memcpy(c->buf, &v, sizeof v);
        break;
    }
    case 4: {
        const uint32_t v = static_cast<uint32_t>(x);
        memcpy(c->buf, &v, sizeof v);
        break;
    }
    default:
        memcpy(c->buf, &x, sizeof x);
        break;
    }
}

// The implicit addend of a REL entry: the value stored at the place in the section, in the
// file's byte order, zero-extended.
uint64_t section_addend(const RelocCall *c, size_t n) {
    ElfSection *sec = c->section;
    if (elf_load(sec) < 0)
        exception(errno);
    if (sec->data == nullptr || c->offset > sec->size || sec->size - c->offset < n)
        format_error("Invalid relocation record");
    const uint8_t *p = static_cast<const uint8_t *>(sec->data) + c->offset;
    const ElfFile *file = sec->file;
    switch (n) {
    case 1:
        return *p;
    case 2:
        return elf_read_int<uint16_t>(file, p);
    case 4:
        return elf_read_int<uint32_t>(file, p);
    default:
        return elf_read_int<uint64_t>(file, p);
    }
}

const RelocMachine *find_machine(uint16_t machine) {
    for (const RelocMachine &m : reloc_machines) {
        if (m.machine == machine)
            return &m;
    }
    return nullptr;
}

const RelocType *find_type(const RelocMachine *m, uint32_t type) {
    for (size_t i = 0; i < m->type_cnt; i++) {
        if (m->types[i].type == type)
            return m->types + i;
    }
    return nullptr;
}

// Completes the value with one entry; S is the symbol's address.
void apply_type(RelocCall *c, const RelocMachine *m, const RelocEntry &e, uint64_t S) {
    if (e.type == 0) { // R_*_NONE on every machine
        c->dst = nullptr;
        return;
    }
    const RelocType *t = find_type(m, e.type);
    if (t == nullptr)
        str_fmt_exception(ERR_INV_FORMAT, "Unsupported relocation type %u", e.type);
    uint64_t A = static_cast<uint64_t>(e.addend);
    if (c->relocs->type == SHT_REL && t->rel_width != 0) {
        A = m->addend_in_buffer ? get_value(c, t->rel_width) : section_addend(c, t->rel_width);
    }
    const uint64_t P = c->section->address + c->offset;
    switch (t->op) {
    case OP_ABS:
        put_value(c, t->size, S + A);
        break;
    case OP_PCREL:
        put_value(c, t->size, S + A - P);
        break;
    case OP_CHECK:
        need_bytes(c, t->size);
        c->dst = nullptr;
        break;
    case OP_ADD:
        put_value(c, t->size, get_value(c, t->size) + S + A);
        break;
    case OP_SUB:
        put_value(c, t->size, get_value(c, t->size) - (S + A));
        break;
    case OP_SET6:
        put_value(c, 1, (get_value(c, 1) & 0xC0) | ((S + A) & 0x3F));
        break;
    case OP_SUB6:
        put_value(c, 1, (get_value(c, 1) & 0xC0) | ((get_value(c, 1) - A - S) & 0x3F));
        break;
    }
}

void apply_entry(RelocCall *c, const RelocEntry &e) {
    uint64_t S = 0;
    if (e.symbol != 0) {
        ElfSymbolInfo sym;
        unpack_elf_symbol_info(c->symbols, e.symbol, &sym);
        if (sym.section_index == SHN_ABS) {
            S = sym.value;
        } else if (sym.section_index == SHN_COMMON) {
            if (c->ctx == nullptr)
                format_error("Common relocation record unsupported");
            // Only the loader knows where a common block went, and no file records it: the
            // symbol reader's run-time address of such a symbol fails the same way, so no value
            // ever needs the run-time flag.
            str_exception(ERR_OTHER,
                          "Cannot get address of ELF symbol: the symbol is a common block");
        } else {
            if (sym.section_index == SHN_UNDEF || sym.section == nullptr)
                format_error("Invalid relocation record");
            // Symbol values of an executable are addresses already; elsewhere they are offsets
            // in their section.
            S = sym.value;
            if (c->symbols->file->type != ET_EXEC)
                S += sym.section->address;
            c->dst = sym.section;
        }
    }
    const ElfFile *file = c->section->file;
    // Linked files hold final values; only the destination section is of interest.
    if (file->type != ET_REL)
        return;
    const RelocMachine *m = find_machine(file->machine);
    if (m == nullptr)
        format_error("Unsupported ELF machine code");
    apply_type(c, m, e, S);
}

// Applies, in table order, the entries of the run [first, end) whose r_offset is `want`;
// false when the run has none.
bool apply_run(RelocCall *c, uint32_t first, uint32_t end, uint64_t want) {
    uint32_t lo = first;
    uint32_t hi = end;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (entry_offset(c->relocs, mid) < want) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo == end || entry_offset(c->relocs, lo) != want)
        return false;
    for (uint32_t i = lo; i < end && entry_offset(c->relocs, i) == want; i++)
        apply_entry(c, read_entry(c->relocs, i));
    return true;
}

} // namespace

void drl_relocate_in_context(DebugContext *ctx, ElfSection *section, uint64_t offset, void *buf,
                             size_t size, ElfSection **dst_section, int *run_time) {
    if (dst_section != nullptr)
        *dst_section = nullptr;
    if (run_time != nullptr)
        *run_time = 0;
    ElfSection *rel = section->relocation;
    if (rel == nullptr)
        return;
    ElfFile *file = section->file;
    if (rel->link >= file->section_cnt)
        format_error("Invalid relocation section link");
    RelocCall c{};
    c.ctx = ctx;
    c.section = section;
    c.relocs = rel;
    c.symbols = file->sections + rel->link;
    c.offset = offset;
    c.buf = static_cast<uint8_t *>(buf);
    c.size = size;
    if (elf_load(rel) < 0 || elf_load(c.symbols) < 0)
        exception(errno);
    const uint32_t cnt = entry_count(rel);
    if (rel->reloc_runs == nullptr)
        build_runs(rel, cnt);
    // In a linked file r_offset is an address; wrapping arithmetic keeps "r_offset - address ==
    // offset" exact while the search compares raw r_offset values, which the runs order.
    const uint64_t want = file->type == ET_REL ? offset : section->address + offset;
    for (uint32_t k = 0; k < rel->reloc_run_cnt; k++) {
        if (apply_run(&c, rel->reloc_runs[k], rel->reloc_runs[k + 1], want))
            break;
    }
    if (dst_section != nullptr)
        *dst_section = c.dst;
}

void drl_relocate(ElfSection *section, uint64_t offset, void *buf, size_t size,
                  ElfSection **dst_section) {
    drl_relocate_in_context(nullptr, section, offset, buf, size, dst_section, nullptr);
}

void elf_relocate(ElfSection *section, uint64_t offset, uint32_t size, uint64_t *value,
                  ElfSection **target) {
    if (size > sizeof *value)
        format_error("Invalid relocation record");
    // The value's own bytes are the buffer: its low `size` bytes, wherever the host keeps them.
    uint8_t *low = reinterpret_cast<uint8_t *>(value);
    if constexpr (std::endian::native == std::endian::big)
        low += sizeof *value - size;
    drl_relocate(section, offset, low, size, target);
    if (size < sizeof *value)
        *value &= (uint64_t{1} << (8 * size)) - 1;
}
