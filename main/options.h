// The command-line scanner of both programs: options are letters after "-", several may share
// one word, and a letter that takes a value uses the rest of its word or, when that is empty,
// the whole next word (whatever it begins with); a value ends its word. Scanning stops at the
// first word that does not begin with "-"; a lone "-" is skipped.
#pragma once

// Called for each option letter in order; value is NULL for a letter without a value. The
// handler decides which letters are valid (and may exit).
struct OptionHandler {
    void (*option)(int letter, const char *value, void *data);
    void *data;
};

// value_letters lists the letters that take a value. A value letter at the end of the arguments
// prints "%s: error: no argument given to option '%c'" (argv[0], letter) on standard error and
// exits with status 1. Returns the index of the first word not scanned.
int scan_options(int argc, char **argv, const char *value_letters, const OptionHandler *handler);
