// The MemoryMap service and the memory maps of processes. Every process context has two maps:
// the operating-system map, read lazily from /proc through the context layer and cached (with
// the error of a failed read) until one of the event functions below drops it, and the client
// map, assembled from the maps that connected clients sent with "set". memory_map_get hands both
// to the modules that need a process's mappings. The module also owns the memory-map listener
// registry that the event functions call.
//
// Wire form of the service "MemoryMap" (replies R, token, the fields, end of message):
//   get id           -> error, array of region objects (client regions first) or null
//   set mapid [regions]|null -> error (always empty)
// Event: changed id, to every channel of the broadcast group, when a cached OS map is dropped.
// Region object: "Addr","Size","Flags", then with a file name "FileName",["SectionName"],
// ["Offs"],["FileSize"],["BSS"]; then ["ContextQuery"],["ID"] and every other attribute as it
// came ("FileSize" in "set" is one of them), the latest first.
//
// A map with ID "" applies to every process; otherwise to the process whose symbols group has
// that context ID, full name or name; each region only to the processes its "ContextQuery"
// matches. A region's "FileName" is only stored here: the ELF layer opens it later.
//
// Dispatch thread only.
#pragma once

#include <cstdint>

struct Channel;
struct DebugContext;
struct MemoryMap;
struct OutputStream;
struct Protocol;
struct QRXBroadcastGroup;

// Slots optional (NULL: not interested). Called after the cached map was dropped.
struct MemoryMapEventListener {
    void (*module_loaded)(DebugContext *ctx, void *client_data);
    void (*code_section_unmapped)(DebugContext *ctx, uint64_t addr, uint64_t size,
                                  void *client_data);
    void (*module_unloaded)(DebugContext *ctx, void *client_data);
    void (*mapping_changed)(DebugContext *ctx, void *client_data);
};
// Appends the pair; listeners are called in registration order, and one added during a call is
// called in the same pass. The table must live as long as the program.
void add_memory_map_event_listener(MemoryMapEventListener *listener, void *client_data);

// The two maps of a process context (owned here; valid until the next change of that process).
// 0, or -1 with errno: ERR_INV_CONTEXT for a context that is not a process, or the stored error
// of the last failed read of the OS map (returned again until an event drops it). An installed
// override hook gives the result instead.
int memory_map_get(DebugContext *ctx, MemoryMap **client_map, MemoryMap **os_map);
// The same without the override hook.
int memory_map_get_original(DebugContext *ctx, MemoryMap **client_map, MemoryMap **os_map);
// An extension that may replace the maps of one process: 0 or -1 with errno.
typedef int (*MemoryMapOverrideHook)(DebugContext *ctx, MemoryMap **client_map, MemoryMap **os_map);
// Sets hook (NULL removes it). -1 with ERR_OTHER "Only one memory map extension is allowed per
// debug context" when another hook is set.
int memory_map_override(DebugContext *ctx, MemoryMapOverrideHook hook);

// Called by the context layer: each drops the cached OS map of a live process (sending "changed"
// when one was cached), then calls the matching slot of every listener, whatever the state.
void memory_map_event_module_loaded(DebugContext *ctx);
// (The name is spelled so on purpose; nothing calls it on Linux.)
void memory_map_event_code_section_ummapped(DebugContext *ctx, uint64_t addr, uint64_t size);
void memory_map_event_module_unloaded(DebugContext *ctx);
void memory_map_event_mapping_changed(DebugContext *ctx);

// The PathMap listener slot "mapping changed" (channel, or NULL for the agent's own rules): every
// live process whose map may name files (client regions, or a valid OS map with regions) gets
// memory_map_event_mapping_changed.
void memory_map_path_map_changed(Channel *c, void *client_data);

// What this module needs of the PathMap service, which registers it when it is built. NULL: no
// PathMap service, so path rules never change.
struct MemoryMapHooks {
    void (*add_path_map_event_listener)(void (*mapping_changed)(Channel *c, void *client_data),
                                        void *client_data);
};
// Every non-NULL slot replaces the current one; set before ini_memory_map_service.
void memory_map_set_hooks(const MemoryMapHooks *hooks);

// One region object.
struct MemoryRegion;
void write_map_region(OutputStream *out, MemoryRegion *region);

// Registers "get" and "set" on p. The first call also reserves the context extension (so it must
// come before the first context), registers the context and channel-close listeners, the
// context layer's memory-map hooks and the PathMap listener; bcg carries "changed".
void ini_memory_map_service(Protocol *p, QRXBroadcastGroup *bcg);
// Registers the context layer's memory-map hooks again (tests that emptied them).
void memory_map_set_context_layer_hooks();
