// The breakpoint and watchpoint packets of the GDB server (Z, z): each accepted Z packet becomes
// an eventpoint of the Breakpoints service bound to the current process, and the eventpoint's
// hits are recorded on the hitting thread for its stop reply.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "framework/context.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/streams.h"
#include "services/debug/breakpoints_service.h"
#include "services/gdb/gdb_client.h"

namespace {

// The largest Z type served: 0 software and 1 hardware breakpoint, 2 write, 3 read and
// 4 access watchpoint.
constexpr uint32_t kMaxType = 4;

struct ZPacket {
    uint32_t type;
    int kind;
    uint64_t address;
};

// "type,address,kind" after the packet letter. false when the form is wrong.
bool read_z_packet(GdbClient *c, ZPacket *z) {
    size_t pos = 2;
    uint64_t type = 0;
    int d;
    while ((d = gdb_hex_digit(gdb_cmd_byte(c, pos))) >= 0) {
        // Any longer number is an unsupported type: keep it above kMaxType without wrapping.
        if (type <= kMaxType)
            type = type << 4 | static_cast<uint64_t>(d);
        pos++;
    }
    if (gdb_cmd_byte(c, pos) != ',')
        return false;
    pos++;
    z->type = type > kMaxType ? kMaxType + 1 : static_cast<uint32_t>(type);
    z->address = gdb_get_cmd_uint64(c, &pos, 16);
    if (gdb_cmd_byte(c, pos) != ',')
        return false;
    pos++;
    z->kind = static_cast<int>(gdb_get_cmd_uint(c, &pos));
    return true;
}

GdbProcess *current_process(GdbClient *c) {
    return gdb_find_process(c, c->cur_pid);
}

char *json_string(const char *text) {
    ByteArrayOutputStream buf;
    OutputStream *out = create_byte_array_output_stream(&buf);
    json_write_string(out, text);
    write_stream(out, 0);
    char *data = nullptr;
    size_t size = 0;
    get_byte_array_output_stream_data(&buf, &data, &size);
    return data;
}

BreakpointAttribute *attribute(BreakpointAttribute **tail, const char *name, char *value) {
    auto *a = static_cast<BreakpointAttribute *>(loc_alloc_zero(sizeof(BreakpointAttribute)));
    a->name = loc_strdup(name);
    a->value = value;
    *tail = a;
    return a;
}

// The attribute list of the eventpoint, in the order the Breakpoints service is given it.
BreakpointAttribute *eventpoint_attributes(GdbBreakpoint *b) {
    // Access modes: 4 execute, 2 write, 1 read, 3 read or write.
    static const int kAccessMode[] = {4, 4, 2, 1, 3};
    int size = b->type <= 1 ? 1 : b->kind;
    BreakpointAttribute *head = nullptr;
    BreakpointAttribute **tail = &head;
    tail = &attribute(tail, "Enabled", loc_strdup("true"))->next;
    tail = &attribute(tail, "AccessMode", loc_printf("%d", kAccessMode[b->type]))->next;
    char *id = json_string(b->process->ctx->id);
    tail = &attribute(tail, "ContextIds", loc_printf("[%s]", id))->next;
    loc_free(id);
    char location[32];
    snprintf(location, sizeof(location), "%#lx", static_cast<unsigned long>(b->address));
    tail = &attribute(tail, "Location", json_string(location))->next;
    tail = &attribute(tail, "Size", loc_printf("%d", size))->next;
    attribute(tail, "Service", json_string("GDB-RSP"));
    return head;
}

// A thread hit the eventpoint: the thread of this record's process records the hit and is
// stopped; a context that is no thread of the process gets nothing.
void breakpoint_cb(DebugContext *ctx, void *arg) {
    GdbBreakpoint *b = static_cast<GdbBreakpoint *>(arg);
    if (b->removed)
        return;
    for (GdbThread *t : b->process->threads) {
        if (t->ctx != ctx)
            continue;
        t->hits.push_back({b->type, b->address});
        ctx->pending_intercept = 1;
    }
}

bool same_breakpoint(const GdbBreakpoint *b, const ZPacket &z) {
    return b->type == static_cast<int>(z.type) && b->address == z.address && b->kind == z.kind;
}

void free_breakpoint(GdbBreakpoint *b) {
    gdb_target->destroy_eventpoint(b->eventpoint);
    delete b;
}

} // namespace

int gdb_handle_Z_command(GdbClient *c) {
    ZPacket z;
    if (!read_z_packet(c, &z)) {
        gdb_add_res_str(c, "E01");
        return 0;
    }
    if (z.type > kMaxType)
        return 0; // the empty reply: not supported
    GdbProcess *p = current_process(c);
    if (p == nullptr) {
        gdb_add_res_str(c, "E01");
        return 0;
    }
    // A breakpoint z removed since the last resume comes back as it was.
    for (GdbBreakpoint *b : p->breakpoints) {
        if (b->removed && same_breakpoint(b, z)) {
            b->removed = false;
            gdb_add_res_str(c, "OK");
            return 0;
        }
    }
    // Identical packets are not merged: GDB removes each one it inserted.
    GdbBreakpoint *b = new GdbBreakpoint();
    b->type = static_cast<int>(z.type);
    b->kind = z.kind;
    b->address = z.address;
    b->process = p;
    p->breakpoints.push_back(b);
    b->eventpoint = gdb_target->create_eventpoint(eventpoint_attributes(b), breakpoint_cb, b);
    gdb_add_res_str(c, "OK");
    return 0;
}

int gdb_handle_z_command(GdbClient *c) {
    ZPacket z;
    GdbProcess *p = nullptr;
    if (read_z_packet(c, &z))
        p = current_process(c);
    if (p != nullptr) {
        for (size_t i = 0; i < p->breakpoints.size(); i++) {
            GdbBreakpoint *b = p->breakpoints[i];
            if (!b->removed && same_breakpoint(b, z)) {
                if (c->stopped) {
                    b->removed = true;
                } else {
                    p->breakpoints.erase(p->breakpoints.begin() + static_cast<long>(i));
                    free_breakpoint(b);
                }
                gdb_add_res_str(c, "OK");
                return 0;
            }
        }
    }
    gdb_add_res_str(c, "E01");
    return 0;
}

void gdb_free_breakpoints(GdbProcess *p) {
    for (GdbBreakpoint *b : p->breakpoints)
        free_breakpoint(b);
    p->breakpoints.clear();
}

void gdb_flush_removed_breakpoints(GdbClient *c) {
    for (GdbProcess *p : c->processes) {
        std::vector<GdbBreakpoint *> &list = p->breakpoints;
        size_t kept = 0;
        for (GdbBreakpoint *b : list) {
            if (b->removed)
                free_breakpoint(b);
            else
                list[kept++] = b;
        }
        list.resize(kept);
    }
}
