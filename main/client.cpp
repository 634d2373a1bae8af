// The client program: the console with a command line, plus discovery so that it knows the peers
// on the network.
//
//   client [-S script | -c command [-h host] [-d]] [-l modes] [-L file]

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "framework/channel.h"
#include "framework/discovery.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/protocol.h"
#include "framework/trace.h"
#include "main/cmdline.h"
#include "main/framework_init.h"
#include "main/options.h"

namespace {

struct ClientOptions {
    const char *progname;
    const char *script;
    const char *command;
    const char *host;
    const char *log_modes;
    const char *log_name;
    int keep_alive;
};

void client_option(int letter, const char *value, void *data) {
    ClientOptions *opt = static_cast<ClientOptions *>(data);
    switch (letter) {
    case 'S':
        opt->script = value;
        break;
    case 'c':
        opt->command = value;
        break;
    case 'h':
        opt->host = value;
        break;
    case 'l':
        // In effect at once; checked again once the console runs (the valid items stay set).
        parse_trace_mode(value, &log_mode);
        opt->log_modes = value;
        break;
    case 'L':
        opt->log_name = value;
        break;
    case 'd':
        opt->keep_alive = 1;
        break;
    default:
        fprintf(stderr, "%s: error: illegal option '%c'\n", opt->progname, letter);
        exit(1);
    }
}

} // namespace

int main(int argc, char **argv) {
    log_mode = 0;
    ini_framework();
    ClientOptions opt = {};
    opt.progname = argv[0];
    opt.host = "localhost";
    opt.log_name = "-";
    const OptionHandler handler = {.option = client_option, .data = &opt};
    scan_options(argc, argv, "SchlL", &handler);
    if (opt.script != nullptr && opt.command != nullptr) {
        fprintf(stderr, "%s: error: illegal option -S and -c are mutually exclusive\n",
                opt.progname);
        exit(1);
    }

    // The client reports locks still held on closed channels.
    channel_set_lock_diagnostics(1);
    open_log_file(opt.log_name);
    if (discovery_start() != 0) {
        print_trace(LOG_ALWAYS, "Cannot start discovery: %s", errno_to_str(errno));
    }
    Protocol *proto = protocol_alloc();

    int mode = CMDLINE_MODE_INTERACTIVE;
    if (opt.script != nullptr) {
        open_script_file(opt.script);
        mode = CMDLINE_MODE_SCRIPT;
    } else if (opt.command != nullptr) {
        set_single_command(opt.keep_alive, opt.host, opt.command);
        mode = CMDLINE_MODE_SINGLE;
    }
    ini_cmdline_handler(mode, proto);

    // The same text gives the same bits as at the first parse: only the verdict is new.
    int parsed = 0;
    if (opt.log_modes != nullptr && parse_trace_mode(opt.log_modes, &parsed) != 0) {
        fprintf(stderr, "Cannot parse log level: %s\n", opt.log_modes);
        exit(1);
    }

    run_event_loop();
    const int status = cmdline_exit_status();
    return status < 0 ? 0 : status;
}
