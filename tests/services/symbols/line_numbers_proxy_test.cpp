// The line-number reader that asks the client, over an in-memory channel whose peer is the test:
// one command per distinct query, answers and errors kept per entry, the files a peer leaves
// out taken from the area before, flushes by the symbols group, and bad or missing replies.
#include "services/symbols/line_numbers_proxy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../system/linux/linux_test_support.h"
#include "framework/myalloc.h"
#include "proxy_test_support.h"
#include "services/debug/memory_map_service.h"

namespace {

using proxytest::base;
using proxytest::error_object;
using proxytest::outcome;
using proxytest::ProxyPeer;

LineNumbersReader *the_reader = nullptr;

LineNumbersReader *reader() {
    if (the_reader == nullptr)
        proxy_reader_ini_line_numbers_lib([](LineNumbersReader *r) { the_reader = r; });
    return the_reader;
}

struct Area {
    std::string dir;
    std::string file;
    int line;
    uint64_t addr;
    bool operator==(const Area &) const = default;
};

void collect(CodeArea *a, void *arg) {
    static_cast<std::vector<Area> *>(arg)->push_back({a->directory != nullptr ? a->directory : "",
                                                      a->file != nullptr ? a->file : "",
                                                      a->start_line, a->start_address});
}

// On the Linux test fixture for its start-up of the context layer; the contexts are fakes.
class LineNumbersProxy : public lxtest::LinuxTest {
  protected:
    virtual const char *service() const { return "LineNumbers"; }
    void SetUp() override {
        LinuxTest::SetUp();
        reader();
        peer_.open({service()});
        proc_ = create_context("P90001");
        proc_->process = proc_;
        context_lock(proc_);
    }
    void TearDown() override {
        peer_.close();
        EXPECT_EQ(line_numbers_proxy_entry_count(), 0u);
        context_unlock(proc_);
        test_run_ready();
        LinuxTest::TearDown();
    }
    int to_address(DebugContext *ctx, const char *file, int line) {
        return reader()->line_to_address(ctx, file, line, 0, collect, &areas_);
    }
    int to_line(DebugContext *ctx, uint64_t a0, uint64_t a1) {
        return reader()->address_to_line(ctx, a0, a1, collect, &areas_);
    }
    ProxyPeer peer_;
    DebugContext *proc_ = nullptr;
    std::vector<Area> areas_;
};

TEST_F(LineNumbersProxy, OneCommandPerQueryAndOmittedFilesTakenFromTheAreaBefore) {
    peer_.ask([&] { return to_address(proc_, "a.c", 10); });
    proxytest::Sent s = peer_.one_sent();
    EXPECT_EQ(s.service, "LineNumbers");
    EXPECT_EQ(s.name, "mapToMemory");
    EXPECT_EQ(s.args, (proxytest::Fields{"\"P90001\"", "\"a.c\"", "10", "0"}));
    EXPECT_FALSE(outcome().done);
    // The second area leaves out "File" and "Dir": the same as the first.
    peer_.reply(s.token, {"", "[{\"SAddr\":4096,\"SLine\":10,\"File\":\"a.c\",\"Dir\":\"/src\"},"
                              "{\"SAddr\":4100,\"SLine\":11},"
                              "{\"SAddr\":4104,\"SLine\":12,\"File\":\"b.h\"}]"});
    ASSERT_TRUE(outcome().done);
    EXPECT_EQ(outcome().rc, 0);
    const std::vector<Area> want = {
        {"/src", "a.c", 10, 4096}, {"/src", "a.c", 11, 4100}, {"/src", "b.h", 12, 4104}};
    EXPECT_EQ(areas_, want);

    areas_.clear();
    peer_.ask([&] { return to_address(proc_, "a.c", 10); });
    EXPECT_TRUE(peer_.sent().empty());
    EXPECT_EQ(areas_, want);

    // Another line is another query.
    peer_.ask([&] { return to_address(proc_, "a.c", 11); });
    EXPECT_EQ(peer_.sent().size(), 1u);
}

TEST_F(LineNumbersProxy, PeerErrorsAreKeptAndRaisedWithThePosition) {
    struct Case {
        bool by_address;
        const char *text;
    } cases[] = {
        {false, "Text position 'a.c:7' not found"},
        {true, "Text position not found for address 0x1000..0x1010"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        auto q = [&] {
            return c.by_address ? to_line(proc_, 0x1000, 0x1010) : to_address(proc_, "a.c", 7);
        };
        peer_.ask(q);
        peer_.reply(peer_.one_sent().token, {error_object(ERR_OTHER, "no such line"), "null"});
        ASSERT_TRUE(outcome().done);
        EXPECT_EQ(outcome().rc, -1);
        EXPECT_NE(std::string(errno_to_str(outcome().err)).find(c.text), std::string::npos)
            << errno_to_str(outcome().err);
        // Kept: asked again, nothing is sent and the same error comes back.
        peer_.ask(q);
        EXPECT_TRUE(peer_.sent().empty());
        EXPECT_EQ(outcome().rc, -1);
        EXPECT_NE(std::string(errno_to_str(outcome().err)).find(c.text), std::string::npos);
    }
}

TEST_F(LineNumbersProxy, BadRepliesBecomeTheEntrysError) {
    const char *bad[] = {
        "{\"SAddr\":1}",       // an object where the array belongs
        "[{\"SAddr\":\"x\"}]", // a string for a number
        "[1]",                 // a number for an area
        "[{\"File\":\"a.c\"",  // cut inside the array
    };
    int line = 1;
    for (const char *b : bad) {
        SCOPED_TRACE(b);
        areas_.clear();
        peer_.ask([&, line] { return to_address(proc_, "a.c", line); });
        peer_.reply(peer_.one_sent().token, {"", b});
        ASSERT_TRUE(outcome().done);
        EXPECT_EQ(outcome().rc, -1);
        EXPECT_TRUE(areas_.empty());
        line++;
    }
    // The channel still works.
    peer_.ask([&] { return to_line(proc_, 1, 2); });
    peer_.reply(peer_.one_sent().token, {"", "[{\"SAddr\":1,\"File\":\"z.c\"}]"});
    EXPECT_EQ(outcome().rc, 0);
    EXPECT_EQ(areas_.size(), 1u);
}

TEST_F(LineNumbersProxy, NoChannelBeingServedGivesNothingWithoutError) {
    // Outside any data-cache client (a breakpoint planted from a source position).
    EXPECT_EQ(to_address(proc_, "a.c", 3), 0);
    EXPECT_TRUE(areas_.empty());
    EXPECT_TRUE(peer_.sent().empty());
}

TEST_F(LineNumbersProxy, ThreadQueriesShareTheProcessAndAreFlushedWithIt) {
    DebugContext *thread = create_context("P90001.90002");
    thread->process = proc_;
    thread->parent = proc_; // the thread's reference, dropped when it is disposed
    context_lock(proc_);
    context_lock(thread);
    struct Event {
        const char *name;
        void (*send)(DebugContext *);
    } events[] = {
        {"context changed", send_context_changed_event},
        {"module loaded", memory_map_event_module_loaded},
    };
    for (const Event &e : events) {
        SCOPED_TRACE(e.name);
        peer_.ask([&] { return to_line(thread, 0x10, 0x20); });
        proxytest::Sent s = peer_.one_sent();
        // The query is made for the symbols group: the process.
        EXPECT_EQ(s.args[0], "\"P90001\"");
        peer_.reply(s.token, {"", "null"});
        peer_.ask([&] { return to_line(proc_, 0x10, 0x20); });
        EXPECT_TRUE(peer_.sent().empty());
        e.send(thread);
        test_run_ready();
        peer_.ask([&] { return to_line(thread, 0x10, 0x20); });
        s = peer_.one_sent();
        peer_.reply(s.token, {"", "null"});
        e.send(proc_);
        test_run_ready();
    }
    context_unlock(thread);
}

TEST_F(LineNumbersProxy, CloseWithARequestInFlightFreesTheEntryAndEndsTheQuery) {
    peer_.ask([&] { return to_address(proc_, "a.c", 1); });
    EXPECT_EQ(peer_.sent().size(), 1u);
    EXPECT_EQ(line_numbers_proxy_pending_count(), 1u);
    // The peer closes mid-request.
    channel_pair_inject(peer_.channel(), std::string("R\0", 2));
    channel_pair_inject_eof(peer_.channel());
    test_run_until([] { return outcome().done; });
    ASSERT_TRUE(outcome().done);
    EXPECT_EQ(outcome().rc, -1);
    EXPECT_EQ(base(outcome().err), ERR_CHANNEL_CLOSED);
    test_run_ready();
    EXPECT_EQ(line_numbers_proxy_pending_count(), 0u);
    EXPECT_EQ(line_numbers_proxy_entry_count(), 0u);
}

TEST_F(LineNumbersProxy, APeerThatNeverAnswersKeepsTheQueryParkedUntilItCloses) {
    peer_.ask([&] { return to_address(proc_, "a.c", 1); });
    EXPECT_EQ(peer_.sent().size(), 1u);
    test_run_ready(200);
    EXPECT_FALSE(outcome().done);
    // The same query made meanwhile waits on the same entry: no second command.
    peer_.ask([&] { return to_address(proc_, "a.c", 1); });
    EXPECT_TRUE(peer_.sent().empty());
    peer_.close();
    EXPECT_EQ(line_numbers_proxy_pending_count(), 0u);
}

class LineNumbersProxyNoService : public LineNumbersProxy {
  protected:
    const char *service() const override { return "Symbols"; }
};

TEST_F(LineNumbersProxyNoService, APeerWithoutLineNumbersIsAskedNothing) {
    peer_.ask([&] { return to_address(proc_, "a.c", 3); });
    ASSERT_TRUE(outcome().done);
    EXPECT_EQ(outcome().rc, 0);
    peer_.ask([&] { return to_line(proc_, 1, 2); });
    EXPECT_EQ(outcome().rc, 0);
    EXPECT_TRUE(peer_.sent().empty());
    EXPECT_TRUE(areas_.empty());
}

} // namespace
