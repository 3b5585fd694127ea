// The frame recorder: every frame a driver manager sends or receives, as a
// pcap stream with nanosecond time stamps, kept in a buffer per capture and
// either written to a card file by a flush thread or read through the
// virtual driver file "wireshark". Also the driver files themselves.
//
// The last decimal digit of each time stamp carries the port (& 7) the frame
// went through.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "osal/pcap_internal.h"

namespace {

constexpr uint64_t kNsPerSecond = 1'000'000'000;
constexpr uint64_t kFlushIdleNs = 1'000'000;
constexpr size_t kMaxFileName = 255;
constexpr char kStreamFileName[] = "test.pcap";

uint8_t recording_flag(EcatPcapFile* p) {
  return std::atomic_ref<uint8_t>(p->recording).load(std::memory_order_acquire);
}
void set_recording(EcatPcapFile* p, uint8_t on) {
  std::atomic_ref<uint8_t>(p->recording).store(on, std::memory_order_release);
}

void put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}

// Bytes recorded and not yet read; the lock is held. A linear buffer never
// wraps, so the same sum holds for both kinds.
uint32_t unread(const EcatPcapFile* p) {
  return p->write_pos >= p->read_pos ? p->write_pos - p->read_pos : p->capacity - p->read_pos + p->write_pos;
}

// Copies into the buffer at the write position, wrapping in a ring.
void put_bytes(EcatPcapFile* p, const uint8_t* from, uint32_t n) {
  const uint32_t first = std::min(n, p->capacity - p->write_pos);
  memcpy(p->buffer + p->write_pos, from, first);
  memcpy(p->buffer, from + first, n - first);
  p->write_pos += n;
  if (p->write_pos >= p->capacity && p->ring != 0) p->write_pos -= p->capacity;
}

// Takes up to n unread bytes from the read position; the lock is held.
uint32_t take_bytes(EcatPcapFile* p, uint8_t* to, uint32_t n) {
  n = std::min(n, unread(p));
  const uint32_t first = std::min(n, p->capacity - p->read_pos);
  memcpy(to, p->buffer + p->read_pos, first);
  memcpy(to + first, p->buffer, n - first);
  p->read_pos += n;
  if (p->read_pos >= p->capacity && p->ring != 0) p->read_pos -= p->capacity;
  return n;
}

void write_file_header(EcatPcapFile* p) {
  uint8_t h[kEcatPcapHeaderBytes] = {};
  put32(h, kEcatPcapMagicNs);
  put16(h + 4, 2);
  put16(h + 6, 4);
  put32(h + 16, kEcatPcapSnapLength);
  put32(h + 20, 1);  // Ethernet
  p->write_pos = 0;
  p->read_pos = 0;
  put_bytes(p, h, sizeof(h));
}

void* flush_thread_entry(void* record);

// The flush thread: writes the stream to its file as it grows, and
// everything up to the write position once asked to stop.
void flush_thread(EcatOsalThread* self, EcatPcapFile* p) {
  std::string name;
  EcatEnterCriticalSection(p->lock);
  if (p->file_name != nullptr) name = p->file_name;
  EcatLeaveCriticalSection(p->lock);
  void* file = EcatGenericFileOpen(name.c_str(), "wb");
  if (file == nullptr) {
    ECAT_DRV_DEBUG("file(%s) open filed!", name.c_str());
    return;
  }
  ECAT_DRV_DEBUG("+++, file(%s)", name.c_str());
  uint8_t chunk[kEcatPcapFlushChunk];
  for (;;) {
    // Asked before taking: a stop drains all that was recorded until then.
    const bool stopping = ecat_osal_thread_stopping(self);
    EcatEnterCriticalSection(p->lock);
    const bool present = p->buffer != nullptr;
    const uint32_t n = present ? take_bytes(p, chunk, sizeof(chunk)) : 0;
    const bool complete = !present || (recording_flag(p) == 0 && unread(p) == 0);
    EcatLeaveCriticalSection(p->lock);
    if (n != 0) {
      EcatGenericFileWrite(file, chunk, n);
      EcatGenericFileFlush(file);
      continue;
    }
    if (complete || stopping) break;
    EcatTimerNsSleep(kFlushIdleNs);
  }
  EcatGenericFileClose(file);
  ECAT_DRV_DEBUG("---, file(%s)", name.c_str());
}

void* flush_thread_entry(void* record) {
  auto* self = static_cast<EcatOsalThread*>(record);
  flush_thread(self, static_cast<EcatPcapFile*>(self->context));
  return nullptr;
}

// Detaches the buffer under the lock; the caller frees it.
uint8_t* detach(EcatPcapFile* p) {
  uint8_t* buffer = p->buffer;
  p->capacity = 0;
  p->write_pos = 0;
  p->read_pos = 0;
  p->first_ns = 0;
  set_recording(p, 0);
  p->buffer = nullptr;
  return buffer;
}

