// Shared by the creator's sources: the process-wide registry and the scope
// that keeps a creator alive for the length of one operation. Also the holds
// on a master that the library's own API layer takes for each call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "ravn/master/creator.h"

namespace ravn::creator {

// The process-wide creator and the bookkeeping of calls in flight. The mutex
// is a leaf: it is taken inside the creator lock, never around a callback.
struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  tagEcatObject* object = nullptr;
  tagEcatMasterCreator* record = nullptr;
  // Scopes on the process-wide creator. A release lowers it, or an entry's
  // refs, without the mutex, then looks at `waiters` (all sequentially
  // consistent); a waiter raises `waiters` before it tests its condition, so
  // one of the two sees the other and no wake-up is lost.
  std::atomic<uint32_t> pins{0};
  std::atomic<uint32_t> waiters{0};  // deletions waiting on `changed`; releases notify only then
  // Being torn down: no new scope or hold. Set under the mutex; calls read it
  // without, after raising their entry's refs.
  std::atomic<bool> closing{false};
  bool creating = false; // a process-wide creator is being made
  // The process-wide creator's entries. Calls find their master here without
  // the mutex, so the table lives as long as the process, not the creator.
  // Only holders of the mutex change an entry's handle, master and closing
  // flag; any call changes its refs, always atomically.
  tagEcatMasterCreatorEntry entries[ECAT_CREATOR_MAX_MASTERS]{};
};

Registry& registry();

// Resolves a creator object (NULL: the process-wide one) to its record. On
// the process-wide creator it pins it, so the creator cannot be torn down
// before the scope ends; an explicit creator belongs to whoever made it.
class Scope {
 public:
  explicit Scope(tagEcatObject* given);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  explicit operator bool() const { return record_ != nullptr; }
  tagEcatObject* object() const { return object_; }
  tagEcatMasterCreator* record() const { return record_; }
  bool pinned() const { return pinned_; }

 private:
  tagEcatObject* object_ = nullptr;
  tagEcatMasterCreator* record_ = nullptr;
  bool pinned_ = false;
};

// The creator lock for one block.
class Locked {
 public:
  explicit Locked(tagEcatMasterCreator* record) : lock_(record->lock) { EcatEnterCriticalSection(lock_); }
  ~Locked() { EcatLeaveCriticalSection(lock_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  tagEcatCriticalSection* lock_;
};

}  // namespace ravn::creator

// ---- calls in flight ---------------------------------------------------------
// A call that works on a master through its handle holds it for the whole call:
// deleting that master, and tearing the library down, wait until every hold has
// been released.
extern "C" {

/* Resolves hMaster through the process-wide list and holds it: 0x8002 for an
 * unknown handle, one still being created or one being deleted, and while the
 * library is not initialised or being torn down. */
EcatResult EcatMasterCreatorAcquireMaster(void* hMaster, struct tagEcatMaster** master);
/* The same for a handle registered in the object storage under `type`. */
EcatResult EcatMasterCreatorAcquireRelatedMaster(void* handle, uint32_t type, void** hMaster,
                                                 struct tagEcatMaster** master);
/* Ends a hold of this thread; a handle this thread does not hold is ignored. */
void EcatMasterCreatorReleaseMaster(void* hMaster);

}  // extern "C"

namespace ravn {

/* Holds a master for one API call. */
class MasterRef {
 public:
  explicit MasterRef(void* hMaster) {
    result_ = EcatMasterCreatorAcquireMaster(hMaster, &master_);
    if (result_ == ECAT_S_OK) handle_ = hMaster;
  }
  /* Resolves a handle of another kind through the object storage. */
  MasterRef(void* handle, uint32_t type) {
    result_ = EcatMasterCreatorAcquireRelatedMaster(handle, type, &handle_, &master_);
    if (result_ != ECAT_S_OK) handle_ = nullptr;
  }
  ~MasterRef() {
    if (handle_ != nullptr) EcatMasterCreatorReleaseMaster(handle_);
  }
  MasterRef(const MasterRef&) = delete;
  MasterRef& operator=(const MasterRef&) = delete;

  EcatResult result() const { return result_; }
  explicit operator bool() const { return result_ == ECAT_S_OK; }
  tagEcatMaster* get() const { return master_; }
  tagEcatMaster* operator->() const { return master_; }
  tagEcatObject* object() const { return static_cast<tagEcatObject*>(handle_); }

 private:
  EcatResult result_ = ECAT_E_INVALIDARG;
  void* handle_ = nullptr;
  tagEcatMaster* master_ = nullptr;
};

/* True while the master is being deleted or the library torn down; blocking
 * waits that hold a master give up when it turns true. */
bool creator_master_closing(const tagEcatObject* hMaster);

}  // namespace ravn
