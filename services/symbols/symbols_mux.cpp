/*
 * Routes symbol queries to the registered SymbolReader tables. Calls about one symbol take the
 * reader from the start of its record and forward to it. Name searches ask the readers in index
 * order, return the first match and park the others in find_symbol_list, from which
 * find_next_symbol hands out one per call. Address queries pick a reader through choose_reader,
 * except for file information, which goes from reader to reader until one has a record. The reader
 * table, the pending search and the hooks are unlocked static state, and a new search drops the
 * matches still pending from the previous one.
 */
#include "services/symbols/symbols_mux.h"

#include <cerrno>
#include <cstring>

#include "framework/cache.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "services/debug/safe_events.h"

namespace {

// A SymbolID holds the reader index as one digit.
constexpr unsigned max_readers = 10;

SymbolReader **readers;
unsigned reader_cnt;
unsigned max_reader_cnt;

// Pending search: the context of the last search (NULL when none is pending) and one slot per
// reader with that reader's next unreturned match. Temporary memory: the caller finishes its
// find_next_symbol loop within the dispatch turn of the search.
DebugContext *find_symbol_ctx;
Symbol **find_symbol_list;

SymbolsMuxHooks hooks;
// One record shared by all calls that run without the frame hook: a later call overwrites what an
// earlier caller's pointer shows.
StackFrame top_frame_record;

// Both are cleared together, because find_next_symbol reads the list whenever the context is not
// NULL.
void clear_pending() {
    find_symbol_ctx = nullptr;
    find_symbol_list = nullptr;
}

// Zeroed, so the slot of a reader without matches is NULL and find_next_symbol passes over it.
Symbol **new_candidate_list() {
    return static_cast<Symbol **>(tmp_alloc_zero(sizeof(Symbol *) * reader_cnt));
}

// The reader's next match, or NULL when it has none (its error is not reported: the search
// already succeeded).
Symbol *next_of(SymbolReader *r) {
    Symbol *s = nullptr;
    // Saved and put back, so that a reader running out of matches does not leave its error behind
    // a search that succeeded.
    int saved = errno;
    if (r->find_next_symbol(&s) < 0)
        s = nullptr;
    errno = saved;
    return s;
}

int fail(int code) {
    errno = code;
    return -1;
}

int check_context(DebugContext *ctx) {
    if (ctx != nullptr)
        return 0;
    return fail(ERR_INV_CONTEXT);
}

// The address that chooses the reader for a query at frame: -1 the given address, 0 and -2 the
// stopped thread's PC, others the frame's PC minus 1.
int choice_address(DebugContext *ctx, int frame, uint64_t addr, uint64_t *out) {
    if (frame == STACK_NO_FRAME) {
        *out = addr;
        return 0;
    }
    return symbols_frame_pc(ctx, frame, out);
}

// The reader that serves addr: the only one untested, else the first whose validity test
// accepts it. *reader NULL: none. A validity test that missed cached data fails with
// ERR_CACHE_MISS at once, so that the data-cache client waits and runs again.
int choose_reader(DebugContext *ctx, uint64_t addr, SymbolReader **reader) {
    *reader = nullptr;
    // The only reader gets addresses it may not serve as well, so it has to answer for those
    // itself.
    if (reader_cnt == 1) {
        *reader = readers[0];
        return 0;
    }
    for (unsigned i = 0; i < reader_cnt; i++) {
        int valid = readers[i]->reader_is_valid(ctx, addr);
        // Checked before valid is used: an answer given without the data cannot be relied on, and
        // a wrong 0 would pass the address to a later reader.
        if (cache_miss_count() > 0)
            return fail(ERR_CACHE_MISS);
        if (valid) {
            *reader = readers[i];
            return 0;
        }
    }
    return 0;
}

// Rank of a failed file query's error: the gravest one is reported.
int file_error_rank(int err) {
    int code = get_error_code(err);
    if (code == 0)
        return 0;
    if (code == ERR_INV_FORMAT)
        return 1;
    if (code == ENOENT)
        return 2;
    return 3;
}

// Runs search on the readers in index order; search returns 0, or a negative value with errno set.
// Say reader 0 finds A and then B, and reader 1 finds X: *sym becomes A and the list holds B and
// X. find_next_symbol then returns B, finds reader 0 exhausted while refilling its slot, and
// returns X on the call after that.
template <typename Search> int search_readers(DebugContext *ctx, Symbol **sym, Search &&search) {
    *sym = nullptr;
    // Done before the context check, so that even a search that fails leaves no older matches for
    // find_next_symbol.
    clear_pending();
    if (check_context(ctx) < 0)
        return -1;
    // Stays NULL until a reader matches, which makes it the test for nothing found as well.
    Symbol **list = nullptr;
    for (unsigned i = 0; i < reader_cnt; i++) {
        SymbolReader *r = readers[i];
        Symbol *s = nullptr;
        int rc = search(r, &s);
        if (rc < 0) {
            // A reader that does not know the name is passed over. Another error, such as
            // ERR_CACHE_MISS, ends the whole search and withdraws a match already stored in *sym,
            // since the answer would be incomplete.
            if (get_error_code(errno) == ERR_SYM_NOT_FOUND)
                continue;
            *sym = nullptr;
            return -1;
        }
        if (list == nullptr) {
            list = new_candidate_list();
            *sym = s;
            // This reader's first match is already in *sym, so its slot takes the second one.
            list[i] = next_of(r);
        } else {
            // This match has not been returned yet, so it is parked as it is; the reader is asked
            // for its next one when find_next_symbol hands this one out.
            list[i] = s;
        }
    }
    if (list == nullptr)
        return fail(ERR_SYM_NOT_FOUND);
    // Set only after the loop has ended without an error, so an abandoned search leaves nothing
    // pending.
    find_symbol_ctx = ctx;
    find_symbol_list = list;
    return 0;
}

} // namespace

