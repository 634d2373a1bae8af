// The message protocol: turns a channel's byte stream into messages and dispatches them. Commands
// go to handlers registered on a Protocol, replies to the records of commands this side sent,
// events to handlers registered on one channel. Owns the command tokens, the Hello handshake, the
// channel state machine and the sending side of a redirect. Dispatch thread only.
//
// Wire form: a message is a run of fields, each ended by a zero byte, then the end-of-message
// marker. The first field is the kind:
//   C token service command args...   a command
//   R token fields...                 the final reply (by convention the error object first)
//   P token fields...                 a progress reply; the command stays pending
//   N token                           not recognised, or the channel was not ready for commands
//   E service event args...           an event
//   F [-]digits                       flow control: the sender's congestion level
#pragma once

#include <type_traits>

#include "framework/channel.h"

#define LOCATOR "Locator"

struct ReplyHandlerInfo; // a command sent and not yet answered; the sender's handle
struct ServiceInfo;      // a registered service name

typedef void (*ProtocolCommandHandler)(const char *token, Channel *c);
typedef void (*ProtocolCommandHandler2)(const char *token, Channel *c, void *client_data);
typedef void (*ProtocolEventHandler)(Channel *c);
typedef void (*ProtocolEventHandler2)(Channel *c, void *client_data);
// Called once per sent command. With error 0 the handler reads the reply's fields through the
// end-of-message marker; otherwise (ERR_CHANNEL_CLOSED, ERR_INV_COMMAND for "N") there is nothing
// to read.
typedef void (*ReplyHandlerCB)(Channel *c, void *client_data, int error);
// Reads the progress fields through the end-of-message marker.
typedef void (*ProgressHandlerCB)(Channel *c, void *client_data);
// Messages that nothing else takes. args holds the header fields already read: [kind, token,
// service, name] for a command (argc 4), [kind, token] for a reply (2), [kind, service, name] for
// an event (3), [kind] for an unknown kind (1). The handler reads the rest of the message.
typedef void (*ProtocolMessageHandler)(Channel *c, char **args, int argc);
typedef void (*ProtocolMessageHandler2)(Channel *c, char **args, int argc, void *client_data);

// One set of command handlers, shared by all channels that a server or client program serves.
struct Protocol {
    int id;                                  // 0 for the first Protocol of the process
    int lock_cnt;                            // reference count, 1 at creation
    unsigned long tokenid;                   // the next command token, 1 at creation
    ProtocolMessageHandler2 default_handler; // NULL: unknown messages are refused
    ProtocolMessageHandler default_handler1; // the three-argument form, used when set
    void *client_data;
};
static_assert(std::is_trivially_destructible_v<Protocol>);

Protocol *protocol_alloc();
void protocol_reference(Protocol *p);
// Drops a reference; at zero removes every command handler and service name of p and frees it.
void protocol_release(Protocol *p);

// The AgentID of this process (a random identifier made once).
const char *get_agent_id();
// "<agent id>-<protocol id>" in a static buffer that the next call overwrites.
const char *get_service_manager_id(Protocol *p);

// The service name registered for p, registering it when new; announces a service without
// commands of its own in Hello. "ZeroCopy" is reserved.
ServiceInfo *protocol_get_service(Protocol *p, const char *name);

// Handlers keep the name pointers given here; a later registration of the same service and name
// on the same Protocol (or channel) hides the earlier one.
void add_command_handler(Protocol *p, const char *service, const char *name,
                         ProtocolCommandHandler handler);
void add_command_handler2(Protocol *p, const char *service, const char *name,
                          ProtocolCommandHandler2 handler, void *client_data);
// Event handlers belong to one channel and are removed when it closes (or is deleted).
void add_event_handler(Channel *c, const char *service, const char *name,
                       ProtocolEventHandler handler);
void add_event_handler2(Channel *c, const char *service, const char *name,
                        ProtocolEventHandler2 handler, void *client_data);
void set_default_message_handler(Protocol *p, ProtocolMessageHandler handler);
void set_default_message_handler2(Protocol *p, ProtocolMessageHandler2 handler, void *client_data);

// Writes "C", a new token, service and name; the caller then writes the arguments, each ended by a
// zero byte, and the end-of-message marker. The handler runs exactly once. On a closed channel, or
// one that has not received the peer's Hello, nothing is written and the handler gets
// ERR_CHANNEL_CLOSED from a posted event (the channel is kept locked until then).
ReplyHandlerInfo *protocol_send_command(Channel *c, const char *service, const char *name,
                                        ReplyHandlerCB handler, void *client_data);
ReplyHandlerInfo *protocol_send_command_with_progress(Channel *c, const char *service,
                                                      const char *name, ReplyHandlerCB handler,
                                                      ProgressHandlerCB progress,
                                                      void *client_data);
// A sent command cannot be cancelled: returns 0 and the command stays pending.
int protocol_cancel_command(ReplyHandlerInfo *rh);

// Writes this side's Hello: the event Locator Hello with the service list of c->protocol
// ("ZeroCopy" first unless c->disable_zero_copy). c must be Started or HelloReceived.
void send_hello_message(Channel *c);

// Asks the peer to redirect this connection (Locator redirect); c must be Connected. On success
// the channel waits for the new peer's Hello (HelloSent) and the close listeners have seen the old
// peer leave; on failure it is Connected again. handler then gets the error.
ReplyHandlerInfo *send_redirect_command_by_id(Channel *c, const char *peer_id,
                                              ReplyHandlerCB handler, void *client_data);
ReplyHandlerInfo *send_redirect_command_by_props(Channel *c, PeerServer *ps, ReplyHandlerCB handler,
                                                 void *client_data);

// Reads and dispatches one message of c. Whatever a handler leaves unread of its message is
// skipped (and logged). Raises the error code when the message was bad or a handler raised; the
// transport then closes the channel with it.
void handle_protocol_message(Channel *c);

// Called by the channel layer when a channel record is freed: drops the event handlers, service
// names, pending reply records (their handlers get ERR_CHANNEL_CLOSED) and the peer's service
// list that still refer to it.
void protocol_channel_deleted(Channel *c);
