// The debug context model: one DebugContext record per debug target (a process, a thread, the
// CPU group context), its reference count and posted disposal, the extension areas that modules
// reserve in every record, the six-slot context listeners, ContextIDs, full and state names,
// groups and the memory-map record types.
//
// The records are created, linked into context_root and announced by the Linux context layer
// (system/linux); this module owns the generic model and the event senders. Dispatch thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "framework/link.h"
#include "framework/signames.h"

struct Channel;
struct ContextBreakpoint; // a planted breakpoint as the hardware breakpoints see it
struct RegisterDefinition;

// Bytes of the ID field; longer IDs are cut to CONTEXT_ID_SIZE - 1 characters.
#define CONTEXT_ID_SIZE 256

// DebugContext::memory_access bits; the names are the ones the Memory service reports.
#define MEM_ACCESS_INSTRUCTION 0x0001
#define MEM_ACCESS_DATA 0x0002
#define MEM_ACCESS_IO 0x0004
#define MEM_ACCESS_USER 0x0008
#define MEM_ACCESS_SUPERVISOR 0x0010
#define MEM_ACCESS_HYPERVISOR 0x0020
#define MEM_ACCESS_VIRTUAL 0x0040
#define MEM_ACCESS_PHYSICAL 0x0080
#define MEM_ACCESS_CACHE 0x0100
#define MEM_ACCESS_TLB 0x0200
#define MEM_ACCESS_RD_RUNNING 0x0400
#define MEM_ACCESS_WR_RUNNING 0x0800
#define MEM_ACCESS_RD_STOP 0x1000
#define MEM_ACCESS_WR_STOP 0x2000

// DebugContext::register_access bits.
#define REG_ACCESS_RD_RUNNING 0x1
#define REG_ACCESS_WR_RUNNING 0x2
#define REG_ACCESS_RD_STOP 0x4
#define REG_ACCESS_WR_STOP 0x8

struct DebugContext {
    char id[CONTEXT_ID_SIZE]; // the ContextID, NUL-terminated
    char *name;               // display name, loc_ heap or NULL; freed at disposal
    LINK sibling_link;        // in the parent's children list
    LINK context_link;        // in context_root once announced (the Linux layer's lists before)
    LINK children;            // list head of the child contexts (a process's threads)
    DebugContext *parent;     // the process of a thread (holds a reference); NULL otherwise
    DebugContext *creator;    // the thread whose fork/vfork/clone made this one (holds a reference)
    DebugContext *process;    // the memory-space context: itself for a process (no reference)
    int big_endian;
    uint32_t memory_access;   // MEM_ACCESS_*
    uint32_t register_access; // REG_ACCESS_*
    int ref_count;
    int stopped;
    int stopped_by_breakpoint;         // stopped by a planted software breakpoint
    ContextBreakpoint **hardware_hits; // NULL-terminated hits of the debug registers, or NULL
    int stopped_by_exception;          // stopped by a signal reported to the user
    int stopped_by_call;               // an injected function call returned
    char *exception_text;              // description of an error stop, loc_ heap or NULL
    int exiting;                       // being terminated or detached, or exit not yet reported
    int exited;                        // kept alive by references only
    int event_notification;            // nonzero while listeners are being called for it
    int pending_intercept;             // report as suspended at the next stop
    SigSet pending_signals;            // received, not yet delivered
    SigSet dont_stop_signals;          // do not report a stop for these
    SigSet dont_pass_signals;          // discard instead of delivering at resume
    int signal;                        // signal of the last stop
};
static_assert(std::is_trivially_destructible_v<DebugContext>,
              "DebugContext is zero-filled by loc_alloc_zero and freed by loc_free");

// All announced contexts in creation order (new ones appended), linked through context_link.
extern LINK context_root;
inline DebugContext *ctxl2ctxp(LINK *link) {
    return link_owner(DebugContext, context_link, link);
}
inline DebugContext *cldl2ctxp(LINK *link) {
    return link_owner(DebugContext, sibling_link, link);
}

// The extension area at offset (from context_extension) of a context.
template <typename T> inline T *context_ext(DebugContext *ctx, size_t offset) {
    return reinterpret_cast<T *>(reinterpret_cast<char *>(ctx) + offset);
}

// Reserves size bytes in every context created afterwards and returns the area's offset from
// the start of the record. Areas follow the record in call order, each at a multiple of 8 bytes.
// Start-up only: called after the first create_context it aborts the program, because the
// records already made have no room for the area.
size_t context_extension(size_t size);

// A zeroed record with room for every extension area, the ID copied (cut to 255 characters), an
// empty children list and both links self-linked. Not in any list; ref_count 0: the creator
// links it and takes the first reference.
DebugContext *create_context(const char *id);
// Takes a reference. A context whose count has fallen to 0 is already posted for disposal: it
// must not be locked again.
void context_lock(DebugContext *ctx);
// Drops a reference; at 0 the disposal is posted (post_event), so it always runs in a later
// dispatch turn: the disposed listeners, then the record is freed. Unlocking a context whose
// count is already 0 is refused with an error line (it would dispose it twice).
void context_unlock(DebugContext *ctx);

// Six optional slots; an empty slot is skipped.
typedef void (*ContextEventCallBack)(DebugContext *ctx, void *client_data);
struct ContextEventListener {
    ContextEventCallBack context_created;
    ContextEventCallBack context_exited;
    ContextEventCallBack context_stopped;
    ContextEventCallBack context_started;
    ContextEventCallBack context_changed;
    ContextEventCallBack context_disposed; // free what the module keeps in its extension area
};

