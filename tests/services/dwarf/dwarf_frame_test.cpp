// The call frame information reader on crafted frame sections: rows and their boundaries, the
// entry forms (zero words, 64-bit lengths, misaligned padding, pc-relative pointers, omitted
// encodings), the FDE index and its search, the made-up ".plt" rules, signal frames, and every
// error text with the bounds that keep a bad entry from costing memory.
#include <gtest/gtest.h>

#include <elf.h>

#include <string>
#include <vector>

#include "services/dwarf/dwarf_cache.h"
#include "services/dwarf/dwarf_frame.h"
#include "services/dwarf/dwarf_frame_test_support.h"
#include "services/dwarf/dwarf_test_support.h"

namespace {

using cfi_test::Buf;
using cfi_test::Bytes;
using cfi_test::cie_body;
using cfi_test::CraftedCfi;
using cfi_test::fde_body;
using cfi_test::FrameSection;
using cfi_test::render_cfa;
using cfi_test::render_cmds;
using cfi_test::x86_64_initial;

class CfiReader : public cfi_test::ThreadFixture {
  protected:
    // One CIE (x86-64 entry state unless given) and one FDE over [0x1000, 0x1100) in
    // ".debug_frame"; returns the lookup's error text.
    std::string run(const Bytes &fde_instructions, uint64_t addr, const Bytes &cie = {}) {
        FrameSection fs;
        const uint64_t c = fs.cie(cie.empty() ? cie_body(x86_64_initial()) : cie);
        fs.fde(c, fde_body(0x1000, 0x100, fde_instructions));
        return run_section(".debug_frame", fs.b.b, addr);
    }
    std::string run_section(const std::string &name, const Bytes &data, uint64_t addr,
                            uint64_t align = 1) {
        file = CraftedCfi().add(name, data, align).open(dir);
        EXPECT_NE(file, nullptr);
        if (file == nullptr)
            return "no file";
        return cfi_test::lookup(thread, file, cfi_test::find_section(file, ".text"), addr);
    }
    elf_test::TempDir dir;
    ElfFile *file = nullptr;
};

// A prologue: push rbp at 0x1000 (1 byte), mov rsp,rbp at 0x1001 (3 bytes), body from 0x1004.
const Bytes prologue = Buf()
                           .u1(0x41) // advance 1
                           .u1(0x0E)
                           .uleb(16) // def_cfa_offset 16
                           .u1(0x80 | 6)
                           .uleb(2)  // rbp at cfa-16
                           .u1(0x43) // advance 3
                           .u1(0x0D)
                           .uleb(6) // def_cfa_register rbp
                           .b;

TEST_F(CfiReader, RowBoundariesBelongToTheRowAfterTheAdvance) {
    struct Case {
        uint64_t addr;
        const char *cfa;
        const char *rbp;
        uint64_t lo, size;
    };
    const Case cases[] = {
        {0x1000, "rsp+8", "s", 0x1000, 1},        {0x1001, "rsp+16", "c-16", 0x1001, 3},
        {0x1003, "rsp+16", "c-16", 0x1001, 3},    {0x1004, "rbp+16", "c-16", 0x1004, 0xFC},
        {0x10FF, "rbp+16", "c-16", 0x1004, 0xFC},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.addr);
        ASSERT_EQ(run(prologue, c.addr), "");
        EXPECT_EQ(render_cfa(dwarf_stack_trace_fp), c.cfa);
        EXPECT_EQ(cfi_test::render_regs(thread)["rbp"], c.rbp);
        EXPECT_EQ(dwarf_stack_trace_addr, c.lo);
        EXPECT_EQ(dwarf_stack_trace_size, c.size);
    }
}

TEST_F(CfiReader, AddressOutsideEveryEntryGivesNothing) {
    for (uint64_t addr : {0x0FFFu, 0x1100u, 0x1150u}) {
        ASSERT_EQ(run(prologue, addr), "");
        EXPECT_EQ(dwarf_stack_trace_fp->cmds_cnt, 0u);
        EXPECT_EQ(dwarf_stack_trace_regs_cnt, 0u);
        EXPECT_EQ(dwarf_stack_trace_addr, 0u);
        EXPECT_EQ(dwarf_stack_trace_size, 0u);
    }
}

