// Throughput of a FileSystem read of a 256 MiB file, in one run, beside its peers (MB/s are 10^6
// bytes per second):
//  - agent: open, then pipelined 1 MiB reads (8 in flight) through the FileSystem service of
//    this build's agent over TCP loopback, the client offering "ZeroCopy" (binary values come
//    as raw blocks) and decoding every reply; the SHA-256 of what arrived must be the file's;
//  - cat: `cat file > /dev/null`, the cost of reading the file at all;
//  - tcp: the same bytes sent over a bare TCP loopback connection and read by this program.
// Ratios compare the agent with each peer. The agent runs on an ephemeral port of 127.0.0.1 in a
// private network namespace when one can be made.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/protocol_client.h"

namespace {

using qrx_test::Clock;
using qrx_test::json_quote;

constexpr size_t kBytes = 256u << 20;
constexpr size_t kChunk = 1u << 20;
constexpr int kInFlight = 8;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Sha256 {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    Sha256() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx); }
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    void add(const void *data, size_t size) { EVP_DigestUpdate(ctx, data, size); }
    std::string hex() {
        unsigned char md[32];
        unsigned len = 0;
        EVP_DigestFinal_ex(ctx, md, &len);
        std::string s;
        char b[3];
        for (unsigned i = 0; i < len; i++) {
            snprintf(b, sizeof b, "%02x", md[i]);
            s += b;
        }
        return s;
    }
};

// A minimal protocol client for this benchmark: it decodes the wire framing incrementally (so a
// reply of a megabyte costs a pass over its bytes, not one per received piece), offers
// "ZeroCopy" so binary values come as raw blocks, and reads a binary value in either form.
class FastClient {
  public:
    ~FastClient() {
        if (fd_ >= 0)
            close(fd_);
    }
    bool connect_to(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            return false;
        std::vector<std::string> hello;
        if (!next(&hello))
            return false;
        return send({"E", "Locator", "Hello", "[\"ZeroCopy\"]"});
    }
    bool send(const std::vector<std::string> &fields) {
        std::string out;
        for (const std::string &f : fields) {
            for (char ch : f) {
                out += ch;
                if (ch == 3)
                    out += '\0';
            }
            out += '\0';
        }
        out += "\3\1";
        for (size_t off = 0; off < out.size();) {
            ssize_t n = write(fd_, out.data() + off, out.size() - off);
            if (n <= 0)
                return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // The next message, as its fields.
    bool next(std::vector<std::string> *msg) {
        for (;;) {
            if (!done_.empty()) {
                *msg = std::move(done_.front());
                done_.pop_front();
                return true;
            }
            char buf[65536];
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0)
                return false;
            decode(buf, static_cast<size_t>(n));
        }
    }
    // The bytes of a binary value field: "(N)" and raw bytes, or a base64 string.
    static bool binary(const std::string &field, std::string *bytes) {
        bytes->clear();
        if (!field.empty() && field[0] == '(') {
            size_t close_at = field.find(')');
            if (close_at == std::string::npos)
                return false;
            *bytes = field.substr(close_at + 1);
            return bytes->size() == std::stoul(field.substr(1, close_at - 1));
        }
        if (field.size() < 2 || field[0] != '"')
            return false;
        std::string b64 = field.substr(1, field.size() - 2);
        bytes->resize(b64.size() / 4 * 3);
        int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(bytes->data()),
                                reinterpret_cast<const unsigned char *>(b64.data()),
                                static_cast<int>(b64.size()));
        if (n < 0)
            return false;
        size_t pad =
            b64.size() >= 2 ? (b64[b64.size() - 1] == '=') + (b64[b64.size() - 2] == '=') : 0;
        bytes->resize(static_cast<size_t>(n) - pad);
        return true;
    }

