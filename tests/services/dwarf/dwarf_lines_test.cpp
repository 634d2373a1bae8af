// Line-number tables on crafted programs: header checks (versions, line_range and maximum
// operations of 0, header length), the state machine's rows and their merging, file tables,
// dropped rows, the sorted views, the file-name hash and failed loads that can be retried.
#include "dwarf_test_support.h"
#include "services/dwarf/dwarf_lines.h"

using namespace dwarf_test;

namespace {

// A DWARF 2 to 4 line program with its header fields, and the builder of the opcodes.
struct LineProgram {
    uint16_t version = 4;
    bool dwarf64 = false;
    uint8_t min_inst = 1, max_ops = 1, default_is_stmt = 1;
    int8_t line_base = -5;
    uint8_t line_range = 14, opcode_base = 13;
    std::vector<std::string> dirs{"/inc"};
    std::vector<std::pair<std::string, unsigned>> files{{"a.c", 0}, {"b.h", 1}};
    int64_t header_length_delta = 0;
    Buf ops;

    LineProgram &set_address(uint64_t a) {
        ops.u1(0).uleb(9).u1(2).u8(a);
        return *this;
    }
    LineProgram &end_sequence() {
        ops.u1(0).uleb(1).u1(1);
        return *this;
    }
    LineProgram &copy() {
        ops.u1(1);
        return *this;
    }
    LineProgram &advance_pc(uint64_t n) {
        ops.u1(2).uleb(n);
        return *this;
    }
    LineProgram &advance_line(int64_t n) {
        ops.u1(3).sleb(n);
        return *this;
    }
    LineProgram &file(uint64_t f) {
        ops.u1(4).uleb(f);
        return *this;
    }
    LineProgram &column(uint64_t c) {
        ops.u1(5).uleb(c);
        return *this;
    }
    LineProgram &discriminator(uint64_t d) {
        ops.u1(0).uleb(1 + (d < 128 ? 1 : 2)).u1(4).uleb(d);
        return *this;
    }
    Bytes build() const {
        Buf h;
        h.u1(min_inst);
        if (version >= 4)
            h.u1(max_ops);
        h.u1(default_is_stmt).u1(static_cast<uint8_t>(line_base)).u1(line_range).u1(opcode_base);
        for (int i = 1; i < opcode_base; i++)
            h.u1(i == 2 || i == 3 || i == 4 || i == 5 || i == 9 || i == 12 ? 1 : 0);
        for (const std::string &d : dirs)
            h.str(d);
        h.u1(0);
        for (const auto &f : files)
            h.str(f.first).uleb(f.second).uleb(0).uleb(0);
        h.u1(0);
        Buf b;
        const uint64_t header_length = h.size() + header_length_delta;
        if (dwarf64) {
            b.u4(0xFFFFFFFF).u8(0).u2(version).u8(header_length);
        } else {
            b.u4(0).u2(version).u4(static_cast<uint32_t>(header_length));
        }
        b.bytes(h.b).bytes(ops.b);
        if (dwarf64) {
            for (int i = 0; i < 8; i++)
                b.b[4 + i] = static_cast<uint8_t>((b.size() - 12) >> (8 * i));
        } else {
            b.put4(0, static_cast<uint32_t>(b.size() - 4));
        }
        return b.b;
    }
};

class DwarfLinesTest : public ::testing::Test {
  protected:
    void SetUp() override { ini_events_queue(); }
    void TearDown() override { elf_invalidate(); }
    elf_test::TempDir dir;
    int n = 0;

