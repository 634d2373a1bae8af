// Evaluates any text as an expression in each of the three modes, in a scope of fake types
// (standard types, structs whose anonymous members loop, typedefs that name each other) over a
// block of fake target memory. Whatever the text, the evaluation must end within its time limit
// with a value or a clean error.
//
// Input: byte 0 selects the mode (0 evaluate, 1 types only, 2 skip) and whether the result is
// loaded; the rest is the expression text (up to the first zero byte).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/errors.h"
#include "framework/events.h"
#include "services/expressions/expression_types.h"
#include "services/expressions/expressions.h"
#include "services/expressions/expression_parser.h"
#include "tests/services/expressions/expression_fakes.h"

namespace {

// One evaluation of a text of a few kilobytes is far below this; more means a walk that does
// not end.
constexpr auto TIME_LIMIT = std::chrono::seconds(2);

uint8_t memory_bytes[0x100];

void stop_loop(void *) {
    cancel_event_loop();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static DebugContext *ctx = [] {
        ini_events_queue();
        DebugContext *c = expr_fake::context("P4000");
        expr_fake::install(true, c);
        // Recognisable words, and a pointer to the start of the block at 0x1030.
        for (size_t i = 0; i < sizeof(memory_bytes); i++)
            memory_bytes[i] = static_cast<uint8_t>(i * 37 + 11);
        uint64_t start = 0x1000;
        memcpy(memory_bytes + 0x30, &start, 8);
        *expr_fake::memory() = {0x1000, memory_bytes, sizeof(memory_bytes)};
        expression_set_access(expr_fake::access());
        return c;
    }();
    if (size < 1)
        return 0;
    int mode = data[0] % 3;
    int load = (data[0] >> 2) & 1;
    std::string text(reinterpret_cast<const char *>(data + 1),
                     strnlen(reinterpret_cast<const char *>(data + 1), size - 1));
    expression_context = ctx;
    expression_frame = -1;
    expression_addr = 0;
    Value v;
    memset(&v, 0, sizeof(v));
    auto start = std::chrono::steady_clock::now();
    int rc = evaluate_script(mode, text.c_str(), load, &v);
    if (std::chrono::steady_clock::now() - start > TIME_LIMIT)
        abort();
    if (rc < 0 && errno == 0)
        abort(); // a failure must carry its error
    if (rc == 0 && mode == EXPR_MODE_NORMAL) {
        uint64_t n = 0;
        value_to_unsigned(&v, &n);
    }
    // Collect the input's temporary memory.
    post_event(stop_loop, nullptr);
    run_event_loop();
    return 0;
}
