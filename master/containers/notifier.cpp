// Notifier: callbacks kept in descending priority (equal priorities in add
// order) on a sentinel list, serialised by a recursive lock.
#include "containers_internal.h"

namespace {

// Keeps registered callbacks sorted by priority and calls them in that order. Each registration is
// an allocated entry hanging from a linked list node, and the notifier owns both while the context
// stays the caller's. Add finds the place once, so Notify just walks the list from the front. Add,
// the removals and Notify hold the same lock for their whole walk.
constexpr char kNotifierLockName[] = "ECAT_NOTIFIER";

struct NotifierEntry {
  EcatNotifierCallback callback;
  void* context;
  uint16_t priority;
};

NotifierEntry* entry_of(EcatLinkedList* node) { return static_cast<NotifierEntry*>(EcatLinkedListGetData(node)); }

// The entry goes first because the node holds the pointer to it; once the node is deleted, the
// entry could no longer be reached.
void remove_node(EcatLinkedList* node) {
  ravn::containers::release(entry_of(node));
  EcatLinkedListDel(node);
}

// Ties the lock to a block so that each early return leaves it. Copying is disabled because a
// second destructor would leave the section twice.
class NotifierLock {
 public:
  explicit NotifierLock(tagEcatCriticalSection* cs) : cs_(cs) { EcatEnterCriticalSection(cs_); }
  ~NotifierLock() { EcatLeaveCriticalSection(cs_); }
  NotifierLock(const NotifierLock&) = delete;
  NotifierLock& operator=(const NotifierLock&) = delete;

 private:
  tagEcatCriticalSection* cs_;
};

}  // namespace

struct tagEcatNotifier {
  EcatLinkedList* entries;
  tagEcatCriticalSection* lock;
};

extern "C" {

tagEcatNotifier* EcatNotifierCreate(void) {
  auto* n = static_cast<tagEcatNotifier*>(ravn::containers::alloc(sizeof(tagEcatNotifier)));
  if (n == nullptr) return nullptr;
  // Cleared beforehand because success is judged below by whether the pointer was filled in.
  n->lock = nullptr;
  n->entries = EcatLinkedListCreate();
  if (n->entries != nullptr) EcatInitializeCriticalSection(&n->lock, kNotifierLockName);
  if (n->entries == nullptr || n->lock == nullptr) {
    EcatLinkedListFree(n->entries);
    ravn::containers::release(n);
    return nullptr;
  }
  return n;
}

// Takes no lock, since the lock itself is deleted here; no other thread may still be using the
// notifier.
void EcatNotifierFree(tagEcatNotifier* notifier) {
  if (notifier == nullptr) return;
  // Entries left behind by a careless owner are ours to free, not to leak.
  while (EcatLinkedListIsEmpty(notifier->entries) == 0)
    remove_node(EcatLinkedListGetNext(notifier->entries, notifier->entries));
  EcatDeleteCriticalSection(notifier->lock);
  EcatLinkedListFree(notifier->entries);
  ravn::containers::release(notifier);
}

EcatResult EcatNotifierAdd(tagEcatNotifier* notifier, EcatNotifierCallback callback, void* context,
                           uint16_t priority) {
  if (notifier == nullptr) return ECAT_E_INVALIDPOINTER;
  if (callback == nullptr) return ECAT_E_INVALIDARG;
  // Allocated and filled before the lock is taken, which keeps the locked part short.
  auto* entry = static_cast<NotifierEntry*>(ravn::containers::alloc(sizeof(NotifierEntry)));
  if (entry == nullptr) return ECAT_E_OUTOFMEMORY;
  entry->callback = callback;
  entry->context = context;
  entry->priority = priority;

  NotifierLock guard(notifier->lock);
  EcatLinkedList* anchor = notifier->entries;  // before the sentinel = at the end
  for (EcatLinkedList* node = EcatLinkedListGetNext(notifier->entries, notifier->entries); node != nullptr;
       node = EcatLinkedListGetNext(notifier->entries, node)) {
    // The strict comparison passes over equal priorities. With 30, 20, 10 in the list, a new 20
    // stops at 10 and goes in front of it, after the older 20.
    if (entry_of(node)->priority < priority) {
      anchor = node;
      break;
    }
  }
  if (EcatLinkedListAdd(anchor, entry, ECAT_LINKED_LIST_ADD_BEFORE) == nullptr) {
    ravn::containers::release(entry);
    return ECAT_E_OUTOFMEMORY;
  }
  return ECAT_S_OK;
}

// Both callback and context must match, and one call removes one entry: a pair added twice has to
// be removed twice, the higher priority going first.
EcatResult EcatNotifierRemove(tagEcatNotifier* notifier, EcatNotifierCallback callback, void* context) {
  if (notifier == nullptr) return ECAT_E_INVALIDPOINTER;
  NotifierLock guard(notifier->lock);
  for (EcatLinkedList* node = EcatLinkedListGetNext(notifier->entries, notifier->entries); node != nullptr;
       node = EcatLinkedListGetNext(notifier->entries, node)) {
    const NotifierEntry* entry = entry_of(node);
    if (entry->callback == callback && entry->context == context) {
      remove_node(node);
      return ECAT_S_OK;
    }
  }
  return ECAT_E_FAIL;
}

EcatResult EcatNotifierRemoveAll(tagEcatNotifier* notifier) {
  if (notifier == nullptr) return ECAT_E_INVALIDPOINTER;
  NotifierLock guard(notifier->lock);
  while (EcatLinkedListIsEmpty(notifier->entries) == 0)
    remove_node(EcatLinkedListGetNext(notifier->entries, notifier->entries));
  return ECAT_S_OK;
}

EcatResult EcatNotifierNotify(tagEcatNotifier* notifier) {
  if (notifier == nullptr) return ECAT_E_INVALIDPOINTER;
  // The list is read under the lock even when empty: an unlocked peek would
  // race with an Add on another thread.
  NotifierLock guard(notifier->lock);
  for (EcatLinkedList* node = EcatLinkedListGetNext(notifier->entries, notifier->entries); node != nullptr;
       node = EcatLinkedListGetNext(notifier->entries, node)) {
    const NotifierEntry* entry = entry_of(node);
    if (entry->callback == nullptr) continue;
    // Runs with the lock held, so a slow callback delays other threads that add, remove or notify.
    const EcatResult rc = entry->callback(entry->context);
    // An error stops the walk, so callbacks of lower priority are not called. Other nonzero codes
    // do not stop it and are not reported to the caller.
    if ((rc & ECAT_ERROR_BIT) != 0) return rc;
  }
  return ECAT_S_OK;
}

}  // extern "C"
