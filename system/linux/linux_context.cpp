// The Linux context layer: attaching, stops, new tasks and exits.
#include "system/linux/linux_context.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/streams.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "framework/waitpid.h"
#include "services/elf/elf.h"
#include "services/expressions/expression_value.h"
#include "services/symbols/symbols_mux.h"
#include "system/linux/linux_memory.h"
#include "system/linux/linux_sys.h"

namespace {

constexpr unsigned PID_HASH_SIZE = 4095;
constexpr unsigned long THREAD_NAME_PERIOD_US = 2000000;
constexpr size_t THREAD_NAME_MAX = 127;

// State machine of a traced task, as this layer sees it:
// 1. A process context is on attach_list from context_attach to its first stop (ref_count 0);
//    a forked child that is not debugged is on detach_list until its first stop (ref_count 1).
// 2. From its announcement (created event) to its exited event a context is in context_root and
//    in pid_hash, and holds one reference on itself.
// 3. Every live task has at most one outstanding waitpid (waiting_pids); the stop handler takes
//    it back at each stop, and whoever resumes the task re-arms it (context_add_waitpid).
// 4. A thread is stopped (ctx->stopped) from its stopped event until its started event; only
//    then are its registers read or written.
size_t ext_offset = 0;
size_t hash_ext_offset = 0;
bool initialized = false;

LINK pid_hash[PID_HASH_SIZE];
LINK attach_list = {&attach_list, &attach_list};
LINK detach_list = {&detach_list, &detach_list};
ContextLayerHooks hooks;
// Pids with a wait outstanding; a pointer, so that no global object has a destructor.
std::unordered_set<int> *waiting_pids = nullptr;

LINK *hash_link(DebugContext *ctx) {
    return context_ext<LINK>(ctx, hash_ext_offset);
}

DebugContext *hashl2ctx(LINK *link) {
    return reinterpret_cast<DebugContext *>(reinterpret_cast<char *>(link) - hash_ext_offset);
}

LINK *pid_bucket(int pid) {
    return &pid_hash[static_cast<unsigned>(pid) % PID_HASH_SIZE];
}

// Links a context into context_root and the pid hash. The reference it holds on itself until its
// exited event is taken here, unless the caller gave it one already (a forked child).
void announce(DebugContext *ctx, bool take_ref) {
    list_add_last(&ctx->context_link, &context_root);
    list_add_first(hash_link(ctx), pid_bucket(linux_ext(ctx)->pid));
    linux_ext(ctx)->announced = 1;
    if (take_ref)
        ctx->ref_count++;
}

DebugContext *find_on_list(LINK *list, int pid) {
    for (LINK *l = list->next; l != list; l = l->next) {
        DebugContext *ctx = ctxl2ctxp(l);
        if (linux_ext(ctx)->pid == pid)
            return ctx;
    }
    return nullptr;
}

void pid_hash_context_exited(DebugContext *ctx, void *) {
    LINK *link = hash_link(ctx);
    if (link->next != nullptr)
        list_remove(link);
    // An exited or detached process is written no more.
    if (ctx->parent == nullptr)
        context_close_mem_fd(ctx);
}

void free_register_cache(LinuxContextExtension *ext) {
    loc_free(ext->regs);
    loc_free(ext->regs_valid);
    loc_free(ext->regs_dirty);
    ext->regs = ext->regs_valid = ext->regs_dirty = nullptr;
}

void event_context_disposed(DebugContext *ctx, void *) {
    LinuxContextExtension *ext = linux_ext(ctx);
    loc_free(ext->thread_name);
    loc_free(ext->extra_info);
    ext->thread_name = ext->extra_info = nullptr;
    context_close_mem_fd(ctx);
    // A thread that never saw its exit (a test, an aborted attach) still owns its cache.
    free_register_cache(ext);
}

const ContextEventListener disposed_listener = {
    .context_created = nullptr,
    .context_exited = nullptr,
    .context_stopped = nullptr,
    .context_started = nullptr,
    .context_changed = nullptr,
    .context_disposed = event_context_disposed,
};
const ContextEventListener hash_listener = {
    .context_created = nullptr,
    .context_exited = pid_hash_context_exited,
    .context_stopped = nullptr,
    .context_started = nullptr,
    .context_changed = nullptr,
    .context_disposed = nullptr,
};

// Eventpoint records of a process, made when it is announced and destroyed when it exits.
void loader_eventpoint_hit(DebugContext *ctx, void *);
void main_eventpoint_hit(DebugContext *ctx, void *);

void create_eventpoints(DebugContext *prs) {
    if (hooks.create_eventpoint == nullptr)
        return;
    LinuxContextExtension *ext = linux_ext(prs);
    ext->loader_eventpoint =
        hooks.create_eventpoint("$loader_brk", prs, loader_eventpoint_hit, nullptr);
    ext->main_eventpoint = hooks.create_eventpoint("main", prs, main_eventpoint_hit, nullptr);
}

void destroy_eventpoints(DebugContext *prs) {
    LinuxContextExtension *ext = linux_ext(prs);
    if (hooks.destroy_eventpoint != nullptr) {
        if (ext->loader_eventpoint != nullptr)
            hooks.destroy_eventpoint(ext->loader_eventpoint);
        if (ext->main_eventpoint != nullptr)
            hooks.destroy_eventpoint(ext->main_eventpoint);
    }
    ext->loader_eventpoint = ext->main_eventpoint = nullptr;
}

void set_state_name(DebugContext *ctx, const char *name) {
    if (hooks.set_context_state_name != nullptr)
        hooks.set_context_state_name(ctx, name);
}

void mapping_changed(DebugContext *prs) {
    if (hooks.memory_map_event_mapping_changed != nullptr)
        hooks.memory_map_event_mapping_changed(prs);
}

// The kernel's name of a thread as JSON for the "AdditionalInfo" property: a blank, then the
// name, as one JSON string. loc_ heap.
char *thread_info_json(const char *name) {
    ByteArrayOutputStream buf;
    OutputStream *out = create_byte_array_output_stream(&buf);
    char *text = loc_strdup2(" ", name);
    json_write_string(out, text);
    loc_free(text);
    write_stream(out, 0);
    char *data = nullptr;
    get_byte_array_output_stream_data(&buf, &data, nullptr);
    return data;
}

void posted_changed_event(void *arg) {
    auto *ctx = static_cast<DebugContext *>(arg);
    if (!ctx->exited)
        send_context_changed_event(ctx);
    context_unlock(ctx);
}

// Reads the thread's comm again. A changed name sends the changed event now, or, with post (the
// caller is in the middle of writing the properties out), from a posted event. With keep, a
// failed read (a task that is gone) keeps the name known so far.
void update_thread_name(DebugContext *ctx, bool post = false, bool keep = false) {
    LinuxContextExtension *ext = linux_ext(ctx);
    if (ctx->parent == nullptr)
        return;
    char path[96];
    char buf[THREAD_NAME_MAX + 2];
    snprintf(path, sizeof(path), "/proc/%d/task/%d/comm", linux_ext(ctx->parent)->pid, ext->pid);
    long n = linux_read_text(path, buf, sizeof(buf));
    if (n < 0 && keep)
        return;
    if (n < 0)
        buf[0] = 0;
    buf[strcspn(buf, "\n")] = 0;
    buf[THREAD_NAME_MAX] = 0;
    size_t len = strlen(buf);
    while (len > 0 && static_cast<unsigned char>(buf[len - 1]) < '!')
        buf[--len] = 0;
    const char *name = len > 0 ? buf : nullptr;
    const char *old = ext->thread_name;
    if (name == nullptr ? old == nullptr : old != nullptr && strcmp(old, name) == 0)
        return;
    loc_free(ext->thread_name);
    loc_free(ext->extra_info);
    ext->thread_name = name != nullptr ? loc_strdup(name) : nullptr;
    ext->extra_info = name != nullptr ? thread_info_json(name) : nullptr;
    if (!ext->announced)
        return;
    if (post) {
        context_lock(ctx);
        post_event(posted_changed_event, ctx);
    } else {
        send_context_changed_event(ctx);
    }
}

void thread_name_timer(void *) {
    for (LINK *l = context_root.next; l != &context_root; l = l->next) {
        DebugContext *ctx = ctxl2ctxp(l);
        if (ctx->parent != nullptr && !ctx->exited && !ctx->stopped)
            update_thread_name(ctx);
    }
    post_event_with_delay(thread_name_timer, nullptr, THREAD_NAME_PERIOD_US);
}

DebugContext *add_thread(DebugContext *prs, DebugContext *creator, int tid) {
    LinuxContextExtension *pext = linux_ext(prs);
    DebugContext *ctx = create_context(pid2id(tid, pext->pid));
    LinuxContextExtension *ext = linux_ext(ctx);
    ext->pid = tid;
    ext->sigstop_posted = 1;
    ext->attach_mode = pext->attach_mode;
    ext->regs = static_cast<uint8_t *>(loc_alloc_zero(REGISTER_BUFFER_SIZE));
    ext->regs_valid = static_cast<uint8_t *>(loc_alloc_zero(REGISTER_BUFFER_SIZE));
    ext->regs_dirty = static_cast<uint8_t *>(loc_alloc_zero(REGISTER_BUFFER_SIZE));
    ctx->process = prs;
    ctx->name = loc_printf("%d", tid);
    ctx->register_access |= REG_ACCESS_RD_STOP | REG_ACCESS_WR_STOP;
    ctx->creator = creator;
    ctx->big_endian = prs->big_endian;
    if (creator != nullptr) {
        sigset_copy(&ctx->dont_stop_signals, &creator->dont_stop_signals);
        sigset_copy(&ctx->dont_pass_signals, &creator->dont_pass_signals);
        context_lock(creator);
    }
    ctx->parent = prs;
    context_lock(prs);
    if (pext->detach_requested) {
        ctx->exiting = 1;
        ext->detach_requested = 1;
    } else if ((ext->attach_mode & CONTEXT_ATTACH_NO_INTERCEPT) == 0 &&
               (creator == nullptr || creator->process != prs)) {
        ctx->pending_intercept = 1;
    }
    list_add_last(&ctx->sibling_link, &prs->children);
    update_thread_name(ctx);
    announce(ctx, true);
    if (hooks.profiler_sst_add != nullptr)
        hooks.profiler_sst_add(ctx);
    print_trace(LOG_EVENTS, "event: new context %#lx, id %s", reinterpret_cast<unsigned long>(ctx),
                ctx->id);
    send_context_created_event(ctx);
    return ctx;
}

// A process context that is not linked anywhere yet.
DebugContext *new_process_context(int pid, int mode) {
    DebugContext *prs = create_context(pid2id(pid, 0));
    LinuxContextExtension *ext = linux_ext(prs);
    ext->pid = pid;
    ext->attach_mode = mode;
    prs->memory_access |= MEM_ACCESS_INSTRUCTION | MEM_ACCESS_DATA | MEM_ACCESS_USER |
                          MEM_ACCESS_RD_STOP | MEM_ACCESS_WR_STOP;
    prs->process = prs;
    prs->name = loc_printf("%d", pid);
    return prs;
}

// Announces a process at its first stop (or at its fork, when children are debugged).
void announce_process(DebugContext *prs, bool take_ref) {
    elf_invalidate();
    announce(prs, take_ref);
    send_context_created_event(prs);
    create_eventpoints(prs);
}

void ptrace_error(const char *request, int pid, int err) {
    print_trace(LOG_ALWAYS, "error: ptrace(%s) failed: pid %d, error %d %s", request, pid, err,
                errno_to_str(err));
}

int attach_other_task(int tid, void *arg) {
    int pid = *static_cast<int *>(arg);
    if (tid == pid)
        return 0;
    int err = 0;
    if (linux_ptrace(PTRACE_ATTACH, tid, 0, 0, &err) < 0)
        ptrace_error("PTRACE_ATTACH", tid, err);
    context_add_waitpid(tid);
    return 0;
}

// A task of the process that has no live thread context: a clone whose event was lost to a
// SIGKILL, or one attached at the first stop whose own stop has not arrived yet.
struct UntrackedTask {
    DebugContext *prs;
    int tid;
};

int find_untracked(int tid, void *arg) {
    auto *s = static_cast<UntrackedTask *>(arg);
    if (context_find_from_pid(tid, 1) != nullptr)
        return 0;
    s->tid = tid;
    return 1;
}

int untracked_task(DebugContext *prs) {
    UntrackedTask s = {prs, 0};
    linux_for_each_task(linux_ext(prs)->pid, find_untracked, &s);
    return s.tid;
}

void event_pid_stopped(int pid, int signal, int event_code, int syscall);

// A fork, vfork or clone of thread ctx created task tid.
void new_task(DebugContext *ctx, int tid) {
    LinuxContextExtension *ext = linux_ext(ctx);
    DebugContext *prs = ctx->process;
    context_add_waitpid(tid);
    if (linux_task_tgid(tid) != tid) {
        add_thread(prs, ctx, tid);
        return;
    }
    DebugContext *child = new_process_context(tid, ext->attach_mode & ~CONTEXT_ATTACH_SELF);
    child->creator = ctx;
    context_lock(ctx);
    child->big_endian = prs->big_endian;
    sigset_copy(&child->dont_stop_signals, &ctx->dont_stop_signals);
    sigset_copy(&child->dont_pass_signals, &ctx->dont_pass_signals);
    child->ref_count = 1;
    if (hooks.clone_breakpoints_on_process_fork != nullptr)
        hooks.clone_breakpoints_on_process_fork(prs, child);
    if (ext->attach_mode & CONTEXT_ATTACH_CHILDREN) {
        // The reference set above becomes the one an announced context holds on itself.
        announce_process(child, false);
        add_thread(child, ctx, tid);
    } else {
        list_add_first(&child->context_link, &detach_list);
    }
}

void fork_event(DebugContext *ctx, int pid, int event_code) {
    int err = 0;
    unsigned long msg = 0;
    linux_ptrace(PTRACE_GETEVENTMSG, pid, 0, reinterpret_cast<uint64_t>(&msg), &err);
    int tid = static_cast<int>(msg);
    if (err == ESRCH || (err == 0 && msg == SIGKILL)) {
        tid = untracked_task(ctx->process);
        if (tid == 0) {
            print_trace(LOG_ALWAYS, "cannot trace %s - aborted by SIGKILL",
                        context_event_name(event_code));
            return;
        }
    } else if (err != 0) {
        print_trace(LOG_ALWAYS, "error: ptrace(PTRACE_GETEVENTMSG) failed; pid %d, error %d %s",
                    pid, err, errno_to_str(err));
        return;
    }
    if (tid > 0)
        new_task(ctx, tid);
}

// An exec stop of thread ctx. A thread other than the leader that calls exec takes over the
// leader's thread ID (the kernel reports the former ID in the event message) and every other
// thread is destroyed: the context of the former ID ends here, and the leader's context, which
// may have seen its own exit stop, lives on as the thread that runs the new program. The other
// threads report their exits through their own waits.
void exec_event(DebugContext *ctx, int pid) {
    DebugContext *prs = ctx->process;
    // The kept memory descriptor holds the image that is gone.
    context_close_mem_fd(prs);
    int err = 0;
    unsigned long former = 0;
    linux_ptrace(PTRACE_GETEVENTMSG, pid, 0, reinterpret_cast<uint64_t>(&former), &err);
    if (err == 0 && former != 0 && static_cast<int>(former) != pid) {
        DebugContext *old = context_find_from_pid(static_cast<int>(former), 1);
        if (old != nullptr && old->process == prs) {
            print_trace(LOG_EVENTS, "event: ctx %#lx, id %s took over thread %d by exec",
                        reinterpret_cast<unsigned long>(old), old->id, pid);
            // Its wait stays outstanding until the kernel answers it (ECHILD): should the ID be
            // reused meanwhile, that one wait serves the new task.
            linux_ext(ctx)->sigstop_posted = linux_ext(old)->sigstop_posted;
            old->exiting = 1;
            context_thread_exited(old);
        }
        if (!linux_ext(ctx)->detach_requested && !linux_ext(prs)->kill_sent && ctx->exiting) {
            ctx->exiting = 0;
            set_state_name(ctx, nullptr);
        }
    }
    if (hooks.invalidate_breakpoints_on_process_exec != nullptr)
        hooks.invalidate_breakpoints_on_process_exec(ctx);
    send_context_changed_event(ctx);
    mapping_changed(prs);
}

void exit_event(DebugContext *ctx) {
    LinuxContextExtension *ext = linux_ext(ctx);
    DebugContext *prs = ctx->process;
    if (linux_ext(prs)->kill_sent) {
        int tid = untracked_task(prs);
        char state = tid != 0 ? linux_task_state(linux_ext(prs)->pid, tid) : 0;
        if (state != 0) {
            DebugContext *other = add_thread(prs, ctx, tid);
            other->exiting = 1;
            if (waiting_pids->count(tid) != 0) {
                // Its stop or exit arrives through the wait already outstanding.
            } else if (state == 'T' || state == 't') {
                event_pid_stopped(tid, SIGSTOP, 0, 0);
            } else {
                context_add_waitpid(tid);
            }
        }
    }
    ctx->exiting = 1;
    if (ext->regs_dirty != nullptr)
        memset(ext->regs_dirty, 0, REGISTER_BUFFER_SIZE);
    set_state_name(ctx, "Zombie");
}

// The first stop of a process that waited on attach_list; returns its first thread.
DebugContext *first_stop(DebugContext *prs, int signal) {
    LinuxContextExtension *pext = linux_ext(prs);
    int pid = pext->pid;
    list_remove(&prs->context_link);
    announce_process(prs, true);
    DebugContext *ctx = add_thread(prs, nullptr, pid);
    if (signal == SIGTRAP && (pext->attach_mode & CONTEXT_ATTACH_SELF))
        linux_ext(ctx)->sigstop_posted = 0;
    if (linux_for_each_task(pid, attach_other_task, &pid) < 0)
        print_trace(LOG_ALWAYS, "error: cannot list threads of pid %d: %s", pid,
                    errno_to_str(errno));
    ContextAttachCallBack callback = pext->attach_callback;
    void *data = pext->attach_data;
    pext->attach_callback = nullptr;
    pext->attach_data = nullptr;
    if (callback != nullptr)
        callback(0, prs, data);
    return ctx;
}

// A forked child that is not debugged: detached at its first stop.
void detach_child(DebugContext *prs) {
    int pid = linux_ext(prs)->pid;
    list_remove(&prs->context_link);
    if (hooks.unplant_breakpoints != nullptr)
        hooks.unplant_breakpoints(prs);
    prs->exited = 1;
    int err = 0;
    if (linux_ptrace(PTRACE_DETACH, pid, 0, 0, &err) < 0)
        ptrace_error("PTRACE_DETACH", pid, err);
    context_unlock(prs);
}

void event_pid_stopped(int pid, int signal, int event_code, int syscall) {
    (void)syscall;
    print_trace(LOG_EVENTS, "event: pid %d stopped, signal %d, event %s", pid, signal,
                context_event_name(event_code));
    detach_waitpid_process();

    DebugContext *ctx = context_find_from_pid(pid, 1);
    if (ctx == nullptr) {
        DebugContext *prs = find_on_list(&attach_list, pid);
        if (prs != nullptr) {
            ctx = first_stop(prs, signal);
        } else if ((prs = context_find_from_pid(linux_task_tgid(pid), 0)) != nullptr) {
            ctx = add_thread(prs, nullptr, pid);
        } else if ((prs = find_on_list(&detach_list, pid)) != nullptr) {
            detach_child(prs);
            return;
        } else {
            return;
        }
    }

    LinuxContextExtension *ext = linux_ext(ctx);
    if (signal == SIGSTOP)
        ext->sigstop_posted = 0;
    ext->stop_requests = 0;
    if (ext->ptrace_options == 0) {
        int err = 0;
        if (linux_ptrace(PTRACE_SETOPTIONS, pid, 0, CONTEXT_PTRACE_OPTIONS, &err) == 0) {
            ext->ptrace_options = CONTEXT_PTRACE_OPTIONS;
        } else {
            print_trace(LOG_ALWAYS, "error: ptrace(PTRACE_SETOPTIONS) failed: pid %d, error %s",
                        pid, errno_to_str(err));
        }
    }

    switch (event_code) {
    case CONTEXT_EVENT_FORK:
    case CONTEXT_EVENT_VFORK:
    case CONTEXT_EVENT_CLONE:
        // The fork hooks tell a vfork (shared memory) from a fork by the creator's event.
        ext->event_code = event_code;
        fork_event(ctx, pid, event_code);
        break;
    case CONTEXT_EVENT_EXEC:
        exec_event(ctx, pid);
        break;
    case CONTEXT_EVENT_EXIT:
        exit_event(ctx);
        break;
    default:
        break;
    }

    // SIGTRAP and SIGSTOP belong to the debugger and are never delivered.
    int exception = 0;
    if (signal != SIGTRAP && signal != SIGSTOP && signal > 0) {
        sigset_set(&ctx->pending_signals, signal, 1);
        if (!sigset_get(&ctx->dont_stop_signals, signal)) {
            exception = 1;
            if (hooks.is_intercepted == nullptr || !hooks.is_intercepted(ctx))
                ctx->pending_intercept = 1;
        }
    }

    // A name changes at exec, or when the thread renames itself: that is seen by the timer while
    // it runs, by a client that asks, and at its exit stop, where it is shown for the last time.
    if (event_code == CONTEXT_EVENT_EXEC || event_code == CONTEXT_EVENT_EXIT)
        update_thread_name(ctx);
    ext->end_of_step = 0;
    ext->event_code = event_code;
    ctx->signal = signal;
    ctx->stopped_by_breakpoint = 0;
    ctx->hardware_hits = nullptr;
    ctx->stopped_by_exception = exception;
    ctx->stopped = 1;
    if (ext->regs_valid != nullptr)
        memset(ext->regs_valid, 0, REGISTER_BUFFER_SIZE);
    uint64_t pc = 0;
    get_PC(ctx, &pc);
    print_trace(LOG_EVENTS, "event: pid %d stopped at PC = %#lx", pid,
                static_cast<unsigned long>(pc));

    int hw_hit = 0;
    if (hooks.cpu_bp_on_suspend != nullptr && hooks.cpu_bp_on_suspend(ctx, &hw_hit) < 0) {
        print_trace(LOG_ALWAYS, "error: reading hardware breakpoint hits of %s failed: %s", ctx->id,
                    errno_to_str(errno));
    }

    if (event_code == CONTEXT_EVENT_NONE && signal == SIGTRAP) {
        size_t bp_size = 0;
        get_break_instruction(ctx, &bp_size);
        if (hooks.is_breakpoint_address != nullptr && pc >= bp_size &&
            hooks.is_breakpoint_address(ctx, pc - bp_size)) {
            ctx->stopped_by_breakpoint = 1;
            if (set_PC(ctx, pc - bp_size) < 0) {
                print_trace(LOG_ALWAYS, "Cannot adjust PC after breakpoint: %s",
                            errno_to_str(errno));
            }
        }
        ext->end_of_step =
            ctx->hardware_hits == nullptr && !ctx->stopped_by_breakpoint ? ext->stepping : 0;
    }

    ext->stepping = 0;
    cpu_disable_stepping_mode(ctx);
    send_context_stopped_event(ctx);
    if (ext->sample_requested) {
        ext->sample_requested = 0;
        if (hooks.profiler_sst_sample != nullptr)
            hooks.profiler_sst_sample(ctx, pc);
    } else if (ext->sample_timer_posted) {
        if (hooks.cancel_sample_timer != nullptr)
            hooks.cancel_sample_timer(ctx);
        ext->sample_timer_posted = 0;
    }
}

void waitpid_listener(int pid, int exited, int exit_code, int signal, int event_code, int syscall,
                      void *) {
    // After a stop the wait is taken back (event_pid_stopped detaches it); after an exit or a
    // failed waitpid the watcher drops it.
    waiting_pids->erase(pid);
    if (!exited) {
        event_pid_stopped(pid, signal, event_code, syscall);
        return;
    }
    DebugContext *ctx = context_find_from_pid(pid, 1);
    if (ctx != nullptr) {
        print_trace(LOG_EVENTS, "event: ctx %#lx, pid %d, exit status %d, term signal %d",
                    reinterpret_cast<unsigned long>(ctx), pid, exit_code, signal);
        ctx->exiting = 1;
        if (ctx->parent != nullptr) {
            linux_ext(ctx->parent)->exit_code = exit_code;
            linux_ext(ctx->parent)->exit_signal = signal;
        }
        context_thread_exited(ctx);
        return;
    }
    DebugContext *prs = find_on_list(&attach_list, pid);
    if (prs != nullptr) {
        LinuxContextExtension *ext = linux_ext(prs);
        list_remove(&prs->context_link);
        prs->ref_count = 1;
        ContextAttachCallBack callback = ext->attach_callback;
        void *data = ext->attach_data;
        ext->attach_callback = nullptr;
        ext->attach_data = nullptr;
        if (callback != nullptr)
            callback(exit_code != 0 ? exit_code : EINVAL, prs, data);
        prs->exited = 1;
        context_unlock(prs);
        return;
    }
    // A forked child that was not to be debugged and died before its first stop.
    prs = find_on_list(&detach_list, pid);
    if (prs != nullptr) {
        list_remove(&prs->context_link);
        prs->exited = 1;
        context_unlock(prs);
        return;
    }
    print_trace(LOG_EVENTS, "event: ctx not found, pid %d, exit status %d, term signal %d", pid,
                exit_code, signal);
}

void loader_eventpoint_hit(DebugContext *ctx, void *) {
    DebugContext *prs = ctx->process;
    if (prs == nullptr || linux_ext(prs)->pid == 0)
        return;
    LinuxContextExtension *pext = linux_ext(prs);
    uint64_t state = 0;
    ElfFile *file = nullptr;
    uint64_t addr = hooks.elf_get_debug_structure_address != nullptr
                        ? hooks.elf_get_debug_structure_address(ctx, &file)
                        : 0;
    if (addr != 0) {
        bool elf64 = file == nullptr || file->elf64;
        uint8_t word[8] = {};
        size_t size = elf64 ? 8 : 4;
        if (context_read_mem(prs, addr + (elf64 ? 24 : 12), word, size) < 0) {
            print_trace(LOG_ALWAYS, "Can't read loader state flag: %s", errno_to_str(errno));
            prs->pending_intercept = 1;
            pext->loader_state = 0;
            return;
        }
        bool big = file != nullptr && file->big_endian;
        for (size_t i = 0; i < size; i++)
            state |= static_cast<uint64_t>(word[big ? i : size - 1 - i]) << (8 * (size - 1 - i));
    }
    if (state == 0 && pext->loader_state == 1 && hooks.memory_map_event_module_loaded != nullptr)
        hooks.memory_map_event_module_loaded(prs);
    if (state == 0 && pext->loader_state == 2 && hooks.memory_map_event_module_unloaded != nullptr)
        hooks.memory_map_event_module_unloaded(prs);
    pext->loader_state = state;
}

void main_eventpoint_hit(DebugContext *ctx, void *) {
    DebugContext *prs = ctx->process;
    send_context_changed_event(prs);
    mapping_changed(prs);
    if ((linux_ext(prs)->attach_mode & CONTEXT_ATTACH_NO_MAIN) == 0 &&
        hooks.suspend_by_breakpoint != nullptr) {
        hooks.suspend_by_breakpoint(ctx, ctx, nullptr, 1);
    }
}

int parse_decimal(const char *s, long *v) {
    char *end = nullptr;
    errno = 0;
    *v = strtol(s, &end, 10);
    return end != s && *end == 0 && errno == 0;
}

int cmp_pid(DebugContext *ctx, const char *value) {
    long v = 0;
    return ctx->process != nullptr && parse_decimal(value, &v) && linux_ext(ctx->process)->pid == v;
}

int cmp_tid(DebugContext *ctx, const char *value) {
    long v = 0;
    return ctx->parent != nullptr && parse_decimal(value, &v) && linux_ext(ctx)->pid == v;
}

int cmp_kernel_name(DebugContext *ctx, const char *value) {
    struct utsname uts;
    return linux_ext(ctx)->pid != 0 && uname(&uts) == 0 && strcmp(uts.sysname, value) == 0;
}

// Arms the wait of pid with arm unless one is outstanding already (state machine, item 3).
int wait_for(int pid, int (*arm)(int pid)) {
    if (waiting_pids->count(pid) != 0)
        return 0;
    if (arm(pid) < 0)
        return -1;
    waiting_pids->insert(pid);
    return 0;
}

} // namespace

