// "LineNumbers" over the protocol on a live PIE fixture attached through Processes: every
// address of main mapped to its source position against addr2line -f -i (the PIE bias read
// from /proc), each line of main mapped to code against gdb's "info line", and the error forms.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/services/debug/memory_test_support.h"
#include "tests/services/symbols/line_numbers_test_support.h"

namespace {

using memtest::Debuggee;
using memtest::err_of;
using qrx_test::build_path;
using qrx_test::ChildResult;
using qrx_test::Clock;
using qrx_test::Json;
using qrx_test::json_quote;
using qrx_test::kWait;
using qrx_test::Reply;

constexpr int kErrInvContext = 0x20010;

std::string run_tool(const std::string &path, const std::vector<std::string> &argv) {
    ChildResult r = qrx_test::run_child(path, argv, "", std::chrono::seconds(60));
    EXPECT_TRUE(r.finished && r.status == 0) << path << " " << r.out;
    return r.out;
}


// The address and size of a sized symbol, from nm -S (lines of four fields).
bool symbol_range(const std::string &exe, const std::string &symbol, uint64_t *addr,
                  uint64_t *size) {
    std::istringstream nm(run_tool("/usr/bin/nm", {"nm", "-S", exe}));
    std::string line;
    while (std::getline(nm, line)) {
        std::istringstream in(line);
        std::string a, s, type, name;
        if (in >> a >> s >> type >> name && name == symbol) {
            *addr = strtoull(a.c_str(), nullptr, 16);
            *size = strtoull(s.c_str(), nullptr, 16);
            return *size != 0;
        }
    }
    return false;
}

std::string area_path(const Json &a) {
    const std::string file = a["File"].text;
    if (!file.empty() && file[0] == '/')
        return file;
    return a["Dir"].text + "/" + file;
}

class LineNumbersLive : public memtest::AgentTest {
  protected:
    void SetUp() override {
        memtest::AgentTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        exe_ = build_path("tests/fixtures/elf_tls_pie");
        debuggees_.push_back(std::make_unique<Debuggee>());
        d_ = debuggees_.back().get();
        ASSERT_TRUE(d_->proc.start(exe_, {"elf_tls_pie", build_path("tests/fixtures/libelf_tls.so")}));
        std::string rest;
        ASSERT_TRUE(d_->proc.wait_line("main=", &rest, Clock::now() + kWait)) << d_->proc.describe();
        d_->pid = d_->proc.pid();
        ASSERT_TRUE(attach(d_));
        bias_ = linetest::load_bias(std::to_string(d_->pid), exe_);
        ASSERT_NE(bias_, 0u);
        ASSERT_TRUE(symbol_range(exe_, "main", &main_, &main_size_));
    }
    Json areas(const Reply &r) {
        EXPECT_TRUE(r.ok()) << r.describe();
        EXPECT_EQ(err_of(r.fields[0]), 0) << r.describe();
        return r.json(1);
    }
    Json to_source(uint64_t a0, uint64_t a1) {
        return areas(client_.call("LineNumbers", "mapToSource",
                                  {json_quote(d_->process_id()), std::to_string(a0),
                                   std::to_string(a1)}));
    }
    std::string exe_;
    Debuggee *d_ = nullptr;
    uint64_t bias_ = 0;
    uint64_t main_ = 0;
    uint64_t main_size_ = 0;
};

TEST_F(LineNumbersLive, MapToSourceMatchesAddr2line) {
    std::vector<std::string> argv = {"addr2line", "-f", "-i", "-e", exe_};
    for (uint64_t a = main_; a < main_ + main_size_; a++) {
        char buf[32];
        snprintf(buf, sizeof buf, "%#lx", static_cast<unsigned long>(a));
        argv.push_back(buf);
    }
    std::istringstream oracle(run_tool("/usr/bin/addr2line", argv));
    std::set<int> lines;
    for (uint64_t a = main_; a < main_ + main_size_; a++) {
        std::string func, pos;
        ASSERT_TRUE(std::getline(oracle, func) && std::getline(oracle, pos));
        pos = pos.substr(0, pos.find(' ')); // a "(discriminator N)" suffix
        const size_t colon = pos.rfind(':');
        const std::string file = pos.substr(0, colon);
        const int line = atoi(pos.c_str() + colon + 1);
        Json got = to_source(bias_ + a, bias_ + a + 1);
        ASSERT_EQ(got.kind, Json::Array) << std::hex << a;
        ASSERT_EQ(got.items.size(), 1u) << std::hex << a;
        const Json &area = got[0];
        EXPECT_EQ(area_path(area), file) << std::hex << a;
        EXPECT_EQ(area["SLine"].as_int(), line) << std::hex << a;
        EXPECT_LE(area["SAddr"].as_uint(), bias_ + a);
        EXPECT_GT(area["EAddr"].as_uint(), bias_ + a);
        lines.insert(line);
    }
    EXPECT_GT(lines.size(), 3u);

    // The whole of main at once: the areas follow each other, and only the first names the file.
    Json all = to_source(bias_ + main_, bias_ + main_ + main_size_);
    ASSERT_GT(all.items.size(), 1u);
    EXPECT_TRUE(all[0].has("File") && all[0].has("Dir")) << all[0].names().size();
    for (size_t i = 1; i < all.items.size(); i++) {
        EXPECT_FALSE(all[i].has("File")) << i;
        EXPECT_FALSE(all[i].has("Dir")) << i;
    }
}

TEST_F(LineNumbersLive, MapToMemoryMatchesGdbInfoLine) {
    // The lines of main that have code, from the reader itself, then checked line by line.
    Json all = to_source(bias_ + main_, bias_ + main_ + main_size_);
    ASSERT_EQ(all.kind, Json::Array);
    const std::string file = area_path(all[0]);
    std::set<int> lines;
    for (const Json &a : all.items)
        lines.insert(static_cast<int>(a["SLine"].as_int()));
    std::vector<std::string> argv = {"gdb", "-nx", "-batch"};
    for (int line : lines) {
        argv.push_back("-ex");
        argv.push_back("info line elf_tls_prog.c:" + std::to_string(line));
    }
    argv.push_back(exe_);
    std::istringstream oracle(run_tool("/usr/bin/gdb", argv));
    const std::regex form(R"(^Line (\d+) of ".*" starts at address (0x[0-9a-f]+) .*and ends at (0x[0-9a-f]+))");
    std::map<int, std::pair<uint64_t, uint64_t>> expected;
    std::string text;
    while (std::getline(oracle, text)) {
        std::smatch m;
        if (std::regex_search(text, m, form))
            expected[std::stoi(m[1])] = {std::stoull(m[2], nullptr, 16), std::stoull(m[3], nullptr, 16)};
    }
    ASSERT_EQ(expected.size(), lines.size());
    for (const auto &[line, range] : expected) {
        // By the base name, as a client that knows only the file's name would ask.
        Json got = areas(client_.call("LineNumbers", "mapToMemory",
                                      {json_quote(d_->process_id()), json_quote("elf_tls_prog.c"),
                                       std::to_string(line), "0"}));
        ASSERT_EQ(got.kind, Json::Array) << line;
        ASSERT_FALSE(got.items.empty()) << line;
        // The answer holds every area whose source range takes in the line (column 0 lies
        // before the first column of the line, so the area leading up to it comes too). gdb's
        // range starts at an area on the line and ends at the end of that area or of one of the
        // areas of that line (one per column) that follow it in address order: gdb joins some
        // rows of one line into one range.
        std::map<uint64_t, uint64_t> on_line;
        for (const Json &a : got.items) {
            EXPECT_LE(a["SLine"].as_int(), line);
            EXPECT_GE(a["ELine"].as_int(), line);
            if (a["SLine"].as_int() == line)
                on_line[a["SAddr"].as_uint() - bias_] = a["EAddr"].as_uint() - bias_;
        }
        ASSERT_TRUE(on_line.count(range.first)) << line;
        uint64_t end = range.first;
        while (end != range.second && on_line.count(end))
            end = on_line[end];
        EXPECT_EQ(end, range.second) << line;
        EXPECT_EQ(area_path(got[0]), file) << line;
    }
}

TEST_F(LineNumbersLive, ErrorsAndEmptyAnswers) {
    // Code of no known file, and a line with no code: null with no error.
    EXPECT_TRUE(to_source(1, 2).is_null());
    Json none = areas(client_.call("LineNumbers", "mapToMemory",
                                   {json_quote(d_->process_id()), json_quote("no_such_file.c"),
                                    "1", "0"}));
    EXPECT_TRUE(none.is_null());
    for (const char *id : {"P999999999", "", "no context"}) {
        Reply r = client_.call("LineNumbers", "mapToSource", {json_quote(id), "1", "2"});
        ASSERT_TRUE(r.ok()) << r.describe();
        EXPECT_EQ(err_of(r.fields[0]), kErrInvContext) << id;
        EXPECT_TRUE(r.json(1).is_null());
        r = client_.call("LineNumbers", "mapToMemory", {json_quote(id), json_quote("a.c"), "1", "0"});
        ASSERT_TRUE(r.ok()) << r.describe();
        EXPECT_EQ(err_of(r.fields[0]), kErrInvContext) << id;
    }
    // A null file name finds nothing.
    Json null_file = areas(client_.call("LineNumbers", "mapToMemory",
                                        {json_quote(d_->process_id()), "null", "1", "0"}));
    EXPECT_TRUE(null_file.is_null());
    // Malformed arguments are a JSON error: that channel closes, the agent goes on.
    const struct {
        const char *command;
        std::vector<std::string> args;
    } bad[] = {
        {"mapToSource", {"1", "2", "3"}},
        {"mapToSource", {json_quote("P1"), "\"x\"", "2"}},
        {"mapToSource", {json_quote("P1"), "1"}},
        {"mapToMemory", {json_quote("P1"), "7", "1", "0"}},
        {"mapToMemory", {json_quote("P1"), json_quote("a.c"), "1", "0", "5"}},
    };
    for (const auto &b : bad) {
        qrx_test::ProtocolClient c;
        ASSERT_TRUE(c.connect(agent_->port()));
        c.send("LineNumbers", b.command, b.args);
        EXPECT_TRUE(c.wait_closed()) << b.command << " " << b.args.size();
    }
    // An ID longer than 255 bytes whose first 255 name the process names another one: it is
    // read whole, never cut into the process's ID.
    const std::string pid = std::to_string(d_->pid);
    const std::string longer = "P" + std::string(255 - 1 - pid.size(), '0') + pid + "9";
    Reply r = client_.call("LineNumbers", "mapToSource",
                           {json_quote(longer), std::to_string(bias_ + main_),
                            std::to_string(bias_ + main_ + 1)});
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(err_of(r.fields[0]), kErrInvContext);
    EXPECT_TRUE(r.json(1).is_null());
}

} // namespace

