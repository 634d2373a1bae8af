// The DPrintf service and the "$printf" function.
#include "services/host/dprintf_service.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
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
#include "framework/trap.h"
#include "services/debug/safe_events.h"
#include "services/expressions/expression_identifiers.h"
#include "services/expressions/expression_value.h"
#include "services/host/streams_service.h"
#include "services/symbols/symbols_mux.h"

namespace {

// Formats printf-style text against expression values and delivers it to the channel that
// evaluated them. A "$printf" call goes through printf_call and dprintf_expression_ctx, which
// format into a local string and append it to the client's transaction buffer. When the cache
// transaction ends, flush offers that buffer to the client's virtual stream and queues the
// remainder as held blocks, which stream_callback drains when space returns. A channel has at most
// one client record, made by open and destroyed by close or by the channel closing. A client with
// held blocks owns exactly one run control lock, so emptying the queue must release it.
const char DPRINTF[] = "DPrintf";
constexpr size_t stream_size = 4096;
// The longest piece one conversion prints, and the largest width or precision it may ask for.
constexpr size_t piece_max = 255;
constexpr unsigned field_max = 255;

// Text the stream had no room for. The block owns bytes, its own heap copy; done counts the bytes
// already delivered, so the undelivered part starts at bytes + done.
struct HeldBlock {
    HeldBlock *next;
    char *bytes;
    size_t size;
    size_t done;
};

// Allocated zeroed, so a new client starts with no held text and an empty buffer that the first
// append allocates.
struct DPrintfClient {
    LINK link; // in clients
    HeldBlock *held_first;
    // NULL exactly when held_first is NULL; hold tells an empty queue by it and takes the lock
    // then.
    HeldBlock *held_last;
    Channel *channel;
    VStream *stream;
    // Kept between transactions: only buf_len goes back to 0, so the allocation is reused until
    // the client is removed.
    char *buf; // text printed in the running transaction
    uint32_t buf_len;
    uint32_t buf_max;
};
// Clients are released with loc_free, which runs no destructor, so a member such as std::string
// would leak here.
static_assert(std::is_trivially_destructible_v<DPrintfClient>);

LINK clients; // newest first

// Steps back from the embedded link to the record that contains it; valid only for links in
// clients, not for the list head itself.
DPrintfClient *link2client(LINK *l) {
    return reinterpret_cast<DPrintfClient *>(reinterpret_cast<char *>(l) -
                                             offsetof(DPrintfClient, link));
}

DPrintfClient *find_client(Channel *c) {
    // The list head is all zeroes until ini_dprintf_service runs list_init, and walking it before
    // that would follow a NULL link.
    if (c == nullptr || clients.next == nullptr)
        return nullptr;
    for (LINK *l = clients.next; l != &clients; l = l->next)
        if (link2client(l)->channel == c)
            return link2client(l);
    return nullptr;
}

// --- Delivery ---

void free_held(DPrintfClient *client) {
    // Remembered before the loop empties the queue: the lock is held only if there was at least
    // one block, and unlocking without it would unbalance the count.
    bool had = client->held_first != nullptr;
    while (client->held_first != nullptr) {
        HeldBlock *b = client->held_first;
        client->held_first = b->next;
        loc_free(b->bytes);
        loc_free(b);
    }
    client->held_last = nullptr;
    if (had)
        run_ctrl_unlock();
}

// Copies the text, because the client's buffer is overwritten by the next transaction. Only the
// first block of an empty queue takes the run control lock; later ones share it.
void hold(DPrintfClient *client, const char *text, size_t size) {
    auto *b = static_cast<HeldBlock *>(loc_alloc_zero(sizeof(HeldBlock)));
    b->bytes = static_cast<char *>(loc_alloc(size));
    memcpy(b->bytes, text, size);
    b->size = size;
    if (client->held_last == nullptr) {
        client->held_first = b;
        run_ctrl_lock();
    } else {
        client->held_last->next = b;
    }
    client->held_last = b;
}

// Moves held text into the stream while it fits, oldest first; the lock goes with the last
// block. (Every block that fits goes now: a space-available event comes only after the stream
// was full, so a block left behind a delivered one would wait for ever.)
void deliver_held(DPrintfClient *client) {
    while (client->held_first != nullptr) {
        HeldBlock *b = client->held_first;
        size_t added = 0;
        if (virtual_stream_add_data(client->stream, b->bytes + b->done, b->size - b->done, &added,
                                    0) < 0) {
            // The stream takes no more data, so the remaining text is dropped; keeping it would
            // keep the run control lock with nothing left to release it.
            free_held(client);
            return;
        }
        // A partly accepted block stays first in the queue. If the stream takes 4000 of 6000
        // bytes, done becomes 4000 and the next call offers the last 2000.
        b->done += added;
        if (b->done < b->size)
            return;
        client->held_first = b->next;
        if (client->held_first == nullptr)
            client->held_last = nullptr;
        loc_free(b->bytes);
        loc_free(b);
        if (client->held_first == nullptr)
            run_ctrl_unlock();
    }
}

void stream_callback(VStream *, int event, void *arg) {
    if (event == VSTREAM_EVENT_SPACE_AVAILABLE)
        deliver_held(static_cast<DPrintfClient *>(arg));
}

// The transaction's text goes to the stream; what does not fit, or would overtake held text, is
// held.
void flush(DPrintfClient *client) {
    // Stays 0 when older text is held: the stream is then not even tried and the whole buffer
    // joins the queue, which keeps the output in order.
    size_t added = 0;
    if (client->held_first == nullptr &&
        virtual_stream_add_data(client->stream, client->buf, client->buf_len, &added, 0) < 0)
        added = client->buf_len; // the stream has ended: nothing more is delivered
    if (added < client->buf_len)
        hold(client, client->buf + added, client->buf_len - added);
    client->buf_len = 0;
}

// A start or rerun empties each buffer, since the evaluation prints its text again from the
// beginning; without this a rerun would deliver the same text twice.
void transaction_listener(int event) {
    if (clients.next == nullptr)
        return;
    for (LINK *l = clients.next; l != &clients; l = l->next) {
        DPrintfClient *client = link2client(l);
        if (event == CACHE_TRANSACTION_STARTED || event == CACHE_TRANSACTION_RERUN)
            client->buf_len = 0;
        else if (event == CACHE_TRANSACTION_ENDED && client->buf_len > 0)
            flush(client);
    }
}

// Adds text to the transaction buffer. The length is checked against the 32-bit counters first, so
// the additions below cannot wrap.
void append(DPrintfClient *client, const char *text, size_t size) {
    if (size > UINT32_MAX - client->buf_len)
        str_exception(ERR_BUFFER_OVERFLOW, "Too much $printf text in one transaction");
    if (client->buf_len + size > client->buf_max) {
        // Grows by the needed size plus 256 spare bytes, computed in 64 bits: 10 bytes into an
        // empty buffer allocate 266. Capping at UINT32_MAX still leaves enough room, because the
        // check above bounds the new length by the same value.
        uint64_t max = static_cast<uint64_t>(client->buf_max) + 256 + (size > 1 ? size : 0);
        client->buf_max = max > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(max);
        client->buf = static_cast<char *>(loc_realloc(client->buf, client->buf_max));
    }
    memcpy(client->buf + client->buf_len, text, size);
    client->buf_len += static_cast<uint32_t>(size);
}

// --- Formatting ---

// A conversion as written, taken apart.
struct Conversion {
    // Zero-filled and never filled to the last byte, so it is a valid string for strchr and for
    // the "%s" in build.
    char flags[8];
    unsigned flag_cnt;
    int width;     // -1 none
    int precision; // -1 none
    // How often each length modifier occurred; for h the count matters, one narrowing to 16 bits
    // and two or more to 8.
    unsigned h, l, L, j, t, z;
    bool bad; // holds something outside the allowed forms ("$", a second precision, ...)
};

// Drops repeats, so "%--5d" is rebuilt with a single "-".
void add_flag(Conversion *s, char ch) {
    if (strchr(s->flags, ch) == nullptr && s->flag_cnt < sizeof s->flags - 1)
        s->flags[s->flag_cnt++] = ch;
}

// Takes 64 bits so that a digit can be added before capping. Width "256" goes 2, 25, 256 and is
// stored as 255; further digits leave it at 255.
unsigned capped(uint64_t n) {
    return n > field_max ? field_max : static_cast<unsigned>(n);
}

// The conversion as snprintf gets it: flags, width, precision, then mods and conv.
void build(const Conversion &s, const char *mods, char conv, char *out, size_t out_size) {
    // The longest result is "%", five flags, three width digits, a point, three precision digits,
    // "ll" and the conversion: 16 characters, well within the callers' 64 bytes.
    int n = snprintf(out, out_size, "%%%s", s.flags);
    if (s.width >= 0)
        n += snprintf(out + n, out_size - n, "%d", s.width);
    if (s.precision >= 0)
        n += snprintf(out + n, out_size - n, ".%d", s.precision);
    snprintf(out + n, out_size - n, "%s%c", mods, conv);
}

// snprintf into 256 bytes; at most 255 characters of text, none on a failure.
template <typename... Args> void piece(std::string *out, const char *format, Args... args) {
    char text[piece_max + 1];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral" // format is rebuilt from the allowed forms
    // The result is the length the full text would have had, so it can exceed the buffer; 300
    // means 255 characters were stored, and only those are appended.
    int n = snprintf(text, sizeof text, format, args...);
#pragma GCC diagnostic pop
    if (n > 0)
        out->append(text, static_cast<size_t>(n) < piece_max ? static_cast<size_t>(n) : piece_max);
}

int64_t as_signed(Value *v) {
    int64_t n = 0;
    if (value_to_signed(v, &n) < 0)
        exception(errno);
    return n;
}

uint64_t as_unsigned(Value *v) {
    uint64_t n = 0;
    if (value_to_unsigned(v, &n) < 0)
        exception(errno);
    return n;
}

// The string of a %s argument: for a pointer, the target's bytes at its address up to a zero
// byte and at most limit of them ("???" when they cannot be read); else the value's own bytes.
std::string string_argument(DebugContext *ctx, Value *v, size_t limit) {
    std::string s;
    if (v->type_class != TYPE_CLASS_POINTER) {
        // A value's bytes need not end with a zero, so the loop is bounded by the value's size as
        // well as by limit.
        const char *p = static_cast<const char *>(v->bytes);
        for (uint64_t i = 0; p != nullptr && i < v->size && s.size() < limit && p[i] != 0; i++)
            s += p[i];
        return s;
    }
    uint64_t addr = 0;
    // A context without memory of its own, such as a thread, reads through its process.
    if (ctx != nullptr && ctx->memory_access == 0 && ctx->process != nullptr)
        ctx = ctx->process;
    if (ctx == nullptr || ctx->memory_access == 0 || value_to_address(v, &addr) < 0)
        return "???";
    const LocationAccess *access = expression_access();
    // One byte at a time, so nothing past the terminating zero is read, where memory may be
    // unmapped. With a limit of 0 the target is not read at all; a failed read discards the bytes
    // gathered so far.
    for (uint64_t a = addr; s.size() < limit; a++) {
        char ch = 0;
        if (access->read_mem(access->data, ctx, a, &ch, 1) < 0)
            return "???";
        if (ch == 0)
            break;
        s += ch;
    }
    return s;
}

bool is_modifier(char ch) {
    return ch == 'L' || ch == 'h' || ch == 'j' || ch == 'l' || ch == 't' || ch == 'z';
}

// Formats args[*arg] (or uses up "*" arguments) for the conversion at fmt[pos] ('%' there);
// returns the position after it. The text of a conversion that is not allowed is copied and
// uses no argument.
size_t conversion(DebugContext *ctx, const char *fmt, size_t end, size_t pos, Value *args,
                  unsigned args_cnt, unsigned *arg, std::string *out) {
    // The caller ensures that *arg is below args_cnt on entry; star keeps that true, so the value
    // taken after the parse is always in range.
    Conversion s = {};
    s.width = s.precision = -1;
    size_t start = pos++;
    bool in_precision = false;
    auto star = [&](int *field) {
        // Consumes an argument only if one remains for the conversion itself. Otherwise the field
        // keeps its value: no width, or precision 0 after a point.
        if (*arg + 1 < args_cnt)
            *field = static_cast<int>(capped(as_unsigned(args + (*arg)++) & 0xFFFFFFFFu));
    };
    char conv = 0;
    for (; pos < end; pos++) {
        char ch = fmt[pos];
        if (is_modifier(ch)) {
            unsigned *count = ch == 'L'   ? &s.L
                              : ch == 'h' ? &s.h
                              : ch == 'j' ? &s.j
                              : ch == 'l' ? &s.l
                              : ch == 't' ? &s.t
                                          : &s.z;
            (*count)++;
            continue;
        }
        // Ends the scan at the first letter that is not a length modifier, allowed or not; which
        // conversions are accepted is decided after the loop.
        if (ch >= 'A' || ch == '%') {
            conv = ch;
            break;
        }
        if (ch == '*') {
            star(in_precision ? &s.precision : &s.width);
        } else if (ch == '.') {
            // A second point marks the conversion as not allowed. The first sets precision 0, so
            // "%.f" means the same as "%.0f".
            s.bad |= in_precision;
            in_precision = true;
            s.precision = 0;
        } else if (ch >= '0' && ch <= '9') {
            int *field = in_precision ? &s.precision : &s.width;
            // A zero before any width digit is the padding flag; later it is a digit. "%05d" gives
            // flag 0 and width 5, "%10d" gives width 10.
            if (!in_precision && ch == '0' && s.width < 0) {
                add_flag(&s, '0');
                continue;
            }
            *field = static_cast<int>(capped(static_cast<uint64_t>(*field < 0 ? 0 : *field) * 10 +
                                             static_cast<unsigned>(ch - '0')));
        } else if (strchr("-+ #", ch) != nullptr && s.width < 0 && !in_precision) {
            add_flag(&s, ch);
        } else {
            s.bad = true; // "$" and anything else
        }
    }
    // Just after the conversion character, or end when the format stopped before one.
    size_t after = pos < end ? pos + 1 : end;
    const char *allowed = "aAeEfFgGdiouxXcsn%";
    // The zero test must come before strchr, which would otherwise find the terminator of allowed
    // and accept an unfinished conversion.
    if (conv == 0 || s.bad || strchr(allowed, conv) == nullptr) {
        out->append(fmt + start, after - start);
        return after;
    }
    Value *v = args + (*arg)++;
    char format[64];
    switch (conv) {
    case '%':
        out->push_back('%');
        break;
    // Uses up its argument but stores nothing through it, unlike the C function.
    case 'n':
        break;
    case 'c':
        build(s, "", 'c', format, sizeof format);
        piece(out, format, static_cast<int>(as_signed(v) & 0xFFFFFFFF));
        break;
    case 's': {
        // A precision bounds the read as well as the output, so "%.4s" works on a target string
        // with no terminating zero within reach.
        size_t limit = s.precision >= 0 ? static_cast<size_t>(s.precision) : piece_max;
        std::string text = string_argument(ctx, v, limit);
        build(s, "", 's', format, sizeof format);
        piece(out, format, text.c_str());
        break;
    }
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X': {
        // Signed and enumeration values are sign-extended to 64 bits; pointers and other classes
        // are converted as unsigned.
        bool is_signed =
            v->type_class == TYPE_CLASS_INTEGER || v->type_class == TYPE_CLASS_ENUMERATION;
        uint64_t n = is_signed ? static_cast<uint64_t>(as_signed(v)) : as_unsigned(v);
        bool sign_extend = conv == 'd' || conv == 'i';
        // Narrows to the low bits, then widens again by the conversion's signedness: 0x1FF prints
        // as -1 with "%hhd" and as ff with "%hhx".
        if (s.l == 0 && s.j == 0 && s.t == 0 && s.z == 0 && s.h > 0) {
            if (s.h >= 2)
                n = sign_extend
                        ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(n)))
                        : static_cast<uint8_t>(n);
            else
                n = sign_extend
                        ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(n)))
                        : static_cast<uint16_t>(n);
        } else if (s.l == 0 && s.j == 0 && s.t == 0 && s.z == 0) {
            // Without a length modifier the value is shown as an int.
            n = sign_extend ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(n)))
                            : static_cast<uint32_t>(n);
        }
        // n is 64 bits wide whatever modifier was written, so the rebuilt conversion always says
        // "ll" to match the argument passed.
        build(s, "ll", conv, format, sizeof format);
        piece(out, format, static_cast<unsigned long long>(n));
        break;
    }
    default: { // aAeEfFgG
        double d = 0;
        if (value_to_double(v, &d) < 0)
            exception(errno);
        // The value is read as a double in either case; L only selects the matching argument type,
        // and adds no digits.
        if (s.L > 0) {
            build(s, "L", conv, format, sizeof format);
            piece(out, format, static_cast<long double>(d));
        } else {
            build(s, "", conv, format, sizeof format);
            piece(out, format, d);
        }
        break;
    }
    }
    return after;
}

