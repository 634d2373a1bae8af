// The FileSystem service.
//
// Records:
//   OpenFileInfo  one handle: a number, a path, a descriptor or directory stream, its channel, a
//                 FIFO of requests and the one in flight. Linked newest first in file_info_ring and
//                 in one bucket of handle_hash.
//   IORequest     one queued blocking call: the command token, its handle (cleared when the handle
//                 goes away while the call runs), the AsyncReqInfo the worker performs, and the
//                 buffers the call owns.
// Invariants:
//  1. A handle has at most one request in flight (posted); it is the first of its FIFO. Only that
//     request's AsyncReqInfo and buffers are touched by a worker.
//  2. A handle in the hash belongs to a channel that is not closed: the close listener removes
//     every handle of the channel.
//  3. A request whose handle was cleared is in no FIFO; its completion writes no reply, closes
//     whatever descriptor or directory it holds and frees it.
//
// Three calls run as user functions of the worker pool rather than the pool's own kinds, so that
// they never go by a path once the handle is open and never apply absent attributes: readdir
// stats entries with fstatat on the directory stream's descriptor, fsetstat sets the times with
// futimens, and both setstat forms leave absent owners (-1) and times (UTIME_OMIT) unchanged.

#include "services/host/filesystem_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/asyncreq.h"
#include "framework/errors.h"
#include "framework/json.h"
#include "framework/link.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "framework/trap.h"

