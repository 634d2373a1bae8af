// Intrusive doubly linked list. A list head is a LINK that points to itself; a record finds
// itself from the address of its embedded LINK.
#pragma once

#include <cstddef>

struct LINK {
    LINK *next;
    LINK *prev;
};

inline void list_init(LINK *list) { list->next = list->prev = list; }
inline bool list_is_empty(const LINK *list) { return list->next == list; }

// Inserts item after the last element of list.
inline void list_add_last(LINK *item, LINK *list) {
    item->next = list;
    item->prev = list->prev;
    list->prev->next = item;
    list->prev = item;
}

// Inserts item before the first element of list.
inline void list_add_first(LINK *item, LINK *list) {
    item->prev = list;
    item->next = list->next;
    list->next->prev = item;
    list->next = item;
}

inline void list_remove(LINK *item) {
    item->prev->next = item->next;
    item->next->prev = item->prev;
    item->next = item->prev = item;
}

// The record of type T that embeds `link` as its member `member`.
// T is a type and member a field name: neither can be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define link_owner(T, member, link)                                                               \
    (reinterpret_cast<T *>(reinterpret_cast<char *>(link) - offsetof(T, member)))
// NOLINTEND(bugprone-macro-parentheses)
