// Error codes, the ring of message slots, structured error reports with their message-format
// language, and the fatal-error exit.
#include "framework/errors.h"

#include <cassert>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <locale.h>
#include <netdb.h>
#include <type_traits>

#include "framework/events.h"
#include "framework/json.h"
#include "framework/streams.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "framework/trap.h"

namespace {

constexpr int MESSAGE_CNT = ERR_MESSAGE_MAX - ERR_MESSAGE_MIN + 1;
constexpr int ERR_BASE = 0x20000;

// What a message slot holds.
enum { SOURCE_NONE = 0, SOURCE_GAI = 2, SOURCE_TEXT = 3, SOURCE_REPORT = 4 };

struct ReportBuffer {
    ErrorReport pub; // first member: a public report pointer is the buffer's address
    int posix_code;  // the system errno the report stands for, 0 if none
    int refs;        // all references, including the one a message slot holds
    int gets;        // references handed to callers
};
static_assert(std::is_standard_layout_v<ReportBuffer> && offsetof(ReportBuffer, pub) == 0);
static_assert(std::is_trivially_destructible_v<ReportBuffer>);

struct ErrorMessage {
    int source;
    int error; // never a slot code, so resolving a slot takes one step
    char *text;
    ReportBuffer *report;
};

ErrorMessage msgs[MESSAGE_CNT];
int msgs_pos;

// The last formatted report message.
char *msg_buf;
size_t msg_buf_max;
size_t msg_buf_len;

const char *const own_texts[] = {
    "Unspecified failure",
    "JSON syntax error",
    "Protocol format error",
    "Buffer overflow",
    "Channel closed",
    "Command canceled",
    "Unknown peer",
    "Invalid BASE64 string",
    "End of file",
    "Already stopped",
    "Already exited",
    "Already running",
    "Already attached",
    "Execution context is running",
    "Invalid data size",
    "Invalid context",
    "Invalid address",
    "Invalid expression",
    "Format is not supported",
    "Invalid number",
    "Error reading DWARF data",
    "Symbol not found",
    "Unsupported command",
    "Invalid data type",
    "Command is not recognized",
    "Invalid transport name",
    "Invalid data cache state",
    "Context is not active",
    "Invalid address of containing object",
};
static_assert(sizeof(own_texts) / sizeof(own_texts[0]) == ERR_INV_CONT_OBJ - ERR_OTHER + 1);

bool is_slot(long err) {
    return err >= ERR_MESSAGE_MIN && err <= ERR_MESSAGE_MAX;
}

ErrorMessage *slot_of(int err) {
    return &msgs[err - ERR_MESSAGE_MIN];
}

ReportBuffer *buffer_of(ErrorReport *report) {
    return reinterpret_cast<ReportBuffer *>(report);
}

// The underlying code of a report's relative code. A peer chooses that code, so one that would
// land in the slot range (or mean success, or overflow) becomes ERR_OTHER: a slot must never
// point at another slot.
int report_base_code(int code) {
    long v = static_cast<long>(ERR_BASE) + code;
    if (v <= 0 || v > INT_MAX || is_slot(v))
        return ERR_OTHER;
    return static_cast<int>(v);
}

void free_report(ReportBuffer *rb) {
    ErrorReport *r = &rb->pub;
    while (r->props != nullptr) {
        ErrorReportItem *item = r->props;
        r->props = item->next;
        loc_free(item->name);
        loc_free(item->value);
        loc_free(item);
    }
    for (int i = 0; i < r->param_cnt; i++)
        loc_free(r->params[i]);
    loc_free(r->params);
    loc_free(r->format);
    loc_free(rb);
}

void release_report(ReportBuffer *rb) {
    assert(rb->refs > rb->gets);
    if (--rb->refs == 0)
        free_report(rb);
}

// Takes the next slot of the ring; errno and the result are its code.
int alloc_msg(int source, ErrorMessage **msg) {
    assert(is_dispatch_thread());
    int code = ERR_MESSAGE_MIN + msgs_pos;
    ErrorMessage *m = &msgs[msgs_pos];
    msgs_pos = (msgs_pos + 1) % MESSAGE_CNT;
    if (m->report != nullptr)
        release_report(m->report);
    loc_free(m->text);
    *m = ErrorMessage{};
    m->source = source;
    *msg = m;
    errno = code;
    return code;
}

// A locale object for the C library's texts: the agent runs under setlocale(LC_ALL, ""), but
// error texts go to peers and logs and must not change with the user's language.
locale_t c_locale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

const char *system_text(int err) {
    int saved = errno;
    locale_t loc = c_locale();
    const char *text = loc != nullptr ? strerror_l(err, loc) : strerror(err);
    if (text == nullptr || *text == 0) {
        thread_local char buf[32];
        snprintf(buf, sizeof(buf), "Error 0x%08x", static_cast<unsigned>(err));
        text = buf;
    }
    errno = saved;
    return text;
}

uint64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void add_report_prop(ErrorReport *r, const char *name, char *value) {
    auto *item = static_cast<ErrorReportItem *>(loc_alloc_zero(sizeof(ErrorReportItem)));
    item->name = loc_strdup(name);
    item->value = value;
    item->next = r->props;
    r->props = item;
}

// --- Report message formatting --------------------------------------------------------------

// Keeps between 128 and 2048 bytes of room ahead of the text.
void msg_buf_put(char c) {
    size_t room = msg_buf_max - msg_buf_len;
    if (room < 128 || room > 2048) {
        msg_buf_max = msg_buf_len + 256;
        msg_buf = static_cast<char *>(loc_realloc(msg_buf, msg_buf_max));
    }
    msg_buf[msg_buf_len++] = c;
}

void msg_buf_write(const char *s, size_t n) {
    for (size_t i = 0; i < n; i++)
        msg_buf_put(s[i]);
}

// A number inserted with "%ld", or false when it does not fit a long (or is NaN).
bool insert_long(double v) {
    if (!(v >= -0x1p63 && v < 0x1p63))
        return false;
    char buf[32];
    int n = snprintf(buf, sizeof(buf), "%ld", static_cast<long>(v));
    msg_buf_write(buf, static_cast<size_t>(n));
    return true;
}

void insert_number(double x, const char *style, bool *done) {
    if (strcmp(style, "percent") == 0) {
        *done = insert_long(100 * x);
        if (*done)
            msg_buf_put('%');
        return;
    }
    if (strcmp(style, "integer") == 0) {
        *done = insert_long(x);
        return;
    }
    // "%g" without the locale: to_chars in general form with precision 6 is specified as printf
    // in the "C" locale.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof(buf), x, std::chars_format::general, 6);
    msg_buf_write(buf, static_cast<size_t>(res.ptr - buf));
    *done = true;
}

// Inserts one parameter (its JSON text p): a string decoded, a number formatted by the style,
// anything else, or anything that does not parse, as its raw text. The parse runs under a trap;
// for these inputs the readers raise plain codes only, so formatting takes no message slot.
void insert_param(const char *p, const char *type, const char *style) {
    size_t mark = msg_buf_len;
    bool done = false;
    ByteArrayInputStream buf;
    InputStream *inp = create_byte_array_input_stream(&buf, p, strlen(p));
    Trap trap{};
    if (*p == '"') {
        char *s = nullptr;
        if (trap_run(&trap, [&] { s = json_read_alloc_string(inp); })) {
            msg_buf_write(s, strlen(s));
            done = true;
        }
        loc_free(s);
    } else if (strcmp(type, "number") == 0) {
        double x = 0;
        if (trap_run(&trap, [&] {
                x = json_read_double(inp);
                if (json_peek(inp) != MARKER_EOS)
                    exception(ERR_JSON_SYNTAX);
            })) {
            insert_number(x, style, &done);
        }
    }
    if (!done) {
        msg_buf_len = mark;
        msg_buf_write(p, strlen(p));
    }
}

// Reads a lower-case word of a placeholder, keeping at most 15 letters.
const char *read_word(const char *p, char *word) {
    size_t n = 0;
    while (*p >= 'a' && *p <= 'z') {
        if (n < 15)
            word[n++] = *p;
        p++;
    }
    word[n] = 0;
    return p;
}

const char *format_error_report_message(const char *fmt, char **params, int param_cnt) {
    msg_buf_len = 0;
    const char *p = fmt;
    while (*p != 0) {
        char c = *p++;
        if (c == '\'') {
            if (*p == '\'') {
                msg_buf_put('\'');
                p++;
                continue;
            }
            while (*p != 0 && *p != '\'')
                msg_buf_put(*p++);
            if (*p != 0)
                p++;
            continue;
        }
        if (c != '{') {
            msg_buf_put(c);
            continue;
        }
        // A placeholder: the index saturates, so a huge one simply matches no parameter.
        long index = 0;
        while (*p >= '0' && *p <= '9') {
            if (index < INT_MAX)
                index = index * 10 + (*p - '0');
            p++;
        }
        char type[16] = {};
        char style[16] = {};
        if (*p == ',')
            p = read_word(p + 1, type);
        if (*p == ',')
            p = read_word(p + 1, style);
        while (*p != 0 && *p != '}')
            p++;
        if (*p != 0)
            p++;
        if (index < param_cnt && params[index] != nullptr)
            insert_param(params[index], type, style);
    }
    msg_buf_put(0);
    msg_buf_len--;
    return msg_buf;
}

char *concat3(const char *a, const char *b, const char *c) {
    size_t la = strlen(a), lb = strlen(b), lc = strlen(c);
    char *s = static_cast<char *>(loc_alloc(la + lb + lc + 1));
    memcpy(s, a, la);
    memcpy(s + la, b, lb);
    memcpy(s + la + lb, c, lc + 1);
    return s;
}

} // namespace

