// The Diagnostics service: echoes, the test debuggee, symbol lookup and test stream pairs.

#include "services/host/diagnostics_service.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "framework/cache.h"
#include "framework/channel.h"
#include "framework/context.h"
#include "framework/errors.h"
#include "framework/json.h"
#include "framework/link.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/debug/run_ctrl_ops.h"
#include "services/host/streams_service.h"

namespace {

// Answers one service's commands by reading zero-terminated JSON arguments, closing the message
// and writing a reply with the caller's token. Most commands reply in place; starting the test
// debuggee and looking up a symbol finish later in callbacks, which get the token in an argument
// block and hold a lock on the channel or context until the reply is done. The debuggee and the
// symbol readers are reached through replaceable hooks. Shared state is the hook table, the list
// of stream pairs and a per-context area whose offset must be obtained before any context is
// examined.
const char DIAGNOSTICS[] = "Diagnostics";
const char TEST_NAME[] = "RCBP1";

// Longest string that echo takes back, with its zero byte.
#define ECHO_BUF_SIZE 4096
// Bytes the pump moves per step.
#define PUMP_BUF_SIZE 111
// Largest ring a client may ask for: the length is the client's claim, and a length near the
// size limit would wrap the ring size.
#define TEST_STREAM_MAX (16u * 1024 * 1024)

// The area in every context: the test-process flag (in processes) and the channel that started
// the test (in the context that the attach returned).
struct ContextExtensionDiag {
    // Read and cleared through the context's memory group, so the threads of a process share the
    // flag of one context.
    int test_process;
    Channel *channel;
};
// 16 is the amount requested from context_extension. With 8-byte pointers the int, its padding and
// the pointer fill it exactly, so another field needs both numbers raised.
static_assert(sizeof(ContextExtensionDiag) <= 16);

// A pair made by createTestStreams and the pump that copies the input to the output. The record
// lives while either stream does, so disposeTestStream can tell test streams from the others; a
// disposed side is NULL, and the pump never touches it again.
struct TestStreamPair {
    LINK link;
    VStream *inp;
    VStream *out;
    char buf[PUMP_BUF_SIZE];
    // Bytes from buf_pos up to buf_len still wait for room in the output; equal values mean the
    // buffer is empty and may be refilled.
    size_t buf_pos;
    size_t buf_len;
    int eos_inp;    // the input's end of stream has been taken
    int eos_passed; // and added to the output
};
// Pairs come from zeroed raw memory and go back through loc_free, so no constructor or destructor
// runs; a member that needs one would break this.
static_assert(std::is_trivially_destructible_v<TestStreamPair>);
#define link2pair(l) link_owner(TestStreamPair, link, l)

// Heap block that carries a runTest request to run_test_done, which frees it.
struct RunTestArgs {
    Channel *c;
    char token[256];
};

struct GetSymbolArgs {
    DebugContext *ctx;
    char *name; // loc_ heap, freed after the reply
    char token[256];
};

// Valid once ini_done is set; functions that can be called before that test ini_done first.
size_t ext_offset;
bool ini_done;
// Starts with NULL entries, so each use checks its hook before the call.
DiagnosticsHooks hooks;
// Circular list head that points to itself when empty, so walks end on reaching the head again.
LINK test_pairs = {&test_pairs, &test_pairs};

ContextExtensionDiag *ext(DebugContext *ctx) {
    return context_ext<ContextExtensionDiag>(ctx, ext_offset);
}

// Starts a reply with two zero-terminated strings: for token 7 the bytes are R, 0, 7, 0. The
// caller adds the fields and the end marker.
void write_reply_head(OutputStream *out, const char *token) {
    write_stringz(out, "R");
    write_stringz(out, token);
}

void end_args(InputStream *inp) {
    json_test_char(inp, MARKER_EOM);
}

// --- Echoes ---

void command_echo(const char *token, Channel *c) {
    char str[ECHO_BUF_SIZE];
    int len = json_read_string(&c->inp, str, sizeof str);
    // The returned length can exceed what was stored. 4095 characters still fit with the zero
    // byte; 4096 or more are refused rather than echoed back cut short.
    if (len >= static_cast<int>(sizeof str))
        exception(ERR_JSON_SYNTAX);
    json_test_char(&c->inp, 0);
    end_args(&c->inp);
    write_reply_head(&c->out, token);
    // A negative length marks a JSON null, which is echoed as null and so stays distinct from an
    // empty string, whose length is 0.
    if (len < 0)
        write_string(&c->out, "null");
    else
        json_write_string_len(&c->out, str, static_cast<size_t>(len));
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

void command_echo_fp(const char *token, Channel *c) {
    double x = json_read_double(&c->inp);
    json_test_char(&c->inp, 0);
    end_args(&c->inp);
    write_reply_head(&c->out, token);
    json_write_double(&c->out, x);
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

// The first argument picks the integer type for both reading and writing, so a value makes the
// round trip through one pair of JSON functions: 0 is long, 1 unsigned long, 2 int64_t and 3
// uint64_t.
void command_echo_int(const char *token, Channel *c) {
    long type = json_read_long(&c->inp);
    json_test_char(&c->inp, 0);
    OutputStream *out = &c->out;
    auto head = [&] { write_reply_head(out, token); };
    switch (type) {
    case 0: {
        long v = json_read_long(&c->inp);
        head();
        json_write_long(out, v);
        break;
    }
    case 1: {
        unsigned long v = json_read_ulong(&c->inp);
        head();
        json_write_ulong(out, v);
        break;
    }
    case 2: {
        int64_t v = json_read_int64(&c->inp);
        head();
        json_write_int64(out, v);
        break;
    }
    case 3: {
        uint64_t v = json_read_uint64(&c->inp);
        head();
        json_write_uint64(out, v);
        break;
    }
    // No value is read for an unknown type, so the argument must be empty to pass the zero check
    // below; the reply then has an empty field.
    default:
        head();
        break;
    }
    json_test_char(&c->inp, 0);
    end_args(&c->inp);
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void command_echo_err(const char *token, Channel *c) {
    int err = 0;
    // Reads error reports until the end of the message. The last one wins, and a message with none
    // leaves err at 0, which is echoed as success.
    while (peek_stream(&c->inp) != MARKER_EOM)
        err = read_errno(&c->inp);
    end_args(&c->inp);
    write_reply_head(&c->out, token);
    write_errno(&c->out, err);
    json_write_string(&c->out, errno_to_str(err));
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

void command_get_test_list(const char *token, Channel *c) {
    end_args(&c->inp);
    write_reply_head(&c->out, token);
    write_errno(&c->out, 0);
    write_stream(&c->out, '[');
    json_write_string(&c->out, TEST_NAME);
    write_stream(&c->out, ']');
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

// --- The test debuggee ---

void write_context_reply(Channel *c, const char *token, int err, DebugContext *ctx) {
    write_reply_head(&c->out, token);
    write_errno(&c->out, err);
    json_write_string(&c->out, ctx == nullptr ? nullptr : ctx->id);
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

// Completion callback of the run_test_process hook. It owns args and the channel lock taken by
// command_run_test, and releases both whether the start succeeded or failed.
void run_test_done(int error, DebugContext *ctx, void *data) {
    RunTestArgs *args = static_cast<RunTestArgs *>(data);
    Channel *c = args->c;
    // The lock keeps the Channel usable after it closes, but the requester may be gone. In that
    // case no reply is written and the new process is terminated.
    bool closed = is_channel_closed(c);
    if (ctx != nullptr) {
        // The flag is set before the event goes out, so listeners that call is_test_process
        // already see it.
        ext(ctx)->test_process = 1;
        // A closed channel is not recorded: the pointer is cleared by the close listener, which
        // would not run for it again.
        if (!closed)
            ext(ctx)->channel = c;
        send_context_changed_event(ctx);
        if (closed && terminate_debug_context(ctx) < 0)
            print_trace(LOG_ALWAYS, "Cannot terminate test process %s: %s", ctx->id,
                        errno_to_str(errno));
    }
    if (!closed)
        write_context_reply(c, args->token, error, ctx);
    channel_unlock(c);
    loc_free(args);
}

void command_run_test(const char *token, Channel *c) {
    char name[256];
    json_read_string(&c->inp, name, sizeof name);
    json_test_char(&c->inp, 0);
    end_args(&c->inp);
    int err = 0;
    if (strcmp(name, TEST_NAME) != 0) {
        err = EINVAL;
    } else if (hooks.run_test_process == nullptr) {
        err = set_errno(ERR_UNSUPPORTED, "The test debuggee is not part of this program");
    } else {
        RunTestArgs *args = static_cast<RunTestArgs *>(loc_alloc_zero(sizeof(RunTestArgs)));
        args->c = c;
        // At most 255 characters are copied into the zeroed 256-byte array, so the last byte stays
        // zero.
        strncpy(args->token, token, sizeof args->token - 1);
        channel_lock(c);
        // A hook that returns 0 has taken over args and must call run_test_done later. On any
        // other result it must not call back, because args is freed below.
        if (hooks.run_test_process(run_test_done, args) == 0)
            return;
        // Saved before the unlock and the free, either of which may change errno.
        err = errno;
        channel_unlock(c);
        loc_free(args);
    }
    write_context_reply(c, token, err, nullptr);
}

void command_cancel_test(const char *token, Channel *c) {
    char id[256];
    json_read_string(&c->inp, id, sizeof id);
    json_test_char(&c->inp, 0);
    end_args(&c->inp);
    int err = terminate_debug_context(id2ctx(id)) < 0 ? errno : 0;
    write_reply_head(&c->out, token);
    write_errno(&c->out, err);
    write_stream(&c->out, MARKER_EOM);
}

// Cache client that does the lookup and writes the getSymbol reply. Before cache_exit it changes
// nothing but local variables; the reply, the unlock and the free come after it.
void get_symbol_client(void *x) {
    GetSymbolArgs *args = static_cast<GetSymbolArgs *>(x);
    DebugContext *ctx = args->ctx;
    // The context is tested again because it may have exited since the command was accepted.
    // Starting from ERR_SYM_NOT_FOUND is what lets the first lookup run; ERR_ALREADY_EXITED skips
    // both.
    int err = ctx->exited ? ERR_ALREADY_EXITED : ERR_SYM_NOT_FOUND;
    uint64_t addr = 0;
    // The symbol readers, once they are part of the program.
    if (get_error_code(err) == ERR_SYM_NOT_FOUND && hooks.find_symbol_address != nullptr)
        err = hooks.find_symbol_address(ctx, args->name, &addr) < 0 ? errno : 0;
    // The second lookup runs when the first is absent or found no such symbol. Any other failure
    // of the first is reported as it is, and success skips this one.
    if (get_error_code(err) == ERR_SYM_NOT_FOUND && hooks.find_test_symbol != nullptr) {
        void *a = nullptr;
        unsigned long size = 0;
        err = hooks.find_test_symbol(ctx, args->name, &a, &size) < 0 ? errno : 0;
        addr = reinterpret_cast<uintptr_t>(a);
    }
    Channel *c = cache_channel();
    cache_exit();
    // With the channel closed the reply is dropped, but the context must still be unlocked and the
    // name freed below.
    if (c != nullptr && !is_channel_closed(c)) {
        write_reply_head(&c->out, args->token);
        write_errno(&c->out, err);
        // An address of 0 is sent as null, whatever err says; an address of 4096 is sent as
        // {"Abs":true,"Value":4096}.
        if (addr != 0) {
            write_string(&c->out, "{\"Abs\":true,\"Value\":");
            json_write_uint64(&c->out, addr);
            write_stream(&c->out, '}');
        } else {
            write_string(&c->out, "null");
        }
        write_stream(&c->out, 0);
        write_stream(&c->out, MARKER_EOM);
    }
    context_unlock(ctx);
    loc_free(args->name);
}

void command_get_symbol(const char *token, Channel *c) {
    char id[256];
    json_read_string(&c->inp, id, sizeof id);
    json_test_char(&c->inp, 0);
    // The name is freed when the rest of the arguments raises.
    struct NameGuard {
        char *p;
        ~NameGuard() { loc_free(p); }
    } guard{json_read_alloc_string(&c->inp)};
    json_test_char(&c->inp, 0);
    end_args(&c->inp);
    char *name = guard.p;
    // Ownership passes from the guard to name. Left set, guard.p would be freed on return although
    // the early exit or get_symbol_client also frees that block.
    guard.p = nullptr;
    DebugContext *ctx = id2ctx(id);
    if (ctx == nullptr || ctx->exited) {
        loc_free(name);
        write_reply_head(&c->out, token);
        write_errno(&c->out, ERR_INV_CONTEXT);
        write_string(&c->out, "null");
        write_stream(&c->out, 0);
        write_stream(&c->out, MARKER_EOM);
        return;
    }
    GetSymbolArgs args{};
    args.ctx = ctx;
    // A JSON null name becomes an empty heap string, so the lookups get a valid pointer and the
    // client can free it like any other name.
    args.name = name == nullptr ? loc_strdup("") : name;
    strncpy(args.token, token, sizeof args.token - 1);
    // Keeps ctx valid until get_symbol_client unlocks it, however late the lookup finishes.
    context_lock(ctx);
    cache_enter(get_symbol_client, c, &args, sizeof args);
}

// --- Test streams ---

void pump_callback(VStream *stream, int event, void *arg) {
    TestStreamPair *p = static_cast<TestStreamPair *>(arg);
    bool ours = (stream == p->out && event == VSTREAM_EVENT_SPACE_AVAILABLE) ||
                (stream == p->inp && event == VSTREAM_EVENT_DATA_AVAILABLE);
    // Stops once the output is disposed or the end of stream has been delivered. A missing input
    // does not stop it, so bytes already buffered can still go out.
    if (!ours || p->out == nullptr || (p->eos_inp && p->eos_passed))
        return;
    // Refills only an empty buffer, which keeps the bytes in order. If 111 bytes were read and 40
    // accepted, buf_pos is 40 and the next event sends the other 71 before reading more.
    if (p->buf_pos == p->buf_len && !p->eos_inp && p->inp != nullptr) {
        size_t n = 0;
        int eos = 0;
        virtual_stream_get_data(p->inp, p->buf, sizeof p->buf, &n, &eos);
        p->buf_pos = 0;
        p->buf_len = n;
        p->eos_inp = eos;
    }
    // The second test covers an end of stream that arrives with no bytes: the call then adds 0
    // bytes and just the end mark.
    if (p->buf_pos < p->buf_len || p->eos_inp != p->eos_passed) {
        size_t added = 0;
        if (virtual_stream_add_data(p->out, p->buf + p->buf_pos, p->buf_len - p->buf_pos, &added,
                                    p->eos_inp) == 0) {
            // A failed add leaves buf_pos alone, so the same bytes are offered at the next event.
            // After a partial add the end counts as passed only when the last byte has been
            // accepted.
            p->buf_pos += added;
            if (p->buf_pos == p->buf_len && p->eos_inp)
                p->eos_passed = 1;
        }
    }
}

void command_create_test_streams(const char *token, Channel *c) {
    long inp_size = json_read_long(&c->inp);
    json_test_char(&c->inp, 0);
    long out_size = json_read_long(&c->inp);
    json_test_char(&c->inp, 0);
    end_args(&c->inp);
    int err = 0;
    char inp_id[VSTREAM_ID_SIZE] = "";
    char out_id[VSTREAM_ID_SIZE] = "";
    // Accepts 1 to 16777216. The limit is cast to long so that the comparison stays signed.
    auto bad = [](long n) { return n <= 0 || n > static_cast<long>(TEST_STREAM_MAX); };
    if (bad(inp_size) || bad(out_size)) {
        err = set_fmt_errno(ERR_INV_NUMBER, "Test stream sizes must be 1 to %u", TEST_STREAM_MAX);
    } else {
        // Zeroed memory gives an empty buffer and NULL streams, so an input event arriving before
        // the output exists is ignored by pump_callback.
        TestStreamPair *p = static_cast<TestStreamPair *>(loc_alloc_zero(sizeof(TestStreamPair)));
        virtual_stream_create(DIAGNOSTICS, nullptr, static_cast<size_t>(inp_size),
                              VSTREAM_CLIENT_WRITES, pump_callback, p, &p->inp);
        virtual_stream_create(DIAGNOSTICS, nullptr, static_cast<size_t>(out_size),
                              VSTREAM_CLIENT_READS, pump_callback, p, &p->out);
        list_add_last(&p->link, &test_pairs);
        virtual_stream_get_id(p->inp, inp_id, sizeof inp_id);
        virtual_stream_get_id(p->out, out_id, sizeof out_id);
    }
    write_reply_head(&c->out, token);
    write_errno(&c->out, err);
    json_write_string(&c->out, err != 0 ? nullptr : inp_id);
    write_stream(&c->out, 0);
    json_write_string(&c->out, err != 0 ? nullptr : out_id);
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

// Deletes s when createTestStreams made it. 0, or -1 with ERR_INV_CONTEXT for any other stream:
// freeing a stream under another owner (a process's output) would leave that owner with a
// dangling pointer.
int dispose_test_stream(VStream *s) {
    for (LINK *l = test_pairs.next; l != &test_pairs; l = l->next) {
        TestStreamPair *p = link2pair(l);
        // A NULL stream must be refused here, since it would otherwise match the disposed side of
        // a half-open pair.
        if (s == nullptr || (p->inp != s && p->out != s))
            continue;
        // The side is cleared before the delete, so the pair never holds a pointer to a deleted
        // stream.
        if (p->inp == s)
            p->inp = nullptr;
        else
            p->out = nullptr;
        virtual_stream_delete(s);
        // The second dispose frees the record. The function returns right after, so the loop does
        // not follow a freed link.
        if (p->inp == nullptr && p->out == nullptr) {
            list_remove(&p->link);
            loc_free(p);
        }
        return 0;
    }
    errno = ERR_INV_CONTEXT;
    return -1;
}

void command_dispose_test_stream(const char *token, Channel *c) {
    char id[256];
    json_read_string(&c->inp, id, sizeof id);
    json_test_char(&c->inp, 0);
    end_args(&c->inp);
    // An unknown id takes the same path as a foreign stream and yields ERR_INV_CONTEXT.
    int err = dispose_test_stream(virtual_stream_find(id)) < 0 ? errno : 0;
    write_reply_head(&c->out, token);
    write_errno(&c->out, err);
    write_stream(&c->out, MARKER_EOM);
}

// Test contexts started from a closing channel end with it.
void channel_close_listener(Channel *c) {
    for (LINK *l = context_root.next; l != &context_root; l = l->next) {
        DebugContext *ctx = ctxl2ctxp(l);
        if (ctx->exited)
            continue;
        // A child context has no channel of its own recorded, so its direct parent is checked too.
        bool own =
            ext(ctx)->channel == c || (ctx->parent != nullptr && ext(ctx->parent)->channel == c);
        if (own && terminate_debug_context(ctx) < 0)
            print_trace(LOG_ALWAYS, "Cannot terminate test process %s: %s", ctx->id,
                        errno_to_str(errno));
    }
    // Clearing needs a second pass: done in the first, it would hide the channel from children
    // later in the list. Exited contexts are included, so none keeps a pointer to the closed
    // channel.
    for (LINK *l = context_root.next; l != &context_root; l = l->next) {
        DebugContext *ctx = ctxl2ctxp(l);
        if (ext(ctx)->channel == c)
            ext(ctx)->channel = nullptr;
    }
}

} // namespace

// Merges instead of replacing: a NULL entry keeps the hook already set, so separate callers can
// each supply their own. A hook once set cannot be removed this way.
void diagnostics_set_hooks(const DiagnosticsHooks *h) {
    if (h->run_test_process != nullptr)
        hooks.run_test_process = h->run_test_process;
    if (h->find_test_symbol != nullptr)
        hooks.find_test_symbol = h->find_test_symbol;
    if (h->find_symbol_address != nullptr)
        hooks.find_symbol_address = h->find_symbol_address;
}

void ini_diagnostics_service(Protocol *p) {
    // The context area and the close listener are set up once, while the handlers below are added
    // for each protocol passed in.
    if (!ini_done) {
        ext_offset = context_extension(16);
        add_channel_close_listener(channel_close_listener);
        ini_done = true;
    }
    add_command_handler(p, DIAGNOSTICS, "echo", command_echo);
    add_command_handler(p, DIAGNOSTICS, "echoFP", command_echo_fp);
    add_command_handler(p, DIAGNOSTICS, "echoINT", command_echo_int);
    add_command_handler(p, DIAGNOSTICS, "echoERR", command_echo_err);
    add_command_handler(p, DIAGNOSTICS, "getTestList", command_get_test_list);
    add_command_handler(p, DIAGNOSTICS, "runTest", command_run_test);
    add_command_handler(p, DIAGNOSTICS, "cancelTest", command_cancel_test);
    add_command_handler(p, DIAGNOSTICS, "getSymbol", command_get_symbol);
    add_command_handler(p, DIAGNOSTICS, "createTestStreams", command_create_test_streams);
    add_command_handler(p, DIAGNOSTICS, "disposeTestStream", command_dispose_test_stream);
}

int is_test_process(DebugContext *ctx) {
    if (!ini_done || ctx == nullptr)
        return 0;
    // The flag is looked up on the memory group's context, so a thread gives the same answer as
    // its process.
    DebugContext *proc = context_get_group(ctx, CONTEXT_GROUP_MEMORY);
    return proc != nullptr && ext(proc)->test_process;
}

// Ends the special treatment of a test process. The flag is cleared before the event, so listeners
// see an ordinary process; an exited context gets no event.
void test_process_done(DebugContext *ctx) {
    if (!ini_done || ctx == nullptr)
        return;
    DebugContext *proc = context_get_group(ctx, CONTEXT_GROUP_MEMORY);
    if (proc != nullptr)
        ext(proc)->test_process = 0;
    if (!ctx->exited)
        send_context_changed_event(ctx);
}
