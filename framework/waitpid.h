// The waitpid watcher: learns of state changes of traced and launched processes on the dispatch
// thread itself (SIGCHLD through a signalfd watched by the event loop, then non-blocking waitpid
// with __WALL, so clone children and threads of any of the agent's threads count) and hands each
// result to the registered listeners from the event loop.
//
// One wait is outstanding per added pid. After a stop the watcher waits for that pid again by
// itself, unless a listener calls detach_waitpid_process during the notification; after an exit
// (or a waitpid error) it forgets the pid. Tasks that were never added are never reaped, so a
// program may still wait for children of its own with waitpid(pid). Dispatch thread only.
//
// SIGCHLD must be blocked in every thread of the program before its first thread starts (a thread
// that does not block it would take the signal and drop it): the agent does this with its other
// blocked signals, the test programs in their set-up. Every child the program starts must set an
// empty signal mask before exec.
#pragma once

// A waitpid result. exited: the task is gone (exit_code is its exit status, or the errno of a
// failed waitpid, for example ECHILD); signal: the terminating signal of a killed task, or the
// stop signal; event_code: the ptrace event of a stop (status bits 16 and up); syscall: bit 15 of
// a stop's status (a system-call stop under PTRACE_O_TRACESYSGOOD).
typedef void (*WaitpidListener)(int pid, int exited, int exit_code, int signal, int event_code,
                                int syscall, void *client_data);

#define WAITPID_MAX_LISTENERS 8

// Listeners are called in registration order. 0, or -1 with errno when all
// WAITPID_MAX_LISTENERS slots are taken (the listener is not registered). A registration also
// starts the watcher (its signalfd) if it can, so that the descriptor is there from start-up; if
// it cannot, the first add_waitpid_process says why.
int add_waitpid_listener(WaitpidListener listener, void *client_data);
// Starts waiting for pid. 0, or -1 with errno: EINVAL for a pid that does not name one process
// (0 or negative: waitpid would report other children under this pid); a message error when the
// watcher cannot start (SIGCHLD is not blocked in every thread, or no signalfd). A status that is
// already there (or ECHILD for a task that is no child) reaches the listeners from a posted event,
// never from inside this call. Adding a pid that is already waited for changes nothing; adding
// the pid being notified re-arms its wait, whatever detach_waitpid_process said.
int add_waitpid_process(int pid);
// From a listener, during the notification of a stop: do not wait for that pid again; the caller
// re-arms the wait itself later with add_waitpid_process or rearm_waitpid_process. Has no effect
// at other times.
void detach_waitpid_process();
// Waits for pid again after the caller resumed it with a ptrace request that succeeded, so that it
// is still traced by this program and each status it has from now on raises SIGCHLD. When the
// last status of pid was the stop whose notification ended detached, the kernel is not asked at
// once (the one system call a registration costs): the stop was taken, and a later status comes
// with its own SIGCHLD. Otherwise, and while a status may be waiting whose SIGCHLD was read
// already, the same as add_waitpid_process.
int rearm_waitpid_process(int pid);
