// Fake Linux context layer and machine register table for the framework tests.
#include "framework/fake_context_layer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "framework/errors.h"
#include "framework/event_loop_helper.h"
#include "framework/events.h"
#include "framework/myalloc.h"

namespace {

// Fakes the context and machine layers by giving each thread context a plain byte buffer, reserved
// as a context extension, in place of real registers. setup() reserves the extensions and starts
// the context model, which calls back into init_contexts_sys_dep for the buffer and the disposal
// listener. Contexts are then announced into a live set, and finish() sends their exited events
// and drains the loop until that listener has removed them. Register reads and writes share one
// bounds check. The settings are file-wide and outlast a test, so an override stays until it is
// reset.
struct FakeThreadExt {
    uint8_t regs[REGISTER_BUFFER_SIZE];
};

bool set_up = false;
size_t fake_ext_offset = 0;
size_t test_ext4 = 0;
size_t test_ext16 = 0;
int read_error = 0;
RegisterDefinition *pc_override = nullptr;
int disassembler_cnt = 0;
int i386_cnt = 0;
// Contexts made here that have not been disposed yet (a std::set: test code only).
std::set<DebugContext *> *live = nullptr;

// Row order must follow FakeRow, because row() and get_PC_definition index by it. The extra empty
// row has a null name, which ends the table.
RegisterDefinition fake_rows[fake_ctx::ROW_COUNT + 1] = {
    {"r0", 0, 8, 0, 0, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
    {"r1", 8, 8, 1, 7, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
    {"r2", 16, 8, 1, -1, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
    {"pc", 128, 8, 16, 16, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
    {"be", 24, 4, -1, -1, REGDEF_BIG_ENDIAN, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
     nullptr},
    {"rbx", 40, 8, 3, 3, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
    {"wide", 1072, 16, -1, -1, REGDEF_FLOAT, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
     nullptr},
    {"grp", 0, 0, -1, -1, REGDEF_NO_READ | REGDEF_NO_WRITE, nullptr, nullptr, nullptr, 0, nullptr,
     nullptr, nullptr},
    {},
};
// The name hidden by set_row_count and its row; an index of ROW_COUNT means no row is cut off.
const char *saved_name = nullptr;
int saved_index = fake_ctx::ROW_COUNT;

void on_disposed(DebugContext *ctx, void *) {
    if (live != nullptr)
        live->erase(ctx);
}

// The context is linked and holds its first reference before the event goes out, so a listener can
// already find it with id2ctx.
void announce(DebugContext *ctx) {
    list_add_last(&ctx->context_link, &context_root);
    ctx->ref_count = 1;
    live->insert(ctx);
    send_context_created_event(ctx);
}

// Bytes [def->offset + offset, + size) of the thread's buffer, or NULL with errno.
uint8_t *reg_bytes(DebugContext *ctx, RegisterDefinition *def, size_t offset, size_t size) {
    if (ctx == nullptr || !context_has_state(ctx)) {
        errno = ERR_INV_CONTEXT;
        return nullptr;
    }
    size_t start = def->offset + offset;
    // Testing start first keeps the subtraction from wrapping, and comparing size with what
    // remains avoids an overflowing start + size. An access ending exactly at the buffer's end
    // passes.
    if (start > REGISTER_BUFFER_SIZE || size > REGISTER_BUFFER_SIZE - start) {
        errno = ERR_INV_DATA_SIZE;
        return nullptr;
    }
    return fake_ctx::regs(ctx) + start;
}

} // namespace

// --- The Linux context layer's functions.

void init_contexts_sys_dep() {
    fake_ext_offset = context_extension(sizeof(FakeThreadExt));
    // Static because the table is registered by address and has to outlive this call.
    static const ContextEventListener listener =
        fake_ctx::one_slot(&ContextEventListener::context_disposed, on_disposed);
    add_context_event_listener(&listener, nullptr);
}

int context_has_state(DebugContext *ctx) {
    return ctx->parent != nullptr;
}

DebugContext *id2ctx(const char *id) {
    for (LINK *l = context_root.next; l != &context_root; l = l->next) {
        DebugContext *ctx = ctxl2ctxp(l);
        // An exited context may stay linked while references remain, so it must not hide a newer
        // one with the same id.
        if (!ctx->exited && strcmp(ctx->id, id) == 0)
            return ctx;
    }
    return nullptr;
}

int context_read_reg(DebugContext *ctx, RegisterDefinition *def, size_t offset, size_t size,
                     void *buf) {
    // The injected error comes before the context and range checks, so it wins over theirs. Writes
    // ignore it.
    if (read_error != 0) {
        errno = read_error;
        return -1;
    }
    uint8_t *p = reg_bytes(ctx, def, offset, size);
    if (p == nullptr)
        return -1;
    // With a null buffer the call still checks context and range, but copies nothing.
    if (buf != nullptr)
        memcpy(buf, p, size);
    return 0;
}

int context_write_reg(DebugContext *ctx, RegisterDefinition *def, size_t offset, size_t size,
                      const void *buf) {
    uint8_t *p = reg_bytes(ctx, def, offset, size);
    if (p == nullptr)
        return -1;
    memcpy(p, buf, size);
    return 0;
}

// --- The machine layer's functions.

RegisterDefinition *ini_cpudefs_mdep() {
    return fake_rows;
}

RegisterDefinition *get_PC_definition(DebugContext *ctx) {
    // A process gets no PC row, even when an override is set.
    if (!context_has_state(ctx))
        return nullptr;
    return pc_override != nullptr ? pc_override : &fake_rows[fake_ctx::ROW_PC];
}

RegisterDefinition *get_386_reg_by_id(DebugContext *, int, unsigned) {
    i386_cnt++;
    set_errno(ERR_OTHER, "Invalid register ID");
    return nullptr;
}

void count_disassembler_registration(DebugContext *) {
    disassembler_cnt++;
}

namespace fake_ctx {

void setup() {
    // Kept above the guard so that it runs on every call, unlike the one-time steps below.
    ini_events_queue();
    if (set_up)
        return;
    set_up = true;
    live = new std::set<DebugContext *>;
    test_ext4 = context_extension(4);
    test_ext16 = context_extension(16);
    cpudefs_set_disassembler_hook(count_disassembler_registration);
    ini_contexts();
}

size_t ext4_offset() {
    return test_ext4;
}
size_t ext16_offset() {
    return test_ext16;
}

DebugContext *make_process(int pid) {
    DebugContext *ctx = create_context(pid2id(pid, 0));
    ctx->process = ctx;
    ctx->memory_access = 0x300B;
    ctx->name = loc_printf("%d", pid);
    announce(ctx);
    return ctx;
}

DebugContext *make_thread(DebugContext *process, int tid) {
    DebugContext *ctx = create_context(pid2id(tid, id2pid(process->id, nullptr)));
    ctx->process = process;
    // Having a parent is what gives a context register state, so this is set before listeners hear
    // of the thread.
    ctx->parent = process;
    context_lock(process);
    ctx->register_access = 0xC;
    ctx->name = loc_printf("%d", tid);
    list_add_last(&ctx->sibling_link, &process->children);
    announce(ctx);
    return ctx;
}

void run_ready_events() {
    loop_helper::drain();
}

void finish(DebugContext *ctx) {
    while (!list_is_empty(&ctx->children)) {
        DebugContext *child = cldl2ctxp(ctx->children.next);
        // A child that has exited but is still linked would keep the list non-empty forever, so
        // the loop stops there.
        if (child->exited)
            break;
        finish(child);
    }
    if (!ctx->exited)
        send_context_exited_event(ctx);
    // A disposal can post the disposal of the parent or creator: a few turns are enough.
    for (int i = 0; i < 4 && live->count(ctx) != 0; i++)
        run_ready_events();
    // Fails when something still holds a reference after the drains.
    EXPECT_EQ(live->count(ctx), 0u) << "context was not disposed";
}

uint8_t *regs(DebugContext *thread) {
    return context_ext<FakeThreadExt>(thread, fake_ext_offset)->regs;
}

void set_read_error(int err) {
    read_error = err;
}

RegisterDefinition *row(int index) {
    return &fake_rows[index];
}

void set_row_count(int n) {
    // Restores the earlier cut before making a new one, so cuts don't pile up: after n = 3 hides
    // "pc", n = 5 brings it back and hides "rbx". ROW_COUNT only rewrites the end row's null name.
    // n must lie between 0 and ROW_COUNT.
    if (saved_index < ROW_COUNT)
        fake_rows[saved_index].name = saved_name;
    saved_index = n;
    saved_name = fake_rows[n].name;
    fake_rows[n].name = nullptr;
}

void set_pc_row(RegisterDefinition *def) {
    pc_override = def;
}
int disassembler_registrations() {
    return disassembler_cnt;
}
int i386_lookups() {
    return i386_cnt;
}

} // namespace fake_ctx
