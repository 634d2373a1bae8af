// The debug context model: IDs, names, reference counts with posted disposal, listeners,
// extension areas, groups and memory-map clearing, on fake processes and threads.
#include "framework/context.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "framework/fake_context_layer.h"
#include "framework/myalloc.h"

namespace {

// Listener registrations are permanent, so every recording listener of this file writes into one
// log, tagged by its client data, and tests look only at their own tags and contexts.
std::vector<std::string> event_log;

// The client data of a recording listener. Registrations are never undone, so a tag passed to
// add_context_event_listener needs static storage, as do the tags declared inside tests.
struct Tag {
    const char *name;
};

// Appends one entry of the form tag:event:id, for example "X:exited:P500". The ID is copied into
// the string, so the entry stays readable after the context record has been freed.
void log_event(const char *event, DebugContext *ctx, void *data) {
    event_log.push_back(std::string(static_cast<Tag *>(data)->name) + ":" + event + ":" + ctx->id);
}

void on_created(DebugContext *ctx, void *data) {
    log_event("created", ctx, data);
}
void on_exited(DebugContext *ctx, void *data) {
    log_event("exited", ctx, data);
}
void on_stopped(DebugContext *ctx, void *data) {
    log_event("stopped", ctx, data);
}
void on_started(DebugContext *ctx, void *data) {
    log_event("started", ctx, data);
}
void on_changed(DebugContext *ctx, void *data) {
    log_event("changed", ctx, data);
}
void on_disposed(DebugContext *ctx, void *data) {
    log_event("disposed", ctx, data);
}

const ContextEventListener all_slots = {
    .context_created = on_created,
    .context_exited = on_exited,
    .context_stopped = on_stopped,
    .context_started = on_started,
    .context_changed = on_changed,
    .context_disposed = on_disposed,
};

// The entries of the log that carry one of the tags.
std::vector<std::string> entries_of(std::initializer_list<const Tag *> tags) {
    // Matches keep their order in the log, so a result for several tags also shows how their
    // listeners interleaved.
    std::vector<std::string> out;
    for (const std::string &e : event_log) {
        for (const Tag *t : tags) {
            // The colon is part of the compared prefix, so tag "A" matches "A:created:P200" but
            // would not match an entry of a longer tag that merely starts with A.
            if (e.compare(0, strlen(t->name) + 1, std::string(t->name) + ":") == 0)
                out.push_back(e);
        }
    }
    return out;
}

// Logs every event under the tag X; registered by the first test that runs.
Tag logger = {"X"};

class ContextTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_ctx::setup();
        // SetUp runs before each test, but a second registration would make every event appear
        // twice under X, so the flag outlives the fixture object.
        static bool registered = false;
        if (!registered)
            add_context_event_listener(&all_slots, &logger);
        registered = true;
        // Events still posted from an earlier test run here, before the log is cleared, so their
        // entries cannot show up in the test about to start.
        fake_ctx::run_ready_events();
        event_log.clear();
    }
};

TEST_F(ContextTest, ContextIdsParseAndFormat) {
    struct Case {
        const char *id;
        int pid;
        int parent;
    };
    // The expected pid and parent are both 0 for each malformed ID. 2147483647 is the largest int
    // and is accepted, while 2147483648 is one too many and is refused like a syntax error.
    const Case cases[] = {
        {"P12", 12, 0}, {"P12.34", 34, 12},    {"P2147483647", INT_MAX, 0},
        {"P12x", 0, 0}, {"Q12", 0, 0},         {"P", 0, 0},
        {"", 0, 0},     {"P12.", 0, 0},        {"P12.34x", 0, 0},
        {"P.5", 0, 0},  {"P2147483648", 0, 0}, {"P1.99999999999", 0, 0},
        {"P-5", 0, 0},  {"P12.34.56", 0, 0},   {"CPU", 0, 0},
    };
    for (const Case &c : cases) {
        // Starting from -1 makes the expected 0 meaningful: id2pid has to write the parent even
        // when it rejects the ID or finds no parent part.
        int parent = -1;
        EXPECT_EQ(id2pid(c.id, &parent), c.pid) << c.id;
        EXPECT_EQ(parent, c.parent) << c.id;
    }
    // Callers that do not need the parent may pass a null pointer.
    EXPECT_EQ(id2pid("P7.8", nullptr), 8);
    EXPECT_STREQ(pid2id(34, 12), "P12.34");
    EXPECT_STREQ(pid2id(12, 0), "P12");
}

