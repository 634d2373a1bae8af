// Hardware breakpoints: the slot logic on a bare group context, then watchpoints on a real
// debuggee (stop PC compared with gdb's watch), read-only watchpoints, running threads that pick
// up changes at their next resume, slot reuse across lengths, and refused addresses.
#include "machine/x86_64/hw_breakpoints.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <string>
#include <vector>

#include "framework/context.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "system/linux/linux_memory.h"
#include "system/linux/run_ctrl_fixture.h"

namespace {

using rcfix::sym;

// The tests plant ContextBreakpoint objects on a breakpoint group and check three things: the
// slots they occupy, the group's generation counter and the stops they cause. HwSlotTest uses a
// group without threads, so slot bookkeeping is tested alone, while HwWatchTest drives a real
// process and looks at the hits of its main thread. In both, a breakpoint's id is a bit mask of
// its slots, bit 0 for DR0 up to bit 3 for DR3, and 0 when it holds none. The slots refer to the
// caller's objects, so a planted breakpoint has to stay in place until it is removed.
constexpr int READ = CTX_BP_ACCESS_VIRTUAL | CTX_BP_ACCESS_DATA_READ;
constexpr int WRITE = CTX_BP_ACCESS_VIRTUAL | CTX_BP_ACCESS_DATA_WRITE;
constexpr int READ_WRITE = READ | WRITE;

// Reads errno as it is now, so it has to be called before anything else can change it.
std::string error_text() {
    return errno_to_str(errno);
}

class HwSlotTest : public lxtest::LinuxTest {
  protected:
    DebugContext *group = nullptr;
    void SetUp() override {
        lxtest::LinuxTest::SetUp();
        // A breakpoint group without threads: nothing is written to any register.
        group = create_context("P999999");
        // The group of a context is its process, so the context has to point to itself to accept
        // breakpoints.
        group->process = group;
    }
    void TearDown() override {
        loc_free(group);
        lxtest::LinuxTest::TearDown();
    }
    ContextBreakpoint bp(uint64_t addr, uint64_t len, int access) {
        return ContextBreakpoint{group, addr, len, access, 0};
    }
    // Counts slots, not breakpoints: one read-only watchpoint adds 2.
    int held_slots() {
        int n = 0;
        for (int i = 0; i < 4; i++)
            n += cpu_bp_slot(group, i) != nullptr;
        return n;
    }
};

TEST_F(HwSlotTest, CapabilitiesBelongToTheGroup) {
    EXPECT_EQ(cpu_bp_get_capabilities(group), READ_WRITE);
    DebugContext *other = create_context("P999998.1");
    // Its process is another context, so it is a member of that group and reports no capabilities
    // of its own.
    other->process = group;
    EXPECT_EQ(cpu_bp_get_capabilities(other), 0) << "a thread is not its own breakpoint group";
    loc_free(other);
}

TEST_F(HwSlotTest, BadRequestsAreRefusedWithoutTakingSlots) {
    struct Row {
        const char *name;
        uint64_t addr;
        uint64_t len;
        int access;
        const char *text; // NULL: ERR_UNSUPPORTED without a message
    };
    // Each row breaks one rule. 0x1002 leaves 2 when divided by 4 and 0x1004 leaves 4 when divided
    // by 8, while the end of user space row has length 1 so that alignment cannot be the reason
    // for its refusal.
    const Row rows[] = {
        {"execute", 0x1000, 1, CTX_BP_ACCESS_VIRTUAL | CTX_BP_ACCESS_INSTRUCTION, nullptr},
        {"no virtual bit", 0x1000, 4, CTX_BP_ACCESS_DATA_WRITE, nullptr},
        {"change", 0x1000, 4, CTX_BP_ACCESS_VIRTUAL | CTX_BP_ACCESS_CHANGE, nullptr},
        {"write and execute", 0x1000, 4, WRITE | CTX_BP_ACCESS_INSTRUCTION, nullptr},
        {"length 3", 0x1000, 3, WRITE, nullptr},
        {"length 16", 0x1000, 16, WRITE, nullptr},
        {"misaligned", 0x1002, 4, WRITE,
         "Invalid hardware breakpoint: address 0x1002 is not aligned to its length 4"},
        {"misaligned 8", 0x1004, 8, READ,
         "Invalid hardware breakpoint: address 0x1004 is not aligned to its length 8"},
        {"kernel space", 0xffffffff81000000ull, 8, WRITE,
         "Invalid hardware breakpoint: address 0xffffffff81000000 is not in user space"},
        {"end of user space", 0x7ffffffff000ull, 1, WRITE,
         "Invalid hardware breakpoint: address 0x7ffffffff000 is not in user space"},
    };
    for (const Row &r : rows) {
        ContextBreakpoint b = bp(r.addr, r.len, r.access);
        // Cleared so that an error left by the previous row cannot satisfy the checks.
        errno = 0;
        EXPECT_EQ(cpu_bp_plant(&b), -1) << r.name;
        EXPECT_EQ(get_error_code(errno), ERR_UNSUPPORTED) << r.name;
        if (r.text != nullptr) {
            // The specific text is followed by the text of the error code, which get_error_code()
            // still finds behind the message.
            EXPECT_EQ(error_text(), std::string(r.text) + ". Unsupported command") << r.name;
        }
        EXPECT_EQ(b.id, 0) << r.name;
        EXPECT_EQ(held_slots(), 0) << r.name;
    }
    EXPECT_EQ(cpu_bp_generation(group), 0) << "nothing changed";
}

// Follows the four slots through full, partly free and empty. The masks show the placement: slots
// 0 and 1 give 1 + 2 = 0x3, slot 2 gives 0x4 and slot 3 gives 0x8.
TEST_F(HwSlotTest, SlotsAreTakenInOrderAndGivenBack) {
    ContextBreakpoint ro = bp(0x1000, 8, READ);
    ASSERT_EQ(cpu_bp_plant(&ro), 0) << error_text();
    EXPECT_EQ(ro.id, 0x3) << "a read-only watchpoint takes two slots";
    EXPECT_EQ(cpu_bp_slot(group, 0), &ro);
    EXPECT_EQ(cpu_bp_slot(group, 1), &ro);
    ContextBreakpoint w = bp(0x2000, 4, WRITE);
    ContextBreakpoint rw = bp(0x3000, 2, READ_WRITE);
    ASSERT_EQ(cpu_bp_plant(&w), 0);
    ASSERT_EQ(cpu_bp_plant(&rw), 0);
    EXPECT_EQ(w.id, 0x4);
    EXPECT_EQ(rw.id, 0x8);
    // Saved to show that a failed plant leaves the generation alone and that one removal raises it
    // by exactly 1.
    int gen = cpu_bp_generation(group);

    // Full: a fifth breakpoint fails and holds nothing.
    ContextBreakpoint fifth = bp(0x4000, 1, WRITE);
    errno = 0;
    EXPECT_EQ(cpu_bp_plant(&fifth), -1);
    EXPECT_EQ(error_text(), "All hardware breakpoints are already in use. Unsupported command");
    EXPECT_EQ(fifth.id, 0);
    EXPECT_EQ(cpu_bp_generation(group), gen);

    // Removing the write watchpoint frees DR2 for it.
    ASSERT_EQ(cpu_bp_remove(&w), 0);
    EXPECT_EQ(w.id, 0);
    EXPECT_EQ(cpu_bp_generation(group), gen + 1);
    ASSERT_EQ(cpu_bp_plant(&fifth), 0);
    EXPECT_EQ(fifth.id, 0x4);

    // Two free slots take a read-only watchpoint; one free slot does not, and the slot it took
    // is given back.
    ASSERT_EQ(cpu_bp_remove(&fifth), 0);
    ASSERT_EQ(cpu_bp_remove(&rw), 0);
    ContextBreakpoint ro2 = bp(0x5000, 4, READ);
    ASSERT_EQ(cpu_bp_plant(&ro2), 0);
    // Slots 2 and 3 are free again, so the mask is 4 + 8 = 0xC.
    EXPECT_EQ(ro2.id, 0xC);
    ASSERT_EQ(cpu_bp_remove(&ro2), 0);
    ASSERT_EQ(cpu_bp_plant(&w), 0);
    ContextBreakpoint ro3 = bp(0x6000, 4, READ);
    EXPECT_EQ(cpu_bp_plant(&ro3), -1);
    EXPECT_EQ(ro3.id, 0);
    // Two slots belong to ro and one to w; the failed ro3 adds none.
    EXPECT_EQ(held_slots(), 3);
    EXPECT_EQ(cpu_bp_slot(group, 3), nullptr);
    for (ContextBreakpoint *b : {&ro, &w})
        ASSERT_EQ(cpu_bp_remove(b), 0);
    EXPECT_EQ(held_slots(), 0);
    // The first removal set the id to 0, so there is no slot left to release.
    EXPECT_EQ(cpu_bp_remove(&ro), 0) << "removing twice is harmless";
}

class HwWatchTest : public rcfix::RunCtrlFixtureTest {
  protected:
    // Breakpoints are planted on the process, which is the group, while hits and debug registers
    // are read from the main thread.
    DebugContext *prs = nullptr;
    DebugContext *main = nullptr;

