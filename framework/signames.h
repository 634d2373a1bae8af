// Signal names and descriptions, and SigSet, a sorted set of signal numbers.
//
// Dispatch thread only: the name index is built on first use and kept for the life of the
// program; sets are plain data of the module that holds them.
#pragma once

#include <cstdint>
#include <type_traits>

// The number of entries of the signal index: SIGRTMAX + 1 as the C library reports it at run
// time, but at least 65. Entry 0 is empty.
int signal_cnt();
// The index entry's name ("SIGKILL", "SIGRTMIN+3", "SIGNAL32") and description, or NULL when n
// is negative, 0 or not below signal_cnt(). The texts live for the life of the program.
const char *signal_name(int n);
const char *signal_description(int n);
// Host signal number <-> signal code on the wire. Both are the identity on this host.
int signal_code(int n);
int get_signal_from_code(int code);

// A set of signal numbers: members ascending, without duplicates, in an array that grows by 8
// entries. An all-zero SigSet is the empty set; sigset_clear frees the array. The set owns its
// array: never copy a SigSet by assignment, use sigset_copy.
struct SigSet {
    uint32_t cnt;
    uint32_t max;
    int *buf; // loc_ heap, NULL while max is 0
};
static_assert(std::is_trivially_destructible_v<SigSet>, "SigSet lives in zero-filled records");

// Adds n when flag is nonzero (no change when present), else removes it (no change when absent).
void sigset_set(SigSet *set, int n, int flag);
// 1 when n is a member, else 0.
int sigset_get(const SigSet *set, int n);
// Stores the smallest member greater than *n in *n and returns 1, or returns 0 (and leaves *n)
// when there is none. Starting from 0 walks the positive members in ascending order.
int sigset_get_next(const SigSet *set, int *n);
int sigset_is_empty(const SigSet *set);
// Makes dst an exact copy of src with an array of exactly src's count (no array when empty).
// dst's previous array is freed, so dst must be a set of its own (zero-filled or in use), not a
// byte copy of another set.
void sigset_copy(SigSet *dst, const SigSet *src);
// Frees the array; the set becomes empty.
void sigset_clear(SigSet *set);
