// The message protocol: handler tables, tokens, the Hello handshake, message dispatch and the
// sending side of a redirect.
#include "framework/protocol.h"

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "framework/errors.h"
#include "framework/events.h"
#include "framework/json.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "framework/trap.h"

// A registered service name, owned by a Protocol (announced in Hello) or by a Channel (the
// services of its event handlers).
struct ServiceInfo {
    // Used only as a key and compared by address; the same list serves Protocols and Channels, and
    // the owner is never read through this pointer.
    const void *owner;
    char *name;
    ServiceInfo *next;
};

// One command that waits for its reply, chained in reply_handlers by a hash of channel and token.
// A P message leaves it linked, while R or N unlinks and frees it. A command refused at sending is
// not linked at all: it goes to send_command_failed through the event queue.
struct ReplyHandlerInfo {
    // Unique among the pending commands of one channel, not across channels, so lookups compare
    // the channel as well.
    unsigned long tokenid;
    Channel *c;
    ReplyHandlerCB handler; // NULL after the channel's close listener ran: a late reply is ignored
    ProgressHandlerCB progress;
    void *client_data;
    ReplyHandlerInfo *next;
};

namespace {

constexpr unsigned MESSAGE_HASH_SIZE = 639;
constexpr unsigned EVENT_HASH_SIZE = 511;
constexpr unsigned REPLY_HASH_SIZE = 511;
// Header fields longer than this less one are cut.
constexpr size_t KIND_SIZE = 8;
constexpr size_t FIELD_SIZE = 256;
// A peer's congestion level is kept within these bounds; each unit delays its channel's flushes.
constexpr int CONGESTION_MIN = 0;
constexpr int CONGESTION_MAX = 100;
// The most service names taken from one Hello.
constexpr int HELLO_MAX_SERVICES = 4096;
// Travels in the Hello list among the service names but is a capability mark, not a service;
// get_service asserts that nobody registers it as one.
constexpr const char *ZERO_COPY = "ZeroCopy";

// A command handler of a Protocol or an event handler of a Channel, keyed by (owner, service,
// name) in a table of fixed bucket count. H1 is the form without client data, used when set.
template <typename H2, typename H1> struct HandlerInfo {
    const void *owner;
    ServiceInfo *service; // owned by the same owner
    // The pointer is stored without a copy, so the text must stay valid until remove_owner drops
    // the entry.
    const char *name;     // the caller's string
    H2 handler;
    H1 handler1;
    void *client_data;
    HandlerInfo *next;
};

unsigned name_hash(const void *owner, const char *service, const char *name, unsigned size);
ServiceInfo *get_service(const void *owner, const char *name);

template <typename H2, typename H1, unsigned N> struct HandlerTable {
    typedef HandlerInfo<H2, H1> Info;
    // Both tables are namespace-scope objects, so the buckets start out NULL without an
    // initialiser.
    Info *buckets[N];

    // Put first in its bucket, so that it hides an earlier registration of the same key.
    void add(const void *owner, const char *service, const char *name, H2 handler, H1 handler1,
             void *client_data) {
        assert(is_dispatch_thread());
        Info *h = static_cast<Info *>(loc_alloc_zero(sizeof(Info)));
        h->owner = owner;
        h->service = get_service(owner, service);
        h->name = name;
        h->handler = handler;
        h->handler1 = handler1;
        h->client_data = client_data;
        // find hashes the same three values; the two calls must stay in step or registered
        // handlers would not be found.
        unsigned i = name_hash(owner, service, name, N);
        h->next = buckets[i];
        buckets[i] = h;
    }

    Info *find(const void *owner, const char *service, const char *name) {
        // A channel may have no Protocol, and then no command handler can match.
        if (owner == nullptr)
            return nullptr;
        for (Info *h = buckets[name_hash(owner, service, name, N)]; h != nullptr; h = h->next) {
            if (h->owner == owner && strcmp(h->service->name, service) == 0 &&
                strcmp(h->name, name) == 0) {
                return h;
            }
        }
        return nullptr;
    }

    void remove_owner(const void *owner) {
        // The hash mixes in the service and handler names, so the entries of one owner may sit in
        // any bucket and the whole table has to be walked.
        for (unsigned i = 0; i < N; i++) {
            Info **ref = &buckets[i];
            while (*ref != nullptr) {
                Info *h = *ref;
                if (h->owner == owner) {
                    *ref = h->next;
                    loc_free(h);
                } else {
                    ref = &h->next;
                }
            }
        }
    }
};

// Carries the caller's handler and data through the redirect command, whose own reply handler is
// redirect_done. That function copies the record and frees it.
struct SendRedirectInfo {
    ReplyHandlerCB handler;
    void *client_data;
};

HandlerTable<ProtocolCommandHandler2, ProtocolCommandHandler, MESSAGE_HASH_SIZE> message_handlers;
HandlerTable<ProtocolEventHandler2, ProtocolEventHandler, EVENT_HASH_SIZE> event_handlers;
ReplyHandlerInfo *reply_handlers[REPLY_HASH_SIZE];
ServiceInfo *services = nullptr; // newest first
// Gives each Protocol its id. It only counts up, so releasing a Protocol does not make its number
// available again.
int proto_cnt = 0;
// Created once, on the first need. NULL also means that channel_closed has not been registered
// yet.
char *agent_id = nullptr;
char service_manager_id[256];

void channel_closed(Channel *c);

void ini_protocol() {
    // Registering the close listener twice would run channel_closed twice for each close, so this
    // may run only once; callers test agent_id first.
    assert(agent_id == nullptr);
    agent_id = loc_strdup(create_uuid());
    add_channel_close_listener(channel_closed);
}

const char *peer_name(Channel *c) {
    return c->peer_name != nullptr ? c->peer_name : "";
}

// ---- tables ----

uint32_t addr_hash(const void *p) {
    // Heap blocks are aligned, so the low four bits say little about the block and are dropped:
    // 0x1230 gives 0x123.
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)) >> 4;
}

