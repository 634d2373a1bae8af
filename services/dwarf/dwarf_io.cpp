// DWARF section reader: the cursor, fixed-width and LEB128 reads, unit headers, abbreviation
// tables, and the entry reader with its form-size skips.
#include "services/dwarf/dwarf_io.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <unordered_map>
#include <vector>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_forms.h"
#include "services/elf/elf.h"
#include "services/elf/elf_sections.h"

// These five variables carry the decoded value from the entry reader to its callback. The next
// decoded attribute overwrites the dio_form_ ones, so a callback must copy what it wants to keep
// before it returns.
uint64_t dio_entry_pos;
uint64_t dio_form_data;
const uint8_t *dio_form_data_addr;
uint64_t dio_form_data_size;
ElfSection *dio_form_section;

namespace {

// Invariants: pos <= size always; limit == size until the first error, then 0, so that every
// later access takes the slow path and raises the stored error again.
struct Cursor {
    ElfSection *section;
    const uint8_t *data;
    uint64_t size;
    // Bounds checks compare against limit rather than size. Setting it to 0 after an error
    // therefore blocks later reads without an extra test on the fast path.
    uint64_t limit;
    uint64_t pos;
    UnitDescriptor *unit;
    // Nonzero when the file's byte order differs from the host's; rd_int then reverses the bytes
    // of each number.
    uint8_t swap;
    uint8_t address_size;
    uint8_t ref_address_size;
    uint8_t section_ref_size;
    int error;
};

// There is one cursor for the whole module. Code that needs another section in the middle of a
// read must save section and position and enter again afterwards, as dio_start_unit does for the
// abbreviation table.
Cursor cur;

// The reader's per-file record: the public part and the abbreviation tables by offset, which
// units that share an offset share (the tables are immutable).
struct FileRecord {
    DioFileData pub;
    std::unordered_map<uint64_t, DioAbbrevTable *> tables;
};

bool close_listener_added;

// Scratch buffers of the abbreviation parser, reused from table to table, never freed.
struct ScratchEntry {
    uint32_t code;
    // Owned by the scratch list while a table is being parsed. Afterwards it passes to the
    // finished table or is freed as a duplicate.
    DioAbbreviation *abbrev;
};
ScratchEntry *scratch_entries;
uint32_t scratch_entries_max;
DioAttrSpec *scratch_specs;
uint32_t scratch_specs_max;

// Codes up to this many slots beyond four times the abbreviation count are indexed directly.
constexpr uint32_t DENSE_SLACK = 1024;
// The cap keeps codes within 32 bits, so the narrowing casts in the parser lose nothing, and it
// bounds the size of the directly indexed array.
constexpr uint64_t MAX_ABBREV_CODE = 0xFFFFFF;

const char *section_name(const ElfSection *sec) {
    return sec != nullptr && sec->name != nullptr ? sec->name : "(unnamed)";
}

// Builds the error, stores it in the cursor and throws. The store has to come before exception(),
// which does not return. Without a current section there is no place to name and nothing is
// stored, so the plain message is raised.
[[noreturn]] void raise_at(int code, uint64_t pos, const char *msg) {
    int err;
    if (cur.section != nullptr) {
        err = set_fmt_errno(code, "%s (section %s, offset 0x%" PRIx64 ")", msg,
                            section_name(cur.section), pos);
        cur.error = err;
        cur.limit = 0;
    } else {
        err = set_errno(code, msg);
    }
    exception(err);
}

// The slow path of every bounds check: the stored error, or end of file.
[[noreturn]] void fail_bounds(uint64_t pos) {
    // A stored error wins over end of file, because limit is 0 after any stored error and the
    // bounds check alone cannot tell the two apart.
    if (cur.error != 0)
        exception(cur.error);
    raise_at(ERR_EOF, pos, "Cannot read past the end of the section");
}

inline void need(uint64_t n) {
    // The first test guards the subtraction: after an error limit is 0 while pos may be larger,
    // and limit - pos would wrap to a huge number. Comparing n with the remainder also avoids
    // overflow in pos + n for a huge n from the file.
    if (cur.pos > cur.limit || n > cur.limit - cur.pos)
        fail_bounds(cur.pos);
}

inline uint8_t rd1() {
    if (cur.pos >= cur.limit)
        fail_bounds(cur.pos);
    return cur.data[cur.pos++];
}

template <typename T> inline T rd_int() {
    need(sizeof(T));
    T v;
    // Values in debug sections need not be aligned, so the bytes are copied instead of read
    // through a cast pointer.
    memcpy(&v, cur.data + cur.pos, sizeof v);
    cur.pos += sizeof v;
    if (cur.swap) {
        if constexpr (sizeof(T) == 2)
            v = __builtin_bswap16(v);
        if constexpr (sizeof(T) == 4)
            v = __builtin_bswap32(v);
        if constexpr (sizeof(T) == 8)
            v = __builtin_bswap64(v);
    }
    return v;
}

// Reads the bytes of a LEB128 number and returns its low 64 bits; *shift is seven times the
// number of bytes and *last the final byte, whose bit 6 is the sign of a signed number.
inline uint64_t rd_leb(unsigned *shift, uint8_t *last) {
    uint64_t start = cur.pos;
    uint64_t v = 0;
    *shift = 0;
    while (cur.pos < cur.limit) {
        uint8_t b = cur.data[cur.pos++];
        // Shifting a 64-bit value by 64 or more is undefined, so bytes beyond the tenth are
        // consumed but add nothing. The tenth is shifted by 63 and contributes its lowest bit.
        if (*shift < 64)
            v |= static_cast<uint64_t>(b & 0x7F) << *shift;
        *shift += 7;
        if ((b & 0x80) == 0) {
            *last = b;
            return v;
        }
    }
    // Reached when the bytes ran out before a final byte. The position moves to the end, while the
    // message names the offset where the number began. After an earlier error the position is left
    // alone and that error is raised again.
    if (cur.error == 0)
        cur.pos = cur.size;
    fail_bounds(start);
}

inline uint64_t rd_uleb() {
    unsigned shift;
    uint8_t last;
    return rd_leb(&shift, &last);
}

inline int64_t rd_sleb() {
    unsigned shift;
    uint8_t last;
    uint64_t v = rd_leb(&shift, &last);
    // Sign extension fills the bits above those read. The single byte 7F gives v = 127 and shift =
    // 7; bit 6 is set, so bits 7 to 63 become ones and the result is -1. At shift 64 or more no
    // bits are left to fill, and the shift would be undefined.
    if (shift < 64 && (last & 0x40) != 0)
        v |= ~uint64_t{0} << shift;
    return static_cast<int64_t>(v);
}

// The check comes before the move, so a count taken from the file cannot push the position past
// the end of the section.
inline void skip(uint64_t n) {
    need(n);
    cur.pos += n;
}

// Steps over a LEB128 number without building its value. Signed and unsigned numbers end the same
// way, at the first byte with bit 7 clear, so it serves both.
inline void skip_uleb() {
    while (true) {
        if (cur.pos >= cur.limit) {
            uint64_t start = cur.pos;
            if (cur.error == 0)
                cur.pos = cur.size;
            fail_bounds(start);
        }
        if ((cur.data[cur.pos++] & 0x80) == 0)
            return;
    }
}

inline void skip_string() {
    // The search is confined to the bytes before limit. The comparison in front also keeps the
    // length from wrapping when an earlier error has set limit to 0.
    const void *nul =
        cur.pos < cur.limit ? memchr(cur.data + cur.pos, 0, cur.limit - cur.pos) : nullptr;
    if (nul == nullptr) {
        uint64_t start = cur.pos;
        if (cur.error == 0)
            cur.pos = cur.size;
        fail_bounds(start);
    }
    cur.pos = static_cast<uint64_t>(static_cast<const uint8_t *>(nul) - cur.data) + 1;
}

// Chooses how many bytes addresses, DW_FORM_ref_addr and section offsets take; skip_form steps by
// these widths, so a wrong one would misplace all that follows in the entry.
void set_widths(const UnitDescriptor *unit, const ElfSection *section) {
    if (unit == nullptr) {
        uint8_t w = section->file->elf64 ? 8 : 4;
        cur.address_size = cur.ref_address_size = cur.section_ref_size = w;
    } else if (unit->version == 1) {
        cur.address_size = cur.ref_address_size = cur.section_ref_size = 4;
    } else {
        cur.address_size = unit->address_size;
        cur.section_ref_size = unit->dwarf64 ? 8 : 4;
        // DWARF 2 gave DW_FORM_ref_addr the size of an address; from version 3 on it has the size
        // of a section offset. With 8-byte addresses in the 32-bit format, that is 8 bytes in a
        // version 2 unit and 4 in a version 3 unit.
        cur.ref_address_size = unit->version <= 2 ? unit->address_size : cur.section_ref_size;
    }
}

// The attribute specs need no call of their own, since they lie in the same allocation as their
// abbreviation.
void free_table(DioAbbrevTable *t) {
    for (uint32_t i = 0; i < t->slot_cnt; i++)
        loc_free(t->slots[i]);
    for (uint32_t i = 0; i < t->sparse_cnt; i++)
        loc_free(t->sparse[i]);
    loc_free(t->slots);
    loc_free(t->sparse_codes);
    loc_free(t->sparse);
    loc_free(t);
}

// Runs when an ELF file closes, including files this reader has not touched, which have no record.
// UnitDescriptor::abbrevs pointers into the file's tables are invalid afterwards.
void close_file(ElfFile *file) {
    FileRecord *rec = static_cast<FileRecord *>(file->section_reader_data);
    if (rec == nullptr)
        return;
    // The map holds plain pointers, so deleting the record would not free the tables.
    for (auto &item : rec->tables)
        free_table(item.second);
    delete rec;
    file->section_reader_data = nullptr;
}

FileRecord *file_record(ElfFile *file) {
    if (file->section_reader_data == nullptr) {
        // One listener serves all files, so it is registered once, when the first record is
        // created, and not per file.
        if (!close_listener_added) {
            close_listener_added = true;
            elf_add_close_listener(close_file);
        }
        file->section_reader_data = new FileRecord{};
    }
    return static_cast<FileRecord *>(file->section_reader_data);
}

void free_scratch_abbrevs(uint32_t cnt) {
    for (uint32_t i = 0; i < cnt; i++)
        loc_free(scratch_entries[i].abbrev);
}

// Parses the table at the position. Raises "Invalid abbreviation table" for codes above
// 0xFFFFFF, attribute or form codes above 0xFFFF, and a code given twice.
DioAbbrevTable *parse_abbrev_table() {
    uint32_t cnt = 0;
    uint32_t max_code = 0;
    Trap trap;
    // The reads inside can throw. The trap catches that so the abbreviations collected so far can
    // be freed; cnt is declared outside the lambda so that the cleanup sees how many there are.
    if (!trap_run(&trap, [&] {
            while (true) {
                uint64_t code = rd_uleb();
                if (code == 0)
                    break;
                if (code > MAX_ABBREV_CODE)
                    dio_error("Invalid abbreviation table");
                uint64_t tag = rd_uleb();
                uint8_t children = rd1();
                uint32_t spec_cnt = 0;
                while (true) {
                    uint64_t attr = rd_uleb();
                    uint64_t form = rd_uleb();
                    // The list of attributes ends at a pair of zeros. A zero in just one of the
                    // two does not end it.
                    if (attr == 0 && form == 0)
                        break;
                    if (attr > 0xFFFF || form > 0xFFFF)
                        dio_error("Invalid abbreviation table");
                    if (spec_cnt == scratch_specs_max) {
                        scratch_specs_max += 256;
                        scratch_specs = static_cast<DioAttrSpec *>(
                            loc_realloc(scratch_specs, sizeof(DioAttrSpec) * scratch_specs_max));
                    }
                    DioAttrSpec *s = scratch_specs + spec_cnt++;
                    s->attr = static_cast<uint16_t>(attr);
                    s->form = static_cast<uint16_t>(form);
                    // The constant is stored here in the table and not in the entries. It has to
                    // be read now, or the next attribute pair would start at the wrong byte.
                    s->implicit_const = form == DW_FORM_implicit_const ? rd_sleb() : 0;
                }
                size_t bytes = sizeof(DioAbbreviation) + sizeof(DioAttrSpec) * spec_cnt;
                DioAbbreviation *a = static_cast<DioAbbreviation *>(loc_alloc(bytes));
                a->tag = static_cast<uint16_t>(tag);
                a->has_children = children;
                a->attr_cnt = spec_cnt;
                // The specs follow the record in the same block, so one loc_free releases both.
                a->specs = reinterpret_cast<DioAttrSpec *>(a + 1);
                // An abbreviation without attributes may come before any scratch exists.
                if (spec_cnt != 0)
                    memcpy(a->specs, scratch_specs, sizeof(DioAttrSpec) * spec_cnt);
                if (cnt == scratch_entries_max) {
                    scratch_entries_max = scratch_entries_max == 0 ? 256 : scratch_entries_max * 2;
                    scratch_entries = static_cast<ScratchEntry *>(
                        loc_realloc(scratch_entries, sizeof(ScratchEntry) * scratch_entries_max));
                }
                scratch_entries[cnt++] = ScratchEntry{static_cast<uint32_t>(code), a};
                if (code > max_code)
                    max_code = static_cast<uint32_t>(code);
            }
        })) {
        free_scratch_abbrevs(cnt);
        exception(trap.error);
    }
    // Codes are usually dense (1, 2, 3, ...): index them directly. Only codes far beyond the
    // abbreviation count go to the sorted side array.
    uint64_t dense_limit = uint64_t{cnt} * 4 + DENSE_SLACK;
    if (dense_limit > MAX_ABBREV_CODE + 1)
        dense_limit = MAX_ABBREV_CODE + 1;
    uint32_t slot_cnt = max_code < dense_limit ? max_code + 1 : static_cast<uint32_t>(dense_limit);
    DioAbbrevTable *t = static_cast<DioAbbrevTable *>(loc_alloc_zero(sizeof(DioAbbrevTable)));
    t->slot_cnt = cnt == 0 ? 0 : slot_cnt;
    // The extra element keeps the allocation size above zero for an empty table.
    t->slots = static_cast<DioAbbreviation **>(loc_alloc_zero(sizeof(void *) * (t->slot_cnt + 1)));
    std::vector<ScratchEntry> sparse;
    bool duplicate = false;
    for (uint32_t i = 0; i < cnt; i++) {
        const ScratchEntry &e = scratch_entries[i];
        if (e.code >= t->slot_cnt) {
            sparse.push_back(e);
        } else if (t->slots[e.code] != nullptr) {
            // The error is only noted here. Raising it at once would leak the scratch entries not
            // yet placed; after the loops each one is either in the table or freed, so free_table
            // can release the rest.
            duplicate = true;
            loc_free(e.abbrev);
        } else {
            t->slots[e.code] = e.abbrev;
        }
    }
    if (!sparse.empty()) {
        std::sort(sparse.begin(), sparse.end(),
                  [](const ScratchEntry &x, const ScratchEntry &y) { return x.code < y.code; });
        t->sparse_codes = static_cast<uint32_t *>(loc_alloc(sizeof(uint32_t) * sparse.size()));
        t->sparse = static_cast<DioAbbreviation **>(loc_alloc(sizeof(void *) * sparse.size()));
        for (const ScratchEntry &e : sparse) {
            // Sorting put equal codes next to each other, so comparing with the last stored code
            // finds repeats.
            if (t->sparse_cnt > 0 && t->sparse_codes[t->sparse_cnt - 1] == e.code) {
                duplicate = true;
                loc_free(e.abbrev);
                continue;
            }
            t->sparse_codes[t->sparse_cnt] = e.code;
            t->sparse[t->sparse_cnt++] = e.abbrev;
        }
    }
    if (duplicate) {
        free_table(t);
        dio_error("Invalid abbreviation table");
    }
    return t;
}

// Finds the abbreviation for an entry's code or raises; it does not return NULL, so dio_read_entry
// uses the result unchecked. An empty slot in the dense range is an error straight away, since the
// side array holds only codes from slot_cnt up.
inline const DioAbbreviation *find_abbrev(const DioAbbrevTable *t, uint64_t code) {
    if (t != nullptr) {
        if (code < t->slot_cnt) {
            if (t->slots[code] != nullptr)
                return t->slots[code];
        } else if (t->sparse_cnt != 0 && code <= MAX_ABBREV_CODE) {
            // Binary search for the first code not below the wanted one. lo may end at sparse_cnt
            // when the wanted code is higher than those stored, hence the range test before the
            // comparison.
            uint32_t lo = 0, hi = t->sparse_cnt;
            while (lo < hi) {
                uint32_t mid = (lo + hi) / 2;
                if (t->sparse_codes[mid] < code) {
                    lo = mid + 1;
                } else {
                    hi = mid;
                }
            }
            if (lo < t->sparse_cnt && t->sparse_codes[lo] == code)
                return t->sparse[lo];
        }
    }
    dio_error("Invalid abbreviation code");
}

// Skips one value by the size of its form; false for forms that must be decoded instead.
inline bool skip_form(uint16_t form) {
    switch (form) {
    case DW_FORM_data1:
    case DW_FORM_flag:
    case DW_FORM_ref1:
    case DW_FORM_strx1:
    case DW_FORM_addrx1:
        skip(1);
        return true;
    case DW_FORM_data2:
    case DW_FORM_ref2:
    case DW_FORM_strx2:
    case DW_FORM_addrx2:
        skip(2);
        return true;
    case DW_FORM_strx3:
    case DW_FORM_addrx3:
        skip(3);
        return true;
    case FORM_REF:
    case DW_FORM_data4:
    case DW_FORM_ref4:
    case DW_FORM_strx4:
    case DW_FORM_addrx4:
        skip(4);
        return true;
    case DW_FORM_data8:
    case DW_FORM_ref8:
    case DW_FORM_ref_sig8:
        skip(8);
        return true;
    case DW_FORM_data16:
        skip(16);
        return true;
    case DW_FORM_addr:
        // Address and offset forms have no fixed size; their widths were set by set_widths when
        // the unit was entered.
        skip(cur.address_size);
        return true;
    case DW_FORM_ref_addr:
        skip(cur.ref_address_size);
        return true;
    case DW_FORM_strp:
    case DW_FORM_sec_offset:
    case DW_FORM_line_strp:
    case DW_FORM_GNU_ref_alt:
    case DW_FORM_GNU_strp_alt:
        skip(cur.section_ref_size);
        return true;
    case DW_FORM_block1:
        // The length prefix is read first, which moves the position past it; the skip then covers
        // just the block's contents.
        skip(rd1());
        return true;
    case DW_FORM_block2:
        skip(rd_int<uint16_t>());
        return true;
    case DW_FORM_block4:
        skip(rd_int<uint32_t>());
        return true;
    case DW_FORM_block:
    case DW_FORM_exprloc:
        skip(rd_uleb());
        return true;
    case DW_FORM_string:
        skip_string();
        return true;
    case DW_FORM_sdata:
    case DW_FORM_udata:
    case DW_FORM_ref_udata:
    case DW_FORM_strx:
    case DW_FORM_addrx:
    case DW_FORM_loclistx:
    case DW_FORM_rnglistx:
        skip_uleb();
        return true;
    case DW_FORM_flag_present:
    // Neither form occupies bytes in the entry: the value is the form itself or sits in the
    // abbreviation.
    case DW_FORM_implicit_const:
        return true;
    default:
        // Nothing has been consumed at this point, so the caller can still decode the value from
        // the same position.
        return false;
    }
}

inline bool passes(uint16_t attr, uint16_t filter) {
    if (filter == DIO_FILTER_ALL || attr == filter)
        return true;
    if (attr == DW_AT_abstract_origin || attr == DW_AT_specification || attr == DW_AT_extension ||
        attr == 0x2b) {
        return true;
    }
    if (filter == DIO_FILTER_CODE)
        return attr == DW_AT_sibling || attr == DW_AT_low_pc || attr == DW_AT_high_pc ||
               attr == DW_AT_ranges;
    return filter == DIO_FILTER_BASES &&
           (attr == DW_AT_str_offsets_base || attr == DW_AT_addr_base ||
            attr == DW_AT_rnglists_base || attr == DW_AT_loclists_base);
}

// A unit's end must lie inside its section.
void check_unit_end(const UnitDescriptor *u) {
    // unit_offset was a cursor position and so is at most size. Subtracting it cannot wrap, while
    // adding unit_size to it could.
    if (u->unit_size > cur.size - u->unit_offset)
        raise_at(ERR_EOF, u->unit_offset, "Unit extends beyond the end of the section");
}

// The sibling attribute of a DWARF 1 unit entry gives the unit's size.
void set_unit_size_from_sibling(UnitDescriptor *u, uint16_t form) {
    if (!dio_is_ref_form(form))
        dio_error("FORM_REF expected");
    uint64_t offset = form == FORM_REF ? dio_form_data : dio_form_data - cur.section->address;
    u->unit_size = static_cast<uint32_t>(offset - u->unit_offset);
    check_unit_end(u);
}

inline void decode(uint16_t attr, uint16_t form, int64_t implicit_const) {
    if (form == DW_FORM_implicit_const) {
        // The value comes from the abbreviation table, so no section bytes exist to point to. The
        // other result variables are cleared so that they do not keep the previous attribute's
        // data.
        dio_form_data = static_cast<uint64_t>(implicit_const);
        dio_form_data_addr = nullptr;
        dio_form_data_size = 0;
        dio_form_section = nullptr;
    } else {
        dio_read_attribute(attr, form);
    }
}

// Reads a DWARF 1 entry, which describes itself: a 4-byte length that counts itself, a 2-byte tag,
// then attributes that each carry their own form. No abbreviation table is involved.
int read_entry_v1(DioEntryCallBack callback, uint16_t filter) {
    UnitDescriptor *u = cur.unit;
    uint64_t entry = cur.pos;
    uint32_t len = rd_int<uint32_t>();
    if (len <= 4)
        return 0;
    // Too short to hold a tag and an attribute code, so it is padding. With len = 6, the 4 length
    // bytes are already read and 2 more are skipped.
    if (len < 8) {
        skip(len - 4);
        return 0;
    }
    uint16_t tag = rd_int<uint16_t>();
    const bool unit_entry = dio_is_unit_tag(tag);
    const uint64_t end = entry + len;
    if (filter == DIO_FILTER_ALL && callback != nullptr)
        callback(tag, 0, 2);
    while (cur.pos + 2 <= end) {
        uint16_t code = rd_int<uint16_t>();
        // The low 4 bits hold the form and the upper 12 the attribute: 0x0038 splits into form 8
        // (DW_FORM_string) and attribute 3 (the name).
        uint16_t form = code & 0xF;
        uint16_t attr = code >> 4;
        if (form == 0 || form > DW_FORM_string)
            dio_fmt_error("Invalid FORM code 0x%04x", form);
        if (attr == 0 || !passes(attr, filter)) {
            skip_form(form);
            continue;
        }
        // Decoding comes first because the sibling step below takes the unit's size from
        // dio_form_data. The callback runs last and already sees the size set.
        decode(attr, form, 0);
        if (unit_entry && attr == DW_AT_sibling && u->unit_size == 0)
            set_unit_size_from_sibling(u, form);
        if (callback != nullptr)
            callback(tag, attr, form);
    }
    if (filter == DIO_FILTER_ALL) {
        // dio_read_unit needs the size to know where to stop, so a unit entry that leaves it
        // unknown is rejected.
        if (unit_entry && u->unit_size == 0)
            dio_error("Missing compilation unit sibling attribute");
        if (callback != nullptr)
            callback(tag, 0, 0);
    }
    return 1;
}

} // namespace

