// The Linux context layer on real processes: attaching (self-started and running, single- and
// multithreaded), the first stop at the first instruction, clone/fork/vfork/exec/exit events and
// the order of context events, signals, thread names, the eventpoint callbacks, lookups and
// groups, and one outstanding waitpid per task.
#include "system/linux/linux_context.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "system/linux/linux_memory.h"
#include "system/linux/linux_sys.h"
#include "system/linux/linux_test_support.h"

using namespace lxtest;

namespace {

class LinuxContextTest : public LinuxTest {};

void pause_forever(void *) {
    for (;;)
        pause();
}

std::string pid_id(int pid) {
    return "P" + std::to_string(pid);
}

std::string tid_id(int pid, int tid) {
    return pid_id(pid) + "." + std::to_string(tid);
}

// Index of the first event of that kind for that context, or -1.
int first_index(char kind, const std::string &id) {
    for (size_t i = 0; i < events.size(); i++) {
        if (events[i].kind == kind && events[i].id == id)
            return static_cast<int>(i);
    }
    return -1;
}

// IDs of the thread contexts of process pid seen in the events.
std::set<std::string> thread_ids(int pid) {
    std::set<std::string> ids;
    std::string prefix = pid_id(pid) + ".";
    for (const Event &e : events) {
        if (e.id.rfind(prefix, 0) == 0)
            ids.insert(e.id);
    }
    return ids;
}

bool process_exited(int pid) {
    return first_index('X', pid_id(pid)) >= 0;
}

int count_tasks(int pid) {
    int n = 0;
    linux_for_each_task(
        pid,
        [](int, void *arg) {
            ++*static_cast<int *>(arg);
            return 0;
        },
        &n);
    return n;
}

uint64_t auxv_value(int pid, uint64_t type) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/auxv", pid);
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return 0;
    Elf64_auxv_t aux;
    uint64_t value = 0;
    while (fread(&aux, sizeof(aux), 1, f) == 1 && aux.a_type != AT_NULL) {
        if (aux.a_type == type)
            value = aux.a_un.a_val;
    }
    fclose(f);
    return value;
}

TEST_F(LinuxContextTest, AttachingToAMissingPidFailsWithEsrchAndQueuesNothing) {
    pid_t gone = fork_child([](void *) { _exit(0); }, nullptr);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    for (int pid : {static_cast<int>(gone), 0, -1}) {
        int error = 0;
        EXPECT_EQ(attach(pid, 0, &error), nullptr) << pid;
        EXPECT_EQ(error, ESRCH) << pid;
    }
    run_ready();
    EXPECT_TRUE(events.empty());
}

// A process that exits before its first stop reports its exit code to the attach callback
// (EINVAL for exit code 0) and is disposed without being announced.
TEST_F(LinuxContextTest, ProcessExitingBeforeItsFirstStopReportsItsExitCode) {
    const struct {
        const char *code;
        int error;
    } cases[] = {{"3", 3}, {"0", EINVAL}};
    for (const auto &c : cases) {
        pid_t pid = spawn_debuggee({"exit", c.code}, false);
        ASSERT_GT(pid, 0);
        int error = 0;
        EXPECT_EQ(attach(pid, CONTEXT_ATTACH_SELF, &error), nullptr) << c.code;
        EXPECT_EQ(error, c.error) << c.code;
        EXPECT_EQ(process(pid), nullptr);
    }
    run_ready();
    EXPECT_TRUE(
        std::none_of(events.begin(), events.end(), [](const Event &e) { return e.kind == 'C'; }));
}

