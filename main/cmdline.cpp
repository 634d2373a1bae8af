// The console: its command table, the line reader threads and the hand-shake between them and the
// dispatch thread.
//
// Hand-shake: the reader posts a line (event_cmd_line) and sets line_pending under
// cmdline_mutex; the dispatch thread executes it and, when the command is done (cmd_done), posts
// cmd_done_event, which stores the resolved error, clears line_pending and signals the reader.
// Invariants:
//  1. At most one line is posted, kept or executing at any time (line_pending).
//  2. cmd_done runs exactly once per executed line, except for a line that ends the program.
//  3. wait_connected is the channel whose Connected state ends the command being executed
//     ("connect", "redirect"); if that channel closes first, the command ends with the close.
//  4. Only line_pending and last_error are shared with the reader, under cmdline_mutex.

#include "main/cmdline.h"

#include <pthread.h>

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/peer_server.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trap.h"

namespace {

struct CmdDesc {
    char *cmd;
    char *help;
    CmdLineHandler hnd;
};

CmdDesc *cmds;
int cmd_count;
int cmd_max;

int mode_flag = CMDLINE_MODE_INTERACTIVE;
FILE *infile;
char *host_name;
char *single_command;
int keep_alive_flag;

pthread_mutex_t cmdline_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t cmdline_signal = PTHREAD_COND_INITIALIZER;
bool line_pending; // guarded by cmdline_mutex
int last_error;    // guarded by cmdline_mutex

int cmdline_suspended;
char *cmdline_string; // the line that arrived while suspended

Channel *chan;   // the current connection
Protocol *proto; // given to every channel the console opens
Channel *wait_connected;
const char *wait_connected_what; // the error prefix when wait_connected closes first

int exit_status = -1;
int done_error; // the resolved error of the line that cmd_done finished, for cmd_done_event

// ---- reader side ----

// A line the reader could not take whole; it is refused with this error instead of running.
struct BadLine {
    size_t size;
    bool has_zero;
};

void event_cmd_line(void *arg);
void event_bad_line(void *arg);
void event_exit(void *arg);

void post_line_locked(EventCallBack handler, void *arg) {
    line_pending = true;
    post_event(handler, arg);
}

void wait_line_done_locked() {
    while (line_pending)
        check_error_here(pthread_cond_wait(&cmdline_signal, &cmdline_mutex));
}

// Reads one line without its newline. Returns false at the end of input with nothing read. A
// line longer than CMDLINE_MAX_LINE or holding a zero byte is read to its end and reported in
// *bad (the console takes lines as C strings, so it could neither run it whole nor cut it).
bool read_line(std::string *line, BadLine *bad) {
    line->clear();
    *bad = BadLine{0, false};
    int ch;
    size_t size = 0;
    flockfile(infile);
    while ((ch = getc_unlocked(infile)) != EOF && ch != '\n') {
        size++;
        if (ch == 0)
            bad->has_zero = true;
        if (line->size() < CMDLINE_MAX_LINE)
            line->push_back(static_cast<char>(ch));
    }
    funlockfile(infile);
    if (ch == EOF && size == 0)
        return false;
    if (size > CMDLINE_MAX_LINE)
        bad->size = size;
    while (!line->empty() && (line->back() == '\r' || line->back() == '\n'))
        line->pop_back();
    return true;
}

void *line_reader(void *) {
    qrx_set_thread_name("Interactive");
    std::string line;
    check_error_here(pthread_mutex_lock(&cmdline_mutex));
    for (;;) {
        wait_line_done_locked();
        if (mode_flag == CMDLINE_MODE_INTERACTIVE) {
            fflush(stdout);
            fflush(stderr);
            fputs("> ", stdout);
            fflush(stdout);
        }
        check_error_here(pthread_mutex_unlock(&cmdline_mutex));
        BadLine bad;
        bool got = read_line(&line, &bad);
        check_error_here(pthread_mutex_lock(&cmdline_mutex));
        if (!got) {
            // The end of input runs "exit", and nothing is read after it.
            post_line_locked(event_cmd_line, loc_strdup("exit"));
            break;
        }
        if (bad.size > 0 || bad.has_zero) {
            BadLine *copy = static_cast<BadLine *>(loc_alloc(sizeof(BadLine)));
            *copy = bad;
            post_line_locked(event_bad_line, copy);
        } else {
            post_line_locked(event_cmd_line, loc_strdup(line.c_str()));
        }
    }
    check_error_here(pthread_mutex_unlock(&cmdline_mutex));
    return nullptr;
}

// Posts a line and waits until it is done; returns its error.
int run_line(char *line) {
    check_error_here(pthread_mutex_lock(&cmdline_mutex));
    post_line_locked(event_cmd_line, line);
    wait_line_done_locked();
    int error = last_error;
    check_error_here(pthread_mutex_unlock(&cmdline_mutex));
    return error;
}

// The exit status of an error: its low 8 bits, as the shell sees them, but never 0 for a
// failure (codes such as 0x20100 from a peer's error report would otherwise read as success).
int error_status(int error) {
    if (error == 0)
        return 0;
    int status = error & 0xff;
    return status != 0 ? status : 1;
}

void *single_command_reader(void *) {
    qrx_set_thread_name("Single Cmd");
    int error = run_line(loc_strdup2("connect ", host_name));
    if (error == 0)
        error = run_line(loc_strdup(single_command));
    if (error == 0 && keep_alive_flag)
        return nullptr;
    // The program ends on the dispatch thread, never under running code.
    int *status = static_cast<int *>(loc_alloc(sizeof(int)));
    *status = error_status(error);
    post_event(event_exit, status);
    return nullptr;
}

// ---- dispatch side ----

void cmd_done_event(void *) {
    check_error_here(pthread_mutex_lock(&cmdline_mutex));
    assert(line_pending);
    last_error = done_error;
    line_pending = false;
    check_error_here(pthread_cond_signal(&cmdline_signal));
    check_error_here(pthread_mutex_unlock(&cmdline_mutex));
}

void free_tables() {
    for (int i = 0; i < cmd_count; i++) {
        loc_free(cmds[i].cmd);
        loc_free(cmds[i].help);
    }
    loc_free(cmds);
    cmds = nullptr;
    cmd_count = cmd_max = 0;
}

// Ends the program with status: the event loop returns after the running event and main
// returns the status.
void exit_program(int status) {
    free_tables();
    exit_status = status;
    cancel_event_loop();
}

void event_exit(void *arg) {
    int *status = static_cast<int *>(arg);
    exit_program(*status);
    loc_free(status);
}

bool is_space(char ch) {
    return isspace(static_cast<unsigned char>(ch)) != 0;
}

char *skip_space(char *s) {
    while (is_space(*s))
        s++;
    return s;
}

char *skip_word(char *s) {
    while (*s != 0 && !is_space(*s))
        s++;
    return s;
}

void print_command_list() {
    fprintf(stderr, "Available commands:\n");
    for (int i = 0; i < cmd_count; i++)
        fprintf(stderr, "  %-10s - %s\n", cmds[i].cmd, cmds[i].help);
}

void event_cmd_line(void *arg) {
    char *line = static_cast<char *>(arg);
    if (cmdline_suspended) {
        assert(cmdline_string == nullptr);
        cmdline_string = line;
        return;
    }
    char *p = skip_space(line);
    int error = 0;
    bool pending = false;
    if (*p != 0 && *p != '#') {
        const CmdDesc *desc = nullptr;
        size_t len = 0;
        for (int i = 0; i < cmd_count && desc == nullptr; i++) {
            len = strlen(cmds[i].cmd);
            if (strncmp(p, cmds[i].cmd, len) == 0 && (p[len] == 0 || is_space(p[len]))) {
                desc = &cmds[i];
            }
        }
        if (desc == nullptr) {
            fprintf(stderr, "Unknown command: %s\n", line);
            print_command_list();
            error = ERR_INV_COMMAND;
        } else {
            char *args = skip_space(p + len);
            CmdLineHandler hnd = desc->hnd;
            int r = 0;
            Trap trap;
            errno = 0;
            if (!trap_run(&trap, [&] { r = hnd(args); })) {
                fprintf(stderr, "Unhandled exception: %s\n", errno_to_str(trap.error));
                error = trap.error;
            } else if (r == -1) {
                error = errno != 0 ? errno : ERR_OTHER;
            } else if (r == 1) {
                pending = true;
            } else {
                error = r;
            }
        }
    }
    if (!pending)
        cmd_done(error);
    loc_free(line);
}

void event_bad_line(void *arg) {
    BadLine *bad = static_cast<BadLine *>(arg);
    if (bad->has_zero) {
        fprintf(stderr, "Error: Line contains a zero byte; it is ignored\n");
        cmd_done(EINVAL);
    } else {
        fprintf(stderr, "Error: Line too long (%zu bytes, at most %d); it is ignored\n", bad->size,
                CMDLINE_MAX_LINE);
        cmd_done(ERR_BUFFER_OVERFLOW);
    }
    loc_free(bad);
}

// Ends the command waiting for c to become Connected, if there is one.
void finish_wait_connected(Channel *c, int error) {
    if (wait_connected != c)
        return;
    wait_connected = nullptr;
    cmd_done(error);
}

void console_connected(Channel *c) {
    finish_wait_connected(c, 0);
}

void console_disconnected(Channel *c) {
    if (chan == c)
        chan = nullptr;
    if (wait_connected == c) {
        fprintf(stderr, "Error: %s: %s\n", wait_connected_what, errno_to_str(ERR_CHANNEL_CLOSED));
        finish_wait_connected(c, ERR_CHANNEL_CLOSED);
    }
    if (c->protocol != nullptr)
        protocol_release(c->protocol);
}

bool chan_ready() {
    return chan != nullptr && chan->state == ChannelStateConnected;
}

int report_not_connected() {
    fprintf(stderr, "Error: Channel not connected, use 'connect' command\n");
    errno = ENOTCONN;
    return -1;
}

PeerServer *parse_peer(const char *text) {
    PeerServer *ps = channel_peer_from_url(text);
    if (ps == nullptr) {
        fprintf(stderr, "Error: Cannot parse peer identifier: %s\n", text);
        errno = EINVAL;
    }
    return ps;
}

// ---- commands ----

int cmd_exit(char *) {
    exit_program(0);
    return 1; // the program ends: the line is never finished
}

void display_qrx_reply(Channel *c, void *, int error) {
    if (error != 0) {
        fprintf(stderr, "Reply error %d: %s\n", error, errno_to_str(error));
    } else {
        for (;;) {
            int ch = read_stream(&c->inp);
            if (ch == MARKER_EOM || ch == MARKER_EOS)
                break;
            putchar(ch == 0 ? ' ' : ch);
        }
        putchar('\n');
        fflush(stdout);
    }
    cmd_done(error);
}

// Writes the argument text as protocol arguments: a run of white space outside JSON strings at
// nesting depth 0 separates two arguments; other white space outside strings is dropped.
void write_qrx_arguments(OutputStream *out, const char *text) {
    int depth = 0;
    bool in_string = false;
    bool separator = false;
    for (const char *s = text; *s != 0; s++) {
        const int ch = static_cast<unsigned char>(*s);
        if (in_string) {
            write_stream(out, ch);
            if (ch == '\\' && s[1] != 0) {
                write_stream(out, static_cast<unsigned char>(*++s));
            } else if (ch == '"') {
                in_string = false;
            }
            continue;
        }
        if (is_space(static_cast<char>(ch))) {
            if (depth == 0)
                separator = true;
            continue;
        }
        if (separator) {
            write_stream(out, 0);
            separator = false;
        }
        if (ch == '"') {
            in_string = true;
        } else if (ch == '[' || ch == '{') {
            depth++;
        } else if (ch == ']' || ch == '}') {
            depth--;
        }
        write_stream(out, ch);
    }
    write_stream(out, 0);
}

int cmd_qrx(char *s) {
    if (!chan_ready())
        return report_not_connected();
    char *service = s;
    char *p = skip_word(service);
    if (*p != 0)
        *p++ = 0;
    char *command = skip_space(p);
    p = skip_word(command);
    if (*p != 0)
        *p++ = 0;
    char *args = skip_space(p);
    if (*service == 0 || *command == 0) {
        fprintf(stderr, "Error: Expected at least service and command name arguments\n");
        errno = EINVAL;
        return -1;
    }
    protocol_send_command(chan, service, command, display_qrx_reply, nullptr);
    if (*args != 0)
        write_qrx_arguments(&chan->out, args);
    write_stream(&chan->out, MARKER_EOM);
    return 1;
}

int print_peer(PeerServer *ps, void *) {
    const char *name = peer_server_getprop(ps, "Name", nullptr);
    if (name != nullptr) {
        printf("  %s, %s\n", ps->id, name);
    } else {
        printf("  %s\n", ps->id);
    }
    return 0;
}

int cmd_peers(char *) {
    printf("Peers:\n");
    peer_server_iter(print_peer, nullptr);
    return 0;
}

void print_flags(unsigned flags) {
    static const struct {
        unsigned bit;
        const char *name;
    } names[] = {{PS_FLAG_LOCAL, "local"},
                 {PS_FLAG_PRIVATE, "private"},
                 {PS_FLAG_DISCOVERABLE, "discoverable"}};
    const char *sep = "";
    unsigned rest = flags;
    printf("  ");
    for (const auto &n : names) {
        if ((flags & n.bit) == 0)
            continue;
        printf("%s%s", sep, n.name);
        sep = ", ";
        rest &= ~n.bit;
    }
    if (rest != 0 || flags == 0)
        printf("%s0x%x", sep, rest);
    printf("\n");
}

int cmd_peerinfo(char *s) {
    printf("Peer information: %s\n", s);
    PeerServer *ps = peer_server_find(s);
    if (ps == nullptr) {
        fprintf(stderr, "Error: Cannot find id: %s\n", s);
        errno = ERR_UNKNOWN_PEER;
        return -1;
    }
    printf("  ID: %s\n", ps->id);
    for (unsigned i = 0; i < ps->ind; i++)
        printf("  %s: %s\n", ps->list[i].name, ps->list[i].value);
    print_flags(ps->flags);
    return 0;
}

void connect_done(void *, int error, Channel *c) {
    if (error != 0) {
        fprintf(stderr, "Error: Cannot connect: %s\n", errno_to_str(error));
        cmd_done(error);
        return;
    }
    c->connected = console_connected;
    c->disconnected = console_disconnected;
    protocol_reference(proto);
    c->protocol = proto;
    chan = c;
    wait_connected = c;
    wait_connected_what = "Cannot connect";
    printf(" Connection established with %s\n", c->peer_name != nullptr ? c->peer_name : "");
    channel_start(c);
}

int cmd_connect(char *s) {
    PeerServer *ps = parse_peer(s);
    if (ps == nullptr)
        return -1;
    channel_connect(ps, connect_done, nullptr);
    peer_server_free(ps);
    return 1;
}

void redirect_done(Channel *c, void *, int error) {
    if (error != 0) {
        fprintf(stderr, "Reply error %d: %s\n", error, errno_to_str(error));
        finish_wait_connected(c, error);
    } else {
        // The command ends when the new peer's Hello has made the channel Connected again.
        fflush(stdout);
    }
}

int cmd_redirect(char *s) {
    if (!chan_ready())
        return report_not_connected();
    PeerServer *ps = parse_peer(s);
    if (ps == nullptr)
        return -1;
    wait_connected = chan;
    wait_connected_what = "Cannot redirect";
    send_redirect_command_by_props(chan, ps, redirect_done, nullptr);
    peer_server_free(ps);
    return 1;
}

int cmd_services(char *) {
    if (chan == nullptr) {
        printf(" Not connected to a peer.\n");
        return 0;
    }
    printf(" Remote services = [");
    for (int i = 0; i < chan->peer_service_cnt; i++) {
        printf("%s%s", i > 0 ? ", " : "", chan->peer_service_list[i]);
    }
    printf("]\n");
    return 0;
}

} // namespace

