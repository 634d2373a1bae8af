// Arbitrary bytes through the x86 decoder in 16-, 32- and 64-bit mode.
//
// Input: the whole buffer is code, copied to a heap buffer of exactly its length so that any read
// past it shows. Every mode lists the buffer instruction by instruction, as the Disassembly
// service does. Besides "no crash, no sanitizer report", each result must take
// 1 <= size <= min(15, bytes left) and have a NUL-terminated text of at most 127 characters.
// Branch destinations go through a stand-in symbol lookup with a long name, so that naming and
// the length limit are exercised as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "machine/x86_64/x86_disasm.h"

namespace {

char long_name[300];
int dummy_ctx;

int find_symbol(DebugContext *, int, uint64_t addr, Symbol **sym) {
    if (addr & 1)
        return -1; // every other destination has no symbol
    *sym = reinterpret_cast<Symbol *>(long_name);
    return 0;
}
int symbol_name(Symbol *sym, char **name) {
    *name = reinterpret_cast<char *>(sym);
    return 0;
}
int symbol_address(Symbol *, uint64_t *address) {
    *address = 0x1000;
    return 0;
}

void check(const DisassemblyResult *r, size_t left) {
    if (r == nullptr || r->text == nullptr || r->size < 1 || r->size > 15 || r->size > left)
        abort();
    if (memchr(r->text, 0, 128) == nullptr || strlen(r->text) > 127)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = [] {
        memset(long_name, 'f', sizeof long_name - 1);
        DisasmSymbolLookup lookup = {.find_symbol_by_addr = find_symbol,
                                     .get_symbol_name = symbol_name,
                                     .get_symbol_address = symbol_address};
        disasm_x86_set_symbol_lookup(&lookup);
        return true;
    }();
    (void)ready;
    if (size == 0)
        return 0;
    std::unique_ptr<uint8_t[]> code(new uint8_t[size]);
    memcpy(code.get(), data, size);
    DisassemblerParams named = {reinterpret_cast<DebugContext *>(&dummy_ctx), 0, 0, 0};
    const Disassembler modes[] = {disassemble_x86_16, disassemble_x86_32, disassemble_x86_64};
    for (Disassembler fn : modes) {
        // The first byte picks whether destinations are named, so both paths are reached.
        const DisassemblerParams *params = (data[0] & 1) ? &named : nullptr;
        size_t pos = 0;
        while (pos < size) {
            const DisassemblyResult *r =
                fn(code.get() + pos, 0xfffffffffffffff0ull + pos, size - pos, params);
            check(r, size - pos);
            pos += r->size;
        }
    }
    return 0;
}
