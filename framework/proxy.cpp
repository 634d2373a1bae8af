// The redirect proxy: a pair of channels relaying messages to each other.

#include "framework/proxy.h"

#include <cassert>
#include <cstdio>
#include <cstring>

#include "framework/errors.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/trace.h"
#include "framework/trap.h"

namespace {

// One side of a pair. Both halves are allocated together, host first, so that `other` (+1 on the
// host side, -1 on the target side) reaches the other half.
struct Proxy {
    // Locked in proxy_create and unlocked in proxy_disconnected, so the pointer stays valid for as
    // long as the pair exists.
    Channel *c;
    Protocol *proto;        // this side's command set: no handlers but the nested redirect
    QRXBroadcastGroup *bcg; // the pair's own group
    int other;
    int instance; // the pair's number, the same on both sides
};

// Passed to the channel lock and unlock calls here alike, so each unlock names the lock it gives
// back.
const char channel_lock_msg[] = "Proxy lock";

// Filled from the front and called in the order of registration. Nothing here removes an entry.
ChannelRedirectionListener redirection_listeners[PROXY_MAX_REDIRECTION_LISTENERS];
int redirection_listener_cnt = 0;
ProxyLogFilterListener proxy_log_filter_listener = nullptr;
ProxyLogFilterListener2 proxy_log_filter_listener2 = nullptr;
// Number for the next pair. A nested redirect keeps its pair and so its number, which lets log
// lines before and after it be matched.
int instance_cnt = 0;

// The traffic log line of the message being relayed.
char log_buf[1024];
// Index of the terminating zero in log_buf, where the next character goes.
size_t log_pos = 0;
// Set by log_start for one message. It also steers copy_body, which must read value by value while
// a line is being logged.
bool log_on = false;
long log_limit = -1; // body bytes still to log; -1 for all
// Set once "..." has been written; the rest of the body, end marker included, then adds nothing to
// the line.
bool log_cut = false;

// Declared early because proxy_of compares a channel's callback with this function's address.
void proxy_connecting(Channel *c);
void proxy_connected(Channel *c);
void proxy_disconnected(Channel *c);
void proxy_default_message_handler(Channel *c, char **args, int argc, void *client_data);

// A channel belongs to a pair when its connecting callback is ours and its client_data leads back
// to it. The callback stays in place after the pair ends, so the NULL client_data left by
// proxy_disconnected is what makes this return NULL from then on.
Proxy *proxy_of(Channel *c) {
    if (c->connecting != proxy_connecting)
        return nullptr;
    Proxy *p = static_cast<Proxy *>(c->client_data);
    return p != nullptr && p->c == c ? p : nullptr;
}

// The host half has other = +1 and is returned as is; the target half has other = -1, so p +
// p->other steps back to element 0 of the array. The result is therefore also the address that was
// allocated.
Proxy *host_half(Proxy *p) {
    return p->other > 0 ? p : p + p->other;
}

void call_redirection_listeners(Channel *host, Channel *target) {
    for (int i = 0; i < redirection_listener_cnt; i++)
        redirection_listeners[i](host, target);
}

void log_char(char ch) {
    // Needs room for the character and the zero after it. At log_pos 1022 the character goes to
    // 1022 and the zero to 1023; from 1023 on, characters are dropped, so a long message gives a
    // line cut at 1023 characters.
    if (log_pos + 2 > sizeof log_buf)
        return;
    log_buf[log_pos++] = ch;
    log_buf[log_pos] = 0;
}

void log_text(const char *s) {
    while (*s)
        log_char(*s++);
}

// Decides whether this message is logged and writes the start of its line. The header fields are
// those received, before the token is rewritten: a host command with token 5 is logged as "---> C
// 5" although the target is sent "R5".
void log_start(Proxy *from, Proxy *to, int argc, char **argv) {
    log_pos = 0;
    log_buf[0] = 0;
    log_on = false;
    log_limit = -1;
    log_cut = false;
    if (log_file == nullptr || (log_mode & LOG_QRXLOG) == 0)
        return;
    if (proxy_log_filter_listener != nullptr) {
        if (proxy_log_filter_listener(from->c, to->c, argc, argv) != 0)
            return;
    } else if (proxy_log_filter_listener2 != nullptr) {
        int limit = 0;
        int r = proxy_log_filter_listener2(from->c, to->c, argc, argv, &limit);
        // A negative limit is raised to 0, since -1 in log_limit would mean the whole body. With
        // 0, the first body byte already turns into "...".
        if (r == 2)
            log_limit = limit < 0 ? 0 : limit;
        else if (r != 0)
            return;
    }
    log_on = true;
    log_text(from->other > 0 ? "---> " : "<--- ");
    for (int i = 0; i < argc; i++) {
        log_text(argv[i]);
        log_char(' ');
    }
}

void log_value(int ch) {
    if (!log_on || log_cut)
        return;
    // Only bytes count against the limit, not markers. With limit 3, the body "abcd" is logged as
    // "abc...", while "abc" is logged whole and followed by "<eom>", because no fourth byte
    // arrives to trigger the cut.
    if (log_limit >= 0 && ch >= 0) {
        if (log_limit == 0) {
            log_text("...");
            log_cut = true;
            return;
        }
        log_limit--;
    }
    if (ch == MARKER_EOM || ch == MARKER_EOS) {
        log_text("<eom>");
    } else if (ch < 0) {
        log_text("<?>");
    } else if (ch == 0) {
        // Zero bytes separate the arguments of a message, so they are shown as spaces.
        log_char(' ');
    } else if (ch >= 32 && ch <= 126) {
        log_char(static_cast<char>(ch));
    } else {
        char hex[8];
        // Four characters and a zero fit in hex; a newline, for example, becomes \x0a.
        snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(ch) & 0xffu);
        log_text(hex);
    }
}

