// JSON read and write throughput on three documents of the protocol, beside nlohmann-json on the
// same text: a context-properties object, a list of 1,000 peers and a 1 MiB binary value.
//
// Our reader streams: it reads each member into the caller's variables (as command handlers
// do) and builds no tree; nlohmann parses the same text into a tree. Our writer writes into a
// 16 KB window, as the channel output buffers offer one; nlohmann dumps a tree built beforehand.
// For the binary value our side decodes and encodes base64, nlohmann only unescapes/escapes the
// string, so that pair measures different work on the same text.
//
// Every reader's result is checked against the document it read (ours: the members read; nlohmann:
// the tree), outside the timed loop; a benchmark whose reader got it wrong fails with an error.
// At the end the ratios of our throughput to nlohmann's are printed, pair by pair.
//
// Run: build/<dir>/bench/json_bench   (bytes_per_second is the text size per iteration)
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/events.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/streams.h"
#include "framework/trap.h"

namespace {

// ---- Documents ---------------------------------------------------------------------------------

struct ContextProps {
    // Order is part of the contract: make_context fills this aggregate by position, so a member
    // added or moved here needs the same change there. A new member also needs a line in
    // operator== and an entry in the matching table, or nothing writes, reads or checks it.
    std::string id, parent_id, process_id, name, rc_group, bp_group, symbols_group, state;
    bool can_suspend, can_resume_bool, has_state, is_container, can_terminate, can_detach;
    long can_resume, word_size, pid;
    double load;
};

// Filled by position in make_peers. All members are strings, so two swapped there would still
// compile.
struct Peer {
    std::string id, service_manager_id, agent_id, name, os_name, transport, host, port;
};

// This decides whether our reader got the context right, so a member left out here could be
// misread unnoticed. The exact comparison of load is sound because the sample's 0.125 is a power
// of two, which both binary and short decimal text hold exactly.
bool operator==(const ContextProps &a, const ContextProps &b) {
    return a.id == b.id && a.parent_id == b.parent_id && a.process_id == b.process_id &&
           a.name == b.name && a.rc_group == b.rc_group && a.bp_group == b.bp_group &&
           a.symbols_group == b.symbols_group && a.state == b.state &&
           a.can_suspend == b.can_suspend && a.can_resume_bool == b.can_resume_bool &&
           a.has_state == b.has_state && a.is_container == b.is_container &&
           a.can_terminate == b.can_terminate && a.can_detach == b.can_detach &&
           a.can_resume == b.can_resume && a.word_size == b.word_size && a.pid == b.pid &&
           a.load == b.load;
}

bool operator==(const Peer &a, const Peer &b) {
    return a.id == b.id && a.service_manager_id == b.service_manager_id &&
           a.agent_id == b.agent_id && a.name == b.name && a.os_name == b.os_name &&
           a.transport == b.transport && a.host == b.host && a.port == b.port;
}

ContextProps make_context() {
    return {"P4711.4712", "P4711", "P4711", "worker-thread-3",
            "P4711",      "P4711", "P4711", "Suspended",
            true,         true,    true,    false,
            true,         true,    63,      8,
            4712,         0.125};
}

std::vector<Peer> make_peers() {
    std::vector<Peer> peers;
    for (int i = 0; i < 1000; i++) {
        // Splits the index over the last two octets so that each host differs and stays in range:
        // i = 0 ends in 0.1, i = 249 in 0.250, i = 250 in 1.1 and i = 999 in 3.250.
        std::string host = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        // The quotation marks inside the name are deliberate input: each peer makes the writers
        // escape and the readers unescape, so neither side handles only plain text.
        peers.push_back({"TCP:" + host + ":1534", "SM-" + std::to_string(100000 + i),
                         "3f1e2d4c-" + std::to_string(7000 + i), "qrx agent \"" + host + "\"",
                         "Linux 6.1.0-18-amd64", "TCP", host, "1534"});
    }
    return peers;
}

std::string make_binary() {
    std::string data(1 << 20, 0);
    // The fixed seed gives the same bytes in each run, so runs can be compared.
    uint32_t x = 12345;
    for (char &c : data) {
        // A linear congruential step that relies on unsigned 32-bit wrap-around. The first one
        // yields 3554416254, whose top byte is 211. The top byte is taken because the low bits of
        // such a generator repeat after very short periods.
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

// ---- Our writer --------------------------------------------------------------------------------

// An output stream with a 16 KB window that drains into a string, like a channel's buffers.
struct WindowSink {
    // Its cur and end point into this object's own win, so a copied sink would go on writing into
    // the window of the one it was copied from. Pass it by pointer or reference.
    OutputStream out{};
    std::string data;
    unsigned char win[16384];

    WindowSink() {
        // Drains before adding the byte: what is in the window was written earlier and must come
        // first in data. The byte itself goes straight to the string, so the window is left empty.
        out.write = [](OutputStream *s, int v) {
            WindowSink *w = self(s);
            w->drain();
            w->data.push_back(static_cast<char>(v));
        };
        // Same order as for a single byte: the window goes out first, then the block is appended
        // directly, whatever its length, without passing through the window.
        out.write_block = [](OutputStream *s, const char *b, size_t n) {
            WindowSink *w = self(s);
            w->drain();
            w->data.append(b, n);
        };
        reset();
    }
    static WindowSink *self(OutputStream *s) { return reinterpret_cast<WindowSink *>(s); }
    // Rewinds without saving, so bytes not yet drained are lost. The window is empty when cur
    // equals win, and end is one past its last byte.
    void reset() {
        out.cur = win;
        out.end = win + sizeof(win);
    }
    // Moves the cur - win pending bytes to data and empties the window. On an empty window it
    // appends nothing, so an extra call does no harm.
    void drain() {
        data.append(reinterpret_cast<char *>(win), static_cast<size_t>(out.cur - win));
        reset();
    }
    // Drops both the collected text and anything pending, so that each iteration of our_write
    // starts from an empty document.
    void clear() {
        data.clear();
        reset();
    }
};
// self() casts the stream's address to the sink's, which works only while out is the first member.
static_assert(offsetof(WindowSink, out) == 0);

// Member tables: the writer and the reader of each document go through the same names.
template <typename T, typename V> struct Field {
    const char *name;
    // A pointer to member, applied as obj.*f.member, so one loop can serve each member of type V
    // in T.
    V T::*member;
};
// The order here is the order in which the writer emits the members. The reader finds them by name
// and does not depend on it.
const Field<ContextProps, std::string> context_strings[] = {
    {"ID", &ContextProps::id},
    {"ParentID", &ContextProps::parent_id},
    {"ProcessID", &ContextProps::process_id},
    {"Name", &ContextProps::name},
    {"RCGroup", &ContextProps::rc_group},
    {"BPGroup", &ContextProps::bp_group},
    {"SymbolsGroup", &ContextProps::symbols_group},
    {"State", &ContextProps::state},
};
// CanResumeAll is the flag can_resume_bool. CanResume, in the next table, is a separate number, 63
// in the sample.
const Field<ContextProps, bool> context_bools[] = {
    {"CanSuspend", &ContextProps::can_suspend},
    {"CanResumeAll", &ContextProps::can_resume_bool},
    {"HasState", &ContextProps::has_state},
    {"IsContainer", &ContextProps::is_container},
    {"CanTerminate", &ContextProps::can_terminate},
    {"CanDetach", &ContextProps::can_detach},
};
const Field<ContextProps, long> context_longs[] = {
    {"CanResume", &ContextProps::can_resume},
    {"WordSize", &ContextProps::word_size},
    {"PID", &ContextProps::pid},
};
const Field<Peer, std::string> peer_strings[] = {
    {"ID", &Peer::id},
    {"ServiceManagerID", &Peer::service_manager_id},
    {"AgentID", &Peer::agent_id},
    {"Name", &Peer::name},
    {"OSName", &Peer::os_name},
    {"TransportName", &Peer::transport},
    {"Host", &Peer::host},
    {"Port", &Peer::port},
};

// Puts the comma before a name rather than after a value, so no caller has to know which member is
// last. The caller sets *first to true once per object.
void write_name(OutputStream *out, const char *name, bool *first) {
    if (!*first)
        write_stream(out, ',');
    *first = false;
    json_write_string(out, name);
    write_stream(out, ':');
}

// N is deduced from the array, so a table can grow without a count to update. Values pass through
// c_str(), so a string with a zero byte inside would be cut there; the sample strings have none.
template <typename T, size_t N>
void write_strings(OutputStream *out, const T &obj, const Field<T, std::string> (&fields)[N],
                   bool *first) {
    for (const auto &f : fields) {
        write_name(out, f.name, first);
        json_write_string(out, (obj.*f.member).c_str());
    }
}

void write_context(OutputStream *out, const ContextProps &c) {
    // One flag serves all the tables and Load, which keeps the commas right where one table ends
    // and the next begins.
    bool first = true;
    write_stream(out, '{');
    write_strings(out, c, context_strings, &first);
    for (const auto &f : context_bools) {
        write_name(out, f.name, &first);
        json_write_boolean(out, c.*f.member);
    }
    for (const auto &f : context_longs) {
        write_name(out, f.name, &first);
        json_write_long(out, c.*f.member);
    }
    // The only double, so it has no table. The name is spelled out again in read_context_member
    // and context_tree_ok, and the three must agree.
    write_name(out, "Load", &first);
    json_write_double(out, c.load);
    write_stream(out, '}');
}

void write_peers(OutputStream *out, const std::vector<Peer> &peers) {
    write_stream(out, '[');
    for (size_t i = 0; i < peers.size(); i++) {
        if (i > 0)
            write_stream(out, ',');
        // Fresh for each peer, since each object starts its own run of commas.
        bool first = true;
        write_stream(out, '{');
        write_strings(out, peers[i], peer_strings, &first);
        write_stream(out, '}');
    }
    write_stream(out, ']');
}

void write_binary(OutputStream *out, const std::string &data) {
    json_write_binary(out, data.data(), data.size());
}

template <typename W> std::string our_text(W &&writer) {
    WindowSink sink;
    writer(&sink.out);
    // Collects what is still in the window. A document shorter than 16,384 bytes may be there in
    // full, and without this step its text could come back empty.
    sink.drain();
    return sink.data;
}

// ---- Our reader --------------------------------------------------------------------------------

void read_std_string(InputStream *inp, std::string *s) {
    char buf[256];
    // The buffer also needs room for the terminator, so at most 255 characters are accepted. A
    // returned length of 256 or more means the text did not fit, and it raises an error instead of
    // storing a truncated value. A negative length gives an empty string.
    int n = json_read_string(inp, buf, sizeof(buf));
    if (n >= static_cast<int>(sizeof(buf))) {
        exception(ERR_BUFFER_OVERFLOW);
    }
    s->assign(buf, n < 0 ? 0 : static_cast<size_t>(n));
}

// A linear search, which suits tables of three to eight entries. An unknown name gives nullptr,
// and the callers then try the next table or skip the value.
template <typename T, typename V, size_t N>
const Field<T, V> *find_field(const Field<T, V> (&fields)[N], const char *name) {
    for (const auto &f : fields) {
        if (strcmp(f.name, name) == 0)
            return &f;
    }
    return nullptr;
}

// Called by json_read_struct for a member whose value is still unread, so every branch has to
// consume exactly one value. The tables are tried in turn and the first match wins; a name must
// therefore appear in only one of them.
void read_context_member(InputStream *inp, const char *name, void *arg) {
    auto *c = static_cast<ContextProps *>(arg);
    if (auto *f = find_field(context_strings, name)) {
        read_std_string(inp, &(c->*f->member));
    } else if (auto *b = find_field(context_bools, name)) {
        c->*b->member = json_read_boolean(inp) != 0;
    } else if (auto *l = find_field(context_longs, name)) {
        c->*l->member = json_read_long(inp);
    } else if (strcmp(name, "Load") == 0) {
        c->load = json_read_double(inp);
    } else {
        // An unknown member still has to be read past, or the parser would go on in the middle of
        // its value.
        json_skip_object(inp);
    }
}

void read_peer_member(InputStream *inp, const char *name, void *arg) {
    auto *p = static_cast<Peer *>(arg);
    if (auto *f = find_field(peer_strings, name)) {
        read_std_string(inp, &(p->*f->member));
    } else {
        json_skip_object(inp);
    }
}

void read_peer(InputStream *inp, void *arg) {
    auto *peers = static_cast<std::vector<Peer> *>(arg);
    // The peer is added first and filled in place, which avoids copying its strings. The pointer
    // to back() stays valid because nothing else is added to the vector while this object is read.
    peers->emplace_back();
    json_read_struct(inp, read_peer_member, &peers->back());
}

// Throughput in bytes per second of each benchmark that ran, by name, for the ratio table.
std::map<std::string, double> rates;

// Times the state's loop as a whole (wall clock, one thread) and records the rate.
struct RateTimer {
    benchmark::State &state;
    std::string name;
    size_t bytes_per_iteration = 0;
    // The clock starts when the timer is constructed, so a timer belongs to one run of one
    // benchmark function.
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    RateTimer(benchmark::State &s, const char *n) : state(s), name(n) {}
    void finish() {
        double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The library may call a benchmark several times while it settles the iteration count;
        // each good run overwrites the rate, so the last one stays. For example, 500 iterations of
        // 2,000 bytes in 0.01 s store 100,000,000, which main prints as 100.0. A run with an error
        // stores nothing.
        if (secs > 0 && !state.error_occurred())
            rates[name] = static_cast<double>(state.iterations() * bytes_per_iteration) / secs;
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_iteration));
    }
};

// check() tells whether what the last read produced is the document.
template <typename R, typename C>
void our_read(benchmark::State &state, const char *name, const std::string &text, R &&reader,
              C &&check) {
    RateTimer timer(state, name);
    timer.bytes_per_iteration = text.size();
    for (auto _ : state) {
        ByteArrayInputStream buf;
        // Reading uses up the stream, so each iteration opens a new one over the same text.
        InputStream *inp = create_byte_array_input_stream(&buf, text.data(), text.size());
        Trap trap{};
        // The readers report bad input by raising an exception, as read_std_string does; the trap
        // turns that into false here. The early return also passes over finish(), so a failed read
        // leaves no rate.
        if (!trap_run(&trap, [&] { reader(inp); })) {
            state.SkipWithError("read failed");
            return;
        }
    }
    // Looks at what the last iteration left behind. It has to run before finish(), which leaves
    // out the rate once an error is set.
    if (!check())
        state.SkipWithError("the reader's result differs from the document");
    timer.finish();
}

template <typename W> void our_write(benchmark::State &state, const char *name, W &&writer) {
    RateTimer timer(state, name);
    WindowSink sink;
    for (auto _ : state) {
        sink.clear();
        writer(&sink.out);
        sink.drain();
        // The size is known only after the text is written and drained, so it is set inside the
        // loop; it is the same each time because the document does not change.
        timer.bytes_per_iteration = sink.data.size();
        benchmark::DoNotOptimize(sink.data.data());
    }
    timer.finish();
}

// check(doc) tells whether the tree holds the document.
template <typename C>
void peer_read(benchmark::State &state, const char *name, const std::string &text, C &&check) {
    RateTimer timer(state, name);
    timer.bytes_per_iteration = text.size();
    nlohmann::json doc;
    for (auto _ : state) {
        // The tree outlives the loop so that the last one can be checked. Assigning it also frees
        // the previous iteration's tree, so that cost is part of the measured time.
        doc = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(doc);
    }
    if (!check(doc))
        state.SkipWithError("nlohmann's tree differs from the document");
    timer.finish();
}

void peer_write(benchmark::State &state, const char *name, const std::string &text) {
    RateTimer timer(state, name);
    nlohmann::json doc = nlohmann::json::parse(text);
    for (auto _ : state) {
        std::string out = doc.dump();
        // Counts dump's own output. The library sorts object keys by name, so this text need not
        // equal the parsed one byte for byte.
        timer.bytes_per_iteration = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    timer.finish();
}

// ---- Registration ------------------------------------------------------------------------------

struct Documents {
    ContextProps context = make_context();
    std::vector<Peer> peers = make_peers();
    std::string binary = make_binary();
    std::string context_text, peers_text, binary_text;
};

Documents &documents() {
    // Built on first use by main, after the event queue; intentionally never destroyed (the
    // benchmark library may still run at exit).
    static Documents *d = [] {
        auto *docs = new Documents;
        // Our writer produces the text that both readers parse. The tree checks compare nlohmann's
        // result with the source values, not with our reader's, so they also test what our writer
        // wrote.
        docs->context_text = our_text([&](OutputStream *o) { write_context(o, docs->context); });
        docs->peers_text = our_text([&](OutputStream *o) { write_peers(o, docs->peers); });
        docs->binary_text = our_text([&](OutputStream *o) { write_binary(o, docs->binary); });
        return docs;
    }();
    return *d;
}

// The tree of a context-properties text holds the properties.
bool context_tree_ok(const nlohmann::json &j, const ContextProps &c) {
    for (const auto &f : context_strings) {
        // The contains test must come first: operator[] on a const object does not allow a missing
        // key. Members that are not in the tables go unnoticed.
        if (!j.contains(f.name) || j[f.name] != c.*f.member)
            return false;
    }
    for (const auto &f : context_bools) {
        if (!j.contains(f.name) || j[f.name] != c.*f.member)
            return false;
    }
    for (const auto &f : context_longs) {
        if (!j.contains(f.name) || j[f.name] != c.*f.member)
            return false;
    }
    return j.contains("Load") && j["Load"] == c.load;
}

bool peers_tree_ok(const nlohmann::json &j, const std::vector<Peer> &peers) {
    // The size is compared first, so the index j[i] below stays within the array.
    if (!j.is_array() || j.size() != peers.size())
        return false;
    for (size_t i = 0; i < peers.size(); i++) {
        for (const auto &f : peer_strings) {
            if (!j[i].contains(f.name) || j[i][f.name] != peers[i].*f.member)
                return false;
        }
    }
    return true;
}

void BM_Context_Read_Ours(benchmark::State &state) {
    ContextProps c{};
    our_read(
        state, "Context_Read_Ours", documents().context_text,
        [&](InputStream *inp) { json_read_struct(inp, read_context_member, &c); },
        [&] { return c == documents().context; });
}
void BM_Context_Read_Nlohmann(benchmark::State &state) {
    peer_read(state, "Context_Read_Nlohmann", documents().context_text,
              [](const nlohmann::json &j) { return context_tree_ok(j, documents().context); });
}
void BM_Context_Write_Ours(benchmark::State &state) {
    our_write(state, "Context_Write_Ours",
              [](OutputStream *o) { write_context(o, documents().context); });
}
void BM_Context_Write_Nlohmann(benchmark::State &state) {
    peer_write(state, "Context_Write_Nlohmann", documents().context_text);
}

void BM_Peers_Read_Ours(benchmark::State &state) {
    std::vector<Peer> peers;
    // Room for the whole list, so growing the vector is not part of what is timed.
    peers.reserve(1000);
    our_read(
        state, "Peers_Read_Ours", documents().peers_text,
        [&](InputStream *inp) {
            // Without this each iteration would add another 1,000 peers and the final comparison
            // would fail.
            peers.clear();
            json_read_array(inp, read_peer, &peers);
        },
        [&] { return peers == documents().peers; });
}
void BM_Peers_Read_Nlohmann(benchmark::State &state) {
    peer_read(state, "Peers_Read_Nlohmann", documents().peers_text,
              [](const nlohmann::json &j) { return peers_tree_ok(j, documents().peers); });
}
void BM_Peers_Write_Ours(benchmark::State &state) {
    our_write(state, "Peers_Write_Ours",
              [](OutputStream *o) { write_peers(o, documents().peers); });
}
void BM_Peers_Write_Nlohmann(benchmark::State &state) {
    peer_write(state, "Peers_Write_Nlohmann", documents().peers_text);
}

void BM_Binary_Read_Ours(benchmark::State &state) {
    std::string last;
    our_read(
        state, "Binary_Read_Ours", documents().binary_text,
        [&](InputStream *inp) {
            size_t size = 0;
            char *p = json_read_alloc_binary(inp, &size);
            benchmark::DoNotOptimize(p);
            // The bytes are copied before the block is freed, with an explicit size because the
            // data may hold zero bytes. This copy is inside the timed loop. A null result leaves
            // last empty, which the check rejects.
            last.assign(p != nullptr ? p : "", p != nullptr ? size : 0);
            loc_free(p);
        },
        [&] { return last == documents().binary; });
}
void BM_Binary_Read_Nlohmann(benchmark::State &state) {
    // nlohmann only unescapes the base64 text: the check is that the string is our text's.
    peer_read(state, "Binary_Read_Nlohmann", documents().binary_text, [](const nlohmann::json &j) {
        // Parsing removes the quotes, so they are put back before comparing. That is enough
        // because no character of the base64 alphabet has to be escaped in JSON.
        return j.is_string() && "\"" + j.get<std::string>() + "\"" == documents().binary_text;
    });
}
void BM_Binary_Write_Ours(benchmark::State &state) {
    our_write(state, "Binary_Write_Ours",
              [](OutputStream *o) { write_binary(o, documents().binary); });
}
void BM_Binary_Write_Nlohmann(benchmark::State &state) {
    peer_write(state, "Binary_Write_Nlohmann", documents().binary_text);
}

// Registration happens before main, but the functions run only in RunSpecifiedBenchmarks, after
// the event queue and the documents exist. The name each one passes to its helper must be
// document, operation and side, as in Peers_Read_Ours, because main looks the rates up that way.
BENCHMARK(BM_Context_Read_Ours);
BENCHMARK(BM_Context_Read_Nlohmann);
BENCHMARK(BM_Context_Write_Ours);
BENCHMARK(BM_Context_Write_Nlohmann);
BENCHMARK(BM_Peers_Read_Ours);
BENCHMARK(BM_Peers_Read_Nlohmann);
BENCHMARK(BM_Peers_Write_Ours);
BENCHMARK(BM_Peers_Write_Nlohmann);
BENCHMARK(BM_Binary_Read_Ours);
BENCHMARK(BM_Binary_Read_Nlohmann);
BENCHMARK(BM_Binary_Write_Ours);
BENCHMARK(BM_Binary_Write_Nlohmann);

} // namespace

int main(int argc, char **argv) {
    // The JSON module belongs to the dispatch thread.
    ini_events_queue();
    // Both sides must accept the same text before anything is timed.
    for (const std::string *t :
         {&documents().context_text, &documents().peers_text, &documents().binary_text}) {
        if (nlohmann::json::parse(*t).is_discarded())
            return 1;
    }
    benchmark::Initialize(&argc, argv);
    // Anything that Initialize did not take as its own option is reported and ends the program
    // before any timing.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    printf("\n%-16s %14s %14s %8s\n", "", "ours MB/s", "nlohmann MB/s", "ratio");
    for (const char *doc : {"Context", "Peers", "Binary"}) {
        for (const char *op : {"Read", "Write"}) {
            std::string key = std::string(doc) + "_" + op;
            // A side may have no rate, for instance when a filter on the command line left it out
            // or it ended with an error. The pair is then left out of the table.
            auto ours = rates.find(key + "_Ours");
            auto peer = rates.find(key + "_Nlohmann");
            if (ours == rates.end() || peer == rates.end() || peer->second <= 0)
                continue;
            // A ratio above 1 means ours is faster: 300 MB/s against 150 MB/s prints 2.00x. The
            // seven-wide number and the x together fill the eight-wide column of the heading.
            printf("%-16s %14.1f %14.1f %7.2fx\n", key.c_str(), ours->second / 1e6,
                   peer->second / 1e6, ours->second / peer->second);
        }
    }
    return 0;
}
