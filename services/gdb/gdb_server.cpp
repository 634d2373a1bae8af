// The GDB server: listening sockets, connections, packet framing, reply sending, dispatch of
// complete packets, the connection's start-up, the context and run-control listeners, and the
// thread and run-control packets.
//
// Connection invariants:
//  1. Every field is touched on the dispatch thread only; worker threads run the accept, recv
//     and send requests and hand them back as posted events.
//  2. A record lives while refs > 0: one for the registry entry, one for each outstanding
//     request, one for a recv_done or start-up turn that is using it. Closing only marks it and
//     shuts the socket down (which ends a blocked worker call); the descriptor is closed and the
//     record freed when the last reference goes, so no callback sees a freed record.
//  3. While out_queue holds bytes, no packet is framed: received bytes wait in pending_in and
//     the socket is read again only once the output has drained.
//  4. The socket is watched for input from the end of the start-up until the connection closes;
//     the watch's handler and the drained output both read until the socket would block.
#include "services/gdb/gdb_server.h"

#include <algorithm>
#include <netdb.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "services/debug/breakpoint_hits.h"
#include "services/debug/memory_map_service.h"
#include "services/debug/registers_service.h"
#include "services/debug/run_ctrl_ops.h"
#include "services/debug/run_ctrl_service.h"
#include "services/debug/safe_events.h"
#include "services/gdb/gdb_client.h"
#include "system/linux/linux_context.h"
#include "system/linux/linux_memory.h"

// Lets a GDB client examine and control processes through GDB's remote serial protocol over TCP. A
// new connection lists the compatible processes, tries to attach and stop the first one, and then
// reads input. Bytes move from the socket to pending_in, are framed into pkt and dispatched by
// handle_packet, and the reply built in res leaves through client_send. A packet that lets threads
// run sets waiting instead of replying, and the context and run-control listeners send the stop or
// exit reply later. gdb_hold locks and suspends threads, gdb_release unlocks them, and stopped
// records which came last. The target operations go through the gdb_target table, which tests can
// replace.
LINK gdb_servers;

namespace {

// A null result means the ISA could not be read; process_compatible then leaves the process out.
// errno is copied first because the logging may change it.
const char *real_default_isa(DebugContext *prs) {
    ContextISA isa;
    if (context_get_isa(prs, 0, &isa) < 0) {
        int err = errno;
        if (log_file != nullptr)
            print_trace(0, "Cannot get process ISA: %s", errno_to_str(err));
        return nullptr;
    }
    return isa.default_isa;
}

int real_read_reg(DebugContext *ctx, RegisterDefinition *def, size_t size, void *buf) {
    return context_read_reg(ctx, def, 0, size, buf);
}

int real_write_reg(DebugContext *ctx, RegisterDefinition *def, size_t size, const void *buf) {
    return context_write_reg(ctx, def, 0, size, buf);
}

int real_resume(DebugContext *ctx, int mode, int count, uint64_t start, uint64_t end) {
    return continue_debug_context(ctx, nullptr, mode, count, start, end);
}

BreakpointRecord *real_create_eventpoint(BreakpointAttribute *attrs,
                                         void (*callback)(DebugContext *, void *), void *arg) {
    return create_eventpoint_ext(attrs, nullptr, callback, arg);
}

// A nonzero result is the signal that ended the process. Zero means it exited by itself, with
// *code as its status. build_exit_reply picks its X or W form by this.
int real_exit_signal(DebugContext *prs, int *code) {
    const LinuxContextExtension *ext = linux_ext(prs);
    *code = ext->exit_code;
    return ext->exit_signal;
}

// The whole of /proc/PID/auxv (a few hundred bytes; more than 64 KiB is refused). 0, or -1.
int real_read_auxv(DebugContext *prs, std::string *out) {
    int pid = linux_ext(prs)->pid;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/auxv", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        // End of file, a read error and a file that would pass the limit share this exit, and n ==
        // 0 alone counts as success. On -1, out may already hold the part read so far.
        if (n <= 0 || out->size() + static_cast<size_t>(n) > 65536) {
            close(fd);
            return n == 0 ? 0 : -1;
        }
        out->append(buf, static_cast<size_t>(n));
    }
}

// The operations the packet code needs from the context layer. The wrappers above fit functions
// with other parameters to these signatures; the rest are entered directly.
const GdbTargetOps real_target = {
    .default_isa = real_default_isa,
    .reg_definitions = get_reg_definitions,
    .read_reg = real_read_reg,
    .write_reg = real_write_reg,
    .read_mem = context_read_mem,
    .write_mem = context_write_mem,
    .is_intercepted = is_intercepted,
    .lock = run_ctrl_ctx_lock,
    .unlock = run_ctrl_ctx_unlock,
    .suspend = suspend_debug_context,
    .resume = real_resume,
    .state_name = get_context_state_name,
    .memory_map = memory_map_get,
    .create_eventpoint = real_create_eventpoint,
    .destroy_eventpoint = destroy_eventpoint,
    .exit_signal = real_exit_signal,
    .read_auxv = real_read_auxv,
};

} // namespace

// gdb_set_target_for_tests can change this at run time, so read it at each call instead of keeping
// a copy.
const GdbTargetOps *gdb_target = &real_target;

