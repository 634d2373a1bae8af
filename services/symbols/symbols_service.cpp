// The "Symbols" service over the symbol multiplexer.
#include "services/symbols/symbols_service.h"

#include <cerrno>
#include <cstring>

#include "framework/cache.h"
#include "framework/channel.h"
#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/json.h"
#include "framework/loc_expr.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trap.h"
#include "services/symbols/line_numbers_service.h"
#include "services/symbols/symbols_commands.h"
#include "services/symbols/symbols_lib.h"
#include "services/symbols/symbols_mux.h"

namespace {

constexpr char SYMBOLS[] = "Symbols";
// The buffer starts at this many pointers and doubles when full: 32, 64, 128 and so on.
constexpr unsigned FIRST_LIST = 32;

// Set by the first ini_symbols_service call, so that the library is initialised once even when the
// service is added to several protocols.
bool initialised = false;

// The symbols of the list-valued reply being built; emptied by every command.
Symbol **list_buf = nullptr;
// Resetting this count is what empties the list. The buffer and list_max stay as they are, so a
// later command reuses the memory already allocated.
unsigned list_cnt = 0;
unsigned list_max = 0;

// Appends to the shared list, growing it first when it is full. The pointers are stored as given,
// without a check for null or for duplicates, so a symbol found twice appears twice in the reply.
void list_add(Symbol *sym) {
    if (list_cnt == list_max) {
        list_max = list_max == 0 ? FIRST_LIST : list_max * 2;
        // An array of pointers: the element size is the pointer's.
        list_buf = static_cast<Symbol **>(loc_realloc(
            list_buf, sizeof(Symbol *) * list_max)); // NOLINT(bugprone-sizeof-expression)
    }
    list_buf[list_cnt++] = sym;
}

// Adapter with the callback signature that enumerate_symbols expects. The list is file state, so
// the first argument is not needed and "list" passes NULL for it.
void list_add_cb(void *, Symbol *sym) {
    list_add(sym);
}

// Compares the code extracted from the error, not the errno value itself, because an error may
// carry its own text, as those made with set_errno do.
bool is_not_found(int err) {
    return get_error_code(err) == ERR_SYM_NOT_FOUND;
}

// --- Requests. ---

enum Command {
    // The value picks the client function in request_client and, where commands share one, the
    // variant inside it. A new command needs a value here, a case there and a row in the commands
    // table.
    CMD_GET_CONTEXT,
    CMD_GET_CHILDREN,
    CMD_FIND,
    CMD_FIND_BY_NAME,
    CMD_FIND_IN_SCOPE,
    CMD_FIND_BY_ADDR,
    CMD_LIST,
    CMD_GET_ARRAY_TYPE,
    CMD_GET_LOCATION_INFO,
    CMD_FIND_FRAME_INFO,
    CMD_FIND_FRAME_PROPS,
    CMD_GET_SYM_FILE_INFO,
    CMD_GET_ADDRESS_INFO,
};

// A command's token and arguments, copied by the data cache when the client has to wait. The
// texts are loc_ heap, read at any length (a cut ID would name another symbol or context), and
// freed once the reply is written.
struct Request {
    // Kept with the request because the reply may be written long after the command handler has
    // returned; begin_reply sends it back so that the peer can match the answer.
    char token[256];
    Command cmd;
    char *id;    // context, frame or symbol ID
    char *scope; // "findInScope": the scope symbol ID, "" for none
    char *name;  // searches: the name, NULL for null
    // The numeric argument, 0 when the command has none or "find" leaves it out. For
    // "getArrayType" it is not an address but the number handed to get_array_symbol.
    uint64_t addr;
};

// Clears the pointers after freeing them, so a second call on the same request finds only nulls.
void free_request(Request *r) {
    loc_free(r->id);
    loc_free(r->scope);
    loc_free(r->name);
    r->id = r->scope = r->name = nullptr;
}

// The context of a search or "list": a FrameID first, else a ContextID with frame -1.
int search_context(const char *id, DebugContext **ctx, int *frame) {
    // On success id2frame has filled in both the context and the frame number. Its failure is not
    // reported: the same text is then tried as a context ID.
    if (id != nullptr && id2frame(id, ctx, frame) == 0)
        return 0;
    *frame = STACK_NO_FRAME;
    *ctx = id != nullptr ? id2ctx(id) : nullptr;
    if (*ctx == nullptr) {
        // Puts the ID into the error. This branch is also reached with a null ID, when the peer
        // sent null instead of a string.
        set_errno(ERR_INV_CONTEXT, id);
        return -1;
    }
    // An exited context is refused only on the ContextID path. The frame path returned earlier and
    // plain_context has no such test.
    if ((*ctx)->exited) {
        errno = ERR_ALREADY_EXITED;
        return -1;
    }
    return 0;
}

// The context of the frame and address queries.
int plain_context(const char *id, DebugContext **ctx) {
    *ctx = id != nullptr ? id2ctx(id) : nullptr;
    // Unlike search_context, this takes no FrameID, accepts a context that has exited, and reports
    // the bare error code without the ID.
    if (*ctx == nullptr) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    return 0;
}

// --- Reply writing. ---

struct Writer {
    // Writes the member names of one JSON object and the commas between them; the caller writes
    // the braces and the values. Each object needs its own Writer, nested ones too, since cnt
    // decides whether a comma comes first.
    OutputStream *out;
    int cnt = 0;
    void member(const char *name) {
        if (cnt++ > 0)
            write_stream(out, ',');
        json_write_string(out, name);
        write_stream(out, ':');
    }
};

// IDs of the list, made before cache_exit (temporary memory, any length).
const char **list_ids() {
    // One slot more than the list holds, so that an empty list does not ask for zero bytes.
    auto **ids = static_cast<const char **>(tmp_alloc(sizeof(char *) * (list_cnt + 1)));
    for (unsigned i = 0; i < list_cnt; i++)
        ids[i] = symbol2id(list_buf[i]);
    return ids;
}

// Writes an array whatever the count: [] for none and ["a"] for one. "list" and "getChildren" use
// it directly, so their result keeps one shape on success, unlike that of the searches.
void write_id_array(OutputStream *out, const char **ids, unsigned cnt) {
    write_stream(out, '[');
    for (unsigned i = 0; i < cnt; i++) {
        if (i > 0)
            write_stream(out, ',');
        json_write_string(out, ids[i]);
    }
    write_stream(out, ']');
}

// null when empty, one string for one symbol, else an array.
void write_symbol_list(OutputStream *out, const char **ids, unsigned cnt) {
    // With two symbols the result is ["a","b"], with one it is "a". A search that failed before
    // finding a symbol also comes here with count 0 and gets null beside its error.
    if (cnt == 0)
        write_string(out, "null");
    else if (cnt == 1)
        json_write_string(out, ids[0]);
    else
        write_id_array(out, ids, cnt);
}

// The zero byte ends the last result and the marker ends the message. Replies with several results
// write the zero between them on their own.
void end_reply(OutputStream *out) {
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

// After cache_exit: writes "R", r's token and the error object of its reply on the channel to
// answer on, and returns that channel's stream; NULL when the channel has closed.
OutputStream *begin_reply(const Request *r, int err) {
    // The channel is fetched before cache_exit, while the cache client is still current. Clients
    // must query everything they need before calling begin_reply and write only afterwards: a
    // cache miss runs the client again from its start, and output already written would be sent
    // twice.
    Channel *c = cache_channel();
    cache_exit();
    // The channel may have closed while the client waited. Callers then return without writing,
    // and request_client still frees the request.
    if (c == nullptr || is_channel_closed(c))
        return nullptr;
    OutputStream *out = &c->out;
    write_stringz(out, "R");
    write_stringz(out, r->token);
    write_errno(out, err);
    return out;
}

// --- Searches and lists. ---

void search_client(Request *r) {
    // Needed on every run, not just once per command: after a cache miss the function starts over,
    // and the symbols gathered by the earlier run would be listed twice.
    list_cnt = 0;
    int err = 0;
    DebugContext *ctx = nullptr;
    int frame = STACK_NO_FRAME;
    if (search_context(r->id, &ctx, &frame) < 0) {
        err = errno;
    } else if (r->cmd == CMD_LIST) {
        // The callback appends each symbol as it is enumerated. If the enumeration fails part way,
        // the error is kept and the result is written as null, dropping what was gathered.
        if (enumerate_symbols(ctx, frame, list_add_cb, nullptr) < 0)
            err = errno;
    } else if (r->cmd != CMD_FIND_BY_ADDR && r->name == nullptr) {
        // "findByAddr" is let through because it has no name argument, so its name is null by
        // design.
        err = set_errno(EINVAL, "Symbol name must not be null");
    } else {
        Symbol *sym = nullptr;
        Symbol *scope = nullptr;
        int rc = 0;
        if (r->cmd == CMD_FIND_BY_ADDR) {
            rc = find_symbol_by_addr(ctx, frame, r->addr, &sym);
        } else if (r->cmd == CMD_FIND_IN_SCOPE) {
            // A null or empty scope ID leaves scope NULL and is no error. An ID that is given but
            // cannot be resolved makes rc negative, which skips the search and reports that
            // failure.
            if (r->scope != nullptr && r->scope[0] != 0)
                rc = id2symbol(r->scope, &scope);
            if (rc == 0)
                rc = find_symbol_in_scope(ctx, frame, r->addr, scope, r->name, &sym);
        } else {
            rc = find_symbol_by_name(ctx, frame, r->addr, r->name, &sym);
        }
        if (rc < 0) {
            // Finding nothing at all is an error of the command, ERR_SYM_NOT_FOUND included. The
            // same code from find_next_symbol below only means that the matches have run out.
            err = errno;
        } else {
            list_add(sym);
            // "find" stops at the first match; the other searches go on until find_next_symbol
            // fails. With three matches the list gets the first one above, two more here, and the
            // third call ends the loop.
            while (r->cmd != CMD_FIND) {
                if (find_next_symbol(&sym) < 0) {
                    if (!is_not_found(errno))
                        err = errno;
                    break;
                }
                list_add(sym);
            }
        }
    }
    // The IDs are made here, ahead of begin_reply, because that call leaves the cache client.
    const char **ids = list_ids();
    OutputStream *out = begin_reply(r, err);
    if (out == nullptr)
        return;
    if (r->cmd == CMD_LIST) {
        if (err != 0)
            write_string(out, "null");
        else
            write_id_array(out, ids, list_cnt);
    } else {
        write_symbol_list(out, ids, list_cnt);
    }
    end_reply(out);
}

// --- getContext. ---

// What one symbol's property object holds; each flag tells that its query succeeded.
struct SymbolProps {
    // The defaults stand for "not known", and write_props leaves such members out. Class is the
    // exception: it is written even when unknown.
    int sym_class = SYM_CLASS_UNKNOWN;
    DebugContext *owner = nullptr;
    // Has a meaning only when owner is set; the two come from one query and are written together.
    int policy = 0;
    char *name = nullptr;
    int type_class = TYPE_CLASS_UNKNOWN;
    const char *type_id = nullptr;
    const char *base_type_id = nullptr;
    const char *index_type_id = nullptr;
    const char *container_id = nullptr;
    // True when get_symbol_frame succeeded, which includes symbols tied to no frame: frame is then
    // STACK_NO_FRAME while frame_ctx is still set. The location code depends on frame_ctx, so it
    // tests this flag first.
    bool has_frame = false;
    DebugContext *frame_ctx = nullptr;
    int frame = STACK_NO_FRAME;
    bool has_size = false;
    uint64_t size = 0;
    bool has_length = false;
    uint64_t length = 0;
    bool has_lower_bound = false;
    int64_t lower_bound = 0;
    bool has_offset = false;
    int64_t offset = 0;
    bool has_address = false;
    uint64_t address = 0;
    const char *register_id = nullptr;
    uint32_t flags = 0;
    SymbolProperties props = {};
    void *value = nullptr;
    size_t value_size = 0;
    bool big_endian = false;
};

// Runs one of the symbol-to-symbol queries, such as get_symbol_type, and turns its answer into an
// ID. A failed query and a successful one that yields no symbol both give NULL, so the member is
// left out.
const char *id_of(const Symbol *sym, int (*query)(const Symbol *, Symbol **)) {
    Symbol *other = nullptr;
    if (query(sym, &other) < 0 || other == nullptr)
        return nullptr;
    return symbol2id(other);
}

// Address, Register and Value from the evaluated location (argument count 0).
void evaluated_location(const LocationInfo *loc, SymbolProps *p) {
    StackFrame *info = nullptr;
    // A symbol bound to a frame needs that frame's data to evaluate its location. Without a frame,
    // info stays NULL and the evaluation runs on the context alone.
    if (p->frame != STACK_NO_FRAME && symbols_get_frame_info(p->frame_ctx, p->frame, &info) < 0)
        return;
    LocationExpressionState *state = nullptr;
    Trap trap;
    // A location that cannot be evaluated must not fail the whole "getContext" command. The trap
    // keeps the error here, and the symbol is answered without Address, Register and Value.
    if (!trap_run(&trap, [&] {
            state = evaluate_location_expression(p->frame_ctx, info, loc->value_cmds,
                                                 loc->value_cmds_cnt, nullptr, 0);
        }))
        return;
    // Address and Register can describe only an object that lies in one place. One split over
    // several pieces, say half in a register and half in memory, gets neither, but its Value is
    // still read below.
    if (state->piece_count == 1 && state->piece_list->implicit_pointer_level == 0) {
        const LocationPiece *piece = state->piece_list;
        // A plain memory piece: no register, no literal bytes, no bit offset and not optimized
        // away. A bit field starting at bit 3 fails this test, because the address alone would not
        // locate it.
        if (piece->reg == nullptr && piece->value_bytes == nullptr && piece->bit_offset == 0 &&
            !piece->optimized_away) {
            p->has_address = true;
            p->address = piece->address;
        } else if (piece->reg != nullptr && piece->size == piece->reg->size) {
            p->register_id = register2id(p->frame_ctx, p->frame, piece->reg);
        }
    }
    if (state->piece_count > 0) {
        // The reader bounds the value's size (LOC_EXPR_MAX_VALUE_SIZE): above it the value is
        // left out like any property that cannot be read.
        Trap value_trap;
        void *value = nullptr;
        size_t size = 0;
        if (trap_run(&value_trap, [&] {
                read_location_pieces(p->frame_ctx, info, state->piece_list, state->piece_count,
                                     loc->big_endian, &value, &size);
            })) {
            p->value = value;
            p->value_size = size;
            p->big_endian = loc->big_endian != 0;
        }
    } else if (state->stack_depth == 1) {
        p->has_address = true;
        p->address = state->value_stack[0];
    }
}

void location_props(const Symbol *sym, SymbolProps *p) {
    // Only these classes go on to the location query; for the others the function returns before
    // asking, and no location member is written.
    switch (p->sym_class) {
    case SYM_CLASS_VALUE:
    case SYM_CLASS_REFERENCE:
    case SYM_CLASS_FUNCTION:
    case SYM_CLASS_TYPE:
    case SYM_CLASS_VARIANT_PART:
        break;
    default:
        return;
    }
    LocationInfo *loc = nullptr;
    if (!p->has_frame || get_location_info(sym, &loc) < 0 || loc == nullptr)
        return;
    const LocationExpressionCommand *c = loc->value_cmds;
    if (loc->args_cnt == 0) {
        // A location without arguments can be evaluated right away. One that takes an argument
        // cannot, as there is no object to start from; only the base-plus-constant form below is
        // recognised.
        evaluated_location(loc, p);
    } else if (loc->args_cnt == 1 && loc->value_cmds_cnt == 3 && c[0].cmd == LOC_CMD_ARGUMENT &&
               c[1].cmd == LOC_CMD_NUMBER && c[2].cmd == LOC_CMD_ADD) {
        // The commands push the argument, push a constant and add them, so the constant is the
        // offset. A field 16 bytes into its structure has the number 16 and gives Offset 16; the
        // cast to signed turns 0xfffffffffffffff8 into -8.
        p->has_offset = true;
        p->offset = static_cast<int64_t>(c[1].args.num);
    }
}

// Gathers the properties one by one. A query that fails just leaves its property unset, so
// "getContext" reports an error only when the ID itself cannot be resolved.
void query_props(const Symbol *sym, SymbolProps *p) {
    get_symbol_class(sym, &p->sym_class);
    if (get_symbol_update_policy(sym, &p->owner, &p->policy) < 0)
        p->owner = nullptr;
    if (get_symbol_name(sym, &p->name) < 0)
        p->name = nullptr;
    if (get_symbol_type_class(sym, &p->type_class) < 0)
        p->type_class = TYPE_CLASS_UNKNOWN;
    p->type_id = id_of(sym, get_symbol_type);
    p->base_type_id = id_of(sym, get_symbol_base_type);
    p->index_type_id = id_of(sym, get_symbol_index_type);
    p->container_id = id_of(sym, get_symbol_container);
    p->has_frame = get_symbol_frame(sym, &p->frame_ctx, &p->frame) == 0;
    // The evaluation and write_props both look at frame, so a failed query must leave the neutral
    // value there.
    if (!p->has_frame)
        p->frame = STACK_NO_FRAME;
    p->has_size = get_symbol_size(sym, &p->size) == 0;
    // Length is asked only of arrays, and the lower bound only once the length is known, because
    // the upper bound is computed from both.
    if (p->type_class == TYPE_CLASS_ARRAY) {
        p->has_length = get_symbol_length(sym, &p->length) == 0;
        if (p->has_length)
            p->has_lower_bound = get_symbol_lower_bound(sym, &p->lower_bound) == 0;
    }
    // Must come after the class and frame queries, whose results decide whether and how the
    // location is evaluated.
    location_props(sym, p);
    if (get_symbol_flags(sym, &p->flags) < 0)
        p->flags = 0;
    if (get_symbol_props(sym, &p->props) < 0)
        p->props = SymbolProperties{};
}

void write_props(OutputStream *out, const char *id, const SymbolProps &p) {
    Writer w{out};
    write_stream(out, '{');
    // ID is echoed from the request and, like Class at the end, is written for every symbol.
    // Members in between appear only when known.
    w.member("ID");
    json_write_string(out, id);
    if (p.owner != nullptr) {
        w.member("OwnerID");
        json_write_string(out, p.owner->id);
        w.member("UpdatePolicy");
        json_write_long(out, p.policy);
    }
    if (p.name != nullptr) {
        w.member("Name");
        json_write_string(out, p.name);
    }
    if (p.type_class != TYPE_CLASS_UNKNOWN) {
        w.member("TypeClass");
        json_write_long(out, p.type_class);
    }
    // The four links share one form, so a table keeps names and IDs paired; a NULL ID drops its
    // member.
    const struct {
        const char *name;
        const char *id;
    } links[] = {{"TypeID", p.type_id},
                 {"BaseTypeID", p.base_type_id},
                 {"IndexTypeID", p.index_type_id},
                 {"ContainerID", p.container_id}};
    for (const auto &l : links) {
        if (l.id != nullptr) {
            w.member(l.name);
            json_write_string(out, l.id);
        }
    }
    if (p.has_size) {
        w.member("Size");
        json_write_uint64(out, p.size);
    }
    if (p.has_length) {
        w.member("Length");
        json_write_uint64(out, p.length);
        if (p.has_lower_bound) {
            w.member("LowerBound");
            json_write_int64(out, p.lower_bound);
            w.member("UpperBound");
            // The upper bound is inclusive: lower bound 1 and length 10 give 10. The sum is done
            // unsigned, where wrapping is defined: lower bound 0 and length 0 wrap and come back
            // as -1, which marks an empty array.
            json_write_int64(
                out, static_cast<int64_t>(static_cast<uint64_t>(p.lower_bound) + p.length - 1));
        }
    }
    if (p.has_offset) {
        w.member("Offset");
        json_write_int64(out, p.offset);
    }
    if (p.has_address) {
        w.member("Address");
        json_write_uint64(out, p.address);
    }
    if (p.register_id != nullptr) {
        w.member("Register");
        json_write_string(out, p.register_id);
    }
    if (p.flags != 0) {
        w.member("Flags");
        json_write_ulong(out, p.flags);
    }
    // Zero is the unset value of these four, so a zero is left out and the reader takes a missing
    // member as zero.
    const struct {
        const char *name;
        long value;
    } scales[] = {{"BinaryScale", p.props.binary_scale},
                  {"DecimalScale", p.props.decimal_scale},
                  {"BitStride", static_cast<long>(p.props.bit_stride)},
                  {"LocalEntryOffset", static_cast<long>(p.props.local_entry_offset)}};
    for (const auto &s : scales) {
        if (s.value != 0) {
            w.member(s.name);
            json_write_long(out, s.value);
        }
    }
    if (p.props.linkage_name != nullptr) {
        w.member("LinkageName");
        json_write_string(out, p.props.linkage_name);
    }
    if (p.value != nullptr) {
        w.member("Value");
        json_write_binary(out, p.value, p.value_size);
        // The byte order is sent only with a value and only when big-endian; a missing member
        // means little-endian.
        if (p.big_endian) {
            w.member("BigEndian");
            json_write_boolean(out, 1);
        }
    }
    // Both tests are needed, as the frame query can succeed for a symbol that belongs to no frame.
    if (p.has_frame && p.frame != STACK_NO_FRAME) {
        w.member("Frame");
        json_write_long(out, p.frame);
    }
    w.member("Class");
    json_write_long(out, p.sym_class);
    write_stream(out, '}');
}

// Takes the symbol ID from the request and answers with one property object, or null with the
// error when the ID does not resolve.
void get_context_client(Request *r) {
    Symbol *sym = nullptr;
    int err = 0;
    SymbolProps p;
    if (id2symbol(r->id, &sym) < 0)
        err = errno;
    else
        query_props(sym, &p);
    OutputStream *out = begin_reply(r, err);
    if (out == nullptr)
        return;
    if (err != 0)
        write_string(out, "null");
    else
        write_props(out, r->id, p);
    end_reply(out);
}

// --- Children and array types. ---

void get_children_client(Request *r) {
    list_cnt = 0;
    Symbol *sym = nullptr;
    Symbol **children = nullptr;
    int cnt = 0;
    int err = 0;
    // The second call runs only when the ID resolved, so errno belongs to whichever step failed
    // first.
    if (id2symbol(r->id, &sym) < 0 || get_symbol_children(sym, &children, &cnt) < 0)
        err = errno;
    // The loop condition includes err, so a failed query adds nothing to the list even if cnt was
    // touched.
    for (int i = 0; err == 0 && i < cnt; i++)
        list_add(children[i]);
    const char **ids = list_ids();
    OutputStream *out = begin_reply(r, err);
    if (out == nullptr)
        return;
    if (err != 0)
        write_string(out, "null");
    else
        write_id_array(out, ids, list_cnt);
    end_reply(out);
}

void get_array_type_client(Request *r) {
    Symbol *sym = nullptr;
    Symbol *array = nullptr;
    const char *id = nullptr;
    int err = 0;
    // Three steps chained so that the first failure stops the rest: resolve the element type, get
    // the array type for the requested number, and make its ID.
    if (id2symbol(r->id, &sym) < 0 || get_array_symbol(sym, r->addr, &array) < 0 ||
        (id = symbol2id(array)) == nullptr)
        err = errno;
    OutputStream *out = begin_reply(r, err);
    if (out == nullptr)
        return;
    json_write_string(out, err != 0 ? nullptr : id);
    end_reply(out);
}

// --- Locations. ---

// A list of no commands is written as [], told apart from a missing list (null).
const LocationExpressionCommand *or_empty(const LocationExpressionCommand *cmds) {
    // The element exists only to give a non-null pointer. The count passed beside it is still the
    // list's own, 0 for an empty list.
    static const LocationExpressionCommand none = {};
    return cmds != nullptr ? cmds : &none;
}

void write_location(OutputStream *out, DebugContext *ctx, const LocationInfo *loc) {
    Writer w{out};
    write_stream(out, '{');
    w.member("BigEndian");
    json_write_boolean(out, loc->big_endian);
    w.member("ValueCmds");
    symbols_write_commands(out, ctx, or_empty(loc->value_cmds), loc->value_cmds_cnt);
    if (loc->args_cnt != 0) {
        w.member("ArgCnt");
        json_write_long(out, loc->args_cnt);
    }
    // Address and size of the code range go together; a size of 0 means the location is not
    // limited to a range, and neither is written.
    if (loc->code_size != 0) {
        w.member("CodeAddr");
        json_write_uint64(out, loc->code_addr);
        w.member("CodeSize");
        json_write_uint64(out, loc->code_size);
    }
    if (loc->discr_cnt > 0) {
        w.member("Discriminant");
        write_stream(out, '[');
        for (unsigned i = 0; i < loc->discr_cnt; i++) {
            const DiscriminantRange &d = loc->discr_lst[i];
            if (i > 0)
                write_stream(out, ',');
            // A range of one value is written as a bare number. The ranges 3..3 and 5..9 come out
            // as [3,{"X":5,"Y":9}].
            if (d.x == d.y) {
                json_write_int64(out, d.x);
                continue;
            }
            write_string(out, "{\"X\":");
            json_write_int64(out, d.x);
            write_string(out, ",\"Y\":");
            json_write_int64(out, d.y);
            write_stream(out, '}');
        }
        write_stream(out, ']');
    }
    write_stream(out, '}');
}

void get_location_info_client(Request *r) {
    Symbol *sym = nullptr;
    LocationInfo *loc = nullptr;
    DebugContext *ctx = nullptr;
    int frame = STACK_NO_FRAME;
    int err = 0;
    // Three outcomes: with a bad ID or no location the result is null; with a location but no
    // frame context, both the location and the error are sent; otherwise the location goes out
    // with no error.
    if (id2symbol(r->id, &sym) < 0) {
        err = errno;
    } else if (get_location_info(sym, &loc) < 0) {
        err = errno;
        loc = nullptr;
    } else if (get_symbol_frame(sym, &ctx, &frame) < 0) {
        // The location is still answered, with register IDs it cannot name left null.
        err = errno;
        ctx = nullptr;
    }
    OutputStream *out = begin_reply(r, err);
    if (out == nullptr)
        return;
    if (loc == nullptr)
        write_string(out, "null");
    else
        write_location(out, ctx, loc);
    end_reply(out);
}

// --- Frame rules. ---

void write_commands(OutputStream *out, DebugContext *ctx, const StackTracingCommands *cmds) {
    // A missing rule is written as null and a rule with no commands as [], so the two stay
    // distinct for the reader.
    if (cmds == nullptr)
        write_string(out, "null");
    else
        symbols_write_commands(out, ctx, or_empty(cmds->cmds), cmds->cmds_cnt);
}

// Register IDs are made without a frame, because a rule holds for a range of code and not for one
// particular frame.
void write_register_id(OutputStream *out, DebugContext *ctx, RegisterDefinition *reg) {
    json_write_string(out, reg != nullptr ? register2id(ctx, STACK_NO_FRAME, reg) : nullptr);
}

// One object with register IDs as member names and command lists as values. The names come from
// data, so commas are handled here and not by a Writer.
void write_register_rules(OutputStream *out, DebugContext *ctx, const StackTracingInfo *info) {
    write_stream(out, '{');
    for (int i = 0; i < info->reg_cnt; i++) {
        if (i > 0)
            write_stream(out, ',');
        write_register_id(out, ctx, info->regs[i]->reg);
        write_stream(out, ':');
        write_commands(out, ctx, info->regs[i]);
    }
    write_stream(out, '}');
}

// Takes a NULL info and then writes {}, so a failed "findFrameProps" still has an object as its
// result. Each member is left out when its part is missing, where "findFrameInfo" writes a zero or
// null in its place.
void write_frame_props(OutputStream *out, DebugContext *ctx, const StackTracingInfo *info) {
    Writer w{out};
    write_stream(out, '{');
    if (info != nullptr && info->size != 0) {
        w.member("CodeAddr");
        json_write_uint64(out, info->addr);
        w.member("CodeSize");
        json_write_uint64(out, info->size);
    }
    if (info != nullptr && info->fp != nullptr) {
        w.member("FP");
        write_commands(out, ctx, info->fp);
    }
    if (info != nullptr && info->reg_cnt > 0) {
        w.member("Regs");
        write_register_rules(out, ctx, info);
    }
    if (info != nullptr && info->param_cnt > 0) {
        w.member("Calls");
        write_stream(out, '[');
        for (int i = 0; i < info->param_cnt; i++) {
            const StackTracingCallParam *cp = info->params[i];
            if (i > 0)
                write_stream(out, ',');
            // Each call entry needs its own comma count; using the outer writer would put a comma
            // before the first member of the entry.
            Writer cw{out};
            write_stream(out, '{');
            cw.member("CodeAddr");
            json_write_uint64(out, cp->code_addr);
            cw.member("CodeSize");
            json_write_uint64(out, cp->code_size);
            cw.member("Reg");
            write_register_id(out, ctx, cp->reg);
            cw.member("Value");
            symbols_write_commands(out, ctx, or_empty(cp->cmds), cp->cmds_cnt);
            write_stream(out, '}');
        }
        write_stream(out, ']');
    }
    if (info != nullptr && info->sub_cnt > 0) {
        w.member("Inlined");
        write_stream(out, '[');
        for (int i = 0; i < info->sub_cnt; i++) {
            StackTracingInlinedSubroutine *sub = info->subs[i];
            if (i > 0)
                write_stream(out, ',');
            Writer sw{out};
            write_stream(out, '{');
            if (sub->sym_id != nullptr) {
                sw.member("ID");
                json_write_string(out, sub->sym_id);
            }
            sw.member("Area");
            write_code_area(out, &sub->area, nullptr);
            write_stream(out, '}');
        }
        write_stream(out, ']');
    }
    write_stream(out, '}');
}

void frame_info_client(Request *r) {
    DebugContext *ctx = nullptr;
    StackTracingInfo *info = nullptr;
    int err = 0;
    if (plain_context(r->id, &ctx) < 0 || get_stack_tracing_info(ctx, r->addr, &info) < 0) {
        err = errno;
        info = nullptr;
    }
    OutputStream *out = begin_reply(r, err);
    if (out == nullptr)
        return;
    // The two commands share the query and differ only in the reply: one object here, four
    // separate results below.
    if (r->cmd == CMD_FIND_FRAME_PROPS) {
        write_frame_props(out, ctx, info);
        end_reply(out);
        return;
    }
    // Four results in fixed order: address, size, frame pointer rule, register rules. Being
    // positional, they are all written even without info, as 0, 0, null and null.
    json_write_uint64(out, info != nullptr ? info->addr : 0);
    write_stream(out, 0);
    json_write_uint64(out, info != nullptr ? info->size : 0);
    write_stream(out, 0);
    write_commands(out, ctx, info != nullptr ? info->fp : nullptr);
    write_stream(out, 0);
    if (info == nullptr)
        write_string(out, "null");
    else
        write_register_rules(out, ctx, info);
    end_reply(out);
}

// --- Symbol files and addresses. ---

void sym_file_info_client(Request *r) {
    DebugContext *ctx = nullptr;
    SymbolFileInfo *info = nullptr;
    int err = 0;
    if (plain_context(r->id, &ctx) < 0 || get_symbol_file_info(ctx, r->addr, &info) < 0) {
        err = errno;
        info = nullptr;
    }
    OutputStream *out = begin_reply(r, err);
    if (out == nullptr)
        return;
    // Also reached without an error, when the query succeeds but no symbol file covers the
    // address.
    if (info == nullptr) {
        write_string(out, "null");
    } else {
        Writer w{out};
        write_stream(out, '{');
        w.member("Addr");
        json_write_uint64(out, info->addr);
        w.member("Size");
        json_write_uint64(out, info->size);
        if (info->file_name != nullptr) {
            w.member("FileName");
            json_write_string(out, info->file_name);
        }
        // An error of the file itself travels inside the object, apart from the reply's error: the
        // query worked, but the file has a problem to show.
        if (info->file_error != 0) {
            w.member("FileError");
            write_error_object(out, info->file_error);
        }
        if (info->dyn_loader) {
            w.member("DynLoader");
            json_write_boolean(out, 1);
        }
        write_stream(out, '}');
    }
    end_reply(out);
}

void address_info_client(Request *r) {
    DebugContext *ctx = nullptr;
    const char *isa = nullptr;
    uint64_t range_addr = 0;
    uint64_t range_size = 0;
    uint64_t plt = 0;
    int err = 0;
    if (plain_context(r->id, &ctx) < 0 ||
        (get_context_isa(ctx, r->addr, &isa, &range_addr, &range_size) < 0 && errno != 0))
        err = errno;
    else
        plt = is_plt_section(ctx, r->addr);
    OutputStream *out = begin_reply(r, err);
    if (out == nullptr)
        return;
    if (err != 0) {
        write_string(out, "null");
    } else {
        Writer w{out};
        write_stream(out, '{');
        w.member("Addr");
        json_write_uint64(out, range_addr);
        w.member("Size");
        json_write_uint64(out, range_size);
        if (isa != nullptr) {
            w.member("ISA");
            json_write_string(out, isa);
        }
        // Zero means that the address is not in such a section, and the member is left out.
        if (plt != 0) {
            w.member("PLT");
            json_write_uint64(out, plt);
        }
        write_stream(out, '}');
    }
    end_reply(out);
}

// --- Dispatch. ---

void request_client(void *arg) {
    // The cache calls this again with the same request after a miss, so the clients only read from
    // it and keep their progress in locals or in the list they reset.
    auto *r = static_cast<Request *>(arg);
    switch (r->cmd) {
    case CMD_GET_CONTEXT:
        get_context_client(r);
        break;
    case CMD_GET_CHILDREN:
        get_children_client(r);
        break;
    case CMD_FIND:
    case CMD_FIND_BY_NAME:
    case CMD_FIND_IN_SCOPE:
    case CMD_FIND_BY_ADDR:
    case CMD_LIST:
        search_client(r);
        break;
    case CMD_GET_ARRAY_TYPE:
        get_array_type_client(r);
        break;
    case CMD_GET_LOCATION_INFO:
        get_location_info_client(r);
        break;
    case CMD_FIND_FRAME_INFO:
    case CMD_FIND_FRAME_PROPS:
        frame_info_client(r);
        break;
    case CMD_GET_SYM_FILE_INFO:
        sym_file_info_client(r);
        break;
    case CMD_GET_ADDRESS_INFO:
        address_info_client(r);
        break;
    }
    // Reached only after cache_exit (a miss leaves through the exception and runs again).
    free_request(r);
}

// Each argument in a command ends with a zero byte; anything else there raises an error, which the
// trap in enter catches.
void end_argument(InputStream *inp) {
    json_test_char(inp, 0);
}

// Reads the arguments with read (under a trap, so that what was read is freed when they are
// malformed; the exception then closes the channel), then runs the request.
template <typename Read> void enter(const char *token, Channel *c, Command cmd, Read &&read) {
    // Zeroed so that arguments a command does not have stay NULL or 0, and so that free_request
    // works when reading stops half way.
    Request r = {};
    snprintf(r.token, sizeof(r.token), "%s", token);
    r.cmd = cmd;
    Trap trap;
    if (!trap_run(&trap, [&] {
            read(&c->inp, &r);
            json_test_char(&c->inp, MARKER_EOM);
        })) {
        free_request(&r);
        exception(trap.error);
    }
    // From here the strings belong to the request that the client runs with, possibly a copy of
    // this one. request_client frees them, so this function must not touch them again.
    cache_enter(request_client, c, &r, sizeof(r));
}

void read_id(InputStream *inp, Request *r) {
    r->id = json_read_alloc_string(inp);
    end_argument(inp);
}

void read_id_addr(InputStream *inp, Request *r) {
    read_id(inp, r);
    r->addr = json_read_uint64(inp);
    end_argument(inp);
}

// Context, optional address, name.
void read_find(InputStream *inp, Request *r) {
    read_id(inp, r);
    // One look ahead tells the two forms apart: a quote starts a name and 'n' starts null, so both
    // mean that the address was left out and stays 0. Another character is taken as the start of
    // the address.
    const int ch = json_peek(inp);
    if (ch != '"' && ch != 'n') {
        r->addr = json_read_uint64(inp);
        end_argument(inp);
    }
    r->name = json_read_alloc_string(inp);
    end_argument(inp);
}

// Context, address, scope, name.
void read_find_in_scope(InputStream *inp, Request *r) {
    read_id_addr(inp, r);
    r->scope = json_read_alloc_string(inp);
    end_argument(inp);
    r->name = json_read_alloc_string(inp);
    end_argument(inp);
}

// A command of the service: its name, its request and how its arguments are read.
struct CommandRow {
    const char *name;
    Command cmd;
    void (*read)(InputStream *inp, Request *r);
};

// Handlers keep pointers to these rows, so the table must have static lifetime. The read function
// must match the argument order of its command exactly, as enter expects the end of the message
// right after it.
const CommandRow commands[] = {
    {"getContext", CMD_GET_CONTEXT, read_id},
    {"getChildren", CMD_GET_CHILDREN, read_id},
    {"find", CMD_FIND, read_find},
    {"findByName", CMD_FIND_BY_NAME, read_find},
    {"findInScope", CMD_FIND_IN_SCOPE, read_find_in_scope},
    {"findByAddr", CMD_FIND_BY_ADDR, read_id_addr},
    {"list", CMD_LIST, read_id},
    {"getArrayType", CMD_GET_ARRAY_TYPE, read_id_addr},
    {"getLocationInfo", CMD_GET_LOCATION_INFO, read_id},
    {"findFrameInfo", CMD_FIND_FRAME_INFO, read_id_addr},
    {"findFrameProps", CMD_FIND_FRAME_PROPS, read_id_addr},
    {"getSymFileInfo", CMD_GET_SYM_FILE_INFO, read_id_addr},
    {"getAddressInfo", CMD_GET_ADDRESS_INFO, read_id_addr},
};

// One handler serves all commands; the row registered with the name tells it which request to
// build and how to read it.
void command_row(const char *token, Channel *c, void *row) {
    const CommandRow *r = static_cast<const CommandRow *>(row);
    enter(token, c, r->cmd, r->read);
}

} // namespace

void ini_symbols_service(Protocol *p) {
    if (!initialised) {
        initialised = true;
        ini_symbols_lib();
    }
    // Runs for each protocol passed in, unlike the library setup above. The const_cast only fits
    // the row to the handler's void pointer; command_row makes it const again.
    for (const CommandRow &r : commands)
        add_command_handler2(p, SYMBOLS, r.name, command_row, const_cast<CommandRow *>(&r));
}
