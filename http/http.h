// The HTTP server: a small HTTP/1.1 server for GET requests, linked into both programs. Pages
// come from registered page listeners (the static-file listener of this module and the message
// protocol front end of http_qrx.h). Keep-alive connections, responses that a listener completes
// later (suspension) and server-sent event streams are supported. Accepting, receiving and
// sending run in the worker pool; everything else on the dispatch thread.
//
// Wire form of a response: every head line ends with a bare line feed ("HTTP/1.1 %d %s\n",
// headers "%s: %s\n", an empty line), "Content-Type: text/html" and "Cache-Control: no-cache"
// are added when the page set none, "Content-Length: %u" on every response but an event stream.
#pragma once

#include <cstddef>

#include "framework/channel.h"
#include "framework/streams.h"

// A request or response header: heap strings, in a singly linked list.
struct HttpParam {
    char *name;
    char *value;
    HttpParam *next;
};

// A page producer. get_page returns non-zero when it handled the request (the URI is the whole
// request target, query included). closed, when not NULL, is told when a connection ends, with
// the connection's page stream.
struct HttpListener {
    int (*get_page)(const char *uri);
    void (*closed)(OutputStream *out);
};

struct HttpServer;

// The request head is refused (400, then the connection closes) once it grows past this many
// bytes without its blank line.
#define HTTP_HEAD_MAX 65536

// Once at start-up, from ini_framework: registers the transport "HTTP", the web directory
// "/etc/qrx/http" and the static-file listener.
void ini_http();

// Listens on host (NULL: every interface) and port (NULL: "80"), IPv4 only. NULL with errno set.
HttpServer *start_http_server(const char *host, const char *port);
// The listening socket of a server.
int http_server_socket(HttpServer *server);

// Listeners are asked from the last registered to the first; the record is copied.
HttpListener *add_http_listener(HttpListener *listener);
// Adds a directory searched for static pages (the last added first); the path is copied.
void add_http_directory(const char *path);

// ---- Page operations: inside get_page, or after http_resume; they act on the current
// connection ----

OutputStream *get_http_stream();
HttpParam *get_http_headers();    // the request headers, the last received first
const char *get_http_host_addr(); // the address the request came in on, dotted ("" if unknown)
void http_response_status(int code, const char *reason);
// Replaces the value of a header of exactly that name or appends it.
void http_response_header(const char *name, const char *value);
void http_content_type(const char *type);
void http_send(char ch);
void http_send_block(const char *bytes, size_t size);
void http_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The response is not sent when get_page returns; it waits for http_resume and http_flush.
void http_suspend();
// Makes the suspended connection whose page stream is out current again. Another connection may
// be current (a reply that arrives while another page is produced): it is current again after
// the next http_flush. Returns 0, and changes nothing, when no suspended connection owns out.
int http_resume(OutputStream *out);
// Sends the response (on an event stream: the bytes written since the last send) and ends the
// current request.
void http_flush();
// The connection closes once the response is written.
void http_close();
