// The Linux context layer: processes and threads traced with ptrace as DebugContext records.
// It attaches, learns of every stop through the waitpid watcher, follows forks, clones, execs and
// exits, and announces every stop to the context listeners. Memory, registers and ISA are in
// system/linux/linux_memory.h, memory maps in system/linux/proc_maps.h; stopping and resuming on
// request of run control builds on the extension record and the helpers declared here.
//
// It also provides what framework/context.h declares for the Linux layer: init_contexts_sys_dep,
// context_has_state, id2ctx and context_find_from_pid. Dispatch thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "framework/context.h"

struct BreakpointRecord;
struct ContextBreakpoint;
struct ElfFile;
struct Value;

// LinuxContextExtension::attach_mode bits.
// The process was started by the agent and made itself traceable (context_attach_self): no
// PTRACE_ATTACH, and its first stop is the SIGTRAP of its exec.
#define CONTEXT_ATTACH_SELF 0x1
// Processes forked by the debuggee become contexts too; otherwise they are detached.
#define CONTEXT_ATTACH_CHILDREN 0x2
// Do not intercept the process at its first stop.
#define CONTEXT_ATTACH_NO_INTERCEPT 0x4
// Do not suspend at "main".
#define CONTEXT_ATTACH_NO_MAIN 0x8

// LinuxContextExtension::event_code: the ptrace event of the last stop.
#define CONTEXT_EVENT_NONE 0
#define CONTEXT_EVENT_FORK 1
#define CONTEXT_EVENT_VFORK 2
#define CONTEXT_EVENT_CLONE 3
#define CONTEXT_EVENT_EXEC 4
#define CONTEXT_EVENT_VFORK_DONE 5
#define CONTEXT_EVENT_EXIT 6

// PTRACE_SETOPTIONS for every traced task: trace fork, vfork, clone, exec, vfork-done and exit.
#define CONTEXT_PTRACE_OPTIONS 0x7E

// Called at the first stop of an attached process (error 0), or when it exits before that
// (error: its exit code, EINVAL for exit code 0; process is then disposed after the call).
typedef void (*ContextAttachCallBack)(int error, DebugContext *process, void *data);

// The layer's area in every context. Processes and threads use different fields, as noted.
struct LinuxContextExtension {
    int pid; // process ID (process) or thread ID (thread); 0 in contexts that are not tasks
    ContextAttachCallBack attach_callback; // process, until its first stop
    void *attach_data;
    int attach_mode;       // CONTEXT_ATTACH_*; threads copy their process's mode
    int ptrace_options;    // 0 until PTRACE_SETOPTIONS succeeded for the thread
    int event_code;        // CONTEXT_EVENT_* of the last stop
    uint64_t loader_state; // process: the loader state seen at the previous loader breakpoint
    int end_of_step;       // the last stop ended a single step
    // Thread register cache: REGISTER_BUFFER_SIZE bytes each (loc_ heap), freed when the thread
    // exits. A valid or dirty mark is 0xFF.
    uint8_t *regs;
    uint8_t *regs_valid;
    uint8_t *regs_dirty;
    int stepping;         // a single step was issued and its stop has not arrived
    int stop_requests;    // stop requests since the last stop
    int sigstop_posted;   // a SIGSTOP sent by the agent (or expected after attaching) is due
    int kill_sent;        // process: SIGKILL was delivered to one of its threads
    int detach_requested; // detach when the context next resumes
    BreakpointRecord *loader_eventpoint; // process: "$loader_brk"
    BreakpointRecord *main_eventpoint;   // process: "main"
    int sample_timer_posted;             // the profiler sampling timer event is queued
    int sample_requested;                // the next stop is a profiler sampling stop
    char *thread_name; // the kernel's name of the thread (comm), loc_ heap or NULL
    char *extra_info;  // JSON text of the thread's "AdditionalInfo", loc_ heap or NULL
    int announced;     // linked into context_root and the pid hash
    // Process: how its threads ended, from the wait status of the last one seen to exit (all of
    // them report the same status when the process exits or is killed): the exit code, or the
    // signal that killed it (0 when it exited).
    int exit_code;
    int exit_signal;
    // Process: /proc/<pid>/mem, kept open for memory writes from the first one on (mem_fd_open
    // set); closed at exec (the descriptor holds the old image) and when the process exits.
    int mem_fd;
    int mem_fd_open;
};
static_assert(std::is_trivially_destructible_v<LinuxContextExtension>,
              "the extension lives in zero-filled context records");