// Launched traced, the debuggee stops at the SIGTRAP of its exec, at the first instruction of
// the program interpreter: its entry point, where the kernel left it.
TEST_F(LinuxContextTest, SelfStartedProcessStopsAtItsFirstInstruction) {
    set_auto_resume(false);
    pid_t pid = spawn_debuggee({"exit", "0"}, true);
    ASSERT_GT(pid, 0);
    DebugContext *prs = attach(pid, CONTEXT_ATTACH_SELF);
    ASSERT_NE(prs, nullptr);
    DebugContext *t = thread(pid);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(prs->id), pid_id(pid));
    EXPECT_EQ(std::string(t->id), tid_id(pid, pid));
    EXPECT_EQ(t->parent, prs);
    EXPECT_EQ(t->process, prs);
    EXPECT_EQ(prs->process, prs);
    EXPECT_EQ(prs->memory_access, 0x300Bu);
    EXPECT_EQ(t->register_access, 0xCu);
    EXPECT_TRUE(t->stopped);
    EXPECT_EQ(t->signal, SIGTRAP);
    EXPECT_EQ(linux_ext(t)->event_code, 0);
    EXPECT_EQ(linux_ext(t)->sigstop_posted, 0);
    EXPECT_EQ(linux_ext(t)->ptrace_options, CONTEXT_PTRACE_OPTIONS);
    EXPECT_TRUE(t->pending_intercept) << "the first thread is intercepted";
    EXPECT_FALSE(t->stopped_by_exception);

    uint64_t base = auxv_value(pid, AT_BASE);
    ASSERT_NE(base, 0u) << "the test program has an interpreter";
    uint64_t entry = 0;
    ASSERT_EQ(context_read_mem(prs, base + offsetof(Elf64_Ehdr, e_entry), &entry, sizeof(entry)),
              0);
    uint64_t pc = 0;
    ASSERT_EQ(get_PC(t, &pc), 0);
    EXPECT_EQ(pc, base + entry);

    // Created process, created thread, its stop; nothing else yet.
    std::vector<std::string> seen;
    for (const Event &e : events)
        seen.push_back(std::string(1, e.kind) + e.id);
    std::vector<std::string> expected = {"C" + pid_id(pid), "C" + tid_id(pid, pid),
                                         "S" + tid_id(pid, pid)};
    EXPECT_EQ(seen, expected);

    int error = 0;
    EXPECT_EQ(attach(pid, CONTEXT_ATTACH_SELF, &error), nullptr);
    EXPECT_EQ(error, ERR_ALREADY_ATTACHED) << "a second attach would make a second context";

    set_auto_resume(true);
    resume(t);
    EXPECT_EQ(exit_status(pid), 0);
    ASSERT_TRUE(run_until([&] { return process_exited(pid); }));
    ASSERT_TRUE(run_until([] { return list_is_empty(&context_root); }));
    std::string k = kinds_of(tid_id(pid, pid));
    EXPECT_EQ(k.substr(k.size() - 2), "XD") << k;
}

// PTRACE_ATTACH to a running multithreaded process: every thread becomes a context at its own
// first stop, the SIGSTOP of the attach, which is neither recorded nor an exception.
TEST_F(LinuxContextTest, AttachingToARunningProcessAttachesEveryThread) {
    set_auto_resume(false);
    pid_t pid = spawn_debuggee({"sleepers", "2"}, false);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(run_until([&] { return count_tasks(pid) == 3; }));
    DebugContext *prs = attach(pid, CONTEXT_ATTACH_NO_INTERCEPT);
    ASSERT_NE(prs, nullptr);
    std::set<int> tids;
    linux_for_each_task(
        pid,
        [](int tid, void *arg) {
            static_cast<std::set<int> *>(arg)->insert(tid);
            return 0;
        },
        &tids);
    ASSERT_EQ(tids.size(), 3u);
    ASSERT_TRUE(run_until([&] {
        return std::all_of(tids.begin(), tids.end(), [](int tid) {
            DebugContext *t = thread(tid);
            return t != nullptr && t->stopped;
        });
    }));
    for (int tid : tids) {
        DebugContext *t = thread(tid);
        EXPECT_EQ(t->parent, prs);
        EXPECT_EQ(t->signal, SIGSTOP) << tid;
        EXPECT_EQ(linux_ext(t)->sigstop_posted, 0) << tid;
        EXPECT_TRUE(sigset_is_empty(&t->pending_signals)) << tid;
        EXPECT_FALSE(t->stopped_by_exception) << tid;
        EXPECT_FALSE(t->pending_intercept) << "attached with CONTEXT_ATTACH_NO_INTERCEPT";
    }
    EXPECT_EQ(thread_ids(pid).size(), 3u);
}

