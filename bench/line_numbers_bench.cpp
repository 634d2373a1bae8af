// "mapToSource" over the protocol on the large generated program (bench/dwarf_bench_gen.py,
// built by line_bench into /tmp/qrx_line_bench), started stopped under this build's agent
// through Processes: 1,000 addresses (function entries spread over every unit) sent at once and
// their replies read, beside `addr2line -f -i` on the same link-time addresses in one process.
// Also the cold first answer (a fresh agent and process, one "mapToSource") beside gdb loading
// the file to answer `info line`. Compare ratios; the machine is shared and noisy.
//
// The file is QRX_BENCH_LINES when set.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/services/symbols/line_numbers_test_support.h"
#include "tests/support/protocol_client.h"

namespace {

using qrx_test::AgentUnderTest;
using qrx_test::Clock;
using qrx_test::json_quote;
using qrx_test::ProtocolClient;
using qrx_test::Reply;

constexpr unsigned kLookups = 1000;

std::string bench_file() {
    const char *env = getenv("QRX_BENCH_LINES");
    return env != nullptr ? env : "/tmp/qrx_line_bench/prog";
}

// Link-time entries of text symbols with a size, kLookups of them spread over the file.
std::vector<uint64_t> lookup_addresses(const std::string &path) {
    qrx_test::ChildResult r =
        qrx_test::run_child("/usr/bin/nm", {"nm", "-S", "--defined-only", path}, "",
                            std::chrono::seconds(120));
    std::vector<uint64_t> all;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string a, s, type, name;
        if (f >> a >> s >> type >> name && (type == "T" || type == "t"))
            all.push_back(strtoull(a.c_str(), nullptr, 16));
    }
    std::vector<uint64_t> out;
    for (unsigned i = 0; i < kLookups && !all.empty(); i++)
        out.push_back(all[(all.size() * i) / kLookups]);
    return out;
}


// An agent with the program started stopped under it.
struct Session {
    AgentUnderTest agent;
    ProtocolClient client;
    std::string id;
    uint64_t bias = 0;
    bool start(const std::string &exe) {
        if (!agent.start() || !client.connect(agent.port()))
            return false;
        Reply r = client.call("Processes", "start",
                              {json_quote(""), json_quote(exe), "[" + json_quote(exe) + "]",
                               "null", "true"});
        id = r.json(1)["ID"].text;
        if (id.empty())
            return false;
        qrx_test::Event e;
        if (!client.wait_event("RunControl", "contextSuspended", &e))
            return false;
        bias = linetest::load_bias(id.substr(1), exe);
        return true;
    }
    ~Session() {
        if (!id.empty())
            client.call("RunControl", "terminate", {json_quote(id)});
        client.close();
        agent.stop();
    }
    // Sends every query, then reads the replies; the count of answers with areas.
    unsigned map_all(const std::vector<uint64_t> &addrs) {
        std::vector<std::string> tokens;
        for (uint64_t a : addrs) {
            tokens.push_back(client.send("LineNumbers", "mapToSource",
                                         {json_quote(id), std::to_string(bias + a),
                                          std::to_string(bias + a + 1)}));
        }
        unsigned found = 0;
        for (const std::string &t : tokens) {
            Reply r = client.reply(t);
            found += r.ok() && r.json(1).kind == qrx_test::Json::Array;
        }
        return found;
    }
};

double timed_run(const std::vector<std::string> &argv) {
    const auto start = Clock::now();
    qrx_test::ChildResult r = qrx_test::run_child(argv[0], argv, "", std::chrono::seconds(300));
    if (!r.finished || r.status != 0)
        return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_MapToSource_1000(benchmark::State &state) {
    const std::string exe = bench_file();
    const std::vector<uint64_t> addrs = lookup_addresses(exe);
    Session s;
    if (addrs.empty() || !s.start(exe)) {
        state.SkipWithError("no program or agent");
        return;
    }
    unsigned found = s.map_all(addrs); // the first pass builds the caches
    for (auto _ : state)
        found = s.map_all(addrs);
    state.counters["lookups_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * addrs.size()), benchmark::Counter::kIsRate);
    state.counters["answers"] = found;
}

void BM_Addr2line_1000(benchmark::State &state) {
    const std::string exe = bench_file();
    std::vector<std::string> argv = {"/usr/bin/addr2line", "-f", "-i", "-e", exe};
    for (uint64_t a : lookup_addresses(exe)) {
        char buf[32];
        snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(a));
        argv.push_back(buf);
    }
    for (auto _ : state) {
        const double t = timed_run(argv);
        if (t < 0) {
            state.SkipWithError("addr2line failed");
            return;
        }
        state.SetIterationTime(t);
        state.counters["lookups_per_s"] = kLookups / t;
    }
}

void BM_ColdFirstAnswer(benchmark::State &state) {
    const std::string exe = bench_file();
    const std::vector<uint64_t> addrs = lookup_addresses(exe);
    if (addrs.empty()) {
        state.SkipWithError("no program");
        return;
    }
    for (auto _ : state) {
        Session s;
        if (!s.start(exe)) {
            state.SkipWithError("agent or program did not start");
            return;
        }
        const auto start = Clock::now();
        const unsigned found = s.map_all({addrs[addrs.size() / 2]});
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        state.counters["answers"] = found;
    }
}

void BM_Gdb_InfoLine(benchmark::State &state) {
    const std::vector<std::string> argv = {"/usr/bin/gdb", "-batch", "-nx", "-ex",
                                           "info line gen::u0::f_0_0", bench_file()};
    for (auto _ : state) {
        const double t = timed_run(argv);
        if (t < 0) {
            state.SkipWithError("gdb failed");
            return;
        }
        state.SetIterationTime(t);
    }
}

BENCHMARK(BM_MapToSource_1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Addr2line_1000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ColdFirstAnswer)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Gdb_InfoLine)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
