// Data-cache transactions with fake clients: a client records what it saw on each run and writes
// its "reply" (into a list) only after cache_exit, so a test sees exactly what would reach the
// wire. Channels are bare records whose lock and unlock only count.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/cache.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/trap.h"
#include "tests/support/channel_pair.h"

namespace {

std::vector<int> events; // transaction listener events, in order
bool listener_added = false;

void record_event(int event) {
    events.push_back(event);
}

struct FakeChannel {
    Channel c;
    int locks;
};

void fake_lock(Channel *c) {
    reinterpret_cast<FakeChannel *>(c)->locks++;
}
void fake_unlock(Channel *c) {
    reinterpret_cast<FakeChannel *>(c)->locks--;
}

std::unique_ptr<FakeChannel> make_channel() {
    auto f = std::make_unique<FakeChannel>();
    memset(&f->c, 0, sizeof(f->c));
    f->c.lock = fake_lock;
    f->c.unlock = fake_unlock;
    f->locks = 0;
    return f;
}

// What a client does on one run, chosen by the test; the run's observations go to a log.
struct Script {
    DataCache *wait_on = nullptr;  // miss on this cache while set
    bool catch_miss = false;       // catch the miss and carry on to cache_exit
    int raise = 0;                 // raise this error instead of finishing
    bool raise_after_exit = false; // raise it after cache_exit
};

struct Args {
    char text[16];
    Script *script;
};

struct Run {
    std::string text;
    unsigned id;
    Channel *channel;
};
std::vector<Run> runs;
std::vector<std::string> replies;

void client(void *arg) {
    Args *a = static_cast<Args *>(arg);
    runs.push_back({a->text, cache_transaction_id(), cache_channel()});
    Script *s = a->script;
    if (s->wait_on != nullptr) {
        if (s->catch_miss) {
            Trap trap;
            EXPECT_FALSE(trap_run(&trap, [&] { cache_wait(s->wait_on); }));
            EXPECT_EQ(trap.error, ERR_CACHE_MISS);
        } else {
            cache_wait(s->wait_on);
        }
    }
    if (s->raise != 0 && !s->raise_after_exit)
        exception(s->raise);
    cache_exit();
    if (s->raise != 0)
        exception(s->raise);
    replies.push_back(a->text);
}

class DataCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test_dispatch_init();
        if (!listener_added)
            add_cache_transaction_listener(record_event);
        listener_added = true;
        events.clear();
        runs.clear();
        replies.clear();
    }
    void TearDown() override {
        EXPECT_EQ(cache_transaction_id(), 0u);
        EXPECT_EQ(cache_channel(), nullptr);
    }

    // Enters a client with its arguments in a block that is overwritten right after, as a
    // handler's stack block would be.
    void enter(const char *text, Script *s, Channel *c = nullptr) {
        Args a = {};
        strncpy(a.text, text, sizeof a.text - 1);
        a.script = s;
        cache_enter(client, c, &a, sizeof a);
        memset(&a, 0xAA, sizeof a);
    }
};

TEST_F(DataCacheTest, ClientWithoutMissRunsOnceAndReplies) {
    Script s;
    auto ch = make_channel();
    enter("one", &s, &ch->c);
    EXPECT_EQ(events, (std::vector<int>{CACHE_TRANSACTION_STARTED, CACHE_TRANSACTION_ENDED}));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_NE(runs[0].id, 0u);
    EXPECT_EQ(runs[0].channel, &ch->c);
    EXPECT_EQ(replies, (std::vector<std::string>{"one"}));
    EXPECT_EQ(ch->locks, 0);
}

TEST_F(DataCacheTest, MissQueuesWithCopiedArgumentsAndRerunsOnNotify) {
    DataCache cache = {};
    Script s;
    s.wait_on = &cache;
    auto ch = make_channel();
    enter("alpha", &s, &ch->c);
    EXPECT_EQ(events, (std::vector<int>{CACHE_TRANSACTION_STARTED, CACHE_TRANSACTION_POSTPONED}));
    EXPECT_TRUE(replies.empty()) << "an aborted run must leave nothing on the wire";
    EXPECT_EQ(ch->locks, 1) << "a waiting client keeps its channel alive";
    EXPECT_EQ(cache.wait_list_cnt, 1u);

    s.wait_on = nullptr; // the data has arrived
    cache_notify(&cache);
    EXPECT_EQ(events, (std::vector<int>{CACHE_TRANSACTION_STARTED, CACHE_TRANSACTION_POSTPONED,
                                        CACHE_TRANSACTION_RERUN, CACHE_TRANSACTION_ENDED}));
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].text, "alpha") << "the re-run sees the bytes of the first run";
    EXPECT_EQ(runs[1].id, runs[0].id) << "one transaction keeps its ID";
    EXPECT_EQ(replies, (std::vector<std::string>{"alpha"}));
    EXPECT_EQ(ch->locks, 0);
    EXPECT_EQ(cache.wait_list_cnt, 0u);
    cache_dispose(&cache);
}

TEST_F(DataCacheTest, WaitersRerunInTheOrderTheyWaited) {
    DataCache cache = {};
    Script s;
    s.wait_on = &cache;
    // More than one growth step of the waiting list.
    std::vector<std::string> names;
    for (int i = 0; i < 11; i++) {
        names.push_back("c" + std::to_string(i));
        enter(names.back().c_str(), &s);
    }
    s.wait_on = nullptr;
    cache_notify(&cache);
    EXPECT_EQ(replies, names);
    cache_dispose(&cache);
}

