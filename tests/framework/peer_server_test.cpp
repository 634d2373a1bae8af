// Peer table: listing, renewal, replacement, expiry and notifications, on a clock the test drives.
#include "framework/peer_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/events.h"
#include "framework/myalloc.h"
#include "support/peer_table.h"

namespace {

// One listener call, copied into strings and plain values, so a test can still check it after the
// table has dropped or replaced the record.
struct Notice {
    std::string id;
    int type;
    bool listed; // the record was still listed when the listener ran
    std::string name;
};

// The table's clock: the test sets the time and runs the sweep that the table scheduled.
struct FakeClock {
    time_t now = 1000000;
    // Null means that no sweep is pending. fake_post fills it, run_sweep empties it before the
    // call, and TearDown loops until it stays null.
    EventCallBack sweep = nullptr;
    void *sweep_arg = nullptr;
    // Absolute time in seconds on this clock, not a delay.
    time_t sweep_due = 0;
    int posts = 0;
};

// The table calls back through plain functions, so the running test's state is reached through
// these two pointers. Both are set in SetUp and null between tests.
FakeClock *fake = nullptr;
std::vector<Notice> *notices = nullptr;

time_t fake_now(void *) {
    return fake->now;
}

// Stands in for the event queue: it keeps the one pending handler instead of running it. The delay
// comes in microseconds and is cut to whole seconds, so 15000000 becomes 15.
void fake_post(EventCallBack handler, void *handler_arg, unsigned long delay_us, void *) {
    EXPECT_EQ(fake->sweep, nullptr) << "a second sweep was scheduled";
    fake->sweep = handler;
    fake->sweep_arg = handler_arg;
    fake->sweep_due = fake->now + static_cast<time_t>(delay_us / 1000000);
    fake->posts++;
}

void record(PeerServer *ps, int type, void *) {
    // The listener stays registered between tests; with no collector set, its calls are dropped.
    if (notices == nullptr)
        return;
    notices->push_back({ps->id, type, ps->listed != 0, peer_server_getprop(ps, "Name", "")});
}

// Builds an unlisted record. Names and values are loc_strdup copies because the record takes them
// over; the tests hand the result to peer_server_add and do not free it themselves.
PeerServer *make_peer(const char *id,
                      std::initializer_list<std::pair<const char *, const char *>> props,
                      unsigned flags = 0) {
    PeerServer *ps = peer_server_alloc();
    peer_server_addprop(ps, loc_strdup("ID"), loc_strdup(id));
    for (auto &p : props)
        peer_server_addprop(ps, loc_strdup(p.first), loc_strdup(p.second));
    ps->flags = flags;
    return ps;
}

class PeerTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Static, since the registration outlives the fixture object: adding the listener for each
        // test would record every notice several times.
        static bool listener_added = false;
        ini_events_queue();
        if (!listener_added) {
            peer_server_add_listener(record, nullptr);
            listener_added = true;
        }
        // Peers that other tests left behind would show in the walks.
        test_clear_peers();
        // Set only after the peers are cleared, so that removals of leftovers are not counted as
        // notices of this test, and before the table gets a clock that reads through fake.
        fake = &clock_;
        notices = &notices_;
        PeerServerClock c = {fake_now, fake_post, nullptr};
        peer_server_set_clock(&c);
    }

    void TearDown() override {
        // Cleared first, so that emptying the table below records nothing.
        notices = nullptr;
        test_clear_peers();
        // The table is empty: the pending sweep finds nothing and stops the timer.
        while (clock_.sweep != nullptr)
            run_sweep();
        // The fake clock is taken away only once no sweep is pending, and before fake becomes
        // null, because fake_now dereferences it.
        peer_server_set_clock(nullptr);
        fake = nullptr;
    }

    void run_sweep() {
        EventCallBack cb = clock_.sweep;
        // Emptied before the call, because the handler may schedule the next sweep and fake_post
        // expects the slot to be free.
        clock_.sweep = nullptr;
        // The clock moves forward to the due time, never back: a sweep run late sees the current
        // time.
        if (clock_.now < clock_.sweep_due)
            clock_.now = clock_.sweep_due;
        cb(clock_.sweep_arg);
    }

    // Moves the clock to t seconds after the start, running every sweep that falls due.
    void advance_to(time_t t) {
        // Counted from the start, not from the current time: advance_to(59) followed by
        // advance_to(60) moves one second. Calls within a test must therefore go upwards.
        time_t target = start_ + t;
        // Each sweep runs at its own due time and may schedule another, so the condition is tested
        // again after every run.
        while (clock_.sweep != nullptr && clock_.sweep_due <= target)
            run_sweep();
        clock_.now = target;
    }

    FakeClock clock_;
    std::vector<Notice> notices_;
    // Must stay below clock_: members are initialised in order of declaration, and this one reads
    // clock_.now.
    time_t start_ = clock_.now;
};

