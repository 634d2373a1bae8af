// The URLs of the message protocol front end, taken apart.
#include "http/http_qrx_url.h"

#include <cstring>

namespace {

char empty_id[1];

struct Range {
    char *s;
    char *e;
};

bool is_separator(char ch) {
    return ch == '/' || ch == '?' || ch == '&' || ch == 0;
}

int hex_value(char ch) {
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// Decodes [r.s, r.e) in place and ends it with a zero byte; returns its start. The end of the
// range counts as a character that is not a hexadecimal digit, so nothing beyond it is read.
char *decode(Range r) {
    char *w = r.s;
    char *p = r.s;
    while (p < r.e) {
        if (*p != '%') {
            *w++ = *p++;
            continue;
        }
        p++;
        int v = 0;
        for (int k = 0; k < 2; k++) {
            int d = p < r.e ? hex_value(*p) : -1;
            if (d >= 0)
                p++;
            v = v * 16 + (d >= 0 ? d : 0);
        }
        *w++ = static_cast<char>(v);
    }
    *w = 0;
    return r.s;
}

// Reads cnt segments separated by '/', the last ending at '?', '&' or the end. Stores them in
// segs and leaves *p on the character that ended the last one. False when a segment is missing or
// empty, or a further segment follows.
bool read_segments(char **p, int cnt, Range *segs) {
    char *q = *p;
    for (int i = 0; i < cnt; i++) {
        char *s = q;
        while (!is_separator(*q))
            q++;
        if (q == s)
            return false;
        segs[i] = Range{s, q};
        if (i + 1 < cnt) {
            if (*q != '/')
                return false;
            q++;
        }
    }
    if (*q == '/')
        return false;
    *p = q;
    return true;
}

// The arguments after the last segment: only when a '?' starts them.
void read_args(char *q, std::vector<Range> *args) {
    if (*q != '?')
        return;
    q++;
    for (;;) {
        char *s = q;
        while (*q != '&' && *q != 0)
            q++;
        args->push_back(Range{s, q});
        if (*q == 0)
            return;
        q++;
    }
}

} // namespace

int qrx_url_parse(char *path, QrxUrl *url) {
    url->kind = QrxUrlNone;
    url->id = empty_id;
    url->token = url->service = url->name = nullptr;
    url->args.clear();
    if (strncmp(path, "/qrx/", 5) != 0)
        return QrxUrlNone;
    char *p = path + 4;
    Range id = {nullptr, nullptr};
    if (strncmp(p, "/ses/", 5) == 0) {
        char *slash = strchr(p + 5, '/');
        if (slash == nullptr)
            return QrxUrlNone;
        id = Range{p + 5, slash};
        p = slash;
    }
    int kind = QrxUrlNone;
    int cnt = 0;
    if (strncmp(p, "/stop/", 6) == 0) {
        kind = QrxUrlStop;
    } else if (strcmp(p, "/sse") == 0) {
        kind = QrxUrlEventStream;
    } else if (strncmp(p, "/s/", 3) == 0) {
        kind = QrxUrlSync;
        cnt = 2;
    } else if (strncmp(p, "/c/", 3) == 0) {
        kind = QrxUrlCommand;
        cnt = 3;
    } else if (strncmp(p, "/e/", 3) == 0) {
        kind = QrxUrlEvent;
        cnt = 2;
    } else {
        return QrxUrlNone;
    }
    Range segs[3];
    std::vector<Range> args;
    if (cnt > 0) {
        char *q = p + 3;
        if (!read_segments(&q, cnt, segs))
            return QrxUrlNone;
        read_args(q, &args);
    }
    // Every range is known before any is decoded: decoding writes the zero byte over the
    // separator that ends a range.
    if (id.s != nullptr)
        url->id = decode(id);
    int i = 0;
    if (kind == QrxUrlCommand)
        url->token = decode(segs[i++]);
    if (cnt > 0) {
        url->service = decode(segs[i++]);
        url->name = decode(segs[i++]);
    }
    for (const Range &a : args)
        url->args.push_back(decode(a));
    url->kind = kind;
    return kind;
}