// --- "$printf" ---

void printf_call(int mode, Value *result, Value *args, unsigned args_cnt) {
    if (args_cnt == 0)
        str_exception(ERR_INV_EXPRESSION, "$printf mush have at least one argument");
    // Arguments of a skipped call are not examined, as their types need not be known there.
    if (mode != EXPR_MODE_SKIP && args[0].type_class != TYPE_CLASS_ARRAY)
        str_exception(ERR_INV_EXPRESSION, "$printf first argument must be a string");
    if (mode == EXPR_MODE_NORMAL)
        dprintf_expression_ctx(result->context, static_cast<const char *>(args[0].bytes),
                               args[0].bytes != nullptr ? args[0].size : 0, args + 1, args_cnt - 1);
    uint8_t zero = 0;
    set_value(result, &zero, 1, 0);
    result->type_class = TYPE_CLASS_CARDINAL;
}

int printf_identifier(DebugContext *, int, char *name, Value *v) {
    if (strcmp(name, "$printf") != 0)
        return 0;
    v->type_class = TYPE_CLASS_FUNCTION;
    v->call_handler = printf_call;
    return 1;
}

// --- Commands ---

void remove_client(DPrintfClient *client) {
    list_remove(&client->link);
    virtual_stream_delete(client->stream);
    free_held(client);
    loc_free(client->buf);
    loc_free(client);
}

