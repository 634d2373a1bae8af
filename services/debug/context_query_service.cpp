// The context query parser and matcher, and the ContextQuery service.
#include "services/debug/context_query_service.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "framework/context.h"
#include "framework/errors.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "system/linux/linux_context.h"

namespace {

// Parses a context query into a chain of conditions and matches objects against it by walking up
// their parents. Parser reads left to right but links the chain so that the last part is at the
// head, because match_part starts at the object itself and works towards the root. The result
// stays in module variables, so parse_context_query must run before run_context_query or
// run_context_query_ext, and a later parse replaces it. match_condition hands a named or bare
// value to a registered comparator, and the query command does one parse followed by a match per
// live context.
const char SERVICE[] = "ContextQuery";

const char ERR_MISSING_NAME[] =
    "Invalid context query syntax: missing context name, property or wildcard";
const char ERR_WILDCARD[] = "Invalid context query syntax: * and ** are the only valid wildcards";
const char ERR_QUOTE[] = "Invalid context query syntax: missing closing quote character";
const char ERR_ESCAPE[] =
    "Invalid context query syntax: \" and \\ are the only characters that can be escaped";
const char ERR_UNQUOTED[] = "Invalid context query syntax: unquoted strings must only contain "
                            "alphanumerical characters or '_'";
const char ERR_MISSING_VALUE[] = "Invalid context query syntax: missing value";
const char ERR_NUMBER[] =
    "Invalid context query syntax: expecting [0-9] or ',' or '/' after number";
const char ERR_SEVERAL_VALUES[] = "Invalid context query syntax: can't assign several values to a "
                                  "property at the same time";
const char ERR_MISSING_PROPERTY[] = "Invalid context query syntax: missing property";

// One parsed condition, in temporary memory.
struct ContextQueryAttribute {
    // For "a/b,c=1" the head attrs is c=1: its prev is b and its next is a, while the next of b
    // stays NULL.
    ContextQueryAttribute *prev; // the condition written before it in the same part
    ContextQueryAttribute *next; // on the last condition of a part: the preceding part
    const char *name;            // NULL for a bare word (and the wildcards)
    const char *value;
};

struct ComparatorNode {
    char *name;
    ContextQueryComparator callback;
    ComparatorNode *next;
};

ComparatorNode *comparators = nullptr;
// The query parsed last: its parts, the last written first, each given by its last condition.
ContextQueryAttribute *attrs = nullptr;
// Set by a leading "/". match_part tests it only at the part written first, where the object must
// then have no parent.
int abs_path = 0;
// The last parse failed: its query matches nothing.
int parse_failed = 0;
const char *query_attr_name = nullptr;
bool initialized = false;

// "=" counts as an end too, so an unquoted word stops before its value and "a==b" is reported as a
// missing value.
bool ends_part(char ch) {
    return ch == 0 || ch == '/' || ch == ',' || ch == '=';
}

// The cast keeps a char with the high bit set from reaching isalnum as a negative number, which is
// undefined behaviour.
bool is_word_char(char ch) {
    return isalnum(static_cast<unsigned char>(ch)) || ch == '_';
}

// The parser's cursor; the first error sticks and ends the parse.
struct Parser {
    const char *p;
    const char *error;

    bool fail(const char *text) {
        error = text;
        return false;
    }

    // A quoted string or an unquoted word, into temporary memory.
    bool read_text(const char **res) {
        if (*p == '"') {
            p++;
            // The rest of the text plus its terminator is the upper bound, since an escape turns
            // two characters into one and nothing makes the string longer.
            size_t max = strlen(p) + 1;
            char *buf = static_cast<char *>(tmp_alloc(max));
            size_t n = 0;
            for (;;) {
                char ch = *p;
                if (ch == 0)
                    return fail(ERR_QUOTE);
                p++;
                if (ch == '"')
                    break;
                if (ch == '\\') {
                    if (*p != '"' && *p != '\\')
                        return fail(ERR_ESCAPE);
                    // The test above also rejects a backslash at the very end of the text, because
                    // the terminator is neither allowed character, so this step cannot move past
                    // the end.
                    ch = *p++;
                }
                buf[n++] = ch;
            }
            buf[n] = 0;
            *res = buf;
            return true;
        }
        const char *start = p;
        // An unquoted word leaves p on the delimiter, while a quoted string leaves it behind the
        // closing quote, where any character may follow. Callers have to check what comes next
        // themselves.
        while (!ends_part(*p)) {
            if (!is_word_char(*p))
                return fail(ERR_UNQUOTED);
            p++;
        }
        *res = tmp_strndup(start, static_cast<size_t>(p - start));
        return true;
    }