const char *errno_to_str(int err) {
    if (err == 0)
        return "Success";
    if (err >= ERR_OTHER && err <= ERR_INV_CONT_OBJ)
        return own_texts[err - ERR_OTHER];
    if (is_slot(err)) {
        if (!is_dispatch_thread()) {
            return "Cannot get error message text: errno_to_str() must be called from the main "
                   "thread";
        }
        ErrorMessage *m = slot_of(err);
        // A text slot answers with its own text even when a report was made from it later: that
        // report's format is a copy of the text, and running plain text through the format
        // language would drop its apostrophes and braces.
        if (m->source == SOURCE_TEXT)
            return m->text;
        if (m->report != nullptr && m->report->pub.format != nullptr) {
            int saved = errno;
            const char *s = format_error_report_message(
                m->report->pub.format, m->report->pub.params, m->report->pub.param_cnt);
            errno = saved;
            return s;
        }
        if (m->source == SOURCE_GAI)
            return gai_strerror(m->error);
        if (m->source == SOURCE_REPORT)
            return errno_to_str(m->error);
    }
    return system_text(err);
}

int set_errno(int no, const char *msg) {
    if (no == 0 || msg == nullptr || *msg == 0) {
        errno = no;
        return no;
    }
    // Build the new text before the ring is advanced: msg or the text of no may live in the
    // slot that is about to be recycled, or in the formatted-message buffer.
    char *copy = loc_strdup(msg);
    char *text;
    int error;
    if (no == ERR_OTHER) {
        text = copy;
        error = ERR_OTHER;
    } else {
        size_t n = strlen(copy);
        const char *sep = copy[n - 1] == '.' || copy[n - 1] == '\n' ? " " : ". ";
        text = concat3(copy, sep, errno_to_str(no));
        loc_free(copy);
        error = get_error_code(no);
    }
    ErrorMessage *m;
    int code = alloc_msg(SOURCE_TEXT, &m);
    m->text = text;
    m->error = error;
    errno = code;
    return code;
}