TEST_F(ContextTest, CreateContextCutsLongIdsAndStartsEmpty) {
    std::string long_id(400, 'x');
    DebugContext *ctx = create_context(long_id.c_str());
    // An overlong ID is cut rather than refused, and the last byte of the field is kept for the
    // terminator.
    EXPECT_EQ(strlen(ctx->id), static_cast<size_t>(CONTEXT_ID_SIZE - 1));
    EXPECT_EQ(std::string(ctx->id), long_id.substr(0, CONTEXT_ID_SIZE - 1));
    EXPECT_TRUE(list_is_empty(&ctx->children));
    EXPECT_EQ(ctx->ref_count, 0);
    EXPECT_EQ(ctx->parent, nullptr);
    // Never linked and never referenced: the creator may drop it by taking and releasing a
    // reference, which disposes it in a later turn without touching any list.
    context_lock(ctx);
    context_unlock(ctx);
    // The posted disposal runs here, so ctx must not be used after this line.
    fake_ctx::run_ready_events();
}

TEST_F(ContextTest, FullNamesQuoteSlashesAndGrow) {
    DebugContext *proc = fake_ctx::make_process(1234);
    DebugContext *thread = fake_ctx::make_thread(proc, 1240);
    // The record owns its name, so the old string is released and the new one comes from the same
    // allocator.
    loc_free(thread->name);
    thread->name = loc_strdup("worker");
    EXPECT_STREQ(context_full_name(thread), "/1234/worker");
    EXPECT_STREQ(context_full_name(proc), "/1234");

    loc_free(proc->name);
    proc->name = loc_strdup("a/b");
    // Without the quotes a process named a/b would read like a thread b inside a process a.
    EXPECT_STREQ(context_full_name(proc), "/\"a/b\"");

    loc_free(proc->name);
    proc->name = nullptr;
    // A missing name counts as an empty path component: the process gives "/" and its thread,
    // after one more separator, "//worker".
    EXPECT_STREQ(context_full_name(proc), "/");
    EXPECT_STREQ(context_full_name(thread), "//worker");

    // Names longer than the buffer's growth step.
    std::string big(700, 'n');
    loc_free(thread->name);
    thread->name = loc_strdup(big.c_str());
    EXPECT_EQ(std::string(context_full_name(thread)), "//" + big);
    // Finishing a process takes its threads with it, so the thread is not finished separately and
    // both pointers are dead afterwards.
    fake_ctx::finish(proc);
}

TEST_F(ContextTest, StateNames) {
    DebugContext *proc = fake_ctx::make_process(50);
    DebugContext *thread = fake_ctx::make_thread(proc, 51);
    EXPECT_STREQ(context_state_name(thread), "running");
    thread->stopped = 1;
    EXPECT_STREQ(context_state_name(thread), "stopped");
    // The stopped flag is still 1 here, which shows that exited takes precedence over stopped in
    // the state name.
    thread->exited = 1;
    EXPECT_STREQ(context_state_name(thread), "exited");
    // The flags were set by hand without any event, so they are put back before finish takes the
    // contexts through their real exit.
    thread->exited = 0;
    thread->stopped = 0;
    fake_ctx::finish(proc);
}

TEST_F(ContextTest, ListenersRunInRegistrationOrderAndSkipEmptySlots) {
    static Tag a = {"A"}, b = {"B"}, stop_only = {"S"};
    static const ContextEventListener stopped_slot_only =
        fake_ctx::one_slot(&ContextEventListener::context_stopped, on_stopped);
    // Guards against a repeated run in the same process, where a second set of registrations would
    // double the expected entries.
    static bool registered = false;
    if (!registered) {
        registered = true;
        add_context_event_listener(&all_slots, &a);
        // Registered between a and b, so the stopped event must log A, S, B, while the other
        // events skip S because its slot for them is null.
        add_context_event_listener(&stopped_slot_only, &stop_only);
        add_context_event_listener(&all_slots, &b);
    }
    DebugContext *proc = fake_ctx::make_process(200);
    DebugContext *thread = fake_ctx::make_thread(proc, 201);
    send_context_changed_event(thread);
    thread->stopped = 1;
    send_context_stopped_event(thread);
    send_context_started_event(thread);
    fake_ctx::finish(proc);

    // Each event reaches A before B. The thread is exited and disposed before its process exits,
    // since the thread holds a reference on the process.
    const std::vector<std::string> expected = {
        "A:created:P200",     "B:created:P200",      "A:created:P200.201",  "B:created:P200.201",
        "A:changed:P200.201", "B:changed:P200.201",  "A:stopped:P200.201",  "S:stopped:P200.201",
        "B:stopped:P200.201", "A:started:P200.201",  "B:started:P200.201",  "A:exited:P200.201",
        "B:exited:P200.201",  "A:disposed:P200.201", "B:disposed:P200.201", "A:exited:P200",
        "B:exited:P200",      "A:disposed:P200",     "B:disposed:P200",
    };
    EXPECT_EQ(entries_of({&a, &b, &stop_only}), expected);
}

