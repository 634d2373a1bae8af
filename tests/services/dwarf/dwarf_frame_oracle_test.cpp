// The call frame information reader against readelf's interpreted frame dump: for every row of
// every FDE, at the row's first and last byte, the CFA rule, the return-address rule and the
// rules of the callee-saved registers equal the row, and the range found lies inside the row.
// Fixtures: one program from gcc and clang at -O0 and -O2 with .eh_frame, with .debug_frame for
// its own code, and the system's libc.so.6.
#include <gtest/gtest.h>

#include <elf.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "services/dwarf/dwarf_frame.h"
#include "services/dwarf/dwarf_frame_test_support.h"
#include "services/elf/elf.h"
#include "services/elf/elf_test_support.h"

namespace {

// One line of readelf's table. The rules hold from loc up to the loc of the next row, or up to the
// end of the FDE for the last row, so a row carries no end of its own.
struct Row {
    uint64_t loc;
    std::map<std::string, std::string> rules; // column name (CFA, rbx, ..., ra) -> rule
};
// An entry covers the half-open range from start to end. The offset is relative to its section, so
// it identifies an entry only together with the section name.
struct Fde {
    std::string section;
    uint64_t offset;
    uint64_t start, end;
    bool signal_frame;
    std::vector<Row> rows;
};

// Words of a line; a register rule "r3 (rbx)" becomes the one word "rbx".
std::vector<std::string> split(const std::string &line) {
    std::istringstream s(line);
    std::vector<std::string> w;
    std::string x;
    while (s >> x) {
        // The parenthesized name replaces the word before it, so the header and the data rows keep
        // the same number of columns. At least one character must stand between the parentheses,
        // and there must be a word to replace.
        if (x.size() > 2 && x.front() == '(' && x.back() == ')' && !w.empty())
            w.back() = x.substr(1, x.size() - 2);
        else
            w.push_back(x);
    }
    return w;
}

// Parses "readelf --debug-dump=frames-interp". An FDE without rows of its own takes the initial
// row of its CIE at its start.
std::vector<Fde> readelf_frames(const std::string &path) {
    const std::string text = elf_test::run("readelf --debug-dump=frames-interp '" + path + "'");
    std::vector<Fde> fdes;
    std::map<std::pair<std::string, uint64_t>, Row> cie_rows;
    std::map<std::pair<std::string, uint64_t>, bool> cie_signal;
    std::string section;
    std::vector<std::string> header;
    // The kind of entry the current lines belong to, which decides where a parsed row is stored. A
    // new section resets it, so lines before the first entry are ignored.
    enum { NONE, CIE, FDE } in = NONE;
    uint64_t cie_offset = 0;
    for (const std::string &line : elf_test::lines(text)) {
        if (line.rfind("Contents of the ", 0) == 0) {
            section = split(line)[3];
            in = NONE;
            continue;
        }
        std::vector<std::string> w = split(line);
        if (w.size() >= 4 && w[3] == "CIE") {
            in = CIE;
            cie_offset = elf_test::hex(w[0]);
            // The key includes the section because the offsets of .eh_frame and .debug_frame
            // overlap. The fifth word counts as the augmentation only if it starts with a quote,
            // as in "zRS", where the S marks a signal frame.
            cie_signal[{section, cie_offset}] =
                w.size() > 4 && w[4].find('S') != std::string::npos && w[4][0] == '"';
            header.clear();
            continue;
        }
        if (w.size() >= 6 && w[3] == "FDE") {
            in = FDE;
            Fde f;
            f.section = section;
            f.offset = elf_test::hex(w[0]);
            // The words look like "cie=00000000" and "pc=1060..1086": four and three characters of
            // prefix are dropped, and the rest of the second is cut at the two dots into start and
            // end.
            const uint64_t cie = elf_test::hex(w[4].substr(4));
            const std::string pc = w[5].substr(3);
            const size_t dots = pc.find("..");
            f.start = elf_test::hex(pc.substr(0, dots));
            f.end = elf_test::hex(pc.substr(dots + 2));
            // This relies on the CIE being printed before its FDE. With an unknown CIE the flag
            // comes out false and no initial row is added.
            f.signal_frame = cie_signal[{section, cie}];
            auto it = cie_rows.find({section, cie});
            if (it != cie_rows.end()) {
                Row r = it->second;
                r.loc = f.start;
                f.rows.push_back(r);
            }
            // Stored before its rows are read, since the rows that follow are appended to
            // fdes.back().
            fdes.push_back(f);
            header.clear();
            continue;
        }
        if (!w.empty() && w[0] == "LOC") {
            header.assign(w.begin() + 1, w.end());
            // The table has rows for this FDE, so the row borrowed from the CIE is dropped;
            // keeping it would list the start of the function twice.
            if (in == FDE)
                fdes.back().rows.clear();
            continue;
        }
        // A data row has one word per header column plus the address: with the columns CFA, rbx
        // and ra, exactly four. The header is cleared at each new entry, so a row is never read
        // with the column names of an earlier one.
        if (in == NONE || header.empty() || w.size() != header.size() + 1 || w[0].size() < 8)
            continue;
        Row r;
        r.loc = elf_test::hex(w[0]);
        for (size_t i = 0; i < header.size(); i++)
            r.rules[header[i]] = w[i + 1];
        // A later row of the same CIE overwrites the earlier one, so the last one is what its FDEs
        // inherit.
        if (in == CIE)
            cie_rows[{section, cie_offset}] = r;
        else
            fdes.back().rows.push_back(r);
    }
    return fdes;
}

// readelf writes "rsp+8"; offsets are always signed in the rendering of the commands.
std::string normal_cfa(const std::string &s) {
    if (s == "exp")
        return s;
    // For "rsp+8" the sign is at index 3: "rsp" is kept, and "+8" is parsed with its sign and
    // written again by signed_text. A bare register gets "+0".
    const size_t p = s.find_first_of("+-");
    if (p == std::string::npos)
        return s + "+0";
    return s.substr(0, p) + cfi_test::signed_text(std::stoll(s.substr(p)));
}

// Only c and v rules, such as "c-16", carry a number to rewrite. The check for a sign in second
// place lets other rules, including register names that begin with these letters, pass unchanged.
std::string normal_rule(const std::string &s) {
    if ((s[0] == 'c' || s[0] == 'v') && s.size() > 1 && (s[1] == '+' || s[1] == '-'))
        return s.substr(0, 1) + cfi_test::signed_text(std::stoll(s.substr(1)));
    return s;
}

ElfSection *code_section(ElfFile *file, uint64_t addr) {
    // Index 0 is the reserved null section of ELF.
    for (uint32_t i = 1; i < file->section_cnt; i++) {
        ElfSection *s = file->sections + i;
        // The lower bound is tested first so that the unsigned subtraction cannot wrap. Comparing
        // the distance with the size also avoids overflow in address plus size.
        if ((s->flags & SHF_EXECINSTR) != 0 && addr >= s->address && addr - s->address < s->size)
            return s;
    }
    return nullptr;
}

// The registers that the System V x86-64 ABI has a callee preserve, without rsp.
const char *const callee_saved[] = {"rbx", "rbp", "r12", "r13", "r14", "r15"};

class CfiOracle : public cfi_test::ThreadFixture {
  protected:
    // Checks every row; returns the number of addresses checked.
    size_t check_file(const std::string &path) {
        ElfFile *file = elf_open(path.c_str());
        // EXPECT with an explicit return, because the ASSERT macros need a function that returns
        // void. The result 0 also fails the callers' lower bounds.
        EXPECT_NE(file, nullptr) << path;
        if (file == nullptr)
            return 0;
        std::vector<Fde> fdes = readelf_frames(path);
        EXPECT_FALSE(fdes.empty()) << path;
        // .debug_frame is searched first: .eh_frame rows of code it covers are not reached.
        std::vector<std::pair<uint64_t, uint64_t>> debug_frame;
        for (const Fde &f : fdes) {
            if (f.section == ".debug_frame")
                debug_frame.push_back({f.start, f.end});
        }
        size_t checked = 0;
        int failures = 0;
        for (const Fde &f : fdes) {
            if (f.start == f.end || f.rows.empty())
                continue;
            bool shadowed = false;
            // Two half-open ranges overlap when each starts before the other ends: 0x1000..0x1040
            // and 0x1040..0x1080 only touch and do not count. One overlap is enough to skip the
            // whole FDE.
            for (auto &r : debug_frame)
                shadowed |= f.section != ".debug_frame" && f.start < r.second && r.first < f.end;
            if (shadowed)
                continue;
            // Stops checking rows once ten addresses have failed, so a systematic error does not
            // flood the log. A row adds up to two failures, so the total may reach eleven.
            for (size_t i = 0; i < f.rows.size() && failures < 10; i++) {
                const Row &row = f.rows[i];
                const uint64_t next = i + 1 < f.rows.size() ? f.rows[i + 1].loc : f.end;
                // An empty row covers no address, and next - 1 would lie before it.
                if (next <= row.loc || row.loc < f.start)
                    continue;
                // A row from 0x1000 to 0x1004 is checked at 0x1000 and 0x1003. For a row of one
                // byte both are the same address, which is then counted twice.
                for (uint64_t a : {row.loc, next - 1}) {
                    if (!check_row(file, f, row, next, a))
                        failures++;
                    checked++;
                }
            }
        }
        EXPECT_EQ(failures, 0) << path;
        return checked;
    }

