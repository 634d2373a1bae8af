// The Locator service: lists the peers of the peer table, sends events when the table changes,
// tells the agent id, answers a no-op "sync", and redirects a client's connection to another peer
// (then relayed by the redirect proxy, framework/proxy.h). The agent registers it first; the
// client program does not offer it. Its Hello event is handled by the protocol layer. UDP
// discovery, which fills the peer table, is framework/discovery.h. Dispatch thread only.
//
// Commands (each reply is "R", the token, the error field, the results, then the end of message):
//   sync        no arguments; no results
//   getPeers    no arguments; a JSON array of peer objects
//   getAgentID  no arguments; the agent id as a JSON string
//   redirect    a peer ID string, or a JSON object of peer properties; no results
// A peer object is {"ID":..., "Flags":<number>, then every property as a string member}.
// Events, broadcast for discoverable peers only: peerAdded and peerChanged (the peer object),
// peerHeartBeat and peerRemoved (the ID as a JSON string).
#pragma once

#include "framework/channel.h"
#include "framework/protocol.h"

// Registers the commands on p and a peer table listener that writes the events to the group's
// stream. Once per process.
void ini_locator_service(Protocol *p, QRXBroadcastGroup *bcg);
