// FoE: the engine's mailbox face (priority, next telegram, parse, time-outs,
// stop), its protocol object (the ring's engine side and the end of a
// transfer) and the error texts. The client face is in foe_client.cpp.
//
// Telegram (behind the mailbox header, type 4): u8 opcode, u8 reserved,
// u32 password / packet number / error code / BUSY done+entire, then the
// file name, the data or the error text.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "mailbox/foe_internal.h"
#include "mailbox/mailbox_internal.h"
#include "ravn/master/error.h"
#include "ravn/master/osal.h"

namespace {

using namespace ravn::foe;

#pragma pack(push, 1)
struct FoEHeader {
  uint8_t opcode;
  uint8_t reserved;
  uint32_t word;
};
#pragma pack(pop)
static_assert(sizeof(FoEHeader) == kHeader, "the FoE header is 6 bytes");
static_assert(offsetof(FoEHeader, word) == 2, "password, packet number or code at byte 2");

// Offsets from the mailbox header in a received telegram.
constexpr uint16_t kOpcodeAt = ECAT_MAILBOX_HEADER_SIZE;
constexpr uint16_t kWordAt = ECAT_MAILBOX_HEADER_SIZE + 2;
constexpr uint16_t kDataAt = ECAT_MAILBOX_HEADER_SIZE + kHeader;

constexpr uint16_t kNoLevel = 0xFFFFu;
constexpr uint8_t kServe = 254;
constexpr uint8_t kNoWork = 255;
constexpr uint32_t kRequestRead = ECAT_MAILBOX_DIRECTION_READ;
constexpr uint32_t kRequestWrite = ECAT_MAILBOX_DIRECTION_WRITE;

struct CodeText {
  uint32_t code;
  const char* text;
};
constexpr CodeText kCodes[] = {
    {0x8000, "Not defined."},  {0x8001, "Not found."},          {0x8002, "Access denied."},
    {0x8003, "Disk is full."}, {0x8004, "Illegal operations."}, {0x8005, "Wrong packet number."},
    {0x8006, "File already exists."}, {0x8007, "No user."},     {0x8008, "Bootstrap only."},
    {0x8009, "Not bootstrap."}, {0x800A, "No rights."},         {0x800B, "Program error."},
};

uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void put_header(uint8_t* body, uint16_t opcode, uint16_t reserved, uint32_t word) {
  FoEHeader h{static_cast<uint8_t>(opcode), static_cast<uint8_t>(reserved), word};
  std::memcpy(body, &h, sizeof(h));
}

bool writing(const tagEcatMailboxFoE* e) { return (e->access & ECAT_FOE_OPEN_WRITE) != 0; }

uint16_t send_length(const tagEcatMailboxFoE* e) { return e->owner != nullptr ? e->owner->active.sendLength : 0; }
uint16_t recv_length(const tagEcatMailboxFoE* e) { return e->owner != nullptr ? e->owner->active.recvLength : 0; }

// DATA bytes one packet carries in the active area of that length.
uint32_t packet_data(uint16_t area) { return area > kOverhead ? area - kOverhead : 0u; }

// Each handled answer or confirmation: a new step, built afresh.
void step(tagEcatMailboxFoE* e) {
  e->counterSaved = 0;
  e->repeat = 0;
  e->stepMs = ravn::mailbox::now_ms();
}

// An ACK goes out only when the whole next DATA packet will fit the ring:
// the slave may send up to its read area less the headers.
bool ack_ready(const tagEcatMailboxFoE* e) {
  if (e->counterSaved != 0) return true;
  return e->written - e->taken + packet_data(recv_length(e)) <= e->ringSize;
}

bool data_ready(const tagEcatMailboxFoE* e) {
  if (e->state == kWriteRequested) return true;  // the first build marks the slave's acceptance
  if (e->counterSaved != 0 || e->busy != 0) return true;  // the packet in flight again
  const uint32_t room = packet_data(send_length(e));
  return e->written - e->peek >= room || e->state == ECAT_FOE_STATE_WRITE_CLOSING;
}

// A transfer requested or running, not yet ended (well or failed).
bool open_transfer(const tagEcatMailboxFoE* e) {
  constexpr uint16_t open = kReadRequested | kReadRunning | kWriteRequested | kWriteRunning;
  return (e->state & open) != 0 && (e->state & kFailed) == 0;
}

// Whether the engine has something for the slave's mailbox now.
bool wants_mailbox(const tagEcatMailboxFoE* e) {
  if (e->poll != 0) return true;
  switch (e->opcode) {
    case kRRQ:
    case kWRQ:
      return true;
    case kAck:
      return !writing(e) && ack_ready(e);
    case kData:
      return writing(e) && data_ready(e);
    default:
      return false;
  }
}

void fail(tagEcatMailboxFoE* e, uint32_t code, const char* text) { EcatFoEProtocolClose(e, 1, code, text); }

// A telegram with the same step's counter: noted at the first build, put
// back at every later one (the mailbox advances it only on a confirmed write).
void note_counter(tagEcatMailboxFoE* e, bool again) {
  if (e->owner == nullptr) return;
  if (!again) {
    e->savedCounter = e->owner->sendCounter;
    e->counterSaved = 1;
  } else {
    e->owner->sendCounter = e->savedCounter;
    e->repeat = 1;
  }
}

uint16_t build_request(tagEcatMailboxFoE* e, uint8_t* body, uint16_t room) {
  const size_t cut = room > kHeader ? room - kHeader : 0u;
  const size_t n = std::min(std::strlen(e->name), cut);
  // The password stays in the field until the request is confirmed: a
  // request built again carries it again.
  put_header(body, e->opcode, e->reserved, e->packetNumber);
  std::memcpy(body + kHeader, e->name, n);
  return static_cast<uint16_t>(kHeader + n);
}

// The master's own request was confirmed: the open hook, then poll for the
// answer. False when the hook refused and failed the transfer.
bool request_confirmed(tagEcatMailboxFoE* e, const uint8_t* data, uint32_t word) {
  if (const EcatResult r = EcatFoEProtocolOpen(e, data - kHeader, word, e->packetNumber, e->name, 0); r != 0) {
    fail(e, r, "CantStartExchange");
    return false;
  }
  e->packetNumber = 0;
  e->poll = 1;
  step(e);
  return true;
}

void parse_read(tagEcatMailboxFoE* e, uint8_t op, bool own, uint32_t word, const uint8_t* data, uint16_t length,
                const char* text) {
  switch (op) {
    case kRRQ:
      if (own && request_confirmed(e, data, word)) e->expected = 1;
      return;
    case kData: {
      if (own) return;
      if (word != e->expected) return fail(e, 0x8000, "PacketsNumbersMismach");
      e->packetNumber = word;
      uint16_t fill = 0;
      if (EcatFoEProtocolWrite(e, data, length, &fill) == 0) {
        e->opcode = kAck;
        e->lastPacket = length < packet_data(recv_length(e)) ? 1 : 0;
      } else {
        e->opcode = kBusy;
        e->packetNumber = (e->packetNumber & 0xFFFF0000u) | fill;
      }
      step(e);
      return;
    }
    case kAck:
      if (!own) return;
      if (word != e->expected) return fail(e, 0x8000, "PacketsNumbersMismach");
      if (e->lastPacket != 0) {
        e->lastPacket = 0;
        EcatFoEProtocolClose(e, 0, 0, nullptr);
        return;
      }
      ++e->expected;
      e->poll = 1;
      step(e);
      return;
    case kErr:
      if (!own) fail(e, word, text);
      return;
    case kBusy:
      if (own) return;
      e->opcode = kAck;
      --e->expected;
      step(e);
      return;
    default:
      return;
  }
}

// The slave's copy of a telegram taken already (read again after a lost
// frame): a DATA whose ACK went or goes out once, or an ACK whose next
// packet is out. Taken again it would put its bytes twice into the file or
// fail the transfer on its number.
bool copy_of_taken(const tagEcatMailboxFoE* e, uint8_t op, bool own, uint32_t word) {
  if (own) return false;
  if (writing(e)) return op == kAck && e->opcode == kData && word < e->packetNumber;
  return op == kData && (word < e->expected || (word == e->expected && e->opcode == kAck && e->packetNumber == word));
}

void parse_write(tagEcatMailboxFoE* e, uint8_t op, bool own, uint32_t word, const uint8_t* data, const char* text) {
  switch (op) {
    case kWRQ:
      if (own) request_confirmed(e, data, word);
      return;
    case kData:
      if (!own) return;
      if (word != e->packetNumber) return fail(e, 0x8000, "PacketsNumbersMismach");
      e->poll = 1;
      step(e);
      return;
    case kAck:
      if (own) return;
      if (word != e->packetNumber) return fail(e, 0x8000, "PacketsNumbersMismach");
      if (e->lastPacket != 0) {
        e->lastPacket = 0;
        EcatFoEProtocolClose(e, 0, 0, nullptr);
        return;
      }
      e->opcode = kData;
      ++e->packetNumber;
      step(e);
      return;
    case kErr:
      if (!own) fail(e, word, text);
      return;
    case kBusy:
      if (own) return;
      // The same bytes go out again under the same number.
      e->opcode = kData;
      e->busy = 1;
      step(e);
      return;
    default:
      return;
  }
}

}  // namespace