void add_symbols_reader(SymbolReader *reader) {
    if (reader_cnt >= max_readers)
        fatal_error_exit(__FILE__, __LINE__, ERR_BUFFER_OVERFLOW);
    if (reader_cnt >= max_reader_cnt) {
        // Room grows two slots at a time: the first reader makes space for two, the third for
        // four.
        max_reader_cnt += 2;
        readers = static_cast<SymbolReader **>(
            loc_realloc(readers, sizeof(SymbolReader *) * max_reader_cnt));
    }
    // Keeps readers[r->index] == r, which the pending list and the SymbolIDs depend on.
    reader->index = reader_cnt;
    readers[reader_cnt++] = reader;
}

// Copies the pointer at the very start of the record. A reader whose records begin with anything
// else would send the per-symbol calls through a wild table pointer. sym must not be NULL.
SymbolReader *symbol_reader_of(const Symbol *sym) {
    SymbolReader *r;
    memcpy(&r, sym, sizeof r);
    return r;
}

void symbols_mux_set_hooks(const SymbolsMuxHooks *h) {
    if (h->get_frame_info != nullptr)
        hooks.get_frame_info = h->get_frame_info;
    if (h->get_top_frame != nullptr)
        hooks.get_top_frame = h->get_top_frame;
}

int symbols_get_top_frame(DebugContext *ctx) {
    // The hook signals failure with STACK_TOP_FRAME; any nonzero result becomes the -1 that
    // callers expect.
    if (hooks.get_top_frame != nullptr)
        return hooks.get_top_frame(ctx) == 0 ? 0 : -1;
    return is_ctx_stopped(ctx) ? 0 : -1;
}

