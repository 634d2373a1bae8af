// The trap chain and the raising side of exceptions.
#include "framework/trap.h"

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "framework/errors.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/trace.h"

namespace {

// Keeps the active traps as a linked stack and turns error codes into C++ throws. trap_run pushes
// before its body and pops while unwinding, so its catch block already runs with the outer trap
// innermost.
Trap *chain = nullptr; // innermost active trap; dispatch thread only

} // namespace

const char *ErrorException::what() const noexcept {
    return errno_to_str(error_);
}

void trap_push(Trap *trap) {
    assert(is_dispatch_thread());
    trap->error = 0;
    trap->next = chain;
    chain = trap;
}

void trap_pop(Trap *trap) {
    assert(is_dispatch_thread());
    // Traps must end in the reverse of the order they were pushed.
    assert(chain == trap);
    chain = trap->next;
}

bool trap_active() {
    return chain != nullptr;
}

void exception(int error) {
    assert(is_dispatch_thread());
    assert(error != 0);
    if (chain == nullptr) {
        if (log_file != nullptr) {
            print_trace(LOG_ALWAYS, "Unhandled exception %d: %s.", error, errno_to_str(error));
        }
        // The exit status keeps only the low 8 bits; a code whose low byte is 0 would otherwise
        // report success.
        exit((error & 0xff) != 0 ? error : 1);
    }
    errno = error;
    throw ErrorException(error);
}

void str_exception(int error, const char *msg) {
    exception(set_errno(error, msg));
}

void str_fmt_exception(int error, const char *fmt, ...) {
    char local[256];
    char *buf = local;
    size_t size = sizeof(local);
    for (;;) {
        // vsnprintf consumes the list, so each attempt starts a new one.
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf, size, fmt, ap);
        va_end(ap);
        // n leaves out the terminator: 256 characters do not fit in 256 bytes, and the next
        // attempt gets 257.
        if (n >= 0 && static_cast<size_t>(n) < size)
            break;
        if (n < 0) {
            // Repeated failures double the size from 256 to 8192, then settle for an empty
            // message.
            if (size > 4096) {
                buf[0] = 0;
                break;
            }
            size *= 2;
        } else {
            size = static_cast<size_t>(n) + 1;
        }
        buf = static_cast<char *>(loc_realloc(buf == local ? nullptr : buf, size));
    }
    int code = set_errno(error, buf);
    // Freed here because exception() never returns.
    if (buf != local)
        loc_free(buf);
    exception(code);
}
