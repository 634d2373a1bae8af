// The HTTP server: listening sockets, connections, request dispatch, responses, event streams
// and the static-file listener.
//
// An HttpConnection moves through: receiving the request head; producing the page
// (current_con); optionally suspended until http_resume; writing the head, then the body; then,
// by case, receiving the next request (keep-alive), idle as an event stream until the next
// flush, or closed. Invariants:
//  1. At most one receive (read_posted) and one write (write_posted) are in flight. On a
//     keep-alive connection the next request's receive is posted as soon as a head is complete;
//     what it brings is parsed once the answer has been written.
//  2. A connection is freed only with nothing in flight; while one is, "close" marks it and the
//     completion that finds the other side idle frees it.
//  3. current_con is the connection whose page is being produced, NULL between requests; a
//     connection resumed while another is current makes that one current again at its flush.
#include "http/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/asyncreq.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "http/http_qrx.h"
#include "http/http_request.h"

struct HttpServer {
    LINK link_all;  // in server_list
    LINK link_cons; // its connections
    AsyncReqInfo req_acc;
    char addr_buf[4096];
    socklen_t addr_len;
    int sock;
};

namespace {

constexpr size_t RECV_BUF_INITIAL = 768;
constexpr int LISTEN_BACKLOG = 16;
constexpr unsigned LIST_STEP = 8;
constexpr size_t FILE_CHUNK_MAX = 65536;
// A failed accept (no descriptor left, no memory) is tried again after this pause rather than at
// once, which would keep the dispatch thread and a worker busy for as long as the cause lasts.
constexpr unsigned long ACCEPT_RETRY_US = 100000;
// After a refused request head the rest of what the client sends is read and dropped, up to this
// much, so that closing the socket does not reset the connection before the answer is read.
constexpr size_t DRAIN_MAX = 1u << 20;

struct HttpConnection {
    LINK link_all; // in the server's link_cons
    HttpServer *server;
    int sock;
    char *addr_buf;
    socklen_t addr_len;
    char host_addr[INET_ADDRSTRLEN]; // this side's address of the connection
    AsyncReqInfo req_rd;
    AsyncReqInfo req_wr;
    int read_posted;
    int write_posted;
    char *recv_buf;
    size_t recv_len;
    size_t recv_pos;
    size_t recv_max;
    HttpRequest req;
    ByteArrayOutputStream out; // the page, then the head, then event-stream data
    char *hdrs_data;
    size_t hdrs_size;
    size_t hdrs_done;
    char *send_data;
    size_t send_size;
    size_t send_done;
    iovec send_iov[2]; // the part of head and body that a worker sends
    int send_iov_cnt;
    int page_code;
    char *page_reason;
    HttpParam *page_hdrs; // in the order first set
    int suspended;
    int close;
    int sse;
    int req_active; // the current request has not been ended by http_flush yet
    int drain;      // after the response: shut the sending side down and drop further input
    int peer_eof;   // the client ended its side while its request was answered
    size_t drained;
    HttpConnection *resumed_prev; // the connection that was current when this one was resumed
};

LINK server_list = {&server_list, &server_list};
HttpListener *listener_arr; // copies of the records, in registration order
unsigned listener_cnt;
unsigned listener_max;
char **directory_arr;
unsigned directory_cnt;
unsigned directory_max;
HttpConnection *current_con;
bool front_end_created;

HttpConnection *con_of(LINK *l) {
    return link_owner(HttpConnection, link_all, l);
}

HttpServer *server_of(LINK *l) {
    return link_owner(HttpServer, link_all, l);
}

HttpConnection *current() {
    assert(current_con != nullptr);
    return current_con;
}

void post_read(HttpConnection *con);
void post_send(HttpConnection *con);
void close_connection(HttpConnection *con);
void parse_received(HttpConnection *con);

void free_params(HttpParam *p) {
    while (p != nullptr) {
        HttpParam *n = p->next;
        loc_free(p->name);
        loc_free(p->value);
        loc_free(p);
        p = n;
    }
}

void clear_response(HttpConnection *con) {
    free_params(con->page_hdrs);
    con->page_hdrs = nullptr;
    loc_free(con->page_reason);
    con->page_reason = nullptr;
    con->page_code = 0;
    loc_free(con->hdrs_data);
    con->hdrs_data = nullptr;
    con->hdrs_size = con->hdrs_done = 0;
    loc_free(con->send_data);
    con->send_data = nullptr;
    con->send_size = con->send_done = 0;
}

// Ends a connection: at once when nothing is in flight, else when the last completion arrives.
void end_connection(HttpConnection *con) {
    con->close = 1;
    if (con->read_posted || con->write_posted) {
        shutdown(con->sock, SHUT_RDWR);
        return;
    }
    close_connection(con);
}

// ---- Writing ----

size_t send_left(HttpConnection *con) {
    return (con->hdrs_size - con->hdrs_done) + (con->send_size - con->send_done);
}

void advance_sent(HttpConnection *con, size_t n) {
    size_t h = con->hdrs_size - con->hdrs_done;
    if (h > n)
        h = n;
    con->hdrs_done += h;
    con->send_done += n - h;
}

int fill_iov(HttpConnection *con) {
    int cnt = 0;
    if (con->hdrs_done < con->hdrs_size) {
        con->send_iov[cnt].iov_base = con->hdrs_data + con->hdrs_done;
        con->send_iov[cnt++].iov_len = con->hdrs_size - con->hdrs_done;
    }
    if (con->send_done < con->send_size) {
        con->send_iov[cnt].iov_base = con->send_data + con->send_done;
        con->send_iov[cnt++].iov_len = con->send_size - con->send_done;
    }
    con->send_iov_cnt = cnt;
    return cnt;
}

ssize_t send_iov(HttpConnection *con, int flags) {
    msghdr m;
    memset(&m, 0, sizeof(m));
    m.msg_iov = con->send_iov;
    m.msg_iovlen = static_cast<size_t>(con->send_iov_cnt);
    return sendmsg(con->sock, &m, flags | MSG_NOSIGNAL);
}

// Worker side of a write: a blocking send of what is left of head and body.
int send_worker(void *data) noexcept {
    HttpConnection *con = static_cast<HttpConnection *>(data);
    return static_cast<int>(send_iov(con, 0));
}

void http_send_done(void *arg) {
    AsyncReqInfo *req = static_cast<AsyncReqInfo *>(arg);
    HttpConnection *con = static_cast<HttpConnection *>(req->client_data);
    con->write_posted = 0;
    if (req->error != 0) {
        end_connection(con);
        return;
    }
    advance_sent(con, static_cast<size_t>(req->u.user.rval));
    if (send_left(con) > 0) {
        post_send(con); // a partial write goes on where it stopped
        return;
    }
    loc_free(con->hdrs_data);
    con->hdrs_data = nullptr;
    con->hdrs_size = con->hdrs_done = 0;
    loc_free(con->send_data);
    con->send_data = nullptr;
    con->send_size = con->send_done = 0;
    if (con->sse && con->out.pos > 0) {
        // What was written to the event stream while this write was in flight.
        get_byte_array_output_stream_data(&con->out, &con->send_data, &con->send_size);
        post_send(con);
        return;
    }
    if (!con->close) {
        if (con->sse)
            return; // idle until the next flush
        if (con->req.keep_alive && !con->peer_eof) {
            http_request_clear(&con->req);
            clear_response(con);
            con->recv_pos = 0;
            if (con->recv_len > 0) {
                parse_received(con); // the next request arrived meanwhile
            } else if (!con->read_posted) {
                post_read(con);
            }
            return;
        }
    }
    if (con->drain && !con->read_posted) {
        shutdown(con->sock, SHUT_WR);
        con->recv_len = 0;
        post_read(con);
        return;
    }
    end_connection(con);
}

// Writes what is left of head and body: first without waiting on the dispatch thread (a
// response usually fits the socket's buffer, and then no worker is woken), the rest on a worker.
void post_send(HttpConnection *con) {
    assert(!con->write_posted);
    con->write_posted = 1;
    AsyncReqInfo *req = &con->req_wr;
    req->type = AsyncReqUser;
    req->done = http_send_done;
    req->client_data = con;
    req->error = 0;
    req->u.user.rval = 0;
    fill_iov(con);
    ssize_t r = send_iov(con, MSG_DONTWAIT);
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        req->error = errno;
        post_event(http_send_done, req);
        return;
    }
    if (r > 0)
        advance_sent(con, static_cast<size_t>(r));
    if (send_left(con) == 0) {
        post_event(http_send_done, req);
        return;
    }
    fill_iov(con);
    req->u.user.func = send_worker;
    req->u.user.data = con;
    async_req_post(req);
}

