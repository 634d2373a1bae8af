// Process launching: starts a program with its standard streams on virtual streams (over pipes,
// or over a pseudo-terminal), moves their bytes on the worker pool, and reports the exit of every
// process it started. The Processes service starts processes through it, and so can other host
// services (terminals), through start_process and the accessors below. Dispatch thread only.
//
// Streams of a started process, each of the stream type the starter names and with the process's
// ContextID:
//   standard input   clients write, the bytes go to the process; after the stream's end (and
//                    the last write) the input pipe is closed, so the program sees end of file
//                    (a pseudo-terminal stays open: clients send the terminal's EOF character);
//   standard output  clients read what the program writes, in reads of at most 1024 bytes, the
//                    next one 10 ms after the bytes went into the stream;
//   standard error   the same, with pipes only (a terminal has one output).
// At the end of an output the stream gets its end of stream and is deleted, and the descriptor is
// closed; clients still connected read what the stream holds.
//
// Exit: the event "exited" (ContextID, exit code or minus the terminating signal) is sent under
// "Processes" and then "ProcessesV1" to the broadcast group of the channel that started it.
#pragma once

#include <cstdint>

#include "framework/channel.h"
#include "framework/signames.h"

struct StartedProcess; // a process the agent started, from its fork until its exit is seen

typedef void (*ProcessExitCallBack)(void *arg);

// What a starter passes to start_process. Nothing is kept after the call but service, which is
// copied (cut to 255 characters).
struct ProcessStartParams {
    char **envp;      // "name=value" strings, NULL-terminated; NULL keeps the agent's own
    const char *dir;  // working directory; NULL or "" for the agent's own
    const char *exe;  // the program, searched in PATH when it holds no slash
    char **args;      // argv, NULL-terminated; NULL gives {exe}
    int attach;       // the child asks to be traced (the starter then calls context_attach)
    int attach_mode;  // CONTEXT_ATTACH_* for that attach (not used here)
    int use_terminal; // a pseudo-terminal instead of three pipes
    SigSet dont_stop; // given by the starter when set_dont_stop is nonzero
    int set_dont_stop;
    SigSet dont_pass;
    int set_dont_pass;
    const char *service;               // the stream type, the service name the command came in on
    ProcessExitCallBack exit_callback; // installed only when the start succeeds; may be NULL
    void *exit_arg;
};

// Starts the process. 0, or -1 with errno: the error of a system call, or the child's errno
// before exec (ENOENT for a missing program). *self_attach becomes 1 once the status pipe exists
// (with params->attach the child then asks to be traced), *prs the record when the fork
// succeeded (NULL otherwise): a start that failed after the fork still leaves a record whose
// child exits, is reaped and gets its "exited" event. Without attach (or on failure) the record's
// exit is waited for here; with attach, the starter's context_attach waits for it.
int start_process(Channel *c, ProcessStartParams *params, int *self_attach, StartedProcess **prs);

// The started process with that pid that has not exited yet, else NULL.
StartedProcess *find_started_process(int pid);

int get_process_pid(StartedProcess *prs);
// The pseudo-terminal master, or -1 with pipes.
int get_process_tty(StartedProcess *prs);
// Nonzero once a read of the process's output returned bytes.
int get_process_out_state(StartedProcess *prs);
// Valid in the exit callback: the exit status, or minus the terminating signal.
int64_t get_process_exit_code(StartedProcess *prs);
// The stream ID of standard input (n 0), output (1) or error (2), or NULL when that stream's
// record is gone (an output ends at its end of file, the input at the exit) or n is another
// value. In a buffer of the record.
const char *get_process_stream_id(StartedProcess *prs, int n);
void get_process_tty_win_size(StartedProcess *prs, int *width, int *height);
// As the command setWinSize: an unchanged size succeeds with no call; otherwise the process needs
// a terminal (else ERR_OTHER "Process is not connected to sudo-terminal") and TIOCSWINSZ must
// succeed; then *changed is set. 0, or -1 with errno.
int set_process_tty_win_size(StartedProcess *prs, int width, int height, int *changed);

// Registers the waitpid listener once; later calls do nothing. start_process calls it too.
void ini_process_launch();