// Threads created and ended one after another: each is a context from its clone to its exit,
// inside the life of its process; names are picked up at stops; exits are seen as exit events
// first (state "Zombie").
TEST_F(LinuxContextTest, ThreadCreationAndExitAreSeenInOrder) {
    std::map<std::string, std::string> state_names;
    static std::map<std::string, std::string> *names;
    names = &state_names;
    ContextLayerHooks hooks = {};
    hooks.set_context_state_name = [](DebugContext *ctx, const char *name) {
        (*names)[ctx->id] = name != nullptr ? name : "";
    };
    context_layer_set_hooks(&hooks);
    std::map<std::string, std::string> extra;
    on_stop = [&](DebugContext *ctx) {
        const char **n = nullptr;
        const char **v = nullptr;
        int cnt = 0;
        ASSERT_EQ(context_get_extra_properties(ctx, &n, &v, &cnt), 0);
        if (cnt == 1 && strcmp(n[0], "AdditionalInfo") == 0)
            extra[ctx->id] = v[0];
    };

    pid_t pid = spawn_debuggee({"threads", "2"}, true);
    ASSERT_GT(pid, 0);
    ASSERT_NE(attach(pid, CONTEXT_ATTACH_SELF), nullptr);
    ASSERT_TRUE(run_until([&] { return process_exited(pid); }));
    EXPECT_EQ(exit_status(pid), 0);
    ASSERT_TRUE(run_until([] { return list_is_empty(&context_root); }));

    std::string main_id = tid_id(pid, pid);
    std::set<std::string> ids = thread_ids(pid);
    ids.erase(main_id);
    ASSERT_EQ(ids.size(), 2u) << "two workers";
    int prs_created = first_index('C', pid_id(pid));
    int prs_exited = first_index('X', pid_id(pid));
    EXPECT_EQ(prs_created, 0);
    EXPECT_LT(first_index('C', main_id), first_index('X', main_id));
    EXPECT_LT(first_index('X', main_id), prs_exited);
    std::set<std::string> worker_names;
    for (const std::string &id : ids) {
        std::string k = kinds_of(id);
        SCOPED_TRACE(id + " " + k);
        EXPECT_EQ(k.front(), 'C');
        EXPECT_EQ(k.find('X'), k.size() - 2) << "exited, then disposed";
        EXPECT_EQ(k.back(), 'D');
        EXPECT_GT(first_index('C', id), first_index('C', main_id));
        EXPECT_LT(first_index('X', id), prs_exited);
        const Event &created = events[first_index('C', id)];
        EXPECT_EQ(created.creator, main_id);
        // The first stop is the SIGSTOP every new thread starts with; the last the exit event.
        const Event &first_stop = events[first_index('S', id)];
        EXPECT_EQ(first_stop.signal, SIGSTOP);
        std::string name;
        int exit_stops = 0;
        for (const Event &e : events) {
            if (e.id == id && e.kind == 'S' && e.event_code == CONTEXT_EVENT_EXIT) {
                exit_stops++;
                name = e.name;
            }
        }
        EXPECT_EQ(exit_stops, 1);
        worker_names.insert(name);
        EXPECT_EQ(extra[id], "\" " + name + "\"");
        EXPECT_EQ(state_names[id], "Zombie");
    }
    EXPECT_EQ(worker_names, (std::set<std::string>{"qrx-w1", "qrx-w2"}));
    // The main thread saw a clone event for each worker.
    int clones = 0;
    for (const Event &e : events)
        clones += e.id == main_id && e.kind == 'S' && e.event_code == CONTEXT_EVENT_CLONE;
    EXPECT_EQ(clones, 2);
}

// The new task of a clone is found through /proc when the kernel does not tell its ID.
TEST_F(LinuxContextTest, CloneWhoseEventMessageFailsIsFoundInProc) {
    linux_ptrace_set_fault(
        [](int request, int, uint64_t) { return request == PTRACE_GETEVENTMSG ? ESRCH : 0; });
    pid_t pid = spawn_debuggee({"threads", "1"}, true);
    ASSERT_GT(pid, 0);
    ASSERT_NE(attach(pid, CONTEXT_ATTACH_SELF), nullptr);
    ASSERT_TRUE(run_until([&] { return process_exited(pid); }));
    EXPECT_EQ(exit_status(pid), 0);
    EXPECT_EQ(thread_ids(pid).size(), 2u);
}