int symbols_get_frame_info(DebugContext *ctx, int frame, StackFrame **info) {
    // With a hook installed every frame goes to it, the top one included, and the rules below do
    // not apply.
    if (hooks.get_frame_info != nullptr)
        return hooks.get_frame_info(ctx, frame, info);
    if (frame != 0 && frame != STACK_TOP_FRAME)
        return set_errno(ERR_INV_CONTEXT, "No such stack frame"), -1;
    if (!is_ctx_stopped(ctx))
        return -1;
    top_frame_record = StackFrame{};
    top_frame_record.top_frame = 1;
    top_frame_record.context = ctx;
    *info = &top_frame_record;
    return 0;
}

int symbols_frame_pc(DebugContext *ctx, int frame, uint64_t *pc) {
    // The top frame's PC is the instruction about to run, so it is used without the step back that
    // return addresses get.
    if (frame == 0 || frame == STACK_TOP_FRAME) {
        if (!is_ctx_stopped(ctx))
            return -1;
        return get_PC(ctx, pc);
    }
    StackFrame *info = nullptr;
    if (symbols_get_frame_info(ctx, frame, &info) < 0)
        return -1;
    // Take a 5-byte call at 0x1000 that returns to 0x1005. If the call is the last instruction of
    // its function, 0x1005 already belongs to whatever follows, while 0x1004 still lies inside the
    // call. A PC of 0 is kept, because subtracting 1 would wrap to the highest address.
    uint64_t v = 0;
    if (read_reg_value(info, get_PC_definition(ctx), &v) < 0)
        return -1;
    // A return address selects the calling instruction.
    *pc = v == 0 ? 0 : v - 1;
    return 0;
}

int find_symbol_by_name(DebugContext *ctx, int frame, uint64_t ip, const char *name, Symbol **sym) {
    return search_readers(ctx, sym, [&](SymbolReader *r, Symbol **s) {
        return r->find_symbol_by_name(ctx, frame, ip, name, s);
    });
}

int find_symbol_in_scope(DebugContext *ctx, int frame, uint64_t ip, Symbol *scope, const char *name,
                         Symbol **sym) {
    SymbolReader *owner = scope != nullptr ? symbol_reader_of(scope) : nullptr;
    return search_readers(ctx, sym, [&](SymbolReader *r, Symbol **s) {
        // Readers that did not make the scope report not found, which search_readers passes over,
        // so they are not handed a record with a foreign layout.
        if (owner != nullptr && r != owner)
            return fail(ERR_SYM_NOT_FOUND);
        return r->find_symbol_in_scope(ctx, frame, ip, scope, name, s);
    });
}

int find_symbol_by_addr(DebugContext *ctx, int frame, uint64_t addr, Symbol **sym) {
    *sym = nullptr;
    clear_pending();
    if (check_context(ctx) < 0)
        return -1;
    uint64_t choice = 0;
    SymbolReader *r = nullptr;
    // The choice address serves to pick the reader and nothing else; the reader below still
    // receives addr and frame as the caller gave them.
    if (choice_address(ctx, frame, addr, &choice) < 0 || choose_reader(ctx, choice, &r) < 0)
        return -1;
    if (r == nullptr)
        return fail(ERR_SYM_NOT_FOUND);
    if (r->find_symbol_by_addr(ctx, frame, addr, sym) < 0) {
        *sym = nullptr;
        return -1;
    }
    // No other reader was asked, so only the chosen reader's slot can be filled.
    Symbol **list = new_candidate_list();
    list[r->index] = next_of(r);
    find_symbol_ctx = ctx;
    find_symbol_list = list;
    return 0;
}

// Serves the lowest reader index with a filled slot and refills that slot at once, so one reader's
// matches all come out before those of the next.
int find_next_symbol(Symbol **sym) {
    *sym = nullptr;
    if (find_symbol_ctx != nullptr) {
        for (unsigned i = 0; i < reader_cnt; i++) {
            if (find_symbol_list[i] == nullptr)
                continue;
            *sym = find_symbol_list[i];
            find_symbol_list[i] = next_of(readers[i]);
            return 0;
        }
        // All slots are empty: the search is closed, and further calls fail without scanning the
        // list.
        clear_pending();
    }
    return fail(ERR_SYM_NOT_FOUND);
}

