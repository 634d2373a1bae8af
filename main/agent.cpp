// The agent program: option handling, the signal thread, the idle check, the listening servers
// and the start-up order of the services. Everything after start-up runs on the dispatch thread
// inside run_event_loop; the loop ends on SIGINT or SIGTERM, on the idle check, or on the
// console's "exit".

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "framework/channel.h"
#include "framework/discovery.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/peer_server.h"
#include "framework/protocol.h"
#include "framework/ssl_cert.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "http/http.h"
#include "main/cmdline.h"
#include "main/test_debuggee.h"
#include "main/framework_init.h"
#include "main/options.h"
#include "main/services_init.h"
#include "services/gdb/gdb_server.h"

namespace {

const char *progname;

// A line that begins with "@" stands for the table of log modes.
const char *const help_text[] = {
    "Usage: agent [OPTION]...",
    "Start Quorum Relay Exchange agent.",
    "  -d               run in daemon mode (output is sent to system logger)",
    "  -i               run in interactive mode",
    "  -L<file>         enable logging, use -L- to send log to stderr",
    "  -l<level>        set log level, the level is comma separated list of:",
    "@",
    "  -s<url>          set agent listening port and protocol, default is TCP:",
    "  -S               print server properties in Json format to stdout",
    "  -g<port>         start GDB Remote Serial Protocol server at the specified TCP port",
    "  -I<idle-seconds> exit if there are no connections for the specified time",
    "  -H<dir>          add HTML directory name",
    "  -c               generate SSL certificate and exit",
    nullptr,
};

uint32_t idle_timeout;
uint32_t idle_count;

// SIGINT and SIGTERM, blocked in every thread and taken by the signal thread.
sigset_t signal_set;

struct AgentOptions {
    std::vector<const char *> urls;
    std::vector<const char *> gdb_confs;
    const char *log_name = nullptr;
    const char *log_modes = nullptr;
    bool daemon = false;
    bool interactive = false;
    bool print_properties = false;
};

void show_help() {
    for (const char *const *line = help_text; *line != nullptr; line++) {
        if ((*line)[0] != '@') {
            fprintf(stderr, "%s\n", *line);
            continue;
        }
        for (const TraceMode *m = trace_mode_table; m->mode != 0; m++) {
            fprintf(stderr, "      %-12s %s (%#x)\n", m->name, m->description, m->mode);
        }
    }
}

// -H: the directory must exist; its canonical path is searched for static pages.
void add_web_directory(const char *value) {
    char *path = canonicalize_file_name(value);
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) {
        const int err = errno;
        fprintf(stderr, "%s: invalid option '-H %s': %s\n", progname, value, errno_to_str(err));
        exit(1);
    }
    add_http_directory(path);
    free(path);
}

void agent_option(int letter, const char *value, void *data) {
    AgentOptions *opt = static_cast<AgentOptions *>(data);
    switch (letter) {
    case 'd':
        opt->daemon = true;
        break;
    case 'i':
        opt->interactive = true;
        break;
    case 'S':
        opt->print_properties = true;
        break;
    case 'L':
        opt->log_name = value;
        break;
    case 'l':
        // In effect at once; parsed again after the services started (they may add modes).
        parse_trace_mode(value, &log_mode);
        opt->log_modes = value;
        break;
    case 's':
        opt->urls.push_back(value);
        break;
    case 'g':
        opt->gdb_confs.push_back(value);
        break;
    case 'I':
        // Base 0: 0x3c and 074 are accepted; text that is no number gives 0 (no idle check).
        idle_timeout = static_cast<uint32_t>(strtol(value, nullptr, 0));
        break;
    case 'H':
        add_web_directory(value);
        break;
    case 'c':
        exit(generate_ssl_certificate() < 0 ? 1 : 0);
    case 'h':
        show_help();
        exit(0);
    default:
        fprintf(stderr, "%s: error: illegal option '%c'\n", progname, letter);
        show_help();
        exit(1);
    }
}

// A leading option argument whose second character is "t" runs the built-in test debuggee.
void check_test_debuggee(int argc, char **argv) {
    for (int i = 1; i < argc && argv[i][0] == '-'; i++) {
        if (argv[i][1] != 't')
            continue;
        test_proc();
        exit(0);
    }
}

void *signal_handler_thread(void *arg) {
    qrx_set_thread_name("Signal Handler");
    const sigset_t *set = static_cast<const sigset_t *>(arg);
    int sig = 0;
    while (sigwait(set, &sig) != 0) {
    }
    exit_event_loop();
    return nullptr;
}

// SIGABRT and SIGILL are synchronous faults: the process must end by the signal on whatever
// thread it arrives, never return to the faulting instruction or carry on as if nothing
// happened. Only async-signal-safe calls here.
void fatal_signal_handler(int sig) {
    signal(sig, SIG_DFL);
    raise(sig);
}

void ini_fatal_signals() {
    struct sigaction sa = {};
    sa.sa_handler = fatal_signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(SIGABRT, &sa, nullptr);
    sigaction(SIGILL, &sa, nullptr);
}

