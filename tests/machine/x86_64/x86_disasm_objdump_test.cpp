// The x86 decoder against objdump -d on real code: libc.so.6's .text (64-bit), an optimised C++
// fixture (64-bit) and a C fixture compiled for 32-bit x86. At every instruction start that
// objdump lists and both decode, the lengths must be equal and the texts equal after collapsing
// blanks and dropping objdump's "<sym>" and "#" comments, or else explained by a rule of the
// reviewed file x86_disasm_objdump.diffs beside this test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "machine/x86_64/x86_disasm.h"
#include "services/elf/elf_test_support.h"

namespace {

struct Listed {
    std::string section;
    uint64_t addr;
    std::string text;
    uint64_t size; // 0: unknown (last of a section, or before a skipped block)
};

// objdump's listing: section, address and text of each instruction, sizes from the next address.
std::vector<Listed> objdump_listing(const std::string &path, const char *options) {
    std::string out = elf_test::run(std::string("objdump -d -w --no-show-raw-insn ") + options +
                                    " '" + path + "'");
    std::vector<Listed> list;
    std::istringstream in(out);
    std::string line, section;
    auto close_last = [&](uint64_t next) {
        if (!list.empty() && list.back().section == section && list.back().size == 0 &&
            next > list.back().addr)
            list.back().size = next - list.back().addr;
    };
    while (std::getline(in, line)) {
        if (line.rfind("Disassembly of section ", 0) == 0) {
            section = line.substr(23, line.size() - 24);
        } else if (line == "\t...") {
            // A skipped block of zeros: the size of the instruction before it is unknown.
            if (!list.empty())
                list.back().size = ~uint64_t(0);
        } else {
            // "  <hex address>:\t<text>"
            size_t start = line.find_first_not_of(' ');
            size_t colon = line.find(":\t");
            if (start == 0 || start == std::string::npos || colon == std::string::npos ||
                colon <= start || line.find_first_not_of("0123456789abcdef", start) != colon)
                continue;
            uint64_t addr = std::stoull(line.substr(start, colon - start), nullptr, 16);
            close_last(addr);
            list.push_back({section, addr, line.substr(colon + 2), 0});
        }
    }
    for (Listed &l : list)
        if (l.size == ~uint64_t(0))
            l.size = 0;
    return list;
}

// Blanks collapsed and trimmed; objdump's "# ..." comment and " <sym>" names dropped. By hand
// rather than with std::regex, which is slow on some 300,000 lines under the sanitizers.
std::string normalize(const std::string &in) {
    std::string s = in.substr(0, in.find('#'));
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i] == '\t' ? ' ' : s[i];
        if (c == ' ' && i + 1 < s.size() && s[i + 1] == '<') {
            size_t close = s.find('>', i);
            if (close != std::string::npos) {
                i = close;
                continue;
            }
        }
        if (c == ' ' && (out.empty() || out.back() == ' '))
            continue;
        out += c;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// A rule of the reviewed file: a rewrite of our text or objdump's, or objdump texts whose
// instruction is not compared at all (length included).
struct Rule {
    std::string cls;
    std::string side; // "ours", "objdump" or "skip"
    std::regex pattern;
    std::string replacement;
    int used = 0;
};

std::vector<Rule> load_rules(const std::string &path) {
    std::vector<Rule> rules;
    std::ifstream in(path);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        n++;
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string field;
        while (std::getline(ss, field, '\t'))
            f.push_back(field);
        if (f.size() < 3 || (f[1] != "ours" && f[1] != "objdump" && f[1] != "skip")) {
            ADD_FAILURE() << path << ":" << n << ": malformed rule";
            continue;
        }
        rules.push_back({f[0], f[1], std::regex(f[2]), f.size() > 3 ? f[3] : "", 0});
    }
    return rules;
}

struct Totals {
    uint64_t listed = 0;
    uint64_t both = 0;
    uint64_t equal = 0;
    uint64_t by_rule = 0;
    uint64_t skipped = 0;
    std::vector<std::string> failures;
};