// ---- Reading ----

void send_reply(HttpConnection *con);
void refuse_head(HttpConnection *con);

void http_read_done(void *arg) {
    AsyncReqInfo *req = static_cast<AsyncReqInfo *>(arg);
    HttpConnection *con = static_cast<HttpConnection *>(req->client_data);
    con->read_posted = 0;
    ssize_t n = req->error == 0 ? req->u.sio.rval : -1;
    if (con->drain) {
        con->drained += n > 0 ? static_cast<size_t>(n) : 0;
        if (n <= 0 || con->drained > DRAIN_MAX) {
            end_connection(con);
            return;
        }
        post_read(con);
        return;
    }
    if (con->close) {
        if (!con->write_posted)
            close_connection(con);
        return;
    }
    if (con->req.done) {
        // The read posted early on a keep-alive connection, while the answer to the previous
        // request is produced or written: its bytes wait for that answer to end.
        if (n > 0) {
            con->recv_len += static_cast<size_t>(n);
        } else if (con->sse) {
            end_connection(con); // the client left its event stream
        } else {
            con->peer_eof = 1; // the answer is still written; then the connection ends
        }
        return;
    }
    if (n <= 0) {
        end_connection(con);
        return;
    }
    con->recv_len += static_cast<size_t>(n);
    parse_received(con);
}

