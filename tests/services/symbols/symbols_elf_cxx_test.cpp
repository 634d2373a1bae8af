// C++ names on the symbols_cxx fixture mapped into a fake process: nested namespaces walked by
// scope, overloads and template instances by name, members of a derived class and functions by
// address, each against gdb (info functions, ptype, info symbol) and llvm-dwarfdump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/elf/elf.h"
#include "services/symbols/symbols_elf.h"
#include "services/symbols/symbols_elf_addr.h"
#include "services/symbols/symbols_elf_names.h"
#include "services/symbols/symbols_elf_types.h"
#include "services/symbols/symbols_mux.h"
#include "symbols_test_support.h"

namespace {

using symtest::base;
using symtest::dwarfdump_offsets;

std::string gdb(const std::string &file, const std::string &command) {
    return elf_test::run("gdb -nx -batch -ex '" + command + "' '" + file + "' 2>/dev/null");
}

class SymbolsElfCxxTest : public symtest::MappedProcessTest {
  protected:
    void SetUp() override {
        MappedProcessTest::SetUp();
        path = elf_test::fixture("symbols_cxx");
        if (elf_open(path.c_str()) == nullptr)
            GTEST_SKIP() << "fixture not built";
        map(path);
    }
    // Every DIE found for name, best first (ELF symbols are left out).
    std::vector<ElfReaderSymbol *> dies(const char *name, Symbol *scope = nullptr) {
        std::vector<ElfReaderSymbol *> out;
        Symbol *s = nullptr;
        int rc = scope == nullptr
                     ? elf_reader_find_symbol_by_name(&ctx, STACK_NO_FRAME, 0, name, &s)
                     : elf_reader_find_symbol_in_scope(&ctx, STACK_NO_FRAME, 0, scope, name, &s);
        while (rc == 0) {
            if (elf_symbol_of(s)->obj != nullptr)
                out.push_back(elf_symbol_of(s));
            rc = elf_reader_symbol_reader.find_next_symbol(&s);
        }
        return out;
    }
    static std::string name_of(Symbol *s) {
        char *name = nullptr;
        if (elf_reader_symbol_reader.get_symbol_name(s, &name) < 0 || name == nullptr)
            return "?";
        return name;
    }
    // The name with the namespaces and classes around it (the reader's containers), as gdb
    // prints it.
    static std::string qualified(ElfReaderSymbol *s) {
        std::string q = name_of(symbol_of(s));
        Symbol *c = nullptr;
        for (int depth = 0;
             depth < 64 && elf_reader_symbol_reader.get_symbol_container(symbol_of(s), &c) == 0 &&
             c != nullptr;
             depth++) {
            s = elf_symbol_of(c);
            if (s->obj == nullptr || s->obj->tag == DW_TAG_compile_unit)
                break;
            q = name_of(c) + "::" + q;
        }
        return q;
    }
    // "int outer::inner::twice(int)": the return type, the qualified name and the parameter
    // types, all from the reader's answers about the function's type.
    std::string signature(ElfReaderSymbol *f) {
        Symbol *type = nullptr, *ret = nullptr;
        Symbol **params = nullptr;
        int count = 0;
        if (elf_reader_get_symbol_type(symbol_of(f), &type) < 0 ||
            elf_reader_get_symbol_base_type(type, &ret) < 0 ||
            elf_reader_get_symbol_children(type, &params, &count) < 0)
            return std::string("error: ") + errno_to_str(errno);
        std::string out = name_of(ret) + " " + qualified(f) + "(";
        for (int i = 0; i < count; i++)
            out += (i > 0 ? ", " : "") + name_of(params[i]);
        return out + ")";
    }
    std::string path;
};

TEST_F(SymbolsElfCxxTest, FunctionsByNameHaveGdbsSignatures) {
    // gdb's "info functions" lines, without the trailing ';', for each regular expression.
    auto oracle = [&](const std::string &regex) {
        std::set<std::string> out;
        for (std::string l : elf_test::lines(gdb(path, "info functions " + regex))) {
            size_t colon = l.find(":\t");
            if (colon != std::string::npos)
                l = l.substr(colon + 2);
            if (!l.empty() && l.back() == ';')
                out.insert(l.substr(0, l.size() - 1));
        }
        return out;
    };
    struct Case {
        const char *name;  // asked of the reader
        const char *regex; // asked of gdb
    } cases[] = {
        {"over", "^over[(]"},
        {"tmax<int>", "^tmax<int>"},
        {"tmax<double>", "^tmax<double>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::set<std::string> want = oracle(c.regex);
        ASSERT_FALSE(want.empty()) << "gdb lists no " << c.regex;
        std::vector<ElfReaderSymbol *> found = dies(c.name);
        std::set<uint64_t> offsets;
        std::set<std::string> got;
        for (ElfReaderSymbol *f : found) {
            offsets.insert(f->obj->id);
            got.insert(signature(f));
        }
        std::vector<uint64_t> dd = dwarfdump_offsets(path, c.name);
        EXPECT_EQ(offsets, std::set<uint64_t>(dd.begin(), dd.end()));
        EXPECT_EQ(got, want);
    }
}

TEST_F(SymbolsElfCxxTest, NamespacesAreWalkedByScope) {
    // outer::inner::counter and outer::counter share a name: the scope picks one.
    std::vector<ElfReaderSymbol *> outer = dies("outer");
    ASSERT_FALSE(outer.empty());
    EXPECT_EQ(outer[0]->obj->tag, DW_TAG_namespace);
    std::vector<ElfReaderSymbol *> inner = dies("inner", symbol_of(outer[0]));
    ASSERT_FALSE(inner.empty());
    // Each is a declaration in its namespace and a definition that names it.
    std::vector<uint64_t> counters = dwarfdump_offsets(path, "counter");
    struct Case {
        ElfReaderSymbol *scope;
        const char *want;
    } cases[] = {{inner[0], "outer::inner::counter"}, {outer[0], "outer::counter"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want);
        std::vector<ElfReaderSymbol *> got = dies("counter", symbol_of(c.scope));
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(qualified(got[0]), c.want);
        EXPECT_NE(std::find(counters.begin(), counters.end(), got[0]->obj->id), counters.end());
    }
    std::vector<ElfReaderSymbol *> twice = dies("twice", symbol_of(inner[0]));
    ASSERT_FALSE(twice.empty());
    EXPECT_EQ(signature(twice[0]), "int outer::inner::twice(int)");
    EXPECT_TRUE(dies("twice", symbol_of(outer[0])).empty()) << "found outside its namespace";
}

TEST_F(SymbolsElfCxxTest, MembersOfADerivedClassAsGdbsPtype) {
    // gdb's ptype: the base after ": public", data members and methods by name (gdb does not
    // print artificial members).
    std::string text = gdb(path, "ptype Derived");
    std::set<std::string> data, methods;
    for (std::string l : elf_test::lines(text)) {
        if (l.find("type =") != std::string::npos || l.find('{') != std::string::npos ||
            l.find('}') != std::string::npos || l.find(':') != std::string::npos)
            continue;
        size_t paren = l.find('(');
        std::string head = l.substr(0, paren == std::string::npos ? l.find(';') : paren);
        size_t space = head.find_last_of(" *&");
        (paren == std::string::npos ? data : methods).insert(head.substr(space + 1));
    }
    ASSERT_FALSE(data.empty()) << text;
    std::vector<ElfReaderSymbol *> types = dies("Derived");
    ASSERT_FALSE(types.empty());
    Symbol **children = nullptr;
    int count = 0;
    ASSERT_EQ(elf_reader_get_symbol_children(symbol_of(types[0]), &children, &count), 0)
        << errno_to_str(errno);
    std::set<std::string> got_data, got_methods;
    std::string base_name;
    for (int i = 0; i < count; i++) {
        ObjectInfo *obj = elf_symbol_of(children[i])->obj;
        ASSERT_NE(obj, nullptr);
        if (obj->tag == 0x1c) { // DW_TAG_inheritance
            Symbol *base_type = nullptr;
            ASSERT_EQ(elf_reader_get_symbol_type(children[i], &base_type), 0);
            base_name = name_of(base_type);
        } else if (obj->tag == DW_TAG_subprogram) {
            if (!(obj->flags & DOIF_artificial))
                got_methods.insert(name_of(children[i]));
        } else {
            got_data.insert(name_of(children[i]));
        }
    }
    EXPECT_NE(text.find(": public " + base_name + " {"), std::string::npos) << base_name;
    EXPECT_EQ(got_data, data);
    EXPECT_EQ(got_methods, methods);
}

TEST_F(SymbolsElfCxxTest, FunctionsByAddressAsGdbsInfoSymbol) {
    // Every function nm lists in the text, asked of gdb in one run one byte in: gdb answers
    // "outer::inner::twice(int) + 1 in section .text" ("main + 1 ..." for C names).
    std::vector<uint64_t> links;
    std::string command = "gdb -nx -batch";
    for (const std::string &l :
         elf_test::lines(elf_test::run("nm --defined-only '" + path + "'"))) {
        std::istringstream in(l);
        std::string addr, kind;
        if (!(in >> addr >> kind) || (kind != "T" && kind != "W" && kind != "t"))
            continue;
        links.push_back(std::stoull(addr, nullptr, 16));
        command += " -ex 'info symbol 0x" + addr + "+1'";
    }
    std::vector<std::string> answers =
        elf_test::lines(elf_test::run(command + " '" + path + "' 2>/dev/null"));
    ASSERT_EQ(answers.size(), links.size());
    std::set<std::string> checked;
    for (size_t i = 0; i < links.size(); i++) {
        if (answers[i].find(" in section .text") == std::string::npos)
            continue;
        std::string want = answers[i].substr(0, answers[i].find_first_of("( "));
        if (answers[i].find('(') != std::string::npos)
            want = answers[i].substr(0, answers[i].find('('));
        // gdb puts the return type before a template instance: "int tmax<int>".
        size_t space = want.rfind(' ', want.find('<'));
        if (space != std::string::npos)
            want = want.substr(space + 1);
        for (uint64_t off : {0, 1}) {
            SCOPED_TRACE(want + " +" + std::to_string(off));
            Symbol *s = nullptr;
            ASSERT_EQ(
                elf_reader_find_symbol_by_addr(&ctx, STACK_NO_FRAME, base + links[i] + off, &s), 0)
                << errno_to_str(errno);
            ElfReaderSymbol *f = elf_symbol_of(s);
            if (f->obj == nullptr)
                continue; // start-up code without debug information, named from the ELF table
            EXPECT_EQ(qualified(f), want);
            checked.insert(want);
        }
    }
    for (const char *name : {"outer::inner::twice", "over", "tmax<int>", "Derived::g", "main"})
        EXPECT_EQ(checked.count(name), 1u) << name << " was not among gdb's answers";
}

} // namespace
