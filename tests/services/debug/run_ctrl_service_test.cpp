// RunControl on real debuggees in this process: interception, the context and state objects,
// resume validation, suspend and resume, locks, safe events, their time-outs, failures inside
// lock holders and the pass, state names, signals, terminate, detach and ContextProxy.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "framework/cache.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/debug/run_ctrl_ops.h"
#include "services/debug/run_ctrl_service.h"
#include "services/debug/run_ctrl_test_support.h"
#include "services/debug/safe_events.h"
#include "support/channel_pair.h"

namespace {

using rctest::describe;
using rctest::Json;
using rctest::Msg;
using rctest::q;

// Reads to the end of the stream instead of asking for a size first, since files under /proc
// report a size of 0. A file that cannot be opened, such as that of a task already gone, gives an
// empty string.
std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The directory is named by the process ID, which the parent context holds, and the entry below it
// by the thread's own ID. For the main thread of process 42 the path is /proc/42/task/42/ plus the
// file.
std::string task_path(DebugContext *t, const char *file) {
    return "/proc/" + std::to_string(linux_ext(t->parent)->pid) + "/task/" +
           std::to_string(linux_ext(t)->pid) + "/" + file;
}

// The state letter of a task in its stat file.
char task_state(DebugContext *t) {
    std::string stat = slurp(task_path(t, "stat"));
    // The command name stands in parentheses and may itself contain spaces or a ")", so the search
    // starts from the end: in "42 (a) b) S 1" the last ")" is followed by a space and then the
    // state letter S. A missing or short file gives 0, which equals no state letter.
    size_t pos = stat.rfind(')');
    return pos == std::string::npos || pos + 2 >= stat.size() ? 0 : stat[pos + 2];
}

// Adds to the base fixture the waits that bring a debuggee into a known state: all threads
// intercepted, or one thread running with run control idle. Tests need such a state before they
// count events, because reports left over from the setup would otherwise be counted too.
class RunCtrlServiceTest : public rctest::RunCtrlTest {
  protected:
    // Attaching intercepts every thread of the process: the main thread once they all are.
    DebugContext *intercepted_first(DebugContext *prs) {
        // EXPECT is used because ASSERT returns without a value and does not compile in a function
        // that returns a pointer. After a failed wait the main thread is still returned and the
        // test goes on.
        EXPECT_TRUE(run_until([&] {
            for (DebugContext *x : threads(prs)) {
                if (!is_intercepted(x))
                    return false;
            }
            return true;
        })) << "not intercepted";
        return main_thread(prs);
    }
    // Resumes an intercepted thread and waits until it runs.
    void release(DebugContext *t) {
        // Mode 0 with count 1 and an empty range is the plain resume.
        EXPECT_EQ(continue_debug_context(t, nullptr, 0, 1, 0, 0), 0) << errno_to_str(errno);
        // Waiting for the stopped flag alone is not enough: run control may still have work
        // pending, and a test that goes on then could see its effects as its own.
        EXPECT_TRUE(run_until([&] { return !t->stopped && is_idle(); })) << t->id;
    }
    size_t count_events(const std::string &name) {
        return peer->take_events("RunControl", name).size();
    }
};

TEST_F(RunCtrlServiceTest, AttachInterceptsTheProcess) {
    // The debuggee has the two sleepers and its main thread, hence three threads.
    DebugContext *prs = attach_debuggee({"sleepers", "2"}, 3);
    ASSERT_NE(prs, nullptr);
    intercepted_first(prs);
    EXPECT_TRUE(settle());
    // Each thread is reported suspended once, alone or in a container.
    std::multiset<std::string> reported;
    for (const Msg &m : peer->take_all()) {
        // An event is laid out as "E", service, name and then its arguments, so argument 0 is
        // m[3]. The reason is argument 2, m[5], and the thread list of a container is argument 4,
        // m[7].
        if (m[0] != "E" || m[1] != "RunControl")
            continue;
        if (m[2] == "contextSuspended") {
            EXPECT_EQ(m[5], q("Suspended"));
            reported.insert(Json::parse(m[3]).text);
        } else if (m[2] == "containerSuspended") {
            EXPECT_EQ(m[5], q("Suspended"));
            for (const Json &id : Json::parse(m[7]).items)
                reported.insert(id.text);
        }
    }
    // Both sides are multisets, so a thread reported twice makes them differ: four IDs against
    // three. Sets would hide the duplicate.
    std::multiset<std::string> expected;
    for (DebugContext *x : threads(prs)) {
        expected.insert(x->id);
        EXPECT_TRUE(x->stopped) << x->id;
        // Lower-case t is the kernel's tracing stop; a stop by job control would show as T.
        EXPECT_EQ(task_state(x), 't') << x->id;
    }
    EXPECT_EQ(reported, expected);
}

TEST_F(RunCtrlServiceTest, ContextAndStateObjects) {
    DebugContext *prs = attach_debuggee({"sleepers", "1"}, 2);
    ASSERT_NE(prs, nullptr);
    DebugContext *t = intercepted_first(prs);
    ASSERT_TRUE(settle());
    std::string pid = std::to_string(linux_ext(prs)->pid);
    std::string p = "P" + pid;
    std::string tid = p + "." + pid;
    std::string comm = slurp(task_path(t, "comm"));
    // The kernel ends the name with a newline. If nothing but newlines and spaces is found, npos +
    // 1 wraps to 0 and the whole string is erased.
    comm.erase(comm.find_last_not_of("\n ") + 1);

    Msg r = peer->call("RunControl", "getContext", {q(tid)});
    ASSERT_EQ(r.size(), 2u) << describe(r);
    EXPECT_EQ(r[0], "");
    // The whole text is compared, so the order of the members is fixed as well as their values.
    // CanResume is a bit mask by resume mode: 12351 is 0x303F, modes 0 to 5, 12 and 13. CanCount,
    // 12350 or 0x303E, is the same without bit 0, the plain resume.
    EXPECT_EQ(r[1], "{\"ID\":\"" + tid + "\",\"ParentID\":\"" + p + "\",\"ProcessID\":\"" + p +
                        "\",\"Name\":\"" + pid +
                        "\",\"CanSuspend\":true,\"CanResume\":12351,\"CanCount\":12350,"
                        "\"HasState\":true,\"WordSize\":8,\"RegAccessTypes\":[\"rd-stop\","
                        "\"wr-stop\"],\"CanTerminate\":true,\"RCGroup\":\"" +
                        tid + "\",\"BPGroup\":\"" + p + "\",\"SymbolsGroup\":\"" + p +
                        "\",\"CPUGroup\":\"CPU\",\"AdditionalInfo\":\" " + comm + "\"}");
    r = peer->call("RunControl", "getContext", {q(p)});
    ASSERT_EQ(r.size(), 2u) << describe(r);
    // A process takes only mode 0, so its CanResume is 1 and its CanCount 0. It has no HasState
    // member, which matches the error that getState gives for it below.
    EXPECT_EQ(r[1], "{\"ID\":\"" + p + "\",\"ProcessID\":\"" + p + "\",\"Name\":\"" + pid +
                        "\",\"CanSuspend\":true,\"CanResume\":1,\"CanCount\":0,"
                        "\"IsContainer\":true,\"WordSize\":8,\"CanDetach\":true,\"RCGroup\":\"" +
                        p + "\",\"BPGroup\":\"" + p + "\",\"SymbolsGroup\":\"" + p +
                        "\",\"CPUGroup\":\"CPU\"}");
    // An unknown ID gives an error, yet the reply keeps its second field, as null.
    r = peer->call("RunControl", "getContext", {q("P1.2")});
    EXPECT_EQ(rctest::error_code(r[0]), ERR_INV_CONTEXT);
    EXPECT_EQ(r[1], "null");

    // The threads agree with the kernel's task list.
    r = peer->call("RunControl", "getChildren", {q(p)});
    Json kids = Json::parse(r[1]);
    std::vector<std::string> ids;
    for (const Json &k : kids.items)
        ids.push_back(k.text);
    std::vector<std::string> tasks;
    for (DebugContext *x : threads(prs))
        tasks.push_back(x->id);
    // The lists are compared as vectors, so the service must also give the threads in the order in
    // which the model holds them.
    EXPECT_EQ(ids, tasks);
    EXPECT_EQ(tasks.size(), 2u);
    // The empty ID asks for the top-level contexts. Only the presence of this process is checked,
    // so further processes in the list do no harm.
    r = peer->call("RunControl", "getChildren", {q("")});
    EXPECT_NE(r[1].find(q(p)), std::string::npos) << r[1];
    // Unlike getContext, getChildren does not treat an unknown ID as an error: it has no children.
    r = peer->call("RunControl", "getChildren", {q("P999999999")});
    EXPECT_EQ(r, (Msg{"", "[]"}));

    // getState: errors, then an intercepted thread whose PC is the kernel's.
    r = peer->call("RunControl", "getState", {q(p)});
    // A process has no state of its own, but the refused reply still carries all five fields, with
    // neutral values after the error.
    ASSERT_EQ(r.size(), 5u) << describe(r);
    EXPECT_EQ(rctest::error_code(r[0]), ERR_INV_CONTEXT);
    EXPECT_EQ((Msg{r[1], r[2], r[3], r[4]}), (Msg{"false", "\"0\"", "null", "null"}));
    r = peer->call("RunControl", "getState", {q(tid)});
    ASSERT_EQ(r.size(), 5u) << describe(r);
    EXPECT_EQ(r[0], "");
    EXPECT_EQ(r[1], "true");
    // The last word of the syscall file is the program counter, whether or not the task is inside
    // a system call. It is hexadecimal there and a decimal string in the reply: 0x7f10 becomes
    // "32528".
    std::istringstream sys(slurp(task_path(t, "syscall")));
    std::string word, last;
    while (sys >> word)
        last = word;
    EXPECT_EQ(Json::parse(r[2]).text, std::to_string(strtoull(last.c_str(), nullptr, 16)));
    EXPECT_EQ(r[3], q("Suspended"));
    // The state data names the signal that stopped the thread, here the SIGSTOP, although the
    // reason given is "Suspended" and not a signal.
    const std::string sigstop =
        "{\"Signal\":19,\"SignalName\":\"SIGSTOP\",\"SignalDescription\":\"Stop executing "
        "temporarily\"}";
    EXPECT_EQ(r[4], sigstop);
    r = peer->call("RunControl", "getMinState", {q(tid)});
    // getMinState gives the same answer as getState without the PC field.
    EXPECT_EQ(r, (Msg{"", "true", q("Suspended"), sigstop}));
    DebugContext *other = threads(prs)[1];
    release(other);
    r = peer->call("RunControl", "getMinState", {q(other->id)});
    EXPECT_EQ(r, (Msg{"", "false", "null", "{}"}));
    r = peer->call("RunControl", "getState", {q(other->id)});
    // A running thread is a valid target, so there is no error, in contrast to the process above;
    // the PC is "0" and the state data empty.
    EXPECT_EQ(r, (Msg{"", "false", "\"0\"", "null", "{}"}));
    r = peer->call("RunControl", "getISA", {q(tid), "4096"});
    ASSERT_EQ(r.size(), 2u) << describe(r);
    EXPECT_EQ(Json::parse(r[1])["DefISA"].text, "X86_64") << r[1];
}

TEST_F(RunCtrlServiceTest, ResumeValidation) {
    DebugContext *prs = attach_debuggee({"sleepers", "1"}, 2);
    ASSERT_NE(prs, nullptr);
    DebugContext *t = intercepted_first(prs);
    ASSERT_TRUE(settle());
    DebugContext *running = threads(prs)[1];
    // The table needs one intercepted thread and one that runs: the first for arguments that are
    // refused, the second for ERR_ALREADY_RUNNING.
    release(running);
    // Drops the contextResumed event of the release, so that the count after the loop covers the
    // refused requests only.
    peer->take_all();
    // Some rows fix the order of the checks by being wrong twice. "P1.1" with the parameter Color
    // gives ERR_UNSUPPORTED, so parameters are checked before the ID; "P1.1" with mode 99 gives
    // ERR_INV_CONTEXT, so the ID is checked before the mode. The last row asks a process for a
    // mode other than 0.
    struct Case {
        std::string id;
        std::string mode;
        std::string count;
        std::string params; // "" for none
        int error;
    } cases[] = {
        {t->id, "-1", "1", "", EINVAL},
        {t->id, "21", "1", "", EINVAL},
        {t->id, "18", "1", "", EINVAL},
        {t->id, "19", "1", "", EINVAL},
        {t->id, "6", "1", "", EINVAL},
        {t->id, "0", "0", "", EINVAL},
        {t->id, "0", "-3", "", EINVAL},
        {t->id, "0", "1", "{\"RangeStart\":1,\"Color\":2}", ERR_UNSUPPORTED},
        {"P1.1", "0", "1", "{\"Color\":2}", ERR_UNSUPPORTED},
        {"P1.1", "0", "1", "", ERR_INV_CONTEXT},
        {"P1.1", "99", "1", "", ERR_INV_CONTEXT},
        {running->id, "0", "1", "", ERR_ALREADY_RUNNING},
        {prs->id, "2", "1", "", EINVAL},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {q(c.id), c.mode, c.count};
        // Without parameters the command is sent with three arguments, not with an empty fourth
        // one.
        if (!c.params.empty())
            args.push_back(c.params);
        Msg r = peer->call("RunControl", "resume", args);
        ASSERT_EQ(r.size(), 1u) << describe(r);
        EXPECT_EQ(rctest::error_code(r[0]), c.error)
            << c.id << " " << c.mode << " " << c.count << " " << c.params << ": " << r[0];
        EXPECT_TRUE(is_intercepted(t)) << "nothing may run after a refused resume";
    }
    EXPECT_EQ(count_events("contextResumed"), 0u);
    Msg r = peer->call("RunControl", "suspend", {q(t->id)});
    EXPECT_EQ(rctest::error_code(r[0]), ERR_ALREADY_STOPPED);
    r = peer->call("RunControl", "suspend", {q("P1")});
    EXPECT_EQ(rctest::error_code(r[0]), ERR_INV_CONTEXT);
    // The same thread with known parameters is accepted, which shows that the refusals above left
    // it in a state to be resumed.
    r = peer->call(
        "RunControl", "resume",
        {q(t->id), "0", "1", "{\"RangeStart\":1,\"RangeEnd\":2,\"StepIntoHidden\":true}"});
    EXPECT_EQ(r, (Msg{""}));
    Msg m;
    EXPECT_TRUE(peer->wait_event("RunControl", "contextResumed", &m));
    EXPECT_EQ(m[3], q(t->id));
}

TEST_F(RunCtrlServiceTest, SuspendAProcessReportsOneContainer) {
    std::vector<DebugContext *> ts;
    // Two spinners and the main thread make three threads in ts.
    DebugContext *prs = spinning(2, &ts);
    ASSERT_NE(prs, nullptr);
    Msg r = peer->call("RunControl", "suspend", {q(prs->id)});
    EXPECT_EQ(r, (Msg{""}));
    Msg m;
    ASSERT_TRUE(peer->wait_event("RunControl", "containerSuspended", &m)) << describe(m);
    // Eight fields are the three of the event header and five arguments.
    ASSERT_EQ(m.size(), 8u) << describe(m);
    EXPECT_EQ(m[5], q("Suspended"));
    Json all = Json::parse(m[7]);
    ASSERT_EQ(all.items.size(), 3u) << m[7];
    // The context that the event is about, argument 0, also comes first in the list of all
    // suspended threads.
    EXPECT_EQ(all.items[0].text, Json::parse(m[3]).text);
    // The three threads share one containerSuspended, so none of them may be reported a second
    // time alone.
    EXPECT_EQ(count_events("contextSuspended"), 0u);
    for (DebugContext *t : ts)
        EXPECT_TRUE(is_intercepted(t) && t->stopped) << t->id;

    // Resuming the process releases each thread; they run again.
    r = peer->call("RunControl", "resume", {q(prs->id), "0", "1"});
    EXPECT_EQ(r, (Msg{""}));
    // A thread has left its stop only when both flags are clear. They are tested together with
    // is_idle() so that all the contextResumed events are out before they are counted.
    EXPECT_TRUE(run_until([&] {
        for (DebugContext *t : ts) {
            if (t->stopped || is_intercepted(t))
                return false;
        }
        return is_idle();
    }));
    EXPECT_EQ(count_events("contextResumed"), 3u);
    // The flags above are the model's view; this asks the kernel whether the threads really left
    // the tracing stop.
    for (DebugContext *t : ts)
        EXPECT_TRUE(run_until([&] { return task_state(t) != 't'; })) << t->id;
}

TEST_F(RunCtrlServiceTest, HeldLockReportsNothingUntilTheLastUnlock) {
    std::vector<DebugContext *> ts;
    DebugContext *prs = spinning(2, &ts);
    ASSERT_NE(prs, nullptr);
    // Two locks, to show that they are counted: the first unlock below must change nothing.
    run_ctrl_lock();
    run_ctrl_lock();
    // A lock does not refuse the suspend or keep the threads from stopping. It holds back the
    // interception and its report, so stopped becomes true while is_intercepted() stays false.
    ASSERT_EQ(suspend_debug_context(prs), 0);
    EXPECT_TRUE(run_until([&] {
        for (DebugContext *t : ts) {
            if (!t->stopped)
                return false;
        }
        return true;
    }));
    peer->take_all();
    // Gives pending work a chance to run; without it the count of 0 would only show that nothing
    // had been handled yet.
    lxtest::run_ready();
    EXPECT_EQ(count_events("containerSuspended"), 0u);
    run_ctrl_unlock();
    lxtest::run_ready();
    EXPECT_EQ(count_events("containerSuspended"), 0u);
    for (DebugContext *t : ts)
        EXPECT_FALSE(is_intercepted(t));
    run_ctrl_unlock();
    Msg m;
    EXPECT_TRUE(peer->wait_event("RunControl", "containerSuspended", &m));
    EXPECT_TRUE(settle());

    // An unlock without a lock is refused and leaves the count at 0.
    LogCapture log(0);
    run_ctrl_unlock();
    EXPECT_TRUE(log.contains("run control unlock without a lock held"));
    EXPECT_TRUE(is_idle());
    // Had the refused unlock taken the count to -1, this lock would bring it back to 0 and
    // is_idle() would be true.
    run_ctrl_lock();
    EXPECT_FALSE(is_idle());
    run_ctrl_unlock();
    EXPECT_TRUE(settle());
}

TEST_F(RunCtrlServiceTest, SafeEventOnARunningGroupIsInvisible) {
    std::vector<DebugContext *> ts;
    DebugContext *prs = spinning(2, &ts);
    ASSERT_NE(prs, nullptr);
    DebugContext *held = ts[1];
    // Locking the context before the safe event keeps this one thread stopped after the event has
    // let the others go.
    run_ctrl_ctx_lock(held);
    // The callback is a plain function pointer, so its lambda can capture nothing and reaches the
    // test through statics. They are set on each run because statics keep their values when the
    // test is repeated in one process.
    static std::vector<DebugContext *> *group;
    static int ran;
    static int all_stopped;
    group = &ts;
    ran = 0;
    all_stopped = 0;
    post_safe_event(
        prs,
        [](void *) {
            ran++;
            // Asked from inside the callback, about one thread of the group: by then the whole
            // group must be stopped and the code must know that it runs in a safe event.
            all_stopped = is_all_stopped((*group)[0]) && is_safe_event();
        },
        nullptr);
    EXPECT_TRUE(run_until([] { return ran > 0; }));
    EXPECT_TRUE(all_stopped);
    // The pass resumes the others; the context lock keeps its thread stopped.
    EXPECT_TRUE(run_until([&] { return !ts[0]->stopped && !ts[2]->stopped; }));
    lxtest::run_ready();
    EXPECT_TRUE(held->stopped);
    // The context lock still counts as work outstanding, although every other thread runs again.
    EXPECT_FALSE(is_idle());
    // is_ctx_stopped() accepts a thread that is held but was not reported to clients. For a
    // running one it returns 0 and leaves the reason in errno, which is read before another call
    // can change it.
    EXPECT_EQ(is_ctx_stopped(held), 1);
    EXPECT_EQ(is_ctx_stopped(ts[0]), 0);
    EXPECT_EQ(errno, ERR_IS_RUNNING);
    run_ctrl_ctx_unlock(held);
    EXPECT_TRUE(run_until([&] { return !held->stopped && is_idle(); }));
    // From the client's side nothing happened: stopping the group for the event and resuming it
    // must send no RunControl event.
    for (const Msg &m : peer->take_all())
        EXPECT_TRUE(m[0] != "E" || m[1] != "RunControl") << describe(m);
}

TEST_F(RunCtrlServiceTest, StopThatNeverComesWarnsThenTimesOut) {
    std::vector<DebugContext *> ts;
    DebugContext *prs = spinning(1, &ts);
    ASSERT_NE(prs, nullptr);
    DebugContext *stuck = ts[1];
    // Keep one thread stopped, then let the model believe it runs: no stop of it will ever be
    // reported, as for a thread that the kernel never stops.
    run_ctrl_ctx_lock(stuck);
    static int ran;
    ran = 0;
    // The first safe event is what stops the thread; the context lock then keeps it stopped when
    // the others are resumed.
    post_safe_event(
        prs, [](void *) { ran++; }, nullptr);
    ASSERT_TRUE(run_until([] { return ran == 1; }));
    // The flag is cleared by hand while the kernel still holds the thread, so the next safe event
    // waits for a stop that does not come.
    stuck->stopped = 0;
    run_ctrl_set_safe_event_tick(2000);
    LogCapture log(0);
    post_safe_event(
        prs, [](void *) { ran++; }, nullptr);
    // The callback runs in spite of the time-out: a thread that cannot be stopped must not hold up
    // the safe events of its group.
    EXPECT_TRUE(run_until([] { return ran == 2; }));
    std::string warning =
        std::string("Warning: waiting too long for context ") + stuck->id + " to stop";
    EXPECT_TRUE(log.contains(warning)) << log.text();
    EXPECT_TRUE(log.contains(std::string("Cannot stop '") + stuck->name + "': timeout"))
        << log.text();
    // The first and the last occurrence are the same when the warning appears once. Both are npos
    // when it is missing, so this relies on the check for its presence above.
    EXPECT_EQ(log.text().find(warning), log.text().rfind(warning)) << "warned more than once";
    // The flag must match the kernel again before the unlock, or the thread would be taken for
    // running and not be resumed.
    stuck->stopped = 1;
    run_ctrl_ctx_unlock(stuck);
    EXPECT_TRUE(settle());
}

TEST_F(RunCtrlServiceTest, FailuresInLockHoldersAndThePassLeaveRunControlIdle) {
    std::vector<DebugContext *> ts;
    DebugContext *prs = spinning(1, &ts);
    ASSERT_NE(prs, nullptr);
    {
        // The capture is confined to this block, so the later failures are not collected in it.
        LogCapture log(0);
        post_safe_event(
            prs, [](void *) { exception(ERR_OTHER); }, nullptr);
        // The handler leaves no mark of its own, so the wait is for run control to become idle,
        // which it does only if the failed event is still counted as done.
        EXPECT_TRUE(run_until([] { return is_idle(); }));
        EXPECT_TRUE(log.contains("Unhandled exception in \"safe\" event dispatch"));
    }
    // A transaction lock is released once whichever way its transaction ends.
    static DataCache later;
    static int runs;
    runs = 0;
    cache_enter(
        [](void *) {
            run_ctrl_transaction_lock();
            // The first run finds 0 and waits on the cache, which abandons the transaction; the
            // notification starts it again from the top, where the lock is taken anew. The second
            // run finds 1 and goes on to cache_exit().
            if (runs++ == 0)
                cache_wait(&later);
            cache_exit();
        },
        nullptr, nullptr, 0);
    // While the transaction waits, its lock still counts.
    EXPECT_FALSE(is_idle());
    cache_notify(&later);
    // The waiting transaction has run again by the time cache_notify() returns, without a turn of
    // the event loop.
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(settle());
    cache_enter(
        [](void *) {
            // Two locks in one transaction that then ends by an exception: if either stayed
            // behind, settle() could not succeed.
            run_ctrl_transaction_lock();
            run_ctrl_transaction_lock();
            exception(ERR_OTHER);
        },
        nullptr, nullptr, 0);
    EXPECT_TRUE(settle());

    // A pass that dies is counted down, so later passes still report.
    ASSERT_EQ(suspend_debug_context(ts[0]), 0);
    ASSERT_TRUE(run_until([&] { return is_intercepted(ts[0]) != 0; }));
    RunControlHooks failing = {};
    // The lambda needs its return type written out, since exception() does not return and there is
    // no value to deduce it from.
    failing.step_cycles = [](DebugContext *) -> int { exception(ERR_INV_FORMAT); };
    run_control_set_hooks(&failing);
    ASSERT_EQ(continue_debug_context(ts[0], nullptr, ResumeModeStepInto, 1, 0, 0), 0);
    EXPECT_TRUE(run_until([] { return is_idle(); }));
    // The pass died before it could report the thread, which is therefore stopped but not
    // intercepted, and no further pass is due on its own.
    EXPECT_FALSE(is_intercepted(ts[0]));
    // The failing hook has to go before the next pass, which would die in the same way.
    run_control_reset_hooks();
    peer->take_all();
    run_ctrl_post_pass();
    Msg m;
    ASSERT_TRUE(peer->wait_event("RunControl", "contextSuspended", &m));
    // The code in the state data is the internal error number less 0x20000.
    EXPECT_EQ(Json::parse(m[6])["StepError"]["Code"].as_int(), ERR_UNSUPPORTED - 0x20000) << m[6];
}

TEST_F(RunCtrlServiceTest, StepModesFailUntilTheSteppingMachineLands) {
    DebugContext *prs = attach_debuggee({"sleepers", "1"}, 2);
    ASSERT_NE(prs, nullptr);
    DebugContext *t = intercepted_first(prs);
    ASSERT_TRUE(settle());
    peer->take_all();
    Msg r = peer->call("RunControl", "resume", {q(t->id), "2", "1"});
    // The command itself succeeds and contextResumed is sent; the failure of the step arrives
    // later, as the reason of the suspension and as StepError.
    EXPECT_EQ(r, (Msg{""}));
    Msg m;
    ASSERT_TRUE(peer->wait_event("RunControl", "contextResumed", &m));
    ASSERT_TRUE(peer->wait_event("RunControl", "contextSuspended", &m));
    EXPECT_EQ(m[3], q(t->id));
    EXPECT_EQ(m[5], q("Unsupported command"));
    Json state = Json::parse(m[6]);
    EXPECT_EQ(state["StepError"]["Code"].as_int(), ERR_UNSUPPORTED - 0x20000) << m[6];
    // The thread was not stopped by a signal this time, so the state data must not show the
    // SIGSTOP of the attach.
    EXPECT_FALSE(state.has("Signal")) << m[6];
}

TEST_F(RunCtrlServiceTest, StateNamesGiveOneEventAfterTheLastChange) {
    std::vector<DebugContext *> ts;
    DebugContext *prs = spinning(1, &ts);
    ASSERT_NE(prs, nullptr);
    run_ctrl_set_state_event_delay(30000);
    // Both names are set before the event loop runs again, so they fall within one delay and only
    // the last is visible when the event goes out.
    set_context_state_name(ts[1], "Busy");
    set_context_state_name(ts[1], "Waiting");
    Msg m;
    ASSERT_TRUE(peer->wait_event("RunControl", "contextStateChanged", &m));
    EXPECT_EQ(m[3], q(ts[1]->id));
    EXPECT_EQ(is_ctx_stopped(ts[1]), 0);
    // For a running thread that has a state name, the error text of is_ctx_stopped() includes that
    // name.
    EXPECT_STREQ(errno_to_str(errno),
                 (std::string("Context ") + ts[1]->name + " state: Waiting").c_str());
    Msg r = peer->call("RunControl", "getMinState", {q(ts[1]->id)});
    EXPECT_EQ(r, (Msg{"", "false", "null", "{\"StateName\":\"Waiting\"}"}));
    // Setting the name that is already there is no change, so no event follows.
    set_context_state_name(ts[1], "Waiting");
    EXPECT_FALSE(peer->wait_event("RunControl", "contextStateChanged", &m, 200));
    // An intercepted thread's state names are not announced.
    ASSERT_EQ(suspend_debug_context(ts[0]), 0);
    ASSERT_TRUE(run_until([&] { return is_intercepted(ts[0]) != 0; }));
    set_context_state_name(ts[0], "Busy");
    EXPECT_FALSE(peer->wait_event("RunControl", "contextStateChanged", &m, 200));
    // Removing the name of a running thread is a change like the others and is announced.
    set_context_state_name(ts[1], nullptr);
    EXPECT_TRUE(peer->wait_event("RunControl", "contextStateChanged", &m));
}

TEST_F(RunCtrlServiceTest, SignalsAreReportedUnlessTheyAreNotToStop) {
    for (bool quiet : {false, true}) {
        pid_t pid = lxtest::spawn_debuggee({"signal"}, true);
        DebugContext *prs = keep(lxtest::attach(pid, CONTEXT_ATTACH_SELF));
        ASSERT_NE(prs, nullptr);
        DebugContext *t = intercepted_first(prs);
        if (quiet)
            sigset_set(&t->dont_stop_signals, SIGUSR1, 1);
        // The attach has reported suspensions of its own; they must be gone before the counts at
        // the end of the round.
        peer->take_all();
        ASSERT_EQ(peer->call("RunControl", "resume", {q(t->id), "0", "1"}), (Msg{""}));
        if (!quiet) {
            Msg m;
            ASSERT_TRUE(peer->wait_event("RunControl", "contextException", &m));
            EXPECT_EQ(m[4], q("Signal 10: User-defined signal 1"));
            ASSERT_TRUE(peer->wait_event("RunControl", "contextSuspended", &m));
            EXPECT_EQ(m[5], q("Signal 10"));
            EXPECT_EQ(m[6], "{\"Signal\":10,\"SignalName\":\"SIGUSR1\",\"SignalDescription\":"
                            "\"User-defined signal 1\"}");
            // The signal is held while the thread is intercepted. This second resume delivers it,
            // without which the handler would not run.
            ASSERT_EQ(peer->call("RunControl", "resume", {q(t->id), "0", "1"}), (Msg{""}));
        }
        // The debuggee exits 0 only when its handler saw the signal.
        EXPECT_EQ(lxtest::exit_status(pid), 0) << (quiet ? "quiet" : "reported");
        // In the reported round the waits above have already taken the one event of each kind, so
        // 0 means that there was no second one; in the quiet round it means none at all.
        EXPECT_EQ(count_events("contextException"), 0u);
        EXPECT_EQ(count_events("contextSuspended"), 0u);
    }
}

TEST_F(RunCtrlServiceTest, TerminateRepliesFirstThenRemovesEveryContext) {
    DebugContext *prs = attach_debuggee({"sleepers", "2"}, 3);
    ASSERT_NE(prs, nullptr);
    intercepted_first(prs);
    ASSERT_TRUE(settle());
    peer->take_all();
    int pid = linux_ext(prs)->pid;
    // The command is sent without waiting for its reply, so that the reply and the events can be
    // collected in one list in the order of their arrival.
    std::string token = peer->send("RunControl", "terminate", {q(prs->id)});
    // Everything up to the process's own contextRemoved, in the order it came.
    std::vector<Msg> all;
    // The argument of contextRemoved is a list of IDs, here with one entry: ["P42"] for process
    // 42.
    std::string last = "[" + q(prs->id) + "]";
    Msg m;
    while (peer->wait([](const Msg &) { return true; }, &m)) {
        all.push_back(m);
        if (m.size() > 3 && m[0] == "E" && m[2] == "contextRemoved" && m[3] == last)
            break;
    }
    // The model and the kernel are both asked: an ended process keeps its /proc directory until
    // its parent or tracer has collected its exit status.
    ASSERT_TRUE(run_until([&] {
        return prs->exited && access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0;
    }));
    // The size of the list stands for "no reply seen yet". With the reply at 5 and a removal at 2,
    // reply_at is still the size when 2 is checked, so the comparison fails as it should.
    size_t reply_at = all.size();
    std::vector<std::string> removed;
    for (size_t i = 0; i < all.size(); i++) {
        if (all[i][0] == "R" && all[i][1] == token)
            reply_at = i;
        if (all[i][0] == "E" && all[i][2] == "contextRemoved") {
            EXPECT_LT(reply_at, i) << "contextRemoved before the reply";
            removed.push_back(all[i][3]);
        }
    }
    ASSERT_LT(reply_at, all.size());
    EXPECT_EQ(all[reply_at].size(), 3u);
    // Three threads and the process itself, which goes last, after its threads.
    EXPECT_EQ(removed.size(), 4u);
    EXPECT_EQ(removed.back(), "[" + q(prs->id) + "]");
    // A second terminate and one without a context are both refused, with different errors.
    EXPECT_EQ(terminate_debug_context(prs), -1);
    EXPECT_EQ(errno, ERR_ALREADY_EXITED);
    EXPECT_EQ(terminate_debug_context(nullptr), -1);
    EXPECT_EQ(errno, ERR_INV_CONTEXT);
}

TEST_F(RunCtrlServiceTest, DetachLeavesTheProcessRunningUntraced) {
    DebugContext *prs = attach_debuggee({"sleepers", "2"}, 3);
    ASSERT_NE(prs, nullptr);
    intercepted_first(prs);
    ASSERT_TRUE(settle());
    int pid = linux_ext(prs)->pid;
    Msg r = peer->call("RunControl", "detach", {q(prs->id)});
    EXPECT_EQ(r, (Msg{""}));
    // After a detach, exited says that the context has left the model; the process itself lives
    // on.
    ASSERT_TRUE(run_until([&] { return prs->exited != 0; }));
    EXPECT_EQ(count_events("contextRemoved"), 4u);
    std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
    EXPECT_NE(status.find("TracerPid:\t0\n"), std::string::npos) << status;
    // Running or back asleep, but no longer stopped: just after the detach it may still be on its
    // way back to its sleep.
    EXPECT_EQ(status.find("State:\tt"), std::string::npos) << status;
    // A SIGSTOP left pending by the attach would take effect once the tracer is gone and show as
    // T.
    EXPECT_EQ(status.find("State:\tT"), std::string::npos) << status;
}

TEST_F(RunCtrlServiceTest, ContextProxyPeers) {
    std::vector<DebugContext *> ts;
    DebugContext *prs = spinning(1, &ts);
    ASSERT_NE(prs, nullptr);
    // This peer announces a service, but not ContextProxy, and serves as the control.
    rctest::Peer plain({"Locator"});
    // A peer that lists the service gets "clear" on each stop; one that does not, nothing.
    ASSERT_EQ(peer->call("RunControl", "suspend", {q(ts[0]->id)}), (Msg{""}));
    // The spinners may still stop on their own after the setup (each stop sends "clear" and is
    // resumed at once), so a "clear" alone does not show the suspend landed: the interception
    // does. Without this wait the suspend can land under the lock below and be reported together
    // with ts[1] in one containerSuspended.
    ASSERT_TRUE(run_until([&] { return is_intercepted(ts[0]) != 0; }));
    Msg m;
    std::string id = q(ts[0]->id);
    ASSERT_TRUE(peer->wait(
        [&](const Msg &x) {
            // A command is laid out as "C", token, service, name and arguments. Matching the ID as
            // well skips the "clear" commands for the other thread.
            return x.size() == 5 && x[0] == "C" && x[2] == "ContextProxy" && x[4] == id;
        },
        &m));
    EXPECT_EQ(m[3], "clear");
    EXPECT_EQ(m[4], q(ts[0]->id));
    for (const Msg &x : plain.take_all())
        EXPECT_NE(x[0], "C") << describe(x);
    ASSERT_TRUE(settle());
    peer->take_all();

    // Its lock holds reports back until it unlocks; a second lock counts once. A command after
    // the events is answered once they have been handled.
    auto barrier = [](rctest::Peer *p) { p->call("RunControl", "getChildren", {q("P1")}); };
    peer->event("ContextProxy", "lock");
    peer->event("ContextProxy", "lock");
    barrier(peer);
    // The lock of a peer counts as a run-control lock.
    EXPECT_FALSE(is_idle());
    // The suspend is accepted under the lock; only its report waits.
    ASSERT_EQ(peer->call("RunControl", "suspend", {q(ts[1]->id)}), (Msg{""}));
    ASSERT_TRUE(run_until([&] { return ts[1]->stopped != 0; }));
    lxtest::run_ready();
    EXPECT_EQ(count_events("contextSuspended"), 0u);
    peer->event("ContextProxy", "unlock");
    EXPECT_TRUE(peer->wait_event("RunControl", "contextSuspended", &m));
    EXPECT_TRUE(settle());
    // The peer holds no lock now, so this unlock must leave the count as it is.
    peer->event("ContextProxy", "unlock");
    barrier(peer);
    EXPECT_TRUE(is_idle());

    // A peer that does not list the service cannot lock.
    plain.event("ContextProxy", "lock");
    barrier(&plain);
    EXPECT_TRUE(is_idle());
    // The refused lock must not cost the peer its channel.
    EXPECT_TRUE(channel_pair_alive(plain.channel()));

    // Closing the channel releases its lock.
    rctest::Peer proxy({"ContextProxy"});
    proxy.event("ContextProxy", "lock");
    barrier(&proxy);
    EXPECT_FALSE(is_idle());
    proxy.close();
    EXPECT_TRUE(settle());
}

} // namespace

