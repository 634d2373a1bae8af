// Code areas as a client sends them: the input is read as one area object, written out again,
// and the written text read and written once more. Whatever the bytes, reading must end in an
// area or a clean exception (texts freed either way), and the second text must equal the first:
// what the agent writes it reads back the same.
//
// Input: the JSON text of one area.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/myalloc.h"
#include "framework/streams.h"
#include "framework/trap.h"
#include "services/symbols/line_numbers_service.h"

namespace {

void check(bool ok) {
    if (!ok)
        abort();
}

void free_texts(CodeArea *a) {
    loc_free(a->file);
    loc_free(a->directory);
}

// Reads one area from text; false when the reader raised.
bool read_text(const std::string &text, CodeArea *a) {
    ByteArrayInputStream buf;
    InputStream *inp = create_byte_array_input_stream(&buf, text.data(), text.size());
    Trap trap;
    memset(a, 0, sizeof(*a));
    if (trap_run(&trap, [&] { read_code_area(inp, a); }))
        return true;
    check(trap.error != 0);
    free_texts(a);
    return false;
}

std::string write_text(CodeArea *a) {
    ByteArrayOutputStream buf;
    OutputStream *out = create_byte_array_output_stream(&buf);
    write_code_area(out, a, nullptr);
    char *data = nullptr;
    size_t size = 0;
    get_byte_array_output_stream_data(&buf, &data, &size);
    std::string s(data, size);
    loc_free(data);
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    CodeArea a;
    if (!read_text(std::string(reinterpret_cast<const char *>(data), size), &a))
        return 0;
    const std::string first = write_text(&a);
    free_texts(&a);
    CodeArea b;
    check(read_text(first, &b));
    const std::string second = write_text(&b);
    free_texts(&b);
    check(first == second);
    return 0;
}