// Forked children: with CONTEXT_ATTACH_CHILDREN they become contexts created by the forking
// thread; without it they are detached at their first stop (after their breakpoints are
// removed) and run on as the debuggee's own children.
TEST_F(LinuxContextTest, ForkedChildrenAreFollowedOrDetached) {
    const struct {
        const char *mode;
        int event_code;
        bool children;
    } cases[] = {
        {"fork", CONTEXT_EVENT_FORK, true},
        {"fork", CONTEXT_EVENT_FORK, false},
        {"vfork", CONTEXT_EVENT_VFORK, true},
        {"vfork", CONTEXT_EVENT_VFORK, false},
    };
    static std::vector<std::string> unplanted;
    static std::vector<std::pair<std::string, std::string>> cloned;
    ContextLayerHooks hooks = {};
    hooks.unplant_breakpoints = [](DebugContext *mem) {
        unplanted.push_back(mem->id);
        return 0;
    };
    hooks.clone_breakpoints_on_process_fork = [](DebugContext *parent, DebugContext *child) {
        cloned.push_back({parent->id, child->id});
    };
    context_layer_set_hooks(&hooks);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.children ? " children" : " detached"));
        events.clear();
        unplanted.clear();
        cloned.clear();
        pid_t pid = spawn_debuggee({c.mode, "5"}, true);
        ASSERT_GT(pid, 0);
        ASSERT_NE(attach(pid, CONTEXT_ATTACH_SELF | (c.children ? CONTEXT_ATTACH_CHILDREN : 0)),
                  nullptr);
        ASSERT_TRUE(run_until([&] { return process_exited(pid); }));
        EXPECT_EQ(exit_status(pid), 0) << "the debuggee saw its child exit with 5";

        ASSERT_TRUE(run_until([] { return list_is_empty(&context_root); }));
        bool fork_stop = false;
        bool done_stop = false;
        for (const Event &e : events) {
            if (e.kind == 'S' && e.id == tid_id(pid, pid)) {
                fork_stop |= e.event_code == c.event_code;
                done_stop |= e.event_code == CONTEXT_EVENT_VFORK_DONE;
            }
        }
        EXPECT_TRUE(fork_stop) << "a stop with the fork event";
        EXPECT_EQ(done_stop, c.event_code == CONTEXT_EVENT_VFORK) << "a vfork-done stop";
        ASSERT_EQ(cloned.size(), 1u);
        EXPECT_EQ(cloned[0].first, pid_id(pid));
        int child_pid = id2pid(cloned[0].second.c_str(), nullptr);
        ASSERT_GT(child_pid, 0);
        if (c.children) {
            EXPECT_EQ(kinds_of(pid_id(child_pid)).front(), 'C');
            EXPECT_TRUE(process_exited(child_pid));
            EXPECT_EQ(events[first_index('C', pid_id(child_pid))].creator, tid_id(pid, pid));
            EXPECT_EQ(kinds_of(tid_id(child_pid, child_pid)).front(), 'C');
            EXPECT_TRUE(unplanted.empty());
        } else {
            EXPECT_EQ(kinds_of(pid_id(child_pid)), "D") << "never announced";
            EXPECT_EQ(unplanted, std::vector<std::string>{pid_id(child_pid)});
        }
    }
}

// An exec is a changed event of the thread, a mapping change of its process and the end of the
// process's planted breakpoints.
TEST_F(LinuxContextTest, ExecIsAChangeOfTheThreadAndItsMappings) {
    static std::vector<std::string> mapping_changes;
    static std::vector<std::string> exec_invalidations;
    mapping_changes.clear();
    exec_invalidations.clear();
    ContextLayerHooks hooks = {};
    hooks.memory_map_event_mapping_changed = [](DebugContext *ctx) {
        mapping_changes.push_back(ctx->id);
    };
    hooks.invalidate_breakpoints_on_process_exec = [](DebugContext *ctx) {
        exec_invalidations.push_back(ctx->id);
    };
    context_layer_set_hooks(&hooks);
    pid_t pid = spawn_debuggee({"exec", "7"}, true);
    ASSERT_GT(pid, 0);
    ASSERT_NE(attach(pid, CONTEXT_ATTACH_SELF), nullptr);
    ASSERT_TRUE(run_until([&] { return process_exited(pid); }));
    EXPECT_EQ(exit_status(pid), 7);
    std::string main_id = tid_id(pid, pid);
    int exec_stop = -1;
    for (size_t i = 0; i < events.size(); i++) {
        if (events[i].id == main_id && events[i].kind == 'S' &&
            events[i].event_code == CONTEXT_EVENT_EXEC)
            exec_stop = static_cast<int>(i);
    }
    ASSERT_GE(exec_stop, 0);
    EXPECT_EQ(events[exec_stop - 1].kind, 'H') << "changed before the stop is announced";
    EXPECT_EQ(mapping_changes, std::vector<std::string>{pid_id(pid)});
    EXPECT_EQ(exec_invalidations, std::vector<std::string>{main_id});
    EXPECT_EQ(thread_ids(pid).size(), 1u);
}