[[noreturn]] void dio_error(const char *msg) {
    raise_at(ERR_INV_DWARF, cur.pos, msg);
}

[[noreturn]] void dio_code_error(int code, const char *msg) {
    raise_at(code, cur.pos, msg);
}

[[noreturn]] void dio_fmt_error(const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    // Longer messages are cut to 255 characters. raise_at receives the finished text as an
    // argument, so a percent sign in it is not interpreted again.
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    raise_at(ERR_INV_DWARF, cur.pos, buf);
}

void dio_enter_section(UnitDescriptor *unit, ElfSection *section, uint64_t offset) {
    if (elf_load(section) < 0)
        exception(errno);
    cur.section = nullptr;
    cur.error = 0;
    if (offset > section->size) {
        if (section->name == nullptr)
            exception(ERR_INV_DWARF);
        char msg[256];
        snprintf(msg, sizeof msg, "Invalid offset in '%s' section", section->name);
        str_exception(ERR_INV_DWARF, msg);
    }
    cur.section = section;
    cur.data = static_cast<const uint8_t *>(section->data);
    // A section without data counts as empty, so reads fail the bounds check instead of following
    // a NULL pointer.
    cur.size = cur.data != nullptr ? section->size : 0;
    cur.limit = cur.size;
    // The offset was checked against the section's declared size; with no data the cursor size is
    // 0, and the clamp keeps pos <= size.
    cur.pos = offset > cur.size ? cur.size : offset;
    cur.unit = unit;
    cur.swap = section->file->byte_swap;
    set_widths(unit, section);
    dio_entry_pos = 0;
}

