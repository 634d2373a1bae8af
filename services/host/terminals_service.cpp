// The Terminals service.
//
// A Terminal lives from a successful launch until its shell's exit is seen; it holds a
// reference of the launching channel's broadcast group and a lock of the channel for that time,
// so the exit can always be reported. Exit requested is a flag only: the record stays until the
// exit, and a shell whose exit was requested is not ended again when its channel closes.

#include "services/host/terminals_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/context.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/json.h"
#include "framework/link.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/host/process_launch.h"

namespace {

// Runs login shells on pseudo-terminals and keeps one record per running shell in terms_list,
// found by pid. command_launch builds the environment, starts the process and links the record;
// the other commands reach it through read_terminal. end_terminal only sends signals and sets
// flags, while terminal_exited, the exit callback given to process launching, reports the exit and
// frees the record. Between the two, kill_timer repeats SIGKILL until terminal_exited cancels it.
// ini_terminals_service has to run first, because it sets up the list head.
const char TERMINALS[] = "Terminals";
const char TERMINALS_LOCK[] = "Terminals";

constexpr size_t TEXT_SIZE = 256;
// In microseconds: 10 * 1000000 leaves a shell 10 s to act on SIGHUP before the first SIGKILL.
constexpr unsigned long KILL_DELAY_US = 10 * 1000000UL;
constexpr unsigned long KILL_REPEAT_US = 1000000UL;

// Allocated zeroed by command_launch and freed by terminal_exited. There is no pid field: the pid
// comes from prs, so prs must be set before the record is linked or given an ID.
struct Terminal {
    LINK link;
    // Null when the launching channel has no group; then no event is sent and there is no
    // reference to give back.
    QRXBroadcastGroup *bcg;
    StartedProcess *prs;
    char pty_type[TEXT_SIZE];
    char encoding[TEXT_SIZE];
    int exit_requested;
    // Set once kill_timer has been posted. It keeps a repeated exit command from starting a second
    // timer and tells terminal_exited that there is one to cancel.
    int timer_armed;
    Channel *channel;
};

#define link2term(l) link_owner(Terminal, link, l)

LINK terms_list;
bool service_ready = false;

int term_pid(const Terminal *t) {
    return get_process_pid(t->prs);
}

// "T" and the pid, in a buffer of the caller.
void term_id(const Terminal *t, char *buf, size_t size) {
    snprintf(buf, size, "T%d", term_pid(t));
}

// "T" and decimal digits only, a pid above 0.
int parse_term_id(const char *id) {
    if (id[0] != 'T' || id[1] == 0)
        return 0;
    long n = 0;
    for (const char *p = id + 1; *p; p++) {
        if (*p < '0' || *p > '9')
            return 0;
        n = n * 10 + (*p - '0');
        // Tested after each digit, so a long run of digits stops early: "T2147483648" is one above
        // INT_MAX and gives 0. "T0" ends as 0 too, the value find_terminal refuses.
        if (n > INT_MAX)
            return 0;
    }
    return static_cast<int>(n);
}

Terminal *find_terminal(int pid) {
    if (pid == 0)
        return nullptr;
    // The list is circular and its head is not part of a Terminal, so the walk stops on coming
    // back to the head; link2term must not be applied to it.
    for (LINK *l = terms_list.next; l != &terms_list; l = l->next) {
        Terminal *t = link2term(l);
        if (term_pid(t) == pid)
            return t;
    }
    return nullptr;
}

// Reads a terminal ID argument; NULL when it names no terminal.
Terminal *read_terminal(InputStream *inp) {
    char id[TEXT_SIZE];
    int len = json_read_string(inp, id, sizeof id);
    json_test_char(inp, 0);
    // A text that fills the buffer or more is refused instead of being matched by its shortened
    // form. The check comes after the separator is consumed, so the caller can go on reading its
    // next argument either way.
    if (len < 0 || len >= static_cast<int>(sizeof id))
        return nullptr;
    return find_terminal(parse_term_id(id));
}

void write_context(OutputStream *out, Terminal *t) {
    char id[32];
    term_id(t, id, sizeof id);
    write_stream(out, '{');
    json_write_string(out, "ProcessID");
    write_stream(out, ':');
    json_write_string(out, pid2id(term_pid(t), 0));
    // ProcessID is written unconditionally before this, so each later member can start with a
    // comma whichever optional ones are left out.
    auto member = [out](const char *name) {
        write_stream(out, ',');
        json_write_string(out, name);
        write_stream(out, ':');
    };
    if (t->pty_type[0]) {
        member("PtyType");
        json_write_string(out, t->pty_type);
    }
    if (t->encoding[0]) {
        member("Encoding");
        json_write_string(out, t->encoding);
    }
    int width = 0;
    int height = 0;
    get_process_tty_win_size(t->prs, &width, &height);
    member("Width");
    json_write_ulong(out, static_cast<unsigned long>(width));
    member("Height");
    json_write_ulong(out, static_cast<unsigned long>(height));
    static const char *const stream_names[] = {"StdInID", "StdOutID", "StdErrID"};
    for (int n = 0; n < 3; n++) {
        const char *sid = get_process_stream_id(t->prs, n);
        if (sid != nullptr) {
            member(stream_names[n]);
            json_write_string(out, sid);
        }
    }
    member("ID");
    json_write_string(out, id);
    write_stream(out, '}');
}

void reply_head(OutputStream *out, const char *token, int err) {
    write_stringz(out, "R");
    write_stringz(out, token);
    write_errno(out, err);
}

// A null t still produces a result field, the JSON null, so the reply has the same shape on
// success and on failure.
void reply_context(OutputStream *out, const char *token, int err, Terminal *t) {
    reply_head(out, token, err);
    if (t != nullptr)
        write_context(out, t);
    else
        json_write_string(out, nullptr);
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void reply_error(OutputStream *out, const char *token, int err) {
    reply_head(out, token, err);
    write_stream(out, MARKER_EOM);
}

// Leaves the message open: the caller adds any further arguments, each followed by a zero, and
// then the end of message.
void event_head(OutputStream *out, const char *name, Terminal *t) {
    char id[32];
    term_id(t, id, sizeof id);
    write_stringz(out, "E");
    write_stringz(out, TERMINALS);
    write_stringz(out, name);
    json_write_string(out, id);
    write_stream(out, 0);
}

void kill_timer(void *arg) {
    Terminal *t = static_cast<Terminal *>(arg);
    kill(term_pid(t), SIGKILL);
    // Posts itself again with the same argument, so after the first delay the kills come at about
    // 10 s, 11 s, 12 s and so on. Only cancel_event in terminal_exited breaks the chain.
    post_event_with_delay(kill_timer, t, KILL_REPEAT_US);
}

// Ends the shell: SIGHUP and SIGKILL later for one that has printed, SIGKILL now for one that
// has not. 0, or the error of kill.
int end_terminal(Terminal *t) {
    int err = 0;
    if (get_process_out_state(t->prs)) {
        if (kill(term_pid(t), SIGHUP) < 0)
            err = errno;
        else if (!t->timer_armed) {
            t->timer_armed = 1;
            post_event_with_delay(kill_timer, t, KILL_DELAY_US);
        }
    } else if (kill(term_pid(t), SIGKILL) < 0) {
        err = errno;
    }
    // From here on channel_close_listener passes this terminal over.
    t->exit_requested = 1;
    return err;
}

void terminal_exited(void *arg) {
    Terminal *t = static_cast<Terminal *>(arg);
    if (t->bcg != nullptr) {
        // An exception while the event is written is caught here, so that the unlocking, unlinking
        // and freeing below still take place.
        Trap trap;
        if (!trap_run(&trap, [&] {
                OutputStream *out = &t->bcg->out;
                event_head(out, "exited", t);
                // The cast turns a negative code into a large unsigned number: -9, for a shell
                // ended by SIGKILL, is sent as 18446744073709551607.
                json_write_uint64(out, static_cast<uint64_t>(get_process_exit_code(t->prs)));
                write_stream(out, 0);
                write_stream(out, MARKER_EOM);
            })) {
            print_trace(LOG_ALWAYS, "Exception sending terminal exited event: %d %s", trap.error,
                        errno_to_str(trap.error));
        }
        broadcast_group_unlock(t->bcg);
    }
    list_remove(&t->link);
    // A timer left pending would later run kill_timer with a pointer to the freed record.
    if (t->timer_armed)
        cancel_event(kill_timer, t, 0);
    channel_unlock_with_msg(t->channel, TERMINALS_LOCK);
    loc_free(t);
}

// Looks for "name=" in env; replaces that entry when told to, else keeps it; appends the entry
// when there is none.
void envp_add(std::vector<std::string> *env, const char *name, const char *value, bool replace) {
    // The "=" belongs to the comparison, so looking for "PATH" does not match "PATHS=x". The
    // search ends at the first match.
    std::string prefix = std::string(name) + "=";
    for (std::string &e : *env) {
        if (e.compare(0, prefix.size(), prefix) == 0) {
            if (replace)
                e = prefix + value;
            return;
        }
    }
    env->push_back(prefix + value);
}

// The shell to start, or NULL with errno set.
const char *choose_shell() {
    static const char bash[] = "/bin/bash";
    // Static because the pointer is returned to the caller and used after this function has ended.
    static char local_bash[64];
    struct stat st;
    if (stat(bash, &st) == 0)
        return bash;
    // Kept at once, since the stat calls below overwrite errno. Other shells are tried only when
    // bash is missing; for another error, such as EACCES, the search ends and that error is
    // reported.
    int err = errno;
    if (err == ENOENT) {
        snprintf(local_bash, sizeof local_bash, "/usr/local%s", bash);
        if (stat(local_bash, &st) == 0)
            return local_bash;
        if (stat("/bin/sh", &st) == 0)
            return "/bin/sh";
    }
    errno = set_fmt_errno(err, "Cannot start %s", bash);
    return nullptr;
}

void command_launch(const char *token, Channel *c) {
    char pty_type[TEXT_SIZE];
    char encoding[TEXT_SIZE];
    json_read_string(&c->inp, pty_type, sizeof pty_type);
    json_test_char(&c->inp, 0);
    json_read_string(&c->inp, encoding, sizeof encoding);
    json_test_char(&c->inp, 0);
    int env_cnt = 0;
    char **client_env = json_read_alloc_string_array(&c->inp, &env_cnt);
    std::vector<std::string> env;
    env.reserve(static_cast<size_t>(env_cnt) + 6);
    for (int i = 0; i < env_cnt; i++)
        env.emplace_back(client_env[i]);
    loc_free(client_env);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);

    const char *shell = choose_shell();
    if (shell == nullptr) {
        reply_context(&c->out, token, errno, nullptr);
        return;
    }
    if (pty_type[0])
        envp_add(&env, "TERM", pty_type, true);
    if (encoding[0])
        envp_add(&env, "LANG", encoding, true);
    envp_add(&env, "SHELL", shell, true);
    // These come from the agent and only fill gaps: a client that sends "HOME=/tmp" keeps it.
    // TERM, LANG and SHELL above replace what the client sent.
    for (const char *name : {"USER", "LOGNAME", "HOME", "PATH"}) {
        const char *value = getenv(name);
        if (value != nullptr)
            envp_add(&env, name, value, false);
    }
    // Holds pointers into the strings of env, so it is filled only after the last envp_add; a
    // later change to env could leave them dangling. The closing null marks the end of the array.
    std::vector<char *> envp;
    envp.reserve(env.size() + 1);
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char *args[] = {const_cast<char *>(shell), const_cast<char *>("-l"), nullptr};

    Terminal *t = static_cast<Terminal *>(loc_alloc_zero(sizeof(Terminal)));
    ProcessStartParams params = {};
    params.envp = envp.data();
    // The agent's own HOME, even when the client's environment gives the shell a different one.
    params.dir = getenv("HOME");
    params.exe = shell;
    params.args = args;
    params.use_terminal = 1;
    params.service = TERMINALS;
    params.exit_callback = terminal_exited;
    params.exit_arg = t;
    int self_attach = 0;
    StartedProcess *prs = nullptr;
    if (start_process(c, &params, &self_attach, &prs) < 0) {
        // Saved before loc_free, which may change errno. No lock has been taken and the record is
        // not linked yet, so freeing it is all the cleanup needed.
        int err = errno;
        loc_free(t);
        reply_context(&c->out, token, err, nullptr);
        return;
    }
    t->prs = prs;
    t->channel = c;
    t->bcg = c->bcg;
    // This reference and the channel lock below are each given back once, in terminal_exited; a
    // new early return after this point would have to undo them.
    if (t->bcg != nullptr)
        broadcast_group_lock(t->bcg);
    channel_lock_with_msg(c, TERMINALS_LOCK);
    strlcpy(t->pty_type, pty_type, sizeof t->pty_type);
    strlcpy(t->encoding, encoding, sizeof t->encoding);
    list_add_first(&t->link, &terms_list);
    reply_context(&c->out, token, 0, t);
}

void command_get_context(const char *token, Channel *c) {
    Terminal *t = read_terminal(&c->inp);
    json_test_char(&c->inp, MARKER_EOM);
    reply_context(&c->out, token, t != nullptr ? 0 : ERR_INV_CONTEXT, t);
}

void command_exit(const char *token, Channel *c) {
    Terminal *t = read_terminal(&c->inp);
    json_test_char(&c->inp, MARKER_EOM);
    reply_error(&c->out, token, t != nullptr ? end_terminal(t) : ERR_INV_CONTEXT);
}

void command_set_win_size(const char *token, Channel *c) {
    Terminal *t = read_terminal(&c->inp);
    long width = json_read_long(&c->inp);
    json_test_char(&c->inp, 0);
    long height = json_read_long(&c->inp);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    int err = 0;
    // Stays 0 on the error paths above the call, so a refused size sends no event.
    int changed = 0;
    if (t == nullptr)
        err = ERR_INV_CONTEXT;
    else if (width < 0 || width > 0xFFFF || height < 0 || height > 0xFFFF)
        err = ERR_INV_NUMBER; // a terminal's size is two 16-bit numbers
    else if (set_process_tty_win_size(t->prs, static_cast<int>(width), static_cast<int>(height),
                                      &changed) < 0)
        err = errno;
    if (changed && t->bcg != nullptr) {
        OutputStream *out = &t->bcg->out;
        event_head(out, "winSizeChanged", t);
        json_write_long(out, width);
        write_stream(out, 0);
        json_write_long(out, height);
        write_stream(out, 0);
        write_stream(out, MARKER_EOM);
    }
    reply_error(&c->out, token, err);
}

void channel_close_listener(Channel *c) {
    // end_terminal does not unlink the record, so l->next is still valid after the call.
    for (LINK *l = terms_list.next; l != &terms_list; l = l->next) {
        Terminal *t = link2term(l);
        if (t->channel != c || t->exit_requested)
            continue;
        char id[32];
        term_id(t, id, sizeof id);
        print_trace(LOG_ALWAYS, "Terminal is left launched: %s", id);
        end_terminal(t);
    }
}

} // namespace

void ini_terminals_service(Protocol *p) {
    // A second list_init would lose the terminals already linked, and a second listener would run
    // twice per closed channel. The command handlers below belong to one protocol and are added on
    // each call.
    if (!service_ready) {
        service_ready = true;
        list_init(&terms_list);
        add_channel_close_listener(channel_close_listener);
    }
    add_command_handler(p, TERMINALS, "getContext", command_get_context);
    add_command_handler(p, TERMINALS, "launch", command_launch);
    add_command_handler(p, TERMINALS, "exit", command_exit);
    add_command_handler(p, TERMINALS, "setWinSize", command_set_win_size);
}