int add_cmdline_cmd(const char *name, const char *help, CmdLineHandler handler) {
    assert(is_dispatch_thread());
    if (name == nullptr || help == nullptr || handler == nullptr) {
        errno = EINVAL;
        return -EINVAL;
    }
    for (int i = 0; i < cmd_count; i++) {
        if (strcmp(cmds[i].cmd, name) == 0) {
            errno = EEXIST;
            return -EEXIST;
        }
    }
    if (cmd_count == cmd_max) {
        cmd_max += 8;
        cmds = static_cast<CmdDesc *>(loc_realloc(cmds, sizeof(CmdDesc) * cmd_max));
    }
    cmds[cmd_count++] = CmdDesc{loc_strdup(name), loc_strdup(help), handler};
    return 0;
}

void open_script_file(const char *name) {
    FILE *f = name != nullptr ? fopen(name, "re") : nullptr;
    if (f == nullptr) {
        fprintf(stderr, "Error: Cannot open script file %s\n", name != nullptr ? name : "<null>");
        exit(1);
    }
    infile = f;
}

void set_single_command(int keep_alive, const char *host, const char *command) {
    if (host == nullptr || command == nullptr) {
        fprintf(stderr, "Error: Cannot send single command\n");
        exit(1);
    }
    keep_alive_flag = keep_alive;
    host_name = loc_strdup(host);
    single_command = loc_strdup(command);
}

