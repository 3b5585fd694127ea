// CoE aborts and emergencies: the slave's abort ends the running transfer
// and names its code; an emergency is posted as an event and kept in the
// slave's store of 64, from which the API's reader hands them out. Also the
// builders of an abort request and of the answer to a slave's own request.
#include <cstring>

#include "mailbox/coe_internal.h"
#include "mailbox/mailbox_internal.h"
#include "master/master_lifecycle.h"
#include "ravn/master/error.h"
#include "ravn/master/osal.h"
#include "ravn/master/slave.h"

// ---- wire records -------------------------------------------------------------
// Abort (service 2): byte 8 = 0x80, 9-10 index, 11 subindex, 12-15 code.
// Emergency (service 1): 8-9 error code, 10 error register, 11-15 data.
namespace ravn::coe {
namespace {

// The top three bits hold the command specifier, so 0x80 >> 5 gives 4, the SDO abort.
constexpr uint8_t kAbortCommand = 0x80;
// The service sits in the top four bits of the CoE header: 0x2000 >> 12 is 2, and the low byte
// goes out first as 00 20.
constexpr uint16_t kAbortHeader = 0x2000;
constexpr uint16_t kEmgCode = 8;
constexpr uint16_t kEmgRegister = 10;
constexpr uint16_t kEmgData = 11;
constexpr uint32_t kUnsupportedAccess = 0x06010000u;
static_assert(kEmgData + 5 == kNormalData, "five emergency data bytes");

constexpr uint32_t kEventAbort = 0x100f0001u;
constexpr uint32_t kEventEmergencyLow = 0x400c0001u;
constexpr uint32_t kEventEmergency = 0x100c0001u;
constexpr uint16_t kNoLevel = 0xFFFFu;
constexpr uint16_t kWkcLevel = 2;

// Abort codes with their whole messages; the texts are the system's own.
struct AbortText {
  uint32_t code;
  const char* format;
};
// EcatCoEMasterAbortParse passes each format the index for %x and then the subindex for %d, so a
// new row must take these two in that order. The lookup goes by exact code, so the order of the
// rows does not matter, but the count asserted below has to follow.
constexpr AbortText kAbortTexts[] = {
    {0x05030000u, "Transition aborted: 0x%x:%d: Toggle bit not changed."},
    {0x05040000u, "Transition aborted: 0x%x:%d: SDO protocol timeout."},
    {0x05040001u, "Transition aborted: 0x%x:%d: Client/Server command specifier not valid or unknown."},
    {0x05040005u, "Transition aborted: 0x%x:%d: Out of memory."},
    {0x06010000u, "Transition aborted: 0x%x:%d: Unsupported access to an object."},
    {0x06010001u, "Transition aborted: 0x%x:%d: Attempt to read to write only object."},
    {0x06010002u, "Transition aborted: 0x%x:%d: Attempt to write to read only object."},
    {0x06020000u, "Transition aborted: 0x%x:%d: The object does not exist in the object directory."},
    {0x06040041u, "Transition aborted: 0x%x:%d: The object can not be mapped into the PDO."},
    {0x06040042u,
     "Transition aborted: 0x%x:%d: The number and length of the objects to be mapped would exceed the PDO length."},
    {0x06040043u, "Transition aborted: 0x%x:%d: General parameter incompatibility reason."},
    {0x06040047u, "Transition aborted: 0x%x:%d: General internal incompatibility in the device."},
    {0x06060000u, "Transition aborted: 0x%x:%d: Access failed due to a hardware error."},
    {0x06070010u, "Transition aborted: 0x%x:%d: Data type does not math, length of service parameter does not math."},
    {0x06070012u, "Transition aborted: 0x%x:%d: Data type does not math, length of service parameter too high."},
    {0x06070013u, "Transition aborted: 0x%x:%d: Data type does not math, length of service parameter too low."},
    {0x06090011u, "Transition aborted: 0x%x:%d: SubIndex does not exist."},
    {0x06090030u, "Transition aborted: 0x%x:%d: Value range of parameter exceeded (only for write access)."},
    {0x06090031u, "Transition aborted: 0x%x:%d: Value of parameter written to high."},
    {0x06090032u, "Transition aborted: 0x%x:%d: Value of parameter written to low."},
    {0x06090036u, "Transition aborted: 0x%x:%d: Maximum value is less then minimum."},
    {0x08000000u, "Transition aborted: 0x%x:%d: General error."},
    {0x08000020u, "Transition aborted: 0x%x:%d: Data can not be read or stored from/to the application."},
    {0x08000021u,
     "Transition aborted: 0x%x:%d: Data can not be read or stored from/to the application because of local "
     "control."},
    {0x08000022u,
     "Transition aborted: 0x%x:%d: Data can not be read or stored from/to the application because of the present "
     "device state."},
    {0x08000023u,
     "Transition aborted: 0x%x:%d: Object dictionary dunamic generation fails or no object dictionary is present."},
};
static_assert(sizeof(kAbortTexts) / sizeof(kAbortTexts[0]) == 26, "every listed abort code");

// Reads low byte first whatever the host's byte order and alignment: the bytes 18 10 give 0x1018.
inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened before its shift; a plain int would overflow for a top byte of 0x80 or more
// shifted by 24.
inline uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Null means the code is not in the table; the caller then reports the bare number.
const char* abort_format(uint32_t code) {
  for (const AbortText& a : kAbortTexts)
    if (a.code == code) return a.format;
  return nullptr;
}

// An engine without an owner, or an owner without a master, has nowhere to post to, and the event
// is dropped silently.
void raise(tagEcatCoE* e, uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3) {
  tagEcatMaster* m = e->owner != nullptr ? e->owner->master : nullptr;
  if (m != nullptr) ravn::master::raise_event(m, code, p1, p2, p3);
}

// Appends under ECAT_SLAVES_LOCK (held by the mailbox task's pass).
void store_emergency(tagEcatSlave* s, uint16_t code, const uint8_t* data) {
  // A full store refuses the newcomer and keeps what it has, so the earliest emergencies survive
  // until a reader removes some.
  if (s->emgCount >= ECAT_SLAVE_EMG_CAPACITY) return;
  // The same code with the same five data bytes is stored once and keeps its first time stamp. The
  // error register lies before the data passed in, so a change in it alone makes no new entry.
  // Once the entry has been removed, the same emergency can be stored again.
  for (uint16_t i = 0; i < s->emgCount; ++i)
    if (s->emgMessages[i].errorCode == code && std::memcmp(s->emgMessages[i].data, data, 5) == 0) return;
  tagEcatEmgMessage& m = s->emgMessages[s->emgCount];
  m.errorCode = code;
  std::memcpy(m.data, data, 5);
  m.timeNs = EcatTimerNsGetCurTimeStampEx();
  ++s->emgCount;
}

// Holds the slave's own lock for a scope, so that each early return in the readers below releases
// it. The slave must not be null; a slave without a lock is read unlocked.
class SlaveLock {
 public:
  explicit SlaveLock(tagEcatSlave* s) : lock_(s->lock) {
    if (lock_ != nullptr) EcatEnterCriticalSection(lock_);
  }
  ~SlaveLock() {
    if (lock_ != nullptr) EcatLeaveCriticalSection(lock_);
  }
  // A copy would leave the critical section a second time.
  SlaveLock(const SlaveLock&) = delete;
  SlaveLock& operator=(const SlaveLock&) = delete;