namespace {

// The hit callback leaves the breakpoint's ID in the triggering thread only; that thread is
// reported alone and first, the others of the pass together.
TEST_F(RunCtrlServiceTest, BreakpointStopsAreReportedFirstAndAlone) {
    std::vector<DebugContext *> ts;
    DebugContext *prs = spinning(2, &ts);
    ASSERT_NE(prs, nullptr);
    static int suspends, resumes;
    suspends = resumes = 0;
    RunControlHooks console = {};
    console.cmdline_suspend = [] { suspends++; };
    console.cmdline_resume = [] { resumes++; };
    run_control_set_hooks(&console);
    // The same breakpoint is given twice before the event loop runs; its ID must be kept once, as
    // the size of BPs shows.
    ASSERT_EQ(suspend_by_breakpoint(prs, ts[1], "BP7", 0), 0);
    ASSERT_EQ(suspend_by_breakpoint(prs, ts[1], "BP7", 0), 0);
    Msg m;
    ASSERT_TRUE(peer->wait(
        [](const Msg &x) {
            // Matches contextSuspended as well as containerSuspended, so the first of them to
            // arrive is what gets checked. Waiting for contextSuspended by name would pass even if
            // the container came first.
            return x.size() > 3 && x[0] == "E" && x[2].find("Suspended") != std::string::npos;
        },
        &m));
    EXPECT_EQ(m[2], "contextSuspended") << describe(m);
    EXPECT_EQ(m[3], q(ts[1]->id));
    EXPECT_EQ(m[5], q("Breakpoint"));
    EXPECT_EQ(Json::parse(m[6])["BPs"].items.size(), 1u) << m[6];
    ASSERT_TRUE(peer->wait_event("RunControl", "containerSuspended", &m));
    EXPECT_EQ(Json::parse(m[7]).items.size(), 2u) << m[7];
    // The list of IDs ends with a null pointer; a thread that hit no breakpoint has no list, not
    // an empty one.
    char **ids = get_context_breakpoint_ids(ts[1]);
    ASSERT_NE(ids, nullptr);
    EXPECT_STREQ(ids[0], "BP7");
    EXPECT_EQ(ids[1], nullptr);
    EXPECT_EQ(get_context_breakpoint_ids(ts[0]), nullptr);
    EXPECT_STREQ(get_context_state_name(ts[1]), "Breakpoint");
    // A run-control lock suspends the console once and resumes it after the last unlock.
    run_ctrl_lock();
    run_ctrl_lock();
    run_ctrl_unlock();
    // The count runs from the installation of the hooks, so the breakpoint stop before the locks
    // has not suspended the console.
    EXPECT_EQ(suspends, 1);
    EXPECT_EQ(resumes, 0);
    run_ctrl_unlock();
    EXPECT_EQ(resumes, 1);
    EXPECT_TRUE(settle());
}

// The status of a step eventpoint fails the step when it or one of its instances has an error.
TEST_F(RunCtrlServiceTest, StepEventpointStatus) {
    DebugContext *prs = attach_debuggee({"sleepers", "0"}, 1);
    ASSERT_NE(prs, nullptr);
    DebugContext *t = main_thread(prs);
    static const char *status;
    RunControlHooks bp = {};
    // Returns a fresh copy of the status text on each call. The text is static because the hook
    // cannot capture it.
    bp.get_breakpoint_status = [](BreakpointRecord *) { return loc_strdup(status); };
    bp.destroy_eventpoint = [](BreakpointRecord *) {};
    run_control_set_hooks(&bp);
    // An error with a text fails the step and becomes the error message, at the top level or in an
    // instance. An Error that is not a string, and instances that are not objects, such as 7 and
    // null, are passed over. Broken JSON fails too, but its message is left open by a null error.
    struct Case {
        const char *status;
        int result;
        const char *error;
    } cases[] = {
        {"{}", 0, nullptr},
        {"{\"Instances\":[{\"Address\":4096},7,null]}", 0, nullptr},
        {"{\"Error\":\"Cannot plant\"}", -1, "Cannot plant"},
        {"{\"Instances\":[{},{\"Error\":\"Bad address\"}]}", -1, "Bad address"},
        {"{\"Error\":5}", 0, nullptr},
        {"{\"Instances\":[{\"Error\":", -1, nullptr},
        {"[1,2", -1, nullptr},
    };
    for (const Case &c : cases) {
        status = c.status;
        // Any non-null pointer makes the thread look as if it had a step eventpoint. The value 1
        // is no real record, so it works only because neither hook above reads through it.
        run_ctrl_ext(t)->return_bp = reinterpret_cast<BreakpointRecord *>(1);
        // Cleared so that an error found below comes from this case and not from the one before.
        errno = 0;
        EXPECT_EQ(check_step_breakpoint(t), c.result) << c.status;
        if (c.error != nullptr) {
            EXPECT_STREQ(errno_to_str(errno), c.error) << c.status;
        } else if (c.result < 0) {
            EXPECT_NE(errno, 0) << c.status;
        }
        // Drops the eventpoint through the destroy hook, so each case starts with one of its own.
        cancel_step_mode(t);
        EXPECT_EQ(run_ctrl_ext(t)->return_bp, nullptr);
    }
}

} // namespace
