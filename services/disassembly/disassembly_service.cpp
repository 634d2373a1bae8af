// The Disassembly service and the disassembler registry.
//
// A "disassemble" request takes the run-control lock when its arguments have been read and runs
// as a data-cache client. Invariants of the client:
//  1. The lock is held from the receipt until the final run's reply and released there exactly
//     once, whatever the body raised, and also when the channel closed while the request waited.
//  2. A run that ends on a recorded data-cache miss writes nothing, keeps the lock and the ISA
//     text for the rerun, and frees everything else it allocated.
//  3. Any other error of the body is answered with that error and null results.
#include "services/disassembly/disassembly_service.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "framework/base64.h"
#include "framework/cache.h"
#include "framework/channel.h"
#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/debug/memory_map_service.h"
#include "services/debug/safe_events.h"
#include "system/linux/linux_memory.h"

namespace {

constexpr char DISASSEMBLY[] = "Disassembly";
constexpr uint32_t REGISTRY_GROW = 8;
// A sized symbol is taken as the unit of A when it starts at most this far below A.
constexpr uint64_t SYMBOL_REACH = 4095;
// Bytes read past the listing when the ISA record gives no maximum instruction size.
constexpr uint64_t DEFAULT_MAX_INSTRUCTION = 8;
// The listing from its start: the requested bytes plus the distance back to the unit's start.
constexpr uint64_t MAX_LISTING = 2ull * DISASSEMBLY_MAX_BYTES;

struct DisassemblerRegistry {
    DisassemblerInfo *list; // loc_ heap
    uint32_t cnt;
    uint32_t max;
};
static_assert(std::is_trivially_destructible_v<DisassemblerRegistry>);

bool initialized = false;
size_t registry_offset = 0;
DisassemblyHooks hooks = {};

DisassemblerRegistry *registry(DebugContext *ctx) {
    if (ctx == nullptr || !initialized)
        return nullptr;
    return context_ext<DisassemblerRegistry>(ctx, registry_offset);
}

const ContextEventListener context_listener = {
    .context_created = nullptr,
    .context_exited = nullptr,
    .context_stopped = nullptr,
    .context_started = nullptr,
    .context_changed = nullptr,
    .context_disposed = event_context_disposed,
};

void add_x86_disassemblers(DebugContext *cpu) {
    add_disassembler(cpu, "386", disassemble_x86_32);
    add_disassembler(cpu, "X86_64", disassemble_x86_64);
}

void write_reply_head(OutputStream *out, const char *token) {
    write_stringz(out, "R");
    write_stringz(out, token);
}

// The context of a request: ERR_INV_CONTEXT or ERR_ALREADY_EXITED in *err.
DebugContext *request_context(const char *id, int *err) {
    DebugContext *ctx = id2ctx(id);
    if (ctx == nullptr)
        *err = ERR_INV_CONTEXT;
    else if (ctx->exited)
        *err = ERR_ALREADY_EXITED;
    return *err == 0 ? ctx : nullptr;
}

// --- getCapabilities. ---

struct CapabilitiesArgs {
    char token[256];
    char id[256];
};

void command_get_capabilities_cache_client(void *arg) {
    auto *args = static_cast<CapabilitiesArgs *>(arg);
    int err = 0;
    DebugContext *ctx = request_context(args->id, &err);
    DebugContext *cpu = ctx != nullptr ? context_get_group(ctx, CONTEXT_GROUP_CPU) : nullptr;
    Channel *c = cache_channel();
    cache_exit();
    if (c == nullptr || is_channel_closed(c))
        return;
    OutputStream *out = &c->out;
    write_reply_head(out, args->token);
    write_errno(out, err);
    write_stream(out, '[');
    uint32_t cnt = 0;
    const DisassemblerInfo *list = disassembler_list(cpu, &cnt);
    for (uint32_t i = 0; i < cnt; i++) {
        if (i > 0)
            write_stream(out, ',');
        write_string(out, "{\"ISA\":");
        json_write_string(out, list[i].isa);
        write_stream(out, '}');
    }
    write_stream(out, ']');
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void command_get_capabilities(const char *token, Channel *c) {
    CapabilitiesArgs args = {};
    json_read_string(&c->inp, args.id, sizeof(args.id));
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    snprintf(args.token, sizeof(args.token), "%s", token);
    cache_enter(command_get_capabilities_cache_client, c, &args, sizeof(args));
}

// --- disassemble. ---

struct DisassembleArgs {
    char token[256];
    char id[256];
    uint64_t addr;
    uint64_t size;
    char *isa; // loc_ heap or NULL; freed after the final run replied
    int simplified;
    int pseudo;
    int opcode_value;
};

void read_disassembly_params(InputStream *inp, const char *name, void *arg) {
    auto *args = static_cast<DisassembleArgs *>(arg);
    if (strcmp(name, "ISA") == 0) {
        loc_free(args->isa);
        args->isa = nullptr;
        args->isa = json_read_alloc_string(inp);
    } else if (strcmp(name, "Simplified") == 0) {
        args->simplified = json_read_boolean(inp);
    } else if (strcmp(name, "Pseudo") == 0) {
        args->pseudo = json_read_boolean(inp);
    } else if (strcmp(name, "OpcodeValue") == 0) {
        args->opcode_value = json_read_boolean(inp);
    } else {
        json_skip_object(inp);
    }
}

// a + b, or UINT64_MAX when the sum does not fit.
uint64_t add_sat(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The ISA record of addr, its unknown range made [addr, next region boundary). 0, or -1 with
// errno and the record cleared.
int get_disassembler_isa(DebugContext *ctx, uint64_t addr, ContextISA *isa) {
    if (context_get_isa(ctx, addr, isa) < 0) {
        int err = errno;
        memset(isa, 0, sizeof(*isa));
        errno = err;
        return -1;
    }
    if (isa->size != 0)
        return 0;
    MemoryMap *maps[2] = {nullptr, nullptr};
    DebugContext *mem = context_get_group(ctx, CONTEXT_GROUP_MEMORY);
    if (mem == nullptr || memory_map_get(mem, &maps[0], &maps[1]) < 0)
        return 0;
    isa->addr = addr;
    isa->size = UINT64_MAX - addr; // up to the top of the address space
    for (MemoryMap *map : maps) {
        for (uint32_t i = 0; map != nullptr && i < map->region_cnt; i++) {
            const MemoryRegion &r = map->regions[i];
            const uint64_t bounds[2] = {r.addr, add_sat(r.addr, r.size)};
            for (uint64_t b : bounds) {
                if (b > addr && b - addr < isa->size)
                    isa->size = b - addr;
            }
        }
    }
    return 0;
}

// The error of a failed ISA fetch after the start was chosen; one without a reason still ends
// the request.
int fetch_error() {
    return errno != 0 ? errno : ERR_OTHER;
}

// Whether t lies in the record's range; a range that wraps past the top of the address space
// contains the addresses on both sides of the wrap, an unknown (empty) one nothing.
bool isa_contains(const ContextISA *isa, uint64_t t) {
    return t - isa->addr < isa->size;
}

// The unit of A: its start and, when known, its end.
struct ListingUnit {
    bool have_start;
    bool have_end;
    uint64_t start;
    uint64_t end;
};

struct LineSearch {
    bool found;
    uint64_t start;
    uint64_t end;
};

void address_to_line_cb(uint64_t start, uint64_t end, void *arg) {
    auto *s = static_cast<LineSearch *>(arg);
    if (!s->found || start > s->start) {
        s->found = true;
        s->start = start;
        s->end = end;
    }
}

// A sized symbol close below A, else the line area with the greatest start, else an unsized
// symbol's start. Lookup failures only leave the unit unknown; raises propagate.
ListingUnit find_listing_unit(DebugContext *ctx, uint64_t a) {
    ListingUnit u = {};
    Symbol *sym = nullptr;
    uint64_t sym_addr = 0;
    if (hooks.find_symbol_by_addr != nullptr && hooks.get_symbol_address != nullptr &&
        hooks.find_symbol_by_addr(ctx, STACK_NO_FRAME, a, &sym) == 0 &&
        hooks.get_symbol_address(sym, &sym_addr) == 0 &&
        (sym_addr >= a || a - sym_addr <= SYMBOL_REACH)) {
        uint64_t size = 0;
        u.have_start = true;
        u.start = sym_addr;
        if (hooks.get_symbol_size != nullptr && hooks.get_symbol_size(sym, &size) == 0) {
            u.have_end = true;
            u.end = add_sat(sym_addr, size);
            return u;
        }
    }
    LineSearch s = {};
    if (hooks.address_to_line != nullptr &&
        hooks.address_to_line(ctx, a, add_sat(a, 1), address_to_line_cb, &s) == 0 && s.found) {
        u.have_start = true;
        u.have_end = true;
        u.start = s.start;
        u.end = s.end;
    }
    return u;
}

// What one listing run works on.
struct Listing {
    DebugContext *ctx;
    const DisassembleArgs *args;
    uint64_t req_end; // A + S, saturated, S capped
    ListingUnit unit;
    ContextISA isa;
    uint64_t b; // the start
    uint64_t n; // bytes to list from b
    uint64_t r; // bytes to read from b
};

uint64_t max_instruction(const ContextISA *isa) {
    return isa->max_instruction_size != 0 ? isa->max_instruction_size : DEFAULT_MAX_INSTRUCTION;
}

// N and R from the start b, with the cut at the unit's end when it lies inside the listing.
void set_lengths(Listing *l) {
    l->n = l->req_end - l->b;
    if (l->n > MAX_LISTING)
        l->n = MAX_LISTING;
    l->r = l->n + max_instruction(&l->isa);
    const ListingUnit &u = l->unit;
    if (u.have_end && u.start <= l->b && l->b < u.end && u.end - l->b <= l->n) {
        l->n = u.end - l->b;
        l->r = l->n;
    }
}

// Reads size bytes at addr page by page, so that a range that runs into unmapped memory costs
// one page of the context layer's word-by-word fallback, not the whole rest of the range. On
// failure: -1 with errno, and *info (when available, else -1 from here too with *have_info 0)
// counts the valid bytes from addr.
int read_pages(DebugContext *ctx, uint64_t addr, uint8_t *buf, uint64_t size, MemoryErrorInfo *info,
               bool *have_info) {
    constexpr uint64_t PAGE = 4096;
    for (uint64_t off = 0; off < size;) {
        const uint64_t at = addr + off;
        uint64_t n = PAGE - at % PAGE;
        if (n > size - off)
            n = size - off;
        if (context_read_mem(ctx, at, buf + off, n) < 0) {
            const int err = errno;
            *have_info = context_get_mem_error_info(info) == 0;
            info->size_valid += off;
            errno = err;
            return -1;
        }
        off += n;
    }
    return 0;
}

// Reads the listing's bytes into buf, restarting past an unreadable prefix that ends at or below
// A. 0, or the error.
int read_listing(Listing *l, std::vector<uint8_t> *buf) {
    const uint64_t a = l->args->addr;
    for (;;) {
        buf->assign(l->r, 0);
        MemoryErrorInfo info = {};
        bool have_info = false;
        if (read_pages(l->ctx, l->b, buf->data(), l->r, &info, &have_info) == 0)
            return 0;
        int err = errno;
        if (!have_info)
            return err;
        const uint64_t v = info.size_valid;
        if (l->b > UINT64_MAX - v || l->b + v > a) {
            l->r = v;
            buf->resize(v);
            return 0;
        }
        const uint64_t hole = l->b + v;
        if (info.size_error == 0 || hole > UINT64_MAX - info.size_error ||
            hole + info.size_error > a)
            return err;
        l->b = hole + info.size_error;
        if (get_disassembler_isa(l->ctx, l->b, &l->isa) < 0)
            return fetch_error();
        set_lengths(l);
    }
}

void write_instruction(OutputStream *out, bool first, uint64_t addr, const uint8_t *code,
                       uint64_t size, const char *text, bool opcode_value) {
    if (!first)
        write_stream(out, ',');
    write_string(out, "{\"Address\":");
    json_write_uint64(out, addr);
    write_string(out, ",\"Size\":");
    json_write_uint64(out, size);
    write_string(out, ",\"Instruction\":[{\"Type\":\"String\",\"Text\":");
    json_write_string(out, text);
    write_string(out, "}]");
    if (opcode_value) {
        write_string(out, ",\"OpcodeValue\":");
        json_write_binary(out, code, size);
    }
    write_stream(out, '}');
}

// The listing of one run as the array text on out. 0, or the error (out is then not used).
int disassemble_body(const DisassembleArgs *args, OutputStream *out) {
    int err = 0;
    DebugContext *ctx = request_context(args->id, &err);
    if (log_file != nullptr) {
        print_trace(LOG_DISASM, "%s: ctx %s address 0x%16lx size %ld ISA %s", DISASSEMBLY,
                    ctx != nullptr ? ctx->id : "(null)", static_cast<unsigned long>(args->addr),
                    static_cast<long>(args->size), args->isa != nullptr ? args->isa : "(null)");
    }
    if (err != 0)
        return err;

    DebugContext *mem = context_get_group(ctx, CONTEXT_GROUP_MEMORY);
    const uint32_t access = mem != nullptr ? mem->memory_access : ctx->memory_access;
    if ((access & MEM_ACCESS_RD_STOP) != 0)
        check_all_stopped(ctx);
    if ((access & MEM_ACCESS_RD_RUNNING) == 0 && !is_all_stopped(ctx))
        return set_errno(errno, "Cannot read memory if not stopped");

    const uint64_t a = args->addr;
    Listing l = {};
    l.ctx = ctx;
    l.args = args;
    l.req_end = add_sat(a, args->size < DISASSEMBLY_MAX_BYTES ? args->size : DISASSEMBLY_MAX_BYTES);
    l.unit = find_listing_unit(ctx, a);
    const bool at_unit = l.unit.have_start && l.unit.start <= a;
    if (!at_unit)
        l.unit = ListingUnit{};
    if (get_disassembler_isa(ctx, at_unit ? l.unit.start : a, &l.isa) < 0) {
        // A failure that gives no reason: an empty listing.
        if (errno == 0)
            write_string(out, "[]");
        return errno;
    }
    if (at_unit) {
        l.b = l.unit.start;
    } else {
        const uint64_t align = l.isa.alignment != 0 ? l.isa.alignment : 16;
        l.b = a - a % align;
    }
    set_lengths(&l);

    std::vector<uint8_t> buf;
    err = read_listing(&l, &buf);
    if (err != 0)
        return err;

    DisassemblerParams params = {};
    params.ctx = ctx;
    params.big_endian = ctx->big_endian;
    params.simplified = args->simplified;
    params.pseudo_instr = args->pseudo;
    if (args->isa != nullptr)
        l.isa.isa = args->isa;

    DebugContext *cpu = context_get_group(ctx, CONTEXT_GROUP_CPU);
    Disassembler decoder = nullptr;
    bool looked_up = false;
    write_stream(out, '[');
    for (uint64_t k = 0; k < l.r && k < l.n;) {
        const uint64_t t = l.b + k;
        const uint64_t left = l.r - k;
        if (args->isa == nullptr && !isa_contains(&l.isa, t)) {
            if (get_disassembler_isa(ctx, t, &l.isa) < 0)
                return fetch_error();
            looked_up = false;
        }
        if (!looked_up) {
            decoder = find_disassembler(cpu, l.isa.isa != nullptr ? l.isa.isa : l.isa.default_isa);
            looked_up = true;
        }
        DisassemblyResult *res =
            decoder != nullptr ? decoder(buf.data() + k, t, left, &params) : nullptr;
        char directive[32];
        const char *text = nullptr;
        uint64_t size = 0;
        // A result that claims no bytes or more than were read would stall the listing or run
        // past the buffer: it is taken as no result.
        if (res != nullptr && res->size != 0 && res->size <= left && res->text != nullptr) {
            text = res->text;
            size = res->size;
        } else {
            size = disassembly_directive(buf.data() + k, left, t, l.isa.alignment, directive);
            text = directive;
        }
        write_instruction(out, k == 0, t, buf.data() + k, size, text, args->opcode_value != 0);
        k += size;
    }
    write_stream(out, ']');
    return 0;
}

void disassemble_cache_client(void *arg) {
    auto *args = static_cast<DisassembleArgs *>(arg);
    ByteArrayOutputStream bs;
    OutputStream *out = create_byte_array_output_stream(&bs);
    int err = 0;
    Trap trap;
    if (!trap_run(&trap, [&] { err = disassemble_body(args, out); }))
        err = trap.error;
    char *data = nullptr;
    size_t size = 0;
    get_byte_array_output_stream_data(&bs, err == 0 ? &data : nullptr, &size);
    // A miss recorded in this run: the client runs again from the start when the data arrives,
    // still holding the lock and the ISA text. A miss code raised without a recorded miss would
    // never be rerun: it is answered as an error instead.
    if (cache_miss_count() > 0) {
        loc_free(data);
        exception(ERR_CACHE_MISS);
    }
    Channel *c = cache_channel();
    cache_exit();
    if (c != nullptr && !is_channel_closed(c)) {
        OutputStream *o = &c->out;
        write_reply_head(o, args->token);
        write_errno(o, err);
        if (data != nullptr)
            write_block_stream(o, data, size);
        else
            write_string(o, "null");
        write_stream(o, 0);
        write_stream(o, MARKER_EOM);
    }
    loc_free(data);
    loc_free(args->isa);
    args->isa = nullptr;
    run_ctrl_unlock();
}

// Frees the ISA text of an argument record whose reading raised.
struct ParamsGuard {
    DisassembleArgs *args;
    ~ParamsGuard() {
        if (args != nullptr)
            loc_free(args->isa);
    }
};

void command_disassemble(const char *token, Channel *c) {
    DisassembleArgs args = {};
    ParamsGuard guard = {&args};
    json_read_string(&c->inp, args.id, sizeof(args.id));
    json_test_char(&c->inp, 0);
    args.addr = json_read_uint64(&c->inp);
    json_test_char(&c->inp, 0);
    args.size = json_read_uint64(&c->inp);
    json_test_char(&c->inp, 0);
    json_read_struct(&c->inp, read_disassembly_params, &args);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    snprintf(args.token, sizeof(args.token), "%s", token);
    guard.args = nullptr; // the client's final run frees it
    run_ctrl_lock();
    cache_enter(disassemble_cache_client, c, &args, sizeof(args));
}

} // namespace

void add_disassembler(DebugContext *ctx, const char *isa, Disassembler function) {
    DisassemblerRegistry *reg = registry(ctx);
    if (reg == nullptr || isa == nullptr)
        return;
    for (uint32_t i = 0; i < reg->cnt; i++) {
        if (strcmp(reg->list[i].isa, isa) == 0) {
            reg->list[i].disassembler = function;
            return;
        }
    }
    if (reg->cnt == reg->max) {
        if (reg->max > UINT32_MAX - REGISTRY_GROW)
            return;
        reg->max += REGISTRY_GROW;
        reg->list = static_cast<DisassemblerInfo *>(
            loc_realloc(reg->list, sizeof(DisassemblerInfo) * reg->max));
    }
    reg->list[reg->cnt].isa = loc_strdup(isa);
    reg->list[reg->cnt].disassembler = function;
    reg->cnt++;
}

Disassembler find_disassembler(DebugContext *ctx, const char *isa) {
    DisassemblerRegistry *reg = registry(ctx);
    if (reg == nullptr || isa == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < reg->cnt; i++) {
        if (strcmp(reg->list[i].isa, isa) == 0)
            return reg->list[i].disassembler;
    }
    return nullptr;
}

const DisassemblerInfo *disassembler_list(DebugContext *ctx, uint32_t *count) {
    DisassemblerRegistry *reg = registry(ctx);
    *count = reg != nullptr ? reg->cnt : 0;
    return reg != nullptr ? reg->list : nullptr;
}

void event_context_disposed(DebugContext *ctx, void *) {
    DisassemblerRegistry *reg = registry(ctx);
    if (reg == nullptr)
        return;
    for (uint32_t i = 0; i < reg->cnt; i++)
        loc_free(reg->list[i].isa);
    loc_free(reg->list);
    *reg = DisassemblerRegistry{};
}

uint64_t disassembly_directive(const uint8_t *code, uint64_t left, uint64_t addr,
                               unsigned alignment, char *text) {
    if (alignment >= 4 && addr % 4 == 0 && left >= 4) {
        uint32_t v = code[0] | code[1] << 8 | code[2] << 16 | static_cast<uint32_t>(code[3]) << 24;
        snprintf(text, 32, ".word 0x%08x", v);
        return 4;
    }
    if (alignment >= 2 && addr % 2 == 0 && left >= 2) {
        snprintf(text, 32, ".half 0x%04x", static_cast<unsigned>(code[0] | code[1] << 8));
        return 2;
    }
    snprintf(text, 32, ".byte 0x%02x", code[0]);
    return 1;
}

void disassembly_set_hooks(const DisassemblyHooks *h) {
    hooks = h != nullptr ? *h : DisassemblyHooks{};
}

void ini_disassembly_service(Protocol *p) {
    if (!initialized) {
        add_context_event_listener(&context_listener, nullptr);
        registry_offset = context_extension(sizeof(DisassemblerRegistry));
        cpudefs_set_disassembler_hook(add_x86_disassemblers);
        initialized = true;
    }
    add_command_handler(p, DISASSEMBLY, "getCapabilities", command_get_capabilities);
    add_command_handler(p, DISASSEMBLY, "disassemble", command_disassemble);
}