int set_fmt_errno(int no, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list aq;
    va_copy(aq, ap);
    char small[256];
    int n = vsnprintf(small, sizeof(small), fmt, ap);
    va_end(ap);
    char *big = nullptr;
    const char *text = small;
    if (n < 0) {
        small[0] = 0;
    } else if (static_cast<size_t>(n) >= sizeof(small)) {
        big = static_cast<char *>(loc_alloc(static_cast<size_t>(n) + 1));
        vsnprintf(big, static_cast<size_t>(n) + 1, fmt, aq);
        text = big;
    }
    va_end(aq);
    int code = set_errno(no, text);
    loc_free(big);
    errno = code;
    return code;
}

int set_gai_errno(int no) {
    if (no == 0) {
        errno = 0;
        return 0;
    }
    ErrorMessage *m;
    int code = alloc_msg(SOURCE_GAI, &m);
    m->error = no;
    return code;
}

int set_error_report_errno(ErrorReport *report) {
    if (report == nullptr) {
        errno = 0;
        return 0;
    }
    ReportBuffer *rb = buffer_of(report);
    rb->refs++; // before the ring moves: the recycled slot may hold this very report
    ErrorMessage *m;
    int code = alloc_msg(SOURCE_REPORT, &m);
    m->report = rb;
    m->error = report_base_code(report->code);
    return code;
}