// Appends the pair; the table must live as long as the program. Listeners are called in
// registration order, and one registered during a notification is called in the same pass.
void add_context_event_listener(const ContextEventListener *listener, void *client_data);

void send_context_created_event(DebugContext *ctx);
void send_context_changed_event(DebugContext *ctx);
void send_context_stopped_event(DebugContext *ctx);
// Clears the stop state (stopped, the stopped_by_ flags, hardware_hits, exception_text) first.
void send_context_started_event(DebugContext *ctx);
// Marks the context exited and releases the reference it holds on itself since it was announced.
void send_context_exited_event(DebugContext *ctx);

// "/name" for each context from the root down to ctx; a name containing "/" is double-quoted and
// a context without name contributes "/" alone. In a module buffer valid until the next call.
const char *context_full_name(DebugContext *ctx);
// "exited", "stopped" or "running".
const char *context_state_name(DebugContext *ctx);

// ContextIDs: "P<pid>" for a process, "P<parent>.<pid>" for a thread (parent != 0), "CPU" for the
// CPU group context. pid2id writes a module buffer that the next call overwrites.
const char *pid2id(int pid, int parent);
// Returns a for "P<a>" (parent 0) and b for "P<a>.<b>" (parent a); 0 for any other text,
// including numbers beyond the range of a pid. parent may be NULL.
int id2pid(const char *id, int *parent);

// Suspend reasons shared by all services.
inline constexpr char REASON_USER_REQUEST[] = "Suspended";
inline constexpr char REASON_STEP[] = "Step";
inline constexpr char REASON_BREAKPOINT[] = "Breakpoint";
inline constexpr char REASON_EXCEPTION[] = "Exception";
inline constexpr char REASON_CONTAINER[] = "Container";
inline constexpr char REASON_WATCHPOINT[] = "Watchpoint";
inline constexpr char REASON_SIGNAL[] = "Signal";
inline constexpr char REASON_SHAREDLIB[] = "Shared Library";
inline constexpr char REASON_ERROR[] = "Error";
inline constexpr char REASON_ACTIVE[] = "Active";

enum ContextGroupKind {
    CONTEXT_GROUP_STOP = 1,        // stopped together: the process
    CONTEXT_GROUP_BREAKPOINT = 2,  // shares planted breakpoints: the process
    CONTEXT_GROUP_RUN_CONTROL = 3, // the context itself
    CONTEXT_GROUP_MEMORY = 4,      // memory space: the process
    CONTEXT_GROUP_CPU = 5,         // the single CPU context
    CONTEXT_GROUP_SYMBOLS = 6,     // the process
};
// The group context of that kind. CONTEXT_GROUP_CPU gives the CPU context "CPU", created on
// first use (never announced, never disposed) and handed to ini_cpu_disassembler; every other
// kind but CONTEXT_GROUP_RUN_CONTROL gives ctx->process, which is NULL for the CPU context.
DebugContext *context_get_group(DebugContext *ctx, int kind);

// Memory maps. Region flags and the valid mask:
#define MM_FLAG_READ 1
#define MM_FLAG_WRITE 2
#define MM_FLAG_EXECUTE 4
#define MM_VALID_ADDR 1
#define MM_VALID_SIZE 2
#define MM_VALID_FILE_OFFS 4
#define MM_VALID_FILE_SIZE 8

struct MemoryRegionAttribute {
    MemoryRegionAttribute *next;
    char *name;  // loc_ heap
    char *value; // loc_ heap: the attribute's JSON text
};

struct MemoryRegion {
    uint64_t addr;
    uint64_t size;
    uint64_t file_offs; // offset in the file
    uint64_t file_size; // bytes backed by the file; the rest of size is BSS
    int bss;            // the whole region is BSS of the file
    uint64_t dev;       // device of the file
    uint64_t ino;       // inode of the file
    char *file_name;    // loc_ heap
    char *sect_name;    // loc_ heap or NULL
    uint32_t flags;     // MM_FLAG_*
    uint32_t valid;     // MM_VALID_*
    char *query;        // context query text, loc_ heap or NULL
    char *region_id;    // loc_ heap or NULL
    MemoryRegionAttribute *attrs;
    Channel *source_channel; // the channel whose client map supplied it; NULL from the system
};

struct MemoryMap {
    uint32_t region_cnt;
    uint32_t region_max; // starts at 8 and doubles
    MemoryRegion *regions;
};
static_assert(std::is_trivially_destructible_v<MemoryMap>);

// Frees every region's strings and attributes, zeroes the regions and sets the count to 0; the
// array is kept for reuse.
void context_clear_memory_map(MemoryMap *map);

// Called by ini_services: ini_cpudefs, then init_contexts_sys_dep.
void ini_contexts();

// --- Provided by the Linux context layer (system/linux), declared here for the modules that
// --- use the model. Tests of the framework supply stand-ins.

// Registers that layer's listeners and extensions. Run by ini_contexts.
void init_contexts_sys_dep();
// Nonzero for a thread (a context with a parent): only threads have registers and run state.
int context_has_state(DebugContext *ctx);
// The process or thread context of that ContextID that has not exited, else NULL.
DebugContext *id2ctx(const char *id);
// The live context of a pid: a thread when thread is nonzero, else a process; NULL when none.
DebugContext *context_find_from_pid(int pid, int thread);
// A thread's current registers: bytes [def->offset + offset, + size) of its register buffer.
// buf may be NULL for read (only fills the cache). 0, or -1 with errno.
int context_read_reg(DebugContext *ctx, RegisterDefinition *def, size_t offset, size_t size,
                     void *buf);
int context_write_reg(DebugContext *ctx, RegisterDefinition *def, size_t offset, size_t size,
                      const void *buf);