// Parses what the receive buffer holds and dispatches a complete request, or reads on.
void parse_received(HttpConnection *con) {
    long used = read_http_request(&con->req, con->recv_buf, con->recv_len, &con->recv_pos);
    if (used < 0) {
        refuse_head(con);
        return;
    }
    if (used > 0) {
        memmove(con->recv_buf, con->recv_buf + used, con->recv_len - static_cast<size_t>(used));
        con->recv_len -= static_cast<size_t>(used);
    }
    if (con->req.done) {
        if (con->req.keep_alive) {
            // Bytes beyond the head are dropped. The next request's receive is posted now, so
            // that it is waiting on the socket when the client sends, as a channel's read is.
            con->recv_len = 0;
            con->recv_pos = 0;
            if (!con->read_posted)
                post_read(con);
        }
        send_reply(con);
        return;
    }
    if (con->recv_len == con->recv_max) {
        con->recv_max *= 2;
        con->recv_buf = static_cast<char *>(loc_realloc(con->recv_buf, con->recv_max));
    }
    if (!con->read_posted)
        post_read(con);
}

void post_read(HttpConnection *con) {
    assert(!con->read_posted);
    con->read_posted = 1;
    AsyncReqInfo *req = &con->req_rd;
    req->type = AsyncReqRecv;
    req->done = http_read_done;
    req->client_data = con;
    req->u.sio.sock = con->sock;
    req->u.sio.flags = 0;
    if (con->drain) {
        req->u.sio.bufp = con->recv_buf;
        req->u.sio.bufsz = con->recv_max;
    } else {
        req->u.sio.bufp = con->recv_buf + con->recv_len;
        req->u.sio.bufsz = con->recv_max - con->recv_len;
    }
    async_req_post(req);
}

// ---- Closing ----

