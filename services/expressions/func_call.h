// Injected function calls: an expression that calls a function of the debuggee ("add(2, 3)")
// saves the thread's registers, places the arguments by the symbol reader's call sequence
// (FunctionCallInfo), plants an eventpoint at the return address, resumes the thread and lets the
// data-cache transaction wait. When the thread comes back, the return value is collected, the
// registers are restored (each with a registerChanged), the thread is suspended again, and the
// expression runs again from the start, taking the stored result.
//
// A call record is keyed by the data-cache transaction and the text position just after the
// call's "(", so that two calls in one expression are two records and a re-run finds its own.
// Failures raise through the evaluator ("Cannot inject a function call. <reason>" for the
// refusals; code 0x20001). Dispatch thread only.
#pragma once

struct DebugContext;

// Fills the evaluator's function_call and dispose_function_calls slots (expressions.h).
void ini_func_calls();

// The run-control listener slot: ctx was just reported intercepted. Its unfinished calls fail
// with "Intercepted while executing injected function call" and their evaluations run again.
void context_intercepted(DebugContext *ctx, void *client_data);

// Nonzero once since the last call when an evaluation was abandoned to wait for a thread that
// runs an injected call: the waiting command must then let run control resume threads (it holds
// no run-control lock until it runs again). Reading clears it.
int func_call_take_wait();

// Tests: the number of call records alive.
unsigned func_call_record_count();
