// Location command lists as a client's Symbols service sends them: the input is read as one
// list, written out again, and the written text read and written once more. Whatever the
// bytes, reading must end in a list or a clean exception (what was read freed either way), and
// the second text must equal the first: what the agent writes it reads back the same. Register
// IDs name no context here, so they come back as null.
//
// Input: the JSON text of one list.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/events.h"
#include "framework/streams.h"
#include "framework/trap.h"
#include "services/symbols/symbols_commands.h"
#include "tests/support/test_streams.h"

namespace {

void check(bool ok) {
    if (!ok)
        abort();
}

bool read_text(const std::string &text, SymbolsCommandList *list) {
    ByteArrayInputStream buf;
    InputStream *inp = create_byte_array_input_stream(&buf, text.data(), text.size());
    int reg_error = 0;
    Trap trap;
    if (trap_run(&trap, [&] { symbols_read_commands(inp, list, &reg_error); }))
        return true;
    check(trap.error != 0 && list->cmds == nullptr && list->cnt == 0);
    return false;
}

std::string write_text(const SymbolsCommandList *list) {
    return stream_test::write_to_string(
        [&](OutputStream *out) { symbols_write_commands(out, nullptr, list->cmds, list->cnt); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = false;
    if (!started) {
        ini_events_queue();
        started = true;
    }
    SymbolsCommandList a = {};
    if (!read_text(std::string(reinterpret_cast<const char *>(data), size), &a))
        return 0;
    const std::string first = write_text(&a);
    symbols_free_commands(&a);
    SymbolsCommandList b = {};
    check(read_text(first, &b));
    const std::string second = write_text(&b);
    symbols_free_commands(&b);
    check(first == second);
    return 0;
}