// A thread that is not the leader calls exec: it takes over the leader's thread ID, every other
// thread vanishes. The context of its former ID ends at the exec stop, the leader's context
// runs the new program, and no context is left for a thread that no longer exists.
TEST_F(LinuxContextTest, ExecByASecondThreadLeavesNoPhantomThreads) {
    pid_t pid = 0;
    std::string main_id;
    std::set<std::string> live_at_exec;
    int exiting_at_exec = -1;
    on_stop = [&](DebugContext *ctx) {
        if (ctx->id != main_id || linux_ext(ctx)->event_code != CONTEXT_EVENT_EXEC)
            return;
        exiting_at_exec = ctx->exiting;
        DebugContext *prs = ctx->parent;
        for (LINK *l = prs->children.next; l != &prs->children; l = l->next) {
            DebugContext *t = cldl2ctxp(l);
            if (!t->exited)
                live_at_exec.insert(t->id);
        }
    };
    pid = spawn_debuggee({"thread-exec", "3"}, true);
    ASSERT_GT(pid, 0);
    main_id = tid_id(pid, pid);
    ASSERT_NE(attach(pid, CONTEXT_ATTACH_SELF), nullptr);
    ASSERT_TRUE(run_until([&] { return process_exited(pid); }));
    EXPECT_EQ(exit_status(pid), 3);
    ASSERT_TRUE(run_until([] { return list_is_empty(&context_root); }));

    std::set<std::string> ids = thread_ids(pid);
    ASSERT_EQ(ids.size(), 3u) << "the leader, the sleeper and the thread that called exec";
    ASSERT_EQ(exiting_at_exec, 0) << "the leader lives on after its exit stop";
    // The thread that called exec is the one whose context ended before the exec stop.
    int exec_stop = -1;
    for (size_t i = 0; i < events.size(); i++) {
        if (events[i].id == main_id && events[i].event_code == CONTEXT_EVENT_EXEC &&
            events[i].kind == 'S')
            exec_stop = static_cast<int>(i);
    }
    ASSERT_GE(exec_stop, 0);
    int ended_before = 0;
    for (const std::string &id : ids) {
        if (id == main_id)
            continue;
        EXPECT_EQ(live_at_exec.count(id) + (first_index('X', id) < exec_stop ? 1u : 0u), 1u)
            << id << ": either it exited before the exec stop or it was still to report its exit";
        ended_before += first_index('X', id) < exec_stop;
    }
    EXPECT_GE(ended_before, 1) << "the former thread ID ended at the exec stop";
    EXPECT_EQ(live_at_exec.count(main_id), 1u);
    for (const std::string &id : ids)
        EXPECT_EQ(kinds_of(id).back(), 'D') << id;
}