// Blocks SIGINT and SIGTERM in this thread, so that every thread created later has them
// blocked too, and starts the thread that waits for them. SIGCHLD is blocked with them and left
// pending for the waitpid watcher's signalfd; the signal thread does not wait for it.
void ini_signal_thread() {
    sigemptyset(&signal_set);
    sigaddset(&signal_set, SIGINT);
    sigaddset(&signal_set, SIGTERM);
    sigset_t blocked = signal_set;
    sigaddset(&blocked, SIGCHLD);
    if (sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0)
        check_error(errno);
    pthread_t thread;
    check_error(pthread_create(&thread, &pthread_create_attr, signal_handler_thread, &signal_set));
    check_error(pthread_detach(thread));
}

void ini_gdb_servers(const AgentOptions &opt) {
    for (const char *conf : opt.gdb_confs) {
        if (ini_gdb_rsp(conf) < 0) {
            const int err = errno;
            fprintf(stderr, "Cannot create GDB server: %s\n", errno_to_str(err));
            exit(1);
        }
    }
}

void channel_new_connection(ChannelServer *server, Channel *c) {
    protocol_reference(server->protocol);
    c->protocol = server->protocol;
    channel_set_broadcast_group(c, server->bcg);
    channel_start(c);
}

// Opens one listening server; NULL with errno set.
ChannelServer *ini_server(const char *url, Protocol *proto, QRXBroadcastGroup *bcg) {
    ChannelServer *server = nullptr;
    Trap trap;
    if (!trap_run(&trap, [&] {
            PeerServer *ps = channel_peer_from_url(url);
            if (ps == nullptr)
                str_exception(ERR_OTHER, "Invalid server URL");
            peer_server_addprop(ps, loc_strdup("ServiceManagerID"),
                                loc_strdup(get_service_manager_id(proto)));
            server = channel_server(ps);
            if (server == nullptr) {
                const int err = errno != 0 ? errno : ERR_OTHER;
                peer_server_free(ps);
                exception(err);
            }
            server->new_conn = channel_new_connection;
            server->protocol = proto;
            server->bcg = bcg;
        })) {
        return nullptr;
    }
    return server;
}

void print_server_properties(ChannelServer *server) {
    char *json = channel_peer_to_json(server->ps);
    printf("Server-Properties: %s\n", json);
    fflush(stdout);
    print_trace(LOG_ALWAYS, "Server-Properties: %s", json);
    loc_free(json);
}

void check_idle_timeout(void *) {
    if (list_is_empty(&client_connection_root)) {
        idle_count++;
        if (idle_count > idle_timeout) {
            print_trace(LOG_ALWAYS, "No connections for %d seconds, shutting down",
                        static_cast<int>(idle_timeout));
            cancel_event_loop();
            return;
        }
    }
    post_event_with_delay(check_idle_timeout, nullptr, 1000000);
}

// Any closed connection starts the idle count again; an open one only pauses it.
void channel_closed(Channel *) {
    idle_count = 0;
}

} // namespace

int main(int argc, char **argv) {
    ini_framework();
    check_test_debuggee(argc, argv);
    ini_fatal_signals();

    progname = argv[0];
    AgentOptions opt;
    const OptionHandler handler = {.option = agent_option, .data = &opt};
    scan_options(argc, argv, "HILgls", &handler);
    if (opt.urls.empty())
        opt.urls.push_back("TCP:");

    // fork keeps only the calling thread: a daemon must be made before any other thread exists,
    // or SIGINT and SIGTERM would stay blocked in it with nobody waiting for them.
    if (opt.daemon)
        become_daemon();
    ini_signal_thread();
    ini_gdb_servers(opt);
    open_log_file(opt.log_name);

    QRXBroadcastGroup *bcg = broadcast_group_alloc();
    Protocol *proto = protocol_alloc();
    if (opt.interactive)
        ini_cmdline_handler(CMDLINE_MODE_INTERACTIVE, proto);
    ini_services(proto, bcg);

    if (opt.log_modes != nullptr && parse_trace_mode(opt.log_modes, &log_mode) != 0) {
        fprintf(stderr, "Cannot parse log level: %s\n", opt.log_modes);
        exit(1);
    }

    ChannelServer *first = nullptr;
    for (const char *url : opt.urls) {
        ChannelServer *server = ini_server(url, proto, bcg);
        if (server == nullptr) {
            const int err = errno;
            fprintf(stderr, "Cannot create listening port %s: %s\n", url, errno_to_str(err));
            exit(1);
        }
        if (first == nullptr)
            first = server;
    }
    opt.urls.clear();

    if (discovery_start() != 0) {
        print_trace(LOG_ALWAYS, "Cannot start discovery: %s", errno_to_str(errno));
    }
    if (opt.print_properties)
        print_server_properties(first);
    if (opt.daemon)
        close_out_and_err();
    if (idle_timeout != 0) {
        add_channel_close_listener(channel_closed);
        check_idle_timeout(nullptr);
    }

    run_event_loop();
    discovery_stop();
    const int status = cmdline_exit_status();
    return status < 0 ? 0 : status;
}
