// Types and type classes: the fixture's globals against llvm-dwarfdump's DW_AT_type, the class
// table on entries of every kind, pseudo symbols, and type chains that loop.
#include "services/symbols/symbols_elf_types.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "framework/errors.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/symbols/symbols_elf.h"
#include "services/symbols/symbols_elf_names.h"
#include "services/symbols/symbols_mux.h"
#include "symbols_test_support.h"

// Entries name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// The entry DW_AT_type names for a name, from llvm-dwarfdump.
uint64_t dwarfdump_type(const std::string &file, const std::string &name) {
    // Only the first type line of the output counts, so this fits names whose first printed entry
    // with a type is the one wanted.
    for (const std::string &l :
         elf_test::lines(elf_test::run("llvm-dwarfdump --name='" + name + "' '" + file + "'"))) {
        // The match is 14 characters long, and skipping 12 of them (ten for the attribute name,
        // then the tab and the parenthesis) leaves the text at "0x". Base 16 accepts that prefix,
        // and the conversion stops by itself at the first character that is no hex digit.
        size_t p = l.find("DW_AT_type\t(0x");
        if (p != std::string::npos)
            return std::stoull(l.substr(p + 12), nullptr, 16);
    }
    // Reached when no type line was printed; callers compare the result with an entry's id, so a
    // missing type shows up as a mismatch there.
    return 0;
}

// Parameterized by program name: each test below runs once for each program listed at the end of
// the file, with the same expectations.
class SymbolsElfTypesTest : public symtest::MappedProgramTest {
  protected:
    // Uses EXPECT because ASSERT returns without a value and so cannot stand in a function
    // returning int. After a failed call the caller goes on with whatever c holds, which is -1 if
    // nothing was written.
    int type_class(ElfReaderSymbol *s) {
        int c = -1;
        EXPECT_EQ(elf_reader_get_symbol_type_class(symbol_of(s), &c), 0) << errno_to_str(errno);
        return c;
    }
};