unsigned name_hash(const void *owner, const char *service, const char *name, unsigned size) {
    uint32_t h = addr_hash(owner);
    // Going through signed char gives the same sum on platforms where plain char is signed and
    // where it is not. Order does not count, so "ab" and "ba" collide, and find has to compare the
    // strings.
    for (const char *s = service; *s; s++)
        h += static_cast<uint32_t>(static_cast<signed char>(*s));
    for (const char *s = name; *s; s++)
        h += static_cast<uint32_t>(static_cast<signed char>(*s));
    // The quotient is added before the remainder is taken. With h = 1000 and size = 511, 1000 /
    // 511 is 1, and 1001 % 511 gives bucket 490.
    return (h + h / size) % size;
}

unsigned reply_hash(Channel *c, unsigned long token) {
    // Successive tokens of a channel fall in successive buckets: with an address hash of 100,
    // token 5 goes to bucket 105 and token 412 wraps round to bucket 1.
    return (addr_hash(c) + static_cast<uint32_t>(token)) % REPLY_HASH_SIZE;
}

ServiceInfo *get_service(const void *owner, const char *name) {
    // The receiver of a Hello would take a service of this name for the zero-copy mark.
    assert(strcmp(name, ZERO_COPY) != 0);
    // One record serves all handlers of an owner's service, so a Hello names the service once
    // however many commands it has.
    for (ServiceInfo *s = services; s != nullptr; s = s->next) {
        if (s->owner == owner && strcmp(s->name, name) == 0)
            return s;
    }
    ServiceInfo *s = static_cast<ServiceInfo *>(loc_alloc_zero(sizeof(ServiceInfo)));
    s->owner = owner;
    s->name = loc_strdup(name);
    s->next = services;
    services = s;
    return s;
}

void free_services(const void *owner) {
    ServiceInfo **ref = &services;
    while (*ref != nullptr) {
        ServiceInfo *s = *ref;
        if (s->owner == owner) {
            *ref = s->next;
            loc_free(s->name);
            loc_free(s);
        } else {
            ref = &s->next;
        }
    }
}

void remove_event_handlers(Channel *c) {
    // The handler entries go first, because each points at a ServiceInfo that free_services
    // releases.
    event_handlers.remove_owner(c);
    free_services(c);
}

// With unlink set, the caller takes over the record and must free it or link it again; otherwise
// it stays owned by the table.
ReplyHandlerInfo *find_reply(Channel *c, unsigned long token, bool unlink) {
    for (ReplyHandlerInfo **ref = &reply_handlers[reply_hash(c, token)]; *ref != nullptr;
         ref = &(*ref)->next) {
        ReplyHandlerInfo *rh = *ref;
        if (rh->c == c && rh->tokenid == token) {
            if (unlink)
                *ref = rh->next;
            return rh;
        }
    }
    return nullptr;
}

void link_reply(ReplyHandlerInfo *rh) {
    unsigned h = reply_hash(rh->c, rh->tokenid);
    rh->next = reply_handlers[h];
    reply_handlers[h] = rh;
}

// Unlinks every pending command of c and returns them as a list, so that the reply handlers
// called afterwards may send new commands without disturbing the walk.
ReplyHandlerInfo *take_replies(Channel *c) {
    ReplyHandlerInfo *taken = nullptr;
    for (unsigned i = 0; i < REPLY_HASH_SIZE; i++) {
        ReplyHandlerInfo **ref = &reply_handlers[i];
        while (*ref != nullptr) {
            ReplyHandlerInfo *rh = *ref;
            if (rh->c == c) {
                *ref = rh->next;
                // The record's own next field is reused for the returned list, so nothing is
                // allocated here.
                rh->next = taken;
                taken = rh;
            } else {
                ref = &rh->next;
            }
        }
    }
    return taken;
}