// Prints the collected line in one piece, after the body has been copied, and ends logging until
// the next log_start.
void log_flush(Proxy *p) {
    if (log_on)
        print_trace(LOG_QRXLOG, "%d: %s", p->instance, log_buf);
    log_on = false;
}

void skip_to_end_of_message(InputStream *inp) {
    for (;;) {
        int ch = read_stream(inp);
        // The end of the stream has to stop the loop too, as no end of message follows it.
        if (ch == MARKER_EOM || ch == MARKER_EOS)
            return;
    }
}

// Copies the body up to and including its end marker. Large runs go out as one block when the
// other side takes zero copy and nobody logs them; otherwise value by value, so that escapes and
// markers are encoded again for the other side.
void copy_body(InputStream *inp, OutputStream *out) {
    for (;;) {
        size_t avail = static_cast<size_t>(inp->end - inp->cur);
        // The buffered run is sent without being looked at, so the end of the message can be
        // noticed only by read_stream below. Runs under 256 bytes are not worth a block and take
        // the slow path.
        if (out->supports_zero_copy && !log_on && avail >= 256) {
            write_block_stream(out, reinterpret_cast<const char *>(inp->cur), avail);
            // Marks the run as consumed, so that the next pass finds nothing buffered and
            // read_stream has to fetch more input.
            inp->cur = inp->end;
            continue;
        }
        int ch = read_stream(inp);
        log_value(ch);
        write_stream(out, ch);
        if (ch == MARKER_EOM || ch == MARKER_EOS)
            return;
    }
}

// Relays one message that the Protocol has no handler for. The header fields are already parsed
// into args and are written again with the token changed; the body is still unread in c->inp and
// is streamed by copy_body. client_data is the half the message came in on.
void proxy_default_message_handler(Channel *c, char **args, int argc, void *client_data) {
    Proxy *p = static_cast<Proxy *>(client_data);
    assert(p->c == c);
    assert(args[0][0] != 0 && args[0][1] == 0);
    Proxy *o = p + p->other;
    // Nothing can reach a closed side; the message is still read to its end, or this side's
    // input would stall behind it.
    if (o->c->state == ChannelStateDisconnected) {
        skip_to_end_of_message(&c->inp);
        return;
    }
    OutputStream *out = &o->c->out;
    switch (args[0][0]) {
    // The token gets an "R" in front: the host's "C 5" goes out as "C R5". The target answers with
    // token "R5", and the reply case below turns it back into 5.
    case 'C':
        write_stringz(out, args[0]);
        write_stream(out, 'R');
        for (int i = 1; i < argc; i++)
            write_stringz(out, args[i]);
        break;
    case 'R':
    case 'P':
    case 'N':
        // Checked before anything is written, so a reply that does not belong to a relayed command
        // raises without leaving half a message on the other side.
        if (args[1][0] != 'R') {
            print_trace(LOG_ALWAYS, "Reply with unexpected token: %s", args[1]);
            exception(ERR_PROTOCOL);
        }
        write_stringz(out, args[0]);
        write_stringz(out, args[1] + 1);
        break;
    // Other message types, such as events, carry no token to translate and keep their header
    // fields unchanged.
    default:
        for (int i = 0; i < argc; i++)
            write_stringz(out, args[i]);
        break;
    }
    log_start(p, o, argc, args);
    copy_body(&c->inp, out);
    log_flush(p);
}

