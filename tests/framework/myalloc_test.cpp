// Heap helpers and the temporary pool: string helpers, formatting past the static buffer, growth
// in place, exhaustion on sizes that would wrap, and the pool's lifetime across dispatch turns.
#include "framework/myalloc.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "framework/event_loop_helper.h"

namespace {

class MyallocTest : public ::testing::Test {
  protected:
    void SetUp() override { loop_helper::drain(); }
};

TEST_F(MyallocTest, LocHelpers) {
    void *a = loc_alloc(0);
    void *b = loc_alloc(0);
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a, b);
    *static_cast<char *>(a) = 'x'; // one usable byte
    loc_free(a);
    loc_free(b);

    unsigned char *z = static_cast<unsigned char *>(loc_alloc_zero(100));
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(z[i], 0);
    z = static_cast<unsigned char *>(loc_realloc(z, 0));
    loc_free(z);

    struct Case {
        const char *s;
        size_t len;
        const char *want;
    };
    for (const Case &c : {Case{"abcdef", 3, "abc"}, Case{"abc", 10, "abc"}, Case{"abc", 0, ""}}) {
        char *l = loc_strndup(c.s, c.len);
        char *t = tmp_strndup(c.s, c.len);
        EXPECT_STREQ(l, c.want);
        EXPECT_STREQ(t, c.want);
        loc_free(l);
    }
    char *d = loc_strdup2("ab", "cd");
    EXPECT_STREQ(d, "abcd");
    loc_free(d);
    EXPECT_STREQ(tmp_strdup2("", "cd"), "cd");
    EXPECT_STREQ(tmp_strdup("xyz"), "xyz");
}

TEST_F(MyallocTest, FormattingLongerThanTheStaticBuffer) {
    for (size_t len : {size_t{0}, size_t{2047}, size_t{2048}, size_t{5000}, size_t{100000}}) {
        std::string arg(len, 'q');
        std::string want = "<" + arg + ">";
        char *l = loc_printf("<%s>", arg.c_str());
        EXPECT_EQ(std::string(l), want) << len;
        loc_free(l);
        EXPECT_EQ(std::string(tmp_printf("<%s>", arg.c_str())), want) << len;
    }
}

TEST_F(MyallocTest, TmpReallocGrowsTheLatestInPlaceAndCopiesOlderOnes) {
    char *a = static_cast<char *>(tmp_alloc(16));
    memcpy(a, "0123456789abcdef", 16);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
    // Shrinking keeps the block.
    EXPECT_EQ(tmp_realloc(a, 4), a);
    // The most recent allocation grows where it is.
    char *grown = static_cast<char *>(tmp_realloc(a, 64));
    EXPECT_EQ(grown, a);
    char *b = static_cast<char *>(tmp_alloc(8));
    EXPECT_GE(b, a + 64);
    // An older one is copied.
    char *moved = static_cast<char *>(tmp_realloc(a, 128));
    EXPECT_NE(moved, a);
    EXPECT_EQ(memcmp(moved, "0123456789abcdef", 16), 0);
    EXPECT_EQ(tmp_realloc(nullptr, 8) != nullptr, true);
    char *zero = static_cast<char *>(tmp_alloc_zero(256));
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(zero[i], 0);
}

TEST_F(MyallocTest, SizesThatWouldWrapAreExhaustion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const size_t huge = SIZE_MAX / 2 + 1;
    EXPECT_EXIT(tmp_alloc(huge), ::testing::ExitedWithCode(1), "malloc");
    EXPECT_EXIT(tmp_alloc(SIZE_MAX - 8), ::testing::ExitedWithCode(1), "malloc");
    EXPECT_EXIT(tmp_alloc_zero(SIZE_MAX), ::testing::ExitedWithCode(1), "malloc");
    EXPECT_EXIT(tmp_realloc(tmp_alloc(8), SIZE_MAX - 15), ::testing::ExitedWithCode(1), "realloc");
    EXPECT_EXIT(tmp_strndup("abc", SIZE_MAX), ::testing::ExitedWithCode(1), "malloc");
    EXPECT_EXIT(loc_strndup("abc", SIZE_MAX), ::testing::ExitedWithCode(1), "malloc");
    EXPECT_EXIT(loc_alloc(SIZE_MAX), ::testing::ExitedWithCode(1), "malloc");
    EXPECT_EXIT(loc_realloc(nullptr, SIZE_MAX), ::testing::ExitedWithCode(1), "realloc");
}

// One dispatch turn as seen by the pool.
struct Turn {
    char *first = nullptr;   // the first allocation of the turn
    char *kept = nullptr;    // a string allocated in the first event of the turn
    bool kept_valid = false; // still intact in the later events of the same turn
};
Turn turn;

void allocate_first(void *) {
    turn.first = static_cast<char *>(tmp_alloc(32));
    turn.kept = tmp_strdup("still here");
}

// Runs in the same turn: the collection was posted behind it. Enough further allocations to
// retire the current block, which must not be freed yet.
void allocate_more(void *) {
    for (int i = 0; i < 40; i++)
        memset(tmp_alloc(100000), 0x5A, 100000);
    turn.kept_valid = strcmp(turn.kept, "still here") == 0;
}

void check_kept(void *) {
    turn.kept_valid = turn.kept_valid && strcmp(turn.kept, "still here") == 0;
    cancel_event_loop();
}

Turn run_turn() {
    turn = Turn();
    post_event(allocate_first, nullptr);
    post_event(allocate_more, nullptr);
    post_event(check_kept, nullptr);
    loop_helper::run_loop();
    // Let the collection that allocate_first posted run.
    loop_helper::drain();
    return turn;
}

TEST_F(MyallocTest, TemporaryMemoryLivesUntilTheCollectionAfterTheTurn) {
    Turn t1 = run_turn();
    EXPECT_TRUE(t1.kept_valid);
    // Once the pool has settled to its size, every turn starts again at the same place: the
    // collection released the whole previous turn.
    bool reused = false;
    char *prev = nullptr;
    for (int i = 0; i < 20 && !reused; i++) {
        Turn t = run_turn();
        EXPECT_TRUE(t.kept_valid);
        reused = t.first == prev;
        prev = t.first;
    }
    EXPECT_TRUE(reused);
}

void allocate_ten_mb(void *arg) {
    char *p = static_cast<char *>(tmp_alloc(10 << 20));
    memset(p, 1, 10 << 20);
    *static_cast<char **>(arg) = p;
    cancel_event_loop();
}

#if !defined(__SANITIZE_ADDRESS__)
size_t heap_in_use() {
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}
#endif

TEST_F(MyallocTest, HugeAllocationGetsItsOwnBlockAndIsNotKept) {
#if !defined(__SANITIZE_ADDRESS__)
    size_t before = heap_in_use();
#endif
    char *p = nullptr;
    post_event(allocate_ten_mb, &p);
    loop_helper::run_loop();
    ASSERT_NE(p, nullptr);
    loop_helper::drain();
    // After the collection the pool keeps at most its growth cap (0x7FF800 bytes), not the
    // 10 MB block.
#if !defined(__SANITIZE_ADDRESS__)
    size_t after = heap_in_use();
    EXPECT_LE(after, before + 0x7FF800 + 4096);
#endif
    EXPECT_NE(tmp_alloc(16), nullptr);
}

} // namespace
