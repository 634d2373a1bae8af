// Context queries: a short path expression that selects debug contexts by their place in the
// context tree and by named attributes, and the ContextQuery service that runs one over every
// context. Breakpoints, client memory maps and path-map rules use the same parser and matcher.
//
// Syntax: parts separated by "/", each a list of conditions separated by ","; a condition is a
// name (Name=name), name=value, or a wildcard "*" (any context) or "**" (the contexts of the
// preceding part and everything below them; it ends a part). Names and values are unquoted words
// of [A-Za-z0-9_] or double-quoted strings in which \" and \\ are the only escapes; a value that
// begins with a digit is a number, kept as text. A leading "/" anchors the first part at the
// roots; a relative query's first part may match at any depth.
//
// Wire form of the service "ContextQuery" (replies are R, token, the fields, end of message):
//   query text|null   -> error, array of the IDs of the live contexts that match, in list order
//                        (a syntax error: error 0x20001 with its text, and [])
//   getAttrNames      -> error (none), array of the registered attribute names, newest first
//
// The parsed query lives in temporary memory and module-wide state: a parse and the matches that
// use it stay in one dispatch turn and never interleave with another parse. Dispatch thread only.
#pragma once

struct DebugContext;
struct Protocol;

// A named attribute: nonzero when the object (a DebugContext for context queries) matches the
// value text.
typedef int (*ContextQueryComparator)(DebugContext *ctx, const char *value);
// Any tree of objects: the parent of obj, or NULL at a root.
typedef void *(*ContextQueryParentFunc)(void *obj);

// Parses text (NULL or "" is the empty query, which matches everything). 0, or -1 with errno set
// to an ERR_OTHER message slot holding one of the syntax error texts.
int parse_context_query(const char *text);
// Whether ctx matches the query parsed last. After a failed parse nothing matches.
int run_context_query(DebugContext *ctx);
// The same on any tree: comparators receive obj (as a DebugContext pointer, which only
// comparators registered for that tree may look into).
int run_context_query_ext(void *obj, ContextQueryParentFunc parent);
// Parses text and matches ctx; a text that does not parse matches nothing.
int context_query(DebugContext *ctx, const char *text);
// While a comparator runs: the attribute name of the condition ("Name" for a bare word), for
// comparators registered under the name "*"; NULL otherwise.
const char *get_context_query_attr_name();
// Registers an attribute; names match ignoring case, the newest registration first; "*" is the
// fallback for names that no other comparator has. The name is copied; nothing is removed.
void add_context_query_comparator(const char *name, ContextQueryComparator callback);

// Registers the commands "query" and "getAttrNames" on p. The first call also registers the
// comparators "ID" and "Name" and fills the context layer's comparator hook, so it must come
// before ini_contexts.
void ini_context_query_service(Protocol *p);
