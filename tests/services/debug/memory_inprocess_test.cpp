// In-process tests of the Memory, MemoryMap and Registers services on a real debuggee: a failure
// raised inside each data-cache client still releases its run-control lock exactly once, and a
// memory-map or registers listener added while the listeners are called is called in the same
// pass.
#include <gtest/gtest.h>

#include "framework/cache.h"
#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/trap.h"
#include "services/debug/memory_map_service.h"
#include "services/debug/memory_service.h"
#include "services/debug/registers_service.h"
#include "services/debug/run_ctrl_ops.h"
#include "services/debug/run_ctrl_test_support.h"
#include "services/debug/safe_events.h"
#include "support/channel_pair.h"
#include "system/linux/linux_context.h"

namespace {

using rctest::q;

// The services join the run-control tests' Protocol before any context exists (MemoryMap
// reserves a context extension), with their own broadcast group so their events reach none of
// the run-control tests' peers.
QRXBroadcastGroup *memory_bcg = nullptr;
// googletest runs the SetUp of a global environment once, before the first test of the program,
// which is early enough for services that must register before a context exists.
class MemoryServicesEnvironment : public ::testing::Environment {
  public:
    // init_services comes first because the three services are added to the protocol it prepares,
    // and the group must be allocated before it is passed to them.
    void SetUp() override {
        rctest::init_services();
        memory_bcg = broadcast_group_alloc();
        ini_memory_service(rctest::protocol(), memory_bcg);
        ini_memory_map_service(rctest::protocol(), memory_bcg);
        ini_registers_service(rctest::protocol(), memory_bcg);
    }
};
::testing::Environment *const environment =
    ::testing::AddGlobalTestEnvironment(new MemoryServicesEnvironment);

// Injected failures: raised from the context layer's breakpoint masking and from the frame hooks.
bool inject = false;
// Counts the injected failures. The test compares it before and after a command to learn that the
// hook was reached, and how many times.
int raised = 0;
// str_exception does not return: it unwinds to the nearest trap. The return is thus reached just
// when inject is off, and then the hook changes nothing. The counter goes up only while injecting,
// because && stops at a false inject.
int raise_read(DebugContext *, uint64_t, void *, size_t) {
    if (inject && ++raised)
        str_exception(ERR_OTHER, "injected read failure");
    return 0;
}
int raise_write(DebugContext *, uint64_t, void *, size_t) {
    if (inject && ++raised)
        str_exception(ERR_OTHER, "injected write failure");
    return 0;
}
// This hook does not look at inject and raises on every call. The tests ask for a frame other than
// the top one just in the cases built with rax_f1, so a new test that reads such a frame will meet
// this failure too.
int raise_frame(DebugContext *, int, StackFrame **) {
    raised++;
    str_exception(ERR_OTHER, "injected frame failure");
}
// Without injection a stopped context has frame 0 as its top frame, and a running one has no
// numbered top frame. DefinitionsChangedDropsQueuedChanges relies on this when it expects an "@0"
// ID to come out without a frame.
int raise_top_frame(DebugContext *ctx) {
    if (inject && ++raised)
        str_exception(ERR_OTHER, "injected top-frame failure");
    return is_ctx_stopped(ctx) ? 0 : STACK_TOP_FRAME;
}

class MemoryInProcessTest : public rctest::RunCtrlTest {
  protected:
    void SetUp() override {
        rctest::RunCtrlTest::SetUp();
        memory_map_set_context_layer_hooks();
        ContextLayerHooks h = {};
        h.check_breakpoints_on_memory_read = raise_read;
        h.check_breakpoints_on_memory_write = raise_write;
        context_layer_set_hooks(&h);
        RegistersHooks rh = {};
        rh.get_frame_info = raise_frame;
        rh.get_top_frame = raise_top_frame;
        registers_set_hooks(&rh);
    }
    // Injection is switched off before the base class cleans up. A test that ends early on a
    // failed ASSERT could leave it on, and the cleanup would then run into the raising hooks.
    void TearDown() override {
        inject = false;
        rctest::RunCtrlTest::TearDown();
    }
    // Returns null when the attach fails, so callers check the result first. A thread that does
    // not stop in time is recorded as a test failure, but the pointer is returned all the same.
    DebugContext *stopped_thread() {
        DebugContext *prs = attach_debuggee({"sleepers", "0"}, 1);
        if (prs == nullptr)
            return nullptr;
        DebugContext *t = main_thread(prs);
        EXPECT_TRUE(run_until([&] { return is_intercepted(t) && is_idle(); }));
        return t;
    }
    // The definitions end with an entry whose name is null. STACK_TOP_FRAME gives the ID form
    // without "@" and a frame number, which the tests then take apart to build IDs for a given
    // frame.
    std::string reg_id(DebugContext *t, const char *name) {
        for (RegisterDefinition *r = get_reg_definitions(t); r->name != nullptr; r++) {
            if (strcmp(r->name, name) == 0)
                return register2id(t, STACK_TOP_FRAME, r);
        }
        return "";
    }
};

TEST_F(MemoryInProcessTest, FailureInEachClientReleasesTheLock) {
    DebugContext *t = stopped_thread();
    ASSERT_NE(t, nullptr);
    std::string rax = reg_id(t, "rax");
    std::string rax_f1 = "R" + rax.substr(1, rax.find('.') - 1) + "@1." + t->id;
    // A frame-0 ID makes the change notification ask for the top frame.
    std::string rax_f0 = "R" + rax.substr(1, rax.find('.') - 1) + "@0." + t->id;
    std::string p = q(t->process->id);
    // The writes store the value rax has, so the register cache stays clean for the resume.
    std::string same(8, '\0');
    // Reads the 8 bytes rax holds now; they become the value of the two register writes below.
    for (RegisterDefinition *r = get_reg_definitions(t); r->name != nullptr; r++) {
        if (strcmp(r->name, "rax") == 0) {
            ASSERT_EQ(context_read_reg(t, r, 0, 8, same.data()), 0);
        }
    }
    std::string value = qrx_test::json_base64(same);
    // Memory get meets the read hook, Memory set and fill the write hook. Registers get and getm
    // use frame 1 and so reach raise_frame, while Registers set and setm use frame 0 and reach
    // raise_top_frame.
    struct Case {
        const char *service;
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        {"Memory", "get", {p, "4096", "8", "8", "0"}},
        {"Memory", "set", {p, "4096", "8", "4", "0", "\"AAAAAA==\""}},
        {"Memory", "fill", {p, "4096", "8", "4", "0", "[1]"}},
        {"Registers", "get", {q(rax_f1)}},
        {"Registers", "getm", {"[[" + q(rax_f1) + ",0,8]]"}},
        {"Registers", "set", {q(rax_f0), value}},
        {"Registers", "setm", {"[[" + q(rax_f0) + ",0,8]]", value}},
    };
    for (const Case &c : cases) {
        inject = true;
        // The count is taken before sending, so the wait below cannot be satisfied by the failure
        // of an earlier case.
        int before = raised;
        peer->send(c.service, c.name, c.args);
        // Both conditions are needed. Run control is also idle before the command is handled, so
        // idleness alone would prove nothing; a lock that is not released keeps it busy until the
        // wait gives up.
        EXPECT_TRUE(run_until([&] { return raised > before && is_run_ctrl_idle() != 0; }))
            << c.service << " " << c.name << " left a lock held";
        // Exactly one more: a higher count would mean that the client ran again after its failure.
        EXPECT_EQ(raised, before + 1) << c.service << " " << c.name << " raised nothing";
        // Injection ends before the next call, so that request and the cleanup work with hooks
        // that do nothing.
        inject = false;
        // The channel goes on working and the thread stays stopped.
        rctest::Msg r = peer->call("Memory", "getContext", {p});
        EXPECT_EQ(r.size(), 2u) << c.name;
        EXPECT_TRUE(t->stopped) << c.name;
    }
}

// Listeners of both registries: the first adds the second during its call.
int added_calls = 0;
// Lets the adding listeners act once. They stay registered, and outside the listener test they
// must do nothing when an event reaches them.
bool adding = false;
void count_mapping_changed(DebugContext *, void *) {
    added_calls++;
}
MemoryMapEventListener added_map_listener = {nullptr, nullptr, nullptr, count_mapping_changed};
// The flag is cleared before the second listener is added, so a nested or later call cannot add it
// again and raise the count above 1.
void add_during_mapping_changed(DebugContext *, void *) {
    if (adding) {
        adding = false;
        add_memory_map_event_listener(&added_map_listener, nullptr);
    }
}
MemoryMapEventListener adding_map_listener = {nullptr, nullptr, nullptr,
                                              add_during_mapping_changed};

void count_register_changed(DebugContext *, int, RegisterDefinition *, void *) {
    added_calls++;
}
RegistersEventListener added_reg_listener = {count_register_changed, nullptr};
// Same one-shot scheme as for memory maps, in the separate registry of the Registers service.
void add_during_register_changed(DebugContext *, int, RegisterDefinition *, void *) {
    if (adding) {
        adding = false;
        add_registers_event_listener(&added_reg_listener, nullptr);
    }
}
RegistersEventListener adding_reg_listener = {add_during_register_changed, nullptr};

TEST_F(MemoryInProcessTest, ListenerAddedDuringACallIsCalledInTheSamePass) {
    DebugContext *t = stopped_thread();
    ASSERT_NE(t, nullptr);
    static bool registered = false;
    if (!registered) {
        registered = true;
        add_memory_map_event_listener(&adding_map_listener, nullptr);
        add_registers_event_listener(&adding_reg_listener, nullptr);
    }
    added_calls = 0;
    adding = true;
    // The listeners are called before this function returns, so the count can be checked right
    // away without running the event loop.
    memory_map_event_mapping_changed(t->process);
    EXPECT_EQ(added_calls, 1);
    added_calls = 0;
    adding = true;
    // The count was set back to 0 above, so the 1 expected next comes from the register listener
    // alone.
    send_event_register_changed(reg_id(t, "rbx").c_str());
    EXPECT_EQ(added_calls, 1);
}

// Fails with a text of its own, so the test can tell that an error came through this hook and not
// from the default lookup.
int override_hook(DebugContext *, MemoryMap **client_map, MemoryMap **) {
    *client_map = nullptr;
    set_errno(ERR_OTHER, "from the hook");
    return -1;
}
// A second candidate that would report success. The override is refused, so it does not get
// called.
int other_hook(DebugContext *, MemoryMap **, MemoryMap **) {
    return 0;
}

TEST_F(MemoryInProcessTest, OverrideHook) {
    DebugContext *t = stopped_thread();
    ASSERT_NE(t, nullptr);
    DebugContext *prs = t->process;
    MemoryMap *client_map = nullptr;
    MemoryMap *os_map = nullptr;
    // Memory maps belong to the process context; asking with a thread is an error, not a
    // redirection to its process.
    EXPECT_EQ(memory_map_get(t, &client_map, &os_map), -1) << "a thread is no process";
    EXPECT_EQ(errno, ERR_INV_CONTEXT);
    ASSERT_EQ(memory_map_override(prs, override_hook), 0);
    // The refusal leaves the first hook in place, as the "from the hook" error of the next
    // memory_map_get shows.
    EXPECT_EQ(memory_map_override(prs, other_hook), -1);
    EXPECT_STREQ(errno_to_str(errno), "Only one memory map extension is allowed per debug context");
    EXPECT_EQ(memory_map_get(prs, &client_map, &os_map), -1);
    EXPECT_STREQ(errno_to_str(errno), "from the hook");
    // Skips the override and does the default lookup, so it succeeds on the same process for which
    // memory_map_get has just failed.
    ASSERT_EQ(memory_map_get_original(prs, &client_map, &os_map), 0);
    EXPECT_NE(client_map, nullptr);
    EXPECT_GT(os_map->region_cnt, 0u);
    // A null hook removes the override, after which the normal lookup works again.
    ASSERT_EQ(memory_map_override(prs, nullptr), 0);
    EXPECT_EQ(memory_map_get(prs, &client_map, &os_map), 0);
}

TEST_F(MemoryInProcessTest, DefinitionsChangedDropsQueuedChanges) {
    DebugContext *t = stopped_thread();
    ASSERT_NE(t, nullptr);
    // The peer listens to these services' events for this test.
    channel_set_broadcast_group(peer->channel(), memory_bcg);
    // Runs as a cache client, which makes both sends part of one transaction: the register change
    // is held back, and the definitions change sent after it makes it pointless. cache_exit must
    // be the last step, since it ends the transaction and lets the remaining event go out.
    struct Client {
        static void run(void *arg) {
            send_event_register_changed(static_cast<const char *>(arg));
            send_event_register_definitions_changed();
            cache_exit();
        }
    };
    std::string rbx = reg_id(t, "rbx");
    // The size includes the terminating null, because run reads the argument as a C string.
    cache_enter(Client::run, nullptr, rbx.data(), rbx.size() + 1);
    // Events must be flushed through the channel before take_events looks for them; otherwise the
    // empty registerChanged list could just mean that nothing had arrived yet.
    channel_pair_flush(peer->channel());
    EXPECT_TRUE(peer->take_events("Registers", "registerChanged").empty());
    std::vector<rctest::Msg> changed = peer->take_events("Registers", "contextChanged");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0], (rctest::Msg{"E", "Registers", "contextChanged", ""}));
    // Outside a transaction a change is sent at once, in its frame-less form.
    std::string rbx_f0 = rbx.substr(0, rbx.find('.')) + "@0" + rbx.substr(rbx.find('.'));
    send_event_register_changed(rbx_f0.c_str());
    channel_pair_flush(peer->channel());
    changed = peer->take_events("Registers", "registerChanged");
    ASSERT_EQ(changed.size(), 1u);
    // Index 3 is the first argument of the event, after the "E" mark, the service and the event
    // name.
    EXPECT_EQ(changed[0][3], q(rbx));
    channel_set_broadcast_group(peer->channel(), rctest::broadcast_group());
}

} // namespace
