// The request-head parser.
#include "http/http_request.h"

#include <cstring>
#include <strings.h>

#include "framework/myalloc.h"

namespace {

bool is_blank(char ch) {
    // The cast fixes the sign whatever plain char is on the platform: byte 0xE9 reads as -23 and
    // is blank, while 0x7F, read as 127, is not.
    return static_cast<signed char>(ch) <= 0x20;
}

// One run of non-blank bytes from *p up to end, as a heap string; *p moves past it. NULL when
// only blanks remain.
char *next_run(const char **p, const char *end) {
    const char *s = *p;
    while (s < end && is_blank(*s))
        s++;
    const char *e = s;
    while (e < end && !is_blank(*e))
        e++;
    *p = e;
    return e > s ? loc_strndup(s, static_cast<size_t>(e - s)) : nullptr;
}

void request_line(HttpRequest *req, const char *s, const char *end) {
    req->method = next_run(&s, end);
    if (req->method == nullptr)
        return; // a line of blanks: the next line is taken as the request line again
    // Each call goes on where the last one stopped, so "GET /x" leaves version NULL and a fourth
    // run is ignored.
    req->uri = next_run(&s, end);
    if (req->uri != nullptr)
        req->version = next_run(&s, end);
}

void header_line(HttpRequest *req, const char *s, const char *end) {
    // A carriage return is blank too, so a line holding only "\r" shrinks to nothing and ends the
    // head below.
    while (end > s && is_blank(end[-1]))
        end--;
    if (end == s) {
        req->done = 1;
        return;
    }
    // The first colon splits the line: "Host: a:80" gives the name "Host" and the value "a:80".
    const char *colon = static_cast<const char *>(memchr(s, ':', static_cast<size_t>(end - s)));
    if (colon == nullptr)
        return;
    const char *v = colon + 1;
    while (v < end && *v == ' ')
        v++;
    HttpParam *h = static_cast<HttpParam *>(loc_alloc_zero(sizeof(HttpParam)));
    h->name = loc_strndup(s, static_cast<size_t>(colon - s));
    h->value = loc_strndup(v, static_cast<size_t>(end - v));
    // Pushed at the front, so of two headers with one name http_request_header meets the later one
    // first.
    h->next = req->hdrs;
    req->hdrs = h;
    if (strcmp(h->name, "Connection") == 0 && strcmp(h->value, "keep-alive") == 0)
        req->keep_alive = 1;
}

} // namespace

long read_http_request(HttpRequest *req, const char *buf, size_t len, size_t *scan) {
    size_t pos = 0;
    // Without this bound, a scan past len would make len - from wrap round.
    size_t from = *scan < len ? *scan : len;
    while (!req->done) {
        const char *lf = static_cast<const char *>(memchr(buf + from, '\n', len - from));
        if (lf == nullptr)
            break;
        const char *line = buf + pos;
        // A zero byte ends the texts that are kept: nothing after it inside a line is seen.
        const char *end = lf;
        const char *nul =
            static_cast<const char *>(memchr(line, 0, static_cast<size_t>(end - line)));
        if (nul != nullptr)
            end = nul;
        // Still NULL after a line of blanks, so empty lines ahead of the request line are skipped
        // and do not end the head.
        if (req->method == nullptr) {
            request_line(req, line, end);
        } else {
            header_line(req, line, end);
        }
        pos = static_cast<size_t>(lf - buf) + 1;
        from = pos;
    }
    // Summed over calls, as the limit covers the whole head. While the head is unfinished, the
    // bytes left hold no line feed: with 10 bytes and a line feed at index 6, pos is 7 and scan
    // becomes 3, counted from the first unconsumed byte.
    req->head_size += pos;
    *scan = len - pos;
    if (!req->done && req->head_size + (len - pos) > HTTP_HEAD_MAX)
        return -1;
    return static_cast<long>(pos);
}

const char *http_request_header(const HttpParam *hdrs, const char *name) {
    for (const HttpParam *h = hdrs; h != nullptr; h = h->next) {
        if (strcasecmp(h->name, name) == 0)
            return h->value;
    }
    return nullptr;
}

void http_request_clear(HttpRequest *req) {
    loc_free(req->method);
    loc_free(req->uri);
    loc_free(req->version);
    while (req->hdrs != nullptr) {
        HttpParam *h = req->hdrs;
        req->hdrs = h->next;
        loc_free(h->name);
        loc_free(h->value);
        loc_free(h);
    }
    // Clears done as well; left set, it would make the next read consume nothing.
    memset(req, 0, sizeof(*req));
}