    bool check_row(ElfFile *file, const Fde &f, const Row &row, uint64_t next, uint64_t a) {
        std::ostringstream where;
        where << f.section << " FDE at 0x" << std::hex << f.offset << ", address 0x" << a;
        // The lookup must come first: the checks below compare the dwarf_stack_trace values and
        // the thread's registers as they stand after it. If it reports an error there is nothing
        // to compare.
        const std::string err = cfi_test::lookup(thread, file, code_section(file, a), a);
        if (!err.empty()) {
            ADD_FAILURE() << where.str() << ": " << err;
            return false;
        }
        bool ok = true;
        // Reports a mismatch and goes on, so one address can show several differences while
        // check_file counts it as one failure.
        auto expect = [&](bool cond, const std::string &what) {
            if (!cond) {
                ADD_FAILURE() << where.str() << ": " << what;
                ok = false;
            }
        };
        // The range must contain the address and stay inside the row, but it may be shorter. For a
        // row 0x1000..0x1010 and address 0x100f, a range of 8 bytes at 0x1008 passes, since its
        // end equals next.
        expect(dwarf_stack_trace_size > 0 && dwarf_stack_trace_addr >= row.loc &&
                   a >= dwarf_stack_trace_addr &&
                   a - dwarf_stack_trace_addr < dwarf_stack_trace_size &&
                   dwarf_stack_trace_addr + dwarf_stack_trace_size <= next,
               "range " + std::to_string(dwarf_stack_trace_addr) + "+" +
                   std::to_string(dwarf_stack_trace_size) + " outside the row");
        const std::string cfa = cfi_test::render_cfa(dwarf_stack_trace_fp);
        expect(cfa == normal_cfa(row.rules.at("CFA")),
               "CFA " + cfa + ", readelf " + row.rules.at("CFA"));
        std::map<std::string, std::string> regs = cfi_test::render_regs(thread);
        // A register without a rendered rule reads as "u", undefined.
        auto get = [&](const std::string &name) {
            auto it = regs.find(name);
            return it == regs.end() ? std::string("u") : it->second;
        };
        // Unlike the callee-saved registers, the return address has no default: a row without an
        // ra column fails.
        auto ra = row.rules.find("ra");
        expect(ra != row.rules.end() && get("ra") == normal_rule(ra->second),
               "ra " + get("ra") + ", readelf " + (ra != row.rules.end() ? ra->second : "-"));
        for (const char *name : callee_saved) {
            auto it = row.rules.find(name);
            // Columns readelf leaves out or shows undefined keep the machine default: same value.
            std::string want = it == row.rules.end() || it->second == "u" ? "s" : it->second;
            expect(get(name) == normal_rule(want),
                   std::string(name) + " " + get(name) + ", readelf " + want);
        }
        expect(dwarf_stack_trace_signal_frame == (f.signal_frame ? 1 : 0), "signal-frame flag");
        return ok;
    }
};

std::string cfi_fixture(const std::string &name) {
    return std::string(QRX_BUILD_DIR) + "/tests/fixtures/cfi/" + name;
}

TEST_F(CfiOracle, FixturesMatchReadelfAtEveryRowBoundary) {
    for (const char *name :
         {"gcc_O0", "gcc_O2", "gcc_debug_frame", "clang_O0", "clang_O2", "clang_debug_frame"}) {
        const std::string path = cfi_fixture(name);
        if (access(path.c_str(), R_OK) != 0) {
            // Only fixtures whose name starts with "clang" may be absent; a missing gcc fixture
            // fails the test.
            EXPECT_EQ(std::string(name).rfind("clang", 0), 0u) << path << " missing";
            continue;
        }
        SCOPED_TRACE(name);
        // The lower bound keeps the test from passing when the parser finds no rows or every FDE
        // is skipped.
        EXPECT_GT(check_file(path), 10u);
    }
}

TEST_F(CfiOracle, DebugFrameFixturesAreReadFromDebugFrame) {
    const std::string path = cfi_fixture("gcc_debug_frame");
    std::vector<Fde> fdes = readelf_frames(path);
    size_t debug_frame = 0;
    // Counts readelf's entries only, which ensures that the fixture has .debug_frame FDEs for the
    // row comparison to work on.
    for (const Fde &f : fdes)
        debug_frame += f.section == ".debug_frame" ? 1 : 0;
    EXPECT_GE(debug_frame, 5u); // main and the four functions of the fixture at least
}

TEST_F(CfiOracle, LibcMatchesReadelfAtEveryRowBoundary) {
    const char *libc = "/lib/x86_64-linux-gnu/libc.so.6";
    if (access(libc, R_OK) != 0)
        GTEST_SKIP() << "no " << libc;
    EXPECT_GT(check_file(libc), 10000u);
    // glibc's signal return trampoline comes with a "zRS" CIE: the flag must have been seen.
    bool any_signal = false;
    // The dump is parsed a second time because check_file returns only a count.
    for (const Fde &f : readelf_frames(libc))
        any_signal |= f.signal_frame;
    EXPECT_TRUE(any_signal);
}

TEST_F(CfiOracle, RelocatableObjectsKeyEntriesByTheirCodeSection) {
    // Every function of the objects sits at 0 of its own section: only the section an FDE's
    // start is relocated against tells the entries apart. The rows must equal those of the same
    // code linked into a program, shifted to the function's address.
    const std::string exe = cfi_fixture("gcc_sections");
    std::map<std::string, uint64_t> functions;
    for (const std::string &line : elf_test::lines(elf_test::run("nm '" + exe + "'"))) {
        std::vector<std::string> w = split(line);
        // Symbols in a text section, global or local. Undefined symbols have no address, give only
        // two words and drop out here.
        if (w.size() == 3 && (w[1] == "T" || w[1] == "t"))
            functions[w[2]] = elf_test::hex(w[0]);
    }
    const std::vector<Fde> fdes = readelf_frames(exe);
    for (const char *object : {"gcc_sections_debug_frame.o", "gcc_sections_eh_frame.o"}) {
        SCOPED_TRACE(object);
        ElfFile *obj = elf_open(cfi_fixture(object).c_str());
        ASSERT_NE(obj, nullptr);
        unsigned checked = 0;
        for (const char *name : {"leaf", "many_saved", "vla", "recurse", "sum", "main"}) {
            SCOPED_TRACE(name);
            ASSERT_EQ(functions.count(name), 1u);
            const uint64_t base = functions[name];
            ElfSection *code = nullptr;
            for (uint32_t i = 1; i < obj->section_cnt; i++) {
                const char *sn = obj->sections[i].name;
                const std::string suffix = std::string(".") + name;
                // The dot belongs to the suffix, so ".text.sum" matches "sum" but ".text.checksum"
                // does not. A section with a longer prefix, such as ".text.startup.main", still
                // matches "main".
                if (sn != nullptr && (obj->sections[i].flags & SHF_EXECINSTR) != 0 &&
                    strlen(sn) > suffix.size() &&
                    std::string(sn).compare(strlen(sn) - suffix.size(), suffix.size(), suffix) == 0)
                    code = obj->sections + i;
            }
            ASSERT_NE(code, nullptr);
            const Fde *fde = nullptr;
            for (const Fde &f : fdes) {
                // Both objects are compared with the .debug_frame rows of the program, including
                // the one whose entries are in .eh_frame.
                if (f.start == base && f.section == ".debug_frame")
                    fde = &f;
            }
            ASSERT_NE(fde, nullptr);
            for (size_t i = 0; i < fde->rows.size(); i++) {
                const uint64_t next = i + 1 < fde->rows.size() ? fde->rows[i + 1].loc : fde->end;
                // Turns the program address into an offset in the function's section: with base
                // 0x1139, a row at 0x1149 is looked up at 0x10.
                const uint64_t at = fde->rows[i].loc - base;
                ASSERT_EQ(cfi_test::lookup(thread, obj, code, at), "");
                EXPECT_EQ(cfi_test::render_cfa(dwarf_stack_trace_fp),
                          normal_cfa(fde->rows[i].rules.at("CFA")))
                    << "offset " << at;
                // Stricter than check_row: the range must equal the row exactly, with both ends
                // relative to the section.
                EXPECT_EQ(dwarf_stack_trace_addr, at);
                EXPECT_EQ(dwarf_stack_trace_addr + dwarf_stack_trace_size, next - base);
                checked++;
            }
        }
        EXPECT_GT(checked, 10u);
    }
}

} // namespace
