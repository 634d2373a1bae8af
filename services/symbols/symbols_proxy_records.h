// The records of the proxy symbol reader, shared by its two halves: symbols and searches
// (symbols_proxy.cpp) and the address records of files, frame rules, address information and
// locations (symbols_proxy_addr.cpp). Private to those two files. Dispatch thread only.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "framework/cache.h"
#include "framework/channel.h"
#include "framework/context.h"
#include "framework/errors.h"
#include "framework/json.h"
#include "framework/link.h"
#include "framework/protocol.h"
#include "framework/trap.h"
#include "services/symbols/symbols_commands.h"
#include "services/symbols/symbols_mux.h"

namespace proxy_records {

inline constexpr char SYMBOLS[] = "Symbols";
inline constexpr uint32_t CACHE_MAGIC = 0x38254865;
inline constexpr unsigned BUCKETS = 511;
inline constexpr unsigned long CLEANUP_DELAY_US = 1000000;
inline constexpr unsigned CLEANUP_KEEP = 4096;

// Record kinds: the nine tables of a channel's cache, and the array types kept under their
// symbol record.
enum Table {
    T_SYMBOL,
    T_NAME,
    T_ADDR,
    T_SCOPE,
    T_LIST,
    T_FILE,
    T_FRAME,
    T_ADDR_INFO,
    T_LOCATION,
    TABLE_CNT,
    T_ARRAY = TABLE_CNT,
};
inline constexpr uint32_t magics[] = {0x38254865, 0x89058765, 0x89058765, 0x89058765, 0x89058765,
                                      0x87653487, 0x10837608, 0x28658765, 0x09878751, 0x92745446};

enum FlushList { FLUSH_NONE, FLUSH_RC, FLUSH_MM };

struct SymbolsCache {
    uint32_t magic;
    LINK link_all;
    Channel *channel; // locked with "Symbols" while the cache exists
    LINK tables[TABLE_CNT][BUCKETS];
    int service_available;
    int no_frame_info;  // "findFrameInfo" answered "Command is not recognized"
    int no_frame_props; // "findFrameProps" likewise
};

// One record of any kind; the fields after the common ones belong to the kinds named.
struct Record {
    uint32_t magic;
    int table;
    LINK link_bucket; // in its bucket; an array type: in its symbol's list
    LINK link_flush;
    int flush; // FlushList
    DataCache cache;
    ReplyHandlerInfo *pending; // the command in flight ("getContext" for a symbol)
    ErrorReport *error;
    int disposed;
    SymbolsCache *owner_cache; // NULL once dropped
    DebugContext *ctx;         // referenced; NULL for symbols and array types

    // Symbol: its ID (also the key of a location), what "getContext" told, its children.
    char *id;
    char *type_id;
    char *base_type_id;
    char *index_type_id;
    char *container_id;
    char *name; // also the name of a search
    DebugContext *owner;
    int policy; // also that of a search
    int stale;
    int sym_class;
    int type_class;
    int has_size;
    int has_length;
    int has_lower_bound;
    uint64_t size;
    uint64_t length;
    int64_t lower_bound;
    int frame; // also that of a search
    uint32_t flags;
    SymbolProperties props; // linkage name loc_ heap
    char **children;        // one heap block
    int children_cnt;
    ReplyHandlerInfo *pending_children;
    ErrorReport *children_error;
    int ctx_valid;
    int children_valid;
    LINK arrays;

    // Array type.
    Record *parent;
    char *array_id;

    // Searches.
    uint64_t ip;
    uint64_t addr; // also the requested address of file, frame and address records
    char *scope_id;
    char **ids; // one heap block
    int ids_cnt;

    // Symbol file.
    SymbolFileInfo file; // file name loc_ heap
    ErrorReport *file_error;

    // Frame rules: every pointer loc_ heap.
    StackTracingInfo frame_info;
    int sent_props;

    // Address information.
    char *isa;
    uint64_t range_addr;
    uint64_t range_size;
    uint64_t plt;

    // Location: commands and discriminants loc_ heap.
    LocationInfo loc;
};
static_assert(std::is_trivially_destructible_v<Record>);

#define bucket2rec(l) link_owner(Record, link_bucket, l)

unsigned long ctx_hash(const DebugContext *ctx);
unsigned text_hash(const char *s);
// Frees a rule made of a peer's command list; NULL is fine.
void free_commands(StackTracingCommands *c);
void free_frame_info(StackTracingInfo *info);
void free_location(LocationInfo *loc);

// The cache of the channel being served, made by the first query; raises without one.
SymbolsCache *get_symbols_cache();
Record *new_record(SymbolsCache *c, int table, unsigned bucket, DebugContext *ctx, int flush);
void drop_record(Record *r);
// Raises "Channel is closed" or "Symbols service not available" (code ERR_SYM_NOT_FOUND).
void check_can_ask(SymbolsCache *c);
// Sends a command for r under one run-control lock, released when its reply handler runs.
OutputStream *start_command(Channel *ch, const char *cmd, ReplyHandlerCB cb, Record *r,
                            ReplyHandlerInfo **pending);
void arg_string(OutputStream *out, const char *s);
void arg_uint64(OutputStream *out, uint64_t n);
// Ends the command and parks the running client on r.
[[noreturn]] void end_command(OutputStream *out, Record *r);
// The reply's end: error kept in *slot, parked clients woken, r freed when dropped meanwhile,
// the lock released.
void finish_reply(Record *r, int error, ErrorReport **slot);
void end_field(InputStream *inp);
// A peer's command list, refusing writes and call points with ERR_JSON_SYNTAX.
void read_commands(InputStream *inp, SymbolsCommandList *list, int *reg_error);

// Mode of a property query: what it needs of a stale record.
enum { PROPS_SIZE = 1, PROPS_LENGTH = 2, PROPS_OTHER = 3 };
// The symbol's record once its "getContext" reply is there; raises its error.
Record *symbol_props(const Symbol *sym, int mode);

// Reads the reply's error field, then the results with body, then the end of the message. The
// error is the exchange's, else the reply's, else what body returns.
template <typename Body> int read_reply(Channel *ch, int error, Body &&body) {
    if (error != 0)
        return error;
    Trap trap;
    if (!trap_run(&trap, [&] {
            InputStream *inp = &ch->inp;
            error = read_errno(inp);
            const int own = body(inp);
            json_test_char(inp, MARKER_EOM);
            if (error == 0)
                error = own;
        }))
        return trap.error;
    return error;
}

template <typename Body> int trapped(Body &&body) {
    Trap trap;
    return trap_run(&trap, body) ? 0 : -1;
}

// The slots of the address records.
int proxy_reader_is_valid(DebugContext *ctx, uint64_t addr);
int proxy_get_symbol_file_info(DebugContext *ctx, uint64_t addr, SymbolFileInfo **info);
uint64_t proxy_is_plt_section(DebugContext *ctx, uint64_t addr);
int proxy_get_context_isa(DebugContext *ctx, uint64_t ip, const char **isa, uint64_t *range_addr,
                          uint64_t *range_size);
int proxy_get_stack_tracing_info(DebugContext *ctx, uint64_t ip, StackTracingInfo **info);
int proxy_get_location_info(const Symbol *sym, LocationInfo **info);

} // namespace proxy_records
