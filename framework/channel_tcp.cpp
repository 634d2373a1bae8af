// The socket transport: TCP, TCP under TLS and UNIX-socket channels, their servers and outgoing
// connections.
//
// A ChannelTCP record serves one Channel. Invariants:
//  1. lock_cnt counts references: one held by the read loop from creation until it sees the end
//     of input after close, one per write request in flight, one for all pending flush events,
//     and one per channel_lock. The record is deleted when the count reaches zero; no read is
//     pending then.
//  2. At most one read (rd_req) and one write (wr_req) are outstanding. A write starts at the
//     output queue's head buffer; on a plain socket it gathers the queued buffers after the head
//     too (wr_gather), on TLS it is the head buffer alone.
//  3. Plain sockets are blocking. The dispatch thread receives and sends on them only without
//     waiting (MSG_DONTWAIT), and splices; the event loop watches each for input (rd_watch), so a
//     command that arrives costs no hand-over between threads. A worker sends what the socket
//     cannot take at once. TLS sockets are non-blocking: SSL_read and SSL_write run on the
//     dispatch thread and a worker only waits for readiness.
//  6. On a plain socket a pending read is either waiting for input (rd_waiting: the socket had
//     nothing at the last try and its watch will say when it has) or its completion is queued.
//     rd_ready is cleared only when a receive found the socket drained, and never once the watch
//     has reported the end of input (rd_end).
//  4. The dispatch thread never waits for data from the peer: a message is handed to its handler
//     only once it is complete in the input buffer, and one that does not fit ends the input.
//  5. After close (Disconnected) all output is dropped and input is read and dropped until the
//     peer closes, or until the drain time-out shuts the socket down.
#include "framework/channel_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "framework/asyncreq.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/inputbuf.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/outputbuf.h"
#include "framework/protocol.h"
#include "framework/ssl_cert.h"
#include "framework/trace.h"
#include "framework/trap.h"

