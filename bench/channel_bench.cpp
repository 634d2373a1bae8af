// Socket transport throughput, with both ends of each connection in this process on 127.0.0.1
// and one dispatch loop driving them, as in the agent (the dispatch loop waits for socket input and
// receives it itself; writes are tried on the dispatch thread without waiting, and the worker pool
// sends what is left):
//  - round trips per second of a small command over TCP, with 1 and with 32 commands in flight;
//  - MB/s (10^6 bytes) of a 64 MiB binary transfer, over plain TCP and over TLS;
//  - the same two on bare blocking sockets between two threads, as the reference for ratios;
//    the reference round trip sends and answers messages of the sizes that the transport's
//    command and reply take on the wire (measured on the connection, from TCP_INFO).
// Every echo reply is checked: it must carry back the string sent.
//
// TLS needs this side's key and certificate in /etc/qrx/ssl. The program makes them in a private
// mount namespace with a tmpfs over /etc/qrx (an overlay over /etc first when /etc/qrx does not
// exist), set up at the start of main before any thread exists, so the machine's /etc is never
// touched. Without the privilege for that, the TLS benchmark is skipped and says why.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/tcp.h> // tcp_info with the byte counts
#include <sched.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "framework/asyncreq.h"
#include "framework/base64.h"
#include "framework/channel.h"
#include "framework/channel_tcp.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/inputbuf.h"
#include "framework/json.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/peer_server.h"
#include "framework/protocol.h"
#include "framework/ssl_cert.h"
#include "framework/streams.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "tests/support/echo_command.h"