void register_services(Protocol *proto, char **list, int cnt, bool log) {
    for (int i = 0; i < cnt; i++) {
        if (log)
            print_trace(LOG_PROXY, "    %s", list[i]);
        // ZeroCopy in a peer's list states what its stream can do and is not a service to relay.
        // Zero copy is settled separately for each side by disable_zero_copy_unless.
        if (strcmp(list[i], "ZeroCopy") != 0)
            protocol_get_service(proto, list[i]);
    }
}

// Called before the Hello to c is sent, so that c is not offered zero copy when the side its data
// is relayed to cannot take it.
void disable_zero_copy_unless(Channel *c, Channel *other) {
    if (!other->out.supports_zero_copy)
        c->disable_zero_copy = 1;
}

// Runs for a target that proxy_create had to start. The host is held in HelloReceived meanwhile:
// its own Hello goes out from proxy_connected, once the target's services are known.
void proxy_connecting(Channel *c) {
    Proxy *p = proxy_of(c);
    assert(p != nullptr && p->other < 0);
    Channel *host = (p + p->other)->c;
    assert(c->state == ChannelStateStarted);
    assert(host->state == ChannelStateHelloReceived);
    call_redirection_listeners(host, c);
    disable_zero_copy_unless(c, host);
    send_hello_message(c);
    print_trace(LOG_PROXY, "Proxy waiting Hello from target");
}

void command_locator_redirect(const char *token, Channel *c, void *client_data);

void proxy_connected(Channel *c) {
    Proxy *p = proxy_of(c);
    // Both halves share this callback, but only the target's connection has work to do; the host
    // reaching Connected ends the handshake.
    if (p == nullptr || p->other > 0)
        return;
    Proxy *hp = p + p->other;
    Channel *host = hp->c;
    if (c->state != ChannelStateConnected || host->state != ChannelStateHelloReceived)
        return;
    disable_zero_copy_unless(host, c);
    print_trace(LOG_PROXY, "Proxy connected, target services:");
    // Fills the host side's Protocol before the Hello to the host below, so that the client is
    // told of the target's services.
    register_services(hp->proto, c->peer_service_list, c->peer_service_cnt, true);
    // The one command answered here rather than relayed. The target channel is its client data, so
    // a later redirect is sent on to the target.
    add_command_handler2(hp->proto, LOCATOR, "redirect", command_locator_redirect, c);
    call_redirection_listeners(host, c);
    send_hello_message(host);
}

// Ends the pair in two passes. If the host closes first, the target is still open, so it is closed
// here; that close enters again for the target, finds the host Disconnected and frees everything.
void proxy_disconnected(Channel *c) {
    Proxy *p = static_cast<Proxy *>(c->client_data);
    if (p == nullptr)
        return;
    Proxy *o = p + p->other;
    if (o->c->state != ChannelStateDisconnected) {
        // Its own close calls this again and ends the pair.
        channel_close(o->c);
        // The nested call has freed the pair, so neither p nor o may be used from here on.
        return;
    }
    print_trace(LOG_PROXY, "Proxy disconnected");
    Proxy *pair = host_half(p);
    broadcast_group_unlock(pair[0].bcg);
    // A channel can outlive the pair, as when a pending nested redirect holds a lock on the host.
    // Cleared pointers make proxy_of return NULL for it instead of freed memory.
    for (int i = 0; i < 2; i++)
        pair[i].c->client_data = nullptr;
    for (int i = 0; i < 2; i++)
        protocol_release(pair[i].proto);
    // Comes after the last use of the channels, because an unlock may drop the last reference to
    // one.
    for (int i = 0; i < 2; i++)
        channel_unlock_with_msg(pair[i].c, channel_lock_msg);
    loc_free(pair);
}

// The host asked for a redirect once more: a new Protocol for the host side, which waits for the
// Hello of the target's new peer (proxy_connected then sends the host a new Hello).
void proxy_update(Channel *host, [[maybe_unused]] Channel *target) {
    Proxy *hp = proxy_of(host);
    assert(hp != nullptr && hp->other > 0 && (hp + 1)->c == target);
    assert(host->state == ChannelStateConnected);
    assert(target->state == ChannelStateHelloSent);
    Protocol *old = hp->proto;
    // Starting from an empty Protocol drops the previous target's services and the redirect
    // command; proxy_connected registers both anew for the next peer.
    hp->proto = protocol_alloc();
    set_default_message_handler2(hp->proto, proxy_default_message_handler, hp);
    host->protocol = hp->proto;
    // Back to the state that proxy_connected requires of the host before it sends a Hello.
    host->state = ChannelStateHelloReceived;
    notify_channel_closed(host);
    protocol_release(old);
}