namespace {

constexpr int CHANNEL_MAGIC = 0x27208956;
constexpr const char *DEFAULT_PORT = "1534";
constexpr int DEFAULT_PORT_NUMBER = 1534;
constexpr int LISTEN_BACKLOG = 16;
constexpr int SNDBUF_SIZE = 204800;
constexpr int RCVBUF_SIZE = 122880;
constexpr long TLS_WAIT_TIMEOUT_S = 10;
constexpr unsigned long PEER_REFRESH_US = 15ul * 1000000;
constexpr unsigned PEER_LIFETIME_S = 120;
constexpr int MAX_IFC = 10;
constexpr size_t SPLICE_COPY_MAX = 16384; // bytes per call when splice cannot be used
constexpr size_t UNIX_PATH_MAX = sizeof(sockaddr_un::sun_path) - 1; // 107
// Output buffers sent by one write on a plain socket (1 MiB): few enough that a write that has
// to wait for the peer still completes in good time, many enough that a bulk transfer costs one
// hand-over to a worker per megabyte rather than per buffer.
constexpr int WRITE_IOV_MAX = 64;
static_assert(static_cast<long>(WRITE_IOV_MAX) * OUTPUT_BUFFER_SIZE < INT_MAX,
              "a gathered write's byte count is returned as an int");

// The queued bytes of one plain-socket write, as a worker sends them: the worker reads only
// this record and the buffers' bytes.
struct WriteGather {
    int sock;
    int flags;
    int iov_cnt;
    iovec iov[WRITE_IOV_MAX];
};

struct ChannelTCP {
    Channel *chan;
    int magic;          // CHANNEL_MAGIC while the record lives
    int socket;         // -1 once closed
    sockaddr *addr_buf; // heap copy of the peer's address
    socklen_t addr_len;
    SSL *ssl;
    int unix_domain;
    int lock_cnt;
    int read_pending;
    unsigned char *read_buf;
    size_t read_buf_size;
    ssize_t read_done; // TLS read result; -1: retry once the socket is ready
    int pipefd[2];     // for splice; made on first use, -1 until then
    InputBuf ibuf;
    unsigned char *out_bin_block; // data start of the open binary block, or NULL
    OutputBuffer *obuf;           // the buffer under the output stream's window
    int out_errno;
    int out_flush_cnt;     // posted flush events not yet run
    int out_flush_delayed; // the last flush event is waiting out the peer's congestion
    int out_eom_cnt;
    int drain_timer; // the drain time-out is posted
    OutputQueue out_queue;
    WriteGather wr_gather; // the write in flight on a plain socket
    size_t wr_sent;        // of it, the bytes the dispatch thread sent before a worker took over
    AsyncReqInfo wr_req;
    AsyncReqInfo rd_req;
    AsyncReqSelectFd wr_fd; // the socket, while wr_req or rd_req waits for readiness (TLS)
    AsyncReqSelectFd rd_fd;
    EventWatch rd_watch; // plain sockets: input readiness, from the event loop
    int rd_ready;        // plain sockets: input may be waiting (see invariant 6)
    int rd_waiting;      // plain sockets: the pending read waits for rd_watch
    int rd_end;          // plain sockets: the watch has reported the end of input or an error
};
static_assert(std::is_standard_layout_v<ChannelTCP> &&
              std::is_trivially_destructible_v<ChannelTCP>);

struct ServerTCP {
    ChannelServer serv;
    int sock;
    int closed; // server_close ran; the pending accept completion frees the record
    sockaddr_storage addr;
    socklen_t addr_len;
    LINK servlink; // in server_list
    AsyncReqInfo accreq;
};
static_assert(std::is_standard_layout_v<ServerTCP> && std::is_trivially_destructible_v<ServerTCP>);

struct ChannelConnectInfo {
    ChannelConnectCallBack callback;
    void *callback_args;
    int ssl;
    sockaddr_storage addr;
    socklen_t addr_len;
    int sock;
    AsyncReqInfo req;
};
static_assert(std::is_trivially_destructible_v<ChannelConnectInfo>);

int channel_tcp_extension_offset = -1;
unsigned long drain_timeout_us = 30ul * 1000000; // for a peer that never closes
LINK server_list;
bool server_list_ready = false;

ChannelTCP *channel2tcp(Channel *c) {
    return *reinterpret_cast<ChannelTCP **>(reinterpret_cast<char *>(c) +
                                            channel_tcp_extension_offset);
}
ChannelTCP *out2tcp(OutputStream *out) {
    return channel2tcp(link_owner(Channel, out, out));
}
ChannelTCP *inp2tcp(InputStream *inp) {
    return channel2tcp(link_owner(Channel, inp, inp));
}
ChannelTCP *ibuf2tcp(InputBuf *ibuf) {
    return link_owner(ChannelTCP, ibuf, ibuf);
}
ChannelTCP *queue2tcp(OutputQueue *q) {
    return link_owner(ChannelTCP, out_queue, q);
}
ServerTCP *serv2tcp(ChannelServer *s) {
    return link_owner(ServerTCP, serv, s);
}

unsigned long ptr_id(const void *p) {
    return reinterpret_cast<unsigned long>(p);
}

const char *peer_name(ChannelTCP *c) {
    return c->chan->peer_name != nullptr ? c->chan->peer_name : "";
}

void tcp_lock(Channel *chan);
void tcp_unlock(Channel *chan);
void tcp_post_read(InputBuf *ibuf, unsigned char *buf, size_t size);
void tcp_flush(ChannelTCP *c);

// ---- Readiness waits of TLS channels ----

// Turns req into a wait of at most TLS_WAIT_TIMEOUT_S for the socket to be ready for what the
// library asked for (ssl_error is SSL_ERROR_WANT_READ or SSL_ERROR_WANT_WRITE).
void post_tls_wait(ChannelTCP *c, AsyncReqInfo *req, AsyncReqSelectFd *fd, int ssl_error) {
    fd->fd = c->socket;
    fd->events = (ssl_error == SSL_ERROR_WANT_WRITE ? ASYNC_SELECT_WRITE : ASYNC_SELECT_READ) |
                 ASYNC_SELECT_EXCEPT;
    fd->revents = 0;
    req->type = AsyncReqSelect;
    req->u.select.fds = fd;
    req->u.select.nfds = 1;
    req->u.select.timeout.tv_sec = TLS_WAIT_TIMEOUT_S;
    req->u.select.timeout.tv_nsec = 0;
    async_req_post(req);
}

bool tls_would_block(int ssl_error) {
    return ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE;
}

// ---- Writing ----

void tcp_bin_block_start(ChannelTCP *c) {
    OutputStream *out = &c->chan->out;
    *out->cur++ = ESC;
    *out->cur++ = 3;
    *out->cur++ = 0; // two length bytes, filled in by tcp_bin_block_end
    *out->cur++ = 0;
    c->out_bin_block = out->cur;
}

void tcp_bin_block_end(ChannelTCP *c) {
    OutputStream *out = &c->chan->out;
    size_t len = static_cast<size_t>(out->cur - c->out_bin_block);
    if (len == 0) {
        out->cur -= 4; // a block without data leaves nothing on the wire
    } else {
        assert(len < 0x4000);
        c->out_bin_block[-2] = static_cast<unsigned char>((len & 0x7F) | 0x80);
        c->out_bin_block[-1] = static_cast<unsigned char>(len >> 7);
    }
    c->out_bin_block = nullptr;
}

void done_write_request(void *arg) {
    AsyncReqInfo *req = static_cast<AsyncReqInfo *>(arg);
    ChannelTCP *c = static_cast<ChannelTCP *>(req->client_data);
    assert(c->magic == CHANNEL_MAGIC);
    int err = req->error;
    size_t size = 0;
    if (err == 0) {
        if (req->type == AsyncReqUser) { // plain socket: sent here, then by the worker
            size = c->wr_sent + static_cast<size_t>(req->u.user.rval);
        } else if (req->type == AsyncReqSend) { // TLS
            size = static_cast<size_t>(req->u.sio.rval);
        }
        // After a readiness wait (TLS) nothing was written: the queue writes the buffer again.
    }
    if (err != 0 && c->out_errno == 0)
        c->out_errno = err;
    output_queue_done(&c->out_queue, err, size);
    if (list_is_empty(&c->out_queue.queue) && c->chan->state == ChannelStateDisconnected &&
        c->socket >= 0) {
        if (c->ssl != nullptr)
            SSL_shutdown(c->ssl);
        shutdown(c->socket, SHUT_WR);
    }
    tcp_unlock(c->chan);
}

ssize_t send_gather(const WriteGather *g, int flags) {
    // One buffer, as a reply usually is: send() spares the kernel copying in a message header
    // and an iovec array.
    if (g->iov_cnt == 1)
        return send(g->sock, g->iov[0].iov_base, g->iov[0].iov_len, g->flags | flags);
    msghdr m;
    memset(&m, 0, sizeof(m));
    m.msg_iov = const_cast<iovec *>(g->iov);
    m.msg_iovlen = static_cast<size_t>(g->iov_cnt);
    return sendmsg(g->sock, &m, g->flags | flags);
}

// Worker side of a plain-socket write: a blocking send of the gathered bytes. Returns the count
// sent, or -1 with errno set.
int send_gathered(void *data) noexcept {
    return static_cast<int>(send_gather(static_cast<WriteGather *>(data), 0));
}

// Drops the first sent bytes from the gathered iovecs.
void skip_sent(WriteGather *g, size_t sent) {
    int i = 0;
    while (sent > 0 && sent >= g->iov[i].iov_len) {
        sent -= g->iov[i].iov_len;
        i++;
    }
    if (i > 0) {
        memmove(g->iov, g->iov + i, sizeof(iovec) * static_cast<size_t>(g->iov_cnt - i));
        g->iov_cnt -= i;
    }
    if (sent > 0) {
        g->iov[0].iov_base = static_cast<unsigned char *>(g->iov[0].iov_base) + sent;
        g->iov[0].iov_len -= sent;
    }
}

// Completes the plain-socket write now, through the event queue (no thread is involved).
void finish_write_here(AsyncReqInfo *req, int err) {
    req->type = AsyncReqUser;
    req->error = err;
    req->u.user.rval = err != 0 ? -1 : 0;
    post_event(done_write_request, req);
}

// One write of every queued buffer (up to WRITE_IOV_MAX) on a plain socket, MSG_MORE when more
// wait beyond them. It is tried first on the dispatch thread without waiting: a reply or a burst
// of small messages usually fits the socket's buffer, and then no worker is woken and the
// completion costs no thread switch. A worker sends what is left, blocking as long as needed.
void post_plain_write(ChannelTCP *c, AsyncReqInfo *req) {
    WriteGather *g = &c->wr_gather;
    int more = 0;
    g->sock = c->socket;
    g->iov_cnt = output_queue_gather(&c->out_queue, g->iov, WRITE_IOV_MAX, &more);
    g->flags = more ? MSG_MORE : 0;
    size_t total = 0;
    for (int i = 0; i < g->iov_cnt; i++)
        total += g->iov[i].iov_len;
    ssize_t r = send_gather(g, MSG_DONTWAIT);
    if (r < 0) {
        int err = errno;
        if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
            c->wr_sent = 0;
            finish_write_here(req, err);
            return;
        }
        r = 0;
    }
    c->wr_sent = static_cast<size_t>(r);
    if (c->wr_sent == total) {
        finish_write_here(req, 0);
        return;
    }
    skip_sent(g, c->wr_sent);
    req->type = AsyncReqUser;
    req->u.user.func = send_gathered;
    req->u.user.data = g;
    async_req_post(req);
}

