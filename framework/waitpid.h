// The waitpid watcher: waits for state changes of traced and launched processes on worker threads
// (waitpid with __WALL, so clone children and threads of any of the agent's threads count) and
// hands each result to the registered listeners on the dispatch thread.
//
// One wait is outstanding per added pid. After a stop the watcher waits for that pid again by
// itself, unless a listener calls detach_waitpid_process during the notification; after an exit
// (or a waitpid error) it forgets the pid. Dispatch thread only.
#pragma once

// A waitpid result. exited: the task is gone (exit_code is its exit status, or the errno of a
// failed waitpid, for example ECHILD); signal: the terminating signal of a killed task, or the
// stop signal; event_code: the ptrace event of a stop (status bits 16 and up); syscall: bit 15 of
// a stop's status (a system-call stop under PTRACE_O_TRACESYSGOOD).
typedef void (*WaitpidListener)(int pid, int exited, int exit_code, int signal, int event_code,
                                int syscall, void *client_data);

#define WAITPID_MAX_LISTENERS 8

// Listeners are called in registration order. 0, or -1 with errno when all
// WAITPID_MAX_LISTENERS slots are taken (the listener is not registered).
int add_waitpid_listener(WaitpidListener listener, void *client_data);
// Starts waiting for pid on a worker thread. 0, or -1 with EINVAL for a pid that does not name
// one process (0 or negative: waitpid would report other children under this pid).
int add_waitpid_process(int pid);
// From a listener, during the notification of a stop: do not wait for that pid again; the caller
// re-arms the wait itself later with add_waitpid_process. Has no effect at other times.
void detach_waitpid_process();
