// The symbol multiplexer with two fake readers: search order and the pending candidates, the
// choice of one reader for an address query (with a validity test that misses cached data), ID
// prefixes and the ranking of file-query errors.
#include "services/symbols/symbols_mux.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "framework/cache.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "support/channel_pair.h"

namespace {

// A Symbol pointer given to the multiplexer really points to one of these. symbol_reader_of has to
// find the owner in it, so the reader pointer stays the first member.
struct FakeSymbol {
    SymbolReader *reader;
    const char *name; // "reader:name", temporary memory
};

// What one fake reader does.
struct FakeState {
    std::vector<std::string> matches; // every name search finds these, in order
    int search_error = 0;             // nonzero: searches fail with it
    // The half-open address range that the validity test accepts. With both ends zero, the
    // default, it accepts no address.
    uint64_t valid_lo = 0, valid_hi = 0;
    bool miss_once = false; // the first validity test misses cached data
    int file_error = 0;     // nonzero: get_symbol_file_info fails with it
    bool file_record = false;
    // Log of the calls, such as "name x" or "valid 16", with addresses in decimal. Tests compare
    // it to see which reader was asked and in what order. fake_find_next adds no entry.
    std::vector<std::string> calls;
    // Index of the match to hand out next. A search sets it to 0 and takes matches[0], so
    // fake_find_next goes on from matches[1]. Name and address searches share this cursor.
    size_t next = 0;
    std::string id_text = "ID";
};

FakeState state[2];
SymbolReader fake_tables[2];
DataCache miss_cache;

int index_of(SymbolReader *r) {
    return r == &fake_tables[0] ? 0 : 1;
}

// The reader's index becomes a prefix, so match "c" of reader 1 is named "1:c" and a test can tell
// who made a symbol. Symbol and name are both temporary memory, so nobody frees them.
Symbol *make(int i, const std::string &name) {
    FakeSymbol *s = static_cast<FakeSymbol *>(tmp_alloc_zero(sizeof(FakeSymbol)));
    s->reader = &fake_tables[i];
    s->name = tmp_strdup((std::to_string(i) + ":" + name).c_str());
    return reinterpret_cast<Symbol *>(s);
}

std::string name_of(const Symbol *s) {
    return reinterpret_cast<const FakeSymbol *>(s)->name;
}

template <int I>
int fake_find_by_name(DebugContext *, int, uint64_t, const char *name, Symbol **sym) {
    // The call is logged before any failure, so a failing reader still shows up as asked. Both
    // failure paths leave *sym alone: a NULL that a test sees after a failed search was written by
    // the multiplexer.
    FakeState &st = state[I];
    st.calls.push_back(std::string("name ") + name);
    if (st.search_error != 0) {
        errno = st.search_error;
        return -1;
    }
    st.next = 0;
    if (st.matches.empty()) {
        errno = ERR_SYM_NOT_FOUND;
        return -1;
    }
    *sym = make(I, st.matches[st.next++]);
    return 0;
}

template <int I>
int fake_find_in_scope(DebugContext *ctx, int frame, uint64_t ip, Symbol *, const char *name,
                       Symbol **sym) {
    return fake_find_by_name<I>(ctx, frame, ip, name, sym);
}

template <int I> int fake_find_by_addr(DebugContext *, int frame, uint64_t addr, Symbol **sym) {
    FakeState &st = state[I];
    st.calls.push_back("addr " + std::to_string(frame) + " " + std::to_string(addr));
    st.next = 0;
    if (st.matches.empty()) {
        errno = ERR_SYM_NOT_FOUND;
        return -1;
    }
    *sym = make(I, st.matches[st.next++]);
    return 0;
}

template <int I> int fake_find_next(Symbol **sym) {
    FakeState &st = state[I];
    // The cursor stays at the end, so further calls keep failing until a new search sets it back
    // to 0.
    if (st.next >= st.matches.size()) {
        errno = ERR_SYM_NOT_FOUND;
        return -1;
    }
    *sym = make(I, st.matches[st.next++]);
    return 0;
}

template <int I> int fake_enumerate(DebugContext *, int, EnumerateSymbolsCallBack cb, void *args) {
    state[I].calls.push_back("enumerate");
    cb(args, make(I, "local"));
    return 0;
}

template <int I> const char *fake_symbol2id(const Symbol *) {
    return tmp_strdup(state[I].id_text.c_str());
}

template <int I> int fake_id2symbol(const char *id, Symbol **sym) {
    *sym = make(I, std::string("id ") + id);
    return 0;
}

// Both tables share this function. It takes the class from the symbol's own reader: a function for
// reader 0, a type for reader 1.
int fake_class(const Symbol *sym, int *c) {
    *c = index_of(symbol_reader_of(sym)) == 0 ? SYM_CLASS_FUNCTION : SYM_CLASS_TYPE;
    return 0;
}

template <int I> uint64_t fake_is_plt(DebugContext *, uint64_t addr) {
    state[I].calls.push_back("plt");
    // Clears the low four bits, so 0x1234 gives 0x1230. A nonzero result can be told from the 0
    // that is returned when no reader serves the address.
    return addr & ~uint64_t{0xF};
}

template <int I> int fake_tracing(DebugContext *, uint64_t, StackTracingInfo **info) {
    state[I].calls.push_back("tracing");
    *info = static_cast<StackTracingInfo *>(tmp_alloc_zero(sizeof(StackTracingInfo)));
    return 0;
}

template <int I> int fake_file_info(DebugContext *, uint64_t, SymbolFileInfo **info) {
    FakeState &st = state[I];
    st.calls.push_back("file");
    // A set error wins over a record. With neither, the call succeeds and leaves *info as it was,
    // so the NULL that the tests expect then has to come from the multiplexer.
    if (st.file_error != 0) {
        errno = st.file_error;
        return -1;
    }
    if (st.file_record) {
        *info = static_cast<SymbolFileInfo *>(tmp_alloc_zero(sizeof(SymbolFileInfo)));
        (*info)->file_name = I == 0 ? "zero" : "one";
    }
    return 0;
}

template <int I>
int fake_isa(DebugContext *, uint64_t, const char **isa, uint64_t *addr, uint64_t *size) {
    *isa = "fake";
    *addr = 0x1000;
    *size = 0x100;
    return 0;
}

template <int I> int fake_valid(DebugContext *, uint64_t addr) {
    FakeState &st = state[I];
    st.calls.push_back("valid " + std::to_string(addr));
    if (st.miss_once) {
        // Cleared before the wait, so the rerun of the client gets a plain answer instead of
        // missing again.
        st.miss_once = false;
        Trap trap;
        // cache_wait leaves by a trap. Catching it here lets the test still return a verdict:
        // address 0x10 in the range [0, 0x100) gives 1. The query must fail all the same, because
        // the miss stays recorded.
        trap_run(&trap, [] { cache_wait(&miss_cache); });
    }
    return addr >= st.valid_lo && addr < st.valid_hi;
}

template <int I> SymbolReader fake_table() {
    // Starts from zeros, so any table member not set below is NULL.
    SymbolReader t = {};
    t.find_symbol_by_name = fake_find_by_name<I>;
    t.find_symbol_in_scope = fake_find_in_scope<I>;
    t.find_symbol_by_addr = fake_find_by_addr<I>;
    t.find_next_symbol = fake_find_next<I>;
    t.enumerate_symbols = fake_enumerate<I>;
    t.symbol2id = fake_symbol2id<I>;
    t.id2symbol = fake_id2symbol<I>;
    t.get_symbol_class = fake_class;
    t.is_plt_section = fake_is_plt<I>;
    t.get_stack_tracing_info = fake_tracing<I>;
    t.get_symbol_file_info = fake_file_info<I>;
    t.get_context_isa = fake_isa<I>;
    t.reader_is_valid = fake_valid<I>;
    return t;
}

// The fake readers never look into the context: any non-NULL handle will do.
alignas(8) char fake_ctx_record[8];
DebugContext *ctx = reinterpret_cast<DebugContext *>(fake_ctx_record);

class SymbolsMuxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test_dispatch_init();
        // Drops the readers of an earlier test before the tables they point to are rebuilt. The
        // rebuild also clears the index that add_symbols_reader writes into a table.
        symbols_mux_reset();
        state[0] = FakeState{};
        state[1] = FakeState{};
        fake_tables[0] = fake_table<0>();
        fake_tables[1] = fake_table<1>();
    }
    void TearDown() override { symbols_mux_reset(); }
    // The order of these calls matters: it gives the tables their indexes 0 and 1, and a name
    // search asks them in that order.
    void two_readers() {
        add_symbols_reader(&fake_tables[0]);
        add_symbols_reader(&fake_tables[1]);
    }
    // Every result of a name search, first and next ones.
    std::vector<std::string> all_by_name(const char *name) {
        // A failed first search gives an empty list. After a success the loop gathers candidates
        // until find_next_symbol fails, which also uses up the pending state.
        std::vector<std::string> out;
        Symbol *s = nullptr;
        if (find_symbol_by_name(ctx, STACK_NO_FRAME, 0, name, &s) < 0)
            return out;
        out.push_back(name_of(s));
        while (find_next_symbol(&s) == 0)
            out.push_back(name_of(s));
        return out;
    }
};

