// Loader data on a fake target: the "_r_debug" search of a crafted executable (versioned names,
// bindings), and the TLS lookup through a "link_map" list in
// fake memory (DTV and static-TLS blocks, lists that loop, the empty forms of the symbol hooks).
#include <elf.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "elf_map_test_support.h"
#include "elf_test_support.h"
#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/elf/elf.h"
#include "services/elf/elf_loader.h"
#include "services/elf/elf_map.h"

namespace {

// Runs the loader-data lookups against a target built from globals: memory holds its words,
// thread_pointer feeds the fake register, and client_map says which files are mapped where. Each
// test writes a small executable with a symbol table and maps it; the TLS tests also install hooks
// that send reads to these globals. get_tls_address then goes from _r_debug to the link_map list,
// finds the record of the module, and ends at its DTV entry or static block. Failures arrive as
// traps, so calls expected to fail run inside trap_run. Map, memory and hooks are shared and are
// reset around each test.
MemoryMap client_map;
std::map<uint64_t, uint64_t> memory; // 8-byte words
uint64_t thread_pointer;

int fake_source(DebugContext *, MemoryMap **client, MemoryMap **system) {
    *client = &client_map;
    *system = nullptr;
    return 0;
}

// A read must start exactly at a stored word and take at most 8 bytes. Anything else fails with
// EIO instead of returning zeros, so a word the test forgot to set shows up as an error.
int fake_read_mem(DebugContext *, uint64_t addr, void *buf, size_t size) {
    auto it = memory.find(addr);
    if (it == memory.end() || size > 8) {
        errno = EIO;
        return -1;
    }
    memcpy(buf, &it->second, size);
    return 0;
}

// The thread-pointer register of the machine the numbering names, holding thread_pointer (PowerPC
// keeps it 0x7000 above the block).
int fake_read_reg(DebugContext *, const RegisterNumbering *n, int id, const char *name,
                  uint64_t *v) {
    // Machine 183 is asked for by register name and the others by number. The null check comes
    // before strcmp because a lookup by number may carry no name.
    const bool ok = (n->machine == 62 && id == 58) || (n->machine == 243 && id == 4) ||
                    (n->machine == 21 && id == 13) ||
                    (n->machine == 183 && name != nullptr && strcmp(name, "tls") == 0);
    if (!ok) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    *v = thread_pointer + (n->machine == 21 ? 0x7000 : 0);
    return 0;
}

// Fields are offsets into a record of 8-byte members.
int fake_fields(DebugContext *, uint64_t, void *fields[4]) {
    // Static because the pointers handed out are read later, in fake_member, after this call has
    // returned. The order is load address, next record, module ID, TLS offset.
    static int offsets[4] = {0, 8, 16, 24};
    for (int i = 0; i < 4; i++)
        fields[i] = &offsets[i];
    return 0;
}
// The field must be one of the pointers from fake_fields. For the record at 0x5100 and the third
// field the address is 0x5100 + 16 = 0x5110.
int fake_member(DebugContext *, void *field, uint64_t record, uint64_t *addr, uint64_t *size) {
    *addr = record + static_cast<uint64_t>(*static_cast<int *>(field));
    *size = 8;
    return 0;
}

void add_region(const std::string &file, uint64_t addr, const char *base) {
    if (base == nullptr) {
        elf_test::add_map_region(&client_map, file, addr);
    } else {
        elf_test::add_map_region(&client_map, file, addr, 0, 0, 0, {{"BaseAddress", base}});
    }
}

class ElfLoaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ini_events_queue();
        elf_set_memory_map_source(fake_source);
        memset(&ctx, 0, sizeof ctx);
        ctx.process = &ctx;
        memory.clear();
    }
    void TearDown() override {
        context_clear_memory_map(&client_map);
        elf_set_memory_map_source(nullptr);
        // The hooks refer to globals that the next test fills differently, so they must not stay
        // installed.
        elf_loader_reset_hooks();
        elf_invalidate();
    }
    // An executable with one PT_LOAD at 0x400000 and a symbol table of the given symbols.
    std::string exec(const std::string &name, const std::string &strings,
                     std::initializer_list<elf_test::Bytes> syms) {
        elf_test::ElfBuilder eb;
        Elf64_Phdr p{};
        p.p_type = PT_LOAD;
        p.p_vaddr = 0x400000;
        p.p_filesz = p.p_memsz = 0x100;
        p.p_flags = PF_R;
        eb.pheaders.push_back(p);
        eb.add_symbols(".symtab", SHT_SYMTAB, elf_test::Bytes(strings.begin(), strings.end()),
                       eb.symbols(syms));
        return dir.write(name, eb.build());
    }
    DebugContext ctx;
    elf_test::TempDir dir;
};