LinuxContextExtension *linux_ext(DebugContext *ctx) {
    return context_ext<LinuxContextExtension>(ctx, ext_offset);
}

int context_has_state(DebugContext *ctx) {
    return ctx != nullptr && ctx->parent != nullptr;
}

DebugContext *context_find_from_pid(int pid, int thread) {
    if (!initialized || pid <= 0)
        return nullptr;
    LINK *bucket = pid_bucket(pid);
    for (LINK *l = bucket->next; l != bucket; l = l->next) {
        DebugContext *ctx = hashl2ctx(l);
        if (ctx->exited || linux_ext(ctx)->pid != pid)
            continue;
        if ((ctx->parent != nullptr) == (thread != 0))
            return ctx;
    }
    return nullptr;
}

DebugContext *id2ctx(const char *id) {
    int parent = 0;
    int pid = id2pid(id, &parent);
    if (pid == 0)
        return nullptr;
    DebugContext *ctx = context_find_from_pid(pid, parent != 0);
    // "P<a>.<b>" names thread b of process a only.
    if (ctx != nullptr && parent != 0 && linux_ext(ctx->process)->pid != parent)
        return nullptr;
    return ctx;
}

int context_attach(int pid, ContextAttachCallBack callback, void *data, int mode) {
    print_trace(LOG_CONTEXT, "context: attaching pid %d", pid);
    if (pid <= 0) {
        errno = ESRCH;
        return -1;
    }
    if (find_on_list(&attach_list, pid) != nullptr || context_find_from_pid(pid, 0) != nullptr) {
        errno = ERR_ALREADY_ATTACHED;
        return -1;
    }
    if ((mode & CONTEXT_ATTACH_SELF) == 0) {
        int err = 0;
        if (linux_ptrace(PTRACE_ATTACH, pid, 0, 0, &err) < 0) {
            ptrace_error("PTRACE_ATTACH", pid, err);
            errno = err;
            return -1;
        }
    }
    if (context_add_waitpid(pid) < 0)
        return -1;
    DebugContext *prs = new_process_context(pid, mode);
    LinuxContextExtension *ext = linux_ext(prs);
    ext->attach_callback = callback;
    ext->attach_data = data;
    list_add_first(&prs->context_link, &attach_list);
    return 0;
}