    // A unit named a.c in /src whose line program is the given bytes.
    CompUnit *unit_with(const Bytes &line, std::string *error) {
        Abbrev cu{1,
                  DW_TAG_compile_unit,
                  false,
                  {{DW_AT_name, DW_FORM_string},
                   {DW_AT_comp_dir, DW_FORM_string},
                   {DW_AT_stmt_list, DW_FORM_sec_offset}}};
        Bytes info = unit_v4(Buf().uleb(1).str("a.c").str("/src").u4(0).b);
        DwarfCache *cache = open_cache(CraftedFile()
                                           .add(".debug_info", info)
                                           .add(".debug_abbrev", abbrev_table({cu}))
                                           .add(".debug_line", line)
                                           .write(dir, "l" + std::to_string(n++)),
                                       error);
        if (cache == nullptr)
            return nullptr;
        CompUnit *unit = cache->units;
        *error = trapped([&] { load_line_numbers(unit); });
        return unit;
    }
};

struct Row {
    uint64_t address;
    uint32_t file, line;
    uint16_t column;
    uint8_t flags, discriminator;
    bool operator==(const Row &o) const {
        return address == o.address && file == o.file && line == o.line && column == o.column &&
               flags == o.flags && discriminator == o.discriminator;
    }
};

std::ostream &operator<<(std::ostream &os, const Row &r) {
    return os << std::hex << "{0x" << r.address << std::dec << " f" << r.file << " l" << r.line
              << " c" << r.column << " fl" << int(r.flags) << " d" << int(r.discriminator) << "}";
}

std::vector<Row> rows(const CompUnit *u) {
    std::vector<Row> out;
    for (uint32_t i = 0; i < u->lines.state_cnt; i++) {
        const LineNumbersState &s = u->lines.states[i];
        out.push_back(Row{s.address, s.file, s.line, s.column, s.flags, s.discriminator});
    }
    return out;
}

TEST_F(DwarfLinesTest, RowsOfAProgram) {
    LineProgram p;
    // File 1 is a.c in the compilation directory again: its rows go to file 0. Line 1 at
    // 0x1000; line 3 with discriminator 3, the next row without; a row at the same address and
    // line with a larger column and no is_stmt (merged into the row before); file 2 (b.h) line
    // 10; a row of file 7 (dropped); the end. A second sequence starts again from file 1, line
    // 1, and its second row, the same as the first, collapses into it.
    p.set_address(0x1000).copy();
    p.advance_pc(4).advance_line(2).discriminator(3).copy();
    p.advance_pc(2).copy();
    p.ops.u1(6);
    p.column(5).copy();
    p.ops.u1(6);
    p.column(0).advance_pc(2).file(2).advance_line(7).copy();
    p.file(7).advance_pc(2).copy();
    p.file(2).advance_pc(4).end_sequence();
    p.set_address(0x2000).copy().advance_pc(2).copy().advance_pc(2).end_sequence();
    std::string error;
    CompUnit *u = unit_with(p.build(), &error);
    ASSERT_NE(u, nullptr) << error;
    ASSERT_EQ(error, "");
    const uint8_t S = LINE_IsStmt, E = LINE_EndSequence;
    std::vector<Row> want = {
        {0x1000, 0, 1, 0, 0, 0}, // the line 1 row put before the file's first row
        {0x1000, 0, 1, 0, S, 0}, {0x1004, 0, 3, 0, S, 3},     {0x1006, 0, 3, 0, S, 0},
        {0x1008, 2, 1, 0, 0, 0}, {0x1008, 2, 10, 0, S, 0},    {0x100e, 2, 10, 0, S | E, 0},
        {0x2000, 0, 1, 0, S, 0}, {0x2004, 0, 1, 0, S | E, 0},
    };
    EXPECT_EQ(rows(u), want);
    // Files: 0 is the unit's own file; directory index 0 is the compilation directory.
    ASSERT_EQ(u->lines.file_cnt, 3u);
    EXPECT_STREQ(u->lines.files[0].name, "a.c");
    EXPECT_STREQ(u->lines.files[0].dir, "/src");
    EXPECT_STREQ(u->lines.files[2].name, "b.h");
    EXPECT_STREQ(u->lines.files[2].dir, "/inc");
    EXPECT_EQ(u->lines.files[1].same_as, 0u); // a.c in /src again
    EXPECT_EQ(u->lines.files[2].state_cnt, 3u);
    // The position index: by file, then line, then column; ranks point back.
    for (uint32_t i = 0; i < u->lines.state_cnt; i++)
        EXPECT_EQ(u->lines.index[i]->rank, i);
    EXPECT_EQ(u->lines.index[0]->file, 0u);
    EXPECT_EQ(u->lines.index[u->lines.state_cnt - 1]->line, 10u);
    // Every file with rows is in the cache's file-name hash.
    DwarfCache *cache = static_cast<DwarfCache *>(u->file->dwarf_cache);
    ASSERT_NE(cache->file_names, nullptr);
    bool found = false;
    for (LineFileEntry *f = cache->file_names[calc_file_name_hash("b.h") % LINE_FILE_HASH_SIZE];
         f != nullptr; f = f->next_in_hash) {
        found |= f->unit == u && strcmp(f->name, "b.h") == 0;
    }
    EXPECT_TRUE(found);
}

TEST_F(DwarfLinesTest, HeaderChecks) {
    struct Case {
        const char *what;
        LineProgram p;
        const char *error; // "" for success
    };
    std::vector<Case> cases;
    auto add = [&](const char *what, auto change, const char *error) {
        LineProgram p;
        p.set_address(0x10).copy().advance_pc(1).end_sequence();
        change(p);
        cases.push_back({what, p, error});
    };
    add(
        "version 1", [](LineProgram &p) { p.version = 1; }, "Invalid line number info version");
    add(
        "version 6", [](LineProgram &p) { p.version = 6; }, "Invalid line number info version");
    add(
        "version 2", [](LineProgram &p) { p.version = 2; }, "");
    add(
        "line_range 0", [](LineProgram &p) { p.line_range = 0; }, "line_range is 0");
    add(
        "maximum operations 0", [](LineProgram &p) { p.max_ops = 0; },
        "maximum_operations_per_instruction is 0");
    add(
        "header length too long", [](LineProgram &p) { p.header_length_delta = 1; },
        "Invalid line info header");
    add(
        "64-bit header length 12 too long",
        [](LineProgram &p) {
            p.dwarf64 = true;
            p.header_length_delta = 12;
        },
        "");
    add(
        "64-bit header length 11 too long",
        [](LineProgram &p) {
            p.dwarf64 = true;
            p.header_length_delta = 11;
        },
        "Invalid line info header");
    add(
        "standard opcode beyond the known ones",
        [](LineProgram &p) {
            p.opcode_base = 14;
            p.ops.u1(13);
        },
        "Invalid line info op code");
    add(
        "extended opcode of the wrong size", [](LineProgram &p) { p.ops.u1(0).uleb(3).u1(1); },
        "Invalid line info op size");
    add(
        "extended opcode past the end", [](LineProgram &p) { p.ops.u1(0).uleb(1000); },
        "past the end");
    add(
        "unknown extended opcode skipped",
        [](LineProgram &p) { p.ops.u1(0).uleb(3).u1(0x80).u1(1).u1(2); }, "");
    for (const Case &c : cases) {
        std::string error;
        CompUnit *u = unit_with(c.p.build(), &error);
        ASSERT_NE(u, nullptr) << c.what << ": " << error;
        if (*c.error == 0) {
            EXPECT_EQ(error, "") << c.what;
            EXPECT_EQ(u->lines.loaded, 1) << c.what;
            continue;
        }
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
        // Nothing is kept, and a later call tries again with the same result.
        EXPECT_EQ(u->lines.loaded, 0) << c.what;
        EXPECT_EQ(u->lines.state_cnt, 0u) << c.what;
        EXPECT_EQ(u->lines.files, nullptr) << c.what;
        std::string again = trapped([&] { load_line_numbers(u); });
        EXPECT_NE(again.find(c.error), std::string::npos) << c.what << ": " << again;
    }
}

TEST_F(DwarfLinesTest, SpecialOpcodesAndMultipleOperations) {
    LineProgram p;
    p.min_inst = 4;
    p.max_ops = 2;
    // opcode 13 + 14 * 3 + 7: line += 7 % 14 + -5 = +2, operation advance 3.
    p.set_address(0x100);
    p.ops.u1(13 + 14 * 3 + 7);
    p.ops.u1(8);      // const_add_pc: (255 - 13) / 14 = 17 instructions of 4 bytes
    p.ops.u1(13 + 6); // line += 1, one more operation: still op index 1
    p.advance_pc(1).end_sequence();
    std::string error;
    CompUnit *u = unit_with(p.build(), &error);
    ASSERT_NE(u, nullptr) << error;
    ASSERT_EQ(error, "");
    std::vector<Row> r = rows(u);
    ASSERT_GE(r.size(), 3u);
    // 3 operations at 2 per instruction: one instruction (4 bytes), op index 1.
    EXPECT_EQ(r[1].address, 0x104u);
    EXPECT_EQ(r[1].line, 3u);
    EXPECT_EQ(u->lines.states[1].op_index, 1);
    EXPECT_EQ(r[2].address, 0x104u + 17 * 4);
}

TEST(DwarfLineHash, FileNameHash) {
    EXPECT_EQ(calc_file_name_hash(nullptr), 0u);
    EXPECT_EQ(calc_file_name_hash(""), 0u);
    EXPECT_EQ(calc_file_name_hash("/usr/include/"), 0u);
    EXPECT_EQ(calc_file_name_hash("/usr/include/stdio.h"), calc_file_name_hash("stdio.h"));
    EXPECT_EQ(calc_file_name_hash("c:\\src\\main.c"), calc_file_name_hash("main.c"));
    EXPECT_NE(calc_file_name_hash("main.c"), calc_file_name_hash("main.h"));
    // Long names fold the top bits back in and stay below 2^28.
    EXPECT_LT(calc_file_name_hash("a_rather_long_file_name_for_the_hash.c"), 0x10000000u);
}

} // namespace