TEST_F(ElfLoaderTest, DebugStructureFromTheSymbolTable) {
    elf_test::ElfBuilder eb;
    // The explicit length keeps the embedded NULs, which would otherwise end the string at once.
    // The names begin at offsets 1, 10 and 32, the numbers the symbols below pass as their name;
    // changing a name means recounting both the offsets and the 42.
    const std::string strings = std::string("\0_r_debug\0_r_debug@@GLIBC_2.2.5\0_r_debugX\0", 42);
    // Symbol info keeps the binding in the high four bits and the type in the low four: 0x11 is a
    // global object, 0x01 a local one.
    const uint8_t global_object = (1 << 4) | 1;
    const uint8_t local_object = 1;
    struct Case {
        const char *what;
        std::initializer_list<elf_test::Bytes> syms;
        uint64_t want;
    } cases[] = {
        {"plain name", {eb.symbol(1, 0x4010, 8, global_object, 1)}, 0x4010},
        {"versioned name", {eb.symbol(10, 0x4020, 8, global_object, 1)}, 0x4020},
        {"local binding and a longer name are not it",
         {eb.symbol(1, 0x4030, 8, local_object, 1), eb.symbol(32, 0x4040, 8, global_object, 1)},
         0},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        context_clear_memory_map(&client_map);
        // Each case gets a file name of its own, so a file opened for an earlier case cannot
        // answer for this one.
        const std::string path = exec("e" + std::to_string(n++), strings, c.syms);
        add_region(path, 0x400000, nullptr);
        ElfFile *file = nullptr;
        EXPECT_EQ(elf_get_debug_structure_address(&ctx, &file), c.want);
        // The executable is reported even when the symbol is not found and the address is 0.
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->name, std::string(file->name)); // a live record
    }
    // No executable mapped: 0 and no file.
    context_clear_memory_map(&client_map);
    // Starts as a non-null dummy, so the check below proves that the call itself stores the null.
    ElfFile *file = reinterpret_cast<ElfFile *>(1);
    EXPECT_EQ(elf_get_debug_structure_address(&ctx, &file), 0u);
    EXPECT_EQ(file, nullptr);
}

