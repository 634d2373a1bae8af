// The Profiler service: configurations per (channel, context ID), the classes attached to each
// context, and the three commands.
#include "services/debug/profiler_service.h"

#include <cstring>

#include "framework/channel.h"
#include "framework/context.h"
#include "framework/errors.h"
#include "framework/json.h"
#include "framework/link.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trap.h"

namespace {

// Keeps what each client asked to have profiled and connects it to the profiler classes attached
// to each context. A configure command stores its parameters under the channel and context ID,
// then passes them to the classes of the live context, and the instances they return are kept for
// later reads. Configurations refer to contexts by ID, not pointer, so a context created later
// picks them up through the context listener. Context exit disposes instances but keeps
// configurations, while channel close removes both. The list head and record offset are shared
// state that ini_profiler_service must set up before anything else here runs.
const char PROFILER[] = "Profiler";

struct ProfilerClassNode {
    LINK link;
    const ProfilerClass *cls;
};

// Ties one class to the object its configure returned. A configuration has at most one node per
// class, because call_configure searches by cls before it adds one.
struct ProfilerInstanceNode {
    LINK link;
    const ProfilerClass *cls;
    // NULL when the class declined to profile the context; the node then stays and is reused by
    // the next configure.
    void *instance;
};

// One per (channel, context ID) that a client configured, on `cfgs` in creation order.
struct ProfilerConfiguration {
    LINK link;
    // Held as text because the configuration may precede its context and outlive it.
    char id[CONTEXT_ID_SIZE];
    unsigned param_cnt;
    ProfilerParams params; // channel, FrameCnt, MaxSamples and the parameter list
    LINK instances;        // ProfilerInstanceNode
};

// The context record: the attached classes. Zero-filled until first used.
struct ProfilerContextRecord {
    LINK classes;
};

size_t ext_offset;
bool ext_reserved = false;
LINK cfgs;

ProfilerConfiguration *link2cfg(LINK *l) {
    return link_owner(ProfilerConfiguration, link, l);
}
ProfilerInstanceNode *link2inst(LINK *l) {
    return link_owner(ProfilerInstanceNode, link, l);
}
ProfilerClassNode *link2cls(LINK *l) {
    return link_owner(ProfilerClassNode, link, l);
}

// Sets up the list on first use: a zero-filled record has a null next, whereas an initialised
// list, even an empty one, points back to its head.
LINK *class_list(DebugContext *ctx) {
    LINK *l = &context_ext<ProfilerContextRecord>(ctx, ext_offset)->classes;
    if (l->next == nullptr)
        list_init(l);
    return l;
}

void free_params(ProfilerParameter *p) {
    while (p != nullptr) {
        ProfilerParameter *next = p->next;
        loc_free(p->name);
        loc_free(p->value);
        loc_free(p);
        p = next;
    }
}

// Unlinks each node before its class disposes the instance. Declined nodes hold NULL and are just
// freed.
void dispose_instances(ProfilerConfiguration *cfg) {
    while (!list_is_empty(&cfg->instances)) {
        ProfilerInstanceNode *n = link2inst(cfg->instances.next);
        list_remove(&n->link);
        if (n->instance != nullptr && n->cls->dispose != nullptr)
            n->cls->dispose(n->instance);
        loc_free(n);
    }
}

// The caller must not use cfg or its link afterwards, so a loop over cfgs has to step on first.
void free_configuration(ProfilerConfiguration *cfg) {
    dispose_instances(cfg);
    list_remove(&cfg->link);
    free_params(cfg->params.list);
    loc_free(cfg);
}

// Configures every class attached to ctx for every configuration of ctx's ID (all channels).
void call_configure(DebugContext *ctx) {
    LINK *classes = class_list(ctx);
    for (LINK *l = cfgs.next; l != &cfgs; l = l->next) {
        ProfilerConfiguration *cfg = link2cfg(l);
        if (strcmp(cfg->id, ctx->id) != 0)
            continue;
        for (LINK *c = classes->next; c != classes; c = c->next) {
            const ProfilerClass *cls = link2cls(c)->cls;
            if (cls->configure == nullptr)
                continue;
            ProfilerInstanceNode *node = nullptr;
            for (LINK *i = cfg->instances.next; i != &cfg->instances; i = i->next) {
                if (link2inst(i)->cls == cls) {
                    node = link2inst(i);
                    break;
                }
            }
            // The node is added before configure runs, and the class sees a NULL instance the
            // first time.
            if (node == nullptr) {
                node = static_cast<ProfilerInstanceNode *>(
                    loc_alloc_zero(sizeof(ProfilerInstanceNode)));
                node->cls = cls;
                list_add_last(&node->link, &cfg->instances);
            }
            // The result replaces the old pointer even when it is NULL, since a class that
            // declines has already disposed its instance; keeping the old one would lead to a
            // second dispose.
            node->instance = cls->configure(node->instance, ctx, &cfg->params);
        }
    }
}

// Classes are attached before the context is announced, so configurations that were waiting for
// this ID can be applied at once.
void event_context_created(DebugContext *ctx, void *) {
    class_list(ctx);
    if (!ctx->exited)
        call_configure(ctx);
}

// The configurations stay, for a later context with the same ID.
void event_context_exited(DebugContext *ctx, void *) {
    for (LINK *l = cfgs.next; l != &cfgs; l = l->next) {
        ProfilerConfiguration *cfg = link2cfg(l);
        if (strcmp(cfg->id, ctx->id) == 0)
            dispose_instances(cfg);
    }
}

// Frees only the attachment nodes; the ProfilerClass objects they point to live as long as the
// program.
void event_context_disposed(DebugContext *ctx, void *) {
    LINK *classes = class_list(ctx);
    while (!list_is_empty(classes)) {
        ProfilerClassNode *n = link2cls(classes->next);
        list_remove(&n->link);
        loc_free(n);
    }
}

const ContextEventListener context_listener = {
    .context_created = event_context_created,
    .context_exited = event_context_exited,
    .context_stopped = nullptr,
    .context_started = nullptr,
    .context_changed = nullptr,
    .context_disposed = event_context_disposed,
};

void channel_closed(Channel *c) {
    for (LINK *l = cfgs.next; l != &cfgs;) {
        ProfilerConfiguration *cfg = link2cfg(l);
        // Steps on before the entry may be freed, as free_configuration releases the link that l
        // pointed to.
        l = l->next;
        if (cfg->params.channel == c)
            free_configuration(cfg);
    }
}

// At most one entry can match, because command_configure adds one only when this search fails.
ProfilerConfiguration *find_configuration(Channel *c, const char *id) {
    for (LINK *l = cfgs.next; l != &cfgs; l = l->next) {
        ProfilerConfiguration *cfg = link2cfg(l);
        if (cfg->params.channel == c && strcmp(cfg->id, id) == 0)
            return cfg;
    }
    return nullptr;
}

// The context of id when it is found and has not exited; else NULL with *err set.
DebugContext *live_context(const char *id, int *err) {
    DebugContext *ctx = id2ctx(id);
    *err = ctx == nullptr ? ERR_INV_CONTEXT : ctx->exited ? ERR_ALREADY_EXITED : 0;
    return *err == 0 ? ctx : nullptr;
}

void read_context_id(Channel *c, char *id) {
    json_read_string(&c->inp, id, CONTEXT_ID_SIZE);
    json_test_char(&c->inp, 0);
}

void read_end_of_message(Channel *c) {
    json_test_char(&c->inp, MARKER_EOM);
}

// Writes the part common to all replies; the caller adds any further fields and the end of
// message.
void write_reply_start(Channel *c, const char *token, int err) {
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    write_errno(&c->out, err);
}

// Joins the member texts of the classes into one object. The stack sampler alone gives
// {"StackTraces":{}}.
void command_get_capabilities(const char *token, Channel *c) {
    char id[CONTEXT_ID_SIZE];
    read_context_id(c, id);
    read_end_of_message(c);
    int err = 0;
    DebugContext *ctx = live_context(id, &err);
    write_reply_start(c, token, err);
    write_stream(&c->out, '{');
    if (ctx != nullptr) {
        LINK *classes = class_list(ctx);
        bool first = true;
        for (LINK *l = classes->next; l != classes; l = l->next) {
            const ProfilerClass *cls = link2cls(l)->cls;
            if (cls->capabilities == nullptr)
                continue;
            char *text = cls->capabilities(ctx);
            if (text == nullptr)
                continue;
            // The flag is cleared only after a text is written, so skipped classes leave no stray
            // comma: with three classes of which the first has no text, one comma is written.
            if (!first)
                write_stream(&c->out, ',');
            write_string(&c->out, text);
            loc_free(text);
            first = false;
        }
    }
    write_stream(&c->out, '}');
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

// "FrameCnt" and "MaxSamples": one unsigned integer and nothing after it.
uint32_t read_param_number(const char *text) {
    ByteArrayInputStream buf;
    InputStream *inp = create_byte_array_input_stream(&buf, text, strlen(text));
    unsigned long n = json_read_ulong(inp);
    // The number must use up the whole text, so anything left after it refuses the command.
    if (read_stream(inp) != MARKER_EOS)
        exception(ERR_JSON_SYNTAX);
    return static_cast<uint32_t>(n);
}

struct ParsedParams {
    ProfilerParameter *list;
    unsigned cnt;
    uint32_t frame_cnt;
    uint32_t max_samples;
};

void read_param(InputStream *inp, const char *name, void *arg) {
    auto *pp = static_cast<ParsedParams *>(arg);
    auto *p = static_cast<ProfilerParameter *>(loc_alloc_zero(sizeof(ProfilerParameter)));
    p->name = loc_strdup(name);
    p->next = pp->list;
    // Linked before its value is read, so that if parsing throws, the trap handler in
    // command_configure still finds and frees it.
    pp->list = p;
    pp->cnt++;
    p->value = json_read_object(inp);
    // When a name is repeated, the last number wins, though every occurrence stays in the list and
    // is counted.
    if (strcmp(name, "FrameCnt") == 0)
        pp->frame_cnt = read_param_number(p->value);
    else if (strcmp(name, "MaxSamples") == 0)
        pp->max_samples = read_param_number(p->value);
}

void command_configure(const char *token, Channel *c) {
    char id[CONTEXT_ID_SIZE];
    // Zeroed so that absent numbers read as 0 and the list is valid to free even if the first read
    // throws.
    ParsedParams pp = {};
    // The whole command is read and checked before anything changes, so a bad one leaves the
    // existing configuration as it was.
    Trap trap;
    if (!trap_run(&trap, [&] {
            read_context_id(c, id);
            json_read_struct(&c->inp, read_param, &pp);
            json_test_char(&c->inp, 0);
            read_end_of_message(c);
        })) {
        free_params(pp.list);
        exception(trap.error);
    }
    // From here the input is known to be well formed, and ownership of pp.list passes to the
    // configuration.
    ProfilerConfiguration *cfg = find_configuration(c, id);
    if (cfg == nullptr) {
        cfg = static_cast<ProfilerConfiguration *>(loc_alloc_zero(sizeof(ProfilerConfiguration)));
        strlcpy(cfg->id, id, sizeof(cfg->id));
        list_init(&cfg->instances);
        list_add_last(&cfg->link, &cfgs);
    }
    // The old list can go before the classes are called again, as they may rely on it only during
    // a configure call.
    free_params(cfg->params.list);
    cfg->params.channel = c;
    cfg->params.list = pp.list;
    cfg->param_cnt = pp.cnt;
    cfg->params.frame_cnt = pp.frame_cnt;
    cfg->params.max_samples = pp.max_samples;
    if (cfg->param_cnt > 0) {
        // This error is not sent: an unknown or exited context is no failure, since the
        // configuration waits for a context with that ID.
        int err = 0;
        DebugContext *ctx = live_context(id, &err);
        if (ctx != nullptr)
            call_configure(ctx);
    } else {
        // Reached for {}; it also drops an entry created just above, so removing a configuration
        // that never existed succeeds.
        free_configuration(cfg);
    }
    write_reply_start(c, token, 0);
    write_stream(&c->out, MARKER_EOM);
}

// Returns only the data of the asking channel's configuration; a live context that this channel
// has not configured gives [].
void command_read(const char *token, Channel *c) {
    char id[CONTEXT_ID_SIZE];
    read_context_id(c, id);
    read_end_of_message(c);
    int err = 0;
    DebugContext *ctx = live_context(id, &err);
    write_reply_start(c, token, err);
    if (ctx == nullptr) {
        write_string(&c->out, "null");
    } else {
        write_stream(&c->out, '[');
        ProfilerConfiguration *cfg = find_configuration(c, id);
        bool first = true;
        if (cfg != nullptr) {
            for (LINK *l = cfg->instances.next; l != &cfg->instances; l = l->next) {
                ProfilerInstanceNode *n = link2inst(l);
                // Classes that declined the context or offer no read add no element, so positions
                // in the array do not identify classes.
                if (n->instance == nullptr || n->cls->read == nullptr)
                    continue;
                if (!first)
                    write_stream(&c->out, ',');
                n->cls->read(n->instance, &c->out);
                first = false;
            }
        }
        write_stream(&c->out, ']');
    }
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

} // namespace

// Attach a class once per context: a second node would repeat its capabilities and configure the
// same instance twice. Attaching does not itself apply existing configurations.
void add_profiler(DebugContext *ctx, const ProfilerClass *cls) {
    auto *n = static_cast<ProfilerClassNode *>(loc_alloc_zero(sizeof(ProfilerClassNode)));
    n->cls = cls;
    list_add_last(&n->link, class_list(ctx));
}

void ini_profiler_service(Protocol *p) {
    // Further protocols add only their commands; repeating the set-up would empty cfgs and
    // register the listeners twice.
    if (!ext_reserved) {
        ext_reserved = true;
        ext_offset = context_extension(sizeof(ProfilerContextRecord));
        // Must come before the listeners, which walk cfgs until they return to its head.
        list_init(&cfgs);
        add_context_event_listener(&context_listener, nullptr);
        add_channel_close_listener(channel_closed);
    }
    add_command_handler(p, PROFILER, "getCapabilities", command_get_capabilities);
    add_command_handler(p, PROFILER, "configure", command_configure);
    add_command_handler(p, PROFILER, "read", command_read);
}
