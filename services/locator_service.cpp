// The Locator service.

#include "services/locator_service.h"

#include <cassert>
#include <cstdio>

#include "framework/errors.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/peer_server.h"
#include "framework/proxy.h"

namespace {

// Answers queries about known peers, redirects a channel to another peer and broadcasts peer
// changes. Most commands reply at once, but command_redirect only starts a connection: the
// channel, locked and in the redirect state, waits until redirect_done joins it to the new one or
// puts it back. RedirectInfo carries what that later reply needs. peer_change_event works apart
// from the commands, driven by the peer server's notifications.
const char locator_lock_msg[] = "Locator";

// A redirect waiting for its outgoing connection. The asking channel is locked meanwhile.
struct RedirectInfo {
    Channel *channel;
    // A copy, because the reply is written in redirect_done, after the command handler may have
    // returned.
    char token[256];
};

// How many peer objects of the array being written were written so far.
int peer_cnt = 0;

void write_peer(OutputStream *out, PeerServer *ps) {
    write_stream(out, '{');
    json_write_string(out, "ID");
    write_stream(out, ':');
    json_write_string(out, ps->id);
    write_stream(out, ',');
    json_write_string(out, "Flags");
    write_stream(out, ':');
    json_write_ulong(out, ps->flags);
    // ID and Flags come first in every object, so each attribute can start with a comma. ind is
    // the number of entries of list to write; with 0 the object has just those two members.
    for (unsigned i = 0; i < ps->ind; i++) {
        write_stream(out, ',');
        json_write_string(out, ps->list[i].name);
        write_stream(out, ':');
        json_write_string(out, ps->list[i].value);
    }
    write_stream(out, '}');
}

// "R", the token and the error field; the caller writes the results and the end of message.
void write_reply_head(OutputStream *out, const char *token, int error) {
    write_stringz(out, "R");
    write_stringz(out, token);
    write_errno(out, error);
}

void command_sync(const char *token, Channel *c) {
    json_test_char(&c->inp, MARKER_EOM);
    write_reply_head(&c->out, token, 0);
    write_stream(&c->out, MARKER_EOM);
}

int write_peer_cb(PeerServer *ps, void *arg) {
    OutputStream *out = static_cast<OutputStream *>(arg);
    // The count before the increment decides: 0 for the first peer gives no comma, 1 or more puts
    // one in front.
    if (peer_cnt++ > 0)
        write_stream(out, ',');
    write_peer(out, ps);
    return 0;
}

void command_get_peers(const char *token, Channel *c) {
    json_test_char(&c->inp, MARKER_EOM);
    OutputStream *out = &c->out;
    write_reply_head(out, token, 0);
    write_stream(out, '[');
    // The counter outlives the command, so without this reset a second getPeers would begin its
    // array with a comma.
    peer_cnt = 0;
    peer_server_iter(write_peer_cb, out);
    write_stream(out, ']');
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void command_get_agent_id(const char *token, Channel *c) {
    json_test_char(&c->inp, MARKER_EOM);
    OutputStream *out = &c->out;
    write_reply_head(out, token, 0);
    json_write_string(out, get_agent_id());
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void redirect_done(void *args, int error, Channel *c2) {
    RedirectInfo *info = static_cast<RedirectInfo *>(args);
    Channel *c = info->channel;
    // The lock keeps the channel object usable but does not keep the connection open, so the
    // client may have gone while the connection was being made.
    if (!is_channel_closed(c)) {
        // Commands are refused while the redirect is on its way, so nothing else changed it.
        assert(c->state == ChannelStateRedirectReceived);
        // On failure the channel returns to the connected state and the client gets the error; on
        // success the proxy takes over both channels.
        if (error != 0)
            c->state = ChannelStateConnected;
        else
            proxy_create(c, c2);
        write_reply_head(&c->out, info->token, error);
        write_stream(&c->out, MARKER_EOM);
    } else if (error == 0) {
        // The connection was made but nobody is left to use it, and no proxy will own it, so it is
        // closed here. With an error there is nothing to close.
        channel_close(c2);
    }
    // Ends the lock taken in command_redirect. It is the last use of c here, because the channel
    // may go away once unlocked.
    channel_unlock_with_msg(c, locator_lock_msg);
    loc_free(info);
}

void command_redirect(const char *token, Channel *c) {
    char id[256];
    PeerServer *props = redirect_read_argument(&c->inp, id, sizeof id);
    // The argument gives either a whole set of peer properties or just an ID to look up. Only the
    // first kind is owned by this function and freed at the end; a peer found by ID belongs to the
    // peer server.
    PeerServer *ps = props != nullptr ? props : peer_server_find(id);
    if (ps == nullptr) {
        write_reply_head(&c->out, token, ERR_UNKNOWN_PEER);
        write_stream(&c->out, MARKER_EOM);
        return;
    }
    channel_lock_with_msg(c, locator_lock_msg);
    // State, lock and info are all in place before channel_connect, since redirect_done relies on
    // each of them.
    c->state = ChannelStateRedirectReceived;
    RedirectInfo *info = static_cast<RedirectInfo *>(loc_alloc_zero(sizeof *info));
    info->channel = c;
    snprintf(info->token, sizeof info->token, "%s", token);
    channel_connect(ps, redirect_done, info);
    if (props != nullptr)
        peer_server_free(props);
}

void peer_change_event(PeerServer *ps, int type, void *arg) {
    if ((ps->flags & PS_FLAG_DISCOVERABLE) == 0)
        return;
    const char *name = nullptr;
    switch (type) {
    case PS_EVENT_ADDED:
        name = "peerAdded";
        break;
    case PS_EVENT_CHANGED:
        name = "peerChanged";
        break;
    case PS_EVENT_HEART_BEAT:
        name = "peerHeartBeat";
        break;
    case PS_EVENT_REMOVED:
        name = "peerRemoved";
        break;
    default:
        // Leaves before anything is written, so an unknown type cannot put half an event into the
        // stream.
        return;
    }
    OutputStream *out = static_cast<OutputStream *>(arg);
    write_stringz(out, "E");
    write_stringz(out, LOCATOR);
    write_stringz(out, name);
    // Added and changed peers are sent with their attributes; for a heartbeat or a removal the ID
    // is enough.
    if (type == PS_EVENT_ADDED || type == PS_EVENT_CHANGED)
        write_peer(out, ps);
    else
        json_write_string(out, ps->id);
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

} // namespace

void ini_locator_service(Protocol *p, QRXBroadcastGroup *bcg) {
    // The listener keeps a pointer to the stream inside bcg, so the group must live as long as
    // peer events can arrive.
    peer_server_add_listener(peer_change_event, &bcg->out);
    add_command_handler(p, LOCATOR, "sync", command_sync);
    add_command_handler(p, LOCATOR, "redirect", command_redirect);
    add_command_handler(p, LOCATOR, "getPeers", command_get_peers);
    add_command_handler(p, LOCATOR, "getAgentID", command_get_agent_id);
}