int get_error_code(int no) {
    // Slots never point at slots, so this takes one step; the bound is a second safety net.
    for (int i = 0; i < MESSAGE_CNT && is_slot(no); i++) {
        assert(is_dispatch_thread());
        ErrorMessage *m = slot_of(no);
        if (m->source != SOURCE_TEXT && m->source != SOURCE_REPORT)
            return ERR_OTHER;
        if (m->report != nullptr && m->report->posix_code != 0)
            return m->report->posix_code;
        no = m->error;
    }
    return is_slot(no) ? ERR_OTHER : no;
}

ErrorReport *get_error_report(int err) {
    if (err == 0)
        return nullptr;
    assert(is_dispatch_thread());
    ErrorMessage *m = is_slot(err) ? slot_of(err) : nullptr;
    if (m != nullptr && m->report != nullptr) {
        m->report->refs++;
        m->report->gets++;
        return &m->report->pub;
    }
    auto *rb = static_cast<ReportBuffer *>(loc_alloc_zero(sizeof(ReportBuffer)));
    ErrorReport *r = &rb->pub;
    r->time_stamp = now_ms();
    r->format = loc_strdup(errno_to_str(err));
    int code = err;
    if (m != nullptr)
        code = m->source == SOURCE_TEXT ? m->error : ERR_OTHER;
    if (code < ERR_BASE || code > ERR_MESSAGE_MAX) {
        rb->posix_code = code;
        add_report_prop(r, "AltCode", loc_printf("%d", code));
        add_report_prop(r, "AltOrg", loc_strdup("\"Linux\""));
        code = ERR_OTHER;
    }
    // A relative code of 0 would read as success on the other side.
    if (code == ERR_BASE)
        code = ERR_OTHER;
    assert(code - ERR_BASE > 0 && code - ERR_BASE < ERR_MESSAGE_MIN - ERR_BASE);
    r->code = code - ERR_BASE;
    rb->refs = rb->gets = 1;
    if (m != nullptr) {
        assert(m->report == nullptr);
        m->report = rb;
        rb->refs++;
    }
    return r;
}

ErrorReport *create_error_report() {
    auto *rb = static_cast<ReportBuffer *>(loc_alloc_zero(sizeof(ReportBuffer)));
    rb->refs = rb->gets = 1;
    return &rb->pub;
}

void release_error_report(ErrorReport *report) {
    if (report == nullptr)
        return;
    ReportBuffer *rb = buffer_of(report);
    assert(rb->gets > 0);
    rb->gets--;
    release_report(rb);
}

namespace {
bool same_text(const char *a, const char *b) {
    if (a == b)
        return true;
    if (a == nullptr || b == nullptr)
        return false;
    return strcmp(a, b) == 0;
}
} // namespace

int compare_error_reports(ErrorReport *x, ErrorReport *y) {
    if (x == y)
        return 1;
    if (x == nullptr || y == nullptr)
        return 0;
    if (x->code != y->code)
        return 0;
    if (!same_text(x->format, y->format))
        return 0;
    if (x->param_cnt != y->param_cnt)
        return 0;
    for (int i = 0; i < x->param_cnt; i++) {
        if (!same_text(x->params[i], y->params[i]))
            return 0;
    }
    const ErrorReportItem *i = x->props;
    const ErrorReportItem *j = y->props;
    if (i == j)
        return 1;
    while (i != nullptr && j != nullptr) {
        if (!same_text(i->name, j->name) || !same_text(i->value, j->value))
            return 0;
        i = i->next;
        j = j->next;
    }
    return i == nullptr && j == nullptr;
}

void fatal_error_exit(const char *file, int line, int error) {
    const char *text = errno_to_str(error);
    if (log_file != nullptr) {
        print_trace(LOG_ALWAYS, "Fatal error %d: %s", error, text);
        if (file != nullptr)
            print_trace(LOG_ALWAYS, "  At %s:%d", file, line);
        print_trace(LOG_ALWAYS, "  Exiting agent...");
    }
    if (log_file != stderr) {
        fprintf(stderr, "Fatal error %d: %s\n", error, text);
        if (file != nullptr)
            fprintf(stderr, "  At %s:%d\n", file, line);
        fprintf(stderr, "  Exiting agent...\n");
    }
    exit(1);
}

// --- The JSON error object --------------------------------------------------------------------

