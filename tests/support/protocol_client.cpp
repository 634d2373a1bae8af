// The typed protocol client: a small JSON reader for reply fields, the token and event queues,
// and the agent under test.

#include "tests/support/protocol_client.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace qrx_test {

namespace {

// The value of a member or element that is not there (never destroyed: tests may still use it
// while the program ends).
const Json &no_value() {
    // One shared Invalid value lets operator[] return a reference even when the lookup fails. It
    // has no keys and no items, so a chained lookup such as v["a"]["b"] on a missing "a" ends here
    // again instead of failing.
    static const Json *none = new Json();
    return *none;
}

// A recursive-descent reader over one field's text; the first error makes the value Invalid.
struct JsonReader {
    // A reference, not a copy: the text must outlive the reader. Json::parse keeps both within one
    // call.
    const std::string &s;
    size_t pos = 0;
    bool bad = false;
    // Values open at this point, counted by value(); it bounds the recursion, and so the stack
    // that nested text can use.
    int depth = 0;

    void space() {
        while (pos < s.size() &&
               (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r'))
            pos++;
    }
    // Steps over word only when the text continues with it; on a mismatch pos stays put, so
    // value() can try the next literal from the same place. Text that ends early compares unequal.
    bool literal(const char *word) {
        size_t n = std::char_traits<char>::length(word);
        if (s.compare(pos, n, word) != 0)
            return false;
        pos += n;
        return true;
    }
    static int hex(char ch) {
        if (ch >= '0' && ch <= '9')
            return ch - '0';
        if (ch >= 'a' && ch <= 'f')
            return ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F')
            return ch - 'A' + 10;
        return -1;
    }
    // Appends cp as one to three bytes of UTF-8. Three are enough because the only caller passes
    // four hex digits, at most 0xFFFF. For example 0xE9 takes the middle branch and becomes C3 A9,
    // and 0x20AC takes the last one and becomes E2 82 AC.
    void utf8(std::string *out, unsigned cp) {
        if (cp < 0x80) {
            *out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            *out += static_cast<char>(0xC0 | (cp >> 6));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *out += static_cast<char>(0xE0 | (cp >> 12));
            *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // Decodes a quoted string into out and leaves pos after the closing quote. It returns false
    // without setting bad, which is left to the caller, and out may then hold the part decoded so
    // far.
    bool string(std::string *out) {
        if (pos >= s.size() || s[pos] != '"')
            return false;
        pos++;
        while (pos < s.size() && s[pos] != '"') {
            char ch = s[pos++];
            if (ch != '\\') {
                *out += ch;
                continue;
            }
            if (pos >= s.size())
                return false;
            char e = s[pos++];
            switch (e) {
            case 'n':
                *out += '\n';
                break;
            case 't':
                *out += '\t';
                break;
            case 'r':
                *out += '\r';
                break;
            case 'b':
                *out += '\b';
                break;
            case 'f':
                *out += '\f';
                break;
            case 'u': {
                unsigned cp = 0;
                for (int i = 0; i < 4; i++) {
                    int h = pos < s.size() ? hex(s[pos++]) : -1;
                    if (h < 0)
                        return false;
                    cp = cp * 16 + static_cast<unsigned>(h);
                }
                utf8(out, cp);
                break;
            }
            // The quote, the backslash and the slash stand for themselves after a backslash.
            default:
                *out += e;
                break;
            }
        }
        if (pos >= s.size())
            return false;
        pos++;
        return true;
    }
    // After an element of an object or array: true when a ',' says another follows; anything
    // but the closing character marks the text bad.
    bool another_element(char close) {
        space();
        // An error inside the element just read stops the loop of the enclosing object or array
        // here, so the first error unwinds every level without reading on.
        if (bad || pos >= s.size()) {
            bad = true;
            return false;
        }
        if (s[pos] == ',') {
            pos++;
            return true;
        }
        if (s[pos++] != close)
            bad = true;
        return false;
    }
    // Reads one value of whatever kind its first character announces and leaves pos just after it.
    // Objects and arrays call this again for their members. After an error the result may be
    // partly filled; Json::parse throws it away once bad is set.
    Json value() {
        Json v;
        space();
        // The 200th nested level is still read and the 201st marks the text bad. The early return
        // leaves depth raised, which does no harm because bad already ends the parse.
        if (pos >= s.size() || ++depth > 200) {
            bad = true;
            return v;
        }
        char ch = s[pos];
        if (ch == '{') {
            v.kind = Json::Object;
            pos++;
            space();
            // The empty object needs its own test because the loop below insists on a name. For
            // the same reason a comma before the closing brace is an error: the next round finds
            // no string.
            if (pos < s.size() && s[pos] == '}') {
                pos++;
            } else {
                for (;;) {
                    space();
                    std::string name;
                    if (!string(&name)) {
                        bad = true;
                        break;
                    }
                    space();
                    if (pos >= s.size() || s[pos++] != ':') {
                        bad = true;
                        break;
                    }
                    // Name and value are appended as a pair, so keys[i] always belongs to
                    // values[i]; Json::operator[] depends on that. A repeated name is stored
                    // again, not replaced.
                    v.keys.push_back(name);
                    v.values.push_back(value());
                    if (!another_element('}'))
                        break;
                }
            }
        } else if (ch == '[') {
            v.kind = Json::Array;
            pos++;
            space();
            if (pos < s.size() && s[pos] == ']') {
                pos++;
            } else {
                do {
                    v.items.push_back(value());
                } while (another_element(']'));
            }
        } else if (ch == '"') {
            v.kind = Json::String;
            if (!string(&v.text))
                bad = true;
        } else if (literal("null")) {
            v.kind = Json::Null;
        } else if (literal("true")) {
            v.kind = Json::Bool;
            v.boolean = true;
        } else if (literal("false")) {
            v.kind = Json::Bool;
        } else {
            // The number is kept as written, not converted, so a 64-bit value loses no digits on a
            // detour through double. The caller picks the type later with as_int, as_uint or
            // as_double.
            size_t start = pos;
            while (pos < s.size() &&
                   (isdigit(static_cast<unsigned char>(s[pos])) || s[pos] == '-' || s[pos] == '+' ||
                    s[pos] == '.' || s[pos] == 'e' || s[pos] == 'E'))
                pos++;
            // No number character at all means an unknown word or a stray sign of punctuation.
            // This is also what rejects [1,]: after the comma, value() finds the closing bracket
            // here.
            if (pos == start)
                bad = true;
            v.kind = Json::Number;
            v.text = s.substr(start, pos - start);
        }
        // Leaving a value lowers the count again, so depth measures nesting and a long flat array
        // does not reach the limit.
        depth--;
        return v;
    }
};

int b64_value(char ch) {
    if (ch >= 'A' && ch <= 'Z')
        return ch - 'A';
    if (ch >= 'a' && ch <= 'z')
        return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9')
        return ch - '0' + 52;
    if (ch == '+')
        return 62;
    if (ch == '/')
        return 63;
    return -1;
}

// Control bytes are shown as \x01 and the like so that a failure message stays on one readable
// line. The cast matters where char is signed: without it, bytes from 0x80 up would be negative
// and be taken for control bytes.
std::string joined_fields(const std::string &head, const std::vector<std::string> &fs) {
    std::string out = head;
    for (const std::string &f : fs) {
        out += " | ";
        for (char ch : f) {
            if (static_cast<unsigned char>(ch) < 32) {
                char buf[8];
                snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(ch));
                out += buf;
            } else {
                out += ch;
            }
        }
    }
    return out;
}

} // namespace

Json Json::parse(const std::string &s) {
    JsonReader r{s};
    Json v = r.value();
    // White space may follow the value, but anything else leaves pos short of the end and makes
    // the whole text Invalid.
    r.space();
    if (r.bad || r.pos != s.size())
        return Json{};
    return v;
}

// A linear search from the front, so the first of several equal names wins. The reference points
// into this object and lasts only as long as it does, except for the shared value returned when
// nothing matches.
const Json &Json::operator[](const std::string &name) const {
    for (size_t i = 0; i < keys.size(); i++) {
        if (keys[i] == name)
            return values[i];
    }
    return no_value();
}

const Json &Json::operator[](size_t index) const {
    return index < items.size() ? items[index] : no_value();
}

bool Json::has(const std::string &name) const {
    for (const std::string &k : keys) {
        if (k == name)
            return true;
    }
    return false;
}

// Conversion stops at the first character that is not part of an integer, so 1.5 gives 1. A value
// beyond the signed range is clamped to its nearest limit; use as_uint for large unsigned values.
int64_t Json::as_int() const {
    return kind == Number ? strtoll(text.c_str(), nullptr, 10) : 0;
}

uint64_t Json::as_uint() const {
    return kind == Number ? strtoull(text.c_str(), nullptr, 10) : 0;
}

double Json::as_double() const {
    return kind == Number ? strtod(text.c_str(), nullptr) : 0;
}

// Collects six bits per character and emits a byte whenever eight are there. For "TWE=": T and W
// give 12 bits, so 'M' goes out and 4 remain; E makes 10, so 'a' goes out and 2 remain; '=' ends
// the loop and the spare bits are dropped. Old bits shifted off the top of acc are harmless, as it
// is unsigned and each byte is masked.
std::string Json::bytes() const {
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char ch : text) {
        int v = b64_value(ch);
        if (v < 0)
            break;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

std::vector<std::string> Json::names() const {
    return keys;
}

std::string json_quote(const std::string &s) {
    std::string out = "\"";
    for (char ch : s) {
        unsigned char u = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (u < 32) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string json_unbase64(const std::string &json) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    // Parsing first removes the quotes and escapes. For null or malformed text the parsed text is
    // empty, so the result is empty too.
    for (char ch : Json::parse(json).text) {
        size_t d = alphabet.find(ch);
        if (d == std::string::npos)
            continue; // padding
        acc = (acc << 6) | static_cast<uint32_t>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

std::string json_base64(const std::string &bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "\"";
    size_t i = 0;
    // Each three bytes form a 24-bit number that is cut into four six-bit digits, highest first:
    // "Man" becomes TWFu.
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        for (int k = 18; k >= 0; k -= 6)
            out += alphabet[(v >> k) & 63];
    }
    size_t rest = bytes.size() - i;
    // One or two bytes left over are padded to a group of four: "M" becomes TQ== and "Ma" becomes
    // TWE=.
    if (rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2)
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out + "\"";
}

// For example, an object with Code 1 and AltCode 2 gives 2, the errno value, while one with Code 5
// and no AltCode gives 0x20005. AltCode is looked at first because Code says nothing specific when
// it is present.
int error_code(const std::string &field) {
    if (field.empty())
        return 0;
    Json e = Json::parse(field);
    if (e.is_null())
        return 0;
    if (!e.valid())
        return -1;
    // The wire carries the system's own codes less 0x20000, and a POSIX error as code 1 with
    // the errno value in "AltCode".
    if (e.has("AltCode"))
        return static_cast<int>(e["AltCode"].as_int());
    return static_cast<int>(e["Code"].as_int()) + 0x20000;
}

Json Reply::json(size_t i) const {
    return i < fields.size() ? Json::parse(fields[i]) : Json{};
}

int Reply::error(size_t i) const {
    return i < fields.size() ? error_code(fields[i]) : -1;
}

std::string Reply::describe() const {
    return joined_fields(kind.empty() ? std::string("(no reply)") : kind + " " + token, fields);
}

Json Event::json(size_t i) const {
    return i < fields.size() ? Json::parse(fields[i]) : Json{};
}

std::string Event::describe() const {
    return joined_fields("E " + service + " " + name, fields);
}

bool ProtocolClient::connect(int port, const std::vector<std::string> &services) {
    std::string hello;
    if (!wire_.connect_to(port) || !wire_.handshake(services, &hello))
        return false;
    // The first field of the peer's Hello is read as a JSON array of service names. If it is
    // missing or is not an array, the list stays empty and the connection still counts as made.
    std::vector<std::string> fs = fields(hello);
    Json list = fs.empty() ? Json{} : Json::parse(fs[0]);
    for (const Json &s : list.items)
        peer_services_.push_back(s.text);
    return true;
}

std::string ProtocolClient::send(const std::string &service, const std::string &name,
                                 const std::vector<std::string> &args) {
    // The number is used up even when the send fails, so no two commands of this client share a
    // token. A token is never empty, which leaves "" free to mean failure.
    std::string token = std::to_string(next_token_++);
    return wire_.command(token, service, name, args) ? token : "";
}

// True means that a message was read, not that it was the one wanted or even that it was stored:
// messages of another shape are dropped. Callers therefore look at their queue again after each
// call.
bool ProtocolClient::read_one(Clock::time_point deadline) {
    Message m;
    if (!wire_.read(&m, deadline))
        return false;
    std::vector<std::string> fs = fields(m);
    if (fs.empty())
        return true;
    if (fs[0] == "E" && fs.size() >= 3) {
        Event e;
        e.service = fs[1];
        e.name = fs[2];
        e.fields.assign(fs.begin() + 3, fs.end());
        events_.push_back(std::move(e));
    } else if ((fs[0] == "R" || fs[0] == "P" || fs[0] == "N") && fs.size() >= 2) {
        Reply r;
        r.kind = fs[0];
        r.token = fs[1];
        r.fields.assign(fs.begin() + 2, fs.end());
        // A progress reply is kept only until the final one replaces it.
        replies_[r.token] = std::move(r);
    }
    return true;
}

// Looks among the stored replies before reading, so one that arrived while another was awaited is
// found at once, and replies may be collected in any order. The reply is removed when returned:
// asking twice for a token waits until the deadline and gives an empty Reply.
Reply ProtocolClient::reply(const std::string &token, Clock::time_point deadline) {
    for (;;) {
        auto it = replies_.find(token);
        if (it != replies_.end() && it->second.kind != "P") {
            Reply r = std::move(it->second);
            replies_.erase(it);
            return r;
        }
        if (!read_one(deadline))
            return Reply{};
    }
}

Reply ProtocolClient::call(const std::string &service, const std::string &name,
                           const std::vector<std::string> &args) {
    std::string token = send(service, name, args);
    return token.empty() ? Reply{} : reply(token);
}

// A deadline of now drains what has arrived and then stops. The reply stays stored, so a later
// reply() with this token returns it immediately. A progress reply does not count.
bool ProtocolClient::has_reply(const std::string &token) {
    while (read_one(Clock::now())) {
    }
    auto it = replies_.find(token);
    return it != replies_.end() && it->second.kind != "P";
}

bool ProtocolClient::next_event(Event *e, Clock::time_point deadline) {
    while (events_.empty()) {
        if (!read_one(deadline))
            return false;
    }
    *e = std::move(events_.front());
    events_.pop_front();
    return true;
}

bool ProtocolClient::wait_event(const std::string &service, const std::string &name, Event *e,
                                Clock::time_point deadline) {
    // Kept across reads because read_one only appends to the queue: events already compared need
    // no second look.
    size_t checked = 0;
    for (;;) {
        for (; checked < events_.size(); checked++) {
            if (events_[checked].service == service && events_[checked].name == name) {
                *e = std::move(events_[checked]);
                // Erasing from the middle keeps the remaining events in arrival order.
                events_.erase(events_.begin() + static_cast<long>(checked));
                return true;
            }
        }
        if (!read_one(deadline))
            return false;
    }
}

// The reference is to the live queue, so callers can remove events from it, as
// wait_thread_suspended does. Later reads add to the same queue and invalidate iterators into it.
std::deque<Event> &ProtocolClient::events() {
    while (read_one(Clock::now())) {
    }
    return events_;
}

void ProtocolClient::close() {
    wire_.close_socket();
}

bool ProtocolClient::wait_closed() {
    return wire_.wait_closed();
}

// Asks for an orderly exit first and kills only after five seconds, so a hanging agent cannot
// outlive the test.
AgentUnderTest::~AgentUnderTest() {
    if (proc_.running()) {
        proc_.signal(SIGTERM);
        if (!proc_.wait_exit(deadline_after(std::chrono::seconds(5))))
            proc_.kill_now();
    }
}

bool AgentUnderTest::start(const std::vector<std::string> &extra, const std::string &program) {
    // Port 0 lets the kernel choose a free port, so several agents can run side by side. The real
    // number is known only from the properties line read below.
    std::vector<std::string> argv = {"agent", "-s", "TCP:127.0.0.1:0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("-S");
    if (!proc_.start(program.empty() ? build_path("main/agent") : program, argv)) {
        why_ = "cannot start the agent: " + proc_.describe();
        return false;
    }
    const std::string tag = "Server-Properties: ";
    std::string props;
    // This wait also shows that the agent has come up far enough to report its port; a client
    // should connect only after start() has returned true.
    if (!proc_.wait_line(tag, &props, Clock::now() + kWait)) {
        why_ = "the agent did not report its properties: " + proc_.describe();
        return false;
    }
    // Reading text works whether the port is written as a string or as a number. When it is
    // missing, text is empty, atoi gives 0 and the check below fails.
    port_ = atoi(Json::parse(props)["Port"].text.c_str());
    if (port_ <= 0) {
        why_ = "no port in the agent's properties: " + props;
        return false;
    }
    return true;
}

// False covers three cases: the signal could not be sent, the agent did not exit in time, or it
// exited with another status than 0.
bool AgentUnderTest::stop() {
    if (!proc_.signal(SIGTERM) || !proc_.wait_exit(Clock::now() + kWait))
        return false;
    return proc_.exit_code() == 0;
}

bool wait_thread_suspended(ProtocolClient &c, const std::string &thread, Event *got,
                           Clock::time_point deadline) {
    for (;;) {
        // Fetched anew in each round, which also picks up everything that has arrived since; the
        // whole queue is then searched from the oldest event.
        std::deque<Event> &q = c.events();
        for (auto it = q.begin(); it != q.end(); ++it) {
            if (it->service != "RunControl")
                continue;
            bool match = it->name == "contextSuspended" && it->json(0).text == thread;
            // Here the stopped threads are the array in field 4, and one match is enough. Taking
            // the event removes it for the other threads it lists as well, so a caller interested
            // in several should look at got instead of waiting once per thread.
            if (it->name == "containerSuspended") {
                for (const Json &id : it->json(4).items)
                    match |= id.text == thread;
            }
            if (match) {
                if (got != nullptr)
                    *got = *it;
                // The copy into got must come first, since erasing destroys the event and
                // invalidates the iterator; the function returns without touching the loop again.
                q.erase(it);
                return true;
            }
        }
        // Waits for the next message instead of sleeping between reads: a sleep here would put
        // a millisecond into every stop a test or benchmark waits for.
        if (!c.read_next(deadline))
            return false;
    }
}

} // namespace qrx_test
