// Error objects from a peer and the report message-format language.
//
// Input: the first byte picks the mode. Mode even: the rest is an error-object field read with
// read_errno (markers escaped as marker_input.h describes); the resulting code is resolved,
// shown, written and read again. Mode odd: the rest is split at zero bytes into a format and its
// parameter texts, formatted through a report slot.
//
// Checks: get_error_code never answers a slot code and always returns, a written error object
// reads back to an equal report, and texts are terminated strings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/events.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/streams.h"
#include "framework/trap.h"
#include "fuzz/marker_input.h"

namespace {

using fuzz_input::check;
using fuzz_input::trapped;
using fuzz_input::write_to_string;

void check_code(int err) {
    int base = get_error_code(err);
    check(base < ERR_MESSAGE_MIN || base > ERR_MESSAGE_MAX);
    check(strlen(errno_to_str(err)) < (1u << 30));
}

// Writes the error object of err and reads it back: the report must survive unchanged, up to
// the order of its properties (reading puts each at the front), so two passes restore it.
void check_round_trip(int err) {
    ErrorReport *orig = get_error_report(err);
    int code = err;
    for (int pass = 0; pass < 2; pass++) {
        std::string text = write_to_string([&](OutputStream *out) { write_errno(out, code); });
        ByteArrayInputStream ibuf;
        InputStream *inp = create_byte_array_input_stream(&ibuf, text.data(), text.size());
        check(trapped([&] { code = read_errno(inp); }));
        if (orig->code == 0) {
            check(code == 0);
            break;
        }
        check_code(code);
    }
    if (orig->code != 0) {
        ErrorReport *back = get_error_report(code);
        check(compare_error_reports(orig, back) == 1);
        release_error_report(back);
    }
    release_error_report(orig);
}

void fuzz_error_object(const uint8_t *data, size_t size) {
    fuzz_input::ChunkedInput f(fuzz_input::marker_values(data, size), 7);
    int err = 0;
    if (!trapped([&] { err = read_errno(&f.inp); }))
        err = errno;
    if (err == 0)
        return;
    check_code(err);
    // A report built on a peer's report: the slot chain stays one step deep.
    int wrapped = set_errno(err, "wrapped");
    check_code(wrapped);
    check_round_trip(err);
}

// Parameters of a report are JSON texts: a part that is one JSON value is used in its compact
// form, any other part becomes a JSON string of its bytes.
char *param_text(const char *part, size_t len) {
    ByteArrayInputStream ibuf;
    InputStream *inp = create_byte_array_input_stream(&ibuf, part, len);
    char *copy = nullptr;
    if (trapped([&] { copy = json_read_object(inp); }) && json_peek(inp) == MARKER_EOS)
        return copy;
    loc_free(copy);
    std::string text =
        write_to_string([&](OutputStream *out) { json_write_string_len(out, part, len); });
    return loc_strndup(text.data(), text.size());
}

void fuzz_format(const uint8_t *data, size_t size) {
    std::vector<char *> parts;
    size_t start = 0;
    for (size_t i = 0; i <= size; i++) {
        if (i == size || data[i] == 0) {
            const char *part = reinterpret_cast<const char *>(data) + start;
            parts.push_back(parts.empty() ? loc_strndup(part, i - start)
                                          : param_text(part, i - start));
            start = i + 1;
        }
    }
    ErrorReport *r = create_error_report();
    r->code = ERR_OTHER - 0x20000;
    r->format = parts[0];
    r->param_cnt = r->param_max = static_cast<int>(parts.size() - 1);
    r->params = static_cast<char **>(loc_alloc(sizeof(char *) * parts.size()));
    for (size_t i = 1; i < parts.size(); i++)
        r->params[i - 1] = parts[i];
    int err = set_error_report_errno(r);
    release_error_report(r);
    check_code(err);
    check_round_trip(err);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ini_events_queue();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    if (data[0] & 1) {
        fuzz_format(data + 1, size - 1);
    } else {
        fuzz_error_object(data + 1, size - 1);
    }
    return 0;
}