void close_connection(HttpConnection *con) {
    assert(!con->read_posted && !con->write_posted);
    for (unsigned i = 0; i < listener_cnt; i++) {
        if (listener_arr[i].closed != nullptr)
            listener_arr[i].closed(&con->out.out);
    }
    if (current_con == con)
        current_con = nullptr;
    http_request_clear(&con->req);
    clear_response(con);
    get_byte_array_output_stream_data(&con->out, nullptr, nullptr);
    close(con->sock);
    list_remove(&con->link_all);
    loc_free(con->recv_buf);
    loc_free(con->addr_buf);
    loc_free(con);
}

// ---- Dispatching ----

void begin_page(HttpConnection *con) {
    current_con = con;
    con->req_active = 1;
    clear_response(con);
    create_byte_array_output_stream(&con->out);
}

void send_reply(HttpConnection *con) {
    begin_page(con);
    if (con->req.method == nullptr || con->req.uri == nullptr) {
        http_response_status(400, "BAD REQUEST");
        http_printf("Bad request: syntax error\n");
    } else if (strcmp(con->req.method, "GET") != 0) {
        http_response_status(400, "BAD REQUEST");
        http_printf("Bad request method: %s\n", con->req.method);
    } else {
        for (unsigned i = listener_cnt; i-- > 0;) {
            if (listener_arr[i].get_page(con->req.uri))
                break;
        }
    }
    if (!con->req_active)
        return; // a listener flushed the response itself
    if (con->suspended) {
        if (current_con == con)
            current_con = nullptr;
        return;
    }
    http_flush();
}

// A request head longer than HTTP_HEAD_MAX: answered as a syntax error, and the connection ends.
void refuse_head(HttpConnection *con) {
    begin_page(con);
    con->close = 1;
    con->drain = 1;
    http_response_status(400, "BAD REQUEST");
    http_printf("Bad request: syntax error\n");
    http_flush();
}

bool has_header(HttpConnection *con, const char *name) {
    for (HttpParam *h = con->page_hdrs; h != nullptr; h = h->next) {
        if (strcmp(h->name, name) == 0)
            return true;
    }
    return false;
}

// ---- Accepting ----

void post_accept(HttpServer *server) {
    server->addr_len = sizeof(server->addr_buf);
    memset(server->addr_buf, 0, sizeof(server->addr_buf));
    server->req_acc.type = AsyncReqAccept;
    server->req_acc.u.acc.sock = server->sock;
    server->req_acc.u.acc.addr = reinterpret_cast<sockaddr *>(server->addr_buf);
    server->req_acc.u.acc.addrlen = server->addr_len;
    async_req_post(&server->req_acc);
}

void retry_accept(void *arg) {
    post_accept(static_cast<HttpServer *>(arg));
}

void http_server_accept_done(void *arg) {
    AsyncReqInfo *req = static_cast<AsyncReqInfo *>(arg);
    HttpServer *server = static_cast<HttpServer *>(req->client_data);
    if (req->error != 0) {
        print_trace(LOG_ALWAYS, "HTTP Socket accept failed: %s", errno_to_str(req->error));
        post_event_with_delay(retry_accept, server, ACCEPT_RETRY_US);
        return;
    }
    int sock = req->u.acc.rval;
    int one = 1;
    if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) < 0) {
        print_trace(LOG_ALWAYS, "Can't set TCP_NODELAY option on a socket: %s", strerror(errno));
        close(sock);
    } else {
        HttpConnection *con = static_cast<HttpConnection *>(loc_alloc_zero(sizeof(HttpConnection)));
        con->server = server;
        con->sock = sock;
        socklen_t len = req->u.acc.addrlen;
        if (len > sizeof(server->addr_buf))
            len = sizeof(server->addr_buf);
        con->addr_buf = static_cast<char *>(loc_alloc(len > 0 ? len : 1));
        memcpy(con->addr_buf, server->addr_buf, len);
        con->addr_len = len;
        sockaddr_in own;
        socklen_t own_len = sizeof(own);
        if (getsockname(sock, reinterpret_cast<sockaddr *>(&own), &own_len) == 0 &&
            own.sin_family == AF_INET) {
            inet_ntop(AF_INET, &own.sin_addr, con->host_addr, sizeof(con->host_addr));
        }
        create_byte_array_output_stream(&con->out);
        con->recv_max = RECV_BUF_INITIAL;
        con->recv_buf = static_cast<char *>(loc_alloc(con->recv_max));
        list_add_first(&con->link_all, &server->link_cons);
        post_read(con);
    }
    post_accept(server);
}

