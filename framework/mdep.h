// Operating-system helpers: process set-up, daemon start-up, random numbers and identifiers,
// user and system names, thread names, byte order, bounded string copies and the IPv4
// interface list.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib> // canonicalize_file_name: glibc's, realpath into malloc'ed memory
#include <cstring> // strlcpy and strlcat where glibc has them (2.38 and later)

// Attributes for every thread the system creates: stack size QRX_THREAD_STACK_SIZE (32 KB by
// default, larger under sanitizers). Set by ini_mdep.
extern pthread_attr_t pthread_create_attr;

// Sets the locale from the environment for everything except numbers (LC_NUMERIC stays "C", so
// printf and strtod read and write numbers the same way everywhere), ignores SIGPIPE and sets up
// pthread_create_attr. First call of start-up, on the main thread.
void ini_mdep();

// Detaches the process: the calling process stays in the foreground relaying the daemon's
// standard output and error until the daemon calls close_out_and_err (or exits), then exits: with
// status 0 when the daemon called close_out_and_err, which says its start-up succeeded, else
// with status 1 (the daemon failed and printed why). The function returns only in the daemon, a
// new session leader with standard input on /dev/null and every descriptor above 2 closed but
// one, close-on-exec, that close_out_and_err closes. Call it at most once, and before any thread
// exists (fork keeps only the calling thread, and a mutex held by another thread would stay
// locked forever): with other threads running it prints an error and exits with status 1.
void become_daemon();
int is_daemon(); // 1 in the daemon that become_daemon made

// Puts /dev/null in place of standard output and error (flushing both first); in a daemon this
// ends the foreground relay with status 0, so call it only once start-up has succeeded.
void close_out_and_err();

// 32 random bits from getrandom(2); only if the kernel call fails, from random() seeded with the
// clock. Dispatch thread. Not for secrets: use the TLS library's generator for those.
uint32_t rand32();
// A random identifier "xxxxxxxx-xxxx-4xxx-8xxx-xxxxxxxxxxxx" in temporary memory. Dispatch thread.
const char *create_uuid();

// "<system name> <release>" from uname, in a static buffer. Dispatch thread.
const char *get_os_name();
// Home directory and login name of the real user, cached; NULL when unknown. Dispatch thread.
const char *get_user_home();
const char *get_user_name();

// Names the calling thread; names longer than 15 characters are cut. Any thread.
void qrx_set_thread_name(const char *name);
// Sends sig to one thread. Any thread. 0 or -1 with errno.
int tkill(pid_t pid, int sig);

// Reverses size bytes in place.
void swap_bytes(void *buf, size_t size);

#if !(defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 38)))
#define QRX_OWN_STRLCPY 1
// Copies at most size - 1 bytes and terminates when size > 0; returns strlen(src).
size_t strlcpy(char *dst, const char *src, size_t size);
// Appends src to the string in dst (size bytes in all), terminated when there is room; returns
// the length the whole string would have.
size_t strlcat(char *dst, const char *src, size_t size);
#endif

// An IPv4 interface address and netmask, both in network byte order.
struct ip_ifc_info {
    uint32_t addr;
    uint32_t mask;
};
// Fills up to max entries with the IPv4 interfaces, asking on socket sock; returns the count.
// Errors are logged and give 0 (or the entries found before). Dispatch thread.
int build_ifclist(int sock, int max, ip_ifc_info *list);
