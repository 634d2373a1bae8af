// The ELF/DWARF symbol reader: the agent's own source of symbols, from the debuggee's ELF files
// and their DWARF data (the ELF file cache and the DWARF cache). This module holds what every
// operation of the reader shares: its symbol record, the state that binds an operation to a
// context, frame and instruction address, how a debug-information entry (DIE) or an ELF symbol
// becomes a symbol, how a new symbol is bound, how search candidates are ranked, and the
// reader's table.
//
// Everything the reader creates is temporary memory, gone after the dispatch turn. Dispatch
// thread only.
#pragma once

#include <cstdint>
#include <type_traits>

struct DebugContext;
struct ElfSection;
struct ElfSymbolInfo;
struct ObjectInfo;
struct Symbol;
struct SymbolReader;

// The reader's symbol record. Kinds, by the fields set:
//   DIE symbols: obj;
//   ELF-only symbols: tbl (the symbol table section) and index, dimension 0;
//   PLT pseudo functions: class function, tbl the ".plt" section, index the entry number,
//     dimension the entry size, pseudo_size the PLT header size;
//   pseudo types: class type, obj NULL; with base the array type of base (length > 0), the
//     pointer type of base (length 0) or the type of function base; without base a standard
//     type (index its row, dimension its TypeClass, pseudo_size its size);
//   constants: class value, obj NULL, base the boolean type, index the row of the constant table;
//   "$relocate:" symbols: class value, has_address, address, size.
struct ElfReaderSymbol {
    SymbolReader *reader; // always the ELF/DWARF reader's table
    ObjectInfo *obj;
    ObjectInfo *this_obj; // a member found through "this": that parameter's DIE
    ObjectInfo *var_obj;  // the data object whose storage holds the value
    ElfSection *tbl;
    uint8_t sym_class;
    uint8_t has_address;
    uint8_t has_location; // ranking only
    int8_t priority;
    uint8_t dynsym;
    uint8_t weak;
    uint8_t has_size; // a label that is an assembly function
    uint64_t address;
    uint64_t size;
    DebugContext *ctx; // a process (the symbols group) or, when bound, the searched context
    int frame;         // -1 not bound; -2 the top frame; else the frame number
    uint32_t index;
    uint32_t dimension;
    uint32_t pseudo_size;
    uint64_t length;
    ElfReaderSymbol *base;
    ElfReaderSymbol *next; // link in the result list
    uint32_t level;        // ranking: scope depth of the match
    uint32_t position;     // ranking: order of discovery, 1 first
};
static_assert(std::is_trivially_destructible_v<ElfReaderSymbol>);

inline ElfReaderSymbol *elf_symbol_of(const Symbol *sym) {
    return reinterpret_cast<ElfReaderSymbol *>(const_cast<Symbol *>(sym));
}
inline Symbol *symbol_of(ElfReaderSymbol *sym) {
    return reinterpret_cast<Symbol *>(sym);
}

// The reader's table (index 0 once registered).
extern SymbolReader elf_reader_symbol_reader;

// Adds the memory-map listener (every module load and mapping change drops the ELF cache's
// derived state through elf_invalidate), then registers the reader with add_symbols_reader.
void elf_reader_ini_symbols_lib();

// Runs fn(arg) under a trap, keeping the reader's state (context, frame, instruction address,
// result list) across it whether or not it raised; 0, or -1 with errno of the trapped error.
// DWARF evaluation and the expression transformer run through it, so nested symbol work cannot
// disturb a search in progress.
int elf_save_symbols_state(void (*fn)(void *), void *arg);

// A DIE symbol (temporary memory) with the class table, the var_obj rule and the binding rule
// for the reader's current context and frame; priority and weak are set (has_location and level
// are not). Raises nothing; var_obj may be NULL.
void elf_object2symbol(ObjectInfo *var_obj, ObjectInfo *obj, ElfReaderSymbol **sym);
// An ELF-only symbol of ctx for a decoded symbol-table entry.
void elf_qrx_symbol(DebugContext *ctx, const ElfSymbolInfo *info, ElfReaderSymbol **sym);
// The DIE of a symbol of this reader, or NULL.
ObjectInfo *get_symbol_object(const Symbol *sym);

// The class of a DIE by its tag alone (a label is a reference here: whether it is an assembly
// function needs its file's symbol tables).
int elf_tag_symbol_class(uint16_t tag);
// Ranking value of a DIE: declarations below definitions, external above static, abstract
// origins up one, aggregate types down one.
int elf_object_priority(const ObjectInfo *obj);
// 1 when the symbol has a location, for ranking.
int elf_symbol_has_location(ElfReaderSymbol *sym);

// The reader's current result list: the head of a search's candidates.
ElfReaderSymbol *elf_find_symbol_list();
void elf_set_find_symbol_list(ElfReaderSymbol *list);
// Ranks and de-duplicates the result list (see the .cpp for the two orders); the best first.
void sort_find_symbol_buf();

// The reader's bound state.
DebugContext *elf_sym_ctx();
int elf_sym_frame();
uint64_t elf_sym_ip();
// Binds the state for a search at frame of ctx: frame 0 and -2 need a stopped thread (the ip
// becomes its PC), frame -1 takes ip as given, other frames their PC minus 1. On failure the
// previous state stays and errno is set.
int elf_bind_search_state(DebugContext *ctx, int frame, uint64_t ip);
// Binds the state to a symbol's own context and frame (ip 0 for frame -1). A DIE with tag 0
// fails with ERR_INV_DWARF "Invalid debug info entry at 0x%lx".
int elf_unpack_symbol(const ElfReaderSymbol *sym);

// The reader's own ID of a symbol (temporary memory, no length limit), and back: the new symbol
// is handed out (frame -1) even when reading fails later. ERR_INV_CONTEXT for a malformed text,
// an unknown context, a section or DIE that no longer exists, or pseudo types nested more than 64
// deep; the error of elf_open_inode
// for a file that is gone or changed.
const char *elf_reader_symbol2id(const Symbol *sym);
int elf_reader_id2symbol(const char *id, Symbol **sym);

// The loader hook that finds the "link_map" members "l_map_start", "l_next", "l_tls_modid" and
// "l_tls_offset" (NULL when missing) in the scope of addr, through the multiplexer; -1 with
// errno when there is no "link_map" type.
int elf_loader_link_map_fields(DebugContext *ctx, uint64_t addr, void *fields[4]);

// Tests: clears the bound state and the result list.
void elf_reader_reset_state();
