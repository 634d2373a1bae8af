// Fixture, helpers and scripted debuggee modes of the Linux context layer tests.
#include "system/linux/linux_test_support.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "framework/asyncreq.h"
#include "framework/event_loop_helper.h"
#include "framework/events.h"
#include "framework/mdep.h"
#include "framework/trace.h"
#include "framework/waitpid.h"
#include "system/linux/linux_memory.h"
#include "system/linux/linux_sys.h"

namespace lxtest {

namespace {

// --- The scripted debuggee: this program re-executed with "--qrx-debuggee <mode> [N]". ---

const char DEBUGGEE_FLAG[] = "--qrx-debuggee";

// The index travels inside the pointer value, so no storage has to outlive the creating loop's
// iteration. Index 3 gives the name "qrx-w3"; the kernel keeps at most 16 bytes of a thread name,
// terminator included.
void *named_worker(void *arg) {
    char name[16];
    snprintf(name, sizeof(name), "qrx-w%d", static_cast<int>(reinterpret_cast<intptr_t>(arg)));
    prctl(PR_SET_NAME, name);
    return nullptr;
}

void *sleeper(void *) {
    for (;;)
        pause();
}

// Set by run_mode before any thread starts, because exec_worker ignores its argument. It points
// into the static command line buffer of debuggee_entry, which stays valid until the exec.
const char *exec_code = "0";

void exec_exit_mode() {
    // The new image passes through debuggee_entry again and finds the flag in argv[1], "exit" in
    // argv[2] and the code in argv[3]. execl returns only on failure, so status 99 means that the
    // exec did not happen.
    execl("/proc/self/exe", "debuggee", DEBUGGEE_FLAG, "exit", exec_code, nullptr);
    _exit(99);
}

void *exec_worker(void *) {
    exec_exit_mode();
    return nullptr;
}

volatile sig_atomic_t usr1_seen = 0;
void on_usr1(int) {
    usr1_seen = 1;
}

// Returns 0 only when the child was reaped and its status equals code. An exit status keeps 8
// bits, so code has to lie in 0 to 255. A vfork child borrows the parent's memory and stack, which
// is why the child does nothing but _exit.
int fork_mode(bool use_vfork, int code) {
    pid_t pid = use_vfork ? vfork() : fork();
    if (pid == 0)
        _exit(code);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return 1;
    return WIFEXITED(status) && WEXITSTATUS(status) == code ? 0 : 1;
}

int run_mode(int argc, char **argv) {
    const char *mode = argv[2];
    int n = argc > 3 ? atoi(argv[3]) : 0;
    if (strcmp(mode, "exit") == 0)
        return n;
    if (strcmp(mode, "threads") == 0) {
        for (int i = 1; i <= n; i++) {
            pthread_t t;
            if (pthread_create(&t, nullptr, named_worker, reinterpret_cast<void *>(intptr_t{i})) !=
                0)
                return 2;
            // Joining before the next create keeps at most one worker alive, so the workers'
            // lifetimes follow each other in index order.
            pthread_join(t, nullptr);
        }
        return 0;
    }
    if (strcmp(mode, "sleepers") == 0) {
        for (int i = 0; i < n; i++) {
            pthread_t t;
            pthread_create(&t, nullptr, sleeper, nullptr);
        }
        for (;;)
            pause();
    }
    if (strcmp(mode, "fork") == 0 || strcmp(mode, "vfork") == 0)
        return fork_mode(mode[0] == 'v', n);
    if (strcmp(mode, "exec") == 0 || strcmp(mode, "thread-exec") == 0) {
        exec_code = argc > 3 ? argv[3] : "0";
        // Tells the two modes apart by first letter: "exec" replaces the program from the main
        // thread, "thread-exec" goes on to start the two threads.
        if (mode[0] == 'e')
            exec_exit_mode();
        pthread_t t;
        pthread_create(&t, nullptr, sleeper, nullptr);
        pthread_create(&t, nullptr, exec_worker, nullptr);
        // The main thread must not return, as that would end the process before the worker's exec.
        // A successful exec ends every other thread, including this one.
        for (;;)
            pause();
    }
    if (strcmp(mode, "leader-exit") == 0) {
        pthread_t t;
        pthread_create(&t, nullptr, sleeper, nullptr);
        // The main thread alone ends; the process lives on in the other thread.
        syscall(SYS_exit, 0);
    }
    if (strcmp(mode, "signal") == 0) {
        signal(SIGUSR1, on_usr1);
        // A handled signal raised by the thread itself runs its handler before raise returns. If a
        // tracer withholds SIGUSR1, the flag stays 0 and the mode exits with 9.
        raise(SIGUSR1);
        raise(SIGSTOP);
        return usr1_seen ? 0 : 9;
    }
    return 100;
}

// Runs before the test framework: in a debuggee, only its mode runs.
__attribute__((constructor)) void debuggee_entry() {
    // Static because argv, and later exec_code, point into it while the mode runs.
    static char buf[4096];
    long n = linux_read_text("/proc/self/cmdline", buf, sizeof(buf));
    if (n <= 0)
        return;
    char *argv[8] = {};
    int argc = 0;
    // Arguments lie one after another, each ended by a zero byte. For "debuggee",
    // "--qrx-debuggee", "exit", "5" the offsets are 0, 9, 24 and 29, giving argc 4. Stopping at 7
    // entries keeps the last of the 8 slots null.
    for (long i = 0; i < n && argc < 7; i += static_cast<long>(strlen(buf + i)) + 1)
        argv[argc++] = buf + i;
    if (argc >= 3 && strcmp(argv[1], DEBUGGEE_FLAG) == 0)
        _exit(run_mode(argc, argv));
}

// --- Test-side state. ---

bool auto_resume = true;
// The two maps and the list exist only after the first SetUp, so helpers using them need the
// fixture. The maps are keyed by task ID and keep their entries across tests; TearDown empties
// spawned.
std::map<int, int> *exit_statuses = nullptr;
std::map<int, int> *exit_counts = nullptr;
std::vector<pid_t> *spawned = nullptr;

std::string text(const char *s) {
    return s != nullptr ? s : "";
}

// Copies the strings into the event, so a record stays readable after its context is disposed.
void record(char kind, DebugContext *ctx) {
    LinuxContextExtension *ext = linux_ext(ctx);
    events.push_back({kind, ctx->id, ctx->signal, ext->event_code, text(ext->thread_name),
                      text(ext->extra_info), ctx->creator != nullptr ? ctx->creator->id : ""});
}

// The state is checked again because it may have changed since the event was posted: the test may
// have resumed the thread or turned automatic resuming off. The unlock pairs with the lock in
// on_stopped and has to happen on every path.
void resume_event(void *arg) {
    auto *ctx = static_cast<DebugContext *>(arg);
    if (auto_resume && !ctx->exited && ctx->stopped)
        resume(ctx);
    context_unlock(ctx);
}

void on_created(DebugContext *ctx, void *) {
    record('C', ctx);
}
void on_exited(DebugContext *ctx, void *) {
    record('X', ctx);
}
void on_stopped(DebugContext *ctx, void *) {
    record('S', ctx);
    // Runs before auto_resume is read, so the callback can keep this very thread stopped by
    // calling set_auto_resume(false).
    if (on_stop)
        on_stop(ctx);
    if (auto_resume) {
        context_lock(ctx);
        post_event(resume_event, ctx);
    }
}
void on_started(DebugContext *ctx, void *) {
    record('R', ctx);
}
void on_changed(DebugContext *ctx, void *) {
    record('H', ctx);
}
void on_disposed(DebugContext *ctx, void *) {
    record('D', ctx);
}

const ContextEventListener recorder = {
    .context_created = on_created,
    .context_exited = on_exited,
    .context_stopped = on_stopped,
    .context_started = on_started,
    .context_changed = on_changed,
    .context_disposed = on_disposed,
};

// Death by signal is folded into one number the way a shell does it: signal 9 becomes 137. The
// separate count reveals a task reported more than once.
void exit_recorder(int pid, int exited, int exit_code, int signal, int, int, void *) {
    if (!exited)
        return;
    (*exit_statuses)[pid] = signal != 0 ? 128 + signal : exit_code;
    (*exit_counts)[pid]++;
}

struct PollState {
    const std::function<bool()> *pred;
    std::chrono::steady_clock::time_point deadline;
    bool ok;
};

// Each run either cancels the loop or posts itself again, never both. No poll is therefore left
// queued when the loop ends, which matters because the state lives on run_until's stack. The
// predicate is tested before the deadline, so a condition met at the last moment still counts.
void poll_event(void *arg) {
    auto *st = static_cast<PollState *>(arg);
    if ((*st->pred)()) {
        st->ok = true;
        cancel_event_loop();
    } else if (std::chrono::steady_clock::now() >= st->deadline) {
        cancel_event_loop();
    } else {
        post_event_with_delay(poll_event, st, 1000);
    }
}

struct AttachResult {
    bool done;
    int error;
    DebugContext *process;
};

void attach_done(int error, DebugContext *prs, void *data) {
    auto *res = static_cast<AttachResult *>(data);
    res->done = true;
    res->error = error;
    res->process = error == 0 ? prs : nullptr;
}

bool any_live_context() {
    for (LINK *l = context_root.next; l != &context_root; l = l->next) {
        if (!ctxl2ctxp(l)->exited)
            return true;
    }
    return false;
}

void stop_loop(void *) {
    cancel_event_loop();
}

} // namespace

std::vector<Event> events;
std::function<void(DebugContext *)> on_stop;

std::string kinds_of(const std::string &id) {
    std::string s;
    for (const Event &e : events) {
        if (e.id == id)
            s += e.kind;
    }
    return s;
}

const char *self_exe() {
    static char path[4096];
    // An empty path means not read yet, so a failed readlink is tried again on the next call. One
    // byte is held back for the terminator.
    if (path[0] == 0) {
        ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
        if (n > 0)
            path[n] = 0;
    }
    return path;
}

// fork, with the child tied to the life of the test's main thread. In the child only
// async-signal-safe calls follow.
pid_t fork_tied() {
    pid_t parent = getpid();
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would ever come. The
        // changed parent ID shows that case.
        if (getppid() != parent)
            _exit(98);
    }
    if (pid > 0)
        spawned->push_back(pid);
    return pid;
}