TEST_F(SymbolsMuxTest, ReadersGetTheirIndexInOrder) {
    two_readers();
    EXPECT_EQ(fake_tables[0].index, 0u);
    EXPECT_EQ(fake_tables[1].index, 1u);
}

TEST_F(SymbolsMuxTest, NameSearchOrder) {
    struct Case {
        const char *name;
        std::vector<std::string> first, second;
        // Becomes the second reader's search_error. With 0 and no matches the fake still fails,
        // but with its own ERR_SYM_NOT_FOUND.
        int second_error;
        std::vector<std::string> results; // empty: the search fails
        int error;
    };
    const Case cases[] = {
        {"both find: the first reader's matches, then the second's",
         {"a", "b"},
         {"c", "d"},
         0,
         {"0:a", "0:b", "1:c", "1:d"},
         0},
        {"only the second finds", {}, {"c"}, 0, {"1:c"}, 0},
        {"nobody finds", {}, {}, 0, {}, ERR_SYM_NOT_FOUND},
        {"a later reader's real error ends the search",
         {"a"},
         {},
         ERR_INV_DWARF,
         {},
         ERR_INV_DWARF},
        {"not found in the second is no error", {"a"}, {}, ERR_SYM_NOT_FOUND, {"0:a"}, 0},
    };
    two_readers();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        state[0].matches = c.first;
        state[1].matches = c.second;
        state[1].search_error = c.second_error;
        // A marker that is not NULL, so the check after a failed search proves that the
        // multiplexer cleared the result.
        Symbol *s = reinterpret_cast<Symbol *>(1);
        int rc = find_symbol_by_name(ctx, STACK_NO_FRAME, 0, "x", &s);
        if (c.results.empty()) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(get_error_code(errno), c.error);
            EXPECT_EQ(s, nullptr);
            // Nothing is pending after a failed search.
            EXPECT_EQ(find_next_symbol(&s), -1);
            EXPECT_EQ(get_error_code(errno), ERR_SYM_NOT_FOUND);
            continue;
        }
        // The search above left candidates pending. A new search has to drop them and start over:
        // in the first case it yields four names from "0:a" on, not the rest from "0:b".
        EXPECT_EQ(all_by_name("x"), c.results);
        // The candidates ran out: the pending state is gone.
        EXPECT_EQ(find_next_symbol(&s), -1);
        EXPECT_EQ(get_error_code(errno), ERR_SYM_NOT_FOUND);
    }
}