// Calls a reply handler with a failure code under a trap: nothing reads a reply here, so an
// exception only gets logged.
void fail_reply(ReplyHandlerInfo *rh, int error) {
    // A record kept after a redirect has no handler, and its command was already failed once; a
    // later close must not report it again.
    if (rh->handler == nullptr)
        return;
    Trap trap;
    if (!trap_run(&trap, [&] { rh->handler(rh->c, rh->client_data, error); })) {
        print_trace(LOG_ALWAYS, "Exception handling reply %lu: %d %s", rh->tokenid, trap.error,
                    errno_to_str(trap.error));
    }
}

void free_peer_services(Channel *c) {
    for (int i = 0; i < c->peer_service_cnt; i++)
        loc_free(c->peer_service_list[i]);
    loc_free(c->peer_service_list);
    // NULL means that no Hello of the current peer has been taken, which makes
    // protocol_send_command_with_progress refuse commands. An empty list that is not NULL does not
    // have that effect.
    c->peer_service_list = nullptr;
    c->peer_service_cnt = 0;
}

// The protocol's close listener: event handlers and the channel's service names go; pending
// commands fail with ERR_CHANNEL_CLOSED. A channel that lives on after a redirect keeps their
// records with the handlers cleared, so that late replies are recognised and ignored.
void channel_closed(Channel *c) {
    // Event handlers belong to the channel's current peer, so after a redirect they have to be
    // registered again for the new one.
    remove_event_handlers(c);
    ReplyHandlerInfo *rh = take_replies(c);
    while (rh != nullptr) {
        // Saved first, because the record is either freed below or gets a new next field from
        // link_reply.
        ReplyHandlerInfo *next = rh->next;
        fail_reply(rh, ERR_CHANNEL_CLOSED);
        // redirect_done sets ChannelStateHelloSent before it announces the close, and that is how
        // a redirected channel is told from one that is gone.
        if (c->state == ChannelStateDisconnected) {
            loc_free(rh);
        } else {
            rh->handler = nullptr;
            rh->progress = nullptr;
            rh->client_data = nullptr;
            link_reply(rh);
        }
        rh = next;
    }
    free_peer_services(c);
}

// ---- message input ----

// The transport's read, wrapped while a message is handled, to see whether its end was read.
// A handler that reads on after the end gets the end again instead of the next message.
int tracking_read(InputStream *inp) {
    Channel *c = link_owner(Channel, inp, inp);
    // Returning the stored marker without calling the transport keeps the next message untouched.
    if (c->msg_ended != 0)
        return c->msg_ended;
    int ch = c->msg_read(inp);
    if (ch == MARKER_EOM || ch == MARKER_EOS)
        c->msg_ended = ch;
    return ch;
}

// Watches one message of a channel from its first field to its end.
class MessageWatch {
  public:
    // If a handler handles another message of the same channel, tracking_read is installed
    // already. Saving it in msg_read would make it call itself without end, so a nested watch
    // leaves the pointers alone and the outermost one restores them.
    explicit MessageWatch(Channel *c) : c_(c), nested_(c->inp.read == tracking_read) {
        if (!nested_) {
            c_->msg_read = c_->inp.read;
            c_->inp.read = tracking_read;
        }
        c_->msg_ended = 0;
    }
    ~MessageWatch() {
        if (!nested_) {
            c_->inp.read = c_->msg_read;
            c_->msg_read = nullptr;
        }
    }
    MessageWatch(const MessageWatch &) = delete;
    MessageWatch &operator=(const MessageWatch &) = delete;

  private:
    Channel *c_;
    bool nested_;
};

// Reads a zero-terminated header field; at most size - 1 bytes are kept, the rest dropped.
void read_stringz(Channel *c, char *buf, size_t size) {
    size_t pos = 0;
    for (;;) {
        int ch = read_stream(&c->inp);
        if (ch == 0)
            break;
        // A negative value means that the message ended inside the field, so the header is
        // incomplete.
        if (ch < 0) {
            print_trace(LOG_ALWAYS, "Unexpected end of message");
            exception(ERR_PROTOCOL);
        }
        // Reading goes on to the zero byte even when buf is full, so that the next field starts at
        // the right place. With size 8 and ten bytes before the zero, seven are kept and three
        // dropped.
        if (pos + 1 < size)
            buf[pos++] = static_cast<char>(ch);
    }
    buf[pos] = 0;
}

void skip_until_eom(Channel *c) {
    int ch;
    do {
        // While a message is watched, this returns at once if its end has been read already, since
        // tracking_read repeats the marker. Calling it after a handler that read everything is
        // harmless.
        ch = read_stream(&c->inp);
    } while (ch != MARKER_EOM && ch != MARKER_EOS);
}

void write_not_recognized(Channel *c, const char *token) {
    // The answer holds just the token; handle_reply on the receiving side turns it into
    // ERR_INV_COMMAND for the command's handler.
    write_stringz(&c->out, "N");
    write_stringz(&c->out, token);
    write_stream(&c->out, MARKER_EOM);
}

bool has_default_handler(Channel *c) {
    Protocol *p = c->protocol;
    return p != nullptr && (p->default_handler != nullptr || p->default_handler1 != nullptr);
}