TEST_F(CfiReader, LookupsReadNoDebugInformationEntries) {
    // The frame sections come without the entries: a lookup leaves the file's record with its
    // frame sections only, and the unit index and the full cache, built later into the same
    // record, keep the FDE index the lookup made. Broken entries do not stop the lookup, before
    // or after the cache has failed on them.
    FrameSection fs;
    fs.fde(fs.cie(cie_body(x86_64_initial())), fde_body(0x1000, 0x100, prologue));
    const Bytes abbrev = dwarf_test::abbrev_table({{1, 0x11, false, {{0x03, 0x08}}}});
    const Bytes good = dwarf_test::unit_v4(dwarf_test::Buf().uleb(1).str("c.c").b);
    const Bytes broken = Buf().u4(0x100).u2(4).b; // a unit longer than the section
    for (const Bytes *info : {&good, &broken}) {
        SCOPED_TRACE(info == &good ? "good entries" : "broken entries");
        file = CraftedCfi()
                   .add(".debug_frame", fs.b.b)
                   .add(".debug_info", *info)
                   .add(".debug_abbrev", abbrev)
                   .open(dir);
        ASSERT_NE(file, nullptr);
        ElfSection *text = cfi_test::find_section(file, ".text");
        ASSERT_EQ(cfi_test::lookup(thread, file, text, 0x1004), "");
        EXPECT_EQ(render_cfa(dwarf_stack_trace_fp), "rbp+16");
        DwarfCache *cache = static_cast<DwarfCache *>(file->dwarf_cache);
        ASSERT_NE(cache, nullptr);
        EXPECT_TRUE(cache->frames_only);
        EXPECT_EQ(cache->units, nullptr);
        ASSERT_NE(cache->frame_sections, nullptr);
        const void *index = cache->frame_sections->index;
        ASSERT_NE(index, nullptr);
        Trap trap;
        const bool built = trap_run(&trap, [&] {
            get_dwarf_unit_index(file);
            get_dwarf_cache(file);
        });
        EXPECT_EQ(built, info == &good) << errno_to_str(trap.error);
        EXPECT_EQ(file->dwarf_cache, cache);
        EXPECT_FALSE(cache->frames_only);
        EXPECT_EQ(cache->units != nullptr, info == &good);
        ASSERT_EQ(cfi_test::lookup(thread, file, text, 0x1001), "");
        EXPECT_EQ(render_cfa(dwarf_stack_trace_fp), "rsp+16");
        EXPECT_EQ(cache->frame_sections->index, index);
        EXPECT_EQ(get_dwarf_frame_sections(file), cache->frame_sections);
    }
}

TEST_F(CfiReader, FirstTouchedColumnGetsTheMachineDefaults) {
    ASSERT_EQ(run(Buf().u1(0x80 | 3).uleb(2).b, 0x1000), ""); // rbx at cfa-16
    std::map<std::string, std::string> regs = cfi_test::render_regs(thread);
    EXPECT_EQ(regs["ra"], "c-8");
    EXPECT_EQ(regs["rbx"], "c-16");
    for (const char *same : {"rbp", "r12", "r13", "r14", "r15"})
        EXPECT_EQ(regs[same], "s") << same;
    EXPECT_EQ(regs["rsp"], "v+0"); // the CFA itself: [3] alone
    EXPECT_EQ(render_cmds(cfi_test::find_record("rsp")), "cfa");
    EXPECT_EQ(regs.count("rax"), 0u); // no default: undefined
}

TEST_F(CfiReader, RememberAndRestoreState) {
    const Bytes ins = Buf()
                          .u1(0x41)
                          .u1(0x0A) // advance 1, remember
                          .u1(0x0E)
                          .uleb(32) // cfa offset 32
                          .u1(0x80 | 3)
                          .uleb(3) // rbx at cfa-24
                          .u1(0x41)
                          .u1(0x0B) // advance 1, restore
                          .b;
    ASSERT_EQ(run(ins, 0x1001), "");
    EXPECT_EQ(render_cfa(dwarf_stack_trace_fp), "rsp+32");
    EXPECT_EQ(cfi_test::render_regs(thread)["rbx"], "c-24");
    ASSERT_EQ(run(ins, 0x1002), "");
    EXPECT_EQ(render_cfa(dwarf_stack_trace_fp), "rsp+8");
    EXPECT_EQ(cfi_test::render_regs(thread)["rbx"], "s");
}

