// TLS: certificate generation, the accepted-certificate check, and TLS channels between our own
// ends and against the openssl command as the other peer.
//
// The certificate directory is a fixed system path, so every test here runs again in a child
// process inside a private mount namespace with an empty tmpfs over /etc/qrx: the machine's /etc
// is never touched.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <spawn.h>
#include <signal.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <random>

#include "framework/ssl_cert.h"
#include "tests/framework/channel_tcp_test_support.h"

extern char **environ;

using namespace tcp_test;

namespace {

bool in_private_etc() {
    return getenv("QRX_TEST_PRIVATE_ETC") != nullptr;
}

// Runs the current test again in a child copy of this program inside a private mount namespace
// whose /etc/qrx is an empty tmpfs (when /etc/qrx does not exist, /etc is overlaid first so the
// directory can be made there). Returns the child's exit status.
int rerun_in_private_etc() {
    const ::testing::TestInfo *ti = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string(ti->test_suite_name()) + "." + ti->name();
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        return -1;
    self[n] = 0;
    char tmpl[] = "/tmp/qrx_etc_XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return -1;
    const char *script =
        "set -e\n"
        "mount --make-rprivate /\n"
        "if [ ! -d /etc/qrx ]; then\n"
        "  mount -t tmpfs tmpfs \"$1\"\n"
        "  mkdir \"$1/upper\" \"$1/work\"\n"
        "  mount -t overlay overlay -o \"lowerdir=/etc,upperdir=$1/upper,workdir=$1/work\" /etc\n"
        "  mkdir /etc/qrx\n"
        "fi\n"
        "mount -t tmpfs -o mode=0755 tmpfs /etc/qrx\n"
        "export QRX_TEST_PRIVATE_ETC=1\n"
        "exec \"$2\" \"--gtest_filter=$3\"\n";
    std::vector<std::string> args = {"unshare", "-m", "sh", "-c", script, "sh", tmpl, self, filter};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    int status = -1;
    if (posix_spawnp(&pid, "unshare", nullptr, nullptr, argv.data(), environ) == 0) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    rmdir(tmpl);
    return status;
}

// Outside the namespace: runs this test inside one and reports its result.
#define IN_PRIVATE_ETC()                                                                           \
    do {                                                                                           \
        if (!in_private_etc()) {                                                                   \
            ASSERT_EQ(rerun_in_private_etc(), 0) << "failed in its private mount namespace";       \
            return;                                                                                \
        }                                                                                          \
    } while (0)

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_text(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

std::string run_output(const std::string &cmd, int *status = nullptr) {
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    if (status != nullptr)
        *status = st;
    return out;
}

X509 *load_cert(const std::string &path) {
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr)
        return nullptr;
    X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    return x;
}

// A key and self-signed certificate made by the openssl command, unknown to our side.
void make_foreign_cert(const std::string &key, const std::string &cert, const char *cn = "other") {
    int st = -1;
    std::string out = run_output("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" +
                                     std::string(cn) + " -keyout " + key + " -out " + cert,
                                 &st);
    ASSERT_EQ(st, 0) << out;
}

// The openssl command as a peer: a child process whose standard input is a pipe that stays open
// (so it never sees the end of its input) and whose output goes to a file.
struct OpensslPeer {
    pid_t pid = -1;
    int stdin_fd = -1;
    std::string dir;
    std::string out_path;

    bool start(const std::vector<std::string> &args, const std::string &input) {
        char tmpl[] = "/tmp/qrx_ossl_XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return false;
        dir = tmpl;
        out_path = dir + "/out";
        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0)
            return false;
        stdin_fd = p[1];
        if (write(p[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
            close(p[0]);
            return false;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[0], 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<std::string> all = {"openssl"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int r = posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(p[0]);
        return r == 0;
    }
    std::string output() const { return read_file(out_path); }
    bool has(const std::string &s) const { return output().find(s) != std::string::npos; }
    bool exited() {
        int st;
        if (pid > 0 && waitpid(pid, &st, WNOHANG) == pid)
            pid = -1;
        return pid < 0;
    }
    ~OpensslPeer() {
        if (stdin_fd >= 0)
            close(stdin_fd);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty()) {
            EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
        }
    }
};

class SslTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!in_private_etc())
            return;
        ini_framework_for_tests();
        char tmpl[] = "/tmp/qrx_ssl_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        if (!dir.empty()) {
            ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
        }
    }
    std::string dir;
};

const std::string ssl_dir = SSL_CERT_DIR;