// Two additions must give the order B, A and share a single scheduled sweep.
TEST_F(PeerTableTest, AddListsNewestFirstAndNotifies) {
    PeerServer *a = peer_server_add(make_peer("A", {{"Name", "a"}}), 60);
    PeerServer *b = peer_server_add(make_peer("B", {{"Name", "b"}}), 60);
    EXPECT_EQ(peer_server_find("A"), a);
    EXPECT_EQ(peer_server_find("B"), b);
    EXPECT_EQ(peer_server_find("C"), nullptr);
    EXPECT_EQ(test_peer_ids(), (std::vector<std::string>{"B", "A"}));
    ASSERT_EQ(notices_.size(), 2u);
    EXPECT_EQ(notices_[0].id, "A");
    EXPECT_EQ(notices_[0].type, PS_EVENT_ADDED);
    EXPECT_TRUE(notices_[0].listed);
    EXPECT_EQ(a->creation_time, clock_.now);
    EXPECT_EQ(a->expiration_time, clock_.now + 60);
    EXPECT_EQ(clock_.posts, 1) << "one sweep for the whole table";
}

TEST_F(PeerTableTest, IdenticalPeerRenewsAndKeepsCreationTime) {
    PeerServer *a = peer_server_add(make_peer("A", {{"Name", "a"}, {"Host", "h"}}), 60);
    advance_to(10);
    // Same properties in another order are the same peer.
    PeerServer *r = peer_server_add(make_peer("A", {{"Host", "h"}, {"Name", "a"}}, 4), 60);
    // The listed record is kept and returned, so pointers to it stay good; the record passed in
    // does not enter the table.
    EXPECT_EQ(r, a);
    EXPECT_EQ(r->creation_time, start_);
    // Renewed at 10 s for 60 s, hence 70; the creation time stays at the start.
    EXPECT_EQ(r->expiration_time, start_ + 70);
    EXPECT_EQ(r->flags, 4u) << "a remote entry takes the new flags";
    ASSERT_EQ(notices_.size(), 2u);
    EXPECT_EQ(notices_[1].type, PS_EVENT_HEART_BEAT);
}

// One differing value is enough for a new record, with its own creation time. The pointer from the
// first addition is not kept, since that record has been replaced.
TEST_F(PeerTableTest, ChangedPeerReplacesEntry) {
    peer_server_add(make_peer("A", {{"Name", "a"}, {"Host", "h"}}), 60);
    advance_to(10);
    PeerServer *r = peer_server_add(make_peer("A", {{"Name", "new"}, {"Host", "h"}}), 60);
    EXPECT_EQ(peer_server_find("A"), r);
    EXPECT_EQ(r->creation_time, start_ + 10);
    EXPECT_STREQ(peer_server_getprop(r, "Name", nullptr), "new");
    ASSERT_EQ(notices_.size(), 2u);
    EXPECT_EQ(notices_[1].type, PS_EVENT_CHANGED);
    EXPECT_EQ(notices_[1].name, "new");
    // A property more is a change too.
    peer_server_add(make_peer("A", {{"Name", "new"}, {"Host", "h"}, {"Port", "1"}}), 60);
    EXPECT_EQ(notices_.back().type, PS_EVENT_CHANGED);
    EXPECT_EQ(test_peer_ids().size(), 1u);
}

// A remote record with the ID of a local one counts as a heartbeat: properties and flags stay, and
// only the expiry moves, here from 120 s down to 30 s.
TEST_F(PeerTableTest, RemotePeerNeverReplacesLocalRecord) {
    PeerServer *local =
        peer_server_add(make_peer("TCP:1.2.3.4:1534", {{"Name", "mine"}}, PS_FLAG_LOCAL | 4), 120);
    PeerServer *r = peer_server_add(make_peer("TCP:1.2.3.4:1534", {{"Name", "forged"}}, 4), 30);
    EXPECT_EQ(r, local);
    EXPECT_STREQ(peer_server_getprop(local, "Name", nullptr), "mine");
    EXPECT_EQ(local->flags, unsigned(PS_FLAG_LOCAL | 4));
    EXPECT_EQ(local->expiration_time, clock_.now + 30);
    EXPECT_EQ(notices_.back().type, PS_EVENT_HEART_BEAT);
}

