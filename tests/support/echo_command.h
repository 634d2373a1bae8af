// The echo command that tests and benchmarks serve over a real Protocol: its reply carries the
// one string argument back. Header-only, so that benchmark programs can use it too.
#pragma once

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/streams.h"

namespace echo_command {

// Writes the head of a successful reply: R <token> <no error>.
inline void reply_header(const char *token, Channel *c) {
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    write_errno(&c->out, 0);
}

// <service> <name> <string> -> R token "" <string>
inline void command_echo(const char *token, Channel *c) {
    char *s = json_read_alloc_string(&c->inp);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    reply_header(token, c);
    json_write_string(&c->out, s);
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
    loc_free(s);
}

} // namespace echo_command