void post_write_request(OutputBuffer *bf) {
    ChannelTCP *c = queue2tcp(bf->queue);
    assert(c->magic == CHANNEL_MAGIC);
    AsyncReqInfo *req = &c->wr_req;
    tcp_lock(c->chan);
    req->client_data = c;
    req->done = done_write_request;
    if (c->ssl == nullptr) {
        post_plain_write(c, req);
        return;
    }
    unsigned char *data = bf->buf + bf->buf_pos;
    size_t size = bf->buf_len - bf->buf_pos;
    ERR_clear_error();
    int r = SSL_write(c->ssl, data, static_cast<int>(size));
    if (r > 0) {
        req->type = AsyncReqSend;
        req->error = 0;
        req->u.sio.rval = r;
        post_event(done_write_request, req);
        return;
    }
    int ssl_error = SSL_get_error(c->ssl, r);
    if (tls_would_block(ssl_error)) {
        post_tls_wait(c, req, &c->wr_fd, ssl_error);
        return;
    }
    int err = set_ssl_errno();
    print_trace(LOG_PROTOCOL, "Can't SSL_write() on channel %#lx: %s", ptr_id(c->chan),
                errno_to_str(err));
    req->type = AsyncReqSend;
    req->error = err;
    req->u.sio.rval = -1;
    post_event(done_write_request, req);
}

// Hands the buffered bytes to the output queue (or drops them after close or a write error) and
// starts a fresh buffer.
void tcp_flush(ChannelTCP *c) {
    OutputStream *out = &c->chan->out;
    if (c->out_bin_block != nullptr)
        tcp_bin_block_end(c);
    if (out->cur != c->obuf->buf) {
        if (c->chan->state != ChannelStateDisconnected && c->out_errno == 0) {
            c->obuf->buf_len = static_cast<size_t>(out->cur - c->obuf->buf);
            c->out_queue.post_io_request = post_write_request;
            output_queue_add_obuf(&c->out_queue, c->obuf);
            c->obuf = output_queue_alloc_obuf();
        }
    }
    out->cur = c->obuf->buf;
    out->end = c->obuf->buf + sizeof(c->obuf->buf);
    c->out_eom_cnt = 0;
}

void tcp_flush_event(void *arg) {
    ChannelTCP *c = static_cast<ChannelTCP *>(arg);
    assert(c->magic == CHANNEL_MAGIC);
    assert(c->out_flush_cnt > 0);
    if (--c->out_flush_cnt > 0) {
        if (c->out_eom_cnt >= 4)
            tcp_flush(c);
        return;
    }
    // The last pending flush waits out the peer's congestion, in the queue rather than asleep on
    // the dispatch thread; messages written meanwhile still go out early in fours.
    unsigned long delay = channel_congestion_delay(c->chan);
    if (delay > 0 && !c->out_flush_delayed && c->chan->state != ChannelStateDisconnected) {
        c->out_flush_delayed = 1;
        c->out_flush_cnt++;
        post_event_with_delay(tcp_flush_event, c, delay);
        return;
    }
    c->out_flush_delayed = 0;
    tcp_flush(c);
    tcp_unlock(c->chan);
}

void tcp_write_stream(OutputStream *out, int value) {
    ChannelTCP *c = out2tcp(out);
    assert(c->magic == CHANNEL_MAGIC);
    if (!out->supports_zero_copy || out->end - out->cur < 32 || value < 0) {
        if (c->out_bin_block != nullptr)
            tcp_bin_block_end(c);
        if (out->cur == out->end)
            tcp_flush(c);
        if (value < 0 || value == ESC) {
            int code = value == MARKER_EOM ? 1 : value == MARKER_EOS ? 2 : 0;
            *out->cur++ = ESC;
            if (out->cur == out->end)
                tcp_flush(c);
            *out->cur++ = static_cast<unsigned char>(code);
            if (value == MARKER_EOM) {
                c->out_eom_cnt++;
                if (c->out_flush_cnt < 2) {
                    if (c->out_flush_cnt++ == 0)
                        tcp_lock(c->chan);
                    post_event_with_delay(tcp_flush_event, c, 0);
                }
            }
            return;
        }
    } else if (c->out_bin_block == nullptr) {
        tcp_bin_block_start(c);
    }
    *out->cur++ = static_cast<unsigned char>(value);
}

void tcp_write_block_stream(OutputStream *out, const char *bytes, size_t size) {
    ChannelTCP *c = out2tcp(out);
    assert(c->magic == CHANNEL_MAGIC);
    while (size > 0) {
        size_t n = static_cast<size_t>(out->end - out->cur);
        if (n > size)
            n = size;
        if (c->out_bin_block == nullptr) {
            const void *esc = memchr(bytes, ESC, n);
            if (esc != nullptr)
                n = static_cast<size_t>(static_cast<const char *>(esc) - bytes);
        }
        if (n == 0) {
            tcp_write_stream(out, static_cast<unsigned char>(*bytes));
            n = 1;
        } else {
            memcpy(out->cur, bytes, n);
            out->cur += n;
        }
        bytes += n;
        size -= n;
    }
}

// Empties the splice pipe after a failed or partial transfer, so that its bytes never reach a
// later transfer and the next splice into it cannot block.
void drain_splice_pipe(ChannelTCP *c) {
    char buf[4096];
    for (;;) {
        int avail = 0;
        if (ioctl(c->pipefd[0], FIONREAD, &avail) < 0 || avail <= 0)
            return;
        size_t n =
            static_cast<size_t>(avail) < sizeof(buf) ? static_cast<size_t>(avail) : sizeof(buf);
        if (read(c->pipefd[0], buf, n) <= 0)
            return;
    }
}

// Waits on the dispatch thread for the writes in flight, so that spliced bytes follow the
// buffered ones on the wire.
void drain_output_queue(ChannelTCP *c) {
    while (!list_is_empty(&c->out_queue.queue)) {
        cancel_event(done_write_request, &c->wr_req, 1);
        done_write_request(&c->wr_req);
    }
}