TEST_F(CfiReader, RestoreGivesTheCieRule) {
    const Bytes cie = cie_body(Buf().bytes(x86_64_initial()).u1(0x80 | 3).uleb(4).b);
    const Bytes ins = Buf().u1(0x80 | 3).uleb(2).u1(0x41).u1(0xC0 | 3).b;
    ASSERT_EQ(run(ins, 0x1000, cie), "");
    EXPECT_EQ(cfi_test::render_regs(thread)["rbx"], "c-16");
    ASSERT_EQ(run(ins, 0x1001, cie), "");
    EXPECT_EQ(cfi_test::render_regs(thread)["rbx"], "c-32");
}

TEST_F(CfiReader, EntryForms) {
    // A zero word before the CIE, a 64-bit CIE and FDE, then padding that runs past the end
    // at a misaligned offset of a section aligned to 8.
    Buf b;
    b.u4(0);
    const uint64_t cie_at = b.size();
    Bytes cie = cie_body(x86_64_initial());
    b.u4(0xFFFFFFFFu).u8(8 + cie.size()).u8(~uint64_t{0}).bytes(cie);
    Bytes fde = fde_body(0x1000, 0x10, prologue);
    b.u4(0xFFFFFFFFu).u8(8 + fde.size()).u8(cie_at).bytes(fde);
    while (b.size() % 8 != 4)
        b.u1(0);
    b.u4(0x1000); // a length past the end, at an offset that is not a multiple of 8
    while (b.size() % 8 != 0)
        b.u1(0);
    ASSERT_EQ(run_section(".debug_frame", b.b, 0x1004, 8), "");
    EXPECT_EQ(render_cfa(dwarf_stack_trace_fp), "rbp+16");
    EXPECT_EQ(dwarf_stack_trace_size, 0xCu);
}

TEST_F(CfiReader, EhFramePcRelativePointersAndAugmentation) {
    FrameSection fs;
    fs.eh = true;
    // "zPLRS": personality (absolute, 8 bytes), LSDA pc-relative sdata4, FDE pc-relative sdata4.
    const uint64_t c = fs.cie(
        cie_body(x86_64_initial(), 1, "zPLRS", Buf().u1(0x00).u8(0x1234).u1(0x1B).u1(0x1B).b));
    // pc-relative start: the section's address (0x2000) plus the field's position.
    const uint64_t field = fs.b.size() + 8;
    Buf body;
    body.u4(static_cast<uint32_t>(0x1000 - (0x2000 + field)))
        .u4(0x20)
        .uleb(4)
        .u4(0)
        .bytes(prologue);
    fs.fde(c, body.b);
    ASSERT_EQ(run_section(".eh_frame", fs.b.b, 0x101F), "");
    EXPECT_EQ(render_cfa(dwarf_stack_trace_fp), "rbp+16");
    EXPECT_EQ(dwarf_stack_trace_addr, 0x1004u);
    EXPECT_EQ(dwarf_stack_trace_size, 0x1Cu); // the size is read without a base
    EXPECT_EQ(dwarf_stack_trace_signal_frame, 1);
    // Without 'S' the flag is clear.
    FrameSection plain;
    plain.eh = true;
    const uint64_t c2 = plain.cie(cie_body(x86_64_initial(), 1, "zR", Buf().u1(0x00).b));
    plain.fde(c2, fde_body(0x1000, 0x20, prologue, {}, true));
    ASSERT_EQ(run_section(".eh_frame", plain.b.b, 0x1000), "");
    EXPECT_EQ(render_cfa(dwarf_stack_trace_fp), "rsp+8");
    EXPECT_EQ(dwarf_stack_trace_signal_frame, 0);
}

