// Arbitrary bytes as an HTTP request head and as a URL of the protocol front end. The first byte
// chooses how the head is cut into receives. The parse must end the same whatever the cuts, never
// consume more than it was given, and refuse a head only once it passed its limit. The URI it
// found, and the whole input as a path, then go through the URL mapping, whose texts must lie
// inside the path and hold no more bytes than the path had.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/http_qrx_url.h"
#include "http/http_request.h"

namespace {

struct Outcome {
    long last = 0;
    bool refused = false;
    int done = 0;
    std::string method, uri;
    int headers = 0;
};

Outcome parse(const uint8_t *p, size_t n, size_t step) {
    Outcome o;
    HttpRequest req = {};
    std::string buf;
    size_t scan = 0;
    size_t at = 0;
    while (at < n && !req.done) {
        size_t take = step == 0 ? n - at : (n - at < step ? n - at : step);
        buf.append(reinterpret_cast<const char *>(p + at), take);
        at += take;
        long r = read_http_request(&req, buf.data(), buf.size(), &scan);
        if (r < 0) {
            o.refused = true;
            break;
        }
        if (static_cast<size_t>(r) > buf.size())
            abort();
        buf.erase(0, static_cast<size_t>(r));
        if (scan > buf.size())
            abort();
    }
    o.done = req.done;
    o.method = req.method != nullptr ? req.method : "";
    o.uri = req.uri != nullptr ? req.uri : "";
    for (HttpParam *h = req.hdrs; h != nullptr; h = h->next)
        o.headers++;
    if (o.refused && req.head_size + buf.size() <= HTTP_HEAD_MAX)
        abort();
    http_request_clear(&req);
    return o;
}

void check_url(const std::string &text) {
    std::string path = text;
    QrxUrl url;
    int kind = qrx_url_parse(path.data(), &url);
    if (kind == QrxUrlNone)
        return;
    const char *lo = path.data();
    const char *hi = path.data() + path.size();
    auto inside = [&](const char *s) {
        if (s == nullptr)
            return;
        if ((s < lo || s > hi) && s[0] != 0)
            abort();
        if (s >= lo && s + strlen(s) > hi)
            abort();
    };
    inside(url.id);
    inside(url.token);
    inside(url.service);
    inside(url.name);
    for (char *a : url.args)
        inside(a);
    if (kind == QrxUrlSync || kind == QrxUrlCommand || kind == QrxUrlEvent) {
        if (url.service == nullptr || url.name == nullptr)
            abort();
    }
    if (kind == QrxUrlCommand && url.token == nullptr)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    size_t step = data[0] % 17;
    const uint8_t *p = data + 1;
    size_t n = size - 1;
    Outcome whole = parse(p, n, 0);
    Outcome cut = parse(p, n, step);
    // Lines are handled only when complete, so where the receives end changes nothing (a refusal
    // counts what was received, so it may come earlier with larger chunks).
    if (!whole.refused && !cut.refused &&
        (whole.done != cut.done || whole.method != cut.method || whole.uri != cut.uri ||
         whole.headers != cut.headers)) {
        abort();
    }
    if (!whole.uri.empty())
        check_url(whole.uri);
    check_url(std::string(reinterpret_cast<const char *>(p), n));
    return 0;
}
