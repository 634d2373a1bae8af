/*
 * Locates the built programs and runs an agent for the tests. Starting one launches the process,
 * pumps its output until a full properties line has arrived, and reads the port from that line
 * with the JSON helper. Stopping it counts as success only if the agent exits by itself with
 * status 0.
 */
#include "tests/main/programs.h"

#include <csignal>
#include <cstdlib>

namespace qrx_test {

const std::string &agent_path() {
    static const std::string path = build_path("main/agent");
    return path;
}

const std::string &client_path() {
    static const std::string path = build_path("main/client");
    return path;
}

std::string joined(const std::vector<std::string> &words) {
    std::string line;
    for (const std::string &w : words)
        line += (line.empty() ? "" : " ") + w;
    return line;
}

std::string json_string_member(const std::string &json, const std::string &name) {
    const std::string key = "\"" + name + "\":\"";
    size_t at = json.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    std::string value;
    for (; at < json.size() && json[at] != '"'; at++) {
        // The backslash is dropped and the next character kept as it is, so an escaped quote does
        // not end the value.
        if (json[at] == '\\' && at + 1 < json.size())
            at++;
        value += json[at];
    }
    return value;
}

bool RunningAgent::start(const std::vector<std::string> &args, const ChildOptions &opt) {
    std::vector<std::string> argv = {"agent"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("-S");
    if (!proc_.start(agent_path(), argv, opt))
        return false;
    // With -i the console's prompt may come first on the line.
    const std::string tag = "Server-Properties: ";
    const auto deadline = program_deadline();
    size_t at = std::string::npos, end = std::string::npos;
    // Waiting for the newline too keeps a half-received line from being parsed; an early exit of
    // the agent ends the wait.
    while (end == std::string::npos && ProcClock::now() < deadline && !proc_.exited()) {
        proc_.pump(10);
        at = proc_.out().find(tag);
        if (at != std::string::npos)
            end = proc_.out().find('\n', at);
    }
    if (end == std::string::npos) {
        ADD_FAILURE() << "the agent did not report its properties: " << proc_.describe();
        return false;
    }
    properties_ = proc_.out().substr(at + tag.size(), end - at - tag.size());
    // A missing "Port" gives "", which atoi turns into 0, so start fails.
    port_ = atoi(json_string_member(properties_, "Port").c_str());
    return port_ > 0;
}

bool RunningAgent::stop() {
    if (!proc_.signal(SIGTERM))
        return false;
    if (!proc_.wait_exit(program_deadline()))
        return false;
    return proc_.exit_code() == 0;
}

} // namespace qrx_test