void dio_exit_section() {
    // Clearing the cursor drops a stored error too. With limit 0, a read before the next
    // dio_enter_section ends in fail_bounds.
    cur = Cursor{};
}

uint64_t dio_get_pos() {
    return cur.pos;
}

void dio_set_pos(uint64_t pos) {
    // A position equal to the end is accepted: it is where the cursor stands after the last byte
    // has been read.
    if (pos > cur.limit)
        fail_bounds(pos);
    cur.pos = pos;
}

void dio_skip(uint64_t count) {
    skip(count);
}

const uint8_t *dio_get_data_ptr() {
    // At the end of the section this points one past the last byte and must not be read through.
    return cur.data != nullptr ? cur.data + cur.pos : nullptr;
}

ElfSection *dio_get_section() {
    return cur.section;
}

UnitDescriptor *dio_get_unit() {
    return cur.unit;
}

uint8_t dio_address_size() {
    return cur.address_size;
}
uint8_t dio_ref_address_size() {
    return cur.ref_address_size;
}
uint8_t dio_section_ref_size() {
    return cur.section_ref_size;
}

void dio_read(void *buf, uint64_t count) {
    need(count);
    // A count of 0 passes the check even in a section without data, where the source pointer would
    // be NULL.
    if (count != 0)
        memcpy(buf, cur.data + cur.pos, count);
    cur.pos += count;
}

