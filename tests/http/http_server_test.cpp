// The HTTP server of a real agent, with curl and a raw client as peers: response heads byte for
// byte, static files and their content types, bad requests, keep-alive, heads in chunks, refused
// paths, a web directory of -H over /etc/qrx/http, and accept failures.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "http/http.h"
#include "tests/http/http_test_support.h"

namespace qrx_test {
namespace {

class HttpServerTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        if (IsSkipped())
            return;
        top_ = make_temp_dir();
        web_ = top_ + "/web";
        ASSERT_EQ(mkdir(web_.c_str(), 0755), 0);
    }
    void TearDown() override {
        // A clean exit: under the sanitizers a fault or a leak ends the agent with another status.
        if (agent_.agent().process().running()) {
            EXPECT_TRUE(agent_.stop()) << agent_.agent().process().describe();
        }
        remove_tree(top_);
    }

    void start(const std::vector<std::string> &more = {}, const ChildOptions &opt = {}) {
        std::vector<std::string> args = {"-H", web_};
        args.insert(args.end(), more.begin(), more.end());
        ASSERT_TRUE(agent_.start(args, opt));
    }
    // curl -i: the head as received, then the body.
    std::string curl_raw(const std::vector<std::string> &args) {
        std::vector<std::string> a = {"-i"};
        a.insert(a.end(), args.begin(), args.end());
        ChildResult r = run_curl(a);
        EXPECT_TRUE(r.finished) << r.describe();
        return r.out;
    }

    std::string top_;
    std::string web_;
    HttpAgent agent_;
};

