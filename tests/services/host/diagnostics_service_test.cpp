// The Diagnostics service end to end: the real agent on 127.0.0.1, driven by the typed client.
// Echo shapes, the test debuggee (its /proc identity, cancel and channel close), getSymbol, and
// test stream pairs with the Streams service.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "support/process.h"
#include "support/protocol_client.h"

namespace {

using namespace qrx_test;

const char DIAG[] = "Diagnostics";

// A /proc/<pid>/status field, "" when the process or the field is gone.
std::string status_field(int pid, const std::string &name) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = text.find("\n" + name + ":");
    if (at == std::string::npos)
        return "";
    at += name.size() + 2;
    size_t end = text.find('\n', at);
    std::string v = text.substr(at, end - at);
    size_t b = v.find_first_not_of(" \t");
    return b == std::string::npos ? "" : v.substr(b);
}

// Waits until pid no longer exists (the agent reaps its children).
bool wait_gone(int pid) {
    const auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
        if (access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0)
            return true;
        usleep(10000);
    }
    return false;
}

// Where gdb puts a symbol of the process's executable: its link-time address from the file,
// moved by the load base of the executable's first mapping (0 when gdb names none).
uint64_t gdb_run_time_address(int pid, const std::string &name) {
    const std::string exe = exe_of(pid);
    ChildResult r = run_child(
        "/usr/bin/gdb", {"gdb", "-nx", "-batch", "-ex", "info address " + name, exe}, "", kWait);
    const size_t at = r.out.find("at address 0x");
    if (at == std::string::npos)
        return 0;
    uint64_t link = std::strtoull(r.out.c_str() + at + 13, nullptr, 16);
    std::istringstream maps(read_file("/proc/" + std::to_string(pid) + "/maps"));
    std::string line;
    while (std::getline(maps, line)) {
        if (line.size() < exe.size() ||
            line.compare(line.size() - exe.size(), exe.size(), exe) != 0)
            continue;
        std::istringstream f(line);
        std::string range, perms, offset;
        f >> range >> perms >> offset;
        if (std::strtoull(offset.c_str(), nullptr, 16) != 0)
            continue;
        // A position-independent executable links at 0; a fixed one maps at its link address.
        uint64_t start = std::strtoull(range.c_str(), nullptr, 16);
        return link < start ? link + start : link;
    }
    return 0;
}

int pid_of(const std::string &id) {
    return id.size() > 1 && id[0] == 'P' ? atoi(id.c_str() + 1) : 0;
}

// Every test runs its own agent in a private network namespace, so its discovery stays there.
class Diagnostics : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!net_.ok())
            GTEST_SKIP() << "no private network namespace: " << net_.why();
        ASSERT_TRUE(agent_.start()) << agent_.why();
        ASSERT_TRUE(client_.connect(agent_.port())) << agent_.process().describe();
    }
    void TearDown() override {
        if (net_.ok()) {
            EXPECT_TRUE(agent_.stop()) << agent_.process().describe();
        }
    }
    // Starts the test debuggee; its ID, or "" (with a failure) when that failed.
    std::string run_test(ProtocolClient &c) {
        Reply r = c.call(DIAG, "runTest", {json_quote("RCBP1")});
        EXPECT_TRUE(r.ok()) << r.describe();
        EXPECT_EQ(r.error(0), 0) << r.describe();
        Json id = r.json(1);
        EXPECT_EQ(id.kind, Json::String) << r.describe();
        return id.text;
    }

    IsolatedNetwork net_;
    AgentUnderTest agent_;
    ProtocolClient client_;
};

TEST_F(Diagnostics, EchoesComeBackInTheirShapes) {
    struct Case {
        const char *command;
        std::vector<std::string> args;
        std::string reply; // the one field of the reply
    } cases[] = {
        {"echo", {"\"abc\""}, "\"abc\""},
        {"echo", {"\"\""}, "\"\""},
        {"echo", {"\"a\\u0000b\\u0000\""}, "\"a\\u0000b\\u0000\""},
        {"echo", {"\"\\u00e9\\n\\\"\""}, "\"\xc3\xa9\\n\\\"\""},
        {"echo", {json_quote(std::string(4095, 'x'))}, json_quote(std::string(4095, 'x'))},
        {"echoFP", {"1.5"}, "15E-1"},
        {"echoFP", {"-2"}, "-2"},
        {"echoFP", {"0"}, "0"},
        {"echoINT", {"0", "-1"}, "-1"},
        {"echoINT", {"0", "-9223372036854775808"}, "-9223372036854775808"},
        {"echoINT", {"1", "18446744073709551615"}, "18446744073709551615"},
        {"echoINT", {"2", "9223372036854775807"}, "9223372036854775807"},
        {"echoINT", {"3", "18446744073709551615"}, "18446744073709551615"},
        {"echoINT", {"3", "0"}, "0"},
        // Another type reads no value and answers an empty field.
        {"echoINT", {"9", ""}, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.command) + " " + k.args.back().substr(0, 40));
        Reply r = client_.call(DIAG, k.command, k.args);
        ASSERT_TRUE(r.ok()) << r.describe();
        // No error field: the value is the only one.
        ASSERT_EQ(r.fields.size(), 1u) << r.describe();
        EXPECT_EQ(r.fields[0], k.reply);
    }
}

