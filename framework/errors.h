// Error codes, message slots, structured error reports and the fatal-error exit.
//
// Code space: 0 no error; POSIX errno values below 0x20000; the system's own codes
// ERR_OTHER..ERR_INV_CONT_OBJ (0x20001..0x2001D) with fixed texts; 100 message slots
// 0x20064..0x200C7 that stand for a text or report until the ring comes round again.
#pragma once

#include <cstdint>

#define ERR_OTHER 0x20001
#define ERR_JSON_SYNTAX 0x20002
#define ERR_PROTOCOL 0x20003
#define ERR_BUFFER_OVERFLOW 0x20004
#define ERR_CHANNEL_CLOSED 0x20005
#define ERR_COMMAND_CANCELLED 0x20006
#define ERR_UNKNOWN_PEER 0x20007
#define ERR_BASE64 0x20008
#define ERR_EOF 0x20009
#define ERR_ALREADY_STOPPED 0x2000A
#define ERR_ALREADY_EXITED 0x2000B
#define ERR_ALREADY_RUNNING 0x2000C
#define ERR_ALREADY_ATTACHED 0x2000D
#define ERR_IS_RUNNING 0x2000E
#define ERR_INV_DATA_SIZE 0x2000F
#define ERR_INV_CONTEXT 0x20010
#define ERR_INV_ADDRESS 0x20011
#define ERR_INV_EXPRESSION 0x20012
#define ERR_INV_FORMAT 0x20013
#define ERR_INV_NUMBER 0x20014
#define ERR_INV_DWARF 0x20015
#define ERR_SYM_NOT_FOUND 0x20016
#define ERR_UNSUPPORTED 0x20017
#define ERR_INV_DATA_TYPE 0x20018
#define ERR_INV_COMMAND 0x20019
#define ERR_INV_TRANSPORT 0x2001A
#define ERR_CACHE_MISS 0x2001B
#define ERR_NOT_ACTIVE 0x2001C
#define ERR_INV_CONT_OBJ 0x2001D

#define ERR_MESSAGE_MIN 0x20064
#define ERR_MESSAGE_MAX 0x200C7

struct ErrorReportItem {
    char *name;   // heap string
    char *value;  // heap string: the property's JSON text
    ErrorReportItem *next;
};

struct ErrorReport {
    int code;             // system code minus 0x20000 (1 for system errors)
    char *format;         // heap string, may hold {n,type,style} placeholders
    char **params;        // JSON texts of the parameters
    int param_cnt;
    int param_max;
    uint64_t time_stamp;  // ms since 1970, 0 when unknown
    ErrorReportItem *props;
};

// The text of a code. A slot's text stays valid until the slot is reused or the next report
// message is formatted. Any thread; slot codes read from another thread give a fixed notice.
const char *errno_to_str(int err);

// Dispatch thread only. Attach a message to a code; return the slot code, also left in errno.
// With no == 0 or an empty/NULL msg: errno = no, return no.
int set_errno(int no, const char *msg);
int set_fmt_errno(int no, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int set_gai_errno(int no);                           // wraps a getaddrinfo() error code
int set_error_report_errno(ErrorReport *report);     // the slot takes a reference
int get_error_code(int no);                          // resolves slot codes
ErrorReport *get_error_report(int err);              // NULL for 0; release it
ErrorReport *create_error_report();
void release_error_report(ErrorReport *report);      // NULL is ignored
int compare_error_reports(ErrorReport *x, ErrorReport *y);

// Fatal error exit: does nothing for 0; otherwise logs and prints "Fatal error %d: %s"
// ("  At %s:%d" with a position) and "  Exiting agent...", then exits with status 1.
[[noreturn]] void fatal_error_exit(const char *file, int line, int error);
inline void check_error_debug(const char *file, int line, int error) {
    if (error != 0) fatal_error_exit(file, line, error);
}
inline void check_error(int error) {
    if (error != 0) fatal_error_exit(nullptr, 0, error);
}
#define check_error_here(error) check_error_debug(__FILE__, __LINE__, (error))

// The JSON error object, the form of every error field on the wire. Dispatch thread only.
struct InputStream;
struct OutputStream;
// null for 0, else {"Code":..,"Time":..,"Format":..,"Params":[..], properties...}.
void write_error_object(OutputStream *out, int err);
// The error object for a non-zero err (nothing for 0), then the end-of-argument zero byte.
void write_errno(OutputStream *out, int err);
// For a non-zero err {"Service":service_name,"Code":service_error, the report's members}; then
// the zero byte in every case.
void write_service_error(OutputStream *out, int err, const char *service_name, int service_error);
// Reads an error object (or null); returns 0 for null, {} or code 0, else a slot code that holds
// the report. Syntax errors raise exceptions.
int read_error_object(InputStream *inp);
// An error-object field: 0 for an empty field, else as read_error_object; then the zero byte.
int read_errno(InputStream *inp);
