// The location-expression machine on arbitrary code over a fake target, and the expression
// transformer on arbitrary bytes inside a small unit.
//
// Input: a setting byte, then the code. Setting bit 6 clear, the machine: bits 0-1 pick the
// address size (1, 4, 8, or an invalid 3), bit 2 big-endian operands, bit 3 no stack frame, bit
// 4 a client operation (it reads one operand byte and pushes it, or evaluates the code again
// when the byte is 0), bit 5 a caller-pushed slot. Bit 6 set, the transformer: the next byte's
// low 4 bits give the length of a frame base taken from the bytes that follow, the rest is the
// location of a variable of the function with that frame base; bit 0 asks for packed lists
// (the PC has a DWARF number), bit 3 no frame. The unit also holds base types, a variable with
// a location and one with a constant value for references to land on. A transformed expression
// then runs on the machine. Every run must end in success or in an error, within the bounds;
// the temporary memory of each input is collected before the next.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/loc_expr.h"
#include "framework/myalloc.h"
#include "fuzz/turn_end.h"
#include "framework/trap.h"
#include "fuzz/dwarf_unit_input.h"
#include "fuzz/elf_input.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_attrs.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/dwarf/dwarf_expr_machine.h"
#include "services/dwarf/dwarf_expr_transform.h"
#include "services/dwarf/dwarf_loclists.h"