// The extension of any context created after init_contexts_sys_dep.
LinuxContextExtension *linux_ext(DebugContext *ctx);

// Attaches to process pid (PTRACE_ATTACH unless mode has CONTEXT_ATTACH_SELF). The process
// becomes a context, with its threads, at its first stop, when callback(0, process, data) runs.
// 0, or -1 with errno (ESRCH for a pid that does not exist; nothing is queued then).
int context_attach(int pid, ContextAttachCallBack callback, void *data, int mode);
// PTRACE_TRACEME, in a child between fork and exec. Only async-signal-safe calls (it logs
// nothing: a forked child of a threaded program must not take the log's lock). 0, or -1 with
// errno kept.
int context_attach_self();

// Waits for pid through the waitpid watcher unless a wait for it is already outstanding, so that
// exactly one waitpid is pending per task. The stop handler takes the wait back at every stop;
// whoever resumes a task re-arms it with this call or the next. 0, or -1 with errno.
int context_add_waitpid(int pid);
// The same for a task that was stopped and has just been resumed with a ptrace request that
// succeeded (rearm_waitpid_process: the watcher need not ask the kernel at once). 0, or -1 with
// errno.
int context_rearm_waitpid(int pid);

// A thread is gone (its exit was seen, or it was detached): sends the started event when it was
// stopped, frees its register cache, ends stepping mode and sends its exited event; when that
// was the last live thread of its process, the process gets its exited event too.
void context_thread_exited(DebugContext *thread);

// Closes the /proc/<pid>/mem descriptor a process keeps for writes, if open; the next write
// opens it again (after an exec: on the new image).
void context_close_mem_fd(DebugContext *prs);

// Reads the kernel's name of a thread again and, when it changed, updates its "AdditionalInfo"
// and sends a changed event. Names are read when a thread is created, at exec and exit stops, for
// running threads now and then, and through this when a client asks for the properties.
void context_refresh_thread_name(DebugContext *thread);

// "none", "fork", "vfork", "clone", "exec", "vfork-done", "exit"; "unknown" for other codes
// (logged).
const char *context_event_name(int event_code);

