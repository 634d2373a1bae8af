// The console: a person or a script talks to a peer over the message protocol. It lists the peers
// that discovery knows, connects to one, shows its services, sends any command with JSON
// arguments and prints the reply, or asks the peer to redirect the connection.
//
// Lines are read by a thread of their own ("Interactive" for script and interactive modes,
// "Single Cmd" for the single-command mode); every line is executed on the dispatch thread, one at
// a time, and the reader waits for each to finish before it reads the next one. Used by the
// client program and by the agent's interactive mode.
#pragma once

#include "framework/protocol.h"

#define CMDLINE_MODE_SCRIPT 0      // lines from the script file, no prompt
#define CMDLINE_MODE_INTERACTIVE 1 // lines from standard input after a "> " prompt
#define CMDLINE_MODE_SINGLE 2      // connect to the host, run one command, exit

// The longest line the console takes (it must fit in one protocol message as well); a longer
// one is refused as a whole with an error and none of it runs.
#define CMDLINE_MAX_LINE 0x1000000

// A command handler gets the text after the command word (white space skipped) in a heap buffer
// that it may change. Results: -1 failed (the error is errno; no errno counts as ERR_OTHER), 0
// done, 1 pending (the handler or its callbacks call cmd_done later, exactly once), any other
// positive value: done with that error code.
typedef int (*CmdLineHandler)(char *args);

// Dispatch thread, once: registers the console commands on top of those already added, stores
// the mode and the Protocol (shared by every channel the console opens) and starts the reader.
// Reads standard input unless open_script_file opened a script; mode 2 needs
// set_single_command first.
void ini_cmdline_handler(int mode, Protocol *proto);

// Dispatch thread. Appends a command; 0, or the negated code with errno set: EINVAL for a NULL
// argument, EEXIST for a name already registered.
int add_cmdline_cmd(const char *name, const char *help, CmdLineHandler handler);

// Opens the script for mode 0; when name is NULL or the file cannot be opened, prints
// "Error: Cannot open script file %s" and exits with status 1.
void open_script_file(const char *name);

// For mode 2: the host to connect to, the command to run and whether the program keeps running
// after it. A NULL host or command prints "Error: Cannot send single command" and exits 1.
void set_single_command(int keep_alive, const char *host, const char *command);

// Dispatch thread. Ends the command being executed with an error code (0: success).
void cmd_done(int error);
void done_cmdline_cmd(int error);

// Dispatch thread. Hold back and release the execution of lines (while the agent's run-control
// lock is held); calls must alternate. A line read meanwhile runs on cmdline_resume.
void cmdline_suspend();
void cmdline_resume();

// The status the console asked the program to exit with ("exit", the end of the input, the end
// of single-command mode), or -1 while it has not. The console ends the event loop when it asks;
// main then returns this status after its own clean-up.
int cmdline_exit_status();
