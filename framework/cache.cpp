// Data-cache transactions. One client runs at a time: its record is the module's current_client
// while it runs; a client that misses data is copied into the waiting list of the cache it waited
// on and copied back into current_client for each re-run.
//
// Invariants:
//  1. current_client.client is non-NULL exactly while a client runs and has not reached
//     cache_exit; current_cache, cache_miss_cnt and def_channel belong to that run.
//  2. A cache is in cache_list exactly while wait_list_cnt > 0.
//  3. Every waiting record owns its argument copy (args_copied) and holds one lock on its
//     channel, dropped after its re-run.

#include "framework/cache.h"

#include <cassert>
#include <cstdint>
#include <cstring>

#include "framework/errors.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "framework/trap.h"

struct WaitingCacheClient {
    unsigned transaction_id;
    CacheClient client;
    Channel *channel;
    void *args;
    size_t args_size;
    int args_copied; // args is a heap copy owned by the record
};
static_assert(std::is_trivially_destructible_v<WaitingCacheClient>);

namespace {

#define CACHE_LIST_GROW 8
#define LISTENERS_GROW 8

// Lock messages are matched by pointer, so the lock and the unlock must pass the same one.
const char cache_lock_msg[] = "Cache client lock";

WaitingCacheClient current_client;
DataCache *current_cache;
unsigned cache_miss_cnt;
Channel *def_channel;
unsigned transaction_cnt;
LINK cache_list = {&cache_list, &cache_list};

CacheTransactionListener *listeners;
unsigned listener_cnt;
unsigned listener_max;

void notify_listeners(int event) {
    for (unsigned i = 0; i < listener_cnt; i++)
        listeners[i](event);
}

void clear_current() {
    memset(&current_client, 0, sizeof(current_client));
    current_cache = nullptr;
    cache_miss_cnt = 0;
    def_channel = nullptr;
}

// Queues the current record on cache, copying its arguments when they are the caller's block.
void postpone_current(DataCache *cache) {
    if (cache->wait_list_cnt == cache->wait_list_max) {
        if (cache->wait_list_max > UINT32_MAX - CACHE_LIST_GROW) {
            fatal_error_exit(__FILE__, __LINE__, ERR_BUFFER_OVERFLOW);
        }
        cache->wait_list_max += CACHE_LIST_GROW;
        cache->wait_list_buf = static_cast<WaitingCacheClient *>(
            loc_realloc(cache->wait_list_buf, sizeof(WaitingCacheClient) * cache->wait_list_max));
    }
    if (!current_client.args_copied) {
        void *copy = loc_alloc(current_client.args_size);
        if (current_client.args_size > 0) {
            memcpy(copy, current_client.args, current_client.args_size);
        }
        current_client.args = copy;
        current_client.args_copied = 1;
    }
    if (cache->wait_list_cnt == 0)
        list_add_last(&cache->link, &cache_list);
    if (current_client.channel != nullptr) {
        channel_lock_with_msg(current_client.channel, cache_lock_msg);
    }
    cache->wait_list_buf[cache->wait_list_cnt++] = current_client;
    notify_listeners(CACHE_TRANSACTION_POSTPONED);
}

// Runs the record in current_client (its first run or a re-run).
void run_current(int event) {
    const unsigned id = current_client.transaction_id;
    const CacheClient client = current_client.client;
    void *const args = current_client.args;
    void *const copy = current_client.args_copied ? args : nullptr;
    bool queued = false;
    current_cache = nullptr;
    cache_miss_cnt = 0;
    def_channel = nullptr;
    notify_listeners(event);

    Trap trap;
    if (trap_run(&trap, [&] { client(args); })) {
        // A client that returns without cache_exit ends its run all the same, so that nothing
        // of it is left current for the code that runs next.
        if (current_client.transaction_id == id)
            clear_current();
    } else if (current_client.transaction_id == id && current_client.client != nullptr) {
        if (get_error_code(trap.error) == ERR_CACHE_MISS && cache_miss_cnt > 0 &&
            current_cache != nullptr) {
            postpone_current(current_cache);
            queued = true;
        } else {
            print_trace(LOG_ALWAYS, "Unhandled exception in data cache client: %s",
                        errno_to_str(trap.error));
            notify_listeners(CACHE_TRANSACTION_ENDED);
        }
        clear_current();
    } else {
        // Raised after cache_exit: the transaction has ended already.
        print_trace(LOG_ALWAYS, "Unhandled exception in data cache client: %s",
                    errno_to_str(trap.error));
    }
    // The queued record took the copy over.
    if (copy != nullptr && !queued)
        loc_free(copy);
}

// Re-runs cnt waiting records in order, then drops the lock each held on its channel.
void rerun_waiting(const WaitingCacheClient *list, uint32_t cnt) {
    for (uint32_t i = 0; i < cnt; i++) {
        assert(current_client.client == nullptr);
        current_client = list[i];
        run_current(CACHE_TRANSACTION_RERUN);
        if (list[i].channel != nullptr)
            channel_unlock_with_msg(list[i].channel, cache_lock_msg);
    }
}

// The posted re-run of cache_notify_later: the array ends with a zero-filled record.
void rerun_waiting_event(void *arg) {
    WaitingCacheClient *list = static_cast<WaitingCacheClient *>(arg);
    uint32_t cnt = 0;
    while (list[cnt].client != nullptr)
        cnt++;
    rerun_waiting(list, cnt);
    loc_free(list);
}

} // namespace

