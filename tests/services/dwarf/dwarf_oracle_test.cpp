// Differential tests against llvm-dwarfdump on the fixtures of the build: the unit lists, the
// object trees (offsets, tags, names, nesting) and the line tables of the cache must agree with
// what llvm-dwarfdump --debug-info, --debug-types and --debug-line print.
#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "dwarf_test_support.h"
#include "services/dwarf/dwarf_lines.h"

using namespace dwarf_test;
using elf_test::lines;
using elf_test::run;

namespace dwarf_test {

// Turns a tag number into the text the dumper prints, so both sides compare as strings. A tag
// missing from the table falls back to hexadecimal: 0x2e gives DW_TAG_subprogram, 0x1234 gives
// DW_TAG_0x1234. A fixture that brings in a new named tag therefore needs a new row here, or its
// entries will not match.
std::string tag_name(uint16_t tag) {
    static const std::map<uint16_t, const char *> names = {
        {0x01, "array_type"},
        {0x02, "class_type"},
        {0x04, "enumeration_type"},
        {0x05, "formal_parameter"},
        {0x0a, "label"},
        {0x0b, "lexical_block"},
        {0x0d, "member"},
        {0x0f, "pointer_type"},
        {0x11, "compile_unit"},
        {0x13, "structure_type"},
        {0x15, "subroutine_type"},
        {0x16, "typedef"},
        {0x17, "union_type"},
        {0x18, "unspecified_parameters"},
        {0x1d, "inlined_subroutine"},
        {0x21, "subrange_type"},
        {0x24, "base_type"},
        {0x26, "const_type"},
        {0x28, "enumerator"},
        {0x2e, "subprogram"},
        {0x34, "variable"},
        {0x35, "volatile_type"},
        {0x37, "restrict_type"},
        {0x3c, "partial_unit"},
        {0x3d, "imported_unit"},
        {0x41, "type_unit"},
        {0x48, "call_site"},
        {0x49, "call_site_parameter"},
        {0x4109, "GNU_call_site"},
        {0x410a, "GNU_call_site_parameter"},
    };
    auto it = names.find(tag);
    if (it != names.end())
        return std::string("DW_TAG_") + it->second;
    char buf[32];
    snprintf(buf, sizeof buf, "DW_TAG_0x%x", tag);
    return buf;
}

} // namespace dwarf_test