// Calls from this layer into the services built on it (Breakpoints, MemoryMap, RunControl,
// Profiler, hardware breakpoints, ELF, symbol readers, context queries). Every slot is optional:
// NULL means that service is not part of the build, and the layer skips the step (as noted).
typedef void (*ContextEventpointCallBack)(DebugContext *ctx, void *arg);
typedef int (*ContextQueryCallBack)(DebugContext *ctx, const char *value);
// An expression evaluator's resolver of names (ExpressionIdentifierCallBack).
typedef int (*ContextIdentifierCallBack)(DebugContext *ctx, int frame, char *name, Value *v);
struct ContextLayerHooks {
    // Breakpoints. Masking of planted breakpoints in memory accesses (NULL: no masking); 0 or
    // -1 with errno.
    int (*check_breakpoints_on_memory_read)(DebugContext *ctx, uint64_t addr, void *buf,
                                            size_t size);
    int (*check_breakpoints_on_memory_write)(DebugContext *ctx, uint64_t addr, void *buf,
                                             size_t size);
    // Whether a planted software breakpoint is at addr (NULL: none is).
    int (*is_breakpoint_address)(DebugContext *ctx, uint64_t addr);
    int (*unplant_breakpoints)(DebugContext *mem);
    void (*clone_breakpoints_on_process_fork)(DebugContext *parent, DebugContext *child);
    void (*invalidate_breakpoints_on_process_exec)(DebugContext *ctx);
    // Internal eventpoints "$loader_brk" and "main" of each process (NULL: none are made).
    BreakpointRecord *(*create_eventpoint)(const char *location, DebugContext *ctx,
                                           ContextEventpointCallBack callback, void *arg);
    void (*destroy_eventpoint)(BreakpointRecord *bp);
    // MemoryMap: the dynamic loader added or removed modules, or the mappings changed otherwise.
    void (*memory_map_event_module_loaded)(DebugContext *ctx);
    void (*memory_map_event_module_unloaded)(DebugContext *ctx);
    void (*memory_map_event_mapping_changed)(DebugContext *ctx);
    // RunControl (NULL is_intercepted: no thread is intercepted).
    int (*is_intercepted)(DebugContext *ctx);
    void (*set_context_state_name)(DebugContext *ctx, const char *name);
    int (*suspend_by_breakpoint)(DebugContext *ctx, DebugContext *trigger, const char *bp_id,
                                 int skip_prologue);
    // Stop and resume: drops a queued profiler sampling timer of the thread.
    void (*cancel_sample_timer)(DebugContext *ctx);
    // Profiler: attach the stack sampler to a new thread; take a sample at a sampling stop.
    void (*profiler_sst_add)(DebugContext *ctx);
    void (*profiler_sst_sample)(DebugContext *ctx, uint64_t pc);
    // Hardware breakpoints in the debug registers (NULL: none are supported).
    int (*cpu_bp_get_capabilities)(DebugContext *ctx);
    int (*cpu_bp_plant)(ContextBreakpoint *bp);
    int (*cpu_bp_remove)(ContextBreakpoint *bp);
    int (*cpu_bp_on_suspend)(DebugContext *ctx, int *triggered);
    // ELF: the run-time address of the loader's debug structure, 0 when none; *file gets the
    // executable examined (NULL when none).
    uint64_t (*elf_get_debug_structure_address)(DebugContext *ctx, ElfFile **file);
    // Symbol readers: the ISA of the code at addr and the range it holds for (0 or -1/errno).
    int (*get_context_isa)(DebugContext *ctx, uint64_t addr, const char **isa, uint64_t *range_addr,
                           uint64_t *range_size);
    // ContextQuery: registers a named attribute; called for "pid", "tid" and "KernelName" by
    // init_contexts_sys_dep, so it must be set before ini_contexts runs.
    void (*add_context_query_comparator)(const char *name, ContextQueryCallBack callback);
    // Expressions: registers a resolver of names; init_contexts_sys_dep registers the layer's
    // "$loader_brk" and "$loader_state" (NULL: the evaluator does not know them).
    void (*add_identifier_callback)(ContextIdentifierCallBack callback);
    // Breakpoints: a masked write failed after its first `written` bytes; the masking takes back
    // what it recorded for the bytes beyond (NULL: nothing to take back).
    void (*rollback_breakpoints_on_memory_write)(DebugContext *ctx, uint64_t addr, size_t written);
};

// The resolver of "$loader_brk" and "$loader_state" in a Linux process or thread: the loader's
// breakpoint address and its state word in the loader's debug structure, as values in target
// memory (pointer class; the state of a 32-bit program is an integer). Raises ERR_OTHER "Cannot
// access loader data" when there is no debug structure. 0 for any other name or context.
int expression_identifier_callback(DebugContext *ctx, int frame, char *name, Value *v);

// Every non-NULL slot of hooks replaces the current one, so each service registers its own
// designated-initializer record at start-up. The record is copied.
void context_layer_set_hooks(const ContextLayerHooks *hooks);
// The current slots (read-only).
const ContextLayerHooks *context_layer_hooks();
// Tests: empties every slot.
void context_layer_reset_hooks();