namespace {

constexpr uint64_t MEM_BASE = 0x1000;
constexpr unsigned REG_COUNT = 32;
constexpr int FRAME_COUNT = 16;

uint8_t mem[512];
uint8_t regs[REG_COUNT * 8];
StackFrame frames[FRAME_COUNT];
RegisterDefinition defs[REG_COUNT];
uint8_t symbol[8] = {1, 2, 3, 4, 5, 6, 7, 8};

int read_mem(void *, DebugContext *, uint64_t addr, void *buf, size_t size) {
    if (addr < MEM_BASE || addr - MEM_BASE > sizeof(mem) ||
        size > sizeof(mem) - (addr - MEM_BASE)) {
        errno = EFAULT;
        return -1;
    }
    memcpy(buf, mem + (addr - MEM_BASE), size);
    return 0;
}

int write_mem(void *, DebugContext *, uint64_t, const void *, size_t) {
    errno = EPERM;
    return -1;
}

int read_reg(void *, DebugContext *, StackFrame *, RegisterDefinition *def, size_t offset,
             size_t size, uint8_t *buf) {
    if (def->offset + offset + size > sizeof(regs))
        abort();
    memcpy(buf, regs + def->offset + offset, size);
    return 0;
}

int write_reg(void *, DebugContext *, StackFrame *, RegisterDefinition *, size_t, size_t,
              const uint8_t *) {
    errno = EPERM;
    return -1;
}

const LocationAccess access_table = {
    .read_mem = read_mem,
    .write_mem = write_mem,
    .read_reg = read_reg,
    .write_reg = write_reg,
    .data = nullptr,
};

RegisterDefinition *reg_by_id(DebugContext *, unsigned id, const RegisterNumbering *) {
    if (id >= REG_COUNT) {
        errno = ERR_OTHER;
        return nullptr;
    }
    return &defs[id];
}

int prev_frame(DebugContext *, int frame) {
    if (frame < 0 || frame + 1 >= FRAME_COUNT) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    return frame + 1;
}

int frame_info(DebugContext *, int frame, StackFrame **info) {
    if (frame < 0 || frame >= FRAME_COUNT) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    *info = &frames[frame];
    return 0;
}

// A symbol's value: as many bytes as the ID's first character says modulo 10, so sizes above 8
// are refused too.
int symbol_value(DebugContext *, StackFrame *, const char *id, void **value, size_t *size,
                 int *big_endian) {
    size_t n = id[0] == 0 ? 0 : static_cast<unsigned char>(id[0]) % 10;
    auto *buf = static_cast<uint8_t *>(tmp_alloc_zero(n + 1));
    memcpy(buf, symbol, n < sizeof(symbol) ? n : sizeof(symbol));
    *value = buf;
    *size = n;
    *big_endian = id[0] & 1;
    return 0;
}

void client(LocationExpressionState *s, uint8_t) {
    if (s->program_position >= s->program_size) {
        errno = ERR_OTHER;
        exception(ERR_OTHER);
    }
    uint8_t v = s->program[s->program_position++];
    if (v == 0) {
        LocationExpressionState copy = *s;
        copy.program_position = 0;
        if (evaluate_vm_expression(&copy) < 0)
            exception(errno);
        return;
    }
    if (s->stack_depth >= s->stack_capacity)
        exception(ERR_OTHER);
    s->value_stack[s->stack_depth] = v;
    s->slot_flags[s->stack_depth] = 1;
    s->stack_depth++;
}

RegisterDefinition pc_row = {};
bool pc_has_number = false;

RegisterDefinition *pc_definition(DebugContext *) {
    pc_row.name = "pc";
    pc_row.size = 8;
    pc_row.dwarf_id = pc_has_number ? 16 : -1;
    return &pc_row;
}

int frame_pc(DebugContext *, int, uint64_t *pc) {
    *pc = 0x1004;
    return 0;
}

void setup() {
    ini_events_queue();
    for (unsigned i = 0; i < sizeof(mem); i++)
        mem[i] = static_cast<uint8_t>(i * 7);
    for (unsigned i = 0; i < sizeof(regs); i++)
        regs[i] = static_cast<uint8_t>(i * 13);
    for (unsigned r = 0; r < REG_COUNT; r++) {
        defs[r] = {};
        defs[r].name = "r";
        defs[r].offset = r * 8;
        defs[r].size = r == 4 ? 4 : 8;
    }
    for (int f = 0; f < FRAME_COUNT; f++) {
        frames[f] = {};
        frames[f].frame_number = f;
        frames[f].frame_address = MEM_BASE + 64u * static_cast<unsigned>(f);
    }
    DwarfExprHooks h = {};
    h.reg_by_id = reg_by_id;
    h.get_prev_frame = prev_frame;
    h.get_frame_info = frame_info;
    h.symbol_value = symbol_value;
    h.pc_definition = pc_definition;
    h.frame_pc = frame_pc;
    dwarf_expr_set_hooks(&h);
}

void run_machine(uint8_t setting, const uint8_t *code, size_t size) {
    static const int sizes[] = {1, 4, 8, 3};
    static RegisterNumbering le = {ELF_MACHINE_X86_64, 0, 0, 1, 0, REGNUM_DWARF};
    static RegisterNumbering be = {ELF_MACHINE_X86_64, 0, 0, 1, 1, REGNUM_DWARF};
    auto *s =
        static_cast<LocationExpressionState *>(tmp_alloc_zero(sizeof(LocationExpressionState)));
    s->access = &access_table;
    s->address_size = sizes[setting & 3];
    s->numbering = setting & 4 ? &be : &le;
    s->frame = setting & 8 ? nullptr : &frames[0];
    s->machine_operation = setting & 16 ? client : nullptr;
    auto *args = static_cast<uint64_t *>(tmp_alloc(sizeof(uint64_t)));
    args[0] = MEM_BASE + 8;
    s->arguments = args;
    s->argument_count = 1;
    if (setting & 32) {
        s->value_stack = static_cast<uint64_t *>(tmp_alloc(sizeof(uint64_t)));
        s->value_stack[0] = MEM_BASE;
        s->stack_capacity = 1;
        s->stack_depth = 1;
    }
    // The code in a buffer of its own size, so a read past its end is caught by ASan.
    auto *copy = static_cast<uint8_t *>(malloc(size + 1));
    memcpy(copy, code, size);
    s->program = copy;
    s->program_size = size;
    int rc = evaluate_vm_expression(s);
    if (s->program_position > s->program_size || s->program_size != size)
        abort();
    if (s->stack_depth > s->stack_capacity || s->stack_capacity > LOC_EXPR_MAX_STACK ||
        s->piece_count > s->piece_capacity || s->piece_capacity > LOC_EXPR_MAX_PIECES)
        abort();
    if (rc < 0 && errno == 0)
        abort();
    free(copy);
}

// The unit: compile unit (low PC 0x1000), base types "u" (4, unsigned) and "i" (4, signed), a
// variable "t" at lit1, a variable "c" of constant value, and a function with the frame base
// whose variable "v" has the location.
fuzz_input::InputBytes unit_elf(const uint8_t *fb, size_t fb_size, const uint8_t *loc,
                                size_t loc_size) {
    using namespace fuzz_input;
    InputBytes abbrev;
    auto abbr = [&](unsigned code, unsigned tag, bool children,
                    std::initializer_list<std::pair<unsigned, unsigned>> attrs) {
        put_abbrev(abbrev, code, tag, children, attrs);
    };
    abbr(1, DW_TAG_compile_unit, true,
         {{DW_AT_name, DW_FORM_string}, {DW_AT_low_pc, DW_FORM_addr}});
    abbr(2, DW_TAG_base_type, false,
         {{DW_AT_name, DW_FORM_string}, {0x0b, DW_FORM_data1}, {0x3e, DW_FORM_data1}});
    abbr(3, DW_TAG_variable, false,
         {{DW_AT_name, DW_FORM_string}, {DW_AT_location, DW_FORM_exprloc}});
    abbr(4, DW_TAG_variable, false,
         {{DW_AT_name, DW_FORM_string}, {DW_AT_const_value, DW_FORM_data4}});
    abbr(5, DW_TAG_subprogram, true, {{DW_AT_name, DW_FORM_string}, {0x40, DW_FORM_exprloc}});
    end_abbrevs(abbrev);
    InputBytes info = begin_unit();
    put_uleb(info, 1);
    put_str(info, "f.c");
    input_put(info, 0x1000, 8);
    put_uleb(info, 2); // at 0x1a
    put_str(info, "u");
    info.push_back(4);
    info.push_back(7);
    put_uleb(info, 2); // at 0x1f
    put_str(info, "i");
    info.push_back(4);
    info.push_back(5);
    put_uleb(info, 3); // at 0x24
    put_str(info, "t");
    info.push_back(1);
    info.push_back(0x31);
    put_uleb(info, 4); // at 0x29
    put_str(info, "c");
    input_put(info, 0x11223344, 4);
    put_uleb(info, 5);
    put_str(info, "f");
    put_block(info, fb, fb_size);
    put_uleb(info, 3);
    put_str(info, "v");
    put_block(info, loc, loc_size);
    info.push_back(0);
    info.push_back(0);
    end_unit(info);
    return input_elf({{".debug_info", info}, {".debug_abbrev", abbrev}});
}

ObjectInfo *find_var(ObjectInfo *parent) {
    for (ObjectInfo *c = get_dwarf_children(parent); c != nullptr; c = c->sibling) {
        if (c->name != nullptr && strcmp(c->name, "v") == 0)
            return c;
        if (c->tag == DW_TAG_subprogram) {
            if (ObjectInfo *x = find_var(c))
                return x;
        }
    }
    return nullptr;
}

void run_transformer(uint8_t setting, const uint8_t *data, size_t size) {
    if (size < 1)
        return;
    size_t fb_size = data[0] & 15;
    if (fb_size > size - 1)
        fb_size = size - 1;
    const uint8_t *fb = data + 1;
    const uint8_t *loc = fb + fb_size;
    size_t loc_size = size - 1 - fb_size;
    pc_has_number = (setting & 1) != 0;
    int frame = setting & 8 ? -1 : 0;
    fuzz_input::InputBytes elf = unit_elf(fb, fb_size, loc, loc_size);
    ElfFile *file = fuzz_input::elf_input_open(elf.data(), elf.size());
    if (file != nullptr) {
        fuzz_input::trapped([&] {
            DwarfCache *cache = get_dwarf_cache(file);
            ObjectInfo *v = find_var(cache->units->unit_object);
            if (v == nullptr)
                return;
            PropertyValue pv = {};
            read_dwarf_object_property(nullptr, frame, v, DW_AT_location, &pv);
            DwarfExpressionEntry *first = dwarf_get_expression_list(&pv);
            dwarf_transform_expression(nullptr, frame, first);
            if (first->object != nullptr || first->next != nullptr)
                abort();
            run_machine(2, first->expr, first->expr_size);
        });
    }
    fuzz_input::elf_input_close();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = [] {
        setup();
        return true;
    }();
    (void)ready;
    if (size < 1)
        return 0;
    if (data[0] & 64)
        run_transformer(data[0], data + 1, size - 1);
    else
        run_machine(data[0], data + 1, size - 1);
    fuzz_turn::end();
    return 0;
}