ssize_t tcp_splice_block_stream(OutputStream *out, int fd, size_t size, off_t *offset) {
    ChannelTCP *c = out2tcp(out);
    assert(c->magic == CHANNEL_MAGIC);
    if (size == 0)
        return 0;
    bool zero_copy = c->ssl == nullptr && out->supports_zero_copy &&
                     c->chan->state != ChannelStateDisconnected && c->out_errno == 0;
    if (zero_copy && c->pipefd[0] < 0 && pipe2(c->pipefd, O_CLOEXEC) < 0) {
        print_trace(LOG_ALWAYS, "Cannot create channel pipe : %s", strerror(errno));
        c->pipefd[0] = c->pipefd[1] = -1;
        zero_copy = false;
    }
    if (!zero_copy) {
        // Copy path: also the read-and-drop path once output can no longer reach the peer.
        char buf[SPLICE_COPY_MAX];
        size_t n = size < sizeof(buf) ? size : sizeof(buf);
        ssize_t rd = offset != nullptr ? pread(fd, buf, n, *offset) : read(fd, buf, n);
        if (rd <= 0)
            return rd;
        if (offset != nullptr)
            *offset += rd;
        tcp_write_block_stream(out, buf, static_cast<size_t>(rd));
        return rd;
    }

    ssize_t rd = splice(fd, offset, c->pipefd[1], nullptr, size, SPLICE_F_MOVE);
    if (rd <= 0)
        return rd;
    if (c->out_bin_block != nullptr)
        tcp_bin_block_end(c);
    if (out->end - out->cur < 8)
        tcp_flush(c);
    *out->cur++ = ESC;
    *out->cur++ = 3;
    size_t n = static_cast<size_t>(rd);
    while (n > 0x7F) {
        *out->cur++ = static_cast<unsigned char>((n & 0x7F) | 0x80);
        n >>= 7;
    }
    *out->cur++ = static_cast<unsigned char>(n);
    tcp_flush(c);
    drain_output_queue(c);

    size_t left = static_cast<size_t>(rd);
    while (left > 0 && c->chan->state != ChannelStateDisconnected && c->out_errno == 0) {
        ssize_t w = splice(c->pipefd[0], nullptr, c->socket, nullptr, left, SPLICE_F_MORE);
        if (w <= 0) {
            c->out_errno = w == 0 ? EPIPE : errno;
            print_trace(LOG_PROTOCOL, "Error in socket splice: %s", strerror(c->out_errno));
            break;
        }
        left -= static_cast<size_t>(w);
    }
    if (left > 0)
        drain_splice_pipe(c);
    return rd;
}

// ---- Reading ----

void tcp_channel_read_done(void *arg);

// A TLS read on the dispatch thread; the socket is non-blocking.
void tcp_ssl_read(ChannelTCP *c) {
    ERR_clear_error();
    int r = SSL_read(c->ssl, c->read_buf, static_cast<int>(c->read_buf_size));
    if (r > 0) {
        c->read_done = r;
    } else {
        int ssl_error = SSL_get_error(c->ssl, r);
        if (tls_would_block(ssl_error)) {
            c->read_done = -1;
            post_tls_wait(c, &c->rd_req, &c->rd_fd, ssl_error);
            return;
        }
        if (ssl_error != SSL_ERROR_ZERO_RETURN && c->chan->state != ChannelStateDisconnected) {
            int err = set_ssl_errno();
            print_trace(LOG_ALWAYS, "Can't SSL_read() on channel %#lx: %s", ptr_id(c->chan),
                        errno_to_str(err));
        }
        ERR_clear_error();
        c->read_done = 0;
    }
    post_event(tcp_channel_read_done, &c->rd_req);
}