uint8_t dio_read_u1() {
    return rd1();
}
uint16_t dio_read_u2() {
    return rd_int<uint16_t>();
}
uint32_t dio_read_u3() {
    need(3);
    const uint8_t *p = cur.data + cur.pos;
    cur.pos += 3;
    // True when the file is big-endian: a big-endian host without swapping or a little-endian host
    // with it. Bytes 01 02 03 then give 0x010203, otherwise 0x030201.
    bool big = (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) != (cur.swap != 0);
    return big ? (uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2])
               : (uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
}
uint32_t dio_read_u4() {
    return rd_int<uint32_t>();
}
uint64_t dio_read_u8() {
    return rd_int<uint64_t>();
}
uint32_t dio_read_uleb128() {
    return static_cast<uint32_t>(rd_uleb());
}
int32_t dio_read_sleb128() {
    return static_cast<int32_t>(rd_sleb());
}
uint64_t dio_read_u8leb128() {
    return rd_uleb();
}
int64_t dio_read_s8leb128() {
    return rd_sleb();
}

uint64_t dio_read_address_x(ElfSection **target, unsigned size) {
    // Relocations are looked up by the place of the value, so its offset is kept before the read
    // moves the position.
    uint64_t offset = cur.pos;
    uint64_t v;
    switch (size) {
    case 1:
        v = rd1();
        break;
    case 2:
        v = rd_int<uint16_t>();
        break;
    case 4:
        v = rd_int<uint32_t>();
        break;
    case 8:
        v = rd_int<uint64_t>();
        break;
    default:
        dio_code_error(ERR_INV_DATA_SIZE, "Invalid data size");
    }
    ElfSection *to = nullptr;
    if (cur.section->relocation != nullptr)
        elf_relocate(cur.section, offset, size, &v, &to);
    if (target != nullptr)
        *target = to;
    return v;
}

