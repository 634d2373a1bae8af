// Argument bytes of the FileSystem, SysMonitor and Terminals commands (all but launch), over the
// in-memory test transport. Whatever the arguments, the agent must answer or close the channel
// cleanly, never crash or hang, and leave its working directory alone.
//
// Nothing outside a private temporary directory may be created, removed or changed. So the
// service's home directory is that directory, and the commands that change files get their paths
// as fixed names inside it (relative, so they are joined to the home directory), with only the
// arguments after the paths coming from the fuzzer; symbolic links are made only to those names.
// The commands that only read get every argument from the fuzzer. The fuzz bytes are sent as
// data (byte 3 escaped), so they can never end the message and start another command.
//
// Input: byte 0 picks the command; byte 1 picks the fixed names (bits 0-2 and 3-5) and, for
// commands on a handle, whether the real handle comes first (bit 6); the rest are the argument
// bytes, each argument ended by a zero byte as on the wire.

// The test transport is compiled into this target directly, since fuzz targets link only the
// library, not tests/support.
#include "tests/support/channel_pair.cpp" // NOLINT(bugprone-suspicious-include)

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "services/host/filesystem_service.h"
#include "services/host/sysmon_service.h"
#include "services/host/terminals_service.h"

namespace {

enum ArgForm {
    ARGS_FREE,   // every argument from the fuzzer
    ARGS_HANDLE, // a handle (the real one, or from the fuzzer), then the fuzzer's
    ARGS_PATH,   // one fixed path, then the fuzzer's
    ARGS_PATHS,  // two fixed paths, then the fuzzer's
};

struct FuzzCommand {
    const char *service;
    const char *name;
    ArgForm form;
    bool dir_handle; // the handle is the directory's
};

const FuzzCommand commands[] = {
    {"FileSystem", "stat", ARGS_FREE, false},
    {"FileSystem", "lstat", ARGS_FREE, false},
    {"FileSystem", "realpath", ARGS_FREE, false},
    {"FileSystem", "readlink", ARGS_FREE, false},
    {"FileSystem", "opendir", ARGS_FREE, false},
    {"FileSystem", "user", ARGS_FREE, false},
    {"FileSystem", "roots", ARGS_FREE, false},
    {"FileSystem", "read", ARGS_HANDLE, false},
    {"FileSystem", "write", ARGS_HANDLE, false},
    {"FileSystem", "fstat", ARGS_HANDLE, false},
    {"FileSystem", "fsetstat", ARGS_HANDLE, false},
    {"FileSystem", "close", ARGS_HANDLE, false},
    {"FileSystem", "readdir", ARGS_HANDLE, true},
    {"FileSystem", "close", ARGS_HANDLE, true},
    {"FileSystem", "open", ARGS_PATH, false},
    {"FileSystem", "setstat", ARGS_PATH, false},
    {"FileSystem", "mkdir", ARGS_PATH, false},
    {"FileSystem", "rmdir", ARGS_PATH, false},
    {"FileSystem", "remove", ARGS_PATH, false},
    {"FileSystem", "rename", ARGS_PATHS, false},
    {"FileSystem", "symlink", ARGS_PATHS, false},
    {"FileSystem", "copy", ARGS_PATHS, false},
    {"SysMonitor", "getContext", ARGS_FREE, false},
    {"SysMonitor", "getChildren", ARGS_FREE, false},
    {"SysMonitor", "getCommandLine", ARGS_FREE, false},
    {"SysMonitor", "getEnvironment", ARGS_FREE, false},
    // No terminal is ever launched here, so these find none, whatever they name.
    {"Terminals", "getContext", ARGS_FREE, false},
    {"Terminals", "exit", ARGS_FREE, false},
    {"Terminals", "setWinSize", ARGS_FREE, false},
};

const char *const fixed_names[] = {"f", "g", "d", "d/x", "new", "d/new", "f", "d"};

Protocol *proto;
std::string home;
std::string start_cwd;

const char *fuzz_home(void *) {
    return home.c_str();
}
const FileSystemHooks fuzz_hooks = {.home = fuzz_home, .data = nullptr};

void check(bool ok) {
    if (!ok)
        abort();
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *ftw) {
    if (ftw->level > 0)
        remove(path);
    return 0;
}

// The files every run starts from.
void reset_tree() {
    nftw(home.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    std::string f = home + "/f";
    FILE *file = fopen(f.c_str(), "w");
    check(file != nullptr);
    fputs("0123456789abcdef", file);
    fclose(file);
    mkdir((home + "/d").c_str(), 0755);
    file = fopen((home + "/d/x").c_str(), "w");
    check(file != nullptr);
    fclose(file);
}

void remove_home() {
    nftw(home.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    rmdir(home.c_str());
}

void ini_once() {
    if (proto != nullptr)
        return;
    test_dispatch_init();
    char tmpl[] = "/tmp/qrx-fuzz-XXXXXX";
    check(mkdtemp(tmpl) != nullptr);
    home = tmpl;
    atexit(remove_home);
    char buf[4096];
    check(getcwd(buf, sizeof buf) != nullptr);
    start_cwd = buf;
    file_system_set_hooks(&fuzz_hooks);
    proto = protocol_alloc();
    ini_file_system_service(proto);
    ini_sys_mon_service(proto);
    ini_terminals_service(proto);
}

// A field's bytes as data (the transport's own escaping), then its zero byte.
std::string escaped(const std::string &s) {
    std::string out;
    for (char ch : s)
        encode_byte(out, static_cast<unsigned char>(ch));
    return out;
}

std::string field(const std::string &s) {
    return escaped(s) + '\0';
}

std::string command(const char *token, const char *service, const char *name) {
    return field("C") + field(token) + field(service) + field(name);
}

// Whether c has answered token (or closed); what it sent is kept in *sent.
bool answered(Channel *c, const char *token, std::string *sent) {
    *sent += channel_pair_take_sent(c);
    std::string head = std::string("R") + '\0' + token + '\0';
    return sent->find(head) != std::string::npos || c->state == ChannelStateDisconnected;
}

// The handle ID in an open or opendir reply held in sent ("" when there is none).
std::string handle_in(const std::string &sent, const char *token) {
    std::string head = std::string("R") + '\0' + token + '\0' + '\0' + "\"";
    size_t at = sent.find(head);
    if (at == std::string::npos)
        return "";
    at += head.size();
    size_t end = sent.find('"', at);
    return end == std::string::npos ? "" : sent.substr(at, end - at);
}

bool run_command(Channel *c, const std::string &bytes, const char *token, std::string *sent) {
    channel_pair_inject(c, bytes);
    return test_run_until([&] { return answered(c, token, sent); }, 10000);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ini_once();
    if (size < 2)
        return 0;
    const FuzzCommand &cmd = commands[data[0] % (sizeof commands / sizeof commands[0])];
    uint8_t sel = data[1];
    std::string args(reinterpret_cast<const char *>(data + 2), size - 2);
    reset_tree();

    Channel *c = channel_pair_connect_raw(proto, {});
    check(c->state == ChannelStateConnected);
    std::string sent;
    std::string handle;
    if (cmd.form == ARGS_HANDLE) {
        std::string open = cmd.dir_handle ? command("h", "FileSystem", "opendir") + field("\"d\"")
                                          : command("h", "FileSystem", "open") + field("\"f\"") +
                                                field("3") + field("null");
        check(run_command(c, open + "\3\1", "h", &sent));
        handle = handle_in(sent, "h");
        check(!handle.empty());
    }
    std::string bytes = command("t", cmd.service, cmd.name);
    switch (cmd.form) {
    case ARGS_FREE:
        break;
    case ARGS_HANDLE:
        if (sel & 0x40)
            bytes += field("\"" + handle + "\"");
        break;
    case ARGS_PATH:
        bytes += field(std::string("\"") + fixed_names[sel & 7] + "\"");
        break;
    case ARGS_PATHS:
        bytes += field(std::string("\"") + fixed_names[sel & 7] + "\"");
        bytes += field(std::string("\"") + fixed_names[(sel >> 3) & 7] + "\"");
        break;
    }
    // The fuzz bytes, escaped: any byte, a zero byte ends an argument, but nothing ends the
    // message before its end.
    check(run_command(c, bytes + escaped(args) + "\3\1", "t", &sent));
    // Every handle goes with the channel, and any call still on a worker finishes.
    check(channel_pair_close_all());
    char buf[4096];
    check(getcwd(buf, sizeof buf) != nullptr && start_cwd == buf);
    return 0;
}
