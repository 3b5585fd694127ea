// Shared by the creator's sources: the process-wide registry and the scope
// that keeps a creator alive for the length of one operation.
#pragma once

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
  uint32_t pins = 0;     // scopes and holds on the process-wide creator
  bool closing = false;  // being torn down: no new scope or hold
  bool creating = false; // a process-wide creator is being made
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