uint64_t dio_read_address(ElfSection **target) {
    return dio_read_address_x(target, cur.address_size);
}

const char *dio_read_string() {
    const char *s = reinterpret_cast<const char *>(cur.data + cur.pos);
    // Checks that the string ends inside the section before the first character is looked at. In
    // an empty section it raises, so s is not read.
    skip_string();
    return *s != 0 ? s : nullptr;
}

void dio_read_unit_header(UnitDescriptor *desc) {
    memset(desc, 0, sizeof *desc);
    desc->section = cur.section;
    desc->unit_offset = cur.pos;
    cur.unit = desc;
    // DWARF 1 has no unit header. Nothing is consumed, the cursor stays on the unit entry, and
    // unit_size remains 0 until that entry's sibling attribute is read.
    if (cur.section->name != nullptr && strcmp(cur.section->name, ".debug") == 0) {
        desc->version = 1;
        desc->address_size = 4;
        set_widths(desc, cur.section);
        return;
    }
    uint64_t length = dio_read_address_x(nullptr, 4);
    // This value is the escape for the 64-bit format: the real length follows in 8 bytes. The size
    // then includes 4 + 8 = 12 bytes of length field, against 4 in the 32-bit format, where a
    // length of 0x2C gives unit_size 0x30.
    if (length == 0xFFFFFFFF) {
        desc->dwarf64 = 1;
        length = rd_int<uint64_t>();
        // Checked before the addition, which could otherwise wrap to a small size that passes
        // check_unit_end.
        if (length > UINT64_MAX - 12)
            raise_at(ERR_EOF, desc->unit_offset, "Unit extends beyond the end of the section");
        desc->unit_size = length + 12;
    } else {
        desc->unit_size = length + 4;
    }
    check_unit_end(desc);
    desc->version = rd_int<uint16_t>();
    const unsigned offset_size = desc->dwarf64 ? 8 : 4;
    // Version 5 placed the unit type and address size ahead of the abbreviation offset; earlier
    // versions have the offset first and the address size after it.
    if (desc->version > 4) {
        desc->unit_type = rd1();
        desc->address_size = rd1();
        desc->abbrev_offset = dio_read_address_x(nullptr, offset_size);
        switch (desc->unit_type) {
        case DW_UT_type:
        case DW_UT_split_type:
            desc->type_signature = rd_int<uint64_t>();
            desc->type_offset = dio_read_address_x(nullptr, offset_size);
            break;
        case DW_UT_skeleton:
        case DW_UT_split_compile:
            desc->dwo_id = rd_int<uint64_t>();
            break;
        default:
            break;
        }
    } else {
        desc->abbrev_offset = dio_read_address_x(nullptr, offset_size);
        desc->address_size = rd1();
        if (cur.section->name != nullptr && strcmp(cur.section->name, ".debug_types") == 0) {
            desc->type_signature = rd_int<uint64_t>();
            desc->type_offset = dio_read_address_x(nullptr, offset_size);
        }
    }
    // Done last, since the widths depend on the version, format and address size just read.
    set_widths(desc, cur.section);
}

