// Arbitrary bytes through the JSON readers, the skip and copy paths and the binary readers.
//
// Input: the first byte picks the reader and the window size of the stream; the rest is the
// stream, with markers escaped as marker_input.h describes.
//
// Checks beyond "no crash, no hang, no sanitizer report": a copied value reads back to the same
// text, a decoded string written and read again is unchanged, a binary value written in the
// other form decodes to the same bytes.
#include <cmath>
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

// A copied value must read back as itself: the compact text is a fixed point.
void check_copy_fixed_point(const char *text) {
    ByteArrayInputStream buf;
    InputStream *inp = create_byte_array_input_stream(&buf, text, strlen(text));
    char *again = nullptr;
    check(trapped([&] { again = json_read_object(inp); }));
    check(strcmp(again, text) == 0);
    loc_free(again);
}

void check_string_round_trip(const char *s, size_t len) {
    std::string text =
        write_to_string([&](OutputStream *out) { json_write_string_len(out, s, len); });
    ByteArrayInputStream buf;
    InputStream *inp = create_byte_array_input_stream(&buf, text.data(), text.size());
    std::vector<char> back(len + 1);
    int n = -2;
    check(trapped([&] { n = json_read_string(inp, back.data(), back.size()); }));
    check(n == static_cast<int>(len) && memcmp(back.data(), s, len) == 0);
}

void check_binary_round_trip(const char *data, size_t size) {
    // Base64 on a byte array, raw on a stream that allows zero copy.
    for (int zero_copy : {0, 1}) {
        std::string text = write_to_string([&](OutputStream *out) {
            out->supports_zero_copy = zero_copy;
            json_write_binary(out, data, size);
        });
        ByteArrayInputStream buf;
        InputStream *inp = create_byte_array_input_stream(&buf, text.data(), text.size());
        char *back = nullptr;
        size_t back_size = 0;
        check(trapped([&] { back = json_read_alloc_binary(inp, &back_size); }));
        check(back_size == size && (size == 0 || memcmp(back, data, size) == 0));
        loc_free(back);
    }
}

void read_any_member(InputStream *inp, const char *name, void *arg);

// Reads one value the way its member name asks, so typed readers meet arbitrary input.
void read_typed(InputStream *inp, char kind, int depth) {
    switch (kind) {
    case 's': {
        char *s = json_read_alloc_string(inp);
        if (s != nullptr)
            check_string_round_trip(s, strlen(s));
        loc_free(s);
        break;
    }
    case 'l':
        json_read_long(inp);
        break;
    case 'u':
        json_read_uint64(inp);
        break;
    case 'd': {
        double v = json_read_double(inp);
        if (std::isfinite(v)) {
            std::string t = write_to_string([&](OutputStream *out) { json_write_double(out, v); });
            t.push_back(0);
            double back = str_to_double(t.data(), nullptr);
            check(std::fabs(back - v) <= 1e-15 * std::fabs(v));
        }
        break;
    }
    case 'b':
        json_read_boolean(inp);
        break;
    case 'x': {
        size_t size = 0;
        char *p = json_read_alloc_binary(inp, &size);
        if (p != nullptr)
            check_binary_round_trip(p, size);
        loc_free(p);
        break;
    }
    case 'a': {
        int cnt = 0;
        char **arr = json_read_alloc_string_array(inp, &cnt);
        if (arr != nullptr)
            check(arr[cnt] == nullptr);
        loc_free(arr);
        break;
    }
    case 'o':
        if (depth < 8) {
            json_read_struct(inp, read_any_member, &depth);
            break;
        }
        [[fallthrough]];
    default: {
        char *copy = json_read_object(inp);
        check_copy_fixed_point(copy);
        loc_free(copy);
        break;
    }
    }
}

void read_any_member(InputStream *inp, const char *name, void *arg) {
    int depth = *static_cast<int *>(arg) + 1;
    read_typed(inp, name[0], depth);
}

void read_any_element(InputStream *inp, void *arg) {
    int depth = *static_cast<int *>(arg);
    // Element kinds cycle so one array meets several readers.
    static const char kinds[] = "sldxao?";
    static unsigned turn;
    read_typed(inp, kinds[turn++ % (sizeof(kinds) - 1)], depth);
}

void read_binary_in_pieces(InputStream *inp, size_t piece) {
    JsonReadBinaryState st;
    json_read_binary_start(&st, inp);
    char buf[16];
    while (json_read_binary_data(&st, buf, piece) > 0) {
    }
    json_read_binary_end(&st);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ini_events_queue();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    uint8_t mode = data[0];
    fuzz_input::ChunkedInput f(fuzz_input::marker_values(data + 1, size - 1), 1 + (mode >> 4) * 4);
    InputStream *inp = &f.inp;
    int depth = 0;
    trapped([&] {
        switch (mode & 15) {
        case 0: {
            char *copy = json_read_object(inp);
            check_copy_fixed_point(copy);
            loc_free(copy);
            break;
        }
        case 1:
            json_skip_object(inp);
            break;
        case 2:
            json_read_struct(inp, read_any_member, &depth);
            break;
        case 3:
            json_read_array(inp, read_any_element, &depth);
            break;
        case 4:
            read_typed(inp, 'x', 0);
            break;
        case 5:
            read_binary_in_pieces(inp, 1 + (mode >> 4) % 5);
            break;
        case 6:
            read_typed(inp, 's', 0);
            break;
        case 7:
            read_typed(inp, 'd', 0);
            break;
        case 8:
            read_typed(inp, 'a', 0);
            break;
        case 9: {
            char small[8];
            json_read_string(inp, small, sizeof(small));
            break;
        }
        case 10:
            read_errno(inp);
            break;
        default:
            // A whole message: values until the end-of-message marker, then the marker.
            while (json_peek(inp) != MARKER_EOM && json_peek(inp) != MARKER_EOS) {
                json_skip_object(inp);
                json_test_char(inp, 0);
            }
            json_test_char(inp, MARKER_EOM);
            break;
        }
    });
    return 0;
}
