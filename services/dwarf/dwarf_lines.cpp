// DWARF line-number tables: header and file tables of DWARF 2 to 5, the line-number state
// machine, DWARF 1 .line programs, the two sorted views of the rows and the file-name hash.
#include "services/dwarf/dwarf_lines.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/dwarf/dwarf_forms.h"
#include "services/dwarf/dwarf_io.h"
#include "services/elf/elf.h"

namespace {

// The registers of the line-number state machine and the header values it runs with.
struct Program {
    // Rows and file entries are added to this unit's tables while the program runs.
    CompUnit *unit;
    uint8_t min_inst_len;
    // Stays 1 below version 4, where the header has no such field; op_index is then 0 throughout.
    uint8_t max_ops;
    uint8_t default_is_stmt;
    int8_t line_base;
    uint8_t line_range;
    uint8_t opcode_base;
    LineNumbersState regs;
};

// Arrays of n elements, zeroed or not. T is often a pointer type: an array of pointers is
// meant, which the sizeof check of clang-tidy takes for a mistake.
template <typename T> T *new_array(size_t n, bool zero) {
    const size_t bytes = sizeof(T) * n; // NOLINT(bugprone-sizeof-expression)
    return static_cast<T *>(zero ? loc_alloc_zero(bytes) : loc_alloc(bytes));
}

// Makes room for one more element: the first call allocates `first` elements, later ones double
// the size, so 16 becomes 32. The block can move, so a pointer or reference into the array must
// not be held across a call.
template <typename T> void grow(T **array, uint32_t cnt, uint32_t *max, uint32_t first) {
    if (cnt < *max)
        return;
    *max = *max == 0 ? first : *max * 2;
    *array = static_cast<T *>(loc_realloc(*array, sizeof(T) * *max));
}

// Two NULL directories do not match here, so files whose directory is unknown are not merged by
// add_file. same_file_entry treats that case the other way.
bool same_dir(const char *x, const char *y) {
    return x != nullptr && y != nullptr && strcmp(x, y) == 0;
}

// Appends a copy of the entry and looks for an earlier file with the same name and directory. For
// example, when the unit's own file is "a.c" in comp_dir and the program lists "a.c" with
// directory index 0, entry 1 gets same_as 0 and add_state books its rows under file 0. The
// duplicate keeps its slot because the program refers to files by position.
void add_file(CompUnit *unit, LineFileEntry entry) {
    LineTableData *t = &unit->lines;
    entry.name_hash = calc_file_name_hash(entry.name);
    // Must come before the search below, which compares directories after this default has been
    // applied.
    if (entry.dir == nullptr)
        entry.dir = unit->comp_dir;
    entry.unit = unit;
    entry.next_in_hash = nullptr;
    entry.state_cnt = 0;
    entry.same_as = LINE_FILE_NONE;
    for (uint32_t i = 0; i < t->file_cnt; i++) {
        const LineFileEntry &f = t->files[i];
        if (f.name_hash == entry.name_hash && same_dir(f.dir, entry.dir) && f.name != nullptr &&
            entry.name != nullptr && strcmp(f.name, entry.name) == 0) {
            // The first match is itself no duplicate, or the search would have stopped earlier, so
            // add_state needs to follow same_as only once.
            entry.same_as = i;
            break;
        }
    }
    grow(&t->files, t->file_cnt, &t->file_max, 16);
    t->files[t->file_cnt++] = entry;
}

void add_dir(CompUnit *unit, const char *dir) {
    LineTableData *t = &unit->lines;
    grow(&t->dirs, t->dir_cnt, &t->dir_max, 16);
    t->dirs[t->dir_cnt++] = dir;
}

// An index past the table gives NULL, which add_file then turns into the compilation directory.
const char *dir_at(const CompUnit *unit, uint64_t index) {
    return index < unit->lines.dir_cnt ? unit->lines.dirs[index] : nullptr;
}

// Adds a row unless it names an unknown file or can be folded into the row before it. The row is
// passed by value, so redirecting its file leaves the registers of the running program alone.
void add_state(CompUnit *unit, LineNumbersState s) {
    LineTableData *t = &unit->lines;
    if (s.file >= t->file_cnt)
        return;
    if (t->files[s.file].same_as != LINE_FILE_NONE)
        s.file = t->files[s.file].same_as;
    if (t->files[s.file].state_cnt++ == 0) {
        LineNumbersState first{};
        first.address = s.address;
        first.section = s.section;
        first.file = s.file;
        first.line = 1;
        add_state(unit, first);
    }
    if (t->state_cnt > 0) {
        // Taken after the nested call, which can move the array, and not used past the grow below.
        LineNumbersState &last = t->states[t->state_cnt - 1];
        // Folds a row that differs from the last one only by a column that is not smaller and by
        // lacking IsStmt or BasicBlock. With last.flags 0x01 and s.flags 0, 0x01 & ~0x03 is 0 and
        // the rows match. The last row keeps its own column and flags.
        if (last.address == s.address && last.section == s.section && last.file == s.file &&
            last.line == s.line && last.column <= s.column &&
            (last.flags & ~(LINE_IsStmt | LINE_BasicBlock)) == s.flags) {
            last.isa = s.isa;
            last.op_index = s.op_index;
            last.discriminator = s.discriminator;
            return;
        }
        // Such a row is not stored; the row before it is marked as the end of the sequence
        // instead.
        if (s.line == 0 && s.address == 1 && s.flags == LINE_EndSequence) {
            last.flags |= LINE_EndSequence;
            return;
        }
    }
    grow(&t->states, t->state_cnt, &t->state_max, 128);
    t->states[t->state_cnt++] = s;
}

// Sets the state in which a sequence begins, both at the start of the program and after each
// end_sequence. File and line count from 1, the rest from 0.
void reset_registers(Program *p) {
    p->regs = LineNumbersState{};
    p->regs.file = 1;
    p->regs.line = 1;
    if (p->default_is_stmt)
        p->regs.flags = LINE_IsStmt;
}

// Stores the registers as a row, then clears the values that apply to one row only. The address,
// file, line, column, IsStmt and isa carry over to the next row.
void emit_row(Program *p) {
    add_state(p->unit, p->regs);
    p->regs.flags &= ~(LINE_BasicBlock | LINE_PrologueEnd | LINE_EpilogueBegin);
    p->regs.discriminator = 0;
}

LineFileEntry read_v4_file_entry(CompUnit *unit, const char *name) {
    LineFileEntry f{};
    f.name = name;
    // The three numbers follow the name in this order, so the reads cannot be rearranged.
    // Directory 0 is the NULL entry that read_v4_tables puts first.
    f.dir = dir_at(unit, dio_read_u8leb128());
    f.mtime = static_cast<uint32_t>(dio_read_u8leb128());
    f.size = dio_read_u8leb128();
    return f;
}

// A DWARF 5 entry format: pairs of content type and form.
struct EntryFormat {
    // Read from one byte, so it is at most 255 and the arrays below always have room. Elements
    // from cnt on are not initialised.
    uint32_t cnt;
    uint64_t type[255];
    uint16_t form[255];
};

void read_entry_format(EntryFormat *fmt) {
    fmt->cnt = dio_read_u1();
    for (uint32_t i = 0; i < fmt->cnt; i++) {
        fmt->type[i] = dio_read_u8leb128();
        uint64_t form = dio_read_u8leb128();
        // The form must fit the 16-bit array. The two refused forms need more than a form code to
        // be read: indirect takes the real form from the entry data, implicit_const takes its
        // value from the format description.
        if (form > 0xFFFF || form == DW_FORM_indirect || form == DW_FORM_implicit_const)
            dio_fmt_error("Invalid FORM code 0x%04x", static_cast<unsigned>(form & 0xFFFF));
        fmt->form[i] = static_cast<uint16_t>(form);
    }
}

// A count of entries that each take at least one byte cannot exceed the bytes left.
uint64_t read_entry_count(uint64_t end) {
    uint64_t cnt = dio_read_u8leb128();
    if (cnt > end - dio_get_pos())
        dio_error("Invalid line info header");
    return cnt;
}

// Reads the directories first and the files second, each as a format, a count and the entries,
// because a file names its directory by index. The format buffer is reused for the second table.
void read_v5_tables(CompUnit *unit, uint64_t end) {
    EntryFormat fmt;
    read_entry_format(&fmt);
    uint64_t cnt = read_entry_count(end);
    for (uint64_t n = 0; n < cnt; n++) {
        const char *path = nullptr;
        for (uint32_t i = 0; i < fmt.cnt; i++) {
            // Leaves the value in the dio_form_* globals, which the next read overwrites, so it
            // has to be used at once. It is called for unknown content types too, since that is
            // what moves the position past them.
            dio_read_attribute(0, fmt.form[i]);
            if (fmt.type[i] == DW_LNCT_path) {
                dio_chk_string(fmt.form[i]);
                path = reinterpret_cast<const char *>(dio_form_data_addr);
            }
        }
        // An entry without a path is still added, as NULL, so that later directory indexes stay
        // right.
        add_dir(unit, path);
    }
    read_entry_format(&fmt);
    cnt = read_entry_count(end);
    for (uint64_t n = 0; n < cnt; n++) {
        LineFileEntry f{};
        for (uint32_t i = 0; i < fmt.cnt; i++) {
            dio_read_attribute(0, fmt.form[i]);
            switch (fmt.type[i]) {
            case DW_LNCT_path:
                dio_chk_string(fmt.form[i]);
                f.name = reinterpret_cast<const char *>(dio_form_data_addr);
                break;
            case DW_LNCT_directory_index:
                f.dir = dir_at(unit, dio_form_data);
                break;
            case DW_LNCT_timestamp:
                f.mtime = static_cast<uint32_t>(dio_form_data);
                break;
            case DW_LNCT_size:
                f.size = dio_form_data;
                break;
            case DW_LNCT_MD5:
                // A shorter block is ignored and the md5 bytes stay zero.
                if (dio_form_data_addr != nullptr && dio_form_data_size >= 16)
                    memcpy(f.md5, dio_form_data_addr, 16);
                break;
            default:
                break;
            }
        }
        if (f.name != nullptr)
            add_file(unit, f);
    }
}

void read_v4_tables(CompUnit *unit) {
    // The directories listed in the header are numbered from 1. This entry takes index 0, which
    // stands for the compilation directory.
    add_dir(unit, nullptr);
    while (const char *dir = dio_read_string())
        add_dir(unit, dir);
    // These files get the indexes from 1 up, since add_primary_file has already taken 0. The
    // directories must be complete by now because each entry looks its own up at once.
    while (const char *name = dio_read_string())
        add_file(unit, read_v4_file_entry(unit, name));
}

// Runs an opcode that carries its own length. The length lets unknown opcodes be skipped and is
// checked against what the known ones consumed.
void run_extended_op(Program *p) {
    const uint64_t len = dio_read_u8leb128();
    const uint64_t start = dio_get_pos();
    if (len > UINT64_MAX - start)
        dio_code_error(ERR_EOF, "Cannot read past the end of the section");
    const uint64_t end = start + len;
    const uint8_t op = dio_read_u1();
    switch (op) {
    case DW_LNE_end_sequence:
        p->regs.flags |= LINE_EndSequence;
        // Goes to add_state directly and not through emit_row, as the reset that follows clears
        // the one-row values anyway.
        add_state(p->unit, p->regs);
        reset_registers(p);
        break;
    case DW_LNE_set_address: {
        ElfSection *target = nullptr;
        p->regs.address = dio_read_address(&target);
        // The section stays with the rows that follow until the next set_address or the end of the
        // sequence. It is the first sort key of the address view.
        p->regs.section = target != nullptr ? target->index : 0;
        break;
    }
    case DW_LNE_define_file: {
        const char *name = dio_read_string();
        // Gets the next free index, so later set_file opcodes can select it.
        LineFileEntry f = read_v4_file_entry(p->unit, name);
        add_file(p->unit, f);
        break;
    }
    case DW_LNE_set_discriminator:
        // Keeps the low 8 bits only, the width of the field in a row.
        p->regs.discriminator = static_cast<uint8_t>(dio_read_u8leb128());
        break;
    default:
        if (dio_get_pos() < end)
            dio_skip(end - dio_get_pos());
        break;
    }
    // Catches an operand longer or shorter than stated, and also a length of 0, where reading the
    // opcode itself has already passed the end.
    if (dio_get_pos() != end)
        dio_error("Invalid line info op size");
}

void run_program(Program *p, uint64_t end) {
    reset_registers(p);
    while (dio_get_pos() < end) {
        const uint8_t op = dio_read_u1();
        // Tested before the switch because opcode_base decides which opcodes are special. With
        // opcode_base 10, opcodes 10 to 12 are special ones and do not reach the prologue,
        // epilogue and isa cases below.
        if (op >= p->opcode_base) {
            const unsigned adjusted = op - p->opcode_base;
            // One byte moves both line and address. With opcode_base 13, line_range 14 and
            // line_base -5, opcode 75 gives adjusted 62: the line moves by 62 % 14 - 5 = 1 and the
            // address by 62 / 14 = 4 instruction lengths. A negative sum wraps in unsigned
            // arithmetic, which still subtracts from the line.
            p->regs.line += adjusted % p->line_range + p->line_base;
            const uint64_t advance = adjusted / p->line_range + p->regs.op_index;
            p->regs.op_index = static_cast<uint8_t>(advance % p->max_ops);
            p->regs.address += advance / p->max_ops * p->min_inst_len;
            emit_row(p);
            continue;
        }
        switch (op) {
        case 0:
            run_extended_op(p);
            break;
        case DW_LNS_copy:
            emit_row(p);
            break;
        case DW_LNS_advance_pc:
            p->regs.address += dio_read_u8leb128() * p->min_inst_len;
            break;
        case DW_LNS_advance_line:
            // The delta is signed; after the cast, -3 is added as 2^32 - 3, which lowers the line
            // by 3.
            p->regs.line += static_cast<uint32_t>(dio_read_sleb128());
            break;
        case DW_LNS_set_file:
            p->regs.file = dio_read_uleb128();
            break;
        case DW_LNS_set_column:
            p->regs.column = static_cast<uint16_t>(dio_read_uleb128());
            break;
        case DW_LNS_negate_stmt:
            p->regs.flags ^= LINE_IsStmt;
            break;
        case DW_LNS_set_basic_block:
            p->regs.flags |= LINE_BasicBlock;
            break;
        case DW_LNS_const_add_pc:
            // Adds no row and leaves the line alone. With opcode_base 13 and line_range 14 it adds
            // (255 - 13) / 14 = 17 instruction lengths.
            p->regs.address += uint64_t{(255u - p->opcode_base) / p->line_range} * p->min_inst_len;
            break;
        case DW_LNS_fixed_advance_pc:
            // The operand is in bytes and is not scaled by min_inst_len.
            p->regs.address += dio_read_u2();
            break;
        case DW_LNS_set_prologue_end:
            p->regs.flags |= LINE_PrologueEnd;
            break;
        case DW_LNS_set_epilogue_begin:
            p->regs.flags |= LINE_EpilogueBegin;
            break;
        case DW_LNS_set_isa:
            p->regs.isa = static_cast<uint8_t>(dio_read_uleb128());
            break;
        default:
            // The operand counts in the header were skipped, so an unknown standard opcode cannot
            // be stepped over and ends the load.
            dio_error("Invalid line info op code");
        }
    }
}

// Makes the unit's own source file entry 0 of the tables of DWARF 1 to 4. It has to run before
// other files are added. Without a unit object the name is NULL, which add_file matches with
// nothing.
void add_primary_file(CompUnit *unit) {
    LineFileEntry f{};
    f.name = unit->unit_object != nullptr ? unit->unit_object->name : nullptr;
    f.dir = unit->comp_dir;
    add_file(unit, f);
}

// DWARF 1 .line: a base address, then rows of line, position in the line and address delta.
void read_dwarf1_program(CompUnit *unit, uint64_t end) {
    add_primary_file(unit);
    ElfSection *target = nullptr;
    const uint64_t base = dio_read_address(&target);
    const uint32_t section = target != nullptr ? target->index : 0;
    uint32_t prev_line = 0;
    while (dio_get_pos() < end) {
        LineNumbersState s{};
        s.line = dio_read_u4();
        uint16_t column = dio_read_u2();
        s.address = base + dio_read_u4();
        s.section = section;
        if (s.line == 0) {
            s.line = prev_line + 1;
            column = 0;
        }
        // A column of 0xFFFF means that no position is given and is stored as 0.
        s.column = column == 0xFFFF ? 0 : column;
        prev_line = s.line;
        add_state(unit, s);
    }
}

// Reads the header at the current position, fills the directory and file tables, then runs the
// program up to the end given by the length. Lengths are compared with what is left of the
// section, so the sums that follow cannot wrap.
void read_header_and_program(CompUnit *unit) {
    const uint64_t offset = dio_get_pos();
    uint64_t length = dio_read_u4();
    const uint64_t section_size = dio_get_section()->size;
    if (unit->desc.version == 1) {
        if (length > section_size - offset)
            dio_code_error(ERR_EOF, "Line program extends beyond the end of the section");
        // The DWARF 1 length counts its own four bytes, so the end is measured from the start of
        // the field. In later versions it is measured from after the length.
        read_dwarf1_program(unit, offset + length);
        return;
    }
    // This value is an escape for 64-bit DWARF: the real length follows in eight bytes, and
    // header_length below is eight bytes wide too.
    const bool is64 = length == 0xFFFFFFFF;
    if (is64)
        length = dio_read_u8();
    const uint64_t after_length = dio_get_pos();
    if (length > section_size - after_length)
        dio_code_error(ERR_EOF, "Line program extends beyond the end of the section");
    const uint64_t end = after_length + length;
    const uint16_t version = dio_read_u2();
    if (version < 2 || version > 5)
        dio_error("Invalid line number info version");
    uint8_t address_size = 0;
    uint8_t segment_size = 0;
    if (version == 5) {
        address_size = dio_read_u1();
        segment_size = dio_read_u1();
    } else {
        // Version 5 lists the unit's own file in its file table, so only the older versions need
        // the entry added here.
        add_primary_file(unit);
    }
    const uint64_t header_length = is64 ? dio_read_u8() : dio_read_u4();
    const uint64_t header_start = dio_get_pos();
    Program p{};
    p.unit = unit;
    p.min_inst_len = dio_read_u1();
    p.max_ops = version >= 4 ? dio_read_u1() : 1;
    p.default_is_stmt = dio_read_u1();
    p.line_base = static_cast<int8_t>(dio_read_u1());
    p.line_range = dio_read_u1();
    p.opcode_base = dio_read_u1();
    // The header holds opcode_base - 1 operand counts. With 0 the unsigned subtraction would give
    // 4294967295 bytes to skip.
    if (p.opcode_base > 0)
        dio_skip(p.opcode_base - 1u);
    // Both divide in the decoding of special opcodes.
    if (p.line_range == 0)
        dio_error("Invalid line info header: line_range is 0");
    if (p.max_ops == 0)
        dio_error("Invalid line info header: maximum_operations_per_instruction is 0");
    if (segment_size != 0)
        dio_error("Segment selectors not supported");
    if (address_size > 8)
        dio_error("Address size > 8 not supported");
    if (version == 5) {
        read_v5_tables(unit, end);
    } else {
        read_v4_tables(unit);
    }
    const uint64_t pos = dio_get_pos();
    // The first test keeps the sums after it from wrapping. The tables must end where
    // header_length says, or 12 bytes before that in the 64-bit format; the program is run from
    // the position where the tables ended.
    const bool header_end_ok =
        header_length <= UINT64_MAX - header_start &&
        (pos == header_start + header_length || (is64 && pos + 12 == header_start + header_length));
    if (!header_end_ok)
        dio_error("Invalid line info header");
    run_program(&p, end);
}

// Order of the address view. The rank makes the order total as long as it holds the program order,
// so this must not be used once build_views has replaced the ranks.
bool state_address_less(const LineNumbersState &x, const LineNumbersState &y) {
    if (x.section != y.section)
        return x.section < y.section;
    if (x.address != y.address)
        return x.address < y.address;
    // At equal addresses the end of a sequence comes first, so a sequence ending at 0x1040 is
    // closed before another one that starts at 0x1040.
    const bool xe = (x.flags & LINE_EndSequence) != 0;
    const bool ye = (y.flags & LINE_EndSequence) != 0;
    if (xe != ye)
        return xe;
    if (x.file != y.file)
        return x.file < y.file;
    if (x.line != y.line)
        return x.line < y.line;
    if (x.column != y.column)
        return x.column < y.column;
    return x.rank < y.rank; // the order of the program, numbered by build_views
}

// Leaves out address and section on purpose: build_views uses it to drop a row that only repeats
// the row before it at a higher address. Flags are compared, so an end-of-sequence row is not
// merged into an ordinary one.
bool same_row(const LineNumbersState &x, const LineNumbersState &y) {
    return x.file == y.file && x.line == y.line && x.column == y.column && x.flags == y.flags &&
           x.isa == y.isa && x.op_index == y.op_index && x.discriminator == y.discriminator;
}

// Sorts rows by address. A table is a few ascending runs (one per sequence, sequences in any
// order), which a quicksort handles badly; the runs are merged pairwise instead, unless there
// are so many that a plain sort is as good. The order is total (ranks differ), so the result is
// the one std::sort gives.
void sort_rows_by_address(LineNumbersState *rows, uint32_t n) {
    // Start indexes of the ascending runs. An empty table has the single run 0 and returns below
    // untouched.
    std::vector<uint32_t> runs{0};
    for (uint32_t i = 1; i < n; i++) {
        if (state_address_less(rows[i], rows[i - 1]))
            runs.push_back(i);
    }
    if (runs.size() == 1)
        return;
    // For 800 rows, more than 100 runs go to the plain sort. Below 8 rows the limit is 0, so a
    // table that is out of order always does.
    if (runs.size() > n / 8) {
        std::sort(rows, rows + n, state_address_less);
        return;
    }
    // The end marker makes run k the range from runs[k] to runs[k + 1], the last run included.
    runs.push_back(n);
    // Left uninitialised: every merge pass writes all of it before reading.
    std::unique_ptr<LineNumbersState[]> buf(new LineNumbersState[n]);
    LineNumbersState *src = rows;
    LineNumbersState *dst = buf.get();
    std::vector<uint32_t> next;
    // Each pass halves the number of runs. Starts 0, 5, 9 with end 20 become 0, 9, 20: the first
    // two runs are merged and the odd third one is copied. The next pass merges those two into
    // one.
    while (runs.size() > 2) {
        next.clear();
        size_t k = 0;
        for (; k + 2 < runs.size(); k += 2) {
            std::merge(src + runs[k], src + runs[k + 1], src + runs[k + 1], src + runs[k + 2],
                       dst + runs[k], state_address_less);
            next.push_back(runs[k]);
        }
        if (k + 1 < runs.size()) {
            std::copy(src + runs[k], src + runs[k + 1], dst + runs[k]);
            next.push_back(runs[k]);
        }
        next.push_back(n);
        runs.swap(next);
        std::swap(src, dst);
    }
    // After the last swap the result is in src, which is the buffer when the number of passes was
    // odd.
    if (src != rows)
        std::copy(src, src + n, rows);
}

// The key of the position index (file, line, column, section, address, then the row's place in
// the address order), packed so that the sort compares flat records instead of chasing pointers.
struct TextPosKey {
    uint64_t file_line;
    uint64_t column_section;
    uint64_t address;
    uint32_t pos;
};

bool text_pos_key_less(const TextPosKey &x, const TextPosKey &y) {
    return std::tie(x.file_line, x.column_section, x.address, x.pos) <
           std::tie(y.file_line, y.column_section, y.address, y.pos);
}

// Sorts the rows by address, drops repeats, then builds the index by position. The index holds
// pointers into the states array, so the array must be sorted and compacted first and must not
// move afterwards.
void build_views(CompUnit *unit) {
    LineTableData *t = &unit->lines;
    // Until the last loop of this function the rank holds the program order, which
    // state_address_less needs to break ties.
    for (uint32_t i = 0; i < t->state_cnt; i++)
        t->states[i].rank = i;
    sort_rows_by_address(t->states, t->state_cnt);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < t->state_cnt; i++) {
        // Compares with the last row kept, so a whole series collapses into its lowest address:
        // equal rows at 0x10, 0x14 and 0x18 leave the one at 0x10.
        if (kept > 0 && same_row(t->states[kept - 1], t->states[i]))
            continue;
        t->states[kept++] = t->states[i];
    }
    t->state_cnt = kept;
    // The extra element keeps the allocation from being empty when there are no rows.
    t->index = new_array<LineNumbersState *>(t->state_cnt + 1, false);
    std::unique_ptr<TextPosKey[]> keys(new TextPosKey[t->state_cnt]);
    for (uint32_t i = 0; i < t->state_cnt; i++) {
        const LineNumbersState &r = t->states[i];
        keys[i] = TextPosKey{
            .file_line = (static_cast<uint64_t>(r.file) << 32) | r.line,
            .column_section = (static_cast<uint64_t>(r.column) << 32) | r.section,
            .address = r.address,
            .pos = i,
        };
    }
    TextPosKey *keys_end = keys.get() + t->state_cnt;
    // Skips the sort when address order already is position order. The pos field makes keys
    // distinct, so the result is the same on each run.
    if (!std::is_sorted(keys.get(), keys_end, text_pos_key_less))
        std::sort(keys.get(), keys_end, text_pos_key_less);
    for (uint32_t i = 0; i < t->state_cnt; i++) {
        t->index[i] = t->states + keys[i].pos;
        // From here on the rank is the row's place in the index, which leads from a row found by
        // address to its neighbours by position.
        t->index[i]->rank = i;
    }
}