namespace ravn::foe {

const char* error_text(uint32_t code) {
  for (const CodeText& c : kCodes)
    if (c.code == code) return c.text;
  return "Unknown error.";
}

Lock::Lock(tagEcatMailboxFoE* engine)
    : section_(engine != nullptr && engine->lock != nullptr ? *engine->lock : nullptr) {
  if (section_ != nullptr) EcatEnterCriticalSection(section_);
}
Lock::~Lock() {
  if (section_ != nullptr) EcatLeaveCriticalSection(section_);
}

void wake(tagEcatMailboxFoE* engine, const char* what) {
  if (engine->event == nullptr) return;
  if (EcatSyncSetEvent(engine->event) != ECAT_S_OK) EcatFoESetError(engine, ECAT_TRACE_SEVERITY_ERROR, kNoLevel, "%s", what);
}

bool apply_timeout(tagEcatMailboxFoE* e) {
  const uint32_t now = ravn::mailbox::now_ms();
  if (e->opcode == kNone || !open_transfer(e)) return false;
  // Waiting on the client (no data, no room) runs no clock.
  if (!wants_mailbox(e)) {
    e->stepMs = now;
    return false;
  }
  if (now - e->stepMs <= ECAT_FOE_TRANSFER_TIMEOUT_MS) return false;
  fail(e, ECAT_E_TIMEOUT, "Timeout");
  // The slave stopped answering: every client call says so with the word
  // the other mailbox protocols use for it.
  e->failure = ECAT_E_TIMEOUT;
  return true;
}

bool timed_out(tagEcatMailboxFoE* e, uint16_t direction) {
  if (e == nullptr) return false;
  Lock lock(e);
  apply_timeout(e);
  const uint16_t mine = writing(e) ? ECAT_FOE_OPEN_WRITE : ECAT_FOE_OPEN_READ;
  return e->state == kFailed && e->failure == ECAT_E_TIMEOUT && mine == direction;
}

bool force_end(tagEcatMailboxFoE* e) {
  if (e == nullptr) return false;
  Lock lock(e);
  if (!open_transfer(e)) return false;
  fail(e, kForceRemoveCode, "ForceRemove");
  return true;
}

bool waits_on_slave(const tagEcatMailboxFoE* e) { return wants_mailbox(e); }

void ring_put(tagEcatMailboxFoE* e, const uint8_t* src, uint32_t n) {
  for (uint32_t done = 0; done < n;) {
    const auto at = static_cast<uint32_t>(e->written % e->ringSize);
    const uint32_t part = std::min(n - done, e->ringSize - at);
    std::memcpy(e->ring + at, src + done, part);
    done += part;
    e->written += part;
  }
}

void ring_take(tagEcatMailboxFoE* e, uint64_t& count, uint8_t* dst, uint32_t n) {
  for (uint32_t done = 0; done < n;) {
    const auto at = static_cast<uint32_t>(count % e->ringSize);
    const uint32_t part = std::min(n - done, e->ringSize - at);
    std::memcpy(dst + done, e->ring + at, part);
    done += part;
    count += part;
  }
}

}  // namespace ravn::foe