// ---- Static files ----

// The path of a request, up to its query, when it may name a file: it begins with '/', is longer
// than "/" and has no ".." segment. NULL otherwise.
char *static_path(const char *uri) {
    size_t len = strcspn(uri, "?");
    if (len <= 1 || uri[0] != '/')
        return nullptr;
    char *path = tmp_strndup(uri, len);
    for (const char *s = path; *s != 0;) {
        const char *e = s + strcspn(s, "/");
        if (e - s == 2 && s[0] == '.' && s[1] == '.')
            return nullptr;
        s = *e == '/' ? e + 1 : e;
    }
    return path;
}

// The file dir + path resolved, when it is a regular non-empty file that lies inside dir after
// every link is followed; heap text, NULL otherwise.
char *resolve_static_file(const char *dir, const char *path) {
    char *root = canonicalize_file_name(dir);
    if (root == nullptr)
        return nullptr;
    char *joined = tmp_strdup2(dir, path);
    char *file = canonicalize_file_name(joined);
    size_t root_len = strlen(root);
    bool inside = file != nullptr && strncmp(file, root, root_len) == 0 &&
                  (root_len == 1 || file[root_len] == '/');
    free(root);
    struct stat st;
    if (!inside || stat(file, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        free(file);
        return nullptr;
    }
    return file;
}

const char *content_type_of(const char *name) {
    const char *slash = strrchr(name, '/');
    const char *dot = strrchr(slash != nullptr ? slash : name, '.');
    if (dot == nullptr)
        return nullptr;
    static const struct {
        const char *suffix;
        const char *type;
    } types[] = {
        {".css", "text/css"},   {".js", "text/javascript"}, {".gif", "image/gif"},
        {".jpg", "image/jpeg"}, {".png", "image/png"},
    };
    for (const auto &t : types) {
        if (strcmp(dot, t.suffix) == 0)
            return t.type;
    }
    return nullptr;
}

void copy_file(int fd, const char *name) {
    struct stat st;
    size_t chunk = FILE_CHUNK_MAX;
    if (fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<size_t>(st.st_size) < chunk)
        chunk = static_cast<size_t>(st.st_size);
    char *buf = static_cast<char *>(tmp_alloc(chunk));
    for (;;) {
        ssize_t n = read(fd, buf, chunk);
        if (n < 0) {
            print_trace(LOG_ALWAYS, "HTTP: Cannot read file '%s': %s", name, strerror(errno));
            return;
        }
        if (n == 0)
            return;
        http_send_block(buf, static_cast<size_t>(n));
    }
}

int static_get_page(const char *uri) {
    char *path = static_path(uri);
    if (path == nullptr)
        return 0;
    for (unsigned i = directory_cnt; i-- > 0;) {
        char *file = resolve_static_file(directory_arr[i], path);
        if (file == nullptr)
            continue;
        int fd = open(file, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            print_trace(LOG_ALWAYS, "HTTP: Cannot open file '%s': %s", file, strerror(errno));
            free(file);
            continue;
        }
        copy_file(fd, file);
        free(file);
        if (current()->out.pos > 0) {
            const char *type = content_type_of(path);
            if (type != nullptr)
                http_content_type(type);
            http_response_header("Cache-Control", "private, max-age=300");
        }
        close(fd);
        return 1;
    }
    return 0;
}

HttpListener static_listener = {.get_page = static_get_page, .closed = nullptr};

// ---- Transport ----

ChannelServer *http_channel_server_create(PeerServer *ps) {
    if (front_end_created) {
        errno = set_errno(ERR_OTHER, "Only one HTTP server can run in a process");
        return nullptr;
    }
    HttpServer *server = start_http_server(peer_server_getprop(ps, "Host", nullptr),
                                           peer_server_getprop(ps, "Port", nullptr));
    if (server == nullptr)
        return nullptr;
    // The bound port (the URL may ask for port 0) is the one the peer records advertise.
    sockaddr_in sin;
    socklen_t len = sizeof(sin);
    if (getsockname(server->sock, reinterpret_cast<sockaddr *>(&sin), &len) == 0)
        peer_server_addprop(ps, loc_strdup("Port"), loc_printf("%d", ntohs(sin.sin_port)));
    front_end_created = true;
    return ini_http_qrx(server->sock, ps);
}

void http_channel_connect(PeerServer *, ChannelConnectCallBack callback, void *args) {
    callback(args, ERR_UNSUPPORTED, nullptr);
}

} // namespace