void call_default_handler(Channel *c, char **args, int argc) {
    // Callers check has_default_handler first, so p is not NULL and one of the two forms is set.
    Protocol *p = c->protocol;
    if (p->default_handler1 != nullptr) {
        p->default_handler1(c, args, argc);
    } else {
        p->default_handler(c, args, argc, p->client_data);
    }
}

void connect_done(Channel *c) {
    // Reached when both Hellos have passed: from send_hello_message if the peer's came first
    // (Started, HelloReceived, Connected), else from event_locator_hello (Started, HelloSent,
    // Connected).
    assert(c->state == ChannelStateConnected);
    notify_channel_opened(c);
    if (c->connected != nullptr) {
        c->connected(c);
        return;
    }
    print_trace(LOG_PROTOCOL, "channel server connected, remote services:");
    for (int i = 0; i < c->peer_service_cnt; i++) {
        print_trace(LOG_PROTOCOL, "  %s", c->peer_service_list[i]);
    }
}

// A service list being read from a Hello; freed unless handed over.
struct ServiceList {
    char **list;
    int cnt = 0;
    int max = 4;

    ServiceList() : list(static_cast<char **>(loc_alloc(4 * sizeof(char *)))) {}
    ServiceList(const ServiceList &) = delete;
    ServiceList &operator=(const ServiceList &) = delete;
    ~ServiceList() {
        for (int i = 0; i < cnt; i++)
            loc_free(list[i]);
        loc_free(list);
    }
    // Takes ownership of name, which the destructor frees unless the list is handed over.
    void add(char *name) {
        if (cnt == max) {
            max *= 2;
            list =
                static_cast<char **>(loc_realloc(list, static_cast<size_t>(max) * sizeof(char *)));
        }
        list[cnt++] = name;
    }
};

void event_locator_hello(Channel *c) {
    InputStream *inp = &c->inp;
    // Cleared first, because after a redirect the channel may still carry the setting of the
    // previous peer.
    c->out.supports_zero_copy = 0;
    if (json_peek(inp) != '[')
        exception(ERR_PROTOCOL);
    read_stream(inp);
    ServiceList services_read; // an empty list is a list: the peer's Hello has arrived
    int zero_copy = 0;
    if (json_peek(inp) == ']') {
        read_stream(inp);
    } else {
        for (;;) {
            // Checked before each name is read: 4096 names are accepted, and a further one raises
            // the error before it is allocated.
            if (services_read.cnt >= HELLO_MAX_SERVICES) {
                str_exception(ERR_PROTOCOL, "Too many services in Hello");
            }
            char *name = json_read_alloc_string(inp);
            if (name == nullptr)
                str_exception(ERR_JSON_SYNTAX, "Service name in Hello is null");
            // The mark sets the flag but also stays in the list with the service names.
            if (strcmp(name, ZERO_COPY) == 0)
                zero_copy = 1;
            services_read.add(name);
            int ch = json_peek(inp);
            read_stream(inp);
            if (ch == ']')
                break;
            if (ch != ',')
                exception(ERR_JSON_SYNTAX);
        }
    }
    if (read_stream(inp) != 0 || read_stream(inp) != MARKER_EOM)
        exception(ERR_JSON_SYNTAX);
    // Set only after the whole message has parsed, so a malformed Hello leaves zero copy off.
    if (zero_copy)
        c->out.supports_zero_copy = 1;
    // On this return the destructor of services_read frees the names just read, and the channel
    // keeps its present list.
    if (c->state != ChannelStateStarted && c->state != ChannelStateHelloSent)
        return;
    free_peer_services(c);
    c->peer_service_list = services_read.list;
    c->peer_service_cnt = services_read.cnt;
    // The channel owns the array and names now; without this reset the destructor would free them
    // as well.
    services_read.list = nullptr;
    services_read.cnt = 0;
    if (c->state == ChannelStateStarted) {
        c->state = ChannelStateHelloReceived;
    } else {
        c->state = ChannelStateConnected;
        connect_done(c);
    }
}

void handle_command(Channel *c, char *kind, int &error) {
    char token[FIELD_SIZE];
    char service[FIELD_SIZE];
    char name[FIELD_SIZE];
    // The header is read outside the trap, so a message that ends inside it raises straight out of
    // handle_protocol_message. An exception from a handler is caught below, logged and handed back
    // in error.
    read_stringz(c, token, sizeof(token));
    read_stringz(c, service, sizeof(service));
    read_stringz(c, name, sizeof(name));
    print_trace(LOG_PROTOCOL, "Peer %s: Command: C %s %s %s ...", peer_name(c), token, service,
                name);
    if (c->state != ChannelStateConnected) {
        print_trace(LOG_PROTOCOL, "Wrong channel state for commands");
        // The arguments are read to the end before the answer is written, so the input stands at
        // the next message. Any state but Connected comes here, RedirectSent included.
        skip_until_eom(c);
        write_not_recognized(c, token);
        return;
    }
    Trap trap;
    int ok = trap_run(&trap, [&] {
        auto *mh = message_handlers.find(c->protocol, service, name);
        if (mh != nullptr) {
            if (mh->handler1 != nullptr) {
                mh->handler1(token, c);
            } else {
                mh->handler(token, c, mh->client_data);
            }
        } else if (has_default_handler(c)) {
            // Only the header fields are passed; the arguments are still unread on c->inp, and the
            // default handler has to read them.
            char *args[] = {kind, token, service, name};
            call_default_handler(c, args, 4);
        } else {
            print_trace(LOG_PROTOCOL, "Command is not recognized: %s %s ...", service, name);
            skip_until_eom(c);
            write_not_recognized(c, token);
        }
    });
    if (!ok) {
        print_trace(LOG_ALWAYS, "Exception handling command %s.%s: %d %s", service, name,
                    trap.error, errno_to_str(trap.error));
        error = trap.error;
    }
}

