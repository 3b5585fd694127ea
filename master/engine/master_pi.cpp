// The master's process-image access: sizes, consistent input reads, masked
// output writes, bit-exact variables, snapshots, the ENI variable lists and
// the slave-to-slave pass-throughs.
#include <algorithm>
#include <cstring>

#include "engine/process_image_internal.h"
#include "master/master_parts.h"
#include "ravn/master/error.h"
#include "ravn/master/master_pi.h"
#include "ravn/master/pi_table.h"
#include "ravn/master/s2s.h"
#include "ravn/master/storage.h"

namespace {

using ravn::pi::ImageLock;

// Tests only the configured bit. Size queries, input reads, output writes and the MAC query answer
// ECAT_E_NOT_CONFIGURED until it is set.
bool configured(const tagEcatMaster* master) { return (master->paramFlags & ECAT_MASTER_PARAM_CONFIGURED) != 0; }

bool started(tagEcatMaster* master) { return EcatMasterThreadIsStarted(&master->processThread) != 0; }

// A list of up to one entry lives in `single`; `ranges` is an array only from two entries on. For
// an empty list the result still points at `single`, so callers must bound their loop by
// `list.count` and not by the pointer.
const tagEcatMasterVarRange* entries(const tagEcatMasterVarList& list) {
  return list.count > 1 ? list.ranges : &list.single;
}

}  // namespace

// Grows a given byte size until it holds the last bit of every listed range, and never shrinks it.
// Given 2 bytes and an entry at bit 17 of size 4, end is 21, which is beyond 16 bits, so the
// result is (21 - 1) / 8 + 1 = 3 bytes. An empty list returns `given` unchanged.
uint32_t ravn::pi::covering_bytes(uint32_t given, const tagEcatMasterVarList& list) {
  uint64_t bytes = given;
  const tagEcatMasterVarRange* e = entries(list);
  for (uint32_t i = 0; i < list.count; ++i) {
    // Added in 64 bits, because two 32-bit values can wrap and would make a far range look
    // covered.
    const uint64_t end = uint64_t{e[i].bitOffset} + e[i].bitSize;
    // The test only passes when end is at least 1, so end - 1 cannot go below zero, even for an
    // entry of offset 0 and size 0.
    if (end > 8 * bytes) bytes = (end - 1) / 8 + 1;
  }
  return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}

