// Ethernet over EtherCAT: the engine of one slave mailbox. Its transmit ring
// (frames cut into fragments that fit the slave's mailbox, relayed
// fragments, init commands), confirmation, and the parse of the slave's
// fragments with their reassembly. The switch lives in eoe_switch.cpp.
//
// The mailbox task runs every entry under ECAT_SLAVES_LOCK. Frames from the
// Ethernet device are queued from the device's thread, so filling and
// dropping slots take ECAT_EOE_LOCK and the ring positions are atomics: the
// builder reads the write position the device thread moves.
#include <atomic>
#include <cstdarg>
#include <cstring>

#include "mailbox/eoe_internal.h"
#include "mailbox/mailbox_internal.h"
#include "ravn/master/error.h"
#include "ravn/master/osal.h"
#include "ravn/master/slave.h"

// ---- wire records -------------------------------------------------------------
// EoE header (4 bytes behind the mailbox header):
//   byte 0: bits 0-3 type, bits 4-7 port;
//   byte 1: bit 0 last fragment, bits 1-2 time appended / time request (0);
//   u16 at byte 2: bits 0-5 fragment number, bits 6-11 frame size (fragment 0)
//   or offset (later fragments) in 32-byte units, bits 12-15 frame number.
// Fragment 0's data begin with destination and source MAC.
namespace ravn::eoe {
namespace {

struct Header {
  uint8_t typePort;
  uint8_t flags;
  uint8_t info[2];
};
static_assert(sizeof(Header) == ECAT_EOE_HEADER_SIZE, "EoE header");
static_assert(offsetof(tagEcatEoEFrame, data) == offsetof(tagEcatEoEFrame, header) + ECAT_EOE_HEADER_SIZE,
              "a relayed fragment's data follow its header");

constexpr uint8_t kLastFragment = 0x01;
constexpr uint16_t kFragmentMask = 0x3F;
constexpr unsigned kUnitShift = 6;
constexpr uint16_t kUnitMask = 0x3F;
constexpr unsigned kFrameShift = 12;
constexpr uint16_t kUnit = 32;
// Destination and source MAC: the least a fragment 0 carries.
constexpr uint16_t kMacPair = 2 * ECAT_EOE_MAC_SIZE;
constexpr uint8_t kStateInitWork = ECAT_MAILBOX_STATE_INIT_WORK;
constexpr uint8_t kStateOpen = ECAT_MAILBOX_STATE_OPEN;
constexpr uint8_t kDirectionRead = 1;
constexpr uint8_t kDirectionWrite = 2;
constexpr uint32_t kRequestWrite = 2;
constexpr uint32_t kRequestRead = 1;
constexpr uint16_t kHeader = ECAT_EOE_HEADER_SIZE;

struct Fields {
  uint8_t type;
  uint8_t port;
  bool last;
  uint16_t fragment;
  uint16_t units;  // size (fragment 0) or offset
  uint16_t frameNo;
};

Fields decode(const uint8_t* h) {
  const uint16_t info = static_cast<uint16_t>(h[2] | (h[3] << 8));
  return Fields{static_cast<uint8_t>(h[0] & 0x0F),
                static_cast<uint8_t>(h[0] >> 4),
                (h[1] & kLastFragment) != 0,
                static_cast<uint16_t>(info & kFragmentMask),
                static_cast<uint16_t>((info >> kUnitShift) & kUnitMask),
                static_cast<uint16_t>(info >> kFrameShift)};
}

void encode_info(uint8_t* h, uint16_t fragment, uint16_t units, uint16_t frameNo) {
  const auto info = static_cast<uint16_t>((fragment & kFragmentMask) | ((units & kUnitMask) << kUnitShift) |
                                          ((frameNo & 0x0F) << kFrameShift));
  h[2] = static_cast<uint8_t>(info);
  h[3] = static_cast<uint8_t>(info >> 8);
}

uint16_t units_up(uint32_t bytes) { return static_cast<uint16_t>((bytes + kUnit - 1) / kUnit); }

tagEcatMailboxEoE* cast(void* engine) { return static_cast<tagEcatMailboxEoE*>(engine); }

// ---- the ring -------------------------------------------------------------------

uint32_t load(uint32_t& position) { return std::atomic_ref<uint32_t>(position).load(std::memory_order_acquire); }
void store(uint32_t& position, uint32_t value) {
  std::atomic_ref<uint32_t>(position).store(value, std::memory_order_release);
}
uint32_t advance(uint32_t position) { return (position + 1) % ECAT_EOE_RING_SIZE; }
bool ring_empty(tagEcatMailboxEoE* e) { return load(e->readPos) == load(e->writePos); }

class EoELock {
 public:
  explicit EoELock(tagEcatMailboxEoE* e) : section_(e->lock != nullptr ? *e->lock : nullptr) {
    if (section_ != nullptr) EcatEnterCriticalSection(section_);
  }
  ~EoELock() {
    if (section_ != nullptr) EcatLeaveCriticalSection(section_);
  }
  EoELock(const EoELock&) = delete;
  EoELock& operator=(const EoELock&) = delete;

