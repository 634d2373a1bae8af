// The request-head parser of the HTTP server: request line and header lines, read line by line
// from a receive buffer. Pure code on memory, so that tests and the fuzz target drive it directly.
//
// A line ends with a line feed and is handled only when complete. A byte is blank when, read as
// a signed 8-bit number, it is at most 0x20 (controls, space, carriage return and 0x80..0xFF).
// The first line with a non-blank run is the request line: method, URI and version are its first
// three runs. Every later line is a header: trailing blanks are cut, "name:value" with spaces
// (0x20) skipped before the value; a line without ':' is ignored; an empty line ends the head.
#pragma once

#include <cstddef>

#include "http/http.h"

struct HttpRequest {
    char *method; // heap strings, NULL until the request line gave them
    char *uri;
    char *version;
    HttpParam *hdrs;  // newest first
    int done;         // the blank line was seen
    int keep_alive;   // a header "Connection: keep-alive", exactly
    size_t head_size; // bytes of head lines consumed so far
};

// Parses the complete lines of buf[0, len) and stops after the blank line. Returns the bytes
// consumed (0: no complete line, more bytes are needed), or -1 when the head has grown past
// HTTP_HEAD_MAX bytes without its end (the bytes already seen, consumed or not, count). scan is
// where the search for the next line feed starts (bytes before it hold none); it is updated.
long read_http_request(HttpRequest *req, const char *buf, size_t len, size_t *scan);

// The value of the newest header of that name (case-insensitive), or NULL.
const char *http_request_header(const HttpParam *hdrs, const char *name);

// Frees the strings and headers and zeroes the record.
void http_request_clear(HttpRequest *req);
