// CoE helpers: one blocking SDO transfer through a mailbox request, and the
// walk over a slave's object dictionary through the synchronous OD reads.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ravn/master/qel.h"
#include "ravn/master/qel_samples.h"

namespace {

constexpr uint8_t kDownload = 1;
constexpr uint8_t kUpload = 2;
constexpr uint8_t kDownloadComplete = 5;
constexpr uint8_t kUploadComplete = 6;
// Applied by QELMbxCoE_SDODownload; QELMbxCoE_CoEObjectAdd itself compares a download with the
// caller's buffer size alone.
constexpr uint32_t kMaxDownload = 512;
constexpr EcatResult kQueued = 7;
constexpr uint8_t kObjectArray = 8;
constexpr uint8_t kObjectRecord = 9;
constexpr uint8_t kAllValueInfo = 0x08 | 0x10 | 0x20 | 0x40;
constexpr uint32_t kNameSize = 128;

bool is_upload(uint8_t mode) { return mode == kUpload || mode == kUploadComplete; }

// Queues the request's write and waits for it without limit: the request's
// time-out or the master's stop ends it.
EcatResult write_and_wait(void* hMaster, tagEcatMailboxRequest* request, const uint8_t* data, uint32_t length) {
  uint32_t written = 0;
  const EcatResult w = QELMailboxWrite(hMaster, request, data, length, &written);
  // Any code but kQueued, 0 included, goes straight back: there is then no queued request to wait
  // for.
  if (w != kQueued) return w;
  EcatResult status = ECAT_S_OK;
  // The wait takes the address of this function's own copy of the pointer, so the caller's pointer
  // keeps its value and can still be used to destroy the request.
  const EcatResult r = QELMailboxWait(hMaster, &request, ECAT_MAILBOX_WAIT_FOREVER, &status);
  // A failed wait hides the status; after a good wait, status says how the transfer ended.
  return ECAT_FAILED(r) ? r : status;
}

EcatResult walk_entries(void* hMaster, uint16_t slave, tagEcatSlaveOD* od, uint16_t index, uint8_t objectCode,
                        uint32_t timeoutMs) {
  uint8_t entries = 0;
  // Arrays and records hold their number of entries in subindex 0. Any other object keeps entries
  // at 0, so the loop below runs once, for subindex 0.
  if (objectCode == kObjectArray || objectCode == kObjectRecord) {
    uint8_t count[2] = {};
    uint32_t length = 0;
    const EcatResult r =
        QELMbxCoE_SDOUpload(hMaster, slave, index, 0, 0, &length, count, sizeof count, timeoutMs);
    if (ECAT_FAILED(r)) return r;
    entries = count[0];
  }
  // The bound is inclusive: 3 entries mean subindexes 0 to 3. The counter is wider than uint8_t
  // because with 255 entries a byte would wrap to 0 and the loop would not end.
  for (unsigned sub = 0; sub <= entries; ++sub) {
    uint16_t bitLength = 0;
    tagEcatSlaveOEntryDesc* entry = nullptr;
    EcatResult r = QELSlaveODGetEntryDescriptionHandle(hMaster, od, index, static_cast<uint8_t>(sub), kAllValueInfo,
                                                       timeoutMs, &bitLength, &entry);
    if (ECAT_FAILED(r)) return r;
    // At least one byte, so that the three parts of the buffer below are not empty; 12 bits take 2
    // bytes.
    const size_t bytes = bitLength == 0 ? 1 : (bitLength - 1u) / 8u + 1u;
    // One buffer in three parts: default, maximum, minimum, in the order of the call's parameters.
    // With 2 bytes each they start at 0, 2 and 4.
    std::vector<uint8_t> values(3 * bytes);
    uint8_t flags = 0;
    uint16_t type = 0;
    uint16_t access = 0;
    uint32_t unit = 0;
    char name[kNameSize];
    r = QELSlaveODGetEntryDescriptionVol(hMaster, entry, bitLength, &flags, &type, &access, &unit, values.data(),
                                         values.data() + bytes, values.data() + 2 * bytes, sizeof name, name);
    // Released before r is tested, so a failed copy releases the entry too; the copy's error is
    // reported first.
    const EcatResult released = QELSlaveODGetEntryDescriptionRelease(hMaster, entry);
    if (ECAT_FAILED(r)) return r;
    if (ECAT_FAILED(released)) return released;
  }
  return ECAT_S_OK;
}

// Stops at the first object or entry that fails. What is read is dropped after each round, so the
// caller learns just whether the whole dictionary could be read.
EcatResult walk(void* hMaster, uint16_t slave, uint16_t odOption, uint32_t timeoutMs) {
  tagEcatSyncEvent* event = QELCreateEvent();
  if (event == nullptr) return ECAT_E_OUTOFMEMORY;
  tagEcatSlaveOD* od = nullptr;
  EcatResult r = QELSlaveODCreateObject(hMaster, slave, odOption, &od);
  if (ECAT_FAILED(r)) {
    QELDestroyEvent(event);
    return r;
  }
  uint16_t count = 0;
  std::vector<uint16_t> indexes;
  r = QELSlaveODGetObjectIndexesLen(hMaster, od, &count, timeoutMs);
  if (!ECAT_FAILED(r)) {
    // Sized from the first read and cleared, so a slot the second read leaves unfilled stays 0 and
    // is skipped in the loop.
    indexes.assign(count, 0);
    r = QELSlaveODGetObjectsIndexes(hMaster, od, count, indexes.data(), timeoutMs);
  }
  // If the count could not be read, the vector is empty and control falls through to the clean-up.
  for (size_t i = 0; i < indexes.size() && !ECAT_FAILED(r); ++i) {
    if (indexes[i] == 0) continue;
    uint8_t maxSubIndex = 0;
    uint8_t objectCode = 0;
    char name[kNameSize];
    r = QELSlaveODGetDescription(hMaster, od, indexes[i], &maxSubIndex, &objectCode, sizeof name, name, timeoutMs);
    if (!ECAT_FAILED(r)) r = walk_entries(hMaster, slave, od, indexes[i], objectCode, timeoutMs);
  }
  const EcatResult destroyed = QELSlaveODDestroyObject(hMaster, od);
  QELDestroyEvent(event);
  // The walk's error takes precedence over one from destroying the dictionary.
  if (ECAT_FAILED(r)) return r;
  return ECAT_FAILED(destroyed) ? destroyed : ECAT_S_OK;
}

}  // namespace