  private:
    // A data byte of the current field. Inside a raw binary value ("(N)" and N bytes) every byte
    // is data; elsewhere a zero ends the field.
    void data_byte(char ch) {
        if (raw_left_ > 0) {
            field_ += ch;
            raw_left_--;
            return;
        }
        if (ch == 0) {
            msg_.push_back(field_);
            field_.clear();
            return;
        }
        field_ += ch;
        if (ch == ')' && field_[0] == '(' && field_.find(')') == field_.size() - 1)
            raw_left_ = std::stoul(field_.substr(1));
    }
    void decode(const char *p, size_t n) {
        for (size_t i = 0; i < n;) {
            if (block_left_ > 0) {
                // Raw bytes: a 3 is data.
                if (raw_left_ > 0) {
                    size_t take = std::min({block_left_, n - i, raw_left_});
                    field_.append(p + i, take);
                    raw_left_ -= take;
                    block_left_ -= take;
                    i += take;
                } else {
                    data_byte(p[i++]);
                    block_left_--;
                }
                continue;
            }
            unsigned char b = static_cast<unsigned char>(p[i++]);
            if (state_ == 1) { // after ESC
                state_ = 0;
                if (b == 0) {
                    data_byte('\3');
                } else if (b == 1) {
                    if (!field_.empty())
                        msg_.push_back(field_);
                    field_.clear();
                    done_.push_back(std::move(msg_));
                    msg_.clear();
                } else if (b == 3) {
                    state_ = 2;
                    len_ = 0;
                    shift_ = 0;
                }
                continue;
            }
            if (state_ == 2) { // block length groups
                len_ |= static_cast<size_t>(b & 0x7f) << shift_;
                shift_ += 7;
                if ((b & 0x80) == 0) {
                    state_ = 0;
                    block_left_ = len_;
                }
                continue;
            }
            if (b == 3)
                state_ = 1;
            else
                data_byte(static_cast<char>(b));
        }
    }
    int fd_ = -1;
    int state_ = 0;
    size_t len_ = 0;
    int shift_ = 0;
    size_t block_left_ = 0;
    size_t raw_left_ = 0;
    std::string field_;
    std::vector<std::string> msg_;
    std::deque<std::vector<std::string>> done_;
};

struct Routes {
    std::string dir;
    std::string file;
    std::string sha;
    qrx_test::AgentUnderTest agent;
    FastClient client;
    std::string error;

    bool setup() {
        dir = qrx_test::make_temp_dir();
        file = dir + "/bytes";
        std::mt19937_64 rng(1);
        std::string chunk(kChunk, 0);
        Sha256 h;
        FILE *f = fopen(file.c_str(), "wb");
        if (f == nullptr) {
            error = "cannot write " + file;
            return false;
        }
        for (size_t at = 0; at < kBytes; at += kChunk) {
            for (char &ch : chunk)
                ch = static_cast<char>(rng());
            fwrite(chunk.data(), 1, chunk.size(), f);
            h.add(chunk.data(), chunk.size());
        }
        fclose(f);
        sha = h.hex();
        if (!agent.start()) {
            error = agent.why();
            return false;
        }
        if (!client.connect_to(agent.port())) {
            error = "cannot connect to the agent";
            return false;
        }
        return true;
    }
    ~Routes() { system(("rm -rf '" + dir + "'").c_str()); }

    // The reply to token: its fields after "R" and the token.
    bool reply(const std::string &token, std::vector<std::string> *fields) {
        std::vector<std::string> m;
        while (client.next(&m)) {
            if (m.size() >= 2 && m[0] == "R" && m[1] == token) {
                fields->assign(m.begin() + 2, m.end());
                return true;
            }
        }
        return false;
    }

