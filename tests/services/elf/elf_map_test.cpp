// Memory-map expansion (load-address, base-address and kernel-module regions, overlap repair,
// bad attribute texts) and address conversion, on maps handed in by a stand-in map source.
#include <elf.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "elf_map_test_support.h"
#include "elf_test_support.h"
#include "framework/context.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/elf/elf.h"
#include "services/elf/elf_map.h"

namespace {

// Checks how elf_get_map turns the regions of a client map and a system map into segment or
// section regions, and how addresses convert through them in both directions. These two maps are
// the shared state: a test appends regions to them, fake_source hands out their addresses, and the
// ELF service reads them during the call under test. They outlive each fixture object, so TearDown
// empties them, and tests that loop over cases also clear them before each case.
MemoryMap client_map;
MemoryMap system_map;

// Hands out pointers to the maps rather than copies, so regions added after SetUp has registered
// this function are still seen.
int fake_source(DebugContext *, MemoryMap **client, MemoryMap **system) {
    *client = &client_map;
    *system = &system_map;
    return 0;
}

struct Attr {
    const char *name;
    const char *value;
};

class ElfMapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ini_events_queue();
        elf_set_memory_map_source(fake_source);
        memset(&ctx, 0, sizeof ctx);
        // The context is its own process, so following ctx.process leads back to this zeroed
        // object and not to a null pointer.
        ctx.process = &ctx;
    }
    void TearDown() override {
        // Frees the strings and attributes that add() put on the loc_ heap; a region left here
        // would show up in the next test.
        context_clear_memory_map(&client_map);
        context_clear_memory_map(&system_map);
        // The result array is passed to elf_get_map again on each get() and released once, here.
        loc_free(list.regions);
        elf_set_memory_map_source(nullptr);
        elf_invalidate();
    }
    // The returned pointer is good only until a later add() to the same map: the array starts with
    // room for 8 regions, and the ninth reallocates it. The strings are copied, so callers may
    // pass temporaries.
    MemoryRegion *add(MemoryMap *map, const std::string &file, uint64_t addr, uint64_t size,
                      uint64_t offs, uint64_t fsize, std::vector<Attr> attrs = {},
                      const char *sect = nullptr) {
        std::vector<std::pair<const char *, const char *>> a;
        for (const Attr &x : attrs)
            a.emplace_back(x.name, x.value);
        return elf_test::add_map_region(map, file, addr, size, offs, fsize, a, sect);
    }
    // The default range spans the whole address space. The vector copies the region structs but
    // not the names they point to. A failure is reported with EXPECT because gtest's ASSERT macros
    // cannot be used in a function that returns a value.
    std::vector<MemoryRegion> get(uint64_t a0 = 0, uint64_t a1 = ~uint64_t{0}) {
        EXPECT_EQ(elf_get_map(&ctx, a0, a1, &list), 0);
        return std::vector<MemoryRegion>(list.regions, list.regions + list.region_cnt);
    }
    DebugContext ctx;
    MemoryMap list{};
    elf_test::TempDir dir;
};

