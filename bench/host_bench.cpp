// Throughput of process output through the agent, in one run, for the same 1 MiB of random
// bytes (MB/s are 10^6 bytes per second):
//  - agent_*: a child's standard output (`head -c` of the bytes) through the Processes and
//    Streams services over TCP loopback, read by a client with Streams read; the design paces
//    process output at 1024 bytes every 10 ms, so this route stays near 100 KB/s;
//  - cat_*: `cat` of the bytes into a pipe that this program reads, the reference;
//  - test_streams_*: the bytes written into a createTestStreams pair of the Diagnostics service
//    and read back from its other end, over the same connection: unpaced virtual streams.
// Ratios compare each route with cat. The agent is this build's, started on an ephemeral port of
// 127.0.0.1 in a private network namespace when one can be made.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/protocol_client.h"

namespace {

using qrx_test::Clock;
using qrx_test::json_base64;
using qrx_test::json_quote;
using qrx_test::ProtocolClient;
using qrx_test::Reply;

constexpr size_t kBytes = 1 << 20;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Reads a client-read stream to its end; false on an error or a time-out.
bool read_stream_to_end(ProtocolClient &client, const std::string &id, std::string *data,
                        size_t want = SIZE_MAX) {
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline && data->size() < want) {
        Reply r = client.reply(client.send("Streams", "read", {json_quote(id), "65536"}), deadline);
        if (!r.ok() || r.error(1) != 0)
            return false;
        *data += r.json(0).bytes();
        if (r.json(3).boolean)
            return true;
    }
    return data->size() >= want && want != SIZE_MAX;
}

struct Routes {
    std::string file;
    std::string bytes;
    qrx_test::AgentUnderTest agent;
    ProtocolClient client;
    std::string error;

    bool setup() {
        std::mt19937_64 rng(1);
        bytes.resize(kBytes);
        for (char &ch : bytes)
            ch = static_cast<char>(rng());
        file = qrx_test::make_temp_dir() + "/bytes";
        qrx_test::write_file(file, bytes);
        if (!agent.start()) {
            error = agent.why();
            return false;
        }
        if (!client.connect(agent.port())) {
            error = "cannot connect to the agent";
            return false;
        }
        Reply r = client.call("Streams", "subscribe", {json_quote("ProcessesV1")});
        if (r.error(0) != 0) {
            error = "subscribe: " + r.describe();
            return false;
        }
        return true;
    }

    // Seconds, or a negative number with error set.
    double agent_route() {
        auto t0 = Clock::now();
        Reply r = client.call(
            "ProcessesV1", "start",
            {json_quote(""), json_quote("/usr/bin/head"),
             "[\"head\",\"-c\",\"" + std::to_string(kBytes) + "\"," + json_quote(file) + "]",
             "null", "false"});
        if (r.error(0) != 0) {
            error = "start: " + r.describe();
            return -1;
        }
        std::string got;
        if (!read_stream_to_end(client, r.json(1)["StdOutID"].text, &got) || got != bytes) {
            error = "the agent's route lost or changed bytes (" + std::to_string(got.size()) + ")";
            return -1;
        }
        return seconds_since(t0);
    }

    double cat_route() {
        auto t0 = Clock::now();
        qrx_test::ChildProcess cat;
        qrx_test::ChildOptions opt;
        opt.input_pipe = false;
        if (!cat.start("/bin/cat", {"cat", file}, opt)) {
            error = "cat: " + cat.describe();
            return -1;
        }
        if (!cat.wait_exit(Clock::now() + std::chrono::seconds(60)) || cat.out() != bytes) {
            error = "cat: " + cat.describe();
            return -1;
        }
        return seconds_since(t0);
    }

    double test_streams_route() {
        auto t0 = Clock::now();
        Reply r = client.call("Diagnostics", "createTestStreams", {"65536", "65536"});
        if (r.error(0) != 0) {
            error = "createTestStreams: " + r.describe();
            return -1;
        }
        const std::string in = r.json(1).text;
        const std::string out = r.json(2).text;
        for (const std::string &id : {in, out})
            client.call("Streams", "connect", {json_quote(id)});
        // All writes at once (the agent holds what does not fit yet), and a few reads always
        // in flight, as a client that streams would do it.
        std::vector<std::string> writes;
        const size_t chunk = size_t{32} * 1024;
        for (size_t at = 0; at < bytes.size(); at += chunk) {
            std::string part = bytes.substr(at, chunk);
            writes.push_back(
                client.send("Streams", "write",
                            {json_quote(in), std::to_string(part.size()), json_base64(part)}));
        }
        std::deque<std::string> reads;
        for (int i = 0; i < 4; i++)
            reads.push_back(client.send("Streams", "read", {json_quote(out), "65536"}));
        std::string got;
        while (got.size() < bytes.size()) {
            Reply rd = client.reply(reads.front());
            reads.pop_front();
            if (!rd.ok() || rd.error(1) != 0) {
                error = "test streams: read failed: " + rd.describe();
                return -1;
            }
            got += rd.json(0).bytes();
            reads.push_back(client.send("Streams", "read", {json_quote(out), "65536"}));
        }
        for (const std::string &token : writes) {
            if (client.reply(token).error(0) != 0) {
                error = "test streams: write failed";
                return -1;
            }
        }
        // The reads still queued are answered by the disconnect.
        client.call("Streams", "disconnect", {json_quote(out)});
        for (const std::string &token : reads)
            client.reply(token);
        double s = seconds_since(t0);
        client.call("Diagnostics", "disposeTestStream", {json_quote(in)});
        client.call("Diagnostics", "disposeTestStream", {json_quote(out)});
        if (got != bytes) {
            error = "test streams lost or changed bytes";
            return -1;
        }
        return s;
    }
};

void BM_ProcessOutputRoutes(benchmark::State &state) {
    qrx_test::IsolatedNetwork net; // the agent's discovery stays off the machine's network
    Routes routes;
    if (!routes.setup()) {
        state.SkipWithError(routes.error.c_str());
        return;
    }
    double agent = 0, cat = 0, streams = 0;
    for (auto _ : state) {
        agent = routes.agent_route();
        cat = routes.cat_route();
        streams = routes.test_streams_route();
        if (agent < 0 || cat < 0 || streams < 0) {
            state.SkipWithError(routes.error.c_str());
            break;
        }
        state.SetIterationTime(agent + cat + streams);
    }
    auto mbps = [](double s) { return s > 0 ? kBytes / s / 1e6 : 0; };
    state.counters["agent_MBps"] = mbps(agent);
    state.counters["cat_MBps"] = mbps(cat);
    state.counters["test_streams_MBps"] = mbps(streams);
    state.counters["agent_vs_cat"] = cat > 0 && agent > 0 ? cat / agent : 0;
    state.counters["test_streams_vs_cat"] = cat > 0 && streams > 0 ? cat / streams : 0;
    state.counters["agent_vs_test_streams"] = agent > 0 && streams > 0 ? streams / agent : 0;
}
BENCHMARK(BM_ProcessOutputRoutes)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