namespace {

constexpr unsigned SETUP_TIMEOUT_MS = 20000;
constexpr unsigned BATCH_TIMEOUT_MS = 60000;

int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ---- Driving the loop ----

// Runs the loop until cond(arg) holds, checked every millisecond; false after timeout_ms.
// For set-up and tear-down only: the measured loops stop the loop from their completions.
struct LoopWait {
    bool (*cond)(void *);
    void *arg;
    int64_t deadline_ns;
    bool met;
};
LoopWait loop_wait;

void loop_wait_poll(void *) {
    if (loop_wait.cond(loop_wait.arg)) {
        loop_wait.met = true;
        cancel_event_loop();
    } else if (now_ns() >= loop_wait.deadline_ns) {
        cancel_event_loop();
    } else {
        post_event_with_delay(loop_wait_poll, nullptr, 1000);
    }
}

bool run_until(bool (*cond)(void *), void *arg, unsigned timeout_ms) {
    if (cond(arg))
        return true;
    loop_wait = {cond, arg, now_ns() + static_cast<int64_t>(timeout_ms) * 1000000, false};
    post_event_with_delay(loop_wait_poll, nullptr, 1000);
    run_event_loop();
    return loop_wait.met;
}

bool batch_expired;

void batch_deadline(void *) {
    batch_expired = true;
    cancel_event_loop();
}

// Runs the loop until a completion handler stops it; false when the deadline stopped it.
bool run_batch() {
    batch_expired = false;
    post_event_with_delay(batch_deadline, nullptr, BATCH_TIMEOUT_MS * 1000UL);
    run_event_loop();
    cancel_event(batch_deadline, nullptr, 0);
    return !batch_expired;
}

// ---- The served commands ----
//
// Bench echo <string>   -> R token "" <string>
// Bench sink <binary>   -> R token "" <byte count>

char sink_buf[65536];

using echo_command::command_echo;
using echo_command::reply_header;

// Copies the value out as a memory write would, and answers with its length.
void command_sink(const char *token, Channel *c) {
    JsonReadBinaryState st;
    json_read_binary_start(&st, &c->inp);
    unsigned long total = 0;
    for (;;) {
        size_t n = json_read_binary_data(&st, sink_buf, sizeof(sink_buf));
        if (n == 0)
            break;
        total += n;
    }
    json_read_binary_end(&st);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    reply_header(token, c);
    json_write_ulong(&c->out, total);
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

// ---- Connections ----

enum Transport { TransportTcp = 0, TransportTls = 1 };

// A server and one client connected to it. Plain pointers and flags only: module state has no
// constructor or destructor.
struct Link {
    const char *transport; // "TCP" or "SSL"
    ChannelServer *server;
    Protocol *server_proto;
    Protocol *client_proto;
    Channel *client;   // NULL until connected, and after its close
    Channel *accepted; // the server's end; likewise
    int connect_error; // -1 until the connect completed
    bool client_connected;
    bool server_connected;
    bool client_closed; // the client's end was closed after it connected
};
Link links[2] = {{"TCP", nullptr, nullptr, nullptr, nullptr, nullptr, -1, false, false, false},
                 {"SSL", nullptr, nullptr, nullptr, nullptr, nullptr, -1, false, false, false}};

Link *link_of(Channel *c) {
    return static_cast<Link *>(c->client_data);
}

void start_link_channel(Channel *c, Link *l, Protocol *proto, void (*connected)(Channel *),
                        void (*disconnected)(Channel *)) {
    c->client_data = l;
    c->protocol = proto;
    protocol_reference(proto);
    c->connected = connected;
    c->disconnected = disconnected;
    channel_start(c);
}

void server_connected(Channel *c) {
    link_of(c)->server_connected = true;
}

void server_disconnected(Channel *c) {
    Link *l = link_of(c);
    if (l->accepted == c)
        l->accepted = nullptr;
    protocol_release(c->protocol);
}

void server_new_conn(ChannelServer *s, Channel *c) {
    Link *l = static_cast<Link *>(s->client_data);
    if (l->accepted == nullptr)
        l->accepted = c;
    start_link_channel(c, l, l->server_proto, server_connected, server_disconnected);
}

void client_connected(Channel *c) {
    link_of(c)->client_connected = true;
}

void client_disconnected(Channel *c) {
    Link *l = link_of(c);
    l->client = nullptr;
    l->client_closed = true;
    protocol_release(c->protocol);
}

void client_connect_done(void *args, int error, Channel *c) {
    Link *l = static_cast<Link *>(args);
    l->connect_error = error;
    if (error != 0)
        return;
    l->client = c;
    start_link_channel(c, l, l->client_proto, client_connected, client_disconnected);
}

bool link_settled(void *arg) {
    Link *l = static_cast<Link *>(arg);
    return (l->client_connected && l->server_connected) || l->client_closed || l->connect_error > 0;
}

bool link_gone(void *arg) {
    Link *l = static_cast<Link *>(arg);
    return l->client == nullptr && l->accepted == nullptr;
}

bool link_up(const Link *l) {
    return l->client != nullptr && l->accepted != nullptr && l->client_connected &&
           l->server_connected;
}

// Why the TLS benchmark cannot run; empty when it can.
char tls_unavailable[512];
bool tls_certificate_made;

// The connection of the given transport, made on first use and kept for the program's life (a
// new connection per measured batch would time connection set-up too). NULL with *why set.
Link *get_link(Transport t, const char **why) {
    static char reason[512];
    *why = reason;
    Link *l = &links[t];
    if (link_up(l))
        return l;
    if (l->server != nullptr) {
        snprintf(reason, sizeof(reason), "the %s connection was lost", l->transport);
        return nullptr;
    }
    if (t == TransportTls) {
        if (tls_unavailable[0] != 0) {
            *why = tls_unavailable;
            return nullptr;
        }
        if (!tls_certificate_made) {
            // Prints the reason to standard error on failure.
            if (generate_ssl_certificate() < 0) {
                snprintf(reason, sizeof(reason), "cannot create the TLS key and certificate: %s",
                         errno_to_str(errno));
                return nullptr;
            }
            tls_certificate_made = true;
        }
    }
    char url[64];
    snprintf(url, sizeof(url), "%s:127.0.0.1:0", l->transport);
    PeerServer *ps = channel_peer_from_url(url);
    if (ps == nullptr) {
        snprintf(reason, sizeof(reason), "bad server address %s: %s", url, errno_to_str(errno));
        return nullptr;
    }
    l->server_proto = protocol_alloc();
    add_command_handler(l->server_proto, "Bench", "echo", command_echo);
    add_command_handler(l->server_proto, "Bench", "sink", command_sink);
    l->client_proto = protocol_alloc();
    l->server = channel_server(ps);
    if (l->server == nullptr) {
        snprintf(reason, sizeof(reason), "cannot listen on %s: %s", url, errno_to_str(errno));
        peer_server_free(ps);
        return nullptr;
    }
    l->server->client_data = l;
    l->server->new_conn = server_new_conn;

    snprintf(url, sizeof(url), "%s:127.0.0.1:%s", l->transport,
             peer_server_getprop(l->server->ps, "Port", ""));
    PeerServer *cps = channel_peer_from_url(url);
    if (cps == nullptr) {
        snprintf(reason, sizeof(reason), "bad client address %s: %s", url, errno_to_str(errno));
        return nullptr;
    }
    channel_connect(cps, client_connect_done, l);
    peer_server_free(cps);
    if (!run_until(link_settled, l, SETUP_TIMEOUT_MS) || !link_up(l)) {
        snprintf(reason, sizeof(reason), "cannot connect to %s: %s", url,
                 l->connect_error > 0 ? errno_to_str(l->connect_error)
                                      : "the connection did not come up");
        return nullptr;
    }
    return l;
}

// Closes every connection and server and waits for both ends to finish closing.
void close_links() {
    for (Link &l : links) {
        if (l.client != nullptr)
            channel_close(l.client);
        if (!run_until(link_gone, &l, SETUP_TIMEOUT_MS))
            fprintf(stderr, "channel_bench: the %s connection did not close\n", l.transport);
        if (l.server != nullptr)
            l.server->close(l.server);
        l.server = nullptr;
        if (l.server_proto != nullptr)
            protocol_release(l.server_proto);
        if (l.client_proto != nullptr)
            protocol_release(l.client_proto);
        l.server_proto = l.client_proto = nullptr;
    }
}

// ---- Measuring ----

// Each figure is the median of three runs of at least a second (wall time: the work is spread
// over the dispatch thread and the worker pool).
void measured(benchmark::internal::Benchmark *b) {
    b->UseRealTime()->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);
}

constexpr int ROUND_TRIP_BATCH = 2000; // round trips per iteration
constexpr size_t TRANSFER_SIZE = 64UL << 20;

void report_round_trips(benchmark::State &state) {
    const double n = static_cast<double>(state.iterations()) * ROUND_TRIP_BATCH;
    state.SetItemsProcessed(static_cast<int64_t>(n));
    state.counters["round_trips"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
}

// MB are 10^6 bytes; bytes_per_second beside them counts in 2^20.
void report_transfer(benchmark::State &state) {
    const double bytes = static_cast<double>(state.iterations()) * TRANSFER_SIZE;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["MB"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}

// ---- Commands in flight ----

// One batch of commands on one channel, kept in flight until every one is answered: each reply
// sends the next command, and the last one (or a failure) stops the loop.
struct Pipeline {
    Channel *c = nullptr;
    void (*send)(Pipeline *p) = nullptr; // writes one command whose reply calls pipeline_replied
    int total = 0;
    int to_send = 0;
    int done = 0;
    int error = 0;              // the first failure, or 0
    const char *data = nullptr; // transfer: the bytes of each message
    unsigned long received = 0; // transfer: bytes the server reported
};
Pipeline pipeline;

void pipeline_replied(Pipeline *p, int error) {
    if (error != 0 && p->error == 0)
        p->error = error;
    p->done++;
    if (p->error == 0 && p->to_send > 0) {
        p->to_send--;
        p->send(p);
    } else if (p->error != 0 || p->done == p->total) {
        cancel_event_loop();
    }
}

// Runs one batch of total commands with in_flight of them sent at once. False after the batch
// failed, with the benchmark marked skipped.
bool pipeline_run(benchmark::State &state, Pipeline batch, int in_flight) {
    pipeline = batch;
    pipeline.to_send = pipeline.total;
    for (int i = 0; i < in_flight && pipeline.to_send > 0; i++) {
        pipeline.to_send--;
        pipeline.send(&pipeline);
    }
    if (!run_batch()) {
        state.SkipWithError("the replies did not arrive in time");
        return false;
    }
    if (pipeline.error != 0) {
        state.SkipWithError(errno_to_str(pipeline.error));
        return false;
    }
    return true;
}

// ---- Round trips ----

constexpr const char *ECHO_TEXT = "ping";

void echo_replied(Channel *c, void *arg, int error) {
    if (error == 0) {
        error = read_errno(&c->inp);
        char text[16];
        int n = json_read_string(&c->inp, text, sizeof(text));
        json_test_char(&c->inp, 0);
        json_test_char(&c->inp, MARKER_EOM);
        if (error == 0 &&
            (n < 0 || static_cast<size_t>(n) >= sizeof(text) || strcmp(text, ECHO_TEXT) != 0)) {
            error = set_errno(ERR_OTHER, "the echo reply does not carry the string sent");
        }
    }
    pipeline_replied(static_cast<Pipeline *>(arg), error);
}

void send_echo(Pipeline *p) {
    protocol_send_command(p->c, "Bench", "echo", echo_replied, p);
    json_write_string(&p->c->out, ECHO_TEXT);
    write_stream(&p->c->out, 0);
    write_stream(&p->c->out, MARKER_EOM);
}

void BM_RoundTrip(benchmark::State &state) {
    const char *why;
    Link *l = get_link(TransportTcp, &why);
    if (l == nullptr) {
        state.SkipWithError(why);
        return;
    }
    const int in_flight = static_cast<int>(state.range(0));
    for (auto _ : state) {
        if (!pipeline_run(state, {.c = l->client, .send = send_echo, .total = ROUND_TRIP_BATCH},
                          in_flight))
            return;
    }
    report_round_trips(state);
}
BENCHMARK(BM_RoundTrip)->ArgName("in_flight")->Arg(1)->Arg(32)->Apply(measured);

// ---- Binary transfer ----

// A message must fit the receiver's input buffer; while the buffer is smaller than the whole
// transfer, it goes as 4 MiB messages.
constexpr size_t TRANSFER_CHUNK =
    INPUT_BUF_MAX_SIZE >= TRANSFER_SIZE + 4096 ? TRANSFER_SIZE : 4UL << 20;
constexpr int TRANSFER_MESSAGES = static_cast<int>(TRANSFER_SIZE / TRANSFER_CHUNK);
static_assert(TRANSFER_SIZE % TRANSFER_CHUNK == 0);
// Messages in flight at once: enough to keep both ends busy, and the sender's queue bounded.
constexpr int TRANSFER_WINDOW = 4;

void sink_replied(Channel *c, void *arg, int error) {
    Pipeline *p = static_cast<Pipeline *>(arg);
    if (error == 0) {
        error = read_errno(&c->inp);
        if (error == 0) {
            p->received += json_read_ulong(&c->inp);
            json_test_char(&c->inp, 0);
        }
        json_test_char(&c->inp, MARKER_EOM);
    }
    pipeline_replied(p, error);
}

void send_chunk(Pipeline *p) {
    protocol_send_command(p->c, "Bench", "sink", sink_replied, p);
    json_write_binary(&p->c->out, p->data, TRANSFER_CHUNK);
    write_stream(&p->c->out, 0);
    write_stream(&p->c->out, MARKER_EOM);
}

void BM_Transfer64MiB(benchmark::State &state, Transport transport) {
    const char *why;
    Link *l = get_link(transport, &why);
    if (l == nullptr) {
        state.SkipWithError(why);
        return;
    }
    // Random bytes: the escape byte occurs in them as in real memory contents.
    std::vector<char> data(TRANSFER_CHUNK);
    std::mt19937 rng(7);
    for (char &ch : data)
        ch = static_cast<char>(rng());
    char label[96];
    if (TRANSFER_MESSAGES == 1) {
        snprintf(label, sizeof(label), "one message of 64 MiB");
    } else {
        snprintf(label, sizeof(label), "%d messages of %zu MiB (input buffer limit %u MiB)",
                 TRANSFER_MESSAGES, TRANSFER_CHUNK >> 20,
                 static_cast<unsigned>(INPUT_BUF_MAX_SIZE >> 20));
    }
    state.SetLabel(label);
    for (auto _ : state) {
        Pipeline batch = {
            .c = l->client, .send = send_chunk, .total = TRANSFER_MESSAGES, .data = data.data()};
        if (!pipeline_run(state, batch, TRANSFER_WINDOW))
            return;
        if (pipeline.received != TRANSFER_SIZE) {
            state.SkipWithError("the server received a different number of bytes");
            return;
        }
    }
    report_transfer(state);
}
BENCHMARK_CAPTURE(BM_Transfer64MiB, tcp, TransportTcp)
    ->Unit(benchmark::kMillisecond)
    ->Apply(measured);
BENCHMARK_CAPTURE(BM_Transfer64MiB, tls, TransportTls)
    ->Unit(benchmark::kMillisecond)
    ->Apply(measured);

// ---- Baselines: the same work on bare blocking sockets ----
//
// Two threads and plain send/recv over a loopback TCP connection, without framing, dispatch
// loop or worker pool: the figures above are best read as ratios to these, since the machine is
// shared and its speed varies from run to run.

// A connected pair of loopback TCP sockets, or false.
bool raw_socket_pair(int fds[2]) {
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ls < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bool ok = bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 && listen(ls, 1) == 0 &&
              getsockname(ls, reinterpret_cast<sockaddr *>(&a), &len) == 0;
    fds[0] = ok ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    ok = fds[0] >= 0 && connect(fds[0], reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    fds[1] = ok ? accept4(ls, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    close(ls);
    if (fds[1] >= 0) {
        int one = 1; // small messages go out at once, as the transport's do
        setsockopt(fds[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        setsockopt(fds[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        return true;
    }
    if (fds[0] >= 0)
        close(fds[0]);
    return false;
}

bool send_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Receives exactly n bytes into buf, or fewer into a buffer of buf_size reused (n > buf_size).
bool recv_all(int fd, char *buf, size_t buf_size, size_t n) {
    while (n > 0) {
        ssize_t r = recv(fd, buf, n < buf_size ? n : buf_size, 0);
        if (r <= 0)
            return false;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The wire sizes of the echo command and of its reply on the TCP connection, measured: the
// bytes the client's socket sent and received over a batch of round trips, per round trip.
struct WireSizes {
    size_t command = 0;
    size_t reply = 0;
};

// The client's socket of the link: the connected TCP socket of this process whose peer is the
// server's port.
int link_client_socket(const Link *l) {
    int port = atoi(peer_server_getprop(l->server->ps, "Port", "0"));
    for (int fd = 3; fd < 65536; fd++) {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0 &&
            a.sin_family == AF_INET && ntohs(a.sin_port) == port) {
            return fd;
        }
    }
    return -1;
}

bool tcp_counts(int fd, uint64_t *sent, uint64_t *received) {
    tcp_info ti{};
    socklen_t len = sizeof(ti);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) < 0)
        return false;
    *sent = ti.tcpi_bytes_acked;
    *received = ti.tcpi_bytes_received;
    return true;
}

// Runs a batch of echo round trips on the TCP link and measures its messages; false with *why.
bool measure_wire_sizes(benchmark::State &state, WireSizes *w) {
    const char *why;
    Link *l = get_link(TransportTcp, &why);
    if (l == nullptr) {
        state.SkipWithError(why);
        return false;
    }
    int fd = link_client_socket(l);
    uint64_t sent0, recv0, sent1, recv1;
    if (fd < 0 || !tcp_counts(fd, &sent0, &recv0)) {
        state.SkipWithError("cannot find the TCP connection's counters");
        return false;
    }
    if (!pipeline_run(state, {.c = l->client, .send = send_echo, .total = ROUND_TRIP_BATCH}, 1))
        return false;
    // The last reply's acknowledgement may still be on its way: wait for it, with a deadline.
    run_until(
        [](void *arg) {
            tcp_info ti{};
            socklen_t len = sizeof(ti);
            return getsockopt(*static_cast<int *>(arg), IPPROTO_TCP, TCP_INFO, &ti, &len) < 0 ||
                   ti.tcpi_unacked == 0;
        },
        &fd, SETUP_TIMEOUT_MS);
    if (!tcp_counts(fd, &sent1, &recv1)) {
        state.SkipWithError("cannot read the TCP connection's counters");
        return false;
    }
    w->command = static_cast<size_t>((sent1 - sent0 + ROUND_TRIP_BATCH / 2) / ROUND_TRIP_BATCH);
    w->reply = static_cast<size_t>((recv1 - recv0 + ROUND_TRIP_BATCH / 2) / ROUND_TRIP_BATCH);
    return w->command > 0 && w->reply > 0;
}

// The peer thread: answers each request of w.command bytes with w.reply bytes (transfer 0), or
// receives transfers of that many bytes and answers each with one byte; ends when the socket
// closes.
void raw_peer(int fd, WireSizes w, size_t transfer) {
    std::vector<char> buf(transfer == 0 ? std::max(w.command, w.reply) : 1 << 16);
    size_t in = transfer == 0 ? w.command : transfer;
    size_t out = transfer == 0 ? w.reply : 1;
    while (recv_all(fd, buf.data(), buf.size(), in) && send_all(fd, buf.data(), out)) {
    }
}

// A loopback connection whose far end raw_peer serves on its own thread.
struct RawLink {
    int fds[2] = {-1, -1};
    std::thread peer;

    // w and transfer as for raw_peer. False with the benchmark marked skipped.
    bool open(benchmark::State &state, WireSizes w, size_t transfer) {
        if (!raw_socket_pair(fds)) {
            state.SkipWithError("cannot connect loopback sockets");
            return false;
        }
        peer = std::thread(raw_peer, fds[1], w, transfer);
        return true;
    }
    ~RawLink() {
        if (!peer.joinable())
            return;
        shutdown(fds[0], SHUT_RDWR);
        peer.join();
        close(fds[0]);
        close(fds[1]);
    }
};

void BM_RawSocketRoundTrip(benchmark::State &state) {
    WireSizes w;
    if (!measure_wire_sizes(state, &w))
        return;
    RawLink l;
    if (!l.open(state, w, 0))
        return;
    char label[64];
    snprintf(label, sizeof(label), "%zu-byte requests, %zu-byte replies", w.command, w.reply);
    state.SetLabel(label);
    std::vector<char> buf(std::max(w.command, w.reply));
    for (auto _ : state) {
        for (int i = 0; i < ROUND_TRIP_BATCH; i++) {
            if (!send_all(l.fds[0], buf.data(), w.command) ||
                !recv_all(l.fds[0], buf.data(), buf.size(), w.reply)) {
                state.SkipWithError("the loopback connection failed");
                return;
            }
        }
    }
    report_round_trips(state);
}
BENCHMARK(BM_RawSocketRoundTrip)->Apply(measured);

void BM_RawSocketTransfer64MiB(benchmark::State &state) {
    RawLink l;
    if (!l.open(state, WireSizes{}, TRANSFER_SIZE))
        return;
    std::vector<char> data(1 << 20, 'x');
    char ack;
    for (auto _ : state) {
        bool ok = true;
        for (size_t sent = 0; ok && sent < TRANSFER_SIZE; sent += data.size())
            ok = send_all(l.fds[0], data.data(), data.size());
        if (!ok || !recv_all(l.fds[0], &ack, 1, 1)) {
            state.SkipWithError("the loopback connection failed");
            return;
        }
    }
    report_transfer(state);
}
BENCHMARK(BM_RawSocketTransfer64MiB)->Unit(benchmark::kMillisecond)->Apply(measured);

// ---- The private certificate directory ----

// What was mounted, for the unmount at the end.
char overlay_dir[64]; // the tmpfs holding the overlay's upper and work directories, or empty
bool etc_overlaid;
bool qrx_mounted;

bool private_etc_failed(const char *what, int err) {
    snprintf(tls_unavailable, sizeof(tls_unavailable),
             "TLS benchmark skipped: cannot give /etc/qrx a private tmpfs, and the real one is "
             "never used (%s: %s)",
             what, strerror(err));
    return false;
}

// Must run before any thread exists: the new mount namespace is then the whole process's.
bool make_private_etc() {
    if (unshare(CLONE_NEWNS) < 0) // EPERM without root (CAP_SYS_ADMIN)
        return private_etc_failed("a mount namespace of its own needs root; unshare", errno);
    // Nothing mounted from here on propagates back to the machine's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
        return private_etc_failed("mount --make-rprivate /", errno);
    struct stat st;
    if (stat(SSL_CONFIG_DIR, &st) < 0) {
        // /etc/qrx is missing: an overlay over /etc, whose changes stay in a tmpfs, lets it be
        // made without writing to the real /etc.
        snprintf(overlay_dir, sizeof(overlay_dir), "/tmp/qrx_bench_etc_XXXXXX");
        if (mkdtemp(overlay_dir) == nullptr) {
            overlay_dir[0] = 0;
            return private_etc_failed("mkdtemp", errno);
        }
        if (mount("tmpfs", overlay_dir, "tmpfs", 0, "mode=0700") < 0) {
            int err = errno;
            rmdir(overlay_dir);
            overlay_dir[0] = 0;
            return private_etc_failed("mount tmpfs", err);
        }
        std::string upper = std::string(overlay_dir) + "/upper";
        std::string work = std::string(overlay_dir) + "/work";
        if (mkdir(upper.c_str(), 0755) < 0 || mkdir(work.c_str(), 0755) < 0)
            return private_etc_failed("mkdir", errno);
        std::string opts = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
        if (mount("overlay", "/etc", "overlay", 0, opts.c_str()) < 0)
            return private_etc_failed("mount overlay on /etc", errno);
        etc_overlaid = true;
        if (mkdir(SSL_CONFIG_DIR, 0755) < 0)
            return private_etc_failed("mkdir " SSL_CONFIG_DIR, errno);
    }
    if (mount("tmpfs", SSL_CONFIG_DIR, "tmpfs", 0, "mode=0755") < 0)
        return private_etc_failed("mount tmpfs on " SSL_CONFIG_DIR, errno);
    qrx_mounted = true;
    return true;
}

// The mounts vanish with the namespace anyway; the overlay's directory in /tmp must be removed.
void remove_private_etc() {
    if (qrx_mounted)
        umount2(SSL_CONFIG_DIR, MNT_DETACH);
    if (etc_overlaid)
        umount2("/etc", MNT_DETACH);
    if (overlay_dir[0] != 0) {
        umount2(overlay_dir, MNT_DETACH);
        rmdir(overlay_dir);
    }
}

} // namespace

int main(int argc, char **argv) {
    make_private_etc();
    ini_events_queue();
    ini_mdep();
    ini_trace();
    ini_asyncreq();
    ini_channel_tcp();
    // Only failures reach the log, on standard error.
    log_mode = 0;
    open_log_file("-");

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        remove_private_etc();
        return 1;
    }
    if (tls_unavailable[0] != 0)
        fprintf(stderr, "channel_bench: %s\n", tls_unavailable);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    close_links();
    remove_private_etc();
    return 0;
}
