// The Processes and ProcessesV1 services.

#include "services/host/processes_service.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "framework/context.h"
#include "framework/errors.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/trap.h"
#include "framework/trace.h"
#include "services/debug/run_ctrl_ops.h"
#include "services/host/process_launch.h"
#include "system/linux/linux_context.h"

// Serves the commands on host processes that arrive over a channel. A handler first reads its
// arguments up to the end-of-message marker, then acts, then writes its reply, so a message that
// fails to parse changes nothing and leaves no half-written reply. Context IDs become pids through
// task_of_id; what is known of a pid then comes from /proc, from the debugger's contexts and from
// the records of started processes. Attaching finishes later: an AttachInfo carries the token and
// the locked channel from the command to attach_done, which sends the reply. Registration at the
// end ties the handlers to both service names.
extern char **environ;

namespace {

// Both names have static storage, because registration passes them on as client data for the start
// handler, which reads them long after ini_processes_service has returned.
const char PROCESSES[] = "Processes";
const char PROCESSES_V1[] = "ProcessesV1";
// Passed to both the lock and the unlock of a channel during an attach, so the two calls carry the
// same label.
const char attach_lock_msg[] = "Processes";

// The service a handler was registered under: its client data.
const char *service_of(void *client_data) {
    return static_cast<const char *>(client_data);
}

// Leaves the message open: the caller adds its own fields, each ended by a zero byte, and then
// MARKER_EOM.
void write_reply_head(OutputStream *out, const char *token, int error) {
    write_stringz(out, "R");
    write_stringz(out, token);
    write_errno(out, error);
}

void write_reply_error(Channel *c, const char *token, int error) {
    write_reply_head(&c->out, token, error);
    write_stream(&c->out, MARKER_EOM);
}

// Takes the zero byte that ends the argument as well, so the next read starts on the next
// argument. The caller still has to consume MARKER_EOM.
void read_id(InputStream *inp, char *id, size_t size) {
    json_read_string(inp, id, size);
    json_test_char(inp, 0);
}

// The only argument, a context ID.
void read_only_id(InputStream *inp, char *id, size_t size) {
    read_id(inp, id, size);
    json_test_char(inp, MARKER_EOM);
}

// The comma goes before the name, so the first member of an object must pass first = true. Members
// that may be absent can then simply be skipped, with no trailing comma to undo.
void write_member_name(OutputStream *out, const char *name, bool first = false) {
    if (!first)
        write_stream(out, ',');
    json_write_string(out, name);
    write_stream(out, ':');
}

// The program as invoked (cmdline up to its first zero), else "[name]" from the status file's
// first line, else the pid.
void process_name(int pid, char *buf, size_t size) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/cmdline", pid);
    FILE *f = fopen(path, "re");
    if (f != nullptr) {
        // One byte is kept back for the terminator. The arguments in cmdline are separated by zero
        // bytes, so "ls", 0, "-l", 0 reads as the string "ls". Kernel threads and zombies have an
        // empty cmdline and fall through to the status file.
        size_t n = fread(buf, 1, size - 1, f);
        fclose(f);
        buf[n] = 0;
        if (buf[0] != 0)
            return;
    }
    snprintf(path, sizeof(path), "/proc/%d/status", pid);
    f = fopen(path, "re");
    if (f != nullptr) {
        char line[256];
        bool ok = fgets(line, sizeof(line), f) != nullptr;
        fclose(f);
        const char *colon = ok ? strchr(line, ':') : nullptr;
        if (colon != nullptr) {
            // The first line looks like "Name:", a tab, "kthreadd" and a newline. What follows the
            // colon keeps the tab and the newline, and the loop turns these into brackets, giving
            // "[kthreadd]".
            snprintf(buf, size, "%s", colon + 1);
            for (char *p = buf; *p != 0; p++) {
                if (*p == '\t')
                    *p = '[';
                else if (*p == '\n')
                    *p = ']';
            }
            return;
        }
    }
    // Reached when neither file gave a name, for instance because the process ended in the
    // meantime; the caller always gets a terminated string.
    snprintf(buf, size, "%d", pid);
}

