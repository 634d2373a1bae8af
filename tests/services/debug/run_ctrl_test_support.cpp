// Services, in-memory peers and debuggees of the run-control tests.
#include "services/debug/run_ctrl_test_support.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include "framework/errors.h"
#include "framework/streams.h"
#include "machine/x86_64/hw_breakpoints.h"
#include "services/debug/context_query_service.h"
#include "services/debug/run_ctrl_ops.h"
#include "services/debug/run_ctrl_service.h"
#include "services/debug/safe_events.h"
#include "support/channel_pair.h"
#include "system/linux/linux_run_ctrl.h"
#include "system/linux/run_ctrl_fixture.h"

namespace rctest {

namespace {

// Set once by init_services and null until then. Every Peer puts its channel on this same pair, so
// tests with several peers all reach one set of services.
Protocol *proto = nullptr;
QRXBroadcastGroup *bcg = nullptr;

// Each field is followed by a zero byte and the message ends with the bytes 3, 1. For example
// {"E", "A"} becomes 'E', 0, 'A', 0, 3, 1.
std::string encode(const Msg &fields) {
    std::string s;
    for (const std::string &f : fields) {
        for (char ch : f) {
            // An ESC inside a field is sent as 3, 0, so it can't be read as the start of the 3, 1
            // end marker.
            if (ch == ESC) {
                s += '\3';
                s += '\0';
            } else {
                s += ch;
            }
        }
        s += '\0';
    }
    return s + "\3\1";
}

} // namespace

std::string describe(const Msg &m) {
    std::string s;
    for (const std::string &f : m)
        s += (s.empty() ? "" : " | ") + f;
    return s;
}

// Only the quote and the backslash are escaped, so a"b gives "a\"b"; control characters pass
// through unchanged.
std::string q(const std::string &s) {
    std::string r = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\')
            r += '\\';
        r += ch;
    }
    return r + "\"";
}

// Calls after the first return at once, so both SetUp and the Peer constructor can call it without
// regard to order.
void init_services() {
    static bool done = false;
    if (done)
        return;
    done = true;
    test_dispatch_init();
    proto = protocol_alloc();
    bcg = broadcast_group_alloc();
    ini_context_query_service(proto);
    ini_run_ctrl_service(proto, bcg);
}

Protocol *protocol() {
    return proto;
}

QRXBroadcastGroup *broadcast_group() {
    return bcg;
}

Peer::Peer(const std::vector<std::string> &services) {
    init_services();
    std::string list;
    c_ = channel_pair_create_raw();
    // The channel takes its own reference because proto is shared with the other peers and
    // outlives each of them.
    protocol_reference(proto);
    c_->protocol = proto;
    channel_start(c_);
    std::string hello = "[";
    for (const std::string &s : services)
        hello += (hello.size() > 1 ? "," : "") + q(s);
    hello += "]";
    channel_pair_inject(c_, encode({"E", "Locator", "Hello", hello}));
    // The Hello must be processed before the channel joins the broadcast group, so the loop runs
    // until the state is connected.
    lxtest::run_until([&] { return c_->state == ChannelStateConnected; });
    channel_set_broadcast_group(c_, bcg);
    lxtest::run_ready();
    // Drops what the agent sent while connecting, so a test starts with an empty record.
    channel_pair_take_sent(c_);
}

Peer::~Peer() {
    close();
}

// c_ is cleared first, so a second call, such as the destructor's after an explicit close, does
// nothing. The end of file is injected only into a live channel, and the loop then runs until the
// channel is gone or the time is up.
void Peer::close() {
    if (c_ == nullptr)
        return;
    Channel *c = c_;
    c_ = nullptr;
    if (channel_pair_alive(c))
        channel_pair_inject_eof(c);
    lxtest::run_until([&] { return !channel_pair_alive(c); }, 10000);
}

// Moves sent bytes into partial_ and cuts complete messages from it into got_. Bytes of an
// unfinished message stay in partial_ and are completed by a later call.
void Peer::pump() {
    if (c_ == nullptr || !channel_pair_alive(c_))
        return;
    partial_ += channel_pair_take_sent(c_);
    size_t used = 0;
    for (Msg &m : wire_messages(partial_, &used))
        got_.push_back(std::move(m));
    partial_.erase(0, used);
}

// Tokens count up per peer, T1, T2 and so on, which lets reply pick out the answer to one command
// even when several are outstanding.
std::string Peer::send(const std::string &service, const std::string &name,
                       const std::vector<std::string> &args) {
    std::string token = "T" + std::to_string(next_token_++);
    Msg m = {"C", token, service, name};
    m.insert(m.end(), args.begin(), args.end());
    channel_pair_inject(c_, encode(m));
    return token;
}