    // A value that starts with a digit must be digits throughout: "x=12" gives the text "12",
    // "x=12a" fails with ERR_NUMBER and "x=1=2" with ERR_SEVERAL_VALUES. Nothing is converted, so
    // leading zeros count and cmp_id sees "007" and "7" as different.
    bool read_value(const char **res) {
        if (ends_part(*p))
            return fail(ERR_MISSING_VALUE);
        if (isdigit(static_cast<unsigned char>(*p))) {
            const char *start = p;
            while (isdigit(static_cast<unsigned char>(*p)))
                p++;
            if (*p == '=')
                return fail(ERR_SEVERAL_VALUES);
            if (*p != 0 && *p != '/' && *p != ',')
                return fail(ERR_NUMBER);
            *res = tmp_strndup(start, static_cast<size_t>(p - start));
            return true;
        }
        if (!read_text(res))
            return false;
        if (*p == '=')
            return fail(ERR_SEVERAL_VALUES);
        return true;
    }

    bool read_condition(ContextQueryAttribute *attr) {
        if (*p == '*') {
            const char *start = p;
            // "***" leaves p on the third star and fails the test below, and so does "*,a": a
            // wildcard has to be the last condition of its part.
            p += p[1] == '*' ? 2 : 1;
            if (*p != 0 && *p != '/')
                return fail(ERR_WILDCARD);
            attr->value = tmp_strndup(start, static_cast<size_t>(p - start));
            return true;
        }
        const char *word = nullptr;
        if (!read_text(&word))
            return false;
        // Without "=" the word is the value and the name stays NULL, which match_condition reads
        // as "Name", so T1 and Name=T1 select the same contexts.
        if (*p != '=') {
            attr->value = word;
            return true;
        }
        p++;
        attr->name = word;
        return read_value(&attr->value);
    }