// A listener that registers another listener the first time it is called.
Tag late = {"L"};
Tag adder = {"D"};
// Logs its own entry before registering, so D comes ahead of L in the log. The flag limits the
// registration to the first call; later calls only log.
void add_late_listener(DebugContext *ctx, void *data) {
    log_event("changed", ctx, data);
    static bool added = false;
    if (added)
        return;
    added = true;
    static const ContextEventListener late_listener =
        fake_ctx::one_slot(&ContextEventListener::context_changed, on_changed);
    add_context_event_listener(&late_listener, &late);
}

TEST_F(ContextTest, ListenerAddedDuringNotificationGetsTheSameEvent) {
    static const ContextEventListener adding =
        fake_ctx::one_slot(&ContextEventListener::context_changed, add_late_listener);
    // The late listener stays registered after the first run, so a repeated run could no longer
    // show an addition in the middle of a notification.
    static bool registered = false;
    if (registered)
        GTEST_SKIP() << "the adding listener runs once per process";
    registered = true;
    // Fill the table past its first growth step so the addition reallocates it mid-walk.
    static Tag filler = {"F"};
    // A listener with only null slots takes up a place in the table without logging anything.
    static const ContextEventListener none = {};
    for (int i = 0; i < 7; i++)
        add_context_event_listener(&none, &filler);
    add_context_event_listener(&adding, &adder);

    DebugContext *proc = fake_ctx::make_process(300);
    // The first event calls D, which appends L, and the same walk must go on to reach L. The
    // second event finds both registered, giving D, L, D, L in total.
    send_context_changed_event(proc);
    send_context_changed_event(proc);
    fake_ctx::finish(proc);
    const std::vector<std::string> expected = {"D:changed:P300", "L:changed:P300", "D:changed:P300",
                                               "L:changed:P300"};
    EXPECT_EQ(entries_of({&adder, &late}), expected);
}

// Records what a disposed listener can still see of the record.
struct DisposeProbe {
    // Counts calls, so a second disposal of the same record would show as 2 instead of overwriting
    // the first result unnoticed.
    int disposed;
    int ref_count;
    int parent_was_cleared;
    int event_notification;
    // A copy, because the record's own ID goes away with the record once disposal is over.
    std::string id;
};
DisposeProbe probe;
// The one context the probe listener reacts to. The listener stays registered for the rest of the
// process, so null here keeps it quiet during other tests.
DebugContext *probed = nullptr;

void probe_disposed(DebugContext *ctx, void *) {
    if (ctx != probed)
        return;
    probe.disposed++;
    probe.ref_count = ctx->ref_count;
    probe.parent_was_cleared = ctx->parent == nullptr;
    probe.event_notification = ctx->event_notification;
    probe.id = ctx->id;
}

// Plays a service that gives up its reference when the context exits. The count is checked first
// because unlocking at zero is refused.
void unlock_on_exit(DebugContext *ctx, void *) {
    // Dropping a reference while the context is being notified must not free it under us.
    if (ctx == probed && ctx->ref_count > 0)
        context_unlock(ctx);
}

// Called by the test that needs the probe; the flag keeps a repeated call from registering it
// twice. The client data is null because both callbacks ignore it and use probed instead.
void ensure_probe_listener() {
    static const ContextEventListener listener = {
        .context_created = nullptr,
        .context_exited = unlock_on_exit,
        .context_stopped = nullptr,
        .context_started = nullptr,
        .context_changed = nullptr,
        .context_disposed = probe_disposed,
    };
    static bool registered = false;
    if (!registered)
        add_context_event_listener(&listener, nullptr);
    registered = true;
}