namespace {

const char FILE_SYSTEM[] = "FileSystem";

constexpr size_t FILE_PATH_SIZE = 4096; // paths of at most 4095 characters
constexpr size_t HANDLE_ID_SIZE = 256;  // handle IDs of at most 255 characters
constexpr size_t TOKEN_SIZE = 256;
constexpr unsigned HANDLE_HASH_SIZE = 511;
constexpr int READDIR_MAX = 64;
constexpr size_t COPY_BUF_SIZE = 16384;
constexpr mode_t OPEN_DEFAULT_MODE = 0775;
constexpr mode_t MKDIR_DEFAULT_MODE = 0777;

// Flags of FileAttributes.
constexpr int ATTR_SIZE = 0x1;
constexpr int ATTR_UIDGID = 0x2;
constexpr int ATTR_PERMISSIONS = 0x4;
constexpr int ATTR_ACMODTIME = 0x8;
// Which of the members sharing a flag were given, for applying attributes.
constexpr int HAVE_UID = 0x1;
constexpr int HAVE_GID = 0x2;
constexpr int HAVE_ATIME = 0x4;
constexpr int HAVE_MTIME = 0x8;

// Open flags of the "open" command.
constexpr unsigned FS_OPEN_READ = 0x1;
constexpr unsigned FS_OPEN_WRITE = 0x2;
constexpr unsigned FS_OPEN_APPEND = 0x4;
constexpr unsigned FS_OPEN_CREATE = 0x8;
constexpr unsigned FS_OPEN_TRUNCATE = 0x10;
constexpr unsigned FS_OPEN_EXCLUSIVE = 0x20;

struct FileAttributes {
    int flags;
    int have; // HAVE_ bits
    int64_t size;
    int uid;
    int gid;
    int permissions;
    uint64_t atime; // milliseconds
    uint64_t mtime;
};

// The reply form a request is answered in.
enum ReqKind {
    REQ_OPEN,
    REQ_OPENDIR,
    REQ_CLOSE,
    REQ_READ,
    REQ_WRITE,
    REQ_STAT, // stat, lstat and fstat
    REQ_SETSTAT,
    REQ_READDIR,
    REQ_REMOVE,
    REQ_ROOTS,
};

struct OpenFileInfo;

struct DirEntry {
    char *name; // heap
    int has_stat;
    struct stat st;
};

struct IORequest {
    char token[TOKEN_SIZE];
    ReqKind kind;
    OpenFileInfo *handle;
    AsyncReqInfo info;
    LINK link; // in the handle's FIFO
    // Owned buffers.
    void *buf;       // read or write data
    char *file_name; // a copy of the path
    // Attributes being applied (setstat, fsetstat).
    FileAttributes attrs;
    int by_fd;
    int fd;
    // readdir: the stream, entries found and whether the directory ran out.
    DIR *dir;
    DirEntry *entries;
    int entry_cnt;
    int eof;
    size_t size_asked; // read
};

struct OpenFileInfo {
    uint64_t handle;
    char path[FILE_PATH_SIZE];
    int file;
    DIR *dir;
    int is_dir;
    int is_temp;
    Channel *channel;
    OutputStream *out;
    LINK link_ring;
    LINK link_hash;
    LINK queue;
    IORequest *posted;
};

#define ring2file(l) link_owner(OpenFileInfo, link_ring, l)
#define hash2file(l) link_owner(OpenFileInfo, link_hash, l)
#define queue2req(l) link_owner(IORequest, link, l)

LINK file_info_ring;
LINK handle_hash[HANDLE_HASH_SIZE];
uint64_t handle_cnt = 0;
bool service_ready = false;

const FileSystemHooks default_hooks = {.home = nullptr, .data = nullptr};
const FileSystemHooks *hooks = &default_hooks;

const char *home_directory() {
    return hooks->home != nullptr ? hooks->home(hooks->data) : get_user_home();
}

// --- error codes -----------------------------------------------------------------------------

struct ErrorMapping {
    int err;
    int code;
};

const ErrorMapping error_table[] = {
    {ERR_EOF, 0x10001},
    {ENOENT, 0x10002},
    {EACCES, 0x10003},
    {EPERM, 0x10004},
    {ESRCH, 0x10005},
    {EINTR, 0x10006},
    {EIO, 0x10007},
    {ENXIO, 0x10008},
    {E2BIG, 0x10009},
    {ENOEXEC, 0x1000a},
    {EBADF, 0x1000b},
    {ECHILD, 0x1000c},
    {EAGAIN, 0x1000d},
    {ENOMEM, 0x1000e},
    {EFAULT, 0x1000f},
    {EBUSY, 0x10010},
    {EEXIST, 0x10011},
    {EXDEV, 0x10012},
    {ENODEV, 0x10013},
    {ENOTDIR, 0x10014},
    {EISDIR, 0x10015},
    {EINVAL, 0x10016},
    {ENFILE, 0x10017},
    {EMFILE, 0x10018},
    {ENOTTY, 0x10019},
    {EFBIG, 0x1001a},
    {ENOSPC, 0x1001b},
    {ESPIPE, 0x1001c},
    {EROFS, 0x1001d},
    {EMLINK, 0x1001e},
    {EPIPE, 0x1001f},
    {EDEADLK, 0x10020},
    {ENOLCK, 0x10021},
    {EDOM, 0x10022},
    {ERANGE, 0x10023},
    {ENOSYS, 0x10024},
    {ENOTEMPTY, 0x10025},
    {ENAMETOOLONG, 0x10026},
    {ENOBUFS, 0x10027},
    {EISCONN, 0x10028},
    {ENOSTR, 0x10029},
    {EPROTO, 0x1002a},
    {EBADMSG, 0x1002b},
    {ENODATA, 0x1002c},
    {ETIME, 0x1002d},
    {ENOMSG, 0x1002e},
    {ETXTBSY, 0x1002f},
    {ELOOP, 0x10030},
    {ENOTBLK, 0x10031},
    {EMSGSIZE, 0x10032},
    {EDESTADDRREQ, 0x10033},
    {EPROTOTYPE, 0x10033},
    {ENOTCONN, 0x10035},
    {ESHUTDOWN, 0x10036},
    {ECONNRESET, 0x10036},
    {EOPNOTSUPP, 0x10038},
    {EAFNOSUPPORT, 0x10039},
    {EPFNOSUPPORT, 0x1003a},
    {EADDRINUSE, 0x1003b},
    {ENOTSOCK, 0x1003c},
    {ENETUNREACH, 0x1003d},
    {ENETRESET, 0x1003e},
    {ECONNABORTED, 0x1003f},
    {ETOOMANYREFS, 0x10040},
    {ETIMEDOUT, 0x10041},
    {ECONNREFUSED, 0x10042},
    {ENETDOWN, 0x10043},
    {EHOSTUNREACH, 0x10044},
    {EHOSTDOWN, 0x10045},
    {EINPROGRESS, 0x10046},
    {EALREADY, 0x10047},
    {ECANCELED, 0x10048},
    {EPROTONOSUPPORT, 0x10049},
    {ESOCKTNOSUPPORT, 0x1004a},
    {EADDRNOTAVAIL, 0x1004b},
};

void write_fs_errno(OutputStream *out, int err) {
    if (err == 0) {
        write_stream(out, 0);
        return;
    }
    int code = file_system_error_code(err);
    if (code != 0)
        write_service_error(out, err, FILE_SYSTEM, code);
    else
        write_errno(out, err);
}

// --- reading arguments -----------------------------------------------------------------------

// Reads a path argument and normalises it into path (FILE_PATH_SIZE bytes). Returns 0, or the
// errno value that the command answers with; the argument is consumed either way.
int read_path(InputStream *inp, char *path) {
    int len = json_read_string(inp, path, FILE_PATH_SIZE);
    if (len >= static_cast<int>(FILE_PATH_SIZE))
        return ENAMETOOLONG;
    if (len > 0 && strlen(path) != static_cast<size_t>(len))
        return EINVAL; // a zero byte inside: the name would be another file
    for (char *p = path; *p; p++) {
        if (*p == '\\')
            *p = '/';
    }
    if (path[0] == '/')
        return 0;
    const char *home = home_directory();
    if (home == nullptr)
        return ENOENT;
    char joined[FILE_PATH_SIZE];
    int n;
    if (path[0] == 0)
        n = snprintf(joined, sizeof joined, "%s", home);
    else if (strcmp(home, "/") == 0)
        n = snprintf(joined, sizeof joined, "/%s", path);
    else
        n = snprintf(joined, sizeof joined, "%s/%s", home, path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof joined)
        return ENAMETOOLONG;
    for (char *p = joined; *p; p++) {
        if (*p == '\\')
            *p = '/';
    }
    memcpy(path, joined, static_cast<size_t>(n) + 1);
    return 0;
}

void read_attrs_member(InputStream *inp, const char *name, void *arg) {
    FileAttributes *attrs = static_cast<FileAttributes *>(arg);
    if (strcmp(name, "Size") == 0) {
        attrs->size = json_read_int64(inp);
        attrs->flags |= ATTR_SIZE;
    } else if (strcmp(name, "UID") == 0) {
        attrs->uid = static_cast<int>(json_read_long(inp));
        attrs->flags |= ATTR_UIDGID;
        attrs->have |= HAVE_UID;
    } else if (strcmp(name, "GID") == 0) {
        attrs->gid = static_cast<int>(json_read_long(inp));
        attrs->flags |= ATTR_UIDGID;
        attrs->have |= HAVE_GID;
    } else if (strcmp(name, "Permissions") == 0) {
        attrs->permissions = static_cast<int>(json_read_long(inp));
        attrs->flags |= ATTR_PERMISSIONS;
    } else if (strcmp(name, "ATime") == 0) {
        attrs->atime = json_read_uint64(inp);
        attrs->flags |= ATTR_ACMODTIME;
        attrs->have |= HAVE_ATIME;
    } else if (strcmp(name, "MTime") == 0) {
        attrs->mtime = json_read_uint64(inp);
        attrs->flags |= ATTR_ACMODTIME;
        attrs->have |= HAVE_MTIME;
    } else {
        exception(ERR_JSON_SYNTAX);
    }
}

void read_attrs(InputStream *inp, FileAttributes *attrs) {
    memset(attrs, 0, sizeof *attrs);
    json_read_struct(inp, read_attrs_member, attrs);
}

void write_attrs(OutputStream *out, const FileAttributes *attrs) {
    write_stream(out, '{');
    bool first = true;
    auto member = [&](const char *name) {
        if (!first)
            write_stream(out, ',');
        first = false;
        json_write_string(out, name);
        write_stream(out, ':');
    };
    if (attrs->flags & ATTR_SIZE) {
        member("Size");
        json_write_int64(out, attrs->size);
    }
    if (attrs->flags & ATTR_UIDGID) {
        member("UID");
        json_write_long(out, attrs->uid);
        member("GID");
        json_write_long(out, attrs->gid);
    }
    if (attrs->flags & ATTR_PERMISSIONS) {
        member("Permissions");
        json_write_long(out, attrs->permissions);
    }
    if (attrs->flags & ATTR_ACMODTIME) {
        member("ATime");
        json_write_uint64(out, attrs->atime);
        member("MTime");
        json_write_uint64(out, attrs->mtime);
    }
    write_stream(out, '}');
}

void stat_to_attrs(const struct stat *st, FileAttributes *attrs) {
    memset(attrs, 0, sizeof *attrs);
    attrs->flags = ATTR_SIZE | ATTR_UIDGID | ATTR_PERMISSIONS | ATTR_ACMODTIME;
    attrs->size = st->st_size;
    attrs->uid = static_cast<int>(st->st_uid);
    attrs->gid = static_cast<int>(st->st_gid);
    attrs->permissions = static_cast<int>(st->st_mode);
    attrs->atime = static_cast<uint64_t>(st->st_atime) * 1000;
    attrs->mtime = static_cast<uint64_t>(st->st_mtime) * 1000;
}

// Reads a handle ID argument into id (HANDLE_ID_SIZE bytes); an ID longer than that is
// remembered as one that names nothing.
bool read_handle_id(InputStream *inp, char *id) {
    int len = json_read_string(inp, id, HANDLE_ID_SIZE);
    return len >= 0 && len < static_cast<int>(HANDLE_ID_SIZE);
}

// "FS" and decimal digits only, the value within 64 bits.
bool parse_handle_id(const char *id, uint64_t *value) {
    if (id[0] != 'F' || id[1] != 'S' || id[2] == 0)
        return false;
    uint64_t n = 0;
    for (const char *p = id + 2; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        unsigned digit = static_cast<unsigned>(*p - '0');
        if (n > (UINT64_MAX - digit) / 10)
            return false;
        n = n * 10 + digit;
    }
    *value = n;
    return true;
}

// --- handles ---------------------------------------------------------------------------------

OpenFileInfo *find_handle(uint64_t n) {
    LINK *bucket = &handle_hash[n % HANDLE_HASH_SIZE];
    for (LINK *l = bucket->next; l != bucket; l = l->next) {
        OpenFileInfo *h = hash2file(l);
        if (h->handle == n)
            return h;
    }
    return nullptr;
}

// The caller's handle named by id, or NULL (EBADF).
OpenFileInfo *lookup_handle(Channel *c, const char *id, bool id_ok) {
    uint64_t n;
    if (!id_ok || !parse_handle_id(id, &n))
        return nullptr;
    OpenFileInfo *h = find_handle(n);
    if (h == nullptr || h->channel != c)
        return nullptr;
    return h;
}

OpenFileInfo *create_handle(Channel *c, const char *path, bool temp) {
    OpenFileInfo *h = static_cast<OpenFileInfo *>(loc_alloc_zero(sizeof(OpenFileInfo)));
    while (find_handle(handle_cnt) != nullptr)
        handle_cnt++;
    h->handle = handle_cnt++;
    if (path != nullptr)
        strlcpy(h->path, path, sizeof h->path);
    h->file = -1;
    h->is_temp = temp;
    h->channel = c;
    h->out = &c->out;
    list_init(&h->queue);
    list_add_first(&h->link_ring, &file_info_ring);
    list_add_first(&h->link_hash, &handle_hash[h->handle % HANDLE_HASH_SIZE]);
    return h;
}

void free_request(IORequest *req) {
    loc_free(req->buf);
    loc_free(req->file_name);
    if (req->entries != nullptr) {
        for (int i = 0; i < req->entry_cnt; i++)
            loc_free(req->entries[i].name);
        loc_free(req->entries);
    }
    if (req->kind == REQ_ROOTS) {
        RootDevNode *node = req->info.u.root.lst;
        while (node != nullptr) {
            RootDevNode *next = node->next;
            loc_free(node->devname);
            loc_free(node->statbuf);
            loc_free(node);
            node = next;
        }
    }
    loc_free(req);
}

// --- replies ---------------------------------------------------------------------------------

void reply_head(OutputStream *out, const char *token) {
    write_stringz(out, "R");
    write_stringz(out, token);
}

void reply_error_only(OutputStream *out, const char *token, int err) {
    reply_head(out, token);
    write_fs_errno(out, err);
    write_stream(out, MARKER_EOM);
}

void reply_handle(OutputStream *out, const char *token, int err, const OpenFileInfo *h) {
    reply_head(out, token);
    write_fs_errno(out, err);
    if (err == 0 && h != nullptr) {
        char id[32];
        snprintf(id, sizeof id, "FS%" PRIu64, h->handle);
        json_write_string(out, id);
    } else {
        json_write_string(out, nullptr);
    }
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void reply_read(OutputStream *out, const char *token, int err, const void *data, size_t size,
                bool eof) {
    reply_head(out, token);
    json_write_binary(out, err == 0 ? data : nullptr, size);
    write_stream(out, 0);
    write_fs_errno(out, err);
    json_write_boolean(out, eof);
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void reply_stat(OutputStream *out, const char *token, int err, const struct stat *st) {
    reply_head(out, token);
    write_fs_errno(out, err);
    FileAttributes attrs;
    memset(&attrs, 0, sizeof attrs);
    if (err == 0)
        stat_to_attrs(st, &attrs);
    write_attrs(out, &attrs);
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void write_dir_entry(OutputStream *out, const char *name, const struct stat *st) {
    write_stream(out, '{');
    json_write_string(out, "FileName");
    write_stream(out, ':');
    json_write_string(out, name);
    if (st != nullptr) {
        FileAttributes attrs;
        stat_to_attrs(st, &attrs);
        write_stream(out, ',');
        json_write_string(out, "Attrs");
        write_stream(out, ':');
        write_attrs(out, &attrs);
    }
    write_stream(out, '}');
}

void reply_readdir(OutputStream *out, const char *token, int err, const IORequest *req) {
    reply_head(out, token);
    write_stream(out, '[');
    if (req != nullptr) {
        for (int i = 0; i < req->entry_cnt; i++) {
            if (i > 0)
                write_stream(out, ',');
            const DirEntry *e = &req->entries[i];
            write_dir_entry(out, e->name, e->has_stat ? &e->st : nullptr);
        }
    }
    write_stream(out, ']');
    write_stream(out, 0);
    write_fs_errno(out, err);
    json_write_boolean(out, req != nullptr && err == 0 && req->eof);
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void reply_roots(OutputStream *out, const char *token, int err, const RootDevNode *lst) {
    reply_head(out, token);
    write_stream(out, '[');
    for (const RootDevNode *node = lst; node != nullptr; node = node->next) {
        if (node != lst)
            write_stream(out, ',');
        write_dir_entry(out, node->devname, node->statbuf);
    }
    write_stream(out, ']');
    write_stream(out, 0);
    write_fs_errno(out, err);
    write_stream(out, MARKER_EOM);
}

// The answer to a request that never ran: the handle went away before its turn.
void reply_unrun(OutputStream *out, const IORequest *req, int err) {
    switch (req->kind) {
    case REQ_OPEN:
    case REQ_OPENDIR:
        reply_handle(out, req->token, err, nullptr);
        break;
    case REQ_READ:
        reply_read(out, req->token, err, nullptr, 0, false);
        break;
    case REQ_STAT:
        reply_stat(out, req->token, err, nullptr);
        break;
    case REQ_READDIR:
        reply_readdir(out, req->token, err, nullptr);
        break;
    case REQ_ROOTS:
        reply_roots(out, req->token, err, nullptr);
        break;
    case REQ_CLOSE:
    case REQ_WRITE:
    case REQ_SETSTAT:
    case REQ_REMOVE:
        reply_error_only(out, req->token, err);
        break;
    }
}

// The reply of a completed request.
void reply_done(OutputStream *out, IORequest *req) {
    AsyncReqInfo *info = &req->info;
    int err = info->error;
    switch (req->kind) {
    case REQ_OPEN:
    case REQ_OPENDIR:
        reply_handle(out, req->token, err, req->handle);
        break;
    case REQ_READ: {
        size_t n = err == 0 ? static_cast<size_t>(info->u.fio.rval) : 0;
        reply_read(out, req->token, err, req->buf, n, err == 0 && n < req->size_asked);
        break;
    }
    case REQ_WRITE:
        if (err == 0 && static_cast<size_t>(info->u.fio.rval) < info->u.fio.bufsz)
            err = ENOSPC;
        reply_error_only(out, req->token, err);
        break;
    case REQ_STAT:
        reply_stat(out, req->token, err, &info->u.fio.statbuf);
        break;
    case REQ_READDIR:
        reply_readdir(out, req->token, err, req);
        break;
    case REQ_ROOTS:
        reply_roots(out, req->token, err, info->u.root.lst);
        break;
    case REQ_CLOSE:
    case REQ_SETSTAT:
    case REQ_REMOVE:
        reply_error_only(out, req->token, err);
        break;
    }
}

// --- worker functions ------------------------------------------------------------------------

// The times of attrs for utimensat/futimens: whole seconds, UTIME_OMIT for an absent one.
void attr_times(const FileAttributes *attrs, struct timespec times[2]) {
    times[0].tv_sec = static_cast<time_t>(attrs->atime / 1000);
    times[0].tv_nsec = (attrs->have & HAVE_ATIME) ? 0 : UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(attrs->mtime / 1000);
    times[1].tv_nsec = (attrs->have & HAVE_MTIME) ? 0 : UTIME_OMIT;
}

// setstat and fsetstat on a worker. Ownership goes before permissions (chown clears the
// set-user-ID and set-group-ID bits that chmod would have set); each failing step replaces the
// error, so the last failure is reported.
int do_set_stat(void *data) {
    IORequest *req = static_cast<IORequest *>(data);
    const FileAttributes *a = &req->attrs;
    int fd = req->fd;
    const char *name = req->file_name;
    int err = 0;
    auto step = [&err](int rval) {
        if (rval < 0)
            err = errno != 0 ? errno : EIO;
    };
    if (a->flags & ATTR_SIZE)
        step(req->by_fd ? ftruncate(fd, a->size) : truncate(name, a->size));
    if (a->flags & ATTR_UIDGID) {
        uid_t uid = (a->have & HAVE_UID) ? static_cast<uid_t>(a->uid) : static_cast<uid_t>(-1);
        gid_t gid = (a->have & HAVE_GID) ? static_cast<gid_t>(a->gid) : static_cast<gid_t>(-1);
        step(req->by_fd ? fchown(fd, uid, gid) : chown(name, uid, gid));
    }
    if (a->flags & ATTR_PERMISSIONS) {
        mode_t mode = static_cast<mode_t>(a->permissions) & 07777;
        step(req->by_fd ? fchmod(fd, mode) : chmod(name, mode));
    }
    if (a->flags & ATTR_ACMODTIME) {
        struct timespec times[2];
        attr_times(a, times);
        step(req->by_fd ? futimens(fd, times) : utimensat(AT_FDCWD, name, times, 0));
    }
    errno = err;
    return err != 0 ? -1 : 0;
}

// readdir on a worker: up to READDIR_MAX entries other than "." and "..", each stat'ed relative
// to the directory stream itself.
int do_read_dir(void *data) {
    IORequest *req = static_cast<IORequest *>(data);
    int dfd = dirfd(req->dir);
    while (req->entry_cnt < READDIR_MAX) {
        errno = 0;
        struct dirent *de = readdir(req->dir);
        if (de == nullptr) {
            if (errno != 0)
                return -1;
            req->eof = 1;
            return 0;
        }
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
            continue;
        DirEntry *e = &req->entries[req->entry_cnt++];
        e->name = loc_strdup(de->d_name);
        e->has_stat = dfd >= 0 && fstatat(dfd, de->d_name, &e->st, 0) == 0;
    }
    return 0;
}

// --- the request queue -----------------------------------------------------------------------

void done_io_request(void *arg);

void post_io_request(OpenFileInfo *h) {
    IORequest *req = queue2req(h->queue.next);
    h->posted = req;
    req->fd = h->file;
    req->dir = h->dir;
    AsyncReqInfo *info = &req->info;
    switch (info->type) {
    case AsyncReqRead:
    case AsyncReqWrite:
    case AsyncReqSeekRead:
    case AsyncReqSeekWrite:
    case AsyncReqClose:
    case AsyncReqFstat:
        info->u.fio.fd = h->file;
        break;
    case AsyncReqCloseDir:
        info->u.dio.dir = h->dir;
        break;
    case AsyncReqUser:
        // A directory handle's stream is there before its first readdir runs: a failed opendir
        // terminates the handle, and a successful close does too.
        assert(req->kind != REQ_READDIR || req->dir != nullptr);
        break;
    default:
        break;
    }
    async_req_post(info);
}

IORequest *new_request(const char *token, ReqKind kind, int type) {
    IORequest *req = static_cast<IORequest *>(loc_alloc_zero(sizeof(IORequest)));
    strlcpy(req->token, token, sizeof req->token);
    req->kind = kind;
    req->info.done = done_io_request;
    req->info.client_data = req;
    req->info.type = type;
    req->fd = -1;
    return req;
}

void queue_request(OpenFileInfo *h, IORequest *req) {
    req->handle = h;
    list_add_last(&req->link, &h->queue);
    if (h->posted == nullptr)
        post_io_request(h);
}

void unlink_handle(OpenFileInfo *h) {
    list_remove(&h->link_ring);
    list_remove(&h->link_hash);
}

// Answers every queued request with EBADF in its reply form and frees the handle.
void terminate_handle(OpenFileInfo *h) {
    while (!list_is_empty(&h->queue)) {
        IORequest *req = queue2req(h->queue.next);
        list_remove(&req->link);
        reply_unrun(h->out, req, EBADF);
        free_request(req);
    }
    unlink_handle(h);
    loc_free(h);
}

// Closes what a request whose handle went away still holds: the descriptor or directory that
// open or opendir produced, or else the handle's own, which the close listener left to it.
void release_orphan(IORequest *req) {
    AsyncReqInfo *info = &req->info;
    switch (req->kind) {
    case REQ_OPEN:
        if (info->error == 0 && info->u.fio.rval >= 0)
            close(static_cast<int>(info->u.fio.rval));
        return;
    case REQ_OPENDIR:
        if (info->error == 0 && info->u.dio.dir != nullptr)
            closedir(info->u.dio.dir);
        return;
    case REQ_CLOSE:
        return; // close and closedir release the descriptor even when they report an error
    default:
        break;
    }
    if (req->fd >= 0)
        close(req->fd);
    if (req->dir != nullptr)
        closedir(req->dir);
}

void done_io_request(void *arg) {
    AsyncReqInfo *info = static_cast<AsyncReqInfo *>(arg);
    IORequest *req = static_cast<IORequest *>(info->client_data);
    OpenFileInfo *h = req->handle;
    if (h == nullptr) {
        release_orphan(req);
        free_request(req);
        return;
    }
    list_remove(&req->link);
    h->posted = nullptr;
    int err = info->error;
    bool terminate = false;
    switch (req->kind) {
    case REQ_OPEN:
        if (err == 0)
            h->file = static_cast<int>(info->u.fio.rval);
        terminate = err != 0;
        break;
    case REQ_OPENDIR:
        if (err == 0)
            h->dir = info->u.dio.dir;
        terminate = err != 0;
        break;
    case REQ_CLOSE:
        if (err == 0) {
            h->file = -1;
            h->dir = nullptr;
            terminate = true;
        }
        break;
    default:
        break;
    }
    reply_done(h->out, req);
    free_request(req);
    if (h->is_temp) {
        // A temporary handle carries one request; anything else queued on it by ID is answered.
        terminate_handle(h);
        return;
    }
    if (terminate) {
        terminate_handle(h);
        return;
    }
    if (!list_is_empty(&h->queue))
        post_io_request(h);
}

void channel_close_listener(Channel *c) {
    LINK *l = file_info_ring.next;
    while (l != &file_info_ring) {
        OpenFileInfo *h = ring2file(l);
        l = l->next;
        if (h->channel != c)
            continue;
        print_trace(LOG_ALWAYS, "file handle left open by client: FS%" PRIu64, h->handle);
        unlink_handle(h);
        while (!list_is_empty(&h->queue)) {
            IORequest *req = queue2req(h->queue.next);
            list_remove(&req->link);
            if (req == h->posted)
                req->handle = nullptr; // the worker still owns it; its completion cleans up
            else
                free_request(req);
        }
        if (h->posted == nullptr) {
            if (h->file >= 0)
                close(h->file);
            if (h->dir != nullptr)
                closedir(h->dir);
        }
        loc_free(h);
    }
}

// --- queued commands -------------------------------------------------------------------------

// Reads a path argument and the end of the message; the path's error.
int read_path_only(Channel *c, char *path) {
    int err = read_path(&c->inp, path);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    return err;
}

// Reads a path and an attributes argument and the end of the message; the path's error.
int read_path_and_attrs(Channel *c, char *path, FileAttributes *attrs) {
    int err = read_path(&c->inp, path);
    json_test_char(&c->inp, 0);
    read_attrs(&c->inp, attrs);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    return err;
}

void command_open(const char *token, Channel *c) {
    char path[FILE_PATH_SIZE];
    int err = read_path(&c->inp, path);
    json_test_char(&c->inp, 0);
    unsigned long flags = json_read_ulong(&c->inp);
    json_test_char(&c->inp, 0);
    FileAttributes attrs;
    read_attrs(&c->inp, &attrs);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    if (err != 0) {
        reply_handle(&c->out, token, err, nullptr);
        return;
    }
    int oflags = O_RDONLY;
    if ((flags & FS_OPEN_READ) && (flags & FS_OPEN_WRITE))
        oflags = O_RDWR;
    else if (flags & FS_OPEN_WRITE)
        oflags = O_WRONLY;
    if (flags & FS_OPEN_APPEND)
        oflags |= O_APPEND;
    if (flags & FS_OPEN_CREATE)
        oflags |= O_CREAT;
    if (flags & FS_OPEN_TRUNCATE)
        oflags |= O_TRUNC;
    if (flags & FS_OPEN_EXCLUSIVE)
        oflags |= O_EXCL;
    OpenFileInfo *h = create_handle(c, path, false);
    IORequest *req = new_request(token, REQ_OPEN, AsyncReqOpen);
    req->file_name = loc_strdup(path);
    req->info.u.fio.file_name = req->file_name;
    req->info.u.fio.flags = oflags;
    req->info.u.fio.permission =
        (attrs.flags & ATTR_PERMISSIONS) ? attrs.permissions : static_cast<int>(OPEN_DEFAULT_MODE);
    queue_request(h, req);
}

void command_opendir(const char *token, Channel *c) {
    char path[FILE_PATH_SIZE];
    int err = read_path_only(c, path);
    if (err != 0) {
        reply_handle(&c->out, token, err, nullptr);
        return;
    }
    OpenFileInfo *h = create_handle(c, path, false);
    h->is_dir = 1;
    IORequest *req = new_request(token, REQ_OPENDIR, AsyncReqOpenDir);
    req->file_name = loc_strdup(path);
    req->info.u.dio.path = req->file_name;
    queue_request(h, req);
}

// Reads a handle argument and the end of the message; NULL when it names no handle of c.
OpenFileInfo *read_handle_only(Channel *c) {
    char id[HANDLE_ID_SIZE];
    bool ok = read_handle_id(&c->inp, id);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    return lookup_handle(c, id, ok);
}

void command_close(const char *token, Channel *c) {
    OpenFileInfo *h = read_handle_only(c);
    if (h == nullptr) {
        reply_error_only(&c->out, token, EBADF);
        return;
    }
    IORequest *req = h->is_dir ? new_request(token, REQ_CLOSE, AsyncReqCloseDir)
                               : new_request(token, REQ_CLOSE, AsyncReqClose);
    queue_request(h, req);
}

void command_read(const char *token, Channel *c) {
    char id[HANDLE_ID_SIZE];
    bool ok = read_handle_id(&c->inp, id);
    json_test_char(&c->inp, 0);
    int64_t offset = json_read_int64(&c->inp);
    json_test_char(&c->inp, 0);
    unsigned long size = json_read_ulong(&c->inp);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    OpenFileInfo *h = lookup_handle(c, id, ok);
    if (h == nullptr || size > FS_MAX_READ_SIZE) {
        reply_read(&c->out, token, h == nullptr ? EBADF : ENOMEM, nullptr, 0, false);
        return;
    }
    IORequest *req = new_request(token, REQ_READ, offset < 0 ? AsyncReqRead : AsyncReqSeekRead);
    req->buf = loc_alloc(size);
    req->size_asked = size;
    req->info.u.fio.bufp = req->buf;
    req->info.u.fio.bufsz = size;
    req->info.u.fio.offset = offset;
    queue_request(h, req);
}

void command_write(const char *token, Channel *c) {
    char id[HANDLE_ID_SIZE];
    bool ok = read_handle_id(&c->inp, id);
    json_test_char(&c->inp, 0);
    int64_t offset = json_read_int64(&c->inp);
    json_test_char(&c->inp, 0);
    // The data is read whole before anything else happens, so a message cut inside it (which
    // raises and closes the channel) writes nothing.
    size_t size = 0;
    char *data = json_read_alloc_binary(&c->inp, &size);
    struct Owned {
        char *p;
        ~Owned() { loc_free(p); }
    } owned{data};
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    OpenFileInfo *h = lookup_handle(c, id, ok);
    if (h == nullptr) {
        reply_error_only(&c->out, token, EBADF);
        return;
    }
    IORequest *req = new_request(token, REQ_WRITE, offset < 0 ? AsyncReqWrite : AsyncReqSeekWrite);
    req->buf = owned.p;
    owned.p = nullptr;
    req->info.u.fio.bufp = req->buf;
    req->info.u.fio.bufsz = size;
    req->info.u.fio.offset = offset;
    queue_request(h, req);
}

// stat, lstat, remove: a path on a temporary handle.
void queue_path_request(const char *token, Channel *c, ReqKind kind, int type) {
    char path[FILE_PATH_SIZE];
    int err = read_path_only(c, path);
    IORequest *req = new_request(token, kind, type);
    if (err != 0) {
        reply_unrun(&c->out, req, err);
        free_request(req);
        return;
    }
    OpenFileInfo *h = create_handle(c, path, true);
    req->file_name = loc_strdup(path);
    req->info.u.fio.file_name = req->file_name;
    queue_request(h, req);
}

void command_stat(const char *token, Channel *c) {
    queue_path_request(token, c, REQ_STAT, AsyncReqStat);
}

void command_lstat(const char *token, Channel *c) {
    queue_path_request(token, c, REQ_STAT, AsyncReqLstat);
}

void command_remove(const char *token, Channel *c) {
    queue_path_request(token, c, REQ_REMOVE, AsyncReqRemove);
}

void command_fstat(const char *token, Channel *c) {
    OpenFileInfo *h = read_handle_only(c);
    if (h == nullptr) {
        reply_stat(&c->out, token, EBADF, nullptr);
        return;
    }
    queue_request(h, new_request(token, REQ_STAT, AsyncReqFstat));
}

IORequest *new_set_stat_request(const char *token, const FileAttributes *attrs) {
    IORequest *req = new_request(token, REQ_SETSTAT, AsyncReqUser);
    req->attrs = *attrs;
    req->info.u.user.func = do_set_stat;
    req->info.u.user.data = req;
    return req;
}

void command_setstat(const char *token, Channel *c) {
    char path[FILE_PATH_SIZE];
    FileAttributes attrs;
    int err = read_path_and_attrs(c, path, &attrs);
    if (err != 0) {
        reply_error_only(&c->out, token, err);
        return;
    }
    OpenFileInfo *h = create_handle(c, path, true);
    IORequest *req = new_set_stat_request(token, &attrs);
    req->file_name = loc_strdup(path);
    queue_request(h, req);
}

void command_fsetstat(const char *token, Channel *c) {
    char id[HANDLE_ID_SIZE];
    bool ok = read_handle_id(&c->inp, id);
    json_test_char(&c->inp, 0);
    FileAttributes attrs;
    read_attrs(&c->inp, &attrs);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    OpenFileInfo *h = lookup_handle(c, id, ok);
    if (h == nullptr) {
        reply_error_only(&c->out, token, EBADF);
        return;
    }
    IORequest *req = new_set_stat_request(token, &attrs);
    req->by_fd = 1;
    queue_request(h, req);
}

void command_readdir(const char *token, Channel *c) {
    OpenFileInfo *h = read_handle_only(c);
    if (h == nullptr || !h->is_dir) {
        reply_readdir(&c->out, token, EBADF, nullptr);
        return;
    }
    IORequest *req = new_request(token, REQ_READDIR, AsyncReqUser);
    req->entries = static_cast<DirEntry *>(loc_alloc_zero(sizeof(DirEntry) * READDIR_MAX));
    req->info.u.user.func = do_read_dir;
    req->info.u.user.data = req;
    queue_request(h, req);
}

void command_roots(const char *token, Channel *c) {
    json_test_char(&c->inp, MARKER_EOM);
    OpenFileInfo *h = create_handle(c, nullptr, true);
    queue_request(h, new_request(token, REQ_ROOTS, AsyncReqRoots));
}

// --- commands run at once --------------------------------------------------------------------

// The error of a call that has just failed.
int call_errno(int rval) {
    if (rval >= 0)
        return 0;
    return errno != 0 ? errno : EIO;
}

void command_rmdir(const char *token, Channel *c) {
    char path[FILE_PATH_SIZE];
    int err = read_path_only(c, path);
    if (err == 0)
        err = call_errno(rmdir(path));
    reply_error_only(&c->out, token, err);
}

void command_mkdir(const char *token, Channel *c) {
    char path[FILE_PATH_SIZE];
    FileAttributes attrs;
    int err = read_path_and_attrs(c, path, &attrs);
    mode_t mode = (attrs.flags & ATTR_PERMISSIONS) ? static_cast<mode_t>(attrs.permissions)
                                                   : MKDIR_DEFAULT_MODE;
    if (err == 0)
        err = call_errno(mkdir(path, mode));
    reply_error_only(&c->out, token, err);
}

// The reply of realpath and readlink: the error and a path (null when s is NULL).
void reply_path(OutputStream *out, const char *token, int err, const char *s) {
    reply_head(out, token);
    write_fs_errno(out, err);
    json_write_string(out, s);
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void command_realpath(const char *token, Channel *c) {
    char path[FILE_PATH_SIZE];
    int err = read_path_only(c, path);
    char *real = nullptr;
    if (err == 0) {
        real = canonicalize_file_name(path);
        if (real == nullptr)
            err = errno != 0 ? errno : EIO;
    }
    reply_path(&c->out, token, err, real);
    free(real); // from canonicalize_file_name's malloc
}

// Two path arguments and the end of the message; the first error found.
int read_two_paths(Channel *c, char *first, char *second) {
    int err = read_path(&c->inp, first);
    json_test_char(&c->inp, 0);
    int err2 = read_path(&c->inp, second);
    json_test_char(&c->inp, 0);
    return err != 0 ? err : err2;
}

// rename and symlink: two paths, the end of the message, and op on them.
void two_path_command(const char *token, Channel *c, int (*op)(const char *, const char *)) {
    char first[FILE_PATH_SIZE];
    char second[FILE_PATH_SIZE];
    int err = read_two_paths(c, first, second);
    json_test_char(&c->inp, MARKER_EOM);
    if (err == 0)
        err = call_errno(op(first, second));
    reply_error_only(&c->out, token, err);
}

void command_rename(const char *token, Channel *c) {
    two_path_command(token, c, [](const char *from, const char *to) { return rename(from, to); });
}

void command_readlink(const char *token, Channel *c) {
    char path[FILE_PATH_SIZE];
    int err = read_path_only(c, path);
    char link[FILE_PATH_SIZE + 1];
    link[0] = 0;
    if (err == 0) {
        ssize_t n = readlink(path, link, FILE_PATH_SIZE);
        if (n < 0)
            err = call_errno(-1);
        else
            link[n] = 0;
    }
    reply_path(&c->out, token, err, link);
}

void command_symlink(const char *token, Channel *c) {
    two_path_command(token, c,
                     [](const char *link, const char *target) { return symlink(target, link); });
}

// Copies the regular file src to dst on the dispatch thread. Both ends are opened without
// blocking, so a FIFO at either end is an error instead of a stall; a regular destination is cut
// to the bytes copied, so no old tail survives (and a file copied onto itself stays whole); the
// owner is set before the mode, since chown clears the set-user-ID and set-group-ID bits.
int copy_file(const char *src, const char *dst, bool copy_uid, bool copy_perms) {
    int sfd = open(src, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (sfd < 0)
        return call_errno(-1);
    struct stat st;
    if (fstat(sfd, &st) != 0) {
        int err = call_errno(-1);
        close(sfd);
        return err;
    }
    if (!S_ISREG(st.st_mode)) {
        close(sfd);
        return EINVAL;
    }
    int dfd = open(dst, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, OPEN_DEFAULT_MODE);
    if (dfd < 0) {
        int err = call_errno(-1);
        close(sfd);
        return err;
    }
    int err = 0;
    char *buf = static_cast<char *>(loc_alloc(COPY_BUF_SIZE));
    off_t copied = 0;
    while (copied < st.st_size) {
        size_t want = COPY_BUF_SIZE;
        if (st.st_size - copied < static_cast<off_t>(want))
            want = static_cast<size_t>(st.st_size - copied);
        ssize_t rd = read(sfd, buf, want);
        if (rd < 0) {
            err = call_errno(-1);
            break;
        }
        if (rd == 0)
            break;
        ssize_t wr = write(dfd, buf, static_cast<size_t>(rd));
        if (wr < 0) {
            err = call_errno(-1);
            break;
        }
        if (wr < rd) {
            err = ENOSPC;
            break;
        }
        copied += rd;
    }
    loc_free(buf);
    struct stat dst_st;
    if (err == 0 && fstat(dfd, &dst_st) != 0)
        err = call_errno(-1);
    if (err == 0 && S_ISREG(dst_st.st_mode) && dst_st.st_size > copied)
        err = call_errno(ftruncate(dfd, copied));
    if (err == 0) {
        struct timespec times[2] = {{st.st_atime, 0}, {st.st_mtime, 0}};
        err = call_errno(futimens(dfd, times));
    }
    if (err == 0 && copy_uid)
        err = call_errno(fchown(dfd, st.st_uid, st.st_gid));
    if (err == 0 && copy_perms)
        err = call_errno(fchmod(dfd, st.st_mode & 07777));
    int cerr = call_errno(close(dfd));
    if (err == 0)
        err = cerr;
    cerr = call_errno(close(sfd));
    if (err == 0)
        err = cerr;
    return err;
}

void command_copy(const char *token, Channel *c) {
    char src[FILE_PATH_SIZE];
    char dst[FILE_PATH_SIZE];
    int err = read_two_paths(c, src, dst);
    bool copy_uid = json_read_boolean(&c->inp) != 0;
    json_test_char(&c->inp, 0);
    bool copy_perms = json_read_boolean(&c->inp) != 0;
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    if (err == 0)
        err = copy_file(src, dst, copy_uid, copy_perms);
    reply_error_only(&c->out, token, err);
}

void command_user(const char *token, Channel *c) {
    json_test_char(&c->inp, MARKER_EOM);
    OutputStream *out = &c->out;
    reply_head(out, token);
    json_write_long(out, getuid());
    write_stream(out, 0);
    json_write_long(out, geteuid());
    write_stream(out, 0);
    json_write_long(out, getgid());
    write_stream(out, 0);
    json_write_long(out, getegid());
    write_stream(out, 0);
    json_write_string(out, home_directory());
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

} // namespace

int file_system_error_code(int err) {
    int base = get_error_code(err);
    for (const ErrorMapping &m : error_table) {
        if (m.err == base)
            return m.code;
    }
    return 0;
}

void file_system_set_hooks(const FileSystemHooks *h) {
    hooks = h != nullptr ? h : &default_hooks;
}

void ini_file_system_service(Protocol *p) {
    if (!service_ready) {
        service_ready = true;
        list_init(&file_info_ring);
        for (LINK &bucket : handle_hash)
            list_init(&bucket);
        add_channel_close_listener(channel_close_listener);
    }
    add_command_handler(p, FILE_SYSTEM, "open", command_open);
    add_command_handler(p, FILE_SYSTEM, "close", command_close);
    add_command_handler(p, FILE_SYSTEM, "read", command_read);
    add_command_handler(p, FILE_SYSTEM, "write", command_write);
    add_command_handler(p, FILE_SYSTEM, "stat", command_stat);
    add_command_handler(p, FILE_SYSTEM, "lstat", command_lstat);
    add_command_handler(p, FILE_SYSTEM, "fstat", command_fstat);
    add_command_handler(p, FILE_SYSTEM, "setstat", command_setstat);
    add_command_handler(p, FILE_SYSTEM, "fsetstat", command_fsetstat);
    add_command_handler(p, FILE_SYSTEM, "opendir", command_opendir);
    add_command_handler(p, FILE_SYSTEM, "readdir", command_readdir);
    add_command_handler(p, FILE_SYSTEM, "remove", command_remove);
    add_command_handler(p, FILE_SYSTEM, "rmdir", command_rmdir);
    add_command_handler(p, FILE_SYSTEM, "mkdir", command_mkdir);
    add_command_handler(p, FILE_SYSTEM, "realpath", command_realpath);
    add_command_handler(p, FILE_SYSTEM, "rename", command_rename);
    add_command_handler(p, FILE_SYSTEM, "readlink", command_readlink);
    add_command_handler(p, FILE_SYSTEM, "symlink", command_symlink);
    add_command_handler(p, FILE_SYSTEM, "copy", command_copy);
    add_command_handler(p, FILE_SYSTEM, "user", command_user);
    add_command_handler(p, FILE_SYSTEM, "roots", command_roots);
}