EcatPcapFile* recorder_of(void* object) {
  auto* m = static_cast<EcatDrvManage*>(object);
  return m != nullptr ? m->rx.recorder : nullptr;
}

}  // namespace

bool ecat_pcap_plain_file_name(const char* name) {
  if (name == nullptr) return false;
  const size_t n = strnlen(name, kMaxFileName + 1);
  if (n == 0 || n > kMaxFileName) return false;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  return strpbrk(name, "/\\") == nullptr;
}

EcatPcapFile* ecat_pcap_create(const char* lock_name) {
  auto* p = static_cast<EcatPcapFile*>(calloc(1, sizeof(EcatPcapFile)));
  if (p == nullptr) return nullptr;
  EcatInitializeCriticalSection(&p->lock, lock_name);
  if (p->lock == nullptr) {
    free(p);
    return nullptr;
  }
  ecat_osal_init_thread(&p->flush);
  return p;
}

void ecat_pcap_stop(EcatPcapFile* p) {
  if (p == nullptr) return;
  ecat_osal_kill_thread(&p->flush);
  EcatEnterCriticalSection(p->lock);
  uint8_t* buffer = detach(p);
  EcatLeaveCriticalSection(p->lock);
  free(buffer);
}

bool ecat_pcap_start(EcatPcapFile* p, uint32_t size, const char* file_name, int32_t flush_priority) {
  if (p == nullptr) return false;
  ecat_pcap_stop(p);
  if (size <= kEcatPcapMinSize) return false;
  if (size > kEcatPcapMaxSize) {
    ECAT_DRV_DEBUG("capture size %u above %u", size, kEcatPcapMaxSize);
    return false;
  }
  bool to_file = flush_priority >= 0;
  if (to_file && !ecat_pcap_plain_file_name(file_name)) {
    ECAT_DRV_DEBUG("no capture file for the name(%s)", file_name != nullptr ? file_name : "");
    to_file = false;
  }
  auto* buffer = static_cast<uint8_t*>(malloc(size));
  if (buffer == nullptr) return false;
  char* name = file_name != nullptr ? strdup(file_name) : nullptr;
  EcatEnterCriticalSection(p->lock);
  char* old_name = p->file_name;
  p->file_name = name;
  uint8_t* raced = detach(p);
  p->buffer = buffer;
  p->capacity = size;
  // A file's capture stays linear, so the file never outgrows the buffer;
  // a streamed one reuses the bytes its reader took.
  p->ring = to_file ? 0 : 1;
  write_file_header(p);
  set_recording(p, 1);
  EcatLeaveCriticalSection(p->lock);
  free(raced);
  free(old_name);
  if (to_file) {
    p->flush.context = p;
    ecat_osal_start_thread(-1, flush_priority, 0, flush_thread_entry, &p->flush);
  }
  return true;
}

bool ecat_pcap_is_recording(EcatPcapFile* p) { return p != nullptr && recording_flag(p) != 0; }

void ecat_pcap_record(EcatPcapFile* p, const uint8_t* frame, uint16_t length, uint16_t port) {
  if (p == nullptr || recording_flag(p) == 0) return;
  EcatEnterCriticalSection(p->lock);
  // A stop clears the capacity first: a frame racing it is not written.
  if (p->capacity != 0 && recording_flag(p) != 0) {
    // Timed under the lock, so records of the sender and the receiver stay in time order.
    const uint64_t now = EcatTimerNsGetCurTimeStampEx();
    if (p->first_ns == 0) p->first_ns = now;
    const uint64_t since = now - p->first_ns;
    const uint32_t need = kEcatPcapRecordHeaderBytes + length;
    const uint64_t used = p->ring != 0 ? unread(p) : p->write_pos;
    if (used + need < p->capacity) {
      uint8_t h[kEcatPcapRecordHeaderBytes];
      put32(h, static_cast<uint32_t>(since / kNsPerSecond));
      put32(h + 4, static_cast<uint32_t>(since % kNsPerSecond / 10 * 10 + (port & 7u)));
      put32(h + 8, length);
      put32(h + 12, length);
      put_bytes(p, h, sizeof(h));
      put_bytes(p, frame, length);
    } else {
      set_recording(p, 0);
    }
  }
  EcatLeaveCriticalSection(p->lock);
}

void ecat_pcap_release(EcatPcapFile* p) {
  if (p == nullptr) return;
  ecat_pcap_stop(p);
  EcatDeleteCriticalSection(p->lock);
  free(p->file_name);
  free(p);
}

// ---- the virtual file "wireshark" ----

void* ecat_pcap_file_open(tagEcatDriver* driver) { return ravn::drv::manager_of(driver); }

EcatResult ecat_pcap_file_close(void* /*object*/) { return ECAT_S_OK; }