pid_t spawn_debuggee(const std::vector<std::string> &args, bool traceme) {
    // Everything the child uses is made before fork.
    std::vector<std::string> all = {"debuggee", DEBUGGEE_FLAG};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // These pointers refer to the strings in all, which must not be changed or resized from here
    // on.
    for (std::string &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const char *path = self_exe();
    pid_t pid = fork_tied();
    if (pid == 0) {
        // The descriptor itself closes at exec, but the copies made by dup2 do not inherit that
        // flag, so the debuggee's output and error streams stay on /dev/null.
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        // After this request a successful execv stops the child with SIGTRAP before the new
        // program runs, with the parent as its tracer.
        if (traceme && ptrace(PTRACE_TRACEME, 0, 0, 0) != 0)
            _exit(97);
        execv(path, argv.data());
        _exit(96);
    }
    return pid;
}

pid_t fork_child(void (*body)(void *), void *arg) {
    pid_t pid = fork_tied();
    if (pid == 0) {
        body(arg);
        _exit(95);
    }
    return pid;
}

DebugContext *attach(pid_t pid, int mode, int *error) {
    AttachResult res = {false, 0, nullptr};
    if (context_attach(pid, attach_done, &res, mode) < 0) {
        if (error != nullptr)
            *error = errno;
        return nullptr;
    }
    bool ok = run_until([&] { return res.done; });
    EXPECT_TRUE(ok) << "no first stop of pid " << pid;
    if (error != nullptr)
        *error = res.error;
    return res.process;
}

bool run_until(const std::function<bool()> &pred, unsigned timeout_ms) {
    // A condition that already holds returns at once, without running any queued event.
    if (pred())
        return true;
    PollState st = {&pred, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms),
                    false};
    post_event_with_delay(poll_event, &st, 1000);
    run_event_loop();
    return st.ok;
}

