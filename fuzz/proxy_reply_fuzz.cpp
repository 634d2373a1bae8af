// Feeds peer replies to the proxy symbol and line-number readers: a query of one kind is made
// as a data-cache client on an in-memory channel whose peer offers "Symbols" and "LineNumbers",
// and every command the agent sends is answered with the next record of the input. Whatever the
// replies, the process must not crash or hang, and once the channel closes every record, every
// run-control lock and every line entry must be gone.
//
// Input: [query kind byte], then records of [length byte][that many bytes]: the fields of one
// reply after its token (the error object first, each field ended by a zero byte), sent as they
// are (byte 3 makes the channel's escapes) and followed by the end-of-message marker.

// The test transport is compiled into this target directly, since fuzz targets link only the
// library, not tests/support.
#include "tests/support/channel_pair.cpp" // NOLINT(bugprone-suspicious-include)

#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/cache.h"
#include "framework/context.h"
#include "framework/cpudefs.h"
#include "services/symbols/line_numbers_proxy.h"
#include "services/symbols/symbols_mux.h"
#include "services/symbols/symbols_proxy.h"

namespace {

DebugContext *fuzz_ctx = nullptr;
LineNumbersReader *line_reader = nullptr;
int query_kind = 0;

void no_area(CodeArea *, void *) {}
void no_symbol(void *, Symbol *) {}

// Every query of one kind, each touching what its replies filled in.
void query_client(void *) {
    Symbol *sym = nullptr;
    switch (query_kind) {
    case 0:
        if (find_symbol_by_name(fuzz_ctx, STACK_NO_FRAME, 0, "f", &sym) == 0) {
            while (find_next_symbol(&sym) == 0)
                symbol2id(sym);
        }
        break;
    case 1:
        find_symbol_by_addr(fuzz_ctx, STACK_NO_FRAME, 0x1000, &sym);
        break;
    case 2:
        enumerate_symbols(fuzz_ctx, STACK_NO_FRAME, no_symbol, nullptr);
        break;
    case 3: {
        uint64_t size = 0;
        Symbol **children = nullptr;
        int cnt = 0;
        if (id2symbol("@M0.S", &sym) == 0 && get_symbol_size(sym, &size) == 0)
            get_symbol_children(sym, &children, &cnt);
        break;
    }
    case 4: {
        Symbol *array = nullptr;
        if (id2symbol("@M0.S", &sym) == 0)
            get_array_symbol(sym, 4, &array);
        break;
    }
    case 5: {
        StackTracingInfo *info = nullptr;
        get_stack_tracing_info(fuzz_ctx, 0x1000, &info);
        break;
    }
    case 6: {
        SymbolFileInfo *info = nullptr;
        get_symbol_file_info(fuzz_ctx, 0x1000, &info);
        break;
    }
    case 7: {
        const char *isa = nullptr;
        uint64_t a = 0, s = 0;
        get_context_isa(fuzz_ctx, 0x1000, &isa, &a, &s);
        is_plt_section(fuzz_ctx, 0x1000);
        break;
    }
    case 8:
        line_reader->line_to_address(fuzz_ctx, "a.c", 3, 0, no_area, nullptr);
        break;
    default:
        line_reader->address_to_line(fuzz_ctx, 0x1000, 0x1010, no_area, nullptr);
        break;
    }
    cache_exit();
}

void set_up() {
    if (fuzz_ctx != nullptr)
        return;
    test_dispatch_init();
    fuzz_ctx = create_context("P424242");
    fuzz_ctx->process = fuzz_ctx;
    context_lock(fuzz_ctx);
    symbols_mux_reset();
    proxy_reader_ini_symbols_lib();
    proxy_reader_ini_line_numbers_lib([](LineNumbersReader *r) { line_reader = r; });
}

// The tokens of the commands c has sent since the last call.
std::string next_token(Channel *c, std::string *pending) {
    *pending += channel_pair_take_sent(c);
    // A command starts with "C\0" and the token follows.
    const size_t at = pending->find(std::string("C\0", 2));
    if (at == std::string::npos)
        return {};
    const size_t end = pending->find('\0', at + 2);
    if (end == std::string::npos)
        return {};
    std::string token = pending->substr(at + 2, end - at - 2);
    pending->erase(0, end);
    return token;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    set_up();
    if (size == 0)
        return 0;
    query_kind = data[0] % 10;
    Protocol *p = protocol_alloc();
    Channel *c = channel_pair_connect_raw(p, {"Symbols", "LineNumbers"});
    protocol_release(p);
    channel_pair_take_sent(c);
    int none = 0;
    cache_enter(query_client, c, &none, sizeof(none));
    test_run_ready();
    std::string pending;
    size_t pos = 1;
    while (pos < size && channel_pair_alive(c)) {
        const std::string token = next_token(c, &pending);
        if (token.empty())
            break;
        const size_t len = data[pos++];
        const size_t n = len < size - pos ? len : size - pos;
        std::string reply("R\0", 2);
        reply += token;
        reply += '\0';
        reply.append(reinterpret_cast<const char *>(data + pos), n);
        pos += n;
        channel_pair_inject(c, reply + "\3\1");
        test_run_ready();
    }
    if (!channel_pair_close_all())
        abort();
    test_run_ready();
    if (symbols_proxy_record_count() != 0 || symbols_proxy_locks_held() != 0 ||
        line_numbers_proxy_entry_count() != 0)
        abort();
    return 0;
}