void ini_http() {
    ini_http_qrx_sessions();
    add_channel_transport("HTTP", http_channel_server_create, http_channel_connect);
    add_http_directory("/etc/qrx/http");
    add_http_listener(&static_listener);
}

HttpServer *start_http_server(const char *host, const char *port) {
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_PASSIVE;
    addrinfo *list = nullptr;
    int gai = getaddrinfo(host, port != nullptr ? port : "80", &hints, &list);
    if (gai != 0) {
        print_trace(LOG_ALWAYS, "getaddrinfo error: %s", gai_strerror(gai));
        set_gai_errno(gai);
        return nullptr;
    }
    const char *step = "create";
    int err = ENOENT;
    int sock = -1;
    for (addrinfo *res = list; res != nullptr; res = res->ai_next) {
        int one = 1;
        step = "create";
        sock = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
        if (sock < 0) {
            err = errno;
            continue;
        }
        if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0) {
            step = "setsockopt";
        } else if (bind(sock, res->ai_addr, res->ai_addrlen) < 0) {
            step = "bind";
        } else if (listen(sock, LISTEN_BACKLOG) < 0) {
            step = "listen on";
        } else {
            break;
        }
        err = errno;
        close(sock);
        sock = -1;
    }
    freeaddrinfo(list);
    if (sock < 0) {
        print_trace(LOG_ALWAYS, "Socket %s error: %s", step, strerror(err));
        set_fmt_errno(err, "Socket %s error", step);
        return nullptr;
    }
    HttpServer *server = static_cast<HttpServer *>(loc_alloc_zero(sizeof(HttpServer)));
    server->sock = sock;
    list_init(&server->link_cons);
    list_add_first(&server->link_all, &server_list);
    server->req_acc.done = http_server_accept_done;
    server->req_acc.client_data = server;
    post_accept(server);
    return server;
}

int http_server_socket(HttpServer *server) {
    return server->sock;
}

HttpListener *add_http_listener(HttpListener *listener) {
    if (listener_cnt == listener_max) {
        listener_max += LIST_STEP;
        listener_arr = static_cast<HttpListener *>(
            loc_realloc(listener_arr, listener_max * sizeof(HttpListener)));
    }
    listener_arr[listener_cnt++] = *listener;
    return listener;
}

void add_http_directory(const char *path) {
    if (directory_cnt == directory_max) {
        directory_max += LIST_STEP;
        directory_arr =
            static_cast<char **>(loc_realloc(directory_arr, directory_max * sizeof(char *)));
    }
    directory_arr[directory_cnt++] = loc_strdup(path);
}

OutputStream *get_http_stream() {
    return &current()->out.out;
}

HttpParam *get_http_headers() {
    return current()->req.hdrs;
}

const char *get_http_host_addr() {
    return current()->host_addr;
}

void http_response_status(int code, const char *reason) {
    HttpConnection *con = current();
    con->page_code = code;
    loc_free(con->page_reason);
    con->page_reason = reason != nullptr ? loc_strdup(reason) : nullptr;
}

void http_response_header(const char *name, const char *value) {
    HttpConnection *con = current();
    HttpParam **ref = &con->page_hdrs;
    for (; *ref != nullptr; ref = &(*ref)->next) {
        if (strcmp((*ref)->name, name) == 0) {
            loc_free((*ref)->value);
            (*ref)->value = loc_strdup(value);
            return;
        }
    }
    HttpParam *h = static_cast<HttpParam *>(loc_alloc_zero(sizeof(HttpParam)));
    h->name = loc_strdup(name);
    h->value = loc_strdup(value);
    *ref = h;
}