void handle_reply(Channel *c, char *kind, int &error) {
    char token[FIELD_SIZE];
    read_stringz(c, token, sizeof(token));
    print_trace(LOG_PROTOCOL, "Peer %s: Reply: %c %s ...", peer_name(c), kind[0], token);
    Trap trap;
    int ok = trap_run(&trap, [&] {
        ReplyHandlerInfo *rh = nullptr;
        char *end = nullptr;
        // strtoul reports overflow through errno only, so it must be cleared first. "12x" stops
        // before the end and an empty token converts nothing; neither is looked up.
        errno = 0;
        unsigned long id = strtoul(token, &end, 10);
        if (errno == 0 && end != token && *end == 0)
            rh = find_reply(c, id, kind[0] != 'P');
        if (rh == nullptr) {
            // Without a matching record the reply goes to the default handler, which gets the
            // token as text. Only without such a handler is an unknown token an error.
            if (has_default_handler(c)) {
                char *args[] = {kind, token};
                call_default_handler(c, args, 2);
                return;
            }
            print_trace(LOG_ALWAYS, "Reply with unexpected token: %s", token);
            exception(ERR_PROTOCOL);
        }
        // Progress does not finish the command: find_reply left the record linked, so more P
        // messages and the final reply can still find it.
        if (kind[0] == 'P') {
            if (rh->progress != nullptr) {
                rh->progress(c, rh->client_data);
            } else {
                skip_until_eom(c);
            }
            return;
        }
        int code = 0;
        if (kind[0] == 'N') {
            // N carries no result, so the message is finished before the handler runs with
            // ERR_INV_COMMAND. For R the code is 0 and the handler reads the result itself.
            skip_until_eom(c);
            code = ERR_INV_COMMAND;
        }
        // The record is freed first, so that a handler that raises does not leak it.
        ReplyHandlerCB handler = rh->handler;
        void *client_data = rh->client_data;
        loc_free(rh);
        if (handler != nullptr) {
            handler(c, client_data, code);
        } else {
            // The record was kept by channel_closed after a redirect. Its reply is read to the end
            // and dropped, and since the record is freed, the token is free for use again.
            skip_until_eom(c);
            print_trace(LOG_ALWAYS, "Ignoring reply with token: %s", token);
        }
    });
    if (!ok) {
        print_trace(LOG_ALWAYS, "Exception handling reply %s: %d %s", token, trap.error,
                    errno_to_str(trap.error));
        error = trap.error;
    }
}

void handle_event(Channel *c, char *kind, int &error) {
    char service[FIELD_SIZE];
    char name[FIELD_SIZE];
    read_stringz(c, service, sizeof(service));
    read_stringz(c, name, sizeof(name));
    print_trace(LOG_PROTOCOL, "Peer %s: Event: E %s %s ...", peer_name(c), service, name);
    Trap trap;
    int ok = trap_run(&trap, [&] {
        // A Hello goes to the handshake only while one is awaited. In other states it is looked up
        // like any other event.
        if ((c->state == ChannelStateStarted || c->state == ChannelStateHelloSent) &&
            strcmp(service, LOCATOR) == 0 && strcmp(name, "Hello") == 0) {
            event_locator_hello(c);
            return;
        }
        auto *eh = event_handlers.find(c, service, name);
        if (eh != nullptr) {
            if (eh->handler1 != nullptr) {
                eh->handler1(c);
            } else {
                eh->handler(c, eh->client_data);
            }
        } else if (has_default_handler(c)) {
            char *args[] = {kind, service, name};
            call_default_handler(c, args, 3);
        } else {
            // An event has no token to answer to, so an unknown one is dropped silently, where an
            // unknown command gets an N.
            skip_until_eom(c);
        }
    });
    if (!ok) {
        print_trace(LOG_ALWAYS, "Exception handling event %s.%s: %d %s", service, name, trap.error,
                    errno_to_str(trap.error));
        error = trap.error;
    }
}