 private:
  tagEcatCriticalSection* lock_;
};

}  // namespace

// The count is a snapshot: it can have changed by the time the caller uses it.
uint16_t emergency_count(tagEcatSlave* slave) {
  if (slave == nullptr) return 0;
  SlaveLock lock(slave);
  return slave->emgCount;
}

// Entries are appended at the end, so slot 0 is the oldest. Copying and removing happen under one
// hold of the lock, so two readers that remove cannot get the same entry. With remove false the
// entry stays and the next call returns it again. An empty store leaves out untouched.
EcatResult emergency_oldest(tagEcatSlave* slave, tagEcatEmgMessage* out, bool remove) {
  if (slave == nullptr || out == nullptr) return ECAT_E_INVALIDPOINTER;
  SlaveLock lock(slave);
  if (slave->emgCount == 0) return ECAT_S_NO_MORE_ITEMS;
  *out = slave->emgMessages[0];
  if (remove) {
    // The count drops first because it is then the number of entries to move: of 3 stored, 2
    // remain and slots 1-2 move to 0-1. The ranges overlap, hence memmove.
    --slave->emgCount;
    std::memmove(slave->emgMessages, slave->emgMessages + 1, slave->emgCount * sizeof(tagEcatEmgMessage));
  }
  return ECAT_S_OK;
}

}  // namespace ravn::coe

using namespace ravn::coe;