TEST_F(SslTest, GeneratedKeyAndCertificate) {
    IN_PRIVATE_ETC();
    ASSERT_EQ(generate_ssl_certificate(), 0);
    struct stat st;
    ASSERT_EQ(stat(ssl_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char *f : {"/local.priv", "/local.cert"}) {
        ASSERT_EQ(stat((ssl_dir + f).c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }

    int status = -1;
    std::string text =
        run_output("openssl x509 -noout -text -in " + ssl_dir + "/local.cert", &status);
    ASSERT_EQ(status, 0) << text;
    char host[257] = {};
    ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
    for (std::string want :
         {std::string("Version: 3 (0x2)"), std::string("Serial Number: 1 (0x1)"),
          std::string("Signature Algorithm: sha256WithRSAEncryption"),
          std::string("Issuer: CN = QRX"), "Subject: CN = " + std::string(host),
          std::string("Public-Key: (2048 bit)"), std::string("Exponent: 65537 (0x10001)")}) {
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    }
    // The key is a valid unencrypted PKCS#8 key and belongs to the certificate.
    std::string key_text = read_file(ssl_dir + "/local.priv");
    EXPECT_EQ(key_text.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    std::string check =
        run_output("openssl pkey -noout -check -in " + ssl_dir + "/local.priv", &status);
    EXPECT_EQ(status, 0) << check;
    EXPECT_EQ(run_output("openssl pkey -pubout -in " + ssl_dir + "/local.priv"),
              run_output("openssl x509 -noout -pubkey -in " + ssl_dir + "/local.cert"));

    // Valid for exactly ten years of 365 days from now.
    X509 *cert = load_cert(ssl_dir + "/local.cert");
    ASSERT_NE(cert, nullptr);
    int days = 0, secs = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
    EXPECT_EQ(static_cast<long>(days) * 86400 + secs, 315360000L);
    EXPECT_LE(X509_cmp_current_time(X509_get0_notBefore(cert)), 0);
    X509_free(cert);

    // A second run replaces both, and a key file left with loose permissions ends as 0600.
    ASSERT_EQ(chmod((ssl_dir + "/local.priv").c_str(), 0644), 0);
    ASSERT_EQ(generate_ssl_certificate(), 0);
    EXPECT_NE(read_file(ssl_dir + "/local.priv"), key_text);
    ASSERT_EQ(stat((ssl_dir + "/local.priv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SslTest, GenerationFailureIsReported) {
    IN_PRIVATE_ETC();
    write_text(ssl_dir, "not a directory");
    ::testing::internal::CaptureStderr();
    int r = generate_ssl_certificate();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, -1);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(err.rfind("Cannot create SSL certificate: ", 0), 0u) << err;
    EXPECT_NE(err.find(ssl_dir), std::string::npos) << err;
}

TEST_F(SslTest, AcceptedCertificates) {
    IN_PRIVATE_ETC();
    make_foreign_cert(dir + "/a.key", dir + "/a.pem", "a");
    make_foreign_cert(dir + "/b.key", dir + "/b.pem", "b");
    X509 *a = load_cert(dir + "/a.pem");
    X509 *b = load_cert(dir + "/b.pem");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::string a_pem = read_file(dir + "/a.pem");
    std::string b_pem = read_file(dir + "/b.pem");

    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> files; // name in SSL_CERT_DIR, text
        bool a_accepted;
        const char *log_line; // expected in the log when a is refused
    };
    std::vector<Case> cases = {
        {"no directory", {}, false, "Cannot read certificate " SSL_CERT_DIR ": No such file"},
        {"a listed", {{"a.cert", a_pem}, {"b.cert", b_pem}}, true, nullptr},
        {"only b", {{"b.cert", b_pem}}, false, "Authentication failure: invalid certificate"},
        {"named exactly .cert", {{".cert", a_pem}}, true, nullptr},
        {"no .cert suffix",
         {{"cert", a_pem}, {"a.pem", a_pem}, {"a.cert.bak", a_pem}},
         false,
         "Authentication failure: invalid certificate"},
        {"unreadable file",
         {{"bad.cert", "garbage"}},
         false,
         "Cannot read certificate " SSL_CERT_DIR "/bad.cert"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(system("rm -rf " SSL_CERT_DIR), 0);
        if (std::string(k.name) != "no directory") {
            ASSERT_EQ(mkdir(SSL_CERT_DIR, 0700), 0);
        }
        for (const auto &f : k.files)
            write_text(ssl_dir + "/" + f.first, f.second);
        LogCapture case_log(0);
        EXPECT_EQ(ssl_certificate_accepted(a), k.a_accepted ? 1 : 0);
        if (k.log_line != nullptr) {
            EXPECT_TRUE(case_log.contains(k.log_line)) << case_log.text();
        } else {
            EXPECT_EQ(case_log.text(), "");
        }
    }
    X509_free(a);
    X509_free(b);
}

// Both ends are ours, with the same key and certificate: commands, large messages and file
// data pass over TLS.
TEST_F(SslTest, ChannelsExchangeCommandsOverTls) {
    IN_PRIVATE_ETC();
    ASSERT_EQ(generate_ssl_certificate(), 0);
    LogCapture log;
    TestServer server("SSL:127.0.0.1:0");
    ASSERT_NE(server.server, nullptr) << errno_to_str(errno);
    TestClient client("SSL:127.0.0.1:" + server.port);
    ASSERT_TRUE(client.wait_connected()) << log.text();
    EXPECT_STREQ(client.chan->peer_name, ("SSL:127.0.0.1:" + server.port).c_str());
    ASSERT_TRUE(run_until([&] { return server.connected == 1; }));
    EXPECT_EQ(std::string(server.accepted.at(0)->peer_name).rfind("SSL:127.0.0.1:", 0), 0u);

    std::vector<Reply> replies(16);
    for (size_t i = 0; i < replies.size(); i++) {
        send_test_command(client.chan, "echo", {"\"tls " + std::to_string(i) + "\""}, &replies[i]);
    }
    ASSERT_TRUE(run_until([&] { return replies.back().done; }));
    for (size_t i = 0; i < replies.size(); i++) {
        EXPECT_EQ(replies[i].fields.at(1), "\"tls " + std::to_string(i) + "\"");
    }

    std::string data(3 << 20, '\0');
    std::mt19937 rng(3);
    uint32_t sum = 0;
    for (char &ch : data) {
        ch = static_cast<char>(rng() & 0xFF);
        sum += static_cast<unsigned char>(ch);
    }
    Reply big;
    protocol_send_command(client.chan, "Test", "size", Reply::handler, &big);
    write_block_stream(&client.chan->out, data.data(), data.size());
    write_stream(&client.chan->out, MARKER_EOM);
    ASSERT_TRUE(run_until([&] { return big.done; }, 30000));
    ASSERT_EQ(big.fields.size(), 3u);
    EXPECT_EQ(big.fields[1], std::to_string(data.size()));
    EXPECT_EQ(big.fields[2], std::to_string(sum));

    // File data cannot be spliced under TLS: it is copied, and arrives intact.
    std::string file(100000, 'f');
    write_text(dir + "/file", file);
    Reply spliced;
    send_test_command(client.chan, "splice", {"\"" + dir + "/file\"", "100000"}, &spliced);
    ASSERT_TRUE(run_until([&] { return spliced.done; }));
    EXPECT_TRUE(spliced.fields.at(1) == file);
    EXPECT_FALSE(log.contains("Authentication failure")) << log.text();
}

TEST_F(SslTest, ContextIsRetriedAfterMissingCertificate) {
    IN_PRIVATE_ETC();
    LogCapture log(0);
    TestServer server("SSL:127.0.0.1:0");
    ASSERT_NE(server.server, nullptr);
    {
        TestClient client("SSL:127.0.0.1:" + server.port);
        ASSERT_TRUE(run_until([&] { return client.connect_error >= 0; }));
        EXPECT_NE(client.connect_error, 0);
        EXPECT_STREQ(errno_to_str(client.connect_error), "Cannot read SSL certificate");
        EXPECT_TRUE(log.contains("Cannot read SSL certificate " SSL_CERT_DIR "/local.priv"))
            << log.text();
        // The accepted side cannot make its channel either, and closes the socket.
        ASSERT_TRUE(run_until(
            [&] { return log.contains("Cannot create channel for accepted connection"); }));
    }
    ASSERT_EQ(generate_ssl_certificate(), 0);
    TestClient client("SSL:127.0.0.1:" + server.port);
    ASSERT_TRUE(client.wait_connected()) << log.text();
}

struct PeerCase {
    const char *name;
    std::vector<std::string> args; // extra s_client arguments
    bool accepted;
    const char *version; // what s_client reports for an accepted handshake
};

// openssl s_client as the peer of our server: accepted certificates and protocol versions
// 1.2 and 1.3 complete the handshake and talk the protocol; an unknown certificate and
// versions below 1.2 are refused.
TEST_F(SslTest, OpensslClientAgainstOurServer) {
    IN_PRIVATE_ETC();
    ASSERT_EQ(generate_ssl_certificate(), 0);
    make_foreign_cert(dir + "/other.key", dir + "/other.pem");
    LogCapture log;
    TestServer server("SSL:127.0.0.1:0");
    ASSERT_NE(server.server, nullptr);
    const std::string own_cert = ssl_dir + "/local.cert";
    const std::string own_key = ssl_dir + "/local.priv";
    std::vector<PeerCase> cases = {
        {"TLS 1.3", {"-tls1_3", "-cert", own_cert, "-key", own_key}, true, "TLSv1.3"},
        {"TLS 1.2", {"-tls1_2", "-cert", own_cert, "-key", own_key}, true, "TLSv1.2"},
        {"unknown certificate",
         {"-cert", dir + "/other.pem", "-key", dir + "/other.key"},
         false,
         nullptr},
        {"no certificate", {}, false, nullptr},
        {"TLS 1.1",
         {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", "-cert", own_cert, "-key", own_key},
         false,
         nullptr},
    };
    for (const PeerCase &k : cases) {
        SCOPED_TRACE(k.name);
        int closed_before = server.disconnected;
        size_t log_before = log.text().size();
        std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + server.port,
                                         "-ign_eof", "-nocommands"};
        args.insert(args.end(), k.args.begin(), k.args.end());
        OpensslPeer peer;
        std::string input = hello("[]") + msg({"C", "1", "Test", "echo", "\"over tls\""});
        if (std::string(k.name) == "TLS 1.1")
            setenv("OPENSSL_CONF", "/dev/null", 1);
        ASSERT_TRUE(peer.start(args, input));
        unsetenv("OPENSSL_CONF");
        std::string reply = msg({"R", "1", "", "\"over tls\""});
        if (k.accepted) {
            ASSERT_TRUE(run_until([&] { return peer.has(reply) || peer.exited(); }, 20000))
                << peer.output();
            EXPECT_TRUE(peer.has(server_hello())) << peer.output();
            EXPECT_TRUE(peer.has(reply)) << peer.output();
            EXPECT_TRUE(peer.has(k.version)) << peer.output();
        } else {
            // Our server closes the connection; the peer never sees the protocol.
            ASSERT_TRUE(run_until(
                [&] { return server.disconnected > closed_before || peer.exited(); }, 20000))
                << log.text();
            ASSERT_TRUE(run_until([&] { return peer.exited(); }, 20000)) << peer.output();
            EXPECT_FALSE(peer.has("Locator")) << peer.output();
            std::string new_log = log.text().substr(log_before);
            if (std::string(k.name) == "unknown certificate") {
                EXPECT_NE(new_log.find("Authentication failure: invalid certificate"),
                          std::string::npos)
                    << new_log;
            }
            EXPECT_NE(new_log.find("Can't SSL_"), std::string::npos) << new_log;
        }
    }
}

// Our client against openssl s_server: a server with an accepted certificate gets our Hello; one
// with an unknown certificate is refused.
TEST_F(SslTest, OurClientAgainstOpensslServer) {
    IN_PRIVATE_ETC();
    ASSERT_EQ(generate_ssl_certificate(), 0);
    make_foreign_cert(dir + "/other.key", dir + "/other.pem");
    struct Case {
        const char *name;
        std::string cert, key;
        bool accepted;
    };
    std::vector<Case> cases = {
        {"accepted", ssl_dir + "/local.cert", ssl_dir + "/local.priv", true},
        {"unknown", dir + "/other.pem", dir + "/other.key", false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        LogCapture log(0);
        OpensslPeer server;
        ASSERT_TRUE(server.start(
            {"s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-cert", k.cert, "-key", k.key},
            ""));
        std::string port;
        ASSERT_TRUE(run_until([&] {
            std::string out = server.output();
            size_t p = out.find("ACCEPT 127.0.0.1:");
            if (p == std::string::npos)
                return false;
            size_t e = out.find('\n', p);
            if (e == std::string::npos)
                return false;
            port = out.substr(p + 17, e - p - 17);
            return true;
        }));
        TestClient client("SSL:127.0.0.1:" + port);
        ASSERT_TRUE(run_until([&] { return client.connect_error >= 0; }));
        ASSERT_EQ(client.connect_error, 0);
        if (k.accepted) {
            ASSERT_TRUE(run_until([&] { return server.has("Locator"); }, 20000)) << server.output();
            const char want[] = "E\0Locator\0Hello\0[\"ZeroCopy\"]\0";
            EXPECT_TRUE(server.has(std::string(want, sizeof(want) - 1))) << server.output();
        } else {
            ASSERT_TRUE(run_until([&] { return client.disconnected; }, 20000)) << log.text();
            EXPECT_TRUE(log.contains("Authentication failure: invalid certificate")) << log.text();
            EXPECT_FALSE(server.has("Locator")) << server.output();
        }
    }
}

} // namespace