TEST_F(ElfMapTest, BaseAddressAndLoadAddressRegionsExpandToSegments) {
    const std::string pie = elf_test::fixture("elf_pie");
    ElfFile *file = elf_open(pie.c_str());
    ASSERT_NE(file, nullptr);
    std::vector<const ElfProgramHeader *> loads;
    for (uint32_t i = 0; i < file->pheader_cnt; i++) {
        // Segments that take no memory are left out, since the test expects one region for each of
        // the others.
        if (file->pheaders[i].type == PT_LOAD && file->pheaders[i].mem_size != 0)
            loads.push_back(file->pheaders + i);
    }
    // The range query and the conversions below use loads[1].
    ASSERT_GE(loads.size(), 2u);
    // The attribute value is decimal text: 4194304 is 0x400000. Address and size stay 0, so the
    // placement comes from the attribute alone.
    add(&client_map, pie, 0, 0, 0, 0, {{"BaseAddress", "4194304"}});
    std::vector<MemoryRegion> got = get();
    ASSERT_EQ(got.size(), loads.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].addr, 0x400000 + loads[i]->address);
        EXPECT_EQ(got[i].size, loads[i]->mem_size);
        EXPECT_EQ(got[i].file_offs, loads[i]->offset);
        EXPECT_EQ(got[i].valid, 15u);
    }
    // Only the segments overlapping the range.
    EXPECT_EQ(get(0x400000 + loads[1]->address, 0x400000 + loads[1]->address).size(), 1u);
    // A load address alone: the lowest-offset segment lands there.
    context_clear_memory_map(&client_map);
    add(&client_map, pie, 0x7f0000, 0, 0, 0);
    got = get();
    ASSERT_EQ(got.size(), loads.size());
    // The two loads[0] terms cancel, so the first region must start at exactly 0x7f0000; the next
    // line checks that the segments keep their link-time spacing.
    EXPECT_EQ(got[0].addr, 0x7f0000 + loads[0]->address - loads[0]->address);
    EXPECT_EQ(got[1].addr - got[0].addr, loads[1]->address - loads[0]->address);
    // Conversion through the expanded map, both ways.
    errno = 0;
    // The offset of 4 puts the address inside the segment, so a result that merely returned the
    // segment's start would not pass.
    EXPECT_EQ(elf_map_to_run_time_address(&ctx, file, nullptr, loads[1]->address + 4),
              got[1].addr + 4);
    EXPECT_EQ(errno, 0);
    ElfFile *back = nullptr;
    EXPECT_EQ(elf_map_to_link_time_address(&ctx, got[1].addr + 4, 0, &back, nullptr),
              loads[1]->address + 4);
    // Compares pointers: the lookup must yield the very object elf_open returned, not a second one
    // for the same path.
    EXPECT_EQ(back, file);
}

TEST_F(ElfMapTest, BadAttributeTextExpandsToNothing) {
    const std::string pie = elf_test::fixture("elf_pie");
    // The texts cover JSON that is no object, an unfinished object, a string where a number
    // belongs, trailing text after a complete value, and a number too large for 64 bits.
    const char *bad[][2] = {
        {"KernelModule", "1"},
        {"KernelModule", "{"},
        {"KernelModule", "{\"Core\":\"x\"}"},
        {"KernelModule", "{\"Core\":1} 2"},
        {"BaseAddress", "abc"},
        {"BaseAddress", "12 13"},
        {"BaseAddress", ""},
        {"BaseAddress", "99999999999999999999999"},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(std::string(b[0]) + " = " + b[1]);
        context_clear_memory_map(&client_map);
        add(&client_map, pie, 0, 0, 0, 0, {{b[0], b[1]}});
        // A good region follows the bad one, so a non-empty result shows that the bad text did not
        // stop the expansion. A bad base taken as a small number such as 12 would place low-linked
        // segments below 0x400000 and fail the address check.
        add(&client_map, pie, 0, 0, 0, 0, {{"BaseAddress", "4194304"}});
        // No trap here: a raise would end the test program.
        std::vector<MemoryRegion> got = get();
        ASSERT_FALSE(got.empty());
        for (const MemoryRegion &r : got)
            EXPECT_GE(r.addr, 0x400000u);
    }
}

