// The agent's built-in test debuggee: a small multithreaded program with known globals,
// thread-locals, call chains, sleeping and spinning threads and functions with simple arithmetic
// for a debugger to inspect and call. `agent -t` runs it instead of the agent; the Diagnostics
// service starts it as a traced child. Nothing of it runs in an agent started without -t.
//
// The qrx_test_* names have C linkage so that debuggers find them under their plain names.
#pragma once

#include "system/linux/linux_context.h"

// The test body: 4 threads loop through the call chain while the main thread runs it 9 times;
// then the threads are stopped and joined. main exits with status 0 when it returns.
void test_proc();

// Starts the test debuggee as a traced child (this program's own executable with the single
// argument "-t"): it becomes a debug context at its first stop, the SIGTRAP of its exec, at its
// first instruction; callback is context_attach's. The result of context_attach, or -1 with
// errno when the executable cannot be named or fork fails. Dispatch thread.
int run_test_process(ContextAttachCallBack callback, void *data);

// The test debuggee's own symbol lookup: it knows none. Clears both outputs and fails with
// ERR_SYM_NOT_FOUND for every name.
int find_test_symbol(DebugContext *ctx, const char *name, void **addr, unsigned long *size);

extern "C" {
extern char qrx_test_char;   // incremented by qrx_test_func3
extern short qrx_test_short; // incremented by qrx_test_func2
extern int qrx_test_int;     // while not 0, qrx_test_func2 spins (a debugger holds the threads)
extern long qrx_test_long;   // incremented by qrx_test_func1
extern int qrx_test_func_call_cnt; // calls of the arithmetic functions
extern const char *qrx_test_str;   // "abc"
extern char *qrx_test_array;       // 4096 bytes
extern __thread int qrx_test_tls;  // + 1 in every call of qrx_test_func2
extern __thread int qrx_test_tls2; // + 2 in every call of qrx_test_func2

void qrx_test_func0(int n);
void qrx_test_func1(int n);
int qrx_test_func2(void);
void qrx_test_func3(void);
void qrx_test_func4(void);
// For calls injected by a debugger: a + b, each counting the call.
int qrx_test_func_int(int a, int b);
long qrx_test_func_long(long a, long b);
double qrx_test_func_double(double a, double b);
}
