// The ELF/DWARF symbol reader's core: the class and priority tables, the two ranking orders of
// search candidates, the state kept across nested work, and symbol IDs of every kind read back
// against a live process (this test program re-executed), whose own DWARF data names the DIEs.
#include "services/symbols/symbols_elf.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "framework/context.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/debug/safe_events.h"
#include "services/symbols/symbols_elf_names.h"
#include "system/linux/proc_maps.h"
#include "services/elf/elf.h"
#include "services/elf/elf_live_support.h"
#include "services/elf/elf_map.h"
#include "services/symbols/symbols_mux.h"
#include "support/channel_pair.h"
#include "system/linux/linux_test_support.h"

// The symbol records of the tests name only the fields that matter to a case; the others are
// zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Allocates a zeroed temporary record. The frame is set explicitly because 0 is a real frame
// number, and a zeroed record would look bound to it.
ElfReaderSymbol *new_sym() {
    ElfReaderSymbol *s = static_cast<ElfReaderSymbol *>(tmp_alloc_zero(sizeof(ElfReaderSymbol)));
    s->reader = &elf_reader_symbol_reader;
    s->frame = STACK_NO_FRAME;
    return s;
}

// The result list and the bound search state belong to the reader, not to a test, so TearDown
// clears them before the next test can see records left by this one.
class SymbolsElfCore : public ::testing::Test {
  protected:
    void SetUp() override { test_dispatch_init(); }
    void TearDown() override { elf_reader_reset_state(); }
};

TEST_F(SymbolsElfCore, ClassOfTags) {
    struct Case {
        uint16_t tag;
        int sym_class;
    };
    // Includes near misses: 0x2000 and 0x2003 are types while 0x2001 between them is not, so a
    // plain range check would fail. Tag 0 must also come out as unknown.
    const Case cases[] = {
        {0x01, SYM_CLASS_TYPE},      {0x16, SYM_CLASS_TYPE},         {0x42, SYM_CLASS_TYPE},
        {0x2000, SYM_CLASS_TYPE},    {0x2003, SYM_CLASS_TYPE},       {0x05, SYM_CLASS_REFERENCE},
        {0x0d, SYM_CLASS_REFERENCE}, {0x34, SYM_CLASS_REFERENCE},    {0x0a, SYM_CLASS_REFERENCE},
        {0x2e, SYM_CLASS_FUNCTION},  {0x1d, SYM_CLASS_FUNCTION},     {0x0b, SYM_CLASS_BLOCK},
        {0x11, SYM_CLASS_COMP_UNIT}, {0x3c, SYM_CLASS_COMP_UNIT},    {0x28, SYM_CLASS_VALUE},
        {0x39, SYM_CLASS_NAMESPACE}, {0x33, SYM_CLASS_VARIANT_PART}, {0x19, SYM_CLASS_VARIANT},
        {0x36, SYM_CLASS_UNKNOWN},   {0x41, SYM_CLASS_UNKNOWN},      {0, SYM_CLASS_UNKNOWN},
        {0x2001, SYM_CLASS_UNKNOWN},
    };
    for (const Case &c : cases) {
        // The trace prints the tag in decimal, so a failure for 0x2e is reported as 46.
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(elf_tag_symbol_class(c.tag), c.sym_class);
    }
}

TEST_F(SymbolsElfCore, PriorityOfObjects) {
    struct Case {
        uint16_t tag;
        uint32_t flags;
        int priority;
    };
    // The expected values add up: variables and subprograms start at 0 and the structure, class,
    // union and enumeration types at -1; external adds 2, an abstract origin adds 1 and a
    // declaration takes off 4. An external subprogram with an abstract origin gives 0 + 2 + 1 = 3,
    // a declared class -1 - 4 = -5.
    const Case cases[] = {
        {DW_TAG_variable, 0, 0},
        {DW_TAG_variable, DOIF_external, 2},
        {DW_TAG_variable, DOIF_declaration, -4},
        {DW_TAG_variable, DOIF_declaration | DOIF_external, -2},
        {DW_TAG_subprogram, DOIF_external | DOIF_abstract_origin, 3},
        {DW_TAG_structure_type, DOIF_external, 1},
        {DW_TAG_class_type, DOIF_declaration, -5},
        {DW_TAG_union_type, 0, -1},
        {DW_TAG_enumeration_type, DOIF_abstract_origin, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tag);
        ObjectInfo obj = {};
        obj.tag = c.tag;
        obj.flags = c.flags;
        EXPECT_EQ(elf_object_priority(&obj), c.priority);
    }
}