namespace {

// Takes the text between the first and the last double quote, so quotes inside a name are kept. A
// line with no quote or a single one gives an empty string, since then b is not beyond a.
std::string quoted(const std::string &line) {
    size_t a = line.find('"');
    size_t b = line.rfind('"');
    if (a == std::string::npos || b <= a)
        return "";
    return line.substr(a + 1, b - a - 1);
}

// Filled by both oracle_info and our_info, so the two sides can be compared element by element;
// the order of the vectors matters.
struct OracleInfo {
    std::vector<UnitHeader> units;
    std::vector<Entry> entries;
};

// llvm-dwarfdump --debug-info --debug-types (or the sections given): unit headers and entries in
// file order.
OracleInfo oracle_info(const std::string &path,
                       const std::string &sections = "--debug-info --debug-types") {
    OracleInfo out;
    std::string section;
    Entry *cur = nullptr;
    bool own_name = false;
    for (const std::string &line :
         lines(run("llvm-dwarfdump " + sections + " '" + path + "' 2>/dev/null"))) {
        if (line.find(" contents:") != std::string::npos) {
            section = line.substr(0, line.find(" contents:"));
            // Forget the entry of the section before, so that no attribute line is credited to it.
            cur = nullptr;
            continue;
        }
        // An offset of eight hex digits puts the colon at index 10, and the text starts at index
        // 12. Attribute lines are indented, so they fail the test for 0x at the start and fall
        // through to the code below.
        if (line.rfind("0x", 0) == 0 && line.size() > 12 && line[10] == ':') {
            uint64_t offset = strtoull(line.c_str(), nullptr, 16);
            std::string rest = line.substr(12);
            if (rest.find(" Unit: ") != std::string::npos) {
                UnitHeader u;
                u.section = section;
                u.offset = offset;
                size_t v = rest.find("version = ");
                // The text "version = " is 10 characters long; base 16 also accepts the 0x prefix
                // of the number that follows.
                u.version = static_cast<unsigned>(strtoul(rest.c_str() + v + 10, nullptr, 16));
                out.units.push_back(u);
                cur = nullptr;
                continue;
            }
            size_t spaces = rest.find_first_not_of(' ');
            std::string what = rest.substr(spaces);
            // NULL closes a list of siblings. It is no object in our tree, so it is not recorded.
            if (what == "NULL") {
                cur = nullptr;
                continue;
            }
            Entry e;
            e.offset = offset;
            // Each level of nesting indents by two more spaces: the unit entry has 0 and depth 0,
            // an entry with 4 spaces has depth 2.
            e.depth = static_cast<int>(spaces / 2);
            e.tag = what;
            out.entries.push_back(e);
            // The push may move the vector's storage and leave older pointers dangling. This is
            // sound only because cur is set again after each push.
            cur = &out.entries.back();
            own_name = false;
            continue;
        }
        if (cur == nullptr)
            continue;
        size_t at = line.find_first_not_of(' ');
        if (at == std::string::npos)
            continue;
        // The attribute name ends at the first tab, space or parenthesis. If there is none, the
        // count is huge and substr stops at the end of the line.
        std::string attr = line.substr(at, line.find_first_of("\t (", at) - at);
        if (attr == "DW_AT_name") {
            std::string n = quoted(line);
            // A line containing "()" is recorded as "?" in place of its quoted text.
            cur->name = line.find("()") != std::string::npos ? "?" : n;
            // An entry's own name wins in either order: it overwrites a name borrowed earlier from
            // a specification or abstract origin, and this flag keeps a later reference from
            // replacing it.
            own_name = true;
        } else if (!own_name &&
                   (attr == "DW_AT_specification" || attr == "DW_AT_abstract_origin")) {
            // An entry without a name of its own takes the one quoted on the reference line. A
            // reference marked <alt is recorded as "?" instead.
            cur->name = line.find("<alt") != std::string::npos ? "?" : quoted(line);
        }
    }
    return out;
}

// Walks the tree depth first, parent before children and siblings in list order, which is the
// order in which the dumper prints entries. Loading children can fail, so the caller runs this
// inside trapped.
void dump_tree(ObjectInfo *obj, int depth, std::vector<Entry> *out) {
    Entry e;
    // Object ids include the section's address, while the dumper prints offsets from the start of
    // the section.
    e.offset = obj->id - obj->unit->desc.section->address;
    e.depth = depth;
    e.tag = tag_name(obj->tag);
    e.name = obj->name != nullptr ? obj->name : "";
    out->push_back(e);
    for (ObjectInfo *c = get_dwarf_children(obj); c != nullptr; c = c->sibling)
        dump_tree(c, depth + 1, out);
}

// Our units and trees, in the oracle's order: .debug_info, then .debug_types.
OracleInfo our_info(DwarfCache *cache) {
    OracleInfo out;
    ElfFile *file = cache->file;
    for (const char *name : {".debug_info", ".debug_types"}) {
        // Section 0 is the reserved null entry in ELF. The loop does not stop at the first match,
        // because an object file may hold several sections of the same name.
        for (uint32_t i = 1; i < file->section_cnt; i++) {
            ElfSection *sec = file->sections + i;
            if (sec->name == nullptr || strcmp(sec->name, name) != 0)
                continue;
            // The cache's section tables are indexed by the same number as the file's sections.
            const DwarfSectionTable *t = cache->sections + i;
            for (uint32_t k = 0; k < t->unit_cnt; k++) {
                CompUnit *u = t->units[k];
                out.units.push_back(UnitHeader{name, u->desc.unit_offset, u->desc.version});
                dump_tree(u->unit_object, 0, &out.entries);
            }
        }
    }
    return out;
}

// --- Line tables ---

struct OracleRow {
    uint64_t address;
    unsigned line;
    unsigned file;
    bool end_sequence;
};

// One line table as printed. Directories and files are maps keyed by the printed index, because
// numbering starts at 1 before DWARF 5 and at 0 from then on.
struct OracleTable {
    unsigned version = 0;
    std::map<unsigned, std::string> dirs;
    std::map<unsigned, std::pair<std::string, unsigned>> files; // name, dir index
    std::vector<OracleRow> rows;
};

// Parses the line tables, keyed by their offset in .debug_line, which is the value a unit's
// line_offset is looked up with. The parser is stateful: a table heading selects t, and a
// file_names line selects the file that the name and dir_index lines after it fill in.
std::map<uint64_t, OracleTable> oracle_lines(const std::string &path) {
    std::map<uint64_t, OracleTable> out;
    OracleTable *t = nullptr;
    unsigned file_index = 0;
    for (const std::string &line :
         lines(run("llvm-dwarfdump --debug-line '" + path + "' 2>/dev/null"))) {
        if (line.rfind("debug_line[", 0) == 0) {
            // The number starts after the 11 characters of "debug_line[". Adding more tables does
            // not move map elements, so t stays valid.
            t = &out[strtoull(line.c_str() + 11, nullptr, 16)];
            continue;
        }
        if (t == nullptr)
            continue;
        std::vector<std::string> w = elf_test::words(line);
        if (w.empty())
            continue;
        if (w[0] == "version:") {
            t->version = static_cast<unsigned>(atoi(w[1].c_str()));
        } else if (line.rfind("include_directories[", 0) == 0) {
            unsigned i = static_cast<unsigned>(atoi(line.c_str() + 20));
            t->dirs[i] = line.substr(line.find('"') + 1, line.rfind('"') - line.find('"') - 1);
        } else if (line.rfind("file_names[", 0) == 0) {
            // Kept for the following lines, which do not repeat the index. atoi skips the spaces
            // that pad it.
            file_index = static_cast<unsigned>(atoi(line.c_str() + 11));
        } else if (w[0] == "name:") {
            t->files[file_index].first =
                line.substr(line.find('"') + 1, line.rfind('"') - line.find('"') - 1);
        } else if (w[0] == "dir_index:") {
            t->files[file_index].second = static_cast<unsigned>(atoi(w[1].c_str()));
        } else if (w[0].rfind("0x", 0) == 0 && w.size() >= 6) {
            // The columns are address, line, column, file and then further numbers and flags, so
            // the file is word 3 and word 2 is not used.
            OracleRow r;
            r.address = strtoull(w[0].c_str(), nullptr, 16);
            r.line = static_cast<unsigned>(atoi(w[1].c_str()));
            r.file = static_cast<unsigned>(atoi(w[3].c_str()));
            r.end_sequence = line.find("end_sequence") != std::string::npos;
            t->rows.push_back(r);
        }
    }
    return out;
}

// Orders by section first, because addresses in different sections cannot be compared, as in an
// object file. Rows at the same place are not before one another, so ties pass the order check.
bool state_before(const LineNumbersState &a, const LineNumbersState &b) {
    return a.section != b.section ? a.section < b.section : a.address < b.address;
}

// An absolute name ignores the directory; otherwise "/src" and "a.c" give "/src/a.c". A null
// pointer counts as an empty string.
std::string join(const char *dir, const char *name) {
    std::string d = dir != nullptr ? dir : "";
    std::string n = name != nullptr ? name : "";
    if (!n.empty() && n[0] == '/')
        return n;
    return d + "/" + n;
}

// Builds the full path for a file index of the oracle's table, or "?" when the index is not
// listed. Before DWARF 5, directory 0 is the compilation directory and is not in the table, so it
// comes from the unit; DWARF 5 lists it like the others.
std::string oracle_file(const OracleTable &t, unsigned index, const char *comp_dir) {
    auto it = t.files.find(index);
    if (it == t.files.end())
        return "?";
    const std::string &name = it->second.first;
    unsigned d = it->second.second;
    const char *dir = nullptr;
    std::string dir_text;
    if (t.version < 5 && d == 0) {
        dir = comp_dir;
    } else if (t.dirs.count(d) != 0) {
        // The copy must live until join has run, since dir points into it.
        dir_text = t.dirs.at(d);
        dir = dir_text.c_str();
    }
    return join(dir, name.c_str());
}

// Checks each distinct line table once, in both directions. It returns void because the ASSERT
// macros need that; a failed one leaves this function and skips the remaining units.
void compare_lines(const std::string &path, DwarfCache *cache) {
    std::map<uint64_t, OracleTable> tables = oracle_lines(path);
    std::set<uint64_t> seen;
    for (CompUnit *u = cache->units; u != nullptr; u = u->next_in_cache) {
        // The insert comes last, so a type or partial unit that is skipped does not claim the
        // offset. The compile unit sharing that table is still compared, and seen holds only
        // tables that were.
        if (u->line_section == nullptr || u->desc.unit_type == DW_UT_type ||
            strcmp(u->desc.section->name, ".debug_types") == 0 ||
            u->unit_object->tag == DW_TAG_partial_unit || !seen.insert(u->line_offset).second) {
            continue;
        }
        ASSERT_EQ(trapped([&] { load_line_numbers(u); }), "") << path;
        ASSERT_EQ(tables.count(u->line_offset), 1u) << path << " " << u->line_offset;
        const OracleTable &t = tables.at(u->line_offset);
        const LineTableData &lt = u->lines;
        // Files: the oracle's table, after our primary file 0 in DWARF 2 to 4.
        const unsigned first = t.version < 5 ? 1 : 0;
        // Two files listed give 3 entries in DWARF 4 and 2 in DWARF 5. With our file 0 in front,
        // the oracle's indexes can be used on our table unchanged.
        ASSERT_EQ(lt.file_cnt, t.files.size() + first) << path;
        for (const auto &[index, f] : t.files) {
            EXPECT_EQ(join(lt.files[index].dir, lt.files[index].name),
                      oracle_file(t, index, u->comp_dir))
                << path << " file " << index;
        }
        auto file_of = [&](unsigned index) {
            return index < lt.file_cnt ? join(lt.files[index].dir, lt.files[index].name) : "?";
        };
        // Every row we keep comes from an oracle row at its address with its file and line
        // (or is the line 1 row put before a file's first row); every (file, line) of the
        // oracle is ours; every end of a sequence is ours.
        std::multimap<uint64_t, std::pair<std::string, unsigned>> rows;
        std::set<std::pair<std::string, unsigned>> pairs;
        std::set<uint64_t> ends;
        for (const OracleRow &r : t.rows) {
            if (r.end_sequence) {
                // Only the address of an end row is compared; its file and line are merely what
                // the state machine last held.
                ends.insert(r.address);
                continue;
            }
            std::string f = oracle_file(t, r.file, u->comp_dir);
            rows.emplace(r.address, std::make_pair(f, r.line));
            pairs.emplace(f, r.line);
        }
        std::set<std::pair<std::string, unsigned>> our_pairs;
        std::set<uint64_t> our_ends;
        for (uint32_t i = 0; i < lt.state_cnt; i++) {
            const LineNumbersState &s = lt.states[i];
            if (s.flags & LINE_EndSequence) {
                our_ends.insert(s.address);
                continue;
            }
            auto key = std::make_pair(file_of(s.file), s.line);
            our_pairs.insert(key);
            auto range = rows.equal_range(s.address);
            bool found = s.line == 1 && s.flags == 0;
            for (auto it = range.first; it != range.second && !found; ++it)
                found = it->second == key;
            EXPECT_TRUE(found) << path << std::hex << " row 0x" << s.address << std::dec << " "
                               << key.first << ":" << s.line;
            if (i > 0) {
                EXPECT_FALSE(state_before(lt.states[i], lt.states[i - 1])) << path;
            }
        }
        // The address is left out here because a row repeating the file and line before it may be
        // merged away. Its pair must still appear somewhere in our table.
        for (const auto &p : pairs)
            EXPECT_EQ(our_pairs.count(p), 1u) << path << " " << p.first << ":" << p.second;
        EXPECT_EQ(our_ends, ends) << path;
        // The position index lists every state once, in file/line/column order.
        for (uint32_t i = 0; i < lt.state_cnt; i++) {
            // If one state stood at two places of the index, its single rank could not equal both,
            // so this check also rules out duplicates.
            EXPECT_EQ(lt.index[i]->rank, i);
            if (i > 0) {
                const LineNumbersState *a = lt.index[i - 1], *b = lt.index[i];
                EXPECT_TRUE(a->file < b->file || (a->file == b->file && a->line <= b->line));
            }
        }
    }
    // A DWZ file holds partial units only.
    if (path.find(".debug") == std::string::npos) {
        // Without this, a fixture whose units were all skipped would pass with nothing compared.
        EXPECT_FALSE(seen.empty()) << path;
    }
}

class DwarfOracleTest : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        ini_events_queue();
        // A skip in SetUp also keeps the test body from running, so a machine without the tool or
        // the fixture reports skipped tests, not failures.
        if (system("command -v llvm-dwarfdump >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "llvm-dwarfdump not installed";
        if (!have_fixture(GetParam()))
            GTEST_SKIP() << "fixture not built: " << GetParam();
    }
};

TEST_P(DwarfOracleTest, UnitsAndTreesAgree) {
    std::string path = fixture(GetParam());
    std::string error;
    DwarfCache *cache = open_cache(path, &error);
    ASSERT_NE(cache, nullptr) << error;
    OracleInfo want = oracle_info(path);
    OracleInfo got;
    ASSERT_EQ(trapped([&] { got = our_info(cache); }), "");
    // The dumper's error output is discarded, so a failed run looks like an empty list. This stops
    // two empty lists from counting as agreement.
    ASSERT_FALSE(want.units.empty());
    EXPECT_EQ(got.units, want.units);
    // The sizes must agree first, since the loop indexes both vectors.
    ASSERT_EQ(got.entries.size(), want.entries.size());
    for (size_t i = 0; i < want.entries.size(); i++)
        ASSERT_EQ(got.entries[i], want.entries[i]) << "entry " << i << " of " << path;
}

// find_object on a fresh cache (lazy for the big fixture) at every entry the oracle lists and at
// every 13th offset besides: an object exactly where an entry starts, of the oracle's tag, and
// none anywhere else; no lookup adds a unit.
TEST_P(DwarfOracleTest, LookupsByIdFindExactlyTheEntries) {
    std::string path = fixture(GetParam());
    std::string error;
    DwarfCache *cache = open_cache(path, &error);
    ASSERT_NE(cache, nullptr) << error;
    ElfSection *info = nullptr;
    for (uint32_t i = 1; i < cache->file->section_cnt; i++) {
        ElfSection *sec = cache->file->sections + i;
        if (sec->name != nullptr && strcmp(sec->name, ".debug_info") == 0)
            info = sec;
    }
    ASSERT_NE(info, nullptr);
    std::map<uint64_t, std::string> tags;
    // Only .debug_info is read, because entries of .debug_types can have the same offsets and
    // would overwrite tags in the map.
    for (const Entry &e : oracle_info(path, "--debug-info").entries)
        tags[e.offset] = e.tag;
    ASSERT_FALSE(tags.empty());
    std::set<uint64_t> probes;
    for (const auto &t : tags)
        probes.insert(t.first);
    // These probes mostly fall inside entries or unit headers, where nothing may be found. One
    // that hits the start of an entry merges with the probe already in the set and is expected to
    // succeed.
    for (uint64_t offset = 0; offset < info->size; offset += 13)
        probes.insert(offset);
    auto unit_cnt = [&] {
        unsigned n = 0;
        for (CompUnit *u = cache->units; u != nullptr; u = u->next_in_cache)
            n++;
        return n;
    };
    // Counted before the first lookup, as the baseline for the check at the end.
    const unsigned units = unit_cnt();
    for (uint64_t offset : probes) {
        // Ids are offsets plus the section's address, the reverse of the subtraction in dump_tree.
        ObjectInfo *o = find_object(info, offset + info->address);
        auto it = tags.find(offset);
        if (it == tags.end()) {
            ASSERT_EQ(o, nullptr) << "offset 0x" << std::hex << offset;
            continue;
        }
        ASSERT_NE(o, nullptr) << "offset 0x" << std::hex << offset;
        EXPECT_EQ(o->id, offset + info->address);
        EXPECT_EQ(tag_name(o->tag), it->second) << "offset 0x" << std::hex << offset;
    }
    EXPECT_EQ(unit_cnt(), units);
}

TEST_P(DwarfOracleTest, LineTablesAgree) {
    std::string path = fixture(GetParam());
    std::string error;
    DwarfCache *cache = open_cache(path, &error);
    ASSERT_NE(cache, nullptr) << error;
    compare_lines(path, cache);
}

// Runs the three tests above once for each of the 16 fixtures, 48 in all.
INSTANTIATE_TEST_SUITE_P(Fixtures, DwarfOracleTest,
                         ::testing::Values("gcc_dwarf4", "gcc_dwarf5", "gcc_gz", "gcc_types4",
                                           "gcc_types5", "gcc_pubnames", "gcc_o2", "gcc_big",
                                           "clang_dwarf4", "clang_dwarf5", "clang_gz",
                                           "gcc_object4.o", "gcc_object5.o", "dwz/prog_a",
                                           "dwz/prog_b", "dwz/common.debug"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "dwz/common.debug" becomes dwz_common_debug. Names must still
                             // differ after the replacement.
                             std::string n = info.param;
                             std::replace(n.begin(), n.end(), '/', '_');
                             std::replace(n.begin(), n.end(), '.', '_');
                             return n;
                         });

} // namespace