// "F", an optional '-', decimal digits, a zero byte. The level is bounded while it is parsed and
// then clamped, so that no peer can make this side defer its output without end.
void handle_flow_control(Channel *c, int &error) {
    InputStream *inp = &c->inp;
    int ch = read_stream(inp);
    bool negative = ch == '-';
    if (negative)
        ch = read_stream(inp);
    int level = 0;
    while (ch >= '0' && ch <= '9') {
        // Digits stop counting once the level is above 100, so it can reach 1009 at most and
        // cannot overflow. "999999" goes 9, 99, 999 and stays there, then is clamped to 100.
        if (level <= CONGESTION_MAX)
            level = level * 10 + (ch - '0');
        ch = read_stream(inp);
    }
    // Without the zero byte, ch already holds whatever followed the digits. If that is the end
    // marker, the level is still accepted after the trace line.
    if (ch == 0) {
        ch = read_stream(inp);
    } else {
        print_trace(LOG_ALWAYS, "Received F with no zero termination.");
    }
    if (ch != MARKER_EOM) {
        // Returns before the assignment, so a malformed message leaves the old congestion level in
        // force.
        error = ERR_PROTOCOL;
        return;
    }
    if (negative)
        level = -level;
    // With these bounds a negative level always becomes 0: "-5" is parsed as 5, negated and then
    // raised to 0.
    if (level < CONGESTION_MIN || level > CONGESTION_MAX) {
        level = level < CONGESTION_MIN ? CONGESTION_MIN : CONGESTION_MAX;
        print_trace(LOG_PROTOCOL, "Peer %s: congestion level out of range, taken as %d",
                    peer_name(c), level);
    }
    c->congestion_level = level;
}

// ---- message output ----

Channel *channel_of_out(OutputStream *out) {
    return link_owner(Channel, out, out);
}

// While the arguments of a refused command are written, the channel's output drops them, so
// that no fields without their header reach the peer; the end of the message restores it.
void discard_write(OutputStream *out, int value) {
    if (value != MARKER_EOM)
        return;
    Channel *c = channel_of_out(out);
    // The whole stream record is copied back, buffer pointers and functions together, so the
    // output continues exactly where the refused command began.
    c->out = c->msg_out;
    c->out_discarding = 0;
}

void discard_write_block(OutputStream *, const char *, size_t) {}

ssize_t discard_splice_block(OutputStream *, int fd, size_t size, off_t *offset) {
    // The data is consumed as a real write would consume it.
    char buf[1024];
    // One call takes at most 1024 bytes and returns the count, so a caller with more data has to
    // call again.
    if (size > sizeof(buf))
        size = sizeof(buf);
    // With an offset, pread leaves the file position alone and *offset is advanced instead;
    // without one, read moves the file position.
    ssize_t rd = offset != nullptr ? pread(fd, buf, size, *offset) : read(fd, buf, size);
    if (rd > 0 && offset != nullptr)
        *offset += rd;
    return rd;
}

void discard_output_until_eom(Channel *c) {
    // If another command is refused before the first has ended, saving again would overwrite
    // msg_out with the discarding stream, and the real one would be lost.
    if (c->out_discarding)
        return;
    c->msg_out = c->out;
    c->out_discarding = 1;
    // With both pointers NULL the stream has no buffer room left, so its bytes go to discard_write
    // rather than into the transport's buffer.
    c->out.cur = nullptr;
    c->out.end = nullptr;
    c->out.write = discard_write;
    c->out.write_block = discard_write_block;
    c->out.splice_block = discard_splice_block;
}

// Runs as an event after protocol_send_command_with_progress has returned, so the caller has its
// record before the handler hears of the failure.
void send_command_failed(void *arg) {
    ReplyHandlerInfo *rh = static_cast<ReplyHandlerInfo *>(arg);
    Channel *c = rh->c;
    fail_reply(rh, ERR_CHANNEL_CLOSED);
    loc_free(rh);
    // Comes last, because the handler is given the channel and this lock is what keeps its record
    // valid.
    channel_unlock(c);
}

void redirect_done(Channel *c, void *client_data, int error) {
    // Copied and freed at once, so that the exits below, one of which raises, need not release it.
    SendRedirectInfo info = *static_cast<SendRedirectInfo *>(client_data);
    loc_free(client_data);
    if (error == 0) {
        assert(c->state == ChannelStateRedirectSent);
        Trap trap;
        if (!trap_run(&trap, [&] {
                // The reply's own error replaces the local one: non-zero means that the peer
                // received the command but did not redirect.
                error = read_errno(&c->inp);
                if (read_stream(&c->inp) != MARKER_EOM)
                    exception(ERR_PROTOCOL);
            })) {
            // A malformed reply still answers the caller, which may hold locks for it; then the
            // channel closes with the error.
            c->state = ChannelStateConnected;
            info.handler(c, info.client_data, trap.error);
            exception(trap.error);
        }
        if (error == 0) {
            // The old peer has gone: its listeners hear of it, and the channel now waits for
            // the Hello of the new peer.
            c->state = ChannelStateHelloSent;
            notify_channel_closed(c);
        } else {
            // The redirect was refused, so the channel goes on with the same peer and accepts
            // commands again.
            c->state = ChannelStateConnected;
        }
    } else if (c->state == ChannelStateRedirectSent) {
        c->state = ChannelStateConnected;
    }
    // Called after the state is settled, so the caller's handler sees whether the channel is
    // Connected again or waits for a Hello.
    info.handler(c, info.client_data, error);
}

