// Path-map rules: how file names on a client's host correspond to file names on the debugged
// system, kept per channel (and one set of the agent's own), served as the "PathMap" service and
// applied by the ELF file cache (debug files) and the line-number reader (source names).
//
// Dispatch thread only.
#pragma once

struct Channel;
struct DebugContext;
struct Protocol;
struct QRXBroadcastGroup;

// One attribute of a rule: its name and its value as raw JSON text (both loc_ heap).
struct PathMapRuleAttribute {
    PathMapRuleAttribute *next;
    char *name;
    char *value;
};

struct PathMapRule;

// Told of every change of a rule set: the channel whose rules changed, or NULL for the agent's
// own rules.
struct PathMapEventListener {
    void (*mapping_changed)(Channel *c, void *client_data);
};

// Mode of apply_path_map for files of the debugged system: only rules for this host apply, and
// only names of existing regular files are kept.
constexpr int PATH_MAP_TO_LOCAL = 2;
// Mode for source file names: no host or existence test.
constexpr int PATH_MAP_TO_CLIENT = 1;

// The first name the rules produce for file_name, or file_name itself when no rule applies.
// With a channel only that channel's rules are used; with NULL every set in turn. The result may
// be temporary memory.
const char *apply_path_map(Channel *c, DebugContext *ctx, const char *file_name, int mode);
// Every name the last apply_path_map produced, in rule order; valid until the next call.
void get_apply_path_map_results(int *cnt, const char ***names);

// The forms the ELF layer's hooks take: a debug-file candidate in mode 2 with no channel or
// context, and the names a source file takes in mode 1 for the client being served (the
// running data-cache transaction's channel; every set outside one).
const char *path_map_debug_file(const char *path);
int path_map_source_names(DebugContext *ctx, const char *name, const char ***names);

// The canonical form of a file name (separators, ".", "..", drive letter), in temporary memory.
const char *canonic_path_map_file_name(const char *name);
int is_absolute_path(const char *name);

// Listeners are called in registration order; remove drops the first entry with that table.
void add_path_map_event_listener(PathMapEventListener *listener, void *client_data);
void rem_path_map_event_listener(PathMapEventListener *listener);
// The same for a bare callback (the shape the MemoryMap hook takes); never removed.
void add_path_map_change_callback(void (*mapping_changed)(Channel *c, void *client_data),
                                  void *client_data);

// The agent's own rules (the set with channel NULL) and read access to any channel's rules.
typedef void (*IteratePathMapsCallBack)(PathMapRule *rule, void *args);
void iterate_path_map_rules(Channel *c, IteratePathMapsCallBack callback, void *args);
PathMapRuleAttribute *get_path_mapping_attributes(PathMapRule *rule);
// The attribute lists are copied. A decoded attribute ("Source", "Destination", "Host",
// "Protocol", "ContextQuery", "Context") whose value is not a JSON string or null fails with
// ERR_JSON_SYNTAX and changes nothing: NULL, or -1, with errno.
PathMapRule *create_path_mapping(PathMapRuleAttribute *attrs);
int change_path_mapping_attributes(PathMapRule *rule, PathMapRuleAttribute *attrs);
void delete_path_mapping(PathMapRule *rule);
void delete_all_path_mappings();

// Registers "get" and "set" of "PathMap" on p; the first call also registers the channel-close
// listener and keeps bcg for the "changed" event.
void ini_path_map_service(Protocol *p, QRXBroadcastGroup *bcg);