namespace {

// Set when the first server is listening, or by the test feed. Until then each attempt initialises
// gdb_servers again, which loses nothing because a server is listed only after this is true.
bool ini_done;
// A peer whose queued output makes no progress for this long is terminated.
constexpr uint32_t kSendStallMs = 5000;
// Output queued beyond this makes the connection end: the peer reads nothing.
constexpr size_t kOutQueueLimit = 1 << 20;
// Delay before accepting again after a transient failure (descriptor limits, aborted peers).
constexpr unsigned long kAcceptRetryUs = 100000;

void log_line(const char *fmt, const char *arg) {
    if (log_file != nullptr)
        print_trace(0, fmt, arg);
}

void client_ref(GdbClient *c) { c->refs++; }

// Gives back the run-control lock that the thread still holds. Without this the context would stay
// locked with no record left to unlock it.
void free_thread(GdbThread *t) {
    if (t->locked)
        gdb_target->unlock(t->ctx);
    delete t;
}

// The caller must take p out of the client's process list, before the call as event_context_exited
// does or straight after it as client_unref does.
void free_process(GdbProcess *p) {
    for (GdbThread *t : p->threads)
        free_thread(t);
    gdb_free_breakpoints(p);
    delete p;
}

// A server must outlive its connections, which use its isa and remove themselves from its clients.
// It is therefore freed by whichever comes last: the failed accept that closes it, or the last
// connection to go.
void free_server_if_done(GdbServer *s) {
    if (s->closed && s->clients.empty())
        delete s;
}

// The caller must not touch c after giving up its own reference. A closed connection stays in the
// server's clients until the count reaches zero, which is why the listeners skip records that have
// closed set.
void client_unref(GdbClient *c) {
    if (--c->refs > 0)
        return;
    for (GdbProcess *p : c->processes)
        free_process(p);
    c->processes.clear();
    if (c->sock >= 0)
        close(c->sock);
    GdbServer *s = c->server;
    for (size_t i = 0; i < s->clients.size(); i++) {
        if (s->clients[i] == c) {
            s->clients.erase(s->clients.begin() + static_cast<long>(i));
            break;
        }
    }
    delete c;
    // Checked after c has left the list, since c may have been the last thing keeping a closed
    // server alive.
    free_server_if_done(s);
}

// The client registry knows only the embedded ClientConnection, so the enclosing record is found
// by subtracting that member's offset. The reference given up is the registry's own.
void dispose_connection(ClientConnection *cc) {
    GdbClient *c = reinterpret_cast<GdbClient *>(reinterpret_cast<char *>(cc) -
                                                 offsetof(GdbClient, client));
    client_unref(c);
}

// A second call does nothing, so error paths need not check first. Removed breakpoints are flushed
// while the threads are still held, and only then are the threads released. The notification comes
// last because it can give up the registry's reference: c may be gone afterwards unless the caller
// holds another one.
void close_client(GdbClient *c) {
    if (c->closed)
        return;
    c->closed = true;
    gdb_flush_removed_breakpoints(c);
    if (c->stopped)
        gdb_release(c);
    event_watch_remove(&c->watch);
    // Wakes a worker blocked in send on it; the descriptor is closed with the record.
    if (c->sock >= 0)
        shutdown(c->sock, SHUT_RDWR);
    notify_client_disconnected(&c->client);
}

void terminate_client(GdbClient *c, int err) {
    log_line("GDB Server connection terminated: %s", errno_to_str(err));
    close_client(c);
}

void read_input(GdbClient *c, bool short_read_drains = false);
void socket_readable(void *arg);
int linux_to_gdb_signal(int sig);

// Runs on the dispatch thread when a worker's send has ended. The bytes taken leave the front of
// the queue and the rest is posted again with the same request: of 5000 queued bytes with rval
// 3000, 2000 go out next. The new post needs its own reference, because the one for the finished
// request is dropped at the end.
void send_done(void *arg) {
    AsyncReqInfo *req = static_cast<AsyncReqInfo *>(arg);
    GdbClient *c = static_cast<GdbClient *>(req->client_data);
    c->send_posted = false;
    if (!c->closed) {
        if (req->error != 0) {
            terminate_client(c, req->error);
        } else {
            c->out_queue.erase(0, static_cast<size_t>(req->u.sio.rval));
            // Progress restarts the stall clock, so a slow peer that keeps reading is not ended by
            // send_watchdog.
            c->send_started_ms = events_timer_ms.load();
            if (!c->out_queue.empty()) {
                c->send_posted = true;
                client_ref(c);
                req->u.sio.bufp = c->out_queue.data();
                req->u.sio.bufsz = c->out_queue.size();
                async_req_post(req);
            } else if (c->watch.watched) {
                // Framing stopped when output was queued; it now goes on with the bytes left in
                // pending_in. Before the socket is watched, start_client makes the first read
                // instead.
                read_input(c);
            }
        }
    }
    client_unref(c);
}

// Ends a connection whose peer has stopped reading its output.
void send_watchdog(void *arg) {
    GdbClient *c = static_cast<GdbClient *>(arg);
    if (!c->closed && !c->out_queue.empty()) {
        // The check runs every half second, so a stalled peer is ended roughly 5 to 5.5 seconds
        // after its last progress.
        if (events_timer_ms.load() - c->send_started_ms > kSendStallMs) {
            log_line("GDB Server connection terminated: %s", "the peer does not read its replies");
            close_client(c);
        } else {
            client_ref(c);
            post_event_with_delay(send_watchdog, c, 500000);
        }
    }
    client_unref(c);
}

// Sends without blocking the dispatch thread: what the socket does not take now is queued and
// finished by an asynchronous send. 0, or -1 with errno.
int client_send(GdbClient *c, const char *data, size_t size) {
    if (c->closed) {
        errno = EPIPE;
        return -1;
    }
    // The test feed has no socket; its replies collect in the caller's string and count as sent.
    if (c->capture != nullptr) {
        c->capture->append(data, size);
        return 0;
    }
    if (!c->out_queue.empty()) {
        if (c->out_queue.size() + size > kOutQueueLimit) {
            errno = ENOBUFS;
            return -1;
        }
        c->out_queue.append(data, size);
        return 0;
    }
    size_t done = 0;
    while (done < size) {
        // MSG_DONTWAIT makes a full socket return EAGAIN instead of blocking the dispatch thread.
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE, whose
        // default action would end the process.
        ssize_t n = send(c->sock, data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            int err = errno;
            if (err == EINTR)
                continue;
            if (err == EAGAIN || err == EWOULDBLOCK)
                break;
            errno = err;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    if (done == size)
        return 0;
    // Only the unsent tail is queued: if the socket took 60 of 100 bytes, the last 40 wait here. A
    // queue that is not empty also stops framing in frame_pending.
    c->out_queue.assign(data + done, size - done);
    c->send_started_ms = events_timer_ms.load();
    memset(&c->send_req, 0, sizeof(c->send_req));
    c->send_req.done = send_done;
    c->send_req.client_data = c;
    c->send_req.type = AsyncReqSend;
    c->send_req.u.sio.sock = c->sock;
    c->send_req.u.sio.bufp = c->out_queue.data();
    c->send_req.u.sio.bufsz = c->out_queue.size();
    c->send_req.u.sio.flags = MSG_NOSIGNAL;
    c->send_posted = true;
    // This reference belongs to the request and is dropped by send_done. The one taken below
    // belongs to the watchdog and is dropped by send_watchdog, so either may finish first.
    client_ref(c);
    async_req_post(&c->send_req);
    client_ref(c);
    post_event_with_delay(send_watchdog, c, 500000);
    return 0;
}

// Starts a reply in res. sum is the checksum of the bytes from index 1 up to sum_end, leaving out
// the '$'. A nonzero xfer_offset or xfer_length set later makes finish_reply cut the reply down to
// that window.
void begin_reply(GdbClient *c) {
    c->res.assign("$");
    c->xfer_offset = c->xfer_length = 0;
    c->sum_end = 1;
    c->sum = 0;
}

// Cuts a windowed reply, then adds '#' and the checksum. The window counts from index 2, after '$'
// and a marker byte, which becomes 'm' when the full length could be taken and otherwise stays.
// With 10 data bytes (size 12), offset 4 and length 4 give start 6, and 6 + 4 <= 12, so 'm' and
// bytes 4 to 7 are sent. Offset 8 gives start 10, and 14 > 12, so the last 2 bytes go out with the
// marker unchanged. A start past the end leaves the marker alone.
void finish_reply(GdbClient *c) {
    std::string &r = c->res;
    if (c->xfer_offset != 0 || (c->xfer_length != 0 && c->xfer_length + 2 < r.size())) {
        uint64_t start = c->xfer_offset + 2;
        if (start >= r.size()) {
            r.resize(2);
        } else if (start + c->xfer_length <= r.size()) {
            r[1] = 'm';
            r = r.substr(0, 2) + r.substr(static_cast<size_t>(start),
                                          static_cast<size_t>(c->xfer_length));
        } else {
            r = r.substr(0, 2) + r.substr(static_cast<size_t>(start));
        }
        // The cut dropped bytes that sum may already cover, so the checksum starts again from
        // index 1.
        c->sum_end = 1;
        c->sum = 0;
    }
    // Adds just the bytes that gdb_add_res_hex_bytes has not summed already. For "$OK" this is
    // 0x4f + 0x4b = 0x9a, which gives "$OK#9a"; an empty reply gives "$#00".
    uint8_t sum = c->sum;
    for (size_t i = c->sum_end; i < r.size(); i++)
        sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(r[i]));
    r.push_back('#');
    gdb_add_res_hex8(c, sum);
}

// Builds and sends a reply outside packet handling (stop and exit replies of the listeners).
void send_event_reply(GdbClient *c, void (*build)(GdbClient *, GdbProcess *), GdbProcess *p) {
    // This overwrites res, so the event reply becomes the one that a later '-' sends again.
    begin_reply(c);
    build(c, p);
    finish_reply(c);
    if (client_send(c, c->res.data(), c->res.size()) < 0) {
        int err = errno;
        log_line("GDB Server send error: %s", errno_to_str(err));
    }
}

void build_stop_reply(GdbClient *c, GdbProcess *) { gdb_add_res_stop_reason(c); }

// "W" and the exit code, or "X" and the signal that killed it (in GDB's numbering), as the
// context layer saw the process end.
void build_exit_reply(GdbClient *c, GdbProcess *p) {
    int code = 0;
    int sig = gdb_target->exit_signal(p->ctx, &code);
    if (sig != 0) {
        gdb_add_res_raw(c, "X");
        gdb_add_res_hex8(c, static_cast<uint8_t>(linux_to_gdb_signal(sig)));
    } else {
        gdb_add_res_raw(c, "W");
        gdb_add_res_hex8(c, static_cast<uint8_t>(code));
    }
    // Process 1 leaving with code 3 gives "W03;process:1". The ID is the connection's own number
    // for the process.
    gdb_add_res_raw(c, ";process:");
    gdb_add_res_hex(c, static_cast<uint64_t>(p->id));
}

// Also true when the connection shows no threads, so after its last process has gone there is
// nothing left to wait for.
bool all_intercepted(GdbClient *c) {
    for (GdbProcess *p : c->processes) {
        for (GdbThread *t : p->threads) {
            if (!gdb_target->is_intercepted(t->ctx))
                return false;
        }
    }
    return true;
}

void suspend_logged(DebugContext *ctx) {
    if (gdb_target->suspend(ctx) < 0) {
        int err = errno;
        if (log_file != nullptr)
            print_trace(0, "GDB Server: cannot suspend context %s: %s", gdb_ctx_name(ctx),
                        errno_to_str(err));
    }
}

// Thread IDs come from a counter that is not reset on detach, so a number is not used twice within
// a process. If the connection is stopped, the newcomer is locked and suspended here just as
// gdb_hold did for the others; otherwise it would run while GDB believes everything is stopped.
void add_thread(GdbClient *c, GdbProcess *p, DebugContext *ctx) {
    GdbThread *t = new GdbThread();
    t->process = p;
    t->id = ++p->thread_count;
    t->ctx = ctx;
    p->threads.push_back(t);
    if (c->stopped) {
        t->locked = true;
        gdb_target->lock(ctx);
        suspend_logged(ctx);
    }
}

// Without a register set for the server, or a readable ISA for the process, the process is not
// shown to the connection.
bool process_compatible(GdbServer *s, DebugContext *prs) {
    if (gdb_get_regs(s) == nullptr)
        return false;
    const char *isa = gdb_target->default_isa(prs);
    return isa != nullptr && gdb_isa_compatible(s->isa, isa);
}

GdbProcess *find_process_ctx(GdbClient *c, DebugContext *prs) {
    for (GdbProcess *p : c->processes) {
        if (p->ctx == prs)
            return p;
    }
    return nullptr;
}

// Process IDs are the connection's own numbers from 1, not Linux PIDs, which leaves 0 free for "no
// process". Threads are filled in by gdb_attach_process.
GdbProcess *add_process(GdbClient *c, DebugContext *prs) {
    GdbProcess *p = new GdbProcess();
    p->client = c;
    p->id = ++c->process_count;
    p->ctx = prs;
    c->processes.push_back(p);
    return p;
}

// --- Start-up -------------------------------------------------------------------------------

// Lists every compatible process of the context list that the connection does not show yet.
void list_processes(GdbClient *c) {
    for (LINK *l = context_root.next; l != &context_root; l = l->next) {
        DebugContext *ctx = ctxl2ctxp(l);
        if (ctx->exited || !context_has_state(ctx))
            continue;
        // Several contexts can share one memory group, which stands for the process. Looking the
        // group up first keeps a process with many threads from being added once for each of them.
        DebugContext *prs = context_get_group(ctx, CONTEXT_GROUP_MEMORY);
        if (prs != nullptr && find_process_ctx(c, prs) == nullptr &&
            process_compatible(c->server, prs))
            add_process(c, prs);
    }
}

// Attaches the process of the first live thread in context order that the connection shows,
// and holds the connection.
void attach_first_process(GdbClient *c) {
    for (LINK *l = context_root.next; l != &context_root; l = l->next) {
        DebugContext *ctx = ctxl2ctxp(l);
        if (ctx->exited || !context_has_state(ctx))
            continue;
        GdbProcess *p = find_process_ctx(c, context_get_group(ctx, CONTEXT_GROUP_MEMORY));
        if (p == nullptr)
            continue;
        if (!p->attached)
            gdb_attach_process(p);
        // The attach above collected the threads while stopped was still false, so nothing is
        // locked yet. This call locks and suspends them together.
        gdb_hold(c);
        return;
    }
}

// One turn of the start-up, repeated every half second under the same reference. The first turn
// that finds a process attaches and holds it, and later turns wait until its threads are
// intercepted. With no process to attach, turns with start_tries 0 to 10 pass and the twelfth
// gives up, about 5.5 seconds after the first.
void start_client(void *arg) {
    GdbClient *c = static_cast<GdbClient *>(arg);
    if (c->closed) {
        client_unref(c);
        return;
    }
    bool done = false;
    if (c->start_tries > 10) {
        if (c->stopped && !all_intercepted(c)) {
            // Some thread did not stop in time. Detaching unlocks the threads, and the session
            // begins with no current thread instead of never answering GDB.
            c->cur_pid = c->cur_tid = 0;
            for (GdbProcess *p : c->processes) {
                if (p->attached)
                    gdb_detach_threads(p);
            }
        }
        done = true;
    } else if (c->stopped) {
        done = all_intercepted(c);
    } else {
        attach_first_process(c);
    }
    if (done) {
        // The socket is watched from here on. Bytes that GDB sent during the start-up are still in
        // the socket, and the read_input below fetches them.
        if (c->sock >= 0 && event_watch_add(&c->watch, c->sock, socket_readable, c) < 0) {
            int err = errno;
            terminate_client(c, err);
        } else {
            read_input(c);
        }
        client_unref(c);
        return;
    }
    c->start_tries++;
    post_event_with_delay(start_client, c, 500000); // keeps the reference
}

// --- Framing and dispatch -------------------------------------------------------------------

int handle_query_Q(GdbClient *c) {
    // Index 0 of pkt holds '$' and index 1 the packet letter, so arguments begin at index 2 here
    // and in the other handlers.
    size_t pos = 2;
    if (gdb_get_cmd_word(c, &pos) == "StartNoAckMode") {
        gdb_add_res_str(c, "OK");
        return 1; // no_ack is set once the reply is built
    }
    return 0;
}

int handle_H(GdbClient *c) {
    if (gdb_cmd_end(c) <= 2) {
        gdb_add_res_str(c, "OK");
        return 0;
    }
    int op = gdb_cmd_byte(c, 2);
    size_t pos = 3;
    if (op == 'c') {
        // Parsed into copies, so an Hc packet is accepted but leaves the current thread as it was.
        // Other H packets change the thread that later packets use.
        int pid = c->cur_pid, tid = c->cur_tid;
        gdb_get_cmd_ptid(c, &pos, &pid, &tid);
    } else {
        gdb_get_cmd_ptid(c, &pos, &c->cur_pid, &c->cur_tid);
    }
    gdb_add_res_str(c, "OK");
    return 0;
}

int handle_T(GdbClient *c) {
    size_t pos = 2;
    // Locals, because asking whether a thread is alive must not change the current thread.
    int pid = 0, tid = 0;
    gdb_get_cmd_ptid(c, &pos, &pid, &tid);
    gdb_add_res_str(c, gdb_find_thread(c, pid, tid) != nullptr ? "OK" : "E01");
    return 0;
}

int handle_question(GdbClient *c) {
    GdbThread *t = gdb_find_thread(c, c->cur_pid, c->cur_tid);
    if (t == nullptr) {
        gdb_add_res_str(c, "W00");
    } else if (gdb_target->is_intercepted(t->ctx)) {
        gdb_add_res_stop_reason(c);
    } else {
        // No reply is written. With waiting set, event_context_intercepted sends the stop reply
        // once the threads shown are all intercepted.
        suspend_logged(t->ctx);
        c->waiting = true;
    }
    return 0;
}

// Detaches one process, given as "D;" and its hex ID with nothing after it; a bare D gets E01.
// Removed breakpoints are flushed before the process is resumed, and dropping the thread records
// then unlocks the threads. The process stays listed, so vAttach can attach it again.
int handle_D(GdbClient *c) {
    size_t pos = 2;
    GdbProcess *p = nullptr;
    if (gdb_cmd_byte(c, pos) == ';') {
        pos++;
        if (gdb_hex_digit(gdb_cmd_byte(c, pos)) >= 0) {
            uint32_t pid = gdb_get_cmd_uint(c, &pos);
            if (pos == gdb_cmd_end(c))
                p = gdb_find_process(c, static_cast<int>(pid));
        }
    }
    if (p == nullptr) {
        gdb_add_res_str(c, "E01");
        return 0;
    }
    if (p->id == c->cur_pid)
        c->cur_pid = c->cur_tid = 0;
    gdb_flush_removed_breakpoints(c);
    if (!p->ctx->exited)
        gdb_target->resume(p->ctx, 0, 1, 0, 0);
    if (p->attached)
        gdb_detach_threads(p);
    gdb_add_res_str(c, "OK");
    return 0;
}

// Makes the first thread of the named process the current one. handle_packet has already put the
// connection in the stopped state, so threads added by the attach are locked and suspended at
// once. The stop reply goes out now if they are all intercepted, and otherwise comes from
// event_context_intercepted. A process with no live thread is answered with "N".
int handle_vAttach(GdbClient *c, size_t pos) {
    GdbProcess *p = nullptr;
    if (gdb_cmd_byte(c, pos) == ';') {
        pos++;
        if (gdb_hex_digit(gdb_cmd_byte(c, pos)) >= 0)
            p = gdb_find_process(c, static_cast<int>(gdb_get_cmd_uint(c, &pos)));
    }
    if (p == nullptr) {
        gdb_add_res_str(c, "E01");
        return 0;
    }
    if (!p->attached)
        gdb_attach_process(p);
    if (p->threads.empty()) {
        gdb_add_res_str(c, "N");
        return 0;
    }
    c->cur_pid = p->id;
    c->cur_tid = p->threads[0]->id;
    if (!c->stopped)
        gdb_hold(c);
    if (all_intercepted(c))
        gdb_add_res_stop_reason(c);
    else
        c->waiting = true;
    return 0;
}

// GDB's signal numbers and Linux's differ above 6; both directions through one table.
constexpr struct {
    int linux_sig;
    int gdb_sig;
} kSignalMap[] = {
    {SIGHUP, 1},     {SIGINT, 2},     {SIGQUIT, 3},    {SIGILL, 4},    {SIGTRAP, 5},
    {SIGABRT, 6},    {SIGBUS, 10},    {SIGFPE, 8},     {SIGKILL, 9},   {SIGUSR1, 30},
    {SIGSEGV, 11},   {SIGUSR2, 31},   {SIGPIPE, 13},   {SIGALRM, 14},  {SIGTERM, 15},
    {SIGCHLD, 20},   {SIGCONT, 19},   {SIGSTOP, 17},   {SIGTSTP, 18},  {SIGTTIN, 21},
    {SIGTTOU, 22},   {SIGURG, 16},    {SIGXCPU, 24},   {SIGXFSZ, 25},  {SIGVTALRM, 26},
    {SIGPROF, 27},   {SIGWINCH, 28},  {SIGIO, 23},     {SIGPWR, 32},   {SIGSYS, 12},
};

// The tables cross: Linux 7 (SIGBUS) is GDB 10, while Linux 10 (SIGUSR1) is GDB 30. Numbers
// outside the table are shifted, so GDB 45 becomes 33 and 75 becomes 63. Zero means there is no
// such signal, and apply_thread_action then sets none pending.
int gdb_to_linux_signal(int sig) {
    for (const auto &m : kSignalMap) {
        if (m.gdb_sig == sig)
            return m.linux_sig;
    }
    if (sig >= 45 && sig <= 75)
        return sig - 45 + 33; // real-time signals 33 to 63
    if (sig == 77)
        return 32;
    if (sig == 78)
        return 64;
    return 0;
}

// The inverse of gdb_to_linux_signal for the table and for 32 to 64. The fallback still fits the
// two hex digits of a stop or exit reply: 143 is 8f.
int linux_to_gdb_signal(int sig) {
    for (const auto &m : kSignalMap) {
        if (m.linux_sig == sig)
            return m.gdb_sig;
    }
    if (sig >= 33 && sig <= 63)
        return sig - 33 + 45;
    if (sig == 32)
        return 77;
    if (sig == 64)
        return 78;
    return 143; // GDB's "unknown signal"
}

// The pending set is emptied first, so a signal that stopped the thread is passed on only if a C
// or S action names it again. An action letter not listed here resumes and suspends nothing.
void apply_thread_action(GdbThread *t, int action, int sig, uint64_t start, uint64_t end) {
    sigset_clear(&t->ctx->pending_signals);
    int linux_sig = gdb_to_linux_signal(sig);
    if ((action == 'C' || action == 'S') && linux_sig > 0)
        sigset_set(&t->ctx->pending_signals, linux_sig, 1);
    switch (action) {
    case 'C':
    case 'c':
        gdb_target->resume(t->ctx, 0, 1, 0, 0);
        break;
    case 'S':
    case 's':
        gdb_target->resume(t->ctx, 2, 1, 0, 0);
        break;
    case 'r':
        gdb_target->resume(t->ctx, 13, 1, start, end);
        break;
    case 't':
        gdb_target->suspend(t->ctx);
        break;
    default:
        break;
    }
}

// The threads one vCont packet has given an action so far: each thread takes the leftmost
// action that names it, and an action without a thread ID applies to the threads no earlier
// action named (GDB sends "vCont;C4d:p1.2;c" to deliver a signal to one thread and resume the
// rest).
using VContNamed = std::vector<const GdbThread *>;

bool vcont_named(const VContNamed &named, const GdbThread *t) {
    return std::find(named.begin(), named.end(), t) != named.end();
}

// Picks the threads one action covers, then adds them to named so that later actions in the packet
// pass them by. Without a thread ID these are the unnamed threads of the listed processes. With
// cur_tid -1 they are those of process cur_pid, and otherwise the single current thread.
void apply_vcont_action(GdbClient *c, int action, int sig, uint64_t start, uint64_t end,
                        bool has_ptid, VContNamed *named) {
    if (!has_ptid) {
        for (GdbProcess *p : c->processes) {
            for (GdbThread *t : p->threads) {
                if (vcont_named(*named, t))
                    continue;
                named->push_back(t);
                apply_thread_action(t, action, sig, start, end);
            }
        }
        return;
    }
    if (c->cur_tid == -1) {
        GdbProcess *p = gdb_find_process(c, c->cur_pid);
        if (p == nullptr)
            return;
        bool whole = true;
        for (GdbThread *t : p->threads)
            whole = whole && !vcont_named(*named, t);
        // A plain continue or stop of a process in which no thread has been named takes one call
        // on the process context. Once a thread has its own action, the others must be handled one
        // by one or that action would be overridden.
        if (whole && (action == 'c' || action == 't')) {
            named->insert(named->end(), p->threads.begin(), p->threads.end());
            if (action == 'c')
                gdb_target->resume(p->ctx, 0, 1, 0, 0);
            else
                gdb_target->suspend(p->ctx);
            return;
        }
        for (GdbThread *t : p->threads) {
            if (vcont_named(*named, t))
                continue;
            named->push_back(t);
            apply_thread_action(t, action, sig, start, end);
        }
        return;
    }
    GdbThread *t = gdb_find_thread(c, c->cur_pid, c->cur_tid);
    if (t == nullptr || vcont_named(*named, t))
        return;
    named->push_back(t);
    apply_thread_action(t, action, sig, start, end);
}

// Applies the actions from left to right while gdb_hold's locks are still in place. For
// "vCont;C4d:p1.2;c" on process 1 with threads 1 to 3, thread 2 is resumed with the signal, then
// threads 1 and 3 plainly. Removed breakpoints are flushed before anything can run.
int handle_vCont(GdbClient *c, size_t pos) {
    gdb_flush_removed_breakpoints(c);
    VContNamed named;
    while (gdb_cmd_byte(c, pos) == ';') {
        pos++;
        int action = gdb_cmd_byte(c, pos);
        if (action < 0)
            break;
        pos++;
        int sig = 0;
        uint64_t start = 0, end = 0;
        if (action == 'C' || action == 'S') {
            // Two digits at most: 4d is 77 in GDB's numbering, which becomes Linux signal 32.
            sig = static_cast<int>(gdb_get_cmd_uint64(c, &pos, 2));
        } else if (action == 'r') {
            start = gdb_get_cmd_uint64(c, &pos, 16);
            if (gdb_cmd_byte(c, pos) == ',') {
                pos++;
                end = gdb_get_cmd_uint64(c, &pos, 16);
            }
        }
        bool has_ptid = false;
        if (gdb_cmd_byte(c, pos) == ':') {
            pos++;
            // The named thread also becomes the current thread. An ID that leaves parts out is
            // completed from the previous current thread.
            gdb_get_cmd_ptid(c, &pos, &c->cur_pid, &c->cur_tid);
            has_ptid = true;
        }
        apply_vcont_action(c, action, sig, start, end, has_ptid, &named);
    }
    if (c->processes.empty()) {
        gdb_add_res_str(c, "N");
        return 0;
    }
    // The locks are dropped after the whole packet has been applied. The release also clears the
    // recorded hits, so the next stop reply does not repeat old ones.
    if (c->stopped)
        gdb_release(c);
    c->waiting = true;
    return 0;
}

int handle_v(GdbClient *c) {
    size_t pos = 2;
    std::string word = gdb_get_cmd_word(c, &pos);
    if (word == "Attach")
        return handle_vAttach(c, pos);
    if (word == "Cont?") {
        gdb_add_res_raw(c, "vCont;c;C;s;S;t;r");
        return 0;
    }
    if (word == "Cont")
        return handle_vCont(c, pos);
    // An unknown word leaves res as a bare '$', which goes out as the empty "not supported" reply.
    return 0;
}

// Exchanges the reply being built and the last reply sent, keeping both buffers' capacity. By
// moves, not std::string::swap: an out-of-line copy of swap emitted here is what the test
// programs' GoogleTest library linked against, which pulled this module and the context layer
// into programs that stand in for that layer.
void swap_replies(GdbClient *c) {
    std::string last = std::move(c->res);
    c->res = std::move(c->prev_res);
    c->prev_res = std::move(last);
}

// Sends the acknowledgement of the packet being handled: alone, or with its reply in one send
// (the same bytes, one wake-up of the peer instead of two). 0, or -1 with errno.
int send_ack(GdbClient *c, const std::string *reply) {
    if (reply == nullptr)
        return client_send(c, "+", 1);
    std::string both = "+" + *reply;
    return client_send(c, both.data(), both.size());
}

// Handles the complete packet in c->pkt. Returns -1 when the connection was closed.
int handle_packet(GdbClient *c) {
    // With acknowledgements on, the '+' goes out before anything the packet makes the server
    // send: with the reply, or alone when the reply comes later or the connection ends. No
    // listener sends while a packet is handled (the connection is not waiting meanwhile).
    bool ack = !c->no_ack;
    // A packet that arrives while threads run ends the wait and stops them, so the handlers below
    // work on a held connection. A handler that still owes a reply sets waiting again.
    c->waiting = false;
    if (!c->stopped)
        gdb_hold(c);
    // The last reply sent stays what '-' resends when this packet is answered later.
    swap_replies(c);
    begin_reply(c);
    int r = 0;
    bool set_no_ack = false;
    if (c->hash_pos > 1) {
        switch (c->pkt[1]) {
        case '!':
            gdb_add_res_str(c, "OK");
            break;
        case '?':
            r = handle_question(c);
            break;
        case 'A':
            gdb_add_res_str(c, "E01");
            break;
        case 'D':
            r = handle_D(c);
            break;
        case 'H':
            r = handle_H(c);
            break;
        case 'M':
            r = gdb_handle_M_command(c);
            break;
        case 'P':
            r = gdb_handle_P_command(c);
            break;
        case 'Q':
            set_no_ack = handle_query_Q(c) > 0;
            break;
        case 'T':
            r = handle_T(c);
            break;
        case 'g':
            r = gdb_handle_g_command(c);
            break;
        case 'm':
            r = gdb_handle_m_command(c);
            break;
        case 'p':
            r = gdb_handle_p_command(c);
            break;
        case 'q':
            r = gdb_handle_q_command(c);
            break;
        case 'v':
            r = handle_v(c);
            break;
        case 'Z':
            r = gdb_handle_Z_command(c);
            break;
        case 'z':
            r = gdb_handle_z_command(c);
            break;
        default:
            // The empty reply tells GDB the packet is not supported.
            break;
        }
    }
    // Changed after ack was read above, so the packet that turns acknowledgements off is itself
    // still acknowledged.
    if (set_no_ack)
        c->no_ack = true;
    if (r < 0) {
        // Taken before the acknowledgement goes out, because that send may change errno.
        int err = errno;
        if (ack)
            send_ack(c, nullptr);
        terminate_client(c, err);
        return -1;
    }
    // A bare '$' together with waiting means that the reply comes later. Swapping back makes res
    // the last reply sent again, which is the one frame_pending resends on '-'.
    if (c->waiting && c->res.size() == 1) {
        swap_replies(c);
        if (ack && send_ack(c, nullptr) < 0) {
            terminate_client(c, errno);
            return -1;
        }
        return 0;
    }
    // A handler may set waiting and still write an answer. Clearing it keeps the listeners from
    // sending a second reply to the same packet.
    c->waiting = false;
    finish_reply(c);
    if ((ack ? send_ack(c, &c->res) : client_send(c, c->res.data(), c->res.size())) < 0) {
        terminate_client(c, errno);
        return -1;
    }
    return 0;
}

// Requests the stop and sends nothing itself. If the connection is waiting,
// event_context_intercepted reports the stop once the threads are intercepted.
void interrupt_threads(GdbClient *c) {
    for (GdbProcess *p : c->processes) {
        for (GdbThread *t : p->threads)
            suspend_logged(t->ctx);
    }
}

// Frames the bytes in pending_in until they are used up, the connection closes, or output is
// queued (the rest waits for the queue to drain).
void frame_pending(GdbClient *c) {
    // The caller must hold a reference: a packet can close the connection, and pending_in is still
    // used after the loop. pkt, hash_pos and escape carry a half-received packet from one call to
    // the next.
    size_t i = 0;
    std::vector<uint8_t> &in = c->pending_in;
    while (i < in.size() && !c->closed && c->out_queue.empty()) {
        uint8_t ch = in[i++];
        // Outside a packet, '$' starts one, '-' asks for the last reply again and 0x03 is GDB's
        // interrupt. Other bytes, such as the '+' acknowledgements, are dropped.
        if (c->pkt.empty()) {
            if (ch == '$') {
                c->pkt.push_back('$');
            } else if (ch == '-' && !c->no_ack) {
                if (!c->res.empty() && client_send(c, c->res.data(), c->res.size()) < 0)
                    terminate_client(c, errno);
            } else if (ch == 0x03) {
                interrupt_threads(c);
            }
            continue;
        }
        if (ch == '}' && !c->escape) {
            c->escape = true;
            continue;
        }
        // Looks at the byte as received, before unescaping. A '#' inside the data travels as '}'
        // and 0x03, and turns back into 0x23 just below, so it does not end the packet.
        if (ch == '#' && c->hash_pos == 0)
            c->hash_pos = c->pkt.size();
        if (c->escape) {
            ch ^= 0x20;
            c->escape = false;
        }
        c->pkt.push_back(static_cast<char>(ch));
        // Bounds the memory a packet that never reaches its '#' can take. Once hash_pos is set,
        // only two more bytes are accepted.
        if (c->hash_pos == 0 && c->pkt.size() > GDB_PACKET_LIMIT) {
            log_line("GDB Server connection terminated: %s", "packet longer than PacketSize");
            close_client(c);
            break;
        }
        // Complete when '#' and two more characters are stored. For "$g#67" hash_pos is 2, so the
        // packet is handled when the size reaches 5.
        if (c->hash_pos != 0 && c->pkt.size() == c->hash_pos + 3) {
            handle_packet(c);
            c->pkt.clear();
            c->hash_pos = 0;
            c->escape = false;
        }
    }
    in.erase(in.begin(), in.begin() + static_cast<long>(i));
}

// Frames the bytes waiting and reads more until the socket would block, the connection closes
// or output is queued (the output's drain reads on). short_read_drains: the caller is the
// watch's handler for new input alone, so a read that comes back shorter than the buffer has
// taken everything the socket held, and bytes arriving later report the socket ready again;
// the read that would only find it empty is spared (one system call per packet, as GDB sends
// a packet and waits for its reply).
void read_input(GdbClient *c, bool short_read_drains) {
    // Handling a packet can close the connection and drop the registry's reference. This one keeps
    // c valid until the loop is left.
    client_ref(c);
    for (;;) {
        frame_pending(c);
        if (c->closed || !c->out_queue.empty())
            break;
        ssize_t n = recv(c->sock, c->recv_buf, sizeof(c->recv_buf), MSG_DONTWAIT);
        if (n > 0) {
            c->pending_in.insert(c->pending_in.end(), c->recv_buf, c->recv_buf + n);
            if (short_read_drains && static_cast<size_t>(n) < sizeof(c->recv_buf)) {
                // The loop is not going round again, so the bytes just received must be framed
                // here or they would wait for the next input.
                frame_pending(c);
                break;
            }
            continue;
        }
        // Zero bytes mean that the peer closed its end in the normal way; the connection is then
        // closed without a log line.
        int err = n < 0 ? errno : 0;
        if (err == EINTR)
            continue;
        if (err == EAGAIN || err == EWOULDBLOCK)
            break;
        if (err != 0)
            log_line("GDB Server connection closed: %s", errno_to_str(err));
        close_client(c);
        break;
    }
    client_unref(c);
}

void socket_readable(void *arg) {
    GdbClient *c = static_cast<GdbClient *>(arg);
    // After the peer's end or an error, read on until recv says so.
    read_input(c, (c->watch.events & EVENT_WATCH_END) == 0);
}

// --- Accepting ------------------------------------------------------------------------------

void accept_done(void *arg);

// Takes a void pointer because it also runs as the delayed event after a transient accept failure.
// The server has one accept request, which is cleared and filled anew, so one accept is
// outstanding at a time.
void repost_accept(void *arg) {
    GdbServer *s = static_cast<GdbServer *>(arg);
    memset(&s->accept_req, 0, sizeof(s->accept_req));
    s->accept_req.done = accept_done;
    s->accept_req.client_data = s;
    s->accept_req.type = AsyncReqAccept;
    s->accept_req.u.acc.sock = s->sock;
    async_req_post(&s->accept_req);
}

void accept_done(void *arg) {
    AsyncReqInfo *req = static_cast<AsyncReqInfo *>(arg);
    GdbServer *s = static_cast<GdbServer *>(req->client_data);
    if (req->error != 0) {
        int err = req->error;
        // Transient failures: the descriptor limits and peers that gave up before the accept.
        if (err == EMFILE || err == ENFILE || err == ECONNABORTED || err == EINTR ||
            err == ENOBUFS || err == ENOMEM) {
            log_line("GDB Server accept failed, retrying: %s", errno_to_str(err));
            post_event_with_delay(repost_accept, s, kAcceptRetryUs);
            return;
        }
        log_line("GDB Server terminated: %s", errno_to_str(err));
        // The port can no longer accept. Off the list, the server gets no more listener events for
        // its connections, and its record stays until the last of them is freed.
        list_remove(&s->link_a2s);
        close(s->sock);
        s->sock = -1;
        s->closed = true;
        free_server_if_done(s);
        return;
    }
    GdbClient *c = new GdbClient();
    c->server = s;
    // Must be read before repost_accept, which clears the request that holds the new descriptor.
    c->sock = req->u.acc.rval;
    c->refs = 1; // the registry entry
    s->clients.push_back(c);
    list_processes(c);
    c->client.dispose = dispose_connection;
    notify_client_connected(&c->client);
    repost_accept(s);
    int one = 1;
    if (setsockopt(c->sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) < 0 ||
        setsockopt(c->sock, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)) < 0) {
        int err = errno;
        log_line("GDB Server setsockopt failed: %s", errno_to_str(err));
        close_client(c);
        return;
    }
    // A reference for the start-up turns, which start_client drops when the start-up ends or when
    // it finds the connection closed.
    client_ref(c);
    post_event(start_client, c);
}

// --- Listeners ------------------------------------------------------------------------------

void event_context_created(DebugContext *ctx, void *) {
    if (!context_has_state(ctx))
        return;
    DebugContext *prs = context_get_group(ctx, CONTEXT_GROUP_MEMORY);
    for (LINK *l = gdb_servers.next; l != &gdb_servers; l = l->next) {
        GdbServer *s = link_a2s_owner(l);
        for (GdbClient *c : s->clients) {
            if (c->closed || !process_compatible(s, prs))
                continue;
            GdbProcess *p = find_process_ctx(c, prs);
            if (p == nullptr)
                add_process(c, prs);
            else if (p->attached)
                add_thread(c, p, ctx);
        }
    }
}

// Handles the end of a process, when ctx is a process context, and of a single thread, when it
// matches a thread record. Each connection is searched until the first match.
void event_context_exited(DebugContext *ctx, void *) {
    for (LINK *l = gdb_servers.next; l != &gdb_servers; l = l->next) {
        GdbServer *s = link_a2s_owner(l);
        for (GdbClient *c : s->clients) {
            if (c->closed)
                continue;
            for (size_t i = 0; i < c->processes.size(); i++) {
                GdbProcess *p = c->processes[i];
                if (p->ctx == ctx) {
                    // Removed from the list first, so that the hold and the all_intercepted test
                    // below look at the remaining processes alone.
                    c->processes.erase(c->processes.begin() + static_cast<long>(i));
                    if (c->waiting) {
                        if (!c->stopped)
                            gdb_hold(c);
                        // The exit is reported here only when the remaining threads are stopped,
                        // since GDB takes the reply to mean that nothing is running.
                        if (all_intercepted(c)) {
                            c->waiting = false;
                            send_event_reply(c, build_exit_reply, p);
                        }
                    }
                    if (c->cur_pid == p->id)
                        c->cur_pid = c->cur_tid = 0;
                    // Freed last, because building the exit reply and comparing cur_pid still read
                    // it.
                    free_process(p);
                    break;
                }
                bool found = false;
                for (size_t j = 0; j < p->threads.size(); j++) {
                    if (p->threads[j]->ctx == ctx) {
                        free_thread(p->threads[j]);
                        p->threads.erase(p->threads.begin() + static_cast<long>(j));
                        found = true;
                        break;
                    }
                }
                if (found)
                    break;
            }
        }
    }
}

// The first intercepted thread becomes the current one and triggers a hold on the rest. Their own
// events then arrive with stopped set, so the current thread is not changed. The stop reply goes
// out with the event that finds the last of them intercepted.
void event_context_intercepted(DebugContext *ctx, void *) {
    for (LINK *l = gdb_servers.next; l != &gdb_servers; l = l->next) {
        GdbServer *s = link_a2s_owner(l);
        for (GdbClient *c : s->clients) {
            if (c->closed || !c->waiting)
                continue;
            if (!c->stopped) {
                for (GdbProcess *p : c->processes) {
                    for (GdbThread *t : p->threads) {
                        if (t->ctx == ctx) {
                            c->cur_pid = p->id;
                            c->cur_tid = t->id;
                            gdb_hold(c);
                        }
                    }
                }
            }
            if (c->stopped && all_intercepted(c)) {
                c->waiting = false;
                send_event_reply(c, build_stop_reply, nullptr);
            }
        }
    }
}

ContextEventListener context_listener = {
    .context_created = event_context_created,
    .context_exited = event_context_exited,
    .context_stopped = nullptr,
    .context_started = nullptr,
    .context_changed = nullptr,
    .context_disposed = nullptr,
};

RegistersEventListener registers_listener = {
    .register_changed = nullptr,
    .register_definitions_changed = gdb_register_definitions_changed,
};

RunControlEventListener run_ctrl_listener = {
    .context_intercepted = event_context_intercepted,
    .context_released = nullptr,
};

} // namespace