int enumerate_symbols(DebugContext *ctx, int frame, EnumerateSymbolsCallBack callback, void *args) {
    if (check_context(ctx) < 0)
        return -1;
    uint64_t choice = 0;
    SymbolReader *r = nullptr;
    if (choice_address(ctx, frame, 0, &choice) < 0 || choose_reader(ctx, choice, &r) < 0)
        return -1;
    if (r == nullptr)
        return 0;
    return r->enumerate_symbols(ctx, frame, callback, args);
}

// The prefix lets id2symbol find the reader again: index 0 and a reader's own text abc give
// @M0.abc.
const char *symbol2id(const Symbol *sym) {
    SymbolReader *r = symbol_reader_of(sym);
    const char *id = r->symbol2id(sym);
    if (id == nullptr)
        return nullptr;
    // Built in temporary memory as long as needed: a cut would drop the ContextID at the end.
    return tmp_printf("@M%c.%s", static_cast<char>('0' + r->index), id);
}

// The tests run from left to right and stop at the first mismatch, so a short text such as @M is
// rejected at its terminating zero and not read beyond it. With two readers, @M1.abc passes abc to
// reader 1, while @M2.abc fails. The test against '0' comes before the subtraction, whose unsigned
// result is then a plain digit value.
int id2symbol(const char *id, Symbol **sym) {
    *sym = nullptr;
    if (id == nullptr || id[0] != '@' || id[1] != 'M' || id[2] < '0' ||
        static_cast<unsigned>(id[2] - '0') >= reader_cnt || id[3] != '.')
        return fail(ERR_INV_CONTEXT);
    return readers[id[2] - '0']->id2symbol(id + 4, sym);
}

const char *symbols_mux_symbol2id(const Symbol *sym) {
    return symbol2id(sym);
}

int symbols_mux_id2symbol(const char *id, Symbol **sym) {
    return id2symbol(id, sym);
}

// Unlike the searches, this forward and those down to get_funccall_info do not clear their outputs
// first, so after a failure an output holds whatever the reader left there.
int get_symbol_class(const Symbol *sym, int *sym_class) {
    return symbol_reader_of(sym)->get_symbol_class(sym, sym_class);
}
int get_symbol_type(const Symbol *sym, Symbol **type) {
    return symbol_reader_of(sym)->get_symbol_type(sym, type);
}
int get_symbol_type_class(const Symbol *sym, int *type_class) {
    return symbol_reader_of(sym)->get_symbol_type_class(sym, type_class);
}
int get_symbol_update_policy(const Symbol *sym, DebugContext **owner, int *policy) {
    return symbol_reader_of(sym)->get_symbol_update_policy(sym, owner, policy);
}
int get_symbol_name(const Symbol *sym, char **name) {
    return symbol_reader_of(sym)->get_symbol_name(sym, name);
}
int get_symbol_size(const Symbol *sym, uint64_t *size) {
    return symbol_reader_of(sym)->get_symbol_size(sym, size);
}
int get_symbol_base_type(const Symbol *sym, Symbol **base_type) {
    return symbol_reader_of(sym)->get_symbol_base_type(sym, base_type);
}
int get_symbol_index_type(const Symbol *sym, Symbol **index_type) {
    return symbol_reader_of(sym)->get_symbol_index_type(sym, index_type);
}
int get_symbol_container(const Symbol *sym, Symbol **container) {
    return symbol_reader_of(sym)->get_symbol_container(sym, container);
}
int get_symbol_length(const Symbol *sym, uint64_t *length) {
    return symbol_reader_of(sym)->get_symbol_length(sym, length);
}
int get_symbol_lower_bound(const Symbol *sym, int64_t *value) {
    return symbol_reader_of(sym)->get_symbol_lower_bound(sym, value);
}
int get_symbol_children(const Symbol *sym, Symbol ***children, int *count) {
    return symbol_reader_of(sym)->get_symbol_children(sym, children, count);
}
int get_symbol_flags(const Symbol *sym, uint32_t *flags) {
    return symbol_reader_of(sym)->get_symbol_flags(sym, flags);
}
int get_symbol_props(const Symbol *sym, SymbolProperties *props) {
    return symbol_reader_of(sym)->get_symbol_props(sym, props);
}
int get_symbol_frame(const Symbol *sym, DebugContext **ctx, int *frame) {
    return symbol_reader_of(sym)->get_symbol_frame(sym, ctx, frame);
}
int get_array_symbol(const Symbol *sym, uint64_t length, Symbol **ptr) {
    return symbol_reader_of(sym)->get_array_symbol(sym, length, ptr);
}
int get_location_info(const Symbol *sym, LocationInfo **info) {
    return symbol_reader_of(sym)->get_location_info(sym, info);
}
// func alone selects the reader; the symbols in args are passed on without a look at which reader
// made them.
int get_funccall_info(const Symbol *func, const Symbol **args, unsigned args_cnt,
                      FunctionCallInfo **info) {
    return symbol_reader_of(func)->get_funccall_info(func, args, args_cnt, info);
}

