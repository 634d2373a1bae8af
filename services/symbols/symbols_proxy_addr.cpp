// The address records of the proxy symbol reader: symbol files ("getSymFileInfo"), frame rules
// ("findFrameProps", else "findFrameInfo"), address information ("getAddressInfo") and symbol
// locations ("getLocationInfo"), on the request pattern of symbols_proxy.cpp.
#include <cerrno>
#include <cstring>

#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/loc_expr.h"
#include "framework/myalloc.h"
#include "services/symbols/line_numbers_service.h"
#include "services/symbols/symbols_proxy_records.h"

namespace proxy_records {

namespace {

// --- Address records: the lookup shared by files, frame rules, address information and
// --- locations.

template <typename Match> Record *find_in(SymbolsCache *c, int table, unsigned b, Match &&match) {
    // The bucket is a ring closed by its head, so an empty bucket has head->next equal to head and
    // yields NULL. When several records match, the first in the ring wins.
    LINK *head = &c->tables[table][b];
    for (LINK *l = head->next; l != head; l = l->next) {
        if (match(bucket2rec(l)))
            return bucket2rec(l);
    }
    return nullptr;
}

// Whether a is in [start, start + size); a range past the top of the address space ends there.
bool in_range(uint64_t a, uint64_t start, uint64_t size) {
    // Testing a >= start first keeps a - start from wrapping, and start + size is not computed
    // because it could overflow. With start 0x1000 and size 0x10, 0x100f is inside and 0x1010 is
    // not; a size of 0 matches nothing.
    return a >= start && a - start < size;
}

// Raises a found record's error, parks on one in flight.
Record *answered(Record *r) {
    // The pending test comes first because a record in flight has no answer to return yet. The
    // parked client is run again after the reply and repeats its whole query, so the code before a
    // lookup must be repeatable.
    if (r->pending != nullptr)
        cache_wait(&r->cache);
    if (r->error != nullptr)
        exception(set_error_report_errno(r->error));
    return r;
}

// The address set here is what ask_at sends, and the reply handlers fall back on it when a reply
// gives no usable range.
Record *new_address_record(SymbolsCache *c, int table, unsigned b, DebugContext *ctx,
                           uint64_t addr) {
    Record *r = new_record(c, table, b, ctx, FLUSH_MM);
    r->addr = addr;
    return r;
}

// Whether a query that may answer "nothing known" can ask the peer.
bool can_ask_quietly(const SymbolsCache *c) {
    return c->service_available && !is_channel_closed(c->channel);
}

// Sends cmd(context ID, address) for r and parks the running client on it.
[[noreturn]] void ask_at(Record *r, const char *cmd, ReplyHandlerCB cb) {
    // The caller must have filled in every field that lookups match on before this call, because
    // control does not come back: end_command leaves by parking the client. The order of the
    // arguments, context ID and then address, is part of the command's format.
    OutputStream *out = start_command(r->owner_cache->channel, cmd, cb, r, &r->pending);
    arg_string(out, r->ctx->id);
    arg_uint64(out, r->addr);
    end_command(out, r);
}

// --- Symbol files. ---

void read_file_member(InputStream *inp, const char *name, void *arg) {
    // Members are accepted in any order and unknown ones are skipped, so a peer may send more than
    // is read here.
    auto *r = static_cast<Record *>(arg);
    if (strcmp(name, "Addr") == 0) {
        r->file.addr = json_read_uint64(inp);
    } else if (strcmp(name, "Size") == 0) {
        r->file.size = json_read_uint64(inp);
    } else if (strcmp(name, "FileName") == 0) {
        // The old text is freed in case the member comes twice, and the field is cleared before
        // the read. If the read raises, the record then holds NULL and not a freed pointer that
        // would be freed again with it.
        loc_free(const_cast<char *>(r->file.file_name));
        r->file.file_name = nullptr;
        r->file.file_name = json_read_alloc_string(inp);
    } else if (strcmp(name, "FileError") == 0) {
        const int err = read_error_object(inp);
        // The first file error is kept as a report, since an errno code does not outlast the
        // current use. It describes the file and is kept apart from r->error, which fails the
        // query itself.
        if (err != 0 && r->file_error == nullptr)
            r->file_error = get_error_report(err);
    } else if (strcmp(name, "DynLoader") == 0) {
        r->file.dyn_loader = json_read_boolean(inp);
    } else {
        json_skip_object(inp);
    }
}

void file_reply(Channel *ch, void *arg, int error) {
    auto *r = static_cast<Record *>(arg);
    // With pending cleared, later lookups treat the record as answered and no longer park on it.
    r->pending = nullptr;
    // A peer that has no such command knows no files: no record, no error.
    if (error == ERR_INV_COMMAND)
        error = 0;
    else
        error = read_reply(ch, error, [&](InputStream *inp) {
            json_read_struct(inp, read_file_member, r);
            end_field(inp);
            return 0;
        });
    finish_reply(r, error, &r->error);
}

// The record for addr in ctx, NULL when the peer lacks "Symbols".
Record *lookup_file(DebugContext *ctx, uint64_t addr) {
    SymbolsCache *c = get_symbols_cache();
    // The bucket depends on the context alone. Records are matched by address range, so an address
    // in the hash would send two addresses of one file to different buckets and miss the shared
    // record.
    const unsigned b = static_cast<unsigned>(ctx_hash(ctx) % BUCKETS);
    // The exact address is accepted besides the range because a reply may carry no range, or one
    // without the address asked for. Without that test the re-run client would not find its own
    // answer and would send the command again and again.
    Record *r = find_in(c, T_FILE, b, [&](Record *x) {
        return x->ctx == ctx && (x->addr == addr || in_range(addr, x->file.addr, x->file.size));
    });
    if (r == nullptr) {
        if (!can_ask_quietly(c))
            return nullptr;
        ask_at(new_address_record(c, T_FILE, b, ctx, addr), "getSymFileInfo", file_reply);
    }
    return answered(r);
}

} // namespace

// The result of trapped is dropped, so the answer is 0 both when no file is known at addr and when
// the lookup raised an error.
int proxy_reader_is_valid(DebugContext *ctx, uint64_t addr) {
    int valid = 0;
    trapped([&] {
        Record *r = lookup_file(ctx, addr);
        valid = r != nullptr && r->file.file_name != nullptr;
    });
    return valid;
}

int proxy_get_symbol_file_info(DebugContext *ctx, uint64_t addr, SymbolFileInfo **info) {
    *info = nullptr;
    return trapped([&] {
        Record *r = lookup_file(ctx, addr);
        // A record without a name, a file error and a size says that nothing is mapped there. The
        // caller then gets a NULL info and success, the same as when the peer cannot be asked.
        if (r == nullptr ||
            (r->file.file_name == nullptr && r->file_error == nullptr && r->file.size == 0))
            return;
        // A copy is handed out because file_error must be an error code made for this call from
        // the stored report. The copy is shallow: file_name still belongs to the record.
        auto *copy = static_cast<SymbolFileInfo *>(tmp_alloc(sizeof(SymbolFileInfo)));
        *copy = r->file;
        copy->file_error = set_error_report_errno(r->file_error);
        *info = copy;
    });
}

namespace {

// --- Address information. ---

void read_addr_member(InputStream *inp, const char *name, void *arg) {
    auto *r = static_cast<Record *>(arg);
    if (strcmp(name, "Addr") == 0) {
        r->range_addr = json_read_uint64(inp);
    } else if (strcmp(name, "Size") == 0) {
        r->range_size = json_read_uint64(inp);
    } else if (strcmp(name, "ISA") == 0) {
        // Freed and cleared before the read for the same reason as FileName: a second ISA member
        // must not leak the first, and a raising read must not leave a dangling pointer.
        loc_free(r->isa);
        r->isa = nullptr;
        r->isa = json_read_alloc_string(inp);
    } else if (strcmp(name, "PLT") == 0) {
        r->plt = json_read_uint64(inp);
    } else {
        json_skip_object(inp);
    }
}

// Address 0 with size 0 stands for the whole address space, while a nonzero address with size 0
// covers nothing. Comparing with size - 1 is done only for a nonzero size. For address 0 and size
// 0x1000, 0xfff is covered and 0x1000 is not.
bool addr_info_covers(const Record *r, uint64_t a) {
    if (r->range_addr != 0)
        return r->range_size != 0 && a >= r->range_addr && a - r->range_addr <= r->range_size - 1;
    return r->range_size == 0 || a <= r->range_size - 1;
}

void addr_info_reply(Channel *ch, void *arg, int error) {
    auto *r = static_cast<Record *>(arg);
    r->pending = nullptr;
    error = read_reply(ch, error, [&](InputStream *inp) {
        // Members the peer leaves out keep what lookup_addr_info put there, so a reply without
        // Addr and Size describes just the one address asked for.
        json_read_struct(inp, read_addr_member, r);
        end_field(inp);
        return 0;
    });
    // For address 0xfffffffffffff000 and size 0x2000 the last byte wraps to 0xfff, below the
    // start, so the size is cut to 0 - address = 0x1000. This comes before the coverage test,
    // which works on the final range. A range that starts at 0 cannot wrap.
    if (error == 0) {
        // A range past the top of the address space ends there.
        if (r->range_size != 0 && r->range_addr + (r->range_size - 1) < r->range_addr)
            r->range_size = 0 - r->range_addr;
        // A range without the requested address is turned into an error. Stored as it is, the
        // record would not be found by the re-run query, which would then send the same command
        // once more.
        if (!addr_info_covers(r, r->addr))
            error = set_errno(ERR_OTHER, "Invalid reply of getAddressInfo command");
    }
    if (error != 0) {
        // An error answers only the address asked for, never the whole context.
        r->range_addr = r->addr;
        r->range_size = 1;
    }
    finish_reply(r, error, &r->error);
}

// A second query for the same address finds the record in flight and parks on it. A query for
// another address sends its own command meanwhile, even if both turn out to lie in one range.
Record *lookup_addr_info(DebugContext *ctx, uint64_t addr) {
    SymbolsCache *c = get_symbols_cache();
    const unsigned b = static_cast<unsigned>(ctx_hash(ctx) % BUCKETS);
    Record *r = find_in(c, T_ADDR_INFO, b,
                        [&](Record *x) { return x->ctx == ctx && addr_info_covers(x, addr); });
    if (r == nullptr) {
        if (!can_ask_quietly(c))
            return nullptr;
        r = new_address_record(c, T_ADDR_INFO, b, ctx, addr);
        // Until the reply the record covers only the address asked for.
        r->range_addr = addr;
        r->range_size = 1;
        ask_at(r, "getAddressInfo", addr_info_reply);
    }
    return answered(r);
}

} // namespace

// Returns 0 when the peer gives no PLT address, when it cannot be asked and when the lookup
// raises; the result of trapped is not passed on.
uint64_t proxy_is_plt_section(DebugContext *ctx, uint64_t addr) {
    uint64_t plt = 0;
    trapped([&] {
        Record *r = lookup_addr_info(ctx, addr);
        plt = r != nullptr ? r->plt : 0;
    });
    return plt;
}

// When nothing is known the call succeeds with a NULL isa and an empty range. The isa text is the
// record's own and must not be freed or kept by the caller.
int proxy_get_context_isa(DebugContext *ctx, uint64_t ip, const char **isa, uint64_t *range_addr,
                          uint64_t *range_size) {
    return trapped([&] {
        Record *r = lookup_addr_info(ctx, ip);
        *isa = r != nullptr ? r->isa : nullptr;
        *range_addr = r != nullptr ? r->range_addr : 0;
        *range_size = r != nullptr ? r->range_size : 0;
    });
}

namespace {

// --- Frame rules. ---

// Scratch of one frame-rules reply: the register error to report when the reply has none.
struct FrameRead {
    Record *r;
    // Zero means no error so far. Register errors are collected here and not raised at once, so
    // that the rest of the reply is still read from the stream.
    int reg_error;
};

// Reads one command list and turns it into a rule for reg; a NULL reg is used for the frame
// pointer rule. An empty list yields NULL, meaning no rule. Otherwise the command array passes
// from the local list to the rule, which is why the list is not freed on that path.
StackTracingCommands *commands_rule(InputStream *inp, RegisterDefinition *reg, int *reg_error) {
    SymbolsCommandList l;
    read_commands(inp, &l, reg_error);
    if (l.cnt == 0) {
        symbols_free_commands(&l);
        return nullptr;
    }
    auto *c = static_cast<StackTracingCommands *>(loc_alloc_zero(sizeof(StackTracingCommands)));
    c->reg = reg;
    c->cmds = l.cmds;
    c->cmds_cnt = l.cnt;
    c->cmds_max = l.max;
    return c;
}

// Appends to a rule array that grows by 16 entries (its capacity is the count rounded up).
template <typename T> void append(T ***buf, int *cnt, T *item) {
    // The array has no stored capacity: it is enlarged when the count is 0, 16, 32 and so on, to
    // 16, 32 and 48 entries. This holds only while entries are added one at a time through this
    // function; removing one would break the rule.
    constexpr int GROW = 16;
    if (*cnt % GROW == 0)
        *buf = static_cast<T **>(
            loc_realloc(*buf, sizeof(T *) * (static_cast<size_t>(*cnt) + GROW))); // NOLINT
    (*buf)[(*cnt)++] = item;
}

// The first failure is the one kept. NULL tells the caller to go on without the register, so a
// JSON null ID or an unknown one does not stop the parsing.
RegisterDefinition *register_of(const char *id, int *reg_error) {
    DebugContext *ctx = nullptr;
    int frame = 0;
    RegisterDefinition *def = nullptr;
    if (id == nullptr || id2register(id, &ctx, &frame, &def) < 0) {
        if (*reg_error == 0)
            *reg_error = id == nullptr ? ERR_INV_CONTEXT : errno;
        return nullptr;
    }
    return def;
}

void read_reg_member(InputStream *inp, const char *name, void *arg) {
    auto *f = static_cast<FrameRead *>(arg);
    RegisterDefinition *reg = register_of(name, &f->reg_error);
    StackTracingCommands *c = commands_rule(inp, reg, &f->reg_error);
    // The commands of an unknown register still had to be read to move the stream past them. The
    // rule is then freed, since a register rule without its register is of no use.
    if (c != nullptr && reg == nullptr) {
        free_commands(c);
        c = nullptr;
    }
    if (c != nullptr)
        append(&f->r->frame_info.regs, &f->r->frame_info.reg_cnt, c);
}

struct CallRead {
    FrameRead *f;
    StackTracingCallParam *p;
};

void read_call_member(InputStream *inp, const char *name, void *arg) {
    auto *c = static_cast<CallRead *>(arg);
    StackTracingCallParam *p = c->p;
    if (strcmp(name, "CodeAddr") == 0) {
        p->code_addr = json_read_uint64(inp);
    } else if (strcmp(name, "CodeSize") == 0) {
        p->code_size = json_read_uint64(inp);
    } else if (strcmp(name, "Reg") == 0) {
        // The ID is needed just for the lookup. The parameter keeps the definition that was found,
        // so the text can be freed at once.
        char *id = json_read_alloc_string(inp);
        p->reg = register_of(id, &c->f->reg_error);
        loc_free(id);
    } else if (strcmp(name, "Value") == 0) {
        // A repeated Value replaces the earlier list. The parameter is cleared before
        // read_commands, so that a raise there does not leave it pointing to commands already
        // freed.
        SymbolsCommandList l = {p->cmds, p->cmds_cnt, p->cmds_max};
        symbols_free_commands(&l);
        p->cmds = nullptr;
        p->cmds_cnt = p->cmds_max = 0;
        read_commands(inp, &l, &c->f->reg_error);
        p->cmds = l.cmds;
        p->cmds_cnt = l.cnt;
        p->cmds_max = l.max;
    } else {
        json_skip_object(inp);
    }
}

void read_call(InputStream *inp, void *arg) {
    auto *f = static_cast<FrameRead *>(arg);
    auto *p = static_cast<StackTracingCallParam *>(loc_alloc_zero(sizeof(StackTracingCallParam)));
    // Listed first, so that what was read is freed with the record when the rest raises.
    append(&f->r->frame_info.params, &f->r->frame_info.param_cnt, p);
    CallRead c = {f, p};
    json_read_struct(inp, read_call_member, &c);
}

void read_inlined_member(InputStream *inp, const char *name, void *arg) {
    auto *s = static_cast<StackTracingInlinedSubroutine *>(arg);
    if (strcmp(name, "ID") == 0) {
        loc_free(s->sym_id);
        s->sym_id = nullptr;
        s->sym_id = json_read_alloc_string(inp);
    } else if (strcmp(name, "Area") == 0) {
        // The texts of an earlier Area have to go first, because the next call zeroes the area and
        // the pointers to them would be lost.
        loc_free(const_cast<char *>(s->area.file));
        loc_free(const_cast<char *>(s->area.directory));
        // read_code_area zeroes the area first; its texts are kept by the area even when it
        // raises, so they are freed with the record.
        read_code_area(inp, &s->area);
    } else {
        json_skip_object(inp);
    }
}

void read_inlined(InputStream *inp, void *arg) {
    auto *f = static_cast<FrameRead *>(arg);
    auto *s = static_cast<StackTracingInlinedSubroutine *>(
        loc_alloc_zero(sizeof(StackTracingInlinedSubroutine)));
    // Added to the record before its members are read, as in read_call, so that a raise halfway
    // leaves it owned by the record.
    append(&f->r->frame_info.subs, &f->r->frame_info.sub_cnt, s);
    json_read_struct(inp, read_inlined_member, s);
}

void read_props_member(InputStream *inp, const char *name, void *arg) {
    auto *f = static_cast<FrameRead *>(arg);
    StackTracingInfo *info = &f->r->frame_info;
    if (strcmp(name, "CodeAddr") == 0) {
        info->addr = json_read_uint64(inp);
    } else if (strcmp(name, "CodeSize") == 0) {
        info->size = json_read_uint64(inp);
    } else if (strcmp(name, "FP") == 0) {
        free_commands(info->fp);
        info->fp = nullptr;
        info->fp = commands_rule(inp, nullptr, &f->reg_error);
    } else if (strcmp(name, "Regs") == 0) {
        json_read_struct(inp, read_reg_member, f);
    } else if (strcmp(name, "Calls") == 0) {
        json_read_array(inp, read_call, f);
    } else if (strcmp(name, "Inlined") == 0) {
        json_read_array(inp, read_inlined, f);
    } else {
        json_skip_object(inp);
    }
}

void frame_reply(Channel *ch, void *arg, int error) {
    auto *r = static_cast<Record *>(arg);
    r->pending = nullptr;
    FrameRead f = {r, 0};
    StackTracingInfo *info = &r->frame_info;
    error = read_reply(ch, error, [&](InputStream *inp) {
        // sent_props tells which command was sent, as the two replies differ in form.
        // findFrameProps returns a single object with named members; findFrameInfo returns four
        // separate fields in fixed order: address, size, frame pointer rule and register rules.
        if (r->sent_props) {
            json_read_struct(inp, read_props_member, &f);
            end_field(inp);
        } else {
            info->addr = json_read_uint64(inp);
            end_field(inp);
            info->size = json_read_uint64(inp);
            end_field(inp);
            info->fp = commands_rule(inp, nullptr, &f.reg_error);
            end_field(inp);
            json_read_struct(inp, read_reg_member, &f);
            end_field(inp);
        }
        // A register error is reported after the whole reply has been read, and it then fails the
        // record just as an error from the peer would.
        return f.reg_error;
    });
    // A range of size 0 matches no address in the lookup, so the answer, or the error, is tied to
    // the one address asked for. The re-run query then finds it and does not ask again.
    if (error != 0 || info->size == 0) {
        info->addr = r->addr;
        info->size = 1;
    }
    finish_reply(r, error, &r->error);
}

} // namespace

int proxy_get_stack_tracing_info(DebugContext *ctx, uint64_t ip, StackTracingInfo **info) {
    *info = nullptr;
    return trapped([&] {
        SymbolsCache *c = get_symbols_cache();
        const unsigned b = static_cast<unsigned>(ctx_hash(ctx) % BUCKETS);
        Record *r = nullptr;
        // For example, a peer without findFrameProps answers with ERR_INV_COMMAND. The re-run
        // query finds that record, sets no_frame_props, drops the record and searches again; with
        // nothing left it sends findFrameInfo. If that is refused too, both flags are set and the
        // query ends with a NULL info and no error. The flags sit in the channel's cache, so later
        // queries skip a refused command.
        for (;;) {
            r = find_in(c, T_FRAME, b, [&](Record *x) {
                return x->ctx == ctx && in_range(ip, x->frame_info.addr, x->frame_info.size);
            });
            // Records that are in flight, answered or failed for another reason end the loop and
            // are left to answered(). Each further pass has dropped a record, so the loop ends.
            if (r == nullptr || r->error == nullptr || r->pending != nullptr ||
                get_error_code(set_error_report_errno(r->error)) != ERR_INV_COMMAND)
                break;
            // The peer does not know the command that made this record: ask the other one.
            if (r->sent_props)
                c->no_frame_props = 1;
            else
                c->no_frame_info = 1;
            drop_record(r);
        }
        if (r == nullptr) {
            if (!can_ask_quietly(c) || (c->no_frame_props && c->no_frame_info))
                return;
            r = new_address_record(c, T_FRAME, b, ctx, ip);
            // The choice is stored in the record because the flag may change before the reply
            // arrives, and frame_reply must parse by the command really sent.
            r->sent_props = !c->no_frame_props;
            r->frame_info.addr = ip;
            r->frame_info.size = 1;
            ask_at(r, r->sent_props ? "findFrameProps" : "findFrameInfo", frame_reply);
        }
        answered(r);
        // A record without a frame pointer rule counts as no information. The caller gets a
        // pointer into the record, not a copy, so it must neither change nor free it.
        if (r->frame_info.fp != nullptr)
            *info = &r->frame_info;
    });
}

namespace {

// --- Locations. ---

void read_discriminant(InputStream *inp, void *arg) {
    auto *r = static_cast<Record *>(arg);
    DiscriminantRange d = {};
    if (json_peek(inp) == '{') {
        json_read_struct(
            inp,
            [](InputStream *in, const char *name, void *a) {
                auto *x = static_cast<DiscriminantRange *>(a);
                if (strcmp(name, "X") == 0)
                    x->x = json_read_int64(in);
                else if (strcmp(name, "Y") == 0)
                    x->y = json_read_int64(in);
                else
                    json_skip_object(in);
            },
            &d);
    } else {
        // A plain number stands for a range of one value: 5 becomes X = 5 and Y = 5.
        d.x = d.y = json_read_int64(inp);
    }
    // Bounds the memory a peer can make the record take. The check comes before the array grows,
    // so the entries already stored stay valid and owned by the record.
    if (r->loc.discr_cnt == SYMBOLS_MAX_COMMANDS)
        exception(ERR_BUFFER_OVERFLOW);
    r->loc.discr_lst = static_cast<DiscriminantRange *>(
        loc_realloc(r->loc.discr_lst, sizeof(DiscriminantRange) * (r->loc.discr_cnt + 1)));
    // The count goes up after the reallocation and the store, so it covers only entries that are
    // filled in.
    r->loc.discr_lst[r->loc.discr_cnt++] = d;
}

struct LocationRead {
    Record *r;
    int reg_error;
};

void read_location_member(InputStream *inp, const char *name, void *arg) {
    auto *lr = static_cast<LocationRead *>(arg);
    LocationInfo *loc = &lr->r->loc;
    if (strcmp(name, "ArgCnt") == 0) {
        loc->args_cnt = static_cast<int>(json_read_long(inp));
    } else if (strcmp(name, "CodeAddr") == 0) {
        loc->code_addr = json_read_uint64(inp);
    } else if (strcmp(name, "CodeSize") == 0) {
        loc->code_size = json_read_uint64(inp);
    } else if (strcmp(name, "BigEndian") == 0) {
        loc->big_endian = json_read_boolean(inp);
    } else if (strcmp(name, "ValueCmds") == 0) {
        SymbolsCommandList l = {loc->value_cmds, loc->value_cmds_cnt, loc->value_cmds_max};
        // Same order as for the Value of a call parameter: free, clear, read, store. The record
        // does not hold a freed list while read_commands can raise.
        symbols_free_commands(&l);
        loc->value_cmds = nullptr;
        loc->value_cmds_cnt = loc->value_cmds_max = 0;
        read_commands(inp, &l, &lr->reg_error);
        loc->value_cmds = l.cmds;
        loc->value_cmds_cnt = l.cnt;
        loc->value_cmds_max = l.max;
    } else if (strcmp(name, "Discriminant") == 0) {
        json_read_array(inp, read_discriminant, lr->r);
    } else {
        json_skip_object(inp);
    }
}

void location_reply(Channel *ch, void *arg, int error) {
    auto *r = static_cast<Record *>(arg);
    r->pending = nullptr;
    LocationRead lr = {r, 0};
    error = read_reply(ch, error, [&](InputStream *inp) {
        json_read_struct(inp, read_location_member, &lr);
        end_field(inp);
        return lr.reg_error;
    });
    finish_reply(r, error, &r->error);
}

} // namespace

int proxy_get_location_info(const Symbol *sym, LocationInfo **info) {
    *info = nullptr;
    return trapped([&] {
        // Reading the symbol's properties can itself park the client or raise, in which case no
        // location record has been created yet.
        Record *s = symbol_props(sym, PROPS_OTHER);
        DebugContext *owner = s->owner;
        if (owner == nullptr)
            exception(ERR_INV_CONTEXT);
        // Symbols without a frame keep 0 here. For the others the location may depend on where the
        // frame is executing, so its program counter selects the record.
        uint64_t ip = 0;
        if (s->frame != STACK_NO_FRAME) {
            StackFrame *frame = nullptr;
            if (symbols_get_frame_info(owner, s->frame, &frame) < 0 ||
                read_reg_value(frame, get_PC_definition(owner), &ip) < 0)
                exception(errno);
        }
        SymbolsCache *c = get_symbols_cache();
        const unsigned b = text_hash(s->id);
        // A code size of 0 means that the location holds at every address. Otherwise one symbol
        // may have several records, one for each code range, told apart by the program counter.
        Record *r = find_in(c, T_LOCATION, b, [&](Record *x) {
            return x->ctx == owner && strcmp(x->id, s->id) == 0 &&
                   (x->loc.code_size == 0 || in_range(ip, x->loc.code_addr, x->loc.code_size));
        });
        if (r == nullptr) {
            // In contrast to the file, frame and address queries, this one raises an error when
            // the peer cannot be asked.
            check_can_ask(c);
            r = new_address_record(c, T_LOCATION, b, owner, ip);
            // The record needs its own copy of the ID, because s is a separate record that can be
            // dropped earlier. It is set before the command is sent, since end_command does not
            // return.
            r->id = loc_strdup(s->id);
            // ask_at does not fit here: this command takes the symbol ID alone, without a context
            // ID and address.
            OutputStream *out =
                start_command(c->channel, "getLocationInfo", location_reply, r, &r->pending);
            arg_string(out, s->id);
            end_command(out, r);
        }
        answered(r);
        // The caller gets its own copy of the record and the commands: evaluation may change
        // them, the cache must not.
        auto *copy = static_cast<LocationInfo *>(tmp_alloc(sizeof(LocationInfo)));
        *copy = r->loc;
        if (r->loc.value_cmds != nullptr) {
            // The spare entry keeps the allocation above zero bytes when the count is 0. With 2
            // commands, room for 3 is allocated, 2 are copied and the copy's maximum is set to 2.
            const size_t n = sizeof(LocationExpressionCommand) * (r->loc.value_cmds_cnt + 1);
            copy->value_cmds = static_cast<LocationExpressionCommand *>(tmp_alloc(n));
            // The commands are copied byte by byte, so whatever they point to still belongs to the
            // record, as does the discriminant list.
            memcpy(copy->value_cmds, r->loc.value_cmds,
                   sizeof(LocationExpressionCommand) * r->loc.value_cmds_cnt);
            copy->value_cmds_max = copy->value_cmds_cnt;
        }
        *info = copy;
    });
}

} // namespace proxy_records