// The pending read of a plain socket, tried without waiting. When the socket has nothing, the
// read waits for the socket's watch; otherwise it completes with the bytes, the end of input or
// the error: at once (direct, from the watch's event) or through the event queue (from
// tcp_post_read, whose callers are inside the input buffer).
void tcp_plain_read(ChannelTCP *c, bool direct) {
    AsyncReqInfo *req = &c->rd_req;
    ssize_t r;
    do {
        r = recv(c->socket, c->read_buf, c->read_buf_size, MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        c->rd_ready = 0;
        c->rd_waiting = 1;
        return;
    }
    req->error = r < 0 ? errno : 0;
    req->u.sio.rval = r;
    // A short read emptied the socket, and the watch reports whatever arrives after it; but a
    // read that stops at the peer's end of stream is short too, and the end, already reported,
    // is reported no more.
    if (r > 0 && static_cast<size_t>(r) < c->read_buf_size && !c->rd_end)
        c->rd_ready = 0;
    c->rd_waiting = 0;
    if (direct) {
        tcp_channel_read_done(req);
    } else {
        post_event(tcp_channel_read_done, req);
    }
}

void tcp_socket_readable(void *arg) {
    ChannelTCP *c = static_cast<ChannelTCP *>(arg);
    assert(c->magic == CHANNEL_MAGIC);
    c->rd_ready = 1;
    if (c->rd_watch.events & EVENT_WATCH_END)
        c->rd_end = 1;
    if (c->rd_waiting)
        tcp_plain_read(c, true);
}

void tcp_post_read(InputBuf *ibuf, unsigned char *buf, size_t size) {
    ChannelTCP *c = ibuf2tcp(ibuf);
    assert(c->magic == CHANNEL_MAGIC);
    if (c->read_pending)
        return;
    c->read_pending = 1;
    c->read_buf = buf;
    c->read_buf_size = size;
    if (c->ssl != nullptr) {
        tcp_ssl_read(c);
        return;
    }
    c->rd_req.u.sio.bufp = buf;
    c->rd_req.u.sio.bufsz = size;
    c->rd_waiting = 1;
    if (c->rd_ready)
        tcp_plain_read(c, false);
}

void tcp_channel_read_done(void *arg) {
    AsyncReqInfo *req = static_cast<AsyncReqInfo *>(arg);
    ChannelTCP *c = static_cast<ChannelTCP *>(req->client_data);
    assert(c->magic == CHANNEL_MAGIC);
    assert(c->read_pending);
    c->read_pending = 0;
    ssize_t len = 0;
    if (c->ssl != nullptr) {
        if (req->type == AsyncReqSelect && req->error != 0) {
            if (c->chan->state != ChannelStateDisconnected) {
                print_trace(LOG_ALWAYS, "Can't wait for socket of channel %#lx: %s",
                            ptr_id(c->chan), errno_to_str(req->error));
            }
            c->read_done = 0;
        }
        if (c->read_done < 0) {
            c->read_pending = 1;
            tcp_ssl_read(c);
            return;
        }
        len = c->read_done;
    } else if (req->error != 0) {
        if (c->chan->state != ChannelStateDisconnected) {
            print_trace(LOG_ALWAYS, "Can't read from socket: %s", errno_to_str(req->error));
        }
    } else {
        len = req->u.sio.rval;
    }
    if (c->chan->state != ChannelStateDisconnected) {
        ibuf_read_done(&c->ibuf, static_cast<size_t>(len));
    } else if (len > 0) {
        tcp_post_read(&c->ibuf, c->ibuf.buf, c->ibuf.buf_size);
    } else {
        tcp_unlock(c->chan);
    }
}

void handle_channel_msg(void *arg);

void tcp_trigger_message(InputBuf *ibuf) {
    ChannelTCP *c = ibuf2tcp(ibuf);
    assert(c->magic == CHANNEL_MAGIC);
    if (ibuf->handling_msg != HandleMsgIdle)
        return;
    ibuf->handling_msg = HandleMsgTriggered;
    post_event(handle_channel_msg, c);
}

void channel_check_pending(Channel *chan) {
    ChannelTCP *c = channel2tcp(chan);
    assert(c->magic == CHANNEL_MAGIC);
    if (c->ibuf.handling_msg == HandleMsgIdle && c->ibuf.message_count > 0) {
        tcp_trigger_message(&c->ibuf);
    }
}

int channel_get_message_count(Channel *chan) {
    ChannelTCP *c = channel2tcp(chan);
    assert(c->magic == CHANNEL_MAGIC);
    if (c->ibuf.handling_msg != HandleMsgTriggered)
        return 0;
    return c->ibuf.message_count;
}

int tcp_read_stream(InputStream *inp) {
    ChannelTCP *c = inp2tcp(inp);
    assert(c->magic == CHANNEL_MAGIC);
    assert(c->lock_cnt > 0);
    if (inp->cur < inp->end)
        return *inp->cur++;
    // After close the input is gone: a handler still reading sees the end of the stream.
    if (c->chan->state == ChannelStateDisconnected)
        return MARKER_EOS;
    return ibuf_get_more(&c->ibuf, 0);
}

int tcp_peek_stream(InputStream *inp) {
    ChannelTCP *c = inp2tcp(inp);
    assert(c->magic == CHANNEL_MAGIC);
    assert(c->lock_cnt > 0);
    if (inp->cur < inp->end)
        return *inp->cur;
    if (c->chan->state == ChannelStateDisconnected)
        return MARKER_EOS;
    return ibuf_get_more(&c->ibuf, 1);
}

void handle_channel_msg(void *arg) {
    ChannelTCP *c = static_cast<ChannelTCP *>(arg);
    assert(c->magic == CHANNEL_MAGIC);
    int r = ibuf_start_message(&c->ibuf);
    if (r == 0)
        return;
    if (r < 0) {
        if (c->chan->state != ChannelStateDisconnected) {
            print_trace(LOG_PROTOCOL, "Socket is shutdown by remote peer, channel %#lx %s",
                        ptr_id(c->chan), peer_name(c));
            channel_close(c->chan);
        }
        return;
    }
    Channel *chan = c->chan;
    tcp_lock(chan);
    // An exception closes the channel through its close operation, send_eof_and_close.
    channel_handle_message(chan);
    tcp_unlock(chan);
}

// ---- Channel life ----

void drain_timeout(void *arg) {
    ChannelTCP *c = static_cast<ChannelTCP *>(arg);
    assert(c->magic == CHANNEL_MAGIC);
    c->drain_timer = 0;
    if (c->read_pending && c->socket >= 0) {
        print_trace(LOG_PROTOCOL, "Channel %#lx %s: peer did not close, shutting the socket down",
                    ptr_id(c->chan), peer_name(c));
        // The pending read then ends with end of file and the read loop lets the channel go.
        shutdown(c->socket, SHUT_RDWR);
    }
}

void delete_channel(ChannelTCP *c) {
    Channel *chan = c->chan;
    print_trace(LOG_PROTOCOL, "Deleting channel %#lx", ptr_id(chan));
    assert(!c->read_pending);
    if (c->drain_timer)
        cancel_event(drain_timeout, c, 0);
    channel_list_remove(chan);
    c->magic = 0;
    output_queue_clear(&c->out_queue);
    if (c->ssl != nullptr)
        SSL_free(c->ssl);
    event_watch_remove(&c->rd_watch);
    if (c->socket >= 0)
        close(c->socket);
    c->socket = -1;
    if (c->pipefd[0] >= 0) {
        close(c->pipefd[0]);
        close(c->pipefd[1]);
    }
    output_queue_free_obuf(c->obuf);
    ibuf_dispose(&c->ibuf);
    loc_free(chan->peer_name);
    chan->peer_name = nullptr;
    channel_free(chan);
    loc_free(c->addr_buf);
    loc_free(c);
}

void tcp_lock(Channel *chan) {
    ChannelTCP *c = channel2tcp(chan);
    assert(c->magic == CHANNEL_MAGIC);
    c->lock_cnt++;
}

void tcp_unlock(Channel *chan) {
    ChannelTCP *c = channel2tcp(chan);
    assert(c->magic == CHANNEL_MAGIC);
    assert(c->lock_cnt > 0);
    if (--c->lock_cnt == 0)
        delete_channel(c);
}

int tcp_is_closed(Channel *chan) {
    [[maybe_unused]] ChannelTCP *c = channel2tcp(chan);
    assert(c->magic == CHANNEL_MAGIC);
    assert(c->lock_cnt > 0);
    return chan->state == ChannelStateDisconnected;
}

void send_eof_and_close(Channel *chan, int err) {
    ChannelTCP *c = channel2tcp(chan);
    assert(c->magic == CHANNEL_MAGIC);
    if (chan->state == ChannelStateDisconnected)
        return;
    ibuf_flush(&c->ibuf);
    if (c->ibuf.handling_msg == HandleMsgTriggered) {
        cancel_event(handle_channel_msg, c, 0);
        c->ibuf.handling_msg = HandleMsgIdle;
    }
    write_stream(&chan->out, MARKER_EOS);
    write_errno(&chan->out, err);
    write_stream(&chan->out, MARKER_EOM);
    tcp_flush(c);
    if (list_is_empty(&c->out_queue.queue)) {
        if (c->ssl != nullptr)
            SSL_shutdown(c->ssl);
        shutdown(c->socket, SHUT_WR);
    }
    chan->state = ChannelStateDisconnected;
    tcp_post_read(&c->ibuf, c->ibuf.buf, c->ibuf.buf_size);
    if (c->read_pending && !c->drain_timer) {
        c->drain_timer = 1;
        post_event_with_delay(drain_timeout, c, drain_timeout_us);
    }
    channel_close_done(chan);
}

void start_channel(Channel *chan) {
    ChannelTCP *c = channel2tcp(chan);
    assert(c->magic == CHANNEL_MAGIC);
    notify_channel_created(chan);
    if (chan->connecting != nullptr) {
        chan->connecting(chan);
    } else {
        print_trace(LOG_PROTOCOL, "channel server connecting");
        send_hello_message(chan);
    }
    ibuf_trigger_read(&c->ibuf);
}

void set_socket_buffer(int sock, int option, const char *name, int size) {
    int cur = 0;
    socklen_t len = sizeof(cur);
    if (getsockopt(sock, SOL_SOCKET, option, &cur, &len) < 0) {
        print_trace(LOG_ALWAYS, "getsockopt(SOL_SOCKET,%s,...) error: %s", name, strerror(errno));
        return;
    }
    if (cur >= size)
        return;
    if (setsockopt(sock, SOL_SOCKET, option, &size, sizeof(size)) < 0) {
        print_trace(LOG_ALWAYS, "setsockopt(SOL_SOCKET,%s,%d) error: %s", name, size,
                    strerror(errno));
    }
}

int set_socket_flag(int sock, int level, int option, const char *name) {
    int one = 1;
    if (setsockopt(sock, level, option, &one, sizeof(one)) == 0)
        return 0;
    int err = errno;
    print_trace(LOG_ALWAYS, "Can't set %s option on a socket: %s", name, strerror(err));
    errno = err;
    return -1;
}

// A channel on the connected socket sock, in StartWait, or NULL with errno set (the caller then
// closes the socket).
ChannelTCP *create_channel(int sock, int tls, int server, int unix_domain) {
    if (!unix_domain && (set_socket_flag(sock, IPPROTO_TCP, TCP_NODELAY, "TCP_NODELAY") < 0 ||
                         set_socket_flag(sock, SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE") < 0)) {
        return nullptr;
    }
    set_socket_buffer(sock, SO_SNDBUF, "SO_SNDBUF", SNDBUF_SIZE);
    set_socket_buffer(sock, SO_RCVBUF, "SO_RCVBUF", RCVBUF_SIZE);

    SSL *ssl = nullptr;
    if (tls) {
        SSL_CTX *ctx = ssl_get_context(get_agent_id());
        if (ctx == nullptr)
            return nullptr;
        int flags = fcntl(sock, F_GETFL);
        if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0)
            return nullptr;
        ssl = ssl_channel_new(ctx, sock, server);
        if (ssl == nullptr)
            return nullptr;
    }

    ChannelTCP *c = static_cast<ChannelTCP *>(loc_alloc_zero(sizeof(ChannelTCP)));
    if (ssl == nullptr && event_watch_add(&c->rd_watch, sock, tcp_socket_readable, c) < 0) {
        int err = errno;
        print_trace(LOG_ALWAYS, "Can't watch a socket for input: %s", strerror(err));
        loc_free(c);
        errno = err;
        return nullptr;
    }
    c->rd_ready = 1;
    Channel *chan = channel_alloc();
    *reinterpret_cast<ChannelTCP **>(reinterpret_cast<char *>(chan) +
                                     channel_tcp_extension_offset) = c;
    c->chan = chan;
    c->magic = CHANNEL_MAGIC;
    c->socket = sock;
    c->ssl = ssl;
    c->unix_domain = unix_domain;
    c->pipefd[0] = c->pipefd[1] = -1;

    chan->inp.read = tcp_read_stream;
    chan->inp.peek = tcp_peek_stream;
    chan->out.write = tcp_write_stream;
    chan->out.write_block = tcp_write_block_stream;
    chan->out.splice_block = tcp_splice_block_stream;
    c->obuf = output_queue_alloc_obuf();
    chan->out.cur = c->obuf->buf;
    chan->out.end = c->obuf->buf + sizeof(c->obuf->buf);
    output_queue_ini(&c->out_queue);
    c->out_queue.post_io_request = post_write_request;

    chan->start_comm = start_channel;
    chan->check_pending = channel_check_pending;
    chan->message_count = channel_get_message_count;
    chan->lock = tcp_lock;
    chan->unlock = tcp_unlock;
    chan->is_closed = tcp_is_closed;
    chan->close = send_eof_and_close;
    chan->state = ChannelStateStartWait;
    chan->incoming = server;
    channel_list_add(chan);

    ibuf_init(&c->ibuf, &chan->inp);
    c->ibuf.post_read = tcp_post_read;
    c->ibuf.trigger_message = tcp_trigger_message;
    c->lock_cnt = 1;

    c->rd_req.done = tcp_channel_read_done;
    c->rd_req.client_data = c;
    if (ssl == nullptr) {
        c->rd_req.type = AsyncReqRecv;
        c->rd_req.u.sio.sock = sock;
        c->rd_req.u.sio.flags = 0;
    }
    c->wr_req.done = done_write_request;
    c->wr_req.client_data = c;
    return c;
}

// Names the channel after the peer's address and keeps a copy of the address. addr_len is the
// length the system returned: an unnamed UNIX client has no path.
void set_peer_addr(ChannelTCP *c, const sockaddr *addr, socklen_t addr_len) {
    loc_free(c->addr_buf);
    c->addr_buf = static_cast<sockaddr *>(loc_alloc(addr_len > 0 ? addr_len : 1));
    memcpy(c->addr_buf, addr, addr_len);
    c->addr_len = addr_len;
    char *name = nullptr;
    if (addr_len >= sizeof(sa_family_t) && addr->sa_family == AF_UNIX) {
        const sockaddr_un *sun = reinterpret_cast<const sockaddr_un *>(addr);
        size_t path_max = addr_len > offsetof(sockaddr_un, sun_path)
                              ? addr_len - offsetof(sockaddr_un, sun_path)
                              : 0;
        if (path_max > sizeof(sun->sun_path))
            path_max = sizeof(sun->sun_path);
        char *path = loc_strndup(sun->sun_path, path_max);
        name = loc_strdup2("UNIX:", path);
        loc_free(path);
    } else {
        char host[INET6_ADDRSTRLEN] = "";
        int port = 0;
        if (addr->sa_family == AF_INET) {
            const sockaddr_in *sin = reinterpret_cast<const sockaddr_in *>(addr);
            inet_ntop(AF_INET, &sin->sin_addr, host, sizeof(host));
            port = ntohs(sin->sin_port);
        } else if (addr->sa_family == AF_INET6) {
            const sockaddr_in6 *sin6 = reinterpret_cast<const sockaddr_in6 *>(addr);
            inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof(host));
            port = ntohs(sin6->sin6_port);
        }
        name = loc_printf("%s:%s:%d", c->ssl != nullptr ? "SSL" : "TCP", host, port);
    }
    loc_free(c->chan->peer_name);
    c->chan->peer_name = name;
}

// ---- Peer records of servers ----

void copy_peer_props(PeerServer *to, PeerServer *from) {
    for (unsigned i = 0; i < from->ind; i++) {
        peer_server_addprop(to, loc_strdup(from->list[i].name), loc_strdup(from->list[i].value));
    }
    to->flags = from->flags;
}

} // namespace

