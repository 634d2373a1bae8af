// The FileSystem service: the agent host's files and directories for clients. Dispatch thread
// only.
//
// Handles. open and opendir create a handle "FS<n>" (n from a counter that skips numbers still
// held); stat, lstat, setstat, remove and roots work on a temporary handle that lives until the
// reply. A handle runs its blocking calls on the worker pool one at a time, in the order its
// commands arrived; requests for a handle whose open is still running wait behind the open.
// A handle ID names a handle only when it is "FS" and decimal digits that fit 64 bits, the handle
// exists and belongs to the asking channel; anything else gives EBADF.
//
// Paths are JSON strings of at most 4095 characters (longer: ENAMETOOLONG, as is a path that
// grows past that when joined to the home directory; a zero byte inside: EINVAL). Backslashes
// become slashes; an empty path names the home directory and a relative one is taken under it;
// with no home directory known both give ENOENT.
//
// Attributes are {"Size","UID","GID","Permissions","ATime","MTime"} (times in milliseconds);
// a member with another name is a JSON syntax error, which closes the channel. When attributes
// are applied, members that are absent are left as they are (an absent UID or GID keeps the
// owner or group, an absent time keeps that time).
//
// Error fields: errno values of the FileSystem table are written as {"Service":"FileSystem",
// "Code":<code>, ...}; others as the ordinary error object.
//
// When a channel closes, each handle it left open is logged ("file handle left open by client:
// FS<n>") and dropped: queued requests are dropped unanswered, and a request still running closes
// its descriptor or directory when it completes.
#pragma once

#include "framework/protocol.h"

// Largest read, in bytes; a larger size is refused with ENOMEM.
#define FS_MAX_READ_SIZE (16ul * 1024 * 1024)

// Where the service takes the home directory from. Installed before or after start-up; a NULL
// home slot (the default record) means get_user_home.
struct FileSystemHooks {
    // The directory that empty and relative paths name, or NULL when there is none (such paths
    // then give ENOENT). Called on the dispatch thread; the text must stay valid until the next
    // call.
    const char *(*home)(void *data);
    void *data;
};
// hooks NULL restores the default. The record must live as long as it is installed.
void file_system_set_hooks(const FileSystemHooks *hooks);

// Registers the 21 commands on p; the first call also sets up the handle table and the
// channel-close listener.
void ini_file_system_service(Protocol *p);

// The FileSystem code of an errno value, or 0 when the table has none (then the ordinary error
// object is written). ERR_EOF maps to the end-of-file code.
int file_system_error_code(int err);