// A caller that has to tell a cache miss from an address outside any PLT section must set errno to
// 0 before the call.
uint64_t is_plt_section(DebugContext *ctx, uint64_t addr) {
    SymbolReader *r = nullptr;
    if (choose_reader(ctx, addr, &r) < 0 || r == nullptr)
        return 0;
    return r->is_plt_section(ctx, addr);
}

int get_stack_tracing_info(DebugContext *ctx, uint64_t addr, StackTracingInfo **info) {
    *info = nullptr;
    SymbolReader *r = nullptr;
    if (choose_reader(ctx, addr, &r) < 0)
        return -1;
    if (r == nullptr)
        return 0;
    return r->get_stack_tracing_info(ctx, addr, info);
}

int get_context_isa(DebugContext *ctx, uint64_t ip, const char **isa, uint64_t *range_addr,
                    uint64_t *range_size) {
    *isa = nullptr;
    *range_addr = ip;
    *range_size = 1;
    // The defaults are already stored, so the outputs are defined even when choosing a reader
    // fails or finds none.
    SymbolReader *r = nullptr;
    if (choose_reader(ctx, ip, &r) < 0)
        return -1;
    if (r == nullptr)
        return 0;
    return r->get_context_isa(ctx, ip, isa, range_addr, range_size);
}

int get_symbol_file_info(DebugContext *ctx, uint64_t addr, SymbolFileInfo **info) {
    *info = nullptr;
    int kept = 0;
    for (unsigned i = 0; i < reader_cnt; i++) {
        SymbolFileInfo *record = nullptr;
        // A reader can succeed without a record, and errno is examined in that case too. Clearing
        // it keeps the error of an earlier reader from being counted again.
        errno = 0;
        if (readers[i]->get_symbol_file_info(ctx, addr, &record) == 0 && record != nullptr) {
            *info = record;
            return 0;
        }
        int err = errno;
        // Strictly greater, so among errors of equal rank the earliest reader's is kept.
        // ERR_INV_FORMAT, then ENOENT, then ERR_INV_FORMAT again leaves ENOENT.
        if (file_error_rank(err) > file_error_rank(kept))
            kept = err;
    }
    if (kept != 0)
        return fail(kept);
    return 0;
}

// Frees the array of pointers but not the reader tables, which belong to whoever registered them.
// The capacity has to return to 0 along with the pointer, or the next add_symbols_reader would
// skip the allocation and write through NULL.
void symbols_mux_reset() {
    loc_free(readers);
    readers = nullptr;
    reader_cnt = 0;
    max_reader_cnt = 0;
    clear_pending();
    hooks = SymbolsMuxHooks{};
}