TEST_F(ContextTest, LastUnlockPostsDisposalForALaterTurn) {
    ensure_probe_listener();
    probe = {};
    DebugContext *proc = fake_ctx::make_process(400);
    DebugContext *thread = fake_ctx::make_thread(proc, 401);
    probed = thread;
    context_lock(thread); // a service keeps a pointer
    // One reference is the thread's own, held until it exits, and the other is the lock just
    // taken.
    EXPECT_EQ(thread->ref_count, 2);
    EXPECT_EQ(proc->ref_count, 2); // its own and the thread's

    // The exited event releases the self reference; the exited listener drops the service's:
    // the count reaches 0 inside the notification, but nothing is freed yet.
    send_context_exited_event(thread);
    EXPECT_EQ(thread->ref_count, 0);
    EXPECT_EQ(thread->exited, 1);
    EXPECT_EQ(probe.disposed, 0);
    EXPECT_STREQ(thread->id, "P400.401");
    // The parent keeps listing the thread until disposal actually runs, even though the count is
    // already 0.
    EXPECT_FALSE(list_is_empty(&proc->children));

    fake_ctx::run_ready_events();
    EXPECT_EQ(probe.disposed, 1);
    EXPECT_EQ(probe.id, "P400.401");
    // The disposed listener runs with the count at 0 and the parent link already cleared, so it
    // must not rely on ctx->parent. The record still counts as being notified at that point.
    EXPECT_EQ(probe.ref_count, 0);
    EXPECT_EQ(probe.parent_was_cleared, 1);
    EXPECT_EQ(probe.event_notification, 1);
    // The thread's reference on its process is gone and the process no longer lists it.
    EXPECT_EQ(proc->ref_count, 1);
    EXPECT_TRUE(list_is_empty(&proc->children));
    // The thread's record is gone, and a later context might be placed at the same address and be
    // mistaken for it.
    probed = nullptr;
    fake_ctx::finish(proc);
}

TEST_F(ContextTest, DisposalReleasesCreatorAndCascades) {
    DebugContext *proc = fake_ctx::make_process(500);
    DebugContext *forker = fake_ctx::make_thread(proc, 501);
    DebugContext *child = fake_ctx::make_process(502);
    // The creator link is set by hand, so the reference that goes with it must be taken by hand
    // too. Disposal of the child releases it; without the lock that release would be one too many.
    child->creator = forker;
    context_lock(forker);
    fake_ctx::make_thread(child, 503);
    // Drops the created entries, so the expectations below start with the exits.
    event_log.clear();

    // The forking thread exits first: its record stays while the forked process holds it.
    send_context_exited_event(forker);
    fake_ctx::run_ready_events();
    // The count was 2, its own reference and the child's; the exit released its own and left the
    // child's.
    EXPECT_EQ(forker->ref_count, 1);
    EXPECT_EQ(id2ctx("P500.501"), nullptr); // exited contexts are not found by ID
    // The process had its own reference and the forker's, so its exit brings the count from 2 to 1
    // and no disposal is posted.
    send_context_exited_event(proc);
    fake_ctx::run_ready_events();
    EXPECT_EQ(proc->ref_count, 1); // the exited forker still holds its process
    EXPECT_EQ(entries_of({&logger}),
              (std::vector<std::string>{"X:exited:P500.501", "X:exited:P500"}));

    // Disposing the forked process releases the forker, which releases its own process.
    event_log.clear();
    fake_ctx::finish(child);
    // A record reaching zero only posts its disposal, so the chain P502, P500.501, P500 may need
    // several turns. The process needs no finish of its own, as this cascade removes it.
    for (int i = 0; i < 4; i++)
        fake_ctx::run_ready_events();
    const std::vector<std::string> expected = {
        "X:exited:P502.503", "X:disposed:P502.503", "X:exited:P502",
        "X:disposed:P502",   "X:disposed:P500.501", "X:disposed:P500",
    };
    EXPECT_EQ(entries_of({&logger}), expected);
}