struct NestedRedirect {
    Channel *host; // locked until the reply has been handled
    int instance;
    char token[256];
};

void command_redirect_done(Channel *target, void *client_data, int error) {
    NestedRedirect *r = static_cast<NestedRedirect *>(client_data);
    Channel *host = r->host;
    // The host may have closed while the target was answering. Then no reply is written, and only
    // the lock and the record are given back.
    if (!is_channel_closed(host)) {
        // A host can be open yet no longer part of a pair, so that is tested separately. On an
        // error the pair is left as it was and the client just gets the error.
        if (error == 0 && proxy_of(host) != nullptr)
            proxy_update(host, target);
        OutputStream *out = &host->out;
        write_stringz(out, "R");
        write_stringz(out, r->token);
        write_errno(out, error);
        write_stream(out, MARKER_EOM);
        print_trace(LOG_QRXLOG, "%d: R %s %s", r->instance, r->token,
                    error != 0 ? errno_to_str(error) : "");
    }
    channel_unlock_with_msg(host, channel_lock_msg);
    loc_free(r);
}

void command_locator_redirect(const char *token, Channel *c, void *client_data) {
    Channel *target = static_cast<Channel *>(client_data);
    Proxy *hp = proxy_of(c);
    char id[256];
    // Read before any check, since the refusal must also leave the input at the start of the next
    // message.
    PeerServer *ps = redirect_read_argument(&c->inp, id, sizeof id);
    if (log_file != nullptr && (log_mode & LOG_QRXLOG) != 0) {
        char *json = ps != nullptr ? channel_peer_to_json(ps) : nullptr;
        print_trace(LOG_QRXLOG, "%d: C %s Locator redirect %s", hp != nullptr ? hp->instance : -1,
                    token, json != nullptr ? json : id);
        loc_free(json);
    }
    // Only a Connected target can take a redirect; a second one while the first is on its way
    // (the target is then RedirectSent or HelloSent) is refused instead.
    if (hp == nullptr || target->state != ChannelStateConnected) {
        if (ps != nullptr)
            peer_server_free(ps);
        write_stringz(&c->out, "R");
        write_stringz(&c->out, token);
        write_errno(&c->out, set_errno(ERR_OTHER, "Cannot redirect: a redirect is in progress"));
        write_stream(&c->out, MARKER_EOM);
        return;
    }
    NestedRedirect *r = static_cast<NestedRedirect *>(loc_alloc_zero(sizeof *r));
    r->host = c;
    // Copied, because the pair may be gone by the time the reply is traced.
    r->instance = hp->instance;
    snprintf(r->token, sizeof r->token, "%s", token);
    // Keeps the channel structure in memory until command_redirect_done has run, even if the pair
    // ends first.
    channel_lock_with_msg(c, channel_lock_msg);
    if (ps != nullptr) {
        send_redirect_command_by_props(target, ps, command_redirect_done, r);
        peer_server_free(ps);
    } else {
        send_redirect_command_by_id(target, id, command_redirect_done, r);
    }
}

void read_prop_cb(InputStream *inp, const char *name, void *arg) {
    char *value = json_read_alloc_string(inp);
    // The name belongs to the JSON reader, so the property list gets its own copy. A missing value
    // is stored as an empty string, never as NULL.
    peer_server_addprop(static_cast<PeerServer *>(arg), loc_strdup(name),
                        value != nullptr ? value : loc_strdup(""));
}

} // namespace

