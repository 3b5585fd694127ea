// VoE: vendor telegrams queued by the application go out one per chosen
// pass; each is confirmed to the callback once its write was confirmed (or
// its deadline passed), and every VoE telegram of the slave goes to it too.
//
// Telegram (behind the mailbox header, type 15): u32 vendor id, u16 vendor
// type, vendor data.
#include <atomic>
#include <cstdarg>
#include <cstring>

#include "mailbox/mailbox_internal.h"
#include "ravn/master/error.h"
#include "ravn/master/mailbox_voe.h"
#include "ravn/master/osal.h"
#include "ravn/master/slave.h"

namespace {

#pragma pack(push, 1)
// Packed so that its six bytes can be copied as one block in front of the vendor data. Without the
// packing the compiler would pad the struct to 8 bytes and the first assertion below would fail.
struct VoEHeader {
  uint32_t vendorId;
  uint16_t vendorType;
};
#pragma pack(pop)
static_assert(sizeof(VoEHeader) == ECAT_VOE_HEADER_SIZE, "the VoE header is 6 bytes");
static_assert(offsetof(VoEHeader, vendorType) == 4, "vendor type at byte 4");

// One slot stays free to tell a full ring from an empty one, so at most kRing - 1 telegrams wait
// at a time.
constexpr uint16_t kRing = ECAT_VOE_RING_SIZE;
constexpr uint16_t kNoLevel = 0xFFFFu;
// Mailbox header and VoE header.
constexpr uint16_t kOverhead = ECAT_MAILBOX_HEADER_SIZE + ECAT_VOE_HEADER_SIZE;
// Deadlines are tested modulo 2^32: a longer time-out cannot be told from a passed one.
constexpr int64_t kLongestTimeoutMs = 0x7FFFFFFF;

}  // namespace

// One queued telegram; the data stay the caller's until confirmed.
struct tagEcatVoEEntry {
  uint32_t timeoutMs;
  uint32_t vendorId;
  uint16_t vendorType;
  uint16_t length;
  // Borrowed, and read only when the telegram is built, so the caller must keep the bytes
  // unchanged until the confirmation.
  const uint8_t* data;
  // Handed back untouched in the confirmation, so the application can match it to its request.
  uint64_t user;
  // Set at queueing and again when the entry reaches the head. Only the head's deadline is ever
  // tested.
  uint32_t deadline;
};

// A first-in, first-out ring: adding a telegram moves writeIndex, completing one moves readIndex,
// and equal indices mean empty. Sending moves neither, so the head keeps its slot until it is
// confirmed or times out.
struct tagEcatMailboxVoE {
  tagEcatVoEEntry ring[kRing];
  uint16_t readIndex;
  uint16_t writeIndex;
  // Set from an API thread while the mailbox task calls it.
  std::atomic<EcatVoECallback> callback;
  tagEcatError* error;
  tagEcatMailBox* owner;
};

namespace {

uint16_t advance(uint16_t index) { return static_cast<uint16_t>((index + 1) % kRing); }
bool empty(const tagEcatMailboxVoE* e) { return e->readIndex == e->writeIndex; }
// Gives 0 while no mailbox or slave is attached, so messages and notifications can be built
// without an owner.
int station(const tagEcatMailboxVoE* e) {
  return e->owner != nullptr && e->owner->slave != nullptr ? e->owner->slave->stationAddress : 0;
}

uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The pointer is loaded once, so the test and the call use the same handler even when another
// thread replaces it in between. With no handler the notification is dropped.
void notify(tagEcatMailboxVoE* e, tagEcatVoENotification& n) {
  const EcatVoECallback callback = e->callback.load(std::memory_order_acquire);
  if (callback != nullptr) callback(&n);
}

}  // namespace

