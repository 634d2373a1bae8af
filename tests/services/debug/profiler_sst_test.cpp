// The stack-sampling profiler's walk in this process, on the run-control fixture, where the test
// decides what happens between a sample's posting and its walk: the configuring channel closes
// (the sampler is disposed while its walk is posted), the thread is exiting, the thread is
// running. Each case ends with the walk's run-control lock released and nothing recorded that
// should not be; under ASan without touching freed memory.
#include <gtest/gtest.h>

#include <string>

#include "framework/channel.h"
#include "services/debug/profiler_service.h"
#include "services/debug/profiler_sst.h"
#include "services/debug/run_ctrl_ops.h"
#include "services/debug/run_ctrl_test_support.h"
#include "services/debug/stack_trace_service.h"
#include "support/channel_pair.h"
#include "system/linux/linux_context.h"

namespace {

using rctest::Json;
using rctest::Msg;
using rctest::q;

class ProfilerWalkTest : public rctest::RunCtrlTest {
  protected:
    void SetUp() override {
        rctest::RunCtrlTest::SetUp();
        static bool services = false;
        if (!services) {
            services = true;
            // The walk's frames come from the StackTrace service's frame functions.
            ini_stack_trace_service(rctest::protocol(), rctest::broadcast_group());
            ini_profiler_service(rctest::protocol());
            ini_profiler_sst();
        }
        // The base fixture's TearDown empties the context layer's hooks: fill the profiler's
        // again, so that new threads get the class.
        ContextLayerHooks h = {};
        h.profiler_sst_add = profiler_sst_add;
        h.profiler_sst_sample = profiler_sst_sample;
        context_layer_set_hooks(&h);
    }
    // The main thread of the fixture in loop mode, intercepted at its first stop.
    DebugContext *stopped_thread() {
        DebugContext *prs = launch({"loop"});
        if (prs == nullptr)
            return nullptr;
        DebugContext *t = main_thread(prs);
        EXPECT_TRUE(run_until([&] { return is_intercepted(t) != 0; })) << "not intercepted";
        EXPECT_TRUE(settle());
        return t;
    }
    Msg configure(rctest::Peer *p, DebugContext *t, const std::string &params) {
        Msg m = p->call("Profiler", "configure", {q(t->id), params});
        EXPECT_TRUE(!m.empty() && m[0].empty()) << rctest::describe(m);
        return m;
    }
    // The one value this channel's configuration of t reads.
    Json read(rctest::Peer *p, DebugContext *t) {
        Msg m = p->call("Profiler", "read", {q(t->id)});
        EXPECT_GE(m.size(), 2u) << rctest::describe(m);
        return m.size() >= 2 ? Json::parse(m[1])[0] : Json();
    }
};

// The configuring channel closes while a walk is posted: the sampler is disposed at once (the
// thread has none left), and the walk that runs afterwards frees it and releases its lock.
TEST_F(ProfilerWalkTest, ChannelClosedWhileAWalkIsPosted) {
    DebugContext *t = stopped_thread();
    ASSERT_NE(t, nullptr);
    auto *p = new rctest::Peer({"ContextProxy"});
    configure(p, t, R"({"FrameCnt":4})");
    ASSERT_TRUE(profiler_sst_is_enabled(t));
    profiler_sst_sample(t, 0);
    EXPECT_FALSE(is_idle()); // the walk holds a run-control lock until it ends
    channel_close(p->channel());
    EXPECT_FALSE(profiler_sst_is_enabled(t)) << "not disposed at the close";
    EXPECT_TRUE(settle()) << "the walk kept its run-control lock";
    delete p;
    // The thread can still be sampled through another channel.
    configure(peer, t, R"({"FrameCnt":4})");
    profiler_sst_sample(t, 0);
    EXPECT_TRUE(settle());
    Json v = read(peer, t);
    EXPECT_TRUE(v.has("Data")) << v.names().size();
}

// A thread that is exiting when its walk runs is neither stopped nor sampled.
TEST_F(ProfilerWalkTest, ExitingThreadIsNotStoppedBySampling) {
    DebugContext *t = stopped_thread();
    ASSERT_NE(t, nullptr);
    configure(peer, t, R"({"FrameCnt":4})");
    ASSERT_EQ(continue_debug_context(t, nullptr, 0, 1, 0, 0), 0);
    ASSERT_TRUE(run_until([&] { return !t->stopped && is_idle(); }));
    // What the context layer marks when the kernel reports the thread's exit event.
    t->exiting = 1;
    profiler_sst_sample(t, 0);
    EXPECT_TRUE(settle());
    EXPECT_FALSE(t->stopped) << "an exiting thread was stopped";
    t->exiting = 0;
    Json v = read(peer, t);
    EXPECT_FALSE(v.has("Data"));
    // The same walk on the running thread that is not exiting stops it and samples it there.
    profiler_sst_sample(t, 0);
    EXPECT_TRUE(run_until([&] { return read(peer, t).has("Data"); }));
}

// A configuration dropped ({}) while a walk is posted: the same disposal through the service's
// command, with the thread stopped.
TEST_F(ProfilerWalkTest, ConfigurationRemovedWhileAWalkIsPosted) {
    DebugContext *t = stopped_thread();
    ASSERT_NE(t, nullptr);
    configure(peer, t, R"({"FrameCnt":4294967295})");
    profiler_sst_sample(t, 0);
    std::string token = peer->send("Profiler", "configure", {q(t->id), "{}"});
    Msg m = peer->reply(token);
    EXPECT_TRUE(!m.empty() && m[0].empty()) << rctest::describe(m);
    EXPECT_FALSE(profiler_sst_is_enabled(t));
    EXPECT_TRUE(settle());
    Msg r = peer->call("Profiler", "read", {q(t->id)});
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r[1], "[]");
}

} // namespace
