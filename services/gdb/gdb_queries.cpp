// The query packets of the GDB server (q...) and the monitor commands carried by qRcmd.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/context.h"
#include "framework/myalloc.h"
#include "services/debug/memory_map_service.h"
#include "services/debug/run_ctrl_ops.h"
#include "services/gdb/gdb_client.h"
#include "system/linux/linux_memory.h"

namespace {

// Two hex digits per byte, so the text may hold newlines or '#' without touching the packet
// framing.
void add_hex_text(GdbClient *c, const std::string &text) {
    gdb_add_res_hex_bytes(c, reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

// The separate declaration carries the format attribute, which lets the compiler check each call's
// arguments. The formatted buffer is copied into the string and then freed, so callers own
// nothing.
std::string printf_text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printf_text(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char *s = loc_vprintf(fmt, ap);
    va_end(ap);
    std::string r(s);
    loc_free(s);
    return r;
}

// Parses "name+;name-;name=value;..." and sets connection flags for the features GDB offers. Flags
// are only set here, never cleared, and the last three optional features are announced back only
// if their flag is set.
void handle_supported(GdbClient *c, size_t pos) {
    if (gdb_cmd_byte(c, pos) == ':') {
        pos++;
        while (gdb_cmd_byte(c, pos) >= 0) {
            std::string name;
            int ch;
            while ((ch = gdb_cmd_byte(c, pos)) >= 0 && ch != '+' && ch != '-' && ch != '=' &&
                   ch != ';') {
                // The name stops growing at 255 bytes while pos still advances, so an overlong
                // name is skipped whole and matches nothing.
                if (name.size() < 255)
                    name.push_back(static_cast<char>(ch));
                pos++;
            }
            if (ch == '+') {
                if (name == "multiprocess")
                    c->multiprocess = true;
                else if (name == "swbreak")
                    c->swbreak = true;
                else if (name == "hwbreak")
                    c->hwbreak = true;
            }
            // Skips whatever follows the name, such as the value after '=', so that the next round
            // starts at a new name.
            while ((ch = gdb_cmd_byte(c, pos)) >= 0 && ch != ';')
                pos++;
            if (ch == ';')
                pos++;
        }
    }
    gdb_add_res_raw(c, "PacketSize=4000;QStartNoAckMode+;qXfer:features:read+;"
                       "qXfer:exec-file:read+");
    if (c->multiprocess)
        gdb_add_res_raw(c, ";multiprocess+");
    if (c->swbreak)
        gdb_add_res_raw(c, ";swbreak+");
    if (c->hwbreak)
        gdb_add_res_raw(c, ";hwbreak+");
    gdb_add_res_raw(c, ";qXfer:auxv:read+");
}

// Only records the window, as in "0,ffb"; nothing is cut here. Sixteen hex digits cover a full
// 64-bit value.
void get_xfer_range(GdbClient *c, size_t pos) {
    c->xfer_offset = gdb_get_cmd_uint64(c, &pos, 16);
    if (gdb_cmd_byte(c, pos) == ',') {
        pos++;
        c->xfer_length = gdb_get_cmd_uint64(c, &pos, 16);
    }
}

// The auxiliary vector of the current process, /proc/PID/auxv: GDB finds the program's load
// address and the dynamic loader in it. The window counts bytes of the vector, not of the
// encoded reply (binary data takes escapes), so it is applied here, and the reply is cut further
// to what fits the packet size.
int handle_auxv(GdbClient *c, size_t pos) {
    // The annex must be empty, as in "auxv:read::0,1000"; anything else leaves the reply empty,
    // which tells GDB the request is not supported.
    if (!gdb_get_cmd_word(c, &pos).empty() || gdb_cmd_byte(c, pos) != ':')
        return 0;
    pos++;
    uint64_t offset = gdb_get_cmd_uint64(c, &pos, 16);
    uint64_t length = 0;
    if (gdb_cmd_byte(c, pos) == ',') {
        pos++;
        length = gdb_get_cmd_uint64(c, &pos, 16);
    }
    GdbProcess *p = gdb_find_process(c, c->cur_pid);
    std::string data;
    if (p == nullptr || gdb_target->read_auxv(p->ctx, &data) < 0) {
        gdb_add_res_str(c, "E01");
        return 0;
    }
    // An offset at or past the end gives 0 instead of wrapping. With a 320-byte vector, offset 0
    // and length 256 send "m" and 256 bytes; offset 256 then leaves 64, sent with "l". When the
    // rest equals the length the marker is "m", and the following request gets a bare "l".
    uint64_t rest = offset < data.size() ? data.size() - offset : 0;
    bool more = rest >= length;
    uint64_t n = more ? length : rest;
    // The marker's position is kept because the loop may still have to turn "l" into "m".
    size_t at = c->res.size();
    gdb_add_res_raw(c, more ? "m" : "l");
    for (uint64_t i = 0; i < n; i++) {
        // Room for two bytes is required because one data byte may take an escape. Stopping early
        // loses nothing: "m" makes GDB ask again from the first byte it did not get.
        if (c->res.size() + 2 > GDB_PACKET_SIZE - 4) {
            c->res[at] = 'm';
            break;
        }
        gdb_add_res_ch(c, static_cast<uint8_t>(data[static_cast<size_t>(offset + i)]));
    }
    return 0;
}

// Takes "object:read:annex:offset,length" after the word Xfer. A form or object not served returns
// 0 with nothing added, the empty reply; -1 gives up the connection.
int handle_xfer(GdbClient *c, size_t pos) {
    if (gdb_cmd_byte(c, pos) != ':')
        return 0;
    pos++;
    std::string object = gdb_get_cmd_word(c, &pos);
    if (gdb_cmd_byte(c, pos) != ':')
        return 0;
    pos++;
    std::string op = gdb_get_cmd_word(c, &pos);
    if (op != "read" || gdb_cmd_byte(c, pos) != ':')
        return 0;
    pos++;
    if (object == "features") {
        std::string annex = gdb_get_cmd_word(c, &pos);
        if (annex != "target.xml")
            return 0;
        const char *body = gdb_get_regs(c->server);
        if (body == nullptr)
            return -1;
        // The whole document is written as the last part, whatever window was asked for; the
        // window is recorded at the end of the function.
        gdb_add_res_raw(c, "l");
        gdb_add_res_str(c, "<?xml version=\"1.0\"?>\n"
                           "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
                           "<target version=\"1.0\">\n");
        gdb_add_res_str(c, body);
        gdb_add_res_str(c, "</target>\n");
    } else if (object == "exec-file") {
        // For this object the annex is a process id, and 0 selects the current process.
        int pid = static_cast<int>(gdb_get_cmd_uint(c, &pos));
        if (pid == 0)
            pid = c->cur_pid;
        GdbProcess *p = gdb_find_process(c, pid);
        if (p == nullptr) {
            gdb_add_res_str(c, "E01");
            return 0;
        }
        MemoryMap *client_map = nullptr;
        MemoryMap *os_map = nullptr;
        if (gdb_target->memory_map(p->ctx, &client_map, &os_map) < 0)
            return -1;
        // The first region with a file name is reported as the program, so the result depends on
        // the order of the map. No map or no named region ends in E01.
        const char *file = nullptr;
        for (uint32_t i = 0; os_map != nullptr && i < os_map->region_cnt; i++) {
            if (os_map->regions[i].file_name != nullptr) {
                file = os_map->regions[i].file_name;
                break;
            }
        }
        if (file == nullptr) {
            gdb_add_res_str(c, "E01");
            return 0;
        }
        gdb_add_res_raw(c, "l");
        gdb_add_res_str(c, file);
    } else if (object == "auxv") {
        // Returns at once because this object has applied its own window and must not record one
        // for the reply.
        return handle_auxv(c, pos);
    } else {
        return 0;
    }
    if (gdb_cmd_byte(c, pos) == ':')
        get_xfer_range(c, pos + 1);
    return 0;
}

// "p1.2" with multiprocess, else "2". The cast through uint32_t keeps a negative id at eight
// digits: -1 becomes ffffffff, not sixteen f's.
void add_thread_id(GdbClient *c, int pid, int tid) {
    if (c->multiprocess) {
        gdb_add_res_raw(c, "p");
        gdb_add_res_hex(c, static_cast<uint64_t>(static_cast<uint32_t>(pid)));
        gdb_add_res_raw(c, ".");
    }
    gdb_add_res_hex(c, static_cast<uint64_t>(static_cast<uint32_t>(tid)));
}

// Lists every thread of the connection in one reply, such as "mp1.1,p1.2", which is why
// sThreadInfo can simply answer "l". With no threads the list is just "l".
void handle_thread_info(GdbClient *c) {
    bool first = true;
    for (GdbProcess *p : c->processes) {
        for (GdbThread *t : p->threads) {
            gdb_add_res_raw(c, first ? "m" : ",");
            first = false;
            add_thread_id(c, p->id, t->id);
        }
    }
    if (first)
        gdb_add_res_raw(c, "l");
}

// A malformed or unknown thread id is answered with the text "Invalid ID", not an error code. A
// found thread gives its name, followed by ": " and its state if it has one.
void handle_thread_extra_info(GdbClient *c, size_t pos) {
    std::string text = "Invalid ID";
    if (gdb_cmd_byte(c, pos) == ',') {
        pos++;
        int pid = 0, tid = 0;
        gdb_get_cmd_ptid(c, &pos, &pid, &tid);
        if (GdbThread *t = gdb_find_thread(c, pid, tid)) {
            text = gdb_ctx_name(t->ctx);
            const char *state = gdb_target->state_name(t->ctx);
            if (state != nullptr && *state != 0)
                text.append(": ").append(state);
        }
    }
    add_hex_text(c, text);
}

std::string process_name(GdbProcess *p) { return gdb_ctx_name(p->ctx); }

// The unused argument keeps the signature shared by the handlers in kMonCmds.
std::string monitor_ps(GdbClient *c, const std::string &) {
    std::string out;
    for (GdbProcess *p : c->processes) {
        if (context_has_state(p->ctx))
            out += printf_text("%u: %s (%s)\n", static_cast<unsigned>(p->id),
                               process_name(p).c_str(), gdb_target->state_name(p->ctx));
        else
            out += printf_text("%u: %s\n", static_cast<unsigned>(p->id), process_name(p).c_str());
    }
    if (c->processes.empty())
        out = "No debug targets found\n";
    return out;
}

// Recurses through the parents, so the output ends with the topmost context. Extra properties are
// left out when the call fails, as are those with a NULL value.
std::string context_properties(DebugContext *ctx) {
    std::string out = printf_text(" ID        : \"%s\"\n", ctx->id);
    if (ctx->parent != nullptr)
        out += printf_text(" ParentID  : \"%s\"\n", ctx->parent->id);
    if (ctx->name != nullptr)
        out += printf_text(" Name      : \"%s\"\n", ctx->name);
    out += printf_text(" WordSize  : %u\n", context_word_size(ctx));
    out += printf_text(" BigEndian : %d\n", ctx->big_endian);
    const char **names = nullptr;
    const char **values = nullptr;
    int cnt = 0;
    if (context_get_extra_properties(ctx, &names, &values, &cnt) == 0) {
        for (int i = 0; i < cnt; i++) {
            if (values[i] != nullptr)
                out += printf_text(" %-10s: %s\n", names[i], values[i]);
        }
    }
    if (ctx->parent != nullptr)
        out += "Parent properties:\n" + context_properties(ctx->parent);
    return out;
}

std::string monitor_info(GdbClient *c, const std::string &arg) {
    const char *s = arg.c_str();
    while (*s == ' ')
        s++;
    char *end = nullptr;
    long id = strtol(s, &end, 10);
    while (*end == ' ')
        end++;
    GdbProcess *p = nullptr;
    // The whole argument must be a number: "1x" leaves text at end, and an empty argument gives 0.
    // The range is checked before the cast, as 4294967297 would otherwise become target 1.
    if (*end == 0 && id > 0 && id <= 0x7fffffff)
        p = gdb_find_process(c, static_cast<int>(id));
    if (p == nullptr)
        return "Invalid target ID.\nAvailable targets:\n" + monitor_ps(c, "");
    return printf_text("Target %u properties:\n", static_cast<unsigned>(id)) +
           context_properties(p->ctx);
}

std::string monitor_help(GdbClient *, const std::string &) {
    return "Usage: monitor <command> [<arguments>]\n"
           "Commands:\n"
           " ps - list of debug targets\n"
           " info <target ID> - properties of a target\n"
           " help - print this text\n";
}

// Commands may be shortened to any unambiguous prefix. An exact name gets no preference, so a new
// name that begins with an existing one would make the shorter one ambiguous. The text of
// monitor_help is kept by hand.
const struct {
    const char *name;
    std::string (*handler)(GdbClient *c, const std::string &arg);
} kMonCmds[] = {
    {"ps", monitor_ps},
    {"info", monitor_info},
    {"help", monitor_help},
};

// The command line arrives in hex: "7073" is "ps". The first word selects the handler and the rest
// is its argument.
void handle_rcmd(GdbClient *c, size_t pos) {
    if (gdb_cmd_byte(c, pos) != ',') {
        gdb_add_res_str(c, "E02");
        return;
    }
    pos++;
    std::string line;
    for (;;) {
        int hi = gdb_hex_digit(gdb_cmd_byte(c, pos));
        int lo = gdb_hex_digit(gdb_cmd_byte(c, pos + 1));
        // Reading past the data yields -1, so the end of the packet or an odd last digit stops the
        // loop. A 00 byte stops it too, so line never contains a NUL.
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0))
            break;
        line.push_back(static_cast<char>(hi << 4 | lo));
        pos += 2;
    }
    size_t word_end = line.find(' ');
    if (word_end == std::string::npos)
        word_end = line.size();
    std::string word = line.substr(0, word_end);
    int matches = 0;
    size_t match = 0;
    for (size_t i = 0; i < sizeof(kMonCmds) / sizeof(kMonCmds[0]); i++) {
        // An empty word, from an empty line or a leading space, matches nothing and gets the help
        // text.
        if (!word.empty() && strncmp(kMonCmds[i].name, word.c_str(), word.size()) == 0 &&
            word.size() <= strlen(kMonCmds[i].name)) {
            matches++;
            match = i;
        }
    }
    std::string out;
    if (matches > 1) {
        out = "Ambiguous command.\n";
    } else if (matches == 0) {
        out = "Invalid command.\n" + monitor_help(c, "");
    } else {
        size_t rest = word_end;
        while (rest < line.size() && line[rest] == ' ')
            rest++;
        out = kMonCmds[match].handler(c, line.substr(rest));
    }
    // Error messages go out as ordinary hex text as well, so that GDB prints them to the user.
    add_hex_text(c, out);
}

} // namespace

// Position 2 is just past the '$' and the 'q'. An unknown word adds nothing, and the empty reply
// means not supported. Only the Xfer branch can return -1.
int gdb_handle_q_command(GdbClient *c) {
    size_t pos = 2;
    std::string word = gdb_get_cmd_word(c, &pos);
    if (word == "Supported") {
        handle_supported(c, pos);
    } else if (word == "Attached") {
        // Answering 1 says the server attached to an existing process, so GDB detaches on quitting
        // instead of killing it.
        gdb_add_res_raw(c, "1");
    } else if (word == "TStatus") {
        gdb_add_res_raw(c, "T0");
    } else if (word == "C") {
        gdb_add_res_raw(c, "QC");
        add_thread_id(c, c->cur_pid, c->cur_tid);
    } else if (word == "Xfer") {
        return handle_xfer(c, pos);
    } else if (word == "fThreadInfo") {
        handle_thread_info(c);
    } else if (word == "sThreadInfo") {
        gdb_add_res_raw(c, "l");
    } else if (word == "ThreadExtraInfo") {
        handle_thread_extra_info(c, pos);
    } else if (word == "Rcmd") {
        handle_rcmd(c, pos);
    }
    return 0;
}
