// The process image: user and cycle copies per direction, consistent reads
// and writes with nesting counts, forcing, the snapshot task and the ENI
// variable record.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "engine/process_image_internal.h"
#include "ravn/master/eni_desc.h"
#include "ravn/master/error.h"
#include "ravn/master/master.h"
#include "ravn/master/master_pi.h"
#include "ravn/master/osal_drv.h"

namespace {

using ravn::pi::ImageLock;
using ravn::pi::in_range;

// Sleep between two looks at the writer count while EcatProcessImageDoneWriteOutputs waits for the
// other writers: 10 microseconds.
constexpr uint64_t kWriterPollNs = 10'000;
// Sleep between two looks at the pins while a change of the output cycle image waits for its
// readers: 2 microseconds.
constexpr uint64_t kPinPollNs = 2'000;

// 0 exactly one cycle since `previous`, 528 more, 544 none.
EcatResult access_result(uint32_t previous, uint32_t current) {
  // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFFF to 0 gives 1 cycle.
  const uint32_t cycles = current - previous;
  if (cycles == 0) return ECAT_S_PI_ACCESS_TOO_EARLY;
  return cycles == 1 ? ECAT_S_OK : ECAT_S_PI_ACCESS_TOO_LATE;
}

// One direction's buffers.
struct Direction {
  // The side the application reads and writes between a start and a done call.
  uint8_t* user;
  // The side exchanged with the frames; data moves between it and the user copy as a whole image.
  uint8_t* cycle;
  uint8_t* forced;
  // A set bit means the same bit of `forced` replaces the real value.
  uint8_t* mask;
  // A pointer into the image, unlike `size`, so that forcing can be switched on or off through
  // this struct.
  uint8_t* forcing;
  uint32_t size;
};

// The pointers are copied out of the image, so the result is good only while the caller holds the
// image lock.
Direction inputs(tagEcatProcessImage* image) {
  return {image->inputUser,      image->inputCycle,    image->forcedInputs,
          image->inputForceMask, &image->inputForcing, image->inputSize};
}

Direction outputs(tagEcatProcessImage* image) {
  return {image->outputUser,      image->outputCycle,    image->forcedOutputs,
          image->outputForceMask, &image->outputForcing, image->outputSize};
}

// dst byte := (src AND NOT mask) OR (forced AND mask), only where mask != 0.
void apply_forced(uint8_t* dst, const uint8_t* src, const uint8_t* forced, const uint8_t* mask, uint32_t length) {
  // Bytes with an empty mask are left as they are, not copied from src, so src has to be in dst
  // already or be meant to differ there. Example: src 0x0F, mask 0x3C and forced 0x28 give 0x03 |
  // 0x28 = 0x2B.
  for (uint32_t i = 0; i < length; ++i)
    if (mask[i] != 0) dst[i] = static_cast<uint8_t>((src[i] & ~mask[i]) | (forced[i] & mask[i]));
}

// Thirty-two bytes as one value: the byte loop below is vectorised only at
// -O3 (it would need a run-time overlap check), so the default -O2 build
// merges lane by lane through these instead. On x86-64 the merge comes twice,
// for AVX2 and for the baseline, and the library takes the one the processor
// runs when it loads (not under ThreadSanitizer, whose runtime is not yet set up
// when the loader calls the chooser, so the program would crash at its start).
using Lane = uint64_t __attribute__((vector_size(32)));

#if defined(__x86_64__) && defined(__ELF__) && !defined(__SANITIZE_THREAD__)
#define RAVN_MERGE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define RAVN_MERGE_CLONES
#endif

// dst := (values AND mask) OR (dst AND NOT mask); a NULL mask takes every bit.
RAVN_MERGE_CLONES void merge(uint8_t* dst, const uint8_t* values, const uint8_t* mask, uint32_t length) {
  // With no mask this is a plain copy, so values and dst must not overlap.
  if (mask == nullptr) {
    std::memcpy(dst, values, length);
    return;
  }
  uint32_t i = 0;
  // i never passes length, so the subtraction cannot wrap, which i + 32 <= length could do near
  // the top of the range.
  for (; length - i >= sizeof(Lane); i += sizeof(Lane)) {
    Lane d, v, m;
    // Loaded and stored through memcpy because dst + i, values and mask may have any alignment; a
    // direct Lane access would assume 32 bytes.
    std::memcpy(&d, dst + i, sizeof d);
    std::memcpy(&v, values + i, sizeof v);
    std::memcpy(&m, mask + i, sizeof m);
    d = (v & m) | (d & ~m);
    std::memcpy(dst + i, &d, sizeof d);
  }
  // The rest of fewer than 32 bytes: for length 70 the lanes cover bytes 0 to 63 and this loop the
  // last 6.
  for (; i < length; ++i) dst[i] = static_cast<uint8_t>((values[i] & mask[i]) | (dst[i] & ~mask[i]));
}

#undef RAVN_MERGE_CLONES

// False for a length of 0, so an empty image counts as having nothing forced.
bool any_set(const uint8_t* bytes, uint32_t length) {
  return std::any_of(bytes, bytes + length, [](uint8_t b) { return b != 0; });
}

// Null for an image that was never tied to a master.
tagEcatDriver* driver_of(const tagEcatProcessImage* image) {
  return image->master != nullptr ? image->master->driver : nullptr;
}

// An image buffer, zeroed, on a cache line of its own: copies between two
// of them, or to a caller's aligned buffer, then run at the copy's best
// speed (one side 16 bytes off a line costs about a third more per 4 KiB,
// and a destination 16 to 48 bytes above its source modulo a page up to 3.5
// times). Freed with free_buffer.
uint8_t* new_buffer(uint32_t size) {
  constexpr size_t kLine = 64;
  // aligned_alloc wants a multiple of the alignment, so the size is rounded up: 0 and 1 give 64
  // bytes, 65 gives 128. The minimum of one line also gives a zero-size image a real buffer.
  const size_t bytes = (std::max<size_t>(size, 1) + kLine - 1) / kLine * kLine;
  void* buffer = std::aligned_alloc(kLine, bytes);
  // Clears the padding as well. A new image must start with zero outputs and empty force masks.
  if (buffer != nullptr) std::memset(buffer, 0, bytes);
  return static_cast<uint8_t*>(buffer);
}
void free_buffer(uint8_t* buffer) { std::free(buffer); }

// Leaves null pointers and sizes of 0, which the entry points test before they touch a buffer.
// Other threads must be kept out by the caller, through the lock and an OutputImageWrite or
// because none is left.
void free_buffers(tagEcatProcessImage* image) {
  for (uint8_t** buffer : {&image->inputUser, &image->outputUser, &image->inputCycle, &image->outputCycle,
                           &image->forcedInputs, &image->forcedOutputs, &image->inputForceMask,
                           &image->outputForceMask}) {
    free_buffer(*buffer);
    *buffer = nullptr;
  }
  image->inputSize = 0;
  image->outputSize = 0;
}

// Starts the counts and cycle stamps afresh for new buffers. outputFetchers and outputWriters are
// left out on purpose: the callers hold an OutputImageWrite meanwhile, and zeroing its count would
// make its destructor wrap below zero.
void reset_state(tagEcatProcessImage* image) {
  image->inputForcing = 0;
  image->outputForcing = 0;
  image->writers = 0;
  image->readers = 0;
  image->lastOutputWrite = 0;
  image->lastInputRead = 0;
  image->lastOutputFetch = 0;
  image->lastInputUpdate = 0;
}

// Cycle image -> user copy for the first reader; the access result of the read.
EcatResult take_inputs(tagEcatProcessImage* image) {
  // The whole image is copied, so the user copy holds one cycle and later updates do not disturb
  // it.
  if (image->inputSize != 0) std::memcpy(image->inputUser, image->inputCycle, image->inputSize);
  const uint32_t previous = image->lastInputRead;
  // The stamp is the cycle of the data, not of the call. If the last read saw cycle 7 and the data
  // is now from cycle 10, the difference of 3 means too late; a second read before the next update
  // gives 0, too early.
  image->lastInputRead = image->lastInputUpdate;
  return access_result(previous, image->lastInputRead);
}

void hand_out(uint8_t* buffer, uint32_t size, uint8_t** outBuffer, uint32_t* outSize) {
  if (outBuffer != nullptr) *outBuffer = buffer;
  if (outSize != nullptr) *outSize = size;
}

// A writer sees the forced values in its user copy.
void show_forced_outputs(tagEcatProcessImage* image) {
  // Only bytes with a forced bit are touched; the others keep what the user copy holds.
  if (image->outputForcing && image->outputSize != 0)
    apply_forced(image->outputUser, image->outputCycle, image->forcedOutputs, image->outputForceMask,
                 image->outputSize);
}

// Data into the user copy; nothing of a nested writer's data is lost.
void take_data(tagEcatProcessImage* image, const uint8_t* data, uint32_t length) {
  // Data starts at offset 0, and anything beyond the image size is dropped without an error. A
  // shorter block leaves the rest of the user copy as it was.
  if (data != nullptr && length != 0 && image->outputUser != nullptr)
    std::memcpy(image->outputUser, data, std::min(length, image->outputSize));
}

// User copy -> cycle image with the forced bits on top.
EcatResult publish(tagEcatProcessImage* image, bool stamped) {
  EcatResult result = ECAT_S_OK;
  // Only writes that bring data of their own move lastOutputWrite. Other publishes leave the stamp
  // alone and report ECAT_S_OK.
  if (stamped) {
    const uint32_t previous = image->lastOutputWrite;
    image->lastOutputWrite = ravn::pi::cycle_counter(image->master);
    result = access_result(previous, image->lastOutputWrite);
  }
  if (image->outputSize != 0) {
    // Waits until no frame has the cycle image pinned. It covers both the copy and the forcing
    // below, so no frame can pick up the real value of a forced bit in between.
    ravn::pi::OutputImageWrite change(image);
    std::memcpy(image->outputCycle, image->outputUser, image->outputSize);
    if (image->outputForcing)
      apply_forced(image->outputCycle, image->outputUser, image->forcedOutputs, image->outputForceMask,
                   image->outputSize);
  }
  return result;
}

// Bit range [p, p + n) as byte range of `size`; false beyond it.
bool byte_range(uint32_t bitOffset, uint32_t bitCount, uint32_t size, uint32_t* first, uint32_t* count) {
  // The +7 rounds up to the byte after the last bit. For offset 10, 8 bits and size 3, end is (18
  // + 7) / 8 = 3, so first is 1, count is 2 and the range just fits. The two results are set even
  // when the answer is false.
  const uint64_t end = (uint64_t{bitOffset} + bitCount + 7) / 8;
  *first = bitOffset / 8;
  *count = static_cast<uint32_t>(end - *first);
  return end <= size;
}

EcatResult force_value(tagEcatProcessImage* image, uint32_t bitOffset, const uint8_t* values, uint32_t bitCount,
                       bool output) {
  // Forces up to 64 bits at any bit offset: the bits are turned into a byte range with a mask,
  // remembered as forced, and put into effect at once.
  if (image == nullptr || values == nullptr) return ECAT_E_INVALIDPOINTER;
  if (bitCount < 1 || bitCount > 64) return ECAT_E_INVALIDARG;
  // Mask and values over at most nine bytes, built bit-exact so every count
  // works at every offset.
  uint8_t mask[9] = {};
  uint8_t shifted[9] = {};
  const uint8_t ones[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Only the offset inside the first byte matters here. For bitOffset 13 and 6 bits, the shift is
  // 5, so the mask becomes 0xE0, 0x07 and starts at byte 1.
  ravn::pi::bits_set(mask, ones, bitCount, bitOffset % 8);
  ravn::pi::bits_set(shifted, values, bitCount, bitOffset % 8);
  const uint32_t first = bitOffset / 8;
  // At most (7 + 64 + 7) / 8 = 9 bytes, the size of the two arrays.
  const auto count = static_cast<uint32_t>((uint64_t{bitOffset % 8} + bitCount + 7) / 8);
  // Held over saving and applying, so no update of the image falls between the two. The functions
  // called take it again.
  ImageLock lock(image);
  // Saving comes first because it checks the range: a field outside the image is refused before
  // any data changes.
  const EcatResult r = EcatProcessImageSaveForcedValues(image, first, shifted, mask, count, output ? 1 : 0);
  if (r != ECAT_S_OK) return r;
  // An output goes the way of a normal write and is published unless another writer is still open.
  // An input is patched straight into the cycle image.
  const uint8_t applied = output ? EcatProcessImageSetOutputs(image, first, shifted, mask, count)
                                 : EcatProcessImageForceInputs(image, first, shifted, mask, count);
  return applied ? ECAT_S_OK : ECAT_E_INVALIDARG;
}

EcatResult mask_copy(tagEcatProcessImage* image, bool output, uint8_t* destination, uint32_t* length) {
  if (image == nullptr || destination == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  ImageLock lock(image);
  const Direction d = output ? outputs(image) : inputs(image);
  // *length is the room on entry and the number of bytes copied on return. A buffer smaller than
  // the image gets the front part of the mask without an error.
  const uint32_t n = std::min(*length, d.size);
  if (n != 0) std::memcpy(destination, d.mask, n);
  *length = n;
  return ECAT_S_OK;
}

// Bit by bit, LSB first; bits of dst outside the field keep their values.
void copy_bits(uint8_t* dst, uint64_t dstBit, const uint8_t* src, uint64_t srcBit, uint64_t count) {
  // Bit n is bit n % 8 of byte n / 8 on both sides. Copying from srcBit 10 to dstBit 0 therefore
  // moves bit 2 of byte 1 to bit 0 of byte 0. The caller answers for the ranges, and both buffers
  // must be distinct.
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t to = dstBit + i;
    const uint64_t from = srcBit + i;
    const auto bit = static_cast<uint8_t>(1u << (to % 8));
    if ((src[from / 8] >> (from % 8)) & 1u)
      dst[to / 8] = static_cast<uint8_t>(dst[to / 8] | bit);
    else
      dst[to / 8] = static_cast<uint8_t>(dst[to / 8] & ~bit);
  }
}

char* copy_text(const char* text) {
  // Includes the terminating zero, so the copy is a complete string.
  const size_t length = std::strlen(text) + 1;
  if (length > UINT32_MAX) return nullptr;
  // Comes from EcatMalloc and has to go back through EcatFree, as EcatVariableDestroy does.
  auto* copy = static_cast<char*>(EcatMalloc(static_cast<uint32_t>(length)));
  if (copy != nullptr) std::memcpy(copy, text, length);
  return copy;
}

}  // namespace

namespace ravn::pi {

namespace {

// The outermost FramePinScope of this thread, or null outside a frame. Output fetches find the
// frame's pin through it.
thread_local FramePinScope* t_frame = nullptr;

// The count is a plain field of the image, so atomic access has to go through a reference like
// this one wherever other threads may be at it. The same holds for the writers below.
std::atomic_ref<uint32_t> fetchers(tagEcatProcessImage* image) { return std::atomic_ref<uint32_t>(image->outputFetchers); }
std::atomic_ref<uint32_t> writers(tagEcatProcessImage* image) { return std::atomic_ref<uint32_t>(image->outputWriters); }

void stamp_fetch(tagEcatProcessImage* image) {
  // Relaxed is enough: the stamp is a lone number and no other data is published through it.
  std::atomic_ref<uint32_t>(image->lastOutputFetch)
      .store(ravn::pi::cycle_counter(image->master), std::memory_order_relaxed);
}

// The reading threads' pin slots: the image a thread has pinned, or none.
// A slot is claimed by a thread's first pin and given back when it ends.
constexpr uint32_t kPinSlots = 64;
// A slot holds one image at a time. A thread that needs a second pin at once uses the shared count
// for it.
std::atomic<tagEcatProcessImage*> g_pinned[kPinSlots];
// True while a living thread owns the slot. It is separate from the pin, since an owner usually
// has nothing pinned.
std::atomic<bool> g_claimed[kPinSlots];
// Slots at or above it were never claimed: writers scan below it only. A
// reader raises it before its first pin (both sequentially consistent), so a
// writer that reads it too low started before that pin, and the reader then
// sees the writer and takes the lock instead.
std::atomic<uint32_t> g_slotsInUse{0};
constexpr int32_t kNoSlot = -1;
// Also set after a search that found no free slot, so the thread does not scan the table again at
// each pin.
constexpr int32_t kSlotsFull = -2;
thread_local int32_t t_slot = kNoSlot;

// Exit handlers may still pin after this ran on the main thread: they count
// in the shared count then, the slot being another thread's to claim.
struct SlotReturn {
  ~SlotReturn() {
    // Release order lets the next owner, which claims with acquire, see the slot as this thread
    // left it.
    if (t_slot >= 0) g_claimed[t_slot].store(false, std::memory_order_release);
    t_slot = kSlotsFull;
  }
};

// Finds the calling thread's slot and claims one on first use. Null means the thread has to use
// the shared count, which it then does for the rest of its life.
std::atomic<tagEcatProcessImage*>* own_slot() {
  if (t_slot >= 0) return &g_pinned[t_slot];
  if (t_slot == kSlotsFull) return nullptr;
  // Set before the search, so that a search without success leaves the right answer behind.
  t_slot = kSlotsFull;
  for (uint32_t i = 0; i < kPinSlots; ++i) {
    bool expected = false;
    // The exchange lets exactly one thread take a free slot when several try at once.
    if (g_claimed[i].compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      uint32_t inUse = g_slotsInUse.load();
      // Raises the limit to at least i + 1 and never lowers it. A failed exchange reloads inUse,
      // so the loop also ends when another thread has raised it far enough.
      while (inUse < i + 1 && !g_slotsInUse.compare_exchange_weak(inUse, i + 1)) {
      }
      t_slot = static_cast<int32_t>(i);
      // Constructed here, on the first claim, so its destructor runs at thread end only for
      // threads that own a slot.
      thread_local SlotReturn giveBack;
      (void)giveBack;
      return &g_pinned[i];
    }
  }
  return nullptr;
}

// True while another thread's slot pins the image.
bool pinned_elsewhere(const tagEcatProcessImage* image) {
  // Scanning up to this limit keeps a writer from looking at all 64 slots when few threads ever
  // fetch outputs.
  const uint32_t inUse = g_slotsInUse.load(std::memory_order_seq_cst);
  // A writer that waited for a pin of its own thread would wait forever, so that slot is passed
  // over.
  const int32_t own = t_slot;
  for (uint32_t i = 0; i < inUse; ++i)
    if (static_cast<int32_t>(i) != own && g_pinned[i].load(std::memory_order_seq_cst) == image) return true;
  return false;
}

}  // namespace

// Holds the output cycle image still for reading, cheaply if no change is under way: through the
// thread's slot, through the shared count if the slot is taken or missing, and through the image
// lock if a writer is active. mode_ records which, for release.
void OutputPin::acquire(tagEcatProcessImage* image) {
  // A repeated call for the same image costs nothing, so one pin serves all copies of a frame.
  if (image_ == image) return;
  release();
  image_ = image;
  // Pinned first, then the writers looked at: a change that starts meanwhile
  // sees this pin and waits for it (both sides sequentially consistent).
  std::atomic<tagEcatProcessImage*>* slot = own_slot();
  // A filled slot means another pin of this thread is in force. Overwriting it would drop that
  // pin's protection.
  if (slot != nullptr && slot->load(std::memory_order_relaxed) == nullptr) {
    slot->store(image, std::memory_order_seq_cst);
    mode_ = Mode::Slot;
    if (writers(image).load(std::memory_order_seq_cst) == 0) return;
    // The pin must be withdrawn before the lock is taken: the writer holds the lock and waits for
    // the pins to go, so keeping it would block both threads for good.
    slot->store(nullptr, std::memory_order_release);
  } else {
    fetchers(image).fetch_add(1, std::memory_order_seq_cst);
    mode_ = Mode::Counted;
    if (writers(image).load(std::memory_order_seq_cst) == 0) return;
    // The same withdrawal for the shared count, for the same reason.
    fetchers(image).fetch_sub(1, std::memory_order_release);
  }
  // Changes of the output cycle image are made with this lock held, so once it is obtained the
  // change seen above is finished and no new one can begin.
  EcatEnterCriticalSection(image->lock);
  mode_ = Mode::Locked;
}

// Undoes exactly what acquire did. Doing nothing without an image makes a second call harmless.
// The release stores tell a waiting writer that the copying is finished.
void OutputPin::release() {
  if (image_ == nullptr) return;
  switch (mode_) {
    case Mode::Slot:
      g_pinned[t_slot].store(nullptr, std::memory_order_release);
      break;
    case Mode::Counted:
      fetchers(image_).fetch_sub(1, std::memory_order_release);
      break;
    case Mode::Locked:
      EcatLeaveCriticalSection(image_->lock);
      break;
  }
  image_ = nullptr;
}

// Scopes may nest on a thread; only the outermost becomes t_frame and owns the pin. An inner one
// refers to it through active_ and changes nothing.
FramePinScope::FramePinScope() : outer_(t_frame), active_(t_frame != nullptr ? t_frame : this) {
  if (active_ == this) t_frame = this;
}

FramePinScope::~FramePinScope() {
  // An inner scope must not release the pin, because the outer one is still copying.
  if (active_ != this) return;
  t_frame = outer_;
  stamp();
  pin_.release();
}

void FramePinScope::take(tagEcatProcessImage* image) {
  // Stamps the image held so far before the pin may move to another one, after which it could no
  // longer be reached.
  stamp();
  pin_.acquire(image);
}

// The image is still held: its record cannot be made anew under the stamp.
void FramePinScope::stamp() {
  if (fetched_ && pin_.image() != nullptr) stamp_fetch(pin_.image());
  // Cleared so that the fetches under one pin are stamped once and not again at the end of the
  // scope.
  fetched_ = false;
}

OutputImageWrite::OutputImageWrite(tagEcatProcessImage* image) : image_(image) {
  // Announced first, pins looked at afterwards: the mirror image of OutputPin::acquire. Each side
  // writes its own mark before it reads the other's, so at least one of them notices. With weaker
  // ordering both could miss each other, and a frame would copy half-changed outputs.
  writers(image).fetch_add(1, std::memory_order_seq_cst);
  // A pin this very thread holds is not waited for.
  const uint32_t own = t_frame != nullptr && t_frame->counted(image) ? 1 : 0;
  // A reader holds its pin for one frame's copies. Sleeping, not spinning:
  // a writer of higher real-time priority on the reader's CPU would starve it.
  while (fetchers(image).load(std::memory_order_seq_cst) > own || pinned_elsewhere(image))
    EcatTimerNsSleep(kPinPollNs);
}

// Release order makes the changed bytes visible to a reader that then finds the count at zero and
// copies without the lock.
OutputImageWrite::~OutputImageWrite() { writers(image_).fetch_sub(1, std::memory_order_release); }

bool fetch_outputs(tagEcatProcessImage* image, uint32_t offset, void* destination, uint32_t length) {
  // Inside a frame the copy goes through the frame's own pin, so all its output fetches need only
  // one acquire.
  if (t_frame != nullptr) return t_frame->copy_outputs(image, offset, destination, length);
  OutputPin pin;
  pin.acquire(image);
  // Tested after the pin is held; before that, the buffer and size could be exchanged by a new
  // image.
  if (image->outputCycle == nullptr || !in_range(offset, length, image->outputSize)) return false;
  std::memcpy(destination, image->outputCycle + offset, length);
  // Still pinned here, so the stamp lands on the image the bytes came from.
  stamp_fetch(image);
  return true;
}

// Packs the field to the start of the destination: its first bit becomes bit 0 of byte 0.
void bits_get(const uint8_t* image, uint8_t* destination, uint64_t bitSize, uint64_t bitOffset) {
  copy_bits(destination, 0, image, bitOffset, bitSize);
}

// The reverse direction: bit 0 of the source lands at bitOffset, and neighbouring image bits stay.
void bits_set(uint8_t* image, const uint8_t* source, uint64_t bitSize, uint64_t bitOffset) {
  copy_bits(image, bitOffset, source, 0, bitSize);
}

void snapshot_step(tagEcatMaster* master) {
  ImageLock lock(&master->processImage);
  // Counts every call, with or without a request, as the snapshot task tells cycles apart by this
  // number.
  ++master->snapshotCounter;
  if (!master->snapshotRequest || master->snapshotTask == nullptr) return;
  // Any answer other than ECAT_S_SYNC_NEEDED ends the request, errors included. The pointer is
  // dropped under the lock, so the task is not touched from here again.
  if (EcatSnapshotProcessTask(master, master->snapshotTask) != ECAT_S_SYNC_NEEDED) {
    master->snapshotRequest = 0;
    master->snapshotTask = nullptr;
  }
}

void snapshot_abort(tagEcatMaster* master, EcatResult result) {
  ImageLock lock(&master->processImage);
  // The result is stored before the request is cleared, and both happen under one lock, so whoever
  // looks under that lock finds them together.
  if (master->snapshotTask != nullptr) master->snapshotTask->result = result;
  master->snapshotRequest = 0;
  master->snapshotTask = nullptr;
}

}  // namespace ravn::pi

extern "C" {

// Prepares the record and its lock but no buffers; those come from
// EcatProcessImageCreateProcessImage.
RAVN_EXPORT EcatResult EcatProcessImageCreate(tagEcatProcessImage* image) {
  if (image == nullptr) return ECAT_E_INVALIDPOINTER;
  // Overwrites every field without freeing any, so it must not be run on an image that already has
  // buffers or a lock.
  std::memset(image, 0, sizeof(*image));
  EcatInitializeCriticalSection(&image->lock, ECAT_PI_LOCK_NAME);
  return image->lock != nullptr ? ECAT_S_OK : ECAT_E_OUTOFMEMORY;
}

RAVN_EXPORT EcatResult EcatProcessImageDestroy(tagEcatProcessImage* image) {
  if (image == nullptr) return ECAT_E_INVALIDPOINTER;
  // No lock is taken here and the lock itself is deleted next, so all other users of the image
  // must be finished before this call.
  free_buffers(image);
  if (image->lock != nullptr) EcatDeleteCriticalSection(image->lock);
  image->lock = nullptr;
  return ECAT_S_OK;
}

RAVN_EXPORT uint8_t EcatProcessImageCreateProcessImage(tagEcatProcessImage* image, uint32_t inputSize,
                                                       uint32_t outputSize) {
  // Checked before anything is allocated. Exactly ECAT_PI_MAX_SIZE is still accepted.
  if (image == nullptr || inputSize > ECAT_PI_MAX_SIZE || outputSize > ECAT_PI_MAX_SIZE) return 0;
  // Every buffer exists even for a size of 0, so no access meets a NULL.
  const uint32_t sizes[8] = {inputSize, outputSize, inputSize, outputSize,
                             inputSize, outputSize, inputSize, outputSize};
  uint8_t* made[8] = {};
  // All eight buffers are obtained before the old image is touched and outside the lock: a failure
  // leaves the old image working, and other threads are not held up by the allocation.
  for (uint32_t i = 0; i < 8; ++i) {
    made[i] = new_buffer(sizes[i]);
    if (made[i] == nullptr) {
      // Frees those made so far; the rest of the array is null, which free accepts.
      for (uint8_t* buffer : made) free_buffer(buffer);
      return 0;
    }
  }
  ImageLock lock(image);
  // Waits for frames that are still copying from the old output buffer, which the next line frees.
  ravn::pi::OutputImageWrite change(image);
  free_buffers(image);
  // Follows the order of the sizes array: even places are inputs, odd ones outputs. Changing one
  // list without the other would give buffers of the wrong length.
  image->inputUser = made[0];
  image->outputUser = made[1];
  image->inputCycle = made[2];
  image->outputCycle = made[3];
  image->forcedInputs = made[4];
  image->forcedOutputs = made[5];
  image->inputForceMask = made[6];
  image->outputForceMask = made[7];
  image->inputSize = inputSize;
  image->outputSize = outputSize;
  // Old forcing goes with the old masks, and open reads and writes no longer count.
  reset_state(image);
  return 1;
}

RAVN_EXPORT EcatResult EcatProcessImageCheckSize(tagEcatProcessImage* image) {
  if (image == nullptr) return ECAT_E_INVALIDPOINTER;
  return image->inputSize > ECAT_PI_MAX_SIZE || image->outputSize > ECAT_PI_MAX_SIZE ? ECAT_E_PI_REGION_OUTSIDE
                                                                                     : ECAT_S_OK;
}

// Frees the buffers but keeps the lock, so the image can be made anew afterwards. Until then its
// sizes are 0.
RAVN_EXPORT EcatResult EcatProcessImageDeleteProcessImage(tagEcatProcessImage* image) {
  if (image == nullptr) return ECAT_E_INVALIDPOINTER;
  ImageLock lock(image);
  ravn::pi::OutputImageWrite change(image);
  free_buffers(image);
  reset_state(image);
  return ECAT_S_OK;
}

// ---- copies --------------------------------------------------------------------

RAVN_EXPORT uint8_t EcatProcessImageGetInputs(tagEcatProcessImage* image, uint32_t offset, void* destination,
                                              uint32_t length, uint8_t fromCycle) {
  if (image == nullptr || destination == nullptr) return 0;
  ImageLock lock(image);
  // One test of inputCycle stands for both buffers, as all eight are made and freed together.
  if (image->inputCycle == nullptr || !in_range(offset, length, image->inputSize)) return 0;
  // The user copy shows the cycle last taken by a read, the cycle image the latest one received.
  std::memcpy(destination, (fromCycle ? image->inputCycle : image->inputUser) + offset, length);
  return 1;
}

RAVN_EXPORT uint8_t EcatProcessImageSetInputs(tagEcatProcessImage* image, uint32_t offset, const void* data,
                                              uint32_t length) {
  if (image == nullptr || data == nullptr) return 0;
  ImageLock lock(image);
  if (image->inputCycle == nullptr || !in_range(offset, length, image->inputSize)) return 0;
  // The real data goes in first and the forced bits are laid over it under the same lock, so
  // readers see only the forced result. Unforced bits in a masked byte come from the new data.
  std::memcpy(image->inputCycle + offset, data, length);
  if (image->inputForcing)
    apply_forced(image->inputCycle + offset, static_cast<const uint8_t*>(data), image->forcedInputs + offset,
                 image->inputForceMask + offset, length);
  // Read without the lock by callers that only wait for a new cycle.
  std::atomic_ref<uint32_t>(image->lastInputUpdate).store(ravn::pi::cycle_counter(image->master), std::memory_order_release);
  return 1;
}

RAVN_EXPORT uint8_t EcatProcessImageGetOutputs(tagEcatProcessImage* image, uint32_t offset, void* destination,
                                               uint32_t length, uint8_t fromCycle) {
  if (image == nullptr || destination == nullptr) return 0;
  // The cycle image is read under a pin, so frames do not queue for the lock while nobody is
  // changing the outputs.
  if (fromCycle) return ravn::pi::fetch_outputs(image, offset, destination, length) ? 1 : 0;
  // The user copy is guarded by the lock alone; pins cover only the cycle image.
  ImageLock lock(image);
  if (image->outputUser == nullptr || !in_range(offset, length, image->outputSize)) return 0;
  std::memcpy(destination, image->outputUser + offset, length);
  return 1;
}

RAVN_EXPORT uint8_t EcatProcessImageSetOutputs(tagEcatProcessImage* image, uint32_t offset, const uint8_t* values,
                                               const uint8_t* mask, uint32_t length) {
  if (image == nullptr || values == nullptr) return 0;
  // One lock over start, merge and done: two writers never mix in the user copy.
  ImageLock lock(image);
  if (image->outputUser == nullptr || !in_range(offset, length, image->outputSize)) return 0;
  uint8_t* user = nullptr;
  // Opens a write like an application would. The call counts as one more writer, which the done
  // call below takes back.
  EcatProcessImageStartWriteOutputs(image, &user, nullptr);
  merge(user + offset, values, mask, length);
  // No data is passed because the merge already placed it, so the write is published without a new
  // lastOutputWrite. If another writer is still open, the bytes stay in the user copy until that
  // one finishes. Wait is 0, since sleeping with the lock held would keep that writer from
  // finishing.
  EcatProcessImageDoneWriteOutputs(image, nullptr, 0, 0);
  return 1;
}

// ---- consistent reads and writes -------------------------------------------------

RAVN_EXPORT EcatResult EcatProcessImageStartReadInputs(tagEcatProcessImage* image, uint8_t** buffer,
                                                       uint32_t* size) {
  if (image == nullptr) return ECAT_E_INVALIDPOINTER;
  ImageLock lock(image);
  EcatResult result = ECAT_S_PI_ACCESS_TOO_EARLY;
  // Only the first reader refreshes the copy, so nested readers all see the same cycle and get the
  // too-early code. The buffer is used after the lock is gone, which is why each start needs its
  // done.
  if (image->readers++ == 0) result = take_inputs(image);
  hand_out(image->inputUser, image->inputSize, buffer, size);
  return result;
}

RAVN_EXPORT EcatResult EcatProcessImageDoneReadInputs(tagEcatProcessImage* image) {
  if (image == nullptr) return ECAT_E_INVALIDPOINTER;
  ImageLock lock(image);
  // A done without a start is ignored; going below zero would wrap and block refreshing.
  if (image->readers > 0) --image->readers;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatProcessImageStartReadInputsEx(tagEcatProcessImage* image, uint8_t** buffer,
                                                         uint32_t* size) {
  if (image == nullptr) return ECAT_E_INVALIDPOINTER;
  ImageLock lock(image);
  // Refreshes on every call and keeps no count. It can therefore change the user copy under a
  // reader that is between start and done.
  const EcatResult result = take_inputs(image);
  hand_out(image->inputUser, image->inputSize, buffer, size);
  return result;
}

// Nothing to take back, as the start call of this pair counts nothing.
RAVN_EXPORT EcatResult EcatProcessImageDoneReadInputsEx(tagEcatProcessImage* /*image*/) { return ECAT_S_OK; }

// Opens a counted write. The caller may fill the buffer without the lock, and the cycle image
// stays unchanged until the last writer is done.
RAVN_EXPORT EcatResult EcatProcessImageStartWriteOutputs(tagEcatProcessImage* image, uint8_t** buffer,
                                                         uint32_t* size) {
  if (image == nullptr) return ECAT_E_INVALIDPOINTER;
  ImageLock lock(image);
  show_forced_outputs(image);
  hand_out(image->outputUser, image->outputSize, buffer, size);
  ++image->writers;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatProcessImageDoneWriteOutputs(tagEcatProcessImage* image, const uint8_t* data,
                                                        uint32_t length, uint8_t wait) {
  if (image == nullptr) return ECAT_E_INVALIDPOINTER;
  // Entered and left by hand, because the waiting loop below has to give the lock up in between.
  EcatEnterCriticalSection(image->lock);
  // The own count is taken back before waiting; two writers that both wait would otherwise wait
  // for each other forever. A waiting caller must not hold the image lock itself, or the others
  // could not finish.
  if (image->writers > 0) --image->writers;
  // The other writers finish with the lock free.
  while (wait == 1 && image->writers > 0) {
    EcatLeaveCriticalSection(image->lock);
    EcatTimerNsSleep(kWriterPollNs);
    EcatEnterCriticalSection(image->lock);
  }
  // Taken after the wait, so this writer's data lies on top of what the others wrote.
  take_data(image, data, length);
  EcatResult result = ECAT_S_OK;
  // With writers still open nothing reaches the cycle image; the last one to finish publishes the
  // work of all.
  if (image->writers == 0) {
    const EcatResult access = publish(image, data != nullptr && length != 0);
    // A call with length 0 reports ECAT_S_OK whatever the timing; only writes with a length get
    // the early or late code.
    if (length != 0) result = access;
  }
  EcatLeaveCriticalSection(image->lock);
  return result;
}

// The uncounted form: it shows forced values and hands out the buffer, but does not hold back the
// publishing of other writers.
RAVN_EXPORT EcatResult EcatProcessImageStartWriteOutputsEx(tagEcatProcessImage* image, uint8_t** buffer,
                                                           uint32_t* size) {
  if (image == nullptr) return ECAT_E_INVALIDPOINTER;
  ImageLock lock(image);
  show_forced_outputs(image);
  hand_out(image->outputUser, image->outputSize, buffer, size);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatProcessImageDoneWriteOutputsEx(tagEcatProcessImage* image, const uint8_t* data,
                                                          uint32_t length, uint8_t /*wait*/) {
  if (image == nullptr) return ECAT_E_INVALIDPOINTER;
  ImageLock lock(image);
  take_data(image, data, length);
  // Publishes at once, even when counted writers are still open, so their unfinished bytes in the
  // user copy go out too.
  const EcatResult access = publish(image, data != nullptr && length != 0);
  return length != 0 ? access : ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatProcessImageReadInputsShadow(tagEcatProcessImage* image, uint8_t** buffer,
                                                        uint32_t* size) {
  if (image == nullptr || buffer == nullptr || size == nullptr) return ECAT_E_INVALIDPOINTER;
  // Hands out the live input cycle image without a copy or a reader count, so its bytes may change
  // from one cycle to the next and the address ends with the buffers.
  hand_out(image->inputCycle, image->inputSize, buffer, size);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatProcessImageReadOutputsShadow(tagEcatProcessImage* image, uint8_t** buffer,
                                                         uint32_t* size) {
  if (image == nullptr || buffer == nullptr || size == nullptr) return ECAT_E_INVALIDARG;
  // The same for the outputs. No pin is held once this returns.
  hand_out(image->outputCycle, image->outputSize, buffer, size);
  return ECAT_S_OK;
}

// ---- forcing --------------------------------------------------------------------------

RAVN_EXPORT EcatResult EcatProcessImageForceInput(tagEcatProcessImage* image, uint32_t bitOffset,
                                                  const uint8_t* values, uint32_t bitCount) {
  return force_value(image, bitOffset, values, bitCount, false);
}

RAVN_EXPORT EcatResult EcatProcessImageForceOutput(tagEcatProcessImage* image, uint32_t bitOffset,
                                                   const uint8_t* values, uint32_t bitCount) {
  return force_value(image, bitOffset, values, bitCount, true);
}

// Changes the present cycle only. What keeps a forced input in place is the record made by
// EcatProcessImageSaveForcedValues, which EcatProcessImageSetInputs lays over each new block of
// data.
RAVN_EXPORT uint8_t EcatProcessImageForceInputs(tagEcatProcessImage* image, uint32_t offset, const uint8_t* values,
                                                const uint8_t* mask, uint32_t length) {
  if (image == nullptr || values == nullptr) return 0;
  ImageLock lock(image);
  if (image->inputCycle == nullptr || !in_range(offset, length, image->inputSize)) return 0;
  merge(image->inputCycle + offset, values, mask, length);
  return 1;
}

RAVN_EXPORT EcatResult EcatProcessImageSaveForcedValues(tagEcatProcessImage* image, uint32_t offset,
                                                        const uint8_t* values, const uint8_t* mask, uint32_t length,
                                                        uint8_t output) {
  if (image == nullptr || values == nullptr) return ECAT_E_INVALIDPOINTER;
  ImageLock lock(image);
  const Direction d = output ? outputs(image) : inputs(image);
  // Reached before anything is written, so force_value can rely on a refused range leaving all
  // data unchanged.
  if (d.forced == nullptr || !in_range(offset, length, d.size)) return ECAT_E_SLAVE_PI_REGION;
  // No mask means every bit of the range is forced.
  if (mask == nullptr) {
    std::memcpy(d.forced + offset, values, length);
    std::memset(d.mask + offset, 0xFF, length);
  } else {
    merge(d.forced + offset, values, mask, length);
    // Bits are added, so earlier forcing in the same byte stays: mask 0x0F followed by 0x30 leaves
    // 0x3F. Taking bits out again is the job of EcatProcessImageUnforceValue.
    for (uint32_t i = 0; i < length; ++i) d.mask[offset + i] = static_cast<uint8_t>(d.mask[offset + i] | mask[i]);
  }
  *d.forcing = 1;
  // Whatever the driver answers, the image forces the same way.
  if (output) EcatDriverSetForceOutputs(driver_of(image), 1, offset, d.mask, d.forced, length);
  return ECAT_S_OK;
}

// Ends forcing for a bit range. Image data is not rewritten, so a formerly forced value stays
// until the next write or input update replaces it.
RAVN_EXPORT EcatResult EcatProcessImageUnforceValue(tagEcatProcessImage* image, uint32_t bitOffset,
                                                    uint32_t bitCount, uint8_t output) {
  if (image == nullptr) return ECAT_E_INVALIDPOINTER;
  if (bitCount < 1 || bitCount > 64) return ECAT_E_INVALIDARG;
  ImageLock lock(image);
  const Direction d = output ? outputs(image) : inputs(image);
  uint32_t first = 0;
  uint32_t count = 0;
  // A range outside the image has nothing forced in it, so this counts as success.
  if (d.mask == nullptr || !byte_range(bitOffset, bitCount, d.size, &first, &count)) return ECAT_S_OK;
  const uint8_t zeros[8] = {};
  // Only the mask is cleared. The old values remain in the forced buffer but have no effect
  // without their mask bits.
  ravn::pi::bits_set(d.mask, zeros, bitCount, bitOffset);
  *d.forcing = any_set(d.mask, d.size) ? 1 : 0;
  // Sent after the mask has been cleared, so the driver gets the new state; the flag turns 0 only
  // when no bit of the whole image is forced any more.
  if (output) EcatDriverSetForceOutputs(driver_of(image), *d.forcing, first, d.mask, nullptr, count);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatProcessImageUnforceInput(tagEcatProcessImage* image, uint32_t bitOffset,
                                                    uint32_t bitCount) {
  return EcatProcessImageUnforceValue(image, bitOffset, bitCount, 0);
}

RAVN_EXPORT EcatResult EcatProcessImageUnforceOutput(tagEcatProcessImage* image, uint32_t bitOffset,
                                                     uint32_t bitCount) {
  return EcatProcessImageUnforceValue(image, bitOffset, bitCount, 1);
}

RAVN_EXPORT EcatResult EcatProcessImageGetInputsMask(tagEcatProcessImage* image, uint8_t* destination,
                                                     uint32_t* length) {
  return mask_copy(image, false, destination, length);
}

RAVN_EXPORT EcatResult EcatProcessImageGetOutputsMask(tagEcatProcessImage* image, uint8_t* destination,
                                                      uint32_t* length) {
  return mask_copy(image, true, destination, length);
}

RAVN_EXPORT EcatResult EcatProcessImageUpdateWithForcedOutputs(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatProcessImage* image = &master->processImage;
  ImageLock lock(image);
  if (image->outputForcing && image->outputSize != 0) {
    // Source and destination are the same buffer, so bits that are not forced keep their values.
    // The user copy is included, since the next publish would otherwise start from unforced bytes.
    apply_forced(image->outputUser, image->outputUser, image->forcedOutputs, image->outputForceMask,
                 image->outputSize);
    // Opened only for the cycle image, the one that frames read under a pin.
    ravn::pi::OutputImageWrite change(image);
    apply_forced(image->outputCycle, image->outputCycle, image->forcedOutputs, image->outputForceMask,
                 image->outputSize);
  }
  return ECAT_S_OK;
}

// ---- snapshot task --------------------------------------------------------------------

RAVN_EXPORT EcatResult EcatSnapshotProcessTask(tagEcatMaster* master, tagEcatSnapshotTask* task) {
  // Takes at most one sample per cycle and returns ECAT_S_SYNC_NEEDED until the last is stored. It
  // reads the cycle images without locking, so the caller holds the image lock, as snapshot_step
  // does.
  if (master == nullptr || task == nullptr) return ECAT_E_INVALIDPOINTER;
  if (task->samplesTaken >= task->sampleCount) return task->result = ECAT_S_OK;
  const uint32_t counter = master->snapshotCounter;
  // On a fresh task the mark is put one cycle back, so that the first sample is taken in this very
  // cycle.
  if (task->samplesTaken == 0 && task->intervalCounter == 0) task->cycleMark = counter - 1;
  task->result = ECAT_S_SYNC_NEEDED;
  // A second call within the same cycle neither samples nor moves the interval on.
  if (task->cycleMark == counter) return task->result;
  const auto advance = [task, counter] {
    task->cycleMark = counter;
    // Counts 0, 1, ... interval and back to 0, and sampling happens at 0. With interval 2 samples
    // fall on cycles 0, 3 and 6; with interval 0 on every cycle.
    task->intervalCounter = task->intervalCounter >= task->interval ? 0 : task->intervalCounter + 1;
  };
  if (task->intervalCounter != 0) {
    advance();
    return task->result;
  }
  tagEcatProcessImage* image = &master->processImage;
  const bool input = task->direction == 1;
  // Samples come from the cycle image, so they do not depend on whether an application is reading
  // or writing its user copy.
  const uint8_t* source = input ? image->inputCycle : image->outputCycle;
  const uint32_t size = input ? image->inputSize : image->outputSize;
  // The image may have been made anew since the request was checked.
  if (source == nullptr || uint64_t{task->bitOffset} + task->bitSize > uint64_t{size} * 8) {
    task->result = ECAT_E_INVALIDARG;
    return task->result;
  }
  // A 32-bit buffer takes precedence; values64 is used only when there is none.
  if (task->values32 != nullptr) {
    // The caller's buffer may be any byte buffer: the sample goes through a
    // local word and is copied byte-wise, least significant byte first.
    uint8_t sample[4] = {};
    EcatMasterGetVariable(source, reinterpret_cast<int8_t*>(sample), task->bitSize, task->bitOffset);
    std::memcpy(reinterpret_cast<uint8_t*>(task->values32) + 4u * task->samplesTaken, sample, sizeof sample);
  } else {
    // The slot is cleared first for the same reason: a 10-bit sample would leave 54 old bits in
    // it.
    uint64_t* slot = &task->values64[task->samplesTaken];
    *slot = 0;
    EcatMasterGetData(source, reinterpret_cast<uint8_t*>(slot), task->bitSize, task->bitOffset);
  }
  // The last sample finishes the task at once, without waiting out another interval.
  if (++task->samplesTaken >= task->sampleCount) {
    task->result = ECAT_S_OK;
    return task->result;
  }
  advance();
  return task->result;
}

// ---- ENI variables ----------------------------------------------------------------------

RAVN_EXPORT tagEcatVariable* EcatVariableCreate(const tagEcatDescVariable* desc) {
  if (desc == nullptr) return nullptr;
  auto* variable = static_cast<tagEcatVariable*>(EcatMalloc(sizeof(tagEcatVariable)));
  if (variable == nullptr) return nullptr;
  // Null pointers from the start let the failure path hand a half-built variable to
  // EcatVariableDestroy.
  std::memset(variable, 0, sizeof(*variable));
  bool ok = true;
  if ((desc->Presence & ECAT_DESC_VAR_NAME) && desc->Name != nullptr) {
    // A failed allocation is only noted in `ok`; later allocations are then skipped and the
    // clean-up happens once, at the end.
    ok = (variable->name = copy_text(desc->Name)) != nullptr;
    variable->presence |= ECAT_VAR_NAME;
  }
  if (desc->Presence & ECAT_DESC_VAR_DATATYPE) {
    variable->dataType = desc->DataType;
    variable->presence |= ECAT_VAR_DATATYPE;
  }
  if (desc->Presence & ECAT_DESC_VAR_BITSIZE) {
    variable->bitSize = desc->BitSize;
    variable->presence |= ECAT_VAR_BITSIZE;
  }
  if (desc->Presence & ECAT_DESC_VAR_BITOFFS) {
    variable->bitOffset = desc->BitOffs;
    variable->presence |= ECAT_VAR_BITOFFS;
  }
  if (ok && desc->Mappings != nullptr && desc->MappingCount > 0) {
    variable->presence |= ECAT_VAR_MAPPINGS;
    // A single mapping is kept in place and only several need an array, so readers must look at
    // mappingCount to know which one to use.
    if (desc->MappingCount == 1) {
      variable->mapping = {desc->Mappings[0].BitOffs, desc->Mappings[0].BitSize};
      variable->mappingCount = 1;
    } else {
      variable->mappings =
          static_cast<tagEcatVarMapping*>(EcatMalloc(desc->MappingCount * uint32_t{sizeof(tagEcatVarMapping)}));
      ok = variable->mappings != nullptr;
      for (uint32_t i = 0; ok && i < desc->MappingCount; ++i)
        variable->mappings[i] = {desc->Mappings[i].BitOffs, desc->Mappings[i].BitSize};
      // Set only once the array is filled, so a count above 0 always has entries behind it.
      if (ok) variable->mappingCount = desc->MappingCount;
    }
  }
  if (ok && (desc->Presence & ECAT_DESC_VAR_COMMENT) && desc->Comment != nullptr) {
    ok = (variable->comment = copy_text(desc->Comment)) != nullptr;
    variable->presence |= ECAT_VAR_COMMENT;
  }
  if (ok) return variable;
  // Frees the texts and mappings made before the failure along with the variable.
  EcatVariableDestroy(variable);
  return nullptr;
}

// Releases the variable and everything it owns. With a single mapping `mappings` is still null, as
// that one lives inside the variable.
RAVN_EXPORT void EcatVariableDestroy(tagEcatVariable* variable) {
  if (variable == nullptr) return;
  EcatFree(variable->name);
  EcatFree(variable->comment);
  EcatFree(variable->mappings);
  EcatFree(variable);
}

// Accepts any client, null included, and keeps no record of it, so the removal below has nothing
// to undo.
RAVN_EXPORT EcatResult EcatProcessImageAddOutputClient(void* /*client*/) { return ECAT_S_OK; }

RAVN_EXPORT EcatResult EcatProcessImageRemoveOutputClient(void* /*client*/) { return ECAT_S_OK; }

}  // extern "C"