void dio_read_unit(UnitDescriptor *desc, DioEntryCallBack callback) {
    dio_start_unit(desc);
    // A DWARF 1 unit starts with size 0, so entries are read until its unit entry supplies the
    // size; from then on the end position stops the loop.
    while (desc->unit_size == 0 || cur.pos < desc->unit_offset + desc->unit_size)
        dio_read_entry(callback, DIO_FILTER_ALL);
    cur.unit = nullptr;
}

void dio_start_unit(UnitDescriptor *desc) {
    dio_read_unit_header(desc);
    if (desc->version != 1) {
        ElfSection *section = cur.section;
        const uint64_t after_header = cur.pos;
        FileRecord *rec = file_record(section->file);
        if (rec->pub.debug_abbrev == nullptr)
            rec->pub.debug_abbrev = dio_find_section(section->file, ".debug_abbrev");
        ElfSection *abbrev = rec->pub.debug_abbrev;
        // The header's offset is relocated and may include the section's address; subtracting that
        // gives a position inside .debug_abbrev.
        const uint64_t offset = desc->abbrev_offset - abbrev->address;
        auto it = rec->tables.find(offset);
        if (it != rec->tables.end()) {
            desc->abbrevs = it->second;
        } else {
            dio_exit_section();
            dio_enter_section(nullptr, abbrev, offset);
            DioAbbrevTable *t = parse_abbrev_table();
            // Stored only after the parse succeeded, so a table that raised an error is not cached
            // and a later unit would parse it again.
            rec->tables.emplace(offset, t);
            desc->abbrevs = t;
        }
        // Parsing may have moved the cursor to .debug_abbrev. Entering again restores section and
        // position and sets the widths of this unit.
        dio_enter_section(desc, section, after_header);
        if (desc->version > 4) {
            // The base attributes can come after index forms that depend on them in the same
            // entry. A first pass collects just the bases, then the position goes back so the
            // caller reads the entry with them known.
            dio_read_entry(dio_read_unit_base_offsets, DIO_FILTER_BASES);
            dio_set_pos(after_header);
        }
    }
}

