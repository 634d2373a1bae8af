// The trace log: diagnostic lines under modes, to a file, standard error, syslog or a ring.
#pragma once

#include <cstdio>

#define LOG_ALWAYS 0x0
#define LOG_ALLOC 0x1
#define LOG_EVENTCORE 0x2
#define LOG_WAITPID 0x4
#define LOG_EVENTS 0x8
#define LOG_CHILD 0x10
#define LOG_PROTOCOL 0x20
#define LOG_CONTEXT 0x40
#define LOG_DISCOVERY 0x80
#define LOG_ASYNCREQ 0x100
#define LOG_PROXY 0x200
#define LOG_QRXLOG 0x400
#define LOG_ELF 0x800
#define LOG_STACK 0x2000
#define LOG_PLUGIN 0x4000
#define LOG_SHUTDOWN 0x8000
#define LOG_DISASM 0x10000

// Enabled modes; 0x7C at start. Set during start-up only, before other threads exist.
extern int log_mode;
// NULL: no log at all. Callers may test it to skip formatting.
extern FILE *log_file;

void ini_trace();
// NULL: no log; "-": standard error (syslog "qrx-agent" for a daemon); else a file opened for
// appending. A file that cannot be created prints "QRX: error: cannot create log file %s" and
// exits with status 1.
void open_log_file(const char *name);
// Writes one line when the log is open and mode is 0 or enabled; returns 1 if written.
// errno is preserved. Any thread.
int print_trace(int mode, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// 0 on success, 1 on error; the bits of the valid items are in *result either way.
int parse_trace_mode(const char *text, int *result);
int add_trace_mode(int mode, const char *name, const char *description);
void set_trace_buf(int max_lines);
void print_trace_buf();

struct TraceMode {
    int mode;
    const char *name;
    const char *description;
};
// The table of modes, ended by an entry whose mode is 0 (for the agent's help text).
extern TraceMode trace_mode_table[];