TEST_F(CfiReader, OmittedFdeEncodingGivesNothing) {
    FrameSection fs;
    fs.eh = true;
    const uint64_t c = fs.cie(cie_body(x86_64_initial(), 1, "zR", Buf().u1(0xFF).b));
    fs.fde(c, Buf().uleb(0).bytes(prologue).b);
    ASSERT_EQ(run_section(".eh_frame", fs.b.b, 0x1000), "");
    EXPECT_EQ(dwarf_stack_trace_fp->cmds_cnt, 0u);
}

TEST_F(CfiReader, CieVersionsAndAddressSizes) {
    struct Case {
        uint8_t version;
        uint8_t addr_size;
        const char *error; // prefix, "" for success
    };
    const Case cases[] = {
        {1, 8, ""},
        {3, 8, ""},
        {4, 8, ""},
        {4, 4, ""},
        {4, 2, ""},
        {4, 1, ""},
        {2, 8, "Unsupported version of Call Frame Information: 2"},
        {5, 8, "Unsupported version of Call Frame Information: 5"},
        {4, 0, "Invalid data size"},
        {4, 3, "Invalid data size"},
        {4, 16, "Invalid data size"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "version " << int{c.version} << " size " << int{c.addr_size});
        const std::string err =
            run(prologue, 0x1004, cie_body(x86_64_initial(), c.version, "", {}, c.addr_size));
        EXPECT_EQ(err.substr(0, strlen(c.error)), c.error) << err;
        if (c.error[0] == 0) {
            EXPECT_EQ(render_cfa(dwarf_stack_trace_fp), "rbp+16");
        }
    }
    EXPECT_EQ(run(prologue, 0x1004, cie_body(x86_64_initial(), 4, "", {}, 8, 1))
                  .rfind("Unsupported Call Frame Information: segment size != 0", 0),
              0u);
}

TEST_F(CfiReader, AlignedPointerWithSmallAddressSize) {
    // Encoding 0x50 (aligned) with a version 4 address size of 2: the position moves to a
    // multiple of 2, never divided by a zero size.
    FrameSection fs;
    fs.eh = true;
    Buf cie;
    cie.u1(4).str("zR").u1(2).u1(0).uleb(1).sleb(-8).uleb(16).uleb(1).u1(0x50).bytes(
        x86_64_initial());
    const uint64_t c = fs.cie(cie.b);
    Buf body;
    while ((fs.b.size() + 8 + body.size()) % 2 != 0)
        body.u1(0);
    body.u8(0x1000).u8(0x10).uleb(0);
    fs.fde(c, body.b);
    const std::string err = run_section(".eh_frame", fs.b.b, 0x1008);
    EXPECT_EQ(err, "");
}

