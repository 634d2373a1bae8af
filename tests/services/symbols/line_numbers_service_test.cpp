// Code areas as JSON (member order and conditions, file and directory left out by identity with
// the previous area, reading back) and the line-number registry with readers of the test's own.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/streams.h"
#include "framework/trap.h"
#include "services/symbols/line_numbers_service.h"
#include "tests/support/protocol_client.h"

namespace {

using qrx_test::Json;

// Serialises one area into a growing memory stream and copies the bytes into a string. The
// stream's buffer passes to this helper with the get call, so it is freed here. A null prev stands
// for the first area of a list, which has nothing to be compared with.
std::string written(CodeArea *area, CodeArea *prev) {
    ByteArrayOutputStream buf;
    OutputStream *out = create_byte_array_output_stream(&buf);
    write_code_area(out, area, prev);
    char *data = nullptr;
    size_t size = 0;
    get_byte_array_output_stream_data(&buf, &data, &size);
    std::string s(data, size);
    loc_free(data);
    return s;
}

// The returned area owns its file and directory strings: callers release them with loc_free after
// their checks.
CodeArea read_back(const std::string &text) {
    ByteArrayInputStream buf;
    InputStream *inp = create_byte_array_input_stream(&buf, text.data(), text.size());
    CodeArea a;
    // With the 0x5a fill, later checks such as start_column == 0 or directory == nullptr can pass
    // only if the reader itself cleared the member.
    memset(&a, 0x5a, sizeof(a)); // read_code_area clears what the text does not set
    read_code_area(inp, &a);
    return a;
}

TEST(CodeAreaJson, MembersInOrderUnderTheirConditions) {
    static const char dir[] = "/src";
    static const char file[] = "a.c";
    CodeArea full = {};
    full.directory = dir;
    full.file = file;
    full.start_address = 0x1000;
    full.start_line = 3;
    full.start_column = 4;
    full.end_address = 0x1010;
    full.end_line = 5;
    full.end_column = 6;
    full.next_address = 0x1010;
    full.isa = 2;
    full.is_statement = 1;
    full.basic_block = 1;
    full.prologue_end = 1;
    full.epilogue_begin = 1;
    full.op_index = -1;
    full.discriminator = 7;
    full.next_stmt_address = 0x1020;
    // The names are compared as an ordered list, so a member written in another place fails the
    // test just as a missing one does.
    EXPECT_EQ(Json::parse(written(&full, nullptr)).names(),
              (std::vector<std::string>{"SAddr", "SLine", "SCol", "EAddr", "ELine", "ECol",
                                        "NAddr", "File", "Dir", "ISA", "IsStmt", "BasicBlock",
                                        "PrologueEnd", "EpilogueBegin", "OpIndex",
                                        "Discriminator", "NStmtAddr"}));
    // A negative op_index is a real value and is written with its sign, unlike a negative line,
    // which a case below expects to be left out.
    EXPECT_NE(written(&full, nullptr).find("\"OpIndex\":-1"), std::string::npos);

    // Each case changes one member of a zeroed area, so the expected names show that member's own
    // condition. "SAddr" is in every list, even though the address is 0.
    const struct {
        const char *what;
        void (*change)(CodeArea *);
        std::vector<std::string> names;
    } cases[] = {
        {"nothing known", [](CodeArea *) {}, {"SAddr"}},
        {"line without column", [](CodeArea *a) { a->start_line = 9; }, {"SAddr", "SLine"}},
        {"column without line", [](CodeArea *a) { a->start_column = 2; }, {"SAddr"}},
        {"end column without end line", [](CodeArea *a) { a->end_column = 2; }, {"SAddr"}},
        {"negative line", [](CodeArea *a) { a->start_line = -4; }, {"SAddr"}},
        {"flags off", [](CodeArea *a) { a->is_statement = 0; }, {"SAddr"}},
        {"directory only", [](CodeArea *a) { a->directory = "/d"; }, {"SAddr", "Dir"}},
        {"discriminator", [](CodeArea *a) { a->discriminator = -3; }, {"SAddr", "Discriminator"}},
    };
    for (const auto &c : cases) {
        CodeArea a = {};
        c.change(&a);
        EXPECT_EQ(Json::parse(written(&a, nullptr)).names(), c.names) << c.what;
    }
}

// The rule compares pointers, not text. Starting from a copy of the first area, both pointers
// match and both members are dropped; then one pointer at a time is changed, and just that member
// comes back.
TEST(CodeAreaJson, FileAndDirByIdentityWithThePreviousArea) {
    static const char dir[] = "/src";
    static const char file[] = "a.c";
    // An array has an address of its own, whereas two equal string literals may share one and
    // would then count as identical.
    char same_text[] = "a.c"; // equal contents, another object
    CodeArea first = {};
    first.directory = dir;
    first.file = file;
    CodeArea second = first;
    second.start_address = 4;
    EXPECT_EQ(Json::parse(written(&second, &first)).names(), std::vector<std::string>{"SAddr"});
    second.file = same_text;
    EXPECT_EQ(Json::parse(written(&second, &first)).names(),
              (std::vector<std::string>{"SAddr", "File"}));
    // "Dir" goes by its own rule when "File" is left out.
    second.file = file;
    second.directory = "/other";
    EXPECT_EQ(Json::parse(written(&second, &first)).names(),
              (std::vector<std::string>{"SAddr", "Dir"}));
}

TEST(CodeAreaJson, ReadsWhatIsWritten) {
    CodeArea a = {};
    a.directory = "/src";
    a.file = "b.c";
    // The addresses lie above the signed 64-bit range, and the end address, with bits 63 down to 3
    // in play, would not fit a double's 53-bit mantissa. A lossy number path would therefore show
    // up.
    a.start_address = 0xffffffffffff0000ull;
    a.start_line = 10;
    a.end_address = 0xffffffffffff0008ull;
    a.end_line = 11;
    a.end_column = 2;
    a.isa = 1;
    a.prologue_end = 1;
    a.op_index = -2;
    a.next_stmt_address = 0x42;
    CodeArea b = read_back(written(&a, nullptr));
    EXPECT_STREQ(b.directory, "/src");
    EXPECT_STREQ(b.file, "b.c");
    EXPECT_EQ(b.start_address, a.start_address);
    EXPECT_EQ(b.start_line, 10);
    EXPECT_EQ(b.start_column, 0);
    EXPECT_EQ(b.end_address, a.end_address);
    EXPECT_EQ(b.end_column, 2);
    EXPECT_EQ(b.isa, 1);
    EXPECT_EQ(b.prologue_end, 1);
    EXPECT_EQ(b.is_statement, 0);
    EXPECT_EQ(b.op_index, -2);
    EXPECT_EQ(b.next_stmt_address, 0x42u);
    // Only b's strings are freed: those of a are literals.
    loc_free(b.directory);
    loc_free(b.file);

    // Unknown members are skipped, whatever their value; a repeated text keeps the last one.
    CodeArea c = read_back(R"({"X":{"y":[1,{}]},"SLine":3,"File":"x.c","File":"y.c","Z":null})");
    EXPECT_EQ(c.start_line, 3);
    EXPECT_STREQ(c.file, "y.c");
    EXPECT_EQ(c.directory, nullptr);
    loc_free(c.file);
}

// The inputs are, in turn, an array for the object, a string for a number, a number for a string,
// a number for a boolean, and text that ends inside the object.
TEST(CodeAreaJson, MalformedInputRaises) {
    for (const char *bad : {"[1]", R"({"SLine":"x"})", R"({"File":7})", R"({"IsStmt":1})", "{"}) {
        ByteArrayInputStream buf;
        InputStream *inp = create_byte_array_input_stream(&buf, bad, strlen(bad));
        // Zeroed so that the frees after the failure see either null or a string stored before the
        // error was raised.
        CodeArea a = {};
        Trap trap;
        EXPECT_FALSE(trap_run(&trap, [&] { read_code_area(inp, &a); })) << bad;
        EXPECT_NE(trap.error, 0) << bad;
        loc_free(a.file);
        loc_free(a.directory);
    }
}

// Readers of the test: each reports its areas, or fails with its error after reporting them.
struct FakeReader {
    LineNumbersReader table;
    int areas;
    int error;
    int calls;
};

// Static storage, because the registry is given the addresses of these tables and they stay
// registered after the test ends.
FakeReader fakes[3];

// The reader callbacks receive no pointer to their reader, so the index is a template argument
// instead. Areas are numbered N * 100 + i: reader 1 with two areas reports 100 and 101.
template <int N> int fake_query(LineNumbersCallBack callback, void *arg) {
    FakeReader *f = &fakes[N];
    f->calls++;
    for (int i = 0; i < f->areas; i++) {
        CodeArea a = {};
        a.start_address = static_cast<uint64_t>(N * 100 + i);
        callback(&a, arg);
    }
    // The error comes after the areas, so a failing reader's areas have already reached the
    // caller.
    if (f->error != 0) {
        errno = f->error;
        return -1;
    }
    return 0;
}

// Both query forms ignore their position arguments and share one body, so one table of
// expectations serves both.
template <int N>
int fake_line(DebugContext *, const char *, int, int, LineNumbersCallBack cb, void *arg) {
    return fake_query<N>(cb, arg);
}
template <int N>
int fake_addr(DebugContext *, uint64_t, uint64_t, LineNumbersCallBack cb, void *arg) {
    return fake_query<N>(cb, arg);
}

void collect(CodeArea *a, void *arg) {
    static_cast<std::vector<uint64_t> *>(arg)->push_back(a->start_address);
}

TEST(LineNumbersRegistry, ReadersInOrderUntilOneFails) {
    fakes[0].table = {fake_line<0>, fake_addr<0>, -1};
    fakes[1].table = {fake_line<1>, fake_addr<1>, -1};
    fakes[2].table = {fake_line<2>, fake_addr<2>, -1};
    for (FakeReader &f : fakes)
        add_line_numbers_reader(&f.table);
    // Registration replaces the initial -1 with consecutive indexes. Only differences are checked,
    // so the test does not depend on the index the first reader gets.
    EXPECT_EQ(fakes[1].table.index, fakes[0].table.index + 1);
    EXPECT_EQ(fakes[2].table.index, fakes[0].table.index + 2);

    // With reader 1 failing, reader 0 gives 0 and 1, reader 1 gives 100 and 101 and then its
    // error, and reader 2 is not called.
    const struct {
        int failing; // -1: none
        std::vector<uint64_t> areas;
        std::vector<int> calls;
    } cases[] = {
        {-1, {0, 1, 100, 101, 200, 201}, {1, 1, 1}},
        {1, {0, 1, 100, 101}, {1, 1, 0}},
        {0, {0, 1}, {1, 0, 0}},
    };
    for (const auto &c : cases) {
        // Pass 0 asks by line, pass 1 by address.
        for (int q = 0; q < 2; q++) {
            // Counters and errors start afresh for each query, while the table is carried over
            // because it holds the index assigned at registration.
            for (int i = 0; i < 3; i++)
                fakes[i] = {fakes[i].table, 2, i == c.failing ? ERR_INV_FORMAT : 0, 0};
            std::vector<uint64_t> got;
            // Cleared so that an error left by the previous pass cannot satisfy the check below.
            errno = 0;
            const int rc = q == 0 ? line_to_address(nullptr, "a.c", 1, 0, collect, &got)
                                  : address_to_line(nullptr, 0, 1, collect, &got);
            EXPECT_EQ(rc, c.failing < 0 ? 0 : -1) << c.failing;
            if (c.failing >= 0) {
                EXPECT_EQ(errno, ERR_INV_FORMAT);
            }
            EXPECT_EQ(got, c.areas) << c.failing;
            for (int i = 0; i < 3; i++)
                EXPECT_EQ(fakes[i].calls, c.calls[i]) << c.failing << " reader " << i;
        }
    }
    // Leave readers that report nothing behind for any later test in this program.
    for (FakeReader &f : fakes)
        f = {f.table, 0, 0, 0};
}

} // namespace
