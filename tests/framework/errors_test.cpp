// Error codes, message slots, error reports, the format language and the JSON error object.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <netdb.h>
#include <regex>
#include <thread>

#include "framework/errors.h"
#include "framework/json.h"
#include "stream_test_support.h"

using namespace stream_test;

namespace {

// Follows an error from its code to the text a user sees and to the JSON object a peer receives,
// and back again. A message is stored in one of a ring of slots, and the slot's code stands for it
// until the ring comes round; a report is the structured form, with a relative code, a format,
// parameters and properties. The helpers build reports by hand, put them in slots, and write or
// read them through in-memory streams. Reports are reference counted, so each one obtained has to
// be released, while slots are reused without any release.
class ErrorsTest : public DispatchThreadTest {};

// A null stays null, so a test can build a report that has no format.
char *heap_copy(const char *s) {
    return s != nullptr ? loc_strdup(s) : nullptr;
}

// A report with the given relative code, format and parameter texts.
ErrorReport *make_report(int code, const char *format, const std::vector<const char *> &params) {
    // The caller gets one reference and gives it back with release_error_report. The format and
    // the parameters are heap copies that belong to the report; nothing here frees them one by
    // one.
    ErrorReport *r = create_error_report();
    r->code = code;
    r->format = heap_copy(format);
    if (!params.empty()) {
        // param_max is the room in the array and param_cnt the number in use; the loop below
        // raises the count as it fills the array.
        r->param_max = static_cast<int>(params.size());
        r->params = static_cast<char **>(loc_alloc(sizeof(char *) * params.size()));
        for (const char *p : params)
            r->params[r->param_cnt++] = heap_copy(p);
    }
    return r;
}

void add_prop(ErrorReport *r, const char *name, const char *value) {
    auto *item = static_cast<ErrorReportItem *>(loc_alloc_zero(sizeof(ErrorReportItem)));
    item->name = loc_strdup(name);
    item->value = loc_strdup(value);
    // The new item goes to the front, so the list ends up in the reverse order of the calls. The
    // value is JSON text, which means a string needs its own quotes.
    item->next = r->props;
    r->props = item;
}

// The text a report's slot shows.
std::string formatted(const char *format, const std::vector<const char *> &params) {
    // Codes in a report are relative to 0x20000, where the codes of this error layer begin.
    ErrorReport *r = make_report(ERR_OTHER - 0x20000, format, params);
    int err = set_error_report_errno(r);
    // The slot holds its own reference, so the text can still be built after this one is gone.
    release_error_report(r);
    return errno_to_str(err);
}

std::string error_object(int err) {
    return write_to_string([&](OutputStream *out) { write_error_object(out, err); });
}

// Reads an error object from text; the raised code of a failure is returned in *raised.
int read_object(const std::string &text, int *raised = nullptr) {
    int result = 0;
    // Reading reports a malformed object by raising an error. A caller that passes no raised
    // pointer expects a clean read, and a raise then fails the test; otherwise the result stays 0
    // and the code is handed over.
    int err = read_text(text, [&](InputStream *inp) { result = read_error_object(inp); });
    if (raised != nullptr)
        *raised = err;
    EXPECT_TRUE(raised != nullptr || err == 0) << text << ": " << errno_to_str(err);
    return result;
}

std::string without_time(const std::string &json) {
    // The time stamp differs from run to run, so it is replaced by a fixed letter before texts are
    // compared.
    return std::regex_replace(json, std::regex("\"Time\":[0-9]+"), "\"Time\":T");
}

} // namespace