TEST_F(Diagnostics, EchoErrAnswersTheLastErrorAndItsText) {
    Reply r = client_.call(
        DIAG, "echoERR",
        {"{\"Code\":16,\"Format\":\"first\"}", "{\"Code\":1,\"Format\":\"last one\"}"});
    ASSERT_TRUE(r.ok()) << r.describe();
    ASSERT_EQ(r.fields.size(), 2u) << r.describe();
    EXPECT_EQ(r.error(0), ERR_OTHER);
    EXPECT_EQ(r.json(0)["Format"].text, "last one");
    EXPECT_EQ(r.json(1).text, "last one");
    r = client_.call(DIAG, "echoERR", {"null"});
    ASSERT_EQ(r.fields.size(), 2u) << r.describe();
    EXPECT_EQ(r.error(0), 0);
}

TEST_F(Diagnostics, EchoOfAnOverlongStringClosesOnlyThatChannel) {
    ProtocolClient other;
    ASSERT_TRUE(other.connect(agent_.port()));
    other.send(DIAG, "echo", {json_quote(std::string(4096, 'x'))});
    EXPECT_TRUE(other.wait_closed());
    // The agent serves on.
    Reply r = client_.call(DIAG, "echo", {"\"still\""});
    EXPECT_EQ(r.fields, std::vector<std::string>{"\"still\""}) << r.describe();
}

TEST_F(Diagnostics, TestListAndUnknownTests) {
    Reply r = client_.call(DIAG, "getTestList");
    ASSERT_EQ(r.fields.size(), 2u) << r.describe();
    EXPECT_EQ(r.fields[0], "");
    EXPECT_EQ(r.fields[1], "[\"RCBP1\"]");
    for (const char *name : {"\"RCBP2\"", "\"\"", "null", "\"rcbp1\""}) {
        SCOPED_TRACE(name);
        r = client_.call(DIAG, "runTest", {name});
        ASSERT_EQ(r.fields.size(), 2u) << r.describe();
        EXPECT_EQ(r.error(0), EINVAL);
        EXPECT_EQ(r.fields[1], "null");
    }
}

TEST_F(Diagnostics, RunTestStartsTheAgentTracedWithMinusT) {
    std::string id = run_test(client_);
    int pid = pid_of(id);
    ASSERT_GT(pid, 0) << id;
    EXPECT_EQ(id, "P" + std::to_string(pid));
    EXPECT_EQ(exe_of(pid), exe_of(agent_.pid()));
    std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    ASSERT_GE(cmdline.size(), 4u);
    EXPECT_EQ(cmdline.substr(cmdline.size() - 4), std::string("\0-t\0", 4));
    EXPECT_EQ(status_field(pid, "TracerPid"), std::to_string(agent_.pid()));

    // getSymbol: the symbol reader's address of a global, as gdb places it in this process.
    for (const char *name : {"qrx_test_int", "main"}) {
        SCOPED_TRACE(name);
        uint64_t oracle = gdb_run_time_address(pid, name);
        ASSERT_NE(oracle, 0u);
        Reply r = client_.call(DIAG, "getSymbol", {json_quote(id), json_quote(name)});
        ASSERT_EQ(r.fields.size(), 2u) << r.describe();
        EXPECT_EQ(r.error(0), 0) << r.describe();
        EXPECT_EQ(r.fields[1], "{\"Abs\":true,\"Value\":" + std::to_string(oracle) + "}");
    }
    {
        Reply r = client_.call(DIAG, "getSymbol", {json_quote(id), "\"no_such_symbol\""});
        ASSERT_EQ(r.fields.size(), 2u) << r.describe();
        EXPECT_EQ(r.error(0), ERR_SYM_NOT_FOUND);
        EXPECT_EQ(r.fields[1], "null");
    }

    Reply r = client_.call(DIAG, "cancelTest", {json_quote(id)});
    ASSERT_EQ(r.fields.size(), 1u) << r.describe();
    EXPECT_EQ(r.error(0), 0);
    EXPECT_TRUE(wait_gone(pid)) << status_field(pid, "State");
    // Once it is gone its ID names nothing.
    r = client_.call(DIAG, "getSymbol", {json_quote(id), "\"x\""});
    EXPECT_EQ(r.error(0), ERR_INV_CONTEXT) << r.describe();
    r = client_.call(DIAG, "cancelTest", {json_quote(id)});
    EXPECT_EQ(r.error(0), ERR_INV_CONTEXT) << r.describe();
}

