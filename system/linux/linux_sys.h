// The system-call wrappers of the Linux context layer: ptrace with its errno dance and a hook for
// fault injection in tests, and the small /proc readers (task state, thread-group ID, task list,
// one-line text files). Dispatch thread only (ptrace works only from the tracing thread).
#pragma once

#include <cstddef>
#include <cstdint>

// ptrace(request, pid, addr, data) with errno cleared before the call and read right after it.
// Returns the call's result (the word for PEEK requests) and stores 0 or the call's errno in
// *err, so a PEEK result of -1 is told from a failure by *err alone.
long linux_ptrace(int request, int pid, uint64_t addr, uint64_t data, int *err);

// Tests: a hook called before every linux_ptrace; a nonzero return is taken as the errno of a
// failed call that never reaches the kernel. NULL removes it.
typedef int (*LinuxPtraceFault)(int request, int pid, uint64_t addr);
void linux_ptrace_set_fault(LinuxPtraceFault hook);

// Reads at most size - 1 bytes of the file into buf and terminates them (size >= 1). The byte
// count, or -1 with errno when the file cannot be opened or read.
long linux_read_text(const char *path, char *buf, size_t size);

// The state letter of /proc/<pid>/task/<tid>/stat (R, S, t, T, Z, ...), or 0 when unreadable.
char linux_task_state(int pid, int tid);
// The "Tgid:" of /proc/<tid>/status: the process a task belongs to; tid itself when unreadable.
int linux_task_tgid(int tid);

// Calls visit(tid, arg) for each entry of /proc/<pid>/task in directory order until it returns
// nonzero; returns that value, 0 when every entry was visited, or -1 with errno when the
// directory cannot be opened.
typedef int (*LinuxTaskVisitor)(int tid, void *arg);
int linux_for_each_task(int pid, LinuxTaskVisitor visit, void *arg);