// --- Shared helpers -------------------------------------------------------------------------

const char *gdb_ctx_name(DebugContext *ctx) { return ctx->name != nullptr ? ctx->name : ctx->id; }

// Escapes the bytes that have a meaning in a reply: '#' (0x23) goes out as '}' and 0x03. '*' is
// among them because GDB reads it as run-length encoding. The checksum covers the escaped form.
void gdb_add_res_ch(GdbClient *c, uint8_t ch) {
    if (ch == '#' || ch == '$' || ch == '*' || ch == '}') {
        c->res.push_back('}');
        ch ^= 0x20;
    }
    c->res.push_back(static_cast<char>(ch));
}

void gdb_add_res_str(GdbClient *c, const char *s) {
    while (*s != 0)
        gdb_add_res_ch(c, static_cast<uint8_t>(*s++));
}

// No escaping takes place, so the text must not contain '#', '$', '*' or '}'. Use gdb_add_res_str
// for text that might.
void gdb_add_res_raw(GdbClient *c, const char *s) { c->res.append(s); }

namespace {

// The two hex digits of each byte value, and their sum for the checksum.
struct HexPairs {
    char digits[512];
    uint8_t sums[256];
    constexpr HexPairs() : digits(), sums() {
        const char *hex = "0123456789abcdef";
        for (int b = 0; b < 256; b++) {
            digits[2 * b] = hex[b >> 4];
            digits[2 * b + 1] = hex[b & 15];
            sums[b] = static_cast<uint8_t>(hex[b >> 4] + hex[b & 15]);
        }
    }
};
// Built at compile time. Entry 0xa5 has the digits "a5" and the sum 0x61 + 0x35 = 0x96.
constexpr HexPairs kHexPairs;

} // namespace

