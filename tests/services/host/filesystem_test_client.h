// A small client of one service over an in-memory channel whose peer is the test: commands go in
// as wire bytes, replies come back split into their fields. Shared by the host service tests.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "framework/streams.h"
#include "support/channel_pair.h"

namespace host_test {

// One decoded message: its fields without their zero bytes.
using Fields = std::vector<std::string>;

// Escapes the wire escape byte of a field's bytes.
inline std::string encode_field(const std::string &f) {
    std::string s;
    for (char ch : f) {
        s += ch;
        if (static_cast<unsigned char>(ch) == ESC)
            s += '\0';
    }
    return s + '\0';
}

class ServiceClient {
  public:
    explicit ServiceClient(Protocol *p, const char *service) : service_(service) {
        c_ = channel_pair_connect_raw(p, {});
    }
    Channel *channel() const { return c_; }

    // The wire bytes of a command with JSON argument texts.
    std::string command_bytes(const std::string &token, const std::string &name,
                              const std::vector<std::string> &args) const {
        std::string s =
            encode_field("C") + encode_field(token) + encode_field(service_) + encode_field(name);
        for (const std::string &a : args)
            s += encode_field(a);
        return s + "\3\1";
    }
    void send(const std::string &token, const std::string &name,
              const std::vector<std::string> &args) {
        channel_pair_inject(c_, command_bytes(token, name, args));
    }
    // The fields of the reply with this token after "R" and the token; fails the test (and
    // returns an empty list) when none comes within the time.
    Fields reply(const std::string &token, unsigned timeout_ms = 10000) {
        Fields f;
        bool got = test_run_until([&] { return has_reply(token); }, timeout_ms);
        EXPECT_TRUE(got) << "no reply " << token;
        if (got)
            take(token, &f);
        return f;
    }
    // Sends a command and waits for its reply.
    Fields call(const std::string &name, const std::vector<std::string> &args) {
        std::string token = std::to_string(++seq_);
        send(token, name, args);
        return reply(token);
    }
    // Whether a reply with this token has arrived (without waiting).
    bool has_reply(const std::string &token) {
        collect();
        for (const Fields &m : msgs_) {
            if (m.size() >= 2 && m[0] == "R" && m[1] == token)
                return true;
        }
        return false;
    }
    // Every message received and not taken yet.
    const std::vector<Fields> &messages() {
        collect();
        return msgs_;
    }

  private:
    void collect() {
        raw_ += channel_pair_take_sent(c_);
        for (;;) {
            Fields m;
            std::string field;
            size_t i = 0;
            bool done = false;
            while (i < raw_.size()) {
                unsigned char b = static_cast<unsigned char>(raw_[i]);
                if (b == ESC) {
                    if (i + 1 >= raw_.size())
                        break;
                    unsigned char code = static_cast<unsigned char>(raw_[i + 1]);
                    i += 2;
                    if (code == 0) {
                        field += static_cast<char>(ESC);
                    } else if (code == 1) {
                        done = true;
                        break;
                    }
                    continue;
                }
                if (b == 0) {
                    m.push_back(field);
                    field.clear();
                } else {
                    field += static_cast<char>(b);
                }
                i++;
            }
            if (!done)
                return;
            raw_.erase(0, i);
            msgs_.push_back(m);
        }
    }
    bool take(const std::string &token, Fields *f) {
        collect();
        for (size_t i = 0; i < msgs_.size(); i++) {
            if (msgs_[i].size() >= 2 && msgs_[i][0] == "R" && msgs_[i][1] == token) {
                f->assign(msgs_[i].begin() + 2, msgs_[i].end());
                msgs_.erase(msgs_.begin() + static_cast<long>(i));
                return true;
            }
        }
        return false;
    }

    std::string service_;
    Channel *c_ = nullptr;
    std::string raw_;
    std::vector<Fields> msgs_;
    int seq_ = 0;
};

// The "Code" of an error field, 0 for an empty one; *service gets its "Service" ("" for an
// ordinary error object).
inline long error_code(const std::string &field, std::string *service = nullptr) {
    if (service != nullptr)
        service->clear();
    if (field.empty())
        return 0;
    std::smatch m;
    if (service != nullptr && std::regex_search(field, m, std::regex("\"Service\":\"([^\"]*)\"")))
        *service = m[1];
    if (!std::regex_search(field, m, std::regex("\"Code\":(-?[0-9]+)")))
        return -1;
    return std::stol(m[1]);
}

// The error code an ordinary error field stands for: the system error of "AltCode" when there is
// one, else the system's own code ("Code" counts from 0x20000); 0 for an empty field.
inline long error_number(const std::string &field) {
    if (field.empty())
        return 0;
    std::smatch m;
    if (std::regex_search(field, m, std::regex("\"AltCode\":([0-9]+)")))
        return std::stol(m[1]);
    return 0x20000 + error_code(field);
}

// A JSON string argument.
inline std::string jstr(const std::string &s) {
    std::string out = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\')
            out += '\\';
        out += ch;
    }
    return out + "\"";
}

} // namespace host_test