// The "R" and the token are stripped: {"R", "T1", "", "x"} is returned as {"", "x"}. Messages that
// arrive before the reply stay queued for later waits.
Msg Peer::reply(const std::string &token, unsigned timeout_ms) {
    Msg m;
    bool ok = wait([&](const Msg &x) { return x.size() >= 2 && x[0] == "R" && x[1] == token; }, &m,
                   timeout_ms);
    EXPECT_TRUE(ok) << "no reply to " << token;
    if (!ok)
        return {};
    return Msg(m.begin() + 2, m.end());
}

void Peer::event(const std::string &service, const std::string &name,
                 const std::vector<std::string> &args) {
    Msg m = {"E", service, name};
    m.insert(m.end(), args.begin(), args.end());
    channel_pair_inject(c_, encode(m));
}

// Looks through queued messages oldest first, so a message that came before the call counts too.
// Those that pred rejects keep their place in got_, and *out is written only on a match.
bool Peer::wait(const std::function<bool(const Msg &)> &pred, Msg *out, unsigned timeout_ms) {
    auto find = [&] {
        pump();
        for (size_t i = 0; i < got_.size(); i++) {
            if (pred(got_[i])) {
                *out = got_[i];
                got_.erase(got_.begin() + static_cast<long>(i));
                return true;
            }
        }
        return false;
    };
    return lxtest::run_until(find, timeout_ms);
}

bool Peer::wait_event(const std::string &service, const std::string &name, Msg *m,
                      unsigned timeout_ms) {
    return wait(
        [&](const Msg &x) {
            return x.size() >= 3 && x[0] == "E" && x[1] == service && x[2] == name;
        },
        m, timeout_ms);
}

std::vector<Msg> Peer::take_all() {
    lxtest::run_ready();
    pump();
    std::vector<Msg> all;
    all.swap(got_);
    return all;
}

// Splits got_ in two, with the order of arrival kept in both the result and the remainder.
std::vector<Msg> Peer::take_events(const std::string &service, const std::string &name) {
    lxtest::run_ready();
    pump();
    std::vector<Msg> found;
    std::vector<Msg> rest;
    for (Msg &m : got_) {
        if (m.size() >= 3 && m[0] == "E" && m[1] == service && m[2] == name)
            found.push_back(m);
        else
            rest.push_back(m);
    }
    got_.swap(rest);
    return found;
}

void RunCtrlTest::SetUp() {
    init_services();
    lxtest::LinuxTest::SetUp();
    lxtest::set_auto_resume(false);
    // The base fixture's TearDown empties the context layer's hooks.
    ini_hw_breakpoints();
    ini_linux_run_ctrl();
    run_ctrl_set_context_layer_hooks();
    run_ctrl_set_safe_event_tick(1000000);
    run_ctrl_set_state_event_delay(500000);
    peer = new Peer({"ContextProxy"});
}

// The order matters: kill everything, see every context exit, drop the locks of keep, let run
// control settle, close the peer while the loop still works, and only then tear down the base
// fixture and the hooks.
void RunCtrlTest::TearDown() {
    for (pid_t pid : children())
        kill(pid, SIGKILL);
    for (LINK *l = context_root.next; l != &context_root; l = l->next) {
        DebugContext *ctx = ctxl2ctxp(l);
        if (!ctx->exited && ctx->parent == nullptr)
            kill(linux_ext(ctx)->pid, SIGKILL);
    }
    // An intercepted thread has no wait outstanding: resume it so that its exit is seen.
    for (LINK *l = context_root.next; l != &context_root; l = l->next) {
        DebugContext *ctx = ctxl2ctxp(l);
        // Process contexts, which have no parent, are skipped here; only threads are resumed or
        // waited for.
        if (ctx->exited || ctx->parent == nullptr)
            continue;
        if (ctx->stopped)
            lxtest::resume(ctx);
        else
            context_add_waitpid(linux_ext(ctx)->pid);
    }
    // A thread killed while stopped runs on to its exit event and stops there once more; a resume
    // above that came while it was on its way failed. So every stop is resumed until all exit.
    EXPECT_TRUE(run_until([] {
        // This condition also acts: each poll resumes the threads it finds stopped, while process
        // contexts are merely waited for.
        bool all_exited = true;
        for (LINK *l = context_root.next; l != &context_root; l = l->next) {
            DebugContext *ctx = ctxl2ctxp(l);
            if (ctx->exited)
                continue;
            all_exited = false;
            if (ctx->parent != nullptr && ctx->stopped)
                lxtest::resume(ctx);
        }
        return all_exited;
    })) << "contexts left alive";
    for (DebugContext *ctx : kept_)
        context_unlock(ctx);
    kept_.clear();
    EXPECT_TRUE(settle()) << "run control left busy";
    delete peer;
    peer = nullptr;
    lxtest::LinuxTest::TearDown();
    run_control_reset_hooks();
}

bool RunCtrlTest::is_idle() {
    return is_run_ctrl_idle() != 0;
}