TEST_F(HttpServerTest, HeadsAndBodiesByteForByte) {
    write_file(web_ + "/page.html", "<p>hello</p>\n");
    const std::string page_head = "HTTP/1.1 200 OK\nCache-Control: private, max-age=300\n";
    const std::string typed_head = "HTTP/1.1 200 OK\n";
    write_file(web_ + "/s.css", "b{}");
    write_file(web_ + "/s.js", "x=1");
    write_file(web_ + "/i.gif", "GIF");
    write_file(web_ + "/i.jpg", "JPG");
    write_file(web_ + "/i.png", "PNG");
    write_file(web_ + "/plain.txt", "txt");
    ASSERT_EQ(mkdir((web_ + "/dir.v2").c_str(), 0755), 0);
    write_file(web_ + "/dir.v2/noext", "n");
    start();
    struct Case {
        std::string path;
        std::string expected;
    };
    const std::string cache = "Cache-Control: private, max-age=300\n";
    const Case cases[] = {
        {"/", "HTTP/1.1 404 NOT FOUND\nContent-Type: text/html\nCache-Control: no-cache\n"
              "Content-Length: 13\n\nNot found: /\n"},
        {"/missing.html?q=1", "HTTP/1.1 404 NOT FOUND\nContent-Type: text/html\n"
                              "Cache-Control: no-cache\nContent-Length: 29\n\n"
                              "Not found: /missing.html?q=1\n"},
        {"/page.html", page_head + "Content-Type: text/html\nContent-Length: 13\n\n<p>hello</p>\n"},
        {"/page.html?x=y",
         page_head + "Content-Type: text/html\nContent-Length: 13\n\n<p>hello</p>\n"},
        {"/s.css", typed_head + "Content-Type: text/css\n" + cache + "Content-Length: 3\n\nb{}"},
        {"/s.js",
         typed_head + "Content-Type: text/javascript\n" + cache + "Content-Length: 3\n\nx=1"},
        {"/i.gif", typed_head + "Content-Type: image/gif\n" + cache + "Content-Length: 3\n\nGIF"},
        {"/i.jpg", typed_head + "Content-Type: image/jpeg\n" + cache + "Content-Length: 3\n\nJPG"},
        {"/i.png", typed_head + "Content-Type: image/png\n" + cache + "Content-Length: 3\n\nPNG"},
        {"/plain.txt", page_head + "Content-Type: text/html\nContent-Length: 3\n\ntxt"},
        // The suffix is taken after the last '/', so a dot in a directory name is none.
        {"/dir.v2/noext", page_head + "Content-Type: text/html\nContent-Length: 1\n\nn"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(curl_raw({agent_.url(c.path)}), c.expected);
    }
}

TEST_F(HttpServerTest, BadRequests) {
    start();
    EXPECT_EQ(curl_raw({"-X", "POST", agent_.url("/page.html")}),
              "HTTP/1.1 400 BAD REQUEST\nContent-Type: text/html\nCache-Control: no-cache\n"
              "Content-Length: 25\n\nBad request method: POST\n");
    struct Case {
        const char *name;
        std::string request;
        std::string body;
    };
    const Case cases[] = {
        {"method only", "GET\r\n\r\n", "Bad request: syntax error\n"},
        // Lines without a word come before the request line and do not end the head.
        {"blank lines, then a method only", "\r\n \r\nGET\r\n\r\n", "Bad request: syntax error\n"},
        {"lower-case method", "get / HTTP/1.1\r\n\r\n", "Bad request method: get\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpClient cl;
        ASSERT_TRUE(cl.connect(agent_.port()));
        ASSERT_TRUE(cl.send(c.request));
        HttpResponse r = cl.read_response(program_deadline());
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.code, 400);
        EXPECT_EQ(r.head.substr(0, 25), "HTTP/1.1 400 BAD REQUEST\n");
        EXPECT_EQ(r.body, c.body);
        EXPECT_TRUE(cl.wait_closed(program_deadline())) << "no keep-alive was asked for";
    }
}

TEST_F(HttpServerTest, KeepAliveOnlyForTheExactHeader) {
    write_file(web_ + "/a.html", "A");
    start();
    struct Case {
        const char *header;
        bool reused;
    };
    const Case cases[] = {
        {"Connection: keep-alive", true},
        {"Connection: Keep-Alive", false},
        {"Connection: close", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        ChildResult r =
            run_curl({"-v", "-i", "-H", c.header, agent_.url("/a.html"), agent_.url("/a.html")});
        ASSERT_TRUE(r.finished) << r.describe();
        // Without keep-alive the server closes after the answer; curl may still try the
        // connection again before it notices, and then connects anew.
        size_t connects = 0;
        for (size_t at = r.err.find("* Connected to"); at != std::string::npos;
             at = r.err.find("* Connected to", at + 1))
            connects++;
        if (c.reused) {
            EXPECT_NE(r.err.find("Re-using existing connection"), std::string::npos) << r.err;
        }
        EXPECT_EQ(connects, c.reused ? 1u : 2u) << r.err;
        EXPECT_EQ(r.out.find("Connection: keep-alive\n") != std::string::npos, c.reused) << r.out;
    }
    // A client that ends its side right after a kept request still gets the whole answer.
    {
        HttpClient half;
        ASSERT_TRUE(half.connect(agent_.port()));
        ASSERT_TRUE(half.send(http_request(agent_.port(), "/a.html", {"Connection: keep-alive"})));
        shutdown(half.fd(), SHUT_WR);
        HttpResponse r = half.read_response(program_deadline());
        EXPECT_EQ(r.body, "A");
        EXPECT_TRUE(half.wait_closed(program_deadline()));
    }
    // Several requests on one kept connection, the first a 404.
    HttpClient cl;
    ASSERT_TRUE(cl.connect(agent_.port()));
    for (const char *path : {"/none", "/a.html", "/a.html"}) {
        ASSERT_TRUE(cl.send(http_request(agent_.port(), path, {"Connection: keep-alive"})));
        HttpResponse r = cl.read_response(program_deadline());
        ASSERT_TRUE(r.ok) << path;
        EXPECT_EQ(r.code, std::string(path) == "/none" ? 404 : 200);
    }
}

TEST_F(HttpServerTest, HeadsInChunksAndLongHeads) {
    write_file(web_ + "/a.html", "A");
    start();
    // Every chunk is its own send, and nothing is answered before the head is complete.
    const std::vector<std::string> chunks = {
        "GE", "T /a", ".html HTTP/1.1\r", "\nHost: 1", "27.0.0.1\r\n", "X: y\r\n\r", "\n"};
    HttpClient cl;
    ASSERT_TRUE(cl.connect(agent_.port()));
    for (size_t i = 0; i < chunks.size(); i++) {
        ASSERT_TRUE(cl.send(chunks[i]));
        if (i + 1 < chunks.size()) {
            EXPECT_FALSE(cl.data_within(20)) << "answered after chunk " << i;
        }
    }
    HttpResponse r = cl.read_response(program_deadline());
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, "A");

    // Heads longer than the first receive buffer (768 bytes), up to near the limit.
    for (size_t size : {800ul, 5000ul, 60000ul}) {
        SCOPED_TRACE(size);
        HttpResponse big =
            http_get(agent_.port(), "/a.html", {"X-Long: " + std::string(size, 'v')});
        EXPECT_EQ(big.code, 200);
        EXPECT_EQ(big.body, "A");
    }
}

TEST_F(HttpServerTest, EndlessHeadIsRefusedAndTheServerGoesOn) {
    write_file(web_ + "/a.html", "A");
    start();
    HttpClient cl;
    ASSERT_TRUE(cl.connect(agent_.port()));
    ASSERT_TRUE(cl.send("GET /a.html HTTP/1.1\r\nX-Long: "));
    // Sends until the server answers; the answer comes once the head passes its limit.
    const std::string chunk(4096, 'v');
    size_t sent = 0;
    while (!cl.data_within(0) && sent < 4 * HTTP_HEAD_MAX) {
        ASSERT_TRUE(cl.send(chunk));
        sent += chunk.size();
    }
    HttpResponse r = cl.read_response(program_deadline());
    ASSERT_TRUE(r.ok) << "sent " << sent;
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(r.body, "Bad request: syntax error\n");
    EXPECT_EQ(r.header("Connection"), "");
    EXPECT_TRUE(cl.wait_closed(program_deadline()));
    EXPECT_EQ(http_get(agent_.port(), "/a.html").body, "A");
}

TEST_F(HttpServerTest, PathsOutsideTheWebDirectoryAreRefused) {
    write_file(web_ + "/a.html", "A");
    write_file(top_ + "/secret.html", "SECRET");
    write_file(top_ + "/web_key", "SECRET");
    ASSERT_EQ(mkdir((top_ + "/web2").c_str(), 0755), 0);
    write_file(top_ + "/web2/x.html", "SECRET");
    ASSERT_EQ(mkdir((web_ + "/sub").c_str(), 0755), 0);
    write_file(web_ + "/sub/in.html", "IN");
    ASSERT_EQ(symlink((top_ + "/secret.html").c_str(), (web_ + "/out.html").c_str()), 0);
    ASSERT_EQ(symlink("../web2/x.html", (web_ + "/sibling.html").c_str()), 0);
    ASSERT_EQ(symlink("sub/in.html", (web_ + "/inside.html").c_str()), 0);
    ASSERT_EQ(symlink(top_.c_str(), (web_ + "/up").c_str()), 0);
    write_file(web_ + "/empty.html", "");
    start();
    struct Case {
        const char *name;
        std::string target; // sent as the request line's URI, as it stands
    };
    const Case refused[] = {
        {"dot-dot", "/../secret.html"},
        {"dot-dot inside", "/sub/../../secret.html"},
        {"dot-dot at the end", "/sub/.."},
        {"encoded dots", "/%2e%2e/secret.html"},
        {"encoded slash", "/..%2fsecret.html"},
        {"no leading slash, sibling name", "_key"},
        {"no leading slash, sibling directory", "2/x.html"},
        {"symlink out of the root", "/out.html"},
        {"symlink to a sibling directory", "/sibling.html"},
        {"symlink to a directory above", "/up/secret.html"},
        {"a directory", "/sub"},
        {"a directory with slash", "/sub/"},
        {"an empty file", "/empty.html"},
        {"absolute URI", "http://127.0.0.1/a.html"},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        HttpClient cl;
        ASSERT_TRUE(cl.connect(agent_.port()));
        ASSERT_TRUE(cl.send("GET " + c.target + " HTTP/1.1\r\n\r\n"));
        HttpResponse r = cl.read_response(program_deadline());
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.code, 404);
        EXPECT_EQ(r.body, "Not found: " + c.target + "\n");
    }
    // curl as a peer, with the path sent as it is written.
    ChildResult r = run_curl({"--path-as-is", agent_.url("/../secret.html")});
    EXPECT_EQ(r.out, "Not found: /../secret.html\n");
    r = run_curl({agent_.url("/%2e%2e/secret.html")});
    EXPECT_EQ(r.out.find("SECRET"), std::string::npos);
    // What stays inside is served, links included.
    EXPECT_EQ(http_get(agent_.port(), "/sub/in.html").body, "IN");
    EXPECT_EQ(http_get(agent_.port(), "/inside.html").body, "IN");
}