int context_attach_self() {
    int err = 0;
    return linux_ptrace(PTRACE_TRACEME, 0, 0, 0, &err) < 0 ? -1 : 0;
}

int context_add_waitpid(int pid) {
    return wait_for(pid, add_waitpid_process);
}

int context_rearm_waitpid(int pid) {
    return wait_for(pid, rearm_waitpid_process);
}

void context_thread_exited(DebugContext *ctx) {
    LinuxContextExtension *ext = linux_ext(ctx);
    if (ext->sample_timer_posted) {
        if (hooks.cancel_sample_timer != nullptr)
            hooks.cancel_sample_timer(ctx);
        ext->sample_timer_posted = 0;
    }
    if (ctx->stopped)
        send_context_started_event(ctx);
    free_register_cache(ext);
    cpu_disable_stepping_mode(ctx);
    send_context_exited_event(ctx);
    DebugContext *prs = ctx->parent;
    if (prs == nullptr || prs->exited)
        return;
    for (LINK *l = prs->children.next; l != &prs->children; l = l->next) {
        if (!cldl2ctxp(l)->exited)
            return;
    }
    prs->exiting = 1;
    send_context_exited_event(prs);
    destroy_eventpoints(prs);
}

void context_refresh_thread_name(DebugContext *ctx) {
    if (ctx->parent != nullptr && !ctx->exited)
        update_thread_name(ctx, true, true);
}