TEST_F(ErrorsTest, FixedTexts) {
    const struct {
        int code;
        const char *text;
    } cases[] = {
        {0, "Success"},
        {ERR_OTHER, "Unspecified failure"},
        {ERR_JSON_SYNTAX, "JSON syntax error"},
        {ERR_PROTOCOL, "Protocol format error"},
        {ERR_BUFFER_OVERFLOW, "Buffer overflow"},
        {ERR_CHANNEL_CLOSED, "Channel closed"},
        {ERR_COMMAND_CANCELLED, "Command canceled"},
        {ERR_UNKNOWN_PEER, "Unknown peer"},
        {ERR_BASE64, "Invalid BASE64 string"},
        {ERR_EOF, "End of file"},
        {ERR_ALREADY_STOPPED, "Already stopped"},
        {ERR_ALREADY_EXITED, "Already exited"},
        {ERR_ALREADY_RUNNING, "Already running"},
        {ERR_ALREADY_ATTACHED, "Already attached"},
        {ERR_IS_RUNNING, "Execution context is running"},
        {ERR_INV_DATA_SIZE, "Invalid data size"},
        {ERR_INV_CONTEXT, "Invalid context"},
        {ERR_INV_ADDRESS, "Invalid address"},
        {ERR_INV_EXPRESSION, "Invalid expression"},
        {ERR_INV_FORMAT, "Format is not supported"},
        {ERR_INV_NUMBER, "Invalid number"},
        {ERR_INV_DWARF, "Error reading DWARF data"},
        {ERR_SYM_NOT_FOUND, "Symbol not found"},
        {ERR_UNSUPPORTED, "Unsupported command"},
        {ERR_INV_DATA_TYPE, "Invalid data type"},
        {ERR_INV_COMMAND, "Command is not recognized"},
        {ERR_INV_TRANSPORT, "Invalid transport name"},
        {ERR_CACHE_MISS, "Invalid data cache state"},
        {ERR_NOT_ACTIVE, "Context is not active"},
        {ERR_INV_CONT_OBJ, "Invalid address of containing object"},
        {ENOENT, "No such file or directory"},
        {0x1FFFF, "Unknown error 131071"},
    };
    for (const auto &c : cases) {
        // Finding the text of a system code may itself change errno, so an unlikely value is
        // planted and checked afterwards.
        errno = 1234;
        EXPECT_STREQ(errno_to_str(c.code), c.text) << c.code;
        EXPECT_EQ(errno, 1234) << "errno is preserved";
        // Codes that are not slots are their own base code. 0x1FFFF is the last value below
        // 0x20000 and falls through to the system's unknown-error text.
        EXPECT_EQ(get_error_code(c.code), c.code);
    }
}

TEST_F(ErrorsTest, SetErrnoTexts) {
    const struct {
        int code;
        const char *msg;
        const char *text;
        int base;
    } cases[] = {
        {ENOENT, "Cannot open x", "Cannot open x. No such file or directory", ENOENT},
        {ENOENT, "Cannot open x.", "Cannot open x. No such file or directory", ENOENT},
        {ENOENT, "Line\n", "Line\n No such file or directory", ENOENT},
        {ERR_OTHER, "exactly this", "exactly this", ERR_OTHER},
        {ERR_INV_CONTEXT, "No ctx 'a'", "No ctx 'a'. Invalid context", ERR_INV_CONTEXT},
    };
    for (const auto &c : cases) {
        // The message and the text of the code are joined by ". ", or by a space alone when the
        // message already ends in a period or a newline. ERR_OTHER adds no text, so its message
        // stands alone.
        int err = set_errno(c.code, c.msg);
        EXPECT_EQ(errno, err);
        EXPECT_GE(err, ERR_MESSAGE_MIN);
        EXPECT_LE(err, ERR_MESSAGE_MAX);
        EXPECT_STREQ(errno_to_str(err), c.text);
        EXPECT_EQ(get_error_code(err), c.base);
    }
    // A zero code means success whatever the message says, and errno is cleared.
    EXPECT_EQ(set_errno(0, "ignored"), 0);
    EXPECT_EQ(errno, 0);
    // Without a message no slot is used up and the plain code comes back.
    EXPECT_EQ(set_errno(EIO, ""), EIO);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(set_errno(EIO, nullptr), EIO);

    // A slot wrapped in another slot keeps the innermost base code.
    int inner = set_errno(ENOENT, "inner");
    int outer = set_errno(inner, "outer");
    EXPECT_STREQ(errno_to_str(outer), "outer. inner. No such file or directory");
    EXPECT_EQ(get_error_code(outer), ENOENT);
}