TEST_F(ElfMapTest, KernelModuleSectionsArePlacedByFlags) {
    elf_test::ElfBuilder eb;
    eb.type = ET_REL;
    // Appends a zero-filled section; the order of the calls is the order in which the regions are
    // expected back.
    auto sec = [&](const char *name, uint64_t flags, uint64_t size, uint64_t align) {
        elf_test::ElfBuilder::Section s;
        s.name = name;
        s.type = SHT_PROGBITS;
        s.flags = flags;
        s.align = align;
        s.data = elf_test::Bytes(size, 0);
        eb.add(std::move(s));
    };
    // The flags are sh_flags bits: 2 is SHF_ALLOC, 3 adds SHF_WRITE and 6 adds SHF_EXECINSTR. Thus
    // .init.text has the flags of .text and .modinfo those of .rodata, and only their names set
    // them apart.
    sec(".text", 6, 0x100, 16);
    sec(".rodata", 2, 0x20, 8);
    sec(".data", 3, 0x10, 4);
    sec(".init.text", 6, 0x40, 1);
    sec(".modinfo", 2, 0x10, 1);
    const std::string path = dir.write("mod.ko", eb.build());
    // Core 4096 is 0x1000, where .text goes. Read-only data follows at 0x1000 + 768 = 0x1300 and
    // writable data at 0x1000 + 800 = 0x1320. Init 36864 is 0x9000; without that member .init.text
    // yields no region. No case expects .modinfo, and the unknown member "Other" must do no harm.
    struct Case {
        const char *km;
        std::vector<std::pair<std::string, uint64_t>> want;
    } cases[] = {
        {"{\"Core\":4096,\"CoreTextSize\":768,\"CoreROSize\":800}",
         {{".text", 0x1000}, {".rodata", 0x1300}, {".data", 0x1320}}},
        {"{\"Core\":4096,\"CoreTextSize\":768,\"CoreROSize\":800,\"Init\":36864,\"Other\":[1]}",
         {{".text", 0x1000}, {".rodata", 0x1300}, {".data", 0x1320}, {".init.text", 0x9000}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.km);
        context_clear_memory_map(&client_map);
        add(&client_map, path, 0, 0, 0, 0, {{"KernelModule", c.km}});
        std::vector<MemoryRegion> got = get();
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_STREQ(got[i].sect_name, c.want[i].first.c_str());
            EXPECT_EQ(got[i].addr, c.want[i].second);
            EXPECT_EQ(got[i].valid, 3u);
        }
    }
    // A section region of the module: .text at 0x10000, link-time 0x40 in .text and back.
    context_clear_memory_map(&client_map);
    // A region that names a section carries that section's own address, so no attribute is needed.
    add(&client_map, path, 0x10000, 0, 0, 0, {}, ".text");
    ElfFile *file = elf_open(path.c_str());
    ASSERT_NE(file, nullptr);
    errno = 0;
    EXPECT_EQ(elf_map_to_run_time_address(&ctx, file, nullptr, 0x40), 0u);
    EXPECT_NE(errno, 0); // no section given, and a relocatable file: no match
    ElfSection *text = nullptr;
    // Index 0 is the ELF null section, and a section may lack a name, hence the null test before
    // strcmp.
    for (uint32_t i = 1; i < file->section_cnt; i++) {
        if (file->sections[i].name != nullptr && strcmp(file->sections[i].name, ".text") == 0)
            text = file->sections + i;
    }
    ASSERT_NE(text, nullptr);
    errno = 0;
    EXPECT_EQ(elf_map_to_run_time_address(&ctx, file, text, 0x40), 0x10040u);
    EXPECT_EQ(errno, 0);
    ElfFile *back = nullptr;
    ElfSection *back_sec = nullptr;
    // In a relocatable file 0x40 alone does not identify a place, so the section has to come back
    // with it.
    EXPECT_EQ(elf_map_to_link_time_address(&ctx, 0x10040, 0, &back, &back_sec), 0x40u);
    EXPECT_EQ(back_sec, text);
}