// Tells whether two entries of the cache-wide hash are the same file. The unit is part of the
// test, so a file used by two units has an entry for each.
bool same_file_entry(const LineFileEntry *x, const LineFileEntry *y) {
    if (x->name_hash != y->name_hash || x->unit != y->unit)
        return false;
    if (x->name == nullptr || y->name == nullptr) {
        if (x->name != y->name)
            return false;
    } else if (strcmp(x->name, y->name) != 0) {
        return false;
    }
    if (x->dir == nullptr || y->dir == nullptr)
        return x->dir == y->dir;
    return strcmp(x->dir, y->dir) == 0;
}

// Links the unit's files into the cache's buckets. The nodes are the elements of the unit's own
// file table, so that table must not be reallocated afterwards.
void hash_file_names(CompUnit *unit) {
    DwarfCache *cache = static_cast<DwarfCache *>(unit->file->dwarf_cache);
    if (cache == nullptr)
        return;
    if (cache->file_names == nullptr) {
        // Allocated on first use, and zeroed because a NULL bucket is an empty chain.
        cache->file_names = new_array<LineFileEntry *>(LINE_FILE_HASH_SIZE, true);
    }
    LineTableData *t = &unit->lines;
    for (uint32_t i = 0; i < t->file_cnt; i++) {
        LineFileEntry *f = t->files + i;
        // Leaves out files that no row refers to. Duplicates found by add_file are among them, as
        // their rows are counted under the first entry.
        if (f->state_cnt == 0)
            continue;
        LineFileEntry **bucket = cache->file_names + f->name_hash % LINE_FILE_HASH_SIZE;
        bool present = false;
        for (LineFileEntry *e = *bucket; e != nullptr && !present; e = e->next_in_hash)
            present = same_file_entry(e, f);
        if (present)
            continue;
        f->next_in_hash = *bucket;
        *bucket = f;
    }
}

} // namespace

