// The ELF/DWARF reader's answers about a code address that are not about one symbol: how to
// unwind the frame there (the call frame rules, the inlined subroutines active there and the
// values call sites leave in parameter registers), which instruction set the code uses, which
// symbol file covers it; and the preparation of an injected function call.
//
// Every function returns 0, or -1 with errno set to an error code. Records handed out live in
// temporary memory, except the stack-tracing record, which this module owns and overwrites at
// every call. Dispatch thread only; module state, not re-entrant.
#pragma once

#include <cstdint>

struct DebugContext;
struct FunctionCallInfo;
struct Symbol;
struct StackTracingInfo;
struct SymbolFileInfo;

// Unwinding data at run-time address addr of ctx: *info NULL when no file maps the address or the
// file has no frame rules for it. Otherwise the record holds the run-time range over which all of
// it holds (the rule row, cut where the set of active scopes changes), the frame-address and
// register commands, the signal-frame flag of the rules, the inlined subroutines active at the
// address (outermost first, with the call site's file and line), and the GNU call-site
// parameter values of the call sites in that range. Errors of the frame reader and of the DWARF
// walks fail the call with their code.
int elf_reader_get_stack_tracing_info(DebugContext *ctx, uint64_t addr, StackTracingInfo **info);

// The ISA of the code at ip and the run-time range around ip in which that answer holds. Never
// fails: without data, *isa is NULL and the range is the 64 KiB block around ip cut by the
// memory-map regions inside it, or [ip, ip + 1) when the map cannot be read.
int elf_reader_get_context_isa(DebugContext *ctx, uint64_t ip, const char **isa,
                               uint64_t *range_addr, uint64_t *range_size);

// The first ELF file mapped at addr: its region, its debug-information file name and whether it
// is the dynamic loader. *info NULL when none; only an error of the map walk fails the call.
int elf_reader_get_symbol_file_info(DebugContext *ctx, uint64_t addr, SymbolFileInfo **info);

// The call sequence of func with the actual argument types (machine/x86_64/call_sequence.h).
// ERR_OTHER "Func call injection info not available" for a function known only from ELF symbols.
int elf_reader_get_funccall_info(const Symbol *func, const Symbol **args, unsigned args_cnt,
                                 FunctionCallInfo **info);

// 1 when the base name of a mapped file names the dynamic loader ("ld-*.so", "ld-*.so.*",
// "ld.so.*", longer than 6 characters), else 0.
int elf_is_dynamic_loader_name(const char *path);

// Fills the hooks through which the call frame reader maps addresses, the call-sequence builder
// asks symbol queries and the context layer asks ISAs. Called by elf_reader_ini_symbols_lib.
void elf_reader_ini_frames();
