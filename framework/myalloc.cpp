// Heap helpers that end the program instead of failing, and the temporary pool that is
// released as a whole after each dispatch turn.
#include "framework/myalloc.h"

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/events.h"
#include "framework/link.h"
#include "framework/trace.h"

namespace {

// The pool never starts smaller than this, and a single allocation gets this much slack.
constexpr size_t POOL_MIN = 0x7FF80;
// The pool does not grow past this between turns.
constexpr size_t POOL_MAX = 0x7FF800;
// How fast the usage mark decays once the pool is used less.
constexpr size_t POOL_DECAY = 127;
// Any request above this is treated as exhaustion before any size arithmetic, so that
// "pos + size + 16" and "size + POOL_MIN" cannot wrap round to a small block.
constexpr size_t SIZE_LIMIT = SIZE_MAX / 2;
constexpr size_t STR_BUF_SIZE = 2048;

char *tmp_pool = nullptr;
size_t tmp_pool_pos = 0;
size_t tmp_pool_max = 0;
size_t tmp_pool_avr = 0;
size_t tmp_alloc_size = 0;
LINK tmp_alloc_list = {&tmp_alloc_list, &tmp_alloc_list};
int tmp_gc_posted = 0;
char tmp_str_buf[STR_BUF_SIZE];

[[noreturn]] void out_of_memory(const char *what) {
    errno = ENOMEM;
    perror(what);
    exit(1);
}

void *checked_malloc(size_t size) {
    if (size == 0)
        size = 1;
    if (size > SIZE_LIMIT)
        out_of_memory("malloc");
    void *p = malloc(size);
    if (p == nullptr) {
        perror("malloc");
        exit(1);
    }
    return p;
}

// Out of line: g++ 12 otherwise takes the trace of the old address in loc_realloc (printed as a
// number only) for a use after free.
__attribute__((noinline)) void *checked_realloc(void *ptr, size_t size) {
    if (size == 0)
        size = 1;
    if (size > SIZE_LIMIT)
        out_of_memory("realloc");
    void *p = realloc(ptr, size);
    if (p == nullptr) {
        perror("realloc");
        exit(1);
    }
    return p;
}

// The string helpers of both families, over their allocator.
char *concat(void *(*alloc)(size_t), const char *s1, const char *s2) {
    size_t l1 = strlen(s1);
    size_t l2 = strlen(s2);
    char *r = static_cast<char *>(alloc(l1 + l2 + 1));
    memcpy(r, s1, l1);
    memcpy(r + l1, s2, l2 + 1);
    return r;
}

// At most len bytes of s in len + 1 bytes, always terminated at len.
char *prefix(void *(*alloc)(size_t), const char *s, size_t len) {
    // len + 1 must not wrap round to a 0-byte block.
    if (len > SIZE_LIMIT)
        out_of_memory("malloc");
    char *r = static_cast<char *>(alloc(len + 1));
    strncpy(r, s, len);
    r[len] = 0;
    return r;
}

void gc_event(void *);

void tmp_gc() {
    size_t used = tmp_pool_pos + tmp_alloc_size;
    if (used >= tmp_pool_avr) {
        tmp_pool_avr = used;
    } else if (tmp_pool_avr > POOL_MIN) {
        tmp_pool_avr -= POOL_DECAY;
    }

    while (!list_is_empty(&tmp_alloc_list)) {
        LINK *l = tmp_alloc_list.next;
        list_remove(l);
        loc_free(l);
    }
    tmp_alloc_size = 0;

    size_t size = tmp_pool_max;
    if (size < tmp_pool_avr && size < POOL_MAX) {
        if (size < POOL_MIN)
            size = POOL_MIN;
        while (size < tmp_pool_avr)
            size *= 2;
        if (size > POOL_MAX)
            size = POOL_MAX;
    } else if (size / 4 > tmp_pool_avr && size > POOL_MIN) {
        size /= 2;
    }
    // A block made for one huge allocation is cut back to the growth cap, so that a single
    // large reply does not pin megabytes of scratch memory for the rest of the run.
    if (size > POOL_MAX)
        size = POOL_MAX;
    if (size != tmp_pool_max) {
        tmp_pool = static_cast<char *>(loc_realloc(tmp_pool, size));
        tmp_pool_max = size;
    }
    tmp_pool_pos = sizeof(LINK);
}

void gc_event(void *) {
    tmp_gc_posted = 0;
    tmp_gc();
}

// Shared formatting loop of tmp_vprintf and loc_vprintf: the first attempt goes into the static
// buffer; a longer text is formatted again into a buffer of the reported length.
char *format_text(const char *fmt, va_list ap, void *(*grow)(void *, size_t),
                  char *(*copy)(const char *)) {
    char *buf = tmp_str_buf;
    size_t len = STR_BUF_SIZE;
    for (;;) {
        va_list aq;
        va_copy(aq, ap);
        int n = vsnprintf(buf, len, fmt, aq);
        va_end(aq);
        if (n < 0) {
            if (len > 4096) {
                buf[0] = 0; // an encoding error leaves the buffer undefined
                break;
            }
            len *= 2;
        } else if (static_cast<size_t>(n) >= len) {
            len = static_cast<size_t>(n) + 1;
        } else {
            break;
        }
        buf = static_cast<char *>(grow(buf == tmp_str_buf ? nullptr : buf, len));
    }
    if (buf == tmp_str_buf)
        return copy(buf);
    return buf;
}

void *tmp_grow(void *ptr, size_t size) {
    return tmp_realloc(ptr, size);
}
void *loc_grow(void *ptr, size_t size) {
    return loc_realloc(ptr, size);
}

} // namespace