namespace {

TEST_F(LineNumbersLive, NextStatementFollowsThePeersServices) {
    const struct {
        std::vector<std::string> services;
        bool next_stmt;
    } cases[] = {
        {{}, true},
        {{"RunControl"}, false},
        {{"RunControl", "SymbolsProxyV2"}, true},
        {{"SymbolsProxyV2"}, true},
    };
    for (const auto &c : cases) {
        qrx_test::ProtocolClient peer;
        ASSERT_TRUE(peer.connect(agent_->port(), c.services));
        Reply r = peer.call("LineNumbers", "mapToSource",
                            {json_quote(d_->process_id()), std::to_string(bias_ + main_),
                             std::to_string(bias_ + main_ + main_size_)});
        Json all = areas(r);
        ASSERT_EQ(all.kind, Json::Array);
        size_t with = 0;
        for (const Json &a : all.items)
            with += a.has("NStmtAddr");
        EXPECT_EQ(with > 0, c.next_stmt) << c.services.size() << " services, " << with;
        peer.close();
    }
}

TEST_F(LineNumbersLive, TheAreaPastTheBufferOverflows) {
    // Client regions load copies of the fixture side by side, 1 MiB apart: first one, to count
    // its areas, then enough for more areas than one answer holds.
    constexpr uint64_t kBase = 0x10000000;
    constexpr uint64_t kStep = 0x100000;
    auto load_copies = [&](size_t n) {
        std::string regions = "[";
        for (size_t i = 0; i < n; i++) {
            regions += i > 0 ? "," : "";
            regions += "{\"FileName\":" + json_quote(exe_) +
                       ",\"BaseAddress\":" + std::to_string(kBase + i * kStep) + "}";
        }
        Reply set = client_.call("MemoryMap", "set", {json_quote(""), regions + "]"});
        ASSERT_TRUE(set.ok() && err_of(set.fields[0]) == 0) << set.describe();
    };
    auto query = [&](size_t copies) {
        return client_.call("LineNumbers", "mapToSource",
                            {json_quote(d_->process_id()), std::to_string(kBase),
                             std::to_string(kBase + copies * kStep)});
    };
    load_copies(1);
    Json one = areas(query(1));
    ASSERT_EQ(one.kind, Json::Array);
    const size_t per_copy = one.items.size();
    ASSERT_GT(per_copy, 1u);
    const size_t copies = 4096 / per_copy + 1;
    load_copies(copies);
    Reply r = query(copies);
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(err_of(r.fields[0]), 0x20004) << r.fields[0];
    Json got = r.json(1);
    ASSERT_EQ(got.kind, Json::Array);
    EXPECT_EQ(got.items.size(), 4096u);
    // Exactly 4096 areas fit, with no error.
    if (4096 % per_copy == 0) {
        Json full = areas(query(4096 / per_copy));
        EXPECT_EQ(full.items.size(), 4096u);
    }
    Json fewer = areas(query(copies - 1));
    EXPECT_EQ(fewer.items.size(), (copies - 1) * per_copy);
    client_.call("MemoryMap", "set", {json_quote(""), "null"});
}

} // namespace