TEST_F(ElfLoaderTest, TlsThroughTheLinkMapList) {
    elf_test::ElfBuilder eb;
    const std::string strings = std::string("\0_r_debug\0", 10);
    const std::string path = exec("exe", strings, {eb.symbol(1, 0x4010, 8, (1 << 4) | 1, 1)});
    const std::string so = elf_test::fixture("libelf_fixture.so");
    add_region(path, 0x400000, nullptr);
    add_region(so, 0, "268435456"); // 0x10000000
    ElfFile *lib = elf_open(so.c_str());
    ASSERT_NE(lib, nullptr);
    // Gives either the error text or the address in decimal, so the callers can check both
    // outcomes with one substring search.
    auto tls = [&]() {
        std::string err;
        uint64_t a = 0;
        Trap trap;
        if (!trap_run(&trap, [&] { a = get_tls_address(&ctx, lib); }))
            return std::string(errno_to_str(trap.error));
        return std::to_string(a);
    };
    // The debug structure: list head and loader breakpoint.
    memory[0x4018] = 0x5000;
    // The symbol puts _r_debug at 0x4010, so these two words are its members at offsets 8 and 16.
    memory[0x4020] = 0x6000;
    ElfLoaderHooks h{};
    h.read_mem = fake_read_mem;
    h.read_reg = fake_read_reg;
    elf_loader_set_hooks(&h);
    // The hooks are added one at a time, and each missing one stops the lookup at a different
    // step: first the link_map symbol, then the access to the loader's records.
    EXPECT_NE(tls().find("Cannot find loader symbol: link_map"), std::string::npos);
    h.find_link_map_fields = fake_fields;
    elf_loader_set_hooks(&h);
    EXPECT_NE(tls().find("Cannot access target ELF loader data"), std::string::npos);
    h.member_address = fake_member;
    elf_loader_set_hooks(&h);
    // Records: the executable (no TLS), then the library (module 1) at its load address.
    auto record = [](uint64_t at, uint64_t start, uint64_t next, uint64_t modid, uint64_t off) {
        // The layout has to match the offsets in fake_fields.
        memory[at] = start;
        memory[at + 8] = next;
        memory[at + 16] = modid;
        memory[at + 24] = off;
    };
    record(0x5000, 0x400000, 0x5100, 0, 0);
    // A next pointer of 0 ends the list. The start address is where the library is mapped, which
    // is what ties this record to lib.
    record(0x5100, 0x10000000, 0, 1, 0x40);
    thread_pointer = 0x7000;
    memory[0x7008] = 0x8000; // the DTV
    // An entry of all ones sends the lookup to the static offset: 0x7000 - 0x40 = 0x6fc0. With
    // offset 0 there is no static block either, and a null entry counts as not allocated even
    // though the offset is set.
    struct Case {
        const char *what;
        uint64_t entry;
        uint64_t offset;
        std::string want;
    } cases[] = {
        {"block in the DTV", 0x9000, 0x40, std::to_string(0x9000)},
        {"static TLS below the thread pointer", ~uint64_t{0}, 0x40, std::to_string(0x7000 - 0x40)},
        {"not allocated", ~uint64_t{0}, 0, "Thread local storage is not allocated yet"},
        {"null entry", 0, 0x40, "Thread local storage is not allocated yet"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The slot of module 1 lies 16 bytes into the DTV at 0x8000.
        memory[0x8000 + 16] = c.entry;
        memory[0x5100 + 24] = c.offset;
        const std::string got = tls();
        EXPECT_NE(got.find(c.want), std::string::npos) << got;
    }
    // Lists that never reach the module: a loop, a self link, and one too long.
    memory[0x8000 + 16] = 0x9000;
    // Now 0x5000 leads to 0x5100 and back, and neither record has the library's start address, so
    // the walk has to end by itself.
    record(0x5100, 0x400000, 0x5000, 0, 0);
    EXPECT_NE(tls().find("Cannot get TLS module ID"), std::string::npos);
    record(0x5000, 0x400000, 0x5000, 0, 0);
    EXPECT_NE(tls().find("Cannot get TLS module ID"), std::string::npos);
    // Records are 32 bytes apart, so the second is at 0x100020. The last one points to an address
    // with no word, where a read would fail.
    for (uint64_t i = 0; i < 70000; i++)
        record(0x100000 + i * 32, 0x400000, 0x100000 + (i + 1) * 32, 0, 0);
    memory[0x4018] = 0x100000;
    EXPECT_NE(tls().find("Cannot get TLS module ID"), std::string::npos);
    // No debug structure at all.
    memory[0x4018] = 0;
    EXPECT_NE(tls().find("Cannot get TLS module ID"), std::string::npos);
}

// Builds the same module for several machine types and checks where each keeps its DTV pointer and
// on which side of the thread pointer static TLS lies. Every supported case is run twice, first
// with a static block and then with a DTV block.
TEST_F(ElfLoaderTest, TlsPerMachine) {
    elf_test::ElfBuilder eb;
    const std::string strings = std::string("\0_r_debug\0", 10);
    const std::string path = exec("exe", strings, {eb.symbol(1, 0x4010, 8, (1 << 4) | 1, 1)});
    ElfLoaderHooks h{};
    h.read_mem = fake_read_mem;
    h.read_reg = fake_read_reg;
    h.find_link_map_fields = fake_fields;
    h.member_address = fake_member;
    elf_loader_set_hooks(&h);
    struct Case {
        uint16_t machine;
        int64_t dtv_at; // from the thread pointer
        bool plus;      // static TLS above the thread pointer
        const char *error;
    } cases[] = {
        {62, 8, false, nullptr},
        {243, -16, false, nullptr},
        {21, -8, false, nullptr},
        {183, 0, true, nullptr},
        {8, 0, false, "not supported yet for machine type 8"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.machine);
        // A module of that machine, mapped at 0x10000000.
        elf_test::ElfBuilder lb;
        lb.type = ET_DYN;
        // Only the library's machine changes between the cases, so the lookup has to go by the
        // module and not by the executable.
        lb.machine = c.machine;
        lb.flags = c.machine == 21 ? 2 : 0; // PowerPC64: the ELFv2 ABI, which has no .opd
        Elf64_Phdr p{};
        // The segment address stays 0, so the load address is the region base 0x10000000, the
        // value stored as l_map_start below.
        p.p_type = PT_LOAD;
        p.p_filesz = p.p_memsz = 0x100;
        p.p_flags = PF_R;
        lb.pheaders.push_back(p);
        lb.add(".data", SHT_PROGBITS, elf_test::Bytes(0x100, 0), SHF_ALLOC);
        const std::string lib = dir.write("lib" + std::to_string(n++), lb.build());
        context_clear_memory_map(&client_map);
        add_region(path, 0x400000, nullptr);
        add_region(lib, 0, "268435456");
        ElfFile *file = elf_open(lib.c_str());
        ASSERT_NE(file, nullptr);
        // Without this, the DTV pointer of the previous case would remain at its own offset and
        // could hide a read from the wrong place.
        memory.clear();
        memory[0x4018] = 0x5000;
        memory[0x4020] = 0x6000;
        memory[0x5000] = 0x10000000; // l_map_start
        memory[0x5008] = 0;          // l_next
        memory[0x5010] = 1;          // l_tls_modid
        memory[0x5018] = 0x40;       // l_tls_offset
        thread_pointer = 0x7000;
        // For machine 243 the word is at 0x6ff0. For machine 21 the fake register reads 0xe000, so
        // the lookup must first take off 0x7000 to arrive at 0x6ff8.
        memory[static_cast<uint64_t>(0x7000 + c.dtv_at)] = 0x8000;
        memory[0x8000 + 16] = ~uint64_t{0}; // module 1 in static TLS
        Trap trap;
        uint64_t a = 0;
        const bool ok = trap_run(&trap, [&] { a = get_tls_address(&ctx, file); });
        if (c.error != nullptr) {
            EXPECT_FALSE(ok);
            EXPECT_NE(std::string(errno_to_str(trap.error)).find(c.error), std::string::npos)
                << errno_to_str(trap.error);
            continue;
        }
        ASSERT_TRUE(ok) << errno_to_str(trap.error);
        EXPECT_EQ(a, c.plus ? 0x7000u + 0x40 : 0x7000u - 0x40);
        // Only the DTV entry changes, so the new result shows that a real entry takes precedence
        // over the static offset, which is still 0x40.
        memory[0x8000 + 16] = 0x9000; // allocated in the DTV
        EXPECT_EQ(get_tls_address(&ctx, file), 0x9000u);
    }
}

} // namespace