void compare(const std::string &path, const char *options, Disassembler fn,
             std::vector<Rule> &rules, Totals &t) {
    std::vector<uint8_t> file = elf_test::read_file(path);
    ASSERT_FALSE(file.empty()) << path;
    std::map<std::string, elf_test::ReadelfSection> sections;
    for (const elf_test::ReadelfSection &s : elf_test::readelf_sections(path))
        sections[s.name] = s;
    std::vector<Listed> list = objdump_listing(path, options);
    ASSERT_FALSE(list.empty()) << "objdump listed nothing for " << path;
    for (const Listed &l : list) {
        t.listed++;
        auto sec = sections.find(l.section);
        ASSERT_NE(sec, sections.end()) << l.section;
        const elf_test::ReadelfSection &s = sec->second;
        ASSERT_TRUE(l.addr >= s.address && l.addr < s.address + s.size);
        ASSERT_LE(s.offset + s.size, file.size());
        uint64_t off = l.addr - s.address;
        DisassemblyResult *r = fn(file.data() + s.offset + off, l.addr, s.size - off, nullptr);
        std::string ours = normalize(r->text);
        std::string theirs = normalize(l.text);
        if (ours.rfind(".byte ", 0) == 0 || theirs.find("(bad)") != std::string::npos ||
            theirs.rfind(".byte ", 0) == 0)
            continue;
        t.both++;
        bool skip = false;
        for (Rule &rule : rules) {
            if (rule.side == "skip" && std::regex_search(theirs, rule.pattern)) {
                rule.used++;
                skip = true;
                break;
            }
        }
        if (skip) {
            t.skipped++;
            continue;
        }
        std::ostringstream where;
        where << path << " " << l.section << "+" << std::hex << l.addr << ": ours \"" << ours
              << "\" size " << std::dec << r->size << ", objdump \"" << theirs << "\" size "
              << l.size;
        if (l.size != 0 && r->size != l.size) {
            t.failures.push_back("length: " + where.str());
            continue;
        }
        if (ours == theirs) {
            t.equal++;
            continue;
        }
        std::string a = ours, b = theirs;
        for (Rule &rule : rules) {
            std::string *side = rule.side == "ours" ? &a : rule.side == "objdump" ? &b : nullptr;
            if (side == nullptr)
                continue;
            std::string next = std::regex_replace(*side, rule.pattern, rule.replacement);
            if (next != *side) {
                *side = next;
                rule.used++;
            }
        }
        if (a == b)
            t.by_rule++;
        else
            t.failures.push_back("text: " + where.str() + " -> \"" + a + "\" vs \"" + b + "\"");
    }
}

void report(const char *what, const Totals &t) {
    printf("%s: %llu instructions listed by objdump, both decode %llu (%.1f%%): %llu equal, "
           "%llu by a rule, %llu not compared by a rule, %zu differences\n",
           what, (unsigned long long)t.listed, (unsigned long long)t.both,
           t.listed ? 100.0 * double(t.both) / double(t.listed) : 0.0, (unsigned long long)t.equal,
           (unsigned long long)t.by_rule, (unsigned long long)t.skipped, t.failures.size());
    for (size_t i = 0; i < t.failures.size() && i < 60; i++)
        ADD_FAILURE() << t.failures[i];
    // For reviewing the rules: every difference, appended to the file this names.
    if (const char *dump = getenv("QRX_DISASM_DIFFS_OUT")) {
        std::ofstream out(dump, std::ios::app);
        for (const std::string &f : t.failures)
            out << f << "\n";
    }
}

std::string rules_path() {
    return std::string(QRX_SOURCE_DIR) + "/tests/machine/x86_64/x86_disasm_objdump.diffs";
}

bool have_objdump() {
    return system("objdump --version >/dev/null 2>&1") == 0;
}

struct Input {
    const char *what;
    std::string path;
    const char *options;
    Disassembler fn;
};

class X86DisasmObjdump : public ::testing::TestWithParam<int> {};

TEST_P(X86DisasmObjdump, AgreesWithObjdump) {
    if (!have_objdump())
        GTEST_SKIP() << "objdump is not installed";
    const Input inputs[] = {
        {"libc.so.6 .text", "/lib/x86_64-linux-gnu/libc.so.6", "-j .text", disassemble_x86_64},
        {"C++ -O2 fixture", elf_test::fixture("disasm_cxx.o"), "", disassemble_x86_64},
        {"386 C fixture", elf_test::fixture("disasm_i386.o"), "", disassemble_x86_32},
    };
    const Input &in = inputs[GetParam()];
    if (access(in.path.c_str(), R_OK) != 0)
        GTEST_SKIP() << in.path << " is not readable";
    std::vector<Rule> rules = load_rules(rules_path());
    ASSERT_FALSE(rules.empty());
    Totals t;
    compare(in.path, in.options, in.fn, rules, t);
    report(in.what, t);
    // A decoder that fell back everywhere would compare nothing: most of real code must decode.
    EXPECT_GT(t.both, t.listed / 2);
    for (const Rule &r : rules)
        if (r.used > 0)
            printf("  rule %-24s %-8s used %d times\n", r.cls.c_str(), r.side.c_str(), r.used);
}

std::string input_name(const ::testing::TestParamInfo<int> &info) {
    static const char *const names[] = {"LibcText", "CxxFixture", "I386Fixture"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Inputs, X86DisasmObjdump, ::testing::Values(0, 1, 2), input_name);

} // namespace