extern "C" {

// The memory comes from EcatMalloc, so the object is built in place to start the life of its
// atomic member. Everything begins at zero: empty ring, no callback, no owner, no error store.
RAVN_EXPORT tagEcatMailboxVoE* EcatMailboxVoECreate(void) {
  void* memory = EcatMalloc(sizeof(tagEcatMailboxVoE));
  if (memory == nullptr) return nullptr;
  std::memset(memory, 0, sizeof(tagEcatMailboxVoE));
  auto* e = new (memory) tagEcatMailboxVoE{};
  return e;
}

RAVN_EXPORT EcatResult EcatMailboxVoESetOwner(tagEcatMailboxVoE* engine, tagEcatMailBox* mailbox) {
  if (engine == nullptr) return ECAT_E_INVALIDPOINTER;
  engine->owner = mailbox;
  return ECAT_S_OK;
}

// Counterpart of the in-place construction: destructor first, then EcatFree; a plain delete would
// not match the allocation. Entries still queued get no confirmation here, unlike in a forced
// EcatMailboxVoEProcessTimeoutData.
RAVN_EXPORT void EcatMailboxVoEDestroy(tagEcatMailboxVoE* engine) {
  if (engine == nullptr) return;
  engine->~tagEcatMailboxVoE();
  EcatFree(engine);
}

// The release store pairs with the acquire loads, so whatever the application prepared before
// registering is visible to the task that calls the handler. A null callback unregisters.
RAVN_EXPORT EcatResult EcatMailboxVoESetCallBackHandler(tagEcatMailboxVoE* engine, EcatVoECallback callback) {
  if (engine == nullptr) return ECAT_E_INVALIDPOINTER;
  engine->callback.store(callback, std::memory_order_release);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMailBoxVoEAddWriteData(tagEcatMailboxVoE* engine, uint32_t vendorId, uint16_t vendorType,
                                                  uint64_t user, uint16_t length, const uint8_t* data,
                                                  int32_t timeoutMs) {
  if (engine == nullptr || engine->owner == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatMailboxVoE* e = engine;
  tagEcatMailBox* m = e->owner;
  if (m->bootstrapActive != 0 || EcatMailboxGetState(m) != ECAT_MAILBOX_STATE_OPEN) return ECAT_E_INVALID_SLAVE_STATE;
  // With a send area of 128 bytes and 6 bytes for each of the two headers, 116 data bytes fit. An
  // area no larger than the headers gives 0 instead of wrapping to a huge unsigned limit.
  const uint16_t limit = m->active.sendLength > kOverhead ? static_cast<uint16_t>(m->active.sendLength - kOverhead) : 0;
  // A null pointer is refused even for length 0, so an empty telegram still needs a valid address.
  if (data == nullptr || length > limit || timeoutMs < 0) return ECAT_E_INVALIDARG;
  // Full when the next write position would meet the read position: with readIndex 0 and
  // writeIndex kRing - 1, advancing gives 0. Going on would make a full ring look empty.
  if (advance(e->writeIndex) == e->readIndex) return ECAT_E_OUTOFMEMORY;
  tagEcatVoEEntry& entry = e->ring[e->writeIndex];
  entry.timeoutMs = timeoutMs != 0 ? static_cast<uint32_t>(timeoutMs) : ECAT_VOE_DEFAULT_TIMEOUT_MS;
  entry.vendorId = vendorId;
  entry.vendorType = vendorType;
  entry.length = length;
  entry.data = data;
  entry.user = user;
  entry.deadline = ravn::mailbox::now_ms() + entry.timeoutMs;
  // Moved only after the slot is filled, because the index is what makes the entry count as
  // queued.
  e->writeIndex = advance(e->writeIndex);
  // The telegram is queued either way; 7 says that a callback is registered at this moment,
  // ECAT_S_OK that none is.
  return e->callback.load(std::memory_order_acquire) != nullptr ? 7 : ECAT_S_OK;
}

RAVN_EXPORT uint8_t EcatMailboxVoEGetPriority(tagEcatMailboxVoE* engine) {
  return engine != nullptr && !empty(engine) ? 254 : 255;
}

// Builds the head's telegram but leaves it in the ring, so a repeated call yields the same
// telegram until EcatMailboxVoECompleteRemove takes it out.
RAVN_EXPORT EcatResult EcatMailboxVoEGetNextCommand(tagEcatMailboxVoE* engine, uint8_t* body, uint16_t* length,
                                                    uint32_t* request) {
  if (engine == nullptr || body == nullptr || length == nullptr || request == nullptr) return ECAT_E_INVALIDPOINTER;
  *request = 0;
  // The length goes in as the room and comes out as the bytes written. It is saved before being
  // cleared, so that both early returns below report nothing to send.
  const uint16_t room = *length;
  *length = 0;
  if (empty(engine)) return ECAT_S_NO_MORE_ITEMS;
  const tagEcatVoEEntry& entry = engine->ring[engine->readIndex];
  // Queueing checked the length against the send area; a smaller area since
  // (bootstrap) sends nothing.
  if (ECAT_VOE_HEADER_SIZE + entry.length > room) return ECAT_S_NO_MORE_ITEMS;
  const VoEHeader h{entry.vendorId, entry.vendorType};
  std::memcpy(body, &h, sizeof(h));
  if (entry.length != 0) std::memcpy(body + ECAT_VOE_HEADER_SIZE, entry.data, entry.length);
  *length = static_cast<uint16_t>(ECAT_VOE_HEADER_SIZE + entry.length);
  *request = ECAT_MAILBOX_DIRECTION_WRITE;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMailBoxVoEParseTelegram(tagEcatMailboxVoE* engine, const uint8_t* telegram,
                                                   uint32_t direction) {
  if (engine == nullptr || telegram == nullptr) return ECAT_S_OK;
  // A confirmed write completes the head without looking at the telegram's content, which holds
  // because only the head is ever offered for sending.
  if (direction == ECAT_MAILBOX_DIRECTION_WRITE) {
    EcatMailboxVoECompleteRemove(engine, ECAT_S_OK);
    return ECAT_S_OK;
  }
  if (engine->callback.load(std::memory_order_acquire) == nullptr) return ECAT_S_OK;
  const auto* h = reinterpret_cast<const tagEcatMailboxHeader*>(telegram);
  // At least one data byte is required: a length of 6 is rejected, 7 passes with one byte. The
  // length counts what follows the mailbox header.
  if (h->length < ECAT_VOE_HEADER_SIZE + 1u) {
    EcatVoESetError(engine, ECAT_TRACE_SEVERITY_ERROR, kNoLevel, "VoE: Wrong data size. Slave %d(fix address)",
                    station(engine));
    return ECAT_S_OK;
  }
  const uint8_t* service = telegram + ECAT_MAILBOX_HEADER_SIZE;
  tagEcatVoENotification n{};
  n.fixedAddress = static_cast<uint16_t>(station(engine));
  n.vendorId = get_u32(service);
  // Put together byte by byte, low byte first, so neither alignment nor host byte order matters:
  // 0x34, 0x12 gives 0x1234.
  n.vendorType = static_cast<uint16_t>(service[4] | service[5] << 8);
  n.user = 0;
  n.direction = ECAT_VOE_DIRECTION_RECEIVED;
  n.length = static_cast<uint16_t>(h->length - ECAT_VOE_HEADER_SIZE);
  // Points into the telegram passed in; nothing is copied for the handler.
  n.data = service + ECAT_VOE_HEADER_SIZE;
  n.result = ECAT_S_OK;
  notify(engine, n);
  return ECAT_S_OK;
}

// Confirms the head with the given result and then frees its slot. Both a confirmed write and an
// expired deadline end here, so an entry is reported once.
RAVN_EXPORT EcatResult EcatMailboxVoECompleteRemove(tagEcatMailboxVoE* engine, uint64_t result) {
  if (engine == nullptr || empty(engine)) return ECAT_S_OK;
  const tagEcatVoEEntry& entry = engine->ring[engine->readIndex];
  tagEcatVoENotification n{};
  n.fixedAddress = static_cast<uint16_t>(station(engine));
  n.vendorId = entry.vendorId;
  n.vendorType = entry.vendorType;
  n.user = entry.user;
  n.direction = ECAT_VOE_DIRECTION_CONFIRMED;
  n.length = entry.length;
  n.data = entry.data;
  n.result = static_cast<EcatResult>(result);
  // Called before readIndex moves, so the slot cannot be refilled while the handler runs. A
  // handler that queues into a full ring therefore still gets ECAT_E_OUTOFMEMORY.
  notify(engine, n);
  engine->readIndex = advance(engine->readIndex);
  // The next entry's deadline runs from its arrival at the head.
  if (!empty(engine)) {
    tagEcatVoEEntry& next = engine->ring[engine->readIndex];
    // Time spent behind other telegrams does not count: an entry with 100 ms that reaches the head
    // 80 ms after queueing expires at 180 ms, not at 100.
    next.deadline = ravn::mailbox::now_ms() + next.timeoutMs;
  }
  return ECAT_S_OK;
}

// Removes at most one entry per call, since the successor's deadline starts afresh when it becomes
// the head.
RAVN_EXPORT EcatResult EcatMailboxVoERemoveTimeoutData(tagEcatMailboxVoE* engine) {
  if (engine == nullptr || empty(engine)) return ECAT_S_OK;
  if (!ravn::mailbox::deadline_passed(ravn::mailbox::now_ms(), engine->ring[engine->readIndex].deadline))
    return ECAT_S_OK;
  EcatMailboxVoECompleteRemove(engine, ECAT_E_TIMEOUT);
  EcatVoESetError(engine, ECAT_TRACE_SEVERITY_ERROR, kNoLevel, "Remove timeout VoE data. Slave %d(fix address)",
                  station(engine));
  return ECAT_S_OK;
}

// Without force this is the ordinary check of the head. With force every queued entry is confirmed
// as timed out, whatever its deadline, until the ring is empty.
RAVN_EXPORT EcatResult EcatMailboxVoEProcessTimeoutData(tagEcatMailboxVoE* engine, uint8_t force) {
  if (engine == nullptr) return ECAT_S_OK;
  if (force == 0) return EcatMailboxVoERemoveTimeoutData(engine);
  while (!empty(engine)) {
    EcatMailboxVoECompleteRemove(engine, ECAT_E_TIMEOUT);
    EcatVoESetError(engine, ECAT_TRACE_SEVERITY_ERROR, kNoLevel, "Forced remove VoE data: Slave %d(fix address)",
                    station(engine));
  }
  return ECAT_S_OK;
}

// Returns 0 and records nothing until bind has supplied the error store.
RAVN_EXPORT uint32_t EcatVoESetError(tagEcatMailboxVoE* engine, uint16_t severity, uint16_t level,
                                     const char* format, ...) {
  if (engine == nullptr || engine->error == nullptr || format == nullptr) return 0;
  va_list args;
  va_start(args, format);
  const uint32_t r = EcatErrorSetError(engine->error, severity, ECAT_TRACE_LOCATION_COE, level, format, args);
  va_end(args);
  return r;
}

}  // extern "C"

// ---- the protocol table's row ---------------------------------------------------------
namespace ravn::mailbox {
namespace {

tagEcatMailboxVoE* engine(void* e) { return static_cast<tagEcatMailboxVoE*>(e); }

void* create() { return EcatMailboxVoECreate(); }
void set_owner(void* e, tagEcatMailBox* m) { EcatMailboxVoESetOwner(engine(e), m); }
void destroy(void* e) { EcatMailboxVoEDestroy(engine(e)); }
uint8_t priority(void* e) { return EcatMailboxVoEGetPriority(engine(e)); }
EcatResult next(void* e, uint8_t* place, uint16_t* room, uint32_t* request) {
  return EcatMailboxVoEGetNextCommand(engine(e), place, room, request);
}
EcatResult parse(void* e, const ParseArgs& a) { return EcatMailBoxVoEParseTelegram(engine(e), a.telegram, a.direction); }
EcatResult drop_expired(void* e) { return EcatMailboxVoERemoveTimeoutData(engine(e)); }
EcatResult timeouts(void* e, uint8_t force) { return EcatMailboxVoEProcessTimeoutData(engine(e), force); }
// The master's error store, so the engine's three lines are kept.
void bind(void* e, tagEcatMailBox* m) {
  // Borrowed from the mailbox; destroying the engine does not free it.
  if (e != nullptr) engine(e)->error = m->error;
}

}  // namespace

// The entries are positional, so their order must match ProtocolRow. The wrappers above only turn
// the untyped engine pointer back into its type.
const ProtocolRow kVoERow{ECAT_MAILBOX_TYPE_VOE, kSlotVoE, false,    create,  set_owner, destroy, priority,
                          next,                  parse,    drop_expired, timeouts, bind,    nullptr, nullptr};

}  // namespace ravn::mailbox