TEST_F(CfiReader, MalformedEntriesGiveTheirErrors) {
    struct Case {
        const char *what;
        Bytes fde_instructions;
        const char *error;
    };
    Buf remember65;
    for (int i = 0; i < 65; i++)
        remember65.u1(0x0A);
    const Case cases[] = {
        {"restore without remember", Buf().u1(0x0B).b, "Invalid DW_CFA_restore_state instruction"},
        {"remember depth 65", remember65.b, "Invalid DW_CFA_remember_state instruction"},
        {"column 0xFFFFFFFF", Buf().u1(0x05).uleb(0xFFFFFFFFu).uleb(1).b,
         "Invalid register column in Call Frame Information"},
        {"column 1025", Buf().u1(0x07).uleb(1025).b,
         "Invalid register column in Call Frame Information"},
        {"column 2^32 + 3", Buf().u1(0x08).uleb((uint64_t{1} << 32) + 3).b,
         "Invalid register column in Call Frame Information"},
        {"unknown opcode", Buf().u1(0x30).b, "Unsupported instruction in Call Frame Information"},
        {"expression op without command", Buf().u1(0x0F).uleb(1).u1(0x12).b,
         "Unsupported DWARF expression op"},
        {"truncated operand", Buf().u1(0x0C).u1(0x87).b, "Cannot read past the end"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string err = run(c.fde_instructions, 0x1000);
        EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
        EXPECT_NE(err.find("section .debug_frame"), std::string::npos) << err;
    }
    // The bounds themselves are accepted.
    Buf remember64;
    for (int i = 0; i < 64; i++)
        remember64.u1(0x0A);
    EXPECT_EQ(run(remember64.b, 0x1000), "");
    EXPECT_EQ(run(Buf().u1(0x07).uleb(1024).b, 0x1000), "");
    // Remember/restore pairs over a wide table run out of their copy budget long before the
    // section ends (a few hundred kilobytes here, gigabytes of copies without the budget).
    Buf pairs;
    pairs.u1(0x07).uleb(1024);
    for (int i = 0; i < 150000; i++)
        pairs.u1(0x0A).u1(0x0B);
    EXPECT_EQ(run(pairs.b, 0x1000).rfind("Too many DW_CFA_remember_state instructions", 0), 0u);
    // A return-address column beyond the bound fails when the rules are generated.
    EXPECT_EQ(run(prologue, 0x1000, cie_body(x86_64_initial(), 1, "", {}, 8, 0, 5000))
                  .rfind("Invalid register column in Call Frame Information", 0),
              0u);
}

TEST_F(CfiReader, MalformedSectionsLeaveNoIndex) {
    struct Case {
        const char *what;
        Bytes section;
        const char *error;
    };
    FrameSection bad_cie;
    bad_cie.fde(0x5000, fde_body(0x1000, 0x10, {}));
    FrameSection bad_enc;
    bad_enc.eh = true;
    const uint64_t c = bad_enc.cie(cie_body(x86_64_initial(), 1, "zR", Buf().u1(0x60).b));
    bad_enc.fde(c, fde_body(0x1000, 0x10, {}));
    const Case cases[] = {
        {"length past the end", Buf().u4(0x100).u4(0).b, "Invalid length 0x100 in FDE at 0"},
        {"CIE pointer past the end", bad_cie.b.b, "Invalid CIE pointer 0x5000 in FDE at 0"},
        {"pointer application 6", bad_enc.b.b, "Unknown encoding of .eh_frame section pointers"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const std::string name = k.section == bad_enc.b.b ? ".eh_frame" : ".debug_frame";
        for (int pass = 0; pass < 2; pass++) {
            const std::string err = cfi_test::lookup(
                thread, file = CraftedCfi().add(name, k.section).open(dir), nullptr, 0x1000);
            EXPECT_EQ(err.rfind(k.error, 0), 0u) << err;
            DwarfCache *cache = get_dwarf_cache(file);
            ASSERT_NE(cache->frame_sections, nullptr);
            EXPECT_EQ(cache->frame_sections->index, nullptr);
            EXPECT_EQ(cache->frame_sections->index_cnt, 0u);
        }
    }
}

TEST_F(CfiReader, IndexSearchMissesAnAddressInsideALongerEntry) {
    // [0x1000, 0x1100) holds [0x1010, 0x1020): an address of the outer entry after the inner
    // one is not found, as the index search is designed; addresses before it are.
    FrameSection fs;
    const uint64_t c = fs.cie(cie_body(x86_64_initial()));
    fs.fde(c, fde_body(0x1000, 0x100, {}));
    fs.fde(c, fde_body(0x1010, 0x10, Buf().u1(0x0E).uleb(24).b));
    ASSERT_EQ(run_section(".debug_frame", fs.b.b, 0x1015), "");
    EXPECT_EQ(render_cfa(dwarf_stack_trace_fp), "rsp+24");
    ASSERT_EQ(run_section(".debug_frame", fs.b.b, 0x1050), "");
    EXPECT_EQ(dwarf_stack_trace_fp->cmds_cnt, 0u);
    ASSERT_EQ(run_section(".debug_frame", fs.b.b, 0x1000), "");
    EXPECT_EQ(render_cfa(dwarf_stack_trace_fp), "rsp+8");
}

TEST_F(CfiReader, AllColumnsUndefinedGivesNothing) {
    Buf ins;
    for (unsigned col : {3u, 6u, 7u, 12u, 13u, 14u, 15u, 16u})
        ins.u1(0x07).uleb(col);
    ASSERT_EQ(run(ins.b, 0x1000), "");
    EXPECT_EQ(dwarf_stack_trace_fp->cmds_cnt, 0u);
    EXPECT_EQ(dwarf_stack_trace_size, 0u);
}

TEST_F(CfiReader, ArmLastInstructionOfTheRangeGivesNothing) {
    FrameSection fs;
    const uint64_t c = fs.cie(cie_body(Buf().u1(0x0C).uleb(13).uleb(0).b, 1, "", {}, 8, 0, 14));
    fs.fde(c, fde_body(0x1000, 0x10, {}));
    CraftedCfi cfi;
    cfi.machine = EM_ARM;
    file = cfi.add(".debug_frame", fs.b.b).open(dir);
    ASSERT_NE(file, nullptr);
    ElfSection *text = cfi_test::find_section(file, ".text");
    ASSERT_EQ(cfi_test::lookup(thread, file, text, 0x100C), "");
    EXPECT_EQ(dwarf_stack_trace_fp->cmds_cnt, 0u);
    ASSERT_EQ(cfi_test::lookup(thread, file, text, 0x1008), "");
    EXPECT_NE(dwarf_stack_trace_fp->cmds_cnt, 0u);
}

TEST_F(CfiReader, PltRulesWithoutFrameInformation) {
    struct Case {
        uint16_t machine;
        uint64_t offset;
        const char *cfa;
    };
    // i386 register 4 (esp) is the rsp row of the agent's table.
    const Case cases[] = {
        {EM_X86_64, 0, "rsp+16"},    {EM_X86_64, 1, "rsp+24"},    {EM_X86_64, 15, "rsp+24"},
        {EM_X86_64, 0x10, "rsp+8"},  {EM_X86_64, 0x1B, "rsp+16"}, {EM_X86_64, 0x20, "rsp+8"},
        {EM_X86_64, 0x2B, "rsp+16"}, {EM_386, 0, "rsp+8"},        {EM_386, 1, "rsp+12"},
        {EM_386, 15, "rsp+12"},      {EM_386, 0x10, "rsp+4"},     {EM_386, 0x1B, "rsp+8"},
        {EM_386, 0x2A, "rsp+4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "machine " << c.machine << " offset " << c.offset);
        CraftedCfi cfi;
        cfi.machine = c.machine;
        file = cfi.open(dir);
        ASSERT_NE(file, nullptr);
        ElfSection *plt = cfi_test::find_section(file, ".plt");
        ASSERT_EQ(cfi_test::lookup(thread, file, plt, 0x3000 + c.offset), "");
        EXPECT_EQ(render_cfa(dwarf_stack_trace_fp), c.cfa);
        EXPECT_EQ(cfi_test::render_regs(thread)["ra"], c.machine == EM_386 ? "c-4" : "c-8");
        EXPECT_EQ(dwarf_stack_trace_addr, 0x3000 + c.offset);
        EXPECT_EQ(dwarf_stack_trace_size, 1u);
        // Outside ".plt" nothing is made up.
        ASSERT_EQ(cfi_test::lookup(thread, file, cfi_test::find_section(file, ".text"), 0x1000),
                  "");
        EXPECT_EQ(dwarf_stack_trace_fp->cmds_cnt, 0u);
    }
}

TEST_F(CfiReader, SeparateDebugFileIsSearchedFirstWithTheCodeSectionMatchedByName) {
    const std::string dir_path = std::string(QRX_BUILD_DIR) + "/tests/fixtures/cfi/";
    ElfFile *stripped = elf_open((dir_path + "gcc_debug_frame_stripped").c_str());
    ElfFile *full = elf_open((dir_path + "gcc_debug_frame").c_str());
    ASSERT_NE(stripped, nullptr);
    ASSERT_NE(full, nullptr);
    ASSERT_NE(get_dwarf_file(stripped), stripped);
    ElfSection *text = cfi_test::find_section(stripped, ".text");
    ASSERT_NE(text, nullptr);
    // The stripped file has only the .eh_frame of the start-up code: every address of .text that
    // the full file's .debug_frame describes must be found through the debug file.
    unsigned found = 0;
    for (uint64_t a = text->address; a < text->address + text->size; a += 7) {
        ASSERT_EQ(cfi_test::lookup(thread, full, cfi_test::find_section(full, ".text"), a), "");
        const std::string want = render_cfa(dwarf_stack_trace_fp);
        const uint64_t lo = dwarf_stack_trace_addr;
        ASSERT_EQ(cfi_test::lookup(thread, stripped, text, a), "");
        EXPECT_EQ(render_cfa(dwarf_stack_trace_fp), want) << std::hex << a;
        EXPECT_EQ(dwarf_stack_trace_addr, lo) << std::hex << a;
        found += want.empty() ? 0 : 1;
    }
    EXPECT_GT(found, 20u);
}

TEST_F(CfiReader, DefaultRulesPerMachine) {
    // The first column touched grows the table to the machine's column count with its defaults:
    // same value, the CFA itself, and the return-address column held in another register.
    struct Case {
        uint16_t machine;
        unsigned columns;
        unsigned same;      // a same-value column
        unsigned cfa;       // the column whose value is the CFA
        unsigned ra_column; // the CIE's return-address column
        int ra_reg;         // its default register, -1 for none
    };
    const Case cases[] = {
        {3, 9, 5, 4, 8, -1},
        {20, 109, 46, 1, 108, 108},
        {21, 66, 31, 1, 65, 65},
        {36, 32, 6, 3, 31, 31},
        {87, 32, 29, 3, 31, 31},
        {40, 129, 128, 13, 14, 14},
        {44, 50, 20, 26, 27, 27},
        {62, 17, 12, 7, 16, -1},
        {183, 32, 29, 31, 30, 30},
        {189, 32, 13, 1, 15, 15},
        {195, 32, 27, 28, 31, 31},
        {243, 28, 9, 2, 1, 1},
        {EM_SPARCV9, 17, 0, 0, 16, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.machine);
        FrameSection fs;
        // The CIE defines the CFA only; the FDE touches the return-address column.
        const uint64_t cie =
            fs.cie(cie_body(Buf().u1(0x0C).uleb(7).uleb(8).b, 1, "", {}, 8, 0, c.ra_column));
        fs.fde(cie, fde_body(0x1000, 0x10, Buf().u1(0x0D).uleb(7).b));
        CraftedCfi cfi;
        cfi.machine = c.machine;
        cfi.flags = c.machine == EM_PPC64 ? 2 : 0; // ELFv2: no function descriptors
        file = cfi.add(".debug_frame", fs.b.b).open(dir);
        ASSERT_NE(file, nullptr) << errno_to_str(errno);
        ASSERT_EQ(cfi_test::lookup(thread, file, nullptr, 0x1000), "");
        // generate_commands fetched the return-address column: the table is at least that long.
        FrameRules *t = dwarf_frame_regs();
        EXPECT_EQ(t->regs_cnt, c.columns);
        if (c.machine == EM_SPARCV9) {
            EXPECT_EQ(t->regs[0].kind, RULE_UNDEFINED); // no defaults for other machines
            continue;
        }
        EXPECT_EQ(t->regs[c.same].kind, RULE_SAME_VALUE);
        EXPECT_EQ(t->regs[c.cfa].kind, RULE_VAL_OFFSET);
        EXPECT_EQ(t->regs[c.cfa].number, 0);
        if (c.ra_reg < 0) {
            EXPECT_EQ(t->regs[c.ra_column].kind, RULE_UNDEFINED);
        } else {
            EXPECT_EQ(t->regs[c.ra_column].kind, RULE_REGISTER);
            EXPECT_EQ(t->regs[c.ra_column].number, c.ra_reg);
        }
    }
}

TEST_F(CfiReader, EhAugmentationSkipsItsAddress) {
    FrameSection fs;
    Buf cie;
    cie.u1(1).str("eh").u8(0xDEADBEEF).uleb(1).sleb(-8).uleb(16).bytes(x86_64_initial());
    const uint64_t c = fs.cie(cie.b);
    fs.fde(c, fde_body(0x1000, 0x10, prologue));
    ASSERT_EQ(run_section(".debug_frame", fs.b.b, 0x1004), "");
    EXPECT_EQ(render_cfa(dwarf_stack_trace_fp), "rbp+16");
}

} // namespace