    // The fixture in watch mode, stopped before fixture_watch_body.
    void start() {
        main = start_stopped({"watch"}, &prs);
        ASSERT_NE(main, nullptr);
    }

    ContextBreakpoint bp(const char *symbol, uint64_t offset, uint64_t len, int access) {
        return ContextBreakpoint{prs, sym(symbol) + offset, len, access, 0};
    }

    // Continues until the main thread stops again (any thread that stops is continued).
    bool next_stop() {
        // The wait also ends when the main thread exits, so a caller has to look at hits() or
        // main->exited to know that it really stopped.
        if (context_continue(main) != 0)
            return false;
        return drive(
            prs, [&](DebugContext *t) { return t == main; },
            [&] { return main->stopped || main->exited; });
    }

    std::vector<ContextBreakpoint *> hits() {
        std::vector<ContextBreakpoint *> v;
        // The list ends with a null pointer, and the list pointer itself may be null; both give an
        // empty vector.
        for (ContextBreakpoint **h = main->hardware_hits; h != nullptr && *h != nullptr; h++)
            v.push_back(*h);
        return v;
    }

    // In DR7, bit 0 enables DR0 locally, bit 8 is the local exact flag and bits 16 to 19 hold
    // DR0's condition and length. For an 8-byte write watch those four bits are 1001, that is 01
    // for write and 10 for 8 bytes, which gives 0x90101 with the two flags.
    uint64_t dr7() {
        uint64_t v = 0;
        EXPECT_EQ(context_read_reg(main, lxtest::reg(main, "dr7"), 0, 8, &v), 0);
        return v;
    }
};

TEST_F(HwWatchTest, WriteWatchpointStopsWhereGdbStops) {
    std::string out = rcfix::run_gdb(
        {"watch"}, {"run", "watch fixture_watched", "continue", "printf \"WATCHPC %lx\\n\", $pc"});
    std::vector<uint64_t> gdb_pc = rcfix::tagged_values(out, "WATCHPC");
    // Without exactly one value from gdb there is nothing to compare with, and gdb_pc[0] below
    // would not be valid.
    ASSERT_EQ(gdb_pc.size(), 1u) << out;

    start();
    ContextBreakpoint w = bp("fixture_watched", 0, 8, WRITE);
    ASSERT_EQ(cpu_bp_plant(&w), 0) << error_text();
    // A stopped thread's registers change at once in its cache: DR0 enabled, write, 8 bytes.
    EXPECT_EQ(dr7() & 0xF0103, 0x90101u);
    // Equal generations mean that this thread's registers already hold the group's latest set.
    EXPECT_EQ(cpu_bp_armed_generation(main), cpu_bp_generation(prs));
    ASSERT_TRUE(next_stop());
    ASSERT_FALSE(main->exited);
    EXPECT_EQ(hits(), std::vector<ContextBreakpoint *>{&w});
    // An x86 data watchpoint traps after the access, so the PC is already past the writing
    // instruction in both debuggers.
    EXPECT_EQ(pc_of(main), gdb_pc[0]);
    ASSERT_EQ(cpu_bp_remove(&w), 0);
    EXPECT_EQ(run_to_exit(prs), 0);
}

// x86 debug registers can watch writes, or reads and writes, but not reads alone. The watchpoint
// therefore pairs one slot of each kind: if both fire the access was a write, and if only the
// read-and-write slot fires it was a read.
TEST_F(HwWatchTest, ReadOnlyWatchpointReportsReadsOnly) {
    start();
    ContextBreakpoint r = bp("fixture_watched", 0, 8, READ);
    ASSERT_EQ(cpu_bp_plant(&r), 0) << error_text();
    ASSERT_EQ(r.id, 0x3);
    // The write at the start of the body fires both slots and is no hit.
    ASSERT_TRUE(next_stop());
    EXPECT_TRUE(hits().empty());
    // The thread does stop with a trap for the write; only the list of hits stays empty.
    EXPECT_EQ(main->signal, SIGTRAP);
    // The read at its end fires the read-and-write slot only.
    ASSERT_TRUE(next_stop());
    EXPECT_EQ(hits(), std::vector<ContextBreakpoint *>{&r});
    ASSERT_EQ(cpu_bp_remove(&r), 0);
    EXPECT_EQ(run_to_exit(prs), 0);
}

TEST_F(HwWatchTest, AFifthWatchpointWaitsForAFreeSlot) {
    start();
    std::vector<ContextBreakpoint> slots;
    for (int i = 0; i < 4; i++)
        slots.push_back(bp("fixture_slot", 8 * i, 8, WRITE));
    // Planting starts only after the vector is full, because push_back may move its elements and
    // the slots hold pointers to them.
    for (ContextBreakpoint &b : slots)
        ASSERT_EQ(cpu_bp_plant(&b), 0) << error_text();
    ContextBreakpoint fifth = bp("fixture_watched", 0, 8, WRITE);
    EXPECT_EQ(cpu_bp_plant(&fifth), -1);
    EXPECT_EQ(error_text(), "All hardware breakpoints are already in use. Unsupported command");

    // The first slot's write comes first; then DR3 is given to the fifth.
    ASSERT_EQ(cpu_bp_remove(&slots[3]), 0);
    ASSERT_EQ(cpu_bp_plant(&fifth), 0);
    EXPECT_EQ(fifth.id, 0x8);
    ASSERT_TRUE(next_stop());
    // Hits come in the order of the debuggee's writes: fixture_watched first, then the
    // fixture_slot entries 0, 1 and 2.
    EXPECT_EQ(hits(), std::vector<ContextBreakpoint *>{&fifth});
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(next_stop()) << i;
        EXPECT_EQ(hits(), std::vector<ContextBreakpoint *>{&slots[i]}) << i;
    }
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(cpu_bp_remove(&slots[i]), 0);
    ASSERT_EQ(cpu_bp_remove(&fifth), 0);
    EXPECT_EQ(run_to_exit(prs), 0);
}