TEST_F(Diagnostics, ClosingTheChannelEndsItsTests) {
    ProtocolClient other;
    ASSERT_TRUE(other.connect(agent_.port()));
    int mine = pid_of(run_test(client_));
    int theirs = pid_of(run_test(other));
    ASSERT_GT(mine, 0);
    ASSERT_GT(theirs, 0);
    other.close();
    EXPECT_TRUE(wait_gone(theirs)) << status_field(theirs, "State");
    // The test of the channel that stays open is left alone.
    EXPECT_EQ(status_field(mine, "TracerPid"), std::to_string(agent_.pid()));
    EXPECT_EQ(client_.call(DIAG, "cancelTest", {json_quote("P" + std::to_string(mine))}).error(0),
              0);
    EXPECT_TRUE(wait_gone(mine));
}

TEST_F(Diagnostics, GetSymbolAndCancelOfContextsThatAreNot) {
    for (const char *id : {"\"P0\"", "\"x\"", "\"\"", "\"P999999999\""}) {
        SCOPED_TRACE(id);
        Reply r = client_.call(DIAG, "getSymbol", {id, "\"main\""});
        ASSERT_EQ(r.fields.size(), 2u) << r.describe();
        EXPECT_EQ(r.error(0), ERR_INV_CONTEXT);
        EXPECT_EQ(r.fields[1], "null");
        r = client_.call(DIAG, "cancelTest", {id});
        EXPECT_EQ(r.error(0), ERR_INV_CONTEXT) << r.describe();
    }
}

// Connects to both streams of a pair made with the given sizes and returns their IDs.
bool make_pair(ProtocolClient &c, long in, long out, std::string *inp_id, std::string *out_id) {
    Reply r = c.call(DIAG, "createTestStreams", {std::to_string(in), std::to_string(out)});
    if (r.fields.size() != 3 || r.error(0) != 0)
        return false;
    *inp_id = r.json(1).text;
    *out_id = r.json(2).text;
    return c.call("Streams", "connect", {json_quote(*inp_id)}).error(0) == 0 &&
           c.call("Streams", "connect", {json_quote(*out_id)}).error(0) == 0;
}

TEST_F(Diagnostics, TestStreamsCopyEveryByteInOrderThenEndOfStream) {
    struct Case {
        long in, out;
        size_t bytes;
    } cases[] = {{10, 7, 1000}, {1, 1, 300}, {4096, 64, 20000}, {200, 5000, size_t{111} * 7}};
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.in) + "/" + std::to_string(k.out));
        std::string inp, out;
        ASSERT_TRUE(make_pair(client_, k.in, k.out, &inp, &out));
        std::string payload;
        for (size_t i = 0; i < k.bytes; i++)
            payload += static_cast<char>((i * 7 + i / 251) & 0xFF);
        // Writes and reads are all in flight at once; the agent answers them as room appears.
        std::vector<std::string> writes;
        for (size_t at = 0; at < payload.size(); at += 333) {
            std::string part = payload.substr(at, 333);
            writes.push_back(
                client_.send("Streams", "write",
                             {json_quote(inp), std::to_string(part.size()), json_base64(part)}));
        }
        std::string eos_token = client_.send("Streams", "eos", {json_quote(inp)});
        std::string got;
        bool eos = false;
        while (!eos) {
            Reply r = client_.call("Streams", "read", {json_quote(out), "1000"});
            ASSERT_EQ(r.fields.size(), 4u) << r.describe();
            ASSERT_EQ(r.error(1), 0) << r.describe();
            EXPECT_EQ(r.json(2).as_uint(), 0u);
            got += r.json(0).bytes();
            eos = r.json(3).boolean;
            ASSERT_LE(got.size(), payload.size());
        }
        EXPECT_TRUE(got == payload) << got.size() << " of " << payload.size();
        for (const std::string &t : writes)
            EXPECT_EQ(client_.reply(t).error(0), 0);
        EXPECT_EQ(client_.reply(eos_token).error(0), 0);
        // Past the end: null data with the end of stream.
        Reply r = client_.call("Streams", "read", {json_quote(out), "10"});
        EXPECT_EQ(r.fields[0], "null");
        EXPECT_EQ(r.fields[3], "true");
        for (const std::string &id : {inp, out}) {
            EXPECT_EQ(client_.call(DIAG, "disposeTestStream", {json_quote(id)}).error(0), 0);
            // Disposed: no longer a stream that can be disposed or connected.
            EXPECT_EQ(client_.call(DIAG, "disposeTestStream", {json_quote(id)}).error(0),
                      ERR_INV_CONTEXT);
            EXPECT_EQ(client_.call("Streams", "disconnect", {json_quote(id)}).error(0), 0);
        }
    }
}