namespace {

TEST_F(LineNumbersLive, SourceNamesThroughTheClientsPathMap) {
    // The client knows the sources under another directory: its name of the file answers only
    // once its own rule maps the build directory there; another client's rule does not count.
    Json all = to_source(bias_ + main_, bias_ + main_ + main_size_);
    ASSERT_EQ(all.kind, Json::Array);
    const std::string built = area_path(all[0]);
    const std::string build_dir = built.substr(0, built.rfind('/'));
    const std::string moved = "/elsewhere/proj/elf_tls_prog.c";
    const int line = static_cast<int>(all[0]["SLine"].as_int());
    auto ask = [&](qrx_test::ProtocolClient &c) {
        Reply r = c.call("LineNumbers", "mapToMemory",
                         {json_quote(d_->process_id()), json_quote(moved), std::to_string(line),
                          "0"});
        return areas(r);
    };
    EXPECT_TRUE(ask(client_).is_null());
    const std::string rule = "[{\"Source\":" + json_quote(build_dir) +
                             ",\"Destination\":\"/elsewhere/proj\"}]";
    qrx_test::ProtocolClient other;
    ASSERT_TRUE(other.connect(agent_->port()));
    Reply set = other.call("PathMap", "set", {rule});
    ASSERT_TRUE(set.ok()) << set.describe();
    EXPECT_TRUE(ask(client_).is_null());
    set = client_.call("PathMap", "set", {rule});
    ASSERT_TRUE(set.ok()) << set.describe();
    Json got = ask(client_);
    ASSERT_EQ(got.kind, Json::Array);
    EXPECT_EQ(got[0]["SAddr"].as_uint(), all[0]["SAddr"].as_uint());
    client_.call("PathMap", "set", {"[]"});
    other.close();
}

} // namespace