// Signals other than SIGTRAP and SIGSTOP are recorded and count as exceptions unless they are
// in dont_stop_signals; the resume delivers them unless they are in dont_pass_signals. SIGSTOP
// is never recorded nor delivered.
TEST_F(LinuxContextTest, SignalsAreRecordedAndPassedOnAsConfigured) {
    const struct {
        bool dont_stop;
        bool dont_pass;
        int exception;
        int exit_code;
    } cases[] = {
        {false, false, 1, 0},
        {true, false, 0, 0},
        {true, true, 0, 9},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "dont_stop " << c.dont_stop << " dont_pass " << c.dont_pass);
        set_auto_resume(false);
        pid_t pid = spawn_debuggee({"signal"}, true);
        ASSERT_GT(pid, 0);
        ASSERT_NE(attach(pid, CONTEXT_ATTACH_SELF | CONTEXT_ATTACH_NO_INTERCEPT), nullptr);
        DebugContext *t = thread(pid);
        ASSERT_NE(t, nullptr);
        sigset_set(&t->dont_stop_signals, SIGUSR1, c.dont_stop);
        sigset_set(&t->dont_pass_signals, SIGUSR1, c.dont_pass);
        struct Seen {
            int signal, exception, intercept, pending_usr1, pending_stop;
        };
        std::vector<Seen> seen;
        on_stop = [&](DebugContext *ctx) {
            if (ctx->signal == SIGUSR1 || ctx->signal == SIGSTOP) {
                seen.push_back({ctx->signal, ctx->stopped_by_exception, ctx->pending_intercept,
                                sigset_get(&ctx->pending_signals, SIGUSR1),
                                sigset_get(&ctx->pending_signals, SIGSTOP)});
            }
        };
        set_auto_resume(true);
        resume(t);
        EXPECT_EQ(exit_status(pid), c.exit_code);
        ASSERT_TRUE(run_until([&] { return process_exited(pid); }));
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].signal, SIGUSR1);
        EXPECT_EQ(seen[0].exception, c.exception);
        EXPECT_EQ(seen[0].intercept, c.exception);
        EXPECT_EQ(seen[0].pending_usr1, 1);
        EXPECT_EQ(seen[1].signal, SIGSTOP);
        EXPECT_EQ(seen[1].exception, 0);
        EXPECT_EQ(seen[1].pending_stop, 0);
        on_stop = nullptr;
        ASSERT_TRUE(run_until([] { return list_is_empty(&context_root); }));
    }
}

// The eventpoints of a process: made at its announcement and destroyed at its exit; the
// loader's reports a module change when its state word returns to 0, and "main" suspends the
// thread unless the mode says not to.
TEST_F(LinuxContextTest, EventpointCallbacksFollowTheLoaderStateAndMain) {
    struct Made {
        std::string location;
        std::string ctx;
        ContextEventpointCallBack callback;
        void *arg;
    };
    static std::vector<Made> made;
    static std::vector<std::string> calls;
    static uint64_t debug_structure;
    made.clear();
    calls.clear();
    static BreakpointRecord *const records[2] = {reinterpret_cast<BreakpointRecord *>(0x1000),
                                                 reinterpret_cast<BreakpointRecord *>(0x2000)};
    ContextLayerHooks hooks = {};
    hooks.create_eventpoint = [](const char *location, DebugContext *ctx,
                                 ContextEventpointCallBack cb, void *arg) {
        made.push_back({location, ctx->id, cb, arg});
        return records[made.size() - 1];
    };
    hooks.destroy_eventpoint = [](BreakpointRecord *bp) {
        calls.push_back(bp == records[0] ? "destroy loader" : "destroy main");
    };
    hooks.memory_map_event_module_loaded = [](DebugContext *) { calls.push_back("loaded"); };
    hooks.memory_map_event_module_unloaded = [](DebugContext *) { calls.push_back("unloaded"); };
    hooks.memory_map_event_mapping_changed = [](DebugContext *) { calls.push_back("mapping"); };
    hooks.suspend_by_breakpoint = [](DebugContext *, DebugContext *, const char *bp, int skip) {
        calls.push_back(std::string("suspend ") + (bp == nullptr ? "-" : bp) + " " +
                        std::to_string(skip));
        return 0;
    };
    hooks.elf_get_debug_structure_address = [](DebugContext *, ElfFile **file) {
        *file = nullptr;
        return debug_structure;
    };
    context_layer_set_hooks(&hooks);

    // A stand-in for the loader's debug structure, at the same address in the forked child.
    static uint64_t r_debug[4];
    debug_structure = reinterpret_cast<uint64_t>(r_debug);
    set_auto_resume(false);
    pid_t pid = fork_child(pause_forever, nullptr);
    ASSERT_GT(pid, 0);
    DebugContext *prs = attach(pid, 0);
    ASSERT_NE(prs, nullptr);
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].location, "$loader_brk");
    EXPECT_EQ(made[1].location, "main");
    EXPECT_EQ(made[0].ctx, prs->id);
    DebugContext *t = thread(pid);
    ASSERT_NE(t, nullptr);

    // State words written into the child one after another, and what each hit reports.
    const struct {
        uint64_t state;
        const char *reported;
    } steps[] = {{1, ""}, {0, "loaded"}, {0, ""}, {2, ""}, {0, "unloaded"}};
    for (const auto &s : steps) {
        uint64_t word = s.state;
        ASSERT_EQ(context_write_mem(prs, debug_structure + 24, &word, sizeof(word)), 0);
        calls.clear();
        made[0].callback(t, made[0].arg);
        EXPECT_EQ(calls.empty() ? "" : calls[0], std::string(s.reported)) << s.state;
        EXPECT_EQ(linux_ext(prs)->loader_state, s.state);
    }
    // An unreadable structure: the process is to be intercepted and the state starts over.
    debug_structure = 8;
    prs->pending_intercept = 0;
    made[0].callback(t, made[0].arg);
    EXPECT_TRUE(prs->pending_intercept);
    EXPECT_EQ(linux_ext(prs)->loader_state, 0u);

    calls.clear();
    made[1].callback(t, made[1].arg);
    EXPECT_EQ(calls, (std::vector<std::string>{"mapping", "suspend - 1"}));
    linux_ext(prs)->attach_mode |= CONTEXT_ATTACH_NO_MAIN;
    calls.clear();
    made[1].callback(t, made[1].arg);
    EXPECT_EQ(calls, (std::vector<std::string>{"mapping"}));

    calls.clear();
    set_auto_resume(true);
    kill(pid, SIGKILL);
    resume(t);
    ASSERT_TRUE(run_until([&] { return process_exited(pid); }));
    EXPECT_EQ(calls, (std::vector<std::string>{"destroy loader", "destroy main"}));
}

