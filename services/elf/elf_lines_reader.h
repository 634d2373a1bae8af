// ELF line-number reader: which code belongs to a source position, and which source positions
// a code range comes from, from the DWARF line tables of the files a process maps. Each match is
// reported to the caller's callback as a CodeArea valid only during the call.
//
// Dispatch thread only.
#pragma once

#include <cstdint>

struct DebugContext;

// One source area and the code it holds.
struct CodeArea {
    const char *directory;
    const char *file; // or NULL
    uint32_t file_mtime;
    uint32_t file_size;
    uint64_t start_address;
    int start_line; // 0 for code of no source line
    int start_column;
    uint64_t end_address;
    int end_line;
    int end_column;
    uint64_t next_address; // 0 when unknown
    int isa;
    int is_statement;
    int basic_block;
    int prologue_end;
    int epilogue_begin;
    int op_index;
    int discriminator;
    uint64_t next_stmt_address; // 0 when unknown
};

typedef void (*LineNumbersCallBack)(CodeArea *area, void *arg);

// A line-number reader as the line-number multiplexer keeps it.
struct LineNumbersReader {
    int (*line_to_address)(DebugContext *ctx, const char *file, int line, int column,
                           LineNumbersCallBack callback, void *arg);
    int (*address_to_line)(DebugContext *ctx, uint64_t addr0, uint64_t addr1,
                           LineNumbersCallBack callback, void *arg);
    int index; // filled by the registry
};

// The areas of code of a source position (column 0: any column). 0, or -1 with errno
// (ERR_INV_CONTEXT without context, ERR_ALREADY_EXITED for an exited one, map errors, the error
// of a file's DWARF data, logged).
int elf_reader_line_to_address(DebugContext *ctx, const char *file, int line, int column,
                               LineNumbersCallBack callback, void *arg);
// The source areas of the code in [addr0, addr1) (addr1 0: nothing). 0, or -1 with errno.
int elf_reader_address_to_line(DebugContext *ctx, uint64_t addr0, uint64_t addr1,
                               LineNumbersCallBack callback, void *arg);

// What the reader needs of the path-map service. Empty forms: canonic_name NULL normalises
// names here (backslashes to slashes, repeated slashes folded, "." segments and "dir/.."
// removed, a trailing slash dropped, a drive letter upper-cased); apply_path_map NULL maps
// nothing (no rules).
struct ElfLineReaderHooks {
    const char *(*canonic_name)(const char *name);
    // The names the rules of the query's client produce for name in mode 1, or 0 names.
    int (*apply_path_map)(DebugContext *ctx, const char *name, const char ***names);
};
void elf_line_reader_set_hooks(const ElfLineReaderHooks *hooks);

// The reader's table; the line-number registry calls this with its add function, which
// appends the table and fills its index.
void elf_reader_ini_line_numbers_lib(void (*add_line_numbers_reader)(LineNumbersReader *reader));