void channel_publish_server_addresses(int sock, PeerServer *ps, const char *transport,
                                      const char *default_port) {
    sockaddr_in sin;
    socklen_t len = sizeof(sin);
    memset(&sin, 0, sizeof(sin));
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&sin), &len) < 0) {
        print_trace(LOG_ALWAYS, "%s server: getsockname error: %s", transport, strerror(errno));
        return;
    }
    ip_ifc_info ifc[MAX_IFC];
    int cnt = build_ifclist(sock, MAX_IFC, ifc);
    const char *port = peer_server_getprop(ps, "Port", default_port);
    for (int i = cnt - 1; i >= 0; i--) {
        if (sin.sin_addr.s_addr != INADDR_ANY &&
            ((sin.sin_addr.s_addr ^ ifc[i].addr) & ifc[i].mask) != 0) {
            continue;
        }
        char host[INET_ADDRSTRLEN];
        in_addr a;
        a.s_addr = ifc[i].addr;
        inet_ntop(AF_INET, &a, host, sizeof(host));
        PeerServer *s = peer_server_alloc();
        copy_peer_props(s, ps);
        peer_server_addprop(s, loc_strdup("ID"), loc_printf("%s:%s:%s", transport, host, port));
        peer_server_addprop(s, loc_strdup("Host"), loc_strdup(host));
        peer_server_addprop(s, loc_strdup("Port"), loc_strdup(port));
        peer_server_add(s, PEER_LIFETIME_S);
    }
}

