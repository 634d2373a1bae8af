// The Memory service. get, set and fill parse their arguments, then run as data-cache clients
// that take the transaction's run-control lock first: the lock is released exactly once when the
// transaction ends, by cache_exit or by any error, and a client postponed by check_all_stopped
// keeps it while it waits. Replies are written after cache_exit in the same dispatch turn, so no
// thread can resume between the access and the reply.
#include "services/debug/memory_service.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "framework/base64.h"
#include "framework/cache.h"
#include "framework/channel.h"
#include "framework/context.h"
#include "framework/errors.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/trap.h"
#include "services/debug/safe_events.h"
#include "system/linux/linux_memory.h"

namespace {

constexpr char MEMORY[] = "Memory";
constexpr size_t CHUNK = 0x10000;
constexpr int MODE_NO_STOP = 0x10;
constexpr int STAT_READ_FAILED = 6;
constexpr int STAT_WRITE_FAILED = 10;

QRXBroadcastGroup *broadcast_group = nullptr;

const char *const access_names[] = {
    "instruction", "data",  "io",  "user",       "supervisor", "hypervisor", "virtual",
    "physical",    "cache", "tlb", "rd-running", "wr-running", "rd-stop",    "wr-stop",
};

void write_context(OutputStream *out, DebugContext *ctx) {
    write_stream(out, '{');
    json_write_string(out, "ID");
    write_stream(out, ':');
    json_write_string(out, ctx->id);
    if (ctx->parent != nullptr) {
        write_string(out, ",\"ParentID\":");
        json_write_string(out, ctx->parent->id);
    }
    DebugContext *mem = context_get_group(ctx, CONTEXT_GROUP_MEMORY);
    if (mem != nullptr) {
        write_string(out, ",\"ProcessID\":");
        json_write_string(out, mem->id);
    }
    if (ctx->name != nullptr) {
        write_string(out, ",\"Name\":");
        json_write_string(out, ctx->name);
    }
    write_string(out, ",\"BigEndian\":");
    json_write_boolean(out, ctx->big_endian);
    if (ctx->memory_access != 0) {
        write_string(out, ",\"AddressSize\":");
        json_write_ulong(out, context_word_size(ctx));
        write_string(out, ",\"AccessTypes\":[");
        int cnt = 0;
        for (unsigned i = 0; i < sizeof(access_names) / sizeof(access_names[0]); i++) {
            if ((ctx->memory_access & (1u << i)) == 0)
                continue;
            if (cnt++ > 0)
                write_stream(out, ',');
            json_write_string(out, access_names[i]);
        }
        write_stream(out, ']');
    }
    write_stream(out, '}');
}

void write_reply_head(OutputStream *out, const char *token) {
    write_stringz(out, "R");
    write_stringz(out, token);
}

void write_event_head(OutputStream *out, const char *name) {
    write_stringz(out, "E");
    write_stringz(out, MEMORY);
    write_stringz(out, name);
}

void send_context_event(const char *name, DebugContext *ctx, bool object) {
    if (broadcast_group == nullptr || ctx->memory_access == 0)
        return;
    OutputStream *out = &broadcast_group->out;
    write_event_head(out, name);
    write_stream(out, '[');
    if (object)
        write_context(out, ctx);
    else
        json_write_string(out, ctx->id);
    write_stream(out, ']');
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void event_context_created(DebugContext *ctx, void *) {
    send_context_event("contextAdded", ctx, true);
}

void event_context_changed(DebugContext *ctx, void *) {
    send_context_event("contextChanged", ctx, true);
}

void event_context_exited(DebugContext *ctx, void *) {
    send_context_event("contextRemoved", ctx, false);
}

const ContextEventListener context_listener = {
    .context_created = event_context_created,
    .context_exited = event_context_exited,
    .context_stopped = nullptr,
    .context_started = nullptr,
    .context_changed = event_context_changed,
    .context_disposed = nullptr,
};

// --- getContext and getChildren. ---

struct IdArgs {
    char token[256];
    char id[CONTEXT_ID_SIZE];
};

void read_id_arg(InputStream *inp, char *id, size_t size) {
    json_read_string(inp, id, size);
    json_test_char(inp, 0);
}

void get_context_cache_client(void *arg) {
    auto *args = static_cast<IdArgs *>(arg);
    DebugContext *ctx = id2ctx(args->id);
    int err = 0;
    if (ctx == nullptr || ctx->memory_access == 0)
        err = ERR_INV_CONTEXT;
    else if (ctx->exited)
        err = ERR_ALREADY_EXITED;
    Channel *c = cache_channel();
    cache_exit();
    if (c == nullptr || is_channel_closed(c))
        return;
    OutputStream *out = &c->out;
    write_reply_head(out, args->token);
    write_errno(out, err);
    if (err == 0)
        write_context(out, ctx);
    else
        write_string(out, "null");
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

bool is_memory_child(DebugContext *ctx) {
    return !ctx->exited && (ctx->memory_access != 0 || !list_is_empty(&ctx->children));
}

void get_children_cache_client(void *arg) {
    auto *args = static_cast<IdArgs *>(arg);
    std::vector<DebugContext *> kids;
    if (args->id[0] == 0) {
        for (LINK *l = context_root.next; l != &context_root; l = l->next) {
            DebugContext *ctx = ctxl2ctxp(l);
            if (ctx->parent == nullptr && is_memory_child(ctx))
                kids.push_back(ctx);
        }
    } else if (DebugContext *parent = id2ctx(args->id)) {
        for (LINK *l = parent->children.next; l != &parent->children; l = l->next) {
            if (is_memory_child(cldl2ctxp(l)))
                kids.push_back(cldl2ctxp(l));
        }
    }
    Channel *c = cache_channel();
    cache_exit();
    if (c == nullptr || is_channel_closed(c))
        return;
    OutputStream *out = &c->out;
    write_reply_head(out, args->token);
    write_errno(out, 0);
    write_stream(out, '[');
    for (size_t i = 0; i < kids.size(); i++) {
        if (i > 0)
            write_stream(out, ',');
        json_write_string(out, kids[i]->id);
    }
    write_stream(out, ']');
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void start_id_client(const char *token, Channel *c, CacheClient client) {
    IdArgs args = {};
    read_id_arg(&c->inp, args.id, sizeof(args.id));
    json_test_char(&c->inp, MARKER_EOM);
    snprintf(args.token, sizeof(args.token), "%s", token);
    cache_enter(client, c, &args, sizeof(args));
}

void command_get_context(const char *token, Channel *c) {
    start_id_client(token, c, get_context_cache_client);
}

void command_get_children(const char *token, Channel *c) {
    start_id_client(token, c, get_children_cache_client);
}

// --- get, set and fill. ---

// Heap data that a command hands to its client and that must outlive a postponement: the first
// chunk of set's data, or fill's pattern. The handler and the client each hold a reference.
struct TransferData {
    int refs;
    int client_done; // the client ended (by any path but a postponement)
    int rest_read;   // set: the rest of the data is in buf too (the client was postponed)
    int read_error;  // set: reading the rest of the data failed; the channel is being closed
    std::vector<uint8_t> buf;
};

void transfer_release(TransferData *d) {
    if (--d->refs == 0)
        delete d;
}

// The argument record of get, set and fill; cache_enter copies it when the client waits.
struct MemoryCommandArgs {
    char token[256];
    char id[CONTEXT_ID_SIZE];
    long word_size; // read and not used
    long mode;
    uint64_t addr;
    int64_t size; // as read; a size outside [0, 2^31) is refused before anything else
    TransferData *data;
};

// The module's one parse record, copied by cache_enter.
MemoryCommandArgs buf;

bool size_ok(int64_t size) {
    return size >= 0 && size <= 0x7FFFFFFF;
}

void read_common_args(InputStream *inp, MemoryCommandArgs *args) {
    read_id_arg(inp, args->id, sizeof(args->id));
    args->addr = json_read_uint64(inp);
    json_test_char(inp, 0);
    args->word_size = json_read_long(inp);
    json_test_char(inp, 0);
    args->size = json_read_int64(inp);
    json_test_char(inp, 0);
    args->mode = json_read_long(inp);
    json_test_char(inp, 0);
}

// Ranges of the last result: n bytes transferred whole before the failing chunk, then what the
// error info says of the failure.
void write_ranges(OutputStream *out, uint64_t addr, uint64_t n, const MemoryErrorInfo *info,
                  int fail_stat) {
    write_stream(out, '[');
    if (info->error != 0) {
        uint64_t ok = n + info->size_valid;
        int cnt = 0;
        if (ok != 0) {
            write_string(out, "{\"addr\":");
            json_write_uint64(out, addr);
            write_string(out, ",\"size\":");
            json_write_uint64(out, ok);
            write_string(out, ",\"stat\":0}");
            cnt++;
        }
        if (info->size_error != 0) {
            if (cnt > 0)
                write_stream(out, ',');
            write_string(out, "{\"addr\":");
            json_write_uint64(out, addr + ok);
            write_string(out, ",\"size\":");
            json_write_uint64(out, info->size_error);
            write_string(out, ",\"stat\":");
            json_write_long(out, fail_stat);
            write_string(out, ",\"msg\":");
            write_error_object(out, info->error);
            write_stream(out, '}');
        }
    } else if (n != 0) {
        write_string(out, "{\"addr\":");
        json_write_uint64(out, addr);
        write_string(out, ",\"size\":");
        json_write_uint64(out, n);
        write_string(out, ",\"stat\":0}");
    }
    write_stream(out, ']');
}

// The error field and the ranges field of a result.
void write_result_tail(OutputStream *out, int err, uint64_t addr, uint64_t n,
                       const MemoryErrorInfo *info, int fail_stat) {
    write_errno(out, err);
    if (err != 0)
        write_ranges(out, addr, n, info, fail_stat);
    else
        write_string(out, "null");
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

// The context of a transfer: ERR_INV_CONTEXT or ERR_ALREADY_EXITED in *err.
DebugContext *transfer_context(const MemoryCommandArgs *args, int *err) {
    DebugContext *ctx = id2ctx(args->id);
    if (ctx == nullptr)
        *err = ERR_INV_CONTEXT;
    else if (ctx->exited)
        *err = ERR_ALREADY_EXITED;
    return *err == 0 ? ctx : nullptr;
}

// Whether the access may go ahead in the run state of ctx's memory space: stops the stop group
// first (postponing the client) when the space needs it and the mode allows it. 0, or the error.
int check_access(DebugContext *ctx, long mode, uint32_t stop_bit, uint32_t running_bit,
                 const char *msg) {
    DebugContext *mem = context_get_group(ctx, CONTEXT_GROUP_MEMORY);
    uint32_t access = mem != nullptr ? mem->memory_access : ctx->memory_access;
    if ((mode & MODE_NO_STOP) == 0 && (access & stop_bit) != 0)
        check_all_stopped(ctx);
    if ((access & running_bit) != 0 || is_all_stopped(ctx))
        return 0;
    return set_errno(errno, msg);
}

// Reads [addr, addr + size) into p after zeroing it; on failure the error and its info.
int read_chunk(DebugContext *ctx, uint64_t addr, uint8_t *p, size_t size, MemoryErrorInfo *info) {
    memset(p, 0, size);
    if (context_read_mem(ctx, addr, p, size) == 0)
        return 0;
    int err = errno;
    if (context_get_mem_error_info(info) < 0)
        *info = MemoryErrorInfo{};
    return err;
}

int write_chunk(DebugContext *ctx, uint64_t addr, uint8_t *p, size_t size, MemoryErrorInfo *info) {
    if (context_write_mem(ctx, addr, p, size) == 0)
        return 0;
    int err = errno;
    if (context_get_mem_error_info(info) < 0)
        *info = MemoryErrorInfo{};
    return err;
}

// A refused size: the reply without any transfer.
void reply_bad_size(Channel *c, const char *token, bool with_data) {
    OutputStream *out = &c->out;
    write_reply_head(out, token);
    if (with_data) {
        json_write_binary(out, "", 0);
        write_stream(out, 0);
    }
    write_errno(out, ERR_INV_DATA_SIZE);
    write_string(out, "[]");
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void memory_get_cache_client(void *arg) {
    auto *args = static_cast<MemoryCommandArgs *>(arg);
    run_ctrl_transaction_lock();
    int err = 0;
    MemoryErrorInfo info = {};
    size_t size = static_cast<size_t>(args->size);
    size_t chunk = size < CHUNK ? size : CHUNK;
    DebugContext *ctx = transfer_context(args, &err);
    if (err == 0 && size > 0)
        err = check_access(ctx, args->mode, MEM_ACCESS_RD_STOP, MEM_ACCESS_RD_RUNNING,
                           "Cannot read memory if not stopped");
    std::vector<uint8_t> data(chunk);
    if (err == 0 && chunk > 0)
        err = read_chunk(ctx, args->addr, data.data(), chunk, &info);
    Channel *c = cache_channel();
    cache_exit();
    if (c == nullptr || is_channel_closed(c))
        return;
    OutputStream *out = &c->out;
    write_reply_head(out, args->token);
    JsonWriteBinaryState st;
    json_write_binary_start(&st, out, size);
    json_write_binary_data(&st, data.data(), chunk);
    uint64_t done = err == 0 ? chunk : 0;
    for (size_t pos = chunk; pos < size;) {
        size_t n = size - pos < CHUNK ? size - pos : CHUNK;
        memset(data.data(), 0, n);
        if (err == 0) {
            err = read_chunk(ctx, args->addr + pos, data.data(), n, &info);
            if (err == 0)
                done += n;
        }
        json_write_binary_data(&st, data.data(), n);
        pos += n;
    }
    json_write_binary_end(&st);
    write_stream(out, 0);
    write_result_tail(out, err, args->addr, done, &info, STAT_READ_FAILED);
}

void command_get(const char *token, Channel *c) {
    buf = MemoryCommandArgs{};
    read_common_args(&c->inp, &buf);
    json_test_char(&c->inp, MARKER_EOM);
    if (!size_ok(buf.size)) {
        reply_bad_size(c, token, true);
        return;
    }
    snprintf(buf.token, sizeof(buf.token), "%s", token);
    cache_enter(memory_get_cache_client, c, &buf, sizeof(buf));
}

// Ends the client's hold on its data on every path but a postponement, which keeps it for the
// next run.
template <typename Body> void with_transfer_data(TransferData *d, Body &&body) {
    try {
        body();
    } catch (const ErrorException &e) {
        if (e.error() != ERR_CACHE_MISS || cache_miss_count() == 0) {
            d->client_done = 1;
            transfer_release(d);
        }
        throw;
    }
    d->client_done = 1;
    transfer_release(d);
}

// Reads the rest of set's binary value, up to CHUNK bytes at a time, calling chunk(p, n) for
// each; then the end of the value, of the argument and of the message.
template <typename Chunk> void read_rest_of_data(JsonReadBinaryState *st, Chunk &&chunk) {
    std::vector<uint8_t> tmp(CHUNK);
    for (;;) {
        size_t n = json_read_binary_data(st, tmp.data(), CHUNK);
        if (n == 0)
            break;
        chunk(tmp.data(), n);
    }
    json_read_binary_end(st);
    json_test_char(st->inp, 0);
    json_test_char(st->inp, MARKER_EOM);
}

// The binary-read state of the set being handled; only valid while its handler runs.
JsonReadBinaryState set_state;

void memory_set_cache_client(void *arg) {
    auto *args = static_cast<MemoryCommandArgs *>(arg);
    TransferData *d = args->data;
    with_transfer_data(d, [&] {
        run_ctrl_transaction_lock();
        int err = 0;
        MemoryErrorInfo info = {};
        DebugContext *ctx = transfer_context(args, &err);
        size_t first = d->buf.size() < CHUNK ? d->buf.size() : CHUNK;
        if (err == 0 && first > 0 && d->read_error == 0) {
            err = check_access(ctx, args->mode, MEM_ACCESS_WR_STOP, MEM_ACCESS_WR_RUNNING,
                               "Cannot write memory if not stopped");
            if (err == 0)
                err = write_chunk(ctx, args->addr, d->buf.data(), first, &info);
        }
        Channel *c = cache_channel();
        cache_exit();
        if (c == nullptr || is_channel_closed(c) || d->read_error != 0)
            return;
        uint64_t done = err == 0 ? first : 0;
        uint64_t total = first;
        auto put = [&](uint8_t *p, size_t n) {
            if (err == 0) {
                err = write_chunk(ctx, args->addr + total, p, n, &info);
                if (err == 0)
                    done += n;
            }
            total += n;
        };
        if (d->rest_read) {
            for (size_t pos = first; pos < d->buf.size(); pos += CHUNK) {
                size_t n = d->buf.size() - pos < CHUNK ? d->buf.size() - pos : CHUNK;
                put(d->buf.data() + pos, n);
            }
        } else {
            // The rest is read here, in the handler's dispatch turn, inside a trap: a malformed
            // value must not leave the message half-read. The handler closes the channel.
            Trap trap;
            if (!trap_run(&trap, [&] { read_rest_of_data(&set_state, put); })) {
                d->read_error = trap.error;
                return;
            }
        }
        send_event_memory_changed(ctx, args->addr, total);
        OutputStream *out = &c->out;
        write_reply_head(out, args->token);
        write_result_tail(out, err, args->addr, done, &info, STAT_WRITE_FAILED);
    });
}

void command_set(const char *token, Channel *c) {
    buf = MemoryCommandArgs{};
    read_common_args(&c->inp, &buf);
    snprintf(buf.token, sizeof(buf.token), "%s", token);
    auto *d = new TransferData();
    d->refs = 2;
    d->buf.resize(CHUNK);
    Trap trap;
    if (!trap_run(&trap, [&] {
            json_read_binary_start(&set_state, &c->inp);
            d->buf.resize(json_read_binary_data(&set_state, d->buf.data(), CHUNK));
        })) {
        delete d;
        exception(trap.error);
    }
    buf.data = d;
    cache_enter(memory_set_cache_client, c, &buf, sizeof(buf));
    if (!d->client_done) {
        // Postponed until the process has stopped: the message must be read to its end now,
        // before the next one is handled, so the rest of the data waits in the client's buffer.
        d->rest_read = 1;
        if (!trap_run(&trap, [&] {
                read_rest_of_data(&set_state, [&](uint8_t *p, size_t n) {
                    d->buf.insert(d->buf.end(), p, p + n);
                });
            })) {
            d->read_error = trap.error;
        }
    }
    int err = d->read_error;
    transfer_release(d);
    if (err != 0)
        exception(err);
}

void memory_fill_cache_client(void *arg) {
    auto *args = static_cast<MemoryCommandArgs *>(arg);
    TransferData *d = args->data;
    with_transfer_data(d, [&] {
        run_ctrl_transaction_lock();
        int err = 0;
        MemoryErrorInfo info = {};
        uint64_t done = 0;
        size_t size = static_cast<size_t>(args->size);
        DebugContext *ctx = transfer_context(args, &err);
        if (err == 0 && size > 0) {
            err = check_access(ctx, args->mode, MEM_ACCESS_WR_STOP, MEM_ACCESS_WR_RUNNING,
                               "Cannot write memory if not stopped");
            // The write path puts bytes under planted breakpoints and may change what it is
            // given: each chunk is a fresh copy of the pattern.
            std::vector<uint8_t> scratch(d->buf.size());
            while (err == 0 && done < size) {
                size_t n = size - done < d->buf.size() ? size - done : d->buf.size();
                memcpy(scratch.data(), d->buf.data(), n);
                err = write_chunk(ctx, args->addr + done, scratch.data(), n, &info);
                if (err == 0)
                    done += n;
            }
        }
        Channel *c = cache_channel();
        cache_exit();
        send_event_memory_changed(ctx, args->addr, size);
        if (c == nullptr || is_channel_closed(c))
            return;
        OutputStream *out = &c->out;
        write_reply_head(out, args->token);
        write_result_tail(out, err, args->addr, done, &info, STAT_WRITE_FAILED);
    });
}

void read_pattern_byte(InputStream *inp, void *arg) {
    static_cast<std::vector<uint8_t> *>(arg)->push_back(
        static_cast<uint8_t>(json_read_ulong(inp) & 0xFF));
}

void command_fill(const char *token, Channel *c) {
    buf = MemoryCommandArgs{};
    read_common_args(&c->inp, &buf);
    std::vector<uint8_t> pattern;
    json_read_array(&c->inp, read_pattern_byte, &pattern);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    if (!size_ok(buf.size)) {
        reply_bad_size(c, token, false);
        return;
    }
    if (pattern.empty())
        pattern.push_back(0);
    // Whole repetitions of the pattern, doubled while shorter than the size, so writes are large.
    size_t cap = CHUNK; // the pattern buffer: 64 KiB, doubled whenever it was full
    while (cap < pattern.size())
        cap *= 2;
    while (pattern.size() < static_cast<uint64_t>(buf.size) && pattern.size() <= cap / 2) {
        size_t n = pattern.size();
        pattern.resize(2 * n);
        memcpy(pattern.data() + n, pattern.data(), n);
    }
    snprintf(buf.token, sizeof(buf.token), "%s", token);
    auto *d = new TransferData();
    d->refs = 1;
    d->buf = std::move(pattern);
    buf.data = d;
    cache_enter(memory_fill_cache_client, c, &buf, sizeof(buf));
}

} // namespace

void send_event_memory_changed(DebugContext *ctx, uint64_t address, uint64_t size) {
    if (broadcast_group == nullptr)
        return;
    OutputStream *out = &broadcast_group->out;
    write_event_head(out, "memoryChanged");
    if (ctx != nullptr)
        json_write_string(out, ctx->id);
    else
        write_string(out, "null");
    write_stream(out, 0);
    write_string(out, "[{\"addr\":");
    json_write_uint64(out, address);
    write_string(out, ",\"size\":");
    json_write_uint64(out, size);
    write_string(out, "}]");
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void ini_memory_service(Protocol *p, QRXBroadcastGroup *bcg) {
    static bool listening = false;
    if (!listening) {
        listening = true;
        add_context_event_listener(&context_listener, nullptr);
    }
    broadcast_group = bcg;
    add_command_handler(p, MEMORY, "getContext", command_get_context);
    add_command_handler(p, MEMORY, "getChildren", command_get_children);
    add_command_handler(p, MEMORY, "set", command_set);
    add_command_handler(p, MEMORY, "get", command_get);
    add_command_handler(p, MEMORY, "fill", command_fill);
}