TEST_F(HttpServerTest, WebDirectoryOfTheCommandLineWinsOverEtc) {
    PrivateMounts mounts;
    if (!mounts.ok())
        GTEST_SKIP() << mounts.why();
    // /etc/qrx is a private tmpfs of the mount namespace the agent joins.
    const std::string etc = "/proc/" + std::to_string(mounts.pid()) + "/root/etc/qrx/http";
    ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
    write_file(etc + "/both.html", "from etc");
    write_file(etc + "/etc.css", "etc only");
    write_file(web_ + "/both.html", "from -H");
    ChildOptions opt;
    opt.mount_ns_of = mounts.pid();
    start({}, opt);
    EXPECT_EQ(run_curl({agent_.url("/both.html")}).out, "from -H");
    HttpResponse css = http_get(agent_.port(), "/etc.css");
    EXPECT_EQ(css.body, "etc only");
    EXPECT_EQ(css.header("Content-Type"), "text/css");
    // Without a leading slash the name would run on from the directory name ("/etc/qrx/https").
    HttpClient cl;
    ASSERT_TRUE(cl.connect(agent_.port()));
    ASSERT_TRUE(cl.send("GET s/etc.css HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(cl.read_response(program_deadline()).code, 404);
}

int open_descriptors(pid_t pid) {
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr)
        return -1;
    int n = 0;
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

TEST_F(HttpServerTest, ConnectionClosedWithoutARequestLeavesNothing) {
    write_file(web_ + "/a.html", "A");
    start();
    const pid_t pid = agent_.agent().process().pid();
    EXPECT_EQ(http_get(agent_.port(), "/a.html").body, "A");
    const int before = open_descriptors(pid);
    for (int i = 0; i < 50; i++) {
        HttpClient cl;
        ASSERT_TRUE(cl.connect(agent_.port()));
        if (i % 2 == 0) {
            ASSERT_TRUE(cl.send("GET /a.ht"));
        }
    }
    EXPECT_EQ(http_get(agent_.port(), "/a.html").body, "A");
    auto deadline = program_deadline();
    while (open_descriptors(pid) > before && ProcClock::now() < deadline) {
        HttpClient probe; // waits a little on the agent's answer rather than on a clock
        probe.connect(agent_.port());
        probe.send(http_request(agent_.port(), "/a.html"));
        probe.read_response(deadline);
    }
    EXPECT_LE(open_descriptors(pid), before);
}

// A failed accept (here: no descriptor left) is tried again after a pause, not in a busy loop,
// and the server accepts again once descriptors are free.
TEST_F(HttpServerTest, AcceptFailuresAreRetriedAfterAPause) {
    write_file(web_ + "/a.html", "A");
    ChildProcess sh;
    const std::string cmd =
        "ulimit -n 100 && exec " + agent_path() + " -L- -S -s HTTP:127.0.0.1:0 -H " + web_;
    ASSERT_TRUE(sh.start("/bin/sh", {"sh", "-c", cmd}));
    std::string props;
    ASSERT_TRUE(sh.wait_line("Server-Properties: ", &props, program_deadline())) << sh.describe();
    int port = atoi(json_string_member(props, "Port").c_str());
    ASSERT_GT(port, 0);
    std::vector<std::unique_ptr<HttpClient>> held;
    const std::string failure = "HTTP Socket accept failed";
    auto deadline = program_deadline();
    while (sh.err().find(failure) == std::string::npos && ProcClock::now() < deadline &&
           held.size() < 300) {
        auto cl = std::make_unique<HttpClient>();
        ASSERT_TRUE(cl->connect(port));
        held.push_back(std::move(cl));
        sh.pump(5);
    }
    ASSERT_TRUE(sh.wait_error(failure, deadline)) << sh.describe();
    // Three failures need at least two pauses of the retry delay; a busy loop logs them at once.
    auto first = ProcClock::now();
    auto count = [&] {
        size_t n = 0;
        for (size_t at = sh.err().find(failure); at != std::string::npos;
             at = sh.err().find(failure, at + 1))
            n++;
        return n;
    };
    size_t start_cnt = count();
    while (count() < start_cnt + 3 && ProcClock::now() < deadline)
        sh.pump(10);
    ASSERT_GE(count(), start_cnt + 3);
    EXPECT_GE(ProcClock::now() - first, std::chrono::milliseconds(150));
    held.clear();
    EXPECT_EQ(http_get(port, "/a.html").body, "A");
    EXPECT_TRUE(sh.signal(SIGTERM));
    EXPECT_TRUE(sh.wait_exit(program_deadline()));
}

} // namespace
} // namespace qrx_test