namespace {

// A stripped program started through Processes whose debug file lies only where an agent-wide
// path-map rule sends the system debug directory: its lines come from that debug file, and
// equal addr2line's on the unstripped build. A copy with no debug file there has no lines.
class StrippedDebugFile : public memtest::AgentTest {
  protected:
    void SetUp() override {
        memtest::AgentTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        char tmpl[] = "/tmp/line_numbers_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        for (const std::string &id : started_) {
            client_.call("RunControl", "terminate", {json_quote(id)});
        }
        if (!dir_.empty())
            run_tool("/bin/rm", {"rm", "-rf", dir_});
        memtest::AgentTest::TearDown();
    }
    void copy(const std::string &from, const std::string &to) {
        run_tool("/bin/mkdir", {"mkdir", "-p", to.substr(0, to.rfind('/'))});
        run_tool("/bin/cp", {"cp", from, to});
    }
    // Starts path stopped at its first instruction; its process ID.
    std::string start_stopped(const std::string &path) {
        Reply r = client_.call("Processes", "start",
                               {json_quote(""), json_quote(path), "[" + json_quote(path) + "]",
                                "null", "true"});
        EXPECT_TRUE(r.ok() && err_of(r.fields[0]) == 0) << r.describe();
        const std::string id = r.json(1)["ID"].text;
        if (id.empty())
            return id;
        started_.push_back(id);
        EXPECT_TRUE(wait_suspended(id + "." + id.substr(1))) << id;
        return id;
    }
    std::string dir_;
    std::vector<std::string> started_;
};