TEST_F(ContextTest, UnlockBelowZeroIsRefused) {
    DebugContext *ctx = create_context("P9");
    context_lock(ctx);
    // The count goes from 1 to 0 and posts the disposal, but the record stays valid until events
    // are run, so it can still be inspected here.
    context_unlock(ctx);
    // A second unlock would post a second disposal of the same record.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEBUG_DEATH(context_unlock(ctx), "ref_count");
    fake_ctx::run_ready_events();
}

TEST_F(ContextTest, StartedClearsStopStateAndExitedMarksContext) {
    DebugContext *proc = fake_ctx::make_process(600);
    DebugContext *thread = fake_ctx::make_thread(proc, 601);
    // This array lives on the test's stack, so the started event has to reset the record's pointer
    // to it.
    ContextBreakpoint *hits[1] = {nullptr};
    thread->stopped = 1;
    thread->stopped_by_breakpoint = 1;
    thread->stopped_by_exception = 1;
    thread->stopped_by_call = 1;
    thread->hardware_hits = hits;
    // Allocated because the record owns this text, unlike the hits array above.
    thread->exception_text = loc_strdup("Segmentation fault");
    thread->signal = 11;
    send_context_started_event(thread);
    EXPECT_EQ(thread->stopped, 0);
    EXPECT_EQ(thread->stopped_by_breakpoint, 0);
    EXPECT_EQ(thread->stopped_by_exception, 0);
    EXPECT_EQ(thread->stopped_by_call, 0);
    EXPECT_EQ(thread->hardware_hits, nullptr);
    EXPECT_EQ(thread->exception_text, nullptr);
    // Back at 0 once the notification is over; a value left above 0 would make the context look as
    // if it were still being notified.
    EXPECT_EQ(thread->event_notification, 0);

    thread->exiting = 1;
    thread->pending_intercept = 1;
    sigset_set(&thread->pending_signals, 10, 1);
    sigset_set(&thread->dont_pass_signals, 13, 1);
    // Stop state left when the thread exits is freed with the record.
    thread->exception_text = loc_strdup("left over");
    send_context_exited_event(thread);
    // The exited event turns the exiting mark into exited and drops the pending intercept, as a
    // context that is gone can no longer be stopped.
    EXPECT_EQ(thread->exiting, 0);
    EXPECT_EQ(thread->exited, 1);
    EXPECT_EQ(thread->pending_intercept, 0);
    EXPECT_EQ(thread->event_notification, 0);
    fake_ctx::finish(proc);
}

TEST_F(ContextTest, ExtensionAreasAreAlignedSeparateAndZeroed) {
    size_t a = fake_ctx::ext4_offset();
    size_t b = fake_ctx::ext16_offset();
    // The areas lie behind the fixed part of the record, so an offset below its size would overlap
    // regular fields.
    EXPECT_GE(a, sizeof(DebugContext));
    EXPECT_EQ(a % 8, 0u);
    // The first area asks for 4 bytes but takes up 8, so the next one starts on an 8-byte
    // boundary.
    EXPECT_EQ(b - a, 8u);

    DebugContext *p1 = fake_ctx::make_process(700);
    DebugContext *p2 = fake_ctx::make_process(701);
    for (DebugContext *ctx : {p1, p2}) {
        EXPECT_EQ(*context_ext<uint32_t>(ctx, a), 0u);
        const uint8_t *area = context_ext<uint8_t>(ctx, b);
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(area[i], 0) << i;
    }
    *context_ext<uint32_t>(p1, a) = 0xFFFFFFFF;
    // Fills the whole second area of p1. The checks below make sure that neither p2 nor the first
    // area of p1 changed.
    memset(context_ext<uint8_t>(p1, b), 0xAB, 16);
    EXPECT_EQ(*context_ext<uint32_t>(p2, a), 0u);
    EXPECT_EQ(context_ext<uint8_t>(p2, b)[0], 0);
    EXPECT_EQ(context_ext<uint8_t>(p1, b)[15], 0xAB);
    EXPECT_EQ(*context_ext<uint32_t>(p1, a), 0xFFFFFFFFu);
    fake_ctx::finish(p1);
    fake_ctx::finish(p2);
}

TEST_F(ContextTest, ExtensionAfterFirstContextAborts) {
    // In this style the check starts the test program again and runs this test from the beginning,
    // so the child process creates its own first context before it reaches the call.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DebugContext *ctx = fake_ctx::make_process(800);
    // Extension offsets are part of the record size, so a record that already exists would have no
    // room for an area added now.
    EXPECT_DEATH(context_extension(8), "after the first context");
    fake_ctx::finish(ctx);
}