int64_t ecat_pcap_file_read(void* object, void* buffer, uint64_t size) {
  EcatPcapFile* p = recorder_of(object);
  // The card saves the capture itself: no reader besides the flush thread.
  if (p == nullptr || ecat_osal_thread_running(&p->flush)) return -static_cast<int64_t>(ECAT_E_FILE_READ);
  EcatEnterCriticalSection(p->lock);
  int64_t result = 0;
  if (p->buffer == nullptr) {
    result = -static_cast<int64_t>(ECAT_E_FILE_READ);
  } else if (recording_flag(p) == 0 && unread(p) == 0) {
    result = -static_cast<int64_t>(ECAT_E_QUEUE_EMPTY);
  } else if (buffer != nullptr) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
    result = take_bytes(p, static_cast<uint8_t*>(buffer), n);
  }
  EcatLeaveCriticalSection(p->lock);
  return result;
}

// The control record: u32 capture size (64 or less stops), and optionally a
// u32 save-on-card flag. Answers its length, or -0x8051.
int64_t ecat_pcap_file_write(void* object, const void* buffer, uint64_t size) {
  auto* m = static_cast<EcatDrvManage*>(object);
  EcatPcapFile* p = recorder_of(object);
  const int64_t refused = -static_cast<int64_t>(ECAT_E_FILE_WRITE);
  if (p == nullptr || buffer == nullptr || (size != 4 && size != 8)) return refused;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  uint32_t words[2] = {0, 0};
  memcpy(words, bytes, size);
  const uint32_t capture = words[0];
  if (capture > kEcatPcapMaxSize) return refused;
  if (capture <= kEcatPcapMinSize) {
    ecat_pcap_stop(p);
    return static_cast<int64_t>(size);
  }
  const int32_t flush = size == 8 && words[1] != 0 ? m->config.base_thread_prio : -1;
  if (!ecat_pcap_start(p, capture, kStreamFileName, flush)) return refused;
  return static_cast<int64_t>(size);
}

// ---- driver files ----

struct tagEcatDriverFile {
  void* object;
  EcatResult (*close)(void* object);
  int64_t (*read)(void* object, void* buffer, uint64_t size);
  int64_t (*write)(void* object, const void* buffer, uint64_t size);
};

namespace {

struct DriverFileRow {
  const char* name;
  void* (*open)(tagEcatDriver* driver);
  EcatResult (*close)(void* object);
  int64_t (*read)(void* object, void* buffer, uint64_t size);
  int64_t (*write)(void* object, const void* buffer, uint64_t size);
};

constexpr DriverFileRow kDriverFiles[] = {
    {"wireshark", ecat_pcap_file_open, ecat_pcap_file_close, ecat_pcap_file_read, ecat_pcap_file_write},
};

// A card file: the operating system's file, sizes cut to 32 bits.
EcatResult card_file_close(void* object) {
  return EcatGenericFileClose(object) == 0 ? ECAT_S_OK : ECAT_E_FAIL;
}
int64_t card_file_read(void* object, void* buffer, uint64_t size) {
  return EcatGenericFileRead(object, buffer, static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX)));
}
int64_t card_file_write(void* object, const void* buffer, uint64_t size) {
  return EcatGenericFileWrite(object, buffer, static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX)));
}

}  // namespace

extern "C" {

RAVN_EXPORT tagEcatDriverFile* EcatDriverFileOpen(tagEcatDriver* driver, const char* name, uint32_t /*password*/,
                                                  uint16_t /*access*/) {
  if (name == nullptr) return nullptr;
  auto* handle = static_cast<tagEcatDriverFile*>(calloc(1, sizeof(tagEcatDriverFile)));
  if (handle == nullptr) return nullptr;
  for (const DriverFileRow& row : kDriverFiles) {
    if (strcmp(name, row.name) != 0) continue;
    handle->object = row.open(driver);
    handle->close = row.close;
    handle->read = row.read;
    handle->write = row.write;
    break;
  }
  // Names come from remote peers: only an existing plain file of the
  // working folder, never a path elsewhere.
  if (handle->close == nullptr && ecat_pcap_plain_file_name(name)) {
    handle->object = EcatGenericFileOpen(name, "r+");
    handle->close = card_file_close;
    handle->read = card_file_read;
    handle->write = card_file_write;
  }
  if (handle->object == nullptr) {
    free(handle);
    return nullptr;
  }
  return handle;
}

RAVN_EXPORT EcatResult EcatDriverFileClose(tagEcatDriverFile* file) {
  if (file == nullptr) return ECAT_E_INVALIDARG;
  const EcatResult r = file->close(file->object);
  free(file);
  return r;
}

RAVN_EXPORT int64_t EcatDriverFileRead(tagEcatDriverFile* file, void* buffer, uint64_t size) {
  if (file == nullptr) return -static_cast<int64_t>(ECAT_E_INVALIDARG);
  return file->read(file->object, buffer, size);
}

RAVN_EXPORT int64_t EcatDriverFileWrite(tagEcatDriverFile* file, const void* buffer, uint64_t size) {
  if (file == nullptr) return -static_cast<int64_t>(ECAT_E_INVALIDARG);
  return file->write(file->object, buffer, size);
}

}  // extern "C"
