// Card API: the process-data cycle in the caller's thread, the process image
// (bytes, bit fields, direct access, shadows, masks, forcing, snapshots), the
// ENI variables and the cycle hooks.
#include <atomic>
#include <cstring>
#include <type_traits>

#include "api/frame.h"
#include "master/master_lifecycle.h"
#include "ravn/master/error.h"
#include "ravn/master/master_cycle.h"
#include "ravn/master/master_pi.h"
#include "ravn/master/pi_table.h"
#include "ravn/master/process_image.h"
#include "ravn/master/slave.h"

namespace {

using ravn::api::Call;
using ravn::api::find;
using ravn::api::run;
using ravn::master::Hook;

// The same function types under the caller's names and the master's.
static_assert(std::is_same_v<EcatCtrlTaskHandler, EcatMasterCycleHookFn>);
// The hooks travel as void* further down, where the compiler can no longer compare types. Without
// this check a changed signature would still build and the hook would be called through the wrong
// type.
static_assert(std::is_same_v<EcatMailboxTimerCtrlHandler, EcatMasterMailboxTimerHook>);

// The image is a part of the master itself, not a separate allocation, so the pointer is valid no
// longer than the master is.
tagEcatProcessImage* image_of(const Call& c) { return &c.master->processImage; }

// ---- sizes -----------------------------------------------------------------------

template <class T>
EcatResult sizes(const Call& c, T* inputSize, T* outputSize) {
  // The sizes are read into 32-bit locals first, so the caller's variables change only on success.
  // A 16-bit caller gets the low 16 bits: 70000 bytes would read as 4464, and the Ex call gives
  // the full number.
  uint32_t in = 0;
  uint32_t out = 0;
  const EcatResult r = EcatMasterGetProcessImageSize(c.master, &in, &out);
  if (r != ECAT_S_OK) return r;
  *inputSize = static_cast<T>(in);
  *outputSize = static_cast<T>(out);
  return ECAT_S_OK;
}

// ---- bytes and output bit fields ---------------------------------------------------

// The output shadow, the read time noted; any fault of the copy is 0x8002.
EcatResult get_outputs(const Call& c, uint32_t offset, uint8_t* data, uint32_t size) {
  // The process image answers with a nonzero value for success, the reverse of the result codes,
  // hence the translation.
  return EcatProcessImageGetOutputs(image_of(c), offset, data, size, 1) != 0 ? ECAT_S_OK : ECAT_E_INVALIDARG;
}

// The bytes that cover a field of 1-32 bits. The end is taken in 32 bits: cut
// to 16, a field near bit 65535 would wrap to a huge count.
struct Field {
  // Byte of the image that holds the field's first bit.
  uint32_t firstByte;
  uint32_t count;  // at most 5
  // Position of the field's first bit inside firstByte, 0 to 7.
  uint32_t shift;
  // The field's bits before shifting: bitSize ones from bit 0 up. It is 64 bits wide because a
  // 32-bit field shifted by 7 needs 39 bits.
  uint64_t mask;
};

// For 12 bits at bit 13 the end is 25 and the first byte is 1; (25 + 7) / 8 - 1 gives 3 bytes, the
// shift is 5 and the mask 0xFFF. The worst case is 32 bits at shift 7, which ends at bit 39 and
// takes 5 bytes. The size must have passed valid_field_size, since a shift by 64 or more is
// undefined.
Field field(uint16_t bitSize, uint16_t bitOffset) {
  const uint32_t end = uint32_t{bitOffset} + bitSize;
  const uint32_t first = bitOffset / 8u;
  return {first, (end + 7u) / 8u - first, bitOffset % 8u, (uint64_t{1} << bitSize) - 1u};
}

// The entry points put this among the frame's checks, so field never sees a size of 0 or one that
// would not fit the caller's 32-bit value.
bool valid_field_size(uint16_t bitSize) { return bitSize >= 1 && bitSize <= 32; }

// A 64-bit word as little-endian bytes, whatever the host.
void to_le(uint64_t word, uint8_t (&bytes)[8]) {
  // Byte 0 takes the low 8 bits, so 0x340 becomes 40 03 followed by zeros. Shifting, unlike
  // copying the word's memory, gives this order on every host.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(word >> (8 * i));
}
uint64_t from_le(const uint8_t (&bytes)[8]) {
  uint64_t word = 0;
  // Going from the last byte down leaves bytes[0] in the low 8 bits: 34 12 followed by zeros gives
  // 0x1234. It undoes to_le.
  for (int i = 7; i >= 0; --i) word = (word << 8) | bytes[i];
  return word;
}

// Reads the covering bytes of the output shadow, joins them into one word, then shifts the field
// down and masks its neighbours off. The caller's value is written only when the read succeeds.
EcatResult get_output_field(const Call& c, uint16_t bitSize, uint16_t bitOffset, uint32_t* value) {
  const Field f = field(bitSize, bitOffset);
  // The bytes past f.count are not filled by the read, so they have to start at 0 for from_le,
  // which joins all 8.
  uint8_t bytes[8] = {};
  const EcatResult r = get_outputs(c, f.firstByte, bytes, f.count);
  if (r != ECAT_S_OK) return r;
  *value = static_cast<uint32_t>((from_le(bytes) >> f.shift) & f.mask);
  return ECAT_S_OK;
}

// Writes the field as data bytes plus a mask that has ones at the field's bits and nowhere else.
// Value 0xD in 4 bits at bit 6 gives the data 40 03 and the mask C0 03 over 2 bytes. Bits of value
// above bitSize are dropped, not refused.
EcatResult set_output_field(const Call& c, uint16_t bitSize, uint16_t bitOffset, uint32_t value) {
  const Field f = field(bitSize, bitOffset);
  // The whole range is checked before a byte is written; the master's own
  // offset and size are 16-bit.
  if (f.firstByte + f.count > image_of(c)->outputSize) return ECAT_E_INVALIDARG;
  uint8_t data[8];
  uint8_t mask[8];
  // The value is widened before the shift; in 32 bits a wide field at an odd bit offset would lose
  // its top bits.
  to_le((uint64_t{value} & f.mask) << f.shift, data);
  to_le(f.mask << f.shift, mask);
  return EcatMasterSetProcessImageOutputs(c.master, static_cast<uint16_t>(f.firstByte), data, mask,
                                          static_cast<uint16_t>(f.count));
}

// ---- direct access -------------------------------------------------------------------

using ImageStart = EcatResult (*)(tagEcatProcessImage*, uint8_t**, uint32_t*);
using ImageDone = EcatResult (*)(tagEcatProcessImage*, const uint8_t*, uint32_t, uint8_t);

// The size goes back only on success, cut to the caller's width.
template <class T>
EcatResult start(ImageStart op, const Call& c, uint8_t** image, T* size, bool rearm) {
  // The watchdog is rearmed before the operation and whatever its result, so a refused start of a
  // write still counts as a sign of life from the caller.
  if (rearm) EcatMasterResetWatchdogTimeout(c.master);
  // The caller's size is an input as well: the operation sees the value it held on entry. A null
  // size is handed on as null, so the operation decides what that means.
  uint32_t n = size != nullptr ? *size : 0;
  const EcatResult r = op(image_of(c), image, size != nullptr ? &n : nullptr);
  // Success is judged by bit 15 of the result, not by equality with ECAT_S_OK, so a status without
  // that bit also delivers the size.
  if ((r & 0x8000u) == 0 && size != nullptr) *size = static_cast<T>(n);
  return r;
}

// Finishing a write rearms the watchdog just as starting one does, before the result is known. The
// data pointer and size are handed on unchecked.
EcatResult done_write(ImageDone op, const Call& c, const uint8_t* data, uint32_t size) {
  EcatMasterResetWatchdogTimeout(c.master);
  return op(image_of(c), data, size, 1);
}

using Shadow = EcatResult (*)(tagEcatProcessImage*, uint8_t**, uint32_t*);

template <class T>
EcatResult shadow(Shadow op, const Call& c, uint8_t** buffer, T* size) {
  // Here the size is output only: the operation starts from 0, not from the caller's value as in
  // start.
  uint32_t n = 0;
  const EcatResult r = op(image_of(c), buffer, size != nullptr ? &n : nullptr);
  if (r == ECAT_S_OK) *size = static_cast<T>(n);
  return r;
}

using MaskCopy = EcatResult (*)(tagEcatProcessImage*, uint8_t*, uint32_t*);

template <class T>
EcatResult mask(MaskCopy op, const Call& c, uint8_t* destination, T* size) {
  // The entry points that use this give the frame no checks, so both pointers are tested here,
  // before *size is read.
  if (destination == nullptr || size == nullptr) return ECAT_E_INVALIDPOINTER;
  // The value on entry is the caller's own size, widened to 32 bits for the operation. It is
  // replaced only on ECAT_S_OK; after any other result it still holds what the caller put in.
  uint32_t n = *size;
  const EcatResult r = op(image_of(c), destination, &n);
  if (r == ECAT_S_OK) *size = static_cast<T>(n);
  return r;
}

using Force = EcatResult (*)(tagEcatProcessImage*, uint32_t, const uint8_t*, uint32_t);

// The bit offset comes before the value and the bit size after it, the other way round from the
// EcatGetVariable family. Both are plain integers, so swapping them would compile. A null value is
// ECAT_E_INVALIDARG here, not the pointer error that mask returns.
EcatResult force(Force op, const Call& c, uint32_t bitOffset, const uint8_t* value, uint32_t bitSize) {
  if (value == nullptr) return ECAT_E_INVALIDARG;
  return op(image_of(c), bitOffset, value, bitSize);
}

// ---- the variable table --------------------------------------------------------------

// An error of the table passes; anything else is success.
EcatResult table_result(EcatResult r) { return ECAT_FAILED(r) ? r : ECAT_S_OK; }

// The short form has 16-bit fields, so a larger offset or size is cut: bit offset 70000 reads as
// 4464. The Ex calls copy the whole key and keep the full numbers.
void short_info(const tagEcatPiVarKey& key, tagEcatPiVarInfo* info) {
  info->direction = key.direction;
  info->dataType = key.dataType;
  info->bitSize = static_cast<uint16_t>(key.bitSize);
  info->bitOffset = static_cast<uint16_t>(key.bitOffset);
}

EcatResult by_id(const Call& c, uint32_t id, tagEcatPiVarKey** key, char* name, uint32_t size) {
  *key = nullptr;
  // The key was cleared first, so callers can tell by the pointer whether the variable was found,
  // even when the result is an error about the name.
  return table_result(EcatPiGetVariableById(c.master->variables, id, key, name, size));
}

// Slaves in configuration order, each asked whether the variable is theirs.
struct Owner {
  // When this is not ECAT_S_OK, the slave is null and the remaining fields are 0.
  EcatResult result;
  tagEcatSlave* slave;
  uint16_t index;
  uint8_t subIndex;
  // Flag bits set by the slave's check; EcatMasterPiVariableGetEntryInfo tests
  // ECAT_SLAVE_VAR_OTHER in them.
  uint32_t kind;
};

// Linear search that ends at the first slave to claim the handle. Its cost grows with the number
// of slaves, so it suits lookups better than work done in every cycle.
Owner owner_of(tagEcatMaster* master, void* handle) {
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    Owner o{ECAT_S_OK, master->slaves[i], 0, 0, 0};
    o.result = EcatSlaveCheckPiVarHandle(o.slave, handle, &o.index, &o.subIndex, &o.kind);
    if (o.result == ECAT_S_OK) return o;
    // ECAT_E_OD_NO_OBJECT means that the variable is not this slave's, and the search goes on. Any
    // other error ends it and is returned, so a real failure is not mistaken for a missing owner.
    if (o.result != ECAT_E_OD_NO_OBJECT) return {o.result, nullptr, 0, 0, 0};
  }
  // No slave claimed the handle, or the master has no slaves.
  return {ECAT_E_OD_NO_OBJECT, nullptr, 0, 0, 0};
}