TEST_F(ElfMapTest, OverlappingSystemRegionsAreRepaired) {
    elf_test::ElfBuilder eb;
    eb.type = ET_DYN;
    Elf64_Phdr p{};
    p.p_type = PT_LOAD;
    p.p_offset = 0;
    // The only segment covers 0x2000 bytes, less than the 0x3000 the first region claims below.
    p.p_filesz = p.p_memsz = 0x2000;
    p.p_flags = PF_R;
    eb.pheaders.push_back(p);
    elf_test::ElfBuilder::Section s;
    s.name = ".pad";
    // Carries the file past the highest offset the regions name, which is 0x3000.
    s.data = elf_test::Bytes(0x3000, 0);
    eb.add(std::move(s));
    const std::string path = dir.write("lib.so", eb.build());
    // The first region is cut to the segment's 0x2000 bytes and ends at 0x12000, which overlaps
    // the second, at 0x11000, by 0x1000. A second region of 0x1800 bytes therefore keeps 0x800,
    // with its address and file offset both moved up by 0x1000. Sizes of 0x800 and 0x1000 leave
    // nothing.
    struct Case {
        const char *what;
        uint64_t n_size;
        size_t want_cnt;
        uint64_t n_addr, n_offs, n_len;
    } cases[] = {
        {"second shrinks by the overlap", 0x1800, 2, 0x12000, 0x2000, 0x800},
        {"overlap covers the second: it is dropped", 0x800, 1, 0, 0, 0},
        {"overlap equals the second's size: dropped", 0x1000, 1, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        context_clear_memory_map(&system_map);
        add(&system_map, path, 0x10000, 0x3000, 0, 0x3000);
        add(&system_map, path, 0x11000, c.n_size, 0x1000, c.n_size);
        std::vector<MemoryRegion> got = get();
        ASSERT_EQ(got.size(), c.want_cnt);
        EXPECT_EQ(got[0].size, 0x2000u);
        // The dropped cases have no second region, and their zero fields are placeholders that
        // must not be compared.
        if (c.want_cnt == 2) {
            EXPECT_EQ(got[1].addr, c.n_addr);
            EXPECT_EQ(got[1].file_offs, c.n_offs);
            EXPECT_EQ(got[1].size, c.n_len);
        }
    }
}

TEST_F(ElfMapTest, FileMappedTwice) {
    // A shared object mapped twice has no single run-time address; an executable keeps its own.
    struct Case {
        const char *fixture;
        bool exec;
    } cases[] = {{"libelf_fixture.so", false}, {"elf_nopie", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::string path = elf_test::fixture(c.fixture);
        ElfFile *file = elf_open(path.c_str());
        ASSERT_NE(file, nullptr);
        context_clear_memory_map(&client_map);
        // Two load addresses for one file give two candidate answers for the same link-time
        // address.
        add(&client_map, path, 0x10000000, 0, 0, 0);
        add(&client_map, path, 0x20000000, 0, 0, 0);
        const ElfProgramHeader *load = nullptr;
        for (uint32_t i = 0; i < file->pheader_cnt && load == nullptr; i++) {
            if (file->pheaders[i].type == PT_LOAD)
                load = file->pheaders + i;
        }
        ASSERT_NE(load, nullptr);
        errno = 0;
        const uint64_t a = elf_map_to_run_time_address(&ctx, file, nullptr, load->address);
        if (c.exec) {
            EXPECT_EQ(errno, 0);
            // The executable's address comes back as linked, moved by neither of the two regions.
            EXPECT_EQ(a, load->address);
        } else {
            // The text is compared because it tells this failure apart from any other that sets
            // errno.
            const std::string text = errno_to_str(errno);
            EXPECT_NE(text.find("Invalid memory map, cannot compute run-time address"),
                      std::string::npos)
                << text;
        }
    }
}

TEST_F(ElfMapTest, FileListingReturnsEachFileOnce) {
    const std::string pie = elf_test::fixture("elf_pie");
    const std::string so = elf_test::fixture("libelf_fixture.so");
    add(&client_map, pie, 0x10000000, 0, 0, 0);
    add(&client_map, so, 0x20000000, 0, 0, 0);
    // A region whose file does not exist must be passed over, neither ending the listing nor
    // leaving an error in errno.
    add(&client_map, dir.file("missing"), 0x30000000, 0x1000, 0, 0x1000);
    std::vector<std::string> names;
    for (ElfFile *f = elf_list_first(&ctx, 0, ~uint64_t{0}); f != nullptr; f = elf_list_next(&ctx))
        names.push_back(f->name);
    // Checked before elf_list_done, so that errno still reflects the listing itself.
    EXPECT_EQ(errno, 0);
    elf_list_done(&ctx);
    ASSERT_EQ(names.size(), 2u);
}

TEST_F(ElfMapTest, RegionNamingAFifoDoesNotBlock) {
    // A client may name any path; opening a FIFO for reading would wait for a writer forever.
    const std::string fifo = dir.file("fifo");
    // Mode 0600 lets the test's own user open the FIFO, so a plain open would really wait and not
    // fail on permissions.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string pie = elf_test::fixture("elf_pie");
    // The FIFO is named twice, once by a region with an explicit range and once by one that needs
    // the file's program headers to expand. If either led to a blocking open, the test would hang
    // instead of failing.
    add(&client_map, fifo, 0x1000, 0x1000, 0, 0x1000);
    add(&client_map, fifo, 0, 0, 0, 0, {{"BaseAddress", "4096"}});
    add(&client_map, pie, 0, 0, 0, 0, {{"BaseAddress", "4194304"}});
    std::vector<MemoryRegion> got = get();
    ASSERT_FALSE(got.empty());
    for (const MemoryRegion &r : got)
        EXPECT_STRNE(r.file_name, fifo.c_str());
    std::vector<std::string> names;
    for (ElfFile *f = elf_list_first(&ctx, 0, ~uint64_t{0}); f != nullptr; f = elf_list_next(&ctx))
        names.push_back(f->name);
    elf_list_done(&ctx);
    // Only the PIE is listed; neither FIFO region counts as an ELF file.
    EXPECT_EQ(names.size(), 1u);
}

} // namespace