void *loc_alloc(size_t size) {
    void *p = checked_malloc(size);
    if (log_file != nullptr) {
        print_trace(LOG_ALLOC, "loc_alloc(%u) = %#lx", static_cast<unsigned>(size),
                    reinterpret_cast<unsigned long>(p));
    }
    return p;
}

void *loc_alloc_zero(size_t size) {
    void *p = checked_malloc(size);
    memset(p, 0, size == 0 ? 1 : size);
    if (log_file != nullptr) {
        print_trace(LOG_ALLOC, "loc_alloc_zero(%u) = %#lx", static_cast<unsigned>(size),
                    reinterpret_cast<unsigned long>(p));
    }
    return p;
}

void *loc_realloc(void *ptr, size_t size) {
    unsigned long old_addr = reinterpret_cast<unsigned long>(ptr);
    void *p = checked_realloc(ptr, size);
    if (log_file != nullptr) {
        print_trace(LOG_ALLOC, "loc_realloc(%#lx, %u) = %#lx", old_addr,
                    static_cast<unsigned>(size), reinterpret_cast<unsigned long>(p));
    }
    return p;
}

void loc_free(const void *ptr) {
    if (log_file != nullptr) {
        print_trace(LOG_ALLOC, "loc_free %#lx", reinterpret_cast<unsigned long>(ptr));
    }
    free(const_cast<void *>(ptr));
}

char *loc_strdup(const char *s) {
    return concat(loc_alloc, s, "");
}
char *loc_strdup2(const char *s1, const char *s2) {
    return concat(loc_alloc, s1, s2);
}
char *loc_strndup(const char *s, size_t len) {
    return prefix(loc_alloc, s, len);
}

char *loc_vprintf(const char *fmt, va_list ap) {
    return format_text(fmt, ap, loc_grow, loc_strdup);
}

char *loc_printf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char *r = loc_vprintf(fmt, ap);
    va_end(ap);
    return r;
}

void *tmp_alloc(size_t size) {
    assert(is_dispatch_thread());
    if (size > SIZE_LIMIT)
        out_of_memory("malloc");
    if (!tmp_gc_posted) {
        post_event(gc_event, nullptr);
        tmp_gc_posted = 1;
    }
    if (tmp_pool_pos + size + 16 > tmp_pool_max) {
        if (tmp_pool != nullptr) {
            LINK *l = reinterpret_cast<LINK *>(tmp_pool);
            list_add_last(l, &tmp_alloc_list);
            tmp_alloc_size += tmp_pool_pos;
        }
        tmp_pool_max = size + POOL_MIN;
        tmp_pool = static_cast<char *>(loc_alloc(tmp_pool_max));
        tmp_pool_pos = sizeof(LINK);
    }
    tmp_pool_pos = (tmp_pool_pos + 8 + 7) & ~static_cast<size_t>(7);
    char *p = tmp_pool + tmp_pool_pos;
    uint64_t stored = size;
    memcpy(p - 8, &stored, sizeof(stored));
    tmp_pool_pos += size;
    return p;
}

void *tmp_alloc_zero(size_t size) {
    return memset(tmp_alloc(size), 0, size);
}

void *tmp_realloc(void *ptr, size_t size) {
    if (ptr == nullptr)
        return tmp_alloc(size);
    assert(is_dispatch_thread());
    assert(tmp_gc_posted);
    if (size > SIZE_LIMIT)
        out_of_memory("realloc");
    char *p = static_cast<char *>(ptr);
    uint64_t old_size = 0;
    memcpy(&old_size, p - 8, sizeof(old_size));
    if (old_size >= size)
        return ptr;
    if (p > tmp_pool && p < tmp_pool + tmp_pool_max) {
        size_t offs = static_cast<size_t>(p - tmp_pool);
        if (tmp_pool_pos - old_size == offs && size <= tmp_pool_max - offs) {
            tmp_pool_pos = offs + size;
            uint64_t stored = size;
            memcpy(p - 8, &stored, sizeof(stored));
            return ptr;
        }
    }
    void *r = tmp_alloc(size);
    memcpy(r, ptr, static_cast<size_t>(old_size));
    return r;
}

char *tmp_strdup(const char *s) {
    return concat(tmp_alloc, s, "");
}
char *tmp_strdup2(const char *s1, const char *s2) {
    return concat(tmp_alloc, s1, s2);
}
char *tmp_strndup(const char *s, size_t len) {
    return prefix(tmp_alloc, s, len);
}

char *tmp_vprintf(const char *fmt, va_list ap) {
    assert(is_dispatch_thread());
    return format_text(fmt, ap, tmp_grow, tmp_strdup);
}

char *tmp_printf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char *r = tmp_vprintf(fmt, ap);
    va_end(ap);
    return r;
}
