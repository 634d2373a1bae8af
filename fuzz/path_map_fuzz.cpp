// PathMap "set" arguments over the in-memory test transport, then the rules they leave applied
// to file names in both modes. Whatever the bytes, "set" must answer or close the channel
// cleanly, "get" on a second channel must answer, and canonicalisation and mapping must end
// without a crash; a "set" that was refused must leave the rules as they were.
//
// Input: the "set" argument bytes up to the first byte 0x0a (sent as data, byte 3 escaped), then
// names separated by 0x0a, each canonicalised and mapped in modes 1 and 2.

// The test transport is compiled into this target directly, since fuzz targets link only the
// library, not tests/support.
#include "tests/support/channel_pair.cpp" // NOLINT(bugprone-suspicious-include)

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "services/symbols/path_map_service.h"

namespace {

Protocol *proto;

void check(bool ok) {
    if (!ok)
        abort();
}

void ini_once() {
    if (proto != nullptr)
        return;
    test_dispatch_init();
    proto = protocol_alloc();
    ini_path_map_service(proto, nullptr);
}

std::string field(const std::string &s) {
    std::string out;
    for (char ch : s)
        encode_byte(out, static_cast<unsigned char>(ch));
    return out + '\0';
}

std::string command(const char *token, const char *name) {
    return field("C") + field(token) + field("PathMap") + field(name);
}

bool run(Channel *c, const std::string &bytes, const char *token, std::string *sent) {
    channel_pair_inject(c, bytes + "\3\1");
    return test_run_until(
        [&] {
            *sent += channel_pair_take_sent(c);
            return sent->find(std::string("R") + '\0' + token + '\0') != std::string::npos ||
                   c->state == ChannelStateDisconnected;
        },
        10000);
}

// The "get" answer as a second channel sees it.
std::string rules_now(Channel *watcher) {
    std::string sent;
    check(run(watcher, command("g", "get"), "g", &sent));
    check(watcher->state == ChannelStateConnected);
    return sent.substr(sent.find(std::string("R") + '\0' + "g" + '\0'));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ini_once();
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t nl = input.find('\n');
    const std::string args = input.substr(0, nl);

    Channel *watcher = channel_pair_connect_raw(proto, {});
    Channel *c = channel_pair_connect_raw(proto, {});
    check(watcher->state == ChannelStateConnected && c->state == ChannelStateConnected);
    const std::string before = rules_now(watcher);
    std::string sent;
    std::string bytes = command("s", "set");
    for (char ch : args)
        encode_byte(bytes, static_cast<unsigned char>(ch));
    check(run(c, bytes, "s", &sent));
    if (c->state == ChannelStateDisconnected)
        check(rules_now(watcher) == before);

    // The rules (if any) of c stay until the pair closes.
    for (size_t pos = nl; pos != std::string::npos && pos < input.size();) {
        const size_t end = input.find('\n', pos + 1);
        const std::string name = input.substr(pos + 1, end - pos - 1);
        pos = end;
        check(canonic_path_map_file_name(name.c_str()) != nullptr);
        is_absolute_path(name.c_str());
        for (int mode : {PATH_MAP_TO_CLIENT, PATH_MAP_TO_LOCAL}) {
            check(apply_path_map(nullptr, nullptr, name.c_str(), mode) != nullptr);
            int cnt = -1;
            const char **names = nullptr;
            get_apply_path_map_results(&cnt, &names);
            check(cnt >= 0);
        }
    }
    check(channel_pair_close_all());
    return 0;
}
