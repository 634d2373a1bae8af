// Signal names and descriptions, and SigSet operations.
#include "framework/signames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <set>
#include <string>
#include <vector>

#include "framework/events.h"

namespace {

std::vector<int> members(const SigSet &set) {
    std::vector<int> out;
    int n = 0;
    while (sigset_get_next(&set, &n))
        out.push_back(n);
    return out;
}

TEST(SignalNames, IndexCoversClassicRealTimeAndReservedSignals) {
    ini_events_queue();
    int cnt = signal_cnt();
    EXPECT_EQ(cnt, std::max(SIGRTMAX + 1, 65));
    struct Case {
        int n;
        const char *name;
        const char *description;
    };
    std::vector<Case> cases = {
        {1, "SIGHUP", "Hangup"},
        {5, "SIGTRAP", "Trace/breakpoint trap"},
        {9, "SIGKILL", "Request to kill"},
        {13, "SIGPIPE", "Write to pipe with no one reading"},
        {16, "SIGSTKFLT", "Stack fault"},
        {19, "SIGSTOP", "Stop executing temporarily"},
        {21, "SIGTTIN", "Background process attempting to read from tty"},
        {31, "SIGSYS", "Bad syscall"},
    };
    std::string rtmin_desc = "Real-time Signal " + std::to_string(SIGRTMIN);
    std::string rtmax_name = "SIGRTMIN+" + std::to_string(SIGRTMAX - SIGRTMIN);
    std::string rtmax_desc = "Real-time Signal " + std::to_string(SIGRTMAX);
    cases.push_back({SIGRTMIN, "SIGRTMIN+0", rtmin_desc.c_str()});
    cases.push_back({SIGRTMAX, rtmax_name.c_str(), rtmax_desc.c_str()});
    if (SIGRTMIN == 34) {
        cases.push_back({32, "SIGNAL32", "Reserved Signal 32"});
        cases.push_back({33, "SIGNAL33", "Reserved Signal 33"});
        cases.push_back({64, "SIGRTMIN+30", "Real-time Signal 64"});
    }
    for (const Case &c : cases) {
        EXPECT_STREQ(signal_name(c.n), c.name) << c.n;
        EXPECT_STREQ(signal_description(c.n), c.description) << c.n;
    }
    // Every entry but 0 is named, and no two share a name.
    std::set<std::string> names;
    for (int n = 1; n < cnt; n++) {
        ASSERT_NE(signal_name(n), nullptr) << n;
        ASSERT_NE(signal_description(n), nullptr) << n;
        names.insert(signal_name(n));
    }
    EXPECT_EQ(names.size(), static_cast<size_t>(cnt - 1));
    for (int n : {0, -1, cnt, cnt + 1}) {
        EXPECT_EQ(signal_name(n), nullptr) << n;
        EXPECT_EQ(signal_description(n), nullptr) << n;
    }
    EXPECT_EQ(signal_code(SIGSEGV), SIGSEGV);
    EXPECT_EQ(get_signal_from_code(SIGUSR2), SIGUSR2);
}

TEST(SigSets, AddRemoveAndWalkInOrder) {
    SigSet set = {};
    EXPECT_TRUE(sigset_is_empty(&set));
    for (int n : {15, 2, 9})
        sigset_set(&set, n, 1);
    EXPECT_EQ(members(set), (std::vector<int>{2, 9, 15}));
    ASSERT_EQ(set.cnt, 3u);
    EXPECT_EQ(set.buf[0], 2);
    EXPECT_EQ(set.buf[2], 15);

    sigset_set(&set, 9, 1); // already present
    sigset_set(&set, 7, 0); // absent
    EXPECT_EQ(members(set), (std::vector<int>{2, 9, 15}));
    EXPECT_TRUE(sigset_get(&set, 9));
    EXPECT_FALSE(sigset_get(&set, 7));
    EXPECT_FALSE(sigset_get(&set, 16));

    int n = 9;
    EXPECT_EQ(sigset_get_next(&set, &n), 1);
    EXPECT_EQ(n, 15);
    EXPECT_EQ(sigset_get_next(&set, &n), 0);
    EXPECT_EQ(n, 15);
    n = 3;
    EXPECT_EQ(sigset_get_next(&set, &n), 1);
    EXPECT_EQ(n, 9);
    n = INT32_MAX;
    EXPECT_EQ(sigset_get_next(&set, &n), 0);

    sigset_set(&set, 2, 0);
    sigset_set(&set, 15, 0);
    EXPECT_EQ(members(set), (std::vector<int>{9}));
    sigset_set(&set, 9, 0);
    EXPECT_TRUE(sigset_is_empty(&set));
    EXPECT_EQ(sigset_get_next(&set, &n), 0);
    sigset_clear(&set);
    EXPECT_EQ(set.buf, nullptr);
    EXPECT_EQ(set.max, 0u);
}

TEST(SigSets, GrowsBeyondOneStepAndStaysSorted) {
    SigSet set = {};
    std::vector<int> expected;
    for (int n = 40; n >= 1; n -= 2)
        sigset_set(&set, n, 1);
    for (int n = 1; n <= 41; n += 10)
        sigset_set(&set, n, 1);
    for (int n = 2; n <= 40; n += 2)
        expected.push_back(n);
    for (int n = 1; n <= 41; n += 10)
        expected.push_back(n);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(members(set), expected);
    EXPECT_EQ(set.max % 8, 0u);
    EXPECT_GE(set.max, set.cnt);
    for (int n : expected)
        EXPECT_TRUE(sigset_get(&set, n)) << n;
    sigset_clear(&set);
    EXPECT_TRUE(sigset_is_empty(&set));
}

TEST(SigSets, CopyMakesAnExactIndependentSet) {
    SigSet src = {};
    for (int n : {3, 1, 2})
        sigset_set(&src, n, 1);
    SigSet dst = {};
    sigset_set(&dst, 30, 1); // copying over a set in use replaces (and frees) its array
    sigset_copy(&dst, &src);
    EXPECT_EQ(members(dst), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(dst.max, 3u);
    EXPECT_NE(dst.buf, src.buf);
    sigset_set(&dst, 4, 1); // a full copy grows on the next addition
    EXPECT_EQ(members(dst), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(members(src), (std::vector<int>{1, 2, 3}));

    SigSet empty = {};
    sigset_copy(&dst, &empty);
    EXPECT_TRUE(sigset_is_empty(&dst));
    EXPECT_EQ(dst.buf, nullptr);
    EXPECT_EQ(dst.max, 0u);

    sigset_copy(&src, &src); // a set copied onto itself keeps its members
    EXPECT_EQ(members(src), (std::vector<int>{1, 2, 3}));
    sigset_clear(&src);
    sigset_clear(&dst);
}

} // namespace