TEST_F(Diagnostics, OneSideDisposedStopsThePumpTouchingIt) {
    std::string inp, out;
    ASSERT_TRUE(make_pair(client_, 8, 8, &inp, &out));
    EXPECT_EQ(client_.call(DIAG, "disposeTestStream", {json_quote(out)}).error(0), 0);
    EXPECT_EQ(client_.call("Streams", "disconnect", {json_quote(out)}).error(0), 0);
    // Writing on: the pump has no output to feed and leaves the bytes in the input.
    EXPECT_EQ(
        client_.call("Streams", "write", {json_quote(inp), "4", json_base64("abcd")}).error(0), 0);
    EXPECT_EQ(client_.call("Streams", "eos", {json_quote(inp)}).error(0), 0);
    EXPECT_EQ(client_.call(DIAG, "disposeTestStream", {json_quote(inp)}).error(0), 0);
    EXPECT_EQ(client_.call(DIAG, "echo", {"\"alive\""}).fields[0], "\"alive\"");
}

TEST_F(Diagnostics, BytesThePumpTookStillArriveAfterTheInputIsDisposed) {
    std::string inp, out;
    ASSERT_TRUE(make_pair(client_, 200, 4, &inp, &out));
    const std::string payload(100, 'q');
    EXPECT_EQ(
        client_.call("Streams", "write", {json_quote(inp), "100", json_base64(payload)}).error(0),
        0);
    EXPECT_EQ(client_.call(DIAG, "disposeTestStream", {json_quote(inp)}).error(0), 0);
    std::string got;
    while (got.size() < payload.size()) {
        Reply r = client_.call("Streams", "read", {json_quote(out), "64"});
        ASSERT_EQ(r.error(1), 0) << r.describe();
        ASSERT_NE(r.fields[0], "null") << r.describe();
        got += r.json(0).bytes();
    }
    EXPECT_EQ(got, payload);
    // Nothing more comes, and no end of stream: the input that would send it is gone.
    std::string t = client_.send("Streams", "read", {json_quote(out), "64"});
    EXPECT_EQ(client_.call(DIAG, "disposeTestStream", {json_quote(out)}).error(0), 0);
    EXPECT_EQ(client_.call("Streams", "disconnect", {json_quote(out)}).error(0), 0);
    EXPECT_EQ(client_.reply(t).error(1), ERR_COMMAND_CANCELLED);
}

TEST_F(Diagnostics, BadTestStreamSizesAreRefused) {
    for (const char *sizes : {"0 10", "10 0", "-1 10", "10 -5", "4294967295 10", "10 4294967296",
                              "16777217 1", "9223372036854775807 1"}) {
        SCOPED_TRACE(sizes);
        std::string s = sizes;
        std::string a = s.substr(0, s.find(' ')), b = s.substr(s.find(' ') + 1);
        Reply r = client_.call(DIAG, "createTestStreams", {a, b});
        ASSERT_EQ(r.fields.size(), 3u) << r.describe();
        EXPECT_EQ(r.error(0), ERR_INV_NUMBER);
        EXPECT_EQ(r.fields[1], "null");
        EXPECT_EQ(r.fields[2], "null");
    }
    // The largest allowed size is taken.
    Reply r = client_.call(DIAG, "createTestStreams", {"16777216", "1"});
    EXPECT_EQ(r.error(0), 0) << r.describe();
}

TEST_F(Diagnostics, DisposeTestStreamRefusesOtherStreams) {
    // A process's standard input: a stream that Processes owns.
    Reply r =
        client_.call("Processes", "start", {"\"\"", "\"/bin/cat\"", "[\"cat\"]", "[]", "false"});
    ASSERT_TRUE(r.ok()) << r.describe();
    ASSERT_EQ(r.error(0), 0) << r.describe();
    Json ctx = r.json(1);
    std::string stdin_id = ctx["StdInID"].text;
    ASSERT_FALSE(stdin_id.empty()) << r.describe();
    for (const std::string &id :
         {stdin_id, std::string("VS4294967295"), std::string("VS"), std::string("x")}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(client_.call(DIAG, "disposeTestStream", {json_quote(id)}).error(0),
                  ERR_INV_CONTEXT);
    }
    // The process's stream still works: its input ends and cat exits.
    EXPECT_EQ(client_.call("Streams", "connect", {json_quote(stdin_id)}).error(0), 0);
    EXPECT_EQ(client_.call("Streams", "eos", {json_quote(stdin_id)}).error(0), 0);
    EXPECT_TRUE(wait_gone(pid_of(ctx["ID"].text))) << r.describe();
}

} // namespace
