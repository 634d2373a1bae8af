// Exceptions and traps. Deep code on the dispatch thread raises an ErrorCode with exception()
// or str_exception(); the innermost active trap catches it. A trap is a try/catch of
// ErrorException around a body that fills the Trap record and returns to the caller:
//
//     Trap trap;
//     if (trap_run(&trap, [&] { parse_arguments(inp); })) { ... success ... }
//     else { reply with trap.error ... }
//
// An exception raised while no trap is active logs "Unhandled exception %d: %s." and exits with
// the code. No exception may leave a C callback (OpenSSL, signal handlers, thread entry points).
#pragma once

#include <cerrno>
#include <exception>

class ErrorException : public std::exception {
public:
    explicit ErrorException(int error) : error_(error) {}
    int error() const noexcept { return error_; }
    const char *what() const noexcept override;

private:
    int error_;
};

struct Trap {
    int error;   // 0 while the body runs or after it completed; the raised code after an exception
    Trap *next;  // the trap that was innermost before this one
};

// Raise: dispatch thread only; error must not be 0. Never return.
[[noreturn]] void exception(int error);
// Raises the message-slot code that set_errno(error, msg) makes.
[[noreturn]] void str_exception(int error, const char *msg);
[[noreturn]] void str_fmt_exception(int error, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Low-level trap chain; trap_run is the only intended user.
void trap_push(Trap *trap);
void trap_pop(Trap *trap);
// Whether any trap is active (exception() with none ends the program).
bool trap_active();

// Runs body under a trap. Returns 1 when the body completed, 0 when it raised: then trap->error
// and errno hold the code. The trap is linked only while the body runs.
template <typename Body> int trap_run(Trap *trap, Body &&body) {
    struct Link {
        Trap *trap;
        explicit Link(Trap *t) : trap(t) { trap_push(t); }
        ~Link() { trap_pop(trap); }
    };
    try {
        Link link(trap);
        body();
    } catch (const ErrorException &e) {
        trap->error = e.error();
        errno = e.error();
        return 0;
    }
    return 1;
}