void gdb_add_res_hex8(GdbClient *c, uint8_t b) { c->res.append(kHexPairs.digits + 2 * b, 2); }

// Writes two digits for each byte and sums them in the same pass, so finish_reply need not read a
// long reply again. After this call the bytes already in res must not be changed unless sum and
// sum_end are reset, as finish_reply does when it cuts a window.
void gdb_add_res_hex_bytes(GdbClient *c, const uint8_t *data, size_t size) {
    std::string &r = c->res;
    uint8_t sum = c->sum;
    // Text added since the last sum, such as a prefix, has to be counted before sum_end moves past
    // it.
    for (size_t i = c->sum_end; i < r.size(); i++)
        sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(r[i]));
    size_t at = r.size();
    r.resize(at + 2 * size);
    char *out = r.data() + at;
    size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time (an m reply of 8 KiB spent more time here than in reading the
    // memory): each nibble n becomes '0' + n, plus the gap from '9' + 1 to 'a' when n is above
    // 9; the digits are summed for the checksum by sums of absolute differences from zero.
    const __m128i nibble = _mm_set1_epi8(0x0f);
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i digit0 = _mm_set1_epi8('0');
    const __m128i letter_gap = _mm_set1_epi8('a' - '9' - 1);
    const __m128i zero = _mm_setzero_si128();
    __m128i total = zero;
    auto digits = [&](__m128i n) {
        // For nibble 10, 10 + 48 is 58, and the gap of 39 makes it 97, which is 'a'. The compare
        // is signed, which is harmless here because nibbles are at most 15.
        __m128i gap = _mm_and_si128(_mm_cmpgt_epi8(n, nine), letter_gap);
        return _mm_add_epi8(_mm_add_epi8(n, digit0), gap);
    };
    for (; i + 16 <= size; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i));
        // The shift works on 16-bit units, so bits of the neighbouring byte slide in; the mask
        // removes them. The unpacks below then put each high digit before its low digit.
        __m128i hi = digits(_mm_and_si128(_mm_srli_epi16(v, 4), nibble));
        __m128i lo = digits(_mm_and_si128(v, nibble));
        __m128i first = _mm_unpacklo_epi8(hi, lo);
        __m128i second = _mm_unpackhi_epi8(hi, lo);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * i), first);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * i + 16), second);
        total = _mm_add_epi64(total, _mm_add_epi64(_mm_sad_epu8(first, zero),
                                                   _mm_sad_epu8(second, zero)));
    }
    uint64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(lanes), total);
    // Each 64-bit lane holds the sum of half the digits. Only the low 8 bits matter, because the
    // protocol's checksum is modulo 256.
    sum = static_cast<uint8_t>(sum + lanes[0] + lanes[1]);