namespace {

using ravn::pi::covering_bytes;

// The sum is formed in 64 bits so that a large offset cannot wrap back into the image. With 4
// bytes, offset 24 and size 8 just fit (32 <= 32), while size 9 is refused.
bool bits_inside(uint32_t bitOffset, uint32_t bitSize, uint32_t bytes) {
  return uint64_t{bitOffset} + bitSize <= uint64_t{bytes} * 8;
}

// The value's low bits into a cycle image, checked and under the image lock.
EcatResult set_image_variable(tagEcatMaster* master, bool input, uint16_t bitSize, uint16_t bitOffset,
                              uint32_t value) {
  if (master == nullptr) return ECAT_E_INVALIDARG;
  // The value arrives in 32 bits, so a wider field would read past the four bytes built below.
  if (bitSize < 1 || bitSize > 32) return ECAT_E_INVALIDARG;
  tagEcatProcessImage* image = &master->processImage;
  // Taken before the buffer pointer and size are read: making the image anew swaps both under this
  // same lock, and a pointer read earlier could be freed by then.
  ImageLock lock(image);
  uint8_t* target = input ? image->inputCycle : image->outputCycle;
  const uint32_t size = input ? image->inputSize : image->outputSize;
  if (target == nullptr || !bits_inside(bitOffset, bitSize, size)) return ECAT_E_INVALIDARG;
  // Shifts put the least significant byte first whatever the host's byte order, which is the order
  // the bit copy expects. Bits above bitSize are ignored: value 0x1F with bitSize 4 stores 0xF.
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  if (input) return EcatMasterSetVariable(target, bytes, bitSize, bitOffset);
  // Frames copy the output cycle image under a pin and often without the lock, so the lock alone
  // does not keep them out. This object waits for such pins and lives until the return. Inputs
  // have no pinned readers and need only the lock.
  ravn::pi::OutputImageWrite change(image);
  return EcatMasterSetVariable(target, bytes, bitSize, bitOffset);
}

// One body for the 16-bit and 32-bit list queries. A caller first passes maximum 0 to learn the
// number of entries, then calls again with arrays of that length.
template <class N>
EcatResult list_variables(tagEcatMaster* master, bool input, int8_t skipBits, N maximum, N* offsets, N* sizes,
                          N* count) {
  if (master == nullptr || count == nullptr) return ECAT_E_INVALIDARG;
  const tagEcatMasterVarList& list = input ? master->inputVariables : master->outputVariables;
  const tagEcatMasterVarRange* e = entries(list);
  // A nonzero skipBits leaves out entries of fewer than 2 bits. The same test serves counting and
  // copying, so the count from a first call matches what a second call fills in.
  const auto counted = [skipBits](const tagEcatMasterVarRange& r) { return !skipBits || r.bitSize >= 2; };
  const auto number = static_cast<uint32_t>(std::count_if(e, e + list.count, counted));
  // In this counting mode the two arrays are not touched and may be null.
  if (maximum == 0) {
    *count = static_cast<N>(number);
    return ECAT_S_OK;
  }
  if (offsets == nullptr || sizes == nullptr) return ECAT_E_INVALIDARG;
  // Neither array gets more than `maximum` entries. With 5 matching entries and maximum 3, the
  // first 3 are copied and *count becomes 3, not 5.
  const uint32_t n = std::min<uint32_t>(number, maximum);
  uint32_t out = 0;
  for (uint32_t i = 0; i < list.count && out < n; ++i) {
    if (!counted(e[i])) continue;
    offsets[out] = static_cast<N>(e[i].bitOffset);
    sizes[out] = static_cast<N>(e[i].bitSize);
    ++out;
  }
  *count = static_cast<N>(n);
  return ECAT_S_OK;
}

}  // namespace

