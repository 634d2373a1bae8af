// The services "Processes" and "ProcessesV1": the processes of the agent's host from /proc, the
// start of processes whose standard streams become virtual streams (services/host/
// process_launch.h), attach and detach of the debugger, signals, the signal masks of debugged
// processes, and the exit of the processes the agent started. Dispatch thread only.
//
// Wire form (replies are R, token, the fields, end of message; a context ID is "P<pid>", and a
// thread ID "P<pid>.<tid>" names no process):
//   getContext id                  -> error, process context or null
//   getChildren parent attached    -> error, array of process IDs or null ("" lists /proc)
//   terminate id                   -> error
//   signal id number               -> error
//   getSignalList id               -> error, [{"Index","Name","Description","Code"}...]
//   getEnvironment                 -> error, array of the agent's "name=value" strings
//   start dir exe args env attach  -> error, process context or null; under ProcessesV1 attach
//                                     may be an options object: "Attach", "AttachChildren",
//                                     "StopAtEntry", "StopAtMain", "UseTerminal", "SigDontStop",
//                                     "SigDontPass"
//   attach id                      -> error
//   detach id                      -> error
//   getSignalMask id               -> error, don't stop, don't pass, pending
//   setSignalMask id stop pass     -> error
//   setWinSize id width height     -> error (ProcessesV1 only)
//   getCapabilities id             -> error, {"ID","CanTerminate","CanTerminateAttached"} or null
//                                     (ProcessesV1 only)
// A process context is {"Name", "CanTerminate", "Attached" (only when a debug context exists),
// "StdInID", "StdOutID", "StdErrID" (the streams of a started process that still exist), "ID"}.
// Signal sets go out as one unsigned 64-bit mask (bit n for signal n), or as an array of numbers
// when a member is outside 0..63; they come in as either form or null.
//
// Only processes can be signalled or terminated: a text that names no process (0x20010) never
// reaches kill(), where process 0 would be the agent's own process group.
#pragma once

struct Protocol;

// Registers the commands under both names (setWinSize and getCapabilities under ProcessesV1
// only), and once the waitpid listener of the started processes.
void ini_processes_service(Protocol *p);
