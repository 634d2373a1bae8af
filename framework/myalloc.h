// Heap helpers that never fail (the program exits on exhaustion) and the per-dispatch-turn
// temporary pool.
#pragma once

#include <cstdarg>
#include <cstddef>

// Safe from any thread. A size of 0 is taken as 1. On exhaustion "malloc"/"realloc" is printed
// with perror and the process exits with status 1.
void *loc_alloc(size_t size);
void *loc_alloc_zero(size_t size);
void *loc_realloc(void *ptr, size_t size);
void loc_free(const void *ptr);
char *loc_strdup(const char *s);
char *loc_strdup2(const char *s1, const char *s2);  // concatenation
char *loc_strndup(const char *s, size_t len);      // at most len bytes, always terminated

// Dispatch thread only: they format in a shared scratch buffer. The result is heap memory.
char *loc_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
char *loc_vprintf(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));

// Temporary memory: dispatch thread only. Valid until the collection event that the first
// allocation of a dispatch turn posts has run, that is until the events already ready and the
// current one have finished. Never freed one block at a time.
void *tmp_alloc(size_t size);
void *tmp_alloc_zero(size_t size);
void *tmp_realloc(void *ptr, size_t size);
char *tmp_strdup(const char *s);
char *tmp_strdup2(const char *s1, const char *s2);
char *tmp_strndup(const char *s, size_t len);
char *tmp_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
char *tmp_vprintf(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));
