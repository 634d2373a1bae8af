// Data-cache transactions: command handlers that may need data that is not ready yet run as
// restartable cache clients. A client runs from the start; when it finds data missing it calls
// cache_wait on the DataCache that will deliver it, which aborts the run with ERR_CACHE_MISS
// ("Invalid data cache state"). The client is queued on that cache and run again from the start,
// with the same argument bytes, once the cache is notified. A client writes its reply only after
// cache_exit, so an aborted run leaves nothing on the wire.
//
//     void read_memory_client(void *args) {
//         MemArgs *a = (MemArgs *)args;
//         ... find the context; if its data is missing: cache_wait(&ctx_cache) ...
//         cache_exit();
//         ... write the reply to cache_channel() unless it is closed ...
//     }
//     cache_enter(read_memory_client, c, &args, sizeof args);
//
// A miss is not a failure: nothing is written and the client waits. Any other exception inside a
// client is logged ("Unhandled exception in data cache client: %s") and ends the transaction
// without a reply. Dispatch thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "framework/channel.h"
#include "framework/link.h"

typedef void (*CacheClient)(void *args);

// A client waiting on a cache: its function, channel and argument copy (private to the module).
struct WaitingCacheClient;

// Owners embed a DataCache zero-filled (there is no constructor) and release it with
// cache_dispose before they free the memory that holds it.
struct DataCache {
    LINK link;                         // in the module's list while clients wait; else unused
    WaitingCacheClient *wait_list_buf; // the waiting clients, in the order they waited
    uint32_t wait_list_cnt;
    uint32_t wait_list_max; // grows by 8
};
static_assert(std::is_trivially_destructible_v<DataCache>);

// Transaction listener events.
#define CACHE_TRANSACTION_STARTED 1   // a transaction's first run begins
#define CACHE_TRANSACTION_RERUN 2     // a run after waiting begins
#define CACHE_TRANSACTION_POSTPONED 3 // the run missed data and was queued on a cache
#define CACHE_TRANSACTION_ENDED 4     // cache_exit, or the run ended with an unhandled error

typedef void (*CacheTransactionListener)(int event);

// Starts a transaction and runs client(args) at once. args may be a stack or temporary block of
// args_size bytes: it is copied only when the client has to wait. channel (may be NULL) is the
// transaction's channel; it is locked while the client waits. No client may be running.
void cache_enter(CacheClient client, Channel *channel, void *args, size_t args_size);
// Ends the running transaction before the client writes its reply. Raises ERR_CACHE_MISS instead
// when a miss was recorded in this run (a client that caught a miss itself is still queued).
void cache_exit();
// Records a miss on cache (when a client is running) and raises ERR_CACHE_MISS in every case. A
// client that catches the exception may wait on further caches: it is queued on the last one.
[[noreturn]] void cache_wait(DataCache *cache);
// Re-runs now, in the order they waited, every client waiting on cache. Not from inside a client.
void cache_notify(DataCache *cache);
// Takes the waiting clients off cache at once and posts an event that re-runs them in order.
void cache_notify_later(DataCache *cache);
// Releases cache: clients still waiting on it are taken off and re-run from a posted event (as
// cache_notify_later does), so they find their data gone, fail cleanly and reply. The cache is
// left zero-filled and may be freed at once.
void cache_dispose(DataCache *cache);

// The running client's channel; with none, the default channel of the transaction; NULL when no
// client runs.
Channel *cache_channel();
// The default channel of the running transaction; cleared at the start of every run and when the
// transaction ends.
void cache_set_def_channel(Channel *channel);
// The running transaction's ID (the same on every run of one transaction), 0 outside one.
unsigned cache_transaction_id();
// The misses recorded in the current run.
unsigned cache_miss_count();

// Listeners are called in registration order with CACHE_TRANSACTION_*.
void add_cache_transaction_listener(CacheTransactionListener listener);
