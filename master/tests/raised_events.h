// Records the events a master raises, straight from its object's raise
// callback in the raising thread (cycle or receive thread).
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "ravn/master/master.h"
#include "ravn/master/object.h"

namespace ravn::test {

// Hangs an API object with its raise-event callback on a master and appends whatever arrives to a
// vector. The callback runs while the test thread counts or copies the records, so one mutex
// covers the vector on both sides.
struct RaisedEvent {
  uint32_t code, p1, p2, p3;
};

class RaisedEvents {
 public:
  explicit RaisedEvents(tagEcatMaster* master) : master_(master) {
    EcatObjectCreate(nullptr, nullptr, &object_);
    EcatObjectRegCallback(object_, ECAT_CB_EH_RAISE_EVENT);
    ravn::object_attach<ECAT_CB_EH_RAISE_EVENT>(object_, &RaisedEvents::on_event, this);
    master->object = object_;
  }
  ~RaisedEvents() {
    // The master lets go of the object before it is destroyed, so the master has to outlive the
    // recorder.
    master_->object = nullptr;
    EcatObjectDestroy(object_);
  }
  // The callback holds this recorder's address and the destructor destroys the object, so a copy
  // would destroy it twice.
  RaisedEvents(const RaisedEvents&) = delete;
  RaisedEvents& operator=(const RaisedEvents&) = delete;

  size_t count(uint32_t code) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const RaisedEvent& e : seen_) n += e.code == code ? 1 : 0;
    return n;
  }
  std::vector<RaisedEvent> seen() const {
    // Copies under the lock: a reference would be read while the callback still appends.
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  static EcatResult on_event(void* context, uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3) {
    auto* self = static_cast<RaisedEvents*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->seen_.push_back(RaisedEvent{code, p1, p2, p3});
    return ECAT_S_OK;
  }
  tagEcatMaster* master_;
  tagEcatObject* object_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<RaisedEvent> seen_;
};

}  // namespace ravn::test