TEST_F(StrippedDebugFile, DebugFileFoundThroughAModeTwoRule) {
    const std::string unstripped = build_path("tests/fixtures/elf_pie");
    const std::string exe = dir_ + "/bin/elf_stripped";
    const std::string lonely = dir_ + "/bin2/elf_stripped";
    copy(build_path("tests/fixtures/elf_stripped"), exe);
    copy(build_path("tests/fixtures/elf_stripped"), lonely);
    copy(build_path("tests/fixtures/elf_stripped.dbg"), dir_ + "/dbg" + dir_ + "/bin/elf_stripped.dbg");
    Reply set = client_.call("PathMap", "set",
                             {"[{\"Source\":\"/usr/lib/debug\",\"Destination\":" +
                              json_quote(dir_ + "/dbg") + "}]"});
    ASSERT_TRUE(set.ok()) << set.describe();

    uint64_t main = 0, size = 0;
    ASSERT_TRUE(symbol_range(unstripped, "main", &main, &size));

    const std::string id = start_stopped(exe);
    ASSERT_FALSE(id.empty());
    const uint64_t bias = linetest::load_bias(id.substr(1), exe);
    ASSERT_NE(bias, 0u);
    std::vector<std::string> argv = {"addr2line", "-e", unstripped};
    for (uint64_t a = main; a < main + size; a += 4) {
        char buf[32];
        snprintf(buf, sizeof buf, "%#lx", static_cast<unsigned long>(a));
        argv.push_back(buf);
    }
    std::istringstream oracle(run_tool("/usr/bin/addr2line", argv));
    for (uint64_t a = main; a < main + size; a += 4) {
        std::string pos;
        ASSERT_TRUE(std::getline(oracle, pos));
        pos = pos.substr(0, pos.find(' '));
        Reply r = client_.call("LineNumbers", "mapToSource",
                               {json_quote(id), std::to_string(bias + a), std::to_string(bias + a + 1)});
        ASSERT_TRUE(r.ok() && err_of(r.fields[0]) == 0) << r.describe();
        Json got = r.json(1);
        ASSERT_EQ(got.kind, Json::Array) << std::hex << a;
        EXPECT_EQ(area_path(got[0]) + ":" + std::to_string(got[0]["SLine"].as_int()), pos)
            << std::hex << a;
    }

    const std::string other = start_stopped(lonely);
    ASSERT_FALSE(other.empty());
    const uint64_t other_bias = linetest::load_bias(other.substr(1), lonely);
    Reply none = client_.call("LineNumbers", "mapToSource",
                              {json_quote(other), std::to_string(other_bias + main),
                               std::to_string(other_bias + main + size)});
    ASSERT_TRUE(none.ok()) << none.describe();
    EXPECT_TRUE(none.json(1).is_null()) << none.describe();
}

} // namespace
