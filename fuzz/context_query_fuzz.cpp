// Parses the input as a context query and matches it against a small tree of context records
// and against any tree through the parent function. Whatever the text, parsing and matching must
// end quickly without a crash, and a text that does not parse must match nothing.
//
// Input: the query text (up to the first zero byte).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/context.h"
#include "fuzz/turn_end.h"
#include "services/debug/context_query_service.h"
#include "services/debug/run_ctrl_service.h"

namespace {

constexpr size_t NODE_WORDS = 4096; // room for every module's area after the record

struct Tree {
    DebugContext *nodes[8];
    int cnt;
};

DebugContext *node(Tree *t, const char *id, const char *name, DebugContext *parent) {
    auto *ctx = static_cast<DebugContext *>(calloc(NODE_WORDS, sizeof(uint64_t)));
    snprintf(ctx->id, sizeof(ctx->id), "%s", id);
    ctx->name = name != nullptr ? strdup(name) : nullptr;
    ctx->parent = parent;
    ctx->creator = parent;
    ctx->process = parent != nullptr ? parent : ctx;
    t->nodes[t->cnt++] = ctx;
    return ctx;
}

const Tree *tree() {
    static Tree t;
    if (t.cnt == 0) {
        ini_context_query_service(nullptr);
        ini_run_ctrl_service(nullptr, nullptr);
        // The fallback for attribute names nobody registered: matches the name "Color".
        add_context_query_comparator(
            "*", +[](DebugContext *, const char *value) -> int {
                const char *attr = get_context_query_attr_name();
                return attr != nullptr && strcmp(attr, "Color") == 0 && strcmp(value, "red") == 0;
            });
        DebugContext *p1 = node(&t, "P1", "1", nullptr);
        node(&t, "P1.1", "1", p1);
        DebugContext *t2 = node(&t, "P1.2", "worker", p1);
        node(&t, "P1.2.3", nullptr, t2);
        DebugContext *p2 = node(&t, "P2", "a/b", nullptr);
        node(&t, "P2.2", "x\"y", p2);
    }
    return &t;
}

void *parent_of(void *obj) {
    return static_cast<DebugContext *>(obj)->parent;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const Tree *t = tree();
    std::string text(reinterpret_cast<const char *>(data), size);
    text.resize(strlen(text.c_str()));
    int parsed = parse_context_query(text.c_str());
    for (int i = 0; i < t->cnt; i++) {
        int a = run_context_query(t->nodes[i]);
        int b = run_context_query_ext(t->nodes[i], parent_of);
        if (a != b || (parsed < 0 && a != 0))
            abort();
    }
    for (int i = 0; i < t->cnt; i++) {
        if (context_query(t->nodes[i], text.c_str()) !=
            (parsed < 0 ? 0 : run_context_query(t->nodes[i])))
            abort();
    }
    fuzz_turn::end();
    return 0;
}