extern "C" {

RAVN_EXPORT EcatResult QELMbxCoE_CoEObjectAdd(void* hMaster, uint16_t slave, uint16_t index, uint8_t subIndex,
                                              uint8_t mode, uint32_t* length, uint8_t* buffer, uint32_t bufferSize,
                                              uint32_t timeoutMs) {
  if (length == nullptr || buffer == nullptr) return ECAT_E_INVALIDARG;
  // For a download, *length is the number of bytes to send and must lie within the buffer. For an
  // upload its value on entry is ignored, and bufferSize is passed on as the limit for the read.
  if (!is_upload(mode) && *length > bufferSize) return ECAT_E_INVALIDARG;
  uint16_t address = 0;
  EcatResult r = QELGetSlaveFixAddress(hMaster, slave, &address);
  if (ECAT_FAILED(r)) return r;
  tagEcatMailboxRequest* request = nullptr;
  r = QELMailboxCoERequestCreate(hMaster, address, index, subIndex, mode, 0, &request);
  if (ECAT_FAILED(r)) return r;
  r = QELMailboxSetTimeout(hMaster, request, timeoutMs);
  // From here on no path returns early: a failed time-out skips the transfer but still reaches the
  // destroy below.
  if (!ECAT_FAILED(r)) {
    if (is_upload(mode)) {
      // An upload writes no data of its own; the write starts the transfer, and the slave's answer
      // is read from the same request afterwards.
      r = write_and_wait(hMaster, request, nullptr, 0);
      if (!ECAT_FAILED(r)) {
        uint32_t read = 0;
        // The number of bytes read is stored even if the read fails; if the transfer itself
        // failed, *length keeps its old value.
        const EcatResult got = QELMailboxRead(hMaster, request, buffer, bufferSize, &read);
        *length = read;
        if (ECAT_FAILED(got)) r = got;
      }
    } else {
      r = write_and_wait(hMaster, request, buffer, *length);
    }
  }
  QELMailboxDestroy(hMaster, request);
  return r;
}

RAVN_EXPORT EcatResult QELMbxCoE_SDOUpload(void* hMaster, uint16_t slave, uint16_t index, uint8_t subIndex,
                                           uint8_t completeAccess, uint32_t* length, uint8_t* buffer,
                                           uint32_t bufferSize, uint32_t timeoutMs) {
  return QELMbxCoE_CoEObjectAdd(hMaster, slave, index, subIndex, completeAccess ? kUploadComplete : kUpload, length,
                                buffer, bufferSize, timeoutMs);
}

RAVN_EXPORT EcatResult QELMbxCoE_SDODownload(void* hMaster, uint16_t slave, uint16_t index, uint8_t subIndex,
                                             uint8_t completeAccess, uint32_t length, uint8_t* buffer,
                                             uint32_t bufferSize, uint32_t timeoutMs) {
  // 512 bytes pass and 513 are refused, before any request is made. length is passed by value, so
  // taking its address below does not expose the caller's variable.
  if (buffer == nullptr || length > kMaxDownload) return ECAT_E_INVALIDARG;
  return QELMbxCoE_CoEObjectAdd(hMaster, slave, index, subIndex, completeAccess ? kDownloadComplete : kDownload,
                                &length, buffer, bufferSize, timeoutMs);
}

RAVN_EXPORT EcatResult EcatCoeSDOUpload(void* hMaster, uint16_t slave, uint16_t index, uint8_t subIndex,
                                        uint8_t completeAccess, uint32_t* length, uint8_t* buffer,
                                        uint32_t bufferSize, uint32_t timeoutMs) {
  return QELMbxCoE_SDOUpload(hMaster, slave, index, subIndex, completeAccess, length, buffer, bufferSize,
                             timeoutMs);
}

RAVN_EXPORT EcatResult EcatCoeSDODownload(void* hMaster, uint16_t slave, uint16_t index, uint8_t subIndex,
                                          uint8_t completeAccess, uint32_t length, uint8_t* buffer,
                                          uint32_t bufferSize, uint32_t timeoutMs) {
  return QELMbxCoE_SDODownload(hMaster, slave, index, subIndex, completeAccess, length, buffer, bufferSize,
                               timeoutMs);
}

RAVN_EXPORT EcatResult QELMbxCoE_PrintODInfo(void* hMaster, uint16_t slave, uint16_t odOption, uint32_t timeoutMs) {
  // The same walk as QELMbxCoE_GetSDOInfo: both return its result code and nothing else.
  return walk(hMaster, slave, odOption, timeoutMs);
}

RAVN_EXPORT EcatResult QELMbxCoE_GetSDOInfo(void* hMaster, uint16_t slave, uint16_t odOption, uint32_t timeoutMs) {
  return walk(hMaster, slave, odOption, timeoutMs);
}

}  // extern "C"