TEST_F(SymbolsMuxTest, ScopeSearchAsksOnlyTheScopeOwner) {
    two_readers();
    state[0].matches = {"a"};
    state[1].matches = {"c"};
    // The scope belongs to reader 1, so its match "c" is expected although reader 0 has a match
    // too and comes first in the order.
    Symbol *scope = make(1, "scope");
    Symbol *s = nullptr;
    ASSERT_EQ(find_symbol_in_scope(ctx, STACK_NO_FRAME, 0, scope, "x", &s), 0);
    EXPECT_EQ(name_of(s), "1:c");
    EXPECT_TRUE(state[0].calls.empty());
    // Without a scope every reader is asked.
    ASSERT_EQ(find_symbol_in_scope(ctx, STACK_NO_FRAME, 0, nullptr, "x", &s), 0);
    EXPECT_EQ(name_of(s), "0:a");
}

TEST_F(SymbolsMuxTest, NullContextIsRefused) {
    two_readers();
    state[0].matches = {"a"};
    Symbol *s = nullptr;
    EXPECT_EQ(find_symbol_by_name(nullptr, STACK_NO_FRAME, 0, "x", &s), -1);
    EXPECT_EQ(get_error_code(errno), ERR_INV_CONTEXT);
    EXPECT_EQ(find_symbol_in_scope(nullptr, STACK_NO_FRAME, 0, nullptr, "x", &s), -1);
    EXPECT_EQ(get_error_code(errno), ERR_INV_CONTEXT);
    EXPECT_EQ(find_symbol_by_addr(nullptr, STACK_NO_FRAME, 0x10, &s), -1);
    EXPECT_EQ(get_error_code(errno), ERR_INV_CONTEXT);
    // The refusal comes before the readers are reached: reader 0 would have found "a", but its log
    // is empty.
    EXPECT_TRUE(state[0].calls.empty());
}