TEST_F(ErrorsTest, RingReuseAndRecycledSlotAsArgument) {
    int old = set_errno(ENOENT, "first");
    // The ring has 100 slots: the first error and these 99 fill it.
    for (int i = 0; i < 99; i++)
        set_errno(ERR_OTHER, "filler");
    // The next slot taken is old's own: its text is the message, and it must be read before
    // the slot is cleared (ASan reports a use after free otherwise).
    int again = set_errno(ERR_INV_CONTEXT, errno_to_str(old));
    EXPECT_EQ(again, old);
    EXPECT_STREQ(errno_to_str(again), "first. No such file or directory. Invalid context");
    EXPECT_EQ(get_error_code(again), ERR_INV_CONTEXT);

    for (int i = 0; i < 99; i++)
        set_errno(ERR_OTHER, "filler");
    // Here the code passed in, not the message, names the slot about to be reused. Its text and
    // its base code must both be taken before the slot is overwritten.
    int self = set_errno(again, "wrap");
    EXPECT_EQ(self, again);
    EXPECT_STREQ(errno_to_str(self), "wrap. first. No such file or directory. Invalid context");
    EXPECT_EQ(get_error_code(self), ERR_INV_CONTEXT);

    // The hundredth error lands in the slot that self names, so holding a code for long shows
    // somebody else's message.
    for (int i = 0; i < 100; i++)
        set_errno(ERR_OTHER, i == 99 ? "newest" : "filler");
    EXPECT_STREQ(errno_to_str(self), "newest") << "an old code shows its slot's newest text";
}

TEST_F(ErrorsTest, FormattedAndResolverErrors) {
    std::string long_text(1000, 'w');
    // The result is far longer than a usual fixed buffer, which shows that formatting does not cut
    // it.
    int err = set_fmt_errno(ENOENT, "%s %d", long_text.c_str(), 7);
    EXPECT_EQ(std::string(errno_to_str(err)), long_text + " 7. No such file or directory");
    EXPECT_EQ(set_fmt_errno(EIO, "%s", ""), EIO);

    // Resolver codes have a number space of their own, so they are not kept as the base code; only
    // their text survives, over ERR_OTHER.
    int gai = set_gai_errno(EAI_NONAME);
    EXPECT_STREQ(errno_to_str(gai), gai_strerror(EAI_NONAME));
    EXPECT_EQ(get_error_code(gai), ERR_OTHER);
    EXPECT_EQ(set_gai_errno(0), 0);
    EXPECT_EQ(set_error_report_errno(nullptr), 0);
}

TEST_F(ErrorsTest, SlotTextFromAnotherThread) {
    int err = set_errno(ERR_OTHER, "dispatch only");
    std::string slot_text;
    std::string fixed_text;
    // Slots belong to the dispatch thread, so another thread gets a refusal in place of the text,
    // while fixed texts are available anywhere. Both are copied to strings inside the thread and
    // read only after the join.
    std::thread t([&] {
        slot_text = errno_to_str(err);
        fixed_text = errno_to_str(ERR_EOF);
    });
    t.join();
    EXPECT_EQ(slot_text,
              "Cannot get error message text: errno_to_str() must be called from the main thread");
    EXPECT_EQ(fixed_text, "End of file");
}

TEST_F(ErrorsTest, ReportsOfCodes) {
    EXPECT_EQ(get_error_report(0), nullptr);

    ErrorReport *r = get_error_report(ENOENT);
    ASSERT_NE(r, nullptr);
    // A system error travels as the general code 1. The real number goes into AltCode, with AltOrg
    // naming the system whose numbers it uses, because errno values differ between systems.
    EXPECT_EQ(r->code, 1);
    EXPECT_STREQ(r->format, "No such file or directory");
    // The bound is in milliseconds; a time stamp in seconds would be far below it.
    EXPECT_GT(r->time_stamp, 1600000000000u);
    ASSERT_NE(r->props, nullptr);
    EXPECT_STREQ(r->props->name, "AltOrg");
    // The inner quotes belong to the value, since properties hold JSON text.
    EXPECT_STREQ(r->props->value, "\"Linux\"");
    ASSERT_NE(r->props->next, nullptr);
    EXPECT_STREQ(r->props->next->name, "AltCode");
    EXPECT_STREQ(r->props->next->value, "2");
    release_error_report(r);

    // A code of this layer has the same meaning at the peer, so it is sent as it is, relative to
    // 0x20000, without the Alt properties.
    r = get_error_report(ERR_INV_CONTEXT);
    EXPECT_EQ(r->code, ERR_INV_CONTEXT - 0x20000);
    EXPECT_EQ(r->props, nullptr);
    release_error_report(r);

    // A text slot's report is attached to the slot and handed out again.
    int err = set_errno(ERR_INV_CONTEXT, "can't find '{0}'");
    ErrorReport *a = get_error_report(err);
    ErrorReport *b = get_error_report(err);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->code, ERR_INV_CONTEXT - 0x20000);
    EXPECT_STREQ(a->format, "can't find '{0}'. Invalid context");
    EXPECT_STREQ(errno_to_str(err), "can't find '{0}'. Invalid context")
        << "plain text is not run through the format language";
    // The two calls returned the same report, but each added a reference, so two releases are due.
    release_error_report(a);
    release_error_report(b);

    // A text slot over a system error keeps the system code.
    err = set_errno(EACCES, "open");
    r = get_error_report(err);
    EXPECT_EQ(r->code, 1);
    EXPECT_EQ(get_error_code(err), EACCES);
    release_error_report(r);
    release_error_report(nullptr);
}

