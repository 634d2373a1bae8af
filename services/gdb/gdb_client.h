// The records of the GDB server shared by its modules: servers, connections, the processes and
// threads a connection shows, the reply encoders and packet readers, and hold and release.
// Dispatch thread only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/asyncreq.h"
#include "framework/channel.h"
#include "framework/events.h"
#include "framework/link.h"

struct BreakpointAttribute;
struct BreakpointRecord;
struct DebugContext;
struct MemoryMap;
struct RegisterDefinition;

// The largest packet announced in qSupported ("PacketSize=4000").
#define GDB_PACKET_SIZE 0x4000
// Stored packet bytes beyond which a connection is terminated: the announced size, the frame
// bytes and a little slack for escapes.
#define GDB_PACKET_LIMIT (GDB_PACKET_SIZE + 256)

struct GdbClient;
struct GdbProcess;

// One accepted Z packet; its eventpoint is destroyed with the record.
struct GdbBreakpoint {
    int type; // the Z packet type, 0 to 4
    int kind; // GDB's length or breakpoint kind
    uint64_t address;
    GdbProcess *process;
    BreakpointRecord *eventpoint;
    // Removed by z while the connection holds its threads: the eventpoint is kept (and not
    // hit) until the next resume, so that GDB's z and Z of the same breakpoint around every
    // stop do not destroy and make it again.
    bool removed;
};

// A hit seen by a thread since the last release: what the stop reply names.
struct GdbHit {
    int type;
    uint64_t address;
};

struct GdbThread {
    GdbProcess *process;
    int id; // as GDB sees it, from 1
    DebugContext *ctx;
    std::vector<int> reg_index; // slots of rows in the thread's definitions, -1 empty; lazily
    // The thread's definition of each description register (NULL: none), looked up once for
    // the definitions at reg_defs_of; both are cleared when the definitions change.
    std::vector<RegisterDefinition *> reg_defs;
    RegisterDefinition *reg_defs_of;
    bool locked;                // this connection holds a run-control lock on ctx
    std::vector<GdbHit> hits;   // in hit order, emptied by release
};

struct GdbProcess {
    GdbClient *client;
    int id; // as GDB sees it, from 1
    DebugContext *ctx;
    std::vector<GdbThread *> threads;
    int thread_count;
    bool attached;
    std::vector<GdbBreakpoint *> breakpoints; // in insertion order; kept across detach
};

struct GdbServer {
    LINK link_a2s;
    std::vector<GdbClient *> clients;
    bool closed;
    AsyncReqInfo accept_req;
    int sock;
    char port[32];
    char isa[32];
    unsigned accept_retries; // consecutive transient accept failures
};

struct GdbClient {
    GdbServer *server;
    std::vector<GdbProcess *> processes;
    int process_count;
    // Input is read on the dispatch thread when the socket is readable, so that a packet costs
    // no hand-over to a worker thread and back.
    EventWatch watch;
    uint8_t recv_buf[GDB_PACKET_LIMIT];
    // Received bytes not framed yet: framing pauses while output is queued.
    std::vector<uint8_t> pending_in;
    int sock;
    ClientConnection client;
    bool closed;
    int refs; // outstanding requests, the registry entry and the dispatch turn using it
    int start_tries;
    // Packet buffer.
    std::string pkt;
    size_t hash_pos;
    bool escape;
    // Reply buffer: the reply being built, then the last reply sent (for '-'). While a packet is
    // handled, prev_res holds the last reply sent; both keep their capacity across packets.
    std::string res;
    std::string prev_res;
    // res[1, sum_end) is already added into sum, the reply's checksum so far.
    size_t sum_end;
    uint8_t sum;
    uint64_t xfer_offset;
    uint64_t xfer_length;
    // Output not yet accepted by the socket, sent by an asynchronous request.
    std::string out_queue;
    AsyncReqInfo send_req;
    bool send_posted;
    uint32_t send_started_ms; // when the queued output last made progress
    std::string *capture; // tests: output goes here instead of the socket
    int cur_pid;
    int cur_tid;
    bool no_ack;
    bool multiprocess;
    bool swbreak;
    bool hwbreak;
    bool stopped;
    bool waiting;
};

