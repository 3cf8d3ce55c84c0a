/*
 * Keeps caller-supplied elements on two chains, a free one used as a stack and a doubly linked
 * used one, without allocating or locking.
 */
#include "sec_util.h"

void secListInit(SecList* list) {
    if (!list)
        return;
    *list = SecList{};
}

void secListAdd(SecList* list, SecListElem* elem) {
    if (!list || !elem)
        return;
    elem->prev = nullptr;
    elem->next = list->freeHead;
    list->freeHead = elem;
    ++list->freeCount;
}

SecListElem* secListGet(SecList* list) {
    if (!list || !list->freeHead)
        return nullptr;
    SecListElem* e = list->freeHead;
    list->freeHead = e->next;
    --list->freeCount;
    // New used elements go in at the head, so usedTail changes here just when the used chain was
    // empty.
    e->prev = nullptr;
    e->next = list->usedHead;
    if (list->usedHead)
        list->usedHead->prev = e;
    else
        list->usedTail = e;
    list->usedHead = e;
    ++list->usedCount;
    return e;
}

// The element must be on this list's used chain, since a null prev or next is taken to mean it is
// the head or tail.
void secListDel(SecList* list, SecListElem* elem) {
    if (!list || !elem || list->usedCount == 0)
        return;
    if (elem->prev)
        elem->prev->next = elem->next;
    else
        list->usedHead = elem->next;
    if (elem->next)
        elem->next->prev = elem->prev;
    else
        list->usedTail = elem->prev;
    --list->usedCount;
    secListAdd(list, elem);
}