TEST_F(SymbolsMuxTest, AddressQueriesGoToTheValidReader) {
    two_readers();
    // Reader 0 serves [0x1000, 0x2000) and reader 1 serves [0, 0x1000). Address 0x10 is thus
    // refused by the reader that is tested first and taken by the second.
    state[0].valid_lo = 0x1000;
    state[0].valid_hi = 0x2000;
    state[1].valid_lo = 0;
    state[1].valid_hi = 0x1000;
    state[1].matches = {"f", "g"};
    state[0].matches = {"h"};
    Symbol *s = nullptr;
    ASSERT_EQ(find_symbol_by_addr(ctx, STACK_NO_FRAME, 0x10, &s), 0);
    EXPECT_EQ(name_of(s), "1:f");
    ASSERT_EQ(find_next_symbol(&s), 0);
    EXPECT_EQ(name_of(s), "1:g");
    EXPECT_EQ(find_next_symbol(&s), -1);
    // Reader 0 was asked for validity only (0x10 is 16), and its match "h" did not follow "g".
    // Unlike a name search, an address search does not go on to another reader.
    EXPECT_EQ(state[0].calls, (std::vector<std::string>{"valid 16"}));

    ASSERT_EQ(find_symbol_by_addr(ctx, STACK_NO_FRAME, 0x1010, &s), 0);
    EXPECT_EQ(name_of(s), "0:h");

    // Nobody serves the address.
    EXPECT_EQ(find_symbol_by_addr(ctx, STACK_NO_FRAME, 0x5000, &s), -1);
    EXPECT_EQ(get_error_code(errno), ERR_SYM_NOT_FOUND);
    // With no valid reader the queries differ in their answers. The symbol search fails, the PLT
    // query gives 0, and the frame-rule query succeeds with NULL. The ISA query succeeds with no
    // name and a range of one byte at the address itself.
    EXPECT_EQ(is_plt_section(ctx, 0x5000), 0u);
    StackTracingInfo *info = reinterpret_cast<StackTracingInfo *>(1);
    EXPECT_EQ(get_stack_tracing_info(ctx, 0x5000, &info), 0);
    EXPECT_EQ(info, nullptr);
    const char *isa = "x";
    uint64_t ra = 0, rs = 0;
    EXPECT_EQ(get_context_isa(ctx, 0x5000, &isa, &ra, &rs), 0);
    EXPECT_EQ(isa, nullptr);
    EXPECT_EQ(ra, 0x5000u);
    EXPECT_EQ(rs, 1u);

    // The valid reader answers the other address queries.
    EXPECT_EQ(is_plt_section(ctx, 0x1234), 0x1230u);
    ASSERT_EQ(get_stack_tracing_info(ctx, 0x1234, &info), 0);
    EXPECT_NE(info, nullptr);
    ASSERT_EQ(get_context_isa(ctx, 0x1234, &isa, &ra, &rs), 0);
    EXPECT_STREQ(isa, "fake");
    EXPECT_EQ(ra, 0x1000u);
}