 private:
  tagEcatCriticalSection* section_;
};

bool bootstrap(const tagEcatMailboxEoE* e) { return e->owner != nullptr && e->owner->bootstrapActive != 0; }

// Fills the slot at the write position (the caller holds the EoE lock and
// found room); `fill` writes kind, frame number, port and the bytes.
template <class Fill>
void push(tagEcatMailboxEoE* e, uint16_t length, Fill&& fill) {
  const uint32_t write = load(e->writePos);
  tagEcatEoEFrame& slot = e->ring[write];
  slot.retry = ECAT_EOE_RETRY_COUNT;
  slot.sent = 0;
  slot.fragmentNo = 0;
  slot.length = length;
  fill(slot);
  store(e->writePos, advance(write));
}

bool ring_full(tagEcatMailboxEoE* e) { return advance(load(e->writePos)) == load(e->readPos); }

EcatResult add_frame(tagEcatMailboxEoE* e, uint16_t kind, uint16_t length, const uint8_t* frame, uint8_t port) {
  if (e == nullptr) return ECAT_E_INVALIDPOINTER;
  if (bootstrap(e)) return ECAT_E_INVALID_SLAVE_STATE;
  if (length > ECAT_EOE_MAX_FRAME) return ECAT_E_BUFFER_SIZE;
  if (frame == nullptr) return ECAT_E_INVALIDPOINTER;
  EoELock lock(e);
  if (ring_full(e)) {
    dropped(e, "the send ring is full");
    return ECAT_E_OUTOFMEMORY;
  }
  const uint16_t frameNo = next_frame_number(e);
  push(e, length, [&](tagEcatEoEFrame& slot) {
    slot.kind = kind;
    slot.port = port;
    slot.frameNo = frameNo;
    std::memcpy(slot.data, frame, length);
  });
  return ECAT_S_OK;
}

// ---- building -------------------------------------------------------------------

enum class Built { telegram, dropped };

// One fragment of the slot at the read position into `body` (room bytes).
Built build(tagEcatEoEFrame& slot, uint8_t* body, uint16_t room, uint16_t& length) {
  if (slot.kind == ECAT_EOE_KIND_FRAGMENT) {
    // Relayed as stored; a telegram larger than this slave's room is never cut.
    if (slot.length > room) return Built::dropped;
    std::memcpy(body, slot.header, slot.length);
    length = slot.length;
    return Built::telegram;
  }
  const uint16_t remaining = static_cast<uint16_t>(slot.length - slot.sent);
  uint16_t data = remaining;
  bool last = true;
  if (remaining + kHeader > room) {
    data = room > kHeader ? static_cast<uint16_t>((room - kHeader) / kUnit * kUnit) : 0;
    last = false;
    // A room that holds no 32-byte step would send empty fragments for ever.
    if (data == 0) return Built::dropped;
  }
  body[0] = static_cast<uint8_t>((slot.kind & 0x0F) | (slot.port << 4));
  body[1] = last ? kLastFragment : 0;
  if (slot.sent == 0)
    encode_info(body, 0, units_up(slot.length), slot.frameNo);
  else
    encode_info(body, slot.fragmentNo, units_up(slot.sent), slot.frameNo);
  std::memcpy(body + kHeader, slot.data + slot.sent, data);
  length = static_cast<uint16_t>(kHeader + data);
  return Built::telegram;
}

// ---- parsing --------------------------------------------------------------------

// A received telegram that cannot be taken: the frame it belongs to is lost.
EcatResult wrong(tagEcatMailboxEoE* e, const char* what) {
  report(e, ECAT_TRACE_SEVERITY_ERROR, "Slave: %d: EoE: %s", position(e), what);
  dropped(e, what, true);
  return ECAT_E_FAIL;
}

// The EoE engine of the slave at an index of the master's list.
tagEcatMailboxEoE* engine_at(tagEcatMailboxEoE* a, uint16_t index) {
  tagEcatMaster* master = master_of(a);
  if (master == nullptr || index >= master->slaveCount || master->slaves == nullptr) return nullptr;
  return engine_of(master->slaves[index]);
}

// A failed relay has recorded its line; the frame is lost.
void relay(tagEcatMailboxEoE* a, uint16_t destination, const uint8_t* telegram, uint16_t length, uint16_t frameNo) {
  EcatEoeAddEthernetFragment(engine_at(a, destination), length, telegram, frameNo);
}

// The frame being collected is over (whole, or dropped with its line): the
// rest of it, or a copy the slave sends again, is nothing new.
void end_frame(tagEcatMailboxEoE* a, uint16_t frameNo) {
  a->receive.frameNo = frameNo;
  a->receive.fragmentNo = 0;
  a->forward[frameNo & 0x0F].destination = ECAT_EOE_DEST_NONE;
  a->forward[frameNo & 0x0F].frameNo = 0;
}

// A frame being collected (fragment 0 taken, its last not yet).
bool collecting(const tagEcatEoEFrame& r) { return r.fragmentNo != 0; }

}  // namespace

void forget_received(tagEcatMailboxEoE* a) {
  if (collecting(a->receive)) dropped(a, "the mailbox closed");
  if (a->receive.frameNo != kNoFrame) end_frame(a, a->receive.frameNo);
  a->receive.frameNo = kNoFrame;
}

namespace {

EcatResult first_fragment(tagEcatMailboxEoE* a, const uint8_t* telegram, uint16_t length, const Fields& f) {
  const uint8_t* data = telegram + kHeader;
  const auto dataLength = static_cast<uint16_t>(length - kHeader);
  if (dataLength < kMacPair) return wrong(a, "Wrong fragment size");
  if (collecting(a->receive)) {
    // The slave's copy of the fragment 0 just taken (read again after a lost
    // frame): dropped. Any other: the frame being collected lost its end.
    if (f.frameNo == a->receive.frameNo && !f.last && a->receive.fragmentNo == dataLength / kUnit)
      return ECAT_S_OK;
    report(a, ECAT_TRACE_SEVERITY_ERROR, "Slave: %d: EoE: Frame %d incomplete", position(a), a->receive.frameNo);
    dropped(a, "incomplete frame", true);
    end_frame(a, a->receive.frameNo);
  }
  static constexpr uint8_t kZero[ECAT_EOE_MAC_SIZE] = {};
  if (std::memcmp(data, kZero, ECAT_EOE_MAC_SIZE) == 0) return wrong(a, "Wrong MAC address");
  const uint8_t* source = data + ECAT_EOE_MAC_SIZE;
  if (std::memcmp(source, kZero, ECAT_EOE_MAC_SIZE) != 0) EcatEoEAddMacAddress(a, source, f.port);
  const uint16_t d = EcatEoEGetFrameDestination(master_of(a), a, telegram, data);
  tagEcatEoEFrame& r = a->receive;
  r.frameNo = f.frameNo;
  r.length = static_cast<uint16_t>(f.units * kUnit);
  if (dataLength > ECAT_EOE_MAX_FRAME) {
    r.fragmentNo = 0;
    return wrong(a, "Wrong fragment size");
  }
  uint16_t used = 0;
  if (d < ECAT_EOE_DEST_SWITCH && !f.last) {
    used = next_frame_number(engine_at(a, d));
    relay(a, d, telegram, length, used);
  } else {
    std::memcpy(r.data, data, dataLength);
  }
  if (f.last) {
    r.length = dataLength;
    end_frame(a, f.frameNo);
    return EcatEoESwitchFrame(master_of(a), &r, a);
  }
  r.fragmentNo = static_cast<uint16_t>(dataLength / kUnit);
  EcatEoESetFrameDestination(a, telegram, d, used);
  return ECAT_S_OK;
}

EcatResult later_fragment(tagEcatMailboxEoE* a, const uint8_t* telegram, uint16_t length, const Fields& f) {
  tagEcatEoEForward& entry = a->forward[f.frameNo];
  const uint16_t d = entry.destination;
  tagEcatEoEFrame& r = a->receive;
  // The rest of a frame that ended (its one line was written), or the slave's
  // copy of a fragment already taken: dropped without a line.
  if (f.frameNo == r.frameNo && (!collecting(r) || f.units < r.fragmentNo)) return ECAT_S_OK;
  if (d == ECAT_EOE_DEST_NONE) {
    // Its fragment 0 was lost: one line for the frame, and its rest follows
    // it silently unless another frame is being collected.
    if (!collecting(r)) end_frame(a, f.frameNo);
    return wrong(a, "Wrong destination");
  }
  if (f.frameNo != r.frameNo) {
    report(a, ECAT_TRACE_SEVERITY_ERROR, "Slave: %d: EoE: Wrong frame number %d %d", position(a), f.frameNo,
           r.frameNo);
    dropped(a, "wrong frame number", true);
    end_frame(a, f.frameNo);
    return ECAT_E_FAIL;
  }
  if (f.units != r.fragmentNo) {
    report(a, ECAT_TRACE_SEVERITY_ERROR, "Slave: %d: EoE: Wrong fragmet offset %d %d", position(a), f.units,
           r.fragmentNo);
    dropped(a, "wrong fragment offset", true);
    end_frame(a, f.frameNo);
    return ECAT_E_FAIL;
  }
  const auto dataLength = static_cast<uint16_t>(length - kHeader);
  const uint32_t offset = static_cast<uint32_t>(f.units) * kUnit;
  const uint32_t end = offset + dataLength;
  // Up to a whole frame of 1536 bytes, as fragment 0 accepts it.
  if (end > ECAT_EOE_MAX_FRAME) {
    end_frame(a, f.frameNo);
    return wrong(a, "Wrong fragment size 2");
  }
  if (d == ECAT_EOE_DEST_SWITCH)
    std::memcpy(r.data + offset, telegram + kHeader, dataLength);
  else
    relay(a, d, telegram, length, entry.frameNo);
  if (!f.last) {
    r.fragmentNo = static_cast<uint16_t>(end / kUnit);
    return ECAT_S_OK;
  }
  r.length = static_cast<uint16_t>(end);
  end_frame(a, f.frameNo);
  return d == ECAT_EOE_DEST_SWITCH ? EcatEoESwitchFrame(master_of(a), &r, a) : ECAT_S_OK;
}

EcatResult from_slave(tagEcatMailboxEoE* a, const uint8_t* telegram, uint16_t length) {
  if (length < kHeader) return wrong(a, "Wrong fragment size");
  const Fields f = decode(telegram);
  if (f.type == ECAT_EOE_TYPE_IP_RESPONSE) {
    const auto result = static_cast<uint16_t>(telegram[2] | (telegram[3] << 8));
    if (result != 0)
      report(a, ECAT_TRACE_SEVERITY_ERROR, "Slave: %d: EoE: IP settings error response %d.", position(a), result);
    return ECAT_S_OK;
  }
  if (f.type != ECAT_EOE_TYPE_FRAGMENT) {
    report(a, ECAT_TRACE_SEVERITY_ERROR, "Slave: %d: EoE: Unsupported EoE frame type %d.", position(a), f.type);
    return ECAT_S_OK;
  }
  return f.fragment == 0 ? first_fragment(a, telegram, length, f) : later_fragment(a, telegram, length, f);
}

void confirmed(tagEcatMailboxEoE* e, uint16_t length) {
  if (ring_empty(e)) return;
  tagEcatEoEFrame& slot = e->ring[load(e->readPos)];
  if (slot.kind != ECAT_EOE_KIND_FRAGMENT && length > kHeader) {
    const uint32_t sent = slot.sent + (length - kHeader);
    slot.sent = static_cast<uint16_t>(sent < slot.length ? sent : slot.length);
    if (slot.sent < slot.length) {
      slot.retry = ECAT_EOE_RETRY_COUNT;
      ++slot.fragmentNo;
      return;
    }
  }
  EcatEoERemoveEthernetFrame(e);
}

}  // namespace

// ---- what the switch and the tunnel share ------------------------------------------

void dropped(tagEcatMailboxEoE* engine, const char* why, bool traced) {
  if (engine == nullptr) return;
  const uint32_t n = std::atomic_ref<uint32_t>(engine->droppedFrames).fetch_add(1, std::memory_order_relaxed) + 1;
  if (!traced)
    report(engine, ECAT_TRACE_SEVERITY_ERROR, "Slave: %d: EoE: Frame dropped, %s (%u dropped).", position(engine),
           why, static_cast<unsigned>(n));
}

void report(tagEcatMailboxEoE* engine, uint16_t severity, const char* format, ...) {
  tagEcatMaster* master = engine != nullptr ? master_of(engine) : nullptr;
  if (master == nullptr) return;
  va_list args;
  va_start(args, format);
  EcatErrorSetError(&master->error, severity, ECAT_TRACE_LOCATION_MASTER, 0xFFFFu, format, args);
  va_end(args);
}

int position(const tagEcatMailboxEoE* engine) {
  const tagEcatSlave* slave = engine->owner != nullptr ? engine->owner->slave : nullptr;
  return slave != nullptr ? slave->configuredIndex : 0;
}

tagEcatMaster* master_of(const tagEcatMailboxEoE* engine) {
  return engine->owner != nullptr ? engine->owner->master : nullptr;
}

uint8_t mailbox_state(const tagEcatMailboxEoE* engine) { return EcatMailboxGetState(engine->owner); }

tagEcatMailboxEoE* engine_of(const tagEcatSlave* slave) {
  if (slave == nullptr || slave->mailbox == nullptr) return nullptr;
  return static_cast<tagEcatMailboxEoE*>(slave->mailbox->engines[mailbox::kSlotEoE]);
}

uint16_t write_room(const tagEcatMailboxEoE* engine) {
  const uint16_t n = engine->owner != nullptr ? engine->owner->active.sendLength : 0;
  return n > ECAT_MAILBOX_HEADER_SIZE ? static_cast<uint16_t>(n - ECAT_MAILBOX_HEADER_SIZE) : 0;
}

uint16_t read_room(const tagEcatMailboxEoE* engine) {
  const uint16_t n = engine->owner != nullptr ? engine->owner->active.recvLength : 0;
  return n > ECAT_MAILBOX_HEADER_SIZE ? static_cast<uint16_t>(n - ECAT_MAILBOX_HEADER_SIZE) : 0;
}

uint16_t next_frame_number(tagEcatMailboxEoE* engine) {
  if (engine == nullptr) return 0;
  return static_cast<uint16_t>(
      std::atomic_ref<uint32_t>(engine->frameCounter).fetch_add(1, std::memory_order_relaxed) + 1);
}

}  // namespace ravn::eoe

