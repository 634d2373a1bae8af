// The context query language on a small tree of context records made by the test, and the
// ContextQuery service on the wire.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/context.h"
#include "framework/errors.h"
#include "services/debug/context_query_service.h"
#include "services/debug/run_ctrl_test_support.h"

namespace {

// A context record with room for every module's area (all zero), outside every list, so the
// tree needs no context layer.
struct FakeTree {
    // Each record sits in its own heap array, so the DebugContext pointers handed out stay valid
    // when this vector grows. The arrays are freed together with the tree.
    std::vector<std::unique_ptr<uint64_t[]>> blocks;
    // These pointers own nothing; they point into blocks. Some tests index the list directly, so
    // the order of the add calls in SetUp matters: all[0] is P100 and all[4] is P200.201.
    std::vector<DebugContext *> all; // in creation order

    // A null parent makes a root. The record keeps the name pointer itself, so the text must
    // outlive the tree; the tests pass string literals. A null name is allowed and stays null.
    DebugContext *add(const char *id, const char *name, DebugContext *parent) {
        // The trailing parentheses zero the array, so fields not set below, such as creator, read
        // as null. The block has 4096 elements of 8 bytes, 32768 bytes in all, and the element
        // type gives it 8-byte alignment.
        blocks.emplace_back(new uint64_t[4096]());
        auto *ctx = reinterpret_cast<DebugContext *>(blocks.back().get());
        snprintf(ctx->id, sizeof(ctx->id), "%s", id);
        ctx->name = const_cast<char *>(name);
        ctx->parent = parent;
        // This takes the parent itself as the process, which holds for trees of at most two
        // levels. A grandchild added here would get a thread as its process.
        ctx->process = parent != nullptr ? parent : ctx;
        all.push_back(ctx);
        return ctx;
    }
};

class ContextQueryTest : public ::testing::Test {
  protected:
    // Builds five roots and four children. P100 and its child P100.100 share the name "100", which
    // lets the table tell an anchored query from a free one. P300 and its child have no name, so
    // they are found by ID, and the names of Q1 and Q2 hold characters that a query must put in
    // quotes.
    void SetUp() override {
        rctest::init_services();
        DebugContext *p100 = tree.add("P100", "100", nullptr);
        DebugContext *t100 = tree.add("P100.100", "100", p100);
        DebugContext *t101 = tree.add("P100.101", "101", p100);
        // Of all the records, this one alone has a creator, and it differs from the parent. A
        // CreatorID query that looked at the parent instead would therefore give a different
        // answer.
        t101->creator = t100;
        DebugContext *p200 = tree.add("P200", "alpha", nullptr);
        tree.add("P200.201", "worker", p200);
        DebugContext *p300 = tree.add("P300", nullptr, nullptr);
        tree.add("P300.301", nullptr, p300);
        tree.add("Q1", "a/b,c", nullptr);
        tree.add("Q2", "a\"b", nullptr);
    }

    // The IDs of the contexts that match, in creation order; "error: <text>" when the text does
    // not parse.
    std::string run(const std::string &query) {
        // The parser keeps its result for run_context_query, which receives just a context.
        // Parsing must therefore come first, and each call of run replaces the query of the call
        // before.
        if (parse_context_query(query.c_str()) < 0)
            return std::string("error: ") + errno_to_str(errno);
        std::string ids;
        for (DebugContext *ctx : tree.all) {
            if (run_context_query(ctx))
                ids += (ids.empty() ? "" : " ") + std::string(ctx->id);
        }
        return ids;
    }