// The buffer holds *size handles; a buffer given with room 0 was refused by
// the frame.
EcatResult list(const Call& c, uint8_t* buffer, uint32_t* size, const uint16_t* slave, const uint16_t* index,
                const uint8_t* subIndex, uint32_t flags) {
  // A null slave, index or subIndex means no filter on that property. The byte buffer is really an
  // array of void*, so it has to be aligned for pointers, and *size counts handles, not bytes.
  return table_result(
      EcatPiVariableList(c.master->variables, reinterpret_cast<void**>(buffer), size, slave, index, subIndex, flags));
}

// ---- hooks ------------------------------------------------------------------------------

// The setters run under ECAT_CYCLIC_QUEUE; the wait for the old pair's calls
// runs without it, so a hook that takes the lock itself (setting a pair) is
// not waited on while it waits for the lock.
void replace(const Call& c, Hook which, void* function, void* context, bool locked = true) {
  // The new pair is published before the wait. In the other order a fresh call of the old pair
  // could begin after the wait had ended. Once replace returns, the old pair's calls are over and
  // the caller may release the old context.
  ravn::master::hook_publish(c.master, which, function, context);
  tagEcatCriticalSection* lock = ravn::api::lock_of(ravn::api::Lock::cyclicQueue, c.master);
  // The locked argument must match what the running call holds: leaving a lock that was not taken,
  // or waiting with it still held, would break the scheme described above.
  if (locked) EcatLeaveCriticalSection(lock);
  ravn::master::hook_drain(c.master, which);
  // Retaken so that the body ends holding the lock as it began. Another setter may have run during
  // the wait.
  if (locked) EcatEnterCriticalSection(lock);
}

}  // namespace

