// The URLs of the message protocol front end, taken apart. Pure code on memory, for the front
// end, its tests and the fuzz target.
//
//   /qrx[/ses/ID/]stop/...                          close the session
//   /qrx[/ses/ID/]s/SERVICE/COMMAND[?ARG[&ARG]...]   command answered when its reply arrives
//   /qrx[/ses/ID/]c/TOKEN/SERVICE/COMMAND[?ARG...]   command with the client's token
//   /qrx[/ses/ID/]e/SERVICE/EVENT[?ARG...]           event
//   /qrx[/ses/ID/]sse                                the session's event stream
//
// Segments end at '/', '?', '&' or the end. A '?' starts the first argument, which runs to the
// next '&' or the end; each '&' after it starts another. Every segment and argument is
// percent-decoded: '%' and two hexadecimal digits give one byte, a character that is not a
// hexadecimal digit counts 0 and is not consumed; a decoded zero byte ends the text there.
#pragma once

#include <vector>

enum QrxUrlKind {
    QrxUrlNone = 0, // not a front-end URL, or not one of the forms
    QrxUrlStop,
    QrxUrlSync,    // "s"
    QrxUrlCommand, // "c"
    QrxUrlEvent,   // "e"
    QrxUrlEventStream,
};

struct QrxUrl {
    int kind;      // QrxUrlKind
    char *id;      // the session identifier ("" when the URL names none)
    char *token;   // "c" only
    char *service; // "s", "c", "e"
    char *name;    // the command or event name
    std::vector<char *> args;
};

// Takes path apart in place (the texts point into it). Returns the kind; QrxUrlNone leaves the
// path in an unspecified state.
int qrx_url_parse(char *path, QrxUrl *url);