// A expires at 60 s and B at 100 s, but records leave only when a sweep runs: B is still listed at
// 104 s and goes at 105 s.
TEST_F(PeerTableTest, ExpiryByTheSweep) {
    peer_server_add(make_peer("A", {{"Name", "a"}}), 60);
    peer_server_add(make_peer("B", {{"Name", "b"}}), 100);
    advance_to(59);
    EXPECT_EQ(test_peer_ids().size(), 2u);
    advance_to(60); // the sweep at 60 s is the first at or after the expiry
    EXPECT_EQ(test_peer_ids(), std::vector<std::string>{"B"});
    ASSERT_EQ(notices_.size(), 3u);
    EXPECT_EQ(notices_[2].id, "A");
    EXPECT_EQ(notices_[2].type, PS_EVENT_REMOVED);
    EXPECT_TRUE(notices_[2].listed) << "listeners see the record while it is listed";
    advance_to(104);
    EXPECT_EQ(test_peer_ids(), std::vector<std::string>{"B"}) << "the next sweep is at 105 s";
    advance_to(105);
    EXPECT_TRUE(test_peer_ids().empty());
    EXPECT_EQ(clock_.sweep, nullptr) << "the sweep stops with the table empty";
    // The next addition starts it again.
    peer_server_add(make_peer("C", {{"Name", "c"}}), 10);
    EXPECT_NE(clock_.sweep, nullptr);
    // C was added at 105 s for 10 s, so it is due at 115 s and must be gone by 120 s.
    advance_to(120);
    EXPECT_TRUE(test_peer_ids().empty());
}

// The first expiry would be 20 s; renewal at 15 s moves it to 35 s. So A is listed at 30 s and
// gone by 45 s.
TEST_F(PeerTableTest, RenewalPostponesExpiry) {
    peer_server_add(make_peer("A", {{"Name", "a"}}), 20);
    advance_to(15);
    peer_server_add(make_peer("A", {{"Name", "a"}}), 20);
    advance_to(30);
    EXPECT_EQ(test_peer_ids().size(), 1u);
    advance_to(45);
    EXPECT_TRUE(test_peer_ids().empty());
}

TEST_F(PeerTableTest, RemoveNotifiesAndUnlists) {
    peer_server_add(make_peer("A", {{"Name", "a"}}), 60);
    peer_server_remove("missing");
    // Only the addition has been noted: removing an unknown ID is silent.
    EXPECT_EQ(notices_.size(), 1u);
    peer_server_remove("A");
    EXPECT_EQ(peer_server_find("A"), nullptr);
    ASSERT_EQ(notices_.size(), 2u);
    EXPECT_EQ(notices_[1].type, PS_EVENT_REMOVED);
    EXPECT_TRUE(notices_[1].listed);
}

// The walk goes C, B, A. The function returns 7 at B, so A is not visited and the 7 is passed on
// as the result.
TEST_F(PeerTableTest, IterStopsAtFirstNonZero) {
    peer_server_add(make_peer("A", {{"Name", "a"}}), 60);
    peer_server_add(make_peer("B", {{"Name", "b"}}), 60);
    peer_server_add(make_peer("C", {{"Name", "c"}}), 60);
    int calls = 0;
    auto fn = [](PeerServer *ps, void *arg) -> int {
        ++*static_cast<int *>(arg);
        return std::string(ps->id) == "B" ? 7 : 0;
    };
    EXPECT_EQ(peer_server_iter(fn, &calls), 7);
    EXPECT_EQ(calls, 2);
}

// Works on a record that is never listed, so it needs neither the fixture nor a clock, and frees
// the record itself.
TEST(PeerServerProps, IdReplaceAndGrowth) {
    PeerServer *ps = peer_server_alloc();
    peer_server_addprop(ps, loc_strdup("ID"), loc_strdup("x"));
    peer_server_addprop(ps, loc_strdup("ID"), loc_strdup("y"));
    EXPECT_STREQ(ps->id, "y");
    EXPECT_EQ(ps->ind, 0u) << "ID is not a property";
    EXPECT_STREQ(peer_server_getprop(ps, "ID", "def"), "def");
    peer_server_addprop(ps, loc_strdup("A"), loc_strdup("1"));
    peer_server_addprop(ps, loc_strdup("B"), loc_strdup("2"));
    peer_server_addprop(ps, loc_strdup("A"), loc_strdup("3"));
    ASSERT_EQ(ps->ind, 2u);
    EXPECT_STREQ(ps->list[0].name, "A") << "a replaced property keeps its position";
    EXPECT_STREQ(ps->list[0].value, "3");
    // Twenty more after A and B make 22. The string n lives for one turn of the loop, so name and
    // value each get their own copy.
    for (int i = 0; i < 20; i++) {
        std::string n = "P" + std::to_string(i);
        peer_server_addprop(ps, loc_strdup(n.c_str()), loc_strdup(n.c_str()));
    }
    EXPECT_EQ(ps->ind, 22u);
    EXPECT_STREQ(peer_server_getprop(ps, "P19", nullptr), "P19");
    EXPECT_STREQ(peer_server_getprop(ps, "missing", "d"), "d");
    peer_server_free(ps);
}

} // namespace