namespace {

void refresh_peer_server(int sock, PeerServer *ps) {
    const char *transport = peer_server_getprop(ps, "TransportName", "TCP");
    if (strcmp(transport, "UNIX") == 0) {
        PeerServer *s = peer_server_alloc();
        copy_peer_props(s, ps);
        char *id = loc_printf("%s:%s", transport, peer_server_getprop(ps, "Host", ""));
        for (char *p = id; *p; p++) {
            if (*p == '/')
                *p = '|';
        }
        peer_server_addprop(s, loc_strdup("ID"), id);
        peer_server_add(s, PEER_LIFETIME_S);
        return;
    }
    channel_publish_server_addresses(sock, ps, transport, "");
}

void refresh_servers() {
    for (LINK *l = server_list.next; l != &server_list; l = l->next) {
        ServerTCP *st = link_owner(ServerTCP, servlink, l);
        refresh_peer_server(st->sock, st->serv.ps);
    }
}

void refresh_all_peer_servers(void *) {
    refresh_servers();
    post_event_with_delay(refresh_all_peer_servers, nullptr, PEER_REFRESH_US);
}

// ---- Servers ----

void server_close(ChannelServer *s) {
    ServerTCP *st = serv2tcp(s);
    if (st->closed)
        return;
    st->closed = 1;
    channel_server_list_remove(s);
    list_remove(&st->servlink);
    peer_server_free(s->ps);
    s->ps = nullptr;
    // Only shut down here: the pending accept returns and its completion closes the socket, so
    // the descriptor number cannot be reused by another socket while the accept still uses it.
    shutdown(st->sock, SHUT_RDWR);
}

void post_accept(ServerTCP *st) {
    st->addr_len = sizeof(st->addr);
    st->accreq.type = AsyncReqAccept;
    st->accreq.u.acc.sock = st->sock;
    st->accreq.u.acc.addr = reinterpret_cast<sockaddr *>(&st->addr);
    st->accreq.u.acc.addrlen = st->addr_len;
    async_req_post(&st->accreq);
}

void tcp_server_accept_done(void *arg) {
    AsyncReqInfo *req = static_cast<AsyncReqInfo *>(arg);
    ServerTCP *st = static_cast<ServerTCP *>(req->client_data);
    int fd = req->error == 0 ? static_cast<int>(req->u.acc.rval) : -1;
    if (st->closed) {
        if (fd >= 0)
            close(fd);
        close(st->sock);
        loc_free(st);
        return;
    }
    if (fd < 0) {
        print_trace(LOG_ALWAYS, "Socket accept failed: %s", errno_to_str(req->error));
    } else {
        socklen_t addr_len = req->u.acc.addrlen;
        if (addr_len > sizeof(st->addr))
            addr_len = sizeof(st->addr);
        int tls = strcmp(peer_server_getprop(st->serv.ps, "TransportName", ""), "SSL") == 0;
        ChannelTCP *c = create_channel(fd, tls, 1, st->addr.ss_family == AF_UNIX);
        if (c == nullptr) {
            print_trace(LOG_ALWAYS, "Cannot create channel for accepted connection: %s",
                        errno_to_str(errno));
            close(fd);
        } else {
            set_peer_addr(c, reinterpret_cast<sockaddr *>(&st->addr), addr_len);
            st->serv.new_conn(&st->serv, c->chan);
        }
    }
    post_accept(st);
}

ChannelServer *channel_server_create(PeerServer *ps, int sock) {
    ServerTCP *st = static_cast<ServerTCP *>(loc_alloc_zero(sizeof(ServerTCP)));
    st->serv.ps = ps;
    st->serv.close = server_close;
    st->sock = sock;
    if (!server_list_ready) {
        server_list_ready = true;
        list_init(&server_list);
        post_event_with_delay(refresh_all_peer_servers, nullptr, PEER_REFRESH_US);
    }
    channel_server_list_add(&st->serv);
    list_add_last(&st->servlink, &server_list);
    refresh_peer_server(sock, ps);
    st->accreq.done = tcp_server_accept_done;
    st->accreq.client_data = st;
    post_accept(st);
    return &st->serv;
}

ChannelServer *tcp_server_failed(int sock, const char *reason, int err) {
    if (sock >= 0)
        close(sock);
    print_trace(LOG_ALWAYS, "Socket %s error: %s", reason, strerror(err));
    set_fmt_errno(err, "Socket %s error", reason);
    return nullptr;
}

// Fills addr from the path in Host; 0, or -1 with errno set.
int setup_unix_sockaddr(PeerServer *ps, sockaddr_un *addr) {
    const char *path = peer_server_getprop(ps, "Host", nullptr);
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    if (path == nullptr) {
        errno = ERR_UNKNOWN_PEER;
        return -1;
    }
    size_t len = strlen(path);
    if (len > UNIX_PATH_MAX) {
        print_trace(LOG_ALWAYS, "Socket file path is too long (%u > %u)",
                    static_cast<unsigned>(len), static_cast<unsigned>(UNIX_PATH_MAX));
        errno = E2BIG;
        return -1;
    }
    memcpy(addr->sun_path, path, len + 1);
    return 0;
}

void report_connect_error(ChannelConnectInfo *info, int err) {
    if (info->sock >= 0)
        close(info->sock);
    ChannelConnectCallBack callback = info->callback;
    void *args = info->callback_args;
    loc_free(info);
    callback(args, err, nullptr);
}

void channel_tcp_connect_done(void *arg) {
    AsyncReqInfo *req = static_cast<AsyncReqInfo *>(arg);
    ChannelConnectInfo *info = static_cast<ChannelConnectInfo *>(req->client_data);
    if (req->error != 0) {
        report_connect_error(info, req->error);
        return;
    }
    ChannelTCP *c = create_channel(info->sock, info->ssl, 0, info->addr.ss_family == AF_UNIX);
    if (c == nullptr) {
        report_connect_error(info, errno);
        return;
    }
    set_peer_addr(c, reinterpret_cast<sockaddr *>(&info->addr), info->addr_len);
    ChannelConnectCallBack callback = info->callback;
    void *args = info->callback_args;
    loc_free(info);
    callback(args, 0, c->chan);
}

// IPv4 stream addresses of host and port: 0 or a getaddrinfo error.
int resolve_tcp(const char *host, const char *port, int flags, addrinfo **list) {
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = flags;
    return getaddrinfo(host, port, &hints, list);
}

ChannelConnectInfo *connect_info_alloc(ChannelConnectCallBack callback, void *args) {
    ChannelConnectInfo *info =
        static_cast<ChannelConnectInfo *>(loc_alloc_zero(sizeof(ChannelConnectInfo)));
    info->callback = callback;
    info->callback_args = args;
    info->sock = -1;
    return info;
}

void post_connect(ChannelConnectInfo *info) {
    info->req.type = AsyncReqConnect;
    info->req.done = channel_tcp_connect_done;
    info->req.client_data = info;
    info->req.u.con.sock = info->sock;
    info->req.u.con.addr = reinterpret_cast<sockaddr *>(&info->addr);
    info->req.u.con.addrlen = info->addr_len;
    async_req_post(&info->req);
}

} // namespace