void proxy_create(Channel *c1, Channel *c2) {
    assert(c1->state == ChannelStateRedirectReceived);
    assert(c2->state == ChannelStateStartWait || c2->state == ChannelStateRedirectReceived);
    // A target already through its Hello has a Protocol and a service list to replace; one in
    // StartWait has neither and still needs channel_start.
    bool started = c2->state == ChannelStateRedirectReceived;

    QRXBroadcastGroup *bcg = broadcast_group_alloc();
    // One block for both halves, as stepping by `other` and the single loc_free at the end
    // require.
    Proxy *pair = static_cast<Proxy *>(loc_alloc_zero(2 * sizeof(Proxy)));
    channel_lock_with_msg(c1, channel_lock_msg);
    channel_lock_with_msg(c2, channel_lock_msg);
    for (int i = 0; i < 2; i++) {
        pair[i].c = i == 0 ? c1 : c2;
        pair[i].proto = protocol_alloc();
        pair[i].bcg = bcg;
        pair[i].other = i == 0 ? 1 : -1;
        pair[i].instance = instance_cnt;
    }
    instance_cnt++;

    print_trace(LOG_PROXY, "Proxy created, host services:");
    // Crosswise: the target side's Protocol gets the host's services, and the host side's gets the
    // target's.
    register_services(pair[1].proto, c1->peer_service_list, c1->peer_service_cnt, true);

    // The close notification below drops a started target's service list; keep a copy.
    int saved_cnt = 0;
    char **saved = nullptr;
    if (started) {
        register_services(pair[0].proto, c2->peer_service_list, c2->peer_service_cnt, false);
        saved_cnt = c2->peer_service_cnt;
        // The extra element keeps the size above zero when the target has no services.
        saved = static_cast<char **>(loc_alloc_zero((saved_cnt + 1) * sizeof(char *)));
        for (int i = 0; i < saved_cnt; i++)
            saved[i] = loc_strdup(c2->peer_service_list[i]);
    }

    c1->state = ChannelStateHelloReceived;
    notify_channel_closed(c1);
    // Gives back the channel's former Protocol; the loop below puts the pair's own in its place.
    if (c1->protocol != nullptr)
        protocol_release(c1->protocol);
    if (started) {
        c2->state = ChannelStateHelloReceived;
        notify_channel_closed(c2);
        if (c2->protocol != nullptr)
            protocol_release(c2->protocol);
    } else {
        assert(c2->protocol == nullptr);
    }

    for (int i = 0; i < 2; i++) {
        Channel *c = pair[i].c;
        c->connecting = proxy_connecting;
        c->connected = proxy_connected;
        c->disconnected = proxy_disconnected;
        c->client_data = &pair[i];
        c->protocol = pair[i].proto;
        set_default_message_handler2(pair[i].proto, proxy_default_message_handler, &pair[i]);
        channel_set_broadcast_group(c, bcg);
    }

    if (!started) {
        // The Hello follows later from proxy_connecting. The started case below takes the same
        // steps at once, as that callback's moment has passed.
        channel_start(c2);
        return;
    }
    for (int i = 0; i < c2->peer_service_cnt; i++)
        loc_free(c2->peer_service_list[i]);
    loc_free(c2->peer_service_list);
    c2->peer_service_list = saved;
    c2->peer_service_cnt = saved_cnt;
    call_redirection_listeners(c1, c2);
    disable_zero_copy_unless(c2, c1);
    send_hello_message(c2);
}

Channel *proxy_get_host_channel(Channel *c) {
    Proxy *p = proxy_of(c);
    return p != nullptr ? host_half(p)->c : nullptr;
}

Channel *proxy_get_target_channel(Channel *c) {
    Proxy *p = proxy_of(c);
    return p != nullptr ? (host_half(p) + 1)->c : nullptr;
}

void add_channel_redirection_listener(ChannelRedirectionListener listener) {
    assert(redirection_listener_cnt < PROXY_MAX_REDIRECTION_LISTENERS);
    // With assertions compiled out, a surplus listener is dropped rather than written past the
    // table.
    if (redirection_listener_cnt >= PROXY_MAX_REDIRECTION_LISTENERS)
        return;
    redirection_listeners[redirection_listener_cnt++] = listener;
}

ProxyLogFilterListener set_proxy_log_filter_listener(ProxyLogFilterListener listener) {
    ProxyLogFilterListener old = proxy_log_filter_listener;
    proxy_log_filter_listener = listener;
    return old;
}

ProxyLogFilterListener2 set_proxy_log_filter_listener2(ProxyLogFilterListener2 listener) {
    ProxyLogFilterListener2 old = proxy_log_filter_listener2;
    proxy_log_filter_listener2 = listener;
    return old;
}

PeerServer *redirect_read_argument(InputStream *inp, char *id, size_t id_size) {
    id[0] = 0;
    PeerServer *ps = nullptr;
    // The first character decides the form: an object is read into a new PeerServer, anything else
    // as an ID string.
    if (json_peek(inp) == '{')
        ps = peer_server_alloc();
    Trap trap;
    // Each read can raise, so they run under a trap. On failure the half-filled PeerServer is
    // freed and the same error is raised again for the caller.
    if (!trap_run(&trap, [&] {
            if (ps != nullptr)
                json_read_struct(inp, read_prop_cb, ps);
            else
                json_read_string(inp, id, id_size);
            json_test_char(inp, 0);
            json_test_char(inp, MARKER_EOM);
        })) {
        if (ps != nullptr)
            peer_server_free(ps);
        exception(trap.error);
    }
    return ps;
}