const char *context_event_name(int event_code) {
    switch (event_code) {
    case CONTEXT_EVENT_NONE:
        return "none";
    case CONTEXT_EVENT_FORK:
        return "fork";
    case CONTEXT_EVENT_VFORK:
        return "vfork";
    case CONTEXT_EVENT_CLONE:
        return "clone";
    case CONTEXT_EVENT_EXEC:
        return "exec";
    case CONTEXT_EVENT_VFORK_DONE:
        return "vfork-done";
    case CONTEXT_EVENT_EXIT:
        return "exit";
    default:
        print_trace(LOG_ALWAYS, "event_name(): unexpected event code %d", event_code);
        return "unknown";
    }
}

int expression_identifier_callback(DebugContext *ctx, int, char *name, Value *v) {
    const bool brk = strcmp(name, "$loader_brk") == 0;
    if (!brk && strcmp(name, "$loader_state") != 0)
        return 0;
    if (ctx == nullptr || ctx->process == nullptr || linux_ext(ctx->process)->pid == 0)
        return 0;
    ElfFile *file = nullptr;
    const uint64_t addr = hooks.elf_get_debug_structure_address != nullptr
                              ? hooks.elf_get_debug_structure_address(ctx, &file)
                              : 0;
    if (addr == 0)
        str_exception(ERR_OTHER, "Cannot access loader data");
    // struct r_debug: version, link_map head, breakpoint address, state.
    const bool elf64 = file == nullptr || file->elf64;
    v->type_class = brk || elf64 ? TYPE_CLASS_POINTER : TYPE_CLASS_INTEGER;
    v->address = addr + (brk ? (elf64 ? 16 : 8) : (elf64 ? 24 : 12));
    v->size = elf64 ? 8 : 4;
    v->big_endian = ctx->big_endian;
    v->in_memory = 1;
    return 1;
}

