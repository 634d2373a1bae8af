// Path-map rule sets, the "PathMap" service and the mapping of file names.
#include "services/symbols/path_map_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "framework/cache.h"
#include "framework/channel.h"
#include "framework/context.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/json.h"
#include "framework/link.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trap.h"
#include "services/debug/context_query_service.h"

// A rule: its attributes in order and the six decoded fields (loc_ heap texts or NULL).
struct PathMapRule {
    // Heap list owned by the rule. It keeps the raw JSON texts that command_get writes back, while
    // matching reads only the decoded fields below, so update_rule has to keep the two in step.
    PathMapRuleAttribute *attrs;
    char *src;
    char *dst;
    char *host;
    char *prot;
    char *query;
    char *ctx;
};

namespace {

constexpr char PATH_MAP[] = "PathMap";
constexpr unsigned RULES_GROWTH = 8;
constexpr unsigned LISTENER_GROWTH = 8;
// One second: how long get_host_name may reuse its cached answer before it asks the system again.
constexpr unsigned long HOST_NAME_LIFE_US = 1000000;

// The rules of one channel (NULL: the agent's own). Rules are held by pointer so that a rule
// handed out by the agent's rule API stays valid while others are deleted.
struct PathMap {
    LINK link;
    Channel *channel;
    // Owned by the map together with the rules it points to: rules_max slots are allocated and the
    // first rules_cnt are in use. Their order is the order in which rules are tried and listed.
    PathMapRule **rules;
    unsigned rules_cnt;
    unsigned rules_max;
};

struct ListenerEntry {
    PathMapEventListener *listener;
    void *client_data;
};

bool initialised = false;
QRXBroadcastGroup *broadcast_group = nullptr;
// Circular list whose head starts linked to itself, so walking it before the first rule set exists
// simply ends at once.
LINK maps = {&maps, &maps};
ListenerEntry *listeners = nullptr;
unsigned listener_cnt = 0;
unsigned listener_max = 0;
// An empty string means that no name is cached, either because none was asked for yet, the cached
// one expired, or the last lookup failed.
char host_name[256];
// The outcome of the latest apply_path_map. result_ptrs points into these strings, so the two are
// cleared and refilled together.
std::vector<std::string> results;
std::vector<const char *> result_ptrs;

PathMap *link2map(LINK *l) {
    return link_owner(PathMap, link, l);
}

bool is_sep(char ch) {
    return ch == '/' || ch == '\\';
}

// --- Attributes and rules. ---

// The decoded field of an attribute name, or NULL for an attribute kept only as raw text.
char **decoded_field(PathMapRule *r, const char *name) {
    // Names are compared exactly, including case. The result is the address of the field inside r,
    // so a caller can replace the text through it, or merely ask whether the name is a decoded
    // one.
    if (strcmp(name, "Source") == 0)
        return &r->src;
    if (strcmp(name, "Destination") == 0)
        return &r->dst;
    if (strcmp(name, "Host") == 0)
        return &r->host;
    if (strcmp(name, "Protocol") == 0)
        return &r->prot;
    if (strcmp(name, "ContextQuery") == 0)
        return &r->query;
    if (strcmp(name, "Context") == 0)
        return &r->ctx;
    return nullptr;
}

// A raw value as a string: a heap text, NULL for null; raises ERR_JSON_SYNTAX for anything else.
char *decode_string(const char *value) {
    ByteArrayInputStream buf;
    InputStream *inp = create_byte_array_input_stream(&buf, value, strlen(value));
    const int ch = json_peek(inp);
    // A value may only start as a string or as null; testing the first character rejects numbers,
    // arrays, objects and booleans before the string reader sees them.
    if (ch != '"' && ch != 'n')
        exception(ERR_JSON_SYNTAX);
    char *s = json_read_alloc_string(inp);
    // The raw text must hold one value and nothing after it. The decoded string is freed before
    // raising, as no caller would receive it.
    if (json_peek(inp) != MARKER_EOS) {
        loc_free(s);
        exception(ERR_JSON_SYNTAX);
    }
    return s;
}

// Raises when a decoded attribute of the list does not hold a string or null.
void check_attributes(const PathMapRuleAttribute *attrs) {
    // The probe is never filled in; it only gives decoded_field something to point into. Each
    // decoded value is parsed and dropped at once, so that update_rule can later decode the same
    // text without failing halfway through a merge.
    PathMapRule probe = {};
    for (const PathMapRuleAttribute *a = attrs; a != nullptr; a = a->next) {
        if (decoded_field(&probe, a->name) != nullptr)
            loc_free(decode_string(a->value));
    }
}

void free_attribute(PathMapRuleAttribute *a) {
    loc_free(a->name);
    loc_free(a->value);
    loc_free(a);
}

void free_attributes(PathMapRuleAttribute *a) {
    while (a != nullptr) {
        PathMapRuleAttribute *next = a->next;
        free_attribute(a);
        a = next;
    }
}

PathMapRuleAttribute *copy_attributes(const PathMapRuleAttribute *a) {
    PathMapRuleAttribute *head = nullptr;
    // tail points at the link to fill next, which keeps the copy in the original order and needs
    // no special case for the first entry.
    PathMapRuleAttribute **tail = &head;
    for (; a != nullptr; a = a->next) {
        auto *n = static_cast<PathMapRuleAttribute *>(loc_alloc_zero(sizeof(PathMapRuleAttribute)));
        n->name = loc_strdup(a->name);
        n->value = loc_strdup(a->value);
        *tail = n;
        tail = &n->next;
    }
    return head;
}

void free_rule(PathMapRule *r) {
    free_attributes(r->attrs);
    for (char **f : {&r->src, &r->dst, &r->host, &r->prot, &r->query, &r->ctx})
        loc_free(*f);
    loc_free(r);
}

// Merges the new attribute list (taken over) into r: the rule takes the new order; an entry
// equal in name and raw value to an existing one keeps the existing entry. The list has passed
// check_attributes, so nothing here fails. True when anything changed.
bool update_rule(PathMapRule *r, PathMapRuleAttribute *fresh) {
    bool changed = false;
    PathMapRuleAttribute *old = r->attrs;
    PathMapRuleAttribute *head = nullptr;
    PathMapRuleAttribute **tail = &head;
    while (fresh != nullptr) {
        PathMapRuleAttribute *n = fresh;
        fresh = fresh->next;
        n->next = nullptr;
        PathMapRuleAttribute **p = &old;
        // Both name and raw value must match. A match is unlinked from the old list, so one old
        // entry can stand for only one new entry, and whatever stays in the old list is known to
        // be dropped.
        while (*p != nullptr &&
               (strcmp((*p)->name, n->name) != 0 || strcmp((*p)->value, n->value) != 0)) {
            p = &(*p)->next;
        }
        if (*p != nullptr) {
            PathMapRuleAttribute *kept = *p;
            *p = kept->next;
            kept->next = nullptr;
            free_attribute(n);
            n = kept;
        } else {
            changed = true;
            // Attributes with other names are kept as raw text only, so command_get still returns
            // them although they play no part in matching.
            if (char **field = decoded_field(r, n->name)) {
                loc_free(*field);
                *field = decode_string(n->value);
            }
        }
        *tail = n;
        tail = &n->next;
    }
    // What is left of the old list is gone from the rule; its decoded fields are cleared unless
    // a new entry of the same name set them.
    while (old != nullptr) {
        PathMapRuleAttribute *a = old;
        old = old->next;
        changed = true;
        bool renewed = false;
        // Changing Source from "/a" to "/b" leaves the old "/a" entry here after the first loop
        // has already decoded "/b". Finding Source in the new list stops this loop from clearing
        // that fresh value.
        for (PathMapRuleAttribute *n = head; n != nullptr && !renewed; n = n->next)
            renewed = strcmp(n->name, a->name) == 0;
        char **field = decoded_field(r, a->name);
        if (field != nullptr && !renewed) {
            loc_free(*field);
            *field = nullptr;
        }
        free_attribute(a);
    }
    r->attrs = head;
    return changed;
}

PathMap *find_map(Channel *c) {
    for (LINK *l = maps.next; l != &maps; l = l->next) {
        if (link2map(l)->channel == c)
            return link2map(l);
    }
    return nullptr;
}

PathMap *new_map(Channel *c) {
    auto *m = static_cast<PathMap *>(loc_alloc_zero(sizeof(PathMap)));
    m->channel = c;
    // Added at the front, so a walk over all sets meets the most recently created one first. That
    // decides which mapping wins in apply_path_map when it is called without a channel.
    list_add_first(&m->link, &maps);
    return m;
}

PathMapRule *add_rule(PathMap *m) {
    // Capacity goes 8, 16, 32 and so on. Growing may move the pointer array but not the rules, so
    // the pointer returned here outlives later additions.
    if (m->rules_cnt == m->rules_max) {
        m->rules_max = m->rules_max == 0 ? RULES_GROWTH : m->rules_max * 2;
        m->rules = static_cast<PathMapRule **>(
            loc_realloc(m->rules, sizeof(PathMapRule *) * m->rules_max));
    }
    auto *r = static_cast<PathMapRule *>(loc_alloc_zero(sizeof(PathMapRule)));
    m->rules[m->rules_cnt++] = r;
    return r;
}

void free_map(PathMap *m) {
    for (unsigned i = 0; i < m->rules_cnt; i++)
        free_rule(m->rules[i]);
    loc_free(m->rules);
    loc_free(m);
}

// "changed" to the broadcast group first, then every listener in registration order.
void notify_changed(Channel *c) {
    // The event carries no arguments, so clients have to fetch the rules again with "get"; only
    // the local listeners are told which channel changed.
    if (broadcast_group != nullptr) {
        OutputStream *out = &broadcast_group->out;
        write_stringz(out, "E");
        write_stringz(out, PATH_MAP);
        write_stringz(out, "changed");
        write_stream(out, MARKER_EOM);
    }
    for (unsigned i = 0; i < listener_cnt; i++) {
        if (listeners[i].listener->mapping_changed != nullptr)
            listeners[i].listener->mapping_changed(c, listeners[i].client_data);
    }
}

// Makes c's set hold exactly the given rules (each list taken over); true when anything changed.
bool replace_rules(Channel *c, std::vector<PathMapRuleAttribute *> &rules) {
    // Rules are paired by position: the new rule i is merged into the existing rule i, missing
    // ones are appended and surplus ones are cut from the end. Going from three rules to two
    // updates the first two and frees the third.
    bool changed = false;
    PathMap *m = find_map(c);
    for (size_t i = 0; i < rules.size(); i++) {
        // The set is created only once there is a rule to hold, so an empty list from a channel
        // without rules creates nothing and reports no change.
        if (m == nullptr)
            m = new_map(c);
        if (m->rules_cnt < i + 1) {
            add_rule(m);
            changed = true;
        }
        if (update_rule(m->rules[i], rules[i]))
            changed = true;
        // update_rule now owns the list; clearing the slot keeps the vector from holding a pointer
        // to entries that may have been freed.
        rules[i] = nullptr;
    }
    if (m != nullptr) {
        while (m->rules_cnt > rules.size()) {
            free_rule(m->rules[--m->rules_cnt]);
            changed = true;
        }
        // A channel set that became empty is unlinked and freed rather than kept, so find_map
        // gives NULL for that channel again.
        if (m->rules_cnt == 0) {
            list_remove(&m->link);
            free_map(m);
        }
    }
    return changed;
}

// --- Host name. ---

void clear_host_name(void *) {
    host_name[0] = 0;
}

const char *get_host_name() {
    if (host_name[0] == 0) {
        if (gethostname(host_name, sizeof(host_name)) < 0)
            host_name[0] = 0;
        // A name cut to the buffer need not be terminated.
        host_name[sizeof(host_name) - 1] = 0;
        // The expiry is scheduled only for a name that was obtained. After a failure the buffer
        // stays empty, so the next call tries again.
        if (host_name[0] != 0)
            post_event_with_delay(clear_host_name, nullptr, HOST_NAME_LIFE_US);
    }
    return host_name;
}

// --- Matching. ---

bool context_matches(const PathMapRule *r, DebugContext *ctx) {
    // Without a Context attribute the query alone decides, and a rule with neither applies
    // everywhere. When ctx is NULL, a rule that has either attribute does not apply.
    if (r->ctx == nullptr)
        return r->query == nullptr || (ctx != nullptr && context_query(ctx, r->query));
    if (ctx == nullptr)
        return false;
    // Context is compared with the ID, name or full name of the symbols group that ctx belongs to,
    // whereas the query further down is evaluated on ctx itself.
    DebugContext *grp = context_get_group(ctx, CONTEXT_GROUP_SYMBOLS);
    if (grp == nullptr)
        return false;
    bool named = strcmp(grp->id, r->ctx) == 0;
    if (!named && grp->name != nullptr)
        named = strcmp(grp->name, r->ctx) == 0 || strcmp(context_full_name(grp), r->ctx) == 0;
    if (!named)
        return false;
    return r->query == nullptr || context_query(ctx, r->query);
}

bool rule_applies(const PathMapRule *r, DebugContext *ctx, int mode) {
    // Source and Destination are both required. A missing one makes the rule inert, but it is
    // still stored and listed.
    if (r->src == nullptr || r->dst == nullptr)
        return false;
    // A missing or empty Protocol counts as a match, as does "file" in any letter case.
    if (r->prot != nullptr && r->prot[0] != 0 && strcasecmp(r->prot, "file") != 0)
        return false;
    // The host matters only when looking for files on this machine, and an empty Host means any
    // host. In the other mode the host name is not even looked up.
    if (mode == PATH_MAP_TO_LOCAL && r->host != nullptr && r->host[0] != 0 &&
        strcasecmp(r->host, get_host_name()) != 0) {
        return false;
    }
    return context_matches(r, ctx);
}

// The name r makes of the canonical name, or false when its source is not a prefix ending at a
// component boundary.
bool map_name(const PathMapRule *r, const char *name, std::string *out) {
    // The stored source is kept as the client wrote it and made canonical at each use, so that it
    // compares with the already canonical name. "C:\src\" therefore matches "C:/src/a.c".
    const char *src = canonic_path_map_file_name(r->src);
    const size_t len = strlen(src);
    if (strncmp(name, src, len) != 0)
        return false;
    const char *rest = name + len;
    const std::string dst = r->dst;
    if (*rest == 0) {
        *out = dst;
        return true;
    }
    const bool src_sep = len > 0 && is_sep(src[len - 1]);
    // Keeps the source "/home/a" from matching "/home/ab/x.c", where the rest is "b/x.c". A source
    // such as "/" already ends in a separator, so there the rest may start with a plain character.
    if (!is_sep(*rest) && !src_sep)
        return false;
    const bool dst_sep = !dst.empty() && is_sep(dst.back());
    // Exactly one separator has to join the two parts: "/x/" with "/a.c" loses one and gives
    // "/x/a.c", while "/x" with "a.c" gains one below.
    if (is_sep(*rest) && dst_sep)
        rest++;
    *out = dst;
    if (!is_sep(*rest) && !dst_sep)
        *out += '/';
    *out += rest;
    return true;
}

bool is_regular_file(const std::string &name) {
    struct stat st;
    return stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Appends to the shared results without clearing them, so apply_path_map can call it for several
// sets in a row. Every matching rule adds a name; the search does not stop at the first.
void map_with(PathMap *m, DebugContext *ctx, const char *name, int mode) {
    for (unsigned i = 0; i < m->rules_cnt; i++) {
        const PathMapRule *r = m->rules[i];
        std::string mapped;
        if (!rule_applies(r, ctx, mode) || !map_name(r, name, &mapped))
            continue;
        // The file system is asked last, once the cheaper tests on the rule have passed. Dropping
        // names that do not exist lets a later rule supply the first result.
        if (mode == PATH_MAP_TO_LOCAL && !is_regular_file(mapped))
            continue;
        results.push_back(std::move(mapped));
    }
}

// --- Commands. ---

struct RuleReader {
    PathMapRuleAttribute **tail;
};

void read_rule_member(InputStream *inp, const char *name, void *arg) {
    auto *rr = static_cast<RuleReader *>(arg);
    auto *a = static_cast<PathMapRuleAttribute *>(loc_alloc_zero(sizeof(PathMapRuleAttribute)));
    a->name = loc_strdup(name);
    *rr->tail = a;
    rr->tail = &a->next;
    a->value = json_read_object(inp);
}

void read_rule(InputStream *inp, void *arg) {
    auto *rules = static_cast<std::vector<PathMapRuleAttribute *> *>(arg);
    // The slot exists before anything is parsed, so a partly read rule is already owned by the
    // vector. The address taken of it holds only until the next push_back, which comes after this
    // rule is finished.
    rules->push_back(nullptr);
    RuleReader rr = {&rules->back()};
    if (json_peek(inp) != '{')
        exception(ERR_JSON_SYNTAX);
    json_read_struct(inp, read_rule_member, &rr);
}

void command_set(const char *token, Channel *c) {
    std::vector<PathMapRuleAttribute *> rules;
    Trap trap;
    // The whole argument is read and checked before any rule changes, so a malformed one leaves
    // the rules as they were.
    if (!trap_run(&trap, [&] {
            json_read_array(&c->inp, read_rule, &rules);
            json_test_char(&c->inp, 0);
            json_test_char(&c->inp, MARKER_EOM);
            // Syntax alone is not enough: a Source given as a number is valid JSON but cannot be
            // decoded, and it has to be refused before replace_rules touches the first rule.
            for (PathMapRuleAttribute *a : rules)
                check_attributes(a);
        })) {
        for (PathMapRuleAttribute *a : rules)
            free_attributes(a);
        exception(trap.error);
    }
    // The "changed" event is written before the reply, and only when the rules really differ;
    // setting an identical list just gets the reply.
    if (replace_rules(c, rules))
        notify_changed(c);
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    write_errno(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

void command_get(const char *token, Channel *c) {
    json_test_char(&c->inp, MARKER_EOM);
    OutputStream *out = &c->out;
    write_stringz(out, "R");
    write_stringz(out, token);
    write_errno(out, 0);
    write_stream(out, '[');
    // Counts across all sets, because the rules of every channel and of the agent go into one flat
    // array and need commas between sets too.
    int cnt = 0;
    for (LINK *l = maps.next; l != &maps; l = l->next) {
        PathMap *m = link2map(l);
        for (unsigned i = 0; i < m->rules_cnt; i++) {
            if (cnt++ > 0)
                write_stream(out, ',');
            write_stream(out, '{');
            for (PathMapRuleAttribute *a = m->rules[i]->attrs; a != nullptr; a = a->next) {
                if (a != m->rules[i]->attrs)
                    write_stream(out, ',');
                json_write_string(out, a->name);
                write_stream(out, ':');
                // The value is JSON text already, so it is written as it stands; quoting it would
                // turn it into a string. The name is plain text and does need the quoting.
                write_string(out, a->value);
            }
            write_stream(out, '}');
        }
    }
    write_stream(out, ']');
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void channel_closed(Channel *c) {
    if (c->state == ChannelStateHelloReceived)
        return;
    PathMap *m = find_map(c);
    if (m == nullptr)
        return;
    // Unlinked before the listeners run, so a listener that maps a name again no longer gets this
    // channel's rules. The memory is released only after they have returned.
    list_remove(&m->link);
    if (m->rules_cnt > 0)
        notify_changed(c);
    free_map(m);
}

// The agent's own set, made on first use.
PathMap *own_map() {
    PathMap *m = find_map(nullptr);
    return m != nullptr ? m : new_map(nullptr);
}

// Compares pointers without reading through rule, and gives -1 for a rule that belongs to a
// channel's set or when there is no set at all.
int own_rule_index(PathMap *m, PathMapRule *rule) {
    for (unsigned i = 0; m != nullptr && i < m->rules_cnt; i++) {
        if (m->rules[i] == rule)
            return static_cast<int>(i);
    }
    return -1;
}

bool checked(PathMapRuleAttribute *attrs) {
    Trap trap;
    if (trap_run(&trap, [&] { check_attributes(attrs); }))
        return true;
    errno = trap.error;
    return false;
}

} // namespace

// Builds the result in one pass, with out holding the canonical form of what has been read. For
// example "c:\foo\.\bar\" becomes "C:/foo/bar": the drive letter is raised, separators are turned,
// "." is dropped and so is the final separator.
const char *canonic_path_map_file_name(const char *name) {
    std::string out;
    for (const char *p = name; *p != 0;) {
        const char ch = *p == '\\' ? '/' : *p;
        const bool at_boundary = out.empty() || out.back() == '/';
        if (ch == '/') {
            p++;
            // Runs of separators collapse to one, except that a second one right at the start is
            // kept: "//host//dir" gives "//host/dir".
            if (out.size() > 1 && out.back() == '/')
                continue;
            bool last = true;
            for (const char *q = p; *q != 0 && last; q++)
                last = is_sep(*q);
            // Separators at the end are dropped unless the name would lose its root: "/" and "C:/"
            // keep theirs, "a/b/" becomes "a/b".
            if (last && !out.empty() && out.back() != ':')
                continue;
            out += '/';
            continue;
        }
        if (ch == '.' && is_sep(p[1]) && at_boundary) {
            p += 2;
            continue;
        }
        // A ".." is folded only where out ends in a component that can be removed; one that
        // follows the bare root "/" or a leading "//" stays in the name.
        if (ch == '.' && p[1] == '.' && is_sep(p[2]) && !out.empty() && out.back() == '/' &&
            out != "/" && !(out.size() >= 2 && out[out.size() - 2] == '/')) {
            const size_t start = out.find_last_of('/', out.size() - 2);
            const size_t from = start == std::string::npos ? 0 : start + 1;
            // For "a/b/../c", out is "a/b/" at this point, from is 2 and prev is "b"; erasing from
            // there leaves "a/", and the result is "a/c". In "../../x" the previous component is
            // itself "..", so both stay.
            const std::string prev = out.substr(from, out.size() - 1 - from);
            if (prev != "." && prev != "..") {
                out.erase(from);
                p += 3;
                // A "../" that ends the name leaves no final separator behind.
                bool last = true;
                for (const char *q = p; *q != 0 && last; q++)
                    last = is_sep(*q);
                if (last) {
                    while (*p != 0)
                        p++;
                    if (out.size() > 1 && out.back() == '/' && out[out.size() - 2] != ':')
                        out.pop_back();
                }
                continue;
            }
        }
        if (p == name && ch >= 'a' && ch <= 'z' && p[1] == ':') {
            out += static_cast<char>(ch - 'a' + 'A');
            p++;
            continue;
        }
        out += ch;
        p++;
    }
    return tmp_strdup(out.c_str());
}

int is_absolute_path(const char *name) {
    if (name[0] == 0)
        return 0;
    if (is_sep(name[0]))
        return 1;
    // name[2] is read only after name[1] proved to be a colon, so short names are not read past
    // their end. "C:x" is not absolute, as no separator follows.
    if (name[1] == ':' && is_sep(name[2]))
        return 1;
    if (name[0] == '%') {
        // A leading variable such as "%ROOT%/x" or "%ROOT%" alone counts as absolute; "%ROOT%x"
        // does not, nor does a name whose closing percent sign is missing before the first
        // separator.
        for (const char *p = name + 1; *p != 0 && !is_sep(*p); p++) {
            if (*p == '%')
                return p[1] == 0 || is_sep(p[1]) ? 1 : 0;
        }
    }
    return 0;
}

const char *apply_path_map(Channel *c, DebugContext *ctx, const char *file_name, int mode) {
    const char *name = canonic_path_map_file_name(file_name);
    results.clear();
    result_ptrs.clear();
    if (c != nullptr) {
        if (PathMap *m = find_map(c))
            map_with(m, ctx, name, mode);
    } else {
        for (LINK *l = maps.next; l != &maps; l = l->next)
            map_with(link2map(l), ctx, name, mode);
    }
    // Pointers are taken only after the last name was added, since growing the vector moves the
    // strings and would leave earlier pointers dangling.
    for (const std::string &s : results)
        result_ptrs.push_back(s.c_str());
    // Without a match the caller gets its own pointer back, not the canonical form. Otherwise it
    // gets a temporary copy that does not depend on the results of a later call.
    return results.empty() ? file_name : tmp_strdup(results[0].c_str());
}

void get_apply_path_map_results(int *cnt, const char ***names) {
    *cnt = static_cast<int>(result_ptrs.size());
    *names = result_ptrs.data();
}

const char *path_map_debug_file(const char *path) {
    return apply_path_map(nullptr, nullptr, path, PATH_MAP_TO_LOCAL);
}

int path_map_source_names(DebugContext *ctx, const char *name, const char ***names) {
    int cnt = 0;
    // The returned name is ignored because it falls back to the input; a count of 0 tells the
    // caller that no rule matched.
    apply_path_map(cache_channel(), ctx, name, PATH_MAP_TO_CLIENT);
    get_apply_path_map_results(&cnt, names);
    return cnt;
}

void add_path_map_event_listener(PathMapEventListener *listener, void *client_data) {
    if (listener_cnt == listener_max) {
        listener_max += LISTENER_GROWTH;
        listeners = static_cast<ListenerEntry *>(
            loc_realloc(listeners, sizeof(ListenerEntry) * listener_max));
    }
    // Only the pointer is stored, so the listener table has to stay alive for as long as it is
    // registered.
    listeners[listener_cnt++] = ListenerEntry{listener, client_data};
}

void rem_path_map_event_listener(PathMapEventListener *listener) {
    for (unsigned i = 0; i < listener_cnt; i++) {
        if (listeners[i].listener == listener) {
            memmove(listeners + i, listeners + i + 1, sizeof(ListenerEntry) * (listener_cnt - i - 1));
            listener_cnt--;
            return;
        }
    }
}

void add_path_map_change_callback(void (*mapping_changed)(Channel *c, void *client_data),
                                  void *client_data) {
    auto *l = static_cast<PathMapEventListener *>(loc_alloc_zero(sizeof(PathMapEventListener)));
    l->mapping_changed = mapping_changed;
    add_path_map_event_listener(l, client_data);
}

void iterate_path_map_rules(Channel *c, IteratePathMapsCallBack callback, void *args) {
    PathMap *m = find_map(c);
    for (unsigned i = 0; m != nullptr && i < m->rules_cnt; i++)
        callback(m->rules[i], args);
}

PathMapRuleAttribute *get_path_mapping_attributes(PathMapRule *rule) {
    return rule->attrs;
}

PathMapRule *create_path_mapping(PathMapRuleAttribute *attrs) {
    // Checked before add_rule, so a bad list does not leave an empty rule behind in the agent's
    // set.
    if (!checked(attrs))
        return nullptr;
    PathMapRule *r = add_rule(own_map());
    update_rule(r, copy_attributes(attrs));
    notify_changed(nullptr);
    return r;
}

int change_path_mapping_attributes(PathMapRule *rule, PathMapRuleAttribute *attrs) {
    if (own_rule_index(find_map(nullptr), rule) < 0) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    if (!checked(attrs))
        return -1;
    // The copy is complete before the merge starts to free old entries, so attrs may even be the
    // rule's own list as returned by get_path_mapping_attributes.
    if (update_rule(rule, copy_attributes(attrs)))
        notify_changed(nullptr);
    return 0;
}

void delete_path_mapping(PathMapRule *rule) {
    PathMap *m = find_map(nullptr);
    const int i = own_rule_index(m, rule);
    if (i < 0)
        return;
    memmove(m->rules + i, m->rules + i + 1, sizeof(PathMapRule *) * (m->rules_cnt - i - 1));
    m->rules_cnt--;
    free_rule(rule);
    notify_changed(nullptr);
}

void delete_all_path_mappings() {
    PathMap *m = find_map(nullptr);
    if (m == nullptr || m->rules_cnt == 0)
        return;
    // The emptied set stays linked and keeps its pointer array, ready for own_map to hand out
    // again.
    while (m->rules_cnt > 0)
        free_rule(m->rules[--m->rules_cnt]);
    notify_changed(nullptr);
}

void ini_path_map_service(Protocol *p, QRXBroadcastGroup *bcg) {
    // The listener and the broadcast group are shared by all protocols and set once; a bcg passed
    // in a later call is ignored, while the commands are added to each protocol.
    if (!initialised) {
        initialised = true;
        add_channel_close_listener(channel_closed);
        broadcast_group = bcg;
    }
    add_command_handler(p, PATH_MAP, "get", command_get);
    add_command_handler(p, PATH_MAP, "set", command_set);
}
