// Line-number reader registry, code-area JSON and the "LineNumbers" service.
#include "services/symbols/line_numbers_service.h"

#include <cerrno>
#include <cstring>

#include "framework/cache.h"
#include "framework/channel.h"
#include "framework/context.h"
#include "framework/errors.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trap.h"

namespace {

constexpr char LINE_NUMBERS[] = "LineNumbers";
// The first allocation has room for two readers, and each later one for two more.
constexpr unsigned READERS_GROWTH = 2;
// Doubling from 16 takes eight steps to reach 4096, so the buffer's capacity lands exactly on
// MAX_CODE_AREAS.
constexpr unsigned FIRST_AREAS = 16;

// The array is on the heap, but the readers are not copied: each must stay valid as long as it is
// registered.
LineNumbersReader **readers = nullptr;
unsigned reader_count = 0;
unsigned max_reader_count = 0;
LineNumbersHooks hooks = {};
// Keeps the readers from being registered again when the service is set up for another protocol; a
// reader listed twice would report its areas twice.
bool initialised = false;

// The areas of the query being answered, and the reader's text objects of the last one added
// (so that repeated texts stay one object, which write_code_area compares by identity).
CodeArea *code_area_buf = nullptr;
// Only the count is reset between queries; the buffer keeps its capacity for the next one.
unsigned code_area_cnt = 0;
unsigned code_area_max = 0;
const char *last_file_in = nullptr;
const char *last_file_out = nullptr;
const char *last_dir_in = nullptr;
const char *last_dir_out = nullptr;

bool peer_lists(Channel *c, const char *service) {
    for (int i = 0; i < c->peer_service_cnt; i++) {
        if (strcmp(c->peer_service_list[i], service) == 0)
            return true;
    }
    return false;
}

// A peer that speaks RunControl without the second proxy revision does not know "NStmtAddr".
bool next_stmt_known(Channel *c) {
    // Without a channel the member is allowed. A peer listing only "RunControl" does not get it;
    // one listing both services, or neither, does.
    return c == nullptr || !peer_lists(c, "RunControl") || peer_lists(c, "SymbolsProxyV2");
}

void write_area(OutputStream *out, const CodeArea *a, const CodeArea *prev, bool next_stmt) {
    int cnt = 0;
    auto member = [&](const char *name) {
        // The comma goes before every member but the first, so optional members can be left out
        // without leaving a stray one.
        if (cnt++ > 0)
            write_stream(out, ',');
        json_write_string(out, name);
        write_stream(out, ':');
    };
    auto line = [&](const char *name, int value) {
        member(name);
        // Callers pass only values above zero, so the cast to unsigned changes nothing.
        json_write_ulong(out, static_cast<unsigned>(value));
    };
    write_stream(out, '{');
    member("SAddr");
    json_write_uint64(out, a->start_address);
    if (a->start_line > 0) {
        line("SLine", a->start_line);
        // A column is written only together with its line, since it means nothing alone.
        if (a->start_column > 0)
            line("SCol", a->start_column);
    }
    if (a->end_address != 0) {
        member("EAddr");
        json_write_uint64(out, a->end_address);
    }
    if (a->end_line > 0) {
        line("ELine", a->end_line);
        if (a->end_column > 0)
            line("ECol", a->end_column);
    }
    if (a->next_address != 0) {
        member("NAddr");
        json_write_uint64(out, a->next_address);
    }
    // Compares pointers, not characters: an equal text held in another object is just written
    // again. A reader of the array has to carry the last "File" forward.
    if (a->file != nullptr && (prev == nullptr || prev->file != a->file)) {
        member("File");
        json_write_string(out, a->file);
    }
    if (a->directory != nullptr && (prev == nullptr || prev->directory != a->directory)) {
        member("Dir");
        json_write_string(out, a->directory);
    }
    if (a->isa > 0)
        line("ISA", a->isa);
    const struct {
        const char *name;
        int set;
    } flags[] = {{"IsStmt", a->is_statement},
                 {"BasicBlock", a->basic_block},
                 {"PrologueEnd", a->prologue_end},
                 {"EpilogueBegin", a->epilogue_begin}};
    for (const auto &f : flags) {
        if (f.set) {
            member(f.name);
            json_write_boolean(out, 1);
        }
    }
    if (a->op_index != 0) {
        member("OpIndex");
        json_write_long(out, a->op_index);
    }
    if (a->discriminator != 0) {
        member("Discriminator");
        json_write_long(out, a->discriminator);
    }
    if (a->next_stmt_address != 0 && next_stmt) {
        member("NStmtAddr");
        json_write_uint64(out, a->next_stmt_address);
    }
    write_stream(out, '}');
}

void read_area_member(InputStream *inp, const char *name, void *arg) {
    auto *a = static_cast<CodeArea *>(arg);
    // Freeing the old text first keeps a repeated member from leaking. The field is NULL during
    // the read, so if the read raises, the caller does not free the old text a second time.
    auto text = [&](const char **field) {
        loc_free(*field);
        *field = nullptr;
        *field = json_read_alloc_string(inp);
    };
    auto number = [&](int *field) { *field = static_cast<int>(json_read_long(inp)); };
    if (strcmp(name, "SAddr") == 0)
        a->start_address = json_read_uint64(inp);
    else if (strcmp(name, "SLine") == 0)
        number(&a->start_line);
    else if (strcmp(name, "SCol") == 0)
        number(&a->start_column);
    else if (strcmp(name, "EAddr") == 0)
        a->end_address = json_read_uint64(inp);
    else if (strcmp(name, "ELine") == 0)
        number(&a->end_line);
    else if (strcmp(name, "ECol") == 0)
        number(&a->end_column);
    else if (strcmp(name, "NAddr") == 0)
        a->next_address = json_read_uint64(inp);
    else if (strcmp(name, "File") == 0)
        text(&a->file);
    else if (strcmp(name, "Dir") == 0)
        text(&a->directory);
    else if (strcmp(name, "ISA") == 0)
        number(&a->isa);
    else if (strcmp(name, "IsStmt") == 0)
        a->is_statement = json_read_boolean(inp);
    else if (strcmp(name, "BasicBlock") == 0)
        a->basic_block = json_read_boolean(inp);
    else if (strcmp(name, "PrologueEnd") == 0)
        a->prologue_end = json_read_boolean(inp);
    else if (strcmp(name, "EpilogueBegin") == 0)
        a->epilogue_begin = json_read_boolean(inp);
    else if (strcmp(name, "OpIndex") == 0)
        number(&a->op_index);
    else if (strcmp(name, "Discriminator") == 0)
        number(&a->discriminator);
    else if (strcmp(name, "NStmtAddr") == 0)
        a->next_stmt_address = json_read_uint64(inp);
    else
        json_skip_object(inp);
}

// The copy of a reader's text for this turn: the same object as the last copy when the reader
// handed the same object again.
const char *keep_text(const char *in, const char **last_in, const char **last_out) {
    if (in == nullptr)
        return nullptr;
    // Only the latest text is remembered: pointers p, p, q make two copies, while p, q, p make
    // three.
    if (in != *last_in) {
        *last_in = in;
        *last_out = tmp_strdup(in);
    }
    return *last_out;
}

// Needed at the start of every run of the client. Areas left from a run that was parked would be
// sent twice, and a remembered pointer could match a new text at the same address.
void reset_areas() {
    code_area_cnt = 0;
    last_file_in = last_file_out = last_dir_in = last_dir_out = nullptr;
}

void add_code_area(CodeArea *area, void *) {
    // Checked before the buffer grows, so area 4097 raises and the capacity never passes the
    // limit.
    if (code_area_cnt == MAX_CODE_AREAS)
        exception(ERR_BUFFER_OVERFLOW);
    if (code_area_cnt == code_area_max) {
        code_area_max = code_area_max == 0 ? FIRST_AREAS : code_area_max * 2;
        code_area_buf = static_cast<CodeArea *>(
            loc_realloc(code_area_buf, sizeof(CodeArea) * code_area_max));
    }
    CodeArea *a = &code_area_buf[code_area_cnt++];
    *a = *area;
    // The struct copy above still points at the reader's texts; they are replaced by copies so
    // that the areas stay usable until the reply is written.
    a->file = keep_text(area->file, &last_file_in, &last_file_out);
    a->directory = keep_text(area->directory, &last_dir_in, &last_dir_out);
}

struct MapArgs {
    char token[256];
    char *id;   // loc_ heap, read at any length so that a long ID is never cut into another
    // Also selects the direction of the query in map_cache_client.
    char *file; // loc_ heap, NULL for "mapToSource"
    int line;
    int column;
    uint64_t addr0;
    uint64_t addr1;
};

// Clears the pointers too, so that no freed text stays reachable through args.
void free_args(MapArgs *args) {
    loc_free(args->id);
    loc_free(args->file);
    args->id = nullptr;
    args->file = nullptr;
}

// Can run more than once for a request: when a reader parks it on a missing answer, it starts
// again from the top. So nothing before cache_exit may write to the channel or free the arguments,
// and the reply is written only after it.
void map_cache_client(void *arg) {
    auto *args = static_cast<MapArgs *>(arg);
    reset_areas();
    int err = 0;
    DebugContext *ctx = args->id != nullptr ? id2ctx(args->id) : nullptr;
    if (ctx == nullptr) {
        err = ERR_INV_CONTEXT;
    } else if (ctx->exited) {
        err = ERR_ALREADY_EXITED;
    } else {
        DebugContext *grp = context_get_group(ctx, CONTEXT_GROUP_SYMBOLS);
        const int rc = args->file != nullptr
                           ? line_to_address(grp, args->file, args->line, args->column,
                                             add_code_area, nullptr)
                           : address_to_line(grp, args->addr0, args->addr1, add_code_area,
                                             nullptr);
        // Saved at once, because later calls may change errno.
        if (rc < 0)
            err = errno;
    }
    // The channel and what its peer knows are fetched while the client is still current, as both
    // are needed after cache_exit.
    Channel *c = cache_channel();
    const bool next_stmt = next_stmt_known(c);
    cache_exit();
    // The client will not be run again from here, so the arguments can go, and they go before the
    // early return for a closed channel.
    free_args(args);
    if (c == nullptr || is_channel_closed(c))
        return;
    OutputStream *out = &c->out;
    write_stringz(out, "R");
    write_stringz(out, args->token);
    write_errno(out, err);
    // This does not look at err: areas gathered before a later reader failed are sent along with
    // the error. No areas at all gives null, not an empty array.
    if (code_area_cnt == 0) {
        write_string(out, "null");
    } else {
        write_stream(out, '[');
        for (unsigned i = 0; i < code_area_cnt; i++) {
            if (i > 0)
                write_stream(out, ',');
            // The previous area is the one just written, which lets write_area leave out an
            // unchanged file or directory.
            write_area(out, &code_area_buf[i], i > 0 ? &code_area_buf[i - 1] : nullptr,
                       next_stmt);
        }
        write_stream(out, ']');
    }
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

// The token is copied into args because the client may run again after the command handler has
// returned.
void enter(const char *token, Channel *c, MapArgs *args) {
    snprintf(args->token, sizeof(args->token), "%s", token);
    cache_enter(map_cache_client, c, args, sizeof(*args));
}

// Reads the arguments; what was read is freed when they are malformed.
template <typename Body> void read_args(MapArgs *args, Body &&body) {
    Trap trap;
    if (!trap_run(&trap, body)) {
        free_args(args);
        exception(trap.error);
    }
}

void command_map_to_source(const char *token, Channel *c) {
    // Zeroed so that free_args finds NULL for a text not yet read when a read raises. The file
    // stays NULL, which marks the query as one by address.
    MapArgs args = {};
    read_args(&args, [&] {
        args.id = json_read_alloc_string(&c->inp);
        json_test_char(&c->inp, 0);
        args.addr0 = json_read_uint64(&c->inp);
        json_test_char(&c->inp, 0);
        args.addr1 = json_read_uint64(&c->inp);
        json_test_char(&c->inp, 0);
        json_test_char(&c->inp, MARKER_EOM);
    });
    enter(token, c, &args);
}

void command_map_to_memory(const char *token, Channel *c) {
    MapArgs args = {};
    // The order is ID, file, line, column, each ended by a zero byte, the same as the proxy reader
    // writes them.
    read_args(&args, [&] {
        args.id = json_read_alloc_string(&c->inp);
        json_test_char(&c->inp, 0);
        args.file = json_read_alloc_string(&c->inp);
        json_test_char(&c->inp, 0);
        args.line = static_cast<int>(json_read_long(&c->inp));
        json_test_char(&c->inp, 0);
        args.column = static_cast<int>(json_read_long(&c->inp));
        json_test_char(&c->inp, 0);
        json_test_char(&c->inp, MARKER_EOM);
    });
    // A null file name is the empty name (the query then finds nothing), so the reply is still
    // told apart from "mapToSource".
    if (args.file == nullptr)
        args.file = loc_strdup("");
    enter(token, c, &args);
}

// A reader that finds nothing returns 0 and the next is still asked, so the areas of all readers
// add up. A reader that parks the client also returns -1, which ends this pass; the repeated run
// asks every reader again from the first.
template <typename Query> int every_reader(Query &&query) {
    for (unsigned i = 0; i < reader_count; i++) {
        if (query(readers[i]) < 0)
            return -1;
    }
    return 0;
}

} // namespace

void add_line_numbers_reader(LineNumbersReader *reader) {
    if (reader_count == max_reader_count) {
        max_reader_count += READERS_GROWTH;
        readers = static_cast<LineNumbersReader **>(
            loc_realloc(readers, sizeof(LineNumbersReader *) * max_reader_count));
    }
    // The index is the reader's position in the array, so it follows the order of registration.
    reader->index = static_cast<int>(reader_count);
    readers[reader_count++] = reader;
}

void line_numbers_set_hooks(const LineNumbersHooks *h) {
    // An empty slot leaves the earlier hook in place, so a hook cannot be removed this way.
    if (h->proxy_reader_ini_line_numbers_lib != nullptr)
        hooks.proxy_reader_ini_line_numbers_lib = h->proxy_reader_ini_line_numbers_lib;
}

// Has no guard of its own; the flag in ini_line_numbers_service keeps that caller to a single run.
void ini_line_numbers_lib() {
    elf_reader_ini_line_numbers_lib(add_line_numbers_reader);
    if (hooks.proxy_reader_ini_line_numbers_lib != nullptr)
        hooks.proxy_reader_ini_line_numbers_lib(add_line_numbers_reader);
}

int line_to_address(DebugContext *ctx, const char *file, int line, int column,
                    LineNumbersCallBack callback, void *arg) {
    return every_reader([&](LineNumbersReader *r) {
        return r->line_to_address(ctx, file, line, column, callback, arg);
    });
}

int address_to_line(DebugContext *ctx, uint64_t addr0, uint64_t addr1, LineNumbersCallBack callback,
                    void *arg) {
    return every_reader([&](LineNumbersReader *r) {
        return r->address_to_line(ctx, addr0, addr1, callback, arg);
    });
}

// Asks the current cache channel, so it suits callers still inside a cache client.
// map_cache_client writes after cache_exit and therefore calls write_area with the answer it
// fetched earlier.
void write_code_area(OutputStream *out, CodeArea *area, CodeArea *prev) {
    write_area(out, area, prev, next_stmt_known(cache_channel()));
}

void read_code_area(InputStream *inp, CodeArea *area) {
    // Must come before the read: members missing from the object keep this zero, and
    // read_area_member frees the old text pointers, which would be garbage in an uninitialised
    // area.
    memset(area, 0, sizeof(*area));
    json_read_struct(inp, read_area_member, area);
}

void ini_line_numbers_service(Protocol *p) {
    if (!initialised) {
        initialised = true;
        ini_line_numbers_lib();
    }
    // Handlers belong to a protocol, so they are added on each call, unlike the readers, which all
    // protocols share.
    add_command_handler(p, LINE_NUMBERS, "mapToSource", command_map_to_source);
    add_command_handler(p, LINE_NUMBERS, "mapToMemory", command_map_to_memory);
}