extern "C" {

// Ends the active object when the abort names its index and subindex: the event goes out, the
// object is completed with ECAT_E_COE_ABORTED, and the text is reported last. The return is
// ECAT_S_OK on each path, so the caller cannot tell a matched abort from an ignored one.
RAVN_EXPORT EcatResult EcatCoEMasterAbortParse(tagEcatCoE* engine, uint8_t* t, uint16_t /*areaLength*/,
                                               uint16_t wkc, tagEcatCoEQueued* /*object*/, uint64_t own) {
  if (engine == nullptr || t == nullptr) return ECAT_S_OK;
  if (wkc != 1) {
    EcatCoESetError(engine, ECAT_TRACE_SEVERITY_WARNING, kWkcLevel,
                    "Invalid working counter #%d for CoE abort command.", static_cast<int>(wkc));
    return ECAT_S_OK;
  }
  // Our own telegram coming back is no abort from the slave, and without an active ring there is
  // no transfer to end.
  if (own != 0 || engine->activeRing == kNoRing) return ECAT_S_OK;
  tagEcatCoEQueued* head = EcatMailboxCoEGetActiveBuffer(engine);
  const uint16_t index = get16(t + kIndex);
  const uint8_t subIndex = t[kSubIndex];
  // An abort of another object leaves the running one to its answer or time-out.
  if (head == nullptr || index != head->index || subIndex != head->subIndex) return ECAT_S_OK;
  const uint32_t code = get32(t + kExpeditedData);
  // The second parameter packs index, kind and subindex: 0x1018, kind 16 and subindex 1 give
  // 0x10181001. The kind is read from head here, before the object is completed.
  raise(engine, kEventAbort, station_of(engine), uint32_t{index} << 16 | uint32_t{head->kind} << 8 | subIndex,
        code);
  EcatMailboxCoECompleteRemove(engine, engine->activeRing, ECAT_E_COE_ABORTED);
  // Index and subindex were copied out of the telegram, so the report needs nothing from the
  // completed object.
  const char* format = abort_format(code);
  if (format != nullptr)
    EcatCoESetError(engine, ECAT_TRACE_SEVERITY_WARNING, kNoLevel, format, index, subIndex);
  else
    EcatCoESetError(engine, ECAT_TRACE_SEVERITY_WARNING, kNoLevel, "UnSpesiffed error code 0x%X.", code);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatCoEMasterEmergencyMessageParse(tagEcatCoE* engine, uint8_t* t, uint16_t /*areaLength*/,
                                                          int16_t service, tagEcatCoEQueued* /*object*/,
                                                          int8_t own) {
  if (engine == nullptr || t == nullptr || own != 0 || service != kServiceEmergency) return ECAT_S_OK;
  const uint16_t code = get16(t + kEmgCode);
  const uint32_t station = station_of(engine);
  // Codes below 0x0100 go out under the low event. Code 0x8130 from station 1001 packs to
  // 0x813003E9; register 0x11 with data 01 02 03 04 05 gives 0x03020111 and then 0x0504.
  raise(engine, code < 0x0100 ? kEventEmergencyLow : kEventEmergency, uint32_t{code} << 16 | station,
        uint32_t{get16(t + 12)} << 16 | uint32_t{t[kEmgData]} << 8 | t[kEmgRegister],
        uint32_t{t[15]} << 8 | t[14]);
  tagEcatSlave* slave = slave_of(engine);
  // The event above is raised first and regardless, so a repeated emergency or a full store is
  // still announced.
  if (slave != nullptr) store_emergency(slave, code, t + kEmgData);
  return ECAT_S_OK;
}

// Writes from the CoE header on, so coe points behind the mailbox header and needs room for
// kMinService bytes; length is output only. Index 0x1018, subindex 1 and code 0x06010000 become 00
// 20 80 18 10 01 00 00 01 06.
RAVN_EXPORT EcatResult EcatCoEMasterAbortBuild(uint8_t* coe, uint16_t index, uint8_t subIndex, uint32_t code,
                                               uint16_t* length) {
  if (coe == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint8_t bytes[kMinService] = {
      static_cast<uint8_t>(kAbortHeader),  static_cast<uint8_t>(kAbortHeader >> 8),
      kAbortCommand,                       static_cast<uint8_t>(index),
      static_cast<uint8_t>(index >> 8),    subIndex,
      static_cast<uint8_t>(code),          static_cast<uint8_t>(code >> 8),
      static_cast<uint8_t>(code >> 16),    static_cast<uint8_t>(code >> 24)};
  std::memcpy(coe, bytes, sizeof(bytes));
  *length = kMinService;
  return ECAT_S_OK;
}

// Here t starts at the mailbox header while coe starts at the CoE header of the answer. A refusal
// writes neither coe nor length.
RAVN_EXPORT EcatResult EcatCoEMasterAbortAnswerBuild(const uint8_t* t, uint8_t* coe, uint16_t* length) {
  if (t == nullptr || coe == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  // The mailbox type is the low four bits of byte 5; the bits above it are masked off.
  if ((t[5] & 0x0F) != ECAT_MAILBOX_TYPE_COE) return ECAT_E_FAIL;
  const uint8_t service = static_cast<uint8_t>(t[kCoEHeader + 1] >> 4);
  // The specifier is the top three bits: 0x40 gives 2, an upload request, and 0x2F gives 1, a
  // download request.
  const uint8_t cs = static_cast<uint8_t>(t[kCommand] >> 5);
  const bool slaveRequest = service == kServiceRequest && (cs == 1 || cs == 2);
  const bool slaveUploadAnswer = service == kServiceResponse && cs == 2;
  // An abort carries specifier 4 and is refused here, so an abort is not answered with another
  // abort.
  if (!slaveRequest && !slaveUploadAnswer) return ECAT_E_FAIL;
  // The index and subindex are echoed so that the slave can match the abort to its request.
  return EcatCoEMasterAbortBuild(coe, get16(t + kIndex), t[kSubIndex], kUnsupportedAccess, length);
}

}  // extern "C"
