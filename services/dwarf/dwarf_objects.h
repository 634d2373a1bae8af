// DWARF object attributes and public names. While the DWARF cache reads an entry it keeps no
// attribute values; this module records a summary in the entry's ObjectInfo (flags, name, type,
// address facts) and the unit-wide facts in the CompUnit, builds the pseudo objects that stand
// for types DWARF 1 encodes inline or that a unit leaves implicit, and keeps the public-name
// table through which the symbol reader finds global objects by name. Dispatch thread only.
#pragma once

#include <cstdint>

struct DwarfCache;
struct ElfSection;
struct ObjectInfo;
struct PubNamesTable;

// The attribute rules, called by the cache for an entry being read for the first time: begin at
// the start of the entry, one call per attribute (its value in the reader's result variables),
// finish at its end before the entry is linked (high PC offsets, default types). Raise the
// form-check messages and "Invalid type unit reference", "Invalid type modifier code",
// "Invalid array element type format", "Invalid array subscription format".
void object_info_begin(ObjectInfo *obj);
void object_info_attribute(ObjectInfo *obj, uint16_t attr, uint16_t form);
void object_info_finish(ObjectInfo *obj);
// The part of finish that completes the code range (a high PC given as an offset), without
// default types: for summaries of entries that stay outside the cache (the unit index scan).
// Only the code attributes may have been passed to object_info_attribute since begin.
void object_info_finish_code(ObjectInfo *obj);

// Builds the cache's public-name table once all units are read: .debug_pubnames and
// .debug_pubtypes first (broken sections are logged and ignored), then the named members of
// every unit and namespace. primary is the primary information section.
void load_pub_names(DwarfCache *cache, ElfSection *primary);

// Adds an object unless an equal one is listed; marks it DOIF_pub_mark.
void add_pub_name(PubNamesTable *table, ObjectInfo *obj);
// Adds the named members of a unit or namespace, recursively into namespaces.
void add_namespace(PubNamesTable *table, ObjectInfo *obj);
// The first record of a name's bucket (0 for none); follow PubNamesRecord::next.
uint32_t find_pub_name(const PubNamesTable *table, const char *name);
void free_pub_names(PubNamesTable *table);