#endif
    // Takes the last size % 16 bytes, or the whole input when SSE2 is not available.
    for (; i < size; i++) {
        memcpy(out + 2 * i, kHexPairs.digits + 2 * data[i], 2);
        sum = static_cast<uint8_t>(sum + kHexPairs.sums[data[i]]);
    }
    c->sum = sum;
    c->sum_end = r.size();
}

// Writes lower-case digits from the right without leading zeros: 0x1a3 gives "1a3". The loop body
// runs before the test, so zero gives "0". Sixteen digits are enough for 64 bits.
void gdb_add_res_hex(GdbClient *c, uint64_t v) {
    char buf[16];
    char *p = buf + sizeof(buf);
    do {
        *--p = kHexPairs.digits[2 * (v & 15) + 1];
        v >>= 4;
    } while (v != 0);
    c->res.append(p, static_cast<size_t>(buf + sizeof(buf) - p));
}

size_t gdb_cmd_end(GdbClient *c) { return c->hash_pos; }

// Returns -1 from the '#' onwards, so parsers stop there without a length check of their own. The
// cast keeps bytes of 0x80 and above from looking negative.
int gdb_cmd_byte(GdbClient *c, size_t pos) {
    return pos < c->hash_pos ? static_cast<uint8_t>(c->pkt[pos]) : -1;
}