ReplyHandlerInfo *send_redirect_command(Channel *c, ReplyHandlerCB handler, void *client_data) {
    assert(c->state == ChannelStateConnected);
    SendRedirectInfo *info = static_cast<SendRedirectInfo *>(loc_alloc(sizeof(SendRedirectInfo)));
    info->handler = handler;
    info->client_data = client_data;
    ReplyHandlerInfo *rh = protocol_send_command(c, LOCATOR, "redirect", redirect_done, info);
    // From here on handle_command answers incoming commands with N, until redirect_done changes
    // the state. The caller still has to write the argument and the end of the message.
    c->state = ChannelStateRedirectSent;
    return rh;
}

} // namespace

// ---- Protocol records ----

Protocol *protocol_alloc() {
    assert(is_dispatch_thread());
    if (agent_id == nullptr)
        ini_protocol();
    Protocol *p = static_cast<Protocol *>(loc_alloc_zero(sizeof(Protocol)));
    p->id = proto_cnt++;
    // The first reference belongs to the caller, who gives it up with protocol_release.
    p->lock_cnt = 1;
    p->tokenid = 1;
    return p;
}

void protocol_reference(Protocol *p) {
    assert(p->lock_cnt > 0);
    p->lock_cnt++;
}

void protocol_release(Protocol *p) {
    assert(p->lock_cnt > 0);
    if (--p->lock_cnt > 0)
        return;
    // Handlers go before the service names they point at, and both before the record whose address
    // is their key. A later Protocol at the same address would otherwise inherit them.
    message_handlers.remove_owner(p);
    free_services(p);
    loc_free(p);
}

const char *get_agent_id() {
    if (agent_id == nullptr)
        ini_protocol();
    return agent_id;
}

const char *get_service_manager_id(Protocol *p) {
    // Joins the agent id and the Protocol's number: "abc" and 2 give "abc-2". The result sits in
    // one static buffer, so the next call overwrites it, even for another Protocol.
    snprintf(service_manager_id, sizeof(service_manager_id), "%s-%d", get_agent_id(), p->id);
    return service_manager_id;
}

ServiceInfo *protocol_get_service(Protocol *p, const char *name) {
    // Registers the name if it is new, so a service is announced in Hello even when it has no
    // command handler.
    return get_service(p, name);
}

void add_command_handler(Protocol *p, const char *service, const char *name,
                         ProtocolCommandHandler handler) {
    // This form goes into handler1, and handler stays NULL; dispatch tests handler1 to know which
    // signature to call.
    message_handlers.add(p, service, name, nullptr, handler, nullptr);
}

void add_command_handler2(Protocol *p, const char *service, const char *name,
                          ProtocolCommandHandler2 handler, void *client_data) {
    message_handlers.add(p, service, name, handler, nullptr, client_data);
}

void add_event_handler(Channel *c, const char *service, const char *name,
                       ProtocolEventHandler handler) {
    event_handlers.add(c, service, name, nullptr, handler, nullptr);
}

void add_event_handler2(Channel *c, const char *service, const char *name,
                        ProtocolEventHandler2 handler, void *client_data) {
    event_handlers.add(c, service, name, handler, nullptr, client_data);
}

void set_default_message_handler(Protocol *p, ProtocolMessageHandler handler) {
    p->default_handler1 = handler;
    // The other form is cleared, so the latest registration wins. call_default_handler tries
    // default_handler1 first and would otherwise keep using an older one.
    p->default_handler = nullptr;
    p->client_data = nullptr;
}

void set_default_message_handler2(Protocol *p, ProtocolMessageHandler2 handler, void *client_data) {
    p->default_handler1 = nullptr;
    p->default_handler = handler;
    p->client_data = client_data;
}

// ---- sending ----

ReplyHandlerInfo *protocol_send_command(Channel *c, const char *service, const char *name,
                                        ReplyHandlerCB handler, void *client_data) {
    return protocol_send_command_with_progress(c, service, name, handler, nullptr, client_data);
}

ReplyHandlerInfo *protocol_send_command_with_progress(Channel *c, const char *service,
                                                      const char *name, ReplyHandlerCB handler,
                                                      ProgressHandlerCB progress,
                                                      void *client_data) {
    assert(is_dispatch_thread());
    ReplyHandlerInfo *rh =
        static_cast<ReplyHandlerInfo *>(loc_alloc_zero(sizeof(ReplyHandlerInfo)));
    rh->c = c;
    rh->handler = handler;
    rh->progress = progress;
    rh->client_data = client_data;
    // A closed channel, or one whose peer has sent no Hello yet, cannot take the command. The
    // caller still gets a record and may write its arguments as usual; they are dropped, and the
    // handler is told later.
    if (is_channel_closed(c) || c->peer_service_list == nullptr) {
        // The lock keeps the channel record valid until the handler has been told.
        channel_lock(c);
        discard_output_until_eom(c);
        post_event(send_command_failed, rh);
        return rh;
    }
    Protocol *p = c->protocol;
    // The counter belongs to the Protocol and can wrap round, so a number still pending on this
    // channel is skipped. Records kept after a redirect count as pending too.
    do {
        rh->tokenid = p->tokenid++;
    } while (find_reply(c, rh->tokenid, false) != nullptr);
    char token[32];
    snprintf(token, sizeof(token), "%lu", rh->tokenid);
    // Only the header is written here. The caller must add the arguments and MARKER_EOM, which
    // also ends the discarding when the command was refused.
    write_stringz(&c->out, "C");
    write_stringz(&c->out, token);
    write_stringz(&c->out, service);
    write_stringz(&c->out, name);
    link_reply(rh);
    return rh;
}