void write_process_context(OutputStream *out, int pid) {
    char name[256];
    process_name(pid, name, sizeof(name));
    write_stream(out, '{');
    write_member_name(out, "Name", true);
    json_write_string(out, name);
    write_member_name(out, "CanTerminate");
    json_write_boolean(out, 1);
    if (context_find_from_pid(pid, 0) != nullptr) {
        write_member_name(out, "Attached");
        json_write_boolean(out, 1);
    }
    // Processes the agent did not start, or that have already exited, have no record here and so
    // get no stream members.
    StartedProcess *prs = find_started_process(pid);
    if (prs != nullptr) {
        static const char *const names[] = {"StdInID", "StdOutID", "StdErrID"};
        for (int i = 0; i < 3; i++) {
            const char *id = get_process_stream_id(prs, i);
            if (id == nullptr)
                continue;
            write_member_name(out, names[i]);
            json_write_string(out, id);
        }
    }
    write_member_name(out, "ID");
    json_write_string(out, pid2id(pid, 0));
    write_stream(out, '}');
}

// R, token, error, then the process context of pid, or null with an error or without a pid.
void write_context_reply(Channel *c, const char *token, int err, int pid) {
    write_reply_head(&c->out, token, err);
    // Without an error a zero pid still gives null, so getContext answers an ID that names no
    // process with success and null rather than with an error.
    if (pid == 0 || err != 0)
        write_string(&c->out, "null");
    else
        write_process_context(&c->out, pid);
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

// The task an ID names: a process (*thread 0) or a thread (*thread 1); 0 when it names none.
// "P0.<n>" has the thread form without a process, so it names nothing (id2pid gives no parent
// for it, which would make it process n).
int task_of_id(const char *id, int *thread) {
    int parent = 0;
    // For "P12" this gives 12 and leaves parent 0; for "P12.34" it gives thread 34 with parent 12.
    // The dot tells the two forms apart, so "P0.7", with a dot but no parent, ends as 0.
    int pid = id2pid(id, &parent);
    *thread = strchr(id, '.') != nullptr;
    return *thread && parent == 0 ? 0 : pid;
}

// The pid of a process ID; 0 for a thread ID or a text that names no process.
int process_pid(const char *id) {
    int thread = 0;
    int pid = task_of_id(id, &thread);
    // A thread's number must not pass for a pid here, so commands meant for whole processes treat
    // "P12.34" as naming nothing.
    return thread ? 0 : pid;
}

void command_get_context(const char *token, Channel *c) {
    char id[256];
    read_only_id(&c->inp, id, sizeof(id));
    int pid = process_pid(id);
    int err = 0;
    if (pid != 0) {
        char path[64];
        struct stat st;
        snprintf(path, sizeof(path), "/proc/%d", pid);
        // The directory /proc/<pid> exists only while the process does, so a process that has gone
        // is reported with the errno of this call, normally ENOENT.
        if (lstat(path, &st) < 0)
            err = errno;
        else if (!S_ISDIR(st.st_mode))
            err = ERR_INV_CONTEXT;
    }
    write_context_reply(c, token, err, pid);
}

void command_get_children(const char *token, Channel *c) {
    char id[256];
    read_id(&c->inp, id, sizeof(id));
    int attached_only = json_read_boolean(&c->inp);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    OutputStream *out = &c->out;
    DIR *dir = nullptr;
    // Processes are listed only under the empty parent ID; under any other parent the reply is
    // success with null. The test comes first so that /proc is not opened in that case and there
    // is nothing to close.
    if (id[0] != 0 || (dir = opendir("/proc")) == nullptr) {
        write_context_reply(c, token, id[0] != 0 ? 0 : errno, 0);
        return;
    }
    write_reply_head(out, token, 0);
    write_stream(out, '[');
    int cnt = 0;
    while (struct dirent *ent = readdir(dir)) {
        // Process directories are the numeric entries, and a pid has no leading zero. This drops
        // ".", "..", "self", "sys" and the like before atoi sees them.
        if (ent->d_name[0] < '1' || ent->d_name[0] > '9')
            continue;
        int pid = atoi(ent->d_name);
        if (attached_only && context_find_from_pid(pid, 0) == nullptr)
            continue;
        // Counts the IDs written rather than the entries read, since skipped entries must not
        // produce commas.
        if (cnt++ > 0)
            write_stream(out, ',');
        json_write_string(out, pid2id(pid, 0));
    }
    closedir(dir);
    write_stream(out, ']');
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void command_terminate(const char *token, Channel *c) {
    char id[256];
    read_only_id(&c->inp, id, sizeof(id));
    int pid = process_pid(id);
    int err = 0;
    if (pid == 0) {
        err = ERR_INV_CONTEXT;
    } else if (DebugContext *ctx = context_find_from_pid(pid, 0)) {
        // A signal sent to a traced process is reported to its tracer before it takes effect, so
        // an attached process is ended through its debug context, and only others get a plain
        // SIGTERM.
        if (terminate_debug_context(ctx) < 0)
            err = errno;
    } else if (kill(pid, SIGTERM) < 0) {
        err = errno;
    }
    write_reply_error(c, token, err);
}

void command_signal(const char *token, Channel *c) {
    char id[256];
    read_id(&c->inp, id, sizeof(id));
    long sig = json_read_long(&c->inp);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    int thread = 0;
    int pid = task_of_id(id, &thread);
    int err = 0;
    // The range is checked while sig is still a long, before the casts to int. Signal 0 is let
    // through: kill then sends nothing and only reports whether the process exists and may be
    // signalled. If both arguments are bad, the context error wins.
    if (pid == 0 || sig < 0 || sig >= NSIG) {
        err = pid == 0 ? ERR_INV_CONTEXT : EINVAL;
    } else if (thread) {
        // kill addresses a whole process and lets any of its threads take the signal; tkill
        // delivers it to the one thread, so pid holds a thread ID here.
        if (syscall(SYS_tkill, pid, static_cast<int>(sig)) < 0)
            err = errno;
    } else if (kill(pid, static_cast<int>(sig)) < 0) {
        err = errno;
    }
    write_reply_error(c, token, err);
}

void command_get_signal_list(const char *token, Channel *c) {
    char id[256];
    // The ID is read only to get past it in the message; the list is the same for any context.
    read_only_id(&c->inp, id, sizeof(id));
    OutputStream *out = &c->out;
    write_reply_head(out, token, 0);
    write_stream(out, '[');
    int cnt = 0;
    for (int i = 0; i < signal_cnt(); i++) {
        const char *name = signal_name(i);
        const char *desc = signal_description(i);
        // Numbers with neither a name nor a description are left out. "Index" carries i itself, so
        // the gaps do not shift the numbers of later signals.
        if (name == nullptr && desc == nullptr)
            continue;
        if (cnt++ > 0)
            write_stream(out, ',');
        write_stream(out, '{');
        write_member_name(out, "Index", true);
        json_write_long(out, i);
        if (name != nullptr) {
            write_member_name(out, "Name");
            json_write_string(out, name);
        }
        if (desc != nullptr) {
            write_member_name(out, "Description");
            json_write_string(out, desc);
        }
        write_member_name(out, "Code");
        // Going through unsigned keeps a code with its top bit set from being sign-extended into a
        // huge 64-bit number.
        json_write_ulong(out, static_cast<unsigned>(signal_code(i)));
        write_stream(out, '}');
    }
    write_stream(out, ']');
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void command_get_environment(const char *token, Channel *c) {
    json_test_char(&c->inp, MARKER_EOM);
    OutputStream *out = &c->out;
    write_reply_head(out, token, 0);
    write_stream(out, '[');
    // The list is the agent's own environment. environ itself can be null, for example after
    // clearenv, and the array is then empty.
    for (char **e = environ; e != nullptr && *e != nullptr; e++) {
        if (e != environ)
            write_stream(out, ',');
        json_write_string(out, *e);
    }
    write_stream(out, ']');
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

// --- Signal sets ---

void read_sigset_element(InputStream *inp, void *arg) {
    long n = json_read_long(inp);
    // Checked before the narrowing to int, which would otherwise turn 4294967297 into signal 1.
    // The exception leaves the handler, and the sets read so far are freed by the destructors of
    // their owners.
    if (n < INT32_MIN || n > INT32_MAX)
        exception(ERR_INV_NUMBER);
    sigset_set(static_cast<SigSet *>(arg), static_cast<int>(n), 1);
}

// An array of numbers, null or a 64-bit mask into set (cleared first); 0 for null.
int read_sigset(InputStream *inp, SigSet *set) {
    // Clearing works on what the set already holds, so the caller must pass an initialised set,
    // such as the empty ones in SigSetPair.
    sigset_clear(set);
    int ch = json_peek(inp);
    if (ch == '[' || ch == 'n')
        return json_read_array(inp, read_sigset_element, set);
    uint64_t mask = json_read_uint64(inp);
    for (int i = 0; i < 64; i++) {
        // The cast matters: shifting a plain int would be undefined for the upper bits. A mask of
        // 6 has bits 1 and 2 set and gives signals 1 and 2.
        if (mask & (static_cast<uint64_t>(1) << i))
            sigset_set(set, i, 1);
    }
    // A mask of 0 also returns 1. An empty set that was given differs from null: apply_sigsets
    // takes the first as it is and replaces the second with its defaults.
    return 1;
}

void write_sigset(OutputStream *out, const SigSet *set) {
    bool as_mask = true;
    // One member outside 0..63 forces the array form for the whole set. {2, 17} goes out as 4 +
    // 131072 = 131076 and an empty set as 0, while {2, 64} goes out as [2,64].
    for (uint32_t i = 0; i < set->cnt; i++) {
        if (set->buf[i] < 0 || set->buf[i] >= 64)
            as_mask = false;
    }
    if (as_mask) {
        uint64_t mask = 0;
        for (uint32_t i = 0; i < set->cnt; i++)
            mask |= static_cast<uint64_t>(1) << set->buf[i];
        json_write_uint64(out, mask);
        return;
    }
    write_stream(out, '[');
    for (uint32_t i = 0; i < set->cnt; i++) {
        if (i > 0)
            write_stream(out, ',');
        json_write_long(out, set->buf[i]);
    }
    write_stream(out, ']');
}

int signal_by_name(const char *name) {
    for (int i = 0; i < signal_cnt(); i++) {
        const char *n = signal_name(i);
        if (n != nullptr && strcmp(n, name) == 0)
            return i;
    }
    // 0 can stand for "not found" because no real signal has that number.
    return 0;
}

// Signals not to stop when none are given: those that ordinary programs get all the time.
void default_dont_stop(SigSet *set) {
    sigset_clear(set);
    for (const char *name : {"SIGCHLD", "SIGPIPE", "SIGWINCH"}) {
        int n = signal_by_name(name);
        // A name missing from the signal table comes back as 0 and is skipped, so signal 0 does
        // not get into the set.
        if (n > 0)
            sigset_set(set, n, 1);
    }
}

void apply_sigsets(DebugContext *ctx, const SigSet *dont_stop, int set_dont_stop,
                   const SigSet *dont_pass, int set_dont_pass) {
    // A set that was not given has a different default on each side: the don't-stop set falls back
    // to a short list of routine signals, the don't-pass set to empty, so that no signal is
    // withheld from the process.
    if (set_dont_stop)
        sigset_copy(&ctx->dont_stop_signals, dont_stop);
    else
        default_dont_stop(&ctx->dont_stop_signals);
    if (set_dont_pass)
        sigset_copy(&ctx->dont_pass_signals, dont_pass);
    else
        sigset_clear(&ctx->dont_pass_signals);
}

// The process context and each of its threads.
void apply_sigsets_tree(DebugContext *prs, const SigSet *dont_stop, int set_dont_stop,
                        const SigSet *dont_pass, int set_dont_pass) {
    // Each context has signal sets of its own, so setting only the process would leave threads
    // that already exist with their old ones. The children form a ring that ends at the list head
    // inside prs.
    apply_sigsets(prs, dont_stop, set_dont_stop, dont_pass, set_dont_pass);
    for (LINK *l = prs->children.next; l != &prs->children; l = l->next)
        apply_sigsets(cldl2ctxp(l), dont_stop, set_dont_stop, dont_pass, set_dont_pass);
}

void command_get_signal_mask(const char *token, Channel *c) {
    char id[256];
    read_only_id(&c->inp, id, sizeof(id));
    DebugContext *ctx = id2ctx(id);
    OutputStream *out = &c->out;
    // An unknown context still gets three fields, each null, so the reply has the same shape with
    // and without an error.
    write_reply_head(out, token, ctx == nullptr ? ERR_INV_CONTEXT : 0);
    for (int i = 0; i < 3; i++) {
        if (ctx == nullptr)
            write_string(out, "null");
        else
            write_sigset(out, i == 0   ? &ctx->dont_stop_signals
                              : i == 1 ? &ctx->dont_pass_signals
                                       : &ctx->pending_signals);
        write_stream(out, 0);
    }
    write_stream(out, MARKER_EOM);
}

// Sets read from a message, freed whatever the reading raises.
struct SigSetPair {
    SigSet dont_stop = {};
    SigSet dont_pass = {};
    int set_dont_stop = 0;
    int set_dont_pass = 0;
    SigSetPair() = default;
    // A copy would share the buffers of the sets, and both destructors would then free them.
    SigSetPair(const SigSetPair &) = delete;
    SigSetPair &operator=(const SigSetPair &) = delete;
    ~SigSetPair() {
        sigset_clear(&dont_stop);
        sigset_clear(&dont_pass);
    }
};

void command_set_signal_mask(const char *token, Channel *c) {
    char id[256];
    SigSetPair sets;
    read_id(&c->inp, id, sizeof(id));
    sets.set_dont_stop = read_sigset(&c->inp, &sets.dont_stop);
    json_test_char(&c->inp, 0);
    sets.set_dont_pass = read_sigset(&c->inp, &sets.dont_pass);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    // Unlike the start command, this changes only the context named, process or thread; the
    // threads of a process keep their sets.
    DebugContext *ctx = id2ctx(id);
    if (ctx != nullptr)
        apply_sigsets(ctx, &sets.dont_stop, sets.set_dont_stop, &sets.dont_pass,
                      sets.set_dont_pass);
    write_reply_error(c, token, ctx == nullptr ? ERR_INV_CONTEXT : 0);
}

// --- attach, detach, start ---

struct AttachInfo {
    // Locked from attach_info_new until attach_info_free, so the pointer stays usable even if the
    // client disconnects while the attach is under way.
    Channel *channel;
    char token[256];
    int with_context; // start: the reply carries the process context
    SigSet dont_stop;
    SigSet dont_pass;
    int set_dont_stop;
    int set_dont_pass;
};

AttachInfo *attach_info_new(Channel *c, const char *token) {
    // Zeroed memory is a valid start state: empty sets, no masks given, and with_context 0, which
    // is what a plain attach needs. Only the start command fills in more.
    AttachInfo *info = static_cast<AttachInfo *>(loc_alloc_zero(sizeof(AttachInfo)));
    info->channel = c;
    snprintf(info->token, sizeof(info->token), "%s", token);
    channel_lock_with_msg(c, attach_lock_msg);
    return info;
}

void attach_info_free(AttachInfo *info) {
    channel_unlock_with_msg(info->channel, attach_lock_msg);
    sigset_clear(&info->dont_stop);
    sigset_clear(&info->dont_pass);
    loc_free(info);
}

// Completion of both attach and start. It owns the AttachInfo and frees it on every path,
// including when the channel has closed and no reply can be sent. The masks of a start are applied
// before the reply goes out, so the client does not hear of the process before they are in force;
// a plain attach leaves the masks alone.
void attach_done(int error, DebugContext *prs, void *data) {
    AttachInfo *info = static_cast<AttachInfo *>(data);
    Channel *c = info->channel;
    if (error == 0 && info->with_context)
        apply_sigsets_tree(prs, &info->dont_stop, info->set_dont_stop, &info->dont_pass,
                           info->set_dont_pass);
    if (!is_channel_closed(c)) {
        write_reply_head(&c->out, info->token, error);
        if (info->with_context) {
            if (error == 0)
                write_process_context(&c->out, linux_ext(prs)->pid);
            else
                write_string(&c->out, "null");
            write_stream(&c->out, 0);
        }
        write_stream(&c->out, MARKER_EOM);
    }
    attach_info_free(info);
}

void command_attach(const char *token, Channel *c) {
    char id[256];
    read_only_id(&c->inp, id, sizeof(id));
    int thread = 0;
    int pid = task_of_id(id, &thread);
    if (thread) {
        write_reply_error(c, token, ERR_INV_CONTEXT);
        return;
    }
    if (context_find_from_pid(pid, 0) != nullptr) {
        write_reply_error(c, token, ERR_ALREADY_ATTACHED);
        return;
    }
    AttachInfo *info = attach_info_new(c, token);
    // On success the command returns without a reply, which attach_done sends later. On failure
    // the info is freed here, so this relies on the callback not being called as well. errno is
    // saved first because the freeing may overwrite it.
    if (context_attach(pid, attach_done, info, 0) < 0) {
        int err = errno;
        attach_info_free(info);
        write_reply_error(c, token, err);
    }
}

void command_detach(const char *token, Channel *c) {
    char id[256];
    read_only_id(&c->inp, id, sizeof(id));
    DebugContext *ctx = id2ctx(id);
    int err = 0;
    if (ctx == nullptr)
        err = ERR_INV_CONTEXT;
    else if (detach_debug_context(ctx) < 0)
        err = errno;
    write_reply_error(c, token, err);
}

// What the start command reads; freed whatever the reading raises.
struct StartArgs {
    // Members start as null so that the destructor can tell nothing wrong from a read that stopped
    // halfway, and each value is stored here as soon as it has been read.
    char *dir = nullptr;
    char *exe = nullptr;
    char **args = nullptr;
    char **envp = nullptr;
    int attach = 0;
    int mode = 0;
    int use_terminal = 0;
    SigSetPair sets;
    StartArgs() = default;
    StartArgs(const StartArgs &) = delete;
    StartArgs &operator=(const StartArgs &) = delete;
    ~StartArgs() {
        loc_free(dir);
        loc_free(exe);
        loc_free(args);
        loc_free(envp);
    }
};

void read_start_option(InputStream *inp, const char *name, void *arg) {
    StartArgs *a = static_cast<StartArgs *>(arg);
    if (strcmp(name, "Attach") == 0) {
        a->attach = json_read_boolean(inp);
    } else if (strcmp(name, "AttachChildren") == 0) {
        if (json_read_boolean(inp))
            a->mode |= CONTEXT_ATTACH_CHILDREN;
    } else if (strcmp(name, "StopAtEntry") == 0) {
        // The mode bits are negative ones, so only an explicit false sets them. A missing option
        // leaves the stop enabled: {"Attach":true,"StopAtMain":false} gives attach 1 and a mode of
        // just CONTEXT_ATTACH_NO_MAIN.
        if (!json_read_boolean(inp))
            a->mode |= CONTEXT_ATTACH_NO_INTERCEPT;
    } else if (strcmp(name, "StopAtMain") == 0) {
        if (!json_read_boolean(inp))
            a->mode |= CONTEXT_ATTACH_NO_MAIN;
    } else if (strcmp(name, "UseTerminal") == 0) {
        a->use_terminal = json_read_boolean(inp);
    } else if (strcmp(name, "SigDontStop") == 0) {
        a->sets.set_dont_stop = read_sigset(inp, &a->sets.dont_stop);
    } else if (strcmp(name, "SigDontPass") == 0) {
        a->sets.set_dont_pass = read_sigset(inp, &a->sets.dont_pass);
    } else {
        // The value of an unknown option must still be consumed, or the parser would take it for
        // the next member.
        json_skip_object(inp);
    }
}

void read_start_args(InputStream *inp, const char *service, StartArgs *a) {
    a->dir = json_read_alloc_string(inp);
    json_test_char(inp, 0);
    a->exe = json_read_alloc_string(inp);
    json_test_char(inp, 0);
    a->args = json_read_alloc_string_array(inp, nullptr);
    json_test_char(inp, 0);
    a->envp = json_read_alloc_string_array(inp, nullptr);
    json_test_char(inp, 0);
    // The last argument has two forms, told apart by its first character. ProcessesV1 also accepts
    // an options object or null, and null leaves the defaults, with no attach. A plain boolean
    // works under both names.
    int ch = json_peek(inp);
    if (strcmp(service, PROCESSES_V1) == 0 && (ch == '{' || ch == 'n'))
        json_read_struct(inp, read_start_option, a);
    else
        a->attach = json_read_boolean(inp);
    json_test_char(inp, 0);
    json_test_char(inp, MARKER_EOM);
}

void command_start(const char *token, Channel *c, void *client_data) {
    const char *service = service_of(client_data);
    StartArgs a;
    read_start_args(&c->inp, service, &a);

    // Starts zeroed, so no exit callback is installed. The signal sets are not passed here either;
    // they travel in the AttachInfo and are applied by attach_done.
    ProcessStartParams params = {};
    params.envp = a.envp;
    params.dir = a.dir;
    params.exe = a.exe;
    params.args = a.args;
    params.attach = a.attach;
    params.attach_mode = a.mode;
    params.use_terminal = a.use_terminal;
    params.service = service;
    int self_attach = 0;
    StartedProcess *prs = nullptr;
    int err = 0;
    if (start_process(c, &params, &self_attach, &prs) < 0)
        err = errno;
    if (err == 0 && a.attach) {
        int pid = get_process_pid(prs);
        AttachInfo *info = attach_info_new(c, token);
        info->with_context = 1;
        info->set_dont_stop = a.sets.set_dont_stop;
        info->set_dont_pass = a.sets.set_dont_pass;
        // The sets in a are cleared when this function returns, while attach_done needs them
        // later, so the info holds its own.
        sigset_copy(&info->dont_stop, &a.sets.dont_stop);
        sigset_copy(&info->dont_pass, &a.sets.dont_pass);
        // CONTEXT_ATTACH_SELF is added when the child asks to be traced by itself, as
        // start_process reports through self_attach.
        int mode = a.mode | (self_attach ? CONTEXT_ATTACH_SELF : 0);
        if (context_attach(pid, attach_done, info, mode) == 0)
            return;
        err = errno;
        attach_info_free(info);
        // The child stopped itself for a tracer that will never come: it must not stay behind.
        kill(pid, SIGKILL);
        // With attach, start_process leaves waiting for the exit to context_attach, which has just
        // failed. Without this call nobody would reap the killed child, and its "exited" event
        // would not be sent.
        context_add_waitpid(pid);
    }
    // The pid is asked for only on success, because prs can still be NULL when the start failed
    // before or at the fork.
    write_context_reply(c, token, err, err == 0 ? get_process_pid(prs) : 0);
}

// --- ProcessesV1 only ---

void command_set_win_size(const char *token, Channel *c) {
    char id[256];
    read_id(&c->inp, id, sizeof(id));
    long width = json_read_long(&c->inp);
    json_test_char(&c->inp, 0);
    long height = json_read_long(&c->inp);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    int pid = process_pid(id);
    // Only processes the agent started, and that have not exited, have a window size to set;
    // others get ERR_INV_CONTEXT even if they exist on the host.
    StartedProcess *prs = pid != 0 ? find_started_process(pid) : nullptr;
    int err = 0;
    int changed = 0;
    if (prs == nullptr)
        err = ERR_INV_CONTEXT;
    else if (width < 0 || width > 0xFFFF || height < 0 || height > 0xFFFF)
        err = ERR_INV_NUMBER; // a terminal's size is two 16-bit numbers
    else if (set_process_tty_win_size(prs, static_cast<int>(width), static_cast<int>(height),
                                      &changed) < 0)
        err = errno;
    write_reply_error(c, token, err);
}

void command_get_capabilities(const char *token, Channel *c) {
    char id[256];
    read_only_id(&c->inp, id, sizeof(id));
    int err = 0;
    // An empty ID asks for the capabilities in general and needs no process. Any other ID must
    // name a started process that is still running.
    if (id[0] != 0) {
        int pid = process_pid(id);
        if (pid == 0 || find_started_process(pid) == nullptr)
            err = ERR_INV_CONTEXT;
    }
    if (err != 0) {
        write_context_reply(c, token, err, 0);
        return;
    }
    OutputStream *out = &c->out;
    write_reply_head(out, token, 0);
    write_stream(out, '{');
    write_member_name(out, "ID", true);
    json_write_string(out, id);
    write_member_name(out, "CanTerminate");
    json_write_boolean(out, 1);
    write_member_name(out, "CanTerminateAttached");
    json_write_boolean(out, 1);
    write_stream(out, '}');
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

} // namespace

void ini_processes_service(Protocol *p) {
    // Registers the waitpid listener before any command can start a process.
    ini_process_launch();
    for (const char *service : {PROCESSES, PROCESSES_V1}) {
        add_command_handler(p, service, "getContext", command_get_context);
        add_command_handler(p, service, "getChildren", command_get_children);
        add_command_handler(p, service, "terminate", command_terminate);
        add_command_handler(p, service, "signal", command_signal);
        add_command_handler(p, service, "getSignalList", command_get_signal_list);
        add_command_handler(p, service, "getEnvironment", command_get_environment);
        // Only start needs to know which service it was called under, for the form of its last
        // argument and the type of its streams. Client data is not const, so the const is cast
        // away here and put back by service_of; nothing writes through the pointer.
        add_command_handler2(p, service, "start", command_start, const_cast<char *>(service));
        add_command_handler(p, service, "attach", command_attach);
        add_command_handler(p, service, "detach", command_detach);
        add_command_handler(p, service, "getSignalMask", command_get_signal_mask);
        add_command_handler(p, service, "setSignalMask", command_set_signal_mask);
    }
    add_command_handler(p, PROCESSES_V1, "setWinSize", command_set_win_size);
    add_command_handler(p, PROCESSES_V1, "getCapabilities", command_get_capabilities);
}