int gdb_hex_digit(int ch) {
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// Stops after max_digits or at the first byte that is not a hex digit, and leaves *pos there. No
// digits at all give 0 with *pos unmoved, so a caller that must tell this from a real 0 has to
// check.
uint64_t gdb_get_cmd_uint64(GdbClient *c, size_t *pos, unsigned max_digits) {
    uint64_t v = 0;
    unsigned n = 0;
    int d;
    while (n < max_digits && (d = gdb_hex_digit(gdb_cmd_byte(c, *pos))) >= 0) {
        v = (v << 4) | static_cast<uint64_t>(d);
        (*pos)++;
        n++;
    }
    return v;
}

// The number of digits is not limited; beyond eight, the leading ones are shifted out.
uint32_t gdb_get_cmd_uint(GdbClient *c, size_t *pos) {
    uint32_t v = 0;
    int d;
    while ((d = gdb_hex_digit(gdb_cmd_byte(c, *pos))) >= 0) {
        v = (v << 4) | static_cast<uint32_t>(d);
        (*pos)++;
    }
    return v;
}

// Leaves *pos on the separator. "vCont;c" gives "Cont" with *pos at ';', while "vCont?" gives
// "Cont?", since '?' does not end a word.
std::string gdb_get_cmd_word(GdbClient *c, size_t *pos) {
    std::string w;
    int ch;
    while ((ch = gdb_cmd_byte(c, *pos)) >= 0 && ch != ':' && ch != ';' && ch != ',') {
        w.push_back(static_cast<char>(ch));
        (*pos)++;
    }
    return w;
}

// The digits must fill the packet exactly from pos to the '#'. Testing pos first keeps the
// unsigned subtraction from wrapping. On -1, buf may already hold the bytes before the bad digit.
int gdb_get_cmd_hex_bytes(GdbClient *c, size_t pos, uint8_t *buf, size_t size) {
    if (pos > c->hash_pos || c->hash_pos - pos != size * 2)
        return -1;
    for (size_t i = 0; i < size; i++) {
        int hi = gdb_hex_digit(gdb_cmd_byte(c, pos + 2 * i));
        int lo = gdb_hex_digit(gdb_cmd_byte(c, pos + 2 * i + 1));
        if (hi < 0 || lo < 0)
            return -1;
        buf[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return 0;
}

GdbProcess *gdb_find_process(GdbClient *c, int pid) {
    for (GdbProcess *p : c->processes) {
        if (p->id == pid)
            return p;
    }
    return nullptr;
}

GdbThread *gdb_find_thread(GdbClient *c, int pid, int tid) {
    GdbProcess *p = gdb_find_process(c, pid);
    if (p == nullptr)
        return nullptr;
    for (GdbThread *t : p->threads) {
        if (t->id == tid)
            return t;
    }
    return nullptr;
}

// Reads a thread ID; *pid and *tid come in as defaults for missing or zero parts. "p1.2" gives 1
// and 2, "p1.-1" gives 1 and -1 for the whole process, "p-1" gives -1 for both, and a plain "2"
// means thread 2 of the default process.
void gdb_get_cmd_ptid(GdbClient *c, size_t *pos, int *pid, int *tid) {
    int p = 0, t = 0;
    bool all_threads = false;
    if (gdb_cmd_byte(c, *pos) == 'p') {
        (*pos)++;
        if (gdb_cmd_byte(c, *pos) == '-') {
            (*pos)++;
            *pid = *tid = -1;
            return;
        }
        p = static_cast<int>(gdb_get_cmd_uint(c, pos));
        if (gdb_cmd_byte(c, *pos) == '.')
            (*pos)++;
    }
    if (gdb_cmd_byte(c, *pos) == '-') {
        (*pos)++;
        all_threads = true;
        gdb_get_cmd_uint(c, pos);
    } else {
        t = static_cast<int>(gdb_get_cmd_uint(c, pos));
    }
    // With no process given, the default one is kept if it is still listed; otherwise the first
    // attached process is taken. If there is none, the result is 0, which matches no process.
    if (p == 0) {
        if (gdb_find_process(c, *pid) == nullptr) {
            p = 0;
            for (GdbProcess *q : c->processes) {
                if (q->attached) {
                    p = q->id;
                    break;
                }
            }
        } else {
            p = *pid;
        }
    }
    *pid = p;
    if (all_threads || p == -1) {
        *tid = -1;
        return;
    }
    // Zero means any thread. The default thread is kept if it belongs to the chosen process, and
    // otherwise the first thread is used. A process without threads leaves 0, which
    // gdb_find_thread does not find.
    if (t == 0) {
        GdbProcess *q = gdb_find_process(c, p);
        if (q != nullptr && gdb_find_thread(c, p, *tid) != nullptr)
            t = *tid;
        else if (q != nullptr && !q->threads.empty())
            t = q->threads[0]->id;
    }
    *tid = t;
}

// Locks and suspends the known threads, then sets stopped, which makes add_thread do the same for
// later ones. It returns before the threads have actually stopped; all_intercepted tells when they
// have.
void gdb_hold(GdbClient *c) {
    if (c->stopped)
        return;
    for (GdbProcess *p : c->processes) {
        for (GdbThread *t : p->threads) {
            if (!t->locked) {
                gdb_target->lock(t->ctx);
                t->locked = true;
            }
            // A suspend request on a thread that is already intercepted would stay pending and
            // stop it again at once when GDB next resumes it.
            if (!gdb_target->is_intercepted(t->ctx))
                suspend_logged(t->ctx);
        }
    }
    c->stopped = true;
}

// Undoes the locks of gdb_hold. It resumes nothing by itself, so a thread to be continued needs
// its resume request as well.
void gdb_release(GdbClient *c) {
    for (GdbProcess *p : c->processes) {
        for (GdbThread *t : p->threads) {
            if (t->locked) {
                t->locked = false;
                gdb_target->unlock(t->ctx);
            }
            t->hits.clear();
        }
    }
    c->stopped = false;
}

// Collects the live threads that share the process's memory group. add_thread locks and suspends
// them if the connection is stopped; otherwise a gdb_hold must follow to stop them.
void gdb_attach_process(GdbProcess *p) {
    if (p->attached)
        return;
    p->attached = true;
    for (LINK *l = context_root.next; l != &context_root; l = l->next) {
        DebugContext *ctx = ctxl2ctxp(l);
        if (!ctx->exited && context_has_state(ctx) &&
            context_get_group(ctx, CONTEXT_GROUP_MEMORY) == p->ctx)
            add_thread(p->client, p, ctx);
    }
}

// Frees the thread records, which also unlocks the threads, but keeps the process and its ID
// listed. The caller must clear cur_pid and cur_tid if they point into this process.
void gdb_detach_threads(GdbProcess *p) {
    for (GdbThread *t : p->threads)
        free_thread(t);
    p->threads.clear();
    p->attached = false;
}

// Describes the current thread, so cur_pid and cur_tid must be set first. With multiprocess on, a
// plain stop of thread 2 in process 1 gives "T05", the expedited registers and "thread:p1.2;".
// With no current thread the answer is "W00".
void gdb_add_res_stop_reason(GdbClient *c) {
    GdbThread *t = gdb_find_thread(c, c->cur_pid, c->cur_tid);
    if (t == nullptr) {
        gdb_add_res_str(c, "W00");
        return;
    }
    // A stop by a signal shows that signal in GDB's numbering; breakpoints, steps, suspends and
    // interrupts are SIGTRAP.
    int sig = 5;
    DebugContext *ctx = t->ctx;
    if (ctx->stopped_by_exception && ctx->signal > 0 && ctx->signal != SIGTRAP &&
        ctx->signal != SIGSTOP)
        sig = linux_to_gdb_signal(ctx->signal);
    gdb_add_res_raw(c, "T");
    gdb_add_res_hex8(c, static_cast<uint8_t>(sig));
    gdb_add_res_expedited_regs(c, t);
    gdb_add_res_raw(c, "thread:");
    if (c->multiprocess) {
        gdb_add_res_raw(c, "p");
        gdb_add_res_hex(c, static_cast<uint64_t>(t->process->id));
        gdb_add_res_raw(c, ".");
    }
    gdb_add_res_hex(c, static_cast<uint64_t>(t->id));
    gdb_add_res_raw(c, ";");
    for (const GdbHit &h : t->hits) {
        // Types 0 and 1 are named only if the connection has the matching flag set. The others
        // always report a watchpoint with its address, such as "watch:7f10;".
        switch (h.type) {
        case 0:
            if (c->swbreak)
                gdb_add_res_raw(c, "swbreak:;");
            break;
        case 1:
            if (c->hwbreak)
                gdb_add_res_raw(c, "hwbreak:;");
            break;
        default:
            gdb_add_res_raw(c, h.type == 3 ? "rwatch:" : h.type == 4 ? "awatch:" : "watch:");
            gdb_add_res_hex(c, h.address);
            gdb_add_res_raw(c, ";");
            break;
        }
    }
}

// conf is a port with an optional ':' and ISA, where a missing ISA means amd64. Asking again for a
// port already served with the same ISA succeeds without a second server; another ISA on that port
// is an error.
int ini_gdb_rsp(const char *conf) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%s", conf);
    const char *port = buf;
    const char *isa = "amd64";
    if (char *colon = strchr(buf, ':')) {
        *colon = 0;
        isa = colon + 1;
    }
    if (!ini_done)
        list_init(&gdb_servers);
    for (LINK *l = gdb_servers.next; l != &gdb_servers; l = l->next) {
        GdbServer *s = link_a2s_owner(l);
        if (strcmp(s->port, port) != 0)
            continue;
        if (strcmp(s->isa, isa) == 0)
            return 0;
        char *msg = tmp_printf("Port is used by '%s:%s' server", s->port, s->isa);
        set_errno(ERR_OTHER, msg);
        return -1;
    }
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *res = nullptr;
    int gai = getaddrinfo(nullptr, port, &hints, &res);
    if (gai != 0) {
        set_gai_errno(gai);
        return -1;
    }
    int sock = -1;
    // Holds the last failure across close and freeaddrinfo, either of which may change errno. The
    // starting value is what the caller sees if the address list is empty.
    int err = EADDRNOTAVAIL;
    for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        sock = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (sock < 0) {
            err = errno;
            continue;
        }
        int one = 1;
        if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0 ||
            bind(sock, ai->ai_addr, ai->ai_addrlen) < 0 || listen(sock, 4) < 0) {
            err = errno;
            close(sock);
            sock = -1;
            continue;
        }
        break;
    }
    freeaddrinfo(res);
    if (sock < 0) {
        errno = err;
        return -1;
    }
    // The listeners serve the connections of all listed servers, so they are added once, and only
    // after a socket is really listening.
    if (!ini_done) {
        ini_done = true;
        add_context_event_listener(&context_listener, nullptr);
        add_registers_event_listener(&registers_listener, nullptr);
        add_run_control_event_listener(&run_ctrl_listener, nullptr);
    }
    GdbServer *s = new GdbServer();
    snprintf(s->port, sizeof(s->port), "%.31s", port);
    snprintf(s->isa, sizeof(s->isa), "%.31s", isa);
    s->sock = sock;
    list_add_last(&s->link_a2s, &gdb_servers);
    repost_accept(s);
    return 0;
}