using ravn::eoe::cast;

extern "C" {

RAVN_EXPORT tagEcatMailboxEoE* EcatMailboxEoECreate(void) {
  auto* e = static_cast<tagEcatMailboxEoE*>(EcatMalloc(sizeof(tagEcatMailboxEoE)));
  if (e == nullptr) return nullptr;
  std::memset(e, 0, sizeof(*e));
  for (tagEcatEoEForward& f : e->forward) f.destination = ECAT_EOE_DEST_NONE;
  e->receive.frameNo = ravn::eoe::kNoFrame;
  return e;
}

RAVN_EXPORT EcatResult EcatMailboxEoESetOwner(void* engine, tagEcatMailBox* mailbox) {
  if (engine == nullptr) return ECAT_E_INVALIDPOINTER;
  cast(engine)->owner = mailbox;
  return ECAT_S_OK;
}

RAVN_EXPORT void EcatMailboxEoECritSecInit(void* engine, tagEcatCriticalSection** lock) {
  if (engine != nullptr) cast(engine)->lock = lock;
}

RAVN_EXPORT void EcatMailboxEoEDestroy(void* engine) { EcatFree(engine); }

RAVN_EXPORT uint8_t EcatMailboxEoEGetPriority(void* engine) {
  if (engine == nullptr) return 255;
  return ravn::eoe::ring_empty(cast(engine)) ? 255 : 254;
}

RAVN_EXPORT EcatResult EcatMailboxEoEGetNextCommand(void* engine, uint8_t* body, uint16_t* length,
                                                    uint32_t* request) {
  if (engine == nullptr || body == nullptr || length == nullptr || request == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatMailboxEoE* e = cast(engine);
  const uint16_t room = *length;
  while (!ravn::eoe::ring_empty(e)) {
    tagEcatEoEFrame& slot = e->ring[ravn::eoe::load(e->readPos)];
    if (--slot.retry != 0 && ravn::eoe::build(slot, body, room, *length) == ravn::eoe::Built::telegram) {
      *request = ravn::eoe::kRequestWrite;
      return ECAT_S_OK;
    }
    ravn::eoe::report(e, ECAT_TRACE_SEVERITY_TRACE, "Slave: %d: EoE: RetryCount exceeded",
                      ravn::eoe::position(e));
    ravn::eoe::dropped(e, slot.retry == 0 ? "retries exhausted" : "larger than the mailbox");
    EcatEoERemoveEthernetFrame(e);
  }
  *length = 0;
  *request = ravn::eoe::kRequestRead;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMailBoxEoEParseTelegram(void* engine, const uint8_t* telegram, uint16_t areaLength,
                                                   uint8_t direction, uint16_t valid) {
  if (engine == nullptr || telegram == nullptr) return ECAT_E_INVALIDPOINTER;
  if (valid != 1) return ECAT_E_INVALID_WKC;
  tagEcatMailboxEoE* e = cast(engine);
  if (areaLength < ECAT_MAILBOX_HEADER_SIZE) return ravn::eoe::wrong(e, "Wrong fragment size");
  const auto* h = reinterpret_cast<const tagEcatMailboxHeader*>(telegram);
  // The length field must lie inside the area it came in.
  if (h->length > areaLength - ECAT_MAILBOX_HEADER_SIZE) return ravn::eoe::wrong(e, "Wrong fragment size");
  const uint8_t* eoe = telegram + ECAT_MAILBOX_HEADER_SIZE;
  if (direction == ravn::eoe::kDirectionWrite) {
    ravn::eoe::confirmed(e, h->length);
    return ECAT_S_OK;
  }
  if (direction != ravn::eoe::kDirectionRead) return ECAT_S_OK;
  return ravn::eoe::from_slave(e, eoe, h->length);
}

RAVN_EXPORT EcatResult EcatMailboxEoERemoveTimeoutFrames(void* /*engine*/) { return ECAT_S_OK; }

RAVN_EXPORT EcatResult EcatMailboxEoEProcessTimeoutFrames(void* engine, uint8_t force) {
  if (engine == nullptr) return ECAT_E_INVALIDPOINTER;
  // A forced pass (a stop, a close) leaves no frame behind.
  while (force != 0 && !ravn::eoe::ring_empty(cast(engine))) {
    ravn::eoe::dropped(cast(engine), "the mailbox closed");
    EcatEoERemoveEthernetFrame(engine);
  }
  if (force != 0) ravn::eoe::forget_received(cast(engine));
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatEoeAddEthernetFrame(void* engine, uint8_t kind, uint16_t length, const uint8_t* frame,
                                               uint8_t port) {
  return ravn::eoe::add_frame(cast(engine), kind, length, frame, port);
}

RAVN_EXPORT EcatResult EcatEoeAddEthernetFragment(void* engine, uint16_t length, const uint8_t* telegram,
                                                  uint16_t frameNo) {
  tagEcatMailboxEoE* e = cast(engine);
  if (e == nullptr || telegram == nullptr) return ECAT_E_INVALIDPOINTER;
  if (ravn::eoe::bootstrap(e)) return ECAT_E_INVALID_SLAVE_STATE;
  if (length > ECAT_EOE_MAX_FRAME) return ECAT_E_BUFFER_SIZE;
  if (length < ECAT_EOE_HEADER_SIZE) return ECAT_E_INVALIDARG;
  if (ravn::eoe::mailbox_state(e) != ravn::eoe::kStateOpen) return ECAT_E_TRANSITION_FORBIDDEN;
  ravn::eoe::EoELock lock(e);
  if (ravn::eoe::ring_full(e)) {
    ravn::eoe::report(e, ECAT_TRACE_SEVERITY_ERROR, "Slave: %d: EoE: Can't add fragment", ravn::eoe::position(e));
    ravn::eoe::dropped(e, "the send ring is full", true);
    return ECAT_E_OUTOFMEMORY;
  }
  ravn::eoe::push(e, length, [&](tagEcatEoEFrame& slot) {
    slot.kind = ECAT_EOE_KIND_FRAGMENT;
    slot.port = 0;
    slot.frameNo = frameNo;
    std::memcpy(slot.header, telegram, length);
    slot.header[3] = static_cast<uint8_t>((slot.header[3] & 0x0F) | ((frameNo & 0x0F) << 4));
  });
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatEoERemoveEthernetFrame(void* engine) {
  tagEcatMailboxEoE* e = cast(engine);
  if (e == nullptr) return ECAT_E_INVALIDPOINTER;
  bool empty = false;
  {
    ravn::eoe::EoELock lock(e);
    if (ravn::eoe::ring_empty(e)) return ECAT_S_OK;
    ravn::eoe::store(e->readPos, ravn::eoe::advance(ravn::eoe::load(e->readPos)));
    empty = ravn::eoe::ring_empty(e);
  }
  // Outside the EoE lock: the state change takes ECAT_SLAVES_LOCK.
  if (empty && ravn::eoe::mailbox_state(e) == ravn::eoe::kStateInitWork)
    EcatMailboxSetState(e->owner, ravn::eoe::kStateOpen);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMailBoxEoEAddInitData(void* engine, uint8_t type, uint16_t length, const uint8_t* data) {
  return ravn::eoe::add_frame(cast(engine), type, length, data, 0);
}

RAVN_EXPORT uint8_t EcatMailBoxEoEIsInitData(void* engine) {
  tagEcatMailboxEoE* e = cast(engine);
  if (e == nullptr) return 0;
  return ravn::eoe::mailbox_state(e) == ravn::eoe::kStateInitWork && !ravn::eoe::ring_empty(e) ? 1 : 0;
}

}  // extern "C"

// ---- the protocol table's row ------------------------------------------------------

namespace ravn::mailbox {
namespace {

void* create() { return EcatMailboxEoECreate(); }
void set_owner(void* engine, tagEcatMailBox* mailbox) { EcatMailboxEoESetOwner(engine, mailbox); }
uint8_t priority(void* engine) { return EcatMailboxEoEGetPriority(engine); }
EcatResult next(void* engine, uint8_t* place, uint16_t* room, uint32_t* request) {
  return EcatMailboxEoEGetNextCommand(engine, place, room, request);
}
EcatResult parse(void* engine, const ParseArgs& a) {
  return EcatMailBoxEoEParseTelegram(engine, a.telegram, a.areaLength, a.direction, 1);
}
EcatResult drop_expired(void* engine) { return EcatMailboxEoERemoveTimeoutFrames(engine); }
EcatResult timeouts(void* engine, uint8_t force) { return EcatMailboxEoEProcessTimeoutFrames(engine, force); }

// Called once per EoE entry of the protocol list: the tunnel goes up once per
// mailbox with an engine, so that destroy's one down pairs with it.
void bind(void* engine, tagEcatMailBox* mailbox) {
  if (engine == nullptr || mailbox->master == nullptr) return;
  tagEcatMailboxEoE* e = cast(engine);
  EcatMailboxEoECritSecInit(e, &mailbox->master->locks[ECAT_EOE_LOCK]);
  if (e->tunnelUser == 0 && EcatEoETunnelDevUp(&mailbox->master->eoeTunnel) == ECAT_S_OK) e->tunnelUser = 1;
}

void unbind(void* engine, tagEcatMailBox* mailbox) {
  if (engine == nullptr || mailbox->master == nullptr) return;
  tagEcatMailboxEoE* e = cast(engine);
  if (e->tunnelUser == 0) return;
  e->tunnelUser = 0;
  EcatEoETunnelDevDown(&mailbox->master->eoeTunnel);
}

uint8_t holds_init_work(void* engine) { return EcatMailBoxEoEIsInitData(engine); }

}  // namespace

const ProtocolRow kEoERow{ECAT_MAILBOX_TYPE_EOE, kSlotEoE, false,    create, set_owner, EcatMailboxEoEDestroy,
                          priority,              next,     parse,    drop_expired,      timeouts,
                          bind,                  unbind,   holds_init_work};

}  // namespace ravn::mailbox