    bool parse() {
        if (*p == '/') {
            abs_path = 1;
            p++;
        }
        // This check and the two in the loop reject empty pieces: "/", "a/" and "a//b" lack a
        // name, "a," lacks a property.
        if (ends_part(*p))
            return fail(ERR_MISSING_NAME);
        ContextQueryAttribute *part = nullptr;
        for (;;) {
            auto *attr =
                static_cast<ContextQueryAttribute *>(tmp_alloc_zero(sizeof(ContextQueryAttribute)));
            if (!read_condition(attr))
                return false;
            attr->prev = part;
            part = attr;
            if (*p == 0 || *p == '/') {
                // A finished part goes in front of the earlier ones. When a later part fails,
                // attrs already holds these, and only parse_failed keeps them from being matched.
                part->next = attrs;
                attrs = part;
                part = nullptr;
                if (*p == 0)
                    return true;
                p++;
                if (ends_part(*p))
                    return fail(ERR_MISSING_NAME);
            } else if (*p == ',') {
                p++;
                if (ends_part(*p))
                    return fail(ERR_MISSING_PROPERTY);
            }
            // Any other character follows a closing quote and starts the next condition.
        }
    }
};

bool is_bare(const ContextQueryAttribute *a, const char *word) {
    return a->name == nullptr && strcmp(a->value, word) == 0;
}

// The newest comparator with the condition's name decides alone; when it says no, neither an older
// one of the same name nor the fallback is asked.
bool match_condition(void *obj, const ContextQueryAttribute *a) {
    if (is_bare(a, "*"))
        return true;
    const char *name = a->name != nullptr ? a->name : "Name";
    ComparatorNode *found = nullptr;
    for (ComparatorNode *c = comparators; c != nullptr && found == nullptr; c = c->next) {
        if (strcasecmp(c->name, name) == 0)
            found = c;
    }
    // Saved and put back so that a match started from inside a comparator does not lose the outer
    // condition's name, and so that the name is NULL again after the outermost one.
    const char *saved = query_attr_name;
    query_attr_name = name;
    bool ok = false;
    if (found != nullptr) {
        ok = found->callback(static_cast<DebugContext *>(obj), a->value) != 0;
    } else {
        // Fallback comparators are asked until one accepts. With none registered an unknown
        // attribute is not an error, the condition just does not match.
        for (ComparatorNode *c = comparators; c != nullptr && !ok; c = c->next) {
            if (strcmp(c->name, "*") == 0)
                ok = c->callback(static_cast<DebugContext *>(obj), a->value) != 0;
        }
    }
    query_attr_name = saved;
    return ok;
}

// Recurses towards the root, one parent per part. For "/P/T" the object is held against T, its
// parent against P, and since P is the first part and abs_path is set, that parent must be a root.
bool match_part(void *obj, const ContextQueryAttribute *part, ContextQueryParentFunc parent) {
    if (is_bare(part, "**")) {
        // "**" after "**" selects the same contexts as one "**": skipping the repeats keeps a
        // query of many of them from trying every ancestor at every one.
        const ContextQueryAttribute *prev = part->next;
        while (prev != nullptr && is_bare(prev, "**"))
            prev = prev->next;
        if (prev == nullptr)
            return true;
        for (void *o = obj; o != nullptr; o = parent(o)) {
            if (match_part(o, prev, parent))
                return true;
        }
        return false;
    }
    if (part->next == nullptr) {
        if (abs_path && parent(obj) != nullptr)
            return false;
    } else {
        void *up = parent(obj);
        if (up == nullptr || !match_part(up, part->next, parent))
            return false;
    }
    // The place in the tree is settled before any comparator of this part runs; then all its
    // conditions must hold, tested from the last written to the first.
    for (const ContextQueryAttribute *a = part; a != nullptr; a = a->prev) {
        if (!match_condition(obj, a))
            return false;
    }
    return true;
}

void *context_parent(void *obj) {
    return static_cast<DebugContext *>(obj)->parent;
}

// A context without a name goes by its ID, so a bare word can select it too.
const char *ctx_name(DebugContext *ctx) {
    return ctx->name != nullptr ? ctx->name : ctx->id;
}

int cmp_id(DebugContext *ctx, const char *value) {
    return strcmp(ctx->id, value) == 0;
}

int cmp_name(DebugContext *ctx, const char *value) {
    return strcmp(ctx_name(ctx), value) == 0;
}

void write_reply_head(OutputStream *out, const char *token, int error) {
    write_stringz(out, "R");
    write_stringz(out, token);
    write_errno(out, error);
}

struct LocFree {
    void operator()(char *p) const { loc_free(p); }
};

void command_query(const char *token, Channel *c) {
    // Held so that a malformed rest of the message (which raises) does not leak it.
    std::unique_ptr<char, LocFree> text(json_read_alloc_string(&c->inp));
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    int error = parse_context_query(text.get()) < 0 ? errno : 0;
    // The parsed words are copies in temporary memory, so the text can go before the matching
    // starts.
    text.reset();
    OutputStream *out = &c->out;
    write_reply_head(out, token, error);
    write_stream(out, '[');
    int cnt = 0;
    if (error == 0) {
        for (LINK *l = context_root.next; l != &context_root; l = l->next) {
            DebugContext *ctx = ctxl2ctxp(l);
            // The list can still hold contexts that have exited; they are left out of the reply.
            if (ctx->exited || !run_context_query(ctx))
                continue;
            if (cnt++ > 0)
                write_stream(out, ',');
            json_write_string(out, ctx->id);
        }
    }
    write_stream(out, ']');
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void command_get_attr_names(const char *token, Channel *c) {
    json_test_char(&c->inp, MARKER_EOM);
    OutputStream *out = &c->out;
    write_reply_head(out, token, 0);
    write_stream(out, '[');
    for (ComparatorNode *n = comparators; n != nullptr; n = n->next) {
        if (n != comparators)
            write_stream(out, ',');
        json_write_string(out, n->name);
    }
    write_stream(out, ']');
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

} // namespace

int parse_context_query(const char *text) {
    // The state is cleared before the early return, so an empty query also wipes the parts and the
    // failure left by an earlier one.
    attrs = nullptr;
    abs_path = 0;
    parse_failed = 0;
    if (text == nullptr || *text == 0)
        return 0;
    Parser parser = {text, nullptr};
    if (parser.parse())
        return 0;
    parse_failed = 1;
    errno = set_errno(ERR_OTHER, parser.error);
    return -1;
}

int run_context_query_ext(void *obj, ContextQueryParentFunc parent) {
    if (parse_failed)
        return 0;
    // A NULL or empty text leaves no parts, and such a query matches any object.
    if (attrs == nullptr)
        return abs_path == 0;
    return match_part(obj, attrs, parent) ? 1 : 0;
}

int run_context_query(DebugContext *ctx) {
    return run_context_query_ext(ctx, context_parent);
}

int context_query(DebugContext *ctx, const char *text) {
    if (parse_context_query(text) < 0)
        return 0;
    return run_context_query(ctx);
}

const char *get_context_query_attr_name() {
    return query_attr_name;
}

void add_context_query_comparator(const char *name, ContextQueryComparator callback) {
    auto *node = static_cast<ComparatorNode *>(loc_alloc_zero(sizeof(ComparatorNode)));
    node->name = loc_strdup(name);
    node->callback = callback;
    // Insertion at the head is what gives a later registration precedence over an earlier one of
    // the same name, the built-in ID and Name included.
    node->next = comparators;
    comparators = node;
}

void ini_context_query_service(Protocol *p) {
    // Comparators are never removed, so running this block twice would list ID and Name twice in
    // getAttrNames. The hook below is filled on each call, also when p is NULL.
    if (!initialized) {
        initialized = true;
        add_context_query_comparator("ID", cmp_id);
        add_context_query_comparator("Name", cmp_name);
    }
    ContextLayerHooks hooks = {};
    hooks.add_context_query_comparator = add_context_query_comparator;
    context_layer_set_hooks(&hooks);
    if (p == nullptr)
        return;
    add_command_handler(p, SERVICE, "query", command_query);
    add_command_handler(p, SERVICE, "getAttrNames", command_get_attr_names);
}