// A null table puts the real context layer back.
void gdb_set_target_for_tests(const GdbTargetOps *ops) {
    gdb_target = ops != nullptr ? ops : &real_target;
}

// Runs one connection through framing and dispatch on the calling thread, with no socket and no
// wait for threads to stop. The server and connection are freed before it returns, and out has
// received the acknowledgements and replies.
void gdb_feed_for_tests(const char *isa, const uint8_t *data, size_t size, std::string *out) {
    if (!ini_done) {
        ini_done = true;
        list_init(&gdb_servers);
    }
    GdbServer *s = new GdbServer();
    snprintf(s->port, sizeof(s->port), "test");
    snprintf(s->isa, sizeof(s->isa), "%.31s", isa);
    s->sock = -1;
    s->closed = true; // never listed: freed with its connection
    GdbClient *c = new GdbClient();
    c->server = s;
    c->sock = -1;
    c->capture = out;
    // close_client notifies the registry, which accounts for one reference. The client_unref at
    // the end drops the other, so the record stays valid while frame_pending and close_client use
    // it.
    c->refs = 2; // the registry entry and this call
    c->client.dispose = dispose_connection;
    s->clients.push_back(c);
    notify_client_connected(&c->client);
    list_processes(c);
    attach_first_process(c);
    c->pending_in.assign(data, data + size);
    frame_pending(c);
    close_client(c);
    client_unref(c);
}
