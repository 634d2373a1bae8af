// The message protocol over HTTP: a browser or a script sends commands and events with GET
// requests under "/qrx/" (http_qrx_url.h) and receives, in the answer to its next command or
// event request, every message the agent sent on its session as a JSON list. Each session is a
// virtual Channel ("HTTP:<session ID>") that the services treat like any other connection; an
// event stream per session ("/sse") announces waiting messages with "data: event". Dispatch
// thread only.
//
// Answer form, one object per message, members in this order ("Error" only for a message that
// could not be taken apart; empty fields left out; "Event" instead of "Command" for "E"):
//   [\n{\n"Token" : "0000",\n"Service" : "Locator",\n"Command" : "sync",\n"Type" : "C",\n
//   "Args" : [\n  null\n]\n}\n,\n{ ... }\n]\n
// A request that fails is answered with [\n{\n["Token" : ..,\n]"Error" : "text"\n}\n]\n.
//
// Requests from another site are refused with 403 "FORBIDDEN" and create no session: a
// "Sec-Fetch-Site" other than "same-origin" or "none", an "Origin" other than "http://" and the
// request's Host, or a Host that is not this machine (one of its addresses, "localhost" or its
// host name).
#pragma once

#include "framework/channel.h"
#include "framework/peer_server.h"

// A session's queued outgoing messages may hold at most this many bytes; over it the session is
// closed (its event stream gets "data: stop").
#define HTTP_SESSION_QUEUE_MAX (8u << 20)

// Idle sessions: every 60 s a sweep adds 1 to the idle count of each session that has neither a
// waiting request nor an event stream and closes those whose count passes 10; while more than 7
// such sessions remain the limit is lowered (not below 2) and the pass repeated. Any request that
// names a session sets its count back to 0. This runs one sweep now (for tests).
void http_qrx_sweep();

// Reserves the sessions' area in every Channel; from ini_http, before any channel exists.
void ini_http_qrx_sessions();

// Creates the front end on a started HTTP server's listening socket: its page listener, its
// ChannelServer (linked into the channel layer's server list) and its peer records. Once per
// process: a second call returns NULL with errno set and leaves the first as it was.
ChannelServer *ini_http_qrx(int server_sock, PeerServer *ps);