    // Seconds, or a negative number with error set.
    double agent_route() {
        auto t0 = Clock::now();
        std::vector<std::string> f;
        if (!client.send({"C", "open", "FileSystem", "open", json_quote(file), "1", "null"}) ||
            !reply("open", &f) || f.size() != 2 || !f[0].empty()) {
            error = "open failed: " + std::to_string(f.size()) + (f.empty() ? "" : " " + f[0]);
            return -1;
        }
        const std::string h = f[1];
        Sha256 sum;
        std::deque<std::string> tokens;
        size_t asked = 0;
        size_t got = 0;
        std::string data;
        while (got < kBytes) {
            while (tokens.size() < kInFlight && asked < kBytes) {
                std::string token = std::to_string(asked);
                client.send({"C", token, "FileSystem", "read", h, std::to_string(asked),
                             std::to_string(kChunk)});
                tokens.push_back(token);
                asked += kChunk;
            }
            if (!reply(tokens.front(), &f) || f.size() != 3 || !f[1].empty() ||
                !FastClient::binary(f[0], &data)) {
                error = "read failed";
                return -1;
            }
            tokens.pop_front();
            if (data.size() != kChunk) {
                error = "short read of " + std::to_string(data.size());
                return -1;
            }
            sum.add(data.data(), data.size());
            got += data.size();
        }
        double s = seconds_since(t0);
        client.send({"C", "close", "FileSystem", "close", h});
        reply("close", &f);
        if (sum.hex() != sha) {
            error = "the agent's read changed the bytes";
            return -1;
        }
        return s;
    }

    double cat_route() {
        auto t0 = Clock::now();
        if (system(("cat '" + file + "' > /dev/null").c_str()) != 0) {
            error = "cat failed";
            return -1;
        }
        return seconds_since(t0);
    }

    // The file sent over a bare loopback connection by a thread and read here.
    double tcp_route() {
        int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (ls < 0 || bind(ls, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(ls, 1) != 0 || getsockname(ls, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            error = "bare tcp: cannot listen";
            return -1;
        }
        auto t0 = Clock::now();
        std::thread sender([&] {
            int s = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
            int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
            std::string buf(kChunk, 0);
            ssize_t n;
            while (s >= 0 && fd >= 0 && (n = read(fd, buf.data(), buf.size())) > 0) {
                for (ssize_t off = 0; off < n;) {
                    ssize_t w = write(s, buf.data() + off, static_cast<size_t>(n - off));
                    if (w <= 0)
                        break;
                    off += w;
                }
            }
            if (fd >= 0)
                close(fd);
            if (s >= 0)
                close(s);
        });
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        Sha256 sum;
        size_t got = 0;
        if (c >= 0 && connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            std::string buf(kChunk, 0);
            ssize_t n;
            while ((n = read(c, buf.data(), buf.size())) > 0) {
                sum.add(buf.data(), static_cast<size_t>(n));
                got += static_cast<size_t>(n);
            }
        }
        sender.join();
        double s = seconds_since(t0);
        if (c >= 0)
            close(c);
        close(ls);
        if (got != kBytes || sum.hex() != sha) {
            error = "bare tcp lost or changed bytes";
            return -1;
        }
        return s;
    }
};

void BM_FileSystemReadRoutes(benchmark::State &state) {
    qrx_test::IsolatedNetwork net; // the agent's discovery stays off the machine's network
    Routes routes;
    if (!routes.setup()) {
        state.SkipWithError(routes.error.c_str());
        return;
    }
    double agent = 0, cat = 0, tcp = 0;
    for (auto _ : state) {
        agent = routes.agent_route();
        cat = routes.cat_route();
        tcp = routes.tcp_route();
        if (agent < 0 || cat < 0 || tcp < 0) {
            state.SkipWithError(routes.error.c_str());
            break;
        }
        state.SetIterationTime(agent + cat + tcp);
    }
    auto mbps = [](double s) { return s > 0 ? kBytes / s / 1e6 : 0; };
    state.counters["agent_MBps"] = mbps(agent);
    state.counters["cat_MBps"] = mbps(cat);
    state.counters["tcp_MBps"] = mbps(tcp);
    state.counters["agent_vs_tcp"] = agent > 0 && tcp > 0 ? tcp / agent : 0;
    state.counters["agent_vs_cat"] = agent > 0 && cat > 0 ? cat / agent : 0;
}
BENCHMARK(BM_FileSystemReadRoutes)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