TEST_F(HwWatchTest, ASlotReusedWithAnotherLengthStillArms) {
    start();
    // DR0 watches 8 aligned bytes and reaches the kernel.
    ContextBreakpoint w = bp("fixture_watched", 0, 8, WRITE);
    ASSERT_EQ(cpu_bp_plant(&w), 0);
    ASSERT_TRUE(next_stop());
    ASSERT_EQ(hits(), std::vector<ContextBreakpoint *>{&w});
    // DR0 then gets an address that is not 8-byte aligned, for one byte. The kernel refuses it
    // while DR7 still says 8 bytes, so DR7 must reach it as 0 first.
    ASSERT_EQ(cpu_bp_remove(&w), 0);
    // Offset 9 leaves 1 when divided by 8, which is wrong for length 8 and valid for length 1.
    ContextBreakpoint b = bp("fixture_slot", 8 + 1, 1, WRITE);
    ASSERT_EQ(cpu_bp_plant(&b), 0) << error_text();
    // The test depends on getting DR0 again; another register would have no old length to conflict
    // with.
    ASSERT_EQ(b.id, 0x1);
    ASSERT_TRUE(next_stop()) << error_text();
    EXPECT_EQ(hits(), std::vector<ContextBreakpoint *>{&b});
    ASSERT_EQ(cpu_bp_remove(&b), 0);
    EXPECT_EQ(run_to_exit(prs), 0);
}