void http_content_type(const char *type) {
    http_response_header("Content-Type", type);
}

void http_send(char ch) {
    write_stream(get_http_stream(), static_cast<unsigned char>(ch));
}

void http_send_block(const char *bytes, size_t size) {
    write_block_stream(get_http_stream(), bytes, size);
}

void http_printf(const char *fmt, ...) {
    char small[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(small, sizeof(small), fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof(small)) {
        http_send_block(small, static_cast<size_t>(n));
        return;
    }
    char *big = static_cast<char *>(loc_alloc(static_cast<size_t>(n) + 1));
    va_start(ap, fmt);
    vsnprintf(big, static_cast<size_t>(n) + 1, fmt, ap);
    va_end(ap);
    http_send_block(big, static_cast<size_t>(n));
    loc_free(big);
}

void http_suspend() {
    current()->suspended = 1;
}

int http_resume(OutputStream *out) {
    for (LINK *s = server_list.next; s != &server_list; s = s->next) {
        HttpServer *server = server_of(s);
        for (LINK *l = server->link_cons.next; l != &server->link_cons; l = l->next) {
            HttpConnection *con = con_of(l);
            if (&con->out.out != out || !con->suspended)
                continue;
            con->suspended = 0;
            con->resumed_prev = current_con;
            con->req_active = 1;
            current_con = con;
            return 1;
        }
    }
    return 0;
}

void http_flush() {
    HttpConnection *con = current();
    current_con = con->resumed_prev;
    con->resumed_prev = nullptr;
    con->req_active = 0;
    if (con->sse) {
        con->suspended = 1;
        if (!con->write_posted) {
            get_byte_array_output_stream_data(&con->out, &con->send_data, &con->send_size);
            con->send_done = 0;
            if (con->send_size > 0 || con->close)
                post_send(con);
        }
        return;
    }
    if (con->out.pos == 0 && con->page_hdrs == nullptr) {
        // Nothing produced the page.
        con->page_code = 404;
        loc_free(con->page_reason);
        con->page_reason = loc_strdup("NOT FOUND");
        OutputStream *out = &con->out.out;
        write_string(out, "Not found: ");
        write_string(out, con->req.uri != nullptr ? con->req.uri : "");
        write_string(out, "\n");
    }
    get_byte_array_output_stream_data(&con->out, &con->send_data, &con->send_size);
    con->send_done = 0;
    char line[64];
    OutputStream *out = &con->out.out;
    snprintf(line, sizeof(line), "HTTP/1.1 %d ", con->page_code != 0 ? con->page_code : 200);
    write_string(out, line);
    write_string(out, con->page_reason != nullptr ? con->page_reason : "OK");
    write_string(out, "\n");
    for (HttpParam *h = con->page_hdrs; h != nullptr; h = h->next) {
        write_string(out, h->name);
        write_string(out, ": ");
        write_string(out, h->value);
        write_string(out, "\n");
        if (strcmp(h->name, "Content-Type") == 0 && strcmp(h->value, "text/event-stream") == 0)
            con->sse = 1;
    }
    if (!has_header(con, "Content-Type"))
        write_string(out, "Content-Type: text/html\n");
    if (!has_header(con, "Cache-Control"))
        write_string(out, "Cache-Control: no-cache\n");
    if (con->req.keep_alive && !con->close)
        write_string(out, "Connection: keep-alive\n");
    if (con->sse) {
        con->suspended = 1;
    } else {
        snprintf(line, sizeof(line), "Content-Length: %u\n", static_cast<unsigned>(con->send_size));
        write_string(out, line);
    }
    write_string(out, "\n");
    get_byte_array_output_stream_data(&con->out, &con->hdrs_data, &con->hdrs_size);
    con->hdrs_done = 0;
    if (con->write_posted)
        return; // cannot happen for a page: no write is in flight while a request is produced
    post_send(con);
}

void http_close() {
    current()->close = 1;
}
