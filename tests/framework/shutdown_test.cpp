// Shutdown passes: completion with nothing active, modules that stop later or at once, a second
// start, and objects marked active twice.
#include "framework/shutdown.h"

#include <gtest/gtest.h>

#include <vector>

#include "framework/event_loop_helper.h"

namespace {

struct Record {
    std::vector<ShutdownInfo *> notified;
    int completed = 0;
    void *complete_arg = nullptr;
};
Record rec;

void on_complete(void *arg) {
    rec.completed++;
    rec.complete_arg = arg;
}

void stop_later(void *arg) {
    shutdown_set_stopped(static_cast<ShutdownInfo *>(arg));
}

// A module that needs another dispatch turn to wind down.
void notify_later(ShutdownInfo *obj) {
    rec.notified.push_back(obj);
    post_event(stop_later, obj);
}

// A module whose notify stops itself and the module in client_data at once.
void notify_stops_now(ShutdownInfo *obj) {
    rec.notified.push_back(obj);
    if (obj->client_data != nullptr)
        shutdown_set_stopped(static_cast<ShutdownInfo *>(obj->client_data));
    shutdown_set_stopped(obj);
}

class ShutdownTest : public ::testing::Test {
  protected:
    void SetUp() override {
        loop_helper::drain();
        rec = Record();
    }
};

TEST_F(ShutdownTest, NothingActiveCompletesInTheNextTurn) {
    int token = 0;
    EXPECT_EQ(shutdown_start(on_complete, &token), 0);
    EXPECT_EQ(rec.completed, 0);
    // The completion pass ends the loop itself (cancel_event_loop).
    ASSERT_TRUE(loop_helper::run_loop());
    EXPECT_EQ(rec.completed, 1);
    EXPECT_EQ(rec.complete_arg, &token);
}

TEST_F(ShutdownTest, WaitsForEveryModuleAndRefusesASecondStart) {
    ShutdownInfo a = {.notify = notify_later};
    ShutdownInfo b = {.notify = notify_later};
    shutdown_set_normal(&a);
    shutdown_set_normal(&a); // linked once only
    shutdown_set_normal(&b);
    EXPECT_EQ(a.state.load(), SHUTDOWN_STATE_NORMAL);

    EXPECT_EQ(shutdown_start(on_complete, nullptr), 0);
    EXPECT_EQ(shutdown_start(on_complete, &rec), 1); // same turn, pass still queued
    ASSERT_TRUE(loop_helper::run_loop());
    EXPECT_EQ(rec.notified, (std::vector<ShutdownInfo *>{&a, &b}));
    EXPECT_EQ(rec.completed, 1);
    EXPECT_EQ(rec.complete_arg, nullptr);
    EXPECT_EQ(a.state.load(), SHUTDOWN_STATE_STOPPED);
    EXPECT_EQ(b.state.load(), SHUTDOWN_STATE_STOPPED);

    // A stopped object stays stopped, and a new shutdown can run after the first completed.
    shutdown_set_stopped(&a);
    EXPECT_EQ(shutdown_start(on_complete, nullptr), 0);
    ASSERT_TRUE(loop_helper::run_loop());
    EXPECT_EQ(rec.completed, 2);
}

TEST_F(ShutdownTest, PendingModuleMayBecomeActiveAgainAndStopLater) {
    ShutdownInfo a = {.notify = [](ShutdownInfo *obj) { rec.notified.push_back(obj); }};
    shutdown_set_normal(&a);
    EXPECT_EQ(shutdown_start(on_complete, nullptr), 0);
    post_event(loop_helper::stop_loop, nullptr);
    ASSERT_TRUE(loop_helper::run_loop());
    EXPECT_EQ(a.state.load(), SHUTDOWN_STATE_PENDING);
    shutdown_set_normal(&a); // still linked, NORMAL again
    EXPECT_EQ(a.state.load(), SHUTDOWN_STATE_NORMAL);
    EXPECT_EQ(rec.completed, 0);
    shutdown_set_stopped(&a);
    ASSERT_TRUE(loop_helper::run_loop());
    EXPECT_EQ(rec.notified, (std::vector<ShutdownInfo *>{&a}));
    EXPECT_EQ(rec.completed, 1);
}

TEST_F(ShutdownTest, NotifyThatStopsOtherModulesAtOnce) {
    ShutdownInfo c = {.notify = notify_stops_now};
    ShutdownInfo b = {.notify = notify_stops_now};
    ShutdownInfo a = {.notify = notify_stops_now, .client_data = &b};
    shutdown_set_normal(&a);
    shutdown_set_normal(&b);
    shutdown_set_normal(&c);
    EXPECT_EQ(shutdown_start(on_complete, nullptr), 0);
    ASSERT_TRUE(loop_helper::run_loop());
    // b was stopped by a's notify before its turn came, so it is never notified.
    EXPECT_EQ(rec.notified, (std::vector<ShutdownInfo *>{&a, &c}));
    EXPECT_EQ(rec.completed, 1);
}

} // namespace