extern "C" {

// Makes the image large enough for both the sizes given and the variables already added, so the
// variable lists have to be filled before this call. A size whose flag is not set counts as 0 and
// the variables alone decide. Returns 1 on success and 0 on a null argument or a failed creation.
RAVN_EXPORT uint8_t EcatMasterCreateProcessImage(tagEcatMaster* master, const tagEcatMasterPiSizes* sizes) {
  if (master == nullptr || sizes == nullptr) return 0;
  const uint32_t in = covering_bytes(sizes->flags & ECAT_PI_GIVEN_INPUTS ? sizes->inputBytes : 0,
                                     master->inputVariables);
  const uint32_t out = covering_bytes(sizes->flags & ECAT_PI_GIVEN_OUTPUTS ? sizes->outputBytes : 0,
                                      master->outputVariables);
  // The back pointer is how the image reaches the cycle counter and the driver, so it is set
  // before the image can be used.
  master->processImage.master = master;
  return EcatProcessImageCreateProcessImage(&master->processImage, in, out);
}

// Does nothing: the buffers stay in place until the image is made anew, deleted through its own
// function or destroyed.
RAVN_EXPORT void EcatMasterDeleteProcessImage(tagEcatMaster* /*master*/) {}

RAVN_EXPORT EcatResult EcatMasterGetProcessImageSize(tagEcatMaster* master, uint32_t* inputSize,
                                                     uint32_t* outputSize) {
  if (master == nullptr) return ECAT_E_INVALIDARG;
  // Either pointer may be null when the caller wants one size only, but not both.
  if (inputSize == nullptr && outputSize == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!configured(master)) return ECAT_E_NOT_CONFIGURED;
  // Both sizes are read under one lock, so they belong to the same image even if it is being made
  // anew.
  ImageLock lock(&master->processImage);
  if (inputSize != nullptr) *inputSize = master->processImage.inputSize;
  if (outputSize != nullptr) *outputSize = master->processImage.outputSize;
  return ECAT_S_OK;
}

// Copies input bytes from one of two places. With the process thread running and noSync 0, the
// user copy is refreshed from the cycle image and read; with noSync set, or with no thread
// running, the cycle image is read directly.
RAVN_EXPORT EcatResult EcatMasterGetProcessImageInputs(tagEcatMaster* master, uint32_t offset, void* buffer,
                                                       uint32_t length, uint8_t noSync) {
  if (master == nullptr) return ECAT_E_INVALIDARG;
  if (!configured(master)) return ECAT_E_NOT_CONFIGURED;
  tagEcatProcessImage* image = &master->processImage;
  const bool running = started(master);
  // One lock over synchronising and copying: the bytes come from one cycle.
  ImageLock lock(image);
  // This start and done pair refreshes the user copy only when no other reader has it open.
  // Otherwise the bytes are those of the cycle that reader took. Both calls take the image lock
  // again, so the lock has to be re-entrant.
  if (running && noSync == 0) {
    EcatProcessImageStartReadInputs(image, nullptr, nullptr);
    EcatProcessImageDoneReadInputs(image);
  }
  const uint8_t fromCycle = running ? noSync : 1;
  return EcatProcessImageGetInputs(image, offset, buffer, length, fromCycle) ? ECAT_S_OK : ECAT_E_INVALIDARG;
}

// Writes whole bytes through the user copy and on to the cycle image. Set mask bits take the new
// data and clear ones keep the old; a null mask takes every bit. The process thread need not be
// running.
RAVN_EXPORT EcatResult EcatMasterSetProcessImageOutputs(tagEcatMaster* master, uint16_t offset, const uint8_t* data,
                                                        const uint8_t* mask, uint16_t length) {
  if (master == nullptr) return ECAT_E_INVALIDARG;
  if (!configured(master)) return ECAT_E_NOT_CONFIGURED;
  return EcatProcessImageSetOutputs(&master->processImage, offset, data, mask, length) ? ECAT_S_OK
                                                                                       : ECAT_E_INVALIDARG;
}

RAVN_EXPORT EcatResult EcatMasterGetMacAddress(tagEcatMaster* master, uint8_t mac[6]) {
  if (master == nullptr) return ECAT_E_INVALIDARG;
  if (mac == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!configured(master)) return ECAT_E_NOT_CONFIGURED;
  // Copies the whole source address, so the caller's array must have room for sizeof(sourceMac)
  // bytes.
  std::memcpy(mac, master->sourceMac, sizeof(master->sourceMac));
  return ECAT_S_OK;
}

// ---- bit fields -------------------------------------------------------------------

RAVN_EXPORT EcatResult EcatMasterGetVariable(const uint8_t* image, int8_t* destination, uint32_t bitSize,
                                             uint32_t bitOffset) {
  // The image's length is not known here, so the caller must check that the field lies inside it.
  // Only bitSize bits are written, from bit 0 of the destination on: reading 4 bits leaves the
  // upper half of the destination byte as it was, so callers zero it first.
  if (image == nullptr || destination == nullptr || bitSize < 1 || bitSize > 64) return ECAT_E_INVALIDARG;
  ravn::pi::bits_get(image, reinterpret_cast<uint8_t*>(destination), bitSize, bitOffset);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterSetVariable(uint8_t* image, const uint8_t* source, uint32_t bitSize,
                                             uint32_t bitOffset) {
  // The source is read from its bit 0 on, and image bits outside the field keep their values. No
  // lock is taken; a caller that writes into a live image has to hold it.
  if (image == nullptr || source == nullptr || bitSize < 1 || bitSize > 64) return ECAT_E_INVALIDARG;
  ravn::pi::bits_set(image, source, bitSize, bitOffset);
  return ECAT_S_OK;
}

// The same copy as EcatMasterGetVariable without the 64-bit limit, for fields of any length. The
// destination needs room for bitSize bits rounded up to whole bytes.
RAVN_EXPORT EcatResult EcatMasterGetData(const uint8_t* image, uint8_t* destination, uint32_t bitSize,
                                         uint32_t bitOffset) {
  if (image == nullptr || destination == nullptr) return ECAT_E_INVALIDPOINTER;
  if (bitSize == 0) return ECAT_E_INVALIDARG;
  ravn::pi::bits_get(image, destination, bitSize, bitOffset);
  return ECAT_S_OK;
}

// The counterpart for long fields: the image and the source must both cover bitSize bits, as
// neither length can be checked here.
RAVN_EXPORT EcatResult EcatMasterSetData(uint8_t* image, const uint8_t* source, uint32_t bitSize,
                                         uint32_t bitOffset) {
  if (image == nullptr || source == nullptr || bitSize == 0) return ECAT_E_INVALIDARG;
  ravn::pi::bits_set(image, source, bitSize, bitOffset);
  return ECAT_S_OK;
}

// Reads one variable from the user copy of the inputs, refreshed first unless another reader has
// it open. The lock spans the whole read, so all bits come from one cycle.
RAVN_EXPORT EcatResult EcatMasterGetProcessImageInputVariable(tagEcatMaster* master, uint16_t bitSize,
                                                              uint16_t bitOffset, int8_t* destination) {
  if (master == nullptr || destination == nullptr || bitSize < 1 || bitSize > 32) return ECAT_E_INVALIDARG;
  if (!started(master)) return ECAT_E_FAIL;
  tagEcatProcessImage* image = &master->processImage;
  ImageLock lock(image);
  uint8_t* inputs = nullptr;
  uint32_t size = 0;
  EcatProcessImageStartReadInputs(image, &inputs, &size);
  EcatResult r = ECAT_E_INVALIDARG;
  // Checked against the size handed out with the buffer, so pointer and limit belong together.
  if (inputs != nullptr && bits_inside(bitOffset, bitSize, size))
    r = EcatMasterGetVariable(inputs, destination, bitSize, bitOffset);
  // Runs on the failure path too: a reader count left above zero would stop every later counted
  // read from refreshing the user copy.
  EcatProcessImageDoneReadInputs(image);
  return r;
}

// Returns the address of the input cycle image as an integer. It stays valid only until the image
// is made anew, deleted or destroyed, so it must be fetched again after that.
RAVN_EXPORT EcatResult EcatMasterGetPIShadowInputData(tagEcatMaster* master, uint64_t* image) {
  if (master == nullptr || image == nullptr) return ECAT_E_INVALIDARG;
  *image = reinterpret_cast<uint64_t>(master->processImage.inputCycle);
  return ECAT_S_OK;
}

// As for the inputs, the address belongs to the present buffers and must not be kept across a new
// image.
RAVN_EXPORT EcatResult EcatMasterGetPIShadowOutputData(tagEcatMaster* master, uint64_t* image) {
  if (master == nullptr || image == nullptr) return ECAT_E_INVALIDARG;
  *image = reinterpret_cast<uint64_t>(master->processImage.outputCycle);
  return ECAT_S_OK;
}

// Writes into the input cycle image and leaves the user copy alone, so readers see the value when
// the user copy is next refreshed. lastInputUpdate does not move, so the write does not count as a
// new cycle.
RAVN_EXPORT EcatResult EcatMasterSetProcessImageInputVariable(tagEcatMaster* master, uint16_t bitSize,
                                                              uint16_t bitOffset, uint32_t value) {
  return set_image_variable(master, true, bitSize, bitOffset, value);
}

// Writes into the output cycle image and leaves the user copy alone. A later publish copies the
// whole user copy over it.
RAVN_EXPORT EcatResult EcatMasterSetProcessImageOutputVariable(tagEcatMaster* master, uint16_t bitSize,
                                                               uint16_t bitOffset, uint32_t value) {
  return set_image_variable(master, false, bitSize, bitOffset, value);
}

// ---- snapshots -----------------------------------------------------------------------

RAVN_EXPORT EcatResult EcatMasterGetPIInputsSnapshot(tagEcatMaster* master, uint8_t direction, uint32_t bitOffset,
                                                     uint32_t bitSize, uint16_t interval, uint32_t count,
                                                     uint32_t* values) {
  if (master == nullptr) return ECAT_E_INVALIDARG;
  if (!started(master)) return ECAT_E_TRANSITION_FORBIDDEN;
  // Each sample is stored in a 32-bit word, which sets the limit; the 64-bit variant below allows
  // up to 64.
  if (bitSize < 1 || bitSize > 32) return ECAT_E_INVALIDARG;
  return EcatSyncGetPIInputsSnapshot(master, direction, bitOffset, bitSize, interval, count, values);
}

RAVN_EXPORT EcatResult EcatMasterGetProcessImageSnapshot(tagEcatMaster* master, uint8_t direction,
                                                         uint32_t bitOffset, int32_t bitSize, uint16_t interval,
                                                         uint32_t count, uint64_t* values) {
  if (master == nullptr) return ECAT_E_INVALIDARG;
  if (!started(master)) return ECAT_E_TRANSITION_FORBIDDEN;
  // bitSize is signed here, so a negative value is refused before the cast could turn it into a
  // huge one.
  if (bitSize < 1 || bitSize > 64) return ECAT_E_INVALIDARG;
  return EcatSyncGetProcessImageSnapshot(master, direction, bitOffset, static_cast<uint32_t>(bitSize), interval,
                                         count, values);
}

// ---- variable lists ----------------------------------------------------------------------

RAVN_EXPORT EcatResult EcatAddVariables(tagEcatMasterVarList* list, uint32_t bitSize, uint32_t bitOffset,
                                        uint16_t extraCount, const tagEcatMasterVarRange* extras) {
  // Appends one range and then any extras. The list is changed only after the memory has been
  // obtained, so a failure leaves it as it was.
  if (list == nullptr || (extraCount != 0 && extras == nullptr)) return ECAT_E_INVALIDPOINTER;
  const tagEcatMasterVarRange added{bitOffset, bitSize};
  // The first lone entry needs no allocation. A first entry that comes with extras goes straight
  // to an array.
  if (list->count == 0 && extraCount == 0) {
    list->single = added;
    list->count = 1;
    return ECAT_S_OK;
  }
  // Counted in 64 bits, so that the next line can refuse a byte size that would not fit the 32-bit
  // argument of EcatRealloc.
  const uint64_t total = uint64_t{list->count} + 1 + extraCount;
  if (total * sizeof(tagEcatMasterVarRange) > UINT32_MAX) return ECAT_E_OUTOFMEMORY;
  // One entry lives in place; from two on the list is an array.
  tagEcatMasterVarRange* grown = static_cast<tagEcatMasterVarRange*>(EcatRealloc(
      list->count > 1 ? list->ranges : nullptr, static_cast<uint32_t>(total * sizeof(tagEcatMasterVarRange))));
  if (grown == nullptr) return ECAT_E_OUTOFMEMORY;
  // Going from one entry to an array: the in-place entry moves to the front. With two or more, the
  // reallocation has already kept the old entries.
  if (list->count == 1) grown[0] = list->single;
  uint32_t next = list->count;
  grown[next++] = added;
  for (uint16_t i = 0; i < extraCount; ++i) {
    grown[next++] = extras[i];
    // The first word of an entry is its bit size: entry 0 covers the largest extra.
    grown[0].bitSize = std::max(grown[0].bitSize, extras[i].bitSize);
  }
  list->ranges = grown;
  // Cleared because the array now holds this entry, and `entries` no longer looks here once count
  // is above 1.
  list->single = tagEcatMasterVarRange{};
  list->count = next;
  return ECAT_S_OK;
}

// Registers a variable in steps, each run only if the one before gave ECAT_S_OK: range list,
// slave-to-slave mappings for inputs, the variable table, then the storage callback. On failure
// the caller still owns `variable`. On success it is destroyed here and the caller must not touch
// it again.
RAVN_EXPORT EcatResult EcatMasterAddVariable(tagEcatMaster* master, tagEcatVariable* variable, int32_t direction) {
  if (master == nullptr || variable == nullptr) return ECAT_E_INVALIDARG;
  // Direction 1 is input and 2 is output; the flag below relies on nothing else getting through.
  if (direction != 1 && direction != 2) return ECAT_E_INVALIDARG;
  const bool input = direction == 1;
  EcatResult r = EcatAddVariables(input ? &master->inputVariables : &master->outputVariables, variable->bitSize,
                                  variable->bitOffset, 0, nullptr);
  if (r == ECAT_S_OK && input && variable->mappingCount > 0) r = EcatS2SAddMappingOutputsVariables(master, variable);
  if (r == ECAT_S_OK)
    r = EcatPiAddVariable(master->variables, input ? ECAT_PI_DIR_INPUT : ECAT_PI_DIR_OUTPUT, variable);
  tagEcatPiVarKey* key = nullptr;
  // The storage callback is given the table's own key, found by name, and not the caller's object,
  // which is about to be destroyed.
  if (r == ECAT_S_OK) r = EcatPiGetVariable(master->variables, variable->name, &key);
  if (r == ECAT_S_OK)
    r = ravn::object_call_first<ECAT_CB_STORAGE_ADD>(master->object, static_cast<void*>(key),
                                                     static_cast<uint32_t>(ECAT_STORAGE_KIND_PI_VARIABLE),
                                                     static_cast<void*>(master->object));
  if (ECAT_FAILED(r)) return r;
  EcatVariableDestroy(variable);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterGetInputVariables(tagEcatMaster* master, int8_t skipBits, uint16_t maximum,
                                                   uint16_t* offsets, uint16_t* sizes, uint16_t* count) {
  return list_variables(master, true, skipBits, maximum, offsets, sizes, count);
}

RAVN_EXPORT EcatResult EcatMasterGetOutputVariables(tagEcatMaster* master, int8_t skipBits, uint16_t maximum,
                                                    uint16_t* offsets, uint16_t* sizes, uint16_t* count) {
  return list_variables(master, false, skipBits, maximum, offsets, sizes, count);
}

// The 32-bit form is for images larger than 8 KiB, where bit offsets pass 65535 and no longer fit
// the 16-bit arrays.
RAVN_EXPORT EcatResult EcatMasterGetInputVariablesEx(tagEcatMaster* master, int8_t skipBits, uint32_t maximum,
                                                     uint32_t* offsets, uint32_t* sizes, uint32_t* count) {
  return list_variables(master, true, skipBits, maximum, offsets, sizes, count);
}

RAVN_EXPORT EcatResult EcatMasterGetOutputVariablesEx(tagEcatMaster* master, int8_t skipBits, uint32_t maximum,
                                                      uint32_t* offsets, uint32_t* sizes, uint32_t* count) {
  return list_variables(master, false, skipBits, maximum, offsets, sizes, count);
}

// ---- slave-to-slave pass-throughs ----------------------------------------------------------

RAVN_EXPORT EcatResult EcatMasterSetConnection(tagEcatMaster* master, uint32_t sourceBitOffset,
                                               uint32_t destinationBitOffset, uint32_t bitSize) {
  // Arguments go on unchecked, a null master included; the connection code decides on them and its
  // result is returned as it is. The other pass-throughs below work the same way.
  return EcatS2SSetConnection(master, sourceBitOffset, destinationBitOffset, bitSize);
}

RAVN_EXPORT EcatResult EcatMasterDeleteConnection(tagEcatMaster* master, uint32_t sourceBitOffset,
                                                  uint32_t destinationBitOffset, uint32_t bitSize) {
  return EcatS2SDeleteConnection(master, sourceBitOffset, destinationBitOffset, bitSize);
}

RAVN_EXPORT EcatResult EcatMasterGetS2SConnectedInputs(tagEcatMaster* master, uint16_t* sources, uint16_t* count) {
  return EcatS2SGetS2SConnectedInputs(master, sources, count);
}

RAVN_EXPORT EcatResult EcatMasterGetS2SConnectedOutputs(tagEcatMaster* master, uint16_t sourceBitOffset,
                                                        uint16_t* destinations, uint16_t* count) {
  return EcatS2SGetS2SConnectedOutputs(master, sourceBitOffset, destinations, count);
}

RAVN_EXPORT EcatResult EcatMasterGetS2SConnections(tagEcatMaster* master, uint32_t firstPair, uint32_t* sources,
                                                   uint32_t* destinations, uint32_t* sizes, uint32_t* count) {
  return EcatS2SGetS2SConnections(master, firstPair, sources, destinations, sizes, count);
}

}  // extern "C"