TEST_F(HwWatchTest, RefusedAddressesLeaveTheDebuggeeRunning) {
    start();
    // Offset 2 is not a multiple of the length 4.
    ContextBreakpoint misaligned = bp("fixture_watched", 2, 4, WRITE);
    EXPECT_EQ(cpu_bp_plant(&misaligned), -1);
    EXPECT_EQ(get_error_code(errno), ERR_UNSUPPORTED);
    ContextBreakpoint kernel = {prs, 0xffffffff81000000ull, 8, WRITE, 0};
    EXPECT_EQ(cpu_bp_plant(&kernel), -1);
    ContextBreakpoint execute =
        bp("fixture_watch_body", 0, 1, CTX_BP_ACCESS_VIRTUAL | CTX_BP_ACCESS_INSTRUCTION);
    EXPECT_EQ(cpu_bp_plant(&execute), -1);
    // Compared directly, without get_error_code(), because this refusal carries no message of its
    // own.
    EXPECT_EQ(errno, ERR_UNSUPPORTED);
    // A refused address that had reached the registers could make a later resume fail, so running
    // to a normal exit shows that none did.
    EXPECT_EQ(run_to_exit(prs), 0) << "every resume still works";
}

TEST_F(HwWatchTest, RunningThreadsPickUpChangesAtTheirNextResume) {
    main = start_stopped({"spin", "2"}, &prs);
    ASSERT_NE(main, nullptr);
    std::vector<DebugContext *> others;
    for (DebugContext *t : live_threads(prs)) {
        if (t != main) {
            others.push_back(t);
            // Workers that came up stopped are resumed, so that the plant below finds them running
            // while main stays stopped.
            if (t->stopped) {
                ASSERT_EQ(context_continue(t), 0);
            }
        }
    }
    ASSERT_EQ(others.size(), 2u);
    ContextBreakpoint w = bp("fixture_watched", 0, 8, WRITE);
    ASSERT_EQ(cpu_bp_plant(&w), 0);
    // Taken after the plant, so it is the generation that every thread has to reach.
    int gen = cpu_bp_generation(prs);
    EXPECT_EQ(cpu_bp_armed_generation(main), gen) << "stopped: written at once";
    for (DebugContext *t : others) {
        EXPECT_LT(cpu_bp_armed_generation(t), gen) << "running: keeps its old registers";
        ASSERT_EQ(context_stop(t), 0);
    }
    // context_stop() only requests the stop, so both workers are waited for before they are
    // resumed.
    ASSERT_TRUE(lxtest::run_until([&] { return others[0]->stopped && others[1]->stopped; }));
    for (DebugContext *t : others) {
        ASSERT_EQ(context_continue(t), 0);
        EXPECT_EQ(cpu_bp_armed_generation(t), gen) << "armed by the resume";
    }
    ASSERT_EQ(cpu_bp_remove(&w), 0);
}

} // namespace
