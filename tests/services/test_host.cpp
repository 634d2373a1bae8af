// Host mode of the services test program: when the integration tests start this program with
// QRX_TEST_HOST set, the test TestHost.Run turns it into a small agent (Locator service, a "Test"
// service, one TCP server, UDP discovery) until its standard input closes. Run directly, the test
// is skipped.
//
// Environment: QRX_TEST_HOST the server URL; QRX_TEST_UDP_PORT the discovery port (0: none);
// QRX_TEST_FAST 1 to cut discovery and peer-table times to seconds; QRX_TEST_LOG log modes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "framework/asyncreq.h"
#include "framework/channel.h"
#include "framework/channel_tcp.h"
#include "framework/discovery.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/json.h"
#include "framework/mdep.h"
#include "framework/peer_server.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trace.h"
#include "services/locator_service.h"

namespace {

QRXBroadcastGroup *host_bcg;
AsyncReqInfo stdin_req;
char stdin_buf[64];

void copy_to_end(InputStream *inp, OutputStream *out) {
    for (;;) {
        int ch = read_stream(inp);
        if (ch == MARKER_EOM || ch == MARKER_EOS)
            return;
        write_stream(out, ch);
    }
}

// Test echo: the reply carries the command's arguments back, byte for byte.
void command_echo(const char *token, Channel *c) {
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    write_errno(&c->out, 0);
    copy_to_end(&c->inp, &c->out);
    write_stream(&c->out, MARKER_EOM);
}

// Test emit: broadcasts the event Test ping with the command's arguments.
void command_emit(const char *token, Channel *c) {
    OutputStream *bc = &host_bcg->out;
    write_stringz(bc, "E");
    write_stringz(bc, "Test");
    write_stringz(bc, "ping");
    copy_to_end(&c->inp, bc);
    write_stream(bc, MARKER_EOM);
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    write_errno(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

// Test whoami: the reply carries the token as this host received it, as a JSON string.
void command_whoami(const char *token, Channel *c) {
    json_test_char(&c->inp, MARKER_EOM);
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    write_errno(&c->out, 0);
    write_stringz(&c->out, (std::string("\"") + token + "\"").c_str());
    write_stream(&c->out, MARKER_EOM);
}

// Test stray: answers, and also sends a reply with a token that no command of the peer carries.
void command_stray(const char *token, Channel *c) {
    json_test_char(&c->inp, MARKER_EOM);
    write_stringz(&c->out, "R");
    write_stringz(&c->out, "stray");
    write_errno(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    write_errno(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

void new_connection(ChannelServer *s, Channel *c) {
    c->protocol = s->protocol;
    protocol_reference(s->protocol);
    channel_set_broadcast_group(c, s->bcg);
    channel_start(c);
}

void stdin_done(void *arg) {
    AsyncReqInfo *req = static_cast<AsyncReqInfo *>(arg);
    if (req->u.fio.rval > 0) {
        async_req_post(req);
        return;
    }
    discovery_stop();
    fflush(stdout);
    fflush(stderr);
    _exit(0);
}

// The sweep of the peer table every second instead of every 15.
void fast_post(EventCallBack handler, void *handler_arg, unsigned long delay_us, void *) {
    post_event_with_delay(handler, handler_arg, delay_us / 15);
}
time_t wall_clock(void *) {
    return time(nullptr);
}

[[noreturn]] void run_test_host(const char *url) {
    ini_mdep();
    ini_trace();
    const char *modes = getenv("QRX_TEST_LOG");
    log_mode = 0;
    if (modes != nullptr && *modes)
        parse_trace_mode(modes, &log_mode);
    open_log_file("-");
    ini_events_queue();
    ini_asyncreq();
    ini_channel_tcp();

    const char *fast = getenv("QRX_TEST_FAST");
    if (fast != nullptr && atoi(fast) != 0) {
        discovery_settings.refresh_interval = 1;
        discovery_settings.lifetime = 4;
        discovery_settings.master_timeout = 2;
        discovery_settings.req_slaves_local_master = 1;
        discovery_settings.req_slaves_other_master = 1;
        discovery_settings.req_slaves_slave = 1;
        static const PeerServerClock clock = {
            .now = wall_clock, .post_delayed = fast_post, .arg = nullptr};
        peer_server_set_clock(&clock);
    }

    Protocol *proto = protocol_alloc();
    host_bcg = broadcast_group_alloc();
    ini_locator_service(proto, host_bcg);
    add_command_handler(proto, "Test", "echo", command_echo);
    add_command_handler(proto, "Test", "emit", command_emit);
    add_command_handler(proto, "Test", "whoami", command_whoami);
    add_command_handler(proto, "Test", "stray", command_stray);

    PeerServer *ps = channel_peer_from_url(url);
    ChannelServer *server = ps != nullptr ? channel_server(ps) : nullptr;
    if (server == nullptr) {
        fprintf(stderr, "test host: cannot serve %s: %s\n", url, errno_to_str(errno));
        _exit(2);
    }
    server->new_conn = new_connection;
    server->protocol = proto;
    server->bcg = host_bcg;
    const char *port = peer_server_getprop(server->ps, "Port", "0");

    int udp_port = 0;
    const char *udp = getenv("QRX_TEST_UDP_PORT");
    if (udp != nullptr && atoi(udp) > 0) {
        discovery_settings.port = atoi(udp);
        if (discovery_start() != 0) {
            fprintf(stderr, "test host: discovery: %s\n", errno_to_str(errno));
            _exit(3);
        }
        udp_port = discovery_get_port();
    }

    stdin_req.done = stdin_done;
    stdin_req.type = AsyncReqRead;
    stdin_req.u.fio.fd = 0;
    stdin_req.u.fio.bufp = stdin_buf;
    stdin_req.u.fio.bufsz = sizeof stdin_buf;
    async_req_post(&stdin_req);

    printf("READY %s %d\n", port, udp_port);
    fflush(stdout);
    run_event_loop();
    discovery_stop();
    _exit(0);
}

} // namespace

TEST(TestHost, Run) {
    const char *url = getenv("QRX_TEST_HOST");
    if (url == nullptr)
        GTEST_SKIP() << "runs only as a host started by the integration tests";
    run_test_host(url);
}