TEST_F(DataCacheTest, NotifyLaterRerunsOnlyFromThePostedEvent) {
    DataCache cache = {};
    Script s;
    s.wait_on = &cache;
    enter("x", &s);
    enter("y", &s);
    s.wait_on = nullptr;
    cache_notify_later(&cache);
    EXPECT_EQ(cache.wait_list_cnt, 0u) << "the waiters are taken off at once";
    EXPECT_EQ(cache.wait_list_buf, nullptr);
    EXPECT_TRUE(replies.empty());
    EXPECT_TRUE(test_run_until([] { return replies.size() == 2; }));
    EXPECT_EQ(replies, (std::vector<std::string>{"x", "y"}));
}

TEST_F(DataCacheTest, NotifyWithoutWaitersDoesNothing) {
    DataCache cache = {};
    cache_notify(&cache);
    cache_notify_later(&cache);
    test_run_ready();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(cache.link.next, nullptr) << "an idle cache is never put on the list";
    cache_dispose(&cache);
}

TEST_F(DataCacheTest, CaughtMissStillAbortsAtExitAndQueues) {
    DataCache cache = {};
    Script s;
    s.wait_on = &cache;
    s.catch_miss = true;
    enter("caught", &s);
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(cache.wait_list_cnt, 1u);
    EXPECT_EQ(events.back(), CACHE_TRANSACTION_POSTPONED);
    s.wait_on = nullptr;
    cache_notify(&cache);
    EXPECT_EQ(replies, (std::vector<std::string>{"caught"}));
    cache_dispose(&cache);
}

// Errors other than a miss end the transaction with a log line and no reply, before or after
// cache_exit; the channel is not left locked.
TEST_F(DataCacheTest, UnhandledErrorIsLoggedWithoutReply) {
    struct Case {
        bool after_exit;
        std::vector<int> events;
    };
    for (const Case &k : {Case{false, {CACHE_TRANSACTION_STARTED, CACHE_TRANSACTION_ENDED}},
                          Case{true, {CACHE_TRANSACTION_STARTED, CACHE_TRANSACTION_ENDED}}}) {
        SCOPED_TRACE(k.after_exit ? "after cache_exit" : "before cache_exit");
        events.clear();
        replies.clear();
        LogCapture log;
        Script s;
        s.raise = ERR_INV_CONTEXT;
        s.raise_after_exit = k.after_exit;
        auto ch = make_channel();
        enter("bad", &s, &ch->c);
        EXPECT_TRUE(replies.empty());
        EXPECT_EQ(events, k.events);
        EXPECT_EQ(ch->locks, 0);
        EXPECT_TRUE(log.contains("Unhandled exception in data cache client: Invalid context"))
            << log.text();
    }
}

TEST_F(DataCacheTest, MissOutsideAnyClientReachesTheCallersTrap) {
    DataCache cache = {};
    Trap trap;
    EXPECT_FALSE(trap_run(&trap, [&] { cache_wait(&cache); }));
    EXPECT_EQ(trap.error, ERR_CACHE_MISS);
    EXPECT_STREQ(errno_to_str(ERR_CACHE_MISS), "Invalid data cache state");
    EXPECT_EQ(cache.wait_list_cnt, 0u);
    EXPECT_EQ(cache_miss_count(), 0u);
}

struct DefaultChannelArgs {
    Channel *def;
};

void default_channel_client(void *arg) {
    Channel *def = static_cast<DefaultChannelArgs *>(arg)->def;
    runs.push_back({"", cache_transaction_id(), cache_channel()});
    cache_set_def_channel(def);
    runs.push_back({"", cache_transaction_id(), cache_channel()});
    cache_exit();
}

TEST_F(DataCacheTest, DefaultChannelStandsInOnlyInsideTheTransaction) {
    auto def = make_channel();
    DefaultChannelArgs args = {&def->c};
    cache_enter(default_channel_client, nullptr, &args, sizeof args);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].channel, nullptr);
    EXPECT_EQ(runs[1].channel, &def->c);
    EXPECT_EQ(cache_channel(), nullptr) << "cleared when the transaction ends";
}

// A cache disposed while clients wait on it: they are neither dropped (their channels would
// stay locked and their commands unanswered) nor left linked into freed memory. They re-run
// from a posted event, find their data gone and reply.
TEST_F(DataCacheTest, DisposeWithWaitersRerunsThemAndUnlinks) {
    auto doomed = std::make_unique<DataCache>();
    memset(doomed.get(), 0, sizeof(DataCache));
    DataCache other = {};
    Script waits_doomed, waits_other;
    waits_doomed.wait_on = doomed.get();
    waits_other.wait_on = &other;
    auto ch = make_channel();
    enter("a", &waits_other);
    enter("b", &waits_doomed, &ch->c);
    enter("c", &waits_other);
    EXPECT_EQ(ch->locks, 1);

    // The owner of the data goes away: the awaited data will never come.
    waits_doomed.wait_on = nullptr;
    cache_dispose(doomed.get());
    doomed.reset();

    // The list of caches with waiters is still sound: the other cache unlinks and runs.
    waits_other.wait_on = nullptr;
    cache_notify(&other);
    EXPECT_EQ(replies, (std::vector<std::string>{"a", "c"}));
    ASSERT_TRUE(test_run_until([] { return replies.size() == 3; }));
    EXPECT_EQ(replies.back(), "b");
    EXPECT_EQ(ch->locks, 0) << "the waiter's channel lock is released";
    cache_dispose(&other);
}

} // namespace