void ini_cmdline_handler(int mode, Protocol *protocol) {
    assert(is_dispatch_thread());
    proto = protocol;
    add_cmdline_cmd("exit", "quit the program", cmd_exit);
    add_cmdline_cmd("qrx", "send QRX command", cmd_qrx);
    add_cmdline_cmd("peers", "show list of known peers", cmd_peers);
    add_cmdline_cmd("peerinfo", "show info about a peer", cmd_peerinfo);
    add_cmdline_cmd("connect", "connect a peer", cmd_connect);
    add_cmdline_cmd("redirect", "redirect connection to another peer", cmd_redirect);
    add_cmdline_cmd("services", "display list of services for the current connection",
                    cmd_services);
    mode_flag = mode;
    if (infile == nullptr)
        infile = stdin;
    if (mode == CMDLINE_MODE_SINGLE && (host_name == nullptr || single_command == nullptr)) {
        set_single_command(keep_alive_flag, host_name, single_command);
    }
    pthread_t thread;
    check_error_here(
        pthread_create(&thread, &pthread_create_attr,
                       mode == CMDLINE_MODE_SINGLE ? single_command_reader : line_reader, nullptr));
    check_error_here(pthread_detach(thread));
}

void cmd_done(int error) {
    assert(is_dispatch_thread());
    fflush(stdout);
    done_error = get_error_code(error);
    post_event(cmd_done_event, nullptr);
}

void done_cmdline_cmd(int error) {
    cmd_done(error);
}

void cmdline_suspend() {
    assert(is_dispatch_thread());
    assert(!cmdline_suspended);
    cmdline_suspended = 1;
}

void cmdline_resume() {
    assert(is_dispatch_thread());
    assert(cmdline_suspended);
    cmdline_suspended = 0;
    if (cmdline_string != nullptr) {
        char *line = cmdline_string;
        cmdline_string = nullptr;
        post_event(event_cmd_line, line);
    }
}

int cmdline_exit_status() {
    return exit_status;
}