int dio_read_entry(DioEntryCallBack callback, uint16_t filter) {
    dio_entry_pos = cur.pos;
    UnitDescriptor *u = cur.unit;
    if (u == nullptr)
        dio_error("No unit to read entries of");
    if (u->version == 1)
        return read_entry_v1(callback, filter);
    uint64_t code = rd_uleb();
    if (code == 0)
        return 0;
    const DioAbbreviation *a = find_abbrev(u->abbrevs, code);
    const uint16_t tag = a->tag;
    const bool calls_ends = filter == DIO_FILTER_ALL || filter == DIO_FILTER_CODE;
    if (calls_ends && callback != nullptr)
        callback(tag, 0, a->has_children ? 3 : 2);
    const DioAttrSpec *spec = a->specs;
    const DioAttrSpec *spec_end = spec + a->attr_cnt;
    for (; spec < spec_end; spec++) {
        uint16_t form = spec->form;
        if (form == DW_FORM_indirect) {
            // The real form stands in the entry in front of the value. It replaces the indirect
            // one, so the callback receives the form actually used.
            uint64_t real = rd_uleb();
            if (real > 0xFFFF)
                dio_fmt_error("Invalid FORM code 0x%04" PRIx64, real);
            form = static_cast<uint16_t>(real);
        }
        const uint16_t attr = spec->attr;
        const bool pass = attr != 0 && passes(attr, filter);
        // The order of the test matters: skip_form moves the cursor, so it must not run for an
        // attribute that is to be decoded. When it cannot size the form, decode consumes the value
        // and the callback is not told.
        if (!pass && skip_form(form))
            continue;
        decode(attr, form, spec->implicit_const);
        // Attribute code 0 is not a DWARF attribute; the callback would take it for the start
        // or end of an entry.
        if (pass && callback != nullptr)
            callback(tag, attr, form);
    }
    if (calls_ends && callback != nullptr)
        callback(tag, 0, 0);
    return 1;
}