TEST_F(LinuxContextTest, LookupsGroupsAndDefaults) {
    set_auto_resume(false);
    pid_t pid = fork_child(pause_forever, nullptr);
    ASSERT_GT(pid, 0);
    DebugContext *prs = attach(pid, 0);
    ASSERT_NE(prs, nullptr);
    DebugContext *t = thread(pid);
    ASSERT_NE(t, nullptr);

    EXPECT_EQ(id2ctx(pid_id(pid).c_str()), prs);
    EXPECT_EQ(id2ctx(tid_id(pid, pid).c_str()), t);
    EXPECT_EQ(id2ctx(tid_id(pid + 1, pid).c_str()), nullptr) << "a thread of another process";
    for (const char *bad : {"", "P", "Q12", "P12x", "CPU"})
        EXPECT_EQ(id2ctx(bad), nullptr) << bad;
    EXPECT_EQ(context_find_from_pid(pid, 0), prs);
    EXPECT_EQ(context_find_from_pid(pid, 1), t);
    EXPECT_FALSE(context_has_state(prs));
    EXPECT_TRUE(context_has_state(t));

    for (int kind : {CONTEXT_GROUP_STOP, CONTEXT_GROUP_BREAKPOINT, CONTEXT_GROUP_MEMORY,
                     CONTEXT_GROUP_SYMBOLS}) {
        EXPECT_EQ(context_get_group(t, kind), prs) << kind;
        EXPECT_EQ(context_get_group(prs, kind), prs) << kind;
    }
    EXPECT_EQ(context_get_group(t, CONTEXT_GROUP_RUN_CONTROL), t);
    DebugContext *cpu = context_get_group(t, CONTEXT_GROUP_CPU);
    ASSERT_NE(cpu, nullptr);
    EXPECT_STREQ(cpu->id, "CPU");
    EXPECT_EQ(context_get_group(cpu, CONTEXT_GROUP_STOP), nullptr);

    DebugContext *canonical = nullptr;
    uint64_t addr = 0;
    uint64_t block = 0;
    uint64_t block_size = 0;
    EXPECT_EQ(context_get_canonical_addr(t, 0x12345678, &canonical, &addr, &block, &block_size), 0);
    EXPECT_EQ(canonical, prs);
    EXPECT_EQ(addr, 0x12345678u);
    EXPECT_EQ(block, 0x12300000u);
    EXPECT_EQ(block_size, 0x100000u);
    EXPECT_EQ(context_word_size(t), 8u);

    // Without a data-cache client every address is plain x86-64.
    ContextISA isa;
    ASSERT_EQ(context_get_isa(t, 0x1000, &isa), 0);
    EXPECT_EQ(isa.isa, nullptr);
    EXPECT_STREQ(isa.default_isa, "X86_64");
    EXPECT_EQ(isa.max_instruction_size, 15u);
    EXPECT_EQ(isa.bp_encoding, nullptr);
    EXPECT_EQ(isa.alignment, 0u);

    // Processes have no extra properties; hardware breakpoints need their module.
    const char **names = nullptr;
    const char **values = nullptr;
    int cnt = -1;
    EXPECT_EQ(context_get_extra_properties(prs, &names, &values, &cnt), 0);
    EXPECT_EQ(cnt, 0);
    EXPECT_EQ(context_get_supported_bp_access_types(t), 0);
    EXPECT_EQ(context_plant_breakpoint(nullptr), -1);
    EXPECT_EQ(errno, ERR_UNSUPPORTED);
    EXPECT_STREQ(context_event_name(CONTEXT_EVENT_VFORK_DONE), "vfork-done");
    EXPECT_STREQ(context_event_name(42), "unknown");
}