namespace {

// Releases the reader's reference however reading ends.
struct ReportRef {
    ErrorReport *report;
    ~ReportRef() { release_error_report(report); }
};

void write_member_name(OutputStream *out, const char *name) {
    write_stream(out, ',');
    json_write_string(out, name);
    write_stream(out, ':');
}

// The optional members after "Code", each preceded by a comma.
void write_report_members(OutputStream *out, const ErrorReport *r) {
    if (r->time_stamp != 0) {
        write_member_name(out, "Time");
        json_write_uint64(out, r->time_stamp);
    }
    if (r->format != nullptr) {
        write_member_name(out, "Format");
        json_write_string(out, r->format);
    }
    if (r->param_cnt > 0) {
        write_member_name(out, "Params");
        write_stream(out, '[');
        for (int i = 0; i < r->param_cnt; i++) {
            if (i > 0)
                write_stream(out, ',');
            write_string(out, r->params[i] != nullptr ? r->params[i] : "null");
        }
        write_stream(out, ']');
    }
    for (const ErrorReportItem *item = r->props; item != nullptr; item = item->next) {
        write_member_name(out, item->name);
        write_string(out, item->value != nullptr ? item->value : "null");
    }
}

void free_params(ErrorReport *r) {
    for (int i = 0; i < r->param_cnt; i++)
        loc_free(r->params[i]);
    loc_free(r->params);
    r->params = nullptr;
    r->param_cnt = 0;
    r->param_max = 0;
}

void read_param(InputStream *inp, void *arg) {
    auto *r = static_cast<ErrorReport *>(arg);
    if (r->param_cnt >= r->param_max) {
        if (r->param_max > INT_MAX - 4)
            exception(ERR_BUFFER_OVERFLOW);
        r->param_max += 4;
        r->params = static_cast<char **>(
            loc_realloc(r->params, sizeof(char *) * static_cast<size_t>(r->param_max)));
    }
    r->params[r->param_cnt++] = json_read_object(inp);
}

void read_report_member(InputStream *inp, const char *name, void *arg) {
    auto *r = static_cast<ErrorReport *>(arg);
    if (strcmp(name, "Code") == 0) {
        long code = json_read_long(inp);
        r->code = code > INT_MAX ? INT_MAX : code < INT_MIN ? INT_MIN : static_cast<int>(code);
    } else if (strcmp(name, "Time") == 0) {
        r->time_stamp = json_read_uint64(inp);
    } else if (strcmp(name, "Format") == 0) {
        char *format = json_read_alloc_string(inp);
        loc_free(r->format);
        r->format = format;
    } else if (strcmp(name, "Params") == 0) {
        // A repeated member replaces the earlier one, like "Format".
        free_params(r);
        json_read_array(inp, read_param, r);
    } else {
        char *value = json_read_object(inp);
        add_report_prop(r, name, value);
    }
}

} // namespace

void write_error_object(OutputStream *out, int err) {
    if (err == 0) {
        write_string(out, "null");
        return;
    }
    ReportRef ref{get_error_report(err)};
    write_stream(out, '{');
    json_write_string(out, "Code");
    write_stream(out, ':');
    json_write_long(out, ref.report->code);
    write_report_members(out, ref.report);
    write_stream(out, '}');
}

void write_errno(OutputStream *out, int err) {
    if (err != 0)
        write_error_object(out, err);
    write_stream(out, 0);
}

void write_service_error(OutputStream *out, int err, const char *service_name, int service_error) {
    if (err != 0) {
        ReportRef ref{get_error_report(err)};
        write_stream(out, '{');
        json_write_string(out, "Service");
        write_stream(out, ':');
        json_write_string(out, service_name);
        write_member_name(out, "Code");
        json_write_long(out, service_error);
        write_report_members(out, ref.report);
        write_stream(out, '}');
    }
    write_stream(out, 0);
}

int read_error_object(InputStream *inp) {
    int ch = json_peek(inp);
    if (ch == 'n') {
        read_stream(inp);
        json_test_char(inp, 'u');
        json_test_char(inp, 'l');
        json_test_char(inp, 'l');
        return 0;
    }
    if (ch != '{')
        json_test_char(inp, '{');
    ReportRef ref{create_error_report()};
    json_read_struct(inp, read_report_member, ref.report);
    return ref.report->code != 0 ? set_error_report_errno(ref.report) : 0;
}

int read_errno(InputStream *inp) {
    int err = 0;
    if (json_peek(inp) != 0)
        err = read_error_object(inp);
    json_test_char(inp, 0);
    return err;
}
