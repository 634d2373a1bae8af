// The evaluators on the real debuggee: the access records of the location-expression evaluator
// and of the frame crawler, with memory through the Linux context layer and registers through
// the frame layer (or the thread's cache when there is no frame).
#include <cerrno>
#include <cstring>

#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/loc_expr.h"
#include "framework/myalloc.h"
#include "machine/x86_64/stack_crawl.h"
#include "system/linux/linux_memory.h"

namespace {

int target_read_mem(void *, DebugContext *ctx, uint64_t addr, void *buf, size_t size) {
    return context_read_mem(ctx, addr, buf, size);
}

int target_write_mem(void *, DebugContext *ctx, uint64_t addr, const void *buf, size_t size) {
    // context_write_mem may rewrite the bytes that fall under planted breakpoints: give it a copy.
    void *copy = tmp_alloc(size + 1);
    // The extra byte in the request keeps the allocation nonzero for an empty write. The caller's
    // buffer is const and stays untouched, whatever happens to the copy.
    memcpy(copy, buf, size);
    return context_write_mem(ctx, addr, copy, size);
}

// With a frame the value comes from that frame's view of the register; without one it comes from
// the thread itself. target_write_reg makes the same choice, so a read and a write with the same
// arguments address the same place.
int target_read_reg(void *, DebugContext *ctx, StackFrame *frame, RegisterDefinition *def,
                    size_t offset, size_t size, uint8_t *buf) {
    if (frame != nullptr)
        return read_reg_bytes(frame, def, offset, size, buf);
    return context_read_reg(ctx, def, offset, size, buf);
}

int target_write_reg(void *, DebugContext *ctx, StackFrame *frame, RegisterDefinition *def,
                     size_t offset, size_t size, const uint8_t *buf) {
    if (frame != nullptr)
        return write_reg_bytes(frame, def, offset, size, buf);
    return context_write_reg(ctx, def, offset, size, buf);
}

} // namespace

// The functions ignore their first argument, which is why data can be null. The wrappers below
// pass this one record, so evaluation and the reading and writing of pieces reach the debuggee the
// same way.
const LocationAccess location_target_access = {
    .read_mem = target_read_mem,
    .write_mem = target_write_mem,
    .read_reg = target_read_reg,
    .write_reg = target_write_reg,
    .data = nullptr,
};

LocationExpressionState *evaluate_location_expression(DebugContext *ctx, StackFrame *frame,
                                                      const LocationExpressionCommand *cmds,
                                                      unsigned cnt, uint64_t *args,
                                                      unsigned args_cnt) {
    return loc_expr_evaluate(&location_target_access, ctx, frame, cmds, cnt, args, args_cnt);
}

// Passes no local buffer (null, 0); read_location_pieces_local is the same call with one.
void read_location_pieces(DebugContext *ctx, StackFrame *frame, const LocationPiece *pieces,
                          unsigned cnt, int big_endian, void **value, size_t *size) {
    loc_expr_read_pieces(&location_target_access, ctx, frame, pieces, cnt, big_endian, nullptr, 0,
                         value, size);
}

void read_location_pieces_local(DebugContext *ctx, StackFrame *frame, const LocationPiece *pieces,
                                unsigned cnt, int big_endian, const void *buf, size_t buf_size,
                                void **value, size_t *size) {
    loc_expr_read_pieces(&location_target_access, ctx, frame, pieces, cnt, big_endian, buf,
                         buf_size, value, size);
}

void write_location_pieces(DebugContext *ctx, StackFrame *frame, const LocationPiece *pieces,
                           unsigned cnt, int big_endian, const void *value, size_t size) {
    loc_expr_write_pieces(&location_target_access, ctx, frame, pieces, cnt, big_endian, value,
                          size);
}

// ---- the frame crawler

namespace {

// Null until stack_crawl_set_plt_lookup is called. Until then target_plt_section answers 0 for
// each address, which tells the crawler that no PLT section was found.
uint64_t (*plt_lookup)(DebugContext *ctx, uint64_t addr) = nullptr;

// Unlike target_read_reg this has no fallback to the thread, so frame must not be null here; the
// crawler has target_read_thread_reg for values of the thread itself.
int target_read_frame_reg(void *, StackFrame *frame, RegisterDefinition *def, size_t offset,
                          size_t size, uint8_t *buf) {
    return read_reg_bytes(frame, def, offset, size, buf);
}

// Reads the whole register from offset 0, so buf must have room for def->size bytes.
int target_read_thread_reg(void *, DebugContext *ctx, RegisterDefinition *def, uint8_t *buf) {
    return context_read_reg(ctx, def, 0, def->size, buf);
}

// Stores the whole register, def->size bytes from buf, into the frame being built.
int target_write_frame_reg(void *, StackFrame *frame, RegisterDefinition *def, const uint8_t *buf) {
    return write_reg_bytes(frame, def, 0, def->size, buf);
}

uint64_t target_plt_section(void *, DebugContext *ctx, uint64_t addr) {
    return plt_lookup != nullptr ? plt_lookup(ctx, addr) : 0;
}

// Answers 1 only when the instruction set at addr is known and named "386". A failed lookup and a
// missing name both give 0, so the crawler is never told of 32-bit code on a guess.
int target_is_386(void *, DebugContext *ctx, uint64_t addr) {
    ContextISA isa;
    if (context_get_isa(ctx, addr, &isa) < 0)
        return 0;
    return isa.isa != nullptr && strcmp(isa.isa, "386") == 0;
}

// Shares target_read_mem with the location evaluator above: both access records take a memory
// reader of the same signature, and both leave data null.
const StackCrawlAccess crawl_target_access = {
    .read_mem = target_read_mem,
    .read_frame_reg = target_read_frame_reg,
    .read_thread_reg = target_read_thread_reg,
    .write_frame_reg = target_write_frame_reg,
    .plt_section = target_plt_section,
    .is_386 = target_is_386,
    .data = nullptr,
};

} // namespace

int crawl_stack_frame(StackFrame *frame, StackFrame *caller) {
    return stack_crawl_frame(&crawl_target_access, frame, caller);
}

// Replaces the previous lookup; passing null returns target_plt_section to answering 0.
void stack_crawl_set_plt_lookup(uint64_t (*is_plt_section)(DebugContext *ctx, uint64_t addr)) {
    plt_lookup = is_plt_section;
}
