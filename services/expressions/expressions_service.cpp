// The Expressions service. Every command runs as a data-cache client; the queued ones (create,
// createInScope, evaluate, assign, dispose) go through a per-channel FIFO whose head is the
// command being run. A queued command owns one channel lock and, but for dispose, one run-control
// lock; command_done releases both exactly once, whether the client replied, failed or raised:
// an exception that escaped a client would only be logged by the data cache, leaving the FIFO
// stuck and run control frozen, so every client body runs under a trap of its own and only a
// cache miss leaves it (the client then runs again from the start and stays current).
#include "services/expressions/expressions_service.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "framework/base64.h"
#include "framework/cache.h"
#include "framework/channel.h"
#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/json.h"
#include "framework/link.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/trap.h"
#include "services/debug/memory_service.h"
#include "services/debug/registers_service.h"
#include "services/debug/run_ctrl_service.h"
#include "services/debug/safe_events.h"
#include "services/debug/stack_trace_service.h"
#include "services/expressions/expression_parser.h"
#include "services/expressions/expression_value.h"
#include "services/expressions/expressions.h"
#include "services/expressions/func_call.h"
#include "services/symbols/symbols_mux.h"
#include "system/linux/linux_memory.h"

namespace {

// Used both as the protocol service name and as the label of the channel locks taken in enqueue
// and dropped in command_done.
constexpr char EXPRESSIONS[] = "Expressions";
// IDs are numbered in sequence, so new expressions spread evenly: EXPR0 to EXPR4094 each get a
// bucket of their own and EXPR4095 shares bucket 0 with EXPR0.
constexpr unsigned ID2EXP_HASH_SIZE = 4095;
// Values in target memory up to this size are sent with their bytes.
constexpr uint64_t MAX_VALUE_BYTES = 65536;

// One created expression; on the list `expressions` and in its id2exp bucket.
struct Expression {
    // Both links are live only in a record that went through store_expression. The copies that
    // commands work on carry zeroed links and must not be passed to free_expression.
    LINK link_all;
    LINK link_id;
    std::string id;
    std::string symbol_id; // local-variable records only
    std::string parent;    // ContextID or FrameID
    int use_state;         // a thread parent means its top frame
    // Code address that selects the scope. It is nonzero only for createInScope, and set_scope
    // hands it to the evaluator.
    uint64_t addr;
    std::string language;
    // The channel that created the expression. Its closing frees the record through
    // on_channel_close.
    Channel *channel;
    // The text is kept rather than a parsed form: each evaluate and assign parses it again in the
    // scope of the parent.
    std::string script;
    // Only reported to the client. do_assign does not consult it and decides from the location
    // that a new evaluation yields.
    int can_assign;
    int has_func_call;
    uint64_t size;
    int type_class;
    std::string type_id;
};

LINK expressions;
LINK id2exp[ID2EXP_HASH_SIZE];
// Number of the next "EXPR<n>" ID. It is not wound back when a create fails or runs again, so gaps
// in the numbering are normal.
unsigned expr_id_cnt = 0;
bool initialised = false;
// Byte offset of ChannelExtension inside a Channel, and -1 until ini_expressions_service has
// registered the extension.
int channel_ext_offset = -1;

Expression *link_all2exp(LINK *l) {
    return link_owner(Expression, link_all, l);
}
Expression *link_id2exp(LINK *l) {
    return link_owner(Expression, link_id, l);
}

// The bucket of an "EXPR<n>" ID: n modulo the table size (0 for anything else).
unsigned id2exp_hash(const std::string &id) {
    // For EXPR4100 n is 4100 and the bucket is 4100 % 4095 = 5. strtoul stops at the first
    // non-digit, so trailing text does not affect the bucket; find_stored then rejects such an ID
    // by comparing the whole string.
    unsigned long n = 0;
    if (id.rfind("EXPR", 0) == 0)
        n = strtoul(id.c_str() + 4, nullptr, 10);
    return static_cast<unsigned>(n % ID2EXP_HASH_SIZE);
}

// Returns the stored record itself, still owned by the lists, or nullptr. Callers that need it
// beyond the current step copy it, as expression_context_id does.
Expression *find_stored(const std::string &id) {
    LINK *head = &id2exp[id2exp_hash(id)];
    for (LINK *l = head->next; l != head; l = l->next) {
        Expression *e = link_id2exp(l);
        if (e->id == id)
            return e;
    }
    return nullptr;
}

// Takes ownership of e, which must come from new because free_expression deletes it. The ID must
// be final by now, since it picks the bucket.
void store_expression(Expression *e) {
    list_add_last(&e->link_all, &expressions);
    list_add_last(&e->link_id, &id2exp[id2exp_hash(e->id)]);
}

// Takes the record off both lists before deleting it, so neither keeps a dangling link. A caller
// walking either list must have read the next link first.
void free_expression(Expression *e) {
    list_remove(&e->link_all);
    list_remove(&e->link_id);
    delete e;
}

// --- Commands and the per-channel queue. ---

enum CommandKind { CMD_GET_CONTEXT, CMD_GET_CHILDREN, CMD_CREATE, CMD_CREATE_IN_SCOPE,
                   CMD_EVALUATE, CMD_ASSIGN, CMD_DISPOSE };

// Allocated by new_command and deleted by command_done. The same object serves every rerun after a
// cache miss, so its fields must stay intact until then.
struct Command {
    LINK link; // in the channel's FIFO (queued kinds only)
    CommandKind kind;
    Channel *channel;
    // Set by enqueue. It tells command_done that there is a FIFO link to remove and a channel lock
    // to release.
    bool queued;
    // Whether this command holds the run-control lock right now. The state can change between
    // runs, so each lock and unlock updates the flag with it.
    bool run_ctrl_locked;
    std::string token;
    std::string id;       // the expression, parent or context ID
    std::string language; // create, createInScope
    std::string script;   // create, createInScope
    uint64_t addr;        // createInScope
    std::vector<uint8_t> bytes; // assign
};

struct ChannelExtension {
    // The command being run. It is nullptr between the end of one command and the posted start of
    // the next, even though the FIFO is not empty then.
    Command *current;
    LINK fifo; // zero until the first command
};

// Initialises the FIFO on first use. A list head that has been initialised points to itself when
// empty, so a null next can only mean that it was never set up.
ChannelExtension *channel_ext(Channel *c) {
    auto *ext = reinterpret_cast<ChannelExtension *>(reinterpret_cast<char *>(c) +
                                                     channel_ext_offset);
    if (ext->fifo.next == nullptr)
        list_init(&ext->fifo);
    return ext;
}

Command *link2command(LINK *l) {
    return link_owner(Command, link, l);
}

void run_command(Command *cmd);

// Posted by command_done to run the new head of the FIFO. The unlock at the end matches the lock
// taken when the event was posted, and comes last because everything before it uses the channel.
void command_start_next(void *arg) {
    auto *c = static_cast<Channel *>(arg);
    ChannelExtension *ext = channel_ext(c);
    if (ext->current == nullptr && !list_is_empty(&ext->fifo)) {
        // current is set before run_command because the command may finish inside that call.
        // command_done then clears it and deletes the command, and a later assignment would leave
        // a dangling pointer.
        ext->current = link2command(ext->fifo.next);
        run_command(ext->current);
    }
    channel_unlock(c);
}

// The end of every command: its locks released exactly once, the next one started.
void command_done(Command *cmd) {
    // The flag is cleared together with the unlock, so a command that gave up the lock in
    // run_client to wait for an injected call does not release it a second time.
    if (cmd->run_ctrl_locked) {
        cmd->run_ctrl_locked = false;
        run_ctrl_unlock();
    }
    if (cmd->queued) {
        Channel *c = cmd->channel;
        ChannelExtension *ext = channel_ext(c);
        if (ext->current == cmd)
            ext->current = nullptr;
        list_remove(&cmd->link);
        if (!list_is_empty(&ext->fifo)) {
            // This lock is taken before the command drops its own below, so the channel stays
            // locked without a gap until the event has run.
            channel_lock(c); // until command_start_next ran
            // Posting rather than calling keeps a long queue from nesting run_command inside
            // command_done once per command, and lets this command be deleted before the next one
            // starts.
            post_event(command_start_next, c);
        }
        channel_unlock_with_msg(c, EXPRESSIONS);
    }
    delete cmd;
}

void enqueue(Command *cmd) {
    Channel *c = cmd->channel;
    ChannelExtension *ext = channel_ext(c);
    cmd->queued = true;
    channel_lock_with_msg(c, EXPRESSIONS);
    list_add_last(&cmd->link, &ext->fifo);
    // The command is at the head only if the FIFO was empty. Otherwise an earlier command is
    // running or its start is already posted, and command_done will bring this one up in turn. cmd
    // must not be used after run_command, which may have deleted it.
    if (ext->fifo.next == &cmd->link) {
        ext->current = cmd;
        run_command(cmd);
    }
}

// --- Finding expressions. ---

// The scope of an expression: its context and frame from the parent ID.
struct Scope {
    DebugContext *ctx;
    // A frame number, STACK_TOP_FRAME or STACK_NO_FRAME.
    int frame;
};

// Frame -2 (the top frame) for a thread when use_state, else -1; otherwise a FrameID.
void parent_scope(const std::string &parent, int use_state, Scope *s) {
    // The ID is tried as a context first and as a FrameID only if no context matches. use_state
    // has no effect on a FrameID, which already names its frame.
    DebugContext *ctx = id2ctx(parent.c_str());
    if (ctx != nullptr) {
        s->ctx = ctx;
        s->frame = use_state && context_has_state(ctx) ? STACK_TOP_FRAME : STACK_NO_FRAME;
        return;
    }
    if (id2frame(parent.c_str(), &s->ctx, &s->frame) < 0)
        exception(errno);
}

// The parent and SymbolID of a local-variable ID ("S", parent with "." doubled, ".", SymbolID).
bool split_local_id(const std::string &id, std::string *parent, std::string *sym_id) {
    parent->clear();
    // The scan starts after the "S" and ends at the first dot that is not doubled. "Sa..b.c" gives
    // "a", then a dot from the pair, then "b"; the single dot ends the parent "a.b" and leaves "c"
    // as the SymbolID. Dots further on belong to the SymbolID and are not unescaped.
    for (size_t i = 1; i < id.size(); i++) {
        if (id[i] != '.') {
            parent->push_back(id[i]);
            continue;
        }
        if (i + 1 < id.size() && id[i + 1] == '.') {
            parent->push_back('.');
            i++;
            continue;
        }
        *sym_id = id.substr(i + 1);
        return true;
    }
    // No single dot was found, so there is no SymbolID; the caller turns this into
    // ERR_INV_CONTEXT.
    return false;
}

// Builds the form that split_local_id reads: parent "a.b" and symbol "c" become "Sa..b.c". Only
// the parent's dots are doubled, because the first single dot marks its end.
std::string local_id(const std::string &parent, const char *sym_id) {
    std::string s = "S";
    for (char ch : parent) {
        s.push_back(ch);
        if (ch == '.')
            s.push_back('.');
    }
    s.push_back('.');
    s += sym_id;
    return s;
}

// Fills e with the record of id; raises ERR_INV_CONTEXT for an unknown or malformed ID and the
// symbol reader's error for a SymbolID that does not resolve.
void expression_context_id(const std::string &id, Expression *e) {
    // Records for local variables are not stored anywhere. They are rebuilt from the ID each time,
    // so they need no dispose and no cleanup when a channel closes.
    if (id.rfind("S", 0) == 0) {
        std::string parent;
        std::string sym_id;
        if (!split_local_id(id, &parent, &sym_id))
            exception(ERR_INV_CONTEXT);
        Symbol *sym = nullptr;
        if (id2symbol(sym_id.c_str(), &sym) < 0)
            exception(errno);
        // Only some of the fields are assigned here, so e must come in zeroed, as both Result and
        // the local records of the callers are.
        e->id = id;
        e->parent = parent;
        e->symbol_id = sym_id;
        e->use_state = 1;
        // The script refers to the variable by its SymbolID and not by name, so an inner variable
        // of the same name cannot take its place.
        e->script = "${" + sym_id + "}";
        // From here on failures are tolerated. A query that fails leaves its field at zero or
        // empty, and write_context then omits Class or Type and sends Size as 0.
        int sym_class = 0;
        if (get_symbol_class(sym, &sym_class) == 0 && sym_class == SYM_CLASS_REFERENCE)
            e->can_assign = 1;
        Symbol *type = nullptr;
        if (get_symbol_type(sym, &type) == 0 && type != nullptr) {
            const char *type_id = symbol2id(type);
            if (type_id != nullptr)
                e->type_id = type_id;
            int type_class = 0;
            if (get_symbol_type_class(type, &type_class) == 0)
                e->type_class = type_class;
        }
        uint64_t size = 0;
        if (get_symbol_size(sym, &size) == 0)
            e->size = size;
        return;
    }
    Expression *stored = id.rfind("EXPR", 0) == 0 ? find_stored(id) : nullptr;
    if (stored == nullptr)
        exception(ERR_INV_CONTEXT);
    *e = *stored;
    // The copy is on no list. Keeping the links of the stored record would let a later removal
    // through the copy corrupt the lists.
    e->link_all = LINK{};
    e->link_id = LINK{};
}

// --- Writers. ---

void member(OutputStream *out, int *cnt, const char *name) {
    // The counter is tested before it is incremented, so the first member gets no comma and each
    // later one does. Every object needs its own counter, starting at 0.
    if ((*cnt)++ > 0)
        write_stream(out, ',');
    json_write_string(out, name);
    write_stream(out, ':');
}

// ID, ParentID, Expression and Size are written for every expression; the other members appear
// only when they are set, so their absence means false, zero or unknown.
void write_context(OutputStream *out, const Expression *e) {
    int cnt = 0;
    write_stream(out, '{');
    member(out, &cnt, "ID");
    json_write_string(out, e->id.c_str());
    member(out, &cnt, "ParentID");
    json_write_string(out, e->parent.c_str());
    if (!e->symbol_id.empty()) {
        member(out, &cnt, "SymbolID");
        json_write_string(out, e->symbol_id.c_str());
    }
    member(out, &cnt, "Expression");
    json_write_string(out, e->script.c_str());
    if (e->can_assign) {
        member(out, &cnt, "CanAssign");
        json_write_boolean(out, 1);
    }
    if (e->has_func_call) {
        member(out, &cnt, "HasFuncCall");
        json_write_boolean(out, 1);
    }
    if (e->type_class != 0) {
        member(out, &cnt, "Class");
        json_write_long(out, e->type_class);
    }
    if (!e->type_id.empty()) {
        member(out, &cnt, "Type");
        json_write_string(out, e->type_id.c_str());
    }
    member(out, &cnt, "Size");
    json_write_uint64(out, e->size);
    write_stream(out, '}');
}

// The RegisterID of a register of the location's context: in frame when that context is the
// evaluated one, else without a frame.
void write_register_id(OutputStream *out, DebugContext *ctx, int frame, RegisterDefinition *def) {
    const char *id = register2id(ctx, frame, def);
    json_write_string(out, id);
}

void write_piece(OutputStream *out, const LocationPiece *p, DebugContext *ctx, int frame) {
    int cnt = 0;
    write_stream(out, '{');
    // Whole-byte pieces are given in bytes. BitSize is used only when size is 0 and bit_size is
    // not, so a piece with both at 0 is sent as Size 0.
    if (p->size != 0 || p->bit_size == 0) {
        member(out, &cnt, "Size");
        json_write_uint64(out, p->size);
    } else {
        member(out, &cnt, "BitSize");
        json_write_long(out, p->bit_size);
    }
    if (p->bit_offset != 0) {
        member(out, &cnt, "BitOffs");
        json_write_long(out, p->bit_offset);
    }
    // An optimized-away piece has a size but no place. For the others a register takes precedence
    // over constant bytes, and the address is used only when neither is present.
    if (!p->optimized_away) {
        if (p->reg != nullptr) {
            member(out, &cnt, "Register");
            write_register_id(out, ctx, frame, p->reg);
        } else if (p->value_bytes != nullptr) {
            member(out, &cnt, "Value");
            // Limited to the bytes that exist: a piece of size 8 with a value_size of 4 sends 4
            // bytes.
            size_t n = static_cast<size_t>(p->size);
            if (n > p->value_size)
                n = p->value_size;
            json_write_binary(out, p->value_bytes, n);
        } else {
            member(out, &cnt, "Address");
            json_write_uint64(out, p->address);
        }
    }
    write_stream(out, '}');
}

// Where the value lives, as the evaluation left it.
struct ValueWhere {
    DebugContext *ctx; // the location's context (or the evaluated one)
    int frame;         // for RegisterIDs: the evaluation frame, or -1 for another context
};

// The evaluated frame number means nothing in another context, so a location that belongs to a
// different one is described without a frame.
ValueWhere value_where(const Value *v, const Scope &scope) {
    ValueWhere w{scope.ctx, scope.frame};
    if (v->location != nullptr && v->location->context != nullptr &&
        v->location->context != scope.ctx) {
        w.ctx = v->location->context;
        w.frame = STACK_NO_FRAME;
    }
    return w;
}

void write_value_object(OutputStream *out, const Value *v, const Scope &scope) {
    int cnt = 0;
    write_stream(out, '{');
    if (v->type_class != 0) {
        member(out, &cnt, "Class");
        json_write_long(out, v->type_class);
    }
    const char *type_id = v->type != nullptr ? symbol2id(v->type) : nullptr;
    if (type_id != nullptr) {
        member(out, &cnt, "Type");
        json_write_string(out, type_id);
    }
    const char *sym_id = v->symbol != nullptr ? symbol2id(v->symbol) : nullptr;
    if (sym_id != nullptr) {
        member(out, &cnt, "Symbol");
        json_write_string(out, sym_id);
    }
    if (v->bit_stride != 0) {
        member(out, &cnt, "BitStride");
        json_write_ulong(out, v->bit_stride);
    }
    if (v->binary_scale != 0) {
        member(out, &cnt, "BinaryScale");
        json_write_long(out, v->binary_scale);
    }
    if (v->decimal_scale != 0) {
        member(out, &cnt, "DecimalScale");
        json_write_long(out, v->decimal_scale);
    }
    const LocationExpressionState *loc = v->location;
    // One piece with a positive level is enough to mark the whole value as an implicit pointer.
    // The reply then carries only that flag in place of register, address, pieces and byte order.
    bool implicit = false;
    if (loc != nullptr) {
        for (unsigned i = 0; i < loc->piece_count; i++)
            implicit = implicit || loc->piece_list[i].implicit_pointer_level > 0;
    }
    if (implicit) {
        member(out, &cnt, "ImplicitPointer");
        json_write_boolean(out, 1);
    } else {
        ValueWhere w = value_where(v, scope);
        if (v->register_def != nullptr) {
            member(out, &cnt, "Register");
            write_register_id(out, w.ctx, w.frame, v->register_def);
        }
        if (v->in_memory) {
            member(out, &cnt, "Address");
            json_write_uint64(out, v->address);
        }
        // Pieces are left out when Register was written, as that member already tells where the
        // value is.
        if (loc != nullptr && loc->piece_count > 0 && v->register_def == nullptr) {
            // The scope may hold the symbolic STACK_TOP_FRAME, so the real number is taken from
            // the frame that the location was computed in.
            int frame = loc->frame != nullptr && w.frame != STACK_NO_FRAME
                            ? loc->frame->frame_number
                            : STACK_NO_FRAME;
            member(out, &cnt, "Pieces");
            write_stream(out, '[');
            for (unsigned i = 0; i < loc->piece_count; i++) {
                if (i > 0)
                    write_stream(out, ',');
                write_piece(out, loc->piece_list + i, w.ctx, frame);
            }
            write_stream(out, ']');
        }
        if (v->big_endian) {
            member(out, &cnt, "BigEndian");
            json_write_boolean(out, 1);
        }
    }
    write_stream(out, '}');
}

// --- Client bodies. Each raises on failure; the reply is written by run_client. ---

struct Result {
    // 0, or the error caught by the trap in run_client. What the command filled in before it
    // failed is still there.
    int error;
    bool have_context;
    Expression context; // create, createInScope, getContext
    std::vector<std::string> children;
    // Set as soon as the evaluation succeeds. If reading the bytes fails afterwards, the reply
    // carries the error and still describes the value.
    bool have_value;
    Value value;
    Scope scope;
    // Not owned: it points to temporary memory or to bytes of the value, and is used by
    // write_reply within the same run.
    const void *bytes;
    size_t bytes_size;
};

// Memory access rules are taken from the context that represents the memory group, register rules
// from the context itself. One matching bit in either is enough to require a stop.
bool needs_stop(DebugContext *ctx, uint32_t mem_bits, uint32_t reg_bits) {
    DebugContext *mem = context_get_group(ctx, CONTEXT_GROUP_MEMORY);
    return (mem != nullptr && (mem->memory_access & mem_bits) != 0) ||
           (ctx->register_access & reg_bits) != 0;
}

// The reason is_all_stopped gave, or ERR_IS_RUNNING when it left none.
int stop_error() {
    // Must be called directly after is_all_stopped returned false, before anything else can change
    // errno.
    return errno != 0 ? errno : ERR_IS_RUNNING;
}

// These are globals of the evaluator that any other evaluation may overwrite, so each run sets
// them again just before it evaluates.
void set_scope(const Scope &s, uint64_t addr) {
    expression_context = s.ctx;
    expression_frame = s.frame;
    expression_addr = addr;
}

// Load is 0, so the value keeps its address or location, which the callers need more than its
// bytes. A cache miss also leaves here as an exception; run_client traps it and cache_exit raises
// it again.
void evaluate_or_raise(int mode, const std::string &script, Value *v) {
    if (evaluate_script(mode, script.c_str(), 0, v) < 0)
        exception(errno);
}

void do_create(Command *cmd, Result *r) {
    // A queued create may get its turn after its channel has closed, when there is nobody left to
    // own the expression.
    if (is_channel_closed(cmd->channel))
        exception(ERR_CHANNEL_CLOSED);
    Expression &e = r->context;
    std::string id;
    do {
        // The counter is unsigned and may wrap to 0, so a number still in use by a stored
        // expression is skipped.
        id = "EXPR" + std::to_string(expr_id_cnt++);
    } while (find_stored(id) != nullptr);
    e.id = id;
    e.parent = cmd->id;
    // A plain create on a thread means its top frame. createInScope works without a frame for a
    // context ID and lets the address choose the scope.
    e.use_state = cmd->kind == CMD_CREATE;
    e.addr = cmd->kind == CMD_CREATE_IN_SCOPE ? cmd->addr : 0;
    e.language = cmd->language;
    e.channel = cmd->channel;
    e.script = cmd->script;
    parent_scope(e.parent, e.use_state, &r->scope);
    if (needs_stop(r->scope.ctx, MEM_ACCESS_RD_STOP, REG_ACCESS_RD_STOP))
        check_all_stopped(r->scope.ctx);
    set_scope(r->scope, e.addr);
    Value v{};
    // Type mode is enough here, as only the class, size, type and location are recorded; the value
    // itself is computed by evaluate.
    evaluate_or_raise(EXPR_MODE_TYPE, e.script, &v);
    // The same two kinds of target that do_assign can write: memory, or a location with at least
    // one piece.
    e.can_assign = v.in_memory || (v.location != nullptr && v.location->piece_count > 0);
    // A global left by the evaluation just done, so it has to be read before anything else is
    // evaluated.
    e.has_func_call = expression_has_func_call;
    e.type_class = v.type_class;
    e.size = v.size;
    if (v.type != nullptr) {
        const char *type_id = symbol2id(v.type);
        if (type_id != nullptr)
            e.type_id = type_id;
    }
    // The record is only prepared here. run_client stores it once the run is known to be final, so
    // a rerun leaves no duplicates.
    r->have_context = true;
}

void do_get_context(Command *cmd, Result *r) {
    expression_context_id(cmd->id, &r->context);
    r->have_context = true;
}

struct ChildList {
    std::vector<std::string> *ids;
    const std::string *parent;
};

void add_child(void *args, Symbol *sym) {
    auto *list = static_cast<ChildList *>(args);
    const char *sym_id = symbol2id(sym);
    // A symbol without an ID could not be addressed by the client later, so it is left out.
    if (sym_id != nullptr)
        list->ids->push_back(local_id(*list->parent, sym_id));
}

void do_get_children(Command *cmd, Result *r) {
    DebugContext *ctx = id2ctx(cmd->id.c_str());
    int frame = STACK_NO_FRAME;
    if (ctx != nullptr) {
        // A context without state has no frames and so no local variables. The reply is an empty
        // list without an error, and the same goes for an ID that is neither a context nor a
        // frame.
        if (!context_has_state(ctx))
            return;
        frame = get_top_frame(ctx);
    } else if (id2frame(cmd->id.c_str(), &ctx, &frame) < 0) {
        return;
    }
    // The parent in the child IDs is the FrameID even when the client asked with a thread ID, so
    // the children stay tied to this frame and not to whichever is on top later.
    std::string parent = frame2id(ctx, frame);
    ChildList list{&r->children, &parent};
    if (enumerate_symbols(ctx, frame, add_child, &list) < 0)
        exception(errno);
}

void do_evaluate(Command *cmd, Result *r) {
    Expression e{};
    expression_context_id(cmd->id, &e);
    parent_scope(e.parent, e.use_state, &r->scope);
    DebugContext *ctx = r->scope.ctx;
    if (needs_stop(ctx, MEM_ACCESS_RD_STOP, REG_ACCESS_RD_STOP))
        check_all_stopped(ctx);
    set_scope(r->scope, e.addr);
    Value *v = &r->value;
    evaluate_or_raise(EXPR_MODE_NORMAL, e.script, v);
    r->have_value = true;
    if (v->in_memory) {
        // Too large to send: 65536 bytes still go out, 65537 do not. The client gets null data
        // without an error, and can read the memory itself from the Address in the value object.
        if (v->size > MAX_VALUE_BYTES)
            return;
        DebugContext *mem = v->context != nullptr ? v->context : ctx;
        DebugContext *space = context_get_group(mem, CONTEXT_GROUP_MEMORY);
        // Reading needs either a memory space that can be read while running, or everything
        // stopped.
        if ((space == nullptr || (space->memory_access & MEM_ACCESS_RD_RUNNING) == 0) &&
            !is_all_stopped(mem))
            str_exception(stop_error(), "Cannot read memory if not stopped");
        size_t n = static_cast<size_t>(v->size);
        // At least one byte is allocated, so that bytes is not null and an empty value is sent as
        // empty data; write_reply would send null otherwise.
        void *buf = tmp_alloc_zero(n == 0 ? 1 : n);
        if (n > 0 && context_read_mem(mem, v->address, buf, n) < 0)
            str_exception(errno, "Cannot read target memory");
        r->bytes = buf;
        r->bytes_size = n;
        return;
    }
    bool implicit = false;
    if (v->location != nullptr) {
        for (unsigned i = 0; i < v->location->piece_count; i++)
            implicit = implicit || v->location->piece_list[i].implicit_pointer_level > 0;
    }
    if (!implicit) {
        // Loaded through a copy, so that the fields load_value changes do not alter r->value, from
        // which write_reply describes the location.
        Value copy = *v;
        load_value(&copy);
        r->bytes = copy.bytes;
        // An implicit pointer has no storage to load from, so its bytes are sent only if the
        // evaluation already produced them.
        r->bytes_size = static_cast<size_t>(copy.size);
    } else if (v->bytes != nullptr) {
        r->bytes = v->bytes;
        r->bytes_size = static_cast<size_t>(v->size);
    }
}

void do_assign(Command *cmd, Result *r) {
    Expression e{};
    expression_context_id(cmd->id, &e);
    parent_scope(e.parent, e.use_state, &r->scope);
    DebugContext *ctx = r->scope.ctx;
    // Read bits are tested along with write bits because the expression has to be evaluated, and
    // may read the target, before anything is written.
    if (needs_stop(ctx, MEM_ACCESS_RD_STOP | MEM_ACCESS_WR_STOP,
                   REG_ACCESS_RD_STOP | REG_ACCESS_WR_STOP))
        check_all_stopped(ctx);
    set_scope(r->scope, e.addr);
    Value v{};
    evaluate_or_raise(EXPR_MODE_NORMAL, e.script, &v);
    void *data = cmd->bytes.empty() ? nullptr : cmd->bytes.data();
    size_t size = cmd->bytes.size();
    if (v.in_memory) {
        DebugContext *mem = v.context != nullptr ? v.context : ctx;
        if ((mem->memory_access & MEM_ACCESS_WR_RUNNING) == 0 && !is_all_stopped(mem))
            str_exception(stop_error(), "Cannot write memory if not stopped");
        // An empty assignment skips the write. The size comes from the client's data, not from the
        // size of the value.
        if (size > 0 && context_write_mem(mem, v.address, data, size) < 0)
            exception(errno);
        send_event_memory_changed(mem, v.address, size);
        return;
    }
    // Not in memory, so the value must have pieces to write to; without them there is no place to
    // store the data.
    LocationExpressionState *loc = v.location;
    if (loc == nullptr || loc->piece_count == 0)
        exception(ERR_INV_EXPRESSION);
    write_location_pieces(loc->context, loc->frame, loc->piece_list, loc->piece_count,
                          v.big_endian, data, size);
    int frame = loc->frame != nullptr ? loc->frame->frame_number : STACK_NO_FRAME;
    // The events are sent after all pieces are written, so listeners that read back see the
    // complete value. Pieces made of constant bytes or optimized away have no storage in the
    // target and cause none.
    for (unsigned i = 0; i < loc->piece_count; i++) {
        const LocationPiece *p = loc->piece_list + i;
        if (p->reg != nullptr) {
            const char *id = register2id(loc->context, frame, p->reg);
            if (id != nullptr)
                send_event_register_changed(id);
        } else if (p->value_bytes == nullptr && !p->optimized_away) {
            // A bit piece is rounded up to the bytes it touches: offset 5 and 6 bits give (5 + 6 +
            // 7) / 8 = 2. The cast makes the sum 64 bits wide, so it cannot overflow.
            uint64_t n = p->size != 0 ? p->size
                                      : (static_cast<uint64_t>(p->bit_offset) + p->bit_size + 7) / 8;
            send_event_memory_changed(loc->context, p->address, n);
        }
    }
}

// Only stored expressions can be disposed; a local-variable ID fails with ERR_INV_CONTEXT. Nothing
// that can miss the cache may be added here, since a rerun would no longer find the expression it
// had freed.
void do_dispose(Command *cmd, Result *) {
    Expression *e = cmd->id.rfind("EXPR", 0) == 0 ? find_stored(cmd->id) : nullptr;
    if (e == nullptr)
        exception(ERR_INV_CONTEXT);
    free_expression(e);
}

// Writes directly to the channel, so it may run only once the outcome is final. The order of the
// fields is part of the protocol and differs between the commands.
void write_reply(Channel *c, Command *cmd, Result *r) {
    OutputStream *out = &c->out;
    write_stringz(out, "R");
    write_stringz(out, cmd->token.c_str());
    switch (cmd->kind) {
    case CMD_GET_CONTEXT:
    case CMD_CREATE:
    case CMD_CREATE_IN_SCOPE:
        write_errno(out, r->error);
        if (r->error == 0 && r->have_context)
            write_context(out, &r->context);
        else
            write_string(out, "null");
        write_stream(out, 0);
        break;
    case CMD_GET_CHILDREN:
        write_errno(out, r->error);
        write_stream(out, '[');
        for (size_t i = 0; i < r->children.size(); i++) {
            if (i > 0)
                write_stream(out, ',');
            json_write_string(out, r->children[i].c_str());
        }
        write_stream(out, ']');
        write_stream(out, 0);
        break;
    case CMD_EVALUATE:
        // Evaluate puts the data before the error and the value object after it, unlike the other
        // replies, which start with the error.
        if (r->error == 0 && r->bytes != nullptr)
            json_write_binary(out, r->bytes, r->bytes_size);
        else
            write_string(out, "null");
        write_stream(out, 0);
        write_errno(out, r->error);
        if (r->have_value)
            write_value_object(out, &r->value, r->scope);
        else
            write_string(out, "null");
        write_stream(out, 0);
        break;
    case CMD_ASSIGN:
    case CMD_DISPOSE:
        write_errno(out, r->error);
        break;
    }
    write_stream(out, MARKER_EOM);
}

// Decides for reruns in run_client, so it must agree with what the command handlers pass to start.
bool takes_run_ctrl_lock(CommandKind kind) {
    return kind == CMD_CREATE || kind == CMD_CREATE_IN_SCOPE || kind == CMD_EVALUATE ||
           kind == CMD_ASSIGN;
}

void run_client(void *args) {
    Command *cmd = *static_cast<Command **>(args);
    // Run control cannot resume a thread for an injected call while this command holds its
    // lock, so a command that waits for such a call gave it up; it holds it again for each run.
    if (takes_run_ctrl_lock(cmd->kind) && !cmd->run_ctrl_locked) {
        run_ctrl_lock();
        cmd->run_ctrl_locked = true;
    }
    // The result is dropped on purpose: it clears a wait left from before, so that the second call
    // below reports only on this run.
    func_call_take_wait();
    // Starts empty on every run, so nothing from a run that ended in a cache miss reaches the
    // reply.
    Result r{};
    Trap trap{};
    if (!trap_run(&trap, [&] {
            switch (cmd->kind) {
            case CMD_GET_CONTEXT: do_get_context(cmd, &r); break;
            case CMD_GET_CHILDREN: do_get_children(cmd, &r); break;
            case CMD_CREATE:
            case CMD_CREATE_IN_SCOPE: do_create(cmd, &r); break;
            case CMD_EVALUATE: do_evaluate(cmd, &r); break;
            case CMD_ASSIGN: do_assign(cmd, &r); break;
            case CMD_DISPOSE: do_dispose(cmd, &r); break;
            }
        })) {
        r.error = trap.error;
    }
    // This run started waiting for an injected call. Keeping the lock would stop the thread from
    // running that call, and the wait would never end.
    if (func_call_take_wait() && cmd->run_ctrl_locked) {
        cmd->run_ctrl_locked = false;
        run_ctrl_unlock();
    }
    // A miss recorded in this run raises here: the client waits and runs again from the start.
    cache_exit();
    // From here on the run is final. Storing, replying and releasing happen after cache_exit so
    // that they are done once, however many runs it took.
    Channel *c = cmd->channel;
    bool is_create = cmd->kind == CMD_CREATE || cmd->kind == CMD_CREATE_IN_SCOPE;
    // On a closed channel the new expression is dropped too: on_channel_close has already passed,
    // so nothing would free it later.
    if (!is_channel_closed(c)) {
        if (is_create && r.error == 0 && r.have_context) {
            // Stored before the reply is written, so the ID is valid by the time the client can
            // use it.
            auto *e = new Expression(r.context);
            store_expression(e);
        }
        write_reply(c, cmd, &r);
    }
    // Reached for a closed channel as well, since the locks must be released in any case. cmd is
    // deleted by this call.
    command_done(cmd);
}

void run_command(Command *cmd) {
    // The argument is the pointer and not the Command, so reruns see the changes that earlier runs
    // made to its flags.
    cache_enter(run_client, cmd->channel, &cmd, sizeof(cmd));
}

// --- Argument readers: everything is read before anything is locked or allocated, so that a
// malformed message (which closes the channel) leaves nothing behind.

std::string read_string_arg(InputStream *inp) {
    // A JSON null is read as an empty string. The zero that ends each argument is consumed here,
    // so callers only test for the end of the message.
    char *s = json_read_alloc_string(inp);
    std::string r = s != nullptr ? s : "";
    loc_free(s);
    json_test_char(inp, 0);
    return r;
}

Command *new_command(const char *token, Channel *c, CommandKind kind) {
    // Value-initialised, so the flags start false, addr starts at 0 and the strings are empty.
    auto *cmd = new Command{};
    cmd->kind = kind;
    cmd->channel = c;
    cmd->token = token;
    return cmd;
}

void start(Command *cmd, bool queued, bool lock_run_ctrl) {
    // The lock is taken before queueing, so a command that waits in the FIFO already keeps run
    // control from resuming the target.
    if (lock_run_ctrl) {
        run_ctrl_lock();
        cmd->run_ctrl_locked = true;
    }
    if (queued)
        enqueue(cmd);
    else
        run_command(cmd);
}

// Runs at once and not through the FIFO, so its reply may overtake those of queued commands sent
// earlier on the same channel.
void command_get_context(const char *token, Channel *c) {
    std::string id = read_string_arg(&c->inp);
    json_test_char(&c->inp, MARKER_EOM);
    Command *cmd = new_command(token, c, CMD_GET_CONTEXT);
    cmd->id = id;
    start(cmd, false, false);
}

void command_get_children(const char *token, Channel *c) {
    std::string id = read_string_arg(&c->inp);
    json_test_char(&c->inp, MARKER_EOM);
    Command *cmd = new_command(token, c, CMD_GET_CHILDREN);
    cmd->id = id;
    start(cmd, false, false);
}

void command_create(const char *token, Channel *c) {
    std::string parent = read_string_arg(&c->inp);
    std::string language = read_string_arg(&c->inp);
    std::string script = read_string_arg(&c->inp);
    json_test_char(&c->inp, MARKER_EOM);
    Command *cmd = new_command(token, c, CMD_CREATE);
    cmd->id = parent;
    cmd->language = language;
    cmd->script = script;
    start(cmd, true, takes_run_ctrl_lock(cmd->kind));
}

struct ScopeArgs {
    std::string ctx_id;
    uint64_t addr;
    std::string language;
};

// Members may come in any order. Missing ones keep the empty string or 0 of the zeroed ScopeArgs,
// and unknown ones are skipped, so that a client may send more.
void read_scope_member(InputStream *inp, const char *name, void *arg) {
    auto *s = static_cast<ScopeArgs *>(arg);
    if (strcmp(name, "ContextID") == 0) {
        char *id = json_read_alloc_string(inp);
        s->ctx_id = id != nullptr ? id : "";
        loc_free(id);
    } else if (strcmp(name, "Address") == 0) {
        s->addr = json_read_uint64(inp);
    } else if (strcmp(name, "Language") == 0) {
        char *l = json_read_alloc_string(inp);
        s->language = l != nullptr ? l : "";
        loc_free(l);
    } else {
        json_skip_object(inp);
    }
}

void command_create_in_scope(const char *token, Channel *c) {
    ScopeArgs scope{};
    json_read_struct(&c->inp, read_scope_member, &scope);
    json_test_char(&c->inp, 0);
    std::string script = read_string_arg(&c->inp);
    json_test_char(&c->inp, MARKER_EOM);
    Command *cmd = new_command(token, c, CMD_CREATE_IN_SCOPE);
    cmd->id = scope.ctx_id;
    cmd->addr = scope.addr;
    cmd->language = scope.language;
    cmd->script = script;
    start(cmd, true, true);
}

void command_evaluate(const char *token, Channel *c) {
    std::string id = read_string_arg(&c->inp);
    json_test_char(&c->inp, MARKER_EOM);
    Command *cmd = new_command(token, c, CMD_EVALUATE);
    cmd->id = id;
    start(cmd, true, true);
}

void command_assign(const char *token, Channel *c) {
    std::string id = read_string_arg(&c->inp);
    size_t size = 0;
    char *data = json_read_alloc_binary(&c->inp, &size);
    // Copied into the command, because the data must outlive this handler while the command waits
    // in the queue or runs again.
    std::vector<uint8_t> bytes(data, data + size);
    loc_free(data);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    Command *cmd = new_command(token, c, CMD_ASSIGN);
    cmd->id = id;
    cmd->bytes = std::move(bytes);
    start(cmd, true, true);
}

void command_dispose(const char *token, Channel *c) {
    std::string id = read_string_arg(&c->inp);
    json_test_char(&c->inp, MARKER_EOM);
    Command *cmd = new_command(token, c, CMD_DISPOSE);
    cmd->id = id;
    // Queued, so that an evaluate or assign sent earlier on this channel still finds the
    // expression. The target is not accessed, so no run-control lock is needed.
    start(cmd, true, false);
}

void on_channel_close(Channel *c) {
    LINK *l = expressions.next;
    while (l != &expressions) {
        Expression *e = link_all2exp(l);
        // Advanced first, because free_expression deletes the record that holds the link.
        l = l->next;
        if (e->channel == c)
            free_expression(e);
    }
}

RunControlEventListener run_ctrl_listener = {
    .context_intercepted = context_intercepted,
    .context_released = nullptr,
};

} // namespace

void ini_expressions_service(Protocol *p) {
    // Handlers are registered for each protocol, but the lists, the listeners and the channel
    // extension are set up once; a second list_init would lose the stored expressions.
    if (!initialised) {
        initialised = true;
        add_run_control_event_listener(&run_ctrl_listener, nullptr);
        list_init(&expressions);
        // Every bucket needs this before the first lookup: find_stored walks until it is back at
        // the head, which a zeroed head would never satisfy.
        for (LINK &b : id2exp)
            list_init(&b);
        channel_ext_offset = channel_extension(sizeof(ChannelExtension));
        add_channel_close_listener(on_channel_close);
        ini_func_calls();
    }
    add_command_handler(p, EXPRESSIONS, "getContext", command_get_context);
    add_command_handler(p, EXPRESSIONS, "getChildren", command_get_children);
    add_command_handler(p, EXPRESSIONS, "create", command_create);
    add_command_handler(p, EXPRESSIONS, "createInScope", command_create_in_scope);
    add_command_handler(p, EXPRESSIONS, "evaluate", command_evaluate);
    add_command_handler(p, EXPRESSIONS, "assign", command_assign);
    add_command_handler(p, EXPRESSIONS, "dispose", command_dispose);
}
