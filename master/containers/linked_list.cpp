// Circular doubly linked list whose head is a sentinel node; an empty list's
// sentinel points to itself both ways.
#include "containers_internal.h"

extern "C" {

// Builds rings of nodes around a sentinel that carries no data, so linking and unlinking need no
// special case for an empty list or its ends. Callers keep the sentinel as the list's handle, and
// walks pass it to GetNext both as the start and as the end mark.
EcatLinkedList* EcatLinkedListCreate(void) {
  auto* sentinel = static_cast<EcatLinkedList*>(ravn::containers::alloc(sizeof(EcatLinkedList)));
  if (sentinel == nullptr) return nullptr;
  sentinel->next = sentinel;
  sentinel->prev = sentinel;
  sentinel->data = nullptr;
  return sentinel;
}

// Releases the sentinel alone; nodes still linked must be deleted first.
void EcatLinkedListFree(EcatLinkedList* sentinel) { ravn::containers::release(sentinel); }

EcatLinkedList* EcatLinkedListAdd(EcatLinkedList* anchor, void* data, uint32_t mode) {
  if (anchor == nullptr) return nullptr;
  auto* node = static_cast<EcatLinkedList*>(ravn::containers::alloc(sizeof(EcatLinkedList)));
  if (node == nullptr) return nullptr;
  node->data = data;
  if (mode == ECAT_LINKED_LIST_ADD_BEFORE) {
    node->next = anchor;
    node->prev = anchor->prev;
  } else {
    node->prev = anchor;
    node->next = anchor->next;
  }
  // The new node's own links must be set before this, as its neighbours are reached through them.
  // In an empty list both neighbours are the sentinel.
  node->prev->next = node;
  node->next->prev = node;
  return node;
}

// The data pointer is not released; its owner must fetch it first.
void EcatLinkedListDel(EcatLinkedList* node) {
  if (node == nullptr) return;
  node->prev->next = node->next;
  node->next->prev = node->prev;
  ravn::containers::release(node);
}

uint8_t EcatLinkedListIsEmpty(EcatLinkedList* sentinel) {
  return sentinel == nullptr || sentinel->next == sentinel ? 1 : 0;
}

EcatLinkedList* EcatLinkedListGetNext(EcatLinkedList* sentinel, EcatLinkedList* node) {
  if (sentinel == nullptr || node == nullptr) return nullptr;
  return node->next == sentinel ? nullptr : node->next;
}

void* EcatLinkedListGetData(EcatLinkedList* node) { return node == nullptr ? nullptr : node->data; }

}  // extern "C"
