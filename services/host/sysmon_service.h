// The SysMonitor service: the processes and threads of the agent host as /proc shows them. It
// keeps no state; everything is read when a command arrives, on the dispatch thread, through a
// descriptor of the context's /proc directory (the agent's working directory is never changed).
//
// Commands (each reply is "R", the token, the error field, the result, then the end of message):
//   getContext      context ID; the property object of the process or thread, or null
//   getChildren     parent ID ("" for the top level); an array of context IDs, or null
//   getCommandLine  process ID; the command line as an array of strings, or null
//   getEnvironment  process ID; the environment as an array of strings, or null
// Context IDs are "P<pid>" and "P<pid>.<tid>". A context whose /proc directory is missing is
// ESRCH; one that is not a directory ERR_INV_CONTEXT. getCommandLine and getEnvironment of
// anything but a process, and getChildren of an ID that is neither empty nor a context, give
// ERR_INV_CONTEXT.
#pragma once

#include <cstddef>

#include "framework/protocol.h"

// Registers the four commands on p.
void ini_sys_mon_service(Protocol *p);

// One line of /proc/<pid>/stat, decoded. Fields the line does not have stay 0.
struct SysMonProcStat {
    int pid;
    char name[1024]; // between the first "(" and the last ")"
    char state;
    int ppid, pgrp, session, tty, tpgid;
    unsigned long flags, minflt, cminflt, majflt, cmajflt, utime, stime;
    long cutime, cstime, priority, nice, num_threads, itrealvalue;
    unsigned long starttime, vsize;
    long rss;
    unsigned long rsslim, startcode, endcode, startstack, kstkesp, kstkeip, signal, blocked,
        sigignore, sigcatch, wchan, nswap, cnswap;
    int exit_signal, processor;
    unsigned long rt_priority, policy;
};

// Decodes up to the first 1023 bytes of a stat line (any bytes, zero bytes included); the
// fields after the command name are read only when the line has a "(" and a ")" after it.
// Returns 1 when the name was found, else 0.
int sys_mon_parse_stat(const char *text, size_t len, SysMonProcStat *st);