// Works from the end of the name back to the last separator, so "/src/a.c" and "a.c" both give
// 0x6641: 0x63, then 0x65E, then 0x6641. That value falls in bucket 26177 % 251 = 73.
uint32_t calc_file_name_hash(const char *name) {
    if (name == nullptr)
        return 0;
    size_t len = strlen(name);
    uint32_t hash = 0;
    size_t i = len;
    while (i > 0) {
        const char c = name[i - 1];
        if (c == '/' || c == '\\')
            break;
        // The cast keeps bytes from 0x80 up from being added as negative numbers where char is
        // signed.
        hash = (hash << 4) + static_cast<unsigned char>(c);
        const uint32_t g = hash & 0xF0000000u;
        // Folds the top four bits into bits 4 to 7 and clears them, so the hash stays below 2^28
        // and the next shift loses nothing.
        if (g != 0) {
            hash ^= g >> 24;
            hash &= ~g;
        }
        i--;
    }
    return hash;
}

// Entries of the file table may be linked in the cache's name hash. After a completed load the
// caller must therefore drop that hash as well and not walk it again.
void free_line_numbers(CompUnit *unit) {
    LineTableData *t = &unit->lines;
    for (uint32_t i = 0; i < t->state_cnt; i++)
        loc_free(t->states[i].file_name);
    loc_free(t->files);
    loc_free(t->dirs);
    loc_free(t->states);
    loc_free(t->index);
    *t = LineTableData{};
}

void load_line_numbers(CompUnit *unit) {
    if (unit->lines.loaded || unit->line_section == nullptr)
        return;
    Trap trap;
    // The views need the complete row table, and the hash comes last: its only allocation precedes
    // the first link, so a failed load leaves no entry of the freed table in the cache.
    const bool ok = trap_run(&trap, [&] {
        dio_enter_section(&unit->desc, unit->line_section, unit->line_offset);
        read_header_and_program(unit);
        dio_exit_section();
        build_views(unit);
        hash_file_names(unit);
    });
    if (!ok) {
        dio_exit_section();
        free_line_numbers(unit);
        // Raised again only after the tables are cleared, so the next call starts from an empty
        // unit.
        exception(trap.error);
    }
    unit->lines.loaded = 1;
}
