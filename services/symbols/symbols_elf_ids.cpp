// The ELF/DWARF reader's part of a SymbolID: what survives of a symbol after the dispatch turn.
//
//   "@S" class [%F] [^F] [&|*F] [$address] [#size] [-table] [+frame+3] [=index] [!dimension]
//        [/pseudo_size] "." ContextID
//   "@P" class [+frame+3] "." index "." length "." ID-of-base
//
// F is device.inode.mtime.section.DIE-ID of a file and one of its DIEs (section 0: the file
// alone). Numbers are upper-case hexadecimal without leading zeros. Files are named by identity
// only (never by path), so an ID fails cleanly once its file is gone or changed. IDs are built
// in temporary memory with no length limit: a cut would drop the ContextID at the end.
#include <cerrno>
#include <cstring>
#include <string>

#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/elf/elf.h"
#include "services/elf/elf_map.h"
#include "services/symbols/symbols_elf.h"
#include "services/symbols/symbols_mux.h"

namespace {

void app_hex(std::string &out, uint64_t v) {
    char buf[17];
    int n = 0;
    do {
        buf[n++] = "0123456789ABCDEF"[v & 0xF];
        v >>= 4;
    } while (v != 0);
    while (n > 0)
        out += buf[--n];
}

void app_part(std::string &out, char sep, uint64_t v) {
    out += sep;
    app_hex(out, v);
}

ElfFile *object_file(const ObjectInfo *obj) {
    return obj != nullptr && obj->unit != nullptr ? obj->unit->file : nullptr;
}

uint32_t object_section(const ObjectInfo *obj) {
    return obj != nullptr && obj->unit != nullptr && obj->unit->desc.section != nullptr
               ? obj->unit->desc.section->index
               : 0;
}

void app_file_part(std::string &out, char sep, const ElfFile *file, const ObjectInfo *obj) {
    app_part(out, sep, file != nullptr ? file->device : 0);
    app_part(out, '.', file != nullptr ? file->inode : 0);
    app_part(out, '.', file != nullptr ? static_cast<uint64_t>(file->mtime) : 0);
    app_part(out, '.', object_section(obj));
    app_part(out, '.', obj != nullptr ? obj->id : 0);
}

bool same_die(const ObjectInfo *a, const ObjectInfo *b) {
    return a == b || (a != nullptr && b != nullptr && object_file(a) == object_file(b) &&
                      object_section(a) == object_section(b) && a->id == b->id);
}

// The frame as the ID carries it: the top frame resolved when the context is stopped.
int id_frame(const ElfReaderSymbol *s) {
    if (s->frame != STACK_TOP_FRAME)
        return s->frame;
    int saved = errno;
    int n = symbols_get_top_frame(s->ctx);
    errno = saved;
    return n < 0 ? STACK_TOP_FRAME : n;
}

void write_id(std::string &out, const ElfReaderSymbol *s) {
    int frame = id_frame(s);
    if (s->base != nullptr) {
        out += "@P";
        app_hex(out, s->sym_class);
        if (frame != STACK_TOP_FRAME)
            app_part(out, '+', static_cast<uint32_t>(frame + 3));
        app_part(out, '.', s->index);
        app_part(out, '.', s->length);
        out += '.';
        write_id(out, s->base);
        return;
    }
    out += "@S";
    app_hex(out, s->sym_class);
    if (s->obj != nullptr || s->tbl != nullptr)
        app_file_part(out, '%', s->tbl != nullptr ? s->tbl->file : object_file(s->obj), s->obj);
    if (s->this_obj != nullptr)
        app_file_part(out, '^', object_file(s->this_obj), s->this_obj);
    if (s->var_obj != nullptr) {
        if (s->obj != nullptr && same_die(s->var_obj, s->obj))
            out += '&';
        else
            app_file_part(out, '*', object_file(s->var_obj), s->var_obj);
    }
    if (s->has_address)
        app_part(out, '$', s->address);
    if (s->has_size)
        app_part(out, '#', s->size);
    if (s->tbl != nullptr)
        app_part(out, '-', s->tbl->index);
    if (frame != STACK_TOP_FRAME)
        app_part(out, '+', static_cast<uint32_t>(frame + 3));
    if (s->index != 0)
        app_part(out, '=', s->index);
    if (s->dimension != 0)
        app_part(out, '!', s->dimension);
    if (s->pseudo_size != 0)
        app_part(out, '/', s->pseudo_size);
    out += '.';
    out += s->ctx != nullptr ? s->ctx->id : "";
}

// Reads a number of upper-case hexadecimal digits; the first other character ends it.
uint64_t read_hex(const char *&p) {
    uint64_t v = 0;
    for (;; p++) {
        if (*p >= '0' && *p <= '9')
            v = (v << 4) | uint64_t(*p - '0');
        else if (*p >= 'A' && *p <= 'F')
            v = (v << 4) | uint64_t(*p - 'A' + 10);
        else
            return v;
    }
}

void skip_dot(const char *&p) {
    if (*p == '.')
        p++;
}

struct FilePart {
    bool present;
    uint64_t dev, ino, mtime;
    uint32_t section;
    uint64_t id;
};

void read_file_part(const char *&p, FilePart *f) {
    f->present = true;
    f->dev = read_hex(p);
    skip_dot(p);
    f->ino = read_hex(p);
    skip_dot(p);
    f->mtime = read_hex(p);
    skip_dot(p);
    f->section = static_cast<uint32_t>(read_hex(p));
    skip_dot(p);
    f->id = read_hex(p);
}

bool take(const char *&p, char c) {
    if (*p != c)
        return false;
    p++;
    return true;
}

int invalid_context() {
    errno = ERR_INV_CONTEXT;
    return -1;
}

// The DIE a file part names (NULL for a part naming only a file); raises ERR_INV_CONTEXT when it
// no longer exists.
ObjectInfo *resolve_object(ElfFile *file, const FilePart &f) {
    if (f.section == 0)
        return nullptr;
    if (f.section >= file->section_cnt)
        exception(ERR_INV_CONTEXT);
    get_dwarf_cache(file);
    ObjectInfo *obj = find_object(file->sections + f.section, f.id);
    if (obj == nullptr)
        exception(ERR_INV_CONTEXT);
    return obj;
}

// Pseudo types nest no deeper than this in IDs the reader accepts: an ID comes from a client,
// and each "@P" level is one recursion.
constexpr unsigned max_pseudo_nesting = 64;

int read_id(const char *id, ElfReaderSymbol **out, unsigned depth);

int read_pseudo(const char *p, ElfReaderSymbol *s, unsigned depth) {
    s->sym_class = static_cast<uint8_t>(read_hex(p));
    if (take(p, '+'))
        s->frame = static_cast<int>(static_cast<uint32_t>(read_hex(p)) - 3);
    skip_dot(p);
    s->index = static_cast<uint32_t>(read_hex(p));
    skip_dot(p);
    s->length = read_hex(p);
    skip_dot(p);
    if (read_id(p, &s->base, depth + 1) < 0)
        return -1;
    s->ctx = s->base->ctx;
    return 0;
}

int read_plain(const char *p, ElfReaderSymbol *s) {
    s->sym_class = static_cast<uint8_t>(read_hex(p));
    FilePart parts[3] = {};
    uint32_t tbl_index = 0;
    if (take(p, '%'))
        read_file_part(p, &parts[0]);
    if (take(p, '^'))
        read_file_part(p, &parts[1]);
    if (take(p, '*'))
        read_file_part(p, &parts[2]);
    if (take(p, '&'))
        parts[2] = parts[0];
    if (take(p, '$')) {
        s->has_address = 1;
        s->address = read_hex(p);
    }
    if (take(p, '#')) {
        s->has_size = 1;
        s->size = read_hex(p);
    }
    if (take(p, '-'))
        tbl_index = static_cast<uint32_t>(read_hex(p));
    if (take(p, '+'))
        s->frame = static_cast<int>(static_cast<uint32_t>(read_hex(p)) - 3);
    if (take(p, '='))
        s->index = static_cast<uint32_t>(read_hex(p));
    if (take(p, '!'))
        s->dimension = static_cast<uint32_t>(read_hex(p));
    if (take(p, '/'))
        s->pseudo_size = static_cast<uint32_t>(read_hex(p));
    if (!take(p, '.'))
        return invalid_context();
    DebugContext *ctx = id2ctx(p);
    if (ctx == nullptr)
        return invalid_context();
    s->ctx = ctx;
    ElfFile *files[3] = {};
    for (int i = 0; i < 3; i++) {
        if (!parts[i].present)
            continue;
        files[i] =
            elf_open_inode(ctx, parts[i].dev, parts[i].ino, static_cast<int64_t>(parts[i].mtime));
        if (files[i] == nullptr)
            return -1;
    }
    Trap trap;
    if (!trap_run(&trap, [&] {
            if (parts[0].present)
                s->obj = resolve_object(files[0], parts[0]);
            if (parts[1].present)
                s->this_obj = resolve_object(files[1], parts[1]);
            if (parts[2].present)
                s->var_obj = resolve_object(files[2], parts[2]);
            if (tbl_index != 0 && parts[0].present) {
                if (tbl_index >= files[0]->section_cnt)
                    exception(ERR_INV_CONTEXT);
                s->tbl = files[0]->sections + tbl_index;
            }
        }))
        return -1;
    return 0;
}

ElfReaderSymbol *new_symbol() {
    ElfReaderSymbol *s = static_cast<ElfReaderSymbol *>(tmp_alloc_zero(sizeof(ElfReaderSymbol)));
    s->reader = &elf_reader_symbol_reader;
    s->frame = STACK_NO_FRAME;
    return s;
}

int read_id(const char *id, ElfReaderSymbol **out, unsigned depth) {
    ElfReaderSymbol *s = new_symbol();
    *out = s;
    if (id[0] != '@' || (id[1] != 'P' && id[1] != 'S') || depth > max_pseudo_nesting)
        return invalid_context();
    return id[1] == 'P' ? read_pseudo(id + 2, s, depth) : read_plain(id + 2, s);
}

} // namespace

const char *elf_reader_symbol2id(const Symbol *sym) {
    std::string out;
    write_id(out, elf_symbol_of(sym));
    return tmp_strdup(out.c_str());
}

int elf_reader_id2symbol(const char *id, Symbol **sym) {
    ElfReaderSymbol *s = nullptr;
    int rc = read_id(id, &s, 0);
    *sym = symbol_of(s);
    return rc;
}