// The candidates in push order; the result as indexes into that order.
std::vector<int> ranked(const std::vector<ElfReaderSymbol *> &pushed) {
    // The list is shared reader state, so it is emptied before the candidates go in and again
    // after the result is read.
    elf_set_find_symbol_list(nullptr);
    for (ElfReaderSymbol *s : pushed) {
        // Each candidate is pushed at the head, so the list reaches the sort with the newest
        // first. The case with equal ranks expects {0, 1}, so the sort has to bring back discovery
        // order.
        s->next = elf_find_symbol_list();
        elf_set_find_symbol_list(s);
    }
    sort_find_symbol_buf();
    std::vector<int> out;
    for (ElfReaderSymbol *s = elf_find_symbol_list(); s != nullptr; s = s->next) {
        // Turns surviving records back into push indexes by address. A candidate dropped as a
        // duplicate is missing from the result, so {1} means that the second of two replaced the
        // first.
        for (size_t i = 0; i < pushed.size(); i++)
            if (pushed[i] == s)
                out.push_back(static_cast<int>(i));
    }
    elf_set_find_symbol_list(nullptr);
    return out;
}

TEST_F(SymbolsElfCore, RankingAndDuplicates) {
    // The records below point at these objects, so they must live until the last case has run. Two
    // candidates stand for the same entity when they share the pointer.
    ObjectInfo a = {}, b = {};
    ElfSection symtab = {}, dynsym = {};
    struct Case {
        const char *name;
        std::vector<ElfReaderSymbol> syms;
        std::vector<int> order;
    };
    // Builds a DIE candidate, with a location unless told otherwise, so that a case spells out
    // only what makes it differ.
    auto die = [](ObjectInfo *o, int level, bool loc = true) {
        ElfReaderSymbol s = {};
        s.obj = o;
        s.level = static_cast<uint32_t>(level);
        s.has_location = loc;
        return s;
    };
    auto elf = [](ElfSection *t, uint32_t index, bool dyn) {
        ElfReaderSymbol s = {};
        s.tbl = t;
        s.index = index;
        s.dynsym = dyn;
        s.has_location = 1;
        return s;
    };
    // These three need a field the helpers do not set. The weak record gets the deeper level, 5
    // against 1, to show that weakness outweighs level.
    ElfReaderSymbol weak_deep = die(&a, 5);
    weak_deep.weak = 1;
    ElfReaderSymbol with_this = die(&a, 1);
    with_this.this_obj = &b;
    ElfReaderSymbol high_prio = die(&b, 1);
    high_prio.priority = 2;
    const Case cases[] = {
        {"the same DIE twice: the higher level survives", {die(&a, 1), die(&a, 3)}, {1}},
        {"the same DIE at one level: the first found survives", {die(&a, 2), die(&a, 2)}, {0}},
        {"a located duplicate beats a deeper one without location",
         {die(&a, 9, false), die(&a, 1)},
         {1}},
        {"a DIE before an ELF symbol when both have a location",
         {elf(&symtab, 4, false), die(&a, 0)},
         {1, 0}},
        {".symtab before .dynsym", {elf(&dynsym, 4, true), elf(&symtab, 4, false)}, {1, 0}},
        {"weak last even at a deeper level", {weak_deep, die(&b, 1)}, {1, 0}},
        {"without this before with it, same entity otherwise", {with_this, die(&a, 1)}, {1, 0}},
        {"higher priority first", {die(&a, 1), high_prio}, {1, 0}},
        {"equal ranks keep discovery order", {die(&a, 1), die(&b, 1)}, {0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ElfReaderSymbol *> pushed;
        for (const ElfReaderSymbol &s : c.syms) {
            // The case's records are const and ranking relinks them through next, so each is
            // copied into a fresh record first.
            ElfReaderSymbol *p = new_sym();
            *p = s;
            // The copy above replaced everything new_sym() had set, so the reader is put back.
            p->reader = &elf_reader_symbol_reader;
            pushed.push_back(p);
        }
        EXPECT_EQ(ranked(pushed), c.order);
    }
}

// Each call hands out the head and moves the list on, so the results can be read only once. After
// the second record, whose next is null, the call fails with the not-found error.
TEST_F(SymbolsElfCore, NextSymbolPopsTheResultList) {
    ElfReaderSymbol *x = new_sym(), *y = new_sym();
    x->next = y;
    elf_set_find_symbol_list(x);
    Symbol *s = nullptr;
    ASSERT_EQ(elf_reader_symbol_reader.find_next_symbol(&s), 0);
    EXPECT_EQ(elf_symbol_of(s), x);
    ASSERT_EQ(elf_reader_symbol_reader.find_next_symbol(&s), 0);
    EXPECT_EQ(elf_symbol_of(s), y);
    EXPECT_EQ(elf_reader_symbol_reader.find_next_symbol(&s), -1);
    EXPECT_EQ(get_error_code(errno), ERR_SYM_NOT_FOUND);
}

struct NestedWork {
    bool raise;
};

// Overwrites both the result list and the bound address, so the caller can tell whether they were
// restored. With raise set it leaves through the exception and never returns normally.
void nested(void *arg) {
    ElfReaderSymbol *other = new_sym();
    elf_set_find_symbol_list(other);
    elf_bind_search_state(nullptr, STACK_NO_FRAME, 0x999);
    if (static_cast<NestedWork *>(arg)->raise)
        str_exception(ERR_INV_DWARF, "nested failure");
}

TEST_F(SymbolsElfCore, SavedStateComesBackOnEveryPath) {
    // Both ways out of the nested work are tried, because a restore placed only after a normal
    // return would be skipped by the exception.
    for (bool raise : {false, true}) {
        SCOPED_TRACE(raise);
        elf_reader_reset_state();
        ASSERT_EQ(elf_bind_search_state(nullptr, STACK_NO_FRAME, 0x1234), 0);
        ElfReaderSymbol *list = new_sym();
        elf_set_find_symbol_list(list);
        NestedWork w = {raise};
        int rc = elf_save_symbols_state(nested, &w);
        EXPECT_EQ(rc, raise ? -1 : 0);
        if (raise) {
            // The exception arrives as -1 with errno set. Restoring the state must not lose that
            // error: its code and its text, joined with the text of the code, are both checked.
            EXPECT_EQ(get_error_code(errno), ERR_INV_DWARF);
            EXPECT_STREQ(errno_to_str(errno), "nested failure. Error reading DWARF data");
        }
        // The address must be 0x1234 again, not the 0x999 bound by the nested work.
        EXPECT_EQ(elf_sym_ip(), 0x1234u);
        EXPECT_EQ(elf_sym_frame(), STACK_NO_FRAME);
        EXPECT_EQ(elf_find_symbol_list(), list);
    }
    elf_reader_reset_state();
}

TEST_F(SymbolsElfCore, SimpleSlots) {
    ElfReaderSymbol *f = new_sym();
    f->sym_class = SYM_CLASS_FUNCTION;
    Symbol *arr = nullptr;
    EXPECT_EQ(elf_reader_symbol_reader.get_array_symbol(symbol_of(f), 4, &arr), -1);
    EXPECT_STREQ(errno_to_str(errno), "Wrong object kind");

    ElfReaderSymbol *t = new_sym();
    t->sym_class = SYM_CLASS_TYPE;
    // A frame other than the default shows that the array takes it from its element type.
    t->frame = 3;
    ASSERT_EQ(elf_reader_symbol_reader.get_array_symbol(symbol_of(t), 4, &arr), 0);
    ElfReaderSymbol *a = elf_symbol_of(arr);
    EXPECT_EQ(a->base, t);
    EXPECT_EQ(a->length, 4u);
    EXPECT_EQ(a->frame, 3);
    EXPECT_EQ(a->sym_class, SYM_CLASS_TYPE);

    DebugContext *owner = nullptr;
    int policy = -1;
    // The array carries frame 3 and is expected to change with the execution state. The function
    // has no frame and depends only on the memory map.
    ASSERT_EQ(elf_reader_symbol_reader.get_symbol_update_policy(arr, &owner, &policy), 0);
    EXPECT_EQ(policy, UPDATE_ON_EXE_STATE_CHANGES);
    ASSERT_EQ(elf_reader_symbol_reader.get_symbol_update_policy(symbol_of(f), &owner, &policy), 0);
    EXPECT_EQ(policy, UPDATE_ON_MEMORY_MAP_CHANGES);

    // A symbol with neither a DIE nor a symbol table has no location; a function without debug
    // information has no call information, and no context means no unwinding data.
    LocationInfo *loc = nullptr;
    EXPECT_EQ(elf_reader_symbol_reader.get_location_info(symbol_of(f), &loc), -1);
    EXPECT_STREQ(errno_to_str(errno), "Object does not have location information");
    // A location record is handed out even though the call fails, and it is there that loc stops
    // being null.
    EXPECT_NE(loc, nullptr);
    FunctionCallInfo *call = nullptr;
    EXPECT_EQ(elf_reader_symbol_reader.get_funccall_info(symbol_of(f), nullptr, 0, &call), -1);
    EXPECT_STREQ(errno_to_str(errno), "Func call injection info not available");
    // Starts as a non-null dummy, so that null afterwards proves the call wrote it. Having no
    // unwinding data counts as success with a null result, not as an error.
    StackTracingInfo *st = reinterpret_cast<StackTracingInfo *>(1);
    EXPECT_EQ(elf_reader_symbol_reader.get_stack_tracing_info(nullptr, 0, &st), 0);
    EXPECT_EQ(st, nullptr);
}

TEST_F(SymbolsElfCore, InvalidDieRefusesBinding) {
    // Only the ID is set; the tag and all other fields stay zero. The ID must reappear in hex in
    // the message, since it is what points to the bad entry.
    ObjectInfo broken = {};
    broken.id = 0x4b2;
    ElfReaderSymbol *s = new_sym();
    s->obj = &broken;
    EXPECT_EQ(elf_unpack_symbol(s), -1);
    EXPECT_EQ(get_error_code(errno), ERR_INV_DWARF);
    EXPECT_STREQ(errno_to_str(errno),
                 "Invalid debug info entry at 0x4b2. Error reading DWARF data");
}

// IDs against a live process: this program re-executed, its own file and DWARF data.
std::string repeat(const std::string &part, int n) {
    std::string out;
    for (int i = 0; i < n; i++)
        out += part;
    return out;
}

// SetUp starts a copy of this program, attaches to it, and picks one variable DIE, one subprogram
// DIE and a symbol table from the program's own file. The tests build symbols from these, write
// them as IDs and read them back in the context of the live process.
class SymbolIdTest : public lxtest::LinuxTest {
  protected:
    void SetUp() override {
        lxtest::LinuxTest::SetUp();
        pid_t pid = lxtest::spawn_debuggee({"sleepers", "0"}, false);
        // Recorded before attaching, so the child is in the list even if an assertion below ends
        // SetUp early.
        children().push_back(pid);
        proc = lxtest::attach(pid, 0);
        ASSERT_NE(proc, nullptr);
        // The child runs the same executable, so DIEs and sections found through this file are
        // also those of the process.
        file = elf_open(lxtest::self_exe());
        ASSERT_NE(file, nullptr);
        Trap trap;
        // The DWARF calls report bad data by raising an exception, which must be caught here and
        // turned into a test failure.
        ASSERT_TRUE(trap_run(&trap, [&] {
            ElfFile *dwarf = get_dwarf_file(file);
            DwarfCache *cache = get_dwarf_cache(dwarf);
            // Stops after the first unit that yields a variable, but scans that unit to its end.
            // func therefore comes from that unit or from an earlier one.
            for (CompUnit *u = cache->units; u != nullptr && var == nullptr; u = u->next_in_cache) {
                if (u->desc.section == nullptr)
                    continue;
                for (ObjectInfo *o = get_dwarf_children(u->unit_object); o != nullptr;
                     o = o->sibling) {
                    if (o->tag == DW_TAG_variable && var == nullptr)
                        var = o;
                    else if (o->tag == DW_TAG_subprogram && func == nullptr)
                        func = o;
                }
            }
        })) << errno_to_str(trap.error);
        ASSERT_NE(var, nullptr);
        ASSERT_NE(func, nullptr);
        // Section 0 is the reserved null entry of ELF, so the search starts at 1. If the file has
        // both kinds of symbol table, the later one is kept; a missing .plt is allowed and only
        // leaves out its case.
        for (uint32_t i = 1; i < file->section_cnt; i++) {
            if (file->sections[i].type == SHT_SYMTAB || file->sections[i].type == SHT_DYNSYM)
                symtab = file->sections + i;
            if (file->sections[i].name != nullptr && strcmp(file->sections[i].name, ".plt") == 0)
                plt = file->sections + i;
        }
        ASSERT_NE(symtab, nullptr);
    }
    // A symbol of the live process with the given fields (frame -1 unless given).
    ElfReaderSymbol *make(ElfReaderSymbol init) {
        ElfReaderSymbol *s = new_sym();
        // Frame 0 counts as not given, so a symbol bound to frame 0 cannot be made with this
        // helper.
        int frame = init.frame == 0 ? STACK_NO_FRAME : init.frame;
        *s = init;
        // Set after the copy, which overwrote what new_sym() had filled in.
        s->reader = &elf_reader_symbol_reader;
        s->ctx = proc;
        s->frame = frame;
        return s;
    }
    // Writes the symbol as an ID and reads that back, giving a separate record to compare with
    // expect_same().
    ElfReaderSymbol *round_trip(ElfReaderSymbol *s) {
        const char *id = elf_reader_symbol2id(symbol_of(s));
        EXPECT_NE(id, nullptr);
        Symbol *back = nullptr;
        EXPECT_EQ(elf_reader_id2symbol(id, &back), 0) << id << ": " << errno_to_str(errno);
        return elf_symbol_of(back);
    }
    // DIEs and tables are compared by pointer: reading an ID must find the same loaded objects,
    // not equal copies. For the base only its presence is compared, and callers walk the chain
    // themselves.
    void expect_same(const ElfReaderSymbol *a, const ElfReaderSymbol *b) {
        EXPECT_EQ(a->sym_class, b->sym_class);
        EXPECT_EQ(a->obj, b->obj);
        EXPECT_EQ(a->this_obj, b->this_obj);
        EXPECT_EQ(a->var_obj, b->var_obj);
        EXPECT_EQ(a->tbl, b->tbl);
        EXPECT_EQ(a->index, b->index);
        EXPECT_EQ(a->dimension, b->dimension);
        EXPECT_EQ(a->pseudo_size, b->pseudo_size);
        EXPECT_EQ(a->length, b->length);
        EXPECT_EQ(a->has_address, b->has_address);
        EXPECT_EQ(a->address, b->address);
        EXPECT_EQ(a->has_size, b->has_size);
        EXPECT_EQ(a->size, b->size);
        EXPECT_EQ(a->frame, b->frame);
        EXPECT_EQ(a->ctx, b->ctx);
        EXPECT_EQ(a->base == nullptr, b->base == nullptr);
    }
    DebugContext *proc = nullptr;
    ElfFile *file = nullptr;
    ObjectInfo *var = nullptr;
    ObjectInfo *func = nullptr;
    ElfSection *symtab = nullptr;
    ElfSection *plt = nullptr;
};

TEST_F(SymbolIdTest, EveryKindReadsBack) {
    ElfReaderSymbol *v = make({.obj = var, .var_obj = var, .sym_class = SYM_CLASS_REFERENCE});
    ElfReaderSymbol *ptr = make({.sym_class = SYM_CLASS_TYPE, .base = v});
    // Each entry fills a different set of fields, so together they cover the parts an ID can
    // carry. The last has three records: an array of 10 over a pointer type of length 0 over the
    // variable.
    std::vector<std::pair<const char *, ElfReaderSymbol *>> kinds = {
        {"DIE variable with its own var_obj", v},
        {"member reached through this, bound to frame 1", make({.obj = var,
                                                                .this_obj = func,
                                                                .var_obj = func,
                                                                .sym_class = SYM_CLASS_REFERENCE,
                                                                .frame = 1})},
        {"ELF-only symbol", make({.tbl = symtab, .sym_class = SYM_CLASS_FUNCTION, .index = 7})},
        {"standard pseudo type", make({.sym_class = SYM_CLASS_TYPE,
                                       .index = 3,
                                       .dimension = TYPE_CLASS_INTEGER,
                                       .pseudo_size = 4})},
        {"address and size", make({.sym_class = SYM_CLASS_VALUE,
                                   .has_address = 1,
                                   .has_size = 1,
                                   .address = 0x7FFF12340000,
                                   .size = 0x10})},
        {"array of a pseudo pointer type",
         make({.sym_class = SYM_CLASS_TYPE, .length = 10, .base = ptr})},
    };
    if (plt != nullptr)
        kinds.push_back({"PLT entry", make({.tbl = plt,
                                            .sym_class = SYM_CLASS_FUNCTION,
                                            .index = 5,
                                            .dimension = 16,
                                            .pseudo_size = 16})});

    for (auto &k : kinds) {
        SCOPED_TRACE(k.first);
        ElfReaderSymbol *back = round_trip(k.second);
        ASSERT_NE(back, nullptr);
        expect_same(k.second, back);
        // Follows both chains in step; for the array this visits the pointer type, then the
        // variable. The null check must come before y is used, and a chain that is too long is
        // caught by the base comparison in expect_same().
        for (ElfReaderSymbol *x = k.second->base, *y = back->base; x != nullptr;
             x = x->base, y = y->base) {
            ASSERT_NE(y, nullptr);
            expect_same(x, y);
        }
    }
}

TEST_F(SymbolIdTest, WrittenForms) {
    ElfReaderSymbol *v = new_sym();
    v->sym_class = SYM_CLASS_REFERENCE;
    v->obj = var;
    v->var_obj = var;
    v->ctx = proc;
    std::string id = elf_reader_symbol2id(symbol_of(v));
    // The digit after @S is the symbol class in hex, and % opens the part that names the file and
    // the DIE.
    EXPECT_EQ(id.rfind("@S2%", 0), 0u) << id;
    // With var_obj the same as obj, a bare & follows the DIE part. The +2 is how the absence of a
    // frame is written; frame 0 is written as +3.
    EXPECT_NE(id.find("&+2."), std::string::npos) << id;
    EXPECT_EQ(id.substr(id.size() - strlen(proc->id) - 1), std::string(".") + proc->id);
    // Hex digits have to be upper case because the reader ends a number at a lower-case letter, as
    // the "@Sa." case in BadIdsFailCleanly shows.
    for (char c : id)
        EXPECT_FALSE(c >= 'a' && c <= 'f' && c != 'P') << id;

    ElfReaderSymbol *zero = new_sym();
    zero->ctx = proc;
    // An otherwise empty symbol is written as just its class, the mark for no frame and the
    // context.
    EXPECT_EQ(std::string(elf_reader_symbol2id(symbol_of(zero))), std::string("@S0+2.") + proc->id);

    // The top frame of a context that is not a stopped thread stays unresolved: no frame part,
    // and the ID reads back without a frame.
    zero->frame = STACK_TOP_FRAME;
    std::string top = elf_reader_symbol2id(symbol_of(zero));
    EXPECT_EQ(top, std::string("@S0.") + proc->id);
    Symbol *back = nullptr;
    ASSERT_EQ(elf_reader_id2symbol(top.c_str(), &back), 0);
    EXPECT_EQ(elf_symbol_of(back)->frame, STACK_NO_FRAME);

    ElfReaderSymbol *arr = new_sym();
    arr->sym_class = SYM_CLASS_TYPE;
    arr->base = zero;
    arr->length = 10;
    arr->ctx = proc;
    // Undoes the top frame set above, so that the base is written with +2 again.
    zero->frame = STACK_NO_FRAME;
    // The A is the length 10 in hex. The ID of the base follows whole, and the context is written
    // once, at the very end, for both symbols.
    EXPECT_EQ(std::string(elf_reader_symbol2id(symbol_of(arr))),
              std::string("@P4+2.0.A.@S0+2.") + proc->id);
}

TEST_F(SymbolIdTest, BadIdsFailCleanly) {
    const std::string ctx_id = proc->id;
    ElfReaderSymbol *v = new_sym();
    v->sym_class = SYM_CLASS_REFERENCE;
    v->obj = var;
    v->var_obj = var;
    v->ctx = proc;
    // The broken IDs are cut from a valid one, so each has a single bad part and gets as far as
    // the check it is meant for.
    const std::string good = elf_reader_symbol2id(symbol_of(v));
    // "%dev.ino.mtime.sec.id": the file's identity is the first three numbers.
    const std::string file_part = good.substr(3, good.find('&') - 3);
    // The innermost find gives the first dot and each outer one the next. For "%1.2.3.0.5" the
    // dots are at 2, 4 and 6, so the identity is "%1.2.3".
    size_t third_dot = file_part.find('.', file_part.find('.', file_part.find('.') + 1) + 1);
    const std::string identity = file_part.substr(0, third_dot);
    struct Case {
        const char *name;
        std::string id;
        int error;
    };
    // Malformed text and references to things that do not exist give the invalid-context error,
    // but a file that cannot be found keeps ENOENT. The nested case repeats a 10-character prefix
    // 100000 times, about a million characters, and must be refused by the depth limit.
    const Case cases[] = {
        {"no prefix", "S2.P1", ERR_INV_CONTEXT},
        {"another prefix", "@X2." + ctx_id, ERR_INV_CONTEXT},
        {"lower-case digits end the class", "@Sa." + ctx_id, ERR_INV_CONTEXT},
        {"no dot before the context", "@S2" + ctx_id, ERR_INV_CONTEXT},
        {"an unknown context", "@S2.P999999999", ERR_INV_CONTEXT},
        {"a part out of order", "@S2+2$10." + ctx_id, ERR_INV_CONTEXT},
        {"a file that is not there", "@S2%FFFF.FFFFFFF.1.0.0." + ctx_id, ENOENT},
        {"a DIE that does not exist",
         "@S2" + file_part.substr(0, file_part.rfind('.')) + ".FFFFFFFFF." + ctx_id,
         ERR_INV_CONTEXT},
        {"a section beyond the file", "@S2" + identity + ".FFFF.1." + ctx_id, ERR_INV_CONTEXT},
        {"a table beyond the file", "@S2" + identity + ".0.0-FFFF." + ctx_id, ERR_INV_CONTEXT},
        {"a pseudo type whose base is bad", "@P4+2.0.A.@Sa." + ctx_id, ERR_INV_CONTEXT},
        {"pseudo types nested beyond the limit", repeat("@P4+2.0.A.", 100000) + "@S0." + ctx_id,
         ERR_INV_CONTEXT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Symbol *back = nullptr;
        // Callers get a symbol record along with the -1, so only the return value tells whether
        // the ID was read.
        EXPECT_EQ(elf_reader_id2symbol(c.id.c_str(), &back), -1) << c.id;
        EXPECT_EQ(get_error_code(errno), c.error) << c.id << ": " << errno_to_str(errno);
        EXPECT_NE(back, nullptr) << "a symbol is handed out even when reading fails";
    }
}

TEST_F(SymbolIdTest, LongIdsAreKeptWhole) {
    // Sixty levels of pseudo types over a DIE symbol: far beyond 255 characters, the context
    // still at the end and the whole chain readable.
    ElfReaderSymbol *s = new_sym();
    s->sym_class = SYM_CLASS_REFERENCE;
    s->obj = var;
    s->this_obj = func;
    s->var_obj = func;
    s->has_address = 1;
    // All bits set gives the longest address that can be written, 16 hex digits.
    s->address = ~uint64_t{0};
    s->ctx = proc;
    for (int i = 0; i < 60; i++) {
        ElfReaderSymbol *p = new_sym();
        p->sym_class = SYM_CLASS_TYPE;
        p->base = s;
        // Each level gets its own length, so a level lost or swapped while reading would change
        // the ID. All sixty still take 16 digits, 960 characters for the lengths alone.
        p->length = ~uint64_t{0} - i;
        p->ctx = proc;
        s = p;
    }
    std::string id = elf_reader_symbol2id(symbol_of(s));
    EXPECT_GT(id.size(), 255u);
    EXPECT_EQ(id.substr(id.size() - strlen(proc->id)), proc->id);
    Symbol *back = nullptr;
    ASSERT_EQ(elf_reader_id2symbol(id.c_str(), &back), 0) << errno_to_str(errno);
    // Writing the result again and comparing the text checks every level of the chain at once.
    EXPECT_EQ(std::string(elf_reader_symbol2id(back)), id);
}

// A search bound to the top frame of a stopped thread of a live process: the scope phase at its
// PC, then the global phase over the files /proc lists.
class LiveSearchTest : public elf_live::LiveTest {
  protected:
    void SetUp() override {
        elf_live::LiveTest::SetUp();
        pid = lxtest::spawn_debuggee({"sleepers", "0"}, false);
        children().push_back(pid);
        // The thread has to be stopped, since a search at its top frame starts from its PC.
        thread = attach_stopped(pid);
        ASSERT_NE(thread, nullptr);
    }
    void TearDown() override {
        // The reader's search state is bound to the thread, so it is dropped before the base class
        // takes the process down.
        elf_reader_reset_state();
        elf_live::LiveTest::TearDown();
    }
    pid_t pid = 0;
    DebugContext *thread = nullptr;
};

TEST_F(LiveSearchTest, TopFrameSearchFindsTheProgramsGlobals) {
    Symbol *s = nullptr;
    // A function of the agent's code in this program (its main comes without debug information).
    ASSERT_EQ(elf_reader_find_symbol_by_name(thread, 0, 0, "ini_symbols_lib", &s), 0)
        << errno_to_str(errno);
    ElfReaderSymbol *m = elf_symbol_of(s);
    // The match must come from the DWARF data; a symbol known only from the ELF table would have
    // no DIE.
    ASSERT_NE(m->obj, nullptr);
    EXPECT_STREQ(m->obj->name, "ini_symbols_lib");
    EXPECT_EQ(m->sym_class, SYM_CLASS_FUNCTION);
    // A function found at a frame is bound to it; its ID carries frame 0 and reads back so.
    EXPECT_EQ(m->frame, 0);
    EXPECT_EQ(m->ctx, thread);
    const std::string id = elf_reader_symbol2id(s);
    EXPECT_NE(id.find("+3."), std::string::npos) << id;
    Symbol *back = nullptr;
    ASSERT_EQ(elf_reader_id2symbol(id.c_str(), &back), 0) << errno_to_str(errno);
    EXPECT_EQ(elf_symbol_of(back)->obj, m->obj);
    EXPECT_EQ(elf_symbol_of(back)->frame, 0);
    // The same search without a frame stays with the process.
    ASSERT_EQ(elf_reader_find_symbol_by_name(thread, STACK_NO_FRAME, 0, "ini_symbols_lib", &s), 0);
    // Without a frame the result belongs to the whole process, so its context is the thread's
    // process and not the thread passed in.
    EXPECT_EQ(elf_symbol_of(s)->frame, STACK_NO_FRAME);
    EXPECT_EQ(elf_symbol_of(s)->ctx, thread->process);
    // Something is at the thread's PC (the C library's wait), whatever its kind.
    uint64_t pc = 0;
    ASSERT_EQ(get_PC(thread, &pc), 0);
    // Only success is checked, since what lies at the PC depends on the system's C library.
    ASSERT_EQ(elf_reader_symbol_reader.find_symbol_by_addr(thread, 0, pc, &s), 0)
        << errno_to_str(errno);
}

} // namespace
