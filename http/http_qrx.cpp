// The message protocol over HTTP: sessions with virtual channels, the URL forms, the answer
// lists, event streams, the idle sweep and the peer records of the HTTP server.
//
// A ClientData record serves one session. Invariants:
//  1. lock_cnt counts references to the session's channel: one from creation until the session
//     closes, one per channel_lock. The record is freed when it reaches 0, which happens only
//     after the close.
//  2. http_out is set only while an HTTP request of the session waits for its answer: during its
//     get_page, or suspended until the reply of wait_token arrives.
//  3. Once closed, a session is found by no request; its identifier names a new session.
#include "http/http_qrx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "framework/channel_tcp.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/json.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "http/http.h"
#include "http/http_qrx_url.h"
#include "http/http_request.h"

namespace {

constexpr unsigned long SWEEP_US = 60ul * 1000000;
constexpr unsigned long REFRESH_US = 15ul * 1000000;
constexpr unsigned PEER_LIFETIME_S = 120;
constexpr int MAX_IFC = 10;
constexpr int SWEEP_LIMIT = 10;     // idle sweeps a session survives
constexpr int SWEEP_CROWD = 7;      // above this many idle sessions the limit is lowered
constexpr int SWEEP_LIMIT_MIN = 2;  // ... but not below this
constexpr size_t SPLICE_MAX = 4096; // bytes per splice_block call
constexpr size_t NAME_SIZE = 64;    // token, service and command names keep 63 bytes
constexpr size_t TYPE_SIZE = 4;
constexpr int ARG_STEP = 16;
constexpr size_t WINDOW_SIZE = 1024; // the output window of a session's channel
// What one queued message costs beyond its bytes, for the queue limit.
constexpr size_t MESSAGE_OVERHEAD = 256;

struct Message {
    LINK link;
    char type[TYPE_SIZE];
    char token[NAME_SIZE];
    char service[NAME_SIZE];
    char command[NAME_SIZE];
    char **args_buf; // JSON texts, NULL for an empty field
    int arg_cnt;
    int arg_max;
    int error;
    char *error_text; // the error's text when it was queued (message slots do not last)
    size_t size;
};
#define link2msg(l) link_owner(Message, link, l)

struct ClientData {
    LINK link_all;
    Channel *channel;
    int lock_cnt;
    char *id;
    char *cmd_data;
    size_t cmd_size;
    int window_open; // the channel's input window holds the current request's message
    ByteArrayOutputStream out_buf;
    unsigned char out_win[WINDOW_SIZE];
    OutputStream *http_out;
    OutputStream *sse_out;
    LINK link_messages;
    size_t queued; // bytes of the queued messages
    char *wait_token;
    int wait_done;
    int sse_posted;
    int closed;
    int overflow; // the queue went over its limit: messages are dropped until the close
    int timeout;
};
#define link2client(l) link_owner(ClientData, link_all, l)

LINK link_clients = {&link_clients, &link_clients};
ChannelServer server;
int server_sock = -1;
bool created = false;
unsigned token_cnt = 0;
int extension_offset = -1;
bool sweep_armed = false;
// The page stream of the request being produced by get_page, NULL otherwise.
OutputStream *producing_out = nullptr;

ClientData *client_of(Channel *c) {
    return *reinterpret_cast<ClientData **>(reinterpret_cast<char *>(c) + extension_offset);
}

ClientData *client_of_out(OutputStream *out) {
    return client_of(link_owner(Channel, out, out));
}

ClientData *client_of_inp(InputStream *inp) {
    return client_of(link_owner(Channel, inp, inp));
}

void close_client(ClientData *cd);

// ---- Answer lists ----

void write_member(OutputStream *out, const char *name, const char *value) {
    json_write_string(out, name);
    write_string(out, " : ");
    json_write_string(out, value);
    write_string(out, ",\n");
}

void http_message(OutputStream *out, Message *m) {
    write_string(out, "{\n");
    if (m->error != 0)
        write_member(out, "Error", m->error_text);
    if (m->token[0] != 0)
        write_member(out, "Token", m->token);
    if (m->service[0] != 0)
        write_member(out, "Service", m->service);
    if (m->command[0] != 0)
        write_member(out, strcmp(m->type, "E") == 0 ? "Event" : "Command", m->command);
    json_write_string(out, "Type");
    write_string(out, " : ");
    json_write_string(out, m->type);
    if (m->arg_cnt == 0) {
        write_string(out, "\n");
    } else {
        write_string(out, ",\n");
        json_write_string(out, "Args");
        write_string(out, " : [\n");
        for (int i = 0; i < m->arg_cnt; i++) {
            write_string(out, "  ");
            write_string(out, m->args_buf[i] != nullptr ? m->args_buf[i] : "null");
            write_string(out, i + 1 < m->arg_cnt ? ",\n" : "\n");
        }
        write_string(out, "]\n");
    }
    write_string(out, "}\n");
}

void free_message(Message *m) {
    for (int i = 0; i < m->arg_cnt; i++)
        loc_free(m->args_buf[i]);
    loc_free(m->args_buf);
    loc_free(m->error_text);
    loc_free(m);
}

void free_queue(ClientData *cd) {
    while (!list_is_empty(&cd->link_messages)) {
        Message *m = link2msg(cd->link_messages.next);
        list_remove(&m->link);
        free_message(m);
    }
    cd->queued = 0;
}

void clear_input(ClientData *cd) {
    cd->channel->inp.cur = cd->channel->inp.end = nullptr;
    cd->window_open = 0;
    loc_free(cd->cmd_data);
    cd->cmd_data = nullptr;
    cd->cmd_size = 0;
}

// Every queued message, oldest first, as one JSON list; the queue is emptied.
void send_http_reply(ClientData *cd, OutputStream *out) {
    write_string(out, "[\n");
    while (!list_is_empty(&cd->link_messages)) {
        Message *m = link2msg(cd->link_messages.next);
        list_remove(&m->link);
        http_message(out, m);
        free_message(m);
        if (!list_is_empty(&cd->link_messages))
            write_string(out, ",");
        write_string(out, "\n");
    }
    write_string(out, "]\n");
    cd->queued = 0;
    clear_input(cd);
}

void write_error_list(OutputStream *out, const char *token, int err) {
    write_string(out, "[\n{\n");
    if (token != nullptr)
        write_member(out, "Token", token);
    json_write_string(out, "Error");
    write_string(out, " : ");
    json_write_string(out, errno_to_str(err));
    write_string(out, "\n}\n]\n");
}

void clear_wait(ClientData *cd) {
    loc_free(cd->wait_token);
    cd->wait_token = nullptr;
    cd->wait_done = 0;
    cd->http_out = nullptr;
}

// ---- Event streams ----

void sse_event(void *arg) {
    ClientData *cd = static_cast<ClientData *>(arg);
    cd->sse_posted = 0;
    if (cd->sse_out == nullptr || list_is_empty(&cd->link_messages))
        return;
    if (!http_resume(cd->sse_out))
        return;
    write_string(cd->sse_out, "data: event\n\n");
    http_flush();
}

// Ends the session's event stream with "data: stop", then the session.
void stop_client(ClientData *cd) {
    if (cd->sse_out != nullptr) {
        OutputStream *sse = cd->sse_out;
        cd->sse_out = nullptr;
        if (http_resume(sse)) {
            write_string(sse, "data: stop\n\n");
            http_close();
            http_flush();
        }
    }
    close_client(cd);
}

void overflow_event(void *arg) {
    ClientData *cd = static_cast<ClientData *>(arg);
    if (!cd->closed)
        stop_client(cd);
    channel_unlock(cd->channel);
}

// ---- Outgoing messages ----

// A zero-terminated field of an outgoing message; at most size - 1 bytes are kept.
void read_field(InputStream *inp, char *buf, size_t size) {
    size_t n = 0;
    for (;;) {
        int ch = read_stream(inp);
        if (ch == 0)
            break;
        if (ch < 0)
            exception(ERR_PROTOCOL);
        if (n + 1 < size)
            buf[n++] = static_cast<char>(ch);
    }
    buf[n] = 0;
}

void add_arg(Message *m, char *text) {
    if (m->arg_cnt == m->arg_max) {
        m->arg_max += ARG_STEP;
        m->args_buf = static_cast<char **>(
            loc_realloc(m->args_buf, static_cast<size_t>(m->arg_max) * sizeof(char *)));
    }
    m->args_buf[m->arg_cnt++] = text;
}

void take_apart(Message *m, const char *data, size_t size) {
    ByteArrayInputStream buf;
    InputStream *inp = create_byte_array_input_stream(&buf, data, size);
    read_field(inp, m->type, sizeof(m->type));
    if (strcmp(m->type, "C") == 0) {
        read_field(inp, m->token, sizeof(m->token));
        read_field(inp, m->service, sizeof(m->service));
        read_field(inp, m->command, sizeof(m->command));
    } else if (strcmp(m->type, "E") == 0) {
        read_field(inp, m->service, sizeof(m->service));
        read_field(inp, m->command, sizeof(m->command));
    } else if (strcmp(m->type, "R") == 0 || strcmp(m->type, "P") == 0 ||
               strcmp(m->type, "N") == 0) {
        read_field(inp, m->token, sizeof(m->token));
    } else {
        exception(ERR_PROTOCOL);
    }
    while (peek_stream(inp) != MARKER_EOS) {
        if (peek_stream(inp) == 0) {
            read_stream(inp);
            add_arg(m, nullptr);
            continue;
        }
        add_arg(m, json_read_object(inp));
        if (read_stream(inp) != 0)
            exception(ERR_PROTOCOL);
    }
}

void queue_message(ClientData *cd) {
    char *data = nullptr;
    size_t size = 0;
    get_byte_array_output_stream_data(&cd->out_buf, &data, &size);
    Message *m = static_cast<Message *>(loc_alloc_zero(sizeof(Message)));
    m->size = size + MESSAGE_OVERHEAD;
    Trap trap;
    if (!trap_run(&trap, [&] { take_apart(m, data, size); })) {
        m->error = trap.error;
        m->error_text = loc_strdup(errno_to_str(trap.error));
    }
    loc_free(data);
    for (int i = 0; i < m->arg_cnt; i++)
        m->size += m->args_buf[i] != nullptr ? strlen(m->args_buf[i]) : 0;
    if (cd->overflow) {
        free_message(m);
        return;
    }
    list_add_last(&m->link, &cd->link_messages);
    cd->queued += m->size;
    if (cd->queued > HTTP_SESSION_QUEUE_MAX) {
        // Nobody fetches the messages (an event stream that is open but never followed by a
        // request): the session ends rather than the agent's memory.
        print_trace(LOG_ALWAYS,
                    "HTTP session %s: more than %u bytes of messages waiting, closing it", cd->id,
                    HTTP_SESSION_QUEUE_MAX);
        cd->overflow = 1;
        free_queue(cd);
        channel_lock(cd->channel);
        post_event(overflow_event, cd);
        return;
    }
    bool reply = strcmp(m->type, "R") == 0 || strcmp(m->type, "N") == 0;
    if (reply && cd->wait_token != nullptr && strcmp(m->token, cd->wait_token) == 0) {
        cd->wait_done = 1;
        if (cd->http_out != nullptr && cd->http_out != producing_out) {
            OutputStream *out = cd->http_out;
            if (http_resume(out)) {
                send_http_reply(cd, out);
                http_flush();
            }
            clear_wait(cd);
        }
    }
    if (cd->sse_out != nullptr && !list_is_empty(&cd->link_messages) && !cd->sse_posted) {
        cd->sse_posted = 1;
        post_event(sse_event, cd);
    }
}

// Moves what the window holds into the message being collected.
void drain_window(ClientData *cd) {
    OutputStream *out = &cd->channel->out;
    size_t n = static_cast<size_t>(out->cur - cd->out_win);
    if (n > 0 && cd->channel->state != ChannelStateDisconnected)
        write_block_stream(&cd->out_buf.out, reinterpret_cast<char *>(cd->out_win), n);
    out->cur = cd->out_win;
}

void http_channel_write(OutputStream *out, int value) {
    ClientData *cd = client_of_out(out);
    drain_window(cd);
    if (cd->channel->state == ChannelStateDisconnected) {
        get_byte_array_output_stream_data(&cd->out_buf, nullptr, nullptr);
        return;
    }
    if (value == MARKER_EOM) {
        queue_message(cd);
    } else if (value == MARKER_EOS) {
        get_byte_array_output_stream_data(&cd->out_buf, nullptr, nullptr);
    } else if (value >= 0) {
        write_stream(&cd->out_buf.out, value);
    }
}

void http_channel_write_block(OutputStream *out, const char *bytes, size_t size) {
    ClientData *cd = client_of_out(out);
    drain_window(cd);
    if (cd->channel->state != ChannelStateDisconnected)
        write_block_stream(&cd->out_buf.out, bytes, size);
}

ssize_t http_channel_splice_block(OutputStream *out, int fd, size_t size, off_t *offset) {
    char buf[SPLICE_MAX];
    if (size > sizeof(buf))
        size = sizeof(buf);
    ssize_t rd = offset != nullptr ? pread(fd, buf, size, *offset) : read(fd, buf, size);
    if (rd <= 0)
        return rd;
    if (offset != nullptr)
        *offset += rd;
    http_channel_write_block(out, buf, static_cast<size_t>(rd));
    return rd;
}

// ---- Input ----

int http_channel_read(InputStream *inp) {
    ClientData *cd = client_of_inp(inp);
    if (inp->cur < inp->end)
        return *inp->cur++;
    if (!cd->window_open)
        return MARKER_EOS;
    cd->window_open = 0;
    inp->cur = inp->end = nullptr;
    return MARKER_EOM;
}

int http_channel_peek(InputStream *inp) {
    ClientData *cd = client_of_inp(inp);
    if (inp->cur < inp->end)
        return *inp->cur;
    return cd->window_open ? MARKER_EOM : MARKER_EOS;
}

// ---- Channel operations ----

void http_channel_start_comm(Channel *c) {
    notify_channel_created(c);
    if (c->connecting != nullptr) {
        c->connecting(c);
    } else {
        send_hello_message(c);
    }
}

void http_channel_lock(Channel *c) {
    client_of(c)->lock_cnt++;
}

void free_client(ClientData *cd) {
    assert(cd->closed);
    list_remove(&cd->link_all);
    Channel *c = cd->channel;
    channel_clear_broadcast_group(c);
    free_queue(cd);
    if (cd->sse_posted)
        cancel_event(sse_event, cd, 0);
    clear_input(cd);
    get_byte_array_output_stream_data(&cd->out_buf, nullptr, nullptr);
    loc_free(c->peer_name);
    c->peer_name = nullptr;
    channel_free(c);
    loc_free(cd->wait_token);
    loc_free(cd->id);
    loc_free(cd);
}

void http_channel_unlock(Channel *c) {
    ClientData *cd = client_of(c);
    assert(cd->lock_cnt > 0);
    if (--cd->lock_cnt == 0)
        free_client(cd);
}

int http_channel_is_closed(Channel *c) {
    return client_of(c)->closed;
}

// A session is never paused and holds no message of its own: its input is one request.
void http_channel_check_pending(Channel *) {}

int http_channel_message_count(Channel *) {
    return 0;
}

// A close asked by the channel layer (the other side of a proxy ended, an agent shutdown): the
// session ends as a stop request ends it.
void http_channel_close(Channel *c, int) {
    ClientData *cd = client_of(c);
    if (!cd->closed)
        stop_client(cd);
}

// ---- Sessions ----

void close_client(ClientData *cd) {
    if (cd->closed)
        return;
    // A synchronous request still waiting would otherwise stay suspended for ever.
    if (cd->http_out != nullptr && cd->wait_token != nullptr && cd->http_out != producing_out) {
        OutputStream *out = cd->http_out;
        if (http_resume(out)) {
            write_error_list(out, nullptr, ERR_CHANNEL_CLOSED);
            http_flush();
        }
        clear_wait(cd);
    }
    cd->closed = 1;
    Channel *c = cd->channel;
    c->state = ChannelStateDisconnected;
    channel_close_done(c);
    channel_unlock(c);
}

void timer_event(void *);

const char *session_id(const char *id) {
    if (id[0] != 0)
        return id;
    const char *h = http_request_header(get_http_headers(), "X-Session-ID");
    return h != nullptr ? h : id;
}

ClientData *find_client(bool create, const char *name) {
    const char *id = session_id(name);
    for (LINK *l = link_clients.next; l != &link_clients; l = l->next) {
        ClientData *cd = link2client(l);
        if (!cd->closed && strcmp(cd->id, id) == 0) {
            cd->timeout = 0;
            return cd;
        }
    }
    if (!create)
        return nullptr;
    if (!sweep_armed) {
        sweep_armed = true;
        post_event_with_delay(timer_event, nullptr, SWEEP_US);
    }
    ClientData *cd = static_cast<ClientData *>(loc_alloc_zero(sizeof(ClientData)));
    cd->lock_cnt = 1;
    cd->id = loc_strdup(id);
    list_init(&cd->link_messages);
    create_byte_array_output_stream(&cd->out_buf);
    Channel *c = channel_alloc();
    *reinterpret_cast<ClientData **>(reinterpret_cast<char *>(c) + extension_offset) = cd;
    cd->channel = c;
    c->state = ChannelStateStartWait;
    c->incoming = 1;
    c->peer_name = loc_printf("HTTP:%s", id);
    c->inp.read = http_channel_read;
    c->inp.peek = http_channel_peek;
    c->out.write = http_channel_write;
    c->out.write_block = http_channel_write_block;
    c->out.splice_block = http_channel_splice_block;
    c->out.cur = cd->out_win;
    c->out.end = cd->out_win + sizeof(cd->out_win);
    c->start_comm = http_channel_start_comm;
    c->check_pending = http_channel_check_pending;
    c->message_count = http_channel_message_count;
    c->lock = http_channel_lock;
    c->unlock = http_channel_unlock;
    c->is_closed = http_channel_is_closed;
    c->close = http_channel_close;
    channel_list_add(c);
    list_add_first(&cd->link_all, &link_clients);
    if (server.new_conn != nullptr)
        server.new_conn(&server, c);
    return cd;
}

// One sweep: the passes over the idle sessions.
void sweep_sessions() {
    int limit = SWEEP_LIMIT;
    for (;;) {
        int cnt = 0;
        LINK *l = link_clients.next;
        while (l != &link_clients) {
            ClientData *cd = link2client(l);
            l = l->next;
            if (cd->closed || cd->http_out != nullptr || cd->sse_out != nullptr)
                continue;
            if (++cd->timeout > limit) {
                close_client(cd);
            } else {
                cnt++;
            }
        }
        if (cnt > SWEEP_CROWD && limit > SWEEP_LIMIT_MIN) {
            limit--;
            continue;
        }
        break;
    }
}

void timer_event(void *) {
    sweep_sessions();
    if (list_is_empty(&link_clients)) {
        sweep_armed = false;
        return;
    }
    post_event_with_delay(timer_event, nullptr, SWEEP_US);
}

// ---- Requests from other sites ----

bool is_own_address(in_addr a) {
    if ((ntohl(a.s_addr) >> 24) == 127)
        return true;
    const char *own = get_http_host_addr();
    in_addr o;
    if (own[0] != 0 && inet_pton(AF_INET, own, &o) == 1 && o.s_addr == a.s_addr)
        return true;
    ip_ifc_info ifc[MAX_IFC];
    int cnt = build_ifclist(server_sock, MAX_IFC, ifc);
    for (int i = 0; i < cnt; i++) {
        if (ifc[i].addr == a.s_addr)
            return true;
    }
    return false;
}

// A Host header that names this machine: one of its IPv4 addresses, "localhost" or its host
// name, with an optional port. A name that only resolves here (DNS rebinding) does not count.
bool is_own_host(const char *host) {
    const char *colon = strrchr(host, ':');
    size_t len = colon != nullptr ? static_cast<size_t>(colon - host) : strlen(host);
    if (colon != nullptr) {
        const char *p = colon + 1;
        if (*p == 0)
            return false;
        for (; *p != 0; p++) {
            if (*p < '0' || *p > '9')
                return false;
        }
    }
    char *name = tmp_strndup(host, len);
    in_addr a;
    if (inet_pton(AF_INET, name, &a) == 1)
        return is_own_address(a);
    if (strcasecmp(name, "localhost") == 0)
        return true;
    char own[256];
    if (gethostname(own, sizeof(own)) == 0) {
        own[sizeof(own) - 1] = 0;
        if (own[0] != 0 && strcasecmp(name, own) == 0)
            return true;
    }
    return false;
}

bool same_site_request() {
    HttpParam *h = get_http_headers();
    const char *site = http_request_header(h, "Sec-Fetch-Site");
    if (site != nullptr && strcmp(site, "same-origin") != 0 && strcmp(site, "none") != 0)
        return false;
    const char *host = http_request_header(h, "Host");
    if (host != nullptr && !is_own_host(host))
        return false;
    const char *origin = http_request_header(h, "Origin");
    if (origin != nullptr) {
        if (host == nullptr || strncmp(origin, "http://", 7) != 0 || strcmp(origin + 7, host) != 0)
            return false;
    }
    return true;
}

// ---- Pages ----

void build_message(ClientData *cd, const QrxUrl &url, const char *token) {
    ByteArrayOutputStream buf;
    OutputStream *out = create_byte_array_output_stream(&buf);
    write_stringz(out, url.kind == QrxUrlEvent ? "E" : "C");
    if (token != nullptr)
        write_stringz(out, token);
    write_stringz(out, url.service);
    write_stringz(out, url.name);
    for (char *arg : url.args)
        write_stringz(out, arg);
    get_byte_array_output_stream_data(&buf, &cd->cmd_data, &cd->cmd_size);
    Channel *c = cd->channel;
    c->inp.cur = reinterpret_cast<unsigned char *>(cd->cmd_data);
    c->inp.end = c->inp.cur + cd->cmd_size;
    cd->window_open = 1;
}

void message_page(const QrxUrl &url) {
    ClientData *cd = find_client(true, url.id);
    OutputStream *out = get_http_stream();
    http_content_type("application/json");
    const char *client_token = url.kind == QrxUrlCommand ? url.token : nullptr;
    if (cd->wait_token != nullptr) {
        // The pending request keeps its place: only this one is refused.
        write_error_list(out, client_token, set_errno(ERR_OTHER, "Blocked by pending command"));
        return;
    }
    clear_input(cd);
    cd->wait_done = 0;
    cd->http_out = out;
    producing_out = out;
    // A handler may close the session: the record stays until this request is answered.
    Channel *c = cd->channel;
    channel_lock(c);
    Trap trap;
    if (!trap_run(&trap, [&] {
            if (cd->closed)
                exception(ERR_CHANNEL_CLOSED);
            // A session becomes Connected with its first request; during a redirect (the
            // channel is then waiting for the new peer) it keeps its state.
            if (c->state == ChannelStateStarted || c->state == ChannelStateHelloSent) {
                c->state = ChannelStateConnected;
                notify_channel_opened(c);
                if (c->connected != nullptr)
                    c->connected(c);
            }
            const char *token = client_token;
            if (url.kind == QrxUrlSync) {
                char buf[8];
                snprintf(buf, sizeof(buf), "%04X", token_cnt++ & 0xFFFFu);
                cd->wait_token = loc_strdup(buf);
                token = cd->wait_token;
            }
            build_message(cd, url, token);
            handle_protocol_message(c);
            if (cd->overflow)
                str_exception(ERR_BUFFER_OVERFLOW, "Too many messages waiting in the session");
        })) {
        write_error_list(out, client_token, trap.error);
        clear_input(cd);
        clear_wait(cd);
    } else if (cd->wait_token == nullptr || cd->wait_done) {
        send_http_reply(cd, out);
        clear_wait(cd);
    } else if (cd->closed) {
        write_error_list(out, nullptr, ERR_CHANNEL_CLOSED); // no reply can come any more
        clear_wait(cd);
    } else {
        http_suspend();
    }
    producing_out = nullptr;
    channel_unlock(c);
}

void stop_page(const QrxUrl &url) {
    ClientData *cd = find_client(false, url.id);
    http_printf(cd != nullptr ? "OK\n" : "Already stopped\n");
    http_close();
    http_flush();
    if (cd != nullptr)
        stop_client(cd);
}

void event_stream_page(const QrxUrl &url) {
    ClientData *cd = find_client(true, url.id);
    cd->sse_out = get_http_stream();
    http_content_type("text/event-stream");
}

int get_page(const char *uri) {
    if (strncmp(uri, "/qrx/", 5) != 0)
        return 0;
    if (!same_site_request()) {
        print_trace(LOG_ALWAYS, "HTTP: refused a request from another site: %s", uri);
        http_response_status(403, "FORBIDDEN");
        http_printf("Forbidden: request from another site\n");
        return 1;
    }
    QrxUrl url;
    switch (qrx_url_parse(tmp_strdup(uri), &url)) {
    case QrxUrlStop:
        stop_page(url);
        return 1;
    case QrxUrlEventStream:
        event_stream_page(url);
        return 1;
    case QrxUrlSync:
    case QrxUrlCommand:
    case QrxUrlEvent:
        message_page(url);
        return 1;
    default:
        return 0;
    }
}

void http_connection_closed(OutputStream *out) {
    for (LINK *l = link_clients.next; l != &link_clients; l = l->next) {
        ClientData *cd = link2client(l);
        if (cd->http_out == out)
            clear_wait(cd);
        if (cd->sse_out == out)
            cd->sse_out = nullptr;
    }
}

HttpListener listener = {.get_page = get_page, .closed = http_connection_closed};

// ---- Peer records ----

void refresh_server_info() {
    channel_publish_server_addresses(server_sock, server.ps, "HTTP", "80");
}

void refresh_server_info_event(void *) {
    refresh_server_info();
    post_event_with_delay(refresh_server_info_event, nullptr, REFRESH_US);
}

// The channel layer's shutdown: every session ends; the listening socket stays (servers of the
// HTTP front end are never closed).
void server_close(ChannelServer *s) {
    LINK *l = link_clients.next;
    while (l != &link_clients) {
        ClientData *cd = link2client(l);
        l = l->next;
        if (!cd->closed)
            stop_client(cd);
    }
    channel_server_list_remove(s);
}

} // namespace

void http_qrx_sweep() {
    sweep_sessions();
}

void ini_http_qrx_sessions() {
    // The extension holds a pointer to the session's record.
    if (extension_offset < 0)
        extension_offset = channel_extension(static_cast<int>(sizeof(void *)));
}

ChannelServer *ini_http_qrx(int sock, PeerServer *ps) {
    if (created) {
        errno = set_errno(ERR_OTHER, "Only one HTTP server can run in a process");
        return nullptr;
    }
    assert(extension_offset >= 0);
    created = true;
    add_http_listener(&listener);
    server_sock = sock;
    server.ps = ps;
    server.close = server_close;
    list_init(&link_clients);
    channel_server_list_add(&server);
    post_event(refresh_server_info_event, nullptr);
    return &server;
}
