// A typed protocol client for end-to-end tests: commands go out by token and their replies come
// back as fields parsed from JSON; events wait in a queue in arrival order until the test takes
// them. Also the agent under test: the real `agent` program listening on an ephemeral port of
// 127.0.0.1.
//
// Built on the wire client (wire_client.h); only libc and the C++ library are used.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/wire_client.h"

namespace qrx_test {

// A JSON value, parsed from one field. Numbers keep their text; base64 strings decode through
// bytes().
struct Json {
    enum Kind { Invalid, Null, Bool, Number, String, Array, Object };
    Kind kind = Invalid;
    bool boolean = false;
    std::string text; // a number as written, or a string's decoded value
    std::vector<Json> items;
    // Object members in the order written: names and values side by side.
    std::vector<std::string> keys;
    std::vector<Json> values;

    // The whole text as one value; Invalid when malformed or followed by more than white space.
    static Json parse(const std::string &s);
    bool valid() const { return kind != Invalid; }
    bool is_null() const { return kind == Null; }
    // A member (the first of that name) or an element; an Invalid value when there is none.
    const Json &operator[](const std::string &name) const;
    const Json &operator[](size_t index) const;
    bool has(const std::string &name) const;
    int64_t as_int() const;   // a number as a signed 64-bit value (0 when not a number)
    uint64_t as_uint() const; // a number as an unsigned 64-bit value
    double as_double() const;
    // The decoded bytes of a base64 string (a binary value); empty for null.
    std::string bytes() const;
    // The member names in order, for failure messages and order checks.
    std::vector<std::string> names() const;
};

// JSON texts for command arguments.
std::string json_quote(const std::string &s);      // a string, escaped
std::string json_base64(const std::string &bytes); // a binary value as a base64 string
// The bytes of a binary value the agent wrote as a JSON string of base64 ("" for null).
std::string json_unbase64(const std::string &json);

// The error code of an error-object field as this system numbers it (ERR_* or a POSIX errno):
// 0 for an empty field or null, -1 when the field is not JSON.
int error_code(const std::string &field);

// A reply: "R", "P" or "N" (kind empty when none came before the deadline) and the fields after
// the token.
struct Reply {
    std::string kind;
    std::string token;
    std::vector<std::string> fields;
    bool ok() const { return kind == "R"; }
    // Field i as JSON (Invalid when there is no such field).
    Json json(size_t i) const;
    // Field i as an error object: 0 for none.
    int error(size_t i) const;
    std::string describe() const; // for failure messages
};

// An event: service, name and its argument fields.
struct Event {
    std::string service;
    std::string name;
    std::vector<std::string> fields;
    Json json(size_t i) const;
    std::string describe() const;
};

class ProtocolClient {
  public:
    // Connects to 127.0.0.1:port and exchanges Hello (this side offers `services`). False when
    // either fails.
    bool connect(int port, const std::vector<std::string> &services = {});
    // The services the peer announced.
    const std::vector<std::string> &peer_services() const { return peer_services_; }

    // Sends a command; args are JSON texts, each one field. Returns its token, "" when the send
    // failed.
    std::string send(const std::string &service, const std::string &name,
                     const std::vector<std::string> &args = {});
    // The reply with that token, reading (and queueing events and other replies) until it comes
    // or the deadline passes.
    Reply reply(const std::string &token, Clock::time_point deadline);
    Reply reply(const std::string &token) { return reply(token, Clock::now() + kWait); }
    // send, then reply.
    Reply call(const std::string &service, const std::string &name,
               const std::vector<std::string> &args = {});
    // Whether the reply with that token has come already (reads what is there without waiting).
    bool has_reply(const std::string &token);
    // Waits until one more message has been read into the queues; false at the deadline or at
    // the end of the stream.
    bool read_next(Clock::time_point deadline) { return read_one(deadline); }

    // Events in arrival order. next_event takes the oldest, reading when the queue is empty;
    // wait_event takes the oldest of that service and name and leaves the others queued.
    bool next_event(Event *e, Clock::time_point deadline);
    bool wait_event(const std::string &service, const std::string &name, Event *e,
                    Clock::time_point deadline);
    bool wait_event(const std::string &service, const std::string &name, Event *e) {
        return wait_event(service, name, e, Clock::now() + kWait);
    }
    // Reads what has arrived without waiting, then returns the queue.
    std::deque<Event> &events();
    // The events already read, without reading more: after reply(), exactly those that came
    // before that reply on the wire.
    const std::deque<Event> &events_read() const { return events_; }

    // Closes this side; the agent sees the channel close.
    void close();
    // Whether the peer closed the connection (reads until it does or the deadline passes).
    bool wait_closed();

  private:
    // Reads one message into the queues; false at the deadline or the end of the stream.
    bool read_one(Clock::time_point deadline);
    WireClient wire_;
    unsigned long next_token_ = 1;
    std::vector<std::string> peer_services_;
    std::deque<Event> events_;
    std::map<std::string, Reply> replies_;
};

// The next stop of thread among c's events: a contextSuspended of it, or a containerSuspended that
// lists it (threads stopping together are reported in one event). The event is taken from the
// queue (into got when not NULL); other events stay queued. False at the deadline.
bool wait_thread_suspended(ProtocolClient &c, const std::string &thread, Event *got,
                           Clock::time_point deadline);

// The real agent program of this build, serving on an ephemeral port of 127.0.0.1 with its log
// on standard error. Ended (SIGTERM, then SIGKILL) when the object goes.
class AgentUnderTest {
  public:
    AgentUnderTest() = default;
    ~AgentUnderTest();
    AgentUnderTest(const AgentUnderTest &) = delete;
    AgentUnderTest &operator=(const AgentUnderTest &) = delete;

    // Starts `agent -s TCP:127.0.0.1:0 -S` with extra arguments before -S and waits for its
    // server properties; false (with why()) when it fails or times out. program: another
    // agent binary than this build's (benchmarks comparing builds).
    bool start(const std::vector<std::string> &extra = {}, const std::string &program = "");
    // SIGTERM and the exit; true on status 0.
    bool stop();
    int port() const { return port_; }
    pid_t pid() const { return proc_.pid(); }
    ChildProcess &process() { return proc_; }
    const std::string &why() const { return why_; }

  private:
    ChildProcess proc_;
    int port_ = 0;
    std::string why_;
};

} // namespace qrx_test