TEST_F(SymbolsMuxTest, EnumerateWithoutFrameChoosesByAddressZero) {
    two_readers();
    // With valid_lo at 0 this makes the range [0, 1), so reader 1 accepts address 0 and nothing
    // else.
    state[1].valid_hi = 1;
    std::vector<std::string> seen;
    auto cb = [](void *args, Symbol *sym) {
        static_cast<std::vector<std::string> *>(args)->push_back(name_of(sym));
    };
    ASSERT_EQ(enumerate_symbols(ctx, STACK_NO_FRAME, cb, &seen), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"1:local"}));
    // There is no "enumerate" entry: reader 0 was tested with address 0, refused it and was passed
    // over.
    EXPECT_EQ(state[0].calls, (std::vector<std::string>{"valid 0"}));
    // No reader serves address 0: success without callbacks.
    state[1].valid_hi = 0;
    seen.clear();
    ASSERT_EQ(enumerate_symbols(ctx, STACK_NO_FRAME, cb, &seen), 0);
    EXPECT_TRUE(seen.empty());
}

TEST_F(SymbolsMuxTest, OneReaderIsUsedUntested) {
    add_symbols_reader(&fake_tables[0]);
    state[0].matches = {"a"};
    Symbol *s = nullptr;
    ASSERT_EQ(find_symbol_by_addr(ctx, STACK_NO_FRAME, 0x9999, &s), 0);
    EXPECT_EQ(name_of(s), "0:a");
    // The reader's valid range is empty and would refuse 0x9999 (39321), yet the log has no
    // "valid" entry: with a single reader the test is skipped. The -1 is STACK_NO_FRAME.
    EXPECT_EQ(state[0].calls, (std::vector<std::string>{"addr -1 39321"}));
}

// A validity test that misses cached data fails the query with the cache-miss code, whatever
// the reader would have answered; the rerun after the data arrived succeeds.
struct MissArgs {
    int rc;
    int err;
    uint64_t plt;
    int plt_err;
};
// Global because the client runs a second time from cache_notify. That run overwrites the results
// of the first.
MissArgs miss_result;
int miss_runs;

void miss_client(void *) {
    miss_runs++;
    Symbol *s = nullptr;
    miss_result.rc = find_symbol_by_addr(ctx, STACK_NO_FRAME, 0x10, &s);
    miss_result.err = get_error_code(errno);
    // Cleared so that plt_err can only come from the second query. An address result of 0 alone
    // would not tell a miss from "not a PLT section".
    errno = 0;
    miss_result.plt = is_plt_section(ctx, 0x10);
    miss_result.plt_err = get_error_code(errno);
    cache_exit(); // raises the recorded miss: the client is queued on the cache
}

TEST_F(SymbolsMuxTest, ValidityTestMissFailsWithCacheMiss) {
    two_readers();
    state[0].valid_hi = 0x100;
    state[0].matches = {"a"};
    state[0].miss_once = true;
    miss_runs = 0;
    miss_cache = DataCache{};
    // The client runs at once, up to the miss raised by cache_exit, so its results can be checked
    // right after this call. The second query fails too, although miss_once is already used up:
    // the recorded miss lasts for the whole run.
    cache_enter(miss_client, nullptr, nullptr, 0);
    EXPECT_EQ(miss_result.rc, -1);
    EXPECT_EQ(miss_result.err, ERR_CACHE_MISS);
    EXPECT_EQ(miss_result.plt, 0u);
    EXPECT_EQ(miss_result.plt_err, ERR_CACHE_MISS);
    EXPECT_TRUE(state[1].calls.empty()) << "no later reader is tried after a miss";
    // The data arrives: the client runs again and the reader answers.
    cache_notify(&miss_cache);
    EXPECT_EQ(miss_runs, 2);
    EXPECT_EQ(miss_result.rc, 0);
    EXPECT_EQ(miss_result.plt, 0x10u);
    // Zero shows that no cache transaction is left open once the rerun has finished.
    EXPECT_EQ(cache_transaction_id(), 0u);
}

