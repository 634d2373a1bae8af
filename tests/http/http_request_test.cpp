// The request-head parser and the URL forms of the protocol front end, on plain bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_qrx_url.h"
#include "http/http_request.h"

namespace {

struct Parsed {
    long result = 0;
    HttpRequest req = {};
    Parsed() = default;
    Parsed(const Parsed &) = delete;
    ~Parsed() { http_request_clear(&req); }
};

// Feeds the chunks one after the other as a receive buffer would hold them: consumed bytes are
// dropped from the front, the rest stays for the next chunk.
void feed(Parsed *p, const std::vector<std::string> &chunks) {
    std::string buf;
    size_t scan = 0;
    for (const std::string &chunk : chunks) {
        buf += chunk;
        p->result = read_http_request(&p->req, buf.data(), buf.size(), &scan);
        if (p->result < 0)
            return;
        buf.erase(0, static_cast<size_t>(p->result));
    }
}

std::vector<std::string> headers_of(const HttpRequest &req) {
    std::vector<std::string> v;
    for (const HttpParam *h = req.hdrs; h != nullptr; h = h->next)
        v.push_back(std::string(h->name) + "=" + h->value);
    return v;
}

TEST(HttpRequestTest, RequestLineAndHeaders) {
    struct Case {
        const char *name;
        std::vector<std::string> chunks;
        bool done;
        const char *method, *uri, *version;
        std::vector<std::string> headers; // newest first
        int keep_alive;
    };
    const Case cases[] = {
        {"crlf",
         {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n"},
         true,
         "GET",
         "/a",
         "HTTP/1.1",
         {"Host=x"},
         0},
        {"lf only, newest header first",
         {"GET / HTTP/1.0\nA: 1\nB:2\n\n"},
         true,
         "GET",
         "/",
         "HTTP/1.0",
         {"B=2", "A=1"},
         0},
        {"blank lines before the request line",
         {"\r\n  \n GET  /x  V  extra\n\n"},
         true,
         "GET",
         "/x",
         "V",
         {},
         0},
        {"bytes from 0x80 are blank", {"GET\x80/b\xff V\n\n"}, true, "GET", "/b", "V", {}, 0},
        {"line without colon ignored, trailing blanks cut",
         {"GET / V\nnocolon\nX:   v \t\r\n\n"},
         true,
         "GET",
         "/",
         "V",
         {"X=v"},
         0},
        {"keep-alive exactly",
         {"GET / V\nConnection: keep-alive\n\n"},
         true,
         "GET",
         "/",
         "V",
         {"Connection=keep-alive"},
         1},
        {"keep-alive in capitals does not count",
         {"GET / V\nConnection: Keep-Alive\n\n"},
         true,
         "GET",
         "/",
         "V",
         {"Connection=Keep-Alive"},
         0},
        {"split over many chunks",
         {"GE", "T /p", "ath HTTP/1.1\r", "\nHo", "st: h\r\n", "\r", "\n"},
         true,
         "GET",
         "/path",
         "HTTP/1.1",
         {"Host=h"},
         0},
        {"incomplete head", {"GET / V\nA: 1\n"}, false, "GET", "/", "V", {"A=1"}, 0},
        {"method only", {"GET\n\n"}, true, "GET", nullptr, nullptr, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p;
        feed(&p, c.chunks);
        ASSERT_GE(p.result, 0);
        EXPECT_EQ(p.req.done, c.done ? 1 : 0);
        auto text = [](const char *s) { return std::string(s != nullptr ? s : "(null)"); };
        EXPECT_EQ(text(p.req.method), text(c.method));
        EXPECT_EQ(text(p.req.uri), text(c.uri));
        EXPECT_EQ(text(p.req.version), text(c.version));
        EXPECT_EQ(headers_of(p.req), c.headers);
        EXPECT_EQ(p.req.keep_alive, c.keep_alive);
    }
}

TEST(HttpRequestTest, StopsAtTheBlankLineAndLeavesTheRest) {
    Parsed p;
    const std::string buf = "GET / V\n\nGET /next V\n\n";
    size_t scan = 0;
    long n = read_http_request(&p.req, buf.data(), buf.size(), &scan);
    EXPECT_EQ(n, 9);
    EXPECT_EQ(p.req.done, 1);
}

TEST(HttpRequestTest, HeadOverTheLimitIsRefused) {
    struct Case {
        const char *name;
        std::vector<std::string> chunks;
    };
    const std::string big(HTTP_HEAD_MAX, 'a');
    const Case cases[] = {
        {"one line that never ends", {"GET / V\nX: " + big}},
        {"many complete lines",
         {"GET / V\n", std::string(HTTP_HEAD_MAX / 2, 'b') + "\n",
          std::string(HTTP_HEAD_MAX / 2, 'c') + "\n"}},
        {"a request line that never ends", {big + "b"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p;
        feed(&p, c.chunks);
        EXPECT_LT(p.result, 0);
    }
    // Just under the limit is fine.
    Parsed ok;
    feed(&ok, {"GET / V\nX: " + std::string(HTTP_HEAD_MAX - 100, 'a') + "\n\n"});
    EXPECT_GT(ok.result, 0);
    EXPECT_EQ(ok.req.done, 1);
}

struct UrlCase {
    const char *path;
    int kind;
    const char *id;
    const char *token;
    const char *service;
    const char *name;
    std::vector<std::string> args;
};

TEST(QrxUrlTest, Forms) {
    const UrlCase cases[] = {
        {"/qrx/s/Locator/getPeers", QrxUrlSync, "", nullptr, "Locator", "getPeers", {}},
        {"/qrx/c/7/Locator/sync", QrxUrlCommand, "", "7", "Locator", "sync", {}},
        {"/qrx/e/Svc/ev?1&2", QrxUrlEvent, "", nullptr, "Svc", "ev", {"1", "2"}},
        {"/qrx/ses/abc/s/A/b?\"x/y?z\"&[1]",
         QrxUrlSync,
         "abc",
         nullptr,
         "A",
         "b",
         {"\"x/y?z\"", "[1]"}},
        {"/qrx/ses//c/t/A/b", QrxUrlCommand, "", "t", "A", "b", {}},
        {"/qrx/s/A/b?", QrxUrlSync, "", nullptr, "A", "b", {""}},
        {"/qrx/s/A/b&1&2", QrxUrlSync, "", nullptr, "A", "b", {}}, // '&' without '?'
        {"/qrx/s/A/b?&", QrxUrlSync, "", nullptr, "A", "b", {"", ""}},
        {"/qrx/stop/", QrxUrlStop, "", nullptr, nullptr, nullptr, {}},
        {"/qrx/ses/x/stop/anything?at=all", QrxUrlStop, "x", nullptr, nullptr, nullptr, {}},
        {"/qrx/sse", QrxUrlEventStream, "", nullptr, nullptr, nullptr, {}},
        {"/qrx/ses/q/sse", QrxUrlEventStream, "q", nullptr, nullptr, nullptr, {}},
        // Percent-decoding: %2F inside a segment is no separator; case does not matter.
        {"/qrx/s/A%2fB/c%2Fd?%22%7b%7D%22", QrxUrlSync, "", nullptr, "A/B", "c/d", {"\"{}\""}},
        {"/qrx/ses/a%20b/s/x/y", QrxUrlSync, "a b", nullptr, "x", "y", {}},
        // A digit that is not hexadecimal counts 0 and is not consumed.
        {"/qrx/s/a%4zb/c", QrxUrlSync, "", nullptr, "a@zb", "c", {}},
        {"/qrx/s/a%zzb/c", QrxUrlSync, "", nullptr, "a", "c", {}}, // a zero byte ends it
        {"/qrx/s/a/c?%", QrxUrlSync, "", nullptr, "a", "c", {""}},
        {"/qrx/s/a/c?1%2", QrxUrlSync, "", nullptr, "a", "c", {"1 "}},
        {"/qrx/s/a+b/c", QrxUrlSync, "", nullptr, "a+b", "c", {}},
    };
    for (const UrlCase &c : cases) {
        SCOPED_TRACE(c.path);
        std::string buf = c.path;
        QrxUrl url;
        ASSERT_EQ(qrx_url_parse(buf.data(), &url), c.kind);
        EXPECT_STREQ(url.id, c.id);
        auto text = [](const char *s) { return std::string(s != nullptr ? s : "(null)"); };
        EXPECT_EQ(text(url.token), text(c.token));
        EXPECT_EQ(text(url.service), text(c.service));
        EXPECT_EQ(text(url.name), text(c.name));
        std::vector<std::string> args(url.args.begin(), url.args.end());
        EXPECT_EQ(args, c.args);
    }
}

TEST(QrxUrlTest, PathsThatAreNotHandled) {
    const char *const paths[] = {
        "/",
        "/qrx",
        "/qrx/",
        "/qrxs/Locator/x",
        "/other/qrx/s/a/b",
        "/qrx/ses/abc",    // no '/' after the identifier
        "/qrx/s/Locator",  // no command
        "/qrx/s//sync",    // empty service
        "/qrx/s/Locator/", // empty command
        "/qrx/s/a/b/c",    // one segment too many
        "/qrx/c/1/a",      // c without command
        "/qrx/e/a?x",      // e without event
        "/qrx/sse/",
        "/qrx/sse?x",
        "/qrx/stop",
        "/qrx/x/a/b",
        "/qrx/s/a?x/b", // the service ends at '?'
    };
    for (const char *p : paths) {
        SCOPED_TRACE(p);
        std::string buf = p;
        QrxUrl url;
        EXPECT_EQ(qrx_url_parse(buf.data(), &url), QrxUrlNone);
    }
}

} // namespace
