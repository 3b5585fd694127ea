// Helpers the process-image files share, and the cycle's snapshot step.
#pragma once

#include <stdint.h>

#include <atomic>
#include <cstring>

#include "ravn/master/master.h"
#include "ravn/master/process_image.h"

namespace ravn::pi {

// True when [offset, offset + length) lies inside `size` bytes.
inline bool in_range(uint64_t offset, uint64_t length, uint64_t size) { return offset + length <= size; }

// Holds the image lock for a scope (the lock is recursive).
class ImageLock {
 public:
  explicit ImageLock(tagEcatProcessImage* image) : section_(image->lock) { EcatEnterCriticalSection(section_); }
  ~ImageLock() { EcatLeaveCriticalSection(section_); }
  ImageLock(const ImageLock&) = delete;
  ImageLock& operator=(const ImageLock&) = delete;

 private:
  tagEcatCriticalSection* section_;
};

// Frames read the output cycle image without the image lock, so packing a
// frame of n output datagrams costs no lock per datagram. A reader pins the
// image; whoever changes that image or its buffers does so under the image
// lock inside an OutputImageWrite, which waits until no reader is pinned. A
// reader that finds a change at work takes the lock instead of pinning: the
// cycle never waits on a writer's wait.
//
// A reading thread pins in a slot of its own (a process-wide table the
// writers scan), so that unpinning is a plain store: a locked instruction at
// the end of a frame would wait for the frame's stores to drain. Threads
// beyond the table count themselves in outputFetchers instead.
class OutputPin {
 public:
  OutputPin() = default;
  ~OutputPin() { release(); }
  OutputPin(const OutputPin&) = delete;
  OutputPin& operator=(const OutputPin&) = delete;

  void acquire(tagEcatProcessImage* image);
  void release();
  // Pinned in the shared count: a change on this thread must not wait for it.
  bool counted(const tagEcatProcessImage* image) const { return image_ == image && mode_ == Mode::Counted; }
  // Pinned or locked.
  bool holds(const tagEcatProcessImage* image) const { return image_ == image; }
  tagEcatProcessImage* image() const { return image_; }

 private:
  enum class Mode : uint8_t { Slot, Counted, Locked };
  tagEcatProcessImage* image_ = nullptr;
  Mode mode_ = Mode::Slot;
};

// While a frame is packed on this thread, the output reads of its datagrams
// share one pin, released when the frame is done; the fetch is stamped once
// then. A scope opened inside another on the same thread shares the outer pin.
class FramePinScope {
 public:
  FramePinScope();
  ~FramePinScope();
  FramePinScope(const FramePinScope&) = delete;
  FramePinScope& operator=(const FramePinScope&) = delete;

  // Output cycle bytes [offset, offset + length) into `destination`; false
  // when out of range or without image.
  bool copy_outputs(tagEcatProcessImage* image, uint32_t offset, void* destination, uint32_t length) {
    FramePinScope& scope = *active_;
    if (!scope.pin_.holds(image)) scope.take(image);
    if (image->outputCycle == nullptr || !in_range(offset, length, image->outputSize)) return false;
    // Hidden from the optimiser: a length it has bounded (a datagram's) makes
    // it expand the copy into a string instruction far slower than the
    // library's copy.
    asm("" : "+r"(length));
    std::memcpy(destination, image->outputCycle + offset, length);
    scope.fetched_ = true;
    return true;
  }
  // The output cycle image under this frame's pin and its size, the fetch
  // marked; null without one. Valid until the scope ends.
  const uint8_t* outputs(tagEcatProcessImage* image, uint32_t* size) {
    FramePinScope& scope = *active_;
    if (!scope.pin_.holds(image)) scope.take(image);
    *size = image->outputSize;
    if (image->outputCycle != nullptr) scope.fetched_ = true;
    return image->outputCycle;
  }
  bool counted(const tagEcatProcessImage* image) const { return active_->pin_.counted(image); }

 private:
  void take(tagEcatProcessImage* image);
  void stamp();

  OutputPin pin_;
  FramePinScope* outer_;
  FramePinScope* active_;  // this, or the outer scope whose pin is shared
  bool fetched_ = false;
};

// Around every change of the output cycle image or of the image's buffers;
// the caller holds the image lock.
class OutputImageWrite {
 public:
  explicit OutputImageWrite(tagEcatProcessImage* image);
  ~OutputImageWrite();
  OutputImageWrite(const OutputImageWrite&) = delete;
  OutputImageWrite& operator=(const OutputImageWrite&) = delete;

 private:
  tagEcatProcessImage* image_;
};

// Output cycle bytes [offset, offset + length) into `destination`, the
// fetch stamped; false when out of range or without image.
bool fetch_outputs(tagEcatProcessImage* image, uint32_t offset, void* destination, uint32_t length);

// The master's cycle counter; the cycle stores it atomically.
inline uint32_t cycle_counter(tagEcatMaster* master) {
  if (master == nullptr) return 0;
  return std::atomic_ref<uint32_t>(master->cycleCounter).load(std::memory_order_relaxed);
}

// Bytes = given, raised so that every variable of the list fits.
uint32_t covering_bytes(uint32_t given, const tagEcatMasterVarList& list);

// Bit-exact copies, LSB first (bit n is bit n % 8 of byte n / 8). Bits of the
// last touched destination byte beyond the field keep their values.
void bits_get(const uint8_t* image, uint8_t* destination, uint64_t bitSize, uint64_t bitOffset);
void bits_set(uint8_t* image, const uint8_t* source, uint64_t bitSize, uint64_t bitOffset);

// The cycle's snapshot step: under the image lock, advance the snapshot
// counter, run the pending request and drop it when it has ended.
void snapshot_step(tagEcatMaster* master);
// Ends a pending request with `result` (a master whose cycle stops).
void snapshot_abort(tagEcatMaster* master, EcatResult result);

}  // namespace ravn::pi