// Two kinds of type are covered: one that has its own DWARF entry, checked by id, and the type of
// a function, which has none here and is tied to the function through base.
TEST_P(SymbolsElfTypesTest, FixtureGlobals) {
    struct Case {
        const char *name;
        int type_class;
        bool typed; // its type is a DIE llvm-dwarfdump names
    };
    const Case cases[] = {
        {"fixture_counter", TYPE_CLASS_INTEGER, true},
        {"fixture_text", TYPE_CLASS_ARRAY, true},
        {"fixture_add", TYPE_CLASS_FUNCTION, false},
        {"main", TYPE_CLASS_FUNCTION, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ElfReaderSymbol *s = global(c.name);
        // ASSERT leaves the whole test, not just this round of the loop, so the remaining cases do
        // not run after a missing symbol; s is dereferenced further down.
        ASSERT_NE(s, nullptr);
        // The class is asked of the variable or function itself, before its type is fetched:
        // fixture_counter answers integer although it is no type.
        EXPECT_EQ(type_class(s), c.type_class);
        Symbol *t = nullptr;
        ASSERT_EQ(elf_reader_get_symbol_type(symbol_of(s), &t), 0) << errno_to_str(errno);
        ASSERT_NE(t, nullptr);
        ElfReaderSymbol *ts = elf_symbol_of(t);
        EXPECT_EQ(ts->sym_class, SYM_CLASS_TYPE);
        if (c.typed) {
            ASSERT_NE(ts->obj, nullptr);
            // An entry's id is compared directly with the hex number llvm-dwarfdump prints, so ids
            // have to stay in the same numbering as the tool's references.
            EXPECT_EQ(ts->obj->id, dwarfdump_type(pie, c.name));
            EXPECT_EQ(ts->var_obj, s->var_obj) << "new symbols keep the asker's var_obj";
        } else {
            // A function's type is a pseudo type built on it.
            EXPECT_EQ(ts->base, s);
            EXPECT_EQ(type_class(ts), TYPE_CLASS_FUNCTION);
        }
    }
    // The type of a type is itself.
    ElfReaderSymbol *counter = global("fixture_counter");
    Symbol *t = nullptr, *tt = nullptr;
    ASSERT_EQ(elf_reader_get_symbol_type(symbol_of(counter), &t), 0);
    ASSERT_EQ(elf_reader_get_symbol_type(t, &tt), 0);
    // Compares pointers: asking a type for its type has to hand back the very same symbol, not an
    // equal new one.
    EXPECT_EQ(tt, t);
}

// The entries are built by hand with just a tag and a code, so the program under test has no
// influence on the result.
TEST_P(SymbolsElfTypesTest, ClassTable) {
    struct Case {
        uint16_t tag;
        uint16_t code; // base type encoding or DWARF 1 fundamental type code
        int type_class;
    };
    // The code counts together with its tag: 13 under tag 0x24 (written 0x0d) is an integer, while
    // 13 under 0x2000 is a pointer. Codes without a class, such as 0x99 under 0x24 and 22 under
    // 0x2000, must give unknown.
    const Case cases[] = {
        {0x01, 0, TYPE_CLASS_ARRAY},       {0x12, 0, TYPE_CLASS_ARRAY},
        {0x13, 0, TYPE_CLASS_COMPOSITE},   {0x38, 0, TYPE_CLASS_COMPOSITE},
        {0x15, 0, TYPE_CLASS_FUNCTION},    {0x1d, 0, TYPE_CLASS_FUNCTION},
        {0x04, 0, TYPE_CLASS_ENUMERATION}, {0x28, 0, TYPE_CLASS_ENUMERATION},
        {0x42, 0, TYPE_CLASS_POINTER},     {0x2002, 0, TYPE_CLASS_POINTER},
        {0x1f, 0, TYPE_CLASS_MEMBER_PTR},  {0x24, 1, TYPE_CLASS_POINTER},
        {0x24, 2, TYPE_CLASS_ENUMERATION}, {0x24, 3, TYPE_CLASS_COMPLEX},
        {0x24, 9, TYPE_CLASS_REAL},        {0x24, 0x0d, TYPE_CLASS_INTEGER},
        {0x24, 0x10, TYPE_CLASS_CARDINAL}, {0x24, 0x99, TYPE_CLASS_UNKNOWN},
        {0x2000, 13, TYPE_CLASS_POINTER},  {0x2000, 21, TYPE_CLASS_ENUMERATION},
        {0x2000, 11, TYPE_CLASS_INTEGER},  {0x2000, 22, TYPE_CLASS_UNKNOWN},
        {0x34, 0, TYPE_CLASS_UNKNOWN}, // a variable without type
    };
    for (const Case &c : cases) {
        // The trace prints the tag in decimal, so a failure in a 0x24 row is reported as 36.
        SCOPED_TRACE(c.tag);
        ObjectInfo o = {};
        o.tag = c.tag;
        o.type_code = c.code;
        int tc = -1;
        get_object_type_class(&o, &tc);
        EXPECT_EQ(tc, c.type_class);
    }
    // Outside the table, and for no entry, the class is left alone.
    ObjectInfo other = {};
    other.tag = 0x39;
    // 77 is just a recognizable start value. It passes through both calls, so a write by either
    // one shows, and a caller has to set its own default before asking.
    int tc = 77;
    get_object_type_class(&other, &tc);
    get_object_type_class(nullptr, &tc);
    EXPECT_EQ(tc, 77);
}

// Both get_object_type_class and get_original_type follow type links, so each is tried on the same
// loop.
TEST_P(SymbolsElfTypesTest, TypeChainsThatLoopFail) {
    // typedef A -> const B -> A: the walks stop with an error instead of hanging.
    ObjectInfo a = {}, b = {}, var = {};
    a.tag = DW_TAG_typedef;
    b.tag = DW_TAG_const_type;
    a.type = &b;
    b.type = &a;
    var.tag = DW_TAG_variable;
    var.type = &a;
    // The walk is started once inside the loop, at the typedef, and once outside it, at a variable
    // whose type leads in.
    for (ObjectInfo *o : {&a, &var}) {
        Trap trap;
        int tc = 0;
        // The error is raised through the trap rather than returned, so trap_run gives false and
        // leaves the reason in trap.error. The same trap then serves the second call.
        EXPECT_FALSE(trap_run(&trap, [&] { get_object_type_class(o, &tc); }));
        // If nothing was raised, 0 is compared instead, which makes the check fail without asking
        // for the code of a missing error.
        EXPECT_EQ(trap.error != 0 ? get_error_code(trap.error) : 0, ERR_INV_DWARF);
        EXPECT_FALSE(trap_run(&trap, [&] { get_original_type(o); }));
        EXPECT_STREQ(errno_to_str(trap.error), "Type chain is too long. Error reading DWARF data");
    }
}

TEST_P(SymbolsElfTypesTest, PseudoSymbols) {
    Symbol *u32 = nullptr;
    ASSERT_EQ(elf_reader_find_symbol_by_name(&ctx, STACK_NO_FRAME, 0, "uint32_t", &u32), 0);
    // The name may resolve to an entry in the program's own debug data. Only a symbol without such
    // an entry is the built-in type whose class is checked here.
    if (elf_symbol_of(u32)->obj == nullptr) {
        EXPECT_EQ(type_class(elf_symbol_of(u32)), TYPE_CLASS_CARDINAL);
    }
    ElfReaderSymbol *counter = global("fixture_counter");
    Symbol *t = nullptr, *arr = nullptr;
    ASSERT_EQ(elf_reader_get_symbol_type(symbol_of(counter), &t), 0);
    // The length picks the kind of pseudo symbol: 3 makes an array of three elements, while 0 in
    // the call below makes a pointer to the same type.
    ASSERT_EQ(elf_reader_symbol_reader.get_array_symbol(t, 3, &arr), 0);
    EXPECT_EQ(type_class(elf_symbol_of(arr)), TYPE_CLASS_ARRAY);
    ASSERT_EQ(elf_reader_symbol_reader.get_array_symbol(t, 0, &arr), 0);
    EXPECT_EQ(type_class(elf_symbol_of(arr)), TYPE_CLASS_POINTER);
}

TEST_P(SymbolsElfTypesTest, Flags) {
    auto flags = [&](Symbol *s) {
        uint32_t f = 0;
        EXPECT_EQ(elf_reader_get_symbol_flags(s, &f), 0) << errno_to_str(errno);
        return f;
    };
    ElfReaderSymbol *counter = global("fixture_counter");
    // The byte order flag comes with the integer variable; the function below has only the
    // external flag, and fixture_static has no flag at all.
    EXPECT_EQ(flags(symbol_of(counter)), SYM_FLAG_EXTERNAL | SYM_FLAG_LITTLE_ENDIAN);
    EXPECT_EQ(flags(symbol_of(global("fixture_add"))), SYM_FLAG_EXTERNAL);
    EXPECT_EQ(flags(symbol_of(global("fixture_static"))), 0u);
    Symbol *text_type = nullptr;
    ASSERT_EQ(elf_reader_get_symbol_type(symbol_of(global("fixture_text")), &text_type), 0);
    // The const flag is read from the type of fixture_text, not from the variable, and being
    // external is not passed on to the type.
    EXPECT_EQ(flags(text_type), SYM_FLAG_CONST_TYPE | SYM_FLAG_LITTLE_ENDIAN);
    Symbol *func = symbol_of(global("fixture_add")), *a = nullptr;
    ASSERT_EQ(elf_reader_find_symbol_in_scope(&ctx, STACK_NO_FRAME, 0, func, "a", &a), 0);
    EXPECT_EQ(flags(a), SYM_FLAG_PARAMETER | SYM_FLAG_LITTLE_ENDIAN);
    // The ELF symbol of a global.
    Symbol *s = nullptr;
    ASSERT_EQ(elf_reader_find_symbol_by_name(&ctx, STACK_NO_FRAME, 0, "fixture_counter", &s), 0);
    // Continues the search started by the lookup just above, so nothing else may search in
    // between. It replaces s in place with the next match, the one backed by the ELF symbol table.
    ASSERT_EQ(elf_reader_symbol_reader.find_next_symbol(&s), 0);
    ASSERT_NE(elf_symbol_of(s)->tbl, nullptr);
    // Unlike the first match for the same name, this one carries no byte order flag.
    EXPECT_EQ(flags(s), SYM_FLAG_EXTERNAL);
}

TEST_P(SymbolsElfTypesTest, IndexTypesContainersAndProperties) {
    Symbol *text_type = nullptr, *index = nullptr;
    ASSERT_EQ(elf_reader_get_symbol_type(symbol_of(global("fixture_text")), &text_type), 0);
    ASSERT_EQ(elf_reader_get_symbol_index_type(text_type, &index), 0) << errno_to_str(errno);
    ASSERT_NE(elf_symbol_of(index)->obj, nullptr);
    EXPECT_EQ(elf_symbol_of(index)->obj->tag, 0x21) << "the subrange of the array";
    Symbol *counter_type = nullptr;
    ASSERT_EQ(elf_reader_get_symbol_type(symbol_of(global("fixture_counter")), &counter_type), 0);
    // A type that is no array is refused with -1 and an error text; index still holds the earlier
    // result and is not looked at before the next successful call.
    EXPECT_EQ(elf_reader_get_symbol_index_type(counter_type, &index), -1);
    EXPECT_STREQ(errno_to_str(errno), "Wrong object kind");
    // A pseudo array's index is a word-sized cardinal.
    Symbol *arr = nullptr;
    ASSERT_EQ(elf_reader_symbol_reader.get_array_symbol(counter_type, 2, &arr), 0);
    ASSERT_EQ(elf_reader_get_symbol_index_type(arr, &index), 0);
    EXPECT_EQ(type_class(elf_symbol_of(index)), TYPE_CLASS_CARDINAL);

    // A parameter is contained in its function, the function in its unit, the unit in nothing.
    ElfReaderSymbol *func = global("fixture_add");
    Symbol *a = nullptr, *c = nullptr;
    ASSERT_EQ(elf_reader_find_symbol_in_scope(&ctx, STACK_NO_FRAME, 0, symbol_of(func), "a", &a),
              0);
    ASSERT_EQ(elf_reader_get_symbol_container(a, &c), 0) << errno_to_str(errno);
    // Compares the debug entries and not the symbol pointers, so the check holds even when the
    // container comes back as a different symbol for the same function.
    EXPECT_EQ(elf_symbol_of(c)->obj, func->obj);
    ASSERT_EQ(elf_reader_get_symbol_container(symbol_of(func), &c), 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(elf_symbol_of(c)->obj->tag, DW_TAG_compile_unit);
    // Starts as a non-null pointer that is never dereferenced, so the null check below proves that
    // the call succeeded and wrote the result itself.
    Symbol *none = reinterpret_cast<Symbol *>(1);
    ASSERT_EQ(elf_reader_get_symbol_container(c, &none), 0);
    EXPECT_EQ(none, nullptr);

    // C names have no separate linkage name.
    SymbolProperties props = {};
    ASSERT_EQ(elf_reader_get_symbol_props(symbol_of(func), &props), 0);
    EXPECT_EQ(props.linkage_name, nullptr);
    EXPECT_EQ(props.binary_scale, 0);
}

TEST_P(SymbolsElfTypesTest, BaseTypesAndChildren) {
    // One id serves the whole test: fixture_counter, the return value and both parameters of
    // fixture_add are all int, hence the same entry.
    const uint64_t int_die = dwarfdump_type(pie, "fixture_counter");
    Symbol *ftype = nullptr;
    ASSERT_EQ(elf_reader_get_symbol_type(symbol_of(global("fixture_add")), &ftype), 0);
    // int fixture_add(int a, int b): returns int, two parameters of type int.
    Symbol *ret = nullptr;
    // For a function type the base type is the return type, while the parameters are its children.
    ASSERT_EQ(elf_reader_get_symbol_base_type(ftype, &ret), 0) << errno_to_str(errno);
    ASSERT_NE(elf_symbol_of(ret)->obj, nullptr);
    EXPECT_EQ(elf_symbol_of(ret)->obj->id, int_die);
    Symbol **children = nullptr;
    int count = -1;
    ASSERT_EQ(elf_reader_get_symbol_children(ftype, &children, &count), 0) << errno_to_str(errno);
    ASSERT_EQ(count, 2);
    for (int i = 0; i < count; i++)
        EXPECT_EQ(elf_symbol_of(children[i])->obj->id, int_die);
    // A function symbol's children are those of its underlying (return) type: none for int;
    // its parameters come through its type.
    ASSERT_EQ(elf_reader_get_symbol_children(symbol_of(global("fixture_add")), &children, &count),
              0);
    // count still held 2 from the function type, so this also shows that the call writes a zero.
    EXPECT_EQ(count, 0);

    // const char[8]: the element type, through the qualifier.
    ElfReaderSymbol *text = global("fixture_text");
    Symbol *elem = nullptr;
    // Asked of the variable directly, so the call has to go from the variable to its array type
    // and on to the element.
    ASSERT_EQ(elf_reader_get_symbol_base_type(symbol_of(text), &elem), 0) << errno_to_str(errno);
    EXPECT_EQ(type_class(elf_symbol_of(elem)), TYPE_CLASS_INTEGER);

    // Pseudo types: an array's element is what it was built on; a standard type has none.
    Symbol *int_type = nullptr, *arr = nullptr, *back = nullptr;
    ASSERT_EQ(elf_reader_get_symbol_type(symbol_of(global("fixture_counter")), &int_type), 0);
    ASSERT_EQ(elf_reader_symbol_reader.get_array_symbol(int_type, 4, &arr), 0);
    ASSERT_EQ(elf_reader_get_symbol_base_type(arr, &back), 0);
    EXPECT_EQ(back, int_type);
    Symbol *u32 = nullptr;
    ASSERT_EQ(elf_reader_find_symbol_by_name(&ctx, STACK_NO_FRAME, 0, "uint32_t", &u32), 0);
    // The refusal holds for the built-in type only; an entry from the program's debug data may
    // well have a base type, so that case is skipped.
    if (elf_symbol_of(u32)->obj == nullptr) {
        EXPECT_EQ(elf_reader_get_symbol_base_type(u32, &back), -1);
        EXPECT_STREQ(errno_to_str(errno), "Wrong object kind");
    }
    // A base type has no children, except a boolean: its constants "false" and "true".
    ASSERT_EQ(elf_reader_get_symbol_children(int_type, &children, &count), 0);
    EXPECT_EQ(count, 0);
    Symbol *bool_type = nullptr;
    ASSERT_EQ(elf_reader_get_symbol_type(symbol_of(global("fixture_flag")), &bool_type), 0);
    ASSERT_EQ(elf_reader_get_symbol_children(bool_type, &children, &count), 0)
        << errno_to_str(errno);
    // Stops here on a wrong count, because the loop indexes both children and the two expected
    // names by it.
    ASSERT_EQ(count, 2);
    const char *want[] = {"false", "true"};
    for (int i = 0; i < count; i++) {
        char *name = nullptr;
        int sym_class = -1;
        ASSERT_EQ(elf_reader_symbol_reader.get_symbol_name(children[i], &name), 0);
        EXPECT_STREQ(name, want[i]);
        ASSERT_EQ(elf_reader_symbol_reader.get_symbol_class(children[i], &sym_class), 0);
        EXPECT_EQ(sym_class, SYM_CLASS_VALUE);
        Symbol *type = nullptr;
        ASSERT_EQ(elf_reader_symbol_reader.get_symbol_type(children[i], &type), 0)
            << errno_to_str(errno);
        // The type of each constant leads back to the boolean's own entry, compared by entry
        // because the symbols may differ.
        EXPECT_EQ(elf_symbol_of(type)->obj, elf_symbol_of(bool_type)->obj);
    }
}

// The strings reach the fixture as its test parameter, so a program added here runs through all
// the tests above and must contain the same globals.
INSTANTIATE_TEST_SUITE_P(Programs, SymbolsElfTypesTest, ::testing::Values("elf_pie", "elf_split"));

} // namespace
