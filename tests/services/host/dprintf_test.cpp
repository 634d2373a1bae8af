// $printf formatting against libc's snprintf on typed values, the conversions that are printed
// as text or bounded, %s from target memory; and the DPrintf service over an in-memory channel:
// text of a transaction delivered once when it ends (also after a miss and a re-run), the stream
// of a second open, text held behind a run-control lock while the stream is full, and the
// errors of $printf itself.
#include "services/host/dprintf_service.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "framework/cache.h"
#include "framework/context.h"
#include "framework/errors.h"
#include "framework/loc_expr.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/debug/safe_events.h"
#include "services/expressions/expression_value.h"
#include "services/expressions/expressions.h"
#include "services/host/streams_service.h"
#include "services/symbols/symbols_mux.h"
#include "support/channel_pair.h"
#include "support/protocol_client.h"

namespace {

// --- Values and fake target memory ---

std::map<uint64_t, std::string> memory; // strings by address; anything else is unreadable

// A read succeeds only if its whole range lies in one string plus its closing zero byte; there are
// no partial reads. "target text" at 0x1000 has 11 characters, so 12 bytes from 0x1000 can be read
// and 13 cannot.
int fake_read(void *, DebugContext *, uint64_t addr, void *buf, size_t size) {
    for (const auto &[at, text] : memory) {
        if (addr >= at && addr + size <= at + text.size() + 1) {
            memcpy(buf, text.c_str() + (addr - at), size);
            return 0;
        }
    }
    errno = ERR_INV_ADDRESS;
    return -1;
}

// Only memory reads are provided. A test that makes an expression write memory or use registers
// has to fill in the other functions first.
const LocationAccess fake_access = {
    .read_mem = fake_read,
    .write_mem = nullptr,
    .read_reg = nullptr,
    .write_reg = nullptr,
    .data = nullptr,
};

// The default size of 4 matches a C int, which lets the expected text come from libc given the
// same number. Cases for %ld, %llx and the like pass 8, since the width of the value matters as
// well as the conversion.
Value integer(int64_t n, size_t size = 4, int type_class = TYPE_CLASS_INTEGER) {
    Value v = {};
    set_int_value(&v, size, static_cast<uint64_t>(n));
    v.type_class = type_class;
    return v;
}

Value real(double d) {
    Value v = {};
    set_fp_value(&v, 8, d);
    v.type_class = TYPE_CLASS_REAL;
    return v;
}

// The size counts the closing zero, as for a string literal in C. The value carries its own bytes,
// so %s needs no target memory, unlike with pointer().
Value text(const std::string &s) {
    Value v = {};
    set_value(&v, s.c_str(), s.size() + 1, 0);
    v.type_class = TYPE_CLASS_ARRAY;
    return v;
}

Value pointer(uint64_t addr) {
    Value v = integer(static_cast<int64_t>(addr), 8, TYPE_CLASS_POINTER);
    return v;
}

class DPrintfFormat : public ::testing::Test {
  protected:
    // The context is its own process, so one memory_access field answers for both. The
    // 1000-character string at 0x2000 is there to exceed the limit on a string read from the
    // target.
    void SetUp() override {
        test_dispatch_init();
        expression_set_access(&fake_access);
        memset(&ctx, 0, sizeof ctx);
        ctx.process = &ctx;
        ctx.memory_access = MEM_ACCESS_DATA;
        memory = {{0x1000, "target text"}, {0x2000, std::string(1000, 'z')}};
    }
    // The access functions are set globally, so they are taken back here to keep the fake memory
    // out of the tests that follow.
    void TearDown() override { expression_set_access(nullptr); }
    // An error raised while formatting leaves the lambda through the trap and comes back as
    // "error: ..." text, so a table case shows it as an ordinary mismatch. The format length
    // includes the closing zero.
    std::string format(const std::string &fmt, std::vector<Value> args, DebugContext *c) {
        std::string out;
        Trap trap;
        if (!trap_run(&trap, [&] {
                dprintf_format(c, fmt.c_str(), fmt.size() + 1, args.data(),
                               static_cast<unsigned>(args.size()), &out);
            }))
            return std::string("error: ") + errno_to_str(trap.error);
        return out;
    }
    std::string format(const std::string &fmt, std::vector<Value> args) {
        return format(fmt, std::move(args), &ctx);
    }
    DebugContext ctx;
};

std::string libc(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Expected text is made at run time by the platform's own formatter, and the format attribute lets
// the compiler check the arguments. Output is cut at 511 characters; the longest use here is 200.
std::string libc(const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

TEST_F(DPrintfFormat, TypedValuesAsLibc) {
    // The h and hh rows check narrowing: 0x1234 as %hhx gives 34, 255 as %hhd gives -1, 0x12345 as
    // %hx gives 2345 and 70000 as %hd gives 70000 - 65536 = 4464. Rows with a plain string in
    // place of a libc call cover argument counts that C leaves undefined or that are handled
    // differently here.
    struct Case {
        const char *fmt;
        std::vector<Value> args;
        std::string want;
    } cases[] = {
        {"%d|%5d|%-5d|%05d|%+d",
         {integer(42), integer(-7), integer(3), integer(12), integer(9)},
         libc("%d|%5d|%-5d|%05d|%+d", 42, -7, 3, 12, 9)},
        {"%x %X %#o %u",
         {integer(255), integer(255), integer(8), integer(-1)},
         libc("%x %X %#o %u", 255, 255, 8, -1)},
        {"%hhx %hhd %hx %hd",
         {integer(0x1234), integer(255), integer(0x12345), integer(70000)},
         libc("%hhx %hhd %hx %hd", 0x1234, 255, 0x12345, 70000)},
        {"%ld %lu %llx %zu %jd",
         {integer(LLONG_MIN, 8), integer(-1, 8), integer(0x123456789, 8), integer(77, 8),
          integer(-5, 8)},
         libc("%lld %llu %llx %zu %jd", LLONG_MIN, -1ULL, 0x123456789ULL, static_cast<size_t>(77),
              static_cast<intmax_t>(-5))},
        {"%lhx", {integer(0x12345678, 8)}, libc("%lx", 0x12345678L)}, // h narrows only alone
        {"%u", {integer(-1, 4, TYPE_CLASS_CARDINAL)}, libc("%u", 4294967295u)},
        {"%.2f %e %g %10.3f",
         {real(3.14159), real(1e10), real(0.5), real(-2.5)},
         libc("%.2f %e %g %10.3f", 3.14159, 1e10, 0.5, -2.5)},
        {"%Lf", {real(1.5)}, libc("%Lf", 1.5L)},
        {"%c%c", {integer(65), integer(0x142)}, libc("%c%c", 65, 0x142)},
        {"[%s] [%.3s] [%8s]",
         {text("hello"), text("hello"), text("ab")},
         libc("[%s] [%.3s] [%8s]", "hello", "hello", "ab")},
        {"%*d|%-*d|%.*f",
         {integer(6), integer(42), integer(4), integer(1), integer(2), real(2.0)},
         libc("%*d|%-*d|%.*f", 6, 42, 4, 1, 2, 2.0)},
        // Every argument used: the rest is text. "%5%" uses an argument; "*" with no argument
        // after it is dropped.
        {"%d %d", {integer(5)}, "5 %d"},
        {"%5%|%d", {integer(1), integer(2)}, "%|2"},
        {"%%|%d", {integer(3)}, "%|3"},
        {"%*d", {integer(42)}, "42"},
        {"100%", {}, "100%"},
        {"no args %s", {}, "no args %s"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fmt);
        EXPECT_EQ(format(c.fmt, c.args), c.want);
    }
}

TEST_F(DPrintfFormat, UnsafeConversionsAreTextOrBounded) {
    // What matters is which conversions use up an argument. %n prints nothing but takes one, so
    // "a%nb%d" with 1 and 2 gives "ab2"; %S, %p, %C, %m and %2$d stay as text and take none, so
    // the next %d gets the first argument. Width and precision stop at 255, hence 254 fill
    // characters and one digit. A width of -1 from "*" is also bounded to 255, where libc would
    // left-justify in a field of 1.
    struct Case {
        const char *fmt;
        std::vector<Value> args;
        std::string want;
    } cases[] = {
        {"a%nb%d", {integer(1), integer(2)}, "ab2"},
        {"%2$d|%d", {integer(5)}, "%2$d|5"},
        {"%ls", {text("abc")}, "abc"},
        {"%S|%p|%C|%m|%d", {integer(1)}, "%S|%p|%C|%m|1"},
        {"%999999999d", {integer(1)}, std::string(254, ' ') + "1"},
        {"%.999999999d", {integer(1)}, std::string(254, '0') + "1"},
        {"%*d", {integer(-1), integer(7)}, std::string(254, ' ') + "7"},
        {"%5-d %d", {integer(1)}, "%5-d 1"},
        {"%1.2.3f", {real(1.0)}, "%1.2.3f"},
        {"%12", {integer(1)}, "%12"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fmt);
        EXPECT_EQ(format(c.fmt, c.args), c.want);
    }
}

TEST_F(DPrintfFormat, StringsFromTargetMemory) {
    EXPECT_EQ(format("%s", {pointer(0x1000)}), "target text");
    EXPECT_EQ(format("%.6s|", {pointer(0x1000)}), "target|");
    EXPECT_EQ(format("%s", {pointer(0x2000)}), std::string(255, 'z')) << "read to 255 bytes";
    EXPECT_EQ(format("%s", {pointer(0x9000)}), "???");
    EXPECT_EQ(format("%s", {pointer(0x1000)}, nullptr), "???") << "no context";
    // Since ctx.process points back to ctx, this clears the access of the context and of its
    // process at once.
    ctx.memory_access = 0;
    EXPECT_EQ(format("%s", {pointer(0x1000)}), "???") << "no memory in context or process";
    // A value's own bytes end at its size even without a zero byte.
    Value raw = {};
    // Only 3 of the 6 bytes go into the value and no zero follows them, so the output has to stop
    // at the value's size.
    set_value(&raw, "abcdef", 3, 0);
    raw.type_class = TYPE_CLASS_ARRAY;
    EXPECT_EQ(format("%s", {raw}), "abc");
}

// --- The service over an in-memory channel ---

using Fields = std::vector<std::string>;

// Allocated once for the suite with both services registered on it; each test connects its own
// channel to it.
Protocol *proto;

// Input and results of one evaluation. It stays outside the cache client, so the counts survive
// when the client is run again.
struct Evaluation {
    const char *text;
    DataCache *miss_once; // the first run misses on this cache after evaluating
    int runs;
    int error;
    std::string message;
};

// The argument block holds a pointer to the Evaluation, not a copy of it, so a re-run updates the
// same object that evaluate() returns.
void evaluate_client(void *arg) {
    auto *e = *static_cast<Evaluation **>(arg);
    e->runs++;
    static DebugContext ctx;
    Value v = {};
    if (evaluate_expression(&ctx, STACK_NO_FRAME, 0, e->text, 1, &v) < 0) {
        e->error = errno;
        e->message = errno_to_str(errno);
    }
    // The wait comes after $printf has already made its text and abandons the run before
    // cache_exit(). Since miss_once stays set, the check of runs is what lets the second run
    // through.
    if (e->miss_once != nullptr && e->runs == 1)
        cache_wait(e->miss_once);
    // Ending the transaction is what delivers the text, so a failed evaluation has to reach this
    // too.
    cache_exit();
}

class DPrintfService : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        test_dispatch_init();
        proto = protocol_alloc();
        ini_streams_service(proto);
        ini_dprintf_service(proto);
    }
    // Whatever was sent while connecting is thrown away, so the first cmd() returns only messages
    // caused by its own command.
    void SetUp() override {
        c_ = channel_pair_connect_raw(proto, {"Client"});
        ASSERT_EQ(c_->state, ChannelStateConnected);
        channel_pair_take_sent(c_);
    }
    void TearDown() override {
        channel_pair_close_all();
        test_run_ready();
    }
    // Runs the event loop until the channel is idle and then whatever is still ready, so the reply
    // is complete on return. The result holds all messages sent meanwhile, which is why callers
    // check for exactly one.
    std::vector<Fields> cmd(std::initializer_list<std::string> fields) {
        channel_pair_inject(c_, wire_message(fields));
        test_run_until([&] { return channel_pair_idle(c_); });
        test_run_ready();
        return wire_messages(channel_pair_take_sent(c_));
    }
    // EXPECT is used because ASSERT needs a function returning void; a short reply gives "" and
    // the caller's own checks fail on it.
    std::string open() {
        std::vector<Fields> r = cmd({"C", "1", "DPrintf", "open", "{\"Any\":1}"});
        EXPECT_EQ(r.size(), 1u);
        if (r.empty() || r[0].size() < 4)
            return "";
        EXPECT_EQ(r[0][2], "");
        return qrx_test::Json::parse(r[0][3]).text;
    }
    // The evaluation must be over before this returns, because the client holds a pointer to the
    // local e. On a miss, the notify has to come after cache_enter() has run the client up to its
    // wait; only then is there a waiter to start again.
    Evaluation evaluate(const char *text, DataCache *miss_once = nullptr) {
        Evaluation e = {text, miss_once, 0, 0, ""};
        Evaluation *p = &e;
        cache_enter(evaluate_client, c_, &p, sizeof p);
        if (miss_once != nullptr)
            cache_notify(miss_once);
        test_run_ready();
        return e;
    }
    // What a Streams read of up to size bytes gives (the data decoded), "" on an error.
    std::string read(const std::string &id, size_t size) {
        std::vector<Fields> r =
            cmd({"C", "2", "Streams", "read", qrx_test::json_quote(id), std::to_string(size)});
        // Streams read answers with the data in field 2 and the error in field 3, while the
        // DPrintf replies have the error in field 2.
        if (r.size() != 1 || r[0].size() < 4 || r[0][3] != "")
            return "";
        return qrx_test::json_unbase64(r[0][2]);
    }
    Channel *c_ = nullptr;
};

TEST_F(DPrintfService, TextOfATransactionReachesTheStreamOnce) {
    std::string id = open();
    ASSERT_EQ(id.rfind("VS", 0), 0u) << id;
    EXPECT_EQ(open(), id) << "a second open gives the same stream";
    ASSERT_EQ(cmd({"C", "3", "Streams", "connect", qrx_test::json_quote(id)}).at(0).at(2), "");
    Evaluation e = evaluate("$printf(\"%d-%s|\", 42, \"ab\")");
    EXPECT_EQ(e.error, 0) << e.message;
    // A run abandoned on a miss prints nothing: the re-run's text comes once.
    DataCache miss = {};
    // 255 prints as "ff|". The expression is evaluated twice, so "ff|ff|" in the read below would
    // mean that the abandoned run had leaked its text.
    e = evaluate("$printf(\"%x|\", 255)", &miss);
    EXPECT_EQ(e.runs, 2);
    cache_dispose(&miss);
    EXPECT_EQ(read(id, 100), "42-ab|ff|");
    EXPECT_EQ(cmd({"C", "4", "DPrintf", "close"}).at(0).at(2), "");
    EXPECT_EQ(evaluate("$printf(\"after close\")").error, 0) << "text without a client is dropped";
}

TEST_F(DPrintfService, TextBeyondAFullStreamIsHeldInOrderBehindTheLock) {
    std::string id = open();
    ASSERT_EQ(cmd({"C", "3", "Streams", "connect", qrx_test::json_quote(id)}).at(0).at(2), "");
    // 30 transactions of 200 bytes: 6000 bytes into a 4096-byte stream nobody reads yet.
    std::string want;
    for (int i = 0; i < 30; i++) {
        char expr[64];
        // The doubled percent sign is for this snprintf: for i = 0 the expression becomes
        // $printf("%199d|", 0). Each block is 200 characters ending in its own number, so a lost,
        // repeated or swapped block shows in the comparison.
        snprintf(expr, sizeof expr, "$printf(\"%%199d|\", %d)", i);
        ASSERT_EQ(evaluate(expr).error, 0);
        want += libc("%199d|", i);
    }
    EXPECT_FALSE(is_run_ctrl_idle()) << "held text keeps debuggees from resuming";
    std::string got;
    // Six reads of 1000 bytes are enough for the 6000; the limit of 10 ends the loop if text is
    // missing.
    for (int i = 0; i < 10 && got.size() < want.size(); i++)
        got += read(id, 1000);
    EXPECT_EQ(got, want);
    test_run_ready();
    EXPECT_TRUE(is_run_ctrl_idle()) << "the lock goes with the last held block";
}

// The same amount of text as above, but no client has connected to the stream. Nobody would ever
// drain it, so holding text would keep the debuggees locked for good.
TEST_F(DPrintfService, WithoutAStreamsClientNothingIsHeld) {
    open();
    for (int i = 0; i < 30; i++)
        ASSERT_EQ(evaluate("$printf(\"%199d|\", 1)").error, 0);
    EXPECT_TRUE(is_run_ctrl_idle());
}

TEST_F(DPrintfService, ErrorsOfPrintf) {
    open();
    struct Case {
        const char *text;
        const char *message;
    } cases[] = {
        {"$printf()", "$printf mush have at least one argument"},
        {"$printf(1)", "$printf first argument must be a string"},
    };
    // The messages are matched word for word as substrings, so they have to follow the wording of
    // the service exactly.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Evaluation e = evaluate(c.text);
        EXPECT_NE(e.error, 0);
        EXPECT_NE(e.message.find(c.message), std::string::npos) << e.message;
    }
    // Closing the channel with held text releases the lock.
    std::string id = open();
    cmd({"C", "3", "Streams", "connect", qrx_test::json_quote(id)});
    // Again 6000 bytes with no read, so text is still held when the channel closes and the lock
    // cannot be released by draining.
    for (int i = 0; i < 30; i++)
        evaluate("$printf(\"%199d|\", 1)");
    EXPECT_FALSE(is_run_ctrl_idle());
    channel_pair_close_all();
    test_run_ready();
    EXPECT_TRUE(is_run_ctrl_idle());
}

} // namespace