TEST_F(ErrorsTest, FormatLanguageTable) {
    // Parameters are JSON texts and are decoded before they are shown; one that cannot be decoded
    // appears as it came. Integer style cuts towards zero, so -3.7 gives -3. 9.3e18 is beyond the
    // 64-bit limit of about 9.22e18 and stays raw, while -9.2e18 still fits. An unknown type word
    // shows the parameter unchanged, but an unknown style after "number" still formats it as a
    // number, so 2.50 becomes 2.5.
    const struct {
        const char *format;
        std::vector<const char *> params;
        const char *text;
    } cases[] = {
        {"it''s", {}, "it's"},
        {"'{0}' {0}", {"\"x\""}, "{0} x"},
        {"'unterminated {0}", {"1"}, "unterminated {0}"},
        {"a {1} b", {"1"}, "a  b"},
        {"{99999999999999999999999} z", {"1"}, " z"},
        {"{0,number,percent}", {"0.5"}, "50%"},
        {"{0,number,integer}", {"3.7"}, "3"},
        {"{0,number,integer}", {"-3.7"}, "-3"},
        {"{0,number}", {"1.5"}, "1.5"},
        {"{0,number}", {"1E20"}, "1e+20"},
        {"{0,number}", {"123456789"}, "1.23457e+08"},
        {"{0,number,percent}", {"1E300"}, "1E300"}, // out of range: the raw text
        {"{0,number,integer}", {"1e400"}, "1e400"}, // infinite: the raw text
        {"{0,number,integer}", {"9.3e18"}, "9.3e18"},
        {"{0,number,integer}", {"-9.2e18"}, "-9200000000000000000"},
        {"{0,number}", {"\"str\""}, "str"},
        {"{0,number}", {"true"}, "true"},
        {"{0,number}", {"1 x"}, "1 x"},
        {"{0}", {"[1,2]"}, "[1,2]"},
        {"{0}", {"\"a\\u00e9\\n\\\"\""}, "a\xc3\xa9\n\""},
        {"{0}", {"\"unterminated"}, "\"unterminated"},
        {"{0}", {"\"bad \\q\""}, "\"bad \\q\""},
        {"{0,number}", {"2.50"}, "2.5"},
        {"{0,numberrrrrrrrrrrrrrrr}", {"2.50"}, "2.50"}, // type word cut to 15 letters
        {"{0,number,percentttttttttttt}", {"2.50"}, "2.5"},
        {"{0", {"\"x\""}, "x"},
        {"{1}{0}", {"\"a\"", "\"b\""}, "ba"},
        {"", {}, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(formatted(c.format, c.params), c.text) << c.format;

    std::string big(5000, 'm');
    std::string param = "\"" + big + "\"";
    // The output passes 10000 characters from a 7-character format, so its buffer has to grow with
    // the parameters.
    EXPECT_EQ(formatted("<{0}>{0}", {param.c_str()}), "<" + big + ">" + big);
}

TEST_F(ErrorsTest, ReadErrorObjectWithPlaceholder) {
    int err = read_object(
        "{\"Code\":22,\"Format\":\"Hit {0,number,percent} of 'all'\",\"Params\":[0.5]}");
    // 0.5 as a percentage is 50%, and the single quotes around "all" are format syntax and vanish.
    // Text from a peer goes through the format language, unlike text given to set_errno.
    EXPECT_STREQ(errno_to_str(err), "Hit 50% of all");
    EXPECT_EQ(get_error_code(err), ERR_SYM_NOT_FOUND);
}

TEST_F(ErrorsTest, PeerCodesNeverMakeSlotsPointAtSlots) {
    const struct {
        const char *code;
        int base;
        long written;
    } cases[] = {
        {"100", ERR_OTHER, 100}, // would be slot 0x20064
        {"150", ERR_OTHER, 150},
        {"199", ERR_OTHER, 199},
        {"200", 0x200C8, 200},
        {"-131072", ERR_OTHER, -131072}, // relative code that would mean success
        {"-131070", ENOENT, -131070},
        {"99999999999", ERR_OTHER, INT_MAX},
        {"22", ERR_SYM_NOT_FOUND, 22},
    };
    for (const auto &c : cases) {
        int err = read_object(std::string("{\"Code\":") + c.code + ",\"Format\":\"f\"}");
        ASSERT_GE(err, ERR_MESSAGE_MIN) << c.code;
        EXPECT_EQ(get_error_code(err), c.base) << c.code;
        EXPECT_STREQ(errno_to_str(err), "f");
        ErrorReport *r = get_error_report(err);
        // Only the local base is replaced. The report still holds the number that came in, so
        // passing the error on does not alter it.
        EXPECT_EQ(r->code, c.written) << "the report keeps the code it was sent";
        release_error_report(r);
    }
    // A report without a format shows the text of its base code.
    int err = read_object("{\"Code\":150}");
    EXPECT_STREQ(errno_to_str(err), "Unspecified failure");
}

TEST_F(ErrorsTest, ReadErrnoFields) {
    const struct {
        // The values are ints because the end-of-message marker is not a byte.
        std::vector<int> values;
        int result; // -1: a slot
        int raised; // exact, or -1: a slot with base ERR_JSON_SYNTAX
    } cases[] = {
        {{0}, 0, 0},
        {{' ', 0}, 0, 0},
        {{'n', 'u', 'l', 'l', 0}, 0, 0},
        {{'{', '}', 0}, 0, 0},
        {{'{', ' ', '}', ' ', 0}, 0, 0},
        {values_of("{\"Code\":0,\"Format\":\"x\"}\0"), 0, 0},
        {values_of("{\"Code\":16,\"Format\":\"x\"}"), -1, -1}, // no end-of-argument byte
        {values_of("[1]"), 0, -1},
        {values_of("{\"Code\":\"x\"}"), 0, ERR_JSON_SYNTAX},
        {values_of("{\"Code\":1,"), 0, ERR_PROTOCOL}, // a member name must follow
        {values_of("{\"Params\":[1,}"), 0, ERR_JSON_SYNTAX},
        {{'{', '"', 'C', MARKER_EOM}, 0, ERR_JSON_SYNTAX},
        {{MARKER_EOM}, 0, -1},
    };
    for (const auto &c : cases) {
        std::vector<int> values = c.values;
        // A field that should read without error needs a zero byte at its end; it is added unless
        // the row already has one.
        if (c.result == 0 && c.raised == 0 && values.back() != 0)
            values.push_back(0);
        ChunkedInput in(values, 3);
        int result = 0;
        int raised = trapped([&] { result = read_errno(&in.inp); });
        // A negative value stands for a slot with a message, whose number depends on the ring, so
        // only its base code is compared.
        if (c.raised < 0) {
            EXPECT_EQ(get_error_code(raised), ERR_JSON_SYNTAX);
        } else {
            EXPECT_EQ(raised, c.raised);
        }
        if (c.raised == 0) {
            EXPECT_EQ(result, 0);
        }
    }
    int err = 0;
    // The length 25 counts the 24 characters of the object and the zero that ends the field.
    ASSERT_EQ(read_text(std::string("{\"Code\":16,\"Format\":\"x\"}\0", 25),
                        [&](InputStream *inp) { err = read_errno(inp); }),
              0);
    EXPECT_EQ(get_error_code(err), ERR_INV_CONTEXT);
}

TEST_F(ErrorsTest, ErrorObjectsAndFields) {
    // As an object, no error is "null"; as a command's error field, below, it is a zero byte
    // alone.
    EXPECT_EQ(error_object(0), "null");
    EXPECT_EQ(
        without_time(error_object(ENOENT)),
        "{\"Code\":1,\"Time\":T,\"Format\":\"No such file or directory\",\"AltOrg\":\"Linux\","
        "\"AltCode\":2}");
    EXPECT_EQ(write_to_string([](OutputStream *o) { write_errno(o, 0); }), std::string(1, '\0'));
    std::string field = write_to_string([](OutputStream *o) { write_errno(o, ERR_INV_CONTEXT); });
    EXPECT_EQ(without_time(field),
              std::string("{\"Code\":16,\"Time\":T,\"Format\":\"Invalid context\"}") + '\0');

    // The service name comes first, and Code is the service's own 5 rather than the relative code
    // of ERR_EOF, whose text is still used.
    std::string svc =
        write_to_string([](OutputStream *o) { write_service_error(o, ERR_EOF, "FileSystem", 5); });
    EXPECT_EQ(without_time(svc),
              std::string(
                  "{\"Service\":\"FileSystem\",\"Code\":5,\"Time\":T,\"Format\":\"End of file\"}") +
                  '\0');
    EXPECT_EQ(write_to_string([](OutputStream *o) { write_service_error(o, 0, "FileSystem", 5); }),
              std::string(1, '\0'));

    // Members in their fixed order; a report without time stamp writes no "Time".
    ErrorReport *r = make_report(22, "a \"q\" {0}", {"\"p\"", "3"});
    add_prop(r, "Extra", "{\"k\":[1]}");
    int err = set_error_report_errno(r);
    release_error_report(r);
    EXPECT_EQ(
        error_object(err),
        "{\"Code\":22,\"Format\":\"a \\\"q\\\" {0}\",\"Params\":[\"p\",3],\"Extra\":{\"k\":[1]}}");
}

TEST_F(ErrorsTest, ErrorObjectsRoundTrip) {
    // These errors cover a system code, a code of this layer, a text slot over a system code, and
    // a text that looks like a format.
    std::vector<int> errs = {ENOENT, ERR_INV_CONTEXT, set_errno(EACCES, "open \"x\"\t'y'"),
                             set_errno(ERR_OTHER, "{0} is '{1}'")};
    ErrorReport *custom = make_report(22, "Hit {0,number,percent} {1}", {"0.25", "\"\\u00e9\""});
    add_prop(custom, "First", "1");
    add_prop(custom, "Second", "[\"two\",{\"x\":null}]");
    errs.push_back(set_error_report_errno(custom));
    release_error_report(custom);

    for (int err : errs) {
        ErrorReport *orig = get_error_report(err);
        std::string text1 = error_object(err);
        // Each pass writes the error, reads it back and lands in a new slot.
        int once = read_object(text1);
        ASSERT_NE(once, 0) << text1;
        std::string text2 = error_object(once);
        int twice = read_object(text2);
        ErrorReport *back = get_error_report(twice);
        // Reading puts each property at the front, so two passes restore the order.
        EXPECT_EQ(compare_error_reports(orig, back), 1) << text1 << "\n" << text2;
        EXPECT_EQ(error_object(twice), text1);
        // A peer runs "Format" through the format language, so compare the received forms.
        EXPECT_EQ(std::string(errno_to_str(twice)), std::string(errno_to_str(once)));
        // System errors travel as code 1, so the receiver sees ERR_OTHER; their number survives in
        // the properties only.
        EXPECT_EQ(get_error_code(once),
                  get_error_code(err) == ENOENT || get_error_code(err) == EACCES
                      ? ERR_OTHER
                      : get_error_code(err));
        release_error_report(orig);
        release_error_report(back);
    }
}

TEST_F(ErrorsTest, ErrorObjectsParseWithPython) {
    std::string all;
    ErrorReport *r =
        make_report(22, "ctl \x01\x1f\x7f \"q\" \\ caf\xc3\xa9", {"\"p\"", "-5E-1", "null"});
    add_prop(r, "Obj", "{\"a\":[true,false]}");
    int custom = set_error_report_errno(r);
    release_error_report(r);
    for (int err : {ENOENT, ERR_INV_CONTEXT, set_errno(EACCES, "x\ty\n\"z\""), custom}) {
        // One object goes on each line, so a newline inside a message has to be escaped or the
        // Python side would see a broken line.
        all += error_object(err) + "\n";
        all += write_to_string([&](OutputStream *o) { write_service_error(o, err, "Svc\x02", 3); });
        all.pop_back(); // the zero byte ends a field, not a JSON text
        all += "\n";
    }
    // Python's parser judges the output independently of the project's own reader. A parse error
    // or a failed assertion gives a nonzero exit status.
    EXPECT_EQ(run_python("import json,sys\n"
                         "for line in sys.stdin:\n"
                         "  d=json.loads(line)\n"
                         "  assert \"Code\" in d and \"Format\" in d, d\n",
                         all),
              0)
        << all;
}

TEST_F(ErrorsTest, CompareReportsTable) {
    auto build = [](int code, const char *format, std::vector<const char *> params,
                    std::vector<std::pair<const char *, const char *>> props) {
        ErrorReport *r = make_report(code, format, params);
        // add_prop puts each item at the front, so going backwards leaves the list in the order
        // written in the table.
        for (auto it = props.rbegin(); it != props.rend(); ++it)
            add_prop(r, it->first, it->second);
        return r;
    };
    // Each case below changes one part of this report, apart from the first, which is an equal
    // copy. The same properties in another order count as different.
    ErrorReport *base = build(22, "f", {"1", "\"a\""}, {{"A", "1"}, {"B", "2"}});
    const struct {
        ErrorReport *other;
        int equal;
    } cases[] = {
        {build(22, "f", {"1", "\"a\""}, {{"A", "1"}, {"B", "2"}}), 1},
        {build(22, "f", {"1", "\"a\""}, {{"A", "1"}, {"B", "3"}}), 0}, // one property value
        {build(22, "f", {"1", "\"a\""}, {{"A", "1"}}), 0},
        {build(22, "f", {"1", "\"a\""}, {{"B", "2"}, {"A", "1"}}), 0},
        {build(23, "f", {"1", "\"a\""}, {{"A", "1"}, {"B", "2"}}), 0},
        {build(22, "g", {"1", "\"a\""}, {{"A", "1"}, {"B", "2"}}), 0},
        {build(22, nullptr, {"1", "\"a\""}, {{"A", "1"}, {"B", "2"}}), 0},
        {build(22, "f", {"1"}, {{"A", "1"}, {"B", "2"}}), 0},
        {build(22, "f", {"1", "\"b\""}, {{"A", "1"}, {"B", "2"}}), 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(compare_error_reports(base, c.other), c.equal);
        // The comparison is made both ways, as a shorter list could pass for equal if only one
        // side's end were checked.
        EXPECT_EQ(compare_error_reports(c.other, base), c.equal);
        release_error_report(c.other);
    }
    EXPECT_EQ(compare_error_reports(base, base), 1);
    EXPECT_EQ(compare_error_reports(base, nullptr), 0);
    EXPECT_EQ(compare_error_reports(nullptr, nullptr), 1);
    ErrorReport *x = build(1, nullptr, {}, {});
    ErrorReport *y = build(1, nullptr, {}, {});
    EXPECT_EQ(compare_error_reports(x, y), 1) << "two NULL formats are equal";
    release_error_report(x);
    release_error_report(y);
    release_error_report(base);
}

TEST_F(ErrorsTest, FatalErrorExit) {
    // A zero code must return; if it ended the process, nothing after it would run.
    check_error(0);
    check_error_debug("file.c", 12, 0);
    // This style runs the death test in a freshly started copy of the test program, which is the
    // careful choice for a process that has several threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(check_error(ENOENT), ::testing::ExitedWithCode(1),
                "Fatal error 2: No such file or directory\n  Exiting agent...\n");
    // The debug form adds the file and line. 131081 is 0x20009, the full code and not the relative
    // 9 that a report would carry.
    EXPECT_EXIT(check_error_debug("file.c", 12, ERR_EOF), ::testing::ExitedWithCode(1),
                "Fatal error 131081: End of file\n  At file.c:12\n  Exiting agent...\n");
}
