// Reads the input as a symbol ID of the ELF/DWARF reader and of the multiplexer, and writes IDs of
// pseudo type chains built from the input. Whatever the text, reading must end quickly with a
// symbol or a clean error (no context exists here, so every complete ID fails with "Invalid
// context" or a file error), and writing must give a text that ends with the context's ID.
//
// Input: byte 0 selects the mode; the rest is the ID text (up to the first zero byte), or, for
// writing, the fields of up to 16 nested pseudo types.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "services/symbols/symbols_elf.h"
#include "services/symbols/symbols_mux.h"

namespace {

void stop_loop(void *) {
    cancel_event_loop();
}

void read_ids(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data),
                     strnlen(reinterpret_cast<const char *>(data), size));
    Symbol *sym = nullptr;
    if (elf_reader_id2symbol(text.c_str(), &sym) == 0 || sym == nullptr)
        abort(); // no context exists: a complete ID cannot name one
    if (id2symbol(text.c_str(), &sym) == 0)
        abort();
}

void write_ids(const uint8_t *data, size_t size) {
    ElfReaderSymbol *s = static_cast<ElfReaderSymbol *>(tmp_alloc_zero(sizeof(ElfReaderSymbol)));
    s->reader = &elf_reader_symbol_reader;
    s->frame = STACK_NO_FRAME;
    for (size_t i = 0; i + 4 <= size && i < 64; i += 4) {
        ElfReaderSymbol *p =
            static_cast<ElfReaderSymbol *>(tmp_alloc_zero(sizeof(ElfReaderSymbol)));
        p->reader = &elf_reader_symbol_reader;
        p->sym_class = data[i] % 10;
        p->frame = static_cast<int8_t>(data[i + 1]);
        if (p->frame == STACK_TOP_FRAME)
            p->frame = STACK_NO_FRAME; // the top frame needs a context to resolve
        p->index = data[i + 2];
        p->length = uint64_t{data[i + 3]} << (data[i] % 57);
        p->base = s;
        s = p;
    }
    const char *id = elf_reader_symbol2id(symbol_of(s));
    size_t n = strlen(id);
    if (n == 0 || id[n - 1] != '.')
        abort(); // a symbol without context ends with an empty context ID
    Symbol *back = nullptr;
    if (elf_reader_id2symbol(id, &back) == 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = [] {
        ini_events_queue();
        symbols_mux_reset();
        add_symbols_reader(&elf_reader_symbol_reader);
        return true;
    }();
    (void)ready;
    if (size < 1)
        return 0;
    if (data[0] & 1)
        write_ids(data + 1, size - 1);
    else
        read_ids(data + 1, size - 1);
    // Collect the input's temporary memory.
    post_event(stop_loop, nullptr);
    run_event_loop();
    return 0;
}