bool dio_is_unit_tag(uint16_t tag) {
    return tag == DW_TAG_compile_unit || tag == DW_TAG_partial_unit || tag == DW_TAG_type_unit;
}

ElfSection *dio_find_section(ElfFile *file, const char *name) {
    ElfSection *found = nullptr;
    // Index 0 of an ELF section table is the reserved null entry. The loop goes on after a match
    // so that a second section of the same name is noticed.
    for (uint32_t i = 1; i < file->section_cnt; i++) {
        ElfSection *sec = file->sections + i;
        if (sec->name == nullptr || strcmp(sec->name, name) != 0)
            continue;
        if (found != nullptr)
            dio_fmt_error("More than one %s section in a file", name);
        found = sec;
    }
    if (found == nullptr)
        dio_fmt_error("Section %s not found", name);
    return found;
}

uint64_t dio_read_table_entry(ElfSection *section, uint64_t offset, unsigned size,
                              ElfSection **target) {
    if (elf_load(section) < 0)
        exception(errno);
    const uint64_t sec_size = section->data != nullptr ? section->size : 0;
    if (offset > sec_size)
        dio_fmt_error("Invalid offset in '%s' section", section_name(section));
    // The offset was checked first, so the subtraction cannot wrap. The error is raised directly
    // and not through raise_at, so the text names this table's section and offset, and the cursor
    // stays usable.
    if (size > sec_size - offset) {
        int err = set_fmt_errno(ERR_EOF,
                                "Cannot read past the end of the section (section %s, offset "
                                "0x%" PRIx64 ")",
                                section_name(section), offset);
        exception(err);
    }
    const uint8_t *p = static_cast<const uint8_t *>(section->data) + offset;
    uint64_t v;
    switch (size) {
    case 1:
        v = p[0];
        break;
    case 2:
        v = elf_read_int<uint16_t>(section->file, p);
        break;
    case 4:
        v = elf_read_int<uint32_t>(section->file, p);
        break;
    case 8:
        v = elf_read_int<uint64_t>(section->file, p);
        break;
    default:
        dio_code_error(ERR_INV_DATA_SIZE, "Invalid data size");
    }
    ElfSection *to = nullptr;
    if (section->relocation != nullptr)
        elf_relocate(section, offset, size, &v, &to);
    if (target != nullptr)
        *target = to;
    return v;
}

DioFileData *dio_file_data(ElfFile *file) {
    // The pointer stays valid until close_file deletes the record.
    return &file_record(file)->pub;
}