// What the server asks of run control, the context layer, the Breakpoints service and the
// memory maps about the debuggees it shows. The agent's record holds the real calls; the fuzz
// target puts a fake target behind it. Each slot has the contract of the call it stands for.
struct GdbTargetOps {
    const char *(*default_isa)(DebugContext *process); // context_get_isa's default, or NULL
    RegisterDefinition *(*reg_definitions)(DebugContext *thread);
    int (*read_reg)(DebugContext *thread, RegisterDefinition *def, size_t size, void *buf);
    int (*write_reg)(DebugContext *thread, RegisterDefinition *def, size_t size,
                     const void *buf);
    int (*read_mem)(DebugContext *ctx, uint64_t addr, void *buf, size_t size);
    int (*write_mem)(DebugContext *ctx, uint64_t addr, void *buf, size_t size);
    int (*is_intercepted)(DebugContext *ctx);
    void (*lock)(DebugContext *ctx);   // run_ctrl_ctx_lock
    void (*unlock)(DebugContext *ctx); // run_ctrl_ctx_unlock
    int (*suspend)(DebugContext *ctx);
    int (*resume)(DebugContext *ctx, int mode, int count, uint64_t range_start,
                  uint64_t range_end);
    const char *(*state_name)(DebugContext *ctx);
    int (*memory_map)(DebugContext *process, MemoryMap **client_map, MemoryMap **os_map);
    BreakpointRecord *(*create_eventpoint)(BreakpointAttribute *attrs,
                                           void (*callback)(DebugContext *ctx, void *arg),
                                           void *arg);
    void (*destroy_eventpoint)(BreakpointRecord *bp);
    // How the process ended: 0 and the exit code in *code, or the signal that killed it.
    int (*exit_signal)(DebugContext *process, int *code);
    // The process's auxiliary vector (/proc/PID/auxv) into *out. 0, or -1.
    int (*read_auxv)(DebugContext *process, std::string *out);
};
extern const GdbTargetOps *gdb_target;

extern LINK gdb_servers;
#define link_a2s_owner(l) link_owner(GdbServer, link_a2s, l)

// Reply encoders (append to c->res).
void gdb_add_res_ch(GdbClient *c, uint8_t ch);
void gdb_add_res_str(GdbClient *c, const char *s);
void gdb_add_res_raw(GdbClient *c, const char *s); // separators, as they are
void gdb_add_res_hex8(GdbClient *c, uint8_t b);
// Two hex digits per byte of data (hex digits never need escaping), summed for the checksum
// as they are written.
void gdb_add_res_hex_bytes(GdbClient *c, const uint8_t *data, size_t size);
void gdb_add_res_hex(GdbClient *c, uint64_t v);

// Packet readers over c->pkt, between the '$' and hash_pos. *pos is an index into c->pkt.
size_t gdb_cmd_end(GdbClient *c);
int gdb_cmd_byte(GdbClient *c, size_t pos); // -1 at the end of the data
uint32_t gdb_get_cmd_uint(GdbClient *c, size_t *pos);
uint64_t gdb_get_cmd_uint64(GdbClient *c, size_t *pos, unsigned max_digits);
std::string gdb_get_cmd_word(GdbClient *c, size_t *pos);
int gdb_hex_digit(int ch); // the value, or -1
// Decodes exactly size bytes of hexadecimal data from *pos to the end of the data into buf;
// 0, or -1 when the data is not exactly 2*size hex digits.
int gdb_get_cmd_hex_bytes(GdbClient *c, size_t pos, uint8_t *buf, size_t size);

// Records of a connection.
GdbProcess *gdb_find_process(GdbClient *c, int pid);
GdbThread *gdb_find_thread(GdbClient *c, int pid, int tid);
void gdb_get_cmd_ptid(GdbClient *c, size_t *pos, int *pid, int *tid);
void gdb_hold(GdbClient *c);
void gdb_release(GdbClient *c);
void gdb_attach_process(GdbProcess *p);
void gdb_detach_threads(GdbProcess *p);
void gdb_add_res_stop_reason(GdbClient *c);
// "NN:value;" for each register GDB needs to show a stop without asking for more (the frame
// pointer, the stack pointer and the PC, in description numbering), as p gives the values; a
// register that cannot be read is left out. Nothing for a thread that is not intercepted.
void gdb_add_res_expedited_regs(GdbClient *c, GdbThread *t);
const char *gdb_ctx_name(DebugContext *ctx);

// Handlers: 0, or -1 with errno when the connection cannot be served any more.
int gdb_handle_q_command(GdbClient *c);
int gdb_handle_Z_command(GdbClient *c);
int gdb_handle_z_command(GdbClient *c);
// Destroys every breakpoint record of a process and its eventpoint.
void gdb_free_breakpoints(GdbProcess *p);
// Destroys the records z removed; before anything of the connection's processes resumes.
void gdb_flush_removed_breakpoints(GdbClient *c);
int gdb_handle_g_command(GdbClient *c);
int gdb_handle_p_command(GdbClient *c);
int gdb_handle_P_command(GdbClient *c);
int gdb_handle_m_command(GdbClient *c);
int gdb_handle_M_command(GdbClient *c);

// Target descriptions: the body for the server's ISA name, or NULL with errno ERR_OTHER
// "Unsupported ISA %s".
const char *gdb_get_regs(GdbServer *s);
// Whether a process of that default ISA name may be shown by a server of that ISA name.
bool gdb_isa_compatible(const char *server_isa, const char *process_isa);
void gdb_register_definitions_changed(void *client_data);