TEST_F(ContextTest, GroupsAndTheCpuContext) {
    DebugContext *proc = fake_ctx::make_process(900);
    DebugContext *thread = fake_ctx::make_thread(proc, 901);
    for (int kind : {CONTEXT_GROUP_STOP, CONTEXT_GROUP_BREAKPOINT, CONTEXT_GROUP_MEMORY,
                     CONTEXT_GROUP_SYMBOLS}) {
        EXPECT_EQ(context_get_group(thread, kind), proc) << kind;
        EXPECT_EQ(context_get_group(proc, kind), proc) << kind;
    }
    // Run control is per thread, so here the thread is its own group, unlike the four kinds above.
    EXPECT_EQ(context_get_group(thread, CONTEXT_GROUP_RUN_CONTROL), thread);

    DebugContext *cpu = context_get_group(thread, CONTEXT_GROUP_CPU);
    ASSERT_NE(cpu, nullptr);
    EXPECT_STREQ(cpu->id, "CPU");
    // Created once, with the disassemblers registered on it once.
    int registrations = fake_ctx::disassembler_registrations();
    // Only a lower bound, because an earlier test in the same process may already have caused the
    // context to be created. What matters is that the number does not grow on the next request.
    EXPECT_GE(registrations, 1);
    EXPECT_EQ(context_get_group(proc, CONTEXT_GROUP_CPU), cpu);
    EXPECT_EQ(fake_ctx::disassembler_registrations(), registrations);
    // The CPU context belongs to no process, so asking for its stop group gives null, and callers
    // have to allow for that.
    EXPECT_EQ(context_get_group(cpu, CONTEXT_GROUP_STOP), nullptr);
    // Never announced; a lock and unlock pair does not dispose it.
    EXPECT_EQ(id2ctx("CPU"), nullptr);
    context_lock(cpu);
    context_unlock(cpu);
    fake_ctx::run_ready_events();
    // Reads the ID after the turn in which a posted disposal would have run.
    EXPECT_STREQ(context_get_group(thread, CONTEXT_GROUP_CPU)->id, "CPU");
    fake_ctx::finish(proc);
}

TEST_F(ContextTest, ClearMemoryMapFreesRegionsAndKeepsTheArray) {
    MemoryMap map = {};
    // region_max is the capacity of the array and region_cnt the number of slots in use, here 2 of
    // 8.
    map.region_max = 8;
    map.regions = static_cast<MemoryRegion *>(loc_alloc_zero(sizeof(MemoryRegion) * 8));
    map.region_cnt = 2;
    map.regions[0].file_name = loc_strdup("/bin/true");
    map.regions[0].sect_name = loc_strdup(".text");
    map.regions[0].addr = 0x1000;
    map.regions[1].query = loc_strdup("ID=P1");
    map.regions[1].region_id = loc_strdup("r1");
    // Each attribute is pushed at the head, giving a chain of three, so clearing has to follow
    // next and free the strings of each node.
    for (int i = 0; i < 3; i++) {
        auto *attr =
            static_cast<MemoryRegionAttribute *>(loc_alloc_zero(sizeof(MemoryRegionAttribute)));
        attr->name = loc_strdup("BaseAddress");
        attr->value = loc_strdup("4096");
        attr->next = map.regions[1].attrs;
        map.regions[1].attrs = attr;
    }
    MemoryRegion *array = map.regions;
    context_clear_memory_map(&map);
    EXPECT_EQ(map.region_cnt, 0u);
    EXPECT_EQ(map.region_max, 8u);
    EXPECT_EQ(map.regions, array);
    // Used slots are zeroed as well as freed, so a slot that is filled again does not start with
    // stale pointers. Reading them with region_cnt at 0 is fine because the array itself was kept.
    EXPECT_EQ(map.regions[0].file_name, nullptr);
    EXPECT_EQ(map.regions[0].addr, 0u);
    EXPECT_EQ(map.regions[1].attrs, nullptr);
    context_clear_memory_map(&map); // an empty map stays empty
    EXPECT_EQ(map.region_cnt, 0u);
    // Clearing leaves the array to the owner of the map, so it is released here; the map itself is
    // a local variable.
    loc_free(map.regions);
}

} // namespace