void cache_enter(CacheClient client, Channel *channel, void *args, size_t args_size) {
    assert(is_dispatch_thread());
    assert(client != nullptr);
    assert(current_client.client == nullptr);
    if (++transaction_cnt == 0)
        transaction_cnt = 1;
    current_client.transaction_id = transaction_cnt;
    current_client.client = client;
    current_client.channel = channel;
    current_client.args = args;
    current_client.args_size = args_size;
    current_client.args_copied = 0;
    run_current(CACHE_TRANSACTION_STARTED);
}

void cache_exit() {
    assert(is_dispatch_thread());
    assert(current_client.client != nullptr);
    if (cache_miss_cnt > 0)
        exception(ERR_CACHE_MISS);
    notify_listeners(CACHE_TRANSACTION_ENDED);
    clear_current();
}

void cache_wait(DataCache *cache) {
    assert(is_dispatch_thread());
    if (current_client.client != nullptr) {
        cache_miss_cnt++;
        current_cache = cache;
    }
    exception(ERR_CACHE_MISS);
}

void cache_notify(DataCache *cache) {
    assert(is_dispatch_thread());
    assert(current_client.client == nullptr);
    const uint32_t cnt = cache->wait_list_cnt;
    if (cnt == 0)
        return;
    list_remove(&cache->link);
    cache->wait_list_cnt = 0;
    // Re-runs may queue clients on this cache again, so they run from a copy of the list.
    WaitingCacheClient *list =
        static_cast<WaitingCacheClient *>(loc_alloc(sizeof(WaitingCacheClient) * cnt));
    memcpy(list, cache->wait_list_buf, sizeof(WaitingCacheClient) * cnt);
    rerun_waiting(list, cnt);
    loc_free(list);
}

void cache_notify_later(DataCache *cache) {
    assert(is_dispatch_thread());
    if (cache->wait_list_cnt == 0)
        return;
    list_remove(&cache->link);
    WaitingCacheClient *list = cache->wait_list_buf;
    if (cache->wait_list_cnt == cache->wait_list_max) {
        list = static_cast<WaitingCacheClient *>(
            loc_realloc(list, sizeof(WaitingCacheClient) * (size_t(cache->wait_list_cnt) + 1)));
    }
    memset(&list[cache->wait_list_cnt], 0, sizeof(WaitingCacheClient));
    memset(cache, 0, sizeof(DataCache));
    post_event(rerun_waiting_event, list);
}

void cache_dispose(DataCache *cache) {
    assert(is_dispatch_thread());
    // Waiting clients must neither be dropped (their channels would stay locked and their
    // commands unanswered) nor left on a list that points into the owner's freed memory.
    cache_notify_later(cache);
    loc_free(cache->wait_list_buf);
    memset(cache, 0, sizeof(DataCache));
}

Channel *cache_channel() {
    if (current_client.client == nullptr)
        return nullptr;
    return current_client.channel != nullptr ? current_client.channel : def_channel;
}

void cache_set_def_channel(Channel *channel) {
    def_channel = channel;
}

unsigned cache_transaction_id() {
    return current_client.transaction_id;
}

unsigned cache_miss_count() {
    return cache_miss_cnt;
}

void add_cache_transaction_listener(CacheTransactionListener listener) {
    assert(is_dispatch_thread());
    if (listener_cnt == listener_max) {
        listener_max += LISTENERS_GROW;
        listeners = static_cast<CacheTransactionListener *>(
            loc_realloc(listeners, sizeof(CacheTransactionListener) * listener_max));
    }
    listeners[listener_cnt++] = listener;
}