void run_ready() {
    post_event(stop_loop, nullptr);
    run_event_loop();
}

// A main thread has the same ID as its process, so the second argument selects which of the two
// contexts is found.
DebugContext *thread(pid_t tid) {
    return context_find_from_pid(tid, 1);
}

DebugContext *process(pid_t pid) {
    return context_find_from_pid(pid, 0);
}

void resume(DebugContext *ctx) {
    if (!ctx->stopped || ctx->exited)
        return;
    LinuxContextExtension *ext = linux_ext(ctx);
    int sig = 0;
    if (ext->event_code == 0) {
        int n = 0;
        // With signals 10 and 19 pending and 10 in dont_pass_signals, 19 is delivered.
        while (sigset_get_next(&ctx->pending_signals, &n)) {
            if (!sigset_get(&ctx->dont_pass_signals, n)) {
                sig = n;
                break;
            }
        }
    }
    // Clears the whole set, so pending signals that were not chosen are dropped rather than kept
    // for the next resume.
    sigset_clear(&ctx->pending_signals);
    // Registers can only be written while the thread is stopped, so this has to come before
    // PTRACE_CONT.
    EXPECT_EQ(flush_regs(ctx), 0) << ctx->id;
    // A failed continue, as when the thread was killed meanwhile, only marks the context as
    // exiting. The wait is still armed so that its exit can be collected.
    if (ptrace(PTRACE_CONT, ext->pid, 0, sig) < 0)
        ctx->exiting = 1;
    send_context_started_event(ctx);
    context_add_waitpid(ext->pid);
}