void command_open(const char *token, Channel *c) {
    json_skip_object(&c->inp);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    // Looked up only after the whole message is read, so a malformed one creates no client.
    DPrintfClient *client = find_client(c);
    int err = 0;
    if (client == nullptr) {
        client = static_cast<DPrintfClient *>(loc_alloc_zero(sizeof(DPrintfClient)));
        client->channel = c;
        if (virtual_stream_create(DPRINTF, nullptr, stream_size, VSTREAM_CLIENT_READS,
                                  stream_callback, client, &client->stream) < 0) {
            // Saved before loc_free, which might change errno.
            err = errno;
            loc_free(client);
            client = nullptr;
        } else {
            list_add_first(&client->link, &clients);
        }
    }
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    write_errno(&c->out, err);
    char id[VSTREAM_ID_SIZE];
    if (client != nullptr) {
        virtual_stream_get_id(client->stream, id, sizeof id);
        json_write_string(&c->out, id);
    } else {
        json_write_string(&c->out, nullptr);
    }
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

// Succeeds also when the channel has no client, so closing twice is not an error.
void command_close(const char *token, Channel *c) {
    json_test_char(&c->inp, MARKER_EOM);
    if (DPrintfClient *client = find_client(c))
        remove_client(client);
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    write_errno(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

// Without this a client would keep a pointer to a closed channel, and its held text would keep
// debuggees from resuming.
void channel_closed(Channel *c) {
    if (DPrintfClient *client = find_client(c))
        remove_client(client);
}

} // namespace

void dprintf_format(DebugContext *ctx, const char *fmt, size_t fmt_size, Value *args,
                    unsigned args_cnt, std::string *out) {
    // The format may be an array without a terminating zero, so its length is bounded by fmt_size
    // too.
    size_t end = 0;
    while (fmt != nullptr && end < fmt_size && fmt[end] != 0)
        end++;
    unsigned arg = 0;
    for (size_t pos = 0; pos < end;) {
        char ch = fmt[pos];
        if (ch != '%') {
            out->push_back(ch);
            // "%%" is handled before the argument count is checked, so it prints one "%" even when
            // no values are left.
            pos++;
        } else if (pos + 1 < end && fmt[pos + 1] == '%') {
            out->push_back('%');
            // With the format "%d %d" and the single value 7, the second "%" comes here and the
            // output is "7 %d".
            pos += 2;
        } else if (arg >= args_cnt) {
            out->push_back('%'); // the rest is ordinary text
            pos++;
        } else {
            pos = conversion(ctx, fmt, end, pos, args, args_cnt, &arg, out);
        }
    }
}

void dprintf_expression_ctx(DebugContext *ctx, const char *fmt, size_t fmt_size, Value *args,
                            unsigned args_cnt) {
    DPrintfClient *client = find_client(cache_channel());
    if (client == nullptr)
        return;
    // Formatted apart from the client's buffer, so an error raised halfway through leaves no
    // partial text there.
    std::string text;
    dprintf_format(ctx, fmt, fmt_size, args, args_cnt, &text);
    append(client, text.data(), text.size());
}

void ini_dprintf_service(Protocol *p) {
    // The list and listeners are shared by all protocols and set up once; a second list_init would
    // lose the open clients. The command handlers are registered for each protocol.
    static bool once = false;
    if (!once) {
        once = true;
        list_init(&clients);
        add_cache_transaction_listener(transaction_listener);
        add_channel_close_listener(channel_closed);
        add_identifier_callback(printf_identifier);
    }
    add_command_handler(p, DPRINTF, "open", command_open);
    add_command_handler(p, DPRINTF, "close", command_close);
}