    FakeTree tree;
};

// The order follows the add calls in SetUp, because run joins the IDs in that order. A context
// added there must be added here at the same position.
const char kAll[] = "P100 P100.100 P100.101 P200 P200.201 P300 P300.301 Q1 Q2";

TEST_F(ContextQueryTest, Matching) {
    struct Case {
        const char *query;
        const char *ids;
    } cases[] = {
        {"", kAll},
        {"**", kAll},
        {"/**", kAll},
        {"*", kAll},
        // A bare word is the name (the ID when there is none), at any depth unless anchored.
        {"100", "P100 P100.100"},
        {"/100", "P100"},
        {"101", "P100.101"},
        {"/101", ""},
        {"P300", "P300"},
        {"/P300/\"P300.301\"", "P300.301"},
        {"/\"P300.301\"", ""},
        // Parts: the parent must match the part before.
        {"alpha/worker", "P200.201"},
        {"/alpha/worker", "P200.201"},
        {"100/worker", ""},
        {"*/*", "P100.100 P100.101 P200.201 P300.301"},
        {"/*/*/*", ""},
        {"alpha/**", "P200 P200.201"},
        {"100/**", "P100 P100.100 P100.101"},
        {"/100/**", "P100 P100.100 P100.101"},
        {"**/worker", "P200.201"},
        {"**/**/**/worker", "P200.201"},
        // Attributes; names ignore case, values do not.
        {"HasState=true,*", "P100.100 P100.101 P200.201 P300.301"},
        {"HasState=1", "P100.100 P100.101 P200.201 P300.301"},
        {"HasState=false", "P100 P200 P300 Q1 Q2"},
        {"name=alpha", "P200"},
        {"NAME=Alpha", ""},
        {"ID=P100", "P100"},
        {"id=\"P100.101\"", "P100.101"},
        {"ParentID=P100", "P100.100 P100.101"},
        {"ParentName=alpha", "P200.201"},
        {"AncestorID=P200", "P200.201"},
        {"AncestorName=\"100\"", "P100.100 P100.101"},
        {"CreatorID=\"P100.100\"", "P100.101"},
        {"ProcessID=P100", "P100 P100.100 P100.101"},
        {"ProcessID=P100,HasState=true", "P100.100 P100.101"},
        {"ParentID=P100,101", "P100.101"},
        {"pid=16", ""},
        {"Unknown=1", ""},
        // Quoted names hold any character; a quote may close a condition directly.
        {"\"a/b,c\"", "Q1"},
        {"\"a\\\"b\"", "Q2"},
        {"\"worker\"HasState=true", "P200.201"},
        {"\"worker\"HasState=false", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(run(c.query), c.ids) << "query " << c.query;
}

// The whole message is compared, so each row pins which check reports the mistake, not just that
// parsing fails. In "a=b=c" the second "=" is reported as a second value, while "a==b" already
// lacks its first one.
TEST_F(ContextQueryTest, SyntaxErrors) {
    // The part of the message that the rows share, including the "error: " that run puts in front.
    const std::string p = "error: Invalid context query syntax: ";
    struct Case {
        const char *query;
        std::string error;
    } cases[] = {
        {"/", p + "missing context name, property or wildcard"},
        {"//a", p + "missing context name, property or wildcard"},
        {"a//b", p + "missing context name, property or wildcard"},
        {"a/", p + "missing context name, property or wildcard"},
        {"=a", p + "missing context name, property or wildcard"},
        {",a", p + "missing context name, property or wildcard"},
        {"*,HasState=true", p + "* and ** are the only valid wildcards"},
        {"***", p + "* and ** are the only valid wildcards"},
        {"**a", p + "* and ** are the only valid wildcards"},
        {"\"abc", p + "missing closing quote character"},
        {"\"ab\\\"", p + "missing closing quote character"},
        {"\"a\\nb\"", p + "\" and \\ are the only characters that can be escaped"},
        {"a.b", p + "unquoted strings must only contain alphanumerical characters or '_'"},
        {"name=a-b", p + "unquoted strings must only contain alphanumerical characters or '_'"},
        {"a==b", p + "missing value"},
        {"a=", p + "missing value"},
        {"a=,b", p + "missing value"},
        {"a=/b", p + "missing value"},
        {"pid=0x10", p + "expecting [0-9] or ',' or '/' after number"},
        {"pid=12a", p + "expecting [0-9] or ',' or '/' after number"},
        {"a=b=c", p + "can't assign several values to a property at the same time"},
        {"a=\"b\"=c", p + "can't assign several values to a property at the same time"},
        {"a=1=2", p + "can't assign several values to a property at the same time"},
        {"a,,b", p + "missing property"},
        {"a,", p + "missing property"},
        {"a,/b", p + "missing property"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(run(c.query), c.error) << "query " << c.query;
}

// A text that does not parse must not select contexts, or a malformed query in a client memory
// map or a path-map rule would apply everywhere.
TEST_F(ContextQueryTest, QueryThatDoesNotParseMatchesNothing) {
    // The texts fail at different points. "100/a.b" and "alpha/\"x" begin with a part that is
    // valid by itself and names a context of the tree, so a half-parsed query that stayed in use
    // could select something.
    for (const char *text : {"a//b", "100/a.b", "alpha/\"x", "*,*"}) {
        for (DebugContext *ctx : tree.all)
            EXPECT_EQ(context_query(ctx, text), 0) << text << " on " << ctx->id;
        // After the failed parse, running the query directly must give 0 too, so neither an
        // earlier query nor the valid start of this one may remain in effect.
        EXPECT_EQ(run_context_query(tree.all[0]), 0) << text;
    }
    // A null text is no syntax error: it puts no condition on the context and matches.
    EXPECT_EQ(context_query(tree.all[0], nullptr), 1);
    EXPECT_EQ(context_query(tree.all[4], "alpha/worker"), 1);
}

// Each "**" could try every ancestor again; a long chain of them must still answer at once.
TEST_F(ContextQueryTest, LongWildcardChainsStayCheap) {
    // The tree has two levels, so nearly all of the 3000 wildcards have to stand for no context.
    // Trying both choices at each of them without remembering failures would make the work
    // explode.
    std::string chain;
    for (int i = 0; i < 3000; i++)
        chain += "**/";
    EXPECT_EQ(run(chain + "worker"), "P200.201");
    // Each "*" uses up one context, so this query needs at least 500 ancestors above worker. There
    // is one, so the answer is empty, but the matcher has to rule out the ways of sharing the
    // levels among the wildcards before it can say so.
    std::string alternating;
    for (int i = 0; i < 500; i++)
        alternating += "**/*/";
    EXPECT_EQ(run(alternating + "worker"), "");
}

// The parent function and the attribute name seen by comparators, on any tree.
TEST_F(ContextQueryTest, OtherTrees) {
    // The record must stay the first member: the query gets a Node as an untyped pointer, and
    // comparators read that same address as a DebugContext.
    struct Node {
        DebugContext ctx; // comparators read the ID and name of the record
        Node *up;
    };
    // The lambda captures nothing, so it converts to a plain function pointer. A null result marks
    // a root; make_unique zeroes the nodes, so root->up is null without being set.
    static auto parent = [](void *obj) -> void * { return static_cast<Node *>(obj)->up; };
    auto root = std::make_unique<Node>();
    auto leaf = std::make_unique<Node>();
    snprintf(root->ctx.id, sizeof(root->ctx.id), "R");
    snprintf(leaf->ctx.id, sizeof(leaf->ctx.id), "L");
    leaf->up = root.get();
    ASSERT_EQ(parse_context_query("/R/L"), 0);
    EXPECT_EQ(run_context_query_ext(leaf.get(), parent), 1);
    // The last part of a query is compared with the context itself. For root that is "L" against
    // "R", so it fails before any parent is asked for.
    EXPECT_EQ(run_context_query_ext(root.get(), parent), 0);
    ASSERT_EQ(parse_context_query("R/**"), 0);
    EXPECT_EQ(run_context_query_ext(leaf.get(), parent), 1);
    // The attribute name is there for a comparator while it is being called; outside such a call
    // it is null.
    EXPECT_EQ(get_context_query_attr_name(), nullptr);
}

class ContextQueryServiceTest : public rctest::RunCtrlTest {};

// The exact list is compared, so registering another attribute, or registering them in a different
// order, changes the expected text.
TEST_F(ContextQueryServiceTest, AttributeNamesNewestFirst) {
    rctest::Msg r = peer->call("ContextQuery", "getAttrNames", {});
    ASSERT_EQ(r.size(), 2u) << rctest::describe(r);
    EXPECT_EQ(r[0], "");
    EXPECT_EQ(r[1], "[\"KernelName\",\"tid\",\"pid\",\"ProcessID\",\"CreatorID\",\"AncestorName\","
                    "\"AncestorID\",\"ParentName\",\"ParentID\",\"HasState\",\"Name\",\"ID\"]");
}

// Runs the queries through the service on a process with two threads. Other contexts must not be
// alive, since the queries without conditions expect exactly these three IDs.
TEST_F(ContextQueryServiceTest, QueryOverLiveContexts) {
    DebugContext *prs = attach_debuggee({"sleepers", "1"}, 2);
    ASSERT_NE(prs, nullptr);
    std::vector<DebugContext *> ts = threads(prs);
    ASSERT_EQ(ts.size(), 2u);
    std::string pid = std::to_string(linux_ext(prs)->pid);
    std::string all =
        "[\"" + std::string(prs->id) + "\",\"" + ts[0]->id + "\",\"" + ts[1]->id + "\"]";
    // In the row with "pid=" and "tid=", the part before the slash is tested on the process and
    // the part after it on the thread, so one thread is left. "/" plus the pid is anchored at the
    // root and gives the process without its main thread.
    struct Case {
        std::string query;
        std::string ids;
    } cases[] = {
        {"null", all},
        {rctest::q(""), all},
        {rctest::q("pid=" + pid), all},
        {rctest::q("pid=" + pid + "/tid=" + std::to_string(linux_ext(ts[1])->pid)),
         "[\"" + std::string(ts[1]->id) + "\"]"},
        {rctest::q("/" + pid), "[\"" + std::string(prs->id) + "\"]"},
        {rctest::q("KernelName=Linux,HasState=false"), "[\"" + std::string(prs->id) + "\"]"},
        {rctest::q("KernelName=Plan9"), "[]"},
    };
    for (const Case &c : cases) {
        rctest::Msg r = peer->call("ContextQuery", "query", {c.query});
        ASSERT_EQ(r.size(), 2u) << c.query << ": " << rctest::describe(r);
        EXPECT_EQ(r[0], "") << c.query;
        EXPECT_EQ(r[1], c.ids) << c.query;
    }
    // A syntax error is answered in the normal reply: the first field carries the error, the
    // second is still a list, and the channel stays open.
    rctest::Msg bad = peer->call("ContextQuery", "query", {rctest::q("a//b")});
    ASSERT_EQ(bad.size(), 2u) << rctest::describe(bad);
    EXPECT_NE(bad[0].find("missing context name, property or wildcard"), std::string::npos)
        << bad[0];
    EXPECT_EQ(rctest::error_code(bad[0]), ERR_OTHER);
    EXPECT_EQ(bad[1], "[]");
}

} // namespace