void context_layer_set_hooks(const ContextLayerHooks *h) {
    // Each slot is copied only when set, so services can register their records independently.
#define QRX_HOOK(slot)                                                                             \
    if (h->slot != nullptr)                                                                        \
        hooks.slot = h->slot;
    QRX_HOOK(check_breakpoints_on_memory_read)
    QRX_HOOK(check_breakpoints_on_memory_write)
    QRX_HOOK(is_breakpoint_address)
    QRX_HOOK(unplant_breakpoints)
    QRX_HOOK(clone_breakpoints_on_process_fork)
    QRX_HOOK(invalidate_breakpoints_on_process_exec)
    QRX_HOOK(create_eventpoint)
    QRX_HOOK(destroy_eventpoint)
    QRX_HOOK(memory_map_event_module_loaded)
    QRX_HOOK(memory_map_event_module_unloaded)
    QRX_HOOK(memory_map_event_mapping_changed)
    QRX_HOOK(is_intercepted)
    QRX_HOOK(set_context_state_name)
    QRX_HOOK(suspend_by_breakpoint)
    QRX_HOOK(cancel_sample_timer)
    QRX_HOOK(profiler_sst_add)
    QRX_HOOK(profiler_sst_sample)
    QRX_HOOK(cpu_bp_get_capabilities)
    QRX_HOOK(cpu_bp_plant)
    QRX_HOOK(cpu_bp_remove)
    QRX_HOOK(cpu_bp_on_suspend)
    QRX_HOOK(elf_get_debug_structure_address)
    QRX_HOOK(get_context_isa)
    QRX_HOOK(add_context_query_comparator)
    QRX_HOOK(add_identifier_callback)
    QRX_HOOK(rollback_breakpoints_on_memory_write)
#undef QRX_HOOK
}

const ContextLayerHooks *context_layer_hooks() {
    return &hooks;
}

void context_layer_reset_hooks() {
    hooks = ContextLayerHooks{};
}

void init_contexts_sys_dep() {
    if (initialized)
        return;
    initialized = true;
    add_context_event_listener(&disposed_listener, nullptr);
    ext_offset = context_extension(sizeof(LinuxContextExtension));
    waiting_pids = new std::unordered_set<int>();
    if (add_waitpid_listener(waitpid_listener, nullptr) < 0)
        check_error_here(errno);
    for (LINK &bucket : pid_hash)
        list_init(&bucket);
    hash_ext_offset = context_extension(sizeof(LINK));
    add_context_event_listener(&hash_listener, nullptr);
    if (hooks.add_context_query_comparator != nullptr) {
        hooks.add_context_query_comparator("pid", cmp_pid);
        hooks.add_context_query_comparator("tid", cmp_tid);
        hooks.add_context_query_comparator("KernelName", cmp_kernel_name);
    }
    if (hooks.add_identifier_callback != nullptr)
        hooks.add_identifier_callback(expression_identifier_callback);
    post_event_with_delay(thread_name_timer, nullptr, THREAD_NAME_PERIOD_US);
}
