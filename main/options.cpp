/*
 * Walks argv once from word 1, handing letters to the handler as it meets them, so earlier options
 * have taken effect before a later error exits.
 */
#include "main/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int scan_options(int argc, char **argv, const char *value_letters, const OptionHandler *handler) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        for (const char *s = argv[i] + 1; *s != 0; s++) {
            const int letter = static_cast<unsigned char>(*s);
            // The loop stops at the terminating zero, which strchr would otherwise find in any
            // list.
            if (strchr(value_letters, letter) == nullptr) {
                handler->option(letter, nullptr, handler->data);
                continue;
            }
            const char *value = s + 1;
            if (*value == 0) {
                if (i + 1 >= argc) {
                    fprintf(stderr, "%s: error: no argument given to option '%c'\n", argv[0],
                            letter);
                    exit(1);
                }
                // Moving i here keeps the value from being scanned as options: with "o" listed,
                // "-vo -x f" gives v, then o with "-x", and returns 3.
                value = argv[++i];
            }
            handler->option(letter, value, handler->data);
            break;
        }
    }
    return i;
}