TEST_F(SymbolsMuxTest, SymbolIds) {
    two_readers();
    Symbol *s = make(1, "x");
    state[1].id_text = "abc";
    EXPECT_STREQ(symbol2id(s), "@M1.abc");
    // A long reader ID is kept whole: the end of an ID names its context.
    state[1].id_text = std::string(300, 'x') + ".P12345";
    // The reader's ID has 300 + 7 characters and the prefix "@M1." adds 4, so 311 are expected. An
    // ID cut at a fixed buffer size would lose ".P12345".
    std::string long_id = symbol2id(s);
    EXPECT_EQ(long_id.size(), 4u + 307u);
    EXPECT_EQ(long_id.substr(long_id.size() - 7), ".P12345");
    EXPECT_EQ(std::string(symbols_mux_symbol2id(s)), long_id);

    Symbol *back = nullptr;
    ASSERT_EQ(id2symbol("@M0.xyz", &back), 0);
    EXPECT_EQ(name_of(back), "0:id xyz");
    // Nothing after the dot is still a valid ID: the reader gets an empty string and decides for
    // itself.
    ASSERT_EQ(symbols_mux_id2symbol("@M1.", &back), 0);
    EXPECT_EQ(name_of(back), "1:id ");

    // Rejected are IDs that are too short, have a wrong prefix or lack the dot, and indexes
    // without a reader: 2 is the first unused one. The character '/' comes just before '0', so it
    // would count as index -1 if only the upper bound were checked.
    const char *bad[] = {"", "@M", "@M7.x", "@M1x", "@X0.x", "M0.x", "@M/.x", "@M2.x"};
    for (const char *b : bad) {
        SCOPED_TRACE(b);
        back = reinterpret_cast<Symbol *>(1);
        EXPECT_EQ(id2symbol(b, &back), -1);
        EXPECT_EQ(get_error_code(errno), ERR_INV_CONTEXT);
        EXPECT_EQ(back, nullptr);
    }
    EXPECT_EQ(id2symbol(nullptr, &back), -1);
    EXPECT_EQ(get_error_code(errno), ERR_INV_CONTEXT);
}

TEST_F(SymbolsMuxTest, PerSymbolCallsGoToTheOwner) {
    two_readers();
    int c = -1;
    ASSERT_EQ(get_symbol_class(make(0, "f"), &c), 0);
    EXPECT_EQ(c, SYM_CLASS_FUNCTION);
    ASSERT_EQ(get_symbol_class(make(1, "t"), &c), 0);
    EXPECT_EQ(c, SYM_CLASS_TYPE);
}

TEST_F(SymbolsMuxTest, FileInfoKeepsTheFirstRecordElseTheGravestError) {
    struct Case {
        const char *name;
        int err0;
        bool rec0;
        int err1;
        bool rec1;
        int error;        // expected failure, 0: success
        const char *file; // expected record, NULL: none
    };
    // The cases fix a ranking: ERR_INV_FORMAT yields to ENOENT, and both yield to a record. Any
    // other error stays once it is set: EIO followed by ERR_INV_DWARF reports EIO.
    const Case cases[] = {
        {"ENOENT outranks an unsupported format", ENOENT, false, ERR_INV_FORMAT, false, ENOENT,
         nullptr},
        {"an unsupported format yields to a later ENOENT", ERR_INV_FORMAT, false, ENOENT, false,
         ENOENT, nullptr},
        {"another error is never replaced", ERR_INV_DWARF, false, ENOENT, false, ERR_INV_DWARF,
         nullptr},
        {"the first of two grave errors stays", EIO, false, ERR_INV_DWARF, false, EIO, nullptr},
        {"a record wins over an earlier error", ENOENT, false, 0, true, 0, "one"},
        {"the first record wins", 0, true, 0, true, 0, "zero"},
        {"no record and no error: success without one", 0, false, 0, false, 0, nullptr},
    };
    two_readers();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // All four settings are written for each case, so nothing carries over from the one
        // before. The valid ranges stay empty, yet reader 1 can supply the record "one": this
        // query is not limited to a valid reader.
        state[0].file_error = c.err0;
        state[0].file_record = c.rec0;
        state[1].file_error = c.err1;
        state[1].file_record = c.rec1;
        SymbolFileInfo *info = reinterpret_cast<SymbolFileInfo *>(1);
        int rc = get_symbol_file_info(ctx, 0x10, &info);
        if (c.error != 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(get_error_code(errno), c.error);
            EXPECT_EQ(info, nullptr);
        } else {
            EXPECT_EQ(rc, 0);
            if (c.file == nullptr)
                EXPECT_EQ(info, nullptr);
            else
                EXPECT_STREQ(info->file_name, c.file);
        }
    }
}

} // namespace