int protocol_cancel_command(ReplyHandlerInfo *) {
    return 0;
}

void send_hello_message(Channel *c) {
    assert(c->state == ChannelStateStarted || c->state == ChannelStateHelloReceived);
    OutputStream *out = &c->out;
    write_stringz(out, "E");
    write_stringz(out, LOCATOR);
    write_stringz(out, "Hello");
    write_stream(out, '[');
    int cnt = 0;
    // Sent first and counted in cnt, so that the first real service gets a comma before it.
    if (!c->disable_zero_copy) {
        json_write_string(out, ZERO_COPY);
        cnt++;
    }
    for (ServiceInfo *s = services; s != nullptr; s = s->next) {
        // The list also holds the services of event handlers, which are owned by channels, and
        // those of other Protocols; neither belongs in this Hello.
        if (s->owner != c->protocol)
            continue;
        // The names come newest first: with zero copy enabled and services A and then B
        // registered, the list reads ["ZeroCopy","B","A"].
        if (cnt++ > 0)
            write_stream(out, ',');
        json_write_string(out, s->name);
    }
    write_stream(out, ']');
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
    if (c->state == ChannelStateStarted) {
        c->state = ChannelStateHelloSent;
    } else {
        c->state = ChannelStateConnected;
        connect_done(c);
    }
}

ReplyHandlerInfo *send_redirect_command_by_id(Channel *c, const char *peer_id,
                                              ReplyHandlerCB handler, void *client_data) {
    ReplyHandlerInfo *rh = send_redirect_command(c, handler, client_data);
    json_write_string(&c->out, peer_id);
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
    return rh;
}

ReplyHandlerInfo *send_redirect_command_by_props(Channel *c, PeerServer *ps, ReplyHandlerCB handler,
                                                 void *client_data) {
    ReplyHandlerInfo *rh = send_redirect_command(c, handler, client_data);
    char *json = channel_peer_to_json(ps);
    // The text is JSON already, so it is written as it stands; json_write_string would quote it a
    // second time.
    write_string(&c->out, json);
    loc_free(json);
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
    return rh;
}

// ---- dispatch ----

void handle_protocol_message(Channel *c) {
    assert(is_dispatch_thread());
    // Created before the first read, so that the end marker is noticed wherever it comes, even
    // inside the header.
    MessageWatch watch(c);
    char kind[KIND_SIZE];
    int error = 0;
    read_stringz(c, kind, sizeof(kind));
    // An empty kind fails here as well as a long one; a kind cut to seven characters is still
    // longer than one and cannot pass for a valid letter.
    if (strlen(kind) != 1) {
        print_trace(LOG_ALWAYS, "Invalid QRX message: %s ...", kind);
        error = ERR_PROTOCOL;
    } else {
        switch (kind[0]) {
        case 'C':
            handle_command(c, kind, error);
            break;
        case 'R':
        case 'P':
        case 'N':
            handle_reply(c, kind, error);
            break;
        case 'E':
            handle_event(c, kind, error);
            break;
        case 'F':
            handle_flow_control(c, error);
            break;
        default:
            if (has_default_handler(c)) {
                char *args[] = {kind};
                call_default_handler(c, args, 1);
            } else {
                print_trace(LOG_ALWAYS, "Invalid QRX message: %s ...", kind);
                error = ERR_PROTOCOL;
            }
            break;
        }
    }
    // The handlers' traps have ended by now, so the error leaves this function and reaches its
    // caller. The rest of the message is not skipped in that case.
    if (error != 0)
        exception(error);
    // A handler that stops short of its message's end would stall the channel: the rest is
    // skipped so that the next message can be handled.
    if (!c->msg_ended && c->state != ChannelStateDisconnected) {
        print_trace(LOG_ALWAYS, "Peer %s: handler of message %s left it unread; skipping the rest",
                    peer_name(c), kind);
        skip_until_eom(c);
    }
}

void protocol_channel_deleted(Channel *c) {
    remove_event_handlers(c);
    // Every record is freed here whatever the channel's state, unlike in channel_closed: each
    // holds a pointer to the channel and must not outlast it.
    ReplyHandlerInfo *rh = take_replies(c);
    while (rh != nullptr) {
        ReplyHandlerInfo *next = rh->next;
        fail_reply(rh, ERR_CHANNEL_CLOSED);
        loc_free(rh);
        rh = next;
    }
    free_peer_services(c);
}