void ini_channel_tcp() {
    if (channel_tcp_extension_offset >= 0)
        return;
    // The extension holds a pointer to the channel's record.
    channel_tcp_extension_offset = channel_extension(static_cast<int>(sizeof(void *)));
    add_channel_transport("TCP", channel_tcp_server, channel_tcp_connect);
    add_channel_transport("SSL", channel_tcp_server, channel_tcp_connect);
    add_channel_transport("UNIX", channel_unix_server, channel_unix_connect);
}

ChannelServer *channel_tcp_server(PeerServer *ps) {
    const char *host = peer_server_getprop(ps, "Host", nullptr);
    const char *port = peer_server_getprop(ps, "Port", nullptr);
    bool def_port = port == nullptr;
    if (def_port)
        port = DEFAULT_PORT;

    addrinfo *list = nullptr;
    int gai = resolve_tcp(host, port, AI_PASSIVE, &list);
    if (gai != 0) {
        print_trace(LOG_ALWAYS, "getaddrinfo error: %s", gai_strerror(gai));
        set_gai_errno(gai);
        return nullptr;
    }
    int sock = -1;
    int err = ENOENT;
    const char *reason = "create";
    for (addrinfo *res = list; res != nullptr; res = res->ai_next) {
        reason = "create";
        sock = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
        if (sock < 0) {
            err = errno;
            continue;
        }
        int one = 1;
        bool ok = false;
        if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0) {
            reason = "setsockopt";
        } else if (bind(sock, res->ai_addr, res->ai_addrlen) == 0) {
            ok = true;
        } else if (def_port && res->ai_family == AF_INET) {
            print_trace(LOG_ALWAYS, "Cannot bind to default TCP port %d: %s", DEFAULT_PORT_NUMBER,
                        strerror(errno));
            sockaddr_in any_port;
            memcpy(&any_port, res->ai_addr, sizeof(any_port));
            any_port.sin_port = 0;
            reason = "bind";
            ok = bind(sock, reinterpret_cast<sockaddr *>(&any_port), sizeof(any_port)) == 0;
        } else {
            reason = "bind";
        }
        if (ok && listen(sock, LISTEN_BACKLOG) < 0) {
            reason = "listen on";
            ok = false;
        }
        if (ok)
            break;
        err = errno;
        close(sock);
        sock = -1;
    }
    freeaddrinfo(list);
    if (sock < 0)
        return tcp_server_failed(sock, reason, err);

    sockaddr_in sin;
    socklen_t len = sizeof(sin);
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&sin), &len) < 0) {
        err = errno;
        print_trace(LOG_ALWAYS, "getsockname error: %s", strerror(err));
        close(sock);
        errno = err;
        return nullptr;
    }
    peer_server_addprop(ps, loc_strdup("Port"), loc_printf("%d", ntohs(sin.sin_port)));
    return channel_server_create(ps, sock);
}

ChannelServer *channel_unix_server(PeerServer *ps) {
    sockaddr_un addr;
    const char *reason = "address setup";
    int sock = -1;
    int err = 0;
    if (setup_unix_sockaddr(ps, &addr) < 0) {
        err = errno;
    } else {
        struct stat st;
        if (stat(addr.sun_path, &st) == 0 && S_ISSOCK(st.st_mode) && unlink(addr.sun_path) < 0) {
            reason = "remove";
            err = errno;
        } else if ((sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) < 0) {
            reason = "create";
            err = errno;
        } else if (bind(sock, reinterpret_cast<sockaddr *>(&addr),
                        static_cast<socklen_t>(strlen(addr.sun_path) +
                                               offsetof(sockaddr_un, sun_path))) < 0) {
            reason = "bind";
            err = errno;
        } else if (listen(sock, LISTEN_BACKLOG) < 0) {
            reason = "listen";
            err = errno;
        }
    }
    if (err != 0) {
        if (sock >= 0)
            close(sock);
        print_trace(LOG_ALWAYS, "Socket %s error on %s: %s", reason,
                    peer_server_getprop(ps, "Host", ""), errno_to_str(err));
        set_fmt_errno(err, "Socket %s error", reason);
        return nullptr;
    }
    return channel_server_create(ps, sock);
}

void channel_tcp_connect(PeerServer *ps, ChannelConnectCallBack callback, void *args) {
    const char *host = peer_server_getprop(ps, "Host", nullptr);
    const char *port = peer_server_getprop(ps, "Port", DEFAULT_PORT);
    ChannelConnectInfo *info = connect_info_alloc(callback, args);
    info->ssl = strcmp(peer_server_getprop(ps, "TransportName", ""), "SSL") == 0;

    addrinfo *list = nullptr;
    int gai = resolve_tcp(host, port, 0, &list);
    if (gai != 0) {
        report_connect_error(info, set_gai_errno(gai));
        return;
    }
    int err = ENOENT;
    for (addrinfo *res = list; res != nullptr; res = res->ai_next) {
        info->sock = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
        if (info->sock < 0) {
            err = errno;
            continue;
        }
        if (res->ai_addrlen > sizeof(info->addr)) {
            err = EAFNOSUPPORT;
            close(info->sock);
            info->sock = -1;
            continue;
        }
        memcpy(&info->addr, res->ai_addr, res->ai_addrlen);
        info->addr_len = res->ai_addrlen;
        break;
    }
    freeaddrinfo(list);
    if (info->sock < 0) {
        report_connect_error(info, err);
        return;
    }
    post_connect(info);
}

void channel_unix_connect(PeerServer *ps, ChannelConnectCallBack callback, void *args) {
    ChannelConnectInfo *info = connect_info_alloc(callback, args);
    sockaddr_un *addr = reinterpret_cast<sockaddr_un *>(&info->addr);
    if (setup_unix_sockaddr(ps, addr) < 0) {
        report_connect_error(info, errno);
        return;
    }
    info->addr_len = sizeof(sockaddr_un);
    info->sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (info->sock < 0) {
        report_connect_error(info, errno);
        return;
    }
    post_connect(info);
}

void channel_tcp_set_drain_timeout(unsigned long us) {
    drain_timeout_us = us;
}

void channel_tcp_network_changed() {
    if (server_list_ready)
        refresh_servers();
}
