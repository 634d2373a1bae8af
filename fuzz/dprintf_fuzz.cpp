// $printf formatting of any format text with synthetic arguments over a fake target memory:
// whatever the conversions, the text of each piece stays within 255 bytes, nothing is read
// outside the arguments, and a failed conversion is an error, not a crash.
//
// Input: [argument count N (1 byte, at most 8)][N arguments of 9 bytes: kind, then 8 value
// bytes][the format]. Kind modulo 6: 0 signed integer, 1 cardinal, 2 real, 3 pointer (into
// the fake memory, which holds one string at 0x1000 and nothing else), 4 array holding the 8
// bytes (not terminated), 5 enumeration. Bits 4-5 of the kind choose the size: 1, 2, 4 or 8.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/context.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/loc_expr.h"
#include "framework/trap.h"
#include "services/expressions/expression_value.h"
#include "services/host/dprintf_service.h"
#include "services/symbols/symbols_mux.h"

namespace {

const char target_text[] = "target memory string";

int fake_read(void *, DebugContext *, uint64_t addr, void *buf, size_t size) {
    if (addr < 0x1000 || addr - 0x1000 >= sizeof target_text ||
        size > sizeof target_text - (addr - 0x1000)) {
        errno = ERR_INV_ADDRESS;
        return -1;
    }
    memcpy(buf, target_text + (addr - 0x1000), size);
    return 0;
}

const LocationAccess fake_access = {
    .read_mem = fake_read,
    .write_mem = nullptr,
    .read_reg = nullptr,
    .write_reg = nullptr,
    .data = nullptr,
};

void stop_loop(void *) {
    cancel_event_loop();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        ini_events_queue();
        expression_set_access(&fake_access);
        return true;
    }();
    (void)ready;
    if (size < 1)
        return 0;
    unsigned argc = data[0] % 9;
    size_t pos = 1;
    std::vector<Value> args(argc);
    static const int classes[] = {TYPE_CLASS_INTEGER, TYPE_CLASS_CARDINAL, TYPE_CLASS_REAL,
                                  TYPE_CLASS_POINTER, TYPE_CLASS_ARRAY,    TYPE_CLASS_ENUMERATION};
    Trap trap;
    trap_run(&trap, [&] {
        for (unsigned i = 0; i < argc; i++) {
            uint8_t kind = pos < size ? data[pos] : 0;
            uint8_t bytes[8] = {};
            for (size_t k = 0; k < 8 && pos + 1 + k < size; k++)
                bytes[k] = data[pos + 1 + k];
            pos += 9;
            size_t width = size_t{1} << ((kind >> 4) & 3);
            int type_class = classes[kind % 6];
            if (type_class == TYPE_CLASS_REAL)
                width = width < 4 ? 4 : width;
            if (type_class == TYPE_CLASS_POINTER) {
                uint64_t addr = 0x1000 + bytes[0] % 32;
                memcpy(bytes, &addr, sizeof addr);
                width = 8;
            }
            set_value(&args[i], bytes, type_class == TYPE_CLASS_ARRAY ? 8 : width, 0);
            args[i].type_class = type_class;
        }
    });
    const char *fmt = pos < size ? reinterpret_cast<const char *>(data + pos) : "";
    size_t fmt_size = pos < size ? size - pos : 0;
    DebugContext ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.process = &ctx;
    ctx.memory_access = MEM_ACCESS_DATA;
    std::string out;
    Trap format_trap;
    trap_run(&format_trap, [&] { dprintf_format(&ctx, fmt, fmt_size, args.data(), argc, &out); });
    // Each character of the format yields at most one piece of at most 255 bytes.
    if (out.size() > (fmt_size + 1) * 255)
        abort();
    // Values live in temporary memory: run the event that collects it.
    post_event(stop_loop, nullptr);
    run_event_loop();
    return 0;
}