// Re-arming a task that already has a wait outstanding posts no second wait: its exit is
// reported once, not once more as a waitpid error.
TEST_F(LinuxContextTest, EachTaskHasOneOutstandingWait) {
    set_auto_resume(false);
    pid_t pid = fork_child(pause_forever, nullptr);
    ASSERT_GT(pid, 0);
    ASSERT_NE(attach(pid, 0), nullptr);
    DebugContext *t = thread(pid);
    ASSERT_NE(t, nullptr);
    set_auto_resume(true);
    resume(t);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(context_add_waitpid(pid), 0);
    kill(pid, SIGKILL);
    ASSERT_TRUE(run_until([&] { return process_exited(pid); }));
    ASSERT_EQ(exit_reports(pid), 1);
    // A second wait would be answered at once with ECHILD; give it a moment to show up.
    run_until([&] { return exit_reports(pid) > 1; }, 100);
    EXPECT_EQ(exit_reports(pid), 1);
}

// Renames itself once *flag is set, then stops with SIGSTOP.
void rename_then_stop(void *flag) {
    while (*static_cast<volatile int *>(flag) == 0) {
    }
    prctl(PR_SET_NAME, "qrx-renamed");
    raise(SIGSTOP);
    for (;;)
        pause();
}

// Names are not read at every stop: a thread that renamed itself while running and then stopped
// shows its new name when a client asks, and its context gets a changed event for it.
TEST_F(LinuxContextTest, RenamedThreadShowsItsNewNameWhenAsked) {
    set_auto_resume(false);
    auto *flag = static_cast<int *>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(flag, MAP_FAILED);
    pid_t pid = fork_child(rename_then_stop, flag);
    ASSERT_GT(pid, 0);
    ASSERT_NE(attach(pid, 0), nullptr);
    DebugContext *t = thread(pid);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(run_until([&] { return t->stopped; }));
    std::string old_name = linux_ext(t)->thread_name != nullptr ? linux_ext(t)->thread_name : "";
    ASSERT_NE(old_name, "qrx-renamed");
    resume(t);
    *flag = 1;
    ASSERT_TRUE(run_until([&] { return t->stopped && t->signal == SIGSTOP; }));
    size_t before = events.size();
    const char **names = nullptr;
    const char **values = nullptr;
    int cnt = 0;
    ASSERT_EQ(context_get_extra_properties(t, &names, &values, &cnt), 0);
    ASSERT_EQ(cnt, 1);
    EXPECT_STREQ(names[0], "AdditionalInfo");
    EXPECT_STREQ(values[0], "\" qrx-renamed\"");
    EXPECT_STREQ(linux_ext(t)->thread_name, "qrx-renamed");
    EXPECT_EQ(events.size(), before) << "the changed event is posted, not sent mid-query";
    run_ready();
    ASSERT_GT(events.size(), before);
    EXPECT_EQ(events[before].kind, 'H');
    EXPECT_EQ(events[before].id, t->id);
    EXPECT_EQ(events[before].name, "qrx-renamed");
    // Asked again, nothing has changed.
    ASSERT_EQ(context_get_extra_properties(t, &names, &values, &cnt), 0);
    run_ready();
    EXPECT_EQ(events.size(), before + 1);
    munmap(flag, 4096);
}

} // namespace