// Null passes through unlocked, so launch and attach_debuggee can wrap the result of attach
// directly. TearDown releases the lock.
DebugContext *RunCtrlTest::keep(DebugContext *ctx) {
    if (ctx != nullptr) {
        context_lock(ctx);
        kept_.push_back(ctx);
    }
    return ctx;
}

DebugContext *RunCtrlTest::launch(const std::vector<std::string> &args) {
    static rcfix::LaunchArgs la;
    la.path = rcfix::fixture_path();
    if (access(la.path.c_str(), X_OK) != 0) {
        ADD_FAILURE() << "fixture missing: " << la.path;
        return nullptr;
    }
    // argv points into la.path and la.args, so the strings must be in place before it is rebuilt
    // and must not change afterwards.
    la.args = args;
    la.argv.clear();
    la.argv.push_back(la.path.data());
    for (std::string &a : la.args)
        la.argv.push_back(a.data());
    la.argv.push_back(nullptr);
    pid_t pid = lxtest::fork_child(rcfix::exec_traced, &la);
    if (pid <= 0)
        return nullptr;
    return keep(lxtest::attach(pid, CONTEXT_ATTACH_SELF));
}

namespace {
// Counts the threads of a process, one directory entry each, leaving out "." and "..". A process
// that is gone gives 0.
size_t task_count(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return 0;
    size_t n = 0;
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}
} // namespace

DebugContext *RunCtrlTest::attach_debuggee(const std::vector<std::string> &args, size_t tasks) {
    pid_t pid = lxtest::spawn_debuggee(args, false);
    if (pid <= 0)
        return nullptr;
    EXPECT_TRUE(run_until([&] { return task_count(pid) == tasks; })) << "debuggee threads";
    DebugContext *prs = keep(lxtest::attach(pid, 0));
    if (prs == nullptr)
        return nullptr;
    // The other tasks become threads at their own first stops.
    EXPECT_TRUE(run_until([&] { return threads(prs).size() == tasks; })) << "thread contexts";
    return prs;
}

// Exited threads can still be on the list of children and are left out. The pointers returned
// carry no lock of their own.
std::vector<DebugContext *> RunCtrlTest::threads(DebugContext *prs) {
    std::vector<DebugContext *> v;
    for (LINK *l = prs->children.next; l != &prs->children; l = l->next) {
        if (!cldl2ctxp(l)->exited)
            v.push_back(cldl2ctxp(l));
    }
    return v;
}

DebugContext *RunCtrlTest::main_thread(DebugContext *prs) {
    for (DebugContext *t : threads(prs)) {
        // On Linux the main thread's id equals the process id.
        if (linux_ext(t)->pid == linux_ext(prs)->pid)
            return t;
    }
    return nullptr;
}

DebugContext *RunCtrlTest::spinning(int n, std::vector<DebugContext *> *ts) {
    DebugContext *prs = launch({"spin", std::to_string(n)});
    if (prs == nullptr)
        return nullptr;
    DebugContext *t = main_thread(prs);
    EXPECT_TRUE(run_until([&] { return is_intercepted(t) != 0; })) << "first stop not intercepted";
    // The main thread starts the spinners, then stops at the int3 of fixture_stop, which run
    // control resumes unreported; only after that stop does it spin too. Every thread is seen
    // running just before it as well, so the stop itself is what is waited for.
    const uint64_t stop = rcfix::sym("fixture_stop");
    bool past_int3 = false;
    // The hook below captures locals by reference, so the previous one must be put back before
    // this method returns. Until then it is still called first.
    const std::function<void(DebugContext *)> previous = lxtest::on_stop;
    lxtest::on_stop = [&](DebugContext *x) {
        if (previous)
            previous(x);
        uint64_t pc = 0;
        // After an int3 the PC is past the one-byte instruction: with fixture_stop at 0x1000 and
        // the int3 as its first byte it reads 0x1001. The window accepts 0x1001 to 0x100f.
        if (x == t && x->signal == SIGTRAP && get_PC(x, &pc) == 0 && pc > stop && pc < stop + 16)
            past_int3 = true;
    };
    EXPECT_EQ(continue_debug_context(t, nullptr, 0, 1, 0, 0), 0) << errno_to_str(errno);
    EXPECT_TRUE(run_until([&] {
        // The main thread counts as well, so n = 2 waits for three threads.
        if (!past_int3 || threads(prs).size() != static_cast<size_t>(n) + 1)
            return false;
        for (DebugContext *x : threads(prs)) {
            if (x->stopped)
                return false;
        }
        return is_idle();
    })) << "the spinners did not start";
    lxtest::on_stop = previous;
    *ts = threads(prs);
    // Discards the messages of the start-up, so a test sees only what follows.
    peer->take_all();
    return prs;
}

} // namespace rctest