extern "C" {

// ---- the cycle ----------------------------------------------------------------------------

RAVN_EXPORT EcatResult EcatUpdateProcessImage(void* hMaster) {
  // The cycle runs in the thread that calls this, and the master's result is returned unchanged.
  return run(find("EcatUpdateProcessImage"), hMaster, {}, [](const Call& c) { return EcatMasterUpdate(c.master); });
}

RAVN_EXPORT EcatResult EcatUpdateProcessImageInputs(void* hMaster) {
  // Inputs and outputs share one master function; its last argument picks the half, 1 for the
  // inputs here and 0 for the outputs in the next call.
  return run(find("EcatUpdateProcessImageInputs"), hMaster, {},
             [](const Call& c) { return EcatMasterUpdateSeparate(c.master, 1); });
}

RAVN_EXPORT EcatResult EcatUpdateProcessImageOutputs(void* hMaster) {
  return run(find("EcatUpdateProcessImageOutputs"), hMaster, {},
             [](const Call& c) { return EcatMasterUpdateSeparate(c.master, 0); });
}

// ---- sizes and bytes ------------------------------------------------------------------------

RAVN_EXPORT EcatResult EcatGetProcessImageSize(void* hMaster, uint16_t* inputSize, uint16_t* outputSize) {
  return run(find("EcatGetProcessImageSize"), hMaster, {inputSize != nullptr, outputSize != nullptr},
             [&](const Call& c) { return sizes(c, inputSize, outputSize); });
}

RAVN_EXPORT EcatResult EcatGetProcessImageSizeEx(void* hMaster, uint32_t* inputSize, uint32_t* outputSize) {
  return run(find("EcatGetProcessImageSizeEx"), hMaster, {inputSize != nullptr, outputSize != nullptr},
             [&](const Call& c) { return sizes(c, inputSize, outputSize); });
}

RAVN_EXPORT EcatResult EcatGetInputs(void* hMaster, uint16_t offset, uint8_t* data, uint16_t size) {
  // Null data is refused by the frame, but the range of offset and size is not checked here; it
  // goes to the master as given.
  return run(find("EcatGetInputs"), hMaster, {data != nullptr},
             [&](const Call& c) { return EcatMasterGetProcessImageInputs(c.master, offset, data, size, 0); });
}

RAVN_EXPORT EcatResult EcatGetOutputs(void* hMaster, uint16_t offset, uint8_t* data, uint16_t size) {
  // This reads back the output shadow through get_outputs, so any failure of the copy reaches the
  // caller as ECAT_E_INVALIDARG.
  return run(find("EcatGetOutputs"), hMaster, {data != nullptr},
             [&](const Call& c) { return get_outputs(c, offset, data, size); });
}

RAVN_EXPORT EcatResult EcatSetOutputs(void* hMaster, uint16_t offset, const uint8_t* data, const uint8_t* mask,
                                      uint16_t size) {
  // The mask is required and covers the same size bytes as the data. A caller who wants to write
  // whole bytes has to pass a mask of 0xFF bytes, not null.
  return run(find("EcatSetOutputs"), hMaster, {data != nullptr, mask != nullptr},
             [&](const Call& c) { return EcatMasterSetProcessImageOutputs(c.master, offset, data, mask, size); });
}

RAVN_EXPORT EcatResult EcatGetInputVariable(void* hMaster, uint16_t bitSize, uint16_t bitOffset, uint32_t* value) {
  return run(find("EcatGetInputVariable"), hMaster, {value != nullptr}, [&](const Call& c) {
    // The master writes into a zeroed local, so bytes it does not fill read as 0, and the caller's
    // value stays untouched when the call fails.
    uint32_t word = 0;
    const EcatResult r =
        EcatMasterGetProcessImageInputVariable(c.master, bitSize, bitOffset, reinterpret_cast<int8_t*>(&word));
    if (r == ECAT_S_OK) *value = word;
    return r;
  });
}

RAVN_EXPORT EcatResult EcatGetOutputVariable(void* hMaster, uint16_t bitSize, uint16_t bitOffset, uint32_t* value) {
  // The size check stands in the frame's list, so a size of 0 or 33 is refused before any shift is
  // computed.
  return run(find("EcatGetOutputVariable"), hMaster, {value != nullptr, valid_field_size(bitSize)},
             [&](const Call& c) { return get_output_field(c, bitSize, bitOffset, value); });
}

RAVN_EXPORT EcatResult EcatSetOutputVariable(void* hMaster, uint16_t bitSize, uint16_t bitOffset, uint32_t value) {
  // The value is passed by value and cut to bitSize bits in set_output_field: writing 0x1F to a
  // 4-bit field stores 0xF.
  return run(find("EcatSetOutputVariable"), hMaster, {valid_field_size(bitSize)},
             [&](const Call& c) { return set_output_field(c, bitSize, bitOffset, value); });
}

// ---- bit fields of a caller's buffer ------------------------------------------------------------

RAVN_EXPORT EcatResult EcatGetVariable(const uint8_t* image, uint8_t* value, uint16_t bitSize, uint16_t bitOffset) {
  // This works on the caller's own buffer, so no master handle is given to the frame. The length
  // of the buffer is not known here: for 10 bits at bit 20 it must reach at least bit 29, that is
  // 4 bytes.
  return run(find("EcatGetVariable"), nullptr, {image != nullptr, value != nullptr}, [&](const Call&) {
    return EcatMasterGetVariable(image, reinterpret_cast<int8_t*>(value), bitSize, bitOffset);
  });
}

RAVN_EXPORT EcatResult EcatGetVariableEx(const uint8_t* image, uint8_t* value, uint32_t bitSize, uint32_t bitOffset) {
  // Same work as EcatGetVariable. The 16-bit form cannot start a field past bit 65535, in byte
  // 8191; this one can.
  return run(find("EcatGetVariableEx"), nullptr, {image != nullptr, value != nullptr}, [&](const Call&) {
    return EcatMasterGetVariable(image, reinterpret_cast<int8_t*>(value), bitSize, bitOffset);
  });
}

RAVN_EXPORT EcatResult EcatSetVariable(uint8_t* image, const uint8_t* value, uint16_t bitSize, uint16_t bitOffset) {
  // The image is changed in place. Nothing here locks the buffer, so a caller that shares it
  // between threads must arrange that itself.
  return run(find("EcatSetVariable"), nullptr, {image != nullptr, value != nullptr},
             [&](const Call&) { return EcatMasterSetVariable(image, value, bitSize, bitOffset); });
}

RAVN_EXPORT EcatResult EcatSetVariableEx(uint8_t* image, const uint8_t* value, uint32_t bitSize, uint32_t bitOffset) {
  // The 32-bit form of EcatSetVariable, for fields that start past bit 65535.
  return run(find("EcatSetVariableEx"), nullptr, {image != nullptr, value != nullptr},
             [&](const Call&) { return EcatMasterSetVariable(image, value, bitSize, bitOffset); });
}

RAVN_EXPORT EcatResult EcatGetData(const uint8_t* image, uint8_t* data, uint16_t bitSize, uint16_t bitOffset) {
  // The size is in bits here too, not in bytes: a block of 6 bytes is asked for as 48. The caller
  // answers for the room in both buffers.
  return run(find("EcatGetData"), nullptr, {image != nullptr, data != nullptr},
             [&](const Call&) { return EcatMasterGetData(image, data, bitSize, bitOffset); });
}

RAVN_EXPORT EcatResult EcatGetDataEx(const uint8_t* image, uint8_t* data, uint32_t bitSize, uint32_t bitOffset) {
  // With 16 bits the longest block is 65535 bits, one short of 8192 bytes; a longer one needs this
  // form.
  return run(find("EcatGetDataEx"), nullptr, {image != nullptr, data != nullptr},
             [&](const Call&) { return EcatMasterGetData(image, data, bitSize, bitOffset); });
}

RAVN_EXPORT EcatResult EcatSetData(uint8_t* image, const uint8_t* data, uint16_t bitSize, uint16_t bitOffset) {
  // The arguments widen to 32 bits without loss, so this and the Ex form do the same for values
  // that fit both.
  return run(find("EcatSetData"), nullptr, {image != nullptr, data != nullptr},
             [&](const Call&) { return EcatMasterSetData(image, data, bitSize, bitOffset); });
}

RAVN_EXPORT EcatResult EcatSetDataEx(uint8_t* image, const uint8_t* data, uint32_t bitSize, uint32_t bitOffset) {
  // The caller has to make sure that image reaches bit bitOffset + bitSize - 1, because no length
  // is passed on.
  return run(find("EcatSetDataEx"), nullptr, {image != nullptr, data != nullptr},
             [&](const Call&) { return EcatMasterSetData(image, data, bitSize, bitOffset); });
}

// ---- direct access ---------------------------------------------------------------------------------

RAVN_EXPORT EcatResult EcatStartReadInputs(void* hMaster, uint8_t** image, uint16_t* size) {
  // Reading does not rearm the watchdog, hence the false. On success the caller gets a pointer to
  // the image rather than a copy, and a size cut to 16 bits.
  return run(find("EcatStartReadInputs"), hMaster, {size != nullptr, image != nullptr},
             [&](const Call& c) { return start(EcatProcessImageStartReadInputs, c, image, size, false); });
}

RAVN_EXPORT EcatResult EcatStartReadInputsDw(void* hMaster, uint8_t** image, uint32_t* size) {
  // For images larger than 65535 bytes, whose size the 16-bit form would cut.
  return run(find("EcatStartReadInputsDw"), hMaster, {image != nullptr, size != nullptr},
             [&](const Call& c) { return start(EcatProcessImageStartReadInputs, c, image, size, false); });
}

RAVN_EXPORT EcatResult EcatDoneReadInputs(void* hMaster) {
  // It takes no pointer or size back, unlike the end of a write: a read has nothing to hand over.
  return run(find("EcatDoneReadInputs"), hMaster, {},
             [](const Call& c) { return EcatProcessImageDoneReadInputs(image_of(c)); });
}

RAVN_EXPORT EcatResult EcatStartWriteOutputs(void* hMaster, uint8_t** image, uint16_t* size) {
  // The true rearms the watchdog. Set *size before the call, because start reads it as well as
  // writing it.
  return run(find("EcatStartWriteOutputs"), hMaster, {size != nullptr, image != nullptr},
             [&](const Call& c) { return start(EcatProcessImageStartWriteOutputs, c, image, size, true); });
}

RAVN_EXPORT EcatResult EcatStartWriteOutputsDw(void* hMaster, uint8_t** image, uint32_t* size) {
  return run(find("EcatStartWriteOutputsDw"), hMaster, {image != nullptr, size != nullptr},
             [&](const Call& c) { return start(EcatProcessImageStartWriteOutputs, c, image, size, true); });
}

RAVN_EXPORT EcatResult EcatDoneWriteOutputs(void* hMaster, const uint8_t* data, uint16_t size) {
  // A null data pointer is not refused here but passed on to the process image, after the watchdog
  // has been rearmed.
  return run(find("EcatDoneWriteOutputs"), hMaster, {},
             [&](const Call& c) { return done_write(EcatProcessImageDoneWriteOutputs, c, data, size); });
}

RAVN_EXPORT EcatResult EcatDoneWriteOutputsDw(void* hMaster, const uint8_t* data, uint32_t size) {
  return run(find("EcatDoneWriteOutputsDw"), hMaster, {},
             [&](const Call& c) { return done_write(EcatProcessImageDoneWriteOutputs, c, data, size); });
}

RAVN_EXPORT EcatResult EcatStartReadInputsEx(void* hMaster, uint8_t** image, uint16_t* size) {
  // The Ex calls use their own set of process-image functions, not wider versions of the plain
  // ones; the width is what the Dw ending stands for.
  return run(find("EcatStartReadInputsEx"), hMaster, {size != nullptr, image != nullptr},
             [&](const Call& c) { return start(EcatProcessImageStartReadInputsEx, c, image, size, false); });
}

RAVN_EXPORT EcatResult EcatStartReadInputsExDw(void* hMaster, uint8_t** image, uint32_t* size) {
  return run(find("EcatStartReadInputsExDw"), hMaster, {image != nullptr, size != nullptr},
             [&](const Call& c) { return start(EcatProcessImageStartReadInputsEx, c, image, size, false); });
}

RAVN_EXPORT EcatResult EcatDoneReadInputsEx(void* hMaster) {
  return run(find("EcatDoneReadInputsEx"), hMaster, {},
             [](const Call& c) { return EcatProcessImageDoneReadInputsEx(image_of(c)); });
}

RAVN_EXPORT EcatResult EcatStartWriteOutputsEx(void* hMaster, uint8_t** image, uint16_t* size) {
  // No checks stand in the frame's list, unlike in EcatStartWriteOutputs. A null size is allowed
  // for in start, and a null image goes to the process image as it is.
  return run(find("EcatStartWriteOutputsEx"), hMaster, {},
             [&](const Call& c) { return start(EcatProcessImageStartWriteOutputsEx, c, image, size, true); });
}

RAVN_EXPORT EcatResult EcatStartWriteOutputsExDw(void* hMaster, uint8_t** image, uint32_t* size) {
  return run(find("EcatStartWriteOutputsExDw"), hMaster, {},
             [&](const Call& c) { return start(EcatProcessImageStartWriteOutputsEx, c, image, size, true); });
}

RAVN_EXPORT EcatResult EcatDoneWriteOutputsEx(void* hMaster, const uint8_t* data, uint16_t size) {
  // The size widens to 32 bits, so this differs from the Dw form only in the range a caller can
  // express.
  return run(find("EcatDoneWriteOutputsEx"), hMaster, {},
             [&](const Call& c) { return done_write(EcatProcessImageDoneWriteOutputsEx, c, data, size); });
}

RAVN_EXPORT EcatResult EcatDoneWriteOutputsExDw(void* hMaster, const uint8_t* data, uint32_t size) {
  return run(find("EcatDoneWriteOutputsExDw"), hMaster, {},
             [&](const Call& c) { return done_write(EcatProcessImageDoneWriteOutputsEx, c, data, size); });
}

// ---- shadows, masks, forcing ---------------------------------------------------------------------------

RAVN_EXPORT EcatResult EcatGetInputsShadow(void* hMaster, uint8_t** shadowImage, uint16_t* size) {
  // The caller receives a pointer to the shadow and not a copy of its bytes. Reading the input
  // shadow leaves the watchdog alone.
  return run(find("EcatGetInputsShadow"), hMaster, {shadowImage != nullptr},
             [&](const Call& c) { return shadow(EcatProcessImageReadInputsShadow, c, shadowImage, size); });
}

RAVN_EXPORT EcatResult EcatGetInputsShadowDw(void* hMaster, uint8_t** shadowImage, uint32_t* size) {
  return run(find("EcatGetInputsShadowDw"), hMaster, {shadowImage != nullptr},
             [&](const Call& c) { return shadow(EcatProcessImageReadInputsShadow, c, shadowImage, size); });
}

RAVN_EXPORT EcatResult EcatGetOutputsShadow(void* hMaster, uint8_t** shadowImage, uint16_t* size) {
  return run(find("EcatGetOutputsShadow"), hMaster, {}, [&](const Call& c) {
    // Asking for the output shadow counts as output activity and rearms the watchdog, even when
    // the request then fails.
    EcatMasterResetWatchdogTimeout(c.master);
    return shadow(EcatProcessImageReadOutputsShadow, c, shadowImage, size);
  });
}

RAVN_EXPORT EcatResult EcatGetOutputsShadowDw(void* hMaster, uint8_t** shadowImage, uint32_t* size) {
  return run(find("EcatGetOutputsShadowDw"), hMaster, {}, [&](const Call& c) {
    // Kept in step with the 16-bit form: a change to when the watchdog is rearmed has to be made
    // in both.
    EcatMasterResetWatchdogTimeout(c.master);
    return shadow(EcatProcessImageReadOutputsShadow, c, shadowImage, size);
  });
}

RAVN_EXPORT EcatResult EcatGetOutputsMask(void* hMaster, uint8_t* maskBytes, uint16_t* size) {
  // The mask is copied into the caller's bytes, unlike a shadow, which is given as a pointer. Null
  // pointers are caught in the mask helper, not by the frame.
  return run(find("EcatGetOutputsMask"), hMaster, {},
             [&](const Call& c) { return mask(EcatProcessImageGetOutputsMask, c, maskBytes, size); });
}

RAVN_EXPORT EcatResult EcatGetOutputsMaskEx(void* hMaster, uint8_t* maskBytes, uint32_t* size) {
  return run(find("EcatGetOutputsMaskEx"), hMaster, {},
             [&](const Call& c) { return mask(EcatProcessImageGetOutputsMask, c, maskBytes, size); });
}

RAVN_EXPORT EcatResult EcatGetInputsMask(void* hMaster, uint8_t* maskBytes, uint16_t* size) {
  // Same path as the output mask with the input function put in, so *size follows the same rule:
  // set it before the call, read it after success.
  return run(find("EcatGetInputsMask"), hMaster, {},
             [&](const Call& c) { return mask(EcatProcessImageGetInputsMask, c, maskBytes, size); });
}

RAVN_EXPORT EcatResult EcatGetInputsMaskEx(void* hMaster, uint8_t* maskBytes, uint32_t* size) {
  return run(find("EcatGetInputsMaskEx"), hMaster, {},
             [&](const Call& c) { return mask(EcatProcessImageGetInputsMask, c, maskBytes, size); });
}

RAVN_EXPORT EcatResult EcatForceOutputVariable(void* hMaster, uint16_t bitOffset, const uint8_t* value,
                                               uint16_t bitSize) {
  // Offset and size are in bits, and value points to the bytes to force. The 16-bit numbers widen
  // without loss on the way to force.
  return run(find("EcatForceOutputVariable"), hMaster, {},
             [&](const Call& c) { return force(EcatProcessImageForceOutput, c, bitOffset, value, bitSize); });
}

RAVN_EXPORT EcatResult EcatForceOutputVariableEx(void* hMaster, uint32_t bitOffset, const uint8_t* value,
                                                 uint32_t bitSize) {
  return run(find("EcatForceOutputVariableEx"), hMaster, {},
             [&](const Call& c) { return force(EcatProcessImageForceOutput, c, bitOffset, value, bitSize); });
}

RAVN_EXPORT EcatResult EcatUnforceOutputVariable(void* hMaster, uint16_t bitOffset, uint16_t bitSize) {
  // Takes a range of bits, not a token from the forcing call, so the caller has to remember the
  // offset and size it forced.
  return run(find("EcatUnforceOutputVariable"), hMaster, {},
             [&](const Call& c) { return EcatProcessImageUnforceOutput(image_of(c), bitOffset, bitSize); });
}

RAVN_EXPORT EcatResult EcatUnforceOutputVariableEx(void* hMaster, uint32_t bitOffset, uint32_t bitSize) {
  return run(find("EcatUnforceOutputVariableEx"), hMaster, {},
             [&](const Call& c) { return EcatProcessImageUnforceOutput(image_of(c), bitOffset, bitSize); });
}

RAVN_EXPORT EcatResult EcatForceInputVariable(void* hMaster, uint16_t bitOffset, const uint8_t* value,
                                              uint16_t bitSize) {
  // Same helper as for the outputs; the function passed in is what turns the forcing to the input
  // side.
  return run(find("EcatForceInputVariable"), hMaster, {},
             [&](const Call& c) { return force(EcatProcessImageForceInput, c, bitOffset, value, bitSize); });
}

RAVN_EXPORT EcatResult EcatForceInputVariableEx(void* hMaster, uint32_t bitOffset, const uint8_t* value,
                                                uint32_t bitSize) {
  return run(find("EcatForceInputVariableEx"), hMaster, {},
             [&](const Call& c) { return force(EcatProcessImageForceInput, c, bitOffset, value, bitSize); });
}

RAVN_EXPORT EcatResult EcatUnforceInputVariable(void* hMaster, uint16_t bitOffset, uint16_t bitSize) {
  return run(find("EcatUnforceInputVariable"), hMaster, {},
             [&](const Call& c) { return EcatProcessImageUnforceInput(image_of(c), bitOffset, bitSize); });
}

RAVN_EXPORT EcatResult EcatUnforceInputVariableEx(void* hMaster, uint32_t bitOffset, uint32_t bitSize) {
  // No value is needed to lift a forcing, so this goes straight to the process image and skips the
  // null test in force.
  return run(find("EcatUnforceInputVariableEx"), hMaster, {},
             [&](const Call& c) { return EcatProcessImageUnforceInput(image_of(c), bitOffset, bitSize); });
}

// ---- snapshots and the master's variable lists ------------------------------------------------------------

RAVN_EXPORT EcatResult EcatGetPIInputsSnapshot(void* hMaster, uint8_t mode, uint32_t bitOffset, uint32_t bitSize,
                                               uint16_t interval, uint32_t count, uint8_t* data) {
  // The samples are stored byte-wise (the sample step copies each word), so
  // any byte buffer of count * 4 bytes will do.
  return run(find("EcatGetPIInputsSnapshot"), hMaster, {data != nullptr}, [&](const Call& c) {
    // One 4-byte word per sample, so 100 samples need 400 bytes. The cast only satisfies the
    // parameter type, and the address need not be a multiple of 4.
    return EcatMasterGetPIInputsSnapshot(c.master, mode, bitOffset, bitSize, interval, count,
                                         reinterpret_cast<uint32_t*>(data));
  });
}

RAVN_EXPORT EcatResult EcatGetProcessImageSnapshot(void* hMaster, uint8_t mode, uint32_t bitOffset, uint32_t bitSize,
                                                   uint16_t interval, uint32_t count, uint64_t* values) {
  return run(find("EcatGetProcessImageSnapshot"), hMaster, {}, [&](const Call& c) {
    // The master takes a signed bit count. A plain cast would make sizes from 2147483648 up
    // negative; the clamp keeps them large and positive.
    const int32_t bits = bitSize > INT32_MAX ? INT32_MAX : static_cast<int32_t>(bitSize);
    // The results go to 64-bit values here, not to the 4-byte words of the inputs snapshot, and a
    // null pointer is not refused by the frame.
    return EcatMasterGetProcessImageSnapshot(c.master, mode, bitOffset, bits, interval, count, values);
  });
}

RAVN_EXPORT EcatResult EcatGetInputVariables(void* hMaster, uint8_t skipBits, uint16_t maximum, uint16_t* offsets,
                                             uint16_t* sizes, uint16_t* count) {
  return run(find("EcatGetInputVariables"), hMaster, {}, [&](const Call& c) {
    // The cast to a signed byte keeps 0 as 0 and nonzero as nonzero, though 200 arrives as -56.
    // The arrays and count are passed on unchecked, and maximum is the caller's limit for them.
    return EcatMasterGetInputVariables(c.master, static_cast<int8_t>(skipBits), maximum, offsets, sizes, count);
  });
}

RAVN_EXPORT EcatResult EcatGetOutputVariables(void* hMaster, uint8_t skipBits, uint16_t maximum, uint16_t* offsets,
                                              uint16_t* sizes, uint16_t* count) {
  return run(find("EcatGetOutputVariables"), hMaster, {}, [&](const Call& c) {
    return EcatMasterGetOutputVariables(c.master, static_cast<int8_t>(skipBits), maximum, offsets, sizes, count);
  });
}

RAVN_EXPORT EcatResult EcatGetInputVariablesEx(void* hMaster, uint8_t skipBits, uint32_t maximum, uint32_t* offsets,
                                               uint32_t* sizes, uint32_t* count) {
  return run(find("EcatGetInputVariablesEx"), hMaster, {}, [&](const Call& c) {
    // The arrays have 32-bit elements here, so they cannot be shared with the 16-bit form, whose
    // elements are half as wide.
    return EcatMasterGetInputVariablesEx(c.master, static_cast<int8_t>(skipBits), maximum, offsets, sizes, count);
  });
}

RAVN_EXPORT EcatResult EcatGetOutputVariablesEx(void* hMaster, uint8_t skipBits, uint32_t maximum, uint32_t* offsets,
                                                uint32_t* sizes, uint32_t* count) {
  return run(find("EcatGetOutputVariablesEx"), hMaster, {}, [&](const Call& c) {
    return EcatMasterGetOutputVariablesEx(c.master, static_cast<int8_t>(skipBits), maximum, offsets, sizes, count);
  });
}

// ---- the variable table ------------------------------------------------------------------------------------

RAVN_EXPORT EcatResult EcatMasterPiGetVariablesCount(void* hMaster, uint32_t* count) {
  // The table belongs to the master, and the count is written straight to the caller's variable by
  // the table function.
  return run(find("EcatMasterPiGetVariablesCount"), hMaster, {count != nullptr},
             [&](const Call& c) { return table_result(EcatPiGetVariablesCount(c.master->variables, count)); });
}

RAVN_EXPORT EcatResult EcatMasterPiGetVariable(void* hMaster, const char* name, tagEcatPiVarInfo* info) {
  return run(find("EcatMasterPiGetVariable"), hMaster, {info != nullptr}, [&](const Call& c) {
    tagEcatPiVarKey* key = nullptr;
    const EcatResult r = table_result(EcatPiGetVariable(c.master->variables, name, &key));
    // The key is a pointer that the table returns, so its contents are copied out before the call
    // ends and the caller never holds the pointer. On failure info stays as it was.
    if (r == ECAT_S_OK) short_info(*key, info);
    return r;
  });
}

RAVN_EXPORT EcatResult EcatMasterPiGetVariableEx(void* hMaster, const char* name, tagEcatPiVarKey* info) {
  return run(find("EcatMasterPiGetVariableEx"), hMaster, {info != nullptr}, [&](const Call& c) {
    tagEcatPiVarKey* key = nullptr;
    const EcatResult r = table_result(EcatPiGetVariable(c.master->variables, name, &key));
    // Copies the whole key, so info must be a full tagEcatPiVarKey and not the short form.
    if (r == ECAT_S_OK) *info = *key;
    return r;
  });
}

RAVN_EXPORT EcatResult EcatMasterPiGetVariableById(void* hMaster, uint32_t id, tagEcatPiVarInfo* info, char* name,
                                                   uint32_t size) {
  return run(find("EcatMasterPiGetVariableById"), hMaster, {info != nullptr, name != nullptr}, [&](const Call& c) {
    tagEcatPiVarKey* key = nullptr;
    // The result and the key are judged separately: r may be an error while info has been filled
    // in, so callers should not take every error to mean that the variable is unknown.
    const EcatResult r = by_id(c, id, &key, name, size);
    // A cut name still gives the key.
    if (key != nullptr) short_info(*key, info);
    return r;
  });
}

RAVN_EXPORT EcatResult EcatMasterPiGetVariableByIdEx(void* hMaster, uint32_t id, tagEcatPiVarKey* info, char* name,
                                                     uint32_t size) {
  return run(find("EcatMasterPiGetVariableByIdEx"), hMaster, {info != nullptr, name != nullptr}, [&](const Call& c) {
    tagEcatPiVarKey* key = nullptr;
    const EcatResult r = by_id(c, id, &key, name, size);
    // The test is on the key and not on r, for the same reason as in the short form.
    if (key != nullptr) *info = *key;
    return r;
  });
}

RAVN_EXPORT EcatResult EcatMasterPiVariableFind(void* hMaster, const char* name, void** handle) {
  return run(find("EcatMasterPiVariableFind"), hMaster, {name != nullptr, handle != nullptr}, [&](const Call& c) {
    // The handle found here is what the calls further down take in place of a master handle.
    return table_result(EcatPiGetVariableHandle(c.master->variables, name, handle));
  });
}

RAVN_EXPORT EcatResult EcatMasterPiVariableGet(void* hMaster, uint32_t id, void** handle) {
  return run(find("EcatMasterPiVariableGet"), hMaster, {}, [&](const Call& c) {
    // Null and 0 stand where a name buffer and its size would go: this call wants just the handle.
    // Neither the id nor the handle pointer is checked before the table sees it.
    return table_result(EcatPiGetVariableHandleById(c.master->variables, id, handle, nullptr, 0));
  });
}

RAVN_EXPORT EcatResult EcatMasterPiVariableGetInfo(void* handle, tagEcatPiVarInfo* info) {
  // The variable handle stands where other calls give the master's, so it is the frame that has to
  // make sense of it. The lookup then needs the handle alone and no master.
  return run(find("EcatMasterPiVariableGetInfo"), handle, {info != nullptr}, [&](const Call&) {
    tagEcatPiVarKey* key = nullptr;
    const EcatResult r = table_result(EcatPiVariableGetInfo(handle, &key));
    if (r == ECAT_S_OK) short_info(*key, info);
    return r;
  });
}

RAVN_EXPORT EcatResult EcatMasterPiVariableGetInfoEx(void* handle, tagEcatPiVarKey* info) {
  return run(find("EcatMasterPiVariableGetInfoEx"), handle, {info != nullptr}, [&](const Call&) {
    tagEcatPiVarKey* key = nullptr;
    const EcatResult r = table_result(EcatPiVariableGetInfo(handle, &key));
    // A structure copy, made only when the key is known to be set; r can be nothing but ECAT_S_OK
    // or a failure after table_result.
    if (r == ECAT_S_OK) *info = *key;
    return r;
  });
}

RAVN_EXPORT EcatResult EcatMasterPiVariableGetName(void* handle, char* name, uint32_t* length) {
  return run(find("EcatMasterPiVariableGetName"), handle, {}, [&](const Call& c) {
    // The handle is used here directly as a pointer to the variable's key. Name and length go to
    // the table unchecked, and the table comes from the master the frame set for this handle.
    return table_result(
        EcatPiGetVariableName(c.master->variables, static_cast<const tagEcatPiVarKey*>(handle), name, length));
  });
}

RAVN_EXPORT EcatResult EcatMasterPiVariableGetOwner(void* handle, uint16_t* fixedAddress) {
  return run(find("EcatMasterPiVariableGetOwner"), handle, {fixedAddress != nullptr}, [&](const Call& c) {
    // A variable of no slave has owner 0; the search's errors do not matter here.
    const Owner o = owner_of(c.master, handle);
    *fixedAddress = o.slave != nullptr ? o.slave->stationAddress : 0;
    return ECAT_S_OK;
  });
}

RAVN_EXPORT EcatResult EcatMasterPiVariableGetEntryInfo(void* handle, uint16_t* index, uint8_t* subIndex) {
  return run(find("EcatMasterPiVariableGetEntryInfo"), handle, {index != nullptr, subIndex != nullptr},
             [&](const Call& c) {
               const Owner o = owner_of(c.master, handle);
               // Here the search's error does count, unlike in EcatMasterPiVariableGetOwner: a
               // variable without an owning slave has no entry to report, and both outputs stay
               // untouched.
               if (o.result != ECAT_S_OK) return o.result;
               // The slave owns the variable, but the kind marks it as one without an object entry
               // to give, so the index and subindex are not handed out.
               if ((o.kind & ECAT_SLAVE_VAR_OTHER) != 0) return ECAT_E_OD_NO_OBJECT;
               *index = o.index;
               *subIndex = o.subIndex;
               return ECAT_S_OK;
             });
}

RAVN_EXPORT EcatResult EcatMasterPiVariableList(void* hMaster, uint8_t* buffer, uint32_t* size, uint32_t flags) {
  return run(find("EcatMasterPiVariableList"), hMaster,
             {size != nullptr, buffer == nullptr || size == nullptr || *size != 0},
             [&](const Call& c) { return list(c, buffer, size, nullptr, nullptr, nullptr, flags); });
}

RAVN_EXPORT EcatResult EcatMasterPiVariableListFilterSlave(void* hMaster, uint8_t* buffer, uint32_t* size,
                                                           uint16_t fixedAddress, uint32_t flags) {
  return run(find("EcatMasterPiVariableListFilterSlave"), hMaster,
             {size != nullptr, buffer == nullptr || size == nullptr || *size != 0}, [&](const Call& c) {
               tagEcatSlave* slave = nullptr;
               // Every lookup error becomes ECAT_E_SLAVE_PI_REGION, so an unknown address is told
               // apart from a slave that merely has no variables. The slave found is not used
               // further; the filter goes by address.
               if (EcatMasterGetSlaveByFixAddr(c.master, fixedAddress, &slave) != ECAT_S_OK)
                 return ECAT_E_SLAVE_PI_REGION;
               // The pointer is to this call's own parameter, which outlives the listing.
               return list(c, buffer, size, &fixedAddress, nullptr, nullptr, flags);
             });
}

RAVN_EXPORT EcatResult EcatMasterPiVariableListFilterEntry(void* hMaster, uint8_t* buffer, uint32_t* size,
                                                           uint16_t index, uint8_t subIndex, uint32_t flags) {
  return run(find("EcatMasterPiVariableListFilterEntry"), hMaster,
             {size != nullptr, buffer == nullptr || size == nullptr || *size != 0},
             [&](const Call& c) { return list(c, buffer, size, nullptr, &index, &subIndex, flags); });
}

// ---- hooks ------------------------------------------------------------------------------------------------------

RAVN_EXPORT EcatResult EcatSetExtCtrlTaskHandler(void* hMaster, EcatCtrlTaskHandler function, void* context) {
  return run(find("EcatSetExtCtrlTaskHandler"), hMaster, {function != nullptr, context != nullptr},
             [&](const Call& c) {
               // The frame refuses a null function, so this cannot clear a hook;
               // EcatResetExtCtrlTaskHandler does that. A null context is refused too, so a hook
               // that needs none still has to be given some non-null pointer.
               replace(c, Hook::task, reinterpret_cast<void*>(function), context);
               return ECAT_S_OK;
             });
}

RAVN_EXPORT EcatResult EcatSetExtPrevWriteCtrlTaskHandler(void* hMaster, EcatCtrlTaskHandler function,
                                                          void* context) {
  return run(find("EcatSetExtPrevWriteCtrlTaskHandler"), hMaster, {function != nullptr, context != nullptr},
             [&](const Call& c) {
               // Returns after the old hook's calls have ended, so it can take as long as the
               // slowest of them.
               replace(c, Hook::preWrite, reinterpret_cast<void*>(function), context);
               return ECAT_S_OK;
             });
}

RAVN_EXPORT EcatResult EcatSetExtTimerCtrlHandler(void* hMaster, EcatCtrlTaskHandler function, void* context) {
  return run(find("EcatSetExtTimerCtrlHandler"), hMaster, {function != nullptr, context != nullptr},
             [&](const Call& c) {
               // The same function type serves the task, pre-write and timer hooks; the Hook value
               // alone decides which one is replaced, and the compiler would not notice a wrong
               // one.
               replace(c, Hook::timer, reinterpret_cast<void*>(function), context);
               return ECAT_S_OK;
             });
}

RAVN_EXPORT EcatResult EcatSetExtMailboxTimerCtrlHandler(void* hMaster, EcatMailboxTimerCtrlHandler function,
                                                         void* context) {
  return run(find("EcatSetExtMailboxTimerCtrlHandler"), hMaster, {function != nullptr, context != nullptr},
             [&](const Call& c) {
               // The false says that this setter does not hold the cyclic queue lock, so replace
               // must neither leave nor enter it. The handler also has its own function type.
               replace(c, Hook::mailboxTimer, reinterpret_cast<void*>(function), context, false);
               return ECAT_S_OK;
             });
}

RAVN_EXPORT EcatResult EcatResetExtCtrlTaskHandler(void* hMaster) {
  return run(find("EcatResetExtCtrlTaskHandler"), hMaster, {}, [](const Call& c) {
    // Hooks are cleared one after another, with the lock given up during each wait. The reset is
    // therefore not a single step: later hooks may still be called while an earlier one is
    // drained.
    for (Hook which : ravn::master::kCycleHooks) replace(c, which, nullptr, nullptr);
    // The mailbox timer hook is cleared separately from the list of cycle hooks. The default for
    // locked applies, unlike in its setter, because this call holds the lock.
    replace(c, Hook::mailboxTimer, nullptr, nullptr);
    return ECAT_S_OK;
  });
}

}  // extern "C"