void set_auto_resume(bool on) {
    auto_resume = on;
}

RegisterDefinition *reg(DebugContext *ctx, const char *name) {
    for (RegisterDefinition *def = get_reg_definitions(ctx); def != nullptr && def->name != nullptr;
         def++) {
        if (strcmp(def->name, name) == 0)
            return def;
    }
    ADD_FAILURE() << "no register " << name;
    return nullptr;
}

int exit_reports(pid_t pid) {
    auto it = exit_counts->find(pid);
    return it != exit_counts->end() ? it->second : 0;
}

int exit_status(pid_t pid) {
    if (!run_until([&] { return exit_statuses->count(pid) != 0; }))
        return -1;
    return (*exit_statuses)[pid];
}

void LinuxTest::SetUp() {
    // The layer is set up once per program run; adding the recorder again for each test would
    // record events repeatedly.
    static bool done = false;
    loop_helper::drain();
    if (!done) {
        done = true;
        ini_mdep();
        ini_trace();
        if (getenv("QRX_LINUX_TEST_LOG") != nullptr) {
            open_log_file("-");
            log_mode = 0xFFFF & ~LOG_ALLOC;
        }
        ini_asyncreq();
        ini_contexts();
        add_context_event_listener(&recorder, nullptr);
        // These must exist before exit_recorder is registered, since it dereferences both maps.
        exit_statuses = new std::map<int, int>();
        exit_counts = new std::map<int, int>();
        spawned = new std::vector<pid_t>();
        ASSERT_EQ(add_waitpid_listener(exit_recorder, nullptr), 0);
    }
    events.clear();
    on_stop = nullptr;
    auto_resume = true;
}

void LinuxTest::TearDown() {
    // Stops that arrive during the cleanup must be resumed, even if the test had turned that off;
    // otherwise the waits below would run into their deadline.
    auto_resume = true;
    on_stop = nullptr;
    linux_ptrace_set_fault(nullptr);
    context_layer_reset_hooks();
    context_mem_set_fast_path(1);
    for (pid_t pid : *spawned)
        kill(pid, SIGKILL);
    for (LINK *l = context_root.next; l != &context_root; l = l->next) {
        DebugContext *ctx = ctxl2ctxp(l);
        if (ctx->exited)
            continue;
        // Process contexts have no parent. This also reaches processes missing from spawned, such
        // as children forked by a debuggee.
        if (ctx->parent == nullptr)
            kill(linux_ext(ctx)->pid, SIGKILL);
    }
    // Killed tasks still stop at their exit event: resume every stopped thread, wait for all.
    for (LINK *l = context_root.next; l != &context_root; l = l->next) {
        DebugContext *ctx = ctxl2ctxp(l);
        if (ctx->exited || ctx->parent == nullptr)
            continue;
        if (ctx->stopped)
            resume(ctx);
        else
            context_add_waitpid(linux_ext(ctx)->pid);
    }
    // Exit and disposal are awaited separately, because an exited context can remain in the list
    // until it is disposed.
    EXPECT_TRUE(run_until([] { return !any_live_context(); })) << "contexts left alive";
    EXPECT_TRUE(run_until([] { return list_is_empty(&context_root); })) << "contexts not disposed";
    // Children the layer never waited for (not attached, or detached).
    for (pid_t pid : *spawned) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // WNOHANG gives 0 while the child is still alive. The loop ends once it is reaped, or with
        // -1 when it was collected earlier, and gives up after 10 seconds.
        while (waitpid(pid, nullptr, __WALL | WNOHANG) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            usleep(1000);
        }
    }
    // Forgets the reaped IDs, so a later TearDown cannot kill an unrelated process that was given
    // the same number.
    spawned->clear();
}

std::vector<pid_t> &LinuxTest::children() {
    return *spawned;
}

} // namespace lxtest