extern "C" {

RAVN_EXPORT tagEcatMailboxFoE* EcatMailboxFoECreate(void) {
  auto* e = static_cast<tagEcatMailboxFoE*>(EcatMalloc(sizeof(tagEcatMailboxFoE)));
  if (e != nullptr) std::memset(e, 0, sizeof(*e));
  return e;
}

RAVN_EXPORT EcatResult EcatMailboxFoESetOwner(tagEcatMailboxFoE* engine, tagEcatMailBox* mailbox) {
  if (engine == nullptr || mailbox == nullptr) return ECAT_E_INVALIDPOINTER;
  engine->owner = mailbox;
  engine->error = mailbox->error;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMailboxFoECritSecInit(tagEcatMailboxFoE* engine, tagEcatCriticalSection** lock) {
  if (engine == nullptr) return ECAT_E_INVALIDPOINTER;
  engine->lock = lock;
  return ECAT_S_OK;
}

RAVN_EXPORT uint8_t EcatMailboxFoEGetPriority(tagEcatMailboxFoE* engine) {
  if (engine == nullptr) return kNoWork;
  Lock lock(engine);
  return wants_mailbox(engine) ? kServe : kNoWork;
}

RAVN_EXPORT EcatResult EcatMailboxFoEGetNextCommand(tagEcatMailboxFoE* engine, uint8_t* body, uint16_t* length,
                                                    uint32_t* request) {
  if (engine == nullptr || body == nullptr || length == nullptr || request == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatMailboxFoE* e = engine;
  const uint16_t room = *length;
  *length = 0;
  *request = 0;
  Lock lock(e);
  if (e->poll != 0) {
    *request = kRequestRead;
    return ECAT_S_OK;
  }
  if (e->opcode == kNone || room < kHeader) return ECAT_S_OK;
  const bool again = e->counterSaved != 0;
  uint16_t built = 0;
  switch (e->opcode) {
    case kRRQ:
    case kWRQ:
      built = build_request(e, body, room);
      break;
    case kAck:
      if (writing(e) || !ack_ready(e)) return ECAT_S_OK;
      if (e->lastPacket != 0) e->state = ECAT_FOE_STATE_READ_LAST_ACK;
      put_header(body, kAck, e->reserved, e->packetNumber);
      built = kHeader;
      break;
    case kData: {
      if (!writing(e)) return ECAT_S_OK;
      uint16_t taken = static_cast<uint16_t>(room - kHeader);
      if (EcatFoEProtocolRead(e, body + kHeader, &taken, static_cast<uint8_t>(again || e->busy != 0)) != 0)
        return ECAT_S_OK;
      e->busy = 0;
      e->lastPacket = kHeader + taken < room ? 1 : 0;
      put_header(body, kData, e->reserved, e->packetNumber);
      built = static_cast<uint16_t>(kHeader + taken);
      break;
    }
    default:  // BUSY of a read: nothing goes out
      return ECAT_S_OK;
  }
  note_counter(e, again);
  *length = built;
  *request = kRequestWrite;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMailBoxFoEParseTelegram(tagEcatMailboxFoE* engine, const uint8_t* telegram,
                                                   uint16_t length, uint16_t spare) {
  if (engine == nullptr || telegram == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatMailboxFoE* e = engine;
  Lock lock(e);
  const bool own = spare == ECAT_MAILBOX_DIRECTION_WRITE;
  // A copy changes nothing, not even the wait for the next answer.
  if (e->opcode != kNone && length >= kHeader &&
      copy_of_taken(e, telegram[kOpcodeAt], own, get_u32(telegram + kWordAt)))
    return ECAT_S_OK;
  e->poll = 0;
  if (e->opcode == kNone || length < kHeader) return ECAT_S_OK;
  const uint8_t op = telegram[kOpcodeAt];
  const uint32_t word = get_u32(telegram + kWordAt);
  const uint8_t* data = telegram + kDataAt;
  const auto dataLength = static_cast<uint16_t>(length - kHeader);
  // An error text runs to its length or its first NUL, 255 characters at most.
  char text[kMaxName + 1] = {};
  if (op == kErr) {
    const size_t n = std::min<size_t>(dataLength, kMaxName);
    size_t i = 0;
    for (; i < n && data[i] != 0; ++i) text[i] = static_cast<char>(data[i]);
    text[i] = 0;
  }
  if (writing(e))
    parse_write(e, op, own, word, data, text);
  else
    parse_read(e, op, own, word, data, dataLength, text);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMailboxFoERemoveTimeoutFrames(tagEcatMailboxFoE* engine) {
  if (engine == nullptr) return ECAT_S_OK;
  Lock lock(engine);
  apply_timeout(engine);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMailboxFoEProcessTimeoutFrames(tagEcatMailboxFoE* engine, uint8_t force) {
  // A stop (or a mailbox that closed): no pass moves the transfer on, so it
  // ends now, whatever its step; a client waiting on it must not sit out
  // the step time-out.
  if (force != 0) force_end(engine);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMailboxFoEStop(tagEcatMailboxFoE* engine) {
  if (engine == nullptr) return ECAT_S_OK;
  tagEcatMailboxFoE* e = engine;
  Lock lock(e);
  if (e->ring == nullptr || (e->state & ~kFailed) == 0) return ECAT_S_OK;
  // The slave left for INIT: the transfer is over on its side, and a client
  // that waits or closes later must not take it for a finished one.
  if ((e->state & kWriteRunning) != 0) e->taken = e->peek = e->written;
  e->state = kFailed;
  e->opcode = kNone;
  e->counterSaved = e->repeat = e->poll = e->busy = e->lastPacket = 0;
  wake(e, "EcatMailboxFoEStop: set event failed\n");
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMailboxFoEDestroy(tagEcatMailboxFoE* engine) {
  if (engine == nullptr) return ECAT_S_OK;
  if (engine->event != nullptr) {
    const EcatResult r = EcatSyncDestroyEvent(engine->event);
    // A client still waits on it: the engine stays rather than vanish under it.
    if (r != ECAT_S_OK) return r;
  }
  EcatFree(engine->ring);
  EcatFree(engine);
  return ECAT_S_OK;
}

// ---- protocol object ----------------------------------------------------------------

RAVN_EXPORT EcatResult EcatFoEProtocolOpen(tagEcatMailboxFoE*, const uint8_t*, uint32_t, uint32_t, const char*,
                                           uint32_t) {
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatFoEProtocolClose(tagEcatMailboxFoE* engine, uint8_t failed, uint32_t code,
                                            const char* text) {
  if (engine == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatMailboxFoE* e = engine;
  {
    Lock lock(e);
    if ((e->state & kWriteRunning) != 0) e->taken = e->peek = e->written;
    e->state = failed != 0 ? kFailed : 0;
    e->failure = 0;
    e->opcode = kNone;
    e->counterSaved = e->repeat = e->poll = 0;
    wake(e, "EcatFoEProtocolClose: set event failed\n");
  }
  if (failed == 0) return ECAT_S_OK;
  // The code's text, the slave's text directly behind, 255 characters in all.
  char line[kMaxName + 1];
  std::snprintf(line, sizeof(line), "FoE Error: (0x%08X) \"%s\"\n", code, error_text(code));
  const size_t used = std::strlen(line);
  if (text != nullptr) {
    const size_t n = std::min(strnlen(text, kMaxName), kMaxName - used);
    std::memcpy(line + used, text, n);
    line[used + n] = 0;
  }
  EcatFoESetError(e, ECAT_TRACE_SEVERITY_ERROR, kNoLevel, "%s", line);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatFoEProtocolRead(tagEcatMailboxFoE* engine, uint8_t* dst, uint16_t* length,
                                           uint8_t repeat) {
  if (engine == nullptr || dst == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatMailboxFoE* e = engine;
  Lock lock(e);
  if (e->state == kWriteRequested) {
    e->state = ECAT_FOE_STATE_WRITING;
    e->accepted = 1;
    wake(e, "EcatFoEProtocolRead: set event failed\n");
  }
  if (repeat != 0)
    e->peek = e->taken;
  else
    e->taken = e->peek;
  const uint64_t available = e->written - e->peek;
  uint32_t n = *length;
  if (available < n) {
    if (e->state != ECAT_FOE_STATE_WRITE_CLOSING || e->ring == nullptr) return kNotEnough;
    n = static_cast<uint32_t>(available);
  }
  ring_take(e, e->peek, dst, n);
  *length = static_cast<uint16_t>(n);
  wake(e, "EcatFoEProtocolRead: set event failed\n");
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatFoEProtocolWrite(tagEcatMailboxFoE* engine, const uint8_t* src, uint16_t length,
                                            uint16_t* fill) {
  if (engine == nullptr || (src == nullptr && length != 0)) return ECAT_E_INVALIDPOINTER;
  tagEcatMailboxFoE* e = engine;
  Lock lock(e);
  if (e->state == kReadRequested) {
    e->state = ECAT_FOE_STATE_READING;
    e->accepted = 1;
    wake(e, "EcatFoEProtocolWrite: set event failed\n");
  }
  const uint64_t used = e->written - e->taken;
  if (e->ring == nullptr || used + length > e->ringSize) {
    if (fill != nullptr && length != 0 && e->ring != nullptr)
      *fill = static_cast<uint16_t>((e->ringSize - used) * 100u / length);
    return kNotEnough;
  }
  ring_put(e, src, length);
  wake(e, "EcatFoEProtocolWrite: set event failed\n");
  return ECAT_S_OK;
}

RAVN_EXPORT uint32_t EcatFoESetError(tagEcatMailboxFoE* engine, uint16_t severity, uint16_t counter,
                                     const char* format, ...) {
  if (engine == nullptr || engine->error == nullptr || format == nullptr) return 0;
  va_list args;
  va_start(args, format);
  const uint32_t r = EcatErrorSetError(engine->error, severity, ECAT_TRACE_LOCATION_MAILBOX, counter, format, args);
  va_end(args);
  return r;
}

}  // extern "C"

// ---- the protocol table's row ---------------------------------------------------------
namespace ravn::mailbox {
namespace {

tagEcatMailboxFoE* engine(void* e) { return static_cast<tagEcatMailboxFoE*>(e); }

void* create() { return EcatMailboxFoECreate(); }
void set_owner(void* e, tagEcatMailBox* m) { EcatMailboxFoESetOwner(engine(e), m); }
void destroy(void* e) { EcatMailboxFoEDestroy(engine(e)); }
uint8_t priority(void* e) { return EcatMailboxFoEGetPriority(engine(e)); }
EcatResult next(void* e, uint8_t* place, uint16_t* room, uint32_t* request) {
  return EcatMailboxFoEGetNextCommand(engine(e), place, room, request);
}
EcatResult parse(void* e, const ParseArgs& a) {
  return EcatMailBoxFoEParseTelegram(engine(e), a.telegram, a.headerLength, a.direction);
}
EcatResult drop_expired(void* e) { return EcatMailboxFoERemoveTimeoutFrames(engine(e)); }
EcatResult timeouts(void* e, uint8_t force) { return EcatMailboxFoEProcessTimeoutFrames(engine(e), force); }
// The master's one FoE lock, and its error store for the engine's lines.
void bind(void* e, tagEcatMailBox* m) {
  if (e == nullptr || m->master == nullptr) return;
  EcatMailboxFoECritSecInit(engine(e), &m->master->locks[ECAT_FOE_LOCK]);
  engine(e)->error = m->error;
}

}  // namespace

const ProtocolRow kFoERow{ECAT_MAILBOX_TYPE_FOE, kSlotFoE, false,    create,  set_owner, destroy, priority,
                          next,                  parse,    drop_expired, timeouts, bind,    nullptr, nullptr};

}  // namespace ravn::mailbox
